// The early life of an incoming call in call control and the route answers while it routes: the
// dispatch of CC and CCI messages by call state, the check-in and the port-in check, the dialled
// number, overlap digits, and every CCR_ROUTE_CONF applied to its node.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Ids that count only together with destination type SERVICE: the first keeps reserve-user offers
// possible at check-in, the second switches monitoring off after the port check.
constexpr int32_t kServiceCallBackInternal = 28;
constexpr int32_t kServiceCfSubscriberCall = 41;

void AddU32(KerMess** slot, int32_t ie, uint32_t value) {
  KerMessAddIe(slot, &value, ie, sizeof value);
}

// Records a missing field only while the CP error trace is on. It changes nothing in the call, so
// the caller decides whether to go on.
void TraceCpNoIe(const KerMess* m, int32_t ieId) {
  if (!KerTraceIsOn(KER_TRACE_ID_CP_ERROR)) return;
  // The message id fills the upper half and the group the lower: id 5 in group 2 is recorded as
  // 0x00050002.
  CP_ERROR_CONTENTS c{CP_E_ERROR_NO_IE, ieId, int32_t((uint32_t(m->Id) << 16) | m->Group), int32_t(m->SrcHandle)};
  KerTraceWriteData(KER_TRACE_ID_CP_ERROR, &c, sizeof c);
}

// ReqCr is the reference of the latest CC message for this call, so the reply goes back to whoever
// asked last.
void AddAdr(KerMess** slot, const CcTcon* t) {
  CC_S_ADR adr{t->ReqCr, t->Tid};
  KerMessAddIe(slot, &adr, CC_IE_ADR, sizeof adr);
}

// Accepts null because the call may hold no check-in request. The result points into the message
// and must not be used after its release.
const CC_S_DEST* Service(KerMess* m) {
  return m ? static_cast<const CC_S_DEST*>(CcIeFindRecord(m, CC_IE_SERVICE, sizeof(CC_S_DEST))) : nullptr;
}

// The routing information: whole, or only the two words older senders put there.
bool ReadRoutingInfo(KerMess* m, IE_S_ROUTING_INFO* out) {
  *out = IE_S_ROUTING_INFO{0, -1, 0, -1, 0, 0, {0, 0}, 0};
  // The defaults are in place before the search, so a missing field leaves them whole and the
  // short form leaves all but the first two words at them.
  void* ie = KerMessFindIe(m, CC_IE_ROUTING_INFO);
  if (!ie) return false;
  uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  // A field longer than the record is cut to it. One of 8 bytes or more that falls short of it
  // gives its first 8 bytes only, and anything shorter is refused.
  if (len >= sizeof *out) {
    memcpy(out, ie, sizeof *out);
  } else if (len >= 8) {
    memcpy(out, ie, 8);
  } else {
    return false;
  }
  return true;
}

// A sound address field replaces the one kept (allocated when the call first has one).
void KeepAddress(KerMess* m, int32_t id, CP_S_CALL_ADDRESS** kept) {
  CP_S_CALL_ADDRESS a{};
  // A message without a readable address leaves the earlier one in force.
  if (!CcMessReadCallAddress(m, id, &a)) return;
  if (!*kept) *kept = static_cast<CP_S_CALL_ADDRESS*>(malloc(sizeof a));
  **kept = a;
}

// Called for the check-in and again for the port check's answer, so a number in the answer
// replaces that of the check-in. CcTconDeliver later offers these numbers where the path itself
// gives none.
void KeepAddresses(CcTcon* t, KerMess* m) {
  KeepAddress(m, CP_IE_FACILITY_ADDRESS, &t->FacilityAddress);
  KeepAddress(m, CP_IE_REDIRECTING_ADDRESS, &t->RedirectingAddress);
}

// A pattern of 8 characters and its zero byte at p.
void PutPattern(uint8_t* p, const char* pattern) {
  // Takes exactly 8 characters, since the source array need not be terminated, and writes 9 bytes
  // in all; the offsets of the callers leave room for that.
  memcpy(p, pattern, 8);
  p[8] = 0;
}

void AddToneHold(KerMess** slot, const CC_S_PROP_CALL& props) {
  IE_S_TONE_HOLD_ENABLE th{};
  auto* b = reinterpret_cast<uint8_t*>(&th);
  // Delay at 0, patterns at 4 and 13 with 9 bytes each, and the two switches at 24 and 28. This
  // must match the layout used for the called port at delivery.
  memcpy(b, &props.MEDelay, 4);
  PutPattern(b + 4, props.MEFlashPat);
  PutPattern(b + 13, props.MEDisconnectPat);
  // The property flags say yes with 2; the field sent carries plain 1 or 0.
  int32_t out = props.Flags.ME_OUT_DISC_ENABLED == 2, in = props.Flags.ME_IN_DISC_ENABLED == 2;
  memcpy(b + 24, &out, 4);
  memcpy(b + 28, &in, 4);
  KerMessAddIe(slot, &th, CP_IE_TONE_HOLD_ENABLE, sizeof th);
}

