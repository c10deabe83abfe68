// Internet checksums and IPv4 header reading.
#include "zrlib/net/net/NetChecksum.h"
#include "zrlib/net/net/NetBytes.h"

namespace {

// Adds the 16-bit words of b to a running sum without folding, so that separate pieces can be
// chained. A piece that others follow must have an even length, because an odd last byte is
// padded: 12 34 56 adds 0x1234 + 0x5600.
uint64_t SumWords(uint64_t sum, const uint8_t* b, size_t length) {
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < length) sum += uint32_t(b[i]) << 8;
  return sum;
}

// Adds the carries above bit 15 back in until none is left, then inverts: 0x1FFFE folds to 0xFFFE
// + 1 = 0xFFFF and gives 0.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

}  // namespace

uint16_t NetInetChecksum(uint32_t initial, const void* bytes, size_t length) {
  // A 64-bit sum cannot overflow before the fold, whatever the length.
  return Fold(SumWords(initial, static_cast<const uint8_t*>(bytes), length));
}

uint16_t NetIcmpv6Checksum(const NET_S_IP_ADDR* source, const NET_S_IP_ADDR* destination, const void* bytes,
                           size_t length) {
  uint64_t sum = SumWords(0, source->Spec.Bytes, 16);
  sum = SumWords(sum, destination->Spec.Bytes, 16);
  uint32_t upper = uint32_t(length);
  sum += (upper >> 16) + (upper & 0xFFFF);
  sum += 58;
  return Fold(SumWords(sum, static_cast<const uint8_t*>(bytes), length));
}

int NetIpv4HeaderRead(NetIpv4Header* out, const void* bytes, size_t length) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  if (length < 1) return -1;
  out->version = b[0] >> 4;
  if (out->version != 4) return -1;
  // IHL counts 32-bit words: a first byte of 0x46 means 6 x 4 = 24 bytes. The range check below
  // has to precede the field reads, which reach byte 19.
  size_t headerLength = size_t(b[0] & 0x0F) * 4;
  if (headerLength < 20 || headerLength > length) return -1;
  out->headerLength = uint16_t(headerLength);
  out->typeOfService = b[1];
  out->totalLength = NetBe16(b + 2);
  out->identification = NetBe16(b + 4);
  out->timeToLive = b[8];
  out->protocol = b[9];
  out->headerChecksum = NetBe16(b + 10);
  NetAddrSetAny(&out->source, NET_E_IP_VERSION_VERSION_4);
  NetAddrFromIn4(&out->source, b + 12);
  NetAddrSetAny(&out->destination, NET_E_IP_VERSION_VERSION_4);
  NetAddrFromIn4(&out->destination, b + 16);
  return int(headerLength);
}
