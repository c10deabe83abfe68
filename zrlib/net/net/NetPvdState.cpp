// The network provider state: registries, refreshes, application binds, bind-address sets and the
// kernel module.
#include "zrlib/net/net/NetPvdState.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "zrlib/bus/strm/StrmTypes.h"

namespace {

using Guard = std::lock_guard<std::mutex>;

// Both arguments widen to int64_t, so signed and unsigned 32-bit keys keep their own order: an
// interface index of -1 sorts before 0, while an unsigned 4294967295 sorts last.
int Cmp(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- tree keys and orders (compared with < and >, never by a difference that can overflow) ----

const void* ItfKey(const void* item) {
  return &static_cast<const NetPvdItf*>(item)->InterfaceIndex;
}
// Works on a bare int32_t key, which is why the tree of bind ids shares it.
int ItfCompare(const void* a, const void* b) {
  return Cmp(*static_cast<const int32_t*>(a), *static_cast<const int32_t*>(b));
}

const void* LocalAddrKey(const void* item) {
  return &static_cast<const NetPvdLocalAddr*>(item)->Key;
}
// The interface index decides first, so the addresses of one interface are neighbours in the tree;
// NetPvdBindAddrChooseSource depends on reading them as one run.
int LocalAddrCompare(const void* a, const void* b) {
  auto* x = static_cast<const NetPvdLocalAddrKey*>(a);
  auto* y = static_cast<const NetPvdLocalAddrKey*>(b);
  if (int r = Cmp(x->InterfaceIndex, y->InterfaceIndex)) return r;
  return NetAddrCompare(&x->Addr, &y->Addr);
}

const void* RouteKeyOf(const void* item) {
  return &static_cast<const NetPvdRoute*>(item)->Key;
}
// Version ascending, prefix length DESCENDING (longest first), prefix, metric, interface index.
int RouteCompare(const void* a, const void* b) {
  auto* x = static_cast<const NetPvdRouteKey*>(a);
  auto* y = static_cast<const NetPvdRouteKey*>(b);
  if (int r = Cmp(x->Prefix.Version, y->Prefix.Version)) return r;
  // The operands are swapped to reverse the order: length 24 comes before 16, and 0, the default
  // route, comes last. A forward walk therefore meets the most specific match first.
  if (int r = Cmp(y->PrefixLength, x->PrefixLength)) return r;
  if (int r = NetAddrCompare(&x->Prefix, &y->Prefix)) return r;
  // The metric ranks before the interface index, so a search for one interface's route with
  // unknown metric has to start at metric 0 and walk, as NetPvdRouteObtain and HoldsRoute do.
  if (int r = Cmp(x->Metric, y->Metric)) return r;
  return Cmp(x->InterfaceIndex, y->InterfaceIndex);
}

const void* AppBindKeyOf(const void* item) {
  return &static_cast<const NetPvdAppBind*>(item)->Key;
}
int AppBindKeyCompare(const void* a, const void* b) {
  auto* x = static_cast<const NetPvdAppBindKey*>(a);
  auto* y = static_cast<const NetPvdAppBindKey*>(b);
  if (int r = Cmp(x->InterfaceIndex, y->InterfaceIndex)) return r;
  if (int r = Cmp(x->Version, y->Version)) return r;
  if (int r = Cmp(x->Protocol, y->Protocol)) return r;
  return Cmp(x->Port, y->Port);
}
const void* AppBindIdOf(const void* item) {
  return &static_cast<const NetPvdAppBind*>(item)->Id;
}

// Entries of a bind-address set.
struct BindRoute {
  // A copy of the key and no reference to the registry's route, so the set outlives any refresh.
  NetPvdRouteKey Key;
  KerAvlNode node;
};
struct BindAddr {
  NetPvdLocalAddrKey Key;
  // The number of the configured bind address that supplied this entry last.
  int32_t Index;
  KerAvlNode node;
};
const void* BindRouteKey(const void* item) {
  return &static_cast<const BindRoute*>(item)->Key;
}
const void* BindAddrKey(const void* item) {
  return &static_cast<const BindAddr*>(item)->Key;
}

// out needs room for 256 bytes: at most 255 are copied and the terminator follows. A null input
// gives an empty text, and longer input is cut.
void CopyText(char* out, const char* in) {
  size_t n = in ? strnlen(in, 255) : 0;
  memcpy(out, in ? in : "", n);
  out[n] = 0;
}

// ---- releases under the lock ----

void ItfReleaseLocked(NetPvdItf* itf) {
  // The caller holds the state lock, here and in the two releases below; the count is a plain
  // integer that only the lock protects.
  if (--itf->RefCount > 0) return;
  // If Sweep dropped the entry earlier, its node has already left the tree, so this call relies on
  // KerAvlRemove accepting an unlinked node.
  KerAvlRemove(&itf->registryNode);
  delete itf;
}

void LocalAddrReleaseLocked(NetPvdLocalAddr* entry) {
  if (--entry->RefCount > 0) return;
  KerAvlRemove(&entry->registryNode);
  // The list head lives inside the interface, so the unlinking has to come before the interface's
  // reference is given back.
  KerListRemove(&entry->itfNode);
  // Saved before the delete, because the entry's reference may be the last one that keeps the
  // interface alive.
  NetPvdItf* itf = entry->Itf;
  delete entry;
  ItfReleaseLocked(itf);
}

void RouteReleaseLocked(NetPvdRoute* route) {
  if (--route->RefCount > 0) return;
  KerAvlRemove(&route->registryNode);
  delete route;
}

// Removes from the registry every entry the current refresh did not mark, dropping the registry's
// reference; holders of other references keep the entry until they release it.
template <class T, class Release>
void Sweep(KerAvlTree* tree, uint32_t generation, Release release) {
  // Runs under the state lock. With generation 5, an entry marked 5 stays and one still marked 4
  // goes.
  KerAvlNode* node = KerAvlFirst(tree);
  while (node) {
    // Fetched first, since the release below may delete the entry together with its node.
    KerAvlNode* next = KerAvlNext(node);
    auto* entry = static_cast<T*>(node->item);
    if (entry->Generation != generation) {
      KerAvlRemove(node);
      release(entry);
    }
    node = next;
  }
}

// The reference has to be taken under the same lock as the lookup; otherwise a release on another
// thread could delete the entry in between.
template <class T>
T* WithRef(KerAvlNode* node) {
  if (!node) return nullptr;
  auto* entry = static_cast<T*>(node->item);
  ++entry->RefCount;
  return entry;
}

// ---- the module ----

std::atomic<NetPvdState*> g_state{nullptr};
NetPvdCollectors g_collectors{};
std::mutex g_collectorsLock;

}  // namespace

// ---- state ----

void NetPvdSetCollectors(const NetPvdCollectors* collectors) {
  Guard guard(g_collectorsLock);
  // A running state keeps the copy it took at its start, so a change here reaches only a module
  // started later.
  g_collectors = collectors ? *collectors : NetPvdCollectors{};
}

// The trees and the filter tables have to be ready before the two refreshes at the end, because
// the collectors fill the registries through the Obtain calls.
void NetPvdStateInit(NetPvdState* s, const NetPvdCollectors* collectors) {
  KerAvlInit(&s->Interfaces, ItfKey, ItfCompare, 1);
  KerAvlInit(&s->LocalAddrs, LocalAddrKey, LocalAddrCompare, 1);
  KerAvlInit(&s->AppBindsByKey, AppBindKeyOf, AppBindKeyCompare, 1);
  // Ids and interface indexes are both int32_t, so one comparison serves both trees.
  KerAvlInit(&s->AppBindsById, AppBindIdOf, ItfCompare, 1);
  KerAvlInit(&s->Routes, RouteKeyOf, RouteCompare, 1);
  s->AddrGeneration = 0;
  s->LastAppBindId = 0;
  s->RouteGeneration = 0;
  NetIpfInit(&s->Ipf);
  s->PlatformStartResult = 0;  // the Linux socket layer needs no start
  s->Collectors = collectors ? *collectors : NetPvdCollectors{};
  // Interfaces come before routes: a route collector looks up interface metrics with
  // NetPvdItfAddMetric, which returns 0 for an interface not yet registered.
  NetPvdAddrRefresh(s);
  NetPvdRoutesRefresh(s);
}

// Entries are deleted whatever their reference count, so every holder has to be finished with them
// before this call.
void NetPvdStateFree(NetPvdState* s) {
  NetIpfClear(s);
  Guard guard(s->Lock);
  // Each bind sits in both trees. This pass only empties the first one and the next pass deletes
  // the items; deleting in both would free every bind twice.
  KerAvlClear(&s->AppBindsById, nullptr);
  KerAvlClear(&s->AppBindsByKey, [](void* item) { delete static_cast<NetPvdAppBind*>(item); });
  KerAvlClear(&s->Routes, [](void* item) { delete static_cast<NetPvdRoute*>(item); });
  // Addresses first: each one unlinks itself from its interface's list.
  KerAvlClear(&s->LocalAddrs, [](void* item) {
    auto* entry = static_cast<NetPvdLocalAddr*>(item);
    KerListRemove(&entry->itfNode);
    delete entry;
  });
  KerAvlClear(&s->Interfaces, [](void* item) { delete static_cast<NetPvdItf*>(item); });
}

void NetPvdStateModuleDesc(KerModuleDesc* desc) {
  KerModuleDescInit(desc);
  desc->Size = []() -> uint32_t { return sizeof(NetPvdState); };
  desc->Init = [](void* context, void*) {
    // The kernel supplies the memory, sized by the Size callback, so the state is built in place
    // and Free later runs the destructor without a delete.
    auto* s = new (context) NetPvdState();
    NetPvdCollectors collectors;
    {
      // The collectors are copied out so that they run without this lock; a collector calling
      // NetPvdSetCollectors would otherwise block on it.
      Guard guard(g_collectorsLock);
      collectors = g_collectors;
    }
    KerLogText(0, "IP filter not loaded: every verdict is ACCEPT until the incoming chain arrives\n");
    NetPvdStateInit(s, &collectors);
    // Published only once both refreshes are done, so other threads never see a half-built state.
    // During the refreshes NetPvdStateGet still returns null, and collectors must use the state
    // passed to them.
    g_state.store(s);
  };
  // The tables are freed once every kernel thread has ended, so that no verdict runs on them.
  desc->Free = [](void* context) {
    auto* s = static_cast<NetPvdState*>(context);
    // Withdrawn before the tables go, so a later NetPvdStateGet returns null and not a pointer to
    // freed tables.
    g_state.store(nullptr);
    NetPvdStateFree(s);
    s->~NetPvdState();
  };
}

NetPvdState* NetPvdStateGet() {
  return g_state.load();
}

// ---- interfaces ----

NetPvdItf* NetPvdItfObtain(NetPvdState* s, int32_t interfaceIndex, const char* systemId, const char* name) {
  Guard guard(s->Lock);
  auto* itf = static_cast<NetPvdItf*>(KerAvlFind(&s->Interfaces, &interfaceIndex));
  if (itf) {
    // A known interface keeps the texts it was created with; systemId and name count only for a
    // new entry.
    ++itf->RefCount;
  } else {
    itf = new NetPvdItf();
    KerAvlNodeInit(&itf->registryNode, itf);
    KerListInit(&itf->addresses);
    itf->InterfaceIndex = interfaceIndex;
    itf->RefCount = 2;  // the registry's and the caller's
    itf->Ipv4Metric = NET_PVD_METRIC_UNSET;
    itf->Ipv6Metric = NET_PVD_METRIC_UNSET;
    CopyText(itf->SystemId, systemId);
    CopyText(itf->Name, name);
    KerAvlInsert(&s->Interfaces, &itf->registryNode);
  }
  // The mark that saves the entry from the next sweep. It is set for found and new entries alike,
  // so reporting an interface again is enough to keep it.
  itf->Generation = s->AddrGeneration;
  return itf;
}

NetPvdItf* NetPvdItfFind(NetPvdState* s, int32_t interfaceIndex) {
  Guard guard(s->Lock);
  return WithRef<NetPvdItf>(KerAvlFindNode(&s->Interfaces, &interfaceIndex));
}

// Takes over the caller's reference to itf and returns the next entry with its own. A walk that
// runs to null leaves nothing to release, while one that stops early must release the entry it
// holds.
NetPvdItf* NetPvdItfNext(NetPvdState* s, NetPvdItf* itf) {
  Guard guard(s->Lock);
  KerAvlNode* next = nullptr;
  if (!itf)
    next = KerAvlFirst(&s->Interfaces);
  else if (itf->registryNode.tree)
    next = KerAvlNext(&itf->registryNode);
  else  // removed by a refresh meanwhile: go on from its key
    for (next = KerAvlLowerBound(&s->Interfaces, &itf->InterfaceIndex);
         next && static_cast<NetPvdItf*>(next->item)->InterfaceIndex == itf->InterfaceIndex;)
      next = KerAvlNext(next);
  // Chosen before itf is released, because the release may delete itf and the node the walk goes
  // on from.
  NetPvdItf* result = WithRef<NetPvdItf>(next);
  if (itf) ItfReleaseLocked(itf);
  return result;
}

void NetPvdItfRelease(NetPvdState* s, NetPvdItf* itf) {
  if (!itf) return;
  Guard guard(s->Lock);
  ItfReleaseLocked(itf);
}

int NetPvdItfAddMetric(NetPvdState* s, int32_t interfaceIndex, uint32_t version, uint32_t* metric) {
  Guard guard(s->Lock);
  auto* itf = static_cast<NetPvdItf*>(KerAvlFind(&s->Interfaces, &interfaceIndex));
  if (!itf) return 0;
  int32_t add = version == NET_E_IP_VERSION_VERSION_4   ? itf->Ipv4Metric
                : version == NET_E_IP_VERSION_VERSION_6 ? itf->Ipv6Metric
                                                        : 0;
  // Added in 64 bits so the sum cannot wrap: 4294967000 plus 1000 gives 4294968000, which is cut
  // to 4294967295. A negative interface metric counts as 0.
  uint64_t sum = uint64_t(*metric) + uint64_t(add > 0 ? add : 0);
  *metric = sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
  return 1;
}

// ---- local addresses ----

NetPvdLocalAddr* NetPvdLocalAddrObtain(NetPvdState* s, NetPvdItf* itf, const NET_S_IP_ADDR* addr) {
  NetPvdLocalAddrKey key{uint32_t(itf->InterfaceIndex), *addr};
  Guard guard(s->Lock);
  auto* entry = static_cast<NetPvdLocalAddr*>(KerAvlFind(&s->LocalAddrs, &key));
  if (entry) {
    ++entry->RefCount;
  } else {
    entry = new NetPvdLocalAddr();
    entry->Itf = itf;
    // The entry keeps its interface alive on its own; LocalAddrReleaseLocked gives this reference
    // back.
    ++itf->RefCount;
    KerAvlNodeInit(&entry->registryNode, entry);
    KerListNodeInit(&entry->itfNode, entry);
    entry->Key = key;
    // One reference for the registry, which Sweep drops, and one for the caller.
    entry->RefCount = 2;
    KerAvlInsert(&s->LocalAddrs, &entry->registryNode);
    KerListPushBack(&itf->addresses, &entry->itfNode);
  }
  entry->Generation = s->AddrGeneration;
  return entry;
}

NetPvdLocalAddr* NetPvdLocalAddrFind(NetPvdState* s, const NET_S_IP_ADDR* addr) {
  Guard guard(s->Lock);
  // The tree is ordered by interface first, so an address alone cannot be searched for and the
  // whole tree is read. If two interfaces carry the address, the lower index wins.
  for (KerAvlNode* n = KerAvlFirst(&s->LocalAddrs); n; n = KerAvlNext(n))
    if (NetAddrCompare(&static_cast<NetPvdLocalAddr*>(n->item)->Key.Addr, addr) == 0)
      return WithRef<NetPvdLocalAddr>(n);
  return nullptr;
}

NetPvdLocalAddr* NetPvdLocalAddrNext(NetPvdState* s, NetPvdLocalAddr* entry) {
  Guard guard(s->Lock);
  KerAvlNode* next = nullptr;
  if (!entry) {
    next = KerAvlFirst(&s->LocalAddrs);
  } else if (entry->registryNode.tree) {
    // Still registered, so its node leads straight to the successor. An entry swept meanwhile has
    // no tree, and the walk resumes from its key, stepping over an equal key that was registered
    // anew.
    next = KerAvlNext(&entry->registryNode);
  } else {
    next = KerAvlLowerBound(&s->LocalAddrs, &entry->Key);
    if (next && LocalAddrCompare(&static_cast<NetPvdLocalAddr*>(next->item)->Key, &entry->Key) == 0)
      next = KerAvlNext(next);
  }
  NetPvdLocalAddr* result = WithRef<NetPvdLocalAddr>(next);
  // This may delete the entry and its interface too, so the caller must not use the old pointer
  // after the call.
  if (entry) LocalAddrReleaseLocked(entry);
  return result;
}

void NetPvdLocalAddrRelease(NetPvdState* s, NetPvdLocalAddr* entry) {
  if (!entry) return;
  Guard guard(s->Lock);
  LocalAddrReleaseLocked(entry);
}

// ---- routes ----

NetPvdRoute* NetPvdRouteObtain(NetPvdState* s, const NET_S_IP_ADDR* prefix, uint32_t prefixLength,
                               uint32_t metric, uint32_t interfaceIndex) {
  // The last field is the metric, 0 here, so the lower bound lies at or before the wanted route
  // whatever its metric.
  NetPvdRouteKey key{*prefix, prefixLength, interfaceIndex, 0};
  Guard guard(s->Lock);
  // The same route whatever its metric: start at metric 0 and look along the equal prefixes.
  NetPvdRoute* route = nullptr;
  for (KerAvlNode* n = KerAvlLowerBound(&s->Routes, &key); n; n = KerAvlNext(n)) {
    auto* r = static_cast<NetPvdRoute*>(n->item);
    if (r->Key.Prefix.Version != prefix->Version || r->Key.PrefixLength != prefixLength ||
        NetAddrCompare(&r->Key.Prefix, prefix) != 0)
      break;
    if (r->Key.InterfaceIndex == interfaceIndex) {
      route = r;
      break;
    }
  }
  if (route) {
    // The stored metric stays: it is part of the tree key, and changing it in place would break
    // the order.
    ++route->RefCount;
  } else {
    route = new NetPvdRoute();
    route->Key = key;
    route->Key.Metric = metric;
    KerAvlNodeInit(&route->registryNode, route);
    route->RefCount = 2;
    KerAvlInsert(&s->Routes, &route->registryNode);
  }
  route->Generation = s->RouteGeneration;
  return route;
}

NetPvdRoute* NetPvdRouteNext(NetPvdState* s, NetPvdRoute* route) {
  Guard guard(s->Lock);
  KerAvlNode* next = nullptr;
  if (!route) {
    next = KerAvlFirst(&s->Routes);
  } else if (route->registryNode.tree) {
    next = KerAvlNext(&route->registryNode);
  } else {
    next = KerAvlLowerBound(&s->Routes, &route->Key);
    if (next && RouteCompare(&static_cast<NetPvdRoute*>(next->item)->Key, &route->Key) == 0)
      next = KerAvlNext(next);
  }
  NetPvdRoute* result = WithRef<NetPvdRoute>(next);
  if (route) RouteReleaseLocked(route);
  return result;
}

// Like the other Next calls it consumes the reference to route. Pass the same version and
// interface on each step.
NetPvdRoute* NetPvdRouteNextOf(NetPvdState* s, uint32_t version, int32_t interfaceIndex, NetPvdRoute* route) {
  Guard guard(s->Lock);
  KerAvlNode* n = nullptr;
  if (route && route->registryNode.tree) {
    n = KerAvlNext(&route->registryNode);
  } else if (route) {
    n = KerAvlLowerBound(&s->Routes, &route->Key);
    if (n && RouteCompare(&static_cast<NetPvdRoute*>(n->item)->Key, &route->Key) == 0) n = KerAvlNext(n);
  } else {
    // A length above any real one sorts before every route of the version, because lengths run
    // downwards.
    NetPvdRouteKey first{};
    first.Prefix.Version = version;
    first.PrefixLength = UINT32_MAX;  // the longest prefixes come first
    n = KerAvlLowerBound(&s->Routes, &first);
  }
  for (; n; n = KerAvlNext(n)) {
    auto* r = static_cast<NetPvdRoute*>(n->item);
    // Routes are grouped by version, so the first foreign one ends the walk.
    if (r->Key.Prefix.Version != version) {
      n = nullptr;
      break;
    }
    if (interfaceIndex == -1 || r->Key.InterfaceIndex == uint32_t(interfaceIndex)) break;
  }
  NetPvdRoute* result = WithRef<NetPvdRoute>(n);
  if (route) RouteReleaseLocked(route);
  return result;
}

void NetPvdRouteRelease(NetPvdState* s, NetPvdRoute* route) {
  if (!route) return;
  Guard guard(s->Lock);
  RouteReleaseLocked(route);
}

// ---- application binds ----

int32_t NetPvdAppBindRegister(NetPvdState* s, const NetPvdAppBindKey* key) {
  Guard guard(s->Lock);
  // Refuses only a key equal in all four fields.
  if (KerAvlFind(&s->AppBindsByKey, key)) return -1;
  auto* bind = new NetPvdAppBind();
  bind->Key = *key;
  // Ids stay positive: after 2147483647 they start again at 1, skipping ids still in use.
  do {
    // The counter moves on even after an unregister: if 1 and 2 were given out and 2 is removed,
    // the next id is 3. An old id is thus not reused before the numbers wrap.
    s->LastAppBindId = s->LastAppBindId == INT32_MAX ? 1 : s->LastAppBindId + 1;
  } while (KerAvlFind(&s->AppBindsById, &s->LastAppBindId));
  bind->Id = s->LastAppBindId;
  KerAvlNodeInit(&bind->byKey, bind);
  KerAvlNodeInit(&bind->byId, bind);
  // Both inserts happen under one lock, so no thread finds the bind by key but not by id.
  KerAvlInsert(&s->AppBindsByKey, &bind->byKey);
  KerAvlInsert(&s->AppBindsById, &bind->byId);
  return bind->Id;
}

void NetPvdAppBindUnregister(NetPvdState* s, int32_t id) {
  Guard guard(s->Lock);
  auto* bind = static_cast<NetPvdAppBind*>(KerAvlFind(&s->AppBindsById, &id));
  // Unknown ids are ignored, including the -1 of a failed registration, since real ids are
  // positive.
  if (!bind) return;
  KerAvlRemove(&bind->byId);
  KerAvlRemove(&bind->byKey);
  delete bind;
}

// ---- refreshes ----

void NetPvdAddrRefresh(NetPvdState* s) {
  {
    Guard guard(s->Lock);
    // Raising the generation makes every existing entry unmarked at once. Refreshes of one kind
    // must not overlap: a second raise during collection would make the first sweep remove entries
    // the second has yet to report.
    ++s->AddrGeneration;
  }
  // Called without the lock, because the collector's Obtain calls take it and std::mutex cannot be
  // locked twice by one thread. With no collector nothing is marked, and the sweep empties the
  // registry.
  if (s->Collectors.Interfaces) s->Collectors.Interfaces(s, s->Collectors.Arg);
  Guard guard(s->Lock);
  // For a vanished interface with one address and no outside holders, the count goes from 2 to 1
  // here and to 0 in the next sweep, which deletes it.
  Sweep<NetPvdLocalAddr>(&s->LocalAddrs, s->AddrGeneration, LocalAddrReleaseLocked);
  Sweep<NetPvdItf>(&s->Interfaces, s->AddrGeneration, ItfReleaseLocked);
}

void NetPvdRoutesRefresh(NetPvdState* s) {
  {
    Guard guard(s->Lock);
    ++s->RouteGeneration;
  }
  // Reported routes build on the interface metrics already registered, so refresh the addresses
  // first when both have changed.
  if (s->Collectors.Routes) s->Collectors.Routes(s, s->Collectors.Arg);
  Guard guard(s->Lock);
  Sweep<NetPvdRoute>(&s->Routes, s->RouteGeneration, RouteReleaseLocked);
}

// ---- free TCP port ----

namespace {

// Whether a TCP socket of the family binds to the any address on port. A family the machine does
// not have does not stand in the way.
bool BindsOnAny(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Any other failure, such as running out of descriptors, counts as not bindable.
  if (fd < 0) return errno == EAFNOSUPPORT;
  // Zero-filled, which is the any address in both families, so only family and port need setting.
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof *in;
  } else {
    int only = 1;
    // Limits the probe to IPv6; a dual-stack socket would claim the IPv4 port as well and mix the
    // two answers.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof *in6;
  }
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  // The port is not kept, so the result describes the moment of the probe and the caller's own
  // bind can still fail.
  close(fd);
  return ok;
}

}  // namespace

