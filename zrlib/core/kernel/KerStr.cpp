// Counted strings, character classes and number formatting (see KerStr.h).
#include "zrlib/core/kernel/KerStr.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {
// Class bits add up, so one character can carry several: 'e' gets LOWER, HEX and NUMBER, '+' gets
// NUMBER and PLUS, and a tab gets CONTROL and BLANK. Being constexpr, it can fill the table at
// compile time.
constexpr uint32_t ClassOf(unsigned c) {
  uint32_t m = 0;
  if (c < 0x20 || c == 0x7F) m |= KER_CC_CONTROL;
  if (c == '\n' || c == '\r') m |= KER_CC_LINE_END;
  if (c == ' ' || c == '\t') m |= KER_CC_BLANK;
  if (c >= 'a' && c <= 'z') m |= KER_CC_LOWER;
  if (c >= 'A' && c <= 'Z') m |= KER_CC_UPPER;
  if (c >= '0' && c <= '9') m |= KER_CC_DIGIT | KER_CC_HEX | KER_CC_NUMBER;
  if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) m |= KER_CC_HEX;
  if (c == 'e' || c == 'E' || c == '+' || c == '-' || c == '.' || c == ',') m |= KER_CC_NUMBER;
  switch (c) {
    case '<':
    case '>':
      m |= KER_CC_ANGLE;
      break;
    case '(':
    case ')':
      m |= KER_CC_PAREN;
      break;
    case '[':
    case ']':
      m |= KER_CC_SQUARE;
      break;
    case '{':
    case '}':
      m |= KER_CC_BRACE;
      break;
    case '+':
      m |= KER_CC_PLUS;
      break;
    case '-':
      m |= KER_CC_MINUS;
      break;
    case '@':
      m |= KER_CC_AT;
      break;
    case '*':
      m |= KER_CC_ASTERISK;
      break;
    case '=':
      m |= KER_CC_EQUALS;
      break;
    case '!':
      m |= KER_CC_EXCLAMATION;
      break;
    case '?':
      m |= KER_CC_QUESTION;
      break;
    case '$':
      m |= KER_CC_DOLLAR;
      break;
    case '#':
      m |= KER_CC_HASH;
      break;
    case '&':
      m |= KER_CC_AMPERSAND;
      break;
    case '.':
      m |= KER_CC_FULL_STOP;
      break;
    case ',':
      m |= KER_CC_COMMA;
      break;
    case ':':
      m |= KER_CC_COLON;
      break;
    case ';':
      m |= KER_CC_SEMICOLON;
      break;
    case '/':
      m |= KER_CC_SLASH;
      break;
    case '\\':
      m |= KER_CC_BACKSLASH;
      break;
    case '"':
      m |= KER_CC_DQUOTE;
      break;
    case '\'':
      m |= KER_CC_APOSTROPHE;
      break;
    case '_':
    case '~':
      m |= KER_CC_UNDERSCORE_TILDE;
      break;
    default:
      break;
  }
  return m;
}

struct ClassTable {
  uint32_t v[128];
  constexpr ClassTable() : v() {
    for (unsigned c = 0; c < 128; ++c) v[c] = ClassOf(c);
  }
};
// Built during compilation, so the exported array below needs no run-time initialization and can
// be used by other static initializers.
constexpr ClassTable kClassTable;

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// R expands to four neighbouring entries, so the 32 uses fill all 128. Bytes from 128 up have no
// entry here; callers cast to unsigned char so that such a byte does not turn into a negative
// index.
const uint32_t KerCharClass[128] = {
#define R(i) kClassTable.v[i], kClassTable.v[i + 1], kClassTable.v[i + 2], kClassTable.v[i + 3]
    R(0),  R(4),  R(8),  R(12),  R(16),  R(20),  R(24),  R(28),  R(32),  R(36),  R(40),
    R(44), R(48), R(52), R(56),  R(60),  R(64),  R(68),  R(72),  R(76),  R(80),  R(84),
    R(88), R(92), R(96), R(100), R(104), R(108), R(112), R(116), R(120), R(124),
#undef R
};

// The slice borrows text, which must outlive it. Null gives an empty slice with a valid pointer.
KerStrSlice KerStrSliceOfStr(const char* text) {
  if (!text) return KerStrSlice{0, ""};
  return KerStrSlice{uint32_t(strlen(text)), text};
}

