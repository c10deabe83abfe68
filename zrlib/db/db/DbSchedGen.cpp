// Scheduler calendar generation. All dates here are local wall-clock times in 100-ns units since
// 1601-01-01 (the form of the database's timestamps), so day arithmetic is plain arithmetic on days.
#include "zrlib/db/db/DbSchedGen.h"

#include <ctime>
#include <random>
#include <set>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbItfChangeTables.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbItfUpgrade.h"

namespace {

// Durations below are built from these two units; a minute is 60 seconds of 10,000,000 ticks.
constexpr int64_t kDay = int64_t(KER_TIME_UNITS_PER_DAY);
constexpr int64_t kMinute = 600000000LL;
// Limits day steps over the whole generation, since the count is saved between runs. Passing it
// ends the generation.
constexpr int32_t kMaxDaySteps = 4000;
// Limits the work of a single run, since RunCounter starts at 0 each time. Passing it merely
// suspends the generation.
constexpr int32_t kMaxRunEntries = 5000;

// These numbers are compared with values read from the database, so renumbering them would change
// the meaning of stored rows.
enum : int32_t { kNoEnd = 0, kEndByOccurencies = 1, kEndByDate = 2 };
enum : int32_t {
  kRepeatNone = 0,
  kDailyWorkingDays = 1,
  kDailyEveryXDay = 2,
  kWeekly = 3,
  kMonthlySpecific = 4,
  kMonthlyWeekday = 5,
  kYearlySpecific = 6,
  kYearlyWeekday = 7,
};
enum : int32_t { kSpecificTime = 0, kRelativeFromStart = 1, kRelativeFromEnd = 2 };
enum : int32_t { kHolidayOneYear = 0, kHolidayEveryYear = 1, kEasterMonday = 2, kBigFriday = 3, kGreenThursday = 4 };
// Lies just above the seven weekday bits (1 to 64), so one mask can hold weekdays and "on
// holidays" together.
constexpr int32_t kHolidayBit = 128;

// Calls fn for every row of an iterator (which stands on its first row when opened).
template <class Row, class Fn>
void EachRow(DbItfIterator* it, Fn fn) {
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) fn(*static_cast<Row*>(row));
}

// ---- calendar arithmetic on day numbers (days since 1601-01-01, a Monday) ----

struct Ymd {
  int Year;
  int Month;
  int Day;
};

// Counts years from March so that a leap day comes last in its year, and works in eras of 400
// years (146097 days). Check value: 1601-01-01 becomes year 1600, era 4, day 306, so 584388 + 306
// - 719468 + 134774 = 0.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 134774;  // days since 1970 moved to days since 1601
}

// The inverse of DaysFromCivil, using the same March-based year. The two offsets must match those
// there, or dates will not survive the round trip.
Ymd CivilFromDays(int64_t days) {
  int64_t z = days - 134774 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  int d = int(doy - (153 * mp + 2) / 5 + 1);
  int m = int(mp < 10 ? mp + 3 : mp - 9);
  int y = int(yoe + era * 400 + (m <= 2));
  return {y, m, d};
}

int64_t DayOf(int64_t stamp) {
  return stamp / kDay;
}
int64_t TimeOfDay(int64_t stamp) {
  return stamp % kDay;
}
Ymd DateOf(int64_t stamp) {
  return CivilFromDays(DayOf(stamp));
}
int WeekdayOf(int64_t stamp) {  // 0 Sunday .. 6 Saturday
  // Day 0 was a Monday, so adding 1 makes Sunday 0: day 6 gives 7 % 7 = 0.
  return int((DayOf(stamp) + 1) % 7);
}
int64_t StampOf(int y, int m, int d, int64_t timeOfDay) {
  return DaysFromCivil(y, m, d) * kDay + timeOfDay;
}
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}
int Clamp(int v, int lo, int hi) {
  return v < lo ? lo : v > hi ? hi : v;
}
// Takes whole years out of the step first, then carries. November 2024 plus 14 becomes 2025 with
// step 2, month 13, and so January 2026.
void AddMonths(int* y, int* m, int step) {
  if (step >= 12) {
    *y += step / 12;
    step %= 12;
  }
  *m += step;
  while (*m > 12) {
    *m -= 12;
    ++*y;
  }
}
int WeekdayBit(int weekday) {  // Sunday 64, Monday 1 ... Saturday 32
  return weekday == 0 ? 64 : 1 << (weekday - 1);
}