int NetPvdFindFreeTcpPort(int32_t* port) {
  if (*port < 0) return 0;
  // Compared before adding, so a huge port cannot overflow: 8000 gives 8100, 65500 gives 65535. A
  // start above 65535 leaves the loop empty and returns 0 with *port unchanged.
  int32_t last = *port > 65535 - 100 ? 65535 : *port + 100;
  // The counter is wider than a port on purpose; a 16-bit one would wrap from 65535 to 0 and never
  // end the loop.
  for (int32_t p = *port; p <= last; ++p)
    if (BindsOnAny(AF_INET, uint16_t(p)) && BindsOnAny(AF_INET6, uint16_t(p))) {
      *port = p;
      return 1;
    }
  return 0;
}

// ---- bind-address sets ----

void NetPvdBindAddrSetInit(NetPvdBindAddrSet* set) {
  KerAvlInit(&set->Routes, BindRouteKey, RouteCompare, 1);
  KerAvlInit(&set->Addresses, BindAddrKey, LocalAddrCompare, 1);
}

void NetPvdBindAddrSetClear(NetPvdBindAddrSet* set) {
  KerAvlClear(&set->Routes, [](void* item) { delete static_cast<BindRoute*>(item); });
  KerAvlClear(&set->Addresses, [](void* item) { delete static_cast<BindAddr*>(item); });
}

