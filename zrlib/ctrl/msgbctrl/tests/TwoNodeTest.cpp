// Two control-plane nodes on loopback, each a process with its own kernel, socket provider and
// message-bus provider, channels given as configuration rows: a server channel on one and a client
// channel on the other connect and report READY and their connection; a changed port restarts the
// client's bridge on the new port and a deletion ends the connection, without leaving kernel objects
// behind; a killed peer is reconnected once it is back; an unconfirmed state report is sent again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/bus/msgb/tests/NodeProcess.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/ctrl/msgbctrl/tests/FwPeer.h"

namespace {

constexpr int kWaitMs = 20000;

class Node {
 public:
  explicit Node(std::string fwFolder = "", int fsDelayMs = 0) : fw_(std::move(fwFolder)), fsDelay_(std::to_string(fsDelayMs)) {
    Start();
  }
  ~Node() { Kill(); }

  void Start() {
    int in[2], out[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (fw_.empty())
        execl(MSGBCTRL_TEST_NODE, MSGBCTRL_TEST_NODE, nullptr);
      else
        execl(MSGBCTRL_TEST_NODE, MSGBCTRL_TEST_NODE, "--fw", fw_.c_str(), "--fs-delay", fsDelay_.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    {
      std::lock_guard<std::mutex> l(mu_);
      lines_.clear();
      mark_ = 0;
    }
    reader_ = std::thread([this, fd = out[0]] {
      std::string partial;
      char buf[512];
      for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, size_t(r));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
          std::lock_guard<std::mutex> l(mu_);
          lines_.push_back(partial.substr(0, nl));
          if (getenv("MSGBCTRL_TEST_ECHO")) fprintf(stderr, "%d: %s\n", int(pid_), lines_.back().c_str());
          cv_.notify_all();
        }
      }
      close(fd);
    });
    ASSERT_TRUE(WaitFor("login"));
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (reader_.joinable()) reader_.join();
  }

  void Send(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(ssize_t(line.size()), write(in_, line.data(), line.size()));
  }

  // Waits for a line equal to text (or starting with it) that arrived after the mark; the index of
  // the line after it becomes the new mark.
  bool WaitFor(const std::string& text, bool prefix = false, int ms = kWaitMs) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (size_t i = mark_; i < lines_.size(); ++i)
        if (lines_[i] == text || (prefix && lines_[i].rfind(text, 0) == 0)) {
          mark_ = i + 1;
          return true;
        }
      return false;
    });
  }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const std::string& s : lines_) n += s == text;
    return n;
  }
  void Mark() {
    std::lock_guard<std::mutex> l(mu_);
    mark_ = lines_.size();
  }
  int Objects() {
    Mark();
    Send("count");
    if (!WaitFor("objects ", true)) return -1;
    std::lock_guard<std::mutex> l(mu_);
    return std::stoi(lines_[mark_ - 1].substr(8));
  }

 private:
  std::string fw_;
  std::string fsDelay_;
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t mark_ = 0;
};

std::string Cln(int chan, uint16_t port, int reconnect = 300) {
  return "cln " + std::to_string(chan) + " " + std::to_string(port) + " " + std::to_string(reconnect);
}
std::string Srv(int chan, uint16_t port) {
  return "srv " + std::to_string(chan) + " " + std::to_string(port);
}

TEST(MsgbCtrlTwoNodes, ServerAndClientRowsConnectAndReportReadyAndTheConnection) {
  uint16_t port = zrtest::FreeLoopbackPort();
  Node a, b;
  a.Send(Srv(1, port));
  ASSERT_TRUE(a.WaitFor("state 1 6"));  // the bridge is asked for
  ASSERT_TRUE(a.WaitFor("state 1 7"));  // listening
  b.Send(Cln(1, port));
  ASSERT_TRUE(b.WaitFor("state 1 7"));
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->WaitFor("con 1 create"));
    ASSERT_TRUE(n->WaitFor("con 1 props ", true));  // the link's properties follow the creation
    ASSERT_TRUE(n->WaitFor("con 1 connected"));
    ASSERT_TRUE(n->WaitFor("con 1 state 2"));
  }
  // B's connection reports the server's port as its peer.
  EXPECT_EQ(1u, b.Count("con 1 props " + std::to_string(port)));
  b.Send("del 1");
  ASSERT_TRUE(b.WaitFor("con 1 delete"));
  ASSERT_TRUE(a.WaitFor("con 1 delete"));
}

