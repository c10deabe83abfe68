// Two data paths linked through the kernel, each in a stream object of its own thread: the
// activation handshake, the credit window, demand mode, deactivation in the middle of a transfer
// with its stale-activation guard, the empty exchange, and received messages that are not sound.
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// A stream object with one data path whose events are logged; the receiving half acknowledges
// what it gets unless told to hold it.
struct PathObj {
  Runner thread;
  StrmObj obj{};
  StrmDataPath path{};
  StrmObjClassOps classOps{};
  StrmDataPathOps ops{};
  EventLog* log = nullptr;
  std::string name;
  std::atomic<bool> autoAck{true};
  std::string received;  // owner thread only
  uint64_t receivedBytes = 0;
  uint64_t credited = 0;
  uint32_t maxInFlight = 0;
  std::function<void()> onReady;

  static PathObj* Of(StrmDataPath* p) { return static_cast<PathObj*>(p->Owner); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  void Start(const char* n, EventLog* events, bool locked = true) {
    name = n;
    log = events;
    ASSERT_GT(thread.Start(n), 0);
    classOps = *StrmObjBaseOpsDefaults();
    classOps.DestroyCheck = [](StrmObj* o) {
      static_cast<PathObj*>(o->Owner)->Log("destroyed");
      return 1;
    };
    classOps.PathForLink = [](StrmObj* o, const KerLinkInfo*) {
      return &static_cast<PathObj*>(o->Owner)->path;
    };
    StrmDataPathOpsDefaults(&ops);
    ops.RxActive = [](StrmDataPath* p) {
      Of(p)->Log("rx-active");
      return 0;
    };
    ops.RxInactive = [](StrmDataPath* p) {
      Of(p)->Log("rx-inactive");
      return 0;
    };
    ops.TxActive = [](StrmDataPath* p) {
      Of(p)->Log("tx-active");
      return 0;
    };
    ops.TxInactive = [](StrmDataPath* p) {
      Of(p)->Log("tx-inactive");
      return 0;
    };
    ops.RxReady = [](StrmDataPath* p, uint32_t n) {
      PathObj* o = Of(p);
      o->credited += n;
      o->Log("ready");
      if (o->onReady) o->onReady();
      return 0;
    };
    ops.RxEmptyConfirmed = [](StrmDataPath* p) {
      Of(p)->Log("empty-confirmed");
      return 0;
    };
    ops.TxEmptyRequest = [](StrmDataPath* p, int) {
      Of(p)->Log("empty-request");
      return 1;
    };
    ops.TxData = [](StrmDataPath* p, KerMess* m) {
      PathObj* o = Of(p);
      uint32_t n = StrmDataCount(m);
      std::string bytes(n, '\0');
      StrmDataPeek(m, bytes.data(), n);
      o->received += bytes;
      o->receivedBytes += n;
      if (o->autoAck) StrmDataPathTxAckSend(p, int32_t(n));
      o->Log("data");
      return 0;
    };
    thread.Run([this, locked] {
      // A locked object runs apart from its thread, where the test reads it; one without its lock
      // is served inside its thread's turns.
      CreatePathObj(&obj, &path, this, &classOps, &ops, name,
                    locked ? STRM_OBJ_F_LOCKED : STRM_OBJ_F_OWN_QUEUE);
    });
  }
  void Do(std::function<void(StrmDataPath*)> fn) {
    thread.Run([this, fn] {
      StrmLockEnter(&obj.Lock);
      fn(&path);
      StrmLockLeave(&obj.Lock);
    });
  }
  template <typename T>
  T Get(std::function<T(StrmDataPath*)> fn) {
    T v{};
    Do([&](StrmDataPath* p) { v = fn(p); });
    return v;
  }
  // Sends n bytes of a repeating pattern, starting at offset, as one DATA message.
  void Send(uint32_t n, uint32_t offset = 0) {
    Do([n, offset, this](StrmDataPath* p) {
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(p, &data, n, 0);
      for (uint32_t i = 0; i < n; ++i) data[i] = uint8_t('a' + (offset + i) % 26);
      StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
      maxInFlight = std::max(maxInFlight, p->InFlight);
    });
  }
};

class DataPath : public StrmTest {
 protected:
  EventLog log_;
  PathObj a_, b_;  // a sends, b receives (both halves are linked; the tests use A's RX and B's TX)

