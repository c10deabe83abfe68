// The data queue's read cursor and releases, and the acknowledgement ledger's slots.
#include "zrlib/bus/strm/StrmDataQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- ledger ----

struct LedgerStep {
  char op;  // 'i' AddIn, 'o' AddOut, 'a' Acked (expect), 'r' Reset (expect)
  uint32_t n;
  // Looked at only for 'a' and 'r': the bytes the call must hand back for upstream.
  uint32_t expect = 0;
};

struct LedgerCase {
  const char* name;
  std::vector<LedgerStep> steps;
};

TEST(StrmAckLedger, UpstreamIsReleasedOnlyAsDownstreamAcknowledges) {
  // The row "slots retire in order" runs like this: output 2 passes the first limit of 1 and
  // closes the slot with 10, then output 5 passes the limit of 4 and closes the slot with 20, so 7
  // lands in a third. Acknowledging 2 returns 10, 4 of the next 5 return nothing, and the last 1
  // returns 20 plus the 7 that has no output.
  const LedgerCase cases[] = {
      {"one slot needs its whole output acknowledged", {{'i', 100}, {'o', 100}, {'a', 99, 0}, {'a', 1, 100}}},
      {"input without output goes with the next acknowledgement", {{'i', 10}, {'a', 1, 10}}},
      {"slots retire in order",
       {{'i', 10}, {'o', 2}, {'i', 20}, {'o', 5}, {'i', 7}, {'a', 2, 10}, {'a', 4, 0}, {'a', 1, 27}}},
      {"reset returns what is owed", {{'i', 10}, {'o', 20}, {'i', 5}, {'r', 0, 15}, {'i', 3}, {'a', 0, 3}}},
      {"acknowledging beyond what was sent never returns more than was taken",
       {{'i', 50}, {'o', 10}, {'a', 1000, 50}, {'a', 1000, 0}, {'r', 0, 0}}},
  };
  for (const LedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    StrmAckLedger l;
    StrmAckLedgerInit(&l, nullptr, nullptr);
    // A second account kept beside the ledger. After each step Owed must equal taken minus
    // returned, whether or not the step released anything.
    uint32_t taken = 0, returned = 0;
    for (const LedgerStep& s : c.steps) {
      switch (s.op) {
        case 'i':
          StrmAckLedgerAddIn(&l, s.n);
          taken += s.n;
          break;
        case 'o':
          StrmAckLedgerAddOut(&l, s.n);
          break;
        case 'a': {
          uint32_t got = StrmAckLedgerAcked(&l, s.n);
          EXPECT_EQ(s.expect, got);
          returned += got;
          break;
        }
        case 'r': {
          // Reset returns everything owed, 10 + 5 = 15 in its row, and leaves a ledger that works
          // on: the next 3 bytes come back with the following acknowledgement.
          uint32_t got = StrmAckLedgerReset(&l);
          EXPECT_EQ(s.expect, got);
          returned += got;
          break;
        }
      }
      EXPECT_LE(returned, taken);
      EXPECT_EQ(taken - returned, l.Owed);
    }
  }
}

TEST(StrmAckLedger, SlotsGrowByTheShiftAndTheRingStopsAtEight) {
  StrmAckLedger l;
  StrmAckLedgerInit(&l, nullptr, nullptr);
  StrmAckLedgerAddIn(&l, 10);
  StrmAckLedgerAddOut(&l, 2);  // 2 > limit 1: the first slot closes
  EXPECT_EQ(l.Ring + 1, l.Current);
  EXPECT_EQ(4u, l.Limit);
  StrmAckLedgerAddIn(&l, 1);
  StrmAckLedgerAddOut(&l, 4);
  // 4 equals the limit and does not pass it, so the slot stays open; the next single byte makes 5
  // and closes it.
  EXPECT_EQ(l.Ring + 1, l.Current);
  StrmAckLedgerAddOut(&l, 1);
  EXPECT_EQ(l.Ring + 2, l.Current);

  StrmAckLedgerInit(&l, nullptr, nullptr);
  for (int i = 0; i < 12; ++i) {
    StrmAckLedgerAddIn(&l, 1);
    // Far above the limits, so each round closes its slot as long as there is another one to move
    // to.
    StrmAckLedgerAddOut(&l, 0x7FFFFFF);
  }
  EXPECT_EQ(l.Ring + 7, l.Current);  // full: the last slot keeps accumulating
  // Seven rounds fill one slot each and the remaining 12 - 7 = 5 share the eighth.
  EXPECT_EQ(5u, l.Current->In);
  EXPECT_EQ(12u, l.Owed);
  // 12 * 0x7FFFFFF is 1610612724 and still fits 32 bits, so the acknowledgement covers the whole
  // output and all 12 bytes come back.
  EXPECT_EQ(12u, StrmAckLedgerAcked(&l, 12u * 0x7FFFFFF));
}

