/*
 * Converts between the 16 raw bytes of a UUID and its hyphenated text, and draws random version-4
 * ids from OpenSSL. Parse and ToString are inverses apart from letter case, and both failures of
 * Parse and a failing random source come back as errors, not as a nil id.
 */
#include "keyfold/internal/models/uuid.h"

#include <openssl/rand.h>

namespace keyfold::models {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr bool IsHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Uuid::ToString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

bool Uuid::IsNil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

util::Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) {
    return util::Error("invalid UUID length: " + std::to_string(text.size()));
  }
  Uuid id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (IsHyphenPosition(i)) {
      if (text[i] != '-') return util::Error("invalid UUID format");
      ++i;
      continue;
    }
    int high = HexValue(text[i]);
    // Every group has an even number of digits, so a pair never straddles a hyphen and the last
    // one is read at 34 and 35, inside the checked length.
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0 || IsHyphenPosition(i + 1)) return util::Error("invalid UUID format");
    id.bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

util::Result<Uuid> Uuid::NewRandomV4() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    return util::Error("the random source failed");
  }
  // The high half of byte 6 becomes the version: 0xab turns into 0x4b. Byte 8 gets the variant
  // bits 10, so 0xff turns into 0xbf.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace keyfold::models
