/*
 * Draws random bytes from OpenSSL and returns them raw or as alphanumeric text. A failing source
 * comes back as an error for the raw bytes but ends the process for text, whose return type has no
 * room for an error.
 */
#include "keyfold/internal/random/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace keyfold::random {

util::Result<std::array<uint8_t, 32>> Generate32bytes() {
  std::array<uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return util::Errorf("random source failed: {}", ERR_error_string(ERR_get_error(), nullptr));
  }
  return bytes;
}

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint32_t kAlphabetSize = 62;

// A uniform integer in [0, 62) by rejection sampling of random bytes.
uint32_t RandomIndex() {
  while (true) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) {
      std::fputs("Could not retrieve random int\n", stderr);
      std::abort();
    }
    // Bytes 248 to 255 are redrawn: modulo 62 they would give 0 to 7 once more and make the first
    // eight characters likelier, 5 chances in 256 against 4.
    if (byte < 248) return byte % kAlphabetSize;  // 248 = 4 * 62
  }
}

}  // namespace

std::string String(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(kAlphabet[RandomIndex()]);
  return out;
}

}  // namespace keyfold::random
