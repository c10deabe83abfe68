// Mixers on the real AV matrix: the "SW" thread with the resource manager and a media provider
// thread offering MEDIA_AV_MATRIX and MEDIA_AUDIO_GENERATOR. A fixture channel class on an ENDPOINT
// port stands in for the endpoint channels of later work: its audio medium mixes and offers a real
// generator as its mixer port. Connected channels share one mixer "MX<n>", which takes a channel
// id, opens the matrix once and links the members' generators to it; a matrix that fails sets
// MEDIA_MATRIX_ERROR on each member with one CHANNEL_MEDIA_ERROR_IND per channel, and the next
// member opens it again under the same name.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwRecorder.h"
#include "zrlib/switch/sw/SwThread.h"
#include "zrlib/switch/sw/tests/SwFixtureClass.h"
#include "zrlib/switch/sw/tests/SwMatrixFixture.h"

using pstest::Double;
using pstest::Eventually;
using namespace swtest;

namespace {

// ---- the media provider: the real matrix, which refuses to open while g_refuseMatrix is set ----
std::atomic<bool> g_refuseMatrix{false};
StrmPvdTrans* Matrix(StrmResource* r, KerMess** request, uint32_t* resultId) {
  if (g_refuseMatrix) return MediaElementRefuse(resultId, r->Type, 8);
  return MediaAvMatrixCreate(r, request, resultId);
}


int32_t Own(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  return o ? o->Upstream : INT32_MIN;
}

class SwMixerTest : public SwMatrixFixture {
 protected:
  void SetUp() override {
    g_refuseMatrix = false;
    g_startAnswers = 0;
    g_startRefused = 0;
    SwChannelSetEndpointClass(&kFixture);
    strmtest::StrmTest::SetUp();
    StartSwitch({CDRI_E_TYPE_MEDIA_AV_MATRIX, Matrix},
                {CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR, MediaAudioGenCreate});
  }
  void TearDown() override {
    StopSwitch();
    strmtest::StrmTest::TearDown();
    SwChannelSetEndpointClass(nullptr);
  }
  // A channel of the fixture class; its id.
  int32_t Alloc(int32_t cr) {
    size_t n = client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    int32_t addr = 4097;
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
    Send(m);
    if (!client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n)) return INT32_MIN;
    return Own(client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[n - 1]);
  }
  // wait: for the answer (a connection to a failed medium stays inactive and is never answered).
  void Connect(int32_t a, int32_t b, bool wait = true) {
    size_t n = client.Count(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
    SW_S_REF_CHANNEL s{}, d{};
    s.ChannelId = {a, a};
    d.ChannelId = {b, b};
    KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
    KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
    Send(m);
    if (wait) {
      ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, n));
    }
  }
  Seen Probe(int32_t id) {
    int before = g_probes;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, kProbe, 32);
    SW_S_CHANNEL own{id, id};
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    Send(m);
    EXPECT_TRUE(Eventually([&] { return g_probes > before; }));
    std::lock_guard<std::mutex> l(g_seenLock);
    return g_seen[id];
  }
  // Waits until the channel's mixer is enabled with the channel's generator linked.
  bool Mixing(int32_t id) {
    return Eventually([&] {
      Seen s = Probe(id);
      return s.enabled && (s.flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) && s.portLinked;
    });
  }
  // Asks the channel to record to the storage service and path.
  void Record(int32_t id, int32_t service, const char* path) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, kRecord, 128);
    SW_S_CHANNEL own{id, id};
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    KerMessAddIe(&m, &service, FS_IE_LOG_STORAGE_SERVICE, 4);
    KerMessAddStr(&m, FS_IE_PATH, path);
    Send(m);
  }
  // The recorder reports so far, as {what, result}.
  std::vector<std::pair<int32_t, int32_t>> Reports() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (KerMess* m : client.Of(KER_MESS_GROUP_SW, kRecorderReport)) {
      auto* v = static_cast<int32_t*>(KerMessFindIe(m, SW_IE_RESULT));
      out.emplace_back(v[0], v[1]);
    }
    return out;
  }
  size_t MediaErrors() { return client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND); }
};

