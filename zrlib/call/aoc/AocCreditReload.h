// Credit reloads: the values a credit gets on its reload day (with the carry-over its mode allows)
// and the reload day rule, in local calendar dates. Pure functions over a credit row and dates, so
// the module and its tests share them.
//
// Reload day R: 1-31 a day of the month (a day past the month's end runs into the next month);
// 32 or more a weekday code, W = (R & 127) - 65 with 'A' Sunday ... 'G' Saturday, bit 7 every
// second week, any other W every day; 0 or less no reload. Reloads happen at 00:00:00 local time.
#pragma once

#include <cstdint>
#include <ctime>

#include "zrlib/call/aoc/AocDbTables.h"

// The reloaded values of a credit row o (the Spent columns 0, the limits by its mode).
AOCT_S_CREDIT AocCreditReload(const AOCT_S_CREDIT& o);

// A local calendar date (tm_mday 1-31, tm_mon 0-11, tm_year since 1900).
struct AocDate {
  int32_t Year, Month, Day;
};
AocDate AocDateOf(time_t t);
// 00:00:00 local time of the date.
time_t AocDateStart(const AocDate& d);
// The first reload date after the date `after` by reload day r; false when r gives no reload.
bool AocReloadNext(int32_t r, const AocDate& after, AocDate* next);
// The reload date one period (a month, one or two weeks, a day) after a reload date.
AocDate AocReloadAfterPeriod(int32_t r, const AocDate& reload);
// The stamp form of LastReloadTime (100-ns units since 1601-01-01) and back.
int64_t AocStampOf(time_t t);
time_t AocTimeOfStamp(int64_t stamp);

// Setting up a credit's alarm: when its LastReloadTime is set and reload dates have passed since,
// the row is reloaded (LastReloadTime now), at most twice. Returns the number of reloads made.
int32_t AocCreditCatchUp(AOCT_S_CREDIT* row, time_t now);