// Packs the day into the top byte, the month into the next and the year into the low 16 bits. Year
// 0 stands for "every year": 25 December of every year is 0x190C0000. Callers therefore turn a
// dated entry's missing year into 1, not 0.
uint32_t DayKey(int day, int month, int year) {
  day = Clamp(day, 1, 31);
  month = Clamp(month, 1, 12);
  return (uint32_t((day << 8) | month) << 16) | uint32_t(year);
}

// ---- state of one run ----

struct Slot {
  int Hour = 0;
  int Minute = 0;
  int Length = 0;
};

// ActDate, EndDate, Occurencies, Inserted, Started, Missed and EndStamp are carried from run to
// run through the progress row. The remaining fields are rebuilt in each run.
struct DbSchedGenState {
  Slot Hours[7];
  bool HoursLoaded = false;
  bool EasterFlags[3] = {};  // Easter Monday, Good Friday, Maundy Thursday
  bool AnyEaster = false;
  // The year EasterDates was computed for; -1 forces the first computation.
  int EasterYear = -1;
  Ymd EasterDates[3] = {};
  bool HolidaysLoaded = false;
  std::set<uint32_t> Holidays;
  std::set<uint32_t> Exceptions;
  int32_t Id = 0;
  int32_t OpeningHoursId = -1;
  // Days still to generate, or -1 when EndDate decides the end instead.
  int32_t Occurencies = -1;
  int64_t EndDate = 0;
  int64_t ActDate = 0;
  std::vector<DB_ITF_S_SCHEDULER_TIME> Times;
  // Says the whole generation is finished, which differs from a run that merely stops at its
  // limit.
  bool Done = false;
  int32_t Inserted = 0;
  int32_t RunCounter = 0;
  bool Started = false;
  bool Missed = false;
  int64_t Now = 0;
  // Latest end among the entries that are running at Now.
  int64_t EndStamp = 0;
  bool Failed = false;
};

// ---- helpers ----

// Easter Sunday of the Gregorian calendar by Gauss's method (constants of 1900 to 2099), then the
// day of the given kind: 0 Easter Monday, 1 Good Friday, 2 Maundy Thursday.
Ymd DbSchedEasterDay(int year, int kind) {
  int a = year % 19;
  int b = (19 * a + 24) % 30;
  int c = (2 * (year % 4) + 4 * (year % 7) + 6 * b + 5) % 7;
  int month = 3, day = 22 + b + c;
  if (day > 31) {
    month = 4;
    day = b + c - 9;
  }
  // The two exceptions of Gauss's rule, in which the plain formula lands a week late.
  if (month == 4 && day == 26) day = 19;
  if (month == 4 && day == 25 && b == 28 && a > 10) day = 18;
  static const int kOffset[] = {1, -2, -3};
  Ymd e = CivilFromDays(DaysFromCivil(year, month, day) + kOffset[kind]);
  return e;
}

// Finds a weekday's first to fourth occurrence in a month, or the last one for week 0. In January
// 2024, mask 2 (Tuesday) visits 2, 9, 16, 23 and 30: week 3 gives 16, week 0 gives 30. Mask 0 is
// read as Monday and a mask above 64 as Sunday.
int DbSchedNthWeekday(int year, int month, int week, int mask) {
  int n = Clamp(week, 0, 4);
  if (mask == 0) mask = 1;
  if (mask > 64) mask = 64;
  int found = 0;
  int days = DaysInMonth(year, month);
  for (int d = 1; d <= days;) {
    int weekday = WeekdayOf(StampOf(year, month, d, 0));
    if (mask & WeekdayBit(weekday)) {
      found = d;
      // With week 0 this break is not reached, so found ends up holding the last match.
      if (n == 1) break;
      if (n > 1) --n;
      // After a match the search moves in whole weeks. With several bits in the mask, the first
      // matching day therefore fixes the weekday for the rest of the month.
      d += 7;
    } else {
      ++d;
    }
  }
  return found ? found : 1;
}

