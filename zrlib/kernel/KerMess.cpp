// Kernel messages: allocation, references, growing and copying, delivery (post, send, send ahead of
// the queue, broadcast), per-object FIFO queues with drop callbacks, held messages and the blocking
// wait of threads that own an operating-system thread. Messages come from the heap.
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/KerInternal.h"

static_assert(sizeof(KerMess) == 104, "the message header is 104 bytes");
static_assert(offsetof(KerMess, SrcHandle) == 80 && offsetof(KerMess, Len) == 100, "header layout");

// Every allocation on every thread counts here: on a cache line of its own, so that the counting
// does not disturb what senders only read (the kernel context, the pool, the services).
alignas(64) static std::atomic<uint32_t> g_messSerial{0};

// ---- trace map ----

namespace {
struct TracePair {
  int16_t traceId;
  uint16_t bound;
};
struct TraceMap {
  std::vector<TracePair> rows[101];
  TraceMap() {
#define KER_DEF_MESS_TRACE(group, TRACE_NAME, bound) Add(group, KER_TRACE_ID_##TRACE_NAME, bound);
#define KER_TRACE_ID_NONE (-1)
#include "types.def"
#undef KER_TRACE_ID_NONE
  }
  void Add(int group, int traceId, int bound) {
    rows[group].push_back(TracePair{int16_t(traceId), uint16_t(bound)});
  }
};
const TraceMap& Map() {
  static const TraceMap map;
  return map;
}
}  // namespace

int16_t KerMessTraceIdOf(uint16_t group, uint16_t id) {
  if (group > 100) return KER_TRACE_ID_NONE;
  for (const TracePair& p : Map().rows[group])
    if (p.bound > id) return p.traceId;
  return KER_TRACE_ID_NONE;
}

static inline void FillTraceId(KerMess* m) {
  if (m->TraceId == KER_TRACE_ID_UNKNOWN) m->TraceId = KerMessTraceIdOf(m->Group, m->Id);
}

// ---- allocation and references ----

KerMess* KerMessAlloc(uint32_t capacity) {
  uint32_t got;
  void* block = KerPoolAlloc(uint32_t(sizeof(KerMess)) + capacity, &got);
  if (!block) abort();  // out of memory: the kernel cannot continue without messages
  memset(block, 0, sizeof(KerMess));
  auto* m = static_cast<KerMess*>(block);
  m->link.item = m;
  m->Capacity = got - uint32_t(sizeof(KerMess));
  m->RefCount.store(1, std::memory_order_relaxed);
  m->Reference = g_messSerial.fetch_add(1) + 1;
  m->TraceId = KER_TRACE_ID_UNKNOWN;
  return m;
}

KerMess* KerMessNew(uint16_t group, uint16_t id, uint32_t capacity) {
  KerMess* m = KerMessAlloc(capacity);
  m->Group = group;
  m->Id = id;
  return m;
}

static KerMess* CopyInto(const KerMess* m, uint32_t capacity) {
  KerMess* c = KerMessAlloc(capacity);
  c->SrcHandle = m->SrcHandle;
  c->Flags = m->Flags;
  c->Reference = m->Reference;
  c->TraceId = m->TraceId;
  c->Id = m->Id;
  c->Group = m->Group;
  c->Len = m->Len;
  memcpy(KerMessPayload(c), KerMessPayload(const_cast<KerMess*>(m)), m->Len);
  return c;
}

KerMess* KerMessReserve(KerMess* m, uint32_t capacity) {
  if (capacity <= m->Capacity) return m;
  KerMess* c = CopyInto(m, capacity);
  KerMessRelease(m);
  return c;
}

KerMess* KerMessCopy(const KerMess* m) {
  return m ? CopyInto(m, m->Capacity) : nullptr;
}

void KerMessAddRef(KerMess* m) {
  m->RefCount.fetch_add(1, std::memory_order_relaxed);
}

