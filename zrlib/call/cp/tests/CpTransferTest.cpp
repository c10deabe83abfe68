// Call transfer on the bench, with the two calls' legs set up on the CP thread as the fork and the
// answer would leave them: an attended transfer of two answered calls, one to a ringing party with
// its transfer-return timer, the refusals (a port naming legs it does not serve among them), and
// the implicit transfer of a terminal that hangs up both its calls.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::CpBench;
using cpbench::Msg;
using cpbench::SwitchModel;

uint32_t Word(KerMess* m, int32_t ie) {
  return SwitchModel::Word(m, ie);
}

constexpr int32_t OPONENT = CP_E_ECT_FLAGS_OPONENT, TRANSFER_RETURN = CP_E_ECT_FLAGS_TRANSFER_RETURN;

class CpTransferTest : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();
  // What the next destination list makes on the CP thread: an outgoing leg on this port in this
  // state (0: none), or the step of RunOnCp.
  int32_t forkPort = 8;
  int32_t forkState = CP_E_CON_STATE_ACTIVE;
  uint32_t forked = 0;
  std::function<void()> onCp;
  uint32_t hook = 0;  // a call in routing that takes the destination lists of RunOnCp

  void SetUp() override {
    b->onFork = [this](CpCon* c, KerMess*) {
      if (onCp) {
        onCp();
        return;
      }
      forked = CpCrAlloc(c->Ctx);
      CpCon* leg = CpConGet(c->Ctx, forked, nullptr);
      leg->Tid = c->Tid;
      leg->Port = forkPort;
      leg->PortThread = b->port.handle;
      Shape(leg, 400 + forked);
      CpConJoinLegAdd(c, forked, 0);
      CpConJoinLegAdd(leg, c->Cr, 0);
      CpConSetState(leg, forkState);
    };
    // A joined party is admitted only between ports that exist.
    for (int32_t port : {7, 8, 9}) b->LoginPort(port);
    hook = NewCall(6);
  }
  // The data a routed leg has: its destination (station), leg properties, its own channel.
  static void Shape(CpCon* c, int32_t station) {
    c->DestInfoValid = true;
    c->DestInfo.DstHnd = 900 + c->Cr;
    c->DestInfo.User = -1;
    c->DestInfo.Station = station;
    c->LegPropsValid = true;
    c->LegProps.TransReturnTimeout = 15000;
    c->LegProps.CtPermitted = 1;
    SW_S_CHANNEL ch{int32_t(10 * c->Cr), int32_t(10 * c->Cr + 1)};
    CpConSetOwnChannel(c, &ch);
  }
  uint32_t NewCall(int32_t port) {
    uint32_t cr = b->AllocCr();
    b->port.Send(CpBench::Setup(cr, port).Addr(CP_IE_CALLED_ADDRESS, "1").Addr(CP_IE_CALLING_ADDRESS, "100"));
    b->Settle();
    b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                     .U32(CP_IE_CR, cr)
                     .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND).Adr(cr));
    b->Settle();
    return cr;
  }
  void RunOnCp(std::function<void()> step) {
    onCp = std::move(step);
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(hook).Flag(CP_IE_DESTINATION));
    b->Settle();
    onCp = nullptr;
  }
  // A call from port `from` whose destination list makes one leg (returned in *leg); the incoming
  // leg is then put in `inState`.
  uint32_t Call(int32_t from, int32_t inState, uint32_t* leg) {
    uint32_t cr = NewCall(from);
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(cr).Flag(CP_IE_DESTINATION));
    b->Settle();
    *leg = forked;
    RunOnCp([&] {
      CpCon* in = Con(cr);
      Shape(in, 300 + int32_t(cr));
      CpConSetState(in, inState);
    });
    return cr;
  }
  CpCon* Con(uint32_t cr) { return CpConFind(b->ctx, cr); }
  void Ect(uint32_t on, std::vector<IE_S_ECT_LEG_ID> legs, cpbench::Double* from = nullptr) {
    Msg m(KER_MESS_GROUP_CP, CP_ECT_IND);
    m.U32(CP_IE_CR, on).U32(IE_REFERENCE, 42);
    for (auto& l : legs) m.Rec(CP_IE_ECT_LEG_ID, l);
    (from ? from : &b->port)->Send(m);
    b->Settle();
  }
  std::vector<std::array<int32_t, 3>> JoinLegs(KerMess* m) {
    std::vector<std::array<int32_t, 3>> out;
    for (void* ie = KerMessFindIe(m, CP_IE_JOIN_LEG_INFO); ie;
         ie = KerMessFindNextIe(m, ie, CP_IE_JOIN_LEG_INFO)) {
      auto* l = static_cast<IE_S_JOIN_LEG_INFO*>(ie);
      out.push_back({l->Flags, l->TID, l->CR});
    }
    return out;
  }
  int32_t CauseTo(uint32_t cr, int id) {
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, id))
      if (Word(m, CP_IE_CR) == cr) {
        auto* c = static_cast<const IE_S_CAUSE*>(CcIeFindRecord(m, CP_IE_CAUSE, sizeof(IE_S_CAUSE)));
        return c ? c->Value : -1;
      }
    return -2;
  }
  void ReleaseAll(std::vector<uint32_t> crs) {
    crs.push_back(hook);
    for (uint32_t cr : crs) b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
    b->Settle();
    b->ExpectClean();
  }
};

