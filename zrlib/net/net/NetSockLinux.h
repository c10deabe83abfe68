// The Linux socket kinds of the socket provider: TCP, UDP and raw IP sockets on non-blocking file
// descriptors served by the event waiters of NetSockPool.h. Readiness replaces completion: the
// receive and send slots loop until the system has no more (EAGAIN) or the data path has no more
// credit; EPOLLIN is watched only while the user gives credit, EPOLLOUT only while sends wait or a
// connect runs.
//
// Calls: the socket layer (NetPvdSock.h), the waiters, NetSockOs.h, NetSockEvents.h, the
// IP filter and the sockets of the C library.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "zrlib/net/net/NetPvdSock.h"

enum : uint32_t { NET_PVD_PING_ECHOES_KEPT = 64 };

// A flag of a socket that the waiter and a sending provider thread both touch. What they decide
// from it is decided under WatchLock or TxLock, which orders the accesses; the atomic keeps each
// access defined, relaxed, so a plain load or store on the read and send paths.
struct NetPvdSockFlag {
  std::atomic<int> Value;
  operator int() const { return Value.load(std::memory_order_relaxed); }
  NetPvdSockFlag& operator=(int v) {
    Value.store(v, std::memory_order_relaxed);
    return *this;
  }
  // Sets the flag; 1 when it was set already.
  int Set() { return Value.exchange(1, std::memory_order_relaxed); }
};

struct NetPvdSockLinux {
  NetPvdSock Base;
  NetPvdSockLink Link;
  int Fd;
  int Listening;
  NetPvdSockFlag RxWanted;   // the data path has credit: read while the socket has bytes
  NetPvdSockFlag TxBlocked;  // the last send met EAGAIN: wait for EPOLLOUT
  int AcceptWanted;          // the server may take connections now
  int EnablePosted;          // an enable has been posted (the provider thread's mark)
  // The close of the connection was seen (EPOLLRDHUP, EPOLLHUP, the end of the stream or a failed
  // send); whoever sets it reports the close and writes CloseError (the waiter, or a send under TxLock).
  NetPvdSockFlag CloseSeen;
  int CloseError;
  int32_t StampStatus;  // NET_E_PTP_STATUS of a time-stamping datagram socket
  int PhcIndex;         // the adapter clock of hardware stamps, -1 when none
  // The read loop stopped for lack of credit (or before the path was active): only then does a
  // credit notice (RX_READY) need to wake the waiter.
  std::atomic<int> RxStarved;
  uint32_t RxLargest;  // the largest datagram of the last receive batch (waiter only)
  // Held while sending and while the descriptor is closed: a send may run on the provider thread
  // right where the user's data arrives, when no other send runs.
  std::mutex TxLock;
  std::atomic<int64_t> TxDataAt;      // steady-clock time (ns) the user's last data came to send
  std::atomic<int64_t> TxBurstUntil;  // till then the data comes in a burst
  // Held while a stream's input is read and its events are reported, so that the waiter and a
  // provider thread that reads an accepted connection's first bytes never interleave (see Post).
  // Recursive: a kind's own receive slot runs under the waiter's hold of it.
  std::recursive_mutex RxLock;
  std::atomic<int> StartReads;  // an accepted connection's path is yet to become active (see Post)
  sockaddr_storage Dest;
  socklen_t DestLength;
  // An ICMP socket opened without the right to raw sockets: a ping socket, on which the system
  // picks the echo identifier and (IPv4) delivers no IP header. The last echoes sent give the
  // replies their own identifiers back; the waiter alone touches them.
  int PingSocket;
  struct PingEcho {
    NET_S_IP_ADDR Peer;
    uint16_t Sequence, Identifier;
  } PingSent[NET_PVD_PING_ECHOES_KEPT];
  uint32_t PingSentNext;
};

enum NetPvdSockKindId : int { NET_PVD_KIND_TCP = 0, NET_PVD_KIND_UDP = 1, NET_PVD_KIND_IP = 2 };

// The slot table of a kind (filled once).
const NetPvdSockOps* NetPvdSockLinuxOps(NetPvdSockKindId kind);
// Registers the three kinds of a provider thread with its worker pool.
void NetPvdSockLinuxKinds(NetPvdSockKind kinds[3], NetPvdSockPool* pool);
