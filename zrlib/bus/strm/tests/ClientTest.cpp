// Clients, provider transports, registries and the resource manager working together on one kernel.
#include <map>

#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// The one type the providers here register and the clients ask for. The registry test uses
// CDRI_E_TYPE_NET_UDP as a type that no provider has, so this must stay a different one.
constexpr int32_t kType = CDRI_E_TYPE_NET_TCP;

// ---- a provider thread with its registry and one provider of kType ----

struct TestPvd {
  // The registry, provider and resources carry a pointer back to this object, and the thread's
  // handlers capture it, so it must not move once Start has run. The fixture therefore keeps each
  // one behind a unique_ptr.
  Runner thread;
  StrmRegistry reg{};
  StrmProvider prov{};
  StrmPvdTransClassOps ops{};
  StrmResourceOps resOps{};
  EventLog* log = nullptr;
  std::string name;
  // Number of opens still to be refused. The test thread sets it while the provider thread counts
  // it down, hence atomic.
  std::atomic<int> refuseOpens{0};
  // While nonzero, TDisable reports that it has not finished, which holds a transport between the
  // disable request and its completion.
  std::atomic<int> pendingDisable{0};
  std::vector<StrmResource*> resources;
  std::vector<StrmPvdTrans*> transports;  // provider thread only
  bool torn = false;

