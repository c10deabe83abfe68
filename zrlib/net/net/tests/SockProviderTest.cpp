// The socket provider end to end: the "Sock" thread with the real resource manager, a stub DNS
// service, stream endpoints as users and plain sockets on loopback as the far side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetProxy.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetSockStamp.h"
#include "zrlib/net/net/NetStun.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

using strmtest::EventLog;
using strmtest::Runner;

FakeNet g_net;
std::mutex g_logLock;
std::vector<std::string> g_log;

void CaptureLog(int, const char* text) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log.push_back(text);
}

// The fake interfaces with the applicable flag and type a platform collector would give them.
void CollectApplicable(NetPvdState* s, void* arg) {
  FakeNet::CollectInterfaces(s, arg);
  for (NetPvdLocalAddr* a = NetPvdLocalAddrNext(s, nullptr); a; a = NetPvdLocalAddrNext(s, a)) {
    if (std::string(a->Itf->Name) == "lo") a->Itf->Type = NET_E_ITF_TYPE_LOOPBACK;
    a->Applicable = NetPvdAddrApplicable(a->Itf->Name, a->Itf->Type, &a->Key.Addr);
  }
}

NET_S_TCPUDP_ADDR At(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR a{};
  a.Ip = FakeNet::Ip(ip);
  a.Port = port;
  return a;
}

sockaddr_in Sa(uint32_t port, const char* ip = "127.0.0.1") {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// A UDP socket of the test's own on a loopback port the system picks; its address in *me. -1 when
// it cannot be bound.
int BoundUdpSocket(sockaddr_in* me) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  *me = Sa(0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(me), sizeof *me) != 0) {
    close(fd);
    return -1;
  }
  socklen_t n = sizeof *me;
  getsockname(fd, reinterpret_cast<sockaddr*>(me), &n);
  return fd;
}

// A TCP socket listening on 127.0.0.1 at a free port (backlog as given); its port in *port.
int LoopbackListener(int backlog, uint32_t* port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Sa(0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, backlog) != 0) {
    close(listener);
    return -1;
  }
  socklen_t n = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &n);
  *port = ntohs(sa.sin_port);
  return listener;
}

// Reads n bytes within the safety limit as a whole (a transfer that crawls fails too).
bool ReadExactly(int fd, std::string* out, size_t n) {
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(strmtest::kWaitMs);
  while (out->size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out->size()));
    if (r <= 0) return false;
    out->append(buf, size_t(r));
  }
  return true;
}

// A stream endpoint that records what it receives and the results of its errors.
struct Ep {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  EventLog* log = nullptr;
  std::string name;
  std::function<void(KerMess**)> build;
  std::function<StrmClient*(KerMess*)> acceptChild;
  bool echo = false;  // send back what arrives, with the sender's address when it carries one
  std::atomic<bool> hold{false};  // acknowledge nothing received: the socket's credit runs out
  std::string toSend;
  bool finAfterSend = false;  // ask for TX-empty once toSend has gone out
  int holdOnErrorMs = 0;      // a user slow to react: its error callback returns this much later
  std::mutex mu;
  std::string received;
  std::string errorText;
  std::vector<NET_S_TCPUDP_ADDR> senders;
  int32_t stampStatus = -1;                        // CDRI3_IE_NET_UDP_TIMESTAMPING_PROPS of the open
  CDRI3_S_NET_UDP_PROPS udpProps{};                // CDRI3_IE_NET_UDP_PROPS of the enable
  std::vector<uint64_t> rxStamps;                  // CDRI3_IE_NET_PTP_RECV_INFO of received datagrams
  std::vector<uint32_t> bindIds;                   // CDRI3_IE_NET_BIND_ID of received datagrams
  std::vector<CDRI3_S_NET_PTP_SEND_INFO> sent;     // PTP control indications
  std::vector<CDRI3_S_NET_STUN_BIND> stunReplies;  // STUN_BIND control indications
  std::vector<CDRI3_S_NET_ICMP_PING> pingReplies;  // ICMP_PING control indications

  static Ep* Of(StrmEndpoint* e) { return static_cast<Ep*>(e->Client.Obj.Owner); }
  static Ep* Of(StrmClient* c) { return static_cast<Ep*>(c->Obj.Owner); }
  void Log(const std::string& e) { log->Add(name + ":" + e); }

  void Send(const std::string& bytes, const NET_S_TCPUDP_ADDR* to) {
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&ep.Path, &data, uint32_t(bytes.size()), to ? KerIePadded(sizeof *to) : 0);
    memcpy(data, bytes.data(), bytes.size());
    if (to) KerMessAddIe(&m, to, NET_IE_TCPUDP_ADDR, sizeof *to);
    StrmDataPathRxSend(&ep.Path, m, STRM_TRACE_NONE);
  }

  void Init(KER_T_HANDLE rm, EventLog* events, const std::string& n) {
    log = events;
    name = n;
    StrmEndpointOpsDefaults(&ops);
    ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    ops.Client.Error = [](StrmClient* c) {
      CDRI3_S_TRACE_RESULT* r = nullptr;
      void* env = StrmClientGetResult(c, &r);
      Ep* e = Of(c);
      if (void* pr = env ? KerIeFindChild(env, NET_IE_PLATFORM_RESULT) : nullptr) {
        std::lock_guard<std::mutex> g(e->mu);
        e->errorText = reinterpret_cast<const char*>(pr) + sizeof(NET_S_PLATFORM_RESULT);
      }
      e->Log("error:" + std::to_string(r ? r->TypeSpecificId : 0));
      if (e->holdOnErrorMs) std::this_thread::sleep_for(std::chrono::milliseconds(e->holdOnErrorMs));
      return 0;
    };
    ops.Client.Enabled = [](StrmClient* c) {
      if (auto* status = static_cast<int32_t*>(StrmClientFindProp(c, CDRI3_IE_NET_UDP_TIMESTAMPING_PROPS)))
        Of(c)->stampStatus = *status;
      if (auto* props = static_cast<CDRI3_S_NET_UDP_PROPS*>(StrmClientFindProp(c, CDRI3_IE_NET_UDP_PROPS))) {
        std::lock_guard<std::mutex> g(Of(c)->mu);
        Of(c)->udpProps = *props;
      }
      Of(c)->Log("enabled");
      return 0;
    };
    ops.Client.Message = [](StrmClient* c, KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL && m->Id == KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND)
        if (auto* info = static_cast<CDRI3_S_NET_PTP_SEND_INFO*>(KerMessFindIe(m, CDRI3_IE_NET_PTP_SEND_INFO))) {
          {
            std::lock_guard<std::mutex> g(Of(c)->mu);
            Of(c)->sent.push_back(*info);
          }
          Of(c)->Log("ptp-sent");
        }
      if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL && m->Id == KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND)
        if (auto* bind = static_cast<CDRI3_S_NET_STUN_BIND*>(KerMessFindIe(m, CDRI3_IE_NET_STUN_BIND))) {
          {
            std::lock_guard<std::mutex> g(Of(c)->mu);
            Of(c)->stunReplies.push_back(*bind);
          }
          Of(c)->Log("stun");
        }
      if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL && m->Id == KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND)
        if (auto* ping = static_cast<CDRI3_S_NET_ICMP_PING*>(KerMessFindIe(m, CDRI3_IE_NET_ICMP_PING))) {
          {
            std::lock_guard<std::mutex> g(Of(c)->mu);
            Of(c)->pingReplies.push_back(*ping);
          }
          Of(c)->Log("ping");
        }
      return 0;
    };
    ops.Client.AcceptChild = [](StrmClient* c, KerMess* m) -> StrmClient* {
      Ep* e = Of(c);
      return e->acceptChild ? e->acceptChild(m) : nullptr;
    };
    ops.Ready = [](StrmEndpoint* e) {
      Ep* t = Of(e);
      if (!t->toSend.empty()) t->Send(t->toSend, nullptr);
      if (t->finAfterSend) StrmDataPathRxEmptyReq(&e->Path, 0);
      t->Log("ready");
      return 0;
    };
    ops.RxEmptyConfirmed = [](StrmEndpoint* e) {
      Of(e)->Log("rx-empty-confirmed");
      return 0;
    };
    ops.EmptyRequest = [](StrmEndpoint* e) {
      Of(e)->Log("empty:" + std::to_string(Of(e)->Received().size()));
      return 1;
    };
    ops.DataReceived = [](StrmEndpoint* e, KerMess* m) -> uint32_t {
      Ep* t = Of(e);
      uint32_t n = StrmDataMessLen(m);
      std::string bytes(n, '\0');
      StrmDataPeek(m, bytes.data(), n);
      auto* from = static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(m, NET_IE_TCPUDP_ADDR));
      auto* ptp = static_cast<CDRI3_S_NET_PTP_RECV_INFO*>(KerMessFindIe(m, CDRI3_IE_NET_PTP_RECV_INFO));
      {
        std::lock_guard<std::mutex> g(t->mu);
        t->received += bytes;
        if (from) t->senders.push_back(*from);
        if (ptp) t->rxStamps.push_back(ptp->Timestamp);
        if (auto* id = static_cast<uint32_t*>(KerMessFindIe(m, CDRI3_IE_NET_BIND_ID))) t->bindIds.push_back(*id);
      }
      if (t->echo) t->Send(bytes, from);
      t->Log("data");
      return t->hold ? 0 : n;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops, rm);
    StrmClientDescSetName(&d.Client, n.c_str());
    ASSERT_GT(StrmEndpointInit(&ep, &d), 0);
  }
  std::string Received() {
    std::lock_guard<std::mutex> g(mu);
    return received;
  }
  std::string ErrorText() {
    std::lock_guard<std::mutex> g(mu);
    return errorText;
  }
};

