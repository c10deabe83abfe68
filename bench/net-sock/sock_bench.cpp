// Socket provider benchmark: a NET_TCP echo server (the "Sock" thread with stream endpoints that
// send back what they receive) beside a plain epoll echo server with as many threads, driven by the
// same ping-pong client; and connection set-ups (accept, one-byte echo, close) beside an epoll
// accept loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zrlib/bus/strm/Cdri3Rm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/net/net/NetPvdCore.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSchedulers = 4;
constexpr int kClientThreads = 4;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  close(fd);
  return ntohs(sa.sin_port);
}

// Processor time of the whole process (every thread: the server side measured, the client and
// whatever the other side leaves running), in microseconds.
double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// The processor time per item of a run, beside its rate.
void ReportCpu(benchmark::State& state, double startUs, uint64_t items) {
  if (items) state.counters["cpu_us"] = (ProcessCpuUs() - startUs) / double(items);
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- ours: the Sock thread and echoing endpoints ----

struct EchoEp;

// The accepted connections' endpoints alive; each goes when its connection has ended.
struct Children {
  std::mutex lock;
  std::vector<std::unique_ptr<EchoEp>> list;  // guarded by lock
  size_t Alive() {
    std::lock_guard<std::mutex> guard(lock);
    return list.size();
  }
};

struct EchoEp {
  StrmEndpoint ep{};
  StrmEndpointOps ops{};
  std::function<void(KerMess**)> build;
  Children* children = nullptr;  // the server's list; for a child, the list it is in
  bool child = false;
  KER_T_HANDLE rm = 0;

  static EchoEp* Of(StrmClient* c) { return static_cast<EchoEp*>(c->Obj.Owner); }
  static EchoEp* Of(StrmEndpoint* e) { return static_cast<EchoEp*>(e->Client.Obj.Owner); }

  void Init(KER_T_HANDLE resourceManager) {
    rm = resourceManager;
    StrmEndpointOpsDefaults(&ops);
    ops.Client.BuildRequest = [](StrmClient* c, KerMess** slot) {
      Of(c)->build(slot);
      return 0;
    };
    ops.Client.AcceptChild = [](StrmClient* c, KerMess*) -> StrmClient* {
      EchoEp* server = Of(c);
      EchoEp* child = nullptr;
      {
        std::lock_guard<std::mutex> guard(server->children->lock);
        server->children->list.push_back(std::make_unique<EchoEp>());
        child = server->children->list.back().get();
      }
      child->build = [](KerMess** slot) {
        void* env;
        StrmReqBuildTcp(slot, &env);
      };
      child->children = server->children;
      child->child = true;
      child->Init(server->rm);
      return &child->ep.Client;
    };
    // A child whose connection ended lets its kernel object go; its memory follows in Destroy.
    ops.Client.Stopped = [](StrmClient* c) {
      if (Of(c)->child) StrmObjSchedRelease(&c->Obj);
      return 0;
    };
    ops.Client.Destroy = [](StrmClient* c) {
      EchoEp* self = Of(c);
      if (!self->child) return 1;
      StrmEndpointTeardown(&self->ep);
      std::unique_ptr<EchoEp> gone;
      {
        std::lock_guard<std::mutex> guard(self->children->lock);
        auto& list = self->children->list;
        auto it = std::find_if(list.begin(), list.end(), [self](const auto& e) { return e.get() == self; });
        if (it != list.end()) {
          gone = std::move(*it);
          list.erase(it);
        }
      }
      return 0;
    };
    // The echo: the received message goes back as it is (its data segments), acknowledged at once.
    ops.DataReceived = [](StrmEndpoint* e, KerMess* m) -> uint32_t {
      uint32_t n = StrmDataMessLen(m);
      KerMessAddRef(m);
      StrmDataPathRxSend(&e->Path, m, STRM_TRACE_NONE);
      return n;
    };
    StrmEndpointDesc d;
    StrmEndpointDescInit(&d, this, &ops, rm);
    StrmEndpointInit(&ep, &d);
  }
};

struct Runner {
  KER_T_HANDLE handle = 0;
  static uint32_t Size() { return sizeof(Runner*); }
  static void Create(void* ctx, void* init) { *static_cast<Runner**>(ctx) = *static_cast<Runner**>(init); }
  static int Handler(void*, KerMess* m) {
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
  void Run(std::function<void()> fn) {
    std::atomic<int> done{0};
    auto* p = new std::function<void()>([&] {
      fn();
      done = 1;
    });
    KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, 1, sizeof p);
    memcpy(KerMessPayload(m), &p, sizeof p);
    m->Len = sizeof p;
    KerMessSend(m, handle);
    while (!done) std::this_thread::yield();
  }
};

// Every local address is loopback; the collector reports it so binds find their interface.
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

// The kernel with the Sock thread and an echo server on its port; started once for the process.
struct Ours {
  uint16_t port = 0;
  RmInitBlock rmInit{};
  char rmName[64];
  Runner dns, user;
  EchoEp server;
  EchoEp udp;  // echoes each datagram to its sender (the received message goes back with its address)
  uint16_t udpPort = 0;
  Children children;
  KER_T_HANDLE sock = 0;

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
    dns.Run([] {
      KerServeTypeId(KER_THREAD_TYPE_DNS, 1);
      KerSetReady(1);
    });
    NetPvdSockThreadDesc(&d);
    sock = KerThreadCreate(&d);
    while (!KerThreadIsReady(sock)) std::this_thread::yield();
    user.Start("EchoUser");
    port = FreePort();
    server.children = &children;
    server.build = [this](KerMess** slot) {
      void* env;
      CDRI3_S_NET_TCP_CONFIG* c = StrmReqBuildTcp(slot, &env);
      StrmTcpConfigSetServer(c, port, -1);
      NetAddrFromText(&c->BindAddr.Ip, "127.0.0.1", -1);
    };
    udpPort = FreePort();
    udp.build = [this](KerMess** slot) {
      void* env;
      CDRI3_S_NET_UDP_CONFIG* c = StrmReqBuildUdp(slot, &env);
      c->BindAddr.Port = udpPort;
      NetAddrFromText(&c->BindAddr.Ip, "127.0.0.1", -1);
    };
    user.Run([&] {
      server.Init(rm);
      StrmClientStart(&server.ep.Client);
      udp.Init(rm);
      StrmClientStart(&udp.ep.Client);
    });
    // Listening once a connection is taken.
    for (;;) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa = Loopback(port);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static Ours& Get() {
    static Ours* ours = new Ours();  // lives until the process ends
    return *ours;
  }
  // The threads that serve sockets: the kernel's schedulers and one waiter per 20 sockets.
  static int Threads(int connections) { return int(kSchedulers) + (connections + 19) / 20; }
};

// ---- the anchor: a plain epoll echo server ----

struct EpollEcho {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::vector<int> epolls;
  std::vector<std::thread> threads;
  std::thread acceptor;

  struct Conn {
    int fd;                     // -1 once closed
    std::vector<char> pending;  // bytes still to write back
  };
  std::vector<std::unique_ptr<Conn>> conns;  // every accepted connection, owned by the acceptor

  explicit EpollEcho(int n) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = Loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    listen(listener, SOMAXCONN);
    for (int i = 0; i < n; i++) {
      epolls.push_back(epoll_create1(0));
      threads.emplace_back([this, i] { Serve(epolls[i]); });
    }
    acceptor = std::thread([this] { Accept(); });
  }
  ~EpollEcho() {
    stop = true;
    acceptor.join();
    for (auto& t : threads) t.join();
    for (int e : epolls) close(e);
    for (auto& c : conns)  // the ones the client has not closed yet
      if (c->fd >= 0) close(c->fd);
    close(listener);
  }
  void Accept() {
    int e = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(e, EPOLL_CTL_ADD, listener, &ev);
    size_t next = 0;
    while (!stop) {
      if (epoll_wait(e, &ev, 1, 20) <= 0) continue;
      for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        NoDelay(fd);
        epoll_event c{};
        c.events = EPOLLIN | EPOLLRDHUP;
        conns.push_back(std::make_unique<Conn>(Conn{fd, {}}));
        c.data.ptr = conns.back().get();
        epoll_ctl(epolls[next++ % epolls.size()], EPOLL_CTL_ADD, fd, &c);
      }
    }
    close(e);
  }
  static void Drop(int e, Conn* c) {
    epoll_ctl(e, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    c->pending = {};
  }
  // Writes what is pending; false when the connection is broken.
  static bool Flush(Conn* c) {
    ssize_t w = send(c->fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL);
    if (w > 0) c->pending.erase(c->pending.begin(), c->pending.begin() + w);
    return w >= 0 || errno == EAGAIN;
  }
  // A connection with bytes still to write back is watched for room only: its unread input stays
  // ready meanwhile, and watching it too would turn every wait into a busy loop until the client
  // reads.
  void Serve(int e) {
    std::vector<char> buf(65536);
    epoll_event events[64];
    while (!stop) {
      int n = epoll_wait(e, events, 64, 20);
      for (int i = 0; i < n; i++) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        bool gone = !c->pending.empty() && !Flush(c);
        while (!gone && c->pending.empty()) {
          ssize_t r = read(c->fd, buf.data(), buf.size());
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            gone = true;
            break;
          }
          if (r < 0) break;
          ssize_t w = send(c->fd, buf.data(), size_t(r), MSG_NOSIGNAL);
          gone = w < 0 && errno != EAGAIN;
          if (!gone && w < r) c->pending.assign(buf.begin() + std::max<ssize_t>(w, 0), buf.begin() + r);
        }
        if (gone) {
          Drop(e, c);
          continue;
        }
        epoll_event m{};
        m.events = c->pending.empty() ? uint32_t(EPOLLIN | EPOLLRDHUP) : uint32_t(EPOLLOUT);
        m.data.ptr = c;
        epoll_ctl(e, EPOLL_CTL_MOD, c->fd, &m);
      }
    }
  }
};

