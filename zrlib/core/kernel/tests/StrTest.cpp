/*
 * Checks text slices, number parsing and formatting, decoding and a bit set by comparing results
 * with values worked out by hand. Slice cases usually wrap a literal with S, call a function at a
 * start position, then compare the returned position and the output slice, which Str turns into a
 * std::string. Failure has no single form: a search that finds nothing gives the slice length,
 * while slice number parsers and table lookups give -1. The tests share no state, so they can run
 * in any order.
 */
#include "zrlib/core/kernel/KerStr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

KerStrSlice S(const char* t) {
  return KerStrSliceOfStr(t);
}
// The length bounds the copy, so a slice ending inside its text, such as "key" in "key=value;x",
// needs no terminator.
std::string Str(KerStrSlice s) {
  return std::string(s.ptr, s.len);
}

TEST(KerCharClass, EntriesAreTheUnionOfTheirClasses) {
  // Masks combine class bits: 'e' (0xC8) and '7' (0xE0) share 0x80 and 0x40 but differ in 0x08 and
  // 0x20.
  struct {
    char c;
    uint32_t mask;
  } cases[] = {{'\t', 0x5},       {'\n', 0x3}, {'e', 0xC8}, {'7', 0xE0},  {'+', 0x1080},
               {',', 0x800080},   {'%', 0},    {'^', 0},    {'`', 0},     {'|', 0},
               {'~', 0x40000000}, {'G', 0x10}, {' ', 0x4},  {'\x7f', 0x1}};
  // The cast keeps the table index non-negative where char is signed.
  for (auto& c : cases) EXPECT_EQ(KerCharClass[static_cast<unsigned char>(c.c)], c.mask) << int(c.c);
  EXPECT_EQ(KerCharIs(0xC3, 0xFFFFFFFF), 0);  // bytes above 127 are in no class
}

TEST(KerStrSlice, TrimSplitTokenAndFind) {
  KerStrSlice s = S(" a b\t");
  KerStrSliceTrim(&s, KER_CC_BLANK);
  EXPECT_EQ(Str(s), "a b");

  KerStrSlice text = S("key=value;x");
  KerStrSlice out;
  EXPECT_EQ(KerStrSliceTokenChar(text, 0, '=', &out), 3u);
  EXPECT_EQ(Str(out), "key");
  EXPECT_EQ(KerStrSliceTokenChar(text, 4, '#', &out), text.len);  // absent: empty at the end
  EXPECT_EQ(out.len, 0u);
  EXPECT_EQ(out.ptr, text.ptr + text.len);
  EXPECT_EQ(KerStrSliceSplitChar(text, 4, '#', &out), text.len);  // absent: up to the end
  EXPECT_EQ(Str(out), "value;x");
  EXPECT_EQ(KerStrSliceSplitClass(text, 4, KER_CC_SEMICOLON, &out), 9u);
  EXPECT_EQ(Str(out), "value");
  // A mask of several classes stops at whichever comes first, here '=' at 3 before ';' at 9.
  EXPECT_EQ(KerStrSliceTokenClass(text, 0, KER_CC_EQUALS | KER_CC_SEMICOLON, &out), 3u);

  // An empty needle matches at the start position itself, while a start past the end gives the
  // length.
  EXPECT_EQ(KerStrSliceFind(text, 2, S("")), 2u);
  EXPECT_EQ(KerStrSliceFind(text, 0, S("val")), 4u);
  EXPECT_EQ(KerStrSliceFind(text, 0, S("VAL")), text.len);
  EXPECT_EQ(KerStrSliceFindI(text, 0, S("VAL")), 4u);
  EXPECT_EQ(KerStrSliceFind(text, 50, S("x")), text.len);
  EXPECT_EQ(KerStrSliceMatchAtI(text, 4, "VALUE", -1), 1);
  EXPECT_EQ(KerStrSliceMatchAtI(text, 8, "xyz", -1), 0);

  KerStrSliceTail(text, 100, &out);
  EXPECT_EQ(out.len, 0u);
  KerStrSlice t = S("abcdef");
  // Skipping 2 leaves "cdef" and dropping 1 leaves "cde"; the later counts of 10 exceed the length
  // and are clamped.
  KerStrSliceSkip(&t, 2);
  KerStrSliceDropTail(&t, 1);
  EXPECT_EQ(Str(t), "cde");
  KerStrSliceTruncate(&t, 10);
  EXPECT_EQ(Str(t), "cde");
  KerStrSliceSkip(&t, 10);
  EXPECT_EQ(t.len, 0u);
}

