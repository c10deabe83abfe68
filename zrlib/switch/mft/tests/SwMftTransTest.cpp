// The DTMF, FSK and MFT transport against a double of the processing element and of the target
// channel's owner, on a context of the test's own: the commands and their order, one DATA in
// flight, the flush that makes a late CONF acknowledge nothing, digits through the call stack,
// and the rings that hold back the in-band copy of a stack digit. The clock is the test's.
#include <string>
#include <vector>

#include <cmath>
#include "zrlib/bus/strm/StrmDataPath.h"

#include "zrlib/media/pbx/MediaPbxApMess.h"
#include "zrlib/media/pbx/tests/PbxFixture.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/mft/SwMftChannel.h"
#include "zrlib/switch/sw/SwChannelDtmf.h"
#include "zrlib/switch/sw/SwMedia.h"

using pstest::Double;

namespace {

constexpr uint16_t kMarker = 999;
const SwChannelClass kPlain{};

struct Seen {
  uint32_t acked = 0;
  std::string delivered;
  uint32_t now = 0;
};
Seen g;
const SwMftTransIo kIo = {[](SwMftTrans*, uint32_t n) { g.acked += n; },
                          [](SwMftTrans*, KerMess* m) {
                            std::string bytes(StrmDataMessLen(m), '\0');
                            StrmDataPeek(m, bytes.data(), uint32_t(bytes.size()));
                            g.delivered += bytes;
                            KerMessRelease(m);
                          },
                          nullptr, [](SwMftTrans*) { return g.now; }};

KerMess* Data(const std::string& bytes) {
  KerMess* m = StrmDataMessAlloc(uint32_t(bytes.size()) + 32);
  memcpy(StrmDataAppend(&m, uint32_t(bytes.size())), bytes.data(), bytes.size());
  return m;
}
KerMess* OpenRequest(int32_t field, bool detector) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 64);
  const uint8_t config[8] = {uint8_t(detector), 0, 0, 0, 7, 0, 0, 0};
  if (field) KerMessAddIe(&m, config, field, sizeof config);
  return m;
}
KerMess* Report(int32_t mode, int32_t cmd, const std::string& data = "") {
  const CDRI3_S_MEDIA_PBX_AP_MFT_CMD c{CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, mode, cmd};
  return MediaApReportMess(&c, data.data(), uint32_t(data.size()));
}

