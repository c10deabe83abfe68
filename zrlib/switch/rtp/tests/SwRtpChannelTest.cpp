// SDP channels of the "SW" thread with their RTP element groups opened through the resource manager
// (the socket provider's UDP element, the media engine's RTP, codec and processing elements): each
// transcoded channel binds its own pair of the port's pool, in pool order, as the kernel's socket
// table shows (ss -uln), a sixth finds none, and the pairs are given back when the channels go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/media/pbx/MediaPbxApElement.h"
#include "zrlib/media/rtp/MediaCodecElement.h"
#include "zrlib/media/rtp/MediaG711.h"
#include "zrlib/media/rtp/RtpElement.h"
#include "zrlib/media/rtp/tests/ElementProvider.h"
#include "zrlib/media/rtp/tests/UdpPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/rtp/SwRtpMediumClass.h"
#include "zrlib/switch/rtp/tests/SwRtpLegFixture.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

namespace strmtest {
namespace {

using namespace swrtptest;

// The UDP ports bound on 127.0.0.1 as the kernel lists them (ss -uln), or an empty set without ss.
std::multiset<int> BoundUdpPorts() {
  std::multiset<int> ports;
  FILE* f = popen("ss -uln 2>/dev/null", "r");
  if (!f) return ports;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    std::string l = line;
    size_t at = l.find("127.0.0.1:");
    if (at == std::string::npos) continue;
    ports.insert(atoi(l.c_str() + at + 10));
  }
  pclose(f);
  return ports;
}

std::vector<int16_t> ReadPcm(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
  std::vector<int16_t> x(b.size() / 2);
  if (!x.empty()) memcpy(x.data(), b.data(), x.size() * 2);
  return x;
}

// The best aligned correlation of the last second of what a peer heard with what was sent.
double LastSecondCorrelation(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
  const size_t n = 8000;
  if (got.size() < n) return 0;
  const size_t from = got.size() - n;
  double best = 0;
  for (size_t lag = 0; lag + n <= want.size(); ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
      double x = got[from + i], y = want[lag + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

class SwRtpChannelTest : public SwRtpLegTest {
 protected:
  SwRtpChannelTest() : SwRtpLegTest(30000) {}

  // A request for an SDP channel (or, with another channel type, a channel without select values):
  // the select info with the SDP type and flags, the peer description when given, the own channel
  // when given.
  KerMess* Request(uint16_t id, int32_t cr, int32_t addr, int32_t channelType, int32_t sdpType,
                   uint32_t sdpFlags, const std::string& sdp, int32_t channel = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, id, 1024);
    int32_t ref = cr;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    if (channel != -1) {
      SW_S_CHANNEL own{channel, channel};
      KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    }
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, channelType,
                                                             channelType == SW_E_CHANNEL_TYPE_SDP ? 20 : 16);
    if (channelType == SW_E_CHANNEL_TYPE_SDP) {
      auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
      sel->Type = sdpType;
      sel->Flags = sdpFlags;
      sel->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
      // An offer of our own goes from the address toward the peer's.
      if (sdpType == SW_SDP_CHANNEL_TYPE_SEND_OFFER) {
        NET_S_TCPUDP_ADDR peer{};
        peer.Ip = SwSdpIp("127.0.0.1");
        KerMessAddChildIe(&m, &container, &peer, SW_IE_TCPUPD_PEER_ADDR, sizeof peer);
      }
      if (!sdp.empty()) {
        KerMess* parsed = SwSdpLegParse(sdp, nullptr);
        EXPECT_NE(parsed, nullptr);
        void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
        KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
        KerIeFree(s);
        KerMessRelease(parsed);
      }
    }
    return m;
  }
  KerMess* Alloc(int32_t cr, int32_t addr, int32_t channelType, const std::string& sdp,
                 int32_t sdpType = SW_SDP_CHANNEL_TYPE_RECV_OFFER, uint32_t sdpFlags = 0) {
    size_t before = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF);
    Send(Request(KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, cr, addr, channelType, sdpType, sdpFlags, sdp));
    return Nth(KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, before + 1);
  }
  // What the switch delivers to dst comes from src, nothing the other way (src names only its
  // upstream id, dst only its downstream id).
  void ConnectOneWay(int32_t src, int32_t dst, int32_t ref) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
    SW_S_REF_CHANNEL s{}, d{};
    s.ChannelId = {src, -1};
    d.ChannelId = {-1, dst};
    KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
    KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
    KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
    Send(m);
  }
  // Both ways between the two channels (or, with DISCONNECT_CHAN_REQ, apart both ways).
  void Connect(int32_t a, int32_t b, int32_t ref, uint16_t id = KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ) {
    for (auto [src, dst] : {std::pair{a, b}, std::pair{b, a}}) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, id, 128);
      SW_S_REF_CHANNEL s{}, d{};
      s.ChannelId = {src, src};
      d.ChannelId = {dst, dst};
      KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
      KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
      KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
      Send(m);
    }
  }
  // A leg of the switch (its RTP port) and the peer that listens to it (tests/rtp_peer.py on its
  // port, sending A-law silence and recording the A-law the leg sends).
  struct Listener {
    int LegPort;
    uint32_t PeerPort;
  };
  // ffmpeg speaks 6 s into leg A's port (codec, payload type) from its peer's port; each listener
  // records 4 s of what its leg sends. Per listener the correlation of the last second it heard
  // with what was sent, aligned; -1 when the peers could not run.
  std::vector<double> SpeakTo(int portA, uint32_t senderPort, const std::string& codec, int pt,
                              const std::vector<Listener>& listeners) {
    std::vector<double> out(listeners.size(), -1);
    char tmpl[] = "/tmp/sw-rtp-mix-XXXXXX";
    if (!mkdtemp(tmpl)) return out;
    const std::string dir = tmpl, sent = dir + "/sent.raw";
    const std::string signal = "aevalsrc='0.4*sin(2*PI*(300+500*t)*t)+0.2*sin(2*PI*1230*t)':s=8000:d=6";
    const std::string raw = codec == "pcm_alaw" ? "alaw" : "mulaw";
    std::vector<FILE*> peers;
    bool ready = system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"" + signal + "\" -ac 1 -c:a " +
                         codec + " -f " + raw + " - | ffmpeg -hide_banner -loglevel error -y -f " + raw +
                         " -ar 8000 -ac 1 -i - -f s16le " + sent + " >/dev/null 2>&1")
                            .c_str()) == 0;
    for (size_t i = 0; ready && i < listeners.size(); ++i) {
      FILE* peer =
          popen(("python3 " SW_RTP_TESTS_DIR "/rtp_peer.py " + std::to_string(listeners[i].PeerPort) + " " +
                 std::to_string(listeners[i].LegPort) + " 4 " + dir + "/heard" + std::to_string(i))
                    .c_str(),
                "r");
      char line[16] = {};
      ready = peer && fgets(line, sizeof line, peer) && std::string(line) == "ready\n";
      if (peer) peers.push_back(peer);
    }
    if (ready)
      system(("ffmpeg -hide_banner -loglevel error -re -f lavfi -i \"" + signal + "\" -ac 1 -c:a " + codec +
              " -payload_type " + std::to_string(pt) + " -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) +
              "?localport=" + std::to_string(senderPort) + "' >/dev/null 2>&1")
                 .c_str());
    for (FILE* peer : peers) pclose(peer);
    std::vector<int16_t> want = ReadPcm(sent);
    for (size_t i = 0; ready && i < listeners.size(); ++i) {
      const std::string heard = dir + "/heard" + std::to_string(i), decoded = heard + ".raw";
      system(("ffmpeg -hide_banner -loglevel error -y -f alaw -ar 8000 -ac 1 -i " + heard + " -f s16le " +
              decoded + " >/dev/null 2>&1")
                 .c_str());
      std::vector<int16_t> got = ReadPcm(decoded);
      EXPECT_GE(got.size(), 16000u) << "leg " << i << " sent too little: " << got.size() << " samples";
      out[i] = LastSecondCorrelation(got, want);
    }
    std::filesystem::remove_all(dir);
    return out;
  }
  // SpeakTo one listener; the best of three takes at most. A take needs real time of the switch and
  // of both peers (ffmpeg paces its sending, the listener records): on a starved machine a stall
  // loses audio in the bounded buffers on the way, and the take proves nothing about the path. A
  // path that changes what it carries (a wrong codec, lost or repeated milliseconds) fails every take.
  double SpeakThrough(int portA, uint32_t senderPort, const std::string& codec, int pt, int portB,
                      uint32_t receiverPort) {
    double best = -1;
    for (int take = 0; take < 3 && best < 0.95; ++take) {
      double heard = SpeakTo(portA, senderPort, codec, pt, {{portB, receiverPort}})[0];
      if (heard < 0.95) std::printf("take %d: correlation %.3f\n", take + 1, heard);
      best = std::max(best, heard);
    }
    return best;
  }
  // Two legs offered these media lines, connected both ways; their answers' RTP ports once both
  // are bound.
  bool ConnectedPair(const std::string& mediaA, const std::string& attrA, const std::string& mediaB,
                     const std::string& attrB, int32_t* ida, int32_t* idb, int* portA, int* portB) {
    KerMess* a = Alloc(1, kAddr, SW_E_CHANNEL_TYPE_SDP, SwSdpOffer(mediaA, attrA));
    KerMess* b = Alloc(2, kAddr, SW_E_CHANNEL_TYPE_SDP, SwSdpOffer(mediaB, attrB));
    if (!a || !b || Cause(a) != 0 || Cause(b) != 0) return false;
    *ida = OwnId(a);
    *idb = OwnId(b);
    size_t before = client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND);
    Connect(*ida, *idb, 1);
    if (!client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, before + 2))
      return false;
    *portA = *portB = 0;
    for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
      (OwnId(ind) == *ida ? *portA : *portB) = AnswerPort(ind);
    return *portA > 0 && *portB > 0 &&
           Eventually(
               [&] {
                 return rtptest::UdpPortBound(uint32_t(*portA)) && rtptest::UdpPortBound(uint32_t(*portB));
               },
               kWaitMs);
  }
  void Free(int32_t id, int32_t cr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 64);
    SW_S_CHANNEL own{id, id};
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    Send(m);
  }
};

