// Counted strings, character classes, overflow-checked number parsing, bounded number formatting,
// percent and quote decoding, binary search over name tables and the kernel bit set. Texts are parsed
// in place: a KerStrSlice points into someone else's characters, which need not end with a zero.
#pragma once

#include <cstddef>
#include <cstdint>

struct KerStrSlice {
  uint32_t len;
  const char* ptr;
};

inline KerStrSlice KerStrSliceOf(const char* text, uint32_t len) {
  return KerStrSlice{len, text};
}
KerStrSlice KerStrSliceOfStr(const char* text);  // up to the text's zero; empty for null

// Character classes: one mask per ASCII code; bytes 128..255 belong to no class.
enum : uint32_t {
  KER_CC_CONTROL = 0x1,
  KER_CC_LINE_END = 0x2,
  KER_CC_BLANK = 0x4,
  KER_CC_LOWER = 0x8,
  KER_CC_UPPER = 0x10,
  KER_CC_DIGIT = 0x20,
  KER_CC_HEX = 0x40,
  KER_CC_NUMBER = 0x80,
  KER_CC_ANGLE = 0x100,
  KER_CC_PAREN = 0x200,
  KER_CC_SQUARE = 0x400,
  KER_CC_BRACE = 0x800,
  KER_CC_PLUS = 0x1000,
  KER_CC_MINUS = 0x2000,
  KER_CC_AT = 0x4000,
  KER_CC_ASTERISK = 0x8000,
  KER_CC_EQUALS = 0x10000,
  KER_CC_EXCLAMATION = 0x20000,
  KER_CC_QUESTION = 0x40000,
  KER_CC_DOLLAR = 0x80000,
  KER_CC_HASH = 0x100000,
  KER_CC_AMPERSAND = 0x200000,
  KER_CC_FULL_STOP = 0x400000,
  KER_CC_COMMA = 0x800000,
  KER_CC_COLON = 0x1000000,
  KER_CC_SEMICOLON = 0x2000000,
  KER_CC_SLASH = 0x4000000,
  KER_CC_BACKSLASH = 0x8000000,
  KER_CC_DQUOTE = 0x10000000,
  KER_CC_APOSTROPHE = 0x20000000,
  KER_CC_UNDERSCORE_TILDE = 0x40000000,
  KER_CC_HTTP_SEPARATORS = 0xF854F06,
};
extern const uint32_t KerCharClass[128];
inline int KerCharIs(unsigned char c, uint32_t mask) {
  return c < 128 && (KerCharClass[c] & mask) != 0;
}

// Owned string: frees and clears for length 0; otherwise copies and zero-terminates.
void KerStrSliceSetCopy(KerStrSlice* owned, const char* text, int32_t len);
uint32_t KerStrSliceCopyOut(KerStrSlice s, char* buffer, uint32_t size);
int KerStrSliceMatchAtI(KerStrSlice s, uint32_t pos, const char* text, int32_t len);
void KerStrSliceSkip(KerStrSlice* s, uint32_t n);
void KerStrSliceDropTail(KerStrSlice* s, uint32_t n);
void KerStrSliceTruncate(KerStrSlice* s, uint32_t n);
void KerStrSliceTrimRight(KerStrSlice* s, uint32_t mask);
void KerStrSliceTrim(KerStrSlice* s, uint32_t mask);
uint32_t KerStrSliceFind(KerStrSlice s, uint32_t start, KerStrSlice needle);
uint32_t KerStrSliceFindI(KerStrSlice s, uint32_t start, KerStrSlice needle);
void KerStrSliceTail(KerStrSlice s, uint32_t pos, KerStrSlice* out);
uint32_t KerStrSliceTokenChar(KerStrSlice s, uint32_t start, char c, KerStrSlice* out);
uint32_t KerStrSliceTokenClass(KerStrSlice s, uint32_t start, uint32_t mask, KerStrSlice* out);
uint32_t KerStrSliceSplitChar(KerStrSlice s, uint32_t start, char c, KerStrSlice* out);
uint32_t KerStrSliceSplitClass(KerStrSlice s, uint32_t start, uint32_t mask, KerStrSlice* out);
uint32_t KerStrSliceQuoted(KerStrSlice s, uint32_t start, KerStrSlice* out);
uint32_t KerStrSliceHttpToken(KerStrSlice s, uint32_t start, char c, KerStrSlice* out);
int KerStrSliceCompareI(KerStrSlice a, KerStrSlice b);
int KerStrSliceCompareStr(KerStrSlice a, const char* text);
int KerStrSliceBsearchI(KerStrSlice key, const void* array, uint32_t count, uint32_t stride);
int KerStrBsearchI(const char* key, const void* array, uint32_t count, uint32_t stride);

// Number parsing: the rest of the slice from pos must be the number. Result -1 on failure, else
// pos + the slice length.
int64_t KerStrSliceParseInt(KerStrSlice s, uint32_t pos, int32_t* value);
int64_t KerStrSliceParseInt64(KerStrSlice s, uint32_t pos, int64_t* value);
int64_t KerStrSliceParseUlong(KerStrSlice s, uint32_t pos, unsigned long* value);
int64_t KerStrSliceParseUint(KerStrSlice s, uint32_t pos, uint32_t* value);
int64_t KerStrSliceParseUint64(KerStrSlice s, uint32_t pos, uint64_t* value);
int64_t KerStrSliceParseHex(KerStrSlice s, uint32_t pos, uint32_t* value);
int64_t KerStrSliceParseHex64(KerStrSlice s, uint32_t pos, uint64_t* value);
int KerStrParseUintN(const char* text, uint32_t count, uint32_t* value);

// Formatting: size counts the terminator; size 0 writes nothing and returns 0.
uint32_t KerStrFromUint(char* buffer, uint32_t size, uint32_t minDigits, uint32_t value);
uint32_t KerStrFromUint64(char* buffer, uint32_t size, uint32_t minDigits, uint64_t value);
enum : uint32_t { KER_STR_PLUS_SIGN = 0x8000 };
uint32_t KerStrFromInt64(char* buffer, uint32_t size, uint32_t flags, int64_t value);
uint32_t KerStrFromHex(char* buffer, uint32_t size, uint32_t minDigits, uint32_t value);

// Decoding.
uint32_t KerStrPercentDecode(char* out, uint32_t size, const char* in, int32_t* len);
uint32_t KerStrUnquote(char* out, uint32_t size, const char* in, int32_t* len);

// Bit set: the words follow the header; bits at and above the count in the last word stay set.
struct KerBitSet {
  uint32_t count;
  uint32_t first;
  uint32_t words[1];
};
KerBitSet* KerBitSetAlloc(uint32_t n);
void KerBitSetFree(KerBitSet* set);
void KerBitSetClear(KerBitSet* set);
void KerBitSetShiftUp(KerBitSet* set, int32_t n);
int KerBitSetTest(const KerBitSet* set, uint32_t bit);
void KerBitSetSet(KerBitSet* set, uint32_t bit);
void KerBitSetReset(KerBitSet* set, uint32_t bit);
