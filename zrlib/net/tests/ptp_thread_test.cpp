// The "Ptp" thread end to end in a network namespace of its own: a master port on one end of a veth
// pair and a slave port of it on the other end, both in one thread, the real socket provider with
// software time stamps below them; a plain socket listens to the group and forges messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "clock/ker_clock.h"
#include "kernel/tests/kernel_fixture.h"
#include "strm/tests/strm_fixture.h"
#include "zrlib/net/net_bytes.h"
#include "zrlib/net/net_netlink.h"
#include "zrlib/net/net_ptp_thread.h"
#include "zrlib/net/net_ptp_wire.h"
#include "zrlib/net/net_pvd_core.h"
#include "zrlib/net/tests/fake_net.h"

namespace {

using strmtest::Runner;
using Clock = std::chrono::steady_clock;

const char kMasterIp[] = "10.78.0.1";
const char kSlaveIp[] = "10.78.0.2";
const char kGroup[] = "224.0.1.129";
const NET_S_PTP_PORT_IDENTITY kMaster{0xA0A0A0A0A0A0A0A0ull, 1};
const NET_S_PTP_PORT_IDENTITY kSlave{0xB0B0B0B0B0B0B0B0ull, 1};

int Shell(const std::string& cmd) {
  return system((cmd + " >/dev/null 2>&1").c_str());
}

// A socket on the group at port, joined on the slave's end, or a sender from an address.
int GroupSocket(uint16_t port, const char* joinOn) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ip_mreq r{};
  inet_pton(AF_INET, kGroup, &r.imr_multiaddr);
  inet_pton(AF_INET, joinOn, &r.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &r.imr_interface, sizeof r.imr_interface);
  int zero = 0;  // only its own membership: each message once, as it arrives at the slave's end
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  return fd;
}

struct Seen {
  std::string bytes;
  std::string from;
  Clock::time_point at;
};

// Reads what the group carries on the two ports until stop is set.
struct Listener {
  int event = GroupSocket(319, kSlaveIp), general = GroupSocket(320, kSlaveIp);
  std::mutex mu;
  std::vector<Seen> seen;
  std::atomic<bool> stop{false};
  std::thread thread{[this] { Run(); }};
  void Run() {
    while (!stop) {
      pollfd p[2] = {{event, POLLIN, 0}, {general, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (auto& q : p) {
        if (!(q.revents & POLLIN)) continue;
        char buf[256];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t r = recvfrom(q.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({std::string(buf, size_t(std::max<ssize_t>(r, 0))), text, Clock::now()});
      }
    }
  }
  // Messages of the PTP type (first nibble) from one address.
  std::vector<Seen> Of(int type, const char* from) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Seen> out;
    for (auto& s : seen)
      if (!s.bytes.empty() && (s.bytes[0] & 0x0F) == type && s.from == from) out.push_back(s);
    return out;
  }
  ~Listener() {
    stop = true;
    thread.join();
    close(event);
    close(general);
  }
};

KerMess* PortUpdate(const NET_S_PTP_PORT_IDENTITY& own, bool master, const NET_S_PTP_PORT_IDENTITY& peer,
                    const char* peerIp, const char* bindIp) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_UPDATE_IND, 512);
  KerMessAddIe(&m, &own, NET_IE_PTP_PORT_IDENTITY, sizeof own);
  NET_S_PTP_PORT_CONFIG c{};
  c.MasterCapability = master;
  c.SlaveCapability = !master;
  c.Ieee1588 = 1;
  c.SyncPeriod = 1000;
  c.DelayPeriod = 1000;
  c.ResponseTime = 500;
  c.EventPort = 319;
  c.GeneralPort = 320;
  c.McastGroup = FakeNet::Ip(kGroup);
  c.PeerIdentity = peer;
  if (peerIp) c.PeerIpAddr = FakeNet::Ip(peerIp);
  KerMessAddIe(&m, &c, NET_IE_PTP_PORT_CONFIG, sizeof c);
  NET_S_PVD_ADDR_BIND b{1, FakeNet::Ip(bindIp)};
  KerMessAddIe(&m, &b, NET_IE_PTP_PORT_BIND, sizeof b);
  return m;
}

