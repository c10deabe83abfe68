// Services CP offers other threads on its call legs: monitoring (the switch records or forwards a
// leg's audio) switched with the leg's state or on request, queries for the legs of a user or
// station, and off-hook and on-hook requests relayed to a leg's port. Recording a call and learning
// who is on it are not for any peer: a message-bus proxy of a channel whose peer has not
// authenticated is refused.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrlib/bus/msgb/MsgbCoreChan.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/call/cp/CpInternal.h"

namespace {

// Requests from other threads are checked with CpSenderMayUseLegs, and a refused query still gets
// an answer, with an empty result. Monitoring goes through CpConMonitor whether a state change or
// a request starts it: it tests the leg, informs the port and the switch, and then updates
// MonitorOn and the thread-wide MonitorCount together. Hook requests are stored per leg under a
// local id that goes to the port as the reference. The port's answer finds the stored request by
// that id and is passed to the requester; requests still stored when the connection goes are
// rejected.
constexpr uint32_t kHookBuckets = 10;
// A leg's Service {Type, Id}: the service destination type and the monitoring agent's service.
constexpr int32_t kDestTypeService = 12;
constexpr int32_t kServiceMonitorAgent = 28;

bool IsService(const CC_S_DEST& s, int32_t id) {
  return s.Type == kDestTypeService && s.Id == id;
}

bool MonitorableState(int32_t s) {
  return s == CP_E_CON_STATE_IN_CALL_ALERTING || s == CP_E_CON_STATE_IN_CALL_CONNECTING ||
         s == CP_E_CON_STATE_OUT_CALL_ALERTING || s == CP_E_CON_STATE_OUT_CALL_CONNECTING ||
         s == CP_E_CON_STATE_ACTIVE;
}

SW_S_REF_CHANNEL RefChannel(const CpCon* con, const SW_S_CHANNEL& channel) {
  return SW_S_REF_CHANNEL{con->Cr, SW_S_TYPE_REF{1, -1}, channel};
}

void SendCrTo(uint16_t id, uint32_t cr, CpCon* con) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_CP, id);
  CpAddU32(&m, CP_IE_CR, cr);
  CpSendToPort(con, m);
}

void SendMonitorOn(CpCon* l) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_SW_CONTROL, MONITOR_CHAN_ON_REQ);
  CpAddU32(&m, CP_IE_CR, l->Cr);
  SW_S_REF_CHANNEL src = RefChannel(l, l->OwnChannel);
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  IE_S_SW_MONITOR_INFO info{l->Incoming ? 1 : 0,
                            l->LegProps.MonitorInfo.MonUserEnabled ? l->DestInfo.User : -1, l->DestInfo.Port,
                            l->DestInfo.LanguageId};
  KerMessAddIe(&m, &info, CP_IE_SW_MONITOR_INFO, sizeof info);
  bool partnerCalled = false;
  // With the monitoring agent as partner, the partner's called address stands in for the leg's
  // own, and partnerCalled keeps a second CP_IE_CALLED_ADDRESS out of the message. If the partner
  // is gone or has no called address, the leg's own is sent after all.
  if (l->MonitorViaPartner) {
    CpCon* p = CpConPartner(l);
    if (p && p->CalledValid) {
      CcHeldAddressAppend(&m, &p->Called, CP_IE_CALLED_ADDRESS);
      partnerCalled = true;
    }
  }
  if (l->CallingValid) CcHeldAddressAppend(&m, &l->Calling, CP_IE_CALLING_ADDRESS);
  if (l->CalledValid && !partnerCalled) CcHeldAddressAppend(&m, &l->Called, CP_IE_CALLED_ADDRESS);
  CpAddU32(&m, AOC_IE_CALL_REF, uint32_t(l->AocCallRef));
  CpSendToSw(m);
}

void SendMonitorOff(CpCon* l) {
  KerMess* m = CpMessNew(KER_MESS_GROUP_SW_CONTROL, MONITOR_CHAN_OFF_REQ);
  CpAddU32(&m, CP_IE_CR, l->Cr);
  SW_S_REF_CHANNEL src = RefChannel(l, l->OwnChannel);
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  CpSendToSw(m);
}

