// The "DNS-SD" thread against an independent multicast DNS peer (python3-zeroconf): the test runs
// inside a network namespace of its own, joined by a veth pair to a second namespace where the
// peer browses, listens, asks and competes for a name.
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/net/net/NetMdnsThread.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

using strmtest::Runner;

const char kPython[] = "/usr/bin/python3";
const char kOwnIp[] = "10.77.0.1";
const char kPeerIp[] = "10.77.0.2";

int g_round = 0;  // one peer namespace per test

std::string PeerNs() {
  return "qovsd" + std::to_string(getpid()) + "-" + std::to_string(g_round);
}

std::string PeerCmd(const std::string& args) {
  return "ip netns exec " + PeerNs() + " " + kPython + " " NET_TEST_DATA "/mdns_peer.py " + args;
}

std::string Shell(const std::string& cmd, int* status = nullptr) {
  FILE* out = popen((cmd + " 2>&1").c_str(), "r");
  std::string text;
  if (!out) return text;
  char buf[4096];
  for (size_t k; (k = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, k);
  int s = pclose(out);
  if (status) *status = s;
  return text;
}

// A peer command running beside the test; its output is read when it ends.
struct Background {
  FILE* out = nullptr;
  explicit Background(const std::string& cmd) { out = popen((cmd + " 2>&1").c_str(), "r"); }
  std::string Line() {
    char buf[4096];
    return out && fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
  }
  std::string Rest() {
    std::string text;
    char buf[4096];
    for (size_t k; out && (k = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, k);
    if (out) pclose(out);
    out = nullptr;
    return text;
  }
  ~Background() { Rest(); }
};

void Copy(char* field, size_t size, const std::string& text) {
  snprintf(field, size, "%s", text.c_str());
}

// DNS_SD_UPDATE_ADVERTISE_RECORD_REQ for one instance on the veth end.
KerMess* AdvertiseReq(const std::string& service, const std::string& instance, int32_t port,
                      const std::vector<std::pair<std::string, std::string>>& txt) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_DNS_SD_UPDATE_ADVERTISE_RECORD_REQ, 4096);
  void* env = KerMessAddIe(&m, nullptr, NET_IE_DNS_INSTANCE_ENV, 0);
  NET_S_DNS_INSTANCE in{};
  in.Port = port;
  Copy(in.Domain, sizeof in.Domain, "local");
  Copy(in.Service, sizeof in.Service, service);
  Copy(in.Instance, sizeof in.Instance, instance);
  KerMessAddChildIe(&m, &env, &in, NET_IE_DNS_INSTANCE, sizeof in);
  NET_S_DNS_INSTANCE_ITF itf{};
  itf.IfId = int32_t(if_nametoindex("sd0"));
  itf.PrefixLength = 24;
  itf.BindAddr.Ip = FakeNet::Ip(kOwnIp);
  itf.BindAddr.Port = 5353;
  KerMessAddChildIe(&m, &env, &itf, NET_IE_DNS_INSTANCE_ITF, sizeof itf);
  for (auto& [k, v] : txt) {
    NET_S_DNS_INSTANCE_TXT t{};
    Copy(t.Key, sizeof t.Key, k);
    Copy(t.Value, sizeof t.Value, v);
    KerMessAddChildIe(&m, &env, &t, NET_IE_DNS_INSTANCE_TXT, sizeof t);
  }
  return m;
}

class DnsSdInner : public ::testing::Test {
 protected:
  KER_T_HANDLE rm_ = 0, dnsSd_ = 0;
  RmInitBlock rmInit_{};
  char rmName_[64];
  Runner dns_;

  void SetUp() override {
    if (!getenv("NET_DNSSD_INNER")) GTEST_SKIP() << "runs inside the namespace test below";
    ++g_round;
    std::string ns = PeerNs();
    // The veth of the last test may still be going away with its peer's namespace.
    std::string setup = "ip link del sd0 >/dev/null 2>&1; ip link set lo up && ip link add sd0 type veth peer name sd1 && ip netns add " + ns +
                        " && ip link set sd1 netns " + ns + " && ip addr add " + kOwnIp +
                        "/24 dev sd0 && ip link set sd0 up && ip netns exec " + ns + " ip addr add " + kPeerIp +
                        "/24 dev sd1 && ip netns exec " + ns + " ip link set sd1 up && ip netns exec " + ns +
                        " ip link set lo up";
    int status = 0;
    std::string out = Shell(setup, &status);
    ASSERT_EQ(0, status) << out;
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p = TestParams(4, 12);
    p.InitHook = RegisterProviderState;
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit_, rmName_, "QovTest");
    rm_ = KerThreadCreate(&d);
    ASSERT_GT(dns_.Start("Dns"), 0);
    dns_.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    NetPvdSockThreadDesc(&d);
    KerThreadCreate(&d);
    NetDnsSdThreadDesc(&d);
    dnsSd_ = KerThreadCreate(&d);
    ASSERT_TRUE(Eventually([&] { return KerThreadIsReady(dnsSd_) != 0; }, strmtest::kWaitMs));
  }
  void TearDown() override {
    if (!getenv("NET_DNSSD_INNER")) return;
    StopKernel();
    NetPvdSetCollectors(nullptr);
    Shell("ip netns del " + PeerNs());
  }
  void Advertise(KerMess* m) { KerMessSend(m, dnsSd_); }
};

