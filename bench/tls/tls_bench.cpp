// The TLS filter beside plain OpenSSL servers, in one process run, alternating:
//   handshakes  "openssl s_time -new" against a NET_TLS_FLT listener and against "openssl s_server",
//               for an RSA-2048 and a P-256 certificate (same protocol and cipher, no resumption);
//   bulk        MB/s of an echo through a NET_TLS_FLT listener, through a NET_TLS ("SslSock")
//               listener and through a plain OpenSSL echo server thread, driven by the same OpenSSL
//               client.
// Every server runs on the same one processor (this process with all its threads, or s_server, or
// the anchor echo thread), every client on another. Medians of the rounds are printed with the
// load average; see README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/sec/NetOpenSsl.h"
#include "zrlib/sec/sec/SslSock.h"
#include "zrlib/sec/sec/X509Rev.h"
#include "bench/common/bench_loopback.h"

namespace {

struct Options {
  int Rounds = 3;
  int Seconds = 5;
  int BulkMib = 64;
  bool BulkOnly = false;
  bool HandshakesOnly = false;
  int SchedulerThreads = 2;
  int ServerCpu = 2;
  int ClientCpu = 3;
  bool Transport = true;  // the NET_TLS echo beside the filter's
};

std::string g_dir;
std::string g_cert = "rsa";  // the certificate "X509 Mng" hands out

int Sh(const std::string& command) {
  std::string line = "cd '" + g_dir + "' && ( " + command + " )";
  int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ---- the system under test: kernel, resource manager, socket provider, NetOpenSsl ----

// A kernel thread that only serves a type (the DNS service nobody asks here).
struct ServeOnly {
  static uint32_t Size() { return sizeof(uint32_t); }
  static void Create(void* ctx, void* init) {
    memcpy(ctx, init, 4);
    uint32_t type;
    memcpy(&type, ctx, 4);
    KerServeTypeId(type, 1);
    KerSetReady(1);
  }
  static int Handler(void*, KerMess* m) { return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0; }
  static KER_T_HANDLE Start(const char* name, uint32_t type, int (*handler)(void*, KerMess*) = Handler) {
    static uint32_t types[4];
    static int used = 0;
    types[used] = type;
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = handler;
    d.ContextSize = Size;
    d.InitBlock = &types[used++];
    d.InitLen = 4;
    d.Name = name;
    return KerThreadCreate(&d);
  }
};

KerMess* CertConf() {
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_GET_CERT_CONF, 8192);
  X509* x = ApiNetOpenSslX509ReadPemFile((g_dir + "/" + g_cert + ".pem").c_str());
  ApiNetOpenSslX509AppendIe(x, &m, X509_IE_CERT);
  X509_free(x);
  std::string pem = ReadFile(g_dir + "/" + g_cert + ".key");
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  uint8_t* der = nullptr;
  X509_CERT_KEY_TYPE type;
  size_t length = ApiNetOpenSslKeyToDer(key, &der, &type);
  ApiNetOpenSslSealToIe(&m, der, X509_IE_CERT_PRIVATE_KEY, length);
  KerMessAddIe(&m, &type, X509_IE_CERT_PRIVATE_KEY_TYPE, sizeof type);
  free(der);
  EVP_PKEY_free(key);
  return m;
}

// "X509 Mng": the server certificate, and nothing else.
int MngHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_X509_MNG && m->Id == X509_MNG_MESS_GET_CERT_REQ) KerMessSend(CertConf(), m->SrcHandle);
  return 0;
}

// A user endpoint: the listener, or an accepted connection that echoes what it gets.
struct Ep {
  StrmEndpoint E{};
  StrmEndpointTlsFltOps Ops{};
  std::function<void(KerMess**)> Build;
  std::atomic<int> Enabled{0};
  bool Transport = false;  // NET_TLS (its children too), not NET_TLS_FLT
  static Ep* Of(StrmClient* c) { return static_cast<Ep*>(c->Obj.Owner); }
};
std::mutex g_epsLock;
std::vector<Ep*> g_eps;  // freed at exit
KER_T_HANDLE g_rm;

Ep* NewEp(std::function<void(KerMess**)> build, bool echo, bool transport = false);
void OnUser(std::function<void()> fn);

