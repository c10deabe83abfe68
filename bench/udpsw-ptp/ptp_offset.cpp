// The clock half of the UDP switch and PTP benchmark: a master port and a slave port of the "Ptp"
// thread on the two ends of a veth pair in the network namespace this program runs in (the
// compare-ptp script starts it under `unshare -n` with --own-namespace), software time stamps, SyncPeriod 1 s. It runs
// for the given seconds and prints the offsets the slave measured after the first ten seconds, one
// per line in nanoseconds.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/net/net/NetNetlink.h"
#include "zrlib/net/net/NetPtpThread.h"
#include "zrlib/net/net/NetPvdCore.h"

namespace {

void RegisterModules() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// A stand-in of the service a thread looks for; it runs nothing else.
void Serve(uint32_t type, const char* name) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = [](void*, void* init) {
    uint32_t t;
    memcpy(&t, init, 4);
    KerServeTypeId(t, 1);
    KerSetReady(1);
  };
  d.Handler = [](void*, KerMess* m) { return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0; };
  d.InitBlock = &type;
  d.InitLen = 4;
  d.Name = name;
  KerThreadCreate(&d);
}

NET_S_IP_ADDR Ip(const char* text) {
  NET_S_IP_ADDR a{};
  NetAddrFromText(&a, text, -1);
  return a;
}

KerMess* PortUpdate(uint64_t clock, bool master, uint64_t peerClock, const char* peerIp, const char* bindIp) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_UPDATE_IND, 512);
  NET_S_PTP_PORT_IDENTITY own{clock, 1};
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
  c.McastGroup = Ip("224.0.1.129");
  c.PeerIdentity = NET_S_PTP_PORT_IDENTITY{peerClock, peerClock == ~0ull ? -1 : 1};
  if (peerIp) c.PeerIpAddr = Ip(peerIp);
  KerMessAddIe(&m, &c, NET_IE_PTP_PORT_CONFIG, sizeof c);
  NET_S_PVD_ADDR_BIND b{1, Ip(bindIp)};
  KerMessAddIe(&m, &b, NET_IE_PTP_PORT_BIND, sizeof b);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // It changes the network of the namespace it runs in: only inside the one compare-ptp makes.
  if (argc < 2 || strcmp(argv[1], "--own-namespace") != 0) {
    printf("zrlib_ptp_offset: run by bench/udpsw-ptp/compare-ptp, which gives it a network namespace of its own\n");
    return 0;
  }
  int seconds = argc > 2 ? atoi(argv[2]) : 40;
  if (system("ip link set lo up && ip link add pt0 type veth peer name pt1 && ip addr add 10.78.0.1/24 dev pt0 && "
             "ip addr add 10.78.0.2/24 dev pt1 && ip link set pt0 up && ip link set pt1 up && for c in all default "
             "pt0 pt1; do sysctl -qw net.ipv4.conf.$c.accept_local=1 net.ipv4.conf.$c.rp_filter=0; done") != 0) {
    fprintf(stderr, "ptp_offset: the veth pair could not be made (run as root under unshare -n)\n");
    return 1;
  }
  NetPvdCollectors collectors = NetLinuxCollectors();
  NetPvdSetCollectors(&collectors);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 12;
  p.HandleInitial = 4096;
  p.SchedulerThreads = 4;
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  KerWaitStarted();
  RmInitBlock rmInit{};
  char rmName[64];
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, "QovBench");
  KerThreadCreate(&d);
  Serve(KER_THREAD_TYPE_DNS, "Dns");
  NetPvdSockThreadDesc(&d);
  KerThreadCreate(&d);
  NetPtpThreadDesc(&d);
  KER_T_HANDLE ptp = KerThreadCreate(&d);
  while (!KerThreadIsReady(ptp)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  KerMessSend(PortUpdate(0xA0A0A0A0A0A0A0A0ull, true, ~0ull, nullptr, "10.78.0.1"), ptp);
  KerMessSend(PortUpdate(0xB0B0B0B0B0B0B0B0ull, false, 0xA0A0A0A0A0A0A0A0ull, "10.78.0.1", "10.78.0.2"), ptp);
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the first exchanges settle, as ptp4l's do
  NetPtpThreadTakeOffsets();
  std::this_thread::sleep_for(std::chrono::seconds(std::max(1, seconds - 10)));
  for (int64_t o : NetPtpThreadTakeOffsets()) printf("%lld\n", static_cast<long long>(o * 100));
  fflush(stdout);
  KerRequestStop();
  KerWaitStopped();
  KerReleaseAndJoin();
  return 0;
}
