// Change subscriptions: per-table subscriber lists by event bit, the notification fan-out, the client
// queues that keep the answers of a module in notification order, and the handle monitor.
#include "zrlib/db/db/DbSubscribe.h"

#include <strings.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "zrlib/db/db/DbItfInternal.h"

struct DbTableSubs;

struct DbSubscriber {
  KER_T_HANDLE Handle;
  uint16_t Group;
  uint16_t MessageId;
  DbTableSubs* Owner;
  uint32_t Events = 0;
  uint32_t Filter = 0;
  DbSubscriberQueue* Queue = nullptr;
};

struct DbTableSubs {
  const DbTable* Table;
  std::mutex Lock;  // guards everything below
  std::map<std::tuple<KER_T_HANDLE, uint16_t, uint16_t>, DbSubscriber*> Tree;
  std::vector<DbSubscriber*> Lists[32];  // per event bit, in subscription order
  uint32_t Union = 0;
};

// The messages parked for one notification number and how far its chains have come.
struct DbParkSlot {
  int32_t Num;
  std::vector<KerMess*> Parked;
  int32_t Extra = 0;      // forwarded chains started minus ended
  uint32_t DoneSeen = 0;  // the notification's own handling ended
};

struct DbSubscriberQueue {
  DbModule* Module;
  KER_T_HANDLE Client;
  int32_t Refs = 0;                                                // guarded by DbSubState::QueueLock
  std::vector<std::pair<uint16_t, const DbTable*>> Subscriptions;  // guarded by QueueLock
  std::atomic<int32_t> Counter{0};
  std::mutex Lock;  // guards the fields below
  int32_t LastDone = 0;
  // The running number (LastDone + 1): forwarded chains open, and whether its own handling ended.
  int32_t Open = 0;
  uint32_t RootDone = 0;
  std::deque<DbParkSlot> Slots;  // ascending numbers above the running one
};

struct DbWatchItem {
  uint32_t Group;
  uint32_t Id;
  uint32_t Subscriber;
  uint64_t Table;
  bool operator==(const DbWatchItem& o) const {
    return Group == o.Group && Id == o.Id && Subscriber == o.Subscriber && Table == o.Table;
  }
};

struct DbWatchEntry {
  KerWatch Watch;
  KER_T_HANDLE Handle;
  uint32_t Serial = 0;  // tells this entry's link from an earlier one of the same handle
  uint32_t Linked = 0;  // 0: a kernel watch; 1: "DbItfHandleMon" is linked to the handle; 2: neither
  std::vector<DbWatchItem> Items;
};
// A link of "DbItfHandleMon" being made: the refusal names the entry it was made for.
struct DbLinkAttempt {
  DbItf* Itf;
  KER_T_HANDLE Handle;
  uint32_t Serial;
};

struct DbSubState {
  DbItf* Itf;
  std::atomic<uint32_t> Closed{0};
  std::mutex TablesLock;  // guards Tables
  std::map<const DbTable*, DbTableSubs*> Tables;
  std::mutex QueueLock;  // the module lock: guards Queues and every queue's Refs and Subscriptions
  std::map<std::pair<DbModule*, KER_T_HANDLE>, DbSubscriberQueue*> Queues;
  std::atomic<uint32_t> SubscriberCount{0};
  // Handle monitor: touched on the DBItf thread only.
  std::map<KER_T_HANDLE, DbWatchEntry*> Watches;
  KER_T_HANDLE MonHandle = 0;  // the "DbItfHandleMon" object, made at its first link
  uint32_t NextSerial = 0;
  std::map<DbLinkAttempt*, std::unique_ptr<DbLinkAttempt>> Attempts;
};

namespace {

struct SubscriptionSummary {
  const DbTable* Table;
  uint32_t NewMask;
  uint32_t OldMask;
};

DbSubState* StateOf(DbItf* itf) {
  return itf ? itf->Subs : nullptr;
}

DbTableSubs* TableSubs(DbSubState* st, const DbTable* table, bool create) {
  std::lock_guard guard(st->TablesLock);
  auto it = st->Tables.find(table);
  if (it != st->Tables.end()) return it->second;
  if (!create) return nullptr;
  auto* t = new DbTableSubs();
  t->Table = table;
  st->Tables[table] = t;
  return t;
}

int32_t TellConnector(DbItf* itf, const DbTable* table, uint32_t newMask, uint32_t oldMask) {
  uint32_t slot = table->Slot < 2 ? table->Slot : 0;
  DbSlot& s = itf->Slots[slot];
  if (!s.Ops || !s.Ops->SubscriptionsChanged) return 0;
  SubscriptionSummary summary{table, newMask, oldMask};
  return s.Ops->SubscriptionsChanged(s.Instance, &summary, itf);
}

KerMess* MngMess(uint16_t id) {
  return KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, id, 64);
}

// SUBSCRIBER_HANDLE_MONITOR_ON/OFF for a subscriber, to the DBItf thread.
void MonitorSend(DbItf* itf, uint16_t id, KER_T_HANDLE watched, const DBITF_S_SUBSCRIBER_MSGID& item) {
  KerMess* m = MngMess(id);
  uint32_t h = uint32_t(watched);
  KerMessAddIe(&m, &h, DB_ITF_IE_SUBSCRIBER_HANDLE, 4);
  KerMessAddIe(&m, &item, DB_ITF_IE_SUBSCRIBER_MSGID, sizeof item);
  KerMessSendFrom(m, itf->Thread, KerGetCurrentHandle());
}