TEST(StrmAckLedger, ConfigDerivesTheShiftFromTheWindow) {
  struct {
    uint32_t granularity, window, shift;
  } cases[] = {{1, 1, 1}, {1, 200, 1}, {1, 255, 1}, {1, 256, 1}, {1, 65536, 2}, {1, 1u << 24, 3}, {4096, 1u << 20, 1},
               {0, 100, 1}};
  // In these rows the shift follows window divided by granularity: 1 up to a ratio of 256, 2 at
  // 65536, 3 at 1 << 24. The row 4096 and 1 << 20 has a ratio of 256 and so gives 1. A granularity
  // of 0 is accepted and gives the smallest shift.
  for (auto c : cases) {
    StrmAckLedger l;
    StrmAckLedgerInit(&l, nullptr, nullptr);
    StrmAckLedgerConfig(&l, c.granularity, c.window);
    EXPECT_EQ(c.shift, l.Shift) << c.granularity << "/" << c.window;
    EXPECT_EQ(c.granularity, l.Limit);
  }
}

// ---- queue ----

// A DATA message whose segments hold the given texts.
KerMess* Data(const std::vector<std::string>& segments) {
  KerMess* m = StrmDataMessAlloc(256);
  // Starts from an empty payload and a count of 0, so an empty list yields a message without
  // segments.
  m->Len = 0;
  StrmDataCountSet(m, 0);
  if (segments.empty()) return m;
  CDRI_S_DATA_SEG* first = StrmDataSegAdd(&m, uint32_t(segments[0].size()));
  memcpy(StrmDataSegBytes(first), segments[0].data(), segments[0].size());
  StrmDataReader r;
  StrmDataReaderInit(&r, m);
  for (size_t i = 1; i < segments.size(); ++i) {
    CDRI_S_DATA_SEG* s = StrmDataReaderSegAppend(&r, uint32_t(segments[i].size()));
    memcpy(StrmDataSegBytes(s), segments[i].data(), segments[i].size());
  }
  // The reader holds the message from Init on, so it is taken back from the reader and not through
  // m.
  return StrmDataReaderDetach(&r);
}

struct Queue {
  StrmLock lock;
  StrmDataQueue q;
  StrmDataQueueAckOps ops{OnAck};
  std::vector<uint32_t> acks;
  bool ackedUnderLock = false;

  Queue() {
    StrmLockInit(&lock, 1);
    StrmDataQueueInit(&q, &lock);
    // The acknowledgement callback gets this pointer back, so a Queue must stay where it was
    // built.
    q.Owner = this;
    q.AckOps = &ops;
  }
  ~Queue() {
    // The queue works with this lock, so it is dropped before the lock is deleted.
    StrmDataQueueDrop(&q);
    StrmLockDelete(&lock);
  }
  static void OnAck(void* owner, uint32_t n) {
    auto* self = static_cast<Queue*>(owner);
    self->acks.push_back(n);
    // Stays set once any callback has run with the lock held, so a single check at the end of a
    // test covers all of them.
    self->ackedUnderLock |= self->lock.Nesting != 0;
  }
  void Push(const std::vector<std::string>& segments) { StrmDataQueuePush(&q, Data(segments)); }
  // Reads chunks of at most n bytes until total bytes are read (or nothing is left).
  std::string Read(uint32_t total, uint32_t n) {
    std::string out;
    while (out.size() < total) {
      uint8_t* data;
      // len goes in as the most bytes wanted and comes back as the length of the chunk, which ends
      // at the segment. Read(5, 3) on "0123", "4567" collects "012", "3" and "4".
      uint32_t len = std::min<uint32_t>(n, total - uint32_t(out.size()));
      KerMess* m = StrmDataQueueReadChunk(&q, &data, &len);
      if (!m) break;
      out.append(reinterpret_cast<char*>(data), len);
    }
    return out;
  }
  uint32_t AckTotal() const {
    uint32_t t = 0;
    for (uint32_t a : acks) t += a;
    return t;
  }
};

