// User and station destinations on the test cluster: the route answers of users and stations read
// field by field, the forwarding of a user, cause sets, and the call-leg properties on their own.
#include "zrlib/call/ccr/tests/CcrProbeFixture.h"

namespace {

using ccrtest::Reply;
using ccrtest::Same;
using CcrUserTest = ccrtest::CcrProbeTest;

// Six stations are made for one user and two ring. The others drop out for one reason each:
// inactive, not ringing for the user, or no port and no destination to replace it.
TEST_F(CcrUserTest, AUsersStationsRingByTheirOwnRulesWithTheirTryTimeouts) {
  Exec("insert into cct_ports (id) values (40)");
  int quick = Props("queuestationtimeout", "4000");
  int user = Insert("cct_users", "name", "'u'");
  int ringing = Station(user, ", owner_portid, propertiesid", ", 40, " + S(quick));
  // This row has port 40 like the ringing station, so the active flag alone can keep it out of the
  // answer.
  Insert("cct_stations", "name, userid, owner_portid, active", "'off', " + S(user) + ", 40, false");
  int quiet = Station(user, ", owner_portid, noringonuser", ", 40, true");  // not for the user
  Station(user, ", propertiesid", ", " + S(Props()));                       // no port, nowhere to go
  // It has no port either, but its property set names a no-port destination, and that keeps it in
  // the answer as an external station.
  int external = Station(user, ", stationclass, propertiesid", ", 3, " + S(Props("noportdest_type", "9")));
  Reply a = RouteUser(user);
  ASSERT_TRUE(a.Present());
  EXPECT_TRUE(a.Dests().empty());
  // The size is asserted, not just expected, because the lines below index the list.
  ASSERT_EQ(a.Stations().size(), 2u);
  EXPECT_EQ(a.Stations()[0].StationId, ringing);
  EXPECT_EQ(a.Stations()[0].TryTimeout, 4000);
  EXPECT_EQ(a.Stations()[1].StationId, external);
  EXPECT_EQ(a.Stations()[1].IsExternal, 1);
  // The set made for this station gives no queuestationtimeout, and 10000 is the value then
  // expected.
  EXPECT_EQ(a.Stations()[1].TryTimeout, 10000);
  EXPECT_TRUE(a.Has(CC_IE_QUEUE_PARAMS));
  // The user was asked for by id, so the answer does not name it. The single-station request below
  // is the opposite case.
  EXPECT_FALSE(a.Has(CC_IE_USER_ID));

  // One station named by the caller rings even when it does not ring for its user; the user is told.
  Reply one = RouteUser(-1, quiet);
  ASSERT_EQ(one.Stations().size(), 1u);
  EXPECT_EQ(one.Stations()[0].StationId, quiet);
  EXPECT_EQ(one.Int(CC_IE_USER_ID), user);

  // A station profile of the active user profile decides instead of the station.
  int profile = Insert("cct_user_profiles", "userid, name", S(user) + ", 'p'");
  // The station profile inserted next takes effect through this link: its id is the id of the user
  // profile made active here.
  Exec("update cct_users set activeprofileid=" + S(profile));
  // noringonuser stays false here, so it is the profile's active=false that silences the station.
  // The station's own row is left as it was.
  Exec("insert into cct_station_profiles (id, stationid, active, noringonuser) values (" + S(profile) + ", " +
       S(ringing) + ", false, false)");
  Reply p = RouteUser(user);
  ASSERT_EQ(p.Stations().size(), 1u);
  // The external station has no row in the profile and goes on ringing by its own rules.
  EXPECT_EQ(p.Stations()[0].StationId, external);

  // A user or station that is not there.
  Reply none = RouteUser(user + 100);
  // An unknown user still gets a reply, one with neither destinations nor stations. An unknown
  // station is answered {PORT, -1} instead, as a later test shows.
  ASSERT_TRUE(none.Present());
  EXPECT_TRUE(none.Dests().empty());
  EXPECT_TRUE(none.Stations().empty());
}

// The user exists and has a station, but none that can ring. The answer is then an explicit {PORT,
// -1} with a cause, not the empty lists an unknown user gets.
TEST_F(CcrUserTest, AUserWithOnlyAnEmailStationIsAnsweredPortMinusOneWithCauseNine) {
  int user = Insert("cct_users", "name", "'u'");
  Station(user, ", stationclass, contact_scheme, contact_pinfo", ", 2, 1, 'u@example.org'");
  Reply a = RouteUser(user);
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_PORT, -1));
  // The element must be there before its value is read, so a missing cause stops the test here.
  ASSERT_TRUE(a.Has(CC_IE_DEST_CAUSE));
  EXPECT_EQ(a.Get<IE_S_CAUSE>(CC_IE_DEST_CAUSE).Value, 9);
}

