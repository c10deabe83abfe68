// The FS DB module in a "DBItf" thread on the test cluster, with the "Fs" thread started with the
// database: the module confirms the subscription, so the storages that waited for it open.
#include <filesystem>
#include <map>
#include <fstream>

#include <unistd.h>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/folders/AppFolders.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsDbInternal.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/fs/fs/tests/FsFileClient.h"
#include "zrlib/fs/fs/tests/FsServiceFixture.h"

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
// Shares are written with the negated location as their id, since a share's location is its negated
// row id.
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
  // A resource manager and "Fs" with the database (after the rows it is to find).
  KER_T_HANDLE StartFs() {
    static RmInitBlock rmInit{};
    RmTypeSetAdd(rmInit.SharedTypes, CDRI_E_TYPE_FS_STORAGE);
    RmTypeSetAdd(rmInit.SharedTypes, CDRI_E_TYPE_FS_FILE);
    static char rmName[64];
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit, rmName, "FsDbFileRm");
    KER_T_HANDLE rm = KerThreadCreate(&d);
    static FsInitBlock init{};
    init.WithDatabase = 1;
    FsThreadDescribe(&d);
    d.InitBlock = &init;
    d.InitLen = sizeof init;
    EXPECT_GT(KerThreadCreate(&d), 0);
    return rm;
  }
  // A file stream client, once it is ready (null when its open failed: error kept in lastError_).
  std::vector<std::unique_ptr<fstest::FileClient>> files_;
  CDRI3_S_TRACE_RESULT lastError_{};
  fstest::FileClient* OpenFile(KER_T_HANDLE rm, std::function<void(KerMess**)> request, int64_t total) {
    files_.push_back(std::make_unique<fstest::FileClient>());
    fstest::FileClient* c = files_.back().get();
    c->total = total;
    c->Start(rm, std::move(request));
    c->WaitFor([&] { return c->ready || c->failed || c->stopped; });
    lastError_ = c->error;
    return c->ready ? c : nullptr;
  }
  void TearDown() override {
    DbItfTest::TearDown();
    files_.clear();
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void ToModule(KerMess* m) { KerMessSendFrom(m, itfHandle_, fs_.handle); }
  // The next FS message of the probe with that id, and that location when one is given (others
  // are passed over).
  KerMess* Next(uint16_t id, int32_t location = -2) {
    for (;;) {
      KerMess* m = fs_.Next(KER_MESS_GROUP_FS, &cursor_);
      if (!m || (m->Id == id && (location == -2 || Location(m) == location))) return m;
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

// A share is numbered by its row: whatever location is written, it keeps the negated id.
TEST_F(FsDbConfigTest, AShareIsLocatedByItsNegatedRowIdAndALocalStorageKeepsItsLocation) {
  Start();
  std::string share = Value("insert into FS_PHYSICAL_STORAGE (Type,Location,Name) values (2,3,'S') returning Id");
  std::string local = Value("insert into FS_PHYSICAL_STORAGE (Type,Location,Name) values (0,3,'L') returning Id");
  ASSERT_FALSE(share.empty());
  EXPECT_EQ("-" + share, Value("select Location from FS_PHYSICAL_STORAGE where Id=" + share));
  EXPECT_EQ("3", Value("select Location from FS_PHYSICAL_STORAGE where Id=" + local));
  Sql("update FS_PHYSICAL_STORAGE set Location=77 where Id=" + share);
  EXPECT_EQ("-" + share, Value("select Location from FS_PHYSICAL_STORAGE where Id=" + share));
  Sql("update FS_PHYSICAL_STORAGE set Type=2 where Id=" + local);
  EXPECT_EQ("-" + local, Value("select Location from FS_PHYSICAL_STORAGE where Id=" + local));
  Sql("delete from FS_PHYSICAL_STORAGE where Id=" + local);
  EXPECT_EQ("1", Value("select count(*) from FS_PHYSICAL_STORAGE"));
}

TEST_F(FsDbConfigTest, RowsBecomeStoragesAndMapsAndFollowTheirChanges) {
  Start();
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr) values (-5,2,5,'N5','/mnt/n5'),(-6,2,6,'N6',null),"
      "(default,0,1,'L1',null)");
  Sql("insert into FS_DETECTED_STORAGE (NodeId,Type,Location,RootPath) values (" + node_ + ",0,1,'/data/l1')");
  Sql("insert into FS_LOGICAL_STORAGE (Service,FLAGS_SAVE_FILE_EVIDENCE) values (3,true)");
  std::string logId = Value("select Id from FS_LOGICAL_STORAGE");
  std::string n5 = Value("select Id from FS_PHYSICAL_STORAGE where Location=5");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority,UseQuota) values (" + logId + "," + n5 +
      ",'rec',1,50000000)");
  ToModule(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_REQ, 0));
  // The initial load: the detected local storage with its root, the share with a HostAddr only,
  // the logical storage with its map. (Changes of the rows written just before may still arrive
  // and announce the same storages again.)
  std::map<int32_t, KerMess*> appeared;
  KerMess* log = nullptr;
  for (;;) {
    KerMess* m = fs_.Next(KER_MESS_GROUP_FS, &cursor_);
    ASSERT_NE(m, nullptr) << "no SUBSCRIBE_CONF";
    if (m->Id == KER_MESS_ENUM_FS_SUBSCRIBE_CONF) break;
    if (m->Id == KER_MESS_ENUM_FS_PHY_STORAGE_APPEAR_IND) appeared[Location(m)] = m;
    if (m->Id == KER_MESS_ENUM_FS_LOG_STORAGE_APPEAR_IND) log = m;
  }
  ASSERT_EQ(1u, appeared.count(1));
  EXPECT_EQ("/data/l1", Root(appeared[1]));
  ASSERT_EQ(1u, appeared.count(5));
  EXPECT_EQ("/mnt/n5", Share(appeared[5]));
  EXPECT_EQ(0u, appeared.count(6));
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

  // A share gets its HostAddr: announced now.
  Sql("update FS_PHYSICAL_STORAGE set HostAddr='/mnt/n6' where Location=6");
  EXPECT_NE(nullptr, Next(KER_MESS_ENUM_FS_PHY_STORAGE_APPEAR_IND, 6));
  // A local storage this node never detected is announced as gone when it changes.
  Sql("insert into FS_PHYSICAL_STORAGE (Type,Location,Name) values (0,7,'L7')");
  EXPECT_NE(nullptr, Next(KER_MESS_ENUM_FS_PHY_STORAGE_DISAPPEAR_IND, 7));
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

// FILE_OPEN_REQ as a file stream sends it (through "Fs"), answered to the probe.
FS_S_DB_CREATE_FILE_DESC OpenDesc(int32_t id, int32_t service, const char* name, uint32_t flags = 0,
                                  int64_t overhead = 0) {
  FS_S_DB_CREATE_FILE_DESC d{};
  d.SpaceOverhead = overhead;
  d.FileDesc.Id = id;
  d.FileDesc.MaxSize = INT64_MAX;
  d.FileDesc.Flags = flags;
  d.FileDesc.Service = service;
  snprintf(d.FileDesc.Name, sizeof d.FileDesc.Name, "%s", name);
  return d;
}

