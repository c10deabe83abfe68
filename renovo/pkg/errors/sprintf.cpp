/*
 * Turns printf-like formats and typed arguments into text without trusting the verb to match the
 * argument. FormatArgs scans the format, parses flags, width and precision, and hands each
 * argument to FormatOne, which picks the output by the argument's stored type first and the verb
 * second. Mistakes in the format show up as "%!" marks in the text instead of failing. QuoteJson
 * and FormatDuration also stand on their own; durations arrive in FormatOne already printed.
 */
#include "renovo/pkg/errors/sprintf.h"

#include <charconv>
#include <cstdio>

namespace renovo::errors {
namespace {

// Pads on the left to `digits` places, then drops trailing zeros: (5, 3) gives ".005", (500, 3)
// gives ".5", and 0 gives nothing. `frac` must have at most `digits` digits, or the subtraction
// wraps.
std::string TrimmedFraction(uint64_t frac, int digits) {
  std::string s = std::to_string(frac);
  s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? "" : "." + s;
}

// The fewest digits that read back as the same double, so 0.25 stays "0.25".
std::string ShortestDouble(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Applies width and '-' padding of a spec to an already formatted text.
std::string Pad(std::string text, std::string_view flags, int width) {
  // A width of -1 means none was given. Longer text is never cut, and the width counts bytes.
  if (width <= 0 || static_cast<int>(text.size()) >= width) return text;
  std::string fill(static_cast<size_t>(width) - text.size(), ' ');
  return flags.find('-') != std::string_view::npos ? text + fill : fill + text;
}

std::string FormatOne(char verb, std::string_view flags, int width, int precision, const FmtArg& a) {
  using T = FmtArg::Type;
  std::string spec = "%" + std::string(flags);
  // -1 stands for "absent", so an explicit precision of 0 still reaches snprintf.
  if (width >= 0) spec += std::to_string(width);
  if (precision >= 0) spec += "." + std::to_string(precision);
  char buf[128];
  const bool numeric_verb = verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b' ||
                            verb == 'f' || verb == 'g' || verb == 'e' || verb == 'F' || verb == 'c';
  if (verb == 'q') return Pad(QuoteJson(a.s), flags, width);
  if (a.type == T::kInt || a.type == T::kUint) {
    if (verb == 'c') {
      return Pad(std::string(1, static_cast<char>(a.type == T::kInt ? a.i : static_cast<int64_t>(a.u))),
                 flags, width);
    }
    // Verbs that don't fit an integer fall back to decimal, so "%v" or "%s" with 3 prints 3.
    char v = (verb == 'x' || verb == 'X' || verb == 'o') ? verb : 'd';
    if (a.type == T::kInt) {
      std::snprintf(buf, sizeof buf, (spec + "ll" + (v == 'd' ? 'd' : v)).c_str(),
                    static_cast<long long>(a.i));
    } else {
      std::snprintf(buf, sizeof buf, (spec + "ll" + (v == 'd' ? 'u' : v)).c_str(),
                    static_cast<unsigned long long>(a.u));
    }
    return buf;
  }
  if (a.type == T::kDouble) {
    // Only the floating-point verbs pass on to snprintf; the others, "%v" and "%d" among them,
    // print the shortest form.
    if (numeric_verb && verb != 'd' && verb != 'c' && verb != 'x' && verb != 'X' && verb != 'o' &&
        verb != 'b') {
      std::snprintf(buf, sizeof buf, (spec + verb).c_str(), a.d);
      return buf;
    }
    return Pad(ShortestDouble(a.d), flags, width);
  }
  if (a.type == T::kBool) return Pad(a.b ? "true" : "false", flags, width);
  // Strings, errors and durations all carry their text in `s`. Precision cuts it by bytes: "%.2s"
  // of "abc" gives "ab".
  std::string s = a.s;
  if (precision >= 0 && static_cast<int>(s.size()) > precision) s.resize(static_cast<size_t>(precision));
  return Pad(std::move(s), flags, width);
}

}  // namespace

std::string QuoteJson(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned, since bytes from 0x80 up could otherwise be negative and pass the `< 0x20`
  // test.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  std::string sign = n < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is put back in
  // unsigned arithmetic.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + TrimmedFraction(u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + TrimmedFraction(u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  // Built from the right: 3723s leaves "3s", 62 minutes add "2m", and one hour makes "1h2m3s".
  // Hours are not split into days.
  std::string out = std::to_string(secs % 60) + TrimmedFraction(u % 1000000000, 9) + "s";
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  size_t next = 0;
  bool wrapped_taken = false;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    size_t flags_begin = j;
    while (j < format.size() && std::string_view("-+# 0").find(format[j]) != std::string_view::npos) ++j;
    std::string_view flags = format.substr(flags_begin, j - flags_begin);
    int width = -1, precision = -1;
    if (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9')
        width = width * 10 + (format[j++] - '0');
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9')
        precision = precision * 10 + (format[j++] - '0');
    }
    // The format ended inside a spec, as in "%5".
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Moves the scan onto the verb, so the loop goes on behind it even when the argument is
    // missing.
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    // Later "%w" verbs still print their argument but leave `wrapped` alone.
    if (verb == 'w' && wrapped != nullptr && !wrapped_taken && a.type == FmtArg::Type::kError) {
      *wrapped = a.err;
      wrapped_taken = true;
    }
    out += FormatOne(verb, flags, width, precision, a);
  }
  // Left-over arguments are listed, so "x" with 1 gives "x%!(EXTRA 1)".
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) out += " " + FormatOne('v', "", -1, -1, args[next]);
    out += ")";
  }
  return out;
}

}  // namespace renovo::errors
