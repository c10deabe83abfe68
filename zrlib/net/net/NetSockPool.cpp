// Event waiters of a socket-provider thread: attach, post, detach and the waiter loop.
#include "zrlib/net/net/NetSockPool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <new>

namespace {

// epoll tags of a waiter's own descriptors; sockets carry their link pointer.
constexpr uint64_t kExitTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFlushTag = 2;
// How long a waiter polls before it sleeps, which is also how short the pause before a round must
// have been for it to poll after that round: the floor to start with, growing towards twice the
// pauses that ended in a wake-up from sleep while they stay below the ceiling (a round trip that
// takes longer than the floor would otherwise never poll), halving when a poll finds nothing.
// Beyond the ceiling the processor time polled outgrows the wake-ups it saves: a wake-up costs
// 10-40 µs, and a ceiling of 200 µs kept a waiter whose datagrams came every 200 µs polling. Only
// a waiter with time to spare (at most half its places taken) polls, and at most kPollers of a pool
// at once: waiters that serve many sockets are seldom idle for long, and many polling threads would
// take the processors their sockets' users need.
constexpr int64_t kPollFloorNs = int64_t(NET_PVD_SOCK_POLL_US) * 1000,
                  kPollCeilingNs = int64_t(NET_PVD_SOCK_POLL_MAX_US) * 1000;
constexpr int32_t kPollSockets = NET_PVD_SOCK_WAITER_SOCKETS / 2, kPollers = 2;

using Clock = std::chrono::steady_clock;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

NetPvdSockLink* LinkOf(KerListNode* node) {
  return static_cast<NetPvdSockLink*>(node->item);
}

// One write per wake: the posts that come before the waiter has looked are served by that look.
void SetWake(NetPvdSockWaiter* w) {
  if (w->WakeSet.exchange(1)) return;
  uint64_t one = 1;
  (void)!write(w->Wake, &one, sizeof one);
}

// Puts the socket's descriptor into the waiter's epoll set (WatchLock held).
void Register(NetPvdSockWaiter* w, NetPvdSockLink* link) {
  if (link->Fd < 0 || link->Watch == 0) return;
  epoll_event e{};
  e.events = link->Watch;
  e.data.ptr = link;
  if (epoll_ctl(w->Epoll, link->Registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, link->Fd, &e) == 0)
    link->Registered = 1;
}

void Unregister(NetPvdSockWaiter* w, NetPvdSockLink* link) {
  if (!link->Registered) return;
  epoll_ctl(w->Epoll, EPOLL_CTL_DEL, link->Fd, nullptr);  // fails harmlessly on a closed descriptor
  link->Registered = 0;
}

// Takes the socket off its waiter (pool lock held); a full waiter that is still linked moves to
// the front of the available list, so the next socket goes there.
void RemoveSock(NetPvdSockWaiter* w, NetPvdSockLink* link) {
  NetPvdSockPool* pool = w->Pool;
  if (link->PostedNode.list) KerListRemove(&link->PostedNode);
  if (link->AttachNode.list) KerListRemove(&link->AttachNode);
  w->MemberCount.store(w->Members.count, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(link->WatchLock);
    Unregister(w, link);
    link->Waiter = nullptr;
    link->Slotted = 0;
  }
  int32_t slot = link->Slot;
  link->Slot = -1;
  if (slot >= 0) {
    w->Top--;
    for (int32_t j = slot; j < w->Top; j++) {
      w->Sockets[j] = w->Sockets[j + 1];
      w->Sockets[j]->Slot = j;
    }
    w->Sockets[w->Top] = nullptr;
  }
  if (w->Node.list == &pool->Full) {
    KerListRemove(&w->Node);
    KerListPushFront(&pool->Available, &w->Node);
  }
}

void WaiterDestroy(NetPvdSockWaiter* w) {
  NetPvdSockPool* pool = w->Pool;
  std::unique_lock<std::mutex> lk(pool->Lock);
  if (w->Node.list) KerListRemove(&w->Node);
  while (KerListNode* node = w->Members.first) {
    NetPvdSockLink* link = LinkOf(node);
    RemoveSock(w, link);
    lk.unlock();
    link->Ops->Unref(link);
    lk.lock();
  }
  close(w->Epoll);
  close(w->Wake);
  close(w->FlushTimer);
  delete w;
  pool->Live--;
  pool->Ended.notify_all();
}

bool Ending(NetPvdSockWaiter* w) {
  std::lock_guard<std::mutex> g(w->Pool->Lock);
  return w->Pool->Ending;
}

// Handles the posted list once (the sockets posted while it runs wait for the next wake). 0 when
// the waiter has no members left: it is unlinked and must end.
int HandlePosted(NetPvdSockWaiter* w) {
  NetPvdSockPool* pool = w->Pool;
  std::unique_lock<std::mutex> lk(pool->Lock);
  // Cleared before the list is looked at: what is posted or watched from here on wakes again. The
  // descriptor is read first: a watch from another thread sets the wake without the pool lock, and
  // its write, made between a clear and the read, would be read away here with the mark left set,
  // so that no later post or watch would write again and the waiter would sleep for good.
  uint64_t value;
  (void)!read(w->Wake, &value, sizeof value);
  w->WakeSet.store(0);
  for (uint32_t n = w->Posted.count; n > 0 && w->Posted.first; n--) {
    NetPvdSockLink* link = LinkOf(w->Posted.first);
    KerListRemove(&link->PostedNode);
    if (link->Slot < 0) {
      link->Slot = w->Top;
      w->Sockets[w->Top++] = link;
      std::lock_guard<std::mutex> g(link->WatchLock);
      link->Slotted = 1;
      Register(w, link);
      if (link->DueNs.load() != 0) w->DueSet.store(1);  // set before the socket was taken in
    }
    uint32_t bits = link->PostedBits;
    link->PostedBits = 0;
    if (bits == 0) continue;
    lk.unlock();
    link->Ops->HandleEvents(link, bits);
    lk.lock();
    if (bits & NET_B_PVD_SOCK_EXIT) {
      RemoveSock(w, link);
      lk.unlock();
      link->Ops->Unref(link);
      lk.lock();
    }
  }
  if (w->Members.count > 0) return 1;
  if (w->Node.list) KerListRemove(&w->Node);  // no socket can reach it any more
  return 0;
}

// The flush timer ran out. The mark is cleared before the members are flushed: work held after the
// clear arms the timer again, work held before it is seen by this round.
void FlushMembers(NetPvdSockWaiter* w) {
  uint64_t expirations;
  (void)!read(w->FlushTimer, &expirations, sizeof expirations);
  w->FlushArmed.store(0);
  for (int32_t i = 0; i < w->Top; i++) w->Sockets[i]->Ops->Flush(w->Sockets[i]);
}

// Calls Due for the members whose time has come: the milliseconds until the next time (rounded
// up, so that the wait never ends early), -1 when no member has one.
int ServeDue(NetPvdSockWaiter* w) {
  if (!w->DueSet.exchange(0)) return -1;
  const int64_t now = NetPvdSockSteadyNs();
  int64_t next = 0;
  for (int32_t i = 0; i < w->Top; i++) {
    NetPvdSockLink* link = w->Sockets[i];
    int64_t due = link->DueNs.load();
    if (due == 0) continue;
    if (due > now) {
      if (next == 0 || due < next) next = due;
    } else if (link->DueNs.compare_exchange_strong(due, 0) && link->Ops->Due) {
      link->Ops->Due(link);  // a time it sets anew sets DueSet and wakes this waiter
    }
  }
  if (next == 0) return -1;
  w->DueSet.store(1);
  return int(std::min<int64_t>((next - now + 999999) / 1000000, 1 << 30));
}

// Waking a thread that sleeps in epoll_wait costs tens of microseconds on a virtual machine (the
// processor it slept on has to be woken first), more than a whole round trip of the peer. While
// events come at short intervals the waiter therefore looks again for a bounded time before it
// sleeps; a poll that finds nothing sends it to sleep, and it polls again only after a round that
// followed a short pause, so a waiter without traffic sleeps and costs no processor time.
// `slept` tells whether the events came to a wait that was not a poll (limited to `sleepMs`, -1:
// none), `empty` whether a poll ran out first.
int Wait(NetPvdSockWaiter* w, epoll_event* events, int size, int64_t pollNs, int sleepMs, bool* slept, bool* empty) {
  std::atomic<int32_t>& pollers = w->Pool->Pollers;
  bool poll = pollNs > 0 && w->Top <= kPollSockets;
  *slept = *empty = false;
  if (poll && pollers.fetch_add(1, std::memory_order_relaxed) >= kPollers) {
    pollers.fetch_sub(1, std::memory_order_relaxed);
    poll = false;
  }
  if (poll) {
    const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(pollNs);
    int n = 0;
    do {
      n = epoll_wait(w->Epoll, events, size, 0);
      if (n == 0) CpuRelax();
    } while (n == 0 && Clock::now() < until);
    pollers.fetch_sub(1, std::memory_order_relaxed);
    if (n != 0) return n;
    *empty = true;
  }
  *slept = true;
  w->Asleep.store(1, std::memory_order_relaxed);
  int n = epoll_wait(w->Epoll, events, size, sleepMs);
  w->Asleep.store(0, std::memory_order_relaxed);
  return n;
}

int WaiterMain(void*, void* init) {
  NetPvdSockWaiter* w = *static_cast<NetPvdSockWaiter**>(init);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool alone = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
  epoll_event events[NET_PVD_SOCK_WAITER_SOCKETS + 2];
  Clock::time_point roundEnd{};
  NetPvdSockPollPlan plan;
  NetPvdSockPollPlanInit(&plan);
  for (;;) {
    bool slept, empty;
    const int dueMs = ServeDue(w);
    int n = Wait(w, events, int(std::size(events)), NetPvdSockPollNs(&plan), dueMs, &slept, &empty);
    const int64_t pause = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - roundEnd).count();
    NetPvdSockPollAfterWait(&plan, pause, slept, empty, alone);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Every ready socket is served once per round. Sockets leave only while the posted list is
    // handled, after the round, so no event of this round names a socket that has gone.
    bool exit = false, wake = false, flush = false;
    for (int i = 0; i < n; i++) {
      if (events[i].data.u64 == kExitTag) {
        exit = true;
      } else if (events[i].data.u64 == kWakeTag) {
        wake = true;
      } else if (events[i].data.u64 == kFlushTag) {
        flush = true;
      } else {
        auto* link = static_cast<NetPvdSockLink*>(events[i].data.ptr);
        link->Ops->Ready(link, events[i].events);
      }
    }
    if (exit) break;
    if (flush) FlushMembers(w);
    if (wake && !HandlePosted(w)) break;
    if (wake && Ending(w)) break;
    roundEnd = Clock::now();
  }
  WaiterDestroy(w);
  return 0;
}

