// The record cache: trimming and lost counts, readers, notification, replay state and the intro.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/core/trace/KerTraceInternal.h"

namespace {

// A record whose counted size is `size` bytes.
KerTraceRec* Sized(uint32_t size, KER_T_TRACE_TIME time) {
  // The cache counts the data plus KER_TRACE_REC_OVERHEAD, so the overhead is taken off here. A
  // size below the overhead would wrap the unsigned subtraction.
  KerTraceRec* rec = KerTraceRecAlloc(KER_TRACE_LOG, size - KER_TRACE_REC_OVERHEAD);
  rec->Head.Time = time;
  return rec;
}

// Gives up the test's own reference once the cache holds the record. The caller must not touch rec
// afterwards.
void Add(KerTraceCache* cache, KerTraceRec* rec) {
  KerTraceCacheAdd(cache, rec);
  KerTraceRecRelease(rec);
}

// Layout: handle at 0, type at 4, event at 8, name with its NUL from 12. Event 0 creates the
// handle and 1 closes it. The buffer is 8 bytes longer than that needs: "channel" gives 28 bytes,
// the text ending at 19 and zeros after it.
KerTraceRec* Handle(uint16_t core, uint32_t handle, int32_t type, uint32_t event, const std::string& name) {
  std::vector<uint8_t> d(20 + name.size() + 1, 0);
  memcpy(d.data(), &handle, 4);
  memcpy(d.data() + 4, &type, 4);
  memcpy(d.data() + 8, &event, 4);
  memcpy(d.data() + 12, name.c_str(), name.size() + 1);
  return KerTraceRecMake(KER_TRACE_HANDLE_MNG, core, 1, d.data(), uint32_t(d.size()));
}

// The two 16-bit ids each take a 4-byte slot, at 4 and 8, and the upper halves stay zero.
KerTraceRec* Map(uint16_t core, uint32_t action, uint16_t local, uint16_t remote, uint32_t chan) {
  uint8_t d[16] = {};
  memcpy(d, &action, 4);
  memcpy(d + 4, &local, 2);
  memcpy(d + 8, &remote, 2);
  memcpy(d + 12, &chan, 4);
  return KerTraceRecMake(KER_TRACE_MSGB_CORE_MAP_ID_MNG, core, 1, d, 16);
}

struct Calls {
  int count = 0;
  uint32_t pending = 0;
};
// The test's Calls object comes back through the desc.User pointer, so it must outlive the reader.
void Count(KerTraceReader*, uint32_t pending, void* user) {
  auto* c = static_cast<Calls*>(user);
  ++c->count;
  c->pending = pending;
}

// Two records of 600 make 1200, over the limit of 1000, so the first is dropped and 600 remain.
// The reader was created before both and has read neither, so its next read must report one lost
// record with the dropped one's time, 111.
TEST(TraceCache, TrimDropsOldestAndCountsItLostForTheWaitingReader) {
  KerTraceCache* cache = KerTraceCacheCreate(1000);
  KerTraceReaderDesc desc;
  desc.Cache = cache;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  Add(cache, Sized(600, 111));
  Add(cache, Sized(600, 222));
  EXPECT_EQ(KerTraceCacheBytes(cache), 600u);
  uint32_t lost = 0;
  KER_T_TRACE_TIME lostTime = 0;
  KerTraceRec* rec = KerTraceReaderNext(reader, &lost, &lostTime);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Head.Time, 222u);
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(lostTime, 111u);
  KerTraceRecRelease(rec);
  EXPECT_EQ(KerTraceReaderNext(reader, &lost, &lostTime), nullptr);
  KerTraceReaderDestroy(reader);
  KerTraceCacheFree(cache);
}

// A reader that starts at the end of an empty cache has no record to stand on. It must still pick
// up the first one added later, and it must accept null for both lost outputs.
TEST(TraceCache, ReaderAtTheEndOfAnEmptyCacheWaitsForTheNextRecord) {
  KerTraceCache* cache = KerTraceCacheCreate(1u << 30);
  KerTraceReaderDesc desc;
  desc.Cache = cache;
  desc.StartAtEnd = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  EXPECT_EQ(KerTraceReaderNext(reader, nullptr, nullptr), nullptr);
  Add(cache, Sized(100, 5));
  KerTraceRec* rec = KerTraceReaderNext(reader, nullptr, nullptr);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Head.Time, 5u);
  KerTraceRecRelease(rec);
  KerTraceReaderDestroy(reader);
  KerTraceCacheFree(cache);
}

