#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "zrlib/core/kernel/tests/KernelFixture.h"

namespace {

std::atomic<int> g_freed{0};

struct Plain : KerHandleObject {};

Plain* NewPlain() {
  auto* p = new Plain();
  p->Free = [](KerHandleObject* o) {
    g_freed.fetch_add(1);
    delete static_cast<Plain*>(o);
  };
  return p;
}

using HandleRegistry = KernelTest;

TEST_F(HandleRegistry, NamesAreNumberedCutAndReported) {
  Plain* a = NewPlain();
  KER_T_HANDLE h =
      KerHandleRegister(a, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL | KER_REG_NUMBERED, "mem");
  ASSERT_GT(h, 0);
  char buf[KER_HANDLE_NAME_MAX + 1];
  EXPECT_EQ(KerHandleGetName(h, buf), 1);
  EXPECT_EQ(std::string(buf), "mem." + std::to_string(h));

  Plain* b = NewPlain();
  std::string longName(100, 'n');
  KER_T_HANDLE hb = KerHandleRegister(b, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL, longName.c_str());
  KerHandleGetName(hb, buf);
  EXPECT_EQ(std::string(buf), longName.substr(0, 63));

  Plain* c = NewPlain();
  KER_T_HANDLE hc = KerHandleRegister(c, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL, nullptr);
  EXPECT_EQ(KerHandleGetName(hc, buf), 1);
  EXPECT_STREQ(buf, "Unknown");
  EXPECT_EQ(KerHandleGetName(-1, buf), 0);
  EXPECT_STREQ(buf, "Kernel");
  EXPECT_EQ(KerHandleGetName(4095, buf), 0);
  EXPECT_STREQ(buf, "Invalid");

  for (KER_T_HANDLE x : {h, hb, hc}) EXPECT_EQ(KerHandleClose(x), 0);
  StopKernel();
}

TEST_F(HandleRegistry, AliveCountAndReferencesGovernLifetime) {
  g_freed.store(0);
  Plain* a = NewPlain();
  KER_T_HANDLE h = KerHandleRegister(a, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL, "life");
  KerHandleObject* ref = KerHandleLookup(h);
  ASSERT_EQ(ref, a);
  EXPECT_EQ(KerHandleClose(h), 0);  // alive count 1 -> 0
  EXPECT_EQ(KerHandleLookupAlive(h), nullptr);
  KerHandleObject* still = KerHandleLookup(h);  // closing, still findable
  ASSERT_EQ(still, a);
  KerHandleUnref(still);
  EXPECT_EQ(a->RefCount.load(), 1);
  EXPECT_EQ(KerHandleCloseObject(a), 0);  // already closed: no reference dropped
  EXPECT_EQ(a->RefCount.load(), 1);
  KerHandleUnref(ref);
  EXPECT_TRUE(Eventually([] { return g_freed.load() == 1; }));
  EXPECT_EQ(KerHandleLookup(h), nullptr);
  EXPECT_EQ(KerHandleClose(h), 0);
  KerHandleUnrefById(h);  // unknown: nothing happens
  StopKernel();
}

TEST_F(HandleRegistry, ReleaseWaitsForIterationsOfItsType) {
  g_freed.store(0);
  Plain* a = NewPlain();
  KER_T_HANDLE h = KerHandleRegister(a, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL, "iter");
  KerHandleObject* first = KerHandleFirst(KER_HANDLE_TYPE_SHARED_MEMORY);
  ASSERT_EQ(first, a);
  KerHandleClose(h);
  KerHandleObject* next = KerHandleNext(first);  // drops the iteration's reference on a
  EXPECT_EQ(next, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_freed.load(), 0);  // queued, but the type is being iterated
  KerHandleIterEnd(KER_HANDLE_TYPE_SHARED_MEMORY, nullptr);
  EXPECT_TRUE(Eventually([] { return g_freed.load() == 1; }));
  StopKernel();
}

TEST(HandleTable, FullTableRefusesCreationAndReusedSlotsGetANewGeneration) {
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 5;  // 32 slots, slot 0 reserved
  p.HandleInitial = 32;
  p.SchedulerThreads = 1;
  KerInit(&p, nullptr);
  KerWaitStarted();
  g_freed.store(0);
  std::vector<KER_T_HANDLE> handles;
  for (;;) {
    Plain* o = NewPlain();
    KER_T_HANDLE h = KerHandleRegister(o, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL, "slot");
    if (!h) {
      delete o;
      break;
    }
    handles.push_back(h);
  }
  ASSERT_EQ(handles.size(), 31u);
  KER_T_HANDLE old = handles[5];
  KerHandleClose(old);
  ASSERT_TRUE(Eventually([] { return g_freed.load() == 1; }));
  Plain* again = NewPlain();
  KER_T_HANDLE h = KerHandleRegister(again, KER_HANDLE_TYPE_SHARED_MEMORY, KER_REG_KERNEL, "again");
  EXPECT_EQ(h, old + 32);
  EXPECT_EQ(KerHandleLookup(old), nullptr);
  handles[5] = h;
  for (KER_T_HANDLE x : handles) KerHandleClose(x);
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  EXPECT_EQ(g_freed.load(), 32);
}

// ---- messages ----

TEST(KerMessObject, SerialsReserveAndCopy) {
  KerMess* a = KerMessAlloc(8);
  KerMess* b = KerMessAlloc(8);
  EXPECT_EQ(b->Reference, a->Reference + 1);
  EXPECT_EQ(a->RefCount.load(), 1);
  EXPECT_EQ(a->TraceId, KER_TRACE_ID_UNKNOWN);
  EXPECT_EQ(a->link.item, a);
  EXPECT_EQ(KerMessReserve(a, 8), a);  // fits: unchanged
  KerMessSetId(a, 93, 7);
  a->SrcHandle = 5;
  a->DestHandle = 9;
  a->DropCallback = [](void*) { return 1; };
  a->Len = 4;
  memcpy(KerMessPayload(a), "abc", 4);
  uint32_t ref = a->Reference;
  KerMess* grown = KerMessReserve(a, 64);
  EXPECT_EQ(grown->Reference, ref);
  EXPECT_EQ(grown->Capacity, 64u);
  EXPECT_EQ(grown->Group, 93);
  EXPECT_EQ(grown->Id, 7);
  EXPECT_EQ(grown->SrcHandle, 5);
  EXPECT_EQ(grown->DestHandle, 0);  // growing drops the destination and the drop callback
  EXPECT_EQ(grown->DropCallback, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(KerMessPayload(grown)), "abc");
  KerMess* copy = KerMessCopy(grown);
  EXPECT_EQ(copy->Reference, ref);
  EXPECT_EQ(KerMessCopy(nullptr), nullptr);
  KerMessRelease(copy);
  KerMessRelease(grown);
  KerMessRelease(b);
}

TEST(KerMessTraceMap, GroupsAndBounds) {
  EXPECT_EQ(KerMessTraceIdOf(101, 0), KER_TRACE_ID_NONE);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_MSGB_MNG, 40), KER_TRACE_ID_MSGB_MNG_MESS);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_MSGB_MNG, 41), KER_TRACE_ID_NONE);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_SYSTEM, 1), KER_TRACE_ID_NONE);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_NET_NTP, 2), KER_TRACE_ID_NONE);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_NET_NTP, 3), KER_TRACE_ID_NET_NTP_MSG);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_DSS1IE_L2, 47), KER_TRACE_ID_DSS1IE_L2_INT_MESS);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_WINUPD, 65535), KER_TRACE_ID_NONE);
  EXPECT_EQ(KerMessTraceIdOf(KER_MESS_GROUP_WINUPD, 3), KER_TRACE_ID_WINUPD_MESS);
}

