// Event waiters of a socket-provider thread. A pool hands its sockets to waiter threads named
// "<pool name>.<n>" (kind 3, body only); each waits in one epoll set for at most 20 sockets, its own
// wake eventfd, a flush timer and the pool owner's exit sync (polling for a moment before it sleeps
// while events come at short intervals). Posted event bits and socket readiness
// are passed to the socket's callbacks on the waiter's thread, one socket served by exactly one
// waiter. Work a socket holds back (acknowledgements gathered into one message) is flushed by its
// waiter's timer within NET_PVD_SOCK_FLUSH_US of being held. A socket may also ask for one call at a
// time of its own (NetPvdSockDueAt), which the waiter serves from its wait's time limit.
//
// Calls: zrlib/core/kernel (threads, exit sync, lists) and Linux epoll/eventfd/timerfd.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zrlib/core/kernel/Ker.h"

// Event bits posted to a socket and handled by its dispatcher on the waiter's thread.
enum : uint32_t {
  NET_B_PVD_SOCK_EXIT = 1,
  NET_B_PVD_SOCK_OPEN = 2,
  NET_B_PVD_SOCK_CLOSE = 4,
  NET_B_PVD_SOCK_ENABLE = 8,
  NET_B_PVD_SOCK_DISABLE = 16,
  NET_B_PVD_SOCK_ACCEPT = 32,
  NET_B_PVD_SOCK_RECONNECT = 64,
  NET_B_PVD_SOCK_RX_PEER_ACTIVATE = 128,
  NET_B_PVD_SOCK_RX_READY = 256,
  NET_B_PVD_SOCK_TX_EMPTY = 512,
  NET_B_PVD_SOCK_TX_READY = 1024,
};

enum : int {
  NET_PVD_SOCK_WAITER_SOCKETS = 20,
  NET_PVD_SOCK_POOL_NAME_MAX = 63,
  NET_PVD_SOCK_FLUSH_US = 1000,
  // A waiter woken soon after its last round polls before it sleeps again: at first for this
  // long, and for longer (up to the second value) while its events come at longer intervals.
  NET_PVD_SOCK_POLL_US = 100,
  NET_PVD_SOCK_POLL_MAX_US = 200,
};

struct NetPvdSockPool;
struct NetPvdSockWaiter;
struct NetPvdSockLink;

// What a waiter calls for a socket. HandleEvents and Ready run on the waiter's thread, never under
// the pool lock; Ref/Unref hold the socket's owner (its transport) from attach to detach.
struct NetPvdSockLinkOps {
  void (*HandleEvents)(NetPvdSockLink* link, uint32_t bits);
  void (*Ready)(NetPvdSockLink* link, uint32_t epollEvents);
  void (*Ref)(NetPvdSockLink* link);
  void (*Unref)(NetPvdSockLink* link);
  // No waiter could be created: the attach fails with the OS error (the reference is dropped after).
  void (*AttachFailed)(NetPvdSockLink* link, int error);
  // The flush timer ran out: the socket sends what it held back (on the waiter's thread). Called
  // for every socket of the waiter, so it must be cheap when nothing is held.
  void (*Flush)(NetPvdSockLink* link);
  // The time set with NetPvdSockDueAt has come (on the waiter's thread; it is cleared before the
  // call). May be null for a socket that never sets one.
  void (*Due)(NetPvdSockLink* link);
};

// The platform part of one socket. Fields below Owner are guarded by the pool lock; those below
// WatchLock by WatchLock, which is taken after the pool lock wherever both are held. A change of
// the watch takes WatchLock only, so the sockets of different waiters never wait for each other.
struct NetPvdSockLink {
  const NetPvdSockLinkOps* Ops;
  void* Owner;
  NetPvdSockPool* Pool;
  NetPvdSockWaiter* Waiter;  // null until attached; changed under both locks
  KerListNode AttachNode;    // in the pool's pending list or the waiter's members
  KerListNode PostedNode;    // in the waiter's posted list
  int32_t Slot;              // place in the waiter, -1 while not in its epoll set
  uint32_t PostedBits;
  std::atomic<int64_t> DueNs;  // steady-clock time of the Due call, 0 when none
  std::mutex WatchLock;
  int Slotted;     // the waiter has taken the socket in (Slot >= 0)
  int Fd;          // watched descriptor, -1 when none
  uint32_t Watch;  // epoll events wanted for Fd
  int Registered;  // Fd is in the waiter's epoll set
};

struct NetPvdSockWaiter {
  NetPvdSockPool* Pool;
  KerListNode Node;  // in the pool's available or full list
  std::atomic<uint32_t> MemberCount;  // Members.count, for readers without the pool lock
  KER_T_HANDLE Thread;
  int Epoll;
  int Wake;
  std::atomic<int> WakeSet;         // Wake is written and the waiter has not yet looked
  int FlushTimer;                   // one-shot timerfd: held work of the members is due
  std::atomic<int> FlushArmed;      // the timer runs; cleared by the waiter before it flushes
  std::atomic<int> Asleep;          // in a wait that is not a poll: a post costs it a wake-up
  std::atomic<int> DueSet;          // a member may have a due time: the waiter looks at them
  int ExitFd;  // the owner's exit sync, owned by the kernel
  int32_t Top;
  NetPvdSockLink* Sockets[NET_PVD_SOCK_WAITER_SOCKETS];
  KerList Members;
  KerList Posted;
  char Name[NET_PVD_SOCK_POOL_NAME_MAX + 1];
};

