// Span contexts, the calling thread's context and the W3C header formats.
#include "keyfold/internal/opentelemetry/opentelemetry.h"

#include <algorithm>
#include <cctype>

namespace keyfold::opentelemetry {
namespace {

// Each thread has its own context, initially an invalid span and no baggage. Work handed to
// another thread does not inherit it and needs a ScopedContext there.
thread_local Context currentContext;

// Exceeding a tracestate limit discards the whole list, while exceeding a baggage limit only cuts
// the list off.
constexpr size_t kMaxTraceStateMembers = 32;
constexpr size_t kMaxTraceStateLength = 512;
constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxBaggageLength = 8192;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case hex is not allowed in traceparent
}

// Needs exactly two digits per output byte, so 16 bytes take 32 characters; "0a" gives 0 * 16 + 10
// = 10. On a bad digit the bytes before it have already been written, so callers must drop the
// output on failure.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parts are views into the given text, which must outlive them. Empty parts are kept: "a, ,b"
// gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t comma = text.find(',');
    parts.push_back(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

// tracestate keys: lower-case letters, digits and _-*/ with an optional
// "tenant@system" form; values: printable ASCII without "," and "=".
bool ValidTraceStateMember(std::string_view member) {
  size_t eq = member.find('=');
  // Splits at the first "=", so eq is also the key length, limited to 256. A second "=" lands in
  // the value and is rejected there.
  if (eq == std::string_view::npos || eq == 0 || eq > 256) return false;
  std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
              c == '/' || c == '@';
    if (!ok) return false;
  }
  if (std::count(key.begin(), key.end(), '@') > 1) return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// Accepts printable ASCII except space and the listed separators. Bytes from 0x80 up fail whether
// char is signed (negative) or unsigned (above 0x7e).
bool TokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// baggage members: token "=" value, then optional ";"-separated properties.
// Values are percent-encoded octets of the baggage-octet set.
bool ValidBaggageMember(std::string_view member) {
  // Only the part before the first ";" is checked; properties after it pass through unexamined.
  std::string_view keyValue = member.substr(0, member.find(';'));
  size_t eq = keyValue.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = Trim(keyValue.substr(0, eq)), value = Trim(keyValue.substr(eq + 1));
  if (key.empty() || !std::all_of(key.begin(), key.end(), TokenChar)) return false;
  for (char c : value) {
    // The gaps between the ranges are the double quote, comma, semicolon and backslash. "=" is
    // allowed inside a value, and an empty value passes.
    bool ok = c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
              (c >= 0x5d && c <= 0x7e);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool SpanContext::Valid() const {
  return !AllZero(traceId) && !AllZero(spanId);
}

Context CurrentContext() {
  return currentContext;
}

// Saves the thread's context and replaces it; the destructor puts it back. Nested scopes must
// therefore end in reverse order, on the thread that created them.
ScopedContext::ScopedContext(Context context) : previous_(std::move(currentContext)) {
  currentContext = std::move(context);
}

ScopedContext::~ScopedContext() {
  currentContext = std::move(previous_);
}

std::optional<SpanContext> ParseTraceParent(std::string_view header) {
  header = Trim(header);
  // The fixed layout is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, so this check keeps the
  // indexing below in range.
  if (header.size() < 55) return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  SpanContext span;
  if (!ParseHex(header.substr(0, 2), version) || version[0] == 0xff || header[2] != '-' ||
      !ParseHex(header.substr(3, 32), span.traceId) || header[35] != '-' ||
      !ParseHex(header.substr(36, 16), span.spanId) || header[52] != '-' ||
      !ParseHex(header.substr(53, 2), flags)) {
    return std::nullopt;
  }
  // Version 00 has exactly these fields; later versions may append "-...".
  if (version[0] == 0 && header.size() != 55) return std::nullopt;
  if (header.size() > 55 && header[55] != '-') return std::nullopt;
  // All-zero trace or span ids are well-formed hex but identify nothing.
  if (!span.Valid()) return std::nullopt;
  span.flags = flags[0];
  span.remote = true;
  return span;
}

std::string FormatTraceParent(const SpanContext& span) {
  // Only the sampled bit is passed on: flags 0x03 are written as "01".
  std::array<uint8_t, 1> flags{static_cast<uint8_t>(span.flags & 1)};
  return "00-" + Hex(span.traceId) + "-" + Hex(span.spanId) + "-" + Hex(flags);
}

std::string NormaliseTraceState(std::string_view header) {
  std::string out;
  size_t members = 0;
  for (std::string_view member : SplitList(header)) {
    if (member.empty()) continue;
    // One malformed member makes the whole list unusable.
    if (!ValidTraceStateMember(member) || ++members > kMaxTraceStateMembers) return "";
    if (!out.empty()) out += ',';
    out += member;
  }
  // An overlong list is dropped whole, not shortened.
  return out.size() > kMaxTraceStateLength ? "" : out;
}

// Unlike tracestate, a malformed member is skipped and the others are kept.
std::string NormaliseBaggage(std::string_view header) {
  std::string out;
  size_t members = 0;
  for (std::string_view member : SplitList(header)) {
    if (member.empty() || !ValidBaggageMember(member)) continue;
    // The extra 1 accounts for the comma and is counted for the first member too, so a lone member
    // may have at most 8191 bytes. The first member over a limit ends the list, even if later ones
    // would fit.
    if (++members > kMaxBaggageMembers || out.size() + member.size() + 1 > kMaxBaggageLength) break;
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

}  // namespace keyfold::opentelemetry
