// The CP thread on the real kernel with the bench's doubles: port login and logout, the call-reference
// registry, incoming setup up to the destination hand-over, and clearing during setup.
#include <gtest/gtest.h>

#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::CpBench;
using cpbench::Msg;
using cpbench::SwitchModel;

// Plays the peers of CP from the test thread: the port stack, call control, the switch and a
// driver are doubles that send messages to CP and record what it sends back. A step is a Send
// followed by Settle, and only then are the recorded messages and the records in b->ctx checked,
// because CP works on its own thread. NewCall and SetupInfo take a call through its first states,
// so later tests start from there. Tests that end their calls finish with ExpectClean to show that
// nothing is left behind.
uint32_t Word(KerMess* m, int32_t ie) {
  return SwitchModel::Word(m, ie);
}

// A message without a cause gives -1, so a comparison with an expected cause fails cleanly instead
// of reading through null.
int32_t CauseOf(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? c->Value : -1;
}

class CpThreadTest : public ::testing::Test {
 protected:
  std::unique_ptr<CpBench> b = std::make_unique<CpBench>();

  // An incoming call on port 7 taken to CHECK_IN_CALL; its call reference.
  uint32_t NewCall(int32_t address = 7, const char* called = "4711") {
    // The reference has to be allocated first, since CP ignores a setup whose reference it has not
    // handed out. The number is returned even if the call was refused in the meantime.
    uint32_t cr = b->AllocCr();
    b->port.Send(CpBench::Setup(cr, address).Addr(CP_IE_CALLED_ADDRESS, called));
    b->Settle();
    return cr;
  }
  // With props null the element is left out altogether, which is how a leg without properties is
  // tested. DstHnd differs per call because it is derived from the reference: call 0 gets 100,
  // call 1 gets 101.
  void SetupInfo(uint32_t cr, const IE_S_CALL_LEG_PROPERTIES* props) {
    Msg m(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND);
    m.Adr(cr);
    IE_S_DEST_INFO d{};
    d.DstHnd = 100 + cr;
    d.User = -1;
    m.Rec(CC_IE_DEST_INFO, d);
    if (props) m.Rec(CP_IE_CALL_LEG_PROPERTIES, *props);
    b->cc.Send(std::move(m));
    b->Settle();
  }
};

// The switch and the port stacks wait for a ready CP: it is ready once CC, SW, MS and DB are found.
TEST_F(CpThreadTest, ReadyOnceItsFourPeersAreFound) {
  EXPECT_NE(KerThreadIsReady(b->cpHandle), 0);
}

TEST_F(CpThreadTest, RepeatedLoginSendsOneRequestAndOneResponse) {
  // Both logins arrive before any confirm, so the second meets a login still under way and must
  // not cause another request.
  for (int i = 0; i < 2; i++)
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->Settle();
  // The first confirm makes the port ready and is answered; the second finds it ready and must
  // stay silent.
  for (int i = 0; i < 2; i++)
    b->cc.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_CONF).U32(IE_PS_VIRT_ADDR, 7));
  b->Settle();
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_REQ), 1u);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP), 1u);
  EXPECT_EQ(Word(b->port.Last(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP), IE_PS_VIRT_ADDR), 7u);
  ASSERT_EQ(b->ctx->Ports.Count, 1u);
  EXPECT_EQ(CpPortFind(b->ctx, 7)->State, CP_E_PORT_STATE_READY);
  EXPECT_EQ(CpPortFind(b->ctx, 7)->LoginParams, 0);
}

TEST_F(CpThreadTest, ConfirmForAPortNobodyLoggedInLeavesNothing) {
  // No login for address 9 came before, so the confirm must neither create a port record nor
  // produce an answer.
  b->cc.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_CONF).U32(IE_PS_VIRT_ADDR, 9));
  b->Settle();
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP), 0u);
  EXPECT_EQ(b->ctx->Ports.Count, 0u);
}

