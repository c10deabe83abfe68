// Event waiters: twenty sockets per waiter, refilling, ending, early posts, fair service, the flush
// timer, due times, polling only while events come quickly and polls find them, pool end.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/net/net/NetSockPool.h"

namespace {

struct FakeSock {
  NetPvdSockLink link;
  int index = 0;
  std::atomic<int> refs{0};
  std::atomic<int> unrefs{0};
  std::atomic<uint32_t> handled{0};
  std::atomic<int> flushes{0};
  std::atomic<int64_t> dueCalledNs{0};  // when Due last ran
  std::atomic<int> dues{0};
  int fd = -1;
  int peer = -1;
  ~FakeSock() {
    if (fd >= 0) close(fd);
    if (peer >= 0) close(peer);
  }
};

class SockPoolTest : public KernelTest {
 protected:
  static SockPoolTest* current;
  NetPvdSockPool pool;
  bool poolUp = false;
  std::vector<std::unique_ptr<FakeSock>> socks;
  std::mutex servedLock;
  std::vector<int> served;
  std::function<void(FakeSock*, uint32_t)> onEvents;

  static FakeSock* Of(NetPvdSockLink* l) { return static_cast<FakeSock*>(l->Owner); }
  static void HandleEvents(NetPvdSockLink* l, uint32_t bits) {
    Of(l)->handled.fetch_or(bits);
    if (current->onEvents) current->onEvents(Of(l), bits);
  }
  static void Ready(NetPvdSockLink* l, uint32_t) {
    char c;
    if (read(Of(l)->fd, &c, 1) == 1) {
      std::lock_guard<std::mutex> g(current->servedLock);
      current->served.push_back(Of(l)->index);
    }
  }
  static void Ref(NetPvdSockLink* l) { Of(l)->refs++; }
  static void Unref(NetPvdSockLink* l) { Of(l)->unrefs++; }
  static void AttachFailed(NetPvdSockLink*, int) {}
  static void Flush(NetPvdSockLink* l) { Of(l)->flushes++; }
  static void Due(NetPvdSockLink* l) {
    Of(l)->dueCalledNs = NetPvdSockSteadyNs();
    Of(l)->dues++;
  }
  static constexpr NetPvdSockLinkOps kOps{HandleEvents, Ready, Ref, Unref, AttachFailed, Flush, Due};

  void SetUp() override {
    KernelTest::SetUp();
    current = this;
    ASSERT_EQ(1, NetPvdSockPoolInit(&pool, this, "Sock"));
    poolUp = true;
  }
  void TearDown() override {
    if (poolUp) NetPvdSockPoolFree(&pool);
    KernelTest::TearDown();
    current = nullptr;
  }

  FakeSock* NewSock(bool withPair = false) {
    socks.push_back(std::make_unique<FakeSock>());
    FakeSock* s = socks.back().get();
    s->index = int(socks.size()) - 1;
    NetPvdSockLinkInit(&s->link, &pool, &kOps, s);
    if (withPair) {
      int sv[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
      s->fd = sv[0];
      s->peer = sv[1];
    }
    return s;
  }
  std::string WaiterOf(FakeSock* s) {
    std::lock_guard<std::mutex> g(pool.Lock);
    return s->link.Waiter ? s->link.Waiter->Name : "";
  }
  // A waiter takes its sockets in at the wake of their first post.
  void PostToAll(uint32_t bits) {
    for (auto& s : socks) NetPvdSockPost(&s->link, bits);
  }
  bool AllSlotted() {
    std::lock_guard<std::mutex> g(pool.Lock);
    for (auto& s : socks)
      if (s->link.Waiter && s->link.Slot < 0) return false;
    return true;
  }
};
SockPoolTest* SockPoolTest::current = nullptr;

// Processor time (user and system, in clock ticks) of this process's thread with the given name; -1
// when there is none.
long ThreadTicks(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  long ticks = -1;
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    char comm[64] = "";
    if (FILE* f = fopen((base + "/comm").c_str(), "r")) {
      if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
      fclose(f);
    }
    if (std::string(comm) != name + "\n") continue;
    if (FILE* f = fopen((base + "/stat").c_str(), "r")) {
      char line[1024] = "";
      if (fgets(line, sizeof line, f)) {
        // Fields after the name in parentheses; utime and stime are the 14th and 15th.
        const char* p = strrchr(line, ')');
        long utime = 0, stime = 0;
        if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) == 2)
          ticks = utime + stime;
      }
      fclose(f);
    }
  }
  if (dir) closedir(dir);
  return ticks;
}

