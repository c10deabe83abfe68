// Two node processes on loopback: a channel over a real TCP connection between the socket provider
// and the ZR_MSGB provider of each node; a message round trip between testers of both nodes through
// proxies, with shared memory of one node read on the other; kill -9 of one node ends the channel on
// the other, whose proxies vanish, and the channel and proxies come back with a restarted node. A
// relay in Python keeps the bytes of the text phase; a raw peer ends channels with bad input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/bus/msgb/tests/NodeProcess.h"
#include "zrlib/core/testsupport/LoopbackPort.h"

namespace {


constexpr int kWaitMs = 20000;

// A node process whose stdout lines are collected.
class Node {
 public:
  Node(const char* mode, uint32_t port) : Node({MSGB_TEST_NODE, mode, std::to_string(port)}) {}
  explicit Node(const std::vector<std::string>& argv) {
    int out;
    pid_ = msgbtest::SpawnNode(argv, &out, false);
    if (pid_ < 0) return;
    reader_ = std::thread([this, fd = out] {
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

// The transparent relay (relay.py, an independent peer) between two ports on loopback; it keeps the
// bytes of each direction of each connection in files.
class Relay {
 public:
  Relay(uint32_t listenPort, uint32_t targetPort) {
    char pattern[] = "/tmp/msgb-relay-XXXXXX";
    dir_ = mkdtemp(pattern);
    process_ = std::make_unique<Node>(std::vector<std::string>{
        "/usr/bin/python3", MSGB_TEST_RELAY, std::to_string(listenPort), std::to_string(targetPort), dir_.string()});
  }
  ~Relay() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool Listening() { return process_->WaitFor("listening"); }
  // The bytes of one direction (0: to the listening node, 1: back) of the latest connection.
  std::string Bytes(int direction) {
    size_t n = process_->Count("connection");
    std::ifstream in(dir_ / (std::to_string(n) + (direction == 0 ? ".up" : ".down")), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Node> process_;
};

// The text phase of one direction: its NUL-terminated lines up to the first frame, and what follows.
std::vector<std::string> TextLines(const std::string& bytes, size_t* end) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nul = bytes.find('\0', pos);
    if (nul == std::string::npos) break;
    lines.push_back(bytes.substr(pos, nul - pos));
    pos = nul + 1;
    if (lines.back() == "AB") break;  // the last line before the frames
  }
  *end = pos;
  return lines;
}

TEST(MsgbTwoNodes, TheTextPhaseOnTheWireIsHelloAckAndCommandsThenFrames) {
  const uint32_t port = zrtest::FreeLoopbackPort(), relayPort = zrtest::FreeLoopbackPort();
  Node b("--listen", port);
  ASSERT_TRUE(b.WaitFor("listening"));
  Relay relay(relayPort, port);
  ASSERT_TRUE(relay.Listening());
  Node a("--connect", relayPort);
  ASSERT_TRUE(a.WaitFor("roundtrip ok")) << a.Joined();
  for (int direction = 0; direction < 2; ++direction) {
    SCOPED_TRACE(direction);
    const std::string bytes = relay.Bytes(direction);
    size_t end = 0;
    std::vector<std::string> lines = TextLines(bytes, &end);
    ASSERT_EQ(6u, lines.size()) << bytes.substr(0, 200);
    // The hello: tag, head version 1, firmware version, product ids, core UUID, identity, flags.
    EXPECT_EQ(0u, lines[0].rfind("ZRMSGB,1,", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(direction == 0 ? ",node A,:" : ",node B,:")) << lines[0];
    EXPECT_EQ((std::vector<std::string>{"ACK", "CA", "AA,:", "CB,0", "AB"}),
              std::vector<std::string>(lines.begin() + 1, lines.end()));
    // Then 40-byte frame heads whose lengths chain through the bytes (the last one may still be
    // on its way).
    size_t frames = 0;
    while (end + 40 <= bytes.size()) {
      uint32_t frameLen;
      std::memcpy(&frameLen, bytes.data() + end, 4);
      ASSERT_GE(frameLen, 40u);
      ASSERT_LE(frameLen, 40u + 262144u);
      end += frameLen;
      ++frames;
    }
    EXPECT_GE(frames, 2u);  // at least CONNECT_RESULT and the message of the round trip
  }
}

// A raw peer on TCP: connects, reads the node's hello and answers with bytes of its own.
int RawConnect(uint32_t port, std::string* hello) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  char c;
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, kWaitMs) == 1 && read(fd, &c, 1) == 1 && c != '\0';) *hello += c;
  return fd;
}

TEST(MsgbTwoNodes, WhatARawPeerSendsEndsTheChannelWithTheCodeTheUserSees) {
  struct Row {
    const char* name;
    std::string (*answer)(const std::string& hello);  // null: the peer closes
    int code;
  } rows[] = {
      {"head version 2",
       [](const std::string& hello) {
         std::string h = hello;
         h.replace(h.find(",1,"), 3, ",2,");
         return h + std::string(1, '\0') + "ACK" + std::string(1, '\0');
       },
       1},
      {"a line longer than 262144 bytes", [](const std::string&) { return std::string(300 * 1024, 'x'); }, 6},
      {"the peer closes after the hello", nullptr, 7},
  };
  const uint32_t port = zrtest::FreeLoopbackPort();
  Node b("--listen", port);
  ASSERT_TRUE(b.WaitFor("listening"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = "msgb-error " + std::to_string(row.code);
    const size_t before = b.Count(line);
    std::string hello;
    int fd = RawConnect(port, &hello);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0u, hello.rfind("ZRMSGB,1,", 0)) << hello;
    if (row.answer) {
      std::string bytes = row.answer(hello);
      for (size_t done = 0; done < bytes.size();) {
        ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;  // the node may end the connection before it has read everything
        done += size_t(w);
      }
    } else {
      close(fd);
      fd = -1;
    }
    EXPECT_TRUE(b.WaitFor(line, before + 1)) << b.Joined();
    if (fd >= 0) close(fd);
  }
}

TEST(MsgbTwoNodes, AMessageRoundTripsThroughProxiesAndAKilledPeerEndsTheChannelUntilItIsBack) {
  const uint32_t port = zrtest::FreeLoopbackPort();
  auto b = std::make_unique<Node>("--listen", port);
  ASSERT_TRUE(b->WaitFor("listening"));
  Node a("--connect", port);
  // A's port search finds B's tester through a proxy; a message naming A's tester goes to it and
  // the answer names A's tester again, from the proxy.
  ASSERT_TRUE(a.WaitFor("roundtrip ok")) << a.Joined();
  EXPECT_EQ(0u, a.Count("roundtrip bad"));
  EXPECT_TRUE(b->WaitFor("connected")) << b->Joined();
  // The answer carried shared memory of B, read on A through A's own handle of it.
  EXPECT_EQ(1u, a.Count("shm written on B")) << a.Joined();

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

// A node whose server cannot be opened (the port still held by another socket) says so and opens
// it again once the port is free, instead of staying silent for good.
TEST(MsgbTwoNodes, AListeningNodeWhosePortIsTakenSaysSoAndListensOnceItIsFree) {
  const uint32_t port = zrtest::FreeLoopbackPort();
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not held by the node too
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, listen(holder, 1));
  Node b("--listen", port);
  ASSERT_TRUE(b.WaitFor("listen-error")) << b.Joined();
  EXPECT_EQ(0u, b.Count("listening"));
  close(holder);
  ASSERT_TRUE(b.WaitFor("listening")) << b.Joined();
  Node a("--connect", port);
  EXPECT_TRUE(a.WaitFor("roundtrip ok")) << a.Joined();
}