class SwMftTransTest : public ::testing::Test {
 protected:
  SwContext ctx{};
  Double ap, owner;
  void SetUp() override {
    g = Seen{};
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 1;
    KerInit(&p, nullptr);
    KerWaitStarted();
    SwChannelsInit(&ctx);
    ap.Start("Ap");
    owner.Start("Owner");
  }
  void TearDown() override {
    SwChannelsFree(&ctx);
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  SwChannel* Target(int32_t mode) {
    SwChannelSpec spec{owner.handle, 41, nullptr, &kPlain, &ctx, nullptr, nullptr};
    SwChannel* ch = SwChannelCreate(&spec);
    ch->Cr = 41;
    SwMediaCreate(ch, SW_MEDIA_AUDIO, nullptr)->DtmfMode = mode;
    return ch;
  }
  // A DTMF transport opened on a target of the mode: a detector or a generator.
  void Open(SwMftTrans* t, bool detector, int32_t mode) {
    t->Context = &ctx;
    KerMess* open = OpenRequest(CDRI3_IE_MEDIA_DTMF_CONFIG, detector);
    ASSERT_EQ(SwMftReadConfig(t, open), 0);
    KerMessRelease(open);
    SwChannel* target = Target(mode);
    t->Target = target->Id;
    SwMftApplyDtmfMode(t, target);
  }
  // Waits until both doubles have taken every message sent to them so far: a marker sent after them
  // comes back last. Nothing here waits on a timer, so the marker is only as late as the doubles'
  // threads are kept off the processors; the limit only ends a run whose double never runs again
  // (a loaded machine has stood still for longer than ten seconds).
  void Settle() {
    for (Double* d : {&ap, &owner}) {
      size_t before = d->Count(KER_MESS_GROUP_SW, kMarker);
      KerMessSend(KerMessNew(KER_MESS_GROUP_SW, kMarker, 0), d->handle);
      ASSERT_TRUE(pstest::Eventually([&] { return d->Count(KER_MESS_GROUP_SW, kMarker) > before; }, 120000))
          << "the marker did not come back";
    }
  }
  // The commands the element got, as "mode/cmd[:data]" ("D" detector, "G" generator).
  std::vector<std::string> Commands() {
    static const char* names[] = {"START", "STOP", "DATA", "CONF", "DELAY"};
    std::vector<std::string> out;
    for (KerMess* m : ap.Of(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ)) {
      auto* c = static_cast<CDRI3_S_MEDIA_PBX_AP_MFT_CMD*>(KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD));
      std::string s = std::string(c->Mode ? "G/" : "D/") + names[c->Cmd];
      if (void* d = KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA))
        s += ":" + std::string(static_cast<char*>(d), KerIeHeader(d)->Len);
      if (auto* delay = static_cast<uint32_t*>(KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_DELAY)))
        s += ":" + std::to_string(*delay);
      if (auto* cfg = static_cast<uint8_t*>(KerMessFindIe(m, CDRI3_IE_MEDIA_DTMF_CONFIG)))
        s += ":config" + std::to_string(cfg[4]);
      out.push_back(s);
    }
    return out;
  }
  void Generate(SwMftTrans* t, const std::string& bytes) {
    KerMess* m = Data(bytes);
    SwMftDataReceived(t, m);
    KerMessRelease(m);
  }
  void Control(SwMftTrans* t, KerMess* m) {
    SwMftControl(t, m);
    KerMessRelease(m);
  }
  void Detect(SwMftTrans* t, uint32_t at, const std::string& symbols) {
    g.now = at;
    Control(t, Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, symbols));
    SwMftProduce(t);
  }
  void StackDigit(SwMftTrans* t, uint32_t at, char symbol, uint32_t duration) {
    g.now = at;
    const SW_S_STACK_DTMF_SYMBOL s{symbol, duration};
    SwMftStackSymbol(t, &s);
  }
};

// Which way a wanted detector or generator goes, by kind and by the target's DtmfMode.
TEST_F(SwMftTransTest, TheDtmfModeRuleSetsTheWays) {
  struct Case {
    const char* name;
    int32_t kind;
    bool detector;
    int32_t mode;
    bool detElement, genElement, genFeeds, genStack;
  } cases[] = {
      {"detector in band", 0, true, 1, true, false, false, false},
      {"detector by events", 0, true, 2, true, false, false, false},
      {"detector of a stack that detects", 0, true, 4 | 1, false, false, false, false},
      {"generator through the stack", 0, false, 32, false, false, false, true},
      {"stack and in band", 0, false, 32 | 8, false, false, true, true},
      {"generator in band", 0, false, 8, false, true, true, false},
      {"generator by events", 0, false, 16, false, true, true, false},
      {"generator nowhere", 0, false, 1, false, false, false, false},
      {"FSK detector", 1, true, 0, true, false, false, false},
      {"FSK generator", 1, false, 32, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwMftTrans t(c.kind, &kIo, 0);
    KerMess* open = OpenRequest(
        c.kind ? int32_t(CDRI3_IE_MEDIA_FSK_CONFIG) : int32_t(CDRI3_IE_MEDIA_DTMF_CONFIG), c.detector);
    ASSERT_EQ(SwMftReadConfig(&t, open), 0);
    KerMessRelease(open);
    SwChannel* target = Target(c.mode);
    SwMftApplyDtmfMode(&t, target);
    EXPECT_EQ(t.DetWanted, c.detector);
    EXPECT_EQ(t.GenWanted, !c.detector);
    EXPECT_EQ(t.DetThroughElement, c.detElement);
    EXPECT_EQ(t.GenThroughElement, c.genElement);
    EXPECT_EQ(t.GenFeedsElement, c.genFeeds);
    EXPECT_EQ(t.GenThroughStack, c.genStack);
    SwChannelRelease(target);
  }
}

// A DTMF or FSK open needs its configuration field; an MFT open wants neither detector nor generator.
TEST_F(SwMftTransTest, TheConfigurationDecidesWhatIsWanted) {
  SwMftTrans dtmf(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  KerMess* none = OpenRequest(0, true);
  EXPECT_EQ(SwMftReadConfig(&dtmf, none), SW_MFT_CONFIG_NOT_SUPPORTED);
  KerMess* wrong = OpenRequest(CDRI3_IE_MEDIA_FSK_CONFIG, true);
  EXPECT_EQ(SwMftReadConfig(&dtmf, wrong), SW_MFT_CONFIG_NOT_SUPPORTED);
  SwMftTrans mft(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_MFT, &kIo, 0);
  EXPECT_EQ(SwMftReadConfig(&mft, none), 0);
  EXPECT_FALSE(mft.DetWanted || mft.GenWanted);
  KerMessRelease(none);
  KerMessRelease(wrong);
}

// START with the open's configuration, then one DATA at a time: the second leaves after the
// first's CONF, and each CONF acknowledges its bytes.
TEST_F(SwMftTransTest, DataIsGeneratedOneCommandAtATime) {
  SwMftTrans t(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&t, false, 8);
  SwMftGenConnected(&t, ap.handle);
  Generate(&t, "12");
  Generate(&t, "34#");
  Settle();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"G/START:config7", "G/DATA:12"}));
  EXPECT_EQ(g.acked, 0u);
  Control(&t, Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF));
  Settle();
  EXPECT_EQ(g.acked, 2u);
  EXPECT_EQ(Commands().back(), "G/DATA:34#");
  Control(&t, Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF));
  EXPECT_EQ(g.acked, 5u);
  // A detector's CONF, or a report without a command, moves nothing.
  Generate(&t, "5");
  Control(&t, Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF));
  Control(&t, KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 8));
  EXPECT_EQ(g.acked, 5u);
}