class PtpInner : public ::testing::Test {
 protected:
  KER_T_HANDLE ptp_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  Runner dns_, db_;
  std::mutex mu_;
  std::vector<int32_t> statuses_;  // PTP_PORT_STATUS_IND of the slave port, in order
  bool subscribed_ = false;

  void SetUp() override {
    if (!getenv("NET_PTP_INNER")) GTEST_SKIP() << "runs inside the namespace test below";
    ASSERT_EQ(0, Shell("ip link set lo up && ip link add pt0 type veth peer name pt1 && ip addr add " +
                       std::string(kMasterIp) + "/24 dev pt0 && ip addr add " + kSlaveIp +
                       "/24 dev pt1 && ip link set pt0 up && ip link set pt1 up && "
                       "for c in all default pt0 pt1; do sysctl -qw net.ipv4.conf.$c.accept_local=1 "
                       "net.ipv4.conf.$c.rp_filter=0; done"));
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    KerThreadCreate(&d);
    ASSERT_GT(dns_.Start("Dns"), 0);
    dns_.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    db_.onOther = [this](KerMess* m) {
      std::lock_guard<std::mutex> g(mu_);
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PTP_SUBSCRIBE_REQ) subscribed_ = true;
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_PTP_PORT_STATUS_IND) {
        auto* id = static_cast<NET_S_PTP_PORT_IDENTITY*>(KerMessFindIe(m, NET_IE_PTP_PORT_IDENTITY));
        auto* s = static_cast<NET_S_PTP_PORT_STATUS*>(KerMessFindIe(m, NET_IE_PTP_PORT_STATUS));
        if (id && s && id->ClockIdentity == kSlave.ClockIdentity) statuses_.push_back(s->Status);
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    ASSERT_GT(db_.Start("NetDb"), 0);
    db_.Run([] {
      KerServeTypeId(26, 1);
      KerSetReady(1);
    });
    NetPvdSockThreadDesc(&d);
    KerThreadCreate(&d);
    NetPtpThreadDesc(&d);
    ptp_ = KerThreadCreate(&d);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(ptp_) != 0; }, strmtest::kWaitMs));
  }
  void TearDown() override {
    if (!getenv("NET_PTP_INNER")) return;
    StopKernel();
    NetPvdSetCollectors(nullptr);
  }
  // Updates come from the database side's handle: the port reports its status there.
  void Update(KerMess* m) {
    db_.Run([&] { KerMessSend(m, ptp_); });
  }
  std::vector<int32_t> Statuses() {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
  }
};

