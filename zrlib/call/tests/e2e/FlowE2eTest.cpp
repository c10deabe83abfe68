// Call flows through the whole server from outside: forwarding (CFU, CFNA, CFEC and a CFU loop), a
// user with two stations, a port admitting one external call at a time. The flows run on ports 5
// and 6 of fixture-flows.sql, loaded by the first test here, so they do not depend on what the
// other tests of the binary did to port 1. Orders and outcomes are asserted; the times the Done-when
// figures speak of are measured from the sipp message logs and only printed.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;
using e2e::Header;
using e2e::Quote;
using e2e::Sh;
using Msg = e2e::SippMessage;

// The first message whose first line starts with what (a method with a space, or "SIP/2.0 180").
const Msg* Find(const std::vector<Msg>& msgs, bool sent, const std::string& what, int nth = 0) {
  for (const Msg& m : msgs)
    if (m.Sent == sent && m.First.rfind(what, 0) == 0 && nth-- == 0) return &m;
  return nullptr;
}
int Count(const std::vector<Msg>& msgs, bool sent, const std::string& what) {
  int n = 0;
  for (const Msg& m : msgs) n += m.Sent == sent && m.First.rfind(what, 0) == 0;
  return n;
}

// A station the test plays itself on a loopback UDP port: it records every request it gets and
// answers an INVITE only when told to, so a test decides when a ringing call ends.
class UdpStation {
 public:
  explicit UdpStation(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) reader_ = std::thread([this] { Read(); });
  }
  ~UdpStation() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Bound() const { return bound_; }
  // The INVITEs received, one per transaction (retransmissions share the Via branch).
  int Invites() {
    std::lock_guard<std::mutex> g(mu_);
    std::set<std::string> branches;
    for (auto& r : requests_)
      if (r.rfind("INVITE ", 0) == 0) branches.insert(Header(r, "Via"));
    return int(branches.size());
  }
  std::string Requests() {
    std::lock_guard<std::mutex> g(mu_);
    std::string all;
    for (auto& r : requests_) all += r.substr(0, r.find('\n')) + "\n";
    return all;
  }
  // Answers the last INVITE with status (and a reason), as a station with the tag "flowst" would.
  bool Answer(int status, const std::string& reason) {
    std::string invite;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto it = requests_.rbegin(); it != requests_.rend() && invite.empty(); ++it)
        if (it->rfind("INVITE ", 0) == 0) invite = *it;
      answered_ = status >= 200 ? status : answered_;
    }
    if (invite.empty()) return false;
    std::string r = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    std::istringstream in(invite);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      for (const char* h : {"Via:", "From:", "Call-ID:", "CSeq:"})
        if (strncasecmp(line.c_str(), h, strlen(h)) == 0) r += line + "\r\n";
      if (strncasecmp(line.c_str(), "To:", 3) == 0)
        r += line + (line.find(";tag=") == std::string::npos ? ";tag=flowst" : "") + "\r\n";
    }
    r += "Contact: <sip:station@127.0.0.1:" + std::to_string(port_) + ">\r\nContent-Length: 0\r\n\r\n";
    std::lock_guard<std::mutex> g(mu_);
    return sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_) ==
           ssize_t(r.size());
  }

 private:
  int port_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  sockaddr_in from_{};
  int answered_ = 0;

  void Read() {
    char buf[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string text(buf, size_t(n));
      if (text.rfind("SIP/2.0", 0) == 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(text);
      from_ = from;
    }
  }
};