TEST_F(CcrUserTest, ForwardingIsAnnouncedAndACfuBackToTheCallerIsDropped) {
  Exec("insert into cct_ports (id) values (40)");
  Exec("insert into cct_cause_objects (id, name, notenumerated) values (7, 'busy', false)");
  // The values are picked by their place in the set: 3 is in the first byte, 17 in the third, and
  // 41 is one past the last value that counts.
  Exec("insert into cct_cause_objects_records (causeobjectid, causevalue) values (7, 3), (7, 17), (7, 41)");
  // No station row is made for 5000. The forward leads back to the caller simply because the
  // caller's message carries the same id.
  int callerStation = 5000;
  // In these columns destination type 4 is a station and 3 a user. So CFU goes to station 5000,
  // CFNA to user 77 and CFEC to user 78, the last for the causes of object 7.
  int fw = Props(
      "cfudest_type, cfudest_id, cfnadest_type, cfnadest_id, cfecdest_type, cfecdest_id, "
      "cfeccauseobjectid, cfnatimeout",
      "4, " + S(callerStation) + ", 3, 77, 3, 78, 7, 21000");
  int user = Insert("cct_users", "name, propertiesid", "'u', " + S(fw));
  int st = Station(user, ", owner_portid", ", 40");

  // The CFU leads back to the calling station: the stations ring, CFU is left out of the set.
  Reply back = RouteUser(user, -1, [](KerMess* m) {
    // The helper takes the address of the message pointer, so the callback returns m as it stands
    // after the call.
    AddCaller(&m, -1, 5000);
    return m;
  });
  ASSERT_EQ(back.Stations().size(), 1u);
  EXPECT_EQ(back.Stations()[0].StationId, st);
  auto info = back.Get<IE_S_FORWARDING_INFO>(CP_IE_FORWARDING_INFO);
  // The bits are 1 for CFU, 2 for CFNA and 4 for CFEC. The 1 is missing because the CFU would lead
  // back to the caller.
  EXPECT_EQ(info.ActivatedTypes, 2 | 4);
  EXPECT_EQ(info.FNRTout, 21000);
  auto causes = back.Get<std::array<uint8_t, 6>>(CC_IE_CFEC_CAUSES);
  // A cause value v is bit v % 8 of byte v / 8: 3 gives byte 0, bit 3, and 17 gives byte 2, bit 1.
  EXPECT_EQ(causes[0], 1 << 3);
  EXPECT_EQ(causes[2], 1 << 1);
  EXPECT_EQ(causes[5], 0);  // 41 is past the values a set holds
  void* f = KerMessFindIe(back.Mess(), CC_IE_PROP_FORWARD);
  ASSERT_NE(f, nullptr);
  CC_S_PROP_FORWARD read;
  // The length comes from the element's own header, so the read is bounded by what the reply
  // really carries.
  ASSERT_TRUE(CcrPropForwardRead(f, uint32_t(KerIeHeader(f)->Len), &read));
  EXPECT_TRUE(Same(read.CFNADest, CC_E_DEST_TYPE_USER, 77));

  // From anyone else the CFU holds: no stations, {PORT, -1}.
  Reply fwd = RouteUser(user, -1, [](KerMess* m) {
    AddCaller(&m, -1, 6000);
    return m;
  });
  EXPECT_TRUE(fwd.Stations().empty());
  ASSERT_EQ(fwd.Dests().size(), 1u);
  EXPECT_TRUE(Same(fwd.Dests()[0], CC_E_DEST_TYPE_PORT, -1));
  // All three kinds are announced, 1 + 2 + 4, although the CFU alone already decides where the
  // call goes.
  EXPECT_EQ(fwd.Get<IE_S_FORWARDING_INFO>(CP_IE_FORWARDING_INFO).ActivatedTypes, 7);

  // Forwarding disabled by the request: neither the set nor the forward.
  Reply off = RouteUser(user, -1, [](KerMess* m) {
    // The element has no data. Its presence is the whole message, hence the null pointer and the
    // length 0.
    KerMessAddIe(&m, nullptr, CC_IE_DISABLE_FORWARDING, 0);
    return m;
  });
  EXPECT_FALSE(off.Has(CP_IE_FORWARDING_INFO));
  // The CFU to station 5000 is still in the user's properties, yet the station rings as if no
  // forwarding were set.
  EXPECT_EQ(off.Stations().size(), 1u);
}