TEST_F(SwRtpChannelTest, TranscodedChannelsBindTheirPoolPairsInOrderAndGiveThemBack) {
  if (BoundUdpPorts().empty() && system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss is not installed";
  Port();
  std::vector<int32_t> sdp, sp;
  const std::vector<int> expected = {base_ + 2, base_ + 4, base_ + 6, base_ + 8, base_};
  for (int i = 0; i < 5; ++i) {
    KerMess* a = Alloc(
        100 + i, kAddr, SW_E_CHANNEL_TYPE_SDP,
        SwSdpOffer("m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
    ASSERT_TRUE(a);
    ASSERT_EQ(Cause(a), 0) << "channel " << i;
    KerMess* b = Alloc(200 + i, SW_PORT_BUILTIN_SP, SW_E_CHANNEL_TYPE_BASIC, "");
    ASSERT_TRUE(b);
    ASSERT_EQ(Cause(b), 0);
    sdp.push_back(OwnId(a));
    sp.push_back(OwnId(b));
    Connect(sdp.back(), sp.back(), i);
  }
  // Each channel answers its caller from its own pair once its elements open.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, size_t(i + 1)));
  std::multiset<int> bound;
  bool all = Eventually(
      [&] {
        bound = BoundUdpPorts();
        for (int p : expected)
          if (bound.count(p) != 1 || bound.count(p + 1) != 1) return false;
        return true;
      },
      kWaitMs);
  std::string listed;
  for (int p : bound) listed += std::to_string(p) + " ";
  EXPECT_TRUE(all) << "bound: " << listed;
  for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND)) {
    void* info = KerMessFindIe(ind, SW_IE_CHANNEL_INFO);
    std::string answer = info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
    int i = int(std::find(sdp.begin(), sdp.end(), OwnId(ind)) - sdp.begin());
    ASSERT_LT(i, 5);
    EXPECT_NE(answer.find("m=audio " + std::to_string(expected[size_t(i)]) + " RTP/AVP 0"), std::string::npos)
        << answer;
  }
  // A sixth finds no pair.
  KerMess* sixth = Alloc(106, kAddr, SW_E_CHANNEL_TYPE_SDP,
                         SwSdpOffer("m=audio 4100 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
  ASSERT_TRUE(sixth);
  EXPECT_NE(Cause(sixth), 0);
  // All go: nothing of the range stays bound.
  for (size_t i = 0; i < sdp.size(); ++i) {
    Free(sdp[i], int32_t(100 + i));
    Free(sp[i], int32_t(200 + i));
  }
  EXPECT_TRUE(Eventually(
      [&] {
        std::multiset<int> now = BoundUdpPorts();
        for (int p = base_; p < base_ + 10; ++p)
          if (now.count(p)) return false;
        return true;
      },
      kWaitMs));
}

// Two SDP legs of one call that agreed on different codecs with their peers (PCMU on A, PCMA on B)
// both transcode: their processing elements meet in one mixer, attached inside the matrix in each
// direction, and what A's peer (ffmpeg) sends reaches B's peer (tests/rtp_peer.py, which sends
// A-law silence as a real peer would) as A-law that ffmpeg decodes.
TEST_F(SwRtpChannelTest, TwoLegsOfDifferentCodecsHearEachOtherThroughTheMatrix) {
  if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  Port();
  const uint32_t senderPort = FreeUdpPort(), receiverPort = FreeUdpPort();
  int32_t ida = 0, idb = 0;
  int portA = 0, portB = 0;
  ASSERT_TRUE(ConnectedPair("m=audio " + std::to_string(senderPort) + " RTP/AVP 0",
                            "a=rtpmap:0 PCMU/8000\r\n",
                            "m=audio " + std::to_string(receiverPort) + " RTP/AVP 8",
                            "a=rtpmap:8 PCMA/8000\r\n", &ida, &idb, &portA, &portB));
  EXPECT_GE(SpeakThrough(portA, senderPort, "pcm_mulaw", 0, portB, receiverPort), 0.95);
  Free(ida, 1);
  Free(idb, 2);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2));
}

// Two legs of a port that network transcodes with the switch terminating RTP (Flags 26: NET,
// RTP_TRANSCODING, SYMM_SEND) and a codec in common: each opens an RTP-only group, and the stream
// connection between the channels relays one RTP session to the other, whichever group is ready
// last. ffmpeg's A-law into leg A comes out of leg B unchanged. Without the relay from the
// connection, B sends nothing.
TEST_F(SwRtpChannelTest, ANetworkTranscodedPairIsRelayedByItsStreamConnection) {
  if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  Port(NET_PUBLIC_ADDR_NONE, MEDIA_RTP_PORT_FLAG_NET_TRANSCODING | MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING |
                                 MEDIA_RTP_PORT_FLAG_SYMM_SEND);
  const uint32_t senderPort = FreeUdpPort(), receiverPort = FreeUdpPort();
  int32_t ida = 0, idb = 0;
  int portA = 0, portB = 0;
  ASSERT_TRUE(ConnectedPair("m=audio " + std::to_string(senderPort) + " RTP/AVP 8",
                            "a=rtpmap:8 PCMA/8000\r\n",
                            "m=audio " + std::to_string(receiverPort) + " RTP/AVP 8",
                            "a=rtpmap:8 PCMA/8000\r\n", &ida, &idb, &portA, &portB));
  EXPECT_GE(SpeakThrough(portA, senderPort, "pcm_alaw", 8, portB, receiverPort), 0.95);
  Free(ida, 1);
  Free(idb, 2);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2));
}