class FlowE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();

  // Ports 5 and 6 with their UDP ports: set up once for the binary.
  struct Ports {
    int Sip5 = 0, Sip6 = 0;
    std::string Error;
  };
  static Ports& Flows() {
    static Ports p;
    return p;
  }

  void SetUp() override {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
    ASSERT_TRUE(s.ok()) << s.error();
    Ports& p = Flows();
    if (!p.Sip5 && p.Error.empty()) Load(p);
    ASSERT_TRUE(p.Error.empty()) << p.Error;
  }

  void Load(Ports& p) {
    const int sip5 = e2e::ListenPort(), sip6 = e2e::ListenPort();
    const int rtp5 = e2e::FreeRtpRange(80), rtp6 = rtp5 + 40;
    const std::string out = s.Sql(
        e2e::Fixture("fixture-flows.sql", {{"SIP5", sip5}, {"SIP6", sip6}, {"RTP5", rtp5}, {"RTP6", rtp6}}));
    if (s.Sql("select count(*) from CCT_STATIONS where Owner_PortId in (5, 6)") != "13") {
      p.Error = "fixture-flows.sql did not load: " + out;
      return;
    }
    for (int port : {sip5, sip6})
      if (!Eventually([&] { return e2e::Listening(port); })) {
        p.Error = "nothing listens on UDP " + std::to_string(port);
        return;
      }
    p.Sip5 = sip5;
    p.Sip6 = sip6;
  }

  static int ServerPort(const std::string& user) {
    return user == "260" || user == "261" ? Flows().Sip6 : Flows().Sip5;
  }

  // sipp runs scenario as user (its digest login and [me]) toward service at user's port; its exit
  // status, its message log in *log. Every run answers OPTIONS it does not expect (-aa): without RTP
  // the server probes an answered call about a second after each change of its media, and a probe
  // can land where no scenario can wait for it, e.g. just after a timed wait ran out and before the
  // next request leaves, or during a pause. The scenarios still take the probes they wait for.
  int Sipp(const std::string& scenario, const std::string& service, const std::string& user, int localPort,
           std::string* log = nullptr, int timeoutSec = 60, const std::string& extra = "") {
    static std::atomic<int> run{0};
    const std::string base = s.Dir() + "/flow-" + scenario + "-" + user + "-" + std::to_string(++run);
    if (log) *log = base + ".msg";
    std::string cmd = "timeout " + std::to_string(timeoutSec + 10) + " " SIPP " -sf " E2E_DIR "/sipp/" +
                      scenario + " -s " + service + " -key me " + user + " -au " + user +
                      " -ap e2e-secret -m 1 -aa -i 127.0.0.1 -p " + std::to_string(localPort) +
                      " -mi 127.0.0.1 -mp " + std::to_string(e2e::FreeMediaPort()) + " -timeout " +
                      std::to_string(timeoutSec) + " -trace_msg -message_file " + Quote(base + ".msg") + " " +
                      extra + " 127.0.0.1:" + std::to_string(ServerPort(user)) + " >" + Quote(base + ".out") +
                      " 2>&1";
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static std::string Show(const std::string& log) {
    return "\n" + Sh("grep -E '^(SIP/2.0|[A-Z]+ sip:)|message (sent|received)' " + Quote(log) +
                     " 2>/dev/null | head -n 60");
  }
  void Register(const std::string& user) {
    std::string log;
    ASSERT_EQ(0, Sipp("register.xml", user, user, e2e::PortOf(user), &log)) << user << Show(log);
  }

  // A registered station running scenario on a thread until the call is over.
  struct Station {
    std::future<int> Rc;
    std::string Log;
  };
  void StartStation(const std::string& user, const std::string& scenario, Station* st,
                    const std::string& extra = "") {
    ASSERT_NO_FATAL_FAILURE(Register(user));
    const int port = e2e::PortOf(user);
    // The log is read only after the run, once Rc is ready.
    std::string* log = &st->Log;
    st->Rc = std::async(std::launch::async, [this, user, scenario, port, log, extra] {
      return Sipp(scenario, user, user, port, log, 90, extra);
    });
    ASSERT_TRUE(Eventually([&] { return e2e::Listening(port); })) << "station " << user << " never listened";
  }
  // A registered station the test plays itself (UdpStation).
  std::unique_ptr<UdpStation> Silent(const std::string& user) {
    Register(user);
    auto st = std::make_unique<UdpStation>(e2e::PortOf(user));
    EXPECT_TRUE(st->Bound()) << "station " << user;
    return st;
  }
  // The status of the last call record of a leg to the user numbered so (FORWARDED 1, TRANSFERED 2).
  std::string LastStatus(const std::string& number) {
    return s.Sql(
        "select CallStatus from AOCT_RECORDS where Called_User = (select Id from CCT_USERS where "
        "InternalNumber = '" +
        number + "') order by Reference desc limit 1");
  }
  static std::string Final(const std::vector<Msg>& msgs) {
    for (const Msg& m : msgs)
      if (!m.Sent && std::regex_match(m.First, std::regex("SIP/2.0 [3-6][0-9][0-9] .*")) &&
          m.First.compare(8, 3, "401") != 0 && m.First.compare(8, 3, "407") != 0 &&
          Header(m.Text, "CSeq").find("INVITE") != std::string::npos)
        return m.First.substr(8, 3);
    return "";
  }
};