TEST_F(DnsSdInner, AZeroconfPeerFindsTheInstanceAndAnswersComeAsProbedAnnouncedAndAsked) {
  // Until the two announcements that follow the probes, however late a busy machine sends them.
  Background listen(PeerCmd(std::string("listen ") + kPeerIp + " 60 2"));
  ASSERT_EQ("listening\n", listen.Line());
  Advertise(AdvertiseReq("_http._tcp", "Qov Test", 8080, {{"txtvers", "1"}, {"sn", "QOV123"}, {"hostname", "qovhost"}}));
  int status = 0;
  std::string found = Shell(PeerCmd(std::string("browse ") + kPeerIp + " _http._tcp.local. 15"), &status);
  ASSERT_EQ(0, status) << found;
  EXPECT_NE(std::string::npos, found.find("\"name\": \"Qov Test._http._tcp.local.\"")) << found;
  EXPECT_NE(std::string::npos, found.find("\"port\": 8080")) << found;
  EXPECT_NE(std::string::npos, found.find("\"txtvers\": \"1\"")) << found;
  EXPECT_NE(std::string::npos, found.find("\"sn\": \"QOV123\"")) << found;
  EXPECT_NE(std::string::npos, found.find("\"hostname\": \"qovhost\"")) << found;

  // Three probes 250 ms apart, then two announcements 1 s apart.
  std::string rest = listen.Rest();
  std::istringstream seen(rest);
  std::vector<long> probes, announces;
  long ms;
  std::string kind, from;
  while (seen >> ms >> kind >> from) {
    if (from != kOwnIp) continue;
    if (kind == "probe") probes.push_back(ms);
    if (kind == "announce" && probes.size() >= 3) announces.push_back(ms);
  }
  ASSERT_GE(probes.size(), 3u);
  ASSERT_GE(announces.size(), 2u);
  for (size_t i = 1; i < 3; i++) {
    // Seen at the peer: a late arrival of one shortens the next gap a little.
    EXPECT_GE(probes[i] - probes[i - 1], 200) << "probe " << i;
    EXPECT_LE(probes[i] - probes[i - 1], 1000) << "probe " << i;
  }
  EXPECT_GE(announces[0] - probes[2], 200);
  EXPECT_GE(announces[1] - announces[0], 930);
  EXPECT_LE(announces[1] - announces[0], 2000);

  // A question with the unicast bit from a spare port is answered to that port.
  std::string qu = Shell(PeerCmd(std::string("qu ") + kPeerIp + " _http._tcp.local."));
  EXPECT_NE(std::string::npos, qu.find("unicast Qov Test._http._tcp.local")) << qu;
}

TEST_F(DnsSdInner, AnInstanceWhoseNameAnotherHostHoldsIsRenamedWithTheNextNumber) {
  Background rival(PeerCmd(std::string("rival ") + kPeerIp + " _tarv-qovpro._tcp.local. 'Qov Node' 12"));
  ASSERT_EQ("registered\n", rival.Line());
  Advertise(AdvertiseReq("_tarv-qovpro._tcp", "Qov Node", 7070, {{"txtvers", "1"}}));
  int status = 0;
  std::string found =
      Shell(PeerCmd(std::string("browse ") + kPeerIp + " _tarv-qovpro._tcp.local. 20 'Qov Node (2)'"), &status);
  ASSERT_EQ(0, status) << found;
  EXPECT_NE(std::string::npos, found.find("\"port\": 7070")) << found;
}

TEST(DnsSd, AdvertisesToAnIndependentPeerInANetworkNamespace) {
  if (system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "network namespaces cannot be made here";
  if (system((std::string(kPython) + " -c 'import zeroconf' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps)";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  int status = 0;
  std::string text =
      Shell(std::string("NET_DNSSD_INNER=1 unshare -n ") + self + " --gtest_filter=DnsSdInner.*", &status);
  EXPECT_EQ(0, status) << text;
  EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 2 tests")) << text;
}

}  // namespace
