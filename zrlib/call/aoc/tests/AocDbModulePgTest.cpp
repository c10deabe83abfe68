// The "AOC" DB module on a worker of a "DBItf" thread on the test cluster: call references.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/aoc/AocCreditReload.h"
#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocDbTables.h"
#include "zrlib/call/aoc/AocRecord.h"
#include "zrlib/call/aoc/AocTarif.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/db/db/tests/PgFixture.h"

namespace {

// Prepares the kernel, the tables and a second connection for the tests below. Module functions
// run on a worker through Run(), while db_ reads and changes the same database from outside, so a
// check sees what the module has really committed.
class AocDbModulePg : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;

  void SetUp() override {
    DbItfTest::SetUp();
    // The base fixture may have skipped the test; without this return the lines below would go on
    // without a kernel or a cluster.
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      // Joins three null-terminated table lists into one and closes it with its own nullptr. The
      // vector is static so that the pointer put into the catalogue stays valid after this job has
      // returned, and it is built once for all tests of the process.
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables(), AocDbTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        t.push_back(nullptr);
        return t;
      }();
      DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
      // The schema pass has to follow the new catalogue, because it works from the tables named
      // there; the tests need those tables before their first insert.
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
  }
  void TearDown() override {
    // The extra connection is closed before the base fixture tears down, so the test holds no
    // session on the database by then.
    db_.reset();
    DbItfTest::TearDown();
  }
  // Fetches one reference on a worker. The start value -1 is no valid reference, so a job that
  // never ran cannot pass for the first reference, 0.
  int32_t NextReference() {
    int32_t ref = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) { ref = AocDbNextCallReference(itf); }));
    return ref;
  }
  // Rows() joins columns with commas and rows with semicolons and gives an empty string for an
  // empty table, so "0,1" means the row with Id 0 and the counter at 1.
  std::string Row() { return db_->Rows("select Id, ActCallReference from AOCT_REFERENCE"); }
};

// On an empty table the call hands out 0 and inserts the counter row already at 1. From then on a
// call adds one and returns the result, so the second caller gets 2 and the value 1 is skipped.
TEST_F(AocDbModulePg, TheFirstReferenceOnAnEmptyTableIsZeroAndLeavesOne) {
  EXPECT_EQ("", Row());
  EXPECT_EQ(0, NextReference());
  EXPECT_EQ("0,1", Row());
  EXPECT_EQ(2, NextReference());
}

// Ensure inserts the row with a counter of 0 when there is none, so the first call already takes
// the add-one path and returns 1. Run again, it leaves the existing row alone; resetting it would
// hand out references a second time.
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
  // Post() takes the plain pointer, so the jobs are held by unique_ptr: their addresses stay put
  // while the vector grows, and they live until all of them are done.
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::make_unique<Job>());
    jobs.back()->Fn = [&](DbItf* itf) {
      // References are collected in a local vector first and merged under the lock in one go, so
      // the mutex does not force the workers to take turns while they draw references.
      std::vector<int32_t> mine;
      for (int k = 0; k < kEach; ++k) mine.push_back(AocDbNextCallReference(itf));
      std::lock_guard<std::mutex> l(mu);
      refs.insert(refs.end(), mine.begin(), mine.end());
    };
  }
  for (auto& j : jobs) Post(j.get());
  // The main thread reads refs without the lock from here on, which is allowed because no job is
  // still adding to it.
  for (auto& j : jobs) ASSERT_TRUE(Eventually([&] { return j->Done.load() != 0; }));
  // A rerun job would add its references twice; none was run again here.
  for (auto& j : jobs) ASSERT_EQ(1, j->Runs.load());
  // 6 jobs of 40 calls make 240 references: 0 for the very first, then 2 to 240. A set of the same
  // size proves that none was given twice, and the largest being 240 proves that no other number
  // was left out.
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
    // With the counter row in place the reference in the answer is 1, which can be told apart from
    // a field left at 0.
    AocDbReferenceEnsure(itf);
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_GET_CALL_REF_REQ, 64);
    int32_t tid = 77;
    KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
    // The message is handed straight to the dispatcher instead of being sent, so the sender's
    // handle, to which the answer goes, has to be filled in by hand.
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
    // The handle read from the first report must survive this one; the check at the end expects
    // 4242 and not 0.
    AocDbDispatch(itf, &ctx, bare);
    KerMessRelease(bare);
  }));
  size_t cursor = 0;
  KerMess* r = probe.Next(KER_MESS_GROUP_AOC, &cursor);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(AOC_GET_CALL_REF_CONF, r->Id);
  int32_t tid = 0, ref = 0;
  ASSERT_NE(nullptr, KerMessFindIe(r, CP_IE_TID));
  // The field's content is copied out byte by byte into an int32_t, so nothing is assumed about
  // the type or alignment of the message buffer.
  memcpy(&tid, KerMessFindIe(r, CP_IE_TID), 4);
  ASSERT_NE(nullptr, KerMessFindIe(r, AOC_IE_CALL_REFERENCE));
  memcpy(&ref, KerMessFindIe(r, AOC_IE_CALL_REFERENCE), 4);
  EXPECT_EQ(77, tid);
  EXPECT_EQ(1, ref);
  EXPECT_EQ(4242u, ctx.AocThread.load());
}

// Adds a small price plan and lets a test ask what credit is left. Answer() turns a question into
// a request message and the reply into one line of text, so that order, ids and values are
// compared in a single step.
class AocCreditInfoPg : public AocDbModulePg {
 protected:
  void SetUp() override {
    AocDbModulePg::SetUp();
    if (IsSkipped()) return;
    // Port 10 is charged by its own flag, port 11 by its type's although its own says NO, port 12
    // not at all. One plan: "*" to a tariff of 10 s steps at 60 units a minute on credit 1.
    Exec(
        "insert into cct_port_types (id, name, pars_flags_port_is_accounted) values (1, 'plain', 0), "
        "(2, 'charged', 2)");
    Exec(
        "insert into cct_ports (id, porttypeid, pars_flags_port_is_accounted) values (10, 1, 2), (11, 2, 1), "
        "(12, 1, 0)");
    // Plan 1 leads through the prefix row "*" to tariff 100, which ties description 5 (the terms)
    // to credit 1. The tests change the terms in description 5 and leave this chain as it is, or
    // cut it on purpose.
    Exec("insert into aoct_tarif_names (id, name) values (1, 'plan')");
    Exec(
        "insert into aoct_tarif_descs (id, priority, minutepricemult, paytimeminimal, payinterval, "
        "validtime) "
        "values (5, 1, 60, 0, 10, 0)");
    Exec("insert into aoct_tarifs (id, tarifnameid, tarifdescid, creditid) values (100, 1, 5, 1)");
    Exec("insert into aoct_tarif_crosss (tarifnameid, prefixtype, prefix, tarifid) values (1, 2, '*', 100)");
    // Object type 0 is a port, 1 a station and 2 a user. Port 12 gets no credit object, which
    // makes it the free port of the tests.
    Exec(
        "insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 10, 1), (0, 11, 1), (2, 7, "
        "1), "
        "(1, 3, 1)");
    // What is left is the limit less the spent part: 70 s on port 10, 50 s for user 7, and 20 s
    // and 4 messages on station 3. Port 11 is unlimited with -1.
    Exec(
        "insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec, limitsms, spentsms) values "
        "(0, 10, 1, 100, 30, -1, 0), (0, 11, 1, -1, 0, -1, 0), (2, 7, 1, 50, 0, -1, 0), (1, 3, 1, 20, 0, 5, "
        "1)");
  }
  // Runs a statement on the outside connection and shows its text and the server's error when it
  // fails. ASSERT leaves just this helper, so the calling test goes on after a failure.
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }

  // One credit question. A null Number leaves the called address out altogether, and Message adds
  // the mark that turns the question from seconds to messages.
  struct Ask {
    std::vector<IE_S_AOC_CREDIT_DST> Dests;
    std::vector<int32_t> SourceUsers;
    const char* Number = "0049301234";
    bool Message = false;
  };
  // The answers as "id:credit" joined by blanks.
  std::string Answer(const Ask& a) {
    std::string out;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_CREDIT_INFO_REQ, 512);
      int32_t tid = 31;
      KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
      if (a.Number) {
        CP_S_CALL_ADDRESS called{};
        // The copy stops one byte short of the buffer, and the struct was zeroed, so the number
        // stays terminated even when it fills the field.
        strncpy(called.Info, a.Number, sizeof called.Info - 1);
        CcCallAddressAppend(&m, &called, CP_IE_CALLED_ADDRESS);
      }
      // The field has no content; its presence alone marks a short message.
      if (a.Message) KerMessAddIe(&m, nullptr, CC_IE_IS_MSG, 0);
      for (const IE_S_AOC_CREDIT_DST& d : a.Dests) KerMessAddIe(&m, &d, AOC_IE_CREDIT_DST, sizeof d);
      for (int32_t u : a.SourceUsers) {
        // A source carries just the user here. It has no id of its own, so its answer comes back
        // under -1.
        IE_S_AOC_CREDIT_SRC s{-1, u, -1};
        KerMessAddIe(&m, &s, AOC_IE_CREDIT_SRC, sizeof s);
      }
      KerMess* r = AocDbCreditInfo(itf, m);
      KerMessRelease(m);
      void* t = KerMessFindIe(r, CP_IE_TID);
      EXPECT_TRUE(t && *static_cast<int32_t*>(t) == 31) << "the TID is copied";
      // Answers are read in the order in which the reply holds them, because the tests also check
      // that destinations come first and sources last.
      for (void* ie = KerMessFindIe(r, AOC_IE_CREDIT_ANS); ie;
           ie = KerMessFindNextIe(r, ie, AOC_IE_CREDIT_ANS)) {
        auto* ans = static_cast<IE_S_AOC_CREDIT_ANS*>(ie);
        if (!out.empty()) out += " ";
        // The value for no limit is printed as "max", so the expected strings do not depend on the
        // number behind it.
        out += std::to_string(ans->Id) + ":" +
               (ans->Credit == kAocNoCreditLimit ? "max" : std::to_string(ans->Credit));
      }
      // The reply belongs to the caller of AocDbCreditInfo and is released here, after its last
      // field has been read.
      KerMessRelease(r);
    }));
    return out;
  }
  static IE_S_AOC_CREDIT_DST Port(int32_t id, int32_t port) { return {id, -1, -1, port}; }
  static IE_S_AOC_CREDIT_DST Station(int32_t id, int32_t station) { return {id, station, -1, -1}; }
};