void KerMessRelease(KerMess* m) {
  if (m && m->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
    KerPoolRelease(m, uint32_t(sizeof(KerMess)) + m->Capacity);
}

// ---- queues ----

// The inbox link of a message whose sender has not yet written it.
static inline KerListNode* InboxLinkPending() {
  static KerListNode marker;
  return &marker;
}

static void TraceTaken(KerSchedObject* so, KerMess* m) {
  const KerServices* s = KerGetServices();
  if (m->Group != KER_MESS_GROUP_MSGB_CHAN && s->TraceMess && m->TraceId >= 0) s->TraceMess(m, so->handle);
}

int KerMessQueue(KerSchedObject* so, KerMess* m, int front) {
  FillTraceId(m);
  if (so->acceptsMessages.load(std::memory_order_acquire)) {
    if (front) {
      so->queueLock.lock();
      KerListPushFront(&so->queue, &m->link);
      so->queueLock.unlock();
    } else {
      m->link.list = nullptr;
      m->link.prev = nullptr;
      // One exchange per sender, however many send at once; the link to the older messages follows
      // right after it, and the receiver waits for it when it gets there first.
      std::atomic_ref<KerListNode*> next(m->link.next);
      next.store(InboxLinkPending(), std::memory_order_relaxed);
      KerMess* older = so->inbox.exchange(m, std::memory_order_acq_rel);
      next.store(older ? &older->link : nullptr, std::memory_order_release);
    }
    // Counted after it is queued: only the message that finds the count at 0 wakes the receiver,
    // which takes every queued message before it finds its queue empty.
    int32_t before = so->queueCount.fetch_add(1, std::memory_order_acq_rel);
    int32_t high = so->queueHigh.load(std::memory_order_relaxed);
    while (before + 1 > high &&
           !so->queueHigh.compare_exchange_weak(high, before + 1, std::memory_order_relaxed)) {
    }
    if (before == 0 && so->wake) so->wake(so);
    return 1;
  }
  int r = 1;
  if (KerDropCallback cb = m->DropCallback) {
    m->DropCallback = nullptr;
    r = cb(m->UserData);
  }
  if (r) TraceTaken(so, m);
  return 0;
}

// Moves the inbox to the end of the queue list in sending order; queueLock is held.
static void DrainInbox(KerSchedObject* so) {
  KerMess* stack = so->inbox.exchange(nullptr, std::memory_order_acquire);
  KerMess* ordered = nullptr;
  while (stack) {
    // A sender that has just put its message on the inbox writes the link to the older ones next.
    std::atomic_ref<KerListNode*> link(stack->link.next);
    KerListNode* older = link.load(std::memory_order_acquire);
    for (unsigned spins = 0; older == InboxLinkPending(); older = link.load(std::memory_order_acquire)) {
      if (++spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        sched_yield();
      }
    }
    KerMess* next = older ? static_cast<KerMess*>(older->item) : nullptr;
    stack->link.next = ordered ? &ordered->link : nullptr;
    ordered = stack;
    stack = next;
  }
  while (ordered) {
    KerMess* next = ordered->link.next ? static_cast<KerMess*>(ordered->link.next->item) : nullptr;
    KerListPushBack(&so->queue, &ordered->link);
    ordered = next;
  }
}

static KerMess* PopQueued(KerSchedObject* so) {
  so->queueLock.lock();
  auto* m = static_cast<KerMess*>(KerListPopFront(&so->queue));
  if (!m && so->inbox.load(std::memory_order_relaxed)) {
    DrainInbox(so);
    m = static_cast<KerMess*>(KerListPopFront(&so->queue));
  }
  so->queueLock.unlock();
  if (m) so->queueCount.fetch_sub(1, std::memory_order_acq_rel);
  return m;
}

bool KerMessQueued(KerSchedObject* so) {
  if (so->inbox.load(std::memory_order_acquire)) return true;
  so->queueLock.lock();
  bool any = so->queue.first != nullptr;
  so->queueLock.unlock();
  return any;
}

// Takes a message out of the object's queue when it is still waiting there (timers withdrawing
// their expiry copies); 0 when the receiver has taken it already.
int KerMessUnqueue(KerSchedObject* so, KerMess* m) {
  so->queueLock.lock();
  DrainInbox(so);
  int queued = m->link.list == &so->queue;
  if (queued) KerListRemove(&m->link);
  so->queueLock.unlock();
  if (queued) so->queueCount.fetch_sub(1, std::memory_order_acq_rel);
  return queued;
}

// Puts fresh in the place of old when old is still waiting in the object's queue; 0 otherwise.
int KerMessReplaceQueued(KerSchedObject* so, KerMess* old, KerMess* fresh) {
  so->queueLock.lock();
  DrainInbox(so);
  int queued = old->link.list == &so->queue;
  if (queued) {
    KerListInsertBefore(&fresh->link, &old->link);
    KerListRemove(&old->link);
  }
  so->queueLock.unlock();
  return queued;
}

KerMess* KerMessTake(KerSchedObject* so) {
  for (;;) {
    KerMess* m = PopQueued(so);
    if (!m) return nullptr;
    if (KerDropCallback cb = m->DropCallback) {
      m->DropCallback = nullptr;
      if (cb(m->UserData) == 0) {
        KerMessRelease(m);
        continue;
      }
    }
    if (m->Group != KER_MESS_GROUP_MSGB_CHAN) {
      TraceTaken(so, m);
      so->traceIdInHand = m->TraceId;
      m->TraceId = KER_TRACE_ID_UNKNOWN;  // a forwarded message is looked up again
    }
    return m;
  }
}

void KerMessReleaseQueue(KerSchedObject* so) {
  while (KerMess* m = PopQueued(so)) {
    if (KerDropCallback cb = m->DropCallback) {
      m->DropCallback = nullptr;
      cb(m->UserData);
    }
    KerMessRelease(m);
  }
}

void KerMessReleaseHeld(KerSchedObject* so) {
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&so->held))) {
    if (KerDropCallback cb = m->DropCallback) {
      m->DropCallback = nullptr;
      cb(m->UserData);
    }
    KerMessRelease(m);
  }
}

