// A kernel with the digest cache module and a "DBItf" thread with the SECITF module on the test
// cluster (its tables made by the start-up's schema pass), SQL through the test's own connection, and
// a probe thread that sends SECITF requests and keeps the answers.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/sec/secitf/SecItf.h"

namespace secitftest {

constexpr uint16_t kProbeJobGroup = 89;
// The cache mode the next start registers the module with.
inline SECITF_S_DIGEST_CACHE_MODE g_mode{1, 1};

// A kernel thread that sends what the test asks it to and queues every SECITF message it receives.
struct Probe {
  std::mutex Lock;
  std::condition_variable Arrived;
  std::deque<KerMess*> Received;  // guarded by Lock
  KER_T_HANDLE Handle = 0;

  static uint32_t Size() { return sizeof(void*); }
  static void Create(void* ctx, void* init) { *static_cast<void**>(ctx) = init; }
  static int Handler(void* ctx, KerMess* m) {
    Probe* self = *static_cast<Probe**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group == kProbeJobGroup && m->Len == sizeof(Job*)) {
      Job* job = nullptr;
      memcpy(&job, KerMessPayload(m), sizeof job);
      job->Fn(nullptr);
      job->Done = 1;
      return 0;
    }
    if (m->Group != KER_MESS_GROUP_SECITF) return 0;
    KerMessAddRef(m);
    {
      std::lock_guard guard(self->Lock);
      self->Received.push_back(m);
    }
    self->Arrived.notify_all();
    return 0;
  }
  void Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Kind = KerThreadKind_POOLED;
    d.Name = "SecItfProbe";
    Handle = KerThreadCreate(&d);
  }
  // Runs code on the probe thread (where the credential objects it creates live) and waits for it.
  bool Run(std::function<void()> fn) {
    Job job;
    job.Fn = [&](DbItf*) { fn(); };
    KerMess* m = KerMessNew(kProbeJobGroup, 1, sizeof(Job*));
    Job* p = &job;
    memcpy(KerMessPayload(m), &p, sizeof p);
    m->Len = sizeof p;
    KerMessSendFrom(m, Handle, 0);
    return Eventually([&] { return job.Done.load() != 0; });
  }
  // The next message of the given id, or null after the time limit.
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

inline int32_t StatusOf(KerMess* m) {
  int32_t s = -1;
  if (void* ie = m ? KerMessFindIe(m, SECITF_IE_STATUS) : nullptr) memcpy(&s, ie, 4);
  return s;
}
inline std::string StrOf(KerMess* m, int32_t id) {
  KerStrSlice s{};
  return m && KerMessFindStr(m, id, &s) ? std::string(s.ptr, s.len) : std::string();
}

// The first word a shell command prints (a digest of md5sum or sha256sum).
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[256];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  return out.substr(0, out.find(' '));
}

class SecItfTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  Probe probe_;

  void Start(SECITF_S_DIGEST_CACHE_MODE mode = {1, 1}) {
    g_mode = mode;
    kernelInitHook_ = [] { SecItfCacheModuleRegister(); };
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    probe_.Start();
    ASSERT_NE(0, probe_.Handle);
    // Until the cache has loaded, its load holds SEC_USERS and then SEC_USERS_DIGEST_HASH in
    // EXCLUSIVE mode: a hash row the test inserts meanwhile takes the hash table first and then, for
    // its user's foreign key, SEC_USERS, and one of the two transactions is ended as a deadlock. The
    // cache module's request runs again; the test's own statement would just fail. So the test's
    // SQL starts once the cache says it is loaded, as the cache's users wait for it.
    int ready = 0;
    ASSERT_TRUE(probe_.Run([&] { ready = SecItfCacheAwaitReady(nullptr); }));
    if (!ready) {
      KerMess* loaded = probe_.Next(SECITF_MESS_DB_READY, 120000);  // gives up on a load that never ends
      ASSERT_NE(nullptr, loaded) << "the digest cache did not load";
      KerMessRelease(loaded);
    }
    if (mode.RealmOn) {
      SecItfCacheLockShared();
      bool realm = SecItfCacheRealmText(0) != nullptr;
      SecItfCacheUnlockShared();
      ASSERT_TRUE(realm);
    }
  }

  void TearDown() override {
    probe_.Clear();
    DbItfTest::TearDown();
  }

  // Sends a SECITF request from the probe thread to the DB interface.
  void Send(KerMess* m, KER_T_HANDLE from = 0) { KerMessSendFrom(m, itfHandle_, from ? from : probe_.Handle); }

  // A MAIN user with a digest-hash row in realm 0; its Id.
  std::string AddUser(const std::string& login) {
    std::string id = Value("insert into sec_users (Login,Owner_Type,Owner_Id) values ('" + login + "',0,0) returning Id");
    EXPECT_EQ("", Error("insert into sec_users_digest_hash (UserId,RealmId) values (" + id + ",0)"))
        << "user id '" << id << "'";
    return id;
  }
  int32_t SetPassword(const std::string& userId, const char* password) {
    int32_t result = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      ApiDbItfBegin(itf);
      result = SecUserDigestHashUpdate(itf, atoi(userId.c_str()), password);
      ApiDbItfCommit(itf);
    }));
    return result;
  }
  // Waits until the digest cache holds an MD5 HA1 of the MAIN user.
  static bool WaitCached(const char* login) {
    return Eventually([&] {
      SEC_S_USER_OWNER owner{0, 0};
      char ha1[65];
      SecItfCacheLockShared();
      int32_t s = SecItfCacheUserHa1(&owner, login, 0, HASH_TYPE_MD5, ha1, nullptr, nullptr);
      SecItfCacheUnlockShared();
      return s == SECITF_E_STATUS_OK;
    });
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  bool Exec(const std::string& sql) { return db_->Exec(sql.c_str()); }
  // The error text of a statement that must fail ("" when it worked).
  std::string Error(const std::string& sql) {
    PGresult* r = PQexec(db_->Pg, sql.c_str());
    std::string e;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      e = m ? m : "?";
    }
    PQclear(r);
    return e;
  }
};

}  // namespace secitftest