void DbSchedHolidaysLoad(DbItf* itf, DbSchedGenState* s) {
  if (s->HolidaysLoaded) return;
  s->HolidaysLoaded = true;
  EachRow<DB_ITF_S_HOLIDAY>(ApiDbItfIteratorTable(itf, &DB_ITF_HOLIDAYS), [&](const DB_ITF_S_HOLIDAY& h) {
    switch (h.Type) {
      // A missing year becomes 1, since year 0 in the key would turn a one-time holiday into a
      // yearly one.
      case kHolidayOneYear: s->Holidays.insert(DayKey(h.Day, h.Month, h.Year < 1 ? 1 : h.Year)); break;
      case kHolidayEveryYear: s->Holidays.insert(DayKey(h.Day, h.Month, 0)); break;
      case kEasterMonday: s->EasterFlags[0] = s->AnyEaster = true; break;
      case kBigFriday: s->EasterFlags[1] = s->AnyEaster = true; break;
      case kGreenThursday: s->EasterFlags[2] = s->AnyEaster = true; break;
      default: break;
    }
  });
}

// Looks for a yearly entry, then for one of that exact year, and then for the movable days. Those
// are computed once per year and reused while the dates stay in it.
bool DbSchedIsHoliday(DbSchedGenState* s, int64_t date) {
  Ymd d = DateOf(date);
  if (s->Holidays.count(DayKey(d.Day, d.Month, 0)) || s->Holidays.count(DayKey(d.Day, d.Month, d.Year))) return true;
  // The movable days lie within March and April, so dates outside March to May need no Easter
  // computation.
  if (!s->AnyEaster || d.Month < 3 || d.Month > 5) return false;
  if (s->EasterYear != d.Year) {
    s->EasterYear = d.Year;
    for (int k = 0; k < 3; ++k) s->EasterDates[k] = DbSchedEasterDay(d.Year, k);
  }
  for (int k = 0; k < 3; ++k)
    if (s->EasterFlags[k] && s->EasterDates[k].Month == d.Month && s->EasterDates[k].Day == d.Day) return true;
  return false;
}

// Loaded on the first time entry that is relative to opening hours. The flag is set before
// reading, so a schedule without opening hours does not come back here to look again. If two
// active rows cover a weekday, the later one wins.
void DbSchedOpeningHoursLoad(DbItf* itf, DbSchedGenState* s) {
  if (s->HoursLoaded) return;
  s->HoursLoaded = true;
  if (s->OpeningHoursId < 0) return;
  DbItfIterator* it = ApiDbItfIterator(itf, &DB_ITF_OPENING_HOURS_ITEMS_ID, 1, s->OpeningHoursId);
  EachRow<DB_ITF_S_OPENING_HOURS_ITEM>(it, [&](const DB_ITF_S_OPENING_HOURS_ITEM& h) {
    if (!h.Active) return;
    for (int wd = 0; wd < 7; ++wd)
      if (h.DayMask & WeekdayBit(wd))
        s->Hours[wd] = Slot{Clamp(h.TimeHourStart, 0, 23), Clamp(h.TimeMinStart, 0, 59), h.Length > 0 ? h.Length : 1};
  });
}

// 1 when the wall-clock time exists; a late-March time in the spring-forward gap does not.
int DbSchedDstGap(int64_t stamp) {
  Ymd d = DateOf(stamp);
  // Days up to the 21st are accepted without a conversion. The caller asks only about days in
  // March.
  if (d.Day <= 21) return 1;
  int64_t tod = TimeOfDay(stamp);
  KER_S_TIME t{};
  t.Year = uint16_t(d.Year);
  t.Month = uint16_t(d.Month);
  t.Day = uint16_t(d.Day);
  t.Hour = uint16_t(tod / (60 * kMinute));
  t.Minute = uint16_t(tod / kMinute % 60);
  KER_T_TIME_STAMP utc = 0;
  // The test is a round trip: local time to UTC and back in the process's time zone. A time such
  // as 02:30 inside the gap returns as another hour and so is found not to exist. If the
  // conversion itself fails, the time is accepted.
  if (!KerTimeLocalToFiletime(&t, &utc)) return 1;
  time_t secs = time_t(int64_t(utc / 10000000ULL) - KER_SECONDS_1601_TO_1970);
  struct tm local {};
  localtime_r(&secs, &local);
  return local.tm_hour == t.Hour && local.tm_min == t.Minute;
}

