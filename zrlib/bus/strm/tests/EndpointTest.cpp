// Stream endpoints through the resource manager: a long transfer into NULL_ENDPOINT, two endpoints
// joined by a loopback provider, the standing link re-formed at every reopen, and links refused by
// a transport that is not open.
#include <map>
#include <mutex>
#include <random>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"

namespace strmtest {
namespace {

// Each test runs endpoints on user threads against a small provider on a thread of its own,
// registered with the resource manager. The hooks of both sides write events to one shared log,
// and the test waits for those events before it looks at any state. State that belongs to a thread
// is mostly read and changed by running a lambda on that thread, which is done when Run returns.
// Endpoints get their hooks and counters before StrmClientStart, because the hooks may run from
// then on. The providers differ in what their transports do with data: acknowledge it, pass it to
// a partner, answer it, or report an end of data.
constexpr int32_t kLoopType = CDRI_E_TYPE_NET_TCP;

// ---- a provider thread with one registry ----

struct PvdThread {
  // Runs the registry's and the provider's code; the objects below are set up, used and torn down
  // on it.
  Runner thread;
  StrmRegistry reg{};
  StrmProvider prov{};
  // Set by the first onDestroy, so that a repeated call does not destroy the provider and the
  // registry twice.
  bool torn = false;

  void Start(const char* name, KER_T_HANDLE rm, int32_t type, uint32_t flags, StrmResourceOpenFn open) {
    // Both handlers are installed before the thread starts, so its first message already finds
    // them. Messages of groups other than the three named here are answered with 0.
    thread.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    thread.onDestroy = [this] {
      if (torn) return;
      torn = true;
      // The provider goes first because it was set up on the registry, the reverse of the order in
      // Start.
      StrmProviderDestroy(&prov);
      StrmRegistryDestroy(&reg);
    };
    ASSERT_GT(thread.Start(name), 0);
    thread.Run([=, this] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmProviderDesc d;
      StrmProviderDescInit(&d, this, &reg, type);
      d.Flags = flags;
      StrmProviderInit(&prov, &d);
      StrmProviderAddDefaultResource(&prov, open);
      // The registry learns of the resource manager last, when the provider and its default
      // resource are in place to be announced.
      StrmRegistrySetRm(&reg, rm);
    });
  }
};

// ---- the loopback provider: transports pair up in opening order, and what one receives the other
// sends, acknowledged upstream only when the downstream side acknowledges it. A sending half may
// send only once it is active (its activation starts its counts afresh), so what arrives before
// the peer's sending half is active waits for it ----

struct LoopTrans {
  // Must stay the first member: the casts from StrmObj and from a path's Owner to LoopTrans rely
  // on both having the same address.
  StrmPvdTransObj obj;
  // The other half of the pair, or null while this transport waits for one and after the other has
  // been destroyed. Read and written under pairLock.
  LoopTrans* peer;
  bool rxActive;  // under Loopback::pairLock
};
struct Loopback {
  static inline StrmPvdTransClassOps ops;
  // The transport that was opened without a partner. The next Open takes it, so of three opened in
  // a row the first two are paired and the third waits.
  static inline LoopTrans* waiting = nullptr;  // provider thread only
  static inline std::atomic<int> opened{0};
  static inline std::vector<KER_T_HANDLE> handles;  // provider thread only
  // The transports of a pair run on scheduler threads of their own. Under pairLock: the pairing,
  // rxActive and the messages received for a peer before its sending half was active.
  static inline std::mutex pairLock;
  // Keyed by the transport that will send the messages, not by the one that received them. Each
  // message in it carries a reference that is passed on by RxActive or given up by DestroyCheck.
  static inline std::map<LoopTrans*, std::vector<KerMess*>> held;

