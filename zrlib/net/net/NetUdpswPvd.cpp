// The UDP switch provider: "UdpSwPvd", its look-up thread, server transports with their lower
// layer, child transports per peer, keep-alive, STUN and ping.
//
// Threads: the server object, the lower layer's endpoint and every child are scheduled objects
// that may run on different scheduler threads at once. One recursive mutex per server (Sw::Mu)
// guards the bookkeeping; children are locked objects, so their data paths may be driven from the
// lower layer's turn. The lower layer's data path uses its lock too: a child sends its user's
// datagram and acknowledges what its user took straight on it, in the child's own turn, under the
// sending side's lock (Sw::TxMu, taken after Mu, never before it), which also keeps the send
// queue and the acknowledgement FIFO in the order of the sends.
#include "zrlib/net/net/NetUdpswPvd.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetPvdSock.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/NetStun.h"

namespace {

// PRIVATE messages.
enum : uint16_t {
  kMessDns = 0,       // to "UdpSwPvd": IE 0 = the "Dns" handle
  kMessTick = 1,      // to the lower layer: keep-alive, idle and STUN times are due
  kMessResolve = 3,   // to the lower layer: a STUN server's name is resolved again (IE 0 = the name)
  kMessKick = 4,      // to the lower layer: queued datagrams or acknowledgements wait
  kMessLlEnable = 5,  // to the lower layer: enable, disable, stop, release (IE 0 = the step)
};
enum : uint32_t { kLlEnable = 0, kLlDisable = 1, kLlStop = 2, kLlRelease = 3 };

enum : int32_t {
  kSrvClosed = 0,
  kSrvOpenLl = 1,
  kSrvCloseLl = 2,
  kSrvDisabled = 3,
  kSrvEnableLl = 4,
  kSrvDisableLl = 5,
  kSrvEnabled = 6,
  kSrvError = 7,
};
enum : int32_t { kStunIdle = 0, kStunPendingReq = 1, kStunQuery = 2, kStunOk = 3 };
enum : int32_t { kPingIdle = 0, kPingPendingReq = 1, kPingPending = 2 };

constexpr uint32_t kDefaultStunPort = 3478;
constexpr int32_t kDefaultRto = 500;
constexpr int32_t kDefaultAttempts = 7;
constexpr int64_t kMaxResolveMs = 1000000LL * 1000;

struct NetUdpSwPvd {
  StrmRegistry Registry{};
  StrmProvider Provider{};
  StrmPvdTransClassOps ServerOps{};
  StrmPvdTransClassOps ChildOps{};
  StrmEndpointOps LlOps{};
  KER_T_HANDLE Handle = 0;
  std::atomic<KER_T_HANDLE> Dns{0};
  bool ResourceMade = false;
  NetUdpSwLimits Limits;
  std::atomic<uint64_t> Children{0}, OverLimit{0}, Filtered{0}, TimedOut{0};
  int (*ChildObjEnable)(StrmObj*) = nullptr;
  int (*ChildObjDisable)(StrmObj*) = nullptr;
  int (*ChildObjConfigure)(StrmObj*, KerMess**) = nullptr;
  int (*ChildTxEmptyRequest)(StrmDataPath*, int) = nullptr;
};

struct Sw;

// A child transport (memory from the stream framework, zeroed): plain fields only.
struct Child {
  StrmPvdTransObj Base;
  Sw* S;
  uint64_t Id;  // the core's id of the child
  NetUdpSwChild* Core;  // the core's child, there as long as this object is
  uint32_t Queued;  // datagrams waiting at the core's child; also read without Mu (QueuedOf)
  uint32_t CreditHeld;  // bytes of the user's the lower layer sent, not yet credited (Mu)
  int Enabled;
  int WasEnabled;
  int ReCreate;
  int32_t StunState;
  int HasPeerPars;
  int32_t PeerRto, PeerAttempts;
  uint32_t Query;  // the STUN query it waits on, 0 = none
  int UsesEntry;
  NET_S_TCPUDP_ADDR Public;
  int32_t PingState;
  int PingAsError;
  uint32_t PingItem;
};

// The server transport (memory from the stream framework, zeroed).
struct Server {
  StrmPvdTransObj Base;
  Sw* S;
};

struct StunServer {
  std::string Name;
  uint32_t Port;
  int32_t Rto, Attempts;
  KerMessTimer* Timer = nullptr;  // re-resolve when the answer's time to live runs out
  bool Pending = false;  // its first answer has not come yet
};

struct StunSrvAddr {
  NET_S_TCPUDP_ADDR Addr;
  int32_t Rto, Attempts;
};

struct LocItf {
  NET_S_TCPUDP_ADDR Local{};
  int32_t BindId = -1;
  std::vector<StunSrvAddr> Servers;
  NET_S_TCPUDP_ADDR Public{};
  bool PublicKnown = false;
  uint32_t Running = 0;
  uint32_t Users = 0;
};

struct QueryInfo {
  std::string Entry;  // key of its local-interface entry; empty for a query to a peer
  std::vector<uint64_t> Waiting;  // child ids
};

struct PingItem {
  NET_S_IP_ADDR Peer;
  std::vector<uint64_t> Waiting;
};

// One server transport with its lower layer. Freed when the server object, the lower layer's
// endpoint and every child have let go (Refs).
struct Sw {
  Sw() { StrmLockInit(&TxMu, 1); }
  ~Sw() { StrmLockDelete(&TxMu); }
  Sw(const Sw&) = delete;
  Sw& operator=(const Sw&) = delete;

  NetUdpSwPvd* Pvd;
  std::recursive_mutex Mu;
  std::atomic<int32_t> Refs{1};
  Server* Srv;  // null once the server object has gone
  KER_T_HANDLE ServerHandle = 0;
  KerMess* Request = nullptr;  // the server's open request (one reference)
  int32_t State = kSrvClosed;
  int32_t BindPort = -1;
  StrmEndpoint Ll{};
  std::atomic<bool> LlInited{false};  // set once; read without Mu on the children's send path
  bool LlOpened = false;
  bool TxReady = false;
  NetPvdBindAddrSet BindAddrs{};
  std::unique_ptr<NetUdpSwCore> Core;
  NetUdpSwCredits Credits;  // the lower layer's acknowledgement per child, refilled each time (Mu)
  NetUdpSwStun Stun;
  // The sending side (TxMu): the lower path's sends and acknowledgements outside its turn, the
  // datagrams waiting for its window, the core's acknowledgement FIFO. Held for one send at a
  // time by threads that run children at once, so it spins a little before it sleeps.
  StrmLock TxMu;
  bool LlTxOpen = false;  // the lower path may be sent on (opened, not yet torn down)
  std::deque<NetUdpSwOut> SendQueue;
  // Bytes the children's users took (or closing children dropped) and the lower path has not been
  // told of yet: acknowledged in batches (FlushLlAcks), and all of them in the lower layer's turn.
  std::atomic<uint32_t> LlAckHeld{0};
  std::atomic<bool> KickPosted{false};
  KerMessTimer* Timer = nullptr;
  int64_t TimerDueMs = -1;
  std::unordered_map<uint64_t, Child*> Children;
  bool Filtering = false, QueryV4Only = false;
  std::vector<std::unique_ptr<StunServer>> Servers;
  std::map<std::string, LocItf> Entries;
  std::map<uint32_t, QueryInfo> Queries;
  int32_t PingTout = 1000, PingRepeat = 5;
  uint32_t NextPingId = 1;
  std::map<uint32_t, PingItem> Pings;
};

using Lock = std::lock_guard<std::recursive_mutex>;

int64_t Now() {
  return int64_t(KerNowMs());
}

// "ip:port", "[ip]:port" for IPv6: the local-interface entries' key.
std::string AddrKey(const NET_S_TCPUDP_ADDR& a) {
  char text[NET_ADDR_TEXT_SIZE] = "";
  NetTcpUdpAddrToText(&a, text, sizeof text);
  return text;
}

void Unref(Sw* s) {
  if (s->Refs.fetch_sub(1) != 1) return;
  for (auto& srv : s->Servers) KerMessTimerDestroy(srv->Timer);
  KerMessTimerDestroy(s->Timer);
  NetPvdBindAddrSetClear(&s->BindAddrs);
  if (s->Request) KerMessRelease(s->Request);
  delete s;
}

KER_T_HANDLE LlHandle(Sw* s) {
  return s->LlInited ? s->Ll.Client.Obj.Handle : 0;
}

void PostToLl(Sw* s, uint16_t id, uint32_t value) {
  KER_T_HANDLE h = LlHandle(s);
  if (!h) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_PRIVATE, id, 16);
  KerMessAddIe(&m, &value, IE_REFERENCE, 4);
  KerMessSend(m, h);
}

// From outside the lower layer's turn: the lower layer takes queued work in its next turn.
void Kick(Sw* s) {
  if (!LlHandle(s) || s->KickPosted.exchange(true)) return;
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, kMessKick, 0), LlHandle(s));
}

