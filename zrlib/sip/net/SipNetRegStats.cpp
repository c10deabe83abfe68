// Registration statistics of a registrar port.
#include "zrlib/sip/net/SipNetRegStats.h"

#include "zrlib/sip/syntax/SipSyntaxTypes.h"

// Counts registrations and requests with atomic adds from the bindings' turns, and
// SipNetRegStatsTake turns them into a report. The transport counts run on from report to report,
// while registrations, removals and requests start again at zero after each.
void SipNetRegStatsRequest(SipNetRegStats* s) {
  s->Requests.fetch_add(1);
}

void SipNetRegStatsCount(SipNetRegStats* s, bool registered, int32_t transport) {
  std::atomic<int32_t>* count = transport == SIP_E_MSG_TRANSPORT_UDP   ? &s->Udp
                                : transport == SIP_E_MSG_TRANSPORT_TCP ? &s->Tcp
                                : transport == SIP_E_MSG_TRANSPORT_TLS ? &s->Tls
                                                                       : nullptr;
  if (count) count->fetch_add(registered ? 1 : -1);
  (registered ? s->Registered : s->Unregistered).fetch_add(1);
}

int32_t SipNetRegStatsRate(int64_t requests, uint32_t elapsedUs) {
  if (!elapsedUs) return 0;
  // Requests × 1,000,000 leaves 32 bits above 2147 requests.
  int64_t rate = requests * 1000000 / int64_t(elapsedUs);
  // One request in 1 µs gives 1,000,000, but 3000 in 1 µs give 3,000,000,000, above INT32_MAX, and
  // are capped.
  return rate > INT32_MAX ? INT32_MAX : int32_t(rate);
}

SIP_STACK_NETITF_S_REG_STATS SipNetRegStatsTake(SipNetRegStats* s, uint32_t nowUs) {
  SIP_STACK_NETITF_S_REG_STATS r{};
  r.UdpCnt = s->Udp.load();
  r.TcpCnt = s->Tcp.load();
  r.TlsCnt = s->Tls.load();
  r.LastRegistered = s->Registered.exchange(0);
  r.LastUnregistered = s->Unregistered.exchange(0);
  // Unsigned subtraction survives the clock's wrap: LastUs 4294967000 and nowUs 704 give 1000 µs.
  r.LastReqCnt = SipNetRegStatsRate(s->Requests.exchange(0), nowUs - s->LastUs);
  s->LastUs = nowUs;
  return r;
}
