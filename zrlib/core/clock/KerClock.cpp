// Calendar maths on the proleptic Gregorian calendar and the kernel clock.
#include <time.h>
#include <atomic>
#include <mutex>

#include "zrlib/core/clock/KerClock.h"

namespace {

// Month starts counted from March, so that February is the last month of the year.
constexpr int kMarchMonthStart[12] = {0, 31, 61, 92, 122, 153, 184, 214, 245, 275, 306, 337};

// Rounds towards minus infinity, where C++ division cuts towards zero: -1 / 400 is 0, but with
// remainder -1 and differing signs this gives -1. That keeps the position within a 400-year cycle
// non-negative for early dates.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Month must be 1-12, since it selects the table entry. 1601-01-01 becomes m = 10 of March-based
// year 1600: era 4, yoe 0, doy 306, so 4 * 146097 + 306 - 678881 = -94187, which is
// KER_MJD_OF_1601.
int64_t MjdOf(int64_t year, int month, int day) {
  int64_t y = year;
  int m = month - 3;
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = kMarchMonthStart[m] + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Day 0 of the 400-year cycle starting 0000-03-01 is MJD -678881.
  return era * 146097 + doe - 678881;
}

}  // namespace

int32_t KerTimeToMjd(const KER_S_TIME* time) {
  return static_cast<int32_t>(MjdOf(time->Year, time->Month, time->Day));
}

void KerMjdToDate(int32_t day, KER_S_TIME* time) {
  int64_t days = static_cast<int64_t>(day) + 678881;  // days since 0000-03-01
  int64_t era = FloorDiv(days, 146097);
  int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the cycle's
  // final day, 29 February: doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, where leaving it
  // out would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The search ends at index 0 at the latest, because that entry is 0 and doy is not negative.
  int m = 11;
  while (kMarchMonthStart[m] > doy) --m;
  // January and February (m 10 and 11) close the March-based year, so they belong to the next
  // calendar year.
  int64_t year = yoe + era * 400 + (m >= 10 ? 1 : 0);
  time->Year = static_cast<uint16_t>(year);
  time->Month = static_cast<uint16_t>(m < 10 ? m + 3 : m - 9);
  time->Day = static_cast<uint16_t>(doy - kMarchMonthStart[m] + 1);
  // MJD 0 was a Wednesday, hence the 3. The remainder keeps the sign of a negative day: -94187
  // gives -6, corrected to 1, a Monday.
  int64_t dow = (static_cast<int64_t>(day) + 3) % 7;
  if (dow < 0) dow += 7;
  time->DayOfWeek = static_cast<uint16_t>(dow);
}

// A month outside 1-12 yields 0 days. February has 28 days in 1900 but 29 in 2000.
int KerDaysInMonth(int month, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

int KerTimeFromFiletime(KER_T_TIME_STAMP stamp, KER_S_TIME* time) {
  int32_t day = static_cast<int32_t>(stamp / KER_TIME_UNITS_PER_DAY) + KER_MJD_OF_1601;
  uint64_t rest = stamp % KER_TIME_UNITS_PER_DAY;
  KerMjdToDate(day, time);
  time->Microsecond = static_cast<uint32_t>(((rest % 10000000) + 5) / 10);
  uint64_t seconds = rest / 10000000;
  time->Hour = static_cast<uint16_t>(seconds / 3600);
  time->Minute = static_cast<uint16_t>((seconds / 60) % 60);
  time->Second = static_cast<uint16_t>(seconds % 60);
  return 1;
}

int KerTimeFromTm(KER_T_TIME_STAMP stamp, const struct tm* local, KER_S_TIME* time) {
  time->Year = static_cast<uint16_t>(local->tm_year + 1900);
  time->Month = static_cast<uint16_t>(local->tm_mon + 1);
  time->Day = static_cast<uint16_t>(local->tm_mday);
  time->DayOfWeek = 0;
  time->Hour = static_cast<uint16_t>(local->tm_hour);
  time->Minute = static_cast<uint16_t>(local->tm_min);
  time->Second = static_cast<uint16_t>(local->tm_sec);
  time->Microsecond = static_cast<uint32_t>(((stamp % 10000000) + 5) / 10);
  return 1;
}

// Fields are summed unchecked, so hour 24 lands on midnight of the next day; DayOfWeek is ignored.
int KerTimeToFiletime(const KER_S_TIME* time, KER_T_TIME_STAMP* stamp) {
  uint64_t seconds = static_cast<uint64_t>(time->Hour) * 3600 + time->Minute * 60u + time->Second;
  int64_t day = KerTimeToMjd(time) - static_cast<int64_t>(KER_MJD_OF_1601);
  *stamp = seconds * 10000000 + static_cast<uint64_t>(time->Microsecond) * 10 +
           static_cast<uint64_t>(day) * KER_TIME_UNITS_PER_DAY;
  return 1;
}

int KerTimeLocalToFiletime(const KER_S_TIME* time, KER_T_TIME_STAMP* stamp) {
  struct tm fields = {};
  fields.tm_year = time->Year - 1900;
  fields.tm_mon = time->Month - 1;
  fields.tm_mday = time->Day;
  fields.tm_hour = time->Hour;
  fields.tm_min = time->Minute;
  fields.tm_sec = time->Second;
  fields.tm_isdst = -1;  // daylight saving decided by the system for that date
  // mktime would normalise 30 February into March instead of refusing it, so the fields are
  // checked first. On failure *stamp stays untouched.
  if (time->Month < 1 || time->Month > 12 || time->Day < 1 ||
      time->Day > KerDaysInMonth(time->Month, time->Year) || time->Hour > 23 || time->Minute > 59 ||
      time->Second > 59)
    return 0;
  time_t t = mktime(&fields);
  // -1 is mktime's error value, so the second just before 1970 UTC is refused too. The 32-bit
  // limit ends the range in January 2038.
  if (t == static_cast<time_t>(-1) || t < INT32_MIN || t > INT32_MAX) return 0;
  *stamp = static_cast<uint64_t>(static_cast<int64_t>(t) + KER_SECONDS_1601_TO_1970) * 10000000 +
           static_cast<uint64_t>(time->Microsecond) * 10;
  return 1;
}

// Reads the kernel clock, so any offset is included. If localtime_r fails, *time is left as it
// was.
void KerTimeNowLocal(KER_S_TIME* time) {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  time_t seconds = static_cast<time_t>(now / 10000000) - KER_SECONDS_1601_TO_1970;
  struct tm local;
  if (!localtime_r(&seconds, &local)) return;
  KerTimeFromTm(now, &local, time);
}

// ---- Clock ----

namespace {

int SetRealSystemClock(KER_T_TIME_STAMP stamp) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(stamp / 10000000) - KER_SECONDS_1601_TO_1970;
  ts.tv_nsec = static_cast<long>(stamp % 10000000) * 100;
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 1 : 0;
}

struct ClockState {
  std::atomic<int64_t> Offset{0};
  // Non-zero exactly when Offset is; stored after it, so a reader that sees the flag also sees a
  // stored offset.
  std::atomic<uint32_t> OffsetInUse{0};
  // Stays set after one refused attempt, sending later changes straight to the offset until
  // KerClockStateInit clears it.
  std::atomic<uint32_t> CannotSetSystemClock{0};
  std::mutex Lock;
  // A plain pointer read without Lock, so replace it only while no thread is changing the clock.
  KerSystemClockSetter Setter = SetRealSystemClock;
  std::atomic<void (*)()> OnChange{nullptr};
};

ClockState& State() {
  static ClockState state;
  return state;
}

// Loads the pointer once, so the null test and the call use the same value. Callers release Lock
// first, as the callback may re-enter the clock functions and the mutex is not recursive.
void Notify() {
  if (auto onChange = State().OnChange.load()) onChange();
}

}  // namespace