// Traffic only postpones keep-alives and idle times, so a timer already armed is never late: the
// data path arms only an idle timer, without walking the children for the next due time.
void ArmTimer(Sw* s);
void ArmIfIdle(Sw* s) {
  if (s->TimerDueMs < 0) ArmTimer(s);
}

// The timer runs at due at the latest (-1: nothing due).
void ArmTimerAt(Sw* s, int64_t due) {
  if (due < 0 || !s->Timer) return;
  if (s->TimerDueMs >= 0 && s->TimerDueMs <= due) return;
  s->TimerDueMs = due;
  KerMessTimerStartPeriod(s->Timer, uint32_t(std::max<int64_t>(1, due - Now())));
}

void ArmTimer(Sw* s) {
  int64_t due = s->Core ? s->Core->NextDueMs() : -1;
  int64_t stun = s->Stun.NextDueMs();
  if (stun >= 0 && (due < 0 || stun < due)) due = stun;
  ArmTimerAt(s, due);
}

// ---- messages to users ----

void SendCommandResult(Child* c, int32_t command, int32_t result, const NET_S_TCPUDP_ADDR* pub,
                       const CDRI3_S_NET_ICMP_PING* ping) {
  StrmPvdTrans* t = &c->Base.Trans;
  KerMess* m = StrmPvdTransNewUserMess(t, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND);
  KerMessAddIe(&m, &command, CDRI3_IE_NET_UDP_SW_CTRL_CMD, 4);
  if (result >= 0) KerMessAddIe(&m, &result, CDRI3_IE_NET_UDP_SW_CTRL_RESULT, 4);
  if (pub) KerMessAddIe(&m, pub, CDRI3_IE_NET_PUBLIC_ADDR, sizeof *pub);
  if (ping) KerMessAddIe(&m, ping, CDRI3_IE_NET_ICMP_PING, sizeof *ping);
  StrmPvdTransSendToUser(t, m);
}

