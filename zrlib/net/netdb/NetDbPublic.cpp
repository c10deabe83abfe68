// Public address mapping: the public addresses of the node (behind address translation), the mapping
// of private transport addresses to public ones, the per-node public address, the in-memory cache
// that any thread can ask without the database, and the module's part: loading and following the
// cache and answering ITF_GET_PUBLIC_MAPPING_REQ from the tables.
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/net/netdb/NetDbInternal.h"

namespace {

// Callers give the kind before the default and flags, while the returned initializer follows the
// member order of DbColumn, so a change to that struct has to be matched here.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
template <typename T>
constexpr uint32_t Count(const T& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}
// The column descriptors keep pointers to these two, so they must have static storage and outlive
// the tables.
const int32_t kZero = 0, kOne = 1;

using Public = NET_PUBLIC_ADDR_S;
// The key and index arrays below pick columns by position, so a column inserted in the middle
// shifts what they refer to. The same holds for kMapCols and kDockerCols.
const DbColumn kPublicCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Public, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_VARCHAR, "IPADDR", offsetof(Public, IpAddr), 128),
    Col(DB_COL_VARCHAR, "DOMAIN", offsetof(Public, Domain), 255),
};
const DbColumn* const kPublicKey[] = {&kPublicCols[0]};
const DbColumn* const kPublicIp[] = {&kPublicCols[1]};
const DbIndex kPublicIndexes[] = {{nullptr, "NET_PUBLIC_ADDR_IP", 1, kPublicIp, nullptr, 1}};

using Mapping = NET_PUBLIC_ADDR_MAPPING_S;
const DbColumn kMapCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Mapping, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Mapping, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "PROTOCOL", offsetof(Mapping, Protocol), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "PORT_RANGE", offsetof(Mapping, Port_Range), 4, DB_KIND_DEFAULT, &kOne),
    Col(DB_COL_INTEGER, "PUBLIC_IPADDR", offsetof(Mapping, Public_IpAddr), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "PUBLIC_PORT", offsetof(Mapping, Public_Port), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "PRIVATE_IPADDR", offsetof(Mapping, Private_IpAddr), 128),
    Col(DB_COL_INTEGER, "PRIVATE_PORT", offsetof(Mapping, Private_Port), 4, DB_KIND_DEFAULT, &kZero),
};
// Describes the key of DB_ITF_INSTANCES just far enough for the foreign keys here to refer to it;
// the mapping table and the docker table share it.
const DbColumn kInstanceId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kInstanceKey[] = {&kInstanceId};
const DbColumn* const kMapNode[] = {&kMapCols[1]};
const DbColumn* const kMapPublicId[] = {&kMapCols[4]};
// Positions 4, 5 and 2 are public address Id, public port and protocol; the private index below
// uses 6, 7 and 2. Protocol is part of both, so one port number can be mapped separately for each
// protocol.
const DbColumn* const kMapPublic[] = {&kMapCols[4], &kMapCols[5], &kMapCols[2]};
const DbColumn* const kMapPrivate[] = {&kMapCols[6], &kMapCols[7], &kMapCols[2]};
// A mapping refers to its node and to the Id of a NET_PUBLIC_ADDR row. PUBLIC_IPADDR is therefore
// an integer reference, not address text.
const DbForeignKey kMapFks[] = {{1, kMapNode, &DB_ITF_INSTANCES, kInstanceKey, 0},
                                {1, kMapPublicId, &NET_PUBLIC_ADDR, kPublicKey, 0}};
const DbIndex kMapIndexes[] = {{nullptr, "NET_PUBLIC_ADDR_MAP_PUBLIC", 3, kMapPublic, nullptr, 1},
                               {nullptr, "NET_PUBLIC_ADDR_MAP_PRIVATE", 3, kMapPrivate, nullptr, 1},
                               {nullptr, "NET_PUBLIC_ADDR_MAP_NODE", 1, kMapNode, nullptr, 0},
                               {nullptr, "NET_PUBLIC_ADDR_MAP_PUBLIC_ID", 1, kMapPublicId, nullptr, 0}};