TEST_F(SwMixerTest, ConnectedChannelsShareOneMixerThatTakesAChannelIdAndOpensTheMatrix) {
  int32_t a = Alloc(1), b = Alloc(2);
  ASSERT_EQ(b, a + 1);
  Connect(a, b);
  ASSERT_TRUE(Mixing(a));
  ASSERT_TRUE(Mixing(b));
  Seen sa = Probe(a), sb = Probe(b);
  EXPECT_EQ(sa.mixer, sb.mixer);
  EXPECT_EQ(sa.mixer, b + 1);  // the mixer used up one channel id
  EXPECT_EQ("MX" + std::to_string(b + 1), sa.name);
  EXPECT_EQ(2, sa.members);
  EXPECT_EQ(4u, sa.users);  // two weights and two generators
  EXPECT_EQ(0, sa.result);
  EXPECT_EQ(b + 2, Alloc(3));
  EXPECT_EQ(0u, MediaErrors());
}

TEST_F(SwMixerTest, AFailedMatrixFailsEachMemberOnceAndTheNextMemberOpensItAgain) {
  g_refuseMatrix = true;
  int32_t a = Alloc(1), b = Alloc(2);
  Connect(a, b);
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND, 2));
  std::vector<int32_t> failed;
  for (KerMess* m : client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND)) failed.push_back(Own(m));
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<int32_t>{a, b}));
  for (int32_t id : {a, b}) {
    Seen s = Probe(id);
    EXPECT_EQ(SW_RESULT_MEDIA_MATRIX_ERROR, s.result) << id;
    EXPECT_FALSE(s.flags & SW2_CHANNEL_MEDIA_FLAG_MXRDY) << id;
    EXPECT_EQ(b + 1, s.mixer) << id;
  }

  // The next member opens the matrix again, under the same name; the failed members keep their
  // result and are not told again.
  g_refuseMatrix = false;
  int32_t c = Alloc(3);
  Connect(c, a, false);
  ASSERT_TRUE(Mixing(c));
  Seen sc = Probe(c);
  EXPECT_EQ("MX" + std::to_string(b + 1), sc.name);
  EXPECT_EQ(3, sc.members);
  EXPECT_EQ(0, sc.result);
  EXPECT_EQ(SW_RESULT_MEDIA_MATRIX_ERROR, Probe(a).result);
  EXPECT_EQ(2u, MediaErrors());
}

// A file writer that cannot open (here: no storage at all) ends the recording with
// RESOURCE_ERROR (17); a start while one runs is refused, and after the end a new start runs.
TEST_F(SwMixerTest, ARecordingWhoseFileCannotOpenEndsWith17AndCanBeStartedAgain) {
  int32_t a = Alloc(1), b = Alloc(2);
  Connect(a, b);
  ASSERT_TRUE(Mixing(a));
  Record(a, 5, "rec/a.wav");
  Record(a, 5, "rec/again.wav");
  ASSERT_TRUE(Eventually([&] { return g_startAnswers >= 2; }));
  // The second start is refused while the first runs; on a busy machine the first may already have
  // failed and ended, and the second then runs and ends with its own report. Either way each start
  // gives exactly one outcome.
  ASSERT_TRUE(Eventually([&] { return g_startRefused.load() + int(Reports().size()) == 2; }));
  const size_t reports = Reports().size();
  for (const auto& report : Reports()) EXPECT_EQ(std::make_pair(1, int32_t(SW_RESULT_RESOURCE_ERROR)), report);
  Record(a, 5, "rec/b.wav");
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, kRecorderReport, reports + 1));
  EXPECT_EQ(2 - int(reports), g_startRefused.load());
  EXPECT_EQ(std::make_pair(1, int32_t(SW_RESULT_RESOURCE_ERROR)), Reports()[reports]);
  // The channel's reference of each recording went back: the channel still frees.
  Seen s = Probe(a);
  EXPECT_EQ(0, s.result);
}

