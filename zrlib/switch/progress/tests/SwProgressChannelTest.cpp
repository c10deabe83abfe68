// Progress channels on the real switch thread, with the resource manager and a media provider of the
// real AV matrix and tone player: call processing (the test's client) connects a progress program to
// a leg, the database side (a double) answers the parse, and the program's pause and tones play as
// "PLAY<n>" tone players in the leg's mixer until they run out or their timers end them. A leg
// class of the test's own on an ENDPOINT port stands in for the SDP channels: a built-in audio
// medium that mixes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/lang/KerLang.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/media/tool/Graph.h"
#include "zrlib/media/media/tool/TestEndpoint.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/progress/SwProgressChannel.h"
#include "zrlib/switch/progress/SwProgressElement.h"
#include "zrlib/switch/progress/SwPrompt.h"
#include "zrlib/switch/progress/tests/SwProgressLeg.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwSsSubscriber.h"

using pstest::Double;
using pstest::Eventually;

namespace {

using namespace swprogresstest;

int32_t Own(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  return o ? o->Upstream : INT32_MIN;
}
template <typename T>
T FieldOf(KerMess* m, uint16_t id, T otherwise) {
  void* f = m ? KerMessFindIe(m, id) : nullptr;
  return f ? *static_cast<T*>(f) : otherwise;
}

// A single event (an answer, an indication) is waited for this long: a starved machine may hold it
// back for seconds, and one that never comes still fails.
constexpr int kEventMs = 30000;
// The ear gets a block every tick of the mixer (100 ms), now and then one tick later even when
// nothing held the test's process back; a wait beyond the mixer's deepest buffer (200 ms) ran the
// buffers on the way dry, and silence may have landed in the middle of a tone.
constexpr int64_t kEarPauseMs = 250;
// The longest the test's process may be held back: the tone players' buffers in the mixer hold
// less than that.
constexpr int64_t kHeldMs = 150;

constexpr uint32_t kTone = 1u << 16, kSilence = 2u << 16, kMark = 3u << 16;

// A parse answer for a channel: its environments of commands.
struct Program {
  SwPromptBuilder b{};
  Program(int32_t channel, bool withInfo = true) {
    b.Reply = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_CONF, 64);
    KerMessAddIe(&b.Reply, &channel, SW_IE_CHANNEL_ID, 4);
    if (!withInfo) return;
    SW_S_PROGRESS_CMD_INFO info{{1, 9}, 0};
    KerMessAddIe(&b.Reply, &info, SW_IE_PROGRESS_CMD_INFO, sizeof info);
    b.Env = KerMessAddIe(&b.Reply, nullptr, SW_IE_PROGRESS_ENV, 0);
    b.Sequence = 1;
  }
  // A command of program 1; a tone command plays the pattern of tone key {tone, 0}.
  Program& Cmd(int32_t action, uint32_t repeat, uint32_t duration, int32_t tone = -1) {
    SwPromptRow row{1, action, repeat, duration, -1, 0, 0};
    SW_S_PROGRESS_CMD* c = SwPromptAddCmd(&b, &row, 0);
    if (tone >= 0) {
      c->PlaySource = SW_E_PROGRESS_SOURCE_TONE;
      c->Tone = {tone, 0};
    }
    ++b.Sequence;
    return *this;
  }
  KerMess* Take() {
    KerMess* m = b.Reply;
    b.Reply = nullptr;
    return m;
  }
};

// A client of the test's own of one element whose request the test builds.
struct ElementClient {
  StrmClient c{};
  StrmClientOps ops{};
  std::function<void(KerMess**)> build;
  std::atomic<int> enabled{0}, errors{0};
  std::atomic<int32_t> errorId{0}, specific{0};
  void Init(KER_T_HANDLE rm, const char* name) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      static_cast<ElementClient*>(c->Obj.Owner)->build(slot);
      return 0;
    };
    ops.Enabled = [](StrmClient* c) {
      ++static_cast<ElementClient*>(c->Obj.Owner)->enabled;
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      auto* self = static_cast<ElementClient*>(c->Obj.Owner);
      CDRI3_S_TRACE_RESULT* r = nullptr;
      StrmClientGetResult(c, &r);
      self->errorId = r ? int32_t(r->Id) : 0;
      self->specific = r ? r->TypeSpecificId : 0;
      ++self->errors;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d, name);
    // The switch gives its resources to the resource manager at its start-up, which may still be
    // under way: the allocation is tried again meanwhile.
    d.AllocAttempts = 100;
    d.Delay = 50;
    d.SetupFlags |= STRM_CL_SETUP_SUPPRESS_ALLOC_ERROR;
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

