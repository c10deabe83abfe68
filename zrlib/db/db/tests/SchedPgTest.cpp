// Scheduler calendars against the test cluster: schedulers written with SQL are expanded by the
// connector module's timer into calendar entries, and a scheduler's start and end reach the modules
// subscribed to its type through the change listener. Run again under TZ=Europe/Berlin.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>
#include <string>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbItfUpgrade.h"

namespace {

constexpr uint16_t kSchedGroup = 93;
std::atomic<int> g_started{0};
std::atomic<int> g_ended{0};

bool InBerlin() {
  const char* tz = getenv("TZ");
  return tz && std::string(tz) == "Europe/Berlin";
}

}  // namespace

void DbItfTestExtraRegistrations(DbItf* itf) {
  DbModDesc d{};
  d.Id = kSchedGroup;
  d.Name = "SchedModule";
  d.CtxSize = 8;
  d.Init = [](DbItf* i, void*) { ApiDbItfSchedulerSubscribe(i, 0, 7); };
  d.Handler = [](DbItf*, void*) {
    KerMess* m = ApiDbItfCurrentMess();
    auto* e = static_cast<DBITF_S_SCHEDULER_EVENT*>(KerMessFindIe(m, DBITF_IE_SCHEDULER_EVENT));
    if (m->Id != 7 || !e || e->Id != 42) return;
    if (e->EventType == DBITF_E_SCHEDULER_EVENT_TYPE_STARTED) g_started++;
    if (e->EventType == DBITF_E_SCHEDULER_EVENT_TYPE_ENDED) g_ended++;
  };
  ApiDbItfModuleRegister(itf, &d);
}

namespace {

class SchedTest : public DbItfTest {
 protected:
  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    g_started = g_ended = 0;
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    // The test's session sees the wall clock of the process, as the layer's sessions do.
    if (const char* tz = getenv("TZ")) Sql(std::string("set TimeZone='") + tz + "'");
  }

  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void Sql(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << PQerrorMessage(db_->Pg); }

  // A scheduler with one time; returns its id. Columns not named keep the table's defaults.
  std::string Scheduler(std::string columns, std::string values, const std::string& time) {
    for (const char* reference : {"openinghoursid", "exceptiongroupid"})
      if (columns.find(reference) == std::string::npos) {
        columns += std::string(", ") + reference;
        values += ", -1";
      }
    std::string id = Value("insert into db_itf_schedulers (started, endscheduler, generateid, enable, name, type, "
                           "extid, negative, " + columns + ") values (false, '9999-01-01', 0, true, 's', 0, 42, "
                           "false, " + values + ") returning id");
    EXPECT_FALSE(id.empty());
    Sql("insert into db_itf_scheduler_times (schedulerid, timeschedstarttype, timeschedendtype, "
        "relativestartoffset, relativeendoffset, timehourstart, timeminstart, length) values (" + id + ", " + time +
        ")");
    return id;
  }

  // The calendar of a scheduler once its generation ended: "start/length" in time order.
  std::string Calendar(const std::string& id) {
    EXPECT_TRUE(Eventually([&] { return Value("select generateid from db_itf_schedulers where id=" + id) == "0"; }))
        << "generation of scheduler " << id << " did not end";
    return Value("select string_agg(to_char(starttime, 'YYYY-MM-DD HH24:MI')||'/'||length, ',' order by starttime) "
                 "from db_itf_scheduler_calendar where schedulerid=" + id);
  }

  std::unique_ptr<RawConn> db_;
};

