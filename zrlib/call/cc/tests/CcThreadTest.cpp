// The CC thread shell: readiness on five ports and the data load it starts, the start values, the
// answers of the routing module by call state and node, the destination-handle counter.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Double;
using cpbench::Msg;

using Ids = std::vector<std::pair<uint16_t, uint16_t>>;

struct CcBench {
  CcCtx* ctx = nullptr;
  CcThreadInit init{1, &ctx, nullptr};
  std::unique_ptr<CpBench> b;
  explicit CcBench(uint32_t startFlag = 1) {
    init.StartFlag = startFlag;
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
  }
};

TEST(CcThreadTest, LoadsGlobalDataOnceAllFivePeersAreReadyAndStartsWithTheDefaultLimits) {
  CcBench cc;
  ASSERT_NE(cc.ctx, nullptr);
  EXPECT_EQ(cc.b->startTraffic[&cc.b->db], (Ids{{KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_REQ},
                                                 {KER_MESS_GROUP_CCD, CCD_INIT_REQ}}));
  EXPECT_EQ(cc.ctx->StartFlag, 1u);
  EXPECT_EQ(cc.ctx->DestTimeout, 5000u);
  EXPECT_EQ(cc.ctx->DestMaxCount, 30u);
  EXPECT_EQ(cc.ctx->NextDestHandle, 0);
  EXPECT_EQ(cc.ctx->EmergencyMode, 0u);
}

// Without the SS thread the CC thread never becomes ready, so it asks the DB for nothing; once SS
// comes, the load starts.
TEST(CcThreadTest, AsksNothingUntilTheLastOfItsPortsIsFound) {
  ScopedKernel kernel(TestParams(2, 10));
  Double db("DB", 26), cp("CP", 34), aoc("AOC", 40), ms("MS", 39), ss("SS", 36), probe("Probe");
  for (Double* d : {&db, &cp, &aoc, &ms, &probe}) d->Start();
  CcThreadInit init{1, nullptr, nullptr};
  KER_T_HANDLE cc = CcThreadStart(&init);
  ASSERT_NE(cc, 0);
  auto echoed = [&](uint32_t n) { return Eventually([&] { return probe.echoes.load() >= n; }); };
  for (uint32_t i = 1; i <= 5; i++) {
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0), cc, probe.handle);
    ASSERT_TRUE(echoed(i));
  }
  EXPECT_EQ(db.Count(KER_MESS_GROUP_CCD), 0u);
  ss.Start();
  EXPECT_TRUE(Eventually([&] { return db.Count(KER_MESS_GROUP_CCD) == 2; }));
  kernel.Stop();
}

// A DB thread that is found but not ready (its schema is still being made) is asked nothing; once
// it is ready, the data is asked for once.
TEST(CcThreadTest, AsksTheDbNothingUntilItIsReady) {
  ScopedKernel kernel(TestParams(2, 10));
  Double db("DB", 26), cp("CP", 34), aoc("AOC", 40), ms("MS", 39), ss("SS", 36), probe("Probe");
  db.readyAtStart = false;
  db.onMessage = [](Double&, KerMess* m) {
    if (m->Group == KER_MESS_GROUP_PRIVATE) KerSetReady(1);
  };
  for (Double* d : {&db, &cp, &aoc, &ms, &ss, &probe}) d->Start();
  CcThreadInit init{1, nullptr, nullptr};
  KER_T_HANDLE cc = CcThreadStart(&init);
  ASSERT_NE(cc, 0);
  auto echoed = [&](uint32_t n) { return Eventually([&] { return probe.echoes.load() >= n; }); };
  for (uint32_t i = 1; i <= 5; i++) {
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0), cc, probe.handle);
    ASSERT_TRUE(echoed(i));
  }
  EXPECT_EQ(db.Count(KER_MESS_GROUP_CCD), 0u);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 0), db.handle, probe.handle);
  EXPECT_TRUE(Eventually([&] { return db.Count(KER_MESS_GROUP_CCD) == 2; }));
  kernel.Stop();
}

// Global data reaches call processing and the supplementary services; with StartFlag set the two
// monitor limits are raised on the way.
TEST(CcMessagesTest, GlobalDataIsStoredAndPassedOnWithTheMonitorLimitsRaisedByTheStartFlag) {
  for (uint32_t startFlag : {1u, 0u}) {
    CcBench cc(startFlag);
    IE_S_CC_GLOBAL_DATA g{0, 1, 4000, 3, 10, 7};
    cc.b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_IND).Rec(CC_IE_GLOBAL_DATA, g), cc.b->ccHandle);
    cc.b->Settle();
    int32_t expected = startFlag ? 1000000 : 10;
    EXPECT_EQ(cc.b->ctx->MaxMonitorCalls, expected) << "start flag " << startFlag;
    KerMess* toSs = cc.b->ss.Last(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_IND);
    ASSERT_NE(toSs, nullptr);
    auto* got = static_cast<const IE_S_CC_GLOBAL_DATA*>(
        CcIeFindRecord(toSs, CC_IE_GLOBAL_DATA, sizeof(IE_S_CC_GLOBAL_DATA)));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->MaxMonitorCalls, expected);
    EXPECT_EQ(got->MaxCtcDetectors, startFlag ? 1000000 : 7);
    EXPECT_EQ(got->DestTimeout, 4000);
    EXPECT_EQ(cc.ctx->DestTimeout, 4000u);
    EXPECT_EQ(cc.ctx->DestMaxCount, 3u);
    EXPECT_EQ(cc.ctx->DisableCalls, 1u);
  }
}

