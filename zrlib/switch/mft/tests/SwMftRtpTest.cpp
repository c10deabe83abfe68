// A DTMF generator on a real SDP leg: the "SW" thread with its RTP element groups opened through the
// resource manager (the socket provider's UDP element, the media engine's RTP, codec and processing
// elements, the AV matrix). Two transcoding legs of one call (PCMU on A, PCMA on B) hear each other;
// a client opens a DTMF generator on leg B and writes "1234#": the processing element of B plays the
// digits in band, and multimon-ng decodes them from what B's peer (tests/rtp_peer.py of the RTP
// element groups) recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/core/lang/KerLang.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"
#include "zrlib/media/rtp/tests/UdpPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/mft/SwMftChannel.h"
#include "zrlib/switch/mft/tests/SwMftClient.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/rtp/tests/SwRtpLegFixture.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

namespace strmtest {
namespace {

using namespace swrtptest;

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class SwMftRtpTest : public SwRtpLegTest {
 protected:
  SwMftRtpTest() : SwRtpLegTest(31000) {}
  pstest::Double lang_;
  Runner user_;
  std::unique_ptr<swmfttest::Client> dtmf_;

  void Register() override { SwMftRegister(); }
  // With the language server found too the switch runs its start-up: its providers register.
  void StartBeforeSwitch() override {
    lang_.typeId = KER_THREAD_TYPE_LANG_SRV;
    ASSERT_GT(lang_.Start("Lang"), 0);
  }
  void SetUp() override {
    SwRtpLegTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GT(user_.Start("DtmfUser"), 0);
  }
  void TearDown() override {
    if (dtmf_) user_.Run([this] { StrmClientReset(&dtmf_->ep.Client); });
    SwRtpLegTest::TearDown();
    dtmf_.reset();
  }
  // An SDP leg with the peer's offer; its audio plays and hears DTMF in band.
  KerMess* Alloc(int32_t cr, const std::string& sdp,
                 uint32_t dtmfMode = MEDIA_B_PBX_DTMF_MODE_GEN_INBAND | MEDIA_B_PBX_DTMF_MODE_DET_INBAND) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1024);
    int32_t ref = cr, addr = kAddr;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
    auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
    sel->Type = SW_SDP_CHANNEL_TYPE_RECV_OFFER;
    sel->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
    const SW_S_CHANNEL_AUDIO_INFO audio{dtmfMode};
    KerMessAddChildIe(&m, &container, &audio, SW_IE_CHANNEL_AUDIO_INFO, sizeof audio);
    KerMess* parsed = SwSdpLegParse(sdp, nullptr);
    EXPECT_NE(parsed, nullptr);
    void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
    KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
    KerIeFree(s);
    KerMessRelease(parsed);
    size_t before = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF);
    Send(m);
    return Nth(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, before + 1);
  }
  void Connect(int32_t a, int32_t b) {
    for (auto [src, dst] : {std::pair{a, b}, std::pair{b, a}}) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
      SW_S_REF_CHANNEL s{}, d{};
      s.ChannelId = {src, src};
      d.ChannelId = {dst, dst};
      int32_t ref = 1;
      KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
      KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
      KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
      Send(m);
    }
  }
};

