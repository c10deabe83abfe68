// The "Ptp" thread (service type PTP 18): the PTP ports the NET DB side configures with
// PTP_PORT_UPDATE_IND. For every bind address of a port it opens an event transport (time-stamped)
// and a general transport joined to the port's group; as master it sends a two-step Sync every
// SyncPeriod on each event transport (the Follow_Up carries the transmit stamp) and it answers
// Delay_Req on every port; as slave of its configured peer it takes Sync and Follow_Up only from
// the peer's address, measures the path delay with Delay_Req, corrects the kernel clock and reports
// the port's status (PTP_PORT_STATUS_IND) on change.
//
// Clock corrections go through NetPtpStepGuard (a step above the limit only after three agreeing
// results) and move the kernel clock's offset only, unless NetPtpThreadAllowSystemClock(1) was
// called (a setting): then KerClockAdjust may set the system clock where the process may.
//
// Calls: the stream framework (endpoints), the PTP wire and exchange code, the kernel clock.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/core/kernel/Ker.h"

void NetPtpThreadDesc(KerThreadDesc* desc);
// The setting that lets corrections set the system clock (default 0: the kernel's offset only).
void NetPtpThreadAllowSystemClock(int allow);
// The offsets (kernel-clock units, 100 ns) the slave ports measured since the last call, in order:
// the clock benchmark's figure.
std::vector<int64_t> NetPtpThreadTakeOffsets();
