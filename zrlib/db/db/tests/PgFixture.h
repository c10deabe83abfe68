// A running kernel with a "DBItf" thread connected to the test cluster, one database per test, and
// a test module whose handler runs the job carried by each request message.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>
#include <string>
#include <thread>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/db/db/DbPg.h"

template <class F>
bool Eventually(F f, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// A piece of handler code; it may run more than once when its request is run again.
struct Job {
  std::function<void(DbItf*)> Fn;
  std::atomic<int> Runs{0};
  std::atomic<int> Done{0};
};

constexpr uint16_t kTestGroup = 90;
constexpr uint16_t kSerialGroup = 92;
constexpr uint16_t kReadyGroup = 94;

struct ClusterInfo {
  std::string Port;
  std::string Password;
  bool ok() const { return !Port.empty(); }
};

inline ClusterInfo ReadCluster() {
  ClusterInfo info;
  const char* dir = getenv("TARV_PG_TEST_DIR");
  if (!dir) return info;
  std::ifstream port(std::string(dir) + "/port"), password(std::string(dir) + "/password");
  std::getline(port, info.Port);
  std::getline(password, info.Password);
  return info;
}

// A raw libpq connection of the test itself.
struct RawConn {
  PGconn* Pg = nullptr;
  RawConn(const ClusterInfo& c, const char* dbname, const char* user = "postgres", const char* password = nullptr) {
    const char* k[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* v[] = {"127.0.0.1", c.Port.c_str(), user, password ? password : c.Password.c_str(), dbname, nullptr};
    Pg = PQconnectdbParams(k, v, 0);
  }
  ~RawConn() { PQfinish(Pg); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return PQstatus(Pg) == CONNECTION_OK; }
  std::string Value(const char* sql) {
    PGresult* r = PQexec(Pg, sql);
    std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }
  bool Exec(const char* sql) {
    PGresult* r = PQexec(Pg, sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }
  // Every row of a query, its columns joined by ",", rows by ";" ("null" for a null); "ERROR ..."
  // with the server's message when it fails.
  std::string Rows(const char* sql) {
    PGresult* r = PQexec(Pg, sql);
    std::string out;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      out = std::string("ERROR ") + PQresultErrorMessage(r);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        if (i) out += ";";
        for (int c = 0; c < PQnfields(r); ++c) {
          if (c) out += ",";
          out += PQgetisnull(r, i, c) ? "null" : PQgetvalue(r, i, c);
        }
      }
    }
    PQclear(r);
    return out;
  }
  // The payloads of the notifications that arrived on this connection since the last call, blanks
  // taken out.
  std::vector<std::string> Notes() {
    std::vector<std::string> out;
    PQconsumeInput(Pg);
    while (PGnotify* n = PQnotifies(Pg)) {
      out.push_back(std::regex_replace(n->extra, std::regex(" "), ""));
      PQfreemem(n);
    }
    return out;
  }
};

void DbItfTestExtraRegistrations(DbItf* itf);

class DbItfTest : public ::testing::Test {
 protected:
  static inline DbItf* s_itf = nullptr;
  static inline std::atomic<int> s_stopCalls{0};
  static inline std::atomic<int> s_serialActive{0};
  static inline std::atomic<int> s_serialMaxActive{0};
  static inline std::atomic<int32_t> s_readyFirst{-1};
  static inline std::atomic<int32_t> s_readySecond{-1};
  static inline std::atomic<int> s_readyMessage{-1};

  ClusterInfo cluster_;
  std::string dbName_;
  std::string user_ = "postgres";
  std::string password_;
  std::string addr_ = "127.0.0.1";
  std::string port_;
  KER_T_HANDLE itfHandle_ = 0;
  bool kernelRunning_ = false;
  uint32_t refuseIncompatible_ = 0;
  const DbItfAppInitOps* appInitOps_ = nullptr;  // the app-init notification of the next start
  void* appInitArg_ = nullptr;
  int32_t serverAwaySec_ = 0;           // DbPgConfig::ServerAwaySec
  void (*kernelInitHook_)() = nullptr;  // the kernel's InitHook in StartKernel
  std::function<void(KER_T_HANDLE)> afterCreate_;  // called with the DBItf thread as soon as it exists

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    dbName_ = std::string("t_") + info->name();
    std::transform(dbName_.begin(), dbName_.end(), dbName_.begin(), [](char c) { return char(tolower(c)); });
    dbName_ = dbName_.substr(0, 60);
    // A run under another zone (TZ set) has databases of its own, so both runs may go at once.
    if (getenv("TZ")) dbName_ += "_tz";
    password_ = cluster_.Password;
    port_ = cluster_.Port;
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    admin.Exec(("drop database if exists " + dbName_ + " with (force)").c_str());
    s_stopCalls = 0;
    s_readyMessage = -1;
  }

  void TearDown() override { StopKernel(); }

  static void OnStop() { s_stopCalls++; }

  static void TestHandler(DbItf* itf, void*) {
    KerMess* m = ApiDbItfCurrentMess();
    if (m->Len < sizeof(Job*)) return;  // not a job (a notice of a service search)
    Job* job = nullptr;
    memcpy(&job, KerMessPayload(m), sizeof job);
    job->Runs++;
    job->Fn(itf);
    job->Done = 1;
  }

  static void SerialHandler(DbItf* itf, void* ctx) {
    int now = ++s_serialActive;
    int seen = s_serialMaxActive.load();
    while (now > seen && !s_serialMaxActive.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --s_serialActive;
    TestHandler(itf, ctx);
  }

  static void RegisterModules(DbItf* itf) {
    s_itf = itf;
    DbModDesc d{};
    d.Id = kTestGroup;
    d.Name = "TestModule";
    d.Handler = TestHandler;
    d.CtxSize = 8;
    d.Parallel = 1;
    ApiDbItfModuleRegister(itf, &d);
    DbModDesc serial{};
    serial.Id = kSerialGroup;
    serial.Name = "SerialModule";
    serial.Handler = SerialHandler;
    serial.CtxSize = 8;
    ApiDbItfModuleRegister(itf, &serial);
    DbModDesc ready{};
    ready.Id = kReadyGroup;
    ready.Name = "ReadyModule";
    ready.CtxSize = 8;
    ready.Init = [](DbItf* i, void*) {
      s_readyFirst = ApiDbItfReadyNotify(i, 5);
      s_readySecond = ApiDbItfReadyNotify(i, 6);
    };
    ready.Handler = [](DbItf*, void*) { s_readyMessage = ApiDbItfCurrentMess()->Id; };
    ApiDbItfModuleRegister(itf, &ready);
    DbItfTestExtraRegistrations(itf);
  }

  // Starts a kernel and the DBItf thread; false when it does not reach READY in time.
  bool StartKernel(int32_t maxCon = 20, int waitMs = 30000) {
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 12;
    p.HandleInitial = 4096;
    p.SchedulerThreads = 4;
    p.InitHook = kernelInitHook_;
    KerInit(&p, nullptr);
    KerWaitStarted();
    kernelRunning_ = true;
    DbItfSetStopHook(OnStop);
    DbItfInit init{};
    init.ModulesRegister = RegisterModules;
    init.ConnectorCount = 1;
    init.RefuseIncompatibleSchema = refuseIncompatible_;
    init.AppInitOps = appInitOps_;
    init.AppInitArg = appInitArg_;
    DbPgConfig config{};
    config.Addr = addr_.c_str();
    config.Port = atoi(port_.c_str());
    config.DbName = dbName_.c_str();
    config.Password = password_.c_str();
    config.User = user_.c_str();
    config.MaxCon = maxCon;
    config.ConTimeout = 5;
    config.ServerAwaySec = serverAwaySec_;
    DbPgRegister(&init.Connectors[0], &config);
    KerThreadDesc d;
    DbItfThreadDesc(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    itfHandle_ = KerThreadCreate(&d);
    if (!itfHandle_) return false;
    if (afterCreate_) afterCreate_(itfHandle_);
    return Eventually([&]() { return KerThreadIsReady(itfHandle_) != 0; }, waitMs);
  }

  void StopKernel() {
    if (!kernelRunning_) return;
    kernelRunning_ = false;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
    DbItfSetStopHook(nullptr);
    s_itf = nullptr;
  }

  void Post(Job* job, uint16_t group = kTestGroup) {
    KerMess* m = KerMessNew(group, 1, sizeof job);
    memcpy(KerMessPayload(m), &job, sizeof job);
    m->Len = sizeof job;
    KerMessSendFrom(m, itfHandle_, 0);
  }

  // The same request handed over with ApiDbItfPost: queued on the sender's thread once the layer
  // is ready.
  void PostOnSendersThread(Job* job) {
    KerMess* m = KerMessNew(kTestGroup, 1, sizeof job);
    memcpy(KerMessPayload(m), &job, sizeof job);
    m->Len = sizeof job;
    ApiDbItfPost(m, itfHandle_, 0);
  }

  // Runs handler code on a worker and waits for its end.
  bool Run(std::function<void(DbItf*)> fn, int* runs = nullptr) {
    Job job;
    job.Fn = std::move(fn);
    Post(&job);
    bool done = Eventually([&]() { return job.Done.load() != 0; });
    if (runs) *runs = job.Runs.load();
    return done;
  }
};