namespace {

void SetAddress(NetPvdBindAddrSet* set, const NetPvdLocalAddrKey& key, int32_t index) {
  auto* entry = static_cast<BindAddr*>(KerAvlFind(&set->Addresses, &key));
  if (!entry) {
    entry = new BindAddr();
    entry->Key = key;
    KerAvlNodeInit(&entry->node, entry);
    KerAvlInsert(&set->Addresses, &entry->node);
  }
  // The last bind address wins: if the any address has index 0 and a specific one index 1, that
  // specific address ends with 1 and the others keep 0.
  entry->Index = index;
}

bool HoldsRoute(const NetPvdBindAddrSet* set, const NetPvdRouteKey& key) {
  NetPvdRouteKey from = key;
  // Metric and interface are zeroed to start ahead of all routes with this prefix; the loop then
  // looks for the interface and ignores metrics.
  from.Metric = 0;
  from.InterfaceIndex = 0;
  for (KerAvlNode* n = KerAvlLowerBound(&set->Routes, &from); n; n = KerAvlNext(n)) {
    auto* r = static_cast<const BindRoute*>(n->item);
    if (r->Key.PrefixLength != key.PrefixLength || NetAddrCompare(&r->Key.Prefix, &key.Prefix) != 0)
      return false;
    if (r->Key.InterfaceIndex == key.InterfaceIndex) return true;
  }
  return false;
}

// Matches FE80 with a 10-bit prefix: the second byte may be 80 to BF, so FEBF passes and FEC0 does
// not. IPv4 is never link-local here.
bool IsLinkLocal(const NET_S_IP_ADDR* a) {
  return a->Version == NET_E_IP_VERSION_VERSION_6 && a->Spec.Bytes[0] == 0xFE &&
         (a->Spec.Bytes[1] & 0xC0) == 0x80;
}

}  // namespace

