// The RTP elements with the socket provider's UDP element, ffmpeg as the peer: ffmpeg sends a
// 1000 Hz tone as RTP to the RTP audio source's UDP port on loopback and the source's pipeline (UDP
// element, RTP element, codec element) delivers PCM to a receiving end, which must hold the tone at
// ffmpeg's own level; and our RTP element sends onto a UDP element for ffmpeg to decode. The clock
// arithmetic of the paced mode is checked on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpAudioSource.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/tests/AudioMeasure.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"
#include "zrlib/media/rtp/tests/UdpPort.h"

namespace strmtest {
namespace {

// The count follows the elapsed time without drifting: it is never a millisecond of samples away.
TEST(RtpSourceClock, SamplesFollowTheElapsedTimeAndAJumpProducesNothing) {
  struct Case {
    const char* name;
    int32_t rate;
    uint32_t stepMs;
    int ticks;
    int64_t total;
  };
  const Case cases[] = {
      {"10 ms at 48 kHz", 48000, 10, 100, 48000},
      {"15 ms ticks", 48000, 15, 1, 720},
      {"7 ms ticks at 44.1 kHz for a second and a bit", 44100, 7, 143, 44144},
      {"7 ms ticks at 44.1 kHz for a minute", 44100, 7, 8571, 2645870},
      {"1 ms ticks at 8 kHz", 8000, 1, 1000, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t last = 5000, now = 5000;
    uint64_t remainder = 0;
    int64_t total = 0;
    for (int i = 0; i < c.ticks; ++i) {
      now += c.stepMs;
      total += RtpSourceClockSamples(now, &last, &remainder, c.rate);
    }
    EXPECT_NEAR(double(total), double(c.total), c.rate / 1000.0);
  }
  uint32_t last = 100;
  uint64_t remainder = 0;
  EXPECT_EQ(RtpSourceClockSamples(1101, &last, &remainder, 48000), -1) << "1001 ms: a clock jump";
  EXPECT_EQ(last, 100u) << "the last tick stays, so the next tick reports again";
  EXPECT_EQ(RtpSourceClockSamples(100 - 1001, &last, &remainder, 48000), -1) << "backwards too";
}

// The user of the source: opens it for one payload type and records its reports.
struct SourceUser {
  StrmClient c{};
  StrmClientOps ops{};
  static inline std::atomic<int> enabled{0};
  static inline std::atomic<int> errors{0};
  static inline int32_t port = 0, payloadType = 0, coding = 0, clockMode = MEDIA_E_CLOCK_MODE_UNSYNC;
  static inline MEDIA_S_AUDIO_FORMAT format{};
  static inline NET_S_IP_ADDR group{};  // Version 0: no multicast group
  static inline uint32_t flags = 0;
  static inline StrmClient* acceptWith = nullptr;  // the next offered child, user thread only
  static inline std::atomic<int> offers{0};
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient*, KerMess** slot) {
      void* env;
      CDRI3_S_MEDIA_AUDIO_RTP_SOURCE_CONFIG* c = StrmReqBuildRtpSource(slot, port, &env);
      c->ClockMode = clockMode;
      c->HoldUpTime = 500;  // room for a loaded machine's scheduling
      c->McastGroup = group;
      c->Flags = flags;
      CDRI3_S_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG p{};
      p.PayloadType = payloadType;
      p.Format.Base = format;
      p.Format.Coding = coding;
      p.Format.BitRate = p.Format.PacketTime = -1;
      memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_AUDIO_RTP_PAYLOAD_CONFIG, sizeof p), &p,
             sizeof p);
      return 0;
    };
    ops.Enabled = [](StrmClient*) {
      ++enabled;
      return 0;
    };
    ops.Error = [](StrmClient*) {
      ++errors;
      return 0;
    };
    ops.AcceptChild = [](StrmClient*, KerMess*) -> StrmClient* {
      ++offers;
      return std::exchange(acceptWith, nullptr);
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d, "Src");
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

struct Pcm {
  static inline std::mutex mu;
  static inline std::vector<int16_t> samples;              // guarded by mu
  static inline std::vector<std::vector<int16_t>> blocks;  // each message, guarded by mu
  static int TxData(StrmDataPath* p, KerMess* m) {
    uint32_t n = StrmDataCount(m);
    std::vector<int16_t> got(n / 2);
    StrmDataPeek(m, got.data(), uint32_t(got.size() * 2));
    {
      std::lock_guard<std::mutex> l(mu);
      samples.insert(samples.end(), got.begin(), got.end());
      if (!got.empty()) blocks.push_back(got);
    }
    StrmDataPathTxAckSend(p, int32_t(n));
    return 0;
  }
  static size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return samples.size();
  }
};

