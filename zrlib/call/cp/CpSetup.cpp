// Incoming call setup: from CP_SETUP_IND through the transaction opening at CC and SW, the admission
// request, the setup data for CC and overlap digits, to the analysis of the first destination list
// and its hand-over to the destination fork.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cp/CpInternal.h"

namespace {

// Serves the answers that need no more than the reference; a release with a cause is built by its
// caller.
void SendCrToPort(CpCon* con, uint16_t id) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  CpSendToPort(con, r);
}

// Call control gets the leg's Cr together with its transaction, in this order.
void AddAdr(KerMess** slot, const CpCon* con) {
  CC_S_ADR adr{con->Cr, con->Tid};
  KerMessAddIe(slot, &adr, CC_IE_ADR, sizeof adr);
}

// Copies a field of the setup message when it reads soundly: addresses through the address reader,
// records when they hold at least their size; anything else counts as absent.
void CopyAddress(KerMess** slot, KerMess* from, int32_t id) {
  CP_S_CALL_ADDRESS a;
  if (CcMessReadCallAddress(from, id, &a)) CcCallAddressAppend(slot, &a, uint16_t(id));
}
void CopyRecord(KerMess** slot, KerMess* from, int32_t id, uint32_t size) {
  if (const void* ie = CcIeFindRecord(from, id, size)) KerMessAddIeCopy(slot, ie);
}
void CopyText(KerMess** slot, KerMess* from, int32_t id) {
  if (const char* t = CcIeText(KerMessFindIe(from, id))) KerMessAddStr(slot, id, t);
}
// Only the presence counts, so the content is dropped and an empty field is added.
void CopyFlag(KerMess** slot, KerMess* from, int32_t id) {
  if (KerMessFindIe(from, id)) KerMessAddIe(slot, nullptr, id, 0);
}

// Has to cover each address in the table of SendCheckInCall: those have size 0 there, and
// CopyRecord would take a field of any length for them.
bool IsAddressField(int32_t id) {
  return id == CP_IE_CALLING_ADDRESS || id == CP_IE_CALLED_ADDRESS || id == CP_IE_ORIGIN_ADDRESS ||
         id == CP_IE_FACILITY_ADDRESS || id == CP_IE_REDIRECTING_ADDRESS;
}

// Other connections on the leg's port with the same logical terminal; the single one, or null.
CpCon* SameTerminal(CpCon* ref, uint32_t* count) {
  *count = 0;
  // Null stands for none as well as for several; the caller tells them apart by count. With two
  // others found the result is null and count is 2.
  CpCon* found = nullptr;
  CpPort* port = CpPortFind(ref->Ctx, ref->Port);
  if (!port) return nullptr;
  for (KerListNode* n = port->Cons.first; n; n = n->next) {
    auto* other = static_cast<CpCon*>(n->item);
    if (other == ref || other->LogicalTerminal != ref->LogicalTerminal) continue;
    (*count)++;
    found = other;
  }
  return *count == 1 ? found : nullptr;
}