TEST_F(CcrUserTest, ACallerIsNamedByThePhoneBookElseByItsStation) {
  Exec("insert into cct_global (id, nationalprefix0, nationalnumber) values (1, '0', '2')");
  int user = Insert("cct_users", "name", "'u'");
  Station(user, ", owner_portid", ", 40");
  int pattern =
      Insert("cct_ring_patterns", "name, repeat, delays0_ondelay, delays0_offdelay", "'rp', 2, 400, 200");
  // This row ties the user to phone book entry 10, the parenttabid of the number inserted below.
  Exec("insert into data_user_tels (userid, telid) values (" + S(user) + ", 10)");
  // The entry has a name, a ring pattern and a CFU of its own, to user 99. The user row has no
  // property set, so any forwarding in the answer comes from here.
  Exec(
      "insert into data_telnums_gen (parenttabid, name, contact_scheme, contact_pinfo, ringpatternid, "
      "cfudest_type, "
      "cfudest_id) values (10, 'Alice', 0, '765432', " +
      S(pattern) + ", 3, 99)");
  int callerStation = Insert("cct_stations", "name", "'Desk 7'");
  // The callbacks capture nothing, so the id reaches them through a static. It is assigned
  // separately because an initialiser would run once, even if the test is repeated in one process.
  static int caller;
  caller = callerStation;
  Reply known = RouteUser(user, -1, [](KerMess* m) {
    AddAddress(&m, CP_IE_CALLING_ADDRESS, "765432");
    AddCaller(&m, -1, caller);
    KerMessAddIe(&m, nullptr, CC_IE_WANT_PRESENCE, 0);
    return m;
  });
  // The caller's station has a name too, "Desk 7", so this shows that the phone book comes first.
  EXPECT_EQ(known.Text(CP_IE_CALLING_NAME), "Alice");
  auto rp = known.Get<IE_S_RING_PATTERN>(CC_IE_RING_PATTERN);
  EXPECT_EQ(rp.Id, pattern);
  EXPECT_EQ(rp.Repeat, 2);
  // The on delay and the off delay of the first pair stand next to each other, at indexes 0 and 1.
  EXPECT_EQ(rp.Delays0[0], 400);
  EXPECT_EQ(rp.Delays0[1], 200);
  // The entry's own CFU forwards this caller.
  EXPECT_EQ(known.Get<IE_S_FORWARDING_INFO>(CP_IE_FORWARDING_INFO).ActivatedTypes, 1);
  ASSERT_EQ(known.Dests().size(), 1u);
  EXPECT_TRUE(Same(known.Dests()[0], CC_E_DEST_TYPE_PORT, -1));
  ASSERT_TRUE(known.Has(CC_IE_PRESENCE_MESSAGE));
  // The presence element was asked for with CC_IE_WANT_PRESENCE and carries the id of the called
  // user.
  EXPECT_EQ(known.Get<int32_t>(CC_IE_PRESENCE_MESSAGE), user);

  // The calling station is the same but the number is not in the phone book. Name, ring pattern
  // and CFU of the entry must all be gone, so the station rings.
  Reply other = RouteUser(user, -1, [](KerMess* m) {
    AddAddress(&m, CP_IE_CALLING_ADDRESS, "111");
    AddCaller(&m, -1, caller);
    return m;
  });
  EXPECT_EQ(other.Text(CP_IE_CALLING_NAME), "Desk 7");
  EXPECT_FALSE(other.Has(CC_IE_RING_PATTERN));
  EXPECT_EQ(other.Stations().size(), 1u);
}

