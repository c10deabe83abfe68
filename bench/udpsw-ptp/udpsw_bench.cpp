// UDP switch benchmark: 200-byte datagrams from 50, 500 and 2000 peer sockets through a NET_UDP_SW
// server (the "Sock" thread below it, a child transport per peer whose user echoes every datagram)
// beside one thread echoing with recvmmsg/sendmmsg on a plain socket, driven by the same client:
// one thread that keeps 64 datagrams in flight, each from the next peer in turn, and counts the
// echoes that come back to the peer that sent them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/net/net/NetPvdCore.h"
#include "zrlib/net/net/NetUdpswPvd.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSchedulers = 4;
constexpr size_t kSize = 200;
// The same number as kBatch in MmsgEcho::Serve, so one recvmmsg call there can pick up the whole
// window.
constexpr int kWindow = 64;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Binding to port 0 makes the system choose a free port, and getsockname reads back which one. The
// socket is closed again so that the switch can bind that number itself.
uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  close(fd);
  return ntohs(sa.sin_port);
}

// A kernel thread that runs closures handed to it by other threads. Its context holds nothing but
// a pointer back to this object, copied from the init block in Create.
struct Runner {
  KER_T_HANDLE handle = 0;
  static uint32_t Size() { return sizeof(Runner*); }
  static void Create(void* ctx, void* init) { *static_cast<Runner**>(ctx) = *static_cast<Runner**>(init); }
  static int Handler(void*, KerMess* m) {
    // Only a private message with Id 1 and a payload of exactly one pointer is a closure. The
    // pointer in it owns the closure, so the handler deletes it after the call.
    if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == 1 && m->Len == sizeof(void*)) {
      std::function<void()>* fn;
      memcpy(&fn, KerMessPayload(m), sizeof fn);
      (*fn)();
      delete fn;
      return 0;
    }
    return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
  }
  void Start(const char* name) {
    KerThreadDesc d;
    KerThreadDescInit(&d);
    d.Create = Create;
    d.Handler = Handler;
    d.ContextSize = Size;
    Runner* self = this;
    d.InitBlock = &self;
    d.InitLen = sizeof self;
    d.Name = name;
    handle = KerThreadCreate(&d);
  }
  // Blocks the caller until the closure has run on the runner's thread, which is why fn and done
  // may be captured by reference. Calling it from that same thread would spin forever, because the
  // message could not be handled meanwhile.
  void Run(std::function<void()> fn) {
    std::atomic<int> done{0};
    auto* p = new std::function<void()>([&] {
      fn();
      done = 1;
    });
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof p);
    memcpy(KerMessPayload(m), &p, sizeof p);
    // Handler compares Len with the size of a pointer, so without this the closure might not be
    // recognized.
    m->Len = sizeof p;
    KerMessSend(m, handle);
    while (!done) std::this_thread::yield();
  }
};

// The switch's user: the server accepts every child; a child sends each datagram back.
struct EchoEp {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  std::function<void(KerMess**)> build;
  // Set for the server only; a child leaves it null. The list holds pointers because Init hands
  // out the address of the EchoEp and of its ops, which must not move when the vector grows.
  std::vector<std::unique_ptr<EchoEp>>* children = nullptr;
  KER_T_HANDLE rm = 0;

  static EchoEp* Of(StrmClient* c) { return static_cast<EchoEp*>(c->Obj.Owner); }

  void Init(KER_T_HANDLE resourceManager) {
    rm = resourceManager;
    // The defaults come first, since they would otherwise overwrite the callbacks set below.
    StrmEndpointOpsDefaults(&ops);
    ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    ops.Client.MayRetry = [](StrmClient*) { return 1; };
    // Makes one EchoEp per new peer, stores it in the server's list and returns its client. The
    // child differs from the server in its build closure, which asks for a transport in both
    // directions instead of a bound port.
    ops.Client.AcceptChild = [](StrmClient* c, KerMess*) -> StrmClient* {
      EchoEp* server = Of(c);
      server->children->push_back(std::make_unique<EchoEp>());
      EchoEp* child = server->children->back().get();
      child->build = [](KerMess** slot) {
        StrmReqInit(slot, CDRI_E_TYPE_NET_UDP_SW, 256);
        void* env;
        StrmReqAddTransConfig(slot, &env)->Mode = CDRI_E_MODE_RXTX;
      };
      child->Init(server->rm);
      return &child->ep.Client;
    };
    // Sends the received message itself back instead of building a new one. The extra reference is
    // taken before the send because the receive side still has the message, and the returned
    // length reports the whole datagram as consumed.
    ops.DataReceived = [](StrmEndpoint* e, KerMess* m) -> uint32_t {
      uint32_t n = StrmDataMessLen(m);
      KerMessAddRef(m);
      StrmDataPathRxSend(&e->Path, m, STRM_TRACE_NONE);
      return n;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops, rm);
    d.Client.AllocAttempts = 1000;
    d.Client.Delay = 10;
    StrmEndpointInit(&ep, &d);
  }
};