class FsDbFileTest : public FsDbConfigTest {
 protected:
  void Subscribed() {
    Start();
    ToModule(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_REQ, 0));
    ASSERT_NE(Next(KER_MESS_ENUM_FS_SUBSCRIBE_CONF), nullptr);
  }
  FS_S_DB_CREATE_FILE_DESC Open(const FS_S_DB_CREATE_FILE_DESC& d) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_OPEN_REQ, 2048);
    KER_T_HANDLE self = 4242;
    KerMessAddIe(&m, &self, IE_THREAD_HANDLE, sizeof self);
    KerMessAddIe(&m, &d, FS_IE_DB_CREATE_FILE_DESC, sizeof d);
    ToModule(m);
    KerMess* conf = Next(KER_MESS_ENUM_FS_FILE_OPEN_CONF);
    FS_S_DB_CREATE_FILE_DESC out{};
    out.Result = -1;
    if (!conf) return out;
    auto* h = static_cast<KER_T_HANDLE*>(KerMessFindIe(conf, IE_THREAD_HANDLE));
    EXPECT_TRUE(h && *h == 4242);
    memcpy(&out, KerMessFindIe(conf, FS_IE_DB_CREATE_FILE_DESC), sizeof out);
    return out;
  }
  std::string Row(const std::string& values) {
    return Value("insert into FS_FILE (Service,FullName,ValidTime) values (" + values + ") returning Id");
  }
  static std::vector<std::string> Paths(KerMess* m) {
    std::vector<std::string> out;
    for (void* ie = KerMessFindIe(m, FS_IE_PATH); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PATH))
      out.emplace_back(static_cast<const char*>(ie));
    return out;
  }
};

TEST(FsDbNames, TemplatesExpandWithOneUniqueTime) {
  const int64_t t = 133000000000000000;  // 2022-06-17
  EXPECT_EQ("a%b", FsDbExpandName("a%%b", t));
  EXPECT_EQ("ab", FsDbExpandName("a%Xb", t));
  EXPECT_EQ("a/b", FsDbExpandName("a%Sb", t));
  EXPECT_EQ("ab", FsDbExpandName("a%Nb", t));
  EXPECT_EQ("t133000000000000000.wav", FsDbExpandName("t%T.wav", t));
  std::string d = FsDbExpandName("rec_%D_%t.wav", t);
  EXPECT_EQ(0u, d.find("rec_2022-06-1"));
  EXPECT_EQ("_133000000000000000.wav", d.substr(14));
}

// Rows made by their owners: the validity from TimeAlive, REFERENCE_ETERNAL, a name used as it
// stands, the refusals; the made row is what the creating open then finds by its Id.
TEST_F(FsDbFileTest, FileCreateMakesTheRowTheCreatingOpenFinds) {
  Subscribed();
  Row("5,'taken.pcm',null");
  struct Case {
    const char* what;
    int32_t service, alive, flags;
    const char* name;
    int32_t result;
    const char* row;  // Flags_Ref_Eternal and the validity in whole hours ("none": kept), when made
  } cases[] = {
      {"kept until deleted", 5, -1, 9, "%D%Svr_%T.pcm", FS_E_RESULT_OK, "false|none"},
      {"valid for an hour", 5, 3600, 9, "%D%Svr_%T.pcm", FS_E_RESULT_OK, "false|1"},
      {"referenced, no time", 3, 0, FS_B_FILE_DESC_FLAGS_REFERENCE_ETERNAL, "en/pg_1.pcm", FS_E_RESULT_OK,
       "true|none"},
      {"a name taken, no marker", 5, -1, 8, "taken.pcm", FS_E_RESULT_ALREADY_EXISTS, nullptr},
      {"a name leaving the storage", 5, -1, 8, "../x.pcm", FS_E_RESULT_INVALID_PATH, nullptr},
      {"no such service", 11, -1, 9, "%T.pcm", FS_E_RESULT_STORAGE_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    FS_S_DB_CREATE_FILE_DESC d{};
    d.FileDesc.Id = -1;
    d.FileDesc.TimeAlive = c.alive;
    d.FileDesc.Flags = c.flags;
    d.FileDesc.Service = c.service;
    snprintf(d.FileDesc.Name, sizeof d.FileDesc.Name, "%s", c.name);
    int32_t result = -1;
    ASSERT_TRUE(Run([&](DbItf* itf) { result = FsDbFileCreate(itf, &d); }));
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(d.Result, c.result) << c.what;
    if (!c.row) {
      EXPECT_EQ(d.FileDesc.Id, -1) << c.what;
      continue;
    }
    EXPECT_EQ(d.FileDesc.Flags & FS_B_FILE_DESC_FLAGS_FORMAT_PATH, 0) << c.what;
    const std::string id = std::to_string(d.FileDesc.Id);
    EXPECT_EQ(
        Value("select Flags_Ref_Eternal::text||'|'||coalesce(round(extract(epoch from ValidTime-CreateTime)/"
              "3600)::text,'none')||'|'||FullName from FS_FILE where Id=" +
              id),
        std::string(c.row) + "|" + d.FileDesc.Name)
        << c.what;
    if (c.service == 5) {
      FS_S_DB_CREATE_FILE_DESC opened = Open(d);
      EXPECT_EQ(opened.Result, FS_E_RESULT_OK) << c.what;
      EXPECT_EQ(opened.FileDesc.Id, d.FileDesc.Id) << c.what;
    }
  }
  EXPECT_EQ(Value("select count(*) from FS_FILE"), "4");
}

TEST_F(FsDbFileTest, OpensResolveTheirRowByIdOrNameAndRefuseWhatTheyCannotHave) {
  Subscribed();
  std::string id = Row("3,'rec/a.wav',localtimestamp+interval '1 day'");
  FS_S_DB_CREATE_FILE_DESC byId = Open(OpenDesc(std::stoi(id), -1, ""));
  EXPECT_EQ(FS_E_RESULT_OK, byId.Result);
  EXPECT_STREQ("rec/a.wav", byId.FileDesc.Name);
  EXPECT_EQ(3, byId.FileDesc.Service);
  FS_S_DB_CREATE_FILE_DESC byName = Open(OpenDesc(-1, 3, "rec/a.wav"));
  EXPECT_EQ(FS_E_RESULT_OK, byName.Result);
  EXPECT_EQ(std::stoi(id), byName.FileDesc.Id);
  struct Case {
    const char* name;
    FS_S_DB_CREATE_FILE_DESC desc;
    FS_E_RESULT result;
  };
  const Case cases[] = {
      {"no row", OpenDesc(-1, 3, "rec/b.wav"), FS_E_RESULT_PATH_NOT_FOUND},
      {"no row for a create", OpenDesc(-1, 3, "rec/b.wav", FS_B_FILE_DESC_FLAGS_CREATE), FS_E_RESULT_STORAGE_FULL},
      {"another service", OpenDesc(-1, 4, "rec/a.wav"), FS_E_RESULT_PATH_NOT_FOUND},
      {"space overhead", OpenDesc(-1, 3, "rec/a.wav", 0, 1), FS_E_RESULT_STORAGE_FULL},
  };
  for (const Case& k : cases) EXPECT_EQ(k.result, Open(k.desc).Result) << k.name;
  // A row whose name leaves the storage or would break an evidence line is refused.
  for (const char* bad : {"../x.wav", "a\"b.wav", "a;b.wav"}) {
    std::string badId = Row("3,'" + std::string(bad) + "',localtimestamp+interval '1 day'");
    EXPECT_EQ(FS_E_RESULT_INVALID_PATH, Open(OpenDesc(std::stoi(badId), -1, "")).Result) << bad;
  }
  // Two template opens in one clock tick get different names.
  FS_S_DB_CREATE_FILE_DESC a = Open(OpenDesc(-1, 3, "rec_%D_%T.wav", FS_B_FILE_DESC_FLAGS_FORMAT_PATH));
  FS_S_DB_CREATE_FILE_DESC b = Open(OpenDesc(-1, 3, "rec_%D_%T.wav", FS_B_FILE_DESC_FLAGS_FORMAT_PATH));
  EXPECT_EQ(0, a.FileDesc.Flags & FS_B_FILE_DESC_FLAGS_FORMAT_PATH);
  EXPECT_EQ(0u, std::string(a.FileDesc.Name).find("rec_"));
  EXPECT_STRNE(a.FileDesc.Name, b.FileDesc.Name);
}

TEST_F(FsDbFileTest, ExpiredFilesGoAtOnceHeldOnesWithTheirLastHolderAndClosesKeepExactSizes) {
  Subscribed();
  Row("5,'old/gone.wav',localtimestamp-interval '1 hour'");
  KerMess* del = Next(KER_MESS_ENUM_FS_FILE_DELETE_IND);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(5, Location(del));
  EXPECT_EQ(std::vector<std::string>{"old/gone.wav"}, Paths(del));
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from FS_FILE") == "0"; }));

  // Held by an open: its row deleted in the database, the file goes when the holder lets go.
  std::string held = Row("5,'keep/held.wav',localtimestamp+interval '1 day'");
  ASSERT_EQ(FS_E_RESULT_OK, Open(OpenDesc(std::stoi(held), -1, "")).Result);
  Sql("delete from FS_FILE where Id=" + held);
  KerMess* detach = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_DETACH_REQ, 64);
  int32_t heldId = std::stoi(held);
  KerMessAddIe(&detach, &heldId, FS_IE_DB_FILE_ID, sizeof heldId);
  ToModule(detach);
  KerMess* later = Next(KER_MESS_ENUM_FS_FILE_DELETE_IND);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(std::vector<std::string>{"keep/held.wav"}, Paths(later));

  // A close writes the size past 2 GiB exactly and where the file lies.
  std::string big = Row("5,'big.bin',localtimestamp+interval '1 day'");
  ASSERT_EQ(FS_E_RESULT_OK, Open(OpenDesc(std::stoi(big), -1, "")).Result);
  FS_S_FILE_DB_CONFIG c{};
  c.FileId = std::stoi(big);
  c.Service = 5;
  c.PhyStorageKey = FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 8};
  c.Mode = FS_FILE_MODE_WRITE;
  c.Size = int64_t(3) << 30;
  KerMess* close = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_CLOSE_REQ, 128);
  KerMessAddIe(&close, &c, FS_IE_FILE_DB_CONFIG, sizeof c);
  ToModule(close);
  EXPECT_TRUE(Eventually([&] { return Value("select Size||'|'||Type||'|'||Location from FS_FILE") == "3221225472|2|8"; }));
  // The change of the module's own write is passed over, the next one of another writer is not.
  Sql("update FS_FILE set ValidTime=localtimestamp-interval '1 hour' where Id=" + big);
  KerMess* expired = Next(KER_MESS_ENUM_FS_FILE_DELETE_IND);
  ASSERT_NE(expired, nullptr);
  EXPECT_EQ(std::vector<std::string>{"big.bin"}, Paths(expired));
}