// Leaves the question of whether monitoring applies to the caller.
void AddMonitorEnable(KerMess** slot, const CC_S_PROP_CALL& props) {
  IE_S_MONITOR_ENABLE me{};
  auto* b = reinterpret_cast<uint8_t*>(&me);
  memcpy(b, &props.MonDelay, 4);
  PutPattern(b + 4, props.MonEnablePat);
  PutPattern(b + 13, props.MonDisablePat);
  KerMessAddIe(slot, &me, CP_IE_MONITOR_ENABLE, sizeof me);
}

// Gives the node its one timer, replacing an earlier one. RunningTimers counts the timers that
// exist, including those created but not started.
void DestTimerSet(CcTcon* t, CcDest* n, const IE_S_DEST_TIMER& spec, KerMess* answer) {
  if (n->DestTimer) {
    KerMessTimerDestroy(n->DestTimer);
    n->DestTimer = nullptr;
    t->RunningTimers--;
  }
  // The expiry carries the call id and the node's handle instead of a pointer. CcOnCciByState
  // looks the handle up again, so an expiry for a node that is gone is simply dropped.
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_DEST_TIMER_IND, 64);
  CCI_S_ADR adr{t->Tid, uint32_t(n->Handle)};
  KerMessAddIe(&m, &adr, CCI_IE_ADR, sizeof adr);
  // The answer's bundle and ring table data travel with the timer, so they are at hand when it
  // expires.
  KerMessAddIeCopy(&m, KerMessFindIe(answer, CC_IE_BUNDLE_DATA));
  KerMessAddIeCopy(&m, KerMessFindIe(answer, CC_IE_RINGTAB_DATA));
  KerMessTimerSpec ts{};
  // A negative time becomes 0; otherwise the cast to unsigned would turn it into a very long one.
  ts.PeriodMs = uint32_t(spec.Time > 0 ? spec.Time : 0);
  ts.Flags = KER_MESS_TIMER_POST;
  ts.Owner = KerGetCurrentHandle();
  ts.Message = m;
  n->DestTimer = KerMessTimerCreate(&ts);
  // Without a timer the counter is not raised, which keeps it equal to the number of timers held.
  if (!n->DestTimer) return;
  t->RunningTimers++;
  // Values other than NEVER and NO_QUEUE act as ALWAYS; the node keeps them as such.
  n->TimerInvoke =
      int8_t(spec.InvokeType == CC_TIMER_INVOKE_NEVER || spec.InvokeType == CC_TIMER_INVOKE_NO_QUEUE
                 ? spec.InvokeType
                 : CC_TIMER_INVOKE_ALWAYS);
  // A timer not started here still exists and is counted; the flag tells the two cases apart.
  if (spec.Start) {
    n->TimerFlags |= CC_TIMER_STARTED;
    KerMessTimerStart(n->DestTimer);
  } else {
    n->TimerFlags &= ~CC_TIMER_STARTED;
  }
}

