// IP and transport addresses of the network providers: the records NET_S_IP_ADDR (either IP
// version) and NET_S_TCPUDP_ADDR (an IP address with a TCP or UDP port), and the pure helpers that
// compare, hash, mask, parse and print them, convert them to and from socket addresses, and print
// MAC addresses and parse port numbers. No state, no locks: every function may be called from any
// thread.
//
// Texts: the IPv4 parser takes the classic one- to four-part forms ("127.1", "0x7f.1",
// "192.168.257", "010.1.1.1" = 8.1.1.1); the IPv6 parser takes hexadecimal groups with at most one
// "::" and no embedded IPv4 part or zone; the printer writes IPv6 in lower case and compresses the
// FIRST run of zero groups (even a single one), which stored texts rely on.
//
//   NET_S_IP_ADDR a;
//   if (NetAddrFromText(&a, "10.0.0.1", -1)) { char t[NET_ADDR_TEXT_SIZE]; NetAddrToText(&a, t, sizeof t); }
//
// Calls: nothing but the C library and the socket headers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/core/netaddr/types.def"

enum NET_ADDR_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/core/netaddr/types.def"
};

static_assert(sizeof(NET_S_IP_ADDR) == 20, "NET_S_IP_ADDR is 20 bytes wherever it is embedded");
static_assert(sizeof(NET_S_TCPUDP_ADDR) == 24, "NET_S_TCPUDP_ADDR is 24 bytes");

// Room for any address text (NET_A_IP_ADDR_STRING, NET_A_ADDR_STRING) and a MAC text.
enum : uint32_t { NET_ADDR_TEXT_SIZE = 128, NET_MAC_TEXT_SIZE = 32, NET_MAC_SIZE = 6 };

// The IPv4 number of an address (the first four Spec bytes as stored).
inline uint32_t NetAddrV4(const NET_S_IP_ADDR* a) {
  uint32_t n;
  memcpy(&n, a->Spec.Bytes, 4);
  return n;
}
// Sets the IPv4 number and Version 4; the other twelve Spec bytes stay as they are.
inline void NetAddrSetV4(NET_S_IP_ADDR* a, uint32_t number) {
  a->Version = NET_E_IP_VERSION_VERSION_4;
  memcpy(a->Spec.Bytes, &number, 4);
}

// ---- IP addresses ----
void NetAddrSetAny(NET_S_IP_ADDR* a, uint32_t version);
void NetAddrClear(NET_S_IP_ADDR* a);  // Version 0 and the first four address bytes 0
int NetAddrIsAny(const NET_S_IP_ADDR* a);
// Version first (the difference of the versions, its sign where it does not fit an int), then IPv4
// as an unsigned number or IPv6 as four big-endian words; two version-0 addresses are equal, other
// equal unknown versions order by their sixteen address bytes. A total order.
int NetAddrCompare(const NET_S_IP_ADDR* a, const NET_S_IP_ADDR* b);
// Like NetAddrCompare on the first n bits only (n = 0: equal; n above the width: whole address).
int NetAddrComparePrefix(const NET_S_IP_ADDR* a, const NET_S_IP_ADDR* b, uint32_t n);
uint32_t NetAddrHash(const NET_S_IP_ADDR* a);
void NetAddrMaskFromPrefix(NET_S_IP_ADDR* out, uint32_t version, uint32_t n);
void NetAddrPrefix(NET_S_IP_ADDR* out, const NET_S_IP_ADDR* a, uint32_t n);
// Adds n: IPv4 to the number, IPv6 to the low 64 bits without carry into the high 64 bits.
void NetAddrAdd(NET_S_IP_ADDR* a, int64_t n);
// a - b as a signed 32-bit value; the extremes when the versions or the high IPv6 words differ.
int32_t NetAddrDistance(const NET_S_IP_ADDR* a, const NET_S_IP_ADDR* b);

// Parsers: text of length bytes (-1: up to the terminator). 1 on success; 0 with Version 0 on
// failure.
int NetAddrFromText(NET_S_IP_ADDR* out, const char* text, int32_t length);
int NetAddrFromTextV4(NET_S_IP_ADDR* out, const char* text, int32_t length);
int NetAddrFromTextV6(NET_S_IP_ADDR* out, const char* text, int32_t length);
// Prints into buffer (cut to size, always terminated when size > 0); the characters written.
uint32_t NetAddrToText(const NET_S_IP_ADDR* a, char* buffer, uint32_t size);
// A host text without the DNS service: an address literal of the versions the query type allows,
// else "localhost" (any case) as 127.0.0.1. 1 when out was filled.
int NetHostToAddr(const char* host, int32_t queryType, NET_S_IP_ADDR* out);

// ---- transport addresses ----
void NetTcpUdpAddrSetAny(NET_S_TCPUDP_ADDR* t, uint32_t version, uint32_t port);
int NetTcpUdpAddrIsSet(const NET_S_TCPUDP_ADDR* t);  // Version and Port both nonzero
// Port first (as signed numbers: -1 or 1), then NetAddrCompare of the IP parts.
int NetTcpUdpAddrCompare(const NET_S_TCPUDP_ADDR* a, const NET_S_TCPUDP_ADDR* b);
uint32_t NetTcpUdpAddrHash(const NET_S_TCPUDP_ADDR* t);
// "10.0.0.1:5060", "[::1]:443"; version 0 gives ":5060".
uint32_t NetTcpUdpAddrToText(const NET_S_TCPUDP_ADDR* t, char* buffer, uint32_t size);
// Decimal digits only, below 65536; -1 otherwise (also for an empty text).
int32_t NetPortFromText(const char* text, int32_t length);
uint16_t NetPortToNet(uint32_t port);

// ---- socket-address parts ----
void NetAddrFromIn4(NET_S_IP_ADDR* out, const void* bytes4);  // 4 bytes in network order
void NetAddrToIn4(const NET_S_IP_ADDR* a, void* bytes4);
void NetAddrFromIn6(NET_S_IP_ADDR* out, const void* bytes16);
void NetAddrToIn6(const NET_S_IP_ADDR* a, void* bytes16);
// The port is given in network order, as a socket address holds it.
void NetTcpUdpAddrFromIn4(NET_S_TCPUDP_ADDR* out, const void* bytes4, uint16_t portNet);
void NetTcpUdpAddrFromIn6(NET_S_TCPUDP_ADDR* out, const void* bytes16, uint16_t portNet);
// Whole socket addresses (sockaddr_in, sockaddr_in6). From: 0 for another family or a short
// length. To: the length of the socket address written; 0 for a version other than 4 and 6.
int NetTcpUdpAddrFromSockAddr(NET_S_TCPUDP_ADDR* out, const sockaddr* sa, socklen_t length);
socklen_t NetTcpUdpAddrToSockAddr(const NET_S_TCPUDP_ADDR* t, sockaddr_storage* out);

// ---- MAC addresses ----
void NetMacCopy(uint8_t* out, const uint8_t* in);
// "%02X:%02X:%02X:%02X:%02X:%02X", cut to the buffer, last byte always 0.
void NetMacToText(const uint8_t* mac, char* buffer, uint32_t size);
