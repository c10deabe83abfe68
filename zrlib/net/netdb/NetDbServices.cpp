// What the module sends to the network services: STUN servers to the interface subscriber, web
// proxies with their binds, rules and clients to the web proxy subscriber, PTP ports with their
// binds to the PTP subscriber; and what it stores for them: port statistics and web proxy status.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/net/netdb/NetDbInternal.h"

namespace {

// Object types for binds. The same value goes to NetDbBindSubscribeGroup and to NetDbGetBindIter,
// so that the events and the rows read concern the same kind of object.
constexpr int32_t kBindWebProxy = 3, kBindPtpPort = 4;
// Marks notifications that carry values of the old row in ParInt and ParString, from which the
// removal messages for STUN servers and PTP ports are built.
constexpr uint32_t kUserEvent = 256;
constexpr uint32_t kChanged = DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE;
constexpr uint32_t kAllChanges = kChanged | DBITF_T_EVENT_DELETE;
// Bits of NET_S_PVD_WEB_PROXY_CONFIG::Flags. ProxySend always sets the first two; the other two
// follow the row.
enum : uint32_t { kRequestForwarded = 1, kMutualRedirect = 2, kTcpEnable = 4, kTlsEnable = 8 };

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 128, 0, 0};
// Also used by the cursors without parameters, which declare a count of 0.
const DbCursorParam kOne[] = {kInt};
const DbCursorParam kThree[] = {kInt, kInt, kInt};
const DbCursor kStunAll = {"NET_STUN_SERVER_ALL", &NET_STUN_SERVER, nullptr, nullptr, 0, 0, kOne, {}};
const DbCursor kStunById = {"NET_STUN_SERVER_ID", &NET_STUN_SERVER, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursor kProxyIds = {"NET_WEB_PROXY_ALL", &NET_WEB_PROXY, nullptr, nullptr, 0, 0, kOne, {}};
const DbCursor kProxyById = {"NET_WEB_PROXY_ID", &NET_WEB_PROXY, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursor kRulesOf = {"NET_WEB_PROXY_RULE_PROXY", &NET_WEB_PROXY_RULE, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursor kClientsOf = {"NET_WEB_PROXY_CLIENT_PROXY", &NET_WEB_PROXY_CLIENT, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursor kPtpAll = {"NET_PTP_PORT_ALL", &NET_PTP_PORT, nullptr, nullptr, 0, 0, kOne, {}};
const DbCursor kPtpById = {"NET_PTP_PORT_ID", &NET_PTP_PORT, nullptr, nullptr, 0, 1, kOne, {}};

struct BindRow {
  int32_t Id;
  char* IpAddr;
};
// The offsets are written as numbers: on a 64-bit platform the pointer needs 8-byte alignment, so
// IpAddr sits at 8 after 4 bytes of padding. They have to change together with BindRow.
const DbColumn kBindRowCols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                 {DB_COL_VARCHAR, "IPADDR", 8, 128, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kBindShape = {"NET_DB_SVC_BIND_ROW", DB_TABLE_F_SHAPE, 0, 0, sizeof(BindRow), nullptr, nullptr, nullptr,
                            nullptr, 0, nullptr, 2, kBindRowCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbCursor kGetBind = {"NET_DB_SVC_GET_BIND", &kBindShape, nullptr, nullptr, 0, 3, kThree, {}};

// Calls f for each key of a notification. The text passed on is never null: a key no longer than
// its fixed head has no ParString to read, so f gets an empty string instead.
template <typename F>
void ForEachKey(KerMess* m, F f) {
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    const auto* key = static_cast<const DBITF_S_EVENT_KEY*>(ie);
    bool hasText = uint32_t(KerIeHeader(ie)->Len) > kDbEventKeyHead;
    f(*key, hasText ? key->ParString : "");
  }
}

// Takes over the message in both cases: it is sent, or released when there is no subscriber.
// Callers must not touch it afterwards.
void Send(KerMess* m, KER_T_HANDLE to) {
  if (to)
    KerMessSendFrom(m, to, ApiDbItfModuleProcess());
  else
    KerMessRelease(m);
}

// A record followed by a zero-terminated text, as one IE.
template <typename R>
void AddWithText(KerMess** m, int32_t ieId, const R& record, const char* text) {
  // The record is copied as raw bytes, so it must be a plain structure without pointers. The
  // terminator counts towards the length: a 16-byte record with "abc" gives 16 + 3 + 1 = 20 bytes.
  // A null text is sent as an empty one.
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
  bytes += text ? text : "";
  bytes.push_back('\0');
  KerMessAddIe(m, bytes.data(), ieId, uint32_t(bytes.size()));
}

// The addresses of this node bound to an object, or the IPv4 any address (-1) when none parses.
std::vector<NET_S_PVD_ADDR_BIND> BoundAddresses(DbItf* itf, int32_t objectType, int32_t objectId) {
  std::vector<NET_S_PVD_ADDR_BIND> out;
  DbItfIterator* it = NetDbGetBindIter(itf, objectType, objectId);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    auto* r = static_cast<BindRow*>(row);
    NET_S_PVD_ADDR_BIND b{};
    b.ItfAddrId = r->Id;
    // An address that does not parse is skipped without affecting the others.
    if (r->IpAddr && NetAddrFromText(&b.IpAddr, r->IpAddr, -1) == 1) out.push_back(b);
  }
  // The result is never empty, so callers always have at least one bind to send.
  if (out.empty()) {
    NET_S_PVD_ADDR_BIND any{};
    any.ItfAddrId = -1;
    // The braces above have zeroed the address bytes, so setting the version is enough to make it
    // the any address.
    any.IpAddr.Version = NET_E_IP_VERSION_VERSION_4;
    out.push_back(any);
  }
  return out;
}

// The Ids of the rows the query returns, all read before any row is sent on.
template <typename Row>
std::vector<int32_t> RowIds(DbItf* itf, const char* sql, const DbCursor* cursor) {
  // ProxySend and PtpSend run queries of their own on the same interface, so the outer iteration
  // is finished before they are called. Row must be the record type of the cursor's table.
  std::vector<int32_t> ids;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql, cursor, 0);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    ids.push_back(static_cast<Row*>(row)->Id);
  return ids;
}

// ---- STUN servers ----
void StunSend(KER_T_HANDLE to, int32_t priority, int32_t port, int32_t rto, int32_t keepAlive, const char* host) {
  // host must not be null because of strlen: StunSendRow checks it, and ForEachKey never passes a
  // null text.
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_UPDATE_STUN_SERVER_IND, 64 + uint32_t(strlen(host)));
  AddWithText(&m, NET_IE_STUN_SERVER_CONFIG, NET_S_STUN_SERVER_CONFIG{priority, port, rto, keepAlive}, host);
  Send(m, to);
}

void StunSendRow(KER_T_HANDLE to, const NET_STUN_SERVER_S& r) {
  // Without a host name there is no server to announce, so the row is passed over.
  if (!r.HostName) return;
  // Priority 0 means removal to the receiver, so a stored 0 is sent as 1. A row with priority 0
  // would otherwise delete the server it describes; 5 stays 5.
  StunSend(to, r.Priority == 0 ? 1 : r.Priority, r.Port, r.Rto, r.KeepAlive, r.HostName);
}

// ---- web proxies ----
void ProxyDeleted(KER_T_HANDLE to, int32_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_DELETE_IND, 64);
  // Only the Id is filled in; the other fields stay zero, as the Id alone names the proxy to
  // delete.
  NET_S_PVD_WEB_PROXY_CONFIG config{};
  config.Id = id;
  KerMessAddIe(&m, &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
  Send(m, to);
}

// Sends the proxy with this Id; nothing when it no longer exists.
void ProxySend(DbItf* itf, KER_T_HANDLE to, int32_t id) {
  auto* row = static_cast<NET_WEB_PROXY_S*>(
      ApiDbItfGetSql(itf, "select * from NET_WEB_PROXY where Id=$1", &kProxyById, 1, id));
  if (!row) return;
  // Works on a copy of the record, so the numbers used below do not depend on how long the fetched
  // row lasts through the further queries.
  const NET_WEB_PROXY_S p = *row;
  // A proxy that has no port, or has both transports switched off, is reported as deleted, since
  // the subscriber may still be running it from an earlier update. TcpPort 8080 with both enable
  // fields 0 ends here.
  if ((p.TcpPort == 0 && p.TlsPort == 0) || (!p.TcpEnable && !p.TlsEnable)) {
    ProxyDeleted(to, p.Id);
    return;
  }
  DbMessOwner m(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_WEB_PROXY_UPDATE_IND, 1024));
  // Positional initialization: the values must stay in the member order of
  // NET_S_PVD_WEB_PROXY_CONFIG.
  NET_S_PVD_WEB_PROXY_CONFIG config{p.Id,           p.MaxClients, p.TcpPort, p.TlsPort,
                                    p.TlsMinProtocol, p.TlsCertId, kRequestForwarded | kMutualRedirect};
  if (p.TcpEnable) config.Flags |= kTcpEnable;
  if (p.TlsEnable) config.Flags |= kTlsEnable;
  KerMessAddIe(m.Slot(), &config, NET_IE_PVD_WEB_PROXY_CONFIG, sizeof config);
  for (const NET_S_PVD_ADDR_BIND& b : BoundAddresses(itf, kBindWebProxy, p.Id))
    KerMessAddIe(m.Slot(), &b, NET_IE_PVD_WEB_PROXY_BIND, sizeof b);
  // The rule record sent has no priority field, so the order of the IEs is what tells the receiver
  // which rule ranks higher. Dropping the descending sort would lose that.
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from NET_WEB_PROXY_RULE where ProxyId=$1 order by Priority desc", &kRulesOf, 1, p.Id);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* rule = static_cast<NET_WEB_PROXY_RULE_S*>(r);
    NET_S_PVD_WEB_PROXY_RULE e{rule->ClientId,    rule->Owner,          rule->Type,   rule->Methods,
                               rule->ContentType, rule->ContentSubtype, rule->Upgrade};
    AddWithText(m.Slot(), NET_IE_PVD_WEB_PROXY_RULE, e, rule->Path);
  }
  it = ApiDbItfIteratorSql(itf, 0, "select * from NET_WEB_PROXY_CLIENT where ProxyId=$1 order by Id", &kClientsOf, 1,
                           p.Id);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* client = static_cast<NET_WEB_PROXY_CLIENT_S*>(r);
    // A client without a host or with port 0 is left out of the message, while the rest of the
    // proxy is still sent.
    if (!client->Host || client->Port == 0) continue;
    AddWithText(m.Slot(), NET_IE_PVD_WEB_PROXY_CLIENT, NET_S_PVD_WEB_PROXY_CLIENT{client->Id, client->Port},
                client->Host);
  }
  Send(m.Release(), to);
}