// Steps 7 to 9 of a route answer: cancels, destinations, timers, then the frame goes on.
void ApplyLists(CcCtx* ctx, CcTcon* t, CcDest* n, CcExpandFrame* f, KerMess* a) {
  // Cancels get a pass of their own before anything is created, so an answer that both cancels and
  // adds does not cancel its own new destinations.
  for (void* ie = KerMessFirstIe(a); ie; ie = KerMessNextIe(a, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    if (id == CC_IE_DESTINATION_CANCEL_ALL || id == CC_IE_DESTINATION_ID_CANCEL) {
      bool all = id == CC_IE_DESTINATION_CANCEL_ALL;
      // Too short to hold the parameter, so it cannot tell which children are meant and is passed
      // over.
      if (!all && KerIeHeader(ie)->Len < int32_t(sizeof(IE_S_DEST_ID_CANCEL))) continue;
      int32_t par = all ? 0 : static_cast<const IE_S_DEST_ID_CANCEL*>(ie)->Par;
      for (KerListNode* c = n->Children.first; c; c = c->next) {
        auto* child = static_cast<CcDest*>(c->item);
        // A child already done is not cancelled twice; the mark is set before the cancel is
        // collected.
        if (child->StateFlags & CC_DEST_STATE_DONE) continue;
        if (!all && child->DestPar != par) continue;
        child->StateFlags |= CC_DEST_STATE_DONE;
        CcDestCollectCancel(ctx, t, child, 1);
      }
      // After a cancel of all children, further cancel fields have nothing left to act on.
      if (all) break;
    }
  }
  // Runs in the order of the fields, so destinations and timers take effect in the order in which
  // the answer lists them. Records that are too short are ignored.
  for (void* ie = KerMessFirstIe(a); ie; ie = KerMessNextIe(a, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    if (id == CC_IE_DESTINATION_ID && len >= sizeof(CC_S_DEST)) {
      CC_S_DEST d;
      memcpy(&d, ie, sizeof d);
      CcDestCreate(ctx, n, &d, f, a);
    } else if (id == CC_IE_DESTINATION_ID_EX && len >= sizeof(IE_S_DEST_ID_EX)) {
      IE_S_DEST_ID_EX x;
      memcpy(&x, ie, sizeof x);
      CcDest* c = CcDestCreate(ctx, n, &x.Dest, f, a);
      if (c) {
        // The key by which a later DESTINATION_ID_CANCEL finds this child.
        c->DestPar = x.Par;
        // The two low bits of Queue go to bits 1 and 2 of the state: Queue 1 becomes 2, Queue 3
        // becomes 6. The old mode is cleared first.
        c->StateFlags = (c->StateFlags & ~CC_DEST_STATE_QUEUE_MODE) | ((x.Queue & 3) << 1);
        if (x.NoDestCheck) c->Flags2 |= CC_DEST2_NO_DEST_CHECK;
      }
    } else if (id == CC_IE_DESTINATION_ID_AC && len >= sizeof(IE_S_DEST_ID_AC)) {
      IE_S_DEST_ID_AC x;
      memcpy(&x, ie, sizeof x);
      CcDest* c = CcDestCreate(ctx, n, &x.Dest, f, a);
      if (c) {
        // Read back by Gather when a port under this child is delivered; -1 there means no key.
        c->AcKey = x.KeyId;
        c->AcActive = x.Active != 0;
      }
    } else if (id == CC_IE_DESTINATION_TIMER && len >= sizeof(IE_S_DEST_TIMER)) {
      IE_S_DEST_TIMER x;
      memcpy(&x, ie, sizeof x);
      DestTimerSet(t, n, x, a);
      // Notes that the frame has at least a timer to wait for. A result already set is kept, and a
      // forwarded call is not marked.
      if (f->Result == CC_FRAME_NONE && !(t->FwFlags & CC_FW_FORWARDED)) f->Result = CC_FRAME_TIMED;
    }
  }
  // Counted down last, when the answer's children and timers are in place, so the frame's progress
  // is judged with them included.
  f->Outstanding--;
  CcFrameProgress(ctx, f);
}

// Ends an answer whose call a user or group queue has accepted: the frame counts as found although
// no port was, and the lists in the answer are not applied.
void AnswerTaken(CcCtx* ctx, CcExpandFrame* f) {
  f->Result = CC_FRAME_FOUND;
  f->Outstanding--;
  CcFrameProgress(ctx, f);
}

}  // namespace

// Finds the call a CC message belongs to and hands it to the handler for the call's state. A
// message that does not fit the state is ignored without a reply.
void CcOnCcByState(CcCtx* ctx, KerMess* m) {
  auto* adrp = static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR)));
  CC_S_ADR adr{0, 0};
  if (adrp) {
    adr = *adrp;
  } else {
    // Reported but not fatal: the destination handle may still identify the call. The caller
    // reference is then 0.
    CcError(ctx, CC_E_ERROR_NO_ADR, CC_IE_ADR, m);
  }
  CcTcon* tcon = nullptr;
  CcDest* node = nullptr;
  // The handle is tried before the call id, because it also names the node, which the ROUTED
  // handler needs.
  if (auto* handle = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4))) {
    node = CcDestFind(ctx, *handle);
    if (node) tcon = node->Tcon;
  }
  if (!tcon) {
    // A node that belongs to no call is of no use, so the search by call id starts without it.
    node = nullptr;
    tcon = CcTconFind(ctx, adr.TID);
  }
  if (!tcon) return;
  // Set before any handler runs, since AddAdr addresses the replies with it.
  tcon->ReqCr = adr.CR;
  // Non-zero means that the message was handled for every state alike and must not reach the
  // state's own handler.
  if (CcOnCcCommon(m, tcon)) return;
  switch (tcon->State) {
    case CC_E_TCON_STATE_WAIT_CHECK_IN_CALL:
      if (m->Id == CC_CHECK_IN_CALL_REQ) CcOnCheckInCall(ctx, m, tcon);
      return;
    case CC_E_TCON_STATE_ANALYZE_SETUP:
      if (m->Id == CC_IN_CALL_SETUP_INFO_REQ) CcOnSetupInfo(ctx, m, tcon);
      return;
    case CC_E_TCON_STATE_OVERLAP_ANALYZE:
    case CC_E_TCON_STATE_ROUTING:
      if (m->Id == CC_INFO_IND) CcOnInfoInRouting(ctx, m, tcon);
      return;
    case CC_E_TCON_STATE_ROUTED:
      CcRoutedOnCc(ctx, m, tcon, node);
      return;
    default:
      return;
  }
}

