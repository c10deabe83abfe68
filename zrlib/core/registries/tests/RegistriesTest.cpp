/*
 * Exercises the subscriber lists against a running kernel, and the pattern tables, index pools and
 * small helpers directly. The subscriber test starts the kernel, lets two listener threads count
 * what reaches them, and stops it again before those listeners go out of scope. The pattern tests
 * share a fixture that owns the records and walks a cursor over them, returning the names in
 * visiting order. Cache and pool tests build their own small objects, so that limits and growth
 * steps can be chosen to force eviction and growth.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/registries/KerRegistries.h"

namespace {

// Builds what KerSubscribersUpdate reads, the sender handle and the id. The caller releases it.
KerMess* FromSender(KER_T_HANDLE sender, uint16_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, id, 0);
  m->SrcHandle = sender;
  return m;
}

// A kernel thread that counts the messages of group 200 it receives.
struct Listener {
  std::atomic<int> received{0};
  std::atomic<KER_T_HANDLE> lastSource{-7};
  // The thread's context is just a pointer to the Listener, handed over through InitBlock, so the
  // Listener must outlive its thread.
  static uint32_t Size() { return sizeof(Listener*); }
  static void Create(void* ctx, void* init) { *static_cast<Listener**>(ctx) = static_cast<Listener*>(init); }
  static int Handler(void* ctx, KerMess* m) {
    Listener* l = *static_cast<Listener**>(ctx);
    if (m->Group == 200) {
      // The source is stored before the count rises, so a test that has seen the count can read
      // the source of that message.
      l->lastSource = m->SrcHandle;
      ++l->received;
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }
  KER_T_HANDLE Start() {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    d.InitBlock = this;
    d.Name = "listener";
    return KerThreadCreate(&d);
  }
};

TEST(KerSubscribersTest, SubscribeOnceSendToEachAndUnsubscribe) {
  KerStartParams params;
  KerStartParamsInit(&params);
  params.SchedulerThreads = 2;
  KerInit(&params, nullptr);
  KerWaitStarted();
  Listener a, b;
  KER_T_HANDLE ha = a.Start(), hb = b.Start();
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);

  // Static because the hook is a plain function pointer and its lambda can capture nothing;
  // cleared so that a repeated run starts empty.
  static std::vector<uint32_t> added;
  added.clear();
  KerSubscribersOps ops{[](KerSubscribers*, uint32_t h) { added.push_back(h); }};
  KerSubscribersDesc desc{nullptr, &ops};
  KerSubscribers* list = KerSubscribersCreate(&desc);
  EXPECT_EQ(KerSubscribersHas(list), 0);
  KerSubscribersSend(list, KerMessNew(200, 1, 0));  // nobody: released

  for (auto [sender, id] : {std::pair{ha, 0}, {hb, 0}, {ha, 0}, {hb, 5}}) {
    KerMess* m = FromSender(sender, static_cast<uint16_t>(id));
    KerSubscribersUpdate(list, m);
    KerMessRelease(m);
  }
  // A second subscribe from the same handle changes nothing and calls no hook; other ids are ignored.
  EXPECT_EQ(added, (std::vector<uint32_t>{static_cast<uint32_t>(ha), static_cast<uint32_t>(hb)}));
  EXPECT_EQ(list->Count, 2u);

  KerMess* m = KerMessNew(200, 1, 0);
  // Set on purpose: Send has to clear the flag and address the message to the two handles one by
  // one.
  m->Flags |= KER_MESS_F_BROADCAST;
  KerSubscribersSend(list, m);
  // Delivery happens on the kernel's threads, so the test polls, giving up after ten seconds
  // rather than hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((a.received < 1 || b.received < 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(a.received, 1);
  EXPECT_EQ(b.received, 1);
  EXPECT_EQ(a.lastSource, KerGetCurrentHandle());

  m = FromSender(ha, KER_UNSUBSCRIBE);
  KerSubscribersUpdate(list, m);
  // Update leaves the message with the caller, so it can be sent again. The second unsubscribe
  // finds no entry and must not lower the count, which stays at 1.
  KerSubscribersUpdate(list, m);
  KerMessRelease(m);
  EXPECT_EQ(list->Count, 1u);
  // One subscriber is left, so it receives the original message and no copy is made.
  KerSubscribersSend(list, KerMessNew(200, 2, 0));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (b.received < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(b.received, 2);
  EXPECT_EQ(a.received, 1);
  KerSubscribersFree(list);

  // The listeners are locals of this test and their threads hold pointers to them, so the kernel
  // must be stopped and joined before the function returns.
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
}

struct Record {
  const char* name;
  KerPatternEntry entry;
};

// Checks where the literal prefix ends. Escaped dots count as plain dots, a group ends the prefix
// at once, "ab{2}" keeps its b because at least one is required, and the brace in "a{b" is literal
// as it opens no valid repeat count.
TEST(KerPatternTest, LiteralPrefixes) {
  struct Case {
    const char* pattern;
    const char* prefix;
  } cases[] = {
      {"sip\\.example\\.org$", "sip.example.org"},
      {"(abc)", ""},
      {"abc.*", "abc"},
      {"ab{2}", "ab"},
      {"a{b", "a{b"},
      {"100|200", "100"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    KerPatternEntry e;
    KerPatternEntryInit(&e, nullptr);
    ASSERT_EQ(KerPatternSet(&e, c.pattern), 1) << c.pattern;
    EXPECT_EQ(std::string(e.Prefix.ptr, e.Prefix.len), c.prefix) << c.pattern;
    KerPatternFree(&e);
  }
  KerPatternEntry bad;
  KerPatternEntryInit(&bad, nullptr);
  // A pattern that does not compile returns 0 and leaves Regex null; the entry can still be passed
  // to KerPatternFree.
  EXPECT_EQ(KerPatternSet(&bad, "(unbalanced"), 0);
  EXPECT_EQ(bad.Regex, nullptr);
  KerPatternFree(&bad);
}

class KerPatternTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KerPatternTableConfig config;
    KerPatternTableDefaults(&config);
    KerPatternTableInit(&table_, &config);
  }
  void TearDown() override {
    // Entries are freed first, while the table they are linked into still exists.
    for (auto& r : records_) KerPatternFree(&r->entry);
    KerPatternTableFree(&table_);
  }
  Record* Add(const char* name, const char* pattern) {
    // The table links nodes that lie inside the records, so their addresses must stay fixed; the
    // vector may move its pointers as it grows, but not the records.
    records_.push_back(std::make_unique<Record>());
    Record* r = records_.back().get();
    r->name = name;
    // The record is its own user value, which is what Visit casts back to read the name.
    KerPatternEntryInit(&r->entry, r);
    EXPECT_EQ(KerPatternSet(&r->entry, pattern), 1);
    KerPatternAdd(&table_, &r->entry);
    return r;
  }
  // Walks the cursor to its end and returns the names in the order visited. With acceptFirst the
  // first match is accepted as best, and the walk then shows what the cursor still offers.
  std::vector<std::string> Visit(const char* text, bool acceptFirst = false) {
    std::vector<std::string> names;
    KerPatternCursor cursor;
    KerPatternCursorInit(&cursor, &table_, text);
    KerRegexCapture captures[4];
    while (void* user = KerPatternNext(&cursor, captures, 4)) {
      names.push_back(static_cast<Record*>(user)->name);
      if (acceptFirst && !KerPatternBest(&cursor)) KerPatternAccept(&cursor);
    }
    KerPatternCursorFree(&cursor);
    return names;
  }
  KerPatternTable table_;
  std::vector<std::unique_ptr<Record>> records_;
};

TEST_F(KerPatternTableTest, VisitsFromTheLongestPrefixDown) {
  Add("short", "sip:.*");            // prefix of 4
  Add("long", "sip:alice@ex\\..*");  // prefix of 13, begins with the short one
  Add("sibling", "sip:bob.*");
  Add("any", "(.*)");           // empty prefix: candidate for every text
  Add("other", "sip:alicx.*");  // same length as a prefix of "long", other text
  // The text begins with the prefixes of 13, 4 and 0 characters, so those three come in that
  // order. "sip:bob" and "sip:alicx" are not prefixes of it and are passed over.
  EXPECT_EQ(Visit("sip:alice@ex.org"), (std::vector<std::string>{"long", "short", "any"}));
  EXPECT_EQ(Visit("sip:carol"), (std::vector<std::string>{"short", "any"}));
  EXPECT_EQ(Visit("tel:123"), (std::vector<std::string>{"any"}));
  // Once a best is accepted, shorter prefixes are not visited.
  EXPECT_EQ(Visit("sip:alice@ex.org", true), (std::vector<std::string>{"long"}));

  // Removing the middle entry relinks the longer one to the shorter ones.
  KerPatternRemove(&records_[0]->entry);
  // With the prefix of 4 gone, the next shorter one that begins "long" is the empty prefix of
  // "any", hence 0.
  EXPECT_EQ(records_[1]->entry.ParentLength, 0u);
  EXPECT_EQ(Visit("sip:alice@ex.org"), (std::vector<std::string>{"long", "any"}));
  // Adding must also update entries already in the table: "long" gets its parent length of 4 back.
  KerPatternAdd(&table_, &records_[0]->entry);
  EXPECT_EQ(records_[1]->entry.ParentLength, 4u);
}

// "abc1" is one prefix, while the other two patterns share "abc"; the cursor must offer both of
// these and not stop at the first.
TEST_F(KerPatternTableTest, EqualPrefixesAreAllCandidates) {
  Add("a", "abc1.*");
  Add("b", "abc[0-9]+x");
  Add("c", "abc.*");
  std::vector<std::string> names = Visit("abc12x");
  // Sorted because the order among equal prefixes is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(KerPatternTableTest, CacheKeepsRecentMissesAndAllHits) {
  KerPatternTableConfig config{0, 4096};
  KerPatternTable table;
  KerPatternTableInit(&table, &config);
  int hit = 0;
  // The hit is the oldest addition, yet it must survive the 4097 misses, since only entries
  // without a result count towards the limit.
  KerPatternCacheAdd(&table, &hit, "found");
  for (int i = 0; i < 4097; ++i) KerPatternCacheAdd(&table, nullptr, ("miss" + std::to_string(i)).c_str());
  // Starts non-null, so the null seen after finding "miss1" must have been written by a lookup.
  void* result = reinterpret_cast<void*>(1);
  EXPECT_EQ(KerPatternCacheFind(&table, "miss0", &result), 0);  // the least recent left
  // A return of 1 with a null result means the text is known to match nothing, whereas 0 means the
  // cache cannot tell.
  EXPECT_EQ(KerPatternCacheFind(&table, "miss1", &result), 1);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(KerPatternCacheFind(&table, "found", &result), 1);
  EXPECT_EQ(result, &hit);
  // "miss1" was found, so it is now the most recent; the next addition evicts "miss2".
  KerPatternCacheAdd(&table, nullptr, "new");
  EXPECT_EQ(KerPatternCacheFind(&table, "miss1", &result), 1);
  EXPECT_EQ(KerPatternCacheFind(&table, "miss2", &result), 0);
  EXPECT_EQ(table.RecentCount, 4096u);
  // A flush drops the hits as well as the misses.
  KerPatternCacheFlush(&table);
  EXPECT_EQ(KerPatternCacheFind(&table, "found", &result), 0);
  KerPatternTableFree(&table);
}

// Four threads run through 200 texts in a cache limited to 64 misses, so additions and evictions
// overlap constantly. LockFlag 1 makes the table do its own locking.
TEST_F(KerPatternTableTest, LockedCacheSurvivesConcurrentReaders) {
  KerPatternTableConfig config{1, 64};
  KerPatternTable table;
  KerPatternTableInit(&table, &config);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&table, t] {
      void* result;
      for (int i = 0; i < 5000; ++i) {
        std::string text = "t" + std::to_string((i * 7 + t) % 200);
        // Find and add are separate calls, so two threads may both miss and then add the same
        // text; the cache has to cope with that.
        if (!KerPatternCacheFind(&table, text.c_str(), &result))
          KerPatternCacheAdd(&table, nullptr, text.c_str());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(table.RecentCount, 64u);
  KerPatternTableFree(&table);
}

// The hash starts at 5381 and takes h * 33 plus the byte. Bytes are signed, so 0xff adds -1, not
// 255. Null gives 0, unlike the empty text.
TEST(KerPatternHashTest, Djb2OverSignedBytes) {
  EXPECT_EQ(KerPatternHash(nullptr), 0u);
  EXPECT_EQ(KerPatternHash(""), 5381u);
  EXPECT_EQ(KerPatternHash("a"), 5381u * 33 + 'a');
  EXPECT_EQ(KerPatternHash("\xff"), 5381u * 33 - 1);
}

// The ranges select "-42", "abc", eleven nines that overflow 32 bits, an empty capture at the end
// of the text, an unset group, and "-42;", which fails because of the trailing character.
TEST(KerRegistryHelpersTest, CaptureNumbers) {
  const char* text = "id=-42;x=abc;big=99999999999;empty=";
  struct Case {
    KerRegexCapture capture;
    int ok;
    int32_t number;
  } cases[] = {
      {{3, 6}, 1, -42},  {{9, 12}, 0, -1},  {{17, 28}, 0, -1},
      {{35, 35}, 0, -1}, {{-1, -1}, 0, -1}, {{3, 7}, 0, -1},
  };
  for (const Case& c : cases) {
    // Starts at 7, so the -1 expected on failure must have been written by the call.
    int32_t number = 7;
    EXPECT_EQ(KerCaptureNumber(&c.capture, text, &number), c.ok) << c.capture.Start;
    EXPECT_EQ(number, c.number) << c.capture.Start;
  }
}

TEST(KerRegistryHelpersTest, PackedEntriesAndCountedTexts) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  // The old bytes 1, 2, 3 read low byte first give 0x030201. Afterwards the array holds CC BB AA
  // 04, which is why the next call returns 0xBBCC.
  EXPECT_EQ(KerPackedSet24(bytes, 0xAABBCC), 0x030201u);
  EXPECT_EQ(bytes[3], 4);  // the fourth byte is kept
  EXPECT_EQ(KerPackedSet16(bytes, 0x1234), 0xBBCCu);
  EXPECT_EQ(KerPackedSet8(bytes, 9), 0x34u);
  EXPECT_EQ(bytes[0], 9);

  KerCountedText a{2, "zz"}, b{3, "aaa"}, c{3, "aab"};
  EXPECT_LT(KerCountedTextCompare(&a, &b), 0);  // length first
  EXPECT_LT(KerCountedTextCompare(&b, &c), 0);
  EXPECT_EQ(KerCountedTextCompare(&c, &c), 0);
}

TEST(KerIndexPoolTest, ReserveGrowsAndUnlinks) {
  KerIndexPool pool;
  KerIndexPoolInit(&pool, 16, 16);
  EXPECT_EQ(pool.FreeCount, 16u);
  // Index 20 lies beyond the 16 entries, so the pool grows by one step to 32; one of those is now
  // taken, leaving 31 free.
  EXPECT_EQ(KerIndexPoolReserve(&pool, 20), 1);
  EXPECT_EQ(pool.Length, 32u);
  EXPECT_EQ(pool.FreeCount, 31u);
  EXPECT_EQ(KerIndexPoolReserve(&pool, 20), 0);  // in use
  EXPECT_EQ(KerIndexPoolReserve(&pool, 0), 1);
  EXPECT_EQ(KerIndexPoolReserve(&pool, 15), 1);
  EXPECT_EQ(pool.FreeCount, 29u);
  // The free chain still reaches every free index exactly once.
  uint32_t walked = 0;
  // A free entry has its top bit set and holds the next free index in its low 28 bits; bit
  // 0x40000000 marks the end of the chain. Reaching a reserved entry fails the assertion.
  for (uint32_t at = pool.FirstFree; at != KER_INDEX_POOL_NONE; ++walked) {
    ASSERT_TRUE(pool.Entries[at] & 0x80000000u);
    at = pool.Entries[at] & 0x40000000u ? KER_INDEX_POOL_NONE : pool.Entries[at] & 0x0FFFFFFFu;
  }
  EXPECT_EQ(walked, 29u);
  KerIndexPoolFree(&pool);

  KerIndexPoolInit(&pool, 4, 0);
  // Index 4 is just past the end of a pool of four, so it is refused and the four real indices
  // stay available.
  EXPECT_EQ(KerIndexPoolReserve(&pool, 4), 0);  // step 0 cannot grow
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(KerIndexPoolReserve(&pool, i), 1);
  // Reserving the last free index must leave the chain empty, not pointing at a used entry.
  EXPECT_EQ(pool.FirstFree, KER_INDEX_POOL_NONE);
  KerIndexPoolFree(&pool);
}

}  // namespace