  static LoopTrans* Of(StrmDataPath* p) { return reinterpret_cast<LoopTrans*>(p->Owner); }
  // Data arriving at one transport leaves through its peer. Nothing is acknowledged here: the
  // credit comes back later through the peer's RxReady. Without a peer the message is dropped and
  // stays unacknowledged.
  static int TxData(StrmDataPath* p, KerMess* m) {
    LoopTrans* peer;
    {
      std::lock_guard lock(pairLock);
      peer = Of(p)->peer;
      if (!peer) return 0;
      // The message outlives this call, in the held list or in the peer's path, so it needs a
      // reference of its own.
      KerMessAddRef(m);
      // Testing the flag and queueing happen under one lock. Otherwise RxActive could find the
      // list empty and set the flag in between, and the message would stay in the list.
      if (!peer->rxActive) {
        held[peer].push_back(m);
        return 0;
      }
    }
    StrmDataPathRxSend(&peer->obj.Path, m, STRM_TRACE_NONE);
    return 0;
  }
  // Sends what waited, in order; only when nothing waits does the transport send directly.
  static int RxActive(StrmDataPath* p) {
    LoopTrans* t = Of(p);
    for (;;) {
      std::vector<KerMess*> waited;
      {
        std::lock_guard lock(pairLock);
        // Swapping empties the list under the lock and leaves the sending for after it, so
        // pairLock is not held during calls into the path.
        waited.swap(held[t]);
        if (waited.empty()) {
          t->rxActive = true;
          return 0;
        }
      }
      for (KerMess* m : waited) StrmDataPathRxSend(&t->obj.Path, m, STRM_TRACE_NONE);
    }
  }
  // Turns credit on the sending half into an acknowledgement on the peer's receiving half: when
  // 1000 bytes are credited here, the peer acknowledges 1000 bytes to its own sender. This keeps
  // the sender's window tied to what the far endpoint has taken.
  static int RxReady(StrmDataPath* p, uint32_t credited) {
    LoopTrans* peer;
    {
      std::lock_guard lock(pairLock);
      peer = Of(p)->peer;
    }
    if (peer && credited) StrmDataPathTxAckSend(&peer->obj.Path, int32_t(credited));
    return 0;
  }
  // Unlinks the transport from everything that could still lead to it: the peer's pointer, the
  // waiting slot and the held list. From then on the peer's TxData drops its data.
  static int DestroyCheck(StrmObj* o) {
    auto* t = reinterpret_cast<LoopTrans*>(o);
    std::vector<KerMess*> waited;
    {
      std::lock_guard lock(pairLock);
      if (t->peer) t->peer->peer = nullptr;
      if (waiting == t) waiting = nullptr;
      if (auto it = held.find(t); it != held.end()) {
        waited.swap(it->second);
        held.erase(it);
      }
    }
    // These were never sent, so the reference taken in TxData is given up here, after the lock has
    // been released.
    for (KerMess* m : waited) KerMessRelease(m);
    return 1;
  }
  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t*) {
    // The size of the whole LoopTrans is asked for, since peer and rxActive lie behind the
    // library's own object.
    auto* t = reinterpret_cast<LoopTrans*>(StrmPvdTransObjCreate(sizeof(LoopTrans), r, req, &ops));
    if (!t) return nullptr;
    {
      std::lock_guard lock(pairLock);
      // Both fields are set before the transport becomes visible to its partner, whose TxData may
      // read them as soon as the lock is free.
      t->peer = nullptr;
      t->rxActive = false;
      if (waiting) {
        t->peer = waiting;
        waiting->peer = t;
        waiting = nullptr;
      } else {
        waiting = t;
      }
    }
    handles.push_back(t->obj.Obj.Handle);
    ++opened;
    return &t->obj.Trans;
  }
  // The default operations are filled in first and then overridden; the other way round the
  // defaults would overwrite the hooks. The fixture calls this before each test, since the static
  // state outlives a test.
  static void Init() {
    StrmPvdTransClassOpsInit(&ops);
    ops.Path.TxData = TxData;
    ops.Path.RxActive = RxActive;
    ops.Path.RxReady = RxReady;
    ops.Obj.DestroyCheck = DestroyCheck;
    waiting = nullptr;
    opened = 0;
    handles.clear();
  }
};

// ---- an endpoint with recording hooks ----

struct TestEndpoint {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  EventLog* log = nullptr;
  std::string name;
  std::function<void(KerMess**)> build;
  std::function<uint32_t(StrmEndpoint*, uint32_t)> produce;  // bytes sent; 0 stops
  std::string received;
  uint64_t receivedBytes = 0;
  // acked adds up over all runs of the endpoint and is not reset by a restart. A target of 0 means
  // that no all-acked event is logged.
  uint64_t acked = 0, target = 0;
  uint32_t maxOverWindow = 0;  // bytes in flight beyond the window, at worst

  // Init names the TestEndpoint as the owner in the descriptor, which is how the captureless hooks
  // find their way back to it.
  static TestEndpoint* Of(StrmEndpoint* e) { return static_cast<TestEndpoint*>(e->Client.Obj.Owner); }
  static TestEndpoint* Of(StrmClient* c) { return static_cast<TestEndpoint*>(c->Obj.Owner); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  // Must run on the thread that is to own the endpoint. build has to be set before the client
  // starts, because BuildRequest calls it without a test; produce may stay empty.
  void Init(KER_T_HANDLE rm, EventLog* events, const std::string& n, bool keepReceived) {
    log = events;
    name = n;
    StrmEndpointOpsDefaults(&ops);
    ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    ops.Client.Stopped = [](StrmClient* c) {
      Of(c)->Log("stopped");
      return 0;
    };
    ops.Ready = [](StrmEndpoint* e) {
      Of(e)->Log("ready");
      return 0;
    };
    ops.NotReady = [](StrmEndpoint* e) {
      Of(e)->Log("not-ready");
      return 0;
    };
    ops.MayProduce = [](StrmEndpoint* e, uint32_t credited) {
      TestEndpoint* t = Of(e);
      t->acked += credited;
      // Equality rather than at least: if more were acknowledged than was sent in a single step
      // past the target, the event would be missing and the test would time out.
      if (t->target && t->acked == t->target) t->Log("all-acked");
      return 1;
    };
    ops.Produce = [](StrmEndpoint* e, uint32_t amount) {
      TestEndpoint* t = Of(e);
      // An endpoint without a producer only receives, or sends from other hooks.
      if (!t->produce) return 0;
      uint32_t sent = t->produce(e, amount);
      // Compared before subtracting because both are unsigned. With a window of 1000 and 1200
      // bytes in flight the excess is 200; with 800 in flight the difference would wrap to a huge
      // value.
      if (e->Path.InFlight > e->Path.Window) t->maxOverWindow = std::max(t->maxOverWindow, e->Path.InFlight - e->Path.Window);
      return sent ? 1 : 0;
    };
    // Only when the test asks for it; otherwise the default segment handling stays and no payload
    // is stored.
    if (keepReceived)
      ops.Segment = [](StrmEndpoint* e, uint8_t* data, uint32_t n) {
        TestEndpoint* t = Of(e);
        t->received.append(reinterpret_cast<char*>(data), n);
        t->receivedBytes += n;
        // Reports the whole segment as consumed.
        return n;
      };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d.Client, n.c_str());
    ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
  }
};

