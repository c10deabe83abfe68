// Time stamps of datagram sockets: which ones an interface can deliver (its capabilities and the
// status they allow) and the conversion of a reported stamp into kernel-clock time.
//
// Calls: the kernel clock, the ethtool interface and the PTP clock devices of Linux.
#pragma once

#include <time.h>

#include <cstdint>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/net/net/NetTypes.h"

// Kernel-clock time of a datagram: software stamps (SO_TIMESTAMPING, CLOCK_REALTIME) plus the kernel
// clock's offset; hardware stamps (the adapter's clock, PHC phcIndex) by how long before a fresh
// cross stamp of that clock they were taken. No stamp (null or zero), a status without
// operating-system stamps, a failed cross stamp, or a stamp newer than its clock reads now give the
// current kernel time.
KER_T_TIME_STAMP NetPvdSockStampToKernel(int32_t status, const timespec* raw, int phcIndex = -1);

// A hardware stamp to kernel time: now less the time between raw and phcNow (a reading of the same
// clock taken at now); a raw stamp after phcNow gives now.
KER_T_TIME_STAMP NetPvdStampHwToKernel(const timespec& raw, const timespec& phcNow, KER_T_TIME_STAMP now);

// A reading of an adapter clock (/dev/ptp<phcIndex>) beside the system clock. 1, or 0 with errno set.
int NetPvdStampCrossCapture(int phcIndex, timespec* phc);

// Time-stamp capabilities of an interface.
struct NetPvdStampCaps {
  uint64_t ClockFrequency;  // hardware clock, Hz
  int CrossStamps;          // the hardware clock can be read beside the system clock
  int PhcIndex;             // that clock: /dev/ptp<PhcIndex>, -1 when none
  int HwRxV4Event, HwRxV4All, HwTxV4Event, HwTxV4All;
  int HwRxV6Event, HwRxV6All, HwTxV6Event, HwTxV6All;
  int HwRxAll, HwTxAll, HwTxTagged;
  int SwRxAll, SwTxAll, SwTxTagged;
};

// Raises status by one capabilities record for a socket of IP version 4 or 6: hardware when the
// adapter stamps both directions for that version and its clock can be read (crossOk), else
// software when the system stamps all received and (all or tagged) sent datagrams. Hardware stays.
int32_t NetPvdStampEvaluate(int32_t status, const NetPvdStampCaps* caps, int version, int crossOk);
// Whether the adapter stamps both directions for IP version 4 or 6.
bool NetPvdStampHwFits(const NetPvdStampCaps* caps, int version);

// Reads the capabilities of an interface (ETHTOOL_GET_TS_INFO). 1, or 0 with errno set.
int NetPvdStampCapsRead(const char* interfaceName, NetPvdStampCaps* caps);
