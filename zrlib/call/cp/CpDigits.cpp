// Dialled digits of a leg: the overlap digit buffer and its sender, the DTMF sender of the dial
// rest after answer, their pause timers, and the DTMF relay between the two legs of a call. A byte
// with the high bit set is a pause of (byte - 128) seconds.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"

namespace {

constexpr uint32_t kDigitsRoom = sizeof(CpCon{}.Digits);

size_t RunLength(const char* text, size_t n) {
  size_t run = 0;
  while (run < n && !(uint8_t(text[run]) & 0x80)) run++;
  return run;
}

void AddDigitsAddress(KerMess** slot, const char* digits, size_t n) {
  CP_S_CALL_ADDRESS a{};
  memcpy(a.Info, digits, n < kCcCallAddressInfoMax ? n : kCcCallAddressInfoMax);
  CcCallAddressAppend(slot, &a, CP_IE_CALLED_ADDRESS);
}

}  // namespace

void CpConStartDialTimer(CpCon* con, uint16_t cpiId, uint32_t seconds) {
  KerMessTimerDestroy(con->DialTimer);
  CpConTimerStart(con, &con->DialTimer, cpiId, seconds * 1000);
}

void CpConAddDigits(CpCon* con, KerMess* m) {
  CP_S_CALL_ADDRESS a;
  if (!CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &a)) return;
  size_t n = strlen(a.Info);
  // A run that does not fit is dropped whole, so no number is ever sent cut.
  if (con->DigitCount + n + 1 < kDigitsRoom) {
    memcpy(con->Digits + con->DigitCount, a.Info, n);
    con->DigitCount += uint32_t(n);
  }
  CpConSetProgress(con, -1, CP_POS_NONE);
  con->ProgressType = -1;
}

void CpConSendDigits(CpCon* con) {
  if (con->State != CP_E_CON_STATE_OUT_CALL_ROUTING || con->DialState != 0 || con->DigitCount == 0) return;
  uint8_t first = uint8_t(con->Digits[0]);
  size_t take = 1;
  if (first & 0x80) {
    CpConStartDialTimer(con, CPI_NUMBER_TIMER_IND, first - 0x80u);
    con->DialState = 3;
  } else {
    take = RunLength(con->Digits, con->DigitCount);
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_INFO_REQ);
    CpAddU32(&r, CP_IE_CR, con->Cr);
    AddDigitsAddress(&r, con->Digits, take);
    CpSendToPort(con, r);
    con->DialState = 1;
  }
  memmove(con->Digits, con->Digits + take, con->DigitCount - take);
  con->DigitCount -= uint32_t(take);
}

void CpConSendDtmf(CpCon* con) {
  if (con->State != CP_E_CON_STATE_ACTIVE || con->DialState != 0 || !con->DialRest) return;
  size_t n = strlen(con->DialRest);
  uint8_t first = uint8_t(con->DialRest[0]);
  size_t take = 0;
  if (n && (first & 0x80)) {
    CpConStartDialTimer(con, CPI_DTMF_TIMER_IND, first - 0x80u);
    take = 1;
    con->DialState = 3;
  } else if ((con->SwitchFlags & CP_SW_OWN_CHANNEL_VALID) && n) {
    take = RunLength(con->DialRest, n);
    KerMess* r = CpMessNew(KER_MESS_GROUP_SW_CONTROL, SEND_DTMF_REQ);
    CpAddU32(&r, CP_IE_TID, con->Tid);
    KerMessAddIe(&r, &con->Port, IE_PS_VIRT_ADDR, 4);
    SW_S_REF_CHANNEL src{con->Cr, {1, -1}, con->OwnChannel};
    KerMessAddIe(&r, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
    AddDigitsAddress(&r, con->DialRest, take);
    if (take < n) KerMessAddIe(&r, nullptr, CP_IE_DTMF_CONTINUED, 0);
    CpSendToSw(r);
    con->DialState = 4;
  }
  memmove(con->DialRest, con->DialRest + take, n - take + 1);
  if (!con->DialRest[0]) {
    free(con->DialRest);
    con->DialRest = nullptr;
  }
}

void CpOnDtmfInfo(CpCtx* ctx, KerMess* m) {
  uint32_t cr = CpReadCrField(m, CP_IE_CR);
  if (!CpCrIsValid(ctx, cr)) return;
  CpCon* con = CpConGet(ctx, cr, nullptr);
  CpCon* partner = CpConPartner(con);
  if (partner) {
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_DTMF_INFO_REQ);
    CpAddU32(&r, CP_IE_CR, partner->Cr);
    KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_DTMF_INFO));
    CpSendToPort(partner, r);
  }
  CpConTryFree(con);
}