// What is watched for a subscriber: its client, else its handle unless that is the DBItf thread.
KER_T_HANDLE WatchedHandle(DbItf* itf, const DbSubscriber* sub) {
  if (sub->Queue) return sub->Queue->Client;
  return sub->Handle == itf->Thread ? 0 : sub->Handle;
}

DBITF_S_SUBSCRIBER_MSGID ItemOf(const DbSubscriber* sub) {
  DBITF_S_SUBSCRIBER_MSGID item{};
  item.Group = sub->Group;
  item.Id = sub->MessageId;
  item.Subscriber = uint32_t(sub->Handle);
  item.Table = reinterpret_cast<uint64_t>(sub->Owner->Table);
  return item;
}

DbSubscriberQueue* QueueFindOrCreate(DbSubState* st, DbModule* module, KER_T_HANDLE client) {
  std::lock_guard guard(st->QueueLock);
  DbSubscriberQueue*& q = st->Queues[{module, client}];
  if (!q) {
    q = new DbSubscriberQueue();
    q->Module = module;
    q->Client = client;
  }
  q->Refs++;
  return q;
}

void QueueFree(DbSubscriberQueue* q) {
  for (DbParkSlot& slot : q->Slots)
    for (KerMess* m : slot.Parked) KerMessRelease(m);
  delete q;
}

void QueueRelease(DbSubState* st, DbSubscriberQueue* q) {
  {
    std::lock_guard guard(st->QueueLock);
    if (--q->Refs > 0) return;
    st->Queues.erase({q->Module, q->Client});
  }
  QueueFree(q);
}

// Frees a subscriber that has no events left. Table lock held.
void SubscriberFree(DbItf* itf, DbTableSubs* t, DbSubscriber* sub, bool tellMonitor) {
  for (auto& list : t->Lists)
    for (auto it = list.begin(); it != list.end(); ++it)
      if (*it == sub) {
        list.erase(it);
        break;
      }
  t->Tree.erase({sub->Handle, sub->Group, sub->MessageId});
  DbSubState* st = StateOf(itf);
  if (tellMonitor) {
    if (KER_T_HANDLE watched = WatchedHandle(itf, sub))
      MonitorSend(itf, DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_OFF, watched, ItemOf(sub));
  }
  if (DbSubscriberQueue* q = sub->Queue) {
    {
      std::lock_guard guard(st->QueueLock);
      auto& subs = q->Subscriptions;
      for (auto it = subs.begin(); it != subs.end(); ++it)
        if (it->first == sub->MessageId && it->second == t->Table) {
          subs.erase(it);
          break;
        }
    }
    QueueRelease(st, q);
  }
  st->SubscriberCount.fetch_sub(1);
  delete sub;
}

// Removes event bits of a subscriber. Table lock held; returns the union mask before.
void EventsRemove(DbItf* itf, DbTableSubs* t, DbSubscriber* sub, uint32_t events, bool tellMonitor) {
  for (uint32_t bit = 0; bit < 32; ++bit) {
    uint32_t b = 1u << bit;
    if (!(events & b) || !(sub->Events & b)) continue;
    auto& list = t->Lists[bit];
    for (auto it = list.begin(); it != list.end(); ++it)
      if (*it == sub) {
        list.erase(it);
        break;
      }
    if (list.empty()) t->Union &= ~b;
    sub->Events &= ~b;
  }
  if (sub->Events == 0) SubscriberFree(itf, t, sub, tellMonitor);
}

bool KeyPasses(const DBITF_S_EVENT_KEY* key, uint32_t filter) {
  if (key->Tc == DBITF_E_TC_VALID) return true;
  return filter == 0 ? key->Tc == DBITF_E_TC_MODIFIED : key->Tc == DBITF_E_TC_INVALID;
}

// The worker's handle, or the caller's when not on a worker.
KER_T_HANDLE SenderHandle() {
  return KerGetCurrentHandle();
}

// Sends a message to the client of a queue; when the client is gone, its subscriptions go too.
void ClientSend(DbItf* itf, DbSubscriberQueue* q, KerMess* m) {
  m->Flags &= ~uint32_t(KER_MESS_F_BROADCAST);
  if (KerMessSendFrom(m, q->Client, SenderHandle())) return;
  KerMess* gone = MngMess(DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_DESTROYED);
  uint32_t h = uint32_t(q->Client);
  KerMessAddIe(&gone, &h, DB_ITF_IE_SUBSCRIBER_HANDLE, 4);
  KerMessSendFrom(gone, itf->Thread, SenderHandle());
}

DbParkSlot& SlotFor(DbSubscriberQueue* q, int32_t n) {
  auto it = q->Slots.begin();
  while (it != q->Slots.end() && it->Num < n) ++it;
  if (it != q->Slots.end() && it->Num == n) return *it;
  DbParkSlot slot;
  slot.Num = n;
  return *q->Slots.insert(it, std::move(slot));
}