  virtual bool Locked() const { return true; }
  void SetUp() override {
    StrmTest::SetUp();
    a_.Start("A", &log_, Locked());
    b_.Start("B", &log_, Locked());
  }
  void Link() {
    StrmLinkInfo forA{24, CDRI_E_MODE_RXTX, 1, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE,
                      STRM_TRACE_NONE};
    StrmLinkInfo forB = forA;
    forB.Slot = 2;
    KerLinkEnd toA{b_.obj.Handle, 1, sizeof forA, &forA};
    KerLinkEnd toB{a_.obj.Handle, 2, sizeof forB, &forB};
    int linked = 0;
    a_.thread.Run([&] { linked = KerLinkCreate(&toA, &toB, nullptr); });  // made by a kernel thread
    ASSERT_EQ(1, linked);
  }
  static void EnableAndActivate(StrmDataPath* p) {
    StrmDataPathRxEnable(p);
    StrmDataPathTxEnable(p);
    StrmDataPathRxPendingActivate(p);
    StrmDataPathTxPendingActivate(p);
    StrmDataPathActivate(p);
  }
  void Activate() {
    Link();
    a_.Do(EnableAndActivate);
    b_.Do(EnableAndActivate);
    ASSERT_TRUE(Wait("A:rx-active"));
    ASSERT_TRUE(Wait("B:tx-active"));
  }
  bool Wait(const std::string& e, size_t n = 1) {
    bool ok = log_.WaitFor(e, n);
    if (!ok) ADD_FAILURE() << "no " << e << " in: " << log_.Joined();
    return ok;
  }
  // Polls the path on its thread until the condition holds (messages of the object and of its
  // thread are not ordered with each other).
  bool WaitUntil(PathObj& o, std::function<bool(StrmDataPath*)> fn) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (o.Get<bool>(fn)) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "condition not reached on " << o.name;
    return false;
  }
  uint32_t Sendable() { return a_.Get<uint32_t>(StrmDataPathRxSendable); }
  uint32_t InFlight() {
    return a_.Get<uint32_t>([](StrmDataPath* p) { return p->InFlight; });
  }
};

// Paths of objects without a lock hold their peer's kernel object to post to it; two such objects
// that hold each other and end at once must still both go.
class UnlockedDataPath : public DataPath {
 protected:
  bool Locked() const override { return false; }
};

TEST_F(UnlockedDataPath, ObjectsHoldingEachOtherForPostingAreBothDestroyedWhenTheyEndTogether) {
  Activate();
  a_.Send(100);
  ASSERT_TRUE(Wait("B:data"));
  ASSERT_TRUE(Wait("A:ready"));  // the acknowledgement came back: each has posted to the other
  a_.thread.Run([&] {
    StrmObjSchedRelease(&a_.obj);
    StrmObjSchedRelease(&b_.obj);
  });
  EXPECT_TRUE(Wait("A:destroyed"));
  EXPECT_TRUE(Wait("B:destroyed"));
}

TEST_F(DataPath, AnActiveReceiverAnnouncesNewLimitsToItsSender) {
  b_.Do([](StrmDataPath* p) { StrmDataPathTxConfigAnnounce(p); });  // not active yet: nothing
  b_.Do([](StrmDataPath* p) { StrmDataPathTxWindowSet(p, 1000, 3000); });
  Activate();
  b_.Do([](StrmDataPath* p) {
    StrmDataPathTxWindowSet(p, 320, 640);
    StrmDataPathTxConfigAnnounce(p);
  });
  ASSERT_TRUE(WaitUntil(a_, [](StrmDataPath* p) { return p->Window == 640; }));
  EXPECT_EQ(320u, a_.Get<uint32_t>(StrmDataPathRxPeerPacketSizeGet));
  EXPECT_EQ(320u, Sendable());
}

TEST_F(DataPath, TheSenderTakesTheReceiversWindowAndAcknowledgementsReopenIt) {
  b_.Do([](StrmDataPath* p) { StrmDataPathTxWindowSet(p, 1000, 3000); });
  Activate();
  EXPECT_EQ(3000u, a_.Get<uint32_t>([](StrmDataPath* p) { return p->Window; }));
  EXPECT_EQ(1000u, a_.Get<uint32_t>(StrmDataPathRxPeerPacketSizeGet));
  EXPECT_EQ(1000u, Sendable());  // a packet at most
  b_.autoAck = false;
  a_.Send(1000, 0);
  a_.Send(1000, 1000);
  a_.Send(1000, 2000);
  ASSERT_TRUE(Wait("B:data", 3));
  EXPECT_EQ(0u, Sendable());
  EXPECT_EQ(3000u, InFlight());
  b_.Do([](StrmDataPath* p) { StrmDataPathTxAckSend(p, 1500); });
  ASSERT_TRUE(Wait("A:ready", 2));
  EXPECT_EQ(1000u, Sendable());
  EXPECT_EQ(1500u, InFlight());
  // Acknowledging more than is unacknowledged gives back only what is.
  b_.Do([](StrmDataPath* p) { StrmDataPathTxAckSend(p, 100000); });
  ASSERT_TRUE(Wait("A:ready", 3));
  EXPECT_EQ(0u, InFlight());
  EXPECT_EQ(3000u, a_.Get<uint32_t>([](StrmDataPath* p) { return p->RxAck; }));
  b_.Do([&](StrmDataPath*) {
    EXPECT_EQ(3000u, b_.received.size());
    EXPECT_EQ('a', b_.received[0]);
    EXPECT_EQ(char('a' + 2999 % 26), b_.received[2999]);
  });
  EXPECT_LE(a_.maxInFlight, 3000u);
}

