// Kamailio's auth module as the independent digest verifier: REGISTERs whose Authorization we wrote
// for its MD5 and SHA-256 challenges are accepted, with the nonce count rising from 00000001.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sec/secitf/SecDigest.h"

// posix_spawn does not pass on the environment by itself, so the constructor below hands it this
// one.
extern char** environ;

namespace {

constexpr const char* kKamailio = "/usr/sbin/kamailio";
constexpr const char* kModules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";

// A kamailio child process on a free loopback port, stopped with the test.
struct Kamailio {
  pid_t pid = -1;
  // Set before the constructor body runs, which writes the port into the config; the test then
  // points its Client at the same port.
  uint16_t port = zrtest::FreeLoopbackPort();
  std::filesystem::path dir;
  explicit Kamailio(const char* algorithm) {
    // Process id and algorithm keep parallel test runs, and the two rounds of one run, out of each
    // other's config and log.
    dir = std::filesystem::temp_directory_path() /
          ("digest-kamailio-" + std::to_string(getpid()) + "-" + algorithm);
    std::filesystem::create_directories(dir);
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/kamailio-digest.cfg");
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = text.str();
    cfg = std::regex_replace(cfg, std::regex("@PORT@"), std::to_string(port));
    cfg = std::regex_replace(cfg, std::regex("@ALGORITHM@"), algorithm);
    cfg = std::regex_replace(cfg, std::regex("@MODULES@"), kModules);
    // The temporary stream closes at the end of this statement, so the config is complete on disk
    // before the child starts.
    std::ofstream((dir / "kamailio.cfg").string()) << cfg;
    std::string cfgPath = (dir / "kamailio.cfg").string(), work = dir.string();
    std::string log = (dir / "kamailio.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order: stdout goes to the log first, then stderr becomes a copy of
    // it. Swapped, stderr would keep the test's own stdout.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // With -DD kamailio does not daemonize, so the spawned pid stays the one to signal and reap;
    // -E sends its log to stderr, and thus into kamailio.log.
    const char* argv[] = {kKamailio, "-f", cfgPath.c_str(), "-DD", "-E", "-w", work.c_str(), "-m", "32",
                          "-M",      "8",  nullptr};
    posix_spawn(&pid, kKamailio, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Kamailio() {
    // The check matters because kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Waits until the child is gone, so it leaves no zombie and its directory is no longer in
      // use when removed.
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A copy would stop the same process and delete the same directory a second time.
  Kamailio(const Kamailio&) = delete;
  Kamailio& operator=(const Kamailio&) = delete;
};

// A minimal SIP client over UDP. It keeps one socket for its lifetime, so the port named in Via
// and Contact is the one that answers reach.
struct Client {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  sockaddr_in peer{};
  int cseq = 1;
  explicit Client(uint16_t serverPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    peer = a;
    peer.sin_port = htons(serverPort);
  }
  ~Client() { close(fd); }
  // Sends a REGISTER (with an Authorization value when given) and returns the response, or "".
  std::string Register(const std::string& authorization, int waitMs) {
    std::string me = "127.0.0.1:" + std::to_string(port);
    // The counter moves twice per call: the first request has branch 1 and CSeq 2, the next branch
    // 3 and CSeq 4. A fresh branch marks a new transaction rather than a retransmission.
    int n = cseq++;
    std::string msg =
        "REGISTER sip:sip.test SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bK-" +
        std::to_string(n) + "-" + std::to_string(getpid()) +
        "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@sip.test>;tag=t1\r\nTo: <sip:alice@sip.test>\r\n"
        "Call-ID: digest-" +
        std::to_string(getpid()) + "@127.0.0.1\r\nCSeq: " + std::to_string(cseq++) +
        " REGISTER\r\nContact: <sip:alice@" + me + ">\r\nExpires: 60\r\n";
    if (!authorization.empty()) msg += "Authorization: " + authorization + "\r\n";
    msg += "Content-Length: 0\r\n\r\n";
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    pollfd p{fd, POLLIN, 0};
    // A timeout gives "", which the test's first loop takes as "not up yet" and sends again.
    if (poll(&p, 1, waitMs) <= 0) return "";
    char buf[4096];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, size_t(got)) : "";
  }
};

// Matches the name, case included, only after a line break, so never inside another header's
// value. The 4 skips that CRLF and the ": " after the name.
std::string Header(const std::string& response, const std::string& name) {
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// In "SIP/2.0 401 Unauthorized" the code starts at offset 8 and atoi stops at the next space,
// giving 401. An empty response gives 0, which matches no expected status.
int Status(const std::string& response) {
  return response.size() > 12 ? std::atoi(response.c_str() + 8) : 0;
}

TEST(DigestKamailio, AcceptsOurAnswersToMd5AndSha256Challenges) {
  if (access(kKamailio, X_OK) != 0) GTEST_SKIP() << "kamailio is not installed (scripts/install-deps)";
  for (const char* algorithm : {"MD5", "SHA-256"}) {
    SCOPED_TRACE(algorithm);
    Kamailio k(algorithm);
    Client c(k.port);
    // Until kamailio answers (it may still be starting): a generous bound, not a timing.
    std::string challenge;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (challenge.empty() && std::chrono::steady_clock::now() < deadline) challenge = c.Register("", 200);
    ASSERT_EQ(401, Status(challenge)) << challenge;
    std::string www = Header(challenge, "WWW-Authenticate");
    SipDigestHeader parsed;
    ASSERT_TRUE(SipDigestChallengeParse(&parsed, www.c_str(), -1, 0)) << www << " result " << parsed.Result;
    // Without this check, a server offering MD5 in both rounds would go unnoticed.
    EXPECT_EQ(std::string(algorithm) == "MD5" ? 0 : 1, parsed.Algorithm.Id);
    SipDigestResponse r;
    ASSERT_TRUE(SipDigestResponsePrepare(&r, &parsed, "alice", "secret-pw", nullptr));
    // Both rounds write from the same r, which carries the count from one answer to the next under
    // one nonce.
    for (const char* nc : {"nc=00000001", "nc=00000002"}) {
      // The digest covers URI and method, so both must equal those in the request line that
      // Register builds.
      std::string authorization = SipDigestResponseWrite(&r, "sip:sip.test", "REGISTER");
      EXPECT_NE(std::string::npos, authorization.find(nc));
      std::string answer = c.Register(authorization, 10000);
      EXPECT_EQ(200, Status(answer)) << authorization << "\n" << answer;
    }
    // A wrong password is refused.
    SipDigestResponse wrong;
    ASSERT_TRUE(SipDigestResponsePrepare(&wrong, &parsed, "alice", "not-it", nullptr));
    EXPECT_EQ(401, Status(c.Register(SipDigestResponseWrite(&wrong, "sip:sip.test", "REGISTER"), 10000)));
  }
}

}  // namespace
