/*
 * Runs real kernels and checks from outside how they order messages, share out runs, end threads
 * and objects, connect ports and links, start, stop and call their services. Kernel threads work
 * beside the test, so a test sends a message or a request and then waits with Eventually until an
 * atomic, a probe's record or a handle's state shows the effect. Fixture tests get four scheduler
 * threads; tests with other start values or services make a ScopedKernel. Callbacks without
 * captures reach their results through statics. Callbacks also refer to probes and locals, which
 * must stay until the kernel has stopped or their thread has ended.
 */
#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "zrlib/core/kernel/tests/KernelFixture.h"

namespace {

// The tests' own messages travel in this group, so Count and Of can tell them from the SYSTEM
// messages that reach the same probes.
constexpr uint16_t kApp = KER_MESS_GROUP_QOV;

// ---- ordering and delivery between threads ----

using Ordering = KernelTest;

TEST_F(Ordering, EachSendersMessagesArriveInSendingOrder) {
  // A pooled thread is run by the scheduler threads and a loop thread has an operating-system
  // thread of its own; the order has to hold on both.
  for (uint8_t kind : {uint8_t(KerThreadKind_POOLED), uint8_t(KerThreadKind_THREAD_LOOP)}) {
    Probe& sink = NewProbe();
    ASSERT_GT(sink.Start("sink", kind), 0);
    const int producers = 4, perProducer = 3000;
    std::vector<std::thread> threads;
    // The producers are plain threads without a handle, so each one passes a made-up source
    // handle, 1000 to 1003, by which the sink's record is split by sender. Order is promised per
    // sender only: messages of different producers may mix freely.
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&, p] {
        for (int i = 0; i < perProducer; ++i)
          KerMessSendFrom(WordMess(kApp, 1, uint32_t(i)), sink.handle, 1000 + p);
      });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(Eventually([&] { return sink.Count(kApp, 1) == size_t(producers * perProducer); }))
        << int(kind);
    // A sender's entry is made on its first message with the value 0, the first number that each
    // producer sends.
    std::map<KER_T_HANDLE, uint32_t> next;
    for (const Seen& s : sink.Of(kApp, 1)) {
      EXPECT_EQ(s.word, next[s.src]) << "sender " << s.src;
      // Going on from the number seen, and not from the one expected, makes a single gap fail once
      // instead of at each later message.
      next[s.src] = s.word + 1;
    }
  }
  StopKernel();
}

// Message 0 keeps the handler busy while 1, 2 and 3 are queued behind it. The last is sent with
// KerMessSendFirst and must be handled before the two that were already waiting, which keep their
// own order.
TEST_F(Ordering, SendFirstJumpsTheQueue) {
  Probe& p = NewProbe();
  std::atomic<bool> gate{false};
  p.onMessage = [&](KerMess* m) {
    if (m->Group == kApp && m->Id == 0)
      while (!gate.load()) std::this_thread::yield();
    // A probe with onMessage set no longer gives SYSTEM messages their default handling by itself,
    // so the hook has to do it and pass on the result that may end the thread.
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(p.Start("first"), 0);
  KerMessSend(WordMess(kApp, 0, 0), p.handle);
  // The probe records a message before it calls the hook, so a count of 1 means that message 0 has
  // left the queue and blocks the handler. Sent earlier, message 3 could also overtake message 0.
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 0) == 1; }));
  KerMessSend(WordMess(kApp, 1, 1), p.handle);
  KerMessSend(WordMess(kApp, 1, 2), p.handle);
  KerMessSendFirst(WordMess(kApp, 1, 3), p.handle);
  gate.store(true);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 1) == 3; }));
  std::vector<uint32_t> order;
  for (const Seen& s : p.Of(kApp, 1)) order.push_back(s.word);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 2}));
  StopKernel();
}

// A handler that keeps sending to a receiver that ends meanwhile: the messages after the end are
// refused with their drop callbacks, and the receiver is released once the handler has returned.
TEST_F(Ordering, AReceiverEndingWhileAHandlerSendsToItRefusesTheRestAndGoesAfterwards) {
  Probe& receiver = NewProbe();
  Probe& sender = NewProbe();
  ASSERT_GT(receiver.Start("receiver"), 0);
  static std::atomic<int> dropped;
  dropped.store(0);
  std::atomic<int> before{-1}, after{-1};
  sender.onMessage = [&](KerMess* m) {
    if (m->Group != kApp) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    before.store(KerMessSend(WordMess(kApp, 1, 1), receiver.handle));
    KerRequestExit(receiver.handle);
    int code;
    // The wait takes place inside the sender's handler, so the receiver ends completely while this
    // run is still going on. An exit code can be read only after the end.
    EXPECT_TRUE(Eventually([&] { return KerThreadExitCode(receiver.handle, &code) == 1; }));
    KerMess* late = WordMess(kApp, 1, 2);
    late->DropCallback = [](void*) {
      dropped.fetch_add(1);
      return 1;
    };
    after.store(KerMessSend(late, receiver.handle));
    return 0;
  };
  ASSERT_GT(sender.Start("sender"), 0);
  KerMessSend(WordMess(kApp, 0, 0), sender.handle);
  // The handler stores after as its last step, so before and dropped are final once after has
  // changed. The drop callback has run by the time the refused send returns.
  ASSERT_TRUE(Eventually([&] { return after.load() != -1; }));
  EXPECT_EQ(before.load(), 1);
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_TRUE(Eventually([&] {
    // A look-up that succeeds takes a reference of its own, which must go back at once or the
    // polling itself would keep the receiver. The null result of the last poll is passed to
    // KerHandleUnref too.
    KerHandleObject* o = KerHandleLookup(receiver.handle);
    KerHandleUnref(o);
    return o == nullptr;
  }));
  StopKernel();
}

// A sender that holds the receiver posts without a look-up; once the receiver has ended the message
// is refused with its drop callback, as a send by handle would be.
TEST_F(Ordering, PostingToAHeldObjectReachesItUntilItEnds) {
  Probe& receiver = NewProbe();
  ASSERT_GT(receiver.Start("receiver"), 0);
  KerHandleObject* held = KerHandleLookup(receiver.handle);
  ASSERT_NE(held, nullptr);
  KerMess* m = WordMess(kApp, 1, 7);
  // KerMessPostTo gets the object itself, so the test fills in the destination handle that a send
  // by handle would be given.
  m->DestHandle = receiver.handle;
  EXPECT_EQ(KerMessPostTo(held, m), 1);
  ASSERT_TRUE(Eventually([&] { return receiver.Count(kApp, 1) == 1; }));
  KerRequestExit(receiver.handle);
  int code;
  ASSERT_TRUE(Eventually([&] { return KerThreadExitCode(receiver.handle, &code) == 1; }));
  static std::atomic<int> dropped;
  dropped.store(0);
  KerMess* late = WordMess(kApp, 1, 8);
  late->DropCallback = [](void*) {
    dropped.fetch_add(1);
    return 1;
  };
  EXPECT_EQ(KerMessPostTo(held, late), 0);
  EXPECT_EQ(dropped.load(), 1);
  // The held reference keeps the object's memory but not its message handling: the late message
  // was refused and never recorded.
  EXPECT_EQ(receiver.Count(kApp, 1), 1u);
  KerHandleUnref(held);
  StopKernel();
}

TEST_F(Ordering, BroadcastReachesEveryThread) {
  // These probes are locals that go at the end of the test body, before the fixture's TearDown, so
  // the kernel has to be stopped in the body.
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 40; ++i) {
    probes.push_back(std::make_unique<Probe>());
    ASSERT_GT(probes.back()->Start("pooled"), 0);
  }
  probes.push_back(std::make_unique<Probe>());
  ASSERT_GT(probes.back()->Start("own-loop", KerThreadKind_THREAD_LOOP), 0);
  // The broadcast returns how many threads it reached at that moment, so each of the 41 must have
  // run its create callback first.
  for (auto& p : probes) ASSERT_TRUE(Eventually([&] { return p->created.load() == 1; }));
  int delivered = KerMessBroadcast(WordMess(kApp, 5, 9));
  EXPECT_EQ(delivered, 41);
  for (auto& p : probes) {
    ASSERT_TRUE(Eventually([&] { return p->Count(kApp, 5) == 1; }));
    EXPECT_EQ(p->Of(kApp, 5)[0].word, 9u);
  }
  StopKernel();
}

