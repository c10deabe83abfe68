// Scheduled objects and run queues: creation and ownership, run states and scheduling, one run of an
// object taken from a run queue, own run queues of owners, the message loop of scheduled objects,
// final destruction and the exit-sync object.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "zrlib/core/kernel/KerInternal.h"

thread_local KerSchedObject* t_current = nullptr;

static int ReturnZeroMessage(void*, KerMess*) {
  return 0;
}
static void NoDestroy(void*) {}
static int RefuseLink(void*, const KerLinkInfo*, void**) {
  return 1;
}
static void NoLinkDown(void*, KER_T_HANDLE, int32_t, void*) {}

static void FreeSchedObject(KerHandleObject* o) {
  auto* so = static_cast<KerSchedObject*>(o);
  if (so->exitFd >= 0) close(so->exitFd);
  delete so;
}

void KerSchedObjectOpsInit(KerSchedObjectOps* ops) {
  ops->Destroy = NoDestroy;
  ops->Message = ReturnZeroMessage;
  ops->LinkUp = [](void*, const KerLinkInfo*, void**) { return 0; };
  ops->LinkDown = NoLinkDown;
}

void KerSchedObjectDescInit(KerSchedObjectDesc* d) {
  memset(d, 0, sizeof *d);
  d->HandleType = KER_HANDLE_TYPE_SCHED_OBJECT;
  d->Owner = KerGetCurrentHandle();
  KerSchedObjectOpsInit(&d->Ops);
}

void KerSchedObjectInitCommon(KerSchedObject* so) {
  so->runQueue = g_ker ? &g_ker->schedQueue : nullptr;
  KerListNodeInit(&so->runNode, so);
  KerListNodeInit(&so->ownerNode, so);
  KerListInit(&so->attached);
  KerListInit(&so->queue);
  KerListNodeInit(&so->inboxStub, nullptr);
  so->inboxTail.store(&so->inboxStub, std::memory_order_relaxed);
  so->inboxHead = &so->inboxStub;
  KerListInit(&so->held);
  KerListInit(&so->linkList);
  KerListInit(&so->peerLinks);
  KerListInit(&so->backRefs);
  so->acceptsAttach = 1;
  so->batch = KER_BATCH_DEFAULT;
  so->traceIdInHand = KER_TRACE_ID_UNKNOWN;
  so->wake = KerSchedObjectWake;
  so->ops.Destroy = NoDestroy;
  so->ops.Message = ReturnZeroMessage;
  so->ops.LinkUp = RefuseLink;
  so->ops.LinkDown = NoLinkDown;
  so->Free = FreeSchedObject;
}

// ---- run queues ----

void KerRunQueueInit(KerRunQueue* q, KerSem* sem, KerSchedObject* owner) {
  KerListInit(&q->list);
  q->sem = sem;
  q->owner = owner;
}

// callerTakes: the caller is a pool thread that goes straight back to the queue's semaphore (an
// object queued again as its run ends), so it takes the token itself and wakes no one. Work queued
// during a run always wakes a taker: the run may go on for long or wait for that very work.
static void RunQueuePush(KerRunQueue* q, KerSchedObject* so, int front, bool callerTakes = false) {
  // An owner's own queue: once the object is in it, the owner may run it to its end, see its last
  // attached object go and end itself, all before the wake below. The owner is held meanwhile.
  KerSchedObject* owner = q->sem ? nullptr : q->owner;
  if (owner) KerHandleAddRef(owner);
  q->lock.lock();
  if (front)
    KerListPushFront(&q->list, &so->runNode);
  else
    KerListPushBack(&q->list, &so->runNode);
  q->lock.unlock();
  if (q->sem) {
    if (callerTakes)
      q->sem->releaseToSelf();
    else
      q->sem->release();
  } else if (owner) {
    owner->ownWorkPending.store(1);
    if (owner->wake) owner->wake(owner);
    KerHandleUnref(owner);
  }
}

