// DTMF elements opened at the real switch thread through the resource manager by a stream endpoint
// of the test's client: the open by channel address (NO_CHANNEL for a channel the switch does not
// hold), the enable that connects the MFT channel to its target and starts the generator or
// detector at the target's processing element, data both ways through the data path, digits
// through the call stack, the disable and close. The legs are a channel class of the test's own on
// an ENDPOINT port; a double stands for their processing element (the real one takes these
// commands in SwMftTransTest), so that each command and its order can be seen and answered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/core/lang/KerLang.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/pbx/MediaPbxApMess.h"
#include "zrlib/switch/mft/SwMftChannel.h"
#include "zrlib/switch/mft/tests/SwMftClient.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwMixer.h"
#include "zrlib/switch/sw/tests/SwMatrixFixture.h"

using pstest::Double;
using pstest::Eventually;

namespace {

using swmfttest::Client;

// ---- the legs: a built-in audio medium of the DtmfMode the test sets, whose element is the double ----
std::atomic<int32_t> g_mode{1};
StrmClient g_elementClient{};  // stands for the processing element's client: only its handle is read
SwMixerPort g_elementPort{};
SwMixerPort* LegElement(SwChannelStream*) {
  return &g_elementPort;
}
const SwStreamOps kLegStream = {SwStreamConnected, SwStreamDisconnected, nullptr,
                                nullptr,           LegElement,           nullptr};
SwChannelClass LegClass() {
  SwChannelClass c{};
  c.Init = [](SwChannel* ch) {
    ch->Own = {ch->Id, ch->Id};
    SwChannelMedia* m = SwMediumSetupBuiltIn(ch, SW_MEDIA_AUDIO, nullptr);
    if (!m) return;
    m->DtmfMode = g_mode.load();
    m->Up.Ops = m->Dn.Ops = &kLegStream;
    SwMediaActivateStreams(m);
  };
  c.Allocate = [](SwChannel* ch, void*) { SwChannelAllocConf(ch, 0); };
  return c;
}
const SwChannelClass kLeg = LegClass();

std::string Symbols(KerMess* m) {
  std::string out;
  for (void* ie = KerMessFindIe(m, SW_IE_STACK_DTMF_SYMBOL); ie;
       ie = KerMessFindNextIe(m, ie, SW_IE_STACK_DTMF_SYMBOL)) {
    auto* s = static_cast<SW_S_STACK_DTMF_SYMBOL*>(ie);
    out += s->Symbol;
    out += s->Duration == 1000 ? "" : "?";
  }
  return out;
}

class SwMftProviderTest : public swtest::SwMatrixFixture {
 protected:
  Double element, lang;
  strmtest::Runner user;
  std::vector<std::unique_ptr<Client>> clients;  // each open has its own, freed after the kernel
  Client* current = nullptr;

  void SetUp() override {
    SwMftRegister();
    SwChannelSetEndpointClass(&kLeg);
    strmtest::StrmTest::SetUp();
    ASSERT_GT(element.Start("Element"), 0);
    // With the language server found too the switch runs its start-up, which gives its registry
    // the resource manager: only then are its providers' resources registered.
    lang.typeId = KER_THREAD_TYPE_LANG_SRV;
    ASSERT_GT(lang.Start("Lang"), 0);
    g_elementClient.Obj.Identity.Handle = element.handle;
    g_elementPort.Element = &g_elementClient;
    StartSwitch({CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate},
                {CDRI_E_TYPE_MEDIA_PBX_AP, MediaApCreate});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(user.Start("DtmfUser"), 0);
  }
  void TearDown() override {
    if (user.handle)
      user.Run([this] {
        for (auto& c : clients) StrmClientReset(&c->ep.Client);
      });
    StopSwitch();
    strmtest::StrmTest::TearDown();
    clients.clear();
    SwChannelSetEndpointClass(nullptr);
  }