  static TestPvd* Of(StrmPvdTrans* t) { return static_cast<TestPvd*>(t->Provider->Owner); }
  static TestPvd* Of(StrmResource* r) { return static_cast<TestPvd*>(r->Provider->Owner); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t* id) {
    TestPvd* p = Of(r);
    // Each refusal uses up one count: with 2 stored, two calls return null and the third creates a
    // transport. The client sees a refusal as result 9.
    if (p->refuseOpens.load() > 0) {
      p->refuseOpens.fetch_sub(1);
      p->Log("refused");
      return nullptr;
    }
    StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), r, req, &p->ops);
    if (!o) return nullptr;
    p->transports.push_back(&o->Trans);
    return &o->Trans;
  }
  static int Registered(StrmResource* r) {
    Of(r)->Log("registered");
    return 0;
  }
  static int Unregistered(StrmResource* r, const uint32_t* code) {
    // A missing code is logged as 0, the same text as a code of 0.
    Of(r)->Log("unregistered:" + std::to_string(code ? *code : 0));
    return 0;
  }
  static int Destroy(StrmResource* r) {
    StrmResourceTeardown(r);
    return 0;
  }
  static int TOpen(StrmPvdTrans* t) {
    // Returning 1 from these transport slots completes the step at once; only TDisable can answer
    // 0 and leave its step open.
    Of(t)->Log("open");
    return 1;
  }
  static int TEnable(StrmPvdTrans* t) {
    Of(t)->Log("enable");
    return 1;
  }
  static int TDisable(StrmPvdTrans* t) {
    // The disable stays unfinished after the 0, so the transport is still enabled although its
    // user has asked to leave. The server test offers a child in exactly this gap and then posts a
    // state request to end it.
    if (Of(t)->pendingDisable.load()) {
      Of(t)->Log("disable-pending");
      return 0;
    }
    Of(t)->Log("disable");
    return 1;
  }
  static int TClose(StrmPvdTrans* t) {
    Of(t)->Log("close");
    return 1;
  }
  static int TChildResult(StrmPvdTrans* parent, StrmPvdTrans*, const uint32_t* id) {
    // In the server test the id is 0 for an accepted child, 25 for one the client rejects and 26
    // for one offered after the client began to disable.
    Of(parent)->Log("child-result:" + std::to_string(*id));
    return 1;
  }
  static int TDestroyCheck(StrmObj* o) {
    // The cast relies on the StrmObj standing at the start of StrmPvdTransObj. Of goes through
    // Provider, so a transport without one must be skipped here and leaves no log entry.
    auto* t = &reinterpret_cast<StrmPvdTransObj*>(o)->Trans;
    if (t->Provider) Of(t)->Log("destroyed");
    return 1;
  }

  // Starts the thread; the registry knows the resource manager when rm is not 0.
  void Start(const char* threadName, KER_T_HANDLE rm, EventLog* events, uint32_t flags = 0,
             int resourceCount = 1) {
    name = threadName;
    log = events;
    StrmPvdTransClassOpsInit(&ops);
    ops.Trans.Open = TOpen;
    ops.Trans.Enable = TEnable;
    ops.Trans.Disable = TDisable;
    ops.Trans.Close = TClose;
    ops.Trans.ChildOpenResult = TChildResult;
    ops.Obj.DestroyCheck = TDestroyCheck;
    // Positional initialisation: the order has to match the fields of StrmResourceOps.
    resOps = StrmResourceOps{Destroy, Registered, Unregistered, Open};
    // Routes what the runner does not handle itself: open and close requests go to the registry's
    // control handler, the resource manager's messages to its other one. System messages get the
    // kernel's default handling, and the remaining groups are answered with 0.
    thread.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    thread.onDestroy = [this] { TearDown(); };
    ASSERT_GT(thread.Start(threadName), 0);
    // Registry, provider and resources are set up on the provider's own thread, the same one that
    // later handles their messages.
    thread.Run([this, rm, flags, resourceCount] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmProviderDesc d;
      StrmProviderDescInit(&d, this, &reg, kType);
      d.Flags = flags;
      StrmProviderInit(&prov, &d);
      for (int i = 0; i < resourceCount; ++i) {
        auto* r = new StrmResource();
        StrmResourceInit(r, this, &resOps, &prov);
        // Four header bytes, then 16 address bytes; the loop varies the first of those 16.
        uint8_t addr[4 + 16];
        const uint8_t* def = reg.DefaultAddress;
        memcpy(addr, def, sizeof addr);
        // Resource 0 keeps the registry's default address because XOR with 0 changes nothing;
        // resource 1 differs in the lowest bit. The cast to one byte keeps addresses distinct for
        // up to 256 resources.
        addr[4] ^= uint8_t(i);  // further resources at neighbouring addresses
        StrmResourceSetAddress(r, reinterpret_cast<CDRI_S_ADDR*>(addr), 0);
        r->Flags |= STRM_RES_REGISTER_WANTED;
        resources.push_back(r);
      }
      // Comes last, when every resource has its address and its wish to be registered. With rm 0
      // nothing gets registered, which the "Lone" provider of the refusal test depends on.
      StrmRegistrySetRm(&reg, rm);
    });
  }
  void TearDown() {
    // Makes a second call harmless, as the resources are deleted below.
    if (torn) return;
    torn = true;
    for (StrmResource* r : resources) {
      StrmResourceTeardown(r);
      delete r;
    }
    resources.clear();
    // The resources are freed by now, so the list head is emptied before the provider is destroyed
    // and no longer points at them.
    KerListInit(&prov.Resources);
    StrmProviderDestroy(&prov);
    StrmRegistryDestroy(&reg);
  }
  // Valid from the end of Start until TearDown, for i below the resource count. It also works for
  // a provider that never registered.
  const CDRI_S_ADDR* Address(int i = 0) { return resources[size_t(i)]->Address; }
};

// ---- a client with recording operations ----

struct TestClient {
  StrmClient c{};
  StrmClientOps ops{};
  EventLog* log = nullptr;
  std::string name;
  // Left empty, BuildRequest makes a request for kType with a transport configuration. When set,
  // it replaces that request completely, so it can leave the configuration out.
  std::function<void(KerMess**)> build;
  // Left empty, or returning null, it refuses the offered child; otherwise it returns the client
  // that takes the child over.
  std::function<StrmClient*(KerMess*)> acceptChild;