TEST_F(SchedTest, PatternsHolidaysExceptionsAndOpeningHoursGiveTheirCalendarEntries) {
  Sql("insert into db_itf_holidays (name, type, day, month, year) values ('Easter Monday', 2, 0, 0, 0)");
  Sql("insert into db_itf_exception_item (exceptiongroupid, type, day, month, year) values (5, 1, 24, 12, 0)");
  Sql("insert into db_itf_opening_hours_items (openinghoursid, active, daymask, timehourstart, timeminstart, length) "
      "values (7, true, 31, 8, 0, 600)");
  // Monthly on the 31st, no end: two years of months from 2027, 28 and 29 February, 30 April.
  std::string monthly = Scheduler("startdate, endtype, repeattype, monthlydayinmonth, monthlyrecure",
                                  "'2027-01-01', 0, 4, 31, 1", "0, 0, 0, 0, 10, 0, 15");
  // Working days from Friday 19 April 2030: the weekend and Easter Monday (22 April) are skipped.
  std::string working = Scheduler("startdate, endtype, endoccurencies, repeattype",
                                  "'2030-04-19', 1, 3, 1", "0, 0, 0, 0, 9, 30, 60");
  // Every day from 23 December: 24 December is an exception day, yet it counts as an occurrence.
  std::string exception = Scheduler("startdate, endtype, endoccurencies, repeattype, dayilyrecure, exceptiongroupid",
                                    "'2030-12-23', 1, 3, 2, 1, 5", "0, 0, 0, 0, 7, 0, 5");
  // Opening hours Monday to Friday 08:00 for ten hours; 30 minutes after opening until an hour
  // before closing. From Saturday 1 June 2030 the weekend has no opening hours.
  std::string relative = Scheduler("startdate, endtype, endoccurencies, repeattype, dayilyrecure, openinghoursid",
                                   "'2030-06-01', 1, 2, 2, 1, 7", "1, 2, 30, -60, 0, 0, 0");
  // 02:30 on 31 March 2030 does not exist in Berlin (clocks go from 02:00 to 03:00).
  std::string gap = Scheduler("startdate, endtype, endoccurencies, repeattype, dayilyrecure",
                              "'2030-03-30', 1, 3, 2, 1", "0, 0, 0, 0, 2, 30, 10");

  std::string months = Calendar(monthly);
  EXPECT_EQ(std::count(months.begin(), months.end(), ','), 23) << months;  // 24 months
  EXPECT_EQ(months.substr(0, 54), "2027-01-31 10:00/15,2027-02-28 10:00/15,2027-03-31 10:");
  EXPECT_NE(months.find("2027-04-30 10:00/15"), std::string::npos);
  EXPECT_NE(months.find("2028-02-29 10:00/15"), std::string::npos);
  EXPECT_NE(months.find("2028-12-31 10:00/15"), std::string::npos);
  EXPECT_EQ(Calendar(working), "2030-04-19 09:30/60,2030-04-23 09:30/60,2030-04-24 09:30/60");
  EXPECT_EQ(Calendar(exception), "2030-12-23 07:00/5,2030-12-25 07:00/5");
  EXPECT_EQ(Calendar(relative), "2030-06-03 08:30/510,2030-06-04 08:30/510");
  EXPECT_EQ(Calendar(gap), InBerlin() ? "2030-03-30 02:30/10,2030-04-01 02:30/10,2030-04-02 02:30/10"
                                      : "2030-03-30 02:30/10,2030-03-31 02:30/10,2030-04-01 02:30/10");
  EXPECT_EQ(Value("select count(*) from db_itf_schedulers_gen"), "0");
}

TEST_F(SchedTest, ChangingASchedulerMakesItsCalendarAgain) {
  std::string id = Scheduler("startdate, endtype, endoccurencies, repeattype, dayilyrecure",
                             "'2031-05-05', 1, 2, 2, 1", "0, 0, 0, 0, 6, 0, 5");
  EXPECT_EQ(Calendar(id), "2031-05-05 06:00/5,2031-05-06 06:00/5");
  Sql("update db_itf_schedulers set dayilyrecure=7 where id=" + id);
  EXPECT_EQ(Calendar(id), "2031-05-05 06:00/5,2031-05-12 06:00/5");
  Sql("update db_itf_schedulers set enable=false where id=" + id);
  EXPECT_EQ(Calendar(id), "");
  EXPECT_EQ(Value("select started from db_itf_schedulers where id=" + id), "f");
}

// A one-shot entry for the next local minute: the minute run starts the scheduler at that minute and
// ends it a minute later, and both reach the module subscribed to its type.
TEST_F(SchedTest, OneShotNextMinuteStartsAndEndsAtTheLocalMinute) {
  // Near the end of a minute the next one could begin before the entry is even written: start the
  // test in a fresh minute then.
  while (std::stoi(Value("select extract(second from localtimestamp)::int")) >= 45)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string next = Value("select to_char(date_trunc('minute', localtimestamp) + interval '1 minute', "
                           "'YYYY-MM-DD HH24:MI')");
  std::string hour = next.substr(11, 2), minute = next.substr(14, 2);
  std::string id = Scheduler("startdate, endtype, repeattype", "'" + next.substr(0, 10) + "', 1, 0",
                             "0, 0, 0, 0, " + hour + ", " + minute + ", 1");
  EXPECT_EQ(Calendar(id), next + "/1");
  EXPECT_EQ(g_started.load(), 0);
  ASSERT_TRUE(Eventually([] { return g_started.load() == 1; }, 90000));
  EXPECT_EQ(Value("select started from db_itf_schedulers where id=" + id), "t");
  // Started only once the local clock reached the minute.
  EXPECT_GE(Value("select to_char(localtimestamp, 'YYYY-MM-DD HH24:MI')"), next);
  ASSERT_TRUE(Eventually([] { return g_ended.load() == 1; }, 90000));
  EXPECT_EQ(Value("select started from db_itf_schedulers where id=" + id), "f");
}

