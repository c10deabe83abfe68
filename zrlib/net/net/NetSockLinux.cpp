// The Linux bodies of the socket slots for TCP, UDP and raw IP.
#include "zrlib/net/net/NetSockLinux.h"
#include "zrlib/net/net/NetBytes.h"

#include <netinet/in.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "zrlib/core/util/KerText.h"
#include "zrlib/net/net/NetChecksum.h"
#include "zrlib/net/net/NetSockEvents.h"
#include "zrlib/net/net/NetSockOs.h"
#include "zrlib/net/net/NetSockStamp.h"
#include "zrlib/net/net/NetStun.h"

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29  // linux/in6.h, which clashes with netinet/in.h
#endif

namespace {

const char kSource[] = "zrlib/net/net/NetSockLinux.cpp";
constexpr uint32_t kGatherBytes = 256 * 1024;
// A stream with a full TCP packet or more to send hands it to its waiter when that waiter serves at
// most half its places; one with 16 KiB or more does so when that waiter is awake as well.
constexpr uint32_t kBulkSendBytes = NET_PVD_MAX_PACKET_TCP, kWaiterSendBytes = 16 * 1024,
                   kQuietWaiterSockets = NET_PVD_SOCK_WAITER_SOCKETS / 2;
// A stream's data comes in a burst for kBurstHoldNs after data came within kBurstGapNs of the
// data before, or found a send running or the socket full: more is likely to come while the waiter
// sends. One message in flight at a time comes a whole round trip after the one before.
constexpr int64_t kBurstGapNs = 50000, kBurstHoldNs = 1000000;
constexpr uint32_t kPlaceSetup = 410, kPlaceBind = 420, kPlaceListen = 430, kPlaceConnect = 440,
                   kPlaceRecv = 450, kPlaceSend = 460, kPlaceJoin = 470;

NetPvdSockLinux* L(NetPvdSock* s) {
  return reinterpret_cast<NetPvdSockLinux*>(s);
}
NetPvdSock* SockOf(NetPvdSockLink* link) {
  return static_cast<NetPvdSock*>(link->Owner);
}
bool Datagram(NetPvdSock* s) {
  return (s->State & NET_PVD_SOCK_S_DATAGRAM) != 0;
}
int LevelOf(NetPvdSock* s) {
  return s->Local.Ip.Version == 6 ? IPPROTO_IPV6 : IPPROTO_IP;
}

// The waiter and a sending provider thread both end their work here: the events are decided
// under the link's watch lock, so the later call, which saw the other's flags, has the last word
// (a send's stale view of RxWanted must not take EPOLLIN away from a reader that just set it).
void UpdateWatch(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  std::lock_guard<std::mutex> g(l->Link.WatchLock);
  uint32_t events = 0;
  if (l->Fd >= 0) {
    if (l->Listening) {
      if (l->AcceptWanted) events = EPOLLIN;
    } else if (s->State & NET_PVD_SOCK_S_CONNECTING) {
      events = EPOLLOUT;
    } else if (Datagram(s) || (s->State & (NET_PVD_SOCK_S_CONNECTED | NET_PVD_SOCK_S_PEER_CLOSED))) {
      if (l->RxWanted) events |= EPOLLIN;
      if (l->TxBlocked) events |= EPOLLOUT;
      if (!Datagram(s) && !l->CloseSeen && (s->State & NET_PVD_SOCK_S_CONNECTED)) events |= EPOLLRDHUP;
    }
    // A stream socket neither connected nor half-closed (its close reported, the user's close not
    // yet come) has nothing to read or send: watching it would only repeat the hang-up the kernel
    // reports at every wait, and the waiter would spin on it until the user closes.
  }
  NetPvdSockWatchLocked(&l->Link, events ? l->Fd : -1, events);
}

void CloseFd(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  std::lock_guard<std::mutex> g(l->TxLock);
  if (l->Fd < 0) return;
  NetPvdSockWatch(&l->Link, -1, 0);
  close(l->Fd);
  l->Fd = -1;
  l->Listening = 0;
}

void AbortiveClose(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

void Fail(NetPvdSock* s, int error, uint32_t place) {
  ApiNetPvdSockFail(s, -1, error, nullptr, kSource, place);
}

// ---- link callbacks of the waiter ----

void LinkHandleEvents(NetPvdSockLink* link, uint32_t bits) {
  NetPvdSockHandleEvents(SockOf(link), bits);
}
void LinkRef(NetPvdSockLink* link) {
  NetPvdSockTransRef(SockOf(link));
}
void LinkUnref(NetPvdSockLink* link) {
  NetPvdSockTransUnref(SockOf(link));
}
void LinkAttachFailed(NetPvdSockLink* link, int error) {
  ApiNetPvdSockFail(SockOf(link), NET_E_RESULT_LOCAL_HOST_ERROR, error, nullptr, kSource, NET_PVD_PLACE_ATTACH);
}
void LinkFlush(NetPvdSockLink* link) {
  NetPvdSockTxAck(SockOf(link));
}

int TakeTxStamp(NetPvdSockLinux* l, timespec* stamp);
int RxStreamLocked(NetPvdSock* s);
void RxBufSet(NetPvdSock* s, bool reads);
// Where a stamp is in SCM_TIMESTAMPING: 0 software, 2 the adapter's raw clock.
int StampSlot(const NetPvdSockLinux* l) { return l->StampStatus == NET_E_PTP_STATUS_IEEE_1588_HARDWARE ? 2 : 0; }

void LinkReady(NetPvdSockLink* link, uint32_t epollEvents) {
  NetPvdSock* s = SockOf(link);
  NetPvdSockLinux* l = L(s);
  if (l->Fd < 0) return;
  if (l->Listening) {
    if (epollEvents & EPOLLIN) s->Ops->Accept(s);
    UpdateWatch(s);
    return;
  }
  if (Datagram(s)) {
    if ((epollEvents & EPOLLERR) && (s->Options & NET_PVD_SOCK_O_TIMESTAMPING)) {
      timespec late;
      TakeTxStamp(l, &late);  // a stamp that came after its report: the error queue must empty
    }
    if (epollEvents & (EPOLLIN | EPOLLERR)) s->Ops->RxComplete(s);
    if (epollEvents & EPOLLOUT) s->Ops->TxComplete(s);
    UpdateWatch(s);
    return;
  }
  std::lock_guard<std::recursive_mutex> rx(l->RxLock);
  NetPvdSockNetEvents e;
  NetPvdSockReadEvents(l->Fd, epollEvents, 0, (s->State & NET_PVD_SOCK_S_CONNECTING) != 0, &e);
  if (e.Connected) {
    NetPvdSockConnected(s);
    l->RxWanted = 1;
  }
  if (e.Closed && (s->State & NET_PVD_SOCK_S_CONNECTING)) {
    NetPvdSockCloseEvent(s, e.CloseError, 1);
    UpdateWatch(s);
    return;
  }
  // Held bytes are not yet the user's: the close waits for them as for unread ones.
  const int drained = e.Drained && !s->RxHeld;
  if (e.Closed && !l->CloseSeen.Set()) {
    l->CloseError = e.CloseError;
    NetPvdSockCloseEvent(s, e.CloseError, drained);
  }
  if (e.Read || (e.Closed && !drained)) s->Ops->RxComplete(s);
  if ((epollEvents & EPOLLOUT) && (s->State & NET_PVD_SOCK_S_CONNECTED)) s->Ops->TxComplete(s);
  UpdateWatch(s);
}

// A kind whose send waits with a time limit (a TLS close_notify for a full socket) set a due time:
// its send slot looks at the socket again.
void LinkDue(NetPvdSockLink* link) {
  NetPvdSock* s = SockOf(link);
  s->Ops->TxComplete(s);
  UpdateWatch(s);
}

const NetPvdSockLinkOps kLinkOps{LinkHandleEvents, LinkReady, LinkRef, LinkUnref, LinkAttachFailed, LinkFlush, LinkDue};

// ---- slots shared by the kinds ----

int Construct(NetPvdSock* s, NetPvdSock*) {
  NetPvdSockLinux* l = L(s);
  new (&l->RxStarved) std::atomic<int>(1);
  for (NetPvdSockFlag* f : {&l->RxWanted, &l->TxBlocked, &l->CloseSeen}) new (&f->Value) std::atomic<int>(0);
  new (&l->TxLock) std::mutex();
  new (&l->TxDataAt) std::atomic<int64_t>(0);
  new (&l->TxBurstUntil) std::atomic<int64_t>(0);
  new (&l->RxLock) std::recursive_mutex();
  new (&l->StartReads) std::atomic<int>(0);
  l->Fd = -1;
  l->RxLargest = 0;
  NetPvdSockLinkInit(&l->Link, static_cast<NetPvdSockPool*>(s->KindContext), &kLinkOps, s);
  return 0;
}

int Destruct(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  if (l->Fd >= 0) close(l->Fd);
  l->Fd = -1;
  l->TxLock.~mutex();
  l->RxLock.~recursive_mutex();
  NetPvdSockLinkFree(&l->Link);
  return 0;
}

int Attach(NetPvdSock* s) {
  NetPvdSockAttach(&L(s)->Link);  // a failed waiter creation reports through LinkAttachFailed
  return 0;
}

int Detach(NetPvdSock* s) {
  NetPvdSockDetach(&L(s)->Link);
  return 0;
}

void TxSendStream(NetPvdSock* s);

// Whether the stream's waiting data is better sent by its waiter than on the spot (see Post).
bool WaiterSends(NetPvdSock* s, bool burst) {
  const uint32_t unread = s->TxQueue.Unread;
  if (unread < kWaiterSendBytes) return false;
  int awake = 0;
  if (NetPvdSockWaiterSockets(&L(s)->Link, &awake) > kQuietWaiterSockets) return false;
  return unread >= kBulkSendBytes || (awake && burst);
}

int TxSendDatagrams(NetPvdSock* s);

// A datagram for a socket whose waiter sleeps goes out at once on the thread that got it, when no
// other send runs and the last met no EAGAIN: handing it over cost the waiter's wake-up and its
// turn for every answer of a request and answer exchange (a SIP transaction's response), about as
// much processor time as the rest of the exchange. Sockets that report each sent datagram (time
// stamps) or keep their echoes (ping sockets) leave every send to the waiter, which reads their
// error queues and replies.
bool DatagramsSentHere(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  if ((s->Options & NET_PVD_SOCK_O_TIMESTAMPING) || l->PingSocket || l->TxBlocked) return false;
  if (!NetPvdSockWaiterAsleep(&l->Link)) return false;
  std::unique_lock<std::mutex> lock(l->TxLock, std::try_to_lock);
  if (!lock.owns_lock() || l->Fd < 0 || l->TxBlocked) return false;
  TxSendDatagrams(s);
  return true;
}

int Post(NetPvdSock* s, uint32_t bits) {
  NetPvdSockLinux* l = L(s);
  // Credit for a socket that is not waiting for it: its reads go on as the socket turns readable.
  if (bits == NET_B_PVD_SOCK_RX_READY && !l->RxStarved.load()) return 0;
  // An accepted connection's open only sets options on a descriptor no waiter watches yet: done
  // here, it saves the waiter a wake-up in every connection set-up.
  if (bits == NET_B_PVD_SOCK_OPEN && s->Trans->Accepted) {
    NetPvdSockHandleEvents(s, bits);
    return 0;
  }
  // So does its first enable: until then no waiter reads, sends or watches the descriptor, and
  // the step (connected at once) needs nothing of the waiter but the watch, which wakes it. Run
  // there it cost the waiter's wake-up and its turn, then a message back to the transport, before
  // the user heard of the connection; the waiter, which serves the listener and the connections
  // of a run of short ones, had that much more to do.
  if (bits == NET_B_PVD_SOCK_ENABLE && s->Trans->Accepted && !l->EnablePosted) {
    l->EnablePosted = 1;
    l->StartReads = 1;
    NetPvdSockHandleEvents(s, bits);
    return 0;
  }
  if (bits & NET_B_PVD_SOCK_ENABLE) l->EnablePosted = 1;
  // The data path of an accepted connection becomes active: the peer's activation (the receive
  // buffer; nothing can be read yet) and then the first credit are handled here, and the first
  // bytes (mostly there already, a request) are read where the credit is, instead of in a waiter's
  // turn later, which cost a wake-up on the way to the first answer and the busy waiter of a run
  // of short connections a round. Only while neither lock is taken: the receive lock keeps the
  // waiter's reads and reports of the socket out, the send lock its close. Otherwise, and for
  // every later byte, the waiter reads.
  const bool starting = bits == NET_B_PVD_SOCK_RX_PEER_ACTIVATE || bits == NET_B_PVD_SOCK_RX_READY;
  if (starting && s->Trans->Accepted && !Datagram(s) && l->StartReads.load()) {
    std::unique_lock<std::recursive_mutex> rx(l->RxLock, std::try_to_lock);
    std::unique_lock<std::mutex> tx(l->TxLock, std::defer_lock);
    const bool here = rx.owns_lock() && tx.try_lock() && l->Fd >= 0;
    if (bits == NET_B_PVD_SOCK_RX_PEER_ACTIVATE) {
      if (here && l->StartReads.load()) {
        // Active already (no first credit follows then): read now, as the waiter would.
        const bool active = StrmDataPathRxIsActive(NetPvdSockPath(s));
        RxBufSet(s, active);
        if (active) RxStreamLocked(s);
        return 0;
      }
    } else if (l->StartReads.exchange(0) && here) {
      l->RxWanted = 1;
      RxStreamLocked(s);
      return 0;
    }
  }
  // The disable of a connection whose end has been seen and reported in full (neither connected
  // nor with a peer close still to report): nothing the waiter may still do for the socket reads,
  // sends or reports, so the shutdown, the costliest call of a short connection (it sends the FIN
  // and runs the peer's side of it), is made here and leaves the waiter, which serves the
  // connections still coming, free. The send lock keeps a send of the waiter out meanwhile.
  const uint32_t live = NET_PVD_SOCK_S_CONNECTING | NET_PVD_SOCK_S_CONNECTED | NET_PVD_SOCK_S_PEER_CLOSED |
                        NET_PVD_SOCK_S_SERVER | NET_PVD_SOCK_S_DATAGRAM;
  if (bits == NET_B_PVD_SOCK_DISABLE && l->CloseSeen && !(s->State & live)) {
    std::lock_guard<std::mutex> g(l->TxLock);
    NetPvdSockHandleEvents(s, bits);
    return 0;
  }
  // Data for a connected stream with no send running and room in the socket goes out at once, on
  // the thread that got it: handing a message to a sleeping waiter costs its wake-up and a second
  // thread's turn, and buys nothing while the socket takes it. What the socket refuses (EAGAIN) is
  // left to the waiter, which sends it as the socket turns writable. A waiter with time to spare
  // (at most half its places taken) sends a large message of a burst instead: it gathers the
  // messages that come while it sends into the same call (16 KiB message-bus frames with many in
  // flight went out one call each, and the peer read them one by one), and the copy stays off the
  // scheduler threads. It does so for 16 KiB or more only while it is awake (serving or polling),
  // which costs no wake-up, and only while the data comes in a burst: a message alone (one
  // request waiting for its answer) would wait for the waiter's turn for nothing. A full packet or
  // more is a bulk transfer whose next part is on its way, and goes to it even asleep. Datagram
  // sockets leave their sends to the waiter while it is awake (serving or polling, it sends them
  // in one call with whatever else is queued, at no wake-up); see DatagramsSentHere.
  if (bits == NET_B_PVD_SOCK_TX_READY && Datagram(s) && DatagramsSentHere(s)) return 0;
  if (bits == NET_B_PVD_SOCK_TX_READY && !Datagram(s) && (s->State & NET_PVD_SOCK_S_CONNECTED)) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    const int64_t gap = now - l->TxDataAt.exchange(now, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(l->TxLock, std::try_to_lock);
    if (gap < kBurstGapNs || !lock.owns_lock() || l->TxBlocked)
      l->TxBurstUntil.store(now + kBurstHoldNs, std::memory_order_relaxed);
    const bool burst = now < l->TxBurstUntil.load(std::memory_order_relaxed);
    if (lock.owns_lock() && !l->TxBlocked && !(s->State & NET_PVD_SOCK_S_TX_EMPTY) && !WaiterSends(s, burst)) {
      TxSendStream(s);
      return 0;
    }
  }
  NetPvdSockPost(&l->Link, bits);
  return 0;
}

void MapError(NetPvdSock*, int32_t* result, int32_t* osError) {
  NetPvdSockMapError(result, osError);
}

int IsFatalTcp(NetPvdSock*, int, int) {
  return 1;
}

int IsFatalDatagram(NetPvdSock*, int error, int) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EMSGSIZE:
    case EAGAIN:
      return 0;
    default:
      return 1;
  }
}

