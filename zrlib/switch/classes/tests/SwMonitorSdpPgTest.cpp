// A monitored real SDP leg end to end on the test cluster: the "SW" thread with its RTP element
// groups (the socket provider's UDP element, the media engine's RTP, codec and processing elements,
// the AV matrix) and the monitor class, the DBItf thread with the SW and FS DB modules and "Fs" on a
// VOICEREC storage. The leg's peer on loopback talks (tests/rtp_noise_peer.py: noise as A-law);
// MONITOR_CHAN_ON_REQ records the leg into the row the SW module made, and the recording is what
// the peer said.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/core/lang/KerLang.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/tests/UdpPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/switch/classes/SwMonitor.h"
#include "zrlib/switch/classes/tests/SwMonitorMessages.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
#include "zrlib/switch/sdp/tests/SwUdpBlock.h"
#include "zrlib/switch/sw/tests/SwRecordingPgFixture.h"
#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"
#include "zrlib/switch/swdb/tests/SwDbTestTables.h"

namespace fsys = std::filesystem;

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, FsDbModuleDesc());
  ApiDbItfModuleRegister(itf, SwDbModuleDesc());
}

namespace {

using namespace swtest;

int32_t Cause(KerMess* m) {
  auto* c = static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE));
  return c ? c->Value : 0;
}
int32_t OwnId(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  return o ? o->Upstream : -1;
}
// The RTP port of the answer's audio line, or 0.
int AnswerPort(KerMess* ind) {
  void* info = ind ? KerMessFindIe(ind, SW_IE_CHANNEL_INFO) : nullptr;
  std::string answer = info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
  size_t at = answer.find("m=audio ");
  return at == std::string::npos ? 0 : atoi(answer.c_str() + at + 8);
}

constexpr int32_t kSdpAddr = 4098;

// The samples of a raw file, or of a WAVE file after its 44-byte header.
std::vector<int16_t> Samples(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t from = b.compare(0, 4, "RIFF") == 0 && b.size() >= 44 ? 44 : 0;
  std::vector<int16_t> v((b.size() - from) / 2);
  if (!v.empty()) std::memcpy(v.data(), b.data() + from, v.size() * 2);
  return v;
}
// Where the first 20 ms with sound begins (the peer's noise is about a quarter of full scale).
size_t FirstSound(const std::vector<int16_t>& s) {
  for (size_t at = 0; at + 160 <= s.size(); at += 160) {
    double e = 0;
    for (size_t i = at; i < at + 160; ++i) e += double(s[i]) * s[i];
    if (std::sqrt(e / 160) > 2000) return at;
  }
  return s.size();
}

// The best normalised correlation of n samples of `heard` from `at` with `said`, over every lag.
double BestCorrelation(const std::vector<int16_t>& heard, size_t at, size_t n,
                       const std::vector<int16_t>& said) {
  if (at + n > heard.size() || said.size() < n) return 0;
  double hh = 0;
  for (size_t i = 0; i < n; ++i) hh += double(heard[at + i]) * heard[at + i];
  double best = 0;
  for (size_t lag = 0; lag + n <= said.size(); ++lag) {
    double hs = 0, ss = 0;
    for (size_t i = 0; i < n; ++i) {
      hs += double(heard[at + i]) * said[lag + i];
      ss += double(said[lag + i]) * said[lag + i];
    }
    if (hh > 0 && ss > 0) best = std::max(best, hs / std::sqrt(hh * ss));
  }
  return best;
}

// Where the longest stretch of `heard` from `from` on begins that follows `said` sample for sample
// (20 ms pieces, each the piece of `said` right after the one before at a correlation of 0.95 or
// more), and its length. The receiving side has a short buffer: packets late by more than it holds
// (a busy machine starves the peer or the media threads) leave a gap of silence or shift the audio
// by a few samples, and the recording follows the peer again after it.
std::pair<size_t, size_t> SteadyStretch(const std::vector<int16_t>& heard, size_t from,
                                        const std::vector<int16_t>& said) {
  constexpr size_t kPiece = 160;
  if (said.size() < kPiece) return {from, 0};
  auto correlation = [&](size_t at, size_t lag) {
    double hs = 0, hh = 0, ss = 0;
    for (size_t i = 0; i < kPiece; ++i) {
      hs += double(heard[at + i]) * said[lag + i];
      hh += double(heard[at + i]) * heard[at + i];
      ss += double(said[lag + i]) * said[lag + i];
    }
    return hh > 0 && ss > 0 ? hs / std::sqrt(hh * ss) : 0;
  };
  std::pair<size_t, size_t> best{from, 0};
  size_t start = from, lag = 0;
  bool inStep = false;
  for (size_t at = from; at + kPiece <= heard.size(); at += kPiece) {
    if (inStep && lag + kPiece <= said.size() && correlation(at, lag) >= 0.95) {
      lag += kPiece;
      if (at + kPiece - start > best.second) best = {start, at + kPiece - start};
      continue;
    }
    // Out of step: where in what was said this piece is, if anywhere (a silent piece is nowhere).
    inStep = false;
    if (std::all_of(heard.begin() + long(at), heard.begin() + long(at + kPiece),
                    [](int16_t v) { return v == 0; }))
      continue;
    for (size_t l = 0; l + kPiece <= said.size() && !inStep; ++l)
      if (correlation(at, l) >= 0.95) inStep = true, start = at, lag = l + kPiece;
    if (inStep && kPiece > best.second) best = {start, kPiece};
  }
  return best;
}