// A connector belongs to the thread that logged it in: another thread can neither take it over nor
// log it out while that thread lives; once it has ended, the next login takes the connector.
TEST(CcMessagesTest, AConnectorIsTakenOverOnlyAfterItsClientEnded) {
  CcBench cc;
  CpBench& b = *cc.b;
  Probe owner;
  owner.onMessage = [&](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Id == 1) KerMessSend(Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND).U32(CC_IE_CONNECTOR_ID, 5).Take(), b.ccHandle);
    return m->Id == 2 ? 1 : 0;  // 2 ends the thread
  };
  owner.Start("ConnectorClient");
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0), owner.handle);
  b.Settle();
  auto client = [&] {
    int32_t id = 5;
    auto* c = static_cast<CcConnector*>(KerHashFind(&cc.ctx->ConnectorTable, &id));
    return c ? c->Client : -1;
  };
  ASSERT_EQ(client(), owner.handle);
  b.stranger.Send(Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND).U32(CC_IE_CONNECTOR_ID, 5), b.ccHandle);
  b.stranger.Send(Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGOUT_IND).U32(CC_IE_CONNECTOR_ID, 5), b.ccHandle);
  b.Settle();
  EXPECT_EQ(client(), owner.handle);
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 2, 0), owner.handle);
  ASSERT_TRUE(Eventually([&] { return owner.destroyed.load() == 1; }));
  b.Settle();
  EXPECT_EQ(client(), 0);
  b.stranger.Send(Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGIN_IND).U32(CC_IE_CONNECTOR_ID, 5), b.ccHandle);
  b.Settle();
  EXPECT_EQ(client(), b.stranger.handle);
  // The record was made once: one data request for the connector.
  EXPECT_EQ(b.db.Count(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_REQ), 1u);
  b.stranger.Send(Msg(KER_MESS_GROUP_CC, CC_CONNECTOR_LOGOUT_IND).U32(CC_IE_CONNECTOR_ID, 5), b.ccHandle);
  b.Settle();
  EXPECT_EQ(client(), -1);
}

// The routing module's answers, on the thread's records without the thread: a context, one call
// with its own node and one expanded node in the root frame.
class CcDispatchTest : public ::testing::Test {
 protected:
  ScopedKernel kernel{TestParams(1, 8)};
  CcCtx ctx{};
  CcTcon* tcon = nullptr;
  CcDest* nodeP = nullptr;

  void SetUp() override {
    CcThreadInit init{1, nullptr, nullptr};
    CcCtxInit(&ctx, &init);
    // Outside the thread the record's messages to CP and AOC go nowhere.
    tcon = CcTconCreate(&ctx, 40, nullptr);
    tcon->RootFrame->Outstanding = 2;
    nodeP = CcDestNew(tcon, tcon->RootFrame, nullptr, CC_S_DEST{CC_E_DEST_TYPE_USER, 3});
  }
  void TearDown() override {
    CcCtxFree(&ctx);
    kernel.Stop();
  }
  CcDest& node() { return *nodeP; }
  void Answer(uint16_t id, int32_t handle) {
    CCR_S_ADR adr{tcon->Tid, uint32_t(handle), {5, 7}};
    KerMess* m = Msg(KER_MESS_GROUP_CCR, id).Rec(CCR_IE_ADR, adr).Take();
    CcHandler(&ctx, m);
    KerMessRelease(m);
  }
};