TEST_F(FlowE2e, CfuRingsOnlyTheForwardedToStation) {
  auto a = Silent("251");
  Station b;
  ASSERT_NO_FATAL_FAILURE(StartStation("252", "uas.xml", &b));
  std::string log;
  EXPECT_EQ(0, Sipp("flow-uac.xml", "251", "250", e2e::FreePort(), &log)) << Show(log);
  EXPECT_EQ(0, b.Rc.get()) << Show(b.Log);
  EXPECT_EQ(0, a->Invites()) << "A's station was rung:\n" << a->Requests();
  EXPECT_TRUE(Eventually([&] { return LastStatus("252") == "1"; })) << "B's leg is recorded as forwarded";
}

TEST_F(FlowE2e, CfnaRingsAThenCancelsItAndRingsBWhileTheCallerKeepsRinging) {
  Station a, b;
  ASSERT_NO_FATAL_FAILURE(StartStation("253", "flow-uas-cancelled.xml", &a));
  ASSERT_NO_FATAL_FAILURE(StartStation("252", "uas.xml", &b));
  std::string log;
  EXPECT_EQ(0, Sipp("flow-uac.xml", "253", "250", e2e::FreePort(), &log)) << Show(log);
  EXPECT_EQ(0, a.Rc.get()) << Show(a.Log);
  EXPECT_EQ(0, b.Rc.get()) << Show(b.Log);
  auto am = e2e::SippMessages(a.Log), bm = e2e::SippMessages(b.Log), cm = e2e::SippMessages(log);
  const Msg *aInvite = Find(am, false, "INVITE "), *aCancel = Find(am, false, "CANCEL "),
            *bInvite = Find(bm, false, "INVITE "), *first180 = Find(cm, false, "SIP/2.0 180"),
            *answer = Find(cm, false, "SIP/2.0 200");
  ASSERT_TRUE(aInvite && aCancel && bInvite && first180 && answer) << Show(a.Log) << Show(b.Log) << Show(log);
  // A rang first, was cancelled, then B rang; the caller heard ringing from A's 180 on and got no
  // other answer than B's.
  EXPECT_LT(aInvite->At, aCancel->At);
  EXPECT_LE(aCancel->At, bInvite->At + 0.5) << "B is offered once A's leg is released";
  EXPECT_LT(first180->At, bInvite->At);
  EXPECT_EQ("", Final(cm)) << "no final but B's 200";
  printf(
      "CFNA: A rang %.2f s before the CANCEL (5 s wanted); B's INVITE %.2f s after it; the caller got %d "
      "180s\n",
      aCancel->At - aInvite->At, bInvite->At - aCancel->At, Count(cm, false, "SIP/2.0 180"));
}

TEST_F(FlowE2e, CfecForwardsABusyStationsCallToB) {
  Station a, b;
  ASSERT_NO_FATAL_FAILURE(StartStation("254", "flow-uas-busy.xml", &a));
  ASSERT_NO_FATAL_FAILURE(StartStation("252", "uas.xml", &b));
  std::string log;
  EXPECT_EQ(0, Sipp("flow-uac.xml", "254", "250", e2e::FreePort(), &log)) << Show(log);
  EXPECT_EQ(0, a.Rc.get()) << Show(a.Log);
  EXPECT_EQ(0, b.Rc.get()) << Show(b.Log);
  auto am = e2e::SippMessages(a.Log), bm = e2e::SippMessages(b.Log);
  const Msg *busy = Find(am, true, "SIP/2.0 486"), *bInvite = Find(bm, false, "INVITE ");
  ASSERT_TRUE(busy && bInvite);
  EXPECT_LT(busy->At, bInvite->At);
  EXPECT_TRUE(Eventually([&] { return LastStatus("252") == "1"; })) << "B's leg is recorded as forwarded";
  printf("CFEC: B's INVITE %.2f s after A's 486\n", bInvite->At - busy->At);
}

