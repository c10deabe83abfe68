// Socket transports: resource open functions, the class table, the shared steps, routing of data,
// control, DNS and pacing messages, accepted children and the once-per-transport error report.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/net/net/NetPvdSock.h"
#include "zrlib/net/net/NetIcmp.h"
#include "zrlib/net/net/NetStun.h"

namespace {

// Carries a transport through open, enable, disable and close by posting event bits to its
// sockets, whose kinds do the work, mostly on a waiter thread. A step loads PendingSteps with the
// socket count and ends once each socket has settled its share; for an accepted connection it can
// end inside the call. Outgoing data is queued on the one socket that a bind id selects, while
// receive credit is announced to every socket. OpenResource builds a transport from a request and
// NetPvdTransCreateChild from a listening socket, both through NetPvdTransCreate, and the object
// is freed when its last reference goes.
const char kSource[] = "zrlib/net/net/NetPvdTrans.cpp";
constexpr uint32_t kPacingMs = 1000;

StrmPvdTransClassOps g_ops;
std::atomic<uint32_t> g_once{0};

NetPvdTrans* Of(StrmPvdTrans* t) {
  return NetPvdTransOf(t);
}
NetPvdTrans* OfPath(StrmDataPath* p) {
  return static_cast<NetPvdTrans*>(p->Owner);
}

// Reporting alone does not settle the socket's share of a step, so a socket passed in is also
// marked done; otherwise the step would wait for it for good. The error goes first so that it is
// out before the step can end.
void PostFailed(NetPvdTrans* t, NetPvdSock* s, int error, uint32_t place) {
  ApiNetPvdTransReportError(t, NET_E_RESULT_LOCAL_HOST_ERROR, error, nullptr, kSource, place);
  if (s) NetPvdSockStepDone(s);
}

// Posts the event to every socket; a socket whose post fails counts as done with its step.
void PostAll(NetPvdTrans* t, uint32_t bits, uint32_t place, bool step) {
  for (uint32_t i = 0; i < t->SocketCount; i++) {
    NetPvdSock* s = t->Sockets[i];
    if (step) s->State |= NET_PVD_SOCK_S_STEP;
    // Outside a step the socket is withheld from PostFailed, so a failed notice is reported
    // without settling a share of some step that happens to be running.
    if (int error = s->Ops->Post(s, bits)) PostFailed(t, step ? s : nullptr, error, place);
  }
}

// Returns 1 when there is no socket to wait for, so the step is over at once. The full count is
// stored before the first post because a waiter may finish one socket while later ones are still
// being posted; counting up in the loop could reach zero too early.
int BeginStep(NetPvdTrans* t, uint32_t bits, uint32_t place) {
  if (t->SocketCount == 0) return 1;
  t->PendingSteps.store(int32_t(t->SocketCount));
  PostAll(t, bits, place, true);
  return 0;
}

// The end of a step whose work may have run on this thread (see InlineStep): 1 when it ended here
// without an error, so that the caller completes it at once. A step that reported an error posts
// its completion behind the error, as a step ended by the waiter does, so the error still goes
// with the confirmation.
int EndInline(NetPvdTrans* t) {
  // The exchange also clears the mark, so a step that ends later on the waiter is not taken for an
  // inline one. For a connection that was not accepted the mark was never set, and the result is
  // 0.
  if (t->InlineStep.exchange(0) != 2) return 0;
  if (t->ErrorsSent.load() == 0) return 1;
  StrmPvdTransPostStateReq(&t->Base.Trans);
  return 0;
}

int TransOpen(StrmPvdTrans* pt) {
  NetPvdTrans* t = Of(pt);
  if (t->SocketCount == 0) {
    ApiNetPvdTransReportError(t, NET_E_RESULT_LOCAL_HOST_ERROR, 0, nullptr, kSource, NET_PVD_PLACE_OPEN_NO_SOCKET);
    return 1;
  }
  // An accepted connection's open runs on this thread (see the kind's Post): it ends in this turn.
  if (t->Accepted) t->InlineStep.store(1);
  t->PendingSteps.store(int32_t(t->SocketCount));
  for (uint32_t i = 0; i < t->SocketCount; i++) {
    NetPvdSock* s = t->Sockets[i];
    s->State |= NET_PVD_SOCK_S_STEP;
    // The socket gets its waiter before the open is posted to it. When either call fails, only
    // this socket's share is settled and the loop goes on, so the other sockets still open and the
    // step can end.
    if (int error = s->Ops->Attach(s)) {
      PostFailed(t, s, error, NET_PVD_PLACE_ATTACH);
    } else if (int posted = s->Ops->Post(s, NET_B_PVD_SOCK_OPEN)) {
      PostFailed(t, s, posted, NET_PVD_PLACE_POST_OPEN);
    }
  }
  return EndInline(t);
}

int TransClose(StrmPvdTrans* pt) {
  NetPvdTrans* t = Of(pt);
  if (t->SocketCount == 0) return 1;
  NetPvdState* state = NetPvdStateGet();
  for (uint32_t i = 0; i < t->SocketCount; i++) {
    NetPvdSock* s = t->Sockets[i];
    // Bind ids are withdrawn before the sockets are told to close, and reset to -1 so that a
    // repeated close does not unregister the same id twice.
    if (s->AppBindId >= 0 && state) NetPvdAppBindUnregister(state, s->AppBindId);
    s->AppBindId = -1;
  }
  return BeginStep(t, NET_B_PVD_SOCK_CLOSE, NET_PVD_PLACE_POST_CLOSE);
}

int TransEnable(StrmPvdTrans* pt) {
  NetPvdTrans* t = Of(pt);
  // The first enable of an accepted connection runs on this thread too (see the kind's Post).
  if (t->Accepted) t->InlineStep.store(1);
  if (BeginStep(t, NET_B_PVD_SOCK_ENABLE, NET_PVD_PLACE_POST_ENABLE)) {
    // Without sockets no step was started, so the mark set above is taken back and cannot colour a
    // later step.
    t->InlineStep.store(0);
    return 1;
  }
  return EndInline(t);
}

int TransDisable(StrmPvdTrans* pt) {
  return BeginStep(Of(pt), NET_B_PVD_SOCK_DISABLE, NET_PVD_PLACE_POST_DISABLE);
}

// Runs at each enable of a transport that limits its children per cycle. The responder list is
// replaced from the current request and asked from the start again; without a list the cycle
// consists of the timer alone.
void StartPacing(NetPvdTrans* t) {
  void* env = t->Base.Trans.Request ? KerMessFindIe(t->Base.Trans.Request, CDRI3_IE_CONFIG_ENV) : nullptr;
  void* list = env ? KerIeFindChild(env, CDRI3_IE_NET_LOAD_RESPONDERS) : nullptr;
  free(t->Responders);
  t->Responders = nullptr;
  t->ResponderCount = 0;
  if (list) {
    // The item is a packed array of 4-byte handles: 12 bytes give 3 responders, and a remainder
    // shorter than 4 is ignored.
    uint32_t n = uint32_t(KerIeHeader(list)->Len) / 4;
    if (n) {
      t->Responders = static_cast<KER_T_HANDLE*>(malloc(n * sizeof(KER_T_HANDLE)));
      memcpy(t->Responders, list, n * 4);
      t->ResponderCount = n;
    }
  }
  t->ResponderIndex = 0;
  if (!t->ResponderTimer) {
    KerMessTimerSpec spec{};
    spec.PeriodMs = kPacingMs;
    spec.Flags = KER_MESS_TIMER_POST;
    spec.Owner = t->Base.Trans.Identity.Handle;
    // The timer posts the same message that a responder sends as its answer, so both arrive at
    // PacingStep through TransMessage and need no telling apart.
    spec.Message = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_ANSWER, 0);
    t->ResponderTimer = KerMessTimerCreate(&spec);
  }
  if (t->ResponderTimer) KerMessTimerStart(t->ResponderTimer);
}

