// Outgoing sessions of zr-sip-net's stand-in owner, run as a child process on loopback against
// sipp as the far end: the INVITE's headers, ACK and BYE, CANCEL after 180, digest challenges, and
// the refusals the owner hears.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

namespace {

// A port free for UDP and TCP both: sipp and the tool take the same number for either transport.

pid_t Spawn(const std::vector<std::string>& args, int* out) {
  int fds[2];
  if (out && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (out) {
      dup2(fds[1], 1);
      close(fds[0]);
    } else {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (out) {
    close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class DlgTool : public ::testing::Test {
 protected:
  pid_t tool_ = -1, sipp_ = -1;
  int out_ = -1;
  uint16_t sippPort_ = 0;
  uint16_t udp_ = 0;  // the tool's UDP port

  std::string Line(int ms = 15000) {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, ms) == 1 && read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The first line that is not a repeat of `repeated`: over UDP an answer slower than T1 (50 ms
  // here) makes the tool send its INVITE again, the far end sends its last provisional again, and
  // the tool reports each provisional it receives.
  std::string LineAfterRepeats(const std::string& repeated) {
    std::string line;
    do line = Line();
    while (line == repeated);
    return line;
  }
  // sipp as the far end on a free UDP port, for one call.
  void Far(const std::string& scenario, const std::string& transport = "u1", int calls = 1) {
    sippPort_ = zrtest::FreeLoopbackPort();
    sipp_ = Spawn({"/usr/bin/timeout", "60", SIPP, "-sf", std::string(SIPP_DIR) + "/" + scenario, "-t",
                   transport, "-i", "127.0.0.1", "-p", std::to_string(sippPort_), "-m", std::to_string(calls),
                   "-nostdin"},
                  nullptr);
    // The tool's first request must find sipp's socket: wait for the kernel to list it as bound
    // (listening, for TCP), not for a fixed time that a loaded machine can outrun.
    const bool tcp = transport[0] == 't';
    for (int i = 0; i < 3000 && !Bound(sippPort_, tcp); ++i) usleep(10000);
  }
  // Whether a local IPv4 socket of this port is in /proc/net/udp, or listening in /proc/net/tcp.
  static bool Bound(uint16_t port, bool tcp) {
    std::ifstream in(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && (!tcp || state == "0A"))
        return true;
    }
    return false;
  }
  // tcp: the port's TCP server too (0: UDP only).
  void Start(std::vector<std::string> extra, uint16_t tcp = 0) {
    udp_ = zrtest::FreeLoopbackPort();
    std::vector<std::string> args{SIP_NET_TOOL,        "run",  "--udp", std::to_string(udp_), "--tcp",
                                  std::to_string(tcp), "--t1", "50"};
    args.insert(args.end(), extra.begin(), extra.end());
    tool_ = Spawn(args, &out_);
    ASSERT_EQ(0u, Line(20000).find("ready"));
  }
  int FarResult() {
    int rc = Wait(sipp_);
    sipp_ = -1;
    return rc;
  }
  void TearDown() override {
    if (tool_ > 0) {
      kill(tool_, SIGTERM);
      EXPECT_EQ(0, Wait(tool_));
    }
    if (sipp_ > 0) {
      kill(sipp_, SIGTERM);
      Wait(sipp_);
    }
    if (out_ >= 0) close(out_);
  }
  std::string Uri(const std::string& host) { return "sip:uas@" + host + ":" + std::to_string(sippPort_); }
};

TEST_F(DlgTool, AnInviteToLocalhostReachesSippWithItsHeadersThenAckAndByeOverUdpAndTcp) {
  for (const auto& [transport, param] :
       {std::pair<std::string, std::string>{"u1", ""}, {"t1", ";transport=tcp"}}) {
    Far("dlg-uas.xml", transport);
    Start({"--session", Uri("localhost") + param}, zrtest::FreeLoopbackPort());
    EXPECT_EQ("session ok", Line()) << transport;
    EXPECT_EQ("dlg INVITE 180", Line()) << transport;
    EXPECT_EQ("dlg INVITE 200", LineAfterRepeats("dlg INVITE 180")) << transport;
    EXPECT_EQ("dlg BYE 200", Line()) << transport;
    EXPECT_EQ(0, FarResult()) << transport << ": sipp refused a header (see dlg-uas.xml)";
    kill(tool_, SIGTERM);
    EXPECT_EQ(0, Wait(tool_)) << transport;
    tool_ = -1;
    close(out_);
    out_ = -1;
  }
}

// Kamailio on a free loopback port as a record-routing proxy in front of the far end.
struct Proxy {
  pid_t pid = -1;
  uint16_t port = zrtest::FreeLoopbackPort();
  std::string dir;
  explicit Proxy(uint16_t uas) {
    char tmpl[] = "/tmp/sipdlg-kamailio-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ifstream in(std::string(SIPP_DIR) + "/../kamailio-proxy.cfg");
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = std::regex_replace(text.str(), std::regex("@PORT@"), std::to_string(port));
    cfg = std::regex_replace(cfg, std::regex("@UAS@"), std::to_string(uas));
    cfg = std::regex_replace(cfg, std::regex("@MODULES@"), "/usr/lib/x86_64-linux-gnu/kamailio/modules/");
    std::ofstream(dir + "/kamailio.cfg") << cfg;
    pid = Spawn(
        {"/usr/sbin/kamailio", "-f", dir + "/kamailio.cfg", "-DD", "-E", "-w", dir, "-m", "32", "-M", "8"},
        nullptr);
  }
  ~Proxy() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      Wait(pid);
    }
    std::filesystem::remove_all(dir);
  }
  // Kamailio has bound its port (a bind of ours to it then fails).
  bool Listening() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    for (int i = 0; i < 200; ++i) {
      int probe = socket(AF_INET, SOCK_DGRAM, 0);
      bool taken = bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
      close(probe);
      if (taken) return true;
      usleep(50000);
    }
    return false;
  }
};

// Sessions to one UDP peer, one after another and side by side, share its link: each takes it at
// once (the UDP server makes no second link for a peer), none waits for it to close and open again.
TEST_F(DlgTool, RepeatedSessionsToOneUdpPeerEachGetItsLinkAtOnce) {
  Far("dlg-uas-info.xml", "u1", 6);
  Start({"--session", Uri("127.0.0.1"), "--sessions", "6", "--session-parallel", "2", "--session-info", "2"});
  EXPECT_EQ("sessions 6 ok 0 failed", Line());
  EXPECT_EQ(0, FarResult());
}

TEST_F(DlgTool, InDialogRequestsThroughAProxyCarryTheRecordedRouteAndThePeersContact) {
  if (access("/usr/sbin/kamailio", X_OK) != 0)
    GTEST_SKIP() << "kamailio is not installed (scripts/install-deps)";
  Far("dlg-uas-reinvite.xml");
  Proxy proxy(sippPort_);
  ASSERT_TRUE(proxy.Listening());
  Start({"--session-reinvite", "--session", "sip:uas@127.0.0.1:" + std::to_string(proxy.port)});
  EXPECT_EQ("session ok", Line());
  std::vector<std::string> finals;
  while (finals.size() < 3) {
    std::string l = Line();
    if (l.empty()) break;
    if (l.find(" 100") == std::string::npos) finals.push_back(l);  // not the proxy's 100 Trying
  }
  // A Route the proxy did not write would get 400, one loose_route() refuses 404.
  EXPECT_EQ((std::vector<std::string>{"dlg INVITE 200", "dlg INVITE 200", "dlg BYE 200"}), finals);
  EXPECT_EQ(0, FarResult()) << "sipp saw another Request-URI or CSeq (see dlg-uas-reinvite.xml)";
}

// The other way: a call comes in through the proxy and our BYE goes back along its Record-Route.
TEST_F(DlgTool, OurByeOfACallThatCameThroughAProxyPassesItsLooseRoute) {
  if (access("/usr/sbin/kamailio", X_OK) != 0)
    GTEST_SKIP() << "kamailio is not installed (scripts/install-deps)";
  Start({"--invite-final", "200", "--invite-bye"});
  Proxy proxy(udp_);
  ASSERT_TRUE(proxy.Listening());
  pid_t uac =
      Spawn({"/usr/bin/timeout", "60", SIPP, "-sf", std::string(SIPP_DIR) + "/invite-call-proxied.xml", "-m",
             "1", "-t", "u1", "-p", std::to_string(zrtest::FreeLoopbackPort()), "-i", "127.0.0.1",
             "127.0.0.1:" + std::to_string(proxy.port), "-nostdin"},
            nullptr);
  EXPECT_EQ(0, Wait(uac)) << "sipp got no BYE through the proxy (see invite-call-proxied.xml)";
  std::string l;
  do l = Line();
  while (l == "peer ACK");
  // 400 or 404 from the proxy would mean a Route it did not write or one loose_route() refused.
  EXPECT_EQ("dlg BYE 200", l);
}

TEST_F(DlgTool, ThePeersRequestsInTheDialogReachTheOwnerInOrderAndAStaleCSeqGets400) {
  Far("dlg-uas-peer-bye.xml");
  Start({"--session-wait", "--session", Uri("127.0.0.1")});
  EXPECT_EQ("session ok", Line());
  EXPECT_EQ("dlg INVITE 200", Line());
  EXPECT_EQ("peer INFO", Line());
  EXPECT_EQ("peer BYE", Line());  // the BYE with the INFO's number never reached the owner
  EXPECT_EQ(0, FarResult()) << "sipp got other answers (see dlg-uas-peer-bye.xml)";
}

// The owner's 200 to the peer's re-INVITE goes out with the dialog's Contact.
TEST_F(DlgTool, TheAnswerToThePeersReInviteCarriesOurContact) {
  Far("dlg-uas-peer-reinvite.xml");
  Start({"--session-wait", "--session", Uri("127.0.0.1")});
  EXPECT_EQ("session ok", Line());
  EXPECT_EQ("dlg INVITE 200", Line());
  EXPECT_EQ("peer INVITE", Line());
  EXPECT_EQ(0, FarResult())
      << "the 200 to the re-INVITE had no Contact of ours (see dlg-uas-peer-reinvite.xml)";
}

TEST_F(DlgTool, ThePeersCancelWhileTheOwnerDecidesGets200AndTheInvite487AndTheDialogIsGone) {
  Start({"--invite-hold"});
  // invite-cancel.xml: a CANCEL of another branch 481, its own 200 with 487, then a BYE 481.
  pid_t uac =
      Spawn({"/usr/bin/timeout", "60", SIPP, "-sf", std::string(SIPP_DIR) + "/invite-cancel.xml", "-m", "1",
             "-t", "u1", "-i", "127.0.0.1", "127.0.0.1:" + std::to_string(udp_), "-nostdin"},
            nullptr);
  EXPECT_EQ(0, Wait(uac)) << "sipp got other answers (see invite-cancel.xml)";
}

TEST_F(DlgTool, TheOwnersCancelAfter180CarriesTheInvitesBranchAndThe487IsAcknowledged) {
  Far("dlg-uas-cancel.xml");
  Start({"--session-cancel", "--session", Uri("127.0.0.1")});
  EXPECT_EQ("session ok", Line());
  EXPECT_EQ("dlg INVITE 180", Line());
  EXPECT_EQ("dlg INVITE 487", LineAfterRepeats("dlg INVITE 180"));
  EXPECT_EQ("session ended", Line());
  EXPECT_EQ(0, FarResult()) << "sipp saw another branch or CSeq in the CANCEL, or no ACK";
}

TEST_F(DlgTool, AnAccountAnswersOneChallengeOfItsHostAndEveryOtherChallengeEndsTheSession) {
  char path[] = "/tmp/sipdlg-creds-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(11, write(fd, "alice:pw-1\n", 11));
  close(fd);
  struct Row {
    const char* name;
    const char* scenario;
    bool account;
    std::vector<std::string> lines;
  } rows[] = {
      // 401: ACK in the INVITE's branch, INVITE with CSeq 2 whose Authorization verifyauth accepts.
      {"401 to an account", "dlg-uas-digest.xml", true, {"session ok", "dlg INVITE 200", "dlg BYE 200"}},
      {"407 to an account",
       "dlg-uas-digest-proxy.xml",
       true,
       {"session ok", "dlg INVITE 200", "dlg BYE 200"}},
      // A second challenge is the owner's answer: no third INVITE.
      {"401 twice", "dlg-uas-challenge-twice.xml", true, {"session ok", "dlg INVITE 401", "session ended"}},
      // A registered contact (no account) that challenges gets no digest at all.
      {"401 from an AOR contact",
       "dlg-uas-challenge-once.xml",
       false,
       {"session ok", "dlg INVITE 401", "session ended"}},
  };
  for (const Row& r : rows) {
    Far(r.scenario);
    std::vector<std::string> args{"--session", Uri("127.0.0.1")};
    if (r.account) args.insert(args.begin(), {"--session-account", path});
    Start(args);
    for (const std::string& l : r.lines) EXPECT_EQ(l, Line()) << r.name;
    EXPECT_EQ(0, FarResult()) << r.name << ": sipp saw something else (see " << r.scenario << ")";
    kill(tool_, SIGTERM);
    EXPECT_EQ(0, Wait(tool_)) << r.name;
    tool_ = -1;
    close(out_);
    out_ = -1;
  }
  unlink(path);
}

// A far end that takes the INVITE's connection and closes it unanswered: the INVITE ends with the
// transaction's own 503 (the link went under it) and the session ends, instead of waiting.
TEST_F(DlgTool, AConnectionClosedUnderTheInviteEndsItWith503) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, listen(l, 4));
  socklen_t n = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &n);
  Start({"--session", "sip:uas@127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + ";transport=tcp"},
        zrtest::FreeLoopbackPort());
  EXPECT_EQ("session ok", Line());
  pollfd p{l, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 15000));
  int c = accept(l, nullptr, nullptr);
  char buffer[4096];
  pollfd r{c, POLLIN, 0};
  ASSERT_EQ(1, poll(&r, 1, 15000));
  EXPECT_GT(read(c, buffer, sizeof buffer), 0);  // the INVITE
  close(c);
  close(l);
  EXPECT_EQ("dlg INVITE 503", Line());
  EXPECT_EQ("session ended", Line());
}

