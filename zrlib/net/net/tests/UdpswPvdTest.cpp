// The UDP switch end to end: "UdpSwPvd" over the real socket provider and resource manager, stream
// endpoints as the server's and the children's users, plain UDP sockets on loopback as the peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/net/net/NetBytes.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetStun.h"
#include "zrlib/net/net/NetUdpswPvd.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

using strmtest::EventLog;
using strmtest::Runner;
using Clock = std::chrono::steady_clock;

FakeNet g_net;

NET_S_TCPUDP_ADDR At(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR a{};
  a.Ip = FakeNet::Ip(ip);
  a.Port = port;
  return a;
}

sockaddr_in Sa(uint32_t port, const char* ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// A plain UDP socket bound on 127.0.0.1 at a free port: a peer of the switch.
struct Peer {
  int fd = -1;
  uint32_t port = 0;
  explicit Peer(const char* ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Sa(0, ip);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    port = ntohs(sa.sin_port);
  }
  ~Peer() { close(fd); }
  void Send(const std::string& d, uint32_t to, const char* ip = "127.0.0.1") {
    sockaddr_in sa = Sa(to, ip);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram within ms (empty when none), with its sender's address.
  std::string Recv(int ms = strmtest::kWaitMs, std::string* fromIp = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    char buf[2048];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t r = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (fromIp) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      *fromIp = text;
    }
    return std::string(buf, size_t(std::max<ssize_t>(r, 0)));
  }
};

// A user endpoint of the switch: the server (it accepts children) or a child (it records what
// arrives and may echo it).
struct User {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  EventLog* log = nullptr;
  std::string name;
  std::function<void(KerMess**)> build;
  std::function<StrmClient*(KerMess*)> acceptChild;
  bool echo = false;
  std::string emptyOn;  // a datagram that makes it ask for its sending side to empty (no echo)
  std::mutex mu;
  std::vector<std::string> received;
  CDRI3_S_NET_UDP_SW_PROPS props{};
  std::vector<int32_t> stunResults;
  NET_S_TCPUDP_ADDR publicAddr{};

  static User* Of(StrmClient* c) { return static_cast<User*>(c->Obj.Owner); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  void Send(const std::string& bytes) {
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&ep.Path, &data, uint32_t(bytes.size()), 0);
    memcpy(data, bytes.data(), bytes.size());
    StrmDataPathRxSend(&ep.Path, m, STRM_TRACE_NONE);
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> g(mu);
    return received;
  }

  void Init(KER_T_HANDLE rm, EventLog* events, const std::string& n) {
    log = events;
    name = n;
    StrmEndpointOpsDefaults(&ops);
    ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    ops.Client.MayRetry = [](StrmClient*) { return 1; };
    ops.Client.Error = [](StrmClient* c) {
      CDRI3_S_TRACE_RESULT* r = nullptr;
      StrmClientGetResult(c, &r);
      Of(c)->Log("error:" + std::to_string(r ? r->TypeSpecificId : 0));
      return 0;
    };
    ops.Client.Enabled = [](StrmClient* c) {
      if (auto* p = static_cast<CDRI3_S_NET_UDP_SW_PROPS*>(StrmClientFindProp(c, CDRI3_IE_NET_UDP_SW_PROPS))) {
        std::lock_guard<std::mutex> g(Of(c)->mu);
        Of(c)->props = *p;
      }
      Of(c)->Log("enabled");
      return 0;
    };
    ops.Client.Control = [](StrmClient* c, KerMess* m) {
      auto* cmd = static_cast<int32_t*>(KerMessFindIe(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD));
      auto* result = static_cast<int32_t*>(KerMessFindIe(m, CDRI3_IE_NET_UDP_SW_CTRL_RESULT));
      if (!cmd || *cmd != CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR || !result) return 0;
      {
        std::lock_guard<std::mutex> g(Of(c)->mu);
        Of(c)->stunResults.push_back(*result);
        if (auto* pub = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(m, CDRI3_IE_NET_PUBLIC_ADDR)))
          Of(c)->publicAddr = *pub;
      }
      Of(c)->Log("stun:" + std::to_string(*result));
      return 0;
    };
    ops.Client.AcceptChild = [](StrmClient* c, KerMess* m) -> StrmClient* {
      return Of(c)->acceptChild ? Of(c)->acceptChild(m) : nullptr;
    };
    ops.Ready = [](StrmEndpoint* e) {
      Of(&e->Client)->Log("ready");
      return 0;
    };
    ops.DataReceived = [](StrmEndpoint* e, KerMess* m) -> uint32_t {
      User* u = Of(&e->Client);
      uint32_t n = StrmDataMessLen(m);
      std::string bytes(n, '\0');
      StrmDataPeek(m, bytes.data(), n);
      {
        std::lock_guard<std::mutex> g(u->mu);
        u->received.push_back(bytes);
      }
      if (!u->emptyOn.empty() && bytes == u->emptyOn)
        StrmDataPathRxEmptyReq(&e->Path, 0);
      else if (u->echo)
        u->Send("echo " + bytes);
      u->Log("data");
      return n;
    };
    ops.RxEmptyConfirmed = [](StrmEndpoint* e) {
      Of(&e->Client)->Log("rx-empty");
      return 0;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops, rm);
    d.Client.AllocAttempts = 100;  // the switch's type exists once its look-up thread found "Dns"
    d.Client.Delay = 50;
    StrmClientDescSetName(&d.Client, n.c_str());
    ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
  }
};

