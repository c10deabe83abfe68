// A provider transport driven by a raw user: the state machine of open, enable, disable and close,
// deferred errors and the answers owed at destruction.
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// Drives a provider transport with hand-built control messages and checks the answers it sends
// back. Pvd runs the registry, provider and resource on a thread of its own, and its callbacks log
// each step and can leave an open or enable unfinished. The Transport fixture plays the user: it
// sends requests from a probe, finishes pending steps with Complete and reads the confirmations in
// order with Next. Separate tests cover the object lock, the clamp of messages per turn and the
// order of resource keys.
constexpr int32_t kType = CDRI_E_TYPE_MEDIA_WAVE;

// The provider side of a test. It passes itself as owner to the registry and the provider, so the
// captureless callbacks find it again through Provider->Owner.
struct Pvd {
  Runner thread;
  StrmRegistry reg{};
  StrmProvider prov{};
  StrmPvdTransClassOps ops{};
  StrmResource* res = nullptr;
  EventLog log;
  // Nonzero leaves the matching step running until Complete is called. Atomic because the test
  // thread sets them while the provider thread reads them.
  std::atomic<int> pendingOpen{0}, pendingEnable{0};
  std::atomic<StrmPvdTrans*> last{nullptr};

  static Pvd* Of(StrmPvdTrans* t) { return static_cast<Pvd*>(t->Provider->Owner); }
  // Called for an open request on the resource; it publishes the new transport in last, where the
  // waiting test thread picks it up.
  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t*) {
    Pvd* p = static_cast<Pvd*>(r->Provider->Owner);
    StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), r, req, &p->ops);
    p->last.store(&o->Trans);
    return &o->Trans;
  }
  void Start(KER_T_HANDLE rm) {
    StrmPvdTransClassOpsInit(&ops);
    // Returning 1 finishes the step at once; 0 keeps it pending until StrmPvdTransPostStateReq.
    ops.Trans.Open = [](StrmPvdTrans* t) {
      Of(t)->log.Add("open");
      return Of(t)->pendingOpen.load() ? 0 : 1;
    };
    ops.Trans.Enable = [](StrmPvdTrans* t) {
      Of(t)->log.Add("enable");
      return Of(t)->pendingEnable.load() ? 0 : 1;
    };
    ops.Trans.Abort = [](StrmPvdTrans* t) {
      Of(t)->log.Add("abort");
      return 0;
    };
    ops.Obj.Enable = [](StrmObj* o) {
      // The cast relies on the StrmObj lying at the start of its StrmPvdTransObj.
      static_cast<Pvd*>(reinterpret_cast<StrmPvdTransObj*>(o)->Trans.Provider->Owner)
          ->log.Add("path-enabled");
      return 0;
    };
    // The open request arrives here, addressed to the thread because no transport exists yet, and
    // the registry handles it.
    thread.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(thread.Start("Pvd"), 0);
    thread.Run([this, rm] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmProviderDesc d;
      StrmProviderDescInit(&d, this, &reg, kType);
      StrmProviderInit(&prov, &d);
      res = StrmProviderAddDefaultResource(&prov, Open);
      // The resource manager is set last, when the provider and its resource are already in place.
      StrmRegistrySetRm(&reg, rm);
    });
  }
  void Stop() {
    // Runs on the provider thread and takes the provider down before the registry it was set up
    // on.
    thread.Run([this] {
      StrmProviderDestroy(&prov);
      StrmRegistryDestroy(&reg);
    });
  }
};

class Transport : public StrmTest {
 protected:
  Pvd pvd_;
  Runner user_;
  MessProbe probe_;
  // Kept between calls of Next, so that each call goes on after the answer read before.
  size_t cursor_ = 0;
  StrmPvdTrans* t_ = nullptr;

