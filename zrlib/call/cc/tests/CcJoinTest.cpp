// Two routed calls joined in CC, through the real CP and CC with the routing module scripted on the
// DB double: the joined call's tree, own node, queue item, destination timer and unanswered
// destination list end up in the surviving call; charging hears the remaining legs once per
// reported handle; a join while a call routes again waits for it.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/cc/tests/CcRouteDouble.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

uint32_t Word(KerMess* m, int32_t ie) {
  return cpbench::SwitchModel::Word(m, ie);
}

struct Answer {
  std::vector<CC_S_DEST> dests;
  int32_t timerMs = -1;
  std::vector<CcStationDestIe> stations = {};
};

CcDest* FindNode(CcCtx* cc, int32_t type, int32_t id) {
  struct Arg {
    int32_t type, id;
    CcDest* out;
  } arg{type, id, nullptr};
  KerHashForEach(
      &cc->DestTable,
      [](void* item, void* p) {
        auto* n = static_cast<CcDest*>(item);
        auto* a = static_cast<Arg*>(p);
        if (n->Dest.Type == a->type && n->Dest.Id == a->id) a->out = n;
      },
      &arg);
  return arg.out;
}

// Every node below n (n included) belongs to t.
bool AllOf(const CcDest* n, const CcTcon* t) {
  if (n->Tcon != t) return false;
  for (KerListNode* c = n->Children.first; c; c = c->next)
    if (!AllOf(static_cast<const CcDest*>(c->item), t)) return false;
  return !n->SubFrame || !n->SubFrame->Root || AllOf(n->SubFrame->Root, t);
}

class CcJoinTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  CC_S_PROP_CALL props{};
  std::mutex mu;
  std::map<std::pair<int32_t, int32_t>, Answer> routes;
  bool holdRoutes = false;  // route answers wait in held until released
  std::vector<std::pair<KerMess*, KER_T_HANDLE>> held;

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    props.OutDest = {CC_E_DEST_TYPE_ROUTER, 1};
    b->aoc.onMessage = [](Double& d, KerMess* m) { ccroute::AnswerTidCreated(d, m, 3); };
    b->db.onMessage = [this](Double& d, KerMess* m) {
      if (ccroute::AnswerLoginAndCredit(d, m)) return;
      if (m->Group != KER_MESS_GROUP_CCR) return;
      auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      if (!adr) return;
      std::lock_guard<std::mutex> g(mu);
      if (m->Id == CCR_PORT_IN_CALL_CHECK_REQ) {
        ccroute::AcceptPortInCall(d, m, *adr, props);
        return;
      }
      if (m->Id != CCR_ROUTE_REQ) return;
      Answer a = routes[{adr->Dest.Type, adr->Dest.Id}];
      Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
      r.Rec(CCR_IE_ADR, *adr);
      for (const CC_S_DEST& x : a.dests) r.Rec(CC_IE_DESTINATION_ID, x);
      if (a.timerMs >= 0) r.Rec(CC_IE_DESTINATION_TIMER, IE_S_DEST_TIMER{a.timerMs, 1, 0, 0});
      for (const CcStationDestIe& sd : a.stations) r.Rec(CC_IE_STATION_DEST, sd);
      if (!a.stations.empty()) {
        uint8_t q[sizeof(CC_S_QUEUE_PARAMS) + 8] = {};
        CC_S_QUEUE_PARAMS p{};
        p.BusyEnabled = 1;
        p.MaxItems = 20;
        p.Tone = -1;
        p.SmsDest = {CC_E_DEST_TYPE_DISABLED, 0};
        memcpy(q, &p, sizeof p);
        r.Raw(CC_IE_QUEUE_PARAMS, q, sizeof p + 1);
      }
      if (holdRoutes)
        held.emplace_back(r.Take(), m->SrcHandle);
      else
        d.Send(r, m->SrcHandle);
    };
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
    b->Settle();
  }
  void TearDown() override {
    for (auto& h : held) KerMessRelease(h.first);
    held.clear();
  }
  void ReleaseHeld() {
    std::vector<std::pair<KerMess*, KER_T_HANDLE>> out;
    {
      std::lock_guard<std::mutex> g(mu);
      holdRoutes = false;
      out.swap(held);
    }
    for (auto& h : out) b->db.SendRaw(h.first, h.second);
    b->Settle();
  }
  // A call from port 7 whose router leads where `router` says; its incoming leg gets a channel.
  CcTcon* Call(const Answer& router) {
    routes[{CC_E_DEST_TYPE_ROUTER, 1}] = router;
    uint32_t cr = b->AllocCr();
    b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "200"));
    b->Settle();
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, cr)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, int32_t(cr)}));
    b->Settle();
    CcTcon* t = CcTconFind(cc, cr);
    EXPECT_NE(t, nullptr);
    if (t) {
      EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
    }
    return t;
  }
  void Join(uint32_t s, uint32_t j, std::vector<IE_S_JOIN_LEG_INFO> legs, bool clip = false) {
    Msg m(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ);
    m.U32(CP_IE_TID, s).U32(CP_IE_JOIN_TRANS_ID, j);
    if (clip) m.Flag(CP_IE_USE_JOIN_CLIP);
    for (const auto& l : legs) m.Rec(CP_IE_JOIN_LEG_INFO, l);
    b->stranger.Send(m, b->ccHandle);
    b->Settle();
  }
  std::vector<std::array<int32_t, 4>> AocLegs() {
    std::vector<std::array<int32_t, 4>> out;
    KerMess* m = b->aoc.Last(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND);
    if (!m) return out;
    for (void* ie = KerMessFindIe(m, CP_IE_JOIN_LEG_INFO); ie;
         ie = KerMessFindNextIe(m, ie, CP_IE_JOIN_LEG_INFO)) {
      auto* l = static_cast<IE_S_JOIN_LEG_INFO*>(ie);
      out.push_back({l->Flags, l->TID, l->CR, l->DestHandle});
    }
    return out;
  }
  void Hangup(uint32_t cr) {
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
    b->Settle();
  }
};

