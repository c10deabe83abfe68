// The service tables: web proxy with its clients and rules, STUN servers, PTP ports, NTP sources and
// the name-resolution rows; the per-node port and web proxy statistics; named local networks and
// the default assignment rules. Their triggers publish what the module's subscribers need (the old
// STUN server, the old PTP identity, a forced NTP sync), and `zrf_NET_WEB_PROXY_GET_URL` gives the
// URL of a node's web proxy.
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/net/netdb/NetDb.h"

namespace {

// Arguments are reordered on the way into DbColumn: the struct takes the default before the flags
// and the kind after them, so a call's argument order is not the member order.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// Tables built with this helper put the generated ID first in their column array, which is why
// their DbTable entries can give element 0 of the array as the key column.
constexpr DbColumn Serial(uint32_t offset) {
  return Col(DB_COL_INTEGER, "ID", offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED);
}
// The default is passed as an address, not a value, so it has to point at an object that lives as
// long as the table. That is why plain numbers such as 80 have named constants below.
constexpr DbColumn Int(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_DEFAULT, def);
}
// A boolean column still takes four bytes in the record, so fields such as NtpRec::Disabled and
// PortStatRec::Own are int32_t. Declaring one as a C++ bool would make the size given here wrong.
constexpr DbColumn Bool(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_BOOLEAN, name, offset, 4, DB_KIND_DEFAULT, def);
}
// Works only on real arrays. A pointer would compile as well, but the result would then be the
// pointer's size divided by the element's size.
template <typename T>
constexpr uint32_t Count(const T& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}

// Columns hold the addresses of these constants and many share one: kZero is behind PRIORITY,
// OWNER, MODE, UPCOUNTER and others. To change the default of a single column, give it a constant
// of its own instead of editing a shared value.
const int32_t kZero = 0, kOne = 1, kTrue = 1, kFalse = 0, kAll = -1, k100 = 100, k80 = 80, k443 = 443, kTls12 = 4,
              k8080 = 8080, kStunPort = 3478, kRto = 500, kKeepAlive = 180, kEventPort = 319, kGeneralPort = 320,
              kResponse = 500, kDelay = 10000, kNotUsedYet = 1;
// DbColumn takes its default through an untyped pointer, which carries no width. The 2-byte
// SMALLINT and the 8-byte BIGINT therefore get zeros of their own size instead of the 4-byte
// kZero.
const int16_t kZero16 = 0;
const int64_t kZero64 = 0;
// MCASTGROUP receives the address of this pointer, not the string itself, just as a numeric column
// receives the address of its number.
const char* const kPtpGroup = "224.0.1.129";

// Describes the key of DB_ITF_INSTANCES so that the foreign keys below can name the referenced
// column. Offset 0 relies on the ID being the first field of that table's record.
const DbColumn kInstanceId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kInstanceKey[] = {&kInstanceId};

// ---- web proxy ----
const DbColumn kProxyCols[] = {
    Serial(offsetof(NET_WEB_PROXY_S, Id)),
    Int("MAXCLIENTS", offsetof(NET_WEB_PROXY_S, MaxClients), &k100),
    Bool("TCPENABLE", offsetof(NET_WEB_PROXY_S, TcpEnable), &kFalse),
    Int("TCPPORT", offsetof(NET_WEB_PROXY_S, TcpPort), &k80),
    Bool("TLSENABLE", offsetof(NET_WEB_PROXY_S, TlsEnable), &kTrue),
    Int("TLSPORT", offsetof(NET_WEB_PROXY_S, TlsPort), &k443),
    Int("TLSMINPROTOCOL", offsetof(NET_WEB_PROXY_S, TlsMinProtocol), &kTls12),
    // A reference to X509_CERTS: NULL reads -1, the default certificate, as on the bus listeners.
    Col(DB_COL_INTEGER, "TLSCERTID", offsetof(NET_WEB_PROXY_S, TlsCertId), 4, DB_KIND_REFERENCE),
};
// The referenced side of the foreign keys that clients, rules and proxy statistics hold to
// NET_WEB_PROXY.
const DbColumn* const kProxyKey[] = {&kProxyCols[0]};

