// Network state for benchmarks that run on loopback only: the collector reports the loopback
// interface with 127.0.0.1/8 as an applicable local address, and there are no routes.
// Calls: the NET provider state.
#pragma once

#include "zrlib/net/net_addr.h"
#include "zrlib/net/net_pvd_state.h"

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