// ---- delivery ----

static int Deliver(KerMess* m, KER_T_HANDLE dest, int front) {
  KerHandleObject* o = KerHandleLookup(dest);
  if (!o) {
    if (KerDropCallback cb = m->DropCallback) {
      m->DropCallback = nullptr;
      cb(m->UserData);
    }
    KerMessRelease(m);
    return 0;
  }
  int r = 0;
  if (KerSchedObject* so = KerAsSched(o)) {
    r = KerMessQueue(so, m, front);
  } else if (o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) {
    const KerServices* s = KerGetServices();
    r = s->MsgbRemoteSend ? s->MsgbRemoteSend(o, m) : 0;
  }
  KerHandleUnref(o);
  if (!r) KerMessRelease(m);
  return r;
}

int KerMessPost(KerMess* m) {
  return Deliver(m, m->DestHandle, 0);
}

int KerMessSendFrom(KerMess* m, KER_T_HANDLE dest, KER_T_HANDLE src) {
  m->Flags &= ~KER_MESS_F_BROADCAST;
  m->SrcHandle = src;
  m->DestHandle = dest;
  return KerMessPost(m);
}

int KerMessSend(KerMess* m, KER_T_HANDLE dest) {
  return KerMessSendFrom(m, dest, KerGetCurrentHandle());
}

int KerMessSendFirstFrom(KerMess* m, KER_T_HANDLE dest, KER_T_HANDLE src) {
  m->Flags &= ~KER_MESS_F_BROADCAST;
  m->SrcHandle = src;
  return Deliver(m, dest, 1);
}

int KerMessSendFirst(KerMess* m, KER_T_HANDLE dest) {
  return KerMessSendFirstFrom(m, dest, KerGetCurrentHandle());
}

int KerMessBroadcastFrom(KerMess* m, KER_T_HANDLE src, KerBroadcastHook hook, void* hookArg) {
  m->Flags |= KER_MESS_F_BROADCAST;
  m->SrcHandle = src;
  int count = 0;
  for (KerHandleObject* o = KerHandleFirst(KER_HANDLE_TYPE_THREAD); o; o = KerHandleNext(o)) {
    KerMess* copy = CopyInto(m, m->Capacity);
    FillTraceId(copy);
    if (hook) hook(hookArg, copy, o->handle);
    if (KerMessQueue(static_cast<KerSchedObject*>(o), copy, 0))
      ++count;
    else
      KerMessRelease(copy);
  }
  KerHandleIterEnd(KER_HANDLE_TYPE_THREAD, nullptr);
  const KerServices* s = KerGetServices();
  if (s->MsgbBroadcast) {
    FillTraceId(m);
    count += s->MsgbBroadcast(m, hook, hookArg);
  }
  KerMessRelease(m);
  return count;
}

int KerMessBroadcast(KerMess* m) {
  return KerMessBroadcastFrom(m, KerGetCurrentHandle(), nullptr, nullptr);
}

// ---- hold levels, waits ----

void KerMessHoldBegin() {
  if (KerSchedObject* so = t_current) so->holdLevel++;
}

void KerMessHoldAdd(KerMess* m) {
  KerSchedObject* so = t_current;
  if (!so || so->holdLevel == 0) {
    KerMessPost(m);  // nothing is held outside a transaction
    return;
  }
  KerListPushBack(&so->held, &m->link);
}

void KerMessHoldEnd() {
  KerSchedObject* so = t_current;
  if (!so || so->holdLevel == 0) return;
  if (--so->holdLevel > 0) return;
  while (auto* m = static_cast<KerMess*>(KerListPopFront(&so->held))) KerMessPost(m);
}

KerMess* KerMessWait() {
  KerThread* t = KerAsThread(t_current);
  if (!t || t->handle == -1) return nullptr;
  for (;;) {
    if (t->ownWorkPending.load()) KerRunOwnQueue(t);
    if (KerMess* m = KerMessTake(t)) return m;
    t->wakeEvent.Wait();
  }
}

uint16_t KerThreadCurrentTraceId() {
  KerSchedObject* so = t_current;
  return so ? uint16_t(so->traceIdInHand) : uint16_t(KER_TRACE_ID_UNKNOWN);
}
