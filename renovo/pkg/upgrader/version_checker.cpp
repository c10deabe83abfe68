/*
 * Decides whether one version string ranks above another. Both texts are parsed into numeric
 * fields and a list of pre-release identifiers, and the comparison then works on these parsed
 * values alone. Parsing is all or nothing: one bad piece rejects the whole text, and a rejected
 * text on either side makes the answer false.
 */
#include "renovo/pkg/upgrader/version_checker.h"

#include <charconv>

#include "renovo/pkg/log/log.h"

namespace renovo::upgrader {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and the callers' checks then reject the
// empty one.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Overflow of 64 bits gives nothing, just as a non-digit does.
std::optional<uint64_t> ParseNumber(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata is cut off before the search for "-", because it may contain a hyphen itself:
  // "1.2.3+a-b" has no pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : Split(text.substr(plus + 1), '.')) {
      if (!IsIdentifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : Split(text.substr(dash + 1), '.')) {
      if (!IsIdentifier(id)) return std::nullopt;
      // Without leading zeros, a longer digit string is always the larger number, which
      // CompareSemVer relies on for oversized identifiers.
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.preRelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto numbers = Split(text, '.');
  // This limit keeps the loop below inside the three entries of `fields`; numbers left out stay 0.
  if (numbers.size() > 3) return std::nullopt;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < numbers.size(); ++i) {
    auto n = ParseNumber(numbers[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, a release outranks its pre-releases: 1.0.0-rc is below 1.0.0.
  if (a.preRelease.empty() != b.preRelease.empty()) return a.preRelease.empty() ? 1 : -1;
  for (size_t i = 0; i < a.preRelease.size() && i < b.preRelease.size(); ++i) {
    const std::string& x = a.preRelease[i];
    const std::string& y = b.preRelease[i];
    bool xn = IsDigits(x), yn = IsDigits(y);
    if (xn && yn) {
      auto nx = ParseNumber(x), ny = ParseNumber(y);
      // Numbers too long for 64 bits compare by length, then as text.
      if (nx && ny) {
        if (int c = cmp(*nx, *ny)) return c;
        continue;
      }
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one, so 1.0.0-1 is below 1.0.0-alpha.
      return xn ? -1 : 1;
    }
    if (int c = x.compare(y)) return c < 0 ? -1 : 1;
  }
  // All shared identifiers are equal here, so the longer list wins: alpha is below alpha.1.
  return cmp(a.preRelease.size(), b.preRelease.size());
}

bool IsNewVersion(std::string_view current, std::string_view candidate) {
  auto cur = ParseSemVer(current);
  if (!cur) {
    log::Warnf("Unable to parse currentVersion %s", current);
    return false;
  }
  auto next = ParseSemVer(candidate);
  if (!next) {
    log::Warnf("Unable to parse newVersion %s", candidate);
    return false;
  }
  return CompareSemVer(*cur, *next) < 0;
}

}  // namespace renovo::upgrader