TEST_F(CcrUserTest, AHeldPartyTakesTheCallersPlaceWhenHoldClipIsOn) {
  int user = Insert("cct_users", "name", "'u'");
  Station(user, ", owner_portid", ", 40");
  // Builds a request from caller "100" that also reports a held party, "200" at user 31 and
  // station 32. The different numbers show whose address comes back.
  auto withHold = [](KerMess* m) {
    AddAddress(&m, CP_IE_CALLING_ADDRESS, "100");
    // The element is packed as a 4-byte valid mark, the destination info, the address attributes
    // and then the text. The parts are copied with memcpy at running offsets, so no alignment is
    // assumed.
    uint8_t buf[4 + sizeof(IE_S_DEST_INFO) + sizeof(CP_CALL_ADDRESS_ATTR) + 4] = {};
    int32_t valid = 1;
    memcpy(buf, &valid, 4);
    IE_S_DEST_INFO d{};
    d.User = 31;
    d.Station = 32;
    memcpy(buf + 4, &d, sizeof d);
    CP_CALL_ADDRESS_ATTR attr{CP_E_SCHEME_PHONE_NUMBER, 0, 0, 0, 0};
    memcpy(buf + 4 + sizeof d, &attr, sizeof attr);
    // Four bytes are the three digits and the closing NUL.
    memcpy(buf + 4 + sizeof d + sizeof attr, "200", 4);
    KerMessAddIe(&m, buf, CC_IE_HOLD_ADDRESS_INFO, sizeof buf);
    return m;
  };
  // A held party without the enabling element changes nothing, and the flag without a held party,
  // below, changes nothing either. Both are needed.
  Reply plain = RouteUser(user, -1, withHold);
  EXPECT_FALSE(plain.Has(CP_IE_CALLING_ADDRESS));
  Reply held = RouteUser(user, -1, [](KerMess* m) {
    KerMessAddIe(&m, nullptr, CC_IE_HOLD_CLIP_ENABLED, 0);
    return m;
  });
  EXPECT_FALSE(held.Has(CP_IE_CALLING_ADDRESS));  // nothing held
  // A lambda that captures nothing cannot use the local withHold by name, so it is called through
  // this static pointer.
  static KerMess* (*hold)(KerMess*) = nullptr;
  hold = withHold;
  Reply both = RouteUser(user, -1, [](KerMess* m) {
    KerMessAddIe(&m, nullptr, CC_IE_HOLD_CLIP_ENABLED, 0);
    return hold(m);
  });
  EXPECT_EQ(both.Address(CP_IE_CALLING_ADDRESS), "200");
  ASSERT_TRUE(both.Has(CC_IE_OP_DEST_INFO));
  // The destination info of the held party travels along with its number: 32 is the station packed
  // in above.
  EXPECT_EQ(both.Get<IE_S_DEST_INFO>(CC_IE_OP_DEST_INFO).Station, 32);
}