// Number n is complete: send what waits for the following numbers until one is still running.
// Queue lock held.
void Complete(DbItf* itf, DbSubscriberQueue* q, int32_t n) {
  for (;;) {
    if (q->Slots.empty() || q->Slots.front().Num != n + 1) {
      q->Open = 0;
      q->RootDone = 0;
      break;
    }
    DbParkSlot slot = std::move(q->Slots.front());
    q->Slots.pop_front();
    for (KerMess* m : slot.Parked) ClientSend(itf, q, m);
    if (slot.Extra != 0 || !slot.DoneSeen) {
      q->Open = slot.Extra;
      q->RootDone = slot.DoneSeen;
      break;
    }
    ++n;
  }
  q->LastDone = n;
}

// Chains started for number n (forwarded messages about to be posted).
void QueueStarted(DbSubscriberQueue* q, int32_t n, int32_t count) {
  std::lock_guard guard(q->Lock);
  if (n <= q->LastDone) return;
  if (n == q->LastDone + 1)
    q->Open += count;
  else
    SlotFor(q, n).Extra += count;
}

}  // namespace

void DbModSubscriberQueuePost(DbItf* itf, DbSubscriberQueue* q, KerMess* m, int32_t n) {
  std::lock_guard guard(q->Lock);
  if (n <= q->LastDone + 1) {
    ClientSend(itf, q, m);
    return;
  }
  SlotFor(q, n).Parked.push_back(m);
}

int DbModSubscriberQueuePostCurrent(KerMess* m) {
  DbModContext* w = DbModCurrent();
  if (!w || !w->Bound) {
    KerMessRelease(m);
    return 0;
  }
  DbModSubscriberQueuePost(w->Itf, w->Bound, m, w->Num);
  return 1;
}