// The URL of a node's web proxy, for a node whose NET module runs: scheme, the first address bound to
// the first proxy (loopback for an any address, IPv6 in brackets), the listener's port and '/'.
void ProxyUrlBody(DbGen* gen, int declare) {
  // The body is generated in two passes: a call with declare set writes only the variable
  // declarations, and the other call writes the statements. A variable used further down has to be
  // added here too.
  if (declare) {
    DbGenPrintf(gen, "node integer;");
    DbGenPrintf(gen, "p record;");
    DbGenPrintf(gen, "host text;");
    return;
  }
  // An unknown Uuid raises no error: a select into that finds no row leaves node NULL, and the
  // next test turns that into a NULL result.
  DbGenPrintf(gen, "select Id into node from DB_ITF_INSTANCES where Uuid=ArgUuid;");
  DbGenPrintf(gen, "IF node IS NULL OR NOT EXISTS(select 1 from NET_INTERFACE_BIND_SUBS where NodeId=node and "
                   "ObjectType=0) THEN");
  DbGenPrintf(gen, "\tRETURN NULL;");
  DbGenPrintf(gen, "END IF;");
  // With several proxies configured, the one with the lowest Id supplies the ports and the TLS
  // setting, and its Id is also what the address lookup below asks for. The others have no
  // influence on the URL.
  DbGenPrintf(gen, "select * into p from NET_WEB_PROXY order by Id limit 1;");
  DbGenPrintf(gen, "IF NOT FOUND THEN");
  DbGenPrintf(gen, "\tRETURN NULL;");
  DbGenPrintf(gen, "END IF;");
  // When the lookup returns no row, host stays NULL. It has to be tested before the string steps,
  // because concatenating NULL would make the whole URL NULL without saying why.
  DbGenPrintf(gen, "select b.IpAddr into host from zrf_NET_INTERFACE_GET_BIND(node,3,p.Id) b limit 1;");
  DbGenPrintf(gen, "IF host IS NULL THEN");
  DbGenPrintf(gen, "\tRETURN NULL;");
  DbGenPrintf(gen, "END IF;");
  // This has to come before the bracket step, since the IPv6 loopback put in here contains colons
  // itself: '::' becomes '::1' and then '[::1]'. A specific address passes through unchanged.
  DbGenPrintf(gen, "host=CASE host WHEN '0.0.0.0' THEN '127.0.0.1' WHEN '::' THEN '::1' ELSE host END;");
  // A colon is enough to recognise IPv6, as a dotted IPv4 address has none. Without the brackets
  // the address could not be told apart from the port that follows it.
  DbGenPrintf(gen, "IF position(':' in host)>0 THEN");
  DbGenPrintf(gen, "\thost='['||host||']';");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "RETURN CASE WHEN p.TlsEnable THEN 'https' ELSE 'http' END||'://'||host||':'||"
                   "CASE WHEN p.TlsEnable THEN p.TlsPort ELSE p.TcpPort END||'/';");
}
// The name leaves out the zrf_ prefix that the callable function carries. ArgUuid in the argument
// list has to match the name the body uses.
const DbStoredFunc kProxyFuncs[] = {{ProxyUrlBody, "NET_WEB_PROXY_GET_URL", "ArgUuid varchar", "varchar"}};

// A client or rule change names its proxy.
void ProxyChildAfter(DbGen* gen, int declare, uint32_t) {
  // No variables of its own are needed, so the declaration pass writes nothing. The other trigger
  // callbacks in these tables begin the same way.
  if (declare) return;
  // Shared by the client and the rule table, so both must keep a column called ProxyId. The
  // subscriber gets the proxy's id here, not the id of the changed row.
  DbGenPrintf(gen, "par_int=ret.ProxyId;");
}
const DbGenCallback kProxyChildAfter[] = {ProxyChildAfter};

