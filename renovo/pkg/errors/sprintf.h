// Printf-style formatting for the agent's messages and error texts.
//
// `Sprintf` takes the format texts the agent's messages are written in ("%s", "%d", "%v",
// "%t", "%q", "%x", "%f", "%w", widths and precisions) and arguments of any common type;
// every argument is converted to a typed value first, so a mismatched verb prints the value
// anyway instead of reading garbage. `Errorf` does the same and, like "%w", keeps the
// wrapped error as the inner error of the result. Spans of time print as hours, minutes and
// seconds with unit letters (30s, 1h0m0s, 1.5s).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "renovo/pkg/errors/errors.h"

namespace renovo::errors {

// One formatting argument, converted from the caller's type.
struct FmtArg {
  enum class Type { kInt, kUint, kDouble, kBool, kString, kError, kDuration };
  Type type = Type::kString;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
  Error err;
};

// Prints a span of time with unit letters: 0s, 500ms, 1.5s, 2m0s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// `text` as a JSON string literal: the quote, the backslash and control characters escaped
// (short forms where JSON has them, \u00XX otherwise), every other byte as it is. "%q"
// prints this form, and it is the string form of the repository's canonical JSON.
std::string QuoteJson(std::string_view text);

template <class T>
FmtArg ToFmtArg(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.type = FmtArg::Type::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.s = std::string(1, v);
  } else if constexpr (std::is_enum_v<D>) {
    a.type = FmtArg::Type::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.type = FmtArg::Type::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.type = FmtArg::Type::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.type = FmtArg::Type::kDouble;
    a.d = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.type = FmtArg::Type::kError;
    a.err = v;
    a.s = v.ok() ? "<nil>" : v.Text();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.s = std::string(std::string_view(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.type = FmtArg::Type::kDuration;
    a.s = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { v.String(); }) {
    a.s = std::string(v.String());
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted");
  }
  return a;
}

// Formats with already converted arguments. When `wrapped` is given, it receives the
// argument printed by the first "%w".
std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args, Error* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<FmtArg>{ToFmtArg(args)...});
}

// An error with the formatted text; the argument of "%w" becomes its inner error.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Error inner;
  std::string text = FormatArgs(format, std::vector<FmtArg>{ToFmtArg(args)...}, &inner);
  return Error::Make(std::move(text), nullptr, 0, std::move(inner));
}

}  // namespace renovo::errors
