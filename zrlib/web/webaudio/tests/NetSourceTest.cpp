// The internet radio source opened by a user through the resource manager: the "MediaAudioNetSource"
// thread, its transport resolving against a python3 radio server and icecast2 fed by ezstream, and
// the network decoder sources of the media manager thread playing the entries.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "zrlib/sec/sec/tests/FltFixture.h"
#include "zrlib/web/webaudio/tests/NetSourceRig.h"
#include "zrlib/web/webaudio/tests/RadioServers.h"

namespace {

using flttest::FltTest;
using radiotest::IcecastTone;
using radiotest::NetSourceRequest;
using strmtest::kWaitMs;

struct Child : peertest::Child {
  Child() : peertest::Child(SIGKILL) {}
};

class NetSourceTest : public FltTest {
 protected:
  std::unique_ptr<radiotest::SourceRig> rig_;  // freed after the kernel stopped
  // A thread of a test's own, with what its handler fills: the kernel may call it until it stops.
  strmtest::Runner asker_;
  std::mutex askerMu_;
  std::vector<uint32_t> askerResults_;
  Child peer_;
  int peerPort_ = 0;

  void SetUp() override {
    FltTest::SetUp();
    if (HasFatalFailure()) return;
    rig_ = std::make_unique<radiotest::SourceRig>();
    rig_->Start(rm_, &log_, false);  // the socket provider serves NET
  }
  void TearDown() override {
    FltTest::TearDown();
    rig_.reset();
  }

  // The radio server on a free port (on another one when the port was taken meanwhile).
  void StartPeer(const std::string& extra = "") {
    ASSERT_TRUE(radiotest::Poll(
        [&] { return radiotest::RadioPeerUp(peer_, &peerPort_, RADIO_PEER_SCRIPT, extra); },
        kWaitMs * 2));
  }
  std::string PeerUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(peerPort_) + path; }
};

// The thread has a provider for the network decoder sources' type (43) but no resource of it: an
// open of type 43 addressed to the thread itself finds the provider (and then no address), where a
// type it has no provider for is refused as such.
TEST_F(NetSourceTest, TheThreadProvidesTypeFortyThreeWithoutAResource) {
  std::mutex& mu = askerMu_;
  std::vector<uint32_t>& results = askerResults_;
  strmtest::Runner& asker = asker_;
  asker.onOther = [&mu, &results](KerMess* m) {
    CDRI3_S_TRACE_RESULT* r = nullptr;
    if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL && m->Id == KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF &&
        Cdri3MessResultGet(m, &r) && r) {
      std::lock_guard<std::mutex> g(mu);
      results.push_back(r->Id);
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(asker.Start("Asker"), 0);
  for (uint32_t type :
       {uint32_t(CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT), uint32_t(CDRI_E_TYPE_MEDIA_AUDIO_MIXER)}) {
    KER_T_HANDLE to = rig_->SourceThread;
    asker.Run([type, to] {
      KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 64);
      KerMessAddIe(&m, &type, CDRI3_IE_TYPE, sizeof type);
      KerMessSend(m, to);
    });
  }
  ASSERT_TRUE(radiotest::Poll(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return results.size() == 2;
      },
      kWaitMs));
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_ADDR_NOT_FOUND), results[0]) << "no provider of type 43";
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_PVD_NOT_FOUND), results[1]);
}

TEST_F(NetSourceTest, AnAddressThatGivesNoEntryEndsTheOpenWithTheLastResult) {
  StartPeer();
  struct Case {
    const char* name;
    std::string url;
    int32_t dbId;
    std::string error;
  } cases[] = {
      {"404", PeerUrl("/missing"), -1, "error 29 42 28"},
      {"no content type", PeerUrl("/noct"), -1, "error 29 42 26"},
      {"no address", "", -1, "error 29 42 30"},
      // No DB service is running: a row alone cannot be resolved.
      {"database row without a database", "", 5, "error 29 42 30"},
  };
  for (const Case& c : cases) {
    rig_->ClearLog();
    std::string url = c.url;
    int32_t dbId = c.dbId;
    rig_->Open([url, dbId](KerMess** slot) { NetSourceRequest(slot, url, MEDIA_E_CLOCK_MODE_OFF, 2000, dbId); });
    EXPECT_EQ(c.error, rig_->FirstError()) << c.name << ": " << log_.Joined();
    rig_->StopLast();
  }
}

