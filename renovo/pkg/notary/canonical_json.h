// Canonical JSON: the byte form over which repository metadata is signed and
// from which key ids are derived. Objects have their members sorted by the
// bytes of their names, there is no insignificant white space, and strings
// escape only the quote, the backslash and control characters.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace renovo::notary {

std::string Canonical(const nlohmann::json& value);

}  // namespace renovo::notary
