// ACD groups through the whole server from outside: sipp stations on a SIP port of their own
// (fixture-acd.sql) call the router rows of three ACD groups, the members' stations are offered the
// calls, and the server's console (its standard output) shows the users and groups dumps. The
// server is the binary's shared one; these tests run in the order written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;
using e2e::PortOf;
using e2e::Quote;
using e2e::ReadFile;

constexpr int kVaddr = 71;

double Now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The INVITEs a station's message log received, one per Call-ID: when (seconds since the epoch).
std::vector<double> InvitesReceived(const std::string& path) {
  std::vector<double> out;
  std::set<std::string> seen;
  for (const e2e::SippMessage& m : e2e::SippMessages(path))
    if (!m.Sent && m.First.rfind("INVITE ", 0) == 0 && seen.insert(e2e::Header(m.Text, "Call-ID")).second)
      out.push_back(m.At);
  return out;
}

class AcdE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();
  static inline int udp = 0;
  static inline bool loaded = false;

  void SetUp() override {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
    ASSERT_TRUE(s.ok()) << s.error();
    if (!loaded) {
      ASSERT_NO_FATAL_FAILURE(LoadFixture());
    }
  }
  void LoadFixture() {
    udp = e2e::ListenPort();
    const int rtp = e2e::FreeRtpRange(40);
    const std::string sql = e2e::Fixture(
        "fixture-acd.sql", {{"VADDR", kVaddr}, {"SIP_PORT", udp}, {"RTP_FROM", rtp}, {"RTP_TO", rtp + 39}});
    ASSERT_FALSE(sql.empty());
    const std::string out = s.Sql(sql);
    ASSERT_EQ("6", s.Sql("select count(*) from CCT_ACD_GROUPS_RECORDS where AcdGroupId in (7, 8, 9)"))
        << "fixture-acd.sql did not load: " << out;
    loaded = true;
    ASSERT_TRUE(Eventually([&] { return e2e::Listening(udp); }, 60000)) << "the ACD port does not listen";
  }

  // The server's standard output so far.
  std::string Console() const { return ReadFile(s.Dir() + "/console.log"); }

  // How many users' presences CCD has passed to another thread so far (CCD 36 messages in the
  // trace whose sender is not their receiver): call control learns each change this way.
  size_t PresencesPassed() const {
    static const std::regex passed("CCD_MESS CCD\\.36 src=(\\d+) dest=(\\d+)");
    const std::string trace = s.Trace("--brief");
    size_t n = 0;
    for (std::sregex_iterator it(trace.begin(), trace.end(), passed), end; it != end; ++it)
      if ((*it)[1] != (*it)[2]) ++n;
    return n;
  }

  // The groups dumps printed after `from` (an offset into the console): each dump's text.
  static std::vector<std::string> GroupDumps(const std::string& console, size_t from) {
    std::vector<std::string> out;
    static const std::regex dump("(?:Acd group -?\\d+: [^\\n]*\\n)+\\n|Acd empty\\n");
    auto begin = console.cbegin() + std::ptrdiff_t(std::min(from, console.size()));
    for (std::sregex_iterator it(begin, console.cend(), dump), end; it != end; ++it) out.push_back(it->str());
    return out;
  }
  static std::string GroupLine(const std::string& dump, int group) {
    const std::string head = "Acd group " + std::to_string(group) + ": ";
    size_t at = dump.find(head);
    if (at == std::string::npos) return "";
    return dump.substr(at, dump.find('\n', at) - at);
  }

  std::string LogBase(const std::string& scenario, const std::string& number, int run) const {
    return s.Dir() + "/sipp-" + scenario + "-" + number + "-" + std::to_string(run);
  }
  // sipp runs scenario as digest user `user` toward service on the ACD port; its exit status. The
  // message log is LogBase(...) + ".msg"; *run numbers the run (a new number when it is 0).
  static int NextRun() {
    static std::atomic<int> runs{0};
    return ++runs;
  }
  int Sipp(const std::string& scenario, const std::string& service, const std::string& user, int localPort,
           int timeoutSec, int* run, const std::string& options = "-m 1") const {
    if (*run == 0) *run = NextRun();
    const std::string base = LogBase(scenario, user, *run);
    for (int attempt = 0;; ++attempt) {
      // sipp ends at once with 254 when it cannot bind its sockets (its media port, picked free, was
      // taken meanwhile): another run picks another.
      std::string cmd = "timeout " + std::to_string(timeoutSec + 10) + " " SIPP " -sf " E2E_DIR "/sipp/" +
                        scenario + " -s " + service + " -au " + user + " -ap e2e-secret -key from " + user +
                        " " + options + " -i 127.0.0.1 -p " +
                        std::to_string(localPort ? localPort : e2e::FreePort()) + " -mi 127.0.0.1 -mp " +
                        std::to_string(e2e::FreeMediaPort()) + " -timeout " + std::to_string(timeoutSec) +
                        " -trace_msg -message_file " + Quote(base + ".msg") +
                        " 127.0.0.1:" + std::to_string(udp) + " >" + Quote(base + ".out") + " 2>&1";
      int rc = system(cmd.c_str());
      rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      if (rc != 254 || attempt == 2) return rc;
    }
  }

  // A member's station: registered, then its scenario on a thread from the same local port.
  struct Station {
    Station(std::string number, std::string scenario)
        : Number(std::move(number)), Scenario(std::move(scenario)) {}
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    // A test that stops at a failed assertion leaves its sipp running: it is waited for (its own
    // timeout ends it) instead of a running thread ending the binary.
    ~Station() {
      if (Runner.joinable()) Runner.join();
    }
    std::string Number, Scenario, Options = "-m 1";
    int Rc = -1, Run = 0;
    std::thread Runner;
  };
  void Start(Station& st) {
    int run = 0;
    ASSERT_EQ(0, Sipp("register.xml", st.Number, st.Number, PortOf(st.Number), 30, &run))
        << st.Number << "\n"
        << e2e::Sh("tail -n 5 " + Quote(LogBase("register.xml", st.Number, run) + ".out"));
    st.Run = NextRun();  // before the thread: the test reads it while the thread runs
    st.Runner = std::thread([this, &st] {
      st.Rc = Sipp(st.Scenario, st.Number, st.Number, PortOf(st.Number), 60, &st.Run, st.Options);
    });
    EXPECT_TRUE(Eventually([&] { return e2e::Listening(PortOf(st.Number)); }));
  }
  void Finish(Station& st) {
    if (st.Runner.joinable()) st.Runner.join();
    EXPECT_EQ(0, st.Rc) << "station " << st.Number << "'s " << st.Scenario << " did not pass:\n"
                        << e2e::Sh("grep -v -e '^ ' -e '^--' " + Quote(Log(st) + ".out") + " | head -n 8");
  }
  std::string Log(const Station& st) const { return LogBase(st.Scenario, st.Number, st.Run); }

  // A caller on a thread: user dials number with scenario.
  struct Caller {
    Caller() = default;
    Caller(std::string user, std::string number, std::string scenario)
        : User(std::move(user)), Number(std::move(number)), Scenario(std::move(scenario)) {}
    Caller(Caller&&) = default;
    Caller& operator=(Caller&&) = default;  // only onto a caller that has not dialled
    ~Caller() {
      if (Runner.joinable()) Runner.join();  // as ~Station
    }
    std::string User, Number, Scenario, Options = "-m 1";
    int Rc = -1, Run = 0, Port = 0;  // Port: its local SIP port, a free one when 0
    std::thread Runner;
  };
  void Dial(Caller& c, int timeoutSec = 60) {
    c.Run = NextRun();  // as in Start
    c.Runner = std::thread([this, &c, timeoutSec] {
      c.Rc = Sipp(c.Scenario, c.Number, c.User, c.Port, timeoutSec, &c.Run, c.Options);
    });
  }
  std::string Log(const Caller& c) const { return LogBase(c.Scenario, c.User, c.Run); }
  // Whether the caller has received a provisional answer 18x.
  bool Provisional(const Caller& c) const {
    for (const e2e::SippMessage& m : e2e::SippMessages(Log(c) + ".msg"))
      if (!m.Sent && m.First.rfind("SIP/2.0 18", 0) == 0) return true;
    return false;
  }
  // Ends a caller's call (acd-uac-held.xml or acd-uac-wait.xml, run from c.Port with -aa): a NOTIFY
  // with its Call-ID, sent to its port, tells it to hang up or to cancel. True once the caller has
  // sent its BYE or CANCEL; polled, so a NOTIFY that came while the caller was busy with a
  // re-INVITE is sent again (-aa answers the ones that come after).
  bool Hangup(const Caller& c) const {
    std::string callId;
    for (const e2e::SippMessage& m : e2e::SippMessages(Log(c) + ".msg")) {
      if (m.Sent && m.First.rfind("INVITE ", 0) == 0) callId = e2e::Header(m.Text, "Call-ID");
      if (m.Sent && (m.First.rfind("BYE ", 0) == 0 || m.First.rfind("CANCEL ", 0) == 0)) return true;
    }
    callId.erase(0, callId.find_first_not_of(' '));
    if (callId.empty() || !c.Port) return false;
    const std::string port = std::to_string(c.Port);
    std::string notify = "NOTIFY sip:" + c.User + "@127.0.0.1:" + port + " SIP/2.0\r\n";
    notify += "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-e2e-hangup\r\n";
    notify += "From: <sip:" + c.Number + "@127.0.0.1>;tag=e2e-hangup\r\n";
    notify += "To: <sip:" + c.User + "@127.0.0.1>\r\n";
    notify += "Call-ID: " + callId + "\r\n";
    notify += "CSeq: 1 NOTIFY\r\nEvent: e2e-hangup\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(c.Port));
    // A lost datagram is sent again at the next poll.
    sendto(fd, notify.data(), notify.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return false;
  }
  void Finish(Caller& c) {
    if (c.Runner.joinable()) c.Runner.join();
    EXPECT_EQ(0, c.Rc) << "caller " << c.User << " to " << c.Number << " did not pass:\n"
                       << e2e::Sh("grep -v -e '^ ' -e '^--' " + Quote(Log(c) + ".out") + " | head -n 8");
  }

  // Dials c with -aa from a free port of its own, so that Hangup can end its call.
  void DialEndable(Caller& c) {
    c.Options = "-m 1 -aa";
    c.Port = e2e::FreePort();
    Dial(c);
  }
  // Caller 400 in a call held with station u (acd-uac-held.xml, ended by Hangup); returns once u
  // has its INVITE.
  void DialHeldCall(Caller& c, const Station& u) {
    c = Caller{"400", u.Number, "acd-uac-held.xml"};
    DialEndable(c);
    ASSERT_TRUE(Eventually([&] { return InvitesReceived(Log(u) + ".msg").size() == 1; }));
  }
  // Group's line in the last groups dump printed after mark; empty when there is none.
  std::string LastGroupLine(size_t mark, int group) {
    std::vector<std::string> d = GroupDumps(Console(), mark);
    return d.empty() ? std::string() : GroupLine(d.back(), group);
  }
  // The items (Try[..], Que[..]) a group's line shows.
  static size_t Items(const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = line.find('[', at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // c becomes user dialling number with acd-uac-wait.xml, ended by Hangup; it dials, and the test
  // waits until group's last dump shows `items` items: the next caller dials once this one is in the
  // queue, so arrival decides the order.
  void DialQueued(Caller& c, const char* user, const std::string& number, size_t mark, int group,
                  size_t items) {
    c = Caller{user, number, "acd-uac-wait.xml"};
    DialEndable(c);
    EXPECT_TRUE(Eventually([&] { return Items(LastGroupLine(mark, group)) == items; }))
        << LastGroupLine(mark, group);
  }
  // The waiting callers cancel first, the ringing one last: a cancelled ringing call would bring the
  // next waiting one to the member's station, which takes one call only.
  void CancelInReverse(std::vector<Caller>& callers) {
    for (auto c = callers.rbegin(); c != callers.rend(); ++c)
      EXPECT_TRUE(Eventually([&] { return Hangup(*c); })) << c->User << " could not cancel";
    for (Caller& c : callers) Finish(c);
  }
};

// CCD feeds the members once the rows are there: the users dump names both members of group 7.
TEST_F(AcdE2e, TheMembersComeFromTheTablesAsUsersOfTheAcd) {
  EXPECT_TRUE(Eventually([&] { return Console().find("Acd users: 11,12\n") != std::string::npos; }))
      << Console();
  EXPECT_TRUE(Eventually([&] { return Console().find("Acd users: 11,12,13\n") != std::string::npos; }));
}

// Group 7 (LINEAR, NEXT_CALL_REJECT): M1 declines with 603, M2 rings at once and answers; M1 gets
// the call once only.
TEST_F(AcdE2e, ARejectingMemberPassesTheCallToTheNextAndIsNotOfferedItAgain) {
  Station m1{"711", "acd-uas-603.xml"}, m2{"712", "uas-answer.xml"};
  ASSERT_NO_FATAL_FAILURE(Start(m1));
  ASSERT_NO_FATAL_FAILURE(Start(m2));
  Caller c{"400", "700", "acd-uac-answered.xml"};
  Dial(c);
  Finish(c);
  Finish(m1);
  Finish(m2);
  const std::vector<double> first = InvitesReceived(Log(m1) + ".msg"),
                            second = InvitesReceived(Log(m2) + ".msg");
  ASSERT_EQ(1u, first.size()) << "M1 was offered the call " << first.size() << " times";
  ASSERT_EQ(1u, second.size());
  EXPECT_LE(first[0], second[0]);
  std::printf("reject: M2's INVITE %.0f ms after M1's\n", (second[0] - first[0]) * 1000);
}

// Both members offline (Status 1): a call to group 7 (WAIT_OPERATOR) waits and M2's station gets
// nothing; M2 back to Status 0 takes the waiting call.
TEST_F(AcdE2e, AMemberBackOnlineTakesTheWaitingCall) {
  const size_t presences = PresencesPassed();
  ASSERT_EQ("", s.Sql("update CCT_USERS set Status = 1 where Id in (11, 12)"));
  Station m2{"712", "uas-answer.xml"};
  ASSERT_NO_FATAL_FAILURE(Start(m2));
  // Presence reaches CC through CCD's subscription; the call placed after both changes waits.
  if (!Eventually([&] { return PresencesPassed() >= presences + 2; }))
    std::printf("presence: the trace shows no two presence changes passed to call control\n");
  const size_t mark = Console().size();
  Caller c{"401", "700", "acd-uac-wait.xml"};
  Dial(c);
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& d : GroupDumps(Console(), mark))
      if (GroupLine(d, 7).find("Que[") != std::string::npos) return true;
    return false;
  })) << Console().substr(mark);
  // Waiting, not offered: M2's station has received nothing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(InvitesReceived(LogBase(m2.Scenario, m2.Number, m2.Run) + ".msg").empty());
  const double online = Now();
  ASSERT_EQ("", s.Sql("update CCT_USERS set Status = 0 where Id = 12"));
  Finish(c);
  Finish(m2);
  const std::vector<double> got = InvitesReceived(Log(m2) + ".msg");
  ASSERT_EQ(1u, got.size());
  std::printf("presence: M2's INVITE %.0f ms after its Status 0\n", (got[0] - online) * 1000);
  ASSERT_EQ("", s.Sql("update CCT_USERS set Status = 0 where Id = 11"));
}

