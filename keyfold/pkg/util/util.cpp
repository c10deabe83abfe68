/*
 * Turns texts and durations into the forms used in messages and HTML, and reads durations back.
 * The functions keep no state between calls, and most build a new string, while trimming returns a
 * view into the caller's text. Duration parsing reports failures through Result and quotes the
 * whole input in the message, so odd bytes in it show up as escapes.
 */
#include "keyfold/pkg/util/util.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

namespace keyfold::util {

bool Contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so three. A
  // continuation byte such as 0xA9 matches none and gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // This bound must come before the loop, which reads up to text[i + len - 1].
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  if (len == 2 && c < 0xC2) return 0;  // overlong
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(text, i);
      // Only the one bad byte is escaped, and scanning resumes at the next byte, so valid
      // characters after it are still kept whole.
      if (len == 0) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      // This branch has already moved i, so it must skip the increment at the end of the loop.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a short escape, and DEL, become two hex digits: 0x01 gives
        // \x01.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^precision with the trailing zero digits of the fraction removed.
std::string FormatFraction(uint64_t v, int precision) {
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The remainder has lost its leading zeros and needs them back. For 1050000000 with precision
    // 9 it is 50000000, padded to "050000000" and trimmed to "05", which gives "1.05".
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Adding 1 before negating keeps the smallest int64 value from overflowing. For -5 this is -(-4)
  // + 1 = 5.
  uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second a single unit is used, the largest that gives at least 1: 1500000 ns becomes
  // "1.5ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    uint64_t seconds = u / 1000000000ULL;
    uint64_t fracNs = u % 1000000000ULL;
    uint64_t hours = seconds / 3600;
    uint64_t minutes = (seconds / 60) % 60;
    // Whole seconds and the fraction are joined in nanoseconds, so one call writes both: 1500 ms
    // gives 1500000000 and "1.5s".
    std::string secs = FormatFraction((seconds % 60) * 1000000000ULL + fracNs, 9) + "s";
    // Once hours are present, minutes and seconds are written even when zero, and hours are not
    // carried into days: "24h0m0s".
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + secs;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + secs;
    } else {
      out = secs;
    }
  }
  return negative ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  // Error messages show the full input, sign included, while s shrinks during parsing.
  const std::string original(text);
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(original)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    size_t intDigits = i;
    size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      fracDigits = i - start;
    }
    // A digit on either side of the point is enough, so ".5s" and "5.s" pass but ".s" does not.
    if (intDigits == 0 && fracDigits == 0) return invalid();
    long double number = std::stold("0" + std::string(s.substr(0, i)));
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    // Scales are in nanoseconds. Microseconds may be spelled with "us", the micro sign or the
    // Greek letter mu, which have different bytes.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else if (unit.empty())
      return Errorf("time: missing unit in duration {}", Quote(original));
    else
      return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(original));
    total += number * scale;
    // Checked after each part, ahead of the conversion to int64.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  // Rounds to the nearest nanosecond before the sign is applied, so "1.5ns" gives 2 and "-1.5ns"
  // gives -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(negative ? -ns : ns);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  // The cast is needed because std::tolower is undefined for negative char values other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's buffer and must not outlive it. A text of spaces only gives
// an empty view.
std::string_view TrimSpace(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Empty parts are kept, so n separators give n + 1 parts, and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is replaced once, so the '&' of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        // These bytes are U+FFFD, the replacement character, in UTF-8.
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace keyfold::util
