// Conference bridges on the real switch thread, with the resource manager and a media provider of
// the real AV matrix and zr-media-graph's TEST_ENDPOINT: the supplementary services (the test's
// client) make bridges, put subscriber channels of the built-in SS port in them and connect each
// to a leg; the legs (a class of the test's own on an ENDPOINT port, typed as SDP channels) each
// play a tone and record what they hear through one two-way endpoint "LEG<cr>".
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/tool/Graph.h"
#include "zrlib/media/media/tool/TestEndpoint.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwConfBridge.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/sw/tests/SwMatrixFixture.h"

using pstest::Double;
using pstest::Eventually;

namespace {

constexpr uint16_t kOpenEar = 250;  // a message of the test's own: the leg opens its endpoint
constexpr double kSeconds = 2.5;    // what each leg records
std::atomic<bool> g_refuseMatrix{false};
std::atomic<int> g_full{0};
mediagraph::Graph g_graph;

StrmPvdTrans* Matrix(StrmResource* r, KerMess** request, uint32_t* resultId) {
  if (g_refuseMatrix) return MediaElementRefuse(resultId, r->Type, 8);
  return MediaAvMatrixCreate(r, request, resultId);
}

// ---- the legs ----
struct Leg {
  SwMixerPort Port{};
  StrmClient Client{};
  bool Open = false;
};
Leg* LegOf(SwChannel* ch) {
  return static_cast<Leg*>(ch->ClassData);
}
StrmClientOps EndpointOps() {
  StrmClientOps o;
  StrmClientOpsDefaults(&o);
  o.BuildRequest = [](StrmClient*, KerMess** slot) {
    StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_TEST_ENDPOINT, 256);
    return 0;
  };
  o.Enabled = [](StrmClient* c) {
    auto* l = static_cast<Leg*>(c->Obj.Owner);
    SwMixerPortAttach(&l->Port, CDRI_E_MODE_RXTX, &l->Client);
    return 0;
  };
  return o;
}
const StrmClientOps kEndpointOps = EndpointOps();
SwMixerPort* LegElement(SwChannelStream* s) {
  Leg* l = LegOf(s->Channel);
  return l && l->Port.Element ? &l->Port : nullptr;
}
const SwStreamOps kLegStream = {SwStreamConnected, SwStreamDisconnected, nullptr,
                                nullptr,           LegElement,           nullptr};
SwChannelClass LegClass() {
  SwChannelClass c{};
  c.Init = [](SwChannel* ch) {
    ch->Own = {ch->Id, ch->Id};
    SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, nullptr);
    if (!m) return;
    auto* l = new Leg{};
    ch->ClassData = l;
    l->Port.Media = m;
    l->Port.Direction = SW_MIXER_PORT_RX | SW_MIXER_PORT_TX;
    m->Up.Ops = m->Dn.Ops = &kLegStream;
    SwMediaActivateStreams(m);
  };
  c.Allocate = [](SwChannel* ch, void*) {
    // A leg the bridge puts on its bus is one of an SDP port's.
    ch->Type = SW_E_CHANNEL_TYPE_SDP;
    SwChannelAllocConf(ch, 0);
  };
  c.Destroy = [](SwChannel* ch) {
    Leg* l = LegOf(ch);
    ch->ClassData = nullptr;
    if (!l) return;
    if (l->Open) StrmClientReset(&l->Client);
    delete l;
  };
  c.Message = [](SwChannel* ch, KerMess* m) {
    Leg* l = LegOf(ch);
    if (m->Id != kOpenEar || !l || l->Open) return;
    StrmClientDesc d;
    StrmClientDescInit(&d, l, &kEndpointOps, ch->Context->PortPeer[SW_PORT_RM]);
    StrmClientDescSetNameFormat(&d, "LEG%d", ch->Cr);
    StrmClientInit(&l->Client, &d);
    StrmClientStart(&l->Client);
    l->Open = true;
  };
  return c;
}
const SwChannelClass kLeg = LegClass();