// "<day>/vr_<day>-hh-mm-ss-uuuuuu_7__100_.pcm" (or ".wav"): the long name of call reference 7,
// caller 100 and no called number, with the storage's date and time expanded.
bool RecordingName(const std::string& name) {
  auto digits = [&](size_t at, size_t n) {
    return at + n <= name.size() &&
           std::all_of(name.begin() + long(at), name.begin() + long(at + n), [](char c) { return isdigit(c); });
  };
  const std::string day = name.substr(0, 10);
  const bool dayOk = digits(0, 4) && name[4] == '-' && digits(5, 2) && name[7] == '-' && digits(8, 2);
  const std::string time = name.substr(0, 10) + "/vr_" + day;
  if (!dayOk || name.compare(0, time.size(), time) != 0) return false;
  size_t at = time.size();
  for (size_t n : {2, 2, 2, 6}) {
    if (name.size() <= at || name[at] != '-' || !digits(at + 1, n)) return false;
    at += 1 + n;
  }
  const std::string rest = name.substr(at);
  return rest == "_7__100_.pcm" || rest == "_7__100_.wav";
}

class SwMonitorSdpPgTest : public SwRecordingPgFixture {
 protected:
  pstest::Double lang;
  KER_T_HANDLE sock = 0;
  int base = 0;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    base = swudp::ClaimedPorts(650 * 20);
    ASSERT_GT(base, 0);
    SwMonitorRegister();
    SwSdpChannelRegister();
    SwRtpRegisterMediumClasses();
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    kernelInitHook_ = RegisterProviderState;
    ASSERT_NO_FATAL_FAILURE(PrepareStorage(&kFixture, SwDbTestTables(), "/tmp/sw-mon-sdp-XXXXXX"));
    ASSERT_TRUE(pstest::Eventually(
        [] { return NetPvdStateGet() && NetPvdLocalAddrNext(NetPvdStateGet(), nullptr); }));
    moreTypes = {{CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                 {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                 {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
                 {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
                 {CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate}};
    beforeSwitch = [this] {
      KerThreadDesc d;
      NetDnsThreadDesc(&d);
      ASSERT_GT(KerThreadCreate(&d), 0);
      NetPvdSockThreadDesc(&d);
      sock = KerThreadCreate(&d);
      ASSERT_GT(sock, 0);
      ASSERT_TRUE(pstest::Eventually([&] { return KerThreadIsReady(sock) != 0; }));
      // With the language server found too the switch runs its start-up: its providers register.
      lang.typeId = KER_THREAD_TYPE_LANG_SRV;
      ASSERT_GT(lang.Start("Lang"), 0);
    };
    ASSERT_NO_FATAL_FAILURE(StartThreads("SwMonSdp"));
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.PortFlags = 27;
    cfg.VirtAddr = kSdpAddr;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", base, base + 9));
    std::string error;
    KerMess* m = SwSdpLegPortUpdateReq(cfg, client.handle, &error);
    ASSERT_NE(m, nullptr) << error;
    Send(m);
  }
  void TearDown() override {
    SwRecordingPgFixture::TearDown();
    NetPvdSetCollectors(nullptr);
    SwChannelSetSdpClass(nullptr);
    SwSdpChannelSetMediumClass(SW_MEDIA_AUDIO, nullptr);
    SwSdpChannelSetMediumClass(SW_MEDIA_VIDEO, nullptr);
  }
  // An SDP leg answering the peer's PCMA offer; its allocation's answer.
  KerMess* AllocSdp(int32_t cr, uint32_t peerPort) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1024);
    int32_t ref = cr, addr = kSdpAddr;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
    auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
    sel->Type = SW_SDP_CHANNEL_TYPE_RECV_OFFER;
    sel->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
    KerMess* parsed = SwSdpLegParse(
        SwSdpOffer("m=audio " + std::to_string(peerPort) + " RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n"),
        nullptr);
    EXPECT_NE(parsed, nullptr);
    void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
    KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
    KerIeFree(s);
    KerMessRelease(parsed);
    const size_t n = client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) + 1;
    Send(m);
    if (!client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n)) return nullptr;
    return client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[n - 1];
  }
  // The peer at peerPort says three seconds of noise to the leg's port, written to `said` as well.
  void Talk(uint32_t peerPort, int legPort, const fsys::path& said) {
    FILE* peer = popen(("python3 " SW_CLASSES_TESTS_DIR "/rtp_noise_peer.py " + std::to_string(peerPort) +
                        " " + std::to_string(legPort) + " 3 " + said.string())
                           .c_str(),
                       "r");
    ASSERT_NE(peer, nullptr);
    char line[16] = {};
    EXPECT_TRUE(fgets(line, sizeof line, peer) && std::string(line) == "ready\n");
    EXPECT_TRUE(fgets(line, sizeof line, peer) && std::string(line) == "done\n");
    pclose(peer);
  }
  size_t Errors() {
    return cp.Count(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_ERROR_IND);
  }
  // The storages open only once the FS module announced them: a monitor that starts before that
  // fails with MONITOR_CHAN_ERROR_IND and is asked for again. The running recording's row id.
  std::string Monitor(int32_t cr, int32_t channel) {
    std::string id;
    for (int attempt = 0; attempt < 200 && id.empty(); ++attempt) {
      const size_t errors = Errors();
      KerMessSendFrom(MonitorOnReq(cr, channel, 0, "100"), sw, cp.handle);
      const bool settled = pstest::Eventually([&] {
        if (Errors() > errors) return true;
        std::string row = Value("select Id||'|'||FullName from FS_FILE order by Id desc limit 1");
        if (row.empty() || !fsys::exists(folder / "rec" / row.substr(row.find('|') + 1))) return false;
        id = row.substr(0, row.find('|'));
        return true;
      });
      if (!settled) return "";
      if (id.empty()) usleep(50000);
    }
    return id;
  }
};