// Can be called repeatedly: disable, destroy check and free all come here, and the cleared pointer
// makes later calls do nothing. A null timer also tells TransMessage that pacing is off.
void StopPacing(NetPvdTrans* t) {
  if (t->ResponderTimer) {
    KerMessTimerStop(t->ResponderTimer);
    KerMessTimerDestroy(t->ResponderTimer);
    t->ResponderTimer = nullptr;
  }
}

// Does the transport's own part after the sockets have finished a step; pt->State names the step
// that has just ended.
int TransStepDone(StrmPvdTrans* pt) {
  NetPvdTrans* t = Of(pt);
  switch (pt->State) {
    case CDRI3_E_PVD_TRANS_STATE_OPEN: {
      void* env = pt->Request ? KerMessFindIe(pt->Request, CDRI3_IE_CONFIG_ENV) : nullptr;
      auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(
          env ? StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)) : nullptr);
      if (c) {
        // The limit is written back into the request's own item before the window is set, so a
        // packet size above MaxPacket is lowered for every later reader of that item too.
        if (c->TxMaxPacketSize > t->MaxPacket) c->TxMaxPacketSize = t->MaxPacket;
        StrmDataPathTxWindowSet(&t->Base.Path, c->TxMaxPacketSize, c->TxWindow);
      }
      // With a single socket, messages need no bind id. With several the default stays null, and
      // SocketOfMess has to find an id in each message.
      t->DefaultSocket = t->SocketCount == 1 ? t->Sockets[0] : nullptr;
      break;
    }
    case CDRI3_E_PVD_TRANS_STATE_ENABLE:
      // 0xFFFFFFFF means no limit on children per cycle, so there is no allowance to renew and no
      // timer is needed.
      if (pt->ChildrenTotalMax != 0xFFFFFFFFu) StartPacing(t);
      break;
    case CDRI3_E_PVD_TRANS_STATE_DISABLE:
      StopPacing(t);
      for (uint32_t i = 0; i < t->SocketCount; i++) NetStunDropQueries(t->Sockets[i]);
      break;
    default:
      break;
  }
  return 0;
}

