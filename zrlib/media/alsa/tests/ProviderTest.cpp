// The ALSA device provider on a "MediaMng" thread: the devices of a private ALSA configuration,
// the endpoint and default reports to the DB service, and a removed PCM followed through the
// notice thread.
#include "zrlib/media/alsa/MediaAlsaPvd.h"


#include <filesystem>
#include <map>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/alsa/tests/AlsaFixture.h"
#include "zrlib/media/mng/MediaMngTypes.h"

namespace strmtest {
namespace {

// The ALSA "pulse" plugin of a private PulseAudio server stands for a card's mixer in
// MediaAlsaVolume below.

// An endpoint of a report as "flags:pcm:name:enable:controls".
std::vector<std::string> Endpoints(KerMess* m) {
  // Entries keep the order of the message, so a test that compares the whole vector checks the
  // report's order as well as its content.
  std::vector<std::string> out;
  for (void* env = KerMessFindIe(m, MEDIA_IE_AUDIO_ENDPOINT_ENV); env;
       env = KerMessFindNextIe(m, env, MEDIA_IE_AUDIO_ENDPOINT_ENV)) {
    auto* a = static_cast<CDRI_S_ADDR*>(KerIeFindChild(env, CDRI3_IE_ADDR));
    auto* d = static_cast<MEDIA_S_AUDIO_ENDPOINT_DESC*>(KerIeFindChild(env, MEDIA_IE_AUDIO_ENDPOINT_DESC));
    // The case with both flags is tested first, as either single test would also match it and hide
    // the other direction.
    std::string e = d->Render && d->Capture ? "render+capture:"
                    : d->Render             ? "render:"
                    : d->Capture            ? "capture:"
                                            : "none:";
    // The address text starts right behind the fixed struct: a + 1 steps over one whole
    // CDRI_S_ADDR, and the bytes there are read as a NUL-terminated string. The endpoint's name
    // follows its descriptor in the same way.
    e += reinterpret_cast<const char*>(a + 1);
    e += std::string(":") + reinterpret_cast<const char*>(d + 1) + ":" + std::to_string(d->Enable);
    // Only the type of a control is added, not its value. An endpoint without controls ends at the
    // enable flag, as in "capture:in:Test capture:1", while a render endpoint with a control of
    // type 0 ends in ":1:ctl0".
    for (void* c = KerIeFindChild(env, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV); c;
         c = KerIeFindNextChild(env, c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV))
      e += ":ctl" + std::to_string(static_cast<MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY*>(
                                       KerIeFindChild(c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY))
                                       ->Type);
    out.push_back(e);
  }
  return out;
}

// The defaults of a report as "type/role/pcm".
std::vector<std::string> Defaults(KerMess* m) {
  std::vector<std::string> out;
  for (void* env = KerMessFindIe(m, MEDIA_IE_AUDIO_DEFAULT_ENDPOINT_ENV); env;
       env = KerMessFindNextIe(m, env, MEDIA_IE_AUDIO_DEFAULT_ENDPOINT_ENV)) {
    auto* a = static_cast<CDRI_S_ADDR*>(KerIeFindChild(env, CDRI3_IE_ADDR));
    // Type and role are plain int32 elements, so type 0, role 1 and address "default" give
    // "0/1/default".
    out.push_back(std::to_string(*static_cast<int32_t*>(KerIeFindChild(env, MEDIA_IE_ENDPOINT_TYPE))) + "/" +
                  std::to_string(*static_cast<int32_t*>(KerIeFindChild(env, MEDIA_IE_ROLE))) + "/" +
                  reinterpret_cast<const char*>(a + 1));
  }
  return out;
}

// Fixture that writes the configuration, starts the manager thread with the ALSA block and then
// stands in for the DB service. Messages for that service pass from the runner's handler to the
// probe, where Next() reads them.
class MediaAlsaProvider : public StrmTest {
 protected:
  MessProbe* db_ = nullptr;
  // Read position in the probe's messages, shared by all calls of Next() in a test, so each call
  // goes on where the last one stopped.
  size_t cursor_ = 0;
  // Called from SetUp(), not from a constructor, so a derived fixture's override takes effect.
  virtual std::string Config() {
    return alsatest::DefaultPcm() + alsatest::OutPcm() + alsatest::InPcm() +
           "pcm.null { hint { show on description \"Discard\" } }\n";
  }
  void SetUp() override {
    // The configuration is written before the manager thread exists, so the first report already
    // describes it.
    alsatest::Write(Config());
    StartMng();
  }
  void StartMng() {
    StrmTest::SetUp();
    MediaMngInit init{};
    init.One = 1;
    init.Blocks[init.BlockCount++] = MediaAlsaBlock();
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    // A failed assertion returns from StartMng() at this point and leaves db_ null; googletest
    // then does not run the test body.
    ASSERT_GT(KerThreadCreate(&d), 0);
    // The DB service: a probe object that serves the DB type and keeps what it gets.
    db_ = &NewProbe();
    db_->Create("Db");
    Runner& r = NewRunner();
    // The handle is copied into a local so that the handler captures a plain value and needs no
    // access to the fixture.
    KER_T_HANDLE probe = db_->handle;
    r.onOther = [probe](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_MEDIA) {
        // The same message is passed on rather than a copy, so a reference is added before it is
        // sent.
        KerMessAddRef(m);
        KerMessSend(m, probe);
        return 0;
      }
      // System messages still get their default handling; those of other groups are answered with
      // 0 and dropped.
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    r.Start("DbServe");
    // Serving the type comes last: the probe and the forwarding handler are in place before
    // messages for the DB type can be routed here.
    r.Run([] {
      KerServeTypeId(MEDIA_MNG_DB_TYPE, 1);
      KerSetReady(1);
    });
  }
  KerMess* Next(uint16_t id) {
    // Messages with another id are passed over for good, because the cursor has moved beyond them.
    // A test must therefore ask for messages in the order they are sent. Null means that the probe
    // had no further media message to give.
    for (;;) {
      KerMess* m = db_->Next(KER_MESS_GROUP_MEDIA, &cursor_);
      if (!m || m->Id == id) return m;
    }
  }
};

TEST_F(MediaAlsaProvider, ReportsEveryPcmByDirectionWithLoopbackAndTheDefaultForEveryRole) {
  KerMess* list = Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ);
  ASSERT_NE(list, nullptr);
  // One endpoint per PCM, captures' addresses first, shorter names first: "default" plays and
  // records, "out" only plays (its loopback capture is no capture endpoint), and a PCM named
  // "null" is one like any other.
  EXPECT_EQ((std::vector<std::string>{"capture:in:Test capture:1", "render:out:Test render:1:ctl0",
                                      "render+capture:null:Discard:1:ctl0",
                                      "render+capture:default:Nothing:1:ctl0"}),
            Endpoints(list));
  // The defaults come as one message per direction, type 0 (render) before type 1 (capture), each
  // with roles 0 to 2.
  KerMess* render = Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_DEFAULTS_REQ);
  KerMess* capture = Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_DEFAULTS_REQ);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ((std::vector<std::string>{"0/0/default", "0/1/default", "0/2/default"}), Defaults(render));
  EXPECT_EQ((std::vector<std::string>{"1/0/default", "1/1/default", "1/2/default"}), Defaults(capture));
}

