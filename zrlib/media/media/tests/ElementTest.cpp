// Element types of every shape registered on a provider thread and opened through the resource
// manager: a factory's refusal, an unknown type, a step finished later, several transports on one
// resource, the default channel name, the registration order; in-band items through three relays.
#include "zrlib/media/media/MediaElement.h"

#include <algorithm>
#include <iterator>

#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/media/MediaTypes.h"

namespace strmtest {
namespace {

// MediaElementRefuse passes this on as the type-specific reason. The refusal test expects it back
// as the literal 77 at the end of its result string, so the two must change together.
constexpr int32_t kReason = 77;
constexpr int32_t kUnknownType = CDRI_E_TYPE_MEDIA_DTMF;  // offered by nobody here

enum class Shape { OnePath, TwoPath, Relay, Hub };
struct ShapeCase {
  const char* name;
  Shape shape;
  int32_t type;
};
// Elements::Start registers these entries by index into arrays of four, and TestElements::Factory
// switches on the same types. A new shape needs a case there and larger arrays as well as a row
// here.
const ShapeCase kShapes[] = {
    {"one-path", Shape::OnePath, CDRI_E_TYPE_TEST_ENDPOINT},
    {"two-path", Shape::TwoPath, CDRI_E_TYPE_NULL_CODEC},
    {"relay", Shape::Relay, CDRI_E_TYPE_TEST_FILTER},
    {"hub", Shape::Hub, CDRI_E_TYPE_TEST_HUB},
};

// The element types of the test: one per shape, sharing the switches below.
struct TestElements {
  // The test thread sets the switches and reads the counter while provider code uses them on its
  // own thread, hence the atomics. They are static and outlive a fixture, so SetUp puts them back.
  static inline std::atomic<int> refuse{0}, pendingOpen{0}, opens{0};
  static inline std::atomic<StrmPvdTrans*> last{nullptr};
  static inline std::atomic<KER_T_HANDLE> lastHandle{0};
  // Counts table fills over the whole process. SetUp resets neither this counter nor the ready
  // words below, so the total for the four shapes is 4 whichever test runs first.
  static inline std::atomic<int> fills{0};
  static inline std::atomic<uint32_t> onePathReady{0}, dualReady{0}, relayReady{0}, hubReady{0};
  static inline StrmPvdTransClassOps onePath;
  static inline MediaElementDualClassOps dual, relay;
  static inline MediaElementHubClassOps hub;
  static inline MediaElementPortOps port;