// Tells call control whom the terminal's other call is with: h is that call's leg on this side,
// and its partner supplies the address and destination info.
void AppendHoldInfo(KerMess** slot, CpCon* con) {
  KerMess* setup = con->SetupMess;
  CpCon* ref = con;
  bool skip = false;
  // A named connection moves the search to its partner's port and terminal. If either is gone the
  // search is skipped, not done for this leg instead.
  if (auto* hc = static_cast<const uint32_t*>(CcIeFindRecord(setup, CP_IE_CR_FOR_HOLD, 4))) {
    CpCon* named = CpConFind(con->Ctx, *hc);
    ref = named ? CpConPartner(named) : nullptr;
    skip = ref == nullptr;
  }
  CpCon* h = nullptr;
  if (!skip) {
    uint32_t count = 0;
    h = SameTerminal(ref, &count);
    // Set for several calls as well, though then none is chosen and h stays null.
    if (count > 0) KerMessAddIe(slot, nullptr, CP_IE_HAS_HOLDED, 0);
  }
  if (!h) {
    auto* ri = static_cast<const IE_S_CC_ROUTING_INFO*>(
        CcIeFindRecord(setup, CC_IE_ROUTING_INFO, sizeof(IE_S_CC_ROUTING_INFO)));
    // Without a single call on the terminal, the routing info may ask for a search by station over
    // all connections. Only active ones that are not held count, and two matches are as good as
    // none.
    if (ri && ri->SimulateHoldClip && ri->StationId != -1) {
      uint32_t found = 0;
      CpCon* one = nullptr;
      for (KerListNode* n = con->Ctx->ConList.first; n; n = n->next) {
        auto* c = static_cast<CpCon*>(n->item);
        if (c->DestInfoValid && c->DestInfo.Station == ri->StationId && c->State == CP_E_CON_STATE_ACTIVE &&
            c->Held == 0) {
          found++;
          one = c;
        }
      }
      if (found == 1) h = one;
    }
  }
  CpCon* p = h ? CpConPartner(h) : nullptr;
  if (!p) return;
  CP_S_CALL_ADDRESS address{};
  // An incoming partner is known by its calling address, an outgoing one by its called address. If
  // that is not valid the address stays zeroed, and the field is still added with an empty text.
  if (p->Incoming && p->CallingValid) address = CcHeldAddressGet(&p->Calling);
  if (!p->Incoming && p->CalledValid) address = CcHeldAddressGet(&p->Called);
  const CP_S_CALL_ADDRESS* addr = &address;
  // The bounded length keeps the read within Info even when no end zero is found.
  uint32_t n = uint32_t(strnlen(addr->Info, kCcCallAddressInfoMax));
  // The field holds a 4-byte valid mark, the destination info, the address attributes and the text
  // with its end zero; a text of 5 characters takes the fixed part plus 6 bytes.
  auto* data = static_cast<uint8_t*>(
      KerMessAddIe(slot, nullptr, CC_IE_HOLD_ADDRESS_INFO, kCcHoldAddressInfoFixed + n + 1));
  // Clears the destination info too, which is filled only when the partner has one. The parts are
  // set with memcpy, as they lie at plain byte offsets.
  memset(data, 0, kCcHoldAddressInfoFixed);
  int32_t valid = p->DestInfoValid ? 1 : 0;
  memcpy(data, &valid, 4);
  if (valid) memcpy(data + 4, &p->DestInfo, sizeof p->DestInfo);
  memcpy(data + 4 + sizeof(IE_S_DEST_INFO), &addr->Attr, sizeof addr->Attr);
  memcpy(data + kCcHoldAddressInfoFixed, addr->Info, n);
  data[kCcHoldAddressInfoFixed + n] = 0;
}

void SendCheckInCall(CpCon* con) {
  KerMess* setup = con->SetupMess;
  KerMess* r = KerMessNew(KER_MESS_GROUP_CC, CC_CHECK_IN_CALL_REQ, 1024);
  AddAdr(&r, con);
  // A missing port address is only traced; the request still goes out without it.
  if (!CcIeFindRecord(setup, IE_PS_VIRT_ADDR, 4)) CpTraceNoIe(setup, IE_PS_VIRT_ADDR);
  // The order of the fields is part of what call control reads.
  static const struct {
    int32_t id;
    // Normally the least length of the record. UINT32_MAX marks a flag, UINT32_MAX - 1 a text, and
    // addresses have 0 because they are told by their id.
    uint32_t size;
  } fields[] = {{IE_PS_VIRT_ADDR, 4},
                {CP_IE_CALL_TYPE, 4},
                {CP_IE_CALLING_ADDRESS, 0},
                {CP_IE_CALLED_ADDRESS, 0},
                {SW_IE_OWN_CHANNEL, 8},
                {CC_IE_ROUTING_INFO, 8},
                {CP_IE_FORCE_QUEUE, UINT32_MAX},
                {CP_IE_ORIGIN_ADDRESS, 0},
                {CC_IE_SERVICE, 8},
                {CP_IE_FACILITY_ADDRESS, 0},
                {CP_IE_REDIRECTING_ADDRESS, 0},
                {CP_IE_CALLING_NAME, UINT32_MAX - 1},
                {CP_IE_PORT_CALL_LEG_ID, UINT32_MAX - 1},
                {CP_IE_TERM_TYPE, 4},
                {CP_IE_TERMINAL, 4}};
  for (const auto& f : fields) {
    // Tested first, so the size 0 of an address never reaches CopyRecord.
    if (IsAddressField(f.id))
      CopyAddress(&r, setup, f.id);
    else if (f.size == UINT32_MAX)
      CopyFlag(&r, setup, f.id);
    else if (f.size == UINT32_MAX - 1)
      CopyText(&r, setup, f.id);
    else
      CopyRecord(&r, setup, f.id, f.size);
  }
  if (con->TagValid) KerMessAddIe(&r, &con->Tag, CP_IE_TAG, sizeof con->Tag);
  AppendHoldInfo(&r, con);
  CpSendToCc(r);
}

