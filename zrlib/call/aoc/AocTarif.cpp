// The charging rules (see the header).
#include "zrlib/call/aoc/AocTarif.h"

#include <algorithm>
#include <limits>

namespace {

// Narrows 64-bit results to the range of the int32_t counters, so an overflowing product ends at
// the limit and does not wrap to a negative charge.
int32_t Sat(int64_t v) {
  return int32_t(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The seconds an end of call charges beyond what pulses already placed: D seconds remain after the
// O seconds placed in the segment; a started interval is charged whole, minus what the pulses
// already charged of it.
int64_t FinalStep(int64_t d, int64_t o, int64_t interval) {
  // Also takes a negative d, which arises when the pulses already cover more than the call; C++
  // division truncates toward zero, so -3 with interval 60 gives 0.
  if (d % interval <= 0) return interval * (d / interval);
  // With interval 60, one pulse placed (o = 10) and 7 seconds over, 0 + 60 - 10 = 50 fills up the
  // started minute.
  return interval * (d / interval) + interval - (o % interval);
}

}  // namespace

bool AocCreditIsPriceBased(const AocCredit& c) {
  return c.LimitPriceMultMon > 0;
}

bool AocPrefixMatches(std::string_view prefix, std::string_view number) {
  if (prefix.empty() || number.size() < prefix.size()) return false;
  // A "*" stands for exactly one character: "0*1" matches "0512" but not "0152".
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != '*' && prefix[i] != number[i]) return false;
  return true;
}

AocChargeResult AocChargeCompute(const std::vector<AocTarifDesc>& descs, AocChargeMode mode, int32_t pulses,
                                 int32_t seconds, bool portSide) {
  AocChargeResult res;
  const int64_t t = int64_t(kAocPulseSec) * std::max(pulses, 0);
  const int64_t s = seconds;
  // r is the time still to be placed, and e and eEnd are the start and end of the current segment
  // in call seconds. Setting r to 0 ends the walk, so later rows are not looked at.
  int64_t r = s;
  int64_t e = 0, eEnd = 0;
  for (const AocTarifDesc& d : descs) {
    if (r <= 0) break;
    const int64_t v = d.ValidTime, m = d.PayTimeMinimal, iv = d.PayInterval, pm = d.MinutePriceMult;
    const int64_t l = (t - e) / kAocPulseSec;
    const int64_t mMin = std::max<int64_t>(m, 0);
    int64_t g = 0, f = 0;
    if (v > 0) {
      eEnd = e + v;
      switch (mode) {
        case AocChargeMode::FIRST:
          g = mMin;
          r = 0;
          break;
        case AocChargeMode::FINAL:
          // The comparison is strict, so a call that ends exactly at the segment's end is still
          // priced by this segment.
          if (e + v < s) {
            r -= v;
            break;
          }
          if (m < r && iv > 0) {
            if (l == 0 && m < 10) r -= m;
            const int64_t o = 10 * l;
            g = FinalStep(r - o, o, iv);
          }
          r = 0;
          break;
        case AocChargeMode::PERIODIC:
          if (t >= e + v) break;  // the segment is over: the next one takes the pulse
          g = (e > 0 && l == 0) ? mMin : 0;
          if (const int64_t o = 10 * l; o < m) {
            // A minimum below 10 ends inside this pulse and only the rest is charged: m = 4 and r
            // = 10 give 6. With a minimum of 30, the pulses at o = 0, 10 and 20 add nothing for
            // their own seconds.
            if (o + 10 >= m && m <= 9) g = r - m;
          } else if (iv > 0) {
            g = r;
          }
          r = 0;
          break;
      }
    } else if (v == 0) {
      switch (mode) {
        case AocChargeMode::FIRST:
          g = mMin;
          break;
        case AocChargeMode::FINAL:
          if (m < r && iv > 0) {
            const int64_t l0 = (t - eEnd) / kAocPulseSec;
            if (l0 == 0 && m < 10) r -= m;
            const int64_t o = 10 * l0;
            g = FinalStep(r - o, o, iv);
          }
          break;
        case AocChargeMode::PERIODIC: {
          g = (e > 0 && l == 0) ? mMin : 0;
          const int64_t o = 10 * l;
          if (o >= m && iv > 0)
            g = r;
          else if (o < m && m <= o + 10 && m <= 9)
            g = r - m;
          break;
        }
      }
      r = 0;
    } else if (mode == AocChargeMode::FIRST && pm > 0) {
      // A fee row changes neither r nor eEnd, so it takes no call time. It must sort before the
      // row that uses up r, or the loop ends before reaching it.
      f = pm;  // a one-time fee, charged with the first pulse
    }
    // The minute price is divided first: a price below 60 units a minute charges nothing per second.
    if (v >= 0 && g > 0 && pm > 0) f = g * (pm / 60);
    if (g > 0 || f > 0) res.Charges.push_back({Sat(std::max<int64_t>(g, 0)), Sat(f)});
    e = eEnd;
    // Each visited row with a UnitTime overwrites the period, so the last segment reached decides
    // it.
    if (portSide && d.UnitTime > 0) res.ImpulsPeriodMs = Sat(int64_t(d.UnitTime) * 1000);
  }
  return res;
}

bool AocMaxCallLenReached(int32_t maxCallLen, int32_t pulsesAfter) {
  // With a maximum of 25, the third pulse reaches it, since 30 >= 25.
  return maxCallLen > 0 && int64_t(kAocPulseSec) * pulsesAfter >= maxCallLen;
}

bool AocCreditLowForNewCall(const AocCredit& c) {
  const int64_t rest = int64_t(c.LimitSec) - c.SpentSec;
  return rest > 0 && rest < c.MinSecToNewCall;
}

std::vector<AocSmsCharge> AocSmsChargeCompute(const std::vector<AocTarifDesc>& descs) {
  std::vector<AocSmsCharge> out;
  for (const AocTarifDesc& d : descs) {
    const int32_t price = d.MinutePriceMult > 0 ? d.MinutePriceMult : 0;
    if (d.ValidTime < 0) {
      if (price > 0) out.push_back({0, price});
      continue;
    }
    // The counting row is added even at price 0, because the message itself must still raise
    // SpentSms.
    out.push_back({1, price});
    break;
  }
  return out;
}

std::optional<int32_t> AocCreditRemaining(const AocCredit& c, const AocTarifDesc& d, bool message) {
  const bool priceBased = AocCreditIsPriceBased(c);
  if (message) {
    if (!priceBased && c.LimitSms > 0 && c.SpentSms < c.LimitSms) return c.LimitSms - c.SpentSms;
    if (!priceBased && c.LimitSms < 0) return kAocNoCreditLimit;
    return std::nullopt;
  }
  if (!priceBased && c.LimitSec > 0 && c.SpentSec < c.LimitSec) {
    const int32_t rest = c.LimitSec - c.SpentSec;
    if (c.MinSecToNewCall > 0 && rest < c.MinSecToNewCall) return 0;
    // A rest that cannot cover the row's minimum counts as none.
    if (rest < d.PayTimeMinimal) return 0;
    return rest;
  }
  if (priceBased && c.SpentPriceMult < c.LimitPriceMult) {
    const int64_t rest = int64_t(c.LimitPriceMult) - c.SpentPriceMult;
    // At a minute price of 120 and a minimum of 30 seconds, 2 * 30 = 60 units are needed, so a
    // rest of 59 answers 0.
    if (rest < int64_t(d.MinutePriceMult / 60) * d.PayTimeMinimal) return 0;
    return Sat(rest);
  }
  // A spent credit gets here too: a row with no minimum, no interval and Priority 0 still answers
  // unlimited.
  if ((c.LimitSec < 0 && !priceBased) || (d.PayTimeMinimal == 0 && d.PayInterval == 0 && d.Priority == 0))
    return kAocNoCreditLimit;
  return std::nullopt;
}

int32_t AocCreditAnswer(const std::vector<AocTarifDesc>& descs, const std::optional<AocCredit>& credit,
                        bool message) {
  if (!credit) return 0;
  for (const AocTarifDesc& d : descs) {
    if (d.ValidTime < 0) continue;
    // An answer of 0 is an answer and ends the search; only nullopt moves on to the next row.
    if (std::optional<int32_t> r = AocCreditRemaining(*credit, d, message)) return *r;
  }
  return 0;
}

namespace {

// The assignments may use only $1 and $2, as the WHERE clause takes $3 to $5.
std::string ChargeSql(std::string_view schema, std::string_view assignments) {
  std::string prefix = schema.empty() ? std::string() : std::string(schema) + ".";
  return "UPDATE " + prefix + "AOCT_CREDITS SET " + std::string(assignments) +
         " WHERE ObjType=$3 AND ObjId=$4 AND CreditId=$5 RETURNING *";
}

}  // namespace

std::string AocChargeSql(std::string_view schema) {
  return ChargeSql(schema, "SpentSec=SpentSec+$1, SpentPriceMult=SpentPriceMult+$2");
}

std::string AocSmsChargeSql(std::string_view schema) {
  return ChargeSql(schema, "SpentSms=SpentSms+$1, SpentPriceMult=SpentPriceMult+$2");
}
