// A message-bus test node: a process with a kernel, the resource manager with the ZR_MSGB provider,
// the socket provider and a bridge thread that links a TCP connection to a ZR_MSGB transport, as the
// bus control would. One node listens, the other connects; a tester thread on each plays a remote
// user. The node reports what happens as lines on stdout for the test that started it:
//   listening          (listening node) the TCP server takes connections
//   listen-error <id> <type>
//                      (listening node) the TCP server could not be opened (a port still taken, say);
//                      it is opened again 300 ms later
//   connected          the channel went binary
//   found <proxy>      (connecting node) the port search found the peer's tester through a proxy
//   roundtrip ok       (connecting node) a message went to the peer's tester and came back mapped
//   shm <text>         (connecting node) the text in shared memory the peer offered with its answer
//   proxy-gone         (connecting node) the proxy broadcast SYSTEM 2 as it vanished
//   msgb-error <code>  the ZR_MSGB transport reported an error (TypeSpecificId)
//
//   bench <bytes> <window> <messages/s> <median µs> <p99 µs>
//                      (connecting node with --bench) echoes of <bytes> data bytes through the
//                      proxy with <window> messages in flight
//
//   msgb_test_node --listen PORT | --connect PORT [--bench BYTES:WINDOW:COUNT ...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/msgb/MsgbCdri3Pvd.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/msgb/MsgbRemote.h"
#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/tests/FakeNet.h"

namespace {

constexpr uint32_t kTesterType = 55;
constexpr uint16_t kGroupTest = 70;
constexpr uint16_t kPing = 5, kPong = 6, kSearchTick = 7, kEcho = 8, kEchoBack = 9;

bool g_listen = false;
uint32_t g_port = 0;
FakeNet g_net;

// Echo runs of the connecting node, one after the other once the round trip has worked.
struct BenchRun {
  uint32_t bytes, window, count;
};
std::vector<BenchRun> g_bench;
size_t g_benchIndex = 0;
uint32_t g_sent = 0, g_done = 0;
std::chrono::steady_clock::time_point g_benchStart;
std::vector<std::chrono::steady_clock::time_point> g_sentAt;
std::vector<double> g_rtts;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A kernel thread whose messages go to a closure.
struct Thread {
  std::function<int(KerMess*)> handler;
  KER_T_HANDLE handle = 0;
  KER_T_HANDLE Start(const char* name) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.ContextSize = [] { return uint32_t(sizeof(Thread*)); };
    d.Create = [](void* ctx, void* init) { *static_cast<Thread**>(ctx) = *static_cast<Thread**>(init); };
    d.Handler = [](void* ctx, KerMess* m) { return (*static_cast<Thread**>(ctx))->handler(m); };
    Thread* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = name;
    handle = KerThreadCreate(&d);
    return handle;
  }
};

// ---- the bridge: a TCP client linked to a ZR_MSGB client ----

struct Client {
  StrmClient client{};
  StrmClientOps ops{};
  std::string name;
  std::function<void(KerMess**)> build;
  std::function<StrmClient*(KerMess*)> acceptChild;
};

KER_T_HANDLE g_rm = 0;
Thread g_bridge, g_tester;
constexpr uint16_t kWatch = 3, kListenAgain = 4;
// The connecting node's current pair. A watchdog on the bridge replaces the pair when the channel
// has not been connected for four ticks in a row (a failed connect, a lost peer); an error of the
// pair brings the replacement forward to the next tick.
Client* g_tcp = nullptr;
Client* g_msgb = nullptr;
std::atomic<bool> g_connected{false};
std::atomic<int> g_ticksDown{0};

void WatchStart() {
  KerMessTimerSpec spec{};
  spec.PeriodMs = 300;
  spec.Flags = KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC;
  spec.Owner = g_bridge.handle;
  spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, kWatch, 0);
  KerMessTimerStart(KerMessTimerCreate(&spec));
}

// The listening node's server; one that could not be opened is replaced by a new one after a pause,
// since nothing else would ever open it again.
Client* g_listener = nullptr;
KerMessTimer* g_listenTimer = nullptr;

void ListenLater() {
  if (!g_listenTimer) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = 300;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = g_bridge.handle;
    spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, kListenAgain, 0);
    g_listenTimer = KerMessTimerCreate(&spec);
  }
  KerMessTimerStart(g_listenTimer);
}

void RestartLater() {
  g_connected = false;
  g_ticksDown = 3;
}