std::vector<int16_t> ReadPcm(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
  std::vector<int16_t> x(b.size() / 2);
  memcpy(x.data(), b.data(), x.size() * 2);
  return x;
}

// A client of one element for the test's own pipelines.
struct PipeClient {
  StrmClient c{};
  StrmClientOps ops{};
  std::function<void(KerMess**)> build;
  std::atomic<int> enabled{0};
  void Init(KER_T_HANDLE rm, const char* name) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      static_cast<PipeClient*>(c->Obj.Owner)->build(slot);
      return 0;
    };
    ops.Enabled = [](StrmClient* c) {
      ++static_cast<PipeClient*>(c->Obj.Owner)->enabled;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d, name);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

class RtpSourceTest : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  // Every element type the source's pipeline opens.
  ElementProvider pvd_{"MediaPvd",
                       {{CDRI_E_TYPE_MEDIA_AUDIO_RTP_SOURCE, RtpSourceCreate},
                        {CDRI_E_TYPE_MEDIA_RTP, RtpFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC, MediaCodecFactoryCreate},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW, MediaG711Factory},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW, MediaG711Factory},
                        {CDRI_E_TYPE_MEDIA_AUDIO_CODEC_OPUS, MediaOpusFactory}}};
  Runner user_;
  SourceUser sourceUser_;
  EventLog log_;
  End sink_;
  PipeClient udp_, rtp_;  // a sending pipeline of the test's own
  StrmClient child_{};    // the user's side of a child source
  StrmClientOps childOps_{};
  static inline std::atomic<int> childEnabled{0};
  std::string dir_;

  void SetUp() override {
    char tmpl[] = "/tmp/rtp-source-XXXXXX";
    dir_ = mkdtemp(tmpl);
    SourceUser::enabled = 0;
    SourceUser::errors = 0;
    SourceUser::group = {};
    SourceUser::flags = 0;
    SourceUser::acceptWith = nullptr;
    SourceUser::offers = 0;
    Pcm::samples.clear();
    Pcm::blocks.clear();
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
    NetDnsThreadDesc(&d);
    ASSERT_GT(KerThreadCreate(&d), 0);
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(sock, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }, kWaitMs));
    pvd_.Start(rm_);
    ASSERT_GT(user_.Start("User"), 0);
  }
  void TearDown() override {
    pvd_.Stop();
    StopKernel();
    std::filesystem::remove_all(dir_);
  }
  // Opens the source and links the receiving end to its output.
  void Open() {
    user_.Run([&] {
      sourceUser_.Init(rm_);
      StrmClientStart(&sourceUser_.c);
    });
    ASSERT_TRUE(WaitUntil([] { return SourceUser::enabled.load() == 1; }, kWaitMs))
        << SourceUser::errors.load();
    sink_.Start("Sink", &log_);
    sink_.thread.Run([&] { sink_.ops.TxData = Pcm::TxData; });
    ASSERT_EQ(1, LinkEnd(sink_, sourceUser_.c.Obj.Identity.Handle, 0, CDRI_E_MODE_RX));
    sink_.EnableAndActivate();
  }
};

struct StreamCase {
  const char* name;
  const char* codec;  // ffmpeg's encoder
  int32_t payloadType;
  int32_t coding;
  int32_t rate;
  int32_t packetSamples;
  int32_t clockMode;
};

class RtpSourceStreams : public RtpSourceTest, public ::testing::WithParamInterface<StreamCase> {};

// The tone's stretch of the output: from the first to the last sample above the noise.
std::pair<size_t, size_t> ToneSpan(const std::vector<int16_t>& x) {
  size_t first = x.size(), last = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i]) > 1000) {
      first = std::min(first, i);
      last = i;
    }
  return {first, last};
}