using Delivery = KernelTest;

std::atomic<int> g_dropCalls{0};
int CountDrop(void* user) {
  g_dropCalls.fetch_add(1);
  return *static_cast<int*>(user);
}

TEST_F(Delivery, UnknownDestinationCallsDropCallbackOnce) {
  g_dropCalls.store(0);
  int keep = 1;
  KerMess* m = KerMessNew(93, 1, 0);
  m->DropCallback = CountDrop;
  m->UserData = &keep;
  EXPECT_EQ(KerMessSend(m, 1234), 0);
  EXPECT_EQ(g_dropCalls.load(), 1);
  StopKernel();
}

TEST_F(Delivery, DropCallbackReturningZeroAtTakeDiscardsTheMessage) {
  g_dropCalls.store(0);
  Probe& p = NewProbe();
  std::atomic<bool> gate{false};
  p.onMessage = [&](KerMess* m) {
    if (m->Group == 93 && m->Id == 0)
      while (!gate.load()) std::this_thread::yield();
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(p.Start("drop-at-take"), 0);
  KerMessSend(WordMess(93, 0, 0), p.handle);  // holds the thread while the rest queue up
  ASSERT_TRUE(Eventually([&] { return p.Count(93, 0) == 1; }));
  int discard = 0;
  KerMess* dropped = WordMess(93, 1, 1);
  dropped->DropCallback = CountDrop;
  dropped->UserData = &discard;
  KerMessSend(dropped, p.handle);
  KerMessSend(WordMess(93, 2, 2), p.handle);
  gate.store(true);
  ASSERT_TRUE(Eventually([&] { return p.Count(93, 2) == 1; }));
  EXPECT_EQ(p.Count(93, 1), 0u);
  EXPECT_EQ(g_dropCalls.load(), 1);
  StopKernel();
}

TEST_F(Delivery, BodyThreadRefusesMessagesAndReportsItsExitCode) {
  g_dropCalls.store(0);
  static std::atomic<bool> release;
  release.store(false);
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Kind = KerThreadKind_THREAD_BODY;
  d.Name = "body";
  d.Body = [](void*, void*) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 7;
  };
  KER_T_HANDLE h = KerThreadCreate(&d);
  ASSERT_GT(h, 0);
  KerHandleObject* keep = KerHandleLookup(h);
  int one = 1;
  KerMess* m = KerMessNew(93, 1, 0);
  m->DropCallback = CountDrop;
  m->UserData = &one;
  EXPECT_EQ(KerMessSend(m, h), 0);
  EXPECT_EQ(g_dropCalls.load(), 1);
  release.store(true);
  int code = -1;
  ASSERT_TRUE(Eventually([&] { return KerThreadExitCode(h, &code) == 1; }));
  EXPECT_EQ(code, 7);
  KerHandleUnref(keep);
  StopKernel();
}