Client* NewClient(const std::string& name, std::function<void(KerMess**)> build) {
  auto* c = new Client();
  c->name = name;
  c->build = std::move(build);
  StrmClientOpsDefaults(&c->ops);
  c->ops.BuildRequest = [](StrmClient* sc, KerMess** slot) {
    static_cast<Client*>(sc->Obj.Owner)->build(slot);
    return 0;
  };
  c->ops.Error = [](StrmClient* sc) {
    auto* self = static_cast<Client*>(sc->Obj.Owner);
    CDRI3_S_TRACE_RESULT* r = nullptr;
    StrmClientGetResult(sc, &r);
    if (self->name == "msgb") Say("msgb-error " + std::to_string(r ? r->TypeSpecificId : 0));
    if (self->name == "listener") {
      Say("listen-error " + std::to_string(sc->Result.Id) + " " + std::to_string(sc->Result.Type));
      ListenLater();
      return 0;
    }
    RestartLater();
    return 0;
  };
  c->ops.MayRetry = [](StrmClient*) { return 0; };
  c->ops.Enabled = [](StrmClient* sc) {
    if (static_cast<Client*>(sc->Obj.Owner)->name == "listener") Say("listening");
    return 0;
  };
  c->ops.AcceptChild = [](StrmClient* sc, KerMess* m) -> StrmClient* {
    auto* self = static_cast<Client*>(sc->Obj.Owner);
    return self->acceptChild ? self->acceptChild(m) : nullptr;
  };
  StrmClientDesc d;
  StrmClientDescInit(&d, c, &c->ops, g_rm);
  StrmClientDescSetName(&d, name.c_str());
  StrmClientInit(&c->client, &d);
  return c;
}

void BuildMsgb(KerMess** slot) {
  KER_MSGB_CORE_S_CHAN_CONFIG_XML* cfg = StrmReqBuildMsgbChannel(slot);
  cfg->CodeCfgFlags |= KER_MSGB_CHAN_CODE_CFG_FLAGS_THREAD_TYPE_ENABLE;
  void* env = StrmReqFindConfigEnv(slot);
  auto* owner = static_cast<KER_T_HANDLE*>(KerIeFindChild(env, CDRI3_IE_MSGB_CONFIG_OWNER));
  *owner = g_bridge.handle;
  MsgbPvdReqAddIdentity(slot, g_listen ? "node B" : "node A");
}

// A ZR_MSGB client whose transport is linked to the TCP client's transport once both are open.
void Bridge(Client* tcp) {
  Client* msgb = NewClient("msgb", BuildMsgb);
  g_tcp = tcp;
  g_msgb = msgb;
  auto* entry = new StrmClientLinkEntry();
  StrmClientLinkEntryInit(entry, CDRI_E_MODE_RXTX, &tcp->client.Obj, 1, &msgb->client.Obj, 2);
  StrmClientLinkAttach(entry);
  StrmClientStart(&msgb->client);
}

void BridgeStart() {
  Client* tcp;
  if (g_listen) {
    tcp = g_listener = NewClient("listener", [](KerMess** slot) {
      void* env;
      CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
      StrmTcpConfigSetServer(c, int32_t(g_port), -1);
      c->BindAddr.Ip = FakeNet::Ip("127.0.0.1");
    });
    tcp->acceptChild = [](KerMess*) {
      Client* child = NewClient("accepted", [](KerMess** slot) {
        void* env;
        StrmReqBuildTcp(slot, &env);
      });
      Bridge(child);
      return &child->client;
    };
  } else {
    tcp = NewClient("connector", [](KerMess** slot) {
      void* env;
      CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
      NET_S_TCPUDP_ADDR peer{};
      peer.Ip = FakeNet::Ip("127.0.0.1");
      peer.Port = g_port;
      StrmTcpConfigSetConnect(c, &peer);
    });
    Bridge(tcp);
  }
  StrmClientStart(&tcp->client);
}

// ---- the testers ----

KER_T_HANDLE g_proxy = 0;
KerMessTimer* g_searchTimer = nullptr;

void Search() {
  uint32_t wanted = kTesterType;
  KerMess* search = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_TYPE_SEARCH, 4);
  std::memcpy(KerMessPayload(search), &wanted, 4);
  search->Len = 4;
  KerMessBroadcastFrom(search, g_tester.handle, nullptr, nullptr);
}

void BenchSend() {
  const BenchRun& r = g_bench[g_benchIndex];
  std::vector<uint8_t> data(std::max<uint32_t>(r.bytes, 4), 0x5a);
  std::memcpy(data.data(), &g_sent, 4);  // the sequence number
  KerMess* m = KerMessNew(kGroupTest, kEcho, r.bytes + 16);
  KerMessAddIe(&m, data.data(), IE_IGNORED, uint32_t(data.size()));
  g_sentAt[g_sent % g_sentAt.size()] = std::chrono::steady_clock::now();
  ++g_sent;
  KerMessSendFrom(m, g_proxy, g_tester.handle);
}

void BenchStart() {
  if (g_benchIndex >= g_bench.size()) return;
  const BenchRun& r = g_bench[g_benchIndex];
  g_sent = g_done = 0;
  g_rtts.clear();
  g_sentAt.assign(r.window, {});
  g_benchStart = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < r.window && g_sent < r.count; ++i) BenchSend();
}

