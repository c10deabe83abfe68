// Big-endian (network order) fields read from and written to byte buffers, for the wire formats of
// the network providers.
//
//   uint16_t type = NetBe16(d);  NetPutBe16(out + 2, length);
#pragma once

#include <cstdint>

inline uint16_t NetBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t NetBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t NetBe64(const uint8_t* p) { return uint64_t(NetBe32(p)) << 32 | NetBe32(p + 4); }

inline void NetPutBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void NetPutBe32(uint8_t* p, uint32_t v) {
  NetPutBe16(p, v >> 16);
  NetPutBe16(p + 2, v);
}
inline void NetPutBe64(uint8_t* p, uint64_t v) {
  NetPutBe32(p, uint32_t(v >> 32));
  NetPutBe32(p + 4, uint32_t(v));
}
