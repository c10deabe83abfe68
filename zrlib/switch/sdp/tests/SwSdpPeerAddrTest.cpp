// The connect address of a medium's socket kept equal to the peer's SDP address (CONN_ADDR control):
// a real UDP socket of the socket provider, opened through the resource manager from the leg's
// request, and a data end of the test linked to it whose bytes go out as datagrams to wherever the
// socket is connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/tests/StrmEnd.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sdp/SwSdpLeg.h"
#include "zrlib/switch/sdp/SwSdpMediaPath.h"
#include "zrlib/switch/sdp/tests/SwSdpFixture.h"

namespace strmtest {
namespace {

// A UDP socket of the test's own on a loopback port the system chose.
struct Peer {
  int fd = -1;
  uint32_t port = 0;
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(fd); }
  // Datagrams that arrive within ms.
  int Drain(int ms) {
    int n = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return n;
      uint8_t b[2048];
      if (recv(fd, b, sizeof b, 0) > 0) ++n;
      ms = 0;
    }
  }
};

// A free even port whose neighbour is free too (the leg's RTP and RTCP pair).
uint32_t FreePair() {
  for (int i = 0; i < 100; ++i) {
    Peer probe;
    const uint32_t p = probe.port & ~1u;
    int fds[2] = {socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET, SOCK_DGRAM, 0)};
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(p + uint32_t(k)));
      if (p + uint32_t(k) != probe.port)
        ok = ok && bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    close(fds[0]);
    close(fds[1]);
    if (ok && p >= 1024) return p;
  }
  return 0;
}

// A client of one element whose request the test builds.
struct SocketClient {
  StrmClient c{};
  StrmClientOps ops{};
  std::function<void(KerMess**)> build;
  std::atomic<int> enabled{0}, errors{0};
  void Init(KER_T_HANDLE rm, const char* name) {
    StrmClientOpsDefaults(&ops);
    ops.BuildRequest = [](StrmClient* c, KerMess** slot) {
      static_cast<SocketClient*>(c->Obj.Owner)->build(slot);
      return 0;
    };
    ops.Enabled = [](StrmClient* c) {
      ++static_cast<SocketClient*>(c->Obj.Owner)->enabled;
      return 0;
    };
    ops.Error = [](StrmClient* c) {
      ++static_cast<SocketClient*>(c->Obj.Owner)->errors;
      return 0;
    };
    StrmClientDesc d;
    StrmClientDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d, name);
    ASSERT_GT(StrmClientInit(&c, &d), 0);
  }
};

class SwSdpPeerAddrTest : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  Runner user_;
  EventLog log_;
  End data_;
  SocketClient udp_;  // like every client it must outlive the kernel
  SwContext ctx_{};

  void SetUp() override {
    // The host's own addresses: a socket binds only on an address the providers know.
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    ASSERT_TRUE(Eventually([] { return NetPvdStateGet() && NetPvdLocalAddrNext(NetPvdStateGet(), nullptr); },
                           kWaitMs));
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
    NetDnsThreadDesc(&d);
    ASSERT_GT(KerThreadCreate(&d), 0);
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(sock, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }, kWaitMs));
    ASSERT_GT(user_.Start("User"), 0);
    SwPortsInit(&ctx_);
  }
  void TearDown() override {
    SwPortsFree(&ctx_);
    StopKernel();
    NetPvdSetCollectors(nullptr);
  }
};