TEST(FsDbEvidence, TheLineHoldsTheFileAndLocatesItsName) {
  KER_S_TIME t{2026, 3, 4, 0, 9, 5, 7, 250000};
  KER_T_TIME_STAMP created = 0;
  ASSERT_TRUE(KerTimeToFiletime(&t, &created));
  int32_t offset = -1, size = -1;
  std::string line = FsDbEvidenceLine(57, 5, 48000, created, "rec/a.wav", &offset, &size);
  EXPECT_EQ("1;57;5;0;0;48000;2026/3/4_09:05:07_250000;\"rec/a.wav\";\r\n", line);
  EXPECT_EQ("rec/a.wav", line.substr(size_t(offset), size_t(size)));
  EXPECT_EQ(9, size);
}

TEST_F(FsDbFileTest, MaintenanceRowsCarryEvidenceLinesAndWrittenEvidenceLetsTheFileGo) {
  Subscribed();
  std::string onMap = Value("insert into FS_FILE (Service,FullName,ValidTime,Type,Location,Size,CreateTime) values "
                            "(5,'rec/a.wav',localtimestamp+interval '1 day',2,8,48000,'2026-03-04 09:05:07.25') "
                            "returning Id");
  Value("insert into FS_FILE (Service,FullName,ValidTime,Type,Location) values "
        "(5,'rec/other.wav',localtimestamp+interval '1 day',2,9) returning Id");
  std::string unplaced = Row("5,'rec/none.wav',localtimestamp+interval '1 day'");
  KerMess* req = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_MAINTENANCE_REQ, 128);
  FS_S_LOG_STORAGE_MAINTENANCE_INFO info{5, FS_B_FILE_STATS_LOG};
  FS_S_PHY_STORAGE_KEY keys[] = {{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 8}};
  KerMessAddIe(&req, &info, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof info);
  KerMessAddIe(&req, keys, FS_IE_PHY_STORAGE_KEY, sizeof keys);
  ToModule(req);
  KerMess* ind = Next(KER_MESS_ENUM_FS_FILE_MAINTENANCE_IND);
  ASSERT_NE(ind, nullptr);
  std::vector<std::pair<FS_S_FILE_MAINTENANCE_INFO, std::string>> rows;
  for (void* ie = KerMessFindIe(ind, FS_IE_FILE_MAINTENANCE_INFO); ie;
       ie = KerMessFindNextIe(ind, ie, FS_IE_FILE_MAINTENANCE_INFO)) {
    FS_S_FILE_MAINTENANCE_INFO r;
    memcpy(&r, ie, sizeof r);
    rows.emplace_back(r, std::string(static_cast<char*>(ie) + sizeof r, KerIeHeader(ie)->Len - sizeof r));
  }
  ASSERT_EQ(1u, rows.size());  // only the file on the given map
  EXPECT_EQ(std::stoi(onMap), rows[0].first.FileId);
  EXPECT_EQ("1;" + onMap + ";5;0;0;48000;2026/3/4_09:05:07_250000;\"rec/a.wav\";\r\n", rows[0].second);
  EXPECT_EQ("rec/a.wav", rows[0].second.substr(size_t(rows[0].first.FileNameOffset), 9));
  // A file without location loses its row.
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from FS_FILE where Id=" + unplaced) == "0"; }));
  // The evidence is written: the row goes and, as the service keeps no deleted files, the file too.
  KerMess* resp = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_MAINTENANCE_RESP, 2048);
  KerMessAddIe(&resp, &info, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof info);
  FS_S_FILE_MAINTENANCE_INFO done = rows[0].first;
  done.Stats = FS_B_FILE_STATS_DELETE | FS_B_FILE_STATS_LOG;
  std::string field(reinterpret_cast<char*>(&done), sizeof done);
  field += rows[0].second;
  KerMessAddIe(&resp, field.data(), FS_IE_FILE_MAINTENANCE_INFO, uint32_t(field.size()));
  ToModule(resp);
  for (;;) {
    KerMess* del = Next(KER_MESS_ENUM_FS_FILE_DELETE_IND);
    ASSERT_NE(del, nullptr);
    if (Paths(del) == std::vector<std::string>{"rec/a.wav"}) break;
  }
  EXPECT_EQ("0", Value("select count(*) from FS_FILE where Id=" + onMap));
}