void ReportUnreachable(Child* c) {
  StrmDataPathDeactivate(&c->Base.Path);
  StrmPvdTrans* t = &c->Base.Trans;
  KerMess* m = StrmPvdTransNewUserMess(t, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
  StrmPvdTransAddResult(t, &m, NET_E_UDP_SW_RESULT_UNREACHABLE);
  CDRI3_S_TRACE_RESULT* r = nullptr;
  if (void* env = Cdri3MessResultGet(m, &r)) {
    NetUdpSwChild* cc = c->S->Core->FindId(c->Id);
    if (cc) KerMessAddChildIe(&m, &env, &cc->Peer, NET_IE_TCPUDP_ADDR, sizeof cc->Peer);
  }
  StrmPvdTransPostError(t, m);
}

void AddPropsTo(StrmPvdTrans* t, const NetUdpSwChild* cc) {
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(t, &props);
  CDRI3_S_NET_UDP_SW_PROPS p{cc->Local, cc->Peer};
  KerMessAddChildIe(&m, &props, &p, CDRI3_IE_NET_UDP_SW_PROPS, sizeof p);
  StrmPvdTransAddReplyItems(t, m);
}

// ---- the lower layer's sending side (TxMu) ----

class TxLock {
 public:
  explicit TxLock(StrmLock& lock) : lock_(lock) { StrmLockEnter(&lock_); }
  ~TxLock() { StrmLockLeave(&lock_); }
  TxLock(const TxLock&) = delete;
  TxLock& operator=(const TxLock&) = delete;

 private:
  StrmLock& lock_;
};

// A datagram on the lower path when its window has room: its bytes go in through fill (n bytes),
// the FIFO notes whose they are. False (nothing sent) when the window is full.
template <typename Fill>
bool SendToLl(Sw* s, const NET_S_TCPUDP_ADDR& peer, int32_t bindId, uint64_t source, uint32_t n, Fill fill) {
  StrmDataPath* p = &s->Ll.Path;
  if (StrmDataPathRxSendable(p) == 0) return false;
  uint8_t* data = nullptr;
  KerMess* m = StrmDataPathNewData(p, &data, n, KerIePadded(sizeof peer) + KerIePadded(4));
  if (!m) return false;
  if (n) fill(data);
  KerMessAddIe(&m, &peer, NET_IE_TCPUDP_ADDR, sizeof peer);
  if (bindId >= 0) {
    uint32_t id = uint32_t(bindId);
    KerMessAddIe(&m, &id, CDRI3_IE_NET_BIND_ID, 4);
  }
  s->Core->NoteSent(source, n);
  StrmDataPathRxSend(p, m, STRM_TRACE_NONE);
  return true;
}

void SendQueued(Sw* s) {
  if (!s->LlTxOpen) return;
  while (!s->SendQueue.empty()) {
    NetUdpSwOut& o = s->SendQueue.front();
    if (!SendToLl(s, o.Peer, o.BindId, o.Source, uint32_t(o.Bytes.size()),
                  [&](uint8_t* data) { memcpy(data, o.Bytes.data(), o.Bytes.size()); }))
      break;
    s->SendQueue.pop_front();
  }
}

// Sends the held acknowledgements on the lower path; TxMu held.
void SendHeldLlAcks(Sw* s) {
  uint32_t held = s->LlAckHeld.exchange(0);
  if (held && s->LlTxOpen) StrmDataPathTxAckSend(&s->Ll.Path, int32_t(held));
}

// One acknowledgement per datagram doubled the hand-overs of an echo: the lower path's and every
// child's (its user's datagrams) are held as long as StrmDataPathTxAckDue allows.
void CreditLl(Sw* s, uint32_t bytes) {
  // Counted before the path's flags are read: an empty request that comes in between finds these
  // bytes in the count.
  if (!StrmDataPathTxAckDue(&s->Ll.Path, s->LlAckHeld.fetch_add(bytes) + bytes)) return;
  TxLock g(s->TxMu);
  SendHeldLlAcks(s);
}

void Pump(Sw* s) {
  TxLock g(s->TxMu);
  if (StrmDataPathTxAckDue(&s->Ll.Path, s->LlAckHeld.load())) SendHeldLlAcks(s);
  SendQueued(s);
}

// ---- children ----

Child* ChildOfPath(StrmDataPath* p) {
  return static_cast<Child*>(p->Owner);
}
Child* ChildOfObj(StrmObj* o) {
  return reinterpret_cast<Child*>(o);
}
Child* ChildOfTrans(StrmPvdTrans* t) {
  return reinterpret_cast<Child*>(t->Object);
}

// The child's count of waiting datagrams: counted before its user's window is looked at, so a
// credit that finds it 0 without the server's lock leaves nothing behind.
std::atomic_ref<uint32_t> QueuedOf(Child* c) {
  return std::atomic_ref<uint32_t>(c->Queued);
}

// Credit for the user's datagrams the lower layer sent; Mu held (so an empty request of the user,
// ChildTxEmptyRequest, finds every byte either held or sent).
void SendHeldCredit(Child* c) {
  if (!c->CreditHeld) return;
  StrmDataPathTxAckSend(&c->Base.Path, int32_t(c->CreditHeld));
  c->CreditHeld = 0;
}

void CreditUser(Child* c, uint32_t bytes) {
  c->CreditHeld += bytes;
  if (StrmDataPathTxAckDue(&c->Base.Path, c->CreditHeld)) SendHeldCredit(c);
}

// Hands the child's queued datagrams to its user while the user's window allows; Mu held.
void Deliver(Child* c) {
  NetUdpSwChild* cc = c->Core;
  if (!cc || !c->Enabled) return;
  while (!cc->Rx.empty() && StrmDataPathRxSendable(&c->Base.Path) > 0) {
    NetUdpSwRx rx = cc->Rx.front();
    cc->Rx.pop_front();
    QueuedOf(c).fetch_sub(1);
    StrmDataPathRxSend(&c->Base.Path, static_cast<KerMess*>(rx.Item), STRM_TRACE_NONE);
  }
}

void ReleaseRx(Sw* s, std::deque<NetUdpSwRx>& rx) {
  for (NetUdpSwRx& r : rx) {
    s->LlAckHeld += r.Bytes;
    KerMessRelease(static_cast<KerMess*>(r.Item));
  }
  rx.clear();
}

void LeaveQuery(Child* c);
void LeavePing(Child* c);

// Makes the child object for a child of the core; null (and the core's child removed) when the
// server has no place or the kernel refused the object.
Child* MakeChildObj(Sw* s, NetUdpSwChild* cc) {
  StrmPvdTrans* server = s->Srv ? &s->Srv->Base.Trans : nullptr;
  if (!server || !StrmPvdTransReserveChild(server)) {
    s->Core->Remove(cc->Id);
    return nullptr;
  }
  auto* c = reinterpret_cast<Child*>(
      StrmPvdTransObjCreate(sizeof(Child), server->Resource, &s->Request, &s->Pvd->ChildOps));
  if (!c) {
    StrmPvdTransAttachChild(server, nullptr, 0);
    s->Core->Remove(cc->Id);
    return nullptr;
  }
  c->S = s;
  c->Id = cc->Id;
  c->Core = cc;
  s->Refs.fetch_add(1);
  s->Children[cc->Id] = c;
  s->Pvd->Children.fetch_add(1);
  AddPropsTo(server, cc);
  StrmPvdTransAttachChild(server, &c->Base.Trans, 1);
  return c;
}

void CreateChildFor(Sw* s, const NET_S_TCPUDP_ADDR& peer) {
  if (NetUdpSwChild* existing = s->Core->Find(peer)) {
    auto it = s->Children.find(existing->Id);
    if (it != s->Children.end()) it->second->ReCreate = 1;
    return;
  }
  NetUdpSwChild* cc = s->Core->Create(peer, uint32_t(std::max(0, s->BindPort)), Now());
  if (!cc) {
    s->Pvd->OverLimit.fetch_add(1);
    return;
  }
  // Only the new child's times are new: no walk over all children.
  if (MakeChildObj(s, cc)) ArmTimerAt(s, s->Core->NextDueMs(cc));
}

// ---- STUN ----

void FinishQuery(Sw* s, uint32_t id, NetUdpSwStunResult result, const NET_S_TCPUDP_ADDR& pub) {
  auto it = s->Queries.find(id);
  if (it == s->Queries.end()) return;
  QueryInfo info = std::move(it->second);
  s->Queries.erase(it);
  LocItf* entry = nullptr;
  if (!info.Entry.empty()) {
    auto e = s->Entries.find(info.Entry);
    if (e != s->Entries.end()) entry = &e->second;
  }
  if (entry) {
    entry->Running = 0;
    if (result == NetUdpSwStunResult::Ok) {
      entry->Public = pub;
      entry->PublicKnown = true;
    }
  }
  for (uint64_t childId : info.Waiting) {
    auto ci = s->Children.find(childId);
    if (ci == s->Children.end()) continue;
    Child* c = ci->second;
    c->Query = 0;
    if (result != NetUdpSwStunResult::Ok) {
      c->StunState = kStunIdle;
      SendCommandResult(c, CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR, int32_t(result), nullptr, nullptr);
      continue;
    }
    c->Public = pub;
    c->StunState = kStunOk;
    if (entry) {
      c->UsesEntry = 1;
      entry->Users++;
    }
    SendCommandResult(c, CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR, CDRI3_E_NET_UDP_SW_CTRL_RESULT_OK, &pub, nullptr);
  }
}

void Finished(Sw* s, std::vector<NetUdpSwStunFinished>& done) {
  for (auto& f : done) FinishQuery(s, f.Query, f.Result, f.Public);
  done.clear();
}

uint32_t StartQuery(Sw* s, const NET_S_TCPUDP_ADDR& target, int32_t bindId, int32_t rto, int32_t attempts,
                    const std::string& entry) {
  uint32_t id = s->Stun.Start(target, bindId, rto, attempts, Now(), s->TxReady);
  if (!id) return 0;
  s->Queries[id] = QueryInfo{entry, {}};
  ArmTimer(s);
  return id;
}

void StunAnswer(Child* c, int32_t result) {
  c->StunState = result == CDRI3_E_NET_UDP_SW_CTRL_RESULT_OK ? kStunOk : kStunIdle;
  SendCommandResult(c, CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR, result,
                    result == CDRI3_E_NET_UDP_SW_CTRL_RESULT_OK ? &c->Public : nullptr, nullptr);
}

void StunStart(Child* c) {
  Sw* s = c->S;
  NetUdpSwChild* cc = s->Core->FindId(c->Id);
  if (!cc) return;
  c->StunState = kStunQuery;
  if (c->HasPeerPars) {
    uint32_t q = StartQuery(s, cc->Peer, cc->BindId, c->PeerRto, c->PeerAttempts, "");
    if (!q) return StunAnswer(c, CDRI3_E_NET_UDP_SW_CTRL_RESULT_STUN_UNREACHABLE);
    s->Queries[q].Waiting.push_back(c->Id);
    c->Query = q;
    return;
  }
  NET_S_TCPUDP_ADDR local{};
  local.Ip = cc->Local.Ip;
  auto e = s->Entries.find(AddrKey(local));
  if (e == s->Entries.end()) return StunAnswer(c, CDRI3_E_NET_UDP_SW_CTRL_RESULT_STUN_UNREACHABLE);
  LocItf& entry = e->second;
  if (entry.PublicKnown) {
    c->Public = entry.Public;
    c->UsesEntry = 1;
    entry.Users++;
    return StunAnswer(c, CDRI3_E_NET_UDP_SW_CTRL_RESULT_OK);
  }
  if (!entry.Running) {
    if (entry.Servers.empty()) return StunAnswer(c, CDRI3_E_NET_UDP_SW_CTRL_RESULT_STUN_UNREACHABLE);
    const StunSrvAddr& a = entry.Servers.front();
    entry.Running = StartQuery(s, a.Addr, entry.BindId, a.Rto, a.Attempts, e->first);
    if (!entry.Running) return StunAnswer(c, CDRI3_E_NET_UDP_SW_CTRL_RESULT_STUN_UNREACHABLE);
  }
  s->Queries[entry.Running].Waiting.push_back(c->Id);
  c->Query = entry.Running;
}

void LeaveQuery(Child* c) {
  Sw* s = c->S;
  if (c->Query) {
    auto it = s->Queries.find(c->Query);
    if (it != s->Queries.end()) {
      auto& w = it->second.Waiting;
      w.erase(std::remove(w.begin(), w.end(), c->Id), w.end());
      if (w.empty()) {
        if (!it->second.Entry.empty()) {
          auto e = s->Entries.find(it->second.Entry);
          if (e != s->Entries.end()) e->second.Running = 0;
        }
        s->Stun.Cancel(c->Query);
        s->Queries.erase(it);
      }
    }
    c->Query = 0;
  }
  if (c->UsesEntry) {
    NetUdpSwChild* cc = s->Core->FindId(c->Id);
    NET_S_TCPUDP_ADDR local{};
    if (cc) local.Ip = cc->Local.Ip;
    auto e = s->Entries.find(AddrKey(local));
    if (e != s->Entries.end() && e->second.Users && --e->second.Users == 0) e->second.PublicKnown = false;
    c->UsesEntry = 0;
  }
  c->StunState = kStunIdle;
}

// Resolves a STUN server through the "Dns" service; the answer comes to the lower layer.
void Resolve(Sw* s, StunServer* srv) {
  KER_T_HANDLE dns = s->Pvd->Dns.load();
  if (!dns || !LlHandle(s)) return;
  KerMess* m = NetDnsMessResolveReq(NET_E_DNS_QUERY_TYPE_ANY, srv->Name.c_str(),
                                    KerIePadded(uint32_t(srv->Name.size()) + 1));
  KerMessAddIe(&m, srv->Name.c_str(), IE_REFERENCE, uint32_t(srv->Name.size()) + 1);
  KerMessSendFrom(m, dns, LlHandle(s));
}

void DropStun(Sw* s) {
  std::vector<uint32_t> ids;
  for (auto& [id, q] : s->Queries) ids.push_back(id);
  for (uint32_t id : ids) {
    s->Stun.Cancel(id);
    FinishQuery(s, id, NetUdpSwStunResult::Timeout, NET_S_TCPUDP_ADDR{});
  }
  s->Entries.clear();
  for (auto& srv : s->Servers) KerMessTimerDestroy(srv->Timer);
  s->Servers.clear();
}

// Whether a STUN server's name still waits for its first answer from the DNS.
bool ResolvesPending(const Sw* s) {
  for (const auto& srv : s->Servers)
    if (srv->Pending) return true;
  return false;
}

// Takes the STUN configuration of the lower layer's request; true when no name waits for the DNS.
bool ApplyStunConfig(Sw* s, KerMess** request) {
  DropStun(s);
  void* env = StrmReqFindConfigEnv(request);
  auto* cfg = static_cast<CDRI3_S_NET_UDP_SW_STUN_CFG*>(
      env ? StrmIeFindChildSized(env, CDRI3_IE_NET_UDP_SW_STUN_CFG, sizeof(CDRI3_S_NET_UDP_SW_STUN_CFG)) : nullptr);
  s->Filtering = cfg && cfg->FilteringEnable;
  s->QueryV4Only = cfg && cfg->QueryV4Only;
  for (void* ie = env ? KerIeFirstChild(env) : nullptr; ie; ie = KerIeNextChild(env, ie)) {
    if (KerIeHeader(ie)->Type != CDRI3_IE_NET_UDP_SW_STUN_SRV) continue;
    auto* url = static_cast<const char*>(KerIeFindChild(ie, NET_IE_URL));
    if (!url) continue;
    uint32_t len = uint32_t(KerIeHeader(const_cast<char*>(url))->Len);
    std::string name(url, strnlen(url, len));
    if (name.empty()) continue;
    bool exists = false;
    for (auto& srv : s->Servers) exists |= srv->Name == name;
    if (exists) continue;
    auto srv = std::make_unique<StunServer>();
    srv->Name = name;
    auto* port = static_cast<int32_t*>(StrmIeFindChildSized(ie, NET_IE_TCPUDP_PORT, 4));
    srv->Port = port && *port > 0 ? uint32_t(*port) : kDefaultStunPort;
    auto* pars = static_cast<CDRI3_S_NET_UDP_SW_STUN_SRV_QUERY_PARS*>(StrmIeFindChildSized(
        ie, CDRI3_IE_NET_UDP_SW_STUN_SRV_QUERY_PARS, sizeof(CDRI3_S_NET_UDP_SW_STUN_SRV_QUERY_PARS)));
    srv->Rto = pars && pars->RTO > 0 ? pars->RTO : kDefaultRto;
    srv->Attempts = pars && pars->Attempts > 0 ? pars->Attempts : kDefaultAttempts;
    KerMessTimerSpec spec{};
    spec.PeriodMs = 1000;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = LlHandle(s);
    spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, kMessResolve, KerIePadded(uint32_t(name.size()) + 1));
    KerMessAddIe(&spec.Message, name.c_str(), IE_REFERENCE, uint32_t(name.size()) + 1);
    srv->Timer = KerMessTimerCreate(&spec);
    srv->Pending = true;
    StunServer* raw = srv.get();
    s->Servers.push_back(std::move(srv));
    Resolve(s, raw);
  }
  return !ResolvesPending(s);
}