// Stores what the check-in says about the call and asks the database whether the port may call.
// The answer comes to CcOnPortInCheckConf.
void CcOnCheckInCall(CcCtx* ctx, KerMess* m, CcTcon* t) {
  (void)ctx;
  auto* port = static_cast<const int32_t*>(CcIeFindRecord(m, IE_PS_VIRT_ADDR, 4));
  // Without a port there is nothing to check. The state is unchanged, so a later check-in can
  // still be accepted.
  if (!port) {
    TraceCpNoIe(m, IE_PS_VIRT_ADDR);
    return;
  }
  if (!t->RootFrame) return;
  auto* callType = static_cast<const int32_t*>(CcIeFindRecord(m, CP_IE_CALL_TYPE, 4));
  t->CallType = callType ? *callType : 0;
  KerMess* r = KerMessNew(KER_MESS_GROUP_CCR, CCR_PORT_IN_CALL_CHECK_REQ, 512);
  // The port to check is the destination part of the address; the call id and own node handle
  // identify the call.
  CCR_S_ADR adr{t->Tid, uint32_t(t->OwnNode.Handle), {CC_E_DEST_TYPE_PORT, *port}};
  KerMessAddIe(&r, &adr, CCR_IE_ADR, sizeof adr);
  KerMessAddIeCopy(&r, KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_TERM_TYPE));
  if (void* term = KerMessFindIe(m, CP_IE_TERMINAL)) {
    KerMessAddIeCopy(&r, term);
    if (KerIeHeader(term)->Len >= 4) memcpy(&t->TerminalId, term, 4);
  }
  // Reserve-user offers stay possible only for plain calls and the services that make them.
  const CC_S_DEST* service = Service(m);
  // No service field counts as type 0, a plain call.
  int32_t type = service ? service->Type : 0;
  bool reserve = type == 0 || type == CC_E_DEST_TYPE_DISA || type == CC_E_DEST_TYPE_CONTACT_CENTER ||
                 (type == CC_E_DEST_TYPE_SERVICE && service->Id == kServiceCallBackInternal);
  if (!reserve) t->RouteFlags |= CC_ROUTE_NO_RESERVE_USER;
  // The information is kept for the setup step, which takes its destination from it; the port
  // check gets only station and port, and only when they are not -1.
  if (ReadRoutingInfo(m, &t->RoutingInfo)) {
    t->RoutingInfoPresent = 1;
    if (t->RoutingInfo.DisableForwarding) t->RouteFlags |= CC_ROUTE_DISABLE_FORWARDING;
    if (t->RoutingInfo.StationId != -1) AddU32(&r, CC_IE_STATION_ID, uint32_t(t->RoutingInfo.StationId));
    if (t->RoutingInfo.OrigPortId != -1) AddU32(&r, IE_PS_VIRT_ADDR, uint32_t(t->RoutingInfo.OrigPortId));
    // This can add the ban on reserve-user offers but not lift one set above for the service.
    if (t->RoutingInfo.DisableReserveUser) t->RouteFlags |= CC_ROUTE_NO_RESERVE_USER;
    t->NoServiceCall = t->RoutingInfo.NoServiceCall != 0;
  }
  if (auto* tag = static_cast<const IE_S_CP_TAG*>(CcIeFindRecord(m, CP_IE_TAG, sizeof(IE_S_CP_TAG)))) {
    t->Tag = *tag;
    t->HasTag = 1;
  }
  // Fixed here, as ReqCr is overwritten by each later CC message; the alert tones use this
  // reference.
  t->DestCr = t->ReqCr;
  t->OriginInfo.Port = *port;
  t->Port = *port;
  CcTconSetState(t, CC_E_TCON_STATE_CHECK_PORT_IN);
  KerMessRelease(t->CheckInReq);
  // Copied because the port check and the setup still read the service, queue and hold fields from
  // it.
  t->CheckInReq = CcMessCopyTight(m);
  // Goes to the database only if the check-in had one, but stays in the root frame for the later
  // steps.
  if (CcHeldAddressRead(m, CP_IE_CALLING_ADDRESS, &t->RootFrame->CallingAddress))
    CcHeldAddressAppend(&r, &t->RootFrame->CallingAddress, CP_IE_CALLING_ADDRESS);
  KeepAddresses(t, m);
  KerPortSend(CC_PORT_DB, r);
}