// Rows whose insert notices have not reached the module yet (here: made with the triggers off) are
// maintained as the rows read then say: evidence written lets the file go with its row, a file
// without evidence that is still valid keeps its row.
TEST_F(FsDbFileTest, MaintenanceOfRowsTheModuleHasNotHeardOfYetFollowsTheRows) {
  Subscribed();
  Sql("set session_replication_role = replica");
  std::string evidenced = Value("insert into FS_FILE (Service,FullName,ValidTime,Type,Location) values "
                                "(5,'rec/quiet.wav',localtimestamp+interval '1 day',2,8) returning Id");
  std::string valid = Value("insert into FS_FILE (Service,FullName,ValidTime,Type,Location) values "
                            "(5,'rec/valid.wav',localtimestamp+interval '1 day',2,8) returning Id");
  Sql("set session_replication_role = origin");
  FS_S_LOG_STORAGE_MAINTENANCE_INFO info{5, FS_B_FILE_STATS_LOG};
  KerMess* resp = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_MAINTENANCE_RESP, 2048);
  KerMessAddIe(&resp, &info, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof info);
  for (const std::string& id : {evidenced, valid}) {
    FS_S_FILE_MAINTENANCE_INFO done{};
    done.FileId = std::stoi(id);
    done.PhyStorageKey = FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_NETWORK, 8};
    done.Stats = id == evidenced ? FS_B_FILE_STATS_DELETE | FS_B_FILE_STATS_LOG : FS_B_FILE_STATS_DELETE;
    KerMessAddIe(&resp, &done, FS_IE_FILE_MAINTENANCE_INFO, sizeof done);
  }
  ToModule(resp);
  KerMess* del = Next(KER_MESS_ENUM_FS_FILE_DELETE_IND);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(std::vector<std::string>{"rec/quiet.wav"}, Paths(del));
  EXPECT_EQ("0", Value("select count(*) from FS_FILE where Id=" + evidenced));
  EXPECT_EQ("1", Value("select count(*) from FS_FILE where Id=" + valid));
}