int PrepareDest(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  l->DestLength = (s->Peer.Ip.Version == 4 || s->Peer.Ip.Version == 6) ? NetTcpUdpAddrToSockAddr(&s->Peer, &l->Dest) : 0;
  return 0;
}

int Close(NetPvdSock* s) {
  CloseFd(s);
  return 1;
}

int SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value);
}

// Hardware stamps for a socket whose adapter stamps both directions: its clock must be readable
// beside the system clock, and the adapter must agree to stamp PTP datagrams (SIOCSHWTSTAMP, which
// needs CAP_NET_ADMIN; a setting already on is kept). 1 when hardware stamps can be used.
int HardwareStampsReady(const char* itf, const NetPvdStampCaps& caps) {
  if (!caps.CrossStamps) {
    KerLogText(0, "PTP %s capability no cross timestamp support\n", "supported");
    return 0;
  }
  timespec phc;
  if (!NetPvdStampCrossCapture(caps.PhcIndex, &phc)) {
    if (errno == EINVAL)
      KerLogText(0, "PTP %s capability invalid cross timestamp\n", "supported");
    else
      KerLogText(0, "PTP %s capability capture cross timestamp failed Result=%d\n", "supported", errno);
    return 0;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  hwtstamp_config config{};
  ifreq request{};
  memcpy(request.ifr_name, itf, strnlen(itf, IFNAMSIZ - 1));
  request.ifr_data = reinterpret_cast<char*>(&config);
  int ready = ioctl(fd, SIOCGHWTSTAMP, &request) == 0 && config.tx_type == HWTSTAMP_TX_ON &&
              config.rx_filter != HWTSTAMP_FILTER_NONE;
  if (!ready) {
    config = hwtstamp_config{};
    config.tx_type = HWTSTAMP_TX_ON;
    config.rx_filter = caps.HwRxAll ? HWTSTAMP_FILTER_ALL : HWTSTAMP_FILTER_PTP_V2_L4_EVENT;
    ready = ioctl(fd, SIOCSHWTSTAMP, &request) == 0;
    if (!ready) KerLogText(0, "PTP enable hardware timestamps on %s failed Result=%d\n", itf, errno);
  }
  close(fd);
  return ready;
}

// Time stamps of a datagram socket: the status its interface allows (hardware stamps when the
// adapter's clock can be read and the adapter agrees, else software stamps) and SO_TIMESTAMPING.
// Never stops the open: a failure leaves the system's stamps off and the socket's own times apply.
void StampSetup(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  l->StampStatus = NET_E_PTP_STATUS_ZRLIB_HOAX;
  l->PhcIndex = -1;
  NetPvdState* state = NetPvdStateGet();
  NetPvdLocalAddr* entry = state ? NetPvdLocalAddrFind(state, &s->Local.Ip) : nullptr;
  if (!entry) {
    KerLogText(0, "PTP bind addr not specified\n");
    s->Options |= NET_PVD_SOCK_O_OS_STAMPS_OFF;
  } else {
    if (s->Options & NET_PVD_SOCK_O_IEEE_1588) {
      NetPvdStampCaps caps;
      if (NetPvdStampCapsRead(entry->Itf->Name, &caps)) {
        const int version = int(s->Local.Ip.Version);
        int crossOk = NetPvdStampHwFits(&caps, version) && HardwareStampsReady(entry->Itf->Name, caps);
        l->StampStatus = NetPvdStampEvaluate(l->StampStatus, &caps, version, crossOk);
        if (l->StampStatus == NET_E_PTP_STATUS_IEEE_1588_HARDWARE) l->PhcIndex = caps.PhcIndex;
      } else {
        KerLogText(0, "PTP get supported timestamps capabilities failed Result=%d\n", errno);
        s->Options |= NET_PVD_SOCK_O_OS_STAMPS_OFF;
      }
    } else {
      s->Options |= NET_PVD_SOCK_O_OS_STAMPS_OFF;
    }
    NetPvdLocalAddrRelease(state, entry);
  }
  const bool hardware = l->StampStatus == NET_E_PTP_STATUS_IEEE_1588_HARDWARE;
  KerLogText(0, "PTP Status=%d Fsys=%d Fhw=%d\n", l->StampStatus, 1000000000, hardware ? 1000000000 : 1);
  if (!(s->Options & NET_PVD_SOCK_O_OS_STAMPS_OFF)) {
    int flags = hardware ? SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE
                         : SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    flags |= SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
    if (setsockopt(L(s)->Fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
      KerLogText(0, "PTP enable timestamps failed Result=%d\n", errno);
      s->Options |= NET_PVD_SOCK_O_OS_STAMPS_OFF;
    }
  }
  NetPvdTransAddTimestampingProps(s->Trans, l->StampStatus);
}

// The newest transmit stamp waiting in the socket's error queue (the queue is emptied); 0 when none.
int TakeTxStamp(NetPvdSockLinux* l, timespec* stamp) {
  const int fd = l->Fd;
  int found = 0;
  for (int i = 0; i < 64; i++) {
    alignas(cmsghdr) uint8_t control[256];
    char data[64];
    iovec v{data, sizeof data};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
        scm_timestamping ts;
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        *stamp = ts.ts[StampSlot(l)];
        found = 1;
      }
  }
  return found;
}

// Socket options in their order; 0 (reported) when one fails.
int Setup(NetPvdSock* s) {
  int fd = L(s)->Fd;
  bool v6 = s->Local.Ip.Version == 6;
  if (s->Dscp != -1) {
    if (v6)
      SetInt(fd, IPPROTO_IPV6, IPV6_TCLASS, s->Dscp * 4);
    else if (SetInt(fd, IPPROTO_IP, IP_TOS, s->Dscp * 4) != 0)
      return Fail(s, errno, kPlaceSetup), 0;
  }
  if (s->Ttl != -1) {
    bool group = s->Options & NET_PVD_SOCK_O_MCAST_JOIN;
    int name = v6 ? (group ? IPV6_MULTICAST_HOPS : IPV6_UNICAST_HOPS) : (group ? IP_MULTICAST_TTL : IP_TTL);
    if (SetInt(fd, LevelOf(s), name, s->Ttl) != 0) return Fail(s, errno, kPlaceSetup), 0;
  }
  if ((s->Options & NET_PVD_SOCK_O_MCAST_LOOP) &&
      SetInt(fd, LevelOf(s), v6 ? IPV6_MULTICAST_LOOP : IP_MULTICAST_LOOP, 1) != 0)
    return Fail(s, errno, kPlaceSetup), 0;
  if ((s->Options & NET_PVD_SOCK_O_PKTINFO) && SetInt(fd, LevelOf(s), v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, 1) != 0)
    return Fail(s, errno, kPlaceSetup), 0;
  if (s->Options & NET_PVD_SOCK_O_SNDBUF_ADJUST)
    SetInt(fd, SOL_SOCKET, SO_SNDBUF, int(std::max<uint32_t>(256, StrmDataPathTxWindowGet(NetPvdSockPath(s)))));
  if ((s->Options & NET_PVD_SOCK_O_BROADCAST) && SetInt(fd, SOL_SOCKET, SO_BROADCAST, 1) != 0)
    return Fail(s, errno, kPlaceSetup), 0;
  if ((s->Options & NET_PVD_SOCK_O_TIMESTAMPING) && Datagram(s)) StampSetup(s);
  return 1;
}

void FilterRegister(NetPvdSock* s) {
  NetPvdState* state = NetPvdStateGet();
  if (!state) return;
  if (s->Filter) NetIpfBindingFree(state, s->Filter);
  StrmPvdTrans* t = &s->Trans->Base.Trans;
  s->Filter = NetIpfBindingCreate(state, s->Protocol, t->Identity.Handle, uint16_t(StrmObjCtrlTraceId(&s->Trans->Base.Obj)),
                                  &s->Local, s->Trans->Accepted ? &s->Peer : nullptr);
}

// A bind address of one interface (neither the any address nor a group): a socket joining a group
// there binds the any address (BindFd) and keeps to the interface by its membership (McastMembership).
bool UnicastBind(const NET_S_IP_ADDR& ip) {
  return !NetAddrIsAny(&ip) && !NetAddrIsMulticast(&ip);
}

int BindFd(NetPvdSock* s) {
  int listens = (s->State & NET_PVD_SOCK_S_SERVER) != 0;
  int joins = (s->Options & NET_PVD_SOCK_O_MCAST_JOIN) != 0;
  // Linux hands a group's datagrams only to sockets bound to the any address (or the group): a
  // socket that joins a group on the interface of a unicast bind address binds the any address at
  // that port; the membership and IP_MULTICAST_IF keep it to that interface.
  NET_S_TCPUDP_ADDR at = s->Local;
  if (joins && UnicastBind(at.Ip)) NetAddrSetAny(&at.Ip, at.Ip.Version);
  if (NetPvdSockBind(L(s)->Fd, &at, NetPvdSockReuseAddress(s->Protocol, listens, joins)) != 0) {
    int error = errno;
    CloseFd(s);
    Fail(s, error, kPlaceBind);
    return 0;
  }
  FilterRegister(s);
  return 1;
}

// Marks the socket connecting and starts the connect; 0 while it runs (or ended at once), else the
// OS error.
int Connect(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  if (s->State & (NET_PVD_SOCK_S_CONNECTING | NET_PVD_SOCK_S_CONNECTED)) return 0;
  NET_S_TCPUDP_ADDR dest{};
  NetAddrSetAny(&dest.Ip, s->Local.Ip.Version == 6 ? 6 : 4);
  if (s->Peer.Ip.Version == 4 || s->Peer.Ip.Version == 6) dest.Ip = s->Peer.Ip;
  if (s->Peer.Port) dest.Port = s->Peer.Port;
  sockaddr_storage sa;
  socklen_t length = NetTcpUdpAddrToSockAddr(&dest, &sa);
  if (!length) return EADDRNOTAVAIL;
  s->State |= NET_PVD_SOCK_S_CONNECTING;
  if (connect(l->Fd, reinterpret_cast<sockaddr*>(&sa), length) == 0) {
    l->RxWanted = 1;
    NetPvdSockConnected(s);
    UpdateWatch(s);
    return 0;
  }
  int error = errno;
  if (error == EINPROGRESS) {
    UpdateWatch(s);
    return 0;
  }
  s->State &= ~NET_PVD_SOCK_S_CONNECTING;
  return error;
}

// The common part of Activate: 1 to go on, 0 when the step ended here.
int ActivateCommon(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  {
    std::lock_guard<std::mutex> g(l->TxLock);  // a send on the provider thread may be reading the queue
    NetPvdSockTxAbort(s);
    l->TxBlocked = 0;
  }
  NetPvdSockRxReset(s);
  if (!s->Trans->Accepted) return 1;
  if (l->CloseSeen) {
    ApiNetPvdSockFail(s, l->CloseError ? -1 : NET_E_RESULT_REMOTE_HOST_CLOSED, l->CloseError, nullptr, kSource,
                      NET_PVD_PLACE_PEER_CLOSED);
    return 0;
  }
  s->State |= NET_PVD_SOCK_S_CONNECTING;
  // An enable made on the provider thread (see Post) comes before the data path is active, with no
  // credit to read with: the path's first credit starts the reads, and watching the input until
  // then would only cost the waiter a round that reads nothing (the first bytes are mostly there
  // already). The close is watched all the same.
  l->RxWanted = (l->StartReads && !StrmDataPathRxIsActive(NetPvdSockPath(s))) ? 0 : 1;
  NetPvdSockConnected(s);
  UpdateWatch(s);
  return 1;
}

// ---- receiving ----

// Reads what the socket holds while the data path has credit (RxLock held).
int RxStreamLocked(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  StrmDataPath* path = NetPvdSockPath(s);
  // Only a connection reads: a listener, or a socket still connecting, has nothing to read.
  if (l->Listening || !(s->State & (NET_PVD_SOCK_S_CONNECTED | NET_PVD_SOCK_S_PEER_CLOSED))) return 0;
  l->StartReads.store(0);  // read here: no first read is owed elsewhere (nor made inside this one)
  while (l->Fd >= 0) {
    l->RxStarved.store(1);  // before the look at the credit, so that no notice is missed
    uint32_t room = StrmDataPathRxIsActive(path) ? StrmDataPathRxSendable(path) : 0;
    if (room == 0 || !NetPvdSockRxHeldSend(s)) {
      l->RxWanted = 0;
      break;
    }
    l->RxStarved.store(0);
    // A message of the size the socket holds (at least one byte, to see the end of the stream):
    // one of the whole credit for every small read costs more in memory traffic than the ioctl.
    int available = 0;
    if (ioctl(l->Fd, FIONREAD, &available) != 0 || available <= 0) available = 1;
    uint32_t n = std::min({room, s->Trans->MaxPacket, uint32_t(available)});
    uint8_t* data = NetPvdSockRxReserve(s, n, nullptr, nullptr, nullptr);
    if (!data) break;
    ssize_t r = recv(l->Fd, data, n, MSG_DONTWAIT);
    if (r > 0) {
      s->Ops->Deliver(s, int32_t(r));
      if (uint32_t(r) < n || n == uint32_t(available)) {
        // All the socket held is read: what came meanwhile makes it ready again (readiness is
        // level-triggered), so asking once more would mostly cost an ioctl and a read that
        // finds nothing.
        l->RxWanted = 1;
        break;
      }
      continue;
    }
    int error = r == 0 ? 0 : errno;
    NetPvdSockRxDrop(s);
    if (error == EAGAIN || error == EWOULDBLOCK) {
      l->RxWanted = 1;
      break;
    }
    if (error == EINTR) continue;
    l->RxWanted = 0;
    if (r == 0) {
      // The end of the stream: every received byte has gone to the user.
      if (!l->CloseSeen.Set()) {
        NetPvdSockCloseEvent(s, 0, 1);
      } else {
        NetPvdSockPeerClosed(s);
      }
    } else if (!l->CloseSeen.Set()) {
      l->CloseError = error;
      NetPvdSockCloseEvent(s, error, 1);
    }
    break;
  }
  UpdateWatch(s);
  return 0;
}

int RxCompleteStream(NetPvdSock* s) {
  std::lock_guard<std::recursive_mutex> rx(L(s)->RxLock);
  return RxStreamLocked(s);
}

// One datagram into the user's message: IP filter, symmetric peer learning, then delivery.
void DeliverDatagram(NetPvdSock* s, const uint8_t* bytes, uint32_t n, const NET_S_TCPUDP_ADDR* sender,
                     const CDRI3_S_NET_PACKET_INFO* info, const CDRI3_S_NET_PTP_RECV_INFO* ptp) {
  NetPvdSockLinux* l = L(s);
  if (s->Filter) {
    NetPvdState* state = NetPvdStateGet();
    if (state && NetIpfMatchUdp(state, s->Filter, sender) != NET_E_IP_FILTER_POLICY_ACCEPT) return;
  }
  if (s->State & NET_PVD_SOCK_S_SYMMETRIC) {
    s->State |= NET_PVD_SOCK_S_TX_ALLOWED;
    if (s->State & NET_PVD_SOCK_S_SYMMETRIC_RESTRICT) s->State &= ~NET_PVD_SOCK_S_SYMMETRIC;
    sockaddr_storage sa;
    socklen_t length = NetTcpUdpAddrToSockAddr(sender, &sa);
    if (length != l->DestLength || memcmp(&sa, &l->Dest, length) != 0) {
      l->Dest = sa;
      l->DestLength = length;
      s->Peer = *sender;
      NetPvdSockReportPeer(s, sender);
    }
  }
  bool withSender = (s->State & NET_PVD_SOCK_S_RECVFROM_ADDR) != 0;
  uint8_t* data = NetPvdSockRxReserve(s, n, withSender ? sender : nullptr, info, ptp);
  if (!data) return;
  memcpy(data, bytes, n);
  s->Ops->Deliver(s, int32_t(n));
}

// The destination address of a received datagram (IP_PKTINFO, IPV6_PKTINFO) into own and, where
// ttl is given, its time to live (IP_TTL); each stays as it is when the message carries none.
void ReadRecvInfo(msghdr* m, NET_S_IP_ADDR* own, int* ttl) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (ttl && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      memcpy(ttl, CMSG_DATA(c), sizeof *ttl);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo p;
      memcpy(&p, CMSG_DATA(c), sizeof p);
      NetAddrSetV4(own, ntohl(p.ipi_addr.s_addr));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo p;
      memcpy(&p, CMSG_DATA(c), sizeof p);
      own->Version = 6;
      memcpy(own->Spec.Bytes, &p.ipi6_addr, 16);
    }
  }
}

