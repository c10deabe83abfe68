// zr-sip-net run with a TLS port (the certificate store's default certificate, no database): raw
// SIP over the openssl tool's client, sipp behind Kamailio relaying over TLS, old protocols and
// clients without a user's certificate refused; our own TLS client verifying its server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

namespace {

using sipnettool::Sh;

bool Listening(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A CA (ca.pem, its folder trust/ for SSL_CERT_DIR) and a server key (srv.key) with two
// certificates of it: srv.pem for 127.0.0.1 and other.pem for another address.
void MakePeerCertificates(const std::string& d) {
  Sh("(cd '" + d +
     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 5 -subj '/CN=Peer CA' "
     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
     "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=peer && "
     "printf 'subjectAltName=IP:127.0.0.1\\n' > srv.ext && printf 'subjectAltName=IP:10.9.9.9\\n' > "
     "other.ext && "
     "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile "
     "srv.ext && "
     "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 -extfile "
     "other.ext && "
     "mkdir -p trust && cp ca.pem trust/ && openssl rehash trust) 2>/dev/null");
}

class Tls : public ::testing::Test {
 protected:
  sipnettool::ToolProcess tool_;
  uint16_t port_ = 0, tls_ = 0;
  std::string dir_;
  pid_t relay_ = -1;

  void SetUp() override {
    char pattern[] = "/tmp/sip-net-tls-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (relay_ > 0) {
      kill(relay_, SIGTERM);
      waitpid(relay_, nullptr, 0);
    }
    tool_.Stop();
    Sh("rm -rf '" + dir_ + "'");
  }

  // Idle links close after a second, so a client that waits for the server's close has its answer.
  void Start(const std::string& verify = "none") {
    port_ = zrtest::FreeLoopbackPort();
    tls_ = zrtest::FreeLoopbackPort();
    ASSERT_NE(0, port_);
    ASSERT_NE(0, tls_);
    std::string p = std::to_string(port_);
    std::string line =
        tool_.Start({"--bind", "127.0.0.1", "--udp", p, "--tcp", p, "--tls", std::to_string(tls_),
                     "--tls-verify", verify, "--state-dir", dir_ + "/state", "--close-delay", "1000"});
    ASSERT_EQ(0u, line.find("ready")) << "zr-sip-net said: " << line;
  }

  // One OPTIONS over the openssl tool's client with the given options; everything it printed.
  std::string Options(const std::string& options) {
    std::ofstream(dir_ + "/options.txt") << "OPTIONS sip:svc@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS "
                                            "127.0.0.1:5999;branch=z9hG4bK-tls1;rport\r\n"
                                            "From: <sip:alice@127.0.0.1>;tag=f1\r\nTo: "
                                            "<sip:svc@127.0.0.1>\r\nCall-ID: tls-1\r\nCSeq: 1 OPTIONS\r\n"
                                            "Content-Length: 0\r\n\r\n";
    return Sh("cd '" + dir_ + "' && timeout 20 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" +
              std::to_string(tls_) + " " + options + " <options.txt");
  }
};

TEST_F(Tls, RawOptionsOverTls12IsAnsweredAndOlderProtocolsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out = Options("-tls1_2");
  EXPECT_NE(std::string::npos, out.find("SIP/2.0 200 OK\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Via: SIP/2.0/TLS 127.0.0.1:5999;received=127.0.0.1;rport=")) << out;
  EXPECT_NE(std::string::npos, Options("-tls1_3").find("SIP/2.0 200 OK\r\n"));
  out = Options("-tls1_1 -cipher DEFAULT:@SECLEVEL=0");
  EXPECT_EQ(std::string::npos, out.find("SIP/2.0")) << out;
  EXPECT_NE(std::string::npos, out.find("alert protocol version")) << out;
}

// Under STRICT a client must show a certificate of a trusted CA that names a user: none at all,
// and a self-signed one, are refused in the handshake.
TEST_F(Tls, StrictRefusesClientsWithoutAUsersCertificate) {
  ASSERT_NO_FATAL_FAILURE(Start("strict"));
  EXPECT_EQ(std::string::npos, Options("").find("SIP/2.0")) << "no certificate";
  Sh("cd '" + dir_ +
     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout me.key -out me.pem -days 2 -subj /CN=me");
  EXPECT_EQ(std::string::npos, Options("-cert me.pem -key me.key").find("SIP/2.0")) << "self-signed";
}

// sipp speaks no TLS: Kamailio takes its UDP requests and relays them over TLS to the port.
TEST_F(Tls, SippBehindKamailioOverTlsGetsItsAnswer) {
  if (access(KAMAILIO, X_OK) != 0 || access(SIPP, X_OK) != 0) GTEST_SKIP() << "kamailio or sipp is missing";
  ASSERT_NO_FATAL_FAILURE(Start());
  uint16_t udp = zrtest::FreeLoopbackPort(), local = zrtest::FreeLoopbackPort();
  std::string d = dir_;
  Sh("cd '" + d +
     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout relay.key -out relay.pem -days 2 -subj "
     "/CN=relay");
  Sh("sed -e 's|@DIR@|" + d + "|g; s|@UDP@|" + std::to_string(udp) + "|; s|@TLS_LOCAL@|" +
     std::to_string(local) + "|; s|@TLS_PEER@|" + std::to_string(tls_) + "|' " + KAMAILIO_DIR +
     "/relay-tls.cfg > '" + d + "/relay.cfg'");
  Sh("sed -e 's|@DIR@|" + d + "|g' " + KAMAILIO_DIR + "/tls.cfg > '" + d + "/tls.cfg'");
  relay_ = fork();
  if (relay_ == 0) {
    std::string log = d + "/relay.log";
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    execl(KAMAILIO, KAMAILIO, "-f", (d + "/relay.cfg").c_str(), "-DD", "-E", "-Y", d.c_str(), "-P",
          (d + "/relay.pid").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Kamailio opens its listeners once its children run.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Listening(local) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Listening(local)) << Sh("cat '" + d + "/relay.log'");
  std::string cmd = std::string("timeout 60 ") + SIPP + " -sf " + SIPP_DIR +
                    "/options.xml -m 1 -t u1 -i 127.0.0.1 " + "127.0.0.1:" + std::to_string(udp) +
                    " >/dev/null 2>&1";
  EXPECT_EQ(0, system(cmd.c_str())) << Sh("cat '" + d + "/relay.log'");
}

// The port's own TLS connection (zr-sip-net --uac .../tls) to a python TLS peer: a chain of a CA
// the host trusts naming the address gets the request through; an unknown CA, or a certificate of
// another address, fails the handshake and the request ends with 503.
TEST_F(Tls, OurClientVerifiesTheServersChainAndName) {
  std::string d = dir_;
  MakePeerCertificates(d);
  struct Case {
    const char* Name;
    const char* Cert;
    bool Trusted;
    const char* Result;
  } cases[] = {{"trusted", "srv", true, "uac OPTIONS 200"},
               {"unknown CA", "srv", false, "uac OPTIONS 503"},
               {"other address", "other", true, "uac OPTIONS 503"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out = d + "/peer-" + c.Cert + (c.Trusted ? "-t" : "-u") + ".out";
    Sh("python3 " + std::string(TLS_PEER) + " --cert '" + d + "/" + c.Cert + ".pem' --key '" + d +
       "/srv.key' >'" + out + "' 2>&1 & echo $! >'" + out + ".pid'");
    int peer = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!peer && std::chrono::steady_clock::now() < end) {
      std::string text = Sh("cat '" + out + "'");
      if (text.rfind("port ", 0) == 0) peer = atoi(text.c_str() + 5);
      if (!peer) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(peer, 0) << Sh("cat '" + out + "'");
    uint16_t p = zrtest::FreeLoopbackPort();
    std::string line = tool_.Start(
        {"--bind", "127.0.0.1", "--udp", std::to_string(p), "--tcp", std::to_string(p), "--state-dir",
         d + "/state", "--uac", "OPTIONS@127.0.0.1:" + std::to_string(peer) + "/tls"},
        c.Trusted ? "SSL_CERT_DIR=" + d + "/trust" : "SSL_CERT_DIR=" + d + "/none");
    ASSERT_EQ(0u, line.find("ready")) << line;
    EXPECT_EQ(c.Result, tool_.Line(20000)) << Sh("cat '" + out + "'");
    tool_.Stop();
    Sh("kill $(cat '" + out + ".pid') 2>/dev/null");
  }
}

// An outgoing session over TLS (zr-sip-net --session ...;transport=tls): the dialog's own TLS link
// to Kamailio, which verifies as client transactions do, and on over UDP to sipp, which checks
// our INVITE's headers and answers; ACK and BYE follow the recorded route back through the proxy.
TEST_F(Tls, ASessionOverTlsThroughKamailioReachesSippAndEndsWithBye) {
  if (access(KAMAILIO, X_OK) != 0 || access(SIPP, X_OK) != 0) GTEST_SKIP() << "kamailio or sipp is missing";
  std::string d = dir_;
  MakePeerCertificates(d);
  uint16_t udp = zrtest::FreeLoopbackPort(), tls = zrtest::FreeLoopbackPort(), uas = zrtest::FreeLoopbackPort();
  Sh("sed -e 's|@DIR@|" + d + "|g; s|@UDP@|" + std::to_string(udp) + "|; s|@TLS@|" + std::to_string(tls) +
     "|; s|@UAS@|" + std::to_string(uas) + "|' " + KAMAILIO_DIR + "/proxy-tls.cfg > '" + d + "/proxy.cfg'");
  Sh("sed -e 's|@DIR@|" + d + "|g; s|relay.key|srv.key|; s|relay.pem|srv.pem|' " + KAMAILIO_DIR +
     "/tls.cfg > '" + d + "/tls.cfg'");
  relay_ = fork();
  if (relay_ == 0) {
    std::string log = d + "/proxy.log";
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    execl(KAMAILIO, KAMAILIO, "-f", (d + "/proxy.cfg").c_str(), "-DD", "-E", "-Y", d.c_str(), "-P",
          (d + "/proxy.pid").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Listening(tls) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Listening(tls)) << Sh("cat '" + d + "/proxy.log'");
  Sh("(timeout 60 " + std::string(SIPP) + " -sf " + SIPP_DIR +
     "/dlg-uas-tls.xml -m 1 -t u1 -i 127.0.0.1 -p " + std::to_string(uas) + " -nostdin >'" + d +
     "/sipp.out' 2>&1; echo $? >'" + d + "/sipp.rc') >/dev/null 2>&1 &");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds before the INVITE comes
  uint16_t p = zrtest::FreeLoopbackPort();
  std::string line = tool_.Start({"--bind", "127.0.0.1", "--udp", std::to_string(p), "--tcp",
                                  std::to_string(p), "--t1", "50", "--state-dir", d + "/state", "--session",
                                  "sip:uas@localhost:" + std::to_string(tls) + ";transport=tls"},
                                 "SSL_CERT_DIR=" + d + "/trust");
  ASSERT_EQ(0u, line.find("ready")) << line;
  EXPECT_EQ("session ok", tool_.Line(20000));
  std::vector<std::string> finals;
  while (finals.size() < 3) {
    std::string l = tool_.Line(20000);
    if (l.empty()) break;
    if (l.find(" 100") == std::string::npos) finals.push_back(l);  // not the proxy's 100 Trying
  }
  EXPECT_EQ((std::vector<std::string>{"dlg INVITE 180", "dlg INVITE 200", "dlg BYE 200"}), finals)
      << Sh("cat '" + d + "/proxy.log'");
  end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Sh("test -s '" + d + "/sipp.rc' && echo done") != "done\n" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ("0\n", Sh("cat '" + d + "/sipp.rc'")) << Sh("cat '" + d + "/sipp.out'");
  // A proxy whose CA the host does not trust: every connection fails its handshake, and after its
  // retries the session is refused.
  tool_.Stop();
  line = tool_.Start(
      {"--bind", "127.0.0.1", "--udp", std::to_string(p), "--tcp", std::to_string(p), "--state-dir",
       d + "/state", "--session", "sip:uas@127.0.0.1:" + std::to_string(tls) + ";transport=tls"},
      "SSL_CERT_DIR=" + d + "/none");
  ASSERT_EQ(0u, line.find("ready")) << line;
  EXPECT_EQ("session 503", tool_.Line(30000));
}

}  // namespace