void NetPvdBindAddrCollect(NetPvdState* s, NetPvdBindAddrSet* set, int32_t index, const NET_S_IP_ADDR* bind) {
  // -1 takes routes of all interfaces, as the any address needs; a specific address narrows this
  // to its own interface.
  int32_t interfaceFilter = -1;
  if (NetAddrIsAny(bind)) {
    for (NetPvdLocalAddr* a = NetPvdLocalAddrNext(s, nullptr); a; a = NetPvdLocalAddrNext(s, a))
      if (a->Key.Addr.Version == bind->Version) SetAddress(set, a->Key, index);
  } else {
    NetPvdLocalAddr* local = NetPvdLocalAddrFind(s, bind);
    // An address that no interface carries adds nothing to the set.
    if (!local) return;
    SetAddress(set, local->Key, index);
    // Read before the release, which may delete the entry.
    interfaceFilter = int32_t(local->Key.InterfaceIndex);
    NetPvdLocalAddrRelease(s, local);
  }
  for (NetPvdRoute* r = NetPvdRouteNextOf(s, bind->Version, interfaceFilter, nullptr); r;
       r = NetPvdRouteNextOf(s, bind->Version, interfaceFilter, r)) {
    // Two bind addresses on one interface bring the same routes, and one copy is enough. The loop
    // step still releases r after this continue.
    if (HoldsRoute(set, r->Key)) continue;
    auto* copy = new BindRoute();
    copy->Key = r->Key;
    KerAvlNodeInit(&copy->node, copy);
    if (!KerAvlInsert(&set->Routes, &copy->node)) delete copy;
  }
}

