// Handle registry: registration and names, lookups with references, alive counts, iteration over
// the objects of one type and the deferred release that the kernel step carries out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/kernel/KerInternal.h"

static KerHandleTypeRec* TypeRec(int32_t type) {
  if (!g_ker || type < 0 || type > 4) return nullptr;
  return &g_ker->types[type];
}

void KerHandlesInit(KerContext* k, uint32_t bits, uint32_t initial, uint32_t grow) {
  if (bits < 4) bits = 4;
  if (bits > 30) bits = 30;
  uint32_t max = 1u << bits;
  if (initial == 0 || initial > max) initial = max;
  KerHandleSlotsInit(&k->slots, max, grow ? (initial < 1024 ? 1024 : initial) : 0);
  KerHandleSlotsGrow(&k->slots, initial);
  for (auto& t : k->types) {
    KerListInit(&t.live);
    KerListInit(&t.release);
    t.releaseCount = 0;
    t.destroy = nullptr;
    t.iterating.store(0);
    t.traceFlag.store(0);
  }
  k->types[KER_HANDLE_TYPE_THREAD].destroy = KerThreadReleaseObject;
  k->types[KER_HANDLE_TYPE_SCHED_OBJECT].destroy = KerSchedObjectReleaseObject;
}

void KerHandlesFree(KerContext* k) {
  KerHandleSlotsFree(&k->slots);
}

void KerHandleSetTypeDestroy(int32_t type, void (*destroy)(KerHandleObject*)) {
  if (KerHandleTypeRec* t = TypeRec(type)) t->destroy = destroy;
}

void KerHandleSetTypeTrace(int32_t type, int on) {
  if (KerHandleTypeRec* t = TypeRec(type)) t->traceFlag.store(on);
}

static void TraceHandle(KerHandleObject* o, int32_t event) {
  KerHandleTypeRec* t = TypeRec(o->type);
  if (!t || !t->traceFlag.load() || !KerTraceIsOn(KER_TRACE_ID_HANDLE_MNG)) return;
  KER_INDEP_CORE_S_TRACE_HANDLE_MNG rec{};
  rec.Handle = o->handle;
  rec.Type = KER_HANDLE_TYPE(o->type);
  rec.Event = KER_E_TRACE_HANDLE_MNG_EVENT(event);
  {
    std::lock_guard guard(o->lock);
    if (o->name) snprintf(rec.Name, sizeof rec.Name, "%s", o->name);
  }
  KerTraceWrite(KER_TRACE_ID_HANDLE_MNG, &rec, sizeof rec);
}

static char* CopyName(const char* name) {
  if (!name) return nullptr;
  size_t n = strnlen(name, KER_HANDLE_NAME_MAX);
  char* copy = static_cast<char*>(malloc(n + 1));
  memcpy(copy, name, n);
  copy[n] = 0;
  return copy;
}

KER_T_HANDLE KerHandleRegister(KerHandleObject* o, int32_t type, int32_t flags, const char* name) {
  KerHandleTypeRec* t = TypeRec(type);
  if (!t) return 0;
  o->type = type;
  o->regFlags = flags;
  o->RefCount.store(1);
  o->AliveCount.store(1);
  o->name = nullptr;
  KerListNodeInit(&o->typeNode, o);
  KerListNodeInit(&o->releaseNode, o);
  KerListInit(&o->exportList);
  o->handle = 0;
  KER_T_HANDLE h = KerHandleSlotsTake(&g_ker->slots, o);
  if (h == 0) return 0;  // the table is full: creation fails
  {
    std::lock_guard guard(o->lock);
    o->handle = h;
    if (name && (flags & KER_REG_NUMBERED)) {
      char buf[KER_HANDLE_NAME_MAX + 1];
      snprintf(buf, sizeof buf, "%s.%d", name, h);
      o->name = CopyName(buf);
    } else {
      o->name = CopyName(name);
    }
  }
  {
    std::lock_guard guard(t->lock);
    KerListPushBack(&t->live, &o->typeNode);
  }
  TraceHandle(o, KER_E_TRACE_HANDLE_MNG_EVENT_CREATE);
  return h;
}

