// Clearing of connections: the postponed queue's delivery order, a release from the port in each
// kind of state, CPI clearing between the legs (the caller kept joined while its port disconnects,
// the causes of a fake-alerting leg), the termination of a transaction and the emergency leg that
// stops it, and the bounded wait of a finished leg for identification answers.
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/call/cp/tests/CpPairFixture.h"

namespace {

using cppair::CauseOf;
using cppair::CpPairFixture;
using cppair::Msg;
using cppair::Word;

class CpClearTest : public CpPairFixture {};

KerMess* ReleaseInd(uint32_t cr, KER_T_HANDLE from) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, CP_RELEASE_IND, 64);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  m->SrcHandle = from;
  return m;
}

TEST_F(CpClearTest, PostponedMessagesComeBackBackNewestFirstThenFrontOldestFirstAheadOfTheQueue) {
  std::vector<uint32_t> crs;
  for (int i = 0; i < 5; i++) crs.push_back(b->AllocCr());
  KER_T_HANDLE port = b->port.handle;
  OnCp([&](CpCtx* ctx) {
    CpCon* holder = CpConFind(ctx, host);
    // Already waiting in the queue when the flush comes: handled after every postponed message.
    KerMessSendFrom(ReleaseInd(crs[0], port), KerGetCurrentHandle(), port);
    const int atBack[] = {0, 1, 0, 1};  // M1 front, M2 back, M3 front, M4 back
    for (int i = 0; i < 4; i++) {
      KerMess* m = ReleaseInd(crs[i + 1], port);
      CpConPostpone(holder, m, atBack[i]);
      KerMessRelease(m);
    }
    CpConFlushPostponed(holder);
  });
  // A release for a leg in NULL goes back to its sender as the answer, so the answers show the order.
  std::vector<uint32_t> order;
  for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_RELEASE_RESP)) order.push_back(Word(m, CP_IE_CR));
  EXPECT_EQ(order, (std::vector<uint32_t>{crs[4], crs[2], crs[1], crs[3], crs[0]}));
  EndClean();
}

TEST_F(CpClearTest, ReleaseOfAnUnknownLegReturnsTheSameMessageAsTheAnswer) {
  uint32_t cr = b->AllocCr();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr).Cause(CP_E_CAUSE_USER_BUSY));
  b->Settle();
  KerMess* resp = b->port.Last(KER_MESS_GROUP_CP, CP_RELEASE_RESP);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(Word(resp, CP_IE_CR), cr);
  EXPECT_EQ(CauseOf(resp), CP_E_CAUSE_USER_BUSY) << "the port's own message comes back";
  b->ExpectClean();
}

// CP_RELEASE_IND on the caller's leg: what the port gets back and what the joined leg is told.
struct ReleaseCase {
  const char* name;
  int32_t state;
  bool ownRelease;  // CP_IE_PROGRESS_CAUSE: CP released the port itself after in-band progress
  bool tone;        // a congestion tone plays on the leg
  bool answered;    // the port gets CP_RELEASE_RESP
  bool legReleased;
};
constexpr ReleaseCase kReleaseCases[] = {
    {"active", CP_E_CON_STATE_ACTIVE, false, false, true, true},
    {"active, released by CP after progress", CP_E_CON_STATE_ACTIVE, true, false, false, true},
    {"disconnect requested, tone playing", CP_E_CON_STATE_DISCONNECT_REQ, false, true, true, true},
    {"disconnect indicated", CP_E_CON_STATE_DISCONNECT_IND, false, false, true, true},
    {"release requested", CP_E_CON_STATE_RELEASE_REQ, false, false, true, false},
};

