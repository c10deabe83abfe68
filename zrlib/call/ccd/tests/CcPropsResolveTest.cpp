// The call-properties resolver over rows written with SQL.
#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// These tests check the values a call gets once the properties of all levels from station or user
// to port type are merged. Resolve turns row ids into one resolver request and returns everything
// as plain values, so the checks run after the request has ended. The tests begin with no property
// rows, which shows the defaults, and then add rows on single levels to see which one wins. Dial
// tones, congestion tones and ring patterns have selection rules of their own and are tested
// separately.
class CcPropsResolveTest : public CcdPgTest {
 protected:
  std::string S(int v) { return std::to_string(v); }
  struct Out {
    CC_S_PROP_CALL Props;
    IE_S_DEST_INFO Dest;
    CcAddrProps Addr;
    CcDialToneTable Tones;
    int RingPattern = -1;
    std::string FacAddress;  // the texts point into the request's memory: copied while it runs
  };
  // Resolves for a station (or a user when station is -1) on a port (-1 none).
  Out Resolve(int station, int user, int port, const CP_S_CALL_ADDRESS* calling = nullptr,
              const IE_S_DEST_INFO* callingInfo = nullptr) {
    // Clearing the struct keeps the -1 of RingPattern, because that is its member initialiser. A
    // result of -1 therefore means that no pattern was selected.
    Out out{};
    EXPECT_TRUE(Run([&](DbItf* itf) {
      CcPropsReq req{};
      if (station != -1) req.Station = Key<CCT_S_STATION>(itf, CCT_STATIONS, station);
      if (user != -1) req.User = Key<CCT_S_USER>(itf, CCT_USERS, user);
      if (port != -1) req.Port = Key<CCT_S_PORT>(itf, CCT_PORTS, port);
      // The resolver writes straight into out through these pointers, so the results outlive the
      // request.
      req.CallProps = &out.Props;
      req.DestInfo = &out.Dest;
      req.AddrProps = &out.Addr;
      req.CallingAddress = calling;
      req.CallingInfo = callingInfo;
      req.Options = 1;
      req.ToneOptions = 1;
      CcDbPropsResolve(itf, &req);
      out.Tones = req.DialTones;
      // The pattern is a row belonging to the request, so only its id is taken along.
      if (req.RingPattern) out.RingPattern = req.RingPattern->Id;
      if (out.Addr.FacAddress.pInfo) out.FacAddress = out.Addr.FacAddress.pInfo;
    }));
    return out;
  }
};

TEST_F(CcPropsResolveTest, WithoutAnyRowsEveryValueTakesItsDefault) {
  int station = Insert("cct_stations", "name, contact_pinfo", "'s', '2015550123456789012345678901234567890'");
  Out o = Resolve(station, -1, -1);
  const CC_S_PROP_CALL& p = o.Props;
  EXPECT_EQ(p.PortFirstDigitTout, 14000);
  EXPECT_EQ(p.PortNextDigitTout, 6000);
  EXPECT_EQ(p.PortFlagsTones.REQUEST_CONGESTION, CC_E_FLAG_YES);
  EXPECT_EQ(p.PortGenerateDial, CC_E_PROGRESS_GENERATE_NO);
  EXPECT_EQ(p.PortFlagsOverlap.SENDING_ENABLED, CC_E_FLAG_YES);
  EXPECT_EQ(p.PortFlagsOverlap.DIALING, CC_E_FLAG_NO);
  EXPECT_EQ(p.PortSChOutCpn, CC_E_SUBTYPE_CHANGE_REMAIN);
  EXPECT_EQ(p.NoAnswerTimeout, 180000);
  EXPECT_EQ(p.TransReturnTimeout, 20000);
  EXPECT_EQ(p.Flags.HOLD, CC_E_FLAG_YES);
  EXPECT_EQ(p.Flags.ICT_PERMITTED, CC_E_FLAG_YES);
  EXPECT_EQ(p.Flags.IDENTIFY, CC_E_FLAG_YES);
  EXPECT_EQ(p.Flags.QUEUE, CC_E_FLAG_NO);
  EXPECT_EQ(p.HoldTone, 4);
  EXPECT_EQ(p.HoldLevel, 3);
  EXPECT_STREQ(p.MEFlashPat, "7*");
  EXPECT_STREQ(p.MEDisconnectPat, "9#");
  EXPECT_STREQ(p.MonEnablePat, "1*");
  EXPECT_STREQ(p.MonDisablePat, "3#");
  EXPECT_EQ(p.AlertTones[0], 2);
  EXPECT_EQ(p.CongestionTones[1], 3);
  // Without any tone rows, high causes get the same default tone as cause 1.
  EXPECT_EQ(p.CongestionTones[40], 3);
  EXPECT_EQ(p.LanguageId, KER_LANG_ID_EN);
  EXPECT_EQ(p.InDest.Type, CC_E_DEST_TYPE_DISABLED);
  EXPECT_EQ(p.OutServDest.Type, CC_E_DEST_TYPE_DEFAULT);
  EXPECT_EQ(p.SmsInDest.Type, CC_E_DEST_TYPE_ORIGIN);
  EXPECT_EQ(p.ReserveUserQueueTimeout, 180000);
  EXPECT_EQ(p.MonUserEnabled, 0);
  EXPECT_EQ(o.Dest.Station, station);
  // The stored number has 37 characters, and the destination information keeps the first 31.
  EXPECT_EQ(std::string(o.Dest.StationNumber),
            std::string("2015550123456789012345678901234567890").substr(0, 31));
  EXPECT_EQ(o.Dest.LanguageId, KER_LANG_ID_EN);
  EXPECT_EQ(o.Tones.Entries[0].Tone, -1);
  // With a global row its language is the default.
  Exec("insert into cct_global (id, defaultlanguageid) values (1, 1031)");
  EXPECT_EQ(Resolve(station, -1, -1).Props.LanguageId, 1031);
}

