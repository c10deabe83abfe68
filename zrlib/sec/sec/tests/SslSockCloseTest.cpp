// The close of a TLS socket connection whose peer does not read: its close_notify waits for room
// in the socket without holding up the other sockets of its waiter, reaches a peer that reads
// again, and leaves no descriptor behind.
#include <dirent.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <string>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sec/sec/SslSock.h"
#include "zrlib/sec/sec/tests/FltFixture.h"

namespace {

using namespace flttest;
using sectest::TempDir;

// The open descriptors of the process and what each one is ("socket:[inode]",
// "anon_inode:[eventfd]", ...), without the one that reads the directory.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> open;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return open;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
    char target[256];
    ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    open[atoi(e->d_name)] = n > 0 ? std::string(target, size_t(n)) : "?";
  }
  closedir(d);
  return open;
}

// The family and type of a socket descriptor; false for any other descriptor.
bool SocketKind(int fd, int* family, int* type) {
  socklen_t n = sizeof *family;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, family, &n) != 0) return false;
  n = sizeof *type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, type, &n) == 0;
}

// A socket's family and type, its ports and, for TCP, its state (the numbers of netinet/tcp.h).
std::string SocketText(int fd) {
  int family = 0, type = 0;
  if (!SocketKind(fd, &family, &type)) return "";
  std::string text = " (family " + std::to_string(family) + " type " + std::to_string(type);
  if (family == AF_INET) {
    sockaddr_in own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    text += " port " + std::to_string(ntohs(own.sin_port)) + "->" + std::to_string(ntohs(peer.sin_port));
    tcp_info info{};
    socklen_t n = sizeof info;
    if (type == SOCK_STREAM && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) == 0)
      text += " state " + std::to_string(info.tcpi_state);
  }
  return text + ")";
}

// Whether this host makes IPv6 sockets (the provider's endpoint has one socket per IP version).
bool HostHasIpv6() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The UDP sockets of the process, of both IP versions.
int UdpSockets() {
  int n = 0;
  for (const auto& [fd, target] : OpenDescriptors()) {
    int family = 0, type = 0;
    if (target.rfind("socket:", 0) == 0 && SocketKind(fd, &family, &type))
      n += (family == AF_INET || family == AF_INET6) && type == SOCK_DGRAM;
  }
  return n;
}

// The descriptors open now that were not in `before`, each as "fd=target", for a failure message.
std::string Added(const std::map<int, std::string>& before) {
  std::string added;
  for (const auto& [fd, target] : OpenDescriptors())
    if (auto b = before.find(fd); b == before.end() || b->second != target)
      added += " " + std::to_string(fd) + "=" + target + SocketText(fd);
  return added.empty() ? " none" : added;
}

// A TLS client of the test's own on a loopback socket, without verification.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Close(); }

  // A small receive buffer keeps what a peer that stops reading leaves in the socket small.
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int buffer = 64 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  // Writes `bytes` to an echoing server without reading its answers. false when the connection
  // took them not all.
  bool Flood(size_t bytes) {
    const std::string chunk(16384, 'x');
    for (size_t total = 0; total < bytes;) {
      int r = SSL_write(ssl_, chunk.data(), int(std::min(chunk.size(), bytes - total)));
      if (r <= 0) return false;
      total += size_t(r);
    }
    return true;
  }
  // One line there and its echo back (all that was read up to the line end).
  std::string RoundTrip(const std::string& line) {
    if (SSL_write(ssl_, line.data(), int(line.size())) != int(line.size())) return "write failed";
    std::string back;
    char buffer[4096];
    while (back.empty() || back.back() != '\n') {
      int r = SSL_read(ssl_, buffer, sizeof buffer);
      if (r <= 0) return back + " (read failed)";
      back.append(buffer, size_t(r));
    }
    return back;
  }
  // Reads until the session ends: SSL_ERROR_ZERO_RETURN when it ended with a close_notify.
  int ReadToEnd() {
    char buffer[16384];
    for (;;) {
      int r = SSL_read(ssl_, buffer, sizeof buffer);
      if (r <= 0) return SSL_get_error(ssl_, r);
    }
  }
  void Close() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
    ERR_clear_error();
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

class SslSockCloseTest : public FltTest {
 protected:
  // A loaded machine may take longer than the product's 250 ms for a round trip or for a peer to
  // read again; the order of events the tests check does not depend on the limit.
  void SetUp() override {
    FltTest::SetUp();
    savedFlushMs_ = SslSockSetCloseFlushMs(5000);
  }
  void TearDown() override {
    FltTest::TearDown();
    SslSockSetCloseFlushMs(savedFlushMs_);
  }
  int savedFlushMs_ = 250;
  int port_ = 0;
  std::vector<TlsEp*> children_;  // "Sk1", "Sk2", ... in the order the connections came

