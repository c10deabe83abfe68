// Forwarding with real legs: a leg whose port disconnects after setup holds the disconnect back
// while CC looks for its error-cause destination, the clearing that comes meanwhile waits too, and
// a leg waiting for a forwarding destination whose partner clears first ends without a port.
#include <gtest/gtest.h>

#include "zrlib/call/cp/tests/CpLegFixture.h"

namespace {

using cpbench::CauseOf;
using cpbench::CpLegTest;
using cpbench::Dest;
using cpbench::Msg;
using cpbench::To;

class CpForwardTest : public CpLegTest {
 protected:
  // CC's answer to a forwarding request of leg; dests may be empty.
  void Answer(uint16_t id, uint32_t leg, uint32_t tid, const std::vector<Dest>& dests) {
    KerMess* conf = KerMessNew(KER_MESS_GROUP_CC, id, 256);
    CC_S_ADR adr{leg, tid};
    KerMessAddIe(&conf, &adr, CC_IE_ADR, sizeof adr);
    for (const Dest& d : dests) d.AppendTo(&conf);
    b->cc.SendRaw(conf);
    b->Settle();
  }
  size_t ClearedFor(uint32_t cr) {
    size_t n = 0;
    for (KerMess* m : b->cc.Of(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ))
      if (auto* a = static_cast<CC_S_ADR*>(KerMessFindIe(m, CC_IE_ADR)); a && a->CR == cr) n++;
    return n;
  }
  void Disconnect(uint16_t id, uint32_t cr, int32_t type, int32_t value) {
    IE_S_CAUSE cause{};
    cause.Type = type;
    cause.Value = value;
    b->port.Send(Msg(KER_MESS_GROUP_CP, id).U32(CP_IE_CR, cr).Rec(CP_IE_CAUSE, cause));
    b->Settle();
  }
};

// The port gives up on a leg it was offered: with CFEC the clearing waits for CC, whose destinations
// are offered from the caller; the held-back clearing then ends the leg toward its port.
TEST_F(CpForwardTest, APortDisconnectAfterSetupAsksForTheErrorCauseDestinationFirst) {
  struct Case {
    const char* name;
    uint16_t progress;  // what the port said before it gave up, 0 nothing
    uint16_t clearing;  // CP_DISCONNECT_IND or CP_RELEASE_IND
    bool found;         // CC answers with a destination
  } cases[] = {
      {"disconnect while offered, forwarded", 0, CP_DISCONNECT_IND, true},
      {"disconnect while ringing, forwarded", CP_ALERTING_IND, CP_DISCONNECT_IND, true},
      {"release while proceeding, forwarded", CP_PROCEEDING_IND, CP_RELEASE_IND, true},
      {"disconnect while ringing, nothing found", CP_ALERTING_IND, CP_DISCONNECT_IND, false},
      {"release while offered, nothing found", 0, CP_RELEASE_IND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b->cc.Clear();
    b->port.Clear();
    uint32_t in = NewCall();
    Offer(in, {To(8, 501).Forwarding(CP_E_FW_TYPES_CFEC)});
    uint32_t leg = in + 1;
    ASSERT_EQ(StateOf(leg), CP_E_CON_STATE_OUT_CALL_INIT);
    if (c.progress) FromPort(c.progress, leg);
    size_t releasesBefore = ToPort(CP_RELEASE_REQ, leg) + ToPort(CP_RELEASE_RESP, leg);
    Disconnect(c.clearing, leg, 2, CP_E_CAUSE_USER_BUSY);

    ASSERT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_REQ), 1u);
    KerMess* req = b->cc.Last(KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_REQ);
    EXPECT_EQ(Word(req, CP_IE_DESTINATION_HANDLE), 501u);
    auto* cause = static_cast<IE_S_CAUSE*>(KerMessFindIe(req, CP_IE_CAUSE));
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Type, 2) << "the port's cause, as it gave it";
    EXPECT_EQ(cause->Value, CP_E_CAUSE_USER_BUSY);
    EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_CFEC_DEST);
    EXPECT_EQ(ToPort(CP_RELEASE_REQ, leg) + ToPort(CP_RELEASE_RESP, leg), releasesBefore)
        << "the clearing waits for CC";
    EXPECT_EQ(ClearedFor(leg), 0u);
    EXPECT_EQ(Con(leg)->NaTimer, nullptr);

    Answer(CC_GET_CFEC_DESTINATION_CONF, leg, in,
           c.found ? std::vector<Dest>{To(9, 601)} : std::vector<Dest>{});
    EXPECT_TRUE(Ended(leg));
    EXPECT_EQ(ClearedFor(leg), 1u);
    EXPECT_EQ(ToPort(CP_RELEASE_REQ, leg) + ToPort(CP_RELEASE_RESP, leg), releasesBefore + 1)
        << "the held-back clearing reaches the port once";
    if (c.found) {
      EXPECT_EQ(SetupsTo(9).size(), 1u);
      EXPECT_EQ(Con(in)->JoinLegs.count, 1u);
      EXPECT_NE(StateOf(in), CP_E_CON_STATE_DISCONNECT_REQ);
    } else {
      EXPECT_TRUE(SetupsTo(9).empty());
      EXPECT_EQ(StateOf(in), CP_E_CON_STATE_DISCONNECT_REQ) << "no leg left";
    }
    HangUp(in);
  }
}

