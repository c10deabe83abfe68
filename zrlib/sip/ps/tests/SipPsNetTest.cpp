// SIP-Ps behind the real SIP-Net on loopback, with sipp as the calling peer: the resource manager,
// "Dns", "Sock", the UDP switch, the SIP-Ps thread and a SIP-Net thread with one UDP port whose
// sessions go to SIP-Ps. The database, the switch, CP and MS are not there: SIP-Ps gets its port
// assignment from the test, as the DB service would send it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/net/net/NetDns.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/NetUdpswPvd.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sip/net/SipNetThread.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/portstack/tests/PsFixture.h"
#include "zrlib/sip/ps/SipPs.h"

namespace {

constexpr PS_T_VIRT_ADDR kPort = 5150;

template <class F>
bool WaitFor(F f, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SipPsNet : public ::testing::Test {
 protected:
  KER_T_HANDLE ps = 0, net = 0;
  uint32_t udp = 0;
  pstest::Double asker;  // outlives the kernel, whose thread it is
  SipNetThreadInit init;
  RmInitBlock rmInit{};
  char rmName[64] = {};
  bool kernel = false;

  void Start(bool assign) {
    NetPvdCollectors collectors = NetLinuxCollectors();
    NetPvdSetCollectors(&collectors);
    KerStartParams p;
    KerStartParamsInit(&p);
    p.InitHook = [] {
      KerModuleDesc desc;
      NetPvdStateModuleDesc(&desc);
      int32_t index = -1;
      KerModuleRegister(&desc, &index);
      SipTermTypeCacheRegister();
      SecItfCacheModuleRegister();
    };
    KerInit(&p, nullptr);
    KerWaitStarted();
    kernel = true;
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit, rmName, "SipPsNetTest");
    KER_T_HANDLE rm = KerThreadCreate(&d);
    NetDnsThreadDesc(&d);
    KerThreadCreate(&d);
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    ASSERT_GT(rm, 0);
    ASSERT_TRUE(WaitFor([&] { return KerThreadIsReady(sock) != 0; }));
    // The UDP switch is a provider object of its own, started from a kernel thread.
    KerThreadDescInit(&d);
    d.Create = [](void*, void* block) {
      NetUdpSwPvdStart(**static_cast<KER_T_HANDLE**>(block), nullptr);
      KerSetReady(1);
    };
    d.Handler = [](void*, KerMess* m) {
      return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
    };
    d.ContextSize = [] { return uint32_t(8); };
    static KER_T_HANDLE rmCopy;
    static KER_T_HANDLE* rmRef = &rmCopy;
    rmCopy = rm;
    d.InitBlock = &rmRef;
    d.InitLen = sizeof rmRef;
    d.Name = "SipPsNetTest-Pvd";
    KerThreadCreate(&d);

    SipPsThreadRegister(&d);
    ps = KerThreadCreate(&d);
    ASSERT_GT(ps, 0);
    if (assign) {
      // The DB service's assignment of the port to the SIP stack comes before SIP-Net reports it.
      KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, &kPort, 16);
      int32_t stack = PS_PORT_PROTOCOL_STACK_ID_SIP_STACK;
      KerMessAddIe(&m, &stack, IE_PS_PORT_STACK_ID, 4);
      KerMessSend(m, ps);
    }
    SipNetPortSettings port;
    port.VirtAddr = kPort;
    ASSERT_TRUE(NetAddrFromText(&port.BindIp, "127.0.0.1", -1));
    udp = zrtest::FreeLoopbackPort();
    port.UdpPort = udp;
    port.TcpPort = 0;
    init.Rm = rm;
    init.Owner = ps;
    init.Ports = {port};
    SipNetThreadRegister(&d, &init);
    net = KerThreadCreate(&d);
    ASSERT_GT(net, 0);
    ASSERT_TRUE(WaitFor([&] {
      SipNetNetPort* np = SipNetThreadPort(net, kPort);
      return np && SipNetNetPortReady(np);
    }));
  }
  void TearDown() override {
    if (!kernel) return;
    KerRequestStop();
    KerWaitStopped();
    KerReleaseAndJoin();
  }
  int Sipp(const char* scenario) {
    std::string cmd = std::string("timeout 60 ") + SIPP + " -sf " + SIPP_DIR + "/" + scenario +
                      " -m 1 -t u1 -p " + std::to_string(zrtest::FreeLoopbackPort()) +
                      " -i 127.0.0.1 127.0.0.1:" + std::to_string(udp) + " >/dev/null 2>&1";
    return system(cmd.c_str());
  }
};

TEST_F(SipPsNet, InviteToAPortSipPsDoesNotHaveIsRefusedWith503) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  Start(false);
  EXPECT_EQ(0, Sipp("invite-unavailable.xml"));
}

TEST_F(SipPsNet, InviteOnAnAssignedPortGetsAConnectionThatRefusesWithReason) {
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  Start(true);
  EXPECT_EQ(0, Sipp("invite-refused.xml"));
  // Twice: the first connection left nothing that takes the second call.
  EXPECT_EQ(0, Sipp("invite-refused.xml"));
}

// A readiness query that reaches the thread after the port was taken away is answered UNREADY, by
// the port: SIP-Ps, told READY and then an answer read before the port changed, would take a ready
// port for unready or an unready one for ready.
TEST_F(SipPsNet, AReadinessQueryIsAnsweredAfterWhatThePortWasToldBefore) {
  Start(false);
  ASSERT_GT(asker.Start("SipPsNetTest-Asker"), 0);
  SipNetNetPort* np = SipNetThreadPort(net, kPort);
  SipNetNetPortRemove(np);
  KerMess* q = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE, 16);
  KerMessAddIe(&q, &kPort, IE_PS_VIRT_ADDR, 4);
  ASSERT_EQ(1, KerMessSendFrom(q, net, asker.handle));
  ASSERT_TRUE(pstest::Eventually([&] { return asker.Count(KER_MESS_GROUP_SIP_STACK) > 0; }));
  KerMess* answer = asker.Of(KER_MESS_GROUP_SIP_STACK).front();
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY, answer->Id);
  EXPECT_EQ(np->Handle, answer->SrcHandle);
}

}  // namespace