// ---- signals ----
void WriteTone(const std::filesystem::path& file, double hz) {
  std::vector<int16_t> s(8000 * 10);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(8000 * std::sin(2 * M_PI * hz * double(i) / 8000));
  MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  std::vector<uint8_t> head = mediagraph::WavHeader(f, uint32_t(s.size() * 2));
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
}
std::vector<int16_t> Samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(b.size() > 44 ? (b.size() - 44) / 2 : 0);
  if (!v.empty()) std::memcpy(v.data(), b.data() + 44, v.size() * 2);
  return v;
}
// The power (dB, relative) of hz in the last n samples (Goertzel).
double Power(const std::vector<int16_t>& s, size_t n, double hz) {
  double k = 2 * std::cos(2 * M_PI * hz / 8000), s1 = 0, s2 = 0;
  for (size_t i = s.size() > n ? s.size() - n : 0; i < s.size(); ++i) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 10 * std::log10(s1 * s1 + s2 * s2 - k * s1 * s2 + 1e-9);
}
// The strongest frequency (1 Hz steps) within 30 Hz of hz in the last second.
double Peak(const std::vector<int16_t>& s, double hz) {
  double best = hz - 30, power = -1e9;
  for (double f = hz - 30; f <= hz + 30; f += 1)
    if (double p = Power(s, 8000, f); p > power) {
      power = p;
      best = f;
    }
  return best;
}

int32_t Own(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  return o ? o->Upstream : INT32_MIN;
}
template <typename T>
T FieldOf(KerMess* m, uint16_t id, T otherwise) {
  void* f = m ? KerMessFindIe(m, id) : nullptr;
  return f ? *static_cast<T*>(f) : otherwise;
}
int32_t CauseOf(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(m ? KerMessFindIe(m, CP_IE_CAUSE) : nullptr);
  return c ? c->Value : 0;
}

class SwConfBridgeTest : public swtest::SwMatrixFixture {
 protected:
  std::filesystem::path dir;
  const double tones[3] = {440, 660, 880};

