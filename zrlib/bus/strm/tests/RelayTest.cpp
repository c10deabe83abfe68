// A pass-through relay between a sending and a receiving data path, each object on a thread of its
// own: byte-exact delivery, upstream acknowledgements bounded by downstream ones, a stalled
// receiver throttling the source, and a receiver that goes flushing what was queued towards it.
#include "zrlib/bus/strm/StrmRelay.h"
#include "zrlib/bus/strm/tests/RelayForward.h"

#include <cstdlib>

#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// A relay object on its own thread whose two paths both forward with RelayPassThroughForward. That
// function picks the input from the path it is given, so one pair of callbacks serves both
// directions.
struct Relay {
  Runner thread;
  StrmRelayObj relay{};
  StrmRelayClassOps ops{};

  void Start() {
    ASSERT_GT(thread.Start("Relay"), 0);
    StrmRelayClassOpsInit(&ops);
    for (StrmDataPathOps* p : {&ops.Primary, &ops.Secondary}) {
      p->RxReady = [](StrmDataPath* path, uint32_t) {
        RelayPassThroughForward(path);
        return 0;
      };
      p->RxActive = [](StrmDataPath* path) {
        RelayPassThroughForward(path);
        return 0;
      };
    }
    thread.Run([this] {
      StrmObjDesc d;
      StrmObjDescInit(&d, this, &ops.Obj);
      StrmObjDescNameSet(&d, "Relay");
      d.Flags |= STRM_OBJ_F_LOCKED;
      ASSERT_GT(StrmRelayInit(&relay, &d), 0);
      // The relay is marked open by hand before Enable is called through its class operations.
      relay.Obj.ObjFlags |= STRM_OBJ_OPEN;
      relay.Obj.ClassOps->Enable(&relay.Obj);
    });
  }
  // Reads relay state on the relay's own thread and under its lock, and hands the value back by
  // copy, so the caller keeps no reference to live state.
  template <typename T>
  T Get(std::function<T(StrmRelayObj*)> fn) {
    T v{};
    thread.Run([&] {
      StrmLockEnter(&relay.Obj.Lock);
      v = fn(&relay);
      StrmLockLeave(&relay.Obj.Lock);
    });
    return v;
  }
};

class Relays : public StrmTest {
 protected:
  EventLog log_;
  End a_, b_;  // a sends into the primary side, b receives from the secondary side
  Relay r_;

