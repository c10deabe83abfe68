// The registrar port's defences and its bindings through the whole server: a source whose INVITEs
// leave their digest challenges unanswered is blocked (IP filter rules per transport, an attack log
// row) and unblocked after the relax time, while an account's proxy is never counted. The server is
// the binary's shared one; the tests run on a SIP port of their own (91).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "zrlib/call/tests/e2e/E2eServer.h"

namespace {

using e2e::E2eServer;
using e2e::Eventually;
using e2e::Quote;
using e2e::ReadFile;

constexpr int kVaddr = 91;

// One OPTIONS from a fresh port of `from` to the port: whether any answer came within waitMs.
bool OptionsAnswered(const std::string& from, int sipPort, int waitMs = 1500) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(sipPort));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  bool answered = false;
  socklen_t len = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    const std::string me = from + ":" + std::to_string(ntohs(local.sin_port));
    const std::string target = "127.0.0.1:" + std::to_string(sipPort);
    static int n = 0;
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(++n);
    const std::string req = "OPTIONS sip:" + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
                            ";branch=z9hG4bK-probe-" + id + ";rport\r\nFrom: <sip:probe@" + me + ">;tag=p" +
                            id + "\r\nTo: <sip:" + target + ">\r\nCall-ID: probe-" + id +
                            "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        ssize_t(req.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[2048];
      answered = poll(&p, 1, waitMs) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
    }
  }
  close(fd);
  return answered;
}

class RegistrarE2e : public ::testing::Test {
 protected:
  E2eServer& s = E2eServer::Get();
  static inline int udp = 0, tcp = 0;
  static inline bool loaded = false;

  void SetUp() override {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
    ASSERT_TRUE(s.ok()) << s.error();
    if (!loaded) {
      ASSERT_NO_FATAL_FAILURE(LoadPort());
    }
  }

  // Port 91 on loopback, UDP and TCP, registrar on, digest credentials, attack detection at once
  // (StartTout 0) above 20 unanswered challenges a second, relaxed after 10 s; its account "trunk"
  // names the proxy 127.0.0.3. Its UDP links close 15 s after their last datagram, later than the
  // relax time: the challenges a blocked source left unanswered must count when they are due, not
  // when its link closes (that would start a second attack right after the first one ended).
  void LoadPort() {
    udp = e2e::ListenPort();
    tcp = e2e::ListenPort();
    const std::string v = std::to_string(kVaddr);
    s.Sql(
        "insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (" + v + ", 'reg" + v +
        "', -1, 13);"
        "insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId) select 1114112, " +
        v +
        ", Id from NET_INTERFACE_ADDR_TYPE where Name = 'e2e loopback';"
        "insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) select " +
        v +
        ", Id from MEDIA_RTP_PROFILE where Name = 'e2e';"
        "insert into SIP_STACK_REMOTE_SERVERS (Name, S_pAdr, S_Pars_Udp_Port) values ('e2e proxy', "
        "'127.0.0.3', 5060);"
        "insert into SIP_STACK_USERS (Type, Port, AccountName, ProxySrv_Id, Registration_Enable) select 2, " +
        v +
        ", 'trunk', Id, false from SIP_STACK_REMOTE_SERVERS where Name = 'e2e proxy';"
        "insert into SIP_STACK_USERS (Type, Port, UserInfo) values (0, " +
        v + ", '920'), (0, " + v + ", '921'), (0, " + v +
        ", '922');"
        "insert into SEC_USERS (Login, Owner_Type, Owner_Id) select UserInfo, 1114112, Id from "
        "SIP_STACK_USERS "
        "where Port = " +
        v +
        " and Type = 0;"
        "insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256) select s.Id, 0, "
        "md5(s.Login || ':ZrLibRealm:e2e-secret'), encode(sha256((s.Login || "
        "':ZrLibRealm:e2e-secret')::bytea), "
        "'hex') from SEC_USERS s join SIP_STACK_USERS u on u.Id = s.Owner_Id where s.Owner_Type = 1114112 "
        "and "
        "u.Port = " +
        v +
        ";"
        "insert into SIP_STACK_CFG (Port, Udp_Port, Udp_CloseDelay, Tcp_Enable, Tcp_Port, Registrar_Enable, "
        "IpFilterEnable, IpFilterThreshold, IpFilterPortTout, IpFilterSecCtxTout, IpFilterRelaxTout, "
        "IpFilterStartTout) values (" +
        v + ", " + std::to_string(udp) + ", 15000, true, " + std::to_string(tcp) +
        ", true, true, 20, 1000, 1000, 10000, 0);");
    ASSERT_EQ("1", s.Sql("select count(*) from SIP_STACK_CFG where Port=" + v)) << "port 91 did not load";
    loaded = true;
    ASSERT_TRUE(Eventually([&] { return e2e::Listening(udp) && e2e::Listening(tcp, true); }, 60000))
        << "port 91 does not listen";
  }

