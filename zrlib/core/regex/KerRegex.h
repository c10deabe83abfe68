// Regular expressions without a library type in sight: compile a pattern of the
// ECMAScript grammar (case-sensitive, no options) into an opaque KerRegex and match it
// at the start of a text, reporting capture groups as {start, end} offsets.
// Matching is bounded, so a pathological pattern fails instead of running away.
//
// Calls: PCRE2 only.
#pragma once
#include <cstdint>

struct KerRegex;

struct KerRegexCapture {
  int32_t Start;  // -1 when the group took no part in the match
  int32_t End;    // offset after the last character
};

KerRegex* KerRegexCompile(const char* pattern);
int KerRegexMatch(const KerRegex* regex, const char* text, KerRegexCapture* captures, int count);
void KerRegexFree(KerRegex* regex);

// Bounds applied to every match: backtracking steps and nesting depth.
constexpr uint32_t KER_REGEX_MATCH_LIMIT = 1000000;
constexpr uint32_t KER_REGEX_DEPTH_LIMIT = 10000;
