// SipNetRegStats: a registrar port's registration statistics: active registrations per transport,
// registrations and removals, REGISTER requests per second. The bindings count with atomic
// operations from their turns; the port's "SIP-Net-Reg-Stats" object reports them to the SIP Stack
// DB service (DB_REGISTRAR_STATS) once a second.
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/net/SipNetTypes.h"

struct SipNetRegStats {
  std::atomic<int32_t> Udp{0}, Tcp{0}, Tls{0};
  std::atomic<int32_t> Registered{0}, Unregistered{0}, Requests{0};
  uint32_t LastUs = 0;  // low 32 bits of the microsecond clock at the last report
  KER_T_HANDLE Handle = 0;
};

void SipNetRegStatsRequest(SipNetRegStats* s);
// registered: +1 on the transport's count and one registration; else -1 and one removal. A
// transport other than UDP, TCP and TLS counts in no transport count.
void SipNetRegStatsCount(SipNetRegStats* s, bool registered, int32_t transport);
// requests × 1,000,000 / elapsed µs, rounded down, in 64 bits (0 for no time).
int32_t SipNetRegStatsRate(int64_t requests, uint32_t elapsedUs);
// The report at nowUs: current counts, the registrations, removals and requests since the last
// report (those reset), and LastUs moved on.
SIP_STACK_NETITF_S_REG_STATS SipNetRegStatsTake(SipNetRegStats* s, uint32_t nowUs);