class Endpoints : public StrmTest {
 protected:
  EventLog log_;
  Runner user_, user2_;
  // Held by pointer so that the objects keep their address when the vector grows; the hooks
  // capture it and the tests keep references.
  std::vector<std::unique_ptr<PvdThread>> pvds_;
  std::vector<std::unique_ptr<TestEndpoint>> eps_;

  void SetUp() override {
    StrmTest::SetUp();
    ASSERT_GT(user_.Start("EpUser"), 0);
    ASSERT_GT(user2_.Start("EpUser2"), 0);
    // The refused-link test uses Loopback's operations without starting a loopback provider, so
    // they are prepared for every test.
    Loopback::Init();
  }
  void NewPvd(const char* name, int32_t type, uint32_t flags, StrmResourceOpenFn open) {
    pvds_.push_back(std::make_unique<PvdThread>());
    pvds_.back()->Start(name, rm_, type, flags, open);
  }
  TestEndpoint& NewEndpoint(Runner& on, const std::string& name, std::function<void(KerMess**)> build,
                            bool keepReceived = false) {
    eps_.push_back(std::make_unique<TestEndpoint>());
    TestEndpoint* e = eps_.back().get();
    e->build = std::move(build);
    // Run returns only after Init is done, which is why the lambda may capture the parameters by
    // reference.
    on.Run([&, e] { e->Init(rm_, &log_, name, keepReceived); });
    return *e;
  }
  // Polls by running a read on user_, the thread on which acked is changed, so it suits only
  // endpoints created there.
  bool WaitAcked(TestEndpoint& e, uint64_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      uint64_t acked = 0;
      user_.Run([&] { acked = e.acked; });
      if (acked >= n) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "acknowledged bytes stayed below " << n;
    return false;
  }
  // n counts occurrences of the event in the log, not new ones since the last call. A loop
  // therefore passes its round number: round 3 waits for the third occurrence.
  bool Wait(const std::string& e, size_t n = 1, int ms = kWaitMs) {
    bool ok = log_.WaitFor(e, n, ms);
    if (!ok) ADD_FAILURE() << "no " << e << " in: " << log_.Joined();
    return ok;
  }
};

// Builds a request for the loopback type and sets the direction in its transport configuration,
// seen from the endpoint: CDRI_E_MODE_RX for the one that receives.
void LoopRequest(KerMess** slot, uint32_t mode) {
  void* env = StrmReqInitWithTransConfig(slot, kLoopType, 64);
  auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
  c->Mode = mode;
}

// Byte i of the test stream.
uint8_t StreamByte(uint64_t i) {
  // The shifted term makes neighbouring blocks of 256 bytes differ, so a block delivered in the
  // wrong place shows up. Byte 0 is 0, while byte 256 is 33536 + 1 = 33537, of which the low byte
  // is 1.
  return uint8_t((i * 131 + (i >> 8)) & 0xFF);
}

TEST_F(Endpoints, SixGibibytesIntoNullEndpointAreAllAcknowledgedWithinTheWindow) {
  NewPvd("NullPvd", CDRI_E_TYPE_NULL_ENDPOINT, 0, StrmNullEndpointOpen);
  TestEndpoint& e = NewEndpoint(user_, "Sender", [](KerMess** slot) { StrmReqBuildNullEndpoint(slot); });
  // 6442450944 bytes, more than the 4294967296 an unsigned 32-bit count can hold, so a total kept
  // in 32 bits would wrap during the run.
  constexpr uint64_t kTotal = 6ull << 30;
  auto sent = std::make_shared<uint64_t>(0);
  e.target = kTotal;
  e.produce = [sent](StrmEndpoint* ep, uint32_t amount) -> uint32_t {
    uint64_t left = kTotal - *sent;
    // The minimum is taken in 64 bits and narrowed afterwards. It never exceeds amount, so it
    // fits; narrowing the remaining count first could cut it to a wrong value, even to 0 at 4 GiB
    // left.
    uint32_t n = uint32_t(std::min<uint64_t>(amount, left));
    if (!n) return 0;
    uint8_t* data;
    // The payload is left unfilled because this test compares only byte counts.
    KerMess* m = StrmDataPathNewData(&ep->Path, &data, n, 0);
    StrmDataPathRxSend(&ep->Path, m, STRM_TRACE_NONE);
    *sent += n;
    return n;
  };
  user_.Run([&] { StrmClientStart(&e.ep.Client); });
  ASSERT_TRUE(Wait("Sender:ready"));
  // Ten minutes, since the amount of data makes this far longer than the usual wait.
  ASSERT_TRUE(Wait("Sender:all-acked", 1, 600000));
  user_.Run([&] {
    EXPECT_EQ(kTotal, *sent);
    EXPECT_EQ(kTotal, e.acked);
    EXPECT_EQ(0u, e.ep.Path.InFlight);
    EXPECT_EQ(STRM_DEFAULT_WINDOW, e.ep.Path.Window);
    EXPECT_EQ(0u, e.maxOverWindow);
  });
}

