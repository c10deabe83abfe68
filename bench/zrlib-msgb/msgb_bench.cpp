// Message-bus benchmark: echoes between two node processes on loopback through a channel (socket
// provider, ZR_MSGB provider, proxies), beside a plain length-prefixed TCP echo with TCP_NODELAY
// carrying the same messages with the same number in flight. Each pair runs anchor first, then
// ours, in every run; the medians over the runs are printed with the load average.
//
//   zrlib_msgb_bench [RUNS]
//
// MSGB_BENCH_NODE names another node program to measure (an older build, to compare in one run).
// MSGB_BENCH_SPLIT_CPUS=1 runs each node on its own half of the processors, as on two hosts: a node
// pins its scheduler threads to the first processors it may use, so two nodes on one set share
// those few processors (their spinning scheduler threads take turns on them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"
#include "zrlib/bus/msgb/tests/NodeProcess.h"
#include "zrlib/core/testsupport/LoopbackPort.h"

namespace {

using msgbtest::SpawnNode;

struct Config {
  uint32_t bytes, window, count;
};
struct Result {
  double perSec = 0, medianUs = 0, p99Us = 0;
};

using Clock = std::chrono::steady_clock;

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int Listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  listen(fd, 4);
  *port = ntohs(sa.sin_port);
  return fd;
}

bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result Summarise(const Config& c, double secs, std::vector<double>& rtts) {
  std::sort(rtts.begin(), rtts.end());
  return Result{c.count / secs, rtts[rtts.size() / 2], rtts[rtts.size() * 99 / 100]};
}

// The anchor: a thread echoes length-prefixed messages; the client keeps window messages in flight.
Result Anchor(const Config& c) {
  uint16_t port;
  int lfd = Listener(&port);
  std::thread server([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    NoDelay(fd);
    std::vector<uint8_t> buf;
    for (uint32_t len; ReadAll(fd, &len, 4);) {
      buf.resize(4 + len);
      std::memcpy(buf.data(), &len, 4);
      if (!ReadAll(fd, buf.data() + 4, len) || !WriteAll(fd, buf.data(), buf.size())) break;
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  NoDelay(fd);
  std::vector<uint8_t> out(4 + std::max<uint32_t>(c.bytes, 4), 0x5a), in(out.size());
  const uint32_t len = uint32_t(out.size() - 4);
  std::memcpy(out.data(), &len, 4);
  std::vector<Clock::time_point> sentAt(c.window);
  std::vector<double> rtts;
  rtts.reserve(c.count);
  uint32_t sent = 0;
  auto send = [&] {
    std::memcpy(out.data() + 4, &sent, 4);
    sentAt[sent % c.window] = Clock::now();
    ++sent;
    WriteAll(fd, out.data(), out.size());
  };
  auto start = Clock::now();
  while (sent < c.window && sent < c.count) send();
  for (uint32_t done = 0; done < c.count; ++done) {
    if (!ReadAll(fd, in.data(), in.size())) break;
    uint32_t seq;
    std::memcpy(&seq, in.data() + 4, 4);
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[seq % c.window]).count());
    if (sent < c.count) send();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  server.join();
  close(lfd);
  return Summarise(c, secs, rtts);
}

// The next line of a node's output that starts with prefix (60 s at most).
bool NextLine(int fd, const std::string& prefix, std::string* line) {
  std::string buf;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c != '\n') {
      buf += c;
      continue;
    }
    if (buf.rfind(prefix, 0) == 0) {
      *line = buf;
      return true;
    }
    buf.clear();
  }
  return false;
}

void Stop(pid_t pid, int fd) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fd);
}

// The halves of the processors this process may use, one per node; false when the nodes share
// them (the default, or fewer than two processors).
bool NodeProcessors(cpu_set_t* listening, cpu_set_t* connecting) {
  const char* split = std::getenv("MSGB_BENCH_SPLIT_CPUS");
  cpu_set_t all;
  if (!split || !*split || *split == '0' || sched_getaffinity(0, sizeof all, &all) != 0) return false;
  const int count = CPU_COUNT(&all);
  if (count < 2) return false;
  CPU_ZERO(listening);
  CPU_ZERO(connecting);
  for (int c = 0, seen = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    CPU_SET(c, seen++ < count / 2 ? listening : connecting);
  }
  return true;
}

