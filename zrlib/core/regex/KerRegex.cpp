// KerRegex on PCRE2 with the options that give ECMAScript behaviour: \u and \x as
// ECMAScript reads them, unset back references matching the empty text, and "$"
// only at the very end of the text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <new>

#include "zrlib/core/regex/KerRegex.h"

// Owns both PCRE2 objects, which KerRegexFree releases together. Limits carries the bounds that
// KerRegexMatch passes to each match.
struct KerRegex {
  pcre2_code* Code;
  pcre2_match_context* Limits;
};

KerRegex* KerRegexCompile(const char* pattern) {
  if (!pattern) return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY, &error,
                                   &offset, nullptr);
  if (!code) return nullptr;
  pcre2_match_context* limits = pcre2_match_context_create(nullptr);
  KerRegex* regex = limits ? new (std::nothrow) KerRegex{code, limits} : nullptr;
  if (!regex) {
    // Reached with limits null or with the allocation of the KerRegex failed;
    // pcre2_match_context_free accepts null.
    pcre2_match_context_free(limits);
    pcre2_code_free(code);
    return nullptr;
  }
  pcre2_set_match_limit(limits, KER_REGEX_MATCH_LIMIT);
  pcre2_set_depth_limit(limits, KER_REGEX_DEPTH_LIMIT);
  return regex;
}

// Returns 1 for a match and fills all count captures; on 0 the array is left untouched.
int KerRegexMatch(const KerRegex* regex, const char* text, KerRegexCapture* captures, int count) {
  if (!regex || !text) return 0;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(regex->Code, nullptr);
  if (!data) return 0;
  // PCRE2_ANCHORED ties the match to offset 0 even without "^" in the pattern: "b+" does not match
  // "abb".
  int rc = pcre2_match(regex->Code, reinterpret_cast<PCRE2_SPTR>(text), strlen(text), 0, PCRE2_ANCHORED, data,
                       regex->Limits);
  // A text that does not match and a match stopped by the limits both end here and look the same
  // to the caller.
  if (rc <= 0) {
    pcre2_match_data_free(data);
    return 0;
  }
  uint32_t groups = 0;
  pcre2_pattern_info(regex->Code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  uint32_t pairs = pcre2_get_ovector_count(data);
  for (int i = 0; i < count; ++i) {
    // The range checks come first so that ovector is not read past its end. With 2 groups the
    // indexes 0 to 2 are valid, and a capture at index 3 gets -1.
    bool set = static_cast<uint32_t>(i) <= groups && static_cast<uint32_t>(i) < pairs &&
               ovector[2 * i] != PCRE2_UNSET;
    captures[i].Start = set ? static_cast<int32_t>(ovector[2 * i]) : -1;
    captures[i].End = set ? static_cast<int32_t>(ovector[2 * i + 1]) : -1;
  }
  pcre2_match_data_free(data);
  return 1;
}

void KerRegexFree(KerRegex* regex) {
  if (!regex) return;
  pcre2_match_context_free(regex->Limits);
  pcre2_code_free(regex->Code);
  delete regex;
}