// The user's request of a child: keep-alive time-out and packet when given.
std::function<void(KerMess**)> ChildRequest(int32_t keepAliveMs, const std::string& packet) {
  return [=](KerMess** slot) {
    StrmReqInit(slot, CDRI_E_TYPE_NET_UDP_SW, 256);
    void* env;
    StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
    if (keepAliveMs > 0) {
      memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_UDP_SW_KEEP_ALIVE_TOUT, 4), &keepAliveMs, 4);
      memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_UDP_SW_KEEP_ALIVE_PACKET, uint32_t(packet.size())),
             packet.data(), packet.size());
    }
  };
}

class UdpSwitch : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0, pvd_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  Runner dns_, user_, pvdThread_;
  EventLog log_;
  std::vector<std::unique_ptr<User>> users_;
  std::mutex usersMu_;  // users_ grows on the user thread (accepted children) and is read by the test
  NetUdpSwLimits limits_;
  uint32_t port_ = 0;
  User* server_ = nullptr;
  // Per child: echo, keep-alive; children are named C1, C2, ... in the order they are offered.
  bool echo_ = false;
  std::string emptyOn_;  // the datagram on which a child's user asks for its sending side to empty
  int32_t keepAliveMs_ = 0;
  uint32_t lowerWindow_ = 0;  // the lower layer's send window in bytes; 0: the default

  void SetUp() override {
    g_net = FakeNet{};
    // Two interfaces, so that a lower layer may hold a socket on each address at one port.
    // Host prefixes: no peer counts as on-link, so its public address needs a STUN query.
    g_net.itfs = {{1, "lo", {{"127.0.0.1", 32}}}, {2, "lo2", {{"127.0.0.2", 32}}}};
    NetPvdCollectors collectors = g_net.Collectors();
    NetPvdSetCollectors(&collectors);
  }
  void Start(std::vector<const char*> bindIps) {
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
    ASSERT_GT(dns_.Start("Dns"), 0);
    dns_.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock) != 0; }, strmtest::kWaitMs));
    ASSERT_GT(pvdThread_.Start("Rm-Pvd"), 0);
    pvdThread_.Run([&] { pvd_ = NetUdpSwPvdStart(rm_, &limits_); });
    ASSERT_GT(pvd_, 0);
    ASSERT_GT(user_.Start("User"), 0);
    port_ = zrtest::FreeLoopbackPort();
    server_ = NewUser("Srv", [port = port_, bindIps, window = lowerWindow_](KerMess** slot) {
      void* env;
      CDRI3_S_NET_UDP_CONFIG* c = StrmReqBuildUdpSw(slot, &env, int32_t(port));
      if (window) {
        auto* tc = static_cast<CDRI3_S_TRANS_CONFIG*>(
            StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
        tc->TxMaxPacketSize = 1024;
        tc->TxWindow = window;
        // The socket's receive buffer keeps its size: the peers' bursts wait there, not dropped.
        c->Flags &= ~CDRI3_B_NET_UDP_FLAGS_RCVBUF_ADJUST;
      }
      c->BindAddr.Ip = FakeNet::Ip(bindIps[0]);
      for (size_t i = 1; i < bindIps.size(); i++) {
        CDRI3_S_NET_UDP_CONFIG more = *c;
        more.BindAddr.Ip = FakeNet::Ip(bindIps[i]);
        KerMessAddChildIe(slot, &env, &more, CDRI3_IE_NET_UDP_CONFIG, sizeof more);
      }
    });
    int children = 0;
    server_->acceptChild = [this, children](KerMess*) mutable -> StrmClient* {
      std::lock_guard<std::mutex> g(usersMu_);  // the test thread looks children up meanwhile
      users_.push_back(std::make_unique<User>());
      User* u = users_.back().get();
      u->echo = echo_;
      u->emptyOn = emptyOn_;
      u->build = ChildRequest(keepAliveMs_, "KA");
      u->Init(rm_, &log_, "C" + std::to_string(++children));
      return &u->ep.Client;
    };
    user_.Run([&] { StrmClientStart(&server_->ep.Client); });
    ASSERT_TRUE(log_.WaitFor("Srv:enabled")) << log_.Joined();
  }
  void TearDown() override {
    StopKernel();
    NetPvdSetCollectors(nullptr);
  }
  User* NewUser(const std::string& name, std::function<void(KerMess**)> build) {
    User* u = nullptr;
    {
      std::lock_guard<std::mutex> g(usersMu_);
      users_.push_back(std::make_unique<User>());
      u = users_.back().get();
    }
    u->build = std::move(build);
    user_.Run([&] { u->Init(rm_, &log_, name); });
    return u;
  }
  User* Child(const std::string& name) {
    std::lock_guard<std::mutex> g(usersMu_);
    for (auto& u : users_)
      if (u->name == name) return u.get();
    return nullptr;
  }
};

