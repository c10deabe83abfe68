// Short messages through the whole server from outside: sipp stations on a SIP port of their own
// (fixture-ms.sql) send MESSAGE, the server checks the sender, routes, stores and delivers to the
// receiver's registered station, and the rows show what was stored and charged. The server is the
// binary's shared one; these tests run in the order written and each cleans up after itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;
using e2e::Quote;
using e2e::ReadFile;

constexpr int kVaddr = 61;

// The last final status the log received (a digest challenge not counted), 0 without one.
int FinalStatus(const std::vector<e2e::SippMessage>& log) {
  int status = 0;
  for (const e2e::SippMessage& m : log) {
    int code = 0;
    if (!m.Sent && sscanf(m.First.c_str(), "SIP/2.0 %d", &code) == 1 && code >= 200 && code != 401)
      status = code;
  }
  return status;
}

// The distinct MESSAGE requests the log received (a retransmission is the same Call-ID and CSeq).
std::vector<e2e::SippMessage> ReceivedMessages(const std::vector<e2e::SippMessage>& log) {
  std::vector<e2e::SippMessage> out;
  std::set<std::string> seen;
  for (const e2e::SippMessage& m : log) {
    if (!m.Sent && m.First.rfind("MESSAGE ", 0) == 0 &&
        seen.insert(e2e::Header(m.Text, "Call-ID") + "|" + e2e::Header(m.Text, "CSeq")).second)
      out.push_back(m);
  }
  return out;
}

class MsE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();
  static inline int udp = 0, tcp = 0;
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
    tcp = e2e::ListenPort();
    const std::string sql =
        e2e::Fixture("fixture-ms.sql", {{"VADDR", kVaddr}, {"SIP_PORT", udp}, {"TCP_PORT", tcp}});
    ASSERT_FALSE(sql.empty());
    s.Sql(sql);
    ASSERT_EQ("2", s.Sql("select count(*) from CCT_STATIONS where Owner_PortId=" + std::to_string(kVaddr)))
        << "fixture-ms.sql did not load";
    loaded = true;
    ASSERT_TRUE(Eventually([&] { return e2e::Listening(udp) && e2e::Listening(tcp, true); }, 60000))
        << "the short-message port does not listen";
  }
  std::string Id(const std::string& table, const std::string& name) {
    return s.Sql("select Id from " + table + " where Name='" + name + "'");
  }
  // sipp runs scenario as digest user `user` toward service on the short-message port; keys are
  // sipp's -key pairs. Returns its exit status; the message log lands in *log.
  int Sipp(const std::string& scenario, const std::string& service, const std::string& user,
           const std::vector<std::pair<std::string, std::string>>& keys, int localPort, bool overTcp,
           std::string* log, int timeoutSec = 30, int calls = 1) {
    static int run = 0;
    const std::string base = s.Dir() + "/sipp-" + scenario + "-" + service + "-" + std::to_string(++run);
    *log = base + ".msg";
    std::string cmd = "timeout " + std::to_string(timeoutSec + 10) + " " SIPP " -sf " E2E_DIR "/sipp/" +
                      scenario + " -s " + service + " -au " + user + " -ap e2e-secret -m " +
                      std::to_string(calls) + " -i 127.0.0.1 -p " + std::to_string(localPort) +
                      (overTcp ? " -t t1" : "") + " -timeout " + std::to_string(timeoutSec) +
                      " -trace_msg -message_file " + Quote(*log);
    for (const auto& [k, v] : keys) cmd += " -key " + k + " " + Quote(v);
    cmd += " 127.0.0.1:" + std::to_string(overTcp ? tcp : udp) + " >" + Quote(base + ".out") + " 2>&1";
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // A MESSAGE from `from` (authenticated as that SIP user) to `to`: the final status it got.
  int Send(const std::string& from, const std::string& to, const std::string& body,
           const std::string& type = "text/plain", bool overTcp = false) {
    std::string log;
    int port = e2e::FreePort();
    int rc =
        Sipp("ms-uac.xml", to, from, {{"from", from}, {"ctype", type}, {"body", body}}, port, overTcp, &log);
    int status = FinalStatus(e2e::SippMessages(log));
    EXPECT_EQ(0, rc) << "ms-uac.xml from " << from << " to " << to << ": " << ReadFile(log).substr(0, 3000);
    return status;
  }
  // B's station: registers from its own port, then takes messages with `scenario` on a thread.
  struct Station {
    std::thread Thread;
    int Rc = -1;
    std::string Log;
  };
  void StartStation(Station* st, const std::string& scenario, int calls = 1) {
    const int port = e2e::FreePort();
    std::string regLog;
    ASSERT_EQ(0, Sipp("register.xml", "301", "301", {}, port, false, &regLog)) << ReadFile(regLog);
    st->Thread = std::thread([this, st, scenario, port, calls] {
      st->Rc = Sipp(scenario, "301", "301", {}, port, false, &st->Log, 60, calls);
    });
    ASSERT_TRUE(Eventually([&] { return e2e::Listening(port); }));
  }
  // The results of the final MS_RESULT_REQs the short-message thread sent, oldest first.
  std::vector<int> FinalResults() {
    std::istringstream in(s.Trace("--hex"));
    std::vector<int> out;
    bool inResult = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("  ", 0) != 0) {
        inResult = line.find(" MS.MS_RESULT_REQ ") != std::string::npos;
        continue;
      }
      unsigned value = 0;
      if (inResult && sscanf(line.c_str(), "  MS_IE_RESULT len=4 %x", &value) == 1) out.push_back(int(value));
    }
    return out;
  }
  // Connections the short-message thread made and freed so far (trace MS_CON: created, deleted).
  std::pair<int, int> MsConnections() {
    std::istringstream in(s.Trace());
    std::pair<int, int> n{0, 0};
    for (std::string line; std::getline(in, line);) {
      if (line.find(" MS_CON ") == std::string::npos) continue;
      if (line.find(" OldState=15 ") != std::string::npos) ++n.first;
      if (line.find(" NewState=16 ") != std::string::npos) ++n.second;
    }
    return n;
  }
  int Count(const std::string& table, const std::string& where) {
    return std::stoi("0" + s.Sql("select count(*) from " + table + " where " + where));
  }
};

