// Seeded interleavings of whole call stories on the bench: setups, channels, admission answers,
// analysis, busy, hang-ups from either side, charging terminations, logouts and late answers in
// random order. Whatever the order, once every call is released the bench must be clean: no leg,
// no port, no switch transaction, connection or tone. The forked stories run calls through the real
// fork: several destinations, progress and answers, forwarding (unconditional, on no answer, on an
// error cause) with CC's answers, cancels and further destinations, hold and retrieve, terminations,
// port logouts and clearing from every side, in random order and partly in flight together. A
// failing seed replays with CP_STORY_SEED (CP_FORK_STORY_SEED for the forked ones); CP_STORY_FIRST
// and CP_STORY_SEEDS choose a range.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "zrlib/call/cp/tests/CpLegFixture.h"

namespace {

using cpbench::CpBench;
using cpbench::Dest;
using cpbench::Msg;
using cpbench::To;

struct Story {
  uint32_t cr;
  std::vector<std::function<void()>> steps;
  size_t next = 0;
};

void RunSeed(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto b = std::make_unique<CpBench>();
  b->ccScript.confirmLogins = true;
  b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->Settle();
  IE_S_CALL_LEG_PROPERTIES props{};
  props.ProgressInfo.Flags =
      CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION | CP_E_PROGRESS_INFO_FLAGS_REQUEST_DIAL;
  for (auto& t : props.ProgressInfo.CongestionTones) t = int16_t(30 + (rng() % 5));
  props.ProgressInfo.DialTone = 1;

  std::vector<Story> stories;
  int calls = 2 + int(rng() % 5);
  for (int i = 0; i < calls; i++) {
    Story s;
    s.cr = b->AllocCr();
    uint32_t cr = s.cr;
    CpBench* bench = b.get();
    auto port = [bench](Msg& m) { bench->port.Send(m); };
    auto cc = [bench](Msg& m) { bench->cc.Send(m); };
    s.steps.push_back([=] { port(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "77")); });
    std::vector<std::function<void()>> middle = {
        [=] {
          port(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{int32_t(cr), 9}));
        },
        [=] {
          IE_S_DEST_INFO d{};
          d.DstHnd = 1000 + cr;
          d.User = int32_t(cr % 2);
          cc(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND)
                 .Adr(cr)
                 .Rec(CC_IE_DEST_INFO, d)
                 .Rec(CP_IE_CALL_LEG_PROPERTIES, props));
        },
        [=] { cc(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND).Adr(cr)); },
        [=] { port(Msg(KER_MESS_GROUP_CP, CP_INFO_IND).U32(CP_IE_CR, cr).Addr(CP_IE_CALLED_ADDRESS, "5")); },
        [=] { cc(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(cr).Flag(CP_IE_DESTINATION)); },
        [=] { cc(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND).Adr(cr).Cause(CP_E_CAUSE_USER_BUSY)); },
        [=] { port(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr)); },
        [=] { bench->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ).U32(CP_IE_TID, cr)); },
        [=] {
          cc(Msg(KER_MESS_GROUP_CC, CC_QUEUE_TONE_IND)
                 .Rec(CC_IE_QUEUE_TONE, IE_S_CC_QUEUE_TONE{int32_t(cr % 2), 6}));
        },
        [=] { port(Msg(KER_MESS_GROUP_CP, CP_RELEASE_CONF).U32(CP_IE_CR, cr)); },
    };
    for (auto& step : middle)
      if (rng() % 2) s.steps.push_back(step);
    std::shuffle(s.steps.begin() + 1, s.steps.end(), rng);
    // The port hangs up at the end of every story.
    s.steps.push_back([=] { port(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr)); });
    stories.push_back(std::move(s));
  }
  bool logout = rng() % 4 == 0;
  size_t left = 0;
  for (auto& s : stories) left += s.steps.size();
  while (left) {
    Story& s = stories[rng() % stories.size()];
    if (s.next == s.steps.size()) continue;
    s.steps[s.next++]();
    left--;
    if (rng() % 3 == 0) b->Settle();
    if (logout && left == 3)
      b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7));
  }
  b->Settle();
  // Groups with a tone stay until call control takes the tone back.
  for (int user = 0; user < 2; user++)
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_QUEUE_TONE_IND).Rec(CC_IE_QUEUE_TONE, IE_S_CC_QUEUE_TONE{user, -1}));
  if (!logout) b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->ExpectClean();
  EXPECT_EQ(b->ctx->Ports.Count, 0u);
}

