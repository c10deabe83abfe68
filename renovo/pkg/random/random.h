// Random identifier text for the update agent (telemetry correlation ids, installer log
// names). Not cryptographic: one pseudo-random generator seeded at start with the time.
//
// Uses: nothing but the standard library.
#pragma once

#include <string>

namespace renovo::random {

// The 62 characters a-z, A-Z, 0-9 in that order.
inline constexpr std::string_view kCharSet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `length` characters, each drawn uniformly from kCharSet.
std::string Generate(size_t length);

}  // namespace renovo::random
