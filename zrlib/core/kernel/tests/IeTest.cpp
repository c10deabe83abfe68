/*
 * Checks how typed elements (IEs) are laid out in a message and edited there, without a running
 * kernel. Each IE is an 8-byte header followed by data padded to a multiple of 8, and a container
 * is an IE whose data is a run of further IEs. Adding can move the whole message, so the add
 * functions take the address of the message pointer and of the container pointers and update them.
 * A cursor does the same work while remembering the containers it has entered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"

namespace {

TEST(KerIe, PaddedSizes) {
  // The padded size is the header plus the data rounded up to 8: 9 bytes give 8 + 16 = 24, and an
  // empty IE still takes 8.
  struct {
    uint32_t len, padded;
  } cases[] = {{0, 8}, {1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}};
  for (auto& c : cases) EXPECT_EQ(KerIePadded(c.len), c.padded) << c.len;
  KerMess* m = KerMessAlloc(0);
  for (auto& c : cases) KerMessAddIe(&m, nullptr, 40, c.len);
  uint32_t total = 0;
  for (auto& c : cases) total += c.padded;
  EXPECT_EQ(m->Len, total);
  KerMessRelease(m);
}

TEST(KerIe, FlatAddFindIgnoreAndStrings) {
  KerMess* m = KerMessAlloc(0);
  EXPECT_EQ(KerMessFirstIe(m), nullptr);
  // The returned length counts the terminator, 4 for "abc", while KerMessFindStr below reports 3
  // without it.
  EXPECT_EQ(KerMessAddStr(&m, 10, "abc"), 4u);
  EXPECT_EQ(m->Len, 16u);
  EXPECT_EQ(KerMessAddStr(&m, 10, nullptr), 0u);
  uint32_t v = 5;
  KerMessAddIe(&m, &v, 11, 4);
  KerMessAddStrSlice(&m, 10, KerStrSliceOf("xyz-tail", 3));
  EXPECT_EQ(KerMessCountIe(m, 10), 2u);
  KerStrSlice s;
  ASSERT_EQ(KerMessFindStr(m, 10, &s), 1);
  EXPECT_EQ(std::string(s.ptr, s.len), "abc");
  // Ignoring changes the type of the first match and leaves its bytes in place, so the next search
  // finds "xyz" while a plain walk still passes the ignored IE.
  EXPECT_EQ(KerMessIgnoreIe(m, 10), 1);
  ASSERT_EQ(KerMessFindStr(m, 10, &s), 1);
  EXPECT_EQ(std::string(s.ptr, s.len), "xyz");
  EXPECT_EQ(KerMessCountIe(m, IE_IGNORED), 1u);
  EXPECT_EQ(KerMessIgnoreIe(m, 99), 0);
  void* first = KerMessFirstIe(m);
  EXPECT_EQ(KerIeHeader(first)->Type, IE_IGNORED);
  void* second = KerMessNextIe(m, first);
  EXPECT_EQ(*static_cast<uint32_t*>(second), 5u);

  KerMessAddThreadHandleIe(&m, 77);
  EXPECT_TRUE(m->Flags & KER_MESS_F_THREAD_HANDLE_IE);
  void* last = KerMessAddIe(&m, "12345678", 12, 8);
  // The result is the 8 - 3 = 5 bytes given up. Both lengths pad to 16, which is what the drop
  // below takes off the message.
  EXPECT_EQ(KerMessSetLastIeLen(m, last, 3), 5);
  uint32_t lenBefore = m->Len;
  KerMessDropLastIe(m, last);
  EXPECT_EQ(m->Len, lenBefore - 16);
  KerMessRelease(m);
}

TEST(KerIe, ReferenceIsCopiedIntoTheReplyFirst) {
  KerMess* req = KerMessAlloc(64);
  const char ref[] = "opaque-ref";
  KerMessAddIe(&req, ref, IE_REFERENCE, sizeof ref);
  KerMessAddStr(&req, 10, "request");
  KerMess* reply = KerMessAlloc(0);
  KerMessAddIeCopy(&reply, KerMessFindIe(req, IE_REFERENCE));
  KerMessAddStr(&reply, 11, "answer");
  void* first = KerMessFirstIe(reply);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(KerIeHeader(first)->Type, IE_REFERENCE);
  EXPECT_EQ(memcmp(first, ref, sizeof ref), 0);
  EXPECT_EQ(KerMessAddIeCopy(&reply, nullptr), nullptr);
  KerMessRelease(req);
  KerMessRelease(reply);
}

TEST(KerIe, ContainersKeepTheirSlotsValidWhenTheMessageGrows) {
  KerMess* m = KerMessAlloc(0);
  void* outer = KerMessAddIe(&m, nullptr, 100, 0);
  KerMessAddChildIe(&m, &outer, "abcd", 1, 4);
  KerMessAddChildIe(&m, &outer, nullptr, 2, 12);
  // A container's Len sums the padded sizes of its children and leaves out its own header: 8 + 8
  // for "abcd" and 8 + 16 for the 12 bytes.
  EXPECT_EQ(KerIeHeader(outer)->Len, 16 + 24);
  void* inner = KerMessAddChildIe(&m, &outer, nullptr, 3, 0);
  // Enough appends to force several re-allocations.
  for (int i = 0; i < 200; ++i) {
    // An append may move the message, so outer and inner are passed by address to stay usable;
    // added is good only until the next append.
    void* added = KerMessAddGrandchildIe(&m, &outer, &inner, 4, 8);
    memcpy(added, &i, sizeof i);
  }
  EXPECT_GT(m->Capacity, 200u * 16);
  EXPECT_EQ(KerIeHeader(inner)->Len, 200 * 16);
  // The 40 bytes of the first two children, the inner header of 8 and 200 children of 16 make
  // 3248.
  EXPECT_EQ(KerIeHeader(outer)->Len, 40 + 8 + 200 * 16);
  EXPECT_EQ(uint32_t(KerIeHeader(outer)->Len) + 8, m->Len);
  EXPECT_EQ(memcmp(KerIeFindChild(outer, 1), "abcd", 4), 0);
  int n = 0;
  for (void* c = KerIeFirstChild(inner); c; c = KerIeNextChild(inner, c))
    EXPECT_EQ(*static_cast<int*>(c), n++);
  EXPECT_EQ(n, 200);
  KerMessAddGrandchildStrSlice(&m, &outer, &inner, 5, KerStrSliceOfStr("last"));
  KerStrSlice s;
  ASSERT_EQ(KerIeFindChildStr(inner, 5, &s), 1);
  EXPECT_EQ(std::string(s.ptr, s.len), "last");
  void* lastChild = KerIeFindChild(inner, 5);
  uint32_t before = m->Len;
  KerMessDropLastGrandchildIe(m, outer, inner, lastChild);
  EXPECT_EQ(m->Len, before - 16);
  EXPECT_EQ(KerIeHeader(inner)->Len, 200 * 16);
  KerMessRelease(m);
}

TEST(KerIe, StateCounterAndStoredIes) {
  KerMess* m = KerMessAlloc(0);
  // The value is read at once, as the next add may move the message and leave the returned pointer
  // stale.
  uint32_t a = *static_cast<uint32_t*>(KerMessAddStateCounter(&m));
  uint32_t b = *static_cast<uint32_t*>(KerMessAddStateCounter(&m));
  EXPECT_EQ(b, (a + 1) & 0x1FFFFFFF);
  EXPECT_EQ(*static_cast<uint32_t*>(KerMessFindStateCounter(m)), a);

  KerStoredIe st;
  KerStoredIeClear(&st);
  EXPECT_EQ(KerMessAddStoredIe(&m, &st), nullptr);
  EXPECT_EQ(KerStoredIeDup(&st), nullptr);
  char data[] = "kept";
  st = KerStoredIe{42, sizeof data, data};
  void* added = KerMessAddStoredIe(&m, &st);
  ASSERT_NE(added, nullptr);
  void* dup = KerIeDup(added);
  EXPECT_EQ(KerIeHeader(dup)->Type, 42);
  EXPECT_STREQ(static_cast<char*>(dup), "kept");
  KerIeFree(dup);
  void* heap = KerStoredIeDup(&st);
  EXPECT_EQ(KerIeHeader(heap)->Len, int32_t(sizeof data));
  KerIeFree(heap);

  // A slot holds one copy at a time; replacing it with its own copy keeps the field, null clears.
  void* slot = nullptr;
  KerIeCloneReplace(&slot, added);
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(slot, added);
  // The slot is source and target at once, so the new copy has to exist before the old one is
  // freed.
  KerIeCloneReplace(&slot, slot);
  EXPECT_EQ(KerIeHeader(slot)->Type, 42);
  EXPECT_STREQ(static_cast<char*>(slot), "kept");
  KerIeCloneReplace(&slot, nullptr);
  EXPECT_EQ(slot, nullptr);
  KerMessRelease(m);
}

TEST(KerMsgCursor, WalksEntersEditsAndLeaves) {
  KerMess* m = KerMessAlloc(0);
  KerMsgCursor c;
  KerMsgCursorInit(&c, &m);
  KerMsgCursorAddStr(&c, "top", 1);
  KerMsgCursorOpen(&c, 50);  // [50: ...]
  KerMsgCursorAddStr(&c, "a", 2);
  KerMsgCursorOpen(&c, 51);  // [50: a [51: ...]]
  KerMsgCursorAdd(&c, "xy", 3, 2);
  EXPECT_EQ(c.depth, 2u);
  KerMsgCursorLeave(&c, 1);
  KerMsgCursorAddStr(&c, "b", 4);  // after the inner container, inside the outer one
  KerMsgCursorLeave(&c, 0);
  EXPECT_EQ(c.depth, 0u);
  KerMsgCursorAddStr(&c, "end", 5);

  // Layout: [1 "top"] [50 [2 "a"] [51 [3 xy]] [4 "b"]] [5 "end"]
  void* outer = KerMessFindIe(m, 50);
  ASSERT_NE(outer, nullptr);
  // "a" takes 16, the inner container 8 + 16 and "b" 16, so the outer length is 56.
  EXPECT_EQ(KerIeHeader(outer)->Len, 16 + 24 + 16);
  EXPECT_EQ(m->Len, 16u + 8 + 56 + 16);
  EXPECT_NE(KerIeFindChild(outer, 4), nullptr);

  // Insert into the inner container from a fresh cursor: every enclosing length grows.
  KerMsgCursor d;
  KerMsgCursorInit(&d, &m);
  ASSERT_NE(KerMsgCursorEnter(&d, 50), nullptr);
  ASSERT_NE(KerMsgCursorEnter(&d, 51), nullptr);
  void* big = KerMsgCursorAdd(&d, nullptr, 6, 300);  // grows the message
  // The fill would overwrite "end" if the tail had not been moved by the full 312 bytes.
  memset(big, 0xAB, 300);
  outer = KerMessFindIe(m, 50);
  EXPECT_EQ(KerIeHeader(outer)->Len, 16 + (24 + 8 + 304) + 16);
  KerStrSlice s;
  ASSERT_EQ(KerMessFindStr(m, 5, &s), 1);
  EXPECT_EQ(std::string(s.ptr, s.len), "end");

  // Resizing within the same padded size moves nothing; a larger size shifts the tail.
  void* xy = KerMsgCursorFind(&d, 3);
  uint32_t before = m->Len;
  KerMsgCursorResize(&d, xy, 7);
  EXPECT_EQ(m->Len, before);
  // The IE grows from 16 to 24 bytes, as 9 bytes of data need two units of 8.
  KerMsgCursorResize(&d, KerMsgCursorFind(&d, 3), 9);
  EXPECT_EQ(m->Len, before + 8);
  ASSERT_EQ(KerMessFindStr(m, 5, &s), 1);
  EXPECT_EQ(std::string(s.ptr, s.len), "end");
  KerMsgCursorRemove(&d, KerMsgCursorFind(&d, 6));
  EXPECT_EQ(m->Len, before + 8 - 312);

  KerMsgCursorRemoveContainer(&d);  // removes [51 ...]
  EXPECT_EQ(d.depth, 1u);
  EXPECT_EQ(KerMsgCursorFind(&d, 51), nullptr);
  EXPECT_NE(KerMsgCursorFind(&d, 4), nullptr);
  EXPECT_EQ(KerIeHeader(KerMsgCursorContainer(&d))->Len, 16 + 16);
  // Leaving more levels than were entered ends at the top level, where there is no container.
  KerMsgCursorLeave(&d, 5);
  EXPECT_EQ(KerMsgCursorContainer(&d), nullptr);
  // At the top level the room is what the capacity leaves after the used bytes and the header of
  // the next IE.
  EXPECT_EQ(KerMsgCursorRoom(&d), int32_t(m->Capacity) - int32_t(m->Len) - 8);

  // A walk over the top level with FindNext.
  std::vector<int32_t> ids;
  for (void* ie = KerMsgCursorFirst(&d); ie; ie = KerMsgCursorNext(&d)) ids.push_back(KerIeHeader(ie)->Type);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 50, 5}));
  KerMessRelease(m);
}

// Tells the checker which types to descend into; an IE of another type is taken as plain data.
int IsContainer(int32_t id) {
  return id >= 50;
}

TEST(KerIe, ReceivedPayloadsAreCheckedBeforeTheyAreWalked) {
  KerMess* m = KerMessAlloc(0);
  KerMsgCursor c;
  KerMsgCursorInit(&c, &m);
  KerMsgCursorOpen(&c, 50);
  KerMsgCursorOpen(&c, 51);
  KerMsgCursorAddStr(&c, "deep", 1);
  EXPECT_EQ(KerMessCheckIes(m, 8, IsContainer), 1);
  EXPECT_EQ(KerMessCheckIes(m, 1, IsContainer), 0);  // nesting beyond the limit
  auto* inner = static_cast<TIEHeader*>(static_cast<void*>(KerMessPayload(m) + 8));
  inner->Len = -8;
  EXPECT_EQ(KerMessCheckIes(m, 8, IsContainer), 0);
  inner->Len = 4096;  // beyond its container
  EXPECT_EQ(KerMessCheckIes(m, 8, IsContainer), 0);
  // The true length is put back, 8 + 8 for "deep", so that only the message length is wrong in the
  // next check.
  inner->Len = 16;
  m->Len = m->Capacity + 8;  // beyond the message
  EXPECT_EQ(KerMessCheckIes(m, 8, IsContainer), 0);
  m->Len = 0;
  EXPECT_EQ(KerMessCheckIes(m, 8, nullptr), 1);
  KerMessRelease(m);
}

}  // namespace