TEST_F(CcPropsResolveTest, TheMostSpecificLevelThatSetsAValueWins) {
  // In flag columns 2 means yes and 1 means no. The user's 1 for hold therefore beats the group's
  // 2, while the hold tone 8 is set only on the group and is inherited from there.
  int gp = Props("flags_hold, flags_order_facility, holdtone, facaddress_pinfo", "2, 2, 8, 'group-fac'");
  int up = Props("flags_hold, flags_order_facility, montype", "1, 1, 2");
  int g = Insert("cct_groups", "name, propertiesid", "'g', " + S(gp));
  int user = Insert("cct_users", "name, groupid, propertiesid", "'u', " + S(g) + ", " + S(up));
  Out o = Resolve(-1, user, -1);
  EXPECT_EQ(o.Props.Flags.HOLD, CC_E_FLAG_NO);
  EXPECT_EQ(o.Props.HoldTone, 8);
  EXPECT_EQ(o.Props.MonType, 2);
  // The monitoring type was set on the user itself. The test with the same type on a port type
  // expects 0 here.
  EXPECT_EQ(o.Props.MonUserEnabled, 1);
  EXPECT_EQ(o.Addr.OrderFacility, 1);  // a NO on the user does not stop the group's YES
  EXPECT_EQ(o.FacAddress, "group-fac");
  ASSERT_EQ(o.Dest.Groups.Count, 1);
  EXPECT_EQ(o.Dest.Groups.GroupIds[0], g);
}

TEST_F(CcPropsResolveTest, PortLevelsCarryThePortParametersAndTheCongestionToneOfAnyOther) {
  int tprops = Props("montype", "2");
  int type = Insert("cct_port_types", "name, propertiesid, pars_firstdigittout, pars_flagsoverlap_dialing",
                    "'t', " + S(tprops) + ", 9000, 2");
  // An otherwise empty properties row is enough to own the tones that are attached to it.
  int pprops = Props();
  Exec("insert into cct_congestion_tones (propertiesid, cause, tone) values (" + S(pprops) + ", 1, 77), (" +
       S(pprops) + ", 5, 55), (" + S(pprops) + ", 99, 1)");
  Exec("insert into cct_alert_tones (propertiesid, type, tone) values (" + S(pprops) + ", 1, 66)");
  Exec("insert into cct_ports (id, porttypeid, propertiesid, pars_nextdigittout) values (100001, " + S(type) +
       ", " + S(pprops) + ", 3000)");
  int station = Insert("cct_stations", "name", "'s'");
  Out o = Resolve(station, -1, 100001);
  // The first-digit timeout comes from the port type and the next-digit timeout from the port, so
  // the two rows are merged value by value.
  EXPECT_EQ(o.Props.PortFirstDigitTout, 9000);
  EXPECT_EQ(o.Props.PortNextDigitTout, 3000);
  EXPECT_EQ(o.Props.PortFlagsOverlap.DIALING, CC_E_FLAG_YES);
  EXPECT_EQ(o.Props.MonType, 2);
  EXPECT_EQ(o.Props.MonUserEnabled, 0);
  EXPECT_EQ(o.Props.CongestionTones[1], 77);
  EXPECT_EQ(o.Props.CongestionTones[5], 55);
  // Cause 2 has no row and takes the tone of cause 1, not the built-in 3. Cause 5 has a row and
  // keeps its own 55.
  EXPECT_EQ(o.Props.CongestionTones[2], 77);
  EXPECT_EQ(o.Props.AlertTones[1], 66);
  // Alert tones have no such fallback: type 1 is set to 66 and type 0 stays at its default of 2.
  EXPECT_EQ(o.Props.AlertTones[0], 2);
  EXPECT_EQ(o.Dest.Port, 100001);
  EXPECT_EQ(o.Dest.PortType, type);
}

