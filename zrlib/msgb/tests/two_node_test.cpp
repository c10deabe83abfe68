// Two node processes on loopback: a channel over a real TCP connection between the socket provider
// and the ZR_MSGB provider of each node; a message round trip between testers of both nodes through
// proxies; kill -9 of one node ends the channel on the other, whose proxies vanish, and the channel
// and proxies come back with a restarted node.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;

uint32_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  close(fd);
  return ntohs(sa.sin_port);
}

// A node process whose stdout lines are collected.
class Node {
 public:
  Node(const char* mode, uint32_t port) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string p = std::to_string(port);
      execl(MSGB_TEST_NODE, MSGB_TEST_NODE, mode, p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[512];
      for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, size_t(r));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
          std::lock_guard<std::mutex> l(mu_);
          lines_.push_back(partial.substr(0, nl));
          cv_.notify_all();
        }
      }
      close(fd);
    });
  }
  ~Node() {
    Kill();
    if (reader_.joinable()) reader_.join();
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Waits for the n-th line that starts with prefix.
  bool WaitFor(const std::string& prefix, size_t n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return CountLocked(prefix) >= n; });
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    return CountLocked(prefix);
  }
  std::string Joined() {
    std::lock_guard<std::mutex> l(mu_);
    std::string s;
    for (auto& x : lines_) s += x + "|";
    return s;
  }

 private:
  size_t CountLocked(const std::string& prefix) {
    size_t k = 0;
    for (auto& x : lines_) k += x.rfind(prefix, 0) == 0;
    return k;
  }
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(MsgbTwoNodes, AMessageRoundTripsThroughProxiesAndAKilledPeerEndsTheChannelUntilItIsBack) {
  const uint32_t port = FreePort();
  auto b = std::make_unique<Node>("--listen", port);
  ASSERT_TRUE(b->WaitFor("ready"));
  Node a("--connect", port);
  // A's port search finds B's tester through a proxy; a message naming A's tester goes to it and
  // the answer names A's tester again, from the proxy.
  ASSERT_TRUE(a.WaitFor("roundtrip ok")) << a.Joined();
  EXPECT_EQ(0u, a.Count("roundtrip bad"));
  EXPECT_TRUE(b->WaitFor("connected")) << b->Joined();

  // B dies without a word: A's transport reports the lost link and the proxy goes with SYSTEM 2.
  b->Kill();
  ASSERT_TRUE(a.WaitFor("msgb-error 7")) << a.Joined();
  ASSERT_TRUE(a.WaitFor("proxy-gone")) << a.Joined();

  // B back on the same port: A connects again, finds the tester again and messages flow.
  b = std::make_unique<Node>("--listen", port);
  ASSERT_TRUE(a.WaitFor("connected", 2)) << a.Joined();
  ASSERT_TRUE(a.WaitFor("roundtrip ok", 2)) << a.Joined();
  EXPECT_EQ(0u, a.Count("roundtrip bad"));
}

}  // namespace