void BenchEcho(KerMess* m) {
  const BenchRun& r = g_bench[g_benchIndex];
  auto now = std::chrono::steady_clock::now();
  uint32_t seq = 0;
  if (auto* d = static_cast<uint8_t*>(KerMessFindIe(m, IE_IGNORED))) std::memcpy(&seq, d, 4);
  g_rtts.push_back(std::chrono::duration<double, std::micro>(now - g_sentAt[seq % g_sentAt.size()]).count());
  ++g_done;
  if (g_sent < r.count) BenchSend();
  if (g_done < r.count) return;
  double secs = std::chrono::duration<double>(now - g_benchStart).count();
  std::sort(g_rtts.begin(), g_rtts.end());
  char line[160];
  std::snprintf(line, sizeof line, "bench %u %u %.0f %.0f %.0f", r.bytes, r.window, r.count / secs,
                g_rtts[g_rtts.size() / 2], g_rtts[g_rtts.size() * 99 / 100]);
  Say(line);
  ++g_benchIndex;
  BenchStart();
}

int TesterA(KerMess* m) {
  if (m->Group == kGroupTest && m->Id == kEchoBack) {
    if (m->SrcHandle == g_proxy && g_benchIndex < g_bench.size()) BenchEcho(m);
    return 0;
  }
  if (m->Group == kGroupTest && m->Id == kSearchTick) {
    if (!g_proxy) Search();
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_TYPE_DECLARED && m->Len >= 8) {
    uint32_t pair[2];
    std::memcpy(pair, KerMessPayload(m), 8);
    if (pair[0] != kTesterType || g_proxy || m->SrcHandle == g_tester.handle) return 0;
    g_proxy = m->SrcHandle;
    KerMessTimerStop(g_searchTimer);
    Say("found " + std::to_string(g_proxy));
    KerMess* ping = KerMessNew(kGroupTest, kPing, 32);
    KerMessAddThreadHandleIe(&ping, g_tester.handle);
    KerMessSendFrom(ping, g_proxy, g_tester.handle);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == 2 && g_proxy && m->SrcHandle == g_proxy) {
    Say("proxy-gone");
    g_proxy = 0;  // search again until the peer is back
    KerMessTimerStart(g_searchTimer);
    return 0;
  }
  if (m->Group == kGroupTest && m->Id == kPong) {
    auto* h = static_cast<KER_T_HANDLE*>(KerMessFindIe(m, IE_THREAD_HANDLE));
    if (auto* shm = static_cast<KER_T_HANDLE*>(KerMessFindIe(m, IE_SHARED_MEM_HANDLE))) {
      auto* theirs = *shm ? static_cast<KerShm*>(KerHandleLookup(*shm)) : nullptr;
      if (theirs) {
        KerShmMap(theirs);
        if (theirs->State == KER_SHM_STATE_MAPPED) Say(std::string("shm ") + static_cast<char*>(theirs->Base));
        KerHandleUnref(theirs);
      }
    }
    if (m->SrcHandle == g_proxy && h && *h == g_tester.handle) {
      Say("roundtrip ok");
      if (!g_bench.empty() && g_sent == 0) BenchStart();
    }
    else Say("roundtrip bad " + std::to_string(m->SrcHandle) + " " + std::to_string(h ? *h : -1) + " self " + std::to_string(g_tester.handle));
    return 0;
  }
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

int TesterB(KerMess* m) {
  if (m->Group == kGroupTest && m->Id == kEcho) {
    KerMess* back = KerMessNew(kGroupTest, kEchoBack, m->Len);
    std::memcpy(KerMessPayload(back), KerMessPayload(m), m->Len);
    back->Len = m->Len;
    KerMessSendFrom(back, m->SrcHandle, g_tester.handle);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_PRIVATE) {
    KerServeTypeId(kTesterType, 1);
    return 0;
  }
  if (m->Group == kGroupTest && m->Id == kPing) {
    auto* h = static_cast<KER_T_HANDLE*>(KerMessFindIe(m, IE_THREAD_HANDLE));
    // The sender's handle in the field is the proxy it arrived from.
    if (!h || *h != m->SrcHandle) {
      Say("ping bad");
      return 0;
    }
    KerMess* pong = KerMessNew(kGroupTest, kPong, 32);
    KerMessAddThreadHandleIe(&pong, *h);
    // With shared memory the other node maps by name (one host).
    KER_T_HANDLE shm = KerShmCreate(4096, 0, nullptr);
    if (auto* mine = static_cast<KerShm*>(KerHandleLookup(shm))) {
      KerShmMap(mine);
      if (mine->State == KER_SHM_STATE_MAPPED) std::memcpy(mine->Base, "written on B", 13);
      KerHandleUnref(mine);
      KerMessAddIe(&pong, &shm, IE_SHARED_MEM_HANDLE, sizeof shm);
      pong->Flags |= 4;
    }
    KerMessSendFrom(pong, m->SrcHandle, g_tester.handle);
    return 0;
  }
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

int BridgeMessage(KerMess* m) {
  if (m->Group == KER_MESS_GROUP_MSGB_MNG && m->Id == KER_MESS_ENUM_MSGB_MNG_CONNECT_IND) {
    g_connected = true;
    Say("connected");
  }
  if (m->Group == KER_MESS_GROUP_MSGB_MNG && m->Id == KER_MESS_ENUM_MSGB_MNG_DISCONNECT_IND) RestartLater();
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kListenAgain) {
    StrmClientStop(&g_listener->client);
    BridgeStart();  // the failed server is left behind, as the watchdog leaves a stopped pair
  } else if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kWatch) {
    if (g_connected) {
      g_ticksDown = 0;
    } else if (++g_ticksDown >= 4) {
      g_ticksDown = 0;
      StrmClientStop(&g_msgb->client);
      StrmClientStop(&g_tcp->client);
      BridgeStart();  // the stopped pair is left behind: a test process ends soon
    }
  } else if (m->Group == KER_MESS_GROUP_PRIVATE) {
    BridgeStart();
    if (!g_listen) WatchStart();
  }
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

void RegisterModules() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

void LogToStderr(int, const char* text) { std::fprintf(stderr, "%s", text); }

}  // namespace

