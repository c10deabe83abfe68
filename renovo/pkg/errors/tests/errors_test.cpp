/*
 * Checks the error chain and the formatter through their public functions. The first test wraps
 * one error twice and looks for its text, kind and code from the outside, the second covers both
 * states of Result, and the last compares a table of formatted texts.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/errors/sprintf.h"

namespace renovo::errors {
namespace {

constexpr Kind kTestKind{"TestKind"};
constexpr Kind kOtherKind{"TestKind"};  // same name, different kind

TEST(ErrorsTest, WrappingKeepsTextKindAndCode) {
  // The expected texts below contain the C library's English wording for ENOENT.
  Error missing = FromErrno(ENOENT);
  Error kinded = WrapKind(kTestKind, "TestKind: ", missing);
  Error outer = Errorf("failed to open notify key %s: %w", "HKLM\\x", kinded);

  EXPECT_EQ(outer.Text(), "failed to open notify key HKLM\\x: TestKind: No such file or directory");
  EXPECT_TRUE(Is(outer, kTestKind));
  // The names are equal, so this passes only while kinds compare by address.
  EXPECT_FALSE(Is(outer, kOtherKind));
  EXPECT_TRUE(IsNotFound(outer));
  // Three nodes deep: the Errorf text, the kind, then the errno error, which alone holds the code.
  EXPECT_EQ(outer.Unwrap().Unwrap().Code(), ENOENT);

  // %v prints an error without wrapping it.
  Error flat = Errorf("context: %v", kinded);
  EXPECT_EQ(flat.Text(), "context: TestKind: No such file or directory");
  // The text was copied but the chain was not, so the kind can't be found.
  EXPECT_FALSE(Is(flat, kTestKind));
  EXPECT_FALSE(IsNotFound(New("plain")));
  EXPECT_TRUE(Error().ok());
}

TEST(ErrorsTest, ResultHoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = New("boom");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  // Asking a good Result for its error gives the empty error.
  EXPECT_TRUE(good.error().ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(SprintfTest, Verbs) {
  using namespace std::chrono_literals;
  // Each row is formatted while the table is built; the loop at the end only compares.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d/%d", 10, 2000), "10/2000"},
      {Sprintf("%s %v %t", std::string("a"), 3, true), "a 3 true"},
      {Sprintf("%5d|%-4s|%.2f", 42, "ab", 1.5), "   42|ab  |1.50"},
      {Sprintf("%x %q", 255u, "a\"b"), "ff \"a\\\"b\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%v", 0.25), "0.25"},
      {Sprintf("%s", 30s), "30s"},
      {Sprintf("%s", 1h), "1h0m0s"},
      {Sprintf("%s", 120s), "2m0s"},
      {Sprintf("%s", 1500ms), "1.5s"},
      {Sprintf("%s", 6h), "6h0m0s"},
      {Sprintf("%s", 0s), "0s"},
      {Sprintf("%s", 3723s), "1h2m3s"},
      {Sprintf("%s", 250ms), "250ms"},
      {Sprintf("err: %s", Error()), "err: <nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace renovo::errors