// A talks to B (leg b1), C talks to B (leg b2); B's port transfers naming both its legs: A and C
// are joined in A's transaction, B's legs are disconnected and point to A, CC and the switch merge
// the transactions, and both parties are identified anew.
TEST_F(CpTransferTest, TwoAnsweredCallsAreJoinedAndTheTransferringPartyCleared) {
  uint32_t b1 = 0, b2 = 0;
  uint32_t a = Call(7, CP_E_CON_STATE_ACTIVE, &b1);
  uint32_t c = Call(9, CP_E_CON_STATE_ACTIVE, &b2);
  uint32_t t1 = Con(a)->Tid, t2 = Con(c)->Tid;
  size_t identifyBefore = b->cc.Count(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_REQ);

  Ect(b1, {{b1, OPONENT}, {b2, OPONENT}});

  ASSERT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_ECT_ACCEPT_RESP), 1u);
  EXPECT_EQ(Word(b->port.Last(KER_MESS_GROUP_CP, CP_ECT_ACCEPT_RESP), IE_REFERENCE), 42u);
  for (cpbench::Double* d : {&b->sw, &b->cc}) {
    KerMess* join = d->Last(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ);
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(Word(join, CP_IE_TID), t1);
    EXPECT_EQ(Word(join, CP_IE_JOIN_TRANS_ID), t2);
    EXPECT_EQ(KerMessFindIe(join, CP_IE_USE_JOIN_CLIP), nullptr);
    EXPECT_EQ(JoinLegs(join),
              (std::vector<std::array<int32_t, 3>>{{CP_E_JOIN_LEG_FLAGS_REMAIN, int32_t(t1), int32_t(a)},
                                                   {CP_E_JOIN_LEG_FLAGS_REMAIN, int32_t(t2), int32_t(c)},
                                                   {0, int32_t(t1), int32_t(b1)},
                                                   {0, int32_t(t2), int32_t(b2)}}));
  }
  EXPECT_EQ(Word(b->cc.Last(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ), CP_IE_TID), t2);
  EXPECT_EQ(Word(b->cc.Last(KER_MESS_GROUP_CP, CPM_TRANSACTION_ATTACH_REQ), CP_IE_TID), t1);
  EXPECT_EQ(Con(c)->Tid, t1);
  EXPECT_EQ(CpConPartner(Con(a)), Con(c));
  EXPECT_EQ(CpConPartner(Con(c)), Con(a));
  // A and C are switched through to each other; nothing connects either to B's legs any more.
  {
    std::lock_guard<std::mutex> g(b->swModel.mu);
    EXPECT_EQ(b->swModel.pairs, (std::set<std::pair<uint32_t, uint32_t>>{{a, c}}));
  }
  EXPECT_TRUE(Con(a)->TidFlags & CP_TID_OWNER);
  EXPECT_FALSE(Con(c)->TidFlags & CP_TID_OWNER);
  for (uint32_t x : {b1, b2}) {
    EXPECT_EQ(CauseTo(x, CP_DISCONNECT_REQ), CP_E_CAUSE_NORMAL_CALL_CLEARING) << x;
    EXPECT_EQ(Con(x)->State, CP_E_CON_STATE_DISCONNECT_REQ);
    EXPECT_EQ(Con(x)->RedirectCr, a);
    EXPECT_EQ(Con(x)->JoinLegs.count, 0u);
  }
  auto ids = b->cc.Of(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_REQ);
  ASSERT_EQ(ids.size(), identifyBefore + 2);
  EXPECT_EQ(
      static_cast<const CC_S_ADR*>(CcIeFindRecord(ids[identifyBefore], CC_IE_ADR, sizeof(CC_S_ADR)))->CR, c);
  EXPECT_EQ(
      static_cast<const CC_S_ADR*>(CcIeFindRecord(ids[identifyBefore + 1], CC_IE_ADR, sizeof(CC_S_ADR)))->CR,
      a);
  EXPECT_EQ(Con(c)->PendingIdentify, 1);

  for (uint32_t x : {a, c}) b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(x));
  ReleaseAll({b1, b2, a, c});
}