class SockProvider : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0, sock_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  Runner dns_, user_;
  EventLog log_;
  std::vector<std::unique_ptr<Ep>> eps_;  // freed after the kernel has stopped
  bool stopped_ = false;
  bool realDns_ = false;  // the "Dns" thread in place of the stub
  const char* httpsProxy_ = nullptr;  // the environment's https_proxy seen by the "Sock" thread
  std::string proxyFile_;             // the proxy configuration file, none by default

  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    if (httpsProxy_) setenv("https_proxy", httpsProxy_, 1);
    NetSystemProxySetConfigFile(proxyFile_.c_str());
    g_net = FakeNet{};
    g_net.itfs = {{1, "lo", {{"127.0.0.1", 8}, {"127.0.0.2", 8}, {"::1", 128}}},
                  {2, "eth0 - Ethernet", {{"192.0.2.10", 24}, {"2001:db8::10", 64}}},
                  {3, "vm0 - VMware Virtual Ethernet Adapter", {{"198.51.100.1", 24}}}};
    NetPvdCollectors collectors = g_net.Collectors();
    collectors.Interfaces = CollectApplicable;
    NetPvdSetCollectors(&collectors);
    KerServices services{};
    services.LogText = CaptureLog;
    KerSetServices(&services);
    {
      std::lock_guard<std::mutex> guard(g_logLock);
      g_log.clear();
    }
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
    if (realDns_) {
      NetDnsThreadDesc(&d);
      ASSERT_GT(KerThreadCreate(&d), 0);
    } else {
      ASSERT_GT(dns_.Start("Dns"), 0);
      dns_.Run([] {
        KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
        KerSetReady(1);
      });
    }
    NetPvdSockThreadDesc(&d);
    sock_ = KerThreadCreate(&d);
    ASSERT_GT(sock_, 0);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(sock_) != 0; }, strmtest::kWaitMs));
    ASSERT_GT(user_.Start("User"), 0);
  }
  void TearDown() override {
    Stop();
    unsetenv("https_proxy");
  }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    StopKernel();
    NetPvdSetCollectors(nullptr);
    KerServices none{};
    KerSetServices(&none);
  }

  // An endpoint made on the user thread; start it with StartEp.
  Ep& NewEp(const std::string& name, std::function<void(KerMess**)> build) {
    eps_.push_back(std::make_unique<Ep>());
    Ep* e = eps_.back().get();
    e->build = std::move(build);
    user_.Run([&, e] { e->Init(rm_, &log_, name); });
    return *e;
  }
  // A child endpoint for an accepted connection (called on the user thread).
  StrmClient* NewChild(const std::string& name, bool echo) {
    eps_.push_back(std::make_unique<Ep>());
    Ep* e = eps_.back().get();
    e->echo = echo;
    e->build = [](KerMess** slot) {
      void* env;
      StrmReqBuildTcp(slot, &env);
    };
    e->Init(rm_, &log_, name);
    return &e->ep.Client;
  }
  void StartEp(Ep& e) {
    user_.Run([&] { StrmClientStart(&e.ep.Client); });
  }
  bool Wait(const std::string& e, size_t n = 1) {
    bool ok = log_.WaitFor(e, n);
    if (!ok) ADD_FAILURE() << "no " << e << " in: " << log_.Joined();
    return ok;
  }
  // The stub DNS service's handler, set on its own thread (it may be serving meanwhile).
  void SetDnsStub(std::function<int(KerMess*)> handler) {
    dns_.Run([&] { dns_.onOther = std::move(handler); });
  }
  static size_t LogCount(const std::string& part) {
    std::lock_guard<std::mutex> guard(g_logLock);
    size_t n = 0;
    for (auto& l : g_log) n += l.find(part) != l.npos;
    return n;
  }
};

std::function<void(KerMess**)> TcpClient(uint32_t port) {
  return [port](KerMess** slot) {
    void* env;
    CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
    NET_S_TCPUDP_ADDR peer = At("127.0.0.1", port);
    StrmTcpConfigSetConnect(c, &peer);
  };
}

std::function<void(KerMess**)> TcpClientFin(uint32_t port) {
  return [port](KerMess** slot) {
    void* env;
    CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
    NET_S_TCPUDP_ADDR peer = At("127.0.0.1", port);
    StrmTcpConfigSetConnect(c, &peer);
    c->Flags |= NET_TCP_F_FIN_AS_EMPTY;
  };
}

int Connect(uint32_t port, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in me = Sa(0, from);
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
  }
  sockaddr_in sa = Sa(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether the peer ends the connection (end of stream or reset) before any byte arrives.
bool EndsWithoutData(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, strmtest::kWaitMs) != 1) return false;
  char c;
  return read(fd, &c, 1) <= 0;
}

std::function<void(KerMess**)> TcpServer(uint32_t port, int32_t maxClients) {
  return [=](KerMess** slot) {
    void* env;
    CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
    StrmTcpConfigSetServer(c, int32_t(port), maxClients);
    c->BindAddr.Ip = FakeNet::Ip("127.0.0.1");
  };
}

std::function<void(KerMess**)> Udp(const char* ip, uint32_t port, uint32_t flags) {
  return [=](KerMess** slot) {
    void* env;
    CDRI3_S_NET_UDP_CONFIG* c = StrmReqBuildUdp(slot, &env);
    c->BindAddr = At(ip, port);
    c->Flags |= flags;
  };
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(SockProvider, ATcpClientMovesBytesBothWaysInOrder) {
  uint32_t port = 0;
  int listener = LoopbackListener(4, &port);
  ASSERT_GE(listener, 0);
  const std::string request = Pattern(1 << 20);  // well beyond any window: credit and TCP windows turn over
  // The far side echoes everything it reads until the client's end of stream.
  std::thread far([&] {
    int fd = accept(listener, nullptr, nullptr);
    char buf[8192];
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) ASSERT_EQ(r, write(fd, buf, size_t(r)));
    close(fd);
  });
  Ep& e = NewEp("Cl", TcpClient(port));
  e.toSend = request;
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:ready"));
  ASSERT_TRUE(Eventually([&] { return e.Received().size() >= request.size(); }, strmtest::kWaitMs));
  EXPECT_EQ(request, e.Received());
  shutdown(listener, SHUT_RDWR);
  user_.Run([&] { StrmClientStop(&e.ep.Client); });
  far.join();
  close(listener);
}

// Messages large and small sent while the far side reads nothing: the first go out on the thread
// that got them, the socket fills, the rest wait for the waiter; all arrive once, in order.
TEST_F(SockProvider, SendsRefusedByAFullSocketGoOutLaterInOrderAndWhole) {
  uint32_t port = 0;
  int listener = LoopbackListener(1, &port);
  ASSERT_GE(listener, 0);
  int small = 4096;  // taken over by the accepted socket: the client's sends soon meet a full socket
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Ep& e = NewEp("Cl", TcpClient(port));
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:ready"));
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::string expected;
  for (size_t i = 0; i < 60; i++) {
    std::string m = std::to_string(i) + ":" + Pattern(i % 3 == 0 ? 70000 + i : i % 3 == 1 ? 16432 : 40 + i);
    expected += m;
    user_.Run([&] { e.Send(m, nullptr); });
  }
  std::string got;
  EXPECT_TRUE(ReadExactly(fd, &got, expected.size()));
  EXPECT_TRUE(got == expected);
  close(fd);
  close(listener);
}

// Sent bytes are acknowledged in batches; with nothing more to send the last batch still comes soon,
// so a user that waits for every byte (a transport layered on this one) goes on.
TEST_F(SockProvider, HeldAcknowledgementsOfSentBytesComeWithoutFurtherTraffic) {
  uint32_t port = 0;
  int listener = LoopbackListener(1, &port);
  ASSERT_GE(listener, 0);
  Ep& e = NewEp("Cl", TcpClient(port));
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:ready"));
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  uint32_t before = 0;
  user_.Run([&] { before = e.ep.Path.RxAck; });
  for (int i = 0; i < 5; i++) user_.Run([&] { e.Send(Pattern(64), nullptr); });
  std::string got;
  EXPECT_TRUE(ReadExactly(fd, &got, 5 * 64));
  EXPECT_TRUE(Eventually([&] {
    uint32_t acked = 0;
    user_.Run([&] { acked = e.ep.Path.RxAck - before; });  // counted on the user's thread
    return acked == 5 * 64;
  }, 1000));
  close(fd);
  close(listener);
}

TEST_F(SockProvider, AServerHandsEachConnectionToAChildAndAPeerCloseEndsWithDataThenEmptyThenClosed) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& server = NewEp("Srv", TcpServer(port, -1));
  int children = 0;
  server.acceptChild = [&](KerMess*) { return NewChild("Ch" + std::to_string(++children), true); };
  StartEp(server);
  ASSERT_TRUE(Wait("Srv:enabled"));
  std::vector<int> clients;
  for (int i = 0; i < 3; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Sa(port);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    clients.push_back(fd);
  }
  for (size_t i = 0; i < clients.size(); i++) {
    std::string text = "hello " + std::to_string(i) + Pattern(3000 + i);
    ASSERT_EQ(ssize_t(text.size()), write(clients[i], text.data(), text.size()));
    std::string back;
    ASSERT_TRUE(ReadExactly(clients[i], &back, text.size())) << i << " " << log_.Joined();
    EXPECT_EQ(text, back);
  }
  // The last client sends and ends its stream at once: its child gets the bytes, RX_EMPTY, then
  // the close. (A full close would reset the connection once the echo arrives unread.)
  ASSERT_EQ(5, write(clients[2], "tail!", 5));
  shutdown(clients[2], SHUT_WR);
  const std::string closed = "Ch3:error:" + std::to_string(NET_E_RESULT_REMOTE_HOST_CLOSED);
  const std::string empty = "Ch3:empty:" + std::to_string(3000 + 2 + 7 + 5);  // every byte came first
  ASSERT_TRUE(Wait(closed));
  ASSERT_TRUE(Wait(empty));
  const std::string log = log_.Joined();
  EXPECT_LT(log.find(empty), log.find(closed)) << log;  // the close only after RX_EMPTY
  // The error ends the child (its disable shuts the connection down, off the waiter once the close
  // is reported): the client reads the end of the stream.
  timeval limit{5, 0};
  setsockopt(clients[2], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[64];
  ssize_t r;
  while ((r = read(clients[2], buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(0, r) << "no end of stream: " << errno;
  for (int fd : clients) close(fd);
}

// The ids of this process's socket waiter threads ("Sock.<n>").
std::vector<pid_t> WaiterThreads() {
  std::vector<pid_t> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    std::string name;
    std::ifstream(it->path() / "comm") >> name;
    if (name.rfind("Sock.", 0) == 0) out.push_back(pid_t(std::stol(it->path().filename().string())));
  }
  return out;
}

// Processor time (ns) the socket waiter threads have used so far.
uint64_t WaiterThreadsNs() {
  uint64_t sum = 0;
  for (pid_t tid : WaiterThreads()) {
    uint64_t ns = 0;
    std::ifstream("/proc/self/task/" + std::to_string(tid) + "/schedstat") >> ns;
    sum += ns;
  }
  return sum;
}

TEST_F(SockProvider, AConnectionResetWithUnreadBytesLeavesTheWaiterIdleUntilItsUserReacts) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& server = NewEp("Srv", TcpServer(port, -1));
  server.acceptChild = [&](KerMess*) {
    StrmClient* child = NewChild("Ch", true);
    Ep::Of(child)->holdOnErrorMs = 400;
    return child;
  };
  StartEp(server);
  ASSERT_TRUE(Wait("Srv:enabled"));
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Wait("Ch:ready"));
  // The waiters share this thread's processor at the lowest priority, so they run only once this
  // thread waits: the bytes and the reset arrive together, and the socket, no longer connected,
  // reports its hang-up at every wait until its user has reacted to the error.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  for (pid_t tid : WaiterThreads()) {
    sched_setaffinity(tid, sizeof one, &one);
    setpriority(PRIO_PROCESS, id_t(tid), 19);
  }
  uint64_t before = WaiterThreadsNs();
  ASSERT_EQ(4, write(fd, "tail", 4));
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  // A reset (or, when the bytes were read before it came, an end of the stream).
  ASSERT_TRUE(Eventually([&] { return log_.Joined().find("Ch:error:") != std::string::npos; }, strmtest::kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the user's hold: a window to measure
  uint64_t used = WaiterThreadsNs() - before;
  EXPECT_LT(used, 60'000'000u) << "the waiter spun on the reset socket";
}

TEST_F(SockProvider, UdpDatagramsCarryTheirSenderAndRepliesGoToTheNamedDestination) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Udp", Udp("127.0.0.1", port, 0));
  e.echo = true;
  StartEp(e);
  ASSERT_TRUE(Wait("Udp:ready"));
  sockaddr_in me;
  int fd = BoundUdpSocket(&me);
  ASSERT_GE(fd, 0);
  sockaddr_in to = Sa(port);
  for (int i = 0; i < 5; i++) {
    std::string d = "datagram " + std::to_string(i) + Pattern(200);
    ASSERT_EQ(ssize_t(d.size()), sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    char buf[2048];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, strmtest::kWaitMs));
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(d, std::string(buf, size_t(std::max<ssize_t>(r, 0))));  // each datagram whole
  }
  std::lock_guard<std::mutex> g(e.mu);
  ASSERT_EQ(5u, e.senders.size());
  EXPECT_EQ(uint32_t(ntohs(me.sin_port)), e.senders[0].Port);
  close(fd);
}