// The slice must own its buffer: ptr is null or the start of a malloc block, never a pointer moved
// forward by a skip or trim, since it is passed to free. A negative len means that text ends with
// a zero byte; a null text or len 0 releases the buffer.
void KerStrSliceSetCopy(KerStrSlice* owned, const char* text, int32_t len) {
  char* buf = const_cast<char*>(owned->ptr);
  if (len == 0 || !text) {
    free(buf);
    owned->ptr = nullptr;
    owned->len = 0;
    return;
  }
  uint32_t n = len < 0 ? uint32_t(strlen(text)) : uint32_t(len);
  // No capacity is stored, so the current length stands in for it. With 10 characters held, a text
  // of 9 reuses the buffer and one of 10 gets a new block.
  if (!buf || n >= owned->len) {
    char* fresh = static_cast<char*>(malloc(size_t(n) + 1));
    // On failed allocation the old string stays intact, and the caller gets no sign of it.
    if (!fresh) return;
    memcpy(fresh, text, n);  // text may live in the old buffer: copy before freeing it
    free(buf);
    buf = fresh;
  } else {
    // The text may be a part of this same buffer, so the ranges can overlap.
    memmove(buf, text, n);
  }
  buf[n] = 0;
  owned->ptr = buf;
  owned->len = n;
}

// The result counts the terminating zero: 5 characters into a buffer of 4 copy 3 and return 4.
// Only size 0 returns 0, with nothing written.
uint32_t KerStrSliceCopyOut(KerStrSlice s, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  uint32_t n = s.len < size - 1 ? s.len : size - 1;
  if (n) memcpy(buffer, s.ptr, n);
  buffer[n] = 0;
  return n + 1;
}

int KerStrSliceMatchAtI(KerStrSlice s, uint32_t pos, const char* text, int32_t len) {
  uint32_t n = len < 0 ? uint32_t(strlen(text)) : uint32_t(len);
  // Testing pos first keeps the subtraction from wrapping below zero.
  if (pos > s.len || s.len - pos < n) return 0;
  return strncasecmp(s.ptr + pos, text, n) == 0 ? 1 : 0;
}

void KerStrSliceSkip(KerStrSlice* s, uint32_t n) {
  if (n > s->len) n = s->len;
  s->ptr += n;
  s->len -= n;
}

void KerStrSliceDropTail(KerStrSlice* s, uint32_t n) {
  s->len = n > s->len ? 0 : s->len - n;
}

void KerStrSliceTruncate(KerStrSlice* s, uint32_t n) {
  if (n < s->len) s->len = n;
}

void KerStrSliceTrimRight(KerStrSlice* s, uint32_t mask) {
  while (s->len && KerCharIs(static_cast<unsigned char>(s->ptr[s->len - 1]), mask)) s->len--;
}

// If every character matches the mask, the first loop empties the slice and the right trim finds
// nothing to do.
void KerStrSliceTrim(KerStrSlice* s, uint32_t mask) {
  while (s->len && KerCharIs(static_cast<unsigned char>(s->ptr[0]), mask)) {
    s->ptr++;
    s->len--;
  }
  KerStrSliceTrimRight(s, mask);
}

// Positions count from the beginning of s, not from start, and s.len means not found. An empty
// needle matches at start, provided start lies inside s.
static uint32_t FindImpl(KerStrSlice s, uint32_t start, KerStrSlice needle, bool caseless) {
  if (start >= s.len) return s.len;
  if (needle.len == 0) return start;
  if (needle.len > s.len) return s.len;
  for (uint32_t i = start; i + needle.len <= s.len; ++i) {
    bool ok = caseless ? strncasecmp(s.ptr + i, needle.ptr, needle.len) == 0
                       : memcmp(s.ptr + i, needle.ptr, needle.len) == 0;
    if (ok) return i;
  }
  return s.len;
}

uint32_t KerStrSliceFind(KerStrSlice s, uint32_t start, KerStrSlice needle) {
  return FindImpl(s, start, needle, false);
}
uint32_t KerStrSliceFindI(KerStrSlice s, uint32_t start, KerStrSlice needle) {
  return FindImpl(s, start, needle, true);
}

