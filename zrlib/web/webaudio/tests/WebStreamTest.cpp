// The web proxy's audio sessions: the body format and direction rules on their own, then end to end
// with the "WebProxy" thread making a session per request (curl and ffmpeg as browsers, the python
// HTTP peer as the backend) and a user that opens each announced session and takes or sends audio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/web/http/HttpParser.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/tests/AudioMeasure.h"
#include "zrlib/sec/sec/tests/FltFixture.h"
#include "zrlib/web/webaudio/NetWebStream.h"
#include "zrlib/web/webm/Webm.h"
#include "zrlib/web/webproxy/WebProxy.h"
#include "zrlib/web/webproxy/WebProxyRules.h"

extern char** environ;

KerMess* Parsed(const std::string& text);  // ParsedMessage.cpp

namespace {

using flttest::FltTest;

// Coded frames a session's user sends one per message (set before the user is ready).
std::vector<std::string> g_userFrames;

// When set (before the upload), the sessions' Opus decoders announce their output as soon as they
// are enabled and linked, before their input does: the announcement then reaches the session's
// stream side before the session's own enable.
std::atomic<bool> g_eagerDecoder{false};
MediaCodecElementClassOps g_eagerOpusOps;
int (*g_opusEnable)(StrmObj*) = nullptr;

int EagerOpusEnable(StrmObj* o) {
  int r = g_opusEnable(o);
  StrmDataPathRxActivate(&StrmDualOfObj(o)->Primary);
  return r;
}

StrmPvdTrans* TestOpusFactory(StrmResource* resource, KerMess** request, uint32_t* resultId) {
  StrmPvdTrans* t = MediaOpusFactory(resource, request, resultId);
  if (!t || !g_eagerDecoder) return t;
  static std::once_flag once;
  std::call_once(once, [t] {
    g_eagerOpusOps = *reinterpret_cast<const MediaCodecElementClassOps*>(t->Object->ClassOps);
    g_opusEnable = g_eagerOpusOps.Dual.Obj.Enable;
    g_eagerOpusOps.Dual.Obj.Enable = EagerOpusEnable;
  });
  t->Object->ClassOps = &g_eagerOpusOps.Dual.Obj;
  return t;
}

// The audio frames of a WebM file, read by our reader.
std::vector<std::string> WebmFrames(const std::string& bytes) {
  static std::vector<std::string>* out;
  std::vector<std::string> frames;
  out = &frames;
  WebmReaderOps ops{};
  ops.AudioFrame = [](WebmReader*, const uint8_t* data, uint32_t len) {
    out->emplace_back(reinterpret_cast<const char*>(data), len);
    return len;
  };
  WebmReader r;
  WebmReaderInit(&r, &ops, nullptr);
  WebmReaderFeed(&r, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
  WebmReaderFree(&r);
  return frames;
}

std::string FormatText(const MEDIA_S_AUDIO_CODEC_FORMAT& x) {
  return std::to_string(x.Base.SampleFormat) + " " + std::to_string(x.Base.ChannelLayout) + " " +
         std::to_string(x.Base.SampleRate) + " " + std::to_string(x.Coding) + " " + std::to_string(x.BitRate) + " " +
         std::to_string(x.PacketTime);
}

struct FormatRow {
  const char* Name;
  const char* ContentType;
  int Found;
  MEDIA_S_AUDIO_CODEC_FORMAT Format;
};

TEST(NetWebStreamFormat, TheContentTypeGivesTheBodyFormatOrRefusesTheRequest) {
  const int32_t S16 = MEDIA_E_SAMPLE_FORMAT_S16, MONO = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO,
                STEREO = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  const FormatRow rows[] = {
      {"L16 with rate and channels", "audio/L16; rate=8000; channels=1", 1, {{S16, MONO, 8000}, MEDIA_E_AUDIO_CODING_PCM, -1, -1}},
      {"L16 alone", "audio/L16", 1, {{S16, MONO, 48000}, MEDIA_E_AUDIO_CODING_PCM, -1, -1}},
      {"x-ulaw", "audio/x-ulaw", 1, {{S16, MONO, 8000}, MEDIA_E_AUDIO_CODING_G711_ULAW, -1, -1}},
      {"mpeg", "audio/mpeg", 1, {{S16, STEREO, 44100}, MEDIA_E_AUDIO_CODING_MP3, -1, -1}},
      {"webm", "audio/webm", 1, {{S16, STEREO, 48000}, MEDIA_E_AUDIO_CODING_OPUS, -1, -1}},
      {"not audio", "text/plain", 0, {{-1, -1, -1}, -1, -1, -1}},
      {"an audio subtype without a format", "audio/ogg", -1, {{-1, -1, -1}, -1, -1, -1}},
  };
  for (const FormatRow& row : rows) {
    SCOPED_TRACE(row.Name);
    KerMess* m = Parsed(std::string("POST /up HTTP/1.1\r\nHost: p\r\nContent-Type: ") + row.ContentType +
                        "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(m, nullptr);
    MEDIA_S_AUDIO_CODEC_FORMAT f;
    int32_t subtype;
    EXPECT_EQ(row.Found, NetWebStreamBodyFormat(KerMessFindIe(m, HTTP_IE_MSG_HF_CONTENT_TYPE), &f, &subtype));
    EXPECT_EQ(FormatText(row.Format), FormatText(f));
    KerMessRelease(m);
  }
}

TEST(NetWebStreamFormat, TheOwnerAndDirectionWordsGiveTheMode) {
  const struct {
    int32_t Owner;
    const char* Words;
    int32_t Mode;
  } rows[] = {
      {NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "", CDRI_E_MODE_RX},
      {NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION, "", CDRI_E_MODE_TX},
      {NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION, "/talk/sendrecv", CDRI_E_MODE_RXTX},
      {NET_E_WEB_PROXY_RULE_OWNER_STREAM_SOURCE, "/mic/send", CDRI_E_MODE_RX},
      {NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION, "/speaker/recv", CDRI_E_MODE_TX},
      {NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION, "/none", CDRI_E_MODE_NONE},
      {NET_E_WEB_PROXY_RULE_OWNER_DEFAULT, "/send", CDRI_E_MODE_NONE},
  };
  for (const auto& row : rows) EXPECT_EQ(row.Mode, NetWebStreamMode(row.Owner, row.Words)) << row.Words;
  EXPECT_EQ(2000, NetWebStreamKeepAlive(3000));
  EXPECT_EQ(666, NetWebStreamKeepAlive(1000));
}

TEST(NetWebStreamFormat, ThePacingTickCountsFramesByTheClockAndRefusesATimeShift) {
  const struct {
    const char* Name;
    int32_t Rate;
    uint32_t Base;                // the time base (ms)
    std::vector<uint32_t> Ticks;  // the clock at each tick (ms)
    std::vector<int> Results;
    uint64_t Frames;  // in all
  } rows[] = {
      {"20 ms ticks at 8 kHz", 8000, 1000, {1020, 1040, 1060}, {0, 0, 0}, 480},
      {"44.1 kHz keeps the remainder", 44100, 1000, {1007, 1014, 1021}, {0, 0, 0}, 926},  // 21 ms: 926.1
      {"a tick 1500 ms late, then on time", 8000, 1000, {2500, 2520}, {-1, 0}, 160},
      {"a tick 1500 ms early, then on time", 8000, 2000, {500, 520}, {-1, 0}, 160},
      {"the clock wraps", 8000, 0xFFFFFFF6u, {10}, {0}, 160},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    uint32_t base = row.Base;
    uint64_t remainder = 0, total = 0;
    for (size_t i = 0; i < row.Ticks.size(); ++i) {
      uint64_t frames = 0;
      EXPECT_EQ(row.Results[i], NetWebStreamFramesDue(row.Ticks[i], row.Rate, &base, &remainder, &frames)) << i;
      total += frames;
    }
    EXPECT_EQ(row.Frames, total);
  }
}

bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::vector<int16_t> Tone(int32_t rate, double seconds, double hz) {
  std::vector<int16_t> x(size_t(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) x[i] = int16_t(8000 * std::sin(2 * M_PI * hz * double(i) / rate));
  return x;
}

std::string Bytes(const std::vector<int16_t>& x) {
  return std::string(reinterpret_cast<const char*>(x.data()), x.size() * 2);
}

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> x(bytes.size() / 2);
  memcpy(x.data(), bytes.data(), x.size() * 2);
  return x;
}

// The proxy thread with the sessions of this module, the python backend, and the owner of the
// sessions: a NET_WEB_STREAM transport opened at the proxy whose announced children the user opens
// with the session configuration of the test.
class WebStreamTest : public FltTest {
 protected:
  KER_T_HANDLE proxy_ = 0;
  pid_t backend_ = -1;
  int backendPort_ = 0, port_ = 0;
  std::string dir_;
  CDRI3_S_NET_WEB_STREAM_CONFIG session_{};
  std::string sessionSends_;
  std::atomic<flttest::TlsEp*> child_{nullptr};  // the session's user (set on the user thread)
  flttest::TlsEp* Child() { return child_.load(); }
  std::atomic<int> offers_{0};
  std::mutex announcedMu_;
  MEDIA_S_AUDIO_CODEC_FORMAT announced_{};  // the body format of the last session offered; guarded by announcedMu_
  MEDIA_S_AUDIO_CODEC_FORMAT Announced() {
    std::lock_guard<std::mutex> g(announcedMu_);
    return announced_;
  }

  // The decoders and the resampler of the sessions' chains, on a provider thread of their own.
  strmtest::Runner codecs_;
  StrmRegistry codecRegistry_{};
  MediaFfmpegBlock ffmpeg_{};
  StrmSimpleProvider* opus_ = nullptr;

  void StartCodecs() {
    codecs_.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&codecRegistry_, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&codecRegistry_, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(codecs_.Start("Codecs"), 0);
    codecs_.Run([this] {
      StrmRegistryInit(&codecRegistry_, this, nullptr);
      StrmRegistrySetRm(&codecRegistry_, rm_);
      MediaFfmpegInit(&ffmpeg_, &codecRegistry_);
      opus_ = MediaElementRegister(&codecRegistry_, CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, TestOpusFactory);
    });
    // Registered at the resource manager once a resampler can be opened through it.
    const MEDIA_S_AUDIO_FORMAT a{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000},
        b{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 16000};
    flttest::TlsEp& probe = NewEp("Probe", [a, b](KerMess** slot) { StrmReqBuildResampler(slot, &a, &b); });
    StartEp(probe);
    ASSERT_TRUE(Eventually([&] { return log_.Joined().find("Probe:enabled") != std::string::npos; }, strmtest::kWaitMs))
        << log_.Joined();
    StopEp(probe);
  }
  void StopCodecs() {
    if (!codecs_.handle) return;
    codecs_.Run([this] {
      MediaFfmpegExit(&ffmpeg_);
      MediaElementUnregister(opus_);
      StrmRegistryDestroy(&codecRegistry_);
    });
  }

  void SetUp() override {
    FltTest::SetUp();
    StartCodecs();
    dir_ = sectest::TempDir();
    KerThreadDesc d;
    WebProxyThreadDesc(&d);
    static WebProxyInit init{nullptr, NetWebStreamCreateChild};
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    proxy_ = KerThreadCreate(&d);
    ASSERT_GT(proxy_, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(proxy_); }, strmtest::kWaitMs));
    for (int attempt = 0; attempt < 5 && backend_ <= 0; ++attempt) {
      backendPort_ = zrtest::FreeLoopbackPort();
      std::string port = std::to_string(backendPort_), log = dir_ + "/backend" + port + ".log";
      const char* argv[] = {"python3", HTTP_PEER_SCRIPT, port.c_str(), log.c_str(), nullptr};
      ASSERT_EQ(0, posix_spawnp(&backend_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ));
      bool exited = false;
      Eventually([&] { return Listening(backendPort_) || (exited = waitpid(backend_, nullptr, WNOHANG) == backend_); },
                 strmtest::kWaitMs);
      if (exited) backend_ = -1;
    }
    ASSERT_TRUE(Listening(backendPort_));
    session_ = {0, NET_E_WEB_PROXY_RULE_OWNER_DEFAULT, MEDIA_E_CLOCK_MODE_UNSYNC, 80, -1, {{-1, -1, -1}, -1, -1, -1}, -1};
    flttest::TlsEp& owner = NewEp("Owner", [](KerMess** slot) { StrmReqBuildWebStream(slot); });
    owner.acceptChild = [this](KerMess* ind) {
      ++offers_;
      if (auto* f = static_cast<MEDIA_S_AUDIO_CODEC_FORMAT*>(Cdri3MessPropsFind(ind, MEDIA_IE_AUDIO_CODEC_FORMAT))) {
        std::lock_guard<std::mutex> g(announcedMu_);
        announced_ = *f;
      }
      eps_.push_back(std::make_unique<flttest::TlsEp>());
      flttest::TlsEp* e = eps_.back().get();
      CDRI3_S_NET_WEB_STREAM_CONFIG config = session_;
      e->build = [config](KerMess** slot) { *StrmReqBuildWebStream(slot) = config; };
      e->toSend = sessionSends_;
      e->Init(rm_, &log_, "Session");
      // The end of an upload's body: the user closes the session, which answers the browser.
      e->ops.Endpoint.EmptyRequest = [](StrmEndpoint* ep) {
        StrmClientStop(&ep->Client);
        return 0;
      };
      if (!g_userFrames.empty())
        e->ops.Endpoint.Ready = [](StrmEndpoint* ep) {
          for (const std::string& f : g_userFrames) {
            uint8_t* data;
            KerMess* m = StrmDataPathNewData(&ep->Path, &data, uint32_t(f.size()), 0);
            memcpy(data, f.data(), f.size());
            StrmDataPathRxSend(&ep->Path, m, STRM_TRACE_NONE);
          }
          flttest::TlsEp::Of(ep)->Log("ready");
          return 0;
        };
      // The play state the session reports (PLAYING 1, BUFFERING 2).
      e->ops.Endpoint.Client.Control = [](StrmClient* c, KerMess* m) {
        CDRI3_S_TRACE_RESULT* r = nullptr;
        Cdri3MessResultGet(m, &r);
        if (r && r->Id == CDRI3_E_RESULT_OK) flttest::TlsEp::Of(c)->Log("status:" + std::to_string(r->TypeSpecificId));
        return 0;
      };
      child_ = e;
      return &e->ep.Client;
    };
    StartEp(owner);
    Wait("Owner:enabled");
  }
  void TearDown() override {
    StopCodecs();
    FltTest::TearDown();
    g_userFrames.clear();  // the users that sent them ended with the kernel
    g_eagerDecoder = false;
    if (backend_ > 0) {
      kill(backend_, SIGTERM);
      waitpid(backend_, nullptr, 0);
    }
  }

  // pagePath: a further path the backend answers through the proxy (a page of the proxy's origin).
  void Configure(int32_t owner, const std::string& path, int backendPort = 0, const std::string& pagePath = "") {
    port_ = zrtest::FreeLoopbackPort();
    KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_UPDATE_IND, 1024);
    NET_S_PVD_WEB_PROXY_CONFIG config{1, 64, port_, 0, 0, 3, 1 | 4};
    KerMessAddIe(&m, &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
    NET_S_PVD_ADDR_BIND bind{1, {}};
    NetAddrFromText(&bind.IpAddr, "127.0.0.1", -1);
    KerMessAddIe(&m, &bind, NET_IE_PVD_WEB_PROXY_BIND, sizeof bind);
    auto add = [&](int32_t id, const void* record, uint32_t size, const std::string& text) {
      std::string bytes(static_cast<const char*>(record), size);
      bytes += text;
      bytes += '\0';
      KerMessAddIe(&m, bytes.data(), id, uint32_t(bytes.size()));
    };
    NET_S_PVD_WEB_PROXY_RULE rule{1, owner, WEB_PROXY_RULE_PATH_EXACT, 0xFFFF, -1, -1, -1};
    add(NET_IE_PVD_WEB_PROXY_RULE, &rule, sizeof rule, path);
    if (!pagePath.empty()) {
      NET_S_PVD_WEB_PROXY_RULE page{1, NET_E_WEB_PROXY_RULE_OWNER_DEFAULT, WEB_PROXY_RULE_PATH_EXACT, 0xFFFF, -1, -1, -1};
      add(NET_IE_PVD_WEB_PROXY_RULE, &page, sizeof page, pagePath);
    }
    NET_S_PVD_WEB_PROXY_CLIENT backend{1, backendPort ? backendPort : backendPort_};
    add(NET_IE_PVD_WEB_PROXY_CLIENT, &backend, sizeof backend, "127.0.0.1");
    KerMessSend(m, proxy_);
    ASSERT_TRUE(Eventually([&] { return Listening(port_); }, strmtest::kWaitMs));
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Stream(const MEDIA_S_AUDIO_FORMAT& f, int32_t subtype, uint32_t flags, int32_t dropOut) {
    session_.AudioFormat.Base = f;
    session_.AudioFormat.Coding = MEDIA_E_AUDIO_CODING_PCM;
    session_.AudioFormat.PacketTime = 200000;
    session_.AudioContentType = subtype;
    session_.Flags = flags;
    session_.DropOutTime = dropOut;
  }
};

const MEDIA_S_AUDIO_FORMAT kMono8k{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};

// An L16 upload reaches the user byte for byte; the browser gets its answer when the body ended.
TEST_F(WebStreamTest, AnL16UploadReachesTheUserAndTheBrowserIsAnsweredAtItsEnd) {
  Stream(kMono8k, -1, 0, -1);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "/echo");
  std::string tone = Bytes(Tone(8000, 2, 440));
  {
    std::ofstream(dir_ + "/tone.raw", std::ios::binary) << tone;
  }
  std::string cmd = "curl -s --max-time 8 -o " + dir_ + "/answer -w '%{http_code}' -H 'Content-Type: audio/L16; rate=8000; channels=1' --data-binary @" +
                    dir_ + "/tone.raw " + Url("/echo") + " >" + dir_ + "/code";
  ASSERT_EQ(0, sectest::Sh(cmd)) << sectest::ReadFile(dir_ + "/code") << " offers " << offers_.load() << " log " << log_.Joined() << " got " << (Child() ? Child()->Received().size() : 0);
  EXPECT_EQ("200", sectest::ReadFile(dir_ + "/code"));
  ASSERT_NE(Child(), nullptr);
  ASSERT_TRUE(Eventually([&] { return Child()->Received().size() == tone.size(); }, strmtest::kWaitMs))
      << Child()->Received().size();
  EXPECT_TRUE(Child()->Received() == tone);
  EXPECT_NEAR(rtptest::Frequency(Samples(Child()->Received()), 8000), 440.0, 1.0);
}

// A body the Content-Type says is audio the proxy cannot take, or an upload without audio, is
// refused with 400 and makes no session.
TEST_F(WebStreamTest, AnUploadWithoutAnAudioFormatIsRefused) {
  Stream(kMono8k, -1, 0, -1);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "/echo");
  for (const char* type : {"text/plain", "audio/ogg"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(0, sectest::Sh("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H 'Content-Type: " +
                             std::string(type) + "' --data-binary abc " + Url("/echo") + " >" + dir_ + "/code"));
    EXPECT_EQ("400", sectest::ReadFile(dir_ + "/code"));
  }
  EXPECT_EQ(0, offers_.load());
}

// A download: the answer head is edited (200, audio Content-Type, chunked, no length) and ffmpeg
// decodes the user's tone from the chunked body.
TEST_F(WebStreamTest, AChunkedL16DownloadIsDecodedByFfmpegWithAnEditedHead) {
  Stream(kMono8k, HTTP_E_MSG_CONTENT_AUDIO_TYPE_L16, CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED, 3000);
  sessionSends_ = Bytes(Tone(8000, 3, 1000));
  Configure(NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION, "/hello");
  ASSERT_EQ(0, sectest::Sh("curl -s --max-time 5 -D " + dir_ + "/head -o /dev/null " + Url("/hello") +
                           "; ffmpeg -hide_banner -loglevel error -y -f s16le -ar 8000 -ac 1 -i " + Url("/hello") +
                           " -t 2 -f s16le " + dir_ + "/decoded.raw"));
  std::string head = sectest::ReadFile(dir_ + "/head");
  EXPECT_EQ(0u, head.find("HTTP/1.1 200")) << head;
  // Header values as our head builder writes them (media types in lower case).
  EXPECT_NE(std::string::npos, head.find("Content-Type: audio/l16")) << head;
  EXPECT_NE(std::string::npos, head.find("Transfer-Encoding: chunked")) << head;
  EXPECT_EQ(std::string::npos, head.find("Content-Length")) << head;
  std::vector<int16_t> decoded = Samples(sectest::ReadFile(dir_ + "/decoded.raw"));
  ASSERT_EQ(decoded.size(), 16000u);
  EXPECT_NEAR(rtptest::Frequency(decoded, 8000), 1000.0, 1.0);
}

// A WebM download: the head says audio/webm, and ffmpeg decodes the user's Opus frames from our
// live WebM body.
TEST_F(WebStreamTest, AWebmDownloadIsDecodedByFfmpeg) {
  ASSERT_EQ(0, sectest::Sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 -ac 1 "
                           "-ar 48000 -c:a libopus -b:a 48k -frame_duration 20 -f webm " + dir_ + "/tone.webm"));
  g_userFrames = WebmFrames(sectest::ReadFile(dir_ + "/tone.webm"));
  ASSERT_GT(g_userFrames.size(), 100u);
  Stream({MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000}, HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM,
         CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED, 3000);
  session_.AudioFormat.Coding = MEDIA_E_AUDIO_CODING_OPUS;
  Configure(NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION, "/hello");
  ASSERT_EQ(0, sectest::Sh("curl -s --max-time 10 -D " + dir_ + "/head -o /dev/null " + Url("/hello") +
                           "; ffmpeg -hide_banner -loglevel error -y -i " + Url("/hello") +
                           " -t 2 -ac 1 -ar 48000 -f s16le " + dir_ + "/decoded.raw"));
  std::string head = sectest::ReadFile(dir_ + "/head");
  EXPECT_NE(std::string::npos, head.find("Content-Type: audio/webm")) << head;
  std::vector<int16_t> decoded = Samples(sectest::ReadFile(dir_ + "/decoded.raw"));
  ASSERT_EQ(decoded.size(), 96000u);
  EXPECT_NEAR(rtptest::Frequency(std::vector<int16_t>(decoded.begin() + 4800, decoded.end()), 48000), 440.0, 1.0);
}