StunServer* ServerOfReference(Sw* s, KerMess* m) {
  void* ie = KerMessFindIe(m, IE_REFERENCE);
  if (!ie) return nullptr;
  uint32_t n = uint32_t(KerIeHeader(ie)->Len);
  auto* text = static_cast<const char*>(ie);
  if (!n || !memchr(text, 0, n)) return nullptr;
  for (auto& srv : s->Servers)
    if (srv->Name == text) return srv.get();
  return nullptr;
}

void ResolveAnswer(Sw* s, KerMess* m) {
  StunServer* srv = ServerOfReference(s, m);
  if (!srv) return;
  KerMessTimerStop(srv->Timer);
  for (auto& [key, entry] : s->Entries) {
    auto& list = entry.Servers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const StunSrvAddr& a) { return a.Addr.Port == srv->Port && a.Rto == srv->Rto; }),
               list.end());
  }
  int64_t ttl = -1;
  for (void* ie = KerMessFindIe(m, NET_IE_DNS_RECORD); ie; ie = KerMessFindNextIe(m, ie, NET_IE_DNS_RECORD)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_DNS_RECORD)) continue;
    auto* r = static_cast<NET_S_DNS_RECORD*>(ie);
    StunSrvAddr a{};
    a.Addr.Ip = r->IpAddr;
    a.Addr.Port = srv->Port;
    a.Rto = srv->Rto;
    a.Attempts = srv->Attempts;
    NET_S_IP_ADDR local{};
    int32_t bindId = -1;
    if (NetPvdBindAddrChooseSource(&s->BindAddrs, &a.Addr.Ip, &local, &bindId)) {
      NET_S_TCPUDP_ADDR key{};
      key.Ip = local;
      LocItf& entry = s->Entries[AddrKey(key)];
      entry.Local = key;
      entry.BindId = bindId;
      entry.Servers.push_back(a);
    }
    int64_t t = int64_t(r->Ttl) * 1000;
    if (ttl < 0 || t < ttl) ttl = t;
  }
  if (ttl >= 0) KerMessTimerStartPeriod(srv->Timer, uint32_t(std::max<int64_t>(1, std::min(ttl, kMaxResolveMs))));
  if (srv->Pending) {
    srv->Pending = false;
    if (!ResolvesPending(s) && s->State == kSrvOpenLl && s->Srv) {
      s->State = kSrvDisabled;
      StrmPvdTransPostStateReq(&s->Srv->Base.Trans);
    }
  }
}

// Whether the public address needs no query: an IPv6 local address when only IPv4 is asked, two
// link-local IPv6 ends, or a peer on the local address's own network.
bool PublicIsLocal(Sw* s, const NetUdpSwChild* cc) {
  if (cc->Local.Ip.Version == 0) return false;
  if (s->QueryV4Only && cc->Local.Ip.Version != 4) return true;
  auto linkLocal = [](const NET_S_IP_ADDR& a) {
    return a.Version == 6 && a.Spec.Bytes[0] == 0xfe && (a.Spec.Bytes[1] & 0xc0) == 0x80;
  };
  if (linkLocal(cc->Local.Ip) && linkLocal(cc->Peer.Ip)) return true;
  NetPvdState* state = NetPvdStateGet();
  NetPvdLocalAddr* a = state ? NetPvdLocalAddrFind(state, &cc->Local.Ip) : nullptr;
  return a && NetAddrComparePrefix(&cc->Local.Ip, &cc->Peer.Ip, uint32_t(a->PrefixLength)) == 0;
}

// ---- ping ----

void PingStart(Child* c) {
  Sw* s = c->S;
  NetUdpSwChild* cc = s->Core->FindId(c->Id);
  if (!cc) return;
  uint32_t id = 0;
  for (auto& [pid, item] : s->Pings)
    if (NetAddrCompare(&item.Peer, &cc->Peer.Ip) == 0) id = pid;
  if (!id) {
    id = s->NextPingId++;
    s->Pings[id] = PingItem{cc->Peer.Ip, {}};
    CDRI3_S_NET_ICMP_PING ping{};
    ping.Repeat = s->PingRepeat;
    ping.Time = s->PingTout;
    ping.Ttl = -1;
    ping.OwnIpAddr = cc->Local.Ip;
    ping.PeerIpAddr = cc->Peer.Ip;
    KerMess* m = StrmNewControlReq(128);
    KerMessAddIe(&m, &ping, CDRI3_IE_NET_ICMP_PING, sizeof ping);
    KerMessAddIe(&m, &id, IE_REFERENCE, 4);
    if (s->LlOpened)
      StrmClientSendToProvider(&s->Ll.Client, m);
    else
      KerMessRelease(m);
  }
  s->Pings[id].Waiting.push_back(c->Id);
  c->PingItem = id;
  c->PingState = kPingPending;
}

void LeavePing(Child* c) {
  if (c->PingItem) {
    auto it = c->S->Pings.find(c->PingItem);
    if (it != c->S->Pings.end()) {
      auto& w = it->second.Waiting;
      w.erase(std::remove(w.begin(), w.end(), c->Id), w.end());
    }
  }
  c->PingItem = 0;
  c->PingState = kPingIdle;
  c->PingAsError = 0;
}

void PingResult(Sw* s, uint32_t id, const CDRI3_S_NET_ICMP_PING* result) {
  auto it = s->Pings.find(id);
  if (it == s->Pings.end()) return;
  PingItem item = std::move(it->second);
  s->Pings.erase(it);
  for (uint64_t childId : item.Waiting) {
    auto ci = s->Children.find(childId);
    if (ci == s->Children.end()) continue;
    Child* c = ci->second;
    if (c->PingState != kPingPending) continue;
    if (!c->PingAsError) {
      SendCommandResult(c, CDRI3_E_NET_UDP_SW_CTRL_CMD_PING, -1, nullptr, result);
    } else if (result && result->Result == NET_E_RESULT_REMOTE_HOST_NOT_REACHABLE) {
      ReportUnreachable(c);
    }
    c->PingState = kPingIdle;
    c->PingItem = 0;
  }
}

void DropPings(Sw* s) {
  std::vector<uint32_t> ids;
  for (auto& [id, item] : s->Pings) ids.push_back(id);
  for (uint32_t id : ids) PingResult(s, id, nullptr);
}

// ---- child slots ----

// The user's datagram goes on the lower path at once, in this turn, unless earlier ones wait for
// its window; the core's bookkeeping is not needed for it (the server's lock is not taken).
int ChildTxData(StrmDataPath* p, KerMess* m) {
  Child* c = ChildOfPath(p);
  Sw* s = c->S;
  uint32_t n = StrmDataMessLen(m);
  if (!s->LlInited || !c->Core) {
    StrmDataPathTxAckSend(p, int32_t(n));  // nowhere to go: dropped
    return 0;
  }
  NetUdpSwChild* cc = c->Core;
  int64_t now = Now();
  TxLock g(s->TxMu);
  if (s->LlTxOpen && s->SendQueue.empty() &&
      SendToLl(s, cc->Peer, cc->BindId, cc->Id, n, [&](uint8_t* data) { StrmDataPeek(m, data, n); })) {
    NetUdpSwCore::NoteUserTraffic(cc, now);
    return 0;
  }
  std::vector<uint8_t> bytes(n);
  StrmDataPeek(m, bytes.data(), n);
  // Sent from the lower layer's turn when its window opens (its credit, or its activation).
  s->SendQueue.push_back(NetUdpSwCore::FromUser(cc, std::move(bytes), now));
  return 0;
}

