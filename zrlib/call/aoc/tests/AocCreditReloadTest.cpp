// Credit reloads: the carry-over of each mode, the reload day rule in local dates and the catch-up
// of reloads missed while the server was down.
#include <gtest/gtest.h>

#include <string>

#include "zrlib/call/aoc/AocCreditReload.h"
#include "zrlib/call/aoc/tests/AocLocalZone.h"

namespace {

// Builds a credit row whose main allowance is seconds: no monthly price, messages unlimited (-1),
// and a maxReload of -1 puts no cap on the carry. LastReloadTime stays 0 from the
// zero-initialisation, which the catch-up test relies on for its last check.
AOCT_S_CREDIT Credit(int32_t mode, int32_t mon, int32_t limit, int32_t spent, int32_t maxReload = -1) {
  AOCT_S_CREDIT c{};
  c.Mode = mode;
  c.LimitSecMon = mon;
  c.LimitSec = limit;
  c.SpentSec = spent;
  c.MaxSecReload = maxReload;
  c.LimitPriceMultMon = 0;
  c.LimitPriceMult = -1;
  c.LimitSmsMon = -1;
  c.LimitSms = -1;
  c.MaxSmsReload = -1;
  c.ReloadMonthDay = 1;
  return c;
}

TEST(AocCreditReload, EachModeCarriesWhatItAllows) {
  struct Case {
    const char* name;
    AOCT_S_CREDIT before;
    int32_t limitSec;
  };
  // With 100 a month and 70 of 100 left, mode 2 gives 100 + 70 = 170; an untouched 170 would give
  // 270 and is cut to 200. Mode 1 starts from 200 and takes off the 30 spent, and a cap of 50
  // leaves 100 + 50 = 150. A limit of -1 means unlimited.
  const Case cases[] = {
      {"transferred first: the unspent part is added", Credit(2, 100, 100, 30), 170},
      {"transferred first: at most twice the allowance", Credit(2, 100, 170, 0), 200},
      {"transferred first: the carry cut to MaxSecReload", Credit(2, 100, 100, 30, 20), 120},
      {"new first: twice the allowance less the spent part", Credit(1, 100, 100, 30), 170},
      {"new first: MaxSecReload reached", Credit(1, 100, 100, 30, 50), 150},
      {"new first: an old limit below the allowance carries nothing", Credit(1, 100, 80, 30), 100},
      {"no transfer: the allowance", Credit(0, 100, 170, 30), 100},
      {"an unlimited allowance stays unlimited", Credit(2, -1, 50, 30), -1},
      {"no allowance and nothing left: none", Credit(0, 0, 30, 30), 0},
      {"no allowance: what is left stays", Credit(2, 0, 30, 10), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AOCT_S_CREDIT n = AocCreditReload(c.before);
    EXPECT_EQ(c.limitSec, n.LimitSec);
    EXPECT_EQ(0, n.SpentSec);
    EXPECT_EQ(0, n.SpentSms);
    EXPECT_EQ(0, n.SpentPriceMult);
  }
  // Mode 2 carries the price as well: 500 + (500 - 200) = 800, still under twice the 500. The
  // message limit drops to 0 although 10 a month are set, because the row has a monthly price.
  AOCT_S_CREDIT price = Credit(2, 0, 0, 0);
  price.LimitPriceMultMon = 500;
  price.LimitPriceMult = 500;
  price.SpentPriceMult = 200;
  price.LimitSmsMon = 10;
  price.LimitSms = 10;
  const AOCT_S_CREDIT n = AocCreditReload(price);
  EXPECT_EQ(800, n.LimitPriceMult);
  EXPECT_EQ(0, n.LimitSms) << "a price-based credit allows no messages";
}

class AocReloadDay : public ::testing::Test {
 protected:
  // Takes calendar numbers; AocDate counts years from 1900 and months from 0, and S() turns them
  // back for the comparison.
  static AocDate D(int y, int m, int d) { return {y - 1900, m - 1, d}; }
  static std::string S(const AocDate& d) {
    return std::to_string(d.Year + 1900) + "-" + std::to_string(d.Month + 1) + "-" + std::to_string(d.Day);
  }
  AocLocalZone zone_{"Europe/Berlin"};
};

TEST_F(AocReloadDay, DaysOfTheMonthAndWeekdayCodes) {
  struct Case {
    const char* name;
    int32_t r;
    AocDate after;
    const char* next;
    const char* afterPeriod;
  };
  // The search starts after the given day, so the 15th asked on the 15th gives the next month.
  // April 31 runs over into May 1, and one period on from there June 31 becomes July 1. Adding 128
  // to a weekday letter doubles the step from 7 to 14 days.
  const Case cases[] = {
      {"later this month", 15, D(2026, 4, 14), "2026-4-15", "2026-5-15"},
      {"on the day: next month", 15, D(2026, 4, 15), "2026-5-15", "2026-6-15"},
      {"day 31 in April runs into May", 31, D(2026, 4, 15), "2026-5-1", "2026-7-1"},
      {"Sunday after a Sunday", 'A', D(2026, 12, 20), "2026-12-27", "2027-1-3"},
      {"Wednesday", 'D', D(2026, 12, 20), "2026-12-23", "2026-12-30"},
      {"every second Sunday", 'A' | 128, D(2026, 12, 20), "2027-1-3", "2027-1-17"},
      {"a code of no weekday: every day", 'Z', D(2026, 12, 31), "2027-1-1", "2027-1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AocDate next{};
    ASSERT_TRUE(AocReloadNext(c.r, c.after, &next));
    EXPECT_EQ(c.next, S(next));
    EXPECT_EQ(c.afterPeriod, S(AocReloadAfterPeriod(c.r, next)));
  }
  AocDate none{};
  EXPECT_FALSE(AocReloadNext(0, D(2026, 1, 1), &none));
  EXPECT_FALSE(AocReloadNext(-3, D(2026, 1, 1), &none));
}

TEST_F(AocReloadDay, MissedReloadsAreCaughtUpAtMostTwice) {
  // Reloads fall on the first of the month here. From October 10 to noon on December 20 two firsts
  // have passed: 100 + 70 = 170, then 270 cut to 200. From July 10 five have passed, yet the count
  // stops at two.
  const time_t now = AocDateStart(D(2026, 12, 20)) + 12 * 3600;
  struct Case {
    const char* name;
    AocDate last;
    int32_t reloads, limitSec;
  };
  const Case cases[] = {
      {"two months back", D(2026, 10, 10), 2, 200},
      {"five months back", D(2026, 7, 10), 2, 200},
      {"one reload date passed", D(2026, 11, 10), 1, 170},
      {"none passed", D(2026, 12, 5), 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AOCT_S_CREDIT row = Credit(2, 100, 100, 30);
    row.LastReloadTime = AocStampOf(AocDateStart(c.last) + 3600);
    EXPECT_EQ(c.reloads, AocCreditCatchUp(&row, now));
    EXPECT_EQ(c.limitSec, row.LimitSec);
    EXPECT_EQ(c.reloads ? 0 : 30, row.SpentSec);
    if (c.reloads) {
      EXPECT_EQ(AocStampOf(now), row.LastReloadTime);
    }
  }
  AOCT_S_CREDIT never = Credit(2, 100, 100, 30);
  EXPECT_EQ(0, AocCreditCatchUp(&never, now)) << "a credit never reloaded waits for its day";
}

}  // namespace
