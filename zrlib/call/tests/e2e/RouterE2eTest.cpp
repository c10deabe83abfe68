// Routers through the whole server: fixture-router.sql adds a complex router behind the numbers
// "5...", three addresses without a user on port 1 (00789, 56789, 0301234) and an AutoCLIP router
// behind port 780; the tests switch the calls-disabled mode on and off in CCT_GLOBAL. Station 200
// (or the outside party 0301234) calls, one sipp station takes the call where routing sends it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;

class RouterE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();

  void SetUp() override {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
    ASSERT_TRUE(s.ok()) << s.error();
    static bool loaded = false;
    if (!loaded) {
      // The stations 202-204 and their users come with the group destinations' rows.
      if (s.Sql("select count(*) from CCT_USERS where Name='U204'") == "0")
        s.Sql(e2e::Fixture("fixture-ring.sql"));
      const std::string out = s.Sql(e2e::Fixture("fixture-router.sql"));
      ASSERT_EQ("1", s.Sql("select count(*) from CCT_AC_ROUTERS where Name='e2e ac'")) << out;
      loaded = true;
    }
    // Port 1 is back (RingE2eTest's fixture brings it back after CallE2e removed it) and logged in.
    ASSERT_TRUE(Eventually([&] { return s.Sql("select LoginFlags from CCT_PORT_INFOS where Id=1") == "4"; }));
  }

  // Statements run when the test ends however it ends, so a failed test leaves no mode behind.
  struct Undo {
    const E2eServer& s;
    std::vector<std::string> statements;
    ~Undo() {
      for (auto it = statements.rbegin(); it != statements.rend(); ++it) s.Sql(*it);
    }
  };

  // The station registers from its one port and takes one call with scenario while caller (a digest
  // user on port 1) dials number with callerScenario. Both sipp runs must pass.
  void Call(const std::string& number, const std::string& station,
            const std::string& scenario = "uas-answer.xml", const std::string& caller = "200",
            const std::string& callerScenario = "uac-answered.xml", int callerPort = 0) {
    const int port = e2e::PortOf(station);
    ASSERT_EQ(0, s.Sipp("register.xml", station, station, 30, port)) << station << s.LastSipp();
    int rc = -1;
    std::thread runner([&] { rc = s.Sipp(scenario, station, station, 60, port); });
    EXPECT_TRUE(Eventually([&] { return e2e::Listening(port); }));
    EXPECT_EQ(0, s.Sipp(callerScenario, number, caller, 60, callerPort)) << number << s.LastSipp();
    runner.join();
    EXPECT_EQ(0, rc) << "station " << station << " did not take the call to " << number << ":\n"
                     << e2e::Sh("grep -v -e '^ ' -e '^--' " +
                                e2e::Quote(s.Dir() + "/sipp-" + scenario + "-" + station + "-" +
                                           std::to_string(port) + ".out") +
                                " | head -n 8 2>&1");
  }
  // The request line of the INVITE the station's last run received.
  std::string InviteTo(const std::string& station, const std::string& scenario = "uas-answer.xml") {
    for (const e2e::SippMessage& m :
         e2e::SippMessages(s.SippLog(scenario, station, e2e::PortOf(station)) + ".msg"))
      if (m.First.rfind("INVITE ", 0) == 0) return m.First;
    return "";
  }
  // KerClockNow's stamp of the database's now: 100 ns since 1601.
  static std::string NowStamp() {
    return "(extract(epoch from now()) * 10000000)::bigint + 116444736000000000";
  }
};

