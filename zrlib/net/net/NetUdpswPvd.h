// The UDP switch provider (transport type NET_UDP_SW): one server transport opens a single lower
// NET_UDP transport "<server>.LL" at the socket provider and splits what arrives on it by source
// address into child transports, one per peer; what the children send goes back out through the
// same lower transport, and the socket provider's acknowledgements are credited to the child that
// sent the bytes. Children keep their peer's path open with keep-alive packets, ask for their
// public address by STUN (a configured server or the peer itself) and ping their peer.
//
// The provider runs in the scheduled object "UdpSwPvd"; the thread "UdpSwPvd-NbThread" looks up the
// "Dns" service, and the provider's resource (so the transport type) exists only once it is found.
//
//   KER_T_HANDLE pvd = NetUdpSwPvdStart(rm, nullptr);  // on the resource manager's start-up path
//
// Calls: the stream framework (provider transports, endpoints), the socket provider's state
// (bind-address sets, local addresses), the switch's bookkeeping (NetUdpswCore.h), the kernel.
#pragma once

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/net/net/NetUdpswCore.h"

struct NetUdpSwPvdCounters {
  uint64_t Children;          // children made
  uint64_t DroppedOverLimit;  // datagrams of new sources beyond the child limit
  uint64_t DroppedByFilter;   // datagrams of new sources the IP filter refused
  uint64_t ChildrenTimedOut;  // children closed after IdleTimeoutMs without traffic
};

// Starts the provider; limits null takes the defaults (MaxChildren 1024, IdleTimeoutMs 300000).
// The handle of "UdpSwPvd", 0 when the kernel refused it.
KER_T_HANDLE NetUdpSwPvdStart(KER_T_HANDLE rm, const NetUdpSwLimits* limits);
// Totals over every server transport of the provider so far.
NetUdpSwPvdCounters NetUdpSwPvdCountersGet(KER_T_HANDLE provider);
