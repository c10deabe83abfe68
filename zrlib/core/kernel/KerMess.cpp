// Kernel messages: allocation, references, growing and copying, delivery (post, send, send ahead of
// the queue, broadcast), per-object FIFO queues with drop callbacks, held messages and the blocking
// wait of threads that own an operating-system thread. Blocks come from the message heap or the pool.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "zrlib/core/kernel/KerInternal.h"

static_assert(sizeof(KerMess) == 104, "the message header is 104 bytes");
static_assert(offsetof(KerMess, SrcHandle) == 80 && offsetof(KerMess, Len) == 100, "header layout");

// Every allocation on every thread counts here: on a cache line of its own (the whole line, not
// only its start), so that the counting does not disturb what senders only read (the kernel
// context, the pool pointer, the services).
namespace {
struct alignas(64) MessSerial {
  std::atomic<uint32_t> value{0};
};
static_assert(sizeof(MessSerial) == 64, "the serial counter fills its cache line");
MessSerial g_messSerial;
}  // namespace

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
#include "zrlib/core/kernel/types.def"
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

// Zeroes a new message's header. A memset of its 104 bytes compiles to a string store, whose start
// costs more than the rest of making a small message; six 16-byte stores and one 8-byte store do not.
static inline void ZeroHeader(void* block) {
#if defined(__SSE2__)
  static_assert(sizeof(KerMess) == 6 * 16 + 8, "the header is zeroed in six 16-byte stores and one 8-byte one");
  // Written out: the compiler turns a loop of them back into the string store.
  auto* at = static_cast<__m128i*>(block);
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(at, zero);
  _mm_storeu_si128(at + 1, zero);
  _mm_storeu_si128(at + 2, zero);
  _mm_storeu_si128(at + 3, zero);
  _mm_storeu_si128(at + 4, zero);
  _mm_storeu_si128(at + 5, zero);
  _mm_storel_epi64(at + 6, zero);
#else
  memset(block, 0, sizeof(KerMess));
#endif
}

