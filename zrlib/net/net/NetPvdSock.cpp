// Sockets of the socket provider: record, slot defaults, configuration by kind, the event
// dispatcher, the bind step, connect and close events, receive hand-over and transmit bookkeeping.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetPvdSock.h"
#include "zrlib/net/net/NetIcmp.h"
#include "zrlib/net/net/NetStun.h"

namespace {

// Drives each socket through the steps of its transport: NetPvdSockHandleEvents turns event bits
// into calls of the kind's Ops slots, and a slot that returns 1 ends the step at once, while 0
// leaves it to a later NetPvdSockStepDone or failure. An open runs Configure, an optional host
// look-up, then NetPvdSockBindStep and the Open slot. Received bytes go from NetPvdSockRxReserve
// through NetPvdSockRxCommit to the data path; consumed transmit bytes gather in Unacked until
// NetPvdSockTxAck. Threads meet in the atomic State, where the one caller that clears a bit does
// the work belonging to it.
const char kSource[] = "zrlib/net/net/NetPvdSock.cpp";

int SlotZero(NetPvdSock*) {
  return 0;
}
int SlotOne(NetPvdSock*) {
  return 1;
}
int SlotMinusOne(NetPvdSock*) {
  return -1;
}
int ConstructDefault(NetPvdSock*, NetPvdSock*) {
  return 0;
}
// Fails on purpose, like SlotMinusOne for Attach: a kind that does not supply its own Post cannot
// receive events.
int PostDefault(NetPvdSock*, uint32_t) {
  return -1;
}
void MapErrorDefault(NetPvdSock*, int32_t*, int32_t*) {}
int IsFatalDefault(NetPvdSock*, int, int) {
  return 1;
}
int ControlDefault(NetPvdSock*, KerMess*) {
  return 0;
}
int CloseEventDefault(NetPvdSock*, int) {
  return 0;
}

// The version of the bind address limits the look-up to addresses the socket could reach from it;
// without a version the caller's fallback type stands.
int32_t QueryTypeOf(const NET_S_TCPUDP_ADDR* local, int32_t otherwise) {
  if (local->Ip.Version == 4) return NET_E_DNS_QUERY_TYPE_INET;
  if (local->Ip.Version == 6) return NET_E_DNS_QUERY_TYPE_INET6;
  return otherwise;
}

// Acknowledge callback of the transmit queue: consumed bytes wait for NetPvdSockTxAck.
void TxConsumed(void* owner, uint32_t bytes) {
  static_cast<NetPvdSock*>(owner)->Unacked.fetch_add(bytes);
}
const StrmDataQueueAckOps kTxAckOps{TxConsumed};

// A snapshot taken under the object lock; the state may change as soon as the lock is left.
uint32_t TransState(NetPvdSock* s) {
  StrmPvdTrans* t = &s->Trans->Base.Trans;
  StrmLockEnter(t->Lock);
  uint32_t state = t->State;
  StrmLockLeave(t->Lock);
  return state;
}

NetPvdAppBindKey AppBindKey(NetPvdState* state, NetPvdSock* s, int* found) {
  NetPvdAppBindKey key{-1, int32_t(s->Local.Ip.Version), s->Protocol, int32_t(s->Local.Port)};
  *found = 1;
  if (!NetAddrIsAny(&s->Local.Ip)) {
    NetPvdLocalAddr* entry = NetPvdLocalAddrFind(state, &s->Local.Ip);
    if (!entry) {
      *found = 0;
    } else {
      key.InterfaceIndex = entry->Itf->InterfaceIndex;
      // The look-up's entry must be given back, so the interface index is copied out first.
      NetPvdLocalAddrRelease(state, entry);
    }
  }
  return key;
}

// Does nothing without a reservation, and resets the id to -1 so that a second call cannot
// unregister an id that may belong to another socket by then.
void GiveBackAppBind(NetPvdSock* s) {
  if (s->AppBindId < 0) return;
  if (NetPvdState* state = NetPvdStateGet()) NetPvdAppBindUnregister(state, s->AppBindId);
  s->AppBindId = -1;
}

// Starts the host look-up at the DNS service: 1 when the request was sent.
int StartHostLookup(NetPvdSock* s) {
  auto* pool = static_cast<NetPvdSockPool*>(s->KindContext);
  KER_T_HANDLE dns = pool ? pool->DnsService : 0;
  if (!dns) return 0;
  // BindId is the socket's index in its transport, so the reference tells which of up to eight
  // sockets the look-up belongs to.
  NET_S_PVD_SOCK_REFERENCE ref{NET_E_PVD_SOCK_REFERENCE_TYPE_SOCKET, uint32_t(s->BindId)};
  KerMess* m = NetDnsMessResolveReq(s->QueryType, s->ConnectHost, KerIePadded(sizeof ref) + KerIePadded(sizeof ref));
  void* container = KerMessAddIe(&m, nullptr, IE_REFERENCE, 0);
  KerMessAddChildIe(&m, &container, &ref, NET_IE_PVD_SOCK_REFERENCE, sizeof ref);
  StrmPvdTrans* t = &s->Trans->Base.Trans;
  m->TraceId = StrmObjCtrlTraceId(&s->Trans->Base.Obj);
  return KerMessSendFrom(m, dns, t->Identity.Handle) ? 1 : 0;
}

// The n-th field of the id inside a container, at least minLen bytes long.
void* NthChild(void* container, int32_t id, uint32_t n, uint32_t minLen) {
  for (void* ie = KerIeFindChild(container, id); ie; ie = KerIeFindNextChild(container, ie, id)) {
    if (uint32_t(KerIeHeader(ie)->Len) < minLen) continue;
    if (n-- == 0) return ie;
  }
  return nullptr;
}

}  // namespace