// Runs the Chromium page script (mode upload or download) against url from page; its first note.
std::string Chromium(const std::string& mode, const std::string& url, const std::string& dir,
                     const std::string& page = "about:blank") {
  std::string out = dir + "/chromium.out";
  int rc = sectest::Sh(std::string("python3 ") + CHROMIUM_SCRIPT + " " + mode + " " + url + " " + out + " " + page);
  if (rc != 0) return "script ended with " + std::to_string(rc);
  std::string notes = sectest::ReadFile(out);
  return notes.substr(0, notes.find('\n'));
}

// Chromium's microphone-style stream: an oscillator recorded by MediaRecorder (WebM/Opus) over a
// WebSocket to a stream session rule (its path says "send") reaches the user decoded and resampled to 8 kHz mono.
TEST_F(WebStreamTest, ChromiumsRecordedWebmOverAWebSocketReachesTheUserDecoded) {
  ASSERT_EQ(0, access("/usr/bin/chromedriver", X_OK)) << "chromium-driver is not installed (scripts/install-deps)";
  int radioPort = zrtest::FreeLoopbackPort();
  std::string port = std::to_string(radioPort);
  pid_t radio = -1;
  const char* argv[] = {"python3", RADIO_PEER_SCRIPT, port.c_str(), nullptr};
  ASSERT_EQ(0, posix_spawnp(&radio, "python3", nullptr, nullptr, const_cast<char**>(argv), environ));
  ASSERT_TRUE(Eventually([&] { return Listening(radioPort); }, strmtest::kWaitMs));
  Stream(kMono8k, HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM, 0, -1);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_STREAM_SESSION, "/mic/send", radioPort);
  std::string note = Chromium("upload", "ws://127.0.0.1:" + std::to_string(port_) + "/mic/send", dir_);
  kill(radio, SIGTERM);
  waitpid(radio, nullptr, 0);
  EXPECT_EQ(0u, note.find("sent ")) << note << " " << log_.Joined();
  ASSERT_NE(Child(), nullptr);
  ASSERT_TRUE(Eventually([&] { return Child()->Received().size() >= 2 * 8000 * 2; }, strmtest::kWaitMs))
      << Child()->Received().size() << " " << log_.Joined();
  std::vector<int16_t> got = Samples(Child()->Received());
  EXPECT_NEAR(rtptest::Frequency(std::vector<int16_t>(got.begin() + 4000, got.begin() + 12000), 8000), 440.0, 1.0);
}