// The user's own property set names no message destination, so the search has to go on from the
// user to its group to find router 12.
TEST_F(CcrUserTest, MessagesGoToTheFirstInRouterAlongTheWalkElseBackToTheOrigin) {
  int group =
      Insert("cct_groups", "name, propertiesid", "'g', " + S(Props("msgindest_type, msgindest_id", "8, 12")));
  int user = Insert("cct_users", "name, groupid, propertiesid", "'u', " + S(group) + ", " + S(Props()));
  int station = Station(user);
  // Asks for a destination with the message mark set and, if wanted, with the element that rules
  // out the in-router. Both elements work by presence alone.
  auto msg = [&](int type, int id, bool noInRouter) {
    KerMess* m = Request(CCR_ROUTE_REQ, {type, id});
    KerMessAddIe(&m, nullptr, CC_IE_IS_MSG, 0);
    if (noInRouter) KerMessAddIe(&m, nullptr, CC_IE_NO_IN_ROUTER, 0);
    return Ask(m);
  };
  // The search may begin at the station or at the user. Both starts must end at the same router.
  for (int type : {int(CC_E_DEST_TYPE_USER), int(CC_E_DEST_TYPE_STATION)}) {
    int id = type == CC_E_DEST_TYPE_USER ? user : station;
    Reply a = msg(type, id, false);
    ASSERT_EQ(a.Dests().size(), 1u) << type;
    EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_ROUTER, 12)) << type;
    Reply b = msg(type, id, true);
    EXPECT_TRUE(Same(b.Dests()[0], CC_E_DEST_TYPE_ORIGIN, 0)) << type;
  }
  EXPECT_EQ(msg(CC_E_DEST_TYPE_STATION, station, false).Int(CC_IE_USER_ID), user);
  // The subquery must give a single row, which holds because this test makes just one group. With
  // type 1 there is no router left on the way, so the message goes back to the origin.
  Exec("update cct_properties set msgindest_type=1 where id=(select propertiesid from cct_groups)");
  EXPECT_TRUE(Same(msg(CC_E_DEST_TYPE_USER, user, false).Dests()[0], CC_E_DEST_TYPE_ORIGIN, 0));
}

TEST_F(CcrUserTest, AStationIsCalledOnItsPortOrThroughItsNoPortDestination) {
  Exec("insert into cct_ports (id) values (40)");
  int tt = Insert("cct_term_types", "descr, pars_audioprofile", "'phone', 30");
  // Terminal 3 has the type inserted above, with audio profile 30. Terminal 4 has type 999, for
  // which no row is made, and its station is expected to get profile 100.
  Exec("insert into cct_term_assign (port, termid, termtype) values (40, 3, " + S(tt) + "), (40, 4, 999)");
  int user = Insert("cct_users", "name", "'u'");
  int onPort =
      Station(user, ", owner_portid, owner_terminalid, contact_scheme, contact_pinfo", ", 40, 3, 0, '201'");
  int unknownType = Station(user, ", owner_portid, owner_terminalid", ", 40, 4");
  int nowhere = Station(user, ", propertiesid", ", " + S(Props()));
  // Both stations without a port share this set, so the differences between their answers come
  // from class and contact alone.
  int np = Props("noportdest_type, noportdest_id", "8, 5");
  int external = Station(user, ", stationclass, contact_scheme, contact_pinfo, propertiesid",
                         ", 3, 0, '0301234', " + S(np));
  int sip = Station(user, ", stationclass, contact_scheme, contact_pinfo, propertiesid",
                    ", 1, 1, 'sip:a@b', " + S(np));
  auto route = [&](int station) { return Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_STATION, station})); };

  Reply a = route(onPort);
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_PORT, 40));
  EXPECT_EQ(a.Int(CP_IE_TERMINAL), 3);
  EXPECT_EQ(a.Address(CP_IE_CALLED_ADDRESS), "201");
  EXPECT_EQ(a.Int(CC_IE_AUDIO_PROFILE), 30);
  EXPECT_EQ(route(unknownType).Int(CC_IE_AUDIO_PROFILE), 100);
  EXPECT_TRUE(Same(route(nowhere).Dests()[0], CC_E_DEST_TYPE_PORT, -1));
  // A station id that does not exist gets the same answer as a station with no port and no
  // destination.
  EXPECT_TRUE(Same(route(nowhere + 1000).Dests()[0], CC_E_DEST_TYPE_PORT, -1));

  for (int station : {external, sip}) {
    bool ext = station == external;
    Reply b = route(station);
    ASSERT_EQ(b.Dests().size(), 1u);
    // The destination is an address, not the router. Router 5 is inside the parameter element and
    // says where that address is to be dialled.
    EXPECT_TRUE(Same(b.Dests()[0], CC_E_DEST_TYPE_ADDRESS, 0));
    EXPECT_TRUE(b.Has(CC_IE_NO_PORT_CALLING));
    EXPECT_EQ(b.Has(CC_IE_NO_PORT_CALLING_AOC), ext);
    auto* par = static_cast<uint8_t*>(KerMessFindIe(b.Mess(), CC_IE_DESTINATION_ADDRESS_PAR));
    ASSERT_NE(par, nullptr);
    // The element is a head, the address attributes and the text, one behind the other. The head
    // is copied out, so the raw pointer needs no alignment.
    IE_S_DESTINATION_ADDRESS_PAR head;
    memcpy(&head, par, sizeof head);
    EXPECT_TRUE(Same(head.Dest, CC_E_DEST_TYPE_ROUTER, 5));
    EXPECT_EQ(head.UseAddress, ext ? 1 : 0);
    // For the SIP station the text is empty but still ends with a NUL, so it can be read as a
    // string. UseAddress tells the two cases apart.
    EXPECT_STREQ(reinterpret_cast<char*>(par + sizeof head + sizeof(CP_CALL_ADDRESS_ATTR)),
                 ext ? "0301234" : "");
  }
}

