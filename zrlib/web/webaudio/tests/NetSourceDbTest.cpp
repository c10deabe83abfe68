// Net sources kept in the media database: the "MediaAudioNetSource" thread asks the "Media" DB
// module of a real "DBItf" thread (the test cluster) for a MEDIA_NET_SOURCE row and its entries,
// plays cached entries without any request of its own, and has dead cached entries flushed.
#include <signal.h>

#include <string>
#include <vector>

#include "bench/common/bench_loopback.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/web/webaudio/tests/NetSourceRig.h"
#include "zrlib/web/webaudio/tests/RadioServers.h"

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, MediaDbModuleDesc());
}

namespace {

using radiotest::NetSourceRequest;

// The network state module the socket provider reads (loopback only).
void RegisterNetState() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// A thread that serves a type and answers nothing ("Dns": addresses here are literals).
void ServeType(const char* name, uint32_t* type) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.ContextSize = [] { return uint32_t(sizeof(uint32_t)); };
  d.Create = [](void* ctx, void* init) {
    uint32_t t;
    memcpy(&t, init, 4);
    memcpy(ctx, &t, 4);
    KerServeTypeId(t, 1);
    KerSetReady(1);
  };
  d.Handler = [](void*, KerMess* m) { return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0; };
  d.InitBlock = type;
  d.InitLen = 4;
  d.Name = name;
  KerThreadCreate(&d);
}

class NetSourceDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  strmtest::EventLog log_;
  std::unique_ptr<radiotest::SourceRig> rig_;  // freed after the kernel stopped
  RmInitBlock rmInit_{};
  char rmName_[64];

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    if (WithSockets()) {
      static NetPvdCollectors collectors{BenchCollectLoopback, BenchCollectNoRoutes, nullptr, nullptr};
      NetPvdSetCollectors(&collectors);
      kernelInitHook_ = RegisterNetState;
    }
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        for (const DbTable* const* list : {NetDbTables(), MediaDbStandInTables(), MediaDbTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        t.push_back(nullptr);
        return t;
      }();
      DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    KER_T_HANDLE rm = KerThreadCreate(&d);
    ASSERT_GT(rm, 0);
    if (WithSockets()) {
      static uint32_t dnsType = KER_THREAD_TYPE_DNS;
      ServeType("Dns", &dnsType);
      NetPvdSockThreadDesc(&d);
      KER_T_HANDLE sock = KerThreadCreate(&d);
      ASSERT_TRUE(radiotest::Poll([&] { return KerThreadIsReady(sock) != 0; }, strmtest::kWaitMs));
    }
    rig_ = std::make_unique<radiotest::SourceRig>();
    // Without the socket provider the NET service is a stand-in whose proxy answers a test sets.
    rig_->Start(rm, &log_, !WithSockets());
  }
  // The socket provider (which serves NET) runs for tests whose web client makes requests.
  virtual bool WithSockets() const { return false; }
  void TearDown() override {
    DbItfTest::TearDown();
    rig_.reset();
    if (WithSockets()) NetPvdSetCollectors(nullptr);
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg); }

  // A source whose own address cannot be reached, with cached entries younger than three days.
  std::string CachedSource(const std::vector<std::string>& entries) {
    std::string id = Value("insert into MEDIA_NET_SOURCE (Url,Delay,Actualized) values "
                           "('http://127.0.0.1:1/unreachable.pls',3000,localtimestamp) returning Id");
    int rate = 128000;
    for (const std::string& url : entries)
      Exec("insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url,BitRate,Actualized) values (" + id + ",'" + url + "'," +
           std::to_string(rate--) + ",localtimestamp)");
    return id;
  }
  void OpenRow(const std::string& id, bool link = true) {
    int32_t row = atoi(id.c_str());
    // One entry plays: the cached one, or the one the source's address resolves to.
    rig_->Open([row](KerMess** slot) { NetSourceRequest(slot, "", MEDIA_E_CLOCK_MODE_OFF, 3000, row); },
               link ? radiotest::OpenLimitMs(3000, 1) : 0);
  }
};

// The cached entry plays although the source's own address cannot be reached: nothing was asked of
// it. The row keeps its entry.
TEST_F(NetSourceDbTest, CachedEntriesPlayWithoutAnyRequestOfTheirOwn) {
  radiotest::IcecastTone ice;
  ice.Start();
  if (HasFatalFailure()) return;
  std::string id = CachedSource({ice.Mount()});
  OpenRow(id);
  if (HasFatalFailure()) {
    ADD_FAILURE() << "icecast2: " << ice.ErrorLog();
    return;
  }
  ASSERT_TRUE(rig_->WaitForAudio(44100 * 8 * 2)) << log_.Joined();
  EXPECT_NEAR(rig_->Frequency(), 440.0, 1.0);
  EXPECT_EQ("", rig_->FirstError(0));
  EXPECT_EQ("1", Value("select count(*) from MEDIA_NET_SOURCE_ENTRY where SourceId=" + id));
  rig_->StopLast();
}

class NetSourceDbResolveTest : public NetSourceDbTest {
 protected:
  bool WithSockets() const override { return true; }
};

// Entries older than three days are not used: the source's address is resolved again, the result
// stored first (entries older than seven days pruned) and then played.
TEST_F(NetSourceDbResolveTest, AStaleSourceIsResolvedAgainAndStoredBeforeItPlays) {
  radiotest::IcecastTone ice;
  ice.Start();
  if (HasFatalFailure()) return;
  std::string id = Value("insert into MEDIA_NET_SOURCE (Url,Delay,Actualized) values ('" + ice.Mount() +
                         "',3000,localtimestamp - interval '4 days') returning Id");
  Exec("insert into MEDIA_NET_SOURCE_ENTRY (SourceId,Url,BitRate,Actualized) values (" + id +
       ",'http://127.0.0.1:9/old.mp3',64000,localtimestamp - interval '8 days')");
  OpenRow(id);
  if (HasFatalFailure()) {
    ADD_FAILURE() << "icecast2: " << ice.ErrorLog();
    return;
  }
  ASSERT_TRUE(rig_->WaitForAudio(44100 * 8 * 2)) << log_.Joined();
  EXPECT_NEAR(rig_->Frequency(), 440.0, 1.0);
  EXPECT_EQ(ice.Mount() + "|128000",
            Value("select string_agg(Url||'|'||BitRate, ',') from MEDIA_NET_SOURCE_ENTRY where SourceId=" + id));
  EXPECT_EQ("t", Value("select localtimestamp - Actualized < interval '1 minute' from MEDIA_NET_SOURCE where Id=" + id));
  rig_->StopLast();
}

// Every cached entry fails with an HTTP result (the outbound proxy named for them is one the
// network source refuses, result 30): the open ends with the last result, the entries are flushed
// from the database and the source is stalled.
TEST_F(NetSourceDbTest, DeadCachedEntriesAreFlushedAndTheSourceStalls) {
  rig_->ProxyId = 3;
  rig_->ProxyType = NET_E_PROXY_TYPE_SOCKS5;
  std::string id = CachedSource({"http://127.0.0.1:9/a.mp3", "http://127.0.0.1:9/b.mp3"});
  OpenRow(id, false);
  EXPECT_EQ("error 29 42 17", rig_->FirstError()) << log_.Joined();
  ASSERT_TRUE(radiotest::Poll(
      [&] { return Value("select count(*) from MEDIA_NET_SOURCE_ENTRY where SourceId=" + id) == "0"; },
      strmtest::kWaitMs));
  EXPECT_EQ("t", Value("select Stall from MEDIA_NET_SOURCE where Id=" + id));
  rig_->StopLast();
}

}  // namespace
