// zr-sip-net run with a port whose links name a public address: the fixed mapping of the network
// layer (--public-map) for UDP and TCP, and the address a STUN server (a small Binding responder
// of the test, RFC 5389) reports for UDP. The tool's --uac request shows it in its Via and From;
// a request naming the public address is ours, as one naming the bound address still is.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <sched.h>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

namespace {


// Outside the loopback network, so that the switch asks STUN for its address (a peer on the local
// address's own network reaches it as it is).
constexpr const char* kFarPeer = "198.18.0.1";

int Bound(int type, uint16_t* port, const char* ip = "127.0.0.1") {
  int fd = socket(AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  *port = ntohs(sa.sin_port);
  return fd;
}

std::string Header(const std::string& m, const char* name) {
  std::smatch s;
  std::regex_search(m, s, std::regex(std::string("\r\n") + name + ": ([^\r]*)"));
  return s.size() > 1 ? s[1].str() : std::string();
}

std::string Ok(const std::string& request) {
  return "SIP/2.0 200 OK\r\nVia: " + Header(request, "Via") + "\r\nFrom: " + Header(request, "From") +
         "\r\nTo: " + Header(request, "To") + ";tag=peer\r\nCall-ID: " + Header(request, "Call-ID") +
         "\r\nCSeq: " + Header(request, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
}

// Answers every Binding request with XOR-MAPPED-ADDRESS 203.0.113.9:40001 and counts them.
struct StunServer {
  uint16_t port = 0;
  int fd = -1;
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  StunServer() {
    fd = Bound(SOCK_DGRAM, &port);
    thread = std::thread([this] { Serve(); });
  }
  ~StunServer() {
    stop = true;
    thread.join();
    close(fd);
  }
  void Serve() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t in[548];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      ssize_t r = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &n);
      // A Binding request: type 0x0001, the magic cookie 0x2112A442.
      if (r < 20 || in[0] != 0 || in[1] != 1 || in[4] != 0x21 || in[5] != 0x12 || in[6] != 0xA4 ||
          in[7] != 0x42)
        continue;
      requests++;
      uint8_t out[32] = {0x01, 0x01, 0, 12};
      memcpy(out + 4, in + 4, 16);  // cookie and transaction id
      const uint8_t ip[4] = {203, 0, 113, 9};
      const uint16_t mapped = 40001;
      uint8_t* a = out + 20;
      a[0] = 0x00, a[1] = 0x20, a[2] = 0, a[3] = 8;  // XOR-MAPPED-ADDRESS, 8 bytes
      a[4] = 0, a[5] = 1;                            // IPv4
      a[6] = uint8_t((mapped >> 8) ^ 0x21), a[7] = uint8_t((mapped & 0xff) ^ 0x12);
      for (int i = 0; i < 4; ++i) a[8 + i] = ip[i] ^ out[4 + i];
      sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }
};

// A UDP peer: the next datagram, and an answer back to its sender.
struct UdpPeer {
  explicit UdpPeer(const char* ip = "127.0.0.1") : fd(Bound(SOCK_DGRAM, &port, ip)) {}
  uint16_t port = 0;
  int fd;
  sockaddr_in from{};
  ~UdpPeer() { close(fd); }
  std::string Recv(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[8192];
    socklen_t n = sizeof from;
    ssize_t r = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    return std::string(buf, size_t(std::max<ssize_t>(r, 0)));
  }
  void Send(const std::string& m) {
    sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  void SendTo(uint16_t to, const std::string& m) {
    from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(to);
    Send(m);
  }
};

// A TCP peer: one accepted connection and what comes over it.
struct TcpPeer {
  uint16_t port = 0;
  int fd = Bound(SOCK_STREAM, &port);
  int conn = -1;
  TcpPeer() { listen(fd, 4); }
  ~TcpPeer() {
    if (conn >= 0) close(conn);
    close(fd);
  }
  std::string Recv(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (conn < 0 && poll(&p, 1, ms) == 1) conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return "";
    std::string m;
    pollfd q{conn, POLLIN, 0};
    while (m.find("\r\n\r\n") == std::string::npos && poll(&q, 1, ms) == 1) {
      char buf[4096];
      ssize_t r = recv(conn, buf, sizeof buf, 0);
      if (r <= 0) break;
      m.append(buf, size_t(r));
    }
    return m;
  }
  void Send(const std::string& m) { (void)!send(conn, m.data(), m.size(), MSG_NOSIGNAL); }
};

class PublicAddr : public ::testing::Test {
 protected:
  sipnettool::ToolProcess tool_;
  std::string file_;
  uint16_t sip_ = 0;
  void SetUp() override {
    char pattern[] = "/tmp/sip-net-pub-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    file_ = pattern;
    sip_ = zrtest::FreeLoopbackPort();
    ASSERT_NE(0, sip_);
  }
  void TearDown() override {
    tool_.Stop();
    unlink(file_.c_str());
  }
  void Start(const std::string& config, std::vector<std::string> args) {
    std::ofstream(file_) << "udp=" << sip_ << "\ntcp=" << sip_ << "\n" << config;
    std::vector<std::string> all{"--bind", "127.0.0.1", "--config", file_};
    all.insert(all.end(), args.begin(), args.end());
    std::string line = tool_.Start(all);
    ASSERT_EQ(0u, line.find("ready")) << line;
  }
  std::string Map(const char* proto, const char* pub) {
    return "127.0.0.1:" + std::to_string(sip_) + "/" + proto + "=" + pub;
  }
};

TEST_F(PublicAddr, FixedMappingsNameThePublicAddressOfEachTransport) {
  UdpPeer udp;
  ASSERT_NO_FATAL_FAILURE(
      Start("udp-mode=fixed\ntcp-mode=fixed\n",
            {"--public-map", Map("udp", "198.51.100.7:7000"), "--public-map", Map("tcp", "198.51.100.7:7001"),
             "--uac", "OPTIONS@127.0.0.1:" + std::to_string(udp.port)}));
  std::string req = udp.Recv(10000);
  ASSERT_EQ(0u, req.find("OPTIONS sip:")) << req;
  EXPECT_EQ(0u, Header(req, "Via").find("SIP/2.0/UDP 198.51.100.7:7000;")) << req;
  EXPECT_NE(std::string::npos, Header(req, "From").find("@198.51.100.7:7000")) << req;
  udp.Send(Ok(req));
  EXPECT_EQ("uac OPTIONS 200", tool_.Line(10000));
  tool_.Stop();

  TcpPeer tcp;
  ASSERT_NO_FATAL_FAILURE(
      Start("tcp-mode=fixed\n", {"--public-map", Map("tcp", "198.51.100.7:7001"), "--uac",
                                 "OPTIONS@127.0.0.1:" + std::to_string(tcp.port) + "/tcp"}));
  req = tcp.Recv(10000);
  ASSERT_EQ(0u, req.find("OPTIONS sip:")) << req;
  EXPECT_EQ(0u, Header(req, "Via").find("SIP/2.0/TCP 198.51.100.7:7001;")) << req;
  tcp.Send(Ok(req));
  EXPECT_EQ("uac OPTIONS 200", tool_.Line(10000));
}

// Without a mapping of its address the link keeps its own; the UDP mode is fixed, TCP none.
TEST_F(PublicAddr, WithoutAMappingTheLinkNamesItsOwnAddress) {
  UdpPeer udp;
  ASSERT_NO_FATAL_FAILURE(
      Start("udp-mode=fixed\n", {"--public-map", "127.0.0.1:1/udp=198.51.100.7:7000", "--uac",
                                 "OPTIONS@127.0.0.1:" + std::to_string(udp.port)}));
  std::string req = udp.Recv(10000);
  EXPECT_EQ(0u, Header(req, "Via").find("SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_) + ";")) << req;
}

// The far peer needs an address of its own: the test runs in a network namespace of its own
// (loopback up, the peer's address on it), which takes root.
TEST_F(PublicAddr, StunTellsUdpLinksTheirAddressAndRequestsNamingItAreOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
  ASSERT_EQ(0, system((std::string("ip link set lo up && ip addr add ") + kFarPeer + "/32 dev lo").c_str()));
  sip_ = zrtest::FreeLoopbackPort();
  StunServer stun;
  UdpPeer udp(kFarPeer);
  ASSERT_NO_FATAL_FAILURE(
      Start("udp-mode=stun\nstun-server=127.0.0.1:" + std::to_string(stun.port) + "\n",
            {"--uac", std::string("OPTIONS@") + kFarPeer + ":" + std::to_string(udp.port)}));
  std::string req = udp.Recv(10000);
  ASSERT_EQ(0u, req.find("OPTIONS sip:")) << req;
  EXPECT_EQ(0u, Header(req, "Via").find("SIP/2.0/UDP 203.0.113.9:40001;")) << req;
  EXPECT_NE(std::string::npos, Header(req, "From").find("@203.0.113.9:40001")) << req;
  EXPECT_GE(stun.requests.load(), 1);
  udp.Send(Ok(req));
  EXPECT_EQ("uac OPTIONS 200", tool_.Line(10000));

  // A peer's requests to the public address and to the bound one are both answered (not 404).
  for (const char* host : {"203.0.113.9", "127.0.0.1"}) {
    UdpPeer peer(kFarPeer);
    std::string to = std::string("sip:svc@") + host;
    peer.SendTo(sip_, "OPTIONS " + to + " SIP/2.0\r\nVia: SIP/2.0/UDP " + kFarPeer + ":" +
                          std::to_string(peer.port) + ";branch=z9hG4bK-pub-" + host +
                          "\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\nTo: <" + to + ">\r\nCall-ID: pub-" + host +
                          "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    std::string answer = peer.Recv(10000);
    EXPECT_EQ(0u, answer.find("SIP/2.0 200 OK\r\n")) << host << ": " << answer;
  }
}

}  // namespace
