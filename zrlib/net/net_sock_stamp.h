// Conversion of the time stamps a datagram socket reports into kernel-clock time.
//
// Calls: the kernel clock.
#pragma once

#include <time.h>

#include <cstdint>

#include "clock/ker_clock.h"
#include "zrlib/net/net_addr.h"

// Kernel-clock time of a datagram: software stamps (SO_TIMESTAMPING, CLOCK_REALTIME) plus the kernel
// clock's offset. No stamp (null or zero), a status without operating-system stamps, or a stamp
// newer than the kernel clock reads now give the current kernel time.
KER_T_TIME_STAMP NetPvdSockStampToKernel(int32_t status, const timespec* raw);