// A disable while a DATA is in flight drops the queue at once; the late CONF acknowledges nothing
// more, and data without a way to generate it is acknowledged and dropped at once.
TEST_F(SwMftTransTest, ADisableDropsTheQueueAndTheLateConfAcknowledgesNothing) {
  SwMftTrans t(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&t, false, 16);
  SwMftGenConnected(&t, ap.handle);
  Generate(&t, "12");
  Generate(&t, "34");
  SwMftDisable(&t);
  EXPECT_EQ(g.acked, 4u);
  Control(&t, Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF));
  EXPECT_EQ(g.acked, 4u);
  Generate(&t, "777");
  EXPECT_EQ(g.acked, 7u);
  Settle();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"G/START:config7", "G/DATA:12", "G/STOP"}));
}

// Under GEN_STACK the digits go to the target's owner, one symbol field per byte with Duration
// 1000, and no DATA goes to the processing element.
TEST_F(SwMftTransTest, StackGenerationSendsOneSymbolPerByte) {
  SwMftTrans t(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&t, false, 32 | 4 | 1);
  SwMftGenConnected(&t, ap.handle);
  Generate(&t, "1234#");
  Settle();
  EXPECT_EQ(g.acked, 5u);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"G/START:config7"}));
  KerMess* m = owner.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ);
  ASSERT_TRUE(m);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)), 41);
  std::string symbols;
  for (void* ie = KerMessFindIe(m, SW_IE_STACK_DTMF_SYMBOL); ie;
       ie = KerMessFindNextIe(m, ie, SW_IE_STACK_DTMF_SYMBOL)) {
    auto* s = static_cast<SW_S_STACK_DTMF_SYMBOL*>(ie);
    symbols += s->Symbol;
    EXPECT_EQ(s->Duration, 1000u);
  }
  EXPECT_EQ(symbols, "1234#");
}

