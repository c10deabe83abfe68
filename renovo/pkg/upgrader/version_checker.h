// Version comparison of the update engine: lenient semantic versions ("v1.2" reads as
// 1.2.0) ranked by Semantic Versioning 2.0.0 precedence, build metadata ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renovo::upgrader {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> preRelease;
};

// An optional leading "v", one to three dot-separated numbers, an optional pre-release after
// "-" and optional build metadata after "+"; nothing when the text is not such a version.
std::optional<SemVer> ParseSemVer(std::string_view text);

// <0, 0, >0 as a ranks below, equal to, above b.
int CompareSemVer(const SemVer& a, const SemVer& b);

// True when `candidate` ranks above `current`; a text that does not parse is never new.
bool IsNewVersion(std::string_view current, std::string_view candidate);

}  // namespace renovo::upgrader
