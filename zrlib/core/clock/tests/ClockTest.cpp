/*
 * Checks calendar arithmetic, time stamp conversion, the adjustable clock and the language table
 * through the functions of KerClock.h. Calendar cases compare fixed dates with known day numbers
 * and then convert back, so both directions are held to the same values. Local time cases run
 * under a time zone set by their fixture and restored afterwards. Clock cases pass in callbacks
 * that accept or refuse a new system time and count the calls in globals, which a test must reset
 * before it uses them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zrlib/core/clock/KerClock.h"

namespace {

// Builds the value from zeroed fields, so DayOfWeek stays 0 here. Nothing is range-checked, which
// lets a test pass an impossible date such as 30 February.
KER_S_TIME Date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  KER_S_TIME t{};
  t.Year = static_cast<uint16_t>(y);
  t.Month = static_cast<uint16_t>(m);
  t.Day = static_cast<uint16_t>(d);
  t.Hour = static_cast<uint16_t>(hh);
  t.Minute = static_cast<uint16_t>(mm);
  t.Second = static_cast<uint16_t>(ss);
  t.Microsecond = static_cast<uint32_t>(us);
  return t;
}

// Day 0 is 1858-11-17, and weekdays count from Sunday as 0: that day was a Wednesday, so 3. The
// rows include leap days in 1600 and 2000 and the day after 28 February 1900, a year without a
// leap day.
TEST(KerCalendarTest, KnownDayNumbersAndWeekdays) {
  struct Case {
    int y, m, d;
    int32_t mjd;
    int dow;
  } cases[] = {
      {1858, 11, 17, 0, 3},   {2000, 1, 1, 51544, 6},     {1601, 1, 1, -94187, 1},
      {1970, 1, 1, 40587, 4}, {1600, 2, 29, -94494, 2},   {2000, 2, 29, 51603, 2},
      {1, 1, 1, -678575, 1},  {9999, 12, 31, 2973483, 5}, {1900, 3, 1, 15079, 4},
  };
  for (const Case& c : cases) {
    KER_S_TIME t = Date(c.y, c.m, c.d);
    EXPECT_EQ(KerTimeToMjd(&t), c.mjd) << c.y << "-" << c.m << "-" << c.d;
    KER_S_TIME back{};
    KerMjdToDate(c.mjd, &back);
    EXPECT_EQ(back.Year, c.y);
    EXPECT_EQ(back.Month, c.m);
    EXPECT_EQ(back.Day, c.d);
    EXPECT_EQ(back.DayOfWeek, c.dow) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(KerCalendarTest, DayNumbersRoundTripOverTheWholeRange) {
  KER_S_TIME first = Date(1, 1, 1), last = Date(9999, 12, 31);
  int32_t expected = KerTimeToMjd(&first);
  // Covers 3652059 days, from -678575 to 2973483. The ASSERT forms stop at the first bad day
  // instead of reporting a failure for millions of them.
  for (int32_t day = expected; day <= KerTimeToMjd(&last); ++day) {
    KER_S_TIME t{};
    KerMjdToDate(day, &t);
    ASSERT_GE(t.Day, 1);
    ASSERT_LE(t.Day, KerDaysInMonth(t.Month, t.Year));
    ASSERT_EQ(KerTimeToMjd(&t), day);
  }
}

TEST(KerCalendarTest, DaysInMonth) {
  EXPECT_EQ(KerDaysInMonth(2, 1900), 28);
  EXPECT_EQ(KerDaysInMonth(2, 2000), 29);
  EXPECT_EQ(KerDaysInMonth(2, 1600), 29);
  EXPECT_EQ(KerDaysInMonth(2, 2024), 29);
  EXPECT_EQ(KerDaysInMonth(2, 2023), 28);
  EXPECT_EQ(KerDaysInMonth(4, 2023), 30);
  EXPECT_EQ(KerDaysInMonth(0, 2023), 0);
  EXPECT_EQ(KerDaysInMonth(13, 2023), 0);
}

TEST(KerCalendarTest, FiletimeConversions) {
  // 1970-01-01 00:00:00 UTC is 11644473600 s after 1601.
  KER_S_TIME t = Date(1970, 1, 1);
  KER_T_TIME_STAMP stamp = 0;
  KerTimeToFiletime(&t, &stamp);
  // Stamps count units of 100 ns, so 11644473600 s times 10000000 gives this value.
  EXPECT_EQ(stamp, 116444736000000000ULL);

  KER_S_TIME epoch{};
  KerTimeFromFiletime(0, &epoch);
  EXPECT_EQ(epoch.Year, 1601);
  EXPECT_EQ(epoch.Month, 1);
  EXPECT_EQ(epoch.Day, 1);
  EXPECT_EQ(epoch.DayOfWeek, 1);

  KER_S_TIME full = Date(2024, 2, 29, 23, 59, 58, 123456);
  KerTimeToFiletime(&full, &stamp);
  KER_S_TIME back{};
  KerTimeFromFiletime(stamp, &back);
  EXPECT_EQ(back.Year, 2024);
  EXPECT_EQ(back.Month, 2);
  EXPECT_EQ(back.Day, 29);
  EXPECT_EQ(back.Hour, 23);
  EXPECT_EQ(back.Minute, 59);
  EXPECT_EQ(back.Second, 58);
  EXPECT_EQ(back.Microsecond, 123456u);
  EXPECT_EQ(back.DayOfWeek, 4);

  // Microseconds are rounded from 100-ns units.
  KerTimeFromFiletime(stamp + 5, &back);
  // 123456 microseconds are 1234560 units; 5 more is exactly half a microsecond and must round up
  // to 123457, where truncation would give 123456.
  EXPECT_EQ(back.Microsecond, 123457u);
}

class KerLocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    // Kept apart from saved_, because a TZ that is set but empty differs from one that is not set,
    // and TearDown must restore the right one.
    had_ = tz != nullptr;
    // POSIX writes offsets west of UTC as positive, so CET-1 is one hour ahead of UTC. Summer time
    // runs from the last Sunday of March to the last Sunday of October. The rule is spelled out in
    // full, so no time zone database is needed; tzset makes the C library read it.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(KerLocalTimeTest, LocalFieldsFollowDaylightSaving) {
  // Noon is 11:00 UTC in January and 10:00 UTC in July. The 7 microseconds show that the part
  // below a second survives the conversion.
  KER_S_TIME winter = Date(2024, 1, 15, 12, 0, 0, 7);
  KER_S_TIME winterUtc = Date(2024, 1, 15, 11, 0, 0, 7);
  KER_T_TIME_STAMP a = 0, b = 0;
  ASSERT_EQ(KerTimeLocalToFiletime(&winter, &a), 1);
  KerTimeToFiletime(&winterUtc, &b);
  EXPECT_EQ(a, b);

  KER_S_TIME summer = Date(2024, 7, 15, 12, 0, 0);
  KER_S_TIME summerUtc = Date(2024, 7, 15, 10, 0, 0);
  ASSERT_EQ(KerTimeLocalToFiletime(&summer, &a), 1);
  KerTimeToFiletime(&summerUtc, &b);
  EXPECT_EQ(a, b);
}

TEST_F(KerLocalTimeTest, OutOfRangeLocalTimesFail) {
  // The 42 is a marker: a failed conversion must return 0 and leave the output as it was.
  KER_T_TIME_STAMP stamp = 42;
  KER_S_TIME past = Date(1900, 1, 1);
  KER_S_TIME future = Date(2100, 1, 1);
  KER_S_TIME badDay = Date(2023, 2, 30);
  EXPECT_EQ(KerTimeLocalToFiletime(&past, &stamp), 0);
  EXPECT_EQ(KerTimeLocalToFiletime(&future, &stamp), 0);
  EXPECT_EQ(KerTimeLocalToFiletime(&badDay, &stamp), 0);
  EXPECT_EQ(stamp, 42u);
}

int RefuseClock(KER_T_TIME_STAMP) {
  return 0;
}
int acceptedCalls = 0;
int AcceptClock(KER_T_TIME_STAMP) {
  ++acceptedCalls;
  return 1;
}

int changes = 0;
void CountChange() {
  ++changes;
}

TEST(KerClockTest, RefusedSystemClockKeepsAnOffsetAndTellsOfEveryChange) {
  changes = 0;
  KerClockStateInit(RefuseClock, CountChange);
  // One hour in units of 100 ns: 3600 s times 10000000.
  const int64_t hour = 36000000000LL;
  EXPECT_EQ(KerClockAdjust(hour), 0);
  EXPECT_EQ(KerClockOffset(), hour);
  KER_T_TIME_STAMP kernel = 0;
  KerClockNow(&kernel);
  int64_t ahead = static_cast<int64_t>(kernel - KerSystemTimeNow());
  // The two clocks are read one after the other, so a difference of up to 1e7 units, one second,
  // is allowed.
  EXPECT_NEAR(static_cast<double>(ahead), static_cast<double>(hour), 1e7);
  EXPECT_EQ(changes, 1);

  KerClockAdjust(-hour);
  // Adjustments add up: an hour forward and an hour back leave 0, yet the callback still counts
  // the second change.
  EXPECT_EQ(KerClockOffset(), 0);
  EXPECT_EQ(changes, 2);

  // Setting the clock moves the offset; the system clock is not tried again.
  KER_T_TIME_STAMP target = KerSystemTimeNow() + 2 * static_cast<uint64_t>(hour);
  EXPECT_EQ(KerClockSet(target), 0);
  KerClockNow(&kernel);
  EXPECT_NEAR(static_cast<double>(kernel), static_cast<double>(target), 1e7);
  EXPECT_EQ(changes, 3);
  KerClockStateFree();
}

TEST(KerClockTest, SettableSystemClockNeedsNoOffset) {
  acceptedCalls = 0;
  changes = 0;
  KerClockStateInit(AcceptClock, CountChange);
  EXPECT_EQ(KerClockAdjust(1000), 1);
  EXPECT_EQ(KerClockSet(KerSystemTimeNow()), 1);
  // Both the adjustment and the setting must reach the callback, and since it accepts them the
  // offset stays 0.
  EXPECT_EQ(acceptedCalls, 2);
  EXPECT_EQ(KerClockOffset(), 0);
  EXPECT_EQ(changes, 2);
  KerClockStateFree();
}

TEST(KerLocaleTest, CodesAndParents) {
  // This count must be changed together with the rows in LocaleRows.inc.
  EXPECT_EQ(KerLangTableSize(), 125);
  EXPECT_STREQ(KerLangIdToCode(KER_LANG_ID_EN), "en");
  EXPECT_STREQ(KerLangIdToCode(1033), "en-us");
  EXPECT_STREQ(KerLangIdToCode(KER_LANG_ID_CS), "cz");
  EXPECT_STREQ(KerLangIdToCode(KER_LANG_ID_FI), "fin");
  EXPECT_STREQ(KerLangIdToCode(4321), "unkn");
  EXPECT_EQ(KerLangIdParent(0), 0);
  EXPECT_EQ(KerLangIdParent(KER_LANG_ID_EN), 0);
  // 4321 has no row, so the parent falls back to English, 9.
  EXPECT_EQ(KerLangIdParent(4321), 9);
  EXPECT_EQ(KerLangIdParent(KER_LANG_ID_PT_BR), 2070);
  EXPECT_EQ(KerLangIdParent(KER_LANG_ID_AR_QA), 1025);
  EXPECT_EQ(KerLangIdParent(KER_LANG_ID_ES_PR), 1034);
  EXPECT_EQ(KerLangIdParent(KER_LANG_ID_ZH_CN), 9);
  EXPECT_EQ(KerLangIdParent(KER_LANG_ID_SR_LA), 3098);

  // Following parents ends at 9 and then 0 from every row.
  for (int id = 1; id < 65535; ++id) {
    // An id without a row would reach 9 in one step through the fallback and prove nothing about
    // the table. The limit of five steps below keeps a cycle among the parents from hanging the
    // test.
    if (std::string(KerLangIdToCode(static_cast<uint16_t>(id))) == "unkn") continue;
    uint16_t at = static_cast<uint16_t>(id);
    int steps = 0;
    while (at != 9 && steps < 5) at = KerLangIdParent(at), ++steps;
    EXPECT_EQ(at, 9) << id;
  }
}

}  // namespace