TEST(CpStory, SeededInterleavingsLeaveTheBenchClean) {
  if (const char* s = getenv("CP_STORY_SEED")) {
    RunSeed(uint32_t(strtoul(s, nullptr, 10)));
    return;
  }
  // CP_STORY_FIRST lets several runs share a long range of seeds.
  uint32_t first = 1, seeds = 20;
  if (const char* f = getenv("CP_STORY_FIRST")) first = uint32_t(strtoul(f, nullptr, 10));
  if (const char* n = getenv("CP_STORY_SEEDS")) seeds = uint32_t(strtoul(n, nullptr, 10));
  for (uint32_t seed = first; seed < first + seeds && !::testing::Test::HasFailure(); seed++) RunSeed(seed);
}

// ---- calls through the real fork ----

class ForkStory {
 public:
  explicit ForkStory(uint32_t seed) : rng_(seed) {
    cpbench::BenchOptions o;
    o.realFork = true;
    b_ = std::make_unique<CpBench>(o);
    for (int32_t p : {7, 8, 9, 10}) b_->LoginPort(p);
    props_.NoAnswerTOut = 20000;
    props_.HoldInfo.Enabled = 1;
    props_.HoldInfo.HoldTone = 4;
  }

  void Run() {
    int calls = 1 + int(rng_() % 3);
    for (int i = 0; i < calls; i++) NewCall();
    int steps = 20 + int(rng_() % 40);
    for (int i = 0; i < steps; i++) {
      b_->Settle();
      Snapshot();
      // A few steps chosen together go out before anything settles: their messages cross in flight.
      int burst = 1 + int(rng_() % 3);
      for (int k = 0; k < burst; k++) Step();
    }
    HangUpAll();
    b_->ExpectClean();
  }

 private:
  struct Leg {
    uint32_t cr;
    int32_t state;
    bool incoming;
    uint32_t tid;
    uint32_t handle;
    int32_t port;
  };

  uint32_t Pick(size_t n) { return n ? uint32_t(rng_() % n) : 0; }
  bool Chance(uint32_t in) { return rng_() % in == 0; }

  void Snapshot() {
    legs_.clear();
    for (KerListNode* n = b_->ctx->ConList.first; n; n = n->next) {
      auto* c = static_cast<CpCon*>(n->item);
      legs_.push_back({c->Cr, c->State, c->Incoming, c->Tid, c->DestHandle, c->Port});
    }
    for (KerMess* m : b_->port.Of(KER_MESS_GROUP_CP, CP_SETUP_REQ))
      offered_.insert(cpbench::SwitchModel::Word(m, CP_IE_CR));
  }
  // The leg's port holds it: offered to it (or the caller's), and not released by it.
  bool PortHolds(const Leg& l) const {
    return (l.incoming || offered_.count(l.cr)) && !released_.count(l.cr);
  }
  bool PortMayClear(const Leg& l) const { return PortHolds(l) && !disconnected_.count(l.cr); }
  const Leg* Any(const std::function<bool(const Leg&)>& want) {
    std::vector<const Leg*> found;
    for (const Leg& l : legs_)
      if (want(l)) found.push_back(&l);
    return found.empty() ? nullptr : found[Pick(found.size())];
  }
  static bool Outgoing(const Leg& l) {
    return l.state >= CP_E_CON_STATE_OUT_CALL_INIT && l.state <= CP_E_CON_STATE_OUT_CALL_ALERTING;
  }

