// Device streams opened, enabled and closed by a user many times, closed at any point of their
// steps, and left open when the "MediaMng" thread ends: every worker ends, nothing hangs.
#include <functional>
#include <random>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/alsa/MediaAlsaPvd.h"
#include "zrlib/media/alsa/MediaAlsaTypes.h"
#include "zrlib/media/alsa/tests/AlsaFixture.h"
#include "zrlib/media/gen/MediaGenTypes.h"

namespace strmtest {
namespace {

// The client gets this object's address as its Owner and every callback finds its User through it,
// so a User must not move while its client lives; users_ therefore holds pointers.
struct User {
  StrmClient c{};
  StrmClientOps ops{};
  int32_t type = 0;
  EventLog* log = nullptr;
  static User* Of(StrmClient* c) { return static_cast<User*>(c->Obj.Owner); }
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      User* u = Of(c);
      void* env = StrmReqInitWithTransConfig(slot, u->type, 512);
      MEDIA_S_AUDIO_FORMAT f;
      MediaAudioFormatSet(&f, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_S16, 48000);
      // The config item has to fit the element type: render and capture use different records,
      // though both ask for the same stereo 16-bit 48 kHz format.
      if (u->type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER) {
        auto* r = static_cast<CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG*>(StrmReqAddConfigItem(
            slot, &env, CDRI3_IE_MEDIA_AUDIO_RENDER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG)));
        *r = CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG{f, {0, 0, 0, 0}, 7680, 3840, 0, 100, 100, 0};
      } else {
        auto* k = static_cast<CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG*>(StrmReqAddConfigItem(
            slot, &env, CDRI3_IE_MEDIA_AUDIO_CAPTURE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG)));
        *k = CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG{f, {0, 0, 0, 0}, 10, 0};
      }
      const char* pcm = u->type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER ? "out" : "in";
      // A string address is the header followed by the name with its terminating zero, which the
      // length counts: "out" gives 4, "in" gives 3.
      std::vector<uint8_t> a(sizeof(CDRI_S_ADDR) + strlen(pcm) + 1);
      CDRI_S_ADDR head{uint16_t(strlen(pcm) + 1), CDRI_E_ADDR_TYPE_STRING};
      memcpy(a.data(), &head, sizeof head);
      memcpy(a.data() + sizeof head, pcm, strlen(pcm) + 1);
      KerMessAddIe(slot, a.data(), CDRI3_IE_ADDR, uint32_t(a.size()));
      return 0;
    };
    // Only while the devices are still being listed.
    ops.MayRetry = [](StrmClient* c) { return int(c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND); };
    ops.Enabled = [](StrmClient* c) {
      Of(c)->log->Add("enabled");
      return 0;
    };
    // A device that is not found is left out of the log because MayRetry lets the client try
    // again; what is logged is a real failure.
    ops.Error = [](StrmClient* c) {
      if (c->Result.Id != CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND)
        Of(c)->log->Add("error " + std::to_string(c->Result.Id));
      return 0;
    };
    ops.Stopped = [](StrmClient* c) {
      Of(c)->log->Add("stopped");
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    d.Delay = 20;
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

class DeviceCycles : public StrmTest {
 protected:
  Runner user_;
  EventLog log_;
  std::vector<std::unique_ptr<User>> users_;
  void SetUp() override {
    // The capture file and the configuration have to exist before the "MediaMng" thread starts and
    // reads them. 48000 bytes are 12000 stereo 16-bit frames, a quarter of a second.
    std::ofstream(alsatest::Path("in.raw")) << std::string(48000, 'x');
    alsatest::Write(alsatest::DefaultPcm() + alsatest::OutPcm() + alsatest::InPcm());
    StrmTest::SetUp();
    MediaMngInit init{};
    init.One = 1;
    init.Blocks[init.BlockCount++] = MediaAlsaBlock();
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    ASSERT_GT(KerThreadCreate(&d), 0);
    ASSERT_GT(user_.Start("User"), 0);
  }
  // The User stays in users_ after its stream has stopped, so a late callback still finds it. Init
  // and start run on the user_ thread, as the later stop does.
  User* Start(int32_t type) {
    users_.push_back(std::make_unique<User>());
    User* u = users_.back().get();
    u->type = type;
    u->log = &log_;
    user_.Run([this, u] {
      u->Init(rm_);
      StrmClientStart(&u->c);
    });
    return u;
  }
};

TEST_F(DeviceCycles, OpenEnableCloseAtAnyPointEndsEveryWorker) {
  // The fixed seed gives the same sequence of early and late closes on every run; only the thread
  // timing varies.
  std::mt19937 random(48);
  const int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    // The log is shared by all cycles and only grows, so the waits below are for one more than
    // before. The counts must be taken ahead of Start, or a quick "enabled" would already be
    // included and the wait would run out.
    size_t enabledBefore = log_.Count("enabled"), stoppedBefore = log_.Count("stopped");
    User* u = Start(i % 2 ? CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE : CDRI_E_TYPE_MEDIA_AUDIO_RENDER);
    // Closed at once (in the middle of its open or enable step), or once it runs.
    if (random() % 3) {
      ASSERT_TRUE(log_.WaitFor("enabled", enabledBefore + 1)) << log_.Joined();
    }
    user_.Run([u] { StrmClientStop(&u->c); });
    ASSERT_TRUE(log_.WaitFor("stopped", stoppedBefore + 1)) << log_.Joined();
  }
  EXPECT_EQ(0u, log_.Count("error 29") + log_.Count("error 32") + log_.Count("error 33")) << log_.Joined();
  // The last two stay open: the thread's end takes them down with their workers.
  size_t enabled = log_.Count("enabled");
  Start(CDRI_E_TYPE_MEDIA_AUDIO_RENDER);
  Start(CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE);
  // Both streams must be running before the teardown, or it would not meet two live workers.
  ASSERT_TRUE(log_.WaitFor("enabled", enabled + 2)) << log_.Joined();
  // gtest calls TearDown once more after the test body, so the base's version has to bear a second
  // call.
  StrmTest::TearDown();
}

}  // namespace
}  // namespace strmtest