// ---- PTP ports ----
void PtpSend(DbItf* itf, KER_T_HANDLE to, int32_t id) {
  auto* row =
      static_cast<NET_PTP_PORT_S*>(ApiDbItfGetSql(itf, "select * from NET_PTP_PORT where Id=$1", &kPtpById, 1, id));
  if (!row) return;
  // This copies the record but not its texts: McastGroup still points into the fetched row, which
  // is why it is parsed before BoundAddresses runs the next query.
  const NET_PTP_PORT_S p = *row;
  NET_S_PTP_PORT_CONFIG config{};
  config.Id = p.Id;
  config.Domain = uint32_t(p.Domain);
  // The capabilities, periods and response time are fixed here and are the same for each port; the
  // other settings come from the row.
  config.MasterCapability = 1;
  config.SlaveCapability = 0;
  config.Ieee1588 = p.Ieee1588;
  config.SyncPeriod = 1000;
  config.DelayPeriod = 10000;
  config.ResponseTime = 500;
  config.EventPort = p.EventPort;
  config.GeneralPort = p.GeneralPort;
  // Without a usable group the address is cleared explicitly, so that a failed parse leaves
  // nothing behind in it.
  if (!p.McastGroup || NetAddrFromText(&config.McastGroup, p.McastGroup, -1) != 1) NetAddrClear(&config.McastGroup);
  config.PeerIdentity.ClockIdentity = ~uint64_t(0);
  config.PeerIdentity.PortNumber = -1;
  DbMessOwner m(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_UPDATE_IND, 256));
  NET_S_PTP_PORT_IDENTITY identity{};
  // The clock identity and the row Id together name the port. PtpDeleted builds the same pair, so
  // the two have to stay alike for a deletion to match. The signed column value keeps its bits in
  // the cast.
  identity.ClockIdentity = uint64_t(p.Identity);
  identity.PortNumber = p.Id;
  KerMessAddIe(m.Slot(), &identity, NET_IE_PTP_PORT_IDENTITY, sizeof identity);
  KerMessAddIe(m.Slot(), &config, NET_IE_PTP_PORT_CONFIG, sizeof config);
  // A port that is disabled or has both ports 0 is still sent, but without binds; unlike a web
  // proxy it is not reported as deleted. When it is enabled with a port, at least the any address
  // follows.
  if (p.Enable && (p.EventPort != 0 || p.GeneralPort != 0))
    for (const NET_S_PVD_ADDR_BIND& b : BoundAddresses(itf, kBindPtpPort, p.Id))
      KerMessAddIe(m.Slot(), &b, NET_IE_PTP_PORT_BIND, sizeof b);
  Send(m.Release(), to);
}

