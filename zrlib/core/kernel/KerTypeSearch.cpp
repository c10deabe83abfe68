// The service-type search: the first question for a service type creates a search entry that the
// kernel thread "KerTypeSearch" keeps for the rest of the run. It searches for a provider with the
// port-search protocol, follows the provider's ready state and tells every waiting asker once a ready
// provider is known. Askers that end while they wait are forgotten: a kernel thread is followed with
// a watch, a scheduled object with a "SchedObjMon" scheduled object linked to it.
#include <cstring>
#include <mutex>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/KerInternal.h"

namespace {

constexpr uint32_t kDbType = 26;
// kSearchItem carries only the item pointer. kMonitorAsker carries the pointer and, at payload
// offset 8, the asker's handle.
constexpr uint16_t kSearchItem = 0, kMonitorAsker = 1;

struct Item;

// One asker waiting for a provider, owned by its item's Waiting list. The id lets a late callback
// name the request without keeping a pointer that may already be freed.
struct Request {
  KerListNode node;
  Item* item;
  uint64_t id;
  KER_T_HANDLE asker;
  KerMess* notify;
  int monitored;     // 0 none yet, 1 a watch on the asker thread, 2 a "SchedObjMon" object
  KerWatch watch;    // monitored 1; user[0] = the request
  KER_T_HANDLE mon;  // monitored 2
};

// One searched service type. Items stay in the table until KerTypeSearchFree, so watches and
// messages can carry raw pointers to them.
struct Item {
  uint32_t TypeId;  // first: the hash key
  KER_T_HANDLE Handle;
  KerHashEntry entry;
  KerList Waiting;
  KerWatch Watch;
};

// The lock is recursive because a callback can run on a thread that already holds it: MonitorAsker
// keeps it across SchedObjMonCreate, which may call AskerObjectGone before returning, and that
// locks again.
struct TypeSearch {
  std::recursive_mutex lock;
  KerHash table;
  KER_T_HANDLE thread = 0;
  uint64_t nextId = 0;
};

TypeSearch* g_search = nullptr;

TypeSearch* Search() {
  // The kernel lock keeps two simultaneous first askers from each building a table.
  KerLockGuard kernelLock;
  if (!g_search) {
    g_search = new TypeSearch();
    KerHashInit(&g_search->table, 32, KerKeyItem, KerCmpU32,
                [](const void* key) { return *static_cast<const uint32_t*>(key); });
  }
  TypeSearch* s = g_search;
  return s;
}

// Ends a request: the type-search lock is held; on the "KerTypeSearch" thread when it has a watch.
void EndRequest(Request* r) {
  // Callers such as ItemReady have already popped the node; removing a node that is in no list
  // does nothing.
  KerListRemove(&r->node);
  KerMessRelease(r->notify);
  // The watch is embedded in the request, so it has to leave its list before the delete below.
  if (r->monitored == 1) KerWatchUnlink(&r->watch);
  // Closing the monitor ends in MonitorDestroy, which does not run the callback.
  if (r->monitored == 2) KerHandleClose(r->mon);
  delete r;
}

// ---- the item's watch on its provider ----

int ItemReady(KerWatch* w) {
  auto* item = reinterpret_cast<Item*>(w->user[0]);
  std::lock_guard<std::recursive_mutex> guard(g_search->lock);
  item->Handle = KER_T_HANDLE(w->target);
  // The provider's handle is given as the sender, so an asker learns from the notification itself
  // whom to talk to.
  while (auto* r = static_cast<Request*>(KerListPopFront(&item->Waiting))) {
    KerMessSendFrom(r->notify, r->asker, item->Handle);
    // The message has been handed to the send, so the field is cleared before EndRequest releases
    // what the request still holds.
    r->notify = nullptr;
    EndRequest(r);
  }
  return 1;
}

int ItemUnready(KerWatch* w) {
  auto* item = reinterpret_cast<Item*>(w->user[0]);
  std::lock_guard<std::recursive_mutex> guard(g_search->lock);
  item->Handle = KER_HANDLE_TYPE_INVALID;
  return 1;
}

void ItemLost(KerWatch* w) {
  auto* item = reinterpret_cast<Item*>(w->user[0]);
  {
    // The lock covers only the handle change; the new search starts after it is released.
    std::lock_guard<std::recursive_mutex> guard(g_search->lock);
    item->Handle = KER_HANDLE_TYPE_INVALID;
  }
  KerPortSearch(w, item->TypeId);
}

// The provider dropping this type counts as losing it: the handle is invalidated and the same type
// is searched again.
int ItemTypeRemoved(KerWatch* w, uint32_t) {
  ItemLost(w);
  return 1;
}

// Finding a provider does not answer anyone yet. Handle stays as it is until the ready query leads
// to ItemReady.
int ItemTypeFound(KerWatch* w, KER_T_HANDLE provider) {
  KerWatchHandle(w, provider);
  KerSendReadyQuery(provider);
  return 0;
}

const KerWatchOps kItemOps = {ItemReady, ItemUnready, ItemLost, ItemTypeRemoved, ItemTypeFound};

// ---- monitors of askers ----

int KeepWatch(KerWatch*) {
  return 1;
}

void AskerExit(KerWatch* w) {
  std::lock_guard<std::recursive_mutex> guard(g_search->lock);
  auto* r = reinterpret_cast<Request*>(w->user[0]);
  r->monitored = 0;  // the watch is off its list already
  EndRequest(r);
}

const KerWatchOps kAskerOps = {KeepWatch, KeepWatch, AskerExit, nullptr, nullptr};

// Walks every waiting list, with the lock held by the caller. Each id comes from a rising counter,
// so one whose request has ended matches nothing and gives null.
Request* RequestById(uint64_t id) {
  for (uint32_t b = 0; b < g_search->table.BucketCount; ++b)
    for (KerHashEntry* e = g_search->table.buckets[b]; e; e = e->next)
      for (KerListNode* n = static_cast<Item*>(e->item)->Waiting.first; n; n = n->next)
        if (static_cast<Request*>(n->item)->id == id) return static_cast<Request*>(n->item);
  return nullptr;
}

// A scheduled-object asker ended (or could not be watched): its request goes, when it is still there.
void AskerObjectGone(void* arg) {
  std::lock_guard<std::recursive_mutex> guard(g_search->lock);
  if (Request* r = RequestById(uint64_t(reinterpret_cast<uintptr_t>(arg)))) EndRequest(r);
}

// Takes the first request of this asker that has no monitor yet. An asker that asked twice for one
// type has two requests and two messages: the first message marks the first request, the second
// skips it and takes the other. When the request was answered meanwhile, nothing is found and
// nothing is done.
void MonitorAsker(Item* item, KER_T_HANDLE asker) {
  std::lock_guard<std::recursive_mutex> guard(g_search->lock);
  Request* r = nullptr;
  for (KerListNode* n = item->Waiting.first; n && !r; n = n->next) {
    auto* candidate = static_cast<Request*>(n->item);
    if (candidate->asker == asker && !candidate->monitored) r = candidate;
  }
  if (!r) return;
  KerHandleObject* o = KerHandleLookupAlive(asker);
  KerThread* t = KerAsThread(o);
  // Only a running thread gets a watch. Scheduled objects, ending threads and handles that are no
  // longer alive take the monitor path below.
  bool watchable = t && t->handle != -1 && t->state.load() == KER_TH_RUNNING;
  if (o) KerHandleUnref(o);
  if (watchable) {
    KerWatchDesc d;
    KerWatchDescInit(&d, &kAskerOps);
    d.user[0] = reinterpret_cast<uintptr_t>(r);
    KerWatchInit(&r->watch, &d);
    r->monitored = 1;
    KerWatchHandle(&r->watch, asker);
    return;
  }
  r->monitored = 2;
  // The id is passed instead of the pointer because the request may be answered and freed before
  // the callback runs.
  r->mon = SchedObjMonCreate(asker, AskerObjectGone, reinterpret_cast<void*>(uintptr_t(r->id)));
}

// ---- the "KerTypeSearch" thread ----

Item* ItemOf(KerMess* m) {
  Item* item = nullptr;
  // A payload too short for a pointer leaves null, which SearchHandler ignores.
  if (m->Len >= sizeof item) memcpy(&item, KerMessPayload(m), sizeof item);
  return item;
}

int SearchHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group != KER_MESS_GROUP_PRIVATE) return 0;
  Item* item = ItemOf(m);
  if (!item) return 0;
  if (m->Id == kSearchItem) {
    KerPortSearch(&item->Watch, item->TypeId);
  } else if (m->Id == kMonitorAsker && m->Len >= 16) {
    KER_T_HANDLE asker;
    memcpy(&asker, KerMessPayload(m) + 8, sizeof asker);
    MonitorAsker(item, asker);
  }
  return 0;
}