int main(int argc, char** argv) {
  bool usage = argc < 3 || (std::strcmp(argv[1], "--listen") != 0 && std::strcmp(argv[1], "--connect") != 0);
  for (int i = 4; !usage && i < argc; ++i) {
    BenchRun r{};
    usage = std::sscanf(argv[i], "%u:%u:%u", &r.bytes, &r.window, &r.count) != 3 || !r.window || !r.count;
    g_bench.push_back(r);
  }
  if (usage || (argc > 3 && std::strcmp(argv[3], "--bench") != 0)) {
    std::fprintf(stderr, "usage: %s --listen PORT | --connect PORT [--bench BYTES:WINDOW:COUNT ...]\n", argv[0]);
    return 2;
  }
  g_listen = std::strcmp(argv[1], "--listen") == 0;
  g_port = uint32_t(std::atoi(argv[2]));

  g_net.itfs = {{1, "lo", {{"127.0.0.1", 8}}}};
  NetPvdCollectors collectors = g_net.Collectors();
  NetPvdSetCollectors(&collectors);
  KerServices services{};
  services.LogText = LogToStderr;
  MsgbFillServices(&services);
  KerSetServices(&services);
  KerStartParams p;
  KerStartParamsInit(&p);
  p.HandleBits = 12;
  p.HandleInitial = 4096;
  p.SchedulerThreads = 4;
  p.InitHook = RegisterModules;
  KerInit(&p, nullptr);
  KerWaitStarted();

  static RmInitBlock rmInit{};
  static char rmName[64];
  rmInit.Init = [](StrmRegistry* registry) {
    MsgbPvdRegister(registry);
    return 0;
  };
  KerThreadDesc d;
  Cdri3RmThreadDesc(&d, &rmInit, rmName, g_listen ? "NodeB" : "NodeA");
  g_rm = KerThreadCreate(&d);
  static Thread dns;
  dns.handler = [](KerMess* m) {
    if (m->Group == KER_MESS_GROUP_PRIVATE) {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  };
  dns.Start("Dns");
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0), dns.handle);
  NetPvdSockThreadDesc(&d);
  KER_T_HANDLE sock = KerThreadCreate(&d);
  while (!KerThreadIsReady(sock)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  g_tester.handler = g_listen ? TesterB : TesterA;
  g_tester.Start(g_listen ? "Tester B" : "Tester A");
  KerSchedObjectSetAllSystem(g_tester.handle);
  if (g_listen) {
    KerMess* serve = KerMessNew(KER_MESS_GROUP_PRIVATE, 2, 0);
    KerMessSend(serve, g_tester.handle);
  }
  g_bridge.handler = BridgeMessage;
  g_bridge.Start("Bridge");
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0), g_bridge.handle);
  if (!g_listen) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = 100;
    spec.Flags = KER_MESS_TIMER_POST | KER_MESS_TIMER_PERIODIC;
    spec.Owner = g_tester.handle;
    spec.Message = KerMessNew(kGroupTest, kSearchTick, 0);
    g_searchTimer = KerMessTimerCreate(&spec);
    KerMessTimerStart(g_searchTimer);
  }
  Say("ready");
  // Runs until the test ends it (SIGTERM or SIGKILL).
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