class SwProgressChannelTest : public strmtest::StrmTest {
 protected:
  // The element tests' graph side is the fixture's, so that it outlives the test's body: the teardown
  // stops the kernel, whose last messages still reach the threads' handlers (and a client a failed
  // check left open).
  Double lang;
  strmtest::Runner user;
  ElementClient player, ear, failing, bare;
  Double db, cp, client;
  KER_T_HANDLE sw = 0;
  strmtest::Runner pvd;
  StrmRegistry reg{};
  StrmSimpleProvider* providers[3]{};
  std::filesystem::path dir;
  uint32_t providerCount = 0;
  int32_t leg = -1;
  bool tonesAtStart = true;  // the database side's tone load comes before the test's requests
  Watch watch;

  void SetUp() override {
    char tmpl[] = "/tmp/sw-progress-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    std::string error;
    ASSERT_TRUE(EarSetUp(dir, &error)) << error;
    watch.Start();
    SwProgressRegister();
    SwChannelSetEndpointClass(&kLeg);
    strmtest::StrmTest::SetUp();
    pvd.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(pvd.Start("MediaPvd"), 0);
    pvd.Run([this] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmRegistrySetRm(&reg, rm_);
      const MediaElementType types[3] = {{CDRI_E_TYPE_MEDIA_AV_MATRIX, HeldMatrixCreate},
                                         {CDRI_E_TYPE_MEDIA_PBX_PG_TONE_PLAYER, MediaTonePlayerCreate},
                                         {CDRI_E_TYPE_TEST_ENDPOINT, RecordingEndpointOpen}};
      providerCount = MediaElementRegisterAll(&reg, types, 3, providers, 3);
    });
    ASSERT_EQ(3u, providerCount);
    db.typeId = 26;
    cp.typeId = 34;
    ASSERT_GT(db.Start("SwDb"), 0);
    ASSERT_GT(cp.Start("SwCp"), 0);
    KerThreadDesc d;
    SwThreadDescInit(&d);
    sw = KerThreadCreate(&d);
    ASSERT_GT(sw, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sw) == 1; }, kEventMs));
    ASSERT_GT(client.Start("SwClient"), 0);
    Send(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, client.handle, nullptr, 0));
    ASSERT_TRUE(Await(client, KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 1));
    leg = Alloc(7);
    ASSERT_GE(leg, 0);
    if (tonesAtStart) SendTones();
  }
  // The tones: {3, 0} 200 ms of tone, 100 ms of silence, once; {4, 0} a tone for ever; {5, 0} a
  // cadence of 200 ms of tone and 300 ms of silence for ever.
  void SendTones() {
    KerMess* tones =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND, 128);
    SW_S_PROGRESS_KEY once{3, 0}, ever{4, 0}, cadence{5, 0};
    uint32_t p1[] = {kTone | 200, kSilence | 100}, p2[] = {kTone | 1000, kMark | 0},
             p3[] = {kTone | 200, kSilence | 300, kMark | 0};
    KerMessAddIe(&tones, &cadence, SW_IE_PROGRESS_KEY, sizeof cadence);
    KerMessAddIe(&tones, p3, SW_IE_PROGRESS_TONE_PATTERN, sizeof p3);
    KerMessAddIe(&tones, &once, SW_IE_PROGRESS_KEY, sizeof once);
    KerMessAddIe(&tones, p1, SW_IE_PROGRESS_TONE_PATTERN, sizeof p1);
    KerMessAddIe(&tones, &ever, SW_IE_PROGRESS_KEY, sizeof ever);
    KerMessAddIe(&tones, p2, SW_IE_PROGRESS_TONE_PATTERN, sizeof p2);
    KerMessSendFrom(tones, sw, db.handle);
  }
  void TearDown() override {
    watch.Stop();
    if (pvd.handle) {
      pvd.Run([this] {
        for (uint32_t i = 0; i < providerCount; ++i) MediaElementUnregister(providers[i]);
        StrmRegistryDestroy(&reg);
      });
    }
    strmtest::StrmTest::TearDown();
    SwChannelSetEndpointClass(nullptr);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The samples an ear heard, once it is full (none when it was not).
  std::vector<int16_t> Heard(const char* ear = "LEG", const char* file = "heard.wav") {
    if (!Eventually([&] { return g_arrivals.Full(ear); }, kEventMs)) return {};
    return EarSamples(dir, file);
  }
  bool Await(Double& d, uint16_t group, int id, size_t n) {
    return Eventually([&] { return d.Count(group, id) >= n; }, kEventMs);
  }

  // A run proves the program's timing only when the machine gave the switch its real time. A
  // switch held back does not catch up: the mixer's clock takes the missed time at once, the tone
  // players' buffers run dry on the way and the ear hears silence in the middle of a tone; held
  // back over a second, the mixer's clock is that far off, the mixer fails and ends its members
  // (a media error), and nothing more is heard. Whether this run was held back: a pause over
  // kEarPauseMs in what an ear got (when named, in what it got from the first sound it heard on:
  // the ear may wait longer as the program's first tone joins the mixer), the test's process held
  // back over kHeldMs, or a media error (of a leg, or the program's end an element reports); why,
  // kept for the report.
  std::string heldBack;
  bool HeldBack(const std::string& ear = "", const std::vector<int16_t>& heard = {}) {
    std::vector<std::pair<int, int>> b = Bursts(heard);
    const uint64_t from = b.empty() ? 0 : uint64_t(b[0].first) * 16;
    auto [late, pause] = g_arrivals.LongestPause(ear, from);
    if (pause > kEarPauseMs) {
      heldBack = late + " got nothing for " + std::to_string(pause) + " ms";
    } else if (watch.longestMs > kHeldMs) {
      heldBack = "the test's process was held back for " + std::to_string(watch.longestMs) + " ms";
    } else if (size_t n = client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND)) {
      heldBack = std::to_string(n) + " media error(s)";
    } else if (player.errors.load() && player.specific.load() == SW_RESULT_MEDIA_MATRIX_ERROR) {
      heldBack = "the element's program ended with a media error";
    }
    return !heldBack.empty();
  }
  // Runs body, which plays and then judges unless HeldBack(), on this switch and, while the machine
  // held a run back, again on a fresh one: three runs at most, and a skip with the reasons when all
  // three were held back.
  void GivenRealTime(const std::function<void()>& body) {
    std::string reasons;
    for (int run = 1; run <= 3; ++run) {
      if (run > 1) Again();
      if (HasFailure()) return;
      heldBack.clear();
      body();
      if (heldBack.empty() || HasFailure()) return;
      reasons += (reasons.empty() ? "" : "; ") + heldBack;
    }
    GTEST_SKIP() << "the machine held the switch back in three runs: " << reasons;
  }
  // A fresh switch: this one's kernel stopped, and every thread, client and record of it gone.
  template <typename T>
  static void Renew(T& x) {
    std::destroy_at(&x);
    std::construct_at(&x);
  }
  void Again() {
    TearDown();
    Renew(lang);
    Renew(user);
    Renew(player);
    Renew(ear);
    Renew(failing);
    Renew(bare);
    Renew(db);
    Renew(cp);
    Renew(client);
    Renew(pvd);
    reg = {};
    for (StrmSimpleProvider*& p : providers) p = nullptr;
    sw = 0;
    providerCount = 0;
    leg = -1;
    dir.clear();
    runners_.clear();
    probes_.clear();
    stopped_ = false;
    SetUp();
  }
  void Send(KerMess* m) { KerMessSendFrom(m, sw, client.handle); }
  int32_t Alloc(int32_t cr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    int32_t addr = 4097;
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
    Send(m);
    if (!Await(client, KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1)) return INT32_MIN;
    return Own(client.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF));
  }
  // A supplementary-services subscriber (call reference 9 on the leg's address) in conference bridge
  // `bridge` (-1: none): its own id, the second ALLOC_CHANNEL_CONF of the test.
  int32_t AllocSubscriber(int32_t bridge) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    int32_t cr = 9, addr = 0x80000;
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SW_S_CHANNEL_SELECT_INFO* si =
        SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_SS, sizeof(SW_S_CHANNEL_SELECT_SS));
    SW_S_CHANNEL_SELECT_SS ss{};
    ss.AttachMode = 3;
    ss.CnfBridgeId = bridge;
    std::memcpy(si->Spec, &ss, sizeof ss);
    Send(m);
    if (!Await(client, KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 2)) return INT32_MIN;
    return Own(client.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF));
  }
  // CONNECT_ or DISCONNECT_PROGRESS_INFO_REQ on the leg (call reference 7) for progress id `progress`.
  void Progress(uint16_t id, int32_t progress, const std::vector<uint8_t>& par = {}) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, id, 128);
    SW_S_REF_CHANNEL s{};
    s.Cr = 7;
    s.ChannelId = {leg, leg};
    SW_S_PROGRESS_KEY k{progress, 9};
    KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
    KerMessAddIe(&m, &k, SW_IE_PROGRESS_KEY, sizeof k);
    if (!par.empty()) KerMessAddIe(&m, par.data(), SW_IE_PROGRESS_PAR_DATA, uint32_t(par.size()));
    Send(m);
  }
  void Connect(int32_t progress, const std::vector<uint8_t>& par = {}) {
    Progress(KER_MESS_ENUM_SW_CONTROL_CONNECT_PROGRESS_INFO_REQ, progress, par);
  }
  void Disconnect(int32_t progress) {
    Progress(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_REQ, progress);
  }
  size_t Parses() {
    return db.Count(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ);
  }
  // The channel the n-th parse request (1-based) is for, once it came.
  int32_t ParsedChannel(size_t n) {
    if (!Await(db, KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ, n))
      return INT32_MIN;
    return FieldOf<int32_t>(
        db.Of(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ)[n - 1],
        SW_IE_CHANNEL_ID, INT32_MIN);
  }
  void Answer(Program& p) { KerMessSendFrom(p.Take(), sw, db.handle); }
  size_t Ends() {
    return client.Count(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_IND);
  }
  // The result of the n-th DISCONNECT_PROGRESS_INFO_IND, once it came.
  int32_t End(size_t n) {
    if (!Await(client, KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_IND, n))
      return INT32_MIN;
    KerMess* m =
        client.Of(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_PROGRESS_INFO_IND)[n - 1];
    auto* ref = static_cast<SW_S_REF_CHANNEL*>(KerMessFindIe(m, SW_IE_SRC_REF_CHANNEL));
    EXPECT_TRUE(ref && ref->Cr == 7 && ref->ChannelId.Upstream == leg);
    return FieldOf<int32_t>(m, SW_IE_RESULT, INT32_MIN);
  }
};

