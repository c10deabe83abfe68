// Messages of one leg in the states the dispatchers give them: postponed ids, release
// confirmations, media change without a partner, back-to-queue, progress parameters and global data.
#include <gtest/gtest.h>

#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::CpBench;
using cpbench::Msg;
using cpbench::SwitchModel;

uint32_t Word(KerMess* m, int32_t ie) {
  return SwitchModel::Word(m, ie);
}

class CpDispatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();
  // Opens a call from port 7 and returns its reference. CC has not answered yet at this point, so
  // a test that needs the leg further along calls ToSetupAnalyze next.
  uint32_t NewCall() {
    uint32_t cr = b->AllocCr();
    b->port.Send(CpBench::Setup(cr, 7).Addr(CP_IE_CALLED_ADDRESS, "1"));
    b->Settle();
    return cr;
  }
  // Plays CC's answer to the setup. The destination handle is derived from the reference, so
  // reference 1 gets handle 901, and a test can work out the handle of its call without storing
  // it.
  void ToSetupAnalyze(uint32_t cr) {
    IE_S_DEST_INFO d{};
    d.DstHnd = 900 + cr;
    d.User = -1;
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND).Adr(cr).Rec(CC_IE_DEST_INFO, d));
    b->Settle();
  }
  // Returns null once the leg is freed, so a test that expects the leg to survive asserts on the
  // pointer before it reads the state.
  CpCon* Con(uint32_t cr) { return CpConFind(b->ctx, cr); }
};

TEST_F(CpDispatchTest, PostponedDisconnectIsHandledAsADisconnect) {
  uint32_t cr = NewCall();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND_POSTPONED).U32(CP_IE_CR, cr));
  b->Settle();
  // The port gets its release request just as for a plain CP_DISCONNECT_IND, and the leg is gone
  // without a further answer from the port.
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), 1u);
  b->ExpectClean();
}

TEST_F(CpDispatchTest, ReleaseConfirmInDisconnectRequestReportsClearedAndKeepsTheState) {
  uint32_t cr = NewCall();
  ToSetupAnalyze(cr);
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND).Adr(cr));
  b->Settle();
  // CC's disconnect alone brings the leg here. The confirmation below therefore arrives while the
  // leg still waits for its port to end the call.
  ASSERT_EQ(Con(cr)->State, CP_E_CON_STATE_DISCONNECT_REQ);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_CONF).U32(CP_IE_CR, cr));
  b->Settle();
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ), 1u);
  ASSERT_NE(Con(cr), nullptr);
  EXPECT_EQ(Con(cr)->State, CP_E_CON_STATE_DISCONNECT_REQ);
  // The cleared report goes once, whatever follows.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr));
  b->Settle();
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ), 1u);
  // The disconnect indication, not the earlier confirmation, is what ended the leg.
  b->ExpectClean();
}

// The call has no joined leg, so there is nobody to pass the new channel to. The port still gets
// an acknowledgement, with a cause in it, and is not left waiting.
TEST_F(CpDispatchTest, MediaChangeWithoutAnActivePartnerIsRefusedAtOnce) {
  uint32_t cr = NewCall();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_MEDIA_CHANGE_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  b->Settle();
  KerMess* ack = b->port.Last(KER_MESS_GROUP_CP, CP_MEDIA_CHANGE_ACK_REQ);
  ASSERT_NE(ack, nullptr);
  auto* cause = static_cast<IE_S_CAUSE*>(KerMessFindIe(ack, CP_IE_CAUSE));
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Value, CP_E_CAUSE_INVALID_STATE);
}

// The request names the leg by reference, CC is asked by destination handle, and CC's confirmation
// is mapped back to the reference. For reference 1 that is 1, then 901, then 1 again.
TEST_F(CpDispatchTest, BackToQueueGoesThroughCallControlByDestinationHandle) {
  uint32_t cr = NewCall();
  ToSetupAnalyze(cr);
  // The request comes from a third party, yet the confirmation is expected at the leg's port.
  b->stranger.Send(Msg(KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_REQ).U32(CP_IE_CR, cr));
  b->Settle();
  KerMess* req = b->cc.Last(KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_REQ);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(Word(req, CP_IE_DESTINATION_HANDLE), 900 + cr);
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_CONF).U32(CP_IE_DESTINATION_HANDLE, 900 + cr));
  // Handles in this test start above 900, so 4 matches no leg and must not yield a second
  // confirmation.
  b->cc.Send(
      Msg(KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_CONF).U32(CP_IE_DESTINATION_HANDLE, 4));  // unknown: ignored
  b->Settle();
  auto confs = b->port.Of(KER_MESS_GROUP_CC, CC_BACK_TO_QUEUE_CONF);
  ASSERT_EQ(confs.size(), 1u);
  EXPECT_EQ(Word(confs[0], CP_IE_CR), cr);
}

