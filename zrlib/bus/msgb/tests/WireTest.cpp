// The hello line, the core UUID forms and the "%i" scan.
#include <gtest/gtest.h>

#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/msgb/MsgbWire.h"

namespace {

// Parsing one literal gives the tests a known UUID, so their expected lines and bytes can be
// written out in full.
KER_T_UUID FixedUuid() {
  KER_T_UUID u{};
  KerUuidParse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", -1, &u);
  return u;
}

TEST(MsgbWire, HelloCarriesTheFixedFieldsAndLettersInOrder) {
  // The flags are combined in another order than the expected letters "AITC", which shows that the
  // builder sets the order and not the caller.
  MsgbHelloOptions o{KER_MSGB_CHAN_TXT_FLAGS_FW_CHECK_NEW | KER_MSGB_CHAN_TXT_FLAGS_AUTH_PEER_REQ |
                         KER_MSGB_CHAN_TXT_FLAGS_FW_TX | KER_MSGB_CHAN_TXT_FLAGS_UNAUTH_INFO_REQ,
                     ""};
  EXPECT_EQ(MsgbHelloBuild(o, FixedUuid()), "ZRMSGB,1,5.0.51,3,2,0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9,QovPro,:AITC");
  // Without flags the last field is still written as a lone colon, which the checker below accepts
  // as "no options".
  o = {0, "speaker-7"};
  EXPECT_EQ(MsgbHelloBuild(o, FixedUuid()), "ZRMSGB,1,5.0.51,3,2,0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9,speaker-7,:");
}

TEST(MsgbWire, UuidTextAndPackedFormsFollowTheDigits) {
  KER_T_UUID u = FixedUuid();
  EXPECT_EQ(MsgbUuidText(u), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  uint8_t p[16];
  MsgbUuidPack(u, p);
  // Bytes follow the printed digits, so the first group 0A1B2C3D packs as 0A 1B 2C 3D whatever the
  // byte order of the machine.
  const uint8_t want[16] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71,
                            0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
  EXPECT_EQ(0, memcmp(p, want, 16));
  EXPECT_EQ(MsgbCoreUuid(), MsgbCoreUuid());
}

TEST(MsgbWire, HelloCheckVerdicts) {
  const std::string u = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  struct Case {
    const char* name;
    std::string line;
    int32_t verdict;
    // Compared only when the verdict is OK; in the refused cases the 0 is a filler.
    uint32_t flags;
  } cases[] = {
      {"good", "ZRMSGB,1,5.0.51,3,2," + u + ",QovPro,:AT", KER_MSGB_CORE_E_ERRORS_OK, 1 | 2},
      {"colon alone means no options", "ZRMSGB,1,5.0.51,3,2," + u + ",QovPro,:", KER_MSGB_CORE_E_ERRORS_OK, 0},
      {"text after field 8 ignored", "ZRMSGB,1,5.0.51,3,2," + u + ",QovPro,:R,x,y", KER_MSGB_CORE_E_ERRORS_OK, 4},
      {"version in hex", "ZRMSGB,0x1,5.0.51,3,2," + u + ",QovPro,:", KER_MSGB_CORE_E_ERRORS_OK, 0},
      {"seven fields", "ZRMSGB,1,5.0.51,3,2," + u + ",QovPro", KER_MSGB_CORE_E_ERRORS_DATA_STREAM, 0},
      {"empty last field", "ZRMSGB,1,5.0.51,3,2," + u + ",QovPro,", KER_MSGB_CORE_E_ERRORS_DATA_STREAM, 0},
      {"bad tag", "ZRMSGX,1,5.0.51,3,2," + u + ",QovPro,:", KER_MSGB_CORE_E_ERRORS_DATA_STREAM, 0},
      {"head version 2", "ZRMSGB,2,5.0.51,3,2," + u + ",QovPro,:", KER_MSGB_CORE_E_ERRORS_HEAD_VERSION, 0},
      {"version not a number", "ZRMSGB,one,5.0.51,3,2," + u + ",QovPro,:", KER_MSGB_CORE_E_ERRORS_DATA_STREAM, 0},
      {"product id not a number", "ZRMSGB,1,5.0.51,x,2," + u + ",QovPro,:", KER_MSGB_CORE_E_ERRORS_DATA_STREAM, 0},
      {"bad uuid", "ZRMSGB,1,5.0.51,3,2,0A1B2C3D-4E5F,QovPro,:", KER_MSGB_CORE_E_ERRORS_DATA_STREAM, 0},
  };
  for (const Case& c : cases) {
    MsgbHelloPeer peer;
    EXPECT_EQ(MsgbHelloCheck(c.line, &peer), c.verdict) << c.name;
    if (c.verdict == KER_MSGB_CORE_E_ERRORS_OK) {
      EXPECT_EQ(peer.TxtFlags, c.flags) << c.name;
      EXPECT_EQ(peer.FwVersion, "5.0.51") << c.name;
      EXPECT_EQ(peer.Identity, "QovPro") << c.name;
      // The last byte is F9 only if the UUID text was read through to its end.
      EXPECT_EQ(peer.CoreUuid[15], 0xF9) << c.name;
    }
  }
}

TEST(MsgbWire, ScanIntReadsTheWholeArgumentOnly) {
  // The base follows the prefix: "010" is octal 8 and "0x1F" is 31. Trailing letters, a leading
  // blank, empty text and a number beyond 32 bits are refused.
  struct Case {
    const char* text;
    int ok;
    int32_t value;
  } cases[] = {{"0", 1, 0}, {"17", 1, 17}, {"-3", 1, -3}, {"010", 1, 8}, {"0x1F", 1, 31},
               {"", 0, 0},  {"1a", 0, 0},  {" 1", 0, 0},  {"99999999999", 0, 0}};
  for (const Case& c : cases) {
    // No row expects -99, so a call that reports success without storing a value fails the
    // comparison.
    int32_t v = -99;
    EXPECT_EQ(MsgbScanInt(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
