// Calls through the whole server from outside: sipp stations register at QovPro's SIP port, dial,
// and the rows and traces show where the call went. One server for the binary's tests, which run in
// the order written (a later one builds on the stations an earlier one registered).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;

class CallE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();
  void SetUp() override {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
    ASSERT_TRUE(s.ok()) << s.error();
  }
  std::string UserId(const std::string& name) {
    return s.Sql("select Id from CCT_USERS where Name='" + name + "'");
  }
  // A further SIP port on its own free loopback UDP port, bound like port 1, with port 1's media
  // profile (the switch must know a port before SIP-Ps can configure it). Its removal (the
  // PS_VIRT_ADDR row) takes the media rows along and leaves the SIP and bind rows for a re-add.
  void AddPort(int vaddr, bool first) {
    const std::string v = std::to_string(vaddr);
    ASSERT_EQ("", s.Sql("insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (" + v +
                        ", 'sip" + v + "', -1, 13)"));
    ASSERT_EQ("", s.Sql("insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) select " + v +
                        ", ProfileId from MEDIA_RTP_PORT where VirtAddr=1"));
    if (!first) return;
    ASSERT_EQ("", s.Sql("insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId) select 1114112, " +
                        v + ", Id from NET_INTERFACE_ADDR_TYPE where Name='e2e loopback'"));
    ASSERT_EQ("", s.Sql("insert into SIP_STACK_CFG (Port, Udp_Port, Tcp_Enable) values (" + v + ", " +
                        std::to_string(e2e::ListenPort()) + ", false)"));
  }
  // U201's station: one local port for the binary (the one every test file registers 201 from), so
  // each registration refreshes the same contact.
  static int StationPort() { return e2e::PortOf("201"); }
  // Registers station 201 and runs its scenario on a thread; the caller's scenario then runs here.
  // The media ports are free ones unless given.
  void CallStation(const std::string& stationScenario, const std::string& callerScenario,
                   const std::string& number, int stationMedia = 0, int callerMedia = 0) {
    ASSERT_EQ(0, s.Sipp("register.xml", "201", "201", 30, StationPort())) << s.LastSipp();
    int stationRc = -1;
    std::thread station(
        [&] { stationRc = s.Sipp(stationScenario, "201", "201", 60, StationPort(), stationMedia); });
    EXPECT_TRUE(Eventually([&] { return e2e::Listening(StationPort()); }));
    callerPort_ = e2e::FreePort();
    EXPECT_EQ(0, s.Sipp(callerScenario, number, "200", 60, callerPort_, callerMedia)) << s.LastSipp();
    station.join();
    EXPECT_EQ(0, stationRc) << "the station's " << stationScenario << " did not pass";
  }
  int callerPort_ = 0;  // the last CallStation's caller
  // How many times the caller of the last CallStation received the 200 of its INVITE (CSeq 2).
  int Invite200s(const std::string& scenario, const std::string& number) {
    int n = 0;
    for (const e2e::SippMessage& m : e2e::SippMessages(s.SippLog(scenario, number, callerPort_) + ".msg"))
      n += !m.Sent && m.First.rfind("SIP/2.0 200", 0) == 0 && e2e::Header(m.Text, "CSeq") == " 2 INVITE";
    return n;
  }
  // When a sipp log's first 200 to an INVITE was sent (or received), 0 without one.
  static double First200At(const std::string& log, bool sent) {
    for (const e2e::SippMessage& m : e2e::SippMessages(log))
      if (m.Sent == sent && m.First.rfind("SIP/2.0 200", 0) == 0 &&
          e2e::Header(m.Text, "CSeq").find("INVITE") != std::string::npos)
        return m.At;
    return 0;
  }
  std::string PortInfo(int vaddr) {
    return s.Sql("select Id || '|' || LoginFlags from CCT_PORT_INFOS where Id=" + std::to_string(vaddr));
  }
};

// The first start makes the schema while the threads come up: nothing may query a table before it.
TEST_F(CallE2e, AFirstStartQueriesNoTableBeforeItExists) {
  EXPECT_EQ("", e2e::Sh("grep -m 3 'does not exist' " + e2e::Quote(s.Dir() + "/console.log")));
}