// Later digits extend the number: "12" held and "3" received give "123". Only the first address
// also sets the attributes.
void UpdateCalled(CpCon* con, KerMess* m) {
  CP_S_CALL_ADDRESS a;
  if (!CcMessReadCallAddress(m, CP_IE_CALLED_ADDRESS, &a)) return;
  if (con->CalledValid)
    CcHeldAddressAppendDigits(&con->Called, a.Info);
  else
    CcHeldAddressSet(&con->Called, &a);
  con->CalledValid = true;
}

// Call control gets just the digits of this message, not the number collected so far.
void SendInfoToCc(CpCon* con, KerMess* m) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_INFO_IND);
  AddAdr(&r, con);
  CopyAddress(&r, m, CP_IE_CALLED_ADDRESS);
  CopyFlag(&r, m, CP_IE_SENDING_COMPLETE);
  CpSendToCc(r);
}

// A progress type in the message goes before the dial tone, and the dial tone plays only while no
// digit has been dialled.
void StartOverlapTone(CpCon* con, KerMess* m) {
  if (auto* t = static_cast<const int32_t*>(CcIeFindRecord(m, CP_IE_PROGRESS_TYPE, 4))) {
    con->ProgressType = *t;
    CpConSetProgress(con, *t, CP_POS_NONE);
  } else if (con->DigitCount == 0) {
    CpConPlayDialTone(con);
  }
}

// Forking needs the leg's own channel. Until it is there the destination message waits in
// PendingDestMess, and CpConOnOwnChannel forks it.
void KeepOrFork(CpCon* con, KerMess* m) {
  if (con->SwitchFlags & CP_SW_OWN_CHANNEL_VALID) {
    CpConForkDestinations(con, m, 0);
    return;
  }
  // The reference is taken before the earlier message is released, so the same message arriving
  // twice is not freed in between.
  KerMessAddRef(m);
  if (con->PendingDestMess) KerMessRelease(con->PendingDestMess);
  con->PendingDestMess = m;
  // Two waiting states exist so that CpConOnOwnChannel can go back to the one the leg came from.
  // The analysis must therefore have set the state before.
  CpConSetState(con, con->State == CP_E_CON_STATE_ROUTING
                         ? CP_E_CON_STATE_ROUTING_WAIT_OWN_CHANNEL
                         : CP_E_CON_STATE_IN_CALL_PROCEEDING_WAIT_OWN_CHANNEL);
}

// True only when the sole destination leads to the party the bound call is already connected with.
// The bound call must be active, not held, and on this leg's port.
bool BoundCallHolds(CpCon* con, KerMess* m, uint32_t n, uint32_t bindCr) {
  CpCon* b = CpConFind(con->Ctx, bindCr);
  if (!b || b->State != CP_E_CON_STATE_ACTIVE || b->Held || n != 1 || KerMessFindIe(m, CP_IE_NEXT_DEST))
    return false;
  if (b->Port != con->Port) return false;
  // A terminal of -1 on either side fits any other.
  if (!(b->Terminal == con->Terminal || b->Terminal == -1 || con->Terminal == -1)) return false;
  CpCon* p = CpConPartner(b);
  if (!p) return false;
  void* dest = KerMessFindIe(m, CP_IE_DESTINATION);
  auto* port = dest ? static_cast<const int32_t*>(KerIeFindChild(dest, IE_PS_VIRT_ADDR)) : nullptr;
  // The child was fetched without a size check, so its length is tested before the value is read.
  if (!port || KerIeHeader(const_cast<int32_t*>(port))->Len < 4 || *port != p->Port) return false;
  // Stricter than the test above: when the partner has a terminal, a destination that names none
  // is refused.
  if (p->Terminal != -1) {
    auto* t = static_cast<const IE_S_TERMINAL*>(KerIeFindChild(dest, CP_IE_TERMINAL));
    if (!t || KerIeHeader(const_cast<IE_S_TERMINAL*>(t))->Len < 4 || t->Id != p->Terminal) return false;
  }
  return true;
}