TEST_F(SockPoolTest, TwentySocketsPerWaiterAndAFreedPlaceIsUsedFirst) {
  for (int i = 0; i < 21; i++) ASSERT_EQ(1, NetPvdSockAttach(&NewSock()->link));
  for (int i = 0; i < 20; i++) EXPECT_EQ("Sock.1", WaiterOf(socks[i].get())) << i;
  EXPECT_EQ("Sock.2", WaiterOf(socks[20].get()));
  EXPECT_EQ(0, NetPvdSockAttach(&socks[0]->link));  // attached already: no second reference
  EXPECT_EQ(1, socks[0]->refs.load() - socks[0]->unrefs.load());

  PostToAll(NET_B_PVD_SOCK_RX_READY);
  ASSERT_TRUE(Eventually([&] { return AllSlotted(); }));
  NetPvdSockDetach(&socks[3]->link);
  ASSERT_TRUE(Eventually([&] { return socks[3]->unrefs.load() == 1; }));
  EXPECT_TRUE(socks[3]->handled.load() & NET_B_PVD_SOCK_EXIT);
  {
    std::lock_guard<std::mutex> g(pool.Lock);
    std::vector<int32_t> slots;
    for (int i = 0; i < 20; i++)
      if (i != 3) slots.push_back(socks[i]->link.Slot);
    std::sort(slots.begin(), slots.end());
    for (int i = 0; i < 19; i++) EXPECT_EQ(i, slots[i]);  // the gap is closed
  }
  FakeSock* next = NewSock();
  ASSERT_EQ(1, NetPvdSockAttach(&next->link));
  EXPECT_EQ("Sock.1", WaiterOf(next));
  EXPECT_EQ(2, NetPvdSockPoolWaiterCount(&pool));
}

TEST_F(SockPoolTest, AWaiterEndsWithItsLastSocketAndNumbersAreNotReused) {
  FakeSock* a = NewSock();
  ASSERT_EQ(1, NetPvdSockAttach(&a->link));
  EXPECT_EQ("Sock.1", WaiterOf(a));
  NetPvdSockDetach(&a->link);
  ASSERT_TRUE(Eventually([&] { return NetPvdSockPoolWaiterCount(&pool) == 0; }));
  EXPECT_EQ(1, a->unrefs.load());
  FakeSock* b = NewSock();
  ASSERT_EQ(1, NetPvdSockAttach(&b->link));
  EXPECT_EQ("Sock.2", WaiterOf(b));
}

TEST_F(SockPoolTest, BitsPostedAndWatchesSetBeforeAttachAreHandledAfterIt) {
  FakeSock* s = NewSock();
  NetPvdSockPost(&s->link, NET_B_PVD_SOCK_OPEN | NET_B_PVD_SOCK_ENABLE);
  EXPECT_EQ(0u, s->handled.load());
  ASSERT_EQ(1, NetPvdSockAttach(&s->link));
  EXPECT_TRUE(Eventually([&] { return s->handled.load() == (NET_B_PVD_SOCK_OPEN | NET_B_PVD_SOCK_ENABLE); }));
  // A watch set while the socket has no waiter yet (another thread attaching hands it out) and
  // nothing posted: the waiter it gets takes it in and serves its readiness.
  FakeSock* w = NewSock(true);
  NetPvdSockWatch(&w->link, w->fd, EPOLLIN);
  ASSERT_EQ(1, write(w->peer, "x", 1));
  ASSERT_EQ(1, NetPvdSockAttach(&w->link));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(servedLock);
    return std::count(served.begin(), served.end(), w->index) == 1;
  }));
}