TEST_F(MediaAlsaProvider, ARemovedPcmLeavesTheReportThroughTheNoticeThread) {
  // The first report has to be consumed before the file changes; otherwise the next call would
  // return it in place of the one the change causes.
  ASSERT_NE(Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ), nullptr);
  // Both "out" and "null" are missing from the new configuration, so two of the four endpoints
  // must disappear.
  alsatest::Write(alsatest::DefaultPcm() + alsatest::InPcm());
  KerMess* list = Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ);
  ASSERT_NE(list, nullptr) << "no report after the configuration changed";
  EXPECT_EQ((std::vector<std::string>{"capture:in:Test capture:1", "render+capture:default:Nothing:1:ctl0"}),
            Endpoints(list));
}


// Variant with a PulseAudio server behind the "pulse" PCM. The server has to run before the base
// SetUp(), which calls Config() and starts the provider.
class MediaAlsaVolume : public MediaAlsaProvider {
 protected:
  alsatest::Pulse pulse_;
  std::string Config() override {
    return alsatest::DefaultPcm() + pulse_.Pcm();
  }
  void SetUp() override {
    // The skip returns from SetUp() and keeps the body from running, so neither the server nor the
    // manager thread is started.
    if (!alsatest::Pulse::Installed()) GTEST_SKIP() << "no pulseaudio";
    ASSERT_TRUE(pulse_.Start()) << "pulseaudio did not start";
    MediaAlsaProvider::SetUp();
  }
};

