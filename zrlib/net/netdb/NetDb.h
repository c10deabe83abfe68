// The NET DB module "Net" (module Id 22, serving group NET): the network tables of the database and
// the module inside the "DBItf" thread that keeps them in step with the running node and feeds the
// network services. It holds: the IP filter tables, loaded into the provider state's filter engine,
// with the expiry of timed rules; the interface, address and route tables with their sync from the
// provider state (at the module's start and on ITF_RELOAD_ADDR_REQ), the default address
// assignments and the bind look-up; the address containers with their free-block heap and slot
// allocator; the web proxy, STUN server, PTP port, NTP and name-resolution tables and what the module
// sends to their services; port and web proxy statistics; the public address mapping with its
// in-memory cache.
//
// Address texts of filter rules are parsed only by the engine, which drops a rule whose text it
// cannot read (a mistyped DROP would open access). So the rule table refuses, before it stores them,
// texts holding a character no address text can hold ("Invalid IP address text in filter rule").
//
// Calls: the client API, subscriptions and trigger generator of zrlib/db/db; the IP filter engine and
// provider state of zrlib/net/net; kernel messages and timers.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/net/net/NetTypes.h"

// One port in use on a local address, as the platform's port scan reports it.
using NetDbPortReport = void (*)(void* arg, const char* addrText, int32_t protocol, int32_t port, int32_t range,
                                 int32_t own);

// Platform hooks of the module, in slot order; a slot left null does nothing (and returns 0).
// PortScan reports every port in use through report(arg, ...); it runs on each port statistics
// refresh (at the module's start and on ITF_UPDATE_IP_PORT_STAT_REQ).
struct NetDbPlatformOps {
  uint32_t (*ContextSize)();
  int (*Init)(void* ctx);
  int (*Exit)(void* ctx);
  int (*Message)(void* ctx, KerMess* m);
  int (*PortScan)(void* ctx, NetDbPortReport report, void* arg);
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

struct NET_WEB_PROXY_S {
  int32_t Id, MaxClients, TcpEnable, TcpPort, TlsEnable, TlsPort, TlsMinProtocol, TlsCertId;
};
struct NET_WEB_PROXY_CLIENT_S {
  int32_t Id, ProxyId;
  char* Host;
  int32_t Port, Type;
};
struct NET_WEB_PROXY_RULE_S {
  int32_t Id, ProxyId, ClientId, Priority, Owner, Type, Methods, ContentType, ContentSubtype, Upgrade;
  char* Path;
};
struct NET_STUN_SERVER_S {
  int32_t Id;
  char* HostName;
  int32_t Port, Priority, Rto, KeepAlive;
};
struct NET_PTP_PORT_S {
  int32_t Id;
  int64_t Identity;
  int32_t Enable, Ieee1588, Domain, EventPort, GeneralPort;
  char* McastGroup;
  int32_t ResponseTime, DelayPeriod;
};
struct NET_PUBLIC_ADDR_S {
  int32_t Id;
  char* IpAddr;
  char* Domain;
};
struct NET_PUBLIC_ADDR_MAPPING_S {
  int32_t Id, NodeId, Protocol, Port_Range, Public_IpAddr, Public_Port;
  char* Private_IpAddr;
  int32_t Private_Port;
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
extern const DbTable NET_WEB_PROXY;
extern const DbTable NET_WEB_PROXY_CLIENT;
extern const DbTable NET_WEB_PROXY_RULE;
extern const DbTable NET_STUN_SERVER;
extern const DbTable NET_PTP_PORT;
extern const DbTable NET_NTP_SOURCES;
extern const DbTable DNS_SEARCH;
extern const DbTable DNS_NS;
extern const DbTable DNS_HOSTS;
extern const DbTable NET_IP_PORT_STAT;
extern const DbTable NET_WEB_PROXY_STAT;
extern const DbTable NET_LOCAL_NETWORK;
extern const DbTable NET_INTERFACE_ADDR_ASSIGN_DEFAULT;
extern const DbTable NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED;
extern const DbTable NET_PUBLIC_ADDR;
extern const DbTable NET_PUBLIC_ADDR_MAPPING;
extern const DbTable NET_PUBLIC_ADDR_DOCKER;

enum : int32_t { NET_IPF_APP_TYPE_UNDEFINED = 0, NET_IPF_APP_TYPE_WEB = 1, NET_IPF_APP_TYPE_SIP = 2 };
constexpr int32_t kNetIpfLifetimeUnlimited = 2147483647;

// The module's tables, null-terminated, for the application's catalog list.
const DbTable* const* NetDbTables();
// The module's descriptor; ops (may be null) are the platform hooks, kept by the descriptor.
const DbModDesc* NetDbModuleDesc(const NetDbPlatformOps* ops = nullptr);
// The platform hooks of a Linux node: the port scan reads the reserved local ports and the socket
// tables of /proc (NetPortUsage.h).
const NetDbPlatformOps* NetDbLinuxPlatformOps();
// Empties this node's DNS_NS, DNS_SEARCH and DNS_HOSTS and fills them from the name servers and the
// search list of resolvConf and the rows of the hosts file (NetDnsConf.h); the module runs it at
// its start with the system's files.
void NetDbDnsReload(DbItf* itf, const char* resolvConf, const char* hosts);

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
// The rows {Id int, IpAddr text} of this node's addresses bound to an object (the implicit address
// type's when the object has no bind).
DbItfIterator* NetDbGetBindIter(DbItf* itf, int32_t objectType, int32_t objectId);
// The per-port step of a port statistics refresh: the row of the port on this node's first address
// row with that text (none when the address has no row), stamped with the pass number.
int32_t NetDbPortStatUpsert(DbItf* itf, const char* addrText, int32_t protocol, int32_t port, int32_t range,
                            int32_t own, int32_t pass);

// ---- the public address cache: any thread may ask it, the module keeps it in step ----
struct NetPvdPublicCache;
NetPvdPublicCache* NetPvdPublicCacheGet();
// Replace the entry of the Id by the row's (none: only remove); a text that does not parse, or a
// private side another mapping holds, adds nothing.
void NetPvdPublicAddrSet(NetPvdPublicCache* c, int32_t id, const NET_PUBLIC_ADDR_S* row);
void NetPvdPublicMapSet(NetPvdPublicCache* c, int32_t id, const NET_PUBLIC_ADDR_MAPPING_S* row);
// The public transport address of a private one for protocol TCP 0 / UDP 1; 1 when found.
int NetPvdPublicMapLookup(NetPvdPublicCache* c, const NET_S_TCPUDP_ADDR* priv, int32_t protocol,
                          NET_S_TCPUDP_ADDR* out);