namespace {

// One chain of number n ended: the notification's own handling (root) or a forwarded message;
// refused counts forwarded posts that were counted as started but never arrived.
void DbModSubscriberQueueDone(DbItf* itf, DbSubscriberQueue* q, int32_t n, bool root, int32_t refused) {
  std::lock_guard guard(q->Lock);
  if (n <= q->LastDone) return;  // a number completes once
  int32_t delta = (root ? 0 : -1) - refused;
  if (n != q->LastDone + 1) {
    DbParkSlot& slot = SlotFor(q, n);
    slot.Extra += delta;
    if (root) slot.DoneSeen = 1;
    return;
  }
  q->Open += delta;
  if (root) q->RootDone = 1;
  if (!q->RootDone || q->Open != 0) return;
  Complete(itf, q, n);
}

void Flush(DbModContext* w) {
  DbSubscriberQueue* q = w->Bound;
  DbItf* itf = w->Itf;
  std::vector<KerMess*> forwards;
  forwards.swap(w->Forwards);
  // The forwarded chains count before any of them can run and end on another worker.
  if (!forwards.empty()) QueueStarted(q, w->Num, int32_t(forwards.size()));
  int32_t refused = 0;
  for (KerMess* m : forwards)
    if (!KerMessSendFrom(m, itf->Thread, itf->Thread)) refused++;
  DbModSubscriberQueueDone(itf, q, w->Num, !w->Forwarded, refused);
}

void Unbind(DbModContext* w) {
  DbSubState* st = StateOf(w->Itf);
  if (w->Bound && st) QueueRelease(st, w->Bound);
  w->Bound = nullptr;
  w->Num = 0;
  w->Forwarded = 0;
}

bool FromDbItf(DbItf* itf, KER_T_HANDLE src) {
  if (src == itf->Thread) return true;
  std::lock_guard guard(itf->WorkerLock);
  return itf->WorkerHandles.count(src) != 0;
}

// ---- handle monitor ----

void HandleDestroyed(DbItf* itf, KER_T_HANDLE handle);

void WatchExit(KerWatch* watch) {
  auto* itf = reinterpret_cast<DbItf*>(watch->user[1]);
  HandleDestroyed(itf, KER_T_HANDLE(watch->user[0]));
}

const KerWatchOps kWatchOps = {nullptr, nullptr, WatchExit, nullptr, nullptr};

void EntryFree(DbSubState* st, DbWatchEntry* e) {
  if (e->Linked == 1)
    KerLinkBreak(st->MonHandle, e->Handle);
  else if (e->Linked == 0)
    KerWatchUnlink(&e->Watch);
  st->Watches.erase(e->Handle);
  delete e;
}

// ---- the "DbItfHandleMon" object: a scheduled object of the DBItf thread that stands at the far
// end of a link to each watched object, and reports the end of a link to the DBItf thread ----

struct DbHandleMon {
  DbItf* Itf;
  KER_T_HANDLE Handle;
};

int MonLinkUp(void*, const KerLinkInfo* info, void** user) {
  uint32_t serial = 0;
  if (info->UserData && info->UserLen >= 4) memcpy(&serial, info->UserData, 4);
  *user = reinterpret_cast<void*>(uintptr_t(serial));
  return 0;
}

void MonLinkDown(void* context, KER_T_HANDLE peer, int32_t, void* user) {
  auto* mon = static_cast<DbHandleMon*>(context);
  KerMess* m = KerMessNew(KER_MESS_GROUP_DB_ITF_MNG, DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_DESTROYED, 16);
  uint32_t h = uint32_t(peer);
  KerMessAddIe(&m, &h, DB_ITF_IE_SUBSCRIBER_HANDLE, 4);
  // Which link went down: an entry made again for the same handle has a later serial.
  m->UserData = user;
  KerMessSendFrom(m, mon->Itf->Thread, mon->Handle);
}

void MonDestroy(void* context) {
  delete static_cast<DbHandleMon*>(context);
}

KER_T_HANDLE MonHandle(DbItf* itf, DbSubState* st) {
  if (st->MonHandle) return st->MonHandle;
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "DbItfHandleMon";
  d.Owner = KER_OWNER_CURRENT;
  KerSchedObjectOpsInit(&d.Ops);
  d.Ops.Destroy = MonDestroy;
  d.Ops.LinkUp = MonLinkUp;
  d.Ops.LinkDown = MonLinkDown;
  auto* mon = new DbHandleMon{itf, 0};
  d.Context = mon;
  // Its first message (a link) can only come after this call returns, on the same thread.
  st->MonHandle = KerSchedObjectCreate(&d);
  if (!st->MonHandle) delete mon;
  else mon->Handle = st->MonHandle;
  return st->MonHandle;
}

void WatchStart(DbItf* itf, DbWatchEntry* e) {
  KerWatchDesc desc;
  KerWatchDescInit(&desc, &kWatchOps);
  desc.user[0] = uintptr_t(uint32_t(e->Handle));
  desc.user[1] = reinterpret_cast<uintptr_t>(itf);
  KerWatchInit(&e->Watch, &desc);
  KerWatchHandle(&e->Watch, e->Handle);
  e->Linked = 0;
}

void LinkRefused(void* user, const KerLinkOutcome*);
void LinkEstablished(void* user) {
  auto* a = static_cast<DbLinkAttempt*>(user);
  StateOf(a->Itf)->Attempts.erase(a);
}

// Threads end with a kernel notice that a watch hears, remote objects through their channel; any
// other object is followed by a link, whose end it cannot leave unreported.
bool LinkStart(DbItf* itf, DbWatchEntry* e, int32_t type) {
  if (type == KER_HANDLE_TYPE_THREAD || type == KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT) return false;
  DbSubState* st = StateOf(itf);
  KER_T_HANDLE mon = MonHandle(itf, st);
  if (!mon) return false;
  auto attempt = std::make_unique<DbLinkAttempt>(DbLinkAttempt{itf, e->Handle, e->Serial});
  KerLinkEnd a, b;
  KerLinkEndInit(&a, mon);
  KerLinkEndInit(&b, e->Handle);
  b.UserData = &e->Serial;  // goes to the monitor's LinkUp
  b.UserLen = 4;
  KerLinkOptions options{attempt.get(), LinkEstablished, LinkRefused};
  if (!KerLinkCreate(&a, &b, &options)) return false;
  DbLinkAttempt* key = attempt.get();
  st->Attempts[key] = std::move(attempt);
  e->Linked = 1;
  return true;
}

void HandleDestroyed(DbItf* itf, KER_T_HANDLE handle) {
  DbSubState* st = StateOf(itf);
  auto it = st->Watches.find(handle);
  if (it == st->Watches.end()) return;
  DbWatchEntry* e = it->second;
  std::vector<DbWatchItem> items;
  items.swap(e->Items);
  EntryFree(st, e);
  if (st->Closed.load()) return;
  uint32_t h = uint32_t(handle);
  for (const DbWatchItem& item : items) {
    KerMess* m;
    if (item.Table) {
      m = MngMess(DB_ITF_MNG_UNSUBSCRIBE_HANDLE_REQ);
      KerMessAddIe(&m, &h, DB_ITF_IE_SUBSCRIBER_HANDLE, 4);
      DBITF_S_SUBSCRIBER_MSGID msgid{item.Group, item.Id, item.Subscriber, 0, item.Table};
      KerMessAddIe(&m, &msgid, DB_ITF_IE_SUBSCRIBER_MSGID, sizeof msgid);
    } else {
      m = KerMessNew(uint16_t(item.Group), uint16_t(item.Id), 16);
      KerMessAddIe(&m, &h, IE_THREAD_HANDLE, 4);
    }
    KerMessSendFrom(m, itf->Thread, itf->Thread);
  }
}

// A link that cannot be made drops the entry: a plain watch hears at once that the handle is gone
// (for it nothing can say otherwise later), a subscription is simply not watched.
void LinkRefused(void* user, const KerLinkOutcome*) {
  auto* a = static_cast<DbLinkAttempt*>(user);
  DbItf* itf = a->Itf;
  KER_T_HANDLE handle = a->Handle;
  uint32_t serial = a->Serial;
  DbSubState* st = StateOf(itf);
  st->Attempts.erase(a);
  auto it = st->Watches.find(handle);
  if (it == st->Watches.end() || it->second->Serial != serial) return;
  DbWatchEntry* e = it->second;
  std::vector<DbWatchItem> items;
  items.swap(e->Items);
  e->Linked = 2;  // the kernel broke the half-made link itself
  EntryFree(st, e);
  if (st->Closed.load()) return;
  uint32_t h = uint32_t(handle);
  for (const DbWatchItem& item : items) {
    if (item.Table) continue;
    KerMess* m = KerMessNew(uint16_t(item.Group), uint16_t(item.Id), 16);
    KerMessAddIe(&m, &h, IE_THREAD_HANDLE, 4);
    KerMessSendFrom(m, itf->Thread, itf->Thread);
  }
}

void MonitorOn(DbItf* itf, KER_T_HANDLE handle, const DBITF_S_SUBSCRIBER_MSGID& msgid) {
  DbSubState* st = StateOf(itf);
  if (handle == itf->Thread || handle == 0) return;
  DbWatchItem item{msgid.Group, msgid.Id, msgid.Subscriber, msgid.Table};
  auto it = st->Watches.find(handle);
  DbWatchEntry* e = it == st->Watches.end() ? nullptr : it->second;
  if (!e) {
    KerHandleObject* o = KerHandleLookup(handle);
    // A thread that has ended keeps its handle a while after its end went out to the watchers:
    // a watch set now would never hear it, so it counts as gone.
    int exitCode = 0;
    if (o && KerThreadExitCode(handle, &exitCode)) {
      KerHandleUnref(o);
      o = nullptr;
    }
    if (!o) {
      // Already gone: a plain watch hears it at once; a subscription is simply not watched.
      if (!item.Table) {
        KerMess* m = KerMessNew(uint16_t(item.Group), uint16_t(item.Id), 16);
        uint32_t h = uint32_t(handle);
        KerMessAddIe(&m, &h, IE_THREAD_HANDLE, 4);
        KerMessSendFrom(m, itf->Thread, itf->Thread);
      } else {
        KerMess* m = MngMess(DB_ITF_MNG_UNSUBSCRIBE_HANDLE_REQ);
        uint32_t h = uint32_t(handle);
        KerMessAddIe(&m, &h, DB_ITF_IE_SUBSCRIBER_HANDLE, 4);
        KerMessAddIe(&m, &msgid, DB_ITF_IE_SUBSCRIBER_MSGID, sizeof msgid);
        KerMessSendFrom(m, itf->Thread, itf->Thread);
      }
      return;
    }
    int32_t type = o->type;
    KerHandleUnref(o);
    e = new DbWatchEntry();
    e->Handle = handle;
    e->Serial = ++st->NextSerial;
    if (!LinkStart(itf, e, type)) WatchStart(itf, e);
    st->Watches[handle] = e;
  }
  for (const DbWatchItem& have : e->Items)
    if (have == item) return;
  e->Items.push_back(item);
}

void MonitorOff(DbItf* itf, KER_T_HANDLE handle, const DBITF_S_SUBSCRIBER_MSGID& msgid) {
  DbSubState* st = StateOf(itf);
  auto it = st->Watches.find(handle);
  if (it == st->Watches.end()) return;
  DbWatchEntry* e = it->second;
  for (auto i = e->Items.begin(); i != e->Items.end(); ++i)
    if (i->Table == msgid.Table && i->Group == msgid.Group && i->Id == msgid.Id) {
      e->Items.erase(i);
      break;
    }
  if (e->Items.empty()) EntryFree(st, e);
}

uint32_t U32Ie(KerMess* m, int32_t id) {
  void* p = KerMessFindIe(m, id);
  uint32_t v = 0;
  if (p && uint32_t(KerIeHeader(p)->Len) >= 4) memcpy(&v, p, 4);
  return v;
}

bool MsgIdIe(KerMess* m, DBITF_S_SUBSCRIBER_MSGID* out) {
  void* p = KerMessFindIe(m, DB_ITF_IE_SUBSCRIBER_MSGID);
  if (!p || uint32_t(KerIeHeader(p)->Len) < sizeof *out) return false;
  memcpy(out, p, sizeof *out);
  return true;
}

}  // namespace