// Group 8 (CYCLIC, members 1, 2, 3): four calls in turn reach 711, 712, 713, 711. Only the expected
// station listens and the caller gives up before an unanswered INVITE to another would time out.
TEST_F(AcdE2e, ACyclicGroupGivesFourCallsItsMembersInTurn) {
  for (const char* expected : {"711", "712", "713", "711"}) {
    Station m{expected, "uas-answer.xml"};
    ASSERT_NO_FATAL_FAILURE(Start(m));
    Caller c{"402", "701", "acd-uac-answered.xml"};
    Dial(c, 20);
    Finish(c);
    Finish(m);
    ASSERT_EQ(1u, InvitesReceived(Log(m) + ".msg").size()) << expected;
    if (HasFailure()) return;
  }
}

// Group 9, one member: the first call rings it (Try) and the second waits (Que), keys 256 apart;
// two more wait behind them. The test cancels the callers once it has read the dumps.
TEST_F(AcdE2e, TheGroupsDumpShowsTheRingingCallAndTheQueueInOrder) {
  Station m{"713", "uas-cancelled.xml"};
  ASSERT_NO_FATAL_FAILURE(Start(m));
  const size_t mark = Console().size();
  std::vector<Caller> callers(4);
  const char* users[] = {"402", "403", "404", "400"};
  auto lastLine = [&] { return LastGroupLine(mark, 9); };
  for (size_t k = 0; k < callers.size(); ++k) {
    DialQueued(callers[k], users[k], "702", mark, 9, k + 1);
    if (k == 1) {
      const std::vector<std::string> d = GroupDumps(Console(), mark);
      ASSERT_FALSE(d.empty());
      EXPECT_TRUE(std::regex_match(
          GroupLine(d.back(), 9),
          std::regex("Acd group 9: Try\\[\\d+\\]\\(V:1,P:256\\), Que\\[\\d+\\]\\(V:2,P:512\\)")))
          << d.back();
      EXPECT_EQ("\n\n", d.back().substr(d.back().size() - 2));
    }
  }
  EXPECT_TRUE(
      std::regex_match(lastLine(), std::regex("Acd group 9: Try\\[\\d+\\]\\(V:1,P:256\\), "
                                              "Que\\[\\d+\\]\\(V:2,P:512\\), Que\\[\\d+\\]\\(V:3,P:768\\), "
                                              "Que\\[\\d+\\]\\(V:4,P:1024\\)")))
      << lastLine();
  CancelInReverse(callers);
  Finish(m);
  // Every caller gone. Not asserted: the queue's later changes (a freed member taking the next call,
  // an item released with its call) print no groups dump, so the console cannot show the empty
  // queue; the last dump printed is shown for the record.
  std::printf("groups dump after the callers left: %s\n", lastLine().c_str());
}

