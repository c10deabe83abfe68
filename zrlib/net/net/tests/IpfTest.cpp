// IP filter engine inside a running kernel: the provider state module registered by the init hook,
// probe threads that own connections and receive the close requests, and the kernel's reports
// captured from its LogText service.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/net/net/tests/FakeNet.h"
#include "zrlib/bus/strm/StrmTypes.h"

namespace {

std::mutex g_logLock;
std::vector<std::string> g_log;

void CaptureLog(int error, const char* text) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log.push_back(std::string(error ? "E " : "N ") + text);
}
size_t LogCount(const std::string& part) {
  std::lock_guard<std::mutex> guard(g_logLock);
  return size_t(std::count_if(g_log.begin(), g_log.end(),
                              [&](const std::string& l) { return l.find(part) != l.npos; }));
}

FakeNet g_net;

NET_S_TCPUDP_ADDR At(const char* ip, uint32_t port) {
  NET_S_TCPUDP_ADDR t{};
  t.Ip = FakeNet::Ip(ip);
  t.Port = port;
  return t;
}

// A thread that keeps the trace ids of the close requests and the field ids of the journals it gets.
struct Owner {
  Probe probe;
  std::vector<int> closes;  // trace ids
  std::vector<std::vector<int32_t>> journals;
  std::vector<std::string> jumpNames;

  KER_T_HANDLE Start(const char* name) {
    probe.onMessage = [this](KerMess* m) {
      std::lock_guard<std::mutex> guard(probe.mu);
      if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL &&
          m->Id == KER_MESS_ENUM_CDRI3_PVD_CTRL_ITERNAL_CLOSE_REQ)
        closes.push_back(KerThreadCurrentTraceId());  // the header's trace id, as the kernel hands it over
      if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_IPF_SUBSCRIBE_JOURNAL_IND) {
        std::vector<int32_t> ids;
        for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
          ids.push_back(KerIeHeader(ie)->Type);
          if (KerIeHeader(ie)->Type == NET_IE_IPF_RULE_UPDATE)
            jumpNames.push_back(static_cast<NET_S_IPF_RULE*>(ie)->JumpName);
        }
        journals.push_back(ids);
      }
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    return probe.Start(name);
  }
  std::vector<int> Closes() {
    std::lock_guard<std::mutex> guard(probe.mu);
    return closes;
  }
};

class NetModuleTest : public KernelTest {
 protected:
  NetPvdState* s = nullptr;
  std::vector<std::unique_ptr<Owner>> owners;
  std::vector<NetIpfBinding*> bindings;

  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_logLock);
      g_log.clear();
    }
    KerServices services{};
    services.LogText = CaptureLog;
    KerSetServices(&services);
    g_net = FakeNet{};
    g_net.itfs = {{1, "lo", {{"127.0.0.1", 8}}}};
    NetPvdCollectors collectors = g_net.Collectors();
    NetPvdSetCollectors(&collectors);
    StartKernel(2, RegisterProviderState);
    s = NetPvdStateGet();
    ASSERT_NE(nullptr, s);
  }
  void TearDown() override {
    for (NetIpfBinding* b : bindings) NetIpfBindingFree(s, b);
    StopKernel();
    NetPvdSetCollectors(nullptr);
    KerServices none{};
    KerSetServices(&none);
  }

  Owner& NewOwner(const char* name) {
    owners.push_back(std::make_unique<Owner>());
    owners.back()->Start(name);
    return *owners.back();
  }
  void Chain(int32_t id, int32_t type, int32_t policy, int32_t enable = 1) {
    NET_S_IP_FILTER_CHAIN row{};
    row.Id = id;
    row.Type = type;
    row.Policy = policy;
    row.Enable = enable;
    snprintf(row.Name, sizeof row.Name, "chain%d", id);
    NetIpfChainSet(s, id, &row);
  }
  struct RuleRow {
    int32_t chain;
    int32_t sequence;
    int32_t policy;
    int32_t protocol = NET_IP_PROTOCOL_ANY;
    const char* src = "";
    int32_t srcPrefix = 0;
    int32_t dstPort = 0;
    int32_t next = 0;
    int32_t enable = 1;
  };
  void Rule(int32_t id, const RuleRow& r) {
    NET_S_IP_FILTER_RULE row{};
    row.Id = id;
    row.Enable = r.enable;
    row.ChainId = r.chain;
    row.Sequence = r.sequence;
    row.Policy = r.policy;
    row.Protocol = r.protocol;
    snprintf(row.SrcIpAddr, sizeof row.SrcIpAddr, "%s", r.src);
    row.SrcIpPrefixLength = r.srcPrefix;
    row.DstPort = r.dstPort;
    row.NextChainId = r.next;
    NetIpfRuleSet(s, id, &row);
  }
  NetIpfBinding* Listen(int32_t protocol, const char* ip, uint32_t port) {
    NET_S_TCPUDP_ADDR local = At(ip, port);
    bindings.push_back(NetIpfBindingCreate(s, protocol, 0, 0, &local, nullptr));
    return bindings.back();
  }
  NetIpfBinding* Connected(Owner& owner, uint16_t traceId, const char* peer, uint32_t peerPort) {
    NET_S_TCPUDP_ADDR local = At("10.0.0.1", 5060), remote = At(peer, peerPort);
    bindings.push_back(
        NetIpfBindingCreate(s, NET_IP_PROTOCOL_TCP, owner.probe.handle, traceId, &local, &remote));
    return bindings.back();
  }
  int32_t Tcp(NetIpfBinding* b, const char* peer) {
    NET_S_TCPUDP_ADDR remote = At(peer, 40000);
    return NetIpfMatchTcp(s, b, &b->Local, &remote);
  }
  int32_t Udp(NetIpfBinding* b, const char* sender) {
    NET_S_TCPUDP_ADDR from = At(sender, 40000);
    return NetIpfMatchUdp(s, b, &from);
  }
};