// Runs as the thread ends: drops the waiting requests and unlinks the watches, but leaves the
// items for KerTypeSearchFree.
void SearchDestroy(void*) {
  std::lock_guard<std::recursive_mutex> guard(g_search->lock);
  for (uint32_t b = 0; b < g_search->table.BucketCount; ++b)
    for (KerHashEntry* e = g_search->table.buckets[b]; e; e = e->next) {
      auto* item = static_cast<Item*>(e->item);
      while (auto* r = static_cast<Request*>(KerListPopFront(&item->Waiting))) EndRequest(r);
      KerWatchUnlink(&item->Watch);
    }
}

void SendToSearch(uint16_t id, Item* item, KER_T_HANDLE asker) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, id, 16);
  memcpy(KerMessPayload(m), &item, sizeof item);
  memcpy(KerMessPayload(m) + 8, &asker, sizeof asker);
  // The payload has room for 16 bytes: the pointer in bytes 0-7, the handle from byte 8. A search
  // message announces only the first 8.
  m->Len = id == kSearchItem ? 8 : 16;
  KerMessSend(m, g_search->thread);
}

// ---- "SchedObjMon" ----

struct Monitor {
  KER_T_HANDLE watched;
  KER_T_HANDLE self;
  // Set while held carries the reference taken in SchedObjMonCreate. MonitorDrop clears it, so the
  // reference is given back once, whichever event comes first.
  int holding;
  KerHandleObject* held;
  void (*callback)(void* arg);
  void* arg;
};

