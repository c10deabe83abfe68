// DTMF digits of channels on a context of the test's own: the path a sent digit takes by the DtmfMode
// of the audio medium, and a stack digit logged among the media-session events and relayed to the
// channels that hear this one. Doubles stand for the channels' owner and the generator element; a
// marker message sent after each step shows that nothing else was sent before it.
#include <string>
#include <vector>

#include "zrlib/media/pbx/MediaPbxApMess.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwChannelDtmf.h"
#include "zrlib/switch/sw/SwMedia.h"

using pstest::Double;

namespace {

constexpr uint16_t kMarker = 999;
const SwChannelClass kPlain{};

// The generator element the test's medium class offers (the double's handle), and what it was asked.
KER_T_HANDLE g_generator = 0;
std::vector<uint32_t> g_generatorModes;
KER_T_HANDLE Generator(SwChannelStream*, const SW_S_STACK_DTMF_SYMBOL*, uint32_t mode) {
  g_generatorModes.push_back(mode);
  return g_generator;
}

// The MFT sink: channels whose id is listed want a detector; the digits they got, as "id:symbol".
std::vector<int32_t> g_detectorChannels;
std::vector<std::string> g_mftDigits;
const SwMftDtmfSink kSink = {[](SwChannel* ch) {
                               for (int32_t id : g_detectorChannels)
                                 if (id == ch->Id) return true;
                               return false;
                             },
                             [](SwChannel* ch, const SW_S_STACK_DTMF_SYMBOL* s) {
                               g_mftDigits.push_back(std::to_string(ch->Id) + ":" + s->Symbol);
                             }};

class SwChannelDtmfTest : public ::testing::Test {
 protected:
  SwContext ctx{};
  Double owner, element;
  void SetUp() override {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 1u << 12;
    p.SchedulerThreads = 1;
    KerInit(&p, nullptr);
    KerWaitStarted();
    SwChannelsInit(&ctx);
    owner.Start("Owner");
    g_generator = element.Start("Element");
    g_generatorModes.clear();
    g_detectorChannels.clear();
    g_mftDigits.clear();
    SwChannelSetMftDtmfSink(&kSink);
  }
  void TearDown() override {
    SwChannelSetMftDtmfSink(nullptr);
    SwChannelsFree(&ctx);
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  // A channel of the type owned by the owner double, with an audio medium of the mode (-1: none).
  SwChannel* Channel(int32_t type, int32_t mode, CP_CR cr = 77) {
    SwChannelSpec spec{owner.handle, cr, nullptr, &kPlain, &ctx, nullptr, nullptr};
    SwChannel* ch = SwChannelCreate(&spec);
    ch->Type = type;
    ch->Cr = cr;
    if (mode >= 0) {
      SwChannelMedia* m = SwMediaCreate(ch, SW_MEDIA_AUDIO, nullptr);
      m->DtmfMode = mode;
      m->Dn.DtmfGenerator = Generator;
    }
    return ch;
  }
  static SwStreamCon* Connect(SwChannel* src, SwChannel* dst, bool connected = true) {
    SwStreamCon* con = SwStreamConCreate(100, src->Media[SW_MEDIA_AUDIO], dst->Media[SW_MEDIA_AUDIO]);
    con->Flags |= SW2_CHANNEL_CON_FLAG_VALID | SW2_CHANNEL_CON_FLAG_ACTIVE;
    if (connected) con->Flags |= SW2_CHANNEL_CON_FLAG_CONNECT;
    return con;
  }
  // Waits until both doubles have every message sent before now.
  void Settle() {
    for (Double* d : {&owner, &element}) {
      size_t before = d->Count(KER_MESS_GROUP_SW, kMarker);
      KerMessSend(KerMessNew(KER_MESS_GROUP_SW, kMarker, 0), d->handle);
      ASSERT_TRUE(d->WaitCount(KER_MESS_GROUP_SW, kMarker, before + 1));
    }
  }
  // The symbols the owner was asked to send through its stack, with the CR of each request.
  std::string StackDigits() {
    std::string out;
    for (KerMess* m : owner.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ)) {
      auto* s = static_cast<SW_S_STACK_DTMF_SYMBOL*>(KerMessFindIe(m, SW_IE_STACK_DTMF_SYMBOL));
      auto* cr = static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR));
      out += std::string(1, s ? s->Symbol : '?') + "/" + std::to_string(s ? s->Duration : 0) + "@" +
             std::to_string(cr ? *cr : -1) + " ";
    }
    return out;
  }
  std::string GeneratorDigits() {
    std::string out;
    for (KerMess* m : element.Of(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ)) {
      auto* c = static_cast<CDRI3_S_MEDIA_PBX_AP_DTMF_GEN_CMD*>(
          KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_DTMF_GEN_CMD));
      out += std::string(1, c ? c->Symbol : '?') + "/" + std::to_string(c ? c->Duration : 0) + " ";
    }
    return out;
  }
  static KerMess* StackInd(char symbol, uint32_t duration) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND, 32);
    const SW_S_STACK_DTMF_SYMBOL s{symbol, duration};
    KerMessAddIe(&m, &s, SW_IE_STACK_DTMF_SYMBOL, sizeof s);
    return m;
  }
  static void Report(SwChannel* ch, char symbol, uint32_t duration = 100) {
    KerMess* m = StackInd(symbol, duration);
    SwChannelOnDtmfSymbol(ch, m);
    KerMessRelease(m);
  }
};

