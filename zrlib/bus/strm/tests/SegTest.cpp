// Data messages: chain order apart from payload order, removal, the fifteen-segment limit, reading
// past the end, flattening, growth, and the checks that keep a malformed chain from being walked.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "zrlib/bus/strm/Strm.h"

namespace {

// Exercises data messages whose segments are linked by ids, so that the reading order may differ
// from the order in the payload. Reader builds such chains and frees them at the end of a test,
// while Peek and Walk read the bytes back by two separate routes without consuming them. The tests
// check lengths, contents and links after edits, and compare random edits with a plain string.
// RawData overwrites the segment heads by hand to show that broken chains are turned away at every
// entry point tried.
struct Reader {
  StrmDataReader r{};
  // The reader takes over the reference to the new message and gives it up in StrmDataReaderFree,
  // so nothing here releases the message itself.
  Reader() { StrmDataReaderInit(&r, StrmDataMessAlloc(64)); }
  ~Reader() { StrmDataReaderFree(&r); }
  void Append(const std::string& s) { Fill(StrmDataReaderSegAppend(&r, uint32_t(s.size())), s); }
  void Prepend(const std::string& s) { Fill(StrmDataReaderSegPrepend(&r, uint32_t(s.size())), s); }
  // Must return void for the assertion to compile. A refused segment ends Fill before the copy, so
  // nothing is written through null.
  static void Fill(CDRI_S_DATA_SEG* seg, const std::string& s) {
    ASSERT_NE(nullptr, seg);
    memcpy(StrmDataSegBytes(seg), s.data(), s.size());
  }
  // Ask again after each edit: the message starts with room for 64 bytes, and growing it may put
  // another message in the reader.
  KerMess* m() { return r.Message; }
};

// Sized by the chain's length, then cut to what was really copied, so a short copy shows up as a
// shorter string.
std::string Peek(KerMess* m) {
  std::string out(StrmDataMessLen(m), '\0');
  out.resize(StrmDataPeek(m, out.data(), uint32_t(out.size())));
  return out;
}

std::string Walk(KerMess* m) {
  std::string out;
  StrmDataForEach(
      m, [](void* user, uint8_t* data, uint32_t n) { static_cast<std::string*>(user)->append((char*)data, n); },
      &out);
  return out;
}

// The payload holds "world", "hello ", "!" while the chain starts at "hello ". Reading 7 bytes
// uses up that segment and one byte of "world", leaving "orld!" with a count of 5.
TEST(StrmDataSeg, PrependedBytesComeFirstAlthoughTheyLieLast) {
  Reader x;
  x.Append("world");
  x.Prepend("hello ");
  x.Append("!");
  EXPECT_EQ(12u, StrmDataCount(x.m()));
  EXPECT_EQ("hello world!", Peek(x.m()));
  EXPECT_EQ("hello world!", Walk(x.m()));
  char buf[8] = {};
  EXPECT_EQ(7u, StrmDataRead(x.m(), buf, 7));
  EXPECT_EQ("hello w", std::string(buf, 7));
  EXPECT_EQ("orld!", Peek(x.m()));
  EXPECT_EQ(5u, StrmDataCount(x.m()));
}

TEST(StrmDataSeg, ARemovedSegmentStaysInThePayloadButCountsNowhere) {
  Reader x;
  x.Append("abc");
  x.Append("def");
  uint32_t len = x.m()->Len;
  StrmDataReaderSegRemove(&x.r, StrmDataReaderFirst(&x.r));
  // Removal takes the segment out of the chain but does not compact the payload, so Len stays
  // while the data length drops from 6 to 3.
  EXPECT_EQ(len, x.m()->Len);
  EXPECT_EQ(3u, StrmDataMessLen(x.m()));
  EXPECT_EQ(3u, StrmDataReaderTotal(&x.r));
  StrmDataReader again;
  // Two readers now share the message and each gives up a reference when freed, hence the extra
  // one.
  KerMessAddRef(x.m());
  ASSERT_EQ(1, StrmDataReaderInit(&again, x.m()));
  // A fresh reader marks the ids of live segments only. Counting bits avoids relying on which id
  // the survivor has.
  EXPECT_EQ(1, __builtin_popcount(again.UsedIds));
  EXPECT_EQ("def", Peek(again.Message));
  StrmDataReaderFree(&again);
  // Removing the last one leaves an empty chain; removing a dead one does nothing.
  CDRI_S_DATA_SEG* last = StrmDataReaderFirst(&x.r);
  StrmDataReaderSegRemove(&x.r, last);
  StrmDataReaderSegRemove(&x.r, last);
  EXPECT_EQ(0u, x.r.First);
  EXPECT_EQ(0u, x.r.Last);
  EXPECT_EQ(0u, StrmDataMessLen(x.m()));
}

TEST(StrmDataSeg, TheSixteenthSegmentIsRefusedAndChangesNothing) {
  Reader x;
  for (int i = 0; i < 15; ++i) x.Append(std::string(1, char('a' + i)));
  uint32_t len = x.m()->Len;
  // Both ends are tried, and the unchanged Len shows that a refusal leaves no half-added field
  // behind.
  EXPECT_EQ(nullptr, StrmDataReaderSegAppend(&x.r, 4));
  EXPECT_EQ(nullptr, StrmDataReaderSegPrepend(&x.r, 4));
  EXPECT_EQ(len, x.m()->Len);
  EXPECT_EQ("abcdefghijklmno", Peek(x.m()));
}

TEST(StrmDataSeg, ReadingMoreThanThereIsConsumesEverything) {
  Reader x;
  x.Append("12345");
  x.Prepend("0");
  char buf[64];
  // The 64-byte buffer is larger than the chain, so the result is the 6 bytes present, drawn from
  // both segments.
  EXPECT_EQ(6u, StrmDataRead(x.m(), buf, sizeof buf));
  EXPECT_EQ(0u, StrmDataCount(x.m()));
  EXPECT_EQ(0u, StrmDataMessLen(x.m()));
  EXPECT_EQ(0u, StrmDataRead(x.m(), buf, 0));
}

TEST(StrmDataSeg, FlattenCopiesTheChainInOrderAndDropsOtherFields) {
  StrmDataReader r;
  KerMess* m = StrmDataMessAlloc(64);
  CDRI3_S_POINTER ptr{CDRI_E_POINTER_METHOD_BEGIN, 0, 7, 3, 0};
  KerMessAddIe(&m, &ptr, CDRI3_IE_POINTER, sizeof ptr);
  // The reader starts after the pointer field is added, because KerMessAddIe may replace m and the
  // reader must hold the final message.
  StrmDataReaderInit(&r, m);
  Reader::Fill(StrmDataReaderSegAppend(&r, 3), "tai");
  Reader::Fill(StrmDataReaderSegPrepend(&r, 4), "head");
  CDRI_S_DATA_SEG* seg = StrmDataReaderFlatten(&r);
  ASSERT_NE(nullptr, seg);
  // Flattening keeps the data and the message id but not the pointer field, so a caller that needs
  // other fields must read them first.
  EXPECT_EQ(nullptr, KerMessFindIe(r.Message, CDRI3_IE_POINTER));
  EXPECT_EQ(KER_MESS_ENUM_CDRI3_XFER_DATA, r.Message->Id);
  EXPECT_EQ("headtai", std::string((char*)StrmDataSegBytes(seg), StrmDataSegValid(seg)));
  EXPECT_EQ(seg, StrmDataReaderFlatten(&r));  // one segment: itself
  StrmDataReaderFree(&r);
}

TEST(StrmDataSeg, ReserveGrowsOnlyWhatIsMissingAndKeepsTheCount) {
  KerMess* m = StrmDataMessAlloc(32);
  CDRI_S_DATA_SEG* seg = StrmDataSegAdd(&m, 4);
  memcpy(StrmDataSegBytes(seg), "abcd", 4);
  uint32_t len = m->Len;
  // The segment already has 4 bytes, so reserving 4 returns the same place and leaves Len alone.
  // The size is a total, not an addition.
  EXPECT_EQ(StrmDataSegBytes(seg), StrmDataSegReserve(&m, &seg, 4));
  EXPECT_EQ(len, m->Len);
  // Both m and seg are passed by address because each may change; pointers taken earlier must not
  // be used afterwards.
  uint8_t* data = StrmDataSegReserve(&m, &seg, 4000);  // past the capacity: the message moves
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(0, memcmp(data, "abcd", 4));
  EXPECT_EQ(4000u, StrmDataCount(m));
  EXPECT_EQ(4000u, StrmDataMessLen(m));
  // Shortening from 4000 to 10 must update the stored count and the chain's length together; the
  // two checks below read them separately.
  StrmDataSegSetLen(m, seg, 10);
  EXPECT_EQ(10u, StrmDataCount(m));
  EXPECT_EQ(10u, StrmDataMessLen(m));
  KerMessRelease(m);
}

// Random splits, prepends and appends keep the bytes in chain order.
TEST(StrmDataSeg, RandomEditsKeepTheBytesInChainOrder) {
  // A fixed seed repeats the same edits on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Reader x;
    std::string expect;
    // Between 1 and 15 segments, which keeps each round within the limit even if no bytes are
    // skipped.
    int segs = 1 + int(rng() % 15);
    for (int i = 0; i < segs; ++i) {
      std::string s(1 + rng() % 300, '\0');
      for (char& c : s) c = char('a' + rng() % 26);
      if (rng() % 2) {
        x.Append(s);
        expect += s;
      } else {
        x.Prepend(s);
        expect = s + expect;
      }
      if (rng() % 4 == 0) {
        // The added 1 lets k reach the full size: with 5 bytes left, k is 0 to 5. Later edits thus
        // also start from a chain that was read to its end.
        uint32_t k = uint32_t(rng() % (expect.size() + 1));
        EXPECT_EQ(k, StrmDataReaderSkip(&x.r, k));
        expect.erase(0, k);
      }
    }
    ASSERT_EQ(expect.size(), StrmDataMessLen(x.m()));
    ASSERT_EQ(expect, Peek(x.m()));
  }
}

