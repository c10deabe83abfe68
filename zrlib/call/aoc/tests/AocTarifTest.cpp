// The charging rules on their own: prefix search, pulses, end of call, messages, credit answers.
#include <gtest/gtest.h>

#include <set>

#include "zrlib/call/aoc/AocTarif.h"

namespace {

// Exercises the charging functions as plain calculations on rows built in memory, with no thread
// and no database. Small builders fill tariff rows, plan rules and credits. For time charges a
// simulated call passes its rows through the first, periodic and final modes in that order,
// handing on the count of pulses already made, and adds up what each step returns. The other tests
// give their rows straight to the prefix, tariff search, message and credit functions and compare
// the answers, and the last one compares only the text of the update statements.
AocTarifDesc Desc(int32_t validTime, int32_t payTimeMinimal, int32_t payInterval, int32_t minutePriceMult,
                  int32_t unitTime = 0, int32_t priority = 1) {
  AocTarifDesc d;
  d.ValidTime = validTime;
  d.PayTimeMinimal = payTimeMinimal;
  d.PayInterval = payInterval;
  d.MinutePriceMult = minutePriceMult;
  d.UnitTime = unitTime;
  d.Priority = priority;
  return d;
}

// Adds up what one step charged, since a result can hold several entries, such as a fee beside a
// segment. An empty result gives zero seconds and a zero price, so callers need not test for it.
AocSegmentCharge Sum(const AocChargeResult& r) {
  AocSegmentCharge s;
  for (const AocSegmentCharge& c : r.Charges) {
    s.Sec += c.Sec;
    s.PriceMult += c.PriceMult;
  }
  return s;
}

// An answered call as the AOC thread drives it: a first pulse at the answer, a periodic pulse every
// 10 s while it lasts (the one at its very end included), then the end of call with its CallTime.
struct CallCharge {
  std::vector<AocSegmentCharge> PerPulse;  // [0] the first pulse, then one per periodic pulse
  // Only what the pulses have not covered yet: zero when the call ends on a pulse that already
  // completes a charging interval.
  AocSegmentCharge Final;
  int32_t Sec = 0, PriceMult = 0;
  int32_t TerminatedAtPulse = 0;  // the periodic pulse (1-based) that reached MaxCallLen, 0: none
};

// Plays one call through the charge calculation and keeps both the single steps and their totals.
// With callTime 95 the loop makes nine periodic pulses, at 10 to 90 s, and the final step gets
// those nine together with the 95 s to work out the rest. With maxCallLen left at 0 the call runs
// its full time.
CallCharge RunCall(const std::vector<AocTarifDesc>& descs, int32_t callTime, int32_t maxCallLen = 0) {
  CallCharge c;
  auto add = [&](AocSegmentCharge s) {
    c.Sec += s.Sec;
    c.PriceMult += s.PriceMult;
  };
  c.PerPulse.push_back(Sum(AocChargeCompute(descs, AocChargeMode::FIRST, 0, kAocPulseSec, true)));
  add(c.PerPulse.back());
  int32_t pulses = 0;
  // The bound is inclusive: a call of 90 s still has its ninth pulse at 90, while a call of 5 s
  // has none and is charged by the final step alone.
  for (int32_t at = kAocPulseSec; at <= callTime; at += kAocPulseSec) {
    // The count passed in is that of the periodic pulses before this one, so it is raised only
    // after the charge is computed.
    c.PerPulse.push_back(Sum(AocChargeCompute(descs, AocChargeMode::PERIODIC, pulses, kAocPulseSec, true)));
    add(c.PerPulse.back());
    ++pulses;
    if (AocMaxCallLenReached(maxCallLen, pulses)) {
      c.TerminatedAtPulse = pulses;
      // The call ends at this pulse, so the final step must see the shortened time. With the
      // original time it would charge for seconds after the cut.
      callTime = at;
      break;
    }
  }
  // In this mode the fourth argument is the length of the whole call, not the step between two
  // pulses.
  c.Final = Sum(AocChargeCompute(descs, AocChargeMode::FINAL, pulses, callTime, true));
  add(c.Final);
  return c;
}

TEST(AocPrefix, StarMatchesAnyCharacterAndTheNumberMustBeAsLong) {
  // A longer number matches on its first characters: "0*9" accepts "0491" because 0, any character
  // and 9 agree and the last 1 is ignored. "04" fails as too short, and an empty prefix matches
  // nothing here.
  struct Case {
    const char* Prefix;
    const char* Number;
    bool Match;
  } cases[] = {
      {"00", "0049301234", true}, {"00", "0149", false}, {"*", "7", true},     {"*", "", false},
      {"0*9", "0491", true},      {"0*9", "049", true},  {"0*9", "04", false}, {"", "123", false},
      {"123", "12", false},       {"***", "abc", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.Match, AocPrefixMatches(c.Prefix, c.Number)) << c.Prefix << " " << c.Number;
}

// Builds one rule of a plan. A plain prefix rule carries its own pattern and leaves prefixId at
// -1, while zone and VIP rules leave the pattern empty and name a prefix list by prefixId.
AocTarifCross Cross(int32_t type, const char* prefix, int32_t tarifId, int32_t prefixId = -1) {
  AocTarifCross c;
  c.PrefixType = type;
  c.Prefix = prefix;
  c.TarifId = tarifId;
  c.PrefixId = prefixId;
  return c;
}

TEST(AocTarifFind, AStarFirstPrefixIsTheFallbackAndAPlainOneChooses) {
  // The search asks through this callback whether a tariff still exists. 99 is left out on purpose
  // for the last case.
  const std::set<int32_t> tarifs{1, 2, 3, 4, 5};
  auto exists = [&](int32_t id) { return tarifs.count(id) != 0; };
  const std::vector<AocTarifCross> plan{Cross(AOC_TARIF_PREFIX_PREFIX, "*", 1),
                                        Cross(AOC_TARIF_PREFIX_PREFIX, "00", 2)};
  // The "*" row stands first and matches too, but it is only held in reserve, so the later "00"
  // row wins.
  EXPECT_EQ(2, AocTarifFind("0049", plan, {}, {}, exists));
  EXPECT_EQ(1, AocTarifFind("0149", plan, {}, {}, exists));
  EXPECT_EQ(1, AocTarifFind("0", plan, {}, {}, exists)) << "shorter than \"00\": only the fallback";
  EXPECT_EQ(-1, AocTarifFind("", plan, {}, {}, exists));

  // Once a fallback is held, a second "*"-first match chooses.
  const std::vector<AocTarifCross> twoStars{Cross(AOC_TARIF_PREFIX_PREFIX, "*", 1),
                                            Cross(AOC_TARIF_PREFIX_PREFIX, "**", 3)};
  EXPECT_EQ(3, AocTarifFind("12", twoStars, {}, {}, exists));

  // A chosen tariff that no longer exists is passed over.
  const std::vector<AocTarifCross> gone{Cross(AOC_TARIF_PREFIX_PREFIX, "00", 99),
                                        Cross(AOC_TARIF_PREFIX_PREFIX, "0", 4)};
  EXPECT_EQ(4, AocTarifFind("0049", gone, {}, {}, exists));
}

TEST(AocTarifFind, ZoneRulesGoBeforeVipRulesBeforePlainPrefixes) {
  auto exists = [](int32_t) { return true; };
  // The second value is the list that a rule refers to: the zone rule below names 8, so only 0033
  // counts for it.
  const std::vector<AocTarifListPrefix> zones{{1, 7, "0049"}, {2, 8, "0033"}};
  const std::vector<AocTarifListPrefix> vips{{1, 5, "00493012"}};
  // Listed PREFIX first: the passes, not the row order, decide.
  const std::vector<AocTarifCross> plan{Cross(AOC_TARIF_PREFIX_PREFIX, "00", 30),
                                        Cross(AOC_TARIF_PREFIX_VIP, "", 20, 5),
                                        Cross(AOC_TARIF_PREFIX_ZONE, "", 10, 8)};
  EXPECT_EQ(20, AocTarifFind("004930123", plan, zones, vips, exists))
      << "zone 8 is 0033, the VIP list matches";
  // "00" matches this number as well and is listed first, but the zone pass has already chosen.
  EXPECT_EQ(10, AocTarifFind("00331", plan, zones, vips, exists));
  // "0049" is shorter than the VIP entry "00493012", so that rule fails as well and the plain
  // prefix is left.
  EXPECT_EQ(30, AocTarifFind("0049", plan, zones, vips, exists)) << "zone 7 is not the rule's list";
}

TEST(AocCharge, MinimalTimeIsChargedFirstThenNothingUntilItIsUsedUp) {
  // {ValidTime 0, PayTimeMinimal 60, PayInterval 60, MinutePriceMult 120}
  const std::vector<AocTarifDesc> descs{Desc(0, 60, 60, 120)};
  // Worked through: 60 s with the first pulse, nothing for pulses 1 to 6, 10 s each for pulses 7
  // to 9, and 30 s at the end. That makes 120 s, two whole intervals, at 2 units a second.
  CallCharge c = RunCall(descs, 95);
  EXPECT_EQ(60, c.PerPulse[0].Sec);
  EXPECT_EQ(120, c.PerPulse[0].PriceMult);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(0, c.PerPulse[i].Sec) << "pulse at +" << 10 * i << " s";
  for (size_t i = 7; i < c.PerPulse.size(); ++i) {
    EXPECT_EQ(10, c.PerPulse[i].Sec);
    EXPECT_EQ(20, c.PerPulse[i].PriceMult);
  }
  EXPECT_EQ(120, c.Sec);
  EXPECT_EQ(240, c.PriceMult);
}

TEST(AocCharge, TheEndOfCallRoundsTheRestUpToTheInterval) {
  // {0, 0, 30}: every pulse 10 s; nine pulses and CallTime 95 leave D = 5, charged as 30.
  const std::vector<AocTarifDesc> descs{Desc(0, 0, 30, 0)};
  CallCharge c = RunCall(descs, 95);
  ASSERT_EQ(10u, c.PerPulse.size());
  EXPECT_EQ(0, c.PerPulse[0].Sec);
  for (size_t i = 1; i < c.PerPulse.size(); ++i) EXPECT_EQ(10, c.PerPulse[i].Sec);
  EXPECT_EQ(30, c.Final.Sec);
  EXPECT_EQ(120, c.Sec);

  // The total is rounded, not the rest alone: for 75 s seven pulses have charged 70 and the end
  // adds 20 to reach 90. At 90 s the end adds nothing, and at 91 s it adds a whole interval.
  struct Case {
    int32_t CallTime, Total;
  } cases[] = {{75, 90}, {90, 90}, {91, 120}, {5, 30}, {0, 0}};
  for (const Case& k : cases) EXPECT_EQ(k.Total, RunCall(descs, k.CallTime).Sec) << "CallTime " << k.CallTime;
}

// Integer division gives the price of a second: 59 / 60 is 0, so the call is free, and 119 / 60 is
// 1. The 95 s are rounded up to 100 s, hence 100 units.
TEST(AocCharge, TheMinutePriceIsDividedBeforeItIsMultiplied) {
  EXPECT_EQ(0, RunCall({Desc(0, 0, 10, 59)}, 95).PriceMult);
  EXPECT_EQ(100, RunCall({Desc(0, 0, 10, 119)}, 95).PriceMult);
}

TEST(AocCharge, MaxCallLenEndsTheCallAtTheSixthPulse) {
  // Six pulses of 10 s reach the limit of 60 s. The call is then closed with a time of 60, so the
  // end adds nothing although 600 s were asked for. A limit of 0 or below means none.
  CallCharge c = RunCall({Desc(0, 0, 10, 0)}, 600, 60);
  EXPECT_EQ(6, c.TerminatedAtPulse);
  EXPECT_EQ(60, c.Sec);
  EXPECT_FALSE(AocMaxCallLenReached(0, 1000));
  EXPECT_FALSE(AocMaxCallLenReached(-1, 1000));
}

TEST(AocCharge, SegmentsChargeByTheirOwnPriceAndFeesComeWithTheFirstPulse) {
  // A 100-unit fee, 60 s at 60 units a minute, then 120 units a minute to the end.
  const std::vector<AocTarifDesc> descs{Desc(-1, 0, 0, 100, 0, 0), Desc(60, 0, 10, 60, 0, 1),
                                        Desc(0, 0, 10, 120, 0, 2)};
  CallCharge c = RunCall(descs, 65);
  EXPECT_EQ(100, c.PerPulse[0].PriceMult);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(10, c.PerPulse[i].PriceMult) << "first segment";
  EXPECT_EQ(10, c.Final.Sec) << "5 s into the second segment, a whole interval";
  EXPECT_EQ(20, c.Final.PriceMult);
  EXPECT_EQ(70, c.Sec);
  EXPECT_EQ(100 + 60 + 20, c.PriceMult);
  // A longer call: pulses past 60 s price by the second segment.
  CallCharge l = RunCall(descs, 80);
  // Index 7 is the pulse at 70 s, which pays for the seconds from 60 to 70: 10 s at 2 units.
  EXPECT_EQ(20, l.PerPulse[7].PriceMult);
}

TEST(AocCharge, OnlyAPortSideDrivesTariffImpulses) {
  // A unit time of 3 s is reported as 3000 ms. Without the port flag, or with the default unit
  // time of 0, the period is 0 and no impulses are driven.
  const std::vector<AocTarifDesc> descs{Desc(0, 0, 10, 60, 3)};
  EXPECT_EQ(3000, AocChargeCompute(descs, AocChargeMode::FIRST, 0, 10, true).ImpulsPeriodMs);
  EXPECT_EQ(3000, AocChargeCompute(descs, AocChargeMode::PERIODIC, 4, 10, true).ImpulsPeriodMs);
  EXPECT_EQ(0, AocChargeCompute(descs, AocChargeMode::PERIODIC, 4, 10, false).ImpulsPeriodMs);
  EXPECT_EQ(0, AocChargeCompute({Desc(0, 0, 10, 60)}, AocChargeMode::FIRST, 0, 10, true).ImpulsPeriodMs);
}

TEST(AocCharge, HugeRowsSaturateInsteadOfWrapping) {
  // 2147483647 / 60 is 35791394 units a second, and multiplied by the minimal time this is far
  // beyond 32 bits, so the price stops at the largest int32_t.
  const std::vector<AocTarifDesc> descs{Desc(0, 2147483647, 1, 2147483647)};
  AocChargeResult r = AocChargeCompute(descs, AocChargeMode::FIRST, 0, 10, true);
  ASSERT_EQ(1u, r.Charges.size());
  EXPECT_EQ(2147483647, r.Charges[0].PriceMult);
  EXPECT_TRUE(AocChargeCompute({}, AocChargeMode::FINAL, 0, 100, true).Charges.empty());
}

TEST(AocSms, FeeRowsAddTheirPriceAndTheFirstOtherRowCountsTheMessage) {
  const std::vector<AocTarifDesc> descs{Desc(-1, 0, 0, 5, 0, 0), Desc(-1, 0, 0, 0, 0, 1),
                                        Desc(0, 0, 10, 9, 0, 2), Desc(0, 0, 10, 50, 0, 3)};
  std::vector<AocSmsCharge> c = AocSmsChargeCompute(descs);
  // The fee of 5 gives an entry without a message and the fee of 0 gives none. The row priced 9
  // counts the message, and the row priced 50 after it is not reached.
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ(0, c[0].Sms);
  EXPECT_EQ(5, c[0].PriceMult);
  EXPECT_EQ(1, c[1].Sms);
  EXPECT_EQ(9, c[1].PriceMult);
  EXPECT_TRUE(AocSmsChargeCompute({}).empty());
}

// Sets the time side of a credit only. A limit of -1 means unlimited and 0 means nothing is
// allowed, the same as for messages.
AocCredit Credit(int32_t limitSec, int32_t spentSec) {
  AocCredit c;
  c.LimitSec = limitSec;
  c.SpentSec = spentSec;
  return c;
}

TEST(AocCreditAnswer, RemainingTimePriceAndMessages) {
  const std::vector<AocTarifDesc> minimal60{Desc(0, 60, 60, 120)};
  const std::vector<AocTarifDesc> plain{Desc(0, 0, 10, 60)};
  AocCredit lowForNew = Credit(100, 80);
  lowForNew.MinSecToNewCall = 30;
  // The time limit is open here, so the answer comes from the price: 1000 - 900 leaves 100. With
  // 990 spent only 10 are left, less than the 120 that the minimal 60 s cost.
  AocCredit price;
  price.LimitPriceMultMon = 1000;
  price.LimitPriceMult = 1000;
  price.SpentPriceMult = 900;
  price.LimitSec = -1;
  price.LimitSms = -1;
  AocCredit priceLow = price;
  priceLow.SpentPriceMult = 990;
  AocCredit sms = Credit(0, 0);
  sms.LimitSms = 10;
  sms.SpentSms = 3;
  AocCredit smsUsed = sms;
  smsUsed.SpentSms = 10;
  AocCredit freeSms = Credit(0, 0);
  freeSms.LimitSms = -1;

  // Too little left counts as nothing: 50 s do not cover a minimal time of 60, and 20 s do not
  // cover the 30 a new call needs. A missing credit row answers 0. A free row answers no limit
  // even on an empty credit, while a plan of fee rows alone answers 0 even on an unlimited one.
  struct Case {
    const char* Name;
    std::vector<AocTarifDesc> Descs;
    std::optional<AocCredit> C;
    bool Message;
    int32_t Answer;
  } cases[] = {
      {"seconds left", plain, Credit(100, 30), false, 70},
      {"used up", plain, Credit(100, 100), false, 0},
      {"unlimited", plain, Credit(-1, 500), false, kAocNoCreditLimit},
      {"nothing allowed", plain, Credit(0, 0), false, 0},
      {"below the minimal time", minimal60, Credit(100, 50), false, 0},
      {"below what a new call needs", plain, lowForNew, false, 0},
      {"price left", plain, price, false, 100},
      {"price below the minimal charge", minimal60, priceLow, false, 0},
      {"a price-based credit allows no messages", plain, price, true, 0},
      {"messages left", plain, sms, true, 7},
      {"messages used up", plain, smsUsed, true, 0},
      {"messages unlimited", plain, freeSms, true, kAocNoCreditLimit},
      {"no credit row", plain, std::nullopt, false, 0},
      {"a free row answers no limit", {Desc(0, 0, 0, 0, 0, 0)}, Credit(0, 0), false, kAocNoCreditLimit},
      {"fee rows are passed over", {Desc(-1, 0, 0, 0, 0, 0)}, Credit(-1, 0), false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Answer, AocCreditAnswer(c.Descs, c.C, c.Message)) << c.Name;
}

TEST(AocCreditAnswer, OwnerIsToldWhenTooLittleIsLeftForANewCall) {
  AocCredit c = Credit(100, 80);
  c.MinSecToNewCall = 30;
  // 20 s left is below the 30 needed. With 0 left the answer is false, and so it is with 40 left,
  // which is enough.
  EXPECT_TRUE(AocCreditLowForNewCall(c));
  c.SpentSec = 100;
  EXPECT_FALSE(AocCreditLowForNewCall(c)) << "nothing left at all";
  c.SpentSec = 60;
  EXPECT_FALSE(AocCreditLowForNewCall(c));
}

// Adding inside the UPDATE keeps charges that arrive at the same time from overwriting each other,
// as a read followed by a write could. RETURNING hands back the row with the new sums. An empty
// schema name must also drop the dot before the table.
TEST(AocChargeSql, TheSumIsFormedByTheDatabase) {
  EXPECT_EQ(
      "UPDATE qov.AOCT_CREDITS SET SpentSec=SpentSec+$1, SpentPriceMult=SpentPriceMult+$2 "
      "WHERE ObjType=$3 AND ObjId=$4 AND CreditId=$5 RETURNING *",
      AocChargeSql("qov"));
  EXPECT_EQ(
      "UPDATE AOCT_CREDITS SET SpentSms=SpentSms+$1, SpentPriceMult=SpentPriceMult+$2 "
      "WHERE ObjType=$3 AND ObjId=$4 AND CreditId=$5 RETURNING *",
      AocSmsChargeSql(""));
}

}  // namespace