// Two threads of different kinds pass a number back and forth, each answering n with n + 1 to the
// source of the message. The numbers 0 to 500 make 501 messages, which is why the total waited for
// is rounds + 1.
TEST_F(Ordering, PingPongAcrossPooledAndOwnThreads) {
  Probe& pooled = NewProbe();
  Probe& own = NewProbe();
  const uint32_t rounds = 500;
  pooled.onMessage = [&](KerMess* m) {
    if (m->Group == kApp && m->Id == 1) {
      uint32_t n;
      memcpy(&n, KerMessPayload(m), 4);
      if (n < rounds) KerMessSend(WordMess(kApp, 1, n + 1), m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  own.onMessage = pooled.onMessage;
  ASSERT_GT(pooled.Start("ping"), 0);
  ASSERT_GT(own.Start("pong", KerThreadKind_THREAD_LOOP), 0);
  // The test names the pooled thread as the source, so the answer to this first message goes there
  // and the exchange starts without a special case.
  KerMessSendFrom(WordMess(kApp, 1, 0), own.handle, pooled.handle);
  ASSERT_TRUE(Eventually([&] { return pooled.Count(kApp, 1) + own.Count(kApp, 1) == rounds + 1; }));
  // A send inside a handler carries the handle of the running thread as its source, which the
  // replies depend on.
  for (const Seen& s : own.Of(kApp, 1)) EXPECT_EQ(s.src, pooled.handle);
  StopKernel();
}

// ---- batches on one scheduler thread ----

struct Logged {
  // Both objects write into one log under one lock, so the log shows how their runs took turns.
  std::mutex* mu;
  std::vector<char>* log;
  char tag;
};

int LogMessage(void* ctx, KerMess*) {
  auto* l = static_cast<Logged*>(ctx);
  std::lock_guard<std::mutex> g(*l->mu);
  l->log->push_back(l->tag);
  return 0;
}

TEST(Batches, AnObjectHandlesBatchPlusOneMessagesAndGoesToTheBack) {
  // With a single scheduler thread no two runs overlap, so the order in the log is the order of
  // the ready queue.
  ScopedKernel kernel(TestParams(1, 10));
  std::mutex mu;
  std::vector<char> log;
  Logged la{&mu, &log, 'A'}, lb{&mu, &log, 'B'};
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Ops.Message = LogMessage;
  d.Name = "A";
  d.Context = &la;
  KER_T_HANDLE a = KerSchedObjectCreate(&d);
  d.Name = "B";
  d.Context = &lb;
  KER_T_HANDLE b = KerSchedObjectCreate(&d);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  // The batch is kept within 32 to 8192, and a value outside is moved to the nearer limit and
  // still accepted: 5 becomes 32 and 10000 becomes 8192.
  EXPECT_EQ(KerSchedObjectSetBatch(a, 5), 1);
  EXPECT_EQ(KerSchedObjectSetBatch(b, 10000), 1);
  for (auto [h, want] : {std::pair{a, 32u}, std::pair{b, 8192u}}) {
    auto* so = static_cast<KerSchedObject*>(KerHandleLookup(h));
    EXPECT_EQ(so->batch, want);
    KerHandleUnref(so);
  }
  // This handle names no object, and the call reports that with 0.
  EXPECT_EQ(KerSchedObjectSetBatch(4095, 40), 0);

  // Hold the only scheduler thread while the queues fill.
  Probe gate;
  std::atomic<bool> open{false};
  gate.onMessage = [&](KerMess* m) {
    if (m->Group == kApp)
      while (!open.load()) std::this_thread::yield();
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(gate.Start("gate"), 0);
  ASSERT_TRUE(Eventually([&] { return gate.created.load() == 1; }));
  KerMessSend(WordMess(kApp, 0, 0), gate.handle);
  // Once the gate's message is recorded its handler occupies the scheduler thread. Only then are
  // the queues filled, A before B, so neither object can run early.
  ASSERT_TRUE(Eventually([&] { return gate.Count(kApp) == 1; }));
  for (int i = 0; i < 40; ++i) KerMessSend(KerMessNew(kApp, 1, 0), a);
  KerMessSend(KerMessNew(kApp, 1, 0), b);
  open.store(true);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return log.size() == 41;
  }));
  std::string order(log.begin(), log.end());
  // A handles its batch of 32 plus one, 33 messages, and goes behind B. B handles its single
  // message, then A comes back for the remaining 7 of its 40.
  EXPECT_EQ(order, std::string(33, 'A') + "B" + std::string(7, 'A'));
  KerHandleClose(a);
  KerHandleClose(b);
  // The kernel was declared first, so its destructor would stop it only after the gate and the log
  // were gone.
  kernel.Stop();
}

// A run that queues an object and then waits for it to have run: the object needs the other
// scheduler thread, which sleeps. Every such wake-up must happen when the object is queued, on one
// processor as on many; the kernel's tick (once a second here) must not be what brings it.
struct WaitsForPeer {
  // The waiter and its peer share this record as their context: the peer counts its runs, and the
  // waiter watches that count and notes each round in which it ran out of time.
  KER_T_HANDLE peer = 0;
  std::atomic<int> peerRuns{0};
  std::atomic<int> rounds{0};
  std::atomic<int> missed{0};
};

int SendToPeerAndWait(void* ctx, KerMess* m) {
  auto* w = static_cast<WaitsForPeer*>(ctx);
  if (m->Group != kApp) return 0;
  // The target is taken before the send, because the peer may run before KerMessSend returns. The
  // waiter is the peer's only sender and waits each round out, so one more run is exactly the
  // answer to this message.
  int want = w->peerRuns.load() + 1;
  KerMessSend(KerMessNew(kApp, 1, 0), w->peer);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // safety net only
  while (w->peerRuns.load() < want && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  if (w->peerRuns.load() < want) w->missed.fetch_add(1);
  // Counted after missed, so when the test sees the last round the number of misses is complete.
  w->rounds.fetch_add(1);
  return 0;
}

int MarkPeerRan(void* ctx, KerMess* m) {
  if (m->Group == kApp) static_cast<WaitsForPeer*>(ctx)->peerRuns.fetch_add(1);
  return 0;
}

TEST(Scheduling, WorkQueuedByARunThatWaitsForItWakesTheOtherSchedulerThreadAtOnce) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor of the allowed set and not simply processor 0, which this process
  // may not be permitted to use.
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &original)) {
      CPU_SET(c, &one);
      break;
    }
  const struct {
    const char* name;
    const cpu_set_t* processors;
  } cases[] = {{"one processor", &one}, {"every processor", &original}};
  constexpr int kRounds = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask belongs to the calling thread and is inherited by threads it creates, so it has to
    // be set before the kernel starts.
    ASSERT_EQ(sched_setaffinity(0, sizeof *c.processors, c.processors), 0);
    WaitsForPeer w;
    {
      // Two scheduler threads are the fewest that can work here: the waiter's run occupies one,
      // and the peer needs the other.
      KerStartParams p = TestParams(2);
      p.TickMs = 1000;
      ScopedKernel kernel(p);
      KerSchedObjectDesc d;
      KerSchedObjectDescInit(&d);
      d.Context = &w;
      // The one descriptor serves both objects; only the name and the message handler change
      // between the two creations.
      d.Name = "peer";
      d.Ops.Message = MarkPeerRan;
      w.peer = KerSchedObjectCreate(&d);
      d.Name = "waiter";
      d.Ops.Message = SendToPeerAndWait;
      KER_T_HANDLE waiter = KerSchedObjectCreate(&d);
      ASSERT_GT(w.peer, 0);
      ASSERT_GT(waiter, 0);
      // One run of the waiter handles every round: a tick-paced rescue would take half a minute.
      for (int i = 0; i < kRounds; ++i) KerMessSend(KerMessNew(kApp, 0, 0), waiter);
      EXPECT_TRUE(Eventually([&] { return w.rounds.load() == kRounds; })) << w.rounds.load() << " rounds";
      KerHandleClose(waiter);
      KerHandleClose(w.peer);
      kernel.Stop();
    }
    // The full mask comes back before the next case, and only after the kernel of this case has
    // stopped.
    sched_setaffinity(0, sizeof original, &original);
    EXPECT_EQ(w.missed.load(), 0);
  }
}

// ---- thread life ----

using ThreadLife = KernelTest;

TEST_F(ThreadLife, InitBlocksAreSharedOrCopied) {
  static std::atomic<void*> seen{nullptr};
  static std::atomic<uint64_t> value{0};
  uint64_t block = 0x1122334455667788ull;
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_THREAD_BODY;
  d.Name = "init";
  d.InitBlock = &block;
  d.Body = [](void*, void* init) {
    seen.store(init);
    value.store(*static_cast<uint64_t*>(init));
    return 0;
  };
  KER_T_HANDLE h = KerThreadCreate(&d);
  ASSERT_GT(h, 0);
  ASSERT_TRUE(Eventually([] { return seen.load() != nullptr; }));
  EXPECT_EQ(seen.load(), &block);  // InitLen 0: the caller's block as it is
  seen.store(nullptr);
  // A length makes the kernel copy that many bytes, so the body now gets a different address with
  // the same content.
  d.InitLen = 8;
  ASSERT_GT(KerThreadCreate(&d), 0);
  ASSERT_TRUE(Eventually([] { return seen.load() != nullptr; }));
  EXPECT_NE(seen.load(), &block);  // a private copy, freed with the thread
  EXPECT_EQ(value.load(), block);
  StopKernel();
}

TEST_F(ThreadLife, ExitRequestsSkipHeldThreadsAndAreSentOnce) {
  Probe& held = NewProbe();
  Probe& holder = NewProbe();
  ASSERT_GT(held.Start("held"), 0);
  ASSERT_GT(holder.Start("holder"), 0);
  ASSERT_TRUE(Eventually([&] { return held.created.load() && holder.created.load(); }));
  // The first handle is the holder, the second the thread it holds. Both threads have finished
  // their create callbacks, so the hold is in place before the first exit request.
  ASSERT_EQ(KerThreadHold(holder.handle, held.handle), 1);
  // The result 0 says that no exit message was sent, which the held thread's record confirms
  // further down.
  EXPECT_EQ(KerRequestExit(held.handle), 0);
  EXPECT_EQ(KerRequestExit(holder.handle), 1);
  EXPECT_EQ(KerRequestExit(holder.handle), 0);  // asked already
  // Holding ends with the holder, so the test waits for its destroy callback before it asks the
  // held thread again.
  ASSERT_TRUE(Eventually([&] { return holder.destroyed.load() == 1; }));
  EXPECT_EQ(held.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_EXIT), 0u);
  EXPECT_EQ(KerRequestExit(held.handle), 1);  // its holder ended: no longer held
  ASSERT_TRUE(Eventually([&] { return held.destroyed.load() == 1; }));
  // A handle that names no thread gives 0 as well, the same answer as for a held thread.
  EXPECT_EQ(KerRequestExit(12345), 0);
  StopKernel();
}

struct Child {
  std::atomic<int>* destroyedChildren;
  std::vector<std::string>* events;
  std::mutex* mu;
};