// The bind id is an index into Sockets: with three sockets 0 to 2 select one, while 3 or a missing
// id gives null, which callers must handle.
NetPvdSock* SocketOfMess(NetPvdTrans* t, KerMess* m) {
  if (t->DefaultSocket) return t->DefaultSocket;
  auto* id = static_cast<uint32_t*>(StrmMessFindSized(m, CDRI3_IE_NET_BIND_ID, 4));
  if (!id || *id >= t->SocketCount) return nullptr;
  return t->Sockets[*id];
}

// A message that names no socket is offered to each in turn until one returns 1; the rest then do
// not see it. A result of 0 means that none took it.
int TransControl(StrmPvdTrans* pt, KerMess* m) {
  NetPvdTrans* t = Of(pt);
  if (NetPvdSock* s = SocketOfMess(t, m)) return s->Ops->Control(s, m);
  for (uint32_t i = 0; i < t->SocketCount; i++)
    if (t->Sockets[i]->Ops->Control(t->Sockets[i], m)) return 1;
  return 0;
}

// The answer of a host look-up: the first record becomes the socket's peer and RECONNECT is posted.
void DnsResult(NetPvdTrans* t, KerMess* m) {
  void* block = StrmMessFindSized(m, IE_REFERENCE, 0);
  auto* ref = static_cast<NET_S_PVD_SOCK_REFERENCE*>(
      block ? StrmIeFindChildSized(block, NET_IE_PVD_SOCK_REFERENCE, sizeof(NET_S_PVD_SOCK_REFERENCE)) : nullptr);
  // The reference comes back with the answer and tells which socket asked. An answer without one,
  // or with an index past the socket count, is dropped because no socket's step can be tied to it.
  if (!ref || ref->Index >= t->SocketCount) return;
  NetPvdSock* s = t->Sockets[ref->Index];
  if (ref->Type == NET_E_PVD_SOCK_REFERENCE_TYPE_STUN_BIND) return NetStunDnsResult(s, m);
  if (ref->Type == NET_E_PVD_SOCK_REFERENCE_TYPE_ICMP_PING) return NetIcmpDnsResult(s, m);
  if (ref->Type != NET_E_PVD_SOCK_REFERENCE_TYPE_SOCKET) return;
  int error = 0;
  // The address is used only while the transport is still opening. A posted RECONNECT leaves the
  // step pending, as the socket goes on from there; a wrong state, a missing record or a failed
  // post falls through to the report, which also settles the socket's share.
  if (t->Base.Trans.State == CDRI3_E_PVD_TRANS_STATE_OPEN) {
    if (auto* record = static_cast<NET_S_DNS_RECORD*>(StrmMessFindSized(m, NET_IE_DNS_RECORD, sizeof(NET_S_DNS_RECORD)))) {
      s->Peer.Ip = record->IpAddr;
      error = s->Ops->Post(s, NET_B_PVD_SOCK_RECONNECT);
      if (!error) return;
    }
  }
  ApiNetPvdTransReportError(t, NET_E_RESULT_REMOTE_ADDR_NOT_RESOLVED, error, nullptr, kSource,
                            NET_PVD_PLACE_DNS_ANSWER);
  NetPvdSockStepDone(s);
}

