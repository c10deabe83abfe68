// A recording end to end: the "SW" thread with the resource manager, a media provider thread with
// the real AV matrix, generator and wave elements, and "Fs" with its database on the test cluster
// (a logical storage on a temporary folder). Channel B's 1000 Hz generator reaches channel A's
// recorder through their mixer; the file writer stores into the logical storage, and the FS_FILE
// row tells the size.
#include <unistd.h>

#include <chrono>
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
  fsys::path file;
  size_t reports = 0;  // the recorder reports taken so far

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(PrepareStorage(&kFixture, FsDbTables(), "/tmp/sw-rec-XXXXXX"));
    fileId = db->Value("insert into FS_FILE (Service,FullName,ValidTime) values (5,'a.wav',localtimestamp+"
                       "interval '1 day') returning Id");
    // No SW module on the DB port: its subscription is refused, which the switch does not need here.
    ASSERT_NO_FATAL_FAILURE(StartThreads("SwRecTest"));
    file = folder / "rec" / "a.wav";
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
  size_t MediaErrors() { return client.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHANNEL_MEDIA_ERROR_IND); }
  int64_t FileSize() {
    std::error_code ec;
    auto n = fsys::file_size(file, ec);
    return ec ? -1 : int64_t(n);
  }
  enum class Try { kRecorded, kEnded, kFailed };
  // Starts a recording on channel a and waits until its file holds half a second of audio, the
  // recording ended (17: kEnded), or the channels' media failed. The storages open once the module
  // announced them: a start before that fails with 17 and is made again. What the try came to
  // (the file's size over time, the reports) is added to *story.
  Try RecordHalfASecond(int32_t a, std::string* story) {
    bool started = false;
    for (int attempt = 0; attempt < 200 && !started; ++attempt) {
      OnChannel(kRecord, a, 5, "a.wav");
      EXPECT_TRUE(client.WaitCount(KER_MESS_GROUP_SW, kRecorderReport, reports + 1)) << *story;
      if (client.Count(KER_MESS_GROUP_SW, kRecorderReport) <= reports) return Try::kFailed;
      std::pair<int32_t, int32_t> r = Reports()[reports++];
      started = r.first == 0;
      if (!started) {
        EXPECT_EQ(std::make_pair(1, int32_t(SW_RESULT_RESOURCE_ERROR)), r) << *story;
        if (r.second != SW_RESULT_RESOURCE_ERROR) return Try::kFailed;
        usleep(50000);
      }
    }
    EXPECT_TRUE(started) << *story;
    if (!started) return Try::kFailed;
    const size_t errors = MediaErrors();
    const auto t0 = std::chrono::steady_clock::now();
    std::string sizes;
    int64_t last = -2;
    auto ended = [&] { return client.Count(KER_MESS_GROUP_SW, kRecorderReport) > reports; };
    pstest::Eventually([&] {
      const int64_t n = FileSize();
      if (n != last) {
        last = n;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        sizes += " " + std::to_string(n) + "@" + std::to_string(ms.count()) + "ms";
      }
      return n >= 44 + 8000 || ended() || MediaErrors() > errors;
    });
    *story += "\n channel " + std::to_string(a) + ": file bytes at time since the start:" + sizes;
    if (FileSize() >= 44 + 8000) return Try::kRecorded;
    if (ended()) {
      std::pair<int32_t, int32_t> r = Reports()[reports++];
      *story += "; ended with " + std::to_string(r.second);
      EXPECT_EQ(std::make_pair(1, int32_t(SW_RESULT_RESOURCE_ERROR)), r) << *story;
      return r.second == SW_RESULT_RESOURCE_ERROR ? Try::kEnded : Try::kFailed;
    }
    if (MediaErrors() > errors) {
      ADD_FAILURE() << "the recording's channels got " << MediaErrors() - errors
                    << " media errors (their mixer's matrix failed):" << *story;
      return Try::kFailed;
    }
    ADD_FAILURE() << "the recording neither grew to half a second nor ended, and its mixer did not fail:" << *story;
    return Try::kFailed;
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
  // Each try records on a new pair of channels until the file holds half a second of audio
  // behind its header (for the spectrum). A started recording may end with 17: the rows written
  // just before "Fs" subscribed can be announced once more after their first announcement, and a
  // storage or map announced again closes the files on it.
  int32_t a = 0;
  std::string story;
  int ended = 0;
  for (int32_t cr = 1;; cr += 2) {
    a = Alloc(cr);
    int32_t b = Alloc(cr + 1);
    ASSERT_TRUE(Connect(b, a));
    Try t = RecordHalfASecond(a, &story);
    if (HasFatalFailure() || t == Try::kFailed) return;
    if (t == Try::kRecorded) break;
    ASSERT_LT(++ended, 5) << "the recording kept ending before half a second:" << story;
  }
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