// ---- state ----

DbSubState* DbSubStateCreate(DbItf* itf) {
  auto* st = new DbSubState();
  st->Itf = itf;
  return st;
}

void DbSubStateDestroy(DbSubState* st) {
  if (!st) return;
  for (auto& [table, t] : st->Tables) {
    for (auto& [key, sub] : t->Tree) delete sub;
    delete t;
  }
  for (auto& [key, q] : st->Queues) QueueFree(q);
  for (auto& [handle, e] : st->Watches) {
    if (e->Linked == 0) KerWatchUnlink(&e->Watch);
    delete e;
  }
  if (st->MonHandle) KerHandleClose(st->MonHandle);
  delete st;
}

uint32_t DbSubscriberQueueCount(DbItf* itf) {
  DbSubState* st = StateOf(itf);
  std::lock_guard guard(st->QueueLock);
  return uint32_t(st->Queues.size());
}

uint32_t DbSubscriberCount(DbItf* itf) {
  return StateOf(itf)->SubscriberCount.load();
}

// ---- subscribing ----

int32_t DbSubscriptionAdd(DbItf* itf, const DbSubscribeReq* req) {
  DbSubState* st = StateOf(itf);
  if (!st || st->Closed.load()) return DBITF_E_RESULT_IMPROPER_STATE;
  if (!req->Table || !(req->Table->Flags & DB_TABLE_F_SUBSCRIBABLE)) return DBITF_E_RESULT_NO_SUCH_TABLE;
  DbTableSubs* t = TableSubs(st, req->Table, true);
  std::lock_guard guard(t->Lock);
  auto key = std::make_tuple(req->Subscriber, req->Group, req->MessageId);
  auto found = t->Tree.find(key);
  DbSubscriber* sub = found == t->Tree.end() ? nullptr : found->second;
  if (sub && sub->Queue && req->Client != sub->Queue->Client) return DBITF_E_RESULT_SUBSCRIBE_ANOTHER_QUEUE;
  if (!sub) {
    sub = new DbSubscriber{req->Subscriber, req->Group, req->MessageId, t};
    t->Tree[key] = sub;
    st->SubscriberCount.fetch_add(1);
    if (req->Client) {
      DbModule* module = req->Group < kDbModuleTableSize ? itf->Table[req->Group] : nullptr;
      if (module) {
        sub->Queue = QueueFindOrCreate(st, module, req->Client);
        std::lock_guard qguard(st->QueueLock);
        sub->Queue->Subscriptions.push_back({req->MessageId, req->Table});
      }
    }
    if (KER_T_HANDLE watched = WatchedHandle(itf, sub))
      MonitorSend(itf, DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_ON, watched, ItemOf(sub));
  }
  sub->Filter = req->Filter ? *req->Filter : 0;
  uint32_t oldUnion = t->Union;
  uint32_t added = req->Events & ~sub->Events;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if (!(added & (1u << bit))) continue;
    t->Lists[bit].push_back(sub);
    t->Union |= 1u << bit;
  }
  sub->Events |= req->Events;
  int32_t result = DBITF_E_RESULT_OK;
  if (t->Union != oldUnion) {
    result = TellConnector(itf, req->Table, t->Union, oldUnion);
    if (result != 0) EventsRemove(itf, t, sub, added, true);
  }
  return result;
}

