// Calls in ACD groups through the real CP and CC, with the routing module scripted on the DB double
// and the group fed as the CCD module feeds it: offers by strategy, a rejecting member left out,
// presence, the groups dump with VIP places, and the default destination.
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

constexpr int32_t kGroup = 7;

class CcAcdQueueTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;
  CC_S_PROP_CALL props{};
  std::mutex mu;
  int32_t vipNext = -1;  // seconds to a VIP caller's next level

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    props.OutDest = {CC_E_DEST_TYPE_ROUTER, 1};
    b->aoc.onMessage = [](Double& d, KerMess* m) { ccroute::AnswerTidCreated(d, m, 3); };
    b->db.onMessage = [this](Double& d, KerMess* m) { Route(d, m); };
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
    b->Settle();
  }

  // Router 1 leads to ACD group 7 (callers from "999" are VIPs of priority 10); a user n to its
  // station n + 100, the station to port n + 200.
  void Route(Double& d, KerMess* m) {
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
    Msg r(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
    r.Rec(CCR_IE_ADR, *adr);
    int32_t id = adr->Dest.Id;
    switch (adr->Dest.Type) {
      case CC_E_DEST_TYPE_ROUTER:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_ACD_GROUP, kGroup});
        break;
      case CC_E_DEST_TYPE_ACD_GROUP: {
        r.Rec(CP_IE_FORWARDING_INFO, IE_S_FORWARDING_INFO{4, -1});
        CP_S_CALL_ADDRESS calling;
        if (CcMessReadCallAddress(m, CP_IE_CALLING_ADDRESS, &calling) && strcmp(calling.Info, "999") == 0)
          r.Rec(CC_IE_ACD_VIP, CC_S_IE_ACD_VIP{10, vipNext});
        break;
      }
      case CC_E_DEST_TYPE_USER:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_STATION, id + 100});
        break;
      case CC_E_DEST_TYPE_STATION:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_PORT, id + 100});
        break;
      case CC_E_DEST_TYPE_PORT:
        r.Rec(CC_IE_DESTINATION_ID, CC_S_DEST{CC_E_DEST_TYPE_ORIGIN, 0});
        break;
      default:
        break;
    }
    d.Send(r, m->SrcHandle);
  }

  void Group(int32_t strategy, bool nextCallReject = false,
             CC_S_DEST defaultDest = {CC_E_DEST_TYPE_DISABLED, 0}) {
    CC_S_IE_ACD_GROUP g{};
    g.AcdId = kGroup;
    g.AllocStrategy = strategy;
    g.Flags.NEXT_CALL_REJECT = nextCallReject;
    g.DefaultDest = defaultDest;
    g.TryTimeOut = 1000;
    g.MaxTimeOut = 600000;
    b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND).Rec(CC_IE_ACD_GROUP, g), b->ccHandle);
    b->Settle();
  }
  void Member(int32_t dbId, int32_t user, int32_t priority) {
    b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_ACD_RECORDS_CHANGED_IND)
                   .Rec(CC_IE_ACD_RECORD, CC_S_IE_ACD_RECORD{kGroup, dbId, user, priority}),
               b->ccHandle);
    b->Settle();
    Status(user, CC_E_USER_STATUS_ONLINE);
  }
  void Status(int32_t user, int32_t status) {
    b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_USER_STATUS_IND)
                   .U32(CC_IE_USER_ID, uint32_t(user))
                   .U32(CC_IE_USER_STATUS, uint32_t(status)),
               b->ccHandle);
    b->Settle();
  }
  uint32_t Call(const char* calling = "555") {
    uint32_t cr = b->AllocCr();
    b->port.Send(
        CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "300").Addr(CP_IE_CALLING_ADDRESS, calling));
    b->Settle();
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, cr)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
    b->Settle();
    return cr;
  }
  void Hangup(uint32_t cr) {
    b->port.Send(
        Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr).Cause(CP_E_CAUSE_NORMAL_CALL_CLEARING));
    b->Settle();
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
    b->Settle();
  }
  CcDest* Node(uint32_t cr, int32_t type, int32_t id, bool done = false) {
    struct Arg {
      uint32_t tid;
      int32_t type, id;
      bool done;
      CcDest* out;
    } arg{cr, type, id, done, nullptr};
    KerHashForEach(
        &cc->DestTable,
        [](void* item, void* p) {
          auto* n = static_cast<CcDest*>(item);
          auto* a = static_cast<Arg*>(p);
          if (n->Tcon && n->Tcon->Tid == a->tid && n->Dest.Type == a->type && n->Dest.Id == a->id &&
              (a->done || !(n->StateFlags & CC_DEST_STATE_DONE)))
            a->out = n;
        },
        &arg);
    return arg.out;
  }
  // The users offered calls, in order (route requests for USER nodes).
  std::vector<int32_t> Offered() {
    std::vector<int32_t> out;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ)) {
      auto* a = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
      if (a && a->Dest.Type == CC_E_DEST_TYPE_USER) out.push_back(a->Dest.Id);
    }
    return out;
  }
  // The member's leg fails with the cause and CP asks for the forwarding on error.
  void LegFails(uint32_t cr, int32_t user, int32_t cause) {
    CcDest* port = Node(cr, CC_E_DEST_TYPE_PORT, user + 200);
    ASSERT_NE(port, nullptr) << "user " << user << " rings";
    b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_REQ)
                         .Adr(cr)
                         .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port->Handle))
                         .Cause(cause),
                     b->ccHandle);
    b->Settle();
  }
  CcAcdItem* Item(uint32_t cr) {
    CcDest* n = Node(cr, CC_E_DEST_TYPE_ACD_GROUP, kGroup);
    return n ? n->AcdItem : nullptr;
  }
};