// SYSTEM 34 (the pacing timer or a responder's echo answer): ask the next responder, or end the
// cycle with a fresh allowance of children and ACCEPT for every socket.
void PacingStep(NetPvdTrans* t) {
  StrmPvdTrans* pt = &t->Base.Trans;
  // One responder is asked per message. With two, the timer asks the first, its answer asks the
  // second, and the second answer finds index 2 equal to the count and completes the cycle.
  if (t->ResponderIndex < t->ResponderCount) {
    KerMess* echo = KerMessNew(KER_MESS_GROUP_SYSTEM, KER_MESS_ENUM_SYSTEM_ECHO_REQUEST, 0);
    KerMessSendFrom(echo, t->Responders[t->ResponderIndex++], pt->Identity.Handle);
    return;
  }
  t->ResponderIndex = 0;
  StrmLockEnter(pt->Lock);
  // The count is shared with the accept path, which reads it under the same lock. It must be reset
  // before ACCEPT is posted below, or the servers would still find the allowance used up and stop
  // watching their backlog.
  if (pt->ChildrenTotalMax != 0xFFFFFFFFu) pt->ChildrenCreated = 0;
  StrmLockLeave(pt->Lock);
  if (t->ResponderTimer) KerMessTimerStart(t->ResponderTimer);
  PostAll(t, NET_B_PVD_SOCK_ACCEPT, NET_PVD_PLACE_POST_ALL, false);
}

int TransMessage(StrmObj* o, KerMess* m) {
  auto* t = reinterpret_cast<NetPvdTrans*>(o);
  if (m->Group == KER_MESS_GROUP_DNS && StrmMessCheck(m)) {
    DnsResult(t, m);
  } else if (m->Group == KER_MESS_GROUP_NET_STUN && StrmMessCheck(m)) {
    NetStunTransMessage(t, m);
  } else if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_ECHO_ANSWER) {
    // An echo answer that arrives after disable finds no timer and is ignored, so it cannot start
    // the accepting again.
    if (t->ResponderTimer) PacingStep(t);
  }
  return 0;
}

int TransRxPeerActivate(StrmDataPath* p, KerMess*) {
  PostAll(OfPath(p), NET_B_PVD_SOCK_RX_PEER_ACTIVATE, NET_PVD_PLACE_POST_ALL, false);
  return 0;
}

// The path has just become active: an accepted connection is given its first credit at once (its
// kind may read then, see its Post); the peer's activation came before, when nothing could be read.
int TransRxActive(StrmDataPath* p) {
  NetPvdTrans* t = OfPath(p);
  if (t->Accepted) PostAll(t, NET_B_PVD_SOCK_RX_READY, NET_PVD_PLACE_POST_ALL, false);
  return 0;
}

int TransRxReady(StrmDataPath* p, uint32_t) {
  PostAll(OfPath(p), NET_B_PVD_SOCK_RX_READY, NET_PVD_PLACE_POST_ALL, false);
  return 0;
}

// Returns 1 when no socket still has to finish, else 0. With two sockets the counter starts at 3.
// If neither has FIN_AS_EMPTY the loop leaves 1, and the last drop returns 1. If one was posted
// TX_EMPTY and has not finished yet, the loop leaves 2 and the result is 0. The extra count keeps
// a socket that finishes meanwhile from reaching zero inside the loop.
int TransTxEmpty(StrmDataPath* p, int) {
  NetPvdTrans* t = OfPath(p);
  t->TxEmptyPending.store(int32_t(t->SocketCount) + 1);  // one for this call, dropped below
  for (uint32_t i = 0; i < t->SocketCount; i++) {
    NetPvdSock* s = t->Sockets[i];
    // The path is empty once every byte is acknowledged: what a socket holds back goes now (the
    // request is marked already, so no send holds any more from here on).
    NetPvdSockTxAck(s);
    if (s->State & NET_PVD_SOCK_S_FIN_AS_EMPTY) {
      if (int error = s->Ops->Post(s, NET_B_PVD_SOCK_TX_EMPTY)) {
        ApiNetPvdTransReportError(t, NET_E_RESULT_LOCAL_HOST_ERROR, error, nullptr, kSource,
                                  NET_PVD_PLACE_POST_TX_EMPTY);
        t->TxEmptyPending.fetch_sub(1);
      }
    } else {
      t->TxEmptyPending.fetch_sub(1);
    }
  }
  return t->TxEmptyPending.fetch_sub(1) == 1 ? 1 : 0;
}