// The 0 for other ids makes NthChild accept a field of whatever length, because no unsigned length
// is below 0.
uint32_t NetPvdConfigMinLen(int32_t id) {
  switch (id) {
    case CDRI3_IE_NET_TCP_CONFIG:
      return sizeof(CDRI3_S_NET_TCP_CONFIG);
    case CDRI3_IE_NET_UDP_CONFIG:
      return sizeof(CDRI3_S_NET_UDP_CONFIG);
    case CDRI3_IE_NET_IP_CONFIG:
      return sizeof(CDRI3_S_NET_IP_CONFIG);
    default:
      return 0;
  }
}

int NetAddrIsMulticast(const NET_S_IP_ADDR* a) {
  if (a->Version == 4) return (NetAddrV4(a) >> 28) == 0xE;
  if (a->Version == 6) return a->Spec.Bytes[0] == 0xFF;
  return 0;
}

// Fills all 24 slots, so callers never test a slot for null. A kind calls this first and then
// replaces what it implements; the step slots left at SlotOne count as finished at once.
void NetPvdSockOpsDefaults(NetPvdSockOps* o) {
  o->Construct = ConstructDefault;
  o->Destruct = SlotZero;
  o->Attach = SlotMinusOne;
  o->Detach = SlotZero;
  o->Post = PostDefault;
  o->MapError = MapErrorDefault;
  o->IsFatal = IsFatalDefault;
  o->Configure = SlotZero;
  o->Open = SlotOne;
  o->Close = SlotOne;
  o->Activate = SlotOne;
  o->Shutdown = SlotOne;
  o->Control = ControlDefault;
  o->PrepareDest = SlotZero;
  o->Connected = SlotZero;
  o->CloseEvent = CloseEventDefault;
  o->Accept = SlotZero;
  o->Reserved = SlotZero;
  o->TxComplete = SlotZero;
  o->TxStart = SlotZero;
  o->RxBufSize = SlotZero;
  o->RxComplete = SlotZero;
  o->RxStart = SlotZero;
  o->Deliver = NetPvdSockDeliver;
}

void NetPvdSockSetOps(NetPvdSockKind* kind, void* context, uint32_t size, const NetPvdSockOps* ops) {
  kind->Context = context;
  kind->Ops = ops;
  // A kind may put its own fields behind NetPvdSock, but a record is never smaller than the common
  // part, which the functions here access without checks.
  kind->Size = size < sizeof(NetPvdSock) ? uint32_t(sizeof(NetPvdSock)) : size;
}

// Relies on calloc for the zero state of flags, queue counters and pointers; only fields whose
// neutral value is -1 are set by hand. The record is entered in the transport before Construct
// runs, so that slot already sees its BindId and the raised SocketCount.
NetPvdSock* NetPvdSockCreate(NetPvdTrans* t, NetPvdSock* server) {
  NetPvdSockKind* kind = t->Kind;
  if (!kind || !kind->Size || !kind->Ops || t->SocketCount >= NET_PVD_TRANS_SOCKETS) return nullptr;
  auto* s = static_cast<NetPvdSock*>(calloc(1, kind->Size));
  if (!s) return nullptr;
  s->Trans = t;
  s->KindContext = kind->Context;
  s->Ops = kind->Ops;
  // The index doubles as the position of the socket's configuration item in the request, see
  // NetPvdSockFindConfig.
  s->BindId = int32_t(t->SocketCount);
  t->Sockets[t->SocketCount++] = s;
  s->Ttl = s->Dscp = -1;
  s->AppBindId = -1;
  s->Protocol = -1;
  StrmDataQueueInit(&s->TxQueue, t->Base.Trans.Lock);
  s->TxQueue.Owner = s;
  s->TxQueue.AckOps = &kTxAckOps;
  s->Ops->Construct(s, server);
  return s;
}

// Destruct runs while the receive message and the transmit queue still exist, so a kind can stop
// its use of them before they are dropped. The transport must still be alive.
void NetPvdSockFree(NetPvdSock* s) {
  GiveBackAppBind(s);
  NetStunSockFree(s);
  s->Ops->Destruct(s);
  NetPvdSockRxReset(s);
  StrmDataQueueDrop(&s->TxQueue);
  if (s->Filter) {
    if (NetPvdState* state = NetPvdStateGet()) NetIpfBindingFree(state, s->Filter);
    s->Filter = nullptr;
  }
  free(s);
}