const void* HookKey(const void* item) {
  return &static_cast<const CpHookRequest*>(item)->Id;
}
int HookCompare(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
uint32_t HookHash(const void* key) {
  return uint32_t(*static_cast<const int32_t*>(key));
}

uint16_t RejectIdOf(uint16_t requestId) {
  return requestId == CP_OFF_HOOK_REQ ? CP_OFF_HOOK_REJECT_CONF : CP_ON_HOOK_REJECT_CONF;
}

// The requester hears the port's answer (or a rejection) with its own CR and reference.
void AnswerRequester(KerMess* request, uint16_t id) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, id);
  KerMessAddIeCopy(&r, KerMessFindIe(request, CP_IE_CR));
  KerMessAddIeCopy(&r, KerMessFindIe(request, IE_REFERENCE));
  KerMessSend(r, request->SrcHandle);
}

void AddInfo(KerMess** slot, const CpCon* con) {
  IE_S_CALL_LEG_FILTER_INFO info{con->Cr, con->Tid, 0};
  KerMessAddIe(slot, &info, CP_IE_CALL_LEG_FILTER_INFO, sizeof info);
}

}  // namespace

// Returns 0 just for a message-bus proxy that is no longer alive, has no channel, or whose
// channel's peer is not authenticated. A handle of 0 or below, one that finds no object, and an
// object of another type give 1.
int CpSenderMayUseLegs(const KerMess* m) {
  if (m->SrcHandle <= 0) return 1;
  KerHandleObject* o = KerHandleLookup(m->SrcHandle);
  if (!o) return 1;
  int ok = 1;
  if (o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) {
    auto* proxy = reinterpret_cast<MsgbRemoteObject*>(o);
    // Held like a send holds it: the channel is not taken away while it is looked at.
    proxy->Users.fetch_add(1);
    MsgbCoreChan* c = proxy->Alive.load() ? proxy->Channel : nullptr;
    ok = c && c->PeerAuthenticated ? 1 : 0;
    proxy->Users.fetch_sub(1);
  }
  // Gives back the reference taken by the lookup; both the proxy path and the plain path come
  // through here.
  KerHandleUnref(o);
  return ok;
}

// Switches monitoring on or off and does nothing when the leg is already as wanted, so callers may
// repeat a call. The tests come first and return without a message; MonitorOn and the count change
// only after the port and the switch have been told.
void CpConMonitor(CpCon* l, int enable, int byRequest) {
  CpCtx* ctx = l->Ctx;
  if (enable) {
    if (!MonitorableState(l->State) || IsService(l->Service, kServiceMonitorAgent) || l->MonitorOn ||
        !l->DestInfoValid || !l->LegPropsValid)
      return;
    int32_t type = l->LegProps.MonitorInfo.MonType;
    if (type == CP_E_MONITOR_TYPE_DEFAULT || type == CP_E_MONITOR_TYPE_DISABLED) return;
    CpCon* p = CpConPartner(l);
    if (p && IsService(p->Service, kServiceMonitorAgent)) l->MonitorViaPartner = true;
    // The limit is tested before this leg is counted: with MaxMonitorCalls 2 and two legs
    // monitored, a third is not started. If its properties ask for Disconnect, the call may not go
    // on unmonitored and its whole transaction is terminated.
    if (ctx->MonitorCount >= ctx->MaxMonitorCalls) {
      if (l->LegProps.MonitorInfo.Disconnect)
        CpTerminateTransaction(ctx, l->Tid, CP_E_CAUSE_MONITOR_NOT_READY);
      return;
    }
  } else if (!l->MonitorOn) {
    return;
  }
  if (!l->LegPropsValid || !(l->SwitchFlags & CP_SW_OWN_CHANNEL_VALID)) return;
  // A request from another thread works on on-demand legs alone; for the other types the leg's
  // state decides, through CpConMonitorOnStateChange.
  if (byRequest && l->LegProps.MonitorInfo.MonType != CP_E_MONITOR_TYPE_ON_DEMAND) return;
  SendCrTo(enable ? CP_MONITOR_ENABLE_IND : CP_MONITOR_DISABLE_IND, l->Cr, l);
  if (enable)
    SendMonitorOn(l);
  else
    SendMonitorOff(l);
  l->MonitorOn = enable != 0;
  if (enable)
    ctx->MonitorCount++;
  else if (ctx->MonitorCount > 0)
    ctx->MonitorCount--;
  // A leg is counted at most once, so the count cannot rightly exceed the number of connections.
  // With 3 connections a count of 5 becomes 3, which keeps a stale count from using up the limit.
  if (ctx->MonitorCount > int32_t(ctx->Cons.Count)) ctx->MonitorCount = int32_t(ctx->Cons.Count);
}