// The refusals: legs of one transaction, a missing or unknown leg, and a port naming legs it does
// not serve. Each is answered CP_ECT_REJECT_RESP and changes nothing.
TEST_F(CpTransferTest, RefusedTransfersAreRejectedAndChangeNothing) {
  uint32_t b1 = 0, b2 = 0;
  uint32_t a = Call(7, CP_E_CON_STATE_ACTIVE, &b1);
  uint32_t c = Call(9, CP_E_CON_STATE_ACTIVE, &b2);
  uint32_t t2 = Con(c)->Tid;
  struct Case {
    const char* name;
    std::vector<IE_S_ECT_LEG_ID> legs;
    bool fromStranger;
  };
  const Case cases[] = {
      {"one transaction", {{b1, OPONENT}, {a, 0}}, false},
      {"no second leg", {{b1, OPONENT}}, false},
      {"no leg at all", {}, false},
      {"unknown leg", {{b1, OPONENT}, {0x7777, OPONENT}}, false},
      {"a sender serving neither leg", {{b1, OPONENT}, {b2, OPONENT}}, true},
  };
  size_t rejects = 0;
  for (const Case& k : cases) {
    Ect(b1, k.legs, k.fromStranger ? &b->stranger : nullptr);
    rejects++;
    size_t got = b->port.Count(KER_MESS_GROUP_CP, CP_ECT_REJECT_RESP) +
                 b->stranger.Count(KER_MESS_GROUP_CP, CP_ECT_REJECT_RESP);
    EXPECT_EQ(got, rejects) << k.name;
  }
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ), 0u);
  EXPECT_EQ(b->sw.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ), 0u);
  EXPECT_EQ(Con(c)->Tid, t2);
  EXPECT_EQ(CpConPartner(Con(b1)), Con(a));
  EXPECT_EQ(CauseTo(b1, CP_DISCONNECT_REQ), -2);
  ReleaseAll({b1, b2, a, c});
}

// A talks to B; B calls D, who rings. B transfers: D's leg joins A's transaction, A hears ringback
// with the operator alerting and a transfer-return timer for the station B's leg names; when it
// runs out CP asks CC where the call returns to.
TEST_F(CpTransferTest, ATransferToARingingPartyLetsTheMasterWaitWithAReturnTimer) {
  uint32_t b1 = 0, d = 0;
  uint32_t a = Call(7, CP_E_CON_STATE_ACTIVE, &b1);
  forkPort = 9;
  forkState = CP_E_CON_STATE_OUT_CALL_ALERTING;
  uint32_t b2 = Call(8, CP_E_CON_STATE_IN_CALL_ALERTING, &d);
  uint32_t t1 = Con(a)->Tid;

  Ect(b1, {{b1, OPONENT | TRANSFER_RETURN}, {b2, OPONENT}});

  ASSERT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_ECT_ACCEPT_RESP), 1u);
  KerMess* join = b->cc.Last(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ);
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(JoinLegs(join)[0][0], CP_E_JOIN_LEG_FLAGS_REMAIN | CP_E_JOIN_LEG_FLAGS_INCOMING)
      << "the master's party had answered and the other party has not";
  CpCon* master = Con(a);
  EXPECT_EQ(Con(d)->Tid, t1);
  EXPECT_TRUE(master->AlertFlags & CP_ALERT_OP_ALERTING);
  EXPECT_EQ(master->CtfwStation, 400 + int32_t(b1)) << "the station of B's leg";
  ASSERT_NE(master->CtfwTimer, nullptr);
  EXPECT_EQ(CauseTo(b1, CP_DISCONNECT_REQ), CP_E_CAUSE_NORMAL_CALL_CLEARING);
  EXPECT_EQ(CauseTo(b2, CP_DISCONNECT_REQ), CP_E_CAUSE_NORMAL_CALL_CLEARING);

  b->Advance(14999);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ), 0u);
  b->Advance(1);
  ASSERT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ), 1u);
  auto* adr = static_cast<const CC_S_ADR*>(
      CcIeFindRecord(b->cc.Last(KER_MESS_GROUP_CC, CC_GET_CT_DESTINATION_REQ), CC_IE_ADR, sizeof(CC_S_ADR)));
  ASSERT_NE(adr, nullptr);
  EXPECT_EQ(adr->CR, a);
  b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(a));
  b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(d));
  ReleaseAll({b1, b2, a, d});
}