void NetPvdSockStepDone(NetPvdSock* s) {
  // fetch_and returns the old bits, so of several callers only the one that still saw STEP goes
  // on. That keeps a socket from being subtracted twice from PendingSteps, for example when a
  // failure is followed by a regular end.
  if (!(s->State.fetch_and(~NET_PVD_SOCK_S_STEP) & NET_PVD_SOCK_S_STEP)) return;
  NetPvdTrans* t = s->Trans;
  // fetch_sub returns the value before the subtraction: with two sockets pending the first gets 2
  // and leaves, the second gets 1 and completes the step for the transport.
  if (t->PendingSteps.fetch_sub(1) != 1) return;
  int32_t running = 1;
  if (t->InlineStep.compare_exchange_strong(running, 2)) return;  // completed by the caller of the step
  StrmPvdTransPostStateReq(&t->Base.Trans);
}

// Handles a set of bits that may hold several events at once, in a fixed order: received data and
// transmit progress come before the steps, and close comes last. Configure must precede the
// look-up and the bind step, as it supplies the addresses they use.
void NetPvdSockHandleEvents(NetPvdSock* s, uint32_t bits) {
  if (bits & NET_B_PVD_SOCK_RX_READY) s->Ops->RxComplete(s);
  if (bits & NET_B_PVD_SOCK_TX_READY) s->Ops->TxComplete(s);
  const uint32_t steps = NET_B_PVD_SOCK_OPEN | NET_B_PVD_SOCK_CLOSE | NET_B_PVD_SOCK_ENABLE | NET_B_PVD_SOCK_DISABLE |
                         NET_B_PVD_SOCK_ACCEPT | NET_B_PVD_SOCK_RECONNECT | NET_B_PVD_SOCK_RX_PEER_ACTIVATE |
                         NET_B_PVD_SOCK_TX_EMPTY;
  if (!(bits & steps)) return;
  if (bits & NET_B_PVD_SOCK_TX_EMPTY) {
    // The mark is set before TxComplete because NetPvdSockTxEmptyDone does nothing without it; a
    // kind whose queue is already empty can then finish within this call.
    s->State |= NET_PVD_SOCK_S_TX_EMPTY;
    s->Ops->TxComplete(s);
  }
  if (bits & NET_B_PVD_SOCK_RX_PEER_ACTIVATE) s->Ops->RxBufSize(s);
  if (bits & NET_B_PVD_SOCK_ACCEPT) s->Ops->Accept(s);
  int result = 0;
  // No STEP bit is set for a reconnect, so the NetPvdSockStepDone below has no effect unless a
  // step was already owed.
  if (bits & NET_B_PVD_SOCK_RECONNECT) result = NetPvdSockBindStep(s);
  if (bits & NET_B_PVD_SOCK_OPEN) {
    s->State |= NET_PVD_SOCK_S_STEP;
    s->Ops->Configure(s);
    if (s->ConnectHost && s->ConnectHost[0]) {
      if (StartHostLookup(s)) {
        // The step stays owed while the look-up runs; the bind step has to wait for the peer's
        // address.
        result = 0;
      } else {
        // This already ends the socket's share of the step, so a result of 1 from the bind step
        // that follows cannot end it a second time.
        ApiNetPvdSockFail(s, NET_E_RESULT_REMOTE_ADDR_NOT_RESOLVED, 0, nullptr, kSource, NET_PVD_PLACE_NO_DNS);
        result = NetPvdSockBindStep(s);
      }
    } else {
      result = NetPvdSockBindStep(s);
    }
  }
  if (bits & NET_B_PVD_SOCK_ENABLE) {
    // Leftovers of an earlier connection must go before Activate: an old CONNECTED bit would make
    // NetPvdSockCloseEvent treat a failed attempt as the loss of a live connection.
    s->State &= ~(NET_PVD_SOCK_S_CONNECTING | NET_PVD_SOCK_S_CONNECTED | NET_PVD_SOCK_S_TX_EMPTY);
    s->State |= NET_PVD_SOCK_S_STEP;
    result = s->Ops->Activate(s);
  }
  if (bits & NET_B_PVD_SOCK_DISABLE) {
    s->State |= NET_PVD_SOCK_S_STEP;
    result = s->Ops->Shutdown(s);
  }
  if (bits & NET_B_PVD_SOCK_CLOSE) {
    s->State |= NET_PVD_SOCK_S_STEP;
    result = s->Ops->Close(s);
  }
  if (result) NetPvdSockStepDone(s);
}