// Creates a waiter and puts it at the front of the pool's available list before its thread
// starts: the thread owns it from then on and may end at once when the exit sync is signalled,
// unlinking it, so the caller must not touch it afterwards. false (errno set) when none could be
// made.
bool WaiterCreate(NetPvdSockPool* pool) {
  int exitFd = KerExitSyncFd(pool->ExitSync);
  if (exitFd < 0) return false;
  auto* w = new NetPvdSockWaiter{};
  w->Pool = pool;
  KerListNodeInit(&w->Node, w);
  KerListInit(&w->Members);
  KerListInit(&w->Posted);
  w->ExitFd = exitFd;
  w->Epoll = epoll_create1(EPOLL_CLOEXEC);
  w->Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w->FlushTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kExitTag;
  bool ok = w->Epoll >= 0 && w->Wake >= 0 && w->FlushTimer >= 0 && epoll_ctl(w->Epoll, EPOLL_CTL_ADD, exitFd, &e) == 0;
  e.data.u64 = kWakeTag;
  ok = ok && epoll_ctl(w->Epoll, EPOLL_CTL_ADD, w->Wake, &e) == 0;
  e.data.u64 = kFlushTag;
  ok = ok && epoll_ctl(w->Epoll, EPOLL_CTL_ADD, w->FlushTimer, &e) == 0;
  if (ok) {
    uint32_t number;
    {
      std::lock_guard<std::mutex> g(pool->Lock);
      number = ++pool->Created;
      pool->Live++;
      KerListPushFront(&pool->Available, &w->Node);
    }
    char full[sizeof pool->Name + 16];
    snprintf(full, sizeof full, "%s.%u", pool->Name, number);
    snprintf(w->Name, sizeof w->Name, "%.*s", int(sizeof w->Name) - 1, full);  // cut to the name limit
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Kind = KerThreadKind_THREAD_BODY;
    d.Body = WaiterMain;
    d.InitBlock = &w;
    d.InitLen = sizeof w;
    d.Name = w->Name;
    if (KerThreadCreate(&d)) return true;
    std::lock_guard<std::mutex> g(pool->Lock);
    KerListRemove(&w->Node);
    pool->Live--;
  }
  int err = errno;
  if (w->Epoll >= 0) close(w->Epoll);
  if (w->Wake >= 0) close(w->Wake);
  if (w->FlushTimer >= 0) close(w->FlushTimer);
  delete w;
  errno = err ? err : EAGAIN;
  return false;
}

}  // namespace