uint32_t Echo(StrmEndpoint* e, KerMess* m) {
  uint32_t n = StrmDataMessLen(m);
  uint8_t* data;
  KerMess* out = StrmDataPathNewData(&e->Path, &data, n, 0);
  StrmDataPeek(m, data, n);
  StrmDataPathRxSend(&e->Path, out, STRM_TRACE_NONE);
  return n;
}

Ep* NewEp(std::function<void(KerMess**)> build, bool echo, bool transport) {
  Ep* e = new Ep();
  e->Transport = transport;
  e->Build = std::move(build);
  StrmEndpointOpsTlsDefaults(&e->Ops);
  StrmEndpointOps& o = e->Ops.Endpoint;
  o.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
    Ep::Of(c)->Build(slot);
    return 0;
  };
  o.Client.Enabled = [](StrmClient* c) {
    Ep::Of(c)->Enabled = 1;
    return 0;
  };
  // A connection that ends is stopped, so that its transport goes.
  o.Client.Error = [](StrmClient* c) {
    StrmClientStop(c);
    return 0;
  };
  // A stopped connection's endpoint goes, so that thousands of connections leave nothing behind.
  if (echo)
    o.Client.Stopped = [](StrmClient* c) {
      Ep* e = Ep::Of(c);
      OnUser([e] { KerHandleClose(e->E.Client.Obj.Handle); });
      return 0;
    };
  o.Client.AcceptChild = [](StrmClient* parent, KerMess*) -> StrmClient* {
    Ep* child = Ep::Of(parent)->Transport ? NewEp([](KerMess** slot) { StrmReqBuildTls(slot); }, true, true)
                                          : NewEp([](KerMess** slot) { StrmReqBuildTlsFlt(slot, nullptr)->Server = 1; }, true);
    return &child->E.Client;
  };
  if (echo) o.DataReceived = Echo;
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, e, &o, g_rm);
  StrmEndpointInit(&e->E, &d);
  std::lock_guard<std::mutex> g(g_epsLock);
  g_eps.push_back(e);
  return e;
}

// Runs fn on the user thread.
KER_T_HANDLE g_user;
int UserHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == 1 && m->Len == sizeof(void*)) {
    std::function<void()>* fn;
    memcpy(&fn, KerMessPayload(m), sizeof fn);
    (*fn)();
    delete fn;
    return 0;
  }
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}
void OnUser(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof p);
  memcpy(KerMessPayload(m), &p, sizeof p);
  m->Len = sizeof p;
  KerMessSend(m, g_user);
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RegisterModules() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// A NET_TLS_FLT listener on 127.0.0.1:port handing out the certificate certId; false when it is
// not enabled within 15 s.
bool StartListener(int port, int32_t certId) {
  std::atomic<Ep*> made{nullptr};
  OnUser([&made, port, certId] {
    Ep* l = NewEp(
        [port, certId](KerMess** slot) {
          CDRI3_S_NET_TLS_FLT_CONFIG* c = StrmReqBuildTlsFlt(slot, nullptr);
          c->Server = 1;
          c->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE;
          c->ServerCertId = certId;
          CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqAddTlsFltTcpServer(slot, port, -1);
          NetAddrFromText(&tcp->BindAddr.Ip, "127.0.0.1", -1);
        },
        false);
    StrmClientStart(&l->E.Client);
    made = l;
  });
  if (!WaitFor([&] { return made.load() != nullptr; }, 15000)) return false;
  Ep* listener = made.load();
  return WaitFor([&] { return listener->Enabled.load() != 0; }, 15000);
}

// A NET_TLS listener on 127.0.0.1:port serving the certificate and key of the PEM file pemFile;
// false when it is not enabled within 15 s.
bool StartTransportListener(int port, const std::string& pemFile) {
  std::atomic<Ep*> made{nullptr};
  OnUser([&made, port, pemFile] {
    Ep* l = NewEp(
        [port, pemFile](KerMess** slot) {
          void* env = StrmReqBuildTls(slot);
          auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(StrmReqFindConfig(slot, CDRI3_IE_NET_TCP_CONFIG));
          StrmTcpConfigSetServer(tcp, port, -1);
          NetAddrFromText(&tcp->BindAddr.Ip, "127.0.0.1", -1);
          StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_TLS_CERT_FILE, KerStrSliceOfStr(pemFile.c_str()));
        },
        false, true);
    StrmClientStart(&l->E.Client);
    made = l;
  });
  if (!WaitFor([&] { return made.load() != nullptr; }, 15000)) return false;
  Ep* listener = made.load();
  return WaitFor([&] { return listener->Enabled.load() != 0; }, 15000);
}