TEST_F(CallE2e, StationsRegisterAndTheLoggedInPortHasOneRowWithItsLoginFlags) {
  for (const char* user : {"200", "201"})
    EXPECT_EQ(0, s.Sipp("register.xml", user, user, 30, e2e::PortOf(user))) << user << s.LastSipp();
  EXPECT_EQ("200|201",
            s.Sql("select string_agg(u.UserInfo, '|' order by u.UserInfo) from SIP_STACK_REGISTRAR r "
                  "join SIP_STACK_USERS u on u.Id = r.UserId where r.ValidTo > now() at time zone 'UTC'"));
  // A SIP port logs in to call processing with LoginFlags 4; one row per logged-in port.
  EXPECT_TRUE(Eventually([&] {
    return s.Sql("select Id || '|' || LoginFlags from CCT_PORT_INFOS") == "1|4";
  })) << s.Sql("select * from CCT_PORT_INFOS");
}

// No router row matches: the router's default DISABLED refuses the call at once, with 403.
TEST_F(CallE2e, EnBlocNumbersWithoutARowAreRefusedWith403) {
  for (const char* number : {"20", "77"})
    EXPECT_EQ(0, s.Sipp("uac-refused.xml", number, "200")) << number << "\n" << s.LastSipp();
}

// 201 is the router's row to user U201: call control routes the call there, the fork offers it to
// U201's registered station, which rings for 2 s and answers; the caller hears both, and its BYE
// ends the call on the station's side too.
TEST_F(CallE2e, ACallTo201RingsU201sStationIsAnsweredAndEndsOnBothSides) {
  const std::string u201 = UserId("U201");
  ASSERT_NE("", u201);
  ASSERT_NO_FATAL_FAILURE(CallStation("uas.xml", "uac-call.xml", "201"));
  // The caller's ACK (a branch of its own) ends the 200's repeats: without it they would come at
  // 0.5 s and 1.5 s of the call's two seconds and on (a late ACK on a loaded machine may cost one).
  EXPECT_LE(Invite200s("uac-call.xml", "201"), 2) << "the 200 kept repeating after the ACK";
  // The destination CC handed to CP named U201 and its station 201.
  const std::regex routed("CC\\.CC_DESTINATION_IND[^\\n]*\\n(  [^\\n]*\\n)*?[^\\n]* User=" + u201 +
                          " Station=[0-9]+ [^\\n]*StationNumber=201");
  EXPECT_TRUE(Eventually([&] { return std::regex_search(s.Trace(), routed); }));
}

// "21" and any digits after it route to U201; a station that answers with 200 and no provisional
// response connects the call all the same, and within a second: the span from the station's 200
// to the caller's, both as their sipp logs stamp them on the wire.
TEST_F(CallE2e, AStationAnsweringWithoutRingingIsConnectedWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(CallStation("uas-answer.xml", "uac-answered.xml", "2199"));
  const double answered = First200At(s.SippLog("uas-answer.xml", "201", StationPort()) + ".msg", true);
  const double connected = First200At(s.SippLog("uac-answered.xml", "2199", callerPort_) + ".msg", false);
  ASSERT_GT(answered, 0) << "the station's log has no 200";
  ASSERT_GT(connected, 0) << "the caller's log has no 200";
  std::printf("station's 200 to the caller's: %.3f s\n", connected - answered);
  EXPECT_LT(connected - answered, 1.0);
}

// Packets to a set of UDP ports on loopback, captured with dumpcap while the object lives and read
// back with tshark as RTP.
class RtpCapture {
 public:
  RtpCapture(const std::string& dir, std::vector<int> ports)
      : file_(dir + "/rtp.pcapng"), ports_(std::move(ports)) {
    std::string filter;
    for (int p : ports_)
      filter += (filter.empty() ? "udp and (dst port " : " or dst port ") + std::to_string(p);
    filter += ")";
    pid_ = e2e::Sh("dumpcap -q -i lo -a duration:120 -f " + e2e::Quote(filter) + " -w " + e2e::Quote(file_) +
                   " >/dev/null 2>&1 & echo $!");
    while (!pid_.empty() && (pid_.back() == '\n' || pid_.back() == ' ')) pid_.pop_back();
    // dumpcap makes its file once it captures.
    ok_ = Eventually([&] { return access(file_.c_str(), F_OK) == 0; });
  }
  RtpCapture(const RtpCapture&) = delete;
  RtpCapture& operator=(const RtpCapture&) = delete;
  ~RtpCapture() { Stop(); }
  bool ok() const { return ok_; }
  // RTP packets captured per destination port.
  std::map<int, int> Stop() {
    if (!pid_.empty()) {
      e2e::Sh("kill -INT " + pid_ + "; for i in $(seq 50); do kill -0 " + pid_ +
              " 2>/dev/null || break; sleep 0.1; done");
      pid_.clear();
    }
    std::string decode;
    for (int p : ports_) decode += " -d udp.port==" + std::to_string(p) + ",rtp";
    std::map<int, int> counts;
    std::istringstream rows(e2e::Sh("tshark -n -r " + e2e::Quote(file_) + decode +
                                    " -Y rtp -T fields -e udp.dstport 2>/dev/null"));
    for (std::string row; std::getline(rows, row);)
      if (!row.empty()) ++counts[std::stoi(row)];
    return counts;
  }

