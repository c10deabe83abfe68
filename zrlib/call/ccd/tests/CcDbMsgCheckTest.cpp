// The incoming short-message check through the "CCD" module: requests from a probe object, one
// answer each, read back field by field.
#include <cstring>
#include <optional>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// Sends one request per Check call to the database interface and compares the answer with rows the
// test has just inserted. The id fields use -1 and Calling uses nullptr for "leave this element
// out", so a case sets only the fields it is about. Check turns a Request into a message, sends it
// from the probe's handle and unpacks the next CCD message into an Answer. The optionals there
// keep "element missing" apart from any value. Rows must be in place before Check is called, and
// the probe and its cursor are shared by all checks of one test.
struct Request {
  int32_t User = -1, Station = -1, Port = -1, Terminal = -1;
  const char* Calling = nullptr;
};

struct Answer {
  // Stays 0 when the probe yields no message, so a missing answer fails the Id comparison in the
  // table tests.
  uint16_t Id = 0;
  std::optional<int32_t> User, Station, Reference, Cr;
  std::optional<std::string> Calling;
  std::optional<MS_IE_S_PROPERTIES> Props;
};

class CcDbMsgCheckTest : public CcdPgTest {
 protected:
  std::string S(int v) { return std::to_string(v); }
  strmtest::MessProbe* probe_ = nullptr;
  // Read position in the probe's messages. It is kept across Check calls so that a later check
  // reads on from the earlier answer and does not start over.
  size_t cursor_ = 0;

  void SetUp() override {
    CcdPgTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here.
    // probe_ then stays null, which the delete in TearDown accepts.
    if (IsSkipped()) return;
    probe_ = new strmtest::MessProbe();
    probe_->Create("MsgCheckProbe");
  }
  void TearDown() override {
    // The base goes first, so the probe still exists while the fixture shuts down.
    CcdPgTest::TearDown();
    delete probe_;
  }
  // Gives nullopt for an absent element, so a test can tell "not sent" from a zero or -1. The
  // bytes are copied because the element is only known as a void pointer.
  static std::optional<int32_t> Int(KerMess* m, int32_t id) {
    void* f = KerMessFindIe(m, id);
    if (!f) return std::nullopt;
    int32_t v;
    memcpy(&v, f, sizeof v);
    return v;
  }
  // Sends one request and waits for its answer. Reference and Cr are fixed at 77 and 1234 so the
  // tests can see them echoed. The add calls receive &m and may replace the pointer, so no copy of
  // m should be kept between them.
  Answer Check(const Request& r) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_IN_MSG_CHECK_REQ, 512);
    int32_t reference = 77, cr = 1234;
    KerMessAddIe(&m, &reference, IE_REFERENCE, sizeof reference);
    KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
    if (r.User != -1) KerMessAddIe(&m, &r.User, CC_IE_USER_ID, sizeof r.User);
    if (r.Station != -1) KerMessAddIe(&m, &r.Station, CC_IE_STATION_ID, sizeof r.Station);
    if (r.Port != -1) KerMessAddIe(&m, &r.Port, IE_PS_VIRT_ADDR, sizeof r.Port);
    if (r.Terminal != -1) {
      // Only the leading four bytes carry the terminal number; the rest of the structure goes out
      // as zeros.
      IE_S_TERMINAL t{};
      memcpy(&t, &r.Terminal, sizeof r.Terminal);
      KerMessAddIe(&m, &t, CP_IE_TERMINAL, sizeof t);
    }
    if (r.Calling) {
      CP_S_CALL_ADDRESS a{};
      CcCallAddressAppendDigits(&a, r.Calling);
      CcCallAddressAppend(&m, &a, CP_IE_CALLING_ADDRESS);
    }
    KerMessSendFrom(m, itfHandle_, probe_->handle);
    Answer out;
    KerMess* a = probe_->Next(KER_MESS_GROUP_CCD, &cursor_);
    if (!a) return out;
    out.Id = a->Id;
    out.User = Int(a, CC_IE_USER_ID);
    out.Station = Int(a, CC_IE_STATION_ID);
    out.Reference = Int(a, IE_REFERENCE);
    out.Cr = Int(a, CP_IE_CR);
    // Left uninitialised on purpose of the condition below: it is read only if the call reports an
    // address.
    CP_S_CALL_ADDRESS calling;
    if (CcMessReadCallAddress(a, CP_IE_CALLING_ADDRESS, &calling)) out.Calling = calling.Info;
    if (auto* p = CcIeFindRecord(a, MS_IE_PROPERTIES, sizeof(MS_IE_S_PROPERTIES))) {
      MS_IE_S_PROPERTIES v;
      memcpy(&v, p, sizeof v);
      out.Props = v;
    }
    return out;
  }
};