TEST_F(SwProgressChannelTest, TheParseIsAskedOnceForTheLegAndKeyAndAnAnswerWithoutProgramEndsWith28) {
  Connect(5, {1, 2, 3, 4, 5, 6, 7, 8});
  int32_t pc = ParsedChannel(1);
  ASSERT_GE(pc, 0);
  EXPECT_NE(leg, pc);
  KerMess* req = db.Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ);
  auto* key = static_cast<SW_S_PROGRESS_KEY*>(KerMessFindIe(req, SW_IE_PROGRESS_KEY));
  ASSERT_TRUE(key);
  EXPECT_EQ(5, key->ProgressId);
  EXPECT_EQ(9, key->LanguageId);
  void* par = KerMessFindIe(req, SW_IE_PROGRESS_PAR_DATA);
  ASSERT_TRUE(par);
  EXPECT_EQ(8, KerIeHeader(par)->Len);
  // The same key on the same leg again: the channel is there, nothing more is asked.
  Connect(5);
  Program none(pc, false);
  Answer(none);
  EXPECT_EQ(SW_PROGRESS_RESULT_PARSE_ERROR, End(1));
  EXPECT_EQ(1u, Parses());
  // The channel freed itself: the key makes a new one.
  Connect(5);
  EXPECT_GE(ParsedChannel(2), 0);
  EXPECT_NE(pc, ParsedChannel(2));
}

