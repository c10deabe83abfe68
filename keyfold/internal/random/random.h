// Cryptographically random values from the operating system's source.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <array>
#include <cstdint>
#include <string>

namespace keyfold::random {

// 32 random bytes, or the random source's error.
util::Result<std::array<uint8_t, 32>> Generate32bytes();

// A text of n characters drawn uniformly from 0-9, a-z, A-Z; empty for n <= 0.
// Aborts the process with "Could not retrieve random int" when the random
// source fails.
std::string String(int n);

}  // namespace keyfold::random
