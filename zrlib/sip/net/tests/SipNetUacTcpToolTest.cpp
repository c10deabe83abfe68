// Client transactions on TCP links of the port's own: zr-sip-net --uac .../tcp against a listening
// socket of the test. The stream carries each request once; an INVITE's non-2xx answer is
// acknowledged on the same connection; no answer ends in 408 at 64 x T1, no connection in 503.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

namespace {


struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int conn = -1;
  uint16_t port = 0;
  std::string pending;
  Listener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 4);
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    port = ntohs(sa.sin_port);
  }
  ~Listener() {
    if (conn >= 0) close(conn);
    close(fd);
  }
  bool Accept(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    conn = accept(fd, nullptr, nullptr);
    return conn >= 0;
  }
  // The next message head (the tool's requests carry no body), or empty after ms or at the end.
  std::string Recv(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pending.find("\r\n\r\n") == std::string::npos) {
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                  .count());
      pollfd p{conn, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return {};
      char buf[4096];
      ssize_t r = read(conn, buf, sizeof buf);
      if (r <= 0) return {};
      pending.append(buf, size_t(r));
    }
    size_t at = pending.find("\r\n\r\n") + 4;
    std::string m = pending.substr(0, at);
    pending.erase(0, at);
    return m;
  }
  void Answer(const std::string& request, const std::string& status) {
    auto h = [&](const char* name) {
      std::smatch s;
      std::regex_search(request, s, std::regex(std::string("\r\n") + name + ": ([^\r]*)"));
      return s.size() > 1 ? s[1].str() : std::string();
    };
    std::string r = "SIP/2.0 " + status + "\r\nVia: " + h("Via") + "\r\nFrom: " + h("From") +
                    "\r\nTo: " + h("To") + ";tag=peer\r\nCall-ID: " + h("Call-ID") +
                    "\r\nCSeq: " + h("CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    (void)!send(conn, r.data(), r.size(), MSG_NOSIGNAL);
  }
};

class UacTcp : public ::testing::Test {
 protected:
  sipnettool::ToolProcess tool_;
  void Start(const std::string& uac) {
    std::string p = std::to_string(zrtest::FreeLoopbackPort());
    std::string line =
        tool_.Start({"--bind", "127.0.0.1", "--udp", p, "--tcp", p, "--t1", "50", "--uac", uac});
    ASSERT_EQ(0u, line.find("ready")) << line;
  }
  void TearDown() override { tool_.Stop(); }
};

TEST_F(UacTcp, AnInviteGoesOnceAndItsBusyIsAcknowledgedOnTheConnection) {
  Listener peer;
  ASSERT_NO_FATAL_FAILURE(Start("INVITE@127.0.0.1:" + std::to_string(peer.port) + "/tcp"));
  ASSERT_TRUE(peer.Accept(10000));
  std::string invite = peer.Recv(10000);
  ASSERT_EQ(0u, invite.find("INVITE sip:")) << invite;
  EXPECT_NE(std::string::npos, invite.find("\r\nVia: SIP/2.0/TCP 127.0.0.1:")) << invite;
  // A / E would have repeated it after 50 ms on UDP; the stream carries it once (B still runs).
  EXPECT_EQ("", peer.Recv(500));
  peer.Answer(invite, "486 Busy Here");
  EXPECT_EQ("uac INVITE 486", tool_.Line(10000));
  std::string ack = peer.Recv(10000);
  EXPECT_EQ(0u, ack.find("ACK sip:")) << ack;
  EXPECT_NE(std::string::npos, ack.find("To: <sip:svc@127.0.0.1:" + std::to_string(peer.port) + ">;tag=peer"))
      << ack;
}

TEST_F(UacTcp, UnansweredOptionsEndsWith408AndARefusedConnectionWith503) {
  Listener peer;
  ASSERT_NO_FATAL_FAILURE(Start("OPTIONS@127.0.0.1:" + std::to_string(peer.port) + "/tcp"));
  ASSERT_TRUE(peer.Accept(10000));
  EXPECT_EQ(0u, peer.Recv(10000).find("OPTIONS sip:"));
  EXPECT_EQ("uac OPTIONS 408", tool_.Line(20000));  // F at 64 x 50 ms
  EXPECT_EQ("", peer.Recv(100));                    // and nothing was sent again
  tool_.Stop();

  uint16_t closed = zrtest::FreeLoopbackPort();  // nothing listens there
  ASSERT_NO_FATAL_FAILURE(Start("OPTIONS@127.0.0.1:" + std::to_string(closed) + "/tcp"));
  EXPECT_EQ("uac OPTIONS 503", tool_.Line(20000));
}

}  // namespace