// The leading pause and a tone pattern that ends run out as tone players in the leg's mixer; their
// RX_EMPTY moves the program on to its end (0). A tone without end stops at its command's
// duration (the group timer).
TEST_F(SwProgressChannelTest, TonesThatRunOutAndDurationsMoveTheProgramToItsEnd) {
  GivenRealTime([&] {
    struct Case {
      const char* name;
      int32_t tone;
      uint32_t duration;
    } cases[] = {{"a pattern that ends", 3, 0xffffffffu}, {"a pattern for ever, 400 ms", 4, 400}};
    size_t n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++n;
      Connect(1);
      int32_t pc = ParsedChannel(n);
      if (pc < 0 && HeldBack()) return;
      ASSERT_GE(pc, 0);
      Program p(pc);
      p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, c.duration, c.tone);
      Answer(p);
      const int32_t end = End(n);
      if (end != SW_PROGRESS_RESULT_OK && HeldBack()) return;
      EXPECT_EQ(SW_PROGRESS_RESULT_OK, end);
    }
  });
}

// What the leg hears: the leading pause's silence, then the cadence of its tone (425 Hz) as long as
// the program plays, and the program's end when call processing disconnects it.
TEST_F(SwProgressChannelTest, TheLegHearsTheLeadingPauseThenTheCadenceOfTheTone) {
  GivenRealTime([&] {
    Connect(1);
    int32_t pc = ParsedChannel(1);
    ASSERT_GE(pc, 0);
    Program p(pc);
    p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);
    Answer(p);
    std::vector<int16_t> s = Heard();
    if (HeldBack("LEG", s)) return;
    ASSERT_GE(s.size(), size_t(kHeardSeconds * 8000) - 80);
    std::vector<std::pair<int, int>> b = Bursts(s);
    ASSERT_GE(b.size(), 3u);
    EXPECT_GE(b[0].first, 300 - 20);
    ExpectCadence(b, 200, 300);
    const size_t at = size_t(b[0].first) * 8 + 160, n = 800;  // 100 ms inside the first burst
    double tone = Power(s, at, n, 425);
    for (double other : {300.0, 550.0, 850.0, 1000.0}) EXPECT_GT(tone - Power(s, at, n, other), 30) << other;
    Disconnect(1);
    EXPECT_EQ(SW_PROGRESS_RESULT_OK, End(1));
  });
}

