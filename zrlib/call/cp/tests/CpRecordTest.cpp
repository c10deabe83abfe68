// CP records on their own (no thread): the call-reference registry across the wrap, the digit
// buffer, join legs and the partner rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "zrlib/call/cp/CpInternal.h"

namespace {

// Owns one CpCtx for a test that runs no CP thread: calloc zeroes the block, CpCtxInit sets it up,
// and the destructor frees the contents before the block itself. Each test makes its own, so
// references and leg tables start afresh.
struct Ctx {
  CpCtx* ctx = static_cast<CpCtx*>(calloc(1, sizeof(CpCtx)));
  Ctx() { CpCtxInit(ctx); }
  ~Ctx() {
    CpCtxFree(ctx);
    free(ctx);
  }
};

// The append gets the address of m, so m is returned only afterwards, as the call left it. The
// caller releases the message.
KerMess* CalledMess(const char* digits) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CP, CP_INFO_IND, 64);
  CP_S_CALL_ADDRESS a{};
  snprintf(a.Info, sizeof a.Info, "%s", digits);
  CcCallAddressAppend(&m, &a, CP_IE_CALLED_ADDRESS);
  return m;
}

TEST(CpCrRegistry, ReferencesBelowNextAreValidUntilTheWrap) {
  Ctx c;
  EXPECT_EQ(CpCrAlloc(c.ctx), 0u);
  EXPECT_EQ(CpCrAlloc(c.ctx), 1u);
  EXPECT_TRUE(CpCrIsValid(c.ctx, 1));
  EXPECT_FALSE(CpCrIsValid(c.ctx, 2));
  EXPECT_FALSE(CpCrIsValid(c.ctx, CP_CR_NONE));
}

TEST(CpCrRegistry, AfterTheWrapEveryReferenceButTheReservedIsValidAndLiveOnesAreSkipped) {
  Ctx c;
  // Starts one below the reserved range, so the next allocation hands out the last ordinary
  // reference and wraps. The one after would be 0, but the leg made below holds it, so 1 comes
  // out.
  c.ctx->NextCr = CP_CR_RESERVED_LOW - 1;
  CpConGet(c.ctx, 0, nullptr);  // reference 0 is still held by a leg
  EXPECT_EQ(CpCrAlloc(c.ctx), CP_CR_RESERVED_LOW - 1);
  EXPECT_TRUE(c.ctx->CrWrapped);
  EXPECT_EQ(CpCrAlloc(c.ctx), 1u) << "0 is live and skipped";
  // This number was never handed out: once wrapped, the registry accepts a reference without
  // knowing whether it was used.
  EXPECT_TRUE(CpCrIsValid(c.ctx, 12345678));
  EXPECT_FALSE(CpCrIsValid(c.ctx, CP_CR_RESERVED_LOW));
  EXPECT_FALSE(CpCrIsValid(c.ctx, CP_CR_NONE));
}

TEST(CpDigits, ARunThatDoesNotFitIsDroppedWhole) {
  struct Row {
    const char* name;
    uint32_t have;
    const char* add;
    uint32_t expect;
  } rows[] = {{"24 and 5 do not fit", 24, "12345", 24},
              {"24 and 4 fit", 24, "1234", 28},
              {"empty takes 28", 0, "1234567890123456789012345678", 28}};
  for (const Row& r : rows) {
    Ctx c;
    CpCon* con = CpConGet(c.ctx, 1, nullptr);
    memset(con->Digits, '9', r.have);
    con->DigitCount = r.have;
    KerMess* m = CalledMess(r.add);
    CpConAddDigits(con, m);
    KerMessRelease(m);
    EXPECT_EQ(con->DigitCount, r.expect) << r.name;
  }
}

TEST(CpJoinLegs, PartnerOnlyForASingleJoinLeg) {
  Ctx c;
  CpCon* a = CpConGet(c.ctx, 1, nullptr);
  CpCon* b = CpConGet(c.ctx, 2, nullptr);
  CpConGet(c.ctx, 3, nullptr);
  CpConJoinLegAdd(a, 2, 0);
  EXPECT_EQ(CpConPartner(a), b);
  CpConJoinLegAdd(a, 3, 0);
  EXPECT_EQ(CpConPartner(a), nullptr);
  EXPECT_EQ(a->JoinLegs.count, 2u);
  // Takes out reference 2, the first added. With only 3 left the leg has a partner again, so the
  // rule follows the present count of join legs.
  CpConJoinLegRemove(a, CpConFirstJoinLeg(a));
  EXPECT_EQ(CpConPartner(a)->Cr, 3u);
}

