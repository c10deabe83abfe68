// Internet checksums against hand sums and a reply built by the Linux kernel, and IPv4 headers with
// options.
#include <gtest/gtest.h>

#include <vector>

#include "zrlib/net/net/NetChecksum.h"

namespace {

// An ICMP echo reply to 127.0.0.1 as a raw IPv4 socket received it: 20-byte header, then 21 bytes
// of ICMP (odd length) whose checksum the kernel computed.
const uint8_t kPingReply[] = {0x45, 0x00, 0x00, 0x29, 0x2e, 0x82, 0x00, 0x00, 0x40, 0x01, 0x4e,
                              0x50, 0x7f, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x00,
                              0x88, 0xe2, 0x12, 0x34, 0x00, 0x01, 0x6f, 0x64, 0x64, 0x2d, 0x6c,
                              0x65, 0x6e, 0x67, 0x74, 0x68, 0x21, 0x21, 0x21};

TEST(Checksum, Rfc1071SumsAndAReceivedReplyChecksToZero) {
  const uint8_t three[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(0xFBFD, NetInetChecksum(0, three, 3));
  EXPECT_EQ(0xFFFF, NetInetChecksum(0, three, 0));
  // The initial sum takes part; carries fold back.
  const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0x0000, NetInetChecksum(0, ff, 4));
  EXPECT_EQ(0xFFFE, NetInetChecksum(1, three, 0));

  NetIpv4Header h{};
  ASSERT_EQ(20, NetIpv4HeaderRead(&h, kPingReply, sizeof kPingReply));
  EXPECT_EQ(0, NetInetChecksum(0, kPingReply, 20));  // the header checksum holds too
  EXPECT_EQ(0, NetInetChecksum(0, kPingReply + 20, sizeof kPingReply - 20));
  EXPECT_EQ(1u, h.protocol);
  EXPECT_EQ(41, h.totalLength);
  EXPECT_EQ(64, h.timeToLive);
  EXPECT_EQ(0x7F000001u, NetAddrV4(&h.source));
  // Large buffers do not overflow the sum: 1 MB of 0xFF sums to zero like four bytes do.
  std::vector<uint8_t> big(1 << 20, 0xFF);
  EXPECT_EQ(0x0000, NetInetChecksum(0, big.data(), big.size()));
}

TEST(Checksum, Icmpv6PseudoHeader) {
  NET_S_IP_ADDR src{}, dst{};
  ASSERT_EQ(1, NetAddrFromText(&src, "fe80::1", -1));
  ASSERT_EQ(1, NetAddrFromText(&dst, "fe80::2", -1));
  uint8_t echo[9] = {128, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 0x61};
  uint16_t c = NetIcmpv6Checksum(&src, &dst, echo, sizeof echo);
  // Pseudo-header words: fe80 + 1 + fe80 + 2 + length 9 + 58, then the message words.
  uint32_t sum = 0xfe80 + 1 + 0xfe80 + 2 + 9 + 58 + 0x8000 + 0x1234 + 0x0001 + 0x6100;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(uint16_t(~sum), c);
  echo[2] = uint8_t(c >> 8);
  echo[3] = uint8_t(c);
  EXPECT_EQ(0, NetIcmpv6Checksum(&src, &dst, echo, sizeof echo));
}

TEST(Checksum, HeaderLengthPlacesTheIcmpMessage) {
  // IHL 6: four bytes of options, the ICMP message at offset 24.
  std::vector<uint8_t> withOptions(kPingReply, kPingReply + 20);
  withOptions[0] = 0x46;
  withOptions.insert(withOptions.end(), {0x01, 0x01, 0x01, 0x00});  // NOP NOP NOP END
  withOptions.insert(withOptions.end(), kPingReply + 20, kPingReply + sizeof kPingReply);
  NetIpv4Header h{};
  int at = NetIpv4HeaderRead(&h, withOptions.data(), withOptions.size());
  ASSERT_EQ(24, at);
  EXPECT_EQ(0, withOptions[size_t(at)]);  // echo reply type
  EXPECT_EQ(0, NetInetChecksum(0, withOptions.data() + at, withOptions.size() - size_t(at)));

  struct {
    const char* name;
    uint8_t first;
    size_t length;
  } refused[] = {
      {"IhlBelowFive", 0x44, 41}, {"PastTheData", 0x4F, 41}, {"Short", 0x45, 12}, {"IPv6", 0x60, 41}};
  for (auto& r : refused) {
    std::vector<uint8_t> b(kPingReply, kPingReply + sizeof kPingReply);
    b[0] = r.first;
    EXPECT_EQ(-1, NetIpv4HeaderRead(&h, b.data(), r.length)) << r.name;
  }
  EXPECT_EQ(6u, h.version);  // the last row: only the version is filled for another version
}

}  // namespace