// The local wall-clock time now, as a stamp, cut to the minute.
int64_t LocalNow() {
  KER_S_TIME t{};
  KerTimeNowLocal(&t);
  t.Second = 0;
  t.Microsecond = 0;
  KER_T_TIME_STAMP stamp = 0;
  KerTimeToFiletime(&t, &stamp);
  return int64_t(stamp);
}

// Minutes after midnight of the day, never negative.
int64_t AtMinutes(int64_t day, int64_t minutes) {
  return day + (minutes < 0 ? 0 : minutes) * kMinute;
}

// ---- one day ----

int DbSchedGenDay(DbItf* itf, DbSchedGenState* s, bool patternDay) {
  if (!patternDay) {
    s->RunCounter++;
    if (s->Occurencies == -1 && s->ActDate >= s->EndDate) {
      s->Done = true;
      return 1;
    }
  } else {
    // Entries are offsets from midnight, and EndDate is cut to midnight too, so the end day itself
    // is still generated.
    s->ActDate -= TimeOfDay(s->ActDate);
    if ((s->Occurencies == -1 && s->EndDate < s->ActDate) || s->Times.empty()) {
      s->Done = true;
      return 1;
    }
    int64_t day = s->ActDate;
    int weekday = WeekdayOf(day);
    bool generated = false;
    for (const DB_ITF_S_SCHEDULER_TIME& t : s->Times) {
      int64_t start = 0;
      const Slot* slot = nullptr;
      // Opening hours are fetched only when a time refers to them, so schedules with fixed times
      // cause no such query.
      auto slotOf = [&]() {
        DbSchedOpeningHoursLoad(itf, s);
        return &s->Hours[weekday];
      };
      if (t.TimeSchedStartType == kSpecificTime) {
        start = AtMinutes(day, int64_t(t.TimeHourStart) * 60 + t.TimeMinStart);
      } else if (t.TimeSchedStartType == kRelativeFromStart || t.TimeSchedStartType == kRelativeFromEnd) {
        slot = slotOf();
        // A closed day has no opening to be relative to; the time is skipped without counting as
        // generated.
        if (slot->Length == 0) continue;
        // Opening at 08:00 for 600 minutes with offset -30 from the end: 480 + 600 - 30 = 1050, so
        // 17:30.
        int64_t minutes = int64_t(slot->Hour) * 60 + slot->Minute + t.RelativeStartOffset +
                          (t.TimeSchedStartType == kRelativeFromEnd ? slot->Length : 0);
        start = AtMinutes(day, minutes);
      } else {
        continue;  // no start is defined for other types
      }
      if (DateOf(day).Month == 3 && !DbSchedDstGap(start)) continue;
      int64_t length = 0;
      if (t.TimeSchedEndType == kSpecificTime) {
        length = t.Length;
      } else if (t.TimeSchedEndType == kRelativeFromStart || t.TimeSchedEndType == kRelativeFromEnd) {
        // A fixed start leaves slot unset, so an opening-relative end has to fetch it here.
        if (!slot) slot = slotOf();
        int64_t minutes = int64_t(slot->Hour) * 60 + slot->Minute + t.RelativeEndOffset +
                          (t.TimeSchedEndType == kRelativeFromEnd ? slot->Length : 0);
        // Converts the end time into minutes from the start: 09:00 to 18:00 gives 540. An end
        // before the start gives a negative length.
        length = (AtMinutes(day, minutes) - start) / kMinute;
      }
      if (start == 0) start = 1;
      // The exception is looked up by the date of the start itself, since an offset can push the
      // start past midnight into the next day.
      Ymd sd = DateOf(start);
      if (s->Exceptions.count(DayKey(sd.Day, sd.Month, 0)) || s->Exceptions.count(DayKey(sd.Day, sd.Month, sd.Year))) {
        // An excepted day still uses up one of the requested occurrences.
        generated = true;
        continue;
      }
      if (ApiDbItfInsert(itf, nullptr, &DB_ITF_SCHEDULER_CALENDAR_INSERT, 6, s->Id, t.Id, start, int32_t(length), 0,
                       0) !=
          DBITF_E_RESULT_OK) {
        // The entries of this run must not stay half written: DbSchedGenerate sees the flag and
        // ends the transaction as failed.
        s->Failed = true;
        return 1;
      }
      // Entries at or before now need a mark. With now at 10:30, a 60-minute entry from 10:00 is
      // running until 11:00, while one without a length was missed. One with a length that has
      // already ended sets neither flag.
      if (start <= s->Now) {
        if (length < 1) {
          s->Missed = true;
        } else if (s->Now < start + length * kMinute) {
          s->Started = true;
          if (start + length * kMinute > s->EndStamp) s->EndStamp = start + length * kMinute;
        }
      }
      s->RunCounter++;
      generated = true;
    }
    if (s->Occurencies >= 0) {
      // Counts days, not entries: three times on one day use up one occurrence, and a day on which
      // no time was usable uses none.
      if (generated) s->Occurencies--;
      if (s->Occurencies <= 0) {
        s->Done = true;
        return 1;
      }
    } else if (s->ActDate >= s->EndDate) {
      s->Done = true;
      return 1;
    }
  }
  // Despite its name, Inserted counts the days stepped through, including those outside the
  // pattern.
  if (++s->Inserted > kMaxDaySteps) s->Done = true;
  return s->RunCounter > kMaxRunEntries;
}

