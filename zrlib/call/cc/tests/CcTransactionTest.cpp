// CP transactions and port logins in call control, and the call records they make: with the real CP
// and CC on the bench, and with CC alone between doubles where the order of its messages to
// several threads matters.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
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

class CcTransactionTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, nullptr};
  std::unique_ptr<CpBench> b;
  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
    // The charging thread answers every new call with a call reference.
    b->aoc.onMessage = [](Double& d, KerMess* m) { ccroute::AnswerTidCreated(d, m, 5); };
  }
  size_t LoginReqs() { return b->db.Count(KER_MESS_GROUP_CCD, CCD_PORT_LOGIN_REQ); }
  void Confirm(uint32_t port) {
    b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_PORT_LOGIN_CONF).U32(IE_PS_VIRT_ADDR, port), b->ccHandle);
    b->Settle();
  }
};

// Port logins reach the DB one at a time in arrival order; a request the DB never answers holds the
// others back only until its 10 s guard ends.
TEST_F(CcTransactionTest, PortLoginsGoOneAtATimeAndAnUnansweredOneOnlyUntilItsGuardEnds) {
  for (uint32_t port : {7u, 8u, 9u, 10u})
    b->port.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_IND).U32(IE_PS_VIRT_ADDR, port));
  b->Settle();
  EXPECT_EQ(LoginReqs(), 1u);
  Confirm(7);
  EXPECT_EQ(LoginReqs(), 2u);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP), 1u);
  // 8 is never answered.
  b->Advance(9999);
  EXPECT_EQ(LoginReqs(), 2u);
  b->Advance(1);
  ASSERT_EQ(LoginReqs(), 3u);
  EXPECT_EQ(Word(b->db.Last(KER_MESS_GROUP_CCD, CCD_PORT_LOGIN_REQ), IE_PS_VIRT_ADDR), 9u);
  // The late answer for 8 confirms its port but does not send 10 while 9 is outstanding.
  Confirm(8);
  EXPECT_EQ(LoginReqs(), 3u);
  Confirm(9);
  EXPECT_EQ(LoginReqs(), 4u);
  Confirm(10);
  EXPECT_EQ(b->port.Count(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_RESP), 4u);
  EXPECT_EQ(cc->PortRequestBusy, 0u);
  // A request without its port never reaches the DB and holds nothing back.
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_REQ), b->ccHandle);
  b->Settle();
  EXPECT_EQ(LoginReqs(), 4u);
  EXPECT_EQ(cc->PortRequestBusy, 0u);
}

TEST_F(CcTransactionTest, ACallOpensItsRecordOnceAndTheLastDetachDeletesIt) {
  b->LoginPort(7);  // the bench's own confirmation comes from the CC double, which is idle here
  uint32_t cr = b->AllocCr();
  b->port.Send(CpBench::Setup(cr, 7));
  b->Settle();
  CcTcon* tcon = CcTconFind(cc, cr);
  ASSERT_NE(tcon, nullptr);
  // Confirmed, CP checked the call in and the port is being asked.
  EXPECT_EQ(tcon->State, CC_E_TCON_STATE_CHECK_PORT_IN);
  EXPECT_EQ(b->db.Count(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_CHECK_REQ), 1u);
  EXPECT_EQ(tcon->AocCallRef, 5);
  EXPECT_EQ(tcon->OwnNode.Handle, 0);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND), 1u);
  // A second create for the same call is only traced.
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ).U32(CP_IE_TID, cr), b->ccHandle);
  b->Settle();
  EXPECT_EQ(cc->ErrorCounts[CC_E_ERROR_TID_ALLREADY_CREATED], 1u);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND), 1u);
  // One more holder, then two detaches: the record goes with the second.
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_ATTACH_REQ).U32(CP_IE_TID, cr), b->ccHandle);
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ).U32(CP_IE_TID, cr), b->ccHandle);
  b->Settle();
  EXPECT_NE(CcTconFind(cc, cr), nullptr);
  b->stranger.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ).U32(CP_IE_TID, cr), b->ccHandle);
  b->Settle();
  EXPECT_EQ(CcTconFind(cc, cr), nullptr);
  EXPECT_EQ(cc->DestTable.Count, 0u);
  EXPECT_EQ(b->aoc.Count(KER_MESS_GROUP_AOC, AOC_TID_RELEASED_IND), 1u);
}

