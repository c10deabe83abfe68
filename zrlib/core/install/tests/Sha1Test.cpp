// SHA-1 against the FIPS 180-4 example vectors and against OpenSSL on lengths around the block
// and padding edges.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "zrlib/core/install/KerSha1.h"

namespace {

// Runs a text through KerSha1 in updates of `piece` bytes and returns the digest in hex for
// comparison with published digests and with OpenSSL's SHA1. Repeating a text in small pieces
// shows that the digest does not depend on how the input is split.
std::string Sha1Hex(const std::string& text, size_t piece = 0) {
  KerSha1 sha;
  KerSha1Init(&sha);
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece)
    KerSha1Update(&sha, text.data() + at, std::min(piece, text.size() - at));
  uint8_t digest[20];
  KerSha1Final(&sha, digest);
  char hex[41];
  KerHexLower20(digest, hex);
  return hex;
}

TEST(KerSha1, StandardVectors) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha1Hex(std::string(1000000, 'a'), 4097), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(KerSha1, MatchesOpenSslAcrossBlockAndPaddingEdges) {
  // Padding adds at least one byte and an 8-byte length, so 55 bytes still fit one 64-byte block
  // while 56 need a second; 119 and 120 are the same edge one block later.
  for (size_t n : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = char(i * 131 + 7);
    uint8_t expected[20];
    SHA1(reinterpret_cast<const uint8_t*>(text.data()), n, expected);
    char hex[41];
    KerHexLower20(expected, hex);
    EXPECT_EQ(Sha1Hex(text), hex) << n;
    EXPECT_EQ(Sha1Hex(text, 7), hex) << n << " in pieces";
  }
}

}  // namespace
