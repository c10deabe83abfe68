// Group CP in call control: CP transactions (create, attach, detach) and the port logins and
// logouts that go to the CCD module one at a time.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

void TraceCpNoIe(const KerMess* m, int32_t ieId) {
  if (!KerTraceIsOn(KER_TRACE_ID_CP_ERROR)) return;
  // The third word packs the message id into the upper 16 bits and the group into the lower 16: id
  // 3 of group 5 is traced as 0x00030005.
  CP_ERROR_CONTENTS c{CP_E_ERROR_NO_IE, ieId, int32_t((uint32_t(m->Id) << 16) | m->Group), int32_t(m->SrcHandle)};
  KerTraceWriteData(KER_TRACE_ID_CP_ERROR, &c, sizeof c);
}

// The guard message carries the current PortRequestSeq, so CcPortRequestGuardExpired can tell an
// expiry for an earlier request from one for the request now outstanding.
void StartGuard(CcCtx* ctx) {
  KerMessTimerDestroy(ctx->PortGuard);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, CCI_PORT_REQUEST_GUARD_IND, 32);
  uint32_t seq = ctx->PortRequestSeq;
  KerMessAddIe(&m, &seq, IE_REFERENCE, sizeof seq);
  ctx->PortGuard = CcPostAfter(CC_PORT_GUARD_MS, m);
}

// Both callers come here with no other request outstanding. The sequence number must go up before
// StartGuard copies it, and the address is read before the message is handed to the port.
void SendPortRequest(CcCtx* ctx, KerMess* r) {
  ctx->PortRequestBusy = 1;
  ctx->PortRequestSeq++;
  auto* addr = static_cast<const int32_t*>(CcIeFindRecord(r, IE_PS_VIRT_ADDR, 4));
  ctx->PortRequestAddr = addr ? *addr : -1;
  KerPortSend(CC_PORT_DB, r);
  StartGuard(ctx);
}

void OnPortRequest(CcCtx* ctx, KerMess* m, uint16_t ccdId) {
  void* addr = KerMessFindIe(m, IE_PS_VIRT_ADDR);
  // The DB answers a request only with its port: without one it would stay outstanding for good
  // and hold back every later login.
  if (!addr || KerIeHeader(addr)->Len < 4) {
    TraceCpNoIe(m, IE_PS_VIRT_ADDR);
    return;
  }
  // The DB gets a new message holding just the port address and, for a login, the login
  // parameters.
  KerMess* r = KerMessNew(KER_MESS_GROUP_CCD, ccdId, 64);
  KerMessAddIeCopy(&r, addr);
  if (ccdId == CCD_PORT_LOGIN_REQ) KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_PORT_LOGIN_PARAMS));
  if (!ctx->PortRequestBusy) {
    SendPortRequest(ctx, r);
    return;
  }
  // One request is outstanding at a time, so this one waits in arrival order. The list entry holds
  // the message until CcPortRequestNext sends it or CcCtxFree releases it.
  auto* p = static_cast<CcPendingRequest*>(calloc(1, sizeof(CcPendingRequest)));
  KerListNodeInit(&p->Link, p);
  p->Mess = r;
  KerListPushBack(&ctx->PendingMess, &p->Link);
}

uint32_t TidOf(KerMess* m) {
  auto* tid = static_cast<const uint32_t*>(CcIeFindRecord(m, CP_IE_TID, 4));
  if (!tid) {
    TraceCpNoIe(m, CP_IE_TID);
    return 0xFFFFFFFFu;
  }
  return *tid;
}

void OnCreate(CcCtx* ctx, KerMess* m) {
  uint32_t tid = TidOf(m);
  if (CcTconFind(ctx, tid)) {
    CcError(ctx, CC_E_ERROR_TID_ALLREADY_CREATED, int32_t(tid), m);
    return;
  }
  // The duplicate check comes first, so a known tid is reported as an error even when the table is
  // full. With MaxTcons 2 and two records, a third tid gets the reject.
  if (ctx->TconTable.Count >= ctx->MaxTcons) {
    KerMess* r = KerMessNew(KER_MESS_GROUP_CP, CPM_TRANSACTION_CREATE_REJECT_CONF, 32);
    KerMessAddIe(&r, &tid, CP_IE_TID, sizeof tid);
    KerPortSend(CC_PORT_CP, r);
    return;
  }
  CcTconCreate(ctx, tid, m);
}

void OnAttach(CcCtx* ctx, KerMess* m, bool attach) {
  CcTcon* tcon = CcTconFind(ctx, TidOf(m));
  if (!tcon) return;
  if (attach) {
    tcon->AttachCount++;
    CcTconTrace(tcon, tcon->State, CC_E_TCON_STATE_ATTACH);
    return;
  }
  // The count stops at zero, and a detach that finds it there still deletes the record. From 2,
  // the first detach leaves 1 and the second deletes.
  if (tcon->AttachCount > 0) tcon->AttachCount--;
  CcTconTrace(tcon, tcon->State, CC_E_TCON_STATE_DETACH);
  if (tcon->AttachCount <= 0) CcTconDelete(tcon);
}

}  // namespace

void CcOnCp(CcCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case CPM_VIRTUAL_PORT_LOGIN_REQ:
      OnPortRequest(ctx, m, CCD_PORT_LOGIN_REQ);
      return;
    case CPM_VIRTUAL_PORT_LOGOUT_REQ:
      OnPortRequest(ctx, m, CCD_PORT_LOGOUT_REQ);
      return;
    case CPM_TRANSACTION_CREATE_REQ:
      OnCreate(ctx, m);
      return;
    case CPM_TRANSACTION_ATTACH_REQ:
      OnAttach(ctx, m, true);
      return;
    case CPM_TRANSACTION_DETACH_REQ:
      OnAttach(ctx, m, false);
      return;
    case CPM_TRANSACTION_JOIN_REQ:
      CcTransactionJoin(ctx, m);
      return;
    default:
      return;
  }
}

void CcPortRequestNext(CcCtx* ctx) {
  KerMessTimerDestroy(ctx->PortGuard);
  // Clearing the pointer keeps StartGuard and CcCtxFree from destroying the same timer twice.
  ctx->PortGuard = nullptr;
  auto* next = static_cast<CcPendingRequest*>(KerListPopFront(&ctx->PendingMess));
  if (!next) {
    ctx->PortRequestBusy = 0;
    return;
  }
  SendPortRequest(ctx, next->Mess);
  // Only the list entry is freed here; its message went out with SendPortRequest.
  free(next);
}

void CcPortRequestAnswered(CcCtx* ctx, KerMess* m) {
  // A late answer to a request the guard gave up on moves nothing on.
  auto* addr = static_cast<const int32_t*>(CcIeFindRecord(m, IE_PS_VIRT_ADDR, 4));
  if (!ctx->PortRequestBusy || !addr || *addr != ctx->PortRequestAddr) return;
  CcPortRequestNext(ctx);
}

void CcPortRequestGuardExpired(CcCtx* ctx, KerMess* m) {
  auto* seq = static_cast<const uint32_t*>(CcIeFindRecord(m, IE_REFERENCE, 4));
  // If request 4 was answered and 5 is now out, an expiry still carrying 4 is dropped, so 5 keeps
  // its full wait.
  if (!seq || *seq != ctx->PortRequestSeq || !ctx->PortRequestBusy) return;
  CcPortRequestNext(ctx);
}
