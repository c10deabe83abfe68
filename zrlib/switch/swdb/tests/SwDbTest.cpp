// What the "SW" DB module decides without the database: address texts of bind rows and the UDP
// range an interface row stands for.
#include <gtest/gtest.h>

#include "zrlib/switch/swdb/SwDb.h"

namespace {

TEST(SwDbAddr, TheFirstNonHexCharacterChoosesTheVersion) {
  struct Case {
    const char* Text;
    int Ok;
    uint32_t Version;
  } cases[] = {
      {"10.9.0.1", 1, NET_E_IP_VERSION_VERSION_4},
      {"0.0.0.0", 1, NET_E_IP_VERSION_VERSION_4},
      {"fe80::1", 1, NET_E_IP_VERSION_VERSION_6},
      {"::", 1, NET_E_IP_VERSION_VERSION_6},
      {"host.example", 0, 0},
      {"10.9.0.300", 0, 0},
      {"", 0, 0},
      {"1.2.3.4 ", 0, 0},
  };
  for (const Case& c : cases) {
    NET_S_IP_ADDR a{};
    EXPECT_EQ(SwDbAddrFromText(c.Text, &a), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(a.Version, c.Version) << c.Text;
    }
  }
  NET_S_IP_ADDR a{};
  EXPECT_EQ(SwDbAddrFromText(nullptr, &a), 0);
}

TEST(SwDbRange, UnsetAndBrokenRangesBecomeUsableOnes) {
  struct Case {
    int32_t From, To, WantFrom, WantTo, Changed;
  } cases[] = {
      {20000, 20009, 20000, 20009, 0},  // as configured
      {0, 0, 16384, 32766, 0},          // the documented default
      {0, 20009, 1024, 20009, 1},       // no start: not the privileged 1
      {20000, 0, 20000, 20001, 1},      // no end: one pair
      {20000, 19000, 20000, 20001, 1},  // end under the start
      {60000, 70000, 60000, 65535, 1},  // end past the last port
      {65535, 65535, 65534, 65535, 1},  // the last port still gives a pair
      {500, 600, 500, 600, 0},          // privileged but consistent: kept (and logged by the caller)
  };
  for (const Case& c : cases) {
    MEDIA_S_RTP_INTERFACE row{};
    row.UdpFrom = c.From;
    row.UdpTo = c.To;
    int32_t from = -1, to = -1;
    EXPECT_EQ(SwDbRtpItfRange(&row, &from, &to), c.Changed) << c.From << "-" << c.To;
    EXPECT_EQ(from, c.WantFrom) << c.From << "-" << c.To;
    EXPECT_EQ(to, c.WantTo) << c.From << "-" << c.To;
  }
}

}  // namespace