// Takes the identity as a parameter because the row may already be gone or hold a new one.
void PtpDeleted(KER_T_HANDLE to, int64_t oldIdentity, int32_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PTP_PORT_DELETE_IND, 64);
  NET_S_PTP_PORT_IDENTITY identity{};
  identity.ClockIdentity = uint64_t(oldIdentity);
  identity.PortNumber = id;
  KerMessAddIe(&m, &identity, NET_IE_PTP_PORT_IDENTITY, sizeof identity);
  Send(m, to);
}

// ---- statistics ----
struct PortScanArg {
  DbItf* Itf;
  // Stamped into each row written during the scan, which lets NetDbPortStatRefresh recognize the
  // rows that were not reported.
  int32_t Pass;
};
// Callback for the platform's port scan. arg points to a PortScanArg on the stack of
// NetDbPortStatRefresh, so it is valid only until the scan returns.
void PortReported(void* arg, const char* addrText, int32_t protocol, int32_t port, int32_t range, int32_t own) {
  auto* a = static_cast<PortScanArg*>(arg);
  NetDbPortStatUpsert(a->Itf, addrText, protocol, port, range, own, a->Pass);
}

}  // namespace

// Lists the addresses bound to the object on this node only, as the node Id comes from the
// interface. The rows have the shape of BindRow, and BoundAddresses depends on that.
DbItfIterator* NetDbGetBindIter(DbItf* itf, int32_t objectType, int32_t objectId) {
  return ApiDbItfIteratorSql(itf, 0, "select * from zrf_NET_INTERFACE_GET_BIND($1,$2,$3)", &kGetBind, 3,
                             ApiDbItfNodeId(itf), objectType, objectId);
}