TEST_F(CpForwardTest, WithoutErrorCauseForwardingAPortDisconnectClearsAtOnce) {
  uint32_t in = NewCall();
  Offer(in, {To(8, 501).Forwarding(CP_E_FW_TYPES_CFNA, 15000)});
  uint32_t leg = in + 1;
  FromPort(CP_ALERTING_IND, leg);
  Disconnect(CP_DISCONNECT_IND, leg, 0, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_GET_CFEC_DESTINATION_REQ), 0u);
  EXPECT_TRUE(Ended(leg));
  EXPECT_EQ(ClearedFor(leg), 1u);
  HangUp(in);
}

// While CC looks, the caller hangs up and the leg's port releases: both wait and come back after the
// answer, which then finds no one to offer the call from.
TEST_F(CpForwardTest, ClearingThatComesWhileCcLooksWaitsForItsAnswer) {
  for (bool found : {true, false}) {
    SCOPED_TRACE(found ? "forwarded" : "nothing found");
    b->cc.Clear();
    b->port.Clear();
    uint32_t in = NewCall();
    Offer(in, {To(8, 501).Forwarding(CP_E_FW_TYPES_CFEC)});
    uint32_t leg = in + 1;
    FromPort(CP_ALERTING_IND, leg);
    Disconnect(CP_DISCONNECT_IND, leg, 0, CP_E_CAUSE_USER_BUSY);
    ASSERT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_CFEC_DEST);
    FromPort(CP_DISCONNECT_IND, in);
    FromPort(CP_RELEASE_IND, leg);
    EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_CFEC_DEST);
    EXPECT_EQ(Con(leg)->Postponed.count, 3u);
    Answer(CC_GET_CFEC_DESTINATION_CONF, leg, in,
           found ? std::vector<Dest>{To(9, 601)} : std::vector<Dest>{});
    EXPECT_TRUE(SetupsTo(9).empty()) << "the caller is gone";
    EXPECT_TRUE(Ended(leg));
    EXPECT_EQ(ClearedFor(leg), 1u);
    // The port confirms the release CP asked for; the switch's detach may have ended the leg first.
    FromPort(CP_RELEASE_CONF, leg);
    EXPECT_TRUE(Ended(leg));
    EXPECT_EQ(ClearedFor(leg), 1u) << "a late confirmation";
    HangUp(in);
  }
}