TEST(StrmDataQueue, ChunksFollowTheBytesAcrossSegmentsAndMessages) {
  Queue t;
  t.Push({"abcdefgh", "ij"});
  t.Push({"klm"});
  uint8_t* data;
  uint32_t len = 3;
  ASSERT_NE(nullptr, StrmDataQueueReadChunk(&t.q, &data, &len));
  EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(data), len));
  EXPECT_EQ("defgh", t.Read(5, 100));  // the rest of the segment only
  EXPECT_EQ("ijklm", t.Read(5, 100));
  EXPECT_EQ(0u, t.q.Unread);
  // Queued falls on release and Unread on reading: all 8 + 2 + 3 bytes are read but still held.
  EXPECT_EQ(13u, t.q.Queued);
  len = 10;
  EXPECT_EQ(nullptr, StrmDataQueueReadChunk(&t.q, &data, &len));
  EXPECT_EQ(0u, len);
  EXPECT_TRUE(t.acks.empty());  // reading releases nothing
}

TEST(StrmDataQueue, ReleasingHalfAMessageKeepsTheCursorOnTheRightByte) {
  Queue t;
  t.Push({"0123", "4567"});
  t.Push({"89"});
  EXPECT_EQ("01234", t.Read(5, 3));
  // Releases "0123" and the "4" of the second segment. The message stays because "567" is unread,
  // so the message count below is still 2.
  EXPECT_EQ(5u, StrmDataQueueReleaseRead(&t.q));
  EXPECT_EQ(5u, t.q.Queued);
  EXPECT_EQ(5u, t.q.Unread);
  EXPECT_EQ(2u, t.q.Messages.count);
  EXPECT_EQ("56789", t.Read(5, 100));
  EXPECT_EQ(5u, StrmDataQueueReleaseRead(&t.q));
  EXPECT_EQ(0u, t.q.Messages.count);
  EXPECT_EQ((std::vector<uint32_t>{5, 5}), t.acks);
  EXPECT_FALSE(t.ackedUnderLock);
}

TEST(StrmDataQueue, CursorMovesBackByBytesAndByMessages) {
  Queue t;
  t.Push({"abc", "def"});
  t.Push({"gh"});
  EXPECT_EQ("abcdefg", t.Read(7, 100));
  // 7 bytes were read, so the cursor goes back to offset 3, the "d", and 5 bytes are unread.
  EXPECT_EQ(4u, StrmDataQueueUnread(&t.q, 4));  // back into the first message
  EXPECT_EQ("defgh", t.Read(100, 100));
  EXPECT_EQ(2u, StrmDataQueueRewindMess(&t.q));  // everything read: the newest message again
  EXPECT_EQ("gh", t.Read(100, 100));
  EXPECT_EQ(1u, StrmDataQueueUnread(&t.q, 1));
  EXPECT_EQ(1u, StrmDataQueueRewindMess(&t.q));  // partly read: its read part
  EXPECT_EQ(2u, t.q.Unread);
  // Only "abcdef" has been read at this point, so a request for 100 moves the cursor by 6.
  EXPECT_EQ(6u, StrmDataQueueUnread(&t.q, 100));  // never past what was read
  EXPECT_EQ(8u, t.q.Unread);
  EXPECT_EQ(0u, StrmDataQueueReleaseRead(&t.q));
  KerMess* whole = StrmDataQueueReadMess(&t.q);
  ASSERT_NE(nullptr, whole);
  EXPECT_EQ(6u, StrmDataCount(whole));
  EXPECT_EQ(2u, t.q.Unread);
  // Limited to the 6 bytes already read; the unread "gh" stays for the next read.
  EXPECT_EQ(6u, StrmDataQueueSkip(&t.q, 100));
  EXPECT_EQ("gh", t.Read(100, 100));
}

