// Multipoint hubs: a provider transport configured with PRIMARY_MPT serves every link with a child
// path. Fan-out to 1, 4 and 16 receivers, the slowest receiver holding the hub's credit, a joining
// receiver lowering the window, and fan-in acknowledgements attributed to the sender that
// delivered the bytes.
#include "zrlib/bus/strm/StrmHub.h"

#include <memory>
#include <vector>

#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// The hub transport: a one-path provider object whose path owner sends the pattern as the hub is
// credited (Send) and takes what senders deliver (acknowledged by the test).
struct Hub {
  Runner thread;
  StrmPvdTransClassOps ops{};
  StrmPvdTransObj* obj = nullptr;
  uint64_t total = 0;  // under the object's lock
  uint64_t sent = 0;
  std::atomic<uint64_t> received{0};
  std::atomic<int> emptyRequests{0};
  // Hold(): the object's turn waits inside a message until Resume(), so that messages queue behind it.
  std::atomic<bool> holding{false}, resume{false};
  int (*defaultMessage)(StrmObj*, KerMess*) = nullptr;

  struct Box {
    StrmPvdTransObj o;
    Hub* hub;
  };
  static Hub* Of(StrmDataPath* p) { return reinterpret_cast<Box*>(p->Owner)->hub; }
  StrmDataPath* path() { return &obj->Path; }

  void ProduceLocked() {
    for (;;) {
      uint32_t room = StrmDataPathRxSendable(path());
      uint64_t left = total - sent;
      if (!room || !left) return;
      uint32_t n = uint32_t(std::min<uint64_t>({room, left, kChunk}));
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(path(), &data, n, 0);
      for (uint32_t i = 0; i < n; ++i) data[i] = PatternAt(sent + i);
      sent += n;
      StrmDataPathRxSend(path(), m, STRM_TRACE_NONE);
    }
  }
  static int Produce(StrmDataPath* p) {
    StrmLockEnter(p->Lock);
    Of(p)->ProduceLocked();
    StrmLockLeave(p->Lock);
    return 0;
  }

  // activate: the owner activates the hub path when enabled (else the test does, with Activate).
  void Start(bool activate = true) {
    ASSERT_GT(thread.Start(activate ? "Hub" : "LateHub"), 0);
    StrmPvdTransClassOpsInit(&ops);
    ops.Path.RxActive = Produce;
    ops.Path.RxReady = [](StrmDataPath* p, uint32_t) { return Produce(p); };
    ops.Path.TxData = [](StrmDataPath* p, KerMess* m) {
      Of(p)->received += StrmDataCount(m);
      return 0;
    };
    ops.Path.TxEmptyRequest = [](StrmDataPath* p, int) {
      ++Of(p)->emptyRequests;
      return 0;
    };
    defaultMessage = ops.Obj.Message;
    ops.Obj.Message = [](StrmObj* o, KerMess* m) {
      Hub* h = reinterpret_cast<Box*>(o)->hub;
      if (m->Group != KER_MESS_GROUP_PRIVATE || m->Id != kHoldId) return h->defaultMessage(o, m);
      h->holding = true;
      while (!h->resume.load()) std::this_thread::yield();
      return 0;
    };
    thread.Run([this, activate] {
      obj = StrmPvdTransObjCreate(sizeof(Box), nullptr, nullptr, &ops);
      ASSERT_NE(nullptr, obj);
      reinterpret_cast<Box*>(obj)->hub = this;
      if (!activate) StrmPvdTransObjNoAutoActivate(obj);
      obj->Obj.Lock.InUse = 1;  // the test thread reads the hub beside the object's turns
      // What a provider's open and enable do: configure from the request, then enable.
      KerMess* req = nullptr;
      StrmReqInit(&req, CDRI_E_TYPE_NULL_ENDPOINT, 64);
      void* env;
      StrmReqAddTransConfig(&req, &env)->Flags = CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT;
      obj->Obj.ObjFlags |= STRM_OBJ_OPEN;
      obj->Obj.ClassOps->Configure(&obj->Obj, &req);
      KerMessRelease(req);
      obj->Obj.ClassOps->Enable(&obj->Obj);
    });
  }
  KER_T_HANDLE Handle() { return obj->Obj.Handle; }
  void Send(uint64_t n) {
    thread.Run([this, n] {
      StrmLockEnter(&obj->Obj.Lock);
      total += n;
      ProduceLocked();
      StrmLockLeave(&obj->Obj.Lock);
    });
  }
  template <typename T>
  T Get(std::function<T(StrmDataPath*)> fn) {
    T v{};
    thread.Run([&] {
      StrmLockEnter(&obj->Obj.Lock);
      v = fn(path());
      StrmLockLeave(&obj->Obj.Lock);
    });
    return v;
  }
  // Receiving children whose sending half is active.
  uint32_t ActiveReceivers() {
    return Get<uint32_t>([](StrmDataPath* h) {
      uint32_t n = 0;
      for (KerListNode* e = h->RxChildren.first; e; e = e->next)
        n += (static_cast<StrmHubChild*>(e->item)->Path.RxFlags & CDRI3_B_XFER_RX_FLAGS_ACTIVE) != 0;
      return n;
    });
  }
  void Activate() {
    thread.Run([&] { StrmDataPathActivate(path()); });
  }
  static constexpr uint16_t kHoldId = 7;
  void Hold() {
    resume = false;
    KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kHoldId, 0), Handle());
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  }
  void Resume() {
    holding = false;
    resume = true;
  }
  void Ack(int32_t n) {
    thread.Run([&] { StrmDataPathTxAckSend(path(), n); });
  }
};