constexpr int32_t REMAIN = CP_E_JOIN_LEG_FLAGS_REMAIN, INCOMING = CP_E_JOIN_LEG_FLAGS_INCOMING;

// S rings port 10; J rings a user's two stations (ports 8 and 9, reported by the user's handle) with
// a destination timer on J's router. After the join S holds J's tree below its own root, J's own node
// (a free-standing copy in S's detached nodes), the user's queue item and J's destination list,
// re-sent to CP under S; the timer routes the user again for S; an answer from a moved port counts
// in S; charging hears J's incoming leg and one leg for both stations.
TEST_F(CcJoinTest, TheJoinedCallsTreeTimersAndListsMoveToTheSurvivingCall) {
  routes[{CC_E_DEST_TYPE_PORT, 10}] = Answer{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  CcTcon* s = Call(Answer{{{CC_E_DEST_TYPE_PORT, 10}}});
  routes[{CC_E_DEST_TYPE_USER, 5}] = Answer{{}, -1, {{12, 0, 0}, {13, 0, 0}}};
  routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{{{CC_E_DEST_TYPE_PORT, 8}}};
  routes[{CC_E_DEST_TYPE_STATION, 13}] = Answer{{{CC_E_DEST_TYPE_PORT, 9}}};
  routes[{CC_E_DEST_TYPE_PORT, 8}] = Answer{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  routes[{CC_E_DEST_TYPE_PORT, 9}] = Answer{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  CcTcon* j = Call(Answer{{{CC_E_DEST_TYPE_USER, 5}}, 4000});
  ASSERT_TRUE(s && j);
  uint32_t sTid = s->Tid, jTid = j->Tid;
  CcDest* user = FindNode(cc, CC_E_DEST_TYPE_USER, 5);
  CcDest* port8 = FindNode(cc, CC_E_DEST_TYPE_PORT, 8);
  CcDest* port9 = FindNode(cc, CC_E_DEST_TYPE_PORT, 9);
  ASSERT_TRUE(user && port8 && port9 && user->QueueItem);
  EXPECT_EQ(port8->ReportHandle, user->Handle);
  EXPECT_EQ(port9->ReportHandle, user->Handle);
  ASSERT_EQ(j->SentDestInds.count, 1u);
  int32_t jOwn = j->OriginInfo.DstHnd;
  CcDest* jRoot = j->RootFrame->Root;
  size_t forksBefore = b->forks.size();

  Join(sTid, jTid,
       {{REMAIN | INCOMING, int32_t(jTid), int32_t(jTid), jOwn},
        {REMAIN, int32_t(jTid), 50, port8->Handle},
        {REMAIN, int32_t(jTid), 51, port9->Handle}});

  ASSERT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND), 1u);
  KerMess* aoc = b->aoc.Last(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND);
  EXPECT_EQ(Word(aoc, CP_IE_TID), sTid);
  EXPECT_EQ(Word(aoc, CP_IE_JOIN_TRANS_ID), jTid);
  EXPECT_EQ(AocLegs(),
            (std::vector<std::array<int32_t, 4>>{{REMAIN | INCOMING, int32_t(jTid), int32_t(jTid), jOwn},
                                                 {REMAIN, int32_t(jTid), 50, user->Handle}}));
  // The tree.
  EXPECT_EQ(j->RootFrame->Root, nullptr);
  ASSERT_NE(s->RootFrame->Root, nullptr);
  EXPECT_EQ(jRoot->Parent, s->RootFrame->Root);
  EXPECT_TRUE(jRoot->Flags2 & CC_DEST2_PATH_STOP);
  EXPECT_TRUE(AllOf(s->RootFrame->Root, s));
  EXPECT_EQ(user->QueueItem->Tid, sTid);
  EXPECT_EQ(user->QueueItem->QueueDst, jOwn) << "the incoming leg's handle is the new origin";
  EXPECT_EQ(s->QueuedNodes.count, 1u);
  EXPECT_EQ(j->QueuedNodes.count, 0u);
  // J's own node.
  CcDest* own = CcDestFind(cc, uint32_t(jOwn));
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, &j->OwnNode);
  EXPECT_EQ(own->Tcon, s);
  EXPECT_EQ(own->ParentLink.list, &s->DetachedNodes);
  EXPECT_EQ(s->DestCr, jTid);
  // The destination list, under S's name.
  EXPECT_EQ(j->SentDestInds.count, 0u);
  ASSERT_EQ(s->SentDestInds.count, 2u);
  auto* last = static_cast<CcSentDestInd*>(s->SentDestInds.last->item);
  KerMess* kept = CcSentDestIndMess(last);
  auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(kept, CC_IE_ADR, sizeof(CC_S_ADR)));
  ASSERT_NE(adr, nullptr);
  EXPECT_EQ(adr->CR, jTid);
  EXPECT_EQ(adr->TID, sTid);
  KerMessRelease(kept);
  ASSERT_EQ(b->forks.size(), forksBefore + 1) << "CP got the list again";
  EXPECT_EQ(b->forks.back().first, jTid);

  // The router's timer now routes it again for S.
  ASSERT_NE(jRoot->DestTimer, nullptr);
  KerMessTimerSpec spec{};
  KerMessTimerGet(jRoot->DestTimer, &spec);
  auto* cci = static_cast<const CCI_S_ADR*>(CcIeFindRecord(spec.Message, CCI_IE_ADR, sizeof(CCI_S_ADR)));
  ASSERT_NE(cci, nullptr);
  EXPECT_EQ(cci->TID, sTid);
  KerMessRelease(spec.Message);
  EXPECT_EQ(s->RunningTimers, 1);
  EXPECT_EQ(j->RunningTimers, 0);
  size_t before = b->db.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
  b->Advance(4000);
  auto reqs = b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ);
  ASSERT_GT(reqs.size(), before);
  auto* again = static_cast<const CCR_S_ADR*>(CcIeFindRecord(reqs[before], CCR_IE_ADR, sizeof(CCR_S_ADR)));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->TID, sTid);
  EXPECT_EQ(again->Handle, uint32_t(jRoot->Handle));

  // A moved port answers: S is answered.
  port8 = FindNode(cc, CC_E_DEST_TYPE_PORT, 8);
  ASSERT_NE(port8, nullptr);
  b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_ACTIVATED_REQ)
                       .Adr(sTid)
                       .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port8->Handle)),
                   b->ccHandle);
  b->Settle();
  EXPECT_EQ(s->Answered, 1u);

  Hangup(sTid);
  Hangup(jTid);
  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
}