// The whole road of a stored file: configuration rows, "Fs" with the database, a logical storage
// mapped onto a share, a file written by its description and read back by its id.
TEST_F(FsDbConfigTest, AFileWrittenByDescriptionReadsBackByIdThroughItsLogicalStorage) {
  Start();
  char tmpl[] = "/tmp/fs-db-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::path second = share / "second";
  fsys::create_directories(second / "rec2");
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      share.string() + "',0),(-10,2,10,'N10','" + second.string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  // Two maps: rec on N9 first, rec2 on N10 after it.
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,"
      "case when p.Location=9 then 'rec' else 'rec2' end,p.Location from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  std::string id = Value("insert into FS_FILE (Service,FullName,ValidTime) values (5,'a.bin',localtimestamp+"
                         "interval '1 day') returning Id");
  KER_T_HANDLE rm = StartFs();
  ASSERT_GT(rm, 0);
  const int64_t kBytes = 200000;
  auto open = [&](std::function<void(KerMess**)> request, int64_t total) {
    return OpenFile(rm, std::move(request), total);
  };
  // A write goes to the first map whose storage is ready: on a slow start the second one may be
  // ready alone for a while, so the write waits until both maps say they are.
  ASSERT_TRUE(Eventually([&] {
    return Value("select string_agg(Status::text, ',') from FS_LOGICAL_STORAGE_MAP_INFO where NodeId=" + node_) ==
           "2,2";
  }));
  // The storages open once the module has announced them: until then the open is refused.
  fstest::FileClient* w = nullptr;
  ASSERT_TRUE(Eventually([&] {
    w = open([](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, "a.bin"); }, kBytes);
    return w != nullptr;
  }));
  ASSERT_TRUE(w->WaitFor([&] { return w->acked || w->failed; }));
  ASSERT_FALSE(w->failed) << w->error.Id << "/" << w->error.TypeSpecificId;
  w->Stop();
  ASSERT_TRUE(w->WaitFor([&] { return w->stopped; }));
  EXPECT_EQ(std::stoi(id), w->closedProps.Id);
  EXPECT_EQ(fstest::PatternBytes(kBytes), [&] {
    std::ifstream in(share / "rec" / "a.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  // The close told the database the size and where the file lies.
  EXPECT_TRUE(Eventually([&] { return Value("select Size||'|'||Type||'|'||Location from FS_FILE where Id=" + id) ==
                                      std::to_string(kBytes) + "|2|9"; }));
  fstest::FileClient* r = open([&](KerMess** slot) { StrmReqBuildFsFileReadById(slot, std::stoi(id)); }, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->WaitFor([&] { return r->empty || r->failed; }));
  EXPECT_FALSE(r->failed);
  EXPECT_EQ(fstest::PatternBytes(kBytes), r->received);
  r->Stop();
  ASSERT_TRUE(r->WaitFor([&] { return r->stopped; }));

  // The logical storage over a storage stream: a listing of both maps where the first map's item
  // wins, usage summed over them, a deletion that one map does.
  std::ofstream(second / "rec2" / "a.bin") << "shadowed";
  std::ofstream(second / "rec2" / "b.bin") << "b";
  fstest::Client c;
  c.addrType = CDRI_E_ADDR_TYPE_FS_LOG_STORAGE;
  c.Start(rm, 5);
  c.Send(FS_E_STORAGE_OP_LIST, "");
  std::map<std::string, int64_t> listed;
  for (;;) {
    fstest::Reply item = c.NextReply();
    if (item.Path.empty()) {
      EXPECT_EQ(FS_E_RESULT_OK, item.Result);
      break;
    }
    listed[item.Path] = item.Size;
  }
  EXPECT_EQ((std::map<std::string, int64_t>{{"a.bin", kBytes}, {"b.bin", 1}}), listed);
  fstest::Reply usage = c.One(FS_E_STORAGE_OP_GET_USAGE, "");
  struct statvfs v;
  ASSERT_EQ(0, statvfs(share.c_str(), &v));
  EXPECT_EQ(2 * int64_t(v.f_blocks) * int64_t(v.f_frsize), usage.Total);
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_DELETE_FILE, "b.bin").Result);
  EXPECT_FALSE(fsys::exists(second / "rec2" / "b.bin"));
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_CREATE_DIR, "d").Result);
  EXPECT_TRUE(fsys::is_directory(share / "rec" / "d"));
  // An archive of the logical storage unpacks on the map that holds it (the first map has none).
  std::ofstream(share / "mk.py") << "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                                    "z.writestr('z.txt', b'zipped')\nz.close()\n";
  ASSERT_EQ(0, std::system(("python3 '" + (share / "mk.py").string() + "' '" + (second / "rec2" / "a.zip").string() +
                            "'").c_str()));
  struct {
    CDRI_S_ADDR Head;
    int32_t Value;
  } self{{4, CDRI_E_ADDR_TYPE_FS_LOG_STORAGE}, 5};
  c.Send(FS_E_STORAGE_OP_UNZIP, "u", std::string(reinterpret_cast<char*>(&self), sizeof self), "a.zip");
  EXPECT_EQ(FS_E_RESULT_OK, c.Next(1).at(0).Result);
  EXPECT_EQ("zipped", [&] {
    std::ifstream in(second / "rec2" / "u" / "z.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  c.Stop();  // streams on a logical storage close before the kernel stops
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

std::string ReadAll(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A service that keeps file evidence: a file written through its logical storage gets its evidence
// line in the map's evidence log when it is closed, and then goes; the log's number is read from the
// folder, and a log past 128 MiB is left for the next number.
TEST_F(FsDbConfigTest, ClosedFilesGetTheirEvidenceLineInTheMapsLogWhichRollsOverPast128MiB) {
  Start();
  char tmpl[] = "/tmp/fs-db-evidence-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      share.string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service,FLAGS_SAVE_FILE_EVIDENCE) values (5,true)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,'rec',1 "
      "from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  auto insert = [&](const char* name) {
    return Value(std::string("insert into FS_FILE (Service,FullName,ValidTime) values (5,'") + name +
                 "',localtimestamp+interval '1 day') returning Id");
  };
  // Logs already in the map's folder: the highest number goes on (names compare without case, a
  // name without a number is no log).
  fsys::create_directories(share / "rec");
  std::ofstream(share / "rec" / "N9_VOICEREC_7.log") << "old\r\n";
  std::ofstream(share / "rec" / "n9_voicerec_3.log") << "x";
  std::ofstream(share / "rec" / "N9_VOICEREC_x.log") << "x";
  // The rows of the first maintenance request: a row without location goes then. Rows are made
  // after it, as an owner makes them right before its open.
  std::string unplaced = insert("x.bin");
  KER_T_HANDLE rm = StartFs();
  ASSERT_TRUE(Eventually([&] { return Value("select count(*) from FS_FILE where Id=" + unplaced) == "0"; }));
  auto write = [&](const char* name, int64_t bytes) {
    fstest::FileClient* w = nullptr;
    ASSERT_TRUE(Eventually([&] {
      w = OpenFile(rm, [name](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, name); }, bytes);
      return w != nullptr;
    })) << lastError_.Id << "/" << lastError_.TypeSpecificId;
    ASSERT_TRUE(w->WaitFor([&] { return w->acked || w->failed; }));
    ASSERT_FALSE(w->failed) << w->error.Id << "/" << w->error.TypeSpecificId;
    w->Stop();
    ASSERT_TRUE(w->WaitFor([&] { return w->stopped; }));
  };
  std::string a = insert("a.bin");
  write("a.bin", 1000);
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from FS_FILE where Id=" + a) == "0"; }));
  fsys::path first = share / "rec" / "N9_VOICEREC_7.log";
  std::string line = ReadAll(first);
  std::string head = "old\r\n1;" + a + ";5;0;0;1000;";
  EXPECT_EQ(head, line.substr(0, head.size()));
  const std::string tail = ";\"a.bin\";\r\n";
  EXPECT_EQ(tail, line.substr(line.size() - std::min(line.size(), tail.size())));
  EXPECT_TRUE(Eventually([&] { return !fsys::exists(share / "rec" / "a.bin"); }));  // the service keeps none

  const uintmax_t kFull = 134217728 + 3;
  fsys::resize_file(first, kFull);  // sparse
  std::string b = insert("b.bin");
  write("b.bin", 10);
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from FS_FILE where Id=" + b) == "0"; }));
  EXPECT_EQ(kFull, fsys::file_size(first));
  std::string second = ReadAll(share / "rec" / "N9_VOICEREC_8.log");
  std::string secondHead = "1;" + b + ";5;0;0;10;";
  EXPECT_EQ(secondHead, second.substr(0, secondHead.size()));
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

// Files on a SHIFT_FILES map are copied to the first usable map after it, which then holds them in
// the database, and the source copy goes. A row whose source is missing and whose destination holds
// nothing keeps its place.
TEST_F(FsDbConfigTest, FilesOfAShiftingMapMoveToTheNextUsableMap) {
  Start();
  char tmpl[] = "/tmp/fs-db-shift-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::create_directories(share / "a" / "src");
  fsys::create_directories(share / "b");
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      (share / "a").string() + "',0),(-10,2,10,'N10','" + (share / "b").string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service,FLAGS_DELETE_EMPTY_DIRS) values (5,true)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority,FLAGS_SHIFT_FILES) select l.Id,p.Id,"
      "case when p.Location=9 then 'src' else 'dst' end,p.Location,p.Location=9 "
      "from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  std::string missing = Value("insert into FS_FILE (Service,FullName,ValidTime,Type,Location) values "
                              "(5,'gone.bin',localtimestamp+interval '1 day',2,9) returning Id");
  const std::string kBytes = fstest::PatternBytes(40000);  // more than one copy chunk
  std::ofstream(share / "a" / "src" / "s.bin", std::ios::binary) << kBytes;
  std::string moved = Value("insert into FS_FILE (Service,FullName,ValidTime,Type,Location,Size) values "
                            "(5,'s.bin',localtimestamp+interval '1 day',2,9,40000) returning Id");
  // In a folder of its own, which goes with it (the storage deletes empty folders); the folder
  // beside it keeps its other file.
  fsys::create_directories(share / "a" / "src" / "d");
  fsys::create_directories(share / "a" / "src" / "e");
  std::ofstream(share / "a" / "src" / "d" / "t.bin") << "t";
  std::ofstream(share / "a" / "src" / "e" / "u.bin") << "u";
  std::ofstream(share / "a" / "src" / "e" / "stays.bin") << "v";
  std::ofstream(share / "a" / "src" / "empty.bin");
  Sql("insert into FS_FILE (Service,FullName,ValidTime,Type,Location,Size) values "
      "(5,'d/t.bin',localtimestamp+interval '1 day',2,9,1),(5,'e/u.bin',localtimestamp+interval '1 day',2,9,1),"
      "(5,'empty.bin',localtimestamp+interval '1 day',2,9,0)");
  StartFs();
  EXPECT_TRUE(Eventually([&] { return Value("select Location from FS_FILE where Id=" + moved) == "10"; }));
  EXPECT_TRUE(kBytes == ReadAll(share / "b" / "dst" / "s.bin"));
  EXPECT_TRUE(Eventually([&] { return !fsys::exists(share / "a" / "src" / "s.bin"); }));
  EXPECT_TRUE(Eventually([&] { return !fsys::exists(share / "a" / "src" / "d"); }));
  EXPECT_TRUE(Eventually([&] { return !fsys::exists(share / "a" / "src" / "e" / "u.bin"); }));
  EXPECT_TRUE(fsys::exists(share / "a" / "src" / "e" / "stays.bin"));
  EXPECT_EQ("t", ReadAll(share / "b" / "dst" / "d" / "t.bin"));
  EXPECT_TRUE(Eventually([&] { return !fsys::exists(share / "a" / "src" / "empty.bin"); }));
  EXPECT_EQ(0u, fsys::file_size(share / "b" / "dst" / "empty.bin"));
  EXPECT_EQ("9", Value("select Location from FS_FILE where Id=" + missing));
  EXPECT_FALSE(fsys::exists(share / "b" / "dst" / "gone.bin"));
  // Both maps are reported ready on this node; a map whose row goes loses its info row.
  auto statuses = [&] {
    return Value("select coalesce(string_agg(Status::text, ',' order by MapId), '') from "
                 "FS_LOGICAL_STORAGE_MAP_INFO where NodeId=" + node_);
  };
  EXPECT_TRUE(Eventually([&] { return statuses() == "2,2"; })) << statuses();
  Sql("delete from FS_LOGICAL_STORAGE_MAP where Path='dst'");
  EXPECT_TRUE(Eventually([&] { return statuses() == "2"; })) << statuses();
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

// The program's folders of this test: its configuration folder and its key folder inside it.
std::string g_programFolder;
size_t TestProcessPath(int kind, char* buffer, size_t size, int) {
  std::string path = kind == KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE ? g_programFolder
                     : kind == KER_PROCESS_ZRLIB_FOLDER_SEC_DATA      ? g_programFolder + "/Sec"
                                                                      : std::string();
  if (path.empty() || path.size() >= size) return 0;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return path.size();
}

// A share mounted read-only takes read-only maps only: a writable map on it reports
// ACCESS_POINT_WRITE_ERROR even when its folder is there already, a read-only one is ready.
TEST_F(FsDbConfigTest, AWriteProtectedStorageTakesOnlyReadOnlyMaps) {
  char tmpl[] = "/tmp/fs-db-ro-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path ro = fsys::path(tmpl) / "ro", rw = fsys::path(tmpl) / "rw";
  fsys::create_directories(ro / "r");
  fsys::create_directories(ro / "w");
  fsys::create_directories(rw);
  std::string bind = "mount --bind " + ro.string() + " " + ro.string() + " 2>/dev/null && mount -o remount,ro,bind " +
                     ro.string() + " " + ro.string() + " 2>/dev/null";
  if (geteuid() != 0 || system(bind.c_str()) != 0) {
    if (system(("umount " + ro.string() + " 2>/dev/null").c_str()) != 0) {}
    fsys::remove_all(tmpl);
    GTEST_SKIP() << "a read-only bind mount needs root";
  }
  Start();
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      ro.string() + "',0),(-10,2,10,'N10','" + rw.string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority,FLAGS_RDONLY) select l.Id,p.Id,v.Path,"
      "v.Priority,v.RdOnly from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p, (values ('N9','w',1,false),"
      "('N9','r',2,true),('N10','w',3,false)) v(Name,Path,Priority,RdOnly) where p.Name=v.Name");
  StartFs();
  auto statuses = [&] {
    return Value(
        "select coalesce(string_agg(i.Status::text, ',' order by m.Priority), '') from FS_LOGICAL_STORAGE_MAP m "
        "join FS_LOGICAL_STORAGE_MAP_INFO i on i.MapId=m.Id where i.NodeId=" +
        node_);
  };
  bool reached = Eventually([&] { return statuses() == "5,2,2"; });
  StopKernel();
  EXPECT_TRUE(reached) << statuses();
  EXPECT_TRUE(fsys::is_directory(rw / "w"));
  files_.clear();
  EXPECT_EQ(0, system(("umount " + ro.string()).c_str()));
  fsys::remove_all(tmpl);
}