TEST_F(DataPath, DemandModeSendsOnlyWhatThePointerAskedFor) {
  b_.Do([](StrmDataPath* p) { StrmDataPathTxPathFlagsAdd(p, CDRI3_B_DATA_PATH_FLAGS_RX_DEMAND); });
  Activate();
  EXPECT_EQ(0u, Sendable());
  b_.Do([](StrmDataPath* p) { StrmDataPathTxPointerReq(p, 1000, CDRI_E_POINTER_METHOD_BEGIN, 500); });
  ASSERT_TRUE(Wait("A:ready", 2));
  // The take hands out the request's position; the request is then used up.
  a_.Do([](StrmDataPath* p) {
    StrmDataTake take{};
    take.Budget = 131072;
    EXPECT_EQ(1000u, StrmDataPathRxDemandTake(p, &take));
    EXPECT_EQ(500, take.Pointer);
    EXPECT_EQ(uint32_t(CDRI_E_POINTER_METHOD_BEGIN), take.PointerMethod);
    KerMessRelease(take.Request);
    EXPECT_EQ(0u, StrmDataPathRxSendable(p));
  });
  // An open-ended request is served in packet-sized pieces while its position advances, until stopped.
  b_.Do([](StrmDataPath* p) {
    StrmDataPathTxPointerReq(p, STRM_POINTER_OPEN_ENDED, CDRI_E_POINTER_METHOD_CURRENT, 0);
  });
  ASSERT_TRUE(Wait("A:ready", 3));
  a_.Do([](StrmDataPath* p) {
    StrmDataTake take{};
    for (int i = 0; i < 5; ++i) {
      take.Budget = 200000;
      EXPECT_EQ(STRM_DEFAULT_PACKET_SIZE, StrmDataPathRxDemandTake(p, &take));
      EXPECT_EQ(int64_t(i) * STRM_DEFAULT_PACKET_SIZE, take.Pointer);
    }
    KerMessRelease(take.Request);
    EXPECT_EQ(STRM_DEFAULT_PACKET_SIZE, StrmDataPathRxSendable(p));
  });
  b_.Do(StrmDataPathTxDeactivate);
  ASSERT_TRUE(Wait("A:rx-inactive"));
  EXPECT_EQ(0u, Sendable());
}

TEST_F(DataPath, ASmallRequestWaitsUntilItFitsWholeAndConstantPacketsComeWhole) {
  b_.Do([](StrmDataPath* p) {
    StrmDataPathTxWindowSet(p, 1000, 1000);
    StrmDataPathTxPathFlagsAdd(p, CDRI3_B_DATA_PATH_FLAGS_RX_DEMAND | CDRI3_B_DATA_PATH_FLAGS_RX_CONST_PACKET_SIZE);
  });
  Activate();
  a_.Do([](StrmDataPath* p) {
    StrmDataTake take{};
    take.Budget = 999;  // one byte short of a packet
    EXPECT_EQ(0u, StrmDataPathRxDemandTake(p, &take));
    take.Budget = 2000;  // two packets give one
    EXPECT_EQ(0u, StrmDataPathRxDemandTake(p, &take));  // nothing demanded yet
  });
  b_.Do([](StrmDataPath* p) {
    StrmDataPathTxPointerReq(p, 0, CDRI_E_POINTER_METHOD_BEGIN, 0);  // skipped
    StrmDataPathTxPointerReq(p, 1000, CDRI_E_POINTER_METHOD_BEGIN, 0);
  });
  ASSERT_TRUE(Wait("A:ready", 3));
  a_.Do([](StrmDataPath* p) {
    StrmDataTake take{};
    take.Budget = 2000;
    EXPECT_EQ(1000u, StrmDataPathRxDemandTake(p, &take));
    KerMessRelease(take.Request);
  });
}

