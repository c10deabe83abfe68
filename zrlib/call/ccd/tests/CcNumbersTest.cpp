// Lookups by number: stations by contact, the calling station of an incoming request, the effective
// port parameters and call addresses from contacts.
#include <cstring>

#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// Each test writes its rows with SQL and then calls the lookups inside Run, which hands them the
// DbItf they read through. Incoming calls are imitated by small CCR messages carrying a terminal,
// a calling address or both, passed to CcDbCallingStation together with port parameters filled in
// by hand. The results checked are the station that was found, the address to present and whether
// that address replaces the delivered one. The last test covers the step before this, where a port
// row and its type are merged into such parameters, and the step from a stored contact to a
// dialled address.
class CcNumbersTest : public CcdPgTest {
 protected:
  std::string S(int v) { return std::to_string(v); }
  // A terminal of -2 leaves the terminal element out, and a null calling leaves out the address
  // element, so a test can offer either way of identification alone. The caller owns the message
  // and has to release it.
  static KerMess* Request(const char* calling, int32_t type, int32_t terminal = -2) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, 0, 512);
    if (terminal != -2) {
      IE_S_TERMINAL t{terminal};
      KerMessAddIe(&m, &t, CP_IE_TERMINAL, sizeof t);
    }
    if (calling) {
      // The element is the fixed attributes followed directly by the text and its terminating
      // zero, so "555" takes four bytes after the attributes.
      std::vector<uint8_t> f(sizeof(CP_CALL_ADDRESS_ATTR) + strlen(calling) + 1);
      CP_CALL_ADDRESS_ATTR attr{CP_E_SCHEME_PHONE_NUMBER, type, 0, 0, 0};
      memcpy(f.data(), &attr, sizeof attr);
      memcpy(f.data() + sizeof attr, calling, strlen(calling) + 1);
      KerMessAddIe(&m, f.data(), CP_IE_CALLING_ADDRESS, uint32_t(f.size()));
    }
    return m;
  }
  // With this plan 00 99 2 765432 is an international form, 0 2 765432 a national form and 765432
  // a local form of one number.
  void Plan() {
    Exec(
        "insert into cct_global (id, internationalprefix0, internationalnumber, nationalprefix0, "
        "nationalnumber, "
        "flags_local_possible, flags_normalize_clips) values (1, '00', '99', '0', '2', true, true)");
  }
};

TEST_F(CcNumbersTest, StationsByNumberPreferInternalOnesAndIgnoreCase) {
  int ext = Insert("cct_stations", "name, contact_scheme, contact_pinfo, stationclass", "'e', 0, 'Abc', 3");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* s = CcDbFindStationByNumber(itf, "aBC");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Id, ext);
  }));
  // Both rows now match any spelling of abc. The row with class 0 has to win over the one with
  // class 3 although it was inserted later.
  int in = Insert("cct_stations", "name, contact_scheme, contact_pinfo, stationclass", "'i', 0, 'ABC', 0");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* s = CcDbFindStationByNumber(itf, "abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Id, in);
    EXPECT_EQ(CcDbFindStationByNumber(itf, "abd"), nullptr);
    // A value that would change the statement is only ever a value.
    EXPECT_EQ(CcDbFindStationByNumber(itf, "x' or '1'='1"), nullptr);
  }));
}

TEST_F(CcNumbersTest, ATerminalOwnedStationIdentifiesTheCaller) {
  int station = Insert("cct_stations", "name, contact_scheme, contact_pinfo, owner_portid, owner_terminalid",
                       "'s', 0, '201', 40, 3");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcPortEffParams pars;
    pars.PortId = 40;
    CcCallingStation out;
    // No station has the number 555, so only port 40 together with terminal 3 can lead to the
    // station. Its own number 201 then takes the place of the delivered one.
    KerMess* m = Request("555", 0, 3);
    CcDbCallingStation(itf, &pars, m, &out);
    // The message is gone before the result is read, so nothing in out may point into it.
    KerMessRelease(m);
    ASSERT_NE(out.Station, nullptr);
    EXPECT_EQ(out.Station->Id, station);
    EXPECT_TRUE(out.Replace);
    EXPECT_STREQ(out.Address.Info, "201");
    EXPECT_EQ(out.Address.Attr.Type, CP_E_NUMBER_TYPE_INTERNAL);
  }));
}

