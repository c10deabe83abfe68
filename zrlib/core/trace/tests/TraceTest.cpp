// Trace ids and the switch file, time stamps, settings from the ini store, message tracing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/ini/KerIni.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Reads in binary mode so that line ends compare exactly. A missing file gives an empty string,
// the same as an empty one.
std::string ReadAll(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// Id i is bit i & 31 of word i >> 5. Id 326, for example, is bit 6 of word 10, which is why the
// tests pass arrays of 11 words.
std::vector<uint32_t> OnIds(std::atomic<uint32_t>* bits) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < KER_TRACE_ID_COUNT; ++i)
    if ((bits[i >> 5].load() >> (i & 31)) & 1) ids.push_back(i);
  return ids;
}

// Reads the next record the reader sees, waiting for the queue thread to move it into the cache.
KerTraceRec* NextSoon(KerTraceReader* reader) {
  // Tries 200 times with 5 ms between, about one second in all, and returns null if nothing came.
  // The caller releases the record.
  KerTraceRec* rec = nullptr;
  for (int i = 0; i < 200 && !rec; ++i) {
    rec = KerTraceReaderNext(reader, nullptr, nullptr);
    if (!rec) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return rec;
}

// A text with "Head:DisableAll" starts with all ids off and its names switch ids on. Without it
// all start on and the names switch ids off. Names are case-sensitive: in the fifth case "Spare"
// switches on id 1, while the lower-case "message" matches nothing and id 8 stays off. Unknown
// names are ignored.
TEST(TraceIds, SwitchTextGrammar) {
  struct Case {
    const char* text;
    std::vector<uint32_t> on;  // exactly these on; empty with allBut: all but these
    bool allBut;
  };
  std::vector<uint32_t> all(KER_TRACE_ID_COUNT);
  for (uint32_t i = 0; i < KER_TRACE_ID_COUNT; ++i) all[i] = i;
  uint32_t spare = 1;  // the lowest id without a name
  const Case cases[] = {
      {"Head:DisableAll MESSAGE,LOG", {6, 8}, false},
      {"MESSAGE,LOG", {6, 8}, true},
      {"Head:EnableAll", {}, true},
      {"", {}, true},
      {"Head:DisableAll\r\n\tSpare;message", {spare}, false},
      {"Head:DisableAll NO_SUCH_ID", {}, false},
  };
  for (const Case& c : cases) {
    // A fresh array for each case, so no bits carry over from the one before.
    std::atomic<uint32_t> bits[11];
    KerTraceIdsParse(c.text, strlen(c.text), bits);
    std::vector<uint32_t> expected;
    if (c.allBut) {
      for (uint32_t i : all)
        if (std::find(c.on.begin(), c.on.end(), i) == c.on.end()) expected.push_back(i);
    } else {
      expected = c.on;
    }
    EXPECT_EQ(OnIds(bits), expected) << c.text;
  }
  // A token longer than 261 characters is cut, so it names nothing.
  std::string longName = "Head:DisableAll LOG" + std::string(300, 'X');
  std::atomic<uint32_t> bits[11];
  KerTraceIdsParse(longName.c_str(), longName.size(), bits);
  EXPECT_TRUE(OnIds(bits).empty());
}

// Runs the started facility with a switch file in a directory of its own. Most tests switch ids
// with KerTraceIdsApply and then follow the global cache through a reader created before the first
// write.
class TraceRun : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("trace_" + std::to_string(getpid()));
  void SetUp() override {
    // The directory has to exist before KerTraceIdsApply can create the switch file in it.
    std::filesystem::create_directories(dir);
    KerTraceSettings s;
    s.TraceIdsPath = (dir / "TraceIds.txt").string();
    KerTraceConfigure(s);
    KerTraceInit();
  }
  void TearDown() override {
    KerTraceStop();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(TraceRun, EveryIdIsOffUntilTheSwitchFileIsRead) {
  for (uint32_t i = 0; i < KER_TRACE_ID_COUNT; ++i) ASSERT_FALSE(KerTraceIsOn(i));
  // A missing file is created with the default text and switches every id on.
  KerTraceIdsApply(nullptr, "Head:EnableAll");
  EXPECT_EQ(ReadAll(dir / "TraceIds.txt"), "Head:EnableAll");
  // 326 is the highest id. 327 is out of range and must read as off even with everything enabled.
  EXPECT_TRUE(KerTraceIsOn(326));
  EXPECT_FALSE(KerTraceIsOn(327));
  // A text from a viewer is written to the file and used.
  KerTraceIdsApply("Head:DisableAll LOG", nullptr);
  EXPECT_EQ(ReadAll(dir / "TraceIds.txt"), "Head:DisableAll LOG");
  EXPECT_TRUE(KerTraceIsOn(KER_TRACE_LOG));
  EXPECT_FALSE(KerTraceIsOn(KER_TRACE_MESSAGE));
  // An empty file switches every id on and is left as it is.
  std::ofstream(dir / "TraceIds.txt", std::ios::trunc).close();
  // The second argument is only the text for a missing file. This one exists, so "Head:DisableAll"
  // is not used; otherwise MESSAGE would be off.
  KerTraceIdsApply(nullptr, "Head:DisableAll");
  EXPECT_TRUE(KerTraceIsOn(KER_TRACE_MESSAGE));
  EXPECT_EQ(ReadAll(dir / "TraceIds.txt"), "");
}

// Calls in a tight loop can come faster than the clock advances, and even then no two stamps may
// be equal.
TEST_F(TraceRun, StampsStrictlyIncrease) {
  KER_T_TRACE_TIME last = 0;
  for (int i = 0; i < 10000; ++i) {
    KER_T_TRACE_TIME t = KerTraceNextStamp();
    ASSERT_GT(t, last);
    last = t;
  }
}

// Sends a message with a secret field, a plain one and a secret inside a container, and checks
// that the traced copy has both secrets starred out and the rest, with all lengths and offsets,
// unchanged.
TEST_F(TraceRun, TracedMessagesCarryTheHeadAndMaskSecretFields) {
  KerTraceIdsApply("Head:DisableAll MESSAGE", nullptr);
  KerTraceReaderDesc desc;
  desc.Cache = KerTraceGlobalCache();
  desc.StartAtEnd = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);

  // The field ids must be marked before the message is traced, as the masking is applied to the
  // copy made then.
  KerTraceMarkSecretIe(700);
  KerTraceMarkContainerIe(702);
  alignas(8) uint8_t block[sizeof(KerMess) + 64] = {};
  auto* m = reinterpret_cast<KerMess*>(block);
  m->Group = 4;
  m->Id = 2;
  m->SrcHandle = 17;
  m->Reference = 99;
  uint8_t* payload = block + sizeof(KerMess);
  // A field is an 8-byte head, id and length, then its data padded to a multiple of 8. Field 700
  // has 6 bytes at 8 to 13, so 701 starts at 16; its 5 bytes at 24 are padded up to 32.
  int32_t ie1[2] = {700, 6}, ie2[2] = {701, 5};
  memcpy(payload, ie1, 8);
  memcpy(payload + 8, "secret", 6);
  memcpy(payload + 16, ie2, 8);
  memcpy(payload + 24, "plain", 5);
  // The container's length of 16 covers the inner head of 8 and the 3 bytes of "key" padded to 8.
  // That ends the payload at 32 + 8 + 16 = 56, the value set as Len.
  int32_t outer[2] = {702, 16}, inner[2] = {700, 3};  // a secret nested in a container field
  memcpy(payload + 32, outer, 8);
  memcpy(payload + 40, inner, 8);
  memcpy(payload + 48, "key", 3);
  m->Len = 56;
  KerTraceMess(KER_TRACE_MESSAGE, m, 23);
  KerTraceMess(KER_TRACE_LOG, m, 23);  // off: nothing
  KerTraceRec* rec = NextSoon(reader);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Head.TraceId, KER_TRACE_MESSAGE);
  ASSERT_EQ(rec->Head.Len, 20u + 56u);
  KerTraceMessHead head;
  memcpy(&head, KerTraceRecData(rec), 20);
  EXPECT_EQ(head.Group, 4);
  EXPECT_EQ(head.Id, 2);
  EXPECT_EQ(head.Len, 56u);
  EXPECT_EQ(head.SrcHandle, 17u);
  EXPECT_EQ(head.DestHandle, 23u);
  EXPECT_EQ(head.Reference, 99u);
  // Skips the 20-byte trace head, so the offsets below are those used to fill the payload.
  std::string body(reinterpret_cast<char*>(KerTraceRecData(rec)) + 20, 56);
  EXPECT_EQ(body.substr(8, 6), "******");
  EXPECT_EQ(body.substr(24, 5), "plain");
  EXPECT_EQ(body.substr(48, 3), "***");
  EXPECT_EQ(memcmp(payload + 8, "secret", 6), 0) << "the message itself is untouched";
  KerTraceRecRelease(rec);
  EXPECT_EQ(KerTraceReaderNext(reader, nullptr, nullptr), nullptr);
  KerTraceReaderDestroy(reader);
}