TEST_F(FsDbConfigTest, AMapPathThatWouldServeTooMuchIsRefusedAndANestedOneIsMade) {
  Start();
  char tmpl[] = "/tmp/fs-db-maps-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::create_directories(share / "Manager" / "Sec");
  std::ofstream(share / "Manager" / "Sec" / "master.key") << "key";
  g_programFolder = (share / "Manager").string();
  KerProcessPathInstall(TestProcessPath);
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      share.string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  // One map per case, in this order of their ids.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "4"},                  // the whole root
      {"../x", "4"},              // climbs out
      {"a/../../x", "4"},         // climbs out further down
      {"/etc", "4"},              // absolute
      {"C:\\data", "4"},          // absolute on a drive
      {"Manager", "4"},           // the configuration folder with the database password
      {".", "4"},                 // the root again, which holds that folder
      {"Manager/Sec/more", "4"},  // inside the key folder
      {"nested/m3", "2"},         // made, folder by folder
      {"Manager/Data", "2"},      // the process's data folders lie in the configuration folder
  };
  int priority = 1;
  for (const auto& [path, status] : cases)
    Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,'" + path +
        "'," + std::to_string(priority++) + " from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  testing::internal::CaptureStderr();
  StartFs();
  auto statuses = [&] {
    return Value(
        "select coalesce(string_agg(i.Status::text, ',' order by m.Id), '') from FS_LOGICAL_STORAGE_MAP m "
        "join FS_LOGICAL_STORAGE_MAP_INFO i on i.MapId=m.Id where i.NodeId=" +
        node_);
  };
  std::string want;
  for (const auto& c : cases) want += (want.empty() ? "" : ",") + c.second;
  bool reached = Eventually([&] { return statuses() == want; });
  StopKernel();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reached) << statuses();
  EXPECT_TRUE(fsys::is_directory(share / "nested" / "m3"));
  EXPECT_TRUE(fsys::is_directory(share / "Manager" / "Data"));
  EXPECT_FALSE(fsys::exists(share / "Manager" / "Sec" / "more"));
  EXPECT_NE(log.find("refused: its path \"\" is empty"), std::string::npos) << log;
  EXPECT_NE(log.find("refused: its path \"../x\" climbs out"), std::string::npos) << log;
  EXPECT_NE(log.find("refused: its path \"Manager/\" lands on the program's configuration folder"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("lies inside the program's key folder"), std::string::npos) << log;
  KerProcessPathInstall(nullptr);
  files_.clear();
  fsys::remove_all(share);
}

