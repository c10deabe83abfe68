// Switching decisions on connection records (no thread: the switch requests go nowhere, the
// decisions show in the flags and the connected tone): tones, partner tones in band, pair
// connection, simplex links of a forked call and channel loss.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zrlib/call/cp/CpInternal.h"

namespace {

// Calls the connection functions directly and reads their decisions from the record fields
// afterwards. Ctx owns one zeroed CpCtx per test and frees it at scope end, so call references can
// repeat between tests. Leg places a connection with channel and state in that context, and Join
// links two legs in both directions. A test then triggers one decision on a leg and checks the
// tone fields, SwitchFlags, SimplexPeer or join lists, often on the partner as well.
struct Ctx {
  CpCtx* ctx = static_cast<CpCtx*>(calloc(1, sizeof(CpCtx)));
  Ctx() { CpCtxInit(ctx); }
  ~Ctx() {
    CpCtxFree(ctx);
    free(ctx);
  }
  // State is written straight into the record after the channel is set, so a leg stands in the
  // wanted state without the messages that normally lead there. Legs share Tid 1.
  CpCon* Leg(uint32_t cr, SW_S_CHANNEL ch, int32_t state) {
    CpCon* c = CpConGet(ctx, cr, nullptr);
    c->Tid = 1;
    CpConSetOwnChannel(c, &ch);
    c->State = state;
    return c;
  }
  // Each leg keeps its own list of partners, so a link takes two entries, one on either side.
  static void Join(CpCon* a, CpCon* b) {
    CpConJoinLegAdd(a, b->Cr, 0);
    CpConJoinLegAdd(b, a->Cr, 0);
  }
};

bool Has(const CpCon* c, uint32_t flag) {
  return (c->SwitchFlags & flag) != 0;
}

TEST(CpSwitching, AToneIsConnectedOnceAndChangedOnlyWhenItDiffers) {
  Ctx c;
  CpCon* a = CpConGet(c.ctx, 1, nullptr);
  // The wish has to come before the channel here; the other way round the tone would connect at
  // once and the deferred path would not run.
  CpConSetProgress(a, 5, CP_POS_NONE);
  EXPECT_EQ(a->ProgressToneOn, -1) << "no usable channel: nothing connected, the wish is kept";
  SW_S_CHANNEL ch{1, 2};
  CpConSetOwnChannel(a, &ch);
  EXPECT_EQ(a->ProgressToneOn, 5) << "connected as soon as the channel arrives";
  CpConSetProgress(a, 7, CP_POS_NONE);
  EXPECT_EQ(a->ProgressToneOn, 7);
  // Tone -1 means no tone, so this takes tone 7 off again.
  CpConSetProgress(a, -1, CP_POS_NONE);
  EXPECT_EQ(a->ProgressToneOn, -1);
}

TEST(CpSwitching, APartnerThatGeneratesAlertingIsHeardInsteadOfTheLocalTone) {
  Ctx c;
  CpCon* in = c.Leg(1, {1, 2}, CP_E_CON_STATE_IN_CALL_ALERTING);
  CpCon* out = c.Leg(2, {3, 4}, CP_E_CON_STATE_OUT_CALL_ALERTING);
  out->LegPropsValid = true;
  out->LegProps.ProgressInfo.Generate[CP_E_GENERATE_POSITIONS_ALERT] = CP_E_GENERATE_VALUES_YES;
  Ctx::Join(in, out);
  // ProgressTone keeps the wished tone 2 while ProgressToneOn stays -1: the caller hears the
  // partner through the pair connection, not a tone of its own.
  CpConPlayAlertTone(in);
  EXPECT_EQ(in->ProgressTone, 2);
  EXPECT_EQ(in->ProgressToneOn, -1);
  EXPECT_TRUE(in->ToneFlags & CP_TONE_BY_PARTNER);
  EXPECT_TRUE(Has(in, CP_SW_PARTNER_CONNECTED));
  EXPECT_TRUE(Has(out, CP_SW_PARTNER_CONNECTED));
  // Losing the channel while connected breaks the pair on both legs.
  SW_S_CHANNEL none{-1, -1};
  // Only the out leg loses its channel, yet the flag must fall on both, because the pair is
  // recorded on each leg.
  CpConSetOwnChannel(out, &none);
  EXPECT_FALSE(Has(in, CP_SW_PARTNER_CONNECTED));
  EXPECT_FALSE(Has(out, CP_SW_PARTNER_CONNECTED));
}

TEST(CpSwitching, ThroughConnectJoinsThePairAndClearingItSeparatesThem) {
  Ctx c;
  CpCon* in = c.Leg(1, {1, 2}, CP_E_CON_STATE_ACTIVE);
  CpCon* out = c.Leg(2, {3, 4}, CP_E_CON_STATE_ACTIVE);
  Ctx::Join(in, out);
  EXPECT_FALSE(Has(in, CP_SW_PARTNER_CONNECTED));
  CpConSetThroughConnect(in);
  EXPECT_TRUE(Has(in, CP_SW_PARTNER_CONNECTED) && Has(out, CP_SW_PARTNER_CONNECTED));
  CpConClearThroughConnect(in);
  EXPECT_FALSE(Has(in, CP_SW_PARTNER_CONNECTED) || Has(out, CP_SW_PARTNER_CONNECTED));
}

TEST(CpSwitching, EachInBandAlertingForkListensToTheCallerUntilAnswered) {
  Ctx c;
  CpCon* in = c.Leg(1, {10, 11}, CP_E_CON_STATE_ROUTING);
  CpCon* o1 = c.Leg(2, {20, 21}, CP_E_CON_STATE_OUT_CALL_ALERTING);
  CpCon* o2 = c.Leg(3, {30, 31}, CP_E_CON_STATE_OUT_CALL_ALERTING);
  // The caller lists both forks, each fork lists only the caller. The order matters: o1 is the
  // caller's first join leg and o2 the next, which the removal below relies on.
  CpConJoinLegAdd(in, 2, 0);
  CpConJoinLegAdd(in, 3, 0);
  CpConJoinLegAdd(o1, 1, 0);
  CpConJoinLegAdd(o2, 1, 0);
  o1->ToneFlags |= CP_TONE_IN_BAND;
  o2->ToneFlags |= CP_TONE_IN_BAND;
  // One call on the caller serves both forks; SimplexPeer then holds the reference of the leg
  // listened to.
  CpConUpdateSimplex(in, 1, CP_CR_NONE);
  EXPECT_EQ(o1->SimplexPeer, 1u);
  EXPECT_EQ(o2->SimplexPeer, 1u);
  // The caller takes the first answer: the other fork goes, and the answered pair is connected both ways.
  CpConJoinLegRemove(in, CpConNextJoinLeg(in, CpConFirstJoinLeg(in)));
  CpConJoinLegRemove(o2, CpConFirstJoinLeg(o2));
  CpConSetThroughConnect(in);
  EXPECT_EQ(o1->SimplexPeer, CP_CR_NONE);
  EXPECT_TRUE(Has(in, CP_SW_PARTNER_CONNECTED) && Has(o1, CP_SW_PARTNER_CONNECTED));
  // The fork that lost keeps its one-way link until it is freed, and not a moment longer.
  EXPECT_EQ(o2->SimplexPeer, 1u);
  // With its state NULL and its join leg already removed, o2 can be freed. The result is read from
  // the printed line, since the record must not be touched after the free.
  o2->State = CP_E_CON_STATE_NULL;
  ::testing::internal::CaptureStdout();
  CpConTryFree(o2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Con:3(31) SIMPLEX DISCONNECT from 1(10)\n");
}

TEST(CpSwitching, CongestionCausesAboveFortyUseTheToneOfIndexOne) {
  Ctx c;
  CpCon* a = c.Leg(1, {1, 2}, CP_E_CON_STATE_ACTIVE);
  a->LegPropsValid = true;
  a->LegProps.ProgressInfo.Flags = CP_E_PROGRESS_INFO_FLAGS_REQUEST_CONGESTION;
  // The table is filled with 50 so that the special entries stand out: cause 3 reads entry 3 and
  // gives 53, cause 40 still reads its own entry and gives 50, cause 45 falls back to entry 1 and
  // gives 51.
  for (auto& t : a->LegProps.ProgressInfo.CongestionTones) t = 50;
  a->LegProps.ProgressInfo.CongestionTones[1] = 51;
  a->LegProps.ProgressInfo.CongestionTones[3] = 53;
  struct Row {
    int32_t cause, tone;
  } rows[] = {{3, 53}, {40, 50}, {45, 51}};
  for (const Row& r : rows) {
    CpConSetDiscCause(a, r.cause);
    EXPECT_EQ(a->ProgressToneOn, r.tone) << "cause " << r.cause;
  }
  CpCon* plain = c.Leg(2, {3, 4}, CP_E_CON_STATE_ACTIVE);
  CpConSetDiscCause(plain, 3);
  EXPECT_EQ(plain->ProgressToneOn, 3) << "without leg properties tone 3";
}

TEST(CpSwitching, CpiToLegsWithoutIdOnlyRemovesTheLegs) {
  Ctx c;
  CpCon* a = c.Leg(1, {1, 2}, CP_E_CON_STATE_ACTIVE);
  CpCon* b = c.Leg(2, {3, 4}, CP_E_CON_STATE_ACTIVE);
  Ctx::Join(a, b);
  // Only the list of the leg passed in is emptied; b still holds its entry for a.
  CpConSendCpiToLegs(a, -1, 1);
  EXPECT_EQ(a->JoinLegs.count, 0u);
  EXPECT_EQ(b->JoinLegs.count, 1u);
}

}  // namespace