TEST_F(ThreadLife, AThreadIsDestroyedOnlyAfterItsAttachedObjectsDetach) {
  std::atomic<int> childrenGone{0};
  std::vector<std::string> events;
  std::mutex mu;
  static Child child;
  child = Child{&childrenGone, &events, &mu};
  Probe& owner = NewProbe();
  std::atomic<int> goneAtOwnerDestroy{-1};
  // The create callback runs on the owner's own thread, so KER_OWNER_CURRENT attaches both
  // children to the owner.
  owner.onCreate = [&] {
    for (int i = 0; i < 2; ++i) {
      KerSchedObjectDesc d;
      KerSchedObjectDescInit(&d);
      d.Owner = KER_OWNER_CURRENT;
      d.Name = "child";
      d.Context = &child;
      d.Ops.Destroy = [](void* ctx) {
        // Each child reports its end through the shared record, under a lock because the children
        // may end on different scheduler threads.
        auto* c = static_cast<Child*>(ctx);
        std::lock_guard<std::mutex> g(*c->mu);
        c->events->push_back("child");
        c->destroyedChildren->fetch_add(1);
      };
      ASSERT_GT(KerSchedObjectCreate(&d), 0);
    }
  };
  owner.onMessage = [&](KerMess* m) {
    if (m->Group == kApp) return 1;  // ends the thread
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(owner.Start("owner"), 0);
  ASSERT_TRUE(Eventually([&] { return owner.created.load() == 1; }));
  KerThread* t = static_cast<KerThread*>(KerHandleLookup(owner.handle));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(Eventually([&] {
    // The count of attached objects belongs to the thread's run state and is read under its run
    // lock, as kernel threads change it.
    std::lock_guard guard(t->runLock);
    return t->attachedCount == 2;
  }));
  KerMessSend(KerMessNew(kApp, 1, 0), owner.handle);
  ASSERT_TRUE(Eventually([&] { return owner.destroyed.load() == 1; }));
  goneAtOwnerDestroy.store(childrenGone.load());
  // The owner's destroy callback has been seen by now, so both children must have ended already;
  // an owner destroyed ahead of them could show fewer than 2 here.
  EXPECT_EQ(goneAtOwnerDestroy.load(), 2);
  KerHandleUnref(t);
  StopKernel();
}

// A pooled thread and a loop thread end through their handlers, a waiting body by reading the exit
// message itself. Stopping has to end all three, and afterwards the kernel object is gone and
// creating a thread fails.
TEST_F(ThreadLife, StopEndsEveryKindOfThreadInOrder) {
  Probe& pooled = NewProbe();
  Probe& loop = NewProbe();
  ASSERT_GT(pooled.Start("pooled"), 0);
  ASSERT_GT(loop.Start("loop", KerThreadKind_THREAD_LOOP), 0);
  static std::atomic<int> bodyLeft{0};
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_THREAD_BODY_WAIT;
  d.Name = "body-wait";
  d.Body = [](void*, void*) {
    for (;;) {
      // A body of this kind is its own message loop: it has to release each message it takes and
      // leave on the exit message, or the kernel's stop would wait for it.
      KerMess* m = KerMessWait();
      bool exit = m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_EXIT;
      KerMessRelease(m);
      if (exit) break;
    }
    bodyLeft.store(1);
    return 0;
  };
  ASSERT_GT(KerThreadCreate(&d), 0);
  ASSERT_TRUE(Eventually([&] { return pooled.created.load() && loop.created.load(); }));
  StopKernel();
  EXPECT_EQ(pooled.destroyed.load(), 1);
  EXPECT_EQ(loop.destroyed.load(), 1);
  EXPECT_EQ(bodyLeft.load(), 1);
  EXPECT_EQ(g_ker, nullptr);
  EXPECT_EQ(KerThreadCreate(&d), 0);
  // With no kernel left this call returns at once. The fixture's TearDown relies on the same,
  // since most tests stop the kernel themselves.
  StopKernel();
}

// The kernel's timers of a real-time thread expire on the "Kernel" thread: it joins the real-time
// class with the first thread that gets it, and stays in time sharing without one.
TEST_F(ThreadLife, TheKernelThreadJoinsTheRealTimeClassOfAProAudioThread) {
  auto policyOf = [](pthread_t th) {
    int policy = -1;
    sched_param sp{};
    pthread_getschedparam(th, &policy, &sp);
    return std::pair(policy, sp.sched_priority);
  };
  Probe& pooled = NewProbe();
  ASSERT_GT(pooled.Start("pooled"), 0);
  ASSERT_TRUE(Eventually([&] { return pooled.created.load() != 0; }));
  // A pooled thread without a special priority is running, and that alone must not move the Kernel
  // thread out of time sharing.
  EXPECT_EQ(policyOf(g_ker->kernelOs).first, SCHED_OTHER);
  Probe& audio = NewProbe();
  static std::atomic<int> audioPolicy{-1};
  // The value 0 means the calling thread, so the policy is read on the audio thread itself.
  audio.onCreate = [] { audioPolicy.store(sched_getscheduler(0)); };
  ASSERT_GT(audio.Start("audio", KerThreadKind_THREAD_LOOP, KerThreadPriority_PRO_AUDIO), 0);
  ASSERT_TRUE(Eventually([&] { return audio.created.load() != 0; }));
  // Real-time scheduling needs a permission the process may not have. If the audio thread did not
  // get it, nothing can be said about the Kernel thread.
  if (audioPolicy.load() != SCHED_FIFO) GTEST_SKIP() << "real-time scheduling not permitted here";
  auto [policy, level] = policyOf(g_ker->kernelOs);
  EXPECT_EQ(policy, SCHED_FIFO);
  // On Linux the lowest FIFO priority is 1, so the level expected here is 11.
  EXPECT_EQ(level, sched_get_priority_min(SCHED_FIFO) + 10);
}

// ---- scheduled objects ----

using SchedObjects = KernelTest;

std::atomic<int> g_objDrops{0};

TEST_F(SchedObjects, AnObjectThatEndsDropsLaterMessages) {
  static std::atomic<int> handled{0};
  handled.store(0);
  g_objDrops.store(0);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "ends";
  d.Ops.Message = [](void*, KerMess*) {
    handled.fetch_add(1);
    // A result other than 0 ends the object after this message.
    return 1;
  };
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  KerHandleObject* keep = KerHandleLookup(h);  // keep it findable after it ends
  KerMessSend(KerMessNew(kApp, 1, 0), h);
  ASSERT_TRUE(Eventually([] { return handled.load() == 1; }));
  // The end follows the handler's return.
  ASSERT_TRUE(Eventually([&] { return static_cast<KerSchedObject*>(keep)->acceptsMessages.load() == 0; }));
  KerMess* late = KerMessNew(kApp, 2, 0);
  late->DropCallback = [](void*) {
    g_objDrops.fetch_add(1);
    return 1;
  };
  // The refused send returns 0 and runs the message's drop callback before it returns, so the
  // count can be checked at once and without a wait.
  EXPECT_EQ(KerMessSend(late, h), 0);
  EXPECT_EQ(g_objDrops.load(), 1);
  EXPECT_EQ(handled.load(), 1);
  KerHandleUnref(keep);
  StopKernel();
}

TEST_F(SchedObjects, ExitSyncObjectsAreNamedAfterTheirThread) {
  char name[KER_HANDLE_NAME_MAX + 1];
  // The test's own thread is no kernel thread and has no name to lend, so the object is called
  // after "Unknown".
  KER_T_HANDLE outside = KerExitSyncCreate();
  KerHandleGetName(outside, name);
  EXPECT_STREQ(name, "Unknown-ExitSync");

  Probe& fs = NewProbe();
  std::atomic<KER_T_HANDLE> sync{0};
  // Created inside the thread's create callback, so the current thread is "Fs" and the name is
  // formed from it.
  fs.onCreate = [&] { sync.store(KerExitSyncCreate()); };
  ASSERT_GT(fs.Start("Fs"), 0);
  ASSERT_TRUE(Eventually([&] { return sync.load() != 0; }));
  KerHandleGetName(sync.load(), name);
  EXPECT_STREQ(name, "Fs-ExitSync");

  KerEvent* ev = KerExitSyncAcquire(sync.load());
  ASSERT_NE(ev, nullptr);
  // The object has not been signalled, so the wait runs out after its millisecond and returns 0;
  // after the signal the same call returns 1.
  EXPECT_EQ(ev->WaitFor(1), 0);
  int fd = KerExitSyncFd(sync.load());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KerExitSyncFd(sync.load()), fd);  // one descriptor per object
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 only asks for the present state: the descriptor is not readable before the
  // signal.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread worker([&] { KerExitSyncSignal(sync.load()); });
  EXPECT_EQ(ev->WaitFor(5000), 1);
  worker.join();
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  // A descriptor asked for after the signal is readable at once.
  EXPECT_LT(KerExitSyncFd(fs.handle), 0);
  KER_T_HANDLE late = KerExitSyncCreate();
  KerExitSyncSignal(late);
  // This descriptor is first asked for when the signal has already been given, so it must be made
  // readable from the start; nothing would signal it later.
  pollfd q{KerExitSyncFd(late), POLLIN, 0};
  EXPECT_EQ(poll(&q, 1, 0), 1);
  KerHandleClose(late);
  KerSchedObjectUnref(sync.load());
  EXPECT_EQ(KerExitSyncAcquire(fs.handle), nullptr);  // not an exit-sync object
  KerHandleClose(outside);
  StopKernel();
}

TEST_F(SchedObjects, PreemptiveObjectsRunOnPreemptionThreads) {
  static std::string threadName;
  static std::atomic<int> ran{0};
  ran.store(0);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "blocking";
  d.Ops.Message = [](void*, KerMess*) {
    char buf[16] = {};
    // Linux thread names have at most 15 characters, so 16 bytes hold a name and its terminator.
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    threadName = buf;
    // Set after the name is written: the test reads the plain string only once it has seen this
    // flag.
    ran.store(1);
    return 0;
  };
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  // Set before the first message, so that not even the first run takes place on a scheduler
  // thread.
  ASSERT_EQ(KerSchedObjectSetPreemptive(h), 1);
  KerMessSend(KerMessNew(kApp, 1, 0), h);
  ASSERT_TRUE(Eventually([] { return ran.load() == 1; }));
  // Searching backwards from position 0 finds the text only at the very start, which makes this a
  // test for the prefix.
  EXPECT_EQ(threadName.rfind("Preem - ", 0), 0u) << threadName;
  KerHandleClose(h);
  StopKernel();
}

TEST_F(SchedObjects, OwnQueueObjectsRunOnTheirOwnersThread) {
  static std::string threadName;
  static std::atomic<int> ran{0};
  ran.store(0);
  Probe& owner = NewProbe();
  std::atomic<KER_T_HANDLE> obj{0};
  owner.onCreate = [&] {
    KerSchedObjectDesc d;
    KerSchedObjectDescInit(&d);
    d.Owner = KER_OWNER_CURRENT;
    // With its own queue the object is run by its owner's thread instead of the scheduler threads;
    // that works here because the owner is a loop thread.
    d.OwnQueue = 1;
    d.Name = "on-owner";
    d.Ops.Message = [](void*, KerMess*) {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      threadName = buf;
      ran.store(1);
      return 0;
    };
    obj.store(KerSchedObjectCreate(&d));
  };
  ASSERT_GT(owner.Start("OwnerWithALongName", KerThreadKind_THREAD_LOOP), 0);
  // The create callback runs on the owner's thread, so the handle is there only some time after
  // Start has returned.
  ASSERT_TRUE(Eventually([&] { return obj.load() != 0; }));
  KerMessSend(KerMessNew(kApp, 1, 0), obj.load());
  ASSERT_TRUE(Eventually([] { return ran.load() == 1; }));
  EXPECT_EQ(threadName, "OwnerWithALongN");  // the system keeps 15 characters
  char full[KER_HANDLE_NAME_MAX + 1];
  KerHandleGetName(owner.handle, full);
  EXPECT_STREQ(full, "OwnerWithALongName");
  StopKernel();
}

TEST_F(SchedObjects, AnObjectLeavesItsOwnersQueueForTheCommonOne) {
  static std::atomic<int> runs{0};
  static std::string lastThread;
  runs.store(0);
  Probe& owner = NewProbe();
  std::atomic<KER_T_HANDLE> obj{0};
  owner.onCreate = [&] {
    KerSchedObjectDesc d;
    KerSchedObjectDescInit(&d);
    d.Owner = KER_OWNER_CURRENT;
    d.OwnQueue = 1;
    d.Name = "leaver";
    d.Ops.Message = [](void*, KerMess*) {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      lastThread = buf;
      // The move concerns the runs that follow: the present run stays on the owner's thread, and
      // the next message is handled by a scheduler thread.
      KerSchedObjectUseCommonQueue();
      runs.fetch_add(1);
      return 0;
    };
    obj.store(KerSchedObjectCreate(&d));
  };
  ASSERT_GT(owner.Start("QueueOwner", KerThreadKind_THREAD_LOOP), 0);
  ASSERT_TRUE(Eventually([&] { return obj.load() != 0; }));
  KerMessSend(KerMessNew(kApp, 1, 0), obj.load());
  // The messages go one at a time, because lastThread is a plain string and must be read between
  // two runs.
  ASSERT_TRUE(Eventually([] { return runs.load() == 1; }));
  EXPECT_EQ(lastThread, "QueueOwner");
  KerMessSend(KerMessNew(kApp, 1, 0), obj.load());
  ASSERT_TRUE(Eventually([] { return runs.load() == 2; }));
  EXPECT_NE(lastThread, "QueueOwner");  // now served by a scheduler thread
  StopKernel();
}

