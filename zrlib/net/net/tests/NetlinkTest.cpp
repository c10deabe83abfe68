// The Linux collectors and "Net-Notify" in a network namespace of the test's own, with bridge
// interfaces made by `ip` (up without a carrier; skipped where namespaces cannot be made).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zrlib/core/kernel/tests/KernelFixture.h"
#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

using strmtest::Runner;

// Moves the calling thread (and what it starts) into a new network namespace; false when refused.
bool OwnNamespace() {
  return unshare(CLONE_NEWNET) == 0;
}

bool Ip(const std::string& args) {
  std::string cmd = "ip " + args + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Two bridge interfaces (up without a carrier): d0 with a permanent and a lifetime-limited IPv4 address, an IPv6 address
// and default routes of both families; d1 with the alias "Corp VPN".
bool MakeInterfaces() {
  return Ip("link set lo up") && Ip("link add d0 type bridge") && Ip("link set d0 address 02:00:00:00:00:d0") &&
         Ip("link set d0 up") && Ip("addr add 10.9.8.7/24 dev d0") &&
         Ip("addr add 10.9.9.9/24 dev d0 valid_lft 600 preferred_lft 600") &&
         Ip("addr add 2001:db8::7/64 dev d0 nodad") && Ip("route add default via 10.9.8.1") &&
         Ip("-6 route add default via 2001:db8::1 dev d0") && Ip("link add d1 type bridge") &&
         Ip("link set d1 alias 'Corp VPN'") && Ip("link set d1 up") && Ip("addr add 10.1.1.1/24 dev d1");
}

std::string Text(const NET_S_IP_ADDR& a) {
  char t[64] = "";
  if (a.Version) NetAddrToText(&a, t, sizeof t);
  return t;
}

TEST(NetLinuxCollectors, ReadInterfacesAddressesGatewaysAndRoutesOfTheNamespace) {
  bool skipped = false;
  std::thread worker([&] {
    if (!OwnNamespace() || !MakeInterfaces()) {
      skipped = true;
      return;
    }
    NetPvdCollectors c = NetLinuxCollectors();
    NetPvdState s;
    NetPvdStateInit(&s, &c);

    NetPvdItf* lo = NetPvdItfFind(&s, 1);
    ASSERT_NE(nullptr, lo);
    EXPECT_STREQ("lo", lo->SystemId);
    EXPECT_EQ(NET_E_ITF_TYPE_LOOPBACK, lo->Type);
    NetPvdItfRelease(&s, lo);

    struct Want {
      const char* addr;
      const char* itf;
      int32_t prefix;
      const char* gateway;
      int32_t applicable;
    };
    const Want wants[] = {
        {"127.0.0.1", "lo", 8, "", 0},
        {"10.9.8.7", "d0", 24, "10.9.8.1", 1},
        {"10.9.9.9", "d0", 24, "10.9.8.1", 1},
        {"2001:db8::7", "d0", 64, "2001:db8::1", 0},  // the IPv6 gateway, not the IPv4 one
        {"10.1.1.1", "d1 - Corp VPN", 24, "", 0},    // a VPN adapter's address never counts
    };
    for (const Want& w : wants) {
      SCOPED_TRACE(w.addr);
      NET_S_IP_ADDR ip{};
      NetAddrFromText(&ip, w.addr, -1);
      NetPvdLocalAddr* a = NetPvdLocalAddrFind(&s, &ip);
      ASSERT_NE(nullptr, a);
      EXPECT_STREQ(w.itf, a->Itf->Name);
      EXPECT_EQ(w.prefix, a->PrefixLength);
      EXPECT_EQ(w.gateway, Text(a->Gateway));
      EXPECT_EQ(w.applicable, a->Applicable);
      if (std::string(w.itf) == "d0") {
        EXPECT_EQ(1, a->Itf->Dhcp);  // an address with a lifetime
        const uint8_t mac[NET_MAC_SIZE] = {2, 0, 0, 0, 0, 0xd0};
        EXPECT_EQ(0, memcmp(mac, a->Itf->Mac, NET_MAC_SIZE));
      } else {
        EXPECT_EQ(0, a->Itf->Dhcp);
      }
      NetPvdLocalAddrRelease(&s, a);
    }

    // Routes of the main table: the default routes and the on-link prefixes, each on its interface;
    // the loopback routes from the local table, but not its host routes of our other addresses.
    std::set<std::string> routes;
    for (NetPvdRoute* r = NetPvdRouteNext(&s, nullptr); r; r = NetPvdRouteNext(&s, r)) {
      NetPvdItf* itf = NetPvdItfFind(&s, int32_t(r->Key.InterfaceIndex));
      routes.insert(Text(r->Key.Prefix) + "/" + std::to_string(r->Key.PrefixLength) + " " + (itf ? itf->SystemId : "?"));
      if (itf) NetPvdItfRelease(&s, itf);
    }
    for (const char* want :
         {"0.0.0.0/0 d0", "10.9.8.0/24 d0", "10.1.1.0/24 d1", "::/0 d0", "2001:db8::/64 d0", "127.0.0.0/8 lo", "::1/128 lo"})
      EXPECT_TRUE(routes.count(want)) << want;
    for (const char* unwanted : {"10.9.8.7/32 d0", "2001:db8::7/128 d0"}) EXPECT_FALSE(routes.count(unwanted)) << unwanted;

    // A loopback peer gets a loopback source address (the UDP switch's children choose theirs so).
    NetPvdBindAddrSet bind;
    NetPvdBindAddrSetInit(&bind);
    for (const char* peer : {"127.0.0.1", "127.0.0.2", "::1"}) {
      SCOPED_TRACE(peer);
      NET_S_IP_ADDR any{}, to{}, from{};
      NetAddrFromText(&to, peer, -1);
      NetAddrSetAny(&any, to.Version);
      NetPvdBindAddrCollect(&s, &bind, 0, &any);
      ASSERT_EQ(1, NetPvdBindAddrChooseSource(&bind, &to, &from, nullptr));
      EXPECT_EQ(to.Version == NET_E_IP_VERSION_VERSION_4 ? "127.0.0.1" : "::1", Text(from));
    }
    NetPvdBindAddrSetClear(&bind);
    NetPvdStateFree(&s);
  });
  worker.join();
  if (skipped) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN and ip)";
}