void KerPreemLeave(KerSchedObject* so) {
  so->runLock.lock();  // the counted mark is read under it when the object is queued again
  const bool counted = so->preemCounted != 0;
  so->preemCounted = 0;
  so->runLock.unlock();
  if (!counted) return;
  g_ker->preemLock.lock();
  g_ker->preemNeeded--;
  g_ker->preemLock.unlock();
}

// Counts an object that goes onto the preemption run queue; true when a further preemption thread
// must be started. The object's run lock is held.
static bool CountPreemLocked(KerSchedObject* so, KerRunQueue* q) {
  if (!so->preemptive || so->preemCounted || q != &g_ker->preemQueue) return false;
  so->preemCounted = 1;
  bool start = false;
  g_ker->preemLock.lock();
  if (++g_ker->preemNeeded > g_ker->preemThreads && !g_ker->poolStop.load()) {
    g_ker->preemThreads++;
    start = true;
  }
  g_ker->preemLock.unlock();
  return start;
}

static void StartPreemThread() {
  if (!KerPreemStartThread()) {
    g_ker->preemLock.lock();
    g_ker->preemThreads--;
    g_ker->preemLock.unlock();
  }
}

void KerThreadSchedule(KerSchedObject* so) {
  bool queued = false, startPreem = false;
  KerRunQueue* q = nullptr;
  int front = 0;
  so->runLock.lock();
  if (so->runState == KER_RUN_IDLE) {
    so->runState = KER_RUN_QUEUED;
    so->runAgain = 0;
    q = so->runQueue;
    front = so->front;
    queued = true;
    startPreem = CountPreemLocked(so, q);
  } else if (so->runState == KER_RUN_RUNNING) {
    so->runAgain = 1;
  }
  so->runLock.unlock();
  if (startPreem) StartPreemThread();
  if (queued)
    RunQueuePush(q, so, front);  // the queue takes over the caller's reference
  else
    KerHandleUnref(so);
}

void KerSchedObjectWake(KerSchedObject* so) {
  KerHandleAddRef(so);
  KerThreadSchedule(so);
}

void KerRunQueueRunOne(KerRunQueue* q) {
  q->lock.lock();
  auto* so = static_cast<KerSchedObject*>(KerListPopFront(&q->list));
  q->lock.unlock();
  if (!so) return;
  KerSchedObject* prev = t_current;
  int32_t refs = so->RefCount.load();
  if (refs == 0) {  // finished: its last run
    so->runLock.lock();
    void (*destroy)(void*) = so->ops.Destroy;
    void* context = so->context;
    so->runLock.unlock();
    t_current = so;
    destroy(context);
    t_current = prev;
    KerPreemLeave(so);
    KerHandleQueueRelease(so);
    return;
  }
  if (refs == 1) {  // only the queue still refers to it
    so->runLock.lock();
    so->runState = KER_RUN_IDLE;
    so->runLock.unlock();
    KerPreemLeave(so);
    KerHandleUnref(so);
    return;
  }
  so->runLock.lock();
  so->runState = KER_RUN_RUNNING;
  // Only its attached objects keep it: it handles no more messages. The count is read again here,
  // under the lock the attachments are counted under: one attached since the read above brings a
  // reference that read did not see, and a live object would look as if only they kept it.
  if (so->type == KER_HANDLE_TYPE_SCHED_OBJECT && so->attachedCount + 1 >= so->RefCount.load())
    so->handlesMessages.store(0);
  so->runLock.unlock();
  t_current = so;
  int again = so->run(so);
  t_current = prev;
  bool requeue = false, startPreem = false;
  KerRunQueue* nq = nullptr;
  int front = 0;
  so->runLock.lock();
  if (again || so->runAgain) {
    so->runState = KER_RUN_QUEUED;
    so->runAgain = 0;
    requeue = true;
    nq = so->runQueue;
    front = so->front;
    // An object made preemptive while it ran moves to the preemption queue now.
    startPreem = CountPreemLocked(so, nq);
  } else {
    so->runState = KER_RUN_IDLE;
  }
  so->runLock.unlock();
  if (startPreem) StartPreemThread();
  if (requeue) {
    // Only the scheduler threads' loop runs objects of the shared queue, and it goes back to the
    // queue's semaphore next.
    RunQueuePush(nq, so, front, nq == q && q == &g_ker->schedQueue);
  } else {
    KerPreemLeave(so);
    KerHandleUnref(so);
  }
}