// ---- pattern loops: each calls the day and then moves ActDate on, so that a run that stops leaves
// ActDate at the next day to look at ----

void LoopDaily(DbItf* itf, DbSchedGenState* s, const DB_ITF_S_SCHEDULER& sched) {
  if (sched.RepeatType == kDailyWorkingDays) DbSchedHolidaysLoad(itf, s);
  for (;;) {
    bool flag = true;
    int step = 1;
    if (sched.RepeatType == kDailyWorkingDays) {
      int wd = WeekdayOf(s->ActDate);
      if (wd == 6) s->ActDate += kDay;  // Saturday and Sunday take one call
      // wd still holds the weekday from before the jump, so a Saturday, now moved to Sunday, is
      // passed as not matching, and the step below leads to Monday.
      flag = wd != 6 && wd != 0 && !DbSchedIsHoliday(s, s->ActDate);
    } else {
      step = sched.DayilyRecure > 0 ? sched.DayilyRecure : 1;
    }
    int r = DbSchedGenDay(itf, s, flag);
    s->ActDate += step * kDay;
    if (r || s->Done) return;
  }
}

void LoopWeekly(DbItf* itf, DbSchedGenState* s, const DB_ITF_S_SCHEDULER& sched) {
  DbSchedHolidaysLoad(itf, s);
  for (;;) {
    int wd = WeekdayOf(s->ActDate);
    // On a holiday the holiday bit replaces the weekday's bit. A schedule for Mondays therefore
    // skips a Monday holiday unless bit 128 is set as well.
    int bit = DbSchedIsHoliday(s, s->ActDate) ? kHolidayBit : WeekdayBit(wd);
    int r = DbSchedGenDay(itf, s, (sched.WeeklyDayMask & bit) != 0);
    // Weeks run Monday to Sunday, so the skipped weeks are added after a Sunday. With a recurrence
    // of 2, Sunday moves on by 7 + 1 days to the Monday of the week after next.
    if (wd == 0 && sched.WeeklyRecure > 1) s->ActDate += int64_t(sched.WeeklyRecure - 1) * 7 * kDay;
    s->ActDate += kDay;
    if (r || s->Done) return;
  }
}

