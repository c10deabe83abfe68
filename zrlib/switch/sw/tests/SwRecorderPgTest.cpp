// A recording end to end: the "SW" thread with the resource manager, a media provider thread with
// the real AV matrix, generator and wave elements, and "Fs" with its database on the test cluster
// (a logical storage on a temporary folder). Channel B's 1000 Hz generator reaches channel A's
// recorder through their mixer; the file writer stores into the logical storage, and the FS_FILE
// row tells the size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/wave/MediaWave.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/tests/SwFixtureClass.h"

namespace fsys = std::filesystem;

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, FsDbModuleDesc());
}

namespace {

using namespace swtest;

int32_t Own(KerMess* m) {
  auto* o = static_cast<SW_S_CHANNEL*>(KerMessFindIe(m, SW_IE_OWN_CHANNEL));
  return o ? o->Upstream : INT32_MIN;
}

class SwRecorderPgTest : public DbItfTest {
 protected:
  pstest::Double cp, client;
  strmtest::Runner pvd;
  StrmRegistry reg{};
  StrmSimpleProvider* providers[3]{};
  uint32_t providerCount = 0;
  KER_T_HANDLE sw = 0, rm = 0;
  std::unique_ptr<RawConn> db;
  fsys::path folder;
  std::string fileId;
  RmInitBlock rmInit{};
  char rmName[64]{};
  FsInitBlock fsInit{};

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    SwChannelSetEndpointClass(&kFixture);
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(FsDbTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db->ok());
    char tmpl[] = "/tmp/sw-rec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    fsys::create_directories(folder / "rec");
    Sql("insert into FS_PHYSICAL_STORAGE (Type,Location,Name,HostAddr,NetworkType) values (2,9,'N9','" +
        folder.string() + "',0)");
    Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
    Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,'rec',1 "
        "from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
    fileId = db->Value("insert into FS_FILE (Service,FullName,ValidTime) values (5,'a.wav',localtimestamp+"
                       "interval '1 day') returning Id");

    RmTypeSetAdd(rmInit.SharedTypes, CDRI_E_TYPE_FS_STORAGE);
    RmTypeSetAdd(rmInit.SharedTypes, CDRI_E_TYPE_FS_FILE);
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit, rmName, "SwRecTest");
    rm = KerThreadCreate(&d);
    ASSERT_GT(rm, 0);
    fsInit.WithDatabase = 1;
    FsThreadDescribe(&d);
    d.InitBlock = &fsInit;
    d.InitLen = sizeof fsInit;
    ASSERT_GT(KerThreadCreate(&d), 0);

    pvd.onOther = [this](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return StrmRegistryHandlePvdCtrl(&reg, m);
      if (m->Group == KER_MESS_GROUP_CDRI3_RM) return StrmRegistryHandleRm(&reg, m);
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(pvd.Start("MediaPvd"), 0);
    pvd.Run([this] {
      StrmRegistryInit(&reg, this, nullptr);
      StrmRegistrySetRm(&reg, rm);
      const MediaElementType types[3] = {{CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate},
                                         {CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR, MediaAudioGenCreate},
                                         {CDRI_E_TYPE_MEDIA_WAVE, MediaWaveFactory}};
      providerCount = MediaElementRegisterAll(&reg, types, 3, providers, 3);
    });
    ASSERT_EQ(3u, providerCount);
    // The switch's DB port is the DBItf thread itself (no SW module there: its subscription is
    // refused, which the switch does not need here).
    cp.typeId = 34;
    ASSERT_GT(cp.Start("SwCp"), 0);
    KerThreadDesc s;
    SwThreadDescInit(&s);
    sw = KerThreadCreate(&s);
    ASSERT_GT(sw, 0);
    ASSERT_TRUE(pstest::Eventually([&] { return KerThreadIsReady(sw) == 1; }));
    ASSERT_GT(client.Start("SwClient"), 0);
    Send(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, client.handle, nullptr, 0));
    ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 1));
  }
  void TearDown() override {
    if (pvd.handle) {
      pvd.Run([this] {
        for (uint32_t i = 0; i < providerCount; ++i) MediaElementUnregister(providers[i]);
        StrmRegistryDestroy(&reg);
      });
    }
    DbItfTest::TearDown();
    SwChannelSetEndpointClass(nullptr);
    if (!folder.empty()) fsys::remove_all(folder);
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(db->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db->Pg); }
  void Send(KerMess* m) { KerMessSendFrom(m, sw, client.handle); }
  int32_t Alloc(int32_t cr) {
    size_t n = client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 128);
    int32_t addr = 4097;
    KerMessAddIe(&m, &cr, IE_TYPE_REFERENCE, 4);
    KerMessAddIe(&m, &cr, CP_IE_CR, 4);
    KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
    SwChannelSelectInfoAppend(&m, nullptr, SW_E_CHANNEL_TYPE_BASIC, 16);
    Send(m);
    if (!client.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF, n)) return INT32_MIN;
    return Own(client.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_CONF)[n - 1]);
  }
  void OnChannel(uint16_t id, int32_t ch, int32_t service = -1, const char* path = nullptr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW, id, 128);
    SW_S_CHANNEL own{ch, ch};
    KerMessAddIe(&m, &own, SW_IE_OWN_CHANNEL, sizeof own);
    if (path) {
      KerMessAddIe(&m, &service, FS_IE_LOG_STORAGE_SERVICE, 4);
      KerMessAddStr(&m, FS_IE_PATH, path);
    }
    Send(m);
  }
  std::vector<std::pair<int32_t, int32_t>> Reports() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (KerMess* m : client.Of(KER_MESS_GROUP_SW, kRecorderReport)) {
      auto* v = static_cast<int32_t*>(KerMessFindIe(m, SW_IE_RESULT));
      out.emplace_back(v[0], v[1]);
    }
    return out;
  }
};

