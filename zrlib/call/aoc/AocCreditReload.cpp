// Credit reloads and reload days.
#include "zrlib/call/aoc/AocCreditReload.h"

#include <algorithm>

namespace {

constexpr int64_t kSeconds1601To1970 = 11644473600LL;

bool PriceBased(const AOCT_S_CREDIT& c) {
  return c.LimitPriceMultMon > 0;
}

int32_t Sat(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The carry rule of USE_NEW_FM_FIRST for one kind (seconds or messages): the monthly allowance, or
// twice it less what was spent when the old limit was at least the allowance (or none) and the spent
// part fits in it; a MaxReload of 0 or more caps the carry.
int32_t NewFirst(int32_t mon, int32_t limit, int32_t spent, int32_t maxReload) {
  int32_t n = mon;
  if ((limit >= mon || limit <= 0) && mon >= spent) {
    if (maxReload < 0 || int64_t(mon) - spent < maxReload)
      n = Sat(2LL * mon - spent);
    else
      n = Sat(int64_t(mon) + maxReload);
  }
  return n;
}

// The carry rule of USE_TRANS_FM_FIRST: the allowance plus what was not used (cut to MaxReload when
// that is 0 or more), at most twice the allowance when the allowance is above 0.
int32_t TransFirst(int32_t mon, int32_t limit, int32_t spent, int32_t maxReload) {
  int64_t unspent = std::max<int64_t>(0, int64_t(limit) - spent);
  if (maxReload >= 0) unspent = std::min<int64_t>(unspent, maxReload);
  int64_t n = int64_t(mon) + unspent;
  if (mon > 0) n = std::min<int64_t>(n, 2LL * mon);
  return Sat(n);
}

}  // namespace

AOCT_S_CREDIT AocCreditReload(const AOCT_S_CREDIT& o) {
  AOCT_S_CREDIT n = o;
  const bool price = PriceBased(o);
  if (o.Mode == 1) {  // USE_NEW_FM_FIRST
    if (o.LimitSecMon <= 0 && o.LimitPriceMultMon > 0)
      n.LimitPriceMult = NewFirst(o.LimitPriceMultMon, o.LimitPriceMult, o.SpentPriceMult, -1);
    if (o.LimitSecMon > 0) n.LimitSec = NewFirst(o.LimitSecMon, o.LimitSec, o.SpentSec, o.MaxSecReload);
    n.LimitSms =
        (o.LimitSmsMon <= 0 || price) ? 0 : NewFirst(o.LimitSmsMon, o.LimitSms, o.SpentSms, o.MaxSmsReload);
  } else if (o.Mode == 2) {  // USE_TRANS_FM_FIRST
    if (o.LimitSecMon > 0 || (o.LimitSecMon == 0 && o.LimitSec > 0 && o.SpentSec < o.LimitSec))
      n.LimitSec = TransFirst(o.LimitSecMon, o.LimitSec, o.SpentSec, o.MaxSecReload);
    else if (o.LimitPriceMultMon > 0)
      n.LimitPriceMult = TransFirst(o.LimitPriceMultMon, o.LimitPriceMult, o.SpentPriceMult, -1);
    const bool unspentSms = o.LimitSms > 0 && o.SpentSms < o.LimitSms;
    if (price || o.LimitSmsMon < 0 || (o.LimitSmsMon == 0 && !unspentSms))
      n.LimitSms = 0;
    else
      n.LimitSms = TransFirst(o.LimitSmsMon, o.LimitSms, o.SpentSms, o.MaxSmsReload);
  } else {
    if (o.LimitSecMon <= 0) {
      if (o.LimitPriceMultMon > 0) n.LimitPriceMult = o.LimitPriceMultMon;
    } else {
      n.LimitSec = o.LimitSecMon;
    }
    n.LimitSms = (o.LimitSmsMon <= 0 || price) ? 0 : o.LimitSmsMon;
  }
  n.SpentSec = n.SpentPriceMult = n.SpentSms = 0;
  if (o.LimitSecMon < 0) n.LimitSec = o.LimitSecMon;
  if (o.LimitSecMon == 0 && !(o.LimitSec > 0 && o.SpentSec < o.LimitSec)) n.LimitSec = 0;
  if (o.LimitSmsMon < 0) n.LimitSms = o.LimitSmsMon;
  if (o.LimitSmsMon == 0 && !(o.LimitSms > 0 && o.SpentSms < o.LimitSms)) n.LimitSms = 0;
  if (o.LimitPriceMultMon <= 0) n.LimitPriceMult = o.LimitPriceMultMon;
  return n;
}

AocDate AocDateOf(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return {local.tm_year, local.tm_mon, local.tm_mday};
}

time_t AocDateStart(const AocDate& d) {
  struct tm t {};
  t.tm_year = d.Year;
  t.tm_mon = d.Month;
  t.tm_mday = d.Day;
  t.tm_isdst = -1;
  return mktime(&t);
}

namespace {

// The date normalised (a day past the month's end runs into the next month), at noon so that a
// daylight-saving change never moves it to another day.
AocDate Normal(int32_t year, int32_t month, int32_t day) {
  struct tm t {};
  t.tm_year = year;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  mktime(&t);
  return {t.tm_year, t.tm_mon, t.tm_mday};
}

int32_t WeekDay(const AocDate& d) {
  struct tm t {};
  t.tm_year = d.Year;
  t.tm_mon = d.Month;
  t.tm_mday = d.Day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  mktime(&t);
  return t.tm_wday;
}

}  // namespace

bool AocReloadNext(int32_t r, const AocDate& after, AocDate* next) {
  if (r <= 0) return false;
  if (r <= 31) {
    *next = after.Day < r ? Normal(after.Year, after.Month, r) : Normal(after.Year, after.Month + 1, r);
    return true;
  }
  const int32_t w = (r & 127) - 65;
  if (w < 0 || w > 6) {
    *next = Normal(after.Year, after.Month, after.Day + 1);
    return true;
  }
  int32_t ahead = (w - WeekDay(after) + 7) % 7;
  if (ahead == 0) ahead = 7;
  if (r & 128) ahead += 7;
  *next = Normal(after.Year, after.Month, after.Day + ahead);
  return true;
}

AocDate AocReloadAfterPeriod(int32_t r, const AocDate& d) {
  if (r >= 1 && r <= 31) return Normal(d.Year, d.Month + 1, r);
  const int32_t w = (r & 127) - 65;
  if (w < 0 || w > 6) return Normal(d.Year, d.Month, d.Day + 1);
  return Normal(d.Year, d.Month, d.Day + ((r & 128) ? 14 : 7));
}

int64_t AocStampOf(time_t t) {
  return (int64_t(t) + kSeconds1601To1970) * 10000000LL;
}

time_t AocTimeOfStamp(int64_t stamp) {
  return time_t(stamp / 10000000LL - kSeconds1601To1970);
}

int32_t AocCreditCatchUp(AOCT_S_CREDIT* row, time_t now) {
  AocDate first;
  if (row->LastReloadTime <= 0 ||
      !AocReloadNext(row->ReloadMonthDay, AocDateOf(AocTimeOfStamp(row->LastReloadTime)), &first))
    return 0;
  if (AocDateStart(first) > now) return 0;
  *row = AocCreditReload(*row);
  row->LastReloadTime = AocStampOf(now);
  if (AocDateStart(AocReloadAfterPeriod(row->ReloadMonthDay, first)) > now) return 1;
  *row = AocCreditReload(*row);
  return 2;
}