TEST_F(FlowE2e, ACfuLoopRingsNoStationTwiceAndEndsWithAnError) {
  auto a = Silent("255");
  auto b = Silent("256");
  std::string log;
  EXPECT_EQ(0, Sipp("flow-uac-refused.xml", "255", "250", e2e::FreePort(), &log)) << Show(log);
  EXPECT_LE(a->Invites(), 1) << a->Requests();
  EXPECT_LE(b->Invites(), 1) << b->Requests();
  auto cm = e2e::SippMessages(log);
  const Msg* invite = Find(cm, true, "INVITE ", 1);
  ASSERT_TRUE(invite) << Show(log);
  const std::string final = Final(cm);
  EXPECT_NE("", final);
  for (const Msg& m : cm)
    if (!m.Sent && m.First.rfind("SIP/2.0 " + final, 0) == 0)
      printf(
          "CFU loop: final %s %.2f s after the authenticated INVITE (1 s wanted); stations rung %d and %d\n",
          final.c_str(), m.At - invite->At, a->Invites(), b->Invites());
}

// U257 has stations 257 and 258: both ring, 258 answers after 2 s and 257's INVITE is cancelled.
TEST_F(FlowE2e, AUsersTwoStationsRingAndTheSecondAnswerCancelsTheFirst) {
  Station first, second;
  ASSERT_NO_FATAL_FAILURE(StartStation("257", "flow-uas-cancelled.xml", &first));
  ASSERT_NO_FATAL_FAILURE(StartStation("258", "uas.xml", &second));
  std::string log;
  EXPECT_EQ(0, Sipp("flow-uac.xml", "257", "250", e2e::FreePort(), &log)) << Show(log);
  EXPECT_EQ(0, first.Rc.get()) << Show(first.Log);
  EXPECT_EQ(0, second.Rc.get()) << Show(second.Log);
  auto fm = e2e::SippMessages(first.Log), sm = e2e::SippMessages(second.Log);
  const Msg *fInvite = Find(fm, false, "INVITE "), *cancel = Find(fm, false, "CANCEL "),
            *sInvite = Find(sm, false, "INVITE "), *answer = Find(sm, true, "SIP/2.0 200");
  ASSERT_TRUE(fInvite && cancel && sInvite && answer);
  EXPECT_LT(fInvite->At, answer->At) << "both rang before the answer";
  EXPECT_LT(sInvite->At, answer->At);
  EXPECT_LT(answer->At, cancel->At);
  printf("Two stations: the CANCEL %.2f s after the second's 200\n", cancel->At - answer->At);
}

// Port 6 admits one external call at a time: while a call to 260 rings, a call to 261 through the
// same port is refused with 480; once the first has ended, a new call to 261 is connected.
TEST_F(FlowE2e, APortAdmittingOneExternalCallRefusesASecondAndTakesANewOneAfterTheFirst) {
  auto first = Silent("260");
  std::string log1;
  auto caller1 = std::async(std::launch::async, [&] {
    return Sipp("flow-uac-refused.xml", "260", "250", e2e::FreePort(), &log1);
  });
  ASSERT_TRUE(Eventually([&] { return first->Invites() == 1; })) << "260 was never rung";
  ASSERT_TRUE(first->Answer(180, "Ringing"));
  ASSERT_NO_FATAL_FAILURE(Register("261"));
  std::string log2;
  EXPECT_EQ(0, Sipp("flow-uac-refused.xml", "261", "262", e2e::FreePort(), &log2)) << Show(log2);
  EXPECT_EQ("480", Final(e2e::SippMessages(log2))) << Show(log2);
  // The first call ends: its station is busy.
  ASSERT_TRUE(first->Answer(486, "Busy Here"));
  EXPECT_EQ(0, caller1.get()) << Show(log1);
  first.reset();
  Station again;
  ASSERT_NO_FATAL_FAILURE(StartStation("261", "uas.xml", &again));
  std::string log3;
  EXPECT_EQ(0, Sipp("flow-uac.xml", "261", "262", e2e::FreePort(), &log3)) << Show(log3);
  EXPECT_EQ(0, again.Rc.get()) << Show(again.Log);
}