TEST(KerStrSlice, QuotedAndHttpTokens) {
  KerStrSlice s = S(R"(x "a\"b" y)");
  KerStrSlice out;
  // The closing quote is at 7, so the result 8 is the position just after it; the escaped quote at
  // 5 does not end the text, and its backslash stays in the output.
  EXPECT_EQ(KerStrSliceQuoted(s, 0, &out), 8u);
  EXPECT_EQ(Str(out), R"(a\"b)");
  EXPECT_EQ(KerStrSliceQuoted(S("\"open"), 0, &out), 5u);
  EXPECT_EQ(out.len, 0u);

  KerStrSlice h = S("Digest realm= \t abc, nonce");
  // '=' is at 12, the blanks after it are skipped, and the value runs from 16 to the comma at 19.
  EXPECT_EQ(KerStrSliceHttpToken(h, 0, '=', &out), 19u);
  EXPECT_EQ(Str(out), "abc");
  EXPECT_EQ(KerStrSliceHttpToken(h, 0, '#', &out), h.len);
  EXPECT_EQ(out.len, 0u);
}

TEST(KerStrSlice, CompareAndBinarySearch) {
  EXPECT_EQ(KerStrSliceCompareI(S("abc"), S("ABC")), 0);
  EXPECT_EQ(KerStrSliceCompareI(S("abcd"), S("ABC")), 1);
  EXPECT_EQ(KerStrSliceCompareI(S(""), S("")), 0);
  EXPECT_EQ(KerStrSliceCompareStr(S("abc"), "abd"), -1);
  EXPECT_EQ(KerStrSliceCompareStr(S(""), nullptr), 0);

  // The search gets only a base, a count and a record size, so the name must be the first member
  // and the records sorted without regard to case.
  struct Rec {
    KerStrSlice name;
    int v;
  } recs[] = {{S("Accept"), 1}, {S("accept-encoding"), 2}, {S("Content-Length"), 3}, {S("Via"), 4}};
  EXPECT_EQ(KerStrSliceBsearchI(S("CONTENT-LENGTH"), recs, 4, sizeof(Rec)), 2);
  EXPECT_EQ(KerStrSliceBsearchI(S("accept"), recs, 4, sizeof(Rec)), 0);
  EXPECT_EQ(KerStrSliceBsearchI(S("Accept-Encoding"), recs, 4, sizeof(Rec)), 1);
  EXPECT_EQ(KerStrSliceBsearchI(S("Date"), recs, 4, sizeof(Rec)), -1);

  struct Named {
    const char* name;
    int v;
  } names[] = {{"alpha", 0}, {"Beta", 1}, {"gamma", 2}};
  EXPECT_EQ(KerStrBsearchI("BETA", names, 3, sizeof(Named)), 1);
  EXPECT_EQ(KerStrBsearchI("delta", names, 3, sizeof(Named)), -1);
}