// Settles the local address, reserves the port and calls Open. It may run more than once for a
// socket, since a reconnect repeats it. A return of 0 means either that Open ends later, that a
// failure was reported, or that the transport is no longer in the open state.
int NetPvdSockBindStep(NetPvdSock* s) {
  s->Ops->PrepareDest(s);
  if (TransState(s) != CDRI3_E_PVD_TRANS_STATE_OPEN) return 0;
  NetPvdTrans* t = s->Trans;
  if (s->Local.Ip.Version == 0) {
    // A source is chosen from the configured bind addresses to suit the peer. If there are such
    // addresses but none fits, the socket fails rather than binding to an address the user did not
    // give.
    NET_S_IP_ADDR source{};
    if (NetPvdBindAddrChooseSource(&t->BindAddrs, &s->Peer.Ip, &source, nullptr)) {
      s->Local.Ip = source;
    } else if (t->BindAddrs.Addresses.count == 0) {
      // No bind address was given: the any address of the peer's version (IPv4 without a peer).
      NetAddrSetAny(&s->Local.Ip, s->Peer.Ip.Version == 6 ? 6 : 4);
    } else {
      ApiNetPvdSockFail(s, NET_E_RESULT_LOCAL_ADDR_NOT_RESOLVED, 0, nullptr, kSource, NET_PVD_PLACE_NO_LOCAL_ADDR);
      return 0;
    }
  }
  // On a repeated bind step the socket's own earlier reservation would otherwise refuse the same
  // port.
  GiveBackAppBind(s);
  NetPvdState* state = NetPvdStateGet();
  // Port 0 leaves the choice to the system, so there is nothing to reserve. An accepted connection
  // shares the local port of its listener, and members of a multicast group commonly share one
  // too, so neither takes a reservation.
  if (state && !t->Accepted && s->Local.Port != 0 && !(s->Options & NET_PVD_SOCK_O_MCAST_JOIN)) {
    int found;
    NetPvdAppBindKey key = AppBindKey(state, s, &found);
    // The -2 stands for an address that is not local and only selects the wording below; both
    // cases are reported with the same result code.
    int32_t id = found ? NetPvdAppBindRegister(state, &key) : -2;
    if (id < 0) {
      char address[NET_ADDR_TEXT_SIZE];
      NetTcpUdpAddrToText(&s->Local, address, sizeof address);
      char text[300];
      snprintf(text, sizeof text, "Application BindAddr=%s, Protocol=%d %s !\n", address, s->Protocol,
               id == -2 ? "addr not found" : "already used");
      KerLogText(0, "%s", text);
      ApiNetPvdSockFail(s, NET_E_RESULT_LOCAL_ADDR_ALREADY_USED, 0, text, kSource, NET_PVD_PLACE_PORT_REFUSED);
      return 0;
    }
    s->AppBindId = id;
  }
  return s->Ops->Open(s);
}

// Only the caller that clears CONNECTING proceeds, so a late or repeated connect event changes
// nothing. The Connected slot runs before the step ends, so its work is done when the transport
// learns of the completion.
void NetPvdSockConnected(NetPvdSock* s) {
  if (!(s->State.fetch_and(~NET_PVD_SOCK_S_CONNECTING) & NET_PVD_SOCK_S_CONNECTING)) return;
  s->State |= NET_PVD_SOCK_S_CONNECTED;
  s->Ops->Connected(s);
  NetPvdSockStepDone(s);
}

// Sorts a close by the phase it hits. While connecting, it is a failed connect and ends the step.
// On a live connection IsFatal decides first; osError 0 then means an orderly close by the peer.
// In other phases only a real error is reported, so a second close event with osError 0 passes
// silently.
void NetPvdSockCloseEvent(NetPvdSock* s, int osError, int drained) {
  if (s->State.fetch_and(~NET_PVD_SOCK_S_CONNECTING) & NET_PVD_SOCK_S_CONNECTING) {
    ApiNetPvdSockFail(s, -1, osError, nullptr, kSource, NET_PVD_PLACE_CONNECT);
    return;
  }
  if (s->State & NET_PVD_SOCK_S_CONNECTED) {
    if (!s->Ops->IsFatal(s, osError, drained)) return;
    s->State &= ~NET_PVD_SOCK_S_CONNECTED;
    if (osError == 0) {
      s->State |= NET_PVD_SOCK_S_PEER_CLOSED;
      // With unread data left, only the PEER_CLOSED mark remains, and NetPvdSockPeerClosed has to
      // be called once the data has been read.
      if (drained) NetPvdSockPeerClosed(s);
    }
    s->Ops->CloseEvent(s, osError);  // a kind reports a nonzero error here
    return;
  }
  if (osError) ApiNetPvdSockFail(s, -1, osError, nullptr, kSource, NET_PVD_PLACE_OTHER);
}

void NetPvdSockPeerClosed(NetPvdSock* s) {
  // Reported once: the data, then RX_EMPTY, then the close.
  if (!(s->State.fetch_and(~NET_PVD_SOCK_S_PEER_CLOSED) & NET_PVD_SOCK_S_PEER_CLOSED)) return;
  StrmDataPathRxEmptyReq(NetPvdSockPath(s), 0);
  ApiNetPvdSockFail(s, NET_E_RESULT_REMOTE_HOST_CLOSED, 0, nullptr, kSource, NET_PVD_PLACE_PEER_CLOSED);
}