TEST_F(CpThreadTest, LogoutReleasesEveryLegInListOrderOnlyFromTheServingStack) {
  b->LoginPort(7);
  // A braced list is evaluated from left to right, so crs holds the references in the order the
  // calls were made. The list order check below depends on that.
  uint32_t crs[3] = {NewCall(), NewCall(), NewCall()};
  ASSERT_EQ(CpPortFind(b->ctx, 7)->Cons.count, 3u);

  // Another thread's logout changes nothing.
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->Settle();
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_REQ), 0u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ), 0u);
  EXPECT_EQ(b->ctx->Cons.Count, 3u);

  b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_IND).U32(IE_PS_VIRT_ADDR, 7));
  b->Settle();
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_REQ), 1u);
  auto cleared = b->cc.Of(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ);
  // Asserted rather than expected, because the loop indexes three entries.
  ASSERT_EQ(cleared.size(), 3u);
  for (int i = 0; i < 3; i++) {
    auto* adr = static_cast<CC_S_ADR*>(KerMessFindIe(cleared[i], CC_IE_ADR));
    ASSERT_NE(adr, nullptr);
    EXPECT_EQ(adr->CR, crs[i]) << "in list order";
    EXPECT_EQ(CauseOf(cleared[i]), CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  }
  // A port that logged out gets no release answers; its record is gone.
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_RESP), 0u);
  EXPECT_EQ(b->ctx->Ports.Count, 0u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ), 3u);
  b->ExpectClean();
}

TEST_F(CpThreadTest, AStackThreadThatEndsLogsItsPortsOut) {
  // A double of its own, so that its thread can end while the bench's port keeps running.
  cpbench::Double stack{"ShortStack"};
  stack.cp = b->cpHandle;
  stack.Start();
  stack.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, 12));
  b->Settle();
  b->cc.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_CONF).U32(IE_PS_VIRT_ADDR, 12));
  b->Settle();
  ASSERT_EQ(b->ctx->Ports.Count, 1u);
  // No logout message is sent; the end of the thread alone has to bring the logout about.
  KerRequestExit(stack.handle);
  // The thread ends in its own time, so one Settle could come too early. The condition is tried
  // repeatedly, with a Settle in each attempt.
  ASSERT_TRUE(Eventually([&] {
    b->Settle();
    return b->cc.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGOUT_REQ) == 1;
  }));
  EXPECT_EQ(b->ctx->Ports.Count, 0u);
}

TEST_F(CpThreadTest, CallReferencesAreConsecutiveAndEchoTheReference) {
  for (const char* ref : {"first", "second"}) {
    // The length includes the terminating zero, so the echoed bytes can be compared as a string.
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ALLOC_IND).Raw(IE_REFERENCE, ref, uint32_t(strlen(ref) + 1)));
    b->Settle();
  }
  auto resp = b->port.Of(KER_MESS_GROUP_CP, CPM_CR_ALLOC_RESP);
  ASSERT_EQ(resp.size(), 2u);
  EXPECT_EQ(Word(resp[0], CP_IE_CR), 0u);
  EXPECT_EQ(Word(resp[1], CP_IE_CR), 1u);
  EXPECT_STREQ(static_cast<char*>(KerMessFindIe(resp[1], IE_REFERENCE)), "second");
  EXPECT_EQ(b->ctx->Cons.Count, 0u) << "no connection before the first message of a reference";
}

TEST_F(CpThreadTest, InvalidReferencesAndForeignDetachesChangeNothing) {
  // Five allocations hand out 0 to 4, which makes 5 the first invalid reference and 3 a valid one
  // for the attach below.
  for (int i = 0; i < 5; i++) b->AllocCr();
  // Reference 5 is not handed out yet.
  b->port.Send(CpBench::Setup(5, 7));
  b->Settle();
  EXPECT_EQ(b->ctx->Cons.Count, 0u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP), 0u);

  // Only the switch attaches and detaches references.
  b->sw.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_ATTACH_IND).U32(CP_IE_CR, 3));
  b->Settle();
  ASSERT_EQ(b->ctx->Cons.Count, 1u) << "an attached reference keeps its NULL connection";
  // The reference is valid and attached, so only the sender can be the reason that this detach is
  // ignored; the same message from the switch then frees the connection.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_DETACH_IND).U32(CP_IE_CR, 3));
  b->Settle();
  EXPECT_EQ(b->ctx->Cons.Count, 1u);
  b->sw.Send(Msg(KER_MESS_GROUP_CP, CPM_CR_DETACH_IND).U32(CP_IE_CR, 3));
  b->ExpectClean();
}

