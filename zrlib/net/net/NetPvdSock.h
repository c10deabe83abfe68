// The socket provider's sockets and socket transports.
//
// A user opens a stream transport of type NET_TCP, NET_UDP or NET_IP at the socket provider thread;
// the provider answers with a socket transport (NetPvdTrans, a one-path provider transport of the
// stream framework) that owns one to eight sockets (NetPvdSock), one per configuration item of the
// request. The transport turns the stream steps (open, enable, disable, close) into events for its
// sockets and counts how many sockets still owe the current step; the sockets do their work on the
// event waiters of the platform layer, which reaches the operating system only through the 24 slots
// of the socket kind's NetPvdSockOps. Only the first failure of a transport reaches its user.
//
// Threads: the transport's class slots run on its scheduled object in the provider thread; each
// socket's dispatcher and its receive and send slots run on the waiter that holds it (a stream's
// sends start on the provider thread, and an accepted connection's open runs there). The step,
// reference, error and TX-empty counters are atomic; the transmit queue uses the transport's
// object lock (providers are created with STRM_PVD_F_LOCKED).
//
// Calls: the stream framework (provider transports, data path, data queue), the provider state
// (application binds, bind-address sets, IP filter), the kernel and the socket waiters.
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmDataQueue.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/net/NetSockPool.h"

struct NetPvdSock;
struct NetPvdTrans;
struct NetStunSock;

// Options of a socket, taken from its configuration.
enum : uint32_t {
  NET_PVD_SOCK_O_DSCP = 0x1,
  NET_PVD_SOCK_O_PKTINFO = 0x2,
  NET_PVD_SOCK_O_MCAST_JOIN = 0x4,
  NET_PVD_SOCK_O_MCAST_FILTER_OUT = 0x8,
  NET_PVD_SOCK_O_MCAST_LOOP = 0x10,
  NET_PVD_SOCK_O_BROADCAST = 0x20,
  NET_PVD_SOCK_O_REUSEADDR = 0x40,
  NET_PVD_SOCK_O_SNDBUF_ADJUST = 0x80,
  NET_PVD_SOCK_O_RCVBUF_ADJUST = 0x100,
  NET_PVD_SOCK_O_TIMESTAMPING = 0x200,
  NET_PVD_SOCK_O_IEEE_1588 = 0x400,
  NET_PVD_SOCK_O_OS_STAMPS_OFF = 0x800,
};

// State and mode bits of a socket.
enum : uint32_t {
  NET_PVD_SOCK_S_SERVER = 0x2,
  NET_PVD_SOCK_S_CONNECT_IP = 0x4,
  NET_PVD_SOCK_S_CONNECT_PORT = 0x8,
  NET_PVD_SOCK_S_STUN_INQUIRY = 0x10,  // the activation waits for its STUN query
  NET_PVD_SOCK_S_STEP = 0x100,
  NET_PVD_SOCK_S_CONNECTING = 0x200,
  NET_PVD_SOCK_S_CONNECTED = 0x400,
  NET_PVD_SOCK_S_PEER_CLOSED = 0x800,
  NET_PVD_SOCK_S_DEST_PER_MESS = 0x10000,
  NET_PVD_SOCK_S_SYMMETRIC = 0x20000,
  NET_PVD_SOCK_S_SYMMETRIC_RESTRICT = 0x40000,
  NET_PVD_SOCK_S_TX_ALLOWED = 0x80000,
  NET_PVD_SOCK_S_FIN_AS_EMPTY = 0x100000,
  NET_PVD_SOCK_S_SENDTO_RESULT = 0x200000,
  NET_PVD_SOCK_S_TX_EMPTY = 0x400000,
  NET_PVD_SOCK_S_DATAGRAM = 0x1000000,
  NET_PVD_SOCK_S_RECVFROM_ADDR = 0x2000000,
  NET_PVD_SOCK_S_STUN = 0x4000000,
};