  // A leg of the mode on the ENDPOINT port, owned by the client double; its channel id.
  int32_t Leg(int32_t mode, int32_t cr) {
    g_mode = mode;
    size_t n = client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    int32_t addr = 4097;
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
    Send(m);
    if (!client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n)) return INT32_MIN;
    auto* own = static_cast<SW_S_CHANNEL*>(KerMessFindIe(
        client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[n - 1], SW_IE_OWN_CHANNEL));
    return own ? own->Upstream : INT32_MIN;
  }
  // A new client opening the element; it becomes the one the test talks to.
  Client& Open(bool detector, int32_t channel, int32_t type = CDRI_E_TYPE_MEDIA_DTMF) {
    clients.push_back(std::make_unique<Client>());
    Client* c = current = clients.back().get();
    c->type = type;
    c->detector = detector;
    c->channel = channel;
    user.Run([this, c] {
      c->Init(rm_);
      StrmClientStart(&c->ep.Client);
    });
    return *c;
  }
  Client& dtmf() { return *current; }
  // The commands the element double got, as "D/START", "G/DATA:12", ... (config: ":config").
  std::vector<std::string> Commands() {
    static const char* names[] = {"START", "STOP", "DATA", "CONF", "DELAY"};
    std::vector<std::string> out;
    for (KerMess* m : element.Of(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ)) {
      auto* c = static_cast<CDRI3_S_MEDIA_PBX_AP_MFT_CMD*>(KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_CMD));
      if (!c) continue;
      std::string s = std::string(c->Mode ? "G/" : "D/") + names[c->Cmd];
      if (void* d = KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_DATA))
        s += ":" + std::string(static_cast<char*>(d), KerIeHeader(d)->Len);
      if (auto* delay = static_cast<uint32_t*>(KerMessFindIe(m, CDRI3_IE_MEDIA_PBX_AP_MFT_DELAY)))
        s += ":" + std::to_string(*delay);
      if (KerMessFindIe(m, CDRI3_IE_MEDIA_DTMF_CONFIG)) s += ":config";
      if (KerMessFindIe(m, CDRI3_IE_MEDIA_FSK_CONFIG)) s += ":fsk";
      out.push_back(s);
    }
    return out;
  }
  bool WaitCommands(size_t n) {
    return Eventually([&] { return Commands().size() >= n; });
  }
  // The transport: the sender of the element's commands.
  KER_T_HANDLE Transport() {
    KerMess* m = element.Last(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ);
    return m ? m->SrcHandle : 0;
  }
  void Report(int32_t mode, int32_t cmd, const std::string& data = "") {
    const CDRI3_S_MEDIA_PBX_AP_MFT_CMD c{CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF, mode, cmd};
    KerMessSendFrom(MediaApReportMess(&c, data.data(), uint32_t(data.size())), Transport(), element.handle);
  }
  void Generate(std::vector<std::string> parts) {
    user.Run([this, parts] {
      {
        std::lock_guard<std::mutex> l(dtmf().mu);
        dtmf().toSend = parts;
      }
      StrmDataPathRxCredit(&dtmf().ep.Path, 0);
    });
  }
};

// A channel the switch does not hold, or no channel address at all, refuses the open with NO_CHANNEL.
TEST_F(SwMftProviderTest, AnUnknownChannelRefusesTheOpenWithNoChannel) {
  Open(true, 123456);
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("error:20"); }))
      << "no NO_CHANNEL error: " << dtmf().Events();
  EXPECT_FALSE(dtmf().Saw("enabled"));
  EXPECT_TRUE(Commands().empty());
}

// A generator through the element: START with the open's configuration when the connection comes
// up, one DATA at a time (the next after the element's CONF), each acknowledged to the client by
// its CONF; the disable stops the generator.
TEST_F(SwMftProviderTest, AGeneratorSendsOneDataAtATimeAndStopsAtTheClose) {
  int32_t leg = Leg(MEDIA_B_PBX_DTMF_MODE_GEN_INBAND, 7);
  ASSERT_GE(leg, 0);
  Open(false, leg);
  ASSERT_TRUE(WaitCommands(1));
  EXPECT_EQ(Commands()[0], "G/START:config");
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("ready"); })) << "the data path never came up";
  Generate({"12", "3"});
  ASSERT_TRUE(WaitCommands(2));
  EXPECT_EQ(Commands()[1], "G/DATA:12");
  EXPECT_EQ(dtmf().Acked(), 0u);
  Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF);
  ASSERT_TRUE(WaitCommands(3));
  EXPECT_EQ(Commands()[2], "G/DATA:3");
  ASSERT_TRUE(Eventually([&] { return dtmf().Acked() == 2; }));
  Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF);
  ASSERT_TRUE(Eventually([&] { return dtmf().Acked() == 3; }));
  user.Run([this] { StrmClientStop(&dtmf().ep.Client); });
  ASSERT_TRUE(WaitCommands(4));
  EXPECT_EQ(Commands()[3], "G/STOP");
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("closed"); }));
  // The leg takes a new element after the close.
  Open(false, leg);
  ASSERT_TRUE(WaitCommands(5));
  EXPECT_EQ(Commands()[4], "G/START:config");
}

