// The interface tables: interfaces, their addresses, address types and their assignments, binds and
// routes, with the stored functions that invalidate rows the system no longer reports and the bind
// look-up, and the triggers that keep assignments alive and publish old values to the bind fan-out.
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/net/netdb/NetDb.h"

namespace {

// Puts the arguments into the member order of DbColumn, so the tables below can leave out the
// usual tail. A column given just type, name, offset and size becomes a plain value with no
// default and no flags.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// Columns hold the address of their default, not its value, so these need static storage. Booleans
// are described with size 4 and share the int32_t representation.
const int32_t kZero = 0, kTrue = 1, kFalse = 0;

using Itf = NET_INTERFACE_S;
// The key and index arrays further down pick columns by position, such as &kItfCols[1] for NODEID.
// Add new columns at the end, or correct those positions too; a shifted index still compiles.
const DbColumn kItfCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Itf, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Itf, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_VARCHAR, "SYSTEMID", offsetof(Itf, SystemId), 255),
    Col(DB_COL_VARCHAR, "NAME", offsetof(Itf, Name), 255),
    Col(DB_COL_BYTEA, "MACADDR", offsetof(Itf, MacAddr), 6),
    Col(DB_COL_INTEGER, "TYPE", offsetof(Itf, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BOOLEAN, "DHCP", offsetof(Itf, Dhcp), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_BOOLEAN, "VALID", offsetof(Itf, Valid), 4, DB_KIND_DEFAULT, &kTrue),
};

using Addr = NET_INTERFACE_ADDR_S;
// Positions matter here as well: kAddrKey takes 5, 2 and 1 for IPADDR, ITFID and NODEID. VALID
// defaults to true, so a freshly inserted address counts as present until the invalidate function
// says otherwise.
const DbColumn kAddrCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Addr, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Addr, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "ITFID", offsetof(Addr, ItfId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "IPPREFIXLENGTH", offsetof(Addr, IpPrefixLength), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "IPVERSION", offsetof(Addr, IpVersion), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "IPADDR", offsetof(Addr, IpAddr), 128),
    Col(DB_COL_VARCHAR, "IPGATEWAYADDR", offsetof(Addr, IpGatewayAddr), 128),
    Col(DB_COL_BOOLEAN, "VALID", offsetof(Addr, Valid), 4, DB_KIND_DEFAULT, &kTrue),
};

// Row layout for kTypeCols. Name is a pointer, so the 255 in its column is the length of the text
// and not the size of this field. There is no node: address types are shared by all nodes.
struct TypeRec {
  int32_t Id, Type, Implicit;
  char* Name;
};
const DbColumn kTypeCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(TypeRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "TYPE", offsetof(TypeRec, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BOOLEAN, "IMPLICIT", offsetof(TypeRec, Implicit), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_VARCHAR, "NAME", offsetof(TypeRec, Name), 255),
};

// Gives an address of one node an address type. While such a row exists, the address and its
// interface are kept even after they are invalidated.
struct AssignRec {
  int32_t Id, NodeId, AddrTypeId, AddrId;
};
const DbColumn kAssignCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(AssignRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(AssignRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "ADDRTYPEID", offsetof(AssignRec, AddrTypeId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "ADDRID", offsetof(AssignRec, AddrId), 4, DB_KIND_REFERENCE),
};

// A bind ties an object to an address type and not to an address. It has no node either:
// NET_INTERFACE_GET_BIND takes the node as an argument and reaches that node's addresses through
// the assignments.
struct BindRec {
  int32_t Id, ObjectType, ObjectId, AddrTypeId;
};
const DbColumn kBindCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(BindRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "OBJECTTYPE", offsetof(BindRec, ObjectType), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "OBJECTID", offsetof(BindRec, ObjectId), 4),
    Col(DB_COL_INTEGER, "ADDRTYPEID", offsetof(BindRec, AddrTypeId), 4, DB_KIND_REFERENCE),
};