int ChildRxReady(StrmDataPath* p, uint32_t credited) {
  Child* c = ChildOfPath(p);
  Sw* s = c->S;
  if (credited) CreditLl(s, credited);
  // Only this child's own waiting datagrams need the lock: others' traffic does not hold it up.
  if (QueuedOf(c).load() == 0) return 0;
  Lock g(s->Mu);
  Deliver(c);
  return 0;
}

// The user waits for everything it sent to be acknowledged: no credit is held from now on.
int ChildTxEmptyRequest(StrmDataPath* p, int flush) {
  Child* c = ChildOfPath(p);
  if (Sw* s = c ? c->S : nullptr) {
    Lock g(s->Mu);
    SendHeldCredit(c);
    return s->Pvd->ChildTxEmptyRequest(p, flush);
  }
  return 1;
}

int ChildRxActive(StrmDataPath* p) {
  Child* c = ChildOfPath(p);
  Lock g(c->S->Mu);
  Deliver(c);
  return 0;
}

int ChildConfigure(StrmObj* o, KerMess** request) {
  Child* c = ChildOfObj(o);
  Sw* s = c->S;
  c->Base.Path.Owner = c;
  s->Pvd->ChildObjConfigure(o, request);
  void* env = *request ? StrmReqFindConfigEnv(request) : nullptr;
  auto find = [&](int32_t id, uint32_t len) -> void* {
    void* ie = env ? StrmIeFindChildSized(env, id, len) : nullptr;
    return ie ? ie : (*request ? StrmMessFindSized(*request, id, len) : nullptr);
  };
  auto* tout = static_cast<int32_t*>(find(CDRI3_IE_NET_UDP_SW_KEEP_ALIVE_TOUT, 4));
  if (tout && *tout > 0) {
    void* packet = find(CDRI3_IE_NET_UDP_SW_KEEP_ALIVE_PACKET, 0);
    std::vector<uint8_t> bytes;
    if (packet) {
      auto* b = static_cast<uint8_t*>(packet);
      bytes.assign(b, b + KerIeHeader(packet)->Len);
    }
    Lock g(s->Mu);
    if (NetUdpSwChild* cc = s->Core->FindId(c->Id)) s->Core->SetKeepAlive(cc, std::move(bytes), *tout, Now());
  }
  return 0;
}

int ChildObjEnable(StrmObj* o) {
  Child* c = ChildOfObj(o);
  Sw* s = c->S;
  s->Pvd->ChildObjEnable(o);
  Lock g(s->Mu);
  c->Enabled = 1;
  c->WasEnabled = 1;
  NetUdpSwChild* cc = s->Core->FindId(c->Id);
  if (!cc) return 0;
  s->Core->StartKeepAlive(cc, Now());
  if (PublicIsLocal(s, cc)) {
    c->Public = cc->Local;
    if (c->StunState == kStunPendingReq) {
      StunAnswer(c, CDRI3_E_NET_UDP_SW_CTRL_RESULT_OK);
    } else {
      c->StunState = kStunOk;
    }
  }
  if (c->StunState == kStunPendingReq) StunStart(c);
  if (c->PingState == kPingPendingReq) PingStart(c);
  ArmTimerAt(s, s->Core->NextDueMs(cc));  // a STUN query arms the timer for itself
  Deliver(c);
  return 0;
}

int ChildObjDisable(StrmObj* o) {
  Child* c = ChildOfObj(o);
  Sw* s = c->S;
  {
    Lock g(s->Mu);
    c->Enabled = 0;
    if (NetUdpSwChild* cc = s->Core->FindId(c->Id)) s->Core->StopKeepAlive(cc);
    LeaveQuery(c);
    LeavePing(c);
  }
  return s->Pvd->ChildObjDisable(o);
}

int ChildOpen(StrmPvdTrans* t) {
  Child* c = ChildOfTrans(t);
  Lock g(c->S->Mu);
  NetUdpSwChild* cc = c->S->Core->FindId(c->Id);
  if (!cc || cc->Local.Ip.Version == 0) ReportUnreachable(c);
  return 1;
}

int ChildEnable(StrmPvdTrans* t) {
  Child* c = ChildOfTrans(t);
  Lock g(c->S->Mu);
  if (NetUdpSwChild* cc = c->S->Core->FindId(c->Id)) AddPropsTo(t, cc);
  return 1;
}

int ChildControl(StrmPvdTrans* t, KerMess* m) {
  Child* c = ChildOfTrans(t);
  Sw* s = c->S;
  auto* cmd = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD, 4));
  if (!cmd) return 0;
  Lock g(s->Mu);
  NetUdpSwChild* cc = s->Core->FindId(c->Id);
  if (!cc) return 0;
  switch (*cmd) {
    case CDRI3_E_NET_UDP_SW_CTRL_CMD_KEEP_ALIVE: {
      auto* tout = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_UDP_SW_KEEP_ALIVE_TOUT, 4));
      void* packet = KerMessFindIe(m, CDRI3_IE_NET_UDP_SW_KEEP_ALIVE_PACKET);
      std::vector<uint8_t> bytes;
      if (packet) bytes.assign(static_cast<uint8_t*>(packet), static_cast<uint8_t*>(packet) + KerIeHeader(packet)->Len);
      s->Core->SetKeepAlive(cc, std::move(bytes), tout ? *tout : 0, Now());
      if (c->Enabled) s->Core->StartKeepAlive(cc, Now());
      ArmTimer(s);
      break;
    }
    case CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR:
      if (c->StunState == kStunOk) {
        SendCommandResult(c, *cmd, CDRI3_E_NET_UDP_SW_CTRL_RESULT_OK, &c->Public, nullptr);
      } else if (c->StunState == kStunIdle) {
        auto* pars = static_cast<CDRI3_S_NET_UDP_SW_STUN_QUERY_PEER*>(
            StrmMessFindSized(m, CDRI3_IE_NET_UDP_SW_STUN_QUERY_PEER, sizeof(CDRI3_S_NET_UDP_SW_STUN_QUERY_PEER)));
        c->HasPeerPars = pars != nullptr;
        if (pars) {
          c->PeerRto = pars->RTO > 0 ? pars->RTO : kDefaultRto;
          c->PeerAttempts = pars->Attempts > 0 ? pars->Attempts : kDefaultAttempts;
        }
        if (c->Enabled)
          StunStart(c);
        else
          c->StunState = kStunPendingReq;
      }
      break;
    case CDRI3_E_NET_UDP_SW_CTRL_CMD_PING:
      if (c->PingState != kPingIdle) break;
      c->PingAsError = KerMessFindIe(m, CDRI3_IE_NET_UDP_SW_PING_AS_ERROR) != nullptr;
      if (c->Enabled)
        PingStart(c);
      else
        c->PingState = kPingPendingReq;
      break;
    default:
      break;
  }
  return 0;
}

int ChildDestroyCheck(StrmObj* o) {
  Child* c = ChildOfObj(o);
  Sw* s = c->S;
  if (!s) return 1;
  {
    Lock g(s->Mu);
    LeaveQuery(c);
    LeavePing(c);
    s->Children.erase(c->Id);
    NET_S_TCPUDP_ADDR peer{};
    NetUdpSwChild* cc = s->Core->FindId(c->Id);
    if (cc) peer = cc->Peer;
    c->Core = nullptr;
    std::deque<NetUdpSwRx> rx = s->Core->Remove(c->Id);
    ReleaseRx(s, rx);
    Kick(s);
    if (c->ReCreate && cc && s->Srv) {
      KerMess* m = StrmNewControlReq(96);
      int32_t command = CDRI3_E_NET_UDP_SW_CTRL_CMD_CREATE_CHILD;
      KerMessAddIe(&m, &command, CDRI3_IE_NET_UDP_SW_CTRL_CMD, 4);
      KerMessAddIe(&m, &peer, CDRI3_IE_NET_PEER_ADDR, sizeof peer);
      KerMessSendFrom(m, s->Srv->Base.Trans.Identity.Handle, s->Srv->Base.Trans.Identity.Handle);
    }
  }
  c->S = nullptr;
  Unref(s);
  return 1;
}

// ---- the lower layer (its turn) ----

Sw* SwOfClient(StrmClient* client) {
  return static_cast<Sw*>(client->Obj.Owner);
}
Sw* SwOfEp(StrmEndpoint* e) {
  return SwOfClient(&e->Client);
}