TEST_F(CcDispatchTest, NotEnoughDigitsCountsOnlyForAnExpandedNodeOfARoutingCall) {
  struct Case {
    const char* name;
    int32_t state;
    bool ownNode;
    uint32_t resultBefore;
    uint32_t resultAfter;
    int32_t outstandingAfter;
  };
  const Case cases[] = {
      {"routing", CC_E_TCON_STATE_ROUTING, false, CC_FRAME_NONE, CC_FRAME_NOT_ENOUGH, 1},
      {"routing again", CC_E_TCON_STATE_ROUTING_AGAIN, false, CC_FRAME_NONE, CC_FRAME_NOT_ENOUGH, 1},
      {"a found frame stays found", CC_E_TCON_STATE_ROUTING, false, CC_FRAME_FOUND, CC_FRAME_FOUND, 1},
      {"the own node", CC_E_TCON_STATE_ROUTING, true, CC_FRAME_NONE, CC_FRAME_NONE, 2},
      {"routed", CC_E_TCON_STATE_ROUTED, false, CC_FRAME_NONE, CC_FRAME_NONE, 2},
      {"port check", CC_E_TCON_STATE_CHECK_PORT_IN, false, CC_FRAME_NONE, CC_FRAME_NONE, 2},
  };
  for (const Case& c : cases) {
    tcon->State = c.state;
    tcon->RootFrame->Result = c.resultBefore;
    tcon->RootFrame->Outstanding = 2;
    Answer(CCR_ROUTE_NOT_ENOUGHT_CONF, c.ownNode ? tcon->OwnNode.Handle : node().Handle);
    EXPECT_EQ(tcon->RootFrame->Result, c.resultAfter) << c.name;
    EXPECT_EQ(tcon->RootFrame->Outstanding, c.outstandingAfter) << c.name;
  }
}

TEST_F(CcDispatchTest, AnAnswerWithoutItsAddressIsTracedAndOneForAnUnknownNodeDropped) {
  tcon->State = CC_E_TCON_STATE_ROUTING;
  KerMess* m = Msg(KER_MESS_GROUP_CCR, CCR_ROUTE_NOT_ENOUGHT_CONF).U32(CP_IE_TID, tcon->Tid).Take();
  CcHandler(&ctx, m);
  KerMessRelease(m);
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_IE], 1u);
  // A 12-byte address is no address either.
  m = Msg(KER_MESS_GROUP_CCR, CCR_ROUTE_NOT_ENOUGHT_CONF).Raw(CCR_IE_ADR, &node().Handle, 12).Take();
  CcHandler(&ctx, m);
  KerMessRelease(m);
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_IE], 2u);
  Answer(CCR_ROUTE_NOT_ENOUGHT_CONF, 999);
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_IE], 2u);
  EXPECT_EQ(tcon->RootFrame->Outstanding, 2);
}

TEST_F(CcDispatchTest, TheLowestCreditCountsForTheNodeTheReferenceNames) {
  tcon->State = CC_E_TCON_STATE_ROUTING;
  node().Dest = {CC_E_DEST_TYPE_PORT, 7};
  auto credit = [&](std::vector<int32_t> credits, uint32_t refLen, int32_t handle, int32_t type) {
    uint32_t ref[5] = {0, uint32_t(handle), uint32_t(type), 7, 0};
    Msg msg(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_CONF);
    msg.Raw(IE_REFERENCE, ref, refLen);
    for (int32_t c : credits) msg.Rec(AOC_IE_CREDIT_ANS, IE_S_AOC_CREDIT_ANS{0, c});
    KerMess* m = msg.Take();
    CcHandler(&ctx, m);
    KerMessRelease(m);
  };
  node().Credit = 99;
  credit({30, 10, 20}, 16, node().Handle, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(node().Credit, 10u);
  EXPECT_EQ(tcon->RootFrame->Outstanding, 1);
  credit({}, 16, node().Handle, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(node().Credit, 0u);
  EXPECT_EQ(tcon->RootFrame->Outstanding, 0);
  // Not for this node: a reference of another length, another destination, the own node.
  node().Credit = 99;
  credit({5}, 20, node().Handle, CC_E_DEST_TYPE_PORT);
  credit({5}, 16, node().Handle, CC_E_DEST_TYPE_USER);
  credit({5}, 16, tcon->OwnNode.Handle, 0);
  EXPECT_EQ(node().Credit, 99u);
  EXPECT_EQ(tcon->RootFrame->Outstanding, 0);
}

TEST_F(CcDispatchTest, CallMessagesWithoutTheirAddressAreTracedAndCountedAsSuch) {
  auto handle = [&](KerMess* m) {
    CcHandler(&ctx, m);
    KerMessRelease(m);
  };
  handle(Msg(KER_MESS_GROUP_CC, CC_DESTINATION_ALERTING_REQ).U32(CP_IE_TID, 40).Take());
  handle(Msg(KER_MESS_GROUP_CC, CC_INFO_IND).Raw(CC_IE_ADR, &node().Handle, 4).Take());
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_ADR], 2u);
  handle(Msg(KER_MESS_GROUP_CCI, CCI_DEST_TIMER_IND).U32(CP_IE_TID, 40).Take());
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_IE], 1u);
  // The CR of a named call becomes its ReqCr.
  handle(Msg(KER_MESS_GROUP_CC, CC_INFO_IND).Rec(CC_IE_ADR, CC_S_ADR{77, tcon->Tid}).Take());
  EXPECT_EQ(tcon->ReqCr, 77u);
  handle(Msg(KER_MESS_GROUP_CC, CC_EMERGENCY_MODE_IND).Take());
  EXPECT_EQ(ctx.EmergencyMode, 1u);
}