// Messages allocated and not yet released, for test benches that check nothing is left over. Each
// thread counts in a slot of its own, so the allocation path never shares a cache line with other
// threads; a message made on one thread and released on another is +1 in one slot and -1 in the
// other. Slots outlive their threads: the sum stays right after a thread ends.
namespace {
struct LiveSlot {
  alignas(64) std::atomic<int64_t> Count{0};
};
struct LiveSlots {
  std::mutex Lock;
  std::vector<LiveSlot*> All;  // guarded by Lock; never shrinks
};
LiveSlots& Slots() {
  static LiveSlots* slots = new LiveSlots();  // outlives every thread, also at process exit
  return *slots;
}
LiveSlot* NewSlot() {
  auto* slot = new LiveSlot();
  LiveSlots& slots = Slots();
  std::lock_guard<std::mutex> guard(slots.Lock);
  slots.All.push_back(slot);
  return slot;
}
inline void CountLive(int64_t delta) {
  static thread_local LiveSlot* t_slot = NewSlot();
  t_slot->Count.store(t_slot->Count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}
}  // namespace

int64_t KerMessLiveCount() {
  LiveSlots& slots = Slots();
  std::lock_guard<std::mutex> guard(slots.Lock);
  int64_t sum = 0;
  for (const LiveSlot* slot : slots.All) sum += slot->Count.load(std::memory_order_relaxed);
  return sum;
}

KerMess* KerMessAlloc(uint32_t capacity) {
  uint32_t got;
  void* block = KerPoolAlloc(uint32_t(sizeof(KerMess)) + capacity, &got);
  if (!block) abort();  // out of memory: the kernel cannot continue without messages
  ZeroHeader(block);
  auto* m = static_cast<KerMess*>(block);
  m->link.item = m;
  m->Capacity = got - uint32_t(sizeof(KerMess));
  m->RefCount.store(1, std::memory_order_relaxed);
  m->Reference = g_messSerial.value.fetch_add(1) + 1;
  m->TraceId = KER_TRACE_ID_UNKNOWN;
  CountLive(1);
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
  if (m && m->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    CountLive(-1);
    KerPoolRelease(m, uint32_t(sizeof(KerMess)) + m->Capacity);
  }
}

// ---- queues ----

// ---- the inbox: many senders, one receiver, in sending order ----

static inline KerListNode* InboxNext(KerListNode* n) {
  return std::atomic_ref<KerListNode*>(n->next).load(std::memory_order_acquire);
}

// One exchange per sender, however many send at once; the link from the message before follows
// right after it, and a receiver that gets there first finds the link pending.
static void InboxPush(KerSchedObject* so, KerListNode* n) {
  std::atomic_ref<KerListNode*>(n->next).store(nullptr, std::memory_order_relaxed);
  KerListNode* before = so->inboxTail.exchange(n, std::memory_order_acq_rel);
  std::atomic_ref<KerListNode*>(before->next).store(n, std::memory_order_release);
}

// The oldest message of the inbox; null when there is none, with *pending set when a sender has
// put its message in place but not yet linked it. queueLock is held.
static KerMess* InboxPop(KerSchedObject* so, bool* pending) {
  KerListNode* stub = &so->inboxStub;
  KerListNode* head = so->inboxHead;
  KerListNode* next = InboxNext(head);
  if (head == stub) {
    if (!next) {
      *pending = so->inboxTail.load(std::memory_order_acquire) != stub;
      return nullptr;
    }
    so->inboxHead = head = next;
    next = InboxNext(next);
  }
  if (!next) {
    // The head is the newest message: it can go once the stub stands behind it.
    if (so->inboxTail.load(std::memory_order_acquire) != head) {
      *pending = true;
      return nullptr;
    }
    InboxPush(so, stub);
    next = InboxNext(head);
    if (!next) {
      *pending = true;  // a sender came in between
      return nullptr;
    }
  }
  so->inboxHead = next;
  // Behind a fast sender the next message is long out of the caches: have it on the way while the
  // receiver handles this one (its header and the payload after it).
  __builtin_prefetch(next);
  __builtin_prefetch(reinterpret_cast<char*>(next) + 64);
  return static_cast<KerMess*>(head->item);
}

static bool InboxEmpty(KerSchedObject* so) {
  return so->inboxTail.load(std::memory_order_acquire) == &so->inboxStub;
}

// Moves the whole inbox to the end of the queue list, in order; queueLock is held. A sender that
// has put its message in place but not linked it yet may have lost its processor right in between
// (to this very receiver, when it is of the real-time class): the wait backs off into sleeps.
static void InboxToQueue(KerSchedObject* so) {
  KerBackOff linkWait;
  for (bool pending = false;; pending = false) {
    if (KerMess* m = InboxPop(so, &pending))
      KerListPushBack(&so->queue, &m->link);
    else if (pending)
      linkWait.Wait();
    else
      return;
  }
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
      InboxPush(so, &m->link);
    }
    // Counted after it is queued: only the message that finds the count at 0 wakes the receiver,
    // which takes every queued message before it finds its queue empty.
    int32_t before = so->queueCount.fetch_add(1, std::memory_order_acq_rel);
    // A plain store on the line the count has just taken: of two senders raising the mark at the
    // same instant, the lower may win, which a high-water mark can bear better than a second
    // locked operation on the line every sender writes.
    if (before + 1 > so->queueHigh.load(std::memory_order_relaxed))
      so->queueHigh.store(before + 1, std::memory_order_relaxed);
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

// Takes the next message. The receiver counts what it takes in takenUncounted and subtracts it from
// queueCount only when it finds the queue empty (or KerMessQueued settles it), so that it does not
// write the senders' cache line for every message. Settling is what makes the count 0 again, after
// which the next sender wakes the receiver; a count still above 0 after it means that senders have
// counted messages meanwhile without waking, so the receiver takes them too.
static KerMess* PopQueued(KerSchedObject* so) {
  KerBackOff linkWait;
  for (;;) {
    int32_t uncounted = 0;
    bool pending = false;
    KerMess* m;
    {
      std::lock_guard<KerSpin> guard(so->queueLock);
      m = static_cast<KerMess*>(KerListPopFront(&so->queue));
      if (!m) m = InboxPop(so, &pending);
      if (m) {
        so->takenUncounted++;
      } else {
        uncounted = so->takenUncounted;
        so->takenUncounted = 0;
      }
    }
    if (m) return m;
    // A pending sender counts its message after linking it, and wakes the receiver when it finds
    // the count at 0; above 0, the receiver has to wait for the link.
    int32_t left = 0;
    if (uncounted != 0)
      left = so->queueCount.fetch_sub(uncounted, std::memory_order_acq_rel) - uncounted;
    else if (pending)
      left = so->queueCount.load(std::memory_order_acquire);
    if (left <= 0) return nullptr;
    if (pending) linkWait.Wait();
  }
}

bool KerMessQueued(KerSchedObject* so) {
  int32_t uncounted;
  bool any;
  {
    std::lock_guard<KerSpin> guard(so->queueLock);
    uncounted = so->takenUncounted;
    so->takenUncounted = 0;
    any = so->queue.first != nullptr || so->inboxHead != &so->inboxStub;
  }
  if (uncounted != 0 && so->queueCount.fetch_sub(uncounted, std::memory_order_acq_rel) - uncounted > 0)
    return true;
  return any || !InboxEmpty(so);
}

// Takes a message out of the object's queue when it is still waiting there (timers withdrawing
// their expiry copies); 0 when the receiver has taken it already.
int KerMessUnqueue(KerSchedObject* so, KerMess* m) {
  so->queueLock.lock();
  InboxToQueue(so);
  int queued = m->link.list == &so->queue;
  if (queued) KerListRemove(&m->link);
  so->queueLock.unlock();
  if (queued) so->queueCount.fetch_sub(1, std::memory_order_acq_rel);
  return queued;
}

// Puts fresh in the place of old when old is still waiting in the object's queue; 0 otherwise.
int KerMessReplaceQueued(KerSchedObject* so, KerMess* old, KerMess* fresh) {
  so->queueLock.lock();
  InboxToQueue(so);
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

namespace {
// A handler often sends many messages to one destination. While a handler runs, the scheduled
// object or thread it last sent to stays found, with a reference of its own, so that the senders of
// a busy receiver do not all write its handle slot and reference count for every message. The
// reference goes when the outermost handler call of the operating-system thread returns; until
// then the receiver cannot be released, and a receiver that has ended refuses the message as it
// would have after a fresh lookup.
struct DestCache {
  int depth = 0;
  KER_T_HANDLE handle = 0;
  KerHandleObject* object = nullptr;
};
thread_local DestCache t_dest;

// The destination with a reference the caller drops, or, with *kept set, the one the cache keeps.
KerHandleObject* FindDest(KER_T_HANDLE dest, bool* kept) {
  DestCache& c = t_dest;
  *kept = false;
  if (c.depth == 0) return KerHandleLookup(dest);
  if (c.object && c.handle == dest) {
    *kept = true;
    return c.object;
  }
  KerHandleObject* o = KerHandleLookup(dest);
  if (!KerAsSched(o)) return o;
  KerHandleObject* before = c.object;
  c.object = o;
  c.handle = dest;
  *kept = true;
  KerHandleUnref(before);
  return o;
}
}  // namespace

KerDestCacheScope::KerDestCacheScope() {
  t_dest.depth++;
}

KerDestCacheScope::~KerDestCacheScope() {
  DestCache& c = t_dest;
  if (--c.depth > 0 || !c.object) return;
  KerHandleObject* o = c.object;
  c.object = nullptr;
  c.handle = 0;
  KerHandleUnref(o);
}

static int DeliverTo(KerHandleObject* o, KerMess* m, int front) {
  int r = 0;
  if (KerSchedObject* so = KerAsSched(o)) {
    r = KerMessQueue(so, m, front);
  } else if (o->type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) {
    const KerServices* s = KerGetServices();
    r = s->MsgbRemoteSend ? s->MsgbRemoteSend(o, m) : 0;
  }
  if (!r) KerMessRelease(m);
  return r;
}

static int Deliver(KerMess* m, KER_T_HANDLE dest, int front) {
  bool kept;
  KerHandleObject* o = FindDest(dest, &kept);
  if (!o) {
    if (KerDropCallback cb = m->DropCallback) {
      m->DropCallback = nullptr;
      cb(m->UserData);
    }
    KerMessRelease(m);
    return 0;
  }
  int r = DeliverTo(o, m, front);
  if (!kept) KerHandleUnref(o);
  return r;
}

int KerMessPostTo(KerHandleObject* object, KerMess* m) {
  return DeliverTo(object, m, 0);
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

int KerThreadEnqueueMess(KerSchedObject* so, KerMess* m, KerBroadcastHook hook, void* hookArg) {
  if (hook) hook(hookArg, m, so->handle);
  if (KerMessQueue(so, m, 0)) return 1;
  KerMessRelease(m);
  return 0;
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