  void SetUp() override {
    g_refuseMatrix = false;
    g_full = 0;
    char tmpl[] = "/tmp/sw-conf-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    std::string graph;
    for (int i = 1; i <= 3; ++i) {
      std::string n = std::to_string(i);
      WriteTone(dir / ("tone" + n + ".wav"), tones[i - 1]);
      graph += "element LEG" + n + " TEST_ENDPOINT read=" + (dir / ("tone" + n + ".wav")).string() +
               " write=" + (dir / ("heard" + n + ".wav")).string() + " seconds=" + std::to_string(kSeconds) + "\n";
    }
    std::string error;
    g_graph = {};
    ASSERT_TRUE(mediagraph::ParseGraph(graph, &g_graph, &error)) << error;
    mediagraph::TestEndpointSetGraph(&g_graph);
    mediagraph::TestEndpointSetFullHook([] { ++g_full; });
    SwChannelSetEndpointClass(&kLeg);
    strmtest::StrmTest::SetUp();
    StartSwitch({CDRI_E_TYPE_MEDIA_AV_MATRIX, Matrix},
                {CDRI_E_TYPE_TEST_ENDPOINT, mediagraph::TestEndpointOpen});
  }
  void TearDown() override {
    StopSwitch();
    strmtest::StrmTest::TearDown();
    SwChannelSetEndpointClass(nullptr);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The n-th answer of the kind (1-based), once it came.
  KerMess* Nth(uint16_t group, uint16_t id, size_t n) {
    if (!client.WaitCount(group, id, n)) return nullptr;
    return client.Of(group, id)[n - 1];
  }
  size_t Count(uint16_t id) { return client.Count(KER_MESS_GROUP_SW, id); }

  // CONF_BRIDGE_ALLOC_REQ with reference ref; the answer.
  KerMess* AllocBridge(int32_t ref) {
    size_t n = Count(KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_REQ, 64);
    KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
    SW_S_CNF_BRIDGE_INFO info{3};
    KerMessAddIe(&m, &info, SW_IE_CNF_BRIDGE_INFO, sizeof info);
    Send(m);
    return Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_CONF, n);
  }
  int32_t Bridge(int32_t ref) {
    KerMess* a = AllocBridge(ref);
    EXPECT_EQ(ref, FieldOf<int32_t>(a, IE_REFERENCE, -1));
    EXPECT_EQ(0, CauseOf(a));
    return FieldOf<int32_t>(a, SW_IE_CHANNEL_ID, INT32_MIN);
  }
  // An allocation on the port at addr with the select info; the answer.
  KerMess* Alloc(int32_t addr, int32_t cr, int32_t type, const void* spec, uint32_t specSize) {
    size_t n = Count(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, nullptr, type, specSize);
    if (spec) std::memcpy(si->Spec, spec, specSize);
    Send(m);
    return Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n);
  }
  int32_t LegChannel(int32_t cr) { return Own(Alloc(4097, cr, SW_E_CHANNEL_TYPE_BASIC, nullptr, 16)); }
  KerMess* Subscriber(int32_t cr, int32_t bridge) {
    SW_S_CHANNEL_SELECT_SS ss{};
    ss.AttachMode = 3;
    ss.CnfBridgeId = bridge;
    return Alloc(0x80000, cr, SW_E_CHANNEL_TYPE_SS, &ss, sizeof ss);
  }
  // A leg (call reference cr) with its subscriber in the bridge, connected both ways.
  void Join(int32_t cr, int32_t bridge) {
    int32_t leg = LegChannel(cr);
    ASSERT_GE(leg, 0);
    int32_t sub = Own(Subscriber(100 + cr, bridge));
    ASSERT_GE(sub, 0);
    legs.push_back(leg);
    subs.push_back(sub);
    size_t n = client.Count(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
    SW_S_REF_CHANNEL s{}, d{};
    s.ChannelId = {leg, leg};
    d.ChannelId = {sub, sub};
    KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
    KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
    Send(m);
    KerMess* conf = Nth(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, n);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(0, FieldOf<int32_t>(conf, SW_IE_RESULT, -1));
  }
  void OpenEars() {
    for (int32_t leg : legs) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW, kOpenEar, 32);
      SW_S_CHANNEL own{leg, leg};
      KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
      Send(m);
    }
  }
  KerMess* Rearrange(int32_t target, int32_t ref, const std::vector<int32_t>& join,
                     const std::vector<int32_t>& suspend) {
    size_t n = Count(KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_REQ, 128);
    KerMessAddIe(&m, &target, SW_IE_CHANNEL_ID, 4);
    KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
    if (!join.empty())
      KerMessAddIe(&m, join.data(), SW_IE_CNF_BRIDGE_JOIN_IDS, uint32_t(join.size() * 4));
    std::vector<SW_S_CHANNEL> ids;
    for (int32_t s : suspend) ids.push_back({s, s});
    if (!ids.empty())
      KerMessAddIe(&m, ids.data(), SW_IE_CNF_BRIDGE_SUSPEND_SUBSCRIBER_IDS, uint32_t(ids.size() * sizeof ids[0]));
    Send(m);
    return Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_REARRANGE_CONF, n);
  }
  void Free(int32_t bridge, int32_t ref) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_REQ, 64);
    KerMessAddIe(&m, &bridge, SW_IE_CHANNEL_ID, 4);
    KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
    Send(m);
  }
  void FreeChannel(int32_t id) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 64);
    SW_S_CHANNEL own{id, id};
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    Send(m);
  }
  // Each leg hears the other two at their frequencies and itself 30 dB lower or more.
  void ExpectEachHearsTheOthers() {
    ASSERT_TRUE(Eventually([] { return g_full.load() == 3; }, 20000)) << g_full.load() << " legs recorded";
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("leg " + std::to_string(i + 1));
      std::vector<int16_t> s = Samples(dir / ("heard" + std::to_string(i + 1) + ".wav"));
      ASSERT_GE(s.size(), 16000u);
      double own = Power(s, 8000, tones[i]);
      for (int j = 0; j < 3; ++j) {
        if (j == i) continue;
        EXPECT_NEAR(tones[j], Peak(s, tones[j]), 2);
        EXPECT_GT(Power(s, 8000, tones[j]) - own, 30);
      }
    }
  }
  std::vector<int32_t> legs, subs;
};

TEST_F(SwConfBridgeTest, ThreeLegsInABridgeEachHearTheOtherTwoAndNotThemselves) {
  int32_t bridge = Bridge(77);
  ASSERT_GE(bridge, 0);
  for (int32_t cr = 1; cr <= 3; ++cr) Join(cr, bridge);
  OpenEars();
  ExpectEachHearsTheOthers();
}

