// Two-path provider objects: a relay provider opened, enabled and closed by a stream client that
// carries data between two ends; a relay whose secondary side is a hub feeding two receivers; the
// EMPTY chaining between the paths; a class that delays its destruction; multi-link children.
#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmHub.h"
#include "zrlib/bus/strm/StrmRelay.h"

#include <cstdlib>

#include "zrlib/bus/strm/tests/RelayForward.h"
#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

constexpr int32_t kType = CDRI_E_TYPE_MEDIA_AUDIO_CODEC_PCM;

// Serves as both the RxReady and the RxActive handler of a relay path, so forwarding is tried when
// data is reported and again when the path becomes active. The result is always 0.
int Forward(StrmDataPath* p) {
  RelayPassThroughForward(p);
  return 0;
}
int ForwardReady(StrmDataPath* p, uint32_t) {
  return Forward(p);
}

// A provider thread whose resource opens pass-through relays.
struct RelayPvd {
  Runner thread;
  StrmRegistry reg{};
  StrmProvider prov{};
  StrmRelayClassOps ops{};
  EventLog* log = nullptr;
  // Written on the provider thread in Open and read on the test thread in OpenRelay, hence atomic.
  std::atomic<KER_T_HANDLE> last{0};
  // Open and the DestroyCheck lambda are plain function pointers without captures and reach the
  // fixture through this pointer. Only one RelayPvd can therefore be in use at a time.
  static RelayPvd* g;

  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t*) {
    StrmRelayPvdObj* o = StrmRelayPvdObjCreate(0, r, req, &g->ops);
    if (!o) return nullptr;
    g->last = o->Obj.Handle;
    return &o->Trans;
  }
  void Start(KER_T_HANDLE rm, EventLog* events) {
    g = this;
    log = events;
    StrmRelayPvdClassOpsInit(&ops);
    // Both paths get the same handlers, so neither direction is special: what arrives on one side
    // is forwarded just as on the other.
    for (StrmDataPathOps* p : {&ops.Primary, &ops.Secondary}) {
      p->RxReady = ForwardReady;
      p->RxActive = Forward;
    }
    // Answering 1 lets the destruction go ahead. The log entry is how a test on another thread
    // learns that the relay is going away.
    ops.Obj.DestroyCheck = [](StrmObj*) {
      g->log->Add("relay:destroyed");
      return 1;
    };
    thread.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    // Teardown runs opposite to setup: the provider goes first, while the registry it was
    // described with still exists.
    thread.onDestroy = [this] {
      StrmProviderDestroy(&prov);
      StrmRegistryDestroy(&reg);
    };
    ASSERT_GT(thread.Start("RelayPvd"), 0);
    thread.Run([this, rm] {
      StrmRegistryInit(&reg, nullptr, nullptr);
      StrmProviderDesc d;
      StrmProviderDescInit(&d, nullptr, &reg, kType);
      d.Flags = STRM_PVD_F_LOCKED;
      StrmProviderInit(&prov, &d);
      StrmProviderAddDefaultResource(&prov, Open);
      // Comes last, so that the provider and its default resource are in place before the registry
      // is given rm.
      StrmRegistrySetRm(&reg, rm);
    });
  }
};
RelayPvd* RelayPvd::g = nullptr;

// The user of the relay transport.
struct User {
  StrmClient c{};
  StrmClientOps ops{};
  uint32_t flags = 0;  // transport configuration flags of the request
  static EventLog* log;
  static User* Of(StrmClient* c) { return static_cast<User*>(c->Obj.Owner); }
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    // The flags are read when the request is built, not when the client is initialised, so they
    // must be set before StrmClientStart.
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      StrmReqInit(slot, kType, 64);
      void* env;
      StrmReqAddTransConfig(slot, &env)->Flags = Of(c)->flags;
      return 0;
    };
    ops.Enabled = [](StrmClient*) {
      log->Add("user:enabled");
      return 0;
    };
    ops.Closed = [](StrmClient*) {
      log->Add("user:closed");
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};
EventLog* User::log = nullptr;

class RelayProviders : public StrmTest {
 protected:
  // Declared first and so destroyed last: the threads and ends below it hold pointers to this log.
  EventLog log_;
  RelayPvd pvd_;
  Runner userThread_;
  User user_;
  // Held by pointer so that the references returned by NewEnd stay valid when the vector grows.
  std::vector<std::unique_ptr<End>> ends_;

