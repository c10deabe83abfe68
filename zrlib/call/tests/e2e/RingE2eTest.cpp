// Group destinations through the whole server: fixture-ring.sql adds stations 202-204 and the router
// rows "300" (a ring group of the three), "301" (a linear bundle, 4000 ms a member) and "302" (a ring
// table [202, wait 5000, 203]); station 200 calls, sipp stations ring, answer or are cancelled.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;

// One station: its registration and its scenario on a thread, from its one local port (PortOf).
using e2e::PortOf;

struct Station {
  std::string Number, Scenario;
  int Port = 0;
  int Rc = -1;
  std::thread Runner;
};

class RingE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();

  void SetUp() override {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
    ASSERT_TRUE(s.ok()) << s.error();
    static bool loaded = false;
    if (!loaded) {
      const std::string out = s.Sql(e2e::Fixture("fixture-ring.sql"));
      ASSERT_EQ("1", s.Sql("select count(*) from CCT_RING_GROUPS where Name='e2e ring'")) << out;
      loaded = true;
    }
    // An earlier test of the binary may have taken port 1 away, and its media rows with it: it comes
    // back with port 1's media profile and an RTP range of its own on the loopback address type.
    if (s.Sql("select count(*) from PS_VIRT_ADDR where VirtAddr=1") == "0") {
      ASSERT_EQ(
          "",
          s.Sql("insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (1, 'sip1', -1, 13)"));
      ASSERT_EQ("",
                s.Sql("insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) select 1, Id from MEDIA_RTP_PROFILE "
                      "where Name='e2e' and not exists (select 1 from MEDIA_RTP_PORT where VirtAddr=1)"));
      if (s.Sql("select count(*) from MEDIA_RTP_INTERFACE where VirtAddr=1") == "0") {
        const int from = e2e::FreeRtpRange(40);
        const std::string itf =
            s.Sql("insert into MEDIA_RTP_INTERFACE (VirtAddr, UdpFrom, UdpTo, NatMethod) values (1, " +
                  std::to_string(from) + ", " + std::to_string(from + 39) + ", 0) returning Id");
        ASSERT_NE("",
                  s.Sql("insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId) select 2, " +
                        itf.substr(0, itf.find('\n')) +
                        ", Id from NET_INTERFACE_ADDR_TYPE where Name='e2e loopback' returning ObjectId"));
      }
    }
    ASSERT_TRUE(Eventually([&] { return s.Sql("select LoginFlags from CCT_PORT_INFOS where Id=1") == "4"; }));
  }

  // Registers each station and starts its scenario; then station 200 dials number with uac-call.xml.
  void CallGroup(const std::string& number, std::vector<Station>& stations,
                 const std::string& caller = "uac-call.xml") {
    for (Station& st : stations) st.Port = PortOf(st.Number);
    for (Station& st : stations)
      ASSERT_EQ(0, s.Sipp("register.xml", st.Number, st.Number, 30, st.Port)) << st.Number << s.LastSipp();
    for (Station& st : stations)
      st.Runner = std::thread([&] { st.Rc = s.Sipp(st.Scenario, st.Number, st.Number, 60, st.Port); });
    for (Station& st : stations) EXPECT_TRUE(Eventually([&] { return e2e::Listening(st.Port); }));
    EXPECT_EQ(0, s.Sipp(caller, number, "200", 60)) << s.LastSipp();
    for (Station& st : stations) {
      st.Runner.join();
      EXPECT_EQ(0, st.Rc) << "station " << st.Number << "'s " << st.Scenario << " did not pass:\n"
                          << e2e::Sh("grep -v -e '^ ' -e '^--' " + e2e::Quote(Log(st) + ".out") +
                                     " | head -n 8 2>&1");
    }
  }
  std::string Log(const Station& st) {
    return s.Dir() + "/sipp-" + st.Scenario + "-" + st.Number + "-" + std::to_string(st.Port);
  }
  // When the station's sipp received its INVITE (seconds since the epoch, from its message log), -1
  // without one.
  double InviteAt(const Station& st) {
    for (const e2e::SippMessage& m : e2e::SippMessages(Log(st) + ".msg"))
      if (!m.Sent && m.First.rfind("INVITE ", 0) == 0) return m.At;
    return -1;
  }
};