// A burst from two senders is read several datagrams at a time: each still arrives whole, in
// order and with its own sender, a large one among small ones too.
TEST_F(SockProvider, ABurstOfDatagramsArrivesWholeInOrderWithEachSender) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Udp", Udp("127.0.0.1", port, 0));
  StartEp(e);
  ASSERT_TRUE(Wait("Udp:ready"));
  int fds[2];
  uint32_t ports[2];
  for (int i = 0; i < 2; i++) {
    sockaddr_in me;
    fds[i] = BoundUdpSocket(&me);
    ASSERT_GE(fds[i], 0);
    ports[i] = ntohs(me.sin_port);
  }
  sockaddr_in to = Sa(port);
  std::string expected;
  constexpr int kDatagrams = 64;
  for (int i = 0; i < kDatagrams; i++) {
    std::string d = std::to_string(i) + ":" + Pattern(i == 40 ? 20000 : size_t(1 + i * 5));
    ASSERT_EQ(ssize_t(d.size()), sendto(fds[i % 2], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    expected += d;
  }
  ASSERT_TRUE(Eventually([&] { return e.Received().size() >= expected.size(); }, strmtest::kWaitMs));
  EXPECT_TRUE(e.Received() == expected);
  std::lock_guard<std::mutex> g(e.mu);
  ASSERT_EQ(size_t(kDatagrams), e.senders.size());
  for (int i = 0; i < kDatagrams; i++) EXPECT_EQ(ports[i % 2], e.senders[size_t(i)].Port) << i;
  for (int fd : fds) close(fd);
}

// Datagrams queued together go out several per system call: one the system refuses (an IPv6
// destination on an IPv4 socket) is dropped alone, and those behind it in the same call still go,
// once each and in order.
TEST_F(SockProvider, ARefusedDatagramInABurstLeavesTheOthersToGoOutOnceInOrder) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Udp", Udp("127.0.0.1", port, 0));
  StartEp(e);
  ASSERT_TRUE(Wait("Udp:ready"));
  sockaddr_in me;
  int fd = BoundUdpSocket(&me);
  ASSERT_GE(fd, 0);
  const NET_S_TCPUDP_ADDR to = At("127.0.0.1", ntohs(me.sin_port)), refused = At("::1", ntohs(me.sin_port));
  constexpr int kDatagrams = 40;
  std::vector<std::string> expected;
  user_.Run([&] {
    for (int i = 0; i < kDatagrams; i++) {
      std::string d = std::to_string(i) + ":" + Pattern(size_t(50 + i));
      bool refuse = i == 0 || i == 5 || i == 17 || i == 18 || i == kDatagrams - 2;
      e.Send(d, refuse ? &refused : &to);
      if (!refuse) expected.push_back(d);
    }
  });
  std::vector<std::string> got;
  char buf[2048];
  for (size_t i = 0; i < expected.size(); i++) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, strmtest::kWaitMs)) << "after " << got.size();
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    got.emplace_back(buf, size_t(std::max<ssize_t>(r, 0)));
  }
  EXPECT_EQ(expected, got);  // a datagram sent twice would come before the last one
  close(fd);
}

// A datagram sent while the socket's waiter sleeps goes out on the sender's thread, one sent while
// the waiter is busy is left to the waiter: single datagrams after a pause (the waiter asleep) and
// bursts (the waiter woken by the first that finds the send lock taken or it awake) alike reach the
// peer once each and in the order they were sent.
TEST_F(SockProvider, DatagramsSentAloneAndInBurstsLeaveOnceEachInOrder) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Udp", Udp("127.0.0.1", port, 0));
  StartEp(e);
  ASSERT_TRUE(Wait("Udp:ready"));
  sockaddr_in me;
  int fd = BoundUdpSocket(&me);
  ASSERT_GE(fd, 0);
  const NET_S_TCPUDP_ADDR to = At("127.0.0.1", ntohs(me.sin_port));
  char buf[2048];
  auto receive = [&](size_t n) {
    std::vector<std::string> got;
    for (size_t i = 0; i < n; i++) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, strmtest::kWaitMs) != 1) break;
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      got.emplace_back(buf, size_t(std::max<ssize_t>(r, 0)));
    }
    return got;
  };
  int next = 0;
  for (int burst : {1, 1, 24, 1, 3, 1, 48, 1}) {
    std::vector<std::string> expected;
    user_.Run([&] {
      for (int i = 0; i < burst; i++, next++) {
        expected.push_back(std::to_string(next) + ":" + Pattern(size_t(20 + next % 300)));
        e.Send(expected.back(), &to);
      }
    });
    EXPECT_EQ(expected, receive(expected.size())) << "burst of " << burst;
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 50)) << "a datagram went out twice";
  close(fd);
}

// A datagram to a closed port earns an ICMP error that the system reports at the socket's next
// send: that datagram is sent again rather than dropped. The socket is kept from reading (its
// user acknowledges nothing, so its credit runs out), as a read would take the error first.
TEST_F(SockProvider, ADatagramThatMeetsTheRefusalOfAnEarlierOneIsSentAgain) {
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = Sa(0);
  ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at));
  socklen_t n = sizeof at;
  getsockname(peer, reinterpret_cast<sockaddr*>(&at), &n);
  const uint32_t port = ntohs(at.sin_port);
  Ep& e = NewEp("Udp", [port](KerMess** slot) {
    void* env;
    CDRI3_S_NET_UDP_CONFIG* c = StrmReqBuildUdp(slot, &env);
    c->BindAddr = At("127.0.0.1", 0);
    c->ConnectAddr = At("127.0.0.1", port);
    c->Flags |= NET_UDP_F_RECVFROM_CONNECT_IP | NET_UDP_F_RECVFROM_CONNECT_PORT;
  });
  e.hold = true;
  StartEp(e);
  ASSERT_TRUE(Wait("Udp:ready"));
  char buf[2048];
  auto next = [&](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, strmtest::kWaitMs) != 1) return std::string("(nothing)");
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    return std::string(buf, size_t(std::max<ssize_t>(r, 0)));
  };
  // The peer learns the socket's address and fills its credit.
  user_.Run([&] { e.Send("hello", nullptr); });
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, strmtest::kWaitMs));
  ASSERT_EQ(5, recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength));
  uint32_t window = 0;
  user_.Run([&] { window = StrmDataPathTxWindowGet(&e.ep.Path); });
  ASSERT_GT(window, 0u);
  // One datagram at a time, each read before the next, so the socket's buffer never drops one.
  const std::string chunk = Pattern(4096);
  for (size_t sent = 0; sent < window;) {
    ASSERT_EQ(4096,
              sendto(peer, chunk.data(), chunk.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength));
    sent += chunk.size();
    ASSERT_TRUE(Eventually([&] { return e.Received().size() >= sent; }, strmtest::kWaitMs))
        << sent << " of " << window;
  }
  // The port closes; a datagram to it is refused, and the error waits on the socket.
  close(peer);
  user_.Run([&] {
    e.Send("refused", nullptr);
    StrmDataPathRxEmptyReq(&e.ep.Path, 0);
  });
  ASSERT_TRUE(Wait("Udp:rx-empty-confirmed"));
  peer = socket(AF_INET, SOCK_DGRAM, 0);
  at = Sa(port);
  ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at));
  for (int i = 0; i < 5; i++) {
    std::string d = "datagram " + std::to_string(i);
    user_.Run([&] { e.Send(d, nullptr); });
    EXPECT_EQ(d, next(peer));
  }
  close(peer);
}

TEST_F(SockProvider, ASecondBindOfAUdpPortFailsAlreadyUsedAndNoOtherProcessTakesIt) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& first = NewEp("U1", Udp("127.0.0.1", port, 0));
  StartEp(first);
  ASSERT_TRUE(Wait("U1:ready"));
  Ep& second = NewEp("U2", Udp("127.0.0.1", port, 0));
  StartEp(second);
  ASSERT_TRUE(Wait("U2:error:" + std::to_string(NET_E_RESULT_LOCAL_ADDR_ALREADY_USED)));
  std::string expected = "Application BindAddr=127.0.0.1:" + std::to_string(port) + ", Protocol=17 already used !";
  EXPECT_NE(std::string::npos, second.ErrorText().find(expected)) << second.ErrorText();
  EXPECT_EQ(1u, LogCount(expected));
  // The system keeps the port too: a socket that asks to share it is refused.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = Sa(port);
  EXPECT_NE(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  close(fd);
}

TEST_F(SockProvider, AnAcceptedConnectionEchoesAMebibyteWhileItIsStillBeingSent) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& server = NewEp("Srv", TcpServer(port, -1));
  server.acceptChild = [&](KerMess*) { return NewChild("Ch", true); };
  StartEp(server);
  ASSERT_TRUE(Wait("Srv:enabled"));
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  const std::string data = Pattern(1 << 20);
  // Far more than any socket buffer or window: both directions must keep turning over.
  std::thread writer([&] {
    for (size_t at = 0; at < data.size();) {
      ssize_t w = write(fd, data.data() + at, std::min<size_t>(65536, data.size() - at));
      if (w <= 0) break;
      at += size_t(w);
    }
  });
  std::string back;
  EXPECT_TRUE(ReadExactly(fd, &back, data.size()));
  writer.join();
  EXPECT_TRUE(back == data);
  close(fd);
}