// B's terminal holds two calls (A's held, C's active) and hangs up both within the wait: A and C
// are joined and B's legs released. Hanging up once and waiting clears only that call.
TEST_F(CpTransferTest, ATerminalHangingUpBothCallsJoinsItsPartners) {
  for (bool second : {true, false}) {
    SCOPED_TRACE(second ? "both hang-ups" : "one hang-up");
    b.reset();
    b = std::make_unique<CpBench>();
    forkPort = 8;
    forkState = CP_E_CON_STATE_ACTIVE;
    SetUp();
    uint32_t b1 = 0, b2 = 0;
    uint32_t a = Call(7, CP_E_CON_STATE_ACTIVE, &b1);
    uint32_t c = Call(9, CP_E_CON_STATE_ACTIVE, &b2);
    int first = -1, next = -1;
    RunOnCp([&] {
      for (uint32_t x : {b1, b2}) {
        CpCon* leg = Con(x);
        CpConLinkPort(leg);
        leg->LogicalTerminal = 4;
        leg->Cause.Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
      }
      Con(b1)->Held = 1;
      first = CpConImplicitTransfer(b->ctx, Con(b2));
    });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(Con(b2)->State, CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER);
    if (second) {
      RunOnCp([&] { next = CpConImplicitTransfer(b->ctx, Con(b1)); });
      EXPECT_EQ(next, 0) << "the second hang-up's own disconnect goes on";
      EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ), 1u);
      EXPECT_EQ(CpConPartner(Con(a)), Con(c));
      EXPECT_EQ(CauseTo(b2, CP_RELEASE_REQ), CP_E_CAUSE_NORMAL_CALL_CLEARING);
      b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(a));
      b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(c));
    } else {
      b->Advance(500);
      EXPECT_EQ(Con(b2)->State, CP_E_CON_STATE_WAIT_DONE);
      EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ), 0u);
    }
    ReleaseAll({b1, b2, a, c});
  }
}

}  // namespace

