// MD5 as RFC 1321 gives it.
#include "zrlib/core/install/KerMd5.h"

#include <cstring>

namespace {

// n must lie between 1 and 31, as a shift by 32 is undefined; the table below uses 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// One additive constant for each step, picked by the step number, so the order is part of the
// algorithm.
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into the state. The words are assembled byte by byte, low byte first, so
// the result doesn't depend on the machine's byte order or on the block's alignment.
void Transform(KerMd5* md5, const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
  uint32_t a = md5->a, b = md5->b, c = md5->c, d = md5->d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round reads all 16 words once in its own order; this one starts 1, 6, 11, 0.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = b + Rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The state from before the block is added back in, modulo 2^32, which chains the blocks
  // together.
  md5->a += a;
  md5->b += b;
  md5->c += c;
  md5->d += d;
}

}  // namespace

// Must run before the first update. Block needs no clearing, since a bit count of zero marks it as
// empty.
void KerMd5Init(KerMd5* md5) {
  md5->a = 0x67452301;
  md5->b = 0xEFCDAB89;
  md5->c = 0x98BADCFE;
  md5->d = 0x10325476;
  md5->Bits[0] = md5->Bits[1] = 0;
}

void KerMd5Update(KerMd5* md5, const void* bytes, size_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  // The fill level of Block is derived from the bit count, not stored: after 70 bytes the count is
  // 560, and 560 / 8 = 70 leaves 6 bytes waiting. It has to be read before the count is advanced.
  size_t used = (md5->Bits[0] >> 3) & 63;
  uint64_t bits =
      (static_cast<uint64_t>(md5->Bits[1]) << 32 | md5->Bits[0]) + (static_cast<uint64_t>(count) << 3);
  md5->Bits[0] = static_cast<uint32_t>(bits);
  md5->Bits[1] = static_cast<uint32_t>(bits >> 32);
  if (used) {
    size_t room = 64 - used;
    if (count < room) {
      memcpy(md5->Block + used, in, count);
      return;
    }
    memcpy(md5->Block + used, in, room);
    Transform(md5, md5->Block);
    in += room;
    count -= room;
  }
  // Whole blocks are hashed straight from the input; only the tail, under 64 bytes, is kept in
  // Block.
  for (; count >= 64; in += 64, count -= 64) Transform(md5, in);
  memcpy(md5->Block, in, count);
}

void KerMd5Final(KerMd5* md5, uint8_t digest[16]) {
  // The length is saved first because the padding goes through KerMd5Update, which advances the
  // bit count.
  uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<uint8_t>(md5->Bits[0] >> (8 * i));
    length[4 + i] = static_cast<uint8_t>(md5->Bits[1] >> (8 * i));
  }
  size_t used = (md5->Bits[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  // Pads to 56 bytes modulo 64, leaving room for the length. With 3 bytes waiting it adds 53; with
  // 60 it adds 60, reaching 120 and so filling a second block. At least one byte is added, so the
  // 0x80 marker is never left out.
  KerMd5Update(md5, kPadding, used < 56 ? 56 - used : 120 - used);
  KerMd5Update(md5, length, 8);
  const uint32_t words[4] = {md5->a, md5->b, md5->c, md5->d};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  memset(md5, 0, sizeof *md5);
}

void KerMd5Hex(const uint8_t digest[16], char hex[33]) {
  KerHexLower(digest, 16, hex);
}

// The buffer must hold 2n + 1 characters; n = 0 writes just the terminating zero.
void KerHexLower(const uint8_t* bytes, size_t n, char* hex) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  hex[2 * n] = 0;
}
