/*
 * Checks what the sinks produce: exact console text, the event a memory sink keeps, and the
 * datagram that reaches /dev/log. The syslog checks fork a child with its own empty /dev, so the
 * host's log daemon sees nothing; the child reports back through its exit status alone, and the
 * test is skipped where such a /dev cannot be made.
 */
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <sstream>

namespace tarv::platform::eventlog {
namespace {

TEST(EventLog, ConsoleSinkWritesOneLinePerEventWithKindAndId) {
  std::ostringstream out;
  EventLog log("TARV Renovo Agent 1.4.3", std::make_shared<ConsoleSink>(out));
  log.info(1, "starting TARV Renovo Agent 1.4.3 service");
  log.warning(7, "low disk");
  log.error(1, "service failed: boom");
  EXPECT_EQ(out.str(),
            "TARV Renovo Agent 1.4.3.info(1): starting TARV Renovo Agent 1.4.3 service\n"
            "TARV Renovo Agent 1.4.3.warn(7): low disk\n"
            "TARV Renovo Agent 1.4.3.error(1): service failed: boom\n");
}

TEST(EventLog, MemorySinkRecordsSourceSeverityAndId) {
  auto sink = std::make_shared<MemorySink>();
  EventLog log("qov", sink);
  log.error(42, "no database");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0], (Event{"qov", Severity::error, 42, "no database"}));
}

// Runs `check` in a child with a private, empty /dev (a mount namespace of
// its own); the child's exit status: 0 when the check held, 77 when the
// namespace could not be made (not root).
int InPrivateDev(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Making the mounts private first keeps the tmpfs from spreading to the host's /dev.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(77);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal yields 128, so a crash in the sink fails the test instead of
  // passing as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(EventLog, SyslogSinkWritesToTheLogSocketAndDoesNotFailWithoutOne) {
  int withoutDaemon = InPrivateDev([] {
    EventLog("platform-eventlog-test").info(1, "test event");  // returns normally
    return true;
  });
  // Both runs need the same rights, so the first one decides on the skip.
  if (withoutDaemon == 77) GTEST_SKIP() << "needs root for a private /dev";
  EXPECT_EQ(withoutDaemon, 0);

  int withDaemon = InPrivateDev([] {
    // The child plays the log daemon: it must bind the socket before the event is reported, since
    // the sink connects while it writes.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    EventLog("platform-eventlog-test").warning(7, "disk almost full");
    char buffer[512] = {};
    // The datagram is already queued when warning returns; without waiting, a lost event gives an
    // empty line and a failure, not a hang.
    ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    std::string line(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    // Facility daemon (3) and priority warning (4): <28>.
    return line.rfind("<28>", 0) == 0 &&
           line.find("platform-eventlog-test[" + std::to_string(::getpid()) + "]: disk almost full (event id 7)") !=
               std::string::npos;
  });
  EXPECT_EQ(withDaemon, 0);
}

}  // namespace
}  // namespace tarv::platform::eventlog