TEST_F(SockPoolTest, EveryReadySocketIsServedOncePerRound) {
  // Socket 0 holds the waiter in its dispatcher while the others all turn readable, so that the next
  // rounds see all of them ready; each serving reads one byte of three.
  FakeSock* gate = NewSock();
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  onEvents = [&](FakeSock* s, uint32_t bits) {
    if (s == gate && (bits & NET_B_PVD_SOCK_RX_READY)) {
      entered.set_value();
      go.wait();
    }
  };
  ASSERT_EQ(1, NetPvdSockAttach(&gate->link));
  const int n = 19;
  for (int i = 0; i < n; i++) {
    FakeSock* s = NewSock(true);
    ASSERT_EQ(1, NetPvdSockAttach(&s->link));
    NetPvdSockWatch(&s->link, s->fd, EPOLLIN);
  }
  ASSERT_TRUE(Eventually([&] { return AllSlotted(); }));
  NetPvdSockPost(&gate->link, NET_B_PVD_SOCK_RX_READY);
  entered.get_future().wait();
  for (int i = 1; i <= n; i++) ASSERT_EQ(3, write(socks[i]->peer, "abc", 3));
  release.set_value();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(servedLock);
    return served.size() == size_t(3 * n);
  }));
  std::lock_guard<std::mutex> g(servedLock);
  for (int round = 0; round < 3; round++) {
    std::vector<int> part(served.begin() + round * n, served.begin() + (round + 1) * n);
    std::sort(part.begin(), part.end());
    for (int i = 0; i < n; i++) EXPECT_EQ(i + 1, part[i]) << "round " << round;
  }
}