// LINEAR with NEXT_CALL_REJECT: the call rings the first member; his reject rings the second at
// once; her reject leaves nobody who may take the call, so it goes to the default destination, and
// the first member was never offered it again.
TEST_F(CcAcdQueueTest, ARejectRingsTheNextMemberAndTheRejecterIsLeftOut) {
  Group(CC_E_BAS_LINEAR, true, {CC_E_DEST_TYPE_USER, 90});
  testing::internal::CaptureStdout();
  Member(1, 11, 1);
  Member(2, 12, 2);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Acd users: 11,12\n"), std::string::npos);
  uint32_t cr = Call();
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11}));
  ASSERT_NE(Item(cr), nullptr);
  EXPECT_EQ(Item(cr)->State, CC_ACD_ITEM_TRYING);
  LegFails(cr, 11, CP_E_CAUSE_CALL_REJECT);
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11, 12}));
  ASSERT_NE(Item(cr), nullptr);
  EXPECT_EQ(Item(cr)->Rejected, 1u);
  LegFails(cr, 12, CP_E_CAUSE_CALL_REJECT);
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11, 12, 90}))
      << "the default destination, no second offer to 11";
  EXPECT_EQ(Item(cr), nullptr);
  Hangup(cr);
  EXPECT_EQ(cc->TconTable.Count, 0u);
  b->ExpectClean();
}

// A member who is not ONLINE is not offered calls; once ONLINE again a waiting call reaches him.
TEST_F(CcAcdQueueTest, AMemberBackOnlineTakesAWaitingCall) {
  Group(CC_E_BAS_LINEAR);
  Member(1, 11, 1);
  Member(2, 12, 2);
  Status(12, CC_E_USER_STATUS_OFFLINE);
  uint32_t first = Call();
  uint32_t second = Call();
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11}));
  ASSERT_NE(Item(second), nullptr);
  EXPECT_EQ(Item(second)->State, CC_ACD_ITEM_QUEUED);
  EXPECT_EQ(CcTconFind(cc, second)->State, CC_E_TCON_STATE_ROUTED);
  Status(12, CC_E_USER_STATUS_ONLINE);
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(Item(second)->State, CC_ACD_ITEM_TRYING);
  Hangup(second);
  Hangup(first);
  EXPECT_EQ(cc->TconTable.Count, 0u);
  b->ExpectClean();
}

