// Hold and retrieve: the checks that refuse a request, the local hold (the other party hears its hold
// tone, the pair is switched apart, and together again on retrieve), and the relay between the two
// ports when the switch sits at the media ends.
#include <gtest/gtest.h>

#include <functional>

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/tests/CpPairFixture.h"

namespace {

using cppair::CauseOf;
using cppair::CpPairFixture;
using cppair::Msg;
using cppair::Word;

// Either of the two settings missing makes CP refuse a hold or retrieve, so both are set here. The
// tone is the one this party hears when the other side holds it, not one it plays to others: with
// 4 on the caller and 9 on the leg, a hold by the caller puts 9 on the leg.
void Holdable(CpCon* con, int32_t tone) {
  con->LegPropsValid = true;
  con->LegProps.HoldInfo.Enabled = 1;
  con->LegProps.HoldInfo.HoldTone = tone;
}

// Both legs answered and switched through; the caller may hold, the called party's hold tone is 9.
class CpHoldTest : public CpPairFixture {
 protected:
  // Runs last in the fork hook, so what it sets overrides the defaults of Answered(). It has to be
  // assigned before Answered() is called; left empty, the call stays a plain answered one.
  std::function<void(CpCon* caller, CpCon* leg)> shape;
  // Writes the answered state straight into both connections when the call forks, instead of
  // playing the alerting and connect messages. The hook is installed before Call().
  void Answered() {
    atFork = [this](CpCon* caller, CpCon* leg) {
      CpConSetState(caller, CP_E_CON_STATE_ACTIVE);
      CpConSetState(leg, CP_E_CON_STATE_ACTIVE);
      SW_S_CHANNEL ch{5, 6};
      CpConSetOwnChannel(leg, &ch);
      Holdable(caller, 4);
      Holdable(leg, 9);
      CpConSetThroughConnect(caller);
      if (shape) shape(caller, leg);
    };
    Call();
  }
  // 1 while the two parties are switched through, 0 while a hold keeps them apart. The list
  // belongs to the switch model, so it is read under the model's own mutex.
  size_t Pairs() {
    std::lock_guard<std::mutex> g(b->swModel.mu);
    return b->swModel.pairs.size();
  }
  // Settles before returning, so the setting is in force before a test sends its next request.
  void MeSwitch() {
    IE_S_CC_GLOBAL_DATA g{};
    g.MESwitch = 1;
    g.MaxMonitorCalls = 20;
    b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_IND).Rec(CC_IE_GLOBAL_DATA, g));
    b->Settle();
  }
};

TEST_F(CpHoldTest, LocalHoldPlaysTheHoldToneToTheOtherPartyAndRetrieveReconnects) {
  Answered();
  ASSERT_EQ(Pairs(), 1u);
  PortSends(CP_HOLD_IND, in);
  EXPECT_NE(ToPort(CP_HOLD_ACCEPT_RESP, in), nullptr);
  EXPECT_EQ(Con(in)->Held, 1);
  EXPECT_EQ(b->swModel.ToneOf(out), 9) << "the held party's own hold tone";
  EXPECT_NE(ToPort(CP_OP_HOLDED_REQ, out), nullptr);
  EXPECT_EQ(Pairs(), 0u);
  // A hold lives in Held alone; the connection state does not move.
  EXPECT_EQ(Con(in)->State, CP_E_CON_STATE_ACTIVE);

  PortSends(CP_RETRIEVE_IND, in);
  EXPECT_NE(ToPort(CP_RETRIEVE_ACCEPT_RESP, in), nullptr);
  EXPECT_EQ(Con(in)->Held, 0);
  EXPECT_EQ(b->swModel.ToneOf(out), -1);
  EXPECT_EQ(Pairs(), 1u);
  EndClean();
}