// In these states the analysis leads to ROUTING, and the port gets no CP_PROCEEDING_REQ.
bool Collecting(const CpCon* con) {
  return con->State == CP_E_CON_STATE_OVERLAP_SENDING ||
         con->State == CP_E_CON_STATE_ROUTING_WAIT_OWN_CHANNEL;
}

}  // namespace

// Opens the call with the port's thread as the sender of the message. Nothing is asked of call
// control about the call itself until both transaction creations are confirmed.
void CpConOnSetupInd(KerMess* m, CpCon* con) {
  auto* addr = static_cast<const int32_t*>(CcIeFindRecord(m, IE_PS_VIRT_ADDR, 4));
  if (!addr) {
    CpTraceNoIe(m, IE_PS_VIRT_ADDR);
    return;
  }
  // Set before linking, since CpConLinkPort looks the port up by this value.
  con->Port = *addr;
  CpConLinkPort(con);
  con->TidFlags |= CP_TID_OWNER;
  con->Incoming = true;
  con->PendingCreates = 0;
  con->PortThread = m->SrcHandle;
  // The incoming leg's reference serves as the transaction's id too: a leg with Cr 57 opens
  // transaction 57.
  con->Tid = con->Cr;
  con->CacEntry.Port = con->Port;
  CpCacEntrySetKey(con->Ctx, &con->CacEntry, con->Tid, 1);
  // Kept for the leg's life at its own size: the port stack makes it with room to spare.
  con->SetupMess = CcMessCopyTight(m);
  CpConSetPortCallLegId(con, m);
  auto* service = static_cast<const CC_S_DEST*>(CcIeFindRecord(m, CC_IE_SERVICE, sizeof(CC_S_DEST)));
  if (service) con->Service = *service;

  // Call control and the switch each get a creation request. PendingCreates thus reaches 2, and
  // each answer takes one off in CpConOnTransactionCreated.
  KerMess* cc = CpMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ);
  CpAddU32(&cc, CP_IE_TID, con->Tid);
  KerMessAddIeCopy(&cc, KerMessFindIe(m, AOC_IE_INFO));
  if (service) KerMessAddIeCopy(&cc, service);
  CpSendToCc(cc);
  con->PendingCreates++;
  KerMess* sw = CpMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REQ);
  CpAddU32(&sw, CP_IE_TID, con->Tid);
  CpSendToSw(sw);
  con->PendingCreates++;
  // Follows the creation request to the same receiver, as a leg can only be attached to a
  // transaction that exists.
  KerMess* attach = CpMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_CR_ATTACH_REQ);
  CpAddU32(&attach, CP_IE_TID, con->Tid);
  CpAddU32(&attach, CP_IE_CR, con->Cr);
  CpSendToSw(attach);

  // Kept for SendCheckInCall, which passes it on once the transaction is open.
  if (auto* tag = static_cast<const IE_S_CP_TAG*>(CcIeFindRecord(m, CP_IE_TAG, sizeof(IE_S_CP_TAG)))) {
    con->Tag = *tag;
    con->TagValid = true;
  }
  if (KerMessFindIe(m, CP_IE_DTMF_DISABLED)) con->AddrFlags |= CP_ADDR_DTMF_DISABLED;
  CpConSetState(con, CP_E_CON_STATE_WAIT_TRANS_CREATE);
}

