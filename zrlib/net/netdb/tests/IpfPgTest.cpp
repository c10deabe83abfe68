// The IP filter tables on the test cluster: the chain layout the stored functions build, the
// triggers' refusals and cascades, the address-text guard; then the module loading the filter
// engine of the provider state, a DROP that closes a live connection, and a timed rule expiring.
#include "zrlib/net/netdb/tests/NetdbFixture.h"

void DbItfTestExtraRegistrations(DbItf* itf) {
  // The module's tables in the catalog from the start, so that a restarted DBItf follows them.
  DbItfCatalog(itf)->Tables = DbItfTablesWith(NetDbTables());
  ApiDbItfModuleRegister(itf, NetDbModuleDesc(&netdbtest::kTestPlatform));
  netdbtest::RegisterProbe(itf);
}

namespace {

using NetDbIpfTest = netdbtest::NetDbTest;
using netdbtest::Owner;

TEST_F(NetDbIpfTest, BlockingBuildsTheChainLayoutOnceAndTheSameSourceGetsTheSameRule) {
  Start();
  std::string first = Block("10.1.2.3");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, Block("10.1.2.3"));
  EXPECT_NE(first, Block("10.1.2.4"));
  EXPECT_EQ("1", Value("select count(*) from NET_IP_FILTER_CHAIN where Name='INCOMING' and Type=1 and Policy=2"));
  std::string sub = Chain("SIP/UDP/5060");
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ("180", Value("select Lifetime from NET_IP_FILTER_CHAIN where Id=" + sub));
  EXPECT_EQ("t", Value("select Temporary from NET_IP_FILTER_CHAIN where Id=" + sub));
  EXPECT_EQ("1", Value("select count(*) from NET_IP_FILTER_RULE where Policy=1 and Protocol=17 and DstPort=5060 and "
                       "NextChainId=" + sub + " and ChainId=" + Chain("INCOMING")));
  // A non-temporary rule takes the sub-chain's lifetime; a temporary one never expires by time.
  EXPECT_EQ("t", Value("select abs(extract(epoch from ExpiryTime-localtimestamp)-180)<5 from NET_IP_FILTER_RULE "
                       "where Id=" + first));
  std::string temporary = Block("10.1.2.5", 17, 5060, 3, true);
  EXPECT_EQ("infinity", Value("select ExpiryTime from NET_IP_FILTER_RULE where Id=" + temporary));
  // Each new source takes the next sequence number of the sub-chain; a sub-chain made unlimited
  // gives its new non-temporary rules no expiry; a blocked source for another protocol goes to the
  // sub-chain of that protocol.
  std::string seq = "select Sequence from NET_IP_FILTER_RULE where Id=";
  EXPECT_EQ(std::to_string(std::stoi(Value(seq + temporary)) + 1), Value(seq + Block("10.1.2.6")));
  ASSERT_EQ("", Error("update NET_IP_FILTER_CHAIN set Lifetime=2147483647 where Id=" + sub));
  EXPECT_EQ("infinity", Value("select ExpiryTime from NET_IP_FILTER_RULE where Id=" + Block("10.1.2.8")));
  std::string tcp = Block("10.1.2.3", 6);
  EXPECT_NE(first, tcp);
  EXPECT_EQ(Chain("SIP/TCP/5060"), Value("select ChainId from NET_IP_FILTER_RULE where Id=" + tcp));
  EXPECT_EQ(tcp, Block("10.1.2.3", 6));
  // The names of the sub-chains.
  EXPECT_EQ("WEB/443", Value("select zrf_NET_GET_IP_FILTER_CHAIN_NAME(1,2,6,443)"));
  EXPECT_EQ("SIP/TCP/5061/Save", Value("select zrf_NET_GET_IP_FILTER_CHAIN_NAME(2,0,6,5061)"));
  EXPECT_EQ("UNK/NUL/7", Value("select zrf_NET_GET_IP_FILTER_CHAIN_NAME(0,2,1,7)"));
  // An accepted source goes into a '/Save' sub-chain that the port's sub-chain calls first, for its protocol.
  std::string accepted = Block("10.7.7.7", 17, 5060, 2);
  std::string save = Chain("SIP/UDP/5060/Save");
  ASSERT_FALSE(save.empty());
  EXPECT_EQ(save, Value("select ChainId from NET_IP_FILTER_RULE where Id=" + accepted));
  EXPECT_EQ("17", Value("select Protocol from NET_IP_FILTER_RULE where Sequence=0 and Policy=1 and NextChainId=" + save));
}

