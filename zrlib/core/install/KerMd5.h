// KerMd5: the MD5 message digest (RFC 1321), used to name installation entries.
#pragma once
#include <cstddef>
#include <cstdint>

struct KerMd5 {
  uint32_t a, b, c, d;
  uint32_t Bits[2];  // bit count, low word first
  uint8_t Block[64];
};

void KerMd5Init(KerMd5* md5);
void KerMd5Update(KerMd5* md5, const void* bytes, size_t count);
void KerMd5Final(KerMd5* md5, uint8_t digest[16]);  // zeroes the context afterwards
void KerMd5Hex(const uint8_t digest[16], char hex[33]);
// n bytes as 2n lower-case hexadecimal digits and a terminating zero (digests of any length).
void KerHexLower(const uint8_t* bytes, size_t n, char* hex);