// The user goes while the server has not answered the resolution's request: the request is given
// up at once (not after the 3 x HoldUpPlay watchdog, 60 s here), its connection dropped.
TEST_F(NetSourceTest, AUserGoingWhileTheOpenWaitsForTheServerEndsTheRequestAtOnce) {
  StartPeer();
  std::string url = PeerUrl("/stall");
  auto connected = [&] {
    return radiotest::Sh("ss -Htn state established '( dport = :" + std::to_string(peerPort_) + " )' | grep -q .") ==
           0;
  };
  rig_->Open([url](KerMess** slot) { NetSourceRequest(slot, url, MEDIA_E_CLOCK_MODE_OFF, 20000); });
  ASSERT_TRUE(radiotest::Poll(connected, kWaitMs));
  rig_->StopLast();
  EXPECT_TRUE(radiotest::Poll([&] { return !connected(); }, kWaitMs));
  EXPECT_EQ("", rig_->FirstError(0));
}

// A playlist whose first entry cannot be played: the second, the icecast mount, plays instead, and
// the decoded audio is the tone fed to the mount.
TEST_F(NetSourceTest, ADeadFirstEntryFallsBackToTheSecondWhichPlaysTheTone) {
  IcecastTone ice;
  ice.Start();
  if (HasFatalFailure()) return;
  StartPeer(ice.Mount());
  std::string list = PeerUrl("/fallback.m3u");
  // The playlist's two entries.
  rig_->Open([list](KerMess** slot) { NetSourceRequest(slot, list, MEDIA_E_CLOCK_MODE_OFF, 5000); },
             radiotest::OpenLimitMs(5000, 2));
  if (HasFatalFailure()) {
    ADD_FAILURE() << "icecast2: " << ice.ErrorLog();
    return;
  }
  MEDIA_S_AUDIO_FORMAT f = rig_->Format();
  ASSERT_EQ(f.SampleRate, 44100);
  ASSERT_EQ(f.ChannelLayout, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO);
  ASSERT_TRUE(rig_->WaitForAudio(size_t(f.SampleRate) * MediaAudioFormatFrameBytes(&f) * 4)) << log_.Joined();
  EXPECT_NEAR(rig_->Frequency(), 440.0, 1.0);
  EXPECT_EQ("", rig_->FirstError(0));
  rig_->StopLast();
}

// Clocked: the buffer fills (BUFFERING, then PLAYING), runs dry while the feed is stopped
// (BUFFERING) and plays again once the feed goes on (PLAYING); statistics follow 20 s of audio.
TEST_F(NetSourceTest, AClockedSourceBuffersWhileTheServerStallsAndPlaysAgain) {
  IcecastTone ice;
  ice.Start();
  if (HasFatalFailure()) return;
  std::string mount = ice.Mount();
  rig_->Open([mount](KerMess** slot) { NetSourceRequest(slot, mount, MEDIA_E_CLOCK_MODE_SYNC, 3000); },
             radiotest::OpenLimitMs(3000, 1));
  if (HasFatalFailure()) {
    ADD_FAILURE() << "icecast2: " << ice.ErrorLog();
    return;
  }
  ASSERT_TRUE(log_.WaitFor("playing")) << log_.Joined();
  ASSERT_TRUE(rig_->WaitForAudio(44100 * 8)) << log_.Joined();
  size_t buffering = log_.Count("buffering"), playing = log_.Count("playing");
  kill(ice.Feed.Pid, SIGSTOP);
  EXPECT_TRUE(log_.WaitFor("buffering", buffering + 1)) << log_.Joined();
  kill(ice.Feed.Pid, SIGCONT);
  EXPECT_TRUE(log_.WaitFor("playing", playing + 1)) << log_.Joined();
  // 20 s of audio delivered: one statistics record, and about that much audio paced out.
  ASSERT_TRUE(log_.WaitFor("stats", 1, 40000)) << log_.Joined();
  // The statistics and the audio reach the user by different ways: the last message may come later.
  EXPECT_TRUE(rig_->WaitForAudio(size_t(44100) * 8 * 20)) << rig_->BytesReceived();
  EXPECT_EQ("", rig_->FirstError(0));
  rig_->StopLast();
}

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