void ApiNetPvdSockFail(NetPvdSock* s, int32_t result, int32_t osError, const char* text, const char* source,
                       uint32_t place) {
  // The kind may replace both values, for example turning -1 plus a system error into a specific
  // result; the default slot leaves them alone.
  s->Ops->MapError(s, &result, &osError);
  ApiNetPvdTransReportError(s->Trans, result, osError, text, source, place);
  // A failure also settles the owed step, as the transport would otherwise wait for this socket
  // for good. It comes after the report, so the error is on its way before the step completes.
  NetPvdSockStepDone(s);
}

void NetPvdSockTransRef(NetPvdSock* s) {
  s->Trans->RefCount.fetch_add(1);
}

void NetPvdSockTransUnref(NetPvdSock* s) {
  NetPvdTrans* t = s->Trans;
  // The holder of the last reference frees the transport, so a caller must not touch the transport
  // after giving up its own reference.
  if (t->RefCount.fetch_sub(1) == 1) NetPvdTransFree(t);
}

// Returns the place to read into; the message stays owned by the socket until NetPvdSockRxCommit
// or NetPvdSockRxDrop. A reservation still open is dropped first, so pointers from an earlier call
// become invalid.
uint8_t* NetPvdSockRxReserve(NetPvdSock* s, uint32_t n, const NET_S_TCPUDP_ADDR* sender,
                             const CDRI3_S_NET_PACKET_INFO* info, const CDRI3_S_NET_PTP_RECV_INFO* ptp) {
  NetPvdSockRxDrop(s);
  NetPvdTrans* t = s->Trans;
  // The sizes are summed under the same conditions as the fields are added below. A new field
  // needs both places, or the message is allocated without room for it.
  uint32_t extra = 0;
  if (sender) extra += KerIePadded(sizeof *sender);
  if (info) extra += KerIePadded(sizeof *info);
  // A user with a single socket needs no bind id to tell where a datagram came from.
  if (t->SocketCount > 1) extra += KerIePadded(4);
  if (ptp) extra += KerIePadded(sizeof *ptp);
  StrmDataPath* path = NetPvdSockPath(s);
  KerMess* m = StrmDataPathAllocMess(path, extra + KerIePadded(sizeof(CDRI_S_DATA_SEG) + n));
  if (!m) return nullptr;
  if (sender) KerMessAddIe(&m, sender, NET_IE_TCPUDP_ADDR, sizeof *sender);
  if (info) KerMessAddIe(&m, info, CDRI3_IE_NET_PACKET_INFO, sizeof *info);
  if (t->SocketCount > 1) {
    uint32_t bindId = uint32_t(s->BindId);
    KerMessAddIe(&m, &bindId, CDRI3_IE_NET_BIND_ID, 4);
  }
  if (ptp) KerMessAddIe(&m, ptp, CDRI3_IE_NET_PTP_RECV_INFO, sizeof *ptp);
  s->RxSeg = StrmDataSegAdd(&m, n);
  // Stored only now because each addition takes the address of m and may change it.
  s->RxMess = m;
  s->RxReserved = n;
  return StrmDataSegBytes(s->RxSeg);
}

// Ownership of the message passes to the caller, and the socket forgets it. A length of 0 or less,
// such as an end of stream or a read error, drops the reservation and yields null.
KerMess* NetPvdSockRxCommit(NetPvdSock* s, int32_t length) {
  KerMess* m = s->RxMess;
  if (!m) return nullptr;
  if (length <= 0) {
    NetPvdSockRxDrop(s);
    return nullptr;
  }
  // Cuts the segment from the reserved size to what was read: 1500 bytes reserved and 200 received
  // leave a segment of 200.
  StrmDataSegSetLen(m, s->RxSeg, uint32_t(length));
  s->RxMess = nullptr;
  s->RxSeg = nullptr;
  s->RxReserved = 0;
  return m;
}

void NetPvdSockRxDrop(NetPvdSock* s) {
  if (s->RxMess) KerMessRelease(s->RxMess);
  s->RxMess = nullptr;
  s->RxSeg = nullptr;
  s->RxReserved = 0;
}

int NetPvdSockDeliver(NetPvdSock* s, int32_t length) {
  KerMess* m = NetPvdSockRxCommit(s, length);
  if (!m) return 0;
  StrmDataPath* path = NetPvdSockPath(s);
  if (s->State & NET_PVD_SOCK_S_DATAGRAM) {
    StrmDataPathRxSend(path, m, path->RxDataTraceId);
    return 0;
  }
  // The reader saw the path active before it read; the receiver would drop what is sent after the
  // path left active, and a stream's bytes must not be lost.
  if (!StrmDataPathRxSendWhileActive(path, m, path->RxDataTraceId)) s->RxHeld = m;
  return 0;
}

