// A kernel with the provider state module (fake collectors) and a "DBItf" thread with the Net
// module on the test cluster, the module's tables made by a full schema pass, and SQL through the
// test's own connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/db/db/DbSubscribe.h"

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/net/netdb/NetDb.h"

namespace netdbtest {

inline FakeNet g_net;

// What the probe module (group kProbeGroup) received: {message id, object type, object id}.
constexpr uint16_t kProbeGroup = 95;
struct ProbeKey {
  int32_t MessId, ObjectType, ObjectId;
};
inline std::mutex g_probeLock;
inline std::vector<ProbeKey> g_probeKeys;  // guarded by g_probeLock
// A message of this id asks the probe to subscribe to the NTP sources: inserts come back as
// kProbeNtpInsert, the user event (256) as kProbeNtpEvent; a key {kProbeSubscribeNtp, 0, 0} marks it
// done.
constexpr uint16_t kProbeSubscribeNtp = 1, kProbeNtpInsert = 77, kProbeNtpEvent = 78;
inline void ProbeHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  if (m->Group == kProbeGroup && m->Id == kProbeSubscribeNtp) {
    ApiDbItfSubscribe(itf, &NET_NTP_SOURCES, DBITF_T_EVENT_INSERT, kProbeNtpInsert, nullptr);
    ApiDbItfSubscribe(itf, &NET_NTP_SOURCES, 256, kProbeNtpEvent, nullptr);
    std::lock_guard guard(g_probeLock);
    g_probeKeys.push_back({kProbeSubscribeNtp, 0, 0});
    return;
  }
  std::lock_guard guard(g_probeLock);
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    auto* k = static_cast<DBITF_S_EVENT_KEY*>(ie);
    g_probeKeys.push_back({m->Id, k->ParInt, k->PrimaryKey});
  }
}
inline void RegisterProbe(DbItf* itf) {
  DbModDesc probe{};
  probe.Id = kProbeGroup;
  probe.Name = "NetDbProbe";
  probe.Handler = ProbeHandler;
  probe.CtxSize = 8;
  ApiDbItfModuleRegister(itf, &probe);
}

// The ports the platform's port scan reports (what the module's PortScan hook hands on).
struct PortUse {
  std::string Addr;
  int32_t Protocol, Port, Range, Own;
};
inline std::mutex g_portLock;
inline std::vector<PortUse> g_ports;  // guarded by g_portLock
inline int TestPortScan(void*, NetDbPortReport report, void* arg) {
  std::vector<PortUse> ports;
  {
    std::lock_guard guard(g_portLock);
    ports = g_ports;
  }
  for (const PortUse& p : ports) report(arg, p.Addr.c_str(), p.Protocol, p.Port, p.Range, p.Own);
  return 0;
}
inline const NetDbPlatformOps kTestPlatform{nullptr, nullptr, nullptr, nullptr, TestPortScan};

// Starts a pooled kernel thread whose context holds self; T::Handler reads it back from there.
template <typename T>
KER_T_HANDLE StartTestThread(T* self, const char* name) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = [](void* ctx, void* init) { *static_cast<void**>(ctx) = init; };
  d.Handler = T::Handler;
  d.ContextSize = [] { return uint32_t(sizeof(void*)); };
  d.InitBlock = self;
  d.Kind = KerThreadKind_POOLED;
  d.Name = name;
  return KerThreadCreate(&d);
}

