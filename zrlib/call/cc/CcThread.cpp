// The CC thread shell: context and tables, the create, handler and destroy callbacks, the dispatch
// by message group, the answers of the routing module and of the call-back service, and the
// destination-handle counter.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccr/Ccr.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

const void* TconKey(const void* item) {
  return &static_cast<const CcTcon*>(item)->Tid;
}
const void* DestKey(const void* item) {
  return &static_cast<const CcDest*>(item)->Handle;
}
// The records of the queue, ACD, reserve-user and connector tables all begin with their 32-bit key
// after the table entry.
const void* KeyAfterEntry(const void* item) {
  return static_cast<const uint8_t*>(item) + sizeof(KerHashEntry);
}
int CmpU32(const void* a, const void* b) {
  return *static_cast<const uint32_t*>(a) == *static_cast<const uint32_t*>(b) ? 0 : 1;
}
int CmpI32(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
uint32_t HashU32(const void* key) {
  return *static_cast<const uint32_t*>(key);
}

void FreeTcon(void* item) {
  auto* tcon = static_cast<CcTcon*>(item);
  CcTconFreeContents(tcon);
  free(tcon);
}

uint32_t ContextSize() {
  return sizeof(CcCtx);
}

void ThreadCreate(void* context, void* init) {
  auto* ctx = static_cast<CcCtx*>(context);
  CcThreadInit start{1, nullptr, nullptr};
  if (init) memcpy(&start, init, sizeof start);
  // The ports first: the thread is ready, and gets SYSTEM PORTS_READY, only once all five are found.
  KerPortsCreate(CC_PORT_COUNT, 1);
  KerPortBind(CC_PORT_DB, CC_SERVICE_DB);
  KerPortBind(CC_PORT_CP, CC_SERVICE_CP);
  KerPortBind(CC_PORT_AOC, CC_SERVICE_AOC);
  KerPortBind(CC_PORT_SS, CC_SERVICE_SS);
  KerPortBind(CC_PORT_MS, CC_SERVICE_MS);
  KerServeTypeId(CC_SERVICE_CC, 1);
  CcCtxInit(ctx, &start);
  if (ctx->Init.Context) *ctx->Init.Context = ctx;
}

void ThreadDestroy(void* context) {
  CcCtxFree(static_cast<CcCtx*>(context));
}

int Handler(void* context, KerMess* m) {
  return CcHandler(static_cast<CcCtx*>(context), m);
}

void SendToDb(uint16_t group, uint16_t id) {
  KerPortSend(CC_PORT_DB, KerMessNew(group, id, 0));
}

// ---- answers of the routing module (group CCR) ----

void OnCcr(CcCtx* ctx, KerMess* m) {
  auto* adr = static_cast<const CCR_S_ADR*>(CcIeFindRecord(m, CCR_IE_ADR, sizeof(CCR_S_ADR)));
  if (!adr) {
    CcError(ctx, CC_E_ERROR_NO_IE, CCR_IE_ADR, m);
    return;
  }
  // By the node, not by the transaction: a node of a joined call answers for the call it now hangs
  // below.
  CcDest* dest = CcDestFind(ctx, adr->Handle);
  if (!dest || !dest->Tcon) return;
  CcTcon* tcon = dest->Tcon;
  bool own = (dest->Flags & CC_DEST_OWN) != 0;
  switch (tcon->State) {
    case CC_E_TCON_STATE_CHECK_PORT_IN:
      if (own && (m->Id == CCR_PORT_IN_CALL_ACCEPT_CONF || m->Id == CCR_PORT_IN_CALL_DENY_CONF))
        CcOnPortInCheckConf(ctx, m, tcon);
      break;
    case CC_E_TCON_STATE_ROUTING:
    case CC_E_TCON_STATE_ROUTING_AGAIN:
      if (own) break;
      if (m->Id == CCR_ROUTE_CONF) {
        CcOnRouteConf(ctx, m, dest);
      } else if (m->Id == CCR_ROUTE_NOT_ENOUGHT_CONF && dest->Frame) {
        CcExpandFrame* frame = dest->Frame;
        if (frame->Result != CC_FRAME_FOUND) frame->Result = CC_FRAME_NOT_ENOUGH;
        frame->Outstanding--;
        CcExpandContinue(frame);
      }
      break;
    default:
      break;
  }
}

// ---- answers of the call-back service (group CB) ----

void OnCb(CcCtx* ctx, KerMess* m) {
  if (m->Id != CB_CREATE_CONF && m->Id != CB_STATE_IND) return;
  // The reference is the 8 bytes call control put into CB_CREATE_REQ; any other length is not ours.
  void* ref = KerMessFindIe(m, IE_REFERENCE);
  if (!ref || KerIeHeader(ref)->Len != 8) return;
  uint32_t words[2];
  memcpy(words, ref, sizeof words);
  auto* state = static_cast<const IE_S_CB_STATE*>(CcIeFindRecord(m, CB_IE_STATE, sizeof(IE_S_CB_STATE)));
  if (!state || !state->Done) return;
  CcRuOnCallBackDone(ctx, words[0], words[1]);
}

}  // namespace

