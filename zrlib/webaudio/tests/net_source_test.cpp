// The internet radio source opened by a user through the resource manager: the "MediaAudioNetSource"
// thread, its transport resolving against a python3 radio server and icecast2 fed by ezstream, and
// the network decoder sources of the media manager thread playing the entries.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "strm/tests/strm_end.h"
#include "zrlib/httpclient/tests/peer_process.h"
#include "zrlib/sec/tests/flt_fixture.h"
#include "zrlib/media/MediaFormat.h"
#include "zrlib/media/ffmpeg/MediaFfmpeg.h"
#include "zrlib/media/mng/MediaMng.h"
#include "zrlib/net/net_mess.h"
#include "zrlib/webaudio/net_source_thread.h"
#include "zrlib/webaudio/net_source_trans.h"
#include "zrlib/webaudio/tests/radio_servers.h"

namespace {

using flttest::FltTest;
using strmtest::End;
using strmtest::EventLog;
using strmtest::kWaitMs;
using strmtest::LinkEnd;
using strmtest::Runner;

// Plays radio streams end to end and checks what comes out. A User opens a net source on the user_
// thread, a sink End is linked to the source's handle, and KeepData collects the decoded bytes in
// Received, where a test measures the tone. Events travel another way: the User's callbacks write
// short texts into the log, and the tests wait on those texts. The callbacks run on other threads
// than the test body, so the bytes and format are guarded by Received::Mu. SetUp must publish
// g_received and start the Net thread before anything is opened.
struct Child : peertest::Child {
  Child() : peertest::Child(SIGKILL) {}
};

using radiotest::IcecastTone;
using radiotest::Sh;

// What the user's sink received: the bytes, and the stream format the open confirmed.
struct Received {
  std::mutex Mu;
  std::string Bytes;
  // Every field starts at -1, so an open that confirmed no format fails the tests' sample rate
  // check instead of passing on a leftover value.
  MEDIA_S_AUDIO_CODEC_FORMAT Format{{-1, -1, -1}, -1, -1, -1};
};
// The sink and client callbacks capture nothing, so they reach the fixture's buffer through this
// pointer. SetUp sets it and TearDown clears it.
Received* g_received = nullptr;

int KeepData(StrmDataPath* p, KerMess* m) {
  // The payload is copied out before the lock is taken, so the mutex is held only for the append.
  uint32_t n = StrmDataCount(m);
  std::string got(n, '\0');
  StrmDataPeek(m, got.data(), n);
  {
    std::lock_guard<std::mutex> l(g_received->Mu);
    g_received->Bytes += got;
  }
  // All n bytes are acknowledged as soon as they are stored, so the sink itself holds back no
  // credit.
  StrmDataPathTxAckSend(p, int32_t(n));
  return 0;
}

// The user of one net source: builds its request and logs what its transport reports.
struct User {
  StrmClient c{};
  StrmClientOps ops{};
  std::function<void(KerMess**)> build;
  EventLog* log = nullptr;
  static User* Of(StrmClient* c) { return static_cast<User*>(c->Obj.Owner); }
  // Each callback finds its User again through the Owner pointer handed to StrmClientDescInit, so
  // the User must keep its address. The build function and log must be set before the client
  // starts, as Open does.
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    // Only while the providers are still being registered at the resource manager.
    ops.MayRetry = [](StrmClient* c) { return int(c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND); };
    ops.Opened = [](StrmClient* c) {
      if (auto* f = static_cast<MEDIA_S_AUDIO_CODEC_FORMAT*>(StrmIeFindChildSized(
              StrmClientFindPropsEnv(c), MEDIA_IE_AUDIO_CODEC_FORMAT, sizeof(MEDIA_S_AUDIO_CODEC_FORMAT)))) {
        std::lock_guard<std::mutex> l(g_received->Mu);
        g_received->Format = *f;
      }
      return 0;
    };
    ops.Enabled = [](StrmClient* c) {
      Of(c)->log->Add("enabled");
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      // The text is Id, Type and TypeSpecificId in that order, for example "error 29 42 28", and
      // the tests compare it literally.
      Of(c)->log->Add("error " + std::to_string(c->Result.Id) + " " + std::to_string(c->Result.Type) + " " +
                      std::to_string(c->Result.TypeSpecificId));
      return 0;
    };
    ops.Control = [](StrmClient* c, KerMess* m) {
      CDRI3_S_TRACE_RESULT* r = nullptr;
      // Statistics are looked for first, so a message carrying them is logged as "stats" whatever
      // result it also holds. In a net source result, 1 means playing and other values count as
      // buffering.
      if (KerMessFindIe(m, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_STATS))
        Of(c)->log->Add("stats");
      else if (Cdri3MessResultGet(m, &r) && r && r->Type == CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE)
        Of(c)->log->Add(r->TypeSpecificId == 1 ? "playing" : "buffering");
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

// The helpers take the slot's address and may replace the message as it grows, so the
// configuration item is filled in before the next item is added. An empty url leaves the address
// item out altogether, which is the "no address" case.
void NetSourceRequest(KerMess** slot, const std::string& url, int32_t clockMode, uint32_t holdUpPlay,
                      int32_t dbId = -1) {
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, 1024);
  void* env = nullptr;
  StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RX;
  auto* c = static_cast<CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG*>(StrmReqAddConfigItem(
      slot, &env, CDRI3_IE_MEDIA_AUDIO_NET_SOURCE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_NET_SOURCE_CONFIG)));
  *c = {0, clockMode, 20, -1, holdUpPlay, dbId};
  if (!url.empty()) StrmReqAddConfigStr(slot, &env, 107, KerStrSliceOf(url.c_str(), uint32_t(url.size())));
}

// The frequency of the left channel of interleaved stereo audio, from its upward zero crossings
// (interpolated between samples), skipping the first second.
double ToneFrequency(const std::string& bytes, const MEDIA_S_AUDIO_FORMAT& f) {
  // An unhandled sample format leaves this list empty, and the result is then 0, as it is with
  // fewer than two crossings.
  std::vector<double> left;
  if (f.SampleFormat == MEDIA_E_SAMPLE_FORMAT_FLOAT) {
    // A float stereo frame is 8 bytes with the left sample first; a partial frame at the end is
    // ignored.
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      float v;
      memcpy(&v, bytes.data() + i, 4);
      left.push_back(v);
    }
  } else if (f.SampleFormat == MEDIA_E_SAMPLE_FORMAT_S16) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      int16_t v;
      memcpy(&v, bytes.data() + i, 2);
      left.push_back(v);
    }
  }
  double first = -1, last = -1;
  int crossings = 0;
  // Starting one past the sample rate keeps left[i - 1] outside the skipped second as well.
  for (size_t i = size_t(f.SampleRate) + 1; i < left.size(); ++i)
    if (left[i - 1] < 0 && left[i] >= 0) {
      // Samples -1 and 3 put the crossing at i - 1 + 0.25. The divisor cannot be zero, because the
      // first sample is negative and the second is not.
      double at = double(i - 1) + left[i - 1] / (left[i - 1] - left[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  if (crossings < 2) return 0;
  // N crossings enclose N - 1 periods: three crossings 100 samples apart at 44100 Hz give 2 *
  // 44100 / 200 = 441 Hz.
  return (crossings - 1) * double(f.SampleRate) / (last - first);
}

class NetSourceTest : public FltTest {
 protected:
  Runner net_;
  End sink_;
  Received received_;
  // Held by pointer because each User contains its StrmClient and is that client's Owner; growing
  // the vector must not move it.
  std::vector<std::unique_ptr<User>> users_;
  Child peer_;
  int peerPort_ = 0;

  void SetUp() override {
    FltTest::SetUp();
    if (HasFatalFailure()) return;
    g_received = &received_;
    // The NET service answers every outbound proxy look-up with "no proxy".
    net_.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_REQ) {
        KerMess* a = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 256);
        NetMessAddProxyInfo(&a, 0, "", -1);
        KerMessSendFrom(a, m->SrcHandle, net_.handle);
        return 0;
      }
      // System messages still need the kernel's default handling; other messages are ignored.
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(net_.Start("Net"), 0);
    // These calls name no thread, so they run on the Net thread, which is the one to be registered
    // as the provider.
    net_.Run([] {
      KerServeTypeId(NET_SOURCE_NET_TYPE, 1);
      KerSetReady(1);
    });
    MediaMngInit init{};
    init.One = 1;
    init.Blocks[init.BlockCount++] = MediaFfmpegMngBlock();
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    ASSERT_GT(KerThreadCreate(&d), 0);
    KerThreadDesc n;
    NetSourceThreadDesc(&n);
    ASSERT_GT(KerThreadCreate(&n), 0);
  }
  // The pointer is cleared after the base tear-down, so callbacks that still run during it find
  // the buffer.
  void TearDown() override {
    FltTest::TearDown();
    g_received = nullptr;
  }

  // The radio server on a free port (on another one when the port was taken meanwhile).
  void StartPeer(const std::string& extra = "") {
    // peerPort_ is filled in here, so PeerUrl gives a usable address only after this returns.
    ASSERT_TRUE(Eventually(
        [&] { return radiotest::RadioPeerUp(peer_, &peerPort_, RADIO_PEER_SCRIPT, extra, sectest::FreePort); },
        kWaitMs * 2));
  }
  std::string PeerUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(peerPort_) + path; }

  // Opens a net source; with link, waits until it is enabled and links the sink to it.
  void Open(std::function<void(KerMess**)> build, bool link = true) {
    // A failed assertion below leaves only this method, so callers check HasFatalFailure before
    // going on.
    users_.push_back(std::make_unique<User>());
    User* u = users_.back().get();
    u->build = std::move(build);
    u->log = &log_;
    user_.Run([this, u] {
      u->Init(rm_);
      StrmClientStart(&u->c);
    });
    if (!link) return;
    ASSERT_TRUE(log_.WaitFor("enabled")) << log_.Joined();
    sink_.Start("Sink", &log_);
    sink_.thread.Run([this] { sink_.ops.TxData = KeepData; });
    ASSERT_EQ(1, LinkEnd(sink_, users_.back()->c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RX));
    sink_.EnableAndActivate();
  }
  // The log is searched before the deadline is tested, so a timeout of 0 still looks once. An
  // empty string means no error was logged.
  std::string FirstError(int ms = kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const std::string& e : log_.Snapshot())
        if (e.rfind("error", 0) == 0) return e;
      if (std::chrono::steady_clock::now() > end) return "";
      // The wait is cut into 50 ms slices, so an event added between the snapshot and this lock
      // delays the result only briefly.
      std::unique_lock<std::mutex> l(log_.mu);
      log_.cv.wait_for(l, std::chrono::milliseconds(50));
    }
  }
  size_t BytesReceived() {
    std::lock_guard<std::mutex> l(received_.Mu);
    return received_.Bytes.size();
  }
  bool WaitForAudio(size_t bytes) {
    return Eventually([&] { return BytesReceived() >= bytes; }, kWaitMs);
  }
};