int KerRunOwnQueue(KerSchedObject* owner) {
  KerRunQueue* q = owner->ownRunQueue;
  owner->ownWorkPending.store(0);
  if (!q) return 0;
  q->lock.lock();
  uint32_t n = q->list.count;  // objects queued meanwhile wait for the next pass
  q->lock.unlock();
  for (uint32_t i = 0; i < n; ++i) KerRunQueueRunOne(q);
  q->lock.lock();
  bool left = q->list.count != 0;
  q->lock.unlock();
  if (left) owner->ownWorkPending.store(1);
  return int(n);
}

void KerRunQueueDrain(KerRunQueue* q) {
  for (;;) {
    q->lock.lock();
    auto* so = static_cast<KerSchedObject*>(KerListPopFront(&q->list));
    q->lock.unlock();
    if (!so) return;
    so->runLock.lock();
    so->runState = KER_RUN_IDLE;
    so->runLock.unlock();
    if (so->RefCount.load() == 0)
      KerHandleQueueRelease(so);
    else
      KerHandleUnref(so);
  }
}

// ---- ownership ----

static bool EnterOwnQueue(KerSchedObject* so) {
  KerSchedObject* owner = so->owner;
  if (!owner || owner == g_ker->kernelThread || so->ownQueueMode) return false;
  owner->runLock.lock();
  if (!owner->ownRunQueue) {
    owner->ownRunQueue = new KerRunQueue();
    KerRunQueueInit(owner->ownRunQueue, nullptr, owner);
  }
  owner->runLock.unlock();
  owner->ownQueueUsers.fetch_add(1);
  owner->ownWorkPending.store(1);
  so->runLock.lock();
  so->runQueue = owner->ownRunQueue;
  so->ownQueueMode = 1;
  so->runLock.unlock();
  return true;
}

static void LeaveOwnQueue(KerSchedObject* so) {
  so->runLock.lock();
  if (!so->ownQueueMode) {
    so->runLock.unlock();
    return;
  }
  so->ownQueueMode = 0;
  so->runQueue = so->preemptive ? &g_ker->preemQueue : &g_ker->schedQueue;
  so->runLock.unlock();
  so->owner->ownQueueUsers.fetch_sub(1);
}

void KerSchedObjectAttach(KerSchedObject* so, KER_T_HANDLE ownerHandle) {
  KerSchedObject* owner = nullptr;
  bool kernel = false;
  if (ownerHandle == KER_OWNER_CURRENT) {
    owner = t_current;
    if (!owner || owner == g_ker->kernelThread)
      kernel = true;
    else
      KerHandleAddRef(owner);
  } else if (ownerHandle == KER_OWNER_KERNEL || ownerHandle == KER_OWNER_KERNEL_DEFAULT) {
    kernel = true;
  } else {
    KerHandleObject* o = KerHandleLookupAlive(ownerHandle);
    owner = KerAsSched(o);
    if (!owner) {
      KerHandleUnref(o);
      return;
    }
  }
  if (kernel) {
    if (so->type == KER_HANDLE_TYPE_THREAD) return;  // a thread has no owner
    owner = g_ker->kernelThread;
  }
  owner->runLock.lock();
  if (owner->acceptsAttach) {
    KerListPushBack(&owner->attached, &so->ownerNode);
    owner->attachedCount++;
    so->owner = owner;  // keeps the reference taken above while attached
    owner->runLock.unlock();
    return;
  }
  owner->runLock.unlock();
  if (!kernel) KerHandleUnref(owner);
}

static void Detach(KerSchedObject* so) {
  KerSchedObject* owner = so->owner;
  if (!owner) return;
  LeaveOwnQueue(so);
  owner->runLock.lock();
  KerListRemove(&so->ownerNode);
  owner->attachedCount--;
  owner->runLock.unlock();
  so->owner = nullptr;
  if (owner != g_ker->kernelThread) {
    if (owner->wake) owner->wake(owner);  // an ending owner waits for this
    KerHandleUnref(owner);
  } else {
    KerKernelEventSet();
  }
}