int TransTxData(StrmDataPath* p, KerMess* m) {
  NetPvdTrans* t = OfPath(p);
  NetPvdSock* s = SocketOfMess(t, m);
  if (!s) return 0;
  // The queue keeps the message beyond this call, so it takes its own reference. The push must
  // precede the post, since the socket's kind may send from the queue on this very thread. If the
  // post fails, the message stays queued and only the error is reported.
  KerMessAddRef(m);
  StrmDataQueuePush(&s->TxQueue, m);
  if (int error = s->Ops->Post(s, NET_B_PVD_SOCK_TX_READY))
    ApiNetPvdTransReportError(t, NET_E_RESULT_LOCAL_HOST_ERROR, error, nullptr, kSource, NET_PVD_PLACE_POST_TX);
  return 0;
}

// Detaches the sockets from their waiters and drops the reference set at creation. A waiter may
// still hold others, in which case the last holder frees the transport. Nothing may touch t after
// the drop.
int TransDestroyCheck(StrmObj* o) {
  auto* t = reinterpret_cast<NetPvdTrans*>(o);
  StopPacing(t);
  for (uint32_t i = 0; i < t->SocketCount; i++) t->Sockets[i]->Ops->Detach(t->Sockets[i]);
  if (t->RefCount.fetch_sub(1) == 1) NetPvdTransFree(t);
  return 0;  // NetPvdTransFree tears the object down once the last reference goes
}

// The base class's enable, saved by FillOps before it puts TransObjEnable in its place.
int (*g_objEnable)(StrmObj*) = nullptr;

// The transport is enabled (its children can be reserved from now on): servers look at their
// backlog again.
int TransObjEnable(StrmObj* o) {
  // The base enable has to come first: an accept that finds the transport not yet enabled stops
  // watching the backlog, so an ACCEPT posted earlier could be spent for nothing.
  int result = g_objEnable(o);
  auto* t = reinterpret_cast<NetPvdTrans*>(o);
  for (uint32_t i = 0; i < t->SocketCount; i++)
    if (t->Sockets[i]->State & NET_PVD_SOCK_S_SERVER) t->Sockets[i]->Ops->Post(t->Sockets[i], NET_B_PVD_SOCK_ACCEPT);
  return result;
}

int ChildOpenResult(StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) {
  return 1;
}

// The defaults are filled in first and Enable is saved before it is replaced; saving it afterwards
// would make TransObjEnable call itself.
void FillOps(void* table) {
  auto* ops = static_cast<StrmPvdTransClassOps*>(table);
  StrmPvdTransClassOpsInit(ops);
  ops->Obj.DestroyCheck = TransDestroyCheck;
  ops->Obj.Message = TransMessage;
  g_objEnable = ops->Obj.Enable;
  ops->Obj.Enable = TransObjEnable;
  ops->Path.RxPeerActivate = TransRxPeerActivate;
  ops->Path.RxReady = TransRxReady;
  ops->Path.RxActive = TransRxActive;
  ops->Path.TxEmptyRequest = TransTxEmpty;
  ops->Path.TxData = TransTxData;
  ops->Trans.Open = TransOpen;
  ops->Trans.Close = TransClose;
  ops->Trans.Enable = TransEnable;
  ops->Trans.Disable = TransDisable;
  ops->Trans.StepDone = TransStepDone;
  ops->Trans.Control = TransControl;
  ops->Trans.ChildOpenResult = ChildOpenResult;
}