// The poll's bound follows the pauses (see kPollFloorNs), and whether a round is followed by a poll
// at all depends on how often such polls paid. A short pause before a round says that the next
// event may come soon, not that it will: in a request and answer exchange whose answer takes longer
// than the bound (a SIP request answered after a database round trip), the datagram that came soon
// after the last one is followed by a long pause, and a poll after it ran out in three rounds of
// four (200 µs, about a hundred epoll_wait calls, for every datagram received). The waiter
// therefore keeps the share of the rounds after a short pause whose next event came within the
// bound, a poll's or a sleep's alike (a waiter that sleeps learns it from the length of its sleep),
// as a moving average in parts of kHitWhole with a weight of 1/kHitWeight for the newest round, and
// polls only while at least half of them did: a poll that finds nothing costs the whole bound, one
// that finds an event saves a wake-up of 10-40 µs, so a poll that mostly runs out costs far more
// than it saves. A ping-pong whose other side answers within the bound keeps polling after every
// round.
constexpr int32_t kHitWhole = 256, kHitWeight = 8, kHitPoll = kHitWhole / 2;

void NetPvdSockPollPlanInit(NetPvdSockPollPlan* plan) {
  plan->BoundNs = kPollFloorNs;
  plan->Hits = kHitWhole;
  plan->Soon = false;
}