TEST_F(AocCreditInfoPg, DestinationsInOrderThenSourcesAskedOnlyBehindAChargedPort) {
  // Port 10 is charged, so user 7 is asked too and shows 50. In the next question port 12 is free
  // and station 3 is no port, so the same user comes back as "max" without his credit being looked
  // at.
  EXPECT_EQ("1:70 2:max 3:20 -1:50", Answer({{Port(1, 10), Port(2, 12), Station(3, 3)}, {7}}));
  EXPECT_EQ("2:max 3:20 -1:max", Answer({{Port(2, 12), Station(3, 3)}, {7}}))
      << "no charged port: sources free";
  EXPECT_EQ("4:max -1:50", Answer({{Port(4, 11)}, {7}})) << "charged by its port type, unlimited credit";
  // Without any destination there is no charged port either, and user 9 has no credit object.
  EXPECT_EQ("-1:max", Answer({{}, {9}}));
}

TEST_F(AocCreditInfoPg, MessagesNoNumberAndMissingRows) {
  // Messages use their own pair of columns: station 3 has 5 - 1 = 4 left, and port 10 is unlimited
  // with -1 although its seconds are not.
  Ask msg{{Station(3, 3), Port(1, 10)}, {}, "0049", true};
  EXPECT_EQ("3:4 1:max", Answer(msg));
  // Without a number no tariff can be found. Port 10 has a credit object and therefore gets 0,
  // while port 12 has none and stays unlimited.
  Ask noNumber{{Port(1, 10), Port(2, 12)}, {}, nullptr};
  EXPECT_EQ("1:0 2:max", Answer(noNumber)) << "a credit object without a number allows nothing";
  // The plan and its prefix row remain, but the tariff they lead to is gone, which counts as
  // nothing allowed rather than as free.
  Exec("delete from aoct_tarifs");
  EXPECT_EQ("1:0", Answer({{Port(1, 10)}, {}})) << "no tariff for the number";
}

// A call as the AOC thread drives it: the first pulse, one every 10 s while it lasts, the end of call.
struct CallRun {
  // Cc is the handle that is told to end the call and Tid names the call in that message; a Cc of
  // 0 serves the calls for which no such message is expected.
  int32_t Seconds;
  KER_T_HANDLE Cc = 0;
  int32_t Tid = 5;
};

// Plays whole calls against port 10 and reads back what was charged. Tariff() sets the terms,
// Call() drives the charging side through its modes in the order of a real call, and Spent() shows
// the port's three totals.
class AocChargeDbPg : public AocCreditInfoPg {
 protected:
  void Tariff(int32_t validTime, int32_t minimal, int32_t interval, int32_t price, int32_t maxCallLen = 0) {
    Exec("update aoct_tarif_descs set validtime=" + S(validTime) + ", paytimeminimal=" + S(minimal) +
         ", payinterval=" + S(interval) + ", minutepricemult=" + S(price));
    Exec("update aoct_tarifs set maxcalllen=" + S(maxCallLen));
    // The totals go back to zero with new terms, so several calls in one test can each be checked
    // by their own result.
    Exec("update aoct_credits set spentsec=0, spentpricemult=0, spentsms=0");
  }
  static std::string S(int v) { return std::to_string(v); }
  void Call(const CallRun& c) {
    ASSERT_TRUE(Run([&](DbItf* itf) {
      // The helper struct carries the call's state from one charge to the next, so one instance
      // has to serve the whole call; a fresh one per pulse would lose what has been charged
      // already.
      AocCreditHlp h;
      h.Tid = c.Tid;
      AocChargeSide side{true, 10, "0049", kAocPulseSec};
      AocDbChargeSide(itf, side, &h, AocChargeMode::FIRST, c.Cc);
      // FIRST comes at the start, then one PERIODIC per full 10 s. A call of 95 s gets nine of
      // them, at 10 to 90, and the remaining 5 s are left to FINAL.
      for (int32_t at = kAocPulseSec; at <= c.Seconds; at += kAocPulseSec)
        AocDbChargeSide(itf, side, &h, AocChargeMode::PERIODIC, c.Cc);
      // The pulses pass the pulse length; the final charge needs the whole duration to work out
      // the part that no pulse has covered.
      side.Seconds = c.Seconds;
      AocDbChargeSide(itf, side, &h, AocChargeMode::FINAL, c.Cc);
    }));
  }
  std::string Spent() {
    return db_->Rows(
        "select spentsec, spentpricemult, spentsms from aoct_credits where objtype=0 and objid=10");
  }
  // Call control's side for calls whose charging asks to end them: it outlives the kernel, as the
  // module may ask again after the test has looked.
  strmtest::MessProbe cc_;
};

TEST_F(AocChargeDbPg, ACallHeld95sIsChargedByItsTariff) {
  // Steps of 60 s after a minimum of 60 round 95 s up to 120 s, and two minutes at 120 units make
  // 240. With steps of 30 s the same call costs 4 x 30 = 120 s, and a price of 0 leaves the price
  // column alone.
  Tariff(0, 60, 60, 120);
  Call({95});
  EXPECT_EQ("120,240,0", Spent());
  Tariff(0, 0, 30, 0);
  Call({95});
  EXPECT_EQ("120,0,0", Spent());
}

TEST_F(AocChargeDbPg, MaxCallLenSendsTerminateAtTheSixthPulse) {
  cc_.Create("AocCc");
  // A length of 60 s is reached with the sixth pulse of 10 s. The call goes on to 200 s, as nobody
  // clears it here, so the request may come more than once.
  Tariff(0, 0, 10, 0, 60);
  Call({200, cc_.handle, 44});
  size_t cursor = 0;
  KerMess* m = cc_.Next(KER_MESS_GROUP_AOC, &cursor);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(AOC_TERMINATE_REQ, m->Id);
  int32_t tid = 0;
  // The request names the call by the TID from the charging state, 44 here, since call control
  // knows the call by that number.
  memcpy(&tid, KerMessFindIe(m, CP_IE_TID), 4);
  EXPECT_EQ(44, tid);
  IE_S_CAUSE cause{};
  memcpy(&cause, KerMessFindIe(m, CP_IE_CAUSE), sizeof cause);
  EXPECT_EQ(0, cause.Type);
  EXPECT_EQ(19, cause.Value);
  // The thread clears the call on the first; a later pulse past the length asks again.
  EXPECT_GE(cc_.Count(KER_MESS_GROUP_AOC), 1u);
}

TEST_F(AocChargeDbPg, ConcurrentCallsAndAnOutsideWriterLoseNothing) {
  // Ten calls of 55 s in steps of 10 s cost 60 s each, 600 in all, and the outside writer adds
  // 1000 single seconds, so the total must be 1600. A charge that read the value and wrote back a
  // sum would overwrite some of them.
  Tariff(0, 0, 10, 0);
  // An unlimited credit keeps the limit out of this test; the 1600 s would go far past the 100 of
  // the fixture.
  Exec("update aoct_credits set limitsec=-1 where objtype=0 and objid=10");
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.push_back(std::make_unique<Job>());
    jobs.back()->Fn = [i](DbItf* itf) {
      // The helper is local to the job and the TID differs per job, so the calls share nothing but
      // the database row.
      AocCreditHlp h;
      h.Tid = 100 + i;
      AocChargeSide side{true, 10, "0049", kAocPulseSec};
      AocDbChargeSide(itf, side, &h, AocChargeMode::FIRST, 0);
      for (int32_t at = kAocPulseSec; at <= 55; at += kAocPulseSec)
        AocDbChargeSide(itf, side, &h, AocChargeMode::PERIODIC, 0);
      side.Seconds = 55;
      AocDbChargeSide(itf, side, &h, AocChargeMode::FINAL, 0);
    };
  }
  // The writer uses its own connection, since db_ belongs to the main thread, and starts before
  // the jobs are posted so that the two overlap.
  std::thread outside([&] {
    RawConn c(cluster_, dbName_.c_str());
    for (int i = 0; i < 1000; ++i)
      c.Exec("update aoct_credits set spentsec=spentsec+1 where objtype=0 and objid=10");
  });
  for (auto& j : jobs) Post(j.get());
  for (auto& j : jobs) ASSERT_TRUE(Eventually([&] { return j->Done.load() != 0; }));
  // The total is read after the join, when the last of the 1000 updates is in.
  outside.join();
  for (auto& j : jobs) ASSERT_EQ(1, j->Runs.load()) << "a rerun would charge twice";
  EXPECT_EQ("1600,0,0", Spent());
}

// Builds the pulse as it comes in for a running call: the called port and number, no called user
// (-1), and a field with the value 1 when it is the first pulse. The caller releases the message.
KerMess* PulseMess(int32_t tid, int32_t port, bool first) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_PSEUDO_IMPULS_IND, 512);
  KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
  IE_S_AOC_TARIF_INFO info{};
  info.DestPortId = port;
  info.DestUserId = -1;
  snprintf(info.CalledAddress, sizeof info.CalledAddress, "0049");
  info.DestsCount = 1;
  KerMessAddIe(&m, &info, AOC_IE_TARIF_INFO, sizeof info);
  const int32_t one = 1;
  if (first) KerMessAddIe(&m, &one, AOC_IE_TARIF_IMPULS_FIRST, sizeof one);
  return m;
}