void CpConMonitorOnStateChange(CpCon* l) {
  if (!l->LegPropsValid) return;
  int32_t type = l->LegProps.MonitorInfo.MonType;
  bool opAlerting = l->AlertFlags & CP_ALERT_OP_ALERTING;
  switch (l->State) {
    case CP_E_CON_STATE_ACTIVE:
      // An ACTIVE leg whose other side is still alerting is treated like an alerting one:
      // ENABLE_ON_ALERTING starts now, while ENABLE_ON_CONNECT has to wait for a later call
      // without the flag. On-demand legs are not started from here.
      if (!opAlerting) {
        if (type == CP_E_MONITOR_TYPE_ENABLE_ON_ALERTING || type == CP_E_MONITOR_TYPE_ENABLE_ON_CONNECT)
          CpConMonitor(l, 1, 0);
        return;
      }
      [[fallthrough]];
    case CP_E_CON_STATE_IN_CALL_ALERTING:
      if (type == CP_E_MONITOR_TYPE_ENABLE_ON_ALERTING) CpConMonitor(l, 1, 0);
      return;
    case CP_E_CON_STATE_NULL:
    case CP_E_CON_STATE_DISCONNECT_IND:
    case CP_E_CON_STATE_RELEASE_REQ:
      CpConMonitor(l, 0, 0);
      return;
    default:
      return;
  }
}

// Must run while OwnChannel still holds the old channel, since that is sent as the source and the
// parameter as the channel to move to. A leg in DISCONNECT_REQ has its monitoring ended instead of
// moved.
void CpConMonitorChannelChange(CpCon* l, const SW_S_CHANNEL* channel) {
  if (!(l->SwitchFlags & CP_SW_OWN_CHANNEL_VALID) || !l->MonitorOn) return;
  if (l->State == CP_E_CON_STATE_DISCONNECT_REQ) {
    CpConMonitor(l, 0, 0);
    return;
  }
  KerMess* m = CpMessNew(KER_MESS_GROUP_SW_CONTROL, MONITOR_CHAN_CHANGE_REQ);
  CpAddU32(&m, CP_IE_CR, l->Cr);
  SW_S_REF_CHANNEL from = RefChannel(l, l->OwnChannel), to = RefChannel(l, *channel);
  KerMessAddIe(&m, &from, SW_IE_SRC_REF_CHANNEL, sizeof from);
  KerMessAddIe(&m, &to, SW_IE_RECONNECT_REF_CHANNEL, sizeof to);
  CpSendToSw(m);
}

void CpConOnMonitorReq(CpCon* con, KerMess* m) {
  if (!CpSenderMayUseLegs(m)) return;
  CpConMonitor(con, m->Id == CP_MONITOR_ENABLE_REQ, 1);
}