TEST_F(DataPath, DeactivationInTheMiddleOfATransferLosesNothingAcknowledged) {
  Activate();
  b_.autoAck = false;
  a_.Send(4000);
  ASSERT_TRUE(Wait("B:data"));
  // The sender deactivates with bytes unacknowledged; the receiver leaves too and re-announces.
  a_.Do(StrmDataPathRxDeactivate);
  ASSERT_TRUE(Wait("A:rx-inactive"));
  ASSERT_TRUE(Wait("B:tx-inactive"));
  EXPECT_EQ(1u, a_.Get<uint32_t>([](StrmDataPath* p) { return p->RxDeactivateCount; }));
  // A stale RX_ACTIVATE (count 0, sent before our deactivation was seen) is ignored.
  KerMess* stale = KerMessNew(KER_MESS_GROUP_CDRI3_XFER, KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE, 64);
  uint32_t linkId = b_.Get<uint32_t>([](StrmDataPath* p) { return p->TxAttach; });
  CDRI3_S_LINK_REF ref{linkId, 0};
  KerMessAddIe(&stale, &ref, CDRI3_IE_LINK_REF, sizeof ref);
  CDRI3_S_TX_DATA_PATH_CONFIG config{0, 128, 777, 64512};
  KerMessAddIe(&stale, &config, CDRI3_IE_TX_DATA_PATH_CONFIG, sizeof config);
  KerMessSendFrom(stale, a_.obj.Handle, b_.obj.Handle);
  // Data reaching the inactive receiver counts as lost; it also tells when the stale activation,
  // sent before it, has been handled.
  KerMess* late = StrmDataMessAlloc(64);
  memcpy(StrmDataAppend(&late, 10), "0123456789", 10);
  KerMessSendFrom(late, b_.obj.Handle, a_.obj.Handle);
  ASSERT_TRUE(WaitUntil(b_, [](StrmDataPath* p) { return p->TxLost == 10; }));
  KerMess* marker = StrmDataMessAlloc(64);
  StrmDataAppend(&marker, 1);
  KerMessSendFrom(marker, a_.obj.Handle, b_.obj.Handle);  // reaches A after the stale activation
  ASSERT_TRUE(WaitUntil(a_, [](StrmDataPath* p) { return p->TxAccept == 1; }));
  EXPECT_EQ(STRM_DEFAULT_WINDOW, a_.Get<uint32_t>(StrmDataPathRxPeerWindowGet));
  // Reactivation: both sides become active again with fresh counters and the transfer goes on.
  a_.Do([](StrmDataPath* p) {
    StrmDataPathRxPendingActivate(p);
    StrmDataPathRxActivate(p);
  });
  ASSERT_TRUE(Wait("A:rx-active", 2));
  ASSERT_TRUE(Wait("B:tx-active", 2));
  b_.autoAck = true;
  a_.Send(3000, 4000);
  ASSERT_TRUE(Wait("B:data", 2));
  // The empty exchange: everything sent is acknowledged before the sender hears it is empty.
  EXPECT_EQ(1, a_.Get<int>([](StrmDataPath* p) { return StrmDataPathRxEmptyReq(p, 0); }));
  ASSERT_TRUE(Wait("A:empty-confirmed"));
  a_.Do([](StrmDataPath* p) {
    EXPECT_EQ(3000u, p->RxAccept);
    EXPECT_EQ(3000u, p->RxAck);
    EXPECT_EQ(0u, p->RxLost);
    EXPECT_EQ(0u, p->InFlight);
    EXPECT_TRUE(p->RxFlags & CDRI3_B_XFER_RX_FLAGS_EMPTY);
  });
  b_.Do([&](StrmDataPath*) { EXPECT_EQ(7000u, b_.received.size()); });
}

// Owners that send whenever the half is READY (the message-bus pump) must stop while the link is
// inactive: the receiver drops whatever comes before both halves are active again. A producer that
// made its message before it learnt so (a socket reader) gets it back and sends it once active.
TEST_F(DataPath, ASenderIsReadyOnlyWhileActive) {
  auto ready = [](StrmDataPath* p) { return (p->RxFlags & CDRI3_B_XFER_RX_FLAGS_READY) != 0; };
  auto sendWhileActive = [](StrmDataPath* p, KerMess* m) { return StrmDataPathRxSendWhileActive(p, m, STRM_TRACE_NONE); };
  Activate();
  ASSERT_TRUE(Wait("A:ready"));  // the half becomes ready after its RxActive slot has run
  EXPECT_TRUE(a_.Get<bool>(ready));
  b_.Do(StrmDataPathTxDeactivate);
  ASSERT_TRUE(Wait("A:rx-inactive"));
  EXPECT_FALSE(a_.Get<bool>(ready));
  KerMess* held = a_.Get<KerMess*>([&](StrmDataPath* p) -> KerMess* {
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(p, &data, 5, 0);
    memcpy(data, "12345", 5);
    return sendWhileActive(p, m) ? nullptr : m;
  });
  ASSERT_NE(nullptr, held);
  b_.Do([](StrmDataPath* p) {
    StrmDataPathTxPendingActivate(p);
    StrmDataPathTxActivate(p);
  });
  ASSERT_TRUE(Wait("A:ready", 2));
  EXPECT_TRUE(a_.Get<bool>(ready));
  EXPECT_TRUE(a_.Get<bool>([&](StrmDataPath* p) { return sendWhileActive(p, held) != 0; }));
  ASSERT_TRUE(Wait("B:data"));
  b_.Do([&](StrmDataPath* p) {
    EXPECT_EQ("12345", b_.received);
    EXPECT_EQ(0u, p->TxLost);
  });
}