TEST_F(SwMftRtpTest, DigitsAGeneratorWritesAreHeardInBandOnTheFarLeg) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  if (system("command -v multimon-ng sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "multimon-ng or sox missing";
  Port();
  const uint32_t peerA = FreeUdpPort(), peerB = FreeUdpPort();
  KerMess* a =
      Alloc(1, SwSdpOffer("m=audio " + std::to_string(peerA) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
  KerMess* b =
      Alloc(2, SwSdpOffer("m=audio " + std::to_string(peerB) + " RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n"));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Cause(a), 0);
  ASSERT_EQ(Cause(b), 0);
  int32_t ida = OwnId(a), idb = OwnId(b);
  Connect(ida, idb);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, 2));
  int portB = 0;
  for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
    if (OwnId(ind) == idb) portB = AnswerPort(ind);
  ASSERT_GT(portB, 0);
  ASSERT_TRUE(Eventually([&] { return rtptest::UdpPortBound(uint32_t(portB)); }, kWaitMs));

  char tmpl[] = "/tmp/sw-mft-rtp-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, heard = dir + "/b.alaw", wide = dir + "/b.raw";
  // B's peer records 4 s of what B sends (and sends A-law silence into B meanwhile).
  FILE* peer = popen(("python3 " SW_RTP_TESTS_DIR "/rtp_peer.py " + std::to_string(peerB) + " " +
                      std::to_string(portB) + " 4 " + heard)
                         .c_str(),
                     "r");
  ASSERT_NE(peer, nullptr);
  char line[16] = {};
  ASSERT_TRUE(fgets(line, sizeof line, peer) && std::string(line) == "ready\n");

  dtmf_ = std::make_unique<swmfttest::Client>();
  dtmf_->detector = false;
  dtmf_->channel = idb;
  user_.Run([this] {
    dtmf_->Init(rm_);
    StrmClientStart(&dtmf_->ep.Client);
  });
  ASSERT_TRUE(Eventually([&] { return dtmf_->Saw("ready"); }, kWaitMs)) << dtmf_->Events();
  user_.Run([this] {
    {
      std::lock_guard<std::mutex> l(dtmf_->mu);
      dtmf_->toSend = {"1234#"};
    }
    StrmDataPathRxCredit(&dtmf_->ep.Path, 0);
  });
  // The element confirms the digits once it has played them.
  ASSERT_TRUE(Eventually([&] { return dtmf_->Acked() == 5; }, kWaitMs)) << dtmf_->Acked();
  pclose(peer);
  ASSERT_EQ(system(("sox -t raw -r 8000 -e a-law -c 1 " + heard + " -t raw -r 22050 -e signed -b 16 -c 1 " +
                    wide + " 2>/dev/null")
                       .c_str()),
            0);
  std::string decoded = Output("multimon-ng -q -a DTMF -t raw " + wide + " 2>/dev/null");
  std::filesystem::remove_all(dir);
  std::string digits;
  for (size_t at = decoded.find("DTMF: "); at != std::string::npos; at = decoded.find("DTMF: ", at + 6))
    digits += decoded[at + 6];
  EXPECT_EQ(digits, "1234#") << decoded;
}

// sip-tester's captures of the twelve digits as telephone events (three end packets each), replayed
// into a leg that detects events: a DTMF detector's client gets each digit once, in order.
TEST_F(SwMftRtpTest, TelephoneEventsReplayedIntoALegReachADetectorOnceEach) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string captures = "/usr/share/sip-tester";
  const char* names[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "star", "pound"};
  std::string files;
  for (const char* n : names) {
    std::string f = captures + "/dtmf_2833_" + n + ".pcap";
    if (!std::filesystem::exists(f)) GTEST_SKIP() << f << " missing (sip-tester)";
    files += " " + f;
  }
  Port();
  const uint32_t peerA = FreeUdpPort(), peerB = FreeUdpPort();
  KerMess* a = Alloc(
      1,
      SwSdpOffer("m=audio " + std::to_string(peerA) + " RTP/AVP 0 101",
                 "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"),
      MEDIA_B_PBX_DTMF_MODE_DET_EVENT | MEDIA_B_PBX_DTMF_MODE_DET_INBAND | MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  KerMess* b =
      Alloc(2, SwSdpOffer("m=audio " + std::to_string(peerB) + " RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n"));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Cause(a), 0);
  ASSERT_EQ(Cause(b), 0);
  int32_t ida = OwnId(a), idb = OwnId(b);
  Connect(ida, idb);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, 2));
  int portA = 0;
  for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
    if (OwnId(ind) == ida) portA = AnswerPort(ind);
  ASSERT_GT(portA, 0);
  ASSERT_TRUE(Eventually([&] { return rtptest::UdpPortBound(uint32_t(portA)); }, kWaitMs));

  dtmf_ = std::make_unique<swmfttest::Client>();
  dtmf_->detector = true;
  dtmf_->channel = ida;
  user_.Run([this] {
    dtmf_->Init(rm_);
    StrmClientStart(&dtmf_->ep.Client);
  });
  ASSERT_TRUE(Eventually([&] { return dtmf_->Saw("ready"); }, kWaitMs)) << dtmf_->Events();
  // Half a second of PCMU silence before, between and after the digits: each an event of its own.
  FILE* replay = popen(("python3 " SW_MFT_TESTS_DIR "/pcap_rtp_replay.py " + std::to_string(peerA) + " " +
                        std::to_string(portA) + " 101 500" + files)
                           .c_str(),
                       "r");
  ASSERT_NE(replay, nullptr);
  char line[16] = {};
  EXPECT_TRUE(fgets(line, sizeof line, replay) && std::string(line) == "ready\n");
  EXPECT_TRUE(fgets(line, sizeof line, replay) && std::string(line) == "done\n");
  pclose(replay);
  EXPECT_TRUE(Eventually([&] { return dtmf_->Received().size() >= 12; }, kWaitMs)) << dtmf_->Received();
  EXPECT_EQ(dtmf_->Received(), "0123456789*#");
}