TEST_P(RtpSourceStreams, AnFfmpegToneComesOutAtItsFrequencyAndLevelWithoutGaps) {
  const StreamCase& c = GetParam();
  SourceUser::port = int32_t(zrtest::FreeLoopbackPort());
  SourceUser::payloadType = c.payloadType;
  SourceUser::coding = c.coding;
  SourceUser::clockMode = c.clockMode;
  SourceUser::format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, c.rate};
  Open();
  ASSERT_FALSE(HasFatalFailure());
  const std::string tone = "sine=frequency=1000:duration=2:sample_rate=" + std::to_string(c.rate) +
                           ":samples_per_frame=" + std::to_string(c.packetSamples);
  int status =
      std::system(("ffmpeg -hide_banner -loglevel error -re -f lavfi -i " + tone + " -ac 1 -c:a " + c.codec +
                   " -payload_type " + std::to_string(c.payloadType) +
                   " -f rtp rtp://127.0.0.1:" + std::to_string(SourceUser::port) + " >/dev/null 2>&1")
                      .c_str());
  ASSERT_EQ(status, 0);
  // ffmpeg's own decode of what it sent.
  const std::string reference = dir_ + "/reference.raw";
  ASSERT_EQ(std::system(("ffmpeg -y -hide_banner -loglevel error -f lavfi -i " + tone + " -ac 1 -c:a " +
                         c.codec + " -f nut" +
                         " - 2>/dev/null | ffmpeg -y -hide_banner -loglevel error -i - -f s16le -ac 1 " +
                         reference + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // Paced output goes on with silence after the tone: wait for that silence.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(Pcm::mu);
        auto [first, last] = ToneSpan(Pcm::samples);
        return first < last && last - first >= size_t(c.rate) * 19 / 10 &&
               (c.clockMode != MEDIA_E_CLOCK_MODE_SYNC || Pcm::samples.size() > last + size_t(c.rate) / 10);
      },
      kWaitMs))
      << Pcm::Count();
  std::lock_guard<std::mutex> l(Pcm::mu);
  auto [first, last] = ToneSpan(Pcm::samples);
  const std::vector<int16_t> got(Pcm::samples.begin() + ptrdiff_t(first),
                                 Pcm::samples.begin() + ptrdiff_t(last));
  // The paced mode's drift correction may add a frame or two.
  EXPECT_LE(got.size(), size_t(c.rate) * 2 + size_t(c.rate) / 100) << "no more than ffmpeg sent";
  EXPECT_NEAR(rtptest::Frequency(got, c.rate), 1000.0, 1.0);
  std::vector<int16_t> want = ReadPcm(reference);
  ASSERT_GT(want.size(), size_t(c.rate));
  EXPECT_NEAR(rtptest::RmsDb(got, size_t(c.rate / 10)), rtptest::RmsDb(want, size_t(c.rate / 10)), 0.5);
  // No gap: every packet-long stretch of the tone holds it.
  for (size_t at = 0; at + size_t(c.packetSamples) <= got.size(); at += size_t(c.packetSamples)) {
    int peak = 0;
    for (size_t i = at; i < at + size_t(c.packetSamples); ++i) peak = std::max(peak, std::abs(int(got[i])));
    ASSERT_GT(peak, 1000) << "silence at sample " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codings, RtpSourceStreams,
    ::testing::Values(StreamCase{"PCMU", "pcm_mulaw", 0, MEDIA_E_AUDIO_CODING_G711_ULAW, 8000, 160,
                                 MEDIA_E_CLOCK_MODE_UNSYNC},
                      StreamCase{"PCMA", "pcm_alaw", 8, MEDIA_E_AUDIO_CODING_G711_ALAW, 8000, 160,
                                 MEDIA_E_CLOCK_MODE_UNSYNC},
                      StreamCase{"L16", "pcm_s16be", 96, MEDIA_E_AUDIO_CODING_PCM, 16000, 320,
                                 MEDIA_E_CLOCK_MODE_UNSYNC},
                      StreamCase{"Opus", "libopus -b:a 64k", 97, MEDIA_E_AUDIO_CODING_OPUS, 48000, 960,
                                 MEDIA_E_CLOCK_MODE_UNSYNC},
                      StreamCase{"PCMU_paced", "pcm_mulaw", 0, MEDIA_E_AUDIO_CODING_G711_ULAW, 8000, 160,
                                 MEDIA_E_CLOCK_MODE_SYNC}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// Forwards datagrams from its own loopback port to the source's, dropping every 20th packet and
// swapping every 7th pair (never beside a drop), as a lossy network would; or, not lossy, forwarding
// every one and counting them.
struct LossyRelay {
  int fd = -1;
  uint32_t port = 0;
  bool lossy = true;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> forwarded{0};
  std::vector<uint32_t> dropped;  // packet indexes, read after the thread has ended
  std::thread thread;
  explicit LossyRelay(uint32_t to, bool isLossy = true) : lossy(isLossy) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    a.sin_port = htons(uint16_t(to));
    thread = std::thread([this, a] { Run(a); });
  }
  void Run(sockaddr_in to) {
    std::vector<uint8_t> held;
    auto send = [&](const std::vector<uint8_t>& b) {
      sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++forwarded;
    };
    for (uint32_t i = 0; !stop;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      std::vector<uint8_t> b(2048);
      ssize_t n = recv(fd, b.data(), b.size(), 0);
      if (n <= 0) continue;
      b.resize(size_t(n));
      if (!lossy) {
        send(b);
        continue;
      }
      uint32_t k = i++;
      if (k % 20 == 19) {
        dropped.push_back(k);
        continue;
      }
      if (!held.empty()) {
        send(b);
        send(held);
        held.clear();
      } else if (k % 7 == 6 && k % 20 != 18 && k % 20 != 0) {
        held = std::move(b);  // goes after the next one
      } else {
        send(b);
      }
    }
  }
  ~LossyRelay() {
    stop = true;
    thread.join();
    close(fd);
  }
};

TEST_F(RtpSourceTest, LostPacketsAreConcealedAndReorderedOnesPutRight) {
  SourceUser::port = int32_t(zrtest::FreeLoopbackPort());
  SourceUser::payloadType = 0;
  SourceUser::coding = MEDIA_E_AUDIO_CODING_G711_ULAW;
  SourceUser::clockMode = MEDIA_E_CLOCK_MODE_UNSYNC;
  SourceUser::format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  Open();
  ASSERT_FALSE(HasFatalFailure());
  const std::string tone = "sine=frequency=1000:duration=2:sample_rate=8000:samples_per_frame=160";
  const std::string reference = dir_ + "/reference.raw";
  ASSERT_EQ(
      std::system(("ffmpeg -y -hide_banner -loglevel error -f lavfi -i " + tone +
                   " -ac 1 -c:a pcm_mulaw -f nut - 2>/dev/null | ffmpeg -y -hide_banner -loglevel error -i - "
                   "-f s16le -ac 1 " +
                   reference + " >/dev/null 2>&1")
                      .c_str()),
      0);
  std::vector<uint32_t> dropped;
  {
    LossyRelay relay(uint32_t(SourceUser::port));
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -re -f lavfi -i " + tone +
                           " -ac 1 -c:a pcm_mulaw -payload_type 0 -f rtp rtp://127.0.0.1:" +
                           std::to_string(relay.port) + " >/dev/null 2>&1")
                              .c_str()),
              0);
    // The last packets reach the source before the relay ends (a packet is never held longer).
    ASSERT_TRUE(WaitUntil([] { return Pcm::Count() >= 100 * 160 * 9 / 10; }, kWaitMs)) << Pcm::Count();
    dropped = relay.dropped;
  }
  ASSERT_EQ(dropped.size(), 5u);
  std::vector<int16_t> want = ReadPcm(reference);
  std::lock_guard<std::mutex> l(Pcm::mu);
  ASSERT_GT(Pcm::blocks.size(), 50u);
  for (const auto& b : Pcm::blocks) ASSERT_EQ(b.size(), 160u) << "whole packets and whole concealments";
  // Where the first block sits in ffmpeg's own decode.
  size_t first = want.size();
  for (size_t p = 0; p + 160 <= want.size(); p += 160)
    if (std::equal(Pcm::blocks[0].begin(), Pcm::blocks[0].end(), want.begin() + ptrdiff_t(p))) {
      first = p / 160;
      break;
    }
  ASSERT_LT(first, want.size() / 160) << "the first block is one of ffmpeg's packets";
  size_t silent = 0;
  for (size_t k = 0; k < Pcm::blocks.size(); ++k) {
    const std::vector<int16_t>& b = Pcm::blocks[k];
    size_t packet = first + k;
    if (std::all_of(b.begin(), b.end(), [](int16_t v) { return v == 0; })) {
      ++silent;
      EXPECT_EQ(packet % 20, 19u) << "silence only where a packet was dropped";
      continue;
    }
    ASSERT_LE((packet + 1) * 160, want.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), want.begin() + ptrdiff_t(packet * 160)))
        << "block " << k << " in order";
  }
  size_t droppedAfterFirst = 0;
  for (uint32_t d : dropped) droppedAfterFirst += d > first && d < first + Pcm::blocks.size();
  EXPECT_EQ(silent, droppedAfterFirst);
}