// A join while the joined call routes again waits for that routing to end; a join naming a call
// that does not exist changes nothing; with CP_IE_USE_JOIN_CLIP S takes J's calling address.
TEST_F(CcJoinTest, AJoinWaitsWhileACallRoutesAgainAndNeedsBothCalls) {
  routes[{CC_E_DEST_TYPE_PORT, 10}] = Answer{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  routes[{CC_E_DEST_TYPE_PORT, 11}] = Answer{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  CcTcon* s = Call(Answer{{{CC_E_DEST_TYPE_PORT, 10}}});
  CcTcon* j = Call(Answer{{{CC_E_DEST_TYPE_PORT, 11}}, 1000});
  ASSERT_TRUE(s && j);
  uint32_t sTid = s->Tid, jTid = j->Tid;

  Join(sTid, 0x7777, {});
  Join(sTid, sTid, {});
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND), 0u);

  holdRoutes = true;
  b->Advance(1000);
  ASSERT_EQ(j->State, CC_E_TCON_STATE_ROUTING_AGAIN);
  CP_S_CALL_ADDRESS calling{};
  snprintf(calling.Info, sizeof calling.Info, "%s", "4711");
  CcHeldAddressSet(&j->RootFrame->CallingAddress, &calling);
  Join(sTid, jTid, {{REMAIN, int32_t(jTid), 60, FindNode(cc, CC_E_DEST_TYPE_PORT, 11)->Handle}}, true);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND), 0u) << "held";
  EXPECT_STREQ(CcHeldAddressText(&s->RootFrame->CallingAddress), "4711")
      << "the address is taken whatever the states";
  ReleaseHeld();
  EXPECT_EQ(j->State, CC_E_TCON_STATE_ROUTED);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND), 1u);
  EXPECT_EQ(j->RootFrame->Root, nullptr);
  EXPECT_TRUE(AllOf(s->RootFrame->Root, s));

  Hangup(sTid);
  Hangup(jTid);
  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
}

}  // namespace