// Walks the request's items in order, and the order matters. The first config item creates the
// transport and each one adds a socket; a connect host belongs to the socket before it, and a bind
// address ahead of the first config is skipped. For config, host X, config, host Y, the first
// socket gets X and the second Y. Returns null when no config item is found.
StrmPvdTrans* OpenResource(StrmResource* r, KerMess** request, int32_t configId, uint32_t maxPacket) {
  void* env = *request ? KerMessFindIe(*request, CDRI3_IE_CONFIG_ENV) : nullptr;
  if (!env) return nullptr;
  NetPvdTrans* t = nullptr;
  NetPvdSock* last = nullptr;
  int32_t bindIndex = 0;
  NetPvdState* state = NetPvdStateGet();
  for (void* ie = KerIeFirstChild(env); ie; ie = KerIeNextChild(env, ie)) {
    int32_t id = KerIeHeader(ie)->Type;
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    if (id == CDRI3_IE_NET_BIND_ADDR && t && state && len >= sizeof(NET_S_IP_ADDR)) {
      NetPvdBindAddrCollect(state, &t->BindAddrs, bindIndex++, static_cast<NET_S_IP_ADDR*>(ie));
    } else if (id == CDRI3_IE_NET_CONNECT_URL_ADDR && last && len > 0) {
      // The text is used only up to its terminating zero inside the field.
      auto* text = static_cast<char*>(ie);
      if (memchr(text, 0, len)) last->ConnectHost = text;
    } else if (id == configId && len >= NetPvdConfigMinLen(configId)) {
      if (!t && !(t = NetPvdTransCreate(r, request, KerGetCurrentHandle(), maxPacket))) return nullptr;
      NetPvdSock* s = NetPvdSockCreate(t, nullptr);
      // The transport is kept with the sockets made so far. If there are none, TransOpen reports
      // the missing socket.
      if (!s) break;
      if (configId == CDRI3_IE_NET_UDP_CONFIG) {
        // This points into the request itself, so the request must stay alive for as long as the
        // socket's config is read.
        s->Config = ie;
        // Here, not at the waiter's configure: a STUN control request may come before that runs.
        NetStunSockInit(s);
      }
      last = s;
    }
  }
  return t ? &t->Base.Trans : nullptr;
}

}  // namespace

StrmPvdTrans* NetPvdTcpOpenResource(StrmResource* r, KerMess** request, uint32_t*) {
  return OpenResource(r, request, CDRI3_IE_NET_TCP_CONFIG, NET_PVD_MAX_PACKET_TCP);
}
StrmPvdTrans* NetPvdUdpOpenResource(StrmResource* r, KerMess** request, uint32_t*) {
  return OpenResource(r, request, CDRI3_IE_NET_UDP_CONFIG, NET_PVD_MAX_PACKET_UDP);
}
StrmPvdTrans* NetPvdIpOpenResource(StrmResource* r, KerMess** request, uint32_t*) {
  return OpenResource(r, request, CDRI3_IE_NET_IP_CONFIG, NET_PVD_MAX_PACKET_IP);
}

// The request may be null, as it is for accepted children; the name then comes from the owner.
// Zeroed memory is relied on: no default socket, no timer, no inline step and no error sent yet.
// The single starting reference is the one that TransDestroyCheck drops.
NetPvdTrans* NetPvdTransCreate(StrmResource* r, KerMess** request, KER_T_HANDLE owner, uint32_t maxPacket) {
  KerOnceInit(&g_once, FillOps, &g_ops);
  auto* t = static_cast<NetPvdTrans*>(calloc(1, sizeof(NetPvdTrans)));
  if (!t) return nullptr;
  t->RefCount.store(1);
  t->Paths = 1;
  t->MaxPacket = maxPacket;
  t->Kind = static_cast<NetPvdSockKind*>(r->Provider->Owner);
  NetPvdBindAddrSetInit(&t->BindAddrs);
  StrmPvdTransObjDesc d;
  StrmPvdTransObjDescInit(&d, t, &g_ops, r);
  d.Obj.OwnerHandle = owner;
  if (request && *request) {
    if (auto* n = static_cast<uint32_t*>(StrmMessFindSized(*request, CDRI3_IE_TRANS_AT_ONCE_MESS_CNT, 4)))
      d.Obj.MessagesPerTurn = *n;
    StrmObjDescNameFromRequest(&d.Obj, request);
  } else {
    StrmObjDescNameFromOwner(&d.Obj);
  }
  if (!StrmPvdTransObjInit(&t->Base, &d)) {
    StrmPvdTransDestroy(&t->Base.Trans);
    StrmLockDelete(&t->Base.Obj.Lock);
    free(t);
    return nullptr;
  }
  return t;
}

