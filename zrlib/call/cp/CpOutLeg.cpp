// Outgoing leg setup: a leg the fork made takes over its destination, is refused when its port
// cannot take it (or hands the call to forwarding first) and offers the call to its port with
// CP_SETUP_REQ; the dialled number is split into what goes out at once, the post-dial digits and the
// rest after a wait mark.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/call/cp/CpInternal.h"

namespace {

// The text limit of one segment, without its end zero: store() writes that zero at index 254 at
// the latest, so each segment array needs at least 255 bytes.
constexpr uint32_t kSegmentMax = 254;
// The post-dial digits the digit buffer takes (room for its sender's own end mark).
constexpr uint32_t kDigitsMax = sizeof(CpCon{}.Digits) - 2;
// A pause travels as one byte, 0x80 with the length in the lower seven bits, so 127 is the longest
// one byte can carry.
constexpr uint32_t kPauseMax = 127;

// Null for a missing container, an absent child or one shorter than size, so callers may cast the
// result and read size bytes. The sign of Len is tested first, because a negative length turned
// unsigned would pass as a very large one.
void* Child(void* container, int32_t id, uint32_t size) {
  void* c = container ? KerIeFindChild(container, id) : nullptr;
  return c && KerIeHeader(c)->Len >= 0 && uint32_t(KerIeHeader(c)->Len) >= size ? c : nullptr;
}

// An absent child adds nothing, so the receiver can tell a missing field from an empty one.
void CopyChild(KerMess** slot, void* dest, int32_t id) {
  if (void* ie = KerIeFindChild(dest, id)) KerMessAddIeCopy(slot, ie);
}

void CopyTop(KerMess** slot, KerMess* m, int32_t id) {
  if (void* ie = KerMessFindIe(m, id)) KerMessAddIeCopy(slot, ie);
}

// The whole record is cleared first so that no field of an earlier cause survives beside the new
// value.
void SetCause(CpCon* con, int32_t value) {
  con->Cause = IE_S_CAUSE{};
  con->Cause.Type = CP_E_CAUSE_TYPE_NONE;
  con->Cause.Value = value;
  con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
}

// The leg cannot be offered: forwarding takes over, else the partner is released and CC told.
void Refuse(CpCon* con, int32_t value) {
  // Zero means the destination brought no cause of its own, so it was the port that could not take
  // the leg.
  SetCause(con, value ? value : CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL);
  // CFU comes before CFEC when both are active. CFU is asked with -1, while CFEC gets the cause,
  // which is why SetCause has to run first. Both return without releasing the partner, which keeps
  // waiting for the forwarded destination.
  if (con->FwTypes & CP_E_FW_TYPES_CFU) {
    CpConAskForwardDest(con, CC_GET_CFU_DESTINATION_REQ, -1);
    return;
  }
  if (con->FwTypes & CP_E_FW_TYPES_CFEC) {
    CpConAskForwardDest(con, CC_GET_CFEC_DESTINATION_REQ, con->Cause.Value);
    return;
  }
  if (CpCon* partner = CpConPartner(con)) {
    CpPostCpi(CPI_RELEASE_REQ, con->Cr, partner->Cr, &con->Cause, nullptr);
    CpConSetState(con, CP_E_CON_STATE_NULL);
  }
  CpConSendCleared(con);
}

// Has to run before Refuse, which chooses its path by FwTypes. The emergency flag and the
// forwarding fields are written in either case, so nothing of an earlier destination remains;
// without a forwarding record FwTypes is 0 and Refuse goes on to the release.
void TakeDestination(CpCon* con, void* d) {
  con->TidFlags = KerIeFindChild(d, CP_IE_IS_EMERGENCY) ? (con->TidFlags | CP_TID_EMERGENCY)
                                                        : (con->TidFlags & ~CP_TID_EMERGENCY);
  auto* fw =
      static_cast<const IE_S_FORWARDING_INFO*>(Child(d, CP_IE_FORWARDING_INFO, sizeof(IE_S_FORWARDING_INFO)));
  con->FwTypes = fw ? fw->ActivatedTypes : 0;
  con->FnrTout = fw ? fw->FNRTout : 0;
}

// Info of the called address as the port gets it, and the digits kept for later.
void AddCalled(KerMess** slot, CpCon* con, void* d) {
  CP_S_CALL_ADDRESS called;
  void* ie = KerIeFindChild(d, CP_IE_CALLED_ADDRESS);
  if (!ie || !CcIeReadCallAddress(ie, &called)) return;
  // The full address is kept before it is split, so con->Called holds the pause and wait marks
  // too. An address that is not a phone number goes to the port unsplit.
  CcHeldAddressSet(&con->Called, &called);
  con->CalledValid = true;
  if (called.Attr.Scheme != CP_E_SCHEME_PHONE_NUMBER) {
    KerMessAddIeCopy(slot, ie);
    return;
  }
  // For example "123,,45T6" gives "123" for the setup, the bytes 0x82 '4' '5' for Digits and "6"
  // for DialRest.
  CpDialSegments seg;
  CpDialParse(called.Info, &seg);
  con->DialState = 0;
  if (seg.Len[0]) {
    CP_S_CALL_ADDRESS now{};
    now.Attr = called.Attr;
    memcpy(now.Info, seg.S[0], seg.Len[0] + 1);
    CcCallAddressAppend(slot, &now, CP_IE_CALLED_ADDRESS);
    // DialState is 1 when a number went out with the setup, 2 when there are only post-dial
    // digits, as in ",5", and 0 when neither exists, as in "T5".
    con->DialState = 1;
  }
  if (seg.Len[1]) {
    uint32_t n = seg.Len[1];
    if (n > kDigitsMax) {
      // The digit buffer is smaller than a dial segment: what does not fit is not dialled.
      CpTraceError(CP_E_ERROR_DIGITS_CUT, int32_t(con->Cr), int32_t(n), int32_t(kDigitsMax));
      n = kDigitsMax;
    }
    memcpy(con->Digits, seg.S[1], n);
    con->Digits[n] = 0;
    // Pause bytes count as well: ",,45" makes a count of 3.
    con->DigitCount = n;
    if (con->DialState == 0) con->DialState = 2;
  }
  if (seg.Len[2]) {
    // The leg owns this string, so the earlier one is freed before the pointer is replaced; free
    // accepts the null of a first use.
    free(con->DialRest);
    con->DialRest = strdup(seg.S[2]);
  }
}

void AddCalling(KerMess** slot, CpCon* con, void* d) {
  CP_S_CALL_ADDRESS calling;
  void* own = KerIeFindChild(d, CP_IE_CALLING_ADDRESS);
  if (own && CcIeReadCallAddress(own, &calling)) {
    CcHeldAddressSet(&con->Calling, &calling);
    con->CallingValid = true;
  }
  // The local buffer is reused here, which is why the destination's own address was stored in
  // con->Calling first. The port gets the PS address when it reads well, else the held one, which
  // may also stem from before this destination.
  void* ps = KerIeFindChild(d, CP_IE_PS_CALLING_ADDRESS);
  if (ps && CcIeReadCallAddress(ps, &calling))
    CcCallAddressAppend(slot, &calling, CP_IE_CALLING_ADDRESS);
  else if (con->CallingValid)
    CcHeldAddressAppend(slot, &con->Calling, CP_IE_CALLING_ADDRESS);
}

// d points into m, so m has to stay alive until the request is built.
void SendSetup(CpCon* con, KerMess* m, void* d) {
  KerMess* r = KerMessNew(KER_MESS_GROUP_CP, CP_SETUP_REQ, 1024);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  CpAddU32(&r, CP_IE_TID, con->Tid);
  // The calling and called addresses are left out on purpose: AddCalling chooses between two
  // sources and AddCalled splits the number, and a plain copy would put a second, unsplit address
  // into the request.
  static constexpr int32_t kFromDestination[] = {
      IE_PS_VIRT_ADDR,           CP_CC_IE_RING_PATTERN,          CP_IE_TERMINAL,
      CP_IE_CALL_TYPE,           CP_IE_SENDING_COMPLETE,         SW_IE_OWN_CHANNEL,
      CP_IE_TONE_HOLD_ENABLE,    CP_IE_MONITOR_ENABLE,           CC_IE_DEST_INFO,
      CP_IE_CALLING_NAME,        CC_IE_VOICE_MAIL_INFO,          CP_IE_ORIGIN_ADDRESS,
      CP_IE_REDIRECTING_ADDRESS, CP_IE_FACILITY_ADDRESS,         SS_IE_PARAM,
      CP_IE_IS_EMERGENCY,        CP_IE_QUEUE_DESTINATION_HANDLE, SS_IE_EXTRA_PARAMETERS};
  for (int32_t id : kFromDestination) CopyChild(&r, d, id);
  static constexpr int32_t kFromRequest[] = {
      SW_IE_PEER_CHANNEL,      CP_IE_PEER_PORT,      CP_IE_CT_RET_ADDRESS, SS_IE_EXTRA_PARAMETERS,
      CP_IE_PORT_TRAVERSE_ENV, CP_IE_DSS1_USER_USER, CP_IE_MULTIPOINT};
  // SS_IE_EXTRA_PARAMETERS is in both lists, so the request can carry it twice, the destination's
  // copy first.
  for (int32_t id : kFromRequest) CopyTop(&r, m, id);
  if (con->LegPropsValid && (con->LoginParams & CP_E_LOGIN_PARAMS_HOLD_LEVEL))
    KerMessAddIe(&r, &con->LegProps.HoldInfo.HoldLevel, CP_IE_HOLD_LEVEL, 4);
  AddCalling(&r, con, d);
  AddCalled(&r, con, d);
  CpConAppendCallLegInfo(&r, con, 1);

  auto* pattern =
      static_cast<const IE_S_RING_PATTERN*>(Child(d, CP_CC_IE_RING_PATTERN, sizeof(IE_S_RING_PATTERN)));
  // The port has just been given this pattern, so it is remembered and CpConNotify sends a pattern
  // only when its Id differs. Without a pattern -1 is kept.
  con->RingPatternId = pattern ? pattern->Id : -1;
  if (KerIeFindChild(d, CC_IE_NO_PORT_CALLING)) con->ToneFlags |= CP_TONE_NO_PORT_CALLING;
  if (auto* t = static_cast<const IE_S_TERMINAL*>(Child(d, CP_IE_TERMINAL, sizeof(IE_S_TERMINAL))))
    con->Terminal = t->Id;
  CpSendToPort(con, r);
}

}  // namespace