// Bridge B's subscriber (and the leg connected to it) moves into A: the three legs then hear each
// other in A, and B, left empty, goes at its free while A waits for its subscribers.
TEST_F(SwConfBridgeTest, ARearrangeMovesTheJoinedBridgesLegsIntoTheTarget) {
  int32_t a = Bridge(1), b = Bridge(2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Join(1, a);
  Join(2, a);
  Join(3, b);
  KerMess* r = Rearrange(a, 5, {a, b, 4242}, {});
  EXPECT_EQ(a, FieldOf<int32_t>(r, SW_IE_CHANNEL_ID, -1));
  EXPECT_EQ(5, FieldOf<int32_t>(r, IE_REFERENCE, -1));
  EXPECT_EQ(0, CauseOf(r));
  OpenEars();
  ExpectEachHearsTheOthers();

  Free(b, 6);
  KerMess* freed = Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF, 1);
  EXPECT_EQ(b, FieldOf<int32_t>(freed, SW_IE_CHANNEL_ID, -1));
  EXPECT_EQ(6, FieldOf<int32_t>(freed, IE_REFERENCE, -1));
  Free(a, 7);
  FreeChannel(subs[0]);
  FreeChannel(subs[1]);
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2));
  EXPECT_EQ(1u, Count(KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF)) << "A still holds the moved subscriber";
  FreeChannel(subs[2]);
  freed = Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF, 2);
  EXPECT_EQ(a, FieldOf<int32_t>(freed, SW_IE_CHANNEL_ID, -1));
  EXPECT_EQ(7, FieldOf<int32_t>(freed, IE_REFERENCE, -1));
}

// What is refused or answered at once, and a matrix that cannot be opened.
TEST_F(SwConfBridgeTest, RefusalsAndABridgeWhoseMatrixCannotOpen) {
  int32_t a = Bridge(1);
  ASSERT_GE(a, 0);
  int32_t leg = LegChannel(1);
  ASSERT_GE(leg, 0);
  // A subscriber naming a channel that is no bridge, or nothing, is refused.
  EXPECT_EQ(SW_CAUSE_REFUSED, CauseOf(Subscriber(101, leg)));
  EXPECT_EQ(SW_CAUSE_REFUSED, CauseOf(Subscriber(102, 4242)));
  // A rearrangement of a channel that is no bridge, or of nothing: cause 12 with the id asked.
  for (int32_t target : {leg, 4242}) {
    KerMess* r = Rearrange(target, 3, {a}, {});
    EXPECT_EQ(target, FieldOf<int32_t>(r, SW_IE_CHANNEL_ID, -1));
    EXPECT_EQ(SW_CAUSE_REFUSED, CauseOf(r));
  }
  // A subscriber named for a move into the bridge it is in stays, as does a bridge joining itself.
  int32_t sub = Own(Subscriber(103, a));
  ASSERT_GE(sub, 0);
  EXPECT_EQ(0, CauseOf(Rearrange(a, 4, {a}, {sub, 4242})));
  // FREE of an id that names no bridge is answered at once with it.
  Free(4242, 9);
  KerMess* f = Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF, 1);
  EXPECT_EQ(4242, FieldOf<int32_t>(f, SW_IE_CHANNEL_ID, -1));
  EXPECT_EQ(9, FieldOf<int32_t>(f, IE_REFERENCE, -1));
  // A bridge being freed takes no new subscriber and answers a second free at once.
  Free(a, 10);
  Free(a, 11);
  f = Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF, 2);
  EXPECT_EQ(11, FieldOf<int32_t>(f, IE_REFERENCE, -1));
  EXPECT_EQ(SW_CAUSE_REFUSED, CauseOf(Subscriber(104, a)));
  FreeChannel(sub);
  f = Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_FREE_CONF, 3);
  EXPECT_EQ(10, FieldOf<int32_t>(f, IE_REFERENCE, -1));

  // The matrix refuses: cause 12, and the bridge is gone.
  g_refuseMatrix = true;
  KerMess* refused = AllocBridge(12);
  EXPECT_EQ(SW_CAUSE_REFUSED, CauseOf(refused));
  EXPECT_EQ(12, FieldOf<int32_t>(refused, IE_REFERENCE, -1));
  EXPECT_EQ(INT32_MIN, FieldOf<int32_t>(refused, SW_IE_CHANNEL_ID, INT32_MIN));
  g_refuseMatrix = false;
  int32_t next = Bridge(13);
  ASSERT_GE(next, 0);
  EXPECT_EQ(SW_CAUSE_REFUSED, CauseOf(Subscriber(105, next - 1))) << "the refused bridge's id names nothing";
}

}  // namespace
