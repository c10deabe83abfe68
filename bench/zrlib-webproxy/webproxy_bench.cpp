// The web proxy under wrk beside nginx as a reverse proxy to the same backend, and the backend
// alone, alternating in one run (see README.md).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/web/webproxy/WebProxy.h"
#include "zrlib/web/webproxy/WebProxyRules.h"
#include "bench/common/bench_loopback.h"

namespace {

// Scratch directory that main makes before anything else uses it. Sh changes into it, which is why
// the closing kill can name the pid files without a path.
std::string g_dir;
uint32_t g_schedulers = 2;

// Runs a shell command inside g_dir and returns its exit code, or -1 when the shell did not exit
// normally. The parentheses let a command end in "&", as StartNginx's does, and still be valid
// syntax before the closing part.
int Sh(const std::string& command) {
  int status = system(("cd '" + g_dir + "' && ( " + command + " )").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Tests a loopback port by completing a TCP connection and closing it without sending a byte, so
// the listener sees a connection but no request.
bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Polls f every 20 ms until it holds or the time is up. The call after the loop catches a
// condition that came true during the last sleep, and means f is tested at least once even with ms
// at 0.
bool WaitFor(const std::function<bool()>& f, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// The text before the first space of /proc/loadavg, which is the one-minute average. An unreadable
// file gives an empty string.
std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

// ---- our side: kernel, resource manager, socket provider and the "WebProxy" thread ----

void RegisterModules() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// A thread that claims a service type and reports ready, but does no work: system messages get the
// default handling and all others return 0. StartOurs uses it to fill the DNS type.
struct ServeOnly {
  static uint32_t Size() { return sizeof(uint32_t); }
  // The init block must hold at least the 4 bytes of a type id. memcpy reads it without assuming
  // anything about the alignment of ctx or init.
  static void Create(void* ctx, void* init) {
    memcpy(ctx, init, 4);
    uint32_t type;
    memcpy(&type, ctx, 4);
    KerServeTypeId(type, 1);
    KerSetReady(1);
  }
  static int Handler(void*, KerMess* m) { return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0; }
};

void AddWithText(KerMess** m, int32_t id, const void* record, uint32_t size, const std::string& text) {
  std::string bytes(static_cast<const char*>(record), size);
  bytes += text;
  bytes += '\0';
  KerMessAddIe(m, bytes.data(), id, uint32_t(bytes.size()));
}

// Brings up the kernel, its threads and then the proxy's configuration, in that order. The
// collectors and the init hook are set before KerInit. Returns false when the threads are not
// ready, or the port does not accept, within 15 seconds each.
bool StartOurs(int port, int backendPort) {
  NetPvdCollectors collectors{BenchCollectLoopback, BenchCollectNoRoutes, nullptr, nullptr};
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  // Change these two together: 14 bits can number 16384 values, and 1u << 14 is 16384.
  p.HandleBits = 14;
  p.HandleInitial = 1u << 14;
  p.SchedulerThreads = g_schedulers;
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  KerWaitStarted();
  // Static, like dnsType below, so that the memory the descriptors point to outlives this function
  // however late a thread reads it.
  static RmInitBlock rmInit{};
  static char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "WebProxyBench");
  KerThreadCreate(&d);
  static uint32_t dnsType = KER_THREAD_TYPE_DNS;
  KerThreadDescInit(&d);
  d.Create = ServeOnly::Create;
  d.Handler = ServeOnly::Handler;
  d.ContextSize = ServeOnly::Size;
  d.InitBlock = &dnsType;
  d.InitLen = 4;
  d.Name = "Dns";
  KerThreadCreate(&d);
  NetPvdSockThreadDesc(&d);
  KER_T_HANDLE sock = KerThreadCreate(&d);
  WebProxyThreadDesc(&d);
  KER_T_HANDLE proxy = KerThreadCreate(&d);
  // The update message is sent only once both the socket provider and the proxy report ready.
  if (!WaitFor([&] { return KerThreadIsReady(sock) && KerThreadIsReady(proxy); }, 15000)) return false;
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_UPDATE_IND, 1024);
  NET_S_PVD_WEB_PROXY_CONFIG config{1, 4096, port, 0, 0, -1, 1 | 4};
  KerMessAddIe(&m, &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
  NET_S_PVD_ADDR_BIND bind{1, {}};
  NetAddrFromText(&bind.IpAddr, "127.0.0.1", -1);
  KerMessAddIe(&m, &bind, NET_IE_PVD_WEB_PROXY_BIND, sizeof bind);
  NET_S_PVD_WEB_PROXY_RULE rule{1, 0, WEB_PROXY_RULE_ANY, 0xFFFF, -1, -1, -1};
  AddWithText(&m, NET_IE_PVD_WEB_PROXY_RULE, &rule, sizeof rule, "");
  NET_S_PVD_WEB_PROXY_CLIENT client{1, backendPort};
  AddWithText(&m, NET_IE_PVD_WEB_PROXY_CLIENT, &client, sizeof client, "127.0.0.1");
  KerMessSend(m, proxy);
  // Success is judged from outside: the proxy counts as configured when its port accepts a
  // connection, not when a message comes back.
  return WaitFor([&] { return Listening(port); }, 15000);
}

// ---- nginx: the backend and the anchor reverse proxy, each its own process ----

void StartNginx(const std::string& name, const std::string& cpus, const std::string& server) {
  // Writes a configuration and starts nginx on the given processors. The server text goes inside
  // the http block, so it may also hold an upstream. Pid file, error log and temporary folders all
  // carry the name, which keeps the two instances apart in one directory.
  std::string conf = g_dir + "/" + name + ".conf";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // nginx opens it.
  std::ofstream(conf) << "daemon off;\nworker_processes 2;\npid " << g_dir << "/" << name
                      << ".pid;\nerror_log " << g_dir << "/" << name
                      << ".err;\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
                      << " client_body_temp_path " << g_dir << "/" << name << ".body;\n proxy_temp_path " << g_dir
                      << "/" << name << ".proxy;\n" << server << "\n}\n";
  Sh("taskset -c " + cpus + " nginx -c " + conf + " -p " + g_dir + " >/dev/null 2>&1 &");
}

// Figures of one wrk run; -1 stays in a field whose line was not found in the output.
struct Wrk {
  double Rps = -1;
  double P99Ms = -1;
};

// Converts a wrk time to milliseconds: "250.00us" gives 0.25 and "1.20s" gives 1200. The plain "s"
// has to be tested last because "us" and "ms" contain it too.
double Millis(const std::string& value) {
  double v = atof(value.c_str());
  if (value.find("us") != std::string::npos) return v / 1000;
  if (value.find("ms") != std::string::npos) return v;
  if (value.find('s') != std::string::npos) return v * 1000;
  return v;
}

Wrk RunWrk(int port, int seconds, const std::string& cpus) {
  std::string out = g_dir + "/wrk.out";
  Sh("taskset -c " + cpus + " wrk -t 2 -c 64 -d " + std::to_string(seconds) + "s --latency http://127.0.0.1:" +
     std::to_string(port) + "/ >" + out + " 2>&1");
  std::string text = ReadFile(out);
  Wrk w;
  size_t at = text.find("Requests/sec:");
  // 13 is the length of "Requests/sec:"; atof skips the padding that follows.
  if (at != std::string::npos) w.Rps = atof(text.c_str() + at + 13);
  at = text.find(" 99%");
  if (at != std::string::npos) {
    std::istringstream line(text.substr(at + 4, 32));
    std::string value;
    line >> value;
    w.P99Ms = Millis(value);
  }
  // The run's figures are still returned and counted; the full output goes to standard error so
  // that the reader can judge them.
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos)
    fprintf(stderr, "wrk on %d: %s\n", port, text.c_str());
  return w;
}

// Sorts its own copy, so the caller's order stays. An even count takes the upper middle value: 10,
// 20, 30, 40 gives 30. No values give -1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, seconds = 5;
  for (int i = 1; i < argc; ++i)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      printf("usage: %s [--rounds N (5)] [--seconds S (5)] [--schedulers N (2)]\n"
             "wrk (2 threads, 64 connections) against our web proxy, nginx as a reverse proxy and the\n"
             "backend alone, alternating per round; needs nginx-light and wrk.\n",
             argv[0]);
      return 0;
    }
  // Options are read in name and value pairs. An unknown name is skipped together with its value,
  // and a last argument without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--schedulers")) g_schedulers = uint32_t(atoi(argv[i + 1]));
  }
  char dir[] = "/tmp/webproxy-bench-XXXXXX";
  g_dir = mkdtemp(dir);
  int backend = BenchFreePort(), anchor = BenchFreePort(), ours = BenchFreePort();
  // The backend answers 64 bytes from memory; the anchor keeps its backend connections alive as our
  // proxy does (one per browser connection).
  StartNginx("backend", "6-7",
             " server { listen 127.0.0.1:" + std::to_string(backend) +
                 "; keepalive_requests 100000; location / { return 200 \"" + std::string(64, 'x') + "\"; } }");
  StartNginx("anchor", "2-3",
             " upstream b { server 127.0.0.1:" + std::to_string(backend) +
                 "; keepalive 64; }\n server { listen 127.0.0.1:" + std::to_string(anchor) +
                 "; keepalive_requests 100000; location / { proxy_pass http://b; proxy_http_version 1.1;"
                 " proxy_set_header Connection \"\"; proxy_set_header Forwarded \"for=$remote_addr\"; } }");
  if (!WaitFor([&] { return Listening(backend) && Listening(anchor); }, 10000)) {
    fprintf(stderr, "nginx did not start (is nginx-light installed?)\n");
    return 1;
  }
  // Our proxy runs on the anchor's two processors.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(2, &set);
  CPU_SET(3, &set);
  // Has to come before StartOurs, since new threads inherit the mask of the thread that creates
  // them. wrk is not held to it, because taskset sets its own processors.
  sched_setaffinity(0, sizeof set, &set);
  if (!StartOurs(ours, backend)) {
    fprintf(stderr, "our proxy did not start\n");
    return 1;
  }
  std::string before = LoadAverage();
  std::vector<double> oursRps, anchorRps, directRps, oursP99, anchorP99, directP99;
  for (int r = 0; r < rounds; ++r) {
    // The three runs follow one another, so each has the load generator's processors to itself,
    // and a slow drift of the machine touches all three alike.
    Wrk o = RunWrk(ours, seconds, "4-5"), a = RunWrk(anchor, seconds, "4-5"), d = RunWrk(backend, seconds, "4-5");
    printf("round %d: ours %.0f/s p99 %.2f ms, nginx %.0f/s p99 %.2f ms, direct %.0f/s p99 %.2f ms\n", r + 1, o.Rps,
           o.P99Ms, a.Rps, a.P99Ms, d.Rps, d.P99Ms);
    fflush(stdout);
    oursRps.push_back(o.Rps), anchorRps.push_back(a.Rps), directRps.push_back(d.Rps);
    oursP99.push_back(o.P99Ms), anchorP99.push_back(a.P99Ms), directP99.push_back(d.P99Ms);
  }
  // The ratios below compare medians, not rounds: 8000/s against 10000/s prints 0.80. A missing
  // nginx figure prints 0 instead of dividing by it.
  double ro = Median(oursRps), ra = Median(anchorRps), po = Median(oursP99), pa = Median(anchorP99);
  printf("medians: ours %.0f/s p99 %.2f ms; nginx %.0f/s p99 %.2f ms; direct %.0f/s p99 %.2f ms\n", ro, po, ra, pa,
         Median(directRps), Median(directP99));
  printf("ratio requests/s ours/nginx %.2f (goal >= 0.7), p99 ours/nginx %.2f (goal <= 1.5); load average %s -> %s\n",
         ra > 0 ? ro / ra : 0, pa > 0 ? po / pa : 0, before.c_str(), LoadAverage().c_str());
  Sh("kill $(cat backend.pid) $(cat anchor.pid) 2>/dev/null");
  // _exit ends the process without running destructors while the kernel's threads are still alive.
  // It does not flush stdio either, so the results are flushed here first.
  fflush(stdout);
  _exit(0);
}
