/*
 * Exercises the framework utilities through their public functions: the locked queue alone and
 * between threads, the audio frame size, the CTI stamp, uuid and cause fields, the packing of
 * records, and the order of results. The CTI tests work on process-wide state, the clock and the
 * node identity, and put it back before they end. The packing tests write out offsets and sizes as
 * numbers, so they depend on the layout of Rec and on 8-byte pointers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/util/KerUtil.h"

namespace {

// ---- locked queue ----

struct Item {
  KerListNode node;
  int value;
  // The node is given the address of its own item. That address is what a pop hands back, which is
  // why the tests may cast the result to Item*.
  explicit Item(int v) : value(v) { KerListNodeInit(&node, this); }
};

TEST(LockQueue, KeepsOrderAndResetsCursorsOnEveryChange) {
  KerLockQueue q;
  std::mutex lock;
  KerLockQueueInit(&q);
  // An empty queue is an ordinary case: the pop gives null and the drain returns without calling
  // back.
  EXPECT_EQ(KerLockQueuePop(&q, &lock), nullptr);
  int drained = 0;
  KerLockQueueDrain(
      &q, &lock, [](void* arg, void*) { ++*static_cast<int*>(arg); }, &drained);
  EXPECT_EQ(drained, 0);

  // The queue links the nodes and does not own the items, so they can live on the stack as long as
  // they are taken out before the function returns.
  Item a(1), b(2), c(3);
  KerLockQueuePush(&q, &lock, &a.node);
  KerLockQueueCursor cursor;
  KerLockQueueCursorAttach(&q, &lock, &cursor, &a);
  EXPECT_EQ(cursor.Changed, 0);
  KerLockQueuePush(&q, &lock, &b.node);
  // The cursor is detached although its item is still queued: a push at the far end counts as a
  // change too.
  EXPECT_EQ(cursor.Changed, 1);
  EXPECT_EQ(cursor.Position, nullptr);
  // The cursor is no longer linked to the queue, so it needs no detach before it goes out of
  // scope.
  EXPECT_EQ(q.cursors.count, 0u);
  KerLockQueuePush(&q, &lock, &c.node);
  EXPECT_EQ(KerLockQueueCount(&q, &lock), 3u);

  EXPECT_EQ(static_cast<Item*>(KerLockQueuePop(&q, &lock))->value, 1);
  std::vector<int> rest;
  KerLockQueueDrain(
      &q, &lock,
      [](void* arg, void* item) {
        static_cast<std::vector<int>*>(arg)->push_back(static_cast<Item*>(item)->value);
      },
      &rest);
  EXPECT_EQ(rest, (std::vector<int>{2, 3}));
  EXPECT_EQ(KerLockQueueCount(&q, &lock), 0u);
}

TEST(LockQueue, HandsEveryItemFromProducersToAConsumerInOrder) {
  KerLockQueue q;
  std::mutex lock;
  KerLockQueueInit(&q);
  constexpr int kPerProducer = 20000;
  // Values tell the producers apart: the first one pushes 0 to 19999, the second 20000 to 39999.
  // All items exist before the threads start, so the vector itself is only read while they run.
  std::vector<Item*> items;
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProducer; ++i) items.push_back(new Item(p * kPerProducer + i));
  auto produce = [&](int p) {
    for (int i = 0; i < kPerProducer; ++i) KerLockQueuePush(&q, &lock, &items[p * kPerProducer + i]->node);
  };
  std::thread p0(produce, 0), p1(produce, 1);
  // Each entry starts one below the first value of its producer, so that the first item already
  // passes the greater-than check.
  int last[2] = {-1, kPerProducer - 1};
  int taken = 0;
  while (taken < 2 * kPerProducer) {
    auto* item = static_cast<Item*>(KerLockQueuePop(&q, &lock));
    // Null only means that nothing is queued at this moment. The loop therefore ends by the number
    // of items taken and not by an empty queue.
    if (!item) {
      std::this_thread::yield();
      continue;
    }
    // Integer division finds the producer: 19999 / 20000 is 0 and 20000 / 20000 is 1.
    int producer = item->value / kPerProducer;
    ASSERT_GT(item->value, last[producer]);  // each producer's items come out in its order
    last[producer] = item->value;
    ++taken;
  }
  p0.join();
  p1.join();
  EXPECT_EQ(KerLockQueuePop(&q, &lock), nullptr);
  for (Item* i : items) delete i;
}

// ---- default audio format ----

TEST(AudioFormat, DefaultIsStereoS16At44100WithFrameSize) {
  // For 40 ms the count is 40 x 44100 / 1000 = 1764 samples of 4 bytes, which is 7056. For 1 ms
  // the 44.1 samples are cut to 44, which gives 176.
  struct Case {
    uint32_t ms;
    uint32_t bytes;
  } cases[] = {{40, 7056}, {10, 1764}, {20, 3528}, {1, 176}, {0, 0}};
  for (const Case& c : cases) {
    KerAudioFormatDefault f;
    KerAudioFormatInitDefault(&f, c.ms);
    EXPECT_EQ(f.Format.SampleFormat, MEDIA_E_SAMPLE_FORMAT_S16);
    EXPECT_EQ(f.Format.ChannelLayout, MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO);
    EXPECT_EQ(f.Format.SampleRate, 44100);
    EXPECT_EQ(f.FrameMs, c.ms);
    EXPECT_EQ(f.FrameBytes, c.bytes) << c.ms << " ms";
  }
}

// ---- CTI fields ----

int NeverSetsSystemClock(KER_T_TIME_STAMP) {
  return 0;
}

TEST(CtiFields, TimeStampsStrictlyIncreaseAlsoWhenTheClockGoesBack) {
  KerClockStateInit(NeverSetsSystemClock, nullptr);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CTI, 1, 0);
  KerMessAddCtiTimestamp(&m);
  auto* first = static_cast<KER_T_TIME_STAMP*>(KerMessFindIe(m, CTI_IE_TIMESTAMP));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(KerIeHeader(first)->Len, 8);
  // The value is copied because the message keeps the field itself, and the later stamps are
  // compared with this one.
  KER_T_TIME_STAMP a = *first;
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  EXPECT_LE(a, now);

  // The clock moved back an hour (kept as an offset: the system clock is never set here): every
  // stamp is the previous one plus 1.
  KerClockAdjust(-36000000000LL);
  ASSERT_LT(KerClockOffset(), 0);
  KER_T_TIME_STAMP b = KerCtiTimestampNext();
  KER_T_TIME_STAMP c = KerCtiTimestampNext();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  KerClockStateFree();

  // Many threads at once never get the same stamp.
  std::vector<KER_T_TIME_STAMP> stamps[4];
  // Each thread fills a vector of its own, so the stamp function is the only thing they share and
  // no lock is needed here.
  std::vector<std::thread> threads;
  for (auto& s : stamps)
    threads.emplace_back([&s] {
      for (int i = 0; i < 5000; ++i) s.push_back(KerCtiTimestampNext());
    });
  for (auto& t : threads) t.join();
  std::vector<KER_T_TIME_STAMP> all;
  for (auto& s : stamps) {
    // Within one thread the stamps must rise strictly; this says nothing yet about equal stamps in
    // two threads.
    for (size_t i = 1; i < s.size(); ++i) ASSERT_GT(s[i], s[i - 1]);
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, equal stamps would stand side by side, so finding no such pair proves all 20000
  // different.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  KerMessRelease(m);
}

TEST(CtiFields, UuidTextsFlatInContainersAndForTheNode) {
  // Leading zeros have to survive in the text: 0x0a1b becomes 0A1B and the byte 0x06 becomes 06.
  // The last six bytes are printed in their order.
  KER_T_UUID uuid{0x0123abcd, 0x4ef0, 0x0a1b, 0xc2d3, {0xe4, 0xf5, 0x06, 0x17, 0x28, 0x39}};
  const char* expected = "0123ABCD-4EF0-0A1B-C2D3-E4F506172839";

  KerMess* m = KerMessNew(KER_MESS_GROUP_CTI, 1, 0);
  EXPECT_EQ(KerMessAddNodeId(&m), 0);  // no node identity yet: nothing appended
  EXPECT_EQ(m->Len, 0u);

  KerMessAddUuidText(&m, 777, &uuid);
  auto* text = static_cast<char*>(KerMessFindIe(m, 777));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(KerIeHeader(text)->Len, 37);
  EXPECT_STREQ(text, expected);

  // Inside an open container the container grows by the field's size.
  KerMsgCursor c;
  KerMsgCursorInit(&c, &m);
  void* container = KerMsgCursorOpen(&c, 900);
  int32_t before = KerIeHeader(container)->Len;
  KerMsgCursorAddUuidText(&c, 778, &uuid);
  // The container is looked up again after the append, so the check does not depend on it staying
  // at its old address.
  container = KerMessFindIe(m, 900);
  // The container's length counts the text with its padding, hence KerIePadded(37) and not 37.
  EXPECT_EQ(KerIeHeader(container)->Len, before + int32_t(KerIePadded(37)));
  auto* child = static_cast<char*>(KerIeFindChild(container, 778));
  ASSERT_NE(child, nullptr);
  EXPECT_STREQ(child, expected);
  KerMsgCursorClear(&c);

  EXPECT_EQ(KerMessAddNodeId(&m), 0) << "no node identity published yet";
  KER_T_UUID node;
  KerUuidCreate(&node);
  KerNodePublishUuid(&node);
  EXPECT_EQ(KerMessAddNodeId(&m), 1);
  auto* nodeText = static_cast<char*>(KerMessFindIe(m, CTI_IE_NODE_ID));
  ASSERT_NE(nodeText, nullptr);
  char want[KER_UUID_TEXT_LEN];
  // The expected text is made from the identity that the node reports, so this compares with what
  // was really published.
  KerUuidToText(KerNodeUuid(), want);
  EXPECT_STREQ(nodeText, want);
  EXPECT_EQ(strlen(nodeText), 36u);
  // The identity belongs to the process. Taking it back keeps the start of this test true when it
  // runs again, as it expects that no identity is known.
  KerNodePublishUuid(nullptr);
  KerMessRelease(m);
}

TEST(CtiFields, CauseMap) {
  // Several causes may share one result: an invalid and a disabled destination both count as
  // disabled, and both circuit causes give the same answer. Values outside the known range, here
  // -5 and 1000, fall to the general cause.
  struct Case {
    int32_t cp;
    CTI_E_CAUSE cti;
  } cases[] = {
      {CP_E_CAUSE_NORMAL_CALL_CLEARING, CTI_E_CAUSE_NORMAL},
      {CP_E_CAUSE_USER_BUSY, CTI_E_CAUSE_BUSY},
      {CP_E_CAUSE_USER_NOT_RESPONDING, CTI_E_CAUSE_NOT_RESPONDING},
      {CP_E_CAUSE_CALL_REJECT, CTI_E_CAUSE_REJECTED},
      {CP_E_CAUSE_UNSELECTED_USER_CLEARING, CTI_E_CAUSE_UNSELECTED},
      {CP_E_CAUSE_DESTINATION_UNKNOWN, CTI_E_CAUSE_UNKNOWN_DEST},
      {CP_E_CAUSE_DESTINATION_INVALID, CTI_E_CAUSE_DISABLED_DEST},
      {CP_E_CAUSE_DESTINATION_DISABLED, CTI_E_CAUSE_DISABLED_DEST},
      {CP_E_CAUSE_DESTINATION_INCOMPATIBLE, CTI_E_CAUSE_INCOMPATIBLE_DEST},
      {CP_E_CAUSE_DESTINATION_FORWARDED, CTI_E_CAUSE_FORWARDED},
      {CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL, CTI_E_CAUSE_NO_CIRCUIT},
      {CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE, CTI_E_CAUSE_NO_CIRCUIT},
      {CP_E_CAUSE_NETWORK_OUT_OF_ORDER, CTI_E_CAUSE_NETWORK_OUT_OF_ORDER},
      {CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING, CTI_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING},
      {CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE, CTI_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE},
      {CP_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP, CTI_E_CAUSE_FAKE_ALERTING_CALLER_HANGSUP},
      {CP_E_CAUSE_USER_IN_DND_MODE, CTI_E_CAUSE_OTHER},
      {CP_E_CAUSE_NONE, CTI_E_CAUSE_OTHER},
      {CP_E_CAUSE_ANY_OTHER, CTI_E_CAUSE_OTHER},
      {-5, CTI_E_CAUSE_OTHER},
      {1000, CTI_E_CAUSE_OTHER},
  };
  for (const Case& c : cases) {
    IE_S_CAUSE cause{};
    // The type is the same in all cases, so the result depends on the value alone.
    cause.Type = CP_E_CAUSE_TYPE_NONE;
    cause.Value = c.cp;
    EXPECT_EQ(KerCtiCauseMap(&cause), c.cti) << "cause " << c.cp;
  }
}

// ---- record packing ----

struct Rec {
  uint32_t id;       // 0
  uint32_t pad;      // 4
  const char* name;  // 8
  const char* note;  // 16
  // A block is described by the offset of its length. The pointer must lie exactly 8 bytes
  // further, here at 32, which is why padding separates the two.
  uint32_t blobLen;  // 24
  uint32_t pad2;     // 28
  const void* blob;  // 32
  uint16_t flags;    // 40
};                   // 48 bytes
static_assert(sizeof(Rec) == 48);
// The names and the length are found through these offsets, so moving a field of Rec means
// changing the numbers here as well.
const int32_t kTexts[] = {8, 16, -1};
const int32_t kBlocks[] = {24, -1};
const int32_t kNone[] = {-1};

TEST(RecordPack, SizesAndLayout) {
  // Fixed size 42 (not a multiple of 8) to show where rounding applies.
  KerRecordLayout layout{42, kTexts, kBlocks};
  Rec empty{};
  EXPECT_EQ(KerRecordPackedSize(&layout, &empty), 42u);  // nothing variable: not rounded

  Rec five{};
  five.name = "hello";
  // The fixed part is rounded from 42 to 48 once something follows it, and "hello" with its zero
  // needs 6 bytes, rounded to 8.
  EXPECT_EQ(KerRecordPackedSize(&layout, &five), 48u + 8u);
  Rec eight{};
  eight.note = "12345678";  // 9 bytes with the zero: two slots
  EXPECT_EQ(KerRecordPackedSize(&layout, &eight), 48u + 16u);

  const uint8_t bytes[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  Rec full{};
  full.id = 7;
  full.name = "hello";
  full.note = "a longer note";
  full.blobLen = sizeof bytes;
  full.blob = bytes;
  full.flags = 0x55;
  size_t need = KerRecordPackedSize(&layout, &full);
  // The texts need 6 and 14 bytes and the block 11, which rounds to 8, 16 and 16: 88 bytes in all.
  EXPECT_EQ(need, 48u + 8u + 16u + 16u);

  std::vector<uint8_t> buf(need, 0xEE);
  ASSERT_EQ(KerRecordPack(&layout, &full, buf.data(), buf.size()), 1);
  Rec copy;
  memcpy(&copy, buf.data(), sizeof copy);
  EXPECT_EQ(copy.id, 7u);
  EXPECT_EQ(copy.flags, 0x55);
  // The variable parts follow in the order of the lists, texts before blocks: 48, then 48 + 8 =
  // 56, then 56 + 16 = 72.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(copy.name), buf.data() + 48);
  EXPECT_STREQ(copy.name, "hello");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(copy.note), buf.data() + 56);
  EXPECT_STREQ(copy.note, "a longer note");
  // The data of the block ends at 72 + 11 = 83, so the length need - 6 = 82 used below is one byte
  // short of it.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(copy.blob), buf.data() + 72);
  EXPECT_EQ(memcmp(copy.blob, bytes, sizeof bytes), 0);

  // Too small by one byte, or shorter than the fixed part: refused.
  EXPECT_EQ(KerRecordPack(&layout, &full, buf.data(), need - 6), 0);
  // 41 is one byte less than the fixed size of 42.
  EXPECT_EQ(KerRecordPack(&layout, &full, buf.data(), 41), 0);
}

TEST(RecordPack, NullTextsAndEmptyBlocks) {
  KerRecordLayout layout{sizeof(Rec), kTexts, kBlocks};
  int stale = 0;
  Rec r{};
  r.note = "x";
  r.blobLen = 0;
  r.blob = &stale;  // a length of 0 leaves no pointer behind
  size_t need = KerRecordPackedSize(&layout, &r);
  // Only the note takes room: 2 bytes rounded to 8. The null name and the empty block add nothing.
  EXPECT_EQ(need, 48u + 8u);
  std::vector<uint8_t> buf(need);
  ASSERT_EQ(KerRecordPack(&layout, &r, buf.data(), buf.size()), 1);
  Rec copy;
  memcpy(&copy, buf.data(), sizeof copy);
  EXPECT_EQ(copy.name, nullptr);
  EXPECT_STREQ(copy.note, "x");
  EXPECT_EQ(copy.blob, nullptr);

  // A block that claims bytes it does not have is refused instead of read.
  Rec broken{};
  // The buffer of 256 bytes is ample, so only the missing bytes can cause the refusal.
  broken.blobLen = 4;
  std::vector<uint8_t> big(256);
  EXPECT_EQ(KerRecordPack(&layout, &broken, big.data(), big.size()), 0);

  // Offsets carry flags above their low 24 bits.
  const int32_t flagged[] = {int32_t(0x5000000 | 8), -1};
  KerRecordLayout withFlags{sizeof(Rec), flagged, kNone};
  Rec named{};
  named.name = "abc";
  // The low 24 bits give offset 8, the name; its 4 bytes round to 8 after the 48 of the record.
  EXPECT_EQ(KerRecordPackedSize(&withFlags, &named), 56u);
  ASSERT_EQ(KerRecordPack(&withFlags, &named, big.data(), 56), 1);
  memcpy(&copy, big.data(), sizeof copy);
  EXPECT_STREQ(copy.name, "abc");
}

// A plain 32-bit subtraction would get the extreme Ids wrong: INT32_MIN - INT32_MAX wraps round to
// 1, which has the sign of the opposite order.
TEST(AppResult, OrdersByTypeThenIdWithoutWrapping) {
  EXPECT_EQ(0, AppResultCompare(APP_E_RESULT_TYPE_NET, 10054, APP_E_RESULT_TYPE_NET, 10054));
  // The Type decides first, so the larger Id 99 on the left does not matter.
  EXPECT_LT(AppResultCompare(APP_E_RESULT_TYPE_GENERAL, 99, APP_E_RESULT_TYPE_NET, 1), 0);
  EXPECT_GT(AppResultCompare(APP_E_RESULT_TYPE_FS, 1, APP_E_RESULT_TYPE_FS, APP_E_RESULT_UNKNOWN), 0);
  // Ids far apart still compare the right way round.
  EXPECT_LT(AppResultCompare(APP_E_RESULT_TYPE_ERRNO, INT32_MIN, APP_E_RESULT_TYPE_ERRNO, INT32_MAX), 0);
  EXPECT_EQ(8u, sizeof(APP_S_RESULT));
}

}  // namespace