class Hubs : public StrmTest {
 protected:
  EventLog log_;
  Hub hub_;
  Hub lateHub_;  // started by the tests that activate the hub themselves
  std::vector<std::unique_ptr<End>> ends_;

  void SetUp() override {
    StrmTest::SetUp();
    hub_.Start();
  }
  End& NewEnd(const std::string& name, uint32_t window = 0) {
    ends_.push_back(std::make_unique<End>());
    End& e = *ends_.back();
    e.window = window;
    e.Start(name.c_str(), &log_);
    return e;
  }
  // A receiver of the hub's data, active once this returns.
  End& AddReceiver(const std::string& name, uint32_t window = 0) {
    End& r = NewEnd(name, window);
    uint32_t before = hub_.ActiveReceivers();
    EXPECT_EQ(1, LinkEnd(r, hub_.Handle(), 1, CDRI_E_MODE_RX));
    r.EnableAndActivate();
    EXPECT_TRUE(WaitUntil([&] { return hub_.ActiveReceivers() == before + 1; }));
    return r;
  }
  // A sender to the hub, active once this returns.
  End& AddSender(const std::string& name) {
    End& s = NewEnd(name);
    EXPECT_EQ(1, LinkEnd(s, hub_.Handle(), 1, CDRI_E_MODE_TX));
    s.EnableAndActivate();
    EXPECT_TRUE(log_.WaitFor(name + ":rx-active"));
    return s;
  }
};

TEST_F(Hubs, FanOutDeliversEveryByteToEveryReceiver) {
  for (uint32_t receivers : {1u, 4u, 16u}) {
    SCOPED_TRACE(receivers);
    std::vector<End*> rs;
    for (uint32_t i = 0; i < receivers; ++i) rs.push_back(&AddReceiver("R" + std::to_string(receivers) + "-" + std::to_string(i)));
    const uint64_t total = 2u << 20;
    uint64_t base = hub_.Get<uint64_t>([&](StrmDataPath*) { return hub_.sent; });
    // Each round starts where the pattern repeats, so that every receiver checks from byte 0.
    ASSERT_EQ(0u, base % (1u << 20));
    hub_.Send(total);
    for (End* r : rs) {
      if (!WaitUntil([&] { return r->received.load() == total; }, 5000))
        for (End* x : rs)
          fprintf(stderr, "%s got %llu lost %u flags %x malformed %u\n", x->name.c_str(), (unsigned long long)x->received.load(),
                  x->path.TxLost, x->path.TxFlags, x->path.Malformed);
      ASSERT_TRUE(WaitUntil([&] { return r->received.load() == total; }))
          << r->name << " received " << r->received.load() << " hub rx flags " << std::hex
          << hub_.Get<uint32_t>([](StrmDataPath* h) { return h->RxFlags; }) << " child flags "
          << hub_.Get<std::string>([](StrmDataPath* h) {
               std::string out;
               for (KerListNode* e = h->RxChildren.first; e; e = e->next) {
                 auto& p = static_cast<StrmHubChild*>(e->item)->Path;
                 char b[128];
                 snprintf(b, sizeof b, " [%x w%u f%u c%u acc%u ack%u]", p.RxFlags, p.Window, p.InFlight, p.CreditBytes, p.RxAccept, p.RxAck);
                 out += b;
               }
               char b[96];
               snprintf(b, sizeof b, " hub w%u f%u c%u", h->Window, h->InFlight, h->CreditBytes);
               return out + b;
             });
    }
    for (End* r : rs) {
      EXPECT_FALSE(r->corrupt.load()) << r->name;
      KerLinkBreak(r->obj.Handle, hub_.Handle());
    }
    ASSERT_TRUE(WaitUntil([&] { return hub_.Get<uint32_t>([](StrmDataPath* h) { return h->RxChildren.count; }) == 0; }));
  }
}