constexpr int32_t kIncoming = NET_E_IP_FILTER_TYPE_INCOMING;
constexpr int32_t kSub = NET_E_IP_FILTER_TYPE_SUBCHAIN;
constexpr int32_t kCall = NET_E_IP_FILTER_POLICY_CALL;
constexpr int32_t kAccept = NET_E_IP_FILTER_POLICY_ACCEPT;
constexpr int32_t kDrop = NET_E_IP_FILTER_POLICY_DROP;
constexpr int32_t kReturn = NET_E_IP_FILTER_POLICY_RETURN;

TEST_F(NetModuleTest, ModuleStartsWithTheCollectorsAndAcceptsUntilTheIncomingChainArrives) {
  NetPvdItf* lo = NetPvdItfFind(s, 1);
  ASSERT_NE(nullptr, lo);
  NetPvdItfRelease(s, lo);
  EXPECT_EQ(1u, LogCount("IP filter not loaded"));

  NetIpfBinding* tcp = Listen(NET_IP_PROTOCOL_TCP, "0.0.0.0", 443);
  NetIpfBinding* udp = Listen(NET_IP_PROTOCOL_UDP, "0.0.0.0", 5060);
  EXPECT_EQ(kAccept, Tcp(tcp, "198.51.100.1"));
  EXPECT_EQ(kAccept, Udp(udp, "198.51.100.1"));
  // An empty incoming chain refuses by its default policy, also for bindings made before it.
  Chain(1, kIncoming, kDrop);
  EXPECT_EQ(kDrop, Tcp(tcp, "198.51.100.1"));
  EXPECT_EQ(kDrop, Udp(udp, "198.51.100.1"));
  EXPECT_EQ(kDrop, Udp(Listen(NET_IP_PROTOCOL_UDP, "10.0.0.1", 9), "198.51.100.1"));
  // Deleting the incoming chain's row lifts the filter, for existing and new sockets alike.
  NetIpfChainSet(s, 1, nullptr);
  EXPECT_EQ(kAccept, Udp(udp, "198.51.100.1"));
  EXPECT_EQ(kAccept, Tcp(Listen(NET_IP_PROTOCOL_TCP, "0.0.0.0", 80), "198.51.100.1"));
}

TEST_F(NetModuleTest, PlaceholderTargetsReturnAndDisabledChainsGiveTheirDefault) {
  Chain(1, kIncoming, kDrop);
  Rule(10, {1, 1, kCall, NET_IP_PROTOCOL_ANY, "", 0, 0, 5});  // chain 5 has no row yet
  Rule(11, {1, 2, kAccept, NET_IP_PROTOCOL_ANY, "192.0.2.0", 24});
  NetIpfBinding* tcp = Listen(NET_IP_PROTOCOL_TCP, "0.0.0.0", 80);
  EXPECT_EQ(kAccept, Tcp(tcp, "192.0.2.1"));  // RETURN from the placeholder, then rule 11
  EXPECT_EQ(kDrop, Tcp(tcp, "198.51.100.1"));
  Chain(5, kSub, kDrop, 0);  // disabled: its default policy at once
  EXPECT_EQ(kDrop, Tcp(tcp, "192.0.2.1"));
  Chain(5, kSub, kReturn, 1);
  EXPECT_EQ(kAccept, Tcp(tcp, "192.0.2.1"));
}

