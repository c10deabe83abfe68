// Service types, READY state, watches, ports and the default handling of the SYSTEM group. Threads
// find each other by the service types they declare: a client binds a port to a type, the kernel
// finds a thread serving it, follows its READY state and routes the port's messages to it.
#include <cstring>

#include "zrlib/core/kernel/KerInternal.h"

// ---- small senders ----

static KerMess* SystemMess(uint16_t id, const void* payload, uint32_t len) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SYSTEM, id, len);
  if (len) memcpy(KerMessPayload(m), payload, len);
  m->Len = len;
  return m;
}

static void SendSelfFirst(KerThread* t, uint16_t id, const uint32_t* word) {
  KerMessSendFirstFrom(SystemMess(id, word, word ? 4 : 0), t->handle, t->handle);
}

static void Broadcast(KerThread* t, uint16_t id, const void* payload, uint32_t len) {
  KerMessBroadcastFrom(SystemMess(id, payload, len), t->handle, nullptr, nullptr);
}

// Reads word i only if the payload holds all of it, otherwise gives 0: with Len 4, word 0 is read
// and word 1, which needs 8 bytes, comes back as 0.
static uint32_t Word(KerMess* m, uint32_t i) {
  uint32_t v = 0;
  if (m->Len >= (i + 1) * 4) memcpy(&v, KerMessPayload(m) + i * 4, 4);
  return v;
}

// ---- served types and READY ----

int KerServeTypeId(uint32_t typeId, uint32_t version) {
  KerThread* t = KerCurrentThread();
  if (!t || t->handle == -1) return 0;
  // A type already served is refused and keeps its first version; nothing is broadcast again.
  for (KerListNode* n = t->servedTypes.first; n; n = n->next)
    if (static_cast<KerServedType*>(n->item)->typeId == typeId) return 0;
  auto* st = new KerServedType();
  KerListNodeInit(&st->node, st);
  st->typeId = typeId;
  st->version = version;
  KerListPushBack(&t->servedTypes, &st->node);
  uint32_t pair[2] = {typeId, version};
  Broadcast(t, KER_MESS_ENUM_SYSTEM_TYPE_DECLARED, pair, sizeof pair);
  return 1;
}

void KerThreadWithdrawTypes(KerThread* t) {
  while (auto* st = static_cast<KerServedType*>(KerListPopFront(&t->servedTypes))) {
    // SystemMess copies the type id into the message, so the entry can be deleted right after.
    Broadcast(t, KER_MESS_ENUM_SYSTEM_TYPE_WITHDRAWN, &st->typeId, 4);
    delete st;
  }
}

void KerSetReadyOf(KerThread* t, int ready) {
  // The atomic call returns the flags as they were, so change and test are one step and only a
  // real change of state is broadcast.
  uint16_t old = ready ? t->flags.fetch_or(KER_THF_READY) : t->flags.fetch_and(uint16_t(~KER_THF_READY));
  bool was = (old & KER_THF_READY) != 0;
  if (was == (ready != 0)) return;
  Broadcast(t, ready ? KER_MESS_ENUM_SYSTEM_READY : KER_MESS_ENUM_SYSTEM_UNREADY, nullptr, 0);
  KerTraceThreadMng(t->handle,
                    ready ? KER_E_TRACE_THREAD_MNG_EVENT_READY : KER_E_TRACE_THREAD_MNG_EVENT_UNREADY);
}

void KerSetReady(int ready) {
  KerThread* t = KerCurrentThread();
  if (t && t->handle != -1) KerSetReadyOf(t, ready);
}

int KerThreadIsReady(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookup(handle);
  KerThread* t = KerAsThread(o);
  if (!t) {
    // t is null here, so the reference from the lookup is given back through o.
    KerHandleUnref(o);
    return 0;
  }
  int r = (t->flags.load() & KER_THF_READY) != 0;
  KerHandleUnref(t);
  return r;
}

// ---- watches ----

void KerWatchDescInit(KerWatchDesc* d, const KerWatchOps* ops) {
  d->user[0] = d->user[1] = 0;
  d->ops = ops;
}

void KerWatchInit(KerWatch* w, const KerWatchDesc* d) {
  memset(w, 0, sizeof *w);
  w->user[0] = d->user[0];
  w->user[1] = d->user[1];
  w->ops = d->ops;
  KerListNodeInit(&w->node, w);
}