void KerSchedObjectCloseAttachments(KerSchedObject* so) {
  std::vector<KerSchedObject*> closed;
  so->runLock.lock();
  so->acceptsAttach = 0;
  for (KerListNode* n = so->attached.first; n; n = n->next) {
    auto* child = static_cast<KerSchedObject*>(n->item);
    int32_t alive = child->AliveCount.load();
    while (alive > 0 && !child->AliveCount.compare_exchange_weak(alive, alive - 1)) {
    }
    if (alive > 0) closed.push_back(child);
  }
  so->runLock.unlock();
  for (KerSchedObject* child : closed) {
    // Let it see its end, then drop its existence reference.
    if (child->wake) child->wake(child);
    KerHandleUnref(child);
  }
}

void KerSchedObjectFinalDestruction(KerSchedObject* so) {
  so->acceptsMessages.store(0);
  // Its peers learn of its end; nothing else runs it any more.
  KerSchedObject* prev = t_current;
  t_current = so;
  KerLinkEndAll(so);
  t_current = prev;
  KerMessReleaseQueue(so);
  KerSchedObjectCloseAttachments(so);
  if (so->ownQueueAtEnd) EnterOwnQueue(so);
  so->runLock.lock();
  if (so->runState == KER_RUN_UNSCHEDULABLE) so->runState = KER_RUN_IDLE;
  so->runLock.unlock();
  KerThreadSchedule(so);  // that run finds no reference, calls Destroy and queues the release
}

void KerSchedObjectReleaseCommon(KerSchedObject* so) {
  KerLinkFreeAll(so);
  Detach(so);
  KerMessReleaseHeld(so);
  KerMessReleaseQueue(so);
  if (KerRunQueue* q = so->ownRunQueue) {
    KerRunQueueDrain(q);
    delete q;
    so->ownRunQueue = nullptr;
  }
}

void KerSchedObjectReleaseObject(KerHandleObject* o) {
  KerSchedObjectReleaseCommon(static_cast<KerSchedObject*>(o));
}

// ---- scheduled objects ----

int KerSchedSystemMessage(KerSchedObject* so, KerMess* m) {
  uint16_t id = m->Id;
  if (id >= KER_MESS_ENUM_SYSTEM_LINK_CANCEL && id <= KER_MESS_ENUM_SYSTEM_LINK_DROPPED) {
    KerLinkMessage(so, m);
    return 0;
  }
  if (id == KER_MESS_ENUM_SYSTEM_ECHO_REQUEST) {
    KerMessAddRef(m);
    m->Id = KER_MESS_ENUM_SYSTEM_ECHO_ANSWER;
    KerMessSendFrom(m, m->SrcHandle, so->handle);
    return 0;
  }
  return id == KER_MESS_ENUM_SYSTEM_ECHO_ANSWER;
}

static void EndLinksAndQueue(KerSchedObject* so) {
  so->acceptsMessages.store(0);
  KerLinkEndAll(so);
  KerMessReleaseQueue(so);
}

static int SchedMessageLoop(KerSchedObject* so) {
  if (so->ownWorkPending.load()) KerRunOwnQueue(so);
  if (!so->handlesMessages.load()) return 0;
  KerRunQueue* startQueue = so->runQueue;
  uint32_t handled = 0;
  while (so->AliveCount.load() != 0) {
    KerMess* m = KerMessTake(so);
    if (!m) return 0;
    so->messInHand = m;
    bool pass = m->Group != KER_MESS_GROUP_SYSTEM || (so->options & KER_OPT_ALL_SYSTEM);
    if (m->Group == KER_MESS_GROUP_SYSTEM && KerSchedSystemMessage(so, m)) pass = true;
    int end = 0;
    if (pass) {
      KerDestCacheScope sends;
      end = so->ops.Message(so->context, m);
    }
    so->messInHand = nullptr;
    so->linkInHand = nullptr;
    KerMessRelease(m);
    if (end) {
      EndLinksAndQueue(so);
      KerHandleCloseObject(so);
      return 0;
    }
    if (so->runQueue != startQueue || ++handled > so->batch) return 1;
  }
  EndLinksAndQueue(so);
  return 0;
}

