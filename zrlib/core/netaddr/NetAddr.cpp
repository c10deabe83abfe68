// IP and transport address helpers.
#include "zrlib/core/netaddr/NetAddr.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr uint32_t kV4 = NET_E_IP_VERSION_VERSION_4;
constexpr uint32_t kV6 = NET_E_IP_VERSION_VERSION_6;

// Reads word i with the first byte as the most significant, so comparing words as numbers gives
// the same order as comparing the address bytes on any machine.
uint32_t WordBe(const NET_S_IP_ADDR* a, int i) {
  const uint8_t* b = a->Spec.Bytes + 4 * i;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
// Takes the word in the machine's own byte order, which is enough for hashing but not for
// ordering.
uint32_t WordStored(const NET_S_IP_ADDR* a, int i) {
  uint32_t w;
  memcpy(&w, a->Spec.Bytes + 4 * i, 4);
  return w;
}
int Order(uint32_t a, uint32_t b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}
// The difference of two versions where it fits an int (so 4 against 6 is -2), its sign else: a sender's
// version is any 32-bit value and a plain subtraction would overflow.
int VersionOrder(uint32_t a, uint32_t b) {
  int64_t d = int64_t(a) - int64_t(b);
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return int(d);
}
// Equal versions that are neither 4 nor 6 (a sender's garbage) still order by their bytes, so the
// order stays total and an address equals itself.
int BytesOrder(const NET_S_IP_ADDR* a, const NET_S_IP_ADDR* b) {
  int r = memcmp(a->Spec.Bytes, b->Spec.Bytes, sizeof a->Spec.Bytes);
  return r > 0 ? 1 : (r < 0 ? -1 : 0);
}
// The prefix lengths 0 and 32 upwards are handled apart because shifting a 32-bit value by 32 is
// undefined. For n = 24 the shift is 8 and the mask 0xFFFFFF00.
uint32_t MaskV4(uint32_t n) {
  return n == 0 ? 0 : (n >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - n));
}
// The mask of word i (0..3) of an IPv6 prefix of n bits.
uint32_t MaskV6Word(uint32_t n, int i) {
  uint32_t start = uint32_t(i) * 32;
  if (n >= start + 32) return 0xFFFFFFFFu;
  if (n <= start) return 0;
  return 0xFFFFFFFFu << (32 - (n - start));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// A negative length means zero-terminated text. Null counts as empty whatever the length, and the
// parsers reject empty text.
size_t LengthOf(const char* text, int32_t length) {
  if (!text) return 0;
  return length < 0 ? strlen(text) : size_t(length);
}
// Only the version is reset; the address bytes keep their former contents, so callers must go by
// the result or the version.
int Fail(NET_S_IP_ADDR* out) {
  out->Version = NET_E_IP_VERSION_VERSION_UNKNOWN;
  return 0;
}

// Copies text into buffer from position at, cut to the buffer; the new position.
uint32_t Put(char* buffer, uint32_t size, uint32_t at, const char* text, size_t n) {
  // Without room for one more character and the zero nothing is written, and the text keeps its
  // earlier end. The position therefore never passes size - 1, which lets NetTcpUdpAddrToText
  // chain calls without checking for a full buffer.
  if (at + 1 >= size) return at;
  size_t room = size - 1 - at;
  if (n > room) n = room;
  memcpy(buffer + at, text, n);
  buffer[at + n] = 0;
  return at + uint32_t(n);
}

}  // namespace

// ---- IP addresses ----

void NetAddrSetAny(NET_S_IP_ADDR* a, uint32_t version) {
  memset(a->Spec.Bytes, 0, sizeof a->Spec.Bytes);
  // Any version other than 4 or 6 is stored as 0, so the result is either a proper wildcard
  // address or unset.
  a->Version = (version == kV4 || version == kV6) ? version : 0;
}

// Bytes after the first four may be left over from an earlier IPv6 address. The comparisons do not
// see them, since they treat two addresses of version 0 as equal before reading any bytes.
void NetAddrClear(NET_S_IP_ADDR* a) {
  a->Version = 0;
  memset(a->Spec.Bytes, 0, 4);
}

int NetAddrIsAny(const NET_S_IP_ADDR* a) {
  if (a->Version == kV4) return NetAddrV4(a) == 0;
  if (a->Version == kV6) {
    for (uint8_t b : a->Spec.Bytes)
      if (b) return 0;
    return 1;
  }
  // An unset address is not a wildcard address.
  return 0;
}

