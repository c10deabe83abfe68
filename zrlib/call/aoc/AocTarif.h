// Tariffs, credits and charging: the rules that price a call or a short message, kept free of the
// database so that the AOC DB module and its tests share one implementation.
//
// Contract:
//  - Every function here is pure: it reads the rows it is given and returns what to charge. The
//    caller writes each charge with one statement, AocChargeSql() or AocSmsChargeSql(), which adds
//    to the Spent columns inside the database (never a read-modify-write in this process), so
//    charges from several workers or nodes on one credit are never lost.
//  - Times are seconds, prices are price units, impulse periods milliseconds.
//  - A limit below 0 is unlimited, 0 allows nothing. kAocNoCreditLimit stands for "no limit" in
//    credit answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int32_t kAocNoCreditLimit = 2147483647;
// Seconds between two pseudo-pulses of an answered call.
inline constexpr int32_t kAocPulseSec = 10;

// AOC_E_TARIF_OBJ_TYPE
enum AocTarifObjType : int32_t {
  AOC_TARIF_OBJ_PORT = 0,
  AOC_TARIF_OBJ_STATION = 1,
  AOC_TARIF_OBJ_USER = 2,
  AOC_TARIF_OBJ_SIM = 3
};
// AOC_E_TARIF_PREFIX_TYPE
enum AocTarifPrefixType : int32_t {
  AOC_TARIF_PREFIX_ZONE = 0,
  AOC_TARIF_PREFIX_VIP = 1,
  AOC_TARIF_PREFIX_PREFIX = 2
};
// AOC_E_TARIF_CREDIT_MODE
enum AocTarifCreditMode : int32_t {
  AOC_TARIF_CREDIT_NO_FM_TRANS = 0,
  AOC_TARIF_CREDIT_USE_NEW_FM_FIRST = 1,
  AOC_TARIF_CREDIT_USE_TRANS_FM_FIRST = 2
};

// How a side is charged: at the first pulse, at each later pulse, or for the rest at the call's end.
enum class AocChargeMode { FIRST, PERIODIC, FINAL };

// One number rule of a tariff plan (an AOCT_TARIF_CROSSS row).
struct AocTarifCross {
  int32_t Id = 0;
  int32_t TarifNameId = 0;
  int32_t PrefixType = AOC_TARIF_PREFIX_PREFIX;
  int32_t PrefixId = -1;
  std::string Prefix;
  int32_t TarifId = -1;
};

// One prefix of a zone or VIP list (an AOCT_TARIF_ZONES or AOCT_TARIF_VIPS row).
struct AocTarifListPrefix {
  int32_t SubId = 0;
  int32_t Id = 0;  // the list
  std::string Prefix;
};

// One segment of a price description (an AOCT_TARIF_DESCS row).
struct AocTarifDesc {
  int32_t SubId = 0;
  int32_t Id = 0;
  int32_t Priority = 0;
  int32_t MinutePriceMult = 0;
  int32_t PayTimeMinimal = 0;
  int32_t PayInterval = 0;
  int32_t ValidTime = 0;  // 0: to the end of the call; below 0: a one-time fee row
  int32_t UnitTime = 0;   // seconds between tariff impulses; 0: none
};

// The counters of one credit (the columns of an AOCT_CREDITS row that charging and answers read).
struct AocCredit {
  int32_t ObjType = 0;
  int32_t ObjId = 0;
  int32_t CreditId = 0;
  int32_t LimitSecMon = -1;
  int32_t LimitSec = -1;
  int32_t SpentSec = 0;
  int32_t LimitPriceMultMon = 0;
  int32_t LimitPriceMult = -1;
  int32_t SpentPriceMult = 0;
  int32_t LimitSmsMon = -1;
  int32_t LimitSms = -1;
  int32_t SpentSms = 0;
  int32_t MinSecToNewCall = -1;
};

// A credit whose monthly price allowance is above 0 is charged by price and allows no messages.
bool AocCreditIsPriceBased(const AocCredit& c);

// Each character of the prefix equals the number's at its place or is "*"; the number is at least
// as long; an empty prefix never matches.
bool AocPrefixMatches(std::string_view prefix, std::string_view number);

// The tariff of a number under one plan: the plan's rules are visited in three passes (ZONE rules
// against their zone list, VIP rules against their VIP list, PREFIX rules against their own
// prefix). A matching prefix not beginning with "*" chooses its tariff; the first "*"-first match is
// kept as a fallback, and once one is held any later match chooses. A chosen tariff that does not
// exist (tarifExists false) is passed over and the search goes on. Returns the tariff id, or -1.
template <class Exists>
int32_t AocTarifFind(std::string_view number, const std::vector<AocTarifCross>& crosses,
                     const std::vector<AocTarifListPrefix>& zones,
                     const std::vector<AocTarifListPrefix>& vips, Exists&& tarifExists);