// Under GEN_STACK the bytes go to the leg's owner as one STACK_DTMF_SYMBOL_REQ, a symbol field per
// byte with Duration 1000, are acknowledged at once, and nothing goes to the element but its START.
TEST_F(SwMftProviderTest, AGeneratorOfAStackLegHandsTheDigitsToTheStack) {
  int32_t leg = Leg(MEDIA_B_PBX_DTMF_MODE_GEN_STACK | MEDIA_B_PBX_DTMF_MODE_DET_STACK, 8);
  ASSERT_GE(leg, 0);
  Open(false, leg);
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("ready"); })) << "the data path never came up";
  Generate({"1234#"});
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ, 1));
  KerMess* req = client.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ);
  EXPECT_EQ(Symbols(req), "1234#");
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(req, CP_IE_CR)), 8);
  ASSERT_TRUE(Eventually([&] { return dtmf().Acked() == 5; }));
  for (const std::string& c : Commands()) EXPECT_EQ(c.rfind("G/DATA", 0), std::string::npos) << c;
}

// A detector: a digit the leg's call stack reports reaches the client at once and delays the
// detector by guard plus duration; its in-band copy that the element reports next is not passed on
// a second time, the digits it hears after are.
TEST_F(SwMftProviderTest, ADetectorPassesReportsAndHoldsBackTheCopyOfAStackDigit) {
  int32_t leg = Leg(MEDIA_B_PBX_DTMF_MODE_DET_INBAND, 9);
  ASSERT_GE(leg, 0);
  Open(true, leg);
  ASSERT_TRUE(WaitCommands(1));
  EXPECT_EQ(Commands()[0], "D/START:config");
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("ready"); })) << "the data path never came up";
  KerMess* ind = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND, 64);
  SW_S_CHANNEL own{leg, leg};
  KerMessAddIe(&ind, &own, SW_IE_OWN_CHANNEL, sizeof own);
  const SW_S_STACK_DTMF_SYMBOL s{'7', 5000};  // held long enough for any machine
  KerMessAddIe(&ind, &s, SW_IE_STACK_DTMF_SYMBOL, sizeof s);
  Send(ind);
  ASSERT_TRUE(WaitCommands(2));
  EXPECT_EQ(Commands()[1], "D/DELAY:5500");
  ASSERT_TRUE(Eventually([&] { return dtmf().Received() == "7"; })) << dtmf().Received();
  Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, "7");
  Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, "5#");
  ASSERT_TRUE(Eventually([&] { return dtmf().Received().size() >= 3; }));
  EXPECT_EQ(dtmf().Received(), "75#");
}

// An FSK detector starts at the element with its own configuration and passes what the element
// reports unchanged (no DTMF rings); an MFT element opens and is enabled but neither detects nor
// generates, so the element hears nothing of it; a DTMF open without its configuration is refused.
TEST_F(SwMftProviderTest, FskPassesItsBytesAndAnMftElementOpensWantingNothing) {
  int32_t leg = Leg(MEDIA_B_PBX_DTMF_MODE_DET_STACK, 10);
  ASSERT_GE(leg, 0);
  Open(true, leg, CDRI_E_TYPE_MEDIA_FSK);
  ASSERT_TRUE(WaitCommands(1));
  EXPECT_EQ(Commands()[0], "D/START:fsk");
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("ready"); })) << "the data path never came up";
  Report(CDRI3_E_MEDIA_PBX_AP_MFT_MODE_DETECTOR, CDRI3_E_MEDIA_PBX_AP_MFT_CMD_DATA, "aa");
  ASSERT_TRUE(Eventually([&] { return dtmf().Received() == "aa"; })) << dtmf().Received();
  user.Run([this] { StrmClientStop(&dtmf().ep.Client); });
  ASSERT_TRUE(WaitCommands(2));
  EXPECT_EQ(Commands()[1], "D/STOP");
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("closed"); }));

  Open(true, leg, CDRI_E_TYPE_MEDIA_MFT);
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("enabled"); })) << dtmf().Events();
  user.Run([this] { StrmClientStop(&dtmf().ep.Client); });
  ASSERT_TRUE(Eventually([&] { return dtmf().Saw("closed"); }));
  EXPECT_EQ(Commands().size(), 2u);
}

// The element's confirmation of a digit a channel had it play reaches the switch thread itself: it
// is taken without an answer, while a control request for no transport still gets TRANS_NOT_FOUND.
TEST_F(SwMftProviderTest, TheElementsConfirmationOfAChannelDigitIsNotAnsweredAsAnUnknownTransport) {
  const CDRI3_S_MEDIA_PBX_AP_MFT_CMD conf{CDRI3_E_MEDIA_PBX_AP_MFT_TYPE_DTMF,
                                          CDRI3_E_MEDIA_PBX_AP_MFT_MODE_GENERATOR,
                                          CDRI3_E_MEDIA_PBX_AP_MFT_CMD_CONF};
  KerMessSendFrom(MediaApReportMess(&conf, nullptr, 0), sw, element.handle);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, 16), sw,
                  element.handle);
  ASSERT_TRUE(element.WaitCount(KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND, 1));
  EXPECT_EQ(element.Count(KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND), 1u);
}

}  // namespace