const DbColumn kClientCols[] = {
    Serial(offsetof(NET_WEB_PROXY_CLIENT_S, Id)),
    Col(DB_COL_INTEGER, "PROXYID", offsetof(NET_WEB_PROXY_CLIENT_S, ProxyId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_VARCHAR, "HOST", offsetof(NET_WEB_PROXY_CLIENT_S, Host), 256),
    Int("PORT", offsetof(NET_WEB_PROXY_CLIENT_S, Port), &k8080),
    Int("TYPE", offsetof(NET_WEB_PROXY_CLIENT_S, Type), &kZero),
};
const DbColumn* const kClientProxy[] = {&kClientCols[1]};
// Picks columns by position: element 1 is PROXYID and element 4 is TYPE. Inserting a column in
// front of them silently moves the key to other columns. Together they allow one client of a given
// Type per proxy.
const DbColumn* const kClientKey[] = {&kClientCols[1], &kClientCols[4]};
const DbColumn* const kClientId[] = {&kClientCols[0]};
// The leading number is the count of column pairs, and the two column lists are matched by
// position.
const DbForeignKey kClientFks[] = {{1, kClientProxy, &NET_WEB_PROXY, kProxyKey, 0}};
const DbIndex kClientIndexes[] = {{nullptr, "NET_WEB_PROXY_CLIENT_KEY", 2, kClientKey, nullptr, 1}};

const DbColumn kRuleCols[] = {
    Serial(offsetof(NET_WEB_PROXY_RULE_S, Id)),
    Col(DB_COL_INTEGER, "PROXYID", offsetof(NET_WEB_PROXY_RULE_S, ProxyId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "CLIENTID", offsetof(NET_WEB_PROXY_RULE_S, ClientId), 4, DB_KIND_REFERENCE),
    Int("PRIORITY", offsetof(NET_WEB_PROXY_RULE_S, Priority), &kZero),
    Int("OWNER", offsetof(NET_WEB_PROXY_RULE_S, Owner), &kZero),
    Int("TYPE", offsetof(NET_WEB_PROXY_RULE_S, Type), &kZero),
    Int("METHODS", offsetof(NET_WEB_PROXY_RULE_S, Methods), &kAll),
    Int("CONTENTTYPE", offsetof(NET_WEB_PROXY_RULE_S, ContentType), &kAll),
    Int("CONTENTSUBTYPE", offsetof(NET_WEB_PROXY_RULE_S, ContentSubtype), &kAll),
    Int("UPGRADE", offsetof(NET_WEB_PROXY_RULE_S, Upgrade), &kAll),
    Col(DB_COL_VARCHAR, "PATH", offsetof(NET_WEB_PROXY_RULE_S, Path), 256),
};
const DbColumn* const kRuleProxy[] = {&kRuleCols[1]};
const DbColumn* const kRuleClient[] = {&kRuleCols[2]};
// PROXYID with PRIORITY, so two rules of one proxy cannot share a priority. As PRIORITY defaults
// to 0, a second rule inserted for the same proxy without a priority collides with the first.
const DbColumn* const kRuleKey[] = {&kRuleCols[1], &kRuleCols[3]};
// A rule refers to two parents, its proxy and the client row it names, so both have to exist
// before the rule is inserted.
const DbForeignKey kRuleFks[] = {{1, kRuleProxy, &NET_WEB_PROXY, kProxyKey, 0},
                                 {1, kRuleClient, &NET_WEB_PROXY_CLIENT, kClientId, 0}};
const DbIndex kRuleIndexes[] = {{nullptr, "NET_WEB_PROXY_RULE_KEY", 2, kRuleKey, nullptr, 1}};

// ---- STUN servers ----
const DbColumn kStunCols[] = {
    Serial(offsetof(NET_STUN_SERVER_S, Id)),
    Col(DB_COL_VARCHAR, "HOSTNAME", offsetof(NET_STUN_SERVER_S, HostName), 256),
    Int("PORT", offsetof(NET_STUN_SERVER_S, Port), &kStunPort),
    Int("PRIORITY", offsetof(NET_STUN_SERVER_S, Priority), &kOne),
    Int("RTO", offsetof(NET_STUN_SERVER_S, Rto), &kRto),
    Int("KEEPALIVE", offsetof(NET_STUN_SERVER_S, KeepAlive), &kKeepAlive),
};
// Host name and port form the key together: the same host may appear once with port 3478 and again
// with 3479, but not twice with the same port.
const DbColumn* const kStunKey[] = {&kStunCols[1], &kStunCols[2]};
const DbIndex kStunIndexes[] = {{nullptr, "NET_STUN_SERVER_HOST_NAME_KEY", 2, kStunKey, nullptr, 1}};

// The old server goes to the subscriber as a removal (user event 256) when its name or port changes.
void StunAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // IS DISTINCT FROM treats NULL as a comparable value, so a name that goes from NULL to 'a'
  // counts as a change; with <> the condition would be NULL and the branch skipped. An insert, or
  // an update that touches only Priority, Rto or KeepAlive, leaves the event as it was.
  DbGenPrintf(gen, "IF TG_OP='DELETE' OR (TG_OP='UPDATE' AND (NEW.HostName IS DISTINCT FROM OLD.HostName OR "
                   "NEW.Port IS DISTINCT FROM OLD.Port)) THEN");
  // The OLD values are sent because the row no longer holds them. Moving host 'a' from port 3478
  // to 3479 publishes 'a' and 3478, which is what a subscriber needs to find the entry to drop.
  DbGenPrintf(gen, "\tpar_int=OLD.Port;");
  DbGenPrintf(gen, "\tpar_string=coalesce(OLD.HostName,'');");
  // The bit is or-ed in, so whatever the event already carried about the operation is kept beside
  // it.
  DbGenPrintf(gen, "\tevent=event|256;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kStunAfter[] = {StunAfter};

// ---- PTP ports ----
const DbColumn kPtpCols[] = {
    Serial(offsetof(NET_PTP_PORT_S, Id)),
    Col(DB_COL_BIGINT, "IDENTITY", offsetof(NET_PTP_PORT_S, Identity), 8, DB_KIND_DEFAULT, &kZero64),
    Bool("ENABLE", offsetof(NET_PTP_PORT_S, Enable), &kTrue),
    Bool("IEEE1588", offsetof(NET_PTP_PORT_S, Ieee1588), &kFalse),
    Int("DOMAIN", offsetof(NET_PTP_PORT_S, Domain), &kZero),
    Int("EVENTPORT", offsetof(NET_PTP_PORT_S, EventPort), &kEventPort),
    Int("GENERALPORT", offsetof(NET_PTP_PORT_S, GeneralPort), &kGeneralPort),
    Col(DB_COL_VARCHAR, "MCASTGROUP", offsetof(NET_PTP_PORT_S, McastGroup), 128, DB_KIND_DEFAULT, &kPtpGroup),
    Int("RESPONSETIME", offsetof(NET_PTP_PORT_S, ResponseTime), &kResponse),
    Int("DELAYPERIOD", offsetof(NET_PTP_PORT_S, DelayPeriod), &kDelay),
};

// Identity 0 asks for one: the microseconds of now with the top byte 0xFF.
void PtpBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // Setting Identity to 0 on an existing row asks for a new one just as an insert does. A NULL
  // Identity makes the comparison NULL, so that row is left alone.
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' AND NEW.Identity=0 THEN");
  // The constant is -2^56, or 0xFF00000000000000 as a signed 64-bit value. PostgreSQL's
  // microseconds field is the seconds part of the time times one million: at 12:30:07.25 it is
  // 7250000, or 0x6EA050, and the identity becomes 0xFF000000006EA050. The cast is needed because
  // | works on integers. With the top bit set the result is negative, so it can never be 0 and ask
  // for another identity.
  DbGenPrintf(gen, "\tNEW.Identity=(extract(microseconds from now())::bigint) | -72057594037927936;");
  // NEW and ret are separate variables, so the changed row has to be copied over for the new
  // identity to travel on with ret.
  DbGenPrintf(gen, "\tret=NEW;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kPtpBefore[] = {PtpBefore};

void PtpAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // Runs after PtpBefore, so it compares the identity that was finally stored. Writing 0 to a port
  // therefore ends up here as a change and publishes the identity that was replaced. Changing only
  // Enable or a port number does not set the bit.
  DbGenPrintf(gen, "IF TG_OP='DELETE' OR (TG_OP='UPDATE' AND NEW.Identity IS DISTINCT FROM OLD.Identity) THEN");
  // Sent as text, which keeps the full signed 64-bit value; generated identities appear as
  // negative numbers.
  DbGenPrintf(gen, "\tpar_string=OLD.Identity::text;");
  DbGenPrintf(gen, "\tevent=event|256;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kPtpAfter[] = {PtpAfter};

// ---- NTP sources ----
struct NtpRec {
  int32_t Id;
  char* Addr;
  // Two bytes wide, so padding follows before the next field. The column offsets come from
  // offsetof and take this into account, but the size given in kNtpCols has to be changed by hand
  // if the type changes.
  int16_t Priority;
  int32_t Disabled;
  // Neither timestamp column has a default, so a source inserted without them starts with both
  // NULL.
  int64_t Succeeded, NextSync;
  int32_t Status;
};
const DbColumn kNtpCols[] = {
    Serial(offsetof(NtpRec, Id)),
    Col(DB_COL_VARCHAR, "ADDR", offsetof(NtpRec, Addr), 255),
    Col(DB_COL_SMALLINT, "PRIORITY", offsetof(NtpRec, Priority), 2, DB_KIND_DEFAULT, &kZero16),
    Bool("DISABLED", offsetof(NtpRec, Disabled), &kFalse),
    Col(DB_COL_TIMESTAMP, "SUCCEEDED", offsetof(NtpRec, Succeeded), 8),
    Col(DB_COL_TIMESTAMP, "NEXTSYNC", offsetof(NtpRec, NextSync), 8),
    Int("STATUS", offsetof(NtpRec, Status), &kNotUsedYet),
};

// FORCE_SYNC (2) raises the user event.
void NtpAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // OLD is not consulted: any insert or update that leaves Status at 2 raises the event, even when
  // it was 2 before and another column changed. Whoever handles the sync has to move Status on, or
  // later edits of the row will ask for it again.
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' AND NEW.Status=2 THEN");
  DbGenPrintf(gen, "\tevent=event|256;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kNtpAfter[] = {NtpAfter};

// ---- name resolution ----
struct DnsSearchRec {
  int32_t Id, NodeId;
  char* DomainName;
};
const DbColumn kDnsSearchCols[] = {
    Serial(offsetof(DnsSearchRec, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(DnsSearchRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_VARCHAR, "DOMAINNAME", offsetof(DnsSearchRec, DomainName), 1024),
};
const DbColumn* const kDnsSearchNode[] = {&kDnsSearchCols[1]};
// Refers to DB_ITF_INSTANCES, as the other name-resolution tables do, while the statistics further
// down refer to DB_ITF_ACTIVE_INSTANCES.
const DbForeignKey kDnsSearchFks[] = {{1, kDnsSearchNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};
void DnsSearchBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // The coalesce makes NULL and the empty string fail alike; a name of blanks only still passes.
  // The exception aborts the statement, so the row is neither inserted nor updated.
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' AND coalesce(NEW.DomainName,'')='' THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'DomainName must be specified.';");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kDnsSearchBefore[] = {DnsSearchBefore};

struct DnsNsRec {
  int32_t Id, NodeId;
  char* pAddr;
};
const DbColumn kDnsNsCols[] = {
    Serial(offsetof(DnsNsRec, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(DnsNsRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_VARCHAR, "PADDR", offsetof(DnsNsRec, pAddr), 255),
};
const DbColumn* const kDnsNsNode[] = {&kDnsNsCols[1]};
const DbForeignKey kDnsNsFks[] = {{1, kDnsNsNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};

struct DnsHostsRec {
  int32_t Id, NodeId;
  char *Name, *pAddr;
};
const DbColumn kDnsHostsCols[] = {
    Serial(offsetof(DnsHostsRec, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(DnsHostsRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_VARCHAR, "NAME", offsetof(DnsHostsRec, Name), 255),
    Col(DB_COL_VARCHAR, "PADDR", offsetof(DnsHostsRec, pAddr), 1024),
};
const DbColumn* const kDnsHostsNode[] = {&kDnsHostsCols[1]};
const DbForeignKey kDnsHostsFks[] = {{1, kDnsHostsNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};
void DnsHostsBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // The same test as for search domains, applied to Name only; pAddr is not examined here.
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' AND coalesce(NEW.Name,'')='' THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'Name must be specified.';");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kDnsHostsBefore[] = {DnsHostsBefore};

// ---- statistics ----
const DbColumn kActiveId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
// Key of DB_ITF_ACTIVE_INSTANCES, the parent of both statistics tables: a row can be written only
// for a node that is listed there.
const DbColumn* const kActiveKey[] = {&kActiveId};
const DbColumn kAddrId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn kAddrNode = Col(DB_COL_INTEGER, "NODEID", 4, 4, DB_KIND_NODE);
// An address is referenced by its ID together with its node. The offsets 0 and 4 rely on the
// address record starting with these two 4-byte fields.
const DbColumn* const kAddrIdNode[] = {&kAddrId, &kAddrNode};

struct PortStatRec {
  int32_t Id, NodeId, AddrId, Protocol, Port, Range, Own, Update;
};
const DbColumn kPortStatCols[] = {
    Serial(offsetof(PortStatRec, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(PortStatRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "ADDRID", offsetof(PortStatRec, AddrId), 4, DB_KIND_REFERENCE),
    Int("PROTOCOL", offsetof(PortStatRec, Protocol), &kZero),
    Int("PORT", offsetof(PortStatRec, Port), &kZero),
    Int("RANGE", offsetof(PortStatRec, Range), &kOne),
    Bool("OWN", offsetof(PortStatRec, Own), &kFalse),
    Int("UPDATE", offsetof(PortStatRec, Update), &kZero),
};
const DbColumn* const kPortStatNode[] = {&kPortStatCols[1]};
// The order has to mirror kAddrIdNode: ADDRID pairs with ID, and NODEID with NODEID. Referencing
// both ties the row to an address of its own node, so a row for node 2 that names an address of
// node 1 is refused.
const DbColumn* const kPortStatAddr[] = {&kPortStatCols[2], &kPortStatCols[1]};
// Node, address, protocol and port identify a row. Range is not part of the key, so two rows that
// start at the same port and differ only in Range cannot coexist.
const DbColumn* const kPortStatKey[] = {&kPortStatCols[1], &kPortStatCols[2], &kPortStatCols[3], &kPortStatCols[4]};
const DbForeignKey kPortStatFks[] = {{1, kPortStatNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0},
                                     {2, kPortStatAddr, &NET_INTERFACE_ADDR, kAddrIdNode, 0}};
// The first index enforces the key. The other two are not unique and follow the foreign key
// columns, since PostgreSQL does not index the referencing side itself and deleting a node or an
// address would otherwise scan the table.
const DbIndex kPortStatIndexes[] = {{nullptr, "NET_IP_PORT_STAT_KEY", 4, kPortStatKey, nullptr, 1},
                                    {nullptr, "NET_IP_PORT_STAT_NODE", 1, kPortStatNode, nullptr, 0},
                                    {nullptr, "NET_IP_PORT_STAT_ADDR", 2, kPortStatAddr, nullptr, 0}};

struct ProxyStatRec {
  int32_t Id, NodeId, ProxyId, ProxyType, Result_Type, Result_Id, UpCounter;
};
const DbColumn kProxyStatCols[] = {
    Serial(offsetof(ProxyStatRec, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(ProxyStatRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "PROXYID", offsetof(ProxyStatRec, ProxyId), 4, DB_KIND_REFERENCE),
    Int("PROXYTYPE", offsetof(ProxyStatRec, ProxyType), &kZero),
    Int("RESULT_TYPE", offsetof(ProxyStatRec, Result_Type), &kZero),
    Int("RESULT_ID", offsetof(ProxyStatRec, Result_Id), &kZero),
    Int("UPCOUNTER", offsetof(ProxyStatRec, UpCounter), &kZero),
};
const DbColumn* const kProxyStatNode[] = {&kProxyStatCols[1]};
const DbColumn* const kProxyStatProxy[] = {&kProxyStatCols[2]};
// One row per node, proxy and ProxyType. The result columns and UpCounter stay outside the key, so
// a new result replaces the values of that row instead of adding another.
const DbColumn* const kProxyStatKey[] = {&kProxyStatCols[1], &kProxyStatCols[2], &kProxyStatCols[3]};
const DbForeignKey kProxyStatFks[] = {{1, kProxyStatNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0},
                                      {1, kProxyStatProxy, &NET_WEB_PROXY, kProxyKey, 0}};
const DbIndex kProxyStatIndexes[] = {{nullptr, "NET_WEB_PROXY_STAT_I1", 3, kProxyStatKey, nullptr, 1}};

// ---- local networks and default assignments ----
struct LocalNetRec {
  int32_t Id;
  char *Name, *IpPrefixAddr;
  int32_t IpPrefixLength;
};
const DbColumn kLocalNetCols[] = {
    Serial(offsetof(LocalNetRec, Id)),
    Col(DB_COL_VARCHAR, "NAME", offsetof(LocalNetRec, Name), 255),
    Col(DB_COL_VARCHAR, "IPPREFIXADDR", offsetof(LocalNetRec, IpPrefixAddr), 128),
    Int("IPPREFIXLENGTH", offsetof(LocalNetRec, IpPrefixLength), &kZero),
};
const DbColumn* const kLocalNetIp[] = {&kLocalNetCols[2]};
const DbIndex kLocalNetIndexes[] = {{nullptr, "NET_LOCAL_NETWORK_IP", 1, kLocalNetIp, nullptr, 1}};

struct DefaultRec {
  int32_t Id;
  char* Name;
  int32_t AddrType, Mode;
};
const DbColumn kDefaultCols[] = {
    Serial(offsetof(DefaultRec, Id)),
    Col(DB_COL_VARCHAR, "NAME", offsetof(DefaultRec, Name), 255),
    Col(DB_COL_INTEGER, "ADDRTYPE", offsetof(DefaultRec, AddrType), 4, DB_KIND_REFERENCE),
    Int("MODE", offsetof(DefaultRec, Mode), &kZero),
};
const DbColumn kTypeId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kTypeKey[] = {&kTypeId};
const DbColumn* const kDefaultName[] = {&kDefaultCols[1]};
const DbColumn* const kDefaultType[] = {&kDefaultCols[2]};
// Rules are unique by Name and AddrType together, so one name can have a rule for each of several
// address types. The single-column lists above only serve lookups by one of the two and the
// foreign key.
const DbColumn* const kDefaultNameType[] = {&kDefaultCols[1], &kDefaultCols[2]};
// The rule's own ID, referenced by the table of applied modes below.
const DbColumn* const kDefaultKey[] = {&kDefaultCols[0]};
const DbForeignKey kDefaultFks[] = {{1, kDefaultType, &NET_INTERFACE_ADDR_TYPE, kTypeKey, 0}};
const DbIndex kDefaultIndexes[] = {{nullptr, "NET_INTERFACE_ADDR_ASSIGN_DEFAULT_ITF", 1, kDefaultName, nullptr, 0},
                                   {nullptr, "NET_INTERFACE_ADDR_ASSIGN_DEFAULT_TYPE", 1, kDefaultType, nullptr, 0},
                                   {nullptr, "NET_INTERFACE_ADDR_ASSIGN_DEFAULT_ITF_TYPE", 2, kDefaultNameType,
                                    nullptr, 1}};

// Which modes of a rule a node has applied: one row per rule and node.
struct DefaultUsedRec {
  // Id is the ID of the rule, not a number of this row, so its column is a reference and nothing
  // is generated on insert.
  int32_t Id, NodeId, ItfId, Mode;
};
const DbColumn kUsedCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(DefaultUsedRec, Id), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "NODEID", offsetof(DefaultUsedRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "ITFID", offsetof(DefaultUsedRec, ItfId), 4, DB_KIND_REFERENCE),
    Int("MODE", offsetof(DefaultUsedRec, Mode), &kZero),
};
const DbColumn kItfId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn kItfNode = Col(DB_COL_INTEGER, "NODEID", 4, 4, DB_KIND_NODE);
const DbColumn* const kItfIdNode[] = {&kItfId, &kItfNode};
const DbColumn* const kUsedRule[] = {&kUsedCols[0]};
const DbColumn* const kUsedNode[] = {&kUsedCols[1]};
// Paired with kItfIdNode in the same order, so the interface named has to belong to the node of
// the row.
const DbColumn* const kUsedItf[] = {&kUsedCols[2], &kUsedCols[1]};
// ItfId is left out of the key: a node has one row per rule, whichever interface it names.
// Applying the rule to another interface means updating that row.
const DbColumn* const kUsedKey[] = {&kUsedCols[0], &kUsedCols[1]};
const DbForeignKey kUsedFks[] = {{1, kUsedRule, &NET_INTERFACE_ADDR_ASSIGN_DEFAULT, kDefaultKey, 0},
                                 {1, kUsedNode, &DB_ITF_INSTANCES, kInstanceKey, 0},
                                 {2, kUsedItf, &NET_INTERFACE, kItfIdNode, 0}};
const DbIndex kUsedIndexes[] = {{nullptr, "NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED_KEY", 2, kUsedKey, nullptr, 1}};

}  // namespace

// The initialisers are positional, so the empty slots have to be written out to reach the function
// list at the end. The foreign keys above already take this table's address, which works because
// they store only the address and the name is declared earlier.
const DbTable NET_WEB_PROXY = {"NET_WEB_PROXY", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(NET_WEB_PROXY_S), &kProxyCols[0],
                               nullptr, nullptr, nullptr, 0, nullptr, Count(kProxyCols), kProxyCols, 0, nullptr, 0,
                               nullptr, 0, nullptr, {}, 0, nullptr, 0, nullptr, Count(kProxyFuncs), kProxyFuncs};
// The callback list given here is the after-trigger slot, with its count written by hand; a second
// callback needs the 1 raised as well.
const DbTable NET_WEB_PROXY_CLIENT = {"NET_WEB_PROXY_CLIENT", DB_TABLE_F_SUBSCRIBABLE, 0, 0,
                                      sizeof(NET_WEB_PROXY_CLIENT_S), &kClientCols[0], nullptr, nullptr, nullptr, 0,
                                      nullptr, Count(kClientCols), kClientCols, Count(kClientFks), kClientFks,
                                      Count(kClientIndexes), kClientIndexes, 0, nullptr, {}, 1, kProxyChildAfter};
const DbTable NET_WEB_PROXY_RULE = {"NET_WEB_PROXY_RULE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(NET_WEB_PROXY_RULE_S),
                                    &kRuleCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kRuleCols), kRuleCols,
                                    Count(kRuleFks), kRuleFks, Count(kRuleIndexes), kRuleIndexes, 0, nullptr, {}, 1,
                                    kProxyChildAfter};
const DbTable NET_STUN_SERVER = {"NET_STUN_SERVER", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(NET_STUN_SERVER_S),
                                 &kStunCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kStunCols), kStunCols, 0,
                                 nullptr, Count(kStunIndexes), kStunIndexes, 0, nullptr, {}, 1, kStunAfter};
// The after callbacks come first and the before callbacks second. Both lists have the same type,
// so swapping them would compile and run each at the wrong time.
const DbTable NET_PTP_PORT = {"NET_PTP_PORT", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(NET_PTP_PORT_S), &kPtpCols[0],
                              nullptr, nullptr, nullptr, 0, nullptr, Count(kPtpCols), kPtpCols, 0, nullptr, 0, nullptr,
                              0, nullptr, {}, 1, kPtpAfter, 1, kPtpBefore};
// Has no index besides the key, so the same address can be entered more than once.
const DbTable NET_NTP_SOURCES = {"NET_NTP_SOURCES", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(NtpRec), &kNtpCols[0],
                                 nullptr, nullptr, nullptr, 0, nullptr, Count(kNtpCols), kNtpCols, 0, nullptr, 0,
                                 nullptr, 0, nullptr, {}, 1, kNtpAfter};
// The zero count and null pointer before the last pair fill the after-trigger slot, so that
// DnsSearchBefore lands in the before slot. Unlike the service tables above, this one is not
// subscribable, and it names its node column.
const DbTable DNS_SEARCH = {"DNS_SEARCH", 0, 0, 0, sizeof(DnsSearchRec), &kDnsSearchCols[0], nullptr,
                            &kDnsSearchCols[1], nullptr, 0, nullptr, Count(kDnsSearchCols), kDnsSearchCols, 1,
                            kDnsSearchFks, 0, nullptr, 0, nullptr, {}, 0, nullptr, 1, kDnsSearchBefore};
const DbTable DNS_NS = {"DNS_NS", 0, 0, 0, sizeof(DnsNsRec), &kDnsNsCols[0], nullptr, &kDnsNsCols[1], nullptr, 0,
                        nullptr, Count(kDnsNsCols), kDnsNsCols, 1, kDnsNsFks, 0, nullptr, 0, nullptr, {}};
const DbTable DNS_HOSTS = {"DNS_HOSTS", 0, 0, 0, sizeof(DnsHostsRec), &kDnsHostsCols[0], nullptr, &kDnsHostsCols[1],
                           nullptr, 0, nullptr, Count(kDnsHostsCols), kDnsHostsCols, 1, kDnsHostsFks, 0, nullptr, 0,
                           nullptr, {}, 0, nullptr, 1, kDnsHostsBefore};
const DbTable NET_IP_PORT_STAT = {"NET_IP_PORT_STAT", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(PortStatRec),
                                  &kPortStatCols[0], nullptr, &kPortStatCols[1], nullptr, 0, nullptr,
                                  Count(kPortStatCols), kPortStatCols, Count(kPortStatFks), kPortStatFks,
                                  Count(kPortStatIndexes), kPortStatIndexes, 0, nullptr, {}};
// Carries the node column like the port statistics but not the subscribable flag, so the two
// statistics tables differ in that respect.
const DbTable NET_WEB_PROXY_STAT = {"NET_WEB_PROXY_STAT", 0, 0, 0, sizeof(ProxyStatRec), &kProxyStatCols[0], nullptr,
                                    &kProxyStatCols[1], nullptr, 0, nullptr, Count(kProxyStatCols), kProxyStatCols,
                                    Count(kProxyStatFks), kProxyStatFks, Count(kProxyStatIndexes), kProxyStatIndexes,
                                    0, nullptr, {}};
const DbTable NET_LOCAL_NETWORK = {"NET_LOCAL_NETWORK", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(LocalNetRec),
                                   &kLocalNetCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kLocalNetCols),
                                   kLocalNetCols, 0, nullptr, Count(kLocalNetIndexes), kLocalNetIndexes, 0, nullptr, {}};
const DbTable NET_INTERFACE_ADDR_ASSIGN_DEFAULT = {
    "NET_INTERFACE_ADDR_ASSIGN_DEFAULT", 0, 0, 0, sizeof(DefaultRec), &kDefaultCols[0], nullptr, nullptr, nullptr, 0,
    nullptr, Count(kDefaultCols), kDefaultCols, Count(kDefaultFks), kDefaultFks, Count(kDefaultIndexes),
    kDefaultIndexes, 0, nullptr, {}};
// The key column slot is null because the table has no generated ID; its rows are told apart by
// the unique index on rule and node. The node column is given in its usual slot.
const DbTable NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED = {
    "NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED", 0, 0, 0, sizeof(DefaultUsedRec), nullptr, nullptr, &kUsedCols[1], nullptr,
    0, nullptr, Count(kUsedCols), kUsedCols, Count(kUsedFks), kUsedFks, Count(kUsedIndexes), kUsedIndexes, 0, nullptr,
    {}};
