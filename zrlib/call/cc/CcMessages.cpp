// The first-level handlers of the groups CC, CCD, AOC and CCI: what they do themselves (emergency
// mode, connectors, port-request replies, passed-on CCD requests, global data, identification
// answers, the charging answers) and where they hand the rest.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"

namespace {

// Dispatches the messages of four groups by Id. CC and CCD messages are offered to the queue and
// then the ACD handlers first, CCI messages to ACD alone; what nobody claims goes to the by-state
// handlers for CC and CCI and is dropped for CCD and AOC. The handlers share the connector table,
// the global values and the emergency flag in CcCtx. A handler that passes m itself on sends a
// copy or takes a reference first.
constexpr int32_t kRaisedMonitorLimit = 1000000;

KerMess* NewMess(uint16_t group, uint16_t id) {
  return KerMessNew(group, id, 64);
}

void AddU32(KerMess** slot, int32_t ie, uint32_t value) {
  KerMessAddIe(slot, &value, ie, sizeof value);
}

// ---- connectors ----

CcConnector* ConnectorFind(CcCtx* ctx, int32_t id) {
  return static_cast<CcConnector*>(KerHashFind(&ctx->ConnectorTable, &id));
}

// An id not yet in the table gets an entry at login, and the database thread is asked for its
// properties; CcOnCcd hands the CCD_GET_CONNECTOR_IND on to CcConnOnProps. A repeated login from
// the same client changes nothing.
void OnConnector(CcCtx* ctx, KerMess* m) {
  void* idIe = KerMessFindIe(m, CC_IE_CONNECTOR_ID);
  if (!idIe || KerIeHeader(idIe)->Len < int32_t(sizeof(int32_t))) return;
  int32_t id;
  memcpy(&id, idIe, sizeof id);
  CcConnector* c = ConnectorFind(ctx, id);
  if (m->Id == CC_CONNECTOR_LOGIN_IND) {
    if (!c) {
      c = CcConnectorNew(ctx, id);
      KerMess* r = NewMess(KER_MESS_GROUP_CCD, CCD_GET_CONNECTOR_REQ);
      KerMessAddIeCopy(&r, idIe);
      KerPortSend(CC_PORT_DB, r);
    } else if (c->Client != 0 && c->Client != m->SrcHandle) {
      // Held by a live client: another thread must not take it over.
      return;
    }
    c->Client = m->SrcHandle;
    return;
  }
  // Only the thread that holds the connector can log it out; an unknown id or another sender is
  // ignored.
  if (!c || c->Client != m->SrcHandle) return;
  CcConnFree(c);
}

// ---- CC ----

// ---- CCD ----

void OnGlobalData(CcCtx* ctx, KerMess* m) {
  auto* g = static_cast<const IE_S_CC_GLOBAL_DATA*>(
      CcIeFindRecord(m, CC_IE_GLOBAL_DATA, sizeof(IE_S_CC_GLOBAL_DATA)));
  KerMess* toCp = NewMess(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_IND);
  if (g) {
    ctx->DestTimeout = uint32_t(g->DestTimeout);
    ctx->DestMaxCount = uint32_t(g->DestMaxCount);
    ctx->DisableCalls = uint32_t(g->DisableCalls);
    // With StartFlag set, the raised limits go only into this copy; the received message keeps its
    // own figures.
    IE_S_CC_GLOBAL_DATA copy = *g;
    if (ctx->StartFlag) {
      copy.MaxMonitorCalls = kRaisedMonitorLimit;
      copy.MaxCtcDetectors = kRaisedMonitorLimit;
    }
    KerMessAddIe(&toCp, &copy, CC_IE_GLOBAL_DATA, sizeof copy);
  }
  // Without the field the stored values stay, and the receivers get the indication without it.
  KerPortSend(CC_PORT_SS, KerMessCopy(toCp));
  KerPortSend(CC_PORT_CP, toCp);
}

// CP gets the whole answer even when it has no address, while charging gets a shorter notice that
// needs the TID from it.
void OnIdentifyNumConf(CcCtx* ctx, KerMess* m) {
  KerPortSend(CC_PORT_CP, KerMessCopy(m));
  auto* adr = static_cast<const CC_S_ADR*>(CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR)));
  if (!adr) return;
  KerMess* n = NewMess(KER_MESS_GROUP_AOC, AOC_NOTIFY_IND);
  AddU32(&n, CP_IE_TID, adr->TID);
  if (auto* handle = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_DESTINATION_HANDLE, 4))) {
    uint32_t reported = *handle;
    CcDest* dest = CcDestFind(ctx, reported);
    // Charging must hear the handle it knows: if node 12 has SubstHandle 57, the notice says 57. A
    // value of -1 means there is no substitute, and a handle that finds no node is passed on as it
    // came.
    if (dest && !(dest->Flags & CC_DEST_OWN) && dest->SubstHandle != -1) reported = uint32_t(dest->SubstHandle);
    AddU32(&n, CP_IE_DESTINATION_HANDLE, reported);
  }
  KerMessAddIeCopy(&n, KerMessFindIe(m, CP_IE_CONNECTED_ADDRESS));
  KerPortSend(CC_PORT_AOC, n);
}

