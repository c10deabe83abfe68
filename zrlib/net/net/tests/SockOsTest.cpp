// Socket steps: error mapping, port read-back, the reuse rule that keeps unicast UDP ports private,
// the bind test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zrlib/net/net/NetSockOs.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

// Runs the socket helpers against real sockets and checks their return values, the errno they
// leave and the address they write back. The tests that bind a socket start from port 0 on
// loopback, so they need no fixed port; the bind stores the chosen port in the address, and later
// steps use it to collide with the socket still open. Failures are read from errno, so a check of
// it must come before another system call can overwrite it.
NET_S_TCPUDP_ADDR Local(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR a{};
  a.Ip = FakeNet::Ip(ip);
  a.Port = port;
  return a;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(SockOs, OsErrorsMapToResults) {
  struct Case {
    int os;
    int32_t result;
  } cases[] = {
      {0, NET_E_RESULT_OK},
      {EADDRINUSE, NET_E_RESULT_LOCAL_ADDR_ALREADY_USED},
      {EADDRNOTAVAIL, NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE},
      {ENETDOWN, NET_E_RESULT_LOCAL_NETWORK_ERROR},
      {ENETUNREACH, NET_E_RESULT_REMOTE_NETWORK_ERROR},
      {ECONNRESET, NET_E_RESULT_REMOTE_HOST_ERROR},
      {ETIMEDOUT, NET_E_RESULT_REMOTE_HOST_ERROR},
      {ECONNREFUSED, NET_E_RESULT_REMOTE_CONN_REFUSED},
      {EMFILE, NET_E_RESULT_LOCAL_HOST_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, NetPvdSockResultOf(c.os)) << c.os;

  // Here -1 stands for not yet known, so both values are filled from errno.
  int32_t result = -1, os = -1;
  errno = ECONNREFUSED;
  NetPvdSockMapError(&result, &os);
  EXPECT_EQ(ECONNREFUSED, os);
  EXPECT_EQ(NET_E_RESULT_REMOTE_CONN_REFUSED, result);
  result = NET_E_RESULT_REMOTE_HOST_CLOSED;  // a given result is kept
  os = 0;
  NetPvdSockMapError(&result, &os);
  EXPECT_EQ(NET_E_RESULT_REMOTE_HOST_CLOSED, result);
}

TEST(SockOs, BindToPortZeroKeepsTheChosenPort) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    NET_S_TCPUDP_ADDR local = Local(ip, 0);
    Fd s{NetPvdSockOpenFd(local.Ip.Version, SOCK_STREAM, IPPROTO_TCP)};
    if (s.fd < 0 && errno == EAFNOSUPPORT) continue;  // no IPv6 on this host
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(0, NetPvdSockBind(s.fd, &local, 1)) << ip;
    EXPECT_NE(0u, local.Port) << ip;
    // The answer 0 means the port cannot be bound, as s still holds it.
    EXPECT_EQ(0, NetPvdSockBindTest(IPPROTO_TCP, &local.Ip, local.Port)) << ip;
  }
}

