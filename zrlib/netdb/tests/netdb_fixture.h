// A kernel with the provider state module (fake collectors) and a "DBItf" thread with the Net
// module on the test cluster, the module's tables made by a full schema pass, and SQL through the
// test's own connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zrlib/db/DbSubscribe.h"

#include "db/tests/pg_fixture.h"
#include "strm/StrmTypes.h"
#include "zrlib/db/DbGen.h"
#include "zrlib/db/DbItfTables.h"
#include "zrlib/net/net_pvd_state.h"
#include "zrlib/net/tests/fake_net.h"
#include "zrlib/netdb/NetDb.h"

namespace netdbtest {

inline FakeNet g_net;

// What the probe module (group kProbeGroup) received: {message id, object type, object id}.
constexpr uint16_t kProbeGroup = 95;
struct ProbeKey {
  int32_t MessId, ObjectType, ObjectId;
};
inline std::mutex g_probeLock;
inline std::vector<ProbeKey> g_probeKeys;  // guarded by g_probeLock
inline void ProbeHandler(DbItf*, void*) {
  KerMess* m = ApiDbItfCurrentMess();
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

// A thread that counts the close requests it gets.
struct Owner {
  std::atomic<int> Closes{0};
  KER_T_HANDLE Handle = 0;
  static uint32_t Size() { return sizeof(void*); }
  static void Create(void* ctx, void* init) { *static_cast<void**>(ctx) = init; }
  static int Handler(void* ctx, KerMess* m) {
    Owner* self = *static_cast<Owner**>(ctx);
    if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
    if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL && m->Id == KER_MESS_ENUM_CDRI3_PVD_CTRL_ITERNAL_CLOSE_REQ)
      self->Closes++;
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
    d.Name = "IpfOwner";
    Handle = KerThreadCreate(&d);
  }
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