TEST_F(DlgTool, SessionsThatCannotBeSetUpAreRefusedToTheOwner) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } rows[] = {
      {"no DNS record", {"--session", "sip:uas@nohost.invalid"}, {"session 404"}},
      {"no local user name", {"--session-user", "", "--session", "sip:uas@127.0.0.1:9"}, {"session 403"}},
      // Under the port's SIPS mode only sips: over TLS may go.
      {"sip: URI on a SIPS port",
       {"--secure-mode", "sips", "--session", "sip:uas@127.0.0.1:9"},
       {"session 404"}},
      {"sips: URI over UDP on a SIPS port",
       {"--secure-mode", "sips", "--session", "sips:uas@127.0.0.1:9;transport=udp"},
       {"session 404"}},
      // OPTIONS may go without one; nobody answers at port 9, so its transaction ends with 408.
      {"OPTIONS without local user name",
       {"--session-user", "", "--session-method", "OPTIONS", "--session", "sip:uas@127.0.0.1:9"},
       {"session ok", "dlg OPTIONS 408", "session ended"}},
  };
  for (const Row& r : rows) {
    Start(r.args);
    for (const std::string& l : r.lines) EXPECT_EQ(l, Line()) << r.name;
    kill(tool_, SIGTERM);
    EXPECT_EQ(0, Wait(tool_)) << r.name;
    tool_ = -1;
    close(out_);
    out_ = -1;
  }
}

}  // namespace
