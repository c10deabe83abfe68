/*
 * Drives the regex wrapper through compile, match and free, checking which patterns are refused,
 * where a match may begin, what the capture array holds afterwards and that runaway matching ends.
 * Patterns are given as the callers write them, and each compiled one is freed by its test.
 */
#include <gtest/gtest.h>

#include <string>

#include "zrlib/core/regex/KerRegex.h"

namespace {

// Each pattern breaks a different rule: an open group, a stray parenthesis, a reversed range,
// nothing to repeat, and a minimum above the maximum.
TEST(KerRegexTest, InvalidPatternsGiveNone) {
  for (const char* bad : {"(abc", "a)", "[z-a]", "*a", "a{2,1}"})
    EXPECT_EQ(KerRegexCompile(bad), nullptr) << bad;
  EXPECT_EQ(KerRegexCompile(nullptr), nullptr);
}

TEST(KerRegexTest, MatchesOnlyAtTheStartWithoutConsumingTheWholeText) {
  KerRegex* re = KerRegexCompile("^sip");
  ASSERT_NE(re, nullptr);
  KerRegexCapture c[1];
  EXPECT_EQ(KerRegexMatch(re, "sip:alice@example.org", c, 1), 1);
  EXPECT_EQ(c[0].Start, 0);
  EXPECT_EQ(c[0].End, 3);
  EXPECT_EQ(KerRegexMatch(re, "xsip", c, 1), 0);
  KerRegexFree(re);

  // Even without "^" a match must begin at the first character.
  re = KerRegexCompile("b+");
  EXPECT_EQ(KerRegexMatch(re, "abb", c, 1), 0);
  EXPECT_EQ(KerRegexMatch(re, "bba", c, 1), 1);
  EXPECT_EQ(c[0].End, 2);
  KerRegexFree(re);
}

TEST(KerRegexTest, CapturesFillAndUnusedPairsAreUnset) {
  KerRegex* re = KerRegexCompile("^(\\d+)(x)?-(\\w+)");
  ASSERT_NE(re, nullptr);
  KerRegexCapture c[8];
  // The marker 99 shows which pairs the match really wrote.
  for (auto& p : c) p = {99, 99};
  // Group 0 covers "123-abc", offsets 0 to 7, and stops at the blank. The pattern has three
  // groups, so pairs 4 to 7 have none and must read -1.
  ASSERT_EQ(KerRegexMatch(re, "123-abc rest", c, 8), 1);
  EXPECT_EQ(c[0].Start, 0);
  EXPECT_EQ(c[0].End, 7);
  EXPECT_EQ(c[1].Start, 0);
  EXPECT_EQ(c[1].End, 3);
  EXPECT_EQ(c[2].Start, -1);  // optional group that did not match
  EXPECT_EQ(c[2].End, -1);
  EXPECT_EQ(c[3].Start, 4);
  EXPECT_EQ(c[3].End, 7);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(c[i].Start, -1) << i;

  // Without a match the array is left as it was.
  for (auto& p : c) p = {99, 99};
  EXPECT_EQ(KerRegexMatch(re, "abc", c, 8), 0);
  EXPECT_EQ(c[0].Start, 99);
  KerRegexFree(re);
}

TEST(KerRegexTest, EcmaScriptForms) {
  KerRegexCapture c[2];
  struct Case {
    const char* pattern;
    const char* text;
    int match;
  } cases[] = {
      {"^\\u0041", "A", 1},                    // \u escape of ECMAScript
      {"^a$", "a\n", 0},                       // "$" only at the end of the text
      {"^(a)|\\1b", "b", 1},                   // unset back reference matches empty
      {"^[^\\d]+", "abc", 1}, {"^A", "a", 0},  // case-sensitive
  };
  for (const Case& k : cases) {
    KerRegex* re = KerRegexCompile(k.pattern);
    ASSERT_NE(re, nullptr) << k.pattern;
    EXPECT_EQ(KerRegexMatch(re, k.text, c, 2), k.match) << k.pattern;
    KerRegexFree(re);
  }
}

TEST(KerRegexTest, CatastrophicBacktrackingIsCutOff) {
  KerRegex* re = KerRegexCompile("^(a+)+$");
  ASSERT_NE(re, nullptr);
  // Forty letters can be split between the nested repeats in 2^39 ways, and the final "!" defeats
  // every one. No match is the right answer anyway; the limit makes it arrive soon.
  std::string text(40, 'a');
  text += "!";
  KerRegexCapture c[2];
  EXPECT_EQ(KerRegexMatch(re, text.c_str(), c, 2), 0);
  KerRegexFree(re);
}

}  // namespace