namespace {

// The whole way: each call's list makes an answered outgoing leg on CP (the fork's stand-in), B's
// port transfers its two legs, and the join CP sends reaches the real CC, which moves J into S and
// tells charging; once every leg is released nothing is left in CC.
TEST_F(CcJoinTest, ATransferInCpJoinsTheTwoCallsInCc) {
  std::vector<uint32_t> legs;
  b->onFork = [&](CpCon* in, KerMess* m) {
    if (legs.size() >= 2) return;  // a list re-sent after the join
    void* d = KerMessFindIe(m, CP_IE_DESTINATION);
    uint32_t handle = 0;
    for (void* c = d ? KerIeFirstChild(d) : nullptr; c; c = KerIeNextChild(d, c))
      if (KerIeHeader(c)->Type == CP_IE_DESTINATION_HANDLE) memcpy(&handle, c, 4);
    uint32_t cr = CpCrAlloc(in->Ctx);
    CpCon* leg = CpConGet(in->Ctx, cr, nullptr);
    leg->Tid = in->Tid;
    leg->Port = 10;
    leg->PortThread = b->port.handle;
    leg->DestHandle = handle;
    CpSendTidToCcAndSw(CPM_TRANSACTION_ATTACH_REQ, in->Tid);  // as the fork attaches its legs
    CpConJoinLegAdd(in, cr, 0);
    CpConJoinLegAdd(leg, in->Cr, 0);
    CpConSetState(leg, CP_E_CON_STATE_ACTIVE);
    CpConSetState(in, CP_E_CON_STATE_ACTIVE);
    legs.push_back(cr);
  };
  routes[{CC_E_DEST_TYPE_PORT, 10}] = Answer{{{CC_E_DEST_TYPE_ORIGIN, 0}}};
  CcTcon* s = Call(Answer{{{CC_E_DEST_TYPE_PORT, 10}}});
  routes[{CC_E_DEST_TYPE_USER, 5}] = Answer{{}, -1, {{12, 0, 0}}};
  routes[{CC_E_DEST_TYPE_STATION, 12}] = Answer{{{CC_E_DEST_TYPE_PORT, 10}}};
  CcTcon* j = Call(Answer{{{CC_E_DEST_TYPE_USER, 5}}});
  ASSERT_TRUE(s && j);
  ASSERT_EQ(legs.size(), 2u);
  uint32_t sTid = s->Tid, jTid = j->Tid;
  CcDest* user = FindNode(cc, CC_E_DEST_TYPE_USER, 5);
  ASSERT_NE(user, nullptr);

  Msg ect(KER_MESS_GROUP_CP, CP_ECT_IND);
  ect.U32(CP_IE_CR, legs[0]).U32(IE_REFERENCE, 1);
  ect.Rec(CP_IE_ECT_LEG_ID, IE_S_ECT_LEG_ID{legs[0], CP_E_ECT_FLAGS_OPONENT});
  ect.Rec(CP_IE_ECT_LEG_ID, IE_S_ECT_LEG_ID{legs[1], CP_E_ECT_FLAGS_OPONENT});
  b->port.Send(ect);
  b->Settle();

  ASSERT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_ECT_ACCEPT_RESP), 1u);
  ASSERT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND), 1u);
  KerMess* aoc = b->aoc.Last(KER_MESS_GROUP_AOC, AOC_TRANSACTION_JOIN_IND);
  EXPECT_EQ(Word(aoc, CP_IE_TID), sTid);
  EXPECT_EQ(Word(aoc, CP_IE_JOIN_TRANS_ID), jTid);
  // J's caller remains; B's leg of J is known to charging by the user's handle.
  bool userLeg = false;
  for (const auto& l : AocLegs()) userLeg = userLeg || (l[3] == user->Handle && l[0] == 0);
  EXPECT_TRUE(userLeg);
  EXPECT_EQ(user->Tcon, s);

  // Both remaining parties were identified anew; the answers come from the data module.
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_REQ), 2u);
  for (uint32_t cr : {sTid, jTid}) {
    b->stranger.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(cr));
    b->Settle();
  }
  for (uint32_t cr : {legs[0], legs[1], sTid, jTid}) Hangup(cr);
  EXPECT_EQ(cc->TconTable.Count, 0u);
  EXPECT_EQ(cc->DestTable.Count, 0u);
}

}  // namespace