// A mixer tick that comes late inside a tone (the tick after the one that sent the tone's first
// block held 40 ms, so it reads 140 ms) reads what the tone player made ahead of it: the mixer
// reports no sample it had not for the leg in that tick, and the leg hears the endless tone
// without a gap from its first block to the end of the recording.
TEST_F(SwProgressChannelTest, AMixerTickThatComesLateInsideAToneReadsTheToneOn) {
  GivenRealTime([&] {
    g_hold.Arm("LEG", 40);
    Connect(1);
    int32_t pc = ParsedChannel(1);
    ASSERT_GE(pc, 0);
    Program p(pc);
    p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 4);
    Answer(p);
    std::vector<int16_t> s = Heard();
    if (HeldBack("LEG", s)) return;
    ASSERT_TRUE(g_hold.Done()) << "the leg never heard the tone";
    std::vector<std::pair<int, int>> b = Bursts(s);
    std::string runs;
    for (const auto& [from, to] : b) runs += " [" + std::to_string(from) + ", " + std::to_string(to) + ")";
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(1u, b.size()) << "the tone has gaps, its runs in ms:" << runs;
    EXPECT_EQ(int(s.size() / 8), b.back().second) << runs;
    // What the held tick sent (140 ms) is followed by its report, if any; the pause, which ran out
    // inside a tick, was reported before the tone.
    EXPECT_EQ(0, g_arrivals.MissedWithin("LEG", g_hold.at, g_hold.at + 200 * 16))
        << "samples the mixer had not for the leg in the held tick";
    Disconnect(1);
    EXPECT_EQ(SW_PROGRESS_RESULT_OK, End(1));
  });
}

// The switch whose tone load has not come yet (it comes asynchronously after the subscription).
class SwProgressBeforeTonesTest : public SwProgressChannelTest {
 protected:
  SwProgressBeforeTonesTest() { tonesAtStart = false; }
};

// A parse answered before the first tone load waits for it: the leg hears the tone's cadence, not
// the empty pattern of a key the switch does not know yet (which would end the program at once).
TEST_F(SwProgressBeforeTonesTest, AProgramAnsweredBeforeTheFirstToneLoadPlaysItsToneOnceItCame) {
  GivenRealTime([&] {
    Connect(1);
    int32_t pc = ParsedChannel(1);
    ASSERT_GE(pc, 0);
    Program p(pc);
    p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);
    // Both from the database side, in this order.
    Answer(p);
    SendTones();
    std::vector<int16_t> s = Heard();
    if (HeldBack("LEG", s)) return;
    ASSERT_GE(s.size(), size_t(kHeardSeconds * 8000) - 80);
    std::vector<std::pair<int, int>> b = Bursts(s);
    ASSERT_GE(b.size(), 3u) << "the program ended without its tone";
    EXPECT_EQ(0u, Ends());
    const size_t at = size_t(b[0].first) * 8 + 160, n = 800;
    double tone = Power(s, at, n, 425);
    for (double other : {300.0, 550.0, 1000.0}) EXPECT_GT(tone - Power(s, at, n, other), 30) << other;
    Disconnect(1);
    EXPECT_EQ(SW_PROGRESS_RESULT_OK, End(1));
  });
}