// The peer moves (a new c= and m= port in its SDP) while the socket stays open: a socket that
// inquires STUN without the latch is told the new address once and sends there; a latching one, or
// one without STUN, is not told and keeps its peer.
TEST_F(SwSdpPeerAddrTest, ASocketInquiringStunWithoutTheLatchFollowsThePeersNewAddress) {
  Peer first, second;
  const uint32_t own = FreePair();
  ASSERT_GT(own, 0u);
  SwSdpLegConfig cfg;
  cfg.Profile = kSwSdpProfile;
  cfg.PortFlags = 27 & ~MEDIA_RTP_PORT_FLAG_SYMM_SEND;
  cfg.Interfaces.push_back(SwSdpLegInterface("127.0.0.1", int32_t(own), int32_t(own) + 1));
  std::string error;
  SwPort* port = SwSdpLegPortCreate(&ctx_, cfg, &error);
  ASSERT_NE(port, nullptr) << error;
  SwSdpLeg leg;
  SwSdpLegInit(&leg, &ctx_, port);
  SW_S_CHANNEL_SELECT_SDP select =
      SwSdpLegSelect(SW_SDP_CHANNEL_TYPE_RECV_OFFER, 0, SW_SDP_SECURITY_MODE_ENABLE);
  NET_S_IP_ADDR local = SwSdpIp("127.0.0.1");
  ASSERT_EQ(SwSdpLegAnswer(&leg, &select,
                           SwSdpOffer("m=audio " + std::to_string(first.port) + " RTP/AVP 0",
                                      "a=rtpmap:0 PCMU/8000\r\n"),
                           &local, &error),
            0)
      << error;
  SwSdpMedium* m = &leg.Media[SW_MEDIA_AUDIO];
  ASSERT_NE(m->Active.PeerConnAddr, nullptr);
  // The socket is opened as the leg asks, but without the inquiry itself: no STUN server here.
  udp_.build = [&](KerMess** slot) {
    CDRI3_S_NET_UDP_CONFIG* c = SwSdpStreamUdpRequest(&m->Active, slot, false);
    c->Flags &= ~uint32_t(SW_SDP_UDP_STUN_INQUIRY);
  };
  SwMediaPeerAddrMemo memo{};
  user_.Run([&] {
    udp_.Init(rm_, "CH1.AUDIO.UDP-RTP");
    StrmClientStart(&udp_.c);
  });
  ASSERT_TRUE(WaitUntil([&] { return udp_.enabled.load() == 1; }, kWaitMs));
  data_.Start("Audio", &log_);
  ASSERT_EQ(1, LinkEnd(data_, udp_.c.Obj.Identity.Handle, STRM_LINK_SLOT_PRIMARY, CDRI_E_MODE_RXTX));
  data_.EnableAndActivate();
  // Where the socket's datagrams go now: (to the first peer, to the second).
  const auto heard = [&] {
    data_.Send(40);
    int a = 0, b = 0;
    for (int i = 0; i < 100 && a + b == 0; ++i) {
      a += first.Drain(20);
      b += second.Drain(0);
    }
    a += first.Drain(20);
    b += second.Drain(20);
    return std::pair{a > 0, b > 0};
  };
  ASSERT_EQ(heard(), std::pair(true, false));

  auto* conn = static_cast<SDP_S_CONN_ADDR*>(m->Active.PeerConnAddr);
  const uint32_t latching = SW_SDP_UDP_STUN_INQUIRY | SW_SDP_UDP_SENDTO_SYMMETRICAL_RESTRICT;
  struct Case {
    const char* what;
    uint32_t udpFlags;
    uint32_t peerPort;
    int told;
    bool toFirst;
  } cases[] = {
      {"a latching socket follows the source, not the SDP", latching, second.port, 0, true},
      {"STUN without the latch: told the new address", SW_SDP_UDP_STUN_INQUIRY, second.port, 1, false},
      {"the same address is not told twice", SW_SDP_UDP_STUN_INQUIRY, second.port, 0, false},
      {"no STUN inquiry: the socket is reopened instead", 0, first.port, 0, false},
      {"back with STUN: told again", SW_SDP_UDP_STUN_INQUIRY, first.port, 1, true},
  };
  for (const Case& c : cases) {
    int told = -1;
    user_.Run([&] {
      leg.Active.UdpFlags = c.udpFlags;
      conn->Port = int32_t(c.peerPort);
      told = SwMediaPeerAddress(m, &udp_.c, false, &memo);
    });
    EXPECT_EQ(told, c.told) << c.what;
    // The socket reconnects on its own turn, so what the data end sent just before may still go to
    // the old peer; an address that changed nothing must hold for every datagram after it.
    const std::pair want{c.toFirst, !c.toFirst};
    if (c.told) {
      bool moved = false;
      for (int i = 0; i < 50 && !moved; ++i) moved = heard() == want;
      EXPECT_TRUE(moved) << c.what;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(heard(), want) << c.what;
  }
  // The RTCP socket's address is the RTP port + 1.
  EXPECT_EQ(memo.Addr.Port, first.port);
  SwMediaPeerAddrMemo rtcp{};
  user_.Run([&] { SwMediaPeerAddress(m, &udp_.c, true, &rtcp); });
  EXPECT_EQ(rtcp.Addr.Port, first.port + 1);
  EXPECT_EQ(udp_.errors.load(), 0);
  user_.Run([&] { StrmClientStop(&udp_.c); });
  ASSERT_TRUE(WaitUntil([&] { return !udp_.c.Obj.Identity.Handle; }, kWaitMs));
  // A transport that went forgets what it was told.
  user_.Run([&] { SwMediaPeerAddress(m, &udp_.c, false, &memo); });
  EXPECT_FALSE(memo.Sent);
  SwSdpLegRelease(&leg);
}

}  // namespace
}  // namespace strmtest