// Starts everything and a listener on port (the certificate of g_cert); false when it fails.
bool StartOurs(int port, int schedulerThreads) {
  NetPvdCollectors collectors{BenchCollectLoopback, BenchCollectNoRoutes, nullptr, nullptr};
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 14;
  p.HandleInitial = 1u << 14;
  // The server has one processor: every extra scheduler thread is one more thread the records and
  // control messages switch between. Two keep a handshake's steps overlapping with the next
  // connection's accept (see the README's figures for one, two and four: --scheduler-threads).
  p.SchedulerThreads = uint32_t(schedulerThreads);
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  KerWaitStarted();
  static KerModuleDesc registryDesc;
  X509RevRegistryModuleDesc(&registryDesc);
  registryDesc.Init(calloc(1, registryDesc.Size()), nullptr);
  static RmInitBlock rmInit{};
  static char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "TlsBench");
  g_rm = KerThreadCreate(&d);
  ServeOnly::Start("Dns", KER_THREAD_TYPE_DNS);
  KER_T_HANDLE mng = ServeOnly::Start("X509 Mng", NET_OPENSSL_X509_MNG_THREAD_TYPE, MngHandler);
  X509RevSetMngHandle(mng);
  NetPvdSockThreadDesc(&d);
  KER_T_HANDLE sock = KerThreadCreate(&d);
  NetOpenSslThreadDesc(&d);
  KER_T_HANDLE tls = KerThreadCreate(&d);
  SslSockThreadDesc(&d);
  KER_T_HANDLE sslSock = KerThreadCreate(&d);
  KerThreadDescInit(&d);
  d.Handler = UserHandler;
  d.ContextSize = ServeOnly::Size;
  d.Name = "User";
  g_user = KerThreadCreate(&d);
  if (!WaitFor([&] { return KerThreadIsReady(sock) && KerThreadIsReady(tls) && KerThreadIsReady(sslSock); }, 15000))
    return false;
  return StartListener(port, 1);
}

// ---- handshakes ----

struct STimeResult {
  double PerSecond = -1;  // connections per second, or -1
  long Connections = 0;
};

// s_time's connections against port.
STimeResult STime(int port, int seconds, int clientCpu) {
  std::string out = g_dir + "/s_time.out";
  std::string command = "taskset -c " + std::to_string(clientCpu) + " openssl s_time -connect 127.0.0.1:" +
                        std::to_string(port) + " -new -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -time " +
                        std::to_string(seconds) + " >" + out + " 2>&1";
  Sh(command);
  std::string text = ReadFile(out);
  // "N connections in T.TTs; R connections/user sec, bytes read 0" then "N connections in T real seconds".
  STimeResult result;
  size_t at = text.find(" connections in ");
  if (at == std::string::npos) return result;
  size_t start = text.rfind('\n', at);
  long n = atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
  size_t real = text.find(" real seconds", at);
  if (real == std::string::npos) return result;
  size_t t0 = text.rfind(' ', real - 1);
  double t = atof(text.c_str() + t0 + 1);
  if (t > 0) result = {double(n) / t, n};
  return result;
}

// Processor time (ns) a process has used so far, all its threads; 0 when it cannot be read.
uint64_t ProcessNs(pid_t pid) {
  uint64_t sum = 0;
  std::error_code error;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    uint64_t ns = 0;
    std::ifstream(it->path() / "schedstat") >> ns;
    sum += ns;
  }
  return sum;
}

struct Child {
  pid_t Pid = -1;
  ~Child() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
  }
};

bool WaitListening(int port) {
  return WaitFor(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
      },
      15000);
}

// ---- bulk ----