// Checks the tariff impulses sent while a call runs: when they start, how they count, and what a
// changed unit time does to the timer. The timer's own message is played by tick(), so no test run
// has to wait 30 s.
TEST_F(AocChargeDbPg, TariffImpulsesStartAtTheFirstPulseAndFollowTheUnitTime) {
  strmtest::MessProbe aoc;
  aoc.Create("AocImpulses");
  Tariff(0, 0, 10, 0);
  AocCalls calls;
  auto unitTime = [&](int32_t u) { Exec("update aoct_tarif_descs set unittime=" + S(u)); };
  // The pulse runs as a database job because the unit time is read from the tariff, which makes a
  // change by unitTime() count from the next pulse on.
  auto pulse = [&](bool first) {
    ASSERT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = PulseMess(5, 10, first);
      AocDbPseudoPulse(itf, &calls, aoc.handle, m);
      KerMessRelease(m);
    }));
  };
  // Plays a timer message for call 5. It needs no database and runs on the test's own thread.
  auto tick = [&] {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIFFICATION_IMPULS_IND, 64);
    const int32_t tid = 5;
    KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
    AocDbImpulsTick(&calls, aoc.handle, m);
    KerMessRelease(m);
  };
  // Gives the period of the running timer, or 0 when the call has no state or no timer. The call
  // table is shared with the worker and the timer, so it is read under its lock.
  auto period = [&] {
    std::lock_guard<std::mutex> hold(calls.Mu);
    AocCreditHlp* h = AocCallsFind(&calls, 5, false);
    return h && h->ImpulsTimer ? h->ImpulsPeriodMs : 0u;
  };
  std::vector<IE_S_AOC_TARIF_PULSE> seen;
  size_t cursor = 0;
  // Takes what has arrived without waiting, so a caller first waits for the count it expects. The
  // cursor moves on, and a second drain shows just what came in between.
  auto drain = [&] {
    for (KerMess* m; (m = aoc.Next(KER_MESS_GROUP_AOC, &cursor, 0));) {
      if (m->Id != AOC_TARIFFICATION_IMPULS_IND) continue;
      IE_S_AOC_TARIF_PULSE p{};
      memcpy(&p, KerMessFindIe(m, AOC_IE_TARIF_PULSE), sizeof p);
      seen.push_back(p);
    }
    auto out = seen;
    seen.clear();
    return out;
  };
  // Puts both values into one number: 3 stands for Units 3 with Last 0, and a last impulse would
  // show as 1003. One comparison thus also proves that none was marked as the last.
  auto units = [](const std::vector<IE_S_AOC_TARIF_PULSE>& v) {
    std::vector<int32_t> u;
    for (auto& p : v) u.push_back(p.Last * 1000 + p.Units);
    return u;
  };

  unitTime(30);
  pulse(true);
  EXPECT_TRUE(Eventually([&] { return aoc.Count(KER_MESS_GROUP_AOC) >= 1; }));
  EXPECT_EQ(std::vector<int32_t>{1}, units(drain())) << "the first impulse at once";
  EXPECT_EQ(30000u, period());
  // The first impulse counted 1, so the two timer messages have to bring 2 and 3.
  tick();
  tick();
  EXPECT_TRUE(Eventually([&] { return aoc.Count(KER_MESS_GROUP_AOC) >= 3; }));
  EXPECT_EQ((std::vector<int32_t>{2, 3}), units(drain())) << "each timer message counts one more";
  pulse(false);
  EXPECT_EQ(30000u, period()) << "the same period keeps the timer";
  // The restarted timer sends an impulse at once and its count begins again at 1, which makes this
  // the fourth message in all.
  unitTime(20);
  pulse(false);
  EXPECT_EQ(20000u, period()) << "a new period restarts it";
  EXPECT_TRUE(Eventually([&] { return aoc.Count(KER_MESS_GROUP_AOC) >= 4; }));
  EXPECT_EQ(std::vector<int32_t>{1}, units(drain()));
  // A unit time of 0 means no impulses, so the timer has to go although the call is still running.
  unitTime(0);
  pulse(false);
  EXPECT_EQ(0u, period()) << "no period stops it";
  // A timer message may already be queued when the timer is stopped; this one plays that case and
  // must bring no impulse.
  tick();
  // A marker sent after the tick from the same thread arrives after anything the tick sent.
  KerMessSend(KerMessNew(KER_MESS_GROUP_AOC, AOC_DB_READY_IND, 8), aoc.handle);
  EXPECT_TRUE(Eventually([&] { return aoc.Count(KER_MESS_GROUP_AOC) >= 5; }));
  EXPECT_TRUE(drain().empty()) << "a stopped timer's late message counts nothing";
  // The entries are cleared under the lock while the table still exists; the lock is declared
  // later and is therefore released before the table goes.
  std::lock_guard<std::mutex> hold(calls.Mu);
  AocCallsClear(&calls);
}

TEST_F(AocChargeDbPg, AMessageCountsOnceWithItsFees) {
  // The first description asks 7 for the message and the second, inserted under the same id, asks
  // 3. Both fees are added, 7 + 3 = 10, while the message counter rises by just 1.
  Tariff(0, 0, 10, 7);
  Exec("insert into aoct_tarif_descs (id, priority, minutepricemult, validtime) values (5, 0, 3, -1)");
  int32_t written = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) { written = AocDbChargeSms(itf, {true, 10, "0049", 0}); }));
  EXPECT_EQ(2, written);
  EXPECT_EQ("0,10,1", Spent());
  // Port 12 has no credit object, so there is no row to charge and the count of writes is 0.
  ASSERT_TRUE(Run([&](DbItf* itf) { written = AocDbChargeSms(itf, {true, 12, "0049", 0}); }));
  EXPECT_EQ(0, written) << "no credit object";
}

// The change events of AOCT_CREDITS as the trigger publishes them, heard with LISTEN.
class AocCreditEventsPg : public AocCreditInfoPg {
 protected:
  std::unique_ptr<RawConn> listen_;
  void SetUp() override {
    AocCreditInfoPg::SetUp();
    if (IsSkipped()) return;
    listen_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    // LISTEN comes after the inserts of the base fixture, whose notifications are therefore not
    // heard, and before the first change a test makes.
    ASSERT_TRUE(listen_->Exec("LISTEN subscribe"));
  }
  // The event bits of the next notification of AOCT_CREDITS, and its ParString.
  std::pair<uint32_t, std::string> Next() {
    // Polls for up to 20 s. A timeout returns the bits 0, which no case expects since UPDATE and
    // DELETE have bits of their own, so silence fails the comparison instead of hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      PQconsumeInput(listen_->Pg);
      while (PGnotify* n = PQnotifies(listen_->Pg)) {
        // The text is copied before the notification is freed, because it lives inside that
        // memory.
        const std::string payload = n->extra;
        PQfreemem(n);
        if (payload.find("aoct_credits") == std::string::npos) continue;
        // The payload is searched for its keys instead of being parsed: the number after the colon
        // of "E" gives the bits, and the text from "S" on is returned whole. stoul stops at the
        // first character that is no digit.
        const size_t e = payload.find("\"E\"");
        const size_t colon = payload.find(':', e);
        const size_t s = payload.find("\"S\"");
        return {uint32_t(std::stoul(payload.substr(colon + 1))),
                s == std::string::npos ? "" : payload.substr(s)};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {0, "none"};
  }
  // All cases change the one credit of user 7, so a notification of AOCT_CREDITS belongs to the
  // step that has just been taken.
  void Row(const std::string& set) {
    Exec("update aoct_credits set " + set + " where objtype=2 and objid=7");
  }
};

TEST_F(AocCreditEventsPg, TheTriggerMarksCrossedLimitsAndChangedAllowances) {
  struct Case {
    const char* name;
    const char* before;  // set first (its own event read and dropped)
    const char* change;
    // The seconds, messages and price limits are marked as reached by 256, 512 and 1024; 32768 and
    // 131072 tell that seconds or price are available again.
    uint32_t bits;  // besides UPDATE (2)
  };
  // The cases run on one row, so a column that a case does not set keeps its value from the case
  // before. That is why minsectonewcall goes back to -1 after the case that needs 10. In that case
  // 5 s are left at first, under the 10 for a new call, and then 20, so the credit counts as
  // available again.
  const Case cases[] = {
      {"seconds spent up to the limit", "limitsec=50, spentsec=40, minsectonewcall=-1", "spentsec=50", 256},
      {"below the limit", "limitsec=50, spentsec=10", "spentsec=40", 0},
      {"unlimited", "limitsec=-1, spentsec=10", "spentsec=1000", 0},
      {"nothing allowed, one second spent", "limitsec=0, spentsec=0", "spentsec=1", 256},
      {"spent taken back below the limit", "limitsec=50, spentsec=60", "spentsec=10", 32768},
      {"within MinSecToNewCall of the limit again", "limitsec=50, spentsec=45, minsectonewcall=10",
       "spentsec=30", 32768},
      {"limit lowered under the spent", "limitsec=50, spentsec=30, minsectonewcall=-1", "limitsec=20", 256},
      {"limit made unlimited", "limitsec=50, spentsec=60", "limitsec=-1", 32768},
      {"price spent up to its limit", "limitpricemult=100, spentpricemult=50", "spentpricemult=100", 1024},
      {"price limit raised over the spent", "limitpricemult=100, spentpricemult=100", "limitpricemult=200",
       131072},
      {"seconds and price at once: only seconds",
       "limitsec=50, spentsec=40, limitpricemult=100, spentpricemult=50", "spentsec=50, spentpricemult=100",
       256},
      {"messages beside seconds", "limitsms=5, spentsms=4, limitsec=50, spentsec=40",
       "spentsms=5, spentsec=50", 256 | 512},
      {"monthly allowances and the reload day", "limitsecmon=10",
       "limitsecmon=20, limitsmsmon=3, reloadmonthday=5", 2048 | 16384 | 8192},
      {"monthly price", "limitpricemultmon=0", "limitpricemultmon=7", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row(c.before);
    // The preparing update publishes an event too. It has to be taken out here, or the next read
    // would return it in place of the one under test.
    Next();
    Row(c.change);
    EXPECT_EQ(c.bits | 2u, Next().first);
  }
  // After a delete the row can no longer be looked up, so the event itself has to bring the key
  // columns, here ObjId with the value 7.
  Exec("delete from aoct_credits where objtype=2 and objid=7");
  auto [bits, par] = Next();
  EXPECT_EQ(4u, bits);
  EXPECT_NE(std::string::npos, par.find("ObjId")) << par;
  EXPECT_NE(std::string::npos, par.find("7")) << par;
}

// Builds a change notification that holds a primary key and nothing more: the field ends after the
// fixed head, so there is no ParString behind it.
KerMess* EventMess(uint16_t id, int32_t key) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, id, 128);
  DBITF_S_EVENT_KEY k{};
  k.PrimaryKey = key;
  KerMessAddIe(&m, &k, DBITF_IE_EVENT_KEY, kDbEventKeyHead);
  return m;
}

