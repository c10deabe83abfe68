// The stand-in SS, MS and AOC threads and the charging DB module stand-in: what they answer, and that
// call control is ready with them.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/cc/CcPeerStubs.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::Double;
using cpbench::Msg;

// The descriptor gets its defaults first and the stub's own fill function then writes over them,
// so the two calls cannot change places. The result is the handle the tests send to.
KER_T_HANDLE StartStub(void (*fill)(KerThreadDesc*)) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  fill(&d);
  return KerThreadCreate(&d);
}

class CcPeerStubsTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the kernel, declared first, outlives the doubles
  // declared after it.
  ScopedKernel kernel{TestParams(2, 10)};
  Double db{"DB", 26}, cp{"CP", 34}, client{"Client"};
  KER_T_HANDLE ss = 0, ms = 0, aoc = 0;
  void SetUp() override {
    for (Double* d : {&db, &cp, &client}) d->Start();
    ss = StartStub(CcStubSsThreadDescFill);
    ms = StartStub(CcStubMsThreadDescFill);
    aoc = StartStub(CcStubAocThreadDescFill);
  }
  // Stopping here, before any member is destroyed, means the doubles still exist while the kernel
  // shuts down.
  void TearDown() override { kernel.Stop(); }
};

TEST_F(CcPeerStubsTest, CallControlIsReadyWithTheStandIns) {
  CcThreadInit init{1, nullptr, nullptr};
  ASSERT_NE(CcThreadStart(&init), 0);
  // Call control runs on its own thread, so the test polls the DB double until exactly one init
  // request has arrived.
  EXPECT_TRUE(Eventually([&] { return db.Count(KER_MESS_GROUP_CCD, CCD_INIT_REQ) == 1; }));
}

// The port stacks bind MS and log in only once every peer is ready.
TEST_F(CcPeerStubsTest, EveryStandInIsReadyOnceStarted) {
  for (KER_T_HANDLE h : {ss, ms, aoc}) EXPECT_TRUE(Eventually([&] { return KerThreadIsReady(h) != 0; })) << h;
}

TEST_F(CcPeerStubsTest, ChargingCountsCallReferencesAndServicesAreDisabled) {
  for (uint32_t tid : {7u, 8u}) client.Send(Msg(KER_MESS_GROUP_AOC, AOC_TID_CREATED_IND).U32(CP_IE_TID, tid), aoc);
  // This must be an ASSERT: the loop below indexes two answers and would read past the end with
  // fewer.
  ASSERT_TRUE(Eventually([&] { return client.Count(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP) == 2; }));
  auto answers = client.Of(KER_MESS_GROUP_AOC, AOC_TID_CREATED_RESP);
  for (int i = 0; i < 2; i++) {
    // References count up from 1 in order of arrival and do not depend on the TID: TID 7 gets 1,
    // TID 8 gets 2.
    EXPECT_EQ(*static_cast<uint32_t*>(KerMessFindIe(answers[i], CP_IE_TID)), 7u + i);
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(answers[i], AOC_IE_CALL_REF)), 1 + i);
  }
  CCR_S_ADR adr{7, 12, {CC_E_DEST_TYPE_SERVICE, 4}};
  client.Send(Msg(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ).Rec(CCR_IE_ADR, adr), ss);
  ASSERT_TRUE(Eventually([&] { return client.Count(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF) == 1; }));
  KerMess* conf = client.Last(KER_MESS_GROUP_CCR, CCR_ROUTE_CONF);
  // The address must come back byte for byte, CR and TID included, although the destination in the
  // answer differs from the one asked for.
  EXPECT_EQ(memcmp(KerMessFindIe(conf, CCR_IE_ADR), &adr, sizeof adr), 0);
  auto* dest = static_cast<CC_S_DEST*>(KerMessFindIe(conf, CC_IE_DESTINATION_ID));
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(dest->Type, CC_E_DEST_TYPE_DISABLED);
  EXPECT_EQ(dest->Id, 0);
}

TEST_F(CcPeerStubsTest, EveryDestinationAndSourceHasNoCreditLimit) {
  IE_S_AOC_CREDIT_DST d1{3, -1, 5, -1}, d2{4, 9, -1, -1};
  IE_S_AOC_CREDIT_SRC src{1, 2, -1};
  uint32_t ref[4] = {0, 17, 3, 5};
  KerMess* req = Msg(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ)
                     .Raw(IE_REFERENCE, ref, sizeof ref)
                     .U32(CP_IE_TID, 7)
                     .Rec(AOC_IE_CREDIT_DST, d1)
                     .Raw(AOC_IE_CREDIT_DST, &d2, 8)  // too short: no answer for it
                     .Rec(AOC_IE_CREDIT_DST, d2)
                     .Rec(AOC_IE_CREDIT_SRC, src)
                     .Take();
  // The answer is built by a direct call on the test's thread, so no stub thread takes part and
  // the test releases both messages itself.
  KerMess* conf = CcStubAocCreditInfo(req);
  EXPECT_EQ(memcmp(KerMessFindIe(conf, IE_REFERENCE), ref, sizeof ref), 0);
  EXPECT_EQ(*static_cast<uint32_t*>(KerMessFindIe(conf, CP_IE_TID)), 7u);
  std::vector<std::pair<int32_t, int32_t>> got;
  // Walking all the answers, not just looking up the expected ids, makes a surplus one for the
  // truncated record show up as a fourth pair.
  for (void* ie = KerMessFindIe(conf, AOC_IE_CREDIT_ANS); ie; ie = KerMessFindNextIe(conf, ie, AOC_IE_CREDIT_ANS)) {
    auto* a = static_cast<IE_S_AOC_CREDIT_ANS*>(ie);
    got.emplace_back(a->Id, a->Credit);
  }
  // The full destinations answer under their own ids, 3 and 4, and the source, which carries no
  // id, under -1. Each credit is the largest int32_t.
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{3, 2147483647}, {4, 2147483647}, {-1, 2147483647}}));
  KerMessRelease(conf);
  KerMessRelease(req);
}

}  // namespace
