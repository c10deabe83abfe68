// The socket provider's list of working STUN servers, used by STUN queries that name no server.
//
// The configured servers come as NET ITF_UPDATE_STUN_SERVER_IND (host name, port, priority, Rto,
// keep-alive; priority 0 removes). Each name is resolved through the DNS service; every address of
// the answer becomes a child with priority p × 1000 + its index in the answer. With a keep-alive,
// each child is tested by a STUN Binding query from the provider's own UDP endpoint and is active
// only while it answers; names are resolved and tested again one keep-alive period after the last
// answer, and an address missing from a later answer leaves the list. Without a keep-alive the
// addresses are used untested. The active list is ordered by priority and holds at most one entry
// per priority value.
//
// Threads: everything runs on the "Sock" thread (its messages and the endpoint's); the lock guards
// the entries for readers on other threads.
//
// Calls: the stream framework (the endpoint on the provider's own NET_UDP resource), the DNS
// service, kernel timers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/net/net/NetStun.h"

struct NetStunServerEntry {
  NetStunServerEntry* Parent;  // the configured server of a resolved address; null for a configured one
  std::vector<NetStunServerEntry*> Children;  // ascending priority
  NET_S_TCPUDP_ADDR Key;  // port (0 stored as 3478) and, for a resolved address, the address
  std::string Host;       // empty for a resolved address
  int32_t Priority, Rto, KeepAlive;  // KeepAlive in ms, -1 = no re-resolution and no test
  int32_t Generation;
  bool Active;
  KerMessTimer* Timer;  // configured servers with a keep-alive
};

struct NetStunServers {
  std::mutex Lock;  // guards Tree, Active and the entries
  // Ordered by host name, port, address.
  std::map<std::tuple<std::string, uint32_t, std::string>, NetStunServerEntry*> Tree;
  std::vector<NetStunServerEntry*> Active;  // ascending priority, one entry per priority value
  StrmEndpoint Endpoint{};
  StrmEndpointOps Ops{};
  KER_T_HANDLE Rm = 0, Dns = 0;
  bool Started = false;
};

void NetStunServersInit(NetStunServers* list);
void NetStunServersFree(NetStunServers* list);
// Opens the provider's UDP endpoint (the provider is ready: the resource manager and the DNS
// service are known) and resolves the servers configured so far.
void NetStunEndpointStart(NetStunServers* list, KER_T_HANDLE rm, KER_T_HANDLE dns);
// NET ITF_UPDATE_STUN_SERVER_IND.
void NetStunServerUpdate(NetStunServers* list, KerMess* m);
// The active servers of an IP version in order, at most max; their count.
int NetStunServersOfVersion(NetStunServers* list, uint32_t version, NetStunServer* out, int max);
// Texts "address:port priority" of the active list in order (for tests and traces).
std::vector<std::string> NetStunServersActiveTexts(NetStunServers* list);