TEST(NetLinuxNotify, SendsEachKindOnceAtStartThenOnAChange) {
  KerStartParams p = TestParams(0, 12);
  KerInit(&p, nullptr);
  KerWaitStarted();
  std::mutex mu;
  std::vector<uint16_t> ids;
  Runner r;
  r.onOther = [&](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_NET) {
      std::lock_guard<std::mutex> g(mu);
      ids.push_back(m->Id);
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  ASSERT_GT(r.Start("NotifyOwner"), 0);
  bool own = false;
  KER_T_HANDLE stop = 0;
  r.Run([&] {
    own = OwnNamespace() && Ip("link add d0 type bridge") && Ip("link set d0 up");
    if (own) stop = NetLinuxNotifyStart(nullptr);
  });
  auto count = [&](uint16_t id) {
    std::lock_guard<std::mutex> g(mu);
    return std::count(ids.begin(), ids.end(), id);
  };
  if (own) {
    ASSERT_NE(0, stop);
    ASSERT_TRUE(Eventually([&] { return count(NET_MESS_ITF_IP_ROUTE_CHANGE_IND) >= 1; }, strmtest::kWaitMs));
    {
      std::lock_guard<std::mutex> g(mu);
      ASSERT_GE(ids.size(), 3u);
      EXPECT_EQ(NET_MESS_ITF_IP_INTERFACE_CHANGE_IND, ids[0]);
      EXPECT_EQ(NET_MESS_ITF_IP_ADDR_CHANGE_IND, ids[1]);
      EXPECT_EQ(NET_MESS_ITF_IP_ROUTE_CHANGE_IND, ids[2]);
    }
    auto addrsBefore = count(NET_MESS_ITF_IP_ADDR_CHANGE_IND);
    auto routesBefore = count(NET_MESS_ITF_IP_ROUTE_CHANGE_IND);
    r.Run([] { Ip("addr add 10.7.7.7/24 dev d0"); });
    EXPECT_TRUE(Eventually([&] { return count(NET_MESS_ITF_IP_ADDR_CHANGE_IND) > addrsBefore; }, strmtest::kWaitMs));
    r.Run([] { Ip("route add 10.20.0.0/16 via 10.7.7.1"); });
    EXPECT_TRUE(Eventually([&] { return count(NET_MESS_ITF_IP_ROUTE_CHANGE_IND) > routesBefore; }, strmtest::kWaitMs));
    KerExitSyncSignal(stop);
  }
  StopKernel();
  if (!own) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN and ip)";
}