// The complex router's one record matches 56789 by its pattern and sends it out through port 1 as
// 00789; 57 matches no record and rings the router's default, U203; a template that cannot be read
// leaves the number as dialled, so 56789 goes out as it is.
TEST_F(RouterE2e, AComplexRouterRewritesTheCalledNumberOfTheRecordItMatches) {
  ASSERT_NO_FATAL_FAILURE(Call("56789", "00789"));
  EXPECT_NE(std::string::npos, InviteTo("00789").find("00789")) << InviteTo("00789");
  ASSERT_NO_FATAL_FAILURE(Call("57", "203"));
  ASSERT_EQ("", s.Sql("update CCT_COMPLEX_ROUTERS_RECORDS set pChangeCalledInfo='[X1-2]' where "
                      "pCmpCalledPrefix='56[2]9'"));
  ASSERT_NO_FATAL_FAILURE(Call("56789", "56789"));
  ASSERT_EQ("", s.Sql("update CCT_COMPLEX_ROUTERS_RECORDS set pChangeCalledInfo='00[P3-]' where "
                      "pCmpCalledPrefix='56[2]9'"));
}

// Row "201" made a trunk row for the test: out through port 1 with "00" in front of the number
// and its first digit removed. En bloc 2019 goes out as 00 + "01" (the prefix's digits after the
// first) + "9" (what followed the prefix): the trunk side, address 00019 on port 1, is called as
// 00019.
TEST_F(RouterE2e, ANumberRowSendsTheRewrittenNumberOutThroughATrunkPort) {
  const std::string row = s.Sql("select Id from CCT_ROUTERS_NUMBER where PrefixNum='201'");
  ASSERT_NE("", row);
  const std::string was =
      s.Sql("select Dest_Type || ', Dest_Id=' || Dest_Id from CCT_ROUTERS_NUMBER where Id=" + row);
  Undo undo{s,
            {"update CCT_ROUTERS_NUMBER set Dest_Type=" + was +
             ", pAddBegin=null, RemoveFromBegin=0 where Id=" + row}};
  ASSERT_EQ("",
            s.Sql("update CCT_ROUTERS_NUMBER set Dest_Type=5, Dest_Id=1, pAddBegin='00', RemoveFromBegin=1 "
                  "where Id=" +
                  row));
  ASSERT_NO_FATAL_FAILURE(Call("2019", "00019"));
  EXPECT_EQ(0u, InviteTo("00019").rfind("INVITE sip:00019@", 0)) << InviteTo("00019");
}

// With calls disabled an emergency number still rings EmDest (U202); any other number is refused
// at once on the external port with EmCausesDisableCalls (USER_BUSY: 486), though the mode has a
// tone, which only an internal port plays. Clearing the flag gives the routers back: 77 reaches the
// router's default, DISABLED (403), and 57 the complex router's default, U203.
TEST_F(RouterE2e, CallsDisabledLetOnlyEmergencyNumbersThrough) {
  const std::string internal =
      s.Sql("select coalesce(Pars_Flags_Port_Is_Internal, 0) from CCT_PORTS where Id=1");
  Undo undo{s,
            {"update CCT_PORTS set Pars_Flags_Port_Is_Internal=" + internal + " where Id=1",
             "update CCT_GLOBAL set Flags_Disable_Calls=false"}};
  ASSERT_EQ("", s.Sql("update CCT_PORTS set Pars_Flags_Port_Is_Internal=1 where Id=1"));
  ASSERT_EQ("", s.Sql("insert into CCT_GLOBAL (Id) select 1 where not exists (select 1 from CCT_GLOBAL)"));
  ASSERT_EQ("", s.Sql("update CCT_GLOBAL set Flags_Disable_Calls=true, pEmNumbers='112,110', EmDest_Type=3, "
                      "EmDest_Id=(select Id from CCT_USERS where Name='U202'), EmTonesDisableCalls=4, "
                      "EmCausesDisableCalls=3"));
  // Call control learns the mode from the row's change notification: the first refusal may wait.
  EXPECT_TRUE(Eventually([&] { return s.Sipp("uac-busy.xml", "555", "200", 10) == 0; })) << s.LastSipp();
  ASSERT_NO_FATAL_FAILURE(Call("112", "202"));
  EXPECT_EQ(0, s.Sipp("uac-busy.xml", "201", "200", 10)) << s.LastSipp();
  ASSERT_EQ("", s.Sql("update CCT_GLOBAL set Flags_Disable_Calls=false"));
  EXPECT_TRUE(Eventually([&] { return s.Sipp("uac-refused.xml", "77", "200", 10) == 0; })) << s.LastSipp();
  ASSERT_NO_FATAL_FAILURE(Call("57", "203"));
}