// ---- the UDP anchor: one thread echoing with recvmmsg/sendmmsg ----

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
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([this] { Serve(); });
  }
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
      for (int i = 0; i < kBatch; i++) {
        iov[i] = iovec{bufs[i], sizeof bufs[i]};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      for (int i = 0; i < n; i++) iov[i].iov_len = msgs[i].msg_len;
      sendmmsg(fd, msgs, unsigned(n), 0);
    }
  }
};

// Datagrams of size bytes to the port with window datagrams in flight; replies per second. A lost
// datagram is replaced after a quiet 50 ms; a second without any reply ends the run.
uint64_t UdpPingPong(uint16_t port, size_t size, int total, int window) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
  sockaddr_in to = Loopback(port);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> out(size, 'u'), in(2048);
  int sent = 0, quiet = 0;
  uint64_t got = 0;
  for (; sent < window && sent < total; sent++) send(fd, out.data(), size, 0);
  while (got < uint64_t(total)) {
    ssize_t r = recv(fd, in.data(), in.size(), 0);
    if (r < 0) {
      // Too many lost or a silent server: give up, the count shows it.
      if (sent >= total + total / 10 || ++quiet == 20) break;
      send(fd, out.data(), size, 0);
      sent++;
      continue;
    }
    got++;
    quiet = 0;
    if (sent < total) {
      send(fd, out.data(), size, 0);
      sent++;
    }
  }
  close(fd);
  return got;
}

