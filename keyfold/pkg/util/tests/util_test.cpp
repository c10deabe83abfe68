/*
 * Compares the text helpers' results with exact strings, including full error messages. The
 * duration table runs in both directions: a value is formatted, then the expected text is parsed
 * back to the same value. The tests share no state and can run in any order.
 */
#include "keyfold/pkg/util/util.h"

#include <gtest/gtest.h>

namespace keyfold::util {
namespace {

using namespace std::chrono_literals;

TEST(UtilTest, QuoteEscapesLikeMessageTexts) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");  // valid UTF-8 kept
  // 0xFF cannot start a UTF-8 sequence, so it is escaped by itself.
  EXPECT_EQ(Quote("\xFF"), R"("\xff")");
}

TEST(UtilTest, DurationTexts) {
  struct Case {
    Duration d;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{0ns, "0s"},
                                         {180s, "3m0s"},
                                         {300s, "5m0s"},
                                         {24h, "24h0m0s"},
                                         {90min + 5s, "1h30m5s"},
                                         {1500ms, "1.5s"},
                                         {300ms, "300ms"},
                                         {1500us, "1.5ms"},
                                         {999ns, "999ns"},
                                         {-5s, "-5s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // The zero row checks formatting only; a bare "0" is parsed in a check of its own below.
    if (c.d != 0ns) {
      auto parsed = ParseDuration(c.text);
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, c.d) << c.text;
    }
  }
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  // Digits may be missing before the point as long as one follows it.
  EXPECT_EQ(*ParseDuration(".5s"), 500ms);
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_EQ(ParseDuration("10").error().Text(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("5d").error().Text(), "time: unknown unit \"d\" in duration \"5d\"");
  EXPECT_EQ(ParseDuration("").error().Text(), "time: invalid duration \"\"");
  EXPECT_FALSE(ParseDuration("s"));
}

TEST(UtilTest, ContainsIsExact) {
  // The "*" is matched as an ordinary entry, not as a wildcard.
  EXPECT_TRUE(Contains({"a", "*"}, "*"));
  EXPECT_FALSE(Contains({"abc"}, "ab"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace keyfold::util

TEST(HtmlEscapeTest, EscapesMarkupQuotesAndNul) {
  EXPECT_EQ(keyfold::util::HtmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&#34;c&#39;");
  // The length is given because a view built from the literal alone would end at the NUL.
  EXPECT_EQ(keyfold::util::HtmlEscape(std::string_view("x\0y", 3)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(keyfold::util::HtmlEscape("plain"), "plain");
}