TEST_F(NetSourceTest, AnAddressThatGivesNoEntryEndsTheOpenWithTheLastResult) {
  StartPeer();
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"404", PeerUrl("/missing"), "error 29 42 28"},
      {"no content type", PeerUrl("/noct"), "error 29 42 26"},
      {"no address", "", "error 29 42 30"},
  };
  for (const Case& c : cases) {
    {
      // FirstError returns the earliest error in the log, so the previous case's error has to go
      // first.
      std::lock_guard<std::mutex> l(log_.mu);
      log_.events.clear();
    }
    std::string url = c.url;
    // The url is captured by value because the request is built on another thread. No sink is
    // linked, since these opens are expected never to be enabled.
    Open([url](KerMess** slot) { NetSourceRequest(slot, url, MEDIA_E_CLOCK_MODE_OFF, 2000); }, false);
    EXPECT_EQ(c.error, FirstError()) << c.name << ": " << log_.Joined();
    user_.Run([this] { StrmClientStopHard(&users_.back()->c); });
  }
}

// A playlist whose first entry cannot be played: the second, the icecast mount, plays instead, and
// the decoded audio is the tone fed to the mount.
TEST_F(NetSourceTest, ADeadFirstEntryFallsBackToTheSecondWhichPlaysTheTone) {
  IcecastTone ice;
  ice.Start();
  // The icecast start can fail in its own assertions, which do not end this test by themselves.
  if (HasFatalFailure()) return;
  StartPeer(ice.Mount());
  std::string list = PeerUrl("/fallback.m3u");
  Open([list](KerMess** slot) { NetSourceRequest(slot, list, MEDIA_E_CLOCK_MODE_OFF, 3000); });
  if (HasFatalFailure()) return;
  MEDIA_S_AUDIO_FORMAT f;
  {
    std::lock_guard<std::mutex> l(received_.Mu);
    f = received_.Format.Base;
  }
  ASSERT_EQ(f.SampleRate, 44100);
  ASSERT_EQ(f.ChannelLayout, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO);
  size_t frameBytes = MediaAudioFormatFrameBytes(&f);
  // Four seconds of audio: ToneFrequency skips the first, which leaves about 3 * 440 = 1320
  // periods to measure.
  ASSERT_TRUE(WaitForAudio(size_t(f.SampleRate) * frameBytes * 4)) << log_.Joined();
  std::string bytes;
  {
    std::lock_guard<std::mutex> l(received_.Mu);
    // Copied so that the analysis runs without the lock while the source may still be sending.
    bytes = received_.Bytes;
  }
  EXPECT_NEAR(ToneFrequency(bytes, f), 440.0, 1.0);
  // The failure of the first entry must stay inside the source and not reach the user as an error.
  EXPECT_EQ("", FirstError(0));
  user_.Run([this] { StrmClientStopHard(&users_.back()->c); });
}

