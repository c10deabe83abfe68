// External and switch routers, emergency mode, voice-mail boxes and AutoCLIP routers answered by
// the routing module on the test cluster, rows written with SQL.
#include "zrlib/call/ccr/tests/CcrProbeFixture.h"

namespace {

using namespace ccrtest;

// Each test inserts its rows, builds a request for one destination type and checks the reply's
// destinations and extra fields. WithResult and Called add the fields that some of these types
// read from the request: a connector's result, and a called or calling address.
class CcrDestinationsTest : public CcrProbeTest {
 protected:
  static KerMess* WithResult(KerMess* m, int32_t result, const char* par, bool terminated = true) {
    // The field is the result struct followed by the text and its NUL, which the zero fill already
    // supplies. With terminated false the length passed is one byte shorter: for "b" the field
    // then ends on the b itself.
    std::vector<char> f(sizeof(IE_S_EXT_ROUT_RESULT) + strlen(par) + 1, 0);
    IE_S_EXT_ROUT_RESULT r{result, 0, 0};
    memcpy(f.data(), &r, sizeof r);
    memcpy(f.data() + sizeof r, par, strlen(par));
    KerMessAddIe(&m, f.data(), CC_IE_EXT_ROUT_RESULT, uint32_t(f.size() - (terminated ? 0 : 1)));
    return m;
  }
  // Despite its name it writes whichever address id is given; the AutoCLIP test uses it for the
  // calling address. type matters there, as it tells how the digits are to be read.
  static void Called(KerMess** m, int32_t id, const char* text, int32_t type = CP_E_NUMBER_TYPE_UNKNOWN) {
    CP_S_CALL_ADDRESS a{};
    a.Attr = {CP_E_SCHEME_PHONE_NUMBER, type, 0, 0, 0};
    strncpy(a.Info, text, 255);
    CcrCallAddressAppend(m, &a, id);
  }
};

TEST_F(CcrDestinationsTest, ExternalRouterAsksTheConnectorThenFollowsItsResult) {
  int r = Insert("cct_ext_routers", "connectorid, defaultdest_type, defaultdest_id", "17, 5, 999");
  // The row with priority 1 is inserted second, so its Id is the larger one. Both rows have the
  // par 'b', so destination 2 can only come from sorting by priority.
  Exec("insert into cct_ext_routers_records (extrouterid, priority, ppar, dest_type, dest_id) values (" +
       S(r) + ", 2, 'b', 5, 1), (" + S(r) + ", 1, 'b', 5, 2), (" + S(r) + ", 3, null, 5, 3)");
  CC_S_DEST d{CC_E_DEST_TYPE_EXT_ROUTER, r};
  // Without a result field the router sends the call to its connector. The same request with a
  // result, as in the cases below, is answered from the records.
  Reply a = Ask(Request(CCR_ROUTE_REQ, d));
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_CONNECTOR, 17));
  // Only Result 0 looks at the records. Result 2 goes to the default even though 'b' has a record,
  // and the other values tried, 1 and 7, give a reply without any destination.
  struct {
    int32_t Result;
    const char* Par;
    bool Terminated;
    int32_t DestId;  // -1: no destination
  } cases[] = {
      {0, "b", true, 2},                         // Priority, not Id, orders the records
      {0, "", true, 3},                          // a NULL pPar equals only an empty Par
      {0, "zz", true, 999},                      // no record: the default
      {0, "b", false, 999},                      // a Par that does not end in its field is no Par
      {2, "b", true, 999},  {1, "b", true, -1},  // CANCEL
      {7, "b", true, -1},
  };
  for (const auto& c : cases) {
    Reply x = Ask(WithResult(Request(CCR_ROUTE_REQ, d), c.Result, c.Par, c.Terminated));
    ASSERT_TRUE(x.Present());
    if (c.DestId == -1) {
      EXPECT_TRUE(x.Dests().empty()) << c.Result;
    } else {
      ASSERT_EQ(x.Dests().size(), 1u) << c.Result << " " << c.Par;
      EXPECT_EQ(x.Dests()[0].Id, c.DestId) << c.Result << " " << c.Par;
    }
  }
  Reply missing = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_EXT_ROUTER, r + 100}));
  ASSERT_TRUE(missing.Present());
  EXPECT_TRUE(missing.Dests().empty());
}