// Applies the database's verdict on the calling port. A refusal rejects the call; otherwise the
// port's properties are kept, CP is asked for the setup information and AOC learns of the incoming
// side.
void CcOnPortInCheckConf(CcCtx* ctx, KerMess* m, CcTcon* t) {
  (void)ctx;
  if (m->Id == CCR_PORT_IN_CALL_DENY_CONF) {
    KerMess* r = KerMessNew(KER_MESS_GROUP_CC, CC_IN_CALL_REJECT_IND, 64);
    AddAdr(&r, t);
    KerPortSend(CC_PORT_CP, r);
    CcTconSetState(t, CC_E_TCON_STATE_CANCELED);
    return;
  }
  if (!t->RootFrame) return;
  auto* props = static_cast<const CC_S_PROP_CALL*>(CcIeFindRecord(m, CC_IE_PROPERTIES, sizeof(CC_S_PROP_CALL)));
  // Missing properties are traced, but the call goes on: leg properties, monitoring and tone hold
  // are then left out of the message to CP.
  if (props) {
    CcCallPropsKeep(&t->RouteProps, props);
    t->HasRouteProps = 1;
  } else {
    TraceCpNoIe(m, CC_IE_PROPERTIES);
  }
  if (const IE_S_DEST_INFO* di = CcMessReadDestInfo(m, CC_IE_DEST_INFO)) {
    // The record from the database is copied over the whole of OriginInfo, so the call's own
    // handle is saved and put back.
    uint32_t own = t->OriginInfo.DstHnd;
    t->OriginInfo = *di;
    t->OriginInfo.DstHnd = own;
  } else {
    TraceCpNoIe(m, CC_IE_DEST_INFO);
  }
  t->OriginInfo.QueueDstHnd = uint32_t(-1);
  // A language forced by the check-in's routing information beats the one in the database's
  // record, so it must be set after that copy.
  if (t->RoutingInfoPresent && t->RoutingInfo.ForceLangId != 0) {
    t->Language = t->RoutingInfo.ForceLangId;
    t->OriginInfo.LanguageId = t->RoutingInfo.ForceLangId;
  }
  auto* ff = static_cast<const IE_S_FACILITY_FLAGS*>(CcIeFindRecord(m, CC_IE_FACILITY_FLAGS, sizeof(IE_S_FACILITY_FLAGS)));
  // Cleared when absent, so no earlier flags linger.
  t->FacilityFlags = ff ? *ff : IE_S_FACILITY_FLAGS{};
  // True only if this answer brought a calling address; it replaces the one from the check-in and
  // is then sent on to CP.
  bool calling = CcHeldAddressRead(m, CP_IE_CALLING_ADDRESS, &t->RootFrame->CallingAddress);
  // CC_IN_CALL_GET_SETUP_INFO_IND: what the incoming leg needs to know.
  KerMess* r = KerMessNew(KER_MESS_GROUP_CC, CC_IN_CALL_GET_SETUP_INFO_IND, 1024);
  AddAdr(&r, t);
  KerMessAddIe(&r, &t->OriginInfo, CC_IE_DEST_INFO, sizeof t->OriginInfo);
  AddU32(&r, AOC_IE_CALL_REF, uint32_t(t->AocCallRef));
  KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CAC_INFO));
  KerMessAddIeCopy(&r, KerMessFindIe(m, CC_IE_AUDIO_PROFILE));
  const CC_S_DEST* service = Service(t->CheckInReq);
  bool cfService = service && service->Type == CC_E_DEST_TYPE_SERVICE && service->Id == kServiceCfSubscriberCall;
  IE_S_CALL_LEG_PROPERTIES leg{};
  if (props && CcCallLegPropsFill(props, &leg)) {
    // Monitoring is taken out of the leg properties, and the condition below keeps the enable
    // field out too, so both agree for this service.
    if (cfService) leg.MonitorInfo.MonType = 0;
    KerMessAddIe(&r, &leg, CP_IE_CALL_LEG_PROPERTIES, sizeof leg);
  }
  if (props && props->MonType == 1 && !cfService) AddMonitorEnable(&r, *props);
  if (calling) CcHeldAddressAppend(&r, &t->RootFrame->CallingAddress, CP_IE_CALLING_ADDRESS);
  // A user's plain call joins that user's call queue under the call's own node. A service call
  // does not.
  if (t->OriginInfo.User != -1 && !service)
    CcQueueAdd(ctx, t->OriginInfo.User, t, t->OwnNode.Handle, m, nullptr);
  if (props) AddToneHold(&r, *props);
  KerPortSend(CC_PORT_CP, r);
  CcTconSetState(t, CC_E_TCON_STATE_ANALYZE_SETUP);
  // AOC hears of the incoming side.
  KerMess* a = KerMessNew(KER_MESS_GROUP_AOC, AOC_INCOMING_DESTINATION_CREATED_IND, 512);
  AddU32(&a, CP_IE_TID, t->Tid);
  AddU32(&a, CP_IE_DESTINATION_HANDLE, uint32_t(t->OwnNode.Handle));
  AddU32(&a, IE_PS_VIRT_ADDR, uint32_t(t->Port));
  if (t->OriginInfo.User != -1) AddU32(&a, CC_IE_USER_ID, uint32_t(t->OriginInfo.User));
  if (t->OriginInfo.Station != -1) AddU32(&a, CC_IE_STATION_ID, uint32_t(t->OriginInfo.Station));
  // Added whatever the flag above says: if the answer had no calling address, AOC gets the one
  // from the check-in.
  CcHeldAddressAppend(&a, &t->RootFrame->CallingAddress, CP_IE_CALLING_ADDRESS);
  if (t->CheckInReq) KerMessAddIeCopy(&a, KerMessFindIe(t->CheckInReq, CP_IE_PORT_CALL_LEG_ID));
  KerPortSend(CC_PORT_AOC, a);
  t->WantPresence = KerMessFindIe(m, CC_IE_WANT_PRESENCE) != nullptr;
  // Numbers in the answer take precedence over those kept at the check-in.
  KeepAddresses(t, m);
}