void CollectLoopback(NetPvdState* s, void*) {
  NetPvdItf* itf = NetPvdItfObtain(s, 1, "lo", "lo");
  NET_S_IP_ADDR a{};
  NetAddrFromText(&a, "127.0.0.1", -1);
  NetPvdLocalAddrRelease(s, NetPvdLocalAddrObtain(s, itf, &a));
  NetPvdItfRelease(s, itf);
}
void NoRoutes(NetPvdState*, void*) {}

void RegisterModules() {
  KerModuleDesc desc;
  NetPvdStateModuleDesc(&desc);
  int32_t index = -1;
  KerModuleRegister(&desc, &index);
}

// The kernel with the Sock thread, "UdpSwPvd" and the echoing switch; started once for the process.
struct Ours {
  RmInitBlock rmInit{};
  char rmName[64];
  Runner dns, user, pvd;
  EchoEp server;
  std::vector<std::unique_ptr<EchoEp>> children;
  uint16_t port = 0;
  KER_T_HANDLE pvdHandle = 0;

  // The order matters: the collectors are set before the kernel starts, threads are made only once
  // it runs, and the switch provider and its user follow only when the Sock thread reports ready.
  Ours() {
    static const NetPvdCollectors collectors{CollectLoopback, NoRoutes, nullptr, nullptr};
    NetPvdSetCollectors(&collectors);
    KerStartParams p;
    KerStartParamsInit(&p);
    p.HandleBits = 16;
    p.HandleInitial = 65536;
    p.SchedulerThreads = kSchedulers;
    p.InitHook = RegisterModules;
    KerInit(&p, nullptr);
    KerWaitStarted();
    KerThreadDesc d;
    Cdri3RmThreadDesc(&d, &rmInit, rmName, "QovBench");
    KER_T_HANDLE rm = KerThreadCreate(&d);
    dns.Start("Dns");
    // Both calls act for the thread that makes them, so they have to run on the "Dns" runner and
    // not on the main thread.
    dns.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    NetPvdSockThreadDesc(&d);
    KER_T_HANDLE sock = KerThreadCreate(&d);
    while (!KerThreadIsReady(sock)) std::this_thread::yield();
    NetUdpSwLimits limits;
    // The peer sets stay open for the whole process and every peer has its own port, so all
    // arguments together can need 50 + 500 + 2000 = 2550 children, which fits below this limit.
    limits.MaxChildren = 4096;
    pvd.Start("Rm-UdpSw");
    pvd.Run([&] { pvdHandle = NetUdpSwPvdStart(rm, &limits); });
    user.Start("EchoUser");
    port = FreeUdpPort();
    server.children = &children;
    server.build = [this](KerMess** slot) {
      void* env;
      CDRI3_S_NET_UDP_CONFIG* c = StrmReqBuildUdpSw(slot, &env, port);
      NetAddrFromText(&c->BindAddr.Ip, "127.0.0.1", -1);
    };
    // The endpoint is set up and started on the "EchoUser" thread, so that this thread and not the
    // main one is its user.
    user.Run([&] {
      server.Init(rm);
      StrmClientStart(&server.ep.Client);
    });
  }
  static Ours& Get() {
    static Ours* ours = new Ours();  // lives until the process ends
    return *ours;
  }
};

// ---- the anchor: one thread echoing with recvmmsg/sendmmsg ----

struct MmsgEcho {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  MmsgEcho() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // A timeout of 20 ms. Serve has to return from recvmmsg now and then to look at stop, or the
    // join in the destructor would wait forever on a quiet socket.
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([this] { Serve(); });
  }
  // The socket is closed after the join, so the thread never works on a closed descriptor.
  ~MmsgEcho() {
    stop = true;
    thread.join();
    close(fd);
  }
  void Serve() {
    constexpr int kBatch = 64;
    static thread_local char bufs[kBatch][2048];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    while (!stop) {
      // The headers are filled anew for each batch, because recvmmsg writes the address length and
      // the previous round cut iov_len down to the size of its datagrams.
      for (int i = 0; i < kBatch; i++) {
        iov[i] = iovec{bufs[i], sizeof bufs[i]};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued. A
      // timeout gives a value below 1 and leads back to the stop check.
      int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      // The reply must be as long as the datagram, 200 bytes and not the 2048 of the buffer. The
      // sender's address is already in msg_name, so the same headers serve for sending.
      for (int i = 0; i < n; i++) iov[i].iov_len = msgs[i].msg_len;
      sendmmsg(fd, msgs, unsigned(n), 0);
    }
  }
};