int32_t NetPvdBindAddrCollectConfig(NetPvdState* s, NetPvdBindAddrSet* set, KerMess* request) {
  // The IP configuration (field 130) holds its bind address at byte 16.
  constexpr int32_t kIpConfig = 130;
  constexpr size_t kIpConfigBindAddr = 16;
  if (!request) return 0;
  void* env = KerMessFindIe(request, CDRI3_IE_CONFIG_ENV);
  if (!env) return 0;
  int32_t index = 0;
  for (void* ie = KerIeFirstChild(env); ie; ie = KerIeNextChild(env, ie)) {
    size_t at;
    switch (KerIeHeader(ie)->Type) {
      case kIpConfig:
        at = kIpConfigBindAddr;
        break;
      case CDRI3_IE_NET_UDP_CONFIG:
        at = offsetof(CDRI3_S_NET_UDP_CONFIG, BindAddr.Ip);
        break;
      case CDRI3_IE_NET_TCP_CONFIG:
        at = offsetof(CDRI3_S_NET_TCP_CONFIG, BindAddr.Ip);
        break;
      default:
        continue;
    }
    // Counted before the checks, so a short element or a non-local address still uses up its
    // number: with three configurations and the second too short, the set holds indexes 0 and 2
    // and the result is 3.
    int32_t current = index++;
    if (size_t(KerIeHeader(ie)->Len) < at + sizeof(NET_S_IP_ADDR)) continue;  // too short to hold one
    NET_S_IP_ADDR bind;
    // Copied out because the address need not be aligned inside the message.
    memcpy(&bind, static_cast<uint8_t*>(ie) + at, sizeof bind);
    NetPvdBindAddrCollect(s, set, current, &bind);
  }
  return index;
}

