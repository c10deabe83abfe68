// A kernel with the OpenSSL adapter and the revocation registry, the resource manager, a "DBItf"
// thread with the "X509 Mng" DB module on the test cluster (tables of the security interface and the store made by the
// start-up), the "X509 Mng" thread, a probe thread that sends requests and keeps the answers, the
// kernel's reports, a temporary folder that is the process's security, log and database folder,
// and the openssl command line tool for certificates.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/sec/X509Rev.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"
#include "zrlib/sec/x509/X509Mng.h"

namespace x509test {

inline std::string& Folder() {
  static std::string folder;
  return folder;
}

inline size_t TestFolder(int kind, char* buffer, size_t size, int) {
  const char* sub = kind == 5 ? "/sec" : kind == 1 ? "/log" : kind == 4 ? "/db" : nullptr;
  if (!sub || Folder().empty()) return 0;
  std::string path = Folder() + sub;
  std::filesystem::create_directories(path);
  if (path.size() >= size) return 0;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return path.size();
}

inline std::mutex g_logLock;
inline std::string g_log;  // guarded by g_logLock
inline void CaptureLog(int, const char* text) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log += text;
}
inline std::string LogText() {
  std::lock_guard<std::mutex> guard(g_logLock);
  return g_log;
}

// Whether a TCP port of an IPv4 address (loopback unless named) takes connections.
inline bool Listening(int port, const char* host = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A further kernel module registration of a test (the network provider state of the TLS tests).
inline void (*g_extraInit)() = nullptr;

inline void InitModules() {
  if (g_extraInit) g_extraInit();
  for (void (*describe)(KerModuleDesc*) : {ApiNetOpenSslModuleDesc, X509RevRegistryModuleDesc}) {
    KerModuleDesc desc;
    describe(&desc);
    int32_t index = -1;
    KerModuleRegister(&desc, &index);
  }
}

inline const DbTable* const* Tables() {
  static std::vector<const DbTable*> tables = [] {
    std::vector<const DbTable*> all;
    for (const DbTable* const* list : {SecItfTables(), X509DbTables()})
      for (const DbTable* const* t = list; *t; ++t) all.push_back(*t);
    all.push_back(nullptr);
    return all;
  }();
  return tables.data();
}

inline void RegisterModules(DbItf* itf) {
  DbItfCatalog(itf)->Tables = DbItfTablesWith(Tables());
  ApiDbItfModuleRegister(itf, X509DbModuleDesc());
}

// A kernel thread that sends what the test asks it to and keeps every X509_MNG message it receives.
struct Probe {
  std::mutex Lock;
  std::condition_variable Arrived;
  std::deque<KerMess*> Received;  // guarded by Lock
  KER_T_HANDLE Handle = 0;

  static uint32_t Size() { return sizeof(void*); }
  static void Create(void* ctx, void* init) { memcpy(ctx, init, sizeof(void*)); }
  static int Handler(void* ctx, KerMess* m) {
    Probe* self = *static_cast<Probe**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_X509_MNG) return 0;
    KerMessAddRef(m);
    {
      std::lock_guard guard(self->Lock);
      self->Received.push_back(m);
    }
    self->Arrived.notify_all();
    return 0;
  }
  void Start(const char* name = "X509Probe") {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    Probe* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Kind = KerThreadKind_POOLED;
    d.Name = name;
    Handle = KerThreadCreate(&d);
  }
  KerMess* Next(uint16_t id, int ms = 20000) {
    std::unique_lock guard(Lock);
    KerMess* found = nullptr;
    Arrived.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      for (auto it = Received.begin(); it != Received.end(); ++it)
        if ((*it)->Id == id) {
          found = *it;
          Received.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }
  void Clear() {
    std::lock_guard guard(Lock);
    for (KerMess* m : Received) KerMessRelease(m);
    Received.clear();
  }
};

// A message that the test owns (released at the end of the scope).
struct Owned {
  KerMess* M;
  explicit Owned(KerMess* m) : M(m) {}
  ~Owned() {
    if (M) KerMessRelease(M);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  KerMess* operator->() const { return M; }
  bool ok() const { return M != nullptr; }
  int32_t Int(int32_t id, int32_t absent = -100) const {
    int32_t v = absent;
    if (void* ie = M ? KerMessFindIe(M, id) : nullptr) memcpy(&v, ie, 4);
    return v;
  }
  std::string Str(int32_t id) const {
    KerStrSlice s{};
    return M && KerMessFindStr(M, id, &s) ? std::string(s.ptr, s.len) : std::string();
  }
  std::string Bytes(int32_t id) const {
    void* ie = M ? KerMessFindIe(M, id) : nullptr;
    return ie ? std::string(static_cast<const char*>(ie), size_t(KerIeHeader(ie)->Len)) : std::string();
  }
  uint32_t Count(int32_t id) const { return M ? KerMessCountIe(M, id) : 0; }
};

class X509Test : public ::testing::Test {
 protected:
  ClusterInfo cluster_;
  std::string dbName_;
  bool kernelRunning_ = false;
  KER_T_HANDLE itf_ = 0;
  KER_T_HANDLE mng_ = 0;
  KER_T_HANDLE rm_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64] = {};
  std::unique_ptr<RawConn> db_;
  Probe probe_;
  X509Settings settings_;
  std::vector<pid_t> servers_;

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    dbName_ = std::string("x_") + info->name();
    std::transform(dbName_.begin(), dbName_.end(), dbName_.begin(), [](char c) { return char(tolower(c)); });
    dbName_ = dbName_.substr(0, 60);
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    admin.Exec(("drop database if exists " + dbName_ + " with (force)").c_str());
    char pattern[] = "/tmp/x509-test-XXXXXX";
    Folder() = mkdtemp(pattern);
    KerProcessPathInstall(TestFolder);
    settings_ = X509Settings{};
    X509SettingsOverride(&settings_);
    {
      std::lock_guard<std::mutex> guard(g_logLock);
      g_log.clear();
    }
  }

  void TearDown() override {
    for (pid_t p : servers_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    servers_.clear();
    Stop();
    X509SettingsOverride(nullptr);
    KerProcessPathInstall(nullptr);
    std::error_code ignored;
    if (!Folder().empty()) std::filesystem::remove_all(Folder(), ignored);
    Folder().clear();
  }

  // The resource manager, whose port the "X509 Mng" thread waits for.
  void StartRm() {
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(rm_, 0);
  }

  // Kernel, DBItf and (with withMng) the resource manager and the "X509 Mng" thread; waits until
  // the manager is ready.
  void Start(bool withMng = true) {
    X509SettingsOverride(&settings_);
    KerServices services{};
    services.LogText = CaptureLog;
    KerSetServices(&services);
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 4096;
    p.SchedulerThreads = 4;
    p.InitHook = InitModules;
    KerInit(&p, nullptr);
    KerWaitStarted();
    kernelRunning_ = true;
    DbItfInit init{};
    init.ModulesRegister = RegisterModules;
    init.ConnectorCount = 1;
    DbPgConfig config{};
    std::string port = cluster_.Port;
    config.Addr = "127.0.0.1";
    config.Port = atoi(port.c_str());
    config.DbName = dbName_.c_str();
    config.Password = cluster_.Password.c_str();
    config.User = "postgres";
    config.MaxCon = 20;
    config.ConTimeout = 5;
    DbPgRegister(&init.Connectors[0], &config);
    KerThreadDesc d;
    DbItfThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    itf_ = KerThreadCreate(&d);
    ASSERT_NE(0, itf_);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(itf_) != 0; }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    probe_.Start();
    ASSERT_NE(0, probe_.Handle);
    if (!withMng) return;
    StartRm();
    mng_ = X509MngCreate(nullptr);
    ASSERT_NE(0, mng_);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(mng_) != 0; })) << LogText();
  }

  void Stop() {
    probe_.Clear();
    db_.reset();
    if (!kernelRunning_) return;
    kernelRunning_ = false;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    KerSetServices(nullptr);
  }

  void Restart() {
    Stop();
    Start();
  }

  // Sends a request from the probe to the manager (or another handle).
  void Send(KerMess* m, KER_T_HANDLE to = 0) { KerMessSendFrom(m, to ? to : mng_, probe_.Handle); }
  KerMess* New(uint16_t id, uint32_t room = 256) { return KerMessNew(KER_MESS_GROUP_X509_MNG, id, room); }

  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  bool Exec(const std::string& sql) { return db_->Exec(sql.c_str()); }

  // A server run in the temporary folder on a port of its choosing, its output in log (it prints
  // "port N" once bound): the port once it takes connections on host, ended with the test.
  int Serve(const std::string& command, const std::string& log, const char* host = "127.0.0.1") {
    pid_t p = fork();
    if (p == 0) {
      if (chdir(Folder().c_str()) != 0) _exit(127);
      std::string line = "exec " + command + " >" + log + " 2>&1";
      execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    servers_.push_back(p);
    int port = 0;
    EXPECT_TRUE(Eventually([&] {
      std::string text = Read(Path(log));
      size_t at = text.find(" port ");
      port = at == std::string::npos ? 0 : atoi(text.c_str() + at + 6);
      return port > 0 && Listening(port, host);
    })) << Read(Path(log));
    return port;
  }
  // The CRL server on the folder www, on loopback unless another address is named.
  int ServeCrls(const char* host = "127.0.0.1") {
    std::filesystem::create_directories(Path("www"));
    return Serve(std::string("python3 -u -m http.server --bind ") + host + " --directory www 0", "http.log", host);
  }

  // Runs a shell command in the temporary folder; its standard output.
  static std::string Sh(const std::string& command) {
    std::string line = "cd '" + Folder() + "' && ( " + command + " ) 2>>cmd.log";
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    char buffer[512];
    while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
    if (p) pclose(p);
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static std::string Path(const std::string& name) { return Folder() + "/" + name; }

  // A root CA "root", an intermediate "inter" (path length 0) and a leaf "leaf" (CN leaf.test,
  // OU Unit, O Org) with its chain in leaf.p12 (password "pw").
  static void MakeChain() {
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj '/CN=Test Root' "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    Sh("printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > inter.ext && "
       "openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj '/CN=Test Inter' && "
       "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 20 "
       "-extfile inter.ext");
    Sh("openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=leaf.test/OU=Unit/O=Org' && "
       "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out leaf.pem -days 10 && "
       "cat inter.pem root.pem > chain.pem && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile chain.pem "
       "-passout pass:pw -out leaf.p12");
  }

  // A store request for a file sealed with the process master key, the way the loader sends it.
  KerMess* StoreRequest(const std::string& file, const char* password, int32_t type, int32_t format,
                        const std::string& pars = "{\"I\":1}") {
    KerMess* m = New(X509_MNG_MESS_DB_STORE_REQ, 8192);
    X509_S_STORE_REQ_CMD cmd{type, format};
    KerMessAddIe(&m, &cmd, X509_IE_STORE_REQ_CMD, sizeof cmd);
    KerMessAddStr(&m, X509_IE_STORE_REQ_PARS, pars.c_str());
    std::string data = Read(Path(file));
    ApiNetOpenSslSealResult sealed{};
    EXPECT_TRUE(ApiNetOpenSslSealBuffer(&sealed, data.data(), data.size(), password));
    EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
    size_t k = master ? size_t(EVP_PKEY_get_size(master)) : 0;
    EVP_PKEY_free(master);
    if (sealed.Data && sealed.Length > k) {
      KerMessAddIe(&m, sealed.Data, X509_IE_STORE_REQ_KEY, uint32_t(k));
      KerMessAddIe(&m, sealed.Data + k, X509_IE_STORE_REQ_DATA, uint32_t(sealed.Length - k));
    }
    ApiNetOpenSslSealResultClear(&sealed);
    return m;
  }
  // Imports a file through the DB module; the answer.
  KerMess* Store(const std::string& file, const char* password, int32_t type, int32_t format) {
    Send(StoreRequest(file, password, type, format), itf_);
    return probe_.Next(X509_MNG_MESS_DB_STORE_CONF);
  }
};

}  // namespace x509test