// Id is both the key here and a foreign key to NET_PUBLIC_ADDR, so a row extends exactly one
// public address row. Unlike the other two tables the key is not generated: the public address has
// to exist first and its Id be supplied.
struct DockerRec {
  int32_t Id, NodeId;
  char* PrivateAddr;
};
const DbColumn kDockerCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(DockerRec, Id), 4, DB_KIND_KEY),
    Col(DB_COL_INTEGER, "NODEID", offsetof(DockerRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_VARCHAR, "PRIVATEADDR", offsetof(DockerRec, PrivateAddr), 128),
};
const DbColumn* const kDockerId[] = {&kDockerCols[0]};
const DbColumn* const kDockerNode[] = {&kDockerCols[1]};
const DbForeignKey kDockerFks[] = {{1, kDockerId, &NET_PUBLIC_ADDR, kPublicKey, 0},
                                   {1, kDockerNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};

// Emits trigger code that rejects updates, so a row can only be inserted or deleted. The generator
// also calls it with declare set; there are no variables to declare, so nothing is printed then.
void DockerBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='UPDATE' THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'update is not available';");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kDockerBefore[] = {DockerBefore};
// The node's public address goes with its row, and its mappings by cascade.
void DockerAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='DELETE' THEN");
  // The docker row is already gone when an after trigger runs, so its own foreign key no longer
  // holds on to the public address row deleted here.
  DbGenPrintf(gen, "\tdelete from NET_PUBLIC_ADDR where Id=OLD.Id;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kDockerAfter[] = {DockerAfter};

// ---- the cache ----
struct PrivateKey {
  int32_t Port;
  NET_S_IP_ADDR Addr;
  uint32_t Protocol;
};
// Orders by port, then address, then protocol. Two keys are equal only when all three match: port
// 5060 on one address with protocols 0 and 1 makes two entries.
struct PrivateLess {
  bool operator()(const PrivateKey& a, const PrivateKey& b) const {
    if (a.Port != b.Port) return a.Port < b.Port;
    int c = NetAddrCompare(&a.Addr, &b.Addr);
    if (c != 0) return c < 0;
    return a.Protocol < b.Protocol;
  }
};
// The public address is held by Id and resolved at lookup, so a changed address takes effect
// without touching the mappings that use it.
struct MapEntry {
  int32_t Id, PublicId, PublicPort, PortRange;
  PrivateKey Private;
};

}  // namespace

// Lock guards all three maps. Each value in MapsByPrivate is a key of MapsById, and that entry's
// Private equals the key it was found by; NetPvdPublicMapSet changes both maps under one exclusive
// lock to keep this true. A PublicId, however, may have no entry in Addrs.
struct NetPvdPublicCache {
  std::shared_mutex Lock;
  std::map<int32_t, NET_S_IP_ADDR> Addrs;
  std::map<int32_t, MapEntry> MapsById;
  std::map<PrivateKey, int32_t, PrivateLess> MapsByPrivate;  // mapping Id
};

// One cache for the process, built on the first call; the language makes that first initialization
// thread-safe.
NetPvdPublicCache* NetPvdPublicCacheGet() {
  static NetPvdPublicCache cache;
  return &cache;
}

// All three maps are emptied under one exclusive lock, so a reader never finds a mapping index
// without its entries.
void NetPvdPublicCacheClear(NetPvdPublicCache* c) {
  std::unique_lock guard(c->Lock);
  c->Addrs.clear();
  c->MapsById.clear();
  c->MapsByPrivate.clear();
}

// Replaces the address stored for id. A null row stands for a deleted one, and a row whose text
// does not parse is treated the same way: the old entry goes and none takes its place.
void NetPvdPublicAddrSet(NetPvdPublicCache* c, int32_t id, const NET_PUBLIC_ADDR_S* row) {
  NET_S_IP_ADDR a{};
  bool parsed = row && row->IpAddr && NetAddrFromText(&a, row->IpAddr, -1) == 1;
  // Taken only after parsing, so readers do not wait for the text conversion.
  std::unique_lock guard(c->Lock);
  // The erase is needed even when a new address follows, because emplace leaves an existing entry
  // unchanged.
  c->Addrs.erase(id);
  if (parsed) c->Addrs.emplace(id, a);
}

// Replaces the mapping stored for id in both maps; a null or unparsable row only removes it. The
// new entry is built completely before the lock is taken.
void NetPvdPublicMapSet(NetPvdPublicCache* c, int32_t id, const NET_PUBLIC_ADDR_MAPPING_S* row) {
  MapEntry e{};
  bool parsed = row && row->Private_IpAddr && NetAddrFromText(&e.Private.Addr, row->Private_IpAddr, -1) == 1;
  if (parsed) {
    e.Id = id;
    e.PublicId = row->Public_IpAddr;
    e.PublicPort = row->Public_Port;
    e.PortRange = row->Port_Range;
    e.Private.Port = row->Private_Port;
    e.Private.Protocol = uint32_t(row->Protocol);
  }
  std::unique_lock guard(c->Lock);
  if (auto old = c->MapsById.find(id); old != c->MapsById.end()) {
    // Uses the private key remembered in the old entry, not the one in the row: an update may have
    // changed the private address, and the old key would otherwise stay behind pointing to this
    // Id.
    c->MapsByPrivate.erase(old->second.Private);
    c->MapsById.erase(old);
  }
  if (!parsed) return;
  // If another Id already holds the same private address, port and protocol, it keeps the place
  // and this Id goes into neither map. Adding it to MapsById alone would let a later removal of
  // this Id erase the other one's key.
  if (!c->MapsByPrivate.emplace(e.Private, id).second) return;
  c->MapsById.emplace(id, e);
}

// Finds the public address for an exact private address, port and protocol. It returns 1 with out
// filled, or 0 with out untouched. For example, private port 5060 mapped to public Id 7 and port
// 15060 gives port 15060 with the address stored under 7.
int NetPvdPublicMapLookup(NetPvdPublicCache* c, const NET_S_TCPUDP_ADDR* priv, int32_t protocol,
                          NET_S_TCPUDP_ADDR* out) {
  PrivateKey key{int32_t(priv->Port), priv->Ip, uint32_t(protocol)};
  std::shared_lock guard(c->Lock);
  auto m = c->MapsByPrivate.find(key);
  if (m == c->MapsByPrivate.end()) return 0;
  // The key was found under the same shared lock, so the entry must exist and at() does not throw.
  const MapEntry& e = c->MapsById.at(m->second);
  auto a = c->Addrs.find(e.PublicId);
  // Addresses and mappings arrive through separate events, and an address that did not parse is
  // not stored, so a mapping can be present without its address.
  if (a == c->Addrs.end()) return 0;
  out->Port = uint32_t(e.PublicPort);
  out->Ip = a->second;
  return 1;
}

const DbTable NET_PUBLIC_ADDR = {"NET_PUBLIC_ADDR", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Public), &kPublicCols[0],
                                 nullptr, nullptr, nullptr, 0, nullptr, Count(kPublicCols), kPublicCols, 0, nullptr,
                                 Count(kPublicIndexes), kPublicIndexes, 0, nullptr, {}};