// A WebM download of the user's Opus frames, fetched and decoded by Chromium's decodeAudioData.
TEST_F(WebStreamTest, AWebmDownloadIsDecodedByChromium) {
  ASSERT_EQ(0, access("/usr/bin/chromedriver", X_OK)) << "chromium-driver is not installed (scripts/install-deps)";
  ASSERT_EQ(0, sectest::Sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 -ac 1 "
                           "-ar 48000 -c:a libopus -b:a 48k -frame_duration 20 -f webm " + dir_ + "/tone.webm"));
  g_userFrames = WebmFrames(sectest::ReadFile(dir_ + "/tone.webm"));
  Stream({MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000}, HTTP_E_MSG_CONTENT_AUDIO_TYPE_WEBM,
         CDRI3_B_NET_WEB_STREAM_FLAGS_CHUNKED, 3000);
  session_.AudioFormat.Coding = MEDIA_E_AUDIO_CODING_OPUS;
  // The backend answers 200 to both: the download's request and the page's.
  Configure(NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION, "/chunked", 0, "/hello");
  std::string note = Chromium("download", Url("/chunked"), dir_, Url("/hello"));
  double rate = 0, frames = 0, hz = 0;
  ASSERT_EQ(3, sscanf(note.c_str(), "decoded %lf %lf %lf", &rate, &frames, &hz)) << note;
  EXPECT_EQ(48000, rate);
  EXPECT_NEAR(440.0, hz, 1.0) << note;
}

