// Port destinations on the test cluster: what the incoming-call check and routing out through a
// port add beyond properties and destination (audio profile, messages, held parties, names).
#include "zrlib/call/ccr/tests/CcrProbeFixture.h"

namespace {

using ccrtest::Reply;
using ccrtest::Same;

class CcrPortTest : public ccrtest::CcrProbeTest {
 protected:
  // Enters the port as logged in at the node the serving worker belongs to. The node id can only
  // be asked with a DbItf in hand, hence the detour through Run.
  void Login(int port) {
    int node = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) { node = ApiDbItfNodeId(itf); }));
    Exec("insert into cct_port_infos (id, nodeid) values (" + S(port) + ", " + S(node) + ")");
  }
};

TEST_F(CcrPortTest, TheCheckGivesTheTerminalTypesAudioProfileOr100) {
  Login(40);
  Exec("insert into cct_ports (id) values (40)");
  int phone = Insert("cct_term_types", "descr, pars_audioprofile", "'phone', 30");
  int unset = Insert("cct_term_types", "descr", "'plain'");
  // Only the terminal type changes between the cases; with -1 the field is left out.
  auto check = [&](int termType) {
    KerMess* m = Request(CCR_PORT_IN_CALL_CHECK_REQ, {CC_E_DEST_TYPE_PORT, 40});
    AddAddress(&m, CP_IE_CALLING_ADDRESS, "777");
    if (termType != -1) KerMessAddIe(&m, &termType, CP_IE_TERM_TYPE, sizeof termType);
    return Ask(m);
  };
  // The 100 appears only when a terminal type was sent, whether its row has no profile or does not
  // exist. Without a type the answer has no profile field, and Int gives its -99 for that.
  struct Case {
    const char* name;
    int termType;
    int profile;
  } cases[] = {{"its profile", phone, 30},
               {"unset", unset, 100},
               {"no such row", unset + 50, 100},
               {"none asked", -1, -99}};
  for (const Case& c : cases) {
    Reply a = check(c.termType);
    ASSERT_EQ(a.Mess() ? a.Mess()->Id : -1, CCR_PORT_IN_CALL_ACCEPT_CONF) << c.name;
    EXPECT_EQ(a.Int(CC_IE_AUDIO_PROFILE), c.profile) << c.name;
  }
}

TEST_F(CcrPortTest, AMessageToAPortTakesTheMessageInRouterAndNoCallProperties) {
  Login(41);
  // Both routers are of type 8: 21 is set for messages and 22 for calls. The two requests below
  // differ only in the message mark, so a mix-up of the columns shows in the id.
  int props = Props("msgindest_type, msgindest_id, indest_type, indest_id", "8, 21, 8, 22");
  Exec("insert into cct_ports (id, propertiesid) values (41, " + S(props) + ")");
  KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_PORT, 41});
  KerMessAddIe(&m, nullptr, CC_IE_IS_MSG, 0);
  Reply msg = Ask(m);
  ASSERT_EQ(msg.Dests().size(), 1u);
  EXPECT_TRUE(Same(msg.Dests()[0], CC_E_DEST_TYPE_ROUTER, 21));
  EXPECT_FALSE(msg.Has(CC_IE_PROPERTIES));
  Reply call = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_PORT, 41}));
  ASSERT_EQ(call.Dests().size(), 1u);
  EXPECT_TRUE(Same(call.Dests()[0], CC_E_DEST_TYPE_ROUTER, 22));
  EXPECT_TRUE(call.Has(CC_IE_PROPERTIES));
}