TEST_F(Endpoints, TwoEndpointsThroughALoopbackProviderSeeThePayloadInChainOrder) {
  // The transports of a pair run on scheduler threads of their own and touch each other's path:
  // they use their locks. The sending transport may be active and receive data before the
  // receiving transport's sending half is active.
  NewPvd("LoopPvd", kLoopType, STRM_PVD_F_MULTI_TRANS | STRM_PVD_F_LOCKED, Loopback::Open);
  // The receiver is started and ready before the sender exists, so its transport is the one that
  // waits in Loopback and the sender's transport joins it.
  TestEndpoint& rx = NewEndpoint(user2_, "Rx", [](KerMess** s) { LoopRequest(s, CDRI_E_MODE_RX); }, true);
  user2_.Run([&] { StrmClientStart(&rx.ep.Client); });
  ASSERT_TRUE(Wait("Rx:ready"));
  TestEndpoint& tx = NewEndpoint(user_, "Tx", [](KerMess** s) { LoopRequest(s, CDRI_E_MODE_TX); });
  constexpr uint64_t kTotal = 3u << 20;
  // The position in the stream and the generator live on between calls of the hook. The fixed seed
  // gives the same sequence of random numbers in each run.
  auto state = std::make_shared<std::pair<uint64_t, std::mt19937>>(0, std::mt19937(11));
  tx.target = kTotal;
  // Each message holds the next bytes of the stream, split into pieces that are linked in order but
  // laid out apart from it: the tail pieces are appended, the head pieces prepended in reverse.
  tx.produce = [state](StrmEndpoint* ep, uint32_t amount) -> uint32_t {
    auto& [sent, rng] = *state;
    uint32_t n = uint32_t(std::min<uint64_t>({amount, kTotal - sent, 1 + rng() % 40000}));
    if (!n) return 0;
    std::vector<uint32_t> cuts{0, n};
    // Up to 13 extra cuts, which may coincide with each other or with the ends and so give empty
    // pieces. With n = 10 and sorted cuts 0, 4, 4, 10 the pieces hold 4, 0 and 6 bytes.
    for (uint32_t k = rng() % 14; k > 0; --k) cuts.push_back(rng() % (n + 1));
    std::sort(cuts.begin(), cuts.end());
    size_t pieces = cuts.size() - 1, pivot = rng() % pieces;
    StrmDataReader r;
    StrmDataReaderInit(&r, StrmDataPathAllocMess(&ep->Path, 256));
    auto fill = [&](CDRI_S_DATA_SEG* s, size_t i) {
      for (uint32_t k = cuts[i]; k < cuts[i + 1]; ++k) StrmDataSegBytes(s)[k - cuts[i]] = StreamByte(sent + k);
    };
    // With three pieces and pivot 1, pieces 1 and 2 are appended here and piece 0 is prepended
    // below. Following the links gives 0, 1, 2, although piece 0 was added last.
    for (size_t i = pivot; i < pieces; ++i) fill(StrmDataReaderSegAppend(&r, cuts[i + 1] - cuts[i]), i);
    for (size_t i = pivot; i-- > 0;) fill(StrmDataReaderSegPrepend(&r, cuts[i + 1] - cuts[i]), i);
    // Detach takes the message out of the reader, and the send hands it on; the reader is not used
    // afterwards.
    StrmDataPathRxSend(&ep->Path, StrmDataReaderDetach(&r), STRM_TRACE_NONE);
    sent += n;
    return n;
  };
  user_.Run([&] { StrmClientStart(&tx.ep.Client); });
  ASSERT_TRUE(Wait("Tx:ready"));
  ASSERT_TRUE(Wait("Tx:all-acked", 1, 120000));
  user2_.Run([&] {
    ASSERT_EQ(kTotal, rx.received.size());
    for (uint64_t i = 0; i < kTotal; ++i)
      if (uint8_t(rx.received[i]) != StreamByte(i)) {
        ADD_FAILURE() << "byte " << i << " differs";
        // One report is enough, as a single shift would make a great many of the following bytes
        // differ too.
        break;
      }
  });
  EXPECT_EQ(0u, tx.maxOverWindow);
}