const DbTable NET_PUBLIC_ADDR_MAPPING = {"NET_PUBLIC_ADDR_MAPPING", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Mapping),
                                         &kMapCols[0], nullptr, &kMapCols[1], nullptr, 0, nullptr, Count(kMapCols),
                                         kMapCols, Count(kMapFks), kMapFks, Count(kMapIndexes), kMapIndexes, 0,
                                         nullptr, {}};
// The after callbacks come before the before callbacks in this initializer. Both have the same
// type, so swapping them would compile and put the code into the wrong triggers.
const DbTable NET_PUBLIC_ADDR_DOCKER = {"NET_PUBLIC_ADDR_DOCKER", 0, 0, 0, sizeof(DockerRec), &kDockerCols[0], nullptr,
                                        &kDockerCols[1], nullptr, 0, nullptr, Count(kDockerCols), kDockerCols,
                                        Count(kDockerFks), kDockerFks, 0, nullptr, 0, nullptr, {}, 1, kDockerAfter, 1,
                                        kDockerBefore};

// ---- the module's part ----
namespace {

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 128, 0, 0};
// The cursors that use this declare 0 parameters; the element is there because an array cannot be
// empty.
const DbCursorParam kNone[] = {kInt};
const DbCursorParam kOneInt[] = {kInt};
const DbCursor kAllPublic = {"NET_PUBLIC_ADDR_ALL", &NET_PUBLIC_ADDR, nullptr, nullptr, 0, 0, kNone, {}};
const DbCursor kAllMaps = {"NET_PUBLIC_ADDR_MAPPING_ALL", &NET_PUBLIC_ADDR_MAPPING, nullptr, nullptr, 0, 0, kNone, {}};
const DbCursor kPublicById = {"NET_PUBLIC_ADDR_ID", &NET_PUBLIC_ADDR, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kMapById = {"NET_PUBLIC_ADDR_MAPPING_ID", &NET_PUBLIC_ADDR_MAPPING, nullptr, nullptr, 0, 1, kOneInt, {}};

// Receives the two columns of the join in NetDbGetPublicMapping, which belong to two different
// tables.
struct PublicRow {
  char* IpAddr;
  int32_t PublicPort;
};
const DbColumn kPublicRowCols[] = {Col(DB_COL_VARCHAR, "IPADDR", offsetof(PublicRow, IpAddr), 128),
                                   Col(DB_COL_INTEGER, "PUBLIC_PORT", offsetof(PublicRow, PublicPort), 4)};
const DbTable kPublicRowShape = {"NET_DB_PUBLIC_MAPPING_ROW", DB_TABLE_F_SHAPE, 0, 0, sizeof(PublicRow), nullptr,
                                 nullptr, nullptr, nullptr, 0, nullptr, 2, kPublicRowCols, 0, nullptr, 0, nullptr, 0,
                                 nullptr, {}};
// Follows $1 to $3 of the query: private address text, private port, protocol.
const DbCursorParam kMappingParams[] = {kText, kInt, kInt};
const DbCursor kMappingOf = {"NET_DB_PUBLIC_MAPPING_OF", &kPublicRowShape, nullptr, nullptr, 0, 3, kMappingParams, {}};

constexpr uint32_t kAllChanges = DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE;

}  // namespace

