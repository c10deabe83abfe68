// The FS DB module in a "DBItf" thread on the test cluster, with the "Fs" thread started with the
// database: the module confirms the subscription, so the storages that waited for it open.
#include <filesystem>
#include <fstream>

#include "db/tests/pg_fixture.h"
#include "zrlib/db/DbItfTables.h"
#include "zrlib/db/DbGen.h"
#include "zrlib/db/DbSubscribe.h"
#include "strm/Cdri3Rm.h"
#include "strm/tests/strm_fixture.h"
#include "zrlib/fs/Fs.h"
#include "zrlib/fs/FsDbModule.h"
#include "zrlib/fs/FsTypes.h"

namespace fsys = std::filesystem;

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, FsDbModuleDesc());
}

namespace {

class FsDbModuleTest : public DbItfTest {};

TEST_F(FsDbModuleTest, TheModuleConfirmsTheSubscriptionAndTheWaitingShareOpensAndDeletesFilesBelowItsRoot) {
  ASSERT_TRUE(StartKernel());
  char tmpl[] = "/tmp/fs-db-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  RmInitBlock rmInit{};
  char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "FsDbTest");
  ASSERT_GT(KerThreadCreate(&d), 0);
  FsInitBlock init{};
  init.WithDatabase = 1;
  FsThreadDescribe(&d);
  d.InitBlock = &init;
  d.InitLen = sizeof init;
  KER_T_HANDLE fs = KerThreadCreate(&d);
  ASSERT_GT(fs, 0);
  ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(fs) != 0; }));
  strmtest::MessProbe info;
  info.Create("FsDbInfo");
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_REGISTER_INFO_THREAD_REQ, 0), fs, info.handle);
  // A share waits for the subscription (no early open): it opens only once the module answers.
  KerMessSend(FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 9}, 9, -1, -1,
                                    FS_E_STORAGE_NETWORK_TYPE_CIFS, share.c_str(), nullptr, "N9"),
              fs);
  bool open = false;
  for (size_t cursor = 0; !open;) {
    KerMess* m = info.Next(KER_MESS_GROUP_FS, &cursor);
    ASSERT_NE(m, nullptr) << "the share never opened";
    for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
      auto* st = static_cast<FS_S_PHY_STORAGE_STATS*>(ie);
      open = open || (st->Key.Location == 9 && st->Status == FS_E_PHY_STORAGE_STATUS_OPEN);
    }
  }
  // FILE_DELETE_IND deletes its paths on the storage, never outside it.
  fsys::create_directories(share / "s");
  std::ofstream(share / "s" / "gone.wav") << "x";
  std::ofstream(share.parent_path() / (share.filename().string() + ".keep")) << "x";
  KerMess* del = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_DELETE_IND, 256);
  FsPhyAddress at = FsPhyStorageAddress(9);
  KerMessAddIe(&del, &at, CDRI3_IE_ADDR, sizeof at);
  KerMessAddStr(&del, FS_IE_PATH, ("../" + share.filename().string() + ".keep").c_str());
  KerMessAddStr(&del, FS_IE_PATH, "s/gone.wav");
  KerMessSend(del, fs);
  EXPECT_TRUE(Eventually([&] { return !fsys::exists(share / "s" / "gone.wav"); }));
  EXPECT_TRUE(fsys::exists(share.parent_path() / (share.filename().string() + ".keep")));
  StopKernel();
  fsys::remove(share.parent_path() / (share.filename().string() + ".keep"));
  fsys::remove_all(share);
}