  void SetUp() override {
    StrmTest::SetUp();
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
    user_.Run([&] { probe_.Create("user"); });
  }
  void TearDown() override {
    // Needs the provider thread still running, so it comes before the base TearDown.
    pvd_.Stop();
    StrmTest::TearDown();
  }
  // Without a target the message goes to t_, so OpenTransport must have succeeded first. The probe
  // is the sender and thus receives the answers.
  void Send(uint16_t id, KER_T_HANDLE to = 0) {
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, id, 0), to ? to : t_->Identity.Handle,
                    probe_.handle);
  }
  // Opens a transport at the registry; with config false the request lacks its configuration.
  void OpenTransport(bool config = true) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 256);
    int32_t type = kType;
    KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
    auto* addr = reinterpret_cast<const CDRI_S_ADDR*>(pvd_.reg.DefaultAddress);
    KerMessAddIe(&m, addr, CDRI3_IE_ADDR, StrmAddrBytes(addr));
    void* env;
    if (config) StrmReqAddTransConfig(&m, &env);
    CDRI_S_TRACE_DESC desc{1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
    KerMessAddIe(&m, &desc, CDRI3_IE_TRACE_DESC, sizeof desc);
    CDRI3_S_LINK_REF ref{7, 0};
    KerMessAddIe(&m, &ref, CDRI3_IE_LINK_REF, sizeof ref);
    KerMessSendFrom(m, pvd_.thread.handle, probe_.handle);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pvd_.last.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    // Good for one open per test: last is not cleared, so a second call could return the earlier
    // transport without waiting.
    t_ = pvd_.last.load();
    ASSERT_NE(nullptr, t_);
  }
  // The next answer: "<id>:<result>".
  std::string Next() {
    // Gives "none" when no answer came, which makes the comparison fail with readable text instead
    // of reading a null message.
    KerMess* m = probe_.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, &cursor_);
    return m ? std::to_string(m->Id) + ":" + std::to_string(ResultIdOf(m)) : "none";
  }
  void Complete() {
    // Posted on the provider thread, standing for a driver that has finished its pending open or
    // enable.
    pvd_.thread.Run([&] { StrmPvdTransPostStateReq(t_); });
  }
};

const std::string kOpenConf = std::to_string(KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF);
const std::string kCloseConf = std::to_string(KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF);
const std::string kEnableConf = std::to_string(KER_MESS_ENUM_CDRI3_USR_CTRL_ENABLE_CONF);
const std::string kErrorInd = std::to_string(KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);

// The object lock spins a while before it sleeps; threads that meet on it still take turns, and the
// owner may take it again.
TEST(ObjectLock, ThreadsTakeTurnsAndTheOwnerMayEnterAgain) {
  StrmLock lock;
  StrmLockInit(&lock, 1);
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        StrmLockEnter(&lock);
        StrmLockEnter(&lock);
        // A plain integer, so turns that overlapped could lose counts; 4 threads of 100000 rounds
        // must give exactly 400000.
        ++counter;
        StrmLockLeave(&lock);
        StrmLockLeave(&lock);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 400000);
  EXPECT_EQ(lock.Nesting, 0);
  StrmLockDelete(&lock);
}

TEST_F(Transport, EnableDuringARunningOpenIsRefusedAndTheOpenCompletes) {
  // Set before the open is sent, because the callback reads it while handling that request.
  pvd_.pendingOpen.store(1);
  OpenTransport();
  // Makes sure the open is already running when the enable arrives; otherwise the refusal with
  // result 3 would not be tested.
  ASSERT_TRUE(pvd_.log.WaitFor("open"));
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ);
  EXPECT_EQ(kEnableConf + ":3", Next());
  Complete();
  EXPECT_EQ(kOpenConf + ":0", Next());
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ);
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ);
  EXPECT_EQ(kCloseConf + ":0", Next());
  EXPECT_EQ(kCloseConf + ":0", Next());  // two requests, two answers
}

TEST_F(Transport, CloseDuringARunningEnableAbortsThenDisablesAndCloses) {
  OpenTransport();
  EXPECT_EQ(kOpenConf + ":0", Next());
  pvd_.pendingEnable.store(1);
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ);
  ASSERT_TRUE(pvd_.log.WaitFor("enable"));
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ);
  ASSERT_TRUE(pvd_.log.WaitFor("abort"));
  // The close waits for the running enable even after the abort. Only this completion releases
  // both answers, the enable's first.
  Complete();
  EXPECT_EQ(kEnableConf + ":0", Next());
  EXPECT_EQ(kCloseConf + ":0", Next());  // no DISABLE_CONF in between
  EXPECT_EQ(1u, pvd_.log.Count("path-enabled"));
}

TEST_F(Transport, AnErrorDuringAPendingEnableTravelsInItsConfirmation) {
  OpenTransport();
  EXPECT_EQ(kOpenConf + ":0", Next());
  pvd_.pendingEnable.store(1);
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ);
  ASSERT_TRUE(pvd_.log.WaitFor("enable"));
  // Reported before Complete, so the error is already recorded when the enable finishes. The
  // confirmation carries ENABLE_ERROR rather than the reported -1, and the path stays disabled.
  pvd_.thread.Run([&] {
    StrmPvdTransReportError(t_, -1, kType, 7);
    StrmPvdTransReportError(t_, -1, kType, 8);  // one error per open
  });
  Complete();
  EXPECT_EQ(kEnableConf + ":" + std::to_string(CDRI3_E_RESULT_ENABLE_ERROR), Next());
  EXPECT_EQ(0u, pvd_.log.Count("path-enabled"));
  // While idle, further errors are dropped until the next open with a configuration.
  pvd_.thread.Run([&] { StrmPvdTransReportError(t_, 4, 0, -1); });
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ);
  EXPECT_EQ(kCloseConf + ":0", Next());
}