TEST_F(CpThreadTest, SetupWithoutPortAddressSendsNothingAndLeavesNoRecord) {
  uint32_t cr = b->AllocCr();
  // Built by hand because CpBench::Setup puts a port address in. The reference is valid, so the
  // absent address is the only thing wrong with this setup.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_SETUP_IND).U32(CP_IE_CR, cr).Addr(CP_IE_CALLED_ADDRESS, "1"));
  b->Settle();
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP), 0u);
  EXPECT_EQ(b->sw.Count(KER_MESS_GROUP_CP), 0u);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), 0u);
  b->ExpectClean();
}

TEST_F(CpThreadTest, SetupOpensTheTransactionAndAsksAdmissionAfterBothConfirm) {
  // Call control stays silent on the create request, so the state between the two confirms can be
  // seen and the second confirm sent by hand.
  b->ccScript.answerCreates = false;
  uint32_t cr = b->AllocCr();
  uint8_t aoc[12] = {1, 2, 3};
  CC_S_DEST service{28, 4};
  IE_S_CP_TAG tag{5, 6};
  b->port.Send(CpBench::Setup(cr, 7)
                   .Rec(CC_IE_SERVICE, service)
                   .Raw(AOC_IE_INFO, aoc, sizeof aoc)
                   .Rec(CP_IE_TAG, tag)
                   .Rec(CP_IE_TERMINAL, IE_S_TERMINAL{3})
                   .Addr(CP_IE_CALLED_ADDRESS, "4711")
                   .Addr(CP_IE_CALLING_ADDRESS, "0301234"));
  b->Settle();
  KerMess* create = b->cc.Last(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ);
  ASSERT_NE(create, nullptr);
  // The exact list fixes both content and order: the stack sent the service before the AOC info,
  // the create request carries them the other way round.
  EXPECT_EQ(cpbench::TopLevelIds(create), (std::vector<int32_t>{CP_IE_TID, AOC_IE_INFO, CC_IE_SERVICE}));
  // The transaction id equals the reference of the leg that opened it, which is why the later
  // tests put cr into CP_IE_TID.
  EXPECT_EQ(Word(create, CP_IE_TID), cr);
  EXPECT_EQ(b->sw.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ), 1u);
  EXPECT_EQ(b->sw.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_CR_ATTACH_REQ), 1u);
  // The switch confirmed; CC has not: no admission request yet.
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_CHECK_IN_CALL_REQ), 0u);
  b->cc.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_CONF).U32(CP_IE_TID, cr));
  b->Settle();
  KerMess* check = b->cc.Last(KER_MESS_GROUP_CC, CC_CHECK_IN_CALL_REQ);
  ASSERT_NE(check, nullptr);
  // The order here is again CP's own and not that of the setup: the calling address comes before
  // the called one, although the stack sent it last.
  EXPECT_EQ(cpbench::TopLevelIds(check),
            (std::vector<int32_t>{CC_IE_ADR, IE_PS_VIRT_ADDR, CP_IE_CALLING_ADDRESS, CP_IE_CALLED_ADDRESS,
                                  CC_IE_SERVICE, CP_IE_TERMINAL, CP_IE_TAG}));
  CpCon* con = CpConFind(b->ctx, cr);
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->State, CP_E_CON_STATE_CHECK_IN_CALL);
  EXPECT_EQ(con->Terminal, 3);
  EXPECT_EQ(std::string(con->Digits, con->DigitCount), "4711");
  // This value holds before any setup info has arrived; after setup info without a profile the leg
  // has 100, as the hand-over test shows.
  EXPECT_EQ(con->AudioProfile, 1000);
  // The leg keeps the setup with every field, at its own size rather than the stack's 256 bytes.
  ASSERT_NE(con->SetupMess, nullptr);
  EXPECT_LT(con->SetupMess->Capacity, 256u);
  EXPECT_EQ(cpbench::TopLevelIds(con->SetupMess),
            (std::vector<int32_t>{CP_IE_CR, IE_PS_VIRT_ADDR, CC_IE_SERVICE, AOC_IE_INFO, CP_IE_TAG,
                                  CP_IE_TERMINAL, CP_IE_CALLED_ADDRESS, CP_IE_CALLING_ADDRESS}));
}