TEST_F(CcrDestinationsTest, SwitchRouterFollowsItsActiveParameter) {
  int r = Insert("cct_switch_routers", "pactpar, defaultdest_type, defaultdest_id", "'day', 5, 999");
  Exec("insert into cct_switch_routers_records (routerid, ppar, dest_type, dest_id) values (" + S(r) +
       ", 'day', 5, 1), (" + S(r) + ", 'night', 5, 2)");
  // The lambda returns a value, so it cannot use ASSERT, which needs a void function. The {-5, -5}
  // fallback keeps an empty list from being indexed and matches none of the expected destinations.
  auto dest = [&](int router) {
    Reply a = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_SWITCH_ROUTER, router}));
    EXPECT_EQ(a.Dests().size(), 1u);
    return a.Dests().empty() ? CC_S_DEST{-5, -5} : a.Dests()[0];
  };
  EXPECT_EQ(dest(r).Id, 1);
  Exec("update cct_switch_routers set pactpar='night'");
  EXPECT_EQ(dest(r).Id, 2);
  // This scheduler is stopped, so a record that names it as its time condition does not count as
  // active.
  int sched = Insert("db_itf_schedulers", "name, started, negative", "'off', false, false");
  Exec("update cct_switch_routers_records set timecond=" + S(sched) + " where ppar='night'");
  EXPECT_EQ(dest(r).Id, 999);  // the record is not active now
  // Without an active parameter neither record is taken, not even 'day', which has no time
  // condition.
  Exec("update cct_switch_routers set pactpar=null");
  EXPECT_EQ(dest(r).Id, 999);
  // An unknown switch router is answered with {DEFAULT, 0}, where an unknown external router gives
  // no destination.
  EXPECT_TRUE(Same(dest(r + 100), CC_E_DEST_TYPE_DEFAULT, 0));
}

TEST_F(CcrDestinationsTest, EmergencyModeLetsOnlyEmergencyNumbersThrough) {
  // Both addresses belong to the same type; the id picks the mode. Id 1 lets only emergency calls
  // through, id 2 disables calls, and each has its own tone and cause in the global row.
  CC_S_DEST em{CC_E_DEST_TYPE_EMERGENCY, 1}, off{CC_E_DEST_TYPE_EMERGENCY, 2};
  // No global row: the address alone.
  Reply bare = Ask(Request(CCR_ROUTE_REQ, em));
  ASSERT_TRUE(bare.Present());
  EXPECT_TRUE(bare.Dests().empty());
  Exec(
      "insert into cct_global (id, pemnumbers, emdest_type, emdest_id, emtonesemergency, "
      "emtonesdisablecalls, "
      "emcausesemergency, emcausesdisablecalls) values (1, '112,110', 5, 77, 4, -1, 21, 34)");
  // In this test port 40 counts as internal and port 41 as external.
  Exec("insert into cct_ports (id, pars_flags_port_is_internal) values (40, 2), (41, 1)");
  auto ask = [&](CC_S_DEST d, const char* number, int port, bool complete = false) {
    KerMess* m = Request(CCR_ROUTE_REQ, d);
    Called(&m, CP_IE_CALLED_ADDRESS, number);
    if (port != -1) KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, sizeof port);
    if (complete) KerMessAddIe(&m, nullptr, CP_IE_SENDING_COMPLETE, 0);
    return Ask(m);
  };
  // 112 passes even with calls disabled and from an external port. The number goes to the
  // emergency destination and the reply is marked as an emergency.
  Reply a = ask(off, "112", 41);
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_PORT, 77));
  EXPECT_TRUE(a.Has(CP_IE_IS_EMERGENCY));
  // 11 begins both 112 and 110, so the call is not refused yet and more digits are asked for.
  a = ask(em, "11", 40);
  EXPECT_EQ(a.Mess()->Id, CCR_ROUTE_NOT_ENOUGHT_CONF);
  EXPECT_TRUE(a.Dests().empty());
  // 11 is now final and refused. The port is internal and this mode has a tone, so the caller is
  // sent to service 61 with tone 4 as its parameter instead of getting a cause.
  a = ask(em, "11", 40, true);  // sending complete: no emergency number
  EXPECT_EQ(a.Mess()->Id, CCR_ROUTE_CONF);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_SERVICE, 61));
  EXPECT_EQ(a.Int(SS_IE_PARAM), 4);
  // An external port is refused with the mode's cause; calls disabled has no tone, so internal too.
  for (auto [d, port, cause] : {std::tuple{em, 41, 21}, std::tuple{off, 40, 34}, std::tuple{off, 41, 34}}) {
    // 555 begins neither emergency number, so it is refused at once without waiting for digits.
    // Destination {PORT, -1} carries the cause.
    a = ask(d, "555", port);
    ASSERT_EQ(a.Dests().size(), 1u);
    EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_PORT, -1));
    EXPECT_EQ(a.Get<IE_S_CAUSE>(CC_IE_DEST_CAUSE).Value, cause);
    EXPECT_FALSE(a.Has(CP_IE_IS_EMERGENCY));
  }
  EXPECT_FALSE(Ask(Request(CCR_ROUTE_FW_REQ, em)).Present());
}

