// The sync of the provider state's interfaces, addresses and routes into this node's rows, and the
// bind look-up. The registry is copied first, so no provider lock is held across a statement.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/net/netdb/NetDb.h"

namespace {

// Brings one node's interface, address and route rows in line with the network state held in
// memory, then hands out the default address assignments. NetDbItfSync copies the registry into
// vectors and passes them to the steps inside one transaction. Their order matters: addresses and
// routes find their interface row by SystemId, and the assignments pick from the address rows.
// Each step that compares stored rows first reads them into a vector, then drops or invalidates
// what is no longer reported, then writes what is. NetDbGetBindAddr stands apart and only asks a
// stored function for one address.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 255, 0, 0};

struct IntRec {
  int32_t Value;
};
const DbColumn kValueCol = {DB_COL_INTEGER, "VALUE", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
// Describes a result of one integer column read into IntRec. The upsert and insert cursors below
// also use it, although their statements return no rows.
const DbTable kIntShape = {"NET_DB_ITF_INT_RESULT", DB_TABLE_F_SHAPE, 0, 0, sizeof(IntRec), nullptr, nullptr, nullptr,
                           nullptr, 0, nullptr, 1, &kValueCol, 0, nullptr, 0, nullptr, 0, nullptr, {}};
struct BindRow {
  int32_t Id;
  char* IpAddr;
};
// The offsets are written by hand and must follow BindRow: the pointer after the 4-byte Id is
// aligned to 8 on a 64-bit platform. A change to the struct needs the same change here.
const DbColumn kBindRowCols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                 {DB_COL_VARCHAR, "IPADDR", 8, 128, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kBindShape = {"NET_S_INTERFACE_BIND_CURSOR", DB_TABLE_F_SHAPE, 0, 0, sizeof(BindRow), nullptr, nullptr,
                            nullptr, nullptr, 0, nullptr, 2, kBindRowCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
struct RouteRow {
  int32_t Id, IpPrefixLength, IfIndex;
  char* IpPrefixAddr;
};
// Three 4-byte integers end at 12, so the pointer that follows them sits at 16. The select list in
// SyncRoutes names the columns in this order too.
const DbColumn kRouteRowCols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                  {DB_COL_INTEGER, "IPPREFIXLENGTH", 4, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                  {DB_COL_INTEGER, "IFINDEX", 8, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                  {DB_COL_VARCHAR, "IPPREFIXADDR", 16, 128, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kRouteShape = {"NET_DB_ROUTE_ROW", DB_TABLE_F_SHAPE, 0, 0, sizeof(RouteRow), nullptr, nullptr, nullptr,
                             nullptr, 0, nullptr, 4, kRouteRowCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

const DbCursorParam kOne[] = {kInt};
// Shared by the statements that take a single integer, which is the node's Id in some calls and a
// row's Id in others.
const DbCursor kIntOfNode = {"NET_DB_ITF_INT", &kIntShape, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursor kItfOfNode = {"NET_INTERFACE_NODE", &NET_INTERFACE, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursor kAddrOfNode = {"NET_INTERFACE_ADDR_NODE", &NET_INTERFACE_ADDR, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursor kRouteOfNode = {"NET_IP_ROUTE_NODE", &kRouteShape, nullptr, nullptr, 0, 1, kOne, {}};
// The entries stand for $1 to $6 in order, so this array, the SQL text and the arguments of the
// call must change together: node, SystemId, Name, Type, MAC as hex text, Dhcp.
const DbCursorParam kItfUpsertParams[] = {kInt, kText, kText, kInt, kText, kInt};
const DbCursor kItfUpsert = {"NET_INTERFACE_UPSERT", &kIntShape, nullptr, nullptr, 0, 6, kItfUpsertParams, {}};
const DbCursorParam kAddrUpsertParams[] = {kInt, kText, kText, kInt, kInt, kText};
const DbCursor kAddrUpsert = {"NET_INTERFACE_ADDR_UPSERT", &kIntShape, nullptr, nullptr, 0, 6, kAddrUpsertParams, {}};
const DbCursorParam kRouteUpsertParams[] = {kInt, kInt, kText, kInt, kInt, kText};
const DbCursor kRouteUpsert = {"NET_IP_ROUTE_UPSERT", &kIntShape, nullptr, nullptr, 0, 6, kRouteUpsertParams, {}};
const DbCursorParam kThree[] = {kInt, kInt, kInt};
const DbCursor kGetBind = {"NET_S_INTERFACE_BIND_CURSOR", &kBindShape, nullptr, nullptr, 0, 3, kThree, {}};

struct ItfCopy {
  int32_t Index;
  std::string SystemId, Name, MacHex;
  int32_t Type, Dhcp;
};
struct AddrCopy {
  std::string SystemId, Addr, Gateway;
  int32_t Version, PrefixLength;
};
// The prefix is held twice: as text for the insert, and as an address for the comparison with
// stored rows, which must not depend on spelling.
struct RouteCopy {
  std::string SystemId, Prefix;
  NET_S_IP_ADDR PrefixAddr;
  int32_t PrefixLength, IfIndex, Metric;
};

// An address with Version 0 is not passed to the formatter and gives an empty string.
std::string Text(const NET_S_IP_ADDR& a) {
  if (a.Version == 0) return "";
  char t[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a, t, sizeof t);
  return t;
}

// The interfaces must be collected first, because addresses and routes carry only an interface
// index and are tied to a SystemId through the finished interface list. Entries whose index is not
// in that list are left out, since their statements look up the interface row by SystemId.
void CopyRegistry(NetPvdState* s, std::vector<ItfCopy>* itfs, std::vector<AddrCopy>* addrs,
                  std::vector<RouteCopy>* routes) {
  for (NetPvdItf* i = NetPvdItfNext(s, nullptr); i; i = NetPvdItfNext(s, i)) {
    char hex[2 * NET_MAC_SIZE + 1];
    // Each round writes two digits and a terminator, and the next round overwrites that
    // terminator. The bytes 0x00 and 0x1a become "001a", the form that decode(...,'hex') turns
    // back into bytes.
    for (uint32_t b = 0; b < NET_MAC_SIZE; ++b) snprintf(hex + 2 * b, 3, "%02x", i->Mac[b]);
    itfs->push_back({i->InterfaceIndex, i->SystemId, i->Name, hex, i->Type, i->Dhcp ? 1 : 0});
  }
  // The returned pointer refers into the interface vector, so it holds only while that vector does
  // not grow; the loops below add to the other two.
  auto systemIdOf = [&](int32_t index) -> const std::string* {
    for (const ItfCopy& i : *itfs)
      if (i.Index == index) return &i.SystemId;
    return nullptr;
  };
  for (NetPvdLocalAddr* a = NetPvdLocalAddrNext(s, nullptr); a; a = NetPvdLocalAddrNext(s, a)) {
    const std::string* id = systemIdOf(int32_t(a->Key.InterfaceIndex));
    if (id) addrs->push_back({*id, Text(a->Key.Addr), Text(a->Gateway), int32_t(a->Key.Addr.Version), a->PrefixLength});
  }
  for (NetPvdRoute* r = NetPvdRouteNext(s, nullptr); r; r = NetPvdRouteNext(s, r)) {
    const std::string* id = systemIdOf(int32_t(r->Key.InterfaceIndex));
    if (!id) continue;
    // The column is a signed integer: a saturated metric is stored as its largest value.
    int32_t metric = int32_t(std::min<uint32_t>(r->Key.Metric, INT_MAX));
    routes->push_back({*id, Text(r->Key.Prefix), r->Key.Prefix, int32_t(r->Key.PrefixLength),
                       int32_t(r->Key.InterfaceIndex), metric});
  }
}

// Interfaces are matched by SystemId, not by name or index, so a renamed interface keeps its row
// and Id. The upsert sets Valid again, which lets an interface that comes back reuse its earlier
// row. With an empty list, every row read goes to the invalidate function.
void SyncInterfaces(DbItf* itf, int32_t node, const std::vector<ItfCopy>& itfs) {
  std::vector<std::pair<int32_t, std::string>> rows;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from NET_INTERFACE where NodeId=$1 order by Id",
                                          &kItfOfNode, 1, node);
  // A null iterator counts as no rows. The rows are copied out so that the reading is over before
  // the first invalidate command goes out on the same itf.
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    auto* r = static_cast<NET_INTERFACE_S*>(row);
    rows.emplace_back(r->Id, r->SystemId ? r->SystemId : "");
  }
  for (const auto& [id, systemId] : rows) {
    bool reported = std::any_of(itfs.begin(), itfs.end(), [&](const ItfCopy& i) { return i.SystemId == systemId; });
    if (!reported) ApiDbItfCommand(itf, "select zrf_NET_INTERFACE_INVALIDATE($1)", &kIntOfNode, 1, id);
  }
  for (const ItfCopy& i : itfs)
    ApiDbItfCommand(itf,
                    "insert into NET_INTERFACE (NodeId,SystemId,Name,Type,MacAddr,Dhcp,Valid) values "
                    "($1,$2,$3,$4,decode($5,'hex'),$6::integer<>0,true) on conflict (SystemId,NodeId) do update set "
                    "Name=excluded.Name,Type=excluded.Type,MacAddr=excluded.MacAddr,Dhcp=excluded.Dhcp,Valid=true",
                    &kItfUpsert, 6, node, i.SystemId.c_str(), i.Name.c_str(), i.Type, i.MacHex.c_str(), i.Dhcp);
}

// The ANY interface with the any addresses of both versions, once per node.
void EnsureAnyInterface(DbItf* itf, int32_t node) {
  // The row is recognised by Type=1 because its SystemId is a fresh random UUID, so a second
  // insert would not conflict with the first. The cast is needed since count(*) is a bigint and
  // IntRec holds four bytes.
  auto* n = static_cast<IntRec*>(ApiDbItfGetSql(
      itf, "select count(*)::integer as Value from NET_INTERFACE where NodeId=$1 and Type=1", &kIntOfNode, 1, node));
  if (n && n->Value > 0) return;
  ApiDbItfCommand(itf,
                  "with i as (insert into NET_INTERFACE (NodeId,SystemId,Name,Type,MacAddr,Valid) values "
                  "($1,upper(gen_random_uuid()::text),'Any addresses',1,''::bytea,true) returning Id) "
                  "insert into NET_INTERFACE_ADDR (NodeId,ItfId,IpPrefixLength,IpVersion,IpAddr,IpGatewayAddr,Valid) "
                  "select $1,i.Id,0,v.ver,v.addr,'',true from i,(values (4,'0.0.0.0'),(6,'::')) v(ver,addr)",
                  &kIntOfNode, 1, node);
}

void SyncAddresses(DbItf* itf, NetPvdState* s, int32_t node, const std::vector<AddrCopy>& addrs) {
  std::vector<std::pair<int32_t, std::string>> rows;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from NET_INTERFACE_ADDR where NodeId=$1 order by Id",
                                          &kAddrOfNode, 1, node);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    auto* r = static_cast<NET_INTERFACE_ADDR_S*>(row);
    rows.emplace_back(r->Id, r->IpAddr ? r->IpAddr : "");
  }
  for (const auto& [id, text] : rows) {
    NET_S_IP_ADDR a{};
    bool found = false;
    // The look-up goes to the provider state itself, not to the copied list, and by address alone
    // without the interface. A stored text that does not parse counts as not found, so its row is
    // invalidated.
    if (NetAddrFromText(&a, text.c_str(), -1) == 1) {
      NetPvdLocalAddr* entry = NetPvdLocalAddrFind(s, &a);
      found = entry != nullptr;
      // A found entry has to be given back; only its existence matters here, so this happens
      // before the database command below.
      if (entry) NetPvdLocalAddrRelease(s, entry);
    }
    if (!found) ApiDbItfCommand(itf, "select zrf_NET_INTERFACE_ADDR_INVALIDATE($1)", &kIntOfNode, 1, id);
  }
  // An invalid row of the version takes the address (its assignments stay), unless the address has a
  // row of its own on the interface already; else the address gets a row.
  for (const AddrCopy& a : addrs)
    ApiDbItfCommand(
        itf,
        "with a as (select i.Id from NET_INTERFACE i where i.NodeId=$1 and i.SystemId=$2 and not exists(select 1 "
        "from NET_INTERFACE_ADDR x where x.ItfId=i.Id and x.NodeId=$1 and x.Valid and x.IpAddr=$3 and x.IpVersion=$4 "
        "and x.IpPrefixLength=$5 and x.IpGatewayAddr is not distinct from $6)), "
        "u as (update NET_INTERFACE_ADDR set IpAddr=$3,IpPrefixLength=$5,IpGatewayAddr=$6,Valid=true where Id=(select "
        "x.Id from NET_INTERFACE_ADDR x join a on x.ItfId=a.Id where x.NodeId=$1 and not x.Valid and x.IpVersion=$4 "
        "and not exists(select 1 from NET_INTERFACE_ADDR y where y.ItfId=a.Id and y.NodeId=$1 and y.IpAddr=$3) order "
        "by x.Id limit 1) returning Id) "
        "insert into NET_INTERFACE_ADDR (NodeId,ItfId,IpAddr,IpVersion,IpPrefixLength,IpGatewayAddr,Valid) select "
        "$1,a.Id,$3,$4,$5,$6,true from a where not exists(select 1 from u) on conflict (IpAddr,ItfId,NodeId) do update "
        "set IpVersion=excluded.IpVersion,IpPrefixLength=excluded.IpPrefixLength,IpGatewayAddr=excluded.IpGatewayAddr,"
        "Valid=true",
        &kAddrUpsert, 6, node, a.SystemId.c_str(), a.Addr.c_str(), a.Version, a.PrefixLength, a.Gateway.c_str());
}

// Routes that are gone are deleted, not invalidated. The metric takes no part in the match,
// because the upsert refreshes it on the row that stays.
void SyncRoutes(DbItf* itf, int32_t node, const std::vector<RouteCopy>& routes) {
  std::vector<RouteRow> rows;
  std::vector<std::string> prefixes;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select Id,IpPrefixLength,IfIndex,IpPrefixAddr from NET_IP_ROUTE where NodeId=$1 order by Id",
      &kRouteOfNode, 1, node);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    auto* r = static_cast<RouteRow*>(row);
    // The copied struct still points at text owned by the iterator's row. Only its integers are
    // used after the loop; the text is read from prefixes, which has the same index.
    rows.push_back(*r);
    prefixes.push_back(r->IpPrefixAddr ? r->IpPrefixAddr : "");
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    NET_S_IP_ADDR p{};
    bool parsed = NetAddrFromText(&p, prefixes[i].c_str(), -1) == 1;
    // Prefixes are compared as parsed addresses, so two spellings of one IPv6 prefix match. A
    // route that moved to another IfIndex does not match: its old row is deleted and the upsert
    // below writes it anew.
    bool kept = parsed && std::any_of(routes.begin(), routes.end(), [&](const RouteCopy& r) {
                  return r.PrefixLength == rows[i].IpPrefixLength && r.IfIndex == rows[i].IfIndex &&
                         NetAddrCompare(&r.PrefixAddr, &p) == 0;
                });
    if (!kept) ApiDbItfCommand(itf, "delete from NET_IP_ROUTE where Id=$1", &kIntOfNode, 1, rows[i].Id);
  }
  // The insert selects from NET_INTERFACE, so a route whose interface has no row on this node
  // writes nothing instead of failing.
  for (const RouteCopy& r : routes)
    ApiDbItfCommand(itf,
                    "insert into NET_IP_ROUTE (NodeId,ItfId,IpPrefixLength,IpPrefixAddr,Metric,IfIndex) select "
                    "$1,i.Id,$2,$3,$4,$5 from NET_INTERFACE i where i.NodeId=$1 and i.SystemId=$6 on conflict "
                    "(IpPrefixLength,IpPrefixAddr,ItfId,NodeId) do update set Metric=excluded.Metric,"
                    "IfIndex=excluded.IfIndex",
                    &kRouteUpsert, 6, node, r.PrefixLength, r.Prefix.c_str(), r.Metric, r.IfIndex, r.SystemId.c_str());
}

struct DefaultRule {
  int32_t Id, AddrType, Mode;
  std::string Name;
};
struct DefaultRuleRow {
  int32_t Id, AddrType, Mode, Used;
  char* Name;
};
// The four integers fill bytes 0 to 15, which puts the name pointer at 16. Used is a computed
// column, -1 when the rule has no record on this node yet.
const DbColumn kDefaultRowCols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                    {DB_COL_INTEGER, "ADDRTYPE", 4, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                    {DB_COL_INTEGER, "MODE", 8, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                    {DB_COL_INTEGER, "USED", 12, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                    {DB_COL_VARCHAR, "NAME", 16, 255, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kDefaultShape = {"NET_DB_DEFAULT_RULE_ROW", DB_TABLE_F_SHAPE, 0, 0, sizeof(DefaultRuleRow), nullptr,
                               nullptr, nullptr, nullptr, 0, nullptr, 5, kDefaultRowCols, 0, nullptr, 0, nullptr, 0,
                               nullptr, {}};
const DbCursor kDefaultRules = {"NET_DB_DEFAULT_RULES", &kDefaultShape, nullptr, nullptr, 0, 1, kOne, {}};
const DbCursorParam kItfByName[] = {kInt, kText};
const DbCursor kItfNamed = {"NET_DB_ITF_NAMED", &kIntShape, nullptr, nullptr, 0, 2, kItfByName, {}};
const DbCursorParam kTwoInts[] = {kInt, kInt};
const DbCursor kAddrOfItf = {"NET_INTERFACE_ADDR_ITF_ROWS", &NET_INTERFACE_ADDR, nullptr, nullptr, 0, 2, kTwoInts, {}};
const DbCursorParam kAssignParams[] = {kInt, kInt, kInt};
const DbCursor kAssignInsert = {"NET_DB_DEFAULT_ASSIGN", &kIntShape, nullptr, nullptr, 0, 3, kAssignParams, {}};
const DbCursorParam kUsedParams[] = {kInt, kInt, kInt, kInt};
const DbCursor kUsedUpsert = {"NET_DB_DEFAULT_USED", &kIntShape, nullptr, nullptr, 0, 4, kUsedParams, {}};

// These are bits, so a rule's Mode can combine them: 5 asks for IPv4 and for IPv6 that is not
// link-local. The record of what was already applied uses the same bits.
enum : int32_t { kModeIpv4 = 1, kModeIpv6LinkLocal = 2, kModeIpv6Public = 4 };

// The mode an address falls under: IPv4, IPv6 link-local (fe80::/10) or other IPv6.
int32_t ModeOf(const NET_S_IP_ADDR& a) {
  if (a.Version == NET_E_IP_VERSION_VERSION_4) return kModeIpv4;
  // A /10 prefix covers the first byte and the top two bits of the second, which the mask 0xC0
  // keeps. So fe80 to febf match (0xBF & 0xC0 is 0x80), while fec0 does not.
  bool linkLocal = a.Spec.Bytes[0] == 0xFE && (a.Spec.Bytes[1] & 0xC0) == 0x80;
  return linkLocal ? kModeIpv6LinkLocal : kModeIpv6Public;
}

// Each rule assigns the addresses of the named interface to its address type, once per mode and
// node; then every address type that has neither an assignment on this node nor a rule gets the
// node's "0.0.0.0".
void DefaultAssignments(DbItf* itf, int32_t node) {
  std::vector<DefaultRule> rules;
  // Runs parallel to rules: used[i] belongs to rules[i].
  std::vector<int32_t> used;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0,
      "select d.Id,d.AddrType,d.Mode,coalesce(u.Mode,-1) as Used,d.Name from NET_INTERFACE_ADDR_ASSIGN_DEFAULT d left "
      "join NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED u on u.Id=d.Id and u.NodeId=$1 order by d.Id",
      &kDefaultRules, 1, node);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    auto* r = static_cast<DefaultRuleRow*>(row);
    rules.push_back({r->Id, r->AddrType, r->Mode, r->Name ? r->Name : ""});
    used.push_back(r->Used);
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const DefaultRule& rule = rules[i];
    // The -1 for a missing record must become 0 first. As a mask it has all bits set, and the next
    // line would then find nothing pending.
    int32_t earlier = used[i] < 0 ? 0 : used[i];
    // With Mode 5 and bit 1 already applied, 5 & ~1 leaves 4. A rule with nothing pending is
    // skipped, so an assignment removed after its mode was recorded is not made again.
    int32_t pending = rule.Mode & ~earlier;
    if (pending == 0) continue;
    auto* found = static_cast<IntRec*>(ApiDbItfGetSql(
        itf, "select Id as Value from NET_INTERFACE where NodeId=$1 and Name=$2 order by Id", &kItfNamed, 2,
        node, rule.Name.c_str()));
    // No record is written when the named interface does not exist yet, so the whole rule stays
    // pending for a later sync.
    if (!found) continue;
    int32_t itfId = found->Value;
    std::vector<std::pair<int32_t, int32_t>> addrs;  // {address Id, mode}
    it = ApiDbItfIteratorSql(itf, 0, "select * from NET_INTERFACE_ADDR where NodeId=$1 and ItfId=$2 order by Id",
                             &kAddrOfItf, 2, node, itfId);
    for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
      auto* a = static_cast<NET_INTERFACE_ADDR_S*>(row);
      NET_S_IP_ADDR parsed{};
      // Addresses that do not parse have no mode and are left out of the assignment.
      if (a->IpAddr && NetAddrFromText(&parsed, a->IpAddr, -1) == 1) addrs.emplace_back(a->Id, ModeOf(parsed));
    }
    int32_t applied = 0;
    for (const auto& [addrId, mode] : addrs) {
      if (!(pending & mode)) continue;
      ApiDbItfCommand(itf,
                      "insert into NET_INTERFACE_ADDR_ASSIGN (NodeId,AddrTypeId,AddrId) values ($1,$2,$3) on conflict "
                      "do nothing",
                      &kAssignInsert, 3, node, rule.AddrType, addrId);
      // Only modes for which an address was found are recorded. A rule with Mode 5 on an interface
      // that has just an IPv4 address stores 1, and bit 4 is tried again at the next sync. An
      // assignment that existed before counts as applied as well.
      applied |= mode;
    }
    // Written even when nothing was applied; the mask then keeps its earlier value and only the
    // interface is brought up to date.
    ApiDbItfCommand(itf,
                    "insert into NET_INTERFACE_ADDR_ASSIGN_DEFAULT_USED (Id,NodeId,ItfId,Mode) values ($1,$2,$3,$4) "
                    "on conflict (Id,NodeId) do update set Mode=excluded.Mode,ItfId=excluded.ItfId",
                    &kUsedUpsert, 4, rule.Id, node, itfId, earlier | applied);
  }
  ApiDbItfCommand(itf,
                  "insert into NET_INTERFACE_ADDR_ASSIGN (NodeId,AddrTypeId,AddrId) select $1,t.Id,a.Id from "
                  "NET_INTERFACE_ADDR_TYPE t,(select Id from NET_INTERFACE_ADDR where NodeId=$1 and IpAddr='0.0.0.0' "
                  "order by Id limit 1) a where not exists(select 1 from NET_INTERFACE_ADDR_ASSIGN s where "
                  "s.AddrTypeId=t.Id and s.NodeId=$1) and not exists(select 1 from NET_INTERFACE_ADDR_ASSIGN_DEFAULT d "
                  "where d.AddrType=t.Id) on conflict do nothing",
                  &kIntOfNode, 1, node);
}

}  // namespace

void NetDbItfSync(DbItf* itf) {
  NetPvdState* s = NetPvdStateGet();
  std::vector<ItfCopy> itfs;
  std::vector<AddrCopy> addrs;
  std::vector<RouteCopy> routes;
  // Without a provider state the lists stay empty, so the interface step invalidates the rows it
  // reads and the route step deletes them.
  if (s) CopyRegistry(s, &itfs, &addrs, &routes);
  int32_t node = ApiDbItfNodeId(itf);
  // One transaction: other sessions see the node's network as before or as after the sync.
  ApiDbItfBegin(itf);
  // The steps report no result and none of them ends the sync early, so the transaction opened
  // above always reaches its end call. A new early return in between would leave it open.
  SyncInterfaces(itf, node, itfs);
  EnsureAnyInterface(itf, node);
  // This step needs the provider state for its look-ups, so without one the address rows stay as
  // they are.
  if (s) SyncAddresses(itf, s, node, addrs);
  SyncRoutes(itf, node, routes);
  DefaultAssignments(itf, node);
  ApiDbItfEnd(itf, 2);
}

// Returns 1 only when the stored function gives a row whose address text parses. No row, a null
// address and an unreadable text all give 0.
int NetDbGetBindAddr(DbItf* itf, int32_t objectId, NET_S_IP_ADDR* out) {
  // Cleared before the query, so the caller does not see an old address when no row comes back.
  NetAddrClear(out);
  auto* row = static_cast<BindRow*>(ApiDbItfGetSql(itf, "select * from zrf_NET_INTERFACE_GET_BIND($1,$2,$3)",
                                                   &kGetBind, 3, ApiDbItfNodeId(itf), 983040, objectId));
  return row && row->IpAddr && NetAddrFromText(out, row->IpAddr, -1) == 1;
}