// The stranger names a correct reference both times, so only the sender can be the reason it is
// ignored. It does not even get a reject.
TEST_F(CpHoldTest, OnlyTheLegsOwnPortStackMayHoldItOrAnswerForIt) {
  Answered();
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CP_HOLD_IND).U32(CP_IE_CR, in));
  b->Settle();
  EXPECT_EQ(Con(in)->Held, 0);
  EXPECT_EQ(b->swModel.ToneOf(out), -1);
  EXPECT_EQ(b->stranger.Count(KER_MESS_GROUP_CP), 0u);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_HOLD_ACCEPT_RESP), 0u);
  MeSwitch();
  PortSends(CP_HOLD_IND, in);
  // The relayed request must be out first; otherwise the missing accept below could simply mean
  // that no confirmation was expected.
  ASSERT_NE(ToPort(CP_HOLD_REQ, out), nullptr);
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CP_HOLD_ACCEPT_CONF).U32(CP_IE_CR, out));
  b->Settle();
  EXPECT_EQ(ToPort(CP_HOLD_ACCEPT_RESP, in), nullptr) << "a confirmation from elsewhere is not relayed";
  EndClean();
}

TEST_F(CpHoldTest, WithoutLegPropertiesTheHeldPartyHearsToneFour) {
  // HoldTone 9 still stands in the record. Only the valid flag is cleared, so the flag decides
  // whether the tone is used.
  shape = [](CpCon*, CpCon* leg) { leg->LegPropsValid = false; };
  Answered();
  PortSends(CP_HOLD_IND, in);
  EXPECT_NE(ToPort(CP_HOLD_ACCEPT_RESP, in), nullptr);
  EXPECT_EQ(b->swModel.ToneOf(out), 4);
  EndClean();
}

// Requests refused by the checks: the reject and its cause (-1: none); the call stays as it was.
struct RefuseCase {
  const char* name;
  std::function<void(CpCon* caller, CpCon* leg)> shape;
  uint16_t request;
  uint16_t reject;
  int32_t cause;
};

TEST_F(CpHoldTest, RefusedRequestsLeaveTheCallAsItWas) {
  const RefuseCase cases[] = {
      {"hold not enabled", [](CpCon* c, CpCon*) { c->LegProps.HoldInfo.Enabled = 0; }, CP_HOLD_IND,
       CP_HOLD_REJECT_RESP, -1},
      {"no leg properties, retrieve", [](CpCon* c, CpCon*) { c->LegPropsValid = false; }, CP_RETRIEVE_IND,
       CP_RETRIEVE_REJECT_RESP, -1},
      {"caller still alerting", [](CpCon* c, CpCon*) { CpConSetState(c, CP_E_CON_STATE_IN_CALL_ALERTING); },
       CP_HOLD_IND, CP_HOLD_REJECT_RESP, CP_E_CAUSE_INVALID_STATE},
      {"hold while disconnecting", [](CpCon* c, CpCon*) { CpConSetState(c, CP_E_CON_STATE_DISCONNECT_REQ); },
       CP_HOLD_IND, CP_HOLD_REJECT_RESP, CP_E_CAUSE_INVALID_STATE},
      {"already held", [](CpCon* c, CpCon*) { c->Held = 1; }, CP_HOLD_IND, CP_HOLD_REJECT_RESP, -1},
      {"not held", [](CpCon*, CpCon*) {}, CP_RETRIEVE_IND, CP_RETRIEVE_REJECT_RESP, -1},
      {"partner is a DISA service",
       [](CpCon*, CpCon* l) {
         // It is the partner's service that refuses here, although the caller itself may hold.
         l->Service = {CC_E_DEST_TYPE_DISA, 0};
       },
       CP_HOLD_IND, CP_HOLD_REJECT_RESP, -1},
      {"partner is another service",
       [](CpCon*, CpCon* l) {
         l->Service = {CC_E_DEST_TYPE_SERVICE, 12};
       },
       CP_HOLD_IND, CP_HOLD_REJECT_RESP, -1},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    shape = c.shape;
    Answered();
    // Taken after the shape has run: "already held" starts from 1, the other cases from 0.
    int32_t held = Con(in)->Held;
    size_t pairs = Pairs();
    PortSends(c.request, in);
    KerMess* r = ToPort(c.reject, in);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(CauseOf(r), c.cause);
    EXPECT_EQ(Con(in)->Held, held);
    EXPECT_EQ(Pairs(), pairs);
    EXPECT_EQ(b->swModel.ToneOf(out), -1);
    EndClean();
  }
}

