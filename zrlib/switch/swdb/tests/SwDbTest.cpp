// What the "SW" DB module decides without the database: address texts of bind rows, the UDP
// range an interface row stands for and the tone patterns of tone rows.
#include <gtest/gtest.h>

#include "zrlib/switch/swdb/SwDb.h"
#include "zrlib/switch/swdb/SwDbProgress.h"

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

// Rows in id order: a key change starts a tone (also a key seen before), a tone keeps 128 items,
// a duration outside 16 bits is held to them so that it never changes the action.
TEST(SwDbTone, RowsInIdOrderBecomeTonesOfAtMost128Items) {
  std::vector<SW_S_PROGRESS_TONE> rows = {
      {1, 7, 0, SW_TONE_ACTION_GEN_425HZ, 1000}, {2, 7, 0, SW_TONE_ACTION_SILENT, 4000},
      {3, 7, 0, SW_TONE_ACTION_REPEAT, 0},       {4, 7, 9, SW_TONE_ACTION_GEN_425HZ, 70000},
      {5, 8, 9, SW_TONE_ACTION_SILENT, -1},      {6, 7, 0, SW_TONE_ACTION_THROUGH, 20},
  };
  for (int32_t i = 0; i < 130; ++i) rows.push_back({100 + i, 9, 1029, SW_TONE_ACTION_GEN_425HZ, i});
  std::vector<SwDbTone> tones = SwDbTonesFromRows(rows);
  ASSERT_EQ(tones.size(), 5u);
  struct Want {
    int32_t Source, Language;
    std::vector<uint32_t> Items;
  } want[] = {
      {7, 0, {0x103e8u, 4000u, 0x30000u}},
      {7, 9, {0x1ffffu}},
      {8, 9, {0u}},
      {7, 0, {0x20014u}},
  };
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(tones[k].Key.ProgressId, want[k].Source) << k;
    EXPECT_EQ(tones[k].Key.LanguageId, want[k].Language) << k;
    EXPECT_EQ(tones[k].Items, want[k].Items) << k;
  }
  ASSERT_EQ(tones[4].Items.size(), 128u);
  EXPECT_EQ(tones[4].Items.back(), SwDbToneItem(SW_TONE_ACTION_GEN_425HZ, 127));
}

TEST(SwDbTone, TheLoadHoldsEachKeyFollowedByItsTrimmedPattern) {
  KerMess* none = SwDbToneLoadIndCreate({});
  ASSERT_TRUE(none) << "no tones: a load without fields all the same";
  EXPECT_EQ(none->Id, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND);
  EXPECT_EQ(KerMessFirstIe(none), nullptr);
  KerMessRelease(none);
  KerMess* m = SwDbToneLoadIndCreate({{{7, 0}, {0x103e8u, 4000u, 0x30000u}}, {{8, 9}, {5u}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Group, KER_MESS_GROUP_SW2_PRIVATE);
  EXPECT_EQ(m->Id, KER_MESS_ENUM_SW2_PRIVATE_DB_PROGRESS_TONE_LOAD_IND);
  std::vector<std::pair<int32_t, uint32_t>> fields;  // type, length
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie))
    fields.push_back({KerIeHeader(ie)->Type, uint32_t(KerIeHeader(ie)->Len)});
  EXPECT_EQ(fields, (std::vector<std::pair<int32_t, uint32_t>>{{SW_IE_PROGRESS_KEY, 8},
                                                               {SW_IE_PROGRESS_TONE_PATTERN, 12},
                                                               {SW_IE_PROGRESS_KEY, 8},
                                                               {SW_IE_PROGRESS_TONE_PATTERN, 4}}));
  auto* pattern = static_cast<uint32_t*>(KerMessFindIe(m, SW_IE_PROGRESS_TONE_PATTERN));
  EXPECT_EQ(pattern[1], 4000u);
  KerMessRelease(m);
}

}  // namespace