 private:
  std::string file_;
  std::vector<int> ports_;
  std::string pid_;
  bool ok_ = false;
};

// The answered call leaves one call record of the AOC thread: answered (CallStatus 0), rung for
// about the station's 2 s (whole seconds: a 180 handled late on a busy machine makes it 1),
// connected for the caller's 4 quiet seconds at least.
TEST_F(CallE2e, AnAnsweredCallLeavesOneCallRecord) {
  const std::string before = s.Sql("select coalesce(max(Reference), 0) from AOCT_RECORDS");
  ASSERT_NO_FATAL_FAILURE(CallStation("uas-rtp.xml", "uac-rtp.xml", "201"));
  std::string record;
  EXPECT_TRUE(Eventually([&] {
    record = s.Sql(
        "select CallStatus || '|' || AlertingTime || '|' || CallTime from AOCT_RECORDS where Reference > " +
        before);
    return !record.empty();
  })) << "no call record";
  std::vector<int> f;
  std::istringstream fields(record);
  for (std::string v; std::getline(fields, v, '|');) f.push_back(std::stoi(v));
  ASSERT_EQ(3u, f.size()) << "one record: " << record;
  EXPECT_EQ(0, f[0]) << record;
  EXPECT_GE(f[1], 1) << record;
  EXPECT_LE(f[1], 3) << record;
  EXPECT_GE(f[2], 4) << record;
}