TEST_F(Endpoints, TheStandingLinkReformsEachTimeTheTransportClosesAndReopens) {
  // The next cycle may open while the last transport is still on its way out.
  NewPvd("NullPvd", CDRI_E_TYPE_NULL_ENDPOINT, STRM_PVD_F_MULTI_TRANS, StrmNullEndpointOpen);
  TestEndpoint& e = NewEndpoint(user_, "Ep", [](KerMess** slot) { StrmReqBuildNullEndpoint(slot); });
  auto sent = std::make_shared<uint64_t>(0);
  e.produce = [sent](StrmEndpoint* ep, uint32_t amount) -> uint32_t {
    // Each round starts at a multiple of 100000 and stops once 50000 bytes are reached. Round 2
    // goes from 100000 to 150000, and with round 1 that makes 100000 bytes acknowledged, the 2 *
    // 50000 the loop waits for.
    if (*sent % 100000 >= 50000) return 0;  // a little data each round
    uint8_t* data;
    uint32_t n = std::min<uint32_t>(amount, 10000);
    StrmDataPathRxSend(&ep->Path, StrmDataPathNewData(&ep->Path, &data, n, 0), STRM_TRACE_NONE);
    *sent += n;
    return n;
  };
  for (int round = 1; round <= 6; ++round) {
    user_.Run([&] {
      *sent = uint64_t(round - 1) * 100000;
      StrmClientStart(&e.ep.Client);
    });
    ASSERT_TRUE(Wait("Ep:ready", size_t(round)));
    ASSERT_TRUE(WaitAcked(e, uint64_t(round) * 50000));
    user_.Run([&] {
      // Compared for equality, so a flag left over from an earlier cycle would fail as well.
      EXPECT_EQ(uint32_t(STRM_LINK_ATTACHED | STRM_LINK_ESTABLISHED), e.ep.Entry.Flags);
      StrmClientStop(&e.ep.Client);
    });
    ASSERT_TRUE(Wait("Ep:stopped", size_t(round)));
    // Both events are awaited, in whichever order they come, so the next start begins with the
    // client stopped and the old link gone.
    ASSERT_TRUE(Wait("Ep:not-ready", size_t(round)));
  }
}

// ---- a storage provider that answers every LIST op with a partial and a final reply, and one
// named "bad" with a reply whose text offset lies outside its segment ----

struct Storage {
  static inline StrmPvdTransClassOps ops;
  static inline EventLog* log = nullptr;

  // Sends one 48-byte record with the text offset at byte 32 and the text at byte 40, which leaves
  // room for 7 characters and the terminator. An offset of 0 means no text and marks the final
  // reply.
  static void Reply(StrmDataPath* p, uint64_t textOffset, const char* text) {
    CDRI_S_DATA_SEG* seg;
    KerMess* m = StrmDataPathNewDataMess(p, &seg, 48, 0);
    uint8_t* rec = StrmDataSegBytes(seg);
    memset(rec, 0, 48);
    uint32_t code = (2u << 24) | STRM_FS_OP_LIST;
    memcpy(rec, &code, 4);
    memcpy(rec + 32, &textOffset, 8);
    if (text) memcpy(rec + 40, text, strlen(text) + 1);
    StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
  }
  static int TxData(StrmDataPath* p, KerMess* m) {
    StrmDataReader r;
    // The added reference is for the reader, so that m can still be counted after the reader has
    // been freed.
    KerMessAddRef(m);
    StrmDataReaderInit(&r, m);
    for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&r); seg; seg = StrmDataReaderNext(&r, seg)) {
      uint8_t* rec = StrmDataSegBytes(seg);
      uint64_t at;
      memcpy(&at, rec + 32, 8);
      // The offset counts from the start of the segment, header included, not from the start of
      // the record.
      std::string text = at ? reinterpret_cast<char*>(seg) + at : "";
      log->Add("op:" + text);
      if (text == "bad") {
        // The offset points far beyond the 48 bytes of the record, which makes the reply invalid;
        // it is the only answer to this op.
        Reply(p, 100000, nullptr);
      } else {
        // Header size plus 40 leads to byte 40 of the record, where Reply has put the text.
        Reply(p, sizeof(CDRI_S_DATA_SEG) + 40, "part");
        Reply(p, 0, nullptr);
      }
    }
    StrmDataReaderFree(&r);
    StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
    return 0;
  }
  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t*) {
    StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), r, req, &ops);
    return o ? &o->Trans : nullptr;
  }
  static void Init(EventLog* events) {
    log = events;
    StrmPvdTransClassOpsInit(&ops);
    ops.Path.TxData = TxData;
  }
};