// Each connection sends its own stream first, then all are read back: the waiters (one per twenty
// sockets) serve them side by side and every stream comes back whole and in order.
TEST_F(SockProvider, AHundredAndAThousandConnectionsEchoInOrderAtOnce) {
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  for (int connections : {100, 1000}) {
    if (files.rlim_cur < rlim_t(2 * connections + 200)) {
      GTEST_SKIP() << "only " << files.rlim_cur << " descriptors allowed, " << connections << " connections need more";
    }
    uint32_t port = zrtest::FreeLoopbackPort();
    Ep& server = NewEp("Srv" + std::to_string(connections), TcpServer(port, -1));
    int children = 0;
    server.acceptChild = [&](KerMess*) { return NewChild("Ch" + std::to_string(++children), true); };
    StartEp(server);
    ASSERT_TRUE(Wait("Srv" + std::to_string(connections) + ":enabled"));
    std::vector<int> fds;
    for (int i = 0; i < connections; i++) {
      fds.push_back(Connect(port));
      ASSERT_GE(fds.back(), 0) << i;
    }
    std::vector<std::string> sent(static_cast<size_t>(connections));
    for (int i = 0; i < connections; i++) {
      sent[size_t(i)] = std::to_string(i) + ":" + Pattern(connections > 100 ? 2000 + size_t(i) : 20000 + size_t(i));
      ASSERT_EQ(ssize_t(sent[size_t(i)].size()), write(fds[size_t(i)], sent[size_t(i)].data(), sent[size_t(i)].size()));
    }
    for (int i = 0; i < connections; i++) {
      std::string back;
      ASSERT_TRUE(ReadExactly(fds[size_t(i)], &back, sent[size_t(i)].size())) << connections << " " << i;
      EXPECT_EQ(sent[size_t(i)], back) << connections << " " << i;
    }
    for (int fd : fds) close(fd);
  }
}

TEST_F(SockProvider, TxEmptySendsTheRestThenTheEndOfStream) {
  uint32_t port = 0;
  int listener = LoopbackListener(1, &port);
  ASSERT_GE(listener, 0);
  Ep& e = NewEp("Fin", TcpClientFin(port));
  e.toSend = Pattern(300000);
  e.finAfterSend = true;
  StartEp(e);
  int fd = accept(listener, nullptr, nullptr);
  std::string got;
  char buf[65536];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(r));  // ends at the FIN
  EXPECT_EQ(e.toSend, got);
  EXPECT_TRUE(Wait("Fin:rx-empty-confirmed"));
  close(fd);
  close(listener);
}

TEST_F(SockProvider, AServerAtMaxClientsResetsTheNextConnection) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& server = NewEp("Srv", TcpServer(port, 2));
  int children = 0;
  server.acceptChild = [&](KerMess*) { return NewChild("Ch" + std::to_string(++children), true); };
  StartEp(server);
  ASSERT_TRUE(Wait("Srv:enabled"));
  int a = Connect(port), b = Connect(port);
  for (int fd : {a, b}) {
    ASSERT_EQ(2, write(fd, "hi", 2));
    std::string back;
    ASSERT_TRUE(ReadExactly(fd, &back, 2));
  }
  int c = Connect(port);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(EndsWithoutData(c));
  EXPECT_EQ(2, children);
  for (int fd : {a, b, c}) close(fd);
}

TEST_F(SockProvider, PacedConnectionsWaitInTheBacklogAndAreAcceptedLaterInOrder) {
  uint32_t port = zrtest::FreeLoopbackPort();
  KER_T_HANDLE responder = dns_.handle;  // answers the echo requests of the cycle (SYSTEM 33)
  Ep& server = NewEp("Srv", [port, responder](KerMess** slot) {
    TcpServer(port, -1)(slot);
    auto* c = static_cast<CDRI3_S_NET_TCP_CONFIG*>(StrmReqFindConfig(slot, CDRI3_IE_NET_TCP_CONFIG));
    c->AcceptRate = 1;  // one connection per pacing cycle
    void* env = StrmReqFindConfigEnv(slot);
    *static_cast<KER_T_HANDLE*>(StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_LOAD_RESPONDERS, 4)) = responder;
  });
  int children = 0;
  server.acceptChild = [&](KerMess*) { return NewChild("Ch" + std::to_string(++children), true); };
  StartEp(server);
  ASSERT_TRUE(Wait("Srv:enabled"));
  std::vector<int> fds;
  for (int i = 0; i < 3; i++) {
    fds.push_back(Connect(port));  // the system completes the handshake; the server takes it later
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(1, write(fds.back(), std::to_string(i).data(), 1));
  }
  for (int i = 0; i < 3; i++) {
    std::string back;
    ASSERT_TRUE(ReadExactly(fds[i], &back, 1)) << i;
    EXPECT_EQ(std::to_string(i), back);
    if (i < 2) {
      pollfd p{fds[i + 1], POLLIN, 0};
      EXPECT_EQ(0, poll(&p, 1, 0)) << "connection " << i + 1 << " was taken in the same cycle";
    }
  }
  for (int fd : fds) close(fd);
}

TEST_F(SockProvider, ADropRuleForAPeerResetsItsConnectionsAndDropsItsDatagrams) {
  NetPvdState* state = NetPvdStateGet();
  NET_S_IP_FILTER_CHAIN chain{};
  chain.Id = 1;
  chain.Type = NET_E_IP_FILTER_TYPE_INCOMING;
  chain.Policy = NET_E_IP_FILTER_POLICY_ACCEPT;
  chain.Enable = 1;
  snprintf(chain.Name, sizeof chain.Name, "in");
  NetIpfChainSet(state, 1, &chain);
  NET_S_IP_FILTER_RULE rule{};
  rule.Id = 10;
  rule.Enable = 1;
  rule.ChainId = 1;
  rule.Sequence = 1;
  rule.Policy = NET_E_IP_FILTER_POLICY_DROP;
  rule.Protocol = NET_IP_PROTOCOL_ANY;
  snprintf(rule.SrcIpAddr, sizeof rule.SrcIpAddr, "127.0.0.2");
  rule.SrcIpPrefixLength = 32;
  NetIpfRuleSet(state, 10, &rule);

  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& server = NewEp("Srv", TcpServer(port, -1));
  int children = 0;
  server.acceptChild = [&](KerMess*) { return NewChild("Ch" + std::to_string(++children), true); };
  StartEp(server);
  ASSERT_TRUE(Wait("Srv:enabled"));
  int refused = Connect(port, "127.0.0.2");
  ASSERT_GE(refused, 0) << strerror(errno);
  EXPECT_TRUE(EndsWithoutData(refused));
  int fine = Connect(port, "127.0.0.1");
  ASSERT_EQ(2, write(fine, "ok", 2));
  std::string back;
  EXPECT_TRUE(ReadExactly(fine, &back, 2));
  EXPECT_EQ(1, children);
  close(refused);
  close(fine);

  uint32_t udpPort = zrtest::FreeLoopbackPort();
  Ep& udp = NewEp("Udp", Udp("127.0.0.1", udpPort, 0));
  StartEp(udp);
  ASSERT_TRUE(Wait("Udp:ready"));
  sockaddr_in to = Sa(udpPort);
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = Sa(0, from);
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sendto(fd, from, strlen(from), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
  }
  ASSERT_TRUE(Wait("Udp:data"));
  EXPECT_EQ("127.0.0.1", udp.Received());  // the datagram from 127.0.0.2 was sent first and dropped
}

TEST_F(SockProvider, TheInterfaceListHoldsOnlyApplicableIpv4AndChangesWaitForTheDatabase) {
  Runner& asker = user_;
  std::mutex mu;
  std::vector<std::string> enumerated;
  std::atomic<int> confs{0}, reloads{0}, subscribes{0};
  // Handlers change on the runner's own turn: its thread reads them while messages come.
  asker.Run([&] {
    asker.onOther = [&](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_ITF_ENUM_CONF) {
        std::lock_guard<std::mutex> g(mu);
        for (void* ie = KerMessFindIe(m, NET_IE_ITF_INFO); ie;
             ie = KerMessFindNextIe(m, ie, NET_IE_ITF_INFO)) {
          char text[NET_ADDR_TEXT_SIZE];
          NetAddrToText(&static_cast<NET_S_ITF_INFO*>(ie)->IpAddr, text, sizeof text);
          enumerated.push_back(text);
        }
        confs++;
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
  });
  // Three address changes before the database is found, then an enumeration behind them.
  for (int i = 0; i < 3; i++)
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_IP_ADDR_CHANGE_IND, 0), sock_, asker.handle);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_ENUM_REQ, 0), sock_, asker.handle);
  ASSERT_TRUE(Eventually([&] { return confs.load() == 1; }, strmtest::kWaitMs));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(std::vector<std::string>{"192.0.2.10"}, enumerated);
  }
  Runner& db = dns_;  // any thread may serve the database type
  db.Run([&] {
    db.onOther = [&](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_ITF_RELOAD_ADDR_REQ) reloads++;
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_SUBSCRIBE_REQ) subscribes++;
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    KerServeTypeId(26, 1);
  });
  ASSERT_TRUE(Eventually([&] { return reloads.load() >= 1 && subscribes.load() >= 1; }, strmtest::kWaitMs));
  // A change after the database is known goes to it at once.
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_IP_ADDR_CHANGE_IND, 0), sock_, asker.handle);
  ASSERT_TRUE(Eventually([&] { return reloads.load() == 2; }, strmtest::kWaitMs));
}

TEST_F(SockProvider, AConnectByHostNameUsesTheDnsAnswerAndANameWithoutRecordFails) {
  // The DNS stub knows one name; every answer carries the request's reference block back.
  SetDnsStub([](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_DNS && m->Id == NET_MESS_DNS_RESOLVE_REQ) {
      auto* q = static_cast<NET_S_DNS_QUERY*>(KerMessFindIe(m, NET_IE_DNS_QUERY));
      std::string name = reinterpret_cast<const char*>(q + 1);
      KerMess* a = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_CONF, 256);
      KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
      if (name == "echo.test") {
        NET_S_DNS_RECORD r{FakeNet::Ip("127.0.0.1"), 60};
        KerMessAddIe(&a, &r, NET_IE_DNS_RECORD, sizeof r);
      }
      KerMessSend(a, m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  });
  uint32_t port = 0;
  int listener = LoopbackListener(1, &port);
  ASSERT_GE(listener, 0);
  Ep& named = NewEp("Named", [port](KerMess** slot) { StrmReqBuildTcpConnect(slot, "echo.test", int32_t(port)); });
  named.toSend = "by name";
  StartEp(named);
  int fd = accept(listener, nullptr, nullptr);
  std::string got;
  ASSERT_TRUE(ReadExactly(fd, &got, 7));
  EXPECT_EQ("by name", got);
  close(fd);
  close(listener);

  Ep& unknown = NewEp("Unknown", [](KerMess** slot) { StrmReqBuildTcpConnect(slot, "nowhere.test", 9); });
  StartEp(unknown);
  EXPECT_TRUE(Wait("Unknown:error:" + std::to_string(NET_E_RESULT_REMOTE_ADDR_NOT_RESOLVED)));
}