// A closed owner kept only by its attached object asks it to end. Two references dropped at the
// same moment on two threads must not each leave that to the other: the pair would stay for good
// (an ended connection and its data object kept a stream thread from ever ending).
TEST_F(SchedObjects, AClosedOwnerWhoseLastOtherReferencesGoAtOnceEndsItsAttachedObject) {
  static std::atomic<int> childrenGone{0};
  childrenGone.store(0);
  const int rounds = 1000;
  // Droppers released together each round; the main thread hands them their references.
  constexpr int kDroppers = 4;
  std::atomic<KerHandleObject*> slots[kDroppers] = {};
  std::atomic<int> round{0}, done{0};
  auto dropper = [&](int self) {
    for (int seen = 0; seen < rounds; ++seen) {
      // Spinning without a yield lets the four droppers leave this loop as close together as
      // possible, which is the overlap the test needs.
      while (round.load() <= seen) {
      }
      KerHandleUnref(slots[self].exchange(nullptr));
      done.fetch_add(1);
    }
  };
  std::vector<std::thread> droppers;
  for (int i = 0; i < kDroppers; ++i) droppers.emplace_back(dropper, i);
  for (int r = 0; r < rounds; ++r) {
    KerSchedObjectDesc d;
    KerSchedObjectDescInit(&d);
    d.Name = "owner";
    KER_T_HANDLE owner = KerSchedObjectCreate(&d);
    ASSERT_GT(owner, 0);
    KerSchedObjectDescInit(&d);
    d.Name = "attached";
    d.Owner = owner;
    d.Ops.Destroy = [](void*) { childrenGone.fetch_add(1); };
    // The attached object's handle is not closed here, so its destroy callback can only come from
    // the end of its owner.
    ASSERT_GT(KerSchedObjectCreate(&d), 0);
    // Each look-up takes one reference, and each dropper gives back exactly one of them.
    for (auto& slot : slots) slot.store(KerHandleLookup(owner));
    // The creator's reference goes first. After that the owner is kept by the four droppers and
    // its attached object alone, so the last droppers decide its end between them.
    KerHandleClose(owner);
    round.store(r + 1);
    // All four must be done before the next round stores new pointers into the slots.
    while (done.load() < kDroppers * (r + 1)) {
    }
  }
  for (auto& t : droppers) t.join();
  EXPECT_TRUE(Eventually([&] { return childrenGone.load() == rounds; })) << childrenGone.load() << " of " << rounds;
  StopKernel();
}

// An object that others attach to while it runs must go on handling its messages: only an object
// kept by nothing but its attached objects stops. Objects attached from other threads, by the
// owner's handle, while the owner is being taken for a run, once left a live owner that never
// handled a message again (its attached decoder and chain stalled for good).
TEST_F(SchedObjects, AnObjectGainingAttachedObjectsWhileItRunsKeepsHandlingMessages) {
  static std::atomic<int> handled{0};
  handled.store(0);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "busy-owner";
  d.Ops.Message = [](void*, KerMess* m) {
    if (m->Group == kApp) handled.fetch_add(1);
    return 0;
  };
  KER_T_HANDLE owner = KerSchedObjectCreate(&d);
  ASSERT_GT(owner, 0);
  // Watched without a reference of the test's own: a held reference would change the count the
  // run judges by. The creator's reference keeps the object until the close below.
  auto* so = static_cast<KerSchedObject*>(KerHandleLookup(owner));
  ASSERT_NE(so, nullptr);
  KerHandleUnref(so);

  // Every attached object that comes and goes also wakes the owner: it runs all the time. A few
  // ending objects at most wait for their last run, so that the owner's runs never queue behind a
  // growing heap of them.
  constexpr int kAttachers = 3, kEndingAtMost = 8;
  static std::atomic<int> ended{0};
  ended.store(0);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> attachers;
  for (int i = 0; i < kAttachers; ++i)
    attachers.emplace_back([&] {
      KerSchedObjectDesc c;
      KerSchedObjectDescInit(&c);
      c.Name = "attached";
      c.Owner = owner;
      c.Ops.Destroy = [](void*) { ended.fetch_add(1); };
      while (!stop.load()) {
        // The check and the count are separate steps, so with 7 objects pending all three
        // attachers may pass and reach 10. A rough bound is enough to keep the queue short.
        if (made.load() - ended.load() >= kEndingAtMost) {
          std::this_thread::yield();
          continue;
        }
        // Counted before the creation, because the object may end before the call has even
        // returned. A failed creation is counted as ended below, or it would use up the bound for
        // good.
        made.fetch_add(1);
        KER_T_HANDLE h = KerSchedObjectCreate(&c);
        if (h)
          KerHandleClose(h);
        else
          ended.fetch_add(1);
      }
    });

  // One message at a time, each handled before the next goes.
  constexpr int kRounds = 20000;
  int sent = 0;
  while (sent < kRounds) {
    KerMessSend(KerMessNew(kApp, 1, 0), owner);
    ++sent;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // safety net only
    // The wait also stops when the owner no longer handles messages, so the failure this test
    // looks for shows at once and not after 30 seconds.
    while (handled.load() < sent && so->handlesMessages.load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    // Leaves sent below kRounds, which the check after the joins reports.
    if (handled.load() < sent) break;
  }
  stop.store(true);
  // The attachers use the owner's handle, so they have to be finished before it is closed.
  for (auto& t : attachers) t.join();
  EXPECT_GT(made.load(), 0);
  EXPECT_TRUE(Eventually([&] { return handled.load() == sent; }))
      << handled.load() << " handled of " << sent << " sent; handles messages: " << so->handlesMessages.load();
  EXPECT_EQ(sent, kRounds);
  KerHandleClose(owner);
  StopKernel();
}

TEST_F(SchedObjects, AForgottenContextIsNotCalledWhenTheObjectEnds) {
  static std::atomic<int> destroyed{0};
  destroyed.store(0);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "forgetful";
  d.Ops.Destroy = [](void*) { destroyed.fetch_add(1); };
  KER_T_HANDLE h = KerSchedObjectCreate(&d);
  // The call gives 1 for an existing object and 0 for a handle that names none.
  EXPECT_EQ(1, KerSchedObjectForgetContext(h));
  EXPECT_EQ(0, KerSchedObjectForgetContext(-5));
  KerHandleClose(h);
  ASSERT_TRUE(Eventually([&] { return KerHandleLookup(h) == nullptr; }));
  EXPECT_EQ(0, destroyed.load());
  StopKernel();
}

TEST_F(SchedObjects, EnqueuedMessagesReachTheObjectAfterTheHookAndAreRefusedOnceItEnded) {
  Probe& p = NewProbe();
  ASSERT_GT(p.Start("enqueue-target"), 0);
  KerSchedObject* so = static_cast<KerSchedObject*>(KerHandleLookup(p.handle));
  ASSERT_NE(so, nullptr);
  static KER_T_HANDLE hooked;
  hooked = 0;
  KerBroadcastHook hook = [](void*, KerMess*, KER_T_HANDLE receiver) { hooked = receiver; };
  EXPECT_EQ(1, KerThreadEnqueueMess(so, WordMess(kApp, 3, 7), hook, nullptr));
  // The hook is called within KerThreadEnqueueMess with the receiver's handle, so its effect can
  // be checked right after the call.
  EXPECT_EQ(hooked, p.handle);
  ASSERT_TRUE(Eventually([&] { return p.Count(kApp, 3) == 1; }));
  KerRequestExit(p.handle);
  // The destroy callback runs before the thread stops taking messages; its end comes after.
  int code;
  ASSERT_TRUE(Eventually([&] { return KerThreadExitCode(p.handle, &code) == 1; }));
  // The hook is optional. The thread has ended and only the test's reference keeps the object, so
  // the message is refused with 0.
  EXPECT_EQ(0, KerThreadEnqueueMess(so, WordMess(kApp, 3, 8), nullptr, nullptr));
  KerHandleUnref(so);
  StopKernel();
}

// ---- ports and the SYSTEM group ----

using Ports = KernelTest;

// The number itself has no meaning: a provider and a client only have to use the same one to be
// connected.
constexpr uint32_t kType = 77;

void StartProvider(Probe& p, const char* name, uint32_t type = kType) {
  // The type is captured by value, as the create callback runs on the kernel's side, possibly
  // after this function has returned. Serving a type and becoming ready both apply to the current
  // thread, so they belong in this callback.
  p.onCreate = [type] {
    KerServeTypeId(type, 3);
    KerSetReady(1);
  };
  ASSERT_GT(p.Start(name), 0);
}

void StartClient(Probe& c, uint32_t type = kType) {
  // The client makes a table with one port and binds port 0 to the type. From then on the kernel
  // looks for the provider, and the client never learns its handle from the test.
  c.onCreate = [type] {
    KerPortsCreate(1, 1);
    KerPortBind(0, type);
  };
  c.onMessage = [](KerMess* m) {
    if (m->Group == kApp && m->Id == 1) {
      // A message with id 1 makes the client send one with id 2 through its port. A count of 2s at
      // a provider therefore proves which thread the port leads to.
      KerPortSend(0, KerMessNew(kApp, 2, 0));
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(c.Start("client"), 0);
}

// A client must be connected in either start order: when the provider is already there to be
// found, and when the client has to wait until the provider appears.
TEST_F(Ports, FindAProviderStartedBeforeOrAfterTheAsker) {
  for (bool providerFirst : {true, false}) {
    Probe& provider = NewProbe();
    Probe& client = NewProbe();
    if (providerFirst) {
      StartProvider(provider, "provider");
      ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(provider.handle) == 1; }));
      StartClient(client);
    } else {
      StartClient(client);
      ASSERT_TRUE(Eventually([&] { return client.created.load() == 1; }));
      StartProvider(provider, "provider");
    }
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(client.handle) == 1; })) << providerFirst;
    // The client is made ready as its found notice is queued, so the notice may still be on its way.
    ASSERT_TRUE(Eventually(
        [&] { return client.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORTS_FOUND) == 1; }));
    ASSERT_TRUE(Eventually(
        [&] { return client.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORTS_READY) == 1; }));
    KerMessSend(KerMessNew(kApp, 1, 0), client.handle);
    ASSERT_TRUE(Eventually([&] { return provider.Count(kApp, 2) == 1; }));
    // A message sent through a port names the client as its source, so a provider can answer it
    // directly.
    EXPECT_EQ(provider.Of(kApp, 2)[0].src, client.handle);
    KerRequestExit(client.handle);
    KerRequestExit(provider.handle);
    // Both passes use the same type. Without this wait the client of the second pass could be
    // connected to the provider of the first.
    ASSERT_TRUE(Eventually([&] { return client.destroyed.load() && provider.destroyed.load(); }));
  }
  StopKernel();
}

TEST_F(Ports, ALostPeerIsSearchedAgainAndFoundInItsSuccessor) {
  Probe& first = NewProbe();
  Probe& client = NewProbe();
  Probe& second = NewProbe();
  StartProvider(first, "first");
  StartClient(client);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(client.handle) == 1; }));
  KerRequestExit(first.handle);
  ASSERT_TRUE(
      Eventually([&] { return client.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORT_LOST) == 1; }));
  // Losing its peer takes the client's ready state away, which lets the next wait for readiness
  // prove the new connection and not the old one.
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(client.handle) == 0; }));
  EXPECT_TRUE(Eventually(
      [&] { return client.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORT_PEER_UNREADY) >= 1; }));
  StartProvider(second, "second");
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(client.handle) == 1; }));
  KerMessSend(KerMessNew(kApp, 1, 0), client.handle);
  // The client has not bound its port again: port 0 itself now leads to the successor.
  ASSERT_TRUE(Eventually([&] { return second.Count(kApp, 2) == 1; }));
  StopKernel();
}

TEST_F(Ports, APortBoundToANoResearchTypeStaysLost) {
  Probe& provider = NewProbe();
  Probe& client = NewProbe();
  StartProvider(provider, "provider", KER_PORT_NO_RESEARCH);
  StartClient(client, KER_PORT_NO_RESEARCH);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(client.handle) == 1; }));
  size_t searchesBefore = provider.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_SEARCH);
  // Started once the client is connected, so a search that this thread records can only come from
  // the loss of the provider.
  Probe& watcher = NewProbe();
  ASSERT_GT(watcher.Start("watcher"), 0);
  KerRequestExit(provider.handle);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(client.handle) == 0; }));
  // The absence of a message cannot be waited for, so the test gives a search some time to arrive
  // before it checks that there was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(watcher.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_SEARCH), 0u);
  (void)searchesBefore;
  StopKernel();
}