// Under the leak checker: chains whose rows go while rules and bindings still hold them are freed
// when the filter is cleared at stop, and a held chain keeps filtering until its holders let go.
TEST_F(NetModuleTest, ChainsDeletedWhileHeldAreFreedAtStop) {
  Chain(1, kIncoming, kAccept);
  Chain(2, kSub, kDrop);
  Rule(10, {1, 1, kCall, NET_IP_PROTOCOL_TCP, "", 0, 80, 2});
  Rule(11, {2, 1, kAccept, NET_IP_PROTOCOL_ANY, "192.0.2.0", 24});
  NetIpfBinding* tcp = Listen(NET_IP_PROTOCOL_TCP, "0.0.0.0", 80);
  EXPECT_EQ(kDrop, Tcp(tcp, "198.51.100.1"));
  NetIpfChainSet(s, 2, nullptr);  // rules 10 and 11 and the binding still hold chain 2
  EXPECT_EQ(kAccept, Tcp(tcp, "192.0.2.1"));
  EXPECT_EQ(kDrop, Tcp(tcp, "198.51.100.1"));
  NetIpfChainSet(s, 1, nullptr);  // rule 10 still holds chain 1
  // A new row under a deleted id makes a new chain beside the one still held.
  Chain(2, kSub, kAccept);
}

TEST_F(NetModuleTest, CallLoopDropsAtDepthSixteenWithOneReportPerEvaluation) {
  Chain(1, kIncoming, kAccept);
  Chain(2, kSub, kReturn);
  Chain(3, kSub, kReturn);
  Rule(10, {1, 1, kCall, NET_IP_PROTOCOL_ANY, "", 0, 0, 2});
  Rule(11, {2, 1, kCall, NET_IP_PROTOCOL_ANY, "", 0, 0, 3});
  Rule(12, {3, 1, kCall, NET_IP_PROTOCOL_ANY, "", 0, 0, 2});
  NetIpfBinding* tcp = Listen(NET_IP_PROTOCOL_TCP, "0.0.0.0", 80);
  NetIpfBinding* udp = Listen(NET_IP_PROTOCOL_UDP, "0.0.0.0", 81);
  EXPECT_EQ(kDrop, Tcp(tcp, "192.0.2.1"));
  EXPECT_EQ(kDrop, Tcp(tcp, "192.0.2.2"));
  EXPECT_EQ(kDrop, Udp(udp, "192.0.2.1"));
  EXPECT_EQ(2u, LogCount("E NET IP filter match TCP child cycling"));
  EXPECT_EQ(1u, LogCount("E NET IP filter match UDP sender cycling"));
}

TEST_F(NetModuleTest, RefusingRuleClosesEveryConnectionFromThePeer) {
  Owner& a = NewOwner("OwnerA");
  Owner& b = NewOwner("OwnerB");
  Chain(1, kIncoming, kAccept);
  Connected(a, 11, "192.0.2.9", 40000);
  Connected(b, 12, "192.0.2.9", 40001);  // same peer, second port
  Connected(b, 13, "192.0.2.10", 40000);
  Rule(20, {1, 1, kDrop, NET_IP_PROTOCOL_TCP, "192.0.2.9", 32});
  ASSERT_TRUE(Eventually([&] { return a.Closes().size() == 1 && b.Closes().size() == 1; }));
  EXPECT_EQ(std::vector<int>{11}, a.Closes());
  EXPECT_EQ(std::vector<int>{12}, b.Closes());

  // Turning an accepting rule into a refusing one, with the same peer side, closes as well.
  Rule(21, {1, 0, kAccept, NET_IP_PROTOCOL_TCP, "192.0.2.10", 32});
  Rule(21, {1, 0, kDrop, NET_IP_PROTOCOL_TCP, "192.0.2.10", 32});
  ASSERT_TRUE(Eventually([&] { return b.Closes().size() == 2; }));
  EXPECT_EQ((std::vector<int>{12, 13}), b.Closes());
}

TEST_F(NetModuleTest, RuleThatDoesNotParseIsDeletedAndReported) {
  Chain(1, kIncoming, kAccept);
  Rule(7, {1, 1, kDrop, NET_IP_PROTOCOL_ANY, "192.0.2.0", 24});
  NetIpfBinding* udp = Listen(NET_IP_PROTOCOL_UDP, "0.0.0.0", 5060);
  EXPECT_EQ(kDrop, Udp(udp, "192.0.2.5"));
  Rule(7, {1, 1, kDrop, NET_IP_PROTOCOL_ANY, "192.0.2.0/24", 24});
  EXPECT_EQ(kAccept, Udp(udp, "192.0.2.5"));
  EXPECT_EQ(1u, LogCount("E NET IP filter rule 7 refused: address \"192.0.2.0/24\""));
}