  void SetUp() override {
    StrmTest::SetUp();
    a_.Start("A", &log_);
    b_.Start("B", &log_);
    r_.Start();
    // Gives the source the receiver's acknowledged count to measure its own acknowledgements
    // against; the tests read the outcome from ackedAhead.
    a_.downstreamAcked = &b_.acked;
  }
  // Links one end to the chosen side of the relay, on that end's thread. Both link ends point at
  // the same stack record, which stays alive because Run returns after the lambda has finished.
  void Link(End& e, uint32_t slot) {
    StrmLinkInfo info{24, CDRI_E_MODE_RXTX, slot, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE,
                      STRM_TRACE_NONE};
    KerLinkEnd toEnd{r_.relay.Obj.Handle, 1, sizeof info, &info};
    KerLinkEnd toRelay{e.obj.Handle, 2, sizeof info, &info};
    int linked = 0;
    e.thread.Run([&] { linked = KerLinkCreate(&toEnd, &toRelay, nullptr); });
    ASSERT_EQ(1, linked);
  }
  void Connect(uint64_t total) {
    a_.total = total;
    Link(a_, STRM_LINK_SLOT_PRIMARY);
    Link(b_, STRM_LINK_SLOT_SECONDARY);
    // The receiver's side is brought up first, so that the relay has somewhere to forward to when
    // the source starts sending.
    b_.EnableAndActivate();
    a_.EnableAndActivate();
    ASSERT_TRUE(log_.WaitFor("A:rx-active")) << log_.Joined();
  }
  // Polls fn on the test thread until it holds, and gives false once the deadline has passed. fn
  // may itself hop to another thread through Get or Run.
  bool WaitFor(std::function<bool()> fn, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (fn()) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

TEST_F(Relays, APassThroughRelayDeliversEveryByteAndAcknowledgesOnlyWhatDownstreamAcknowledged) {
  const char* env = getenv("STRM_RELAY_TEST_BYTES");
  // The default is 32 << 20 = 33554432 bytes. The final acknowledgement check casts total to 32
  // bits, so totals from 4 GiB up are compared by their low 32 bits.
  uint64_t total = env ? strtoull(env, nullptr, 10) : (uint64_t(32) << 20);
  Connect(total);
  ASSERT_TRUE(WaitFor([&] { return b_.received.load() == total; }, 600000))
      << "received " << b_.received.load() << " of " << total;
  EXPECT_FALSE(b_.corrupt.load());
  EXPECT_FALSE(a_.ackedAhead.load());
  // Everything is acknowledged back to the source in the end.
  ASSERT_TRUE(WaitFor([&] { return a_.RxAcked() == uint32_t(total); }));
  EXPECT_EQ(0u, r_.Get<uint32_t>([](StrmRelayObj* r) { return r->PrimaryInput.Queued; }));
}

TEST_F(Relays, AStalledReceiverThrottlesTheSourceUntilItAcknowledges) {
  b_.autoAck = false;
  const uint64_t total = 4u << 20;
  Connect(total);
  // Forwarding releases the input but does not acknowledge it: the source stops at one window.
  ASSERT_TRUE(WaitFor([&] { return b_.received.load() == STRM_DEFAULT_WINDOW; })) << b_.received.load() << " sent " << a_.sent.load();
  // An empty run lets the source's thread get through work queued before it, so that sent has
  // settled when it is read.
  a_.thread.Run([] {});
  // One window is out and unpaid: nothing acknowledged, a full window owed, and the source has
  // sent exactly that much of its 4194304 bytes.
  EXPECT_EQ(0u, r_.Get<uint32_t>([](StrmRelayObj* r) { return r->SecondaryOutLedger.Acked; }));
  EXPECT_EQ(STRM_DEFAULT_WINDOW, r_.Get<uint32_t>([](StrmRelayObj* r) { return r->SecondaryOutLedger.Owed; }));
  EXPECT_EQ(uint64_t(STRM_DEFAULT_WINDOW), a_.sent.load());
  b_.Release();
  ASSERT_TRUE(WaitFor([&] { return b_.received.load() == total; }));
  EXPECT_FALSE(b_.corrupt.load());
  EXPECT_FALSE(a_.ackedAhead.load());
}

TEST_F(Relays, AReceiverThatGoesFlushesWhatWasQueuedTowardsIt) {
  b_.autoAck = false;
  Connect(1u << 20);
  ASSERT_TRUE(WaitFor([&] { return b_.received.load() == STRM_DEFAULT_WINDOW; })) << b_.received.load() << " sent " << a_.sent.load()
      << " relay rx-active " << r_.Get<int>([](StrmRelayObj* r) { return StrmDataPathRxIsActive(&r->Secondary); })
      << " queued " << r_.Get<uint32_t>([](StrmRelayObj* r) { return r->PrimaryInput.Queued; })
      << " sendable " << r_.Get<uint32_t>([](StrmRelayObj* r) { return StrmDataPathRxSendable(&r->Secondary); })
      << " lost at relay " << r_.Get<uint32_t>([](StrmRelayObj* r) { return uint32_t(r->Primary.TxLost); })
      << " lost at receiver " << b_.path.TxLost
      << " log " << log_.Joined();
  b_.thread.Run([&] { StrmDataPathTxDeactivate(&b_.path); });
  // The receiver has acknowledged nothing, so the debt can reach 0 only through the deactivation;
  // the input queue is emptied along with it.
  ASSERT_TRUE(WaitFor([&] { return r_.Get<uint32_t>([](StrmRelayObj* r) { return r->SecondaryOutLedger.Owed; }) == 0; }));
  EXPECT_EQ(0u, r_.Get<uint32_t>([](StrmRelayObj* r) { return r->PrimaryInput.Queued; }));
  // The deactivation reaches the source: its sending half is no longer active.
  ASSERT_TRUE(WaitFor([&] {
    int active = 1;
    a_.thread.Run([&] { active = StrmDataPathRxIsActive(&a_.path); });
    return active == 0;
  }));
}

}  // namespace
}  // namespace strmtest