// ---- the client ----

// Peer sockets on 127.0.0.1, each on its own port, in one epoll set; kept per count for the whole
// process so that the switch's children for them are made once.
struct Peers {
  std::vector<int> fds;
  int epoll = -1;
  explicit Peers(int n) {
    epoll = epoll_create1(0);
    for (int i = 0; i < n; i++) {
      // Non-blocking, because Drive reads each ready socket until recv fails for lack of data.
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in me = Loopback(0);
      bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The event carries the index into fds, not the descriptor.
      ev.data.u32 = uint32_t(i);
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
      fds.push_back(fd);
    }
  }
  static Peers& Of(int n) {
    static std::map<int, std::unique_ptr<Peers>> all;
    auto& p = all[n];
    if (!p) p = std::make_unique<Peers>(n);
    return *p;
  }
};

struct Outcome {
  uint64_t echoes = 0;
  uint64_t lost = 0;
};

// total datagrams to the port, kWindow in flight, each from the next peer; an echo counts at the peer
// that sent it. A window that stays quiet for 100 ms counts its datagrams as lost and refills.
Outcome Drive(Peers& peers, uint16_t port, int total) {
  sockaddr_in to = Loopback(port);
  char out[kSize];
  memset(out, 'u', sizeof out);
  char in[2048];
  Outcome o;
  int sent = 0, inFlight = 0;
  size_t next = 0;
  // Moves to the next peer in turn and counts the datagram as in flight whatever sendto returns,
  // so one that was not sent ends up among the lost.
  auto send = [&] {
    sendto(peers.fds[next], out, kSize, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    next = (next + 1) % peers.fds.size();
    sent++;
    inFlight++;
  };
  while (inFlight < kWindow && sent < total) send();
  epoll_event events[64];
  while (inFlight > 0) {
    int n = epoll_wait(peers.epoll, events, 64, 100);
    if (n <= 0) {
      o.lost += uint64_t(inFlight);
      inFlight = 0;
      while (inFlight < kWindow && sent < total) send();
      continue;
    }
    for (int i = 0; i < n; i++) {
      int fd = peers.fds[events[i].data.u32];
      while (recv(fd, in, sizeof in, 0) > 0) {
        o.echoes++;
        // An echo can still arrive after its window was written off as lost. It counts as an echo,
        // and the check keeps inFlight from falling below zero.
        if (inFlight > 0) inFlight--;
        if (sent < total) send();
      }
    }
  }
  return o;
}

void Run(benchmark::State& state, uint16_t port) {
  Peers& peers = Peers::Of(int(state.range(0)));
  // Two datagrams per peer, so 100 for 50 peers and 4000 for 2000; the outcome is dropped.
  Drive(peers, port, int(peers.fds.size()) * 2);  // every peer known (its child made) before timing
  constexpr int kTotal = 50000;
  Outcome all;
  for (auto _ : state) {
    Outcome o = Drive(peers, port, kTotal);
    all.echoes += o.echoes;
    all.lost += o.lost;
  }
  // Only echoes count as items, so lost datagrams lower the reported rate.
  state.SetItemsProcessed(int64_t(all.echoes));
  state.counters["lost"] = double(all.lost);
}

void BM_UdpSw_Ours(benchmark::State& state) {
  Ours& ours = Ours::Get();
  Run(state, ours.port);
  state.counters["dropped_over_limit"] = double(NetUdpSwPvdCountersGet(ours.pvdHandle).DroppedOverLimit);
}

void BM_UdpSw_Mmsg(benchmark::State& state) {
  MmsgEcho anchor;
  Run(state, anchor.port);
}

// Real time is needed because the echoing happens on other threads, whose work the benchmark
// thread's own CPU time would not show.
BENCHMARK(BM_UdpSw_Ours)->ArgName("peers")->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpSw_Mmsg)->ArgName("peers")->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The peer sets alone keep up to 2550 sockets open, more than the usual soft limit of 1024, so
  // the soft limit is raised to the hard one.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
