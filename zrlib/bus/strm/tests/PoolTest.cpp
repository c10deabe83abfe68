// Client pools on a running kernel: members opened through the resource manager at a NULL_ENDPOINT
// provider, milestones, a member error stopping the group, the pass retry, and destroying the pool
// from its own callbacks.
#include "zrlib/bus/strm/StrmPool.h"

#include <atomic>
#include <string>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// Two threads share the work: pvd_ runs the registry and provider, user_ runs the pool, and the
// test thread waits on log_. Calls that change the pool go through user_.Run, which keeps them on
// one thread.
class Pools : public StrmTest {
 protected:
  EventLog log_;
  Runner pvd_;
  Runner user_;
  StrmRegistry reg_{};
  StrmProvider prov_{};
  StrmClientPool* pool_ = nullptr;
  StrmClientPoolOps ops_{};
  // Read when a member builds its request, so a new value takes effect at the next pass; atomic
  // because the test thread and a callback both set it.
  std::atomic<int> failingMembers_{0};  // members whose requests name a type nobody provides
  std::function<void(const std::string&)> onEvent_;

  // The pool callbacks are lambdas without captures, so they reach the running fixture through
  // this pointer.
  static Pools* self_;

  void SetUp() override {
    RmTypeSetAdd(rmInit_.SharedTypes, CDRI_E_TYPE_NULL_ENDPOINT);  // every member at the one resource
    StrmTest::SetUp();
    self_ = this;
    pvd_.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg_, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg_, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    pvd_.onDestroy = [this] {
      StrmProviderDestroy(&prov_);
      StrmRegistryDestroy(&reg_);
    };
    ASSERT_GT(pvd_.Start("PoolPvd"), 0);
    // The registry comes first because the provider descriptor points at it, and the resource
    // manager handle is set last, once the provider has its default resource.
    pvd_.Run([this] {
      StrmRegistryInit(&reg_, nullptr, nullptr);
      StrmProviderDesc d;
      StrmProviderDescInit(&d, nullptr, &reg_, CDRI_E_TYPE_NULL_ENDPOINT);
      d.Flags = STRM_PVD_F_MULTI_TRANS;
      StrmProviderInit(&prov_, &d);
      StrmProviderAddDefaultResource(&prov_, StrmNullEndpointOpen);
      StrmRegistrySetRm(&reg_, rm_);
    });
    ASSERT_GT(user_.Start("PoolUser"), 0);
    ops_.AllOpened = [](StrmClientPool* p) { return self_->Event(p, "all-opened"); };
    ops_.AllEnabled = [](StrmClientPool* p) { return self_->Event(p, "all-enabled"); };
    ops_.Stopped = [](StrmClientPool* p) { return self_->Event(p, "pool-stopped"); };
    ops_.RetryScheduled = [](StrmClientPool* p) { return self_->Event(p, "retry"); };
    ops_.MemberError = [](StrmPoolSlot* s) { return self_->Event(nullptr, "member-error"); };
  }
  // The pool is destroyed on the user thread, before the base TearDown. pool_ is null here when a
  // callback has already destroyed it.
  void TearDown() override {
    user_.Run([this] {
      if (pool_) {
        StrmClientPoolDestroy(pool_);
        delete pool_;
        pool_ = nullptr;
      }
    });
    StrmTest::TearDown();
  }
  // Logs before calling onEvent_, and makes no use of the pool pointer: onEvent_ may have deleted
  // the pool by the time it returns.
  int Event(StrmClientPool*, const std::string& e) {
    log_.Add(e);
    if (onEvent_) onEvent_(e);
    return 0;
  }
  // Like Event, but for the slot hooks; s is left alone because onEvent_ may free the pool that
  // holds the slot.
  static int Member(StrmPoolSlot* s, const char* what) {
    self_->log_.Add(std::string(what));
    if (self_->onEvent_) self_->onEvent_(what);
    return 0;
  }