  void SetUp() override {
    StrmTest::SetUp();
    User::log = &log_;
    pvd_.Start(rm_, &log_);
    ASSERT_GT(userThread_.Start("RelayUser"), 0);
  }
  // Opens and enables a relay transport; its handle.
  KER_T_HANDLE OpenRelay(uint32_t flags = 0) {
    user_.flags = flags;
    userThread_.Run([&] {
      user_.Init(rm_);
      StrmClientStart(&user_.c);
    });
    // The handle is read only after the client reports enabled, by which time Open has run on the
    // provider thread. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value; after a timeout the result may still be 0.
    EXPECT_TRUE(log_.WaitFor("user:enabled")) << log_.Joined();
    return pvd_.last.load();
  }
  End& NewEnd(const std::string& name) {
    ends_.push_back(std::make_unique<End>());
    ends_.back()->Start(name.c_str(), &log_);
    return *ends_.back();
  }
};

TEST_F(RelayProviders, AClientOpensARelayThatCarriesDataBetweenTwoEndsAndClosesIt) {
  KER_T_HANDLE relay = OpenRelay();
  ASSERT_NE(0, relay);
  End& a = NewEnd("A");
  End& b = NewEnd("B");
  // Gives A sight of B's acknowledgement counter, so that A can notice being acknowledged for data
  // B has not yet acknowledged; ackedAhead is checked below.
  a.downstreamAcked = &b.acked;
  const char* env = getenv("STRM_RELAY_TEST_BYTES");
  // Without the variable the run carries 32 << 20 = 33554432 bytes.
  uint64_t total = env ? strtoull(env, nullptr, 10) : (uint64_t(32) << 20);
  a.total = total;
  ASSERT_EQ(1, LinkEnd(a, relay, STRM_LINK_SLOT_PRIMARY));
  ASSERT_EQ(1, LinkEnd(b, relay, STRM_LINK_SLOT_SECONDARY));
  // The receiving end is enabled first, so the sender finds a way out for its data as soon as it
  // starts.
  b.EnableAndActivate();
  a.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([&] { return b.received.load() == total; }, 600000)) << b.received.load();
  EXPECT_FALSE(b.corrupt.load());
  EXPECT_FALSE(a.ackedAhead.load());
  // The acknowledgement counter is compared in 32 bits, so large totals wrap: 5368709120 bytes (5
  // << 30) are expected to show as 1073741824.
  ASSERT_TRUE(WaitUntil([&] { return a.RxAcked() == uint32_t(total); }));

  userThread_.Run([&] { StrmClientClose(&user_.c); });
  ASSERT_TRUE(log_.WaitFor("user:closed"));
  ASSERT_TRUE(log_.WaitFor("relay:destroyed"));
}

TEST_F(RelayProviders, ARelayWhoseSecondarySideIsAHubFeedsEveryReceiver) {
  KER_T_HANDLE relay = OpenRelay(CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_MPT);
  End& a = NewEnd("A");
  End& r1 = NewEnd("R1");
  End& r2 = NewEnd("R2");
  // Both receivers are linked and activated before the sender is linked, so each can count the
  // stream from its first byte and reach the full total.
  ASSERT_EQ(1, LinkEnd(r1, relay, STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_RX));
  ASSERT_EQ(1, LinkEnd(r2, relay, STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_RX));
  r1.EnableAndActivate();
  r2.EnableAndActivate();
  const uint64_t total = 4u << 20;
  a.total = total;
  ASSERT_EQ(1, LinkEnd(a, relay, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_TX));
  a.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([&] { return r1.received.load() == total && r2.received.load() == total; }))
      << r1.received.load() << " " << r2.received.load();
  EXPECT_FALSE(r1.corrupt.load());
  EXPECT_FALSE(r2.corrupt.load());
  // The sender sees the stream acknowledged once, not once per receiver: 4194304 bytes here, not
  // 8388608.
  ASSERT_TRUE(WaitUntil([&] { return a.RxAcked() == uint32_t(total); }));
}

// ---- a bare two-path object: EMPTY chaining and delayed destruction ----

struct Dual {
  Runner thread;
  StrmDualClassOps ops{};
  StrmDualPvdTransObj* obj = nullptr;
  // Static because the DestroyCheck lambda captures nothing, and atomic because the test thread
  // and the object's thread both use them. A nonzero keep makes the check answer "not yet"; asked
  // counts how often it was consulted.
  static std::atomic<int> keep;
  static std::atomic<int> asked;