class SockProviderWithDns : public SockProvider {
 protected:
  void SetUp() override {
    realDns_ = true;
    SockProvider::SetUp();
  }
};

TEST_F(SockProviderWithDns, AConnectToLocalhostIsAnsweredByTheDnsThreadAndEchoes) {
  uint32_t port = 0;
  int listener = LoopbackListener(1, &port);
  ASSERT_GE(listener, 0);
  Ep& named = NewEp("Named", [port](KerMess** slot) { StrmReqBuildTcpConnect(slot, "localhost", int32_t(port)); });
  named.toSend = "by name";
  StartEp(named);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, strmtest::kWaitMs));
  int fd = accept(listener, nullptr, nullptr);
  std::string got;
  ASSERT_TRUE(ReadExactly(fd, &got, 7));
  ASSERT_EQ(ssize_t(got.size()), write(fd, got.data(), got.size()));
  EXPECT_TRUE(Eventually([&] { return named.Received() == "by name"; }, strmtest::kWaitMs));
  close(fd);
  close(listener);
}

// Collects PROXY_GET_OUTBOUND_URL_CONF answers at the user thread as "Id Port Host".
struct ProxyAnswers {
  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<KER_T_HANDLE> sources;
  void Attach(Runner& user) {
    user.Run([this, &user] {
      user.onOther = [this](KerMess* m) {
        if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PROXY_GET_OUTBOUND_URL_CONF) {
          void* ie = KerMessFindIe(m, NET_IE_PROXY_INFO);
          auto* r = static_cast<NET_S_PROXY_INFO*>(ie);
          uint32_t n = 0;
          const char* host = NetProxyInfoHost(ie, &n);
          std::lock_guard<std::mutex> g(mu);
          answers.push_back(std::to_string(r->Id) + " " + std::to_string(r->Port) + " " +
                            std::string(host, n));
          sources.push_back(m->SrcHandle);
        }
        return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
      };
    });
  }
  bool WaitFor(size_t n) {
    return Eventually([&] {
      std::lock_guard<std::mutex> g(mu);
      return answers.size() == n;
    }, strmtest::kWaitMs);
  }
};

void ProxySetReq(KER_T_HANDLE sock, KER_T_HANDLE from, int32_t port) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_SET_OUTBOUND_URL_REQ, 128);
  NetMessAddProxyInfo(&m, -1, "proxy.example", -1)->Port = port;
  KerMessSendFrom(m, sock, from);
}

void ProxyGetReq(KER_T_HANDLE sock, KER_T_HANDLE from) {
  KerMessSendFrom(NetMessProxyGetOutboundUrlReq(7, "http://www.example/", -1), sock, from);
}

TEST_F(SockProvider, AProxyOfPortZeroClearsTheStoredHostAndTheAnswerIsTheRequestWithIdZero) {
  ProxyAnswers a;
  a.Attach(user_);
  ProxySetReq(sock_, user_.handle, 8080);
  ProxyGetReq(sock_, user_.handle);
  ProxySetReq(sock_, user_.handle, 0);
  ProxyGetReq(sock_, user_.handle);
  ASSERT_TRUE(a.WaitFor(2));
  EXPECT_EQ("-1 8080 proxy.example", a.answers[0]);
  EXPECT_EQ("0 0 http://www.example/", a.answers[1]);
}

class SockProviderWithSystemProxy : public SockProvider {
 protected:
  void SetUp() override {
    httpsProxy_ = "http://user:secret@p:3128";
    SockProvider::SetUp();
  }
};

TEST_F(SockProviderWithSystemProxy, WithoutAStoredProxyTheSystemProxyAnswersWithIdMinusOne) {
  ProxyAnswers a;
  a.Attach(user_);
  ProxyGetReq(sock_, user_.handle);
  ASSERT_TRUE(a.WaitFor(1));
  ProxySetReq(sock_, user_.handle, 8080);  // a stored proxy wins
  ProxyGetReq(sock_, user_.handle);
  ASSERT_TRUE(a.WaitFor(2));
  EXPECT_EQ("-1 3128 p", a.answers[0]);
  EXPECT_EQ("-1 8080 proxy.example", a.answers[1]);
  EXPECT_EQ(0u, LogCount("secret"));  // the credentials of the proxy text are never logged
  EXPECT_EQ(1u, LogCount("p:3128"));
}

// The proxy configuration file: "WinProxy" reads it once and answers from it, with the hosts of
// no_proxy reached directly (the request's own record, Id 0).
class SockProviderWithProxyFile : public SockProvider {
 protected:
  void SetUp() override {
    proxyFile_ = (std::filesystem::temp_directory_path() / ("proxy_" + std::to_string(getpid()) + ".conf")).string();
    std::ofstream(proxyFile_) << "# proxy of this node\nexport https_proxy=\"http://cfg.example:8081\"\n"
                                 "no_proxy=localhost, .www.example\n";
    SockProvider::SetUp();
  }
  void TearDown() override {
    SockProvider::TearDown();
    std::filesystem::remove(proxyFile_);
    NetSystemProxySetConfigFile(nullptr);
  }
};

TEST_F(SockProviderWithProxyFile, TheConfiguredProxyAnswersExceptForTheHostsReachedDirectly) {
  ProxyAnswers a;
  a.Attach(user_);
  ProxyGetReq(sock_, user_.handle);  // http://www.example/
  KerMessSendFrom(NetMessProxyGetOutboundUrlReq(8, "https://other.example/x", -1), sock_, user_.handle);
  ASSERT_TRUE(a.WaitFor(2));
  EXPECT_EQ("0 0 http://www.example/", a.answers[0]);
  EXPECT_EQ("-1 8081 cfg.example", a.answers[1]);
  // Answered by "WinProxy" on the provider's behalf: requesters take answers only from the service.
  EXPECT_EQ(sock_, a.sources[0]);
  EXPECT_EQ(sock_, a.sources[1]);
  EXPECT_EQ(1u, LogCount("cfg.example:8081"));
}

TEST_F(SockProvider, AnIeee1588TransportStampsReceivedDatagramsAndReportsWhenItSentOne) {
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Ptp", Udp("127.0.0.1", port, NET_UDP_F_TIMESTAMPING_IEEE_1588));
  StartEp(e);
  ASSERT_TRUE(Wait("Ptp:enabled"));
  EXPECT_EQ(NET_E_PTP_STATUS_IEEE_1588_SOFTWARE, e.stampStatus);  // loopback stamps in software
  constexpr uint64_t kMs = 10000;  // kernel-clock units per millisecond
  sockaddr_in me;
  int fd = BoundUdpSocket(&me);
  ASSERT_GE(fd, 0);
  sockaddr_in to = Sa(port);
  KER_T_TIME_STAMP before, after;
  KerClockNow(&before);
  ASSERT_EQ(4, sendto(fd, "sync", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  ASSERT_TRUE(Wait("Ptp:data"));
  KerClockNow(&after);
  {
    std::lock_guard<std::mutex> g(e.mu);
    ASSERT_EQ(1u, e.rxStamps.size());
    EXPECT_GE(e.rxStamps[0] + kMs, before);
    EXPECT_LE(e.rxStamps[0], after + kMs);
  }
  // A datagram with send information comes back as a PTP indication with its transmit time.
  NET_S_TCPUDP_ADDR dest = At("127.0.0.1", ntohs(me.sin_port));
  CDRI3_S_NET_PTP_SEND_INFO info{};
  info.InternalId = -1;
  info.Sequence = 7;
  KerClockNow(&before);
  user_.Run([&] {
    uint8_t* data;
    KerMess* m = StrmDataPathNewData(&e.ep.Path, &data, 4, KerIePadded(sizeof dest) + KerIePadded(sizeof info));
    memcpy(data, "f-up", 4);
    KerMessAddIe(&m, &dest, NET_IE_TCPUDP_ADDR, sizeof dest);
    KerMessAddIe(&m, &info, CDRI3_IE_NET_PTP_SEND_INFO, sizeof info);
    StrmDataPathRxSend(&e.ep.Path, m, STRM_TRACE_NONE);
  });
  ASSERT_TRUE(Wait("Ptp:ptp-sent"));
  KerClockNow(&after);
  char buf[16];
  EXPECT_EQ(4, recv(fd, buf, sizeof buf, 0));
  std::lock_guard<std::mutex> g(e.mu);
  ASSERT_EQ(1u, e.sent.size());
  EXPECT_EQ(7u, e.sent[0].Sequence);
  EXPECT_GE(e.sent[0].Timestamp + kMs, before);
  EXPECT_LE(e.sent[0].Timestamp, after + kMs);
  close(fd);
}

TEST_F(SockProvider, NineConfigurationsGiveEightSocketsAndEachDatagramNamesItsSocket) {
  std::vector<uint32_t> ports;
  for (int i = 0; i < 9; i++) ports.push_back(zrtest::FreeLoopbackPort());
  Ep& e = NewEp("Multi", [ports](KerMess** slot) {
    void* env;
    CDRI3_S_NET_UDP_CONFIG* first = StrmReqBuildUdp(slot, &env);
    first->BindAddr = At("127.0.0.1", ports[0]);
    CDRI3_S_NET_UDP_CONFIG copy = *first;
    for (size_t i = 1; i < ports.size(); i++) {
      copy.BindAddr.Port = ports[i];
      memcpy(StrmReqAddConfigItem(slot, &env, CDRI3_IE_NET_UDP_CONFIG, sizeof copy), &copy, sizeof copy);
    }
  });
  StartEp(e);
  ASSERT_TRUE(Wait("Multi:ready"));
  auto bindable = [](uint32_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Sa(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  };
  EXPECT_FALSE(bindable(ports[7]));  // the eighth configuration has its socket
  EXPECT_TRUE(bindable(ports[8]));   // the ninth is ignored
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Sa(ports[3]);
  ASSERT_EQ(2, sendto(fd, "#3", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  ASSERT_TRUE(Wait("Multi:data"));
  close(fd);
  std::lock_guard<std::mutex> g(e.mu);
  EXPECT_EQ(std::vector<uint32_t>{3}, e.bindIds);
}

TEST_F(SockProvider, AConnectToAClosedPortFailsWithConnectionRefused) {
  Ep& e = NewEp("Cl", TcpClient(zrtest::FreeLoopbackPort()));
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:error:" + std::to_string(NET_E_RESULT_REMOTE_CONN_REFUSED)));
}

// ---- STUN ----

// A plain UDP socket on a loopback address of the family, with its port.
int PlainUdp(int family, uint32_t* port) {
  int fd = socket(family, SOCK_DGRAM, 0);
  sockaddr_storage sa{};
  NET_S_TCPUDP_ADDR a = At(family == AF_INET6 ? "::1" : "127.0.0.1", 0);
  socklen_t n = NetTcpUdpAddrToSockAddr(&a, &sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), n) != 0) return close(fd), -1;
  n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  NetTcpUdpAddrFromSockAddr(&a, reinterpret_cast<sockaddr*>(&sa), n);
  *port = a.Port;
  return fd;
}

void SendTo(int fd, const std::string& bytes, const NET_S_TCPUDP_ADDR& to) {
  sockaddr_storage sa{};
  socklen_t n = NetTcpUdpAddrToSockAddr(&to, &sa);
  ASSERT_EQ(ssize_t(bytes.size()), sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), n));
}

// The next datagram within the safety limit, with its sender; empty when none came.
std::string RecvFrom(int fd, NET_S_TCPUDP_ADDR* from = nullptr, int ms = strmtest::kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  char buf[2048];
  sockaddr_storage sa{};
  socklen_t n = sizeof sa;
  ssize_t r = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &n);
  if (from) NetTcpUdpAddrFromSockAddr(from, reinterpret_cast<sockaddr*>(&sa), n);
  return r > 0 ? std::string(buf, size_t(r)) : std::string();
}