// The backend's failure answer ends the session: the browser gets that status, the user no
// session.
TEST_F(WebStreamTest, ABackendFailureStatusEndsTheSessionWithThatStatus) {
  Stream(kMono8k, HTTP_E_MSG_CONTENT_AUDIO_TYPE_L16, 0, 3000);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_DNSTREAM_SESSION, "/missing");
  ASSERT_EQ(0, sectest::Sh("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + Url("/missing") + " >" + dir_ +
                           "/code"));
  EXPECT_EQ("404", sectest::ReadFile(dir_ + "/code"));
  EXPECT_EQ(0, offers_.load());
}

// A body whose decoder cannot be had (no G.711 element is offered here) fails the user's open
// with UNSUPPORTED_CODING; the browser is answered when the user lets the session go.
TEST_F(WebStreamTest, ABodyWhoseDecoderFailsFailsTheOpenWithUnsupportedCoding) {
  Stream(kMono8k, -1, 0, -1);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "/echo");
  ASSERT_EQ(0, sectest::Sh("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H 'Content-Type: audio/x-alaw' "
                           "--data-binary abcdefgh " + Url("/echo") + " >" + dir_ + "/code &"));
  EXPECT_TRUE(Wait("Session:error:3"));
  ASSERT_NE(Child(), nullptr);
  StopEp(*Child());
  EXPECT_TRUE(Eventually([&] { return !sectest::ReadFile(dir_ + "/code").empty(); }, strmtest::kWaitMs));
  EXPECT_EQ("400", sectest::ReadFile(dir_ + "/code"));
}

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : -1;
}