// Another program holds ports of the switch's range: the RTP port of the pool's first pair and the
// RTCP port of its second. The legs are answered from the next pairs whose ports both bind, never
// from a port that is taken (the call would be silent), and the audio goes through.
TEST_F(SwRtpChannelTest, PortsHeldByAnotherSocketAreSkippedAndTheCallKeepsItsAudio) {
  if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  std::vector<int> holders;
  for (int held : {base_ + 2, base_ + 5}) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(held));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << held;
    holders.push_back(fd);
  }
  Port(NET_PUBLIC_ADDR_NONE, MEDIA_RTP_PORT_FLAG_NET_TRANSCODING | MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING |
                                 MEDIA_RTP_PORT_FLAG_SYMM_SEND);
  const uint32_t senderPort = FreeUdpPort(), receiverPort = FreeUdpPort();
  int32_t ida = 0, idb = 0;
  int portA = 0, portB = 0;
  ASSERT_TRUE(ConnectedPair("m=audio " + std::to_string(senderPort) + " RTP/AVP 8",
                            "a=rtpmap:8 PCMA/8000\r\n",
                            "m=audio " + std::to_string(receiverPort) + " RTP/AVP 8",
                            "a=rtpmap:8 PCMA/8000\r\n", &ida, &idb, &portA, &portB));
  EXPECT_EQ(portA, base_ + 6);
  EXPECT_EQ(portB, base_ + 8);
  EXPECT_GE(SpeakThrough(portA, senderPort, "pcm_alaw", 8, portB, receiverPort), 0.95);
  Free(ida, 1);
  Free(idb, 2);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2));
  for (int fd : holders) close(fd);
}