TEST(KerStrSlice, OwnedCopyAndCopyOut) {
  KerStrSlice owned{0, nullptr};
  KerStrSliceSetCopy(&owned, "hello", -1);
  EXPECT_STREQ(owned.ptr, "hello");
  // The source lies inside the buffer being replaced, so its text must survive until it has been
  // copied.
  KerStrSliceSetCopy(&owned, owned.ptr + 1, 3);  // shorter, from its own buffer
  EXPECT_STREQ(owned.ptr, "ell");
  char buf[3];
  // The buffer holds two characters and the terminator, yet the result is 3, so it is not the
  // length of the text written.
  EXPECT_EQ(KerStrSliceCopyOut(owned, buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "el");
  EXPECT_EQ(KerStrSliceCopyOut(owned, buf, 0), 0u);
  KerStrSliceSetCopy(&owned, "x", 0);
  EXPECT_EQ(owned.ptr, nullptr);
  EXPECT_EQ(owned.len, 0u);
}

TEST(KerStrParse, SignedAndUnsignedRanges) {
  struct {
    const char* text;
    bool ok;
    int32_t value;
  } ints[] = {{"-2147483648", true, INT32_MIN},
              {"+5", true, 5},
              {"2147483647", true, INT32_MAX},
              {"2147483648", false, 0},
              {"-", false, 0},
              {"", false, 0},
              {"12a", false, 0},
              {"1\xb2", false, 0},
              {"-2147483649", false, 0}};
  for (auto& c : ints) {
    int32_t v = 0;
    // A non-negative result means success; the value is compared only then.
    int64_t r = KerStrSliceParseInt(S(c.text), 0, &v);
    EXPECT_EQ(r >= 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uint64_t u64;
  EXPECT_GE(KerStrSliceParseUint64(S("18446744073709551615"), 0, &u64), 0);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(KerStrSliceParseUint64(S("18446744073709551616"), 0, &u64), -1);
  EXPECT_EQ(KerStrSliceParseUint64(S("+1"), 0, &u64), -1);
  int64_t i64;
  EXPECT_GE(KerStrSliceParseInt64(S("-9223372036854775808"), 0, &i64), 0);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(KerStrSliceParseInt64(S("9223372036854775808"), 0, &i64), -1);
  uint32_t u;
  // The result is 14 for a slice of 12 characters, so it signals success and is not the position
  // where the digits end.
  EXPECT_EQ(KerStrSliceParseUint(S("x=4294967295"), 2, &u), 2 + 12);
  EXPECT_EQ(u, UINT32_MAX);
  EXPECT_EQ(KerStrSliceParseUint(S("4294967296"), 0, &u), -1);
  // This variant returns 1 or 0 instead of a position or -1, and reads only the given number of
  // characters.
  EXPECT_EQ(KerStrParseUintN("123456", 3, &u), 1);
  EXPECT_EQ(u, 123u);
  EXPECT_EQ(KerStrParseUintN("12", 0, &u), 0);
}

TEST(KerStrParse, Hexadecimal) {
  uint32_t v;
  // Overflow depends on the value, not the digit count: nine digits with leading zeros fit, but
  // "1ffffffff" does not.
  EXPECT_GE(KerStrSliceParseHex(S("0000000ff"), 0, &v), 0);
  EXPECT_EQ(v, 255u);
  EXPECT_EQ(KerStrSliceParseHex(S("1ffffffff"), 0, &v), -1);
  EXPECT_GE(KerStrSliceParseHex(S("DeadBeef"), 0, &v), 0);
  EXPECT_EQ(v, 0xDEADBEEFu);
  EXPECT_EQ(KerStrSliceParseHex(S("0x1"), 0, &v), -1);
  uint64_t w;
  EXPECT_GE(KerStrSliceParseHex64(S("ffffffffffffffff"), 0, &w), 0);
  EXPECT_EQ(w, UINT64_MAX);
  EXPECT_EQ(KerStrSliceParseHex64(S("10000000000000000"), 0, &w), -1);
}

TEST(KerStrFormat, DecimalAndHexadecimal) {
  char buf[32];
  EXPECT_EQ(KerStrFromUint(buf, sizeof buf, 3, 7), 3u);
  EXPECT_STREQ(buf, "007");
  // Two characters fit before the terminator, and decimal output keeps the last digits, "65" of
  // 98765; hexadecimal output below keeps the first, "1a" of 1a2b.
  EXPECT_EQ(KerStrFromUint(buf, 3, 0, 98765), 2u);
  EXPECT_STREQ(buf, "65");
  EXPECT_EQ(KerStrFromUint(buf, 0, 0, 1), 0u);
  EXPECT_EQ(KerStrFromUint64(buf, sizeof buf, 0, UINT64_MAX), 20u);
  EXPECT_STREQ(buf, "18446744073709551615");
  EXPECT_EQ(KerStrFromInt64(buf, sizeof buf, KER_STR_PLUS_SIGN, 0), 2u);
  EXPECT_STREQ(buf, "+0");
  // The magnitude of INT64_MIN does not fit in int64_t, so plain negation would overflow.
  EXPECT_EQ(KerStrFromInt64(buf, sizeof buf, 0, INT64_MIN), 20u);
  EXPECT_STREQ(buf, "-9223372036854775808");
  // The minimum of 4 counts digits without the sign, so the text has five characters.
  EXPECT_EQ(KerStrFromInt64(buf, sizeof buf, 4, -42), 5u);
  EXPECT_STREQ(buf, "-0042");
  EXPECT_EQ(KerStrFromHex(buf, sizeof buf, 0, 0x1a2b), 4u);
  EXPECT_STREQ(buf, "1a2b");
  EXPECT_EQ(KerStrFromHex(buf, sizeof buf, 6, 0x1a2b), 6u);
  EXPECT_STREQ(buf, "001a2b");
  EXPECT_EQ(KerStrFromHex(buf, 3, 0, 0x1a2b), 2u);
  EXPECT_STREQ(buf, "1a");
}

TEST(KerStrDecode, PercentAndQuotes) {
  char out[16];
  // The length goes in as the input size and comes back as the bytes consumed, or -1 for a broken
  // escape.
  int32_t len = 5;
  EXPECT_EQ(KerStrPercentDecode(out, sizeof out, "a%41b", &len), 3u);
  EXPECT_STREQ(out, "aAb");
  EXPECT_EQ(len, 5);
  len = 3;
  KerStrPercentDecode(out, sizeof out, "a%4", &len);
  EXPECT_EQ(len, -1);
  len = 4;
  KerStrPercentDecode(out, sizeof out, "%zz1", &len);
  EXPECT_EQ(len, -1);
  len = 6;
  EXPECT_EQ(KerStrPercentDecode(out, 3, "abcdef", &len), 2u);  // room for two bytes
  EXPECT_EQ(len, 2);

  const char q[] = "x\"a\\\"b\"";
  len = int32_t(strlen(q));
  // Text before the opening quote is skipped, and the consumed length 7 includes the closing
  // quote.
  EXPECT_EQ(KerStrUnquote(out, sizeof out, q, &len), 3u);
  EXPECT_STREQ(out, "a\"b");
  EXPECT_EQ(len, 7);
  // Only an escaped quote or backslash loses its backslash; \n stays as two characters.
  const char kept[] = "\"a\\nb\\\\\"";
  len = int32_t(strlen(kept));
  KerStrUnquote(out, sizeof out, kept, &len);
  EXPECT_STREQ(out, "a\\nb\\");
  const char open[] = "\"abc";
  len = 4;
  KerStrUnquote(out, sizeof out, open, &len);
  EXPECT_EQ(len, -1);
}

TEST(KerBitSet, TailBitsStaySetAndShiftMovesUp) {
  // Forty bits take two 32-bit words; the 24 unused bits of the second stay set, though testing
  // bit 40 gives 0.
  KerBitSet* b = KerBitSetAlloc(40);
  EXPECT_EQ(b->words[0], 0u);
  EXPECT_EQ(b->words[1], 0xFFFFFF00u);
  KerBitSetSet(b, 0);
  KerBitSetSet(b, 31);
  KerBitSetSet(b, 39);
  KerBitSetSet(b, 40);  // out of range: ignored
  EXPECT_EQ(KerBitSetTest(b, 31), 1);
  EXPECT_EQ(KerBitSetTest(b, 40), 0);
  // Bits 0 and 31 move to 1 and 32, while 39 leaves the range.
  KerBitSetShiftUp(b, 1);
  EXPECT_EQ(KerBitSetTest(b, 0), 0);
  EXPECT_EQ(KerBitSetTest(b, 1), 1);
  EXPECT_EQ(KerBitSetTest(b, 32), 1);  // carried across the word boundary
  EXPECT_EQ(KerBitSetTest(b, 39), 0);  // shifted out
  EXPECT_EQ(b->words[1] & 0xFFFFFF00u, 0xFFFFFF00u);
  KerBitSetShiftUp(b, 0);
  EXPECT_EQ(KerBitSetTest(b, 1), 1);
  // A shift of more than one word moves bit 1 to 34 and pushes bit 32 out.
  KerBitSetShiftUp(b, 33);
  EXPECT_EQ(KerBitSetTest(b, 34), 1);
  // Shifting by the full size restores the state of a new set, tail bits included.
  KerBitSetShiftUp(b, 40);
  EXPECT_EQ(b->words[0], 0u);
  EXPECT_EQ(b->words[1], 0xFFFFFF00u);
  KerBitSetFree(b);
}

}  // namespace