// One member, two calls: the groups dump shows the ringing call and the waiting one with their
// positions and keys; two more callers queue behind, and a VIP caller goes to the head.
TEST_F(CcAcdQueueTest, TheGroupsDumpShowsPositionsKeysAndAVipAtTheHead) {
  Group(CC_E_BAS_LINEAR);
  Member(1, 11, 1);
  auto lastDump = [](const std::string& out) {
    size_t at = out.rfind("Acd group 7: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  testing::internal::CaptureStdout();
  uint32_t c1 = Call(), c2 = Call();
  std::string out = testing::internal::GetCapturedStdout();
  int32_t h1 = Item(c1)->Handle, h2 = Item(c2)->Handle;
  EXPECT_EQ(lastDump(out), "Acd group 7: Try[" + std::to_string(h1) + "](V:1,P:256), Que[" +
                               std::to_string(h2) + "](V:2,P:512)");
  EXPECT_NE(out.find("(V:2,P:512)\n\n"), std::string::npos) << "an empty line ends the dump";
  uint32_t c3 = Call(), c4 = Call();
  testing::internal::CaptureStdout();
  uint32_t c5 = Call("999");
  out = testing::internal::GetCapturedStdout();
  auto h = [&](uint32_t cr) { return std::to_string(Item(cr)->Handle); };
  EXPECT_EQ(lastDump(out), "Acd group 7: Que[" + h(c5) + "](V:1,P:128), Try[" + h(c1) + "](V:1,P:256), Que[" +
                               h(c2) + "](V:2,P:512), Que[" + h(c3) + "](V:3,P:768), Que[" + h(c4) +
                               "](V:4,P:1024)");
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11}));
  for (uint32_t cr : {c1, c2, c3, c4, c5}) Hangup(cr);
  EXPECT_EQ(cc->TconTable.Count, 0u);
  b->ExpectClean();
}

// CYCLIC: each new call starts after the member the group offered last: 1, 2, 3, then 1 again.
TEST_F(CcAcdQueueTest, CyclicCallsGoToTheMembersInTurn) {
  Group(CC_E_BAS_CYCLIC);
  Member(1, 21, 1);
  Member(2, 22, 2);
  Member(3, 23, 3);
  for (int i = 0; i < 4; i++) {
    uint32_t cr = Call();
    Hangup(cr);
    b->Advance(1000);  // the member's rest after the unanswered offer
  }
  EXPECT_EQ(Offered(), (std::vector<int32_t>{21, 22, 23, 21}));
  EXPECT_EQ(cc->TconTable.Count, 0u);
  b->ExpectClean();
}

}  // namespace

namespace {

// ALL on a first pass rings every member that can take the call at once.
TEST_F(CcAcdQueueTest, AllRingsEveryFreeMemberOnTheFirstPass) {
  Group(CC_E_BAS_ALL);
  Member(1, 31, 1);
  Member(2, 32, 2);
  Member(3, 33, 3);
  Status(32, CC_E_USER_STATUS_DND);
  uint32_t cr = Call();
  EXPECT_EQ(Offered(), (std::vector<int32_t>{31, 33}));
  EXPECT_EQ(Item(cr)->State, CC_ACD_ITEM_TRYING);
  Hangup(cr);
  b->ExpectClean();
}

// The ACD requests: each answers with the request's reference; stopping a ringing call suspends it
// for at least 1000 ms, after which it is offered again; starting a suspended call resumes it at
// once; unknown handles and wrong states get the reject.
TEST_F(CcAcdQueueTest, StopAndStartTryingAndTheRejectsOfTheRequests) {
  Group(CC_E_BAS_LINEAR);
  Member(1, 11, 1);
  uint32_t cr = Call();
  int32_t h = Item(cr)->Handle;
  auto ask = [&](uint16_t id, int32_t handle, int32_t timeout = -1, int32_t user = -1) {
    size_t before = b->stranger.Sequence().size();
    Msg m(KER_MESS_GROUP_CC, id);
    m.U32(IE_REFERENCE, 88).U32(CP_IE_DESTINATION_HANDLE, uint32_t(handle));
    if (timeout >= 0) m.U32(CC_IE_ACD_TIMEOUT, uint32_t(timeout));
    if (user >= 0) m.U32(CC_IE_USER_ID, uint32_t(user));
    b->stranger.Send(m, b->ccHandle);
    b->Settle();
    auto seq = b->stranger.Sequence();
    int answer = -1;
    for (size_t i = before; i < seq.size(); i++)
      if (seq[i].first == KER_MESS_GROUP_CC) answer = seq[i].second;
    if (answer >= 0) {
      EXPECT_EQ(Word(b->stranger.Last(KER_MESS_GROUP_CC, answer), IE_REFERENCE), 88u);
    }
    return answer;
  };
  EXPECT_EQ(ask(CC_ACD_START_TRYING_REQ, h), CC_ACD_START_TRYING_REJECT_CONF) << "a ringing call in LINEAR";
  EXPECT_EQ(ask(CC_ACD_STOP_TRYING_REQ, 999999), CC_ACD_STOP_TRYING_REJECT_CONF);
  EXPECT_EQ(ask(CC_ACD_RESERVE_USER_REQ, h, -1, 11), CC_ACD_RESERVE_USER_REJECT_CONF) << "not waiting";
  EXPECT_EQ(ask(CC_ACD_CANCEL_RESERVATION_REQ, 999999), CC_ACD_CANCEL_RESERVATION_CONF);
  EXPECT_EQ(ask(CC_ACD_STOP_TRYING_REQ, h, 200), CC_ACD_STOP_TRYING_CONF);
  EXPECT_EQ(Item(cr)->State, CC_ACD_ITEM_SUSPENDED);
  EXPECT_EQ(Node(cr, CC_E_DEST_TYPE_USER, 11), nullptr) << "the offer was cancelled";
  // CP clears the cancelled leg: the member's offer ends without a rest.
  CcDest* port = Node(cr, CC_E_DEST_TYPE_PORT, 211, true);
  ASSERT_NE(port, nullptr);
  b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ)
                       .Adr(cr)
                       .U32(CP_IE_DESTINATION_HANDLE, uint32_t(port->Handle)),
                   b->ccHandle);
  b->Settle();
  b->Advance(999);
  EXPECT_EQ(Offered().size(), 1u);
  b->Advance(1);
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11, 11})) << "resumed after 1000 ms and offered again";
  EXPECT_EQ(Item(cr)->State, CC_ACD_ITEM_TRYING);
  EXPECT_EQ(ask(CC_ACD_STOP_TRYING_REQ, h, 5000), CC_ACD_STOP_TRYING_CONF);
  EXPECT_EQ(ask(CC_ACD_START_TRYING_REQ, h), CC_ACD_START_TRYING_CONF);
  EXPECT_EQ(Item(cr)->State, CC_ACD_ITEM_QUEUED);
  Hangup(cr);
  b->ExpectClean();
}

}  // namespace