// ---- the shell ----

void CcCtxInit(CcCtx* ctx, const CcThreadInit* init) {
  ctx->Init = *init;
  ctx->StartFlag = init->StartFlag;
  KerListInit(&ctx->PendingMess);
  ctx->PortRequestBusy = 0;
  KerHashInit(&ctx->TconTable, CC_HASH_BUCKETS, TconKey, CmpU32, HashU32);
  KerHashInit(&ctx->DestTable, CC_DEST_BUCKETS, DestKey, CmpU32, HashU32);
  for (KerHash* table : {&ctx->QueueUserTable, &ctx->QueueHookTable, &ctx->AcdGroupTable, &ctx->RuUserTable,
                         &ctx->ConnectorTable})
    KerHashInit(table, CC_HASH_BUCKETS, KeyAfterEntry, CmpI32, HashU32);
  CcAcdInit(ctx);
  ctx->EmergencyMode = 0;
  ctx->DisableCalls = 0;
  ctx->NextDestHandle = 0;
  ctx->NextReference = 0;
  ctx->DestTimeout = CC_DEFAULT_DEST_TIMEOUT_MS;
  ctx->DestMaxCount = CC_DEFAULT_DEST_MAX_COUNT;
  ctx->MaxTcons = CC_MAX_TCONS;
  if (!ctx->Init.NowMs) ctx->Init.NowMs = KerNowMs;
}

void CcCtxFree(CcCtx* ctx) {
  // The thread ends: its records go without a word to AOC or a connector's client.
  KerHashForEach(
      &ctx->DestTable,
      [](void* item, void*) {
        auto* n = static_cast<CcDest*>(item);
        n->TimerFlags &= ~CC_TIMER_AOC_KNOWN;
        n->Flags2 &= ~CC_DEST2_CONNECTOR_HELD;
      },
      nullptr);
  CcQueueFreeAll(ctx);
  CcAcdFreeAll(ctx);
  CcRuFreeAll(ctx);
  KerHashClear(&ctx->TconTable, FreeTcon);
  KerHashFree(&ctx->TconTable);
  KerHashFree(&ctx->DestTable);
  for (KerHash* table : {&ctx->QueueUserTable, &ctx->QueueHookTable, &ctx->AcdGroupTable, &ctx->RuUserTable})
    KerHashFree(table);
  KerMessTimerDestroy(ctx->PortGuard);
  ctx->PortGuard = nullptr;
  CcConnectorFreeAll(ctx);
  KerHashFree(&ctx->ConnectorTable);
  while (auto* p = static_cast<CcPendingRequest*>(KerListPopFront(&ctx->PendingMess))) {
    KerMessRelease(p->Mess);
    free(p);
  }
  if (ctx->Init.Context) *ctx->Init.Context = nullptr;
}