// The module's own call (a prepared statement from the second call on) blocks the source with its
// full-length prefix as a temporary rule, and blocking it again finds the same rule.
TEST_F(NetDbIpfTest, BlockSipGivesTheSourceItsPrefixAndTheSameRuleOnTheNextCall) {
  Start();
  NET_S_IP_ADDR v4{}, v6{};
  ASSERT_TRUE(NetAddrFromText(&v4, "192.0.2.7", -1));
  ASSERT_TRUE(NetAddrFromText(&v6, "2001:db8::7", -1));
  int32_t first = 0, again = 0, six = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    first = NetDbIpfBlockSip(itf, 17, 5060, &v4);
    again = NetDbIpfBlockSip(itf, 17, 5060, &v4);
    six = NetDbIpfBlockSip(itf, 17, 5060, &v6);
  }));
  ASSERT_GT(first, 0);
  EXPECT_EQ(first, again);
  std::string row = "select SrcIpAddr||' '||SrcIpPrefixLength||' '||Temporary::text||' '||ExpiryTime||' '||Policy from "
                    "NET_IP_FILTER_RULE where Id=";
  EXPECT_EQ("192.0.2.7 32 true infinity 3", Value(row + std::to_string(first)));
  EXPECT_EQ("2001:db8::7 128 true infinity 3", Value(row + std::to_string(six)));
}

TEST_F(NetDbIpfTest, TriggersRefuseCyclesChainMovesSecondMainChainsAndUnreadableAddressTexts) {
  Start();
  std::string a = SubChain("A"), b = SubChain("B");
  ASSERT_EQ("", Error("insert into NET_IP_FILTER_RULE (NodeId,ChainId,NextChainId,Sequence,Policy) values (" + node_ +
                      "," + b + "," + a + ",1,1)"));
  EXPECT_EQ("Cycling rules chain detected",
            Error("insert into NET_IP_FILTER_RULE (NodeId,ChainId,NextChainId,Sequence,Policy) values (" + node_ + "," +
                  a + "," + b + ",1,1)"));
  EXPECT_EQ("Cycling rules chain detected",
            Error("insert into NET_IP_FILTER_RULE (NodeId,ChainId,NextChainId,Sequence,Policy) values (" + node_ + "," +
                  a + "," + a + ",2,1)"));
  ASSERT_EQ("", Error("insert into NET_IP_FILTER_RULE (NodeId,ChainId,Sequence,Policy) values (" + node_ + "," + b +
                      ",2,3)"));
  EXPECT_EQ("Delete old and create new rule instead of changing ChainId.",
            Error("update NET_IP_FILTER_RULE set ChainId=" + a + " where ChainId=" + b + " and Sequence=2"));
  Block("10.1.2.3");
  EXPECT_EQ("Only subchain type chain can exist multiple times",
            Error("insert into NET_IP_FILTER_CHAIN (NodeId,Type,Name) values (" + node_ + ",1,'X')"));
  EXPECT_EQ("", Error("insert into NET_IP_FILTER_CHAIN (NodeId,Type,Name) values (" + node_ + ",0,'C')"));

  struct Case {
    const char* text;
    bool stored;
  } cases[] = {{"10.0.0.0/8", false}, {"10.0.0.1 ", false}, {"fe80::1%eth0", false}, {"10.0.0.1", true},
               {"2001:db8::1:0:0:0:1", true}, {"0x0a.1", true}, {"::ffff", true}};
  int seq = 10;
  for (const Case& c : cases) {
    std::string error = Error("insert into NET_IP_FILTER_RULE (NodeId,ChainId,Sequence,Policy,SrcIpAddr) values (" +
                              node_ + "," + a + "," + std::to_string(seq++) + ",3,'" + c.text + "')");
    EXPECT_EQ(c.stored ? "" : "Invalid IP address text in filter rule", error) << c.text;
  }
}