int LlBuildRequest(StrmClient* client, KerMess** slot) {
  Sw* s = SwOfClient(client);
  KerMess* from = s->Request;
  void* fromEnv = from ? StrmReqFindConfigEnv(&from) : nullptr;
  StrmReqInit(slot, CDRI_E_TYPE_NET_UDP, (from ? from->Len : 0) + 256);
  void* env;
  CDRI3_S_TRANS_CONFIG* tc = StrmReqAddTransConfig(slot, &env);
  tc->Mode = CDRI_E_MODE_RXTX;
  if (auto* theirs = static_cast<CDRI3_S_TRANS_CONFIG*>(
          fromEnv ? StrmIeFindChildSized(fromEnv, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)) : nullptr)) {
    *tc = *theirs;
    tc->Mode = CDRI_E_MODE_RXTX;
  }
  bool stunResponse = false;
  if (auto* cfg = static_cast<CDRI3_S_NET_UDP_SW_STUN_CFG*>(
          fromEnv ? StrmIeFindChildSized(fromEnv, CDRI3_IE_NET_UDP_SW_STUN_CFG, sizeof(CDRI3_S_NET_UDP_SW_STUN_CFG))
                  : nullptr))
    stunResponse = cfg->ResponseEnable != 0;
  for (void* ie = fromEnv ? KerIeFirstChild(fromEnv) : nullptr; ie; ie = KerIeNextChild(fromEnv, ie)) {
    int32_t type = KerIeHeader(ie)->Type;
    if (type == CDRI3_IE_TRANS_CONFIG || type == CDRI3_IE_NET_UDP_SW_LL_TRACE_DESC) continue;
    StrmReqCopyConfigItem(slot, &env, ie);
  }
  for (void* ie = KerIeFirstChild(env); ie; ie = KerIeNextChild(env, ie)) {
    if (KerIeHeader(ie)->Type != CDRI3_IE_NET_UDP_CONFIG || uint32_t(KerIeHeader(ie)->Len) < sizeof(CDRI3_S_NET_UDP_CONFIG))
      continue;
    auto* u = static_cast<CDRI3_S_NET_UDP_CONFIG*>(ie);
    u->Flags |= NET_UDP_F_PKTINFO | NET_UDP_F_SENDTO_RESULT;
    if (stunResponse) u->Flags |= NET_UDP_F_STUN_RESPONSE;
  }
  return 0;
}

void ServerLowerDone(Sw* s, int32_t from, int32_t to) {
  if (s->State != from || !s->Srv) return;
  s->State = to;
  StrmPvdTransPostStateReq(&s->Srv->Base.Trans);
}

int LlOpened(StrmClient* client) {
  Sw* s = SwOfClient(client);
  Lock g(s->Mu);
  s->LlOpened = true;
  {
    TxLock t(s->TxMu);
    s->LlTxOpen = true;
  }
  NetPvdBindAddrSetClear(&s->BindAddrs);
  NetPvdBindAddrSetInit(&s->BindAddrs);
  if (NetPvdState* state = NetPvdStateGet())
    if (client->Request) NetPvdBindAddrCollectConfig(state, &s->BindAddrs, client->Request);
  void* env = client->Request ? StrmReqFindConfigEnv(&client->Request) : nullptr;
  if (auto* ping = static_cast<CDRI3_S_NET_UDP_SW_PING_CFG*>(
          env ? StrmIeFindChildSized(env, CDRI3_IE_NET_UDP_SW_PING_CFG, sizeof(CDRI3_S_NET_UDP_SW_PING_CFG)) : nullptr)) {
    s->PingTout = ping->Tout;
    s->PingRepeat = ping->RepeatCount;
  }
  if (ApplyStunConfig(s, &client->Request)) ServerLowerDone(s, kSrvOpenLl, kSrvDisabled);
  return 0;
}

int LlEnabled(StrmClient* client) {
  Sw* s = SwOfClient(client);
  Lock g(s->Mu);
  ServerLowerDone(s, kSrvEnableLl, kSrvEnabled);
  return 0;
}

int LlDisabled(StrmClient* client) {
  Sw* s = SwOfClient(client);
  Lock g(s->Mu);
  ServerLowerDone(s, kSrvDisableLl, kSrvDisabled);
  return 0;
}

int LlClosed(StrmClient* client) {
  Sw* s = SwOfClient(client);
  Lock g(s->Mu);
  s->LlOpened = false;
  {
    TxLock t(s->TxMu);
    s->LlTxOpen = false;
  }
  s->TxReady = false;
  DropPings(s);
  DropStun(s);
  ServerLowerDone(s, kSrvCloseLl, kSrvClosed);
  return 0;
}

int LlError(StrmClient* client) {
  Sw* s = SwOfClient(client);
  Lock g(s->Mu);
  if (!s->Srv || s->State == kSrvClosed || s->State == kSrvDisabled || s->State == kSrvError) return 0;
  StrmPvdTrans* t = &s->Srv->Base.Trans;
  KerMess* m = StrmPvdTransNewUserMess(t, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
  CDRI3_S_TRACE_RESULT* lower = nullptr;
  StrmClientGetResult(client, &lower);
  CDRI3_S_TRACE_RESULT* r;
  Cdri3MessResultAdd(&m, &r);
  *r = lower ? *lower : CDRI3_S_TRACE_RESULT{CDRI3_E_RESULT_RUN_ERROR, uint32_t(CDRI_E_TYPE_NET_UDP), -1};
  StrmPvdTransPostError(t, m);
  bool pending = s->State == kSrvOpenLl || s->State == kSrvCloseLl || s->State == kSrvEnableLl ||
                 s->State == kSrvDisableLl;
  s->State = kSrvError;
  if (pending) StrmPvdTransPostStateReq(t);
  return 0;
}

uint32_t LlDataReceived(StrmEndpoint* e, KerMess* m) {
  Sw* s = SwOfEp(e);
  uint32_t n = StrmDataMessLen(m);
  auto* from = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
  if (!from) return n;  // without its source a datagram has no child: dropped
  auto* info = static_cast<CDRI3_S_NET_PACKET_INFO*>(
      StrmMessFindSized(m, CDRI3_IE_NET_PACKET_INFO, sizeof(CDRI3_S_NET_PACKET_INFO)));
  auto* bindId = static_cast<uint32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_BIND_ID, 4));
  // Only what a STUN header announces is read whole: a user's datagram is never copied.
  uint8_t head[2048];
  bool stun = StrmDataPeek(m, head, std::min<uint32_t>(n, NET_STUN_HEADER_SIZE)) == NET_STUN_HEADER_SIZE &&
              n <= sizeof head && NetStunIsMessage(head, n) && StrmDataPeek(m, head, n) == n;
  Lock g(s->Mu);
  int64_t now = Now();
  if (stun) {
    std::vector<NetUdpSwStunFinished> done;
    if (s->Stun.Check(*from, head, n, s->Filtering, &done)) {
      Finished(s, done);
      return n;
    }
  }
  NetUdpSwChild* cc = s->Core->Find(*from);
  Child* c = nullptr;
  if (cc) {
    auto it = s->Children.find(cc->Id);
    if (it != s->Children.end()) c = it->second;
  }
  if (!c) {
    if (cc) return n;  // its object is on its way out
    uint32_t ownPort = info ? uint32_t(info->OwnPort) : uint32_t(std::max(0, s->BindPort));
    NetUdpSwRoute r = s->Core->Route(*from, ownPort, nullptr, 0, now);
    if (!r.Child) {
      if (r.Verdict == NetUdpSwVerdict::OverLimit) s->Pvd->OverLimit.fetch_add(1);
      if (r.Verdict == NetUdpSwVerdict::FilteredOut) s->Pvd->Filtered.fetch_add(1);
      return n;
    }
    cc = r.Child;
    cc->Rx.clear();
    if (cc->Local.Ip.Version == 0 && info) {
      // No route of the bind addresses fits: the address the datagram came in on does.
      cc->Local.Ip = info->OwnIpAddr;
      cc->BindId = bindId ? int32_t(*bindId) : -1;
    }
    c = MakeChildObj(s, cc);
    if (!c) return n;
  }
  // The datagram's own message goes on to the child's user (its address items with it).
  KerMessAddRef(m);
  s->Core->Append(cc, m, n, now);
  QueuedOf(c).fetch_add(1);
  Deliver(c);
  ArmIfIdle(s);
  return 0;  // acknowledged once the child's user has taken it
}

// The lower path takes datagrams: the pending STUN requests start and the timer follows them.
void MarkTxReady(Sw* s) {
  if (s->TxReady) return;
  s->TxReady = true;
  s->Stun.TxReady(Now());
  ArmTimer(s);
}

int LlMayProduce(StrmEndpoint* e, uint32_t credited) {
  Sw* s = SwOfEp(e);
  Lock g(s->Mu);
  if (credited) {
    {
      TxLock t(s->TxMu);
      s->Core->Acknowledge(credited, &s->Credits);
    }
    for (auto& [id, bytes] : s->Credits) {
      auto it = s->Children.find(id);
      if (it != s->Children.end()) CreditUser(it->second, bytes);
    }
    MarkTxReady(s);
  }
  Pump(s);
  return 0;
}

