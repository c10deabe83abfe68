// The NET DB module "Net" (module Id 22, serving group NET): the network tables of the database and
// the module inside the "DBItf" thread that keeps them in step with the running node and feeds the
// network providers. Built so far: the IP filter tables (chains and rules with their triggers and
// stored functions), loading them into the IP filter engine of the provider state, and the expiry of
// timed rules; the interface, address and route tables with their sync from the provider state (at
// the module's start and on ITF_RELOAD_ADDR_REQ) and the bind look-up; the address containers with
// their free-block heap, the port stored functions and the slot allocator of ADDR_CONTAINER_ALLOC_REQ
// and ADDR_CONTAINER_FREE_REQ. The other NET requests are still to come: until then they reach only the platform
// hook.
//
// Address texts of filter rules are parsed only by the engine, which drops a rule whose text it
// cannot read (a mistyped DROP would open access). So the rule table refuses, before it stores them,
// texts holding a character no address text can hold ("Invalid IP address text in filter rule").
//
// Calls: the client API, subscriptions and trigger generator of zrlib/db; the IP filter engine and
// provider state of zrlib/net; kernel messages and timers.
#pragma once

#include <cstdint>

#include "zrlib/db/DbItf.h"
#include "zrlib/db/DbSchema.h"
#include "zrlib/net/net_addr.h"

// Platform hooks of the module, in slot order; a slot left null does nothing (and returns 0).
struct NetDbPlatformOps {
  uint32_t (*ContextSize)();
  int (*Init)(void* ctx);
  int (*Exit)(void* ctx);
  int (*Message)(void* ctx, KerMess* m);
};

struct NET_IP_FILTER_CHAIN_S {
  int32_t Id;
  int32_t NodeId;
  int32_t Type;     // NET_E_IP_FILTER_TYPE
  int32_t AppType;  // UNDEFINED 0, WEB 1, SIP 2
  char* Name;
  int32_t Policy;  // NET_E_IP_FILTER_POLICY
  int32_t Enable;
  int32_t Temporary;
  int32_t Lifetime;  // seconds; 2147483647 unlimited
};

struct NET_IP_FILTER_RULE_S {
  int32_t Id;
  int32_t NodeId;
  int32_t Enable;
  int32_t Temporary;
  int64_t ExpiryTime;
  int32_t ChainId;
  int32_t NextChainId;  // -1 none
  int32_t Sequence;
  int32_t Policy;
  int32_t Protocol;  // -1 any
  char* SrcIpAddr;
  int32_t SrcIpPrefixLength;
  int32_t SrcPort;
  char* DstIpAddr;
  int32_t DstIpPrefixLength;
  int32_t DstPort;
};

struct NET_INTERFACE_S {
  int32_t Id;
  int32_t NodeId;
  char* SystemId;
  char* Name;
  uint8_t MacAddr[8];  // 6 bytes used
  int32_t Type;        // NET_E_ITF_TYPE
  int32_t Dhcp;
  int32_t Valid;
};

struct NET_INTERFACE_ADDR_S {
  int32_t Id;
  int32_t NodeId;
  int32_t ItfId;
  int32_t IpPrefixLength;
  int32_t IpVersion;
  char* IpAddr;
  char* IpGatewayAddr;
  int32_t Valid;
};

extern const DbTable NET_INTERFACE;
extern const DbTable NET_INTERFACE_ADDR;
extern const DbTable NET_INTERFACE_ADDR_TYPE;
extern const DbTable NET_INTERFACE_ADDR_ASSIGN;
extern const DbTable NET_INTERFACE_BIND;
extern const DbTable NET_INTERFACE_BIND_SUBS;
extern const DbTable NET_IP_ROUTE;
extern const DbTable NET_ADDR_CONTAINER;
extern const DbTable NET_ADDR_RANGE;
extern const DbTable NET_ADDR_RANGE_BIND;
extern const DbTable NET_ADDR_HEAP;
extern const DbTable NET_ADDR_NODE_ALLOC;
extern const DbTable NET_IP_FILTER_CHAIN;
extern const DbTable NET_IP_FILTER_RULE;

enum : int32_t { NET_IPF_APP_TYPE_UNDEFINED = 0, NET_IPF_APP_TYPE_WEB = 1, NET_IPF_APP_TYPE_SIP = 2 };
constexpr int32_t kNetIpfLifetimeUnlimited = 2147483647;

// The module's tables, null-terminated, for the application's catalog list.
const DbTable* const* NetDbTables();
// The module's descriptor; ops (may be null) are the platform hooks, kept by the descriptor.
const DbModDesc* NetDbModuleDesc(const NetDbPlatformOps* ops = nullptr);

// ---- operations for other modules (on a DB worker, inside their transaction) ----
// Blocks a source for SIP on a protocol and destination port; the rule Id, -1 when there is none.
int32_t NetDbIpfBlockSip(DbItf* itf, int32_t protocol, int32_t dstPort, const NET_S_IP_ADDR* source);
int32_t NetDbIpfRuleDelete(DbItf* itf, int32_t ruleId);
// Asks, for this node and the calling module's group, to be sent messageId with one event key per
// object (PrimaryKey = object id, ParInt = object type) whenever the addresses bound to objects of
// the type change. Kept once per {group, message, type, node}.
int32_t NetDbBindSubscribe(DbItf* itf, int32_t objectType, uint16_t messageId);
// Writes the provider state's interfaces, addresses and routes into this node's rows: rows the
// system no longer reports go, unless an address of theirs is assigned to an address type; then
// they are marked invalid and take the next address of their IP version that the system reports.
void NetDbItfSync(DbItf* itf);
// The first address of this node bound to the global properties object; 1 when one parses.
int NetDbGetBindAddr(DbItf* itf, int32_t objectId, NET_S_IP_ADDR* out);
