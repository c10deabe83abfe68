// Internet checksums and the reading of an IPv4 header, for the ICMP ping channels: the RFC 1071
// checksum, the ICMPv6 checksum over its IPv6 pseudo-header, and the fields of the IPv4 header that
// a raw IPv4 socket delivers in front of a received ICMP message. Pure functions.
//
// A message whose stored checksum is right checks to 0 when the checksum is computed over the whole
// message, that field included.
//
// Calls: NetAddr.h only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/net/net/NetTypes.h"

struct NetIpv4Header {
  uint32_t version;  // 4 when filled
  uint32_t protocol;
  uint16_t totalLength;
  uint16_t headerLength;  // bytes: IHL x 4
  uint8_t typeOfService;
  uint8_t timeToLive;
  uint16_t identification;
  uint16_t headerChecksum;
  NET_S_IP_ADDR source;
  NET_S_IP_ADDR destination;
};

// The one's complement of the one's complement sum of the 16-bit words (first byte most
// significant; an odd last byte is the high byte of a word padded with zero), started at initial.
uint16_t NetInetChecksum(uint32_t initial, const void* bytes, size_t length);
// The same over the IPv6 pseudo-header (source, destination, upper-layer length, next header 58)
// followed by the message.
uint16_t NetIcmpv6Checksum(const NET_S_IP_ADDR* source, const NET_S_IP_ADDR* destination, const void* bytes,
                           size_t length);
// Reads the header at the start of bytes (length of them available). Returns the header length
// (IHL x 4, where the ICMP message starts); -1 when the version nibble is not 4 (only the version is
// filled then), when IHL is below 5 or when the header runs past the data.
int NetIpv4HeaderRead(NetIpv4Header* out, const void* bytes, size_t length);
