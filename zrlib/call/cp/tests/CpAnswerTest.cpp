// Alerting, answer and connect with real legs: the first answer wins and the others are let go,
// the no-answer and forwarding-on-no-answer timers count from the first alerting on the virtual
// clock, fake alerting, no ringback for DISA, and an answer that comes while the caller still dials.
#include <gtest/gtest.h>

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/tests/CpLegFixture.h"

namespace {

using cpbench::CauseOf;
using cpbench::CpLegTest;
using cpbench::Dest;
using cpbench::Msg;
using cpbench::To;

using CpAnswerTest = CpLegTest;

IE_S_DEST_INFO Info(uint32_t handle) {
  IE_S_DEST_INFO d{};
  d.DstHnd = handle;
  d.User = -1;
  return d;
}

TEST_F(CpAnswerTest, OfThreeRingingLegsTheOneThatAnswersIsConnectedAndTheOthersLetGo) {
  IE_S_CALL_LEG_PROPERTIES props{};
  props.ACParam = 5;
  props.NoAnswerTOut = 600000;
  props.ProgressInfo.Flags = CP_E_PROGRESS_INFO_FLAGS_REQUEST_ALERT;
  for (auto& t : props.ProgressInfo.AlertTones) t = 2;
  uint32_t in = NewCall("201", &props);
  CC_IE_S_AC_PROPERTIES ac{};
  Offer(in, {To(8, 501).Rec(CC_IE_AC_PROPERTIES, ac),
             To(9, 502).Rec(CC_IE_DEST_INFO, Info(502)).Rec(CC_IE_AC_PROPERTIES, ac), To(10, 503)});
  uint32_t legs[3] = {in + 1, in + 2, in + 3};
  for (uint32_t leg : legs) FromPort(CP_ALERTING_IND, leg);
  EXPECT_EQ(ToPort(CP_ALERTING_REQ, in), 1u) << "the caller is told once";
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_IN_CALL_ALERTING);
  EXPECT_EQ(b->swModel.ToneOf(in), 2);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_ALERTING_REQ), 3u);

  FromPort(CP_CONNECT_IND, legs[1]);
  for (uint32_t other : {legs[0], legs[2]}) {
    KerMess* rel = LastToPort(CP_RELEASE_REQ, other);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(CauseOf(rel), CP_E_CAUSE_UNSELECTED_USER_CLEARING);
    EXPECT_TRUE(Ended(other));
  }
  KerMess* info = b->sw.Last(KER_MESS_GROUP_SW_CONTROL, CALL_INFO_REQ);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Word(info, CP_IE_CR), legs[1]);
  EXPECT_EQ(ToPort(CP_CONNECT_REQ, in), 1u);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_IN_CALL_CONNECTING);
  EXPECT_EQ(StateOf(legs[1]), CP_E_CON_STATE_OUT_CALL_CONNECTING);
  EXPECT_EQ(b->swModel.ToneOf(in), -1) << "ringback stops at the answer";
  EXPECT_EQ(Con(legs[1])->NaTimer, nullptr);
  auto saves = b->cc.Of(KER_MESS_GROUP_CCD, CCD_AC_SAVE_REQ);
  ASSERT_EQ(saves.size(), 1u) << "only the answering leg's record; the others were taken elsewhere";
  auto* a = static_cast<CC_IE_S_AC_PROPERTIES*>(KerMessFindIe(saves[0], CC_IE_AC_PROPERTIES));
  EXPECT_EQ(a->Unanswered, 0);
  EXPECT_EQ(a->IdACParam, 5u);

  FromPort(CP_CONNECT_CONF, in);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_ACTIVE);
  EXPECT_EQ(StateOf(legs[1]), CP_E_CON_STATE_ACTIVE);
  EXPECT_EQ(ToPort(CP_CONNECT_RESP, legs[1]), 1u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_ACTIVATED_REQ), 2u);
  HangUp(in);
}