// Keeps year and month apart from ActDate, and reduces the wanted day afresh each month: day 31
// gives 31 January, 29 February 2024 and then 31 March again.
void LoopMonthly(DbItf* itf, DbSchedGenState* s, const DB_ITF_S_SCHEDULER& sched) {
  int64_t tod = TimeOfDay(s->ActDate);
  Ymd act = DateOf(s->ActDate);
  int y = act.Year, m = act.Month;
  int step = sched.MonthlyRecure > 0 ? sched.MonthlyRecure : 1;
  bool specific = sched.RepeatType == kMonthlySpecific;
  int t = Clamp(sched.MonthlyDayInMonth, 1, 31);
  bool first = true;
  for (;;) {
    int day;
    if (specific) {
      // If the day has already passed in the starting month, the pattern begins a month later: a
      // start on 20 May with day 15 leads to 15 June. A resumed run stands on the 1st and is not
      // moved.
      if (first && t < act.Day) AddMonths(&y, &m, 1);
      day = t;
      if (m == 2 && day > 29) day = 29;
      if ((m == 4 || m == 6 || m == 9 || m == 11) && day == 31) day = 30;
      // Brings 29 down to 28 in a February without a leap day.
      for (int back = 0; back < 3 && day > DaysInMonth(y, m); ++back) --day;
    } else {
      day = DbSchedNthWeekday(y, m, sched.MonthlyWeekInMonth, sched.MonthlyDayMask);
      if (first && day < act.Day) {
        AddMonths(&y, &m, 1);
        day = DbSchedNthWeekday(y, m, sched.MonthlyWeekInMonth, sched.MonthlyDayMask);
      }
    }
    first = false;
    bool inMonth = day <= DaysInMonth(y, m);
    s->ActDate = inMonth ? StampOf(y, m, day, tod) : StampOf(y, m, DaysInMonth(y, m), tod);
    int r = DbSchedGenDay(itf, s, inMonth);
    AddMonths(&y, &m, step);
    // Parks ActDate on the first of the next month due, so a resumed run finds that month again
    // and does not skip it.
    s->ActDate = StampOf(y, m, 1, tod);
    if (r || s->Done) return;
  }
}

void LoopYearly(DbItf* itf, DbSchedGenState* s, const DB_ITF_S_SCHEDULER& sched) {
  int64_t tod = TimeOfDay(s->ActDate);
  Ymd act = DateOf(s->ActDate);
  int y = act.Year;
  int month = Clamp(sched.YearlyMonth, 1, 12);
  int step = sched.YearlyRecure > 0 ? sched.YearlyRecure : 1;
  bool specific = sched.RepeatType == kYearlySpecific;
  int t = Clamp(sched.YearlyDayOfMonth, 1, 31);
  if (specific) {
    if (month == 2 && t > 29) t = 29;
    if ((month == 4 || month == 6 || month == 9 || month == 11) && t == 31) t = 30;
    // A date already past in the starting year moves to the next year. Resuming on 1 January never
    // triggers this.
    if (month < act.Month || (month == act.Month && t < act.Day)) ++y;
  }
  bool first = true;
  for (;;) {
    int day;
    if (specific) {
      day = t;
      // Applied to a copy of t, so 29 February becomes the 28th in common years and returns in
      // leap years.
      for (int back = 0; back < 4 && day > DaysInMonth(y, month); ++back) --day;
    } else {
      day = DbSchedNthWeekday(y, month, sched.YearlyWeekInMonth, sched.YearlyDayMask);
      // The weekday's date is known only after computing it for this year, so the "already past"
      // test comes here rather than before the loop.
      if (first && StampOf(y, month, day, tod) < s->ActDate) {
        ++y;
        day = DbSchedNthWeekday(y, month, sched.YearlyWeekInMonth, sched.YearlyDayMask);
      }
    }
    first = false;
    bool inMonth = day <= DaysInMonth(y, month);
    s->ActDate = StampOf(y, month, inMonth ? day : DaysInMonth(y, month), tod);
    int r = DbSchedGenDay(itf, s, inMonth);
    y += step;
    s->ActDate = StampOf(y, 1, 1, tod);
    if (r || s->Done) return;
  }
}

// Selects the loop for the repeat type. A type that is not known finishes the generation without
// entries, so the request does not stay pending.
void PatternLoop(DbItf* itf, DbSchedGenState* s, const DB_ITF_S_SCHEDULER& sched) {
  switch (sched.RepeatType) {
    case kRepeatNone:
      DbSchedGenDay(itf, s, true);
      s->Done = true;
      break;
    case kDailyWorkingDays:
    case kDailyEveryXDay: LoopDaily(itf, s, sched); break;
    case kWeekly: LoopWeekly(itf, s, sched); break;
    case kMonthlySpecific:
    case kMonthlyWeekday: LoopMonthly(itf, s, sched); break;
    case kYearlySpecific:
    case kYearlyWeekday: LoopYearly(itf, s, sched); break;
    default: s->Done = true; break;
  }
}