std::string BindingRequest(const std::string& txid) {
  return std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + txid;
}

// A Binding success response: an odd-length attribute first (its value padded to four bytes),
// then XOR-MAPPED-ADDRESS of the IPv4 address only.
std::string XorOnlyResponse(const std::string& txid, const NET_S_TCPUDP_ADDR& mapped) {
  std::string attrs("\x80\x22\x00\x03" "abc\x00", 8);  // SOFTWARE "abc"
  uint32_t v4 = NetAddrV4(&mapped.Ip) ^ NET_STUN_MAGIC_COOKIE;
  uint16_t port = uint16_t(mapped.Port ^ (NET_STUN_MAGIC_COOKIE >> 16));
  attrs += std::string("\x00\x20\x00\x08\x00\x01", 6);
  attrs += char(port >> 8);
  attrs += char(port & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) attrs += char((v4 >> shift) & 0xFF);
  std::string head("\x01\x01", 2);
  head += char(0);
  head += char(attrs.size());
  return head + "\x21\x12\xa4\x42" + txid + attrs;
}

std::function<void(KerMess**)> UdpStun(const char* ip, uint32_t port) {
  return Udp(ip, port, NET_UDP_F_STUN_RESPONSE | NET_UDP_F_RECVFROM_ADDR);
}

// Sends a STUN_BIND control request for the server (version 0: none, or the host name's address
// where a name is given) from the user thread; a keep-alive in seconds, -1 for none.
void StunBind(Runner& user, Ep& e, const NET_S_TCPUDP_ADDR& server, int32_t nr = -1, int32_t keepAlive = -1,
              const char* host = nullptr) {
  user.Run([&] {
    KerMess* m = StrmNewControlReq(256);
    int32_t control = CDRI3_E_NET_UDP_CONTROL_STUN_BIND;
    KerMessAddIe(&m, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
    CDRI3_S_NET_STUN_BIND item{};
    item.Nr = nr;
    item.Rto = -1;
    item.KeepAlive = keepAlive;
    item.HostAddr = server;
    std::string bytes(reinterpret_cast<const char*>(&item), sizeof item);
    if (host) bytes += std::string(host) + '\0';
    KerMessAddIe(&m, bytes.data(), CDRI3_IE_NET_STUN_BIND, uint32_t(bytes.size()));
    StrmClientSendToProvider(&e.ep.Client, m);
  });
}

TEST_F(SockProvider, ABindingRequestIsAnsweredWithTheRequestersAddressAndOtherDatagramsReachTheUser) {
  struct Case {
    const char* ip;
    int family;
    uint8_t attrLength, familyCode;
  };
  for (const Case& c : {Case{"127.0.0.1", AF_INET, 12, 1}, Case{"::1", AF_INET6, 24, 2}}) {
    SCOPED_TRACE(c.ip);
    uint32_t port = zrtest::FreeLoopbackPort();
    Ep& e = NewEp(std::string("R") + c.ip, UdpStun(c.ip, port));
    StartEp(e);
    ASSERT_TRUE(Wait(e.name + ":ready"));
    uint32_t myPort = 0;
    int fd = PlainUdp(c.family, &myPort);
    ASSERT_GE(fd, 0);
    const std::string txid = "0123456789ab";
    SendTo(fd, BindingRequest(txid), At(c.ip, port));
    std::string answer = RecvFrom(fd);
    ASSERT_EQ(20u + c.attrLength, answer.size());
    auto byte = [&](size_t i) { return uint8_t(answer[i]); };
    EXPECT_EQ(0x0101, byte(0) << 8 | byte(1));
    EXPECT_EQ(c.attrLength, byte(2) << 8 | byte(3));
    EXPECT_EQ(BindingRequest(txid).substr(4), answer.substr(4, 16));
    EXPECT_EQ(0x0001, byte(20) << 8 | byte(21));   // MAPPED-ADDRESS
    EXPECT_EQ(c.attrLength - 4, byte(22) << 8 | byte(23));
    EXPECT_EQ(c.familyCode, byte(25));
    EXPECT_EQ(myPort, uint32_t(byte(26) << 8 | byte(27)));
    NET_S_TCPUDP_ADDR me = At(c.ip, myPort);
    uint8_t raw[16];
    if (c.family == AF_INET) {
      uint32_t v4 = NetAddrV4(&me.Ip);
      for (int i = 0; i < 4; i++) raw[i] = uint8_t(v4 >> (24 - 8 * i));
    } else {
      memcpy(raw, me.Ip.Spec.Bytes, 16);
    }
    EXPECT_EQ(0, memcmp(raw, answer.data() + 28, c.family == AF_INET ? 4 : 16));
    // An attribute whose length runs past the message makes the request malformed: no answer, so the
    // next answer is the next good request's.
    std::string overrun = BindingRequest("malformed!!!");
    overrun[3] = 8;
    overrun += std::string("\x80\x22\x00\x64" "abcd", 8);
    SendTo(fd, overrun, At(c.ip, port));
    SendTo(fd, BindingRequest("second-query"), At(c.ip, port));
    EXPECT_EQ("second-query", RecvFrom(fd).substr(8, 12));
    SendTo(fd, "not stun", At(c.ip, port));
    ASSERT_TRUE(Eventually([&] { return e.Received() == "not stun"; }, strmtest::kWaitMs));
    close(fd);
  }
}

TEST_F(SockProvider, AStunQueryTakesOnlyTheAnswerOfItsServerWithItsTransactionIdAndReadsXorMappedAddress) {
  uint32_t serverPort = 0, otherPort = 0;
  int server = PlainUdp(AF_INET, &serverPort), other = PlainUdp(AF_INET, &otherPort);
  ASSERT_GE(server, 0);
  ASSERT_GE(other, 0);
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Cl", UdpStun("127.0.0.1", port));
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:ready"));
  StunBind(user_, e, At("127.0.0.1", serverPort));
  NET_S_TCPUDP_ADDR from{};
  std::string request = RecvFrom(server, &from);
  ASSERT_EQ(20u, request.size());
  ASSERT_EQ(port, from.Port);
  std::string txid = request.substr(8);
  std::string otherTxid = txid;
  otherTxid[11] = char(otherTxid[11] ^ 1);
  // Decoys first: the right id from another source, another id from the server.
  SendTo(other, XorOnlyResponse(txid, At("10.9.9.9", 1)), from);
  SendTo(server, XorOnlyResponse(otherTxid, At("10.8.8.8", 2)), from);
  SendTo(server, XorOnlyResponse(txid, from), from);
  ASSERT_TRUE(Wait("Cl:stun"));
  std::lock_guard<std::mutex> g(e.mu);
  ASSERT_EQ(1u, e.stunReplies.size());
  EXPECT_EQ(0, NetAddrCompare(&from.Ip, &e.stunReplies[0].MappedAddr.Ip));
  EXPECT_EQ(port, e.stunReplies[0].MappedAddr.Port);
  EXPECT_EQ(1, e.stunReplies[0].Nr);  // one request was used
  EXPECT_EQ("", e.received);          // STUN answers never reach the user
  close(server);
  close(other);
}

TEST_F(SockProvider, AStunQueryWithoutAServerEndsUnmappedAfterFourRetransmissionTimes) {
  Ep& e = NewEp("Cl", UdpStun("127.0.0.1", zrtest::FreeLoopbackPort()));
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:ready"));
  auto start = std::chrono::steady_clock::now();
  StunBind(user_, e, NET_S_TCPUDP_ADDR{});
  ASSERT_TRUE(Wait("Cl:stun"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4 * 500 - 50));
  std::lock_guard<std::mutex> g(e.mu);
  EXPECT_EQ(0u, e.stunReplies[0].MappedAddr.Ip.Version);
  EXPECT_EQ(-1, e.stunReplies[0].Nr);  // the request's own item, unchanged
}

// A STUN server on loopback (STUN only), started on a free port; it is up once it answers a Binding
// request of our own. A start that fails (a port taken meanwhile) is tried again on another port.
struct StunServer {
  pid_t pid = -1;
  uint32_t port = 0;

  static constexpr const char* kBinary = "/usr/bin/turnserver";
  bool Start() {
    for (int attempt = 0; attempt < 3 && pid < 0; attempt++) {
      port = zrtest::FreeLoopbackPort();
      std::string portArg = "--listening-port=" + std::to_string(port);
      pid_t child = fork();
      if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(kBinary, kBinary, "--stun-only", "--listening-ip=127.0.0.1", portArg.c_str(), "--no-cli", "--no-tls",
              "--no-dtls", "-n", "--log-file=stdout", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (child < 0) return false;
      uint32_t probePort = 0;
      int probe = PlainUdp(AF_INET, &probePort);
      bool exited = false;
      bool up = Eventually(
          [&] {
            if (waitpid(child, nullptr, WNOHANG) == child) return exited = true;
            std::string request = BindingRequest("probe-probe!");
            NET_S_TCPUDP_ADDR to = At("127.0.0.1", port);
            sockaddr_storage sa{};
            socklen_t n = NetTcpUdpAddrToSockAddr(&to, &sa);
            sendto(probe, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sa), n);
            return !RecvFrom(probe, nullptr, 200).empty();
          },
          30000);
      close(probe);
      if (up && !exited) {
        pid = child;
      } else if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
    }
    return pid > 0;
  }
  ~StunServer() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

TEST_F(SockProvider, AStunQueryAgainstAStunServerLearnsItsLoopbackAddress) {
  if (access(StunServer::kBinary, X_OK) != 0) GTEST_SKIP() << "turnserver (package coturn) is not installed";
  StunServer server;
  ASSERT_TRUE(server.Start()) << "the STUN server did not answer";
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Cl", UdpStun("127.0.0.1", port));
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:ready"));
  StunBind(user_, e, At("127.0.0.1", server.port));
  ASSERT_TRUE(Wait("Cl:stun"));
  std::lock_guard<std::mutex> g(e.mu);
  ASSERT_EQ(1u, e.stunReplies.size());
  NET_S_TCPUDP_ADDR expected = At("127.0.0.1", port);
  EXPECT_EQ(0, NetAddrCompare(&expected.Ip, &e.stunReplies[0].MappedAddr.Ip));
  EXPECT_EQ(port, e.stunReplies[0].MappedAddr.Port);
}

// STUN servers on 127.0.0.1 ... 127.0.0.n at one port: each records the source port of every
// request and answers all but those from the port it must ignore.
struct StunResponders {
  std::vector<int> fds;
  uint32_t port = 0;
  uint32_t silentFor = 0;
  std::mutex mu;
  std::vector<std::pair<int, uint32_t>> requests;  // {server index, source port}
  std::atomic<bool> stop{false};
  std::thread loop;

  bool Start(int n) {
    for (int i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      std::string ip = "127.0.0." + std::to_string(i + 1);
      sockaddr_in sa = Sa(port, ip.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return close(fd), false;
      socklen_t len = sizeof sa;
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
      fds.push_back(fd);
    }
    loop = std::thread([this] {
      while (!stop) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 50) <= 0) continue;
        for (size_t i = 0; i < p.size(); i++) {
          if (!(p[i].revents & POLLIN)) continue;
          NET_S_TCPUDP_ADDR from{};
          std::string request = RecvFrom(fds[i], &from, 0);
          if (request.size() != 20) continue;
          {
            std::lock_guard<std::mutex> g(mu);
            requests.push_back({int(i), from.Port});
          }
          if (from.Port != silentFor) SendTo(fds[i], XorOnlyResponse(request.substr(8), from), from);
        }
      }
    });
    return true;
  }
  // The servers asked from the port, in order.
  std::vector<int> AskedFrom(uint32_t source) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<int> asked;
    for (auto& [server, from] : requests)
      if (from == source) asked.push_back(server);
    return asked;
  }
  void ForgetRequests() {
    std::lock_guard<std::mutex> g(mu);
    requests.clear();
  }
  ~StunResponders() {
    stop = true;
    if (loop.joinable()) loop.join();
    for (int fd : fds) close(fd);
  }
};