  // A pool of n counted members on the user thread.
  void MakePool(uint32_t n, uint32_t maxPasses = 1, int32_t retryDelay = -1) {
    user_.Run([&] {
      pool_ = new StrmClientPool;
      StrmClientPoolInit(pool_, n);
      pool_->PoolOps = &ops_;
      pool_->MaxPasses = maxPasses;
      pool_->RetryDelay = retryDelay;
      StrmClientPoolSetName(pool_, "Grp");
      for (uint32_t i = 0; i < n; ++i) {
        StrmPoolSlot* s = StrmClientPoolSlot(pool_, i);
        StrmClientPoolSlotInit(s, pool_, ("m" + std::to_string(i)).c_str());
        // The index travels as the pointer value, and BuildRequest compares it with
        // failingMembers_: a value of 1 makes just member 0 fail, 3 makes members 0 to 2 fail.
        s->User = reinterpret_cast<void*>(uintptr_t(i));
        s->Hooks.BuildRequest = [](StrmPoolSlot* s, KerMess** slot) {
          bool fail = uintptr_t(s->User) < uintptr_t(self_->failingMembers_.load());
          if (fail)
            StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_NET_TCP, 64);
          else
            StrmReqBuildNullEndpoint(slot);
          return 0;
        };
        s->Hooks.Opened = [](StrmPoolSlot* s) { return Member(s, "opened"); };
        s->Hooks.Enabled = [](StrmPoolSlot* s) { return Member(s, "enabled"); };
        s->Hooks.Error = [](StrmPoolSlot* s) {
          CDRI3_S_TRACE_RESULT* r = nullptr;
          StrmClientGetResult(&s->Client, &r);
          self_->log_.Add("result:" + std::to_string(r ? r->Id : 0));
          return Member(s, "error");
        };
        s->Hooks.Stopped = [](StrmPoolSlot* s) { return Member(s, "stopped"); };
        // Activated after the hooks are set; a slot that is initialised but not activated does not
        // count as a member for the milestones.
        ASSERT_EQ(s, StrmClientPoolActivateSlot(pool_, i));
      }
    });
  }
  // Position of the nth occurrence, counted from 1: for events a, b, a, Index("a", 2) is 2. A
  // missing event gives -1, which is below any real position, so the left side of an EXPECT_LT
  // needs its own Count or Wait.
  int Index(const std::string& e, size_t nth = 1) {
    auto events = log_.Snapshot();
    size_t seen = 0;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == e && ++seen == nth) return int(i);
    return -1;
  }
  bool Wait(const std::string& e, size_t n = 1) {
    bool ok = log_.WaitFor(e, n);
    if (!ok) ADD_FAILURE() << "no " << e << " x" << n << " in: " << log_.Joined();
    return ok;
  }
};
Pools* Pools::self_ = nullptr;

TEST_F(Pools, MembersAreEnabledOnlyOnceAllAreOpen) {
  MakePool(3);
  EXPECT_STREQ("Grp.m1", StrmClientPoolSlot(pool_, 1)->Client.Name);
  user_.Run([&] {
    EXPECT_EQ(1, StrmClientPoolSetRm(pool_, rm_));
    EXPECT_EQ(1, StrmClientPoolSetRm(pool_, 12345));  // only the first handle counts
    EXPECT_EQ(rm_, pool_->RmHandle);
    EXPECT_EQ(1, StrmClientPoolStart(pool_));
  });
  ASSERT_TRUE(Wait("all-enabled"));
  EXPECT_EQ(3u, log_.Count("opened"));
  EXPECT_EQ(3u, log_.Count("enabled"));
  EXPECT_LT(Index("opened", 3), Index("all-opened"));
  EXPECT_LT(Index("all-opened"), Index("enabled", 1));
  EXPECT_LT(Index("enabled", 3), Index("all-enabled"));
  EXPECT_EQ(1u, log_.Count("all-opened"));

  user_.Run([&] { EXPECT_EQ(1, StrmClientPoolStop(pool_)); });
  ASSERT_TRUE(Wait("pool-stopped"));
  EXPECT_EQ(3u, log_.Count("stopped"));
  EXPECT_EQ(0u, log_.Count("retry"));
}