// Two records of 100 are added and one is read. As the only reader has passed it, the cache lets
// it go and its count falls from 200 to 100, while the unread one stays.
TEST(TraceCache, ReleaseOnReadDropsWhatEveryReaderHasPassed) {
  KerTraceCache* cache = KerTraceCacheCreate(1u << 30);
  KerTraceReaderDesc desc;
  desc.Cache = cache;
  desc.ReleaseOnRead = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  Add(cache, Sized(100, 1));
  Add(cache, Sized(100, 2));
  KerTraceRecRelease(KerTraceReaderNext(reader, nullptr, nullptr));
  EXPECT_EQ(KerTraceCacheBytes(cache), 100u);
  KerTraceReaderDestroy(reader);
  KerTraceCacheFree(cache);
}

// Follows one reader through its notification states: armed, signalled once, silent until it has
// read everything, then armed again. The threshold is 4096 bytes and the idle period 100 ms.
TEST(TraceCache, NotificationByThresholdAndByIdleCheck) {
  KerTraceCache* cache = KerTraceCacheCreate(1u << 30);
  Calls calls;
  KerTraceReaderDesc desc;
  desc.Cache = cache;
  desc.User = &calls;
  desc.Notify = Count;
  desc.Threshold = 4096;
  desc.PeriodMs = 100;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  // 4000 is below the threshold, so no call yet. The next 200 bring the pending bytes to 4200,
  // which crosses it and is the value passed to Count.
  Add(cache, Sized(4000, 1));
  EXPECT_EQ(calls.count, 0);
  Add(cache, Sized(200, 2));
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.pending, 4200u);
  Add(cache, Sized(5000, 3));
  EXPECT_EQ(calls.count, 1) << "not again until it has read everything";
  while (KerTraceRec* rec = KerTraceReaderNext(reader, nullptr, nullptr)) KerTraceRecRelease(rec);
  EXPECT_EQ(KerTraceReaderNext(reader, nullptr, nullptr), nullptr);  // re-arms

  // Idle: pending bytes below the threshold are signalled once the period has passed.
  Add(cache, Sized(100, 4));
  EXPECT_EQ(calls.count, 1);
  // The time is passed in, so 101 ms ahead of now stands for an elapsed period of 100 ms and the
  // test need not sleep.
  KerTraceCacheIdleCheck(cache, KerTraceNowMs() + 101);
  EXPECT_EQ(calls.count, 2);
  while (KerTraceRec* rec = KerTraceReaderNext(reader, nullptr, nullptr)) KerTraceRecRelease(rec);
  // With nothing pending the check arms the reader so that the next add signals it.
  KerTraceCacheIdleCheck(cache, KerTraceNowMs() + 101);
  EXPECT_EQ(calls.count, 2);
  // 100 bytes are far below 4096. This add signals at once only because the idle check before it
  // found nothing pending and armed the reader.
  Add(cache, Sized(100, 5));
  EXPECT_EQ(calls.count, 3);
  KerTraceReaderDestroy(reader);
  KerTraceCacheFree(cache);
}

// Collects the whole intro. The references pass to the caller, who releases each record; they stay
// valid after the intro itself is freed.
std::vector<KerTraceRec*> IntroOf(KerTraceReader* reader, uint32_t flags) {
  std::vector<KerTraceRec*> out;
  KerTraceIntro* intro = KerTraceIntroStart(reader, flags);
  while (KerTraceRec* rec = KerTraceIntroNext(intro)) {
    out.push_back(rec);
    KerTraceIntroAdvance(intro);
  }
  KerTraceIntroFree(intro);
  return out;
}