// A multipoint: leg A answers its caller; legs B and C, MPT channels, offer to their callees and
// only hear A (one-way connections from A). Flags 26: every leg terminates RTP without decoding.
// B and C join A's MPT group; A commits the group's codec (its first own one), B and C the codec
// their callees answered, and A's session is the hub it relays from to B's and C's sessions: what
// A's caller says reaches both callees. Without the group, B and C have no partner and nothing
// to relay from.
TEST_F(SwRtpChannelTest, AnMptGroupsOwnerRelaysWhatItsCallerSaysToEveryMember) {
  if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  Port(NET_PUBLIC_ADDR_NONE, MEDIA_RTP_PORT_FLAG_NET_TRANSCODING | MEDIA_RTP_PORT_FLAG_RTP_TRANSCODING |
                                 MEDIA_RTP_PORT_FLAG_SYMM_SEND);
  const uint32_t caller = FreeUdpPort(), calleeB = FreeUdpPort(), calleeC = FreeUdpPort();
  const std::string pcma = "a=rtpmap:8 PCMA/8000\r\n";
  KerMess* a = Alloc(1, kAddr, SW_E_CHANNEL_TYPE_SDP,
                     SwSdpOffer("m=audio " + std::to_string(caller) + " RTP/AVP 8", pcma));
  KerMess* b =
      Alloc(2, kAddr, SW_E_CHANNEL_TYPE_SDP, "", SW_SDP_CHANNEL_TYPE_SEND_OFFER, SW_SDP_CHANNEL_FLAG_MPT);
  KerMess* c =
      Alloc(3, kAddr, SW_E_CHANNEL_TYPE_SDP, "", SW_SDP_CHANNEL_TYPE_SEND_OFFER, SW_SDP_CHANNEL_FLAG_MPT);
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(Cause(a), 0);
  ASSERT_EQ(Cause(b), 0);
  ASSERT_EQ(Cause(c), 0);
  const int32_t ida = OwnId(a), idb = OwnId(b), idc = OwnId(c);
  const int portB = AnswerPort(b), portC = AnswerPort(c);
  ASSERT_GT(portB, 0);
  ASSERT_GT(portC, 0);
  ConnectOneWay(ida, idb, 1);
  ConnectOneWay(ida, idc, 2);
  // C's callee answers first; B's only once A's group is wired, so that B's group is the last
  // ready and A's own syncs have all run before it (A still has to relay to it).
  auto answer = [&](int32_t id, int32_t cr, uint32_t port, size_t nth) {
    Send(Request(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, cr, kAddr, SW_E_CHANNEL_TYPE_SDP,
                 SW_SDP_CHANNEL_TYPE_RECV_ANSWER, 0,
                 SwSdpOffer("m=audio " + std::to_string(port) + " RTP/AVP 8", pcma), id));
    KerMess* checked = Nth(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, nth);
    ASSERT_TRUE(checked);
    EXPECT_EQ(Cause(checked), 0);
  };
  answer(idc, 3, calleeC, 1);
  int portA = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
          if (OwnId(ind) == ida) portA = AnswerPort(ind);
        return portA > 0;
      },
      kWaitMs))
      << "leg A's answer";
  ASSERT_TRUE(Eventually(
      [&] { return rtptest::UdpPortBound(uint32_t(portA)) && rtptest::UdpPortBound(uint32_t(portC)); },
      kWaitMs));
  answer(idb, 2, calleeB, 2);
  // The connections connect once the members, too, relay.
  ASSERT_TRUE(Nth(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 2, KER_MESS_GROUP_SW_CONTROL));
  ASSERT_TRUE(Eventually([&] { return rtptest::UdpPortBound(uint32_t(portB)); }, kWaitMs));
  std::vector<double> heard = SpeakTo(portA, caller, "pcm_alaw", 8, {{portB, calleeB}, {portC, calleeC}});
  EXPECT_GE(heard[0], 0.95) << "callee B";
  EXPECT_GE(heard[1], 0.95) << "callee C";
  Free(idb, 2);
  Free(idc, 3);
  Free(ida, 1);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 3));
}

// A port whose profile has video beside audio.
const char* kVideoProfile =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=QovPro\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