// An echo reply read from a ping socket as a raw socket would have read it: the identifier of the
// echo it answers (the system put in its own), the checksum over that, and for IPv4 an IPv4 header
// in front (time to live from IP_RECVTTL). Its length in out; 0 when it is to be dropped.
uint32_t PingToRaw(NetPvdSock* s, msghdr* m, const NET_S_TCPUDP_ADDR* sender, uint8_t* icmp, uint32_t n, uint8_t* out) {
  NetPvdSockLinux* l = L(s);
  bool v6 = s->Local.Ip.Version == 6;
  if (n < 8) return 0;
  NET_S_IP_ADDR own = s->Local.Ip;
  int ttl = 64;
  ReadRecvInfo(m, &own, &ttl);
  uint32_t header = v6 ? 0 : 20;
  uint8_t* msg = out + header;
  memcpy(msg, icmp, n);
  uint16_t sequence = NetBe16(msg + 6);
  for (const auto& sent : l->PingSent)
    if (sent.Sequence == sequence && NetAddrCompare(&sent.Peer, &sender->Ip) == 0) NetPutBe16(msg + 4, sent.Identifier);
  NetPutBe16(msg + 2, 0);
  NetPutBe16(msg + 2, v6 ? NetIcmpv6Checksum(&sender->Ip, &own, msg, n) : NetInetChecksum(0, msg, n));
  if (v6) return n;
  memset(out, 0, header);
  out[0] = 0x45;
  NetPutBe16(out + 2, header + n);
  out[8] = uint8_t(ttl);
  out[9] = IPPROTO_ICMP;
  uint32_t from = NetAddrV4(&sender->Ip), to = NetAddrV4(&own);
  NetPutBe32(out + 12, from);
  NetPutBe32(out + 16, to);
  NetPutBe16(out + 10, NetInetChecksum(0, out, header));
  return header + n;
}