// Builds state from handle records alone, then checks the order and content of the intro made from
// it. The channel has handle 7 and the remote object handle 3, so an order by handle number would
// put them the wrong way round.
TEST(TraceCache, IntroReplaysChannelsBeforeRemoteObjects) {
  KerTraceCache* cache = KerTraceCacheCreate(1u << 30);
  Add(cache, Handle(0, 7, 1, 0, "channel"));
  Add(cache, Handle(0, 3, 2, 0, "remote"));
  // Handle 9 is created and closed again, so it must leave nothing in the intro. If it did, a
  // third record with id 10 would show up.
  Add(cache, Handle(0, 9, 0, 0, "gone"));
  Add(cache, Handle(0, 9, 0, 1, ""));
  KerTraceReaderDesc desc;
  desc.Cache = cache;
  // The reader starts behind all four records, so what it learns about the handles comes from the
  // kept state and not from reading them.
  desc.StartAtEnd = 1;
  desc.KeepState = 1;
  KerTraceReader* reader = KerTraceReaderCreate(&desc);
  std::vector<KerTraceRec*> intro =
      IntroOf(reader, KER_TRACE_VIEW_INTRO_CORES | KER_TRACE_VIEW_INTRO_CORE_TRACENAME);
  std::vector<uint16_t> ids;
  for (KerTraceRec* r : intro) ids.push_back(r->Head.TraceId);
  EXPECT_EQ(ids, (std::vector<uint16_t>{15, 18, 17, 10, 10}));
  ASSERT_EQ(intro.size(), 5u);
  uint32_t first, second;
  memcpy(&first, KerTraceRecData(intro[3]), 4);
  memcpy(&second, KerTraceRecData(intro[4]), 4);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(second, 3u);
  std::string desc15(reinterpret_cast<char*>(KerTraceRecData(intro[0])));
  // rfind with position 0 looks at the start only, which makes it a prefix test.
  EXPECT_EQ(desc15.rfind(std::string("TRECS2,") + KerTraceDictionarySum + ",", 0), 0u);
  EXPECT_EQ(desc15.substr(desc15.size() - 7), ",LITTLE");
  // The bit in Time marks a record as replayed, which lets a file reader tell the intro from
  // records written live.
  for (KerTraceRec* r : intro) {
    EXPECT_TRUE(r->Head.Time & KER_TRACE_INTRO_TIME_BIT);
    KerTraceRecRelease(r);
  }
  KerTraceReaderDestroy(reader);
  KerTraceCacheFree(cache);
}

// Core 5 is made known by its name record, and an intro shows it once. After a mapping record from
// core 0 that carries 5 as its local id, a new reader's intro must no longer mention core 5.
TEST(TraceCache, MappingOnCoreZeroDiscardsTheStateOfTheRemoteCore) {
  KerTraceStateStore* store = KerTraceStateStoreCreate();
  KerTraceRec* name = KerTraceRecMake(KER_TRACE_CORE_TRACENAME, 5, 1, "far", 4);
  // Has to come before Add, which gives up the test's reference to the record.
  KerTraceStateApply(store, name);
  KerTraceCache* cache = KerTraceCacheCreate(1u << 30);
  Add(cache, name);  // core 5 known with its name
  KerTraceReaderDesc desc;
  desc.Cache = cache;
  desc.StartAtEnd = 1;
  desc.KeepState = 1;
  KerTraceReader* before = KerTraceReaderCreate(&desc);
  // Also releases the records while counting, so a list from IntroOf can be passed in directly and
  // must not be used again.
  auto countCore5 = [](const std::vector<KerTraceRec*>& recs) {
    int n = 0;
    for (KerTraceRec* r : recs) {
      n += r->Head.CoreId == 5;
      KerTraceRecRelease(r);
    }
    return n;
  };
  EXPECT_EQ(countCore5(IntroOf(before, KER_TRACE_VIEW_INTRO_CORES)), 1);
  Add(cache, Map(0, 0, 5, 77, 3));
  KerTraceReader* after = KerTraceReaderCreate(&desc);
  EXPECT_EQ(countCore5(IntroOf(after, KER_TRACE_VIEW_INTRO_CORES)), 0);
  KerTraceReaderDestroy(before);
  KerTraceReaderDestroy(after);
  KerTraceCacheFree(cache);
  KerTraceStateStoreFree(store);
}

}  // namespace
