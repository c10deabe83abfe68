// Monitoring switched by a leg's state and on request, the monitor limit, call-leg queries by
// method, hook requests relayed to a leg's port, and the refusal of all of them to a message-bus
// proxy whose channel has not authenticated its peer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::CpBench;
using cpbench::Msg;
using cpbench::SwitchModel;

uint32_t Word(KerMess* m, int32_t ie) {
  return SwitchModel::Word(m, ie);
}

// A message-bus proxy standing for a thread of another node, on a channel whose peer has or has
// not authenticated.
class Proxy {
 public:
  explicit Proxy(bool authenticated) {
    chan_->PeerAuthenticated = authenticated ? 1 : 0;
    auto* p = new MsgbRemoteObject{};
    p->Channel = chan_.get();
    p->Alive.store(1);
    p->Users.store(0);
    p->Base.Free = [](KerHandleObject* o) { delete reinterpret_cast<MsgbRemoteObject*>(o); };
    handle = KerHandleRegister(&p->Base, KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT, 0, "Remote");
  }
  ~Proxy() { KerHandleClose(handle); }
  void Send(Msg& m, KER_T_HANDLE to) { KerMessSendFrom(m.Take(), to, handle); }
  KER_T_HANDLE handle = 0;

 private:
  std::unique_ptr<MsgbCoreChan> chan_ = std::make_unique<MsgbCoreChan>();
};

// An incoming call from port 7 whose destination list makes one outgoing leg on port 8 (the fork's
// stand-in); shape() sets up both legs on the CP thread before the leg's state is set.
class CpMonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();
  uint32_t in = 0, out = 0;
  int32_t outState = CP_E_CON_STATE_OUT_CALL_ALERTING;
  std::function<void(CpCon* in, CpCon* leg)> shape;
  std::function<void()> onCp;

  void SetUp() override {
    b->onFork = [this](CpCon* c, KerMess*) {
      if (out) {
        if (onCp) onCp();
        return;
      }
      out = CpCrAlloc(c->Ctx);
      CpCon* leg = CpConGet(c->Ctx, out, nullptr);
      leg->Tid = c->Tid;
      leg->Port = 8;
      leg->PortThread = b->port.handle;
      CpConJoinLegAdd(c, out, 0);
      CpConJoinLegAdd(leg, c->Cr, 0);
      if (shape) shape(c, leg);
      CpConSetState(leg, outState);
    };
  }
  void Offer() {
    in = b->AllocCr();
    b->port.Send(CpBench::Setup(in, 7).Addr(CP_IE_CALLED_ADDRESS, "1").Addr(CP_IE_CALLING_ADDRESS, "100"));
    b->Settle();
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, in)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND).Adr(in));
    b->Settle();
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(in).Flag(CP_IE_DESTINATION));
    b->Settle();
    ASSERT_NE(out, 0u);
  }
  // The leg as the destination made it: its user and station, monitoring of the given type, and
  // its own channel.
  static void Monitored(CpCon* leg, int32_t type, int32_t disconnect = 0) {
    leg->DestInfoValid = true;
    leg->DestInfo.User = 5;
    leg->DestInfo.Station = 12;
    leg->DestInfo.Port = 8;
    leg->DestInfo.LanguageId = 3;
    leg->LegPropsValid = true;
    leg->LegProps.MonitorInfo.MonType = type;
    leg->LegProps.MonitorInfo.Disconnect = disconnect;
    leg->LegProps.MonitorInfo.MonUserEnabled = 1;
    SW_S_CHANNEL ch{5, 6};
    CpConSetOwnChannel(leg, &ch);
  }
  // Runs step on the CP thread (where a later destination list reaches the fork).
  void RunOnCp(std::function<void()> step) {
    onCp = std::move(step);
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(in).Flag(CP_IE_DESTINATION));
    b->Settle();
    onCp = nullptr;
  }
  size_t SwCount(int id) { return b->sw.Count(KER_MESS_GROUP_SW_CONTROL, id); }
  size_t PortCount(int id) { return b->port.Count(KER_MESS_GROUP_CP, id); }
  void ReleaseAll() {
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, out));
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, in));
    b->Settle();
  }
};