TEST_F(Endpoints, AStorageStreamFlushesItsQueuedOpsInOrderAndStopsAfterTheLastReply) {
  Storage::Init(&log_);
  NewPvd("StoragePvd", CDRI_E_TYPE_FS_STORAGE, 0, Storage::Open);
  TestEndpoint& e = NewEndpoint(user_, "St", [](KerMess** s) { StrmReqInitWithTransConfig(s, CDRI_E_TYPE_FS_STORAGE, 64); });
  user_.Run([&] {
    // The hook sees the reply after checking: a null record stands for an invalid one, and the
    // field at byte 32 now holds an address instead of an offset.
    e.ops.OpReply = [](StrmEndpoint* ep, KerMess*, uint8_t* rec) {
      std::string what = "error";
      if (rec) {
        uint64_t text;
        memcpy(&text, rec + 32, 8);
        what = text ? std::string(reinterpret_cast<char*>(uintptr_t(text))) : "final";
      }
      TestEndpoint::Of(ep)->Log("reply:" + what + ":" + std::to_string(ep->Outstanding));
      return 0;
    };
    StrmFsStorageStreamInit(&e.ep);
    e.ep.Options = STRM_EP_STORAGE_STOP_WHEN_ANSWERED;
    // Queued before the client starts, so all three must wait for the link. That makes both counts
    // below exactly 3.
    for (const char* text : {"a", "b", "bad"}) {
      CDRI_S_DATA_SEG* seg;
      StrmEndpointQueueOp(&e.ep, StrmEndpointBuildOpMess(&e.ep, &seg, text));
    }
    EXPECT_EQ(3u, e.ep.Outstanding);
    EXPECT_EQ(3u, e.ep.WaitingOps.count);
    StrmClientStart(&e.ep.Client);
  });
  // The test does not call stop; the option makes the stream stop by itself when nothing is
  // outstanding.
  ASSERT_TRUE(Wait("St:stopped"));
  std::vector<std::string> ops, replies;
  for (auto& ev : log_.Snapshot()) {
    if (ev.rfind("op:", 0) == 0) ops.push_back(ev);
    if (ev.rfind("St:reply", 0) == 0) replies.push_back(ev);
  }
  EXPECT_EQ((std::vector<std::string>{"op:a", "op:b", "op:bad"}), ops);
  // The number is Outstanding as the hook sees it. A partial reply leaves it alone, while a final
  // or an invalid one has already lowered it: 3, 2, 2, 1, 0.
  std::vector<std::string> wantReplies{"St:reply:part:3", "St:reply:final:2", "St:reply:part:2",
                                       "St:reply:final:1", "St:reply:error:0"};
  EXPECT_EQ(wantReplies, replies);
}

TEST_F(Endpoints, ASecondaryFilterAttachmentSwapsTheEndsAndTheDirection) {
  NewPvd("NullPvd", CDRI_E_TYPE_NULL_ENDPOINT, 0, StrmNullEndpointOpen);
  // Static because the hook is a plain function pointer and cannot capture. The initial 0 differs
  // from the expected kind 1, so a hook that never ran would be noticed.
  static std::atomic<int32_t> kind{0};
  static std::atomic<uint32_t> mode{0};
  TestEndpoint& e = NewEndpoint(user_, "Sf", [](KerMess** slot) {
    StrmReqBuildNullEndpoint(slot);
    auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(
        StrmIeFindChildSized(StrmReqFindConfigEnv(slot), CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
    c->Mode = CDRI_E_MODE_RX;
    c->Flags |= CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_FILTER_ATTACHMENT;
  });
  user_.Run([&] {
    e.ops.Data.PathForLink = [](StrmObj* o, const KerLinkInfo* info) -> StrmDataPath* {
      StrmLinkInfo li;
      memcpy(&li, info->UserData, sizeof li);
      kind = info->PeerKind;
      mode = li.Mode;
      // Returning null for an object that is not open gives the link no path.
      return (o->ObjFlags & STRM_OBJ_OPEN) ? &static_cast<StrmEndpoint*>(o->Owner)->Path : nullptr;
    };
    StrmClientStart(&e.ep.Client);
  });
  ASSERT_TRUE(Wait("Sf:ready"));
  EXPECT_EQ(1, kind.load());
  EXPECT_EQ(uint32_t(CDRI_E_MODE_TX), mode.load());
  user_.Run([&] {
    // The endpoint's data object is the first end of the link, and the link was offered to it as
    // TX. The endpoint itself keeps the RX mode it asked for.
    EXPECT_EQ(&e.ep.DataObj, e.ep.Entry.First);
    EXPECT_EQ(uint32_t(STRM_EP_RX_MODE), e.ep.Flags & (STRM_EP_RX_MODE | STRM_EP_TX_MODE));
  });
}

// A NULL_ENDPOINT whose transports the test can close from the provider's side.
struct Closable {
  static inline std::vector<StrmPvdTrans*> open;  // provider thread only
  static inline StrmPvdTransClassOps ops;
  static int DestroyCheck(StrmObj* o) {
    auto* t = &reinterpret_cast<StrmPvdTransObj*>(o)->Trans;
    // Keeps the list free of destroyed transports, so the test can take its front as the one now
    // in use.
    open.erase(std::remove(open.begin(), open.end(), t), open.end());
    return 1;
  }
  static int AckData(StrmDataPath* p, KerMess* m) {
    StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
    return 0;
  }
  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t*) {
    StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), r, req, &ops);
    if (o) open.push_back(&o->Trans);
    return o ? &o->Trans : nullptr;
  }
  static void Init() {
    open.clear();
    StrmPvdTransClassOpsInit(&ops);
    ops.Path.TxData = AckData;
    ops.Obj.DestroyCheck = DestroyCheck;
  }
};