namespace {

// A VIP caller's next level: after its time CC asks CCD for the step, and the answer's higher level
// moves the call ahead of a lower VIP.
TEST_F(CcAcdQueueTest, AVipStepAsksCcdAndMovesTheCallAhead) {
  Group(CC_E_BAS_LINEAR);
  Member(1, 11, 1);
  uint32_t busy = Call();
  vipNext = -1;
  uint32_t first = Call("999");
  vipNext = 6;
  uint32_t second = Call("999");
  ASSERT_EQ(Item(second)->Link.prev, &Item(first)->Link) << "equal VIPs by arrival";
  b->Advance(5999);
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ), 0u);
  b->Advance(1);
  ASSERT_EQ(b->db.Count(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ), 1u);
  KerMess* q = b->db.Last(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_REQ);
  auto* vt = static_cast<const CC_S_IE_ACD_VIP_TIMEOUT*>(
      CcIeFindRecord(q, CC_IE_ACD_VIP_TIMEOUT, sizeof(CC_S_IE_ACD_VIP_TIMEOUT)));
  ASSERT_NE(vt, nullptr);
  EXPECT_EQ(vt->AcdId, kGroup);
  EXPECT_EQ(vt->Priority, 10);
  EXPECT_EQ(Word(q, CP_IE_DESTINATION_HANDLE), uint32_t(Item(second)->Handle));
  b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_CONF)
                 .U32(CP_IE_DESTINATION_HANDLE, uint32_t(Item(second)->Handle))
                 .Rec(CC_IE_ACD_VIP, CC_S_IE_ACD_VIP{20, -1}),
             b->ccHandle);
  b->Settle();
  EXPECT_EQ(Item(second)->VipPriority, 20);
  EXPECT_EQ(Item(second)->Link.next, &Item(first)->Link) << "the higher level goes ahead";
  EXPECT_EQ(Item(second)->Position, 1);
  for (uint32_t cr : {busy, first, second}) Hangup(cr);
  b->ExpectClean();
}

}  // namespace