int NetAddrCompare(const NET_S_IP_ADDR* a, const NET_S_IP_ADDR* b) {
  if (a->Version != b->Version) return VersionOrder(a->Version, b->Version);
  if (a->Version == 0) return 0;
  if (a->Version == kV4) return Order(NetAddrV4(a), NetAddrV4(b));
  if (a->Version == kV6) {
    for (int i = 0; i < 4; ++i)
      if (int r = Order(WordBe(a, i), WordBe(b, i))) return r;
    return 0;
  }
  return BytesOrder(a, b);
}

int NetAddrComparePrefix(const NET_S_IP_ADDR* a, const NET_S_IP_ADDR* b, uint32_t n) {
  if (a->Version != b->Version) return VersionOrder(a->Version, b->Version);
  if (a->Version == 0) return 0;
  if (a->Version == kV4) {
    uint32_t m = MaskV4(n);
    return Order(NetAddrV4(a) & m, NetAddrV4(b) & m);
  }
  if (a->Version == kV6) {
    if (n > 128) n = 128;
    for (int i = 0; i < 4; ++i) {
      uint32_t m = MaskV6Word(n, i);
      if (int r = Order(WordBe(a, i) & m, WordBe(b, i) & m)) return r;
    }
    return 0;
  }
  return BytesOrder(a, b);
}

// Addresses that NetAddrCompare calls equal get equal hashes. The IPv6 value depends on the
// machine's byte order, so it should not be stored or sent to another machine.
uint32_t NetAddrHash(const NET_S_IP_ADDR* a) {
  if (a->Version == kV4) return NetAddrV4(a);
  if (a->Version == kV6) return WordStored(a, 0) ^ WordStored(a, 1) ^ WordStored(a, 2) ^ WordStored(a, 3);
  return 0;
}

void NetAddrMaskFromPrefix(NET_S_IP_ADDR* out, uint32_t version, uint32_t n) {
  NetAddrSetAny(out, version);
  if (out->Version == kV4) {
    NetAddrSetV4(out, MaskV4(n));
  } else if (out->Version == kV6) {
    if (n > 128) n = 128;
    for (uint32_t i = 0; i < 16; ++i) {
      uint32_t bits = n > i * 8 ? n - i * 8 : 0;
      // Shifting 0xFF00 right by the remaining bits and keeping the low byte sets that many top
      // bits. For n = 20, byte 2 has 4 bits left: 0xFF00 >> 4 is 0x0FF0, which is cut to 0xF0.
      // With no bits left the low byte is 0.
      out->Spec.Bytes[i] = bits >= 8 ? 0xFF : uint8_t(0xFF00u >> bits);
    }
  }
}

// The copy comes first so that the mask is applied to out, which may be the same object as a. An
// address of another version is copied unmasked.
void NetAddrPrefix(NET_S_IP_ADDR* out, const NET_S_IP_ADDR* a, uint32_t n) {
  if (out != a) *out = *a;
  if (a->Version == kV4) {
    NetAddrSetV4(out, NetAddrV4(a) & MaskV4(n));
  } else if (a->Version == kV6) {
    NET_S_IP_ADDR mask;
    NetAddrMaskFromPrefix(&mask, kV6, n);
    for (int i = 0; i < 16; ++i) out->Spec.Bytes[i] &= mask.Spec.Bytes[i];
  }
}

void NetAddrAdd(NET_S_IP_ADDR* a, int64_t n) {
  if (a->Version == kV4) {
    NetAddrSetV4(a, NetAddrV4(a) + uint32_t(uint64_t(n)));
  } else if (a->Version == kV6) {
    uint64_t low = 0;
    for (int i = 8; i < 16; ++i) low = low << 8 | a->Spec.Bytes[i];
    low += uint64_t(n);
    for (int i = 15; i >= 8; --i, low >>= 8) a->Spec.Bytes[i] = uint8_t(low);
  }
}

int32_t NetAddrDistance(const NET_S_IP_ADDR* a, const NET_S_IP_ADDR* b) {
  if (a->Version < b->Version) return INT32_MIN;
  if (a->Version > b->Version) return INT32_MAX;
  if (a->Version == kV4) return int32_t(NetAddrV4(a) - NetAddrV4(b));
  if (a->Version == kV6) {
    for (int i = 0; i < 3; ++i) {
      uint32_t x = WordBe(a, i), y = WordBe(b, i);
      if (x > y) return INT32_MAX;
      if (x < y) return INT32_MIN;
    }
    return int32_t(WordBe(a, 3) - WordBe(b, 3));
  }
  return 0;
}