TEST_F(Ports, ReadyTiedToFoundPortsAndTheFirstOfTwoProvidersWins) {
  // Three providers that never become READY: the client is READY once all three are found.
  Probe& client = NewProbe();
  std::atomic<KER_T_HANDLE> port0{0};
  client.onCreate = [] {
    KerPortsCreate(3, 1);
    for (int i = 0; i < 3; ++i) KerPortBind(i, 200 + uint32_t(i));
  };
  client.onMessage = [&](KerMess* m) {
    // Ports belong to the current thread, so the handle behind port 0 has to be read inside the
    // client's own handler.
    if (m->Group == kApp) port0.store(KerPortHandle(0));
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(client.Start("client"), 0);
  ASSERT_TRUE(Eventually([&] { return client.created.load() == 1; }));
  std::vector<Probe*> providers;
  // The last entry repeats 200, so port 0 has two candidates while ports 1 and 2 have one each.
  for (uint32_t t : {200u, 201u, 202u, 200u}) {
    Probe& pr = NewProbe();
    // These providers serve a type without calling KerSetReady, so the client's readiness can only
    // follow from having found its ports.
    pr.onCreate = [t] { KerServeTypeId(t, 1); };
    ASSERT_GT(pr.Start("unready"), 0);
    providers.push_back(&pr);
  }
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(client.handle) == 1; }));
  EXPECT_TRUE(
      Eventually([&] { return client.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORTS_FOUND) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no READY notice follows
  EXPECT_EQ(client.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORTS_FOUND), 1u);
  EXPECT_EQ(client.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORTS_READY), 0u);
  KerMessSend(KerMessNew(kApp, 7, 0), client.handle);
  ASSERT_TRUE(Eventually([&] { return port0.load() != 0; }));
  // Port 0 has two providers of its type: it follows exactly one of them.
  EXPECT_TRUE(port0.load() == providers[0]->handle || port0.load() == providers[3]->handle);
  // The client's query is on its way to the provider it follows when the port is known: wait for
  // it, then check that no second provider was asked.
  auto queries = [&] {
    // Adds up the readiness queries at both candidates for port 0; a sum of 2 would mean that the
    // client had followed both.
    size_t n = 0;
    for (Probe* pr : {providers[0], providers[3]})
      n += pr->Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_READY_QUERY);
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return queries() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(queries(), 1u);
  StopKernel();
}

TEST_F(Ports, EmptyPortTableIsReadyAtOnce) {
  Probe& p = NewProbe();
  // With no port to wait for, the thread becomes ready by itself, and the notice that its ports
  // are ready is still delivered.
  p.onCreate = [] { KerPortsCreate(0, 1); };
  ASSERT_GT(p.Start("no-ports"), 0);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(p.handle) == 1; }));
  ASSERT_TRUE(
      Eventually([&] { return p.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_PORTS_READY) == 1; }));
  StopKernel();
}

TEST_F(Ports, EchoAndTypeSearchForAllTypes) {
  Probe& server = NewProbe();
  Probe& asker = NewProbe();
  server.onCreate = [] {
    KerServeTypeId(10, 1);
    KerServeTypeId(11, 2);
    EXPECT_EQ(KerServeTypeId(10, 1), 0);  // served already: nothing sent
  };
  ASSERT_GT(server.Start("server"), 0);
  // The asker starts after the server's create callback, so both types are served when the search
  // arrives.
  ASSERT_TRUE(Eventually([&] { return server.created.load() == 1; }));
  std::atomic<uint32_t> echoRef{0};
  asker.onCreate = [&] {
    KerMess* echo = WordMess(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0xBEEF);
    // The reference is read before the send, as the message no longer belongs to the sender
    // afterwards. The answer must carry the same reference and the same word.
    echoRef.store(echo->Reference);
    KerMessSend(echo, server.handle);
    // A search for type 0 asks for all types, so the server answers with a declaration for each
    // one it serves.
    uint32_t any = 0;
    KerMess* search = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_SEARCH, 4);
    memcpy(KerMessPayload(search), &any, 4);
    search->Len = 4;
    KerMessSend(search, server.handle);
  };
  ASSERT_GT(asker.Start("asker"), 0);
  ASSERT_TRUE(
      Eventually([&] { return asker.Count(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_ANSWER) == 1; }));
  Seen echo = asker.Of(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_ANSWER)[0];
  EXPECT_EQ(echo.word, 0xBEEFu);
  EXPECT_EQ(echo.reference, echoRef.load());
  ASSERT_TRUE(Eventually([&] {
    // A set ignores order and repeats, and declarations from other sources are left out.
    std::set<uint32_t> types;
    for (const Seen& s : asker.Of(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_DECLARED))
      if (s.src == server.handle) types.insert(s.word);
    return types == std::set<uint32_t>{10, 11};
  }));
  StopKernel();
}

// ---- links ----

struct LinkEnd {
  int accept;
  std::atomic<int> ups{0};
  std::atomic<int> downs{0};
  std::atomic<KER_T_HANDLE> lastDownPeer{0};
};

// The result decides about the link: 0 accepts, another value refuses and is handed to the link's
// creator as this end's result. The value stored through the last parameter is kept with the link
// and comes back in its record.
int EndLinkUp(void* ctx, const KerLinkInfo*, void** user) {
  auto* e = static_cast<LinkEnd*>(ctx);
  e->ups.fetch_add(1);
  *user = e;
  return e->accept ? 0 : 5;
}
void EndLinkDown(void* ctx, KER_T_HANDLE peer, int32_t, void*) {
  auto* e = static_cast<LinkEnd*>(ctx);
  // Stored before the count goes up, so a test that waits for downs can read the peer right after
  // it.
  e->lastDownPeer.store(peer);
  e->downs.fetch_add(1);
}

// The caller has to close the returned handle, and the LinkEnd has to outlive the object because
// the object keeps a pointer to it as its context.
KER_T_HANDLE NewEnd(LinkEnd* e, const char* name) {
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = name;
  d.Context = e;
  d.Ops.LinkUp = EndLinkUp;
  d.Ops.LinkDown = EndLinkDown;
  return KerSchedObjectCreate(&d);
}

struct Creator {
  KER_T_HANDLE a, b;
  // Stays -1 until the handler has run, which keeps "not tried yet" apart from the 0 of a failed
  // creation.
  std::atomic<int> created{-1};
  std::atomic<int> established{0};
  std::atomic<int> refused{0};
  KerLinkOutcome outcome{};
};

// Any message makes the creator set up one link between a and b. This is done in a handler because
// the outcome is reported to the object that created the link, through the two callbacks in the
// options.
int CreatorMessage(void* ctx, KerMess*) {
  auto* c = static_cast<Creator*>(ctx);
  KerLinkEnd ea, eb;
  KerLinkEndInit(&ea, c->a);
  KerLinkEndInit(&eb, c->b);
  KerLinkOptions opts{c, [](void* u) { static_cast<Creator*>(u)->established.fetch_add(1); },
                      [](void* u, const KerLinkOutcome* o) {
                        auto* cr = static_cast<Creator*>(u);
                        // The outcome is copied before the counter rises, so a test that has seen
                        // the counter finds the copy complete.
                        cr->outcome = *o;
                        cr->refused.fetch_add(1);
                      }};
  c->created.store(KerLinkCreate(&ea, &eb, &opts));
  return 0;
}

KER_T_HANDLE NewCreator(Creator* c) {
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "creator";
  d.Context = c;
  d.Ops.Message = CreatorMessage;
  return KerSchedObjectCreate(&d);
}

using Links = KernelTest;

TEST_F(Links, BothEndsAcceptAndLearnOfTheOthersEnd) {
  LinkEnd ea{1}, eb{1};
  Creator c;
  c.a = NewEnd(&ea, "end-a");
  c.b = NewEnd(&eb, "end-b");
  KER_T_HANDLE k = NewCreator(&c);
  KerMessSend(KerMessNew(kApp, 1, 0), k);
  // Established is reported only after both ends have accepted, so both up counters can be checked
  // without a further wait.
  ASSERT_TRUE(Eventually([&] { return c.established.load() == 1; }));
  EXPECT_EQ(c.created.load(), 1);
  EXPECT_EQ(c.refused.load(), 0);
  EXPECT_EQ(ea.ups.load(), 1);
  EXPECT_EQ(eb.ups.load(), 1);
  KerHandleClose(c.a);  // end A goes: B is told
  ASSERT_TRUE(Eventually([&] { return eb.downs.load() == 1; }));
  // The handle is closed by now and serves only as a number: the surviving end is told which peer
  // has gone.
  EXPECT_EQ(eb.lastDownPeer.load(), c.a);
  EXPECT_EQ(ea.downs.load(), 1);
  // A second report could only come late, so the test pauses before it checks that there was just
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.established.load(), 1);
  KerHandleClose(c.b);
  KerHandleClose(k);
  StopKernel();
}

// An end whose owner frees its context from the end's own link-down, which the end's final
// destruction runs when no reference is left: the context is forgotten all the same, and the
// Destroy run still to come does not reach it.
TEST_F(Links, AContextForgottenInTheFinalLinkDownIsNotDestroyed) {
  struct Forgetful {
    LinkEnd end{1};
    KER_T_HANDLE self = 0;
    std::atomic<int> forgot{-1}, destroyed{0};
  };
  static Forgetful fa;
  fa.forgot.store(-1);
  fa.destroyed.store(0);
  LinkEnd eb{1};
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "forgetful-end";
  d.Context = &fa;
  d.Ops.LinkUp = EndLinkUp;
  d.Ops.LinkDown = [](void* ctx, KER_T_HANDLE peer, int32_t kind, void* user) {
    auto* f = static_cast<Forgetful*>(ctx);
    // Counts the link-down as a usual end does, then gives up the context from within the
    // callback, the moment at which an owner might free it.
    EndLinkDown(&f->end, peer, kind, user);
    f->forgot.store(KerSchedObjectForgetContext(f->self));
  };
  d.Ops.Destroy = [](void* ctx) { static_cast<Forgetful*>(ctx)->destroyed.fetch_add(1); };
  Creator c;
  // The object's own handle is stored before the creator gets its message, so the link-down
  // callback finds it in place.
  c.a = fa.self = KerSchedObjectCreate(&d);
  c.b = NewEnd(&eb, "end-b");
  KER_T_HANDLE k = NewCreator(&c);
  KerMessSend(KerMessNew(kApp, 1, 0), k);
  ASSERT_TRUE(Eventually([&] { return c.established.load() == 1; }));
  KerHandleClose(c.a);
  // Two waits in one: the other end has been told, and the callback has made its attempt to forget
  // the context.
  ASSERT_TRUE(Eventually([&] { return eb.downs.load() == 1 && fa.forgot.load() != -1; }));
  EXPECT_EQ(1, fa.forgot.load());
  KerHandleClose(c.b);
  KerHandleClose(k);
  StopKernel();  // every object's last run is over
  EXPECT_EQ(0, fa.destroyed.load());
}