// Subscribes before it reads, so a change made in between is still announced. A row that comes
// both ways does no harm, because the setters replace by Id.
void NetDbPublicCacheLoad(DbItf* itf) {
  NetPvdPublicCache* c = NetPvdPublicCacheGet();
  NetPvdPublicCacheClear(c);
  ApiDbItfSubscribe(itf, &NET_PUBLIC_ADDR, kAllChanges, NET_MESS_DB_CACHE_SUBSCRIBE_PUBLIC_ADDR_IND, nullptr);
  ApiDbItfSubscribe(itf, &NET_PUBLIC_ADDR_MAPPING, kAllChanges, NET_MESS_DB_CACHE_SUBSCRIBE_PUBLIC_ADDR_MAPPING_IND,
                    nullptr);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from NET_PUBLIC_ADDR order by Id", &kAllPublic, 0);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    auto* r = static_cast<NET_PUBLIC_ADDR_S*>(row);
    NetPvdPublicAddrSet(c, r->Id, r);
  }
  it = ApiDbItfIteratorSql(itf, 0, "select * from NET_PUBLIC_ADDR_MAPPING order by Id", &kAllMaps, 0);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    auto* r = static_cast<NET_PUBLIC_ADDR_MAPPING_S*>(row);
    NetPvdPublicMapSet(c, r->Id, r);
  }
}