// The no-answer time: the leg's own when its properties give one, else three minutes, counted from
// the first alerting however often the port alerts again.
TEST_F(CpAnswerTest, NoAnswerReleasesTheLegAtItsTimeFromTheFirstAlerting) {
  struct Case {
    const char* name;
    int32_t ownTimeout;  // -1: no leg properties
    uint64_t expectMs;
  } cases[] = {{"default", -1, 180000}, {"from the leg properties", 5000, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b->cc.Clear();
    b->port.Clear();
    uint32_t in = NewCall();
    Dest d = To(8, 501);
    if (c.ownTimeout != -1) {
      IE_S_CALL_LEG_PROPERTIES p{};
      p.NoAnswerTOut = c.ownTimeout;
      p.ACParam = -1;
      d.Rec(CP_IE_CALL_LEG_PROPERTIES, p);
    }
    Offer(in, {d});
    uint32_t leg = in + 1;
    FromPort(CP_ALERTING_IND, leg);
    b->Advance(c.expectMs / 2);
    FromPort(CP_ALERTING_IND, leg);
    b->Advance(c.expectMs - c.expectMs / 2 - 1);
    ASSERT_NE(Con(leg), nullptr) << "released early";
    EXPECT_EQ(ToPort(CP_RELEASE_REQ, leg), 0u);
    b->Advance(1);
    KerMess* rel = LastToPort(CP_RELEASE_REQ, leg);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(CauseOf(rel), CP_E_CAUSE_USER_NOT_RESPONDING);
    KerMess* cleared = b->cc.Last(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ);
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(CauseOf(cleared), CP_E_CAUSE_USER_NOT_RESPONDING);
    EXPECT_EQ(StateOf(in), CP_E_CON_STATE_DISCONNECT_REQ);
    EXPECT_EQ(CauseOf(LastToPort(CP_DISCONNECT_REQ, in)), CP_E_CAUSE_USER_NOT_RESPONDING);
    HangUp(in);
  }
}

// CFNA shorter than the no-answer time: CC is asked when it runs out, the caller keeps ringing and
// the answer's destination is offered from the caller's connection.
TEST_F(CpAnswerTest, NoAnswerForwardingOffersTheForwardedDestinationWhileTheCallerRings) {
  uint32_t in = NewCall();
  Offer(in, {To(8, 501).Forwarding(CP_E_FW_TYPES_CFNA, 15000)});
  uint32_t leg = in + 1;
  FromPort(CP_ALERTING_IND, leg);
  ASSERT_NE(Con(leg)->NaTimer, nullptr);
  ASSERT_NE(Con(leg)->CfnaTimer, nullptr);
  b->Advance(14999);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CFNA_DESTINATION_REQ), 0u);
  b->Advance(1);
  ASSERT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CFNA_DESTINATION_REQ), 1u);
  EXPECT_EQ(Word(b->cc.Last(KER_MESS_GROUP_CC, CC_GET_CFNA_DESTINATION_REQ), CP_IE_DESTINATION_HANDLE), 501u);
  EXPECT_EQ(CauseOf(LastToPort(CP_RELEASE_REQ, leg)), CP_E_CAUSE_USER_NOT_RESPONDING);
  EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_FW_DEST);

  KerMess* conf = KerMessNew(KER_MESS_GROUP_CC, CC_GET_CFNA_DESTINATION_CONF, 256);
  CC_S_ADR adr{leg, in};
  KerMessAddIe(&conf, &adr, CC_IE_ADR, sizeof adr);
  To(9, 601).AppendTo(&conf);
  b->cc.SendRaw(conf);
  b->Settle();
  EXPECT_TRUE(Ended(leg));
  ASSERT_EQ(SetupsTo(9).size(), 1u);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_IN_CALL_ALERTING);
  EXPECT_EQ(b->swModel.ToneOf(in), 2) << "ringback goes on";
  EXPECT_EQ(Con(in)->JoinLegs.count, 1u);
  HangUp(in);
}

TEST_F(CpAnswerTest, FakeAlertingRingsTheCallerButLeavesTheLegAndItsTimerAlone) {
  uint32_t in = NewCall();
  Offer(in, {To(8, 501)});
  uint32_t leg = in + 1;
  FromPort(CP_FAKE_ALERTING_IND, leg);
  EXPECT_EQ(ToPort(CP_ALERTING_REQ, in), 1u);
  EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_OUT_CALL_INIT);
  EXPECT_EQ(Con(leg)->NaTimer, nullptr);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_FAKE_ALERTING_REQ), 1u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_ALERTING_REQ), 0u);
  HangUp(in);
}

TEST_F(CpAnswerTest, ADisaCallAlertsWithoutRingback) {
  CC_S_DEST disa{CC_E_DEST_TYPE_DISA, 0};
  uint32_t in = NewCall("201", nullptr, &disa);
  Offer(in, {To(8, 501)});
  FromPort(CP_ALERTING_IND, in + 1);
  EXPECT_EQ(ToPort(CP_ALERTING_REQ, in), 1u);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_IN_CALL_ALERTING);
  EXPECT_EQ(b->swModel.ToneOf(in), -1);
  HangUp(in);
}

// The caller still dials (the route wants more numbers) and the destination answers at once, with
// no progress before: the call connects instead of leaving the leg waiting for a confirmation.
TEST_F(CpAnswerTest, AnAnswerWithoutProgressWhileTheCallerDialsConnects) {
  uint32_t in = NewCall("2");
  Offer(in, {To(8, 501).Rec(CP_IE_ROUTED_NUM_COUNT, IE_S_ROUTED_NUM_COUNT{1, 1})});
  ASSERT_EQ(StateOf(in), CP_E_CON_STATE_ROUTING);
  uint32_t leg = in + 1;
  FromPort(CP_CONNECT_IND, leg);
  EXPECT_EQ(ToPort(CP_CONNECT_REQ, in), 1u);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_IN_CALL_CONNECTING);
  FromPort(CP_CONNECT_CONF, in);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_ACTIVE);
  EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_ACTIVE);
  HangUp(in);
}