// U15 (QUEUE, QUEUE_ALERT YES, one waiting call at most) in an answered call: a second caller waits
// and U15's station gets nothing; a third is refused busy at once; when the first call ends the
// station gets the waiting caller (the gap from the first call's BYE printed). Each step waits for
// the one before it (the first call answered, the second caller's queue alerting, the third's
// refusal) and the test ends the first call itself, so a slow machine changes no step's order.
TEST_F(AcdE2e, AUsersQueueKeepsOneCallerAndRefusesTheNextBusy) {
  Station u{"715", "uas-answer.xml"};
  u.Options = "-m 2";
  ASSERT_NO_FATAL_FAILURE(Start(u));
  Caller first;
  ASSERT_NO_FATAL_FAILURE(DialHeldCall(first, u));
  Caller second{"401", "715", "acd-uac-wait.xml"};
  Dial(second);
  // The second caller is in the queue once the server has answered it with a ringing answer (the
  // queue's alerting); the third dials only then, or it could take the queue's one place.
  const bool alerted = Eventually([&] { return Provisional(second); });
  if (!alerted) std::printf("user queue: the waiting caller had no ringing answer within 30 s\n");
  EXPECT_EQ(1u, InvitesReceived(Log(u) + ".msg").size()) << "the waiting caller reached the busy user";
  Caller third{"402", "715", "acd-uac-busy.xml"};
  Dial(third, 20);
  Finish(third);
  EXPECT_TRUE(Eventually([&] { return Hangup(first); })) << "the first caller's call could not be ended";
  Finish(first);
  Finish(second);
  Finish(u);
  const std::vector<double> got = InvitesReceived(Log(u) + ".msg");
  ASSERT_EQ(2u, got.size());
  double bye = 0;
  for (const e2e::SippMessage& m : e2e::SippMessages(Log(u) + ".msg"))
    if (!m.Sent && m.First.rfind("BYE ", 0) == 0 && !bye) bye = m.At;
  std::printf("user queue: the waiting caller's INVITE %.0f ms after the first call's BYE\n",
              (got[1] - bye) * 1000);
}

