// Bracket templates ("[C2-5]", "[P!3-]", "[T\"00\",1,1-]") and number patterns ("56[2]9", "[?]99").
#include "zrlib/call/ccr/CcrTemplate.h"

#include <climits>
#include <cstring>

#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Length of the valid character at p, 0 at the NUL, -1 for a bad or cut sequence.
int32_t CharLen(const char* p) {
  if (*p == 0) return 0;
  KerStrSlice c{0, p};
  return KerUtf8CharCheck(&c) == 0 ? int32_t(c.len) : -1;
}

// Bytes of the leading run of valid characters: everything after a bad sequence counts as absent.
uint32_t ValidBytes(const char* p) {
  uint32_t len = 0;
  for (int32_t n; (n = CharLen(p + len)) > 0;) len += uint32_t(n);
  return len;
}

// Sequence length by the lead byte of a character known to be valid.
uint32_t LeadLen(uint8_t lead) {
  // Must be given a lead byte of a checked character. CcrPatternFind therefore tests for
  // CCR_PATTERN_ANY before it asks for the length of a group entry.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The token letters in source order (CcrTplSource), either case.
int SourceOf(char letter) {
  static const char kLetters[] = "CPTFRN";
  char upper = letter >= 'a' && letter <= 'z' ? char(letter - 'a' + 'A') : letter;
  // The test for NUL is needed because strchr also finds the terminator, which would turn the end
  // of a template into source index 6.
  const char* at = upper ? strchr(kLetters, upper) : nullptr;
  return at ? int(at - kLetters) : -1;
}

int64_t Clamp(int64_t v, int64_t len) {
  return v < 0 ? 0 : v > len ? len : v;
}

}  // namespace

// Needs at least one digit and leaves cursor and value alone otherwise. Larger numbers stick at
// INT32_MAX.
bool CcrTplReadInt(const char** p, int32_t* value) {
  const char* q = *p;
  if (*q < '0' || *q > '9') return false;
  int64_t v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + (*q - '0');
    if (v > INT32_MAX) v = INT32_MAX;
  }
  *value = int32_t(v);
  *p = q;
  return true;
}

bool CcrTplMatchChar(const char** p, char c) {
  // Refusing NUL keeps the cursor from stepping past the end of the string.
  if (**p != c || c == 0) return false;
  ++*p;
  return true;
}

bool CcrTplAdvance(const char** p) {
  int32_t n = CharLen(*p);
  if (n <= 0) return false;
  *p += n;
  return true;
}

// Turns one side of a range into a character boundary between 0 and srcLen. "2" gives 1, the
// boundary in front of the second character; with six characters "!3" gives 4, leaving two behind
// it. The cursor and pos change only on success.
bool CcrTplBound(const char** p, const char* src, int64_t srcLen, bool upper, int64_t* pos) {
  const char* q = *p;
  int64_t v;
  int32_t n;
  if (CcrTplMatchChar(&q, '!')) {
    // "!" before a quote, or without digits, is no bound.
    if (!CcrTplReadInt(&q, &n)) return false;
    v = src ? srcLen + 1 - int64_t(n) : 0;
  } else if (CcrTplMatchChar(&q, '"')) {
    const char* text = q;
    uint32_t len = 0;
    while (text[len] != '"') {
      // Fails on a missing closing quote and on text over the limit, counted in bytes, so the copy
      // below fits its buffer.
      if (text[len] == 0 || len >= CCR_TPL_QUOTED_MAX) return false;
      ++len;
    }
    char needle[CCR_TPL_QUOTED_MAX + 1];
    memcpy(needle, text, len);
    needle[len] = 0;
    q = text + len + 1;
    int32_t k;
    if (!CcrTplMatchChar(&q, ',')) return false;
    bool before = CcrTplMatchChar(&q, '!');
    if (!CcrTplReadInt(&q, &k) || !CcrTplMatchChar(&q, ',') || !CcrTplReadInt(&q, &n)) return false;
    if (k < 1) k = 1;
    int32_t at = src && len ? Utf8FindNth(src, needle, n) : -1;
    if (at < 0)
      v = srcLen;
    else if (before)
      v = int64_t(at) + 1 - k;
    else
      v = int64_t(at) + int64_t(Utf8CharCount(needle)) + k - 1;
  } else if (CcrTplReadInt(&q, &n)) {
    v = int64_t(n) - 1;
  } else {
    // A bound left out consumes nothing, which is how "[C-5]" starts at 0 and "[P!3-]" runs to the
    // end.
    v = upper ? srcLen : 0;
  }
  *pos = Clamp(v, srcLen);
  *p = q;
  return true;
}