TEST_F(CpHoldTest, HoldIsAllowedAgainstTheServicesThatKeepAHeldParty) {
  // Both ids have the same destination type as service 12, which is refused above, so the id makes
  // the difference.
  for (int32_t id : {13, 41}) {
    SCOPED_TRACE(id);
    Renew();
    shape = [id](CpCon*, CpCon* leg) { leg->Service = {CC_E_DEST_TYPE_SERVICE, id}; };
    Answered();
    PortSends(CP_HOLD_IND, in);
    EXPECT_NE(ToPort(CP_HOLD_ACCEPT_RESP, in), nullptr);
    EndClean();
  }
}

// The same state refuses a hold with CP_E_CAUSE_INVALID_STATE. Held is set by hand, so no tone was
// started before the retrieve.
TEST_F(CpHoldTest, RetrieveIsAcceptedWhileTheHeldCallDisconnects) {
  shape = [](CpCon* caller, CpCon*) {
    caller->Held = 1;
    CpConSetState(caller, CP_E_CON_STATE_DISCONNECT_REQ);
  };
  Answered();
  PortSends(CP_RETRIEVE_IND, in);
  EXPECT_NE(ToPort(CP_RETRIEVE_ACCEPT_RESP, in), nullptr);
  EXPECT_EQ(Con(in)->Held, 0);
  EndClean();
}

TEST_F(CpHoldTest, WithMeSwitchTheRequestAndTheConfirmationAreRelayedBetweenThePorts) {
  Answered();
  MeSwitch();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_HOLD_IND).U32(CP_IE_CR, in).Cause(CP_E_CAUSE_NONE));
  b->Settle();
  KerMess* req = ToPort(CP_HOLD_REQ, out);
  ASSERT_NE(req, nullptr) << "the other port is asked, under its own reference";
  EXPECT_EQ(CauseOf(req), CP_E_CAUSE_NONE) << "the request's own fields go along";
  EXPECT_EQ(b->swModel.ToneOf(out), -1) << "no local hold";
  EXPECT_EQ(Con(in)->Held, 0);
  PortSends(CP_HOLD_ACCEPT_CONF, out);
  EXPECT_NE(ToPort(CP_HOLD_ACCEPT_RESP, in), nullptr);
  // Held is still 0, which would get a local retrieve rejected; in relay mode the request goes to
  // the other port, and that port's answer decides.
  PortSends(CP_RETRIEVE_IND, in);
  EXPECT_NE(ToPort(CP_RETRIEVE_REQ, out), nullptr);
  PortSends(CP_RETRIEVE_REJECT_CONF, out);
  EXPECT_NE(ToPort(CP_RETRIEVE_REJECT_RESP, in), nullptr);
  // A port does not send CP's own messages: nothing is relayed for them.
  size_t before = b->port.Count(KER_MESS_GROUP_CP);
  // Both ids are ones CP itself sends to a port. The count covers the whole group, so a reject or
  // a relay to either leg would show.
  PortSends(CP_HOLD_REQ, in);
  PortSends(CP_HOLD_ACCEPT_RESP, out);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP), before);
  EndClean();
}

TEST_F(CpHoldTest, WithMeSwitchAHoldWhileThePartnerAlertsIsRefusedAndNotRelayed) {
  // The caller stays active, so the refusal comes from the partner's state, checked before
  // anything is relayed.
  shape = [](CpCon*, CpCon* leg) { CpConSetState(leg, CP_E_CON_STATE_OUT_CALL_ALERTING); };
  Answered();
  MeSwitch();
  PortSends(CP_HOLD_IND, in);
  KerMess* r = ToPort(CP_HOLD_REJECT_RESP, in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(CauseOf(r), CP_E_CAUSE_INVALID_STATE);
  EXPECT_EQ(ToPort(CP_HOLD_REQ, out), nullptr);
  EndClean();
}

}  // namespace