  static TestClient* Of(StrmClient* c) { return static_cast<TestClient*>(c->Obj.Owner); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  void Init(KER_T_HANDLE rm, EventLog* events, const std::string& n, uint32_t allocAttempts = 1,
            uint32_t openAttempts = 1, int32_t delay = -1) {
    // Log and name are set before StrmClientInit, since the callbacks write through them. Init is
    // called on the user thread, either through Run or from within acceptChild.
    log = events;
    name = n;
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      TestClient* t = Of(c);
      if (t->build)
        t->build(slot);
      else
        StrmReqInitWithTransConfig(slot, kType, 64);
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      CDRI3_S_TRACE_RESULT* r;
      StrmClientGetResult(c, &r);
      // The number after "error:" is the result id, or 0 when the client holds no result. The
      // tests wait for these exact texts.
      Of(c)->Log("error:" + std::to_string(r ? r->Id : 0));
      return 0;
    };
    ops.Stopped = [](StrmClient* c) {
      Of(c)->Log("stopped");
      return 0;
    };
    ops.Opened = [](StrmClient* c) {
      Of(c)->Log("opened");
      return 0;
    };
    ops.Closed = [](StrmClient* c) {
      Of(c)->Log("closed");
      return 0;
    };
    ops.Enabled = [](StrmClient* c) {
      Of(c)->Log("enabled");
      return 0;
    };
    ops.Disabled = [](StrmClient* c) {
      Of(c)->Log("disabled");
      return 0;
    };
    ops.AcceptChild = [](StrmClient* c, KerMess* m) -> StrmClient* {
      TestClient* t = Of(c);
      return t->acceptChild ? t->acceptChild(m) : nullptr;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    d.AllocAttempts = allocAttempts;
    d.OpenAttempts = openAttempts;
    d.Delay = delay;
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

class Clients : public StrmTest {
 protected:
  // Providers and clients write to this one log from their threads, so tests can count events and
  // compare their order across both sides.
  EventLog log_;
  Runner user_;
  std::vector<std::unique_ptr<TestPvd>> pvds_;
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::vector<std::unique_ptr<TestClient>> children_;  // made on the user thread, freed after the kernel

  void SetUp() override {
    StrmTest::SetUp();
    ASSERT_GT(user_.Start("StrmUser"), 0);
  }
  TestPvd& NewPvd(const char* name, uint32_t flags = 0, KER_T_HANDLE rm = -1, int resources = 1) {
    pvds_.push_back(std::make_unique<TestPvd>());
    // An rm of -1 stands for the fixture's resource manager, while 0 is passed on and means none.
    // Registration is not awaited here, so a test waits for "registered" before it starts a
    // client.
    pvds_.back()->Start(name, rm == -1 ? rm_ : rm, &log_, flags, resources);
    return *pvds_.back();
  }
  TestClient& NewClient(const std::string& name, uint32_t alloc = 1, uint32_t open = 1, int32_t delay = -1,
                        std::function<void(KerMess**)> build = nullptr) {
    clients_.push_back(std::make_unique<TestClient>());
    TestClient* c = clients_.back().get();
    // Set before Init, so the first request is already built with it. The returned reference stays
    // valid when clients_ grows, because the vector holds pointers.
    c->build = std::move(build);
    user_.Run([&, c] { c->Init(rm_, &log_, name, alloc, open, delay); });
    return *c;
  }
  void Do(TestClient& c, void (*op)(StrmClient*)) {
    user_.Run([&] { op(&c.c); });
  }
  bool Wait(const std::string& e, size_t n = 1) {
    // n counts all occurrences since the test began, not new ones: a second enable has to be
    // awaited with n = 2, or the first entry would satisfy the wait at once.
    bool ok = log_.WaitFor(e, n);
    if (!ok) ADD_FAILURE() << "no " << e << " in: " << log_.Joined();
    return ok;
  }
};

TEST_F(Clients, OpenEnableDisableAndCloseThroughTheResourceManager) {
  TestPvd& p = NewPvd("P1");
  ASSERT_TRUE(Wait("P1:registered"));
  TestClient& c = NewClient("C");
  Do(c, StrmClientStart);
  ASSERT_TRUE(Wait("C:enabled"));
  EXPECT_EQ(1u, log_.Count("P1:open"));
  EXPECT_EQ(1u, log_.Count("P1:enable"));
  EXPECT_EQ(1u, log_.Count("C:opened"));
  Do(c, StrmClientDisable);
  ASSERT_TRUE(Wait("C:disabled"));
  EXPECT_EQ(1u, log_.Count("P1:disable"));
  Do(c, StrmClientEnable);
  ASSERT_TRUE(Wait("C:enabled", 2));
  Do(c, StrmClientStop);
  ASSERT_TRUE(Wait("C:stopped"));
  // The destruction is the provider's last event, so the counts of its disable and close below are
  // final.
  ASSERT_TRUE(Wait("P1:destroyed"));
  // Stop disables, then closes: no error was reported on the way.
  EXPECT_EQ(2u, log_.Count("P1:disable"));
  // One close for two disables: the explicit disable kept the transport open, so the second enable
  // needed no new open.
  EXPECT_EQ(1u, log_.Count("P1:close"));
  EXPECT_EQ(1u, log_.Count("C:closed"));
  EXPECT_EQ(0u, log_.Count("C:error:0") + log_.Count("C:error:5"));
  (void)p;
}

TEST_F(Clients, MissingConfigurationIsReportedAfterTheOpenConfirmation) {
  NewPvd("P1");
  ASSERT_TRUE(Wait("P1:registered"));
  // StrmReqInit adds no transport configuration, unlike StrmReqInitWithTransConfig in the default
  // request.
  TestClient& c = NewClient("C", 1, 1, -1, [](KerMess** slot) { StrmReqInit(slot, kType, 16); });
  Do(c, StrmClientStart);
  ASSERT_TRUE(Wait("C:error:14"));
  auto events = log_.Snapshot();
  auto pos = [&](const std::string& e) {
    // An event that is not in the log gets the position past the end, so a missing "C:opened"
    // fails the comparison below and does not pass as early.
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_LT(pos("C:opened"), pos("C:error:14"));
  EXPECT_EQ(0u, log_.Count("P1:open")) << "the provider's Open never sees a request without configuration";
  ASSERT_TRUE(Wait("C:stopped"));
}

TEST_F(Clients, ARefusingProviderIsRetriedUntilTheThirdAttempt) {
  TestPvd& p = NewPvd("P1");
  ASSERT_TRUE(Wait("P1:registered"));
  // Two refusals against three allowed attempts: the last attempt is the one that succeeds, and
  // "stopped" must not appear in between.
  p.refuseOpens.store(2);
  TestClient& c = NewClient("C", 3, 3, 1000);
  auto start = std::chrono::steady_clock::now();
  Do(c, StrmClientStart);
  ASSERT_TRUE(Wait("C:enabled"));
  EXPECT_EQ(2u, log_.Count("P1:refused"));
  EXPECT_EQ(2u, log_.Count("C:error:9"));
  EXPECT_EQ(0u, log_.Count("C:stopped"));
  // Two failures cost two delays of 1000 ms. The bound of 1900 leaves 100 ms for timer granularity
  // and still rules out a single delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

TEST_F(Clients, WithoutRetriesTheFirstFailureIsReportedOnceAndTheClientStops) {
  TestPvd& p = NewPvd("P1");
  ASSERT_TRUE(Wait("P1:registered"));
  // Far more refusals than could be used up, so a count of exactly one below shows that no second
  // attempt was made.
  p.refuseOpens.store(100);
  TestClient& c = NewClient("C", 1, 0);
  Do(c, StrmClientStart);
  ASSERT_TRUE(Wait("C:stopped"));
  EXPECT_EQ(1u, log_.Count("C:error:9"));
  EXPECT_EQ(1u, log_.Count("P1:refused"));
  // The client is idle again: a read-back on its thread sees no cycle running.
  uint32_t flags = 1;
  // The flags belong to the client's thread and are read there. The variable starts at 1, so the
  // check would fail if the read-back did not run.
  user_.Run([&] { flags = c.c.Flags & (STRM_CL_RUN | STRM_CL_ITERATE); });
  EXPECT_EQ(0u, flags);
}

TEST_F(Clients, AProviderThatEndsIsReplacedByAnotherRegistryOfTheSameType) {
  // Subscribes before the first provider starts, so that both registrations and the release are
  // reported to it.
  MessProbe& subscriber = NewProbe();
  user_.Run([&] { subscriber.Create("subscriber"); });
  KerMess* add = KerMessNew(KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ, 64);
  int32_t type = kType;
  KerMessAddIe(&add, &type, CDRI3_IE_TYPE, 4);
  KerMessAddThreadHandleIe(&add, 0);
  KerMessSendFrom(add, rm_, subscriber.handle);

  TestPvd& p1 = NewPvd("P1");
  ASSERT_TRUE(Wait("P1:registered"));
  TestClient& c = NewClient("C", 5, 5, 50);
  Do(c, StrmClientStart);
  ASSERT_TRUE(Wait("C:enabled"));
  // Started only once the client is enabled on P1, so the first open cannot go to P2. Its
  // registration is awaited before P1 ends, so a replacement is there when the client searches
  // again.
  TestPvd& p2 = NewPvd("P2");
  ASSERT_TRUE(Wait("P2:registered"));

  ASSERT_EQ(1, KerRequestExit(p1.thread.handle));
  // Result 5 reports the loss of the transport. With five attempts the client does not stop but
  // searches again after 50 ms and ends up at P2.
  ASSERT_TRUE(Wait("C:error:5"));
  ASSERT_TRUE(Wait("C:enabled", 2));
  EXPECT_EQ(1u, log_.Count("C:error:5"));
  EXPECT_EQ(1u, log_.Count("P2:open"));

  size_t cursor = 0;
  std::vector<uint16_t> ids;
  // Waits in full for the first three messages, then takes what is already there without waiting,
  // so a surplus notification makes the comparison fail.
  while (KerMess* m = subscriber.Next(KER_MESS_GROUP_CDRI3_RM, &cursor, ids.size() < 3 ? kWaitMs : 0))
    ids.push_back(m->Id);
  // P1 registers, P2 registers, P1 is released.
  EXPECT_EQ((std::vector<uint16_t>{KER_MESS_ENUM_CDRI3_RM_NOTIFY_REGISTER_PVD_RESOURCE_IND,
                                   KER_MESS_ENUM_CDRI3_RM_NOTIFY_REGISTER_PVD_RESOURCE_IND,
                                   KER_MESS_ENUM_CDRI3_RM_NOTIFY_RELEASE_PVD_RESOURCE_IND}),
            ids);
  (void)p2;
}

TEST_F(Clients, AResetClientCanBeFreedWhileItsRetryWasDue) {
  // No provider: every search comes back empty and the client retries after 200 ms.
  auto* c = new TestClient();
  user_.Run([&] { c->Init(rm_, &log_, "C", 50, 50, 200); });
  Do(*c, StrmClientStart);
  ASSERT_TRUE(Wait("C:error:7"));
  // Reset and delete share one turn of the client's thread, so no retry can run between them. A
  // retry timer that survived the reset would later fire for freed memory.
  user_.Run([&] {
    StrmClientReset(&c->c);
    EXPECT_EQ(nullptr, c->c.RetryTimer);
    delete c;  // the owner frees it at once
  });
  // A timer of our own, longer than the retry delay, shows that nothing reached the freed client.
  MessProbe& marker = NewProbe();
  KerMessTimer* timer = nullptr;
  user_.Run([&] {
    marker.Create("marker");
    // 600 ms is three retry delays of 200 ms.
    KerMessTimerSpec spec{600, KER_MESS_TIMER_POST, marker.handle, KerMessNew(KER_MESS_GROUP_PRIVATE, 9, 0)};
    timer = KerMessTimerCreate(&spec);
    KerMessTimerStart(timer);
  });
  size_t cursor = 0;
  EXPECT_NE(nullptr, marker.Next(KER_MESS_GROUP_PRIVATE, &cursor));
  // A retry would have found no provider either and logged a second "error:7". The log belongs to
  // the fixture and outlives the client.
  EXPECT_EQ(1u, log_.Count("C:error:7"));
  user_.Run([&] { KerMessTimerDestroy(timer); });
}

// ---- refusals at a registry, from a raw requester ----

KerMess* RawOpenReq(int32_t type, const CDRI_S_ADDR* addr, bool withLinkRef = true) {
  // Fields are added through the address of m, so later code uses m as the calls leave it. A null
  // addr or withLinkRef false leaves that field out, which is how the rows below make their
  // incomplete requests.
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 256);
  KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
  if (addr) KerMessAddIe(&m, addr, CDRI3_IE_ADDR, StrmAddrBytes(addr));
  void* env;
  StrmReqAddTransConfig(&m, &env);
  CDRI_S_TRACE_DESC desc{1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
  KerMessAddIe(&m, &desc, CDRI3_IE_TRACE_DESC, sizeof desc);
  CDRI3_S_LINK_REF ref{1, 0};
  if (withLinkRef) KerMessAddIe(&m, &ref, CDRI3_IE_LINK_REF, sizeof ref);
  return m;
}

TEST_F(Clients, TheRegistryRefusesOpenRequestsItCannotServe) {
  TestPvd& p = NewPvd("P1");
  ASSERT_TRUE(Wait("P1:registered"));
  TestPvd& lone = NewPvd("Lone", 0, 0);  // no resource manager: nothing registered
  TestClient& c = NewClient("C");
  Do(c, StrmClientStart);
  ASSERT_TRUE(Wait("C:enabled"));  // the resource now has its one transport

  MessProbe& probe = NewProbe();
  user_.Run([&] { probe.Create("requester"); });
  // Length 3, string type, then the three bytes "xyz": well formed, but no resource has it.
  uint8_t unknown[4 + 3] = {3, 0, CDRI_E_ADDR_TYPE_STRING, 0, 'x', 'y', 'z'};
  auto* unknownAddr = reinterpret_cast<CDRI_S_ADDR*>(unknown);
  struct Row {
    const char* name;
    KER_T_HANDLE to;
    KerMess* req;
    uint32_t want;
  } rows[] = {
      {"no address", p.thread.handle, RawOpenReq(kType, nullptr), CDRI3_E_RESULT_ADDR_NOT_FOUND},
      {"no provider of the type", p.thread.handle, RawOpenReq(CDRI_E_TYPE_NET_UDP, p.Address()),
       CDRI3_E_RESULT_PVD_NOT_FOUND},
      {"unknown address", p.thread.handle, RawOpenReq(kType, unknownAddr),
       CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND},
      {"not registered", lone.thread.handle, RawOpenReq(kType, lone.Address()),
       CDRI3_E_RESULT_PVD_RESOURCE_NOT_REGISTERED},
      {"single transport", p.thread.handle, RawOpenReq(kType, p.Address()),
       CDRI3_E_RESULT_PVD_RESOURCE_SUPPORTS_SINGLE_TRANS},
      {"no link reference", p.thread.handle, RawOpenReq(kType, unknownAddr, false),
       CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND},
  };
  size_t cursor = 0;
  for (Row& row : rows) {
    // One request at a time: the answer is awaited before the next is sent, and the cursor moves
    // past it, so each answer belongs to its row. The row without a link reference gets the same
    // result as the unknown address, so the missing field does not keep the confirmation from
    // coming.
    KerMessSendFrom(row.req, row.to, probe.handle);
    KerMess* answer = probe.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, &cursor);
    ASSERT_NE(nullptr, answer) << row.name;
    EXPECT_EQ(KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF, answer->Id) << row.name;
    EXPECT_EQ(row.want, ResultIdOf(answer)) << row.name;
  }
  // Requests for transports the registry does not know.
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ, 0),
                  p.thread.handle, probe.handle);
  KerMess* closeConf = probe.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, &cursor);
  ASSERT_NE(nullptr, closeConf);
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF, closeConf->Id);
  // The close request names no transport, and it is still confirmed, with a result that says so.
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_TRANS_NOT_FOUND), ResultIdOf(closeConf));
}