int CcHandler(CcCtx* ctx, KerMess* m) {
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      // Every peer ready: the data is loaded once. The DB thread is ready only once its schema and
      // modules are, so on a first start the requests do not meet tables that are not made yet.
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY && !ctx->DataRequested) {
        ctx->DataRequested = 1;
        SendToDb(KER_MESS_GROUP_CCD, CCD_GLOBAL_DATA_REQ);
        SendToDb(KER_MESS_GROUP_CCD, CCD_INIT_REQ);
      } else if (m->Id == KER_MESS_ENUM_SYSTEM_THREAD_ENDED) {
        CcOnThreadEnded(ctx, m->SrcHandle);
      }
      return KerSystemMessDefault(m);
    case KER_MESS_GROUP_CB:
      OnCb(ctx, m);
      return 0;
    case KER_MESS_GROUP_CCR:
      OnCcr(ctx, m);
      return 0;
    case KER_MESS_GROUP_CP:
      CcOnCp(ctx, m);
      return 0;
    case KER_MESS_GROUP_CC:
      CcOnCc(ctx, m);
      return 0;
    case KER_MESS_GROUP_CCD:
      CcOnCcd(ctx, m);
      return 0;
    case KER_MESS_GROUP_AOC:
      CcOnAoc(ctx, m);
      return 0;
    case KER_MESS_GROUP_CCI:
      // CC's own timers (posted by the kernel, source -1) and notices to itself only: a timer
      // message from another thread would end a wait that is still running, and a re-routing it
      // started could wait for ever.
      if (m->SrcHandle > 0 && m->SrcHandle != KerGetCurrentHandle()) return 0;
      CcOnCci(ctx, m);
      return 0;
    default:
      return 0;
  }
}

int32_t CcDestHandleNext(CcCtx* ctx) {
  // After the wrap a counter value may still name a live node; the table refuses a second one.
  for (;;) {
    int32_t handle = ctx->NextDestHandle;
    ctx->NextDestHandle = int32_t((uint32_t(handle) + 1u) & 0x7FFFFFFFu);
    if (!CcDestFind(ctx, uint32_t(handle))) return handle;
  }
}

void CcError(CcCtx* ctx, CC_E_ERROR error, int32_t ieId, const KerMess* m) {
  if (uint32_t(error) < sizeof ctx->ErrorCounts / sizeof ctx->ErrorCounts[0]) ctx->ErrorCounts[error]++;
  CcTraceError(error, ieId, m);
}

CcTcon* CcTconFind(CcCtx* ctx, uint32_t tid) {
  return static_cast<CcTcon*>(KerHashFind(&ctx->TconTable, &tid));
}

CcDest* CcDestFind(CcCtx* ctx, uint32_t handle) {
  return static_cast<CcDest*>(KerHashFind(&ctx->DestTable, &handle));
}

// ---- descriptor ----

void CcThreadDescFill(KerThreadDesc* d, const CcThreadInit* init) {
  KerThreadDescInit(d);
  d->Name = "CC";
  d->Kind = 0;
  d->Create = ThreadCreate;
  d->Handler = Handler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ContextSize;
  static const CcThreadInit kServer{1, nullptr, nullptr};
  d->InitBlock = const_cast<CcThreadInit*>(init ? init : &kServer);
  d->InitLen = sizeof(CcThreadInit);
}

KER_T_HANDLE CcThreadStart(const CcThreadInit* init) {
  KerThreadDesc d;
  CcThreadDescFill(&d, init);
  return KerThreadCreate(&d);
}

KerMessTimer* CcPostAfter(uint32_t ms, KerMess* m) {
  KerMessTimerSpec ts{};
  ts.PeriodMs = ms;
  ts.Flags = KER_MESS_TIMER_POST;
  ts.Owner = KerGetCurrentHandle();
  ts.Message = m;
  KerMessTimer* timer = KerMessTimerCreate(&ts);
  if (timer) KerMessTimerStart(timer);
  return timer;
}

KerMess* CcAdrMessNew(uint16_t id, uint32_t tid, int32_t handle) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCI, id, 64);
  CCI_S_ADR adr{tid, uint32_t(handle)};
  KerMessAddIe(&m, &adr, CCI_IE_ADR, sizeof adr);
  return m;
}