TEST_F(CcTransactionTest, ACreateBeyondTheMostRecordsIsRefused) {
  cc->MaxTcons = 2;  // the bench is idle between messages
  for (uint32_t tid : {100u, 101u, 102u})
    b->cc.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ).U32(CP_IE_TID, tid), b->ccHandle);
  b->Settle();
  EXPECT_EQ(cc->TconTable.Count, 2u);
  EXPECT_EQ(CcTconFind(cc, 102), nullptr);
}

// CC alone between doubles; one thread stands for both CP and AOC, so that what it receives is in
// the order CC sent it.
TEST(CcRecordOrderTest, ARecordTellsCpBeforeChargingAndConfirmsOnlyAfterCharging) {
  ScopedKernel kernel(TestParams(2, 10));
  Double db("DB", 26), peer("CP+AOC", 34), ms("MS", 39), ss("SS", 36);
  peer.alsoServes = 40;
  for (Double* d : {&db, &peer, &ms, &ss}) d->Start();
  KER_T_HANDLE cc = CcThreadStart(nullptr);
  ASSERT_TRUE(Eventually([&] { return db.Count(KER_MESS_GROUP_CCD, CCD_INIT_REQ) == 1; }));
  peer.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ).U32(CP_IE_TID, 9), cc);
  ASSERT_TRUE(Eventually([&] { return peer.Count(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND) == 1; }));
  EXPECT_EQ(peer.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_CONF), 0u);
  peer.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP).U32(CP_IE_TID, 9).U32(AOC_IE_CALL_REF, 1), cc);
  ASSERT_TRUE(Eventually([&] { return peer.Count(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_CONF) == 1; }));
  // A second answer from charging changes nothing: the call no longer waits for it.
  peer.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP).U32(CP_IE_TID, 9).U32(AOC_IE_CALL_REF, 1), cc);
  peer.Send(Msg(KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ).U32(CP_IE_TID, 9), cc);
  ASSERT_TRUE(Eventually([&] { return peer.Count(KER_MESS_GROUP_AOC, AOC_TID_RELEASED_IND) == 1; }));
  using Ids = std::vector<std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(peer.Sequence(), (Ids{{KER_MESS_GROUP_CP, CPM_CR_ATTACH_IND},
                                  {KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND},
                                  {KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_CONF},
                                  {KER_MESS_GROUP_CP, CPM_CR_DETACH_IND},
                                  {KER_MESS_GROUP_AOC, AOC_TID_RELEASED_IND}}));
  kernel.Stop();
}

}  // namespace

namespace {

TEST(CcMessCopyTightTest, AKeptCopyHasEveryFieldAndNoSpareRoom) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CC, CC_DESTINATION_IND, 2048);
  CC_S_ADR adr{7, 9};
  KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
  KerMessAddIe(&m, "12345", CP_IE_CALLED_ADDRESS, 6);
  m->SrcHandle = 42;
  m->Reference = 5;
  KerMess* c = CcMessCopyTight(m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Group, m->Group);
  EXPECT_EQ(c->Id, m->Id);
  EXPECT_EQ(c->SrcHandle, 42u);
  EXPECT_EQ(c->Reference, 5u);
  ASSERT_EQ(c->Len, m->Len);
  EXPECT_EQ(memcmp(KerMessPayload(c), KerMessPayload(m), m->Len), 0);
  EXPECT_LT(c->Capacity, 256u) << "the sender's 2048 bytes are not kept";
  // A field added later still fits: the copy grows as any message does.
  int32_t ref = 3;
  KerMessAddIe(&c, &ref, IE_REFERENCE, sizeof ref);
  EXPECT_NE(KerMessFindIe(c, IE_REFERENCE), nullptr);
  EXPECT_NE(KerMessFindIe(c, CP_IE_CALLED_ADDRESS), nullptr);
  KerMessRelease(c);
  KerMessRelease(m);
  EXPECT_EQ(CcMessCopyTight(nullptr), nullptr);
}

}  // namespace