// Once the call routes, its held check-in request is read only for the origin address, the
// calling name and the hold information; it keeps those, sized to them, for as long as it lives,
// and nothing when it has none of them (every reader takes a missing request as one without them).
static void KeepRoutingFields(CcTcon* t) {
  KerMess* req = t->CheckInReq;
  if (!req) return;
  // These point into the old request, so it may be released only after they have been copied.
  void* fields[] = {KerMessFindIe(req, CP_IE_ORIGIN_ADDRESS), KerMessFindIe(req, CP_IE_CALLING_NAME),
                    KerMessFindIe(req, CC_IE_HOLD_ADDRESS_INFO)};
  // Padded lengths are summed because each field takes its padded size in the message.
  uint32_t len = 0;
  for (void* ie : fields)
    if (ie) len += KerIePadded(uint32_t(KerIeHeader(ie)->Len));
  KerMess* kept = nullptr;
  if (len) {
    kept = KerMessNew(req->Group, req->Id, len);
    // A new message starts with its own header, so sender and reference are carried over by hand.
    kept->SrcHandle = req->SrcHandle;
    kept->Reference = req->Reference;
    for (void* ie : fields) KerMessAddIeCopy(&kept, ie);
  }
  KerMessRelease(req);
  t->CheckInReq = kept;
}

// Picks where the root frame starts routing and starts it. The order is emergency mode, disabled
// calls, the check-in's routing information, the service destination, then the port's normal
// destination.
void CcOnSetupInfo(CcCtx* ctx, KerMess* m, CcTcon* t) {
  CcExpandFrame* root = t->RootFrame;
  if (!root) return;
  t->ProgressType = -1;
  // Delivery tests bit 2 of this; the overlap timer sets the same two bits when no more digits are
  // expected.
  t->SendingComplete = KerMessFindIe(m, CP_IE_SENDING_COMPLETE) ? 3u : 0u;
  root->DestSpec = CC_S_DEST{0, 0};
  root->Flags &= ~CC_FRAME_F_QUEUE_MODE;
  // QUEUE_MODE ENABLE (1) when the check-in forced the queue, else NO_CHANGE (0).
  if (t->CheckInReq && KerMessFindIe(t->CheckInReq, CP_IE_FORCE_QUEUE)) root->Flags |= 1u << 2;
  CcHeldAddressRead(m, CP_IE_CALLED_ADDRESS, &root->CalledAddress);
  // Both special modes lead to an emergency destination, told apart by id 1 or 2, and skip the
  // other choices.
  if (ctx->EmergencyMode) {
    root->DestSpec = CC_S_DEST{CC_E_DEST_TYPE_EMERGENCY, 1};
  } else if (ctx->DisableCalls) {
    root->DestSpec = CC_S_DEST{CC_E_DEST_TYPE_EMERGENCY, 2};
  } else {
    if (t->RoutingInfoPresent) root->DestSpec = t->RoutingInfo.Dest;
    bool service = t->CheckInReq &&
                   (Service(t->CheckInReq) || KerMessFindIe(t->CheckInReq, CP_IE_HAS_HOLDED));
    // Type 0 means that nothing is chosen yet, so each step fills only a gap. If the service
    // destination is empty too, the normal one below still applies.
    if (root->DestSpec.Type == 0 && service) root->DestSpec = t->RouteProps.OutServDest;
    if (root->DestSpec.Type == 0) {
      root->DestSpec = t->RouteProps.OutDest;
      // Unless the property is 2, which keeps the number as it came, the type of a scheme 0 number
      // is reset to 0.
      if (t->RouteProps.PortSChInCpn != 2 && root->CalledAddress.Attr.Scheme == 0) root->CalledAddress.Attr.Type = 0;
      // Sent only when the port's normal destination is taken.
      KerMess* a = KerMessNew(KER_MESS_GROUP_AOC, AOC_INFO_IND, 512);
      AddU32(&a, CP_IE_TID, t->Tid);
      CcHeldAddressAppend(&a, &root->CalledAddress, CP_IE_CALLED_ADDRESS);
      KerPortSend(CC_PORT_AOC, a);
    }
  }
  // Must come after the tests above: the service, held-call and forced-queue fields they read are
  // not among those kept.
  KeepRoutingFields(t);
  // Set before the frame starts, so that a state reached while it runs is not overwritten.
  CcTconSetState(t, CC_E_TCON_STATE_ROUTING);
  CcFrameStart(ctx, root);
}