void NetDbStunSubscribe(DbItf* itf, KER_T_HANDLE subscriber) {
  // Deletes are not subscribed to: a removed server is announced by the user event, which carries
  // the old port and host that the missing row could no longer supply.
  ApiDbItfSubscribe(itf, &NET_STUN_SERVER, kChanged | kUserEvent, NET_MESS_ITF_SUBSCRIBE_STUN_SERVER_IND, nullptr);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from NET_STUN_SERVER order by Id", &kStunAll, 0);
  // The rows can be sent straight from the iteration here, because StunSendRow makes no query.
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    StunSendRow(subscriber, *static_cast<NET_STUN_SERVER_S*>(row));
}

// The old server first (Priority 0 removes it), then the row as it is now.
void NetDbStunChanged(DbItf* itf, KER_T_HANDLE subscriber, KerMess* m) {
  uint32_t event = DbNotifyEvent(m);
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY& key, const char* text) {
    // The event gives only the old port and host; the other values are fixed. If one message has
    // both bits and the host changed from "a" to "b", "a" goes out with priority 0 first and then
    // "b" with its own priority. In the opposite order, a change of priority alone would remove
    // the server just sent.
    if (event & kUserEvent) StunSend(subscriber, 0, key.ParInt, 500, -1, text);
    if (event & kChanged) {
      auto* row = static_cast<NET_STUN_SERVER_S*>(
          ApiDbItfGetSql(itf, "select * from NET_STUN_SERVER where Id=$1", &kStunById, 1, key.PrimaryKey));
      // The row may have been deleted since the event, and then there is nothing to announce.
      if (row) StunSendRow(subscriber, *row);
    }
  });
}

// A proxy is put together from its own row, clients, rules and binds, so all four are followed,
// each with its own message Id. NetDbWebProxyChanged tells them apart by that Id. The current
// proxies are sent after the subscriptions are in place.
void NetDbWebProxySubscribe(DbItf* itf, KER_T_HANDLE subscriber) {
  ApiDbItfSubscribe(itf, &NET_WEB_PROXY, kAllChanges, NET_MESS_WEB_PROXY_SUBSCRIBE_IND, nullptr);
  ApiDbItfSubscribe(itf, &NET_WEB_PROXY_CLIENT, kAllChanges, NET_MESS_WEB_PROXY_CLIENT_SUBSCRIBE_IND, nullptr);
  ApiDbItfSubscribe(itf, &NET_WEB_PROXY_RULE, kAllChanges, NET_MESS_WEB_PROXY_RULE_SUBSCRIBE_IND, nullptr);
  NetDbBindSubscribeGroup(itf, KER_MESS_GROUP_NET, kBindWebProxy, NET_MESS_WEB_PROXY_BIND_SUBSCRIBE_IND);
  for (int32_t id : RowIds<NET_WEB_PROXY_S>(itf, "select * from NET_WEB_PROXY order by Id", &kProxyIds))
    ProxySend(itf, subscriber, id);
}

