// The charge statement on the test cluster: concurrent charges on one credit are never lost.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <thread>

#include "zrlib/call/aoc/AocTarif.h"
#include "zrlib/db/db/tests/PgFixture.h"

// Runs the SQL built for charging a credit against a real PostgreSQL server and checks the
// counters the row ends up with. The fixture gives each test a fresh database holding one credit
// row, and its helper sends one charge and reads back the row that the statement returns. One test
// lets several connections charge that row while another client updates it; the other checks the
// returned values in sequence. Without a configured cluster the tests are skipped.
void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

// The spent counters default to 0, so a row inserted with only its three key columns starts
// uncharged and the expected totals are plain sums.
constexpr const char* kCreditsTable =
    "create table AOCT_CREDITS (Id serial primary key, ObjType integer not null, ObjId integer not null, "
    "CreditId integer not null, TarifNameId integer default -1, LimitSecMon integer default -1, "
    "LimitSec integer default -1, SpentSec integer default 0, LimitPriceMultMon integer default 0, "
    "LimitPriceMult integer default -1, SpentPriceMult integer default 0, LimitSmsMon integer default -1, "
    "LimitSms integer default -1, SpentSms integer default 0, ReloadMonthDay integer default 1, "
    "Mode integer default 0, MaxSecReload integer default -1, MaxSmsReload integer default -1, "
    "MinSecToNewCall integer default -1, LastReloadTime bigint default 0)";

class AocChargePg : public ::testing::Test {
 protected:
  ClusterInfo cluster_;
  std::string db_;

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    // A database per test: ctest runs the tests of this suite at once.
    db_ = std::string("t_aoc_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    // PostgreSQL folds the unquoted name in the create statement to lower case, but a connection
    // takes its database name literally, so both must already be lower case.
    std::transform(db_.begin(), db_.end(), db_.begin(), [](char ch) { return char(tolower(ch)); });
    // Identifiers hold at most 63 bytes: 60 here plus the 3 of "_tz" just fit.
    db_ = db_.substr(0, 60);
    if (getenv("TZ")) db_ += "_tz";
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    // Dropping and creating are sent separately because neither may run inside a transaction
    // block; force ends sessions left over from an earlier run.
    admin.Exec(("drop database if exists " + db_ + " with (force)").c_str());
    ASSERT_TRUE(admin.Exec(("create database " + db_).c_str()));
    RawConn c(cluster_, db_.c_str());
    ASSERT_TRUE(c.Exec(kCreditsTable));
    ASSERT_TRUE(c.Exec("insert into AOCT_CREDITS (ObjType, ObjId, CreditId) values (0, 7, 1)"));
  }

  // One charge as the module writes it; the SpentSec the row has afterwards, -1 without a row.
  static int32_t Charge(RawConn& c, const std::string& sql, AocSegmentCharge charge, int32_t objType,
                        int32_t objId, int32_t creditId) {
    // These strings own the text that the pointer array refers to, so they must outlive the query.
    // Their order is that of the statement's parameters $1 to $5.
    const std::string v[5] = {std::to_string(charge.Sec), std::to_string(charge.PriceMult),
                              std::to_string(objType), std::to_string(objId), std::to_string(creditId)};
    const char* p[5] = {v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str()};
    PGresult* r = PQexecParams(c.Pg, sql.c_str(), 5, nullptr, p, nullptr, nullptr, 0);
    int32_t spent = -1;
    // A key that matches no credit yields zero rows and leaves -1, as does a failed statement.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
      spent = atoi(PQgetvalue(r, 0, PQfnumber(r, "spentsec")));
    PQclear(r);
    return spent;
  }
};

TEST_F(AocChargePg, TenCallsAndAnOutsideWriterLoseNoCharge) {
  // Ten calls of 55 s on {0, 0, 10} charge 60 s each, while another client adds 1 s 1000 times.
  const std::vector<AocTarifDesc> descs{[] {
    AocTarifDesc d;
    d.PayInterval = 10;
    d.Priority = 1;
    return d;
  }()};
  const std::string sql = AocChargeSql("public");
  std::vector<std::thread> calls;
  std::atomic<int> failures{0};
  for (int i = 0; i < 10; ++i) {
    calls.emplace_back([&] {
      // Each thread opens its own connection, since one libpq connection must not be used by
      // several threads at once.
      RawConn c(cluster_, db_.c_str());
      if (!c.ok()) {
        failures++;
        return;
      }
      std::vector<AocChargeResult> steps;
      steps.push_back(AocChargeCompute(descs, AocChargeMode::FIRST, 0, kAocPulseSec, true));
      int32_t pulses = 0;
      for (int32_t at = kAocPulseSec; at <= 55; at += kAocPulseSec)
        steps.push_back(AocChargeCompute(descs, AocChargeMode::PERIODIC, pulses++, kAocPulseSec, true));
      steps.push_back(AocChargeCompute(descs, AocChargeMode::FINAL, pulses, 55, true));
      for (const AocChargeResult& s : steps)
        for (const AocSegmentCharge& ch : s.Charges)
          if (Charge(c, sql, ch, AOC_TARIF_OBJ_PORT, 7, 1) < ch.Sec) failures++;
    });
  }
  std::thread outside([&] {
    RawConn c(cluster_, db_.c_str());
    for (int i = 0; i < 1000; ++i)
      if (!c.Exec("update AOCT_CREDITS set SpentSec=SpentSec+1 where ObjId=7")) failures++;
  });
  for (std::thread& t : calls) t.join();
  outside.join();
  EXPECT_EQ(0, failures.load());
  RawConn c(cluster_, db_.c_str());
  // 10 calls of 60 s plus 1000 single seconds give 1600; a lost update would leave less.
  EXPECT_EQ("1600,0", c.Rows("select SpentSec, SpentPriceMult from AOCT_CREDITS where ObjId=7"));
}

TEST_F(AocChargePg, TheReturnedRowIsTheOneAfterTheChargeAndAMissingCreditChargesNothing) {
  RawConn c(cluster_, db_.c_str());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(60, Charge(c, AocChargeSql("public"), {60, 120}, AOC_TARIF_OBJ_PORT, 7, 1));
  EXPECT_EQ(70, Charge(c, AocChargeSql("public"), {10, 20}, AOC_TARIF_OBJ_PORT, 7, 1));
  EXPECT_EQ(-1, Charge(c, AocChargeSql("public"), {10, 20}, AOC_TARIF_OBJ_USER, 7, 1));
  EXPECT_EQ(70, Charge(c, AocSmsChargeSql("public"), {1, 5}, AOC_TARIF_OBJ_PORT, 7, 1))
      << "a message adds no seconds";
  // Price adds up over all successful charges, 120 + 20 + 5 = 145, while the rejected user charge
  // leaves no trace.
  EXPECT_EQ("70,145,1", c.Rows("select SpentSec, SpentPriceMult, SpentSms from AOCT_CREDITS"));
}

}  // namespace
