// What the database benches share: a PostgreSQL cluster started by scripts/pg-test-cluster in a
// fresh folder, a kernel with a DBItf thread holding one connector to it, and code run on one of
// its DB workers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "zrlib/db/db/DbPg.h"
#include "zrlib/db/db/DbGen.h"

namespace bench_cluster {

// Starts a cluster in a fresh folder and reads its port and password; false when it did not start
// (`dir` is set once the folder exists).
inline bool Start(std::string* dir, std::string* port, std::string* password) {
  char tmpl[] = "/tmp/tarv-pg-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  *dir = tmpl;
  std::string cmd = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster start " + *dir + " >/dev/null";
  if (system(cmd.c_str()) != 0) return false;
  std::ifstream(*dir + "/port") >> *port;
  std::ifstream(*dir + "/password") >> *password;
  return true;
}

// Starts the kernel and a DBItf thread on database `db` of the cluster with `connections`
// connections; returns the thread, or 0 when it does not reach READY in time.
inline KER_T_HANDLE StartDbItf(const std::string& port, const std::string& password, const char* db,
                               int32_t connections, decltype(DbItfInit::ModulesRegister) modulesRegister) {
  KerStartParams p;
  KerStartParamsInit(&p);
  KerInit(&p, nullptr);
  KerWaitStarted();
  DbItfInit init{};
  init.ModulesRegister = modulesRegister;
  init.ConnectorCount = 1;
  DbPgConfig config{"127.0.0.1", atoi(port.c_str()), db, password.c_str(), "postgres", connections, 5};
  DbPgRegister(&init.Connectors[0], &config);
  KerThreadDesc d;
  DbItfThreadDesc(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KER_T_HANDLE itf = KerThreadCreate(&d);
  for (int i = 0; i < 30000 && !KerThreadIsReady(itf); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return KerThreadIsReady(itf) ? itf : 0;
}

// Stops the kernel and the cluster in `dir`; `bench` names the bench in the message of a failed stop.
inline void Stop(const std::string& dir, const char* bench) {
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  std::string cmd = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster stop " + dir;
  if (system(cmd.c_str()) != 0) fprintf(stderr, "%s: the cluster in %s did not stop\n", bench, dir.c_str());
}

// ---- code run on a DB worker: a module of its own group whose handler runs the closure its
// message carries ----

struct Job {
  std::function<void(DbItf*)> Fn;
  std::atomic<int> Done{0};
};

inline void JobHandler(DbItf* itf, void*) {
  Job* job = nullptr;
  memcpy(&job, KerMessPayload(ApiDbItfCurrentMess()), sizeof job);
  job->Fn(itf);
  job->Done = 1;
}

// Registers the job module (group, name) from the DBItf's ModulesRegister hook.
inline void RegisterJobs(DbItf* itf, uint16_t group, const char* name) {
  DbModDesc d{};
  d.Id = group;
  d.Name = name;
  d.Handler = JobHandler;
  d.CtxSize = 8;
  ApiDbItfModuleRegister(itf, &d);
}

// Runs fn on a worker of the DBItf thread itf and waits until it has run.
inline void RunJob(KER_T_HANDLE itf, uint16_t group, std::function<void(DbItf*)> fn) {
  Job job;
  job.Fn = std::move(fn);
  Job* p = &job;
  KerMess* m = KerMessNew(group, 1, sizeof p);
  memcpy(KerMessPayload(m), &p, sizeof p);
  m->Len = sizeof p;
  KerMessSendFrom(m, itf, 0);
  while (!job.Done.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A plain libpq connection to database db of the cluster, as the superuser.
inline PGconn* Connect(const std::string& port, const std::string& password, const char* db) {
  const char* k[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* v[] = {"127.0.0.1", port.c_str(), "postgres", password.c_str(), db, nullptr};
  return PQconnectdbParams(k, v, 0);
}

// One schema pass of the DBItf thread's catalog in mode, run on one of its workers.
inline int SchemaPass(KER_T_HANDLE itf, uint16_t group, int mode) {
  int result = -1;
  RunJob(itf, group, [&](DbItf* worker) { result = DbSchemaPass(worker, mode, nullptr); });
  return result;
}

}  // namespace bench_cluster