// Done when 1: A's messages go out through the router to user B, whose store flag is on and whose
// SIP station resends: the text is stored for B and reaches B's station, each charged once.
TEST_F(MsE2e, AMessageToARoutedUserIsStoredForItAndDeliveredToItsStationEachChargedOnce) {
  const std::string u301 = Id("CCT_USERS", "U301");
  const int recordsBefore = Count("AOCT_RECORDS", "CallStatus=3");
  Station b;
  ASSERT_NO_FATAL_FAILURE(StartStation(&b, "ms-uas-200.xml"));
  const std::string text =
      "hello B, gr\xC3\xBC\xC3\x9F"
      "e from A";
  EXPECT_EQ(202, Send("300", "301", text));
  b.Thread.join();
  EXPECT_EQ(0, b.Rc) << "B's station got no MESSAGE";
  std::vector<e2e::SippMessage> got = ReceivedMessages(e2e::SippMessages(b.Log));
  ASSERT_EQ(1u, got.size());
  EXPECT_NE(std::string::npos, got[0].Text.find(text)) << got[0].Text;
  EXPECT_NE(std::string::npos, got[0].Text.find("<sip:300@")) << "From names A's number: " << got[0].Text;
  EXPECT_TRUE(Eventually([&] { return Count("MST_MESSAGES", "UserId=" + u301) == 1; }));
  // sipp ends the body with CR LF, which the text keeps.
  EXPECT_EQ("f|300|" + text,
            s.Sql("select FLAGS_READ, ADDRESS_PINFO, rtrim(PTEXT, E'\\r\\n') from MST_MESSAGES "
                  "where UserId=" +
                  u301));
  // One record for the store (to B) and one for the delivery (to B's port).
  EXPECT_TRUE(Eventually([&] { return Count("AOCT_RECORDS", "CallStatus=3") == recordsBefore + 2; }))
      << s.Sql("select * from AOCT_RECORDS where CallStatus=3");
  EXPECT_EQ(1, Count("AOCT_RECORDS",
                     "CallStatus=3 and Called_User=" + u301 + " and Called_Port<>" + std::to_string(kVaddr)))
      << s.Sql("select Called_User, Called_Port from AOCT_RECORDS where CallStatus=3");
  EXPECT_EQ(1, Count("AOCT_RECORDS", "CallStatus=3 and Called_Port=" + std::to_string(kVaddr)))
      << s.Sql("select Called_User, Called_Port from AOCT_RECORDS where CallStatus=3");
}