TEST(SockOs, AUnicastUdpPortCannotBeSharedEvenByASocketAskingForReuse) {
  // With both flags 0 neither protocol asks for reuse; the first socket below binds with that
  // answer.
  EXPECT_EQ(0, NetPvdSockReuseAddress(IPPROTO_UDP, 0, 0));
  EXPECT_EQ(1, NetPvdSockReuseAddress(IPPROTO_UDP, 0, 1));
  EXPECT_EQ(1, NetPvdSockReuseAddress(IPPROTO_TCP, 1, 0));
  EXPECT_EQ(0, NetPvdSockReuseAddress(IPPROTO_TCP, 0, 0));

  NET_S_TCPUDP_ADDR local = Local("127.0.0.1", 0);
  Fd first{NetPvdSockOpenFd(4, SOCK_DGRAM, IPPROTO_UDP)};
  ASSERT_EQ(0, NetPvdSockBind(first.fd, &local, NetPvdSockReuseAddress(IPPROTO_UDP, 0, 0)));

  Fd second{NetPvdSockOpenFd(4, SOCK_DGRAM, IPPROTO_UDP)};
  NET_S_TCPUDP_ADDR same = local;
  EXPECT_EQ(-1, NetPvdSockBind(second.fd, &same, 0));
  EXPECT_EQ(NET_E_RESULT_LOCAL_ADDR_ALREADY_USED, NetPvdSockResultOf(errno));
  // Another program that sets SO_REUSEADDR does not get the port either.
  Fd foreign{socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
  int one = 1;
  // Linux lets UDP sockets share a port through this option only when each of them has set it, and
  // the first has not.
  ASSERT_EQ(0, setsockopt(foreign.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(local.Port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(0, bind(foreign.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  EXPECT_EQ(EADDRINUSE, errno);
  EXPECT_EQ(0, NetPvdSockBindTest(IPPROTO_UDP, &local.Ip, local.Port));
}

TEST(SockOs, BindTestRefusesOtherProtocolsAndVersions) {
  NET_S_IP_ADDR loopback = FakeNet::Ip("127.0.0.1");
  EXPECT_EQ(1, NetPvdSockBindTest(IPPROTO_UDP, &loopback, 0));
  EXPECT_EQ(0, NetPvdSockBindTest(IPPROTO_ICMP, &loopback, 0));
  // A zeroed address has neither version 4 nor 6, so even port 0, which succeeds above, is
  // refused.
  NET_S_IP_ADDR none{};
  EXPECT_EQ(0, NetPvdSockBindTest(IPPROTO_TCP, &none, 0));
}

TEST(SockOs, MessagesOfMoreThanFifteenSegmentsAreSentWhole) {
  // 20 segments "a".."t" of 1 to 20 bytes.
  std::vector<std::string> parts;
  std::vector<iovec> segs;
  std::string expect;
  for (int i = 0; i < 20; i++) parts.push_back(std::string(size_t(i + 1), char('a' + i)));
  for (auto& p : parts) {
    // The segments point into the strings, so parts must be complete first: growing it later could
    // move the short strings' bytes.
    segs.push_back({p.data(), p.size()});
    expect += p;
  }
  for (int datagram : {1, 0}) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, datagram ? SOCK_DGRAM : SOCK_STREAM, 0, sv));
    Fd a{sv[0]}, b{sv[1]};
    std::string got;
    // The socket has room for all of it: a stream call takes 15 segments, the next the other 5.
    int seg = 0, calls = 0;
    while (seg < 20) {
      ssize_t n = NetPvdSockSendGather(a.fd, &segs[size_t(seg)], 20 - seg, nullptr, 0, datagram);
      ASSERT_GT(n, 0);
      calls++;
      // Turns the byte count into whole segments: a stream's first call sends 1 + 2 + ... + 15 =
      // 120 bytes, which moves seg from 0 to 15, and the second sends the other 90. The check
      // inside also keeps the unsigned left from wrapping below zero.
      for (size_t left = size_t(n); left > 0; seg++) {
        ASSERT_LE(segs[size_t(seg)].iov_len, left);  // whole segments only
        left -= segs[size_t(seg)].iov_len;
      }
    }
    EXPECT_EQ(datagram ? 1 : 2, calls);
    char buf[512];
    // A stream keeps no message boundaries, so one read may return any part of the 210 bytes; the
    // loop gathers them until all have come.
    while (got.size() < expect.size()) {
      ssize_t n = recv(b.fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      if (datagram) {
        EXPECT_EQ(expect.size(), size_t(n));  // one datagram, never cut
      }
      got.append(buf, size_t(n));
    }
    EXPECT_EQ(expect, got) << (datagram ? "datagram" : "stream");
  }
}

}  // namespace