// The decoder announces its output before the session is enabled (the announcement waits in the
// session's stream side until then): the upload still reaches the user, and its end answers the
// browser. Left waiting, it kept the stream side inactive and the chain held the whole body.
TEST_F(WebStreamTest, AnUploadPlaysWhenItsDecoderAnnouncesItsOutputFirst) {
  g_eagerDecoder = true;
  Stream({MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000}, -1, 0, -1);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "/echo");
  std::string body = dir_ + "/tone.webm";
  ASSERT_EQ(0, sectest::Sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:duration=2 -ac 2 "
                           "-ar 48000 -c:a libopus -b:a 64k -frame_duration 20 -f webm " + body));
  std::string cmd = "curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H 'Content-Type: audio/webm' --data-binary @" +
                    body + " " + Url("/echo") + " >" + dir_ + "/code";
  ASSERT_EQ(0, sectest::Sh(cmd)) << log_.Joined();
  EXPECT_EQ("200", sectest::ReadFile(dir_ + "/code"));
  ASSERT_NE(Child(), nullptr);
  ASSERT_TRUE(Eventually([&] { return Child()->Received().size() >= size_t(48000 * 4 * 19 / 10); }, strmtest::kWaitMs))
      << Child()->Received().size() << " " << log_.Joined();
  // The first channel, a second from the middle of the tone.
  std::vector<int16_t> got = Samples(Child()->Received()), left;
  for (size_t i = 2 * 12000; i < 2 * 60000; i += 2) left.push_back(got[i]);
  EXPECT_NEAR(rtptest::Frequency(left, 48000), 1000.0, 1.0);
}