TEST_F(CcrDestinationsTest, VoiceMailGoesToTheBoxOfAnExistingUser) {
  Exec("insert into cct_global (id, defaultlanguageid) values (1, 1031)");
  int user = Insert("cct_users", "name", "'u'");
  // Voice mail answers route and forwarding requests alike, unlike the emergency type, which
  // leaves the forwarding request without a reply.
  for (uint16_t id : {CCR_ROUTE_REQ, CCR_ROUTE_FW_REQ}) {
    Reply a = Ask(Request(id, {CC_E_DEST_TYPE_VOICEMAIL, user}));
    ASSERT_EQ(a.Dests().size(), 1u);
    EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_SERVICE, 29));
    auto vm = a.Get<CC_S_VOICE_MAIL_INFO>(CC_IE_VOICE_MAIL_INFO);
    EXPECT_EQ(vm.UserId, user);
    // The user row names no language, so the box gets the global default.
    EXPECT_EQ(vm.LanguageId, 1031);
  }
  // For an unknown user the mailbox field must be missing too, not just the service destination.
  Reply a = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_VOICEMAIL, user + 100}));
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_DEFAULT, 0));
  EXPECT_FALSE(a.Has(CC_IE_VOICE_MAIL_INFO));
}

TEST_F(CcrDestinationsTest, AutoClipRoutesTheCallerToTheRecordedParty) {
  // With these prefixes the recorded 00992765432 reads as 00, country 99, area 2, then 765432. A
  // national call writes the same number as 0, 2, 765432, so 02765432 has to find it.
  Exec(
      "insert into cct_global (id, internationalprefix0, internationalnumber, nationalprefix0, "
      "nationalnumber, "
      "flags_local_possible, flags_normalize_clips) values (1, '00', '99', '0', '2', true, true)");
  // Strategy 0 returns every matching record, strategy 1 only the one with the highest IndexUse.
  // Only the second router has an address destination, which its records without a user need.
  int all = Insert("cct_ac_routers", "strategy, defaultdest_type, defaultdest_id", "0, 5, 999");
  int seq =
      Insert("cct_ac_routers", "strategy, addressdest_type, addressdest_id, defaultdest_type, defaultdest_id",
             "1, 5, 88, 5, 999");
  std::string cols =
      "acrouterid, validtill, timeout, scheme, pinfo, indexuse, userid, cpn_attr_scheme, cpn_pinfo";
  // The first router's records name users 4 and 6. The second router's have userid -1 and a number
  // in cpn_pinfo instead, so the call must go to the address destination with that number as the
  // called one. A validtill of 0 does not make a record expire.
  Exec("insert into cct_ac_router_records (" + cols + ") values (" + S(all) +
       ", 0, 0, 0, '00992765432', 0, 4, 0, null), (" + S(all) +
       ", 0, 0, 0, '00992765432', 0, 6, 0, null), (" + S(seq) +
       ", 0, 0, 0, '00992765432', 0, -1, 0, '201'), (" + S(seq) +
       ", 0, 0, 0, '00992765432', 1, -1, 0, '202')");
  auto ask = [&](int router, const char* calling) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_AUTOCLIP, router});
    Called(&m, CP_IE_CALLING_ADDRESS, calling, CP_E_NUMBER_TYPE_NATIONAL);
    return Ask(m);
  };
  // The matches arrive in a field of their own that can occur several times, not in the list
  // Dests() reads. The entries are copied out, so the result does not point into the message.
  auto acDests = [](const Reply& a) {
    std::vector<IE_S_DEST_ID_AC> out;
    for (void* f = KerMessFindIe(a.Mess(), CC_IE_DESTINATION_ID_AC); f;
         f = KerMessFindNextIe(a.Mess(), f, CC_IE_DESTINATION_ID_AC))
      out.push_back(*static_cast<IE_S_DEST_ID_AC*>(f));
    return out;
  };
  Reply a = ask(all, "02765432");  // the national form of the recorded number
  auto d = acDests(a);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(Same(d[0].Dest, CC_E_DEST_TYPE_USER, 4));
  EXPECT_TRUE(Same(d[1].Dest, CC_E_DEST_TYPE_USER, 6));
  EXPECT_TRUE(a.Dests().empty());
  a = ask(seq, "02765432");
  d = acDests(a);
  ASSERT_EQ(d.size(), 1u);  // the highest IndexUse
  // The chosen record has no user, so the destination is the router's address destination, and the
  // record's 202 replaces the called number.
  EXPECT_TRUE(Same(d[0].Dest, CC_E_DEST_TYPE_PORT, 88));
  EXPECT_EQ(a.Address(CP_IE_CALLED_ADDRESS), "202");
  a = ask(all, "02111");
  EXPECT_TRUE(acDests(a).empty());
  // The default comes back as an ordinary destination; the AutoCLIP field is used only for
  // recorded parties.
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_EQ(a.Dests()[0].Id, 999);
  // An unknown AutoCLIP router is answered with DISABLED, not with the {DEFAULT, 0} that unknown
  // switch routers get.
  a = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_AUTOCLIP, seq + 100}));
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_DISABLED, 0));
}

}  // namespace