// ---- parsing ----

int NetAddrFromText(NET_S_IP_ADDR* out, const char* text, int32_t length) {
  size_t n = LengthOf(text, length);
  size_t i = 0;
  while (i < n && HexValue(text[i]) >= 0) ++i;
  if (i == n || text[i] == '.' || text[i] == 'x' || text[i] == 'X')
    return NetAddrFromTextV4(out, text, int32_t(n));
  if (text[i] == ':') return NetAddrFromTextV6(out, text, int32_t(n));
  return Fail(out);
}

int NetAddrFromTextV4(NET_S_IP_ADDR* out, const char* text, int32_t length) {
  size_t n = LengthOf(text, length);
  uint32_t parts[4];
  int count = 0;
  size_t i = 0;
  for (;;) {
    if (count == 4) return Fail(out);  // a fourth dot
    uint32_t base = 10;
    // The start is noted before the prefix is skipped, so a lone "0" does not count as an empty
    // part.
    size_t start = i;
    if (i < n && text[i] == '0') {
      base = 8;
      ++i;
      if (i < n && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
      }
    }
    uint32_t value = 0;
    for (; i < n && text[i] != '.'; ++i) {
      int d = HexValue(text[i]);
      if (d < 0 || (base != 16 && d > 9)) return Fail(out);
      value = value * base + uint32_t(d);  // wraps past 2^32 like the classic parsers
    }
    if (i == start) return Fail(out);  // an empty part
    parts[count++] = value;
    if (i == n) break;
    ++i;  // the dot
  }
  uint32_t number = 0;
  switch (count) {
    case 1:
      number = parts[0];
      break;
    case 2:
      if (parts[0] > 255 || parts[1] > 0xFFFFFF) return Fail(out);
      number = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 255 || parts[1] > 255 || parts[2] > 0xFFFF) return Fail(out);
      number = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      for (int k = 0; k < 4; ++k)
        if (parts[k] > 255) return Fail(out);
      number = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  }
  NetAddrSetV4(out, number);
  return 1;
}

// Collects up to eight groups in order and remembers where "::" stood, then spreads them over the
// 16 bytes. Dotted IPv4 tails are not accepted, as a dot is neither a hex digit nor a colon. The
// address bytes in out change only on success.
int NetAddrFromTextV6(NET_S_IP_ADDR* out, const char* text, int32_t length) {
  size_t n = LengthOf(text, length);
  if (n == 0) return Fail(out);
  if (text[0] == ':' && (n < 2 || text[1] != ':')) return Fail(out);  // a single leading colon
  uint16_t groups[8];
  int count = 0;
  int gap = -1;  // groups written before the "::"
  int colons = 0;
  int digits = 0;
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    int d = HexValue(c);
    if (d >= 0) {
      // A fifth digit would no longer fit the 16-bit group.
      if (digits == 4) return Fail(out);
      value = value << 4 | uint32_t(d);
      ++digits;
      colons = 0;
    } else if (c == ':') {
      if (digits) {
        if (count == 8) return Fail(out);
        groups[count++] = uint16_t(value);
        digits = 0;
        value = 0;
      }
      if (++colons == 2) {
        if (gap >= 0) return Fail(out);  // a second "::"
        gap = count;
      } else if (colons > 2) {
        return Fail(out);
      }
    } else {
      return Fail(out);
    }
  }
  if (digits) {
    if (count == 8) return Fail(out);
    groups[count++] = uint16_t(value);
  } else if (colons == 1 && gap < 0) {
    return Fail(out);  // a trailing single colon counts only beside a "::"
  }
  // Seven groups beside a "::" anywhere (also a leading one, which the printer writes for an
  // address whose first group alone is zero).
  if (gap < 0 ? count != 8 : count > 7) return Fail(out);
  uint8_t bytes[16] = {};
  int tail = gap < 0 ? 0 : count - gap;
  for (int k = 0; k < count; ++k) {
    // Groups before the gap keep their place and the rest are pushed to the end. "1::2" has count
    // 2, gap 1 and tail 1, so the 1 goes to slot 0 and the 2 to slot 8 - 1 + 0 = 7; the slots
    // between stay zero.
    int slot = (gap < 0 || k < gap) ? k : 8 - tail + (k - gap);
    bytes[2 * slot] = uint8_t(groups[k] >> 8);
    bytes[2 * slot + 1] = uint8_t(groups[k]);
  }
  out->Version = kV6;
  memcpy(out->Spec.Bytes, bytes, 16);
  return 1;
}