TEST_F(CcrUserTest, AForwardToAnAddressCarriesTheAddressAndTheUsersOutgoingDestination) {
  int user =
      Insert("cct_users", "name, propertiesid", "'u', " + S(Props("outdest_type, outdest_id", "8, 3")));
  KerMess* m = Request(CCR_ROUTE_FW_REQ, {CC_E_DEST_TYPE_USER, user});
  // 2 is the CFNA bit, so the request follows CFNADest, the one forward filled in below. The
  // others stay zero.
  int32_t type = 2;
  KerMessAddIe(&m, &type, CP_IE_FORWARDING_TYPE, sizeof type);
  CC_S_PROP_FORWARD fw{};
  char text[] = "0049301234";
  fw.CFNADest = {CC_E_DEST_TYPE_ADDRESS, 0};
  fw.CFNAAddress.Attr = {CP_E_SCHEME_PHONE_NUMBER, 4, 0, 0, 0};
  fw.CFNAAddress.pInfo = text;
  CcrPropForwardAppend(&m, &fw);
  Reply a = Ask(m);
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_ADDRESS, 0));
  auto* par = static_cast<uint8_t*>(KerMessFindIe(a.Mess(), CC_IE_DESTINATION_ADDRESS_PAR));
  ASSERT_NE(par, nullptr);
  IE_S_DESTINATION_ADDRESS_PAR head;
  memcpy(&head, par, sizeof head);
  EXPECT_EQ(head.UseAddress, 1);
  // The router is the user's outgoing destination, outdest 8 and 3. The forward itself names no
  // router.
  EXPECT_TRUE(Same(head.Dest, CC_E_DEST_TYPE_ROUTER, 3));
  CP_CALL_ADDRESS_ATTR attr;
  memcpy(&attr, par + sizeof head, sizeof attr);
  // The number type 4 set in the request must come through unchanged next to the digits.
  EXPECT_EQ(attr.Type, 4);
  EXPECT_STREQ(reinterpret_cast<char*>(par + sizeof head + sizeof attr), "0049301234");
}

TEST_F(CcrUserTest, CauseSetsEnumerateOrExcludeTheirRecords) {
  // With notenumerated false the records are the set. With true the set is everything except the
  // records.
  Exec(
      "insert into cct_cause_objects (id, name, notenumerated) values (1, 'some', false), (2, 'all but', "
      "true)");
  Exec(
      "insert into cct_cause_objects_records (causeobjectid, causevalue) values (1, 0), (1, 40), (2, 4), (2, "
      "47)");
  ASSERT_TRUE(Run([](DbItf* itf) {
    uint8_t set[6];
    ASSERT_EQ(CcrCauseSetLoad(itf, set, 1), 1);
    // 0 is bit 0 of the first byte and 40 is bit 0 of the sixth, so both of these bytes are 1.
    EXPECT_EQ(std::vector<uint8_t>(set, set + 6), (std::vector<uint8_t>{1, 0, 0, 0, 0, 1}));
    ASSERT_EQ(CcrCauseSetLoad(itf, set, 2), 1);
    // Leaving out 4 clears bit 4 of the first byte, 0xff - 0x10 = 0xef. 47 is past the last value,
    // 40, so the sixth byte stays full.
    EXPECT_EQ(std::vector<uint8_t>(set, set + 6), (std::vector<uint8_t>{0xef, 0xff, 0xff, 0xff, 0xff, 0xff}));
    // The pattern shows that a load which fails, here for an id without a row and for a negative
    // id, leaves the caller's buffer alone.
    memset(set, 0x5a, sizeof set);
    EXPECT_EQ(CcrCauseSetLoad(itf, set, 3), 0);
    EXPECT_EQ(CcrCauseSetLoad(itf, set, -2), 0);
    EXPECT_EQ(set[0], 0x5a);
  }));
}