// U200's call out through port 1 (AutoCLIP router "e2e ac", LAST_ONE) leaves the record {router,
// number, U200}; the party calling back reaches port 780, whose incoming router is "e2e ac", and
// U200's station rings. Once the record's 5 s are over the call back rings the default, U204.
TEST_F(RouterE2e, AnAutoClipRecordRoutesTheCallBackUntilItExpires) {
  // Numbers are compared in their forms, which need the global row (the calls-disabled test
  // makes it too).
  ASSERT_EQ("", s.Sql("insert into CCT_GLOBAL (Id) select 1 where not exists (select 1 from CCT_GLOBAL)"));
  const std::string router = s.Sql("select Id from CCT_AC_ROUTERS where Name='e2e ac'");
  const std::string props = s.Sql("select PropertiesId from CCT_PORTS where Id=1");
  const std::string acParam = s.Sql("select coalesce(ACParam, -1) from CCT_PROPERTIES where Id=" + props);
  Undo undo{s,
            {"update CCT_PROPERTIES set ACParam=" + acParam + " where Id=" + props,
             "update CCT_PORTS set Pars_ACRVoice=null where Id=1"}};
  ASSERT_EQ("", s.Sql("update CCT_PROPERTIES set ACParam=(select Id from CCT_AC_PARAMS where Name='e2e ac') "
                      "where Id=" +
                      props));
  ASSERT_EQ("", s.Sql("update CCT_PORTS set Pars_ACRVoice=" + router + " where Id=1"));
  // The caller is U200 only when its station is the one of its SIP user (the port's terminal):
  // else no station is named, and the record keeps the calling number instead of the user.
  const std::string terminal = s.Sql(
      "select coalesce(Owner_TerminalId::text, 'null') || ', Owner_Order=' || coalesce(Owner_Order::text, "
      "'null') from CCT_STATIONS where Name='S200'");
  undo.statements.push_back("update CCT_STATIONS set Owner_TerminalId=" + terminal + " where Name='S200'");
  ASSERT_EQ("", s.Sql("update CCT_STATIONS set Owner_TerminalId=(select Id from SIP_STACK_USERS where Port=1 "
                      "and Type=0 and UserInfo='200'), Owner_Order=0 where Name='S200'"));
  ASSERT_NO_FATAL_FAILURE(Call("0301234", "0301234"));
  const std::string record =
      "select pInfo || ':' || UserId from CCT_AC_ROUTER_RECORDS where ACRouterId=" + router;
  const std::string u200 = s.Sql("select Id from CCT_USERS where Name='U200'");
  EXPECT_TRUE(Eventually([&] { return s.Sql(record) == "0301234:" + u200; })) << s.Sql(record);
  ASSERT_EQ("", s.Sql("update CCT_PORTS set Pars_ACRVoice=null where Id=1"));
  ASSERT_EQ("", s.Sql("update CCT_STATIONS set Owner_TerminalId=" + terminal + " where Name='S200'"));
  ASSERT_EQ("", s.Sql("update CCT_PROPERTIES set ACParam=" + acParam + " where Id=" + props));

  // The outside party has no station: port 1 takes such calls while the test runs.
  undo.statements.push_back("update CCT_PORTS set Pars_Flags_Call_Enable_No_Station=0 where Id=1");
  ASSERT_EQ("", s.Sql("update CCT_PORTS set Pars_Flags_Call_Enable_No_Station=2 where Id=1"));
  ASSERT_NO_FATAL_FAILURE(Call("031", "200", "uas-answer.xml", "0301234", "uac-callback.xml"));
  EXPECT_TRUE(Eventually([&] {
    return s.Sql("select count(*) from CCT_AC_ROUTER_RECORDS where ACRouterId=" + router +
                 " and ValidTill < " + NowStamp()) != "0";
  }));
  ASSERT_NO_FATAL_FAILURE(Call("031", "204", "uas-answer.xml", "0301234", "uac-callback.xml"));
}

}  // namespace