// A subscriber of the built-in SS port records its DN stream on request; a file writer that cannot
// open (no file provider here) ends each start with one CHANNEL_STOP_RECORD_IND carrying 17 and the
// subscriber's CR, and a new start runs again.
TEST_F(SwMixerTest, AnSsSubscriberRecordingThatCannotOpenItsFileEndsWith17) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
  int32_t cr = 9, addr = 0x80000;
  KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
  KerMessAddIe(&m, &cr, CP_IE_CR, 4);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  SW_S_CHANNEL_SELECT_INFO* si =
      SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_SS, sizeof(SW_S_CHANNEL_SELECT_SS));
  SW_S_CHANNEL_SELECT_SS ss{};
  ss.AttachMode = 3;
  ss.CnfBridgeId = -1;
  memcpy(si->Spec, &ss, sizeof ss);
  Send(m);
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, 1));
  int32_t id = Own(client.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF));
  ASSERT_NE(id, INT32_MIN);
  for (size_t n : {1, 2}) {
    KerMess* rec = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_START_RECORD_REQ, 128);
    SW_S_CHANNEL own{id, id};
    int32_t service = 5;
    KerMessAddIe(&rec, &own, SW_IE_OWN_CHANNEL, sizeof own);
    KerMessAddIe(&rec, &service, FS_IE_LOG_STORAGE_SERVICE, 4);
    KerMessAddStr(&rec, FS_IE_PATH, "rec/ss.pcm");
    Send(rec);
    ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_STOP_RECORD_IND, n));
    KerMess* ind = client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_STOP_RECORD_IND)[n - 1];
    auto* result = static_cast<int32_t*>(KerMessFindIe(ind, SW_IE_RESULT));
    auto* indCr = static_cast<int32_t*>(KerMessFindIe(ind, CP_IE_CR));
    ASSERT_TRUE(result && indCr);
    EXPECT_EQ(*result, SW_RESULT_RESOURCE_ERROR);
    EXPECT_EQ(*indCr, cr);
    EXPECT_EQ(Own(ind), id);
    EXPECT_FALSE(KerMessFindIe(ind, FS_IE_FILE_PROPS)) << "no file, no properties";
  }
  EXPECT_EQ(client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_START_RECORD_CONF), 0u);
}

// The matrix request: the port's jitter-buffer settings where they are set, 60 and 200 ms else,
// both format detections.
TEST_F(SwMixerTest, TheMatrixRequestTakesTheSetLatenciesAndTheDefaultsElse) {
  struct Case {
    int32_t delay, depth;
    uint32_t latency, maxLatency;
  } cases[] = {{-1, -1, 60, 200}, {40, -1, 40, 200}, {-1, 300, 60, 300}, {80, 400, 80, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay) + "/" + std::to_string(c.depth));
    SwMixer mx{};
    mx.Latency = c.delay;
    mx.MaxLatency = c.depth;
    KerMess* request = nullptr;
    SwMixerBuildRequest(&mx, &request);
    ASSERT_TRUE(request);
    auto* type = static_cast<int32_t*>(KerMessFindIe(request, CDRI3_IE_TYPE));
    ASSERT_TRUE(type);
    EXPECT_EQ(CDRI_E_TYPE_MEDIA_AV_MATRIX, *type);
    void* ie = StrmReqFindConfig(&request, CDRI3_IE_MEDIA_AV_MATRIX_CONFIG);
    ASSERT_TRUE(ie && KerIeHeader(ie)->Len >= int32_t(sizeof(CDRI3_S_MEDIA_AV_MATRIX_CONFIG)));
    auto* config = static_cast<CDRI3_S_MEDIA_AV_MATRIX_CONFIG*>(ie);
    EXPECT_EQ(3u, config->Flags);
    EXPECT_EQ(c.latency, config->Latency);
    EXPECT_EQ(c.maxLatency, config->MaxLatency);
    KerMessRelease(request);
  }
}

}  // namespace