// A stand-in service thread ("Sock", "Ptp", the web proxy): keeps every NET message it gets, with
// copies of its IEs.
struct Heard {
  uint16_t Id;
  std::vector<std::pair<int32_t, std::string>> Ies;
  std::vector<std::string> All(int32_t id) const {
    std::vector<std::string> out;
    for (const auto& [ie, bytes] : Ies)
      if (ie == id) out.push_back(bytes);
    return out;
  }
  template <typename R>
  R As(int32_t id, size_t n = 0) const {
    R r{};
    std::vector<std::string> all = All(id);
    if (n < all.size()) memcpy(&r, all[n].data(), std::min(sizeof r, all[n].size()));
    return r;
  }
  // The text after a record of size head.
  std::string Text(int32_t id, size_t head, size_t n = 0) const {
    std::vector<std::string> all = All(id);
    return n < all.size() && all[n].size() > head ? std::string(all[n].c_str() + head) : "";
  }
};
struct Listener {
  std::mutex Lock;
  std::vector<Heard> Got;  // guarded by Lock
  KER_T_HANDLE Handle = 0;
  static int Handler(void* ctx, KerMess* m) {
    Listener* self = *static_cast<Listener**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group != KER_MESS_GROUP_NET) return 0;
    Heard h{m->Id, {}};
    for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie))
      h.Ies.emplace_back(KerIeHeader(ie)->Type, std::string(static_cast<char*>(ie), KerIeHeader(ie)->Len));
    std::lock_guard guard(self->Lock);
    self->Got.push_back(std::move(h));
    return 0;
  }
  void Start(const char* name) { Handle = StartTestThread(this, name); }
  void Send(KER_T_HANDLE to, KerMess* m) { KerMessSendFrom(m, to, Handle); }
  void Ask(KER_T_HANDLE to, uint16_t id) { Send(to, KerMessNew(KER_MESS_GROUP_NET, id, 0)); }
  // Waits for a message (heard from index `from` on) that pred accepts; false when none comes.
  bool WaitFor(const std::function<bool(const Heard&)>& pred, Heard* out = nullptr, size_t from = 0) {
    return Eventually([&] {
      std::lock_guard guard(Lock);
      for (size_t i = from; i < Got.size(); ++i)
        if (pred(Got[i])) {
          if (out) *out = Got[i];
          return true;
        }
      return false;
    });
  }
  size_t Count() {
    std::lock_guard guard(Lock);
    return Got.size();
  }
};

// A thread that counts the close requests it gets.
struct Owner {
  std::atomic<int> Closes{0};
  KER_T_HANDLE Handle = 0;
  static int Handler(void* ctx, KerMess* m) {
    Owner* self = *static_cast<Owner**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL && m->Id == KER_MESS_ENUM_CDRI3_PVD_CTRL_ITERNAL_CLOSE_REQ)
      self->Closes++;
    return 0;
  }
  void Start() { Handle = StartTestThread(this, "IpfOwner"); }
};

class NetDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  std::string node_;

  // The kernel with the provider state module, the DBItf thread, and the module's tables.
  void Start() {
    NetPvdCollectors collectors = g_net.Collectors();
    NetPvdSetCollectors(&collectors);
    kernelInitHook_ = RegisterProviderState;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(NetDbTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    node_ = std::to_string(ApiDbItfNodeId(s_itf));
  }

  // A new kernel and DBItf on the same database: the module starts on existing tables (sync, public
  // address cache, port statistics).
  void Restart() {
    StopKernel();
    ASSERT_TRUE(StartKernel());
  }

  // Refreshes the provider state from the fake and has the module sync; waits until sql says "t".
  void Reload(const std::string& until) {
    NetPvdState* s = NetPvdStateGet();
    NetPvdAddrRefresh(s);
    NetPvdRoutesRefresh(s);
    KerMessSendFrom(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_RELOAD_ADDR_REQ, 0), itfHandle_, 0);
    ASSERT_TRUE(Eventually([&] { return Value(until) == "t"; })) << until;
  }

  void TearDown() override {
    DbItfTest::TearDown();
    NetPvdSetCollectors(nullptr);
  }

  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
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
  std::string Block(const char* src, int protocol = 17, int port = 5060, int policy = 3, bool temporary = false) {
    return Value("select zrf_NET_INSERT_IP_FILTER_RULE(" + node_ + ",1,2," + (temporary ? "true" : "false") + "," +
                 std::to_string(policy) + "," + std::to_string(protocol) + ",'" + src + "',32,0,null,0," +
                 std::to_string(port) + ")");
  }
  std::string Chain(const char* name) { return Value(std::string("select Id from NET_IP_FILTER_CHAIN where Name='") + name + "'"); }
  std::string SubChain(const char* name) {
    return Value("insert into NET_IP_FILTER_CHAIN (NodeId,Name) values (" + node_ + ",'" + name + "') returning Id");
  }
};

}  // namespace netdbtest