TEST_F(DataPath, TheEmptyRequestWaitsForTheLastAcknowledgementAndDropsDataMeanwhile) {
  Activate();
  b_.autoAck = false;
  a_.Send(100);
  ASSERT_TRUE(Wait("B:data"));
  EXPECT_EQ(1, a_.Get<int>([](StrmDataPath* p) { return StrmDataPathRxEmptyReqFlush(p, 1); }));
  ASSERT_TRUE(Wait("B:empty-request"));
  a_.Send(50);  // dropped: an empty request is pending
  EXPECT_EQ(50u, a_.Get<uint32_t>([](StrmDataPath* p) { return p->RxLost; }));
  EXPECT_EQ(0u, log_.Count("A:empty-confirmed"));
  b_.Do([](StrmDataPath* p) { StrmDataPathTxAckSend(p, -1); });
  ASSERT_TRUE(Wait("A:empty-confirmed"));
  EXPECT_EQ(0u, InFlight());
}

TEST_F(DataPath, AnEmptyRequestBeforeActivationLeavesWhenTheHalfBecomesActive) {
  Link();
  a_.Do([](StrmDataPath* p) {
    StrmDataPathRxEnable(p);
    EXPECT_EQ(0, StrmDataPathRxEmptyReq(p, 0));
    StrmDataPathRxActivate(p);
  });
  b_.Do(EnableAndActivate);
  ASSERT_TRUE(Wait("B:empty-request"));
  ASSERT_TRUE(Wait("A:empty-confirmed"));
}