// References change atomically; an object whose count reached 0 is never revived.
static bool TryAddRef(KerHandleObject* o) {
  int32_t c = o->RefCount.load(std::memory_order_acquire);
  while (c > 0)
    if (o->RefCount.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return true;
  return false;
}

KerHandleObject* KerHandleLookup(KER_T_HANDLE handle) {
  if (handle == 0 || handle == -1 || !g_ker) return nullptr;
  auto* o = static_cast<KerHandleObject*>(KerHandleSlotsLookup(&g_ker->slots, handle));
  if (!o) return nullptr;
  bool ok = TryAddRef(o);
  KerHandleSlotsUnref(&g_ker->slots, handle);
  return ok ? o : nullptr;
}

KerHandleObject* KerHandleLookupAlive(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookup(handle);
  if (o && o->AliveCount.load() == 0) {
    KerHandleUnref(o);
    return nullptr;
  }
  return o;
}

void KerHandleAddRef(KerHandleObject* o) {
  o->RefCount.fetch_add(1, std::memory_order_relaxed);
}

void KerHandleQueueRelease(KerHandleObject* o) {
  KerHandleTypeRec* t = TypeRec(o->type);
  if (!t) return;
  bool wake = false;
  {
    std::lock_guard guard(t->lock);
    KerListPushBack(&t->release, &o->releaseNode);
    t->releaseCount++;
    if (t->iterating.load() == 0 && g_ker->releasesPending.exchange(1) == 0) wake = true;
  }
  if (wake) KerKernelEventSet();
}

void KerHandleUnref(KerHandleObject* o) {
  if (!o) return;
  const int32_t type = o->type;  // read while the reference still keeps the object
  if (type == KER_HANDLE_TYPE_SCHED_OBJECT) {
    auto* so = static_cast<KerSchedObject*>(o);
    // Only its attached objects would keep it: ask them to end (their ends release it). The
    // reference being dropped keeps the object alive until this is done. The count is lowered
    // under the run lock where the test runs: two references dropped at once on two threads would
    // otherwise both see the other one still held, and neither would ask the attached objects to
    // end, so that they and their owner stayed for good.
    bool detach = false;
    int32_t left = 0;
    {
      std::lock_guard guard(so->runLock);
      int32_t after = o->RefCount.load() - 1;
      detach = after > 0 && !so->detaching && so->attachedCount > 0 && after == so->attachedCount;
      if (detach)
        so->detaching = 1;
      else
        left = o->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    if (detach) {
      KerSchedObjectCloseAttachments(so);
      left = o->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    if (left == 0) KerSchedObjectFinalDestruction(so);
    return;
  }
  if (o->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    TraceHandle(o, KER_E_TRACE_HANDLE_MNG_EVENT_DESTROY);
    KerHandleQueueRelease(o);
  }
}

void KerHandleUnrefById(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookup(handle);
  if (!o) return;
  KerHandleUnref(o);  // the lookup's reference
  KerHandleUnref(o);
}

int KerHandleCloseObject(KerHandleObject* o) {
  int32_t alive = o->AliveCount.load(std::memory_order_acquire);
  do {
    if (alive == 0) return 0;
  } while (!o->AliveCount.compare_exchange_weak(alive, alive - 1, std::memory_order_acq_rel));
  // A scheduled object that others still hold beside the caller (a sender keeping it to post to)
  // sees its end on its next run, where its links go down: that run comes now, not with the next
  // message. Held by the caller alone, it ends when the caller lets it go, as before.
  if (alive == 1 && o->type == KER_HANDLE_TYPE_SCHED_OBJECT && o->RefCount.load() > 2)
    KerSchedObjectWakeToEnd(static_cast<KerSchedObject*>(o));
  KerHandleUnref(o);
  return alive - 1 > 0;
}

int KerHandleClose(KER_T_HANDLE handle) {
  KerHandleObject* o = KerHandleLookup(handle);
  if (!o) return 0;
  int r = KerHandleCloseObject(o);
  KerHandleUnref(o);
  return r;
}

static void SendExportNotice(KerHandleObject* o, uint16_t id, const char* text) {
  KerLockGuard kernelLock;
  for (KerListNode* n = o->exportList.first; n; n = n->next) {
    auto* rec = static_cast<KerHandleExport*>(n->item);
    uint32_t len = text ? uint32_t(strlen(text)) + 1 : 0;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SYSTEM, id, len);
    if (len) memcpy(KerMessPayload(m), text, len);
    m->Len = len;
    KerMessSendFrom(m, rec->channel, o->handle);
  }
}

void KerHandleSetName(KerHandleObject* o, const char* name) {
  char* copy = CopyName(name);
  char* old = nullptr;
  {
    std::lock_guard guard(o->lock);
    old = o->name;
    o->name = copy;
  }
  free(old);
  SendExportNotice(o, KER_MESS_ENUM_SYSTEM_NAME_CHANGED, copy ? copy : "");
  TraceHandle(o, KER_E_TRACE_HANDLE_MNG_EVENT_SET_NAME);
}

int KerHandleGetName(KER_T_HANDLE handle, char buffer[KER_HANDLE_NAME_MAX + 1]) {
  if (handle == -1) {
    strcpy(buffer, "Kernel");
    return 0;
  }
  KerHandleObject* o = KerHandleLookup(handle);
  if (!o) {
    strcpy(buffer, "Invalid");
    return 0;
  }
  {
    std::lock_guard guard(o->lock);
    snprintf(buffer, KER_HANDLE_NAME_MAX + 1, "%s", o->name ? o->name : "Unknown");
  }
  KerHandleUnref(o);
  return 1;
}

void KerHandleExportAdd(KerHandleObject* o, KerHandleExport* rec, KER_T_HANDLE channel) {
  KerLockGuard kernelLock;
  KerListNodeInit(&rec->node, rec);
  rec->channel = channel;
  KerListPushBack(&o->exportList, &rec->node);
}

void KerHandleExportRemove(KerHandleExport* rec) {
  KerLockGuard kernelLock;
  KerListRemove(&rec->node);
}

// ---- iteration ----

static KerHandleObject* NextLive(KerHandleTypeRec* t, KerListNode* from) {
  for (KerListNode* n = from; n; n = n->next) {
    auto* o = static_cast<KerHandleObject*>(n->item);
    if (TryAddRef(o)) return o;
  }
  return nullptr;
}

KerHandleObject* KerHandleFirst(int32_t type) {
  KerHandleTypeRec* t = TypeRec(type);
  if (!t) return nullptr;
  t->iterating.fetch_add(1);
  std::lock_guard guard(t->lock);
  KerHandleObject* o = NextLive(t, t->live.first);
  return o;
}

KerHandleObject* KerHandleNext(KerHandleObject* o) {
  KerHandleTypeRec* t = TypeRec(o->type);
  KerHandleObject* next = nullptr;
  {
    std::lock_guard guard(t->lock);
    next = NextLive(t, o->typeNode.next);
  }
  KerHandleUnref(o);
  return next;
}

void KerHandleIterEnd(int32_t type, KerHandleObject* o) {
  KerHandleTypeRec* t = TypeRec(type);
  if (!t) return;
  if (o) KerHandleUnref(o);
  bool wake = false;
  {
    std::lock_guard guard(t->lock);
    if (t->iterating.fetch_sub(1) == 1 && t->release.first && g_ker->releasesPending.exchange(1) == 0)
      wake = true;
  }
  if (wake) KerKernelEventSet();
}

// ---- deferred release (kernel thread) ----

// Releases objects of one type, oldest first; false when the deadline stopped it with work left.
static bool ReapType(int32_t type, uint32_t deadlineMs) {
  KerHandleTypeRec* t = &g_ker->types[type];
  for (;;) {
    KerHandleObject* o = nullptr;
    {
      std::lock_guard guard(t->lock);
      if (t->iterating.load() != 0 || !t->release.first)
        return true;  // an ending iteration raises the pending flag again
      o = static_cast<KerHandleObject*>(KerListPopFront(&t->release));
      t->releaseCount--;
      KerListRemove(&o->typeNode);
    }

    if (t->destroy) t->destroy(o);
    if (type == KER_HANDLE_TYPE_THREAD || type == KER_HANDLE_TYPE_SCHED_OBJECT ||
        type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) {
      SendExportNotice(o, KER_MESS_ENUM_SYSTEM_OBJECT_GONE, nullptr);
      KerLockGuard kernelLock;
      while (KerListPopFront(&o->exportList)) {
      }
    }
    free(o->name);
    o->name = nullptr;
    // A lookup in progress holds the slot.
    for (KerBackOff lookupWait; !KerHandleSlotsRelease(&g_ker->slots, o->handle);) lookupWait.Wait();
    if (o->Free) o->Free(o);
    if (deadlineMs && int32_t(KerNowMs() - deadlineMs) >= 0) {
      std::lock_guard guard(t->lock);
      return t->release.first == nullptr;
    }
  }
}

void KerHandleReapAll(uint32_t deadlineMs) {
  while (g_ker->releasesPending.exchange(0)) {
    for (int32_t type = 0; type < 5; ++type) {
      if (!ReapType(type, deadlineMs)) {
        g_ker->releasesPending.store(1);
        KerKernelEventSet();
        return;
      }
    }
  }
}