// 101 ringing ports below one user: the cancel array grows from 100 to 200, and every handle goes
// out as a cancel in collection order with the next destination list, which is stored by its
// reference.
TEST_F(CcDispatchTest, CancelledPortsGoOutInOrderAndSentListsAreNumberedAcrossCalls) {
  tcon->State = CC_E_TCON_STATE_ROUTED;
  std::vector<int32_t> ports;
  for (int i = 0; i < 101; i++)
    ports.push_back(CcDestNew(tcon, tcon->RootFrame, nodeP, CC_S_DEST{CC_E_DEST_TYPE_PORT, i})->Handle);
  CcDestCollectCancel(&ctx, tcon, nodeP, 0);
  EXPECT_EQ(tcon->CancelCount, 101u);
  EXPECT_EQ(tcon->CancelCapacity, 200u);
  KerMess* m = Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Take();
  ASSERT_EQ(CcDestIndFinish(tcon, &m), 0);
  std::vector<int32_t> cancels;
  for (void* ie = KerMessFindIe(m, CP_IE_DESTINATION_CANCEL); ie; ie = KerMessFindNextIe(m, ie, CP_IE_DESTINATION_CANCEL))
    cancels.push_back(*static_cast<int32_t*>(ie));
  EXPECT_EQ(cancels, ports);
  EXPECT_EQ(tcon->CancelCount, 0u);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, IE_REFERENCE)), 0);
  KerMessRelease(m);
  // A second call's list takes the next reference.
  CcTcon* other = CcTconCreate(&ctx, 41, nullptr);
  m = Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Flag(CP_IE_DESTINATION).Take();
  ASSERT_EQ(CcDestIndFinish(other, &m), 0);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, IE_REFERENCE)), 1);
  KerMessRelease(m);
  EXPECT_EQ(tcon->SentDestInds.count, 1u);
  EXPECT_EQ(other->SentDestInds.count, 1u);
}

TEST_F(CcDispatchTest, AnEmptyListWhileRoutingWithNothingRunningIsDropped) {
  tcon->State = CC_E_TCON_STATE_ROUTING;
  KerMess* m = Msg(KER_MESS_GROUP_CC, CC_DESTINATION_IND).Take();
  EXPECT_EQ(CcDestIndFinish(tcon, &m), 1);
  EXPECT_EQ(tcon->SentDestInds.count, 0u);
  // With a destination timer running it goes, and says that a next destination may come.
  tcon->RunningTimers = 1;
  EXPECT_EQ(CcDestIndFinish(tcon, &m), 0);
  EXPECT_NE(KerMessFindIe(m, CP_IE_NEXT_DEST), nullptr);
  tcon->RunningTimers = 0;
  KerMessRelease(m);
}

TEST_F(CcDispatchTest, DestroyingANodeTakesItsSubtreeAndLeavesTheOwnNodeOfAnotherCall) {
  CcDest* child = CcDestNew(tcon, tcon->RootFrame, nodeP, CC_S_DEST{CC_E_DEST_TYPE_STATION, 1});
  CcExpandFrame* sub = CcExpandFrameCreate(tcon);
  child->SubFrame = sub;
  sub->ParentNode = child;
  CcDestNew(tcon, sub, nullptr, CC_S_DEST{CC_E_DEST_TYPE_PORT, 7});
  CcTcon* other = CcTconCreate(&ctx, 41, nullptr);
  KerListPushBack(&child->Children, &other->OwnNode.ParentLink);
  EXPECT_EQ(ctx.DestTable.Count, 5u);  // two own nodes, user, station, port
  CcDestDestroy(nodeP, nullptr);
  nodeP = nullptr;
  EXPECT_EQ(tcon->RootFrame->Root, nullptr);
  EXPECT_EQ(tcon->Frames.count, 1u);
  EXPECT_EQ(ctx.DestTable.Count, 1u);  // only this call's own node; the other call's left the table
  EXPECT_EQ(CcTconFind(&ctx, 41), other);
}

TEST_F(CcDispatchTest, HandlesWrapToZeroAndPassOverLiveNodes) {
  // Handles 0 and 1 are live (own node and node); the counter wraps onto them.
  ASSERT_EQ(tcon->OwnNode.Handle, 0);
  ASSERT_EQ(node().Handle, 1);
  ctx.NextDestHandle = 0x7FFFFFFF;
  EXPECT_EQ(CcDestHandleNext(&ctx), 0x7FFFFFFF);
  EXPECT_EQ(CcDestHandleNext(&ctx), 2);
  EXPECT_EQ(ctx.NextDestHandle, 3);
}

}  // namespace
