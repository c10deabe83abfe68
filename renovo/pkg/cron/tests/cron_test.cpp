/*
 * Checks the parsing of expressions, the next activation computed from them and the background
 * Scheduler. Every fixture test starts in UTC, because activations depend on the process-wide
 * zone; the daylight saving test switches to Berlin before it builds a time. Calendar results are
 * compared as FormatLocal text, so a mismatch shows readable dates with their offset. The
 * scheduler test is the one that waits on real time.
 */
#include "renovo/pkg/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace renovo::cron {
namespace {

// Builds a local time point from its calendar fields.
TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applies on that date. It converts
  // in the zone in force at the call, so UseZone has to come first.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC"); }
  void TearDown() override { UseZone("UTC"); }
  // The environment outlives a test, so SetUp and TearDown both put UTC back; tzset makes the C
  // library read the changed variable.
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

TEST_F(CronTest, NextActivationTable) {
  // In the 5/20 row the minutes are 5, 25 and 45, so after 0:46 the next is 1:05. In the row with
  // days 1 and 15 or weekday 3, Wednesday 2 December is not strictly later, and Wednesday the 9th
  // comes before the 15th.
  struct Case {
    const char* expr;
    TimePoint after, want;
  } cases[] = {
      {"0 0 3 * * *", Local(2026, 12, 17, 10, 0, 0), Local(2026, 12, 18, 3, 0, 0)},
      {"0 0 3 * * *", Local(2026, 12, 17, 2, 59, 59), Local(2026, 12, 17, 3, 0, 0)},
      // strictly after: an activation at `after` itself is skipped
      {"0 0 3 * * *", Local(2026, 12, 17, 3, 0, 0), Local(2026, 12, 18, 3, 0, 0)},
      {"*/15 * * * * *", Local(2026, 1, 1, 0, 0, 7), Local(2026, 1, 1, 0, 0, 15)},
      {"0 30 9 * * MON-FRI", Local(2026, 12, 19, 0, 0, 0), Local(2026, 12, 21, 9, 30, 0)},
      {"0 0 0 29 FEB ?", Local(2026, 3, 1, 0, 0, 0), Local(2028, 2, 29, 0, 0, 0)},
      {"0 0 12 31 * *", Local(2026, 4, 1, 0, 0, 0), Local(2026, 5, 31, 12, 0, 0)},
      {"0 5/20 * * * *", Local(2026, 1, 1, 0, 46, 0), Local(2026, 1, 1, 1, 5, 0)},
      {"0 0 0 1,15 * 3", Local(2026, 12, 2, 0, 0, 0), Local(2026, 12, 9, 0, 0, 0)},  // day OR weekday
      {"@monthly", Local(2026, 12, 17, 0, 0, 0), Local(2027, 1, 1, 0, 0, 0)},
      {"@weekly", Local(2026, 12, 17, 0, 0, 0), Local(2026, 12, 20, 0, 0, 0)},
      {"@every 1h30m", Local(2026, 12, 17, 0, 0, 0), Local(2026, 12, 17, 1, 30, 0)},
  };
  for (const auto& c : cases) {
    std::string error;
    auto s = Schedule::Parse(c.expr, &error);
    ASSERT_TRUE(s) << c.expr << ": " << error;
    auto next = s->Next(c.after);
    ASSERT_TRUE(next) << c.expr;
    EXPECT_EQ(FormatLocal(*next), FormatLocal(c.want)) << c.expr;
  }
}

TEST_F(CronTest, RejectsMalformedExpressions) {
  // Each field has its own range: hour 24, day 0, month 13 and weekday 7 are refused, as are a
  // step of 0, a reversed range and five or seven fields.
  for (const char* expr : {"", "0 3 * * *", "0 0 0 3 * * *", "60 * * * * *", "* * 24 * * *", "* * * 0 * *",
                           "* * * * 13 *", "* * * * * 7", "*/0 * * * * *", "5-1 * * * * *", "x * * * * *",
                           "@fortnightly", "@every", "@every 5x", "0 @daily"}) {
    std::string error;
    EXPECT_FALSE(Schedule::Parse(expr, &error)) << expr;
    EXPECT_FALSE(error.empty()) << expr;
  }
}

TEST_F(CronTest, ImpossibleDateNeverMatches) {
  std::string error;
  auto s = Schedule::Parse("0 0 0 30 2 *", &error);
  // Day 30 and month 2 are each in range, so the expression parses; only Next finds that they
  // never meet.
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Next(Local(2026, 1, 1, 0, 0, 0)));
}

TEST_F(CronTest, LocalZoneAcrossDaylightSaving) {
  UseZone("Europe/Berlin");
  std::string error;
  auto s = Schedule::Parse("0 30 2 * * *", &error);
  ASSERT_TRUE(s) << error;
  // 2:30 does not exist on 29 March 2026; the next real 2:30 is on 30 March.
  auto next = s->Next(Local(2026, 3, 28, 12, 0, 0));
  ASSERT_TRUE(next);
  EXPECT_EQ(FormatLocal(*next), "2026-03-30 02:30:00 +0200 CEST");
  // 2:30 happens twice on 25 October; it runs at the first of the two.
  auto autumn = s->Next(Local(2026, 10, 24, 12, 0, 0));
  ASSERT_TRUE(autumn);
  EXPECT_EQ(FormatLocal(*autumn), "2026-10-25 02:30:00 +0200 CEST");
  EXPECT_EQ(FormatLocal(Local(2026, 12, 17, 3, 0, 0)), "2026-12-17 03:00:00 +0100 CET");
}

TEST_F(CronTest, SchedulerFiresAtActivationNotAtAdd) {
  Scheduler scheduler;
  std::atomic<int> fired{0};
  std::string error;
  auto id = scheduler.Add(
      "* * * * * *", [&] { ++fired; }, &error);
  ASSERT_NE(id, 0u) << error;
  EXPECT_EQ(fired.load(), 0);
  // Two activations lie about two seconds away at most; 300 waits of 10 ms give them three.
  for (int i = 0; i < 300 && fired.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(fired.load(), 2);
  scheduler.Remove(id);
  int seen = fired.load();
  // Longer than the second between activations, so a job still registered would fire here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(fired.load(), seen);
  EXPECT_EQ(scheduler.JobCount(), 0u);

  EXPECT_EQ(scheduler.Add(
                "bad", [] {}, &error),
            0u);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace renovo::cron