// GEN_STACK wins over every other bit; without it the in-band or event generator is asked; a mode
// that generates nowhere sends nothing; a channel without an audio medium counts as 63.
TEST_F(SwChannelDtmfTest, TheDtmfModeChoosesThePathOfASentDigit) {
  struct Case {
    const char* name;
    int32_t mode;
    const char* stack;
    const char* generator;
  } cases[] = {
      {"stack with every other bit", 63, "5/120@77 ", ""},
      {"stack only", 32, "5/120@77 ", ""},
      {"in band", 8 | 1, "", "5/120 "},
      {"events", 16, "", "5/120 "},
      {"detection only", 1 | 2 | 4, "", ""},
      {"none", 0, "", ""},
      {"no audio medium", -1, "5/120@77 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t stackBefore = StackDigits().size(), generatorBefore = GeneratorDigits().size();
    g_generatorModes.clear();
    SwChannel* ch = Channel(SW_E_CHANNEL_TYPE_SDP, c.mode);
    const SW_S_STACK_DTMF_SYMBOL s{'5', 120};
    SwChannelSendDtmf(ch, &s);
    Settle();
    EXPECT_EQ(StackDigits().substr(stackBefore), c.stack);
    EXPECT_EQ(GeneratorDigits().substr(generatorBefore), c.generator);
    if (*c.generator) {
      EXPECT_EQ(g_generatorModes, std::vector<uint32_t>{uint32_t(c.mode)});
    }
    SwChannelRelease(ch);
  }
}

// A medium whose class offers no generator element sends nothing in band.
TEST_F(SwChannelDtmfTest, NoGeneratorElementSendsNothing) {
  g_generator = 0;
  SwChannel* ch = Channel(SW_E_CHANNEL_TYPE_SDP, 8);
  const SW_S_STACK_DTMF_SYMBOL s{'#', 80};
  SwChannelSendDtmf(ch, &s);
  ch->Media[SW_MEDIA_AUDIO]->Dn.DtmfGenerator = nullptr;
  SwChannelSendDtmf(ch, &s);
  Settle();
  EXPECT_EQ(GeneratorDigits(), "");
  EXPECT_EQ(g_generatorModes.size(), 1u);
}

// The digit goes to the call channels and to MFT channels that want a detector over connections
// that have CONNECT, never to a conference subscriber, an MFT generator or a connection still
// connecting.
TEST_F(SwChannelDtmfTest, AStackDigitIsRelayedToTheConnectedChannelsThatTakeDigits) {
  SwChannel* from = Channel(SW_E_CHANNEL_TYPE_SDP, 63, 1);
  SwChannel* sdp = Channel(SW_E_CHANNEL_TYPE_SDP, 32, 2);
  SwChannel* basic = Channel(SW_E_CHANNEL_TYPE_BASIC, 32, 3);
  SwChannel* subscriber = Channel(SW_E_CHANNEL_TYPE_SS, 32, 4);
  SwChannel* connecting = Channel(SW_E_CHANNEL_TYPE_SDP, 32, 5);
  SwChannel* detector = Channel(SW_E_CHANNEL_TYPE_MFT, 63, 6);
  SwChannel* generator = Channel(SW_E_CHANNEL_TYPE_MFT, 63, 7);
  SwChannel* inband = Channel(SW_E_CHANNEL_TYPE_RTP_TRANSCODER, 8, 8);
  g_detectorChannels = {detector->Id};
  for (SwChannel* to : {sdp, basic, subscriber, detector, generator, inband}) Connect(from, to);
  Connect(from, connecting, false);
  // What the digit's channel receives is no way back for it.
  Connect(sdp, from);

  Report(from, '7', 100);
  Settle();
  EXPECT_EQ(StackDigits(), "7/100@2 7/100@3 ");
  EXPECT_EQ(GeneratorDigits(), "7/100 ");
  EXPECT_EQ(g_mftDigits, std::vector<std::string>{std::to_string(detector->Id) + ":7"});
}

// Every digit is logged as a stack event with the symbol and a zero byte until 32 are buffered; the
// 33rd is relayed but not logged. A channel without an audio medium logs and relays nothing further.
TEST_F(SwChannelDtmfTest, ThirtyTwoDigitsAreLoggedAndEveryOneIsRelayed) {
  SwChannel* from = Channel(SW_E_CHANNEL_TYPE_SDP, 63, 1);
  SwChannel* to = Channel(SW_E_CHANNEL_TYPE_SDP, 32, 2);
  Connect(from, to);
  const std::string digits = "0123456789*#ABCD0123456789*#ABCDX";
  for (char d : digits) Report(from, d);
  Settle();
  ASSERT_EQ(from->EventCount, 32u);
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(from->Events[i].Mode, uint32_t(MEDIA_B_PBX_DTMF_MODE_DET_STACK));
    EXPECT_EQ(from->Events[i].Event[0], digits[i]);
    EXPECT_EQ(from->Events[i].Event[1], 0);
  }
  EXPECT_EQ(owner.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ), 33u);

  SwChannel* bare = Channel(SW_E_CHANNEL_TYPE_SDP, -1, 3);
  Report(bare, '9');
  EXPECT_EQ(bare->EventCount, 1u);
  EXPECT_EQ(bare->Events[0].Event[0], '9');
}