// The module with its tables, and a probe in the place of "Fs": configuration rows written with
// SQL reach the probe as storages and maps; what the probe reports lands in the rows of this node.
class FsDbConfigTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;
  std::string node_;
  strmtest::MessProbe fs_;
  size_t cursor_ = 0;

  void Start() {
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(FsDbTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    node_ = std::to_string(ApiDbItfNodeId(s_itf));
    fs_.Create("FsProbe");
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg); }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void ToModule(KerMess* m) { KerMessSendFrom(m, itfHandle_, fs_.handle); }
  // The next FS message of the probe with that id (others are passed over).
  KerMess* Next(uint16_t id) {
    for (;;) {
      KerMess* m = fs_.Next(KER_MESS_GROUP_FS, &cursor_);
      if (!m || m->Id == id) return m;
    }
  }
  static int32_t Location(KerMess* m) {
    auto* a = static_cast<uint8_t*>(KerMessFindIe(m, CDRI3_IE_ADDR));
    int32_t v = -1;
    if (a) memcpy(&v, a + 4, 4);
    return v;
  }
  static std::string Share(KerMess* m) {
    auto* rec = static_cast<uint8_t*>(KerMessFindIe(m, FS_IE_PHY_STORAGE_DB_SETUP));
    FS_S_PHY_STORAGE_DB_SETUP c;
    memcpy(&c, rec, sizeof c);
    return c.Share.Size ? std::string(reinterpret_cast<char*>(rec + c.Share.pData)) : "";
  }
  static std::string Root(KerMess* m) {
    auto* rec = static_cast<uint8_t*>(KerMessFindIe(m, FS_IE_PHY_STORAGE_DB_SETUP));
    FS_S_PHY_STORAGE_DB_SETUP c;
    memcpy(&c, rec, sizeof c);
    return c.RootPath.Size ? std::string(reinterpret_cast<char*>(rec + c.RootPath.pData)) : "";
  }
};

TEST_F(FsDbConfigTest, RowsBecomeStoragesAndMapsAndFollowTheirChanges) {
  Start();
  Sql("insert into FS_PHYSICAL_STORAGE (Type,Location,Name,HostAddr) values (2,5,'N5','/mnt/n5'),(2,6,'N6',null),"
      "(0,1,'L1',null)");
  Sql("insert into FS_DETECTED_STORAGE (NodeId,Type,Location,RootPath) values (" + node_ + ",0,1,'/data/l1')");
  Sql("insert into FS_LOGICAL_STORAGE (Service,FLAGS_SAVE_FILE_EVIDENCE) values (3,true)");
  std::string logId = Value("select Id from FS_LOGICAL_STORAGE");
  std::string n5 = Value("select Id from FS_PHYSICAL_STORAGE where Location=5");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority,UseQuota) values (" + logId + "," + n5 +
      ",'rec',1,50000000)");
  ToModule(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_REQ, 0));
  // The initial load: the detected local storage with its root, the share with a HostAddr only.
  KerMess* local = Next(KER_MESS_ENUM_FS_PHY_STORAGE_APPEAR_IND);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(1, Location(local));
  EXPECT_EQ("/data/l1", Root(local));
  KerMess* share = Next(KER_MESS_ENUM_FS_PHY_STORAGE_APPEAR_IND);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(5, Location(share));
  EXPECT_EQ("/mnt/n5", Share(share));
  KerMess* log = Next(KER_MESS_ENUM_FS_LOG_STORAGE_APPEAR_IND);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(3, Location(log));
  auto* setup = static_cast<FS_S_LOG_STORAGE_DB_SETUP*>(KerMessFindIe(log, FS_IE_LOG_STORAGE_DB_SETUP));
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(1, setup->SaveFileEvidence);
  auto* map = static_cast<uint8_t*>(KerMessFindIe(log, FS_IE_LOG_STORAGE_MAP_DB_SETUP));
  ASSERT_NE(map, nullptr);
  FS_S_LOG_STORAGE_MAP_DB_SETUP rec;
  memcpy(&rec, map, sizeof rec);
  EXPECT_EQ(5, rec.PhyStorageKey.Location);
  EXPECT_EQ(50000000, rec.UseQuota);
  EXPECT_STREQ("rec", reinterpret_cast<char*>(map + sizeof rec));
  ASSERT_NE(Next(KER_MESS_ENUM_FS_SUBSCRIBE_CONF), nullptr);

  // A share gets its HostAddr: announced now.
  Sql("update FS_PHYSICAL_STORAGE set HostAddr='/mnt/n6' where Location=6");
  KerMess* late = Next(KER_MESS_ENUM_FS_PHY_STORAGE_APPEAR_IND);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(6, Location(late));
  // A local storage this node never detected is announced as gone when it changes.
  Sql("insert into FS_PHYSICAL_STORAGE (Type,Location,Name) values (0,7,'L7')");
  KerMess* gone = Next(KER_MESS_ENUM_FS_PHY_STORAGE_DISAPPEAR_IND);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(7, Location(gone));
  // Deleting a map row: its Id comes back as the key.
  std::string mapId = Value("select Id from FS_LOGICAL_STORAGE_MAP");
  Sql("delete from FS_LOGICAL_STORAGE_MAP where Id=" + mapId);
  KerMess* mapGone = Next(KER_MESS_ENUM_FS_LOG_STORAGE_MAP_DISAPPEAR_IND);
  ASSERT_NE(mapGone, nullptr);
  auto* key = static_cast<DBITF_S_EVENT_KEY*>(KerMessFindIe(mapGone, DBITF_IE_EVENT_KEY));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::stoi(mapId), key->PrimaryKey);
}