// Both stations send G.711 from sipp's recording once the call is answered: each side's media port
// must receive RTP. The caller's leg is answered PCMU (the profile's preferred codec), the station
// offers PCMA alone: the switch transcodes between the two with G.711 elements of its own.
TEST_F(CallE2e, AnAnsweredCallCarriesRtpBothWays) {
  if (access("/usr/bin/dumpcap", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0)
    GTEST_SKIP() << "dumpcap and tshark are not installed";
  const int stationMedia = e2e::FreeMediaPort(), callerMedia = e2e::FreeMediaPort();
  RtpCapture capture(s.Dir(), {stationMedia, callerMedia});
  ASSERT_TRUE(capture.ok()) << "dumpcap did not start on lo";
  ASSERT_NO_FATAL_FAILURE(CallStation("uas-rtp.xml", "uac-rtp.xml", "201", stationMedia, callerMedia));
  std::map<int, int> rtp = capture.Stop();
  EXPECT_GT(rtp[stationMedia], 0) << "no RTP reached the station";
  EXPECT_GT(rtp[callerMedia], 0) << "no RTP reached the caller";
}

// Row "201" takes nothing after its prefix, yet en bloc "2019" reaches U201 all the same.
TEST_F(CallE2e, DiallingMoreDigitsThanTheRowTakesStillReachesItsUser) {
  ASSERT_NO_FATAL_FAILURE(CallStation("uas-answer.xml", "uac-answered.xml", "2019"));
}

// A login whose first write of its CCT_PORT_INFOS row fails is run again: the port is logged in,
// and later logins write their rows at once.
TEST_F(CallE2e, AFailedFirstPortInfoWriteStillLogsThePortInAndLaterLoginsPass) {
  // A sequence counts the writes: it survives the rollback of the write the trigger fails.
  ASSERT_EQ("", s.Sql("create sequence e2e_port_info_writes"));
  ASSERT_EQ("",
            s.Sql("create function e2e_fail_first_port_info() returns trigger language plpgsql as $$ begin "
                  "if nextval('e2e_port_info_writes') = 1 then raise exception 'e2e: first write fails'; "
                  "end if; return new; end $$"));
  ASSERT_EQ(
      "", s.Sql("create trigger e2e_fail_first before insert on CCT_PORT_INFOS for each row execute function "
                "e2e_fail_first_port_info()"));
  auto writes = [&] {
    return std::stoi(
        s.Sql("select case when is_called then last_value else 0 end from e2e_port_info_writes"));
  };
  ASSERT_NO_FATAL_FAILURE(AddPort(2, true));
  EXPECT_TRUE(Eventually([&] { return PortInfo(2) == "2|4"; })) << s.Sql("select * from CCT_PORT_INFOS");
  EXPECT_EQ(2, writes()) << "the failed first write and the one that passed";
  // Port 2 removed and set up again: its login passes the first time.
  ASSERT_EQ("", s.Sql("delete from PS_VIRT_ADDR where VirtAddr=2"));
  EXPECT_TRUE(Eventually([&] { return PortInfo(2).empty(); }));
  const int before = writes();
  ASSERT_NO_FATAL_FAILURE(AddPort(2, false));
  EXPECT_TRUE(Eventually([&] { return PortInfo(2) == "2|4"; }));
  EXPECT_EQ(before + 1, writes());
  s.Sql("drop trigger e2e_fail_first on CCT_PORT_INFOS");
}

// Port 1 taken away while 200 and 201 talk through it: both stations get BYE, the port's row goes
// and its SIP port stops listening. Put back (its media rows as they were), it listens and logs in
// again, and a new call through it works.
TEST_F(CallE2e, RemovingAPortMidCallEndsTheCallWithByeOnBothSidesAndStopsItsListener) {
  ASSERT_EQ("1|4", PortInfo(1));
  // What the removal takes along, to put back afterwards.
  ASSERT_EQ("", s.Sql("create table e2e_rtp_port as select * from MEDIA_RTP_PORT where VirtAddr=1"));
  ASSERT_EQ("", s.Sql("create table e2e_rtp_itf as select * from MEDIA_RTP_INTERFACE where VirtAddr=1"));
  ASSERT_EQ(
      "",
      s.Sql("create table e2e_rtp_bind as select b.* from NET_INTERFACE_BIND b join MEDIA_RTP_INTERFACE i "
            "on b.ObjectType=2 and b.ObjectId=i.Id where i.VirtAddr=1"));
  ASSERT_EQ(0, s.Sipp("register.xml", "201", "201", 30, StationPort())) << s.LastSipp();
  int stationRc = -1, callerRc = -1;
  const int callerPort = e2e::FreePort();
  std::thread station([&] { stationRc = s.Sipp("uas.xml", "201", "201", 60, StationPort()); });
  EXPECT_TRUE(Eventually([&] { return e2e::Listening(StationPort()); }));
  std::thread caller([&] { callerRc = s.Sipp("uac-held.xml", "201", "200", 60, callerPort); });
  // Answered: the caller has acknowledged the 200.
  const std::string callerLog = s.SippLog("uac-held.xml", "201", callerPort) + ".msg";
  const bool answered = Eventually(
      [&] { return !e2e::Sh("grep -l 'CSeq: 2 ACK' " + e2e::Quote(callerLog) + " 2>/dev/null").empty(); });
  EXPECT_TRUE(answered) << "the call was not answered";
  EXPECT_EQ("", s.Sql("delete from PS_VIRT_ADDR where VirtAddr=1"));
  caller.join();
  station.join();
  EXPECT_EQ(0, callerRc) << "the caller got no BYE";
  EXPECT_EQ(0, stationRc) << "the station got no BYE";
  EXPECT_TRUE(Eventually([&] { return PortInfo(1).empty(); }));
  EXPECT_TRUE(Eventually([&] { return !e2e::Listening(s.SipPort()); })) << "the removed port still listens";
  // Back again. The stored registrations go first: the port would probe each stored contact when
  // it is ready again, and the probe's repeats would meet the station's next scenario.
  ASSERT_EQ("", s.Sql("delete from SIP_STACK_REGISTRAR"));
  ASSERT_EQ("",
            s.Sql("insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (1, 'sip1', -1, 13)"));
  ASSERT_EQ("", s.Sql("insert into MEDIA_RTP_PORT select * from e2e_rtp_port"));
  ASSERT_EQ("", s.Sql("insert into MEDIA_RTP_INTERFACE select * from e2e_rtp_itf"));
  ASSERT_EQ("", s.Sql("insert into NET_INTERFACE_BIND select * from e2e_rtp_bind"));
  EXPECT_TRUE(Eventually([&] { return e2e::Listening(s.SipPort()); })) << "the port does not listen again";
  EXPECT_TRUE(Eventually([&] { return PortInfo(1) == "1|4"; }));
  ASSERT_NO_FATAL_FAILURE(CallStation("uas-answer.xml", "uac-answered.xml", "2199"));
}

}  // namespace