TEST(ThreadCreate, RefusesKernelAndUnknownKindsAndWithoutAKernel) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  EXPECT_EQ(KerThreadCreate(&d), 0);  // no kernel
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 8;
  p.HandleInitial = 256;
  p.SchedulerThreads = 1;
  KerInit(&p, nullptr);
  KerWaitStarted();
  for (uint8_t kind : {uint8_t(1), uint8_t(6), uint8_t(200)}) {
    d.Kind = kind;
    EXPECT_EQ(KerThreadCreate(&d), 0) << int(kind);
  }
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}

TEST(KerPrint, AllocCutsTo255Characters) {
  std::string text(300, 'x');
  char* s = KerPrintAlloc("%s", text.c_str());
  EXPECT_EQ(strlen(s), 255u);
  free(s);
}

}  // namespace

namespace {

TEST(MessagePool, ClassesRoundUpLargeBlocksUseTheHeapAndTrimKeepsTheCap) {
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 8;
  p.HandleInitial = 256;
  p.SchedulerThreads = 1;
  p.PoolEnable = 1;
  p.PoolHook = [](KerPoolSettings* s) {
    s->TotalCap = 16 * 1024 * 2;  // class 0 keeps 2 free blocks
    s->TrimIntervalMs = 5;
  };
  KerInit(&p, nullptr);
  KerWaitStarted();

  KerMess* m = KerMessAlloc(1);
  EXPECT_EQ(m->Capacity, 1024u - sizeof(KerMess));
  KerMessRelease(m);
  EXPECT_EQ(KerPoolFreeCount(0), 1u);
  KerMess* again = KerMessAlloc(10);
  EXPECT_EQ(again, m);  // the pooled block is used again
  EXPECT_EQ(KerPoolFreeCount(0), 0u);
  KerMessRelease(again);

  KerMess* big = KerMessAlloc(20000);
  EXPECT_EQ(big->Capacity, 20000u);
  KerMessRelease(big);  // beyond the largest class: straight back to the heap
  for (uint32_t c = 0; c < 16; ++c) EXPECT_EQ(KerPoolFreeCount(c), c == 0 ? 1u : 0u);

  std::vector<KerMess*> many;
  for (int i = 0; i < 10; ++i) many.push_back(KerMessAlloc(100));
  for (KerMess* x : many) KerMessRelease(x);
  EXPECT_EQ(KerPoolFreeCount(0), 10u);
  EXPECT_TRUE(Eventually([] { return KerPoolFreeCount(0) == 2; }));

  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  KerMess* after = KerMessAlloc(1);  // no pool any more: exactly what was asked for
  EXPECT_EQ(after->Capacity, 1u);
  KerMessRelease(after);
}

}  // namespace