TEST_F(FsDbConfigTest, ReportsOfTheServiceLandInTheRowsOfThisNode) {
  Start();
  ToModule(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_REQ, 0));
  ASSERT_NE(Next(KER_MESS_ENUM_FS_SUBSCRIBE_CONF), nullptr);
  FS_S_PHY_STORAGE_KEY removable{FS_E_STORAGE_LOCATION_TYPE_REMOVABLE, 2};
  // A second registration of the same key updates the row.
  for (const char* root : {"/media/a", "/media/b"}) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_PHY_STORAGE_REGISTER_REQ, 256);
    KerMessAddIe(&m, &removable, FS_IE_PHY_STORAGE_KEY, sizeof removable);
    KerMessAddStr(&m, FS_IE_PATH, root);
    ToModule(m);
  }
  ASSERT_TRUE(Eventually([&] { return Value("select RootPath from FS_DETECTED_STORAGE") == "/media/b"; }));
  EXPECT_EQ("1", Value("select count(*) from FS_DETECTED_STORAGE where NodeId=" + node_));
  FS_S_PHY_STORAGE_STATS stats{removable, 4, 1000, 2000, 3000, FS_E_PHY_STORAGE_STATUS_OPEN};
  FS_S_LOG_STORAGE_STATS mapStats{3, {1, 9}, 777, 2};
  KerMess* reg = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_LOG_STORAGE_MAP_REGISTER_REQ, 128);
  KerMessAddIe(&reg, &mapStats, FS_IE_LOG_STORAGE_STATS, sizeof mapStats);
  ToModule(reg);
  ASSERT_TRUE(Eventually([&] { return Value("select UseSize from FS_LOGICAL_STORAGE_MAP_INFO where MapId=9") == "777"; }));
  mapStats.UseSize = 888;
  KerMess* status = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_STORAGE_UPDATE_STATUS_REQ, 256);
  KerMessAddIe(&status, &stats, FS_IE_PHY_STORAGE_STATS, sizeof stats);
  KerMessAddIe(&status, &mapStats, FS_IE_LOG_STORAGE_STATS, sizeof mapStats);
  ToModule(status);
  ASSERT_TRUE(Eventually([&] { return Value("select UseSize from FS_LOGICAL_STORAGE_MAP_INFO where MapId=9") == "888"; }));
  EXPECT_EQ("4|3|1000|2000|3000|/media/b",
            Value("select PhysicalId||'|'||Status||'|'||UseSize||'|'||FreeSize||'|'||TotalSize||'|'||RootPath "
                  "from FS_DETECTED_STORAGE"));
  // Released: a local row stays with its path, without its storage; the map info row goes.
  KerMess* release = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_PHY_STORAGE_RELEASE_REQ, 64);
  KerMessAddIe(&release, &removable, FS_IE_PHY_STORAGE_KEY, sizeof removable);
  ToModule(release);
  KerMess* mapGone = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_LOG_STORAGE_MAP_RELEASE_REQ, 64);
  KerMessAddIe(&mapGone, &mapStats, FS_IE_LOG_STORAGE_STATS, sizeof mapStats);
  ToModule(mapGone);
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from FS_LOGICAL_STORAGE_MAP_INFO") == "0"; }));
  EXPECT_EQ("-1|0|/media/b", Value("select PhysicalId||'|'||Status||'|'||RootPath from FS_DETECTED_STORAGE"));
}

}  // namespace