// An ICMP error a ping socket got for one of its echoes (IP_RECVERR: the error queue holds the
// echo, its destination and the reporter) as a raw socket would have read the message itself: for
// IPv4 an IPv4 header from the reporter, then DEST_UNREACHABLE with the echo's IPv4 header and
// its first bytes embedded; for IPv6 DEST_UNREACHABLE with the echo's IPv6 header embedded. The
// ICMP channel then matches it to its pings by the embedded destination. Its length in out.
uint32_t PingErrorToRaw(const NetPvdSock* s, const sock_extended_err& e, const NET_S_IP_ADDR& reporter,
                        const NET_S_IP_ADDR& dest, const uint8_t* echo, uint32_t n, uint8_t* out) {
  const bool v6 = s->Local.Ip.Version == 6;
  const NET_S_IP_ADDR own = s->Local.Ip;
  n = std::min<uint32_t>(n, 64);
  if (v6) {
    uint8_t* msg = out;
    memset(msg, 0, 8 + 40);
    msg[0] = 1;  // DEST_UNREACHABLE
    msg[1] = e.ee_code;
    uint8_t* ip = msg + 8;
    ip[0] = 0x60;
    NetPutBe16(ip + 4, uint16_t(n));
    ip[6] = IPPROTO_ICMPV6;
    ip[7] = 64;
    memcpy(ip + 8, own.Spec.Bytes, 16);
    memcpy(ip + 24, dest.Spec.Bytes, 16);
    memcpy(ip + 40, echo, n);
    uint32_t length = 8 + 40 + n;
    NetPutBe16(msg + 2, NetIcmpv6Checksum(&reporter, &own, msg, length));
    return length;
  }
  uint8_t* outer = out;
  uint8_t* msg = out + 20;
  uint8_t* inner = msg + 8;
  memset(out, 0, 20 + 8 + 20);
  msg[0] = 3;  // DEST_UNREACHABLE
  msg[1] = e.ee_code;
  inner[0] = 0x45;
  NetPutBe16(inner + 2, uint16_t(20 + n));
  inner[8] = 64;
  inner[9] = IPPROTO_ICMP;
  NetPutBe32(inner + 12, NetAddrV4(&own));
  NetPutBe32(inner + 16, NetAddrV4(&dest));
  NetPutBe16(inner + 10, NetInetChecksum(0, inner, 20));
  memcpy(inner + 20, echo, n);
  uint32_t icmpLength = 8 + 20 + n;
  NetPutBe16(msg + 2, NetInetChecksum(0, msg, icmpLength));
  outer[0] = 0x45;
  NetPutBe16(outer + 2, uint16_t(20 + icmpLength));
  outer[8] = 64;
  outer[9] = IPPROTO_ICMP;
  NetPutBe32(outer + 12, NetAddrV4(&reporter));
  NetPutBe32(outer + 16, NetAddrV4(&own));
  NetPutBe16(outer + 10, NetInetChecksum(0, outer, 20));
  return 20 + icmpLength;
}