// The mean squared error of two 8-bit planes as PSNR in dB (99 when equal, 0 when the sizes differ).
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Two legs with H.264 video in common on a port of the default Flags 27: audio is transcoded, the
// video only relayed (the switch never decodes video): each leg opens "CH<id>.VIDEO.UDP-RTP",
// ".UDP-RTCP" and ".RTP" on the RTP-only path, and the stream connection relays the two sessions,
// which pass the payload through. ffmpeg's H.264 into leg A is decoded by ffmpeg at leg B's
// callee as the colour bars that were sent.
TEST_F(SwRtpChannelTest, AVideoMediumIsRelayedUnchangedBetweenTwoLegsWithACommonCodec) {
  if (system("ffmpeg -hide_banner -loglevel error -f lavfi -i smptebars=size=64x64 -frames:v 1 -c:v libx264 "
             "-f null - >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg with libx264 is not installed";
  Port(NET_PUBLIC_ADDR_NONE, 27, kVideoProfile);
  const uint32_t audioA = FreeUdpPort(), audioB = FreeUdpPort(), sender = FreeUdpPort();
  // ffmpeg's receiver takes the port after its RTP port for RTCP.
  uint32_t receiver = FreeUdpPort();
  for (int i = 0; i < 10 && !swrtptest::Bindable(int(receiver) + 1); ++i) receiver = FreeUdpPort();
  auto offer = [](uint32_t audio, uint32_t video) {
    return SwSdpOffer("m=audio " + std::to_string(audio) + " RTP/AVP 8",
                      "a=rtpmap:8 PCMA/8000\r\nm=video " + std::to_string(video) +
                          " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
  };
  KerMess* a = Alloc(1, kAddr, SW_E_CHANNEL_TYPE_SDP, offer(audioA, sender));
  KerMess* b = Alloc(2, kAddr, SW_E_CHANNEL_TYPE_SDP, offer(audioB, receiver));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Cause(a), 0);
  ASSERT_EQ(Cause(b), 0);
  const int32_t ida = OwnId(a), idb = OwnId(b);
  Connect(ida, idb, 1);
  int videoA = 0, videoB = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
          (OwnId(ind) == ida ? videoA : videoB) = AnswerPort(ind, "video");
        return videoA > 0 && videoB > 0;
      },
      kWaitMs))
      << "both answers carry the video of the switch";
  ASSERT_TRUE(Eventually(
      [&] { return rtptest::UdpPortBound(uint32_t(videoA)) && rtptest::UdpPortBound(uint32_t(videoB)); },
      kWaitMs));

  char tmpl[] = "/tmp/sw-rtp-video-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, sdp = dir + "/b.sdp", got = dir + "/b.y", want = dir + "/bars.y";
  const std::string bars = "smptebars=size=320x240:rate=25";
  {
    std::ofstream f(sdp);
    f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << receiver
      << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  }
  ASSERT_EQ(system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + bars +
                    " -frames:v 1 -f rawvideo -pix_fmt gray " + want + " >/dev/null 2>&1")
                       .c_str()),
            0);
  // The callee decodes 30 frames of what leg B sends; the caller sends 5 s of bars into leg A.
  FILE* callee =
      popen(("timeout 30 ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp -i " + sdp +
             " -frames:v 30 -f rawvideo -pix_fmt gray " + got + " 2>&1")
                .c_str(),
            "r");
  ASSERT_NE(callee, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  system(("ffmpeg -hide_banner -loglevel error -re -f lavfi -i " + bars +
          " -t 5 -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -g 25 -bf 0 "
          "-x264-params repeat-headers=1 -payload_type 96 -f rtp 'rtp://127.0.0.1:" +
          std::to_string(videoA) + "?localport=" + std::to_string(sender) + "' >/dev/null 2>&1")
             .c_str());
  pclose(callee);
  auto read = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), {}};
  };
  std::vector<uint8_t> frames = read(got), ref = read(want);
  std::filesystem::remove_all(dir);
  const size_t frame = 320 * 240;
  ASSERT_EQ(ref.size(), frame);
  ASSERT_GE(frames.size(), 30 * frame) << "leg B's callee decoded " << frames.size() / frame << " frames";
  std::vector<uint8_t> last(frames.end() - std::ptrdiff_t(frame), frames.end());
  EXPECT_GE(Psnr(last, ref), 30.0);
  Free(ida, 1);
  Free(idb, 2);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2));
}

// Whichever of two transcoded legs makes their mixer, freeing either leaves the other's media alone
// (the mixer once died with the leg whose group happened to create it: the other one got
// CHANNEL_MEDIA_ERROR_IND, and its call was cleared). Each round frees the other leg first, and
// which group creates the mixer varies from run to run, so both legs are freed first by turns.
TEST_F(SwRtpChannelTest, FreeingEitherTranscodedLegLeavesTheOthersMediaRunning) {
  Port();
  const auto errors = [&] {
    return client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND);
  };
  size_t frees = 0, changed = 0;
  const int64_t transports = StrmPvdTransLiveCount();
  for (int32_t round = 0; round < 6; ++round) {
    const int32_t cr = 10 + 2 * round;
    KerMess* a = Alloc(
        cr, kAddr, SW_E_CHANNEL_TYPE_SDP,
        SwSdpOffer("m=audio " + std::to_string(FreeUdpPort()) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
    KerMess* b = Alloc(
        cr + 1, kAddr, SW_E_CHANNEL_TYPE_SDP,
        SwSdpOffer("m=audio " + std::to_string(FreeUdpPort()) + " RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n"));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Cause(a), 0);
    ASSERT_EQ(Cause(b), 0);
    const int32_t ida = OwnId(a), idb = OwnId(b);
    Connect(ida, idb, cr);
    changed += 2;
    ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, changed));
    int portA = 0, portB = 0;
    for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND)) {
      if (OwnId(ind) == ida) portA = AnswerPort(ind);
      if (OwnId(ind) == idb) portB = AnswerPort(ind);
    }
    ASSERT_TRUE(Eventually(
        [&] { return rtptest::UdpPortBound(uint32_t(portA)) && rtptest::UdpPortBound(uint32_t(portB)); },
        kWaitMs));
    const bool firstGoes = round % 2 == 1;
    const int32_t gone = firstGoes ? ida : idb, kept = firstGoes ? idb : ida;
    const int goneRtp = firstGoes ? portA : portB, keptRtp = firstGoes ? portB : portA;
    const size_t before = errors();
    Free(gone, firstGoes ? cr : cr + 1);
    ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, ++frees));
    // Its sockets close after its elements and their clients went.
    ASSERT_TRUE(Eventually([&] { return !rtptest::UdpPortBound(uint32_t(goneRtp)); }, kWaitMs));
    EXPECT_EQ(errors(), before) << "round " << round << ": the kept leg's media failed with the freed one";
    EXPECT_TRUE(rtptest::UdpPortBound(uint32_t(keptRtp))) << "round " << round;
    Free(kept, firstGoes ? cr + 1 : cr);
    ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, ++frees));
    ASSERT_TRUE(Eventually([&] { return !rtptest::UdpPortBound(uint32_t(keptRtp)); }, kWaitMs));
  }
  // Both legs' elements (sockets, sessions, codecs, processing elements) and the mixer's are gone.
  EXPECT_TRUE(Eventually([&] { return StrmPvdTransLiveCount() == transports; }, kWaitMs))
      << StrmPvdTransLiveCount() - transports << " transports left";
}

