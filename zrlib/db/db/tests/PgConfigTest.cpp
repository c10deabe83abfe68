// Connector settings that need no server: connection keywords, address forms, database names and
// the concurrency classes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zrlib/db/db/DbPg.h"

namespace {

// Turns the parallel arrays into a map, so tests can look a keyword up without depending on its
// position. The values are copied into strings because the arrays and the timeout buffer end with
// this call.
std::map<std::string, std::string> Keywords(const DbPgConfig& config, const char* dbname) {
  const char* k[8];
  const char* v[8];
  char timeout[16];
  int n = DbPgConnKeywords(&config, dbname, k, v, timeout);
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out[k[i]] = v[i];
  // libpq finds the end of a keyword array by its null entry, so one must follow the last of the n
  // keywords.
  EXPECT_EQ(k[n], nullptr);
  return out;
}

// libpq uses hostaddr without a name lookup, while host may need one. A colon alone does not make
// an address: "abc:def" is still a name, and the hexadecimal form comes out dotted.
TEST(DbPgConfigTest, NumericAddressesGoToHostaddrAndNamesToHost) {
  struct Case {
    const char* addr;
    const char* keyword;
    const char* value;
  } cases[] = {
      {"127.0.0.1", "hostaddr", "127.0.0.1"}, {"0x7f000001", "hostaddr", "127.0.0.1"},
      {"::1", "hostaddr", "::1"},             {"localhost", "host", "localhost"},
      {"db.example", "host", "db.example"},   {"abc:def", "host", "abc:def"},
  };
  for (const Case& c : cases) {
    DbPgConfig config{c.addr, 5432, "qovpro", nullptr, nullptr, 20, 1};
    auto k = Keywords(config, "qovpro");
    EXPECT_EQ(k[c.keyword], c.value) << c.addr;
    // The other keyword must be absent, so each address travels under one of the two only.
    EXPECT_EQ(k.count(std::string(c.keyword) == "host" ? "hostaddr" : "host"), 0u) << c.addr;
  }
  DbPgConfig none{nullptr, 5432, "qovpro", nullptr, nullptr, 20, 1};
  auto k = Keywords(none, nullptr);
  EXPECT_EQ(k.count("host") + k.count("hostaddr") + k.count("dbname"), 0u);
}

// In a single connection string the blank, quote and equals sign would need escaping; as separate
// values they must arrive unchanged.
TEST(DbPgConfigTest, SettingsTravelAsKeywordsWhateverTheyHold) {
  DbPgConfig config{"127.0.0.1", 6543, "qovpro", "pa ss' word=x", "u ser", 20, -3};
  auto k = Keywords(config, "qovpro");
  EXPECT_EQ(k["password"], "pa ss' word=x");
  EXPECT_EQ(k["user"], "u ser");
  EXPECT_EQ(k["port"], "6543");
  EXPECT_EQ(k["dbname"], "qovpro");
  EXPECT_EQ(k["connect_timeout"], "1");  // 0 or less becomes 1
}

TEST(DbPgConfigTest, DatabaseNamesMustBeLowerCaseIdentifiers) {
  for (const char* good : {"qovpro", "_x", "db_2"}) EXPECT_TRUE(DbPgDbNameValid(good)) << good;
  // The last name has 64 characters, one more than the 63 bytes PostgreSQL keeps of an identifier
  // by default.
  for (const char* bad : {"qovpro;drop", "", "2db", "Qov", "a b", "x\"y",
                          "a123456789012345678901234567890123456789012345678901234567890123"})
    EXPECT_FALSE(DbPgDbNameValid(bad)) << bad;
}

// In these rows reads get maxCon and changes get maxCon - 2, neither below 2. For 5 that gives 5
// and 3; for 3 the changes would be 1 and are raised to 2.
TEST(DbPgConfigTest, ClassSizesFollowMaxCon) {
  struct Case {
    int32_t maxCon;
    uint32_t reads, changes;
  } cases[] = {{0, 2, 2}, {1, 2, 2}, {2, 2, 2}, {3, 3, 2}, {5, 5, 3}, {20, 20, 18}, {40, 40, 38}};
  for (const Case& c : cases) {
    uint32_t sizes[2];
    DbPgClassSizes(c.maxCon, sizes);
    EXPECT_EQ(sizes[0], c.reads) << c.maxCon;
    EXPECT_EQ(sizes[1], c.changes) << c.maxCon;
  }
}

}  // namespace

