// The MS thread shell: context and registries, the create, handler and destroy callbacks, the
// dispatch by message group, the virtual ports that take messages, the hooked threads and the news
// of stored messages.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/cp/CpTypes.h"
#include "zrlib/call/ms/MsDeliver.h"
#include "zrlib/call/ms/MsThread.h"
#include "zrlib/fs/fs/FsTypes.h"

namespace {

// The key functions return the address of a field inside the item, so that field must keep its
// value while the item is linked in its table. Each key is read as exactly four bytes by the
// compare and hash functions below.
const void* ConCrKey(const void* item) {
  return &static_cast<const MsCon*>(item)->Cr;
}
const void* ConHandleKey(const void* item) {
  return &static_cast<const MsCon*>(item)->Handle;
}
const void* PortKey(const void* item) {
  return &static_cast<const MsVirtPort*>(item)->VirtAddr;
}
const void* HookKey(const void* item) {
  return &static_cast<const MsHook*>(item)->Thread;
}
// Tells only equal (0) from different (1) and gives no order: 5 against 9 and 9 against 5 both
// yield 1.
int CmpU32(const void* a, const void* b) {
  return *static_cast<const uint32_t*>(a) == *static_cast<const uint32_t*>(b) ? 0 : 1;
}
uint32_t HashU32(const void* key) {
  return *static_cast<const uint32_t*>(key);
}

MsVirtPort* PortFind(MsCtx* ctx, int32_t addr) {
  return static_cast<MsVirtPort*>(KerHashFind(&ctx->VirtPorts, &addr));
}

// A port's owner changes only by the owner itself, or once the owner has ended (its entries are
// gone then); logout only by the owner.
void VirtPortLogin(MsCtx* ctx, KerMess* m) {
  int32_t addr, state;
  // A message without a port address is dropped, for login and logout alike.
  if (!MsReadInt(m, IE_PS_VIRT_ADDR, &addr)) return;
  MsVirtPort* port = PortFind(ctx, addr);
  if (m->Id == MS_VIRTUAL_PORT_LOGOUT_IND) {
    if (port && port->Owner == m->SrcHandle) {
      KerHashRemove(&port->Entry);
      free(port);
    }
    return;
  }
  // The result field is the port's new state. It is read before a port is created, so a login
  // without it leaves the table as it was.
  if (!MsReadInt(m, MS_IE_RESULT, &state)) return;
  if (port && port->Owner != m->SrcHandle) return;
  if (!port) {
    port = static_cast<MsVirtPort*>(calloc(1, sizeof(MsVirtPort)));
    port->VirtAddr = addr;
    KerHashEntryInit(&port->Entry, port);
    KerHashInsert(&ctx->VirtPorts, &port->Entry);
  }
  // Reached for a new port and for a repeated login by the same owner; for the latter only MsState
  // changes.
  port->Owner = m->SrcHandle;
  port->MsState = state;
}

// Removes what an ended thread left behind: its ports and its hook. Ports are keyed by address, so
// finding them by owner takes a scan of the whole table.
void OwnerEnded(MsCtx* ctx, KER_T_HANDLE thread) {
  for (;;) {
    MsVirtPort* found = nullptr;
    // The scan starts again after each removal, because the entry it stood on has been freed. A
    // thread with two ports takes three scans, the last of which finds nothing.
    for (uint32_t b = 0; b < ctx->VirtPorts.BucketCount && !found; ++b)
      for (KerHashEntry* e = ctx->VirtPorts.buckets[b]; e && !found; e = e->next)
        if (static_cast<MsVirtPort*>(e->item)->Owner == thread) found = static_cast<MsVirtPort*>(e->item);
    if (!found) break;
    KerHashRemove(&found->Entry);
    free(found);
  }
  if (auto* hook = static_cast<MsHook*>(KerHashFind(&ctx->Hooks, &thread))) {
    KerHashRemove(&hook->Entry);
    KerListRemove(&hook->Link);
    ctx->HookCount--;
    free(hook);
  }
}

// Confirms first, then changes the registry. The confirmation goes out even when nothing changes,
// as for a second set by the same thread or a reset without a hook.
void HookRequest(MsCtx* ctx, KerMess* m) {
  bool set = m->Id == MS_SET_HOOK_REQ;
  KerMess* a = KerMessNew(KER_MESS_GROUP_MS, set ? MS_SET_HOOK_CONF : MS_RESET_HOOK_CONF, 32);
  // The requester's reference goes back in the confirmation, so that it can match the answer to
  // its request.
  KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
  a->Flags &= ~1u;
  KerMessSend(a, m->SrcHandle);
  KER_T_HANDLE thread = m->SrcHandle;
  auto* hook = static_cast<MsHook*>(KerHashFind(&ctx->Hooks, &thread));
  // A thread has at most one hook, however often it asks, so one reset ends it. Hash table, list
  // and HookCount must change together: lookup uses the first, notification the second.
  if (set && !hook) {
    hook = static_cast<MsHook*>(calloc(1, sizeof(MsHook)));
    hook->Thread = thread;
    KerHashEntryInit(&hook->Entry, hook);
    KerListNodeInit(&hook->Link, hook);
    KerHashInsert(&ctx->Hooks, &hook->Entry);
    KerListPushBack(&ctx->HookList, &hook->Link);
    ctx->HookCount++;
  } else if (!set && hook) {
    KerHashRemove(&hook->Entry);
    KerListRemove(&hook->Link);
    ctx->HookCount--;
    free(hook);
  }
}

void NewMessageNotify(MsCtx* ctx, KerMess* m) {
  for (KerListNode* n = ctx->HookList.first; n; n = n->next) {
    // Every hooked thread gets its own copy with group and id rewritten, so the store's message
    // stays unchanged for the next round of the loop.
    KerMess* copy = KerMessCopy(m);
    copy->Group = KER_MESS_GROUP_MS;
    copy->Id = MS_NEW_MESSAGE_IND;
    copy->Flags &= ~1u;
    KerMessSendFrom(copy, static_cast<MsHook*>(n->item)->Thread, KerGetCurrentHandle());
  }
}

MsCon* ByReference(MsCtx* ctx, KerMess* m) {
  void* ref = KerMessFindIe(m, IE_REFERENCE);
  // The length must be exactly four, which is stricter than MsReadInt, where a longer field
  // passes.
  if (!ref || KerIeHeader(ref)->Len != 4) return nullptr;
  int32_t handle;
  memcpy(&handle, ref, sizeof handle);
  return MsConByHandle(ctx, handle);
}

// An MS message for a connection: by its call reference (a reference nobody holds makes a
// connection in NULL that is freed at once, detaching the reference), else by IE_REFERENCE.
MsCon* ConMessage(MsCtx* ctx, KerMess* m) {
  int32_t cr;
  // The call reference wins when both fields are present; IE_REFERENCE is then not looked at.
  if (MsReadInt(m, CP_IE_CR, &cr)) return MsConGet(ctx, uint32_t(cr));
  return ByReference(ctx, m);
}

void OnMs(MsCtx* ctx, KerMess* m) {
  switch (m->Id) {
    case MS_SETUP_IND:
      MsSetupInd(ctx, m, nullptr, false);
      return;
    case MS_VIRTUAL_PORT_LOGIN_IND:
    case MS_VIRTUAL_PORT_LOGOUT_IND:
      VirtPortLogin(ctx, m);
      return;
    case MS_SET_HOOK_REQ:
    case MS_RESET_HOOK_REQ:
      HookRequest(ctx, m);
      return;
    default:
      if (MsCon* con = ConMessage(ctx, m)) {
        MsConMessage(con, m);
        // The connection may be gone after this call, so nothing may use it afterwards.
        MsConTryFree(con);
      }
      return;
  }
}

// Runs one step on a connection that was looked up; null means nobody matches, and the message is
// dropped. The step must leave the record itself valid, because it is still passed to
// MsConTryFree, which may free it.
void Found(MsCon* con, void (*step)(MsCon*, KerMess*), KerMess* m) {
  if (!con) return;
  step(con, m);
  MsConTryFree(con);
}

// The thread ends: the links between connections are dropped for all of them first, so that no
// list is walked through a connection already freed.
void Unlink(void* item, void*) {
  auto* con = static_cast<MsCon*>(item);
  KerListInit(&con->Children);
  con->ParentLink.list = nullptr;
}

void FreeCon(void* item) {
  auto* con = static_cast<MsCon*>(item);
  // Nothing more is sent.
  con->FileAttached = false;
  // Drops the one reference held on each kept message. Properties and Dest point into CheckAnswer
  // and DestMess, so they must not be used from here on.
  if (con->SetupMess) KerMessRelease(con->SetupMess);
  if (con->CheckAnswer) KerMessRelease(con->CheckAnswer);
  if (con->DestMess) KerMessRelease(con->DestMess);
  KerMessTimerDestroy(con->RepeatTimer);
  free(con);
}

void ThreadCreate(void* context, void* init) {
  auto* ctx = static_cast<MsCtx*>(context);
  MsThreadInit start{nullptr};
  // The init block is copied, so no pointer to the block itself is kept; without one, Context
  // stays null and nothing is published.
  if (init) memcpy(&start, init, sizeof start);
  KerPortsCreate(MS_PORT_COUNT, 1);
  KerPortBind(MS_PORT_DB, MS_SERVICE_DB);
  KerPortBind(MS_PORT_CP, MS_SERVICE_CP);
  KerPortBind(MS_PORT_CC, MS_SERVICE_CC);
  KerPortBind(MS_PORT_AOC, MS_SERVICE_AOC);
  KerPortBind(MS_PORT_SS, MS_SERVICE_SS);
  KerServeTypeId(MS_SERVICE_MS, 1);
  KerHashInit(&ctx->ConsByCr, kMsHashBuckets, ConCrKey, CmpU32, HashU32);
  KerHashInit(&ctx->ConsByHandle, kMsHashBuckets, ConHandleKey, CmpU32, HashU32);
  KerHashInit(&ctx->VirtPorts, kMsHashBuckets, PortKey, CmpU32, HashU32);
  KerHashInit(&ctx->Hooks, kMsHashBuckets, HookKey, CmpU32, HashU32);
  KerListInit(&ctx->HookList);
  ctx->LastHandle = 0;
  ctx->HookCount = 0;
  ctx->Published = start.Context;
  // Published last, once the tables and the hook list are set up.
  if (ctx->Published) *ctx->Published = ctx;
}

void ThreadDestroy(void* context) {
  auto* ctx = static_cast<MsCtx*>(context);
  // ConsByCr holds only connections that ConsByHandle holds too.
  for (uint32_t b = 0; b < ctx->ConsByCr.BucketCount; ++b) ctx->ConsByCr.buckets[b] = nullptr;
  // Two passes: Unlink visits every connection before FreeCon frees the first one.
  KerHashForEach(&ctx->ConsByHandle, Unlink, nullptr);
  KerHashClear(&ctx->ConsByHandle, FreeCon);
  KerHashClear(&ctx->VirtPorts, free);
  // The list nodes lie inside the hooks freed next, so the list is emptied before they go.
  KerListInit(&ctx->HookList);
  KerHashClear(&ctx->Hooks, free);
  for (KerHash* t : {&ctx->ConsByCr, &ctx->ConsByHandle, &ctx->VirtPorts, &ctx->Hooks}) KerHashFree(t);
  // Clears the published pointer, which would otherwise outlive the context.
  if (ctx->Published) *ctx->Published = nullptr;
}

int Handler(void* context, KerMess* m) {
  return MsHandler(static_cast<MsCtx*>(context), m);
}

uint32_t ContextSize() {
  return sizeof(MsCtx);
}

}  // namespace

