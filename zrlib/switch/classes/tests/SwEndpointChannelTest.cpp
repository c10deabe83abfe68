// Endpoint channels through the "SW" thread: an SDP port and an ENDPOINT port, one call (CP
// transaction) whose caller is an SDP leg allocated with the peer's offer and whose other side is an
// endpoint channel: the endpoint's allocation answer carries the audio mode of the SDP leg's active
// audio direction, and its streams are reported to its owner as they connect and disconnect.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/classes/SwEndpointChannel.h"
#include "zrlib/switch/sdp/SwSdpChannel.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"
#include "zrlib/switch/sdp/tests/SwSdpThreadFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwThread.h"

using pstest::Double;
using pstest::Eventually;

namespace {

constexpr int32_t kSdpAddr = 4097, kEndpointAddr = 4098;

using namespace swsdptest;

// The endpoint select info of an answer: {Type, AudioMode}, or {-1, -1} without one.
std::pair<int32_t, int32_t> EndpointInfo(KerMess* m) {
  void* s = m ? SwChannelSelectInfoFind(m) : nullptr;
  if (!s) return {-1, -1};
  SW_S_CHANNEL_SELECT_INFO si;
  std::memcpy(&si, s, sizeof si);
  return {si.Type, si.Spec[0]};
}

class SwEndpointChannelTest : public SwSdpThreadTest {
 protected:
  void Register() override { SwEndpointRegister(); }
  void SetUp() override {
    SwSdpThreadTest::SetUp();
    if (HasFatalFailure()) return;
    SwSdpLegConfig cfg;
    cfg.Profile = kSwSdpProfile;
    cfg.PortFlags = 16;
    cfg.VirtAddr = kSdpAddr;
    cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", 20000, 20009));
    cfg.Suites = {0, 1};
    std::string error;
    KerMess* m = SwSdpLegPortUpdateReq(cfg, client.handle, &error);
    ASSERT_NE(m, nullptr) << error;
    Send(m);
    Send(SwPortRegisterReqCreate(kEndpointAddr, SW_E_PORT_TYPE_ENDPOINT, client.handle, nullptr, 0));
    ASSERT_TRUE(
        client.WaitCount(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 1));
  }
  void TearDown() override {
    SwSdpThreadTest::TearDown();
    SwChannelSetEndpointClass(nullptr);
  }
  KerMess* Nth(uint16_t group, int id, size_t n, Double& d) {
    if (!d.WaitCount(group, id, n)) return nullptr;
    return d.Of(group, id)[n - 1];
  }
  // An SDP leg with the peer's offer (PCMU from 127.0.0.1:4000 with the direction line).
  KerMess* SdpLeg(int32_t cr, const std::string& direction, size_t n) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1024);
    int32_t ref = 1, addr = kSdpAddr;
    KerMessAddIe(&m, &ref, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    void* container = nullptr;
    SW_S_CHANNEL_SELECT_INFO* si = SwChannelSelectInfoAppend(&m, &container, SW_E_CHANNEL_TYPE_SDP, 20);
    auto* sel = reinterpret_cast<SW_S_CHANNEL_SELECT_SDP*>(reinterpret_cast<uint8_t*>(si) + 4);
    sel->Type = SW_SDP_CHANNEL_TYPE_RECV_OFFER;
    sel->SrtpMode = SW_SDP_SECURITY_MODE_DISABLE;
    NET_S_TCPUDP_ADDR peer{};
    peer.Ip = SwSdpIp("127.0.0.1");
    KerMessAddChildIe(&m, &container, &peer, SW_IE_TCPUPD_PEER_ADDR, sizeof peer);
    KerMess* parsed =
        SwSdpLegParse(SwSdpOffer("m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000\r\n" + direction), nullptr);
    EXPECT_NE(parsed, nullptr);
    if (parsed) {
      void* s = KerIeDup(KerMessFindIe(parsed, SDP_IE_SESSION));
      KerMessAddChildIe(&m, &container, s, SDP_IE_SESSION, uint32_t(KerIeHeader(s)->Len));
      KerIeFree(s);
      KerMessRelease(parsed);
    }
    Send(m);
    return Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n, client);
  }
  KerMess* EndpointLeg(int32_t cr, size_t n) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    int32_t addr = kEndpointAddr;
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
    Send(m);
    return Nth(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n, client);
  }
  // One call: the caller's SDP leg (CR = the transaction's id) and the endpoint leg cr + 1.
  KerMess* Call(int32_t cr, const std::string& direction, size_t n) {
    size_t attached = cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND);
    Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CREATE_REQ, cr);
    KerMess* sdp = SdpLeg(cr, direction, n);
    EXPECT_TRUE(sdp && Cause(sdp) == 0);
    Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, cr, cr);
    Cp(KER_MESS_ENUM_CP_CPM_TRANSACTION_CR_ATTACH_REQ, cr, cr + 1);
    EXPECT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND, attached + 1));
    return EndpointLeg(cr + 1, n + 1);
  }
};