namespace {

// A call reserved for a member goes to him before the calls that waited longer: his offer that
// failed makes him rest, and when the rest ends the reserved call is the one he is offered.
TEST_F(CcAcdQueueTest, AReservedCallGoesToItsMemberWhenHisRestEnds) {
  Group(CC_E_BAS_LINEAR);
  Member(1, 11, 1);
  uint32_t a = Call(), b2 = Call(), c = Call();
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11}));
  Msg reserve(KER_MESS_GROUP_CC, CC_ACD_RESERVE_USER_REQ);
  reserve.U32(IE_REFERENCE, 5)
      .U32(CC_IE_USER_ID, 11)
      .U32(CP_IE_DESTINATION_HANDLE, uint32_t(Item(c)->Handle));
  b->stranger.Send(reserve, b->ccHandle);
  b->Settle();
  ASSERT_NE(b->stranger.Last(KER_MESS_GROUP_CC, CC_ACD_RESERVE_USER_CONF), nullptr);
  EXPECT_EQ(Item(c)->ReservedUser, 11);
  LegFails(a, 11, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Offered().size(), 1u) << "the member rests";
  EXPECT_EQ(Item(a)->State, CC_ACD_ITEM_QUEUED);
  b->Advance(1000);
  EXPECT_EQ(Offered(), (std::vector<int32_t>{11, 11}));
  EXPECT_EQ(Item(c)->State, CC_ACD_ITEM_TRYING);
  EXPECT_EQ(Item(c)->ReservedUser, -1);
  EXPECT_EQ(Item(a)->State, CC_ACD_ITEM_QUEUED);
  EXPECT_EQ(Item(b2)->State, CC_ACD_ITEM_QUEUED);
  for (uint32_t cr : {a, b2, c}) Hangup(cr);
  b->ExpectClean();
}

}  // namespace

namespace {

// A caller who hangs up while a member is offered the call frees the member at once (IDLE, no
// trying handle left behind), and so does a call that left the group when its longest stay ran out
// while the member's leg was still up; the member then takes the next waiting call.
TEST_F(CcAcdQueueTest, AnOfferThatEndsWithoutTheMemberFreesHimForTheNextCall) {
  Group(CC_E_BAS_LINEAR);
  Member(1, 11, 1);
  auto user = [&] {
    int32_t id = 11;
    return static_cast<CcAcdUser*>(KerAvlFind(&cc->AcdTrees[2], &id));
  };
  uint32_t cr = Call();
  ASSERT_EQ(user()->State, CC_ACD_USER_TRYING);
  Hangup(cr);
  EXPECT_EQ(user()->State, CC_ACD_USER_IDLE);
  EXPECT_EQ(user()->TryingHandle, -1);

  // The longest stay runs out while 11 rings: the call leaves the group; once the cancelled leg
  // is gone, 11 is free and takes the caller who waits behind.
  CC_S_IE_ACD_GROUP g{};
  g.AcdId = kGroup;
  g.AllocStrategy = CC_E_BAS_LINEAR;
  g.Flags.WAIT_OPERATOR = 1;
  g.TryTimeOut = 1000;
  g.MaxTimeOut = 5000;
  b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND).Rec(CC_IE_ACD_GROUP, g), b->ccHandle);
  b->Settle();
  uint32_t first = Call();
  b->Advance(1000);
  uint32_t second = Call();
  ASSERT_NE(Item(second), nullptr);
  EXPECT_EQ(Item(second)->State, CC_ACD_ITEM_QUEUED);
  b->Advance(4000);
  EXPECT_EQ(Item(first), nullptr) << "the first call left the group";
  CcDest* leg = Node(first, CC_E_DEST_TYPE_USER, 11, true);
  ASSERT_NE(leg, nullptr) << "its offer's leg is cancelled, not yet gone";
  size_t before = Offered().size();
  Hangup(first);
  EXPECT_EQ(user()->TryingHandle, Node(second, CC_E_DEST_TYPE_ACD_GROUP, kGroup)->Handle);
  EXPECT_EQ(Offered().size(), before + 1) << "11 takes the waiting call";
  Hangup(second);
  EXPECT_EQ(user()->TryingHandle, -1);
  b->ExpectClean();
}

// Timer messages are CC's own: one posted by another thread changes nothing.
TEST_F(CcAcdQueueTest, ATimerMessageFromAnotherThreadIsIgnored) {
  Group(CC_E_BAS_LINEAR);
  Member(1, 11, 1);
  uint32_t cr = Call();
  CcDest* acd = Node(cr, CC_E_DEST_TYPE_ACD_GROUP, kGroup);
  ASSERT_NE(acd, nullptr);
  b->stranger.Send(
      Msg(KER_MESS_GROUP_CCI, CCI_ACD_MAX_TIMER_IND).Rec(CCI_IE_ADR, CCI_S_ADR{cr, uint32_t(acd->Handle)}),
      b->ccHandle);
  b->Settle();
  ASSERT_NE(Item(cr), nullptr);
  EXPECT_EQ(CcTconFind(cc, cr)->State, CC_E_TCON_STATE_ROUTED);
  Hangup(cr);
  b->ExpectClean();
}

}  // namespace
