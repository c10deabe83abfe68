// Digest verification: SecSessVerify on a session of an InCreds object, with the digest cache (HA1
// from the cache) beside a plain EVP-MD5 loop that computes and compares the same responses, and
// without the cache (HA1 from the SECITF DB module over DB_GET_USER_HA1) beside a plain libpq client
// that runs the module's select of the same row. Rounds alternate ours and the anchor; medians.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/zrlib-db/bench_cluster.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/sec/secitf/SecCreds.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Items per round. The database case has far fewer because each item costs a query.
constexpr int kCachedItems = 200000;
constexpr int kDbItems = 5000;
constexpr int kRounds = 5;
// Marks the messages that carry a job; Handler tells it apart from the system and SECITF groups,
// so it must not equal either.
constexpr uint16_t kJobGroup = 89;

using Clock = std::chrono::steady_clock;

// Passes the cache mode from StartKernel to the module registration callback, which captures
// nothing.
SECITF_S_DIGEST_CACHE_MODE g_mode{1, 1};
std::string g_dir, g_port, g_password;
KER_T_HANDLE g_itf = 0;

// A kernel thread that runs jobs and counts INBOUND_VERIFIED answers (the last one's time). The
// measuring thread sleeps until a job ends or the count reaches Target: polling it would take
// processor time from the threads being measured.
struct Runner {
  KER_T_HANDLE Handle = 0;
  // Verified counts every answer, refused ones included; Denied counts the refused ones again on
  // their own.
  std::atomic<int> Verified{0}, Denied{0};
  // INT_MAX means that no answer wakes the waiter until a benchmark sets a real target.
  std::atomic<int> Target{INT_MAX};
  std::mutex WaitLock;
  std::condition_variable Woken;
  uint64_t JobsDone = 0;  // guarded by WaitLock
  std::atomic<int> Ready{0};
  // Not atomic: it is written before the release increment of Verified and read after WaitVerified
  // has seen the count with acquire.
  Clock::time_point Last;
  std::mutex Lock;
  std::string Challenge;  // of the last INBOUND_CHALLENGE, guarded by Lock
  // Runs on the kernel thread. The thread's context is a single pointer to the Runner, stored
  // there by the Create callback in Start.
  static int Handler(void* ctx, KerMess* m) {
    Runner* self = *static_cast<Runner**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group == kJobGroup) {
      std::function<void()>* fn;
      // The payload holds the address of a std::function, not the function itself, which cannot be
      // copied as raw bytes. The address is good because Run does not return before the job has
      // finished.
      memcpy(&fn, KerMessPayload(m), sizeof fn);
      (*fn)();
      return 0;
    }
    if (m->Group != KER_MESS_GROUP_SECITF) return 0;
    if (m->Id == SECITF_MESS_INBOUND_CREDS_READY) self->Ready = 1;
    if (m->Id == SECITF_MESS_INBOUND_CHALLENGE) {
      KerStrSlice text{};
      std::lock_guard guard(self->Lock);
      // The slice is copied into a string while the message is still at hand; Credentials reads it
      // from another thread, hence the lock.
      if (KerMessFindStr(m, SECITF_IE_CHALLENGE, &text)) self->Challenge.assign(text.ptr, text.len);
    }
    if (m->Id == SECITF_MESS_INBOUND_VERIFIED) {
      // Starts as a failure, so an answer without a status element counts as denied.
      int32_t status = -1;
      if (void* ie = KerMessFindIe(m, SECITF_IE_STATUS)) memcpy(&status, ie, 4);
      if (status != 0) self->Denied++;
      self->Last = Clock::now();
      // Comes after Denied and Last, so a waiter that sees the count sees those too. fetch_add
      // returns the old value: with a target of 5000, the 5000th answer gets 4999 + 1 and wakes
      // the waiter.
      if (self->Verified.fetch_add(1, std::memory_order_release) + 1 >= self->Target.load()) self->Wake();
    }
    return 0;
  }
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    // Create receives InitBlock, which is this Runner, and stores it in the pointer-sized context
    // that Handler reads.
    d.Create = [](void* ctx, void* init) { *static_cast<void**>(ctx) = init; };
    d.Handler = Handler;
    d.ContextSize = []() -> uint32_t { return sizeof(void*); };
    d.InitBlock = this;
    d.Kind = KerThreadKind_POOLED;
    d.Name = "SecBench";
    Handle = KerThreadCreate(&d);
  }
  void Wake() {
    // The waiter tests its condition under this lock, so the notification cannot fall between its
    // test and its sleep and be lost.
    std::lock_guard guard(WaitLock);
    Woken.notify_all();
  }
  // Runs fn on the kernel thread and blocks until it is done, which lets callers capture locals by
  // reference. It must not be called from that thread, which would wait for itself, and only one
  // caller may use it at a time because the ticket is just the next count.
  void Run(std::function<void()> fn) {
    uint64_t ticket;
    {
      std::lock_guard guard(WaitLock);
      // With 3 jobs done the ticket is 4, and the wait below ends once JobsDone reaches 4.
      ticket = JobsDone + 1;
    }
    std::function<void()> wrapped = [&] {
      // Runs before the lock is taken, so a long job does not hold WaitLock.
      fn();
      std::lock_guard guard(WaitLock);
      ++JobsDone;
      Woken.notify_all();
    };
    auto* p = &wrapped;
    KerMess* m = KerMessNew(kJobGroup, 1, sizeof p);
    memcpy(KerMessPayload(m), &p, sizeof p);
    m->Len = sizeof p;
    KerMessSendFrom(m, Handle, 0);
    std::unique_lock lock(WaitLock);
    // The condition also covers a job that ended before the wait began, and wake-ups without
    // cause.
    Woken.wait(lock, [&] { return JobsDone >= ticket; });
  }
  // Until n answers are counted.
  void WaitVerified(int n) {
    // Handler wakes this only when the count reaches Target, so Target must be set to n before the
    // first answer can arrive.
    std::unique_lock lock(WaitLock);
    Woken.wait(lock, [&] { return Verified.load(std::memory_order_acquire) >= n; });
  }
};