int64_t TwoYearsLater(int64_t stamp) {
  Ymd d = DateOf(stamp);
  // 29 February 2024 becomes 28 February 2026, as the target year has no 29th.
  int day = d.Day > DaysInMonth(d.Year + 2, d.Month) ? DaysInMonth(d.Year + 2, d.Month) : d.Day;
  return StampOf(d.Year + 2, d.Month, day, TimeOfDay(stamp));
}

// Sets up a fresh generation; false when the run must end (a failed delete).
bool FreshStart(DbItf* itf, DbSchedGenState* s, const DB_ITF_S_SCHEDULER& sched) {
  if (ApiDbItfDelete(itf, &DB_ITF_SCHEDULER_CALENDAR_SCHEDULERID, 1, sched.Id) != DBITF_E_RESULT_OK) return false;
  s->ActDate = s->EndDate = sched.StartDate;
  s->Occurencies = -1;
  s->Inserted = 0;
  s->Started = s->Missed = false;
  s->EndStamp = kMinute;
  if (!sched.Enable) {
    s->Done = true;
  } else if (sched.RepeatType == kRepeatNone) {
    // A single event is handled as one occurrence, which takes the end date out of play.
    s->Occurencies = 1;
  } else if (sched.EndType == kNoEnd) {
    s->EndDate = TwoYearsLater(sched.StartDate);
  } else if (sched.EndType == kEndByOccurencies) {
    s->Occurencies = sched.EndOccurencies > 0 ? sched.EndOccurencies : 1;
  } else if (sched.EndType == kEndByDate) {
    s->EndDate = sched.EndDate;
    // An end before the start leaves nothing to generate.
    if (sched.EndDate < sched.StartDate) s->Done = true;
  }
  return true;
}

}  // namespace