TEST_F(NetModuleTest, ListenersMoveToTheIncomingChainWhenAWildcardRuleConcernsThem) {
  Chain(1, kIncoming, kAccept);
  Chain(2, kSub, kAccept);
  Rule(10, {1, 5, kCall, NET_IP_PROTOCOL_TCP, "", 0, 5060, 2});
  NetIpfBinding* sip = Listen(NET_IP_PROTOCOL_TCP, "0.0.0.0", 5060);
  EXPECT_EQ(2, sip->Chain->Id);  // the one fitting rule is a CALL: start at its target
  // A refusing rule for every port now fits too; the listener must see it.
  Rule(11, {1, 1, kDrop, NET_IP_PROTOCOL_TCP, "203.0.113.0", 24, 0});
  EXPECT_EQ(1, sip->Chain->Id);
  EXPECT_EQ(kDrop, Tcp(sip, "203.0.113.5"));
  EXPECT_EQ(kAccept, Tcp(sip, "198.51.100.5"));
  Rule(11, {1, 1, kDrop, NET_IP_PROTOCOL_TCP, "203.0.113.0", 24, 0, 0, 0});  // disabled: deleted
  EXPECT_EQ(2, sip->Chain->Id);
}

TEST_F(NetModuleTest, JournalReportsChangesInOrderAndCallRulesOnceTheirTargetIsDefined) {
  Owner& subscriber = NewOwner("Iptables");
  NetIpfSetSubscriber(s, subscriber.probe.handle);
  Chain(1, kIncoming, kAccept);
  Rule(10, {1, 1, kDrop, NET_IP_PROTOCOL_UDP, "192.0.2.1", 32});
  Rule(11, {1, 2, kCall, NET_IP_PROTOCOL_ANY, "", 0, 0, 4});  // target not defined: not yet reported
  Chain(4, kSub, kReturn);
  Rule(10, {1, 1, kDrop, NET_IP_PROTOCOL_UDP, "192.0.2.1", 32, 0, 0, 0});  // disabled: deleted
  NetIpfJournalFlush(s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(subscriber.probe.mu);
    return subscriber.journals.size() == 1;
  }));
  std::lock_guard<std::mutex> guard(subscriber.probe.mu);
  EXPECT_EQ((std::vector<int32_t>{NET_IE_IPF_CHAIN_UPDATE, NET_IE_IPF_RULE_UPDATE, NET_IE_IPF_CHAIN_UPDATE,
                                  NET_IE_IPF_RULE_UPDATE, NET_IE_IPF_RULE_DELETE}),
            subscriber.journals[0]);
  EXPECT_EQ((std::vector<std::string>{"", "chain4"}), subscriber.jumpNames);
}

}  // namespace

namespace {

TEST_F(NetModuleTest, BindAddressesComeFromTheRequestConfigurationInOrder) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ, 256);
  void* env = KerMessAddIe(&m, nullptr, CDRI3_IE_CONFIG_ENV, 0);
  CDRI3_S_NET_UDP_CONFIG udp{};
  udp.BindAddr = At("10.99.0.1", 0);  // not local: counted, adds nothing
  KerMessAddChildIe(&m, &env, &udp, CDRI3_IE_NET_UDP_CONFIG, sizeof udp);
  CDRI3_S_NET_TCP_CONFIG tcp{};
  tcp.BindAddr = At("127.0.0.1", 80);
  KerMessAddChildIe(&m, &env, &tcp, CDRI3_IE_NET_TCP_CONFIG, sizeof tcp);
  NetPvdBindAddrSet set;
  NetPvdBindAddrSetInit(&set);
  EXPECT_EQ(2, NetPvdBindAddrCollectConfig(s, &set, m));
  ASSERT_EQ(1u, set.Addresses.count);
  EXPECT_EQ(0, NetPvdBindAddrCollectConfig(s, &set, nullptr));
  NetPvdBindAddrSetClear(&set);
  KerMessRelease(m);
}

}  // namespace

namespace {

// Verdicts from several threads while the rules change under them: every verdict is one the rules
// could give at some moment (run under the sanitizers, this also checks the locking).
TEST_F(NetModuleTest, VerdictsStayConsistentWhileRulesChange) {
  Chain(1, kIncoming, kAccept);
  NetIpfBinding* udp = Listen(NET_IP_PROTOCOL_UDP, "0.0.0.0", 5060);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        int32_t v = Udp(udp, "192.0.2.1");
        if (v != kAccept && v != kDrop) odd.fetch_add(1);
      }
    });
  for (int round = 0; round < 300; ++round) {
    Rule(100 + round % 7, {1, round % 7, round % 2 ? kDrop : kAccept, NET_IP_PROTOCOL_ANY, "192.0.2.0", 24});
    if (round % 5 == 0) Rule(100 + round % 7, {1, 0, kDrop, NET_IP_PROTOCOL_ANY, "", 0, 0, 0, 0});
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(0, odd.load());
}

}  // namespace