// ---- printing ----

uint32_t NetAddrToText(const NET_S_IP_ADDR* a, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  buffer[0] = 0;
  char text[48];
  size_t n = 0;
  if (a->Version == kV4) {
    uint32_t v = NetAddrV4(a);
    n = size_t(
        snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF));
  } else if (a->Version == kV6) {
    static const char kHex[] = "0123456789abcdef";
    uint16_t g[8];
    for (int k = 0; k < 8; ++k) g[k] = uint16_t(a->Spec.Bytes[2 * k] << 8 | a->Spec.Bytes[2 * k + 1]);
    int runStart = -1, runEnd = -1;  // the first run of zero groups, [start, end)
    // Only the first run is shortened, even if it is a single group or a longer one follows:
    // 1:0:0:2:0:0:0:3 prints as "1::2:0:0:0:3".
    for (int k = 0; k < 8; ++k)
      if (g[k] == 0) {
        runStart = k;
        runEnd = k;
        while (runEnd < 8 && g[runEnd] == 0) ++runEnd;
        break;
      }
    for (int k = 0; k < 8;) {
      if (k == runStart) {
        text[n++] = ':';
        // The group before the run has already written its own colon, so a second one is needed
        // only when the run opens the address.
        if (k == 0) text[n++] = ':';
        k = runEnd;
        continue;
      }
      bool lead = true;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (g[k] >> shift) & 0xF;
        // Skips leading zeros but always keeps the last digit, so 0x00a0 prints as "a0" and a zero
        // group outside the run as "0".
        if (d == 0 && lead && shift) continue;
        lead = false;
        text[n++] = kHex[d];
      }
      if (++k < 8) text[n++] = ':';
    }
  } else {
    return 0;
  }
  return Put(buffer, size, 0, text, n);
}

// Resolves only what needs no name server: address literals of the family asked for, and
// "localhost", which gives 127.0.0.1. A DNS query type is refused before anything is parsed, and
// out is then left untouched.
int NetHostToAddr(const char* host, int32_t queryType, NET_S_IP_ADDR* out) {
  if (!host) return 0;
  if (queryType == NET_E_DNS_QUERY_TYPE_DNS) return 0;
  int ok = 0;
  if (queryType == NET_E_DNS_QUERY_TYPE_INET)
    ok = NetAddrFromTextV4(out, host, -1);
  else if (queryType == NET_E_DNS_QUERY_TYPE_INET6)
    ok = NetAddrFromTextV6(out, host, -1);
  else if (queryType >= 0 && queryType < NET_E_DNS_QUERY_TYPE_INET6)
    ok = NetAddrFromText(out, host, -1);
  if (ok) return 1;
  if (strcasecmp(host, "localhost") == 0) {
    NetAddrSetAny(out, kV4);
    NetAddrSetV4(out, 0x7F000001);
    return 1;
  }
  return 0;
}

// ---- transport addresses ----

void NetTcpUdpAddrSetAny(NET_S_TCPUDP_ADDR* t, uint32_t version, uint32_t port) {
  NetAddrSetAny(&t->Ip, version);
  t->Port = port;
}

int NetTcpUdpAddrIsSet(const NET_S_TCPUDP_ADDR* t) {
  return t->Ip.Version != 0 && t->Port != 0;
}

// The port decides before the address, so a sorted list is grouped by port.
int NetTcpUdpAddrCompare(const NET_S_TCPUDP_ADDR* a, const NET_S_TCPUDP_ADDR* b) {
  int32_t pa = int32_t(a->Port), pb = int32_t(b->Port);
  if (pa != pb) return pa < pb ? -1 : 1;
  return NetAddrCompare(&a->Ip, &b->Ip);
}

uint32_t NetTcpUdpAddrHash(const NET_S_TCPUDP_ADDR* t) {
  return t->Port ^ NetAddrHash(&t->Ip);
}