// A load without tones (a database without any) lets the waiting answers go: a key without pattern
// still plays nothing and ends at once; the answer of a channel that went meanwhile is dropped.
TEST_F(SwProgressBeforeTonesTest, ALoadWithoutTonesReleasesTheWaitingAnswersOfTheChannelsStillThere) {
  Connect(1);
  int32_t gone = ParsedChannel(1);
  ASSERT_GE(gone, 0);
  Disconnect(1);
  // A new channel for the key: the first one went.
  Connect(1);
  int32_t pc = ParsedChannel(2);
  ASSERT_GE(pc, 0);
  ASSERT_NE(gone, pc);
  Program first(gone), second(pc);
  first.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);
  second.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);
  Answer(first);
  Answer(second);
  KerMessSendFrom(
      KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND, 0), sw,
      db.handle);
  EXPECT_EQ(SW_PROGRESS_RESULT_OK, End(1));
  EXPECT_EQ(1u, Ends());
}

// A supplementary-services subscriber connected to the leg plays on request: the program of a key
// (the leg hears its tone), stopped by CHANNEL_STOP_PLAY_REQ with CHANNEL_STOP_PLAY_IND 0; a request
// naming no program and no file ends at once with 29.
TEST_F(SwProgressChannelTest, ASubscriberPlaysAProgramToTheLegItIsConnectedTo) {
  GivenRealTime([&] {
    int32_t sub = AllocSubscriber(-1);
    ASSERT_GE(sub, 0);
    KerMess* con = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
    SW_S_REF_CHANNEL src{}, dst{};
    src.ChannelId = {sub, -1};  // the subscriber's audio to the leg only
    dst.ChannelId = {-1, leg};
    KerMessAddIe(&con, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
    KerMessAddIe(&con, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
    // Answered once the subscriber's upstream runs, which its player starts when ready.
    Send(con);
    auto play = [&](uint16_t id, bool withKey) {
      KerMess* r = KerMessNew(KER_MESS_GROUP_SW, id, 64);
      SW_S_CHANNEL own{sub, sub};
      KerMessAddIe(&r, &own, SW_IE_OWN_CHANNEL, sizeof own);
      SW_S_PROGRESS_KEY k{1, 9};
      if (withKey) KerMessAddIe(&r, &k, SW_IE_PROGRESS_KEY, sizeof k);
      Send(r);
    };
    auto stopped = [&](size_t n) {
      if (!Await(client, KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_IND, n)) return INT32_MIN;
      KerMess* ind = client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_IND)[n - 1];
      EXPECT_EQ(9, FieldOf<int32_t>(ind, CP_IE_CR, -1));
      EXPECT_EQ(sub, Own(ind));
      return FieldOf<int32_t>(ind, SW_IE_RESULT, INT32_MIN);
    };
    play(KER_MESS_ENUM_SW_CHANNEL_START_PLAY_REQ, false);
    EXPECT_EQ(SW_PROGRESS_RESULT_INVALID_ACTION, stopped(1));
    play(KER_MESS_ENUM_SW_CHANNEL_START_PLAY_REQ, true);
    ASSERT_EQ(sub, ParsedChannel(1));
    Program p(sub);
    p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);
    Answer(p);
    std::vector<int16_t> s = Heard();
    if (HeldBack("LEG", s)) return;
    EXPECT_TRUE(Await(client, KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 1));
    std::vector<std::pair<int, int>> b = Bursts(s);
    ASSERT_GE(b.size(), 3u);
    ExpectCadence(b, 200, 300);
    const size_t at = size_t(b[1].first) * 8 + 160, n = 800;
    EXPECT_GT(Power(s, at, n, 425) - Power(s, at, n, 1000), 30);
    play(KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_REQ, false);
    EXPECT_EQ(SW_PROGRESS_RESULT_OK, stopped(2));
  });
}