// Plays a credit running out and being reloaded, and checks who hears of it: the AOC thread gets
// the full row for the first alone, the collector gets a notice with names for both.
TEST_F(AocCreditEventsPg, AnExhaustedCreditGoesToTheThreadAndTheReceiverHearsOfIt) {
  strmtest::MessProbe aoc, collector;
  aoc.Create("AocThreadProbe");
  collector.Create("CollectorProbe");
  Exec("insert into aoct_credit_names (creditid, tarifnameid, creditname) values (1, 1, 'minutes')");
  // The credit's plan is set so that its names can be found: "minutes" belongs to credit 1 of plan
  // 1, and "plan" is that plan's own name.
  Exec("update aoct_credits set tarifnameid=1 where objtype=0 and objid=10");
  const std::string id = db_->Value("select id from aoct_credits where objtype=0 and objid=10");
  AocDbContext ctx{};
  ctx.AocThread = uint32_t(aoc.handle);
  ctx.Collector = uint32_t(collector.handle);
  ASSERT_TRUE(Run([&](DbItf* itf) {
    for (uint16_t msg :
         {uint16_t(AOC_TARIF_LIMIT_EXCEEDED_SEC_IND), uint16_t(AOC_TARIF_LIMIT_RELOADED_SEC_IND)}) {
      KerMess* m = EventMess(msg, std::stoi(id));
      // The missing row comes before the real one, so the test also shows that it does not stop
      // the events after it.
      KerMess* gone = EventMess(msg, 99999);  // a row deleted meanwhile is skipped
      AocDbCreditEvent(itf, &ctx, gone);
      AocDbCreditEvent(itf, &ctx, m);
      KerMessRelease(m);
      KerMessRelease(gone);
    }
  }));
  size_t cursor = 0;
  KerMess* toThread = aoc.Next(KER_MESS_GROUP_AOC, &cursor);
  ASSERT_NE(nullptr, toThread);
  EXPECT_EQ(AOC_TARIF_LIMIT_EXCEEDED_SEC_IND, toThread->Id);
  ASSERT_EQ(1u, KerMessCountIe(toThread, AOC_IE_CREDIT));
  AOCT_S_CREDIT row{};
  memcpy(&row, KerMessFindIe(toThread, AOC_IE_CREDIT), sizeof row);
  EXPECT_EQ(0, row.ObjType);
  EXPECT_EQ(10, row.ObjId);
  // The wait of 200 ms gives a wrong second message time to arrive before its absence is accepted.
  EXPECT_EQ(nullptr, aoc.Next(KER_MESS_GROUP_AOC, &cursor, 200)) << "a reload is not the thread's business";

  cursor = 0;
  // The two notices arrive in the order of the events, first the empty credit and then the
  // reloaded one. The row has 100 - 30 = 70 s left the whole time, so it is the event's id and not
  // the row that decides for 0 in the first.
  for (int32_t expect : {1, 0}) {
    KerMess* f = collector.Next(KER_MESS_GROUP_AOC, &cursor);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(AOC_CREDIT_FEATURE_IND, f->Id);
    auto* v = static_cast<IE_S_AOC_CREDIT_NOTIFY_VALUE*>(KerMessFindIe(f, AOC_IE_CREDIT_NOTIFY_VALUE));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(10, v->Key);
    EXPECT_EQ(expect, v->IsEmpty);
    EXPECT_EQ(expect ? 0 : 70, v->CreditValue) << "a reload tells what is left";
    // The size counts the terminating zero: seven letters and one byte make 8. Offsets count from
    // the start of the value struct, so the names are read relative to v and not to the message.
    ASSERT_EQ(8u, v->CreditName.Size);
    EXPECT_EQ(0u, v->CreditName.Offset % 8);
    EXPECT_STREQ("minutes", reinterpret_cast<const char*>(v) + v->CreditName.Offset);
    EXPECT_STREQ("plan", reinterpret_cast<const char*>(v) + v->TarifName.Offset);
  }
}

TEST_F(AocCreditEventsPg, DatabaseReadyReloadsAMissedMonthTwiceAndSetsOneAlarmPerCredit) {
  // Two months since the last reload, on the first of the month: two reloads, not more.
  const std::string twoMonthsBack = std::to_string(AocStampOf(time(nullptr) - 62 * 86400));
  Exec(
      "update aoct_credits set mode=2, limitsecmon=100, limitsec=100, spentsec=30, reloadmonthday=1, "
      "lastreloadtime=" +
      twoMonthsBack + " where objtype=0 and objid=10");
  // Taking the reload day from the station's credit leaves three credits with a day, those of
  // ports 10 and 11 and of user 7, hence three alarms.
  Exec("update aoct_credits set reloadmonthday=0 where objtype=1");
  AocDbContext ctx{};
  ctx.Alarms = AocAlarmsNew();
  // The second run plays another ready indication. The first has stored the reload time, so
  // nothing is owed any more, and the alarms that exist are not added again.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(Run([&](DbItf* itf) { AocDbCreditAlarmsReady(itf, &ctx); }));
    EXPECT_EQ("200,0", db_->Rows("select limitsec, spentsec from aoct_credits where objtype=0 and objid=10"))
        << "run " << run;
    EXPECT_EQ(3u, AocAlarmsCount(ctx.Alarms)) << "no alarm without a reload day; none twice";
  }
  AocAlarmsFree(ctx.Alarms);
}

TEST_F(AocCreditEventsPg, AnAlarmOnTimeReloadsAndMovesToTheSameDayNextMonthAnEarlyOneOnlyResets) {
  // All reload days are cleared first so that the list holds the alarm of port 10 and nothing
  // else, and alarms[0] can be used without a search.
  Exec("update aoct_credits set mode=0, limitsecmon=100, limitsec=100, spentsec=30, reloadmonthday=0");
  Exec("update aoct_credits set reloadmonthday=20 where objtype=0 and objid=10");
  AocDbContext ctx{};
  ctx.Alarms = AocAlarmsNew();
  ASSERT_TRUE(Run([&](DbItf* itf) { AocDbCreditAlarmsReady(itf, &ctx); }));
  auto alarms = AocAlarmsList(ctx.Alarms);
  ASSERT_EQ(1u, alarms.size());
  const AocAlarmEntry first = alarms[0];
  EXPECT_EQ(20, AocDateOf(first.Planned).Day);
  EXPECT_EQ(0, first.Planned - AocDateStart(AocDateOf(first.Planned))) << "at 00:00:00 local time";
  // Fires an alarm at a chosen time: the message carries the alarm's reference, and the current
  // time is a parameter, so the test need not wait for the 20th.
  auto fire = [&](uint64_t ref, time_t at) {
    ASSERT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_CREDIT_ALARM_IND, 64);
      KerMessAddIe(&m, &ref, 0, sizeof ref);
      AocDbCreditAlarmAt(itf, &ctx, m, at);
      KerMessRelease(m);
    }));
  };
  const char* row =
      "select limitsec, spentsec, lastreloadtime > 0 from aoct_credits where objtype=0 and objid=10";
  // An hour too early nothing is reloaded and the alarm keeps its planned time, so the reload is
  // still to come on the right day.
  fire(first.Ref, first.Planned - 3600);
  EXPECT_EQ("100,30,f", db_->Rows(row)) << "an alarm before its time (a clock change) reloads nothing";
  EXPECT_EQ(first.Planned, AocAlarmsList(ctx.Alarms)[0].Planned);
  fire(first.Ref + 8, first.Planned);
  EXPECT_EQ("100,30,f", db_->Rows(row)) << "an unknown reference does nothing";
  // Mode 0 carries nothing over, so the limit is again the 100 of the month and the spent part is
  // 0. The third column turns true because the reload time has been stored.
  fire(first.Ref, first.Planned + 2);
  EXPECT_EQ("100,0,t", db_->Rows(row)) << "two seconds late counts as on time";
  const AocDate next = AocDateOf(AocAlarmsList(ctx.Alarms)[0].Planned);
  const AocDate was = AocDateOf(first.Planned);
  EXPECT_EQ(20, next.Day);
  // The remainder makes December, month 11, go on to January, month 0.
  EXPECT_EQ((was.Month + 1) % 12, next.Month);
  AocAlarmsFree(ctx.Alarms);
}

TEST_F(AocCreditEventsPg, ReloadsRacingChargesFromAnotherConnectionLoseNoCharge) {
  // Carrying over with no monthly allowance: a reload keeps LimitSec - SpentSec and only a charge
  // lowers it, so after any interleaving it is the first limit less the charges made.
  Exec("update aoct_credits set reloadmonthday=0");
  // A reload sets the limit to what is left and the spent part to 0, so limit less spent stays the
  // same, while a charge lowers it by one. A reload that overwrote a charge made in between would
  // leave the difference one too high.
  Exec(
      "update aoct_credits set mode=2, limitsecmon=0, limitsec=100000000, spentsec=0, maxsecreload=-1, "
      "reloadmonthday=20 where objtype=0 and objid=10");
  AocDbContext ctx{};
  ctx.Alarms = AocAlarmsNew();
  ASSERT_TRUE(Run([&](DbItf* itf) { AocDbCreditAlarmsReady(itf, &ctx); }));
  ASSERT_EQ(1u, AocAlarmsList(ctx.Alarms).size());
  std::atomic<bool> reloading{true};
  std::atomic<int> charges{0};
  std::thread outside([&] {
    RawConn c(cluster_, dbName_.c_str());
    // The writer goes on as long as there are reloads and until it has 200 charges, so the test
    // has something to count even if the reloads finish quickly. Updates that fail are not
    // counted, as they changed nothing.
    while (reloading.load() || charges.load() < 200)
      if (c.Exec("update aoct_credits set spentsec=spentsec+1 where objtype=0 and objid=10")) charges++;
  });
  ASSERT_TRUE(Run([&](DbItf* itf) {
    for (int i = 0; i < 300; ++i) {
      // The list is read again in every round because a reload moves the alarm on by a month.
      // Firing at the planned time itself makes each of the 300 count as on time.
      const AocAlarmEntry e = AocAlarmsList(ctx.Alarms)[0];
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_CREDIT_ALARM_IND, 64);
      KerMessAddIe(&m, &e.Ref, 0, sizeof e.Ref);
      AocDbCreditAlarmAt(itf, &ctx, m, e.Planned);
      KerMessRelease(m);
    }
  }));
  // The flag has to fall before the join, or the writer would never end.
  reloading = false;
  outside.join();
  // The counter is final after the join, and the difference in the table must be the first limit
  // less exactly that many charges.
  EXPECT_EQ(std::to_string(100000000 - charges.load()),
            db_->Value("select limitsec - spentsec from aoct_credits where objtype=0 and objid=10"));
  EXPECT_EQ("t", db_->Value("select lastreloadtime > 0 from aoct_credits where objtype=0 and objid=10"));
  AocAlarmsFree(ctx.Alarms);
}