// With two requests out, the first confirmation leaves PendingCreates at 1 and only the second
// goes on to the check-in.
void CpConOnTransactionCreated(KerMess* m, CpCon* con) {
  con->PendingCreates--;
  if (m->Id == CPM_TRANSACTION_CREATE_REJECT_CONF) {
    con->Cause = IE_S_CAUSE{};
    con->Cause.Value = CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL;
    con->ClearFlags |= CP_CLEAR_CAUSE_VALID;
    // The port is released at once, but the leg may not end while an answer is due: a rejection
    // that leaves 1 pending leads to WAIT_TRANS_CREATE_RELEASED, one that leaves 0 to NULL.
    CpConSendToPortId(con, CP_RELEASE_REQ);
    CpConSetState(con,
                  con->PendingCreates > 0 ? CP_E_CON_STATE_WAIT_TRANS_CREATE_RELEASED : CP_E_CON_STATE_NULL);
    return;
  }
  if (con->PendingCreates > 0) return;
  if (auto* t = static_cast<const IE_S_TERMINAL*>(CcIeFindRecord(con->SetupMess, CP_IE_TERMINAL, 4)))
    con->Terminal = t->Id;
  // The digits dialled with the setup are counted here, so later steps that look at DigitCount
  // play no dial tone over them.
  CpConAddDigits(con, con->SetupMess);
  SendCheckInCall(con);
  CpConSetState(con, CP_E_CON_STATE_CHECK_IN_CALL);
}

// Handles call control's answer to the check-in. A rejection or disconnect ends here; otherwise
// the leg takes its properties from the message and then supplies the called number for analysis.
void CpConOnCheckInCall(KerMess* m, CpCon* con) {
  if (m->Id == CC_IN_CALL_REJECT_IND) {
    SendCrToPort(con, CP_REJECT_REQ);
    CpConSetState(con, CP_E_CON_STATE_NULL);
    return;
  }
  if (m->Id == CC_IN_CALL_DISCONNECT_IND) {
    CpConDisconnectPort(m, con);
    return;
  }
  if (m->Id != CC_IN_CALL_GET_SETUP_INFO_IND) return;
  if (const IE_S_DEST_INFO* d = CcMessReadDestInfo(m, CC_IE_DEST_INFO)) {
    con->DestInfo = *d;
    con->DestInfoValid = true;
    CpConSetDestHandle(con, d->DstHnd);
    KerMess* r = CpMessNew(KER_MESS_GROUP_SW_CONTROL, CALL_INFO_REQ);
    CpAddU32(&r, CP_IE_CR, con->Cr);
    KerMessAddIe(&r, d, CC_IE_DEST_INFO, sizeof *d);
    CpSendToSw(r);
  }
  if (auto* lp = static_cast<const IE_S_CALL_LEG_PROPERTIES*>(
          CcIeFindRecord(m, CP_IE_CALL_LEG_PROPERTIES, sizeof(IE_S_CALL_LEG_PROPERTIES)))) {
    con->LegProps = *lp;
    con->LegPropsValid = true;
    CpConLinkQueueToneGroup(con);
    // LoginParams was copied from the port when the leg was linked, so only a port that logged in
    // with this flag is told the level.
    if (con->LoginParams & CP_E_LOGIN_PARAMS_HOLD_LEVEL) {
      KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_HOLD_LEVEL_REQ);
      CpAddU32(&r, CP_IE_CR, con->Cr);
      CpAddU32(&r, CP_IE_HOLD_LEVEL, uint32_t(lp->HoldInfo.HoldLevel));
      CpSendToPort(con, r);
    }
  } else {
    // Missing properties are traced and the call goes on without them.
    CpTraceNoIe(m, CP_IE_CALL_LEG_PROPERTIES);
  }
  CpPortCacLimitsSet(con->Ctx, con->Port, m, nullptr);
  if (auto* th = static_cast<const IE_S_TONE_HOLD_ENABLE*>(
          CcIeFindRecord(m, CP_IE_TONE_HOLD_ENABLE, sizeof(IE_S_TONE_HOLD_ENABLE)))) {
    con->ToneHold = *th;
    con->ToneHoldValid = true;
  }
  if (auto* me = static_cast<const IE_S_MONITOR_ENABLE*>(
          CcIeFindRecord(m, CP_IE_MONITOR_ENABLE, sizeof(IE_S_MONITOR_ENABLE)))) {
    con->MonitorEnable = *me;
    con->MonitorEnableValid = true;
  }
  // Call control's calling address wins; the setup's is read only when the first read fails. The
  // called address below comes from the setup alone.
  con->CallingValid = CcHeldAddressRead(m, CP_IE_CALLING_ADDRESS, &con->Calling) ||
                      CcHeldAddressRead(con->SetupMess, CP_IE_CALLING_ADDRESS, &con->Calling);
  con->CalledValid = CcHeldAddressRead(con->SetupMess, CP_IE_CALLED_ADDRESS, &con->Called);
  auto* profile = static_cast<const int32_t*>(CcIeFindRecord(m, CC_IE_AUDIO_PROFILE, 4));
  con->AudioProfile = profile ? *profile : 100;
  if (auto* ref = static_cast<const int32_t*>(CcIeFindRecord(m, AOC_IE_CALL_REF, 4))) con->AocCallRef = *ref;

  KerMess* r = CpMessNew(KER_MESS_GROUP_CC, CC_IN_CALL_SETUP_INFO_REQ);
  AddAdr(&r, con);
  // The called address was already in the check-in request; here it goes out again, with the
  // sending-complete mark, as the start of the analysis.
  CopyAddress(&r, con->SetupMess, CP_IE_CALLED_ADDRESS);
  CopyFlag(&r, con->SetupMess, CP_IE_SENDING_COMPLETE);
  CpSendToCc(r);
  CpConSetState(con, CP_E_CON_STATE_SETUP_ANALYZE);
}