TEST(StrmDataQueue, EmptyMessagesArePassedOnceAndNeverAcknowledged) {
  Queue t;
  t.Push({});
  t.Push({"xy"});
  uint8_t* data;
  uint32_t len = 10;
  KerMess* empty = StrmDataQueueReadChunk(&t.q, &data, &len);
  // A message with no bytes is still handed out, with length 0. A null return is what tells the
  // caller that nothing is left.
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, len);
  EXPECT_EQ("xy", t.Read(2, 10));

  Queue u;
  u.Push({});
  // The flush has no bytes to acknowledge, yet it must still bring MarkSeen up to the mark and
  // remove the message.
  u.q.Mark = 7;
  EXPECT_EQ(0u, StrmDataQueueFlush(&u.q));
  EXPECT_TRUE(u.acks.empty());
  EXPECT_EQ(7u, u.q.MarkSeen);
  EXPECT_EQ(0u, u.q.Messages.count);
}

TEST(StrmDataQueue, PopAndFlushFixTheCountersAndTheCursor) {
  Queue t;
  t.Push({"abcd"});
  t.Push({"ef"});
  t.Push({"g"});
  EXPECT_EQ("ab", t.Read(2, 100));
  KerMess* m = StrmDataQueuePop(&t.q);  // the message being read
  ASSERT_NE(nullptr, m);
  KerMessRelease(m);
  // Two of the four bytes had been read: Queued falls by the whole 4, from 7 to 3, but Unread only
  // by the 2 that were left, from 5 to 3.
  EXPECT_EQ(3u, t.q.Queued);
  EXPECT_EQ(3u, t.q.Unread);
  EXPECT_EQ(nullptr, t.q.Reader.Message);
  EXPECT_EQ("efg", t.Read(100, 100));
  // Puts the cursor back inside the last message, so the flush meets read and unread bytes
  // together; it returns and acknowledges all 3.
  StrmDataQueueUnread(&t.q, 1);
  t.q.Mark = 3;
  EXPECT_EQ(3u, StrmDataQueueFlush(&t.q));
  EXPECT_EQ(0u, t.q.Queued);
  EXPECT_EQ(0u, t.q.Unread);
  EXPECT_EQ(t.q.Mark, t.q.MarkSeen);
  EXPECT_EQ((std::vector<uint32_t>{4, 3}), t.acks);
  EXPECT_FALSE(t.ackedUnderLock);
}

TEST(StrmDataQueue, ReleaseMessagesGoesOneMessagePerRound) {
  Queue t;
  for (const char* s : {"aa", "bbb", "c"}) t.Push({s});
  t.Read(6, 100);
  // 2 + 3 bytes from the first two messages; the third was read as well but is beyond the limit of
  // 2 messages.
  EXPECT_EQ(5u, StrmDataQueueReleaseMessages(&t.q, 2));
  EXPECT_EQ(1u, t.q.Messages.count);
  EXPECT_EQ((std::vector<uint32_t>{5}), t.acks);  // one acknowledgement per operation
}

TEST(StrmDataQueue, AMalformedMessageCountsAsEmpty) {
  Queue t;
  KerMess* m = Data({"abcdef"});
  // The first segment starts after the 8 bytes of the field header. The offset is spoiled before
  // the push, because the queue's byte count already has to treat the message as empty.
  reinterpret_cast<CDRI_S_DATA_SEG*>(KerMessPayload(m) + 8)->Offset = 1000;  // beyond its field
  StrmDataQueuePush(&t.q, m);
  EXPECT_EQ(0u, t.q.Queued);
  uint8_t* data;
  uint32_t len = 10;
  // The message still reaches the reader once, with length 0, just like one that was empty from
  // the start.
  EXPECT_EQ(m, StrmDataQueueReadChunk(&t.q, &data, &len));
  EXPECT_EQ(0u, len);
}

}  // namespace
