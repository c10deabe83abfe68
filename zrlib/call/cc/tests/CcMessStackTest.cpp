// Routing a routed call again, on the host thread: the pending reply, the held messages and their
// replay, the extra hold on the transaction.
#include <gtest/gtest.h>

#include "zrlib/call/cc/tests/CcHost.h"

namespace {

using cchost::CcHost;
using cpbench::Msg;

class CcMessStackTest : public ::testing::Test {
 protected:
  CcHost h;
  CcTcon* t = nullptr;
  CcDest* node = nullptr;
  void SetUp() override {
    h.Run([&](CcCtx* ctx) {
      t = CcTconCreate(ctx, 60, nullptr);
      t->State = CC_E_TCON_STATE_ROUTED;
      t->DestCr = 61;
      node = CcDestNew(t, t->RootFrame, nullptr, CC_S_DEST{CC_E_DEST_TYPE_USER, 4});
    });
    for (cpbench::Double* d : h.Doubles()) d->Clear();
  }
  KerMess* Request(uint32_t cr) {
    return Msg(KER_MESS_GROUP_CC, CC_DESTINATION_ALERTING_REQ)
        .Rec(CC_IE_ADR, CC_S_ADR{cr, t->Tid})
        .U32(CP_IE_DESTINATION_HANDLE, uint32_t(node->Handle))
        .Take();
  }
};

// Requests that come while the call routes again wait; the reply goes first, then they are taken
// in arrival order, each with the CR it came with; the extra hold goes through a detach of CC's own.
TEST_F(CcMessStackTest, HeldRequestsWaitForTheReplyAndKeepTheirOrder) {
  h.Run([&](CcCtx* ctx) {
    CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
    ASSERT_EQ(CcRouteAgain(t, node, 1, 1), 1);
    EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTING_AGAIN);
    EXPECT_EQ(t->AttachCount, 2);
    EXPECT_EQ(t->RootFrame->Outstanding, 1);
    for (uint32_t cr : {11u, 12u, 13u}) {
      KerMess* m = Request(cr);
      CcHandler(ctx, m);
      KerMessRelease(m);
    }
    EXPECT_EQ(t->MessageStack.count, 3u);
    EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC), 0u);
    CcRouteAgainEnd(ctx, t);
    EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
    EXPECT_EQ(t->MessageStack.count, 0u);
    EXPECT_EQ(t->ReqCr, 13u) << "the last replayed request's CR";
  });
  ASSERT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_DESTINATION_IND), 1u);
  KerMess* reply = h.cp.Last(KER_MESS_GROUP_CC, CC_DESTINATION_IND);
  auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(reply, CC_IE_ADR, sizeof(CC_S_ADR)));
  ASSERT_NE(adr, nullptr);
  EXPECT_EQ(adr->CR, 61u);
  EXPECT_NE(KerMessFindIe(reply, IE_REFERENCE), nullptr);
  // The self-posted detach has dropped the extra hold.
  h.Run([&](CcCtx*) { EXPECT_EQ(t->AttachCount, 1); });
}

TEST_F(CcMessStackTest, WithoutAFrameTheReplyGoesAtOnceAndTheCallStaysRouted) {
  h.Run([&](CcCtx*) {
    CcDest* loose = CcDestNew(t, nullptr, nullptr, CC_S_DEST{CC_E_DEST_TYPE_USER, 5});
    CcReplyBegin(t, CC_DESTINATION_IND, t->DestCr);
    EXPECT_EQ(CcRouteAgain(t, loose, 1, 1), 0);
    EXPECT_EQ(t->State, CC_E_TCON_STATE_ROUTED);
    EXPECT_EQ(t->AttachCount, 1);
    CcDestDestroy(loose, nullptr);
  });
  EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC, CC_DESTINATION_IND), 1u);
}

TEST_F(CcMessStackTest, AShortMessageCallsReplyGoesToTheThreadThatAsked) {
  h.Run([&](CcCtx*) {
    t->MsgCall = 1;
    t->MsgReq = KerMessNew(KER_MESS_GROUP_CC, CC_MSG_ROUTE_REQ, 0);
    t->MsgReq->SrcHandle = h.ms.handle;
    CcReplyBegin(t, CC_MSG_ROUTE_CONF, 1);
    EXPECT_EQ(CcRouteAgain(t, nullptr, 0, 0), 0);
  });
  EXPECT_EQ(h.ms.Count(KER_MESS_GROUP_CC, CC_MSG_ROUTE_CONF), 1u);
  EXPECT_EQ(h.cp.Count(KER_MESS_GROUP_CC), 0u);
}

TEST_F(CcMessStackTest, HeldMessagesOfADeletedCallAreReleased) {
  h.Run([](CcCtx*) {});
  int64_t before = KerMessLiveCount();
  h.Run([&](CcCtx* ctx) {
    CcRouteAgain(t, node, 1, 1);
    KerMess* m = Request(11);
    CcHandler(ctx, m);
    KerMessRelease(m);
    EXPECT_EQ(t->MessageStack.count, 1u);
    CcTconDelete(t);
  });
  // What the doubles kept of the deletion's indications goes with them.
  for (cpbench::Double* d : h.Doubles()) d->Clear();
  EXPECT_TRUE(Eventually([&] { return KerMessLiveCount() <= before; })) << KerMessLiveCount() << " vs " << before;
}

}  // namespace