// ---- child transports of a server ----

TEST_F(Clients, AServerOffersChildrenThatAreAcceptedOrRefused) {
  TestPvd& p = NewPvd("Srv", STRM_PVD_F_MULTI_TRANS);
  ASSERT_TRUE(Wait("Srv:registered"));
  TestClient& server = NewClient("S");
  auto& children = children_;
  std::string decision = "accept";
  // Runs on the user thread but reads locals of the test. The test changes decision only after the
  // outcome of the previous offer has been awaited, so the two do not overlap.
  server.acceptChild = [&](KerMess*) -> StrmClient* {
    if (decision == "reject") return nullptr;
    children.push_back(std::make_unique<TestClient>());
    TestClient* child = children.back().get();
    // The number is taken after the push, so the first child is "child1". A rejected offer adds no
    // entry, which makes the next accepted one "child2".
    child->Init(rm_, &log_, "child" + std::to_string(children.size()));
    return &child->c;
  };
  Do(server, StrmClientStart);
  ASSERT_TRUE(Wait("S:enabled"));
  StrmPvdTrans* parent = nullptr;
  p.thread.Run([&] { parent = p.transports.back(); });
  // The confirmation goes out before the transport marks itself enabled on its own thread.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!StrmPvdTransTestFlags(parent, STRM_PT_ENABLED) && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();

  auto offer = [&](bool closeAtOnce) {
    p.thread.Run([&] {
      // The place is reserved before the child is created and attached, all in one turn of the
      // provider's thread. The child is created without a request because the server offers it and
      // no client asked for it.
      ASSERT_EQ(1, StrmPvdTransReserveChild(parent));
      StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), p.resources[0], nullptr, &p.ops);
      ASSERT_NE(nullptr, o);
      StrmPvdTransAttachChild(parent, &o->Trans, 1);
      // Closed in the same turn as the offer, so the client learns of a transport that is already
      // on its way out.
      if (closeAtOnce) KerHandleClose(o->Trans.Identity.Handle);
    });
  };

  offer(false);  // accepted: the child client opens the offered transport directly
  ASSERT_TRUE(Wait("child1:enabled"));
  EXPECT_EQ(1u, log_.Count("Srv:child-result:0"));
  // One open for the parent and one for the accepted child.
  EXPECT_EQ(2u, log_.Count("Srv:open"));

  decision = "reject";
  offer(false);
  ASSERT_TRUE(Wait("Srv:child-result:25"));

  decision = "accept";
  // Closed at once: the client finds it gone when it links (27), or, when the transport's end has
  // not come yet, links and then sees it destroyed (5), opened or not. Either way the child stops.
  offer(true);
  ASSERT_TRUE(Wait("child2:stopped"));
  EXPECT_EQ(1u, log_.Count("child2:error:27") + log_.Count("child2:error:5")) << log_.Joined();
  // Whether child2's transport was opened before it went away is a matter of timing, so the count
  // is recorded here and compared later instead of being fixed.
  const size_t opened = log_.Count("Srv:open");

  p.pendingDisable.store(1);
  Do(server, StrmClientDisable);
  ASSERT_TRUE(Wait("Srv:disable-pending"));
  offer(false);  // the transport is still enabled, its user no longer
  ASSERT_TRUE(Wait("Srv:child-result:26"));
  // pendingDisable is still set, so it is this posted request that completes the disable, not a
  // new answer of TDisable.
  p.thread.Run([&] { StrmPvdTransPostStateReq(parent); });
  ASSERT_TRUE(Wait("S:disabled"));
  EXPECT_EQ(opened, log_.Count("Srv:open")) << "the child refused after the disable was not opened";
}

}  // namespace
}  // namespace strmtest