// The whole path in a process of its own namespace: the socket provider with the Linux collectors
// learns an address added by `ip` through "Net-Notify", so a bind to it finds it, and a route added
// the same way.
int RunProviderInNamespace() {
  if (!OwnNamespace() || !Ip("link set lo up") || !Ip("link add b0 type bridge") || !Ip("link set b0 up") ||
      !Ip("addr add 10.9.8.7/24 dev b0"))
    return 77;
  NetPvdCollectors collectors = NetLinuxCollectors();
  NetPvdSetCollectors(&collectors);
  KerStartParams p = TestParams(4, 12);
  p.InitHook = RegisterProviderState;
  KerInit(&p, nullptr);
  KerWaitStarted();
  auto known = [](const char* text) {
    NET_S_IP_ADDR ip{};
    NetAddrFromText(&ip, text, -1);
    NetPvdState* s = NetPvdStateGet();
    NetPvdLocalAddr* a = s ? NetPvdLocalAddrFind(s, &ip) : nullptr;
    if (a) NetPvdLocalAddrRelease(s, a);
    return a != nullptr;
  };
  auto routed = [](const char* text, uint32_t length) {
    NET_S_IP_ADDR prefix{};
    NetAddrFromText(&prefix, text, -1);
    NetPvdState* s = NetPvdStateGet();
    bool found = false;
    for (NetPvdRoute* r = s ? NetPvdRouteNext(s, nullptr) : nullptr; r; r = NetPvdRouteNext(s, r))
      found = found || (r->Key.PrefixLength == length && NetAddrCompare(&r->Key.Prefix, &prefix) == 0);
    return found;
  };
  RmInitBlock rmInit{};
  char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "QovTest");
  KerThreadCreate(&d);
  NetDnsThreadDesc(&d);
  KerThreadCreate(&d);
  NetPvdSockThreadDesc(&d);
  KER_T_HANDLE sock = KerThreadCreate(&d);
  int code = 0;
  if (!Eventually([&] { return KerThreadIsReady(sock) != 0; }, strmtest::kWaitMs)) code = 1;
  if (!code && !known("10.9.8.7")) code = 2;  // read at start
  if (!code && known("10.9.8.8")) code = 3;
  if (!code && !Ip("addr add 10.9.8.8/24 dev b0")) code = 4;
  if (!code && !Eventually([&] { return known("10.9.8.8"); }, strmtest::kWaitMs)) code = 5;
  if (!code && !Ip("addr del 10.9.8.7/24 dev b0")) code = 6;
  if (!code && !Eventually([&] { return !known("10.9.8.7"); }, strmtest::kWaitMs)) code = 7;
  if (!code && routed("10.30.0.0", 16)) code = 8;
  if (!code && !Ip("route add 10.30.0.0/16 dev b0")) code = 9;
  if (!code && !Eventually([&] { return routed("10.30.0.0", 16); }, strmtest::kWaitMs)) code = 10;
  StopKernel();
  NetPvdSetCollectors(nullptr);
  return code;
}

TEST(NetLinuxNotify, TheSocketProviderLearnsAddressesAndRoutesChangedInTheSystem) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunProviderInNamespace());
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN and ip)";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1 not READY, 2 start address unknown, 5 added address not learnt, "
                                       "7 removed address still known, 10 added route not learnt";
}

}  // namespace