  // Returns 1 when the open is complete at once and 0 when it stays pending. A pending open is
  // finished later by StrmPvdTransPostStateReq. The counter goes up in both cases, so a test can
  // wait for the call itself.
  static int Open(StrmPvdTrans*) {
    ++opens;
    return pendingOpen.load() ? 0 : 1;
  }
  // Each fill function runs the Init call first and then replaces single entries, because an Init
  // after the assignment could overwrite it.
  static void FillOnePath(void*) {
    StrmPvdTransClassOpsInit(&onePath);
    onePath.Trans.Open = Open;
    ++fills;
  }
  static void FillDual(void*) {
    StrmDualPvdClassOpsInit(&dual);
    dual.Trans.Open = Open;
    ++fills;
  }
  static void FillRelay(void*) {
    MediaElementRelayClassOpsInit(&relay);
    relay.Trans.Open = Open;
    ++fills;
  }
  // Fills two tables: the hub's own and the one its children share. ChildCreate hands every new
  // child the port table, so both are set up under the single hubReady word.
  static void FillHub(void*) {
    StrmMultiClassOpsInit(&hub);
    StrmMultiChildOpsInit(&port);
    // The port acknowledges the full byte count of each message straight away, which makes it a
    // plain sink that doesn't hold back the sender's window.
    port.Path.TxData = [](StrmDataPath* p, KerMess* m) {
      StrmDataPathTxAckSend(p, int32_t(StrmDataCount(m)));
      return 0;
    };
    hub.ChildCreate = [](StrmMultiObj* h, const KerLinkInfo*) {
      auto* c = static_cast<StrmMultiChild*>(calloc(1, sizeof(StrmMultiChild)));
      StrmMultiChildInit(c, h, &port);
      return c;
    };
    hub.Trans.Open = Open;
    ++fills;
  }
  static StrmPvdTrans* Built(StrmObj* o, StrmPvdTrans* t) {
    lastHandle = o->Handle;
    last = t;
    return t;
  }
  // One factory serves all four types and picks the object by the resource's type. Each case fills
  // its class table on first use, creates the object with that table and notes the result through
  // Built. A failed creation returns null and leaves the noted pointer as it was.
  static StrmPvdTrans* Factory(StrmResource* r, KerMess** request, uint32_t* resultId) {
    // Checked before a class table is filled or an object created, so a refused open leaves
    // nothing behind here. The requester sees the type and kReason in its OPEN_CONF.
    if (refuse.load()) return MediaElementRefuse(resultId, r->Type, kReason);
    switch (r->Type) {
      case CDRI_E_TYPE_TEST_ENDPOINT: {
        MediaElementClassOnce(&onePathReady, FillOnePath, nullptr);
        StrmPvdTransObj* o = StrmPvdTransObjCreate(0, r, request, &onePath);
        return o ? Built(&o->Obj, &o->Trans) : nullptr;
      }
      case CDRI_E_TYPE_NULL_CODEC: {
        MediaElementClassOnce(&dualReady, FillDual, nullptr);
        StrmDualPvdTransObj* o = StrmDualPvdTransObjCreate(0, r, request, &dual);
        return o ? Built(&o->Obj, &o->Trans) : nullptr;
      }
      case CDRI_E_TYPE_TEST_FILTER: {
        MediaElementClassOnce(&relayReady, FillRelay, nullptr);
        StrmRelayPvdObj* o = StrmRelayPvdObjCreate(0, r, request, &relay);
        return o ? Built(&o->Obj, &o->Trans) : nullptr;
      }
      case CDRI_E_TYPE_TEST_HUB: {
        MediaElementClassOnce(&hubReady, FillHub, nullptr);
        StrmMultiObj* o = StrmMultiObjCreate(0, r, request, &hub);
        return o ? Built(&o->Obj, &o->Trans) : nullptr;
      }
    }
    return nullptr;
  }
};

// A provider thread offering the test element types.
struct Elements {
  Runner thread;
  StrmRegistry reg{};
  StrmSimpleProvider* providers[4]{};
  uint32_t count = 0;

  void Start(KER_T_HANDLE rm) {
    // Installed before the thread starts, so that the first control message already finds its
    // handler. Provider control and resource manager messages go to the registry, system messages
    // get the default treatment, and other groups return 0.
    thread.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(thread.Start("MediaPvd"), 0);
    // The registry is set up on the provider thread, the same thread that later handles its
    // messages. It must be initialised and know the resource manager before the types are
    // registered.
    thread.Run([this, rm] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmRegistrySetRm(&reg, rm);
      MediaElementType types[4];
      for (uint32_t i = 0; i < 4; ++i) types[i] = {kShapes[i].type, &TestElements::Factory};
      count = MediaElementRegisterAll(&reg, types, 4, providers, 4);
    });
  }
  void Stop() {
    // Undoes Start in reverse on the provider thread: the providers leave first, while the
    // registry they belong to still exists. Only the first count entries were filled in.
    thread.Run([this] {
      for (uint32_t i = 0; i < count; ++i) MediaElementUnregister(providers[i]);
      StrmRegistryDestroy(&reg);
    });
  }
};

// The user of one relay element.
struct RelayUser {
  StrmClient c{};
  StrmClientOps ops{};
  // Shared by all users and static because the callback is a lambda without captures. The relay
  // test waits for it to reach 3, one for each user.
  static inline std::atomic<int> enabled{0};
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient*, KerMess** slot) {
      StrmReqInit(slot, CDRI_E_TYPE_TEST_FILTER, 64);
      void* env;
      StrmReqAddTransConfig(slot, &env);
      return 0;
    };
    ops.Enabled = [](StrmClient*) {
      ++enabled;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

class MediaElementFrame : public StrmTest {
 protected:
  Elements pvd_;
  Runner user_;
  MessProbe probe_;
  // Kept between calls so that each NextOpenConf goes on after the message the last one took,
  // instead of reading an old confirmation again.
  size_t cursor_ = 0;
  // Objects the kernel may still call until it stops: freed after TearDown.
  RelayUser relayUsers_[3];
  EventLog log_;
  End source_, sink_;

  // The base class goes first because the provider needs its rm_. The static switches are reset
  // before the provider thread starts and can read them.
  void SetUp() override {
    StrmTest::SetUp();
    TestElements::refuse = 0;
    TestElements::pendingOpen = 0;
    TestElements::last = nullptr;
    TestElements::opens = 0;
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
    user_.Run([&] { probe_.Create("user"); });
  }
  // The providers are withdrawn while their thread still runs, since Stop does its work on that
  // thread. Only then does the base class take the rest down.
  void TearDown() override {
    pvd_.Stop();
    StrmTest::TearDown();
  }
  // Builds an OPEN_REQ by hand and sends it to the provider thread in the probe's name, so the
  // answer lands in the probe. Every call uses the registry's default address, so two opens of one
  // type meet on the same resource.
  void Open(int32_t type) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 256);
    KerMessAddIe(&m, &type, CDRI3_IE_TYPE, 4);
    auto* addr = reinterpret_cast<const CDRI_S_ADDR*>(pvd_.reg.DefaultAddress);
    KerMessAddIe(&m, addr, CDRI3_IE_ADDR, StrmAddrBytes(addr));
    void* env;
    StrmReqAddTransConfig(&m, &env);
    CDRI3_S_LINK_REF ref{7, 0};
    KerMessAddIe(&m, &ref, CDRI3_IE_LINK_REF, sizeof ref);
    KerMessSendFrom(m, pvd_.thread.handle, probe_.handle);
  }
  // The next OPEN_CONF result as "id type reason".
  std::string NextOpenConf() {
    // Skips other user control messages until an OPEN_CONF turns up. If the probe has nothing more
    // to give, the result is "none", which fails the comparison instead of hanging the test.
    for (;;) {
      KerMess* m = probe_.Next(KER_MESS_GROUP_CDRI3_USR_CTRL, &cursor_);
      if (!m) return "none";
      if (m->Id != KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF) continue;
      CDRI3_S_TRACE_RESULT* r = nullptr;
      Cdri3MessResultGet(m, &r);
      if (!r) return "ok";  // a successful open carries no result
      return std::to_string(r->Id) + " " + std::to_string(r->Type) + " " + std::to_string(r->TypeSpecificId);
    }
  }
};