// What one segment charges: seconds and price added to the credit.
struct AocSegmentCharge {
  int32_t Sec = 0;
  int32_t PriceMult = 0;
};

struct AocChargeResult {
  std::vector<AocSegmentCharge> Charges;  // one credit update each, in segment order
  int32_t ImpulsPeriodMs = 0;             // 0: no tariff impulses
};

// The charge of one side for `seconds` (10 for a pulse, CallTime at the end) in the given mode.
// `pulses` is the number of pseudo-pulses already charged to the side (0 when the call has no
// charging state); `descs` are the segments of the tariff's description, in Priority order;
// `portSide` says whether impulse periods count (a user side never drives impulses).
AocChargeResult AocChargeCompute(const std::vector<AocTarifDesc>& descs, AocChargeMode mode, int32_t pulses,
                                 int32_t seconds, bool portSide);

// The maximum call length is reached at the pulse that brings 10 × pulses to it (pulses counted
// after this pulse's increment). 0 or less: no limit.
bool AocMaxCallLenReached(int32_t maxCallLen, int32_t pulsesAfter);

// After an end of call: the credit left is above 0 but below what a new call needs, so the owner
// is told (0 < LimitSec - SpentSec < MinSecToNewCall).
bool AocCreditLowForNewCall(const AocCredit& c);

// One short message: the additions to SpentSms and SpentPriceMult, one credit update each (fee rows
// first, then the first other row, which counts the message).
struct AocSmsCharge {
  int32_t Sms = 0;
  int32_t PriceMult = 0;
};
std::vector<AocSmsCharge> AocSmsChargeCompute(const std::vector<AocTarifDesc>& descs);

// What a credit still allows against one description row: the remaining seconds, price or messages,
// 0 when too little is left, kAocNoCreditLimit when unlimited; nullopt when this row says nothing
// and the next row is to be tried.
std::optional<int32_t> AocCreditRemaining(const AocCredit& credit, const AocTarifDesc& desc, bool message);

// The credit answer for a side with a credit object: `descs` in Priority order and, per row, the
// credit row of (object, the tariff's CreditId) when it exists. Rows with ValidTime below 0 are
// passed over. No row answers: 0.
int32_t AocCreditAnswer(const std::vector<AocTarifDesc>& descs, const std::optional<AocCredit>& credit,
                        bool message);

// The charge statements: $1 seconds (or messages), $2 price, $3 ObjType, $4 ObjId, $5 CreditId.
// The sum is formed by the database, and RETURNING gives the row as it stands after this charge.
// `schema` is the server's own schema name (never outside input); empty: unqualified.
std::string AocChargeSql(std::string_view schema);
std::string AocSmsChargeSql(std::string_view schema);

// ---- implementation of the template ----

template <class Exists>
int32_t AocTarifFind(std::string_view number, const std::vector<AocTarifCross>& crosses,
                     const std::vector<AocTarifListPrefix>& zones,
                     const std::vector<AocTarifListPrefix>& vips, Exists&& tarifExists) {
  int32_t fallback = -1;
  int32_t chosen = -1;
  // One matching prefix; true when the search ends.
  auto take = [&](std::string_view prefix, int32_t tarifId) {
    if (!AocPrefixMatches(prefix, number)) return false;
    if (prefix.front() != '*' || fallback >= 0) {
      if (!tarifExists(tarifId)) return false;
      chosen = tarifId;
      return true;
    }
    fallback = tarifId;
    return false;
  };
  const int32_t passes[3] = {AOC_TARIF_PREFIX_ZONE, AOC_TARIF_PREFIX_VIP, AOC_TARIF_PREFIX_PREFIX};
  for (int32_t pass : passes) {
    for (const AocTarifCross& c : crosses) {
      if (c.PrefixType != pass) continue;
      if (pass == AOC_TARIF_PREFIX_PREFIX) {
        if (take(c.Prefix, c.TarifId)) return chosen;
        continue;
      }
      for (const AocTarifListPrefix& p : pass == AOC_TARIF_PREFIX_ZONE ? zones : vips)
        if (p.Id == c.PrefixId && take(p.Prefix, c.TarifId)) return chosen;
    }
  }
  return fallback;
}