TEST_F(DataPath, AnEmptyRequestThatCrossedTheReceiversDeactivationIsNotReportedInItsNextActivation) {
  Activate();
  // B deactivates and activates again while A's empty request is on its way: B's object takes the
  // request only afterwards, when it belongs to an activation B has left.
  std::atomic<int> stage{0};
  b_.thread.Post([&] {
    StrmLockEnter(&b_.obj.Lock);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    StrmDataPathTxDeactivate(&b_.path);
    StrmDataPathTxActivate(&b_.path);
    StrmLockLeave(&b_.obj.Lock);
    stage = 3;
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(1, a_.Get<int>([](StrmDataPath* p) { return StrmDataPathRxEmptyReq(p, 0); }));
  stage = 2;
  while (stage.load() != 3) std::this_thread::yield();
  // A confirmed its request itself when B's deactivation reached it; its new activation reached
  // B after the request.
  ASSERT_TRUE(Wait("A:empty-confirmed"));
  ASSERT_TRUE(Wait("A:rx-active", 2));
  ASSERT_TRUE(Wait("B:tx-active", 2));
  EXPECT_EQ(0u, log_.Count("B:empty-request")) << log_.Joined();
  b_.Do([](StrmDataPath* p) {
    EXPECT_FALSE(p->TxFlags & (CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ | CDRI3_B_XFER_TX_FLAGS_EMPTY));
  });
  // A request of the new activation (after new data: the confirmed state holds until then) is
  // reported.
  a_.Send(10);
  ASSERT_TRUE(Wait("B:data"));
  EXPECT_EQ(1, a_.Get<int>([](StrmDataPath* p) { return StrmDataPathRxEmptyReq(p, 0); }));
  ASSERT_TRUE(Wait("B:empty-request"));
  ASSERT_TRUE(Wait("A:empty-confirmed", 2));
}

// A's sending half talks to B through a proxy of another node: each message A posts to the proxy
// is handed to the proxy on the posting thread and passed on to B from there. The proxy can hold
// one message up on its way, as a slow channel would.
class DataPathThroughProxy : public DataPath {
 protected:
  KER_T_HANDLE proxy_ = 0;
  std::mutex mu_;
  std::vector<uint16_t> passed_;          // ids passed on to B, in order (guarded by mu_)
  std::function<void(KerMess*)> holdUp_;  // runs before a message is passed on (guarded by mu_)
  KerServices saved_{};
  static inline std::atomic<DataPathThroughProxy*> current_{nullptr};

  static int ProxySend(KerHandleObject*, KerMess* m) {
    DataPathThroughProxy* t = current_.load();
    std::function<void(KerMess*)> hold;
    {
      std::lock_guard<std::mutex> l(t->mu_);
      hold = t->holdUp_;
    }
    if (hold) hold(m);
    {
      std::lock_guard<std::mutex> l(t->mu_);
      t->passed_.push_back(m->Id);
    }
    m->DestHandle = t->b_.obj.Handle;
    KerMessPost(m);
    return 1;
  }
  void SetUp() override {
    // The services are read by the kernel's threads: set before they start, restored after they end.
    saved_ = *KerGetServices();
    KerServices s = saved_;
    s.MsgbRemoteSend = ProxySend;
    KerSetServices(&s);
    current_ = this;
    DataPath::SetUp();
    auto* proxy = new KerHandleObject{};
    proxy->Free = [](KerHandleObject* o) { delete o; };
    proxy_ = KerHandleRegister(proxy, KER_HANDLE_TYPE_MSGB_REMOTE_OBJECT, 0, "Proxy");
    ASSERT_NE(0, proxy_);
  }
  void TearDown() override {
    if (proxy_) KerHandleClose(proxy_);
    DataPath::TearDown();
    KerSetServices(&saved_);
    current_ = nullptr;
  }
  void HoldUp(std::function<void(KerMess*)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    holdUp_ = std::move(fn);
  }
  std::vector<uint16_t> Passed() {
    std::lock_guard<std::mutex> l(mu_);
    return passed_;
  }
  static size_t Position(const std::vector<std::string>& events, const std::string& e, size_t from = 0) {
    return size_t(std::find(events.begin() + long(from), events.end(), e) - events.begin());
  }
};

TEST_F(DataPathThroughProxy, AnEmptyRequestOfAProducerThreadNeverTrailsTheDeactivationOfItsHalf) {
  Activate();
  a_.Do([this](StrmDataPath* p) { p->RxPeer = proxy_; });
  // A producer thread (this one, as a socket reader) makes the empty request; its RX_EMPTY is held
  // up on its way while A's own thread deactivates the half and activates it again. That thread
  // either gets through, when the request is posted outside the path lock, or waits for the lock
  // until the RX_EMPTY has gone.
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, done = false;
  const std::thread::id producer = std::this_thread::get_id();
  HoldUp([&, producer](KerMess* held) {
    if (held->Id != KER_MESS_ENUM_CDRI3_XFER_RX_EMPTY || std::this_thread::get_id() != producer) return;
    HoldUp(nullptr);
    a_.thread.Post([&] {
      StrmLock* lock = &a_.obj.Lock;
      if (pthread_mutex_trylock(&lock->Mutex) == 0) {
        pthread_mutex_unlock(&lock->Mutex);
      } else {
        std::lock_guard<std::mutex> l(m);
        waiting = true;
        cv.notify_all();
      }
      StrmDataPathRxDeactivate(&a_.path);
      StrmDataPathRxActivate(&a_.path);
      std::lock_guard<std::mutex> l(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return waiting || done; }));
  });
  EXPECT_EQ(1, StrmDataPathRxEmptyReq(&a_.path, 0));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return done; }));
  }
  ASSERT_TRUE(Wait("A:rx-active", 2));
  ASSERT_TRUE(Wait("B:tx-active", 2));
  ASSERT_TRUE(Wait("A:empty-confirmed"));
  // The request went ahead of the deactivation and reached B in the activation it belongs to.
  std::vector<uint16_t> passed = Passed();
  auto at = [&](uint16_t id) { return std::find(passed.begin(), passed.end(), id) - passed.begin(); };
  EXPECT_LT(at(KER_MESS_ENUM_CDRI3_XFER_RX_EMPTY), at(KER_MESS_ENUM_CDRI3_XFER_RX_DEACTIVATE));
  ASSERT_TRUE(Wait("B:empty-request"));
  std::vector<std::string> events = log_.Snapshot();
  EXPECT_LT(Position(events, "B:empty-request"), Position(events, "B:tx-inactive")) << log_.Joined();
  // A request of the new activation (after new data: the confirmed state holds until then) is
  // reported in it.
  a_.Send(10);
  ASSERT_TRUE(Wait("B:data"));
  EXPECT_EQ(1, StrmDataPathRxEmptyReq(&a_.path, 0));
  ASSERT_TRUE(Wait("B:empty-request", 2));
  events = log_.Snapshot();
  EXPECT_EQ(2u, log_.Count("B:empty-request")) << log_.Joined();
  EXPECT_LT(Position(events, "B:tx-active", Position(events, "B:tx-inactive")),
            Position(events, "B:empty-request", Position(events, "B:tx-inactive")))
      << log_.Joined();
}