TEST_F(CpClearTest, ReleaseFromThePortByState) {
  for (const ReleaseCase& c : kReleaseCases) {
    SCOPED_TRACE(c.name);
    Renew();
    atFork = [&](CpCon* caller, CpCon* leg) {
      CpConSetState(caller, c.state);
      CpConSetState(leg, CP_E_CON_STATE_ACTIVE);
      if (c.tone) CpConSetDiscCause(caller, CP_E_CAUSE_USER_BUSY);
    };
    Call();
    if (c.tone) {
      ASSERT_EQ(b->swModel.ToneOf(in), 3);
    }
    Msg rel(KER_MESS_GROUP_CP, CP_RELEASE_IND);
    rel.U32(CP_IE_CR, in);
    if (c.ownRelease) rel.Flag(CP_IE_PROGRESS_CAUSE);
    b->port.Send(std::move(rel));
    b->Settle();
    EXPECT_EQ(Con(in), nullptr) << "the leg ends in NULL and is freed";
    EXPECT_EQ(CountToPort(CP_RELEASE_RESP, in), c.answered ? 1u : 0u);
    EXPECT_EQ(b->swModel.ToneOf(in), -1);
    size_t cleared = 0;
    for (KerMess* m : b->cc.Of(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ))
      if (static_cast<const CC_S_ADR*>(KerMessFindIe(m, CC_IE_ADR))->CR == in) cleared++;
    EXPECT_EQ(cleared, 1u) << "CC hears of the leg once";
    // The joined leg, told to release, has no partner left and clears toward its own port.
    EXPECT_EQ(ToPort(CP_DISCONNECT_REQ, out) != nullptr, c.legReleased);
    EndClean();
  }
}

TEST_F(CpClearTest, ReleaseToALegWaitingForItsForwardingAnswerIsHeldUntilTheWaitEnds) {
  atFork = [](CpCon*, CpCon* leg) { CpConSetState(leg, CP_E_CON_STATE_WAIT_CFEC_DEST); };
  Call();
  PortSends(CP_RELEASE_IND, out);
  LegSends(CPI_RELEASE_REQ, in, out);
  ASSERT_NE(Con(out), nullptr);
  EXPECT_EQ(Con(out)->Postponed.count, 2u);
  EXPECT_EQ(Con(out)->JoinLegs.count, 1u);
  EXPECT_EQ(CountToPort(CP_RELEASE_RESP, out), 0u);
  OnCp([&](CpCtx* ctx) {
    CpCon* leg = CpConFind(ctx, out);
    CpConSetState(leg, CP_E_CON_STATE_WAIT_DONE);
    CpConFlushPostponed(leg);
  });
  EXPECT_EQ(Con(out), nullptr);
  EXPECT_EQ(CountToPort(CP_RELEASE_RESP, out), 1u);
  EndClean();
}

TEST_F(CpClearTest, DisconnectFromTheOnlyLegOfAnAlertingCallerDisconnectsItsPortAndKeepsTheLeg) {
  atFork = [](CpCon* caller, CpCon*) { CpConSetState(caller, CP_E_CON_STATE_IN_CALL_ALERTING); };
  Call();
  LegSends(CPI_DISCONNECT_REQ, out, in, CP_E_CAUSE_USER_BUSY);
  KerMess* disc = ToPort(CP_DISCONNECT_REQ, in);
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(CauseOf(disc), CP_E_CAUSE_USER_BUSY);
  ASSERT_NE(Con(in), nullptr);
  EXPECT_EQ(Con(in)->State, CP_E_CON_STATE_DISCONNECT_REQ);
  EXPECT_EQ(Con(in)->JoinLegs.count, 1u) << "joined until the caller's port releases";
  PortSends(CP_RELEASE_IND, in);
  EXPECT_EQ(Con(out), nullptr) << "the caller's release took the leg with it";
  b->ExpectClean();
}

// What a fake-alerting leg tells its port when the caller's side clears it.
struct FakeCase {
  const char* name;
  int32_t cause;  // -1: none
  int32_t told;
};
constexpr FakeCase kFakeCases[] = {
    {"answered elsewhere", CP_E_CAUSE_UNSELECTED_USER_CLEARING, CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE},
    {"fake alerting timed out", CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING,
     CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING},
    {"caller hung up", CP_E_CAUSE_NORMAL_CALL_CLEARING, CP_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP},
    {"no cause", -1, CP_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP},
};

TEST_F(CpClearTest, FakeAlertingLegTellsItsPortWhyTheCallWentAway) {
  for (const FakeCase& c : kFakeCases) {
    SCOPED_TRACE(c.name);
    Renew();
    atFork = [](CpCon*, CpCon* leg) { leg->AlertFlags |= CP_ALERT_FAKE_ALERTING; };
    Call();
    LegSends(CPI_RELEASE_REQ, in, out, c.cause);
    KerMess* rel = ToPort(CP_RELEASE_REQ, out);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(CauseOf(rel), c.told);
    EndClean();
  }
}