// U250 may hold (HOLD YES): its re-INVITE offering sendonly is taken, one offering sendrecv takes the
// call back, and the call goes on to the BYE.
TEST_F(FlowE2e, HoldYesTakesASendonlyReinviteAndSendrecvRetrievesTheCall) {
  Station b;
  ASSERT_NO_FATAL_FAILURE(StartStation("252", "flow-uas-reinvite.xml", &b));
  std::string log;
  EXPECT_EQ(0, Sipp("flow-uac-hold.xml", "252", "250", e2e::FreePort(), &log)) << Show(log);
  EXPECT_EQ(0, b.Rc.get()) << Show(b.Log);
  auto cm = e2e::SippMessages(log);
  // The answers to the hold and to the retrieve: the server's side of the media.
  const Msg *held = Find(cm, false, "SIP/2.0 200", 1), *retrieved = Find(cm, false, "SIP/2.0 200", 2);
  ASSERT_TRUE(held && retrieved) << Show(log);
  EXPECT_NE(std::string::npos, held->Text.find("a=recvonly")) << "the answer to a sendonly offer\n"
                                                              << held->Text;
  EXPECT_EQ(std::string::npos, retrieved->Text.find("only")) << retrieved->Text;
  // Call processing took the hold and played the hold tone (4) to the other side.
  EXPECT_TRUE(Eventually([&] {
    const std::string trace = s.Trace();
    size_t accepted = trace.find("CP.CP_HOLD_ACCEPT_RESP");
    return accepted != std::string::npos &&
           trace.find("SW_IE_PROGRESS_KEY ProgressId=4 ", trace.rfind("CP.CP_HOLD_IND", accepted)) !=
               std::string::npos;
  }));
  EXPECT_TRUE(Eventually([&] { return s.Trace().find("CP.CP_RETRIEVE_ACCEPT_RESP") != std::string::npos; }));
}

// U262 may not hold (HOLD NO): the re-INVITE offering sendonly is refused with 488 and the call
// goes on as it was.
TEST_F(FlowE2e, HoldNoRefusesTheSendonlyReinvite) {
  Station b;
  ASSERT_NO_FATAL_FAILURE(StartStation("252", "flow-uas-reinvite.xml", &b));
  std::string log;
  EXPECT_EQ(0, Sipp("flow-uac-hold-refused.xml", "252", "262", e2e::FreePort(), &log)) << Show(log);
  EXPECT_EQ(0, b.Rc.get()) << Show(b.Log);
  EXPECT_TRUE(Eventually([&] { return s.Trace().find("CP.CP_HOLD_REJECT_RESP") != std::string::npos; }));
}

