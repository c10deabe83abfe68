// The network provider state: the one process-wide record of the network providers, the context
// block of a kernel module that the start-up init hook registers (NetPvdStateModuleDesc) and every
// thread reaches with NetPvdStateGet(). It holds
//   - the registries of interfaces, their local addresses and the IP routes, refreshed by a
//     mark-and-sweep pass over what the platform collectors report (NetPvdCollectors: an interface
//     that a platform layer fills; tests hand in a fake);
//   - the application bind reservations (one port, protocol and IP version per interface or for
//     all interfaces), so a second application cannot take a local port;
//   - the IP filter tables (NetIpf.h).
// Beside it, the bind-address set: a small snapshot of routes and local addresses that a socket
// transport keeps for its configured bind addresses, and the source-address choice made on it.
//
// Locking: Lock guards the four registry trees, the interface address lists, the generations, the
// last bind id and every reference count; it is held for single steps only and never across a call
// to a collector. Entries are reference counted: an entry returned by an Obtain, Find or Next call
// carries one reference that the caller gives back with the matching Release, so a holder may keep
// an entry beyond the refresh that removed it from the registry. The IP filter has its own
// reader/writer lock. A bind-address set has no lock: its owner uses it from one thread.
//
// Calls: zrlib/core/kernel (modules, containers, KerLogText), NetAddr.h, NetIpf.h.
#pragma once

#include <cstdint>
#include <mutex>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/net/NetIpf.h"

struct NetPvdState;

enum : int32_t { NET_PVD_METRIC_UNSET = 2147483647 };

struct NetPvdItf {
  KerAvlNode registryNode;
  KerList addresses;  // NetPvdLocalAddr, with its count
  int32_t InterfaceIndex;
  int32_t RefCount;
  uint32_t Generation;
  int32_t Type;  // NET_E_ITF_TYPE
  char Name[256];
  char SystemId[256];
  uint8_t Mac[NET_MAC_SIZE];
  int32_t Dhcp;
  int32_t Ipv4Metric;
  int32_t Ipv6Metric;
};

struct NetPvdLocalAddrKey {
  uint32_t InterfaceIndex;
  NET_S_IP_ADDR Addr;
};

struct NetPvdLocalAddr {
  NetPvdItf* Itf;  // holds one reference to it
  KerAvlNode registryNode;
  KerListNode itfNode;
  NetPvdLocalAddrKey Key;
  int32_t RefCount;
  uint32_t Generation;
  int32_t Applicable;
  NET_S_IP_ADDR Gateway;
  int32_t PrefixLength;
};

struct NetPvdRouteKey {
  NET_S_IP_ADDR Prefix;
  uint32_t PrefixLength;
  uint32_t InterfaceIndex;
  uint32_t Metric;
};

struct NetPvdRoute {
  NetPvdRouteKey Key;
  KerAvlNode registryNode;
  int32_t RefCount;
  uint32_t Generation;
};

struct NetPvdAppBindKey {
  int32_t InterfaceIndex;  // -1: all interfaces
  int32_t Version;
  int32_t Protocol;
  int32_t Port;
};

struct NetPvdAppBind {
  NetPvdAppBindKey Key;
  int32_t Id;
  KerAvlNode byKey;
  KerAvlNode byId;
};

// The platform collectors. Interfaces calls NetPvdItfObtain for each adapter, fills type, MAC,
// DHCP and metrics, calls NetPvdLocalAddrObtain for each unicast address and fills applicable,
// gateway and prefix length, releasing what it obtained. Routes calls NetPvdItfAddMetric and
// NetPvdRouteObtain for each route of an existing interface. Both run without the state lock.
// NotifyStart (may be null) starts the platform's change notices for the calling thread (the
// socket provider): they arrive as NET ITF_IP_*_CHANGE_IND; it returns the exit sync that ends them.
struct NetPvdCollectors {
  void (*Interfaces)(NetPvdState* state, void* arg);
  void (*Routes)(NetPvdState* state, void* arg);
  void* Arg;
  KER_T_HANDLE (*NotifyStart)(void* arg);
};

struct NetPvdState {
  std::mutex Lock;           // guards the members down to RouteGeneration and every RefCount
  KerAvlTree Interfaces;     // NetPvdItf by interface index
  KerAvlTree LocalAddrs;     // NetPvdLocalAddr by {interface index, address}
  KerAvlTree AppBindsByKey;  // NetPvdAppBind by key
  KerAvlTree AppBindsById;   // NetPvdAppBind by id
  uint32_t AddrGeneration;
  int32_t LastAppBindId;
  KerAvlTree Routes;  // NetPvdRoute in route order
  uint32_t RouteGeneration;