// Empties a ping socket's error queue (epoll reports it until it is empty): each destination
// unreachable report goes to the user as the raw message would have, while the data path takes it.
void TakePingErrors(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  const bool v6 = s->Local.Ip.Version == 6;
  StrmDataPath* path = NetPvdSockPath(s);
  for (int i = 0; i < 64 && l->Fd >= 0; i++) {
    alignas(cmsghdr) uint8_t control[512];
    uint8_t echo[512];
    sockaddr_storage to{};
    iovec v{echo, sizeof echo};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(l->Fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) break;
    // The report and the reporter's address behind it, copied out of the control data.
    struct {
      sock_extended_err Err;
      sockaddr_in6 Offender;
    } report{};
    bool found = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        memcpy(&report, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof report));
        found = true;
      }
    const uint8_t origin = v6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP, unreachable = v6 ? 1 : 3;
    if (!found || report.Err.ee_origin != origin || report.Err.ee_type != unreachable) continue;
    if (!StrmDataPathRxIsActive(path) || StrmDataPathRxSendable(path) == 0) continue;
    NET_S_TCPUDP_ADDR dest{}, reporter{};
    NetTcpUdpAddrFromSockAddr(&dest, reinterpret_cast<sockaddr*>(&to), m.msg_namelen);
    const auto* offender = reinterpret_cast<const sockaddr*>(&report.Offender);
    if (offender->sa_family == (v6 ? AF_INET6 : AF_INET))
      NetTcpUdpAddrFromSockAddr(&reporter, offender, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    else
      reporter.Ip = s->Local.Ip;  // the system itself (a neighbour that never answered)
    if (dest.Ip.Version != s->Local.Ip.Version) continue;
    uint8_t raw[20 + 8 + 40 + 64];
    uint32_t length = PingErrorToRaw(s, report.Err, reporter.Ip, dest.Ip, echo, uint32_t(n), raw);
    CDRI3_S_NET_PACKET_INFO info{};
    bool withInfo = (s->Options & NET_PVD_SOCK_O_PKTINFO) != 0;
    if (withInfo) {
      info.IfIndex = -1;
      info.SockIndex = s->BindId;
      info.OwnIpAddr = s->Local.Ip;
      info.OwnPort = s->Local.Port;
    }
    DeliverDatagram(s, raw, length, &reporter, withInfo ? &info : nullptr, nullptr);
  }
}

// An echo request about to go out of a ping socket: its identifier is kept for the reply.
void PingSentKeep(NetPvdSock* s, const NET_S_TCPUDP_ADDR* to, const iovec* v, int count) {
  NetPvdSockLinux* l = L(s);
  if (count < 1 || v[0].iov_len < 8) return;
  auto* b = static_cast<const uint8_t*>(v[0].iov_base);
  if (b[0] != 8 && b[0] != 128) return;
  auto& slot = l->PingSent[l->PingSentNext++ % NET_PVD_PING_ECHOES_KEPT];
  slot.Peer = to->Ip;
  slot.Identifier = NetBe16(b + 4);
  slot.Sequence = NetBe16(b + 6);
}

// One received datagram (its message header holds the sender and the control data): ping
// replies are rewritten, STUN answers taken, the rest goes to the user with its packet
// information and time stamp where the socket asks for them.
void TakeDatagram(NetPvdSock* s, msghdr* m, uint8_t* bytes, uint32_t length) {
  NetPvdSockLinux* l = L(s);
  NET_S_TCPUDP_ADDR sender{};
  NetTcpUdpAddrFromSockAddr(&sender, static_cast<sockaddr*>(m->msg_name), m->msg_namelen);
  uint8_t* data = bytes;
  static thread_local uint8_t asRaw[65536 + 20];
  if (l->PingSocket) {
    length = PingToRaw(s, m, &sender, bytes, length, asRaw);
    data = asRaw;
    if (!length) return;
  }
  if (s->Stun && NetStunReceive(s, &sender, data, length)) return;
  CDRI3_S_NET_PACKET_INFO info{};
  bool withInfo = (s->Options & NET_PVD_SOCK_O_PKTINFO) != 0;
  if (withInfo) {
    info.IfIndex = -1;
    info.SockIndex = s->BindId;
    info.OwnIpAddr = s->Local.Ip;
    info.OwnPort = s->Local.Port;
    ReadRecvInfo(m, &info.OwnIpAddr, nullptr);
  }
  CDRI3_S_NET_PTP_RECV_INFO ptp{};
  bool stamping = (s->Options & NET_PVD_SOCK_O_TIMESTAMPING) != 0;
  if (stamping) {
    timespec raw{};
    if (!(s->Options & NET_PVD_SOCK_O_OS_STAMPS_OFF))
      for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
          scm_timestamping ts;
          memcpy(&ts, CMSG_DATA(c), sizeof ts);
          raw = ts.ts[StampSlot(l)];
        }
    ptp.Timestamp = NetPvdSockStampToKernel(l->StampStatus, &raw, l->PhcIndex);
  }
  DeliverDatagram(s, data, length, &sender, withInfo ? &info : nullptr, stamping ? &ptp : nullptr);
}

// The receive batch of a waiter thread: several datagrams per system call. Made on the first
// datagram socket the thread serves; each place holds the largest datagram of any kind.
struct RecvBatch {
  static constexpr uint32_t kPlaces = 16, kPlaceBytes = 65536;
  mmsghdr Msgs[kPlaces];
  iovec Vecs[kPlaces];
  sockaddr_storage From[kPlaces];
  alignas(cmsghdr) uint8_t Control[kPlaces][256];
  uint8_t Data[kPlaces][kPlaceBytes];
};

RecvBatch& ThreadRecvBatch() {
  static thread_local std::unique_ptr<RecvBatch> batch;
  if (!batch) batch = std::make_unique<RecvBatch>();
  return *batch;
}

// How many datagrams one call may take: as many as the credit holds at the size of the last
// batch's largest, so the credit is overrun by about one datagram at most, as with single reads.
uint32_t BatchPlaces(const NetPvdSockLinux* l, uint32_t room) {
  uint32_t largest = std::max<uint32_t>(l->RxLargest, 1);
  return std::clamp<uint32_t>(room / largest, 1, RecvBatch::kPlaces);
}