TEST_F(CpDispatchTest, NewProgressParametersUpdateAConnectedTone) {
  uint32_t cr = NewCall();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  ToSetupAnalyze(cr);
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_OVERLAP_SENDING_IND).Adr(cr).U32(CP_IE_PROGRESS_TYPE, 5));
  b->Settle();
  // The update below is expected because a tone is already connected; 5 is the progress type CC
  // has just sent.
  ASSERT_EQ(b->swModel.ToneOf(cr), 5);
  const char par[] = "lang=de";
  // The size passed on is 8, seven characters and the terminating null, which the string
  // comparison at the end relies on.
  b->cc.Send(Msg(KER_MESS_GROUP_CP, CP_CHANGE_PROGRESS_PAR_IND)
                 .U32(CP_IE_CR, cr)
                 .Raw(SW_IE_PROGRESS_PAR_DATA, par, sizeof par));
  b->Settle();
  KerMess* upd = b->sw.Last(KER_MESS_GROUP_SW_CONTROL, UPDATE_PROGRESS_INFO_REQ);
  ASSERT_NE(upd, nullptr);
  EXPECT_STREQ(static_cast<char*>(KerMessFindIe(upd, SW_IE_PROGRESS_PAR_DATA)), par);
}

TEST_F(CpDispatchTest, GlobalDataSetsTheMonitorLimitAndTheSwitchMode) {
  // The starting value differs from the 0 sent below, so the test can tell that a limit of 0 is
  // taken as a real value and not as "not given".
  EXPECT_EQ(b->ctx->MaxMonitorCalls, 20);
  IE_S_CC_GLOBAL_DATA g{};
  g.MESwitch = 1;
  g.MaxMonitorCalls = 0;
  b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_IND).Rec(CC_IE_GLOBAL_DATA, g));
  // Sent after the full record, so a handler that fell back to defaults on a missing field would
  // undo the values checked below.
  b->cc.Send(Msg(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_IND));  // without the field: nothing
  b->Settle();
  EXPECT_EQ(b->ctx->MaxMonitorCalls, 0);
  EXPECT_TRUE(b->ctx->MeSwitch);
}

TEST_F(CpDispatchTest, CallControlMessagesNeverCreateConnections) {
  // References are handed out without any setup, so a reference alone gives the reject no
  // connection to find.
  for (int i = 0; i < 3; i++) b->AllocCr();
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_REJECT_IND).Adr(2));
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_REJECT_IND));  // without CC_IE_ADR
  b->Settle();
  EXPECT_EQ(b->ctx->Cons.Count, 0u);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_REJECT_REQ), 0u);
}

}  // namespace

namespace {

// An outgoing leg in OUT_CALL_ROUTING made where the fork takes over: its digits go out run by run,
// a pause waits on a kernel timer (0 seconds) before the next run.
TEST_F(CpDispatchTest, OverlapDigitsPauseOnAKernelTimerBetweenRuns) {
  // Stays 0 until the hook has run, which the assertion after the destination message checks.
  uint32_t out = 0;
  // The hook takes the place of the fork and builds the leg by hand, so that its state and digits
  // are exactly the ones the test needs.
  b->onFork = [&](CpCon* in, KerMess*) {
    out = CpCrAlloc(in->Ctx);
    CpCon* leg = CpConGet(in->Ctx, out, nullptr);
    leg->Tid = in->Tid;
    leg->Port = 8;
    leg->PortThread = b->port.handle;
    // A join is kept on both sides: each leg has to list the other.
    CpConJoinLegAdd(in, out, 0);
    CpConJoinLegAdd(leg, in->Cr, 0);
    // The 0x80 entry is the pause and splits the digits into the runs "12" and "34". The array has
    // no terminator, so the count of 5 is set separately.
    const char digits[] = {'1', '2', char(0x80), '3', '4'};
    memcpy(leg->Digits, digits, sizeof digits);
    leg->DigitCount = sizeof digits;
    CpConSetState(leg, CP_E_CON_STATE_OUT_CALL_ROUTING);
    CpConSendDigits(leg);
  };
  uint32_t cr = NewCall();
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{1, 2}));
  ToSetupAnalyze(cr);
  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Adr(cr).Flag(CP_IE_DESTINATION));
  b->Settle();
  ASSERT_NE(out, 0u);
  // The port double receives messages for both legs, so only those with the outgoing leg's
  // reference are collected, in sending order.
  auto infos = [&] {
    std::vector<std::string> texts;
    for (KerMess* m : b->port.Of(KER_MESS_GROUP_CP, CP_INFO_REQ)) {
      CP_S_CALL_ADDRESS a;
      if (Word(m, CP_IE_CR) == out && CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &a))
        texts.push_back(a.Info);
    }
    return texts;
  };
  EXPECT_EQ(infos(), (std::vector<std::string>{"12"}));
  // The port has finished dialling "12". This alone must not release "34", because the pause comes
  // first.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DIALING_DONE_IND).U32(CP_IE_CR, out));
  b->Settle();
  EXPECT_EQ(infos().size(), 1u) << "the pause ended before its timer";
  // Advancing by 0 leaves the time unchanged but fires timers that are already due, which shows
  // that the second run waits for a timer even when the pause is zero long.
  b->Advance(0);
  ASSERT_EQ(infos().size(), 2u);
  EXPECT_EQ(infos().back(), "34");
}

}  // namespace