TEST_F(MediaElementFrame, EveryShapeOpensRefusesWithItsReasonAndTakesSeveralTransports) {
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.name);
    TestElements::refuse = 1;
    Open(c.type);
    EXPECT_EQ("29 " + std::to_string(c.type) + " 77", NextOpenConf());  // OPEN_ERROR, type, reason
    TestElements::refuse = 0;
    Open(c.type);
    EXPECT_EQ("ok", NextOpenConf());
    Open(c.type);  // a second transport on the same resource
    EXPECT_EQ("ok", NextOpenConf());
  }
  Open(kUnknownType);
  EXPECT_EQ("8 0 -1", NextOpenConf());  // PVD_NOT_FOUND
  EXPECT_EQ(4, TestElements::fills.load());  // each class table was filled once
}

TEST_F(MediaElementFrame, APendingOpenOfEveryShapeFinishesThroughThePostedStateRequest) {
  TestElements::pendingOpen = 1;
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.name);
    // Taken before the request is sent, so that the wait below sees exactly this open and not one
    // from an earlier shape.
    int before = TestElements::opens.load();
    size_t answered = probe_.Count(KER_MESS_GROUP_CDRI3_USR_CTRL);
    Open(c.type);
    // The element's Open has run (on the object's own queue, after the factory).
    ASSERT_TRUE(WaitUntil([&] { return TestElements::opens.load() == before + 1; }, kWaitMs));
    EXPECT_EQ(answered, probe_.Count(KER_MESS_GROUP_CDRI3_USR_CTRL));  // no OPEN_CONF yet
    // pendingOpen is still 1, so the confirmation that follows comes from the posted state request
    // and not from an Open that returned 1. The pointer is the one the factory stored for this
    // shape.
    pvd_.thread.Run([] { StrmPvdTransPostStateReq(TestElements::last.load()); });
    EXPECT_EQ("ok", NextOpenConf());
  }
}

TEST(MediaElementTypes, NamesAndRegistrationOrder) {
  // A number without a name of its own is shown in hexadecimal: 200 is c8.
  EXPECT_STREQ("Item_c8", StrmTypeName(200));
  EXPECT_STREQ("MEDIA_PBX_XCON", StrmTypeName(CDRI_E_TYPE_MEDIA_PBX_XCON));
  EXPECT_EQ(CDRI_E_TYPE_NULL_ENDPOINT, kMediaElementRegistrationOrder[0]);
  EXPECT_EQ(CDRI_E_TYPE_MEDIA_PBX_XCON, kMediaElementRegistrationOrder[kMediaElementRegistrationCount - 1]);
}