// Monitoring on connect: a request does nothing (only ON_DEMAND legs are switched on request); the
// answer switches it on with the leg's data for the switch; the release switches it off again.
TEST_F(CpMonitorTest, ALegMonitoredOnConnectStartsWhenActiveAndStopsWhenReleased) {
  outState = CP_E_CON_STATE_OUT_CALL_ALERTING;
  shape = [](CpCon*, CpCon* leg) { Monitored(leg, CP_E_MONITOR_TYPE_ENABLE_ON_CONNECT); };
  Offer();
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CP_MONITOR_ENABLE_REQ).U32(CP_IE_CR, out));
  b->Settle();
  EXPECT_EQ(SwCount(MONITOR_CHAN_ON_REQ), 0u);
  CpCon* leg = CpConFind(b->ctx, out);
  ASSERT_NE(leg, nullptr);
  RunOnCp([&] { CpConSetState(leg, CP_E_CON_STATE_ACTIVE); });
  ASSERT_EQ(SwCount(MONITOR_CHAN_ON_REQ), 1u);
  EXPECT_EQ(PortCount(CP_MONITOR_ENABLE_IND), 1u);
  EXPECT_EQ(b->ctx->MonitorCount, 1);
  KerMess* on = b->sw.Last(KER_MESS_GROUP_SW_CONTROL, MONITOR_CHAN_ON_REQ);
  EXPECT_EQ(Word(on, CP_IE_CR), out);
  auto* src = static_cast<const SW_S_REF_CHANNEL*>(
      CcIeFindRecord(on, SW_IE_SRC_REF_CHANNEL, sizeof(SW_S_REF_CHANNEL)));
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->Cr, out);
  EXPECT_EQ(src->TypeRef.Type, 1);
  EXPECT_EQ(src->TypeRef.S32, -1);
  EXPECT_EQ(src->ChannelId.Upstream, 5);
  auto* info = static_cast<const IE_S_SW_MONITOR_INFO*>(
      CcIeFindRecord(on, CP_IE_SW_MONITOR_INFO, sizeof(IE_S_SW_MONITOR_INFO)));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->IsIncoming, 0);
  EXPECT_EQ(info->UserId, 5);
  EXPECT_EQ(info->PortId, 8);
  EXPECT_EQ(info->LanguageId, 3);
  // A new channel moves the monitoring with it.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, out)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{9, 10}));
  b->Settle();
  ASSERT_EQ(SwCount(MONITOR_CHAN_CHANGE_REQ), 1u);
  KerMess* change = b->sw.Last(KER_MESS_GROUP_SW_CONTROL, MONITOR_CHAN_CHANGE_REQ);
  auto* from = static_cast<const SW_S_REF_CHANNEL*>(
      CcIeFindRecord(change, SW_IE_SRC_REF_CHANNEL, sizeof(SW_S_REF_CHANNEL)));
  auto* to = static_cast<const SW_S_REF_CHANNEL*>(
      CcIeFindRecord(change, SW_IE_RECONNECT_REF_CHANNEL, sizeof(SW_S_REF_CHANNEL)));
  ASSERT_TRUE(from && to);
  EXPECT_EQ(from->ChannelId.Upstream, 5);
  EXPECT_EQ(to->ChannelId.Upstream, 9);

  ReleaseAll();
  EXPECT_EQ(SwCount(MONITOR_CHAN_OFF_REQ), 1u);
  EXPECT_EQ(PortCount(CP_MONITOR_DISABLE_IND), 1u);
  b->ExpectClean();
}