// Starts the kernel and then the DB interface thread with the given cache mode; false means that
// the interface was not ready in time. A successful start is paired with StopKernel, so the next
// benchmark can use another mode.
bool StartKernel(SECITF_S_DIGEST_CACHE_MODE mode) {
  g_mode = mode;
  KerStartParams p;
  KerStartParamsInit(&p);
  p.InitHook = [] { SecItfCacheModuleRegister(); };
  KerInit(&p, nullptr);
  KerWaitStarted();
  // Static because the kernel thread is given its address and runs on after this function returns.
  // A static is initialized only once, so the next line resets it for a second start.
  static DbItfInit init{};
  init = DbItfInit{};
  init.ModulesRegister = [](DbItf* itf) {
    // Adds the SECITF tables to the catalog before the module that uses them is registered.
    DbItfCatalog(itf)->Tables = DbItfTablesWith(SecItfTables());
    ApiDbItfModuleRegister(itf, SecItfDbModuleDesc(g_mode));
  };
  init.ConnectorCount = 1;
  static DbPgConfig config;
  config = DbPgConfig{"127.0.0.1", atoi(g_port.c_str()), "secbench", g_password.c_str(), "postgres", 8, 5};
  DbPgRegister(&init.Connectors[0], &config);
  KerThreadDesc d;
  DbItfThreadDesc(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  g_itf = KerThreadCreate(&d);
  // Up to 30000 sleeps of 1 ms, so at least 30 seconds before giving up; the return line asks
  // again and so reports a timeout as false.
  for (int i = 0; i < 30000 && !KerThreadIsReady(g_itf); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return KerThreadIsReady(g_itf) != 0;
}

void StopKernel() {
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}

// The caller owns the connection and ends it with PQfinish. Both arrays run in parallel and must
// end with a null pointer.
PGconn* Connect() {
  const char* k[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* v[] = {"127.0.0.1", g_port.c_str(), "postgres", g_password.c_str(), "secbench", nullptr};
  return PQconnectdbParams(k, v, 0);
}

// The user "login" with password "pw" in realm 0 (made once; the module's start made the tables).
void Seed(PGconn* pg) {
  // Both benchmarks seed the same cluster, so a row that is already there must not be an error.
  PQclear(PQexec(pg, "insert into sec_digest_realms (Id,Owner_Type,Owner_Id,Realm) values (0,0,0,'ZrLibRealm') on conflict do nothing"));
  char ha1[129];
  SipDigestHa1(ha1, HASH_TYPE_MD5, "ZrLibRealm", "login", "pw");
  // If the login exists, the first insert returns no row, so the second one selects nothing and
  // adds no second hash for the user.
  std::string sql = "with u as (insert into sec_users (Login,Owner_Type,Owner_Id) values ('login',0,0) on conflict do "
                    "nothing returning Id) insert into sec_users_digest_hash (UserId,RealmId,Hash) select Id,0,'" +
                    std::string(ha1) + "' from u";
  PQclear(PQexec(pg, sql.c_str()));
}

struct Server {
  Runner runner;
  KER_T_HANDLE inCreds = 0, sess = 0;
  std::string challenge;
};

// The objects are created in a job on the runner's thread, and the ready message arrives at that
// thread's Handler. The credentials object comes first because the session refers to its handle.
void StartServer(Server* s) {
  s->runner.Start();
  s->runner.Run([&] {
    SecInCredsDesc d;
    SecInCredsDescInit(&d);
    d.SecItfDb = g_itf;
    d.UserOwner = {0, 0};
    s->inCreds = SecInCredsCreate(&d);
    SecSessDesc sd;
    SecSessDescInit(&sd);
    sd.InCreds = s->inCreds;
    s->sess = SecSessCreate(&sd);
  });
  while (!s->runner.Ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fresh challenge of the server and n credentials answering it with nonce counts 1..n.
std::vector<std::string> Credentials(Server* s, int n) {
  std::string text;
  {
    std::lock_guard guard(s->runner.Lock);
    // Cleared before the request, so that the challenge of an earlier round is not taken for the
    // new one.
    s->runner.Challenge.clear();
  }
  s->runner.Run([&] {
    SecChallengeReq req;
    SecChallengeReqInit(&req);
    req.InCreds = s->inCreds;
    req.NoHeader = 1;
    SipDigestHeader h;
    // A result of 0 means that the header was filled in at once; otherwise text stays empty and
    // the loop below waits for the message.
    if (SecInCredsChallenge(&req, &h, nullptr) == 0) text = SipDigestHeaderWrite(&h);
  });
  // Without the realm cache the challenge comes back as INBOUND_CHALLENGE.
  for (int i = 0; text.empty() && i < 10000; ++i) {
    {
      std::lock_guard guard(s->runner.Lock);
      text = s->runner.Challenge;
    }
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SipDigestHeader parsed;
  SipDigestChallengeParse(&parsed, text.c_str(), -1, 1);
  SipDigestResponse r;
  SipDigestResponsePrepare(&r, &parsed, "login", "pw", nullptr);
  std::vector<std::string> out;
  out.reserve(size_t(n));
  // The response object keeps its nonce count between calls, so all n texts share one nonce but no
  // two are the same.
  for (int i = 0; i < n; ++i) out.push_back(SipDigestResponseWrite(&r, "/", "Auth"));
  return out;
}

// The anchor of the cached case: per credentials value, the response from HA1 with EVP-MD5 (HA2,
// then the response over HA1, nonce, nc, cnonce, qop and HA2) compared with the one it carries.
int AnchorMd5(const std::vector<SipDigestHeader>& parsed, const std::string& ha1) {
  int ok = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Writes 16 digest bytes as 32 hex digits and puts the terminator at the index KerHexEncode
  // returns, hence the 33-byte buffers. One digest context serves all calls.
  auto hex = [&](const std::string& in, char out[33]) {
    uint8_t d[16];
    unsigned n = 0;
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_DigestUpdate(md, in.data(), in.size());
    EVP_DigestFinal_ex(md, d, &n);
    out[KerHexEncode(d, 16, out)] = 0;
  };
  for (const SipDigestHeader& c : parsed) {
    char ha2[33], response[33];
    // "Auth" is the method that Credentials writes its responses for; any other text would make
    // every comparison fail.
    hex("Auth:" + c.Uri, ha2);
    hex(ha1 + ":" + c.Nonce + ":" + c.Nc + ":" + c.Cnonce + ":" + c.Qop + ":" + ha2, response);
    // The length is tested first because the comparison reads 32 bytes.
    ok += c.Response.size() == 32 && CRYPTO_memcmp(response, c.Response.data(), 32) == 0;
  }
  EVP_MD_CTX_free(md);
  return ok;
}

// Takes a copy, so sorting leaves the caller's order alone. With five rounds it returns index 2,
// the third smallest; the vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor) {
  double o = Median(ours), a = Median(anchor);
  state.counters["ours_per_s"] = o;
  state.counters["anchor_per_s"] = a;
  // Above 1 means that our side is faster: 300000 against 400000 per second gives 0.75.
  state.counters["ratio"] = o / a;
}

// The result is in the counters; the benchmark's own time also includes starting the kernel,
// seeding and making the credentials.
void BM_VerifyCached(benchmark::State& state) {
  std::vector<double> ours, anchor;
  for (auto _ : state) {
    if (!StartKernel({1, 1})) {
      state.SkipWithError("the DB interface did not start");
      return;
    }
    PGconn* pg = Connect();
    Seed(pg);
    PQfinish(pg);
    // The cache sees the seeded user once its subscription delivered the rows.
    for (int i = 0; i < 10000; ++i) {
      SEC_S_USER_OWNER owner{0, 0};
      char ha1[65];
      // The shared lock is held for one lookup only and released before the sleep, so that the
      // wait does not hold up the delivery it waits for.
      SecItfCacheLockShared();
      int32_t st = SecItfCacheUserHa1(&owner, "login", 0, HASH_TYPE_MD5, ha1, nullptr, nullptr);
      SecItfCacheUnlockShared();
      if (st == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Server s;
    StartServer(&s);
    char ha1[129];
    SipDigestHa1(ha1, HASH_TYPE_MD5, "ZrLibRealm", "login", "pw");
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::string> creds = Credentials(&s, kCachedItems);
      int verified = 0;
      auto t0 = Clock::now();
      // The whole batch is one job, so the cost of passing a message between threads is paid once
      // for 200000 checks. Run returns after the job, so verified can be a plain int.
      s.runner.Run([&] {
        for (const std::string& c : creds) {
          SecSessVerifyReq req;
          SecSessVerifyReqInit(&req);
          req.Credentials = c.c_str();
          req.Mode = 1;
          req.Method = "Auth";
          // Only an immediate 0 counts; with HA1 in the cache no answer should have to come later
          // as a message.
          verified += SecSessVerify(s.sess, &req) == 0;
        }
      });
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (verified != kCachedItems) state.SkipWithError("a verification failed");
      ours.push_back(kCachedItems / secs);
      // The anchor starts from the same texts, parsed (our side parses inside the measurement).
      std::vector<SipDigestHeader> parsed(creds.size());
      for (size_t i = 0; i < creds.size(); ++i) SipDigestCredentialsParse(&parsed[i], creds[i].c_str(), -1, 1);
      t0 = Clock::now();
      int ok = AnchorMd5(parsed, ha1);
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (ok != kCachedItems) state.SkipWithError("an anchor comparison failed");
      anchor.push_back(kCachedItems / secs);
    }
    // Released on the thread that created them, the session before the credentials object it
    // refers to, and both before the kernel stops.
    s.runner.Run([&] {
      SecSessRelease(s.sess);
      SecInCredsRelease(s.inCreds);
    });
    StopKernel();
  }
  Report(state, ours, anchor);
}

void BM_VerifyThroughDb(benchmark::State& state) {
  std::vector<double> ours, anchor, prepared;
  for (auto _ : state) {
    // With the cache mode off, HA1 has to come from the database for each check.
    if (!StartKernel({0, 0})) {
      state.SkipWithError("the DB interface did not start");
      return;
    }
    PGconn* pg = Connect();
    Seed(pg);
    Server s;
    StartServer(&s);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::string> creds = Credentials(&s, kDbItems);
      // Reset before the job is sent, because answers can be counted as soon as it runs.
      s.runner.Verified = 0;
      s.runner.Denied = 0;
      s.runner.Target = kDbItems;
      auto t0 = Clock::now();
      s.runner.Run([&] {
        for (const std::string& c : creds) {
          SecSessVerifyReq req;
          SecSessVerifyReqInit(&req);
          req.Credentials = c.c_str();
          req.Mode = 1;
          req.Method = "Auth";
          int32_t r = SecSessVerify(s.sess, &req);
          if (r != SECITF_E_STATUS_PENDING) {  // answered at once: counted here, as a failure unless OK
            if (r != 0) s.runner.Denied++;
            s.runner.Last = Clock::now();
            // Needs no Wake: WaitVerified is called after this job has ended and tests the count
            // before it sleeps.
            s.runner.Verified++;
          }
        }
      });
      s.runner.WaitVerified(kDbItems);
      // Measured to the last answer and not to the wake-up of this thread, so the delay in waking
      // is left out.
      double secs = std::chrono::duration<double>(s.runner.Last - t0).count();
      if (s.runner.Denied) state.SkipWithError("a verification failed");
      ours.push_back(kDbItems / secs);
      // The anchor: the module's select of the row, one after another on one connection.
      const char* sql =
          "select U.Id, U.owner_type as UserOwner_type, U.owner_id as UserOwner_Id, H.hash as HA1, R.Realm from "
          "sec_users as U join sec_users_digest_hash as H on U.Id = H.userid join sec_digest_realms as R on R.id = $1 "
          "where H.realmid = $1 and U.login = $2 and U.owner_type = $3 and U.owner_id = $4";
      const char* values[] = {"0", "login", "0", "0"};
      int found = 0;
      t0 = Clock::now();
      // Each select waits for its result before the next is sent, whereas the job above issues all
      // its checks without waiting for answers. The ratio includes that difference.
      for (int i = 0; i < kDbItems; ++i) {
        PGresult* r = PQexecParams(pg, sql, 4, nullptr, values, nullptr, nullptr, 0);
        // Exactly one row is expected, so an error, a missing user or a duplicate all show up as a
        // shortfall in found.
        found += PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        PQclear(r);
      }
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (found != kDbItems) state.SkipWithError("an anchor select failed");
      anchor.push_back(kDbItems / secs);
      // The same select prepared once on the connection: what the server's parse and plan cost.
      if (round == 0) PQclear(PQprepare(pg, "ha1", sql, 4, nullptr));
      found = 0;
      t0 = Clock::now();
      for (int i = 0; i < kDbItems; ++i) {
        // A prepared statement belongs to its connection, and pg stays open for all rounds, so
        // preparing it in round 0 is enough.
        PGresult* r = PQexecPrepared(pg, "ha1", 4, values, nullptr, nullptr, 0);
        found += PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        PQclear(r);
      }
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (found != kDbItems) state.SkipWithError("a prepared select failed");
      prepared.push_back(kDbItems / secs);
    }
    s.runner.Run([&] {
      SecSessRelease(s.sess);
      SecInCredsRelease(s.inCreds);
    });
    PQfinish(pg);
    StopKernel();
  }
  // The ratio is taken against the unprepared select; the prepared rate is only reported beside
  // it.
  Report(state, ours, anchor);
  state.counters["prepared_per_s"] = Median(prepared);
}

// One iteration is enough because the rounds inside already repeat the measurement, and another
// would restart the whole kernel.
BENCHMARK(BM_VerifyCached)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyThroughDb)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the cluster must be running before the first
// benchmark and be stopped after the last.
int main(int argc, char** argv) {
  if (!bench_cluster::Start(&g_dir, &g_port, &g_password)) {
    fprintf(stderr, "sec_digest_bench: the PostgreSQL cluster did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cmd = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster stop " + g_dir;
  // A cluster that does not stop is only reported, with its folder; the exit code stays 0 because
  // the figures are already out.
  if (system(cmd.c_str()) != 0) fprintf(stderr, "sec_digest_bench: the cluster in %s did not stop\n", g_dir.c_str());
  return 0;
}