TEST_F(PtpInner, ASlaveFollowsItsMasterOverSoftwareStampsAndIgnoresAForgerOfTheMastersIdentity) {
  Listener listen;
  Update(PortUpdate(kMaster, true, NET_S_PTP_PORT_IDENTITY{~0ull, -1}, nullptr, kMasterIp));
  Update(PortUpdate(kSlave, false, kMaster, kMasterIp, kSlaveIp));
  ASSERT_TRUE(Eventually([&] { return !Statuses().empty(); }, 15000)) << "no status of the slave port";
  EXPECT_EQ(std::vector<int32_t>{NET_E_PTP_STATUS_IEEE_1588_SOFTWARE}, Statuses());
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_TRUE(subscribed_);
  }
  // The master's messages as the wire carries them: two-step Syncs a second apart, Follow_Ups,
  // and 54-byte Delay_Resps.
  ASSERT_TRUE(Eventually(
      [&] {
        return listen.Of(NET_E_PTP_MSG_TYPE_SYNC, kMasterIp).size() >= 2 &&
               !listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp).empty();
      },
      15000));
  std::vector<Seen> syncs = listen.Of(NET_E_PTP_MSG_TYPE_SYNC, kMasterIp);
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_EQ(44u, syncs[0].bytes.size());
  EXPECT_EQ(0x02, uint8_t(syncs[0].bytes[6]));  // flag 0x0200: two-step
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(syncs[1].at - syncs[0].at).count();
  EXPECT_GE(gap, 900);
  EXPECT_LE(gap, 2500);  // never early; a loaded machine may be late
  std::vector<Seen> followUps = listen.Of(NET_E_PTP_MSG_TYPE_FOLLOW_UP, kMasterIp);
  ASSERT_FALSE(followUps.empty());
  EXPECT_EQ(44u, followUps[0].bytes.size());
  std::vector<Seen> answers = listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(54u, answers[0].bytes.size());
  // A Pdelay_Req from another host gets a 54-byte Pdelay_Resp and its follow-up, both to the asker.
  {
    int asker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(320);  // the follow-up's port; the answer itself goes to 319 (the listener)
    inet_pton(AF_INET, kSlaveIp, &at.sin_addr);
    int one = 1;
    setsockopt(asker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(asker, reinterpret_cast<sockaddr*>(&at), sizeof at);
    uint8_t out[64];
    size_t n = NetPtpWritePdelayReq(out, 0, NET_S_PTP_PORT_IDENTITY{0xC0C0, 1}, 77);
    sockaddr_in master{};
    master.sin_family = AF_INET;
    master.sin_port = htons(319);
    inet_pton(AF_INET, kMasterIp, &master.sin_addr);
    sendto(asker, out, n, 0, reinterpret_cast<sockaddr*>(&master), sizeof master);
    pollfd pf{asker, POLLIN, 0};
    ASSERT_EQ(1, poll(&pf, 1, 5000)) << "no Pdelay_Resp_Follow_Up";
    char buf[128];
    ssize_t r = recv(asker, buf, sizeof buf, 0);
    EXPECT_EQ(54, r);
    EXPECT_EQ(NET_E_PTP_MSG_TYPE_PDELAY_RESP_FOLLOW_UP, buf[0] & 0x0F);
    close(asker);
  }

  // One host, one clock: the corrections stay within the stamps' jitter.
  EXPECT_LT(std::llabs(KerClockOffset()), 100000) << "offset " << KerClockOffset();

  // A host that only claims the master's identity, an hour ahead, five times: no step.
  int forger = GroupSocket(0, kSlaveIp);
  sockaddr_in event{}, general{};
  event.sin_family = general.sin_family = AF_INET;
  inet_pton(AF_INET, kGroup, &event.sin_addr);
  general.sin_addr = event.sin_addr;
  event.sin_port = htons(319);
  general.sin_port = htons(320);
  for (uint32_t i = 0; i < 5; i++) {
    uint8_t out[64];
    size_t n = NetPtpWriteSync(out, 0, kMaster, 900 + i);
    sendto(forger, out, n, 0, reinterpret_cast<sockaddr*>(&event), sizeof event);
    KER_T_TIME_STAMP now;
    KerClockNow(&now);
    n = NetPtpWriteFollowUp(out, 0, kMaster, 900 + i, int64_t(now) + 36000000000LL);
    sendto(forger, out, n, 0, reinterpret_cast<sockaddr*>(&general), sizeof general);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // pacing of the forger, not a wait for us
  }
  ASSERT_TRUE(Eventually([&] { return listen.Of(NET_E_PTP_MSG_TYPE_FOLLOW_UP, kSlaveIp).size() >= 5; }, 5000));
  // A few more genuine exchanges after the forgeries.
  size_t before = listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp).size();
  ASSERT_TRUE(Eventually([&] { return listen.Of(NET_E_PTP_MSG_TYPE_DELAY_RESP, kMasterIp).size() >= before + 2; },
                         15000));
  EXPECT_LT(std::llabs(KerClockOffset()), 100000) << "the forger moved the clock: " << KerClockOffset();
  close(forger);
}

TEST(Ptp, RunsInANetworkNamespace) {
  if (geteuid() != 0 || system("unshare -n true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and network namespaces (ports 319/320, veth)";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string cmd = std::string("NET_PTP_INNER=1 unshare -n ") + self + " --gtest_filter=PtpInner.* 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, out);
  std::string text;
  char buf[4096];
  for (size_t k; (k = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, k);
  int status = pclose(out);
  EXPECT_EQ(0, status) << text;
  EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test")) << text;
}

}  // namespace