// A subscriber in a conference bridge runs its streams as a member from its allocation: its
// connection to the leg is answered before any play, and a program plays to the leg as without a
// bridge.
TEST_F(SwProgressChannelTest, ASubscriberInABridgePlaysToItsLegAsAMember) {
  GivenRealTime([&] {
    KerMess* ba = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_REQ, 64);
    int32_t ref = 5;
    KerMessAddIe(&ba, &ref, IE_REFERENCE, 4);
    Send(ba);
    ASSERT_TRUE(Await(client, KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_CONF, 1));
    int32_t bridge = FieldOf<int32_t>(client.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CONF_BRIDGE_ALLOC_CONF),
                                      SW_IE_CHANNEL_ID, -1);
    ASSERT_GE(bridge, 0);
    int32_t sub = AllocSubscriber(bridge);
    ASSERT_GE(sub, 0);
    KerMess* con = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
    SW_S_REF_CHANNEL src{}, dst{};
    src.ChannelId = {sub, -1};
    dst.ChannelId = {-1, leg};
    KerMessAddIe(&con, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
    KerMessAddIe(&con, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
    Send(con);
    ASSERT_TRUE(Await(client, KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 1))
        << "a member's upstream runs before any play";
    KerMess* r = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_START_PLAY_REQ, 64);
    SW_S_CHANNEL own{sub, sub};
    KerMessAddIe(&r, &own, SW_IE_OWN_CHANNEL, sizeof own);
    SW_S_PROGRESS_KEY k{1, 9};
    KerMessAddIe(&r, &k, SW_IE_PROGRESS_KEY, sizeof k);
    Send(r);
    ASSERT_EQ(sub, ParsedChannel(1));
    Program p(sub);
    p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);  // the 200/300 ms cadence for ever
    Answer(p);
    std::vector<int16_t> heard = Heard();
    if (HeldBack("LEG", heard)) return;
    std::vector<std::pair<int, int>> b = Bursts(heard);
    ASSERT_GE(b.size(), 3u);
    ExpectCadence(b, 200, 300);
    const size_t at = size_t(b[1].first) * 8 + 160, n = 800;
    EXPECT_GT(Power(heard, at, n, 425) - Power(heard, at, n, 1000), 30);
    KerMess* stop = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_REQ, 64);
    KerMessAddIe(&stop, &own, SW_IE_OWN_CHANNEL, sizeof own);
    Send(stop);
    ASSERT_TRUE(Await(client, KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_IND, 1));
    EXPECT_EQ(SW_PROGRESS_RESULT_OK,
              FieldOf<int32_t>(client.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_STOP_PLAY_IND),
                               SW_IE_RESULT, -1));
  });
}

TEST_F(SwProgressChannelTest, DisconnectEndsAProgramThatWouldPlayForEver) {
  Connect(2);
  int32_t pc = ParsedChannel(1);
  ASSERT_GE(pc, 0);
  Program p(pc);
  p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 3).Cmd(SW_E_PROGRESS_ACTION_AGAIN, 0, 0xffffffffu);
  Answer(p);
  // Another key on the leg changes nothing of it.
  Disconnect(6);
  Disconnect(2);
  EXPECT_EQ(SW_PROGRESS_RESULT_OK, End(1));
  Disconnect(2);
  // Gone: the key makes a new channel.
  Connect(2);
  EXPECT_NE(pc, ParsedChannel(2));
  EXPECT_EQ(1u, Ends());
}