TEST(CpConRecord, NewRecordsTakeTheirDefaults) {
  Ctx c;
  // A handle passed to CpConGet also enters the record in ConsByDestHandle, which the free below
  // has to undo.
  uint32_t handle = 55;
  CpCon* con = CpConGet(c.ctx, 4, &handle);
  EXPECT_EQ(con->State, CP_E_CON_STATE_NULL);
  EXPECT_EQ(con->Tid, CP_CR_NONE);
  EXPECT_EQ(con->Cause.Value, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  EXPECT_EQ(con->DiscCause, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  EXPECT_EQ(con->AudioProfile, 1000);
  EXPECT_EQ(con->ProgressTone, -1);
  EXPECT_NE(con->ClearedMess, nullptr);
  EXPECT_EQ(KerHashFind(&c.ctx->ConsByDestHandle, &handle), con);
  EXPECT_EQ(c.ctx->ConList.count, 1u);
  // A leg without a transaction is freed at once, without detaches.
  CpConTryFree(con);
  // The record is gone here, so the checks read only the context's tables and no longer touch con.
  EXPECT_EQ(c.ctx->Cons.Count, 0u);
  EXPECT_EQ(c.ctx->ConsByDestHandle.Count, 0u);
  EXPECT_EQ(c.ctx->ConList.count, 0u);
}

}  // namespace

namespace {

TEST(CpDigits, TheOverlapSenderSendsTheLeadingRunAndWaitsForTheDialingDone) {
  Ctx c;
  CpCon* con = CpConGet(c.ctx, 1, nullptr);
  con->State = CP_E_CON_STATE_OUT_CALL_ROUTING;
  // 0x83 is a pause byte, 0x80 plus a length of 3. The first send takes "12" and leaves the pause
  // with "34" behind it, 5 - 2 = 3 bytes.
  const char digits[] = {'1', '2', char(0x83), '3', '4'};
  memcpy(con->Digits, digits, sizeof digits);
  con->DigitCount = sizeof digits;
  CpConSendDigits(con);
  EXPECT_EQ(con->DialState, 1);
  ASSERT_EQ(con->DigitCount, 3u);
  EXPECT_EQ(uint8_t(con->Digits[0]), 0x83);
  CpConSendDigits(con);  // still waiting: nothing more
  EXPECT_EQ(con->DigitCount, 3u);
  con->State = CP_E_CON_STATE_ACTIVE;
  // With the wait state cleared, only the connection state can hold the digits back in the next
  // call.
  con->DialState = 0;
  CpConSendDigits(con);  // only while routing
  EXPECT_EQ(con->DigitCount, 3u);
}

TEST(CpDigits, TheDtmfSenderWaitsForTheChannelAndMarksWhatFollows) {
  Ctx c;
  CpCon* con = CpConGet(c.ctx, 1, nullptr);
  con->State = CP_E_CON_STATE_ACTIVE;
  con->DialRest = strdup("789");
  CpConSendDtmf(con);
  ASSERT_NE(con->DialRest, nullptr) << "no reported channel: the string is kept";
  EXPECT_STREQ(con->DialRest, "789");
  EXPECT_EQ(con->DialState, 0);
  SW_S_CHANNEL ch{1, 2};
  CpConSetOwnChannel(con, &ch);
  free(con->DialRest);
  // "78" can go out at once; the string that remains begins with the pause byte. The state becomes
  // 4 here, where the overlap sender sets 1.
  const char rest[] = {'7', '8', char(0x82), 0};
  con->DialRest = strdup(rest);
  CpConSendDtmf(con);
  EXPECT_EQ(con->DialState, 4);
  ASSERT_NE(con->DialRest, nullptr);
  EXPECT_EQ(uint8_t(con->DialRest[0]), 0x82);
}

}  // namespace