// The media engine's processing elements of one leg ("CH<id>.AUDIO.AP") answer a close only when
// the test lets them, as on a media thread that falls behind: each CLOSE_REQ they get while
// closes are held waits in the list below, and Release sends it on. The RTP sessions and codecs the
// engine opens are kept by name, newest last, so that the test sees when the ones opened later are
// enabled.
struct LateCloses {
  std::mutex Mu;
  std::string Held;  // the name of the elements whose closes wait; empty: none wait
  std::vector<std::pair<KER_T_HANDLE, KER_T_HANDLE>> Waiting;  // (element, client)
  std::map<StrmObj*, std::string> Names;
  std::vector<std::pair<std::string, StrmPvdTrans*>> Opened;
  std::map<int32_t, MediaElementFactory> Factories;
  std::map<StrmObj*, int (*)(StrmObj*, KerMess*)> Routes;  // each element's own routing

  static LateCloses& Of() {
    static LateCloses l;
    return l;
  }
  static int OnMessage(StrmObj* o, KerMess* m) {
    LateCloses& l = Of();
    int (*route)(StrmObj*, KerMess*);
    {
      std::lock_guard<std::mutex> g(l.Mu);
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL && m->Id == KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ &&
          !l.Held.empty() && l.Names[o] == l.Held) {
        l.Waiting.emplace_back(o->Handle, m->SrcHandle);
        return 0;
      }
      route = l.Routes[o];
    }
    return route(o, m);
  }
  static StrmPvdTrans* Open(StrmResource* r, KerMess** request, uint32_t* result) {
    LateCloses& l = Of();
    StrmPvdTrans* t = l.Factories[r->Type](r, request, result);
    if (!t) return t;
    auto* name = static_cast<const char*>(KerMessFindIe(*request, CDRI3_IE_NAME_PREF));
    std::lock_guard<std::mutex> g(l.Mu);
    // An element another wrapped factory made (a codec of the generic type, made by its coding's)
    // is routed once.
    if (t->Object->OnMessage != OnMessage) {
      l.Routes[t->Object] = t->Object->OnMessage;
      t->Object->OnMessage = OnMessage;
    }
    l.Names[t->Object] = name ? name : "";
    l.Opened.emplace_back(l.Names[t->Object], t);
    return t;
  }
  size_t OpenedCount() {
    std::lock_guard<std::mutex> g(Mu);
    return Opened.size();
  }
  // The newest element opened under that name after the first `since` elements, or null.
  StrmPvdTrans* Newest(const std::string& name, size_t since = 0) {
    std::lock_guard<std::mutex> g(Mu);
    for (size_t i = Opened.size(); i > since; --i)
      if (Opened[i - 1].first == name) return Opened[i - 1].second;
    return nullptr;
  }
  size_t WaitingCount() {
    std::lock_guard<std::mutex> g(Mu);
    return Waiting.size();
  }
  void Release() {
    std::vector<std::pair<KER_T_HANDLE, KER_T_HANDLE>> go;
    {
      std::lock_guard<std::mutex> g(Mu);
      Held.clear();
      go.swap(Waiting);
    }
    for (auto [element, client] : go)
      KerMessSendFrom(KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ, 0),
                      element, client);
  }
};

class SwRtpLateCloseTest : public SwRtpChannelTest {
 protected:
  SwRtpLateCloseTest() {
    LateCloses& l = LateCloses::Of();
    for (MediaElementType& e : pvd_.types) {
      l.Factories[e.Type] = e.Factory;
      e.Factory = LateCloses::Open;
    }
  }
  void TearDown() override {
    LateCloses::Of().Release();
    SwRtpChannelTest::TearDown();
    LateCloses& l = LateCloses::Of();
    l.Names.clear();
    l.Routes.clear();
    l.Opened.clear();
  }
};