// At the monitor limit a leg whose properties say Disconnect has its whole call cleared with
// MONITOR_NOT_READY; without Disconnect it just goes unmonitored.
TEST_F(CpMonitorTest, AtTheLimitALegThatMustBeMonitoredClearsItsCall) {
  for (int32_t disconnect : {0, 1}) {
    SCOPED_TRACE(disconnect);
    b.reset();
    b = std::make_unique<CpBench>();
    SetUp();
    out = 0;
    outState = CP_E_CON_STATE_ACTIVE;
    shape = [disconnect](CpCon*, CpCon* leg) {
      leg->Ctx->MaxMonitorCalls = 2;
      leg->Ctx->MonitorCount = 2;
      Monitored(leg, CP_E_MONITOR_TYPE_ENABLE_ON_CONNECT, disconnect);
    };
    Offer();
    EXPECT_EQ(SwCount(MONITOR_CHAN_ON_REQ), 0u);
    int32_t cleared = 0;
    for (int id : {CP_DISCONNECT_REQ, CP_RELEASE_REQ})
      for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, id)) {
        auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
        if (c && c->Value == CP_E_CAUSE_MONITOR_NOT_READY) cleared++;
      }
    EXPECT_EQ(cleared, disconnect ? 2 : 0);
    b->ctx->MonitorCount = 0;
    ReleaseAll();
    b->ExpectClean();
  }
}

// On demand: a request switches the leg on and off; a proxy of an unauthenticated channel cannot,
// one of an authenticated channel can.
TEST_F(CpMonitorTest, OnDemandMonitoringFollowsRequestsFromTrustedSendersOnly) {
  outState = CP_E_CON_STATE_ACTIVE;
  shape = [](CpCon*, CpCon* leg) { Monitored(leg, CP_E_MONITOR_TYPE_ON_DEMAND); };
  Offer();
  EXPECT_EQ(SwCount(MONITOR_CHAN_ON_REQ), 0u) << "not on its own";
  Proxy untrusted(false), trusted(true);
  untrusted.Send(Msg(KER_MESS_GROUP_CP, CP_MONITOR_ENABLE_REQ).U32(CP_IE_CR, out), b->cpHandle);
  b->Settle();
  EXPECT_EQ(SwCount(MONITOR_CHAN_ON_REQ), 0u);
  trusted.Send(Msg(KER_MESS_GROUP_CP, CP_MONITOR_ENABLE_REQ).U32(CP_IE_CR, out), b->cpHandle);
  b->Settle();
  EXPECT_EQ(SwCount(MONITOR_CHAN_ON_REQ), 1u);
  untrusted.Send(Msg(KER_MESS_GROUP_CP, CP_MONITOR_DISABLE_REQ).U32(CP_IE_CR, out), b->cpHandle);
  b->Settle();
  EXPECT_EQ(SwCount(MONITOR_CHAN_OFF_REQ), 0u);
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CP_MONITOR_DISABLE_REQ).U32(CP_IE_CR, out));
  b->Settle();
  EXPECT_EQ(SwCount(MONITOR_CHAN_OFF_REQ), 1u);
  EXPECT_EQ(b->ctx->MonitorCount, 0);
  ReleaseAll();
  b->ExpectClean();
}