// U15 busy in an answered call: a caller left waiting in its queue is cleared when the queue's
// longest wait (QueueMaxTime 8000 ms) has passed since it was queued (its ringing answer): it gets a
// final error and U15's station never gets it. The time is printed; only a loose lower bound is
// asserted (the timer is never early).
TEST_F(AcdE2e, AUsersQueueClearsACallerLeftWaitingAfterItsLongestWait) {
  Station u{"715", "uas-answer.xml"};
  ASSERT_NO_FATAL_FAILURE(Start(u));
  Caller first;
  ASSERT_NO_FATAL_FAILURE(DialHeldCall(first, u));
  Caller waiting{"401", "715", "acd-uac-cleared.xml"};
  Dial(waiting);
  Finish(waiting);
  EXPECT_TRUE(Eventually([&] { return Hangup(first); })) << "the first caller's call could not be ended";
  Finish(first);
  Finish(u);
  double queued = 0, cleared = 0;
  std::string answer;
  for (const e2e::SippMessage& m : e2e::SippMessages(Log(waiting) + ".msg")) {
    if (m.Sent || m.First.rfind("SIP/2.0 ", 0) != 0) continue;
    const int code = atoi(m.First.c_str() + 8);
    if (code >= 180 && code < 200 && !queued) queued = m.At;
    if (code >= 300 && code != 401 && queued && !cleared) cleared = m.At, answer = m.First;
  }
  ASSERT_NE(0, queued) << "the waiting caller had no ringing answer";
  ASSERT_NE(0, cleared) << "the waiting caller got no final answer";
  std::printf("user queue: the waiting caller cleared %.0f ms after its ringing answer (%s)\n",
              (cleared - queued) * 1000, answer.c_str());
  EXPECT_GE(cleared - queued, 7.5);
  EXPECT_EQ(1u, InvitesReceived(Log(u) + ".msg").size()) << "the waiting caller reached the busy user";
}

}  // namespace