TEST_F(AocCreditEventsPg, AnInsertedCreditGetsItsAlarmAndADeletedOneLosesIt) {
  Exec("update aoct_credits set reloadmonthday=0");
  AocDbContext ctx{};
  ctx.Alarms = AocAlarmsNew();
  // The credit has a monthly price and also allows 5 messages, a combination that the handling of
  // the insert has to correct.
  Exec(
      "insert into aoct_credits (objtype, objid, creditid, limitpricemultmon, limitsms, reloadmonthday) "
      "values (2, 44, 3, 100, 5, 12)");
  const int32_t id = std::stoi(db_->Value("select id from aoct_credits where objid=44"));
  // Plays the notification of the credits table: event bit 1 stands for an insert and 4 for a
  // delete. The primary key sits in the fixed head and the key columns follow as text behind it.
  auto changed = [&](uint32_t event, const std::string& parString) {
    ASSERT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_CREDIT_TABLE_CHANGED_IND, 256);
      KerMessAddIe(&m, &event, DBITF_IE_EVENT, sizeof event);
      // The buffer is zeroed and one byte longer than head and text together, so the text ends
      // with a zero without its being copied.
      std::vector<uint8_t> key(kDbEventKeyHead + parString.size() + 1, 0);
      DBITF_S_EVENT_KEY head{};
      head.PrimaryKey = id;
      memcpy(key.data(), &head, kDbEventKeyHead);
      memcpy(key.data() + kDbEventKeyHead, parString.c_str(), parString.size());
      KerMessAddIe(&m, key.data(), DBITF_IE_EVENT_KEY, uint32_t(key.size()));
      AocDbCreditTableChanged(itf, &ctx, m);
      KerMessRelease(m);
    }));
  };
  changed(1, "");
  EXPECT_EQ("0,t", db_->Rows("select limitsms, lastreloadtime > 0 from aoct_credits where objid=44"))
      << "a price-based credit allows no messages; the reload clock starts now";
  auto alarms = AocAlarmsList(ctx.Alarms);
  ASSERT_EQ(1u, alarms.size());
  EXPECT_EQ(44, alarms[0].ObjId);
  EXPECT_EQ(12, AocDateOf(alarms[0].Planned).Day);
  // The message carries the same primary key as before and differs just in ObjId, 45 instead of
  // 44. The alarm stays, which shows that a delete finds its alarm by the columns in the text.
  changed(4, "{\"ObjType\" : 2, \"ObjId\" : 45, \"CreditId\" : 3}");
  EXPECT_EQ(1u, AocAlarmsList(ctx.Alarms).size()) << "another credit's delete";
  changed(4, "{\"ObjType\" : 2, \"ObjId\" : 44, \"CreditId\" : 3}");
  EXPECT_TRUE(AocAlarmsList(ctx.Alarms).empty());
  AocAlarmsFree(ctx.Alarms);
}

TEST_F(AocCreditEventsPg, AChangedReloadDayMovesAddsOrRemovesTheAlarm) {
  Exec("update aoct_credits set reloadmonthday=0");
  Exec("update aoct_credits set reloadmonthday=5 where objtype=0 and objid=10");
  AocDbContext ctx{};
  ctx.Alarms = AocAlarmsNew();
  ASSERT_TRUE(Run([&](DbItf* itf) { AocDbCreditAlarmsReady(itf, &ctx); }));
  ASSERT_EQ(1u, AocAlarmsList(ctx.Alarms).size());
  // Looks up the credit's id on the outside connection and then plays the notice of a changed
  // reload day. The table has to be updated before the call, because the message brings the id but
  // not the new day.
  auto dayChanged = [&](const char* where) {
    const int32_t id =
        std::stoi(db_->Value((std::string("select id from aoct_credits where ") + where).c_str()));
    ASSERT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = EventMess(AOC_TARIF_RELOAD_MONTH_DAY_CHANGED_IND, id);
      AocDbReloadDayChanged(itf, &ctx, m);
      KerMessRelease(m);
    }));
  };
  Exec("update aoct_credits set reloadmonthday=9 where objtype=0 and objid=10");
  dayChanged("objtype=0 and objid=10");
  auto alarms = AocAlarmsList(ctx.Alarms);
  ASSERT_EQ(1u, alarms.size());
  EXPECT_EQ(9, AocDateOf(alarms[0].Planned).Day) << "moved to the new day";
  // User 7 had day 0 at the start and therefore no alarm yet. Along with the alarm his reload time
  // is set, so that later missed reloads have a date to be counted from.
  Exec("update aoct_credits set reloadmonthday=3 where objtype=2 and objid=7");
  dayChanged("objtype=2 and objid=7");
  EXPECT_EQ(2u, AocAlarmsList(ctx.Alarms).size()) << "a credit without an alarm gets one";
  EXPECT_EQ("t", db_->Rows("select lastreloadtime > 0 from aoct_credits where objtype=2 and objid=7"));
  Exec("update aoct_credits set reloadmonthday=0 where objtype=0 and objid=10");
  dayChanged("objtype=0 and objid=10");
  alarms = AocAlarmsList(ctx.Alarms);
  ASSERT_EQ(1u, alarms.size()) << "no reload day: the alarm goes";
  // Of the two alarms it must be that of port 10 which went, so the one left belongs to user 7.
  EXPECT_EQ(7, alarms[0].ObjId);
  AocAlarmsFree(ctx.Alarms);
}

// Stores call records through the module and listens as the AOC thread. Store() sends a marker
// after each request and Sent() reads up to it, so a test can also prove that a request sent
// nothing at all.
class AocRecordStorePg : public AocCreditInfoPg {
 protected:
  strmtest::MessProbe aoc_;
  size_t cursor_ = 0;
  void SetUp() override {
    AocCreditInfoPg::SetUp();
    if (IsSkipped()) return;
    aoc_.Create("AocThreadProbe");
    Exec("insert into cct_users (id, name, internalnumber) values (7, 'Alice', '201'), (8, 'Bob', '202')");
  }
  // A call answered after 2 s of ringing that lasted 10 s, from user 7 on port 10 to user 8 on
  // port 11. The names are left out, since completing them is the store's work, and the tests
  // change single fields of this record.
  static AOCT_S_RECORD Answered() {
    AOCT_S_RECORD r{};
    r.DialValid = r.RecvValid = 1;
    r.CallReference = 9;
    r.Calling.Type = AOC_E_CALL_LEG_TYPE_INCOMING;
    r.Calling.Port = 10;
    r.Calling.User = 7;
    r.Calling.Clip.pInfo = "201";
    r.Called.Type = AOC_E_CALL_LEG_TYPE_OUTGOING;
    r.Called.Port = 11;
    r.Called.User = 8;
    r.Called.Cpn.pInfo = "202";
    r.AlertingTime = 2;
    r.CallTime = 10;
    return r;
  }
  int32_t Store(const AOCT_S_RECORD& r, bool cutShort = false, uint32_t logThread = 0) {
    // -2 shows that the job never ran, as the store itself answers a record it cannot read with
    // -1.
    int32_t ref = -2;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_SAVE_RECORD_REQ, 512);
      void* f = CcAocRecordAppend(&m, &r);
      // The length in the field's header is made shorter than the record, which plays a damaged
      // message while the memory behind it stays whole.
      if (cutShort && f) KerIeHeader(f)->Len = 200;
      m->SrcHandle = aoc_.handle;
      ref = AocDbRecordStore(itf, m, logThread);
      KerMessRelease(m);
      KerMessSend(KerMessNew(99, 0, 8), aoc_.handle);  // marks the end of what this request sent
    }));
    return ref;
  }
  // The AOC messages the request sent, as "id:user" joined by blanks.
  std::string Sent() {
    std::string out;
    for (;;) {
      KerMess* m = nullptr;
      {
        // Waits for the next message under the probe's lock. The cursor belongs to the fixture, so
        // what an earlier call has read does not come again; after 30 s without the marker the
        // loop ends with what it has.
        std::unique_lock<std::mutex> l(aoc_.mu);
        aoc_.cv.wait_for(l, std::chrono::seconds(30), [&] { return cursor_ < aoc_.got.size(); });
        if (cursor_ < aoc_.got.size()) m = aoc_.got[cursor_++];
      }
      if (!m || m->Group == 99) break;
      int32_t user = -1;
      if (void* u = KerMessFindIe(m, CC_IE_USER_ID)) memcpy(&user, u, 4);
      out += (out.empty() ? "" : " ") + std::to_string(m->Id) + ":" + std::to_string(user);
    }
    return out;
  }
};

TEST_F(AocRecordStorePg, AnAnsweredCallIsCompletedAndStored) {
  const int32_t ref = Store(Answered());
  EXPECT_GT(ref, 0);
  EXPECT_EQ("", Sent());
  // Names and numbers come from the user rows. The accounted flags follow the port's own setting
  // first: port 10 says yes, and port 11 says NO, which counts here although its type is charged.
  EXPECT_EQ(
      "0,1,2,t,t,Alice,201,Bob,202,t,f,2,10",
      db_->Rows(("select callstatus, calling_type, called_type, dialvalid, recvvalid, calling_puser, "
                 "calling_pusernum, called_puser, called_pusernum, calling_accounted, called_accounted, "
                 "alertingtime, calltime from aoct_records where reference=" +
                 std::to_string(ref))
                    .c_str()));
}