TEST_F(Endpoints, TheStandingLinkReformsEachTimeTheProviderClosesTheTransport) {
  Closable::Init();
  NewPvd("ClosePvd", CDRI_E_TYPE_NULL_ENDPOINT, 0, Closable::Open);
  PvdThread& pvd = *pvds_.back();
  // Set up by hand instead of through NewEndpoint, because the descriptor's retry settings have to
  // be changed before StrmEndpointInit.
  eps_.push_back(std::make_unique<TestEndpoint>());
  TestEndpoint& e = *eps_.back();
  e.build = [](KerMess** slot) { StrmReqBuildNullEndpoint(slot); };
  user_.Run([&] {
    e.log = &log_;
    e.name = "Re";
    StrmEndpointOpsDefaults(&e.ops);
    e.ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      TestEndpoint::Of(c)->build(slot);
      return 0;
    };
    e.ops.Ready = [](StrmEndpoint* ep) {
      TestEndpoint::Of(ep)->Log("ready");
      // A little data each time the link has formed again.
      uint8_t* data;
      StrmDataPathRxSend(&ep->Path, StrmDataPathNewData(&ep->Path, &data, 1000, 0), STRM_TRACE_NONE);
      return 0;
    };
    e.ops.MayProduce = [](StrmEndpoint* ep, uint32_t credited) {
      TestEndpoint* t = TestEndpoint::Of(ep);
      t->acked += credited;
      if (credited) t->Log("acked");
      // Production is declined, so the 1000 bytes from Ready are the only data of a round and the
      // total stays predictable.
      return 0;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, &e, &e.ops, rm_);
    // The client must reopen by itself after each close, so it gets many attempts at short
    // intervals.
    d.Client.AllocAttempts = 100;
    d.Client.OpenAttempts = 100;
    d.Client.Delay = 1;
    ASSERT_GT(StrmEndpointInit(&e.ep, &d), 0);
    StrmClientStart(&e.ep.Client);
  });
  for (int round = 1; round <= 6; ++round) {
    ASSERT_TRUE(Wait("Re:ready", size_t(round)));
    ASSERT_TRUE(Wait("Re:acked", size_t(round)));
    // The last round leaves the transport open: five closes, six links, 6 * 1000 bytes
    // acknowledged, and a standing link for the final checks.
    if (round == 6) break;
    pvd.thread.Run([] {
      ASSERT_EQ(1u, Closable::open.size());
      StrmPvdTransSendInternalClose(Closable::open.front());
    });
  }
  user_.Run([&] {
    EXPECT_EQ(6000u, e.acked);
    EXPECT_EQ(uint32_t(STRM_LINK_ATTACHED | STRM_LINK_ESTABLISHED), e.ep.Entry.Flags);
  });
}

// A file provider whose enable reports the file's properties.
struct FilePvd {
  static inline StrmPvdTransClassOps ops;
  static int Enable(StrmPvdTrans* t) {
    void* props;
    KerMess* m = StrmPvdTransGetReplyProps(t, &props);
    FS_S_FILE_PROPS fp{1234, 7};
    // Message and parent are passed by address because adding an item may change them; m is
    // therefore used only in its updated form afterwards.
    KerMessAddChildIe(&m, &props, &fp, FS_IE_FILE_PROPS, sizeof fp);
    StrmPvdTransAddReplyItems(t, m);
    return 1;
  }
  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t*) {
    StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), r, req, &ops);
    return o ? &o->Trans : nullptr;
  }
};

TEST_F(Endpoints, AFileStreamKeepsTheFilePropertiesWhileItRuns) {
  StrmPvdTransClassOpsInit(&FilePvd::ops);
  FilePvd::ops.Trans.Enable = FilePvd::Enable;
  NewPvd("FilePvd", CDRI_E_TYPE_FS_FILE, 0, FilePvd::Open);
  TestEndpoint& e = NewEndpoint(user_, "Fi", [](KerMess** s) { StrmReqInitWithTransConfig(s, CDRI_E_TYPE_FS_FILE, 64); });
  user_.Run([&] {
    StrmFsFileStreamInit(&e.ep);
    // An Id of -1 means that no properties are known. The same value must be back after the stop.
    EXPECT_EQ(-1, e.ep.FileProps.Id);
    StrmClientStart(&e.ep.Client);
  });
  ASSERT_TRUE(Wait("Fi:ready"));
  user_.Run([&] {
    EXPECT_EQ(1234, e.ep.FileProps.Size);
    EXPECT_EQ(7, e.ep.FileProps.Id);
    StrmClientStop(&e.ep.Client);
  });
  ASSERT_TRUE(Wait("Fi:stopped"));
  user_.Run([&] {
    EXPECT_EQ(0, e.ep.FileProps.Size);
    EXPECT_EQ(-1, e.ep.FileProps.Id);
  });
}

// A transport whose source ends just as its user disables it: the end-of-data report (RX_EMPTY)
// goes out right before the path's deactivation and the disable confirmation.
struct EndOfData {
  static inline StrmPvdTransClassOps ops;
  // The default disable operation, saved by Init before it is replaced, so that Disable can still
  // call it.
  static inline int (*disablePath)(StrmObj*) = nullptr;
  // Atomic because Open sets it on the provider's side while the user thread reads it in
  // DisableConfirmed.
  static inline std::atomic<StrmPvdTrans*> trans{nullptr};
  static inline EventLog* log = nullptr;
  static int Disable(StrmObj* o) {
    StrmDataPathRxEmptyReq(&reinterpret_cast<StrmPvdTransObj*>(o)->Path, 0);
    int r = disablePath(o);
    // Logged only after the default disable has run. DisableConfirmed waits for this event first;
    // otherwise it could test the flag before it was set and take that for a confirmation already
    // sent.
    log->Add("pvd:disabling");
    return r;
  }
  static StrmPvdTrans* Open(StrmResource* r, KerMess** req, uint32_t*) {
    StrmPvdTransObj* o = StrmPvdTransObjCreate(sizeof(StrmPvdTransObj), r, req, &ops);
    if (o) trans = &o->Trans;
    return o ? &o->Trans : nullptr;
  }
  static void Init(EventLog* events) {
    log = events;
    trans = nullptr;
    StrmPvdTransClassOpsInit(&ops);
    disablePath = ops.Obj.Disable;
    ops.Obj.Disable = Disable;
  }
  // The disable confirmation has been posted to the user.
  static bool DisableConfirmed() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    if (!log->WaitFor("pvd:disabling")) return false;
    while (StrmPvdTransTestFlags(trans, STRM_PT_DISABLE_CONF_DUE))
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  }
};

