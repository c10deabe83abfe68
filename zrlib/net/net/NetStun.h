// STUN on the socket provider's UDP sockets: the Binding client that learns a socket's public
// address (queries started by a STUN_BIND control request), and the responder that answers every
// Binding request reaching a socket with STUN processing on.
//
// A query sends a 20-byte Binding request every Rto milliseconds, cycling through its servers,
// until Nr requests have gone out or an answer came; with a keep-alive it runs again after that
// time. Its transaction id is 96 random bits; the first four bytes key it in the socket's query
// map. An answer counts only when its whole transaction id matches and it comes from one of the
// query's servers; XOR-MAPPED-ADDRESS is read in preference to MAPPED-ADDRESS.
//
// Threads: queries are created, stepped and freed on the provider thread (the transport's
// messages); the socket's waiter only looks at received datagrams (NetStunReceive), reads the query
// count and sends NET_STUN RESPONSE_IND to the transport. Outgoing STUN datagrams wait in the
// socket's own small queue (its lock) and are sent by the waiter before the user's datagrams; they
// never count against the user's transmit window.
//
// Calls: the socket layer (NetPvdSock.h), kernel timers and messages, the DNS service, OpenSSL's
// random bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "zrlib/net/net/NetPvdSock.h"

// KEEP_ALIVE_IND and RESPONSE_IND as specified; INQUIRY_START_IND is our own: the waiter asks the
// transport to start a socket's activation query on the provider thread.
enum : uint16_t { NET_STUN_MESS_KEEP_ALIVE_IND = 0, NET_STUN_MESS_RESPONSE_IND = 1, NET_STUN_MESS_INQUIRY_START_IND = 2 };

enum : uint32_t {
  NET_STUN_MAGIC_COOKIE = 0x2112A442,
  NET_STUN_DEFAULT_PORT = 3478,
  NET_STUN_DEFAULT_NR = 4,
  NET_STUN_DEFAULT_RTO_MS = 500,
  NET_STUN_MAX_SERVERS = 8,
  NET_STUN_TXID_SIZE = 12,
  NET_STUN_HEADER_SIZE = 20,
  NET_STUN_MAX_MESSAGE = 20 + 24,
};

// Places of the failures reported here.
enum : uint32_t { NET_STUN_PLACE_POST_REQUEST = 37, NET_STUN_PLACE_POST_RESPONSE = 66, NET_STUN_PLACE_NOT_MAPPED = 174 };

struct NetStunServer {
  NET_S_TCPUDP_ADDR Addr;
  int32_t Rto;  // ms; -1 = the default
};

struct NetStunQuery {
  NetPvdSock* Sock;
  uint32_t Key;
  KerMess* PendingReply;  // the control indication for the requester, or null
  KerMessTimer* Timer;
  int32_t Nr, Rto, KeepAlive;  // KeepAlive in ms, -1 = none
  NetStunServer Servers[NET_STUN_MAX_SERVERS];
  int32_t ServerCount;
  int32_t Current;
  int32_t AttemptsLeft;  // -1 while idle
  int32_t ServerPort;    // port kept for the servers of a DNS answer (0 = the default)
  bool WaitingDns;
  bool Inquiry;  // the socket's activation waits for the first run
  uint8_t TxId[NET_STUN_TXID_SIZE];
};

struct NetStunDatagram {
  NET_S_TCPUDP_ADDR To;
  uint32_t Length;
  uint8_t Bytes[NET_STUN_MAX_MESSAGE];
};

// The STUN part of a UDP socket.
struct NetStunSock {
  std::map<uint32_t, NetStunQuery*> Queries;  // provider thread only
  std::atomic<int32_t> QueryCount{0};
  std::mutex TxLock;
  std::deque<NetStunDatagram> Tx;  // guarded by TxLock
};

// ---- wire format (pure) ----
// Whether the bytes form a STUN message: header, cookie, top bits clear, length fits exactly.
int NetStunIsMessage(const uint8_t* data, uint32_t length);
void NetStunRequestWrite(uint8_t out[NET_STUN_HEADER_SIZE], const uint8_t txid[NET_STUN_TXID_SIZE]);
// A Binding success response (cookie and transaction id copied from the request) with the
// requester's MAPPED-ADDRESS; its length, or 0 for an address of no IP version.
uint32_t NetStunResponseWrite(uint8_t out[NET_STUN_MAX_MESSAGE], const uint8_t* request,
                              const NET_S_TCPUDP_ADDR* requester);
// MAPPED-ADDRESS attribute of the address: 12 bytes for IPv4, 24 for IPv6, 0 otherwise.
uint32_t NetStunMappedAttrWrite(uint8_t* out, const NET_S_TCPUDP_ADDR* address);
// The mapped address of a success response (whole message): XOR-MAPPED-ADDRESS when present, else
// MAPPED-ADDRESS. 1 when one was read.
int NetStunMappedAttrFind(const uint8_t* message, uint32_t length, NET_S_TCPUDP_ADDR* out);

// ---- socket side ----
// Made where the provider thread creates the UDP socket: a STUN request may come before the open.
void NetStunSockInit(NetPvdSock* s);
// Frees every query (no replies sent) and the queue; the socket is going away.
void NetStunSockFree(NetPvdSock* s);
// Ends every query of the socket, sending the pending replies (the transport was disabled).
void NetStunDropQueries(NetPvdSock* s);
// The waiter's look at a received datagram; 1 = taken (answered or passed to the transport).
int NetStunReceive(NetPvdSock* s, const NET_S_TCPUDP_ADDR* sender, const uint8_t* data, uint32_t length);
// The next outgoing STUN datagram of the socket; 0 when none waits.
int NetStunTxPop(NetPvdSock* s, NetStunDatagram* out);

// The activation of a socket with STUN inquiry (on its waiter): the transport starts the query with
// Nr and the keep-alive in seconds (-1: the defaults); the socket's step ends with its result. 0 or
// the post error.
int NetStunInquiryStart(NetPvdSock* s, int32_t nr, int32_t keepAlive);
// The waiter may not read for the user (no credit, path not active): takes the next datagram only
// when it is a STUN message and a query runs. 1 when one was taken, 0 when nothing waits, -1 when
// another datagram is next (it stays for the user).
int NetStunTakeWaiting(NetPvdSock* s, int fd);

// ---- provider thread ----
void NetStunBindRequest(NetPvdSock* s, KerMess* request);
void NetStunTransMessage(NetPvdTrans* t, KerMess* m);
void NetStunDnsResult(NetPvdSock* s, KerMess* m);