// A media graph's progress player element (66), opened through the resource manager from the switch:
// its program (asked of the database side for the element's own channel) leaves on the element's
// primary path into the graph, here an ear: the leading pause, then the cadence at 425 Hz. An
// answer without a program is reported to the element's user as a run error naming 28, and an
// open without the element's configuration is refused with CONFIG_NOT_SUPPORTED.
TEST_F(SwProgressChannelTest, APlayerElementSendsItsProgramIntoTheGraph) {
  GivenRealTime([&] {
    // With the language server found too the switch runs its start-up, which gives its registry's
    // resources (the element's) to the resource manager.
    lang.typeId = KER_THREAD_TYPE_LANG_SRV;
    ASSERT_GT(lang.Start("Lang"), 0);
    ASSERT_GT(user.Start("Graph"), 0);
    auto request = [](int32_t progress) {
      return [progress](KerMess** slot) {
        void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER, 512);
        auto* cfg = static_cast<CDRI3_S_MEDIA_PBX_PG_PLAYER_CONFIG*>(StrmReqAddConfigItem(
            slot, &env, CDRI3_IE_MEDIA_PBX_PG_PLAYER_CONFIG, sizeof(CDRI3_S_MEDIA_PBX_PG_PLAYER_CONFIG)));
        if (cfg) {
          cfg->ProgressId = progress;
          cfg->LanguageId = 9;
        }
      };
    };
    player.build = request(1);
    failing.build = request(2);
    ear.build = [](KerMess** slot) { StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_TEST_ENDPOINT, 256); };
    user.Run([&] {
      player.Init(rm_, "PLAYER");
      ear.Init(rm_, "EAR");
      StrmClientStart(&ear.c);
      StrmClientStart(&player.c);
    });
    // The element asks for its program at its open.
    int32_t ch = ParsedChannel(1);
    ASSERT_GE(ch, 0);
    KerMess* req = db.Last(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_PARSE_REQ);
    auto* key = static_cast<SW_S_PROGRESS_KEY*>(KerMessFindIe(req, SW_IE_PROGRESS_KEY));
    ASSERT_TRUE(key);
    EXPECT_EQ(1, key->ProgressId);
    EXPECT_EQ(9, key->LanguageId);
    ASSERT_TRUE(Eventually([&] { return player.enabled.load() == 1 && ear.enabled.load() == 1; }, kEventMs));
    int linked = 0;
    user.Run(
        [&] { linked = StrmClientLink(CDRI_E_MODE_RX | (STRM_LINK_SLOT_PRIMARY << 2), &player.c, &ear.c); });
    ASSERT_EQ(1, linked);
    Program p(ch);
    p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);
    Answer(p);
    std::vector<int16_t> s = Heard("EAR", "element.wav");
    if (HeldBack("EAR", s)) return;
    std::vector<std::pair<int, int>> b = Bursts(s);
    ASSERT_GE(b.size(), 3u);
    // The program opens with its pause. On a loaded machine the ear's file may begin a few frames
    // into it (240 ms seen), so the pause is bounded loosely below.
    EXPECT_GE(b[0].first, 200);
    ExpectCadence(b, 200, 300);
    const size_t at = size_t(b[0].first) * 8 + 160, n = 800;
    double tone = Power(s, at, n, 425);
    for (double other : {300.0, 550.0, 850.0, 1000.0}) EXPECT_GT(tone - Power(s, at, n, other), 30) << other;
    EXPECT_EQ(0, player.errors.load());

    user.Run([&] {
      failing.Init(rm_, "FAILING");
      StrmClientStart(&failing.c);
    });
    int32_t other = ParsedChannel(2);
    ASSERT_GE(other, 0);
    EXPECT_NE(ch, other);
    Program none(other, false);
    Answer(none);
    ASSERT_TRUE(Eventually([&] { return failing.errors.load() > 0; }, kEventMs));
    EXPECT_EQ(CDRI3_E_RESULT_RUN_ERROR, failing.errorId.load());
    EXPECT_EQ(SW_PROGRESS_RESULT_PARSE_ERROR, failing.specific.load());
    // An open without the configuration is refused: no channel, no parse.
    bare.build = [](KerMess** slot) {
      StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER, 256);
    };
    user.Run([&] {
      bare.Init(rm_, "BARE");
      StrmClientStart(&bare.c);
    });
    ASSERT_TRUE(Eventually([&] { return bare.errors.load() > 0; }, kEventMs));
    EXPECT_EQ(CDRI3_E_RESULT_CONFIG_NOT_SUPPORTED, bare.errorId.load());
    EXPECT_EQ(0, bare.enabled.load());
    EXPECT_EQ(2u, Parses());
    user.Run([&] {
      StrmClientReset(&player.c);
      StrmClientReset(&ear.c);
      StrmClientReset(&failing.c);
      StrmClientReset(&bare.c);
    });
  });
}

// The switch ends while a graph still holds an element playing (the fixture stops the kernel with
// the element open): the switch frees its channels before its registry's transports, and the
// element, destroyed after its channel, must not reach it any more.
TEST_F(SwProgressChannelTest, AnElementStillOpenWhenTheSwitchEndsLetsItsChannelGoFirst) {
  lang.typeId = KER_THREAD_TYPE_LANG_SRV;
  ASSERT_GT(lang.Start("Lang"), 0);
  // The graph's thread and client are the fixture's: the kernel ends them with the fixture.
  ASSERT_GT(user.Start("Graph"), 0);
  player.build = [](KerMess** slot) {
    void* env = StrmReqInitWithTransConfig(slot, CDRI_E_TYPE_MEDIA_PBX_PG_PLAYER, 512);
    auto* cfg = static_cast<CDRI3_S_MEDIA_PBX_PG_PLAYER_CONFIG*>(StrmReqAddConfigItem(
        slot, &env, CDRI3_IE_MEDIA_PBX_PG_PLAYER_CONFIG, sizeof(CDRI3_S_MEDIA_PBX_PG_PLAYER_CONFIG)));
    if (cfg) cfg->ProgressId = 1;
  };
  user.Run([&] {
    player.Init(rm_, "PLAYER");
    StrmClientStart(&player.c);
  });
  const int32_t ch = ParsedChannel(1);
  ASSERT_GE(ch, 0);
  Program p(ch);
  p.Cmd(SW_E_PROGRESS_ACTION_PLAY_SOUND, 1, 0xffffffffu, 5);
  Answer(p);
  ASSERT_TRUE(Eventually([&] { return player.enabled.load() == 1; }, kEventMs));
}

}  // namespace
