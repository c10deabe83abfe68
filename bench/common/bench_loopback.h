// Network state for benchmarks that run on loopback only: the collector reports the loopback
// interface with 127.0.0.1/8 as an applicable local address, and there are no routes; and a free
// TCP port on 127.0.0.1.
// Calls: the NET provider state, sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/NetPvdState.h"

inline void BenchCollectLoopback(NetPvdState* s, void*) {
  NetPvdItf* itf = NetPvdItfObtain(s, 1, "sys-lo", "lo");
  NET_S_IP_ADDR ip{};
  NetAddrFromText(&ip, "127.0.0.1", -1);
  NetPvdLocalAddr* entry = NetPvdLocalAddrObtain(s, itf, &ip);
  entry->Applicable = 1;
  entry->PrefixLength = 8;
  NetPvdLocalAddrRelease(s, entry);
  NetPvdItfRelease(s, itf);
}

inline void BenchCollectNoRoutes(NetPvdState*, void*) {}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int BenchFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}