void RunUdp(benchmark::State& state, uint16_t port) {
  constexpr int kTotal = 20000, kWindow = 32;
  uint64_t done = 0;
  const double cpu = ProcessCpuUs();
  for (auto _ : state) {
    uint64_t got = UdpPingPong(port, 200, kTotal, kWindow);
    done += got;
    if (got < kTotal) {
      state.SkipWithError("datagrams were lost");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(done));
  ReportCpu(state, cpu, done);
}

void BM_UdpEcho_Ours(benchmark::State& state) {
  RunUdp(state, Ours::Get().udpPort);
}

void BM_UdpEcho_Mmsg(benchmark::State& state) {
  MmsgEcho anchor;
  RunUdp(state, anchor.port);
}

// ---- the client: ping-pong on every connection ----

struct EchoResult {
  uint64_t messages = 0;
  std::vector<double> latenciesUs;
};

struct ClientConn {
  int fd;
  size_t written, read;
  Clock::time_point sentAt;
};

// Each of the connections sends a message of size bytes and waits for all of it back, count times.
EchoResult PingPong(const std::vector<int>& fds, size_t size, int rounds) {
  EchoResult total;
  std::mutex mu;
  std::vector<std::thread> threads;
  int nThreads = std::min<int>(kClientThreads, int(fds.size()));
  for (int t = 0; t < nThreads; t++) {
    threads.emplace_back([&, t] {
      int e = epoll_create1(0);
      std::vector<ClientConn> conns;
      for (size_t i = t; i < fds.size(); i += size_t(nThreads)) conns.push_back({fds[i], 0, 0, {}});
      std::vector<char> out(size, 'x'), in(65536);
      std::vector<int> left(conns.size(), rounds);
      EchoResult mine;
      mine.latenciesUs.reserve(conns.size() * size_t(rounds));
      for (size_t i = 0; i < conns.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(e, EPOLL_CTL_ADD, conns[i].fd, &ev);
        conns[i].sentAt = Clock::now();
      }
      size_t active = conns.size();
      epoll_event events[64];
      while (active > 0) {
        int n = epoll_wait(e, events, 64, 5000);
        if (n <= 0) break;  // a stalled server ends the run; the count shows it
        for (int k = 0; k < n; k++) {
          size_t i = events[k].data.u64;
          ClientConn& c = conns[i];
          bool broken = false;
          if (c.written < size) {
            ssize_t w = send(c.fd, out.data() + c.written, size - c.written, MSG_NOSIGNAL);
            if (w > 0) c.written += size_t(w);
            broken = w < 0 && errno != EAGAIN;
          }
          while (!broken && c.read < size) {
            ssize_t r = read(c.fd, in.data(), std::min(in.size(), size - c.read));
            if (r > 0) {
              c.read += size_t(r);
              continue;
            }
            broken = r == 0 || errno != EAGAIN;
            break;
          }
          if (broken) {
            // A reset or closed connection never answers again: it leaves the run, whose count
            // then reports the stall, instead of turning up ready for ever.
            epoll_ctl(e, EPOLL_CTL_DEL, c.fd, nullptr);
            active--;
            continue;
          }
          if (c.read == size) {
            mine.latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sentAt).count());
            mine.messages++;
            c.written = c.read = 0;
            c.sentAt = Clock::now();
            if (--left[i] == 0) {
              epoll_ctl(e, EPOLL_CTL_DEL, c.fd, nullptr);
              active--;
              continue;
            }
            ssize_t w = send(c.fd, out.data(), size, MSG_NOSIGNAL);
            if (w > 0) c.written = size_t(w);
          }
          epoll_event ev{};
          ev.events = EPOLLIN | (c.written < size ? uint32_t(EPOLLOUT) : 0u);
          ev.data.u64 = i;
          epoll_ctl(e, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      close(e);
      std::lock_guard<std::mutex> g(mu);
      total.messages += mine.messages;
      total.latenciesUs.insert(total.latenciesUs.end(), mine.latenciesUs.begin(), mine.latenciesUs.end());
    });
  }
  for (auto& th : threads) th.join();
  return total;
}

std::vector<int> ConnectAll(uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      continue;
    }
    NoDelay(fd);
    // Non-blocking: a client blocked in a write of 64 KiB while the server waits for it to read
    // the echo would hold both for ever.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  // Warm-up: one message on each, so that every connection is accepted and linked.
  PingPong(fds, 1, 1);
  return fds;
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  size_t k = v.size() * 99 / 100;
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

int RoundsFor(size_t size, int connections) {
  size_t budget = size >= 65536 ? 2000 : 20000;  // messages per iteration over all connections
  return std::max(1, int(budget / size_t(connections)));
}

void RunEcho(benchmark::State& state, uint16_t port) {
  size_t size = size_t(state.range(0));
  int connections = int(state.range(1));
  std::vector<int> fds = ConnectAll(port, connections);
  int rounds = RoundsFor(size, connections);
  std::vector<double> all;
  uint64_t messages = 0;
  const double cpu = ProcessCpuUs();
  for (auto _ : state) {
    auto start = Clock::now();
    EchoResult r = PingPong(fds, size, rounds);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    messages += r.messages;
    all.insert(all.end(), r.latenciesUs.begin(), r.latenciesUs.end());
    if (r.messages < uint64_t(rounds) * fds.size()) {
      state.SkipWithError("a connection stalled");  // no more iterations, each would wait again
      break;
    }
  }
  ReportCpu(state, cpu, messages);
  for (int fd : fds) close(fd);
  state.SetItemsProcessed(int64_t(messages));
  state.SetBytesProcessed(int64_t(messages * size));
  state.counters["p99_us"] = P99(all);
}

void BM_TcpEcho_Ours(benchmark::State& state) {
  RunEcho(state, Ours::Get().port);
}

void BM_TcpEcho_Epoll(benchmark::State& state) {
  EpollEcho anchor(std::min(Ours::Threads(int(state.range(1))), int(state.range(1))));
  RunEcho(state, anchor.port);
}

// Connection set-ups: connect, one byte there and back, close.
void RunAccepts(benchmark::State& state, uint16_t port) {
  constexpr int kPerThread = 100;
  uint64_t done = 0;
  const double cpu = ProcessCpuUs();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<uint64_t> count{0};
    for (int t = 0; t < kClientThreads; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; i++) {
          int fd = socket(AF_INET, SOCK_STREAM, 0);
          timeval limit{5, 0};  // a server that never answers ends the run
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          sockaddr_in sa = Loopback(port);
          char c = 'a';
          if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && write(fd, &c, 1) == 1 &&
              read(fd, &c, 1) == 1)
            count++;
          close(fd);
        }
      });
    for (auto& th : threads) th.join();
    done += count;
    if (count < kClientThreads * kPerThread) {
      state.SkipWithError("a set-up failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(done));
  ReportCpu(state, cpu, done);
}

void BM_Accept_Ours(benchmark::State& state) {
  RunAccepts(state, Ours::Get().port);
  // The accepted connections' endpoints still alive (each goes once its connection has ended).
  state.counters["children_alive"] = double(Ours::Get().children.Alive());
}

void BM_Accept_Epoll(benchmark::State& state) {
  EpollEcho anchor(Ours::Threads(1));
  RunAccepts(state, anchor.port);
}

void EchoArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 1024, 65536})
    for (int64_t connections : {1, 100, 1000}) b->Args({size, connections});
  b->ArgNames({"bytes", "conns"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_TcpEcho_Ours)->Apply(EchoArgs);
BENCHMARK(BM_TcpEcho_Epoll)->Apply(EchoArgs);
BENCHMARK(BM_UdpEcho_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpEcho_Mmsg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Accept_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Accept_Epoll)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // A thousand connections need two thousand descriptors and more.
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
