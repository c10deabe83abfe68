// The switch recording into the file system, for the tests on the test cluster: the "SW" thread
// with the resource manager, a media provider thread with the real AV matrix, generator and wave
// elements, and "Fs" with its database (a logical storage of service 5 on a temporary folder, path
// "rec"). The switch's DB port is the DBItf thread itself. A test class calls DbItfTest::SetUp,
// then PrepareStorage, adds its own rows, then StartThreads; a client has registered ENDPOINT port
// 4097 once that returned.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsTypes.h"
#include "zrlib/media/avmatrix/MediaAvMatrix.h"
#include "zrlib/media/gen/MediaToneGen.h"
#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/wave/MediaWave.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/tests/SwFixtureClass.h"
#include "zrlib/switch/sw/tests/SwMatrixFixture.h"

namespace swtest {

// What sox says of a file: its standard output, empty when it could not run.
inline std::string Sox(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class SwRecordingPgFixture : public DbItfTest {
 protected:
  pstest::Double cp, client;
  strmtest::Runner pvd;
  StrmRegistry reg{};
  StrmSimpleProvider* providers[12]{};
  uint32_t providerCount = 0;
  // A test's own element types beside the matrix, generator and wave (at most nine), and its own
  // threads, started before the switch.
  std::vector<MediaElementType> moreTypes;
  std::function<void()> beforeSwitch;
  KER_T_HANDLE sw = 0, rm = 0;
  std::unique_ptr<RawConn> db;
  std::filesystem::path folder;
  RmInitBlock rmInit{};
  char rmName[64]{};
  FsInitBlock fsInit{};

  // The kernel with the endpoint class, the schema of the tables, the folder (made from the
  // mkdtemp template) and its storage rows. Fatal failures end the caller's SetUp only when it
  // checks HasFatalFailure().
  void PrepareStorage(const SwChannelClass* endpoint, const DbTable* const* tables,
                      const char* folderTemplate) {
    SwChannelSetEndpointClass(endpoint);
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([tables](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(tables);
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db->ok());
    std::string tmpl = folderTemplate;
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    folder = tmpl;
    std::filesystem::create_directories(folder / "rec");
    Sql("insert into FS_PHYSICAL_STORAGE (Type,Location,Name,HostAddr,NetworkType) values (2,9,'N9','" +
        folder.string() + "',0)");
    Sql("insert into FS_LOGICAL_STORAGE (Service) values (5)");
    Sql("insert into FS_LOGICAL_STORAGE_MAP (LogicalId,PhysicalId,Path,Priority) select l.Id,p.Id,'rec',1 "
        "from FS_LOGICAL_STORAGE l, FS_PHYSICAL_STORAGE p");
  }

  // The resource manager (named after rmPrefix), "Fs", the media provider, the CP double and the
  // switch, and the client's ENDPOINT port. Same failure rule as PrepareStorage.
  void StartThreads(const char* rmPrefix) {
    RmTypeSetAdd(rmInit.SharedTypes, CDRI_E_TYPE_FS_STORAGE);
    RmTypeSetAdd(rmInit.SharedTypes, CDRI_E_TYPE_FS_FILE);
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit, rmName, rmPrefix);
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
      std::vector<MediaElementType> types = {{CDRI_E_TYPE_MEDIA_AV_MATRIX, MediaAvMatrixCreate},
                                             {CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR, MediaAudioGenCreate},
                                             {CDRI_E_TYPE_MEDIA_WAVE, MediaWaveFactory}};
      types.insert(types.end(), moreTypes.begin(), moreTypes.end());
      providerCount = MediaElementRegisterAll(&reg, types.data(), uint32_t(types.size()), providers, 12);
    });
    ASSERT_EQ(3u + moreTypes.size(), providerCount);
    cp.typeId = 34;
    ASSERT_GT(cp.Start("SwCp"), 0);
    if (beforeSwitch) beforeSwitch();
    if (HasFatalFailure()) return;
    KerThreadDesc s;
    SwThreadDescInit(&s);
    sw = KerThreadCreate(&s);
    ASSERT_GT(sw, 0);
    ASSERT_TRUE(pstest::Eventually([&] { return KerThreadIsReady(sw) == 1; }));
    ASSERT_GT(client.Start("SwClient"), 0);
    Send(SwPortRegisterReqCreate(4097, SW_E_PORT_TYPE_ENDPOINT, client.handle, nullptr, 0));
    ASSERT_TRUE(
        client.WaitCount(KER_MESS_GROUP_SW_PROVIDER, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, 1));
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
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  void Sql(const std::string& sql) {
    ASSERT_TRUE(db->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db->Pg);
  }
  std::string Value(const std::string& sql) { return db->Value(sql.c_str()); }
  void Send(KerMess* m) { KerMessSendFrom(m, sw, client.handle); }

  int32_t Alloc(int32_t cr) { return AllocBasicChannel(client, sw, cr); }
  // Connects channel src's output to channel dst; whether the switch confirmed it.
  bool Connect(int32_t src, int32_t dst) {
    size_t n = client.Count(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF) + 1;
    KerMess* m = KerMessNew(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_REQ, 128);
    SW_S_REF_CHANNEL s{}, d{};
    s.ChannelId = {src, src};
    d.ChannelId = {dst, dst};
    KerMessAddIe(&m, &s, SW_IE_SRC_REF_CHANNEL, sizeof s);
    KerMessAddIe(&m, &d, SW_IE_DST_REF_CHANNEL, sizeof d);
    Send(m);
    return client.WaitCount(KER_MESS_GROUP_SW_CONTROL, KER_MESS_ENUM_SW_CONTROL_CONNECT_CHAN_CONF, n);
  }
};

}  // namespace swtest