// A calls B, B calls C on a second line and transfers A to C with a REFER whose Refer-To replaces
// its first line's dialog: B hears BYE on both lines, A and C stay connected, and A's BYE reaches C.
TEST_F(FlowE2e, BsReferWithReplacesJoinsAAndCAndEndsBothOfBsLines) {
  const std::string xfer = s.Dir() + "/flow-transfer.csv";
  // A file left by an earlier run of this test in the same binary would name that run's dialog.
  std::remove(xfer.c_str());
  Station b1, c;
  ASSERT_NO_FATAL_FAILURE(StartStation("259", "flow-uas-reinvite.xml", &c));
  ASSERT_NO_FATAL_FAILURE(StartStation("252", "flow-uas-transferor.xml", &b1, "-key xfer " + Quote(xfer)));
  std::string aLog;
  auto a = std::async(std::launch::async,
                      [&] { return Sipp("flow-uac-long.xml", "252", "250", e2e::FreePort(), &aLog); });
  ASSERT_TRUE(Eventually([&] { return access(xfer.c_str(), R_OK) == 0; })) << "B's first line never answered";
  std::string b2Log;
  EXPECT_EQ(0, Sipp("flow-uac-transfer.xml", "259", "252", e2e::FreePort(), &b2Log, 60,
                    "-key target 250 -inf " + Quote(xfer)))
      << Show(b2Log);
  EXPECT_EQ(0, b1.Rc.get()) << Show(b1.Log);
  EXPECT_EQ(0, a.get()) << Show(aLog);
  EXPECT_EQ(0, c.Rc.get()) << Show(c.Log);
  auto am = e2e::SippMessages(aLog), b1m = e2e::SippMessages(b1.Log), b2m = e2e::SippMessages(b2Log),
       cm = e2e::SippMessages(c.Log);
  const Msg *accepted = Find(b2m, false, "SIP/2.0 202"), *bye1 = Find(b1m, false, "BYE "),
            *bye2 = Find(b2m, false, "BYE "), *aBye = Find(am, true, "BYE "), *cBye = Find(cm, false, "BYE ");
  ASSERT_TRUE(accepted && bye1 && bye2 && aBye && cBye);
  // B's lines end once the REFER is taken (the first line's BYE may pass the 202 on the second),
  // before A hangs up; A's BYE ends C's call.
  EXPECT_LT(bye1->At, aBye->At);
  EXPECT_LT(bye2->At, aBye->At);
  EXPECT_LT(aBye->At, cBye->At);
  // The leg that moved at the join (C's, now A's partner) is recorded as TRANSFERED (CallStatus 2),
  // once C's call has ended; B's two lines keep their own records. Records are written after the
  // legs end, so the row is waited for.
  const std::string moved =
      "select count(*) from AOCT_RECORDS r join CCT_USERS a on a.Id = r.Calling_User join CCT_USERS c on "
      "c.Id = r.Called_User where a.Name = 'U250' and c.Name = 'U259' and r.CallStatus = 2";
  EXPECT_TRUE(Eventually([&] { return s.Sql(moved) == "1"; })) << s.Sql(moved);
  EXPECT_EQ("0", s.Sql("select count(*) from AOCT_RECORDS r join CCT_USERS b on b.Id in (r.Calling_User, "
                       "r.Called_User) where b.Name = 'U252' and r.CallStatus = 2"));
  // Call processing switched A and C through to each other once B's REFER was taken.
  {
    const std::string trace = s.Trace("--brief");
    const size_t ect = trace.rfind("CP.CP_ECT_IND");
    ASSERT_NE(ect, std::string::npos) << "no transfer in the trace";
    EXPECT_NE(trace.find("SW_CONTROL.CONNECT_CHAN_REQ", ect), std::string::npos)
        << "A's and C's channels were never connected after the transfer";
  }
  // The call records so far, printed for the record.
  printf("Transfer records (Reference, CallStatus, Calling_User, Called_User): %s\n",
         s.Sql("select string_agg(Reference || ',' || CallStatus || ',' || Calling_User || ',' || "
               "Called_User, ' ' "
               "order by Reference) from AOCT_RECORDS")
             .c_str());
  printf("Transfer: B's lines got BYE %.2f s and %.2f s after the 202\n", bye1->At - accepted->At,
         bye2->At - accepted->At);
}