namespace {

// Without the pool, blocks released on one thread are used again by another; every reuse must give a
// block large enough for the capacity asked for, whatever size the earlier user of its class had.
TEST(MessageHeap, BlocksReleasedOnAnotherThreadServeEveryCapacityOfTheirClass) {
  const uint32_t capacities[] = {0, 1, 151, 152, 153, 400, 4096, 4200, 16279, 16280, 16281, 20000};
  for (uint32_t capacity : capacities) {
    std::vector<KerMess*> made;
    for (int i = 0; i < 200; ++i) made.push_back(KerMessAlloc(capacity));
    std::thread([&] {
      for (KerMess* m : made) KerMessRelease(m);
    }).join();
    // The releasing thread has ended: its cache went to the depot or back to the heap.
    for (uint32_t asked : {capacity, capacity + 1, capacity + 100}) {
      std::thread([&] {
        std::vector<KerMess*> again;
        for (int i = 0; i < 200; ++i) {
          KerMess* m = KerMessAlloc(asked);
          EXPECT_EQ(m->Capacity, asked);
          EXPECT_EQ(m->RefCount.load(), 1);
          memset(KerMessPayload(m), 0x5a, m->Capacity);  // the sanitizer build catches a short block
          again.push_back(m);
        }
        for (KerMess* m : again) KerMessRelease(m);
      }).join();
    }
  }
}

// A burst of messages released on another thread leaves the heap with empty regions; the trim keeps
// a few for the next burst and gives the rest back once they stayed unused for a trim interval.
TEST(MessageHeap, MemoryOfABurstGoesBackOnceItStaysUnused) {
  const uint32_t before = KerMessHeapMappedRegions();
  std::vector<KerMess*> burst(400000);  // about 50 MB of 128-byte blocks
  for (KerMess*& m : burst) m = KerMessAlloc(4);
  EXPECT_GE(KerMessHeapMappedRegions(), before + 48);
  std::thread([&] {
    for (KerMess* m : burst) KerMessRelease(m);
  }).join();
  for (uint32_t now = 5000; now < 20000; now += 1001) KerMessHeapTrim(now);  // kernel steps
  // What stays: the blocks the threads' caches keep and 16 spare regions.
  EXPECT_LE(KerMessHeapMappedRegions(), before + 34);
  KerMess* again = KerMessAlloc(4);  // the kept memory serves again
  EXPECT_EQ(again->RefCount.load(), 1);
  KerMessRelease(again);
}

// A server's calls leave a few long-lived messages (timers, kept requests) among many short ones.
// The blocks released beside them must serve again, also while the depot holds a burst of another
// size: a block that went back to a region still in use served again only once the region was
// empty, so every round pinned a region of its own and the heap grew with every round.
TEST(MessageHeap, BlocksReleasedBesideALongLivedMessageServeAgain) {
  std::vector<KerMess*> burst(200000);  // about 25 MB of 128-byte blocks
  for (KerMess*& m : burst) m = KerMessAlloc(4);
  std::thread([&] {
    for (KerMess* m : burst) KerMessRelease(m);
  }).join();
  const uint32_t before = KerMessHeapMappedRegions();
  std::vector<KerMess*> kept;
  for (int round = 0; round < 40; ++round) {
    std::vector<KerMess*> call(2100);  // 512-byte blocks: about one region a round
    for (KerMess*& m : call) m = KerMessAlloc(400);
    kept.push_back(call.back());
    call.pop_back();
    for (KerMess* m : call) KerMessRelease(m);
  }
  EXPECT_LE(KerMessHeapMappedRegions(), before + 4) << kept.size() << " messages kept";
  for (KerMess* m : kept) KerMessRelease(m);
}

// After a busy time whose long-lived messages are spread over many regions, a quiet time's trim
// gives back the regions it can empty; the blocks of a region a message still holds stay with the
// depot and serve the next busy time, which maps no new regions for them.
TEST(MessageHeap, AQuietTimeKeepsTheBlocksOfRegionsStillInUse) {
  std::vector<KerMess*> busy(84000);  // 512-byte blocks: about 40 regions
  std::vector<KerMess*> kept;
  for (KerMess*& m : busy) m = KerMessAlloc(400);
  for (size_t i = 0; i < busy.size(); ++i)
    if (i % 2100 == 0)
      kept.push_back(busy[i]);
    else
      KerMessRelease(busy[i]);
  for (uint32_t now = 30000; now < 40000; now += 1001) KerMessHeapTrim(now);
  const uint32_t quiet = KerMessHeapMappedRegions();
  for (KerMess*& m : busy) m = KerMessAlloc(400);
  EXPECT_LE(KerMessHeapMappedRegions(), quiet + 4) << kept.size() << " messages kept";
  for (KerMess* m : busy) KerMessRelease(m);
  for (KerMess* m : kept) KerMessRelease(m);
}

// Pool threads come and go with the load, and a server's calls leave a few long-lived messages
// behind. What an ended thread had cached, and the rest of the region it was carving, must serve
// the threads after it: given back to regions that one kept message holds, they could not, and
// every thread's lifetime cost a region.
TEST(MessageHeap, TheBlocksAndRegionOfAnEndedThreadServeTheThreadsAfterIt) {
  const uint32_t before = KerMessHeapMappedRegions();
  std::vector<KerMess*> kept;
  for (int round = 0; round < 1000; ++round) {
    std::thread([&] {
      std::vector<KerMess*> made(15);  // 2 KB blocks, fewer than the two batches a cache keeps
      for (KerMess*& m : made) m = KerMessAlloc(1800);
      kept.push_back(made.back());
      made.pop_back();
      for (KerMess* m : made) KerMessRelease(m);
    }).join();
  }
  // The kept messages take 2 MB; without the hand-over each thread would have pinned 30 KB to 1 MB.
  EXPECT_LE(KerMessHeapMappedRegions(), before + 6);
  for (KerMess* m : kept) KerMessRelease(m);
}

// Resident bytes of this process.
long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// The C library's heap keeps the pages of blocks freed inside it; the kernel step has them handed
// back, so a busy time's heap does not stay resident after it.
TEST(MessageHeap, PagesFreedInsideTheCHeapGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator, not the C library's, serves malloc";
#endif
  std::vector<void*> blocks(10000);  // 200 MB of 20 KB blocks
  for (void*& b : blocks) {
    b = malloc(20000);
    memset(b, 1, 20000);
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    if (i % 50 != 49) {  // the kept ones hold the heap's top: no top to cut off
      free(blocks[i]);
      blocks[i] = nullptr;
    }
  const long busy = ResidentBytes();
  for (uint32_t now = 50000; now < 56000; now += 1001) KerMessHeapTrim(now);
  EXPECT_TRUE(Eventually([&] { return ResidentBytes() < busy - (100 << 20); }, 10000))
      << busy / 1024 << " kB resident before the trim, " << ResidentBytes() / 1024 << " kB after";
  for (void* b : blocks) free(b);
}

// Pool threads that take a token and go off to work must not hold up tokens released meanwhile: a
// waiter blocked with its token leaves the next token to another waiter.
TEST(PoolSemaphore, ABusyWaiterLeavesTheNextTokenToAnother) {
  KerSem sem;
  std::atomic<int> taken{0};
  std::atomic<bool> gate{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      sem.acquire();
      if (taken.fetch_add(1) == 0)
        while (!gate.load()) std::this_thread::yield();  // the first one holds on to its work
    });
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 0 : 20));
    sem.release();
    EXPECT_TRUE(Eventually([&] { return taken.load() == round + 1; }, 5000)) << round;
  }
  gate.store(true);
  for (auto& w : waiters) w.join();
}