// Splits into S[0] before the first pause mark, S[1] after it and S[2] after a wait mark. Other
// characters, such as spaces, hyphens and lower-case a to f, are skipped. The initial clearing
// leaves unused segments as empty strings.
void CpDialParse(const char* info, CpDialSegments* out) {
  memset(out, 0, sizeof *out);
  int seg = 0;
  uint32_t pause = 0;
  auto store = [&](char c) {
    uint32_t& pos = out->Len[seg];
    if (pos >= kSegmentMax) return;
    // A pause is written only together with the next digit, so trailing pauses vanish: "12,"
    // leaves segment 1 empty.
    if (pause) {
      out->S[seg][pos++] = char(0x80 | pause);
      pause = 0;
    }
    // Tested again because the pause byte may have taken the last place.
    if (pos < kSegmentMax) out->S[seg][pos++] = c;
    out->S[seg][pos] = 0;
  };
  for (const char* p = info; *p; p++) {
    char c = *p;
    if (c == '#' || c == '*' || c == '+' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      store(c);
    } else if (c == ',') {
      // Only segment 0 is left here; after a wait mark the pauses stay within segment 2.
      if (seg == 0) seg = 1;
      if (pause < kPauseMax) pause++;
    } else if (c == 'P' || c == 'p') {
      if (seg == 0) seg = 1;
      if (!p[1]) break;
      if (p[1] != '(') {
        p++;  // the character after a bare pause mark is passed over
        continue;
      }
      // "1P(5)2" puts the bytes 0x85 '2' into segment 1. Text between the number and the closing
      // bracket is ignored.
      const char* q = p + 2;
      uint32_t n = 0;
      for (; *q >= '0' && *q <= '9'; q++) {
        n = n * 10 + uint32_t(*q - '0');
        // Capping at each digit also keeps n from overflowing on a long number, as it never
        // exceeds 1279 before the cap.
        if (n > kPauseMax) n = kPauseMax;  // a longer pause than a pause byte holds waits its longest
      }
      while (*q && *q != ')') q++;
      // Without a closing bracket parsing ends, and neither this pause nor the text behind it is
      // used.
      if (!*q) break;
      // Adjoining pauses add up: ",,P(3)" waits 5.
      pause = pause + n > kPauseMax ? kPauseMax : pause + n;
      p = q;
    } else if (c == 'T' || c == 't') {
      // Each wait mark restarts segment 2 and drops a pending pause, so "1T2T3" leaves "3" there.
      seg = 2;
      out->Len[2] = 0;
      out->S[2][0] = 0;
      pause = 0;
    }
  }
}