// Leg A's caller holds (sendonly: the legs are disconnected and A's elements close) and retrieves
// (connected again, sendrecv: A's elements open anew) while A's processing element from before the
// hold has not yet confirmed its close, the other new elements being enabled meanwhile. The
// retrieve's codec is wired to the new processing element, not to the one on its way out: once the
// late close is through, ffmpeg's PCMU into leg A reaches leg B's listener as before, and no media
// error is reported. (Wired to the old element, A's codec stayed unlinked from the new one: B heard
// nothing.)
TEST_F(SwRtpLateCloseTest, ARetrieveWhileTheHoldsElementsStillCloseWiresTheNewOnes) {
  if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  Port();
  const uint32_t senderPort = FreeUdpPort(), receiverPort = FreeUdpPort();
  int32_t ida = 0, idb = 0;
  int portA = 0, portB = 0;
  const std::string lineA = "m=audio " + std::to_string(senderPort) + " RTP/AVP 0";
  ASSERT_TRUE(ConnectedPair(lineA, "a=rtpmap:0 PCMU/8000\r\n",
                            "m=audio " + std::to_string(receiverPort) + " RTP/AVP 8",
                            "a=rtpmap:8 PCMA/8000\r\n", &ida, &idb, &portA, &portB));
  const std::string a = "CH" + std::to_string(ida) + ".AUDIO.";
  LateCloses& late = LateCloses::Of();
  ASSERT_TRUE(late.Newest(a + "RTP") && late.Newest(a + "CODEC") && late.Newest(a + "AP"));
  {
    std::lock_guard<std::mutex> g(late.Mu);
    late.Held = a + "AP";
  }
  const auto errors = [&] { return client_.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND); };
  const size_t errorsBefore = errors();

  Connect(ida, idb, 3, KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ);
  Send(Request(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, 1, kAddr, SW_E_CHANNEL_TYPE_SDP,
               SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SwSdpOffer(lineA, "a=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"), ida));
  KerMess* held = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, 1);
  ASSERT_TRUE(held);
  ASSERT_EQ(Cause(held), 0);
  ASSERT_TRUE(Eventually([&] { return late.WaitingCount() == 1; }, kWaitMs)) << "the hold closed no processing element";
  // The hold's other elements are through: the sockets gave their ports back.
  ASSERT_TRUE(Eventually([&] { return !rtptest::UdpPortBound(uint32_t(portA)); }, kWaitMs));

  const size_t before = late.OpenedCount();
  Connect(ida, idb, 4);
  Send(Request(KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ, 1, kAddr, SW_E_CHANNEL_TYPE_SDP,
               SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SwSdpOffer(lineA, "a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n"), ida));
  KerMess* back = Nth(KER_MESS_ENUM_SW_REALLOC_CHANNEL_CONF, 2);
  ASSERT_TRUE(back);
  ASSERT_EQ(Cause(back), 0);
  // The retrieve's session and codec are enabled and its sockets bound while the old processing
  // element still waits to close.
  ASSERT_TRUE(Eventually(
      [&] {
        StrmPvdTrans* r = late.Newest(a + "RTP", before);
        StrmPvdTrans* c = late.Newest(a + "CODEC", before);
        return r && c && StrmPvdTransTestFlags(r, STRM_PT_ENABLED) && StrmPvdTransTestFlags(c, STRM_PT_ENABLED) &&
               rtptest::UdpPortBound(uint32_t(portA));
      },
      kWaitMs));
  EXPECT_EQ(late.WaitingCount(), 1u);
  late.Release();

  EXPECT_GE(SpeakThrough(portA, senderPort, "pcm_mulaw", 0, portB, receiverPort), 0.95)
      << "leg B does not hear leg A after the retrieve";
  EXPECT_EQ(errors(), errorsBefore);
  Free(ida, 1);
  Free(idb, 2);
  ASSERT_TRUE(client_.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_CONF, 2));
}

// The STUN responder of the tests (tests/stun_responder.py) on a free port, and what it logged.
struct StunResponder {
  FILE* out = nullptr;
  pid_t pid = -1;
  int port = 0;
  // silent: it logs the requests and answers none.
  bool Start(bool silent = false) {
    for (port = 40000 + getpid() % 2000; port < 60000 && !Bindable(port); ++port) {
    }
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::string p = std::to_string(port);
      execlp("python3", "python3", SW_RTP_TESTS_DIR "/stun_responder.py", p.c_str(), silent ? "silent" : nullptr,
             nullptr);
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
    // Unbuffered: poll on the descriptor must see every line that is not read yet.
    if (out) setvbuf(out, nullptr, _IONBF, 0);
    char line[64];
    return out && fgets(line, sizeof line, out) && std::string(line) == "ready\n";
  }
  // The source ports of the requests answered, read until there are n or kWaitMs passed.
  std::set<int> Sources(size_t n) {
    std::set<int> ports;
    char line[64];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (ports.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fileno(out), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (!fgets(line, sizeof line, out)) break;
      ports.insert(atoi(line));
    }
    return ports;
  }
  ~StunResponder() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
};

// The socket provider's STUN server on loopback (used without a test query, 100 ms between its
// requests), told by the client from.
void UseStunServer(KER_T_HANDLE sock, KER_T_HANDLE from, int port) {
  NET_S_STUN_SERVER_CONFIG c{1, port, 100, -1};
  std::string bytes(reinterpret_cast<const char*>(&c), sizeof c);
  bytes += "127.0.0.1";
  bytes += '\0';
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_UPDATE_STUN_SERVER_IND, 256);
  KerMessAddIe(&m, bytes.data(), NET_IE_STUN_SERVER_CONFIG, uint32_t(bytes.size()));
  KerMessSendFrom(m, sock, from);
}