// Configuration flags of the request records (values of the request's own flag sets).
enum : uint32_t {
  NET_UDP_F_BROADCAST = 1,
  NET_UDP_F_MULTICAST_LOOP = 8,
  NET_UDP_F_MULTICAST_FILTER_OUT = 16,
  NET_UDP_F_PKTINFO = 64,
  NET_UDP_F_TIMESTAMPING = 128,
  NET_UDP_F_TIMESTAMPING_IEEE_1588 = 256,
  NET_UDP_F_SNDBUF_ADJUST = 512,
  NET_UDP_F_RCVBUF_ADJUST = 1024,
  NET_UDP_F_STUN_RESPONSE = 2048,
  NET_UDP_F_STUN_INQUIRY = 4096,
  NET_UDP_F_SENDTO_SYMMETRICAL = 8192,
  NET_UDP_F_SENDTO_SYMMETRICAL_ONLY = 16384,
  NET_UDP_F_SENDTO_SYMMETRICAL_RESTRICT = 32768,
  NET_UDP_F_SENDTO_RESULT = 65536,
  NET_UDP_F_RECVFROM_ADDR = 131072,
  NET_UDP_F_RECVFROM_CONNECT_IP = 262144,
  NET_UDP_F_RECVFROM_CONNECT_PORT = 524288,
  NET_TCP_F_SNDBUF_ADJUST = 1,
  NET_TCP_F_RCVBUF_ADJUST = 2,
  NET_TCP_F_SERVER = 4,
  NET_TCP_F_KEEP_ALIVE = 8,
  NET_TCP_F_FIN_AS_EMPTY = 16,
  NET_IP_F_PKTINFO = 1,
};

// Places of the failures reported by this layer.
enum : uint32_t {
  NET_PVD_PLACE_NO_DNS = 23,
  NET_PVD_PLACE_POST_ALL = 25,
  NET_PVD_PLACE_NO_LOCAL_ADDR = 73,
  NET_PVD_PLACE_PORT_REFUSED = 107,
  NET_PVD_PLACE_DNS_ANSWER = 173,
  NET_PVD_PLACE_OPEN_NO_SOCKET = 285,
  NET_PVD_PLACE_ATTACH = 298,
  NET_PVD_PLACE_POST_OPEN = 306,
  NET_PVD_PLACE_CONNECT = 319,
  NET_PVD_PLACE_OTHER = 326,
  NET_PVD_PLACE_POST_CLOSE = 340,
  NET_PVD_PLACE_POST_ENABLE = 364,
  NET_PVD_PLACE_POST_DISABLE = 388,
  NET_PVD_PLACE_POST_TX = 485,
  NET_PVD_PLACE_POST_TX_EMPTY = 511,
  NET_PVD_PLACE_PEER_CLOSED = 535,
};

enum : uint32_t {
  NET_PVD_TRANS_SOCKETS = 8,
  NET_PVD_MAX_PACKET_TCP = 65535,
  NET_PVD_MAX_PACKET_UDP = 65507,
  NET_PVD_MAX_PACKET_IP = 1472,
};

// The operations of a socket kind, in slot order. Results "1/0": 1 = the step is finished, 0 = it
// ends later; "1 = call again": the slot finished at once and may be called for the next item.
struct NetPvdSockOps {
  int (*Construct)(NetPvdSock* s, NetPvdSock* server);           // 0
  int (*Destruct)(NetPvdSock* s);                                // 1
  int (*Attach)(NetPvdSock* s);                                  // 2: 0 or an OS error
  int (*Detach)(NetPvdSock* s);                                  // 3
  int (*Post)(NetPvdSock* s, uint32_t bits);                     // 4: 0 or an OS error
  void (*MapError)(NetPvdSock* s, int32_t* result, int32_t* osError);  // 5
  int (*IsFatal)(NetPvdSock* s, int osError, int drained);       // 6
  int (*Configure)(NetPvdSock* s);                               // 7
  int (*Open)(NetPvdSock* s);                                    // 8
  int (*Close)(NetPvdSock* s);                                   // 9
  int (*Activate)(NetPvdSock* s);                                // 10
  int (*Shutdown)(NetPvdSock* s);                                // 11
  int (*Control)(NetPvdSock* s, KerMess* request);               // 12: 1 = taken
  int (*PrepareDest)(NetPvdSock* s);                             // 13
  int (*Connected)(NetPvdSock* s);                               // 14
  int (*CloseEvent)(NetPvdSock* s, int osError);                 // 15
  int (*Accept)(NetPvdSock* s);                                  // 16
  int (*Reserved)(NetPvdSock* s);                                // 17: never called
  int (*TxComplete)(NetPvdSock* s);                              // 18
  int (*TxStart)(NetPvdSock* s);                                 // 19
  int (*RxBufSize)(NetPvdSock* s);                               // 20
  int (*RxComplete)(NetPvdSock* s);                              // 21
  int (*RxStart)(NetPvdSock* s);                                 // 22
  int (*Deliver)(NetPvdSock* s, int32_t length);                 // 23
};
static_assert(sizeof(NetPvdSockOps) == 24 * sizeof(void*), "24 slots");