TEST_F(CcrPortTest, AHeldPartyIsSentAndShownWithThePortsPrefixAndAStationNameIsInserted) {
  Login(42);
  // The prefix '0' is put before the number for one of the two address fields only:
  // CALLING_ADDRESS stays "301234" and PS_CALLING_ADDRESS becomes "0301234".
  int prefix = Insert("cct_prefixes", "name, prefix", "'out', '0'");
  Exec("insert into cct_ports (id, pars_outclipprefixid, pars_flags_insert_station_name) values (42, " +
       S(prefix) + ", 2)");
  static int desk;
  desk = Insert("cct_stations", "name", "'Desk 9'");
  KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_PORT, 42});
  AddAddress(&m, CP_IE_CALLING_ADDRESS, "100");
  // The caller's own station is 5000 and the number is 100, while the held party has the desk
  // station and another number. So the answer shows whose data was taken.
  AddCaller(&m, -1, 5000);
  // The field is packed without gaps: a 4-byte valid mark, the party's IE_S_DEST_INFO, the address
  // attributes, then the number as text. The 7 bytes copied last are six digits and the closing
  // zero.
  uint8_t buf[4 + sizeof(IE_S_DEST_INFO) + sizeof(CP_CALL_ADDRESS_ATTR) + 8] = {};
  int32_t valid = 1;
  memcpy(buf, &valid, 4);
  IE_S_DEST_INFO d{};
  d.Station = desk;
  memcpy(buf + 4, &d, sizeof d);
  CP_CALL_ADDRESS_ATTR attr{CP_E_SCHEME_PHONE_NUMBER, CP_E_NUMBER_TYPE_NATIONAL, 0, 0, 0};
  memcpy(buf + 4 + sizeof d, &attr, sizeof attr);
  memcpy(buf + 4 + sizeof d + sizeof attr, "301234", 7);
  KerMessAddIe(&m, buf, CC_IE_HOLD_ADDRESS_INFO, sizeof buf);
  Reply a = Ask(m);
  EXPECT_EQ(a.Address(CP_IE_CALLING_ADDRESS), "301234");
  EXPECT_EQ(a.Address(CP_IE_PS_CALLING_ADDRESS), "0301234");
  EXPECT_EQ(a.Text(CP_IE_CALLING_NAME), "Desk 9");
  // An empty list must end the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(a.Dests().empty());
  EXPECT_TRUE(Same(a.Dests().back(), CC_E_DEST_TYPE_ORIGIN, 0));
}

TEST_F(CcrPortTest, ACallOutThroughAPortWithAnAutoClipRouterCarriesTheRecordToStore) {
  Exec("insert into cct_global (id, nationalprefix0, nationalnumber) values (1, '0', '30')");
  Login(44);
  Login(45);
  Exec("insert into cct_ports (id, pars_acrvoice) values (44, 7)");
  // Ports 44 and 45 have the same router 7 and differ in pars_flags_port_is_internal, which is
  // what turns the number type from internal to national below. Port 46 has no router.
  Exec(
      "insert into cct_ports (id, pars_acrvoice, pars_flags_port_is_internal) values (45, 7, 1), (46, null, "
      "1)");
  auto route = [&](int port) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_PORT, port});
    AddAddress(&m, CP_IE_CALLED_ADDRESS, "0301234");
    AddAddress(&m, CP_IE_CALLING_ADDRESS, "201");
    return Ask(m);
  };
  Reply internal = route(44);
  ASSERT_TRUE(internal.Has(CC_IE_AC_PROPERTIES));
  auto ac = internal.Get<CC_IE_S_AC_PROPERTIES>(CC_IE_AC_PROPERTIES);
  EXPECT_EQ(ac.IsMsg, 0);
  EXPECT_EQ(ac.IdACRouter, 7u);
  EXPECT_EQ(ac.Port, 44);
  EXPECT_EQ(ac.UserId, -1);
  EXPECT_EQ(ac.Unanswered, 0);
  // The record swaps the roles of the call going out: Clip holds the number that was called and
  // Cpn the one that called, as the far end would show up when calling back.
  EXPECT_EQ(ac.Clip.Attr.Type, CP_E_NUMBER_TYPE_INTERNAL);
  EXPECT_STREQ(ac.Clip.Info, "0301234");
  EXPECT_STREQ(ac.Cpn.Info, "201");
  // On an external port the number is normalised; without a router there is no record.
  ac = route(45).Get<CC_IE_S_AC_PROPERTIES>(CC_IE_AC_PROPERTIES);
  EXPECT_EQ(ac.Clip.Attr.Type, CP_E_NUMBER_TYPE_NATIONAL);
  EXPECT_FALSE(route(46).Has(CC_IE_AC_PROPERTIES));
}

}  // namespace