// Digits routing did not use, and digits the caller dials on, reach the leg: kept until its port
// asks for more, then sent; once the leg routes with nothing pending they go straight through.
TEST_F(CpAnswerTest, DigitsTheRouteLeftAndDigitsDialledOnReachTheLegWhenItsPortAsks) {
  uint32_t in = NewCall("2019");
  Offer(in, {To(8, 501)
                 .Rec(CP_IE_ROUTED_NUM_COUNT, IE_S_ROUTED_NUM_COUNT{3, 1})
                 .Addr(CP_IE_CALLED_ADDRESS, "201")});
  ASSERT_EQ(StateOf(in), CP_E_CON_STATE_ROUTING);
  uint32_t leg = in + 1;
  auto infos = [&] {
    std::vector<std::string> texts;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_INFO_REQ))
      if (Word(m, CP_IE_CR) == leg) texts.push_back(cpbench::AddressOf(m, CP_IE_CALLED_ADDRESS));
    return texts;
  };
  EXPECT_TRUE(infos().empty()) << "kept until the port asks";
  EXPECT_EQ(std::string(Con(leg)->Digits, Con(leg)->DigitCount), "9");
  FromPort(CP_MORE_INFO_IND, leg);
  EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_OUT_CALL_ROUTING);
  EXPECT_TRUE(infos().empty()) << "the number in the setup is still being dialled";
  FromPort(CP_DIALING_DONE_IND, leg);
  EXPECT_EQ(infos(), (std::vector<std::string>{"9"}));
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_INFO_IND).U32(CP_IE_CR, in).Addr(CP_IE_CALLED_ADDRESS, "5"));
  b->Settle();
  EXPECT_EQ(infos().size(), 1u) << "one run at a time";
  FromPort(CP_DIALING_DONE_IND, leg);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_INFO_IND).U32(CP_IE_CR, in).Addr(CP_IE_CALLED_ADDRESS, "7"));
  b->Settle();
  EXPECT_EQ(infos(), (std::vector<std::string>{"9", "5"}));
  FromPort(CP_DIALING_DONE_IND, leg);
  EXPECT_EQ(infos(), (std::vector<std::string>{"9", "5", "7"}));
  FromPort(CP_DIALING_DONE_IND, leg);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_INFO_IND).U32(CP_IE_CR, in).Addr(CP_IE_CALLED_ADDRESS, "8"));
  b->Settle();
  EXPECT_EQ(infos(), (std::vector<std::string>{"9", "5", "7", "8"})) << "nothing pending: straight through";
  EXPECT_EQ(std::string(CcHeldAddressText(&Con(leg)->Called)), "2019578");
  HangUp(in);
}

// An active call offered on (the caller's connection rings another party for it): the party that
// answers takes the place of the connected one.
TEST_F(CpAnswerTest, AnActiveConnectionOfferingOnIsJoinedToTheLegThatAnswers) {
  uint32_t in = NewCall();
  Offer(in, {To(8, 501)});
  uint32_t first = in + 1;
  FromPort(CP_CONNECT_IND, first);
  FromPort(CP_CONNECT_CONF, in);
  ASSERT_EQ(StateOf(in), CP_E_CON_STATE_ACTIVE);
  Con(in)->AlertFlags |= CP_ALERT_OP_ALERTING;  // CP is idle: set as an offer-on step leaves it
  Offer(in, {To(9, 502)});
  uint32_t second = in + 2;
  ASSERT_EQ(SetupsTo(9).size(), 1u);
  FromPort(CP_ALERTING_IND, second);
  FromPort(CP_CONNECT_IND, second);
  EXPECT_EQ(StateOf(second), CP_E_CON_STATE_ACTIVE);
  EXPECT_EQ(ToPort(CP_CONNECT_RESP, second), 1u);
  EXPECT_EQ(StateOf(in), CP_E_CON_STATE_ACTIVE);
  EXPECT_FALSE(Con(in)->AlertFlags & CP_ALERT_OP_ALERTING);
  ASSERT_EQ(Con(in)->JoinLegs.count, 1u);
  EXPECT_EQ(CpConFirstJoinLeg(Con(in))->Cr, second);
  EXPECT_EQ(CauseOf(LastToPort(CP_DISCONNECT_REQ, first)), CP_E_CAUSE_UNSELECTED_USER_CLEARING);
  HangUp(in);
}

}  // namespace