void CpConOnGetCallLegDestInfo(CpCon* con, KerMess* m) {
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_GET_CALL_LEG_DEST_INFO_CONF);
  KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
  // As with a refused call-leg query: an answer, so that no one waits, that says nothing.
  if (CpSenderMayUseLegs(m)) {
    if (con->DestInfoValid) KerMessAddIe(&r, &con->DestInfo, CC_IE_DEST_INFO, sizeof con->DestInfo);
    KerMessAddIe(&r, &con->Service, CC_IE_SERVICE, sizeof con->Service);
    IE_S_TERMINAL t{con->Terminal};
    KerMessAddIe(&r, &t, CP_IE_TERMINAL, sizeof t);
  }
  KerMessSend(r, m->SrcHandle);
}

// One matching filter is enough. With filters user 5 and station 9, a leg of user 5 at station 2
// matches by the first. Legs with a service type other than 0, or without destination info, match
// nothing.
int CpConMatchesLegFilter(const CpCon* con, const IE_S_CALL_LEG_FILTER_TYPE* filters, uint32_t count) {
  if (con->Service.Type != 0 || !con->DestInfoValid) return 0;
  for (uint32_t i = 0; i < count; i++) {
    if (filters[i].Type == CP_E_CALL_LEG_TYPE_USER && filters[i].What == con->DestInfo.User) return 1;
    if (filters[i].Type == CP_E_CALL_LEG_TYPE_STATION && filters[i].What == con->DestInfo.Station) return 1;
  }
  return 0;
}

void CpOnGetCallLegsInfo(CpCtx* ctx, KerMess* m) {
  std::vector<IE_S_CALL_LEG_FILTER_TYPE> filters;
  for (void* ie = KerMessFindIe(m, CP_IE_CALL_LEG_FILTER_TYPE); ie;
       ie = KerMessFindNextIe(m, ie, CP_IE_CALL_LEG_FILTER_TYPE)) {
    // A field too short for the whole record is skipped, which keeps the copy below inside the
    // field; the remaining filters still count.
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(IE_S_CALL_LEG_FILTER_TYPE)) continue;
    IE_S_CALL_LEG_FILTER_TYPE f;
    memcpy(&f, ie, sizeof f);
    filters.push_back(f);
  }
  auto* method = static_cast<const int32_t*>(CcIeFindRecord(m, CP_IE_CALL_LEG_FILTER_METHOD, 4));
  if (filters.empty() || !method) return;
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, CP_GET_CALL_LEGS_INFO_CONF);
  KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
  // A refused sender learns nothing, but is not left waiting either.
  int32_t how = CpSenderMayUseLegs(m) ? *method : CP_E_CALL_LEG_FILTER_METHOD_NONE;
  auto matches = [&](const CpCon* c) {
    return CpConMatchesLegFilter(c, filters.data(), uint32_t(filters.size()));
  };
  switch (how) {
    case CP_E_CALL_LEG_FILTER_METHOD_ALL:
      for (KerListNode* n = ctx->ConList.first; n; n = n->next)
        if (matches(static_cast<CpCon*>(n->item))) AddInfo(&r, static_cast<CpCon*>(n->item));
      break;
    case CP_E_CALL_LEG_FILTER_METHOD_ONE_ACTIVE: {
      const CpCon* one = nullptr;
      int found = 0;
      for (KerListNode* n = ctx->ConList.first; n; n = n->next) {
        auto* c = static_cast<CpCon*>(n->item);
        if (c->State == CP_E_CON_STATE_ACTIVE && !c->Held && matches(c)) {
          one = c;
          found++;
        }
      }
      // The answer names a leg only when it is the single match. With two active legs that are not
      // held, neither is reported, as the choice would be arbitrary.
      if (found == 1) AddInfo(&r, one);
      break;
    }
    case CP_E_CALL_LEG_FILTER_METHOD_MAX_ALERTING: {
      uint32_t now = CpNowMs(ctx);
      const CpCon* best = nullptr;
      // Starting at -1 lets a leg that has alerted for 0 ms still be chosen. The strict comparison
      // below keeps the earlier leg in the list when two have alerted equally long.
      int64_t longest = -1;
      for (KerListNode* n = ctx->ConList.first; n; n = n->next) {
        auto* c = static_cast<CpCon*>(n->item);
        if (c->State != CP_E_CON_STATE_OUT_CALL_ALERTING || !matches(c)) continue;
        // The kernel clock wraps: a start "in the future" by the signed difference counts as 0.
        int32_t since = int32_t(now - c->AlertStart);
        int64_t alerting = since > 0 ? since : 0;
        if (alerting > longest) {
          longest = alerting;
          best = c;
        }
      }
      if (best) AddInfo(&r, best);
      break;
    }
    // Here a filter names a leg by its Cr, passed in What, and the answer holds that leg's
    // partner. Both must be ACTIVE; the user and station match is not applied.
    case CP_E_CALL_LEG_FILTER_METHOD_ACTIVE_OPONENT:
      for (const IE_S_CALL_LEG_FILTER_TYPE& f : filters) {
        if (f.Type != CP_E_CALL_LEG_TYPE_CR) continue;
        CpCon* c = CpConFind(ctx, uint32_t(f.What));
        CpCon* p = c && c->State == CP_E_CON_STATE_ACTIVE ? CpConPartner(c) : nullptr;
        if (p && p->State == CP_E_CON_STATE_ACTIVE) AddInfo(&r, p);
      }
      break;
    default:
      break;
  }
  KerMessSend(r, m->SrcHandle);
}