  void Start() {
    ASSERT_GT(thread.Start("Dual"), 0);
    StrmDualPvdClassOpsInit(&ops);
    // Acknowledges all the data at once and passes nothing on, so the primary side acts as a sink.
    ops.Primary.TxData = [](StrmDataPath* p, KerMess* m) {
      StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
      return 0;
    };
    // The subclass activates what it uses: it takes on the primary side and sends on the secondary.
    ops.Obj.Enable = [](StrmObj* o) {
      StrmPvdTransObjEnableDual(o);
      StrmDataPathTxActivate(&StrmDualOfObj(o)->Primary);
      StrmDataPathRxActivate(&StrmDualOfObj(o)->Secondary);
      return 0;
    };
    ops.Obj.DestroyCheck = [](StrmObj*) {
      ++asked;
      return keep.load() ? 0 : 1;
    };
    thread.Run([this] {
      obj = StrmDualPvdTransObjCreate(0, nullptr, nullptr, &ops);
      ASSERT_NE(nullptr, obj);
      // No provider or client takes part here, so the object is marked in use and open by hand,
      // then configured and enabled through its class operations in that order.
      obj->Obj.Lock.InUse = 1;
      obj->Obj.ObjFlags |= STRM_OBJ_OPEN;
      KerMess* req = nullptr;
      StrmReqInitWithTransConfig(&req, kType, 64);
      obj->Obj.ClassOps->Configure(&obj->Obj, &req);
      KerMessRelease(req);
      obj->Obj.ClassOps->Enable(&obj->Obj);
    });
  }
  // Path state is read on the object's own thread. Run returns only after the lambda has finished,
  // which makes capturing the local v by reference valid.
  int Active(StrmDataPath* p, bool rx) {
    int v = 0;
    thread.Run([&] { v = rx ? StrmDataPathRxIsActive(p) : StrmDataPathTxIsActive(p); });
    return v;
  }
};
std::atomic<int> Dual::keep{0};
std::atomic<int> Dual::asked{0};

struct Multi;

class DualPaths : public StrmTest {
 protected:
  EventLog log_;
  Dual dual_;
  std::unique_ptr<Multi> multi_;  // started by the multi-link test only
  std::vector<std::unique_ptr<End>> ends_;
  void SetUp() override {
    StrmTest::SetUp();
    // The statics outlive a fixture, so values left by an earlier test are cleared before the
    // object is created.
    Dual::keep = 0;
    Dual::asked = 0;
    dual_.Start();
  }
  End& NewEnd(const std::string& name) {
    ends_.push_back(std::make_unique<End>());
    ends_.back()->Start(name.c_str(), &log_);
    return *ends_.back();
  }
};

TEST_F(DualPaths, AnEmptyRequestIsConfirmedUpstreamWhenDownstreamConfirmsOrAtOnceWithoutOne) {
  for (bool downstream : {true, false}) {
    SCOPED_TRACE(downstream);
    End& a = NewEnd(downstream ? "A2" : "A1");
    End* b = nullptr;
    if (downstream) {
      b = &NewEnd("B");
      ASSERT_EQ(1, LinkEnd(*b, dual_.obj->Obj.Handle, STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_RX));
      b->EnableAndActivate();
      // Without this wait the request could arrive while the secondary side is still inactive and
      // be confirmed as if there were no downstream end.
      ASSERT_TRUE(WaitUntil([&] { return dual_.Active(&dual_.obj->Secondary, true) == 1; }));
    }
    ASSERT_EQ(1, LinkEnd(a, dual_.obj->Obj.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_TX));
    a.EnableAndActivate();
    ASSERT_TRUE(log_.WaitFor(a.name + ":rx-active"));
    a.RunOnObject([&] { StrmDataPathRxEmptyReq(&a.path, 0); });
    ASSERT_TRUE(WaitUntil([&] { return a.emptyConfirmed.load() == 1; }));
    // With a downstream end the request must have passed through B exactly once; without one, the
    // confirmation has to come from the object itself.
    EXPECT_EQ(downstream ? 1 : 0, b ? b->emptyRequests.load() : 0);
    // Both links are broken so that the second round has no downstream end left over from the
    // first.
    KerLinkBreak(a.obj.Handle, dual_.obj->Obj.Handle);
    if (b) KerLinkBreak(b->obj.Handle, dual_.obj->Obj.Handle);
  }
}

TEST_F(DualPaths, AClassThatAnswersNotYetKeepsTheObjectUntilItIsDestroyedAgain) {
  Dual::keep = 1;
  StrmDualPvdTransObj* o = dual_.obj;
  // Closing the handle leads to DestroyCheck, which answers 0 while keep is set, so the object
  // stays in memory.
  dual_.thread.Run([&] { KerHandleClose(o->Obj.Handle); });
  ASSERT_TRUE(WaitUntil([] { return Dual::asked.load() == 1; }));
  // Still whole: its paths and control part can be read.
  dual_.thread.Run([&] { EXPECT_EQ(static_cast<void*>(o), o->Primary.Owner); });
  Dual::keep = 0;
  int destroyed = 0;
  // With keep cleared the check now answers 1, and the call reports 1 for a completed destruction.
  // The object must not be used after this.
  dual_.thread.Run([&] { destroyed = StrmDualPvdTransObjDestroy(&o->Obj); });
  EXPECT_EQ(1, destroyed);
}