TEST_F(NetDbIpfTest, DeletingTheLastRuleOrTheTargetChainTakesTheCallingRulesAlong) {
  Start();
  std::string rule = Block("10.1.2.3");
  std::string sub = Chain("SIP/UDP/5060");
  ASSERT_EQ("", Error("delete from NET_IP_FILTER_RULE where Id=" + rule));
  EXPECT_EQ("0", Value("select count(*) from NET_IP_FILTER_CHAIN where Id=" + sub));
  EXPECT_EQ("0", Value("select count(*) from NET_IP_FILTER_RULE where NextChainId is not null"));
  EXPECT_EQ("1", Value("select count(*) from NET_IP_FILTER_CHAIN where Name='INCOMING'"));
  // A kept chain that is deleted takes the rules calling it.
  std::string a = SubChain("A"), b = SubChain("B");
  ASSERT_EQ("", Error("update NET_IP_FILTER_CHAIN set Temporary=false where Id in (" + a + "," + b + ")"));
  ASSERT_EQ("", Error("insert into NET_IP_FILTER_RULE (NodeId,ChainId,NextChainId,Sequence,Policy) values (" + node_ +
                      "," + a + "," + b + ",1,1)"));
  ASSERT_EQ("", Error("insert into NET_IP_FILTER_RULE (NodeId,ChainId,Sequence,Policy) values (" + node_ + "," + a +
                      ",2,3)"));
  ASSERT_EQ("", Error("delete from NET_IP_FILTER_CHAIN where Id=" + b));
  EXPECT_EQ("1", Value("select count(*) from NET_IP_FILTER_RULE where ChainId=" + a));
}

TEST_F(NetDbIpfTest, TheLoadedFilterClosesALiveConnectionOfABlockedSourceAndTimedRulesExpire) {
  Start();
  NetPvdState* s = NetPvdStateGet();
  ASSERT_NE(s, nullptr);
  Owner owner;
  owner.Start();
  NET_S_TCPUDP_ADDR local{}, peer{};
  NetAddrFromText(&local.Ip, "10.0.0.1", -1);
  local.Port = 5061;
  NetAddrFromText(&peer.Ip, "192.0.2.9", -1);
  peer.Port = 40000;
  NetIpfBinding* live = NetIpfBindingCreate(s, NET_IP_PROTOCOL_TCP, owner.Handle, 7, &local, &peer);
  // Rules from an earlier run of the node: the temporary one goes with the load.
  std::string kept = Block("198.51.100.1", 6, 5061);
  std::string temporary = Block("198.51.100.2", 6, 5061, 3, true);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_IPF_SUBSCRIBE_REQ, 0), itfHandle_, owner.Handle);
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock guard(s->Ipf.Lock);
    return s->Ipf.Incoming != nullptr;
  }));
  EXPECT_EQ("0", Value("select count(*) from NET_IP_FILTER_RULE where Id=" + temporary));
  EXPECT_EQ("1", Value("select count(*) from NET_IP_FILTER_RULE where Id=" + kept));
  EXPECT_EQ(0, owner.Closes.load());
  Block("192.0.2.9", 6, 5061);
  EXPECT_TRUE(Eventually([&] { return owner.Closes.load() == 1; }));
  // A sub-chain with a one-second lifetime: its rule is deleted by the expiry timer.
  std::string timed = Block("203.0.113.1", 6, 9000);
  ASSERT_EQ("", Error("update NET_IP_FILTER_CHAIN set Lifetime=1 where Name='SIP/TCP/9000'"));
  int32_t sub = std::stoi(Chain("SIP/TCP/9000"));
  int32_t call = std::stoi(Value("select Id from NET_IP_FILTER_RULE where NextChainId=" + std::to_string(sub)));
  ASSERT_EQ("", Error("update NET_IP_FILTER_RULE set ExpiryTime='-infinity' where Id=" + timed));
  EXPECT_TRUE(Eventually([&] { return Value("select count(*) from NET_IP_FILTER_RULE where Id=" + timed) == "0"; }));
  // The emptied sub-chain and the rule calling it go too; the engine follows before the test ends.
  EXPECT_TRUE(Eventually([&] {
    std::shared_lock guard(s->Ipf.Lock);
    return !KerAvlFind(&s->Ipf.Rules, &call) && !KerAvlFind(&s->Ipf.Chains, &sub);
  }));
  NetIpfBindingFree(s, live);
}

}  // namespace