  Dest RandomDest() {
    static const int32_t kPorts[] = {8, 9, 10, 11};
    Dest d = To(kPorts[Pick(4)], handle_++);
    IE_S_CALL_LEG_PROPERTIES p = props_;
    p.NoAnswerTOut = int32_t(2000 + Pick(20000));
    p.HoldInfo.HoldTone = 9;
    d.Rec(CP_IE_CALL_LEG_PROPERTIES, p);
    static const int32_t kForwarding[] = {0, CP_E_FW_TYPES_CFU, CP_E_FW_TYPES_CFNA, CP_E_FW_TYPES_CFEC,
                                          CP_E_FW_TYPES_CFNA | CP_E_FW_TYPES_CFEC};
    if (int32_t fw = kForwarding[Pick(5)]) d.Forwarding(fw, int32_t(1000 + Pick(5000)));
    if (Chance(8)) d.Cause(CP_E_CAUSE_USER_BUSY);
    return d;
  }
  // A message of CC's with CC_IE_ADR {cr, tid}: destinations, perhaps a next-destination mark and
  // cancels of legs that are offered.
  void SendDestinations(uint16_t id, uint32_t cr, uint32_t tid, int count, bool cancels) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CC, id, 512);
    CC_S_ADR adr{cr, tid};
    KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
    for (int i = 0; i < count; i++) RandomDest().AppendTo(&m);
    if (Chance(4)) {
      int32_t q = 0;
      KerMessAddIe(&m, &q, CP_IE_NEXT_DEST, 4);
    }
    if (cancels)
      if (const Leg* l = Any([&](const Leg& x) { return !x.incoming && x.tid == tid; }))
        KerMessAddIe(&m, &l->handle, CP_IE_DESTINATION_CANCEL, 4);
    if (id == CC_DESTINATION_IND && Chance(2)) {
      int32_t ref = int32_t(rng_());
      KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
    }
    b_->cc.SendRaw(m);
  }

  void NewCall() {
    uint32_t cr = b_->AllocCr();
    int32_t from = 7 + int32_t(Pick(4));
    b_->port.Send(
        CpBench::Setup(cr, from).Addr(CP_IE_CALLED_ADDRESS, "201").Addr(CP_IE_CALLING_ADDRESS, "100"));
    b_->Settle();
    b_->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                      .U32(CP_IE_CR, cr)
                      .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{int32_t(cr), 2}));
    IE_S_DEST_INFO d{};
    d.DstHnd = 700 + cr;
    d.User = 42;
    b_->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND)
                    .Adr(cr)
                    .Rec(CC_IE_DEST_INFO, d)
                    .Rec(CP_IE_CALL_LEG_PROPERTIES, props_));
    b_->Settle();
    SendDestinations(CC_DESTINATION_IND, cr, cr, 1 + int(Pick(3)), false);
  }

  void FromPort(uint16_t id, uint32_t cr, int32_t cause = -1) {
    // A port that released a leg says nothing more about it.
    if (released_.count(cr)) return;
    if (id == CP_RELEASE_IND) released_.insert(cr);
    if (id == CP_DISCONNECT_IND) disconnected_.insert(cr);
    Msg m(KER_MESS_GROUP_CP, id);
    m.U32(CP_IE_CR, cr);
    if (cause != -1) m.Cause(cause);
    b_->port.Send(std::move(m));
  }

  // CC's answer to the oldest forwarding request not answered yet.
  bool AnswerForwarding(bool withDestinations) {
    static const uint16_t kRequests[] = {CC_GET_CFU_DESTINATION_REQ, CC_GET_CFNA_DESTINATION_REQ,
                                         CC_GET_CFEC_DESTINATION_REQ};
    for (int k = 0; k < 3; k++) {
      auto reqs = b_->cc.Of(KER_MESS_GROUP_CC, kRequests[k]);
      if (answered_[k] >= reqs.size()) continue;
      auto* a = static_cast<CC_S_ADR*>(KerMessFindIe(reqs[answered_[k]++], CC_IE_ADR));
      SendDestinations(uint16_t(kRequests[k] + 1), a->CR, a->TID, withDestinations ? int(Pick(3)) : 0, false);
      return true;
    }
    return false;
  }

  void Step() {
    static const int32_t kCauses[] = {CP_E_CAUSE_USER_BUSY, CP_E_CAUSE_NORMAL_CALL_CLEARING,
                                      CP_E_CAUSE_USER_NOT_RESPONDING, -1};
    switch (Pick(12)) {
      case 0:
      case 1:
        if (const Leg* l = Any(Outgoing)) {
          static const uint16_t kProgress[] = {CP_PROCEEDING_IND, CP_ALERTING_IND, CP_ALERTING_IND,
                                               CP_CONNECT_IND};
          FromPort(kProgress[Pick(4)], l->cr);
        }
        break;
      case 2:
        if (const Leg* l = Any([](const Leg& x) { return x.state == CP_E_CON_STATE_IN_CALL_CONNECTING; }))
          FromPort(CP_CONNECT_CONF, l->cr);
        break;
      case 3:  // the called side gives up or hangs up
        if (const Leg* l = Any([this](const Leg& x) {
              return !x.incoming && PortMayClear(x) && x.state >= CP_E_CON_STATE_OUT_CALL_INIT &&
                     x.state <= CP_E_CON_STATE_ACTIVE;
            }))
          FromPort(Chance(3) ? CP_RELEASE_IND : CP_DISCONNECT_IND, l->cr, kCauses[Pick(4)]);
        break;
      case 4:  // the caller hangs up
        if (Chance(3))
          if (const Leg* l = Any([this](const Leg& x) { return x.incoming && PortMayClear(x); }))
            FromPort(Chance(3) ? CP_RELEASE_IND : CP_DISCONNECT_IND, l->cr, kCauses[Pick(4)]);
        break;
      case 5:
        AnswerForwarding(!Chance(3));
        break;
      case 6:  // CC offers more, or cancels
        if (const Leg* l = Any([](const Leg& x) {
              return x.incoming && x.state >= CP_E_CON_STATE_ROUTING && x.state <= CP_E_CON_STATE_ACTIVE;
            }))
          SendDestinations(CC_DESTINATION_IND, l->cr, l->tid, int(Pick(3)), Chance(2));
        break;
      case 7:
        b_->Advance(500 + Pick(8000));
        break;
      case 8:  // hold or retrieve from either side of a connected call
        if (const Leg* l = Any([](const Leg& x) { return x.state == CP_E_CON_STATE_ACTIVE; }))
          FromPort(Chance(2) ? CP_HOLD_IND : CP_RETRIEVE_IND, l->cr);
        break;
      case 9:
        if (Chance(4))
          if (const Leg* l = Any([](const Leg& x) { return x.incoming; }))
            b_->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ).U32(CP_IE_TID, l->tid));
        break;
      case 10:  // a port answers CP's disconnect with its release
        if (const Leg* l = Any([](const Leg& x) { return x.state == CP_E_CON_STATE_DISCONNECT_REQ; }))
          FromPort(CP_RELEASE_IND, l->cr);
        break;
      default:
        if (Chance(3))
          NewCall();
        else if (Chance(5))
          LogoutAndBack(8 + int32_t(Pick(3)));
        break;
    }
  }

  // A port logs out under its calls and logs in again: its legs are released, it knows none of them.
  void LogoutAndBack(int32_t port) {
    b_->Settle();
    Snapshot();
    for (const Leg& l : legs_)
      if (l.port == port) released_.insert(l.cr);
    b_->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, uint32_t(port)));
    b_->Settle();
    b_->LoginPort(port);
  }

  // Every side lets go: CC answers what it was asked, each port releases the legs it still holds (a
  // port that disconnected or released says nothing more), the identification guard runs out. A leg
  // that only CP itself could end and does not is left for ExpectClean to find.
  void HangUpAll() {
    for (int round = 0; round < 16; round++) {
      b_->Settle();
      while (AnswerForwarding(false)) {
      }
      b_->Settle();
      Snapshot();
      bool any = false;
      for (const Leg& l : legs_) {
        if (l.state == CP_E_CON_STATE_NULL || l.state == CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE) continue;
        any = true;
        bool asked = l.state == CP_E_CON_STATE_DISCONNECT_REQ && PortHolds(l);
        if (PortMayClear(l) || asked) FromPort(CP_RELEASE_IND, l.cr);
      }
      if (!any) break;
    }
    b_->Advance(CP_IDENTIFY_GUARD_MS + 1);
  }

  std::mt19937 rng_;
  std::unique_ptr<CpBench> b_;
  IE_S_CALL_LEG_PROPERTIES props_{};
  std::vector<Leg> legs_;
  size_t answered_[3] = {};
  std::set<uint32_t> offered_, released_, disconnected_;
  uint32_t handle_ = 500;
};

TEST(CpStory, SeededForkedCallsLeaveTheBenchClean) {
  if (const char* s = getenv("CP_FORK_STORY_SEED")) {
    uint32_t seed = uint32_t(strtoul(s, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed));
    ForkStory(seed).Run();
    return;
  }
  // Each forked story settles after every few steps: fewer seeds by default than the short stories.
  uint32_t first = 1, seeds = 10;
  if (const char* f = getenv("CP_STORY_FIRST")) first = uint32_t(strtoul(f, nullptr, 10));
  if (const char* n = getenv("CP_STORY_SEEDS")) seeds = uint32_t(strtoul(n, nullptr, 10));
  for (uint32_t seed = first; seed < first + seeds && !::testing::Test::HasFailure(); seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ForkStory(seed).Run();
  }
}

}  // namespace