// One socket kind of a provider thread (TCP, UDP or raw IP), registered by the platform layer.
struct NetPvdSockKind {
  void* Context;  // the provider's worker pool (its DnsService is the DNS handle of host look-ups)
  const NetPvdSockOps* Ops;
  uint32_t Size;  // bytes of a socket record of this kind (0: the kind cannot create sockets)
};

struct NetPvdSock {
  NetPvdTrans* Trans;
  void* KindContext;
  const NetPvdSockOps* Ops;
  NetIpfBinding* Filter;
  int32_t BindId;
  uint32_t Options;
  std::atomic<uint32_t> State;
  int32_t Protocol;   // 6, 17, or -1 for raw IP
  int32_t QueryType;  // NET_E_DNS_QUERY_TYPE of host look-ups
  void* Config;       // this socket's configuration item (data of the field), or null
  NET_S_TCPUDP_ADDR Local;
  int32_t AppBindId;  // -1: no reservation
  NET_S_TCPUDP_ADDR Peer;
  const char* ConnectHost;  // inside the open request
  int32_t Ttl, Dscp;        // -1: system default
  StrmDataQueue TxQueue;
  std::atomic<uint32_t> Unacked;  // transmit bytes consumed and not yet acknowledged
  KerMess* RxMess;
  CDRI_S_DATA_SEG* RxSeg;
  uint32_t RxReserved;
  // A stream's bytes read while the data path left active: they go first when it is active again.
  KerMess* RxHeld;
  NetStunSock* Stun;  // UDP sockets: STUN queries and the STUN send queue (NetStun.h)
};

// ---- the socket layer ----
void NetPvdSockOpsDefaults(NetPvdSockOps* ops);
void NetPvdSockSetOps(NetPvdSockKind* kind, void* context, uint32_t size, const NetPvdSockOps* ops);
// A socket of the transport (the server socket when made for an accepted connection); null when
// the kind has no socket size or the transport already has eight sockets.
NetPvdSock* NetPvdSockCreate(NetPvdTrans* t, NetPvdSock* server);
void NetPvdSockFree(NetPvdSock* s);
void NetPvdSockHandleEvents(NetPvdSock* s, uint32_t bits);
int NetPvdSockBindStep(NetPvdSock* s);
void NetPvdSockConnected(NetPvdSock* s);
void NetPvdSockCloseEvent(NetPvdSock* s, int osError, int drained);
void NetPvdSockPeerClosed(NetPvdSock* s);
void ApiNetPvdSockFail(NetPvdSock* s, int32_t result, int32_t osError, const char* text, const char* source,
                       uint32_t place);