KerList* KerWatchUnlink(KerWatch* w) {
  // Read before the removal, so the caller learns which list the watch was on; null if it was on
  // none.
  KerList* l = w->node.list;
  KerListRemove(&w->node);
  return l;
}

// Moves the watch from whatever list it is on to the current thread's watch list. target now holds
// a handle, where KerPortSearch stores a type id in the same field; the list the watch is on tells
// which one it is.
void KerWatchHandle(KerWatch* w, KER_T_HANDLE handle) {
  KerListRemove(&w->node);
  w->target = uint32_t(handle);
  if (KerThread* t = KerCurrentThread()) KerListPushFront(&t->watchList, &w->node);
}

void KerPortSearch(KerWatch* w, uint32_t typeId) {
  KerListRemove(&w->node);
  w->target = typeId;
  KerThread* t = KerCurrentThread();
  if (!t) return;
  // Linked before the broadcast goes out, so the watch is already on the search list when answers
  // are dispatched.
  KerListPushFront(&t->searchList, &w->node);
  KerMessBroadcastFrom(SystemMess(KER_MESS_ENUM_SYSTEM_TYPE_SEARCH, &typeId, 4), KerGetCurrentHandle(),
                       nullptr, nullptr);
}

void KerSendReadyQuery(KER_T_HANDLE handle) {
  KerMessSend(SystemMess(KER_MESS_ENUM_SYSTEM_READY_QUERY, nullptr, 0), handle);
}

// Runs a slot of every watch that follows the sender; watches added meanwhile wait for the next round.
void KerWatchDispatch(KerThread* t, KerMess* m) {
  KER_T_HANDLE from = m->SrcHandle;
  uint16_t id = m->Id;
  uint32_t typeId = Word(m, 0);
  KerList round;
  KerListInit(&round);
  KerListAppendList(&round, &t->watchList);
  while (auto* w = static_cast<KerWatch*>(KerListPopFront(&round))) {
    // Watches on other handles go straight back, in their old order.
    if (w->target != uint32_t(from)) {
      KerListPushBack(&t->watchList, &w->node);
      continue;
    }
    const KerWatchOps* ops = w->ops;
    int keep = 1;
    switch (id) {
      case KER_MESS_ENUM_SYSTEM_THREAD_ENDED:
        if (ops && ops->Exit) ops->Exit(w);
        // With keep at 0 the watch is not read again after Exit, which may have moved it to
        // another list.
        keep = 0;
        break;
      case KER_MESS_ENUM_SYSTEM_READY:
        keep = ops && ops->Ready ? ops->Ready(w) : 1;
        break;
      case KER_MESS_ENUM_SYSTEM_UNREADY:
        keep = ops && ops->Unready ? ops->Unready(w) : 1;
        break;
      case KER_MESS_ENUM_SYSTEM_TYPE_WITHDRAWN:
        keep = ops && ops->TypeIdRemoved ? ops->TypeIdRemoved(w, typeId) : 1;
        break;
      default:
        break;
    }
    // A slot may have moved the watch itself (a port that lost its peer searches again).
    if (keep && !w->node.list) KerListPushBack(&t->watchList, &w->node);
  }
}

static void DispatchFound(KerThread* t, KerMess* m) {
  KER_T_HANDLE from = m->SrcHandle;
  uint32_t typeId = Word(m, 0);
  KerList round;
  KerListInit(&round);
  KerListAppendList(&round, &t->searchList);
  while (auto* w = static_cast<KerWatch*>(KerListPopFront(&round))) {
    int searching = 1;
    // A slot that returns 0 has ended its search; PortFound does so after moving its watch to the
    // watch list. Watches for other types stay in the search.
    if (w->target == typeId && w->ops && w->ops->TypeIdFound) searching = w->ops->TypeIdFound(w, from);
    if (searching && !w->node.list) KerListPushBack(&t->searchList, &w->node);
  }
}

