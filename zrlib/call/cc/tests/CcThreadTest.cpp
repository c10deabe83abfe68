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
  CcThreadInit init{1, &ctx};
  std::unique_ptr<CpBench> b;
  CcBench() {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
  }
};

TEST(CcThreadTest, LoadsGlobalDataOnceAllFivePortsAreFoundAndStartsWithTheDefaultLimits) {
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
  CcThreadInit init{1, nullptr};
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

// The routing module's answers, on the thread's records without the thread: a context, one call
// with its own node and one expanded node in the root frame.
class CcDispatchTest : public ::testing::Test {
 protected:
  ScopedKernel kernel{TestParams(1, 8)};
  CcCtx ctx{};
  CcTcon* tcon = nullptr;
  CcDest node{};

  void SetUp() override {
    CcThreadInit init{1, nullptr};
    CcCtxInit(&ctx, &init);
    tcon = static_cast<CcTcon*>(calloc(1, sizeof(CcTcon)));
    tcon->Tid = 40;
    tcon->Ctx = &ctx;
    KerHashEntryInit(&tcon->TableEntry, tcon);
    KerHashInsert(&ctx.TconTable, &tcon->TableEntry);
    tcon->OwnNode.Handle = CcDestHandleNext(&ctx);
    tcon->OwnNode.Flags = CC_DEST_OWN | CC_DEST_EMBEDDED;
    tcon->OwnNode.Tcon = tcon;
    tcon->OwnNode.Frame = &tcon->RootFrame;
    KerHashEntryInit(&tcon->OwnNode.TableEntry, &tcon->OwnNode);
    KerHashInsert(&ctx.DestTable, &tcon->OwnNode.TableEntry);
    tcon->RootFrame.Tcon = tcon;
    tcon->RootFrame.Outstanding = 2;
    node.Handle = CcDestHandleNext(&ctx);
    node.Tcon = tcon;
    node.Frame = &tcon->RootFrame;
    KerHashEntryInit(&node.TableEntry, &node);
    KerHashInsert(&ctx.DestTable, &node.TableEntry);
  }
  void TearDown() override {
    KerHashRemove(&node.TableEntry);
    CcCtxFree(&ctx);
    kernel.Stop();
  }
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
    tcon->RootFrame.Result = c.resultBefore;
    tcon->RootFrame.Outstanding = 2;
    Answer(CCR_ROUTE_NOT_ENOUGHT_CONF, c.ownNode ? tcon->OwnNode.Handle : node.Handle);
    EXPECT_EQ(tcon->RootFrame.Result, c.resultAfter) << c.name;
    EXPECT_EQ(tcon->RootFrame.Outstanding, c.outstandingAfter) << c.name;
  }
}

TEST_F(CcDispatchTest, AnAnswerWithoutItsAddressIsTracedAndOneForAnUnknownNodeDropped) {
  tcon->State = CC_E_TCON_STATE_ROUTING;
  KerMess* m = Msg(KER_MESS_GROUP_CCR, CCR_ROUTE_NOT_ENOUGHT_CONF).U32(CP_IE_TID, tcon->Tid).Take();
  CcHandler(&ctx, m);
  KerMessRelease(m);
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_IE], 1u);
  // A 12-byte address is no address either.
  m = Msg(KER_MESS_GROUP_CCR, CCR_ROUTE_NOT_ENOUGHT_CONF).Raw(CCR_IE_ADR, &node.Handle, 12).Take();
  CcHandler(&ctx, m);
  KerMessRelease(m);
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_IE], 2u);
  Answer(CCR_ROUTE_NOT_ENOUGHT_CONF, 999);
  EXPECT_EQ(ctx.ErrorCounts[CC_E_ERROR_NO_IE], 2u);
  EXPECT_EQ(tcon->RootFrame.Outstanding, 2);
}

TEST_F(CcDispatchTest, HandlesWrapToZeroAndPassOverLiveNodes) {
  // Handles 0 and 1 are live (own node and node); the counter wraps onto them.
  ctx.NextDestHandle = 0x7FFFFFFF;
  EXPECT_EQ(CcDestHandleNext(&ctx), 0x7FFFFFFF);
  EXPECT_EQ(CcDestHandleNext(&ctx), 2);
  EXPECT_EQ(ctx.NextDestHandle, 3);
}

}  // namespace