uint32_t NetTcpUdpAddrToText(const NET_S_TCPUDP_ADDR* t, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  buffer[0] = 0;
  bool v6 = t->Ip.Version == kV6;
  uint32_t at = 0;
  if (v6) at = Put(buffer, size, at, "[", 1);
  // The address is written straight after the bracket, within what is left of the buffer. IPv6
  // comes out as "[::1]:80", where the brackets keep the port's colon apart from the address.
  at += NetAddrToText(&t->Ip, buffer + at, size - at);
  if (v6) at = Put(buffer, size, at, "]", 1);
  char port[16];
  int n = snprintf(port, sizeof port, ":%u", t->Port);
  return Put(buffer, size, at, port, size_t(n));
}

int32_t NetPortFromText(const char* text, int32_t length) {
  size_t n = LengthOf(text, length);
  if (n == 0) return -1;
  int32_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    // Testing after every digit keeps value at 65535 or less, so the next multiplication cannot
    // overflow however long the text is. Leading zeros are allowed: "0080" is 80.
    if (value > 65535) return -1;
  }
  return value;
}

uint16_t NetPortToNet(uint32_t port) {
  // Only the low 16 bits of the port survive the conversion.
  return htons(uint16_t(port));
}

// ---- socket-address parts ----

void NetAddrFromIn4(NET_S_IP_ADDR* out, const void* bytes4) {
  const auto* b = static_cast<const uint8_t*>(bytes4);
  NetAddrSetV4(out, uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
}

void NetAddrToIn4(const NET_S_IP_ADDR* a, void* bytes4) {
  uint32_t v = NetAddrV4(a);
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  memcpy(bytes4, b, 4);
}

void NetAddrFromIn6(NET_S_IP_ADDR* out, const void* bytes16) {
  out->Version = kV6;
  memcpy(out->Spec.Bytes, bytes16, 16);
}

void NetAddrToIn6(const NET_S_IP_ADDR* a, void* bytes16) {
  memcpy(bytes16, a->Spec.Bytes, 16);
}

void NetTcpUdpAddrFromIn4(NET_S_TCPUDP_ADDR* out, const void* bytes4, uint16_t portNet) {
  NetAddrSetAny(&out->Ip, kV4);
  NetAddrFromIn4(&out->Ip, bytes4);
  out->Port = ntohs(portNet);
}

void NetTcpUdpAddrFromIn6(NET_S_TCPUDP_ADDR* out, const void* bytes16, uint16_t portNet) {
  NetAddrFromIn6(&out->Ip, bytes16);
  out->Port = ntohs(portNet);
}

int NetTcpUdpAddrFromSockAddr(NET_S_TCPUDP_ADDR* out, const sockaddr* sa, socklen_t length) {
  if (sa && sa->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    // The copy into a local structure avoids reading through a pointer that may not be aligned for
    // it; the length test above ensures that enough bytes are there.
    sockaddr_in in;
    memcpy(&in, sa, sizeof in);
    NetTcpUdpAddrFromIn4(out, &in.sin_addr, in.sin_port);
    return 1;
  }
  if (sa && sa->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    memcpy(&in6, sa, sizeof in6);
    NetTcpUdpAddrFromIn6(out, &in6.sin6_addr, in6.sin6_port);
    return 1;
  }
  return 0;
}

socklen_t NetTcpUdpAddrToSockAddr(const NET_S_TCPUDP_ADDR* t, sockaddr_storage* out) {
  // The zeroing also covers the fields not set below, such as the IPv6 flow information and scope
  // id, which a transport address does not carry.
  memset(out, 0, sizeof *out);
  if (t->Ip.Version == kV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = NetPortToNet(t->Port);
    NetAddrToIn4(&t->Ip, &in->sin_addr);
    return sizeof(sockaddr_in);
  }
  if (t->Ip.Version == kV6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = NetPortToNet(t->Port);
    NetAddrToIn6(&t->Ip, &in6->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  // A length of 0 tells the caller that the address has no usable version.
  return 0;
}

// ---- MAC addresses ----

void NetMacCopy(uint8_t* out, const uint8_t* in) {
  memcpy(out, in, NET_MAC_SIZE);
}

void NetMacToText(const uint8_t* mac, char* buffer, uint32_t size) {
  if (size == 0) return;
  char text[NET_MAC_TEXT_SIZE];
  int n = snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                   mac[5]);
  Put(buffer, size, 0, text, size_t(n));
  // Put writes nothing into a buffer of one byte, so the ending zero is set here for that case.
  buffer[size - 1] = 0;
}