TEST_F(UdpSwitch, EachSourceGetsItsOwnChildWithItsDatagramsInOrderAndItsRepliesGoBackToIt) {
  echo_ = true;
  Start({"127.0.0.1"});
  Peer a, b;
  a.Send("a1", port_);
  ASSERT_TRUE(log_.WaitFor("C1:ready")) << log_.Joined();
  b.Send("b1", port_);
  ASSERT_TRUE(log_.WaitFor("C2:ready")) << log_.Joined();
  for (int i = 2; i <= 4; i++) {
    a.Send("a" + std::to_string(i), port_);
    b.Send("b" + std::to_string(i), port_);
  }
  ASSERT_TRUE(log_.WaitFor("C1:data", 4) && log_.WaitFor("C2:data", 4)) << log_.Joined();
  EXPECT_EQ((std::vector<std::string>{"a1", "a2", "a3", "a4"}), Child("C1")->Received());
  EXPECT_EQ((std::vector<std::string>{"b1", "b2", "b3", "b4"}), Child("C2")->Received());
  {
    std::lock_guard<std::mutex> g(Child("C1")->mu);
    EXPECT_EQ(a.port, Child("C1")->props.DstAddr.Port);
    EXPECT_EQ(port_, Child("C1")->props.SrcAddr.Port);
  }
  // Each echo goes to its own peer only, and the credit of the sent bytes lets the echoes go on.
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ("echo a" + std::to_string(i), a.Recv());
    EXPECT_EQ("echo b" + std::to_string(i), b.Recv());
  }
  EXPECT_EQ(2u, NetUdpSwPvdCountersGet(pvd_).Children);
  EXPECT_EQ(0u, log_.Count("C3:ready"));
}

// Many datagrams in flight at once through several children: every echo comes back to its own
// peer, complete and in order (no send or credit is lost between the children and the lower layer).
// With a lower window of two datagrams most echoes wait in the switch's send queue while others
// are sent straight from their child. With short datagrams the switch holds the acknowledgements
// of what its users took for several datagrams, and the lower window fills meanwhile.
struct LowerWindowCase {
  const char* name;
  uint32_t window;  // 0: the default
  size_t padding;   // bytes after each datagram's peer and number
};
void PrintTo(const LowerWindowCase& c, std::ostream* os) {
  *os << c.name;
}
class UdpSwitchLowerWindow : public UdpSwitch, public ::testing::WithParamInterface<LowerWindowCase> {};