int64_t NetPvdSockPollNs(const NetPvdSockPollPlan* plan) {
  return plan->Soon && plan->Hits >= kHitPoll ? plan->BoundNs : 0;
}

void NetPvdSockPollAfterWait(NetPvdSockPollPlan* plan, int64_t pauseNs, bool slept, bool empty, bool alone) {
  int64_t bound = plan->BoundNs;
  // A round that followed a short pause: its next event came soon if a poll found it or a sleep
  // ended no later than the poll would have.
  if (plan->Soon) plan->Hits += ((!slept || pauseNs <= bound) ? kHitWhole - plan->Hits : -plan->Hits) / kHitWeight;
  if (empty) bound /= 2;
  if (slept) bound = pauseNs <= kPollCeilingNs ? std::max(bound * 2, pauseNs * 2) : bound / 2;
  plan->BoundNs = std::clamp(bound, kPollFloorNs, kPollCeilingNs);
  plan->Soon = !alone && pauseNs < plan->BoundNs;
}

int NetPvdSockPoolInit(NetPvdSockPool* pool, void* ownerContext, const char* name) {
  pool->OwnerContext = ownerContext;
  pool->DnsService = 0;
  pool->Created = 0;
  pool->Live = 0;
  pool->Ending = false;
  pool->Pollers.store(0);
  snprintf(pool->Name, sizeof pool->Name, "%s", name ? name : "");
  KerListInit(&pool->Full);
  KerListInit(&pool->Available);
  KerListInit(&pool->Pending);
  pool->ExitSync = KerExitSyncCreate();
  return pool->ExitSync != 0;
}