// AOC_TERMINATE_REQ without a cause: what each leg's port gets, by the state of the called leg.
struct TerminateCase {
  const char* name;
  int32_t state;
  uint16_t told;  // 0: nothing, the leg just goes
};
constexpr TerminateCase kTerminateCases[] = {
    {"active", CP_E_CON_STATE_ACTIVE, CP_DISCONNECT_REQ},
    {"disconnect indicated", CP_E_CON_STATE_DISCONNECT_IND, CP_RELEASE_REQ},
    {"not offered yet", CP_E_CON_STATE_OUT_CALL_WAIT_MESSAGE, 0},
};

TEST_F(CpClearTest, TerminationClearsEveryLegOfTheTransactionWithNormalClearing) {
  for (const TerminateCase& c : kTerminateCases) {
    SCOPED_TRACE(c.name);
    Renew();
    atFork = [&](CpCon* caller, CpCon* leg) {
      CpConSetState(caller, CP_E_CON_STATE_ACTIVE);
      CpConSetState(leg, c.state);
    };
    Call();
    b->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ).U32(CP_IE_TID, in));
    b->Settle();
    KerMess* disc = ToPort(CP_DISCONNECT_REQ, in);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(CauseOf(disc), CP_E_CAUSE_NORMAL_CALL_CLEARING);
    EXPECT_NE(KerMessFindIe(disc, CP_IE_PROGRESS_INFO), nullptr) << "the congestion tone is in band";
    EXPECT_EQ(Con(in)->JoinLegs.count, 0u);
    if (c.told) {
      KerMess* m = ToPort(c.told, out);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(CauseOf(m), CP_E_CAUSE_NORMAL_CALL_CLEARING);
    } else {
      EXPECT_EQ(Con(out), nullptr);
      EXPECT_EQ(ToPort(CP_DISCONNECT_REQ, out), nullptr);
    }
    EndClean();
  }
}

TEST_F(CpClearTest, AnEmergencyLegStopsTheTerminationOfItsTransaction) {
  atFork = [](CpCon* caller, CpCon* leg) {
    CpConSetState(caller, CP_E_CON_STATE_ACTIVE);
    CpConSetState(leg, CP_E_CON_STATE_ACTIVE);
    leg->TidFlags |= CP_TID_EMERGENCY;
  };
  Call();
  b->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ).U32(CP_IE_TID, in).Cause(CP_E_CAUSE_NO_CREDIT));
  b->Settle();
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ), 0u);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), 0u);
  EXPECT_EQ(Con(in)->State, CP_E_CON_STATE_ACTIVE);
  EXPECT_EQ(Con(in)->JoinLegs.count, 1u);
  EXPECT_EQ(Con(out)->State, CP_E_CON_STATE_ACTIVE);
  EndClean();
}

TEST_F(CpClearTest, AFinishedLegWaitsTenSecondsAtMostForAnIdentificationAnswer) {
  Call();
  OnCp([&](CpCtx* ctx) { CpConFind(ctx, in)->PendingIdentify = 1; });
  PortSends(CP_RELEASE_IND, in);
  ASSERT_NE(Con(in), nullptr) << "kept for the answer";
  EXPECT_EQ(Con(in)->State, CP_E_CON_STATE_NULL);
  b->Advance(CP_IDENTIFY_GUARD_MS - 1);
  ASSERT_NE(Con(in), nullptr);
  b->Advance(1);
  EXPECT_EQ(Con(in), nullptr);
  // A late answer finds no leg and leaves nothing behind.
  b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(in));
  EndClean();
}

TEST_F(CpClearTest, AnIdentificationAnswerInTimeFreesTheLegAndItsGuard) {
  Call();
  OnCp([&](CpCtx* ctx) { CpConFind(ctx, in)->PendingIdentify = 1; });
  PortSends(CP_RELEASE_IND, in);
  ASSERT_NE(Con(in), nullptr);
  b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_CONF).Adr(in));
  b->Settle();
  EXPECT_EQ(Con(in), nullptr);
  EXPECT_EQ(b->clock.Armed(), 0u) << "no guard left running";
  EndClean();
}

}  // namespace