// A detector opened on a leg as soon as the leg is allocated, before the leg's processing element
// runs: the element joins the mixer after the detector's connection was made, and the detector is
// started in it then, so the replayed digits still reach the client.
TEST_F(SwMftRtpTest, ADetectorOpenedBeforeTheLegsElementRunsStillHearsTheDigits) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string captures = "/usr/share/sip-tester";
  std::string files;
  for (const char* n : {"1", "2", "pound"}) {
    std::string f = captures + "/dtmf_2833_" + n + ".pcap";
    if (!std::filesystem::exists(f)) GTEST_SKIP() << f << " missing (sip-tester)";
    files += " " + f;
  }
  Port();
  const uint32_t peerA = FreeUdpPort(), peerB = FreeUdpPort();
  KerMess* a = Alloc(
      1,
      SwSdpOffer("m=audio " + std::to_string(peerA) + " RTP/AVP 0 101",
                 "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"),
      MEDIA_B_PBX_DTMF_MODE_DET_EVENT | MEDIA_B_PBX_DTMF_MODE_DET_INBAND | MEDIA_B_PBX_DTMF_MODE_GEN_INBAND);
  ASSERT_TRUE(a);
  ASSERT_EQ(Cause(a), 0);
  const int32_t ida = OwnId(a);
  dtmf_ = std::make_unique<swmfttest::Client>();
  dtmf_->detector = true;
  dtmf_->channel = ida;
  user_.Run([this] {
    dtmf_->Init(rm_);
    StrmClientStart(&dtmf_->ep.Client);
  });
  ASSERT_TRUE(Eventually([&] { return dtmf_->Saw("ready"); }, kWaitMs)) << dtmf_->Events();
  KerMess* b =
      Alloc(2, SwSdpOffer("m=audio " + std::to_string(peerB) + " RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n"));
  ASSERT_TRUE(b);
  ASSERT_EQ(Cause(b), 0);
  Connect(ida, OwnId(b));
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, 2));
  int portA = 0;
  for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
    if (OwnId(ind) == ida) portA = AnswerPort(ind);
  ASSERT_GT(portA, 0);
  ASSERT_TRUE(Eventually([&] { return rtptest::UdpPortBound(uint32_t(portA)); }, kWaitMs));
  FILE* replay = popen(("python3 " SW_MFT_TESTS_DIR "/pcap_rtp_replay.py " + std::to_string(peerA) + " " +
                        std::to_string(portA) + " 101 500" + files)
                           .c_str(),
                       "r");
  ASSERT_NE(replay, nullptr);
  char line[16] = {};
  EXPECT_TRUE(fgets(line, sizeof line, replay) && std::string(line) == "ready\n");
  EXPECT_TRUE(fgets(line, sizeof line, replay) && std::string(line) == "done\n");
  pclose(replay);
  EXPECT_TRUE(Eventually([&] { return dtmf_->Received().size() >= 3; }, kWaitMs)) << dtmf_->Received();
  EXPECT_EQ(dtmf_->Received(), "12#");
}