TEST_F(CcNumbersTest, AnInternalPortKeepsTheDeliveredAddressWhenItsRuleIsRemain) {
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcPortEffParams pars;
    pars.PortId = 41;
    pars.TermEnableUnknown = false;
    CcCallingStation out;
    // The same message serves both calls and is released after the second, so the changed rule is
    // the only difference between the two results.
    KerMess* m = Request("777", CP_E_NUMBER_TYPE_UNKNOWN);
    CcDbCallingStation(itf, &pars, m, &out);
    EXPECT_EQ(out.Station, nullptr);
    EXPECT_FALSE(out.Replace);
    EXPECT_STREQ(out.Address.Info, "777");
    // The delivered type is unknown, which is the case this rule replaces. The port was not marked
    // external, so the new type is internal.
    pars.SChInClip = CC_E_SUBTYPE_CHANGE_REPLACE_UNKNOWN;
    CcDbCallingStation(itf, &pars, m, &out);
    EXPECT_TRUE(out.Replace);
    EXPECT_EQ(out.Address.Attr.Type, CP_E_NUMBER_TYPE_INTERNAL);
    KerMessRelease(m);
  }));
}

TEST_F(CcNumbersTest, AnExternalCallerIsNormalisedAndFoundInAnyForm) {
  Plan();
  int station =
      Insert("cct_stations", "name, contact_scheme, contact_pinfo, stationclass", "'e', 0, '02765432', 3");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcPortEffParams pars;
    pars.PortId = 42;
    pars.TermEnableUnknown = false;
    pars.PortIsInternal = false;
    pars.SChInClip = CC_E_SUBTYPE_CHANGE_REPLACE_ALWAYS;
    CcCallingStation out;
    // Under the plan 00, 99 and 2 are taken off, which leaves 765432 as a local number. The
    // station is stored as 02765432, so it is found only if the lookup also tries the national
    // form.
    KerMess* m = Request("00992765432", CP_E_NUMBER_TYPE_INTERNATIONAL);
    CcDbCallingStation(itf, &pars, m, &out);
    KerMessRelease(m);
    EXPECT_TRUE(out.Replace);
    EXPECT_STREQ(out.Address.Info, "765432");
    EXPECT_EQ(out.Address.Attr.Type, CP_E_NUMBER_TYPE_LOCAL);
    ASSERT_NE(out.Station, nullptr);
    EXPECT_EQ(out.Station->Id, station);
  }));
}

TEST_F(CcNumbersTest, PortParametersTakeThePortOverItsType) {
  int type = Insert("cct_port_types",
                    "name, pars_flags_port_is_internal, pars_schinclip, pars_acrvoice, pars_acrmsgdisabled, "
                    "pars_cacextcount, pars_outclipprefixid",
                    "'t', 1, 0, 11, true, 4, 6");
  // Flag columns hold 1 for no, so both flags written here read as false. Voice is set on both
  // rows and the port's 12 beats the type's 11, while the 4 and the 6 exist only on the type and
  // come through from there.
  Exec("insert into cct_ports (id, porttypeid, pars_flags_term_enable_unknown, pars_acrvoice) values (3, " +
       S(type) + ", 1, 12)");
  Exec("insert into cct_prefixes (name, prefix) values ('p', '8')");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcPortEffParams e;
    CcDbPortEffParams(itf, Key<CCT_S_PORT>(itf, CCT_PORTS, 3), &e);
    EXPECT_EQ(e.PortId, 3);
    EXPECT_EQ(e.PortTypeId, type);
    EXPECT_FALSE(e.PortIsInternal);
    EXPECT_FALSE(e.TermEnableUnknown);
    // Neither row sets this flag, so it shows the default.
    EXPECT_TRUE(e.CallEnableNoStation);
    EXPECT_EQ(e.SChInClip, CC_E_SUBTYPE_CHANGE_REPLACE_ALWAYS);
    EXPECT_EQ(e.ACRVoice, 12);
    // The type disables messages, which is reported as -2.
    EXPECT_EQ(e.ACRMsg, -2);
    EXPECT_EQ(e.CacExtCount, 4);
    EXPECT_EQ(e.OutClipPrefixId, 6);
    // The struct still holds port 3's values. A null port has to reset them, so voice goes from 12
    // to -2 instead of staying.
    CcDbPortEffParams(itf, nullptr, &e);
    EXPECT_EQ(e.PortId, -1);
    EXPECT_EQ(e.ACRVoice, -2);
    int prefix = atoi(Value("select id from cct_prefixes").c_str());
    char text[] = "123";
    // The contact refers to its prefix by row id. The last argument of the conversion decides
    // whether the prefix text is put in front: 8 and 123 give 8123 with it, 123 without.
    CC_S_DB_CONTACT c{CP_E_SCHEME_PHONE_NUMBER, prefix, text};
    CP_S_CALL_ADDRESS a;
    CcCallAddressFromContact(itf, &c, &a, true);
    EXPECT_STREQ(a.Info, "8123");
    CcCallAddressFromContact(itf, &c, &a, false);
    EXPECT_STREQ(a.Info, "123");
  }));
}

}  // namespace