// Call-leg queries over the call's two legs and three more legs of user 5 made on the CP thread.
TEST_F(CpMonitorTest, CallLegQueriesAnswerByMethod) {
  std::vector<uint32_t> extra;
  outState = CP_E_CON_STATE_ACTIVE;
  shape = [&](CpCon* c, CpCon* leg) {
    CpCtx* ctx = c->Ctx;
    CpConSetState(c, CP_E_CON_STATE_ACTIVE);
    leg->DestInfoValid = true;
    leg->DestInfo.User = 5;
    leg->DestInfo.Station = 12;
    // Two legs alerting for user 5 (the second longer), one active but held at station 13.
    uint32_t now = CpNowMs(ctx);
    for (int i = 0; i < 3; i++) {
      uint32_t cr = CpCrAlloc(ctx);
      CpCon* x = CpConGet(ctx, cr, nullptr);
      x->Tid = cr;
      x->DestInfoValid = true;
      x->DestInfo.User = 5;
      x->DestInfo.Station = 13;
      x->AlertStart = now - (i == 1 ? 5000u : 1000u);
      CpConSetState(x, i == 2 ? CP_E_CON_STATE_ACTIVE : CP_E_CON_STATE_OUT_CALL_ALERTING);
      if (i == 2) x->Held = 1;
      extra.push_back(cr);
    }
  };
  Offer();
  ASSERT_EQ(extra.size(), 3u);
  auto ask = [&](int32_t method, std::vector<IE_S_CALL_LEG_FILTER_TYPE> filters) {
    b->stranger.Clear();
    Msg m(KER_MESS_GROUP_CP, CP_GET_CALL_LEGS_INFO_REQ);
    m.U32(IE_REFERENCE, 77);
    if (method >= 0) m.U32(CP_IE_CALL_LEG_FILTER_METHOD, uint32_t(method));
    for (auto& f : filters) m.Rec(CP_IE_CALL_LEG_FILTER_TYPE, f);
    b->stranger.Send(m);
    b->Settle();
    std::vector<uint32_t> crs;
    KerMess* r = b->stranger.Last(KER_MESS_GROUP_CP, CP_GET_CALL_LEGS_INFO_CONF);
    if (!r) return std::vector<uint32_t>{0xDEAD};
    EXPECT_EQ(Word(r, IE_REFERENCE), 77u);
    for (void* ie = KerMessFindIe(r, CP_IE_CALL_LEG_FILTER_INFO); ie;
         ie = KerMessFindNextIe(r, ie, CP_IE_CALL_LEG_FILTER_INFO))
      crs.push_back(static_cast<IE_S_CALL_LEG_FILTER_INFO*>(ie)->CR);
    return crs;
  };
  const IE_S_CALL_LEG_FILTER_TYPE user5{CP_E_CALL_LEG_TYPE_USER, 5},
      station12{CP_E_CALL_LEG_TYPE_STATION, 12}, station13{CP_E_CALL_LEG_TYPE_STATION, 13};
  struct Case {
    const char* name;
    int32_t method;
    std::vector<IE_S_CALL_LEG_FILTER_TYPE> filters;
    std::vector<uint32_t> expect;
  };
  const Case cases[] = {
      {"all of user 5, in creation order",
       CP_E_CALL_LEG_FILTER_METHOD_ALL,
       {user5},
       {out, extra[0], extra[1], extra[2]}},
      {"one active of user 5 (the held one does not count)",
       CP_E_CALL_LEG_FILTER_METHOD_ONE_ACTIVE,
       {user5},
       {out}},
      {"one active of stations 12 or 13",
       CP_E_CALL_LEG_FILTER_METHOD_ONE_ACTIVE,
       {station13, station12},
       {out}},
      {"longest alerting", CP_E_CALL_LEG_FILTER_METHOD_MAX_ALERTING, {station13}, {extra[1]}},
      {"active opponent of the incoming leg",
       CP_E_CALL_LEG_FILTER_METHOD_ACTIVE_OPONENT,
       {{CP_E_CALL_LEG_TYPE_CR, int32_t(in)}},
       {out}},
      {"active opponent of a leg without partner",
       CP_E_CALL_LEG_FILTER_METHOD_ACTIVE_OPONENT,
       {{CP_E_CALL_LEG_TYPE_CR, int32_t(extra[2])}},
       {}},
      {"method NONE", CP_E_CALL_LEG_FILTER_METHOD_NONE, {user5}, {}},
      {"no method: no answer", -1, {user5}, {0xDEAD}},
      {"no filter: no answer", CP_E_CALL_LEG_FILTER_METHOD_ALL, {}, {0xDEAD}},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.method, c.filters), c.expect) << c.name;
  // Two active legs of user 5: ONE_ACTIVE names none.
  CpConFind(b->ctx, extra[2])->Held = 0;
  EXPECT_EQ(ask(CP_E_CALL_LEG_FILTER_METHOD_ONE_ACTIVE, {user5}), std::vector<uint32_t>{});
  for (uint32_t cr : extra) b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  ReleaseAll();
  b->ExpectClean();
}