// The shift counts from the channel's start; the kernel clock set back counts as no time.
TEST_F(SwChannelDtmfTest, TheShiftIsTheTimeSinceTheLegsStart) {
  SwChannel* ch = Channel(SW_E_CHANNEL_TYPE_SDP, 63);
  ch->Created -= 2500 * 10000ull;  // 2.5 s ago
  Report(ch, '1');
  ch->Created += 3600 * 10000000ull;  // an hour ahead
  Report(ch, '2');
  ASSERT_EQ(ch->EventCount, 2u);
  EXPECT_GE(ch->Events[0].Shift, 2500u);
  EXPECT_LT(ch->Events[0].Shift, 2500u + 60000u);
  EXPECT_EQ(ch->Events[1].Shift, 0u);
}

// Through the thread's dispatch a message without the digit field, or one too short, changes nothing.
TEST_F(SwChannelDtmfTest, AMessageWithoutAWholeDigitIsIgnored) {
  SwChannel* ch = Channel(SW_E_CHANNEL_TYPE_SDP, 63);
  KerMess* none = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND, 16);
  SwChannelOnDtmfSymbol(ch, none);
  KerMessRelease(none);
  KerMess* shortIe = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND, 16);
  const char one = '4';
  KerMessAddIe(&shortIe, &one, SW_IE_STACK_DTMF_SYMBOL, 1);
  SwChannelOnDtmfSymbol(ch, shortIe);
  KerMessRelease(shortIe);
  EXPECT_EQ(ch->EventCount, 0u);
}

}  // namespace