// ---- in-band items through relays ----

// What the source sends: audio bytes of the byte pattern, then optionally one PBX event.
struct Piece {
  uint32_t audio;
  int32_t event;  // telephone event code, -1 none
};
// The sizes mix plain audio, audio with an event, and events without audio. The running offsets
// end at 15716; events 11 and 12 both fall at 7520 and must keep their order there. The 4000 and
// 4096 byte pieces exceed the sink's later 1000 byte limit and have to be cut.
const Piece kScript[] = {{1600, -1}, {1600, 5}, {0, 6},     {4000, 7}, {320, -1}, {0, 11},
                         {0, 12},    {4096, -1}, {100, 3}, {4000, 15}, {0, 1}};

// Used for both the expected and the logged text, so the two can be compared as strings. Event 5
// after 3200 bytes gives "e5@3200 ".
std::string EventAt(int32_t code, uint64_t offset) {
  return "e" + std::to_string(code) + "@" + std::to_string(offset) + " ";
}

struct InBandSource {
  static inline size_t next = 0;
  static inline uint64_t offset = 0;

  // Sends as much of the script as the window allows and can be called again at any time: next and
  // offset remember where it stopped. RxActive makes the first call and RxReady the later ones.
  static void Produce(StrmDataPath* p) {
    while (next < std::size(kScript)) {
      const Piece& s = kScript[next];
      // Leaves the piece unsent until its whole audio fits. A piece with 0 audio bytes passes even
      // when the window is full.
      if (s.audio > StrmDataPathRxSendable(p)) return;
      uint8_t* data;
      KerMess* m = StrmDataPathNewData(p, &data, s.audio, 64);
      // The pattern follows the position in the stream, not in the message, so the sink can check
      // it however the relays cut the audio.
      for (uint32_t i = 0; i < s.audio; ++i) data[i] = PatternAt(offset + i);
      offset += s.audio;
      if (s.event >= 0) {
        MEDIA_S_PBX_EVENT e{};
        e.Type = MEDIA_E_PBX_EVENT_TYPE_TELEPHONY_EVENT;
        e.Appearance = MEDIA_E_PBX_EVENT_APPEARANCE_BEGIN;
        MEDIA_S_TELEPHONY_PBX_EVENT t{s.event, 0, 0};
        memcpy(&e.Spec, &t, sizeof t);
        KerMessAddIe(&m, &e, MEDIA_IE_PBX_EVENT, sizeof e);
      }
      StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
      ++next;
    }
    if (next == std::size(kScript)) {
      // Moves next one past the script's size, so later calls skip both the loop and this block
      // and the empty request goes out once.
      ++next;
      StrmDataPathRxEmptyReq(p, 0);  // confirmed once everything before it was taken
    }
  }
};

struct InBandSink {
  // The sink's thread writes the fields below while the test thread polls them, so both take this
  // mutex.
  static inline std::mutex mu;
  static inline std::string log;
  static inline uint64_t received = 0;
  static inline bool corrupt = false;
  static inline uint32_t largest = 0;  // the largest message taken

