// Client ids: 16-byte UUIDs written as 36 lower-case hexadecimal characters
// with hyphens (8-4-4-4-12), and fresh random version-4 ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keyfold/pkg/util/result.h"

namespace keyfold::models {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The lower-case 36-character text form.
  std::string ToString() const;
  bool IsNil() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;

  // Accepts the 36-character hyphenated form in either letter case.
  static util::Result<Uuid> Parse(std::string_view text);
  // A random version-4 UUID from the operating system's random source.
  static util::Result<Uuid> NewRandomV4();
};

}  // namespace keyfold::models