SSL_CTX* ServerCtx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, (g_dir + "/" + g_cert + ".pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (g_dir + "/" + g_cert + ".key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  return ctx;
}

// The anchor: a plain blocking OpenSSL echo server, one thread, one connection at a time.
struct PlainEcho {
  int Listener = -1;
  int Port = 0;
  std::thread Thread;
  std::atomic<bool> Stop{false};
  void Start(int cpu) {
    Listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &n);
    Port = ntohs(a.sin_port);
    listen(Listener, 16);
    Thread = std::thread([this, cpu] {
      PinTo(cpu);
      SSL_CTX* ctx = ServerCtx();
      while (!Stop) {
        int fd = accept(Listener, nullptr, nullptr);
        if (fd < 0) break;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          char buffer[16384];
          for (int r; (r = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
            if (SSL_write(ssl, buffer, r) != r) break;
        }
        SSL_free(ssl);
        close(fd);
      }
      SSL_CTX_free(ctx);
    });
  }
  ~PlainEcho() {
    Stop = true;
    if (Listener >= 0) shutdown(Listener, SHUT_RDWR);
    if (Thread.joinable()) Thread.join();
    if (Listener >= 0) close(Listener);
  }
};

// Processor time (ns) and thread switches (voluntary and forced) of each thread of this process,
// by thread id, from the scheduler's statistics.
struct ThreadUse {
  uint64_t Ns = 0, Switches = 0;
};
std::map<std::string, ThreadUse> ThreadUses() {
  std::map<std::string, ThreadUse> out;
  // Threads come and go while the folder is read: the error-code forms never throw for that.
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& task = it->path();
    ThreadUse& u = out[task.filename().string()];
    std::ifstream(task / "schedstat") >> u.Ns;
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) u.Switches += strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return out;
}

// What the threads alive both before and after used (so the echo's client thread, made and joined
// in between, is not counted): the servers' threads.
ThreadUse ServerUse(const std::map<std::string, ThreadUse>& before) {
  ThreadUse sum;
  for (const auto& [tid, u] : ThreadUses()) {
    auto it = before.find(tid);
    if (it == before.end()) continue;
    sum.Ns += u.Ns - it->second.Ns;
    sum.Switches += u.Switches - it->second.Switches;
  }
  return sum;
}