int LlReady(StrmEndpoint* e) {
  Sw* s = SwOfEp(e);
  Lock g(s->Mu);
  // Nothing was sent yet, so no acknowledgement can mark readiness: the path's activation does.
  MarkTxReady(s);
  Pump(s);
  return 0;
}

// The lower transport waits for everything to be acknowledged: nothing is held from now on.
int LlEmptyRequest(StrmEndpoint* e) {
  Sw* s = SwOfEp(e);
  TxLock g(s->TxMu);
  SendHeldLlAcks(s);
  return 0;
}

void Tick(Sw* s) {
  int64_t now = Now();
  s->TimerDueMs = -1;
  NetUdpSwCore::Due due = s->Core->Poll(now);
  std::vector<NetUdpSwStunFinished> done;
  std::vector<NetUdpSwOut> requests = s->Stun.Poll(now, &done);
  {
    TxLock t(s->TxMu);
    for (NetUdpSwOut& o : due.KeepAlives) s->SendQueue.push_back(std::move(o));
    // STUN requests go in front of the queue: their timing is what the retransmissions rely on.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) s->SendQueue.push_front(std::move(*it));
  }
  for (uint64_t id : due.Idle) {
    if (NetUdpSwChild* cc = s->Core->FindId(id)) cc->LastTrafficMs = now;  // reported once per idle time
    auto it = s->Children.find(id);
    if (it == s->Children.end()) continue;
    s->Pvd->TimedOut.fetch_add(1);
    StrmPvdTransSendInternalClose(&it->second->Base.Trans);
  }
  Finished(s, done);
  Pump(s);
  ArmTimer(s);
}

// A control indication of the lower transport: a ping result, or a send that failed.
void LlControlInd(Sw* s, KerMess* m) {
  if (auto* ping = static_cast<CDRI3_S_NET_ICMP_PING*>(
          StrmMessFindSized(m, CDRI3_IE_NET_ICMP_PING, sizeof(CDRI3_S_NET_ICMP_PING)))) {
    if (auto* id = static_cast<uint32_t*>(StrmMessFindSized(m, IE_REFERENCE, 4))) PingResult(s, *id, ping);
    return;
  }
  auto* to = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
  CDRI3_S_TRACE_RESULT* r = nullptr;
  Cdri3MessResultGet(m, &r);
  if (!to || !r || r->Id != CDRI3_E_RESULT_RUN_ERROR) return;
  if (NetUdpSwChild* cc = s->Core->Find(*to)) {
    auto it = s->Children.find(cc->Id);
    if (it != s->Children.end()) ReportUnreachable(it->second);
    return;
  }
  std::vector<NetUdpSwStunFinished> done;
  s->Stun.SendFailed(*to, &done);
  Finished(s, done);
}

int LlControl(StrmClient* client, KerMess* m) {
  Sw* s = SwOfClient(client);
  if (!StrmMessCheck(m)) return 0;
  Lock g(s->Mu);
  LlControlInd(s, m);
  return 0;
}

void LlStep(Sw* s, uint32_t step) {
  StrmClient* client = &s->Ll.Client;
  switch (step) {
    case kLlEnable:
      StrmClientEnable(client);
      break;
    case kLlDisable:
      StrmClientDisable(client);
      break;
    case kLlStop:
      StrmClientStop(client);
      break;
    case kLlRelease:
      StrmClientStopHard(client);
      StrmObjSchedRelease(&client->Obj);
      break;
    default:
      break;
  }
}

int LlMessage(StrmClient* client, KerMess* m) {
  Sw* s = SwOfClient(client);
  if (!StrmMessCheck(m)) return 0;
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kMessLlEnable) {
    auto* step = static_cast<uint32_t*>(StrmMessFindSized(m, IE_REFERENCE, 4));
    // Only the server transport steps its lower layer.
    if (step && m->SrcHandle == s->ServerHandle) LlStep(s, *step);
    return 0;
  }
  Lock g(s->Mu);
  if (m->Group == KER_MESS_GROUP_PRIVATE) {
    if (m->Id == kMessKick) {
      s->KickPosted.store(false);
      Pump(s);
    } else if (m->Id == kMessTick) {
      Tick(s);
    } else if (m->Id == kMessResolve) {
      if (StunServer* srv = ServerOfReference(s, m)) Resolve(s, srv);
    }
  } else if (m->Group == KER_MESS_GROUP_DNS && m->SrcHandle == s->Pvd->Dns.load()) {
    ResolveAnswer(s, m);
  }
  return 0;
}

int LlDestroy(StrmClient* client) {
  Sw* s = SwOfClient(client);
  {
    // The children may outlive the lower layer: none of them sends on its path from now on.
    TxLock t(s->TxMu);
    s->LlTxOpen = false;
  }
  StrmEndpointTeardown(StrmEndpointOf(client));
  Unref(s);
  return 0;
}

bool LlStart(Sw* s, StrmPvdTrans* server) {
  StrmEndpointDesc d;
  StrmEndpointDescInit(&d, s, &s->Pvd->LlOps, s->Pvd->Registry.RmHandle);
  d.Client.SetupFlags |= STRM_CL_SETUP_EXPLICIT_ENABLE;
  char name[KER_HANDLE_NAME_MAX + 1];
  if (!KerHandleGetName(server->Identity.Handle, name)) snprintf(name, sizeof name, "UdpSw");
  StrmClientDescSetNameFormat(&d.Client, "%.58s.LL", name);
  d.SharedPath = 1;  // the children send and acknowledge on it in their own turns
  if (auto* n = static_cast<uint32_t*>(StrmMessFindSized(s->Request, CDRI3_IE_TRANS_AT_ONCE_MESS_CNT, 4)))
    d.DataMessagesPerTurn = *n;
  void* env = StrmReqFindConfigEnv(&s->Request);
  if (auto* td = static_cast<CDRI_S_TRACE_DESC*>(
          env ? StrmIeFindChildSized(env, CDRI3_IE_NET_UDP_SW_LL_TRACE_DESC, sizeof(CDRI_S_TRACE_DESC)) : nullptr))
    d.Client.Obj.TraceDesc = *td;
  if (!StrmEndpointInit(&s->Ll, &d)) return false;
  s->LlInited = true;
  s->Refs.fetch_add(1);
  KerMessTimerSpec spec{};
  spec.PeriodMs = 1000;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = LlHandle(s);
  spec.Message = KerMessNew(KER_MESS_GROUP_PRIVATE, kMessTick, 0);
  s->Timer = KerMessTimerCreate(&spec);
  StrmClientStart(&s->Ll.Client);
  return true;
}

// ---- the server transport ----

Server* ServerOfTrans(StrmPvdTrans* t) {
  return reinterpret_cast<Server*>(t->Object);
}

int ServerOpen(StrmPvdTrans* t) {
  Sw* s = ServerOfTrans(t)->S;
  Lock g(s->Mu);
  if (s->Request) KerMessRelease(s->Request);
  KerMessAddRef(t->Request);
  s->Request = t->Request;
  s->BindPort = -1;
  void* env = StrmReqFindConfigEnv(&s->Request);
  if (auto* u = static_cast<CDRI3_S_NET_UDP_CONFIG*>(
          env ? StrmIeFindChildSized(env, CDRI3_IE_NET_UDP_CONFIG, sizeof(CDRI3_S_NET_UDP_CONFIG)) : nullptr))
    s->BindPort = int32_t(u->BindAddr.Port);
  if (!s->LlInited && !LlStart(s, t)) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_OPEN_ERROR, CDRI_E_TYPE_NET_UDP_SW, -1);
    return 1;
  }
  s->State = kSrvOpenLl;
  return 0;
}

int ServerClose(StrmPvdTrans* t) {
  Sw* s = ServerOfTrans(t)->S;
  Lock g(s->Mu);
  if (!s->LlOpened) {
    s->State = kSrvClosed;
    return 1;
  }
  s->State = kSrvCloseLl;
  PostToLl(s, kMessLlEnable, kLlStop);
  return 0;
}

int ServerAbort(StrmPvdTrans* t) {
  Sw* s = ServerOfTrans(t)->S;
  Lock g(s->Mu);
  PostToLl(s, kMessLlEnable, kLlStop);
  s->State = kSrvClosed;
  StrmPvdTransPostStateReq(t);
  return 0;
}

int ServerEnable(StrmPvdTrans* t) {
  Sw* s = ServerOfTrans(t)->S;
  Lock g(s->Mu);
  if (s->State == kSrvError || !s->LlOpened) return 1;
  s->State = kSrvEnableLl;
  PostToLl(s, kMessLlEnable, kLlEnable);
  return 0;
}

