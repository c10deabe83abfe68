// The "DNS-SD" thread: responders on UDP transports, their timers, and the advertise requests.
//
// The thread's handler and the responders' endpoints are scheduled objects that may run at once on
// different scheduler threads: one mutex (DnsSdState::Mu) guards the engine and the responder table.
// A responder's data path is used only in its own endpoint's turn (timer expiries and datagrams
// arrive there), so every datagram the engine gives back goes out from the turn that produced it.
#include "zrlib/net/net/NetMdnsThread.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/net/net/NetMdnsResponder.h"
#include "zrlib/net/net/NetPvdSock.h"

namespace {

constexpr uint32_t kMulticastMembership = 4;  // CDRI3_B_NET_UDP_FLAGS: join McastGroup
constexpr int32_t kRetryDelayMs = 60000;
constexpr uint16_t kTraceDnsSdTrans = 53;
constexpr uint16_t kMessRelease = 7;  // PRIVATE, from the thread to a responder it withdrew

struct DnsSdState;

struct Responder {
  StrmEndpoint Ep{};
  std::shared_ptr<DnsSdState> State;
  NET_S_TCPUDP_ADDR Bind{};
  NET_S_IP_ADDR Group{};
  KerMessTimer* Timer = nullptr;
  bool Released = false;
};

struct DnsSdState {
  std::mutex Mu;
  NetMdnsAdvertiser Adv;
  std::map<std::string, Responder*> Responders;  // by bind address text
  StrmEndpointOps Ops{};
  KER_T_HANDLE Rm = 0;
  KER_T_HANDLE Thread = 0;
  std::vector<KerMess*> Waiting;  // advertise requests that came before the resource manager was found
};

struct ThreadCtx {
  std::shared_ptr<DnsSdState> State;
};

// "ip:port", "[ip]:port" for IPv6: the responder table's key and the endpoint's name.
std::string Key(const NET_S_TCPUDP_ADDR& a) {
  char text[NET_ADDR_TEXT_SIZE] = "";
  NetTcpUdpAddrToText(&a, text, sizeof text);
  return text;
}

int64_t Now() {
  return int64_t(KerNowMs());
}

Responder* Of(StrmClient* c) {
  return static_cast<Responder*>(c->Obj.Owner);
}

// Points the responder's timer at the engine's next due time.
void Rearm(DnsSdState* st, Responder* r) {
  if (!r->Timer) return;
  int64_t due = st->Adv.NextDueMs(r->Bind);
  if (due < 0) {
    KerMessTimerStop(r->Timer);
    return;
  }
  KerMessTimerStartPeriod(r->Timer, uint32_t(std::max<int64_t>(1, due - Now())));
}

void RearmAll(DnsSdState* st) {
  for (auto& [key, r] : st->Responders) Rearm(st, r);
}

// In the responder's own turn only.
void Send(Responder* r, const std::vector<NetMdnsSend>& out) {
  for (const NetMdnsSend& s : out) {
    uint8_t* data = nullptr;
    KerMess* m = StrmDataPathNewData(&r->Ep.Path, &data, uint32_t(s.Bytes.size()), KerIePadded(sizeof s.To));
    if (!m) continue;
    memcpy(data, s.Bytes.data(), s.Bytes.size());
    KerMessAddIe(&m, &s.To, NET_IE_TCPUDP_ADDR, sizeof s.To);
    StrmDataPathRxSend(&r->Ep.Path, m, STRM_TRACE_NONE);
  }
}

// ---- responder endpoint slots ----

int BuildRequest(StrmClient* c, KerMess** slot) {
  Responder* r = Of(c);
  void* env;
  CDRI3_S_NET_UDP_CONFIG* u = StrmReqBuildUdp(slot, &env);
  u->Flags |= kMulticastMembership | NET_UDP_F_PKTINFO;
  u->BindAddr = r->Bind;
  u->McastGroup = r->Group;
  u->Ttl = 255;
  return 0;
}

int Ready(StrmEndpoint* e) {
  Responder* r = Of(&e->Client);
  DnsSdState* st = r->State.get();
  std::lock_guard<std::mutex> g(st->Mu);
  st->Adv.TransportReady(r->Bind, Now());
  Rearm(st, r);
  return 0;
}

int NotReady(StrmEndpoint* e) {
  Responder* r = Of(&e->Client);
  DnsSdState* st = r->State.get();
  std::lock_guard<std::mutex> g(st->Mu);
  st->Adv.TransportDown(r->Bind);
  if (r->Timer) KerMessTimerStop(r->Timer);
  return 0;
}

uint32_t DataReceived(StrmEndpoint* e, KerMess* m) {
  Responder* r = Of(&e->Client);
  DnsSdState* st = r->State.get();
  uint32_t n = StrmDataMessLen(m);
  auto* from = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
  auto* info = static_cast<CDRI3_S_NET_PACKET_INFO*>(
      StrmMessFindSized(m, CDRI3_IE_NET_PACKET_INFO, sizeof(CDRI3_S_NET_PACKET_INFO)));
  if (!from || n > 9000) return n;
  std::vector<uint8_t> bytes(n);
  StrmDataPeek(m, bytes.data(), n);
  std::lock_guard<std::mutex> g(st->Mu);
  if (r->Released) return n;
  Send(r, st->Adv.Receive(r->Bind, *from, info ? &info->OwnIpAddr : nullptr, bytes.data(), n, Now()));
  Rearm(st, r);
  return n;
}

int Message(StrmClient* c, KerMess* m) {
  Responder* r = Of(c);
  DnsSdState* st = r->State.get();
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kMessRelease && m->SrcHandle == st->Thread) {
    StrmClientStopHard(c);
    StrmObjSchedRelease(&c->Obj);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_NET || m->Id != NET_MESS_DNS_SD_ADVERTISE_TIMEOUT_IND) return 0;
  std::lock_guard<std::mutex> g(st->Mu);
  if (r->Released) return 0;
  int64_t due = st->Adv.NextDueMs(r->Bind), now = Now();
  // A copy of an earlier arming, or a wheel tick ahead of the clock: only the due step runs.
  if (due >= 0 && now + 2 >= due) Send(r, st->Adv.Timer(r->Bind, now));
  Rearm(st, r);
  return 0;
}