TEST_F(SockPoolTest, HeldWorkIsFlushedSoonOnceForManyAsksAndAgainAfterward) {
  FakeSock* a = NewSock();
  EXPECT_EQ(0, NetPvdSockFlushSoon(&a->link));  // no waiter: nothing may be held
  ASSERT_EQ(1, NetPvdSockAttach(&a->link));
  FakeSock* b = NewSock();
  ASSERT_EQ(1, NetPvdSockAttach(&b->link));
  EXPECT_EQ(0, NetPvdSockFlushSoon(&a->link));  // not yet taken in
  PostToAll(NET_B_PVD_SOCK_RX_READY);
  ASSERT_TRUE(Eventually([&] { return AllSlotted(); }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(1, NetPvdSockFlushSoon(&a->link));
  ASSERT_TRUE(Eventually([&] { return a->flushes.load() == 1; }));
  EXPECT_EQ(1, b->flushes.load());  // every member of the waiter is flushed in that round
  EXPECT_EQ(1, NetPvdSockFlushSoon(&b->link));
  ASSERT_TRUE(Eventually([&] { return b->flushes.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(2, a->flushes.load());  // the timer does not run again unasked
}

// A sleeping waiter wakes for a member's due time, never before it; a time replaced or cleared
// before it comes calls nothing.
TEST_F(SockPoolTest, ADueTimeCallsItsSocketOnceNotEarlyAndAReplacedOrClearedOneNever) {
  FakeSock* a = NewSock();
  FakeSock* b = NewSock();
  FakeSock* c = NewSock();
  for (FakeSock* s : {a, b, c}) ASSERT_EQ(1, NetPvdSockAttach(&s->link));
  PostToAll(NET_B_PVD_SOCK_RX_READY);
  ASSERT_TRUE(Eventually([&] { return AllSlotted(); }));
  const int64_t ms = 1000000, start = NetPvdSockSteadyNs();
  NetPvdSockDueAt(&a->link, start + 40 * ms);
  NetPvdSockDueAt(&b->link, start + 10 * ms);
  NetPvdSockDueAt(&b->link, start + 60 * ms);  // replaces the earlier time
  NetPvdSockDueAt(&c->link, start + 20 * ms);
  NetPvdSockDueAt(&c->link, 0);
  ASSERT_TRUE(Eventually([&] { return a->dues.load() == 1 && b->dues.load() == 1; }));
  EXPECT_GE(a->dueCalledNs.load(), start + 40 * ms);
  EXPECT_GE(b->dueCalledNs.load(), start + 60 * ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, a->dues.load());
  EXPECT_EQ(1, b->dues.load());
  EXPECT_EQ(0, c->dues.load());
}

TEST_F(SockPoolTest, AWaiterPollsOnlyWhileEventsComeQuicklyAndSleepsWithoutCostOnceTheyStop) {
  FakeSock* s = NewSock(true);
  ASSERT_EQ(1, NetPvdSockAttach(&s->link));
  NetPvdSockWatch(&s->link, s->fd, EPOLLIN);
  ASSERT_TRUE(Eventually([&] { return AllSlotted(); }));
  // Bytes at short intervals, then at intervals that stretch the poll towards its ceiling: the
  // waiter serves each, and once they stop it must sleep soon and take no processor time.
  size_t sent = 0;
  for (int intervalUs : {20, 150}) {
    SCOPED_TRACE(intervalUs);
    for (int i = 0; i < 400; i++, sent++) {
      // Each byte is a buffer of its own: a waiter held off the processor lets the pair fill up.
      ssize_t n;
      while ((n = write(s->peer, "x", 1)) < 0 && errno == EAGAIN) {
        pollfd out{s->peer, POLLOUT, 0};
        ASSERT_EQ(1, poll(&out, 1, 10000));
      }
      ASSERT_EQ(1, n);
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(intervalUs);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(servedLock);
      return served.size() == sent;
    }));
    int awake = 1;
    ASSERT_TRUE(Eventually([&] { return NetPvdSockWaiterSockets(&s->link, &awake) == 1 && !awake; }));
    const long before = ThreadTicks("Sock.1");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(ThreadTicks("Sock.1") - before, 2);  // clock ticks of 10 ms
    NetPvdSockWaiterSockets(&s->link, &awake);
    EXPECT_EQ(0, awake);
  }
}

// The waits of a waiter as its poll plan sees them: each event comes gapUs after the end of the
// round before it; a poll of the plan's bound finds it when it comes within the bound, else the
// waiter sleeps until it comes, and a sleep's wake-up adds wakeUs. Counts the rounds followed by
// a poll and the polls that found nothing.
struct PlanRun {
  int polls = 0, empty = 0;
};
PlanRun RunPlan(NetPvdSockPollPlan* plan, const std::vector<int>& gapsUs, bool alone = false, int wakeUs = 20) {
  PlanRun run;
  for (int gap : gapsUs) {
    const int64_t gapNs = int64_t(gap) * 1000, pollNs = NetPvdSockPollNs(plan);
    if (pollNs > 0) run.polls++;
    if (pollNs > 0 && gapNs <= pollNs) {
      NetPvdSockPollAfterWait(plan, gapNs, false, false, alone);
    } else {
      if (pollNs > 0) run.empty++;
      NetPvdSockPollAfterWait(plan, gapNs + int64_t(wakeUs) * 1000, true, pollNs > 0, alone);
    }
  }
  return run;
}

std::vector<int> Gaps(std::initializer_list<int> pattern, int times) {
  std::vector<int> out;
  for (int i = 0; i < times; i++) out.insert(out.end(), pattern);
  return out;
}

// A waiter polls after a short pause only while such polls mostly find the next event: a ping-pong
// whose other side answers within the bound polls after every round; a request answered only after
// a longer exchange of its own (a datagram soon after the one before, then a long pause: a SIP
// request and its database round trip) stops polling after a few polls in vain, and polls again
// once the events follow each other closely again.
TEST(SockPollPlanTest, AWaiterPollsAfterAShortPauseOnlyWhileSuchPollsFindTheNextEvent) {
  struct Case {
    const char* name;
    std::vector<int> warmUs;  // gaps run first, not counted
    std::vector<int> gapsUs;
    bool alone;
    int minPolls, maxPolls, maxEmpty;
  };
  const Case cases[] = {
      {"ping-pong 60 us", {}, Gaps({60}, 200), false, 195, 200, 0},
      {"ping-pong 150 us (the bound grows to its ceiling)", {}, Gaps({150}, 200), false, 190, 200, 2},
      {"pairs: 60 us, then 2 ms", {}, Gaps({60, 2000}, 200), false, 0, 8, 8},
      {"pairs: 120 us, then 1 ms", {}, Gaps({120, 1000}, 200), false, 0, 8, 8},
      {"ping-pong 60 us after pairs", Gaps({60, 2000}, 100), Gaps({60}, 100), false, 90, 100, 0},
      {"every 5 ms", {}, Gaps({5000}, 100), false, 0, 0, 0},
      {"ping-pong 60 us on one processor", {}, Gaps({60}, 100), true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetPvdSockPollPlan plan;
    NetPvdSockPollPlanInit(&plan);
    RunPlan(&plan, c.warmUs, c.alone);
    const PlanRun run = RunPlan(&plan, c.gapsUs, c.alone);
    EXPECT_GE(run.polls, c.minPolls);
    EXPECT_LE(run.polls, c.maxPolls);
    EXPECT_LE(run.empty, c.maxEmpty);
  }
}

// When the owner ends while sockets are being attached, a waiter just created for them ends at
// once, maybe before the attach has handed it a socket: the attach must not touch the gone waiter,
// and every socket ends up failed or dropped with its waiter, its reference returned.
TEST_F(SockPoolTest, TheOwnerEndingDuringAttachesLeavesNoWaiterAndNoReference) {
  NetPvdSockPoolFree(&pool);
  poolUp = false;
  for (int round = 0; round < 40; round++) {
    NetPvdSockPool local;
    ASSERT_EQ(1, NetPvdSockPoolInit(&local, this, "Sock"));
    std::vector<std::unique_ptr<FakeSock>> mine;
    for (int i = 0; i < 60; i++) {
      mine.push_back(std::make_unique<FakeSock>());
      NetPvdSockLinkInit(&mine.back()->link, &local, &kOps, mine.back().get());
    }
    std::thread attacher([&] {
      for (auto& s : mine) NetPvdSockAttach(&s->link);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 8)));
    KerExitSyncSignal(local.ExitSync);
    attacher.join();
    NetPvdSockPoolFree(&local);
    EXPECT_EQ(0, NetPvdSockPoolWaiterCount(&local)) << round;
    for (auto& s : mine) ASSERT_EQ(s->refs.load(), s->unrefs.load()) << round;
  }
}

TEST_F(SockPoolTest, PoolEndEndsEveryWaiterAndDropsEveryReference) {
  for (int i = 0; i < 25; i++) ASSERT_EQ(1, NetPvdSockAttach(&NewSock()->link));
  EXPECT_EQ(2, NetPvdSockPoolWaiterCount(&pool));
  NetPvdSockPoolFree(&pool);
  poolUp = false;
  EXPECT_EQ(0, NetPvdSockPoolWaiterCount(&pool));
  for (auto& s : socks) EXPECT_EQ(s->refs.load(), s->unrefs.load()) << s->index;
}

}  // namespace

namespace {

// The kernel closes the pool's exit sync with the other attachments of the thread that made the
// pool, before that thread's destruction frees the pool: its waiters (a full one and one with two
// sockets), which never see that exit sync signalled, end all the same and drop every reference.
TEST_F(SockPoolTest, PoolEndEndsEveryWaiterAfterItsExitSyncHasGone) {
  for (int i = 0; i < NET_PVD_SOCK_WAITER_SOCKETS + 2; i++) ASSERT_EQ(1, NetPvdSockAttach(&NewSock()->link));
  PostToAll(0);
  ASSERT_TRUE(Eventually([&] { return AllSlotted(); }));
  ASSERT_EQ(2, NetPvdSockPoolWaiterCount(&pool));
  KerHandleClose(pool.ExitSync);
  ASSERT_EQ(-1, KerExitSyncFd(pool.ExitSync));
  NetPvdSockPoolFree(&pool);
  poolUp = false;
  EXPECT_EQ(0, NetPvdSockPoolWaiterCount(&pool));
  for (auto& s : socks) EXPECT_EQ(s->refs.load(), s->unrefs.load()) << s->index;
}

}  // namespace