// An end that someone else still holds (a sender keeping it to post to) is closed from outside and
// gets no further message: its links go down all the same, so the holder learns of its end.
TEST_F(Links, AnEndClosedWhileOthersHoldItTakesItsLinksDown) {
  LinkEnd ea{1}, eb{1};
  Creator c;
  c.a = NewEnd(&ea, "end-a");
  c.b = NewEnd(&eb, "end-b");
  KER_T_HANDLE k = NewCreator(&c);
  KerMessSend(KerMessNew(kApp, 1, 0), k);
  ASSERT_TRUE(Eventually([&] { return c.established.load() == 1; }));
  KerHandleObject* held = KerHandleLookup(c.a);
  ASSERT_NE(held, nullptr);
  KerHandleClose(c.a);
  // The reference is still held during this wait, so B must be told because of the close and not
  // because the last reference has gone.
  EXPECT_TRUE(Eventually([&] { return eb.downs.load() == 1; }));
  KerHandleUnref(held);
  KerHandleClose(c.b);
  KerHandleClose(k);
  StopKernel();
}

// An end that goes before it took up a link the other end has accepted (the LINK_UP still in its
// queue) is gone for the other end too: B's link goes down, in every round.
struct HastyEnd {
  KER_T_HANDLE self = 0, peer = 0;
  LinkEnd* peerEnd = nullptr;
  std::atomic<int> accepted{0};
};

int HastyEndMessage(void* ctx, KerMess*) {
  auto* h = static_cast<HastyEnd*>(ctx);
  KerLinkEnd ea, eb;
  KerLinkEndInit(&ea, h->self);
  KerLinkEndInit(&eb, h->peer);
  // Without options nobody is told how the link turned out, so the test has to observe end B
  // itself.
  KerLinkCreate(&ea, &eb, nullptr);
  // B accepts while this end is still alive; then this end ends in this very turn.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h->peerEnd->ups.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  h->accepted.store(h->peerEnd->ups.load());
  // Ends the object in the same run. Its own LINK_UP, queued behind this message, is therefore
  // never handled.
  return 1;
}

TEST_F(Links, AnEndThatGoesBeforeTakingUpALinkTakesItDownOnTheOtherSide) {
  // Both records outlive the kernel objects that point to them.
  std::deque<LinkEnd> ends;
  // A deque does not move its elements when it grows at the end. The kernel objects hold pointers
  // to these records, and the atomics in them could not be moved anyway.
  std::deque<HastyEnd> hasty;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LinkEnd& eb = ends.emplace_back();
    eb.accept = 1;
    HastyEnd& h = hasty.emplace_back();
    h.peerEnd = &eb;
    h.peer = NewEnd(&eb, "end-b");
    KerSchedObjectDesc d;
    KerSchedObjectDescInit(&d);
    d.Name = "hasty";
    d.Context = &h;
    d.Ops.Message = HastyEndMessage;
    h.self = KerSchedObjectCreate(&d);
    ASSERT_GT(h.self, 0);
    KerMessSend(KerMessNew(kApp, 1, 0), h.self);
    // Makes sure that B really accepted before its peer ended, because only then is there a link
    // to take down.
    ASSERT_TRUE(Eventually([&] { return h.accepted.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return eb.downs.load() == 1; }));
    EXPECT_EQ(eb.lastDownPeer.load(), h.self);
    KerHandleClose(h.self);
    KerHandleClose(h.peer);
  }
  StopKernel();
}

TEST_F(Links, AnEndFindsItsLinkAndTheUserValueItStored) {
  static LinkEnd ea{1}, eb{1};
  static std::atomic<int> found{-1};
  static std::atomic<void*> user{nullptr};
  static std::atomic<KER_T_HANDLE> peer{0};
  Creator c;
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "finder";
  d.Context = &ea;
  d.Ops.LinkUp = EndLinkUp;
  d.Ops.LinkDown = EndLinkDown;
  d.Ops.Message = [](void*, KerMess* m) {
    KerLinkRecord rec{};
    KerLinkRecord none{};
    int got = KerThreadFindLink(peer.load(), &rec);
    user.store(rec.User);  // before the result the test waits for
    // Packs two answers into one number: 1 for the linked peer plus 2 for the stranger. The
    // expected 1 means peer found and stranger not, where 3 would mean both.
    found.store(got + 2 * KerThreadFindLink(m->SrcHandle + 1000, &none));
    return 0;
  };
  c.a = KerSchedObjectCreate(&d);
  c.b = NewEnd(&eb, "other");
  // The peer is set before any message reaches the finder, whose handler reads it.
  peer.store(c.b);
  KER_T_HANDLE k = NewCreator(&c);
  KerMessSend(KerMessNew(kApp, 1, 0), k);
  ASSERT_TRUE(Eventually([&] { return c.established.load() == 1; }));
  KerMessSend(KerMessNew(kApp, 2, 0), c.a);
  ASSERT_TRUE(Eventually([] { return found.load() != -1; }));
  EXPECT_EQ(1, found.load());  // the linked peer is found, a stranger is not
  EXPECT_EQ(&ea, user.load());
  for (KER_T_HANDLE h : {c.a, c.b, k}) KerHandleClose(h);
  StopKernel();
}

TEST_F(Links, ARefusalIsReportedOnceAndTheAcceptingEndDropsItsLink) {
  LinkEnd ea{1}, eb{0};
  Creator c;
  c.a = NewEnd(&ea, "accepts");
  c.b = NewEnd(&eb, "refuses");
  KER_T_HANDLE k = NewCreator(&c);
  KerMessSend(KerMessNew(kApp, 1, 0), k);
  // Two things follow from a refusal: the creator learns the outcome, and the end that had
  // accepted has its link taken down. Their order is open, so both are awaited together.
  ASSERT_TRUE(Eventually([&] { return c.refused.load() == 1 && ea.downs.load() == 1; }));
  EXPECT_EQ(c.outcome.ResultB, 5);
  EXPECT_EQ(c.outcome.ResultA, 0);
  EXPECT_EQ(ea.lastDownPeer.load(), c.b);
  // The refusing end never had the link, so it gets no link-down.
  EXPECT_EQ(eb.downs.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.refused.load(), 1);
  EXPECT_EQ(c.established.load(), 0);
  for (KER_T_HANDLE h : {c.a, c.b, k}) KerHandleClose(h);
  StopKernel();
}

TEST_F(Links, ThreadsAreNotLinkable) {
  Probe& t = NewProbe();
  ASSERT_GT(t.Start("thread"), 0);
  LinkEnd ea{1};
  Creator c;
  c.a = NewEnd(&ea, "end");
  c.b = t.handle;
  KER_T_HANDLE k = NewCreator(&c);
  KerMessSend(KerMessNew(kApp, 1, 0), k);
  // KerLinkCreate returns 0 when one end is a thread. Nothing is sent to either end, and the
  // handler stores the result directly.
  ASSERT_TRUE(Eventually([&] { return c.created.load() == 0; }));
  EXPECT_EQ(KerLinkIdOfSender(), 0u);  // outside a message handler
  KerHandleClose(c.a);
  KerHandleClose(k);
  StopKernel();
}

// ---- start, modules, scheduler threads ----

std::vector<std::string> g_moduleOrder;
// Keeps the kernel in its start phase until the test opens it, so a stop request can be tried
// during that phase.
std::atomic<bool> g_initGate{false};

void RegisterModules() {
  while (!g_initGate.load()) std::this_thread::yield();
  struct Named {
    const char* name;
    int32_t order;
  };
  // Static, because each module gets a pointer to its entry and reads the name after this function
  // has returned.
  static Named mods[] = {{"late", 10}, {"first-same", 5}, {"second-same", 5}, {"early", -1}};
  for (Named& n : mods) {
    KerModuleDesc d;
    KerModuleDescInit(&d);
    d.Arg = &n;
    d.Order = n.order;
    // The kernel provides a block of this size as the module's context. Init stores the name there
    // and Stop reads it back, so the stop entries also prove that each module gets its own block.
    d.Size = [] { return uint32_t(sizeof(const char*)); };
    d.Init = [](void* context, void* arg) {
      const char* name = static_cast<Named*>(arg)->name;
      *static_cast<const char**>(context) = name;
      g_moduleOrder.push_back(name);
    };
    d.Stop = [](void* context) {
      g_moduleOrder.push_back(std::string("stop ") + *static_cast<const char**>(context));
    };
    int32_t index = -1;
    KerModuleRegister(&d, &index);
  }
}

TEST(KernelStart, StopIsRefusedWhileStartingAndModulesStartInOrderAndStopInReverse) {
  g_moduleOrder.clear();
  g_initGate.store(false);
  KerStartParams p = TestParams(2);
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  EXPECT_EQ(KerRequestStop(), 0);  // still in INIT
  g_initGate.store(true);
  KerWaitStarted();
  EXPECT_EQ(KerGetState(), KER_E_STATE_RUN);
  // Lower order numbers start first: -1, 5, 5, 10. The two modules with 5 keep the order in which
  // they were registered.
  EXPECT_EQ(g_moduleOrder, (std::vector<std::string>{"early", "first-same", "second-same", "late"}));
  EXPECT_NE(KerModuleGetContext(0), nullptr);
  EXPECT_EQ(KerRequestStop(), 1);
  KerWaitStopped();
  // The state can still be asked for here, as the kernel is not released until the next call.
  EXPECT_EQ(KerGetState(), KER_E_STATE_STOP);
  KerReleaseAndJoin();
  EXPECT_EQ(g_moduleOrder,
            (std::vector<std::string>{"early", "first-same", "second-same", "late", "stop late",
                                      "stop second-same", "stop first-same", "stop early"}));
}

// The threads of this process by id, with their names.
std::map<int, std::string> TasksByTid() {
  std::map<int, std::string> tasks;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    // A thread may end between the directory entry and this read. Its entry then stays with an
    // empty name, which matches none of the searches.
    std::getline(comm, tasks[atoi(e->d_name)]);
  }
  closedir(dir);
  return tasks;
}

// Scheduler threads of the kernel by name, each with the one processor it is pinned to (-2: more).
std::map<std::string, int> PinnedSchedulerThreads() {
  std::map<std::string, int> pinned;
  for (const auto& [tid, name] : TasksByTid()) {
    if (name.rfind("Scheduler-", 0) != 0) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(pid_t(tid), sizeof set, &set);
    // Here -1 stands for "one processor, not found yet" and lets the loop run until it is
    // replaced, while -2 skips the loop.
    int only = CPU_COUNT(&set) == 1 ? -1 : -2;
    for (int c = 0; c < CPU_SETSIZE && only == -1; ++c)
      if (CPU_ISSET(c, &set)) only = c;
    pinned[name] = only;
  }
  return pinned;
}