// Ends the socket's share of the current step when it owes one.
void NetPvdSockStepDone(NetPvdSock* s);
void NetPvdSockTransRef(NetPvdSock* s);
void NetPvdSockTransUnref(NetPvdSock* s);
KerMess* NetPvdSockRxCommit(NetPvdSock* s, int32_t length);
void NetPvdSockRxDrop(NetPvdSock* s);
// Sends the message reserved and filled; a stream's bytes that the path, no longer active, refuses
// are held (NetPvdSockRxHeldSend), a datagram's are sent as they are.
int NetPvdSockDeliver(NetPvdSock* s, int32_t length);
// Sends the held bytes of a stream: 1 when none are held any more, 0 while the path is not active.
// A stream's read loop calls it before each read, so at most one message is held.
int NetPvdSockRxHeldSend(NetPvdSock* s);
// Drops the reserved message and the held bytes (an activation starts afresh).
void NetPvdSockRxReset(NetPvdSock* s);
void NetPvdSockTxAck(NetPvdSock* s);
void NetPvdSockTxAbort(NetPvdSock* s);
void NetPvdSockTxEmptyDone(NetPvdSock* s);
void NetPvdSockReportResult(NetPvdSock* s, const NET_S_TCPUDP_ADDR* peer, int osError);
void NetPvdSockReportPeer(NetPvdSock* s, const NET_S_TCPUDP_ADDR* peer);
void* NetPvdSockFindConfig(NetPvdSock* s, int32_t id);
// The least length of a TCP, UDP or IP configuration field; 0 for another id.
uint32_t NetPvdConfigMinLen(int32_t id);
int NetPvdUdpControl(NetPvdSock* s, KerMess* request);
int NetPvdSockConfigTcp(NetPvdSock* s);
int NetPvdSockConfigUdp(NetPvdSock* s);
int NetPvdSockConfigIp(NetPvdSock* s);
// Whether the address is a multicast group (224.0.0.0/4, ff00::/8).
int NetAddrIsMulticast(const NET_S_IP_ADDR* a);
// The DATA message being assembled for the user: n bytes of room in one data segment behind the
// fields a datagram carries; null when the data path has no message to give.
uint8_t* NetPvdSockRxReserve(NetPvdSock* s, uint32_t n, const NET_S_TCPUDP_ADDR* sender,
                             const CDRI3_S_NET_PACKET_INFO* info, const CDRI3_S_NET_PTP_RECV_INFO* ptp);
// UDP control indication PTP with the send information of a datagram just sent (its Timestamp set).
void NetPvdSockReportPtpSend(NetPvdSock* s, const CDRI3_S_NET_PTP_SEND_INFO* info);

// ---- socket transports ----
struct NetPvdTrans {
  StrmPvdTransObj Base;
  uint32_t Paths;
  NetPvdBindAddrSet BindAddrs;
  NetPvdSockKind* Kind;
  NetPvdSock* Sockets[NET_PVD_TRANS_SOCKETS];
  uint32_t SocketCount;
  std::atomic<int32_t> RefCount;
  std::atomic<int32_t> PendingSteps;
  // 1 while the provider thread runs a step's work itself (an accepted connection's open and first
  // enable), 2 once that step ended there: the caller then completes it in the same turn instead
  // of posting the completion to the transport.
  std::atomic<int32_t> InlineStep;
  std::atomic<int32_t> ErrorsSent;
  std::atomic<int32_t> TxEmptyPending;
  uint32_t MaxPacket;
  NetPvdSock* DefaultSocket;
  KerMessTimer* ResponderTimer;
  uint32_t ResponderIndex;
  uint32_t ResponderCount;
  KER_T_HANDLE* Responders;
  int Accepted;  // made by accept
};

StrmPvdTrans* NetPvdTcpOpenResource(StrmResource* r, KerMess** request, uint32_t* resultId);
StrmPvdTrans* NetPvdUdpOpenResource(StrmResource* r, KerMess** request, uint32_t* resultId);
StrmPvdTrans* NetPvdIpOpenResource(StrmResource* r, KerMess** request, uint32_t* resultId);
NetPvdTrans* NetPvdTransCreate(StrmResource* r, KerMess** request, KER_T_HANDLE owner, uint32_t maxPacket);
void NetPvdTransFree(NetPvdTrans* t);
void ApiNetPvdTransReportError(NetPvdTrans* t, int32_t result, int32_t osError, const char* text, const char* source,
                               uint32_t place);
void NetPvdTransAddTcpProps(NetPvdTrans* t, const NET_S_TCPUDP_ADDR* local, const NET_S_TCPUDP_ADDR* peer);
void NetPvdTransAddTimestampingProps(NetPvdTrans* t, int32_t status);
// The child transport of an accepted connection with its one socket; null when it cannot be made.
NetPvdSock* NetPvdTransCreateChild(NetPvdSock* server);
inline NetPvdTrans* NetPvdTransOf(StrmPvdTrans* t) {
  return reinterpret_cast<NetPvdTrans*>(t->Object);
}
inline StrmDataPath* NetPvdSockPath(NetPvdSock* s) {
  return &s->Trans->Base.Path;
}
