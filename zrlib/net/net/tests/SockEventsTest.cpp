// Network events from readiness on real loopback TCP sockets: refused and completed connects,
// accept, a peer close with data left, a reset.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zrlib/net/net/NetSockEvents.h"
#include "zrlib/net/net/NetSockOs.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

// Each test brings a real loopback connection into one state, waits with epoll for its readiness
// bits, passes them with the descriptor to NetPvdSockReadEvents and checks the event record this
// fills. The fixture opens a fresh listener for each test on a port the system picks, and addr
// carries that port to the clients. Descriptors are closed at scope end, so a test that closes one
// early must set its fd to -1, or a reused number could be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

class SockEvents : public ::testing::Test {
 protected:
  Fd listener;
  NET_S_TCPUDP_ADDR addr{};
  void SetUp() override {
    addr.Ip = FakeNet::Ip("127.0.0.1");
    listener.fd = NetPvdSockOpenFd(4, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, NetPvdSockBind(listener.fd, &addr, 1));
    ASSERT_EQ(0, listen(listener.fd, 8));
  }
  // Waits (5 s safety net) until the socket reports one of the wanted events; returns what it reports.
  static uint32_t WaitFor(int fd, uint32_t wanted) {
    Fd ep{epoll_create1(0)};
    epoll_event e{};
    // Epoll reports errors and hang-ups unasked but a peer's half-close only on request, so it is
    // added to every wait; a timeout returns 0.
    e.events = wanted | EPOLLRDHUP;
    epoll_ctl(ep.fd, EPOLL_CTL_ADD, fd, &e);
    epoll_event got{};
    return epoll_wait(ep.fd, &got, 1, 5000) == 1 ? got.events : 0;
  }
  int Connect(NET_S_TCPUDP_ADDR to) {
    int fd = NetPvdSockOpenFd(4, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage sa{};
    socklen_t length = NetTcpUdpAddrToSockAddr(&to, &sa);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), length);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    return fd;
  }
};

TEST_F(SockEvents, ConnectsEndConnectedOrClosedWithTheirError) {
  NET_S_TCPUDP_ADDR closedPort = addr;
  Fd probe{NetPvdSockOpenFd(4, SOCK_STREAM, IPPROTO_TCP)};
  // The copy holds the listener's port; 0 asks for another, which probe keeps occupied so that no
  // one can start listening there.
  closedPort.Port = 0;
  ASSERT_EQ(0, NetPvdSockBind(probe.fd, &closedPort, 0));  // bound, never listening
  Fd refused{Connect(closedPort)};
  NetPvdSockNetEvents ev;
  // The last two flags are 0, 1 for a connect in progress, 1, 0 for the listener, and 0, 0 for an
  // established connection.
  NetPvdSockReadEvents(refused.fd, WaitFor(refused.fd, EPOLLOUT), 0, 1, &ev);
  EXPECT_EQ(0, ev.Connected);
  EXPECT_EQ(1, ev.Closed);
  EXPECT_EQ(ECONNREFUSED, ev.CloseError);

  Fd client{Connect(addr)};
  NetPvdSockReadEvents(client.fd, WaitFor(client.fd, EPOLLOUT), 0, 1, &ev);
  EXPECT_EQ(1, ev.Connected);
  EXPECT_EQ(0, ev.Closed);
  NetPvdSockReadEvents(listener.fd, WaitFor(listener.fd, EPOLLIN), 1, 0, &ev);
  EXPECT_EQ(1, ev.Accept);
}

TEST_F(SockEvents, APeerCloseGivesDataFirstThenADrainedClose) {
  Fd client{Connect(addr)};
  Fd server{accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK)};
  ASSERT_GE(server.fd, 0);
  ASSERT_EQ(2, write(server.fd, "hi", 2));
  close(server.fd);
  server.fd = -1;
  NetPvdSockNetEvents ev;
  NetPvdSockReadEvents(client.fd, WaitFor(client.fd, EPOLLIN), 0, 0, &ev);
  // The bytes and the end of stream can arrive apart, so a first wake for the data alone needs a
  // second wait.
  if (!ev.Closed) NetPvdSockReadEvents(client.fd, WaitFor(client.fd, EPOLLRDHUP), 0, 0, &ev);
  EXPECT_EQ(1, ev.Read);
  EXPECT_EQ(1, ev.Closed);
  EXPECT_EQ(0, ev.CloseError);
  EXPECT_EQ(0, ev.Drained);  // "hi" still waits
  char buf[8];
  ASSERT_EQ(2, read(client.fd, buf, sizeof buf));
  NetPvdSockReadEvents(client.fd, WaitFor(client.fd, EPOLLIN), 0, 0, &ev);
  EXPECT_EQ(1, ev.Closed);
  EXPECT_EQ(1, ev.Drained);
}

TEST_F(SockEvents, AResetClosesWithItsError) {
  Fd client{Connect(addr)};
  Fd server{accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK)};
  ASSERT_GE(server.fd, 0);
  // Lingering with a zero timeout makes close send a reset instead of an orderly end of stream.
  linger hard{1, 0};
  ASSERT_EQ(0, setsockopt(server.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
  close(server.fd);
  server.fd = -1;
  NetPvdSockNetEvents ev;
  NetPvdSockReadEvents(client.fd, WaitFor(client.fd, EPOLLIN), 0, 0, &ev);
  EXPECT_EQ(1, ev.Closed);
  EXPECT_EQ(ECONNRESET, ev.CloseError);
}

}  // namespace