// One scheduler thread per processor the process may use, pinned to those processors in order.
// Narrowed to two of them (the last two, so that pinning to "processor 0, 1" shows), a kernel must
// start two scheduler threads and keep them there.
TEST(KernelStart, OneNamedPinnedSchedulerThreadPerProcessorTheProcessMayUse) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &original)) allowed.push_back(c);
  std::vector<std::vector<int>> sets{allowed};
  // With the processors 0 to 7 this set is 6 and 7, so threads pinned by their own number to 0 and
  // 1 would be noticed.
  if (allowed.size() >= 3) sets.push_back({allowed[allowed.size() - 2], allowed.back()});
  for (const std::vector<int>& cpus : sets) {
    SCOPED_TRACE(cpus.size());
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int c : cpus) CPU_SET(c, &narrowed);
    // Done before the start, because the kernel takes the number of its scheduler threads and
    // their processors from the mask it finds then.
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    uint32_t n = uint32_t(std::min<size_t>(cpus.size(), 64));
    std::map<std::string, int> pinned;
    {
      ScopedKernel kernel(TestParams(0));  // 0: one per processor
      EXPECT_EQ(KerSchedulerThreadCount(), n);
      // A new thread gets its name only once it runs, so the list is read again until all the
      // expected names are there.
      EXPECT_TRUE(Eventually([&] {
        pinned = PinnedSchedulerThreads();
        return pinned.size() == n;
      }));
      kernel.Stop();
    }
    sched_setaffinity(0, sizeof original, &original);
    for (uint32_t i = 0; i < n; ++i) {
      char name[32];
      snprintf(name, sizeof name, "Scheduler-%02u", i);
      ASSERT_TRUE(pinned.count(name)) << name;
      // Thread i belongs on the i-th processor of the allowed set, not on processor i.
      EXPECT_EQ(pinned[name], cpus[i]) << name;
    }
  }
}

// The thread that hands the C library's free pages back starts at the kernel step's first request
// and is joined when the kernel stops, like the kernel's other threads.
TEST(KernelStart, TheHeapTrimThreadEndsWithTheKernel) {
  auto trimThreads = [] {
    int n = 0;
    for (const auto& [tid, name] : TasksByTid()) n += name == "Heap Trim";
    return n;
  };
  ScopedKernel kernel(TestParams(1));
  // The limit leaves room for three request periods of 4 seconds, as the thread does not exist
  // before the first request.
  EXPECT_TRUE(Eventually([&] { return trimThreads() == 1; }, 15000));  // a request every 4 s
  kernel.Stop();
  // The join returns once the thread's own exit has begun; its entry in /proc goes a moment later.
  EXPECT_TRUE(Eventually([&] { return trimThreads() == 0; }, 5000)) << trimThreads();
}

// Arenas of the C library's heap in this process.
int CHeapArenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  // Closing the stream completes text, which is then an ordinary block that this function has to
  // free.
  fclose(f);
  int arenas = 0;
  // Stepping one character past each match lets the next search find the following heap instead of
  // the same one.
  for (const char* p = text; (p = strstr(p, "<heap nr=")); ++p) ++arenas;
  free(text);
  return arenas;
}

