/*
 * Checks the length, character set and variation of the random values.
 */
#include "keyfold/internal/random/random.h"

#include <gtest/gtest.h>

#include <set>

namespace keyfold::random {
namespace {

TEST(RandomTest, StringsUseTheSixtyTwoCharacters) {
  EXPECT_EQ(String(0), "");
  EXPECT_EQ(String(-3), "");
  std::string text = String(40);
  ASSERT_EQ(text.size(), 40u);
  for (char c : text) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // Over many draws every character of the table turns up.
  std::set<char> seen;
  // With 5000 uniform draws the chance that a given character is missing is (61/62)^5000, about
  // 10^-35, so bad luck does not fail this in practice.
  for (char c : String(5000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_NE(String(32), String(32));
}

TEST(RandomTest, ThirtyTwoBytesDiffer) {
  auto a = Generate32bytes();
  auto b = Generate32bytes();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace keyfold::random
