// The socket provider core and its "Sock" thread: the NET service (type 10). The thread finds the
// resource manager, the DNS service and the database through its client ports, registers the stream
// providers NET_IP, NET_UDP and NET_TCP (socket transports, NetPvdSock.h) once the first two are
// found and then turns READY, answers the NET interface queries and subscriptions from the provider
// state, refreshes the local addresses on change notices, and keeps the outbound proxy settings.
//
//   KerThreadDesc d;
//   NetPvdSockThreadDesc(&d);  // "Sock", kind 0
//   KerThreadCreate(&d);
//
// Calls: the kernel (ports, messages), the stream framework (registry, providers), the provider
// state and the socket transports with their Linux kinds.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/net/net/NetProxy.h"
#include "zrlib/net/net/NetPvdSock.h"
#include "zrlib/net/net/NetSockPool.h"

struct NetPvdCore;
struct NetStunServers;
struct NetIcmpPings;
// The platform's proxy look-up: 1 when it took the request over. It is asked for a type whose
// platform switch is set or that has no stored proxy.
typedef int (*NetPvdProxyLookup)(NetPvdCore* core, KerMess* request);

enum : uint32_t { NET_PVD_PROXY_TYPES = 4 };

struct NetPvdProxyEntry {
  int32_t Id;
  int32_t Port;
  int32_t PlatformLookup;
  char* Host;  // owned
};

struct NetPvdCore {
  StrmRegistry Registry;
  StrmProvider Ip, Udp, Tcp;
  NetPvdSockKind Kinds[3];  // TCP, UDP, raw IP
  NetPvdSockPool* Pool;
  NetPvdProxyLookup ProxyLookup;
  KER_T_HANDLE Db;
  KerList Subscribers;  // kept ITF_NOTIFY_REQ messages
  uint32_t PendingReloads;
  NetPvdProxyEntry Proxy[NET_PVD_PROXY_TYPES];
  NetSystemProxy SystemProxy;  // unused while "WinProxy" answers (ProxyThread)
  KER_T_HANDLE ProxyThread;    // "WinProxy", started by "Sock" when a system proxy may be set
  NetStunServers* Stun;  // the working STUN servers and the provider's own UDP endpoint
  NetIcmpPings* Icmp;    // the ICMP channels, one per own address
  KER_T_HANDLE Handle;   // the provider thread
  uint32_t PortsBound;  // bit per client port
  int Ready;
};

enum : int32_t { NET_PVD_PORT_RM = 0, NET_PVD_PORT_DNS = 1, NET_PVD_PORT_DB = 2 };

void NetPvdCoreInit(NetPvdCore* core, NetPvdSockPool* pool, NetPvdProxyLookup lookup);
int NetPvdCoreHandler(NetPvdCore* core, KerMess* m);
void NetPvdCoreFree(NetPvdCore* core);

// Whether a local address counts for the interface list: IPv4 of an interface that is neither
// ANY nor LOOPBACK and whose text names none of the virtual or tunnel adapters of the deny list.
int NetPvdAddrApplicable(const char* interfaceText, int32_t interfaceType, const NET_S_IP_ADDR* address);

// The "Sock" thread (kind 0): its context holds the core and the waiter pool "Sock.<n>".
void NetPvdSockThreadDesc(KerThreadDesc* desc);