static void AnswerSearch(KerThread* t, KerMess* m) {
  uint32_t wanted = Word(m, 0);
  for (KerListNode* n = t->servedTypes.first; n; n = n->next) {
    auto* st = static_cast<KerServedType*>(n->item);
    // A wanted type of 0, which Word also gives for a payload that is too short, is answered with
    // every type the thread serves.
    if (wanted != 0 && st->typeId != wanted) continue;
    uint32_t pair[2] = {st->typeId, st->version};
    KerMessSendFrom(SystemMess(KER_MESS_ENUM_SYSTEM_TYPE_DECLARED, pair, sizeof pair), m->SrcHandle,
                    KerGetCurrentHandle());
  }
}

int KerSystemMessDefault(KerMess* m) {
  KerThread* t = KerCurrentThread();
  if (!t || t->handle == -1) return 0;
  switch (m->Id) {
    // EXIT is the one message that returns 1; the others are handled here and return 0.
    case KER_MESS_ENUM_SYSTEM_EXIT:
      return 1;
    case KER_MESS_ENUM_SYSTEM_THREAD_ENDED:
    case KER_MESS_ENUM_SYSTEM_READY:
    case KER_MESS_ENUM_SYSTEM_UNREADY:
    case KER_MESS_ENUM_SYSTEM_TYPE_WITHDRAWN:
      KerWatchDispatch(t, m);
      return 0;
    case KER_MESS_ENUM_SYSTEM_TYPE_SEARCH:
      AnswerSearch(t, m);
      return 0;
    case KER_MESS_ENUM_SYSTEM_TYPE_DECLARED:
      DispatchFound(t, m);
      return 0;
    case KER_MESS_ENUM_SYSTEM_READY_QUERY: {
      bool ready = (t->flags.load() & KER_THF_READY) != 0;
      KerMessSendFrom(
          SystemMess(ready ? KER_MESS_ENUM_SYSTEM_READY : KER_MESS_ENUM_SYSTEM_UNREADY, nullptr, 0),
          m->SrcHandle, t->handle);
      return 0;
    }
    case KER_MESS_ENUM_SYSTEM_LINK_CANCEL:
    case KER_MESS_ENUM_SYSTEM_LINK_ANSWER:
      KerLinkMessage(t, m);
      return 0;
    case KER_MESS_ENUM_SYSTEM_ECHO_REQUEST:
      // The same message goes back as the answer, payload included. The send uses up a reference,
      // so one is added to leave the caller's own in place.
      KerMessAddRef(m);
      m->Id = KER_MESS_ENUM_SYSTEM_ECHO_ANSWER;
      KerMessSendFrom(m, m->SrcHandle, KerGetCurrentHandle());
      return 0;
    default:
      return 0;
  }
}

// ---- ports ----

static KerPortTable* Table(KerPort* p) {
  return p->thread->ports;
}
static uint32_t IndexOf(KerPort* p) {
  return uint32_t(p->watch.user[1]);
}

static int PortUnready(KerWatch* w);

// Expects a port whose found bit (1) is set; bit 2 means the peer is ready. Readiness is taken
// back first, while the port still counts as found. With research the port looks for a new peer of
// its type; callers that rebind or free the port pass false.
static void LosePeer(KerPort* p, bool research) {
  KerPortTable* tab = Table(p);
  KerThread* t = p->thread;
  if (p->flags & 2) PortUnready(&p->watch);
  // Tested before the decrement, so only the step from complete to incomplete is reported: with 3
  // of 3 found, the first loss sends PORT_LOST and leaves 2, and a second loss sends nothing.
  if (tab->found == tab->count) {
    SendSelfFirst(t, KER_MESS_ENUM_SYSTEM_PORT_LOST, nullptr);
    if ((t->flags.load() & KER_THF_READY_WHEN_FOUND) && (t->flags.load() & KER_THF_READY))
      KerSetReadyOf(t, 0);
  }
  tab->found--;
  p->flags &= ~1u;
  KerListRemove(&p->watch.node);
  // Types from KER_PORT_NO_RESEARCH upwards are not searched again; such a port stays unlinked
  // until it is bound anew.
  if (research && p->typeId < KER_PORT_NO_RESEARCH) KerPortSearch(&p->watch, p->typeId);
}