  NetIpf Ipf;                   // the IP filter tables, under their own lock
  int32_t PlatformStartResult;  // 0: the platform socket layer started
  NetPvdCollectors Collectors;
};

// ---- the state and its kernel module ----
// Collectors the module uses from its next start (null: none, the registries stay empty).
void NetPvdSetCollectors(const NetPvdCollectors* collectors);
void NetPvdStateModuleDesc(KerModuleDesc* desc);
NetPvdState* NetPvdStateGet();  // null while the module is not started
// A state outside the kernel module (benchmarks and tools): init runs one refresh of each kind.
void NetPvdStateInit(NetPvdState* state, const NetPvdCollectors* collectors);
void NetPvdStateFree(NetPvdState* state);

// ---- registries ----
NetPvdItf* NetPvdItfObtain(NetPvdState* s, int32_t interfaceIndex, const char* systemId, const char* name);
NetPvdItf* NetPvdItfFind(NetPvdState* s, int32_t interfaceIndex);
NetPvdItf* NetPvdItfNext(NetPvdState* s, NetPvdItf* itf);
void NetPvdItfRelease(NetPvdState* s, NetPvdItf* itf);
// Adds the interface metric of the version to *metric (saturating); 0 when the interface is absent.
int NetPvdItfAddMetric(NetPvdState* s, int32_t interfaceIndex, uint32_t version, uint32_t* metric);

NetPvdLocalAddr* NetPvdLocalAddrObtain(NetPvdState* s, NetPvdItf* itf, const NET_S_IP_ADDR* addr);
NetPvdLocalAddr* NetPvdLocalAddrFind(NetPvdState* s, const NET_S_IP_ADDR* addr);
NetPvdLocalAddr* NetPvdLocalAddrNext(NetPvdState* s, NetPvdLocalAddr* entry);
void NetPvdLocalAddrRelease(NetPvdState* s, NetPvdLocalAddr* entry);

NetPvdRoute* NetPvdRouteObtain(NetPvdState* s, const NET_S_IP_ADDR* prefix, uint32_t prefixLength,
                               uint32_t metric, uint32_t interfaceIndex);
NetPvdRoute* NetPvdRouteNext(NetPvdState* s, NetPvdRoute* route);
// The next route of the version on the interface (-1: any), after route (null: from the first).
NetPvdRoute* NetPvdRouteNextOf(NetPvdState* s, uint32_t version, int32_t interfaceIndex, NetPvdRoute* route);
void NetPvdRouteRelease(NetPvdState* s, NetPvdRoute* route);

// A new id (> 0; after 2147483647 the ids start again at 1); -1 when the key is registered.
int32_t NetPvdAppBindRegister(NetPvdState* s, const NetPvdAppBindKey* key);
void NetPvdAppBindUnregister(NetPvdState* s, int32_t id);

void NetPvdAddrRefresh(NetPvdState* s);
void NetPvdRoutesRefresh(NetPvdState* s);

// The first port from *port to *port + 100 (at most 65535) that a TCP socket can bind on the IPv4
// and the IPv6 any address; 1 and *port set, or 0 (also for a negative port).
int NetPvdFindFreeTcpPort(int32_t* port);

// ---- bind-address sets ----
struct NetPvdBindAddrSet {
  KerAvlTree Routes;     // copies of route keys, in route order
  KerAvlTree Addresses;  // {interface index, address} with the index of the bind address
};
void NetPvdBindAddrSetInit(NetPvdBindAddrSet* set);
void NetPvdBindAddrSetClear(NetPvdBindAddrSet* set);
void NetPvdBindAddrCollect(NetPvdState* s, NetPvdBindAddrSet* set, int32_t index, const NET_S_IP_ADDR* bind);
// Collects the bind address of each network configuration (IP, UDP, TCP) in the request's
// configuration container, with index 0, 1, 2 ... in order; the number of configurations.
int32_t NetPvdBindAddrCollectConfig(NetPvdState* s, NetPvdBindAddrSet* set, KerMess* request);
// 1 with source (and *index when given) filled; 0 with source->Version 0 when no route fits.
int NetPvdBindAddrChooseSource(const NetPvdBindAddrSet* set, const NET_S_IP_ADDR* destination,
                               NET_S_IP_ADDR* source, int32_t* index);