// A refused message stays held and keeps its place ahead of later bytes, which is why reading must
// not go on after a 0.
int NetPvdSockRxHeldSend(NetPvdSock* s) {
  if (!s->RxHeld) return 1;
  StrmDataPath* path = NetPvdSockPath(s);
  if (!StrmDataPathRxSendWhileActive(path, s->RxHeld, path->RxDataTraceId)) return 0;
  s->RxHeld = nullptr;
  return 1;
}

void NetPvdSockRxReset(NetPvdSock* s) {
  NetPvdSockRxDrop(s);
  if (s->RxHeld) KerMessRelease(s->RxHeld);
  s->RxHeld = nullptr;
}

void NetPvdSockTxAck(NetPvdSock* s) {
  // exchange takes the count and resets it in one action, so bytes that TxConsumed adds at the
  // same time are either in this acknowledgement or in the next, never lost or counted twice.
  uint32_t n = s->Unacked.exchange(0);
  if (n) StrmDataPathTxAckSend(NetPvdSockPath(s), int32_t(n));
}

void NetPvdSockTxAbort(NetPvdSock* s) {
  // Flushing comes first so that bytes it adds to Unacked go out with the acknowledgement that
  // follows.
  StrmDataQueueFlush(&s->TxQueue);
  NetPvdSockTxAck(s);
}

void NetPvdSockTxEmptyDone(NetPvdSock* s) {
  if (!(s->State.fetch_and(~NET_PVD_SOCK_S_TX_EMPTY) & NET_PVD_SOCK_S_TX_EMPTY)) return;
  NetPvdTrans* t = s->Trans;
  // TxEmptyPending counts the sockets that have not yet drained; the last one, which sees 1, lets
  // the data path go on.
  if (t->TxEmptyPending.fetch_sub(1) == 1) StrmDataPathTxEmptyPoll(&t->Base.Path);
}

namespace {
KerMess* NewUdpControlInd(int32_t control) {
  KerMess* m = StrmNewControlInd(256);
  KerMessAddIe(&m, &control, CDRI3_IE_NET_UDP_CONTROL, 4);
  return m;
}
}  // namespace

// Tells the user about one datagram's outcome without failing the transport: unlike
// ApiNetPvdSockFail it neither reports a transport error nor ends a step.
void NetPvdSockReportResult(NetPvdSock* s, const NET_S_TCPUDP_ADDR* peer, int osError) {
  StrmPvdTrans* t = &s->Trans->Base.Trans;
  KerMess* m = NewUdpControlInd(CDRI3_E_NET_UDP_CONTROL_RESULT);
  int32_t result = -1, os = osError;
  s->Ops->MapError(s, &result, &os);
  StrmPvdTransAddResult(t, &m, result);
  CDRI3_S_TRACE_RESULT* r;
  // The platform result is nested in the result field that StrmPvdTransAddResult has just added,
  // so that call must come first.
  void* env = Cdri3MessResultGet(m, &r);
  NET_S_PLATFORM_RESULT pr{uint32_t(os), 0};
  uint8_t item[sizeof pr + 1]{};
  memcpy(item, &pr, sizeof pr);
  if (env) KerMessAddChildIe(&m, &env, item, NET_IE_PLATFORM_RESULT, sizeof item);
  if (peer) KerMessAddIe(&m, peer, NET_IE_TCPUDP_ADDR, sizeof *peer);
  StrmPvdTransSendToUser(t, m);
}

void NetPvdSockReportPeer(NetPvdSock* s, const NET_S_TCPUDP_ADDR* peer) {
  KerMess* m = NewUdpControlInd(CDRI3_E_NET_UDP_CONTROL_CONN_ADDR);
  KerMessAddIe(&m, peer, CDRI3_IE_NET_PEER_ADDR, sizeof *peer);
  StrmPvdTransSendToUser(&s->Trans->Base.Trans, m);
}

void NetPvdSockReportPtpSend(NetPvdSock* s, const CDRI3_S_NET_PTP_SEND_INFO* info) {
  KerMess* m = NewUdpControlInd(CDRI3_E_NET_UDP_CONTROL_PTP);
  KerMessAddIe(&m, info, CDRI3_IE_NET_PTP_SEND_INFO, sizeof *info);
  StrmPvdTransSendToUser(&s->Trans->Base.Trans, m);
}

// The socket with BindId 2 gets the third sufficiently long field of the id. The pointer leads
// into the open request and is valid only as long as the transport keeps that request; null means
// no request, no environment or too few fields.
void* NetPvdSockFindConfig(NetPvdSock* s, int32_t id) {
  StrmPvdTrans* t = &s->Trans->Base.Trans;
  if (!t->Request) return nullptr;
  void* env = KerMessFindIe(t->Request, CDRI3_IE_CONFIG_ENV);
  if (!env) return nullptr;
  return NthChild(env, id, s->Trans->SocketCount == 1 ? 0 : uint32_t(s->BindId), NetPvdConfigMinLen(id));
}