// A stack digit reaches the client at once and delays the detector by guard plus duration; its
// in-band copy at the same ring position within that time is held back, anything else passes.
TEST_F(SwMftTransTest, TheInBandCopyOfAStackDigitIsHeldBack) {
  struct Case {
    const char* name;
    uint32_t detectAt;
    std::string detected;
    std::string client;  // after the stack's '5' of 100 ms at time 5000
  } cases[] = {
      {"copy within the hold", 5300, "5", "5"},     {"copy at the end of the hold", 5600, "5", "5"},
      {"copy after the hold", 5601, "5", "55"},     {"another digit", 5300, "6", "56"},
      {"a second in-band digit", 5300, "55", "55"}, {"after a quiet gap", 6000, "5", "55"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g.delivered.clear();
    SwMftTrans t(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
    Open(&t, true, 1);
    SwMftDetConnected(&t, ap.handle);
    StackDigit(&t, 5000, '5', 100);
    Detect(&t, c.detectAt, c.detected);
    EXPECT_EQ(g.delivered, c.client);
  }
  Settle();
  EXPECT_EQ(Commands()[0], "D/START:config7");
  EXPECT_EQ(Commands()[1], "D/DELAY:600");
}

// Digits detected in band pass once each; the history of both rings ends after a quiet gap, and a
// stack digit of the old history holds back nothing after it.
TEST_F(SwMftTransTest, DetectedDigitsPassAndAQuietGapRestartsTheRings) {
  SwMftTrans t(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&t, true, 2);
  SwMftDetConnected(&t, ap.handle);
  Detect(&t, 100, "12");
  Detect(&t, 900, "1");
  EXPECT_EQ(t.DetectedCount, 3u);
  EXPECT_EQ(g.delivered, "121");
  StackDigit(&t, 1500, '9', 10000);
  EXPECT_EQ(t.DetectedCount, 3u);
  Detect(&t, 2600, "9");
  EXPECT_EQ(t.DetectedCount, 1u);
  EXPECT_EQ(t.StackCount, 0u);
  EXPECT_EQ(g.delivered, "12199");
}

// Through the channel relay an MFT channel that wants a detector hands the stack digit to its
// transport; one that generates takes none.
TEST_F(SwMftTransTest, TheRelayReachesAnMftDetector) {
  SwMftRegister();
  SwMftTrans det(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0),
      gen(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&det, true, 1);
  Open(&gen, false, 8);
  SwChannel* from = Target(1);
  for (SwMftTrans* t : {&det, &gen}) {
    SwChannel* mft = SwMftChannelCreate(t);
    ASSERT_TRUE(mft);
    EXPECT_EQ(mft->Type, SW_E_CHANNEL_TYPE_MFT);
    EXPECT_EQ(SwMftTransOf(mft), t);
    SwStreamCon* con = SwStreamConCreate(100, from->Media[SW_MEDIA_AUDIO], mft->Media[SW_MEDIA_AUDIO]);
    con->Flags |= SW2_CHANNEL_CON_FLAG_VALID | SW2_CHANNEL_CON_FLAG_ACTIVE | SW2_CHANNEL_CON_FLAG_CONNECT;
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND, 32);
  const SW_S_STACK_DTMF_SYMBOL s{'*', 100};
  KerMessAddIe(&m, &s, SW_IE_STACK_DTMF_SYMBOL, sizeof s);
  SwChannelOnDtmfSymbol(from, m);
  KerMessRelease(m);
  EXPECT_EQ(g.delivered, "*");
  EXPECT_EQ(det.StackCount, 1u);
  EXPECT_EQ(gen.StackCount, 0u);
  SwChannelRelease(det.Channel);
  EXPECT_EQ(det.Channel, nullptr);
  SwChannelSetMftDtmfSink(nullptr);
}

// The enable connects the target's audio to a detector's MFT channel and a generator's MFT channel
// to the target; the disable takes each connection away again.
TEST_F(SwMftTransTest, EnableAndDisableConnectTheWantedDirections) {
  SwMftTrans det(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0),
      gen(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&det, true, 1);
  Open(&gen, false, 8);
  EXPECT_EQ(SwMftConnect(&det), 0);  // no MFT channel yet
  ASSERT_TRUE(SwMftChannelCreate(&det));
  ASSERT_TRUE(SwMftChannelCreate(&gen));
  EXPECT_EQ(SwMftConnect(&det), 1);
  EXPECT_EQ(SwMftConnect(&gen), 1);
  SwChannel* detTarget = SwChannelFind(&ctx, det.Target);
  SwChannel* genTarget = SwChannelFind(&ctx, gen.Target);
  EXPECT_TRUE(SwStreamFindCon(&detTarget->Media[SW_MEDIA_AUDIO]->Up, det.Channel->Id));
  EXPECT_FALSE(SwStreamFindCon(&det.Channel->Media[SW_MEDIA_AUDIO]->Up, detTarget->Id));
  EXPECT_TRUE(SwStreamFindCon(&gen.Channel->Media[SW_MEDIA_AUDIO]->Up, genTarget->Id));
  EXPECT_FALSE(SwStreamFindCon(&genTarget->Media[SW_MEDIA_AUDIO]->Up, gen.Channel->Id));
  SwMftDisconnect(&det);
  SwMftDisconnect(&gen);
  EXPECT_FALSE(SwStreamFindCon(&detTarget->Media[SW_MEDIA_AUDIO]->Up, det.Channel->Id));
  EXPECT_FALSE(SwStreamFindCon(&gen.Channel->Media[SW_MEDIA_AUDIO]->Up, genTarget->Id));
  // A target that went leaves nothing to connect.
  SwChannelRelease(detTarget);
  EXPECT_EQ(SwMftConnect(&det), 0);
}

// The real processing element takes the commands as they are sent: START and DATA make it
// generate over the PBX-side audio and confirm, and the confirmation sent back moves the queue on;
// a started detector's report of a digit it hears comes back to the client.
class SwMftWithApTest : public SwMftTransTest {
 protected:
  size_t forwarded = 0, reported = 0;
  // The commands the element double got since the last call, run by the real element for user 5.
  void Forward(ApRecorder& r) {
    Settle();
    auto all = ap.Of(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ);
    for (; forwarded < all.size(); ++forwarded) {
      KerMess* m = KerMessCopy(all[forwarded]);
      m->SrcHandle = 5;
      MediaApControl(&r.ap, m);
      KerMessRelease(m);
    }
  }
  // The element's reports since the last call, sent back to the transport.
  void Back(ApRecorder& r, SwMftTrans* t) {
    for (; reported < r.reports.size(); ++reported) {
      const auto& rep = r.reports[reported];
      Control(t, MediaApReportMess(&rep.Cmd, rep.Data.data(), uint32_t(rep.Data.size())));
    }
    SwMftProduce(t);
  }
  static void Pbx(ApRecorder& r, size_t samples) {
    KerMess* m = StrmDataMessAlloc(uint32_t(samples * 2 + 64));
    std::memset(StrmDataAppend(&m, uint32_t(samples * 2)), 0, samples * 2);
    MediaApPbxMess(&r.ap, m);
    KerMessRelease(m);
  }
};

TEST_F(SwMftWithApTest, GeneratedDataIsConfirmedByTheElement) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  SwMftTrans t(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&t, false, 8);
  SwMftGenConnected(&t, ap.handle);
  Generate(&t, "12");
  Generate(&t, "3");
  Forward(r);
  Pbx(r, 4 * 520 + 160);  // two digits of 65 ms tone and 65 ms pause
  Back(r, &t);
  EXPECT_EQ(g.acked, 2u);
  Forward(r);
  Pbx(r, 2 * 520 + 160);
  Back(r, &t);
  EXPECT_EQ(g.acked, 3u);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"G/START:config7", "G/DATA:12", "G/DATA:3"}));
}

TEST_F(SwMftWithApTest, ADigitTheElementHearsReachesTheClient) {
  ApRecorder r(MEDIA_B_PBX_DTMF_MODE_DET_INBAND);
  SwMftTrans t(CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, &kIo, 0);
  Open(&t, true, 1);
  SwMftDetConnected(&t, ap.handle);
  Forward(r);
  // '8' (852 + 1336 Hz) for 100 ms, then 100 ms of silence.
  std::vector<int16_t> audio(1600, 0);
  for (int i = 0; i < 800; i++)
    audio[i] = int16_t(8000 * (std::sin(2 * M_PI * 852 * i / 8000) + std::sin(2 * M_PI * 1336 * i / 8000)));
  r.Feed(audio);
  g.now = 10000;
  Back(r, &t);
  EXPECT_EQ(g.delivered, "8");
}

}  // namespace
