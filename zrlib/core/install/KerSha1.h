// KerSha1: the SHA-1 message digest (FIPS 180-4), for challenge answers and handshakes of peers
// that still speak it. Not for new signatures or stored secrets.
#pragma once
#include <cstddef>
#include <cstdint>

struct KerSha1 {
  uint32_t State[5];
  uint64_t Bits;  // message length so far, in bits
  uint8_t Block[64];
  uint32_t Fill;  // bytes waiting in Block
};

void KerSha1Init(KerSha1* sha);
void KerSha1Update(KerSha1* sha, const void* bytes, size_t count);
// The block transform: runs one 64-byte block into the state.
void KerSha1Block(KerSha1* sha, const uint8_t block[64]);
// Pads, runs the last block or blocks and writes the 20-byte digest; zeroes the context afterwards.
void KerSha1Final(KerSha1* sha, uint8_t digest[20]);
// 40 lower-case hexadecimal digits and a terminating zero.
void KerHexLower20(const uint8_t bytes[20], char hex[41]);