// ---- AOC ----

void OnAocTidCreated(CcCtx* ctx, KerMess* m) {
  auto* tid = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_TID, 4));
  if (!tid) return;
  CcTcon* tcon = CcTconFind(ctx, *tid);
  // The state check also drops a repeated answer, because the first one moves the call on to
  // WAIT_CHECK_IN_CALL.
  if (!tcon || tcon->State != CC_E_TCON_STATE_WAIT_AOC_TRANS_CREATE) return;
  if (auto* ref = static_cast<const int32_t*>(CcIeFindRecord(m, AOC_IE_CALL_REF, 4))) tcon->AocCallRef = *ref;
  KerMess* r = NewMess(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_CONF);
  AddU32(&r, CP_IE_TID, tcon->Tid);
  KerPortSend(CC_PORT_CP, r);
  CcTconSetState(tcon, CC_E_TCON_STATE_WAIT_CHECK_IN_CALL);
}

void OnCreditInfo(CcCtx* ctx, KerMess* m) {
  void* ref = KerMessFindIe(m, IE_REFERENCE);
  // The reference must be exactly four 32-bit words: the second is the node handle, the third and
  // fourth the destination type and id. The first is not read here.
  if (!ref || KerIeHeader(ref)->Len != 16) return;
  uint32_t words[4];
  memcpy(words, ref, sizeof words);
  CcDest* dest = CcDestFind(ctx, words[1]);
  if (!dest || (dest->Flags & CC_DEST_OWN) || !dest->Frame) return;
  // The handle alone is not enough: the node must still have the type and id named in the
  // reference, or the answer is not counted.
  if (dest->Dest.Type != int32_t(words[2]) || dest->Dest.Id != int32_t(words[3])) return;
  bool any = false;
  int32_t lowest = 0;
  for (void* ie = KerMessFindIe(m, AOC_IE_CREDIT_ANS); ie; ie = KerMessFindNextIe(m, ie, AOC_IE_CREDIT_ANS)) {
    if (KerIeHeader(ie)->Len < int32_t(sizeof(IE_S_AOC_CREDIT_ANS))) continue;
    int32_t credit = static_cast<const IE_S_AOC_CREDIT_ANS*>(ie)->Credit;
    // The tightest limit wins: answers of 5, 2 and 9 give 2. With no usable answer the credit
    // becomes 0, which the message answer reports as the no-credit cause.
    if (!any || credit < lowest) lowest = credit;
    any = true;
  }
  dest->Credit = uint32_t(any ? lowest : 0);
  // The count must drop before the frame continues, so that it no longer includes this answer.
  dest->Frame->Outstanding--;
  CcExpandContinue(dest->Frame);
}

}  // namespace