// An ffmpeg sending a 1000 Hz tone as RTP at real time, as a child process of its own: it ends by
// itself after its duration, or when the test stops it (and at the latest when it goes out of scope).
struct ToneSender {
  pid_t pid = -1;
  ToneSender(const char* codec, int payloadType, int seconds, int32_t port) {
    const std::string cmd =
        "exec ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=1000:duration=" +
        std::to_string(seconds) + ":sample_rate=8000:samples_per_frame=160 -ac 1 -c:a " + codec +
        " -payload_type " + std::to_string(payloadType) + " -f rtp rtp://127.0.0.1:" + std::to_string(port) +
        " >/dev/null 2>&1";
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  }
  ToneSender(const ToneSender&) = delete;
  ToneSender& operator=(const ToneSender&) = delete;
  // Waits for the end of the stream; true when ffmpeg sent all of it.
  bool Wait() {
    if (pid <= 0) return false;
    int status = 0;
    bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid = -1;
    return ok;
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ToneSender() { Stop(); }
};

TEST_F(RtpSourceTest, InServerModeEachConfiguredSenderBecomesAChildSource) {
  SourceUser::port = int32_t(zrtest::FreeLoopbackPort());
  SourceUser::flags = CDRI3_B_MEDIA_AUDIO_RTP_SOURCE_FLAGS_SERVER;
  SourceUser::payloadType = 0;
  SourceUser::coding = MEDIA_E_AUDIO_CODING_G711_ULAW;
  SourceUser::format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  SourceUser::clockMode = MEDIA_E_CLOCK_MODE_UNSYNC;
  childEnabled = 0;
  user_.Run([&] {
    StrmClientOpsDefaults(&childOps_);
    childOps_.BuildRequest = [](StrmClient*, KerMess** slot) {
      void* env;
      StrmReqBuildRtpSource(slot, 0, &env)->ClockMode = MEDIA_E_CLOCK_MODE_UNSYNC;
      return 0;
    };
    childOps_.Enabled = [](StrmClient*) {
      ++childEnabled;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &childOps_, rm_);
    StrmClientDescSetName(&d, "Child");
    ASSERT_GT(StrmClientInit(&child_, &d), 0);
    SourceUser::acceptWith = &child_;
  });
  user_.Run([&] {
    sourceUser_.Init(rm_);
    StrmClientStart(&sourceUser_.c);
  });
  ASSERT_TRUE(WaitUntil([] { return SourceUser::enabled.load() == 1; }, kWaitMs))
      << SourceUser::errors.load();
  // The u-law sender goes on until the sink has what it needs: the child is offered on its first
  // packet, and the sink links only once the child is enabled, which on a loaded machine may come
  // later than a stream of fixed length has ended. It sends through a relay that counts its
  // packets, so that what the sink got is judged against what was sent after the link. The a-law
  // sender's whole 2 s are sent.
  LossyRelay relay(uint32_t(SourceUser::port), false);
  ToneSender ulaw("pcm_mulaw", 0, 60, int32_t(relay.port));
  ToneSender alaw("pcm_alaw", 8, 2, SourceUser::port);  // not configured
  ASSERT_GT(ulaw.pid, 0);
  ASSERT_GT(alaw.pid, 0);
  ASSERT_TRUE(WaitUntil([] { return childEnabled.load() == 1; }, kWaitMs))
      << "offers " << SourceUser::offers.load();
  sink_.Start("Sink", &log_);
  sink_.thread.Run([&] { sink_.ops.TxData = Pcm::TxData; });
  ASSERT_EQ(1, LinkEnd(sink_, child_.Obj.Identity.Handle, 0, CDRI_E_MODE_RX));
  sink_.EnableAndActivate();
  ASSERT_TRUE(WaitUntil([] { return Pcm::Count() > 0; }, kWaitMs));
  const size_t firstCount = Pcm::Count();
  const uint32_t firstForwarded = relay.forwarded;
  // 1.5 s of the sender's audio after the link: everything the sink got came after it.
  ASSERT_TRUE(WaitUntil([] { return Pcm::Count() >= 8000 * 3 / 2; }, kWaitMs)) << Pcm::Count();
  EXPECT_TRUE(alaw.Wait()) << "the a-law sender sent its stream";
  ulaw.Stop();
  // Most of what was sent once the sink had its first samples arrives too (160 samples a packet).
  const size_t sent = size_t(relay.forwarded - firstForwarded) * 160;
  EXPECT_TRUE(WaitUntil([&] { return Pcm::Count() - firstCount >= sent * 3 / 4; }, kWaitMs))
      << Pcm::Count() - firstCount << " of " << sent;
  EXPECT_EQ(SourceUser::offers.load(), 1) << "the a-law sender's payload type is not configured";
  std::lock_guard<std::mutex> l(Pcm::mu);
  EXPECT_NEAR(rtptest::Frequency(Pcm::samples, 8000), 1000.0, 1.0);
}

// Our RTP element packetises u-law audio onto the socket provider's UDP element; ffmpeg, given the
// stream's SDP, decodes what arrives to the same samples.
TEST_F(RtpSourceTest, FfmpegDecodesWhatOurRtpElementSends) {
  const uint32_t port = zrtest::FreeLoopbackPort();
  const std::string sdp = dir_ + "/stream.sdp";
  {
    std::ofstream out(sdp);
    out << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=audio " << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  }
  const std::string decoded = dir_ + "/decoded.raw";
  std::atomic<bool> ffmpegDone{false};
  std::thread ffmpeg([&] {
    std::system(("ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp -i " + sdp +
                 " -t 1.2 -ac 1 -ar 8000 -f s16le " + decoded + " >" + dir_ + "/ffmpeg.log 2>&1")
                    .c_str());
    ffmpegDone = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rtptest::UdpPortBound(port) && !ffmpegDone && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool listening = rtptest::UdpPortBound(port);

  udp_.build = [port](KerMess** slot) {
    void* env;
    CDRI3_S_NET_UDP_CONFIG* u = StrmReqBuildUdp(slot, &env);
    NetAddrFromText(&u->BindAddr.Ip, "127.0.0.1", -1);
    NetAddrFromText(&u->ConnectAddr.Ip, "127.0.0.1", -1);
    u->ConnectAddr.Port = int32_t(port);
    u->Flags = (u->Flags & ~131072u) | 262144u | 524288u;  // no sender addresses; sent to the peer
  };
  rtp_.build = [](KerMess** slot) {
    StrmReqInit(slot, CDRI_E_TYPE_MEDIA_RTP, 256);
    void* env;
    StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
    CDRI3_S_MEDIA_RTP_ENCODER_CONFIG e{};
    MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
    StrmRtpCodecFromFormat(&e, 0, MEDIA_E_AUDIO_CODING_G711_ULAW, &f);
    e.PayloadTypes[1] = -1;
    e.EndianFormat = -1;
    e.PacketAlign = 160;
    e.StatsInterval = e.RtcpInterval = e.CryptoSuite = -1;
    memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_MEDIA_RTP_ENCODER_CONFIG, sizeof e), &e, sizeof e);
  };
  user_.Run([&] {
    udp_.Init(rm_, "Udp");
    rtp_.Init(rm_, "Rtp");
    StrmClientStart(&udp_.c);
    StrmClientStart(&rtp_.c);
  });
  ASSERT_TRUE(WaitUntil([&] { return udp_.enabled.load() == 1 && rtp_.enabled.load() == 1; }, kWaitMs));
  int linked = 0;
  user_.Run(
      [&] { linked = StrmClientLink(CDRI_E_MODE_RX | (STRM_LINK_SLOT_SECONDARY << 2), &rtp_.c, &udp_.c); });
  ASSERT_EQ(linked, 1);
  End& source = sink_;  // the audio comes from this end
  source.Start("Audio", &log_);
  ASSERT_EQ(1, LinkEnd(source, rtp_.c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_TX));
  source.EnableAndActivate();

  // 2 s of a 1000 Hz tone, coded, paced a little faster than real time until ffmpeg has enough.
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = int16_t(12000 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
  std::vector<uint8_t> coded(tone.size());
  MediaG711UlawEncode(coded.data(), tone.data(), int32_t(tone.size() * 2));
  ASSERT_TRUE(listening) << "ffmpeg did not listen" << (ffmpegDone ? " (it ended): " : ": ")
                         << std::string(std::istreambuf_iterator<char>(std::ifstream(dir_ + "/ffmpeg.log").rdbuf()), {});
  for (size_t at = 0; at + 160 <= coded.size() && !ffmpegDone; at += 160) {
    source.thread.Run([&] {
      StrmLockEnter(&source.obj.Lock);
      if (StrmDataPathRxSendable(&source.path) >= 160) {
        uint8_t* data;
        KerMess* m = StrmDataPathNewData(&source.path, &data, 160, 64);
        memcpy(data, coded.data() + at, 160);
        StrmDataPathRxSend(&source.path, m, STRM_TRACE_NONE);
      }
      StrmLockLeave(&source.obj.Lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ffmpeg.join();
  std::vector<int16_t> got = ReadPcm(decoded);
  ASSERT_GE(got.size(), 8000u);
  std::vector<int16_t> want(coded.size());
  MediaG711UlawDecode(want.data(), coded.data(), int32_t(coded.size()));
  // The best correlation over the first packets' worth of lag (ffmpeg starts with what it first got).
  double best = 0;
  for (size_t lag = 0; lag < 1600; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < 6000 && i + lag < want.size() && i < got.size(); ++i) {
      xy += double(got[i]) * want[i + lag];
      xx += double(got[i]) * got[i];
      yy += double(want[i + lag]) * want[i + lag];
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GE(best, 0.99);
}

// The source joins a multicast group. Run by MulticastStreamsAreReceived in a network namespace of
// its own whose loopback carries multicast (the test binary again, inside `unshare -n`).
TEST_F(RtpSourceTest, MulticastInNamespace) {
  if (!getenv("RTP_MULTICAST_INNER"))
    GTEST_SKIP() << "run inside its namespace by MulticastStreamsAreReceived";
  SourceUser::port = int32_t(zrtest::FreeLoopbackPort());
  SourceUser::payloadType = 8;
  SourceUser::coding = MEDIA_E_AUDIO_CODING_G711_ALAW;
  SourceUser::format = {MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO, 8000};
  ASSERT_TRUE(NetAddrFromText(&SourceUser::group, "239.255.7.7", -1));
  Open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(std::system(
                ("ffmpeg -hide_banner -loglevel error -re -f lavfi -i "
                 "sine=frequency=1000:duration=1:sample_rate=8000:samples_per_frame=160 -ac 1 -c:a pcm_alaw "
                 "-payload_type 8 -f rtp 'rtp://239.255.7.7:" +
                 std::to_string(SourceUser::port) + "?ttl=1' >/dev/null 2>&1")
                    .c_str()),
            0);
  ASSERT_TRUE(WaitUntil([] { return Pcm::Count() >= 8000 * 8 / 10; }, kWaitMs)) << Pcm::Count();
  std::lock_guard<std::mutex> l(Pcm::mu);
  EXPECT_NEAR(rtptest::Frequency(Pcm::samples, 8000), 1000.0, 1.0);
}

TEST(RtpSourceMulticast, MulticastStreamsAreReceived) {
  if (getenv("RTP_MULTICAST_INNER")) GTEST_SKIP() << "the inner run";
  if (std::system("unshare -n true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "network namespaces cannot be made here";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string cmd = std::string("unshare -n sh -c 'ip link set lo up && ip link set lo multicast on && ") +
                    "ip route add 224.0.0.0/4 dev lo && RTP_MULTICAST_INNER=1 exec " + self +
                    " --gtest_filter=RtpSourceTest.MulticastInNamespace' 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, out);
  std::string text;
  char buf[4096];
  for (size_t k; (k = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, k);
  EXPECT_EQ(pclose(out), 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
}  // namespace strmtest
