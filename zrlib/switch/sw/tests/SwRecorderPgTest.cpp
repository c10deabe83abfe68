// A recording end to end: the "SW" thread with the resource manager, a media provider thread with
// the real AV matrix, generator and wave elements, and "Fs" with its database on the test cluster
// (a logical storage on a temporary folder). Channel B's 1000 Hz generator reaches channel A's
// recorder through their mixer; the file writer stores into the logical storage, and the FS_FILE
// row tells the size.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/switch/sw/tests/SwRecordingPgFixture.h"

namespace fsys = std::filesystem;

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, FsDbModuleDesc());
}

namespace {

using namespace swtest;

class SwRecorderPgTest : public SwRecordingPgFixture {
 protected:
  std::string fileId;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(PrepareStorage(&kFixture, FsDbTables(), "/tmp/sw-rec-XXXXXX"));
    fileId = db->Value("insert into FS_FILE (Service,FullName,ValidTime) values (5,'a.wav',localtimestamp+"
                       "interval '1 day') returning Id");
    // No SW module on the DB port: its subscription is refused, which the switch does not need here.
    ASSERT_NO_FATAL_FAILURE(StartThreads("SwRecTest"));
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

// The fixture channel's 1000 Hz generator is recorded through the matrix: sox reads the file as
// 8000 Hz mono 16-bit with its spectrum's peak at 1000 Hz.
TEST_F(SwRecorderPgTest, ARecordingOpensItsFileInTheLogicalStorageAndItsStopEndsItWithItsRow) {
  int32_t a = Alloc(1), b = Alloc(2);
  ASSERT_TRUE(Connect(b, a));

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