namespace {

// What keeps a hang-up from waiting for the terminal's second one, case by case; the last case
// (a DISA partner) may wait.
TEST_F(CpTransferTest, AHangUpWaitsForTheSecondOnlyWhenTheTerminalCanTransfer) {
  uint32_t b1 = 0, b2 = 0;
  uint32_t a = Call(7, CP_E_CON_STATE_ACTIVE, &b1);
  uint32_t c = Call(9, CP_E_CON_STATE_ACTIVE, &b2);
  struct Case {
    const char* name;
    std::function<void(CpCon* x, CpCon* y, CpCon* partner)> change;
    int expect;
  };
  const Case cases[] = {
      {"a cause other than normal clearing",
       [](CpCon* x, CpCon*, CpCon*) { x->Cause.Value = CP_E_CAUSE_USER_BUSY; }, 0},
      {"no logical terminal", [](CpCon* x, CpCon*, CpCon*) { x->LogicalTerminal = -1; }, 0},
      {"a service that cannot hold",
       [](CpCon* x, CpCon*, CpCon*) {
         x->Service = CC_S_DEST{CC_E_DEST_TYPE_SERVICE, 28};
       },
       0},
      {"a partner that cannot hold",
       [](CpCon*, CpCon*, CpCon* p) {
         p->Service = CC_S_DEST{CC_E_DEST_TYPE_VOICEMAIL, 1};
       },
       0},
      {"transfer not permitted", [](CpCon*, CpCon* y, CpCon*) { y->LegProps.CtPermitted = 0; }, 0},
      {"neither call held", [](CpCon*, CpCon* y, CpCon*) { y->Held = 0; }, 0},
      {"both calls held", [](CpCon* x, CpCon*, CpCon*) { x->Held = 1; }, 0},
      {"the other call still ringing",
       [](CpCon*, CpCon* y, CpCon*) { y->State = CP_E_CON_STATE_OUT_CALL_ALERTING; }, 0},
      {"a DISA partner",
       [](CpCon*, CpCon*, CpCon* p) {
         p->Service = CC_S_DEST{CC_E_DEST_TYPE_DISA, 1};
       },
       1},
  };
  for (const Case& k : cases) {
    int got = -1;
    RunOnCp([&] {
      CpCon *x = Con(b2), *y = Con(b1);
      for (CpCon* leg : {x, y}) {
        if (!leg->portNode.list) CpConLinkPort(leg);
        leg->LogicalTerminal = 4;
        leg->Cause.Value = CP_E_CAUSE_NORMAL_CALL_CLEARING;
        leg->Service = CC_S_DEST{CC_E_DEST_TYPE_DEFAULT, 0};
        leg->LegProps.CtPermitted = 1;
        leg->Held = 0;
        leg->State = CP_E_CON_STATE_ACTIVE;
      }
      y->Held = 1;
      Con(c)->Service = CC_S_DEST{CC_E_DEST_TYPE_DEFAULT, 0};
      k.change(x, y, Con(c));
      got = CpConImplicitTransfer(b->ctx, x);
    });
    EXPECT_EQ(got, k.expect) << k.name;
  }
  EXPECT_EQ(Con(b2)->State, CP_E_CON_STATE_WAIT_IMPLICIT_CALL_TRANSFER);
  b->Advance(500);
  ReleaseAll({b1, b2, a, c});
}

}  // namespace

namespace {

// NO_NOTIFY on the master's side: the other party hears of its new partner by CP_NOTIFY_REQ
// instead of an identification request, CC keeps the joined side's calling address
// (CP_IE_USE_JOIN_CLIP) and the master's leg entry says NO_NOTIFY; the master is still identified.
TEST_F(CpTransferTest, NoNotifyOnTheMastersSideNotifiesTheOtherPartyInsteadOfIdentifyingIt) {
  uint32_t b1 = 0, b2 = 0;
  uint32_t a = Call(7, CP_E_CON_STATE_ACTIVE, &b1);
  uint32_t c = Call(9, CP_E_CON_STATE_ACTIVE, &b2);
  size_t identifyBefore = b->cc.Count(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_REQ);
  size_t notifyBefore = b->port.Count(KER_MESS_GROUP_CP, CP_NOTIFY_REQ);

  Ect(b1, {{b1, OPONENT | CP_E_ECT_FLAGS_NO_NOTIFY}, {b2, OPONENT}});

  ASSERT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_ECT_ACCEPT_RESP), 1u);
  KerMess* join = b->cc.Last(KER_MESS_GROUP_CP, CPM_TRANSACTION_JOIN_REQ);
  ASSERT_NE(join, nullptr);
  EXPECT_NE(KerMessFindIe(join, CP_IE_USE_JOIN_CLIP), nullptr);
  EXPECT_EQ(JoinLegs(join)[0][0], CP_E_JOIN_LEG_FLAGS_REMAIN | CP_E_JOIN_LEG_FLAGS_NO_NOTIFY);
  auto notes = b->port.Of(KER_MESS_GROUP_CP, CP_NOTIFY_REQ);
  ASSERT_EQ(notes.size(), notifyBefore + 1);
  EXPECT_EQ(Word(notes.back(), CP_IE_CR), c);
  auto* info = static_cast<const IE_S_CALL_LEG_INFO*>(KerMessFindIe(notes.back(), CP_IE_CALL_LEG_INFO));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->OpCr, a);
  auto ids = b->cc.Of(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_REQ);
  ASSERT_EQ(ids.size(), identifyBefore + 1);
  EXPECT_EQ(static_cast<const CC_S_ADR*>(CcIeFindRecord(ids.back(), CC_IE_ADR, sizeof(CC_S_ADR)))->CR, a);

  b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(a));
  ReleaseAll({b1, b2, a, c});
}

}  // namespace