// ---- multi-link objects ----

struct Multi {
  Runner thread;
  StrmMultiClassOps ops{};
  StrmMultiChildOps childOps{};
  StrmMultiObj* obj = nullptr;
  static EventLog* log;

  void Start() {
    ASSERT_GT(thread.Start("Multi"), 0);
    StrmMultiClassOpsInit(&ops);
    StrmMultiChildOpsInit(&childOps);
    childOps.Path.TxData = [](StrmDataPath* p, KerMess* m) {
      StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
      return 0;
    };
    childOps.ChildEnabled = [](StrmMultiChild*) { log->Add("child:enabled"); };
    childOps.ChildDisabled = [](StrmMultiChild*) { log->Add("child:disabled"); };
    childOps.ChildDestroy = [](StrmMultiChild*) { log->Add("child:destroy"); };
    ops.ChildCreate = [](StrmMultiObj* m, const KerLinkInfo*) {
      auto* c = static_cast<StrmMultiChild*>(calloc(1, sizeof(StrmMultiChild)));
      // Depends on Trans.Owner pointing at the Multi, which Start sets before any end can link.
      // The memory is zeroed first, then initialised with the shared child operations.
      StrmMultiChildInit(c, m, &static_cast<Multi*>(m->Trans.Owner)->childOps);
      return c;
    };
    thread.Run([this] {
      obj = StrmMultiObjCreate(0, nullptr, nullptr, &ops);
      ASSERT_NE(nullptr, obj);
      obj->Trans.Owner = this;
      obj->Obj.Lock.InUse = 1;
      // Opened with a packet size past the largest and a small window; then enabled.
      KerMess* req = nullptr;
      void* env;
      StrmReqInit(&req, kType, 64);
      CDRI3_S_TRANS_CONFIG* c = StrmReqAddTransConfig(&req, &env);
      // Children take their limits from this request. The packet size is cut to
      // STRM_MAX_PACKET_SIZE, and the window of 4096, being smaller than that, is raised to the
      // same value; the test reads both back.
      c->TxMaxPacketSize = 0xFFFFFFFFu;
      c->TxWindow = 4096;
      // The request is handed to the object and not released here, because it is still needed when
      // links create children later.
      obj->Trans.Request = req;
      // The flags are set directly, so the object already counts as opened and enabled when the
      // first link arrives and its child can be enabled straight away.
      obj->Trans.Flags |= STRM_PT_OPENED | STRM_PT_ENABLED;
      obj->Obj.ObjFlags |= STRM_OBJ_OPEN;
    });
  }
};
EventLog* Multi::log = nullptr;

TEST_F(DualPaths, AMultiLinkObjectGivesEveryLinkAConfiguredEnabledChild) {
  multi_ = std::make_unique<Multi>();
  Multi& multi = *multi_;
  Multi::log = &log_;
  multi.Start();
  End& a = NewEnd("MA");
  End& b = NewEnd("MB");
  a.total = b.total = 100000;
  for (End* e : {&a, &b}) {
    ASSERT_EQ(1, LinkEnd(*e, multi.obj->Obj.Handle, 1, CDRI_E_MODE_TX));
    e->EnableAndActivate();
  }
  ASSERT_TRUE(log_.WaitFor("child:enabled", 2));
  ASSERT_TRUE(WaitUntil([&] { return a.RxAcked() == 100000 && b.RxAcked() == 100000; }));
  uint32_t packet = 0, window = 0, children = 0;
  // The child list belongs to the object's thread and is read there. Looking at the first child is
  // enough for the limits, as both are configured from the same request.
  multi.thread.Run([&] {
    children = multi.obj->Children.count;
    auto* c = static_cast<StrmMultiChild*>(multi.obj->Children.first->item);
    StrmDataPathTxLimitsGet(&c->Path, &packet, &window);
  });
  EXPECT_EQ(2u, children);
  EXPECT_EQ(STRM_MAX_PACKET_SIZE, packet);
  EXPECT_EQ(STRM_MAX_PACKET_SIZE, window);  // never below the packet size
  // Disabling the object disables each child within the call, so the count of two can be checked
  // right after Run without waiting.
  multi.thread.Run([&] { multi.obj->Obj.ClassOps->Disable(&multi.obj->Obj); });
  EXPECT_EQ(2u, log_.Count("child:disabled"));
  // Breaking a single link is enough to see a child destroyed; B stays linked.
  KerLinkBreak(a.obj.Handle, multi.obj->Obj.Handle);
  ASSERT_TRUE(log_.WaitFor("child:destroy"));
}

}  // namespace
}  // namespace strmtest