int RxCompleteDatagram(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  StrmDataPath* path = NetPvdSockPath(s);
  if (l->PingSocket) TakePingErrors(s);
  RecvBatch& b = ThreadRecvBatch();
  uint32_t maxPacket = std::min<uint32_t>(s->Trans->MaxPacket, RecvBatch::kPlaceBytes);
  while (l->Fd >= 0) {
    l->RxStarved.store(1);
    uint32_t room = StrmDataPathRxIsActive(path) ? StrmDataPathRxSendable(path) : 0;
    if (room == 0) {
      // Answers to a STUN query are taken even so (an activation waits for one).
      int taken = s->Stun ? NetStunTakeWaiting(s, l->Fd) : -1;
      if (taken == 1) continue;
      // While the activation waits for its answer the socket stays watched, unless a datagram for
      // the user is next (then nothing behind it can be read before the path is active).
      l->RxWanted = taken == 0 && (s->State & NET_PVD_SOCK_S_STUN_INQUIRY) ? 1 : 0;
      break;
    }
    l->RxStarved.store(0);
    uint32_t places = BatchPlaces(l, room);
    for (uint32_t i = 0; i < places; i++) {
      b.Vecs[i] = iovec{b.Data[i], maxPacket};
      msghdr& m = b.Msgs[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &b.From[i];
      m.msg_namelen = sizeof b.From[i];
      m.msg_iov = &b.Vecs[i];
      m.msg_iovlen = 1;
      m.msg_control = b.Control[i];
      m.msg_controllen = sizeof b.Control[i];
    }
    int got = recvmmsg(l->Fd, b.Msgs, places, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        l->RxWanted = 1;
        break;
      }
      if (error == EINTR) continue;
      if (s->Ops->IsFatal(s, error, 1)) {
        Fail(s, error, kPlaceRecv);
        l->RxWanted = 0;
        break;
      }
      if (s->State & NET_PVD_SOCK_S_SENDTO_RESULT)
        NetPvdSockReportResult(s, l->DestLength ? &s->Peer : nullptr, error);
      continue;
    }
    uint32_t largest = 0;
    for (int i = 0; i < got && l->Fd >= 0; i++) {
      largest = std::max(largest, b.Msgs[i].msg_len);
      TakeDatagram(s, &b.Msgs[i].msg_hdr, b.Data[i], b.Msgs[i].msg_len);
    }
    if (got > 0) l->RxLargest = largest;
    if (uint32_t(got) < places) {
      // The socket is empty (or an error waits, which its readiness reports).
      l->RxWanted = 1;
      break;
    }
  }
  UpdateWatch(s);
  return 0;
}

// The window the user announced for what this transport sends it (its receive side); never the
// path's running window, which is 0 until the path is active and would shrink TCP's window to
// almost nothing.
// reads: whether reads are wanted from here on (the caller reads next).
void RxBufSet(NetPvdSock* s, bool reads) {
  NetPvdSockLinux* l = L(s);
  uint32_t window = StrmDataPathRxPeerWindowGet(NetPvdSockPath(s));
  if ((s->Options & NET_PVD_SOCK_O_RCVBUF_ADJUST) && l->Fd >= 0 && window > 0)
    SetInt(l->Fd, SOL_SOCKET, SO_RCVBUF, int(std::max<uint32_t>(256, window)));
  if (reads) l->RxWanted = 1;
}

int RxBufSize(NetPvdSock* s) {
  RxBufSet(s, true);
  return s->Ops->RxComplete(s);
}

// ---- sending ----

// Every acknowledgement is a message that gives the user a turn: a stream's sent bytes are
// acknowledged in batches while StrmDataPathTxAckDue allows, and the waiter's flush timer sends what
// is held within NET_PVD_SOCK_FLUSH_US, so a user that waits for every byte (a transport layered on
// this one) is never left waiting longer than that. Datagram sockets acknowledge each send batch at
// once: layers above them (the UDP switch) pass the credit on to their own users as it comes.
void TxAckSoon(NetPvdSock* s) {
  uint32_t held = s->Unacked.load();
  if (held == 0) return;
  if (Datagram(s)) return NetPvdSockTxAck(s);
  if (!StrmDataPathTxAckDue(NetPvdSockPath(s), held) && NetPvdSockFlushSoon(&L(s)->Link)) return;
  NetPvdSockTxAck(s);
}

void TxEnd(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  StrmDataQueueReleaseRead(&s->TxQueue);
  TxAckSoon(s);
  if (!l->TxBlocked && (s->State & NET_PVD_SOCK_S_TX_EMPTY) && s->TxQueue.Unread == 0) {
    if (l->Fd >= 0 && !Datagram(s)) shutdown(l->Fd, SHUT_WR);
    NetPvdSockTxEmptyDone(s);
  }
  UpdateWatch(s);
}

// The send loop of a stream socket; TxLock held.
void TxSendStream(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  if (!(s->State & NET_PVD_SOCK_S_TX_ALLOWED)) {
    NetPvdSockTxAbort(s);
    return;
  }
  if (l->Fd < 0 || !(s->State & NET_PVD_SOCK_S_CONNECTED)) return;
  l->TxBlocked = 0;
  for (;;) {
    iovec v[NET_PVD_SOCK_GATHER_MAX];
    int count = 0;
    uint32_t total = 0;
    while (count < NET_PVD_SOCK_GATHER_MAX && total < kGatherBytes) {
      uint8_t* data;
      uint32_t n = kGatherBytes - total;
      if (!StrmDataQueueReadChunk(&s->TxQueue, &data, &n)) break;
      if (n == 0) continue;
      v[count++] = iovec{data, n};
      total += n;
    }
    if (count == 0) break;
    ssize_t r = NetPvdSockSendGather(l->Fd, v, count, nullptr, 0, 0);
    if (r == ssize_t(total)) continue;
    int error = r < 0 ? errno : 0;
    StrmDataQueueUnread(&s->TxQueue, total - uint32_t(r < 0 ? 0 : r));
    if (r >= 0 || error == EAGAIN || error == EWOULDBLOCK) {
      l->TxBlocked = 1;
      break;
    }
    if (error == EINTR) continue;
    NetPvdSockTxAbort(s);
    if (!l->CloseSeen.Set()) {
      l->CloseError = error;
      NetPvdSockCloseEvent(s, error, 1);
    }
    break;
  }
  TxEnd(s);
}

int TxCompleteStream(NetPvdSock* s) {
  std::lock_guard<std::mutex> g(L(s)->TxLock);
  TxSendStream(s);
  return 0;
}

// A datagram carrying PTP send information was sent: the user learns its transmit time (the
// system's stamp when there is one, else the time now).
void ReportSent(NetPvdSock* s, KerMess* m) {
  auto* sent = static_cast<CDRI3_S_NET_PTP_SEND_INFO*>(
      StrmMessFindSized(m, CDRI3_IE_NET_PTP_SEND_INFO, sizeof(CDRI3_S_NET_PTP_SEND_INFO)));
  if (!sent) return;
  CDRI3_S_NET_PTP_SEND_INFO info = *sent;
  timespec raw{};
  if (!(s->Options & NET_PVD_SOCK_O_OS_STAMPS_OFF)) TakeTxStamp(L(s), &raw);
  info.Timestamp = NetPvdSockStampToKernel(L(s)->StampStatus, &raw, L(s)->PhcIndex);
  NetPvdSockReportPtpSend(s, &info);
}

// The socket's own STUN datagrams go first; one the system cannot take now is dropped (STUN
// repeats its requests).
void TxSendStun(NetPvdSock* s) {
  NetStunDatagram d;
  while (NetStunTxPop(s, &d)) {
    sockaddr_storage sa;
    socklen_t length = NetTcpUdpAddrToSockAddr(&d.To, &sa);
    sendto(L(s)->Fd, d.Bytes, d.Length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), length);
  }
}

// The datagrams of one send call: their destinations and segments, each message held by its reader
// until the call is over.
struct SendBatch {
  static constexpr int kPlaces = 16;
  mmsghdr Msgs[kPlaces];
  iovec Vecs[kPlaces][STRM_SEG_MAX];
  sockaddr_storage Dest[kPlaces];
  NET_S_TCPUDP_ADDR To[kPlaces];
  StrmDataReader Readers[kPlaces];
  KerMess* Mess[kPlaces];
};

// Puts the next queued datagram into place i of the batch; 0 when the queue has none.
int TxPrepareDatagram(NetPvdSock* s, SendBatch& b, int i) {
  NetPvdSockLinux* l = L(s);
  KerMess* m = StrmDataQueueReadMess(&s->TxQueue);
  if (!m) return 0;
  msghdr& h = b.Msgs[i].msg_hdr;
  h = msghdr{};
  b.To[i] = s->Peer;
  auto* own = (s->State & NET_PVD_SOCK_S_DEST_PER_MESS)
                  ? static_cast<NET_S_TCPUDP_ADDR*>(StrmMessFindSized(m, NET_IE_TCPUDP_ADDR, sizeof(NET_S_TCPUDP_ADDR)))
                  : nullptr;
  if (own) {
    b.To[i] = *own;
    h.msg_namelen = NetTcpUdpAddrToSockAddr(own, &b.Dest[i]);
    h.msg_name = &b.Dest[i];
  } else if (l->DestLength && !(s->State & NET_PVD_SOCK_S_CONNECTED)) {
    h.msg_name = &l->Dest;
    h.msg_namelen = l->DestLength;
  }
  KerMessAddRef(m);
  b.Mess[i] = m;
  StrmDataReader& reader = b.Readers[i];
  int count = 0;
  if (StrmDataReaderInit(&reader, m))
    for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&reader); seg && count < int(STRM_SEG_MAX);
         seg = StrmDataReaderNext(&reader, seg))
      b.Vecs[i][count++] = iovec{StrmDataSegBytes(seg), StrmDataSegValid(seg)};
  h.msg_iov = b.Vecs[i];
  h.msg_iovlen = size_t(count);
  if (l->PingSocket) PingSentKeep(s, &b.To[i], b.Vecs[i], count);
  return 1;
}