// What the store reads to complete a record, case by case: users missing or without texts, ports
// missing, charged by their type or without one (a port that says neither keeps what came), and a
// short message whose numbers are empty.
TEST_F(AocRecordStorePg, UsersAndPortsCompleteTheRecordOnlyWhereTheyExist) {
  Exec("insert into cct_users (id) values (9)");
  // Port 14 says nothing itself and has a charged type; port 15 says nothing and has no type to
  // ask. The second has to keep the flag that came with the record.
  Exec(
      "insert into cct_ports (id, porttypeid, pars_flags_port_is_accounted) values (14, 2, 0), (15, null, "
      "0)");
  struct Case {
    const char* name;
    int32_t callingUser, calledUser, callingPort, calledPort;
    bool message;
    const char* want;  // calling_puser, _pusernum, called_puser, _pusernum, the two accounted flags, clip
  };
  // A missing user leaves the name that came ("In", "Out") but not the number, which ends up null.
  // A user row without texts replaces the name by an empty one. Ports 99 and -1 do not exist and
  // port 12 says neither, so there the flags keep the 1 that was sent.
  const Case cases[] = {
      {"both known", 7, 8, 10, 11, false, "Alice,201,Bob,202,t,f,201,0"},
      {"users and a port missing keep what came", 50, 51, 99, -1, false, "In,null,Out,null,t,t,201,0"},
      {"a user row without texts", 9, 9, 12, 12, false, ",null,,null,t,t,201,0"},
      {"no user on either side", -1, -1, 14, 15, false, "In,null,Out,null,t,t,201,0"},
      {"a port by its type, one without a type", 7, -1, 14, 15, false, "Alice,201,Out,null,t,t,201,0"},
      {"a message takes the sender's number", 7, 8, 11, 10, true, "Alice,201,Bob,202,f,t,201,1"},
      {"a message from a user without a number", 9, 8, 12, 10, true, ",null,Bob,202,t,t,,1"},
  };
  for (const Case& c : cases) {
    AOCT_S_RECORD r = Answered();
    r.Calling.User = c.callingUser;
    r.Called.User = c.calledUser;
    r.Calling.Port = c.callingPort;
    r.Called.Port = c.calledPort;
    r.Calling.pUser = "In";
    r.Called.pUser = "Out";
    r.Calling.pUserNum = r.Called.pUserNum = "kept?";
    r.Calling.Accounted = r.Called.Accounted = 1;
    if (c.message) {
      r.CallStatus = AOC_E_CS_TYPE_MESSAGE;
      r.CallTime = 0;
      // A message arrives without a caller number here, so the expected number can come from
      // nowhere but the sender's user row; the last column turns to 1 when it does.
      r.Calling.Clip.pInfo = nullptr;
    }
    const int32_t ref = Store(r);
    ASSERT_GT(ref, 0) << c.name;
    // Empties the queue up to the marker so that the messages of one case do not reach into the
    // next.
    Sent();
    EXPECT_EQ(c.want, db_->Rows(("select calling_puser, calling_pusernum, called_puser, called_pusernum, "
                                 "calling_accounted, called_accounted, calling_clip_pinfo, "
                                 "calling_clip_attr_type from aoct_records where reference=" +
                                 std::to_string(ref))
                                    .c_str()))
        << c.name;
  }
}

TEST_F(AocRecordStorePg, ALogThreadGetsTheStoredRecordsTextLine) {
  const int32_t ref = Store(Answered(), false, uint32_t(aoc_.handle));
  ASSERT_GT(ref, 0);
  // The log message has the id 20 and no user field, which Sent() shows as -1.
  EXPECT_EQ("20:-1", Sent());
  KerMess* log = nullptr;
  {
    std::lock_guard<std::mutex> l(aoc_.mu);
    for (KerMess* m : aoc_.got)
      if (m->Group == KER_MESS_GROUP_AOC && m->Id == AOC_LOG_RECORD_REQ) log = m;
  }
  ASSERT_NE(nullptr, log);
  KerStrSlice text{};
  ASSERT_TRUE(KerMessFindStr(log, AOC_IE_LOG, &text));
  const std::string line(text.ptr, text.len);
  // The line opens with the stored reference and the call reference 9, joined by a dash and closed
  // by a colon. In the part checked next, A10 and N11 show the accounted flags of the two ports,
  // so the text is made after the record has been completed.
  EXPECT_EQ(std::to_string(ref) + "-9:", line.substr(0, std::to_string(ref).size() + 3)) << line;
  EXPECT_NE(std::string::npos, line.find(":I-A10-201-Alice-201-:O-N11--Bob-202-202:N:2-10-0-N-0-0")) << line;
}

TEST_F(AocRecordStorePg, OnlyATrulyMissedCallIsAnnouncedAndOnlyOnce) {
  // A call time of 0 with cause 16 is a call that nobody answered, and the message with id 35 goes
  // out for the called user 8. The cases after it change one field each and must stay silent.
  AOCT_S_RECORD missed = Answered();
  missed.CallTime = 0;
  missed.CauseValue = 16;
  Store(missed);
  EXPECT_EQ("35:8", Sent());
  AOCT_S_RECORD rejected = missed;
  rejected.CauseValue = CP_E_CAUSE_CALL_REJECT;
  Store(rejected);
  EXPECT_EQ("", Sent());
  AOCT_S_RECORD taken = missed;
  taken.TakenOver = -1;
  Store(taken);
  EXPECT_EQ("", Sent());
  // Cleared because another destination answered, with the global flag set: kept out of the
  // received history.
  if (db_->Value("select count(*) from cct_global") == "0") Exec("insert into cct_global (id) values (0)");
  Exec("update cct_global set flags_unselected_as_missed=true");
  AOCT_S_RECORD unselected = missed;
  unselected.CauseValue = CP_E_CAUSE_UNSELECTED_USER_CLEARING;
  const int32_t ref = Store(unselected);
  EXPECT_EQ("", Sent());
  // The record came with RecvValid set to 1, so the false in the table was written by the store.
  EXPECT_EQ(
      "f", db_->Value(("select recvvalid from aoct_records where reference=" + std::to_string(ref)).c_str()));
}

TEST_F(AocRecordStorePg, AMalformedFieldStoresNothingAndStatisticsCountTheRows) {
  // A field shorter than a record is refused as a whole: the call returns -1 and the table stays
  // empty, so no half-filled row is left behind.
  EXPECT_EQ(-1, Store(Answered(), true));
  EXPECT_EQ("0", db_->Value("select count(*) from aoct_records"));
  Store(Answered());
  // The statistics are printed and not sent, so the output is captured around the run. Two line
  // ends in all prove that the request without its field has printed nothing.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Run([](DbItf* itf) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_DEBUG_SHOW_STATS_REQ, 32);
    const uint32_t tick = KerNowMs();
    KerMessAddIe(&m, &tick, AOC_IE_DEBUG_TIME, sizeof tick);
    AocDbStatistics(itf, m);
    KerMessRelease(m);
    KerMess* bare = KerMessNew(KER_MESS_GROUP_AOC, AOC_DEBUG_SHOW_STATS_REQ, 8);
    AocDbStatistics(itf, bare);  // without its field: nothing
    KerMessRelease(bare);
  }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("Vkladani hotovo : ")) << out;
  EXPECT_NE(std::string::npos, out.find("\nPocet polozek   : 1\n")) << out;
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
}

TEST_F(AocRecordStorePg, TheRecordQueryGoesOnFromAReferenceAndMarksTheLastOne) {
  AOCT_S_RECORD r = Answered();
  // The flag is written as -1 and has to be read back as -1, while DialValid is written as 1 and
  // comes back as 1; Got.AllTrueAsWritten holds the two together over all records read.
  r.PR1IsCall = -1;
  std::vector<int32_t> refs;
  for (int i = 0; i < 3; ++i) {
    r.CallReference = 20 + i;
    refs.push_back(Store(r));
  }
  struct Got {
    std::vector<int32_t> CallRefs;
    int32_t LastReference = -1, LastCallReference = -1;
    bool Simple = false, AllTrueAsWritten = true;
    std::string Callee;
  };
  // Asks for at most count records from the reference onwards and collects what the answer holds.
  // The name is copied into a string of its own while the answer message is still held.
  auto query = [&](int32_t from, int32_t count) {
    Got g;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_GET_RECORD_REQ, 64);
      IE_S_AOC_RECORD_REQUEST q{from, count};
      KerMessAddIe(&m, &q, AOC_IE_RECORD_REQUEST, sizeof q);
      KerMess* a = AocDbRecordQuery(itf, m);
      KerMessRelease(m);
      ASSERT_NE(nullptr, a);
      g.Simple = KerMessFindIe(a, AOC_IE_SIMPLE_ACCOUNT) != nullptr;
      for (void* f = KerMessFindIe(a, AOC_IE_RECORD); f; f = KerMessFindNextIe(a, f, AOC_IE_RECORD)) {
        AOCT_S_RECORD rec;
        ASSERT_TRUE(CcAocRecordRead(f, uint32_t(KerIeHeader(f)->Len), &rec));
        g.CallRefs.push_back(rec.CallReference);
        g.AllTrueAsWritten = g.AllTrueAsWritten && rec.PR1IsCall == -1 && rec.DialValid == 1;
        g.Callee = rec.Called.pUser ? rec.Called.pUser : "(null)";
      }
      if (void* l = KerMessFindIe(a, AOC_IE_LAST_REFERENCES)) {
        IE_S_AOC_LAST_REFERENCES last;
        memcpy(&last, l, sizeof last);
        g.LastReference = last.LastReference;
        g.LastCallReference = last.LastCallReference;
      }
      KerMessRelease(a);
    }));
    return g;
  };
  Got all = query(refs[1], 5);
  // The start is included: from the second reference on come calls 21 and 22, though five were
  // asked for. The last references name the newest record in the answer, by which a caller can go
  // on.
  EXPECT_EQ((std::vector<int32_t>{21, 22}), all.CallRefs);
  EXPECT_EQ(refs[2], all.LastReference);
  EXPECT_EQ(22, all.LastCallReference);
  EXPECT_TRUE(all.AllTrueAsWritten);
  EXPECT_EQ("Bob", all.Callee);
  EXPECT_FALSE(all.Simple);
  Got one = query(refs[0], 1);
  EXPECT_EQ((std::vector<int32_t>{20}), one.CallRefs);
  // One past the newest record the answer still comes, but without records and without last
  // references, so -1 stays in both.
  Got beyond = query(refs[2] + 1, 5);
  EXPECT_TRUE(beyond.CallRefs.empty());
  EXPECT_EQ(-1, beyond.LastReference) << "no last references without a row";
  Exec(
      "insert into cct_global (id, flags_aoc_simple_account) values (0, true) on conflict (id) do update set "
      "flags_aoc_simple_account=true");
  // The mark for simple accounting follows the global flag and is there even when no records are
  // asked for.
  EXPECT_TRUE(query(refs[0], 0).Simple);
}