static int PortFound(KerWatch* w, KER_T_HANDLE handle) {
  auto* p = reinterpret_cast<KerPort*>(w->user[0]);
  KerPortTable* tab = Table(p);
  KerThread* t = p->thread;
  p->flags |= 1;
  // This overwrites the type id in target with the peer's handle; p->typeId keeps the type for a
  // later search.
  KerWatchHandle(w, handle);
  // The peer may have become READY before this port knew it, so its state is asked for; the answer
  // arrives through KerWatchDispatch as READY or UNREADY.
  KerSendReadyQuery(handle);
  // Sent only when the last port finds its peer: with 2 ports, the first raises found to 1 and the
  // second to 2, which matches count.
  if (++tab->found == tab->count) {
    SendSelfFirst(t, KER_MESS_ENUM_SYSTEM_PORTS_FOUND, nullptr);
    if ((t->flags.load() & KER_THF_READY_WHEN_FOUND) && !(t->flags.load() & KER_THF_READY))
      KerSetReadyOf(t, 1);
  }
  return 0;
}

static int PortReady(KerWatch* w) {
  auto* p = reinterpret_cast<KerPort*>(w->user[0]);
  // A peer can report READY more than once, by broadcast and as the answer to a query; the bit
  // keeps it from being counted twice.
  if (p->flags & 2) return 1;
  KerPortTable* tab = Table(p);
  tab->ready++;
  p->flags |= 2;
  uint32_t index = IndexOf(p);
  SendSelfFirst(p->thread, KER_MESS_ENUM_SYSTEM_PORT_PEER_READY, &index);
  if (tab->ready == tab->count) SendSelfFirst(p->thread, KER_MESS_ENUM_SYSTEM_PORTS_READY, nullptr);
  return 1;
}

static int PortUnready(KerWatch* w) {
  auto* p = reinterpret_cast<KerPort*>(w->user[0]);
  if (!(p->flags & 2)) return 1;
  KerPortTable* tab = Table(p);
  uint32_t index = IndexOf(p);
  SendSelfFirst(p->thread, KER_MESS_ENUM_SYSTEM_PORT_PEER_UNREADY, &index);
  // Compared before the decrement, so PORTS_UNREADY is sent only when the full set of ready peers
  // breaks up.
  if (tab->ready == tab->count) SendSelfFirst(p->thread, KER_MESS_ENUM_SYSTEM_PORTS_UNREADY, nullptr);
  tab->ready--;
  p->flags &= ~2u;
  return 1;
}

static void PortExit(KerWatch* w) {
  LosePeer(reinterpret_cast<KerPort*>(w->user[0]), true);
}

static int PortTypeRemoved(KerWatch* w, uint32_t typeId) {
  auto* p = reinterpret_cast<KerPort*>(w->user[0]);
  // The peer may serve several types; losing one this port is not bound to leaves the port as it
  // is.
  if (typeId != p->typeId) return 1;
  LosePeer(p, true);
  // LosePeer has already moved or unlinked the watch, so the dispatcher must not put it back.
  return 0;
}

static const KerWatchOps kPortOps = {PortReady, PortUnready, PortExit, PortTypeRemoved, PortFound};

void KerPortsFree(KerThread* t) {
  KerPortTable* tab = t->ports;
  if (!tab) return;
  uint8_t st = t->state.load();
  for (uint32_t i = 0; i < tab->count; ++i) {
    KerPort* p = &tab->ports[i];
    // The loss is reported only while the thread is starting or running; in other states the ports
    // are just unlinked.
    if ((st == KER_TH_STARTING || st == KER_TH_RUNNING) && (p->flags & 1)) LosePeer(p, false);
    // Also covers ports that are still searching. Every node must be off its list before the free,
    // because the nodes lie inside the table.
    KerListRemove(&p->watch.node);
  }
  free(tab);
  t->ports = nullptr;
}