// A paced (SYNC) upload: the user gets the tone through the smoothing buffer on the stream's clock;
// once the body stops, BUFFERING is reported, silence fills in, and DropOutTime of it is reported
// as a glitch once.
TEST_F(WebStreamTest, APacedUploadPlaysThenBuffersAndReportsOneGlitchWhenTheBodyStops) {
  Stream(kMono8k, -1, 0, 400);
  session_.ClockMode = MEDIA_E_CLOCK_MODE_SYNC;
  session_.HoldUpTime = 1000;
  Configure(NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "/echo");
  int s = Connect(port_);
  ASSERT_GE(s, 0);
  std::string request = "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Type: audio/L16;rate=8000;channels=1\r\n"
                        "Content-Length: 100000\r\n\r\n" +
                        Bytes(Tone(8000, 1.5, 440));
  ASSERT_EQ(ssize_t(request.size()), write(s, request.data(), request.size()));
  EXPECT_TRUE(Wait("Session:error:15"));
  EXPECT_NE(std::string::npos, log_.Joined().find("Session:status:2")) << log_.Joined();
  std::vector<int16_t> got = Samples(Child() ? Child()->Received() : "");
  auto first = std::find_if(got.begin(), got.end(), [](int16_t x) { return x != 0; });
  ASSERT_GE(got.end() - first, 8000);
  EXPECT_NEAR(rtptest::Frequency(std::vector<int16_t>(first, first + 8000), 8000), 440.0, 1.0);
  // After the tone: at least DropOutTime of silence, and the glitch was reported once.
  auto last = std::find_if(got.rbegin(), got.rend(), [](int16_t x) { return x != 0; });
  EXPECT_GE(last - got.rbegin(), 3200);
  close(s);
  size_t glitches = 0;
  for (size_t at = 0; (at = log_.Joined().find("Session:error:15", at)) != std::string::npos; ++at) ++glitches;
  EXPECT_EQ(1u, glitches) << log_.Joined();
}

