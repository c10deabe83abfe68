// A SIP port's attack detection as it runs: the links' unanswered challenges, the detector's Io on
// the port's object (its timers, the event log, the SIP Stack DB service that blocks and unblocks
// a source), and the block answers of that service.
#include <algorithm>
#include <cstring>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/sip/net/SipNetAttack.h"
#include "zrlib/sip/net/SipNetLink.h"
#include "zrlib/sip/portstack/PsTypes.h"

// ---- a link's challenges ----

void SipNetSecCtxAdd(SipNetSecCtxTable* t, std::vector<uint64_t> ids, std::string request,
                     uint64_t deadlineMs) {
  // A chain without ids could never be answered, so it would always expire and count as an
  // offence.
  if (ids.empty()) return;
  // Appending keeps the list in deadline order as long as callers pass deadlines that do not go
  // back; SipNetSecCtxExpire relies on that order.
  t->Chains.push_back({std::move(ids), deadlineMs, std::move(request)});
}

// One verified id removes its whole chain, the sibling contexts included. An unknown id changes
// nothing.
void SipNetSecCtxUsed(SipNetSecCtxTable* t, uint64_t id) {
  t->Chains.remove_if([&](const SipNetSecCtxTable::Chain& c) {
    return std::find(c.Ids.begin(), c.Ids.end(), id) != c.Ids.end();
  });
}

uint32_t SipNetSecCtxExpire(SipNetSecCtxTable* t, uint64_t nowMs, std::string* firstRequest) {
  uint32_t n = 0;
  // Stops at the first chain still in time. The comparison is strict: with deadlines 1000 and 1500
  // and nowMs 1500, only the first chain goes.
  while (!t->Chains.empty() && (nowMs == UINT64_MAX || t->Chains.front().DeadlineMs < nowMs)) {
    // Only the oldest expired chain gives its request; firstRequest stays untouched when nothing
    // expired.
    if (n++ == 0 && firstRequest) *firstRequest = std::move(t->Chains.front().Request);
    t->Chains.pop_front();
  }
  return n;
}

// ---- the port's detector ----

namespace {

// The detector calls these methods with its mutex held, some of them on whatever thread a link
// counts from. None of them may call back into the detector, since the mutex is not recursive.
struct PortIo : SipNetAttackIo {
  SipNetNetPort* Port;
  explicit PortIo(SipNetNetPort* port) : Port(port) {}

  // The text is passed as an argument, not as the format, so a percent sign in it is printed as it
  // is.
  void Log(bool error, const std::string& text) override { KerLogText(error ? 1 : 0, "%s", text.c_str()); }

  void Detected(const NET_S_IP_ADDR& source, const std::string& packet) override {
    KER_T_HANDLE db = Port->Settings.Db;
    if (!db) return;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_DETECTED,
                            uint32_t(128 + packet.size()));
    KerMessAddIe(&m, &Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessAddIe(&m, &source, IE_SIP_STACK_ATTACK_ADDR, sizeof source);
    // The offending message goes as the message's data, as a link's bytes do.
    if (!packet.empty())
      if (uint8_t* data = StrmDataAppend(&m, uint32_t(packet.size())))
        memcpy(data, packet.data(), packet.size());
    // The port is named as sender; the block answer is handled in SipNetPortAttackMessage on the
    // port's turn.
    KerMessSendFrom(m, db, Port->Handle);
  }

  void Stopped(const SipNetAttackRules& rules) override {
    KER_T_HANDLE db = Port->Settings.Db;
    if (!db) return;
    SIP_STACK_NETITF_S_ATTACK_RULES r{rules.UdpId, rules.TcpId, rules.TlsId, rules.LogId};
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_STOPPED, 64);
    KerMessAddIe(&m, &Port->Settings.VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessAddIe(&m, &r, IE_SIP_STACK_ATTACK_RULES, sizeof r);
    KerMessSendFrom(m, db, Port->Handle);
  }

  void PeriodTimer(bool run) override {
    KerMessTimer* t = Port->Attack.Period;
    if (!t) return;
    // The period is read from the settings at each start, so the 1000 ms given when the timer was
    // made does not matter.
    if (run)
      KerMessTimerStartPeriod(t, Port->Settings.IpFilter.PortTout);
    else
      KerMessTimerStop(t);
  }