TEST_F(CpThreadTest, RefusedTransactionReleasesWithNoFreeCircuit) {
  // Has to be set before NewCall, which runs the setup to its end, refusal included.
  b->ccScript.rejectCreates = true;
  uint32_t cr = NewCall();
  KerMess* rel = b->port.Last(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(CauseOf(rel), CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL);
  EXPECT_EQ(Word(rel, CP_IE_CR), cr);
  b->ExpectClean();
}

TEST_F(CpThreadTest, DestinationsWaitForTheOwnChannelBeforeTheHandOver) {
  uint32_t cr = NewCall();
  SetupInfo(cr, nullptr);
  // Sound destination info leads to one call info request to the switch; the test with cut fields
  // expects none.
  EXPECT_EQ(b->sw.Count(KER_MESS_GROUP_SW_CONTROL, CALL_INFO_REQ), 1u);
  CpCon* con = CpConFind(b->ctx, cr);
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->AudioProfile, 100) << "no CC_IE_AUDIO_PROFILE";
  EXPECT_EQ(con->State, CP_E_CON_STATE_SETUP_ANALYZE);

  Msg dest(KER_MESS_GROUP_CC, CC_DESTINATION_IND);
  dest.Adr(cr).Raw(CP_IE_DESTINATION, nullptr, 0);
  b->cc.Send(std::move(dest));
  b->Settle();
  // The port hears at once that the call proceeds, but the fork is held back until the leg has its
  // own channel.
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_PROCEEDING_REQ), 1u);
  EXPECT_EQ(con->State, CP_E_CON_STATE_IN_CALL_PROCEEDING_WAIT_OWN_CHANNEL);
  EXPECT_TRUE(b->forks.empty());

  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{5, 6}));
  b->Settle();
  // The channel was the last thing awaited, so its arrival alone starts the hand-over, exactly
  // once, and no destination message may stay pending.
  ASSERT_EQ(b->forks.size(), 1u);
  EXPECT_EQ(b->forks[0], std::make_pair(cr, 1u));
  EXPECT_EQ(con->State, CP_E_CON_STATE_IN_CALL_PROCEEDING);
  EXPECT_EQ(con->PendingDestMess, nullptr);
}

TEST_F(CpThreadTest, UnsoundFieldsFromCallControlReadAsAbsent) {
  uint32_t cr = NewCall();
  Msg m(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND);
  IE_S_DEST_INFO d{};
  // Both elements are given only 20 bytes, so it is their size and not their content that makes
  // them unusable. That is also why the properties can borrow the bytes of d.
  m.Adr(cr).Raw(CC_IE_DEST_INFO, &d, 20).Raw(CP_IE_CALL_LEG_PROPERTIES, &d, 20);
  b->cc.Send(std::move(m));
  b->Settle();
  CpCon* con = CpConFind(b->ctx, cr);
  ASSERT_NE(con, nullptr);
  EXPECT_FALSE(con->DestInfoValid);
  EXPECT_FALSE(con->LegPropsValid);
  EXPECT_EQ(b->sw.Count(KER_MESS_GROUP_SW_CONTROL, CALL_INFO_REQ), 0u);
  // The message as a whole still counts: the call moves on to analysis, just without destination
  // info and properties.
  EXPECT_EQ(con->State, CP_E_CON_STATE_SETUP_ANALYZE);
}

