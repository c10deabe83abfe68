// The "AOC" DB module on a worker of a "DBItf" thread on the test cluster: call references.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/tests/PgFixture.h"

namespace {

class AocDbModulePg : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(AocDbTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
  }
  void TearDown() override {
    db_.reset();
    DbItfTest::TearDown();
  }
  int32_t NextReference() {
    int32_t ref = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) { ref = AocDbNextCallReference(itf); }));
    return ref;
  }
  std::string Row() { return db_->Rows("select Id, ActCallReference from AOCT_REFERENCE"); }
};

TEST_F(AocDbModulePg, TheFirstReferenceOnAnEmptyTableIsZeroAndLeavesOne) {
  EXPECT_EQ("", Row());
  EXPECT_EQ(0, NextReference());
  EXPECT_EQ("0,1", Row());
  EXPECT_EQ(2, NextReference());
}

TEST_F(AocDbModulePg, AfterDatabaseReadyThreeCallsGetOneTwoThree) {
  ASSERT_TRUE(Run([](DbItf* itf) { AocDbReferenceEnsure(itf); }));
  EXPECT_EQ("0,0", Row());
  EXPECT_EQ(1, NextReference());
  EXPECT_EQ(2, NextReference());
  EXPECT_EQ(3, NextReference());
  ASSERT_TRUE(Run([](DbItf* itf) { AocDbReferenceEnsure(itf); }));
  EXPECT_EQ("0,3", Row()) << "a later ready indication keeps the counter";
}

TEST_F(AocDbModulePg, WorkersAtOnceNeverShareAReference) {
  constexpr int kJobs = 6, kEach = 40;
  std::mutex mu;
  std::vector<int32_t> refs;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::make_unique<Job>());
    jobs.back()->Fn = [&](DbItf* itf) {
      std::vector<int32_t> mine;
      for (int k = 0; k < kEach; ++k) mine.push_back(AocDbNextCallReference(itf));
      std::lock_guard<std::mutex> l(mu);
      refs.insert(refs.end(), mine.begin(), mine.end());
    };
  }
  for (auto& j : jobs) Post(j.get());
  for (auto& j : jobs) ASSERT_TRUE(Eventually([&] { return j->Done.load() != 0; }));
  // A rerun job would add its references twice; none was run again here.
  for (auto& j : jobs) ASSERT_EQ(1, j->Runs.load());
  std::sort(refs.begin(), refs.end());
  ASSERT_EQ(size_t(kJobs * kEach), refs.size());
  EXPECT_EQ(0, refs.front()) << "the table was empty";
  EXPECT_EQ(size_t(kJobs * kEach), std::set<int32_t>(refs.begin(), refs.end()).size());
  EXPECT_EQ(kJobs * kEach, refs.back()) << "1 is never given out after the first 0";
}

TEST_F(AocDbModulePg, TheAnswerCarriesTheTidAndGoesToTheSender) {
  strmtest::MessProbe probe;
  probe.Create("AocProbe");
  AocDbContext ctx{};
  ASSERT_TRUE(Run([&](DbItf* itf) {
    AocDbReferenceEnsure(itf);
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_GET_CALL_REF_REQ, 64);
    int32_t tid = 77;
    KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
    m->SrcHandle = probe.handle;
    AocDbDispatch(itf, &ctx, m);
    KerMessRelease(m);
    // A ready report names the AOC thread; one without its field keeps the known one.
    KerMess* ready = KerMessNew(KER_MESS_GROUP_AOC, AOC_AOC_NB_READY_IND, 64);
    uint32_t h = 4242;
    KerMessAddIe(&ready, &h, AOC_IE_REFERENCE, sizeof h);
    AocDbDispatch(itf, &ctx, ready);
    KerMessRelease(ready);
    KerMess* bare = KerMessNew(KER_MESS_GROUP_AOC, AOC_AOC_NB_READY_IND, 8);
    AocDbDispatch(itf, &ctx, bare);
    KerMessRelease(bare);
  }));
  size_t cursor = 0;
  KerMess* r = probe.Next(KER_MESS_GROUP_AOC, &cursor);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(AOC_GET_CALL_REF_CONF, r->Id);
  int32_t tid = 0, ref = 0;
  ASSERT_NE(nullptr, KerMessFindIe(r, CP_IE_TID));
  memcpy(&tid, KerMessFindIe(r, CP_IE_TID), 4);
  ASSERT_NE(nullptr, KerMessFindIe(r, AOC_IE_CALL_REFERENCE));
  memcpy(&ref, KerMessFindIe(r, AOC_IE_CALL_REFERENCE), 4);
  EXPECT_EQ(77, tid);
  EXPECT_EQ(1, ref);
  EXPECT_EQ(4242u, ctx.AocThread.load());
}

TEST(AocDbModule, RegistersAsTheParallelModuleOfGroup63) {
  const DbModDesc* d = AocDbModuleDesc();
  EXPECT_EQ(63, d->Id);
  EXPECT_STREQ("AOC", d->Name);
  EXPECT_EQ(1u, d->Parallel);
  EXPECT_EQ(sizeof(AocDbContext), d->CtxSize);
}

}  // namespace