TEST_F(Pools, AMemberErrorStopsTheGroupAndThePassIsRetriedAfterTheDelay) {
  failingMembers_ = 1;  // member 0 names a type without a provider in the first pass
  // Runs inside the RetryScheduled callback, before the second pass builds its requests, so that
  // pass finds member 0 able to open.
  onEvent_ = [this](const std::string& e) {
    if (e == "retry") failingMembers_ = 0;
  };
  MakePool(3, 2, 50);
  user_.Run([&] {
    StrmClientPoolSetRm(pool_, rm_);
    StrmClientPoolStart(pool_);
  });
  ASSERT_TRUE(Wait("retry"));
  // One error takes all three members down, including the two whose requests were good, and
  // all-opened cannot come while member 0 fails.
  EXPECT_EQ(1u, log_.Count("member-error"));
  EXPECT_EQ(3u, log_.Count("stopped"));
  EXPECT_EQ(0u, log_.Count("all-opened"));
  ASSERT_TRUE(Wait("all-enabled"));
  EXPECT_LT(Index("retry"), Index("all-opened"));
  EXPECT_EQ(1u, log_.Count("member-error"));
}

TEST_F(Pools, ThePassEndsForGoodAfterMaxPasses) {
  failingMembers_ = 3;
  MakePool(3, 2, 20);
  user_.Run([&] {
    StrmClientPoolSetRm(pool_, rm_);
    StrmClientPoolStart(pool_);
  });
  ASSERT_TRUE(Wait("pool-stopped"));
  EXPECT_EQ(1u, log_.Count("retry"));
  // Three members would fail in each of two passes, yet the pool reports one member error per
  // pass, so 2 and not 6.
  EXPECT_EQ(2u, log_.Count("member-error"));
  user_.Run([&] { EXPECT_EQ(0u, pool_->Flags & (STRM_POOL_STARTED | STRM_POOL_RETRY | STRM_POOL_PASS)); });
}

TEST_F(Pools, APoolWithoutActiveMembersReportsBothMilestonesAtOnce) {
  user_.Run([&] {
    pool_ = new StrmClientPool;
    StrmClientPoolInit(pool_, 2);
    pool_->PoolOps = &ops_;
    // Slot 0 is initialised but not activated, so there is no member to wait for. The counts below
    // are read without Wait because both milestones come from within Start.
    StrmClientPoolSlotInit(StrmClientPoolSlot(pool_, 0), pool_, nullptr);
    StrmClientPoolSetRm(pool_, rm_);
    StrmClientPoolStart(pool_);
  });
  EXPECT_EQ(1u, log_.Count("all-opened"));
  EXPECT_EQ(1u, log_.Count("all-enabled"));
}

// Destroying the pool from its callbacks: the operation in progress stops touching it.
TEST_F(Pools, DestroyingThePoolInsideACallbackIsClean) {
  for (const char* at : {"all-opened", "opened"}) {
    SCOPED_TRACE(at);
    {
      // Without clearing, the second round would find the "destroyed" event of the first and not
      // wait.
      std::lock_guard<std::mutex> l(log_.mu);
      log_.events.clear();
    }
    std::string when = at;
    onEvent_ = [this, when](const std::string& e) {
      // A later member event finds pool_ null and returns, so the pool is deleted once per round.
      if (e != when || !pool_) return;
      StrmClientPoolDestroy(pool_);
      delete pool_;
      pool_ = nullptr;
      log_.Add("destroyed");
    };
    MakePool(3);
    user_.Run([&] {
      StrmClientPoolSetRm(pool_, rm_);
      StrmClientPoolStart(pool_);
    });
    ASSERT_TRUE(Wait("destroyed"));
    // Nothing is enabled after the pool went; a marker run on the user thread settles its queue.
    user_.Run([] {});
    user_.Run([] {});
    EXPECT_EQ(0u, log_.Count("enabled"));
    EXPECT_EQ(0u, log_.Count("all-enabled"));
  }
}

}  // namespace
}  // namespace strmtest