TEST_F(CpThreadTest, BusyDuringAnalysisPlaysCongestionThenClearsWithOneDetachEach) {
  uint32_t cr = NewCall();
  // The channel comes before the disconnect because a tone can only be connected on a leg with a
  // usable channel.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_OWN_CHANNEL_INFO_IND)
                   .U32(CP_IE_CR, cr)
                   .Rec(SW_IE_OWN_CHANNEL, SW_S_CHANNEL{5, 6}));
  IE_S_CALL_LEG_PROPERTIES props{};
  props.ProgressInfo.Flags = CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION;
  // Every cause but user busy gets tone 40, so hearing 33 proves that the entry was picked by the
  // cause.
  for (auto& t : props.ProgressInfo.CongestionTones) t = 40;
  props.ProgressInfo.CongestionTones[CP_E_CAUSE_USER_BUSY] = 33;
  SetupInfo(cr, &props);

  b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_IN_CALL_DISCONNECT_IND).Adr(cr).Cause(CP_E_CAUSE_USER_BUSY));
  b->Settle();
  // Other messages to the port are skipped; what counts is that PROCEEDING goes out before
  // DISCONNECT although the call was still being analysed.
  std::vector<uint16_t> order;
  for (auto& [group, id] : b->port.Sequence())
    if (id == CP_PROCEEDING_REQ || id == CP_DISCONNECT_REQ) order.push_back(id);
  EXPECT_EQ(order, (std::vector<uint16_t>{CP_PROCEEDING_REQ, CP_DISCONNECT_REQ}));
  KerMess* disc = b->port.Last(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ);
  EXPECT_EQ(CauseOf(disc), CP_E_CAUSE_USER_BUSY);
  ASSERT_NE(KerMessFindIe(disc, CP_IE_PROGRESS_INFO), nullptr);
  EXPECT_EQ(Word(disc, CP_IE_PROGRESS_INFO), uint32_t(CP_E_PROGRESS_INFO_IN_BAND_AVAILABLE));
  EXPECT_EQ(b->swModel.ToneOf(cr), 33);

  // The port's answer ends the tone phase. Call control and the switch each hold the transaction,
  // so either gets one detach, and a second one would show in the counts.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr));
  b->Settle();
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_RELEASE_REQ), 1u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CC, CC_DESTINATION_CLEARED_REQ), 1u);
  EXPECT_EQ(b->cc.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ), 1u);
  EXPECT_EQ(b->sw.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ), 1u);
  b->ExpectClean();
}

TEST_F(CpThreadTest, QueueToneGroupsFollowTheirMembersAndTones) {
  struct Row {
    const char* name;
    int32_t tone;
    size_t groups;
  } rows[] = {{"minus one for a user without group", -1, 0},
              {"a tone makes a group", 9, 1},
              {"minus one frees it", -1, 0}};
  // The rows build on each other in one context and for the same user 77: -1 finds no group and
  // makes none, 9 creates it, and the last -1 removes it.
  for (const Row& r : rows) {
    IE_S_CC_QUEUE_TONE qt{77, r.tone};
    b->cc.Send(Msg(KER_MESS_GROUP_CC, CC_QUEUE_TONE_IND).Rec(CC_IE_QUEUE_TONE, qt));
    b->Settle();
    EXPECT_EQ(b->ctx->QueueToneGroups.Count, r.groups) << r.name;
  }
}

TEST_F(CpThreadTest, TerminateWithoutCauseClearsNormally) {
  uint32_t cr = NewCall();
  // The cause element is present but its value is 0, which counts as no cause and is replaced by
  // normal call clearing.
  IE_S_CAUSE zero{};
  b->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TERMINATE_REQ).U32(CP_IE_TID, cr).Rec(CP_IE_CAUSE, zero));
  b->Settle();
  KerMess* disc = b->port.Last(KER_MESS_GROUP_CP, CP_DISCONNECT_REQ);
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(CauseOf(disc), CP_E_CAUSE_NORMAL_CALL_CLEARING);
  // The disconnect alone leaves the call waiting for the port, so this release has to come before
  // the clean check.
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_RELEASE_IND).U32(CP_IE_CR, cr));
  b->ExpectClean();
}

TEST_F(CpThreadTest, PulseTravelsOnceWithTheNextRelease) {
  uint32_t cr = NewCall();
  IE_S_AOC_TARIF_PULSE pulse{0, 17};
  b->driver.Send(Msg(KER_MESS_GROUP_AOC, AOC_TARIFFICATION_IMPULS_IND)
                     .U32(CP_IE_TID, cr)
                     .Rec(AOC_IE_TARIF_PULSE, pulse));
  b->Settle();
  // The pulse is passed to the port at once and is also kept for the release that follows.
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CP_AOC_PULSE_REQ), 1u);
  b->port.Send(Msg(KER_MESS_GROUP_CP, CP_DISCONNECT_IND).U32(CP_IE_CR, cr));
  b->Settle();
  KerMess* rel = b->port.Last(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
  ASSERT_NE(rel, nullptr);
  auto* p = static_cast<IE_S_AOC_TARIF_PULSE*>(KerMessFindIe(rel, AOC_IE_TARIF_PULSE));
  ASSERT_NE(p, nullptr);
  // The driver sent only 0 and 17, so the 1 is set by CP when it puts the pulse into the release,
  // while the 17 units arrive unchanged.
  EXPECT_EQ(p->Last, 1);
  EXPECT_EQ(p->Units, 17);
  b->ExpectClean();
}

}  // namespace