// This is a plain TEST: the conversion works on two structures in memory and needs no cluster.
TEST(CcrCallLegProps, FlagsAndValuesComeFromTheCallProperties) {
  CC_S_PROP_CALL p{};
  // The flags become bits by position. YES at 0, 2, 4 and 5 gives 1 + 4 + 16 + 32, while NO and
  // DEFAULT both leave their bit clear.
  p.PortFlagsTones = {CC_E_FLAG_YES,     CC_E_FLAG_NO,  CC_E_FLAG_YES,
                      CC_E_FLAG_DEFAULT, CC_E_FLAG_YES, CC_E_FLAG_YES};
  p.PortFlagsOverlap = {CC_E_FLAG_NO, CC_E_FLAG_YES, CC_E_FLAG_YES};
  p.PortGenerateDial = 1;
  p.PortGenerateAlert = 2;
  p.PortGenerateCongestion = 0;
  p.DialTone = 7;
  p.AlertTones[2] = 9;
  p.CongestionTones[40] = 11;
  p.LanguageId = 1031;
  p.NoAnswerTimeout = 180000;
  p.Flags.HOLD = CC_E_FLAG_YES;
  p.HoldTone = 4;
  p.HoldLevel = 3;
  p.Flags.ICT_PERMITTED = CC_E_FLAG_NO;
  p.TransReturnTimeout = 20000;
  p.MonType = 2;
  p.MonTone = 5;
  p.Flags.MON_NOT_READY_DISC = CC_E_FLAG_YES;
  p.Flags.IDENTIFY = CC_E_FLAG_YES;
  p.Flags.CLIR_ENABLED = CC_E_FLAG_DEFAULT;
  p.ACParam = 12;
  IE_S_CALL_LEG_PROPERTIES l;
  // The target is filled with a nonzero pattern, so a checked field that the conversion forgets to
  // write, even the padding, shows up below.
  memset(&l, 0x77, sizeof l);
  CcrCallLegPropsFromCall(&p, &l);
  EXPECT_EQ(l.ProgressInfo.Flags, 1 | 4 | 16 | 32);
  EXPECT_EQ(l.ProgressInfo.Generate[0], 1);
  EXPECT_EQ(l.ProgressInfo.Generate[1], 2);
  EXPECT_EQ(l.ProgressInfo.Generate[2], 0);
  EXPECT_EQ(l.ProgressInfo.DialTone, 7);
  EXPECT_EQ(l.ProgressInfo.AlertTones[2], 9);
  EXPECT_EQ(l.ProgressInfo.CongestionTones[40], 11);
  EXPECT_EQ(l.ProgressInfo.Pad, 0);
  EXPECT_EQ(l.ProgressInfo.LanguageId, 1031);
  EXPECT_EQ(l.OverlapFlags, 2 | 4);
  EXPECT_EQ(l.NoAnswerTOut, 180000);
  EXPECT_EQ(l.HoldInfo.Enabled, 1);
  EXPECT_EQ(l.HoldInfo.HoldTone, 4);
  EXPECT_EQ(l.HoldInfo.HoldLevel, 3);
  EXPECT_EQ(l.CtPermitted, 0);
  EXPECT_EQ(l.TransReturnTimeout, 20000);
  EXPECT_EQ(l.MonitorInfo.MonType, 2);
  EXPECT_EQ(l.MonitorInfo.Disconnect, 1);
  EXPECT_EQ(l.Identify, 1);
  // DEFAULT counts as off here, just like NO does for CtPermitted above.
  EXPECT_EQ(l.ClirEnabled, 0);
  EXPECT_EQ(l.ACParam, 12);
}

}  // namespace