void KerPortsCreate(uint32_t n, int readyWhenAllFound) {
  KerThread* t = KerCurrentThread();
  if (!t || t->handle == -1) return;
  KerPortsFree(t);
  if (readyWhenAllFound)
    t->flags.fetch_or(KER_THF_READY_WHEN_FOUND);
  else
    t->flags.fetch_and(uint16_t(~KER_THF_READY_WHEN_FOUND));
  // With no ports there is nothing to wait for, so the thread is told at once and gets no table.
  if (n == 0) {
    SendSelfFirst(t, KER_MESS_ENUM_SYSTEM_PORTS_READY, nullptr);
    if (readyWhenAllFound && !(t->flags.load() & KER_THF_READY)) KerSetReadyOf(t, 1);
    return;
  }
  // The ports follow the header in one block, and calloc starts their flags and the found and
  // ready counts at 0. Watches and list nodes point into the block, so it must not be moved.
  auto* tab = static_cast<KerPortTable*>(calloc(1, offsetof(KerPortTable, ports) + sizeof(KerPort) * n));
  tab->count = n;
  KerWatchDesc d;
  KerWatchDescInit(&d, &kPortOps);
  for (uint32_t i = 0; i < n; ++i) {
    KerPort* p = &tab->ports[i];
    // user[0] leads a slot from the watch back to its port, and user[1] is the index that IndexOf
    // reads for the peer messages.
    d.user[0] = reinterpret_cast<uintptr_t>(p);
    d.user[1] = i;
    KerWatchInit(&p->watch, &d);
    p->thread = t;
    p->typeId = KER_PORT_UNBOUND;
  }
  t->ports = tab;
}

// Looks only in the current thread's table, so a port can be used only by the thread that created
// it.
static KerPort* PortAt(int32_t index) {
  KerThread* t = KerCurrentThread();
  if (!t || !t->ports || index < 0 || uint32_t(index) >= t->ports->count) return nullptr;
  return &t->ports->ports[index];
}

void KerPortBind(int32_t index, uint32_t typeId) {
  KerPort* p = PortAt(index);
  if (!p) return;
  // The old peer is dropped without a new search, since the search for the new type follows below.
  if (p->flags & 1) LosePeer(p, false);
  p->typeId = typeId;
  KerPortSearch(&p->watch, typeId);
}

KER_T_HANDLE KerPortHandle(int32_t index) {
  KerPort* p = PortAt(index);
  // The found bit is checked first because target holds a type id while the port is searching.
  return p && (p->flags & 1) ? KER_T_HANDLE(p->watch.target) : 0;
}

int KerPortSendFrom(int32_t index, KerMess* m, KER_T_HANDLE src) {
  KerPort* p = PortAt(index);
  if (!p || !(p->flags & 1)) {
    // The message is used up on this path too, so the caller must not release it after a failed
    // send.
    KerMessRelease(m);
    return 0;
  }
  return KerMessSendFrom(m, KER_T_HANDLE(p->watch.target), src);
}

int KerPortSend(int32_t index, KerMess* m) {
  return KerPortSendFrom(index, m, KerGetCurrentHandle());
}

// ---- clock-set notices ----

static void SendClockSet(KerThread* t) {
  KerMessSendFrom(SystemMess(KER_MESS_ENUM_SYSTEM_CLOCK_SET, nullptr, 0), t->handle, -1);
}

void KerClockSetNotify() {
  std::unique_lock<std::mutex> lock(g_ker->clockLock);
  // Set under the lock that KerClockSetSubscribe takes, so a subscriber is either on the list
  // before it is drained or sees clockSet and gets its notice directly.
  g_ker->clockSet = 1;
  while (auto* t = static_cast<KerThread*>(KerListPopFront(&g_ker->clockList))) {
    // The handle is copied under the lock because t may be gone once the lock is released for the
    // send.
    KER_T_HANDLE h = t->handle;
    lock.unlock();
    KerMessSendFrom(SystemMess(KER_MESS_ENUM_SYSTEM_CLOCK_SET, nullptr, 0), h, -1);
    lock.lock();
  }
}

void KerClockSetSubscribe(KerThread* t) {
  std::unique_lock<std::mutex> lock(g_ker->clockLock);
  if (g_ker->clockSet) {
    lock.unlock();
    SendClockSet(t);
    return;
  }
  // A thread that is already waiting is not linked twice and so gets one notice.
  if (!t->clockNode.list) KerListPushBack(&g_ker->clockList, &t->clockNode);
}

void KerClockWait() {
  if (KerThread* t = KerCurrentThread()) KerClockSetSubscribe(t);
}

void KerClockSetUnsubscribe(KerThread* t) {
  // Once the node is off under this lock, KerClockSetNotify can no longer pop the thread and read
  // its handle.
  std::lock_guard<std::mutex> lock(g_ker->clockLock);
  KerListRemove(&t->clockNode);
}