// Done when 2: B stores nothing and its station answers 480: A's repeat settings (2000 ms, 2
// tries) bring the message twice more, and nothing is stored.
TEST_F(MsE2e, AStationAnswering480GetsTheMessageAgainAfterTheRepeatTimeoutTwiceAndNothingIsStored) {
  const std::string u301 = Id("CCT_USERS", "U301");
  ASSERT_EQ("", s.Sql("update CCT_USERS set Flags_Store_Msg=1 where Name='U301'"));
  ASSERT_EQ("", s.Sql("delete from MST_MESSAGES where UserId=" + u301));
  Station b;
  ASSERT_NO_FATAL_FAILURE(StartStation(&b, "ms-uas-480.xml", 3));
  const size_t finals = FinalResults().size();
  EXPECT_EQ(202, Send("300", "301", "are you there?"));
  b.Thread.join();
  // A's submission ends with the postponement, and nothing later reads delivered.
  EXPECT_TRUE(Eventually([&] { return FinalResults().size() > finals; }));
  std::vector<int> results = FinalResults();
  ASSERT_EQ(finals + 1, results.size());
  EXPECT_EQ(7, results.back()) << "POSTPONED";
  EXPECT_EQ(0, b.Rc) << "B's station did not get the MESSAGE three times";
  std::vector<e2e::SippMessage> got = ReceivedMessages(e2e::SippMessages(b.Log));
  ASSERT_EQ(3u, got.size());
  for (size_t i = 1; i < got.size(); ++i) {
    double gap = got[i].At - got[i - 1].At;
    // The repeat timer never fires early; a loaded machine may only make it late.
    EXPECT_GE(gap, 1.8) << "repeat " << i;
    EXPECT_LT(gap, 10.0) << "repeat " << i;
    std::printf("repeat %zu after %.3f s\n", i, gap);
  }
  EXPECT_EQ(0, Count("MST_MESSAGES", "UserId=" + u301));
  ASSERT_EQ("", s.Sql("update CCT_USERS set Flags_Store_Msg=2 where Name='U301'"));
}