int Destroy(StrmClient* c) {
  Responder* r = Of(c);
  std::shared_ptr<DnsSdState> st = r->State;
  {
    std::lock_guard<std::mutex> g(st->Mu);
    auto it = st->Responders.find(Key(r->Bind));
    if (it != st->Responders.end() && it->second == r) st->Responders.erase(it);
  }
  KerMessTimerDestroy(r->Timer);
  StrmEndpointTeardown(&r->Ep);
  delete r;
  return 0;
}

// ---- the thread ----

void OpenResponder(DnsSdState* st, const std::shared_ptr<DnsSdState>& self, const NET_S_TCPUDP_ADDR& bind) {
  auto* r = new Responder();
  r->State = self;
  r->Bind = bind;
  NetAddrFromText(&r->Group, bind.Ip.Version == 6 ? "ff02::fb" : "224.0.0.251", -1);
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, r, &st->Ops, st->Rm);
  StrmClientDescSetNameFormat(&d.Client, "%s", Key(bind).c_str());
  StrmClientDescTraceCtrlSet(&d.Client, kTraceDnsSdTrans);
  d.Client.OpenAttempts = UINT32_MAX;
  d.Client.AllocAttempts = UINT32_MAX;
  d.Client.Delay = kRetryDelayMs;
  if (!StrmEndpointInit(&r->Ep, &d)) {
    delete r;
    return;
  }
  KerMessTimerSpec spec{};
  spec.PeriodMs = 1000;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = r->Ep.Client.Obj.Handle;
  spec.Message = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_DNS_SD_ADVERTISE_TIMEOUT_IND, 0);
  r->Timer = KerMessTimerCreate(&spec);
  st->Responders[Key(bind)] = r;
  StrmClientStart(&r->Ep.Client);
}

// The responder's transport goes; its memory goes with the endpoint's kernel object (Destroy).
void ReleaseResponder(DnsSdState* st, const NET_S_TCPUDP_ADDR& bind) {
  auto it = st->Responders.find(Key(bind));
  if (it == st->Responders.end()) return;
  Responder* r = it->second;
  st->Responders.erase(it);
  r->Released = true;
  if (r->Timer) KerMessTimerStop(r->Timer);
  // The endpoint stops in its own turn.
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kMessRelease, 0), r->Ep.Client.Obj.Handle);
}

std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