void CpConOnCpiSetup(KerMess* m, CpCon* con) {
  if (m->Id != CPI_SETUP_REQ) return;
  void* d = KerMessFindIe(m, CP_IE_DESTINATION);
  if (!d) {
    CpTraceError(CP_E_ERROR_NO_IE, CP_IE_DESTINATION, int32_t(CpMessWord(m)), m->SrcHandle);
    CpConSetState(con, CP_E_CON_STATE_NULL);
    return;
  }
  auto* destCause = static_cast<const IE_S_CAUSE*>(Child(d, CC_IE_DEST_CAUSE, sizeof(IE_S_CAUSE)));
  int32_t v = destCause ? destCause->Value : 0;
  if (destCause) SetCause(con, v);
  if (auto* info = static_cast<const IE_S_DEST_INFO*>(Child(d, CC_IE_DEST_INFO, sizeof(IE_S_DEST_INFO)))) {
    con->DestInfo = *info;
    con->DestInfoValid = true;
    CpConLinkQueueToneGroup(con);
  }
  auto* port = static_cast<const int32_t*>(Child(d, IE_PS_VIRT_ADDR, 4));
  if (!port) {
    CpTraceError(CP_E_ERROR_NO_IE, IE_PS_VIRT_ADDR, int32_t(CpMessWord(m)), m->SrcHandle);
    // The offering connection would otherwise keep waiting on a leg that is gone.
    if (CpCon* partner = CpConPartner(con))
      CpPostCpi(CPI_RELEASE_REQ, con->Cr, partner->Cr, nullptr, nullptr);
    CpConSetState(con, CP_E_CON_STATE_NULL);
    return;
  }
  con->Port = *port;
  // A destination that already carries a cause is not linked to its port, so r stays null and
  // Refuse follows. Linking also copies the port's LoginParams, which SendSetup reads for the hold
  // level.
  CpPort* r = con->Port != -1 && v == 0 ? CpConLinkPort(con) : nullptr;
  TakeDestination(con, d);
  if (!r || r->State != CP_E_PORT_STATE_READY) {
    Refuse(con, v);
    return;
  }
  // CpConNotify sends nothing while this is zero.
  con->PortThread = r->StackThread;
  if (con->SetupMess) KerMessRelease(con->SetupMess);
  con->SetupMess = CcMessCopyTight(m);  // kept for the leg's life, at its own size
  if (auto* used = static_cast<const IE_S_AC_USED*>(Child(d, CC_IE_AC_USED, sizeof(IE_S_AC_USED)))) {
    con->AcActive = used->Active != 0;
    con->AcKeyId = used->KeyId;
  }
  // The port is ready, yet with CFU active the call is never offered to it. A used key is reported
  // once and then set to -1, so a later pass does not report it again.
  if (con->FwTypes & CP_E_FW_TYPES_CFU) {
    CpConAskForwardDest(con, CC_GET_CFU_DESTINATION_REQ, -1);
    if (con->AcKeyId != -1) {
      KerMess* u = CpMessNew(KER_MESS_GROUP_CCD, CCD_AC_USED_REQ);
      CpAddU32(&u, CC_IE_AC_KEY, uint32_t(con->AcKeyId));
      CpSendToCc(u);
      con->AcKeyId = -1;
    }
    return;
  }
  // Has to come before SendSetup, which takes the hold level from LegProps.
  if (auto* props = static_cast<const IE_S_CALL_LEG_PROPERTIES*>(
          Child(d, CP_IE_CALL_LEG_PROPERTIES, sizeof(IE_S_CALL_LEG_PROPERTIES)))) {
    con->LegProps = *props;
    con->LegPropsValid = true;
  }
  // An outgoing leg only attaches its Cr; the transaction was opened by the incoming leg in
  // CpConOnSetupInd.
  KerMess* attach = CpMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_CR_ATTACH_REQ);
  CpAddU32(&attach, CP_IE_TID, con->Tid);
  CpAddU32(&attach, CP_IE_CR, con->Cr);
  CpSendToSw(attach);
  if (auto* ref = static_cast<const int32_t*>(Child(d, AOC_IE_CALL_REF, 4))) con->AocCallRef = *ref;
  if (auto* service = static_cast<const CC_S_DEST*>(Child(d, CC_IE_SERVICE, sizeof(CC_S_DEST))))
    con->Service = *service;
  SendSetup(con, m, d);
  if (auto* tag = static_cast<const IE_S_CP_TAG*>(CcIeFindRecord(m, CP_IE_TAG, sizeof(IE_S_CP_TAG)))) {
    con->Tag = *tag;
    con->TagValid = true;
  }
  CpConSetState(con, CP_E_CON_STATE_OUT_CALL_INIT);
}