// Clocked: the buffer fills (BUFFERING, then PLAYING), runs dry while the feed is stopped
// (BUFFERING) and plays again once the feed goes on (PLAYING); one period leaves per tick.
TEST_F(NetSourceTest, AClockedSourceBuffersWhileTheServerStallsAndPlaysAgain) {
  IcecastTone ice;
  ice.Start();
  if (HasFatalFailure()) return;
  std::string mount = ice.Mount();
  Open([mount](KerMess** slot) { NetSourceRequest(slot, mount, MEDIA_E_CLOCK_MODE_SYNC, 3000); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(log_.WaitFor("playing")) << log_.Joined();
  // 352800 bytes are one second of 44100 Hz stereo in float, or two seconds in 16-bit samples.
  ASSERT_TRUE(WaitForAudio(44100 * 8)) << log_.Joined();
  // Counted before the feed stops, so the waits below need a new event and are not met by an old
  // one.
  size_t buffering = log_.Count("buffering"), playing = log_.Count("playing");
  // SIGSTOP freezes the feeding process without ending it, so data stops but its connection is not
  // closed.
  kill(ice.Feed.Pid, SIGSTOP);
  EXPECT_TRUE(log_.WaitFor("buffering", buffering + 1)) << log_.Joined();
  // The wait above is an EXPECT, so the feed is resumed even when that wait fails.
  kill(ice.Feed.Pid, SIGCONT);
  EXPECT_TRUE(log_.WaitFor("playing", playing + 1)) << log_.Joined();
  EXPECT_EQ("", FirstError(0));
  user_.Run([this] { StrmClientStopHard(&users_.back()->c); });
}

// 48000 frames of 4 bytes make 192000 bytes a second: 20 ms are 3840 bytes and 10000 ms are
// 1920000, the mean and start threshold. The size is twice that, and the deviation threshold is a
// 300th of the mean.
TEST(NetSourceArithmetic, PeriodAndBufferFollowTheFormat) {
  MEDIA_S_AUDIO_FORMAT f{MEDIA_E_SAMPLE_FORMAT_S16, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, 48000};
  EXPECT_EQ(NetSourcePeriodBytes(&f, 20), 3840u);
  MEDIA_S_AUDIO_SMOOTH_BUFFER_CONFIG b = NetSourceSmoothConfig(&f, 10000);
  EXPECT_EQ(b.Size, 3840000u);
  EXPECT_EQ(b.Mean, 1920000u);
  EXPECT_EQ(b.StartThreshold, 1920000u);
  EXPECT_EQ(b.DeviationThreshold, 6400u);
}

}  // namespace