// A message built by hand, segment heads as given, for the checks of received data.
KerMess* RawData(std::initializer_list<std::pair<CDRI_S_DATA_SEG, uint32_t>> segs) {
  // The heads are written after StrmDataSegAdd and replace the links it made. area is the room for
  // bytes in the segment, so it can disagree with the head's offset.
  KerMess* m = StrmDataMessAlloc(512);
  for (auto& [head, area] : segs) {
    CDRI_S_DATA_SEG* s = StrmDataSegAdd(&m, area);
    *s = head;
  }
  return m;
}

TEST(StrmDataSeg, MalformedChainsAreRefusedBeforeTheyAreWalked) {
  constexpr uint8_t N = STRM_SEG_NONE;
  // Heads give offset, id, prev, next, then a last value of 0. In the loop case 0 leads to 1, 1 to
  // 2 and 2 back to 1, so an unchecked walk would not end. In the case without a first segment,
  // both name the other as prev.
  struct Case {
    const char* name;
    KerMess* m;
  } cases[] = {
      {"offset past the field", RawData({{{9, 0, N, N, 0}, 8}})},
      {"id above 15", RawData({{{0, 16, N, N, 0}, 8}})},
      {"next above 15", RawData({{{0, 0, N, 20, 0}, 8}})},
      {"same id twice", RawData({{{0, 1, N, N, 0}, 4}, {{0, 1, N, N, 0}, 4}})},
      {"two first segments", RawData({{{0, 0, N, N, 0}, 4}, {{0, 1, N, N, 0}, 4}})},
      {"a loop", RawData({{{0, 0, N, 1, 0}, 4}, {{0, 1, 0, 2, 0}, 4}, {{0, 2, 1, 1, 0}, 4}})},
      {"no first segment", RawData({{{0, 0, 1, 1, 0}, 4}, {{0, 1, 0, 0, 0}, 4}})},
      {"a next that is not live", RawData({{{0, 0, N, 3, 0}, 4}})},
      {"a prev that does not match", RawData({{{0, 0, N, 1, 0}, 4}, {{0, 1, 2, N, 0}, 4}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, StrmDataMessCheck(c.m));
    // The length, read and reader calls each refuse the chain themselves, without relying on the
    // caller to have run the check.
    EXPECT_EQ(0u, StrmDataMessLen(c.m));
    char buf[64];
    EXPECT_EQ(0u, StrmDataRead(c.m, buf, sizeof buf));
    StrmDataReader r;
    EXPECT_EQ(0, StrmDataReaderInit(&r, c.m));
    EXPECT_EQ(nullptr, StrmDataReaderFirst(&r));
    // A reader whose start failed still holds the message, so it must be freed; the cases have no
    // other release.
    StrmDataReaderFree(&r);
  }
  // A field shorter than a segment head, and one that claims more than the payload holds.
  KerMess* shortHead = StrmDataMessAlloc(64);
  KerMessAddIe(&shortHead, "abc", CDRI3_IE_DATA, 3);
  EXPECT_EQ(0, StrmDataMessCheck(shortHead));
  KerMess* overrun = RawData({{{0, 0, N, N, 0}, 8}});
  // The second 32-bit word of the payload is the first field's length. 4096 goes beyond the 512
  // bytes asked for, while Len stays as it was.
  reinterpret_cast<uint32_t*>(KerMessPayload(overrun))[1] = 4096;
  EXPECT_EQ(0, StrmDataMessCheck(overrun));
  KerMessRelease(shortHead);
  KerMessRelease(overrun);
}

}  // namespace