int32_t ApiDbItfSubscribeValue(DbItf* itf, const DbTable* table, uint32_t events, uint16_t messageId,
                               KER_T_HANDLE client, const uint32_t* filter) {
  const DbModDesc* module = ApiDbItfCurrentModule();
  if (!module) return DBITF_E_RESULT_NOT_ALLOWED_HERE;
  DbSubscribeReq req{itf->Thread, module->Id, messageId, table, events, filter, client};
  return DbSubscriptionAdd(itf, &req);
}

int32_t ApiDbItfSubscribe(DbItf* itf, const DbTable* table, uint32_t events, uint16_t messageId,
                          const uint32_t* filter) {
  return ApiDbItfSubscribeValue(itf, table, events, messageId, 0, filter);
}

int32_t DbSubscriptionRemove(DbItf* itf, const DbTable* table, KER_T_HANDLE subscriber, uint16_t group,
                             uint16_t messageId, uint32_t events) {
  DbSubState* st = StateOf(itf);
  DbTableSubs* t = st ? TableSubs(st, table, false) : nullptr;
  if (!t) return DBITF_E_RESULT_NO_SUCH_SUBSCRIBER;
  std::lock_guard guard(t->Lock);
  auto found = t->Tree.find(std::make_tuple(subscriber, group, messageId));
  if (found == t->Tree.end()) return DBITF_E_RESULT_NO_SUCH_SUBSCRIBER;
  uint32_t oldUnion = t->Union;
  EventsRemove(itf, t, found->second, events, true);
  if (t->Union != oldUnion) TellConnector(itf, table, t->Union, oldUnion);
  return DBITF_E_RESULT_OK;
}

void DbSubscriptionsCloseAll(DbItf* itf) {
  DbSubState* st = StateOf(itf);
  if (!st) return;
  st->Closed.store(1);
  std::vector<DbTableSubs*> tables;
  {
    std::lock_guard guard(st->TablesLock);
    for (auto& [table, t] : st->Tables) tables.push_back(t);
  }
  for (DbTableSubs* t : tables) {
    std::lock_guard guard(t->Lock);
    while (!t->Tree.empty()) SubscriberFree(itf, t, t->Tree.begin()->second, false);
    for (auto& list : t->Lists) list.clear();
    uint32_t oldUnion = t->Union;
    t->Union = 0;
    if (oldUnion) TellConnector(itf, t->Table, 0, oldUnion);
  }
}

void DbUnsubscribeHandle(DbItf* itf, KerMess* m) {
  DbSubState* st = StateOf(itf);
  DBITF_S_SUBSCRIBER_MSGID item;
  if (!st || st->Closed.load() || !MsgIdIe(m, &item)) return;
  const auto* table = reinterpret_cast<const DbTable*>(item.Table);
  if (!TableSubs(st, table, false)) return;  // only tables that have subscriptions are looked at
  DbSubscriptionRemove(itf, table, KER_T_HANDLE(item.Subscriber), uint16_t(item.Group), uint16_t(item.Id),
                       0xFFFFFFFFu);
}

// ---- delivery ----