// The kernel's stop: one token per waiter, released at once while the waiters are anywhere between
// spinning and sleeping (the delays straddle the lengths a spin may have). Each waiter must get
// one: a waiter still spinning when the tokens came and one asleep must not be counted as one.
TEST(PoolSemaphore, OneTokenPerWaiterReachesEveryWaiterWhereverItIsInItsWait) {
  KerSem sem;
  constexpr int kWaiters = 3, kRounds = 3000;
  std::atomic<int> round{-1}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      for (int seen = 0; seen < kRounds; ++seen) {
        while (round.load() < seen) std::this_thread::yield();
        sem.acquire();
        done.fetch_add(1);
      }
    });
  int stuck = -1;
  for (int r = 0; r < kRounds && stuck < 0; ++r) {
    done.store(0);
    round.store(r);
    std::this_thread::sleep_for(std::chrono::microseconds(r * 7 % 250));
    sem.release(kWaiters);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.load() < kWaiters && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    if (done.load() < kWaiters) stuck = r;
  }
  round.store(kRounds);
  if (stuck >= 0) sem.release(kWaiters * kRounds);  // lets every waiter finish
  for (auto& t : threads) t.join();
  EXPECT_EQ(stuck, -1) << "a waiter was left asleep with its token";
}

TEST(PoolSemaphore, EveryReleasedTokenIsTakenUnderLoad) {
  KerSem sem;
  constexpr int kWaiters = 8, kSenders = 4, kPerSender = 20000;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      for (;;) {
        sem.acquire();
        if (done.load()) return;
        taken.fetch_add(1);
      }
    });
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      for (int n = 0; n < kPerSender; ++n) {
        sem.release();
        if ((n + i) % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_TRUE(Eventually([&] { return taken.load() == kSenders * kPerSender; }, 20000)) << taken.load();
  done.store(true);
  sem.release(kWaiters);
  for (auto& t : threads) t.join();
}

// The processor time the calling thread has used.
int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A receiver of the real-time class that finds a sender between putting its message in place and
// linking it waits for the link; when it had taken that very sender's processor, yielding gave the
// processor to real-time threads only, and the sender (and every message behind it) stood still
// until the system's real-time throttling stepped in, most of a second later. The waiter here takes
// the processor of a time-sharing thread that only has to run once to end the wait: the back-off
// must let it run within its first sleeps, far fewer rounds than the spinning of a throttle period.
TEST(BackOff, ARealTimeWaiterLetsTheThreadItWaitsForRunOnItsProcessor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &one);
      break;
    }
  std::atomic<bool> helperPlaced{false}, waiterPlaced{false}, helperRan{false};
  std::thread helper([&] {
    EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    helperPlaced.store(true);
    // Ready to run on the processor all along; it runs again only when the waiter lets it.
    while (!waiterPlaced.load()) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    helperRan.store(true);
  });
  while (!helperPlaced.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  constexpr uint32_t kGiveUpRounds = 200000;  // about 0.1 s of yields: below a throttle period
  bool realTime = false;
  uint32_t rounds = 0;
  int64_t waiterCpuNs = 0, waitNs = 0;
  std::thread waiter([&] {
    sched_param level{};
    level.sched_priority = sched_get_priority_min(SCHED_FIFO);
    realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &level) == 0;
    // On the helper's processor the real-time waiter takes it from the helper at once.
    if (realTime) realTime = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    waiterPlaced.store(true);
    if (!realTime) return;
    KerBackOff wait;
    const int64_t cpuStart = ThreadCpuNs();
    const auto wallStart = std::chrono::steady_clock::now();
    while (!helperRan.load() && rounds < kGiveUpRounds) {
      wait.Wait();
      ++rounds;
    }
    waiterCpuNs = ThreadCpuNs() - cpuStart;
    waitNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallStart)
            .count();
  });
  waiter.join();
  helper.join();
  if (!realTime) GTEST_SKIP() << "real-time scheduling not permitted here";
  EXPECT_TRUE(helperRan.load());
  // 128 spins, then sleeps of 1 µs doubling to 1 ms: a thousand sleeps are a second of them. A
  // helper that waited longer than that was kept off its processor by the waiter only when the
  // waiter held the processor meanwhile: a waiter that sleeps runs for a small part of its wait, one
  // that spins or yields for all of it (or for the throttle's share). When the waiter slept, the
  // helper's delay was the machine's: the time-sharing threads of other processes on that processor,
  // or a stall of all of them.
  if (rounds >= 128u + 1000u) {
    EXPECT_LT(waiterCpuNs, waitNs / 2)
        << "the waiter kept the processor from the thread it waited for: " << rounds << " rounds, "
        << waiterCpuNs / 1000000 << " ms on the processor in " << waitNs / 1000000 << " ms";
  }
}

}  // namespace