void SendStunServer(KER_T_HANDLE sock, KER_T_HANDLE from, const char* host, int32_t priority, uint32_t port,
                    int32_t rto, int32_t keepAlive) {
  NET_S_STUN_SERVER_CONFIG c{priority, int32_t(port), rto, keepAlive};
  std::string bytes(reinterpret_cast<const char*>(&c), sizeof c);
  bytes += host;
  bytes += '\0';
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_UPDATE_STUN_SERVER_IND, 256);
  KerMessAddIe(&m, bytes.data(), NET_IE_STUN_SERVER_CONFIG, uint32_t(bytes.size()));
  KerMessSendFrom(m, sock, from);
}

TEST_F(SockProvider, ResolvedStunServersAreUsedInPriorityOrderAndAnAddressDroppedFromTheAnswerLeavesTheList) {
  // "stun.test" has three addresses (priorities 7000-7002), "other.test" one (8000).
  std::mutex dnsLock;
  std::vector<std::string> stunAddrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  SetDnsStub([&](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_DNS && m->Id == NET_MESS_DNS_RESOLVE_REQ) {
      auto* q = static_cast<NET_S_DNS_QUERY*>(KerMessFindIe(m, NET_IE_DNS_QUERY));
      std::string name = reinterpret_cast<const char*>(q + 1);
      KerMess* a = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_CONF, 512);
      KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
      std::vector<std::string> addrs;
      if (name == "stun.test") {
        std::lock_guard<std::mutex> g(dnsLock);
        addrs = stunAddrs;
      } else if (name == "other.test") {
        addrs = {"127.0.0.4"};
      }
      for (const std::string& ip : addrs) {
        NET_S_DNS_RECORD r{FakeNet::Ip(ip.c_str()), 60};
        KerMessAddIe(&a, &r, NET_IE_DNS_RECORD, sizeof r);
      }
      KerMessSend(a, m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  });
  uint32_t userPort = zrtest::FreeLoopbackPort();
  StunResponders servers;
  servers.silentFor = userPort;  // the user's queries go unanswered: each asks every server in turn
  ASSERT_TRUE(servers.Start(4));
  SendStunServer(sock_, user_.handle, "stun.test", 7, servers.port, 100, 1);
  SendStunServer(sock_, user_.handle, "other.test", 8, servers.port, 100, 1);
  Ep& e = NewEp("Cl", UdpStun("127.0.0.1", userPort));
  StartEp(e);
  ASSERT_TRUE(Wait("Cl:ready"));
  // A query without a server asks the active servers in order, once each with Nr 4.
  auto askOnce = [&] {
    servers.ForgetRequests();
    size_t replies = log_.Count("Cl:stun");
    StunBind(user_, e, NET_S_TCPUDP_ADDR{}, 4);
    EXPECT_TRUE(log_.WaitFor("Cl:stun", replies + 1));
    return servers.AskedFrom(userPort);
  };
  std::vector<int> asked;
  EXPECT_TRUE(Eventually([&] { return (asked = askOnce()) == std::vector<int>{0, 1, 2, 3}; }, strmtest::kWaitMs))
      << asked.size();
  {
    std::lock_guard<std::mutex> g(dnsLock);
    stunAddrs = {"127.0.0.2", "127.0.0.3"};
  }
  // The next resolution, a keep-alive after the last test answer, drops 127.0.0.1.
  EXPECT_TRUE(Eventually([&] { return (asked = askOnce()) == std::vector<int>{1, 2, 3, 1}; }, strmtest::kWaitMs))
      << asked.size();
  // Priority 0 removes a server with its addresses.
  SendStunServer(sock_, user_.handle, "stun.test", 0, servers.port, 100, 1);
  EXPECT_TRUE(Eventually([&] { return (asked = askOnce()) == std::vector<int>{3, 3, 3, 3}; }, strmtest::kWaitMs))
      << asked.size();
}

// ---- ICMP ping ----

// Sends an ICMP_PING control request from the user thread (a peer of "" is looked up by host).
void Ping(Runner& user, Ep& e, const char* peer, int32_t repeat, int32_t timeMs, const char* own = nullptr,
          const char* host = "") {
  user.Run([&] {
    KerMess* m = StrmNewControlReq(256);
    int32_t control = CDRI3_E_NET_UDP_CONTROL_ICMP_PING;
    KerMessAddIe(&m, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
    CDRI3_S_NET_ICMP_PING item{};
    item.Repeat = repeat;
    item.Time = timeMs;
    item.Ttl = -1;
    if (own) item.OwnIpAddr = FakeNet::Ip(own);
    if (peer[0]) item.PeerIpAddr = FakeNet::Ip(peer);
    std::string bytes(reinterpret_cast<const char*>(&item), sizeof item);
    bytes += host;
    bytes += '\0';
    KerMessAddIe(&m, bytes.data(), CDRI3_IE_NET_ICMP_PING, uint32_t(bytes.size()));
    StrmClientSendToProvider(&e.ep.Client, m);
  });
}

// Pings the loopback address of each version from a UDP transport on it: OK after one echo, with
// the TTL of the IPv4 reply.
void PingLoopback(SockProvider* t, Runner& user, std::function<Ep&(const char*, const char*)> newEp,
                  std::function<bool(const std::string&, size_t)> wait) {
  struct Case {
    const char* ip;
    int32_t ttl;
  };
  for (const Case& c : {Case{"127.0.0.1", 64}, Case{"::1", -1}}) {
    SCOPED_TRACE(c.ip);
    Ep& e = newEp((std::string("P") + c.ip).c_str(), c.ip);
    ASSERT_TRUE(wait(e.name + ":ready", 1));
    Ping(user, e, c.ip, 3, 5000);
    ASSERT_TRUE(wait(e.name + ":ping", 1));
    std::lock_guard<std::mutex> g(e.mu);
    EXPECT_EQ(NET_E_RESULT_OK, e.pingReplies[0].Result);
    EXPECT_EQ(1, e.pingReplies[0].Repeat);
    EXPECT_EQ(c.ttl, e.pingReplies[0].Ttl);
    EXPECT_GE(e.pingReplies[0].Time, 0);
    EXPECT_LT(e.pingReplies[0].Time, 5000);
  }
}

TEST_F(SockProvider, APingOfALoopbackAddressAnswersOkWithItsRoundTrip) {
  PingLoopback(
      this, user_,
      [&](const char* name, const char* ip) -> Ep& {
        Ep& e = NewEp(name, Udp(ip, zrtest::FreeLoopbackPort(), 0));
        StartEp(e);
        return e;
      },
      [&](const std::string& what, size_t n) { return Wait(what, n); });
}

// Port unreachables for another program's datagrams to the pinged host (the host is up) end no
// ping: twenty pings of each loopback address during a flood of datagrams to a closed port all
// answer OK.
TEST_F(SockProvider, PortUnreachablesOfOtherTrafficToTheHostEndNoPing) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    NET_S_IP_ADDR addr = FakeNet::Ip(ip);
    bool v6 = addr.Version == NET_E_IP_VERSION_VERSION_6;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage to{};
    socklen_t toLen = 0;
    uint16_t closedPort = uint16_t(zrtest::FreeLoopbackPort());
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(closedPort);
      a->sin6_addr = in6addr_loopback;
      toLen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(closedPort);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      toLen = sizeof *a;
    }
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      char byte = 0;
      while (!stop.load()) {
        sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), toLen);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    Ep& e = NewEp(std::string("U") + ip, Udp(ip, zrtest::FreeLoopbackPort(), 0));
    StartEp(e);
    bool ready = Wait(e.name + ":ready", 1);
    for (size_t i = 1; ready && i <= 20; ++i) {
      Ping(user_, e, ip, 3, 5000);
      if (!Wait(e.name + ":ping", i)) break;
    }
    stop = true;
    flood.join();
    close(fd);
    ASSERT_TRUE(ready);
    std::lock_guard<std::mutex> g(e.mu);
    ASSERT_EQ(20u, e.pingReplies.size());
    for (const auto& r : e.pingReplies) EXPECT_EQ(NET_E_RESULT_OK, r.Result);
  }
}