struct NetPvdSockPool {
  std::mutex Lock;
  std::condition_variable Ended;  // a waiter has ended (Live went down)
  void* OwnerContext;
  KER_T_HANDLE ExitSync;
  KER_T_HANDLE DnsService;
  uint32_t Created;  // waiters created so far; numbers their names
  int32_t Live;      // waiter threads not yet ended
  bool Ending;       // the pool is being freed: a waiter that wakes ends
  std::atomic<int32_t> Pollers;  // waiters polling before they sleep
  char Name[NET_PVD_SOCK_POOL_NAME_MAX + 1];
  KerList Full;
  KerList Available;
  KerList Pending;
};

// When a waiter polls before it sleeps, on the waiter's own thread: the poll's bound, and whether a
// poll follows the next round (the pause before it was short, and such polls mostly found an event).
struct NetPvdSockPollPlan {
  int64_t BoundNs;  // how long a poll lasts, and how short a pause must be for a poll to follow it
  int32_t Hits;     // share of the rounds after a short pause whose next event came within the bound
  bool Soon;        // the pause before the last round was shorter than the bound
};
void NetPvdSockPollPlanInit(NetPvdSockPollPlan* plan);
// How long the next wait polls before it sleeps; 0: it sleeps at once.
int64_t NetPvdSockPollNs(const NetPvdSockPollPlan* plan);
// After a wait: pauseNs from the end of the last round to the end of the wait; slept: the events
// came to a wait that was not a poll; empty: a poll ran out first; alone: the waiter may run on one
// processor only (it never polls: the threads that make its events could not run meanwhile).
void NetPvdSockPollAfterWait(NetPvdSockPollPlan* plan, int64_t pauseNs, bool slept, bool empty, bool alone);

// Sets up the pool of the calling thread (its exit sync is created here). 0 when the exit sync
// cannot be made.
int NetPvdSockPoolInit(NetPvdSockPool* pool, void* ownerContext, const char* name);
// Signals the exit sync and wakes every waiter, waits until every waiter has ended (each drops the
// references of its sockets) and closes the exit sync. The waiters end even when the exit sync has
// gone already (the kernel closes it with the other attachments of the thread that made the pool
// before that thread's destruction runs).
void NetPvdSockPoolFree(NetPvdSockPool* pool);
// Number of waiters linked in the pool (available or full).
int NetPvdSockPoolWaiterCount(NetPvdSockPool* pool);

// Sets up a link in raw memory (its lock is constructed here); NetPvdSockLinkFree destroys the lock.
void NetPvdSockLinkInit(NetPvdSockLink* link, NetPvdSockPool* pool, const NetPvdSockLinkOps* ops, void* owner);
void NetPvdSockLinkFree(NetPvdSockLink* link);
// Gives the socket to a waiter with room, creating one when none has. 1 when it is attached (or
// queued for a caller that is attaching), 0 when it already was, or when no waiter could be created.
// The waiter takes the socket in (its place and its watch) at the wake of its first post or watch.
int NetPvdSockAttach(NetPvdSockLink* link);
// ORs bits into the socket's posted bits and wakes its waiter; bits posted before attachment are
// handled once the socket is attached.
void NetPvdSockPost(NetPvdSockLink* link, uint32_t bits);
// Posts EXIT: the waiter hands the bits to the dispatcher, then removes the socket and drops its
// reference. A waiter whose last socket leaves ends.
void NetPvdSockDetach(NetPvdSockLink* link);
// Asks the socket's waiter to call its Flush within NET_PVD_SOCK_FLUSH_US; safe from any thread.
// 0 when no waiter has taken the socket in (the caller must not hold anything back then). Held work that
// is added before this call is seen by that Flush.
int NetPvdSockFlushSoon(NetPvdSockLink* link);
// Asks the socket's waiter to call the link's Due at the steady-clock time `steadyNs` (0: no call).
// One time per socket; a later call replaces it. Safe from any thread; a time set while no waiter
// has taken the socket in is served once one has.
void NetPvdSockDueAt(NetPvdSockLink* link, int64_t steadyNs);
// The steady clock's time in nanoseconds, as NetPvdSockDueAt takes it.
int64_t NetPvdSockSteadyNs();
// The number of sockets the link's waiter serves (the link among them); 0 while it has none.
// awake (when given) is set to 1 when that waiter is serving or polling, not asleep.
uint32_t NetPvdSockWaiterSockets(NetPvdSockLink* link, int* awake = nullptr);
// 1 when the socket's waiter has taken it in, watches its descriptor and sleeps (not polling): work handed to it now would cost its wake-up. The descriptor the waiter watches was
// set before the watch, so a caller that sees 1 may use it (under the kind's own send lock).
int NetPvdSockWaiterAsleep(NetPvdSockLink* link);
// Sets the descriptor and epoll events the socket's waiter watches (fd -1: none). Safe from any
// thread; the descriptor must stay open until it is replaced or the socket is detached. The epoll
// set is touched only when the descriptor or the events change (readiness is level-triggered).
int NetPvdSockWatch(NetPvdSockLink* link, int fd, uint32_t events);
// The same for a caller that holds link->WatchLock: one that decides the events from state that
// other threads change, so that the last decision made is the one that stays.
int NetPvdSockWatchLocked(NetPvdSockLink* link, int fd, uint32_t events);
