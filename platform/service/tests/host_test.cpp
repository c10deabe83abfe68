/*
 * Checks ServiceHost from inside the test process: signals raised here must come out of wait() as
 * control requests, and progress reports must arrive as datagrams on a Unix socket. Each test
 * opens its own host after preparing what that host depends on.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/service/service.h"

namespace tarv::platform::service {
namespace {

using namespace std::chrono_literals;

TEST(ServiceHost, TurnsSignalsIntoControlRequests) {
  auto host = ServiceHost::open();
  ASSERT_TRUE(host.ok()) << host.error().message;
  struct Case {
    int signal;
    Control control;
  };
  // open() has to come before the first raise, because the default action of these four signals
  // ends the process.
  for (auto [sig, control] : {Case{SIGUSR1, Control::pause}, Case{SIGUSR2, Control::resume},
                              Case{SIGTERM, Control::stop}, Case{SIGINT, Control::stop}}) {
    ::raise(sig);
    auto got = host->wait(1s);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value()) << sig;
    EXPECT_EQ(**got, control) << sig;
  }
  // Each signal yields one request, so nothing is left over and the wait runs out as a success
  // without a value.
  auto none = host->wait(20ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ServiceHost, ReportsProgressToTheNotifySocket) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tarv-notify-" + std::to_string(::getpid())))
                         .string();
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

  auto host = ServiceHost::open();
  ASSERT_TRUE(host.ok());
  auto receive = [&] {
    char buffer[256] = {};
    // One recv takes one datagram, so the two lines of "READY=1\nSTATUS=running" must be sent
    // together.
    ssize_t n = ::recv(sock, buffer, sizeof buffer - 1, 0);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  };
  host->report_running();
  EXPECT_EQ(receive(), "READY=1\nSTATUS=running");
  host->report_paused();
  EXPECT_EQ(receive(), "STATUS=paused");
  host->report_stopping();
  EXPECT_EQ(receive(), "STOPPING=1\nSTATUS=stopping");

  ::unsetenv("NOTIFY_SOCKET");
  ::close(sock);
  ::unlink(path.c_str());
  EXPECT_FALSE(ServiceHost::started_by_service_manager());
}

}  // namespace
}  // namespace tarv::platform::service