// Collects further digits of an overlap call. While a route answer is awaited they are only
// stored; in OVERLAP_ANALYZE they are applied at once.
void CcOnInfoInRouting(CcCtx* ctx, KerMess* m, CcTcon* t) {
  void* ie = KerMessFindIe(m, CP_IE_CALLED_ADDRESS);
  CP_S_CALL_ADDRESS a;
  if (ie && CcIeReadCallAddress(ie, &a) && a.Attr.Scheme == 0) {
    size_t have = strlen(t->Digits);
    // What exceeds the room left is dropped: with space for 3 more, "12345" adds "123". The buffer
    // needs one byte beyond CC_DIGITS_MAX for the zero.
    size_t len = strnlen(a.Info, CC_DIGITS_MAX - have);
    memcpy(t->Digits + have, a.Info, len);
    t->Digits[have + len] = 0;
    KerMess* n = KerMessNew(KER_MESS_GROUP_AOC, AOC_INFO_IND, 512);
    AddU32(&n, CP_IE_TID, t->Tid);
    KerMessAddIeCopy(&n, ie);
    KerPortSend(CC_PORT_AOC, n);
  }
  // Any such message restarts a running timer, even one without digits; a timer that is not
  // running is left alone.
  if (t->OverlapTimer && KerTimerIsActive(t->OverlapTimer))
    KerMessTimerStartPeriod(t->OverlapTimer, uint32_t(t->RouteProps.PortNextDigitTout));
  if (t->State == CC_E_TCON_STATE_OVERLAP_ANALYZE && t->Digits[0] && t->RootFrame) CcTconDigitsApply(ctx, t);
}

// Handles the call's internal messages, chiefly timer expiries. The node is found by handle, so
// one that arrives after the node has gone is dropped without an error.
void CcOnCciByState(CcCtx* ctx, KerMess* m) {
  auto* adr = static_cast<const CCI_S_ADR*>(CcIeFindRecord(m, CCI_IE_ADR, sizeof(CCI_S_ADR)));
  if (!adr) {
    CcError(ctx, CC_E_ERROR_NO_IE, CCI_IE_ADR, m);
    return;
  }
  CcDest* node = CcDestFind(ctx, adr->Handle);
  if (!node || !node->Tcon) return;
  CcTcon* t = node->Tcon;
  // Timer messages in this id range are first offered to the call's message stack; once taken
  // there, they are not handled now.
  if (m->Id >= CCI_DEST_TIMER_IND && m->Id <= CCI_ACD_MAX_TIMER_IND && CcMessStackPush(m, t)) return;
  switch (t->State) {
    case CC_E_TCON_STATE_OVERLAP_ANALYZE:
    case CC_E_TCON_STATE_ROUTING:
      if (m->Id != CCI_OVERLAP_TIMER_IND) return;
      // Destroyed and cleared at once, so that digits arriving later cannot restart it.
      KerMessTimerDestroy(t->OverlapTimer);
      t->OverlapTimer = nullptr;
      if (t->State == CC_E_TCON_STATE_OVERLAP_ANALYZE) {
        // No more digits are expected, so the number is marked complete and routed with what is
        // there.
        t->SendingComplete |= 3;
        CcTconDigitsApply(ctx, t);
      } else {
        // A route answer is still awaited, so the digits cannot be applied yet; the flag records
        // that they are due.
        t->OverlapFlags |= CC_OVERLAP_DIGITS_DUE;
      }
      return;
    case CC_E_TCON_STATE_ROUTED:
      // A message for a node marked as the call's own is not passed to the handling of routed
      // destinations.
      if (!(node->Flags & CC_DEST_OWN)) CcRoutedOnCci(ctx, m, node);
      return;
    default:
      return;
  }
}