  static int TxData(StrmDataPath* p, KerMess* m) {
    uint32_t n = StrmDataCount(m);
    std::string bytes(n, '\0');
    StrmDataPeek(m, bytes.data(), n);
    std::lock_guard<std::mutex> l(mu);
    for (uint32_t i = 0; i < n; ++i) corrupt |= uint8_t(bytes[i]) != PatternAt(received + i);
    // Raised before the events are logged, so an event is placed at the end of the message that
    // carries it. Event 7 belongs at 3200 + 4000 = 7200; riding on the first 1000 byte piece it
    // would show up as 4200.
    received += n;
    largest = std::max(largest, n);
    for (void* ie = KerMessFindIe(m, MEDIA_IE_PBX_EVENT); ie; ie = KerMessFindNextIe(m, ie, MEDIA_IE_PBX_EVENT))
    {
      MEDIA_S_TELEPHONY_PBX_EVENT t;
      memcpy(&t, &static_cast<MEDIA_S_PBX_EVENT*>(ie)->Spec, sizeof t);
      log += EventAt(t.Event, received);
    }
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  // Logs the position at which the request arrives and returns 1 to confirm it at once. This entry
  // closes the log, so it also shows that no audio or event was still on its way.
  static int TxEmptyRequest(StrmDataPath*, int) {
    std::lock_guard<std::mutex> l(mu);
    log += "empty@" + std::to_string(received);
    return 1;
  }
};

TEST_F(MediaElementFrame, InBandItemsKeepTheirPlaceInTheAudioAcrossThreeRelays) {
  // Three relays opened and enabled by their users, linked source -> r0 -> r1 -> r2 -> sink.
  RelayUser* users = relayUsers_;
  user_.Run([&] {
    for (int i = 0; i < 3; ++i) {
      RelayUser& u = users[i];
      u.Init(rm_);
      StrmClientStart(&u.c);
    }
  });
  ASSERT_TRUE(WaitUntil([] { return RelayUser::enabled.load() == 3; }, kWaitMs));
  user_.Run([&] {
    // Seen from the first: it sends (RX) from its secondary side into the next one's primary.
    uint32_t arg = CDRI_E_MODE_RX | (STRM_LINK_SLOT_SECONDARY << 2) | (STRM_LINK_SLOT_PRIMARY << 17);
    EXPECT_EQ(1, StrmClientLink(arg, &users[0].c, &users[1].c));
    EXPECT_EQ(1, StrmClientLink(arg, &users[1].c, &users[2].c));
  });
  End& source = source_;
  End& sink = sink_;
  source.Start("Source", &log_);
  sink.Start("Sink", &log_);
  // A small window: several messages wait in the relays' queues while the sink acknowledges.
  sink.thread.Run([&] {
    // Set before the sink is linked, together with the callbacks of both ends, so that they are in
    // place when activation and data arrive.
    StrmDataPathTxWindowSet(&sink.path, 4096, 16384);
    sink.ops.TxData = InBandSink::TxData;
    sink.ops.TxEmptyRequest = InBandSink::TxEmptyRequest;
    source.ops.RxActive = [](StrmDataPath* p) {
      InBandSource::Produce(p);
      return 0;
    };
    source.ops.RxReady = [](StrmDataPath* p, uint32_t) {
      InBandSource::Produce(p);
      return 0;
    };
  });
  ASSERT_EQ(1, LinkEnd(sink, users[2].c.Obj.Identity.Handle, STRM_LINK_SLOT_SECONDARY, CDRI_E_MODE_RX));
  sink.EnableAndActivate();
  // The sink then lowers its packet size to 1000 bytes (after its activation went upstream with
  // 4096): the last relay must cut the larger messages, and their events ride on the last piece.
  sink.thread.Run([&] {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_XFER, KER_MESS_ENUM_CDRI3_XFER_TX_DATA_PATH_UPDATE, 64);
    CDRI3_S_TX_DATA_PATH_CONFIG config{0, 0, 16384, 1000};
    KerMessAddIe(&m, &config, CDRI3_IE_TX_DATA_PATH_CONFIG, sizeof config);
    KerMessSendFrom(m, users[2].c.Obj.Identity.Handle, sink.obj.Handle);
  });
  // The source is linked last, when the rest of the chain is active and the smaller packet size
  // has been sent. Its activation starts the script.
  ASSERT_EQ(1, LinkEnd(source, users[0].c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_TX));
  source.EnableAndActivate();

  std::string want;
  uint64_t at = 0;
  for (const Piece& s : kScript) {
    at += s.audio;
    if (s.event >= 0) want += EventAt(s.event, at);
  }
  want += "empty@" + std::to_string(at);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(InBandSink::mu);
    // Compares lengths only, so a log with wrong content also ends the wait and the comparison
    // below shows the difference.
    return InBandSink::log.size() >= want.size();
  })) << InBandSink::log << " received " << InBandSink::received << " script at " << InBandSource::next;
  {
    std::lock_guard<std::mutex> l(InBandSink::mu);
    EXPECT_EQ(want, InBandSink::log);
    EXPECT_FALSE(InBandSink::corrupt);
    EXPECT_LE(InBandSink::largest, 1000u);
  }
  // The source's empty request was confirmed back through the relays.
  EXPECT_TRUE(WaitUntil([&] { return source.emptyConfirmed.load() == 1; }));
}

}  // namespace
}  // namespace strmtest