// A copy that runs out of room on the destination map (a quota of 30 000 bytes for a 40 000-byte
// file) leaves nothing there: the file stays on its shifting map, where the database keeps it.
TEST_F(FsDbConfigTest, AShiftThatFailsHalfwayLeavesNoPartialCopy) {
  Start();
  char tmpl[] = "/tmp/fs-db-shift-full-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::create_directories(share / "a" / "src");
  fsys::create_directories(share / "b");
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      (share / "a").string() + "',0),(-10,2,10,'N10','" + (share / "b").string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority,FLAGS_SHIFT_FILES,UseQuota) select "
      "l.Id,p.Id,case when p.Location=9 then 'src' else 'dst' end,p.Location,p.Location=9,"
      "case when p.Location=9 then -1 else 30000 end from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  std::ofstream(share / "a" / "src" / "s.bin", std::ios::binary) << fstest::PatternBytes(40000);
  std::string id = Value("insert into FS_FILE (Service,FullName,ValidTime,Type,Location,Size) values "
                         "(5,'s.bin',localtimestamp+interval '1 day',2,9,40000) returning Id");
  StartFs();
  // Both maps ready, the destination's folder made, and the copy tried and taken back.
  EXPECT_TRUE(Eventually([&] {
    return Value("select count(*) from FS_LOGICAL_STORAGE_MAP_INFO where Status=2 and NodeId=" + node_) == "2" &&
           fsys::is_directory(share / "b" / "dst") && fsys::is_empty(share / "b" / "dst");
  }));
  // Long enough for a copy to have been made and deleted again: the map's usage is back at 0.
  EXPECT_TRUE(Eventually([&] {
    return Value("select UseSize from FS_LOGICAL_STORAGE_MAP_INFO i join FS_LOGICAL_STORAGE_MAP m on m.Id=i.MapId "
                 "where m.Path='dst'") == "0";
  }));
  EXPECT_TRUE(fsys::is_empty(share / "b" / "dst"));
  EXPECT_EQ("9", Value("select Location from FS_FILE where Id=" + id));
  EXPECT_EQ(40000u, fsys::file_size(share / "a" / "src" / "s.bin"));
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

// A map whose folder cannot be made reports ACCESS_POINT_CREATE_ERROR and is passed over: a file
// written by its description lands on the next map.
TEST_F(FsDbConfigTest, AMapWhoseFolderCannotBeMadeIsReportedAndPassedOver) {
  Start();
  char tmpl[] = "/tmp/fs-db-access-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::create_directories(share / "a");
  fsys::create_directories(share / "b");
  std::ofstream(share / "a" / "plain") << "a file, not a folder";
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      (share / "a").string() + "',0),(-10,2,10,'N10','" + (share / "b").string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,"
      "case when p.Location=9 then 'plain/rec' else 'rec' end,p.Location from FS_LOGICAL_STORAGE l, "
      "FS_PHYSICAL_STORAGE p");
  Sql("insert into FS_FILE (Service,FullName,ValidTime) values (5,'w.bin',localtimestamp+interval '1 day')");
  KER_T_HANDLE rm = StartFs();
  auto statuses = [&] {
    return Value("select coalesce(string_agg(i.Status::text, ',' order by m.Priority), '') from "
                 "FS_LOGICAL_STORAGE_MAP_INFO i join FS_LOGICAL_STORAGE_MAP m on m.Id=i.MapId where i.NodeId=" + node_);
  };
  EXPECT_TRUE(Eventually([&] { return statuses() == "4,2"; })) << statuses();
  fstest::FileClient* w = OpenFile(rm, [](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, "w.bin"); }, 100);
  ASSERT_NE(nullptr, w) << lastError_.TypeSpecificId;
  ASSERT_TRUE(w->WaitFor([&] { return w->acked || w->failed; }));
  EXPECT_FALSE(w->failed);
  w->Stop();
  ASSERT_TRUE(w->WaitFor([&] { return w->stopped; }));
  EXPECT_EQ(100u, fsys::file_size(share / "b" / "rec" / "w.bin"));
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

// A map with a quota of 5 000 000 bytes (step 500 000): a new file is refused while the map lies
// above its low threshold (4 000 000), and accepted again once a deletion brought it below.
TEST_F(FsDbConfigTest, ANewFileIsRefusedWhileEveryWritableMapIsAboveItsLowThreshold) {
  Start();
  char tmpl[] = "/tmp/fs-db-quota-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      share.string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority,UseQuota) select l.Id,p.Id,'q',1,"
      "5000000 from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  for (const char* name : {"a.bin", "b.bin"})
    Sql(std::string("insert into FS_FILE (Service,FullName,ValidTime) values (5,'") + name +
        "',localtimestamp+interval '1 day')");
  KER_T_HANDLE rm = StartFs();
  auto write = [](const char* name) {
    return [name](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, name); };
  };
  fstest::FileClient* a = nullptr;
  ASSERT_TRUE(Eventually([&] { return (a = OpenFile(rm, write("a.bin"), 4200000)) != nullptr; }));
  ASSERT_TRUE(a->WaitFor([&] { return a->acked || a->failed; }));
  ASSERT_FALSE(a->failed) << a->error.Id << "/" << a->error.TypeSpecificId;
  a->Stop();
  ASSERT_TRUE(a->WaitFor([&] { return a->stopped; }));
  // 4 200 000 bytes lie 200 000 above the low threshold: no new file.
  EXPECT_EQ(nullptr, OpenFile(rm, write("b.bin"), 1000));
  EXPECT_EQ(uint32_t(CDRI3_E_RESULT_OPEN_ERROR), lastError_.Id);
  EXPECT_EQ(int32_t(FS_E_RESULT_STORAGE_FULL), lastError_.TypeSpecificId);
  // Deleted through the logical storage, its bytes leave the map.
  fstest::Client c;
  c.addrType = CDRI_E_ADDR_TYPE_FS_LOG_STORAGE;
  c.Start(rm, 5);
  EXPECT_EQ(FS_E_RESULT_OK, c.One(FS_E_STORAGE_OP_DELETE_FILE, "a.bin").Result);
  fstest::FileClient* b = OpenFile(rm, write("b.bin"), 1000);
  ASSERT_NE(nullptr, b);
  ASSERT_TRUE(b->WaitFor([&] { return b->acked || b->failed; }));
  EXPECT_FALSE(b->failed);
  EXPECT_EQ(1000u, fsys::file_size(share / "q" / "b.bin"));
  b->Stop();
  ASSERT_TRUE(b->WaitFor([&] { return b->stopped; }));
  // The storage stream on the logical storage stays open: "Fs" closes it before it ends.
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

// A map follows its row and its physical storage: the usage found in its folder at the start
// counts against its quota (4 600 000 bytes of 5 000 000 is past the full mark of 4 500 000), a
// changed path prepares the new folder, a storage that closes leaves its map out of order and one
// that opens again brings it back.
TEST_F(FsDbConfigTest, AMapFollowsItsRowAndItsStorageAndStartsWithTheUsageInItsFolder) {
  Start();
  char tmpl[] = "/tmp/fs-db-map-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::create_directories(share / "a" / "q");
  fsys::resize_file((std::ofstream(share / "a" / "q" / "old.bin"), share / "a" / "q" / "old.bin"), 4600000);
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      (share / "a").string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority,UseQuota) select l.Id,p.Id,'q',1,"
      "5000000 from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  Sql("insert into FS_FILE (Service,FullName,ValidTime) values (5,'n.bin',localtimestamp+interval '1 day')");
  KER_T_HANDLE rm = StartFs();
  auto info = [&] {
    return Value("select coalesce(string_agg(Status||'/'||UseSize, ','), '') from FS_LOGICAL_STORAGE_MAP_INFO "
                 "where NodeId=" + node_);
  };
  EXPECT_TRUE(Eventually([&] { return info() == "6/4600000"; })) << info();
  EXPECT_EQ(nullptr, OpenFile(rm, [](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, "n.bin"); }, 10));
  EXPECT_EQ(int32_t(FS_E_RESULT_STORAGE_FULL), lastError_.TypeSpecificId);

  Sql("update FS_LOGICAL_STORAGE_MAP set Path='r'");
  EXPECT_TRUE(Eventually([&] { return info() == "2/0"; })) << info();
  EXPECT_TRUE(fsys::is_directory(share / "a" / "r"));

  fsys::rename(share / "a", share / "moved");
  Sql("update FS_PHYSICAL_STORAGE set HostAddr='" + (share / "a").string() + "'");  // reopens where nothing is
  EXPECT_TRUE(Eventually([&] { return info() == "8/-1"; })) << info();
  fsys::rename(share / "moved", share / "a");
  Sql("update FS_PHYSICAL_STORAGE set HostAddr='" + (share / "a").string() + "/'");
  EXPECT_TRUE(Eventually([&] { return info() == "2/0"; })) << info();
  fstest::FileClient* w = OpenFile(rm, [](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, "n.bin"); }, 10);
  ASSERT_NE(nullptr, w) << lastError_.TypeSpecificId;
  ASSERT_TRUE(w->WaitFor([&] { return w->acked || w->failed; }));
  w->Stop();
  ASSERT_TRUE(w->WaitFor([&] { return w->stopped; }));
  EXPECT_EQ(10u, fsys::file_size(share / "a" / "r" / "n.bin"));
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