// Whatever part changed, the whole proxy is sent again, since ProxySend builds the complete
// message from the tables.
void NetDbWebProxyChanged(DbItf* itf, KER_T_HANDLE subscriber, KerMess* m) {
  uint32_t event = DbNotifyEvent(m);
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY& key, const char*) {
    switch (m->Id) {
      case NET_MESS_WEB_PROXY_SUBSCRIBE_IND:
        // This has to be handled apart: ProxySend finds no row for a deleted proxy and would send
        // nothing, leaving the subscriber with the old one.
        if (event & DBITF_T_EVENT_DELETE)
          ProxyDeleted(subscriber, key.PrimaryKey);
        else
          ProxySend(itf, subscriber, key.PrimaryKey);
        break;
      case NET_MESS_WEB_PROXY_BIND_SUBSCRIBE_IND:
        // For binds the primary key in the event is the proxy's Id, not that of a bind row.
        ProxySend(itf, subscriber, key.PrimaryKey);
        break;
      default:  // a rule or client of the proxy in ParInt
        // The primary key is that of the rule or client itself, so the proxy comes from ParInt. A
        // deleted rule also ends here, and the proxy goes out again without it. If the proxy is
        // gone too, ProxySend sends nothing.
        ProxySend(itf, subscriber, key.ParInt);
        break;
    }
  });
}

void NetDbPtpSubscribe(DbItf* itf, KER_T_HANDLE subscriber) {
  // As with STUN servers, deletes are not subscribed to; the user event carries the old identity
  // needed for the removal.
  ApiDbItfSubscribe(itf, &NET_PTP_PORT, kChanged | kUserEvent, NET_MESS_PTP_PORT_SUBSCRIBE_IND, nullptr);
  NetDbBindSubscribeGroup(itf, KER_MESS_GROUP_NET, kBindPtpPort, NET_MESS_PTP_BIND_SUBSCRIBE_IND);
  for (int32_t id : RowIds<NET_PTP_PORT_S>(itf, "select * from NET_PTP_PORT order by Id", &kPtpAll))
    PtpSend(itf, subscriber, id);
}

void NetDbPtpChanged(DbItf* itf, KER_T_HANDLE subscriber, KerMess* m) {
  uint32_t event = DbNotifyEvent(m);
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY& key, const char* text) {
    // A bind event, whatever its kind, only means that the port must be sent again with its
    // present binds, so the event bits are not looked at and the steps below are skipped.
    if (m->Id == NET_MESS_PTP_BIND_SUBSCRIBE_IND) {
      PtpSend(itf, subscriber, key.PrimaryKey);
      return;
    }
    // The old clock identity travels as decimal text. The deletion has to precede the update: if
    // the identity is unchanged, the reverse order would remove the port just sent.
    if (event & kUserEvent) PtpDeleted(subscriber, strtoll(text, nullptr, 10), key.PrimaryKey);
    if (event & kChanged) PtpSend(itf, subscriber, key.PrimaryKey);
  });
}

namespace {
// Follows $1 to $7 of the upsert: node, address text, protocol, port, range, own, pass.
const DbCursorParam kPortStatParams[] = {kInt, kText, kInt, kInt, kInt, kInt, kInt};
const DbCursor kPortStatUpsert = {"NET_IP_PORT_STAT_UPSERT", &NET_IP_PORT_STAT, nullptr, nullptr, 0, 7,
                                  kPortStatParams, {}};
const DbCursorParam kTwo[] = {kInt, kInt};
const DbCursor kPortStatDeleteOld = {"NET_IP_PORT_STAT_DELETE_OLD", &NET_IP_PORT_STAT, nullptr, nullptr, 0, 2, kTwo,
                                     {}};
// Follows $1 to $6 of the upsert in NetDbWebProxySetStatus: node, proxy, type, result type, result
// Id, counter. An existing row is overwritten only if zrf_dbitfstatecountercheck accepts the new
// counter against the stored one; a first insert is not checked.
const DbCursorParam kStatusParams[] = {kInt, kInt, kInt, kInt, kInt, kInt};
const DbCursor kStatusUpsert = {"NET_WEB_PROXY_STAT_UPSERT", &NET_WEB_PROXY_STAT, nullptr, nullptr, 0, 6,
                                kStatusParams, {}};
const DbCursorParam kStatusKey[] = {kInt, kInt, kInt};
const DbCursor kStatusDelete = {"NET_WEB_PROXY_STAT_DELETE", &NET_WEB_PROXY_STAT, nullptr, nullptr, 0, 3, kStatusKey,
                                {}};
}  // namespace