void KerSchedObjectWakeToEnd(KerSchedObject* so) {
  // Objects with a run function of their own end in their own way.
  if (so->run == SchedMessageLoop && so->wake) so->wake(so);
}

void KerThreadObjInit(KerSchedObject* so) {
  KerSchedObjectInitCommon(so);
  so->acceptsMessages.store(1);
  so->handlesMessages.store(1);
  so->run = SchedMessageLoop;
}

KerSchedObject* KerSchedObjectAlloc() {
  auto* so = new KerSchedObject();
  KerThreadObjInit(so);
  return so;
}

void KerSchedObjectSetRunFunction(KerSchedObject* so, int (*run)(KerSchedObject*)) {
  so->run = run;
}
void KerSchedObjectSetWake(KerSchedObject* so, void (*wake)(KerSchedObject*)) {
  so->wake = wake;
}

void KerSchedObjectSetOps(KerSchedObject* so, const KerSchedObjectOps* ops, void* context) {
  so->context = context;
  if (ops->Destroy) so->ops.Destroy = ops->Destroy;
  if (ops->Message) so->ops.Message = ops->Message;
  if (ops->LinkUp) so->ops.LinkUp = ops->LinkUp;
  if (ops->LinkDown) so->ops.LinkDown = ops->LinkDown;
}

int KerSchedObjectForgetContext(KER_T_HANDLE handle) {
  if (handle == 0 || handle == -1 || !g_ker) return 0;
  // Held by its slot, not by a reference: an object in its final destruction has no reference left
  // but its Destroy run is still to come (its owner may free the context from a peer's link-down
  // on that very turn). The held slot keeps the object from being released meanwhile.
  auto* o = static_cast<KerHandleObject*>(KerHandleSlotsLookup(&g_ker->slots, handle));
  if (!o) return 0;
  KerSchedObject* so = KerAsSched(o);
  if (so) {
    so->runLock.lock();
    KerSchedObjectOpsInit(&so->ops);
    so->context = nullptr;
    so->runLock.unlock();
  }
  KerHandleSlotsUnref(&g_ker->slots, handle);
  return so ? 1 : 0;
}

void KerSchedObjectUseCommonQueue() {
  if (KerSchedObject* so = t_current) LeaveOwnQueue(so);
}

int KerThreadRunSeparateQueue(KerSchedObject* owner) {
  return KerRunOwnQueue(owner);
}

KER_T_HANDLE KerSchedObjectRegister(KerSchedObject* so, const KerSchedObjectDesc* d) {
  KER_T_HANDLE h = KerHandleRegister(so, d->HandleType, d->RegFlags | KER_REG_KERNEL, d->Name);
  if (!h) return 0;
  KerSchedObjectAttach(so, d->Owner);
  if (d->OwnQueue) EnterOwnQueue(so);
  so->ownQueueAtEnd = d->OwnQueueAtEnd;
  return h;
}

KER_T_HANDLE KerSchedObjectCreate(const KerSchedObjectDesc* d) {
  if (!g_ker) return 0;
  KerSchedObject* so = KerSchedObjectAlloc();
  KerSchedObjectSetOps(so, &d->Ops, d->Context);
  KER_T_HANDLE h = KerSchedObjectRegister(so, d);
  if (!h) delete so;
  return h;
}

void* KerSchedObjectGetContext(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookup(handle);
  if (o && o->type == KER_HANDLE_TYPE_SCHED_OBJECT && static_cast<KerSchedObject*>(o)->context)
    return static_cast<KerSchedObject*>(o)->context;
  KerHandleUnref(o);
  return nullptr;
}

void KerSchedObjectUnref(KER_T_HANDLE handle) {
  KerHandleUnrefById(handle);
}

int KerSchedObjectSetBatch(KER_T_HANDLE handle, uint32_t n) {
  KerSchedObject* so = KerAsSched(KerHandleLookup(handle));
  if (!so) return 0;
  so->batch = n < KER_BATCH_DEFAULT ? KER_BATCH_DEFAULT : (n > KER_BATCH_MAX ? KER_BATCH_MAX : n);
  KerHandleUnref(so);
  return 1;
}