// Hook requests: ids from 0 per leg; the port's answer goes back to the request it names with the
// requester's reference; one still pending when the leg goes is rejected; a leg without port and a
// proxy of an unauthenticated channel get the reject at once.
TEST_F(CpMonitorTest, HookRequestsAreRelayedByIdAndRejectedWhenTheyCannotBeAnswered) {
  Offer();
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CP_OFF_HOOK_REQ).U32(CP_IE_CR, out).U32(IE_REFERENCE, 501));
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CP_OFF_HOOK_REQ).U32(CP_IE_CR, out).U32(IE_REFERENCE, 502));
  b->Settle();
  auto relayed = b->port.Of(KER_MESS_GROUP_CP, CP_OFF_HOOK_REQ);
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(Word(relayed[0], IE_REFERENCE), 0u);
  EXPECT_EQ(Word(relayed[1], IE_REFERENCE), 1u);
  EXPECT_EQ(Word(relayed[1], CP_IE_CR), out);
  // Only the leg's port answers for it.
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CP_OFF_HOOK_CONF).U32(CP_IE_CR, out).U32(IE_REFERENCE, 1));
  b->Settle();
  EXPECT_EQ(b->stranger.Count(KER_MESS_GROUP_CP, CP_OFF_HOOK_CONF), 0u);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OFF_HOOK_CONF).U32(CP_IE_CR, out).U32(IE_REFERENCE, 1));
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OFF_HOOK_CONF).U32(CP_IE_CR, out).U32(IE_REFERENCE, 1));
  b->Settle();
  ASSERT_EQ(b->stranger.Count(KER_MESS_GROUP_CP, CP_OFF_HOOK_CONF), 1u) << "an answered request is gone";
  KerMess* conf = b->stranger.Last(KER_MESS_GROUP_CP, CP_OFF_HOOK_CONF);
  EXPECT_EQ(Word(conf, IE_REFERENCE), 502u);
  EXPECT_EQ(Word(conf, CP_IE_CR), out);

  Proxy untrusted(false);
  untrusted.Send(Msg(KER_MESS_GROUP_CP, CP_ON_HOOK_REQ).U32(CP_IE_CR, out).U32(IE_REFERENCE, 9), b->cpHandle);
  b->stranger.Send(
      Msg(KER_MESS_GROUP_CP, CP_ON_HOOK_REQ).U32(CP_IE_CR, CpCrAlloc(b->ctx)).U32(IE_REFERENCE, 503));
  b->Settle();
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_ON_HOOK_REQ), 0u);
  ASSERT_EQ(b->stranger.Count(KER_MESS_GROUP_CP, CP_ON_HOOK_REJECT_CONF), 1u) << "a leg without port";
  EXPECT_EQ(Word(b->stranger.Last(KER_MESS_GROUP_CP, CP_ON_HOOK_REJECT_CONF), IE_REFERENCE), 503u);

  ReleaseAll();
  ASSERT_EQ(b->stranger.Count(KER_MESS_GROUP_CP, CP_OFF_HOOK_REJECT_CONF), 1u);
  EXPECT_EQ(Word(b->stranger.Last(KER_MESS_GROUP_CP, CP_OFF_HOOK_REJECT_CONF), IE_REFERENCE), 501u);
  b->ExpectClean();
}

}  // namespace