// All three stations ring; 203 answers after 2 s and 202 and 204 are cancelled.
TEST_F(RingE2e, ARingGroupRingsItsThreeStationsAndTheAnswerCancelsTheOthers) {
  std::vector<Station> st(3);
  st[0].Number = "202", st[0].Scenario = "uas-cancelled.xml";
  st[1].Number = "203", st[1].Scenario = "uas.xml";
  st[2].Number = "204", st[2].Scenario = "uas-cancelled.xml";
  const std::string before = s.Sql("select coalesce(max(Reference), 0) from AOCT_RECORDS");
  ASSERT_NO_FATAL_FAILURE(CallGroup("300", st));
  // Charging's records of the two stations that did not answer end with UNSELECTED_USER_CLEARING.
  const std::string records =
      "select string_agg(Called_PUserNum || ':' || CauseValue, ',' order by Called_PUserNum) "
      "from AOCT_RECORDS where Reference > " +
      before + " and Called_PUserNum in ('202', '204')";
  EXPECT_TRUE(Eventually([&] { return s.Sql(records) == "202:6,204:6"; }))
      << s.Sql(records) << "\n"
      << s.Sql("select * from AOCT_RECORDS where Reference > " + before);
  double first = 1e9, last = 0;
  for (const Station& x : st) {
    double at = InviteAt(x);
    ASSERT_GE(at, 0) << x.Number;
    first = std::min(first, at);
    last = std::max(last, at);
  }
  std::printf("ring group: the three INVITEs within %.0f ms\n", (last - first) * 1000);
}

// The bundle offers 202, then 203 when 202 has not answered in 4 s, then 204, which answers.
TEST_F(RingE2e, ALinearBundleHuntsItsStationsOneAfterAnother) {
  std::vector<Station> st(3);
  st[0].Number = "202", st[0].Scenario = "uas-cancelled.xml";
  st[1].Number = "203", st[1].Scenario = "uas-cancelled.xml";
  st[2].Number = "204", st[2].Scenario = "uas.xml";
  ASSERT_NO_FATAL_FAILURE(CallGroup("301", st));
  double a = InviteAt(st[0]), b = InviteAt(st[1]), c = InviteAt(st[2]);
  ASSERT_GE(a, 0);
  // The members follow one another by the bundle's 4 s; the bound is loose, since the first INVITE
  // leaves some time after the timer started (the figures are printed).
  EXPECT_GE(b - a, 3.5);
  EXPECT_GE(c - a, 7.5);
  std::printf("bundle: member 2 after %.3f s, member 3 after %.3f s\n", b - a, c - b);
}

// The ring table rings 202 at once and adds 203 after its wait; 203 answers and 202 is cancelled.
TEST_F(RingE2e, ARingTableAddsItsSecondStationAfterTheWait) {
  std::vector<Station> st(2);
  st[0].Number = "202", st[0].Scenario = "uas-cancelled.xml";
  st[1].Number = "203", st[1].Scenario = "uas.xml";
  ASSERT_NO_FATAL_FAILURE(CallGroup("302", st));
  double a = InviteAt(st[0]), b = InviteAt(st[1]);
  ASSERT_GE(a, 0);
  EXPECT_GE(b - a, 4.5);  // the table's 5 s wait, loosely (see the bundle's)
  std::printf("ring table: the second row after %.3f s\n", b - a);
}

// The one station expected answers at once; any other routing leaves the caller without an answer.
TEST_F(RingE2e, ACyclicBundleGivesFourCallsTheirStationsInTurn) {
  for (const char* expected : {"202", "203", "204", "202"}) {
    std::vector<Station> st(1);
    st[0].Number = expected, st[0].Scenario = "uas-answer.xml";
    ASSERT_NO_FATAL_FAILURE(CallGroup("303", st, "uac-answered.xml")) << expected;
  }
  EXPECT_EQ(
      "t|f|f",
      s.Sql("select string_agg(case when r.CyclicUsed then 't' else 'f' end, '|' order by r.Priority) "
            "from CCT_BUNDLES_RECORDS r join CCT_BUNDLES b on b.Id = r.BundleId where b.Name='e2e cyclic'"));
}

// The set's first record is in force while its scheduler is (not started, Negative); once Negative
// is cleared the call goes to the second record. The switch router follows its active parameter.
TEST_F(RingE2e, ASetAndASwitchRouterFollowTheirConditions) {
  struct Step {
    const char* Number;
    const char* Station;
    const char* ThenSql;
  } steps[] = {
      {"304", "202", "update DB_ITF_SCHEDULERS set Negative=false where Name='e2e day'"},
      {"304", "203", ""},
      {"305", "202", "update CCT_SWITCH_ROUTERS set pActPar='night'"},
      {"305", "203", ""},
  };
  for (const Step& step : steps) {
    std::vector<Station> st(1);
    st[0].Number = step.Station, st[0].Scenario = "uas-answer.xml";
    ASSERT_NO_FATAL_FAILURE(CallGroup(step.Number, st, "uac-answered.xml"))
        << step.Number << " " << step.Station;
    if (*step.ThenSql) {
      ASSERT_EQ("", s.Sql(step.ThenSql));
    }
  }
}

}  // namespace