void NetPvdSockPoolFree(NetPvdSockPool* pool) {
  if (!pool->ExitSync) return;
  KerExitSyncSignal(pool->ExitSync);
  {
    // The exit sync alone is not enough: when the pool's thread ends, the kernel closes it with the
    // thread's attachments before the thread's destruction frees the pool, and a waiter that was
    // busy when it was signalled goes back to an epoll set without its descriptor. Every waiter
    // still linked is woken as well; one that is not is ending already.
    std::unique_lock<std::mutex> lk(pool->Lock);
    pool->Ending = true;
    for (KerList* list : {&pool->Available, &pool->Full})
      for (KerListNode* n = list->first; n; n = n->next) SetWake(static_cast<NetPvdSockWaiter*>(n->item));
    pool->Ended.wait(lk, [pool] { return pool->Live == 0; });
  }
  KerHandleClose(pool->ExitSync);
  pool->ExitSync = 0;
}

int NetPvdSockPoolWaiterCount(NetPvdSockPool* pool) {
  std::lock_guard<std::mutex> g(pool->Lock);
  return int(pool->Available.count + pool->Full.count);
}

void NetPvdSockLinkInit(NetPvdSockLink* link, NetPvdSockPool* pool, const NetPvdSockLinkOps* ops, void* owner) {
  link->Ops = ops;
  link->Owner = owner;
  link->Pool = pool;
  link->Waiter = nullptr;
  KerListNodeInit(&link->AttachNode, link);
  KerListNodeInit(&link->PostedNode, link);
  link->Slot = -1;
  link->PostedBits = 0;
  new (&link->DueNs) std::atomic<int64_t>(0);
  new (&link->WatchLock) std::mutex();
  link->Slotted = 0;
  link->Fd = -1;
  link->Watch = 0;
  link->Registered = 0;
}

void NetPvdSockLinkFree(NetPvdSockLink* link) {
  link->WatchLock.~mutex();
}

int NetPvdSockAttach(NetPvdSockLink* link) {
  NetPvdSockPool* pool = link->Pool;
  // The reference is taken before the socket becomes visible to a waiter, which may drop it.
  link->Ops->Ref(link);
  std::unique_lock<std::mutex> lk(pool->Lock);
  if (link->AttachNode.list) {
    lk.unlock();
    link->Ops->Unref(link);
    return 0;
  }
  bool drain = pool->Pending.count == 0;
  KerListPushBack(&pool->Pending, &link->AttachNode);
  if (!drain) return 1;  // the caller that found the list empty hands it out
  for (;;) {
    KerListNode* node = pool->Pending.first;
    if (!node) return 1;
    NetPvdSockLink* next = LinkOf(node);
    if (KerListNode* wn = pool->Available.first) {
      auto* w = static_cast<NetPvdSockWaiter*>(wn->item);
      KerListRemove(&next->AttachNode);
      KerListPushBack(&w->Members, &next->AttachNode);
      w->MemberCount.store(w->Members.count, std::memory_order_relaxed);
      bool watched;
      {
        std::lock_guard<std::mutex> g(next->WatchLock);
        next->Waiter = w;
        watched = next->Watch != 0;  // set by another thread while no waiter was named: its wake is owed
      }
      if (w->Members.count >= uint32_t(NET_PVD_SOCK_WAITER_SOCKETS)) {
        KerListRemove(&w->Node);
        KerListPushFront(&pool->Full, &w->Node);
      }
      // The waiter takes the socket in at its next wake; only bits posted or a watch set already
      // need one now.
      if (!next->PostedNode.list) KerListPushBack(&w->Posted, &next->PostedNode);
      if (next->PostedBits || watched) SetWake(w);
      continue;
    }
    lk.unlock();
    errno = 0;
    bool created = WaiterCreate(pool);
    int err = created ? ESHUTDOWN : errno;
    lk.lock();
    // A waiter created and gone again before the lock was retaken saw the owner end: the pending
    // sockets fail as when none can be created, instead of a new waiter for each of them.
    if (created && pool->Available.first) continue;
    KerList failed;
    KerListInit(&failed);
    while (KerListNode* p = pool->Pending.first) {
      KerListRemove(p);
      KerListPushBack(&failed, p);
    }
    lk.unlock();
    while (void* item = KerListPopFront(&failed)) {
      auto* l = static_cast<NetPvdSockLink*>(item);
      l->Ops->AttachFailed(l, err);
      l->Ops->Unref(l);
    }
    return 0;
  }
}