  bool Exempt(const NET_S_IP_ADDR& source) override { return SipNetAccListIsProxy(&Port->Accounts, source); }
};

// Makes a timer that posts a private message with this id to the port, so port->Handle must be set
// before. A time of 0 becomes 1 ms.
KerMessTimer* PortTimer(SipNetNetPort* port, uint16_t id, uint32_t ms) {
  KerMessTimerSpec spec{};
  spec.PeriodMs = ms ? ms : 1;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = port->Handle;
  spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, id, 0);
  return KerMessTimerCreate(&spec);
}

}  // namespace

void SipNetPortAttackConfigure(SipNetNetPort* port) {
  SipNetPortAttack& a = port->Attack;
  // The Io and the timers are made once and kept over later configurations. They must exist before
  // the detector is configured, because without StartTout a link can count, and so start the
  // period timer, at once.
  if (!a.Io) a.Io = std::make_unique<PortIo>(port);
  if (!a.Period) a.Period = PortTimer(port, SIP_NET_PRIVATE_ATTACK_TICK, 1000);
  if (!a.Start) a.Start = PortTimer(port, SIP_NET_PRIVATE_ATTACK_START, 1000);
  // A start delay left from the previous configuration must not activate the new one early.
  KerMessTimerStop(a.Start);
  const SipNetAttackConfig& cfg = port->Settings.IpFilter;
  // With StartTout 300000 counting begins after five minutes; with 0 the detector is already
  // active and no start timer is needed.
  if (SipNetAttackConfigure(&a.Detect, a.Io.get(), cfg) && cfg.StartTout && a.Start)
    KerMessTimerStartPeriod(a.Start, cfg.StartTout);
}

bool SipNetPortAttackMessage(SipNetNetPort* port, KerMess* m) {
  SipNetPortAttack& a = port->Attack;
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == SIP_NET_PRIVATE_ATTACK_TICK) {
    if (a.Io) SipNetAttackTick(&a.Detect);
    return true;
  }
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == SIP_NET_PRIVATE_ATTACK_START) {
    if (a.Io) SipNetAttackStart(&a.Detect);
    return true;
  }
  if (m->Group != KER_MESS_GROUP_SIP_STACK || m->Id != KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_BLOCKED)
    return false;
  auto* addr = static_cast<NET_S_IP_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_ATTACK_ADDR));
  auto* rules = static_cast<SIP_STACK_NETITF_S_ATTACK_RULES*>(KerMessFindIe(m, IE_SIP_STACK_ATTACK_RULES));
  // A block answer with a missing or too short element is dropped, yet still reported as handled,
  // so that the caller does not look further for its owner.
  if (!a.Io || !addr || !rules || KerIeHeader(addr)->Len < int32_t(sizeof *addr) ||
      KerIeHeader(rules)->Len < int32_t(sizeof *rules))
    return true;
  SipNetAttackBlocked(&a.Detect, *addr,
                      SipNetAttackRules{rules->UdpId, rules->TcpId, rules->TlsId, rules->LogId});
  return true;
}

void SipNetPortAttackDestroy(SipNetNetPort* port) {
  SipNetPortAttack& a = port->Attack;
  // Ends every source (the blocked ones are unblocked in the database) and leaves detection off, so
  // that links still ending count nothing and start no timer; then the timers can go.
  if (a.Io) SipNetAttackConfigure(&a.Detect, a.Io.get(), SipNetAttackConfig{});
  // SipNetAttackConfigure has released the mutex by now. Holding it again keeps a link's count
  // from reaching PeriodTimer while the timers are destroyed; afterwards PeriodTimer finds a null
  // pointer and returns.
  std::lock_guard<std::mutex> g(a.Detect.Mu);
  KerMessTimerDestroy(a.Period);
  KerMessTimerDestroy(a.Start);
  a.Period = a.Start = nullptr;
}

void SipNetPortAttackCount(SipNetNetPort* port, const NET_S_IP_ADDR& source, uint32_t count,
                           const std::string& firstRequest) {
  // A count of 0 would otherwise create a source without an offence. Io is null until the port is
  // first configured.
  if (!count || !port->Attack.Io) return;
  SipNetAttackCount(&port->Attack.Detect, source, count, firstRequest);
}