// Sends whole datagrams, each to its own destination when the socket allows one per message, up to
// a batch per system call. A socket that reports each datagram once it is sent (time stamps) sends
// one per call. TxLock held: the waiter and a provider thread (DatagramsSentHere) take turns.
int TxSendDatagrams(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  if (l->Fd >= 0 && s->Stun) TxSendStun(s);
  if (!(s->State & NET_PVD_SOCK_S_TX_ALLOWED)) {
    NetPvdSockTxAbort(s);
    return 0;
  }
  if (l->Fd < 0) return 0;
  l->TxBlocked = 0;
  static thread_local SendBatch b;
  const int places = (s->Options & NET_PVD_SOCK_O_TIMESTAMPING) ? 1 : SendBatch::kPlaces;
  bool retried = false;
  for (;;) {
    int n = 0;
    while (n < places && TxPrepareDatagram(s, b, n)) n++;
    if (n == 0) break;
    // Without a destination (and no peer) the system refuses the datagram as a send would.
    int sent = sendmmsg(l->Fd, b.Msgs, unsigned(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    int error = sent < 0 ? errno : 0;
    if (sent < 0) sent = 0;
    for (int i = 0; i < sent; i++)
      if (s->Options & NET_PVD_SOCK_O_TIMESTAMPING) ReportSent(s, b.Mess[i]);
    for (int i = 0; i < n; i++) StrmDataReaderFree(&b.Readers[i]);
    // The datagrams behind the first that did not go out are sent again: a call that sent some
    // says nothing of the next one's error, which the next call reports.
    int failed = sent == 0 ? 1 : 0;
    for (int i = sent + failed; i < n; i++) StrmDataQueueRewindMess(&s->TxQueue);
    if (!failed) {
      retried = false;
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      StrmDataQueueRewindMess(&s->TxQueue);
      l->TxBlocked = 1;
      break;
    }
    if (s->State & NET_PVD_SOCK_S_SENDTO_RESULT) NetPvdSockReportResult(s, &b.To[0], error);
    // A refusal is the ICMP answer to an earlier datagram, which the system reports at this send
    // and so clears: the datagram that met it was never sent and goes again, once.
    if (error == ECONNREFUSED && !retried) {
      StrmDataQueueRewindMess(&s->TxQueue);
      retried = true;
      continue;
    }
    retried = false;
  }
  TxEnd(s);
  return 0;
}

int TxCompleteDatagram(NetPvdSock* s) {
  std::lock_guard<std::mutex> g(L(s)->TxLock);
  return TxSendDatagrams(s);
}

// ---- TCP ----

int ConfigureTcp(NetPvdSock* s) {
  return NetPvdSockConfigTcp(s);
}

int OpenTcp(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  if (l->Fd < 0) {
    l->Fd = NetPvdSockOpenFd(s->Local.Ip.Version, SOCK_STREAM, IPPROTO_TCP);
    if (l->Fd < 0) return Fail(s, errno, kPlaceSetup), 0;
  }
  if (!Setup(s)) return 0;
  auto* c = static_cast<CDRI3_S_NET_TCP_CONFIG*>(s->Config);
  if (c && (c->Flags & NET_TCP_F_KEEP_ALIVE)) SetInt(l->Fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (s->Trans->Accepted) {
    FilterRegister(s);  // TCP_NODELAY comes from the listening socket
    return 1;
  }
  SetInt(l->Fd, IPPROTO_TCP, TCP_NODELAY, 1);
  return BindFd(s);
}

int ActivateTcp(NetPvdSock* s) {
  if (!ActivateCommon(s)) return 1;
  if (s->Trans->Accepted) return 0;  // connected at once: the step has ended
  NetPvdSockLinux* l = L(s);
  if (l->Fd < 0) return Fail(s, EBADF, kPlaceConnect), 1;
  if (s->State & NET_PVD_SOCK_S_SERVER) {
    auto* c = static_cast<CDRI3_S_NET_TCP_CONFIG*>(s->Config);
    int backlog = (!c || c->MaxPendingClients < 0) ? SOMAXCONN : std::max(1, int(c->MaxPendingClients));
    if (listen(l->Fd, backlog) != 0) return Fail(s, errno, kPlaceListen), 1;
    StrmPvdTransLimitChildren(&s->Trans->Base.Trans, c && c->MaxClients >= 0 ? uint32_t(c->MaxClients) : 0xFFFFFFFFu,
                              c && c->AcceptRate >= 0 ? uint32_t(c->AcceptRate) : 0xFFFFFFFFu);
    l->Listening = 1;
    l->AcceptWanted = 1;
    UpdateWatch(s);
    return 1;
  }
  int error = Connect(s);
  if (error) {
    Fail(s, error, kPlaceConnect);
    return 1;
  }
  return 0;
}

int ShutdownTcp(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  if (l->Fd >= 0) shutdown(l->Fd, SHUT_RDWR);
  s->State &= ~(NET_PVD_SOCK_S_CONNECTING | NET_PVD_SOCK_S_CONNECTED);
  l->AcceptWanted = 0;
  l->RxWanted = 0;
  UpdateWatch(s);
  return 1;
}

int ConnectedTcp(NetPvdSock* s) {
  if (s->Trans->Accepted) return 0;  // both addresses came with the accept
  NetPvdSockLinux* l = L(s);
  sockaddr_storage sa;
  socklen_t length = sizeof sa;
  if (getsockname(l->Fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
    NetTcpUdpAddrFromSockAddr(&s->Local, reinterpret_cast<sockaddr*>(&sa), length);
  length = sizeof sa;
  if (getpeername(l->Fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
    NetTcpUdpAddrFromSockAddr(&s->Peer, reinterpret_cast<sockaddr*>(&sa), length);
  NetPvdTransAddTcpProps(s->Trans, &s->Local, &s->Peer);
  return 0;
}

int CloseEventTcp(NetPvdSock* s, int error) {
  if (error) ApiNetPvdSockFail(s, -1, error, nullptr, kSource, NET_PVD_PLACE_OTHER);
  return 0;
}

// Takes the waiting connections while the server has places. At MaxClients a connection is reset;
// without a place of the pacing cycle it stays in the backlog until ACCEPT is posted again.
int AcceptTcp(NetPvdSock* s) {
  NetPvdSockLinux* l = L(s);
  StrmPvdTrans* parent = &s->Trans->Base.Trans;
  l->AcceptWanted = 1;
  bool askedAgain = false;
  while (l->Fd >= 0 && l->Listening) {
    int reserved = StrmPvdTransReserveChild(parent);
    // The second look is owed once per refusal, not once per call: a long backlog meets many
    // refusals, and a child that leaves between a later one and its look must not end the watch.
    if (reserved) askedAgain = false;
    if (!reserved) {
      StrmLockEnter(parent->Lock);
      bool full = parent->Children >= parent->ChildrenMax;
      bool paced = parent->ChildrenCreated >= parent->ChildrenTotalMax || !(parent->Flags & STRM_PT_ENABLED);
      StrmLockLeave(parent->Lock);
      if (!full) {
        // A server that was full when the reservation was refused and has a place now (a child
        // left meanwhile) asks once more: only the pacing cycle and the enable post ACCEPT again,
        // so stopping here would leave the backlog unwatched for good.
        if (!paced && !askedAgain) {
          askedAgain = true;
          continue;
        }
        l->AcceptWanted = 0;
        break;
      }
    }
    sockaddr_storage sa;
    socklen_t length = sizeof sa;
    int fd = accept4(l->Fd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (reserved) StrmPvdTransAttachChild(parent, nullptr, 0);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (!reserved) {
      AbortiveClose(fd);
      continue;
    }
    NET_S_TCPUDP_ADDR peer{}, local{};
    NetTcpUdpAddrFromSockAddr(&peer, reinterpret_cast<sockaddr*>(&sa), length);
    if (UnicastBind(s->Local.Ip)) {
      local = s->Local;  // a server bound to one address is reached only there
    } else {
      length = sizeof sa;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
        NetTcpUdpAddrFromSockAddr(&local, reinterpret_cast<sockaddr*>(&sa), length);
    }
    NetPvdState* state = NetPvdStateGet();
    bool accept = !state || !s->Filter || NetIpfMatchTcp(state, s->Filter, &local, &peer) == NET_E_IP_FILTER_POLICY_ACCEPT;
    NetPvdSock* child = accept ? NetPvdTransCreateChild(s) : nullptr;
    if (!child) {
      StrmPvdTransAttachChild(parent, nullptr, 0);
      AbortiveClose(fd);
      continue;
    }
    L(child)->Fd = fd;
    child->Local = local;
    child->Peer = peer;
    child->Protocol = IPPROTO_TCP;
    NetPvdTransAddTcpProps(child->Trans, &local, &peer);
    StrmPvdTransAttachChild(parent, &child->Trans->Base.Trans, 1);
  }
  UpdateWatch(s);
  return 0;
}

// ---- UDP and raw IP ----

int ConfigureUdp(NetPvdSock* s) {
  return NetPvdSockConfigUdp(s);
}
int ConfigureIp(NetPvdSock* s) {
  return NetPvdSockConfigIp(s);
}

int OpenDatagram(NetPvdSock* s, int type, int protocol) {
  NetPvdSockLinux* l = L(s);
  if (l->Fd < 0) {
    l->Fd = NetPvdSockOpenFd(s->Local.Ip.Version, type, protocol);
    if (l->Fd < 0) return Fail(s, errno, kPlaceSetup), 0;
  }
  if (!Setup(s)) return 0;
  return BindFd(s);
}

int OpenUdp(NetPvdSock* s) {
  return OpenDatagram(s, SOCK_DGRAM, IPPROTO_UDP);
}

int OpenIp(NetPvdSock* s) {
  auto* c = static_cast<CDRI3_S_NET_IP_CONFIG*>(s->Config);
  int protocol = c ? c->Protocol : IPPROTO_RAW;
  NetPvdSockLinux* l = L(s);
  bool icmp = (protocol == IPPROTO_ICMP && s->Local.Ip.Version == 4) ||
              (protocol == IPPROTO_ICMPV6 && s->Local.Ip.Version == 6);
  if (l->Fd < 0 && icmp) {
    // Without the right to raw sockets an echo still goes out through a ping socket.
    l->Fd = NetPvdSockOpenFd(s->Local.Ip.Version, SOCK_RAW, protocol);
    if (l->Fd < 0 && (errno == EPERM || errno == EACCES)) {
      l->Fd = NetPvdSockOpenFd(s->Local.Ip.Version, SOCK_DGRAM, protocol);
      if (l->Fd >= 0) {
        l->PingSocket = 1;
        if (s->Local.Ip.Version == 4) SetInt(l->Fd, IPPROTO_IP, IP_RECVTTL, 1);
        // Unreachable reports for the echoes come through the error queue only.
        SetInt(l->Fd, LevelOf(s), s->Local.Ip.Version == 6 ? IPV6_RECVERR : IP_RECVERR, 1);
        SetInt(l->Fd, LevelOf(s), s->Local.Ip.Version == 6 ? IPV6_RECVPKTINFO : IP_PKTINFO, 1);
      }
    }
    if (l->Fd < 0) return Fail(s, errno, kPlaceSetup), 0;
  }
  return OpenDatagram(s, SOCK_RAW, protocol);
}

int McastMembership(NetPvdSock* s, bool join) {
  auto* c = static_cast<CDRI3_S_NET_UDP_CONFIG*>(s->Config);
  const NET_S_IP_ADDR& g = c->McastGroup;
  int fd = L(s)->Fd;
  bool bound = UnicastBind(s->Local.Ip);
  if (g.Version == 4) {
    ip_mreq r{};
    r.imr_multiaddr.s_addr = htonl(NetAddrV4(&g));
    r.imr_interface.s_addr = s->Local.Ip.Version == 4 ? htonl(NetAddrV4(&s->Local.Ip)) : 0;
    if (join && bound) {
      // Only this socket's own memberships, and what it sends to the group leaves by its interface.
      SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &r.imr_interface, sizeof r.imr_interface);
    }
    return setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &r, sizeof r);
  }
  ipv6_mreq r{};
  memcpy(&r.ipv6mr_multiaddr, g.Spec.Bytes, 16);
  if (bound)
    if (NetPvdState* state = NetPvdStateGet())
      if (NetPvdLocalAddr* a = NetPvdLocalAddrFind(state, &s->Local.Ip)) {
        r.ipv6mr_interface = unsigned(a->Itf->InterfaceIndex);
        NetPvdLocalAddrRelease(state, a);
      }
  if (join && bound) {
    SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    int index = int(r.ipv6mr_interface);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  return setsockopt(fd, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &r, sizeof r);
}

constexpr uint32_t kUdpMulticastMembership = 4;

int ActivateUdp(NetPvdSock* s) {
  if (!ActivateCommon(s)) return 1;
  NetPvdSockLinux* l = L(s);
  l->RxWanted = 1;
  UpdateWatch(s);
  auto* c = static_cast<CDRI3_S_NET_UDP_CONFIG*>(s->Config);
  if (c && (c->Flags & kUdpMulticastMembership) && (s->Options & NET_PVD_SOCK_O_MCAST_JOIN) &&
      McastMembership(s, true) != 0)
    return Fail(s, errno, kPlaceJoin), 1;
  bool connects = (s->State & (NET_PVD_SOCK_S_CONNECT_IP | NET_PVD_SOCK_S_CONNECT_PORT)) &&
                  (s->Peer.Ip.Version == 4 || s->Peer.Ip.Version == 6) && s->Peer.Port != 0;
  if (!connects && c && (c->Flags & NET_UDP_F_STUN_INQUIRY) && s->Stun) {
    // The step ends with the query's result.
    if (int error = NetStunInquiryStart(s, c->StunNr, c->StunKeepAlive)) return Fail(s, error, kPlaceSetup), 1;
    return 0;
  }
  if (!connects) return 1;
  if (int error = Connect(s)) return Fail(s, error, kPlaceConnect), 1;
  return 0;
}

int ActivateIp(NetPvdSock* s) {
  if (!ActivateCommon(s)) return 1;
  L(s)->RxWanted = 1;
  UpdateWatch(s);
  return 1;
}

int ShutdownUdp(NetPvdSock* s) {
  auto* c = static_cast<CDRI3_S_NET_UDP_CONFIG*>(s->Config);
  if (c && (c->Flags & kUdpMulticastMembership) && (s->Options & NET_PVD_SOCK_O_MCAST_JOIN) && L(s)->Fd >= 0 &&
      McastMembership(s, false) != 0)
    Fail(s, errno, kPlaceJoin);
  L(s)->RxWanted = 0;
  UpdateWatch(s);
  return 1;
}

int ShutdownIp(NetPvdSock* s) {
  L(s)->RxWanted = 0;
  UpdateWatch(s);
  return 1;
}

NetPvdSockOps g_ops[3];
std::atomic<uint32_t> g_once{0};

void FillCommon(NetPvdSockOps* o) {
  NetPvdSockOpsDefaults(o);
  o->Construct = Construct;
  o->Destruct = Destruct;
  o->Attach = Attach;
  o->Detach = Detach;
  o->Post = Post;
  o->MapError = MapError;
  o->Close = Close;
  o->PrepareDest = PrepareDest;
  o->RxBufSize = RxBufSize;
}

void FillOps(void*) {
  NetPvdSockOps* tcp = &g_ops[NET_PVD_KIND_TCP];
  FillCommon(tcp);
  tcp->IsFatal = IsFatalTcp;
  tcp->Configure = ConfigureTcp;
  tcp->Open = OpenTcp;
  tcp->Activate = ActivateTcp;
  tcp->Shutdown = ShutdownTcp;
  tcp->Connected = ConnectedTcp;
  tcp->CloseEvent = CloseEventTcp;
  tcp->Accept = AcceptTcp;
  tcp->TxComplete = TxCompleteStream;
  tcp->RxComplete = RxCompleteStream;
  for (int k : {NET_PVD_KIND_UDP, NET_PVD_KIND_IP}) {
    NetPvdSockOps* o = &g_ops[k];
    FillCommon(o);
    o->IsFatal = IsFatalDatagram;
    o->TxComplete = TxCompleteDatagram;
    o->RxComplete = RxCompleteDatagram;
  }
  g_ops[NET_PVD_KIND_UDP].Configure = ConfigureUdp;
  g_ops[NET_PVD_KIND_UDP].Open = OpenUdp;
  g_ops[NET_PVD_KIND_UDP].Activate = ActivateUdp;
  g_ops[NET_PVD_KIND_UDP].Shutdown = ShutdownUdp;
  g_ops[NET_PVD_KIND_UDP].Control = NetPvdUdpControl;
  g_ops[NET_PVD_KIND_IP].Configure = ConfigureIp;
  g_ops[NET_PVD_KIND_IP].Open = OpenIp;
  g_ops[NET_PVD_KIND_IP].Activate = ActivateIp;
  g_ops[NET_PVD_KIND_IP].Shutdown = ShutdownIp;
}

}  // namespace

const NetPvdSockOps* NetPvdSockLinuxOps(NetPvdSockKindId kind) {
  KerOnceInit(&g_once, FillOps, nullptr);
  return &g_ops[kind];
}

void NetPvdSockLinuxKinds(NetPvdSockKind kinds[3], NetPvdSockPool* pool) {
  for (int k = 0; k < 3; k++)
    NetPvdSockSetOps(&kinds[k], pool, sizeof(NetPvdSockLinux), NetPvdSockLinuxOps(NetPvdSockKindId(k)));
}