TEST_F(AocRecordStorePg, TheEndOfACallChargesTheRestToPortAndCaller) {
  // With steps of 30 s and no minimum a remainder of 5 s costs 30, and a price of 0 keeps the
  // check to seconds. The unit time is set because the end of the call also sends a last tariff
  // impulse.
  Exec("update aoct_tarif_descs set paytimeminimal=0, payinterval=30, minutepricemult=0, unittime=3");
  Exec("update aoct_credits set spentsec=0");
  // The caller's 50 s less 30 leave 20, under the 25 a new call needs: the receiver is told.
  Exec("update aoct_credits set minsectonewcall=25 where objtype=2 and objid=7");
  AocCalls calls;
  {
    std::lock_guard<std::mutex> l(calls.Mu);
    AocCreditHlp* h = AocCallsFind(&calls, 77, true);
    // The state says that nine pulses of 10 s are charged on both sides, which covers 90 of the 95
    // s. With Refs at 1 this is the call's last destination, so its end has to remove the state.
    h->PortPulses = h->UserPulses = 9;
    h->Units = 4;
    h->Refs = 1;
  }
  AOCT_S_RECORD r = Answered();  // called port 11 (charged by its type), calling user 7
  r.CallTime = 95;
  // Ends a call with the record given. Without the TID the module cannot find the call's state and
  // has to charge from the record alone.
  auto end = [&](const AOCT_S_RECORD& rec, bool withTid) {
    EXPECT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_CALL_END_IND, 512);
      int32_t tid = 77;
      if (withTid) KerMessAddIe(&m, &tid, CP_IE_TID, sizeof tid);
      CcAocRecordAppend(&m, &rec);
      AocDbCallEnd(itf, &calls, aoc_.handle, m, aoc_.handle);
      KerMessRelease(m);
      KerMessSend(KerMessNew(99, 0, 8), aoc_.handle);
    }));
  };
  auto spent = [&] {
    return db_->Rows(
        "select objtype, objid, spentsec from aoct_credits where spentsec<>0 order by objtype, objid");
  };
  end(r, true);
  EXPECT_EQ("0,11,30;2,7,30", spent()) << "nine pulses and 95 s leave D = 5, charged as 30";
  EXPECT_EQ("63:-1 60:-1", Sent()) << "the last tariff impulse, then the low credit";
  {
    std::lock_guard<std::mutex> l(calls.Mu);
    EXPECT_EQ(nullptr, AocCallsFind(&calls, 77, false)) << "the last destination ended";
  }
  Exec("update aoct_credits set spentsec=0");
  AOCT_S_RECORD moved = r;
  moved.CallStatus = AOC_E_CS_TYPE_TRANSFERED;
  end(moved, false);
  // With no pulses known the full 95 s are rounded up to 4 x 30 = 120 on the port. User 7 is
  // missing from the result, since the status says that the leg was transferred.
  EXPECT_EQ("0,11,120", spent()) << "without the call's state all 95 s; a transferred leg spares the caller";
  Sent();
  Exec("update aoct_credits set spentsec=0");
  AOCT_S_RECORD tooLong = r;
  // 40000 does not fit into 16 signed bits and reads as 40000 - 65536 = -25536; a negative
  // duration charges nothing.
  tooLong.CallTime = AocRecordTime16(40000);
  end(tooLong, false);
  EXPECT_EQ("", spent()) << "above 32767 s the 16-bit CallTime reads negative";
  Sent();
  Exec("delete from aoct_tarif_names");
  end(r, false);
  EXPECT_EQ("", spent()) << "no tariff plan at all: nothing charged";
}

// Whether any tariff plan exists is kept from the last count (the DB ready's, then each of the tariff
// names' insert or delete notifications) instead of counted per charge; the charges stay the same.
TEST_F(AocRecordStorePg, AChargeAsksTheTariffPlansKeptFromTheirNotificationsNotTheTable) {
  AOCT_S_RECORD r = Answered();
  r.CallStatus = AOC_E_CS_TYPE_MESSAGE;
  r.CallTime = 0;
  AocDbContext ctx{};
  auto namesChanged = [&](DbItf* itf, uint32_t event) {
    KerMess* n = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_CREDIT_TABLE_CHANGED_IND, 64);
    // The notification names its table by the address of the table's descriptor, which is how the
    // module tells the tariff names from the credits under the same message id.
    const uint64_t table = reinterpret_cast<uint64_t>(&AOCT_TARIF_NAMES);
    KerMessAddIe(&n, &table, DBITF_IE_TABLE_DESC, 8);
    KerMessAddIe(&n, &event, DBITF_IE_EVENT, sizeof event);
    AocDbDispatch(itf, &ctx, n);
    KerMessRelease(n);
  };
  auto sent = [&](DbItf* itf) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_SMS_SENT_IND, 512);
    CcAocRecordAppend(&m, &r);
    AocDbSmsSent(itf, m);
    KerMessRelease(m);
  };
  // Station 3 is left out because the fixture starts it with one message spent.
  auto spent = [&] {
    return db_->Rows(
        "select objtype, objid, spentsms from aoct_credits where spentsms<>0 and objid<>3 order by objtype, "
        "objid");
  };
  ASSERT_TRUE(Run([&](DbItf* itf) {
    AocDbTariffPlansCount(itf);  // as at the DB ready
    sent(itf);
  }));
  EXPECT_EQ("0,11,1;2,7,1", spent());
  // The delete alone changes nothing for the module; it is the notification played next that makes
  // it count the plans again.
  Exec("delete from aoct_tarif_names");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    namesChanged(itf, 4);
    sent(itf);
  }));
  EXPECT_EQ("0,11,1;2,7,1", spent()) << "no tariff plan left: nothing charged";
  Exec("insert into aoct_tarif_names (id, name) values (1, 'plan')");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    namesChanged(itf, 1);
    sent(itf);
  }));
  EXPECT_EQ("0,11,2;2,7,2", spent()) << "a plan again";
  // The count is not part of ctx, as AocDbSmsSent works without one. It would outlive this test
  // and is dropped here so that a later one does not meet it.
  AocDbTariffPlansForget();
}

TEST_F(AocRecordStorePg, HistoryRequestsAreAnsweredAndARemovalClearsOneHistory) {
  const int32_t ref = Store(Answered());
  ASSERT_GT(ref, 0);
  Sent();
  AocDbContext ctx{};
  // Sends one history request with just the fields that are given, so the same helper also plays
  // requests whose field is absent. The reference goes in without a terminating zero.
  auto ask = [&](uint16_t id, const IE_S_AOC_HISTORY_PARAMS* p, const char* reference,
                 const IE_S_AOC_HISTORY_DEL_CONF_MSG_PARAMS* conf = nullptr, bool user = false) {
    EXPECT_TRUE(Run([&](DbItf* itf) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, id, 256);
      if (reference) KerMessAddIe(&m, reference, IE_REFERENCE, uint32_t(strlen(reference)));
      if (p) KerMessAddIe(&m, p, AOC_IE_HISTORY_PARAMS, sizeof *p);
      if (conf) KerMessAddIe(&m, conf, AOC_IE_HISTORY_DEL_CONF_MSG_PARAMS, sizeof *conf);
      const int32_t seven = 7;
      if (user) KerMessAddIe(&m, &seven, CC_IE_USER_ID, sizeof seven);
      m->SrcHandle = aoc_.handle;
      AocDbDispatch(itf, &ctx, m);
      KerMessRelease(m);
    }));
  };
  // Marks the end of what the requests so far sent (they were sent before their runs ended).
  auto sent = [&] {
    // The marker is sent after the requests have run on the worker, so Sent() returns their
    // answers and then stops.
    KerMessSend(KerMessNew(99, 0, 8), aoc_.handle);
    return Sent();
  };
  // Looks through all messages received so far, including those Sent() has already passed, and
  // returns the latest with this group and id, or null.
  auto last = [&](uint16_t group, uint16_t id) {
    std::lock_guard<std::mutex> l(aoc_.mu);
    KerMess* found = nullptr;
    for (KerMess* m : aoc_.got)
      if (m->Group == group && m->Id == id) found = m;
    return found;
  };
  auto referenceOf = [](KerMess* m) {
    void* f = KerMessFindIe(m, IE_REFERENCE);
    // The reference has no terminating zero, so its length has to come from the field's header.
    return f ? std::string(static_cast<const char*>(f), size_t(KerIeHeader(f)->Len)) : std::string("none");
  };

  IE_S_AOC_HISTORY_PARAMS p{7, 0, 1000000, 1, 0, 0};
  ask(AOC_GET_USER_HISTORY_REQ, &p, "q1");
  ask(AOC_GET_USER_HISTORY_REQ, nullptr, "q2");
  ask(AOC_GET_USER_HISTORY_COUNTS_REQ, nullptr, "q3", nullptr, true);
  ask(AOC_GET_USER_HISTORY_COUNTS_REQ, nullptr, "q4");
  // Four requests bring two answers, 25 for the history and 29 for the counts; "q2" came without
  // its parameters and "q4" without a user.
  EXPECT_EQ("25:-1 29:-1", sent()) << "requests without their field get no answer";
  KerMess* history = last(KER_MESS_GROUP_AOC, AOC_GET_USER_HISTORY_CONF);
  ASSERT_NE(nullptr, history);
  EXPECT_EQ("q1", referenceOf(history));
  auto* counts = static_cast<IE_S_AOC_HISTORY_COUNTS*>(KerMessFindIe(history, AOC_IE_HISTORY_COUNTS));
  ASSERT_NE(nullptr, counts);
  EXPECT_EQ(0, counts->Dialed + counts->Received + counts->Missed);
  EXPECT_EQ("q3", referenceOf(last(KER_MESS_GROUP_AOC, AOC_GET_USER_HISTORY_COUNTS_CONF)));

  const std::string query =
      "select dialvalid, recvvalid from aoct_records where reference=" + std::to_string(ref);
  const char* valid = query.c_str();
  // The second value chooses the history: 0 takes the record out of the dialled one and 1, further
  // down, out of the received one. The row itself stays, and one flag is cleared each time.
  IE_S_AOC_HISTORY_PARAMS dialed{7, 0, 0, 0, 1, ref};
  ask(AOC_DEL_USER_HISTORY_REQ, &dialed, "d1");
  EXPECT_EQ("27:-1", sent());
  EXPECT_EQ("d1", referenceOf(last(KER_MESS_GROUP_AOC, AOC_DEL_USER_HISTORY_CONF)));
  EXPECT_EQ("f,t", db_->Rows(valid)) << "out of the dialled history only";
  IE_S_AOC_HISTORY_DEL_CONF_MSG_PARAMS conf{};
  conf.MsgGroup = 77;
  conf.MsgId = 5;
  // Sixteen bytes fill the array without room for a zero, and the length claims 40. The reference
  // in the confirmation must be the 16 characters "given-reference-" and must not run on into the
  // fields behind.
  memcpy(conf.Reference, "given-reference-too-long", 16);
  conf.ReferenceLen = 40;  // cut to the 16 bytes the record holds
  conf.ThreadHandle = uint32_t(aoc_.handle);
  IE_S_AOC_HISTORY_PARAMS received{7, 1, 0, 0, 1, ref};
  ask(AOC_DEL_USER_HISTORY_REQ, &received, "d2", &conf);
  sent();
  EXPECT_EQ("f,f", db_->Rows(valid));
  KerMess* own = last(77, 5);
  ASSERT_NE(nullptr, own) << "the confirmation goes where the request said";
  EXPECT_EQ("given-reference-", referenceOf(own));
}

