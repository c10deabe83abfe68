// The short-message readers on random and mutated input, built with their source under
// AddressSanitizer and UndefinedBehaviorSanitizer (zrlib_sip_ps_sanitized_tests): the Content-Type
// reader and the UTF-8 check, SIP_PS_FUZZ_COUNT inputs each (1000000 by default). The UTF-8 check is
// held against the table of well-formed byte sequences; the Content-Type reader answers 0 or 415
// and takes only values that start with the type text.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "zrlib/sip/ps/SipPs.h"

namespace {

size_t FuzzCount() {
  const char* n = getenv("SIP_PS_FUZZ_COUNT");
  return n && *n ? size_t(strtoull(n, nullptr, 10)) : 1000000;
}

// Well-formed UTF-8 as the standard's table of byte sequences writes it, one row per lead range.
bool ReferenceUtf8(const std::string& s) {
  auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  for (size_t i = 0; i < s.size();) {
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned char c = b(0);
    size_t n;
    if (c <= 0x7F) {
      n = 1;
    } else if (in(c, 0xC2, 0xDF)) {
      n = in(b(1), 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      n = in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      n = in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      n = in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (in(c, 0xF1, 0xF3)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      n = in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else {
      n = 0;
    }
    if (n == 0 || i + n > s.size()) return false;
    i += n;
  }
  return true;
}

// A good value changed at random: bytes flipped, inserted, dropped, or cut short.
std::string Mutate(std::mt19937_64& rng, const std::string& seed, const std::string& alphabet) {
  std::string s = seed;
  int edits = int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    char c = rng() % 3 == 0 ? char(rng() % 256) : alphabet[rng() % alphabet.size()];
    switch (rng() % 4) {
      case 0:
        if (at < s.size()) s[at] = c;
        break;
      case 1:
        s.insert(s.begin() + long(at), c);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1);
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

std::string RandomBytes(std::mt19937_64& rng, size_t maxLen) {
  std::string s(rng() % (maxLen + 1), '\0');
  for (char& c : s) c = char(rng() % 256);
  return s;
}

TEST(SipPsMsgFuzz, TheUtf8CheckAgreesWithTheTableOfWellFormedSequences) {
  std::mt19937_64 rng(20261220);
  const std::string seeds[] = {"hello",
                               "gr\xC3\xBC\xC3\x9F"
                               "e",
                               "\xE2\x82\xAC\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                               "\xED\x9F\xBF\xEE\x80\x80"};
  const std::string alphabet =
      "\x80\xBF\xC0\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF"
      "aZ";
  const size_t n = FuzzCount();
  size_t good = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string s = i % 2 ? RandomBytes(rng, 12) : Mutate(rng, seeds[rng() % std::size(seeds)], alphabet);
    bool want = ReferenceUtf8(s);
    good += want;
    ASSERT_EQ(want, SipPsMsgTextIsUtf8(s.data(), s.size()))
        << "input #" << i << " of " << s.size() << " bytes";
  }
  EXPECT_GT(good, n / 20) << "the inputs reached the accepting paths too";
}

TEST(SipPsMsgFuzz, TheContentTypeReaderTakesOnlyTextPlainWithoutAnotherCharset) {
  std::mt19937_64 rng(81);
  const std::string seeds[] = {"text/plain", "text/plain;charset=UTF-8",
                               "Text/Plain ; charset=\"utf-8\" ; x=y", "text/plain;format=flowed",
                               "application/json;charset=utf-8"};
  const std::string alphabet = "tTeExpPlLaAiInN/;=\" \t\\cChHrRsS-8uUf";
  const size_t n = FuzzCount();
  size_t taken = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string s =
        i % 4 == 3 ? RandomBytes(rng, 40) : Mutate(rng, seeds[rng() % std::size(seeds)], alphabet);
    int32_t status = SipPsMsgContentTypeCheck(s.data(), s.size());
    ASSERT_TRUE(status == 0 || status == SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE) << "input #" << i;
    if (status != 0) continue;
    ++taken;
    // Taken: the value starts with the type text and names plain (the charset rule is the table
    // test's in SipPsMsgOutTest).
    std::string lower(s);
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    size_t start = lower.find_first_not_of(" \t");
    ASSERT_EQ(lower.compare(start == std::string::npos ? lower.size() : start, 4, "text"), 0) << s;
    ASSERT_NE(lower.find("plain"), std::string::npos) << s;
  }
  EXPECT_GT(taken, n / 50) << "the inputs reached the accepting paths too";
}

}  // namespace