// MB/s of an echo of bytes through a server at port, at most 256 KiB in flight; -1 on failure.
double Bulk(int port, size_t bytes, int cpu) {
  double result = -1;
  std::thread client([&] {
    PinTo(cpu);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL* ssl = SSL_new(ctx);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1) {
      std::vector<char> chunk(16384, 'x');
      std::vector<char> in(65536);
      size_t sent = 0, got = 0;
      const size_t window = 256 * 1024;
      auto t0 = std::chrono::steady_clock::now();
      bool failed = false;
      while (got < bytes && !failed) {
        if (sent < bytes && sent - got < window) {
          int r = SSL_write(ssl, chunk.data(), int(std::min(chunk.size(), bytes - sent)));
          if (r <= 0) failed = true;
          else sent += size_t(r);
          continue;
        }
        int r = SSL_read(ssl, in.data(), int(in.size()));
        if (r <= 0) failed = true;
        else got += size_t(r);
      }
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!failed && s > 0) result = double(bytes) / s / 1e6;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  });
  client.join();
  return result;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Usage() {
  printf(
      "usage: zrlib_tls_bench [--rounds N] [--seconds S] [--bulk-mib M] [--server-cpu C] [--client-cpu C]\n"
      "                       [--bulk-only | --handshakes-only] [--no-transport] [--scheduler-threads N]\n"
      "Handshakes per second (openssl s_time -new, TLS 1.3, TLS_AES_128_GCM_SHA256) of a NET_TLS_FLT\n"
      "listener beside openssl s_server, for RSA-2048 and P-256 certificates, and MB/s of an echo\n"
      "through the listener and through a NET_TLS (\"SslSock\") listener beside a plain OpenSSL echo\n"
      "thread (--no-transport leaves NET_TLS out); rounds alternate ours and the anchor,\n"
      "medians are printed with the load average. Servers run on one processor, clients on another.\n"
      "The echo also reports the servers' processor time per MiB, which a busy machine changes less\n"
      "than the rates, and our server's thread switches per MiB; the handshakes report the servers'\n"
      "processor time per handshake. --bulk-only skips the handshake pairs, --handshakes-only the echo;\n"
      "--scheduler-threads sets our server's scheduler threads (default 2).\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](int* out) {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      *out = atoi(argv[++i]);
    };
    if (a == "--handshakes-only") {
      o.HandshakesOnly = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a == "--rounds") {
      next(&o.Rounds);
    } else if (a == "--seconds") {
      next(&o.Seconds);
    } else if (a == "--bulk-mib") {
      next(&o.BulkMib);
    } else if (a == "--server-cpu") {
      next(&o.ServerCpu);
    } else if (a == "--client-cpu") {
      next(&o.ClientCpu);
    } else if (a == "--scheduler-threads") {
      next(&o.SchedulerThreads);
    } else if (a == "--no-transport") {
      o.Transport = false;
    } else if (a == "--bulk-only") {
      o.BulkOnly = true;
    } else {
      Usage();
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/tls-bench-XXXXXX";
  g_dir = mkdtemp(pattern);
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 2 -subj /CN=bench "
     ">/dev/null 2>&1 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
     "-out ec.pem -days 2 -subj /CN=bench >/dev/null 2>&1");
  // This process is the server side: it and all its threads run on the server processor.
  PinTo(o.ServerCpu);
  static KerModuleDesc adapter;
  ApiNetOpenSslModuleDesc(&adapter);
  adapter.Init(calloc(1, adapter.Size()), nullptr);
  ApiNetOpenSslMasterKeySet(ApiNetOpenSslRsaGenerate(2048), 1);

  double load0[3];
  getloadavg(load0, 3);
  printf("load average before: %.2f %.2f %.2f\n", load0[0], load0[1], load0[2]);
  int ourPort = BenchFreePort();
  if (!StartOurs(ourPort, o.SchedulerThreads)) {
    fprintf(stderr, "zrlib_tls_bench: the NET_TLS_FLT listener did not start\n");
    return 1;
  }
  printf("%-28s %12s %12s %8s   rounds (ours/anchor)\n", "pair", "ours", "anchor", "ratio");
  for (const char* key : {"rsa", "ec"}) {
    if (o.BulkOnly) break;
    g_cert = key;
    // The listener asks for its certificate once: a new listener per key would be fairer, but the
    // certificate is the one the stand-in hands out at open, so RSA runs first on the started one.
    std::vector<double> ours, anchor;
    std::vector<double> oursCpu, anchorCpu;  // server processor ms per handshake
    std::string rounds, cpuRounds;
    int port = ourPort;
    if (std::string(key) == "ec") {
      port = BenchFreePort();
      StartListener(port, 2);
    }
    for (int r = 0; r < o.Rounds; ++r) {
      auto before = ThreadUses();
      STimeResult a = STime(port, o.Seconds, o.ClientCpu);
      ThreadUse ua = ServerUse(before);
      Child server;
      int sport = BenchFreePort();
      std::string command = "exec taskset -c " + std::to_string(o.ServerCpu) + " openssl s_server -accept 127.0.0.1:" +
                            std::to_string(sport) + " -cert " + g_dir + "/" + key + ".pem -key " + g_dir + "/" + key +
                            ".key -quiet >/dev/null 2>&1";
      server.Pid = fork();
      if (server.Pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      WaitListening(sport);
      uint64_t anchorNs0 = ProcessNs(server.Pid);
      STimeResult b = STime(sport, o.Seconds, o.ClientCpu);
      uint64_t anchorNs = ProcessNs(server.Pid) - anchorNs0;
      ours.push_back(a.PerSecond);
      anchor.push_back(b.PerSecond);
      oursCpu.push_back(a.Connections > 0 ? ua.Ns / 1e6 / double(a.Connections) : 0);
      anchorCpu.push_back(b.Connections > 0 ? anchorNs / 1e6 / double(b.Connections) : 0);
      char text[64];
      snprintf(text, sizeof text, " %.0f/%.0f", a.PerSecond, b.PerSecond);
      rounds += text;
      snprintf(text, sizeof text, " %.3f/%.3f", oursCpu.back(), anchorCpu.back());
      cpuRounds += text;
    }
    double mo = Median(ours), ma = Median(anchor);
    printf("%-28s %10.0f/s %10.0f/s %8.2f  %s\n", (std::string("handshakes ") + (std::string(key) == "rsa" ? "RSA-2048" : "P-256")).c_str(), mo, ma,
           ma > 0 ? mo / ma : 0.0, rounds.c_str());
    // Processor time per handshake, anchor over ours: what the rate ratio would be were the server
    // processor busy all the time (s_time makes one connection at a time, so waits count too).
    double co = Median(oursCpu), ca = Median(anchorCpu);
    printf("%-28s %7.3f ms/hs  %7.3f ms/hs  %6.2f  %s\n", "  server processor", co, ca, co > 0 ? ca / co : 0.0,
           cpuRounds.c_str());
    fflush(stdout);
  }
  if (!o.HandshakesOnly) {
    g_cert = "rsa";
    PlainEcho echo;
    echo.Start(o.ServerCpu);
    // NET_TLS reads its certificate and key from one PEM file.
    Sh("cat rsa.pem rsa.key >rsa.both");
    int transportPort = -1;
    if (o.Transport) {
      transportPort = BenchFreePort();
      if (!StartTransportListener(transportPort, g_dir + "/rsa.both")) {
        fprintf(stderr, "zrlib_tls_bench: the NET_TLS listener did not start\n");
        return 1;
      }
    }
    size_t bytes = size_t(o.BulkMib) << 20;
    // Per server: MB/s, processor ms per MiB and thread switches per MiB of each round. Each round
    // runs the filter, the transport (when asked) and the anchor, one after the other.
    struct Series {
      std::vector<double> Rate, Cpu, Switches;
      std::string Rounds, CpuRounds;
    };
    Series flt, trans, plain;
    auto measure = [&](Series& s, int port) {
      auto before = ThreadUses();
      double rate = Bulk(port, bytes, o.ClientCpu);
      ThreadUse use = ServerUse(before);
      s.Rate.push_back(rate);
      s.Cpu.push_back(use.Ns / 1e6 / o.BulkMib);
      s.Switches.push_back(double(use.Switches) / o.BulkMib);
    };
    for (int r = 0; r < o.Rounds; ++r) {
      measure(flt, ourPort);
      if (o.Transport) measure(trans, transportPort);
      measure(plain, echo.Port);
      for (Series* s : {&flt, &trans}) {
        if (s->Rate.empty()) continue;
        char text[64];
        snprintf(text, sizeof text, " %.0f/%.0f", s->Rate.back(), plain.Rate.back());
        s->Rounds += text;
        snprintf(text, sizeof text, " %.2f/%.2f", s->Cpu.back(), plain.Cpu.back());
        s->CpuRounds += text;
      }
    }
    double ma = Median(plain.Rate), cn = Median(plain.Cpu);
    auto report = [&](const Series& s, const char* name) {
      double mo = Median(s.Rate);
      printf("%-28s %8.0f MB/s %8.0f MB/s %8.2f  %s\n", (std::string(name) + " " + std::to_string(o.BulkMib) + " MiB").c_str(),
             mo, ma, ma > 0 ? mo / ma : 0.0, s.Rounds.c_str());
      // Processor time per MiB, anchor over ours: what the ratio of the rates would be were the
      // server's processor its own; a busy machine moves it less than the rates.
      double co = Median(s.Cpu);
      printf("%-28s %7.2f ms/MiB %7.2f ms/MiB %6.2f  %s\n", "  server processor", co, cn, co > 0 ? cn / co : 0.0,
             s.CpuRounds.c_str());
      printf("%-28s %9.0f/MiB\n", "  our thread switches", Median(s.Switches));
    };
    report(flt, "bulk echo NET_TLS_FLT");
    if (o.Transport) report(trans, "bulk echo NET_TLS");
  }
  double load1[3];
  getloadavg(load1, 3);
  printf("load average after: %.2f %.2f %.2f\n", load1[0], load1[1], load1[2]);
  fflush(stdout);
  std::filesystem::remove_all(g_dir);
  _exit(0);  // the kernel's threads end with the process
}
