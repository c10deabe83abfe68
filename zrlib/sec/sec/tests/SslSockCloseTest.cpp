// The close of a TLS socket connection whose peer does not read: its close_notify waits for room
// in the socket without holding up the other sockets of its waiter, reaches a peer that reads
// again, and leaves no descriptor behind.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "zrlib/sec/sec/SslSock.h"
#include "zrlib/sec/sec/tests/FltFixture.h"

namespace {

using namespace flttest;
using sectest::TempDir;

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory being read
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
    port_ = FreePort();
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
  const int descriptors = OpenDescriptors();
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
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

// A peer that reads again while the close_notify waits for room gets it after the data still on
// its way: the session ends cleanly, not truncated.
TEST_F(SslSockCloseTest, APeerThatReadsAgainWhileTheCloseWaitsGetsTheCloseNotify) {
  StartServer();
  const int descriptors = OpenDescriptors();
  {
    Peer late;
    ConnectPeer(late, "Sk1");
    FillTowardsPeer(late, *children_[0]);
    StopEp(*children_[0]);
    EXPECT_EQ(SSL_ERROR_ZERO_RETURN, late.ReadToEnd());
    ASSERT_TRUE(Wait("Sk1:closed"));
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

}  // namespace