void DbTableNotify(DbItf* itf, const DbNotifyInput* in) {
  DbSubState* st = StateOf(itf);
  if (!st || st->Closed.load() || !in->Table || !(in->Table->Flags & DB_TABLE_F_SUBSCRIBABLE)) return;
  DbTableSubs* t = TableSubs(st, in->Table, false);
  if (!t) return;
  const char* name = in->Table->Name;
  uint32_t nameLen = uint32_t(strlen(name)) + 1;
  uint64_t tablePtr = reinterpret_cast<uint64_t>(in->Table);
  uint32_t keyBytes = 0;
  for (uint32_t k = 0; k < in->KeyCount; ++k) keyBytes += KerIePadded(in->KeyLengths[k]);
  std::lock_guard guard(t->Lock);
  uint32_t mask = in->Events & t->Union;
  for (uint32_t bit = 0; bit < 32 && mask; ++bit) {
    uint32_t b = 1u << bit;
    if (!(mask & b)) continue;
    for (DbSubscriber* sub : t->Lists[bit]) {
      KerMess* m = KerMessNew(sub->Group, sub->MessageId, 128 + nameLen + keyBytes);
      KerMessAddIe(&m, &tablePtr, DBITF_IE_TABLE_DESC, 8);
      KerMessAddIe(&m, name, DBITF_IE_TABLE_NAME, nameLen);
      KerMessAddIe(&m, &b, DBITF_IE_EVENT, 4);
      if (DbSubscriberQueue* q = sub->Queue) {
        DBITF_S_SUBSCRIBER_QUEUE qi{uint32_t(q->Client), q->Counter.fetch_add(1) + 1, 0};
        KerMessAddIe(&m, &qi, DB_ITF_IE_SUBSCRIBER_QUEUE, sizeof qi);
        m->Flags |= DB_MESS_F_SUBSCRIBER_QUEUE;
      }
      for (uint32_t k = 0; k < in->KeyCount; ++k)
        if (KeyPasses(in->Keys[k], sub->Filter))
          KerMessAddIe(&m, in->Keys[k], DBITF_IE_EVENT_KEY, in->KeyLengths[k]);
      ApiDbItfPost(m, sub->Handle,
                   itf->Thread);  // a module of this layer gets it without a wake-up of the DBItf thread
    }
  }
}

uint32_t DbTableReloadNotify(DbItf* itf, uint32_t gapMs) {
  DbSubState* st = StateOf(itf);
  if (!st || st->Closed.load()) return 0;
  std::vector<DbTableSubs*> tables;
  {
    std::lock_guard guard(st->TablesLock);
    for (auto& [table, subs] : st->Tables) tables.push_back(subs);
  }
  uint32_t sent = 0;
  for (DbTableSubs* t : tables) {
    const char* name = t->Table->Name;
    uint32_t nameLen = uint32_t(strlen(name)) + 1;
    uint64_t tablePtr = reinterpret_cast<uint64_t>(t->Table);
    std::lock_guard guard(t->Lock);
    for (auto& [id, sub] : t->Tree) {
      if (!sub->Events) continue;
      uint32_t b = sub->Events & (~sub->Events + 1);  // the lowest bit: handlers read one event per message
      KerMess* m = KerMessNew(sub->Group, sub->MessageId, 128 + nameLen);
      KerMessAddIe(&m, &tablePtr, DBITF_IE_TABLE_DESC, 8);
      KerMessAddIe(&m, name, DBITF_IE_TABLE_NAME, nameLen);
      KerMessAddIe(&m, &b, DBITF_IE_EVENT, 4);
      KerMessAddIe(&m, &gapMs, DBITF_IE_EVENT_RELOAD, 4);
      if (DbSubscriberQueue* q = sub->Queue) {
        DBITF_S_SUBSCRIBER_QUEUE qi{uint32_t(q->Client), q->Counter.fetch_add(1) + 1, 0};
        KerMessAddIe(&m, &qi, DB_ITF_IE_SUBSCRIBER_QUEUE, sizeof qi);
        m->Flags |= DB_MESS_F_SUBSCRIBER_QUEUE;
      }
      ApiDbItfPost(m, sub->Handle, itf->Thread);
      sent++;
    }
  }
  return sent;
}

bool DbNotifyIsReload(KerMess* m) {
  return m && KerMessFindIe(m, DBITF_IE_EVENT_RELOAD) != nullptr;
}

// ---- worker binding ----

void DbModSubscriberBind(DbModContext* w, KerMess* m) {
  DbSubState* st = StateOf(w->Itf);
  w->Bound = nullptr;
  w->Forwards.clear();
  if (!st || !(m->Flags & DB_MESS_F_SUBSCRIBER_QUEUE) || !w->Module) return;
  void* ie = KerMessFindIe(m, DB_ITF_IE_SUBSCRIBER_QUEUE);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(DBITF_S_SUBSCRIBER_QUEUE)) return;
  // Only the DBItf thread and its workers number notifications; anyone else could otherwise jump or
  // stall another client's queue.
  if (!FromDbItf(w->Itf, m->SrcHandle)) return;
  DBITF_S_SUBSCRIBER_QUEUE qi;
  memcpy(&qi, ie, sizeof qi);
  std::lock_guard guard(st->QueueLock);
  auto it = st->Queues.find({w->Module, KER_T_HANDLE(qi.Subscriber)});
  if (it == st->Queues.end()) return;
  it->second->Refs++;
  w->Bound = it->second;
  w->Num = qi.Num;
  w->Forwarded = qi.Forwarded;
}

void DbModSubscriberAbandon(DbItf* itf, DbModule* module, KerMess* m) {
  DbSubState* st = StateOf(itf);
  if (!st || !module || !(m->Flags & DB_MESS_F_SUBSCRIBER_QUEUE) || !FromDbItf(itf, m->SrcHandle)) return;
  void* ie = KerMessFindIe(m, DB_ITF_IE_SUBSCRIBER_QUEUE);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(DBITF_S_SUBSCRIBER_QUEUE)) return;
  DBITF_S_SUBSCRIBER_QUEUE qi;
  memcpy(&qi, ie, sizeof qi);
  DbSubscriberQueue* q = nullptr;
  {
    std::lock_guard guard(st->QueueLock);
    auto it = st->Queues.find({module, KER_T_HANDLE(qi.Subscriber)});
    if (it == st->Queues.end()) return;
    q = it->second;
    q->Refs++;
  }
  DbModSubscriberQueueDone(itf, q, qi.Num, qi.Forwarded == 0, 0);
  QueueRelease(st, q);
}