namespace {

// The joined party counts as one more call between the master's port and its own: when that port
// has no room the party is cleared with NO_FREE_CIRCUIT_LOCAL, and a master left with no one (and
// no next destination to wait for) is cleared as well.
TEST_F(CpTransferTest, AJoinedPartyTheirPortsDoNotAdmitIsClearedAndTheMasterWithIt) {
  struct Case {
    const char* name;
    int32_t extLimit9;  // the joined party's port
    bool masterExpectsNextDest;
    bool joined;
    int32_t masterCause;  // of a CP_DISCONNECT_REQ to the master, -2 none
  };
  const Case cases[] = {
      {"no limit", -1, false, true, -2},
      {"room for one call", 1, false, true, -2},
      {"no room", 0, false, false, CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL},
      {"no room, the master waits for a next destination", 0, true, false, -2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    b.reset();
    b = std::make_unique<CpBench>();
    SetUp();
    uint32_t b1 = 0, b2 = 0;
    uint32_t a = Call(7, CP_E_CON_STATE_ACTIVE, &b1);
    uint32_t c = Call(9, CP_E_CON_STATE_ACTIVE, &b2);
    uint32_t t1 = Con(a)->Tid;
    RunOnCp([&] {
      CpPortFind(b->ctx, 9)->Cac.ExtLimit = k.extLimit9;
      if (k.masterExpectsNextDest) Con(a)->ClearFlags |= CP_CLEAR_EXPECT_NEXT_DEST;
    });
    b->db.Clear();

    Ect(b1, {{b1, OPONENT}, {b2, OPONENT}});

    EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_ECT_ACCEPT_RESP), 1u);
    EXPECT_EQ(Con(c)->Tid, t1);
    EXPECT_NE(Con(a)->CacEntry.Owner, 0);
    EXPECT_EQ(Con(a)->CacEntry.Tid, t1);
    EXPECT_EQ(Con(c)->CacEntry.Owner, 0);
    EXPECT_EQ(Con(c)->CacEntry.Tid, t1);
    std::map<int32_t, std::array<int32_t, 2>> counts;  // each port's last reported counts
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCD, CCD_PORT_CAC_IND)) {
      auto* info = static_cast<const IE_S_CAC_INFO*>(KerMessFindIe(m, CP_IE_CAC_INFO));
      counts[int32_t(Word(m, IE_PS_VIRT_ADDR))] = {info->ExtCount, info->IntCount};
    }
    if (k.joined) {
      EXPECT_EQ(CpConPartner(Con(a)), Con(c));
      EXPECT_EQ(CauseTo(c, CP_DISCONNECT_REQ), -2);
      EXPECT_EQ(counts[7], (std::array<int32_t, 2>{1, 0}));
      EXPECT_EQ(counts[9], (std::array<int32_t, 2>{1, 0}));
    } else {
      EXPECT_EQ(CauseTo(c, CP_DISCONNECT_REQ), CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL);
      EXPECT_EQ(Con(c)->State, CP_E_CON_STATE_DISCONNECT_REQ);
      EXPECT_EQ(Con(c)->RedirectCr, a);
      EXPECT_EQ(Con(a)->JoinLegs.count, 0u);
      EXPECT_EQ(Con(c)->JoinLegs.count, 0u);
      EXPECT_EQ(counts.count(9), 0u) << "a refused party is never counted";
    }
    EXPECT_EQ(CauseTo(a, CP_DISCONNECT_REQ), k.masterCause);
    if (k.masterCause != -2) {
      EXPECT_EQ(Con(a)->RedirectCr, a);
    }
    for (uint32_t x : {a, c}) b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(x));
    ReleaseAll({b1, b2, a, c});
  }
}

}  // namespace