TEST_F(CcDbMsgCheckTest, ASenderNamedByIdIsAcceptedOnlyWithAUserRow) {
  // Four rows cover the outcomes: a user with a number, a user without one, a station tied to the
  // first user and a station tied to nobody. The id 9999 is used for a row that was not inserted.
  int numbered = Insert("cct_users", "name, internalnumber", "'a', '201'");
  int plain = Insert("cct_users", "name", "'b'");
  int station = Insert("cct_stations", "name, userid", "'s', " + S(numbered));
  int orphan = Insert("cct_stations", "name", "'o'");
  struct Case {
    const char* name;
    Request request;
    bool accepted;
    std::optional<int32_t> user, station;
    std::optional<std::string> calling;
  } cases[] = {
      {"user with a number", {numbered}, true, numbered, std::nullopt, "201"},
      {"user without a number", {plain}, true, plain, std::nullopt, std::nullopt},
      {"unknown user", {9999}, false, std::nullopt, std::nullopt, std::nullopt},
      {"station of a user", {-1, station}, true, numbered, station, "201"},
      {"station without a user", {-1, orphan}, false, std::nullopt, std::nullopt, std::nullopt},
      {"unknown station", {-1, 9999}, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Check(c.request);
    // A wrong Id ends the whole test here, since the remaining fields would mean little. Reference
    // and Cr are expected in a denial too, while properties come only with an acceptance.
    ASSERT_EQ(a.Id, c.accepted ? CCD_IN_MSG_ACCEPT_CONF : CCD_IN_MSG_DENY_CONF);
    EXPECT_EQ(a.Reference, 77);
    EXPECT_EQ(a.Cr, 1234);
    EXPECT_EQ(a.User, c.user);
    EXPECT_EQ(a.Station, c.station);
    EXPECT_EQ(a.Calling, c.calling);
    EXPECT_EQ(a.Props.has_value(), c.accepted);
  }
}

TEST_F(CcDbMsgCheckTest, WithoutMessagePropertiesAnywhereTheDefaultsAreAnswered) {
  int user = Insert("cct_users", "name", "'u'");
  Answer a = Check({user});
  ASSERT_TRUE(a.Props);
  // These values come from no row: the user has no propertiesid, group or station.
  EXPECT_EQ(a.Props->RepeatEnabled, 1);
  EXPECT_EQ(a.Props->Identify, 1);
  EXPECT_EQ(a.Props->RepeatTimeout, 180000);
  EXPECT_EQ(a.Props->RepeatTryCount, 200);
  EXPECT_EQ(a.Props->MaxMessages, 0);
  EXPECT_EQ(a.Props->DefaultUserId, 0);
  EXPECT_EQ(a.Props->OutDest.Type, CC_E_DEST_TYPE_DISABLED);
  // The user's own properties win over the defaults.
  int props = Props("msgrepeattimeout, msgrepeattrycount, msgoutdest_type, msgoutdest_id, flags_msg_repeat",
                    "2000, 2, 8, 5, 1");
  // Changed between two checks, so the second answer must reflect the row as it is now. Column
  // flags_msg_repeat is 1 here and turns RepeatEnabled from 1 to 0: in the column 1 means no, in
  // the answer it means yes.
  Exec("update cct_users set propertiesid=" + S(props) + " where id=" + S(user));
  a = Check({user});
  ASSERT_TRUE(a.Props);
  EXPECT_EQ(a.Props->RepeatEnabled, 0);
  EXPECT_EQ(a.Props->RepeatTimeout, 2000);
  EXPECT_EQ(a.Props->RepeatTryCount, 2);
  EXPECT_EQ(a.Props->OutDest.Type, CC_E_DEST_TYPE_ROUTER);
  EXPECT_EQ(a.Props->OutDest.Id, 5);
}

// Terminal 3 on port 40 leads to the station and its user. Terminal 9 finds no station, so the
// port's own flag decides: unset on port 40 lets the sender in, 1 on port 41 refuses it. Ports 50
// and 100007 both have an info row but no port row, and only the high id is accepted; 100008 has
// neither row and is denied.
TEST_F(CcDbMsgCheckTest, APortSenderNeedsAKnownPortAndAStationUnlessThePortAllowsNone) {
  int user = Insert("cct_users", "name", "'u'");
  int station =
      Insert("cct_stations", "name, userid, contact_scheme, contact_pinfo, owner_portid, owner_terminalid",
             "'s', " + S(user) + ", 0, '201', 40, 3");
  int props = Props("msgrepeattimeout", "5000");
  Exec("insert into cct_ports (id, propertiesid) values (40, " + S(props) + ")");
  Exec("insert into cct_ports (id, pars_flags_call_enable_no_station) values (41, 1)");
  // The info rows must carry this node's id, which can only be asked through an interface inside
  // Run. The assertion keeps -1 from reaching the inserts.
  int node = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) { node = ApiDbItfNodeId(itf); }));
  Exec("insert into cct_port_infos (id, nodeid) values (100007, " + S(node) + "), (50, " + S(node) + ")");
  struct Case {
    const char* name;
    Request request;
    bool accepted;
    std::optional<int32_t> user, station;
  } cases[] = {
      {"the terminal's station", {-1, -1, 40, 3, "555"}, true, user, station},
      {"no station, port allows it", {-1, -1, 40, 9, "555"}, true, std::nullopt, std::nullopt},
      {"no station, port forbids it", {-1, -1, 41, 9, "555"}, false, std::nullopt, std::nullopt},
      {"logged-in port without a row", {-1, -1, 50, -1, "555"}, false, std::nullopt, std::nullopt},
      {"created port without a row", {-1, -1, 100007, -1, "555"}, true, std::nullopt, std::nullopt},
      {"created port not logged in", {-1, -1, 100008, -1, "555"}, false, std::nullopt, std::nullopt},
      {"no port at all", {}, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Check(c.request);
    ASSERT_EQ(a.Id, c.accepted ? CCD_IN_MSG_ACCEPT_CONF : CCD_IN_MSG_DENY_CONF);
    EXPECT_EQ(a.Reference, 77);
    EXPECT_EQ(a.User, c.user);
    EXPECT_EQ(a.Station, c.station);
  }
  // The station's port lends its properties; the station's own number replaces the delivered one.
  Answer a = Check({-1, -1, 40, 3, "555"});
  // Neither the user nor the station has properties here, so 5000 can only come from port 40. The
  // request delivered 555 and the station's contact is 201.
  ASSERT_TRUE(a.Props);
  EXPECT_EQ(a.Props->RepeatTimeout, 5000);
  EXPECT_EQ(a.Calling, "201");
}

}  // namespace