TEST_F(DataPath, APeerActivationBeforeEnableWaitsForThePendingActivate) {
  Link();
  b_.Do(EnableAndActivate);
  ASSERT_TRUE(WaitUntil(a_, [](StrmDataPath* p) { return p->RxPeerActivate != nullptr; }));
  a_.Do([](StrmDataPath* p) {
    StrmDataPathRxEnable(p);
    StrmDataPathRxActivate(p);
  });
  EXPECT_EQ(0u, log_.Count("A:rx-active"));
  a_.Do(StrmDataPathRxPendingActivate);
  ASSERT_TRUE(Wait("A:rx-active"));
}

// Raw bytes of one field for the malformed-message table.
void Field(KerMess** m, int32_t id, std::vector<uint8_t> data, uint32_t claimed = ~0u) {
  void* ie = KerMessAddIe(m, data.data(), id, uint32_t(data.size()));
  if (claimed != ~0u) KerIeHeader(ie)->Len = int32_t(claimed);
}

TEST_F(DataPath, MalformedDataAndControlMessagesAreDroppedAndCounted) {
  Activate();
  struct Row {
    const char* name;
    PathObj* to;
    uint16_t id;
    std::function<void(KerMess**)> fill;
  };
  auto seg = [](std::vector<uint8_t> head, uint32_t area) {
    return [head, area](KerMess** m) {
      CDRI_S_DATA_SEG* s = StrmDataSegAdd(m, area);
      memcpy(s, head.data(), 8);
    };
  };
  Row rows[] = {
      {"segment offset past its field", &b_, KER_MESS_ENUM_CDRI3_XFER_DATA, seg({50, 0, 0, 0, 0, 15, 15, 0}, 8)},
      {"segment id 16", &b_, KER_MESS_ENUM_CDRI3_XFER_DATA, seg({0, 0, 0, 0, 16, 15, 15, 0}, 8)},
      {"segment chained to itself", &b_, KER_MESS_ENUM_CDRI3_XFER_DATA, seg({0, 0, 0, 0, 3, 15, 3, 0}, 8)},
      {"data field past the payload", &b_, KER_MESS_ENUM_CDRI3_XFER_DATA,
       [](KerMess** m) { Field(m, CDRI3_IE_DATA, {0, 0, 0, 0, 0, 15, 15, 0}, 100000); }},
      {"acknowledgement of 4 bytes", &a_, KER_MESS_ENUM_CDRI3_XFER_CTRL,
       [](KerMess** m) { Field(m, CDRI3_IE_ACK, {0xff, 0xff, 0xff, 0x7f}); }},
      {"pointer of 8 bytes", &a_, KER_MESS_ENUM_CDRI3_XFER_CTRL,
       [](KerMess** m) { Field(m, CDRI3_IE_POINTER, {1, 0, 0, 0, 0, 0, 0, 0}); }},
      {"control field past the payload", &a_, KER_MESS_ENUM_CDRI3_XFER_CTRL,
       [](KerMess** m) { Field(m, CDRI3_IE_ACK, std::vector<uint8_t>(12), 4000); }},
      {"activation with a short configuration", &a_, KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE,
       [](KerMess** m) {
         Field(m, CDRI3_IE_LINK_REF, std::vector<uint8_t>(8));
         Field(m, CDRI3_IE_TX_DATA_PATH_CONFIG, std::vector<uint8_t>(8));
       }},
      {"deactivation with a short link reference", &b_, KER_MESS_ENUM_CDRI3_XFER_RX_DEACTIVATE,
       [](KerMess** m) { Field(m, CDRI3_IE_LINK_REF, {0, 0, 0, 0}); }},
      {"empty request without its field", &b_, KER_MESS_ENUM_CDRI3_XFER_RX_EMPTY, [](KerMess**) {}},
      {"update with a short configuration", &a_, KER_MESS_ENUM_CDRI3_XFER_TX_DATA_PATH_UPDATE,
       [](KerMess** m) { Field(m, CDRI3_IE_TX_DATA_PATH_CONFIG, {1, 2, 3, 4}); }},
  };
  uint32_t expectA = 0, expectB = 0;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    PathObj* from = row.to == &a_ ? &b_ : &a_;
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_XFER, row.id, 64);
    row.fill(&m);
    KerMessSendFrom(m, row.to->obj.Handle, from->obj.Handle);
    uint32_t want = ++(row.to == &a_ ? expectA : expectB);
    EXPECT_TRUE(WaitUntil(*row.to, [want](StrmDataPath* p) { return p->Malformed == want; }));
  }
  // Nothing of it changed the transfer: data still flows and is acknowledged in full.
  a_.Send(500);
  ASSERT_TRUE(Wait("B:data"));
  ASSERT_TRUE(Wait("A:ready", 2));
  EXPECT_EQ(0u, InFlight());
  b_.Do([&](StrmDataPath*) { EXPECT_EQ(500u, b_.received.size()); });
  EXPECT_TRUE(a_.Get<int>(StrmDataPathRxIsActive));
  EXPECT_TRUE(b_.Get<int>(StrmDataPathTxIsActive));
}

}  // namespace
}  // namespace strmtest