// What sox says of a file: its standard output, empty when it could not run.
std::string Sox(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The fixture channel's 1000 Hz generator is recorded through the matrix: sox reads the file as
// 8000 Hz mono 16-bit with its spectrum's peak at 1000 Hz.
TEST_F(SwRecorderPgTest, ARecordingOpensItsFileInTheLogicalStorageAndItsStopEndsItWithItsRow) {
  int32_t a = Alloc(1), b = Alloc(2);
  KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
  SW_S_REF_CHANNEL src{}, dst{};
  src.ChannelId = {b, b};
  dst.ChannelId = {a, a};
  KerMessAddIe(&m, &src, SW_IE_SRC_REF_CHANNEL, sizeof src);
  KerMessAddIe(&m, &dst, SW_IE_DST_REF_CHANNEL, sizeof dst);
  Send(m);
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, 1));

  // The storages open once the module announced them: a recording before that fails with 17 and
  // is started again.
  size_t reports = 0;
  bool started = false;
  for (int attempt = 0; attempt < 200 && !started; ++attempt) {
    OnChannel(kRecord, a, 5, "a.wav");
    ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, kRecorderReport, reports + 1));
    std::pair<int32_t, int32_t> r = Reports()[reports++];
    started = r.first == 0;
    if (!started) {
      ASSERT_EQ(std::make_pair(1, int32_t(SW_RESULT_RESOURCE_ERROR)), r);
      usleep(50000);
    }
  }
  ASSERT_TRUE(started);
  fsys::path file = folder / "rec" / "a.wav";
  ASSERT_TRUE(pstest::Eventually([&] { return fsys::exists(file); }));
  // Half a second of audio behind the header before the stop, for the spectrum.
  ASSERT_TRUE(pstest::Eventually([&] { return fsys::file_size(file) >= 44 + 8000; }));
  OnChannel(kStopRecord, a);
  ASSERT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, kRecorderReport, reports + 1));
  EXPECT_EQ(std::make_pair(1, 0), Reports()[reports]);

  // The close told the database the file's size.
  EXPECT_TRUE(pstest::Eventually(
      [&] { return db->Value(("select Size from FS_FILE where Id=" + fileId).c_str()) == std::to_string(fsys::file_size(file)); }));

  if (Sox("command -v sox soxi").empty()) GTEST_SKIP() << "sox not installed";
  EXPECT_EQ("8000\n", Sox("soxi -r " + file.string()));
  EXPECT_EQ("1\n", Sox("soxi -c " + file.string()));
  EXPECT_EQ("16\n", Sox("soxi -b " + file.string()));
  std::string peak = Sox("sox " + file.string() +
                         " -n stat -freq 2>&1 | awk 'NF==2 && $1+0>0 {if ($2>m){m=$2;f=$1}} END{print f+0}'");
  EXPECT_NEAR(1000.0, std::stod(peak.empty() ? "0" : peak), 2.0) << peak;
}

}  // namespace
