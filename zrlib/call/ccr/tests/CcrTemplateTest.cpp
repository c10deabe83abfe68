// Bracket templates and number patterns on tables of cases: the ranges, quoted searches, bounds
// that overflow, malformed forms, buffer limits and UTF-8 characters.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "zrlib/call/ccr/CcrTemplate.h"

namespace {

struct TplCase {
  const char* Template;
  int Rc;
  const char* Out;
};

// C calling, P called, T text, F absent, R redirecting, N name.
int Expand(const char* tpl, char* out, uint32_t size) {
  CcrTemplateCtx ctx;
  ctx.Template = tpl;
  ctx.Out = out;
  ctx.Size = size;
  ctx.Src[CCR_TPL_SRC_CALLING] = "0987654";
  ctx.Src[CCR_TPL_SRC_CALLED] = "56789";
  ctx.Src[CCR_TPL_SRC_TEXT] = "4900789";
  ctx.Src[CCR_TPL_SRC_REDIRECTING] = "";
  ctx.Src[CCR_TPL_SRC_NAME] = "Zo\xC3\xAB \xC3\x9Cnal";
  return CcrTemplateExpand(&ctx);
}

TEST(CcrTemplate, TableOfCases) {
  const std::string q999(999, 'a'), q1000(1000, 'a');
  const std::string long999 = "[T\"" + q999 + "\",1,1-]", long1000 = "[T\"" + q1000 + "\",1,1-]";
  const TplCase cases[] = {
      {"[P]", 1, "56789"},
      {"[p]", 1, "56789"},
      {"[C2-5]", 1, "987"},
      {"[C!3-]", 1, "54"},
      {"[T\"00\",1,1-]", 1, "789"},
      {"[T\"77\",1,1-]", 1, ""},        // not found: the source length
      {"[T\"00\",!1,1-]", 1, "00789"},  // "!": k - 1 characters before the text
      {"[T-\"00\",!1,1]", 1, "49"},
      {"[T\"0\",1,2-]", 1, "789"},       // second occurrence
      {"[T\"0\",0,0-]", 1, "0789"},      // k and n of 0 count as 1
      {"[T\"0\",3,9-]", 1, ""},          // no ninth occurrence
      {"[T\"0\",!9,1-]", 1, "4900789"},  // negative position taken as 0
      {"00[P3-]", 1, "00789"},
      {"[C5-2]", 1, "987"},  // swapped
      {"[C2-2]", 1, ""},
      {"[C-]", 1, "0987654"},
      {"[C0-1]", 1, ""},                   // position -1 taken as 0
      {"[c1-99999999999]", 1, "0987654"},  // saturates, then clamped
      {"[C!99999999999-]", 1, "0987654"},
      {"[C!0-]", 1, ""},               // past the end clamped to the length
      {"x[F]y[F1-3][F!2-]", 1, "xy"},  // absent source
      {"[R]-[R!1-]", 1, "-"},
      {"[N3-4]", 1, "\xC3\xAB"},
      {"[N!5-]", 1, "\xC3\x9Cnal"},
      {"[N\"\xC3\xAB\",1,1-]", 1, " \xC3\x9Cnal"},
      {"", 1, ""},
      {"ab\xFF"
       "cd",
       1, "ab"},  // a bad sequence later ends the copy
      {"\xFF"
       "ab",
       0, nullptr},
      {"[X1-2]", 0, nullptr},
      {"[", 0, nullptr},
      {"[\xC3\xAB]", 0, nullptr},
      {"[C2-5", 0, nullptr},
      {"[C2]", 0, nullptr},
      {"[C2x5]", 0, nullptr},
      {"[C!-]", 0, nullptr},
      {"[C!\"0\",1,1-]", 0, nullptr},
      {"[C\"0\",1-]", 0, nullptr},
      {"[C\"0\",,1-]", 0, nullptr},
      {"[C\"0-]", 0, nullptr},
      {long999.c_str(), 1, ""},
      {long1000.c_str(), 0, nullptr},
  };
  for (const TplCase& c : cases) {
    char out[CCR_TPL_NUMBER_SIZE];
    int rc = Expand(c.Template, out, sizeof out);
    EXPECT_EQ(rc, c.Rc) << c.Template;
    if (rc == 1 && c.Out) {
      EXPECT_STREQ(out, c.Out) << c.Template;
    }
  }
}

TEST(CcrTemplate, OutputKeepsRoomAndWholeCharacters) {
  struct {
    const char* Template;
    uint32_t Size;
    const char* Out;
  } cases[] = {
      {"abcdef", 5, "abc"},  // size - 1 for the NUL and one more byte
      {"[C]", 5, ""},        // a range that does not fit is left out whole
      {"ab[C2-3]", 5, "ab9"},
      {"ab[C2-4]x", 5, "abx"},
      {"ab\xC3\xAB", 5, "ab"},  // a character that does not fit is not cut
      {"a\xC3\xAB", 5, "a\xC3\xAB"},
      {"abc", 2, ""},
      {"abc", 1, ""},
  };
  for (const auto& c : cases) {
    char out[8];
    memset(out, 'Z', sizeof out);
    ASSERT_EQ(Expand(c.Template, out, c.Size), 1) << c.Template;
    EXPECT_STREQ(out, c.Out) << c.Template << " size " << c.Size;
    EXPECT_EQ(out[c.Size], 'Z') << "written past the buffer";
  }
}

TEST(CcrTemplate, ReadIntSaturatesAndNeedsADigit) {
  int32_t v = 7;
  const char* p = "x";
  EXPECT_FALSE(CcrTplReadInt(&p, &v));
  EXPECT_EQ(*p, 'x');
  p = "2147483647]";
  ASSERT_TRUE(CcrTplReadInt(&p, &v));
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(*p, ']');
  p = "99999999999999999999999999-";
  ASSERT_TRUE(CcrTplReadInt(&p, &v));
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(*p, '-');
}

TEST(CcrPattern, TableOfCases) {
  struct {
    const char* Data;
    const char* Pattern;
    int Rc;
  } cases[] = {
      {"56789", "56[2]9", 2},
      {"567", "56[2]9", 1},
      {"57", "56[2]9", 0},
      {"5599", "[?]99", 2},
      {"5678", "[?]99", 1},
      {"56", "5[", 3},
      {"56", "5[a]", 3},
      {"56", "5[?", 3},
      {"123", nullptr, 2},
      {"123", "", 2},
      {"123", "12", 2},  // data after the pattern does not matter
      {"", "5", 1},
      {nullptr, "5", 1},
      {"5", "[0]5", 2},
      {"12", "[99999999999]", 1},  // never reads past the data
      {"125x79", "[?]5[1]7[?]9", 2},
      {"1257x9", "[?]5[1]7[?]9", 1},
      {"5599", "[?]99[?]", 2},  // an empty group is ignored
      {"5599", "[?][?]5", 2},
      {"5599x", "[?]99x", 2},
      {"55", "[?][999]", 1},
      {"55", "[?][1000]", 3},
      {"a\xC3\xAB"
       "b",
       "[?]\xC3\xAB", 2},
      {"\xC3\xAB"
       "b",
       "[1]b", 2},  // [n] skips characters, not bytes
      {"\xC3\xAB"
       "b",
       "\xC3\xAC", 0},
      {"\xFF"
       "5",
       "5", 0},
      {"5", "\xFF", 0},
      {"5\xFF"
       "6",
       "5[1]", 1},  // data ends at a bad sequence
      {"56", "5\xFF", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CcrPatternMatch(c.Data, c.Pattern), c.Rc)
        << (c.Data ? c.Data : "(null)") << " ~ " << (c.Pattern ? c.Pattern : "(null)");
}

TEST(CcrPattern, GroupOfAnyPlacesAtTheDataEnd) {
  // A group must match whole: a start near the end of the data with too few characters fails.
  const uint8_t group[] = {'9', CCR_PATTERN_ANY, CCR_PATTERN_ANY};
  uint32_t at = 0;
  EXPECT_FALSE(CcrPatternFind("1239x", 5, &at, group, sizeof group));
  EXPECT_TRUE(CcrPatternFind("1239xy", 6, &at, group, sizeof group));
  EXPECT_EQ(at, 6u);
}

}  // namespace