TEST_P(UdpSwitchLowerWindow, PipelinedEchoesOfSeveralPeersAllComeBackInOrder) {
  echo_ = true;
  lowerWindow_ = GetParam().window;
  const size_t padding = GetParam().padding;
  Start({"127.0.0.1"});
  constexpr int kPeers = 4, kEach = 400, kInFlight = 16;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int p = 0; p < kPeers; p++) {
    peers.push_back(std::make_unique<Peer>());
    peers[p]->Send("0", port_);
    ASSERT_TRUE(log_.WaitFor("C" + std::to_string(p + 1) + ":ready")) << log_.Joined();
    ASSERT_EQ("echo 0", peers[p]->Recv());
  }
  auto payload = [padding](int p, int i) {
    return std::to_string(p) + ":" + std::to_string(i) + std::string(padding, 'x');
  };
  std::vector<int> sent(kPeers, 1), got(kPeers, 1);
  for (int p = 0; p < kPeers; p++)
    for (; sent[p] <= kInFlight; sent[p]++) peers[p]->Send(payload(p, sent[p]), port_);
  for (int round = 0; round < kEach; round++) {
    for (int p = 0; p < kPeers; p++) {
      if (got[p] > kEach) continue;
      ASSERT_EQ("echo " + payload(p, got[p]), peers[p]->Recv()) << "peer " << p << " echo " << got[p];
      got[p]++;
      if (sent[p] <= kEach) peers[p]->Send(payload(p, sent[p]++), port_);
    }
  }
  EXPECT_EQ(std::vector<int>(kPeers, kEach + 1), got);
}

INSTANTIATE_TEST_SUITE_P(Windows, UdpSwitchLowerWindow,
                         ::testing::Values(LowerWindowCase{"Default", 0, 900},
                                           LowerWindowCase{"TwoDatagrams", 2048, 900},
                                           LowerWindowCase{"ShortDatagramsFillingIt", 1024, 20}),
                         [](const ::testing::TestParamInfo<LowerWindowCase>& info) {
                           return info.param.name;
                         });

// Users that only take datagrams: the switch holds their acknowledgements for a few datagrams
// and must still free the lower window before it fills, though nothing is sent the other way.
// The server's user asks for a child to a peer that has not spoken yet, the way the framework's
// client sends it (the peer inside the properties envelope): the child reaches the peer.
TEST_F(UdpSwitch, ACreateChildRequestOfTheServersUserMakesAChildThatReachesThePeer) {
  g_net.routes = {{"127.0.0.0", 8, 0, 1}};  // the route that gives the child its source address
  Start({"127.0.0.1"});
  Peer a;
  NET_S_TCPUDP_ADDR peer = At("127.0.0.1", a.port);
  user_.Run([&] { StrmClientSendUdpSwCreateChild(&server_->ep.Client, &peer); });
  ASSERT_TRUE(log_.WaitFor("C1:ready")) << log_.Joined();
  {
    std::lock_guard<std::mutex> g(Child("C1")->mu);
    EXPECT_EQ(a.port, Child("C1")->props.DstAddr.Port);
    EXPECT_EQ(port_, Child("C1")->props.SrcAddr.Port);
  }
  user_.Run([&] { Child("C1")->Send("hello"); });
  EXPECT_EQ("hello", a.Recv());
  EXPECT_EQ(std::string::npos, log_.Joined().find("C1:error")) << log_.Joined();
}

TEST_F(UdpSwitch, ShortDatagramsWithoutRepliesKeepFlowingThroughASmallLowerWindow) {
  lowerWindow_ = 1024;
  Start({"127.0.0.1"});
  Peer peer;
  constexpr int kRounds = 10, kEach = 40;  // 400 datagrams of 16 bytes: over six windows
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < kEach; i++) peer.Send(std::string(16, char('a' + round)), port_);
    ASSERT_TRUE(log_.WaitFor("C1:data", size_t((round + 1) * kEach))) << "round " << round;
  }
  EXPECT_EQ(size_t(kRounds * kEach), Child("C1")->Received().size());
}

// The switch holds the credit for a user's short datagram once it is sent; the user's later
// request to empty its sending side must still be confirmed.
TEST_F(UdpSwitch, AUsersEmptyRequestIsConfirmedThoughTheCreditOfItsLastReplyWasHeld) {
  echo_ = true;
  emptyOn_ = "empty";
  Start({"127.0.0.1"});
  Peer peer;
  peer.Send("a", port_);
  ASSERT_EQ("echo a", peer.Recv());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the send's credit reaches the switch
  peer.Send("empty", port_);
  EXPECT_TRUE(log_.WaitFor("C1:rx-empty")) << log_.Joined();
}