void Advertise(DnsSdState* st, const std::shared_ptr<DnsSdState>& self, KerMess* m) {
  if (!StrmMessCheck(m)) return;
  for (void* env = KerMessFindIe(m, NET_IE_DNS_INSTANCE_ENV); env;
       env = KerMessFindNextIe(m, env, NET_IE_DNS_INSTANCE_ENV)) {
    auto* in = static_cast<NET_S_DNS_INSTANCE*>(StrmIeFindChildSized(env, NET_IE_DNS_INSTANCE, sizeof(NET_S_DNS_INSTANCE)));
    if (!in) continue;
    NetMdnsAdvertiseEntry entry;
    entry.Domain = Text(in->Domain, sizeof in->Domain);
    entry.Service = Text(in->Service, sizeof in->Service);
    entry.Instance = Text(in->Instance, sizeof in->Instance);
    entry.Port = in->Port;
    for (void* ie = KerIeFirstChild(env); ie; ie = KerIeNextChild(env, ie)) {
      uint32_t len = uint32_t(KerIeHeader(ie)->Len);
      if (KerIeHeader(ie)->Type == NET_IE_DNS_INSTANCE_ITF && len >= sizeof(NET_S_DNS_INSTANCE_ITF)) {
        auto* itf = static_cast<NET_S_DNS_INSTANCE_ITF*>(ie);
        entry.Itfs.push_back(NetMdnsItf{itf->IfId, itf->PrefixLength, itf->BindAddr});
      } else if (KerIeHeader(ie)->Type == NET_IE_DNS_INSTANCE_TXT && len >= sizeof(NET_S_DNS_INSTANCE_TXT)) {
        auto* txt = static_cast<NET_S_DNS_INSTANCE_TXT*>(ie);
        entry.Txt.emplace_back(Text(txt->Key, sizeof txt->Key), Text(txt->Value, sizeof txt->Value));
      }
    }
    NetMdnsChanges changes = st->Adv.Advertise(entry, Now());
    for (const NET_S_TCPUDP_ADDR& bind : changes.Closed) ReleaseResponder(st, bind);
    for (const NET_S_TCPUDP_ADDR& bind : changes.Opened) OpenResponder(st, self, bind);
  }
  RearmAll(st);
}

uint32_t ContextSize() {
  return sizeof(ThreadCtx*);
}

void Create(void* context, void*) {
  auto* t = new ThreadCtx();
  t->State = std::make_shared<DnsSdState>();
  DnsSdState* st = t->State.get();
  StrmEndpointOpsDefaults(&st->Ops);
  st->Ops.Client.BuildRequest = BuildRequest;
  st->Ops.Client.MayRetry = [](StrmClient*) { return 1; };
  st->Ops.Client.Message = Message;
  st->Ops.Client.Destroy = Destroy;
  st->Ops.Ready = Ready;
  st->Ops.NotReady = NotReady;
  st->Ops.DataReceived = DataReceived;
  st->Thread = KerGetThreadHandle();
  *static_cast<ThreadCtx**>(context) = t;
  KerServeTypeId(KER_THREAD_TYPE_DNS_SD, 1);
  KerPortsCreate(2, 1);  // ready once both the resource manager and the socket provider are found
  KerPortBind(0, KER_THREAD_TYPE_RM);
  KerPortBind(1, KER_THREAD_TYPE_NET);
}


int Handler(void* context, KerMess* m) {
  ThreadCtx* t = *static_cast<ThreadCtx**>(context);
  DnsSdState* st = t->State.get();
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) {
      std::lock_guard<std::mutex> g(st->Mu);
      st->Rm = KerPortHandle(0);
      std::vector<KerMess*> waiting;
      waiting.swap(st->Waiting);
      for (KerMess* w : waiting) {
        Advertise(st, t->State, w);
        KerMessRelease(w);
      }
    }
    // At the end the kernel ends the responders' objects itself (their Destroy frees them).
    return KerSystemMessDefault(m);
  }
  if (m->Group == KER_MESS_GROUP_NET && m->Id == NET_MESS_DNS_SD_UPDATE_ADVERTISE_RECORD_REQ) {
    std::lock_guard<std::mutex> g(st->Mu);
    if (!st->Rm) {
      KerMessAddRef(m);
      st->Waiting.push_back(m);
    } else {
      Advertise(st, t->State, m);
    }
  }
  return 0;  // discovery requests and everything else: not handled here
}

void DestroyCtx(void* context) {
  ThreadCtx* t = *static_cast<ThreadCtx**>(context);
  {
    std::lock_guard<std::mutex> g(t->State->Mu);
    for (KerMess* m : t->State->Waiting) KerMessRelease(m);
    t->State->Waiting.clear();
  }
  delete t;  // responders still ending keep the state alive
}

}  // namespace

void NetDnsSdThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = Create;
  d->Handler = Handler;
  d->Destroy = DestroyCtx;
  d->ContextSize = ContextSize;
  d->Name = "DNS-SD";
}