int ServerDisable(StrmPvdTrans* t) {
  Sw* s = ServerOfTrans(t)->S;
  Lock g(s->Mu);
  if (s->State == kSrvError || !s->LlOpened) return 1;
  s->State = kSrvDisableLl;
  PostToLl(s, kMessLlEnable, kLlDisable);
  return 0;
}

int ServerControl(StrmPvdTrans* t, KerMess* m) {
  Sw* s = ServerOfTrans(t)->S;
  auto* cmd = static_cast<int32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_UDP_SW_CTRL_CMD, 4));
  if (!cmd || *cmd != CDRI3_E_NET_UDP_SW_CTRL_CMD_CREATE_CHILD) return 0;
  // Users send the peer in the properties envelope (StrmClientSendUdpSwCreateChild); our own
  // re-create request and older users put it at the top.
  constexpr uint32_t kPeerLen = sizeof(NET_S_TCPUDP_ADDR);
  void* env = StrmMessFindSized(m, CDRI3_IE_PROPS_ENV, 0);
  auto* peer = static_cast<NET_S_TCPUDP_ADDR*>(StrmIeFindChildSized(env, CDRI3_IE_NET_PEER_ADDR, kPeerLen));
  if (!peer) peer = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, CDRI3_IE_NET_PEER_ADDR, kPeerLen));
  if (!peer) peer = static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, kPeerLen));
  if (!peer) return 0;
  Lock g(s->Mu);
  CreateChildFor(s, *peer);
  return 0;
}

StrmDataPath* ServerNoPath(StrmObj*, const KerLinkInfo*) {
  return nullptr;
}

int ServerDestroyCheck(StrmObj* o) {
  auto* srv = reinterpret_cast<Server*>(o);
  Sw* s = srv->S;
  {
    Lock g(s->Mu);
    s->Srv = nullptr;
    PostToLl(s, kMessLlEnable, kLlRelease);
  }
  Unref(s);
  return 1;
}

NetUdpSwPvd* PvdOf(StrmResource* r) {
  return static_cast<NetUdpSwPvd*>(r->Provider->Owner);
}

StrmPvdTrans* ServerResourceOpen(StrmResource* r, KerMess** request, uint32_t*) {
  NetUdpSwPvd* p = PvdOf(r);
  auto* srv = reinterpret_cast<Server*>(StrmPvdTransObjCreate(sizeof(Server), r, request, &p->ServerOps));
  if (!srv) return nullptr;
  auto* s = new Sw();
  s->Pvd = p;
  s->Srv = srv;
  s->ServerHandle = srv->Base.Trans.Identity.Handle;
  NetPvdBindAddrSetInit(&s->BindAddrs);
  NetUdpSwHooks hooks;
  hooks.ChooseSource = [s](const NET_S_IP_ADDR& peer, NET_S_IP_ADDR* local, int32_t* bindId) {
    return NetPvdBindAddrChooseSource(&s->BindAddrs, &peer, local, bindId) != 0;
  };
  s->Core = std::make_unique<NetUdpSwCore>(p->Limits, std::move(hooks));
  srv->S = s;
  return &srv->Base.Trans;
}

void FillTables(NetUdpSwPvd* p) {
  StrmPvdTransClassOps* so = &p->ServerOps;
  StrmPvdTransClassOpsInit(so);
  so->Obj.PathForLink = ServerNoPath;
  so->Obj.DestroyCheck = ServerDestroyCheck;
  so->Trans.Open = ServerOpen;
  so->Trans.Close = ServerClose;
  so->Trans.Abort = ServerAbort;
  so->Trans.Enable = ServerEnable;
  so->Trans.Disable = ServerDisable;
  so->Trans.Control = ServerControl;

  StrmPvdTransClassOps* co = &p->ChildOps;
  StrmPvdTransClassOpsInit(co);
  p->ChildObjEnable = co->Obj.Enable;
  p->ChildObjDisable = co->Obj.Disable;
  p->ChildObjConfigure = co->Obj.Configure;
  p->ChildTxEmptyRequest = co->Path.TxEmptyRequest;
  co->Obj.DestroyCheck = ChildDestroyCheck;
  co->Obj.Configure = ChildConfigure;
  co->Obj.Enable = ChildObjEnable;
  co->Obj.Disable = ChildObjDisable;
  co->Path.TxData = ChildTxData;
  co->Path.RxReady = ChildRxReady;
  co->Path.RxActive = ChildRxActive;
  co->Path.TxEmptyRequest = ChildTxEmptyRequest;
  co->Trans.Open = ChildOpen;
  co->Trans.Enable = ChildEnable;
  co->Trans.Control = ChildControl;

  StrmEndpointOps* lo = &p->LlOps;
  StrmEndpointOpsDefaults(lo);
  lo->Client.BuildRequest = LlBuildRequest;
  lo->Client.MayRetry = [](StrmClient*) { return 0; };
  lo->Client.Opened = LlOpened;
  lo->Client.Enabled = LlEnabled;
  lo->Client.Disabled = LlDisabled;
  lo->Client.Closed = LlClosed;
  lo->Client.Stopped = LlClosed;
  lo->Client.Error = LlError;
  lo->Client.Message = LlMessage;
  lo->Client.Control = LlControl;
  lo->Client.Destroy = LlDestroy;
  lo->DataReceived = LlDataReceived;
  lo->MayProduce = LlMayProduce;
  lo->Ready = LlReady;
  lo->EmptyRequest = LlEmptyRequest;
}

// ---- "UdpSwPvd" and its look-up thread ----

int PvdMessage(void* context, KerMess* m) {
  auto* p = static_cast<NetUdpSwPvd*>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&p->Registry, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&p->Registry, m);
    case KER_MESS_GROUP_PRIVATE:
      if (m->Id == kMessDns && StrmMessCheck(m)) {
        auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_REFERENCE, sizeof(KER_T_HANDLE)));
        if (!h || !*h) return 0;
        p->Dns.store(*h);
        if (!p->ResourceMade) {
          p->ResourceMade = true;
          StrmProviderAddDefaultResource(&p->Provider, ServerResourceOpen);
        }
      }
      return 0;
    default:
      return 0;
  }
}

void PvdDestroy(void* context) {
  auto* p = static_cast<NetUdpSwPvd*>(context);
  StrmProviderDestroy(&p->Provider);
  StrmRegistryDestroy(&p->Registry);
  delete p;
}

void NbCreate(void*, void*) {
  KerPortsCreate(1, 0);
  KerPortBind(0, KER_THREAD_TYPE_DNS);
}

int NbHandler(void*, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) {
    KER_T_HANDLE pvd = 0;
    if (void* init = KerGetInitData()) memcpy(&pvd, init, sizeof pvd);
    KER_T_HANDLE dns = KerPortHandle(0);
    KerMess* out = KerMessNew(KER_MESS_GROUP_PRIVATE, kMessDns, 16);
    KerMessAddIe(&out, &dns, IE_REFERENCE, sizeof dns);
    KerMessSend(out, pvd);
  }
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  return 0;
}

}  // namespace

KER_T_HANDLE NetUdpSwPvdStart(KER_T_HANDLE rm, const NetUdpSwLimits* limits) {
  auto* p = new NetUdpSwPvd();
  if (limits) p->Limits = *limits;
  StrmRegistryInit(&p->Registry, p, nullptr);
  StrmProviderDesc pd;
  StrmProviderDescInit(&pd, p, &p->Registry, CDRI_E_TYPE_NET_UDP_SW);
  pd.Flags = STRM_PVD_F_LOCKED | STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(&p->Provider, &pd);
  FillTables(p);
  KerSchedObjectDesc k;
  KerSchedObjectDescInit(&k);
  k.Name = "UdpSwPvd";
  k.Owner = KER_OWNER_CURRENT;
  k.OwnQueueAtEnd = 1;
  KerSchedObjectOpsInit(&k.Ops);
  k.Ops.Message = PvdMessage;
  k.Ops.Destroy = PvdDestroy;
  k.Context = p;
  p->Handle = KerSchedObjectCreate(&k);
  if (!p->Handle) {
    StrmProviderDestroy(&p->Provider);
    StrmRegistryDestroy(&p->Registry);
    delete p;
    return 0;
  }
  p->Registry.OwnHandle = p->Handle;
  StrmRegistrySetRm(&p->Registry, rm);
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = NbCreate;
  d.Handler = NbHandler;
  d.InitBlock = &p->Handle;
  d.InitLen = sizeof p->Handle;
  d.Name = "UdpSwPvd-NbThread";
  KerThreadCreate(&d);
  return p->Handle;
}

NetUdpSwPvdCounters NetUdpSwPvdCountersGet(KER_T_HANDLE provider) {
  auto* p = static_cast<NetUdpSwPvd*>(KerSchedObjectGetContext(provider));
  if (!p) return {};
  NetUdpSwPvdCounters counters{p->Children.load(), p->OverLimit.load(), p->Filtered.load(), p->TimedOut.load()};
  KerSchedObjectUnref(provider);  // the look-up's reference
  return counters;
}