TEST_F(UdpSwitch, SourcesBeyondTheChildLimitAreDroppedAndCounted) {
  limits_.MaxChildren = 1;
  Start({"127.0.0.1"});
  Peer a, b;
  a.Send("first", port_);
  ASSERT_TRUE(log_.WaitFor("C1:data")) << log_.Joined();
  for (int i = 0; i < 3; i++) b.Send("flood", port_);
  a.Send("second", port_);
  ASSERT_TRUE(log_.WaitFor("C1:data", 2)) << log_.Joined();
  ASSERT_TRUE(Eventually([&] { return NetUdpSwPvdCountersGet(pvd_).DroppedOverLimit == 3; }, strmtest::kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), Child("C1")->Received());
  EXPECT_EQ(1u, NetUdpSwPvdCountersGet(pvd_).Children);
}

TEST_F(UdpSwitch, AQuietChildSendsItsKeepAliveFromTheSocketItsPeerTalksTo) {
  keepAliveMs_ = 150;
  Start({"127.0.0.1", "127.0.0.2"});
  Peer a;
  // The keep-alive is due a time-out after the child's last traffic ("hello") at the earliest.
  auto begin = Clock::now();
  a.Send("hello", port_, "127.0.0.2");
  ASSERT_TRUE(log_.WaitFor("C1:ready")) << log_.Joined();
  std::string from;
  EXPECT_EQ("KA", a.Recv(strmtest::kWaitMs, &from));
  EXPECT_EQ("127.0.0.2", from) << "the keep-alive left from another socket than the child's";
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(140));
  EXPECT_EQ("KA", a.Recv(strmtest::kWaitMs, &from));  // and again while nothing else is sent
}

// STUN from a child to its peer: the requests of one query, the answer of another address ignored.
// On an address of its own: a peer on the child's own address would need no query at all.
struct StunPeer : Peer {
  StunPeer() : Peer("127.0.0.3") {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  std::vector<Clock::time_point> times;  // when this thread read each request
  std::vector<int64_t> arrivedNs;        // when each reached the socket (the system's real-time clock)
  std::string txid;
  void ReadRequests(int n, int ms) {
    for (int i = 0; i < n; i++) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return;
      char buf[2048];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec v{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t r = recvmsg(fd, &m, 0);
      if (r != 20) return;
      times.push_back(Clock::now());
      int64_t stamp = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          memcpy(&t, CMSG_DATA(c), sizeof t);
          stamp = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        }
      arrivedNs.push_back(stamp);
      txid = std::string(buf + 8, 12);
    }
  }
  static std::string Response(const std::string& txid, const NET_S_TCPUDP_ADDR& mapped) {
    std::string r(32, '\0');
    auto* p = reinterpret_cast<uint8_t*>(r.data());
    NetPutBe16(p, 0x0101);
    NetPutBe16(p + 2, 12);
    NetPutBe32(p + 4, NET_STUN_MAGIC_COOKIE);
    memcpy(p + 8, txid.data(), 12);
    NetPutBe16(p + 20, 0x0020);
    NetPutBe16(p + 22, 8);
    p[25] = 1;
    NetPutBe16(p + 26, uint16_t(mapped.Port ^ 0x2112));
    NetPutBe32(p + 28, NetAddrV4(&mapped.Ip) ^ NET_STUN_MAGIC_COOKIE);
    return r;
  }
};

void AskStunOfPeer(Runner& user, User* child, int32_t rto, int32_t attempts) {
  user.Run([&] {
    KerMess* m = StrmNewControlReq(64);
    int32_t cmd = CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR;
    KerMessAddIe(&m, &cmd, CDRI3_IE_NET_UDP_SW_CTRL_CMD, 4);
    CDRI3_S_NET_UDP_SW_STUN_QUERY_PEER pars{rto, attempts};
    KerMessAddIe(&m, &pars, CDRI3_IE_NET_UDP_SW_STUN_QUERY_PEER, sizeof pars);
    StrmClientSendToProvider(&child->ep.Client, m);
  });
}