// Takes one route answer for node n: stores it, applies its flags, lets a user or group queue
// accept the call, and otherwise creates the destinations it lists. Every way out after the first
// test also counts the answer off in the frame, or the frame would wait for it for ever.
void CcOnRouteConf(CcCtx* ctx, KerMess* a, CcDest* n) {
  CcExpandFrame* f = n->Frame;
  CcTcon* t = n->Tcon;
  if (!f || !t) return;
  // 1. The node keeps its answer, as a copy sized to its fields (a held call keeps one per node);
  // from here on `a` is that copy, so every field pointer below points into what the node keeps.
  KerMessRelease(n->StoredMess);
  a = CcMessCopyTight(a);
  n->StoredMess = a;
  // Points into the kept copy, like the field pointers below, and must be read again whenever
  // StoredMess is replaced.
  n->DestInfo = CcMessReadDestInfo(a, CC_IE_DEST_INFO);
  if (auto* pt = static_cast<const int32_t*>(CcIeFindRecord(a, CP_IE_PROGRESS_TYPE, 4))) t->ProgressType = *pt;
  if (KerMessFindIe(a, CC_IE_RESTART)) t->RouteFlags |= CC_ROUTE_RESTART;
  // 2. The fields its children ask for.
  n->CalledIe = KerMessFindIe(a, CP_IE_CALLED_ADDRESS);
  n->CallingIe = KerMessFindIe(a, CP_IE_CALLING_ADDRESS);
  n->TextIe = KerMessFindIe(a, MS_IE_TEXT);
  if (n->Dest.Type == CC_E_DEST_TYPE_SET && KerMessFindIe(a, CC_IE_RESTART_ROUTING) && t->RootFrame) {
    // The answer is kept with the root frame's addresses appended, and the node points to those.
    KerMess* own = KerMessCopy(a);
    // From here the pointers taken above are stale, which is why they are set anew from own.
    KerMessRelease(a);
    CcHeldAddressAppend(&own, &t->RootFrame->CallingAddress, CP_IE_CALLING_ADDRESS);
    CcHeldAddressAppend(&own, &t->RootFrame->CalledAddress, CP_IE_CALLED_ADDRESS);
    n->StoredMess = own;
    void* last = nullptr;
    // The walk goes on to the end, so the appended root addresses, being last, win over any the
    // answer itself had.
    for (void* ie = KerMessFirstIe(own); ie; ie = KerMessNextIe(own, ie)) {
      if (KerIeHeader(ie)->Type == CP_IE_CALLING_ADDRESS) n->CallingIe = ie;
      if (KerIeHeader(ie)->Type == CP_IE_CALLED_ADDRESS) last = ie;
    }
    n->CalledIe = last;
    n->TextIe = nullptr;
    n->DestInfo = CcMessReadDestInfo(own, CC_IE_DEST_INFO);
    a = own;
  }
  // 3.
  if (auto* cf = static_cast<const IE_S_CALL_FLAGS*>(CcIeFindRecord(a, CC_IE_CALL_FLAGS, sizeof(IE_S_CALL_FLAGS)))) {
    // 1 sets the mark, 2 clears it, and any other value leaves the node as it was.
    if (cf->QueueFirst == 1) n->StateFlags |= CC_DEST_STATE_QUEUE_FIRST;
    if (cf->QueueFirst == 2) n->StateFlags &= ~CC_DEST_STATE_QUEUE_FIRST;
  }
  // 4. A user routed as such: the loop guard, AOC, then the user's call queue.
  if (n->Dest.Type == CC_E_DEST_TYPE_USER && (n->StateFlags & CC_DEST_STATE_USER_CONTEXT)) {
    // A user left open is filled in from the answer before the loop guard, AOC and the queue use
    // the id.
    if (n->Dest.Id == -1) {
      if (auto* u = static_cast<const int32_t*>(CcIeFindRecord(a, CC_IE_USER_ID, 4))) n->Dest.Id = *u;
    }
    auto* stationDest = static_cast<const int32_t*>(CcIeFindRecord(a, CC_IE_STATION_DEST, 4));
    // With a station destination the guard remembers the station instead of the user.
    CcReachedRec* reached = CcReachedCheck(ctx, &t->ReachedTable,
                                           stationDest ? CC_E_DEST_TYPE_STATION : CC_E_DEST_TYPE_USER,
                                           stationDest ? *stationDest : n->Dest.Id, uint32_t(-1), nullptr,
                                           (n->Flags2 & CC_DEST2_NO_DEST_CHECK) != 0);
    // Reached before on this call: the node joins the dead ends and its destinations are not
    // applied, or two users forwarding to each other would route in circles.
    if (!reached) {
      KerListRemove(&n->ListLink);
      KerListPushBack(&t->DeadEnds, &n->ListLink);
      f->Outstanding--;
      CcFrameProgress(ctx, f);
      return;
    }
    bool fw = (t->FwFlags & CC_FW_FORWARDED) != 0;
    KerMess* ind = KerMessNew(KER_MESS_GROUP_AOC, fw ? AOC_OUTGOING_DESTINATION_FORWARDED_IND
                                                     : AOC_OUTGOING_DESTINATION_CREATED_IND, 512);
    if (fw) {
      IE_S_AOC_FW_INFO info{int32_t(t->FwOldDest), (t->FwFlags & CC_FW_BUNDLE) ? 1 : 0};
      KerMessAddIe(&ind, &info, AOC_IE_FW_INFO, sizeof info);
    }
    AddU32(&ind, CP_IE_TID, t->Tid);
    // The same handle that TellAoc uses later, when a port of this user is delivered, to add
    // station and port.
    AddU32(&ind, CP_IE_DESTINATION_HANDLE, uint32_t(n->Handle));
    AddU32(&ind, CC_IE_USER_ID, uint32_t(n->Dest.Id));
    CcReqAddCallInfo(&ind, f, n, CC_INFO_CALLED | CC_INFO_CALLING | CC_INFO_ORDER_NUM);
    n->TimerFlags |= CC_TIMER_AOC_KNOWN;
    KerPortSend(CC_PORT_AOC, ind);
    // 0 means that the user's queue took the call, so the listed destinations are skipped; any
    // other result goes on to them.
    if (CcQueueAdd(ctx, n->Dest.Id, t, n->Handle, a, n) == 0) {
      AnswerTaken(ctx, f);
      return;
    }
  } else if (n->Dest.Type == CC_E_DEST_TYPE_ACD_GROUP && !KerMessFindIe(a, CC_IE_DESTINATION_ID)) {
    // 5.
    if (CcAcdEnqueue(ctx, n, a) == 0) {
      // The group's queue holds the call now. This is tried only when the answer names no
      // destination by DESTINATION_ID.
      AnswerTaken(ctx, f);
      return;
    }
  }
  ApplyLists(ctx, t, n, f, a);
}
