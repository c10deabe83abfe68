// Trace files: every file parses to its exact end and starts with the intro, rotation keeps the
// count and size bounds, switched ids change what is written, and the abort flush.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceInternal.h"
#include "zrlib/core/trace/KerTraceRead.h"

namespace fs = std::filesystem;

namespace {

// Runs the trace facility against real files. A test calls Start, switches ids on, writes through
// Emit, stops the facility so that the files are complete, and then reads them back with Files and
// Body. TearDown stops it once more, so KerTraceStop has to accept a facility that is already
// stopped or, in the test that drives a writer directly, was not started by it.
class TraceFiles : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart. Tests within one process share
  // the directory, which is why Start empties it.
  fs::path dir = fs::temp_directory_path() / ("trace_files_" + std::to_string(getpid()));
  // The sizes are in bytes. The settings must be in place before KerTraceInit, which starts the
  // facility with them.
  void Start(uint64_t oneFile, uint64_t allFiles) {
    fs::remove_all(dir);
    KerTraceSettings s;
    s.StoreInFile = 1;
    s.OneFileSize = oneFile;
    s.AllFilesSize = allFiles;
    s.FilePrefix = (dir / "Trace" / "QovPro").string();
    s.TraceIdsPath = (dir / "TraceIds.txt").string();
    s.CoreName = "core-a";
    KerTraceConfigure(s);
    KerTraceInit();
  }
  void TearDown() override {
    KerTraceStop();
    fs::remove_all(dir);
  }
  std::vector<fs::path> Files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "Trace")) files.push_back(e.path());
    // Directory iteration has no fixed order. The rotation test relies on the names sorting from
    // the oldest file to the newest.
    std::sort(files.begin(), files.end());
    return files;
  }
  // The switch is asked before the write, so a text whose id is off never reaches
  // KerTraceWriteData. The NUL is written too: "log one" becomes 8 data bytes.
  static void Emit(uint16_t id, const std::string& text) {
    if (KerTraceIsOn(id)) KerTraceWriteData(id, text.c_str(), uint32_t(text.size() + 1));
  }
  // Stops at the first NUL but never reads beyond Data, as a record's text need not end with one.
  static std::string Text(const KerTraceReadRec& r) {
    return std::string(reinterpret_cast<const char*>(r.Data.data()),
                       strnlen(reinterpret_cast<const char*>(r.Data.data()), r.Data.size()));
  }
  // The records after the intro of every file, in file order.
  std::vector<KerTraceReadRec> Body(const fs::path& file) {
    std::vector<KerTraceReadRec> recs;
    std::string error;
    EXPECT_TRUE(KerTraceReadFile(file.string(), &recs, &error)) << error;
    std::vector<KerTraceReadRec> body;
    for (auto& r : recs)
      if (!(r.Head.Time & KER_TRACE_INTRO_TIME_BIT)) body.push_back(r);
    return body;
  }
};

// Each record takes 64 bytes plus the digits of its number, header included, so the 600 need about
// 40,000 bytes. With room for 16384 the oldest files must go, leaving 16384 / 4096 = 4.
TEST_F(TraceFiles, RotatedFilesStartWithTheIntroAndParseToTheirEnd) {
  Start(4096, 16384);  // three older files kept besides the current one
  KerTraceIdsApply("Head:EnableAll", nullptr);
  for (int i = 0; i < 600; ++i) Emit(KER_TRACE_LOG, "record " + std::to_string(i) + std::string(40, '.'));
  KerTraceStop();

  std::vector<fs::path> files = Files();
  ASSERT_EQ(files.size(), 4u);
  // Kept across the files, not reset for each one, so the stamps must also rise from the end of
  // one file to the start of the next.
  KER_T_TRACE_TIME last = 0;
  // -1 means no record seen yet. The first index found is taken as it is, because the records
  // before it went with the deleted files; from then on each must be one higher.
  int lastIndex = -1;
  for (const fs::path& f : files) {
    EXPECT_LE(fs::file_size(f), 4096u) << f;
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<KerTraceReadRec> recs;
    std::string error;
    ASSERT_TRUE(KerTraceReadFile(f.string(), &recs, &error)) << error;
    ASSERT_GE(recs.size(), 5u);
    std::vector<uint16_t> intro;
    // Every file opens with the same five intro records, so each can be understood without the
    // ones before it. The last of them, id 17, carries the CoreName set in Start.
    for (int i = 0; i < 5; ++i) intro.push_back(recs[size_t(i)].Head.TraceId);
    EXPECT_EQ(intro, (std::vector<uint16_t>{15, 18, 2, 16, 17})) << f;
    EXPECT_EQ(Text(recs[0]).rfind("TRECS2,", 0), 0u);
    EXPECT_EQ(Text(recs[4]), "core-a");
    for (const KerTraceReadRec& r : Body(f)) {
      ASSERT_EQ(r.Head.TraceId, KER_TRACE_LOG);
      EXPECT_GT(r.Head.Time, last);
      last = r.Head.Time;
      // Skips the 7 characters of "record "; stoi then stops at the first dot, so "record 42...."
      // gives 42.
      int index = std::stoi(Text(r).substr(7));
      EXPECT_EQ(index, lastIndex < 0 ? index : lastIndex + 1) << "records in order without gaps";
      lastIndex = index;
    }
  }
  EXPECT_EQ(lastIndex, 599);
  EXPECT_EQ(files.back().filename().string().substr(0, 6), "QovPro");
  EXPECT_EQ(files.back().extension(), ".bin");
}