void CpConHookRequest(CpCon* con, KerMess* m) {
  // Nobody could answer a request for a leg without a port, nor may a refused sender make one.
  if (!con->PortThread || !CpSenderMayUseLegs(m)) {
    AnswerRequester(m, RejectIdOf(m->Id));
    return;
  }
  if (!con->HookRequests) {
    con->HookRequests = static_cast<KerHash*>(calloc(1, sizeof(KerHash)));
    KerHashInit(con->HookRequests, kHookBuckets, HookKey, HookCompare, HookHash);
  }
  auto* h = static_cast<CpHookRequest*>(calloc(1, sizeof(CpHookRequest)));
  KerHashEntryInit(&h->entry, h);
  // The port sees this id and not the requester's reference, so two requesters that both use
  // reference 7 stay apart, for example as ids 3 and 4.
  h->Id = con->NextHookId++;
  // The message has to outlive this call: its CR, reference and sender are read again when the
  // answer or the rejection is sent.
  KerMessAddRef(m);
  h->Request = m;
  KerHashInsert(con->HookRequests, &h->entry);
  KerMess* r = CpMessNew(KER_MESS_GROUP_CP, m->Id);
  CpAddU32(&r, CP_IE_CR, con->Cr);
  KerMessAddIe(&r, &h->Id, IE_REFERENCE, sizeof h->Id);
  CpSendToPort(con, r);
}

void CpConHookAnswer(CpCon* con, KerMess* m) {
  // Only the leg's port answers for it.
  if (!con->HookRequests || m->SrcHandle != con->PortThread) return;
  auto* id = static_cast<const int32_t*>(CcIeFindRecord(m, IE_REFERENCE, 4));
  if (!id) return;
  auto* h = static_cast<CpHookRequest*>(KerHashFind(con->HookRequests, id));
  // An id that is unknown or already answered is dropped, so a repeated answer from the port does
  // not reach the requester twice.
  if (!h) return;
  AnswerRequester(h->Request, m->Id);
  KerMessRelease(h->Request);
  // The hash entry lies inside the record, so it must be unlinked before the record is freed.
  KerHashRemove(&h->entry);
  free(h);
}

void CpConHookRejectAll(CpCon* con) {
  if (!con->HookRequests) return;
  // The callback answers and frees each record, so what is left afterwards is the empty table. The
  // pointer is then cleared, which makes a second call return at once.
  KerHashClear(con->HookRequests, [](void* item) {
    auto* h = static_cast<CpHookRequest*>(item);
    AnswerRequester(h->Request, RejectIdOf(h->Request->Id));
    KerMessRelease(h->Request);
    free(h);
  });
  KerHashFree(con->HookRequests);
  free(con->HookRequests);
  con->HookRequests = nullptr;
}