  // sipp sending `calls` INVITEs at `rate` a second from `from`, each challenge acknowledged and
  // left unanswered; its exit status.
  int Attack(const std::string& from, int rate, int calls) {
    const std::string log = s.Dir() + "/sipp-attack-" + from;
    const std::string cmd = "timeout 60 " SIPP " -sf " E2E_DIR "/sipp/attack-invite.xml -s 555 -i " + from +
                            " -p " + std::to_string(e2e::FreePort()) + " -r " + std::to_string(rate) +
                            " -m " + std::to_string(calls) + " -timeout 40 -trace_msg -message_file " +
                            Quote(log + ".msg") + " 127.0.0.1:" + std::to_string(udp) + " >" +
                            Quote(log + ".out") + " 2>&1";
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // sipp runs scenario as station `user` (digest login, password "e2e-secret") from its own port
  // toward port 91 over UDP, at most timeoutSec; its exit status.
  int Station(const std::string& scenario, const std::string& user, int timeoutSec = 30) {
    const int port = e2e::PortOf(user);
    const std::string log = s.Dir() + "/sipp-" + scenario + "-" + user;
    const std::string cmd = "timeout " + std::to_string(timeoutSec + 10) + " " SIPP " -sf " E2E_DIR "/sipp/" +
                            scenario + " -s " + user + " -au " + user +
                            " -ap e2e-secret -m 1 -i 127.0.0.1 -p " + std::to_string(port) + " -timeout " +
                            std::to_string(timeoutSec) + " -trace_msg -message_file " + Quote(log + ".msg") +
                            " 127.0.0.1:" + std::to_string(udp) + " >" + Quote(log + ".out") + " 2>&1";
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // The user's registration on port 91: "live", "ended" (ValidTo at 1601) or "" (no row).
  std::string Registration(const std::string& user) const {
    return s.Sql(
        "select case when r.ValidTo > (now() at time zone 'UTC') then 'live' when r.ValidTo < "
        "'1602-01-01' then 'ended' else 'expired' end from SIP_STACK_REGISTRAR r join SIP_STACK_USERS u on "
        "u.Id = r.UserId where u.Port = " +
        std::to_string(kVaddr) + " and u.UserInfo = '" + user + "'");
  }

  std::string Console() const { return ReadFile(s.Dir() + "/console.log"); }
  std::string Rules(const std::string& source) const {
    // Each rule sits in the chain of its protocol and port ("SIP/UDP/5060/...").
    return s.Sql(
        "select r.Protocol, split_part(c.Name,'/',3) from NET_IP_FILTER_RULE r join NET_IP_FILTER_CHAIN c "
        "on c.Id=r.ChainId and c.NodeId=r.NodeId where r.SrcIpAddr='" +
        source + "' order by r.Protocol");
  }
};

TEST_F(RegistrarE2e, UnansweredChallengesBlockTheSourceUntilTheRelaxTimeButNeverTheAccountsProxy) {
  // The account's proxy must be in the port's account list before the spoofed source sends.
  Eventually(
      [&] {
        return !s.Sql(
                     "select 1 from SIP_STACK_NETITF_ACCOUNT_STATE a join SIP_STACK_USERS u on u.Id = a.Id "
                     "where u.AccountName = 'trunk'")
                    .empty();
      },
      15000);
  int attacker = -1, proxy = -1;
  // 5 s of attack: blocked after about 2 s, its later INVITEs go unanswered. The checks of the block
  // run within the relax time of 10 s that follows.
  std::thread a([&] { attacker = Attack("127.0.0.2", 30, 150); });
  std::thread p([&] { proxy = Attack("127.0.0.3", 30, 150); });
  EXPECT_TRUE(Eventually([&] { return Console().find("SIP_ATTACK_ALERT <127.0.0.2>") != std::string::npos; }))
      << Console().substr(Console().size() > 4000 ? Console().size() - 4000 : 0);
  const std::string blocked = "6|" + std::to_string(tcp) + "\n17|" + std::to_string(udp);
  std::string rules;
  EXPECT_TRUE(Eventually([&] { return (rules = Rules("127.0.0.2")) == blocked; })) << rules;
  EXPECT_EQ("1", s.Sql("select count(*) from SIP_STACK_ATTACK_LOG where SourceIp='127.0.0.2' and SipPortId=" +
                       std::to_string(kVaddr) + " and Stop < '1970-01-01'"));
  const std::string packet = s.Sql(
      "select SourcePacket from SIP_STACK_ATTACK_LOG where SourceIp='127.0.0.2' order by Id desc limit 1");
  EXPECT_EQ(0u, packet.rfind("INVITE sip:555@", 0)) << packet;
  EXPECT_NE(std::string::npos, packet.find("Authorization: ***")) << packet;
  EXPECT_EQ(std::string::npos, packet.find("response=")) << "credentials logged in the clear: " << packet;

  // Blocked: a new port of the source hears nothing, another source is answered.
  EXPECT_TRUE(Eventually([&] { return !OptionsAnswered("127.0.0.2", udp); }, 20000));
  EXPECT_TRUE(OptionsAnswered("127.0.0.1", udp));
  a.join();
  p.join();
  EXPECT_NE(-1, attacker);
  EXPECT_NE(-1, proxy);
  EXPECT_EQ(std::string::npos, Console().find("SIP_ATTACK_ALERT <127.0.0.3>"));
  EXPECT_EQ("", Rules("127.0.0.3"));

  // The relax time without offences ends the attack: rules gone, the log row closed, the source
  // answered again.
  EXPECT_TRUE(Eventually(
      [&] { return Console().find("Sip attack stopped <127.0.0.2>") != std::string::npos; }, 60000));
  EXPECT_TRUE(Eventually([&] { return Rules("127.0.0.2").empty(); })) << Rules("127.0.0.2");
  EXPECT_TRUE(Eventually([&] {
    return s.Sql(
               "select count(*) from SIP_STACK_ATTACK_LOG where SourceIp='127.0.0.2' and Stop > "
               "'1970-01-01'") == "1";
  })) << s.Sql("select Id, SipPortId, SourceIp, Start, Stop from SIP_STACK_ATTACK_LOG order by Id");
  EXPECT_TRUE(Eventually([&] { return OptionsAnswered("127.0.0.2", udp); }, 20000));
}

// Runs after the attack test, which leaves 127.0.0.1 unblocked: it restarts the shared server.
TEST_F(RegistrarE2e, ARestartProbesEveryStoredContactAndEndsTheRegistrationOfTheOneThatIsGone) {
  const char* users[] = {"920", "921", "922"};
  for (const char* u : users) ASSERT_EQ(0, Station("register.xml", u)) << u;
  for (const char* u : users) EXPECT_EQ("live", Registration(u)) << u;
  // 920 and 921 are still there to answer their probe; 922's station is gone (nothing on its port).
  int answered[2] = {-1, -1};
  std::thread live0([&] { answered[0] = Station("restore-uas.xml", "920", 120); });
  std::thread live1([&] { answered[1] = Station("restore-uas.xml", "921", 120); });
  const std::string out = e2e::RestartServer(s);
  EXPECT_EQ("", out);
  EXPECT_TRUE(Eventually([&] { return e2e::Listening(udp); }, 120000)) << "port 91 does not listen again";
  live0.join();
  live1.join();
  EXPECT_EQ(0, answered[0]) << "920 got no probe";
  EXPECT_EQ(0, answered[1]) << "921 got no probe";
  // The probe that nobody answers ends after its transaction's time-out (64 x T1).
  EXPECT_TRUE(Eventually([&] { return Registration("922") == "ended"; }, 120000)) << Registration("922");
  EXPECT_EQ("live", Registration("920"));
  EXPECT_EQ("live", Registration("921"));
}

}  // namespace