// The audio mode follows the SDP leg's own active direction: receive only against a peer that only
// sends, send only against one that only receives, both ways otherwise; no call, no mode.
TEST_F(SwEndpointChannelTest, TheAudioModeIsTheOtherSidesActiveAudioDirection) {
  struct Case {
    const char* name;
    std::string direction;
    int32_t mode;
  } cases[] = {
      {"the peer only sends", "a=sendonly\r\n", 1},
      {"the peer only receives", "a=recvonly\r\n", 2},
      {"both ways", "", 3},
  };
  size_t n = 0;
  int32_t cr = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KerMess* conf = Call(cr, c.direction, n + 1);
    n += 2;
    cr += 10;
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(Cause(conf), 0);
    EXPECT_GE(OwnId(conf), 0);
    EXPECT_EQ(EndpointInfo(conf), std::make_pair(int32_t(SW_E_CHANNEL_TYPE_BASIC), c.mode));
  }
  KerMess* alone = EndpointLeg(99, n + 1);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(EndpointInfo(alone), std::make_pair(int32_t(SW_E_CHANNEL_TYPE_BASIC), 0));
}

// The owner hears of the endpoint's streams: connected to the SDP leg, a PEER_CHANNEL_CHANGED_IND
// for each direction; once the connection goes, one with the direction's empty field.
TEST_F(SwEndpointChannelTest, ItsStreamsAreReportedAsTheyConnectAndDisconnect) {
  KerMess* conf = Call(10, "", 1);
  ASSERT_NE(conf, nullptr);
  int32_t endpoint = OwnId(conf);
  int32_t sdp = OwnId(client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[0]);
  ASSERT_GE(endpoint, 0);
  ASSERT_GE(sdp, 0);
  auto connect = [&](uint16_t id, int32_t a, int32_t b) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, id, 128);
    SW_S_REF_CHANNEL s{}, d{};
    s.ChannelId = {a, a};
    d.ChannelId = {b, b};
    int32_t ref = 7;
    KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
    KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
    KerMessAddIe(&m, &ref, IE_REFERENCE, 4);
    Send(m);
  };
  auto changed = [&] {
    std::vector<KerMess*> out;
    for (KerMess* m : client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_PEER_CHANNEL_CHANGED_IND))
      if (OwnId(m) == endpoint) out.push_back(m);
    return out;
  };
  connect(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, endpoint, sdp);
  connect(KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, sdp, endpoint);
  ASSERT_TRUE(Eventually([&] { return changed().size() >= 2; })) << changed().size() << " indications";
  for (KerMess* m : changed()) {
    EXPECT_EQ(KerMessFindIe(m, SW_IE_CHANNEL_CONNECT_UPSTREAM_INFO), nullptr);
    EXPECT_EQ(KerMessFindIe(m, SW_IE_CHANNEL_CONNECT_DOWNSTREAM_INFO), nullptr);
  }
  size_t before = changed().size();
  connect(KER_MESS_ENUM_SW_CONTROL_DISCONNECT_CHAN_REQ, endpoint, sdp);
  ASSERT_TRUE(Eventually([&] { return changed().size() > before; }));
  KerMess* gone = changed().back();
  EXPECT_TRUE(KerMessFindIe(gone, SW_IE_CHANNEL_CONNECT_UPSTREAM_INFO) ||
              KerMessFindIe(gone, SW_IE_CHANNEL_CONNECT_DOWNSTREAM_INFO));
}

}  // namespace