enum : uint16_t { kDisableInTurn = 71, kDataObjectTurn = 72 };

TEST_F(Endpoints, AnEndOfDataReportSentBeforeTheDisableNeverReachesTheUserAfterItsDisabledEvent) {
  // The user disables inside a turn of its endpoint and stays in that turn until the transport has
  // answered: the report is then queued at the data-path object, the confirmation at the client,
  // and the client takes its confirmation within the same turn.
  EndOfData::Init(&log_);
  NewPvd("EodPvd", kLoopType, STRM_PVD_F_LOCKED, EndOfData::Open);
  TestEndpoint& e = NewEndpoint(user_, "Eod", [](KerMess** s) { LoopRequest(s, CDRI_E_MODE_RX); });
  user_.Run([&] {
    e.ops.Client.Message = [](StrmClient* c, KerMess* m) {
      if (m->Group != KER_MESS_GROUP_PRIVATE) return 0;
      if (m->Id == kDisableInTurn) {
        StrmClientDisable(c);
        // Blocks the user's thread on purpose: nothing queued for the endpoint can be handled
        // until the transport has answered.
        if (!EndOfData::DisableConfirmed()) ADD_FAILURE() << "the transport did not confirm the disable";
      } else if (m->Id == kDataObjectTurn) {
        TestEndpoint::Of(c)->Log("data-object-turn");
      }
      return 0;
    };
    e.ops.Client.Disabled = [](StrmClient* c) {
      TestEndpoint::Of(c)->Log("disabled");
      return 0;
    };
    e.ops.EmptyRequest = [](StrmEndpoint* ep) {
      TestEndpoint::Of(ep)->Log("end-of-data");
      return 0;
    };
    StrmClientStart(&e.ep.Client);
  });
  ASSERT_TRUE(Wait("Eod:ready"));
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kDisableInTurn, 0), e.ep.Client.Obj.Handle);
  ASSERT_TRUE(Wait("Eod:disabled"));
  // Posted after the report: once the data-path object has taken it, the report has been handled.
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kDataObjectTurn, 0), e.ep.DataObj.Handle);
  ASSERT_TRUE(Wait("Eod:data-object-turn"));
  std::vector<std::string> seen;
  for (auto& ev : log_.Snapshot())
    if (ev == "Eod:disabled" || ev == "Eod:end-of-data") seen.push_back(ev);
  EXPECT_EQ(std::vector<std::string>{"Eod:disabled"}, seen) << log_.Joined();
}

TEST_F(Endpoints, ADataLinkToATransportThatIsNotOpenIsRefused) {
  NewPvd("NullPvd", CDRI_E_TYPE_NULL_ENDPOINT, 0, StrmNullEndpointOpen);
  PvdThread& pvd = *pvds_.back();
  StrmPvdTransObj* trans = nullptr;
  pvd.thread.Run([&] {
    KerMess* req = nullptr;
    StrmReqBuildNullEndpoint(&req);
    auto* resource = static_cast<StrmResource*>(pvd.prov.Resources.first->item);
    // Created directly on the resource, without an open through the resource manager, so it never
    // becomes open. It needs the size of a LoopTrans because Loopback's DestroyCheck reads the
    // fields behind the library's object.
    trans = StrmPvdTransObjCreate(sizeof(LoopTrans), resource, &req, &Loopback::ops);  // peer: none
    KerMessRelease(req);
  });
  ASSERT_NE(nullptr, trans);
  MessProbe& peer = NewProbe();
  user_.Run([&] { peer.Create("peer"); });
  // 1 stands for no outcome yet and keeps the loop below waiting. A link that was accepted would
  // store 0, end the wait and fail the comparison with -4.
  static std::atomic<int32_t> refusal{1};
  StrmLinkInfo info{24, CDRI_E_MODE_RXTX, 1, 0, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE, STRM_TRACE_NONE};
  KerLinkEnd toTrans{peer.handle, 1, sizeof info, &info};
  KerLinkEnd toPeer{trans->Obj.Handle, 2, sizeof info, &info};
  KerLinkOptions options{nullptr, nullptr, [](void*, const KerLinkOutcome* o) {
                           // Takes whichever end reported a result other than 0, the first end
                           // before the second.
                           refusal = o->ResultA ? o->ResultA : o->ResultB;
                         }};
  user_.Run([&] { ASSERT_EQ(1, KerLinkCreate(&toTrans, &toPeer, &options)); });
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (refusal == 1 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(-4, refusal.load());
  // Released on the provider's thread, where it was created.
  pvd.thread.Run([&] { StrmObjSchedRelease(&trans->Obj); });
}

}  // namespace
}  // namespace strmtest