// Reports the request as taken even when the control value is unknown or the field is absent.
int NetPvdUdpControl(NetPvdSock* s, KerMess* request) {
  if (auto* control = static_cast<int32_t*>(StrmMessFindSized(request, CDRI3_IE_NET_UDP_CONTROL, 4))) {
    if (*control == CDRI3_E_NET_UDP_CONTROL_STUN_BIND) NetStunBindRequest(s, request);
    if (*control == CDRI3_E_NET_UDP_CONTROL_ICMP_PING) NetIcmpPingRequest(s, request);
    if (*control == CDRI3_E_NET_UDP_CONTROL_CONN_ADDR) {
      // A CONN_ADDR without the peer's address is ignored.
      auto* peer = static_cast<NET_S_TCPUDP_ADDR*>(
          StrmMessFindSized(request, CDRI3_IE_NET_PEER_ADDR, sizeof(NET_S_TCPUDP_ADDR)));
      if (peer) {
        s->Peer = *peer;
        // The new peer is stored before the event is posted, since the bind step reads it when the
        // dispatcher handles RECONNECT. A post error goes straight to the transport, so it does
        // not end a step that may be owed.
        if (int error = s->Ops->Post(s, NET_B_PVD_SOCK_RECONNECT))
          ApiNetPvdTransReportError(s->Trans, NET_E_RESULT_LOCAL_HOST_ERROR, error, nullptr, kSource,
                                    NET_PVD_PLACE_POST_ALL);
      }
    }
  }
  return 1;
}

int NetPvdSockConfigTcp(NetPvdSock* s) {
  s->Protocol = IPPROTO_TCP;
  auto* c = static_cast<CDRI3_S_NET_TCP_CONFIG*>(NetPvdSockFindConfig(s, CDRI3_IE_NET_TCP_CONFIG));
  s->Config = c;
  if (c) {
    s->Dscp = c->Dscp;
    // An accepted connection keeps the addresses it already has; the configured ones describe the
    // listener.
    if (!s->Trans->Accepted) {
      s->Local = c->BindAddr;
      s->Peer = c->ConnectAddr;
      if (c->Flags & NET_TCP_F_SERVER) {
        s->Options |= NET_PVD_SOCK_O_REUSEADDR;
        s->State |= NET_PVD_SOCK_S_SERVER;
      } else {
        s->State |= NET_PVD_SOCK_S_CONNECT_IP | NET_PVD_SOCK_S_CONNECT_PORT;
      }
    }
    if (c->Flags & NET_TCP_F_SNDBUF_ADJUST) s->Options |= NET_PVD_SOCK_O_SNDBUF_ADJUST;
    if (c->Flags & NET_TCP_F_RCVBUF_ADJUST) s->Options |= NET_PVD_SOCK_O_RCVBUF_ADJUST;
    if (c->Flags & NET_TCP_F_FIN_AS_EMPTY) s->State |= NET_PVD_SOCK_S_FIN_AS_EMPTY;
  }
  s->QueryType = QueryTypeOf(&s->Local, NET_E_DNS_QUERY_TYPE_ANY_TCP);
  // Set even without a configuration; Dscp then still holds the -1 that stands for the system
  // default.
  s->Options |= NET_PVD_SOCK_O_DSCP;
  s->State |= NET_PVD_SOCK_S_TX_ALLOWED;
  return 0;
}