TEST_F(Hubs, TheSlowestReceiverHoldsTheCreditUntilItLeaves) {
  End& fast = AddReceiver("Fast");
  End& stalled = AddReceiver("Stalled");
  End& other = AddReceiver("Other");
  stalled.autoAck = false;
  const uint64_t total = 1u << 20;
  hub_.Send(total);
  // The fast receivers acknowledged the first window; the stalled one holds the hub at it.
  ASSERT_TRUE(WaitUntil([&] {
    return fast.acked.load() == STRM_DEFAULT_WINDOW && other.acked.load() == STRM_DEFAULT_WINDOW &&
           stalled.received.load() == STRM_DEFAULT_WINDOW;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    return hub_.Get<uint32_t>([](StrmDataPath* h) {
             uint32_t maxFlight = 0, minFlight = ~0u;
             for (KerListNode* e = h->RxChildren.first; e; e = e->next) {
               uint32_t f = static_cast<StrmHubChild*>(e->item)->Path.InFlight;
               maxFlight = std::max(maxFlight, f);
               minFlight = std::min(minFlight, f);
             }
             return minFlight == 0 && maxFlight == STRM_DEFAULT_WINDOW;
           }) != 0;
  }));
  EXPECT_EQ(STRM_DEFAULT_WINDOW, hub_.Get<uint64_t>([&](StrmDataPath*) { return hub_.sent; }));
  EXPECT_EQ(STRM_DEFAULT_WINDOW, hub_.Get<uint32_t>([](StrmDataPath* h) { return h->InFlight; }));

  KerLinkBreak(stalled.obj.Handle, hub_.Handle());
  ASSERT_TRUE(WaitUntil([&] { return fast.received.load() == total && other.received.load() == total; }))
      << fast.received.load() << " " << other.received.load();
  EXPECT_FALSE(fast.corrupt.load());
  EXPECT_FALSE(other.corrupt.load());
}

// Data the owner sent from outside the object's turn is still on its way back through the object's
// queue when an acknowledgement ahead of it is handled: those bytes have reached no receiver, so
// the credit must not count them, or the hub would send past the receiver's window.
TEST_F(Hubs, BytesStillLoopingBackAreNotCreditedAsAcknowledged) {
  constexpr uint32_t kWindow = STRM_DEFAULT_WINDOW, kHalf = kWindow / 2;
  End& r = AddReceiver("Holder");
  r.autoAck = false;
  hub_.Send(kHalf);
  ASSERT_TRUE(WaitUntil([&] { return r.received.load() == kHalf; }));
  hub_.Hold();
  // The acknowledgement of the first half queues first, then the next half sent from the test's
  // thread (room: half a window) queues behind it as looped-back data.
  r.thread.Run([&] {
    r.acked += kHalf;
    r.held -= kHalf;
    StrmDataPathTxAckSend(&r.path, int32_t(kHalf));
  });
  const uint64_t total = 4 * kWindow;
  hub_.Send(total - kHalf);
  EXPECT_EQ(kWindow, hub_.Get<uint64_t>([&](StrmDataPath*) { return hub_.sent; }));
  hub_.Resume();
  // The acknowledgement frees half a window, not a whole one: the receiver ends up holding exactly
  // one window.
  ASSERT_TRUE(WaitUntil([&] { return r.received.load() >= kHalf + kWindow; }));
  EXPECT_EQ(kHalf + kWindow, hub_.Get<uint64_t>([&](StrmDataPath*) { return hub_.sent; }));
  EXPECT_EQ(kWindow, hub_.Get<uint32_t>([](StrmDataPath* h) {
    return static_cast<StrmHubChild*>(h->RxChildren.first->item)->Path.InFlight;
  }));
  r.Release();
  ASSERT_TRUE(WaitUntil([&] { return r.received.load() == total; })) << r.received.load();
  EXPECT_FALSE(r.corrupt.load());
}