// Port 5 charged (its own flag YES) on a PORT credit with the tariff "*" {ValidTime 0,
// PayTimeMinimal 0, PayInterval 10}: the pulses charge 10 s each after the free first one. The one
// that spends a credit of 30 s clears the call, BYE to both sides about 30 s after the answer; on
// an unlimited credit the tariff's MaxCallLen 60 does so at the sixth pulse.
TEST_F(FlowE2e, ASpentPortCreditOrTheMaximumCallLengthEndsTheCallOnBothSides) {
  const std::string wasAccounted = s.Sql("select Pars_Flags_Port_Is_Accounted from CCT_PORTS where Id = 5");
  const std::string clear =
      "delete from AOCT_CREDITS where ObjType = 0 and ObjId = 5; delete from AOCT_CREDIT_OBJS where "
      "ObjType = 0 and ObjId = 5; delete from AOCT_TARIF_CROSSS where TarifNameId = 901; delete from "
      "AOCT_TARIFS where Id = 901; delete from AOCT_TARIF_DESCS where Id = 901; delete from "
      "AOCT_TARIF_NAMES where Id = 901; ";
  struct Undo {
    E2eServer& s;
    std::string sql;
    ~Undo() { s.Sql(sql); }
  } undo{s, clear + "update CCT_PORTS set Pars_Flags_Port_Is_Accounted = " +
                (wasAccounted.empty() ? std::string("0") : wasAccounted) + " where Id = 5"};
  struct Case {
    const char* name;
    int limitSec, maxCallLen, endSec;
  };
  for (const Case& k : {Case{"credit of 30 s", 30, 0, 30}, Case{"MaxCallLen 60", -1, 60, 60}}) {
    const std::string rows = s.Sql(
        clear +
        "insert into AOCT_TARIF_NAMES (Id, Name) values (901, 'e2e credit'); "
        "insert into AOCT_TARIF_DESCS (Id, Priority, MinutePriceMult, PayTimeMinimal, PayInterval, "
        "ValidTime) "
        "values (901, 1, 0, 0, 10, 0); "
        "insert into AOCT_TARIFS (Id, TarifNameId, TarifDescId, CreditId, MaxCallLen) values (901, 901, 901, "
        "1, " +
        std::to_string(k.maxCallLen) +
        "); "
        "insert into AOCT_TARIF_CROSSS (TarifNameId, PrefixType, Prefix, TarifId) values (901, 2, '*', 901); "
        "insert into AOCT_CREDIT_OBJS (ObjType, ObjId, TarifNameId) values (0, 5, 901); "
        "insert into AOCT_CREDITS (ObjType, ObjId, CreditId, LimitSec, SpentSec) values (0, 5, 1, " +
        std::to_string(k.limitSec) +
        ", 0); "
        "update CCT_PORTS set Pars_Flags_Port_Is_Accounted = 2 where Id = 5; "
        "select count(*) from AOCT_CREDITS where ObjType = 0 and ObjId = 5");
    ASSERT_EQ("1", rows.substr(rows.size() - 1)) << k.name << ": " << rows;
    const std::string before = s.Sql("select coalesce(max(Reference), 0) from AOCT_RECORDS");
    Station c;
    ASSERT_NO_FATAL_FAILURE(StartStation("259", "flow-uas-reinvite.xml", &c));
    std::string aLog;
    EXPECT_EQ(0, Sipp("flow-uac-held.xml", "259", "262", e2e::FreePort(), &aLog, 90))
        << k.name << Show(aLog);
    EXPECT_EQ(0, c.Rc.get()) << k.name << Show(c.Log);
    auto am = e2e::SippMessages(aLog), cm = e2e::SippMessages(c.Log);
    const Msg *answered = Find(am, false, "SIP/2.0 200"), *aBye = Find(am, false, "BYE "),
              *cBye = Find(cm, false, "BYE ");
    ASSERT_TRUE(answered && aBye && cBye) << k.name;
    const double aAfter = aBye->At - answered->At, cAfter = cBye->At - answered->At;
    printf("%s: BYE to the caller %.2f s and to the called station %.2f s after the answer\n", k.name, aAfter,
           cAfter);
    // A loose lower bound: the pulses come from timers, never early; the upper one is sipp's timeout.
    EXPECT_GE(aAfter, k.endSec - 5.0) << k.name;
    EXPECT_GE(cAfter, k.endSec - 5.0) << k.name;
    EXPECT_EQ(std::to_string(k.endSec),
              s.Sql("select SpentSec from AOCT_CREDITS where ObjType = 0 and ObjId = 5"))
        << k.name;
    // The call's one record ends with the cause NO_CREDIT (19).
    const std::string record =
        "select string_agg(CallTime || ',' || CauseValue, ' ') from AOCT_RECORDS where "
        "Called_User = (select Id from CCT_USERS where Name = 'U259') and Reference > " +
        before;
    EXPECT_TRUE(Eventually([&] { return s.Sql(record).find(',') != std::string::npos; })) << k.name;
    const std::string got = s.Sql(record);
    const size_t comma = got.find(',');
    EXPECT_EQ(",19", comma == std::string::npos ? got : got.substr(comma)) << k.name;
    printf("%s: the call's record (CallTime, CauseValue): %s\n", k.name, got.c_str());
  }
}

}  // namespace