// An upload that stalls longer than the drop-out time is reported to the user as a long-term
// glitch.
TEST_F(WebStreamTest, AStalledUploadReportsALongTermGlitch) {
  Stream(kMono8k, -1, 0, 300);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "/echo");
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  std::string request = "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Type: audio/L16;rate=8000;channels=1\r\n"
                        "Content-Length: 100000\r\n\r\n" +
                        std::string(1600, '\1');
  ASSERT_EQ(ssize_t(request.size()), write(s, request.data(), request.size()));
  EXPECT_TRUE(Wait("Session:error:15"));
  EXPECT_EQ(1600u, Child() ? Child()->Received().size() : 0u);
  close(s);
  // The watchdog stops with its report: the glitch is reported once.
  EXPECT_EQ(std::string::npos, log_.Joined().find("Session:error:15", log_.Joined().find("Session:error:15") + 1));
}

// Uploads of coded audio made by ffmpeg: the MPEG probe or the WebM reader finds the body's format,
// the session's decoder and resampler children bring it to the user's 8 kHz mono, and the tone
// arrives at its frequency.
TEST_F(WebStreamTest, CodedUploadsAreDecodedAndResampledToTheStreamFormat) {
  Stream(kMono8k, -1, 0, -1);
  Configure(NET_E_WEB_PROXY_RULE_OWNER_UPSTREAM_SESSION, "/echo");
  const struct {
    const char* Name;
    const char* Encode;
    const char* ContentType;
    MEDIA_S_AUDIO_CODEC_FORMAT Announced;  // from the MPEG header, the WebM track or the Content-Type
  } rows[] = {
      {"MP3 stereo 44.1 kHz", "-ac 2 -ar 44100 -c:a libmp3lame -b:a 128k -f mp3", "audio/mpeg",
       {{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 44100}, MEDIA_E_AUDIO_CODING_MP3, 128000, -1}},
      {"MP2 mono 32 kHz", "-ac 1 -ar 32000 -c:a mp2 -b:a 64k -f mp2", "audio/mpeg",
       {{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 32000}, MEDIA_E_AUDIO_CODING_MP2, 64000, -1}},
      {"WebM Opus mono 48 kHz", "-ac 1 -ar 48000 -c:a libopus -b:a 48k -f webm", "audio/webm",
       {{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 48000}, MEDIA_E_AUDIO_CODING_OPUS, -1, -1}},
      {"L16 at 16 kHz: the resampler alone", "-ac 1 -ar 16000 -f s16le", "audio/L16; rate=16000; channels=1",
       {{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 16000}, MEDIA_E_AUDIO_CODING_PCM, -1, -1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    child_ = nullptr;
    std::string body = dir_ + "/body";
    ASSERT_EQ(0, sectest::Sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 " +
                             std::string(row.Encode) + " " + body));
    std::string cmd = "curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H 'Content-Type: " +
                      std::string(row.ContentType) + "' --data-binary @" + body + " " + Url("/echo") + " >" + dir_ +
                      "/code";
    ASSERT_EQ(0, sectest::Sh(cmd)) << log_.Joined();
    EXPECT_EQ("200", sectest::ReadFile(dir_ + "/code")) << log_.Joined();
    ASSERT_NE(Child(), nullptr);
    EXPECT_EQ(FormatText(row.Announced), FormatText(Announced()));
    // About three seconds at 8 kHz (the codecs' delay and padding aside).
    ASSERT_TRUE(Eventually([&] { return Child()->Received().size() >= 2 * 8000 * 2; }, strmtest::kWaitMs))
        << Child()->Received().size() << " " << log_.Joined();
    std::vector<int16_t> got = Samples(Child()->Received());
    EXPECT_LT(got.size(), size_t(8000 * 3.2));
    // The middle of the tone, away from the codecs' start and end.
    std::vector<int16_t> middle(got.begin() + 4000, got.begin() + 4000 + 8000);
    EXPECT_NEAR(rtptest::Frequency(middle, 8000), 440.0, 1.0);
  }
}

}  // namespace
