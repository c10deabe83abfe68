// Bracket templates and number patterns of the complex router: both work on UTF-8 text, one whole
// character at a time, and need no database.
#pragma once

#include <cstdint>

// Output sizes the router uses: numbers and texts/names.
constexpr uint32_t CCR_TPL_NUMBER_SIZE = 256;
constexpr uint32_t CCR_TPL_TEXT_SIZE = 1000;
// Longest quoted search text of a template and longest searched group of a pattern, in bytes.
constexpr uint32_t CCR_TPL_QUOTED_MAX = 999;
constexpr uint32_t CCR_PATTERN_GROUP_MAX = 999;

// Source texts by token letter; any may be nullptr (absent).
enum CcrTplSource : uint32_t {
  CCR_TPL_SRC_CALLING = 0,      // "C"
  CCR_TPL_SRC_CALLED = 1,       // "P"
  CCR_TPL_SRC_TEXT = 2,         // "T"
  CCR_TPL_SRC_FACILITY = 3,     // "F"
  CCR_TPL_SRC_REDIRECTING = 4,  // "R"
  CCR_TPL_SRC_NAME = 5,         // "N"
  CCR_TPL_SRC_COUNT = 6,
};

struct CcrTemplateCtx {
  const char* Template = nullptr;
  char* Out = nullptr;
  uint32_t Size = 0;  // bytes of Out: 256 for numbers, 1000 for texts and names
  const char* Src[CCR_TPL_SRC_COUNT] = {};
};

// 1 with the NUL-terminated result in ctx->Out; 0 when the template is malformed or its first
// character is not valid UTF-8 (Out is then not to be used).
int CcrTemplateExpand(CcrTemplateCtx* ctx);

enum CcrPatternResult : int {
  CCR_PATTERN_NO_MATCH = 0,
  CCR_PATTERN_NOT_YET = 1,  // data too short, or a searched group not found
  CCR_PATTERN_MATCH = 2,
  CCR_PATTERN_BAD = 3,  // the pattern cannot be read
};

// Data against pattern from the start of the data; a missing pattern matches everything. A missing
// data counts as empty.
int CcrPatternMatch(const char* data, const char* pattern);

// ---- token helpers (exposed for tests) ----
// Decimal digits at *p into *value, saturating at INT32_MAX; false (nothing consumed) without a digit.
bool CcrTplReadInt(const char** p, int32_t* value);
// Consumes c when it is the byte at *p.
bool CcrTplMatchChar(const char** p, char c);
// Steps over the character at *p: false at the NUL or on an invalid sequence (nothing consumed).
bool CcrTplAdvance(const char** p);
// One range bound at *p for a source of srcLen characters (src may be nullptr): the position,
// clamped to 0..srcLen, into *pos. upper selects the empty bound's value. False when malformed.
bool CcrTplBound(const char** p, const char* src, int64_t srcLen, bool upper, int64_t* pos);
// The group (bytes, CCR_PATTERN_ANY for an any-character place) searched in data[*at, len) at every
// character start; true with *at behind the match.
constexpr uint8_t CCR_PATTERN_ANY = 0xFF;  // never a byte of valid UTF-8
bool CcrPatternFind(const char* data, uint32_t len, uint32_t* at, const uint8_t* group, uint32_t groupLen);