// A stand-in for an application table whose rows hang on a scheduler through their time condition.
struct DepRec {
  int32_t Id;
  int32_t TimeCond;
};
const DbColumn kDepCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(DepRec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "TIMECOND", offsetof(DepRec, TimeCond), 4, nullptr, nullptr, 0, DB_KIND_TIME_CONDITION, -1},
};
const DbTable kDep = {"SCHED_DEP", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(DepRec), &kDepCols[0], &kDepCols[1],
                      nullptr, nullptr, 0, nullptr, 2, kDepCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbTable* const kDepTables[] = {&kDep, nullptr};

// One JSON member of a notification payload ("K" : 5 -> "5"; strings without their quotes).
std::string Member(const std::string& payload, const char* key) {
  size_t at = payload.find(std::string("\"") + key + "\"");
  if (at == std::string::npos) return "";
  at = payload.find(':', at) + 1;
  while (payload[at] == ' ' || payload[at] == '"') ++at;
  size_t end = payload.find_first_of("\",}", at);
  return payload.substr(at, end - at);
}

TEST_F(SchedTest, StartAndStopOfATimeConditionAnnounceTheRowsThatHangOnIt) {
  ASSERT_TRUE(Run([](DbItf* itf) {
    DbItfCatalog(itf)->Tables = DbItfTablesWith(kDepTables);
    ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
  }));
  auto scheduler = [&](const char* type, const char* negative) {
    return Value(std::string("insert into db_itf_schedulers (started, endscheduler, generateid, enable, name, type, "
                             "extid, negative, openinghoursid, exceptiongroupid) values (false, '9999-01-01', 0, "
                             "false, 's', ") + type + ", 42, " + negative + ", -1, -1) returning id");
  };
  std::string plain = scheduler("0", "false"), negative = scheduler("0", "true"), other = scheduler("1", "false");
  auto dep = [&](const std::string& tc) {
    return Value("insert into sched_dep (timecond) values (" + tc + ") returning id");
  };
  std::string a1 = dep(plain), a2 = dep(plain), n1 = dep(negative), o1 = dep(other);
  dep("-1");
  RawConn listener(cluster_, dbName_.c_str());
  ASSERT_TRUE(listener.Exec("listen subscribe"));

  Sql("update db_itf_schedulers set started=true where id=" + plain);     // a1, a2 appear
  Sql("update db_itf_schedulers set started=true where id=" + negative);  // n1 disappears
  Sql("update db_itf_schedulers set started=true where id=" + other);     // not a time condition
  Sql("update db_itf_schedulers set name='renamed' where id=" + plain);   // neither start nor stop
  Sql("update db_itf_schedulers set started=false where id=" + plain);    // a1, a2 disappear
  Sql("update db_itf_schedulers set negative=false where id=" + negative);  // started and no longer negative: n1 appears
  Sql("select pg_notify('subscribe', 'end')");

  std::vector<std::string> rows;
  int schedulerStarts = 0;
  ASSERT_TRUE(Eventually([&]() {
    PQconsumeInput(listener.Pg);
    bool end = false;
    while (PGnotify* n = PQnotifies(listener.Pg)) {
      std::string payload = n->extra;
      PQfreemem(n);
      if (payload == "end") end = true;
      std::string table = Member(payload, "T");
      if (table == "SCHED_DEP") {
        EXPECT_EQ(Member(payload, "C"), "2") << payload;
        EXPECT_EQ(Member(payload, "N"), "-1") << payload;
        rows.push_back(Member(payload, "E") + ":" + Member(payload, "K"));
      }
      if (table == "db_itf_schedulers" && (std::stol(Member(payload, "E")) & 256)) schedulerStarts++;
    }
    return end;
  }, 10000));
  // Within one start or stop the rows come in any order: compare per step.
  ASSERT_EQ(rows.size(), 6u) << ::testing::PrintToString(rows);
  std::sort(rows.begin(), rows.begin() + 2);
  std::sort(rows.begin() + 3, rows.begin() + 5);
  std::vector<std::string> first = {"1:" + a1, "1:" + a2};
  std::vector<std::string> second = {"4:" + a1, "4:" + a2};
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 2), first);
  EXPECT_EQ(rows[2], "4:" + n1);
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 3, rows.begin() + 5), second);
  EXPECT_EQ(rows[5], "1:" + n1);
  EXPECT_EQ(schedulerStarts, 3);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "1:" + o1) + std::count(rows.begin(), rows.end(), "4:" + o1), 0);
}

}  // namespace