// Does one bounded piece of work: picks a pending schedule, resumes or restarts its generation in
// a transaction, and saves either the result or the progress. Returns 0 when nothing is pending
// and 1 otherwise, including after a failure, so 1 does not mean success.
int DbSchedGenerate(DbItf* itf) {
  std::vector<DB_ITF_S_SCHEDULER> pending;
  DbItfIterator* it =
      ApiDbItfIteratorSqlTable(itf, 0, "select * from DB_ITF_SCHEDULERS where GenerateId<>0 order by Id limit 30",
                               &DB_ITF_SCHEDULERS);
  EachRow<DB_ITF_S_SCHEDULER>(it, [&](const DB_ITF_S_SCHEDULER& row) { pending.push_back(row); });
  if (pending.empty()) return 0;
  thread_local std::mt19937 random(std::random_device{}());
  // A random pick among up to 30 candidates keeps a schedule that fails repeatedly from holding up
  // the others.
  const DB_ITF_S_SCHEDULER sched = pending[random() % pending.size()];

  DbSchedGenState s;
  s.Id = sched.Id;
  s.OpeningHoursId = sched.OpeningHoursId;
  if (sched.ExceptionGroupId >= 0) {
    DbItfIterator* items = ApiDbItfIterator(itf, &DB_ITF_EXCEPTION_ITEM_GROUPID, 1, sched.ExceptionGroupId);
    EachRow<DB_ITF_S_EXCEPTION_ITEM>(items, [&](const DB_ITF_S_EXCEPTION_ITEM& e) {
      // Type 1 is a yearly exception and gets year 0; a dated one without a valid year gets 1 so
      // that it is not mistaken for yearly.
      s.Exceptions.insert(DayKey(e.Day, e.Month, e.Type == 1 ? 0 : (e.Year < 1 ? 1 : e.Year)));
    });
  }
  // Calendar entries are local wall-clock times, so "now" is the local wall clock too.
  s.Now = LocalNow();

  // Everything from here to an ApiDbItfEnd is one transaction. Failing paths end it with 1,
  // successful ones with 2, so each return below must be preceded by one of them.
  ApiDbItfBegin(itf);
  auto* saved = static_cast<DB_ITF_S_SCHEDULER_GEN*>(ApiDbItfGetKey(itf, &DB_ITF_SCHEDULERS_GEN, uint64_t(sched.Id)));
  // Progress is continued only if it was made for the same GenerateId. A different value means
  // another request, and the old progress must not be mixed with it.
  bool resume = saved && saved->GenerateId == sched.GenerateId;
  if (resume) {
    s.ActDate = saved->ActDate;
    s.EndDate = saved->EndDate;
    s.Occurencies = saved->Occurencies;
    s.Inserted = saved->Inserted;
    s.Started = saved->Started != 0;
    s.Missed = saved->Missed != 0;
    s.EndStamp = saved->EndStamp;
  } else {
    // The progress row is keyed by the schedule, so one left from an earlier request is updated
    // rather than inserted again.
    int32_t r = saved ? ApiDbItfUpdate(itf, uint64_t(sched.Id), &DB_ITF_SCHEDULERS_GEN_GENERATE, 1, sched.GenerateId)
                      : ApiDbItfInsert(itf, nullptr, &DB_ITF_SCHEDULERS_GEN_INS, 2, sched.Id, sched.GenerateId);
    if (r != DBITF_E_RESULT_OK || !FreshStart(itf, &s, sched)) {
      ApiDbItfEnd(itf, 1);
      return 1;
    }
  }
  if (!s.Done) {
    // Day comparisons work on midnights; cutting an EndDate that was already cut, as on resuming,
    // changes nothing.
    s.EndDate -= TimeOfDay(s.EndDate);
    DbItfIterator* times = ApiDbItfIterator(itf, &DB_ITF_SCHEDULER_TIMES_SCHEDULERID, 1, sched.Id);
    EachRow<DB_ITF_S_SCHEDULER_TIME>(times, [&](const DB_ITF_S_SCHEDULER_TIME& t) { s.Times.push_back(t); });
    PatternLoop(itf, &s, sched);
  }
  if (s.Failed) {
    ApiDbItfEnd(itf, 1);
    return 1;
  }
  auto* now = static_cast<DB_ITF_S_SCHEDULER*>(ApiDbItfGetKey(itf, &DB_ITF_SCHEDULERS, uint64_t(sched.Id)));
  if (!now || now->GenerateId != sched.GenerateId) {
    ApiDbItfEnd(itf, 1);  // changed meanwhile: the next run starts afresh
    return 1;
  }
  if (s.Done) {
    // The schedule's final state and the removal of its progress row belong to the same
    // transaction, so neither is kept without the other.
    if (ApiDbItfUpdate(itf, uint64_t(sched.Id), &DB_ITF_SCHEDULERS_GENERATE_UPD, 3, 0, s.Started ? 1 : 0,
                       s.EndStamp > 0 ? s.EndStamp : int64_t(1)) != DBITF_E_RESULT_OK ||
        ApiDbItfDeleteKey(itf, &DB_ITF_SCHEDULERS_GEN, uint64_t(sched.Id)) != DBITF_E_RESULT_OK) {
      ApiDbItfEnd(itf, 1);
      return 1;
    }
    // A missed start is reported only if no entry is running now, and once the generation has
    // finished.
    if (s.Missed && !s.Started)
      DbSchedEventPost(itf, sched.Id, sched.ExtId, sched.Type, DBITF_E_SCHEDULER_EVENT_TYPE_MISSED_START);
    ApiDbItfEnd(itf, 2);
    return 1;
  }
  int64_t act = s.ActDate > 0 ? s.ActDate : 1;
  int64_t end = s.EndDate > act ? s.EndDate : act;
  // The run stopped at its limit. The position is saved and the schedule's GenerateId is left as
  // it is, so a later call can select it again and resume.
  if (ApiDbItfUpdate(itf, uint64_t(sched.Id), &DB_ITF_SCHEDULERS_GEN_UPD, 7, act, end, s.Occurencies, s.Inserted,
                     s.Started ? 1 : 0, s.Missed ? 1 : 0, s.EndStamp > 0 ? s.EndStamp : int64_t(1)) !=
      DBITF_E_RESULT_OK) {
    ApiDbItfEnd(itf, 1);
    return 1;
  }
  ApiDbItfEnd(itf, 2);
  return 1;
}