// Done when 4: B's mailbox holds three messages: five leave the three newest; a text of 300
// characters is stored as its first 255 (whole characters) while B's station gets all of it.
TEST_F(MsE2e, AMailboxOfThreeKeepsTheNewestAndALongTextIsStoredCutButDeliveredWhole) {
  const std::string u301 = Id("CCT_USERS", "U301");
  const std::string before =
      s.Sql("select coalesce(MaxMessages::text, 'null') from CCT_USERS where Id=" + u301);
  ASSERT_EQ("", s.Sql("update CCT_USERS set MaxMessages=3 where Id=" + u301));
  ASSERT_EQ("", s.Sql("delete from MST_MESSAGES where UserId=" + u301));
  Station b;
  ASSERT_NO_FATAL_FAILURE(StartStation(&b, "ms-uas-200.xml", 6));
  auto delivered = [&](size_t n) {
    return Eventually([&] { return ReceivedMessages(e2e::SippMessages(b.Log)).size() >= n; });
  };
  // One after the other: a delivery follows its store, so the rows are made in this order.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(202, Send("300", "301", "m" + std::to_string(i)));
    ASSERT_TRUE(delivered(size_t(i))) << "message " << i;
  }
  EXPECT_EQ("m3,m4,m5", s.Sql("select string_agg(rtrim(PTEXT, E'\\r\\n'), ',' order by Id) from MST_MESSAGES "
                              "where UserId=" +
                              u301));
  std::string text(150, 'a');
  for (int i = 0; i < 150; ++i) text += "\xC3\xBC";  // 300 characters, 450 bytes
  EXPECT_EQ(202, Send("300", "301", text));
  ASSERT_TRUE(delivered(6));
  b.Thread.join();
  EXPECT_EQ(0, b.Rc);
  std::vector<e2e::SippMessage> got = ReceivedMessages(e2e::SippMessages(b.Log));
  ASSERT_EQ(6u, got.size());
  EXPECT_NE(std::string::npos, got.back().Text.find(text)) << "B's station gets the whole text";
  const std::string stored = std::string(150, 'a') + [] {
    std::string u;
    for (int i = 0; i < 105; ++i) u += "\xC3\xBC";
    return u;
  }();
  EXPECT_EQ("3|255|" + stored,
            s.Sql("select count(*) over (), char_length(PTEXT), PTEXT from MST_MESSAGES where UserId=" +
                  u301 + " order by Id desc limit 1"));
  ASSERT_EQ("", s.Sql("update CCT_USERS set MaxMessages=" + before + " where Id=" + u301));
}

// Done when 3: a calling number that names no station, on a port that takes no call without one.
TEST_F(MsE2e, ACallingNumberWithoutStationIsRefusedWith403AndLeavesNoRow) {
  const int stored = Count("MST_MESSAGES", "true"), charged = Count("AOCT_RECORDS", "CallStatus=3");
  EXPECT_EQ(403, Send("399", "301", "who am I"));
  EXPECT_EQ(stored, Count("MST_MESSAGES", "true"));
  EXPECT_EQ(charged, Count("AOCT_RECORDS", "CallStatus=3"));
}

// Done when 6: long, odd or unreadable MESSAGEs get a clear answer and the server goes on. "399" is
// a number the router does not know, so an accepted message ends there (404) without a delivery.
TEST_F(MsE2e, OddMessagesGetClearAnswersAndTheServerGoesOn) {
  const int stored = Count("MST_MESSAGES", "true");
  std::string tenK;
  while (tenK.size() < 10240) tenK += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+";
  struct Row {
    const char* name;
    std::string body, type;
    bool overTcp;
    int status;
  } rows[] = {
      {"10 KB over TCP", tenK, "text/plain", true, 404},
      {"text/plain with charset UTF-8", "hi", "text/plain;charset=UTF-8", false, 404},
      {"another charset", "hi", "text/plain; charset=ISO-8859-1", false, 415},
      {"a type past text/plain", "{\"a\":1}", "application/json", false, 415},
      {"invalid UTF-8", "bad \xFF\xFE byte", "text/plain", false, 400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status, Send("300", "399", r.body, r.type, r.overTcp));
  }
  std::string log;
  EXPECT_EQ(0, Sipp("ms-uac-no-body.xml", "399", "300", {{"from", "300"}}, e2e::FreePort(), false, &log));
  EXPECT_EQ(400, FinalStatus(e2e::SippMessages(log)));
  EXPECT_EQ(stored, Count("MST_MESSAGES", "true"));
  // The server still takes and routes messages, and the thread holds no connection afterwards.
  EXPECT_EQ(404, Send("300", "399", "still there?"));
  std::pair<int, int> cons;
  EXPECT_TRUE(Eventually([&] {
    cons = MsConnections();
    return cons.first > 0 && cons.first == cons.second;
  })) << cons.first
      << " connections made, " << cons.second << " freed";
}

}  // namespace