void KerStrSliceTail(KerStrSlice s, uint32_t pos, KerStrSlice* out) {
  if (pos > s.len) pos = s.len;
  out->ptr = s.ptr + pos;
  out->len = s.len - pos;
}

// The pointer stays at the end of the source instead of becoming null, so position arithmetic
// against s still works.
static inline void EmptyAtEnd(KerStrSlice s, KerStrSlice* out) {
  out->ptr = s.ptr + s.len;
  out->len = 0;
}

template <typename Stop>
static uint32_t ScanTo(KerStrSlice s, uint32_t start, Stop stop) {
  uint32_t i = start > s.len ? s.len : start;
  while (i < s.len && !stop(static_cast<unsigned char>(s.ptr[i]))) ++i;
  return i;
}

// Yields a piece only if the delimiter really follows it. In "a,b" from position 2 the unfinished
// "b" is not reported: out is empty and the result is 3. Otherwise the result is the delimiter's
// own index, so the caller continues one past it.
uint32_t KerStrSliceTokenChar(KerStrSlice s, uint32_t start, char c, KerStrSlice* out) {
  uint32_t i = ScanTo(s, start, [c](unsigned char x) { return x == static_cast<unsigned char>(c); });
  if (i >= s.len) {
    EmptyAtEnd(s, out);
    return s.len;
  }
  out->ptr = s.ptr + start;
  out->len = i - start;
  return i;
}

uint32_t KerStrSliceTokenClass(KerStrSlice s, uint32_t start, uint32_t mask, KerStrSlice* out) {
  uint32_t i = ScanTo(s, start, [mask](unsigned char x) { return KerCharIs(x, mask) != 0; });
  if (i >= s.len) {
    EmptyAtEnd(s, out);
    return s.len;
  }
  out->ptr = s.ptr + start;
  out->len = i - start;
  return i;
}

// Unlike the token variant, this also yields the last piece without a delimiter: "a,b" from
// position 2 gives "b" and returns 3.
uint32_t KerStrSliceSplitChar(KerStrSlice s, uint32_t start, char c, KerStrSlice* out) {
  // Without this clamp a start beyond the end would make i - start wrap to a huge length.
  if (start > s.len) start = s.len;
  uint32_t i = ScanTo(s, start, [c](unsigned char x) { return x == static_cast<unsigned char>(c); });
  out->ptr = s.ptr + start;
  out->len = i - start;
  return i;
}

uint32_t KerStrSliceSplitClass(KerStrSlice s, uint32_t start, uint32_t mask, KerStrSlice* out) {
  if (start > s.len) start = s.len;
  uint32_t i = ScanTo(s, start, [mask](unsigned char x) { return KerCharIs(x, mask) != 0; });
  out->ptr = s.ptr + start;
  out->len = i - start;
  return i;
}

// Takes the text between the first quote at or after start and its closing quote. Escapes are
// stepped over but stay in out as written; KerStrUnquote is the routine that resolves them. A
// missing opening or closing quote gives an empty out and s.len.
uint32_t KerStrSliceQuoted(KerStrSlice s, uint32_t start, KerStrSlice* out) {
  uint32_t open = ScanTo(s, start, [](unsigned char x) { return x == '"'; });
  for (uint32_t i = open + 1; i < s.len; ++i) {
    if (s.ptr[i] == '\\') {
      // Together with the loop's own step this passes the escaped character, so \" does not close
      // the text.
      ++i;
      continue;
    }
    if (s.ptr[i] == '"') {
      out->ptr = s.ptr + open + 1;
      out->len = i - open - 1;
      return i + 1;
    }
  }
  EmptyAtEnd(s, out);
  return s.len;
}

// Looks for c, passes any separators after it and takes the run up to the next separator. If
// nothing but separators follows c, the token is empty and the result is s.len.
uint32_t KerStrSliceHttpToken(KerStrSlice s, uint32_t start, char c, KerStrSlice* out) {
  uint32_t at = ScanTo(s, start, [c](unsigned char x) { return x == static_cast<unsigned char>(c); });
  if (at >= s.len) {
    EmptyAtEnd(s, out);
    return s.len;
  }
  uint32_t i = at + 1;
  while (i < s.len && KerCharIs(static_cast<unsigned char>(s.ptr[i]), KER_CC_HTTP_SEPARATORS)) ++i;
  uint32_t begin = i;
  while (i < s.len && !KerCharIs(static_cast<unsigned char>(s.ptr[i]), KER_CC_HTTP_SEPARATORS)) ++i;
  out->ptr = s.ptr + begin;
  out->len = i - begin;
  return i;
}