// Other messages are ignored in this state. Overlap sending asks the port for more digits, and a
// destination list is analysed and then forked or kept.
void CpConOnSetupAnalyze(KerMess* m, CpCon* con) {
  switch (m->Id) {
    case CC_IN_CALL_DISCONNECT_IND:
      CpConDisconnectPort(m, con);
      return;
    case CC_IN_CALL_OVERLAP_SENDING_IND:
      SendCrToPort(con, CP_MORE_INFO_REQ);
      StartOverlapTone(con, m);
      CpConSetState(con, CP_E_CON_STATE_OVERLAP_SENDING);
      return;
    case CC_DESTINATION_IND:
      // A result of 0 means the leg has been released, so the message must be neither kept nor
      // forked.
      if (CpConAnalyseDestinations(m, con)) KeepOrFork(con, m);
      return;
    default:
      return;
  }
}

// Checks a destination list and moves the leg to its next state, telling the port. Returns 1 when
// the list may be forked and 0 when the leg was ended.
int CpConAnalyseDestinations(KerMess* m, CpCon* con) {
  uint32_t n = KerMessCountIe(m, CP_IE_DESTINATION);
  uint32_t same = 0;
  // Only with exactly one other call on the terminal is the called address kept as HoldAddress.
  // The buffer is allocated once and overwritten by later lists.
  if (SameTerminal(con, &same) && con->CalledValid) {
    if (!con->HoldAddress)
      con->HoldAddress = static_cast<CP_S_CALL_ADDRESS*>(calloc(1, sizeof(CP_S_CALL_ADDRESS)));
    *con->HoldAddress = CcHeldAddressGet(&con->Called);
  }
  auto* bind = static_cast<const uint32_t*>(CcIeFindRecord(con->SetupMess, CP_IE_BIND_CR, 4));
  // A setup that names a bound call is accepted only for that call's own party; otherwise it ends
  // as busy.
  bool refused = bind && !BoundCallHolds(con, m, n, *bind);
  CpConSetProgress(con, -1, CP_POS_NONE);
  if (refused) {
    CpConSetState(con, CP_E_CON_STATE_NULL);
    KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_RELEASE_REQ);
    CpAddU32(&r, CP_IE_CR, con->Cr);
    CpAddCause(&r, CP_E_CAUSE_USER_BUSY);
    CpSendToPort(con, r);
    return 0;
  }
  bool proceed = false;
  if (n == 0) {
    // An empty list is accepted only when CP_IE_NEXT_DEST is present; without it there is nowhere
    // to go and the leg is released.
    if (!KerMessFindIe(m, CP_IE_NEXT_DEST)) {
      CpTraceNoIe(m, CP_IE_DESTINATION);
      CpConSetState(con, CP_E_CON_STATE_NULL);
      SendCrToPort(con, CP_RELEASE_REQ);
      return 0;
    }
    if (Collecting(con)) {
      CpConSetState(con, CP_E_CON_STATE_ROUTING);
      return 1;
    }
    proceed = true;
  } else if (n == 1) {
    if (Collecting(con)) {
      CpConSetState(con, CP_E_CON_STATE_ROUTING);
      return 1;
    }
    void* dest = KerMessFindIe(m, CP_IE_DESTINATION);
    auto* count = static_cast<const IE_S_ROUTED_NUM_COUNT*>(KerIeFindChild(dest, CP_IE_ROUTED_NUM_COUNT));
    // The length is checked before NextNumbersEnabled is read. When it is set, the destination
    // still takes digits, so the port is asked for more and the leg goes to ROUTING, not to
    // proceeding.
    if (count && KerIeHeader(const_cast<IE_S_ROUTED_NUM_COUNT*>(count))->Len >= int32_t(sizeof *count) &&
        count->NextNumbersEnabled) {
      SendCrToPort(con, CP_MORE_INFO_REQ);
      if (con->DigitCount == 0) CpConPlayDialTone(con);
      CpConSetState(con, CP_E_CON_STATE_ROUTING);
      return 1;
    }
    proceed = true;
  } else {
    // Set before the test below, so a leg that was collecting digits is marked too.
    con->Multipoint = true;
    if (Collecting(con)) {
      CpConSetState(con, CP_E_CON_STATE_ROUTING);
      return 1;
    }
    proceed = true;
  }
  if (proceed) {
    CpConSetState(con, CP_E_CON_STATE_IN_CALL_PROCEEDING);
    SendCrToPort(con, CP_PROCEEDING_REQ);
  }
  return 1;
}