TEST_F(Hubs, AReceiverJoiningAnActiveHubLowersItsWindowAndIsActivatedAtOnce) {
  End& first = AddReceiver("First", 131072);
  hub_.Send(1u << 20);
  ASSERT_TRUE(WaitUntil([&] { return first.acked.load() == (1u << 20); }));
  EXPECT_EQ(131072u, hub_.Get<uint32_t>([](StrmDataPath* h) { return h->Window; }));
  End& small = AddReceiver("Small", 65536);
  EXPECT_EQ(65536u, hub_.Get<uint32_t>([](StrmDataPath* h) { return h->Window; }));
  // The late joiner gets everything from its joining on (where the pattern repeats).
  hub_.Send(1u << 20);
  ASSERT_TRUE(WaitUntil([&] { return small.received.load() == (1u << 20) && first.received.load() == (2u << 20); }));
  EXPECT_FALSE(first.corrupt.load());
  EXPECT_FALSE(small.corrupt.load());
}

TEST_F(Hubs, AReceiverJoiningBeforeTheHubIsActiveLowersTheWindowTheActivationTakes) {
  lateHub_.Start(false);
  Hub& hub = lateHub_;
  End& first = NewEnd("First", 131072);
  End& small = NewEnd("Small", 65536);
  ASSERT_EQ(1, LinkEnd(first, hub.Handle(), 1, CDRI_E_MODE_RX));
  first.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([&] { return hub.Get<uint32_t>([](StrmDataPath* h) { return h->RxFlags & CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE; }) != 0; }));
  ASSERT_EQ(1, LinkEnd(small, hub.Handle(), 1, CDRI_E_MODE_RX));
  small.EnableAndActivate();
  // Peer-active, not active: the window in force is still 0, the joining receiver's counts anyway.
  ASSERT_TRUE(WaitUntil([&] { return hub.Get<uint32_t>([](StrmDataPath* h) { return h->PeerWindow; }) == 65536; }));
  EXPECT_EQ(0u, hub.Get<uint32_t>([](StrmDataPath* h) { return h->Window; }));
  hub.Activate();
  ASSERT_TRUE(WaitUntil([&] { return hub.Get<int>([](StrmDataPath* h) { return StrmDataPathRxIsActive(h); }) == 1; }));
  EXPECT_EQ(65536u, hub.Get<uint32_t>([](StrmDataPath* h) { return h->Window; }));
  hub.Send(1u << 20);
  ASSERT_TRUE(WaitUntil([&] { return first.received.load() == (1u << 20) && small.received.load() == (1u << 20); }));
}

TEST_F(Hubs, TheLastReceiverLeavingStopsTheHub) {
  End& only = AddReceiver("Only");
  EXPECT_TRUE(hub_.Get<int>([](StrmDataPath* h) { return StrmDataPathRxIsActive(h); }));
  KerLinkBreak(only.obj.Handle, hub_.Handle());
  ASSERT_TRUE(WaitUntil([&] { return !hub_.Get<int>([](StrmDataPath* h) { return StrmDataPathRxIsActive(h); }); }));
  // A new receiver activates it again.
  End& next = AddReceiver("Next");
  hub_.Send(100000);
  ASSERT_TRUE(WaitUntil([&] { return next.received.load() == 100000; }));
}