int NetPvdSockConfigUdp(NetPvdSock* s) {
  auto* c = static_cast<CDRI3_S_NET_UDP_CONFIG*>(s->Config);
  // A configuration that is already set wins over the one in the request.
  if (!c) c = static_cast<CDRI3_S_NET_UDP_CONFIG*>(NetPvdSockFindConfig(s, CDRI3_IE_NET_UDP_CONFIG));
  s->Config = c;
  s->Protocol = IPPROTO_UDP;
  s->Options |= NET_PVD_SOCK_O_DSCP | NET_PVD_SOCK_O_REUSEADDR;
  s->State |= NET_PVD_SOCK_S_TX_ALLOWED | NET_PVD_SOCK_S_DATAGRAM;
  // Without a configuration there is no peer, so each message has to name its destination.
  if (!c) {
    s->QueryType = NET_E_DNS_QUERY_TYPE_ANY_UDP;
    s->State |= NET_PVD_SOCK_S_DEST_PER_MESS;
    return 0;
  }
  s->Local = c->BindAddr;
  s->Peer = c->ConnectAddr;
  s->Ttl = c->Ttl;
  s->Dscp = c->Dscp;
  s->QueryType = QueryTypeOf(&s->Local, NET_E_DNS_QUERY_TYPE_ANY_UDP);
  uint32_t f = c->Flags;
  bool multicast = NetAddrIsMulticast(&c->McastGroup);
  if (multicast) s->Options |= NET_PVD_SOCK_O_MCAST_JOIN;
  struct Rule {
    uint32_t flag;
    uint32_t options;
    uint32_t state;
    bool needsGroup;
  };
  // Maps request flags to option and state bits. Rows marked needsGroup count only with a
  // multicast group, so MULTICAST_LOOP alone sets nothing; the IEEE 1588 row also switches on
  // plain time stamping.
  static const Rule kRules[] = {
      {NET_UDP_F_BROADCAST, NET_PVD_SOCK_O_BROADCAST, 0, false},
      {NET_UDP_F_MULTICAST_LOOP, NET_PVD_SOCK_O_MCAST_LOOP, 0, true},
      {NET_UDP_F_MULTICAST_FILTER_OUT, NET_PVD_SOCK_O_MCAST_FILTER_OUT, 0, true},
      {NET_UDP_F_PKTINFO, NET_PVD_SOCK_O_PKTINFO, 0, false},
      {NET_UDP_F_TIMESTAMPING, NET_PVD_SOCK_O_TIMESTAMPING, 0, false},
      {NET_UDP_F_TIMESTAMPING_IEEE_1588, NET_PVD_SOCK_O_TIMESTAMPING | NET_PVD_SOCK_O_IEEE_1588, 0, false},
      {NET_UDP_F_SNDBUF_ADJUST, NET_PVD_SOCK_O_SNDBUF_ADJUST, 0, false},
      {NET_UDP_F_RCVBUF_ADJUST, NET_PVD_SOCK_O_RCVBUF_ADJUST, 0, false},
      {NET_UDP_F_STUN_RESPONSE, 0, NET_PVD_SOCK_S_STUN, false},
      {NET_UDP_F_STUN_INQUIRY, 0, NET_PVD_SOCK_S_STUN, false},
      {NET_UDP_F_SENDTO_RESULT, 0, NET_PVD_SOCK_S_SENDTO_RESULT, false},
      {NET_UDP_F_RECVFROM_ADDR, 0, NET_PVD_SOCK_S_RECVFROM_ADDR, false},
      {NET_UDP_F_RECVFROM_CONNECT_IP, 0, NET_PVD_SOCK_S_CONNECT_IP, false},
      {NET_UDP_F_RECVFROM_CONNECT_PORT, 0, NET_PVD_SOCK_S_CONNECT_PORT, false},
  };
  for (const Rule& r : kRules) {
    if (!(f & r.flag) || (r.needsGroup && !multicast)) continue;
    s->Options |= r.options;
    s->State |= r.state;
  }
  const uint32_t symmetric =
      NET_UDP_F_SENDTO_SYMMETRICAL | NET_UDP_F_SENDTO_SYMMETRICAL_ONLY | NET_UDP_F_SENDTO_SYMMETRICAL_RESTRICT;
  if (f & symmetric) s->State |= NET_PVD_SOCK_S_SYMMETRIC;
  if (f & NET_UDP_F_SENDTO_SYMMETRICAL_RESTRICT) s->State |= NET_PVD_SOCK_S_SYMMETRIC_RESTRICT;
  // Has to come after TX_ALLOWED was set above. With SYMMETRICAL_ONLY the socket starts with
  // SYMMETRIC set and sending barred, while SYMMETRICAL_RESTRICT leaves sending allowed.
  if (f & NET_UDP_F_SENDTO_SYMMETRICAL_ONLY) s->State &= ~NET_PVD_SOCK_S_TX_ALLOWED;
  bool hasPeer = (s->ConnectHost && s->ConnectHost[0]) || s->Peer.Ip.Version == 4 || s->Peer.Ip.Version == 6;
  bool connects = (f & NET_UDP_F_RECVFROM_CONNECT_IP) && (f & NET_UDP_F_RECVFROM_CONNECT_PORT);
  if (!(hasPeer && s->Peer.Port != 0 && connects)) s->State |= NET_PVD_SOCK_S_DEST_PER_MESS;
  return 0;
}

// Protocol keeps the -1 from NetPvdSockCreate. The local port is forced to 0, so
// NetPvdSockBindStep makes no reservation for a raw socket.
int NetPvdSockConfigIp(NetPvdSock* s) {
  auto* c = static_cast<CDRI3_S_NET_IP_CONFIG*>(NetPvdSockFindConfig(s, CDRI3_IE_NET_IP_CONFIG));
  s->Config = c;
  if (c) {
    s->Local.Ip = c->BindAddr;
    s->Local.Port = 0;
    s->Peer.Ip = c->ConnectAddr;
    s->Ttl = c->Ttl;
    s->Dscp = c->Dscp;
    if (c->Flags & NET_IP_F_PKTINFO) s->Options |= NET_PVD_SOCK_O_PKTINFO;
  }
  s->QueryType = QueryTypeOf(&s->Local, NET_E_DNS_QUERY_TYPE_ANY_UDP);
  s->Options |= NET_PVD_SOCK_O_DSCP;
  s->State |= NET_PVD_SOCK_S_DEST_PER_MESS | NET_PVD_SOCK_S_TX_ALLOWED | NET_PVD_SOCK_S_DATAGRAM |
              NET_PVD_SOCK_S_RECVFROM_ADDR;
  return 0;
}