int NetPvdBindAddrChooseSource(const NetPvdBindAddrSet* set, const NET_S_IP_ADDR* destination,
                               NET_S_IP_ADDR* source, int32_t* index) {
  NET_S_IP_ADDR masked{};
  uint32_t maskedLength = UINT32_MAX;
  // The set is in route order, so the first match with a usable address is the longest prefix and,
  // among equals, the lowest metric: a matching length 24 beats the default route.
  for (KerAvlNode* n = KerAvlFirst(&set->Routes); n; n = KerAvlNext(n)) {
    auto* route = static_cast<const BindRoute*>(n->item);
    if (route->Key.Prefix.Version != destination->Version) continue;
    // Routes of equal length follow each other, so the masked destination is computed once per run
    // of lengths. The starting value is no real length and forces the first computation.
    if (route->Key.PrefixLength != maskedLength) {
      NetAddrPrefix(&masked, destination, route->Key.PrefixLength);
      maskedLength = route->Key.PrefixLength;
    }
    if (NetAddrCompare(&masked, &route->Key.Prefix) != 0) continue;
    // The interface's addresses of the version lie together, lowest first.
    NetPvdLocalAddrKey from{route->Key.InterfaceIndex, {}};
    from.Addr.Version = destination->Version;
    const BindAddr* first = nullptr;
    const BindAddr* chosen = nullptr;
    bool destinationLinkLocal = IsLinkLocal(destination);
    for (KerAvlNode* a = KerAvlLowerBound(&set->Addresses, &from); a; a = KerAvlNext(a)) {
      auto* entry = static_cast<const BindAddr*>(a->item);
      if (entry->Key.InterfaceIndex != route->Key.InterfaceIndex ||
          entry->Key.Addr.Version != destination->Version)
        break;
      if (!first) first = entry;
      if (destination->Version == NET_E_IP_VERSION_VERSION_6 &&
          IsLinkLocal(&entry->Key.Addr) == destinationLinkLocal)
        chosen = entry;  // the last one of the same scope
    }
    // The route matches but the set has no address of this version on its interface, so a less
    // specific route gets its chance.
    if (!first) continue;
    // IPv4 takes the lowest address. IPv6 prefers the last address whose link-local scope equals
    // the destination's and falls back to the lowest when none does.
    if (destination->Version != NET_E_IP_VERSION_VERSION_6 || !chosen) chosen = first;
    *source = chosen->Key.Addr;
    if (index) *index = chosen->Index;
    return 1;
  }
  // Version 0 marks the source as unset; *index is left as it was.
  source->Version = 0;
  return 0;
}