TEST_F(Hubs, FanInAcknowledgementsGoToTheSenderThatDeliveredTheBytes) {
  End& a = AddSender("A");
  End& b = AddSender("B");
  a.Send(10);
  ASSERT_TRUE(WaitUntil([&] { return hub_.received.load() == 10; }));
  b.Send(20);
  ASSERT_TRUE(WaitUntil([&] { return hub_.received.load() == 30; }));
  a.Send(5);
  ASSERT_TRUE(WaitUntil([&] { return hub_.received.load() == 35; }));

  hub_.Ack(30);
  ASSERT_TRUE(WaitUntil([&] { return a.RxAcked() == 10 && b.RxAcked() == 20; }))
      << a.RxAcked() << " " << b.RxAcked();
  hub_.Ack(5);
  ASSERT_TRUE(WaitUntil([&] { return a.RxAcked() == 15; })) << a.RxAcked();
  EXPECT_EQ(20u, b.RxAcked());

  // Both senders ask for empty: the hub's owner sees one request; its confirmation reaches both.
  a.thread.Run([&] { StrmDataPathRxEmptyReq(&a.path, 0); });
  ASSERT_TRUE(WaitUntil([&] {
    return hub_.Get<uint32_t>([](StrmDataPath* h) {
             uint32_t n = 0;
             for (KerListNode* e = h->TxChildren.first; e; e = e->next)
               n += (static_cast<StrmHubChild*>(e->item)->Path.TxFlags & CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ) != 0;
             return n;
           }) == 1;
  }));
  EXPECT_EQ(0, hub_.emptyRequests.load());
  b.thread.Run([&] { StrmDataPathRxEmptyReq(&b.path, 0); });
  ASSERT_TRUE(WaitUntil([&] { return hub_.emptyRequests.load() == 1; }));
  hub_.thread.Run([&] { StrmDataPathTxEmptyConfirm(hub_.path()); });
  ASSERT_TRUE(WaitUntil([&] { return a.emptyConfirmed.load() == 1 && b.emptyConfirmed.load() == 1; }));
  EXPECT_EQ(1, hub_.emptyRequests.load());
}

TEST_F(Hubs, ASenderThatLeavesHandsWhatItIsOwedToItsNeighbour) {
  End& a = AddSender("A");
  End& b = AddSender("B");
  a.Send(10);
  ASSERT_TRUE(WaitUntil([&] { return hub_.received.load() == 10; }));
  b.Send(20);
  ASSERT_TRUE(WaitUntil([&] { return hub_.received.load() == 30; }));
  KerLinkBreak(a.obj.Handle, hub_.Handle());
  ASSERT_TRUE(WaitUntil([&] { return hub_.Get<uint32_t>([](StrmDataPath* h) { return h->TxChildren.count; }) == 1; }));
  EXPECT_EQ(30u, hub_.Get<uint32_t>([](StrmDataPath* h) {
    return h->TxPendingAck.first ? static_cast<StrmHubChild*>(h->TxPendingAck.first->item)->Pending : 0u;
  }));
  hub_.Ack(30);
  ASSERT_TRUE(WaitUntil([&] { return b.RxAcked() == 20; }));
  EXPECT_EQ(0u, hub_.Get<uint32_t>([](StrmDataPath* h) { return h->TxPendingAck.count; }));
}

TEST_F(Hubs, GroupMessagesFromOtherObjectsAreIgnored) {
  AddReceiver("R");
  MessProbe& probe = NewProbe();
  probe.Create("Intruder");
  // A forged looped-back DATA: a sound message, but not from the hub itself.
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PRIMARY_MPT_XFER, KER_MESS_ENUM_CDRI3_XFER_DATA, 64);
  uint8_t* w = StrmDataAppend(&m, 16);
  memset(w, 1, 16);
  KerMessSendFrom(m, hub_.Handle(), probe.handle);
  hub_.Send(16);
  End& r = *ends_.back();
  ASSERT_TRUE(WaitUntil([&] { return r.received.load() == 16; }));
  EXPECT_FALSE(r.corrupt.load());
}

}  // namespace
}  // namespace strmtest