static KerSchedObject* LookupSched(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookup(handle);
  KerSchedObject* so = KerAsSched(o);
  if (!so) KerHandleUnref(o);
  return so;
}

int KerSchedObjectSetPreemptive(KER_T_HANDLE handle) {
  KerSchedObject* so = LookupSched(handle);
  if (!so) return 0;
  so->runLock.lock();
  so->preemptive = 1;
  if (!so->ownQueueMode) so->runQueue = &g_ker->preemQueue;
  so->runLock.unlock();
  KerHandleUnref(so);
  return 1;
}

int KerSchedObjectSetFront(KER_T_HANDLE handle, int front) {
  KerSchedObject* so = LookupSched(handle);
  if (!so) return 0;
  so->runLock.lock();
  so->front = front;
  so->runLock.unlock();
  KerHandleUnref(so);
  return 1;
}

int KerSchedObjectSetAllSystem(KER_T_HANDLE handle) {
  KerSchedObject* so = LookupSched(handle);
  if (!so) return 0;
  so->runLock.lock();
  so->options |= KER_OPT_ALL_SYSTEM;
  so->runLock.unlock();
  KerHandleUnref(so);
  return 1;
}

KER_T_HANDLE KerSchedObjectOwnerHandle() {
  KerSchedObject* so = t_current;
  return so && so->owner ? so->owner->handle : 0;
}

int KerSchedRunFirstOp(KerSchedObject* so) {
  so->ops.Destroy(so->context);
  return 0;
}

// ---- exit sync ----

KER_T_HANDLE KerExitSyncCreate() {
  if (!g_ker) return 0;
  auto* so = new KerSchedObject();
  KerSchedObjectInitCommon(so);
  so->context = so;
  so->isExitSync = 1;
  so->exitEvent.manual = 1;
  so->runState = KER_RUN_UNSCHEDULABLE;
  so->wake = nullptr;
  KerSchedObject* cur = t_current;
  char name[KER_HANDLE_NAME_MAX + 1] = "Unknown";
  if (cur && cur->name) {
    cur->lock.lock();
    snprintf(name, sizeof name, "%s", cur->name);
    cur->lock.unlock();
  }
  char full[2 * (KER_HANDLE_NAME_MAX + 1)];  // registration cuts it to the name limit
  snprintf(full, sizeof full, "%s-ExitSync", name);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = full;
  d.Owner = KER_OWNER_CURRENT;
  KER_T_HANDLE h = KerSchedObjectRegister(so, &d);
  if (!h) delete so;
  return h;
}

static KerSchedObject* LookupExitSync(KER_T_HANDLE handle) {
  KerSchedObject* so = LookupSched(handle);
  if (so && !so->isExitSync) {
    KerHandleUnref(so);
    return nullptr;
  }
  return so;
}

KerEvent* KerExitSyncAcquire(KER_T_HANDLE handle) {
  KerSchedObject* so = LookupExitSync(handle);
  return so ? &so->exitEvent : nullptr;
}

void KerExitSyncSignal(KER_T_HANDLE handle) {
  if (KerSchedObject* so = LookupExitSync(handle)) {
    so->lock.lock();
    so->exitEvent.Set();
    if (so->exitFd >= 0) {
      uint64_t one = 1;
      (void)!write(so->exitFd, &one, sizeof one);
    }
    so->lock.unlock();
    KerHandleUnref(so);
  }
}

int KerExitSyncFd(KER_T_HANDLE handle) {
  KerSchedObject* so = LookupExitSync(handle);
  if (!so) return -1;
  so->lock.lock();
  if (so->exitFd < 0) {
    so->exitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (so->exitFd >= 0 && so->exitEvent.state.load() != 0) {
      uint64_t one = 1;
      (void)!write(so->exitFd, &one, sizeof one);
    }
  }
  int fd = so->exitFd;
  so->lock.unlock();
  KerHandleUnref(so);
  return fd;
}
