// Handshakes with client verification against a CA whose CRL lists 10 000 revoked serials, in one
// run, alternating: "openssl s_time -new" with a client certificate against a NET_TLS_FLT listener
// standing on the real certificate store ("X509 Mng" with its DB module on a private PostgreSQL
// cluster, the CRL downloaded from a loopback http.server), and against "openssl s_server
// -Verify 1 -crl_check" with the same CRL file. Also the latency of the first connection (the CRL
// is downloaded, verified and stored during its handshake) beside a later one. See README.md.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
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
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_stats.h"
#include "../zrlib-db/bench_cluster.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/sec/NetOpenSsl.h"
#include "zrlib/sec/sec/X509Rev.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"
#include "zrlib/sec/x509/X509Mng.h"
#include "bench/common/bench_loopback.h"

namespace {

struct Options {
  int Rounds = 3;
  int Seconds = 5;
  int Revoked = 10000;
  int ServerCpu = 2;
  int ClientCpu = 3;
};

// The directory of this run, set once at the start of main. Sh and Child::Start change into it, so
// the commands can use relative file names.
std::string g_dir;

// The parentheses keep a chain of commands together behind the cd, so nothing runs if the
// directory cannot be entered. Returns the exit code, or -1 when the shell did not exit normally.
int Sh(const std::string& command) {
  std::string line = "cd '" + g_dir + "' && ( " + command + " )";
  int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 5 ms. The condition is tested before the clock, so it is checked at least once even
// with a wait of zero.
bool WaitFor(const std::function<bool()>& done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Probes with a real TCP connection that is closed at once, so the server under test sees one
// connection without any data.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A background process that lives as long as this object.
struct Child {
  pid_t Pid = -1;
  void Start(const std::string& command, int cpu = -1) {
    Pid = fork();
    if (Pid == 0) {
      // The affinity is set between fork and exec, so the started program inherits it and this
      // process is not affected. With -1 the child keeps the CPUs of its parent.
      if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      if (chdir(g_dir.c_str()) != 0) _exit(127);
      // The exec in the command makes the shell replace itself with the program. Pid is then the
      // program's own, and the SIGTERM in the destructor reaches it and not just a shell around
      // it.
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Waiting for the end of the process also means that its listening port is released before the
  // next one is started on it.
  ~Child() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
  }
};

// A CA with a database of `revoked` revoked serials (written straight into its index) and one good
// client certificate naming the CRL on the http.server; the CRL in www/crl.der and crl.pem.
void MakeCa(int crlPort, int revoked) {
  // The leaf extensions put the address of the CRL into the client certificate, which is how a
  // verifying server learns where to download it.
  std::ofstream(g_dir + "/ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
                                      "certificate=root.pem\nprivate_key=root.key\nserial=serial\ncrlnumber=crlnumber\n"
                                      "default_md=sha256\ndefault_days=10\ndefault_crl_days=2\npolicy=p\n"
                                      "unique_subject=no\nx509_extensions=leaf\n[p]\ncommonName=supplied\n"
                                      "[leaf]\ncrlDistributionPoints=URI:http://127.0.0.1:"
                                   << crlPort << "/crl.der\n";
  {
    // The inner block closes the stream, so the whole index is on disk before openssl reads it.
    std::ofstream index(g_dir + "/index.txt");
    for (int i = 0; i < revoked; ++i) {
      char line[160];
      // The serials count up from 0x10000, so 10000 entries run from 00010000 to 0001270F. The
      // client certificate gets serial 1000 in hex from the serial file, which lies below that
      // range and is therefore not revoked.
      snprintf(line, sizeof line, "R\t301231000000Z\t240101000000Z\t%08X\tunknown\t/CN=gone%d\n", 0x10000 + i, i);
      index << line;
    }
  }
  // Each step needs the files of earlier ones: the root signs the client certificate and then the
  // CRL. The CRL is written as PEM for s_server and converted to DER for the download. The last
  // certificate is self-signed and serves the s_server side.
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj '/CN=Bench Root' "
     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
     "echo 1000 > serial && echo 1000 > crlnumber && mkdir -p www && "
     "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client 2>/dev/null && "
     "openssl ca -batch -config ca.cnf -in client.csr -out client.pem 2>/dev/null && "
     "openssl ca -config ca.cnf -gencrl -out crl.pem 2>/dev/null && openssl crl -in crl.pem -outform DER -out "
     "www/crl.der && openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem -days 3 "
     "-subj '/CN=Bench Server' 2>/dev/null");
}

// ---- ours: kernel, database, certificate manager, socket provider, NetOpenSsl ----

struct Ep {
  StrmEndpoint E{};
  StrmEndpointTlsFltOps Ops{};
  std::function<void(KerMess**)> Build;
  // Set by the Enabled callback and polled from the main thread in StartOurs, hence atomic.
  std::atomic<int> Enabled{0};
  static Ep* Of(StrmClient* c) { return static_cast<Ep*>(c->Obj.Owner); }
};
KER_T_HANDLE g_rm, g_user;
std::atomic<int> g_stored{0};

// Posts the closure to the user thread and returns without waiting, so whatever it captures by
// reference must stay valid until it has run. UserHandler takes over the closure and deletes it.
void OnUser(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof p);
  memcpy(KerMessPayload(m), &p, sizeof p);
  m->Len = sizeof p;
  KerMessSend(m, g_user);
}

int UserHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == 1 && m->Len == sizeof(void*)) {
    std::function<void()>* fn;
    memcpy(&fn, KerMessPayload(m), sizeof fn);
    (*fn)();
    delete fn;
    return 0;
  }
  // The confirmation arrives here because StartOurs sends the store request in the name of g_user.
  // The flag releases the main thread from its wait.
  if (m->Group == KER_MESS_GROUP_X509_MNG && m->Id == X509_MNG_MESS_DB_STORE_CONF) g_stored = 1;
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

// Builds the listener as well as the endpoint of each accepted connection; they differ in the
// request that build fills in and in what happens once they have stopped.
Ep* NewEp(std::function<void(KerMess**)> build, bool child) {
  Ep* e = new Ep();  // kept until the process ends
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
  // A failed connection is only stopped here; for a child, the Stopped callback then closes it.
  o.Client.Error = [](StrmClient* c) {
    StrmClientStop(c);
    return 0;
  };
  if (child)
    o.Client.Stopped = [](StrmClient* c) {
      Ep* e = Ep::Of(c);
      // The close goes through a message to the user thread, so the handle is not closed from
      // inside the endpoint's own callback.
      OnUser([e] { KerHandleClose(e->E.Client.Obj.Handle); });
      return 0;
    };
  // Each connection gets a new Ep with child set to true, whose request names only the server
  // role; address and verification settings are given on the listener.
  o.Client.AcceptChild = [](StrmClient*, KerMess*) -> StrmClient* {
    Ep* c = NewEp([](KerMess** slot) { StrmReqBuildTlsFlt(slot, nullptr)->Server = 1; }, true);
    return &c->E.Client;
  };
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, e, &o, g_rm);
  StrmEndpointInit(&e->E, &d);
  return e;
}

void RegisterModules() {
  for (void (*describe)(KerModuleDesc*) : {NetPvdStateModuleDesc, ApiNetOpenSslModuleDesc, X509RevRegistryModuleDesc}) {
    KerModuleDesc desc;
    describe(&desc);
    int32_t index = -1;
    KerModuleRegister(&desc, &index);
  }
}

// Joins two null-terminated lists into one that ends in a null as well. The vector is static, so
// the returned pointer stays valid after the call.
const DbTable* const* Tables() {
  static std::vector<const DbTable*> tables = [] {
    std::vector<const DbTable*> all;
    for (const DbTable* const* list : {SecItfTables(), X509DbTables()})
      for (const DbTable* const* t = list; *t; ++t) all.push_back(*t);
    all.push_back(nullptr);
    return all;
  }();
  return tables.data();
}

// Context size for the threads here that keep no state of their own; their handlers ignore the
// context argument.
uint32_t PointerSize() {
  return sizeof(void*);
}

KER_T_HANDLE StartThread(void (*describe)(KerThreadDesc*)) {
  KerThreadDesc d;
  describe(&d);
  return KerThreadCreate(&d);
}

// Kernel, DBItf, "X509 Mng", socket provider, NetOpenSsl, the trusted root (CRL checking on) and a
// CHECK listener on port with the default certificate; false when any of it does not come up.
bool StartOurs(const std::string& pgPort, const std::string& pgPassword, int port) {
  X509Settings settings;
  settings.MasterKeyFile = g_dir + "/master.key";
  X509SettingsOverride(&settings);
  NetPvdCollectors collectors{BenchCollectLoopback, BenchCollectNoRoutes, nullptr, nullptr};
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 14;
  p.HandleInitial = 1u << 14;
  p.SchedulerThreads = 4;
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  KerWaitStarted();
  DbItfInit init{};
  // Our tables are entered in the catalog before the module that works with them is registered.
  init.ModulesRegister = [](DbItf* itf) {
    DbItfCatalog(itf)->Tables = DbItfTablesWith(Tables());
    ApiDbItfModuleRegister(itf, X509DbModuleDesc());
  };
  init.ConnectorCount = 1;
  DbPgConfig config{"127.0.0.1", atoi(pgPort.c_str()), "x509bench", pgPassword.c_str(), "postgres", 20, 5};
  DbPgRegister(&init.Connectors[0], &config);
  KerThreadDesc d;
  DbItfThreadDesc(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KER_T_HANDLE itf = KerThreadCreate(&d);
  // Static, because the thread described with these buffers goes on running after this function
  // returns.
  static RmInitBlock rmInit{};
  static char rmName[64];
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "X509Bench");
  g_rm = KerThreadCreate(&d);
  KerThreadDescInit(&d);
  d.Create = [](void*, void*) {
    KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
    KerSetReady(1);
  };
  d.Handler = [](void*, KerMess* m) { return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0; };
  d.ContextSize = PointerSize;
  d.Name = "Dns";
  KerThreadCreate(&d);
  KER_T_HANDLE mng = X509MngCreate(nullptr);
  KER_T_HANDLE sock = StartThread(NetPvdSockThreadDesc);
  KER_T_HANDLE tls = StartThread(NetOpenSslThreadDesc);
  KerThreadDescInit(&d);
  d.Handler = UserHandler;
  d.ContextSize = PointerSize;
  d.Name = "User";
  g_user = KerThreadCreate(&d);
  if (!WaitFor([&] { return KerThreadIsReady(itf) && KerThreadIsReady(mng) && KerThreadIsReady(sock) &&
                            KerThreadIsReady(tls); },
               60000))
    return false;
  // The root as a trusted CA, through a sealed store request as the loader sends it.
  std::ifstream in(g_dir + "/root.pem", std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ApiNetOpenSslSealResult sealed{};
  EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
  // The sealed buffer begins with the wrapped key, which is as long as the master key's modulus,
  // and the data follows. With a 2048-bit RSA key k is 256, so bytes 0 to 255 go into the KEY
  // element and the rest into DATA. Without a master key k stays 0 and the start fails.
  size_t k = master ? size_t(EVP_PKEY_get_size(master)) : 0;
  EVP_PKEY_free(master);
  if (!k || !ApiNetOpenSslSealBuffer(&sealed, pem.data(), pem.size(), nullptr)) return false;
  // The extra 256 bytes leave room for the command and the headers of the elements.
  KerMess* m = KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_DB_STORE_REQ, uint32_t(sealed.Length + 256));
  X509_S_STORE_REQ_CMD cmd{X509_E_STORE_REQ_TYPE_TRUSTED_CA, X509_E_STORE_REQ_FORMAT_PEM};
  KerMessAddIe(&m, &cmd, X509_IE_STORE_REQ_CMD, sizeof cmd);
  KerMessAddIe(&m, sealed.Data, X509_IE_STORE_REQ_KEY, uint32_t(k));
  KerMessAddIe(&m, sealed.Data + k, X509_IE_STORE_REQ_DATA, uint32_t(sealed.Length - k));
  ApiNetOpenSslSealResultClear(&sealed);
  // The sender is given as g_user, not the calling thread, so that the confirmation reaches
  // UserHandler.
  KerMessSendFrom(m, itf, g_user);
  if (!WaitFor([] { return g_stored.load() != 0; }, 30000)) return false;
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {"127.0.0.1", pgPort.c_str(), "postgres", pgPassword.c_str(), "x509bench", nullptr};
  // A direct connection beside the kernel's own. The update must follow the confirmation, since
  // the root's row does not exist before, and precede the listener, so that the first handshake
  // already finds CRL checking on.
  PGconn* pg = PQconnectdbParams(keys, values, 0);
  PQclear(PQexec(pg, "update x509_certs set CaFlags=5"));  // CRL_ENABLE | CLIENT_CA
  PQfinish(pg);
  std::atomic<Ep*> made{nullptr};
  // The listener is created and started on the user thread. The main thread learns its address
  // through made and must see that set before it can look at Enabled.
  OnUser([&made, port] {
    Ep* l = NewEp(
        [port](KerMess** slot) {
          CDRI3_S_NET_TLS_FLT_CONFIG* c = StrmReqBuildTlsFlt(slot, nullptr);
          c->Server = 1;
          c->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK;
          c->ServerCertId = -1;
          c->TrustedCAListId = -2;
          CDRI3_S_NET_TCP_CONFIG* tcp = StrmReqAddTlsFltTcpServer(slot, port, -1);
          NetAddrFromText(&tcp->BindAddr.Ip, "127.0.0.1", -1);
        },
        false);
    StrmClientStart(&l->E.Client);
    made = l;
  });
  return WaitFor([&] { return made.load() && made.load()->Enabled.load(); }, 15000);
}

// ---- measurements ----

const char* kClientCert = " -cert client.pem -key client.key -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256";

// Seconds of one s_client connection that sends a line and waits for the server's end of it.
double OneConnection(int port) {
  // The time includes starting the shell and openssl. Both calls in main carry this same cost, so
  // the difference between them comes from the server's work.
  auto start = std::chrono::steady_clock::now();
  // TLS 1.2: the client's handshake ends only once the server has checked the client certificate.
  Sh("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
     " -cert client.pem -key client.key -tls1_2 >first.out 2>&1");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns connections per second of real time, or -1 when the output lacks the expected lines. For
// "1200 connections in 6 real seconds" n is 1200 and t is 6, which gives 200.
double STime(int port, int seconds, int clientCpu) {
  std::string out = g_dir + "/s_time.out";
  Sh("taskset -c " + std::to_string(clientCpu) + " openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
     " -new" + kClientCert + " -time " + std::to_string(seconds) + " >" + out + " 2>&1");
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find(" connections in ");
  if (at == std::string::npos) return -1;
  // The count stands at the start of its line; without an earlier line break the text itself
  // begins with it.
  size_t start = text.rfind('\n', at);
  long n = atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
  size_t real = text.find(" real seconds", at);
  if (real == std::string::npos) return -1;
  // The search starts one character before the match, because the match itself begins with a space
  // and would be found instead of the one in front of the number.
  size_t t0 = text.rfind(' ', real - 1);
  double t = atof(text.c_str() + t0 + 1);
  return t > 0 ? double(n) / t : -1;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Options come in pairs of name and number. A last argument without a value is not read, and
  // unknown names are skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = atoi(argv[i + 1]);
    if (k == "--rounds") o.Rounds = v;
    else if (k == "--seconds") o.Seconds = v;
    else if (k == "--revoked") o.Revoked = v;
    else if (k == "--server-cpu") o.ServerCpu = v;
    else if (k == "--client-cpu") o.ClientCpu = v;
  }
  if (argc > 1 && std::string(argv[1]) == "--help") {
    printf("usage: zrlib_x509_bench [--rounds N] [--seconds S] [--revoked N] [--server-cpu C] [--client-cpu C]\n");
    return 0;
  }
  char tmpl[] = "/tmp/x509-bench-XXXXXX";
  // mkdtemp replaces the X characters in tmpl, which therefore has to be a writable array.
  g_dir = mkdtemp(tmpl);
  std::string pgDir, pgPort, pgPassword;
  if (!bench_cluster::Start(&pgDir, &pgPort, &pgPassword)) {
    fprintf(stderr, "x509 bench: the PostgreSQL cluster did not start\n");
    return 1;
  }
  // Read before the certificates are made and the servers start, so it shows the load from
  // elsewhere.
  const std::string loadBefore = LoadAverage();
  int crlPort = BenchFreePort(), ours = BenchFreePort(), anchor = BenchFreePort();
  MakeCa(crlPort, o.Revoked);
  Child http;
  // Started before this process is pinned below, so the CRL server is not bound to the server CPU.
  http.Start("python3 -m http.server --bind 127.0.0.1 --directory www " + std::to_string(crlPort) + " >http.log 2>&1");
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(o.ServerCpu, &set);
  sched_setaffinity(0, sizeof set, &set);  // every thread made from here on runs there too
  // The CRL server has to answer first; only then is our side started, which will download from
  // it.
  if (!WaitFor([&] { return Listening(crlPort); }, 15000) || !StartOurs(pgPort, pgPassword, ours)) {
    fprintf(stderr, "x509 bench: the server did not start\n");
    return 1;
  }
  // These two run in this order and before any s_time round, since a round would already have
  // fetched the CRL and the first connection would no longer show that cost.
  double first = OneConnection(ours), second = OneConnection(ours);
  std::vector<double> oursRates, anchorRates;
  std::string rounds;
  // Both sides are measured in turn within each round, so a slow change in the machine's load
  // affects them alike.
  for (int r = 0; r < o.Rounds; ++r) {
    double a = STime(ours, o.Seconds, o.ClientCpu);
    // Lives for one round. It starts after our measurement and is ended with the round, so it
    // takes no time on the server CPU that our side also uses.
    Child server;
    server.Start("openssl s_server -accept 127.0.0.1:" + std::to_string(anchor) +
                     " -cert srv.pem -key srv.key -Verify 1 -CAfile root.pem -crl_check -CRL crl.pem -quiet "
                     ">s_server.log 2>&1",
                 o.ServerCpu);
    WaitFor([&] { return Listening(anchor); }, 15000);
    double b = STime(anchor, o.Seconds, o.ClientCpu);
    oursRates.push_back(a);
    anchorRates.push_back(b);
    char pair[64];
    snprintf(pair, sizeof pair, "%.0f/%.0f ", a, b);
    rounds += pair;
  }
  // The median keeps a single disturbed round from deciding the result; with the default of three
  // rounds it is the middle rate.
  double mo = BenchMedian(oursRates), ma = BenchMedian(anchorRates);
  printf("CRL of %d revoked serials; first connection %.0f ms (CRL download, check and store), later %.0f ms\n",
         o.Revoked, first * 1000, second * 1000);
  printf("handshakes with client verification: ours %.0f/s, anchor %.0f/s, ratio %.2f (goal 0.8)\n", mo, ma,
         ma > 0 ? mo / ma : 0);
  printf("rounds (ours/anchor): %s\nload average %s before, %s after\n", rounds.c_str(), loadBefore.c_str(),
         LoadAverage().c_str());
  fflush(stdout);
  bench_cluster::Stop(pgDir, "x509 bench");
  return 0;
}