TEST_F(CcPropsResolveTest, DialTonesTakeTheLowestPriorityOfTheMostSpecificLevel) {
  int tp = Props();
  int sp = Props();
  Exec("insert into cct_dial_tones (propertiesid, type, tone, priority) values (" + S(sp) + ", 0, 11, 5), (" +
       S(sp) + ", 0, 12, 2), (" + S(tp) + ", 0, 13, 1), (" + S(tp) + ", 3, 14, 1), (" + S(tp) +
       ", 12, 15, 1)");
  int type = Insert("cct_station_types", "name, propertiesid", "'t', " + S(tp));
  int station = Insert("cct_stations", "name, propertiesid, stationtypeid", "'s', " + S(sp) + ", " + S(type));
  Out o = Resolve(station, -1, -1);
  // The level is decided before the priority. The station type offers tone 13 with priority 1, but
  // the station has rows of its own for type 0, and among these priority 2 beats 5.
  EXPECT_EQ(o.Tones.Entries[0].Tone, 12);
  EXPECT_EQ(o.Tones.Entries[0].Level, 0);
  EXPECT_EQ(o.Tones.Entries[0].Priority, 2);
  EXPECT_EQ(o.Tones.Entries[3].Tone, 14);
  // The station has no row for type 3, so the next level supplies it, and the entry records which
  // level that was.
  EXPECT_EQ(o.Tones.Entries[3].Level, 1);
  EXPECT_EQ(o.Dest.StationType, type);
}

TEST_F(CcPropsResolveTest, AHiddenCallerSelectsARingPatternOnlyThroughStationTypeGroupsOrPortType) {
  int pattern = Insert("cct_ring_patterns", "name", "'p1'");
  int pattern2 = Insert("cct_ring_patterns", "name", "'p2'");
  int sp = Props();
  int station = Insert("cct_stations", "name, propertiesid", "'s', " + S(sp));
  // Destination type 4 is matched against the caller's station 50 and type 19 against its station
  // type 60. The station row has the better priority and wins whenever the caller may be
  // identified.
  Exec(
      "insert into cct_properties_rings (propertiesid, priority, dest_type, dest_id, ringpatternid) values "
      "(" +
      S(sp) + ", 1, 4, 50, " + S(pattern) + "), (" + S(sp) + ", 5, 19, 60, " + S(pattern2) + ")");
  // This row matches by number and leads to the first pattern too, with the best priority of all.
  // If a hidden caller's number were still compared, the hidden case below would give the first
  // pattern.
  Exec(
      "insert into cct_properties_rings (propertiesid, priority, dest_type, contact_scheme, contact_pinfo, "
      "ringpatternid) values (" +
      S(sp) + ", 0, 9, 0, '4711', " + S(pattern) + ")");
  IE_S_DEST_INFO caller{};
  // Zero would be an ordinary id, so the parts this caller lacks are set to -1.
  caller.User = caller.Port = caller.PortType = -1;
  caller.Station = 50;
  caller.StationType = 60;
  CP_S_CALL_ADDRESS shown{};
  shown.Attr.Scheme = CP_E_SCHEME_PHONE_NUMBER;
  strcpy(shown.Info, "4711");
  EXPECT_EQ(Resolve(station, -1, -1, &shown, &caller).RingPattern, pattern);
  CP_S_CALL_ADDRESS hidden = shown;
  hidden.Attr.Presentation = CP_E_PRESENTATION_IND_RESTRICTED;
  // Only the presentation differs from the call before. The rows for the station and the number
  // drop out, and the station type row with priority 5 is what remains.
  EXPECT_EQ(Resolve(station, -1, -1, &hidden, &caller).RingPattern, pattern2);
  EXPECT_EQ(Resolve(station, -1, -1, nullptr, nullptr).RingPattern, -1);
}

}  // namespace
