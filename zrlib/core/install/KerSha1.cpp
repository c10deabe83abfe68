// SHA-1 as FIPS 180-4 gives it.
#include "zrlib/core/install/KerSha1.h"

#include <algorithm>
#include <cstring>

#include "zrlib/core/install/KerMd5.h"

namespace {

// n must lie between 1 and 31; the calls here use 1, 5 and 30.
inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

void KerSha1Init(KerSha1* sha) {
  sha->State[0] = 0x67452301;
  sha->State[1] = 0xEFCDAB89;
  sha->State[2] = 0x98BADCFE;
  sha->State[3] = 0x10325476;
  sha->State[4] = 0xC3D2E1F0;
  sha->Bits = 0;
  sha->Fill = 0;
}

// Changes State only, leaving Bits and Fill to the callers. Words are read high byte first, the
// reverse of MD5.
void KerSha1Block(KerSha1* sha, const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
           uint32_t(block[4 * i + 3]);
  // Stretches the 16 message words to 80; w[16] comes from w[13], w[8], w[2] and w[0].
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = sha->State[0], b = sha->State[1], c = sha->State[2], d = sha->State[3], e = sha->State[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t next = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = next;
  }
  sha->State[0] += a;
  sha->State[1] += b;
  sha->State[2] += c;
  sha->State[3] += d;
  sha->State[4] += e;
}

// Fill stays below 64 between calls, because a full block is hashed at once. With 60 bytes waiting
// and 10 more coming, 4 complete the block and 6 stay behind.
void KerSha1Update(KerSha1* sha, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  sha->Bits += uint64_t(count) * 8;
  while (count) {
    size_t n = std::min<size_t>(64 - sha->Fill, count);
    memcpy(sha->Block + sha->Fill, p, n);
    sha->Fill += uint32_t(n);
    p += n;
    count -= n;
    if (sha->Fill == 64) {
      KerSha1Block(sha, sha->Block);
      sha->Fill = 0;
    }
  }
}

void KerSha1Final(KerSha1* sha, uint8_t digest[20]) {
  uint64_t bits = sha->Bits;
  // There is room for the marker, as Fill is at most 63 here. Padding is written directly into
  // Block, so Bits keeps the message length.
  sha->Block[sha->Fill++] = 0x80;
  // The length needs the last 8 bytes of a block. With 56 bytes waiting the marker makes 57, so
  // this block is zero-filled and hashed and the length goes into another; with 55 it still fits.
  if (sha->Fill > 56) {
    memset(sha->Block + sha->Fill, 0, 64 - sha->Fill);
    KerSha1Block(sha, sha->Block);
    sha->Fill = 0;
  }
  memset(sha->Block + sha->Fill, 0, 56 - sha->Fill);
  for (int i = 0; i < 8; ++i) sha->Block[56 + i] = uint8_t(bits >> (56 - 8 * i));
  KerSha1Block(sha, sha->Block);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(sha->State[i] >> (24 - 8 * j));
  // The context must go through KerSha1Init before it is used again.
  memset(sha, 0, sizeof *sha);
}

void KerHexLower20(const uint8_t bytes[20], char hex[41]) {
  KerHexLower(bytes, 20, hex);
}