// ---- the window arithmetic of a data path on its own (no object, no peer: nothing is posted) ----

namespace {

struct Counted {
  StrmDataPath p{};
  StrmDataPathOps ops{};
  int ready = 0, notReady = 0;
  uint32_t credited = 0;
  Counted() {
    StrmDataPathOpsDefaults(&ops);
    ops.RxReady = [](StrmDataPath* path, uint32_t n) {
      auto* c = static_cast<Counted*>(path->Owner);
      ++c->ready;
      c->credited += n;
      return 0;
    };
    ops.RxNotReady = [](StrmDataPath* path) {
      ++static_cast<Counted*>(path->Owner)->notReady;
      return 0;
    };
    StrmDataPathInit(&p, this, &ops, nullptr);
    StrmDataPathRxEnable(&p);  // OWN_READY
  }
};

TEST(StrmDataPathWindow, RoomIsSignedAndCreditNeverPassesWhatIsInFlight) {
  Counted c;
  // Window 0 and nothing in flight: no room, and no report since READY was never set.
  StrmDataPathRxCredit(&c.p, 0);
  EXPECT_EQ(0, c.ready + c.notReady);
  c.p.RxFlags |= CDRI3_B_XFER_RX_FLAGS_READY;
  StrmDataPathRxCredit(&c.p, 0);
  EXPECT_EQ(1, c.notReady);
  StrmDataPathRxCredit(&c.p, 0);
  EXPECT_EQ(1, c.notReady);  // once
  // In flight beyond the window (a window that shrank): an ACK brings credit up to in flight only.
  c.p.Window = 1000;
  c.p.InFlight = 1500;
  StrmDataPathRxCredit(&c.p, 400);
  EXPECT_EQ(0, c.ready);  // room 1000 + 400 - 1500 < 0
  StrmDataPathRxCredit(&c.p, 1 << 30);
  EXPECT_EQ(1, c.ready);
  EXPECT_EQ(1500u, c.credited);
  EXPECT_EQ(0u, c.p.InFlight);
  EXPECT_EQ(0u, c.p.CreditBytes);
}

TEST(StrmDataPathWindow, AcknowledgementsWhileInactiveAreHeldUpToWhatIsUnacknowledged) {
  Counted c;
  c.p.Unacked = 300;
  StrmDataPathTxAckSend(&c.p, 100);
  EXPECT_EQ(100, c.p.HeldAck);
  StrmDataPathTxAckSend(&c.p, 500);
  EXPECT_EQ(300, c.p.HeldAck);  // capped
  StrmDataPathTxAckWithdraw(&c.p, 50);
  EXPECT_EQ(250, c.p.HeldAck);
  StrmDataPathTxAckSend(&c.p, -1);
  EXPECT_EQ(300, c.p.HeldAck);
  EXPECT_EQ(300u, c.p.Unacked);  // nothing applied while inactive
}

TEST(StrmDataPathWindow, OversizedConfigurationValuesAreClipped) {
  Counted c;
  StrmDataPathTxWindowSet(&c.p, 0xFFFFFFFFu, 1000);
  uint32_t packet, window;
  StrmDataPathTxLimitsGet(&c.p, &packet, &window);
  EXPECT_EQ(STRM_MAX_PACKET_SIZE, packet);
  EXPECT_EQ(STRM_MAX_PACKET_SIZE, window);  // never below the packet size
  CDRI3_S_TX_DATA_PATH_CONFIG config{0, 0, 10, 0xFFFFFFFFu};
  StrmDataPathTxPathConfigSet(&c.p, &config);
  StrmDataPathTxPathConfigGet(&c.p, &config);
  EXPECT_EQ(STRM_MAX_PACKET_SIZE, config.PacketSize);
  EXPECT_EQ(10u, config.Window);  // Set leaves the window as given
}

}  // namespace