KER_T_TIME_STAMP KerSystemTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec + KER_SECONDS_1601_TO_1970) * 10000000 +
         static_cast<uint64_t>(ts.tv_nsec / 100);
}

void KerClockStateInit(KerSystemClockSetter setter, void (*onChange)()) {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  s.Offset = 0;
  s.OffsetInUse = 0;
  s.CannotSetSystemClock = 0;
  s.Setter = setter ? setter : SetRealSystemClock;
  s.OnChange = onChange;
}

void KerClockStateFree() {
  KerClockStateInit(nullptr, nullptr);
}

int64_t KerClockOffset() {
  return State().Offset.load();
}

void KerClockNow(KER_T_TIME_STAMP* stamp) {
  ClockState& s = State();
  KER_T_TIME_STAMP now = KerSystemTimeNow();
  // Unsigned addition wraps, so a negative offset correctly moves the time back.
  if (s.OffsetInUse.load(std::memory_order_acquire)) now += static_cast<uint64_t>(s.Offset.load());
  *stamp = now;
}

void KerClockAdjustOffset(int64_t delta) {
  ClockState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.Lock);
    s.Offset += delta;
    s.OffsetInUse = s.Offset.load() != 0;
  }
  Notify();
}

// Returns 1 if the system clock was moved and 0 if the offset took the change; 0 is not a failure.
int KerClockAdjust(int64_t delta) {
  ClockState& s = State();
  KER_T_TIME_STAMP target;
  KerClockNow(&target);
  target += static_cast<uint64_t>(delta);
  if (!s.CannotSetSystemClock) {
    if (s.Setter(target)) {
      {
        std::lock_guard<std::mutex> lock(s.Lock);
        // The target already contained the old offset, so keeping it would count it twice. With
        // offset 50 and delta 20 the system clock moves by 70 and the offset becomes 0; if
        // refused, the offset becomes 70.
        s.Offset = 0;
        s.OffsetInUse = 0;
      }
      Notify();
      return 1;
    }
    s.CannotSetSystemClock = 1;
  }
  {
    std::lock_guard<std::mutex> lock(s.Lock);
    s.Offset += delta;
    s.OffsetInUse = s.Offset.load() != 0;
  }
  Notify();
  return 0;
}

int KerClockSet(KER_T_TIME_STAMP stamp) {
  ClockState& s = State();
  if (!s.CannotSetSystemClock) {
    if (s.Setter(stamp)) {
      {
        std::lock_guard<std::mutex> lock(s.Lock);
        s.Offset = 0;
        s.OffsetInUse = 0;
      }
      Notify();
      return 1;
    }
    s.CannotSetSystemClock = 1;
  }
  {
    std::lock_guard<std::mutex> lock(s.Lock);
    // Replaces the old offset instead of adding to it, so it is measured against the raw system
    // clock, not KerClockNow. Stamp 1000 at system time 1200 gives -200.
    s.Offset = static_cast<int64_t>(stamp - KerSystemTimeNow());
    s.OffsetInUse = s.Offset.load() != 0;
  }
  Notify();
  return 0;
}