TEST_F(AocRecordStorePg, AShortMessageIsChargedToPortAndSender) {
  AOCT_S_RECORD r = Answered();
  r.CallStatus = AOC_E_CS_TYPE_MESSAGE;
  r.CallTime = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_SMS_SENT_IND, 512);
    CcAocRecordAppend(&m, &r);
    AocDbSmsSent(itf, m);
    // The first message already holds its own copy of the record, so changing r affects the second
    // alone. Port 12 is free, and the sender's total stays at 1 as well: a free port spares the
    // user too.
    r.Called.Port = 12;  // not charged
    KerMess* free = KerMessNew(KER_MESS_GROUP_AOC, AOC_TARIF_SMS_SENT_IND, 512);
    CcAocRecordAppend(&free, &r);
    AocDbSmsSent(itf, free);
    KerMessRelease(m);
    KerMessRelease(free);
  }));
  EXPECT_EQ("0,11,1;2,7,1",
            db_->Rows("select objtype, objid, spentsms from aoct_credits where spentsms<>0 and "
                      "objid<>3 order by objtype, objid"));
}

TEST(AocCalls, StateLivesUntilTheLastDestinationEnds) {
  AocCalls calls;
  // The table's functions expect the caller to hold its lock, so the whole test runs under it.
  std::lock_guard<std::mutex> l(calls.Mu);
  EXPECT_EQ(nullptr, AocCallsFind(&calls, 3, false));
  // With true a missing entry is created, with false it is not. A new state has the tariff -1,
  // which stands for none chosen yet.
  AocCreditHlp* h = AocCallsFind(&calls, 3, true);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(-1, h->PortTarif);
  // Two destinations share the state, so the first release has to keep it and the second removes
  // it.
  h->Refs = 2;
  AocCallsRelease(&calls, 3);
  EXPECT_NE(nullptr, AocCallsFind(&calls, 3, false));
  AocCallsRelease(&calls, 3);
  EXPECT_EQ(nullptr, AocCallsFind(&calls, 3, false));
}

TEST(AocDbModule, RegistersAsTheParallelModuleOfGroup63) {
  const DbModDesc* d = AocDbModuleDesc();
  EXPECT_EQ(63, d->Id);
  EXPECT_STREQ("AOC", d->Name);
  EXPECT_EQ(1u, d->Parallel);
  // The size has to match the struct that the module's functions take as their context.
  EXPECT_EQ(sizeof(AocDbContext), d->CtxSize);
}

// A port with a SIM card: the GSM area's tables made here with only the columns read. Port 10 holds
// SIM 4 (number "4201"); the SIM has its own credit object on the same plan, with credit 1.
class AocSimCreditPg : public AocChargeDbPg {
 protected:
  void GsmTables() {
    Exec("create table gsmt_info (port integer primary key, simnum varchar(255))");
    Exec("create table gsmt_sim (id integer primary key, simnum varchar(255))");
    // SIM 5 and port 11 both have an empty number. Were empty numbers compared like others, the
    // two would match, which the tests rule out.
    Exec("insert into gsmt_sim (id, simnum) values (4, '4201'), (5, '')");
    Exec("insert into gsmt_info (port, simnum) values (10, '4201'), (11, '')");
    Exec("insert into aoct_credit_objs (objtype, objid, tarifnameid) values (3, 4, 1)");
    Exec("insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) values (3, 4, 1, 100, 0)");
  }
  // Plays the look for the GSM tables at the ready indication. Its result is kept, so tables
  // created later are not used before the next check.
  void Check() {
    ASSERT_TRUE(Run([](DbItf* itf) { AocDbSimTablesCheck(itf); }));
  }
  std::string SpentOf(int type, int id) {
    return db_->Value(("select spentsec from aoct_credits where objtype=" + S(type) + " and objid=" + S(id))
                          .c_str());
  }
};

TEST_F(AocSimCreditPg, APortWithASimIsChargedOnTheSimsCreditObjectElseOnItsOwn) {
  Tariff(0, 0, 10, 0);
  Check();
  Call({30});
  EXPECT_EQ("30", SpentOf(0, 10)) << "without the GSM tables the port's own credit";

  // The tables are there now, but no check has run since, so another 30 s go to the port: 30 + 30
  // = 60.
  GsmTables();
  Call({30});
  EXPECT_EQ("60", SpentOf(0, 10)) << "the tables are looked for when the database is ready";
  Check();
  Call({30});
  EXPECT_EQ("30", SpentOf(3, 4)) << "the SIM's credit";
  EXPECT_EQ("60", SpentOf(0, 10));
  // 70 can come from the SIM alone, 100 - 30; the port's own credit would give 100 - 60 = 40.
  EXPECT_EQ("1:70", Answer({{Port(1, 10)}, {}})) << "the credit question asks the SIM's credit too";

  // The SIM's credit row stays, but without the credit object it has no plan, so the port pays and
  // the SIM keeps its 30.
  Exec("delete from aoct_credit_objs where objtype=3");
  Call({20});
  EXPECT_EQ("80", SpentOf(0, 10)) << "a SIM without a credit object: the port's own";
  EXPECT_EQ("30", SpentOf(3, 4));

  // SIM 5 gets a credit object so that a wrong match of the two empty numbers would find something
  // to charge and take the 20 s away from the port.
  Exec("insert into aoct_credit_objs (objtype, objid, tarifnameid) values (3, 5, 1)");
  Exec("update gsmt_info set simnum='' where port=10");
  Call({20});
  EXPECT_EQ("100", SpentOf(0, 10)) << "an empty SimNum names no SIM, also not one with an empty number";
  Exec("update gsmt_info set simnum='9999' where port=10");
  Call({20});
  EXPECT_EQ("120", SpentOf(0, 10)) << "a SimNum without its GSMT_SIM row";
}

TEST_F(AocSimCreditPg, AnExhaustedSimCreditNamesThePortThatHoldsTheSim) {
  strmtest::MessProbe aoc;
  aoc.Create("AocThreadProbe");
  GsmTables();
  Check();
  // No port holds SIM 5, and its credit is used up. The differing limits, 100 and 10, tell the two
  // rows apart when they arrive.
  Exec("insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) values (3, 5, 1, 10, 10)");
  const std::string held = db_->Value("select id from aoct_credits where objtype=3 and objid=4");
  const std::string loose = db_->Value("select id from aoct_credits where objtype=3 and objid=5");
  AocDbContext ctx{};
  ctx.AocThread = uint32_t(aoc.handle);
  ASSERT_TRUE(Run([&](DbItf* itf) {
    for (const std::string& id : {held, loose}) {
      KerMess* m = EventMess(AOC_TARIF_LIMIT_EXCEEDED_SEC_IND, std::stoi(id));
      AocDbCreditEvent(itf, &ctx, m);
      KerMessRelease(m);
    }
  }));
  size_t cursor = 0;
  struct Expect {
    int32_t Type, Id, LimitSec;
  };
  // For the SIM that port 10 holds, the message names the port as the object, while the limit of
  // 100 stays that of the SIM's credit. SIM 5 has no port to be replaced by and keeps its own type
  // and id.
  for (const Expect& e : {Expect{AOC_TARIF_OBJ_PORT, 10, 100}, Expect{AOC_TARIF_OBJ_SIM, 5, 10}}) {
    KerMess* m = aoc.Next(KER_MESS_GROUP_AOC, &cursor);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(AOC_TARIF_LIMIT_EXCEEDED_SEC_IND, m->Id);
    AOCT_S_CREDIT row{};
    memcpy(&row, KerMessFindIe(m, AOC_IE_CREDIT), sizeof row);
    EXPECT_EQ(e.Type, row.ObjType) << "a SIM held by no port stays as it is";
    EXPECT_EQ(e.Id, row.ObjId);
    EXPECT_EQ(e.LimitSec, row.LimitSec) << "the rest of the row is the credit's";
  }
}

}  // namespace
