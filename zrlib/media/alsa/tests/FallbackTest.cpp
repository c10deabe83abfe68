// Without hinted PCMs the provider offers the cards' PCM devices directly (a card list of the test's
// own stands for the machine's cards): UUID addresses, the mixer step on the card whose name
// matches, and streams in the configured format on a 10 ms poll.
#include <algorithm>
#include <cstdio>

#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/media/media/MediaFormat.h"
#include "zrlib/media/alsa/MediaAlsaPvd.h"
#include "zrlib/media/alsa/MediaAlsaTypes.h"
#include "zrlib/media/alsa/tests/AlsaFixture.h"
#include "zrlib/media/mng/MediaMngTypes.h"

namespace strmtest {
namespace {

// TestCards takes no arguments, so SetUp passes it the control device through this global.
std::string g_ctl;  // the control device of the first card: the test's sound server

// Device 0 of the first card plays and records through "card0"; device 1 only plays, on a PCM that
// the configuration does not define. The second card has no devices and must add no endpoint.
std::vector<MediaAlsaCard> TestCards() {
  return {{0, "Test", "Test card", g_ctl, {{0, true, true, "card0"}, {1, true, false, "nothing"}}},
          {1, "Other", "Other card", "nothing", {}}};
}

// Builds the address with the provider's own function, from card name, device number and
// direction, so the test can both recognise a listed endpoint and open it.
std::vector<uint8_t> Uuid(int device, bool render) {
  std::vector<uint8_t> a(sizeof(CDRI_S_ADDR) + 16);
  CDRI_S_ADDR head{16, CDRI_E_ADDR_TYPE_UUID};
  memcpy(a.data(), &head, sizeof head);
  MediaAlsaCardPcmUuid("Test", device, render, a.data() + sizeof head);
  return a;
}

// A user of one device stream in stereo 16-bit 48 kHz.
struct User {
  StrmClient c{};
  StrmClientOps ops{};
  int32_t type = 0;
  std::vector<uint8_t> addr;
  EventLog* log = nullptr;
  static User* Of(StrmClient* c) { return static_cast<User*>(c->Obj.Owner); }
  void Init(KER_T_HANDLE rm) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      User* u = Of(c);
      void* env = StrmReqInitWithTransConfig(slot, u->type, 512);
      MEDIA_S_AUDIO_FORMAT f;
      MediaAudioFormatSet(&f, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO, MEDIA_E_SAMPLE_FORMAT_S16, 48000);
      if (u->type == CDRI_E_TYPE_MEDIA_AUDIO_RENDER) {
        auto* r = static_cast<CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG*>(StrmReqAddConfigItem(
            slot, &env, CDRI3_IE_MEDIA_AUDIO_RENDER_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG)));
        *r = CDRI3_S_MEDIA_AUDIO_RENDER_CONFIG{f, {0, 0, 0, 0}, 7680, 3840, 0, -1, -1, 0};
      } else {
        auto* k = static_cast<CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG*>(StrmReqAddConfigItem(
            slot, &env, CDRI3_IE_MEDIA_AUDIO_CAPTURE_CONFIG, sizeof(CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG)));
        *k = CDRI3_S_MEDIA_AUDIO_CAPTURE_CONFIG{f, {0, 0, 0, 0}, 10, 0};
      }
      KerMessAddIe(slot, u->addr.data(), CDRI3_IE_ADDR, uint32_t(u->addr.size()));
      return 0;
    };
    ops.MayRetry = [](StrmClient* c) { return int(c->Result.Id == CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND); };
    // Three users share one log, so each entry carries the element type to tell render from
    // capture.
    ops.Enabled = [](StrmClient* c) {
      Of(c)->log->Add("enabled " + std::to_string(Of(c)->type));
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      if (c->Result.Id != CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND)
        Of(c)->log->Add("error " + std::to_string(Of(c)->type) + " " + std::to_string(c->Result.Id));
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    d.Delay = 20;
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

class PolledDevices : public StrmTest {
 protected:
  // Declared ahead of the other members and destroyed after them; the server must still answer
  // when the teardown gives the sink its old volume back.
  alsatest::Pulse pulse_;
  MessProbe* db_ = nullptr;
  // Where Next goes on searching, so a message it has passed is not returned again.
  size_t cursor_ = 0;
  Runner user_;
  EventLog log_;
  User users_[3];

  // Takes the text between the first two slashes, strips the blanks and cuts at the next one: "
  // 100% " becomes "100%". Without a slash it returns the whole output, errors included, so a
  // failed comparison shows what pactl said.
  std::string SinkVolume() {
    FILE* p = popen(("pactl -s " + pulse_.Server() + " get-sink-volume test 2>&1").c_str(), "r");
    std::string out;
    char line[256];
    while (p && fgets(line, sizeof line, p)) out += line;
    if (p) pclose(p);
    size_t slash = out.find('/');  // "Volume: front-left: 65536 / 100% / 0.00 dB, ..."
    if (slash == std::string::npos) return out;
    std::string v = out.substr(slash + 1, out.find('/', slash + 1) - slash - 1);
    v.erase(0, v.find_first_not_of(' '));
    return v.substr(0, v.find(' '));
  }
  void SetUp() override {
    if (!alsatest::Pulse::Installed()) GTEST_SKIP() << "no pulseaudio";
    ASSERT_TRUE(pulse_.Start()) << "pulseaudio did not start";
    // Starting at half volume makes both later checks meaningful: 100% shows that the mixer step
    // ran, 50% that it was undone.
    ASSERT_EQ(0, pulse_.Pactl("set-sink-volume test 50%"));
    // Nothing usable is hinted (the sound server is only a mixer here); "card0" plays into a file
    // and records from one.
    std::ofstream(alsatest::Path("card0.in")) << std::string(96000, 'x');
    // Keeps only the mixer part. The "pulse" PCM in front of it carries a hint, which would make
    // it a listed device and keep the provider from falling back to the cards.
    std::string ctl = pulse_.Pcm().substr(pulse_.Pcm().find("ctl.pulse"));
    alsatest::Write(ctl + "pcm.null { type null }\npcm.card0 {\n  type file\n  slave.pcm \"null\"\n  file \"" +
                    alsatest::Path("card0.out") + "\"\n  infile \"" + alsatest::Path("card0.in") +
                    "\"\n  format \"raw\"\n}\n");
    // The control name and the lister are set before the "MediaMng" thread is created, so the
    // provider finds the test's cards from the start.
    g_ctl = "pulse";
    MediaAlsaSetCardLister(TestCards);
    StrmTest::SetUp();
    MediaMngInit init{};
    init.One = 1;
    init.Blocks[init.BlockCount++] = MediaAlsaBlock();
    KerThreadDesc d;
    MediaMngThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    ASSERT_GT(KerThreadCreate(&d), 0);
    db_ = &NewProbe();
    db_->Create("Db");
    Runner& r = NewRunner();
    KER_T_HANDLE probe = db_->handle;
    // This thread stands in for the database: it serves the type and passes media messages to the
    // probe, which the test reads. The extra reference is taken before the send, because the
    // runner still holds the message too. System messages keep their default handling.
    r.onOther = [probe](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_MEDIA) {
        KerMessAddRef(m);
        KerMessSend(m, probe);
        return 0;
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    r.Start("DbServe");
    r.Run([] {
      KerServeTypeId(MEDIA_MNG_DB_TYPE, 1);
      KerSetReady(1);
    });
    ASSERT_GT(user_.Start("User"), 0);
  }
  // The lister is withdrawn only after the base has ended the threads that may call it. gtest also
  // comes here after a skipped SetUp, when the base's SetUp has not run.
  void TearDown() override {
    StrmTest::TearDown();
    MediaAlsaSetCardLister(nullptr);
  }
  // Passes over media messages with other ids and returns null once the probe has no more to give,
  // so callers check for null.
  KerMess* Next(uint16_t id) {
    for (;;) {
      KerMess* m = db_->Next(KER_MESS_GROUP_MEDIA, &cursor_);
      if (!m || m->Id == id) return m;
    }
  }
  // The fields are filled before Init and the start run on the user_ thread, as the request is
  // built from them. The reference stays good because the users are members of the fixture.
  void Open(User& u, int32_t type, std::vector<uint8_t> addr) {
    u.type = type;
    u.addr = std::move(addr);
    u.log = &log_;
    user_.Run([this, &u] {
      u.Init(rm_);
      StrmClientStart(&u.c);
    });
  }
};

TEST_F(PolledDevices, CardsAreOfferedByUuidTheirMixerIsSetAndTheirStreamsRun) {
  KerMess* list = Next(KER_MESS_ENUM_MEDIA_ENDPOINT_UPDATE_REQ);
  ASSERT_NE(list, nullptr);
  // Device 0 plays and records, device 1 only plays: three endpoints, each named after its card.
  std::vector<std::string> seen;
  for (void* env = KerMessFindIe(list, MEDIA_IE_AUDIO_ENDPOINT_ENV); env;
       env = KerMessFindNextIe(list, env, MEDIA_IE_AUDIO_ENDPOINT_ENV)) {
    auto* a = static_cast<CDRI_S_ADDR*>(KerIeFindChild(env, CDRI3_IE_ADDR));
    auto* d = static_cast<MEDIA_S_AUDIO_ENDPOINT_DESC*>(KerIeFindChild(env, MEDIA_IE_AUDIO_ENDPOINT_DESC));
    // The endpoint's name follows directly behind its description record, hence d + 1.
    std::string e = std::string(d->Render ? "render" : "capture") + ":" + reinterpret_cast<const char*>(d + 1);
    // Compares with all four combinations, also the capture side of device 1 that must not exist,
    // so a wrong address shows up in the text as ":dev1c" or as no suffix at all.
    for (int device : {0, 1})
      for (bool render : {false, true})
        if (memcmp(a, Uuid(device, render).data(), sizeof(CDRI_S_ADDR) + 16) == 0)
          e += ":dev" + std::to_string(device) + (render ? "p" : "c");
    seen.push_back(e);
  }
  // Sorting keeps the comparison independent of the order in which endpoints are listed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"capture:Test card:dev0c", "render:Test card:dev0p", "render:Test card:dev1p"}),
            seen);
  EXPECT_NE(Uuid(0, true), Uuid(0, false));
  // The card named like the devices had its speaker volume set to full.
  EXPECT_EQ("100%", SinkVolume());

  Open(users_[0], CDRI_E_TYPE_MEDIA_AUDIO_RENDER, Uuid(0, true));
  Open(users_[1], CDRI_E_TYPE_MEDIA_AUDIO_CAPTURE, Uuid(0, false));
  Open(users_[2], CDRI_E_TYPE_MEDIA_AUDIO_RENDER, Uuid(1, true));  // its PCM does not exist
  ASSERT_TRUE(log_.WaitFor("enabled 39", 1)) << log_.Joined();
  ASSERT_TRUE(log_.WaitFor("enabled 38", 1)) << log_.Joined();
  // Device 1 is listed although its PCM cannot be opened, so the failure appears when the stream
  // is started, as an enable error and not as a missing resource.
  ASSERT_TRUE(log_.WaitFor("error 39 " + std::to_string(CDRI3_E_RESULT_ENABLE_ERROR), 1)) << log_.Joined();

  // The device goes with the thread: the volume it had comes back.
  StrmTest::TearDown();
  EXPECT_EQ("50%", SinkVolume());
}

}  // namespace
}  // namespace strmtest