TEST_F(SwRtpChannelTest, BehindStunTheAnswerNamesThePublicAddressTheSocketsLearned) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  StunResponder stun;
  ASSERT_TRUE(stun.Start());
  UseStunServer(sock_, client_.handle, stun.port);
  Port(NET_PUBLIC_ADDR_STUN);
  KerMess* a = Alloc(100, kAddr, SW_E_CHANNEL_TYPE_SDP,
                     SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
  ASSERT_TRUE(a);
  ASSERT_EQ(Cause(a), 0);
  KerMess* b = Alloc(200, SW_PORT_BUILTIN_SP, SW_E_CHANNEL_TYPE_BASIC, "");
  ASSERT_TRUE(b);
  Connect(OwnId(a), OwnId(b), 1);
  // Both sockets of the pair asked; the answer waits for their public addresses.
  EXPECT_EQ(stun.Sources(2), (std::set<int>{base_ + 2, base_ + 3}));
  KerMess* ind = Nth(KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND, 1);
  ASSERT_TRUE(ind);
  void* info = KerMessFindIe(ind, SW_IE_CHANNEL_INFO);
  std::string answer = info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
  EXPECT_NE(answer.find("c=IN IP4 203.0.113.7"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=audio " + std::to_string(base_ + 2 + 10000) + " RTP/AVP 0"), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("127.0.0.1"), std::string::npos) << "the private address leaked: " << answer;
}

// An offer of our own behind STUN: the allocation waits until both sockets of the pair have asked
// and learned their public addresses, and the offer it carries names those, never the private
// address (nor the port 0 of an address not learned yet). Once the callee answered and the leg is
// connected to a caller who speaks, the callee's address of the answer hears the call from the
// sockets opened for the offer, though the callee never sent a datagram.
TEST_F(SwRtpChannelTest, BehindStunAnOfferOfOurOwnWaitsForThePublicAddressAndSendsToTheAnswer) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  StunResponder stun;
  ASSERT_TRUE(stun.Start());
  UseStunServer(sock_, client_.handle, stun.port);
  Port(NET_PUBLIC_ADDR_STUN);
  KerMess* a = Alloc(100, kAddr, SW_E_CHANNEL_TYPE_SDP, "", SW_SDP_CHANNEL_TYPE_SEND_OFFER);
  ASSERT_TRUE(a);
  ASSERT_EQ(Cause(a), 0);
  EXPECT_EQ(stun.Sources(2), (std::set<int>{base_ + 2, base_ + 3}));
  void* info = KerMessFindIe(a, SW_IE_CHANNEL_INFO);
  std::string offer = info ? SwSdpText(KerIeFindChild(info, SDP_IE_SESSION)) : "";
  EXPECT_NE(offer.find("c=IN IP4 203.0.113.7"), std::string::npos) << offer;
  EXPECT_NE(offer.find("m=audio " + std::to_string(base_ + 2 + 10000) + " "), std::string::npos) << offer;
  EXPECT_EQ(offer.find("127.0.0.1"), std::string::npos) << "the private address leaked: " << offer;

  // The callee answers and stays silent: the leg's sockets, open since the offer, send to the
  // address of its answer all the same (the RTP socket would latch on a first source; none spoke).
  const uint32_t callee = FreeUdpPort();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(uint16_t(callee));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  Send(Request(KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ, 100, kAddr, SW_E_CHANNEL_TYPE_SDP, SW_SDP_CHANNEL_TYPE_RECV_ANSWER,
               0, SwSdpOffer("m=audio " + std::to_string(callee) + " RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"),
               OwnId(a)));
  KerMess* checked = Nth(KER_MESS_ENUM_SW_CHECK_CHANNEL_CONF, 1);
  ASSERT_TRUE(checked);
  EXPECT_EQ(Cause(checked), 0);
  // The caller, leg B, speaks (A-law, 20 ms packets) into its leg; the call carries it to A.
  const uint32_t caller = FreeUdpPort();
  KerMess* b = Alloc(200, kAddr, SW_E_CHANNEL_TYPE_SDP,
                     SwSdpOffer("m=audio " + std::to_string(caller) + " RTP/AVP 8", "a=rtpmap:8 PCMA/8000\r\n"));
  ASSERT_TRUE(b);
  ASSERT_EQ(Cause(b), 0);
  Connect(OwnId(a), OwnId(b), 1);
  int portB = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        for (KerMess* ind : client_.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_CHANGED_IND))
          if (OwnId(ind) == OwnId(b)) portB = AnswerPort(ind);
        return portB > 0;
      },
      kWaitMs));
  std::atomic<bool> speaking{true};
  std::thread speaker([&] {
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own{}, to{};
    own.sin_family = to.sin_family = AF_INET;
    own.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    own.sin_port = htons(uint16_t(caller));
    // Behind the NAT the responder makes up, the leg's real port is 10000 below the one answered.
    to.sin_port = htons(uint16_t(portB - 10000));
    bind(out, reinterpret_cast<sockaddr*>(&own), sizeof own);
    uint8_t pkt[12 + 160];
    for (uint16_t seq = 0; speaking; ++seq) {
      uint32_t stamp = htonl(uint32_t(seq) * 160), ssrc = htonl(0x5157);
      uint16_t nseq = htons(seq);
      pkt[0] = 0x80;
      pkt[1] = 8;
      memcpy(pkt + 2, &nseq, 2);
      memcpy(pkt + 4, &stamp, 4);
      memcpy(pkt + 8, &ssrc, 4);
      for (size_t i = 12; i < sizeof pkt; ++i) pkt[i] = uint8_t((i / 8) % 2 ? 0xa5 : 0x25);
      sendto(out, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(out);
  });
  int from = 0, datagrams = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
       datagrams < 5 && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t d[2048];
    sockaddr_in src{};
    socklen_t n = sizeof src;
    if (recvfrom(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&src), &n) < 12 || (d[0] >> 6) != 2) continue;
    from = ntohs(src.sin_port);
    ++datagrams;
  }
  speaking = false;
  speaker.join();
  close(fd);
  EXPECT_EQ(datagrams, 5) << "the answered callee hears nothing from the leg";
  EXPECT_EQ(from, base_ + 2);
}

// Behind a STUN server that answers nothing both sockets ask until their inquiries run out, then
// fail: the allocation is refused (cause 9, its audio failed with 25) rather than answered with an address
// nobody can reach, and the pair goes back unbound.
TEST_F(SwRtpChannelTest, BehindAStunServerThatNeverAnswersTheAllocationFails) {
  if (system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  StunResponder stun;
  ASSERT_TRUE(stun.Start(true));
  UseStunServer(sock_, client_.handle, stun.port);
  Port(NET_PUBLIC_ADDR_STUN);
  KerMess* a = Alloc(100, kAddr, SW_E_CHANNEL_TYPE_SDP,
                     SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(Cause(a), SW_CAUSE_DESTINATION_INCOMPATIBLE);
  EXPECT_EQ(stun.Sources(2), (std::set<int>{base_ + 2, base_ + 3}));
  EXPECT_TRUE(Eventually(
      [&] { return !rtptest::UdpPortBound(uint32_t(base_ + 2)) && !rtptest::UdpPortBound(uint32_t(base_ + 3)); },
      kWaitMs));
}

}  // namespace
}  // namespace strmtest