TEST_F(Transport, TwoErrorsWhileIdleGiveOneIndication) {
  OpenTransport();
  EXPECT_EQ(kOpenConf + ":0", Next());
  pvd_.thread.Run([&] {
    StrmPvdTransReportError(t_, CDRI3_E_RESULT_TRANS_CLOSE, 0, -1);
    StrmPvdTransReportError(t_, CDRI3_E_RESULT_TRANS_CLOSE, 0, -1);
  });
  EXPECT_EQ(kErrorInd + ":4", Next());
  // The next answer being the close confirmation shows that the second error left no indication of
  // its own.
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ);
  EXPECT_EQ(kCloseConf + ":0", Next());
}

TEST_F(Transport, AMissingConfigurationIsReportedAfterTheOpenConfirmation) {
  // The open is still confirmed with 0 and the error follows as 14, yet the Open callback is not
  // reached.
  OpenTransport(false);
  EXPECT_EQ(kOpenConf + ":0", Next());
  EXPECT_EQ(kErrorInd + ":14", Next());
  EXPECT_EQ(0u, pvd_.log.Count("open"));
}

TEST_F(Transport, DestructionAnswersTheOpenStillOwed) {
  pvd_.pendingOpen.store(1);
  OpenTransport();
  ASSERT_TRUE(pvd_.log.WaitFor("open"));
  // After this t_ and res must not be used; TearDown touches only the provider and the registry.
  // The pending open is answered with result 5.
  pvd_.thread.Run([&] { pvd_.res->Ops->Destroy(pvd_.res); });  // the resource goes with its transport
  EXPECT_EQ(kOpenConf + ":5", Next());
}

TEST_F(Transport, RequestsFromAnyoneButTheUserAreIgnored) {
  OpenTransport();
  EXPECT_EQ(kOpenConf + ":0", Next());
  MessProbe& stranger = NewProbe();
  // Created on the user's own thread, so only the sender handle tells the two apart.
  user_.Run([&] { stranger.Create("stranger"); });
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ, 0),
                  t_->Identity.Handle, stranger.handle);
  // The user's own request is answered; the stranger's got nothing and closed nothing.
  Send(KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ);
  // Result 0 also shows that the transport is still open, since the stranger's close was sent
  // first.
  EXPECT_EQ(kEnableConf + ":0", Next());
  EXPECT_EQ(0u, stranger.Count(KER_MESS_GROUP_CDRI3_USR_CTRL));
}

TEST(StrmObjects, MessagesPerTurnAreClamped) {
  struct {
    // Below and above the range, inside it, and the lower bound itself.
    uint32_t in, want;
  } rows[] = {{10, 32}, {100000, 8192}, {500, 500}, {32, 32}};
  for (auto& r : rows) EXPECT_EQ(r.want, StrmClampMessagesPerTurn(r.in)) << r.in;
}

TEST(StrmObjects, ResourceKeysOrderByTypeThenAddress) {
  // The two addresses differ only in their last byte, 5 against 6.
  uint8_t a[8] = {1, 0, 2, 0, 5}, b[8] = {1, 0, 2, 0, 6};
  auto* pa = reinterpret_cast<CDRI_S_ADDR*>(a);
  auto* pb = reinterpret_cast<CDRI_S_ADDR*>(b);
  // The larger address goes with the smaller type, so the type must decide. Subtracting in 32 bits
  // would wrap INT32_MIN - INT32_MAX to 1 and give the wrong sign.
  EXPECT_LT(StrmResourceKeyCompare(INT32_MIN, pb, INT32_MAX, pa), 0);  // no overflow of a difference
  EXPECT_GT(StrmResourceKeyCompare(INT32_MAX, pa, INT32_MIN, pb), 0);
  EXPECT_LT(StrmResourceKeyCompare(3, pa, 3, pb), 0);
  EXPECT_EQ(0, StrmResourceKeyCompare(3, pa, 3, pa));
}

}  // namespace
}  // namespace strmtest