// The pointer in the middle can bring padding on 64-bit builds. The columns use offsetof, so
// members may be reordered as long as their names and types stay.
struct RouteRec {
  int32_t Id, NodeId, ItfId, IpPrefixLength;
  char* IpPrefixAddr;
  int32_t Metric, IfIndex;
};
const DbColumn kRouteCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(RouteRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(RouteRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "ITFID", offsetof(RouteRec, ItfId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "IPPREFIXLENGTH", offsetof(RouteRec, IpPrefixLength), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "IPPREFIXADDR", offsetof(RouteRec, IpPrefixAddr), 128),
    Col(DB_COL_INTEGER, "METRIC", offsetof(RouteRec, Metric), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "IFINDEX", offsetof(RouteRec, IfIndex), 4, DB_KIND_DEFAULT, &kZero),
};

// ---- stored functions ----
void ItfInvalidateBody(DbGen* gen, int declare) {
  // The body has no variables of its own, so the declare call prints nothing.
  if (declare) return;
  // Interfaces of Type 1 are exempt: they are neither marked nor deleted. An unknown id also falls
  // through without an error.
  DbGenPrintf(gen, "IF EXISTS(select 1 from NET_INTERFACE where Id=ArgItfId and Type<>1) THEN");
  // One assigned address is enough to keep the interface. With addresses 21 and 22 on interface 7
  // and only 22 assigned, row 7 stays with Valid=false; with neither assigned it is deleted.
  DbGenPrintf(gen, "\tIF EXISTS(select 1 from NET_INTERFACE_ADDR a join NET_INTERFACE_ADDR_ASSIGN s on s.AddrId=a.Id "
                   "and s.NodeId=a.NodeId where a.ItfId=ArgItfId) THEN");
  DbGenPrintf(gen, "\t\tupdate NET_INTERFACE set Valid=false where Id=ArgItfId;");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\tdelete from NET_INTERFACE where Id=ArgItfId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
// The trigger text in AddrAfter calls this function by its full name,
// zrf_NET_INTERFACE_INVALIDATE. A rename here has to be repeated there, since the compiler does
// not look into the strings.
const DbStoredFunc kItfFuncs[] = {{ItfInvalidateBody, "NET_INTERFACE_INVALIDATE", "ArgItfId int", nullptr}};

void AddrInvalidateBody(DbGen* gen, int declare) {
  if (declare) return;
  // The type is a property of the interface, so the address is joined to its owner first.
  // Addresses on a Type 1 interface are left alone.
  DbGenPrintf(gen, "IF EXISTS(select 1 from NET_INTERFACE_ADDR a join NET_INTERFACE i on i.Id=a.ItfId and "
                   "i.NodeId=a.NodeId where a.Id=ArgAddrId and i.Type<>1) THEN");
  DbGenPrintf(gen, "\tIF EXISTS(select 1 from NET_INTERFACE_ADDR_ASSIGN where AddrId=ArgAddrId) THEN");
  // The row must outlive its assignments, which refer to it by foreign key. AssignAfter calls this
  // function again when an assignment goes, and the delete branch is taken once none is left.
  DbGenPrintf(gen, "\t\tupdate NET_INTERFACE_ADDR set Valid=false where Id=ArgAddrId;");
  DbGenPrintf(gen, "\tELSE");
  // This delete fires AddrAfter, which may in turn remove an interface that was only waiting for
  // its addresses.
  DbGenPrintf(gen, "\t\tdelete from NET_INTERFACE_ADDR where Id=ArgAddrId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
const DbStoredFunc kAddrFuncs[] = {{AddrInvalidateBody, "NET_INTERFACE_ADDR_INVALIDATE", "ArgAddrId int", nullptr}};

void GetBindBody(DbGen* gen, int declare) {
  if (declare) return;
  // The branch depends on whether the object has a bind, not on whether that bind leads to an
  // address. An object bound to address type 3 on a node without addresses of that type gets an
  // empty result, not the implicit addresses.
  DbGenPrintf(gen, "IF EXISTS(select 1 from NET_INTERFACE_BIND b where b.ObjectType=ArgObjectType and "
                   "b.ObjectId=ArgObjectId) THEN");
  // An address assigned to two types that are both bound to the object would come out twice
  // without the distinct. The fixed order by Id gives callers a stable first address.
  DbGenPrintf(gen, "\tRETURN QUERY select distinct a.Id,a.IpAddr from NET_INTERFACE_ADDR a join "
                   "NET_INTERFACE_ADDR_ASSIGN s on s.AddrId=a.Id and s.NodeId=a.NodeId join NET_INTERFACE_BIND b on "
                   "b.AddrTypeId=s.AddrTypeId where a.NodeId=ArgNodeId and b.ObjectType=ArgObjectType and "
                   "b.ObjectId=ArgObjectId order by a.Id;");
  DbGenPrintf(gen, "ELSE");
  // Without a bind the object gets the addresses of the implicit type. TypeBefore keeps that type
  // single, so addresses of several types are not mixed here.
  DbGenPrintf(gen, "\tRETURN QUERY select distinct a.Id,a.IpAddr from NET_INTERFACE_ADDR a join "
                   "NET_INTERFACE_ADDR_ASSIGN s on s.AddrId=a.Id and s.NodeId=a.NodeId join NET_INTERFACE_ADDR_TYPE t "
                   "on t.Id=s.AddrTypeId where a.NodeId=ArgNodeId and t.Implicit order by a.Id;");
  DbGenPrintf(gen, "END IF;");
}
// The result columns must match the selects in the body in number, order and type. Their names, Id
// and IpAddr, are also variables inside a PL/pgSQL body, which is why the queries qualify their
// columns with a table alias.
const DbStoredFunc kBindFuncs[] = {{GetBindBody, "NET_INTERFACE_GET_BIND",
                                    "ArgNodeId int,ArgObjectType int,ArgObjectId int",
                                    "table(Id int,IpAddr varchar)"}};

// ---- triggers ----
// An invalid interface goes once its last assigned address goes.
void AddrAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // Only an interface already marked invalid is looked at. A valid one stays even when it loses
  // its last address.
  DbGenPrintf(gen, "IF TG_OP='DELETE' AND EXISTS(select 1 from NET_INTERFACE where Id=OLD.ItfId and "
                   "NodeId=OLD.NodeId and not Valid) THEN");
  // The function checks the remaining addresses itself: while another one is assigned it merely
  // sets Valid=false again, otherwise the interface goes.
  DbGenPrintf(gen, "\tPERFORM zrf_NET_INTERFACE_INVALIDATE(OLD.ItfId);");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kAddrAfter[] = {AddrAfter};

void AssignAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // Updates and deletes have an old row; on an insert par_int is not set by this body.
  DbGenPrintf(gen, "IF TG_OP<>'INSERT' THEN");
  // After an update that changes the type, the row no longer tells which type the address left.
  // Objects bound to the old type are affected too, so its id is passed along.
  DbGenPrintf(gen, "\tpar_int=OLD.AddrTypeId;");
  // This counts on the old assignment being out of the table by now, otherwise the function would
  // find it and keep the address. With two assignments on an invalid address, removing the first
  // leaves the address and removing the second deletes it.
  DbGenPrintf(gen, "\tIF EXISTS(select 1 from NET_INTERFACE_ADDR where Id=OLD.AddrId and not Valid) THEN");
  DbGenPrintf(gen, "\t\tPERFORM zrf_NET_INTERFACE_ADDR_INVALIDATE(OLD.AddrId);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  // Stands outside the IF because inserts need it as well. The row variable ret is not set here;
  // it has to come from the trigger code around this body.
  DbGenPrintf(gen, "par_java=json_build_object('AddrTypeId',ret.AddrTypeId,'AddrId',ret.AddrId)::text;");
}
const DbGenCallback kAssignAfter[] = {AssignAfter};

void TypeBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // The look-up runs only when a row becomes implicit, so renaming the implicit type passes. To
  // move the flag, clear it on the old type first and then set it on the new one; the other order
  // raises the exception.
  DbGenPrintf(gen, "IF (TG_OP='INSERT' OR (TG_OP='UPDATE' AND NEW.Implicit IS DISTINCT FROM OLD.Implicit)) AND "
                   "NEW.Implicit AND EXISTS(select 1 from NET_INTERFACE_ADDR_TYPE where Implicit and Id<>NEW.Id) THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'Implicit interface type must be just one.';");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kTypeBefore[] = {TypeBefore};

void BindBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // Only ObjectType 2 is held to a single bind. If object 5 of that type is bound to address type
  // 3, a second bind to type 4 is refused, while an object of another type may have both. Changing
  // just AddrTypeId of an existing bind does not trigger the check.
  DbGenPrintf(gen, "IF (TG_OP='INSERT' OR (TG_OP='UPDATE' AND (NEW.ObjectType IS DISTINCT FROM OLD.ObjectType OR "
                   "NEW.ObjectId IS DISTINCT FROM OLD.ObjectId))) AND NEW.ObjectType=2 AND EXISTS(select 1 from "
                   "NET_INTERFACE_BIND where ObjectType=NEW.ObjectType and ObjectId=NEW.ObjectId and Id<>NEW.Id) THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'Bind to RTP interface must be unique';");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kBindBefore[] = {BindBefore};

void BindAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP<>'INSERT' THEN");
  // A deleted bind can no longer be read, and a moved one names its new object only. The old pair
  // lets the object that lost the bind be told.
  DbGenPrintf(gen, "\tpar_string=json_build_object('ObjectType',OLD.ObjectType,'ObjectId',OLD.ObjectId)::text;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kBindAfter[] = {BindAfter};

// ---- keys and indexes ----
const DbColumn kInstanceId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
// Parent key for the NODEID foreign keys of the tables below that belong to a node. It is
// described on its own, outside a column array.
const DbColumn* const kInstanceKey[] = {&kInstanceId};

const DbColumn* const kItfNode[] = {&kItfCols[1]};
// Child tables refer to this pair rather than to ID alone, so an address or route cannot point at
// an interface of another node.
const DbColumn* const kItfIdNode[] = {&kItfCols[0], &kItfCols[1]};
const DbColumn* const kItfSystem[] = {&kItfCols[2], &kItfCols[1]};
const DbColumn* const kItfName[] = {&kItfCols[3]};
const DbForeignKey kItfFks[] = {{1, kItfNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};
// NET_INTERFACE_ID_NODE looks redundant beside the key on ID, but PostgreSQL accepts a two-column
// foreign key only when exactly those columns are unique in the parent. SYSTEMID is unique within
// a node; NAME may repeat.
const DbIndex kItfIndexes[] = {{nullptr, "NET_INTERFACE_I1", 2, kItfSystem, nullptr, 1},
                               {nullptr, "NET_INTERFACE_I2", 1, kItfName, nullptr, 0},
                               {nullptr, "NET_INTERFACE_ID_NODE", 2, kItfIdNode, nullptr, 1}};

const DbColumn* const kAddrNode[] = {&kAddrCols[1]};
const DbColumn* const kAddrIdNode[] = {&kAddrCols[0], &kAddrCols[1]};
// Matched by position with kItfIdNode: ITFID to ID, then NODEID to NODEID. Swapping the entries in
// one array only would compare the wrong columns.
const DbColumn* const kAddrItf[] = {&kAddrCols[2], &kAddrCols[1]};
// The same address text may appear on two interfaces of a node, but only once on each. The prefix
// length is not part of the key.
const DbColumn* const kAddrKey[] = {&kAddrCols[5], &kAddrCols[2], &kAddrCols[1]};
const DbForeignKey kAddrFks[] = {{1, kAddrNode, &DB_ITF_INSTANCES, kInstanceKey, 0},
                                 {2, kAddrItf, &NET_INTERFACE, kItfIdNode, 0}};
const DbIndex kAddrIndexes[] = {{nullptr, "NET_INTERFACE_ADDR_I1", 3, kAddrKey, nullptr, 1},
                                {nullptr, "NET_INTERFACE_ADDR_ITF", 2, kAddrItf, nullptr, 0},
                                {nullptr, "NET_INTERFACE_ADDR_ID_NODE", 2, kAddrIdNode, nullptr, 1}};

const DbColumn* const kTypeKey[] = {&kTypeCols[0]};
const DbColumn* const kTypeName[] = {&kTypeCols[3]};
const DbIndex kTypeIndexes[] = {{nullptr, "NET_INTERFACE_ADDR_TYPE_NAME", 1, kTypeName, nullptr, 1}};

const DbColumn* const kAssignNode[] = {&kAssignCols[1]};
const DbColumn* const kAssignType[] = {&kAssignCols[2]};
const DbColumn* const kAssignAddr[] = {&kAssignCols[3], &kAssignCols[1]};
// An address can carry several types, but each type only once.
const DbColumn* const kAssignKey[] = {&kAssignCols[2], &kAssignCols[3], &kAssignCols[1]};
// The leading number is the column count and is written by hand, so it must follow the length of
// the two column arrays beside it.
const DbForeignKey kAssignFks[] = {{1, kAssignNode, &DB_ITF_INSTANCES, kInstanceKey, 0},
                                   {1, kAssignType, &NET_INTERFACE_ADDR_TYPE, kTypeKey, 0},
                                   {2, kAssignAddr, &NET_INTERFACE_ADDR, kAddrIdNode, 0}};
const DbIndex kAssignIndexes[] = {{nullptr, "NET_INTERFACE_ADDR_ASSIGN_KEY", 3, kAssignKey, nullptr, 1}};

const DbColumn* const kBindType[] = {&kBindCols[3]};
const DbColumn* const kBindObject[] = {&kBindCols[1], &kBindCols[2]};
// Bars an exact repeat of a bind for every object type; the stricter rule for ObjectType 2 is left
// to BindBefore.
const DbColumn* const kBindUnique[] = {&kBindCols[1], &kBindCols[2], &kBindCols[3]};
const DbForeignKey kBindFks[] = {{1, kBindType, &NET_INTERFACE_ADDR_TYPE, kTypeKey, 0}};
const DbIndex kBindIndexes[] = {{nullptr, "NET_INTERFACE_BIND_ADDR_TYPE", 1, kBindType, nullptr, 0},
                                {nullptr, "NET_INTERFACE_BIND_KEY", 2, kBindObject, nullptr, 0},
                                {nullptr, "NET_INTERFACE_BIND_INSERT", 3, kBindUnique, nullptr, 1}};

const DbColumn* const kRouteNode[] = {&kRouteCols[1]};
const DbColumn* const kRouteItf[] = {&kRouteCols[2], &kRouteCols[1]};
// Metric and interface index are outside the key. Two routes of a node to the same prefix over the
// same interface therefore collide even when their metrics differ.
const DbColumn* const kRouteKey[] = {&kRouteCols[3], &kRouteCols[4], &kRouteCols[2], &kRouteCols[1]};
const DbForeignKey kRouteFks[] = {{1, kRouteNode, &DB_ITF_INSTANCES, kInstanceKey, 0},
                                  {2, kRouteItf, &NET_INTERFACE, kItfIdNode, 0}};
const DbIndex kRouteIndexes[] = {{nullptr, "NET_DB_IP_ROUTE_KEY", 4, kRouteKey, nullptr, 1},
                                 {nullptr, "NET_IP_ROUTE_ITF", 2, kRouteItf, nullptr, 0}};

// The parameter is a reference so that the array keeps its size. A pointer passed here would
// compile and give a wrong count.
constexpr uint32_t Count(const auto& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}

}  // namespace

// The initializers are positional, so a pair of count and array that is not needed still has to be
// written as 0 and nullptr when something follows it.
const DbTable NET_INTERFACE = {"NET_INTERFACE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Itf), &kItfCols[0], nullptr,
                               &kItfCols[1], nullptr, 0, nullptr, Count(kItfCols), kItfCols, 1, kItfFks,
                               Count(kItfIndexes), kItfIndexes, 0, nullptr, {}, 0, nullptr, 0, nullptr,
                               Count(kItfFuncs), kItfFuncs};
// The pair with kAddrAfter precedes the empty one for the before triggers. Exchanging them would
// run the body at the wrong moment.
const DbTable NET_INTERFACE_ADDR = {"NET_INTERFACE_ADDR", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Addr), &kAddrCols[0],
                                    nullptr, &kAddrCols[1], nullptr, 0, nullptr, Count(kAddrCols), kAddrCols,
                                    Count(kAddrFks), kAddrFks, Count(kAddrIndexes), kAddrIndexes, 0, nullptr, {}, 1,
                                    kAddrAfter, 0, nullptr, Count(kAddrFuncs), kAddrFuncs};
// The place where the other tables name their NODEID column is null here, because address types
// have none. NET_INTERFACE_BIND does the same.
const DbTable NET_INTERFACE_ADDR_TYPE = {"NET_INTERFACE_ADDR_TYPE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(TypeRec),
                                         &kTypeCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kTypeCols),
                                         kTypeCols, 0, nullptr, Count(kTypeIndexes), kTypeIndexes, 0, nullptr, {}, 0,
                                         nullptr, 1, kTypeBefore};
// Members after the after trigger are left out and become zero or null: no before trigger and no
// stored function.
const DbTable NET_INTERFACE_ADDR_ASSIGN = {"NET_INTERFACE_ADDR_ASSIGN", DB_TABLE_F_SUBSCRIBABLE, 0, 0,
                                           sizeof(AssignRec), &kAssignCols[0], nullptr, &kAssignCols[1], nullptr, 0,
                                           nullptr, Count(kAssignCols), kAssignCols, Count(kAssignFks), kAssignFks,
                                           Count(kAssignIndexes), kAssignIndexes, 0, nullptr, {}, 1, kAssignAfter};
const DbTable NET_INTERFACE_BIND = {"NET_INTERFACE_BIND", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(BindRec),
                                   &kBindCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kBindCols), kBindCols,
                                   Count(kBindFks), kBindFks, Count(kBindIndexes), kBindIndexes, 0, nullptr, {}, 1,
                                   kBindAfter, 1, kBindBefore, Count(kBindFuncs), kBindFuncs};
// The one table here without DB_TABLE_F_SUBSCRIBABLE.
const DbTable NET_IP_ROUTE = {"NET_IP_ROUTE", 0, 0, 0, sizeof(RouteRec), &kRouteCols[0], nullptr, &kRouteCols[1],
                              nullptr, 0, nullptr, Count(kRouteCols), kRouteCols, Count(kRouteFks), kRouteFks,
                              Count(kRouteIndexes), kRouteIndexes, 0, nullptr, {}};