  // A TLS socket server on loopback whose connections echo.
  void StartServer() {
    port_ = zrtest::FreeLoopbackPort();
    const int port = port_;
    TlsEp& server = NewEp("SkSrv", TlsSocketServerBuild(port));
    server.acceptChild = [this](KerMess*) {
      StrmClient* c = NewChild("Sk" + std::to_string(children_.size() + 1), true, false, true);
      children_.push_back(eps_.back().get());
      return c;
    };
    StartEp(server);
    ASSERT_TRUE(Wait("SkSrv:enabled"));
  }
  // A peer connected and served by the next child, with one round trip made.
  void ConnectPeer(Peer& peer, const std::string& child) {
    ASSERT_TRUE(peer.Connect(port_));
    ASSERT_TRUE(Wait(child + ":enabled"));
    ASSERT_EQ("hello\n", peer.RoundTrip("hello\n"));
  }
  // The peer of the child sends more than the sockets hold while it reads nothing, and the child
  // has read all of it: the child's echo is blocked in a full socket, and nothing is left unread
  // on its side (a close with unread bytes would reset the connection).
  void FillTowardsPeer(Peer& peer, TlsEp& child) {
    constexpr size_t kBytes = 8u << 20;
    ASSERT_TRUE(peer.Flood(kBytes));
    ASSERT_TRUE(Eventually([&] { return child.Received().size() == kBytes + 6; }, strmtest::kWaitMs))
        << child.Received().size();
  }
  // The descriptors a test compares with at its end, once the start of the fixture has settled:
  // the socket provider opens its own UDP endpoint (a socket of each IP version, on a waiter of its
  // own) only after it has reported ready, and a loaded machine may open it after the test's
  // server is up, long after the descriptors were counted.
  std::map<int, std::string> DescriptorsOnceStarted() {
    const int families = 1 + HostHasIpv6();
    EXPECT_TRUE(Eventually([&] { return UdpSockets() == families; }, strmtest::kWaitMs))
        << UdpSockets() << " UDP sockets of " << families << ": the provider's own endpoint is not open";
    return OpenDescriptors();
  }
  // The events of the log other than data, in their order.
  std::string Steps() {
    std::string steps;
    for (const std::string& e : log_.Snapshot())
      if (e.find(":data") == std::string::npos) steps += e + " ";
    return steps;
  }
  size_t Position(const std::string& event) {
    std::vector<std::string> events = log_.Snapshot();
    return size_t(std::find(events.begin(), events.end(), event) - events.begin());
  }
};

// The first peer never reads, so its connection's close_notify finds the socket full and waits
// its time out. Meanwhile the second connection, on the same waiter, keeps answering.
TEST_F(SslSockCloseTest, AClosingConnectionWhosePeerDoesNotReadHoldsUpNoOtherConnection) {
  StartServer();
  const std::map<int, std::string> descriptors = DescriptorsOnceStarted();
  {
    Peer stalled, busy;
    ConnectPeer(stalled, "Sk1");
    ConnectPeer(busy, "Sk2");
    FillTowardsPeer(stalled, *children_[0]);
    StopEp(*children_[0]);
    EXPECT_EQ("while the first one closes\n", busy.RoundTrip("while the first one closes\n"));
    log_.Add("busy:echo");
    ASSERT_TRUE(Wait("Sk1:closed"));
    EXPECT_LT(Position("busy:echo"), Position("Sk1:disabled")) << Steps();
    // The second connection's own close finds room at once: its peer reads a clean end.
    StopEp(*children_[1]);
    EXPECT_EQ(SSL_ERROR_ZERO_RETURN, busy.ReadToEnd());
    ASSERT_TRUE(Wait("Sk2:closed"));
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors().size() == descriptors.size(); }))
      << "open beyond those before:" << Added(descriptors);
}

// A peer that reads again while the close_notify waits for room gets it after the data still on
// its way: the session ends cleanly, not truncated.
TEST_F(SslSockCloseTest, APeerThatReadsAgainWhileTheCloseWaitsGetsTheCloseNotify) {
  StartServer();
  const std::map<int, std::string> descriptors = DescriptorsOnceStarted();
  {
    Peer late;
    ConnectPeer(late, "Sk1");
    FillTowardsPeer(late, *children_[0]);
    StopEp(*children_[0]);
    EXPECT_EQ(SSL_ERROR_ZERO_RETURN, late.ReadToEnd());
    ASSERT_TRUE(Wait("Sk1:closed"));
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors().size() == descriptors.size(); }))
      << "open beyond those before:" << Added(descriptors);
}

}  // namespace