namespace {

using namespace ccrtest;

// Route asks for a group, with a calling address unless calling is null, and Vip takes the VIP
// field out of the reply. The tests use them to check which list of VIP rows a group uses and
// which row the caller matches.
class CcrAcdGroupTest : public CcrProbeTest {
 protected:
  static CC_S_IE_ACD_VIP Vip(const Reply& a) { return a.Get<CC_S_IE_ACD_VIP>(CC_IE_ACD_VIP); }
  Reply Route(int group, const char* calling) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_ACD_GROUP, group});
    if (calling) AddAddress(&m, CP_IE_CALLING_ADDRESS, calling);
    return Ask(m);
  }
};

TEST_F(CcrAcdGroupTest, TheAnswerCarriesTheGroupsSettingsAndTheCallersVipLevel) {
  Exec(
      "insert into cct_global (id, internationalprefix0, internationalnumber, nationalprefix0, "
      "nationalnumber, "
      "flags_local_possible, flags_normalize_clips) values (1, '00', '99', '0', '2', true, true)");
  // This group only serves as the holder of VIP rows; g points to it through its vips column.
  int list = Insert("cct_acd_groups", "name", "'vip list'");
  int g = Insert(
      "cct_acd_groups",
      "name, vips, flags_use_clip, forceclip_attr_scheme, forceclip_pinfo, flags_aoc_order_num, aocordernum",
      "'g', " + S(list) + ", true, 0, '555', true, 42");
  // The second row belongs to the next id. It must not reach the reply for g, which is why
  // Tones[0] is expected to stay -1. The type column is the index into Tones.
  Exec("insert into cct_object_alerts (dest_type, dest_id, type, tone) values (35, " + S(g) +
       ", 1, 9), (35, " + S(g + 1) + ", 0, 3)");
  // Rows by Priority: 1 (phone book 100, Time 30), 2 (phone book 200, Time 60), 3 (no phone book).
  Exec("insert into cct_acd_vips (acdgroupid, priority, phonebook, time) values (" + S(list) +
       ", 2, 200, 60), (" + S(list) + ", 1, 100, 30), (" + S(list) + ", 3, -1, 90), (" + S(g) +
       ", 9, 200, 5)");
  // 201 is in phone book 200, which the second row names. 202 is in phone book 300, which no row
  // names, so it counts as unlisted.
  Exec(
      "insert into data_telnums (parenttabid, contact_scheme, contact_pinfo) values (200, 0, '201'), (300, "
      "0, '202')");
  Reply a = Route(g, "201");
  ASSERT_TRUE(a.Present());
  EXPECT_TRUE(a.Dests().empty());
  auto fw = a.Get<IE_S_FORWARDING_INFO>(CP_IE_FORWARDING_INFO);
  EXPECT_EQ(fw.ActivatedTypes, 4);
  EXPECT_EQ(fw.FNRTout, -1);
  EXPECT_EQ(a.Address(CC_IE_DISPLAY_CLIP), "555");  // USE_CLIP without IS_FORCE_CLIP
  // The forced number is only for display; the reply does not change the calling address.
  EXPECT_FALSE(a.Has(CP_IE_CALLING_ADDRESS));
  EXPECT_EQ(a.Int(AOC_IE_ORDER_NUM), 42);
  auto tones = a.Get<IE_S_CC_ALERT_TONES>(CC_IE_ALERT_TONES);
  EXPECT_EQ(tones.Tones[0], -1);
  EXPECT_EQ(tones.Tones[1], 9);
  EXPECT_EQ(tones.Tones[2], -1);
  // The list of the group Vips names: the second row matches, the first row's Time is the wait.
  EXPECT_EQ(Vip(a).Priority, 2);
  EXPECT_EQ(Vip(a).TimeToNext, 30);
  // Not in any phone book: the last row's Time; no calling address: both unset.
  a = Route(g, "202");
  EXPECT_EQ(Vip(a).Priority, -1);
  EXPECT_EQ(Vip(a).TimeToNext, 90);
  a = Route(g, nullptr);
  EXPECT_EQ(Vip(a).Priority, -1);
  EXPECT_EQ(Vip(a).TimeToNext, -1);
  // The first row matching leaves TimeToNext unset.
  Exec("update cct_acd_vips set phonebook=200 where priority=1");
  a = Route(g, "201");
  EXPECT_EQ(Vip(a).Priority, 1);
  EXPECT_EQ(Vip(a).TimeToNext, -1);
  // A group without alert rows gets no tones field; a missing group {DEFAULT, 0}.
  EXPECT_FALSE(Route(list, "201").Has(CC_IE_ALERT_TONES));
  a = Route(g + 100, "201");
  ASSERT_EQ(a.Dests().size(), 1u);
  EXPECT_TRUE(Same(a.Dests()[0], CC_E_DEST_TYPE_DEFAULT, 0));
}

TEST_F(CcrAcdGroupTest, VipReferencesThatLoopEndAfterNineSteps) {
  // a has to exist before b can name its id, so the loop is closed afterwards by the update.
  int a = Insert("cct_acd_groups", "name", "'a'");
  int b = Insert("cct_acd_groups", "name, vips", "'b', " + S(a));
  Exec("update cct_acd_groups set vips=" + S(b) + " where id=" + S(a));
  Exec("insert into cct_acd_vips (acdgroupid, priority, phonebook, time) values (" + S(a) +
       ", 1, -1, 11), (" + S(b) + ", 1, -1, 22)");
  // From b: nine steps alternate a, b, ... and end on a.
  EXPECT_EQ(Vip(Route(b, "201")).TimeToNext, 11);
  // The same lookup is called directly, starting from a. Nine is odd, so the walk ends on the
  // other group of the pair, b.
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* g = Key<CCT_S_ACD_GROUP>(itf, CCT_ACD_GROUPS, a);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(CcDbAcdVipGroup(itf, g)->Id, b);
  }));
}

}  // namespace