namespace {

// A group of one member (U14) and a VIP row naming phone book 9000 ("401"), made here: four callers
// outside the phone book queue (the first ringing), then "401" goes to the head of the queue with the
// next lower key, the others keeping their positions and keys. Not group 9: the legs of its earlier
// callers may still be ending (an INVITE to a station that left is cancelled only once its
// transaction has timed out). The callers give up after 20 s.
TEST_F(AcdE2e, ACallerInTheVipRowsPhoneBookGoesToTheHeadOfTheQueue) {
  // Phone-book numbers are compared in their number forms, which need the CCT_GLOBAL row.
  const bool madeGlobal = s.Sql("select count(*) from CCT_GLOBAL") == "0";
  if (madeGlobal) {
    ASSERT_EQ("", s.Sql("insert into CCT_GLOBAL (Id) values (1)"));
  }
  ASSERT_EQ(
      "",
      s.Sql("insert into CCT_ACD_GROUPS (Id, Name, AllocStrategy, Flags_Wait_Operator, TryTimeOut, "
            "DefaultDest_Type, DefaultDest_Id) values (12, 'acd vip', 0, true, 0, 1, 0);"
            "insert into CCT_ACD_GROUPS_RECORDS (AcdGroupId, UserId, Priority, Flags_Active) "
            "values (12, 14, 1, true);"
            "insert into CCT_ACD_VIPS (AcdGroupId, Priority, PhoneBook, Time) values (12, 10, 9000, -1);"
            "insert into DATA_TELNUMS (ParentTabId, Contact_Scheme, Contact_PInfo) values (9000, 0, '401');"
            "insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, "
            "Dest_Id, Tone) select Id, '703', 0, 5, 35, 12, -1 from CCT_ROUTERS where Name = 'acd-out'"));
  ASSERT_TRUE(Eventually([&] { return Console().find("Acd users: 11,12,13,14\n") != std::string::npos; }));
  Station m{"714", "uas-cancelled.xml"};
  ASSERT_NO_FATAL_FAILURE(Start(m));
  const size_t mark = Console().size();
  std::vector<Caller> callers(5);
  const char* users[] = {"402", "403", "404", "400", "401"};
  auto lastLine = [&] { return LastGroupLine(mark, 12); };
  for (size_t k = 0; k < callers.size(); ++k) DialQueued(callers[k], users[k], "703", mark, 12, k + 1);
  EXPECT_TRUE(std::regex_match(lastLine(), std::regex("Acd group 12: Que\\[\\d+\\]\\(V:1,P:128\\), "
                                                      "Try\\[\\d+\\]\\(V:1,P:256\\), "
                                                      "Que\\[\\d+\\]\\(V:2,P:512\\), "
                                                      "Que\\[\\d+\\]\\(V:3,P:768\\), "
                                                      "Que\\[\\d+\\]\\(V:4,P:1024\\)")))
      << lastLine();
  CancelInReverse(callers);
  Finish(m);
  EXPECT_EQ("", s.Sql("delete from CCT_ROUTERS_NUMBER where PrefixNum = '703'"));
  if (madeGlobal) {
    EXPECT_EQ("", s.Sql("delete from CCT_GLOBAL where Id = 1"));
  }
}

}  // namespace