// Inserts, updates and deletes are handled alike: the row is read again by its key, and when it is
// gone the null result makes the setter remove the entry. The cache thus takes the row's present
// state, even if the event is about an earlier change.
void NetDbPublicCacheChanged(DbItf* itf, KerMess* m) {
  NetPvdPublicCache* c = NetPvdPublicCacheGet();
  bool addrs = m->Id == NET_MESS_DB_CACHE_SUBSCRIBE_PUBLIC_ADDR_IND;
  // One message can carry several keys, and each is applied on its own.
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    int32_t id = static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey;
    if (addrs) {
      NetPvdPublicAddrSet(c, id, static_cast<NET_PUBLIC_ADDR_S*>(ApiDbItfGetSql(
                                     itf, "select * from NET_PUBLIC_ADDR where Id=$1", &kPublicById, 1, id)));
    } else {
      NetPvdPublicMapSet(c, id, static_cast<NET_PUBLIC_ADDR_MAPPING_S*>(ApiDbItfGetSql(
                                    itf, "select * from NET_PUBLIC_ADDR_MAPPING where Id=$1", &kMapById, 1, id)));
    }
  }
}

// Answers from the tables, not from the cache. No path returns early, so the requester gets a
// confirmation in each case; one without an address IE means that no mapping was found.
void NetDbGetPublicMapping(DbItf* itf, KerMess* m) {
  DbMessOwner reply(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_GET_PUBLIC_MAPPING_CONF, 64));
  void* addrIe = KerMessFindIe(m, NET_IE_TCPUDP_ADDR);
  void* typeIe = KerMessFindIe(m, NET_IE_PUBLIC_MAP_TYPE);
  // The length is checked first because the copy below reads a whole NET_S_TCPUDP_ADDR.
  if (addrIe && uint32_t(KerIeHeader(addrIe)->Len) >= sizeof(NET_S_TCPUDP_ADDR)) {
    NET_S_TCPUDP_ADDR priv;
    memcpy(&priv, addrIe, sizeof priv);
    int32_t protocol = 0;
    // A missing or short type IE leaves protocol 0, which is also the default of the PROTOCOL
    // column.
    if (typeIe && uint32_t(KerIeHeader(typeIe)->Len) >= 4) memcpy(&protocol, typeIe, 4);
    char text[NET_ADDR_TEXT_SIZE] = "";
    // The query compares text, so a row matches only if its Private_IpAddr is written the way
    // NetAddrToText writes it. The cache compares parsed addresses instead.
    NetAddrToText(&priv.Ip, text, sizeof text);
    auto* row = static_cast<PublicRow*>(ApiDbItfGetSql(
        itf,
        "select A.IpAddr,M.Public_Port from NET_PUBLIC_ADDR A join NET_PUBLIC_ADDR_MAPPING M on M.Public_IpAddr=A.Id "
        "where M.Private_IpAddr=$1 and M.Private_Port=$2 and M.Protocol=$3",
        &kMappingOf, 3, static_cast<const char*>(text), int32_t(priv.Port), protocol));
    NET_S_TCPUDP_ADDR pub{};
    if (row && row->IpAddr && NetAddrFromText(&pub.Ip, row->IpAddr, -1) == 1) {
      pub.Port = uint32_t(row->PublicPort);
      KerMessAddIe(reply.Slot(), &pub, NET_IE_TCPUDP_ADDR, sizeof pub);
    }
  }
  // Release gives up ownership, so the message is not freed a second time when reply goes out of
  // scope.
  KerMessSendFrom(reply.Release(), m->SrcHandle, ApiDbItfModuleProcess());
}
