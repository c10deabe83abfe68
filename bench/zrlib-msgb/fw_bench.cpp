// Firmware delivery benchmark: a raw peer fetches a 100 MB file of a node's firmware folder through
// a message-bus channel (the file reader on an FS_FILE stream, the channel's file transfer, a CT line
// per chunk received) beside a plain TCP copy of the same file over loopback (a sender thread reading
// the file and writing it to a socket, the same reader loop on the other end). Both sides run one
// after the other in each round; the figures are MB/s (10^6 bytes) medians of the rounds.
//
//   zrlib_msgb_fw_bench [ROUNDS]    (other arguments, such as make bench's --benchmark_*, are ignored)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"
#include "zrlib/bus/msgb/tests/NodeProcess.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/ctrl/msgbctrl/tests/FwPeer.h"

namespace {

constexpr uint64_t kBytes = 100ull << 20;
using Clock = std::chrono::steady_clock;

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The node process, fed commands on stdin; its stdout is read line by line.
struct NodeProcess {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;
  bool Start(const std::string& folder) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC)) return false;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(open("/dev/null", O_WRONLY), 2);
      execl(MSGBCTRL_TEST_NODE, MSGBCTRL_TEST_NODE, "--fw", folder.c_str(), nullptr);
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    return pid > 0;
  }
  bool WaitFor(const std::string& line) {
    auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        std::string got = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (got == line) return true;
      }
      pollfd p{out, POLLIN, 0};
      if (Clock::now() > until || poll(&p, 1, 1000) < 0) return false;
      char buf[512];
      ssize_t r = (p.revents & POLLIN) ? read(out, buf, sizeof buf) : 0;
      if (r < 0) return false;
      buffered.append(buf, size_t(r));
    }
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in, l.data(), l.size());
  }
  ~NodeProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

// MB/s of one fetch through the channel; 0 when it failed or the bytes differ.
double Ours(uint16_t port, const std::string& file) {
  msgbctrltest::FwPeer peer;
  if (!peer.Connect(port) || !peer.Handshake()) return 0;
  peer.Command("CH,5.0.40-rel Jan  1 2025 00:00:00,hw-3");
  std::ifstream expected(file, std::ios::binary);
  std::string want, af;
  uint64_t got = 0;
  bool same = true;
  auto start = Clock::now();
  bool ok = peer.Fetch("big.bin", &af, [&](const char* data, size_t n) {
    want.resize(n);
    expected.read(want.data(), std::streamsize(n));
    same = same && std::memcmp(want.data(), data, n) == 0;
    got += n;
  });
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return ok && same && got == kBytes ? kBytes / secs / 1e6 : 0;
}

// MB/s of a plain copy: a sender thread reads the file and writes it to a socket; the receiver
// reads in the same chunks and compares as ours does.
double Anchor(const std::string& file) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen(listener, 1);
  std::thread sender([&] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(65536);
    for (ssize_t r; (r = read(in, buf.data(), buf.size())) > 0;)
      for (ssize_t off = 0; off < r;) {
        ssize_t w = write(fd, buf.data() + off, size_t(r - off));
        if (w <= 0) break;
        off += w;
      }
    close(in);
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto start = Clock::now();
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::ifstream expected(file, std::ios::binary);
  std::vector<char> buf(65536);
  std::string want;
  uint64_t got = 0;
  bool same = true;
  for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;) {
    want.resize(size_t(r));
    expected.read(want.data(), r);
    same = same && std::memcmp(want.data(), buf.data(), size_t(r)) == 0;
    got += uint64_t(r);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  close(fd);
  close(listener);
  return same && got == kBytes ? kBytes / secs / 1e6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 && argv[1][0] != '-' ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/msgb-fw-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::string file = (dir / "big.bin").string();
  {
    std::ofstream f(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (uint64_t mb = 0; mb < (kBytes >> 20); ++mb) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 7 + mb * 13) & 0xff);
      f.write(block.data(), std::streamsize(block.size()));
    }
  }
  std::string loadBefore = LoadAverage();
  uint16_t port = zrtest::FreeLoopbackPort();
  NodeProcess node;
  if (!node.Start(dir.string()) || !node.WaitFor("login")) {
    std::fprintf(stderr, "fw_bench: the node did not start\n");
    return 1;
  }
  node.Send("srv 1 " + std::to_string(port));
  if (!node.WaitFor("state 1 7")) {
    std::fprintf(stderr, "fw_bench: the channel did not listen\n");
    return 1;
  }
  std::vector<double> ours, anchor, ratios;
  for (int i = 0; i < rounds; ++i) {
    double o = Ours(port, file);
    double a = Anchor(file);
    ours.push_back(o);
    anchor.push_back(a);
    ratios.push_back(a > 0 ? o / a : 0);
    std::printf("round %d: ours %.1f MB/s, plain TCP copy %.1f MB/s, ratio %.3f\n", i + 1, o, a, ratios.back());
  }
  std::filesystem::remove_all(dir);
  std::printf("firmware delivery of %llu MB: ours %.1f MB/s, plain TCP copy %.1f MB/s, ratio of medians %.3f, "
              "median ratio %.3f (load average %s before, %s after)\n",
              static_cast<unsigned long long>(kBytes >> 20), BenchMedian(ours), BenchMedian(anchor),
              BenchMedian(anchor) > 0 ? BenchMedian(ours) / BenchMedian(anchor) : 0, BenchMedian(ratios), loadBefore.c_str(),
              LoadAverage().c_str());
  if (const char* rows = std::getenv("TARV_BENCH_SUMMARY")) {
    std::ofstream out(rows, std::ios::app);
    char line[256];
    std::snprintf(line, sizeof line, "zrlib-msgb\tfirmware delivery 100 MB\t%.1f MB/s\tplain TCP copy\t%.1f MB/s\t%.3f\n",
                  BenchMedian(ours), BenchMedian(anchor), BenchMedian(ratios));
    out << line;
  }
  return BenchMedian(ours) > 0 ? 0 : 1;
}