// The transaction is cut while CC looks: the leg lets go of its partner and still ends at the answer.
TEST_F(CpForwardTest, ATerminatedCallWaitingForTheErrorCauseDestinationEndsAtTheAnswer) {
  uint32_t in = NewCall();
  Offer(in, {To(8, 501).Forwarding(CP_E_FW_TYPES_CFEC)});
  uint32_t leg = in + 1;
  Disconnect(CP_DISCONNECT_IND, leg, 0, CP_E_CAUSE_USER_BUSY);
  b->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ).U32(CP_IE_TID, in));
  b->Settle();
  EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_CFEC_DEST);
  Answer(CC_GET_CFEC_DESTINATION_CONF, leg, in, {To(9, 601)});
  EXPECT_TRUE(SetupsTo(9).empty());
  EXPECT_TRUE(Ended(leg));
  HangUp(in);
}

// A leg that waits for CC's forwarding answer and whose caller clears first: it ends at the answer
// without asking a port it may not have for anything, and its partner is not kept waiting.
TEST_F(CpForwardTest, ALegWaitingForAForwardingDestinationWhosePartnerClearsEndsAtTheAnswer) {
  struct Case {
    const char* name;
    Dest dest;
    uint16_t request;
    bool viaCfna;
    bool caller;  // the caller's port clears; else CC cancels the destination
  } cases[] = {
      {"CFU on a ready port, caller hangs up", To(8, 501).Forwarding(CP_E_FW_TYPES_CFU),
       CC_GET_CFU_DESTINATION_REQ, false, true},
      {"CFU without a port, caller hangs up", To(11, 501).Forwarding(CP_E_FW_TYPES_CFU),
       CC_GET_CFU_DESTINATION_REQ, false, true},
      {"CFEC on a refusal, caller hangs up",
       To(8, 501).Cause(CP_E_CAUSE_USER_BUSY).Forwarding(CP_E_FW_TYPES_CFEC), CC_GET_CFEC_DESTINATION_REQ,
       false, true},
      {"CFNA ran out, caller hangs up", To(8, 501).Forwarding(CP_E_FW_TYPES_CFNA, 5000),
       CC_GET_CFNA_DESTINATION_REQ, true, true},
      {"CFU on a ready port, destination cancelled", To(8, 501).Forwarding(CP_E_FW_TYPES_CFU),
       CC_GET_CFU_DESTINATION_REQ, false, false},
      {"CFNA ran out, destination cancelled", To(8, 501).Forwarding(CP_E_FW_TYPES_CFNA, 5000),
       CC_GET_CFNA_DESTINATION_REQ, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b->cc.Clear();
    b->port.Clear();
    uint32_t in = NewCall();
    Offer(in, {c.dest});
    uint32_t leg = in + 1;
    if (c.viaCfna) {
      FromPort(CP_ALERTING_IND, leg);
      b->Advance(5000);
    }
    ASSERT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_FW_DEST);
    size_t toLegPort = ToPort(CP_RELEASE_REQ, leg) + ToPort(CP_DISCONNECT_REQ, leg);
    if (c.caller) {
      FromPort(CP_DISCONNECT_IND, in);
    } else {
      Offer(in, {}, [](KerMess** m) { CpAddU32(m, CP_IE_DESTINATION_CANCEL, 501); });
    }
    EXPECT_EQ(StateOf(leg), CP_E_CON_STATE_WAIT_FW_DEST_CLEARING);
    EXPECT_EQ(Con(leg)->JoinLegs.count, 0u);
    if (!c.caller) {
      EXPECT_EQ(StateOf(in), CP_E_CON_STATE_DISCONNECT_REQ) << "its only leg is gone";
    }
    Answer(uint16_t(c.request + 1), leg, in, {To(9, 601)});
    EXPECT_TRUE(Ended(leg));
    EXPECT_EQ(ClearedFor(leg), 1u);
    EXPECT_EQ(ToPort(CP_RELEASE_REQ, leg) + ToPort(CP_DISCONNECT_REQ, leg), toLegPort);
    EXPECT_TRUE(SetupsTo(9).empty()) << "the answer is not looked at";
    HangUp(in);
  }
}

}  // namespace