// Each apply replaces the earlier switches as a whole: LOG is on for the first two writes and off
// for the last two, DEBUG the other way round. Of four texts two remain. The blank in one text and
// the line break in the other both separate names.
TEST_F(TraceFiles, SwitchingIdsChangesWhatIsWritten) {
  Start(1000000, 8000000);
  KerTraceIdsApply("Head:DisableAll LOG", nullptr);
  Emit(KER_TRACE_LOG, "log one");
  Emit(KER_TRACE_DEBUG, "debug one");
  KerTraceIdsApply("Head:DisableAll\nDEBUG", nullptr);
  Emit(KER_TRACE_LOG, "log two");
  Emit(KER_TRACE_DEBUG, "debug two");
  KerTraceStop();
  std::vector<fs::path> files = Files();
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> texts;
  for (const KerTraceReadRec& r : Body(files[0])) texts.push_back(Text(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"log one", "debug two"}));
}

// The file is read without stopping the facility first, so it must end at a record boundary right
// after the flush.
TEST_F(TraceFiles, AbortFlushWritesTheMarkerAndWhatTheCacheStillHolds) {
  Start(1000000, 8000000);
  KerTraceIdsApply("Head:EnableAll", nullptr);
  for (int i = 0; i < 3; ++i) Emit(KER_TRACE_LOG, "pending " + std::to_string(i));
  KerTraceAbortFlushAll();
  std::vector<KerTraceReadRec> recs;
  std::string error;
  ASSERT_TRUE(KerTraceReadFile(Files()[0].string(), &recs, &error)) << error;
  // The marker is compared over all its data bytes, so it must be stored without a closing NUL.
  auto marker = std::find_if(recs.begin(), recs.end(), [](const KerTraceReadRec& r) {
    return r.Head.TraceId == KER_TRACE_ASSERT &&
           std::string(r.Data.begin(), r.Data.end()) == "=== ABORT FLUSH ===";
  });
  ASSERT_NE(marker, recs.end());
  // Whatever the drain had not written yet follows the marker, so all three are in the file.
  int found = 0;
  for (const KerTraceReadRec& r : recs) found += Text(r).rfind("pending ", 0) == 0;
  // A lower bound, so the test also accepts a record that appears both before and after the
  // marker.
  EXPECT_GE(found, 3);
  EXPECT_EQ(Text(recs.back()), "pending 2");
}