// A new map row waits for the logical storage to be quiet (it goes unready for the row's physical
// storage) and is then prepared; a file being written on another physical storage goes on.
TEST_F(FsDbConfigTest, ANewMapOnAnotherStorageLeavesAnOpenFileWritingAndIsTakenOnceQuiet) {
  Start();
  char tmpl[] = "/tmp/fs-db-quiet-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::create_directories(share / "a");
  fsys::create_directories(share / "b");
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      (share / "a").string() + "',0), (-8,2,8,'N8','" + (share / "b").string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,'q',1 "
      "from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p where p.Name='N9'");
  Sql("insert into FS_FILE (Service,FullName,ValidTime) values (5,'n.bin',localtimestamp+interval '1 day')");
  KER_T_HANDLE rm = StartFs();
  auto info = [&] {
    return Value("select coalesce(string_agg(Status::text, ',' order by Status), '') from "
                 "FS_LOGICAL_STORAGE_MAP_INFO where NodeId=" + node_);
  };
  ASSERT_TRUE(Eventually([&] { return info() == "2"; })) << info();
  fstest::FileClient* w = OpenFile(rm, [](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, "n.bin"); }, 10);
  ASSERT_NE(nullptr, w) << lastError_.TypeSpecificId;
  ASSERT_TRUE(w->WaitFor([&] { return w->acked || w->failed; }));

  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,'q',2 "
      "from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p where p.Name='N8'");
  EXPECT_TRUE(Eventually([&] { return info() == "2,2"; })) << info();
  EXPECT_TRUE(fsys::is_directory(share / "b" / "q"));
  w->Send({{"more"}});
  ASSERT_TRUE(w->WaitFor([&] { return w->acked || w->failed; }));
  EXPECT_FALSE(w->failed) << w->error.TypeSpecificId;
  w->Stop();
  ASSERT_TRUE(w->WaitFor([&] { return w->stopped; }));
  EXPECT_EQ(14u, fsys::file_size(share / "a" / "q" / "n.bin"));
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

// A physical storage that closes first takes its logical storages unready for it: the file written
// there is closed and its client told at once, while a file read on another storage goes on; its
// maps are detached, and taken again when it reopens.
TEST_F(FsDbConfigTest, AClosingStorageEndsItsFilesFirstAndLeavesTheOtherStoragesFiles) {
  Start();
  char tmpl[] = "/tmp/fs-db-close-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fsys::path share = tmpl;
  fsys::create_directories(share / "a");
  fsys::create_directories(share / "b" / "q");
  std::ofstream(share / "b" / "q" / "m.bin") << "kept";
  Sql("insert into FS_PHYSICAL_STORAGE (Id,Type,Location,Name,HostAddr,NetworkType) values (-9,2,9,'N9','" +
      (share / "a").string() + "',0), (-8,2,8,'N8','" + (share / "b").string() + "',0)");
  Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
  Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,'q',10-p.Location "
      "from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  Sql("insert into FS_FILE (Service,FullName,ValidTime) values (5,'n.bin',localtimestamp+interval '1 day'),"
      "(5,'o.bin',localtimestamp+interval '1 day'),(5,'m.bin',localtimestamp+interval '1 day')");
  KER_T_HANDLE rm = StartFs();
  auto info = [&] {
    return Value("select coalesce(string_agg(Status::text, ',' order by Status), '') from "
                 "FS_LOGICAL_STORAGE_MAP_INFO where NodeId=" + node_);
  };
  ASSERT_TRUE(Eventually([&] { return info() == "2,2"; })) << info();
  fstest::FileClient* w = OpenFile(rm, [](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, "n.bin"); }, 10);
  ASSERT_NE(nullptr, w) << lastError_.TypeSpecificId;
  ASSERT_TRUE(w->WaitFor([&] { return w->acked || w->failed; }));
  fstest::FileClient* r =
      OpenFile(rm, [](KerMess** slot) { StrmReqBuildFsFileReadFromStorage(slot, 5, "m.bin", 0); }, 0);
  ASSERT_NE(nullptr, r) << lastError_.TypeSpecificId;
  ASSERT_TRUE(r->WaitFor([&] { return r->empty; }));
  EXPECT_EQ("kept", r->received);

  // N9 closes and reopens where nothing is; then it comes back.
  fsys::rename(share / "a", share / "moved");
  Sql("update FS_PHYSICAL_STORAGE set HostAddr='" + (share / "a").string() + "/' where Name='N9'");
  ASSERT_TRUE(w->WaitFor([&] { return w->failed; })) << "the writer was not told";
  EXPECT_EQ(int32_t(FS_E_RESULT_CANCEL), w->error.TypeSpecificId);
  EXPECT_TRUE(Eventually([&] { return info() == "2,8"; })) << info();
  EXPECT_EQ(10u, fsys::file_size(share / "moved" / "q" / "n.bin"));
  fsys::rename(share / "moved", share / "a");
  Sql("update FS_PHYSICAL_STORAGE set HostAddr='" + (share / "a").string() + "' where Name='N9'");
  EXPECT_TRUE(Eventually([&] { return info() == "2,2"; })) << info();
  EXPECT_FALSE(r->failed) << r->error.TypeSpecificId;

  fstest::FileClient* again = OpenFile(rm, [](KerMess** slot) { StrmReqBuildFsFileWrite(slot, 5, "o.bin"); }, 6);
  ASSERT_NE(nullptr, again) << lastError_.TypeSpecificId;
  ASSERT_TRUE(again->WaitFor([&] { return again->acked || again->failed; }));
  EXPECT_FALSE(again->failed) << again->error.TypeSpecificId;
  for (fstest::FileClient* c : {w, r, again}) {
    c->Stop();
    EXPECT_TRUE(c->WaitFor([&] { return c->stopped; }));
  }
  EXPECT_EQ(6u, fsys::file_size(share / "a" / "q" / "o.bin"));
  StopKernel();
  files_.clear();
  fsys::remove_all(share);
}

}  // namespace
