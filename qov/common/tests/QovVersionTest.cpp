/*
 * Runs both version parsers over tables of texts and compares the return value and all three
 * fields. A successful parse returns the number of characters it used, a failed one -1, and
 * numbers read before the failure are kept. Each table has its own parameterized suite, since the
 * parsers expect different results for similar texts.
 */
#include "qov/common/QovVersion.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  const char* text;
  int32_t result;
  QovVersion version;
};

// Found by googletest through the namespace of Case; without it a failure would print the struct
// as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Version3 : public testing::TestWithParam<Case> {};
class VersionLoose : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(Version3, ReadsThreeNumbers) {
  const Case& c = GetParam();
  // Starts from 7s so that a field the parser fails to reset to -1 shows up.
  QovVersion v{7, 7, 7};
  EXPECT_EQ(QovParseVersion3(c.text, -1, &v), c.result);
  EXPECT_EQ(v.Major, c.version.Major);
  EXPECT_EQ(v.Minor, c.version.Minor);
  EXPECT_EQ(v.Patch, c.version.Patch);
}

// A number counts once a separator follows it, except the last: "5.0" keeps Major 5 but not Minor,
// while "5.0." keeps both. 2147483647 is the largest value accepted.
INSTANTIATE_TEST_SUITE_P(Texts, Version3,
                         testing::Values(Case{"Dotted", "5.0.51", 6, {5, 0, 51}},
                                         Case{"AnySeparator", "5x0y51", 6, {5, 0, 51}},
                                         Case{"TrailingTextIgnored", "5.0.51-beta", 6, {5, 0, 51}},
                                         Case{"TwoNumbersKeepMajor", "5.0", -1, {5, -1, -1}},
                                         Case{"TwoNumbersAndSeparatorKeepMinor", "5.0.", -1, {5, 0, -1}},
                                         Case{"OneNumberSetsNothing", "5", -1, {-1, -1, -1}},
                                         Case{"Empty", "", -1, {-1, -1, -1}},
                                         Case{"Overflow", "2147483648.1.1", -1, {-1, -1, -1}},
                                         Case{"OverflowInPatch", "1.2.2147483648", -1, {1, 2, -1}},
                                         Case{"LargestValue", "1.2.2147483647", 14, {1, 2, 2147483647}},
                                         Case{"SignIsNotADigit", "-1.2.3", -1, {-1, -1, -1}},
                                         Case{"DoubleSeparator", "1..2.3", -1, {1, -1, -1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(VersionLoose, ReadsFiveNumbersOrFallsBack) {
  const Case& c = GetParam();
  QovVersion v{7, 7, 7};
  EXPECT_EQ(QovParseVersionLoose(c.text, &v), c.result);
  EXPECT_EQ(v.Major, c.version.Major);
  EXPECT_EQ(v.Minor, c.version.Minor);
  EXPECT_EQ(v.Patch, c.version.Patch);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionLoose,
    testing::Values(Case{"FiveNumbers", "1.2.3.4.5", 9, {1, 4, 5}}, Case{"Three", "1.2.3", 5, {1, 2, 3}},
                    Case{"Four", "1.2.3.4", 5, {1, 2, 3}},
                    Case{"OverflowInSkippedFallsBack", "1.2147483648.3.4.5", -1, {1, -1, -1}},
                    Case{"Overflow", "2147483648", -1, {-1, -1, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QovVersion, LengthBoundsTheText) {
  QovVersion v;
  // Five characters leave "5.0.5", so Patch is 5, not 51.
  EXPECT_EQ(QovParseVersion3("5.0.51", 5, &v), 5);
  EXPECT_EQ(v.Patch, 5);
  EXPECT_EQ(QovParseVersion3("5.0.51", 3, &v), -1);
  EXPECT_EQ(v.Major, 5);
  EXPECT_EQ(v.Minor, -1);
}