// The leg's peer says three seconds of noise while the leg is recorded: the row is named after the
// call reference and the caller with no called number, and a second of the recording follows what
// the peer said sample for sample and correlates with it at 0.95 or more.
TEST_F(SwMonitorSdpPgTest, TheRecordingOfASdpLegIsWhatItsPeerSaid) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const uint32_t peerA = uint32_t(base + 10), peerB = uint32_t(base + 11);
  KerMess* a = AllocSdp(1, peerA);
  KerMess* b = AllocSdp(2, peerB);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Cause(a), 0);
  ASSERT_EQ(Cause(b), 0);
  const int32_t ida = OwnId(a), idb = OwnId(b);
  for (auto [src, dst] : {std::pair{ida, idb}, std::pair{idb, ida}}) ASSERT_TRUE(Connect(src, dst));
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, 2));
  int portA = 0;
  for (KerMess* ind : client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
    if (OwnId(ind) == ida) portA = AnswerPort(ind);
  ASSERT_GT(portA, 0);
  ASSERT_TRUE(pstest::Eventually([&] { return rtptest::UdpPortBound(uint32_t(portA)); }));

  const std::string id = Monitor(1, ida);
  ASSERT_FALSE(id.empty()) << "the recording never ran";
  const std::string name = Value("select FullName from FS_FILE where Id=" + id);
  EXPECT_TRUE(RecordingName(name)) << name;
  const fsys::path said = folder / "said.raw", file = folder / "rec" / name;
  // A busy machine may keep the receiving side from a steady second in one take (see
  // SteadyStretch; its correcting buffer may also stretch what it heard for a while): the peer
  // says the same noise again, at most three times, until the recording holds such a second.
  for (int take = 0; take < 3; ++take) {
    const uintmax_t before = fsys::exists(file) ? fsys::file_size(file) : 0;
    ASSERT_NO_FATAL_FAILURE(Talk(peerA, portA, said));
    ASSERT_TRUE(pstest::Eventually([&] { return fsys::file_size(file) >= before + 2 * 16000; }))
        << fsys::file_size(file);
    const std::vector<int16_t> sofar = Samples(file), spoken = Samples(said);
    if (SteadyStretch(sofar, FirstSound(sofar), spoken).second >= 8000) break;
  }
  const size_t errors = Errors();
  KerMessSendFrom(
      [] {
        KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_MONITOR_CHAN_OFF_REQ, 64);
        int32_t cr = 1;
        KerMessAddIe(&m, &cr, CP_IE_CR, 4);
        return m;
      }(),
      sw, cp.handle);
  EXPECT_TRUE(pstest::Eventually([&] {
    return Value("select Size from FS_FILE where Id=" + id) == std::to_string(fsys::file_size(file));
  }));
  EXPECT_EQ(Errors(), errors);
  const std::vector<int16_t> heard = Samples(file), spoken = Samples(said);
  // A second of what was heard, in step with what was said.
  const auto [at, length] = SteadyStretch(heard, FirstSound(heard), spoken);
  ASSERT_GE(length, 8000u) << "from " << at << " of " << heard.size();
  EXPECT_GE(BestCorrelation(heard, at, 8000, spoken), 0.95);
}

}  // namespace