TEST_F(UdpSwitch, AnUnansweredStunQueryRepeatsWithDoublingGapsUpToSixteenRtoThenTimesOut) {
  Start({"127.0.0.1"});
  StunPeer peer;
  peer.Send("hi", port_);
  ASSERT_TRUE(log_.WaitFor("C1:ready")) << log_.Joined();
  const int rto = 100;
  const int factors[] = {1, 2, 4, 8, 16, 16};
  // Gaps past their doubling (or past sixteen RTO) would be long in every query; a sender or
  // system starved on a loaded machine makes one long now and then. So a query with a long gap is
  // asked again, up to three times; the gaps are taken where the requests reached the peer's socket.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    peer.times.clear();
    peer.arrivedNs.clear();
    auto asked = Clock::now();
    AskStunOfPeer(user_, Child("C1"), rto, 7);
    peer.ReadRequests(7, strmtest::kWaitMs);
    ASSERT_EQ(7u, peer.times.size());
    int due = 0;  // when request i + 1 may go at the earliest, counted from the question
    std::string late;
    for (int i = 0; i < 6; i++) {
      due += factors[i] * rto;
      // Never early: counted from the question, since a late arrival of the request before would
      // shorten the gap seen at the peer.
      auto at = std::chrono::duration_cast<std::chrono::milliseconds>(peer.times[i + 1] - asked).count();
      EXPECT_GE(at, due - 40) << "request " << i + 1;
      ASSERT_GE(peer.arrivedNs[i], 0) << "no arrival time";
      int64_t gap = (peer.arrivedNs[i + 1] - peer.arrivedNs[i]) / 1000000;
      if (gap > factors[i] * rto + 400)
        late += " gap " + std::to_string(i) + ": " + std::to_string(gap) + " ms, not above " +
                std::to_string(factors[i] * rto + 400) + ";";
    }
    ASSERT_TRUE(log_.WaitFor("C1:stun:" + std::to_string(CDRI3_E_NET_UDP_SW_CTRL_RESULT_STUN_TIMEOUT), size_t(attempt)));
    auto end = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_GE(end, due + 16 * rto - 40);  // the last request's wait, counted from the question too
    EXPECT_EQ("", peer.Recv(200)) << "no request after the last attempt";
    if (late.empty()) break;
    EXPECT_LT(attempt, 3) << "a long gap in each of three queries:" << late;
  }
}

TEST_F(UdpSwitch, AStunAnswerCountsOnlyFromTheQueriedAddressAndGivesThePublicAddress) {
  Start({"127.0.0.1"});
  StunPeer peer;
  peer.Send("hi", port_);
  ASSERT_TRUE(log_.WaitFor("C1:ready")) << log_.Joined();
  AskStunOfPeer(user_, Child("C1"), 2000, 3);
  peer.ReadRequests(1, strmtest::kWaitMs);
  ASSERT_EQ(1u, peer.times.size());
  NET_S_TCPUDP_ADDR mapped = At("198.51.100.7", 40000);
  Peer stranger;
  stranger.Send(StunPeer::Response(peer.txid, At("203.0.113.9", 1)), port_);
  peer.Send(StunPeer::Response(peer.txid, mapped), port_);
  ASSERT_TRUE(log_.WaitFor("C1:stun:0")) << log_.Joined();
  User* c1 = Child("C1");
  std::lock_guard<std::mutex> g(c1->mu);
  EXPECT_EQ(1u, c1->stunResults.size());
  EXPECT_EQ(0, NetAddrCompare(&mapped.Ip, &c1->publicAddr.Ip));
  EXPECT_EQ(40000u, c1->publicAddr.Port);
  // The stranger's answer was no STUN answer of this child's: it went to a child of its own as data.
  EXPECT_TRUE(c1->received.size() == 1 && c1->received[0] == "hi");
}

TEST_F(UdpSwitch, APeerOnTheChildsOwnNetworkGetsTheLocalAddressAsPublicWithoutARequest) {
  Start({"127.0.0.1"});
  Peer peer;  // 127.0.0.1, the child's own address
  peer.Send("hi", port_);
  ASSERT_TRUE(log_.WaitFor("C1:ready")) << log_.Joined();
  AskStunOfPeer(user_, Child("C1"), 50, 2);
  ASSERT_TRUE(log_.WaitFor("C1:stun:0")) << log_.Joined();
  {
    std::lock_guard<std::mutex> g(Child("C1")->mu);
    EXPECT_EQ(port_, Child("C1")->publicAddr.Port);
  }
  EXPECT_EQ("", peer.Recv(300)) << "a STUN request went out";
}

}  // namespace