// Call only when no reference is left. The sockets go first because they point back to the
// transport and its parts.
void NetPvdTransFree(NetPvdTrans* t) {
  for (uint32_t i = 0; i < t->SocketCount; i++) NetPvdSockFree(t->Sockets[i]);
  t->SocketCount = 0;
  StopPacing(t);
  free(t->Responders);
  NetPvdBindAddrSetClear(&t->BindAddrs);
  StrmPvdTransDestroy(&t->Base.Trans);
  StrmDataPathRelease(&t->Base.Path);
  StrmObjDestroy(&t->Base.Obj);
  free(t);
}

void ApiNetPvdTransReportError(NetPvdTrans* t, int32_t result, int32_t osError, const char* text, const char* source,
                               uint32_t place) {
  // Only the first error of the transport's life is sent. EndInline reads the same counter to
  // decide whether a completion must queue behind an error.
  if (t->ErrorsSent.fetch_add(1) != 0) return;
  StrmPvdTrans* pt = &t->Base.Trans;
  KerMess* m = StrmPvdTransNewUserMess(pt, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
  StrmPvdTransAddResult(pt, &m, result);
  CDRI3_S_TRACE_RESULT* r;
  void* env = Cdri3MessResultGet(m, &r);
  char description[256];
  char where[256];
  snprintf(where, sizeof where, " AT:%s:%u", source ? source : "", place);
  snprintf(description, sizeof description, "%s%s", text ? text : "", where);
  // The item is the fixed result followed by the text and its zero. With no text, a 30-character
  // source and place 410, the text has 4 + 30 + 1 + 3 = 38 characters, so the item is sizeof pr +
  // 39 bytes. Longer text is cut at 255, and the place at its end is lost first.
  uint32_t n = uint32_t(strlen(description));
  NET_S_PLATFORM_RESULT pr{uint32_t(osError), place};
  uint8_t item[sizeof pr + sizeof description];
  memcpy(item, &pr, sizeof pr);
  memcpy(item + sizeof pr, description, n + 1);
  if (env) KerMessAddChildIe(&m, &env, item, NET_IE_PLATFORM_RESULT, uint32_t(sizeof pr) + n + 1);
  StrmPvdTransPostError(pt, m);
}

// Puts both addresses into the open reply's properties: for an outgoing connection once it is
// connected, for an accepted one before the child is attached to its parent.
void NetPvdTransAddTcpProps(NetPvdTrans* t, const NET_S_TCPUDP_ADDR* local, const NET_S_TCPUDP_ADDR* peer) {
  StrmPvdTrans* pt = &t->Base.Trans;
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(pt, &props);
  CDRI3_S_NET_TCP_PROPS p{*local, *peer};
  KerMessAddChildIe(&m, &props, &p, CDRI3_IE_NET_TCP_PROPS, sizeof p);
  StrmPvdTransAddReplyItems(pt, m);
}

void NetPvdTransAddTimestampingProps(NetPvdTrans* t, int32_t status) {
  StrmPvdTrans* pt = &t->Base.Trans;
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(pt, &props);
  KerMessAddChildIe(&m, &props, &status, CDRI3_IE_NET_UDP_TIMESTAMPING_PROPS, 4);
  StrmPvdTransAddReplyItems(pt, m);
}

// The child shares the server's resource and is owned by the server's transport. The caller still
// has to fill in descriptor, addresses and protocol before attaching it to the parent. Null means
// that nothing was created, and the caller keeps the accepted descriptor.
NetPvdSock* NetPvdTransCreateChild(NetPvdSock* server) {
  NetPvdTrans* parent = server->Trans;
  NetPvdTrans* child = NetPvdTransCreate(parent->Base.Trans.Resource, nullptr, parent->Base.Trans.Identity.Handle,
                                         NET_PVD_MAX_PACKET_TCP);
  if (!child) return nullptr;
  // Marks the child before it can be opened, since open and enable choose the inline path by this
  // flag.
  child->Accepted = 1;
  NetPvdSock* s = NetPvdSockCreate(child, server);
  if (!s) {
    // The object is fully initialised by now, so it is given up through its own release instead of
    // being freed here.
    StrmObjSchedRelease(&child->Base.Obj);
    return nullptr;
  }
  return s;
}