// The cache holds 1800 bytes, three records of 600. Adding six drops those with times 1 to 3
// before anything is drained. The file must show one lost record, with the count 3 and the time of
// the last one dropped, followed by 4, 5 and 6.
TEST_F(TraceFiles, RecordsDroppedBeforeTheDrainShowAsOneLostRecord) {
  fs::remove_all(dir);
  KerTraceSettings s;
  s.FilePrefix = (dir / "Trace" / "QovPro").string();
  s.OneFileSize = 1000000;
  s.AllFilesSize = 8000000;
  KerTraceCache* cache = KerTraceCacheCreate(1800);
  // The wake callback does nothing, so the records pile up in the cache until the test drains it
  // itself.
  KerTraceFileWriter* writer = KerTraceFileStart(s, cache, [] {});
  for (KER_T_TRACE_TIME t = 1; t <= 6; ++t) {
    KerTraceRec* rec = KerTraceRecAlloc(KER_TRACE_LOG, 600 - KER_TRACE_REC_OVERHEAD);
    rec->Head.Time = t;
    // Only the data length is cut to 8. The cache goes on counting the 600 bytes allocated;
    // otherwise all six would fit and none be lost.
    rec->Head.Len = 8;
    KerTraceCacheAdd(cache, rec);
    KerTraceRecRelease(rec);
  }
  KerTraceFileDrain(writer);
  // The writer was given the cache, so it is stopped before the cache is freed.
  KerTraceFileStop(writer);
  KerTraceCacheFree(cache);
  std::vector<KerTraceReadRec> body = Body(Files()[0]);
  ASSERT_EQ(body.size(), 4u);
  EXPECT_EQ(body[0].Head.TraceId, KER_TRACE_LOST);
  EXPECT_EQ(body[0].Head.Time, 3u);
  ASSERT_EQ(body[0].Data.size(), 4u);
  uint32_t lost;
  memcpy(&lost, body[0].Data.data(), 4);
  EXPECT_EQ(lost, 3u);
  EXPECT_EQ(body[1].Head.Time, 4u);
  EXPECT_EQ(body[3].Head.Time, 6u);
}

// Writes one record of each kind the tool formats, then runs the tool as a separate process on the
// whole file and on a cut one, checking its exit code and text.
TEST_F(TraceFiles, ReaderToolNamesRecordsAndRejectsCutFiles) {
  Start(1000000, 8000000);
  KerTraceIdsApply("Head:EnableAll", nullptr);
  Emit(KER_TRACE_LOG, "hello");
  // 1 has a name in the dictionary and prints as RUN; -2 has none and must print as the plain
  // number.
  int32_t state[2] = {1, -2};
  KerTraceWriteData(7, state, sizeof state);  // KER_STATE
  // 20 bytes plus "worker" with its NUL make the 27 expected as len. The fields 5, 3, 0 print as
  // [5], SCHED_OBJECT and CREATE.
  uint8_t handle[20 + 7] = {};
  int32_t handleFields[3] = {5, 3, 0};
  memcpy(handle, handleFields, 12);
  memcpy(handle + 12, "worker", 7);
  KerTraceWriteData(KER_TRACE_HANDLE_MNG, handle, sizeof handle);
  KerTraceBuilder b;
  KerTraceBuilderInit(&b);
  KerTraceBuilderBegin(&b, KER_TRACE_MESSAGE, 64);
  KerTraceBuilderBeginMess(&b, 0, 18);  // SYSTEM TRACE_FLUSH
  KerTraceBuilderEndMess(&b);
  KerTraceStop();
  std::string file = Files()[0].string();
  // Standard error is merged into the output, so the tool's error messages can be checked as well.
  // The pipe is read to its end before pclose collects the exit code, and -1 means the tool could
  // not be run.
  auto run = [&](const std::string& path, int* rc) {
    std::string out;
    FILE* p = popen((std::string(TRACE_READ_TOOL) + " " + path + " 2>&1").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) out += line;
    *rc = p ? WEXITSTATUS(pclose(p)) : -1;
    return out;
  };
  int rc = 0;
  std::string out = run(file, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("id=15 TRACE_DESC \"TRECS2,"), std::string::npos) << out;
  EXPECT_NE(out.find("id=6 LOG \"hello\""), std::string::npos) << out;
  EXPECT_NE(out.find("id=8 MESSAGE SYSTEM.TRACE_FLUSH"), std::string::npos) << out;
  // Records in the display formats of the type dictionary, enumeration values by name.
  EXPECT_NE(out.find("id=7 KER_STATE RUN -> -2 len=8"), std::string::npos) << out;
  EXPECT_NE(out.find("id=10 HANDLE_MNG [5] SCHED_OBJECT CREATE worker len=27"), std::string::npos) << out;
  // Three bytes less cut into the data of the last record but leave its header whole, which gives
  // the "runs past the end" error and not the one for a truncated header.
  fs::resize_file(file, fs::file_size(file) - 3);
  out = run(file, &rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("runs past the end"), std::string::npos) << out;
}

}  // namespace