// Every thread that finds no free arena gets one of its own, up to eight a processor, and each
// keeps free memory only its later threads use: the kernel bounds them to a few for the process.
TEST(KernelStart, ThreadsShareAFewArenasOfTheCHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator, not the C library's, serves malloc";
#endif
  // The C library fixes its limit when the ninth arena is made (ctest runs each test on its own).
  if (CHeapArenas() > 8) GTEST_SKIP() << "earlier tests of this process made " << CHeapArenas() << " arenas";
  ScopedKernel kernel(TestParams(1));
  std::vector<std::atomic<void*>> blocks(32);  // kept where the compiler cannot drop the malloc
  std::atomic<int> allocated{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (std::atomic<void*>& block : blocks)
    threads.emplace_back([&] {
      block.store(malloc(1000));
      allocated.fetch_add(1);
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  // All 32 threads are alive and have allocated at the same time, so none could simply take over
  // the arena of a finished one.
  EXPECT_TRUE(Eventually([&] { return allocated.load() == 32; }));
  EXPECT_LE(CHeapArenas(), 4);
  done.store(true);
  for (std::thread& t : threads) t.join();
  // The blocks are freed only after the count, on the test's thread, when the threads that
  // allocated them are joined.
  for (std::atomic<void*>& block : blocks) free(block.load());
  kernel.Stop();
}

// A thread a handler makes runs on a pinned scheduler thread's processor only if it inherits that
// thread's mask; it must get every processor the process may use, as the scheduler threads' own
// parent has.
TEST(KernelStart, AThreadMadeByAHandlerMayRunOnEveryProcessorOfTheProcess) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "one processor: every thread is pinned alike";
  static std::atomic<int> seenCount{0};
  static cpu_set_t seen;
  seenCount = 0;
  // One scheduler thread per processor, each pinned to its own, so the maker's handler runs on a
  // thread with a mask of one processor.
  ScopedKernel kernel(TestParams(0));
  Probe maker;
  maker.onMessage = [](KerMess* m) {
    if (m->Group != kApp) return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Kind = KerThreadKind_THREAD_BODY;
    d.Name = "made";
    d.Body = [](void*, void*) {
      CPU_ZERO(&seen);
      sched_getaffinity(0, sizeof seen, &seen);
      // The mask is stored first and the count last: the test waits for a count above 0 and then
      // compares the plain mask.
      seenCount.store(CPU_COUNT(&seen));
      return 0;
    };
    KerThreadCreate(&d);
    return 0;
  };
  ASSERT_GT(maker.Start("maker"), 0);
  KerMessSend(WordMess(kApp, 1, 0), maker.handle);
  ASSERT_TRUE(Eventually([] { return seenCount.load() > 0; }));
  EXPECT_TRUE(CPU_EQUAL(&seen, &process)) << seenCount.load() << " of " << CPU_COUNT(&process);
  kernel.Stop();
}

}  // namespace

namespace {

TEST(ExternThread, TheHostThreadReadsItsMessagesWithKerMessWait) {
  KerStartParams p = TestParams(2);
  p.ExternThread = 1;
  ScopedKernel kernel(p);
  // Turns the calling thread into the kernel's "Extern" thread. It needs this to have a handle
  // that replies can be sent to and to take messages with KerMessWait.
  KerExternAdopt();
  KER_T_HANDLE self = KerGetCurrentHandle();
  ASSERT_GT(self, 0);
  char name[KER_HANDLE_NAME_MAX + 1];
  KerHandleGetName(self, name);
  EXPECT_STREQ(name, "Extern");
  {
    Probe echo;
    echo.onMessage = [](KerMess* m) {
      if (m->Group == kApp) KerMessSend(WordMess(kApp, 2, 42), m->SrcHandle);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(echo.Start("echo"), 0);
    KerMessSend(WordMess(kApp, 1, 0), echo.handle);
    KerMess* reply = nullptr;
    // Other messages can reach this thread before the reply. They are released here, since whoever
    // takes a message with KerMessWait owns it.
    while (!reply) {
      KerMess* m = KerMessWait();
      if (m->Group == kApp)
        reply = m;
      else
        KerMessRelease(m);
    }
    EXPECT_EQ(reply->SrcHandle, echo.handle);
    uint32_t word;
    memcpy(&word, KerMessPayload(reply), 4);
    EXPECT_EQ(word, 42u);
    KerMessRelease(reply);
    KerRequestExit(echo.handle);
    // The echo thread refers to the probe, which goes at the end of this block while the kernel is
    // still running.
    ASSERT_TRUE(Eventually([&] { return echo.destroyed.load() == 1; }));
  }
  kernel.Stop();  // returns: the Extern thread does not hold the stop back
}

TEST(HeldMessages, TheLastHoldEndPostsHeldMessagesInOrder) {
  ScopedKernel kernel(TestParams(2));
  Probe sink, db;
  ASSERT_GT(sink.Start("sink"), 0);
  std::atomic<int> seenAtLevelOne{-1};
  KER_T_HANDLE sinkHandle = sink.handle;
  db.onCreate = [&, sinkHandle] {
    // Holds nest, so messages stay back until as many ends as begins have been called. The
    // messages are added at level 2, and only the return to level 0 posts them, in the order of
    // adding.
    KerMessHoldBegin();
    KerMessHoldBegin();
    for (uint32_t w : {1u, 2u}) {
      KerMess* m = WordMess(kApp, 1, w);
      // A held message is posted later without a further argument, so it has to carry its
      // destination itself.
      m->DestHandle = sinkHandle;
      KerMessHoldAdd(m);
    }
    KerMessHoldEnd();  // level 2 -> 1: nothing is posted yet
    // Gives a message that was wrongly posted at level 1 the time to reach the sink before the
    // count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seenAtLevelOne.store(int(sink.Count(kApp)));
    KerMessHoldEnd();
  };
  ASSERT_GT(db.Start("db"), 0);
  ASSERT_TRUE(Eventually([&] { return sink.Count(kApp) == 2; }));
  EXPECT_EQ(seenAtLevelOne.load(), 0);
  EXPECT_EQ(sink.Of(kApp)[0].word, 1u);
  EXPECT_EQ(sink.Of(kApp)[1].word, 2u);
  kernel.Stop();
}

}  // namespace

namespace {

int CountTasksNamed(const std::string& prefix) {
  int n = 0;
  for (const auto& [tid, name] : TasksByTid())
    if (name.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Twenty handlers block at once, which only works if each gets a thread of its own. When they are
// let go, the pool keeps 8 of the threads and the other 12 end.
TEST(PreemptionPool, GrowsForBlockingObjectsAndShrinksToItsKeepLimit) {
  KerStartParams p = TestParams(2);
  p.PreemKeep = 8;
  ScopedKernel kernel(p);
  static std::atomic<bool> open;
  static std::atomic<int> blocked;
  open.store(false);
  blocked.store(0);
  std::vector<KER_T_HANDLE> objects;
  for (int i = 0; i < 20; ++i) {
    KerSchedObjectDesc d;
    KerSchedObjectDescInit(&d);
    d.Name = "blocking";
    d.Ops.Message = [](void*, KerMess*) {
      blocked.fetch_add(1);
      while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    };
    KER_T_HANDLE h = KerSchedObjectCreate(&d);
    ASSERT_EQ(KerSchedObjectSetPreemptive(h), 1);
    objects.push_back(h);
  }
  for (KER_T_HANDLE h : objects) KerMessSend(KerMessNew(kApp, 1, 0), h);
  // Every blocking object got a preemption thread of its own.
  ASSERT_TRUE(Eventually([] { return blocked.load() == 20; }));
  EXPECT_EQ(CountTasksNamed("Preem - "), 20);
  // The reaper names itself once it runs, which a busy machine may not have let it do yet.
  EXPECT_TRUE(Eventually([] { return CountTasksNamed("Preem EndMon") == 1; }));
  open.store(true);
  // Threads beyond the keep limit retire and are joined.
  EXPECT_TRUE(Eventually([] { return CountTasksNamed("Preem - ") == 8; }));
  for (KER_T_HANDLE h : objects) KerHandleClose(h);
  kernel.Stop();
  // A joined thread can stay listed in /proc for a moment after its join returns: the kernel clears
  // the join word before it has removed the task.
  EXPECT_TRUE(Eventually([] { return CountTasksNamed("Preem") == 0; }));
}

// The start service runs once on each operating-system thread of the kernel and on no other thread.
TEST(ThreadStartService, RunsOnceOnEveryKernelThread) {
  static std::mutex mu;
  static std::vector<int> started;
  started.clear();
  KerServices s{};
  s.ThreadStart = [] {
    std::lock_guard<std::mutex> l(mu);
    // The system's thread id is the same number that names the thread's directory in /proc, so
    // both lists can be compared.
    started.push_back(int(gettid()));
  };
  ScopedKernel kernel(TestParams(2), &s);
  Probe own;
  ASSERT_NE(own.Start("Own loop", KerThreadKind_THREAD_LOOP), 0u);
  static std::atomic<int> ran;
  ran.store(0);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "blocking";
  d.Ops.Message = [](void*, KerMess*) {
    ran.store(1);
    return 0;
  };
  KER_T_HANDLE preemptive = KerSchedObjectCreate(&d);
  ASSERT_EQ(KerSchedObjectSetPreemptive(preemptive), 1);
  // A preemption thread is made when a preemptive object has work, so one message is needed to get
  // the fifth and sixth kind of name into the list.
  KerMessSend(KerMessNew(kApp, 1, 0), preemptive);
  ASSERT_TRUE(Eventually([] { return ran.load() == 1; }));

  auto isKernelThread = [](const std::string& name) {
    return name == "Kernel" || name.rfind("Scheduler-", 0) == 0 || name.rfind("Preem", 0) == 0 ||
           name == "Own loop";
  };
  // Kernel, 2 schedulers, Preem EndMon, one preemption thread, the own thread. A new thread is
  // listed (under its creator's name) before it runs, so the wait is for six names and six starts.
  std::map<int, std::string> tasks;
  auto kernelThreads = [&] {
    return std::count_if(tasks.begin(), tasks.end(), [&](auto& t) { return isKernelThread(t.second); });
  };
  EXPECT_TRUE(Eventually([&] {
    tasks = TasksByTid();
    std::lock_guard<std::mutex> l(mu);
    return kernelThreads() == 6 && started.size() == 6;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(kernelThreads(), 6);
    EXPECT_EQ(started.size(), 6u);
    // Six starts and six names could still hide one thread counted twice and another missed, so
    // each id is looked up on its own.
    for (auto& [tid, name] : tasks) {
      if (isKernelThread(name)) {
        EXPECT_EQ(std::count(started.begin(), started.end(), tid), 1) << name;
      }
    }
  }
  KerHandleClose(preemptive);
  kernel.Stop();
}

TEST(LogTextService, ReceivesTheFormattedReport) {
  static std::vector<std::pair<int, std::string>> reports;
  reports.clear();
  KerServices s{};
  s.LogText = [](int error, const char* text) { reports.emplace_back(error, text); };
  // The service is called directly by KerLogText and needs no running kernel. The table is a
  // local, so it is taken out again before the test returns.
  KerSetServices(&s);
  KerLogText(1, "Unable to start the thread \"%s\"\n", "Worker");
  KerLogText(0, "priority %d\n", 3);
  KerSetServices(nullptr);
  EXPECT_EQ(reports, (std::vector<std::pair<int, std::string>>{{1, "Unable to start the thread \"Worker\"\n"},
                                                               {0, "priority 3\n"}}));
}

TEST(LogTextService, AnOutsideTextCannotAddALineOfItsOwn) {
  static std::vector<std::string> reports;
  reports.clear();
  KerServices s{};
  s.LogText = [](int, const char* text) { reports.emplace_back(text); };
  KerSetServices(&s);
  // The inserted text brings line ends, an escape character and a tab. They must come out as
  // visible characters, while the line end that closes the format stays real and ends the report's
  // only line.
  KerLogText(0, "Login rejected: login \"%s\"\n", "eve\r\nQovPro: FORGED LINE\x1b[2J\t");
  KerSetServices(nullptr);
  EXPECT_EQ(reports, std::vector<std::string>{"Login rejected: login \"eve\\r\\nQovPro: FORGED LINE\\x1B[2J\\t\"\n"});
}

TEST(LogEscape, KeepsTheClosingLineEndsAndTheBufferBound) {
  struct Case {
    const char* name;
    const char* in;
    size_t size;
    const char* out;
  };
  // In the last case "ab" and the four characters of the escape need 7 bytes with the terminator,
  // but only 5 are there, so the escape is dropped rather than cut in the middle.
  const Case cases[] = {
      {"plain text unchanged", "ready\n", 64, "ready\n"},
      {"closing CR LF kept", "a\r\n", 64, "a\r\n"},
      {"inner line end escaped", "a\nb\n", 64, "a\\nb\n"},
      {"DEL and NUL-free controls in hex", "a\x7f\x01", 64, "a\\x7F\\x01"},
      {"an escape that does not fit is left out whole", "ab\x01", 5, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[64];
    KerLogEscape(out, c.size, c.in);
    EXPECT_STREQ(out, c.out);
  }
}

TEST(Batches, APooledThreadHandlesBatchPlusOneMessagesPerRun) {
  ScopedKernel kernel(TestParams(1, 10));
  std::mutex mu;
  std::string order;
  Probe a, b, gate;
  for (auto [probe, tag] : {std::pair{&a, 'A'}, std::pair{&b, 'B'}}) {
    // The tag is captured by value because the loop variable is gone when the handlers run; the
    // lock and the string are shared by both.
    probe->onMessage = [&mu, &order, tag](KerMess* m) {
      if (m->Group == kApp) {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(tag);
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
  }
  std::atomic<bool> open{false};
  gate.onMessage = [&](KerMess* m) {
    if (m->Group == kApp)
      while (!open.load()) std::this_thread::yield();
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  for (Probe* pr : {&a, &b, &gate}) ASSERT_GT(pr->Start("batch"), 0);
  ASSERT_TRUE(Eventually([&] { return a.created.load() && b.created.load() && gate.created.load(); }));
  KerMessSend(KerMessNew(kApp, 0, 0), gate.handle);
  ASSERT_TRUE(Eventually([&] { return gate.Count(kApp) == 1; }));
  for (int i = 0; i < 100; ++i) KerMessSend(KerMessNew(kApp, 1, 0), a.handle);
  KerMessSend(KerMessNew(kApp, 1, 0), b.handle);
  open.store(true);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return order.size() == 101;
  }));
  // The default batch of 32 gives runs of 33 messages: A handles 33, B its one, then A goes on
  // with 33, 33 and 1, which makes the 67.
  EXPECT_EQ(order, std::string(33, 'A') + "B" + std::string(67, 'A'));
  kernel.Stop();
}

}  // namespace

namespace {

std::mutex g_callsMu;
std::vector<std::string> g_calls;
std::atomic<int> g_timerSteps{0};
void Called(const char* what) {
  // The services may be called on different kernel threads, so the list is changed under a lock.
  std::lock_guard<std::mutex> g(g_callsMu);
  g_calls.push_back(what);
}

TEST(KernelServices, LaterPartsArePluggedInAtTheirPlaces) {
  g_calls.clear();
  g_timerSteps.store(0);
  KerServices s{};
  s.ClockInit = [] { Called("ClockInit"); };
  // The argument is checked here and turned into a different text when it is not 1, so a wrong
  // value shows up in the final comparison.
  s.TimersInit = [](uint32_t granule) { Called(granule == 1 ? "TimersInit(1)" : "TimersInit(?)"); };
  s.IniLoad = [] { Called("IniLoad"); };
  s.MsgbInit = [] { Called("MsgbInit"); };
  s.TraceInit = [] { Called("TraceInit"); };
  s.TraceLoadIds = [](const char* defaults) {
    Called(std::string(defaults) == "Head:EnableAll" ? "TraceLoadIds" : "?");
  };
  s.IniStartWriter = [] { Called("IniStartWriter"); };
  s.TraceClientStart = [] { Called("TraceClientStart"); };
  // Only counted and kept out of the list, because the number of ticks in a test varies and would
  // make the list impossible to compare.
  s.TimerStep = [](uint32_t) { g_timerSteps.fetch_add(1); };
  s.TraceStop = [] { Called("TraceStop"); };
  s.MsgbFree = [] { Called("MsgbFree"); };
  s.IniWriteAndFree = [] { Called("IniWriteAndFree"); };
  s.TimersFree = [] { Called("TimersFree"); };
  s.ClockFree = [] { Called("ClockFree"); };
  ScopedKernel kernel(TestParams(1), &s);
  EXPECT_TRUE(Eventually([] { return g_timerSteps.load() >= 5; }));  // the 1 ms tick drives the steps
  // The stop has to be complete before the comparison, since the second half of the list is made
  // during it.
  kernel.Stop();
  // The whole list is compared, so an extra, missing or repeated call fails as well as a wrong
  // order.
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"ClockInit", "TimersInit(1)", "IniLoad", "MsgbInit", "TraceInit",
                                      "TraceLoadIds", "IniStartWriter", "TraceClientStart", "TraceStop",
                                      "MsgbFree", "IniWriteAndFree", "TimersFree", "ClockFree"}));
}

}  // namespace

namespace {

std::mutex g_traceMu;
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_traced;

TEST(KernelTrace, HandleAndThreadEventsAreWrittenWhenSwitchedOn) {
  g_traced.clear();
  KerServices s{};
  // Only these two kinds of record are switched on, so the list holds nothing else.
  s.TraceIsOn = [](uint32_t id) {
    return int(id == KER_TRACE_ID_HANDLE_MNG || id == KER_TRACE_ID_THREAD_MNG);
  };
  s.TraceWrite = [](uint32_t id, const void* data, uint32_t len) {
    std::lock_guard<std::mutex> g(g_traceMu);
    auto* b = static_cast<const uint8_t*>(data);
    // The bytes are copied, because they are examined only after the kernel has stopped.
    g_traced.emplace_back(id, std::vector<uint8_t>(b, b + len));
  };
  ScopedKernel kernel(TestParams(1), &s);
  // Handle events need a second switch for each handle type. It is set for scheduled objects only,
  // so threads must leave no handle records although the trace id is on.
  KerHandleSetTypeTrace(KER_HANDLE_TYPE_SCHED_OBJECT, 1);
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "traced";
  KER_T_HANDLE obj = KerSchedObjectCreate(&d);
  KerThreadDesc td;
  KerThreadDescInit(&td);
  td.Name = "untraced-type";
  KER_T_HANDLE th = KerThreadCreate(&td);
  ASSERT_GT(th, 0);
  KerHandleClose(obj);
  // After the stop no kernel thread writes records any more, so the loop below reads the list
  // without the lock.
  kernel.Stop();

  bool created = false, threadStart = false;
  for (auto& [id, bytes] : g_traced) {
    if (id == KER_TRACE_ID_HANDLE_MNG) {
      ASSERT_EQ(bytes.size(), sizeof(KER_INDEP_CORE_S_TRACE_HANDLE_MNG));
      KER_INDEP_CORE_S_TRACE_HANDLE_MNG rec;
      // Copied into a record of the right type, as a byte vector need not be aligned for it.
      memcpy(&rec, bytes.data(), sizeof rec);
      EXPECT_EQ(rec.Type, KER_HANDLE_TYPE_SCHED_OBJECT);  // threads' handle events stay off
      if (rec.Event == KER_E_TRACE_HANDLE_MNG_EVENT_CREATE) {
        EXPECT_EQ(rec.Handle, obj);
        EXPECT_STREQ(rec.Name, "traced");
        created = true;
      }
    } else if (id == KER_TRACE_ID_THREAD_MNG) {
      KER_INDEP_CORE_S_TRACE_THREAD_MNG rec;
      memcpy(&rec, bytes.data(), sizeof rec);
      // Other threads of the kernel may write start records too, so the handle has to match as
      // well.
      if (rec.Handle == th && rec.Event == KER_E_TRACE_THREAD_MNG_EVENT_START) threadStart = true;
    }
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(threadStart);
}

}  // namespace