namespace {

// The steps share one reporter and build on each other, so their order matters. The refusal comes
// three times before another error replaces it; the recovery then counts only the latest error,
// hence 1 failed attempt and not 4.
TEST(DbPgConnReporterTest, ARepeatedErrorIsSaidOnceOnOneLineAndTheRecoveryWithItsCount) {
  const std::string refused =
      "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n\tIs the server running?";
  // The line break and tab of the server's message become "; ", which keeps the report on one
  // line.
  const std::string flat = "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused; Is the "
                           "server running?";
  struct Step {
    const char* name;
    const char* server;  // null: the attempt connected
    std::string said;
  };
  const Step steps[] = {
      {"a first success says nothing", nullptr, ""},
      {"the first failure is said, on one line", refused.c_str(), "DB conn error:" + flat},
      {"the same again says nothing", refused.c_str(), ""},
      {"and again", refused.c_str(), ""},
      {"another error is said with the count of the one before",
       "FATAL:  the database system is starting up",
       "DB conn error:FATAL:  the database system is starting up (the previous error came 3 times in all)"},
      {"the recovery is said once", nullptr,
       "DB conn: connected again after 1 failed attempt with \"FATAL:  the database system is starting up\""},
      {"later successes say nothing", nullptr, ""},
  };
  DbPgConnReporter reporter;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.server ? reporter.Failed(step.server) : reporter.Connected(), step.said);
  }
}

// Each new segment is one parameter, and the secret mark applies to the segment being filled. The
// null third value is shown as empty quotes.
TEST(DbPgTraceTest, TracedTextShowsValuesButNeverASecretOne) {
  DbSqlStack stack;
  DbSqlStackInit(&stack, nullptr);
  DbSql* sql = &stack.Sql;
  DbSqlNewSegment(sql);
  DbSqlAppend(sql, "visible");
  DbSqlNewSegment(sql);
  DbSqlAppend(sql, "hunter2");
  DbSqlMarkSecret(sql);
  DbSqlNewSegment(sql);
  DbSqlAppend(sql, nullptr);
  EXPECT_EQ(DbPgTracedText("insert into T values ($1,$2,$3)", sql),
            "insert into T values ($1,$2,$3)\n'visible','***',''");
  // Without parameters the text comes back alone, with no line of values after it.
  EXPECT_EQ(DbPgTracedText("select 1", nullptr), "select 1");
}

}  // namespace

#include <atomic>
#include <thread>
#include <vector>

#include "zrlib/db/db/DbItfInternal.h"

namespace {

TEST(DbSemaphoreTest, EachUnitReleasedLetsOneWaiterThroughAndTimedWaitsEnd) {
  DbSemaphore sem(0);
  // No unit exists yet, so this wait can only end by its timeout.
  EXPECT_FALSE(sem.try_acquire_for(std::chrono::milliseconds(5)));
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&]() {
      sem.acquire();
      through++;
    });
  sem.release();
  // With the single release before, three units are out for four waiters.
  sem.release(2);
  while (through.load() < 3) std::this_thread::yield();
  EXPECT_FALSE(sem.try_acquire_for(std::chrono::milliseconds(5)));  // the fourth waiter still waits
  // Read after the timed wait, which gives a waiter let through by mistake a few milliseconds to
  // show up in the count.
  EXPECT_EQ(through.load(), 3);
  // The fourth waiter needs this unit before the joins, or they would never return.
  sem.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), 4);
}

}  // namespace