// The queue thread sleeps once it finds the queue empty and only the writer that finds it asleep
// wakes it: bursts from several threads with pauses between them (the thread asleep again) must all
// arrive, each thread's records in the order written.
TEST_F(TraceRun, RecordsOfManyThreadsArriveInOrderAcrossPauses) {
  KerTraceIdsApply("Head:DisableAll LOG", nullptr);
  KerTraceReaderDesc desc;
  desc.Cache = KerTraceGlobalCache();
  desc.StartAtEnd = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  constexpr uint32_t kThreads = 4, kBursts = 8, kPerBurst = 40;
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kThreads; ++w)
    writers.emplace_back([w] {
      for (uint32_t b = 0; b < kBursts; ++b) {
        for (uint32_t i = 0; i < kPerBurst; ++i) {
          // The second number runs from 0 to 319 in each thread, across all its bursts.
          const uint32_t data[2] = {w, b * kPerBurst + i};
          KerTraceWriteData(KER_TRACE_LOG, data, sizeof data);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  for (std::thread& t : writers) t.join();
  // The next number expected from each thread. Records of different threads may mix in any way;
  // only the order within a thread is checked.
  std::vector<uint32_t> next(kThreads, 0);
  uint32_t seen = 0;
  while (seen < kThreads * kBursts * kPerBurst) {
    KerTraceRec* rec = NextSoon(reader);
    ASSERT_NE(rec, nullptr) << "after " << seen << " records";
    uint32_t data[2];
    ASSERT_EQ(rec->Head.Len, sizeof data);
    memcpy(data, KerTraceRecData(rec), sizeof data);
    KerTraceRecRelease(rec);
    // Checked before data[0] is used as an index into next.
    ASSERT_LT(data[0], kThreads);
    EXPECT_EQ(data[1], next[data[0]]) << "thread " << data[0];
    // Goes on from the number received, not the one expected, so a single gap is reported once and
    // not for every later record.
    next[data[0]] = data[1] + 1;
    ++seen;
  }
  EXPECT_EQ(KerTraceReaderNext(reader, nullptr, nullptr), nullptr);
  KerTraceReaderDestroy(reader);
}

// A record holds at most 511 characters and a NUL. Of the 600, the first 511 leave as a record of
// 512 bytes when it is full; the other 89 wait for the flush and make one of 90.
TEST_F(TraceRun, LineAccumulatorEndsARecordWhenFullAndOnFlush) {
  KerTraceReaderDesc desc;
  desc.Cache = KerTraceGlobalCache();
  desc.StartAtEnd = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  std::string text(600, 'x');
  // No id is switched on in this test and the records still arrive, so the line calls do not ask
  // the switch themselves.
  KerTraceLineAppend(KER_TRACE_ASSERT, text.c_str(), text.size());
  KerTraceLineFlush(KER_TRACE_ASSERT);
  KerTraceLineFlush(KER_TRACE_ASSERT);  // empty: nothing
  KerTraceRec* first = NextSoon(reader);
  KerTraceRec* second = NextSoon(reader);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Head.Len, 512u);
  EXPECT_EQ(second->Head.Len, 600u - 511u + 1u);
  EXPECT_EQ(KerTraceRecData(second)[second->Head.Len - 1], 0);
  KerTraceRecRelease(first);
  KerTraceRecRelease(second);
  EXPECT_EQ(KerTraceReaderNext(reader, nullptr, nullptr), nullptr);
  KerTraceReaderDestroy(reader);
}

// After the 20-byte head, field 3 takes 8 + 2 bytes padded to 16, and field 8 takes 8 + 9 padded
// to 24. The record therefore has 60 bytes, and the Len in the head, which leaves out the head
// itself, is 40.
TEST_F(TraceRun, BuilderWritesMessageFormWithPaddedFields) {
  KerTraceReaderDesc desc;
  desc.Cache = KerTraceGlobalCache();
  desc.StartAtEnd = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  KerTraceBuilder b;
  KerTraceBuilderInit(&b);
  KerTraceBuilderBegin(&b, KER_TRACE_MESSAGE, 16);  // small: the builder grows the record
  KerTraceBuilderBeginMess(&b, 4, 2);
  // The returned pointer is filled at once, before another builder call can grow the record.
  memcpy(KerTraceBuilderAddIe(&b, 3, 2), "\x01\x02", 2);
  // Starts with length 0 and grows with each append, 3 + 6 = 9. KerTraceBuilderPadIe then fills up
  // to 16, but the padding is not counted in the field's length.
  KerTraceBuilderAddIe(&b, 8, 0);
  KerTraceBuilderAppend(&b, "abc", 3);
  KerTraceBuilderAppend(&b, "defghi", 6);
  KerTraceBuilderPadIe(&b);
  KerTraceBuilderEndMess(&b);
  KerTraceRec* rec = NextSoon(reader);
  ASSERT_NE(rec, nullptr);
  const uint8_t* d = KerTraceRecData(rec);
  ASSERT_EQ(rec->Head.Len, 20u + 16u + 24u);
  KerTraceMessHead head;
  memcpy(&head, d, 20);
  EXPECT_EQ(head.Group, 4);
  EXPECT_EQ(head.Id, 2);
  EXPECT_EQ(head.Len, 40u);
  int32_t ie[2];
  // 36 is the 20-byte head plus the 16 bytes of the first field; the second field's data follows
  // its own head at 44.
  memcpy(ie, d + 36, 8);
  EXPECT_EQ(ie[0], 8);
  EXPECT_EQ(ie[1], 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 44), 9), "abcdefghi");
  KerTraceRecRelease(rec);
  KerTraceReaderDestroy(reader);
}

