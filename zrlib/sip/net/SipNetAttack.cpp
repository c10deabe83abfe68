// Attack detection of a SIP port.
#include "zrlib/sip/net/SipNetAttack.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Rounds the quotient up, so CeilDiv(10, 20) is 1 and CeilDiv(60, 20) is 3. b must not be 0.
uint32_t CeilDiv(uint32_t a, uint32_t b) {
  return (a + b - 1) / b;
}

std::string AddrText(const NET_S_IP_ADDR& a) {
  char t[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a, t, sizeof t);
  return t;
}

bool Same(const NET_S_IP_ADDR& a, const NET_S_IP_ADDR& b) {
  return NetAddrCompare(&a, &b) == 0;
}

// Caller holds the lock.
void End(SipNetAttackDetect* d, std::list<SipNetAttackSource>::iterator it) {
  if (it->Alerted) {
    // The whole address, an IPv6 one too.
    d->Io->Log(false, "Sip attack stopped <" + AddrText(it->Addr) + ">\n");
    // If the block answer has not come yet there are no rules to return; SipNetAttackBlocked
    // returns them when it finds the source gone.
    if (it->HasRules) d->Io->Stopped(it->Rules);
  }
  d->Sources.erase(it);
}

}  // namespace

bool SipNetAttackConfigure(SipNetAttackDetect* d, SipNetAttackIo* io, const SipNetAttackConfig& cfg) {
  std::lock_guard<std::mutex> g(d->Mu);
  // Io is still null on the first configuration. The old Io stops the timer and hears the end of
  // the old sources, so it is replaced only after the loop.
  if (d->Io) d->Io->PeriodTimer(false);
  while (!d->Sources.empty()) End(d, d->Sources.begin());
  d->Io = io;
  d->Cfg = cfg;
  d->Active = false;
  if (!cfg.Enable) return false;
  if (!cfg.PortTout || !cfg.RelaxTout) {
    if (!d->OffLogged)
      io->Log(true, "SIP attack detection is off: IpFilterPortTout and IpFilterRelaxTout must be above 0\n");
    d->OffLogged = true;
    return false;
  }
  // Both times are above 0 here, so a and PerSlot are at least 1 and neither division below
  // divides by 0. A RelaxTout of 60000 with a PortTout of 1000 gives a = 60, 3 periods per slot
  // and 20 slots.
  uint32_t a = CeilDiv(cfg.RelaxTout, cfg.PortTout);
  d->PerSlot = CeilDiv(a, 20);
  d->Slots = CeilDiv(a, d->PerSlot);
  if (!cfg.StartTout) d->Active = true;
  return true;
}

void SipNetAttackStart(SipNetAttackDetect* d) {
  std::lock_guard<std::mutex> g(d->Mu);
  if (d->Cfg.Enable && d->Slots) d->Active = true;
}

void SipNetAttackCount(SipNetAttackDetect* d, const NET_S_IP_ADDR& source, uint32_t count,
                       const std::string& firstPacket) {
  std::lock_guard<std::mutex> g(d->Mu);
  // Active is tested first because Io is null until the first configuration.
  if (!d->Active || d->Io->Exempt(source)) return;
  auto it = std::find_if(d->Sources.begin(), d->Sources.end(),
                         [&](const SipNetAttackSource& s) { return Same(s.Addr, source); });
  if (it == d->Sources.end()) {
    if (d->Sources.size() >= SipNetAttackDetect::kMaxSources) return;
    // The period timer is needed only while there are sources: the first one starts it, and
    // SipNetAttackTick stops it when none is left.
    bool first = d->Sources.empty();
    SipNetAttackSource s;
    s.Addr = source;
    s.Countdown = int(d->PerSlot);
    s.FirstPacket = SipNetAttackMaskCredentials(firstPacket);
    d->Sources.push_back(std::move(s));
    it = std::prev(d->Sources.end());
    if (first) d->Io->PeriodTimer(true);
  }
  it->Count += count;
}

void SipNetAttackTick(SipNetAttackDetect* d) {
  std::lock_guard<std::mutex> g(d->Mu);
  for (auto it = d->Sources.begin(); it != d->Sources.end();) {
    // The alert looks at this one period, the end of a source at the whole window, so the count is
    // kept apart before it joins the slot.
    uint32_t count = it->Count;
    it->Count = 0;
    it->Accum += count;
    if (--it->Countdown <= 0) {
      // With 10 slots of one period, 25 offences in the first period make Sum 25. Later quiet
      // ticks append zeros, and the eleventh tick drops the 25, so Sum is 0 and the source ends.
      it->Window.push_back(it->Accum);
      it->Sum += it->Accum;
      if (it->Window.size() > d->Slots) {
        it->Sum -= it->Window.front();
        it->Window.erase(it->Window.begin());
      }
      it->Countdown = int(d->PerSlot);
      it->Accum = 0;
    }
    // A threshold of 20 lets 20 offences pass and alerts at 21, once per source.
    if (!it->Alerted && count > d->Cfg.Threshold) {
      it->Alerted = true;
      d->Io->Log(true, "SIP_ATTACK_ALERT <" + AddrText(it->Addr) + ">\n");
      d->Io->Detected(it->Addr, it->FirstPacket);
      it->FirstPacket.clear();
      ++it;
    } else if (it->Accum == 0 && it->Sum == 0) {
      // End erases the element, so the iterator moves on first.
      auto gone = it++;
      End(d, gone);
    } else {
      ++it;
    }
  }
  d->Io->PeriodTimer(!d->Sources.empty());
}

void SipNetAttackBlocked(SipNetAttackDetect* d, const NET_S_IP_ADDR& source, const SipNetAttackRules& rules) {
  std::lock_guard<std::mutex> g(d->Mu);
  auto it = std::find_if(d->Sources.begin(), d->Sources.end(),
                         [&](const SipNetAttackSource& s) { return Same(s.Addr, source); });
  if (it == d->Sources.end()) {
    if (d->Io) d->Io->Stopped(rules);
    return;
  }
  it->Rules = rules;
  it->HasRules = true;
}

std::string SipNetAttackMaskCredentials(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    at = end == std::string::npos ? text.size() : end + 1;
    size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "authorization" || name == "proxy-authorization") {
      // The line keeps its own ending. line.back() is valid because a matching line holds at least
      // its name and the colon.
      bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
      line = line.substr(0, colon + 1) + " ***" + (crlf ? "\r\n" : (line.back() == '\n' ? "\n" : ""));
    }
    out += line;
  }
  return out;
}
