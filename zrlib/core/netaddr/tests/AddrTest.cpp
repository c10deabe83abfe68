// Address records: texts both ways, order, prefixes, distance and the transport helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zrlib/core/netaddr/NetAddr.h"

namespace {

// Printed form of an address, so that expectations compare readable texts instead of raw bytes.
std::string Text(const NET_S_IP_ADDR& a) {
  char t[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a, t, sizeof t);
  return t;
}
// A text that fails to parse is recorded as a test failure but does not stop the test: the caller
// goes on with a Version 0 address.
NET_S_IP_ADDR Addr(const char* text) {
  NET_S_IP_ADDR a{};
  EXPECT_EQ(1, NetAddrFromText(&a, text, -1)) << text;
  return a;
}
std::string TransportText(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR t{};
  t.Ip = Addr(ip);
  t.Port = port;
  char text[NET_ADDR_TEXT_SIZE];
  NetTcpUdpAddrToText(&t, text, sizeof text);
  return text;
}

// One row of the parser table. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct TextCase {
  const char* name;
  const char* in;
  const char* out;  // null: the text is refused
};

// In the IPv4 rows the last part fills all bytes that are left: in "192.168.257" it has two, and
// 257 = 1 * 256 + 1 gives 1.1. A lone 3232235777 is 0xC0A80101, which is 192.168.1.1. In
// "1.16777216" the last part has 24 bits, and 16777216 is 2^24, one too many. The IPv6 rows pin
// the printer's choice of the first zero run, even where a later one is longer.
const TextCase kTexts[] = {
    {"DottedQuad", "127.0.0.1", "127.0.0.1"},
    {"TwoParts", "127.1", "127.0.0.1"},
    {"HexFirstPart", "0x7f.1", "127.0.0.1"},
    {"LastPartFillsTwoBytes", "192.168.257", "192.168.1.1"},
    {"OctalPart", "010.1.1.1", "8.1.1.1"},
    {"OctalTakesEightAndNine", "09.0.0.1", "9.0.0.1"},
    {"OnePartIsTheWholeNumber", "3232235777", "192.168.1.1"},
    {"HexAlone", "0x", "0.0.0.0"},
    {"UpperHexPrefix", "0XA.0.0.1", "10.0.0.1"},
    {"PartAbove255", "1.2.3.256", nullptr},
    {"EmptyPart", "1..2", nullptr},
    {"FifthPart", "1.2.3.4.5", nullptr},
    {"TrailingDot", "1.2.3.4.", nullptr},
    {"XInsideAPart", "1x.2", nullptr},
    {"SecondPartTooWide", "1.16777216", nullptr},
    {"Empty", "", nullptr},
    {"PrefixWithSlash", "10.0.0.0/8", nullptr},
    {"Blank", " 1.2.3.4", nullptr},
    {"Any6", "::", "::"},
    {"Loopback6", "::1", "::1"},
    {"TrailingDoubleColon", "1::", "1::"},
    {"TrailingColonBesideDoubleColon", "1::2:", "1::2"},
    {"FirstZeroRunNotLongest", "2001:db8:0:1:0:0:0:1", "2001:db8::1:0:0:0:1"},
    {"SingleZeroGroupCompressed", "1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},
    {"LeadingZeroGroupRoundTrips", "0:1:2:3:4:5:6:7", "::1:2:3:4:5:6:7"},
    {"SevenGroupsBehindLeadingDoubleColon", "::1:2:3:4:5:6:7", "::1:2:3:4:5:6:7"},
    {"SevenGroupsBeforeTrailingDoubleColon", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7::"},
    {"UpperCasePrintedLower", "FE80::ABCD", "fe80::abcd"},
    {"LeadingZerosDropped", "2001:0db8::0001", "2001:db8::1"},
    {"LeadingSingleColon", ":1::2", nullptr},
    {"SevenGroupsNoDoubleColon", "1:2:3:4:5:6:7", nullptr},
    {"NineGroups", "1:2:3:4:5:6:7:8:9", nullptr},
    {"EightGroupsAndDoubleColon", "1:2:3:4::5:6:7:8", nullptr},
    {"FiveDigitGroup", "12345::", nullptr},
    {"TripleColon", "1:::2", nullptr},
    {"TwoDoubleColons", "1::2::3", nullptr},
    {"TrailingSingleColon", "1:2:3:4:5:6:7:8:", nullptr},
    {"EmbeddedV4", "::ffff:1.2.3.4", nullptr},
    {"Zone", "fe80::1%eth0", nullptr},
    {"OtherFirstCharacter", "g::1", nullptr},
};

class AddrTextTest : public ::testing::TestWithParam<TextCase> {};

// Runs once per row of kTexts. Accepted rows are also parsed again from their printed form, so
// parser and printer are held to each other and not only to the table.
TEST_P(AddrTextTest, ParsesAndPrints) {
  const TextCase& c = GetParam();
  NET_S_IP_ADDR a{};
  // Starts from a nonzero version, so a refused text passes only if the parser itself resets
  // Version to 0.
  a.Version = 6;
  int ok = NetAddrFromText(&a, c.in, -1);
  if (!c.out) {
    EXPECT_EQ(0, ok);
    EXPECT_EQ(0u, a.Version);
    return;
  }
  ASSERT_EQ(1, ok);
  EXPECT_EQ(c.out, Text(a));
  // What is printed reads back as the same address.
  NET_S_IP_ADDR back{};
  ASSERT_EQ(1, NetAddrFromText(&back, Text(a).c_str(), -1));
  EXPECT_EQ(0, NetAddrCompare(&a, &back));
}

// The generator puts the row's name into the test name, so a failure points at its row.
INSTANTIATE_TEST_SUITE_P(Texts, AddrTextTest, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AddrText, LengthLimitsTheTextAndVersionParsersRefuseTheOther) {
  NET_S_IP_ADDR a{};
  EXPECT_EQ(1, NetAddrFromText(&a, "10.0.0.1junk", 8));
  EXPECT_EQ("10.0.0.1", Text(a));
  EXPECT_EQ(0, NetAddrFromTextV4(&a, "::1", -1));
  EXPECT_EQ(0, NetAddrFromTextV6(&a, "1.2.3.4", -1));
  // "localhost" gives the IPv4 loopback even when the query asks for IPv6, and its case does not
  // matter.
  EXPECT_EQ(1, NetHostToAddr("LocalHost", NET_E_DNS_QUERY_TYPE_INET6, &a));
  EXPECT_EQ("127.0.0.1", Text(a));
  // The query type decides which literals count: DNS refuses this IPv4 literal, INET refuses an
  // IPv6 one, and ANY_UDP accepts it.
  EXPECT_EQ(0, NetHostToAddr("10.0.0.1", NET_E_DNS_QUERY_TYPE_DNS, &a));
  EXPECT_EQ(0, NetHostToAddr("::1", NET_E_DNS_QUERY_TYPE_INET, &a));
  EXPECT_EQ(1, NetHostToAddr("::1", NET_E_DNS_QUERY_TYPE_ANY_UDP, &a));
}

TEST(AddrText, PrintingCutsToTheBufferAndTerminates) {
  NET_S_IP_ADDR a = Addr("192.168.100.200");
  char small[8];
  memset(small, 'x', sizeof small);
  // Eight bytes leave room for seven characters. The return value is the number written, not the
  // 15 the whole address would need.
  EXPECT_EQ(7u, NetAddrToText(&a, small, sizeof small));
  EXPECT_STREQ("192.168", small);
  EXPECT_EQ(0u, NetAddrToText(&a, small, 0));
  NET_S_IP_ADDR none{};
  // A Version 0 address prints as an empty text; the buffer still holds "192.168" from above, so
  // the terminator must really be written.
  EXPECT_EQ(0u, NetAddrToText(&none, small, sizeof small));
  EXPECT_STREQ("", small);
}

// Random bytes and texts built from address characters, each in a buffer of exactly its length:
// what is accepted prints and reads back as the same address, and an accepted IPv6 text means the
// same bytes to the C library (apart from the loose trailing colon beside a "::").
TEST(AddrText, RandomInputIsHandledWithinItsLength) {
  // The fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  const char alphabet[] = "0123456789abcdefxX.:ABCDEF\x80 /%";
  for (int round = 0; round < 200000; ++round) {
    size_t n = rng() % 48;
    // With no spare byte behind the text, a read past its length leaves the allocation, where a
    // memory checker can see it. Length 0 still gets one byte to point at.
    std::unique_ptr<char[]> text(new char[n ? n : 1]);  // exactly n bytes, no terminator
    // Odd rounds use arbitrary bytes, even rounds draw from the alphabet so that many more texts
    // come close to valid addresses. The - 1 keeps the array's terminator out of the draw.
    for (size_t i = 0; i < n; ++i)
      text[i] = (round & 1) ? char(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
    NET_S_IP_ADDR a{};
    if (NetAddrFromText(&a, text.get(), int32_t(n))) {
      ASSERT_TRUE(a.Version == 4 || a.Version == 6);
      char printed[NET_ADDR_TEXT_SIZE];
      NetAddrToText(&a, printed, sizeof printed);
      NET_S_IP_ADDR back{};
      ASSERT_EQ(1, NetAddrFromText(&back, printed, -1)) << printed;
      ASSERT_EQ(0, NetAddrCompare(&a, &back)) << printed;
      // inet_pton needs a terminated string, which the exact-length buffer is not.
      std::string plain(text.get(), n);
      // This parser takes "1::2:" as "1::2" while inet_pton refuses it, so such texts are left out
      // of the comparison. A text ending in "::" is valid for both and stays in.
      bool looseColon = plain.back() == ':' && plain.compare(n - 2, 2, "::") != 0;
      if (a.Version == 6 && !looseColon) {
        uint8_t bytes[16];
        ASSERT_EQ(1, inet_pton(AF_INET6, plain.c_str(), bytes)) << plain;
        ASSERT_EQ(0, memcmp(bytes, a.Spec.Bytes, 16));
      }
    } else {
      ASSERT_EQ(0u, a.Version);
    }
  }
}

TEST(AddrOrder, VersionsThenNumbersThenPrefixes) {
  NET_S_IP_ADDR v4 = Addr("10.0.0.1"), v4b = Addr("10.0.0.2"), v6 = Addr("::1"), high = Addr("255.0.0.0");
  NET_S_IP_ADDR zero1{}, zero2{};
  zero2.Spec.Bytes[0] = 7;
  // Different versions return their difference, 4 - 6 = -2; within one version the result is only
  // -1, 0 or 1.
  EXPECT_EQ(-2, NetAddrCompare(&v4, &v6));
  EXPECT_EQ(2, NetAddrCompare(&v6, &v4));
  // Two Version 0 records are equal although their first bytes, 0 and 7, differ.
  EXPECT_EQ(0, NetAddrCompare(&zero1, &zero2));
  EXPECT_EQ(-1, NetAddrCompare(&v4, &v4b));
  EXPECT_EQ(-1, NetAddrCompare(&v4, &high));  // unsigned: 255.x is above 10.x
  EXPECT_EQ(1, NetAddrCompare(&high, &v4));
  NET_S_IP_ADDR a = Addr("2001:db8::1"), b = Addr("2001:db9::");
  EXPECT_EQ(-1, NetAddrCompare(&a, &b));
  // The second groups 0db8 and 0db9 differ only in their lowest bit, which is bit 32 of the
  // address. So 31 bits compare equal and 32 do not.
  EXPECT_EQ(0, NetAddrComparePrefix(&a, &b, 0));
  EXPECT_EQ(0, NetAddrComparePrefix(&a, &b, 31));
  EXPECT_NE(0, NetAddrComparePrefix(&a, &b, 32));
  NET_S_IP_ADDR n1 = Addr("192.0.2.77"), n2 = Addr("192.0.2.0");
  EXPECT_EQ(0, NetAddrComparePrefix(&n1, &n2, 24));
  EXPECT_EQ(0, NetAddrComparePrefix(&n1, &n2, 25));
  EXPECT_EQ(1, NetAddrComparePrefix(&n1, &n2, 26));
  EXPECT_EQ(1, NetAddrComparePrefix(&n1, &n2, 200));
}

// Whatever a sender writes into a record, the order is total: antisymmetric, an address equals
// itself, transitive, and no version difference overflows.
TEST(AddrOrder, TotalOnAnyRecord) {
  std::vector<NET_S_IP_ADDR> all = {Addr("10.0.0.1"), Addr("10.0.0.2"), Addr("::1"), Addr("2001:db8::")};
  // The last three versions sit where a difference of two versions no longer fits an int, or turns
  // its sign when cast to one.
  for (uint32_t version : {0u, 1u, 5u, 7u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
    for (uint8_t first : {0, 1, 0xFF}) {
      NET_S_IP_ADDR a{};
      a.Version = version;
      a.Spec.Bytes[0] = first;
      // The last byte varies too, so records of an unknown version differ at both ends of their
      // address bytes.
      a.Spec.Bytes[15] = uint8_t(first ^ 0x5A);
      all.push_back(a);
    }
  // Only the sign is compared, because the size of a result may be a version difference.
  auto sign = [](int r) { return r > 0 ? 1 : (r < 0 ? -1 : 0); };
  for (const auto& a : all) {
    EXPECT_EQ(0, NetAddrCompare(&a, &a));
    EXPECT_EQ(0, NetAddrComparePrefix(&a, &a, 200));
    for (const auto& b : all) {
      EXPECT_EQ(sign(NetAddrCompare(&a, &b)), -sign(NetAddrCompare(&b, &a)));
      EXPECT_EQ(sign(NetAddrComparePrefix(&a, &b, 200)), -sign(NetAddrComparePrefix(&b, &a, 200)));
      // With 4 + 7 * 3 = 25 records this checks 15625 triples for transitivity.
      for (const auto& c : all)
        if (NetAddrCompare(&a, &b) < 0 && NetAddrCompare(&b, &c) < 0) {
          EXPECT_LT(NetAddrCompare(&a, &c), 0);
        }
    }
  }
  NET_S_IP_ADDR low{}, high{};
  low.Version = 0;
  high.Version = 0xFFFFFFFFu;
  // As unsigned numbers 0 - 0xFFFFFFFF wraps to 1, so a plain subtraction would put the lower
  // version above the higher one.
  EXPECT_LT(NetAddrCompare(&low, &high), 0);
  EXPECT_GT(NetAddrCompare(&high, &low), 0);
}

TEST(AddrOrder, MasksPrefixesSumsAndDistance) {
  NET_S_IP_ADDR m{};
  // 20 bits are two full bytes and the top 4 bits of the third: 0xF0 = 240.
  NetAddrMaskFromPrefix(&m, 4, 20);
  EXPECT_EQ("255.255.240.0", Text(m));
  // A length above the 32 bits of IPv4 gives the full mask.
  NetAddrMaskFromPrefix(&m, 4, 40);
  EXPECT_EQ("255.255.255.255", Text(m));
  // For IPv6 the same 20 bits are one full group, ffff, and the top 4 bits of the next, f000.
  NetAddrMaskFromPrefix(&m, 6, 20);
  EXPECT_EQ("ffff:f000::", Text(m));
  NET_S_IP_ADDR p{};
  NET_S_IP_ADDR src = Addr("2001:db8:abcd::1");
  // 36 bits keep the first two groups and the top hexadecimal digit of the third, so abcd becomes
  // a000.
  NetAddrPrefix(&p, &src, 36);
  EXPECT_EQ("2001:db8:a000::", Text(p));
  NET_S_IP_ADDR last = Addr("::ffff:ffff:ffff:ffff");
  NetAddrAdd(&last, 1);
  EXPECT_EQ("::", Text(last));  // no carry into the high 64 bits
  NET_S_IP_ADDR v4 = Addr("10.0.0.255");
  // 255 + 2 = 257 carries into the third byte: the sum is formed on the whole number, not on the
  // last byte.
  NetAddrAdd(&v4, 2);
  EXPECT_EQ("10.0.1.1", Text(v4));
  NET_S_IP_ADDR a = Addr("10.0.0.10"), b = Addr("10.0.0.3"), v6 = Addr("::5"), v6b = Addr("::2"),
                far = Addr("1::");
  EXPECT_EQ(7, NetAddrDistance(&a, &b));
  EXPECT_EQ(-7, NetAddrDistance(&b, &a));
  // Addresses that cannot be subtracted give an extreme instead: the minimum here, where IPv4
  // meets IPv6, and the maximum below, where the high words of "1::" and "::5" differ.
  EXPECT_EQ(INT32_MIN, NetAddrDistance(&a, &v6));
  EXPECT_EQ(3, NetAddrDistance(&v6, &v6b));
  EXPECT_EQ(INT32_MAX, NetAddrDistance(&far, &v6));
  // The sum above wrapped this address to "::". A cleared address, by contrast, has Version 0 and
  // does not count as "any".
  EXPECT_EQ(1, NetAddrIsAny(&last));
  NetAddrClear(&a);
  EXPECT_EQ(0, NetAddrIsAny(&a));
}

TEST(AddrTransport, TextsPortsAndSocketAddresses) {
  EXPECT_EQ("10.0.0.1:5060", TransportText("10.0.0.1", 5060));
  EXPECT_EQ("[::1]:443", TransportText("::1", 443));
  NET_S_TCPUDP_ADDR none{};
  // A port without an address still prints, but IsSet needs both the version and the port to be
  // nonzero.
  none.Port = 80;
  char text[8];
  NetTcpUdpAddrToText(&none, text, sizeof text);
  EXPECT_STREQ(":80", text);
  EXPECT_EQ(0, NetTcpUdpAddrIsSet(&none));

  struct {
    const char* text;
    int32_t port;
  } ports[] = {{"65535", 65535}, {"0", 0},   {"65536", -1},      {"-1", -1},
               {"", -1},         {" 1", -1}, {"99999999999", -1}};
  // The last valid port is 65535. Signs, blanks and an empty text are refused, and the 11-digit
  // number must not wrap into the valid range.
  for (auto& p : ports) EXPECT_EQ(p.port, NetPortFromText(p.text, -1)) << p.text;

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(5061);
  inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr);
  NET_S_TCPUDP_ADDR t{};
  ASSERT_EQ(1, NetTcpUdpAddrFromSockAddr(&t, reinterpret_cast<sockaddr*>(&in6), sizeof in6));
  EXPECT_EQ(5061u, t.Port);
  EXPECT_EQ("2001:db8::7", Text(t.Ip));
  sockaddr_storage back{};
  // The returned length tells IPv6 from IPv4, and the comparison covers the whole structure, so
  // fields other than address and port must come back as zero.
  ASSERT_EQ(socklen_t(sizeof in6), NetTcpUdpAddrToSockAddr(&t, &back));
  EXPECT_EQ(0, memcmp(&back, &in6, sizeof in6));

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  ASSERT_EQ(1, NetTcpUdpAddrFromSockAddr(&t, reinterpret_cast<sockaddr*>(&in), sizeof in));
  // The bytes arrive in network order, but NetAddrV4 gives an ordinary number with the first part
  // highest: 127 is 0x7F at the top.
  EXPECT_EQ(0x7F000001u, NetAddrV4(&t.Ip));
  // One byte less than a sockaddr_in is refused even though the family is right.
  EXPECT_EQ(0, NetTcpUdpAddrFromSockAddr(&t, reinterpret_cast<sockaddr*>(&in), sizeof in - 1));

  NET_S_TCPUDP_ADDR a{}, b{};
  a.Ip = Addr("10.0.0.9");
  b.Ip = Addr("10.0.0.1");
  a.Port = 1;
  b.Port = 2;
  // The IP parts alone would order the other way, 9 above 1, so -1 can only come from the ports.
  // With equal ports the addresses decide.
  EXPECT_EQ(-1, NetTcpUdpAddrCompare(&a, &b));  // port first
  b.Port = 1;
  EXPECT_EQ(1, NetTcpUdpAddrCompare(&a, &b));
  EXPECT_EQ(1u ^ 0x0A000009u, NetTcpUdpAddrHash(&a));
}

TEST(AddrMac, PrintsUpperCaseAndCuts) {
  const uint8_t mac[6] = {0x00, 0x1a, 0x2B, 0xc3, 0xff, 0x01};
  char text[NET_MAC_TEXT_SIZE];
  NetMacToText(mac, text, sizeof text);
  EXPECT_STREQ("00:1A:2B:C3:FF:01", text);
  char cut[6];
  // Six bytes hold five characters and the terminator, which cuts the text after the second byte.
  NetMacToText(mac, cut, sizeof cut);
  EXPECT_STREQ("00:1A", cut);
}

}  // namespace