TEST(MsgbCtrlTwoNodes, ChangedPortRestartsTheBridgeOnceAndTheObjectsDoNotGrow) {
  uint16_t p1 = zrtest::FreeLoopbackPort(), p2 = zrtest::FreeLoopbackPort();
  Node a, b;
  a.Send(Srv(1, p1));
  a.Send(Srv(2, p2));
  ASSERT_TRUE(a.WaitFor("state 2 7"));
  b.Send(Cln(1, p1));
  ASSERT_TRUE(b.WaitFor("con 1 connected"));
  ASSERT_TRUE(a.WaitFor("con 1 connected"));
  int before = b.Objects();
  ASSERT_GT(before, 0);

  b.Send(Cln(1, p2));
  ASSERT_TRUE(b.WaitFor("con 1 delete"));
  ASSERT_TRUE(a.WaitFor("con 2 connected"));
  ASSERT_TRUE(b.WaitFor("con 1 connected"));
  EXPECT_EQ(1u, a.Count("con 2 create"));  // one restart, one connection

  // Every connection is reported created before it is connected, and deleted when its bridge goes.
  for (int i = 0; i < 50; ++i) {
    b.Send(Cln(1, i % 2 ? p2 : p1));
    ASSERT_TRUE(b.WaitFor("con 1 delete")) << i;
    ASSERT_TRUE(b.WaitFor("con 1 create")) << i;
    ASSERT_TRUE(b.WaitFor("con 1 connected")) << i;
  }
  // The ended bridges' objects go a moment after their last message. The first count may have
  // caught an object of the first connection on its way out, so the count must not have grown: a
  // leak per restart would add 50.
  int after = -1;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until && (after = b.Objects()) > before;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(after, before);
  EXPECT_GT(after, 0);

  b.Send("del 1");
  ASSERT_TRUE(b.WaitFor("con 1 delete"));
  EXPECT_GE(b.Count("con 1 create"), 52u);
  EXPECT_EQ(b.Count("con 1 create"), b.Count("con 1 delete"));
}

TEST(MsgbCtrlTwoNodes, AKilledServerIsReconnectedOnceItIsBack) {
  uint16_t port = zrtest::FreeLoopbackPort();
  Node a, b;
  a.Send(Srv(1, port));
  ASSERT_TRUE(a.WaitFor("state 1 7"));
  b.Send(Cln(1, port, 200));
  ASSERT_TRUE(b.WaitFor("con 1 connected"));
  a.Kill();
  ASSERT_TRUE(b.WaitFor("con 1 delete"));
  ASSERT_TRUE(b.WaitFor("state 1 8"));  // retrying every ReconnectTout
  a.Start();
  a.Send(Srv(1, port));
  ASSERT_TRUE(a.WaitFor("con 1 connected"));
  ASSERT_TRUE(b.WaitFor("con 1 connected"));
}

TEST(MsgbCtrlTwoNodes, AStateReportTheModuleDidNotConfirmIsSentAgain) {
  Node a;
  a.Send("drop-state");
  a.Send(Srv(1, zrtest::FreeLoopbackPort()));
  ASSERT_TRUE(a.WaitFor("state 1 6"));
  // Without the confirmation the READY report waits; the time-out sends the newest state again.
  ASSERT_TRUE(a.WaitFor("state 1 7"));
}

}  // namespace

namespace {

// A firmware folder with a file of a known pattern (16 MB) and a 3 GB sparse file (the benchmark
// fetches 100 MB the same way).
constexpr int kMegabytes = 16;

struct FwFolder {
  std::filesystem::path dir;
  explicit FwFolder(int megabytes = kMegabytes) {
    char tmpl[] = "/tmp/msgbctrl-fw-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream big(dir / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int mb = 0; mb < megabytes; ++mb) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7 + size_t(mb) * 13) & 0xff);
      big.write(block.data(), std::streamsize(block.size()));
    }
    big.close();
    std::ofstream(dir / "huge.bin").close();
    std::filesystem::resize_file(dir / "huge.bin", 3ull << 30);
  }
  ~FwFolder() { std::filesystem::remove_all(dir); }
};

TEST(MsgbCtrlFirmware, ARawPeerFetchesTheExactBytesAtThePaceOfItsConfirmationsAndA3GBFileIsRefused) {
  FwFolder folder;
  uint16_t port = zrtest::FreeLoopbackPort();
  Node a(folder.dir.string());
  a.Send(Srv(1, port));
  ASSERT_TRUE(a.WaitFor("state 1 7"));
  msgbctrltest::FwPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Handshake());
  EXPECT_EQ("AH,big.bin,huge.bin", peer.Command("CH,5.0.40-rel Jan  1 2025 00:00:00,hw-3"));

  std::ifstream expected(folder.dir / "big.bin", std::ios::binary);
  uint64_t got = 0, mismatches = 0;
  std::string af, want;
  ASSERT_TRUE(peer.Fetch("big.bin", &af, [&](const char* data, size_t n) {
    want.resize(n);
    expected.read(want.data(), std::streamsize(n));
    if (std::memcmp(want.data(), data, n) != 0) ++mismatches;
    got += n;
  })) << af;
  EXPECT_EQ(uint64_t(kMegabytes) << 20, got);
  EXPECT_EQ(0u, mismatches);

  // The size field is a signed 32-bit value: the 3 GB file is refused, not cut.
  EXPECT_FALSE(peer.Fetch("huge.bin", &af, [](const char*, size_t) {}));
  EXPECT_EQ("AF,0", af);
}

// A peer that asks right after start-up, before the storage service has made its files known, gets
// the file once the service is there instead of a refusal.
TEST(MsgbCtrlFirmware, AFileAskedForBeforeTheStorageServiceIsUpIsDeliveredOnceItIs) {
  FwFolder folder(1);
  uint16_t port = zrtest::FreeLoopbackPort();
  Node a(folder.dir.string(), 1000);
  a.Send(Srv(1, port));
  ASSERT_TRUE(a.WaitFor("state 1 7"));
  msgbctrltest::FwPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Handshake());
  peer.Command("CH,5.0.40-rel Jan  1 2025 00:00:00,hw-3");
  uint64_t got = 0;
  std::string af;
  ASSERT_TRUE(peer.Fetch("big.bin", &af, [&](const char*, size_t n) { got += n; })) << af;
  EXPECT_EQ(uint64_t(1) << 20, got);
}

}  // namespace