void DbModSubscriberUnbind(DbModContext* w, bool normalEnd) {
  if (!w->Bound) {
    for (KerMess* m : w->Forwards) KerMessRelease(m);
    w->Forwards.clear();
    return;
  }
  if (normalEnd) {
    Flush(w);
  } else {
    for (KerMess* m : w->Forwards) KerMessRelease(m);
    w->Forwards.clear();
  }
  Unbind(w);
}

void ApiDbItfSubscriberForward(KerMess* m) {
  DbModContext* w = DbModCurrent();
  if (!w || !w->Bound) {
    KerMessRelease(m);
    return;
  }
  DBITF_S_SUBSCRIBER_QUEUE qi{uint32_t(w->Bound->Client), w->Num, 1};
  if (void* ie = KerMessFindIe(m, DB_ITF_IE_SUBSCRIBER_QUEUE);
      ie && uint32_t(KerIeHeader(ie)->Len) >= sizeof qi)
    memcpy(ie, &qi, sizeof qi);
  else
    KerMessAddIe(&m, &qi, DB_ITF_IE_SUBSCRIBER_QUEUE, sizeof qi);
  m->Flags |= DB_MESS_F_SUBSCRIBER_QUEUE;
  w->Forwards.push_back(m);
}

void ApiDbItfSubscriberDone(DbItf* itf, KerMess* m) {
  DbModContext* w = DbModCurrent();
  if (!w || !w->Bound) {
    if (m) KerMessRelease(m);
    return;
  }
  if (m) DbModSubscriberQueuePost(itf, w->Bound, m, w->Num);
  Flush(w);
  Unbind(w);
}

// ---- handle monitor ----

void ApiDbItfHandleWatch(DbItf* itf, KER_T_HANDLE handle, uint16_t group, uint16_t messageId) {
  if (handle == itf->Thread) return;
  DBITF_S_SUBSCRIBER_MSGID item{group, messageId, 0, 0, 0};
  MonitorSend(itf, DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_ON, handle, item);
}

KER_T_HANDLE DbHandleMonObject(DbItf* itf) {
  DbSubState* st = StateOf(itf);
  return st ? st->MonHandle : 0;
}

void DbHandleMonMessage(DbItf* itf, KerMess* m) {
  KER_T_HANDLE handle = KER_T_HANDLE(U32Ie(m, DB_ITF_IE_SUBSCRIBER_HANDLE));
  DBITF_S_SUBSCRIBER_MSGID item{};
  switch (m->Id) {
    case DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_ON:
      if (MsgIdIe(m, &item)) MonitorOn(itf, handle, item);
      break;
    case DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_OFF:
      if (MsgIdIe(m, &item)) MonitorOff(itf, handle, item);
      break;
    case DB_ITF_MNG_SUBSCRIBER_HANDLE_MONITOR_DESTROYED:
          if (StateOf(itf)->MonHandle && m->SrcHandle == StateOf(itf)->MonHandle) {
        // A link went down: the object ended or broke the link. An entry made after the link
        // (a later serial) is not this link's.
        DbSubState* st = StateOf(itf);
        auto it = st->Watches.find(handle);
        if (it == st->Watches.end() || it->second->Linked != 1 ||
            it->second->Serial != uint32_t(reinterpret_cast<uintptr_t>(m->UserData)))
          break;
        it->second->Linked = 2;  // the link is down already
        HandleDestroyed(itf, handle);
        break;
      }
      // A post to the client failed; believe it only when the handle is really gone.
      if (KerHandleObject* o = KerHandleLookup(handle)) {
        KerHandleUnref(o);
        break;
      }
      HandleDestroyed(itf, handle);
      break;
    default:
      break;
  }
}

// ---- notification helpers ----

const DbTable* DbItfFindTable(DbItf* itf, const char* name) {
  DbCatalog* catalog = DbItfCatalog(itf);
  if (!catalog || !catalog->Tables || !name) return nullptr;
  for (const DbTable* const* t = catalog->Tables; *t; ++t)
    if (strcasecmp((*t)->Name, name) == 0) return *t;
  return nullptr;
}

uint32_t DbNotifyEvent(KerMess* m) {
  uint32_t event = 0;
  if (void* ie = KerMessFindIe(m, DBITF_IE_EVENT)) memcpy(&event, ie, 4);
  return event;
}

const DbTable* DbNotifyTable(DbItf* itf, KerMess* m) {
  void* ie = KerMessFindIe(m, DBITF_IE_TABLE_DESC);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < 8) return nullptr;
  uint64_t value;
  memcpy(&value, ie, 8);
  DbCatalog* catalog = DbItfCatalog(itf);
  if (!catalog || !catalog->Tables) return nullptr;
  // The pointer is used only when it is one of the catalog's tables.
  for (const DbTable* const* t = catalog->Tables; *t; ++t)
    if (reinterpret_cast<uint64_t>(*t) == value) return *t;
  return nullptr;
}