int CcrTemplateExpand(CcrTemplateCtx* ctx) {
  if (ctx == nullptr || ctx->Out == nullptr || ctx->Size == 0) return 0;
  char* out = ctx->Out;
  const uint32_t size = ctx->Size;
  uint32_t len = 0;
  out[0] = 0;
  const char* t = ctx->Template ? ctx->Template : "";
  if (CharLen(t) < 0) return 0;
  while (*t) {
    if (*t != '[') {
      int32_t n = CharLen(t);
      // A bad sequence or a full buffer ends the copy; what was written stands.
      if (n <= 0 || size < 2 || len + uint32_t(n) >= size - 1) break;
      memcpy(out + len, t, uint32_t(n));
      len += uint32_t(n);
      t += n;
      continue;
    }
    ++t;
    int src = SourceOf(*t);
    if (src < 0) return 0;
    ++t;
    const char* s = ctx->Src[src];
    const int64_t slen = s ? int64_t(Utf8CharCount(s)) : 0;
    // These defaults stand for a bare "[C]", which inserts the whole source.
    int64_t lo = 0, hi = slen;
    if (!CcrTplMatchChar(&t, ']')) {
      if (!CcrTplBound(&t, s, slen, false, &lo) || !CcrTplMatchChar(&t, '-') ||
          !CcrTplBound(&t, s, slen, true, &hi) || !CcrTplMatchChar(&t, ']'))
        return 0;
      // Reversed bounds are exchanged, so "[C5-2]" selects the same as "[C2-5]".
      if (hi < lo) {
        int64_t swap = lo;
        lo = hi;
        hi = swap;
      }
    }
    if (s == nullptr || hi <= lo) continue;
    // A range that does not fit is left out whole (Utf8Substring refuses it and writes nothing).
    int32_t r = Utf8Substring(s, uint32_t(lo), uint32_t(hi - lo), out + len, size - len);
    if (r > 0) len += uint32_t(r);
    out[len] = 0;
  }
  out[len] = 0;
  return 1;
}

// Finds the leftmost place where the whole group fits, at or after *at, and moves *at just behind
// it; on failure *at is unchanged. An ANY entry takes one byte in the group but a whole character
// in the data.
bool CcrPatternFind(const char* data, uint32_t len, uint32_t* at, const uint8_t* group, uint32_t groupLen) {
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  for (uint32_t start = *at; start < len; start += LeadLen(d[start])) {
    uint32_t i = start, g = 0;
    while (g < groupLen && i < len) {
      uint32_t dn = LeadLen(d[i]);
      if (group[g] == CCR_PATTERN_ANY) {
        ++g;
      } else {
        uint32_t gn = LeadLen(group[g]);
        if (gn != dn || g + gn > groupLen || memcmp(group + g, d + i, gn) != 0) break;
        g += gn;
      }
      i += dn;
    }
    if (g == groupLen) {
      *at = i;
      return true;
    }
  }
  return false;
}

// The pattern has to fit the beginning of data; what follows is ignored. For "56[2]9", "56129"
// matches, "561" is not yet decided and "57" fails. After "[?]" pieces are gathered into group and
// searched for together.
int CcrPatternMatch(const char* data, const char* pattern) {
  if (pattern == nullptr) return CCR_PATTERN_MATCH;
  if (data == nullptr) data = "";
  if (CharLen(data) < 0 || CharLen(pattern) < 0) return CCR_PATTERN_NO_MATCH;
  const uint32_t dlen = ValidBytes(data);
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  uint32_t at = 0;
  bool search = false;
  uint8_t group[CCR_PATTERN_GROUP_MAX];
  uint32_t glen = 0;
  const char* p = pattern;
  while (*p) {
    if (at >= dlen) return CCR_PATTERN_NOT_YET;
    if (p[0] == '[' && p[1] == '?' && p[2] == ']') {
      p += 3;
      // The group gathered since the previous "[?]" must be placed first, because the next search
      // starts behind it.
      if (search && glen && !CcrPatternFind(data, dlen, &at, group, glen)) return CCR_PATTERN_NOT_YET;
      search = true;
      glen = 0;
      continue;
    }
    if (*p == '[') {
      ++p;
      int32_t n;
      if (!CcrTplReadInt(&p, &n) || !CcrTplMatchChar(&p, ']')) return CCR_PATTERN_BAD;
      if (search) {
        // Comparing with the room left, not with a sum, avoids overflow when n is as large as
        // INT32_MAX.
        if (uint32_t(n) > CCR_PATTERN_GROUP_MAX - glen) return CCR_PATTERN_BAD;
        memset(group + glen, CCR_PATTERN_ANY, uint32_t(n));
        glen += uint32_t(n);
      } else {
        for (int32_t i = 0; i < n; ++i) {
          if (at >= dlen) return CCR_PATTERN_NOT_YET;
          at += LeadLen(d[at]);
        }
      }
      continue;
    }
    int32_t n = CharLen(p);
    if (n <= 0) return CCR_PATTERN_BAD;
    if (search) {
      if (glen + uint32_t(n) > CCR_PATTERN_GROUP_MAX) return CCR_PATTERN_BAD;
      memcpy(group + glen, p, uint32_t(n));
      glen += uint32_t(n);
    } else {
      if (at + uint32_t(n) > dlen || memcmp(d + at, p, uint32_t(n)) != 0) return CCR_PATTERN_NO_MATCH;
      at += uint32_t(n);
    }
    p += n;
  }
  // The last group has no "[?]" behind it to trigger its search. Failing to find it is "not yet",
  // since later data may still contain it.
  if (search && glen && !CcrPatternFind(data, dlen, &at, group, glen)) return CCR_PATTERN_NOT_YET;
  return CCR_PATTERN_MATCH;
}