void MonitorDrop(Monitor* mon) {
  if (mon->holding) {
    mon->holding = 0;
    KerHandleUnref(mon->held);
    mon->held = nullptr;
  }
}

void MonitorFire(Monitor* mon) {
  MonitorDrop(mon);
  if (auto* cb = mon->callback) {
    // Cleared before the call, so the callback runs at most once even if a link-down follows the
    // private message.
    mon->callback = nullptr;
    cb(mon->arg);
  }
}

void MonitorDestroy(void* context) {
  auto* mon = static_cast<Monitor*>(context);
  MonitorDrop(mon);
  delete mon;
}

int MonitorMessage(void* context, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == 0) MonitorFire(static_cast<Monitor*>(context));
  return 0;
}

// From here the link itself reports the end of the watched object, so the reference is no longer
// needed.
int MonitorLinkUp(void* context, const KerLinkInfo*, void**) {
  MonitorDrop(static_cast<Monitor*>(context));
  return 0;
}

void MonitorLinkDown(void* context, KER_T_HANDLE, int32_t, void*) {
  MonitorFire(static_cast<Monitor*>(context));
}

// Ends the monitor through its own message queue, so MonitorFire runs in the object's handler and
// not inside the caller.
void EndMonitorNow(KER_T_HANDLE monitor) {
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, 0, 0), monitor, KerGetThreadHandle());
}

}  // namespace