// Digits arriving before a destination is known go to call control only; there is no leg to pass
// them to.
void CpConOnInfoOverlap(KerMess* m, CpCon* con) {
  CpConAddDigits(con, m);
  SendInfoToCc(con, m);
  UpdateCalled(con, m);
}

// Unlike in overlap sending, a destination may already have a leg, so the new digits go to the
// first join leg as well. They travel as a posted message from this Cr to that leg's.
void CpConOnInfoRouting(KerMess* m, CpCon* con) {
  SendInfoToCc(con, m);
  if (CpJoinLeg* leg = CpConFirstJoinLeg(con)) {
    KerMess* r = CpMessNew(KER_MESS_GROUP_CPI, CPI_INFO_REQ);
    CPI_S_ADR adr{con->Cr, leg->Cr};
    KerMessAddIe(&r, &adr, CPI_IE_ADR, sizeof adr);
    CopyAddress(&r, m, CP_IE_CALLED_ADDRESS);
    CopyFlag(&r, m, CP_IE_SENDING_COMPLETE);
    CpPostToSelf(r);
  }
  UpdateCalled(con, m);
}

void CpConOnOwnChannel(KerMess* m, CpCon* con) {
  (void)m;
  // The channel is not read from the message: the flag must already be set when this runs, else
  // the leg goes on waiting.
  if (!(con->SwitchFlags & CP_SW_OWN_CHANNEL_VALID)) return;
  CpConSetState(con, con->State == CP_E_CON_STATE_IN_CALL_PROCEEDING_WAIT_OWN_CHANNEL
                         ? CP_E_CON_STATE_IN_CALL_PROCEEDING
                         : CP_E_CON_STATE_ROUTING);
  KerMess* pending = con->PendingDestMess;
  // Cleared before the fork, so nothing that runs inside it can release the message still in use.
  con->PendingDestMess = nullptr;
  if (pending) {
    CpConForkDestinations(con, pending, 0);
    // Gives back the reference KeepOrFork took, after the fork is done with the message.
    KerMessRelease(pending);
  }
}

// Both callers here pass 0 for forwarded, one with the list just analysed and one with the list
// that waited for the channel.
void CpConForkDestinations(CpCon* con, KerMess* m, int forwarded) {
  // A stand-in given at start (tests) takes the place of the fork.
  if (con->Ctx->Init.Fork)
    con->Ctx->Init.Fork(con->Ctx->Init.ForkUser, con, m, forwarded);
  else
    CpForkRun(con, m, forwarded);
}