// A generator on a leg that sends telephone events: what the leg's peer captured shows, read by
// tshark as RTP events, the five digits of "1234#" in order, each ended by three end packets.
TEST_F(SwMftRtpTest, AGeneratorInEventModeSendsFiveEventsWithThreeEndPacketsEach) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  Port();
  const uint32_t peerA = FreeUdpPort(), peerB = FreeUdpPort();
  KerMess* a =
      Alloc(1, SwSdpOffer("m=audio " + std::to_string(peerA) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
  KerMess* b = Alloc(2,
                     SwSdpOffer("m=audio " + std::to_string(peerB) + " RTP/AVP 8 101",
                                "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"),
                     MEDIA_B_PBX_DTMF_MODE_GEN_EVENT | MEDIA_B_PBX_DTMF_MODE_DET_INBAND);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Cause(a), 0);
  ASSERT_EQ(Cause(b), 0);
  int32_t ida = OwnId(a), idb = OwnId(b);
  Connect(ida, idb);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, 2));
  int portB = 0;
  for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
    if (OwnId(ind) == idb) portB = AnswerPort(ind);
  ASSERT_GT(portB, 0);
  ASSERT_TRUE(Eventually([&] { return rtptest::UdpPortBound(uint32_t(portB)); }, kWaitMs));

  char tmpl[] = "/tmp/sw-mft-ev-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, capture = dir + "/b.pcap";
  FILE* peer = popen(("python3 " SW_MFT_TESTS_DIR "/rtp_capture.py " + std::to_string(peerB) + " " +
                      std::to_string(portB) + " 4 " + capture)
                         .c_str(),
                     "r");
  ASSERT_NE(peer, nullptr);
  char line[16] = {};
  ASSERT_TRUE(fgets(line, sizeof line, peer) && std::string(line) == "ready\n");
  dtmf_ = std::make_unique<swmfttest::Client>();
  dtmf_->detector = false;
  dtmf_->channel = idb;
  user_.Run([this] {
    dtmf_->Init(rm_);
    StrmClientStart(&dtmf_->ep.Client);
  });
  ASSERT_TRUE(Eventually([&] { return dtmf_->Saw("ready"); }, kWaitMs)) << dtmf_->Events();
  user_.Run([this] {
    {
      std::lock_guard<std::mutex> l(dtmf_->mu);
      dtmf_->toSend = {"1234#"};
    }
    StrmDataPathRxCredit(&dtmf_->ep.Path, 0);
  });
  ASSERT_TRUE(Eventually([&] { return dtmf_->Acked() == 5; }, kWaitMs)) << dtmf_->Acked();
  pclose(peer);
  // One line per RTP packet of the telephone-event type as tshark decodes it: the payload type and
  // the payload (RFC 4733: the event, then the end bit with the volume).
  std::string fields = Output("tshark -r " + capture + " -d udp.port==" + std::to_string(peerB) +
                              ",rtp -T fields -e rtp.p_type -e rtp.payload 2>/dev/null");
  std::filesystem::remove_all(dir);
  std::vector<std::pair<int, int>> events;  // {event, end packets}
  int last = -1;
  bool ended = false;
  std::istringstream in(fields);
  for (std::string row; std::getline(in, row);) {
    unsigned pt = 0, event = 0, flags = 0;
    if (sscanf(row.c_str(), "%u %2x%2x", &pt, &event, &flags) < 3 || pt != 101) continue;
    const int end = (flags & 0x80) != 0;
    if (int(event) != last || (ended && !end)) {
      events.push_back({int(event), 0});
      last = int(event);
      ended = false;
    }
    if (end) {
      ++events.back().second;
      ended = true;
    }
  }
  const std::vector<std::pair<int, int>> want = {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {11, 3}};
  EXPECT_EQ(events, want) << fields;
}

}  // namespace
}  // namespace strmtest