// Calls callback(arg) once when the watched object ends or cannot be linked. The caller closes the
// returned handle; 0 means that no monitor exists and the callback has already run.
KER_T_HANDLE SchedObjMonCreate(KER_T_HANDLE watched, void (*callback)(void* arg), void* arg) {
  auto* mon = new Monitor{watched, 0, 0, nullptr, callback, arg};
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "SchedObjMon";
  d.Ops = KerSchedObjectOps{MonitorDestroy, MonitorMessage, MonitorLinkUp, MonitorLinkDown};
  d.Context = mon;
  mon->self = KerSchedObjectCreate(&d);
  if (!mon->self) {
    delete mon;
    callback(arg);
    return 0;
  }
  KerHandleObject* o = KerHandleLookupAlive(watched);
  KerSchedObject* so = KerAsSched(o);
  if (so && o->type == KER_HANDLE_TYPE_SCHED_OBJECT && so->context) {
    // The lookup's reference passes to the monitor and keeps the watched object's record while the
    // link is being set up.
    mon->held = o;
    mon->holding = 1;
    KerLinkEnd a, b;
    KerLinkEndInit(&a, mon->self);
    KerLinkEndInit(&b, watched);
    a.Kind = b.Kind = 0xFF00;
    KerLinkOptions options{};
    // The handle travels instead of the Monitor pointer, so a refusal that arrives after the
    // monitor is freed touches no dead memory.
    options.User = reinterpret_cast<void*>(uintptr_t(uint32_t(mon->self)));
    options.Refused = [](void* user, const KerLinkOutcome*) {
      EndMonitorNow(KER_T_HANDLE(uint32_t(reinterpret_cast<uintptr_t>(user))));
    };
    if (KerLinkCreate(&a, &b, &options)) return mon->self;
  } else if (o) {
    KerHandleUnref(o);
  }
  // Reached when the link could not be created or the target is no live scheduled object; the
  // monitor then reports the end at once.
  EndMonitorNow(mon->self);
  return mon->self;
}

// Returns the known handle at once, or 0 after queueing a request whose notify message is sent
// when a provider becomes ready.
KER_T_HANDLE KerTypeSearchFind(uint32_t typeId, KerNotifyId notify) {
  TypeSearch* s = Search();
  std::lock_guard<std::recursive_mutex> guard(s->lock);
  auto* item = static_cast<Item*>(KerHashFind(&s->table, &typeId));
  if (!item) {
    if (!s->thread) {
      KerThreadDesc d;
      KerThreadDescInit(&d);
      d.Handler = SearchHandler;
      d.Destroy = SearchDestroy;
      d.Kind = KerThreadKind_POOLED;
      d.Name = "KerTypeSearch";
      s->thread = KerThreadCreate(&d);
    }
    item = new Item();
    item->TypeId = typeId;
    item->Handle = 0;
    KerHashEntryInit(&item->entry, item);
    KerListInit(&item->Waiting);
    KerWatchDesc wd;
    KerWatchDescInit(&wd, &kItemOps);
    wd.user[0] = reinterpret_cast<uintptr_t>(item);
    KerWatchInit(&item->Watch, &wd);
    // The item enters the table before its search message goes out; later askers for this type
    // share it and start no second search.
    KerHashInsert(&s->table, &item->entry);
    SendToSearch(kSearchItem, item, 0);
  }
  if (item->Handle != 0) return item->Handle;
  auto* r = new Request();
  KerListNodeInit(&r->node, r);
  r->item = item;
  r->id = ++s->nextId;
  r->asker = KerGetCurrentHandle();
  r->notify = KerMessNew(notify.Group, notify.Id, 0);
  // Queued before the message is sent, so that MonitorAsker can find the request.
  KerListPushBack(&item->Waiting, &r->node);
  SendToSearch(kMonitorAsker, item, r->asker);
  return 0;
}

KER_T_HANDLE KerTypeSearchFindDb(KerNotifyId notify) {
  return KerTypeSearchFind(kDbType, notify);
}

// Deletes the lock together with the table, so no other thread may still be using the search.
// Watches and monitors are not undone here; SearchDestroy does that.
void KerTypeSearchFree() {
  TypeSearch* s = g_search;
  if (!s) return;
  KerHashClear(&s->table, [](void* p) {
    auto* item = static_cast<Item*>(p);
    while (auto* r = static_cast<Request*>(KerListPopFront(&item->Waiting))) {
      KerMessRelease(r->notify);
      delete r;
    }
    delete item;
  });
  KerHashFree(&s->table);
  g_search = nullptr;
  delete s;
}