// An invalid uuid is replaced by a new one and a valid one is kept as written. What was replaced
// or defaulted goes back into the store, so the next start finds the same values.
TEST(TraceSettings, UuidsAreCheckedAndStoredBackUnlessReadOnly) {
  KerIni ini;
  KerIniInit(&ini);
  KerIniSet(&ini, "Trace", "core_uuid", "not-a-uuid");
  KerIniSet(&ini, "Trace", "session_uuid", "0123ABCD-0000-4000-8000-00000000ABCD");
  KerTraceSettings s;
  KerTraceSettingsFromIni(&s, &ini);
  EXPECT_TRUE(KerTraceIsUuid(s.CoreUuid));
  EXPECT_EQ(s.SessionUuid, "0123ABCD-0000-4000-8000-00000000ABCD");
  char* stored = KerIniGet(&ini, "Trace", "core_uuid", "");
  EXPECT_EQ(s.CoreUuid, stored);
  // KerIniGet returns an allocated string that the caller has to free.
  free(stored);
  char* size = KerIniGet(&ini, "Trace", "cache_size", "");
  EXPECT_STREQ(size, "10000000");
  free(size);
  KerIniFree(&ini);

  KerIni readOnly;
  KerIniInit(&readOnly);
  // With a read-only store the settings still get a usable uuid, but nothing is written back, so
  // the key stays absent.
  readOnly.ReadOnly = 1;
  KerTraceSettings r;
  KerTraceSettingsFromIni(&r, &readOnly);
  EXPECT_TRUE(KerTraceIsUuid(r.CoreUuid));
  char* none = KerIniGet(&readOnly, "Trace", "core_uuid", "absent");
  EXPECT_STREQ(none, "absent");
  free(none);
  KerIniFree(&readOnly);
}

}  // namespace