namespace {

// What reached a proxy: the kernel hands a message for another node to the bus, played here by a
// recorder that keeps each message's id and fields.
struct Delivered {
  uint16_t id;
  bool reference, destInfo, service, terminal;
};
std::mutex g_remoteMutex;
std::vector<Delivered> g_remote;  // guarded by g_remoteMutex

int RecordRemote(KerHandleObject*, KerMess* m) {
  {
    std::lock_guard<std::mutex> lock(g_remoteMutex);
    g_remote.push_back(
        {m->Id, KerMessFindIe(m, IE_REFERENCE) != nullptr, KerMessFindIe(m, CC_IE_DEST_INFO) != nullptr,
         KerMessFindIe(m, CC_IE_SERVICE) != nullptr, KerMessFindIe(m, CP_IE_TERMINAL) != nullptr});
  }
  KerMessRelease(m);
  return 1;
}

// The recorder in the kernel's services for the life of one bench: the bench goes first, as its
// threads read the services while they run.
class RemoteRecorder {
 public:
  explicit RemoteRecorder(std::unique_ptr<CpBench>& bench) : bench_(bench), saved_(*KerGetServices()) {
    bench_.reset();
    KerServices s = saved_;
    s.MsgbRemoteSend = RecordRemote;
    KerSetServices(&s);
    std::lock_guard<std::mutex> lock(g_remoteMutex);
    g_remote.clear();
  }
  ~RemoteRecorder() {
    bench_.reset();
    KerSetServices(&saved_);
  }
  RemoteRecorder(const RemoteRecorder&) = delete;
  RemoteRecorder& operator=(const RemoteRecorder&) = delete;
  std::vector<Delivered> Take() {
    std::lock_guard<std::mutex> lock(g_remoteMutex);
    return std::exchange(g_remote, {});
  }

 private:
  std::unique_ptr<CpBench>& bench_;
  KerServices saved_;
};

// A leg's destination, service and terminal go to local threads and to proxies of authenticated
// channels; a proxy of an unauthenticated channel gets its answer with nothing but its reference.
TEST_F(CpMonitorTest, CallLegDestinationInfoGoesOnlyToTrustedSenders) {
  RemoteRecorder recorder(b);
  b = std::make_unique<CpBench>();
  SetUp();
  shape = [](CpCon*, CpCon* leg) { Monitored(leg, CP_E_MONITOR_TYPE_DEFAULT); };
  Offer();
  Proxy untrusted(false), trusted(true);
  auto ask = [&](Proxy* proxy) {
    Msg m(KER_MESS_GROUP_CP, CP_GET_CALL_LEG_DEST_INFO_REQ);
    m.U32(CP_IE_CR, out).U32(IE_REFERENCE, 61);
    if (proxy)
      proxy->Send(m, b->cpHandle);
    else
      b->stranger.Send(m);
    b->Settle();
  };

  ask(nullptr);
  KerMess* local = b->stranger.Last(KER_MESS_GROUP_CP, CP_GET_CALL_LEG_DEST_INFO_CONF);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(Word(local, IE_REFERENCE), 61u);
  auto* info =
      static_cast<const IE_S_DEST_INFO*>(CcIeFindRecord(local, CC_IE_DEST_INFO, sizeof(IE_S_DEST_INFO)));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Station, 12);
  EXPECT_NE(KerMessFindIe(local, CC_IE_SERVICE), nullptr);
  EXPECT_NE(KerMessFindIe(local, CP_IE_TERMINAL), nullptr);

  struct Case {
    const char* name;
    Proxy* proxy;
    bool told;
  };
  const Case cases[] = {{"authenticated channel", &trusted, true},
                        {"unauthenticated channel", &untrusted, false}};
  for (const Case& k : cases) {
    ask(k.proxy);
    std::vector<Delivered> got = recorder.Take();
    ASSERT_EQ(got.size(), 1u) << k.name;
    EXPECT_EQ(got[0].id, CP_GET_CALL_LEG_DEST_INFO_CONF) << k.name;
    EXPECT_TRUE(got[0].reference) << k.name;
    EXPECT_EQ(got[0].destInfo, k.told) << k.name;
    EXPECT_EQ(got[0].service, k.told) << k.name;
    EXPECT_EQ(got[0].terminal, k.told) << k.name;
  }
  ReleaseAll();
  b->ExpectClean();
}

}  // namespace