// Looks up one control of the render endpoint with the given PCM name. The result 1 stands for a
// missing endpoint or control; it cannot be mistaken for the values expected here, which are 0 at
// full volume and -50000 after the change.
int32_t ControlValue(KerMess* m, const std::string& pcm, int32_t type) {
  for (void* env = KerMessFindIe(m, MEDIA_IE_AUDIO_ENDPOINT_ENV); env;
       env = KerMessFindNextIe(m, env, MEDIA_IE_AUDIO_ENDPOINT_ENV)) {
    auto* a = static_cast<CDRI_S_ADDR*>(KerIeFindChild(env, CDRI3_IE_ADDR));
    auto* d = static_cast<MEDIA_S_AUDIO_ENDPOINT_DESC*>(KerIeFindChild(env, MEDIA_IE_AUDIO_ENDPOINT_DESC));
    // Endpoints that only capture are skipped even if the name matches. The comparison is by text,
    // as pcm is a std::string.
    if (!d->Render || pcm != reinterpret_cast<const char*>(a + 1)) continue;
    for (void* c = KerIeFindChild(env, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV); c;
         c = KerIeFindNextChild(env, c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_ENV))
      if (static_cast<MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY*>(KerIeFindChild(c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY))->Type ==
          type)
        return *static_cast<int32_t*>(KerIeFindChild(c, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE));
  }
  return 1;  // none
}

TEST_F(MediaAlsaVolume, AVolumeChangedOutsideTheServerIsReportedInTheGainScale) {
  KerMess* list = Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(0, ControlValue(list, "pulse", MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME)) << "full volume";
  EXPECT_EQ(1, ControlValue(list, "default", MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME)) << "the null PCM has no mixer";
  ASSERT_EQ(0, pulse_.Pactl("set-sink-volume test 50%"));
  // The change may come after notices of the mixer's own start; the last one carries it.
  int32_t value = 1;
  // Intermediate values are accepted, but each notice must still be for the volume of "pulse". If
  // -50000 never comes, Next() finally returns null and the assertion ends the loop.
  while (value != -50000) {
    KerMess* change = Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_CONTROL_REQ);
    ASSERT_NE(change, nullptr) << "last value " << value;
    // A change notice carries key, address and value directly in the message, without the endpoint
    // and control envelopes that ControlValue() has to walk.
    auto* key = static_cast<MEDIA_S_AUDIO_ENDPOINT_CONTROL_KEY*>(KerMessFindIe(change, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_KEY));
    EXPECT_EQ(MEDIA_E_CONTROL_TYPE_ENDPOINT_VOLUME, key->Type);
    EXPECT_EQ(std::string("pulse"),
              reinterpret_cast<const char*>(static_cast<CDRI_S_ADDR*>(KerMessFindIe(change, CDRI3_IE_ADDR)) + 1));
    value = *static_cast<int32_t*>(KerMessFindIe(change, MEDIA_IE_AUDIO_ENDPOINT_CONTROL_VALUE));
  }
}

}  // namespace
}  // namespace strmtest