bool MsSenderIsLocal(const KerMess* m) {
  if (m->MsgbObject != 0) return false;
  if (m->SrcHandle <= 0) return true;
  KerHandleObject* o = KerHandleLookup(m->SrcHandle);
  // A sender that can no longer be looked up, such as a thread that has ended, counts as local, as
  // does a handle of zero or below.
  if (!o) return true;
  // The type is read before the reference is given back, since the object may not outlast it.
  bool remote = o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT;
  KerHandleUnref(o);
  return !remote;
}

// System messages are handled ahead of the sender check; all other groups must pass it. Answers
// find their connection by IE_REFERENCE, except those of call control, which carry a call
// reference.
int MsHandler(MsCtx* ctx, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    if (m->Id == KER_MESS_ENUM_SYSTEM_THREAD_ENDED) OwnerEnded(ctx, m->SrcHandle);
    // The store tells the thread that names itself of every stored message.
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_FOUND) {
      KerMess* listen = KerMessNew(KER_MESS_GROUP_MSD, MSD_MSG_LISTEN_REQ, 0);
      listen->Flags &= ~1u;
      KerPortSend(MS_PORT_DB, listen);
    }
    // The default handling runs for every system message, also for the two acted on above.
    return KerSystemMessDefault(m);
  }
  if (!MsSenderIsLocal(m)) return 0;
  switch (m->Group) {
    case KER_MESS_GROUP_CP:
      if (m->Id == CPM_CR_ALLOC_RESP) Found(ByReference(ctx, m), MsCrAllocResp, m);
      return 0;
    case KER_MESS_GROUP_CC: {
      const void* adr = CcIeFindRecord(m, CC_IE_ADR, sizeof(CC_S_ADR));
      if (!adr) return 0;
      uint32_t cr;
      // The first four bytes of the address record are the call reference.
      memcpy(&cr, adr, sizeof cr);
      Found(MsConByCr(ctx, cr), MsOnCc, m);
      return 0;
    }
    case KER_MESS_GROUP_CCD:
      Found(ByReference(ctx, m), MsOnCheckAnswer, m);
      return 0;
    case KER_MESS_GROUP_MS:
      OnMs(ctx, m);
      return 0;
    case KER_MESS_GROUP_MSD:
      // A notification concerns the hooked threads and no connection; anything else from the store
      // is treated as an answer to one.
      if (m->Id == MSD_MSG_NOTIFICATION_IND)
        NewMessageNotify(ctx, m);
      else
        Found(ByReference(ctx, m), MsOnStoreAnswer, m);
      return 0;
    case KER_MESS_GROUP_AOC:
      if (m->Id == AOC_CREDIT_INFO_CONF) Found(ByReference(ctx, m), MsOnCreditAnswer, m);
      return 0;
    default:
      return 0;
  }
}

void MsThreadDescFill(KerThreadDesc* d, const MsThreadInit* init) {
  KerThreadDescInit(d);
  d->Name = "MS";
  d->Kind = 0;
  d->Create = ThreadCreate;
  d->Handler = Handler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ContextSize;
  // Static, because the descriptor keeps only a pointer that is used after this function returns.
  // For the same reason a caller's own init must stay valid while the descriptor is in use.
  static const MsThreadInit kServer{nullptr};
  d->InitBlock = const_cast<MsThreadInit*>(init ? init : &kServer);
  d->InitLen = sizeof(MsThreadInit);
}

KER_T_HANDLE MsThreadStart(const MsThreadInit* init) {
  KerThreadDesc d;
  MsThreadDescFill(&d, init);
  return KerThreadCreate(&d);
}
