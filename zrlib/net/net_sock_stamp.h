// Time stamps of datagram sockets: which ones an interface can deliver (its capabilities and the
// status they allow) and the conversion of a reported stamp into kernel-clock time.
//
// Calls: the kernel clock and the ethtool interface of Linux.
#pragma once

#include <time.h>

#include <cstdint>

#include "clock/ker_clock.h"
#include "zrlib/net/net_addr.h"

// Kernel-clock time of a datagram: software stamps (SO_TIMESTAMPING, CLOCK_REALTIME) plus the kernel
// clock's offset. No stamp (null or zero), a status without operating-system stamps, or a stamp
// newer than the kernel clock reads now give the current kernel time.
KER_T_TIME_STAMP NetPvdSockStampToKernel(int32_t status, const timespec* raw);

// Time-stamp capabilities of an interface.
struct NetPvdStampCaps {
  uint64_t ClockFrequency;  // hardware clock, Hz
  int CrossStamps;          // the hardware clock can be read beside the system clock
  int HwRxV4Event, HwRxV4All, HwTxV4Event, HwTxV4All;
  int HwRxV6Event, HwRxV6All, HwTxV6Event, HwTxV6All;
  int HwRxAll, HwTxAll, HwTxTagged;
  int SwRxAll, SwTxAll, SwTxTagged;
};

// Raises status by one capabilities record for a socket of IP version 4 or 6: hardware when the
// adapter stamps both directions for that version and its clock can be read (crossOk), else
// software when the system stamps all received and (all or tagged) sent datagrams. Hardware stays.
int32_t NetPvdStampEvaluate(int32_t status, const NetPvdStampCaps* caps, int version, int crossOk);

// Reads the capabilities of an interface (ETHTOOL_GET_TS_INFO). 1, or 0 with errno set.
int NetPvdStampCapsRead(const char* interfaceName, NetPvdStampCaps* caps);