void CcOnCc(CcCtx* ctx, KerMess* m) {
  // The order matters: ACD is not asked about a message the queue code has taken, and the switch
  // sees only what both declined.
  if (CcQueueOnCc(ctx, m) || CcAcdOnCc(ctx, m)) return;
  switch (m->Id) {
    case CC_MSG_ROUTE_REQ:
      CcOnMsgRouteReq(ctx, m);
      return;
    case CC_RESERVE_USER_IND:
      CcRuOnReserveInd(ctx, m);
      return;
    case CC_EMERGENCY_MODE_IND:
      ctx->EmergencyMode = 1;
      return;
    case CC_CONNECTOR_LOGIN_IND:
    case CC_CONNECTOR_LOGOUT_IND:
      OnConnector(ctx, m);
      return;
    default:
      CcOnCcByState(ctx, m);
      return;
  }
}

void CcOnCcd(CcCtx* ctx, KerMess* m) {
  if (CcQueueOnCcd(ctx, m) || CcAcdOnCcd(ctx, m)) return;
  switch (m->Id) {
    case CCD_PORT_LOGIN_CONF: {
      KerMess* r = NewMess(KER_MESS_GROUP_CP, CPM_VIRTUAL_PORT_LOGIN_CONF);
      KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
      KerPortSend(CC_PORT_CP, r);
      // CP has its login confirmation before the waiting port request is settled. A logout answer
      // only settles the request.
      CcPortRequestAnswered(ctx, m);
      return;
    }
    case CCD_PORT_LOGOUT_CONF:
      CcPortRequestAnswered(ctx, m);
      return;
    case CCD_PORT_CAC_IND:
    case CCD_GET_IDENTIFY_NUM_REQ:
    case CCD_AC_SAVE_REQ:
    case CCD_AC_USED_REQ:
    case CCD_AC_DEL_OLD_REQ:
      // Passed on with CC as the source, so that the answers come back here.
      KerMessAddRef(m);
      KerPortSend(CC_PORT_DB, m);
      return;
    case CCD_GLOBAL_DATA_IND:
      OnGlobalData(ctx, m);
      return;
    case CCD_GET_IDENTIFY_NUM_CONF:
      OnIdentifyNumConf(ctx, m);
      return;
    case CCD_GET_CONNECTOR_IND:
      CcConnOnProps(ctx, m);
      return;
    case CCD_GET_RESERVE_USER_PROP_CONF:
      CcRuOnPropConf(ctx, m);
      return;
    default:
      return;
  }
}

void CcOnAoc(CcCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case AOC_TID_CREATED_RESP:
      OnAocTidCreated(ctx, m);
      return;
    case AOC_TERMINATE_REQ:
      KerPortSend(CC_PORT_CP, KerMessCopy(m));
      return;
    case AOC_CREDIT_INFO_CONF:
      OnCreditInfo(ctx, m);
      return;
    default:
      return;
  }
}

void CcOnCci(CcCtx* ctx, KerMess* m) {
  if (CcAcdOnCci(ctx, m)) return;
  switch (m->Id) {
    case CCI_QUEUE_RELAX_TIMER_IND:
      CcOnQueueRelaxTimer(ctx, m);
      return;
    case CCI_RESERVE_USER_TIMER_IND:
      CcRuOnTimer(ctx, m);
      return;
    case CCI_PORT_REQUEST_GUARD_IND:
      CcPortRequestGuardExpired(ctx, m);
      return;
    default:
      break;
  }
  CcOnCciByState(ctx, m);
}

// Connectors of an ended thread stay in the table with Client 0, which OnConnector treats as free,
// so the next login under that id can take them over.
void CcOnThreadEnded(CcCtx* ctx, KER_T_HANDLE thread) {
  struct Arg {
    KER_T_HANDLE thread;
  } arg{thread};
  // The callback captures nothing; the thread handle reaches it through arg, which has to live
  // only until this walk returns.
  KerHashForEach(
      &ctx->ConnectorTable,
      [](void* item, void* a) {
        auto* c = static_cast<CcConnector*>(item);
        if (c->Client == static_cast<Arg*>(a)->thread) c->Client = 0;
      },
      &arg);
}

void CcConnectorFreeAll(CcCtx* ctx) {
  KerHashClear(&ctx->ConnectorTable, [](void* item) { CcConnFree(static_cast<CcConnector*>(item)); });
}
