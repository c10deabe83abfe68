// The identity shown to a called party, from identify tables written with SQL.
#include <cstring>

#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// Covers the two stages of choosing a caller identity: CcIdentifyBuild composes the text and
// attributes from a given source address, and CcDbIdentifySelect finds that source through the
// table attached to a port. Both return 1 when they wrote an identity and 0 when there is none to
// use. The first test needs no rows of its own; the second inserts a table, its records and two
// ports, then varies caller and forwarding user.
class CcIdentifyTest : public CcdPgTest {
 protected:
  std::string S(int v) { return std::to_string(v); }
  static CP_S_CALL_ADDRESS Number(const char* text, int32_t type = CP_E_NUMBER_TYPE_NATIONAL) {
    CP_S_CALL_ADDRESS a{};
    a.Attr = {CP_E_SCHEME_PHONE_NUMBER, type, 0, 1, 0};
    // No length check: text has to fit into Info with its terminator.
    strcpy(a.Info, text);
    return a;
  }
};

// With "200" as identity, "456" as caller and 2 digits to replace, the result is "2" + "56" =
// "256"; the prefix "9" makes it "9256".
TEST_F(CcIdentifyTest, BuildReplacesTheLastDigitsAndPutsThePrefixInFront) {
  ASSERT_TRUE(Run([](DbItf* itf) {
    char identity[] = "200";
    // Type -1 leaves the type open, so it is taken from the caller. The presentation of 1 also
    // comes from there, as the source has only zeros behind its type.
    CP_S_DB_CALL_ADDRESS source{{CP_E_SCHEME_PHONE_NUMBER, -1, 0, 0, 0}, identity};
    CP_S_CALL_ADDRESS calling = Number("456");
    CP_S_CALL_ADDRESS out;
    ASSERT_EQ(CcIdentifyBuild(itf, &out, &calling, true, &source, 2, nullptr, -1), 1);
    EXPECT_STREQ(out.Info, "256");
    EXPECT_EQ(out.Attr.Type, CP_E_NUMBER_TYPE_NATIONAL);
    EXPECT_EQ(out.Attr.Presentation, 1);
    ASSERT_EQ(CcIdentifyBuild(itf, &out, &calling, true, &source, 2, "9", -1), 1);
    EXPECT_STREQ(out.Info, "9256");
    // Longer than the identity: the caller's digits, cut to the caller's length.
    ASSERT_EQ(CcIdentifyBuild(itf, &out, &calling, true, &source, 9, nullptr, -1), 1);
    EXPECT_STREQ(out.Info, "456");
    // With the flag off the digit count has no effect and the identity is used unchanged.
    ASSERT_EQ(CcIdentifyBuild(itf, &out, &calling, false, &source, 2, nullptr, -1), 1);
    EXPECT_STREQ(out.Info, "200");
    // Without a caller there is no type to borrow, so the open type ends as unknown.
    ASSERT_EQ(CcIdentifyBuild(itf, &out, nullptr, true, &source, 2, nullptr, -1), 1);
    EXPECT_EQ(out.Attr.Type, CP_E_NUMBER_TYPE_UNKNOWN);
    // A scheme of -1 marks an address that is not set, and nothing is built.
    source.Attr.Scheme = -1;
    EXPECT_EQ(CcIdentifyBuild(itf, &out, &calling, true, &source, 2, nullptr, -1), 0);
  }));
}

TEST_F(CcIdentifyTest, TheFirstMatchingRecordByPriorityDecidesElseTheDefault) {
  int tab = Insert("cct_identify_tabs", "name, defaultaddr_attr_scheme, defaultaddr_pinfo, considerfwuser",
                   "'t', 0, '100', true");
  // Records are inserted with priorities 5, 1 and 0, the reverse of the order they are tried in,
  // so insertion order cannot produce the expected result.
  Insert("cct_identify_tabs_records",
         "identifytabid, priority, dest_type, dest_id, address_attr_scheme, address_pinfo, disablefacility",
         S(tab) + ", 5, 21, 0, 0, 'any', true");
  Insert("cct_identify_tabs_records",
         "identifytabid, priority, dest_type, dest_id, address_attr_scheme, address_pinfo",
         S(tab) + ", 1, 4, 70, 0, 'station70'");
  // Lets the forwarding user's own properties restrict the presentation, which is checked further
  // down.
  int clirProps = Props("flags_clir_enabled", "2");
  int fwUser = Insert("cct_users", "name, propertiesid", "'fw', " + S(clirProps));
  Insert("cct_identify_tabs_records",
         "identifytabid, priority, dest_type, dest_id, address_attr_scheme, address_pinfo",
         S(tab) + ", 0, 3, " + S(fwUser) + ", 0, 'forwarded'");
  Exec("insert into cct_ports (id, pars_identifytabid) values (8, " + S(tab) + "), (9, " + S(tab) + ")");
  Exec("update cct_ports set pars_identifytabdisabled=true where id=9");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* port = Key<CCT_S_PORT>(itf, CCT_PORTS, 8);
    IE_S_DEST_INFO caller{};
    caller.User = caller.Port = caller.PortType = caller.StationType = -1;
    caller.Station = 70;
    CP_S_CALL_ADDRESS calling = Number("555"), out;
    bool fac = false, red = false;
    // The forwarding user is -1, so the priority 0 record does not match and station 70 at
    // priority 1 wins over the catch-all at 5.
    ASSERT_EQ(CcDbIdentifySelect(itf, true, nullptr, &calling, &out, &caller, port, &fac, &red, -1), 1);
    EXPECT_STREQ(out.Info, "station70");
    caller.Station = 71;
    ASSERT_EQ(CcDbIdentifySelect(itf, true, nullptr, &calling, &out, &caller, port, &fac, &red, -1), 1);
    EXPECT_STREQ(out.Info, "any");
    EXPECT_TRUE(fac);
    // Station 71 is still the caller, but the forwarding user now matches the priority 0 record.
    // That user's CLIR setting of 2 makes the presentation restricted.
    ASSERT_EQ(CcDbIdentifySelect(itf, true, nullptr, &calling, &out, &caller, port, &fac, &red, fwUser), 1);
    EXPECT_STREQ(out.Info, "forwarded");
    EXPECT_EQ(out.Attr.Presentation, CP_E_PRESENTATION_IND_RESTRICTED);
    EXPECT_EQ(out.Attr.Screening, 1);
    // Port 9 uses the same table with the disabled column set, so no identity is given even though
    // records would match.
    EXPECT_EQ(CcDbIdentifySelect(itf, true, nullptr, &calling, &out, &caller,
                                 Key<CCT_S_PORT>(itf, CCT_PORTS, 9), &fac, &red, -1),
              0);
  }));
  // Leaves the table itself in place, so only its default address '100' can answer. This call also
  // passes null for the caller and both flag pointers.
  Exec("delete from cct_identify_tabs_records");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CP_S_CALL_ADDRESS calling = Number("555"), out;
    ASSERT_EQ(CcDbIdentifySelect(itf, true, nullptr, &calling, &out, nullptr,
                                 Key<CCT_S_PORT>(itf, CCT_PORTS, 8), nullptr, nullptr, -1),
              1);
    EXPECT_STREQ(out.Info, "100");
  }));
}

}  // namespace