Result Ours(const Config& c) {
  const char* other = std::getenv("MSGB_BENCH_NODE");
  const std::string node = other && *other ? other : MSGB_TEST_NODE, port = std::to_string(zrtest::FreeLoopbackPort());
  cpu_set_t cpusB, cpusA;
  const bool split = NodeProcessors(&cpusB, &cpusA);
  int outB, outA;
  pid_t b = SpawnNode({node, "--listen", port}, &outB, true, split ? &cpusB : nullptr);
  std::string line;
  NextLine(outB, "listening", &line);
  char spec[64];
  std::snprintf(spec, sizeof spec, "%u:%u:%u", c.bytes, c.window, c.count);
  pid_t a = SpawnNode({node, "--connect", port, "--bench", spec}, &outA, true, split ? &cpusA : nullptr);
  Result r;
  unsigned bytes, window;
  if (NextLine(outA, "bench", &line))
    std::sscanf(line.c_str(), "bench %u %u %lf %lf %lf", &bytes, &window, &r.perSec, &r.medianUs, &r.p99Us);
  Stop(a, outA);
  Stop(b, outB);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::atoi(argv[1]) <= 0)) {
    std::fprintf(stderr, "usage: %s [RUNS]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int runs = argc == 2 ? std::atoi(argv[1]) : 3;
  const std::vector<Config> configs = {{64, 1, 2000}, {64, 32, 20000}, {16384, 1, 1000}, {16384, 32, 4000}};
  std::string loadBefore = LoadAverage();
  std::vector<std::vector<Result>> ours(configs.size()), anchor(configs.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t i = 0; i < configs.size(); ++i) {
      anchor[i].push_back(Anchor(configs[i]));
      ours[i].push_back(Ours(configs[i]));
      std::fprintf(stderr, "run %d: %u B window %u: anchor %.0f/s, ours %.0f/s\n", run + 1, configs[i].bytes,
                   configs[i].window, anchor[i].back().perSec, ours[i].back().perSec);
    }
  }
  cpu_set_t halfB, halfA;
  std::printf("load average before: %s, after: %s; %d runs, medians; nodes on %s\n", loadBefore.c_str(),
              LoadAverage().c_str(), runs,
              NodeProcessors(&halfB, &halfA) ? "halves of the processors each" : "shared processors");
  std::printf("| bytes | in flight | ours msg/s | anchor msg/s | ours/anchor | ratios of the runs | median RTT ours / anchor (µs) | p99 RTT ours / anchor (µs) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < configs.size(); ++i) {
    std::vector<double> ro, ra, ratios, mo, ma, po, pa;
    std::string each;
    for (int r = 0; r < runs; ++r) {
      ro.push_back(ours[i][r].perSec);
      ra.push_back(anchor[i][r].perSec);
      ratios.push_back(anchor[i][r].perSec ? ours[i][r].perSec / anchor[i][r].perSec : 0);
      mo.push_back(ours[i][r].medianUs);
      ma.push_back(anchor[i][r].medianUs);
      po.push_back(ours[i][r].p99Us);
      pa.push_back(anchor[i][r].p99Us);
      char one[16];
      std::snprintf(one, sizeof one, "%.2f ", ratios.back());
      each += one;
    }
    std::printf("| %u | %u | %.0f | %.0f | %.2f | %s| %.0f / %.0f | %.0f / %.0f |\n", configs[i].bytes,
                configs[i].window, BenchMedian(ro), BenchMedian(ra), BenchMedian(ratios), each.c_str(), BenchMedian(mo), BenchMedian(ma),
                BenchMedian(po), BenchMedian(pa));
  }
  return 0;
}