void NetPvdSockPost(NetPvdSockLink* link, uint32_t bits) {
  std::lock_guard<std::mutex> g(link->Pool->Lock);
  // A socket listed with bits has had its wake; one listed by its attach alone has not.
  bool woken = link->PostedNode.list && link->PostedBits;
  link->PostedBits |= bits;
  if (NetPvdSockWaiter* w = link->Waiter; w && !woken) {
    if (!link->PostedNode.list) KerListPushBack(&w->Posted, &link->PostedNode);
    SetWake(w);
  }
}

void NetPvdSockDetach(NetPvdSockLink* link) {
  NetPvdSockPost(link, NET_B_PVD_SOCK_EXIT);
}

int NetPvdSockFlushSoon(NetPvdSockLink* link) {
  // The waiter lives while a member's link names it.
  std::lock_guard<std::mutex> g(link->WatchLock);
  NetPvdSockWaiter* w = link->Waiter;
  if (!w || !link->Slotted) return 0;  // only the sockets it has taken in are flushed
  if (w->FlushArmed.exchange(1) == 0) {
    itimerspec due{};
    due.it_value.tv_nsec = long(NET_PVD_SOCK_FLUSH_US) * 1000;
    if (timerfd_settime(w->FlushTimer, 0, &due, nullptr) != 0) {
      w->FlushArmed.store(0);
      return 0;
    }
  }
  return 1;
}

int64_t NetPvdSockSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void NetPvdSockDueAt(NetPvdSockLink* link, int64_t steadyNs) {
  link->DueNs.store(steadyNs);
  if (steadyNs == 0) return;  // a time cleared costs the waiter nothing: its scan finds none
  // The waiter lives while a member's link names it.
  std::lock_guard<std::mutex> g(link->WatchLock);
  NetPvdSockWaiter* w = link->Waiter;
  if (!w || !link->Slotted) return;  // taken in later: HandlePosted looks at the time then
  w->DueSet.store(1);
  SetWake(w);  // the wait it is in may be longer than the new time
}

uint32_t NetPvdSockWaiterSockets(NetPvdSockLink* link, int* awake) {
  // The waiter lives while a member's link names it: it removes every member before it ends.
  std::lock_guard<std::mutex> g(link->WatchLock);
  NetPvdSockWaiter* w = link->Waiter;
  if (awake) *awake = w && !w->Asleep.load(std::memory_order_relaxed);
  return w ? w->MemberCount.load(std::memory_order_relaxed) : 0;
}

int NetPvdSockWaiterAsleep(NetPvdSockLink* link) {
  std::lock_guard<std::mutex> g(link->WatchLock);
  NetPvdSockWaiter* w = link->Waiter;
  return w && link->Slotted && link->Registered && link->Fd >= 0 && w->Asleep.load(std::memory_order_relaxed);
}

int NetPvdSockWatch(NetPvdSockLink* link, int fd, uint32_t events) {
  std::lock_guard<std::mutex> g(link->WatchLock);
  return NetPvdSockWatchLocked(link, fd, events);
}

int NetPvdSockWatchLocked(NetPvdSockLink* link, int fd, uint32_t events) {
  NetPvdSockWaiter* w = link->Waiter;
  if (w && link->Registered && (fd != link->Fd || fd < 0 || events == 0)) Unregister(w, link);
  bool changed = fd != link->Fd || events != link->Watch;
  link->Fd = fd;
  link->Watch = events;
  if (w && link->Slotted && (changed || !link->Registered)) Register(w, link);
  if (w && !link->Slotted && events) SetWake(w);  // listed since its attach: taken in at this wake
  return 1;
}