static int Sign(int v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Length decides before content, so "b" sorts before "aa". This is not the order the binary
// searches below expect; a table for them must not be sorted with it.
int KerStrSliceCompareI(KerStrSlice a, KerStrSlice b) {
  if (a.len != b.len) return a.len > b.len ? 1 : -1;
  // An empty slice may hold a null pointer, as KerStrSliceSetCopy leaves it, so the comparison is
  // not called for it.
  if (a.len == 0) return 0;
  return Sign(strncasecmp(a.ptr, b.ptr, a.len));
}

// Same length-first order, but case matters. A null text counts as empty.
int KerStrSliceCompareStr(KerStrSlice a, const char* text) {
  KerStrSlice b = KerStrSliceOfStr(text);
  if (a.len != b.len) return a.len > b.len ? 1 : -1;
  if (a.len == 0) return 0;
  return Sign(memcmp(a.ptr, b.ptr, a.len));
}

// Each element of stride bytes must begin with a KerStrSlice. The array must be in caseless
// alphabetical order with a prefix before its longer forms: "ab" against "abc" ties on two
// characters, then its smaller length sends the search left. Returns an index, or -1 if absent or
// count is 0.
int KerStrSliceBsearchI(KerStrSlice key, const void* array, uint32_t count, uint32_t stride) {
  const char* base = static_cast<const char*>(array);
  int lo = 0, hi = int(count) - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    KerStrSlice e;
    // Copying the field out puts no alignment demand on the array.
    memcpy(&e, base + size_t(mid) * stride, sizeof e);
    uint32_t common = key.len < e.len ? key.len : e.len;
    int c = common ? Sign(strncasecmp(key.ptr, e.ptr, common)) : 0;
    if (c == 0) c = key.len < e.len ? -1 : (key.len > e.len ? 1 : 0);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

// The same search over elements that begin with a pointer to a zero-terminated string, which must
// not be null.
int KerStrBsearchI(const char* key, const void* array, uint32_t count, uint32_t stride) {
  const char* base = static_cast<const char*>(array);
  int lo = 0, hi = int(count) - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    const char* e;
    memcpy(&e, base + size_t(mid) * stride, sizeof e);
    int c = strcasecmp(key, e);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

// ---- number parsing ----

// Unsigned decimal digits of s[pos..] into *out, at most max; false on anything else.
static bool ParseDigits(const char* p, uint32_t n, uint64_t max, uint64_t* out) {
  if (n == 0) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < '0' || c > '9') return false;
    uint64_t d = c - '0';
    // With max 4294967295 and v 429496729, digit 5 passes because (max - 5) / 10 is still
    // 429496729; digit 6 gives 429496728 and is refused. max must be at least 9, or max - d could
    // wrap.
    if (v > (max - d) / 10) return false;  // checked before it can overflow
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Everything from pos to the end must be one number: a single optional sign, then at least one
// digit. Blanks or trailing text make it fail.
static bool ParseSigned(KerStrSlice s, uint32_t pos, int64_t min, int64_t max, int64_t* out) {
  if (pos > s.len) return false;
  const char* p = s.ptr + pos;
  uint32_t n = s.len - pos;
  bool neg = false;
  if (n && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
    --n;
  }
  // The negative range reaches one further than the positive. Negating min directly would
  // overflow, so for INT32_MIN this goes through 2147483647 and adds 1 as unsigned. The conversion
  // below returns min itself for that magnitude, for the same reason.
  uint64_t limit = neg ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
  uint64_t v;
  if (!ParseDigits(p, n, limit, &v)) return false;
  *out = neg ? (v == uint64_t(-(min + 1)) + 1 ? min : -int64_t(v)) : int64_t(v);
  return true;
}

// Takes no sign at all; even "+5" fails at its first character.
static bool ParseUnsigned(KerStrSlice s, uint32_t pos, uint64_t max, uint64_t* out) {
  if (pos > s.len) return false;
  return ParseDigits(s.ptr + pos, s.len - pos, max, out);
}

static bool ParseHexDigits(KerStrSlice s, uint32_t pos, unsigned bits, uint64_t* out) {
  if (pos >= s.len) return false;
  uint64_t v = 0;
  for (uint32_t i = pos; i < s.len; ++i) {
    int d = HexValue(static_cast<unsigned char>(s.ptr[i]));
    if (d < 0) return false;
    // For 32 bits, an eighth digit passes because 0x0fffffff >> 28 is 0, while a ninth after
    // 0xffffffff finds 0xf there. Leading zeros are not counted against the size. A "0x" prefix
    // fails at the x.
    if (v >> (bits - 4)) return false;  // one more digit would not fit
    v = (v << 4) | uint64_t(d);
  }
  *out = v;
  return true;
}

static int64_t Done(KerStrSlice s, uint32_t pos) {
  return int64_t(pos) + s.len;
}

// Failure is -1 and leaves the caller's value untouched, as in the other slice parsers that
// follow.
int64_t KerStrSliceParseInt(KerStrSlice s, uint32_t pos, int32_t* value) {
  int64_t v;
  if (!ParseSigned(s, pos, INT32_MIN, INT32_MAX, &v)) return -1;
  *value = int32_t(v);
  return Done(s, pos);
}

int64_t KerStrSliceParseInt64(KerStrSlice s, uint32_t pos, int64_t* value) {
  int64_t v;
  if (!ParseSigned(s, pos, INT64_MIN, INT64_MAX, &v)) return -1;
  *value = v;
  return Done(s, pos);
}

// The limit is 32 bits even where unsigned long is wider, so 4294967296 is refused on every
// platform.
int64_t KerStrSliceParseUlong(KerStrSlice s, uint32_t pos, unsigned long* value) {
  uint64_t v;
  if (!ParseUnsigned(s, pos, UINT32_MAX, &v)) return -1;
  *value = static_cast<unsigned long>(v);
  return Done(s, pos);
}

int64_t KerStrSliceParseUint(KerStrSlice s, uint32_t pos, uint32_t* value) {
  uint64_t v;
  if (!ParseUnsigned(s, pos, UINT32_MAX, &v)) return -1;
  *value = uint32_t(v);
  return Done(s, pos);
}

int64_t KerStrSliceParseUint64(KerStrSlice s, uint32_t pos, uint64_t* value) {
  uint64_t v;
  if (!ParseUnsigned(s, pos, UINT64_MAX, &v)) return -1;
  *value = v;
  return Done(s, pos);
}

int64_t KerStrSliceParseHex(KerStrSlice s, uint32_t pos, uint32_t* value) {
  uint64_t v;
  if (!ParseHexDigits(s, pos, 32, &v)) return -1;
  *value = uint32_t(v);
  return Done(s, pos);
}

int64_t KerStrSliceParseHex64(KerStrSlice s, uint32_t pos, uint64_t* value) {
  uint64_t v;
  if (!ParseHexDigits(s, pos, 64, &v)) return -1;
  *value = v;
  return Done(s, pos);
}

// Exactly count characters are read and all must be digits; no terminator is needed. Success is 1
// and failure 0, unlike the slice parsers.
int KerStrParseUintN(const char* text, uint32_t count, uint32_t* value) {
  uint64_t v;
  if (!text || !ParseDigits(text, count, UINT32_MAX, &v)) return 0;
  *value = uint32_t(v);
  return 1;
}

// ---- formatting ----

// Writes the decimal digits of value, zero-padded to minDigits, keeping the lowest digits that fit.
static uint32_t PutDecimal(char* buffer, uint32_t room, uint32_t minDigits, uint64_t value) {
  // Digits are collected lowest first. The largest 64-bit value needs 20, and padding stops at the
  // array's 24.
  char tmp[24];
  uint32_t n = 0;
  do {
    tmp[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  // Just the low byte is the digit count; higher bits may carry flags.
  uint32_t want = minDigits & 0xFF;
  if (want == 0) want = 1;
  while (n < want && n < sizeof tmp) tmp[n++] = '0';
  uint32_t keep = n < room ? n : room;
  // Reading back from keep - 1 drops the high digits when space is short: 12345 with room for 3
  // becomes "345".
  for (uint32_t i = 0; i < keep; ++i) buffer[i] = tmp[keep - 1 - i];
  buffer[keep] = 0;
  return keep;
}

uint32_t KerStrFromUint(char* buffer, uint32_t size, uint32_t minDigits, uint32_t value) {
  if (size == 0) return 0;
  return PutDecimal(buffer, size - 1, minDigits, value);
}

uint32_t KerStrFromUint64(char* buffer, uint32_t size, uint32_t minDigits, uint64_t value) {
  if (size == 0) return 0;
  return PutDecimal(buffer, size - 1, minDigits, value);
}

// The low byte of flags is the minimum digit count, and the sign comes on top of it: -5 with 3
// digits gives "-005". With the plus flag, zero is written as "+0".
uint32_t KerStrFromInt64(char* buffer, uint32_t size, uint32_t flags, int64_t value) {
  if (size == 0) return 0;
  uint32_t room = size - 1;
  uint32_t sign = 0;
  // Negating as unsigned also gives the right magnitude for INT64_MIN, which has no positive
  // int64_t counterpart.
  uint64_t mag = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  if ((value < 0 || (flags & KER_STR_PLUS_SIGN)) && room > 0) {
    buffer[0] = value < 0 ? '-' : '+';
    sign = 1;
  }
  return sign + PutDecimal(buffer + sign, room - sign, flags & 0xFF, mag);
}

uint32_t KerStrFromHex(char* buffer, uint32_t size, uint32_t minDigits, uint32_t value) {
  if (size == 0) return 0;
  static const char kDigits[] = "0123456789abcdef";
  char tmp[8];
  uint32_t n = 0;
  do {
    tmp[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value);
  uint32_t want = minDigits & 0xFF;
  if (want == 0) want = 1;
  // Eight digits hold any 32-bit value and are all tmp has space for.
  if (want > 8) want = 8;
  while (n < want) tmp[n++] = '0';
  // A short buffer cuts the low digits here, the opposite of the decimal writer: 0x12345 with room
  // for 3 becomes "123".
  uint32_t keep = n < size - 1 ? n : size - 1;
  for (uint32_t i = 0; i < keep; ++i) buffer[i] = tmp[n - 1 - i];  // highest digits first
  buffer[keep] = 0;
  return keep;
}

// ---- decoding ----

uint32_t KerStrPercentDecode(char* out, uint32_t size, const char* in, int32_t* len) {
  // len goes in as the input length and comes back as the number of characters consumed, or -1 for
  // a bad escape, in which case out keeps what was decoded before it.
  int32_t inLen = *len;
  if (size == 0) {
    *len = 0;
    return 0;
  }
  uint32_t o = 0;
  int32_t i = 0;
  // One byte is kept for the terminator. A full buffer is no error: "a%20b" with size 3 yields "a
  // " and sets len to 4, from where the caller can resume. An escape is consumed whole or not at
  // all.
  while (i < inLen && o < size - 1) {
    if (in[i] == '%') {
      if (i + 2 >= inLen) {
        *len = -1;
        out[o] = 0;
        return o;
      }
      int h = HexValue(static_cast<unsigned char>(in[i + 1]));
      int l = HexValue(static_cast<unsigned char>(in[i + 2]));
      if (h < 0 || l < 0) {
        *len = -1;
        out[o] = 0;
        return o;
      }
      // %00 yields a zero byte, so the returned length, not strlen, tells where the output ends.
      out[o++] = char(h * 16 + l);
      i += 3;
    } else {
      out[o++] = in[i++];
    }
  }
  out[o] = 0;
  *len = i;
  return o;
}

// Skips to the first quote and copies up to the closing one. len returns the position after the
// closing quote, or -1 if either quote is missing. The result counts the characters stored,
// without the terminator.
uint32_t KerStrUnquote(char* out, uint32_t size, const char* in, int32_t* len) {
  int32_t inLen = *len;
  int32_t i = 0;
  while (i < inLen && in[i] != '"') ++i;
  uint32_t o = 0;
  bool closed = false;
  // The first step passes the opening quote. If there was none, i is already beyond the input and
  // the loop does not run.
  for (++i; i < inLen; ++i) {
    char c = in[i];
    if (c == '"') {
      closed = true;
      ++i;
      break;
    }
    if (c == '\\' && i + 1 < inLen) {
      char n = in[i + 1];
      if (n == '"' || n == '\\') {
        c = n;
        ++i;
      } else {
        if (size && o < size - 1) out[o++] = c;
        c = n;
        ++i;
      }
    }
    // When the buffer is full the scan still goes on, so the closing quote is found and len is
    // right even for cut output.
    if (size && o < size - 1) out[o++] = c;
  }
  if (size) out[o] = 0;
  *len = closed ? i : -1;
  return o;
}

// ---- bit sets ----

static uint32_t WordCount(uint32_t n) {
  return (n + 31) / 32;
}

// Keeps the unused high bits of the last word at 1, so that a set with all its bits set consists
// of all-ones words. For 40 bits there are two words, 8 bits of the second are used, and the mask
// is 0xFFFFFF00.
static void SetTailBits(KerBitSet* set) {
  uint32_t words = WordCount(set->count);
  uint32_t used = set->count % 32;
  if (words && used) set->words[words - 1] |= ~((1u << used) - 1);
}

KerBitSet* KerBitSetAlloc(uint32_t n) {
  uint32_t words = WordCount(n);
  // The words follow the header in the same block; even an empty set gets one.
  size_t bytes = offsetof(KerBitSet, words) + sizeof(uint32_t) * (words ? words : 1);
  auto* set = static_cast<KerBitSet*>(calloc(1, bytes));
  if (!set) return nullptr;
  set->count = n;
  set->first = 0;
  SetTailBits(set);
  return set;
}

void KerBitSetFree(KerBitSet* set) {
  free(set);
}

// Leaves first alone, so the set goes on covering the same bit numbers.
void KerBitSetClear(KerBitSet* set) {
  memset(set->words, 0, sizeof(uint32_t) * WordCount(set->count));
  SetTailBits(set);
}

// Moves each bit n places up within the set; those pushed past the end are lost and zeros enter at
// the bottom. first is not changed, so a caller that moves the window must adjust it separately.
void KerBitSetShiftUp(KerBitSet* set, int32_t n) {
  if (n <= 0) return;
  if (uint32_t(n) >= set->count) {
    KerBitSetClear(set);
    return;
  }
  uint32_t words = WordCount(set->count);
  uint32_t ws = uint32_t(n) / 32, bs = uint32_t(n) % 32;
  // Goes from the top word down because each word is built from lower ones, which must still hold
  // their old values. For n = 37, word 2 becomes words[1] << 5 | words[0] >> 27.
  for (int32_t i = int32_t(words) - 1; i >= 0; --i) {
    uint32_t v = 0;
    int32_t src = i - int32_t(ws);
    if (src >= 0) {
      v = set->words[src] << bs;
      // With bs 0 the right shift would be by 32, which is undefined for a 32-bit word.
      if (bs && src - 1 >= 0) v |= set->words[src - 1] >> (32 - bs);
    }
    set->words[i] = v;
  }
  // The shift has overwritten the unused bits of the last word, so they are set to 1 again.
  SetTailBits(set);
}

// bit is an absolute number; the set covers count numbers from first on, and anything outside
// reads as 0.
int KerBitSetTest(const KerBitSet* set, uint32_t bit) {
  uint32_t i = bit - set->first;
  // Below first the subtraction has wrapped to a large value, so that case is tested by itself.
  if (bit < set->first || i >= set->count) return 0;
  return (set->words[i / 32] >> (i % 32)) & 1;
}

// Numbers outside the window are ignored without notice, here and in the reset. The range check
// also keeps both from touching the unused tail bits.
void KerBitSetSet(KerBitSet* set, uint32_t bit) {
  uint32_t i = bit - set->first;
  if (bit < set->first || i >= set->count) return;
  set->words[i / 32] |= 1u << (i % 32);
}

void KerBitSetReset(KerBitSet* set, uint32_t bit) {
  uint32_t i = bit - set->first;
  if (bit < set->first || i >= set->count) return;
  set->words[i / 32] &= ~(1u << (i % 32));
}