// Stores one reported port. The insert selects from NET_INTERFACE_ADDR, so an address unknown on
// this node yields no row and nothing is written; if several rows have the address, the lowest Id
// is taken. A port already stored gets the new range, own flag and pass in place of the old ones.
int32_t NetDbPortStatUpsert(DbItf* itf, const char* addrText, int32_t protocol, int32_t port, int32_t range,
                            int32_t own, int32_t pass) {
  return ApiDbItfCommand(
      itf,
      "insert into NET_IP_PORT_STAT (NodeId,AddrId,Protocol,Port,Range,Own,Update) select $1,a.Id,$3,$4,$5,$6::integer"
      "<>0,$7 from NET_INTERFACE_ADDR a where a.NodeId=$1 and a.IpAddr=$2 order by a.Id limit 1 on conflict "
      "(NodeId,AddrId,Protocol,Port) do update set Range=excluded.Range,Own=excluded.Own,Update=excluded.Update",
      &kPortStatUpsert, 7, ApiDbItfNodeId(itf), addrText ? addrText : "", protocol, port, range, own, pass);
}

// Marks and sweeps: the scan stamps each port it reports with pass, then the rows of this node
// with another stamp are deleted. With pass 7, a port seen again moves from 6 to 7 and stays,
// while one still at 6 goes. The value therefore has to differ from that of the previous run.
void NetDbPortStatRefresh(DbItf* itf, const NetDbPlatformOps& platform, void* ctx, int32_t pass) {
  // Without a scan function no row gets the new stamp, so the delete below removes the node's rows
  // left from other passes.
  if (platform.PortScan) {
    PortScanArg arg{itf, pass};
    platform.PortScan(ctx, PortReported, &arg);
  }
  ApiDbItfCommand(itf, "delete from NET_IP_PORT_STAT where NodeId=$1 and Update!=$2", &kPortStatDeleteOld, 2,
                  ApiDbItfNodeId(itf), pass);
}

void NetDbWebProxySetStatus(DbItf* itf, KerMess* m) {
  void* ie = KerMessFindIe(m, NET_IE_PVD_WEB_PROXY_STATUS);
  // A message without a complete status is ignored, as the copy below reads the whole structure.
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_PVD_WEB_PROXY_STATUS)) return;
  NET_S_PVD_WEB_PROXY_STATUS s;
  memcpy(&s, ie, sizeof s);
  int32_t node = ApiDbItfNodeId(itf);
  // ResultId -1 withdraws the status: the row for this node, proxy and type is deleted, without
  // comparing counters.
  if (s.ResultId == -1) {
    ApiDbItfCommand(itf, "delete from NET_WEB_PROXY_STAT where NodeId=$1 and ProxyId=$2 and ProxyType=$3",
                    &kStatusDelete, 3, node, s.Id, s.Type);
    return;
  }
  // A status of a proxy that is gone is dropped rather than failing the transaction.
  ApiDbItfCommand(itf,
                  "insert into NET_WEB_PROXY_STAT (NodeId,ProxyId,ProxyType,Result_Type,Result_Id,UpCounter) select "
                  "$1,p.Id,$3,$4,$5,$6 from NET_WEB_PROXY p where p.Id=$2 on conflict (NodeId,ProxyId,ProxyType) do "
                  "update set Result_Type=excluded.Result_Type,Result_Id=excluded.Result_Id,"
                  "UpCounter=excluded.UpCounter where zrf_dbitfstatecountercheck(excluded.UpCounter,"
                  "NET_WEB_PROXY_STAT.UpCounter)",
                  &kStatusUpsert, 6, node, s.Id, s.Type, s.ResultType, s.ResultId, s.UpCounter);
}