// Run inside a network namespace of its own without CAP_NET_RAW (below): the pings go through
// ping sockets.
TEST_F(SockProvider, PingInNamespaceWithoutRawSockets) {
  if (!getenv("NET_PING_INNER")) GTEST_SKIP() << "runs inside the namespace test below";
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_LT(raw, 0) << "raw sockets are still allowed";
  PingLoopback(
      this, user_,
      [&](const char* name, const char* ip) -> Ep& {
        Ep& e = NewEp(name, Udp(ip, zrtest::FreeLoopbackPort(), 0));
        StartEp(e);
        return e;
      },
      [&](const std::string& what, size_t n) { return Wait(what, n); });
  // 10.77.0.2 is on the link of a bridge without ports: nothing answers. The ping ends after its
  // last echo's wait with both echoes sent (Repeat counts those sent), or once the system reports
  // the neighbour look-up failed (three tries a second apart, so not before some three seconds
  // after the first echo) with those sent by then: only one when a starved sender was that late
  // with the second. Such an end is asked again of another address nothing answers, up to three
  // times: a ping that never sends its second echo would end so each time.
  Ep& e = NewEp("Far", Udp("127.0.0.1", zrtest::FreeLoopbackPort(), 0));
  StartEp(e);
  ASSERT_TRUE(Wait("Far:ready"));
  const char* silent[] = {"10.77.0.2", "10.77.0.4", "10.77.0.5"};
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(silent[attempt - 1]);
    auto start = std::chrono::steady_clock::now();
    Ping(user_, e, silent[attempt - 1], 2, 300, "10.77.0.1");
    ASSERT_TRUE(Wait("Far:ping", attempt));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2 * 300 - 50));
    std::lock_guard<std::mutex> g(e.mu);
    const auto& reply = e.pingReplies[attempt - 1];
    EXPECT_EQ(NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE, reply.Result);
    if (reply.Repeat == 2) break;
    // Before the neighbour look-up can have failed, only the last echo's wait ends the ping.
    ASSERT_GE(took, std::chrono::milliseconds(2900)) << "the ping ended with " << reply.Repeat << " of 2 echoes sent";
    ASSERT_EQ(1, reply.Repeat);
    EXPECT_LT(attempt, 3u) << "each of three pings ended by the system's report with its second echo unsent";
  }
  // Once the neighbour look-up has failed (three tries a second apart) the system reports the
  // host unreachable through the ping socket's error queue: the ping ends then, long before its
  // twenty echoes a second apart have been sent. The same for IPv6.
  struct Far {
    const char *Name, *Socket, *Peer, *Own;
  };
  for (const Far& f : {Far{"Far4", "127.0.0.1", "10.77.0.3", "10.77.0.1"}, Far{"Far6", "::1", "fd77::3", "fd77::1"}}) {
    SCOPED_TRACE(f.Peer);
    Ep& far = NewEp(f.Name, Udp(f.Socket, zrtest::FreeLoopbackPort(), 0));
    StartEp(far);
    ASSERT_TRUE(Wait(far.name + ":ready"));
    Ping(user_, far, f.Peer, 20, 1000, f.Own);
    ASSERT_TRUE(log_.WaitFor(far.name + ":ping", 1, 30000));
    std::lock_guard<std::mutex> g(far.mu);
    EXPECT_EQ(NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE, far.pingReplies[0].Result);
    EXPECT_LT(far.pingReplies[0].Repeat, 20);
  }
}

TEST(SockProviderPing, WithoutRawSocketsPingsGoThroughPingSocketsAndAnUnansweredPeerIsNotReachable) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  if (system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "network namespaces cannot be made here";
  std::string inner = std::string("NET_PING_INNER=1 exec setpriv --bounding-set=-net_raw --inh-caps=-net_raw ") + self +
                      " --gtest_filter=SockProvider.PingInNamespaceWithoutRawSockets";
  std::string cmd =
      "unshare -n sh -c 'ip link set lo up && ip link add d0 type bridge && ip link set d0 up && "
      "ip addr add 10.77.0.1/24 dev d0 && ip addr add fd77::1/64 dev d0 nodad && echo \"0 2147483647\" > /proc/sys/net/ipv4/ping_group_range && " +
      inner + "' > /tmp/net-ping-inner.$$.log 2>&1; r=$?; cat /tmp/net-ping-inner.$$.log; rm -f /tmp/net-ping-inner.$$.log; exit $r";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, out);
  std::string text;
  char buf[4096];
  for (size_t k; (k = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, k);
  int status = pclose(out);
  EXPECT_EQ(0, status) << text;
  EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test")) << text;
}

TEST_F(SockProvider, AStunInquirySocketIsEnabledWithItsMappedAddressOrFailsNotMapped) {
  // Without a working server the activation fails after Nr × Rto.
  Ep& lonely = NewEp("Lonely", Udp("127.0.0.1", zrtest::FreeLoopbackPort(), NET_UDP_F_STUN_INQUIRY));
  StartEp(lonely);
  ASSERT_TRUE(Wait("Lonely:error:" + std::to_string(NET_E_RESULT_LOCAL_ADDR_NOT_MAPPED)));
  SetDnsStub([](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_DNS && m->Id == NET_MESS_DNS_RESOLVE_REQ) {
      KerMess* a = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_CONF, 256);
      KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
      NET_S_DNS_RECORD r{FakeNet::Ip("127.0.0.1"), 60};
      KerMessAddIe(&a, &r, NET_IE_DNS_RECORD, sizeof r);
      KerMessSend(a, m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  });
  StunResponders servers;
  ASSERT_TRUE(servers.Start(1));
  SendStunServer(sock_, user_.handle, "stun.test", 1, servers.port, 100, -1);  // used untested
  // Once a query without a server gets an answer, the server is in the list.
  Ep& probe = NewEp("Probe", UdpStun("127.0.0.1", zrtest::FreeLoopbackPort()));
  StartEp(probe);
  ASSERT_TRUE(Wait("Probe:ready"));
  ASSERT_TRUE(Eventually([&] {
    size_t n = log_.Count("Probe:stun");
    StunBind(user_, probe, NET_S_TCPUDP_ADDR{}, 1);
    EXPECT_TRUE(log_.WaitFor("Probe:stun", n + 1));
    std::lock_guard<std::mutex> g(probe.mu);
    return probe.stunReplies.back().MappedAddr.Ip.Version == 4;
  }, strmtest::kWaitMs));
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Inq", Udp("127.0.0.1", port, NET_UDP_F_STUN_INQUIRY));
  StartEp(e);
  ASSERT_TRUE(Wait("Inq:enabled"));
  std::lock_guard<std::mutex> g(e.mu);
  NET_S_TCPUDP_ADDR expected = At("127.0.0.1", port);
  EXPECT_EQ(0, NetAddrCompare(&expected.Ip, &e.udpProps.MappedAddr.Ip));
  EXPECT_EQ(port, e.udpProps.MappedAddr.Port);
  EXPECT_EQ(port, e.udpProps.SrcAddr.Port);
}

TEST_F(SockProvider, StunServersAndPingPeersAreLookedUpByNameAndAnUnknownPeerIsNotReachable) {
  SetDnsStub([](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_DNS && m->Id == NET_MESS_DNS_RESOLVE_REQ) {
      auto* q = static_cast<NET_S_DNS_QUERY*>(KerMessFindIe(m, NET_IE_DNS_QUERY));
      KerMess* a = NetDnsMessAlloc(NET_MESS_DNS_RESOLVE_CONF, 256);
      KerMessAddIeCopy(&a, KerMessFindIe(m, IE_REFERENCE));
      if (std::string(reinterpret_cast<const char*>(q + 1)) == "loop.test") {
        NET_S_DNS_RECORD r{FakeNet::Ip("127.0.0.1"), 60};
        KerMessAddIe(&a, &r, NET_IE_DNS_RECORD, sizeof r);
      }
      KerMessSend(a, m->SrcHandle);
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  });
  StunResponders servers;
  ASSERT_TRUE(servers.Start(1));
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Named", UdpStun("127.0.0.1", port));
  StartEp(e);
  ASSERT_TRUE(Wait("Named:ready"));
  NET_S_TCPUDP_ADDR named{};
  named.Port = servers.port;  // the port of the named server
  StunBind(user_, e, named, -1, -1, "loop.test");
  ASSERT_TRUE(Wait("Named:stun"));
  Ping(user_, e, "", 3, 5000, nullptr, "loop.test");
  ASSERT_TRUE(Wait("Named:ping"));
  // A name without an address: the ping goes on without a peer; Repeat 0 sends one echo.
  Ping(user_, e, "", 0, 200, nullptr, "nowhere.test");
  ASSERT_TRUE(Wait("Named:ping", 2));
  std::lock_guard<std::mutex> g(e.mu);
  EXPECT_EQ(port, e.stunReplies[0].MappedAddr.Port);
  EXPECT_EQ(NET_E_RESULT_OK, e.pingReplies[0].Result);
  EXPECT_EQ(64, e.pingReplies[0].Ttl);
  EXPECT_EQ(NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE, e.pingReplies[1].Result);
  EXPECT_EQ(1, e.pingReplies[1].Repeat);
  EXPECT_EQ(0u, e.pingReplies[1].PeerIpAddr.Version);
}

TEST_F(SockProvider, AStunQueryWithAKeepAliveAsksAgainAfterItButReportsOnlyItsFirstResult) {
  StunResponders servers;
  ASSERT_TRUE(servers.Start(1));
  uint32_t port = zrtest::FreeLoopbackPort();
  Ep& e = NewEp("Ka", UdpStun("127.0.0.1", port));
  StartEp(e);
  ASSERT_TRUE(Wait("Ka:ready"));
  StunBind(user_, e, At("127.0.0.1", servers.port), -1, 1);  // keep-alive 1 s
  ASSERT_TRUE(Wait("Ka:stun"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return servers.AskedFrom(port).size() >= 2; }, strmtest::kWaitMs));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_TRUE(Eventually([&] { return servers.AskedFrom(port).size() >= 3; }, strmtest::kWaitMs));
  EXPECT_EQ(1u, log_.Count("Ka:stun"));
}

}  // namespace
