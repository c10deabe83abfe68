// The address container tables: containers, their ranges, single ports bound to owners, the
// per-range heap of free blocks shared by all nodes, and the blocks each node took from it; the
// trigger that merges a returned block into the heap and the port stored functions.
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/net/netdb/NetDb.h"

namespace {

// Only type, name, offset and size must be given; the rest default to a plain value column without
// default or flags. The braces fill DbColumn by position, and their order differs from the
// parameters: def and flags come before kind there.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// Takes the array by reference so that it does not decay to a pointer. Pass a real array: a
// pointer would compile too and give a wrong count.
constexpr uint32_t Count(const auto& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}
// Columns keep the address of this value, not a copy, so it must live as long as the tables do.
const int32_t kZero = 0;

struct ContainerRec {
  int32_t Id, OwnerType, OwnerId;
};
const DbColumn kContainerCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(ContainerRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "OWNERTYPE", offsetof(ContainerRec, OwnerType), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "OWNERID", offsetof(ContainerRec, OwnerId), 4),
};
// For Type 1 the Base text is a decimal port number, since the SQL below casts it to integer. Base
// "5000" with Size 100 covers ports 5000 to 5099.
struct RangeRec {
  int32_t Id, ContainerId, Type;
  char* Base;
  int32_t Size;
};
const DbColumn kRangeCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(RangeRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "CONTAINERID", offsetof(RangeRec, ContainerId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "TYPE", offsetof(RangeRec, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "BASE", offsetof(RangeRec, Base), 128),
    Col(DB_COL_INTEGER, "SIZE", offsetof(RangeRec, Size), 4, DB_KIND_DEFAULT, &kZero),
};
// Distance counts from the range's Base, so the bound port is Base+Distance: Base 5000 and
// Distance 7 mean port 5007. That is why a moved Base calls for new distances.
struct BindRec {
  int32_t Id, RangeId, Distance, OwnerType, OwnerId;
};
const DbColumn kBindCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(BindRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "RANGEID", offsetof(BindRec, RangeId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "DISTANCE", offsetof(BindRec, Distance), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "OWNERTYPE", offsetof(BindRec, OwnerType), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "OWNERID", offsetof(BindRec, OwnerId), 4),
};
// One free block: Range units starting at Distance within the range. Distance 32 with Range 16
// covers units 32 to 47.
struct HeapRec {
  int32_t Id, RangeId, Distance, Range;
};
const DbColumn kHeapCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(HeapRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "RANGEID", offsetof(HeapRec, RangeId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "DISTANCE", offsetof(HeapRec, Distance), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "RANGE", offsetof(HeapRec, Range), 4, DB_KIND_DEFAULT, &kZero),
};
// A block held by a node, measured as in HeapRec, so that a deleted row can go back to the heap
// with its own Distance and Range.
struct AllocRec {
  int32_t Id, NodeId, RangeId, Distance, Range;
};
const DbColumn kAllocCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(AllocRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(AllocRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "RANGEID", offsetof(AllocRec, RangeId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "DISTANCE", offsetof(AllocRec, Distance), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "RANGE", offsetof(AllocRec, Range), 4, DB_KIND_DEFAULT, &kZero),
};

// A changed range starts again with one free block; port binds follow a moved base.
void RangeAfter(DbGen* gen, int declare, uint32_t) {
  // This trigger needs no variables of its own, so the declaring call writes nothing.
  if (declare) return;
  // A deleted row has only OLD values, so the container is read from there and the refilling of
  // the heap is left to the other branch.
  DbGenPrintf(gen, "IF TG_OP='DELETE' THEN");
  DbGenPrintf(gen, "\tpar_int=OLD.ContainerId;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tpar_int=NEW.ContainerId;");
  // This must come before the heap is emptied. Each deleted row fires the trigger from AllocAfter,
  // which puts the block back into the heap; in the other order those blocks would stay beside the
  // new full block and count as free twice.
  DbGenPrintf(gen, "\tdelete from NET_ADDR_NODE_ALLOC where RangeId=NEW.Id;");
  DbGenPrintf(gen, "\tdelete from NET_ADDR_HEAP where RangeId=NEW.Id;");
  // The whole range becomes one block: Size 256 gives Distance 0, Range 256. No column is compared
  // before this, so an update that leaves Size alone resets the heap as well.
  DbGenPrintf(gen, "\tinsert into NET_ADDR_HEAP (RangeId,Distance,Range) values (NEW.Id,0,NEW.Size);");
  // Both the old and the new type must be 1, because the shift casts both bases to integer. IS
  // DISTINCT FROM also gives a plain true or false when a base is null.
  DbGenPrintf(gen, "\tIF TG_OP='UPDATE' AND OLD.Type=1 AND NEW.Type=1 AND NEW.Base IS DISTINCT FROM OLD.Base THEN");
  // Out of the way first: a shift in one step would meet the unique key row by row.
  DbGenPrintf(gen, "\t\tupdate NET_ADDR_RANGE_BIND set Distance=Distance-1000000000 where RangeId=NEW.Id;");
  // Keeps the port and changes the distance. With the base going from 5000 to 5010, port 5015 goes
  // from Distance 15 to 15+5000-5010=5, and 5010+5 is still 5015.
  DbGenPrintf(gen, "\t\tupdate NET_ADDR_RANGE_BIND set Distance=Distance+1000000000+OLD.Base::integer-"
                   "NEW.Base::integer where RangeId=NEW.Id;");
  // Binds whose port is now outside the range are dropped. In the same move port 5003 gets
  // Distance 3-10=-7 and goes.
  DbGenPrintf(gen, "\t\tdelete from NET_ADDR_RANGE_BIND where RangeId=NEW.Id and (Distance<0 or Distance>=NEW.Size);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kRangeAfter[] = {RangeAfter};

// A block a node gives back joins its neighbours in the heap.
void AllocAfter(DbGen* gen, int declare, uint32_t) {
  // nid, nd and nr hold the free block that starts right after the returned one; pid, pd and pr
  // hold the nearest free block before it.
  if (declare) {
    DbGenPrintf(gen, "nid integer;");
    DbGenPrintf(gen, "nd integer;");
    DbGenPrintf(gen, "nr integer;");
    DbGenPrintf(gen, "pid integer;");
    DbGenPrintf(gen, "pd integer;");
    DbGenPrintf(gen, "pr integer;");
    return;
  }
  // When the range itself is gone there is no heap to return to, and a new heap row would break
  // its foreign key to NET_ADDR_RANGE.
  DbGenPrintf(gen, "IF TG_OP='DELETE' AND EXISTS(select 1 from NET_ADDR_RANGE where Id=OLD.RangeId) THEN");
  // The next block must start exactly where the returned one ends. The row lock keeps a concurrent
  // return from changing the block between this read and the update; with no such row nid is null.
  DbGenPrintf(gen, "\tselect Id,Distance,Range into nid,nd,nr from NET_ADDR_HEAP where RangeId=OLD.RangeId and "
                   "Distance=OLD.Distance+OLD.Range limit 1 for update;");
  // This finds the closest lower block whether or not it touches the returned one; the test on
  // pd+pr decides that.
  DbGenPrintf(gen, "\tselect Id,Distance,Range into pid,pd,pr from NET_ADDR_HEAP where RangeId=OLD.RangeId and "
                   "Distance<OLD.Distance order by Distance desc limit 1 for update;");
  // For a returned block at 32 with Range 16, a previous block (0,32) ends at 32 and touches it,
  // while (0,16) leaves a gap and counts as no neighbour.
  DbGenPrintf(gen, "\tIF pid IS NULL OR pd+pr<>OLD.Distance THEN");
  DbGenPrintf(gen, "\t\tIF nid IS NULL THEN");
  DbGenPrintf(gen, "\t\t\tinsert into NET_ADDR_HEAP (RangeId,Distance,Range) values "
                   "(OLD.RangeId,OLD.Distance,OLD.Range);");
  DbGenPrintf(gen, "\t\tELSE");
  // Only the next block touches, so it grows downwards. nd-OLD.Range equals OLD.Distance: a next
  // block at 48 moves to 48-16=32.
  DbGenPrintf(gen, "\t\t\tupdate NET_ADDR_HEAP set Distance=nd-OLD.Range,Range=nr+OLD.Range where Id=nid;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tELSIF nid IS NULL THEN");
  // Only the previous block touches: its start stays and its length grows, so (0,32) becomes
  // (0,48).
  DbGenPrintf(gen, "\t\tupdate NET_ADDR_HEAP set Range=pr+OLD.Range where Id=pid;");
  DbGenPrintf(gen, "\tELSE");
  // The returned block closes the gap between two free ones: (0,32), (32,16) and (48,16) become
  // (0,64). The next block's row has to go, or units 48 to 63 would be listed twice.
  DbGenPrintf(gen, "\t\tupdate NET_ADDR_HEAP set Range=pr+nr+OLD.Range where Id=pid;");
  DbGenPrintf(gen, "\t\tdelete from NET_ADDR_HEAP where Id=nid;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kAllocAfter[] = {AllocAfter};

// The container's port ranges in turn.
const char kPortRanges[] =
    "select g.Id,g.Base::integer as B,g.Size from NET_ADDR_RANGE g join NET_ADDR_CONTAINER c on c.Id=g.ContainerId "
    "where c.OwnerType=ArgContainerType and c.OwnerId=ArgContainerId and g.Type=1";

// Writes the body shared by allocating and suggesting a port; bind decides whether the port found
// is also recorded. The text uses r and d, which the caller must have declared.
void FirstFree(DbGen* gen, bool bind) {
  // kPortRanges ends inside its where clause, so a caller can append further conditions or an
  // order. Ordering by Id makes the lowest range with a gap win.
  DbGenPrintf(gen, "FOR r IN %s order by g.Id LOOP", kPortRanges);
  // Picks the lowest unbound distance: with 0, 1 and 3 bound, d is 2. A full range, or one of Size
  // 0, gives null and the loop moves on.
  DbGenPrintf(gen, "\tselect min(s.d) into d from generate_series(0,r.Size-1) s(d) where not exists(select 1 from "
                   "NET_ADDR_RANGE_BIND b where b.RangeId=r.Id and b.Distance=s.d);");
  DbGenPrintf(gen, "\tIF d IS NOT NULL THEN");
  if (bind)
    DbGenPrintf(gen, "\t\tinsert into NET_ADDR_RANGE_BIND (RangeId,Distance,OwnerType,OwnerId) values "
                     "(r.Id,d,ArgOwnerType,ArgOwnerId);");
  DbGenPrintf(gen, "\t\tRETURN r.B+d;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END LOOP;");
  // Reached when the container has no port range or all of them are full.
  DbGenPrintf(gen, "RETURN -1;");
}
void AllocPortBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "r record;");
    DbGenPrintf(gen, "d integer;");
    return;
  }
  FirstFree(gen, true);
}
// Nothing is recorded, so another caller may take the suggested port before it is used.
void SuggestPortBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "r record;");
    DbGenPrintf(gen, "d integer;");
    return;
  }
  FirstFree(gen, false);
}
void ReservePortBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "r record;");
    return;
  }
  // The upper bound is exclusive: Base 5000 with Size 100 accepts 5099 but not 5100. If ranges
  // overlap, limit 1 tries just the one with the lowest Id.
  DbGenPrintf(gen, "FOR r IN %s and g.Base::integer<=ArgPort and ArgPort<g.Base::integer+g.Size order by g.Id limit 1 "
                   "LOOP", kPortRanges);
  // A port bound already is not free: -1, not a unique-key error (nor a second owner).
  DbGenPrintf(gen, "\tinsert into NET_ADDR_RANGE_BIND (RangeId,Distance,OwnerType,OwnerId) values "
                   "(r.Id,ArgPort-r.B,ArgOwnerType,ArgOwnerId) on conflict do nothing;");
  // FOUND is false when the insert met an existing bind and did nothing; control then falls
  // through to -1.
  DbGenPrintf(gen, "\tIF FOUND THEN");
  DbGenPrintf(gen, "\t\tRETURN ArgPort;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END LOOP;");
  DbGenPrintf(gen, "RETURN -1;");
}
void FreeAddrBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "i integer;");
    return;
  }
  // Releases one bind per call, the owner's oldest by Id, so an owner with several needs several
  // calls. With none left, i is null and so is the result.
  DbGenPrintf(gen, "delete from NET_ADDR_RANGE_BIND where Id=(select b.Id from NET_ADDR_RANGE_BIND b where "
                   "b.OwnerType=ArgOwnerType and b.OwnerId=ArgOwnerId order by b.Id limit 1) returning Id into i;");
  DbGenPrintf(gen, "RETURN i;");
}
// The argument names are used literally in the generated bodies, so a rename here must be made
// there too.
const DbStoredFunc kBindFuncs[] = {
    {AllocPortBody, "NET_ALLOC_UDP_PORT", "ArgContainerType int,ArgContainerId int,ArgOwnerType int,ArgOwnerId int",
     "int"},
    {SuggestPortBody, "NET_SUGGEST_UDP_PORT", "ArgContainerType int,ArgContainerId int", "int"},
    {ReservePortBody, "NET_RESERVE_UDP_PORT",
     "ArgContainerType int,ArgContainerId int,ArgOwnerType int,ArgOwnerId int,ArgPort int", "int"},
    {FreeAddrBody, "NET_FREE_ADDR", "ArgOwnerType int,ArgOwnerId int", "int"},
};

// Describes the key column of DB_ITF_ACTIVE_INSTANCES, because a foreign key needs a pointer to
// the column it refers to.
const DbColumn kActiveId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kActiveKey[] = {&kActiveId};

// These lists pick columns by position; reordering a column array without changing them would
// silently alter keys and indexes.
const DbColumn* const kContainerKey[] = {&kContainerCols[0]};
const DbColumn* const kContainerOwner[] = {&kContainerCols[1], &kContainerCols[2]};
const DbIndex kContainerIndexes[] = {{nullptr, "NET_ADDR_CONTAINER_OWNER", 2, kContainerOwner, nullptr, 0}};

const DbColumn* const kRangeKey[] = {&kRangeCols[0]};
const DbColumn* const kRangeContainer[] = {&kRangeCols[1]};
const DbColumn* const kRangeIdx[] = {&kRangeCols[1], &kRangeCols[2], &kRangeCols[3]};
const DbForeignKey kRangeFks[] = {{1, kRangeContainer, &NET_ADDR_CONTAINER, kContainerKey, 0}};
const DbIndex kRangeIndexes[] = {{nullptr, "NET_ADDR_RANGE_KEY", 3, kRangeIdx, nullptr, 0}};

const DbColumn* const kBindRange[] = {&kBindCols[1]};
const DbColumn* const kBindKey[] = {&kBindCols[1], &kBindCols[2]};
const DbColumn* const kBindOwner[] = {&kBindCols[3], &kBindCols[4]};
const DbForeignKey kBindFks[] = {{1, kBindRange, &NET_ADDR_RANGE, kRangeKey, 0}};
// The first index is unique over range and distance, which gives a port at most one bind. The on
// conflict clause in ReservePortBody depends on it.
const DbIndex kBindIndexes[] = {{nullptr, "NET_ADDR_RANGE_BIND_KEY", 2, kBindKey, nullptr, 1},
                                {nullptr, "NET_ADDR_RANGE_BIND_RANGE", 1, kBindRange, nullptr, 0},
                                {nullptr, "NET_ADDR_RANGE_BIND_OWNER", 2, kBindOwner, nullptr, 0}};

const DbColumn* const kHeapRange[] = {&kHeapCols[1]};
const DbColumn* const kHeapKey[] = {&kHeapCols[1], &kHeapCols[2]};
const DbForeignKey kHeapFks[] = {{1, kHeapRange, &NET_ADDR_RANGE, kRangeKey, 0}};
const DbIndex kHeapIndexes[] = {{nullptr, "NET_ADDR_HEAP_KEY", 2, kHeapKey, nullptr, 0}};

const DbColumn* const kAllocNode[] = {&kAllocCols[1]};
const DbColumn* const kAllocRange[] = {&kAllocCols[2]};
// RangeId leads, which suits the delete by range in RangeAfter.
const DbColumn* const kAllocKey[] = {&kAllocCols[2], &kAllocCols[3], &kAllocCols[1]};
const DbForeignKey kAllocFks[] = {{1, kAllocNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0},
                                  {1, kAllocRange, &NET_ADDR_RANGE, kRangeKey, 0}};
const DbIndex kAllocIndexes[] = {{nullptr, "NET_ADDR_NODE_ALLOC_KEY", 3, kAllocKey, nullptr, 0}};

}  // namespace

const DbTable NET_ADDR_CONTAINER = {"NET_ADDR_CONTAINER", 0, 0, 0, sizeof(ContainerRec), &kContainerCols[0], nullptr,
                                    nullptr, nullptr, 0, nullptr, Count(kContainerCols), kContainerCols, 0, nullptr,
                                    Count(kContainerIndexes), kContainerIndexes, 0, nullptr, {}};
// The 1 before kRangeAfter is its length, written by hand; a second callback needs it raised.
const DbTable NET_ADDR_RANGE = {"NET_ADDR_RANGE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(RangeRec), &kRangeCols[0],
                                nullptr, nullptr, nullptr, 0, nullptr, Count(kRangeCols), kRangeCols, Count(kRangeFks),
                                kRangeFks, Count(kRangeIndexes), kRangeIndexes, 0, nullptr, {}, 1, kRangeAfter};
const DbTable NET_ADDR_RANGE_BIND = {"NET_ADDR_RANGE_BIND", 0, 0, 0, sizeof(BindRec), &kBindCols[0], nullptr, nullptr,
                                     nullptr, 0, nullptr, Count(kBindCols), kBindCols, Count(kBindFks), kBindFks,
                                     Count(kBindIndexes), kBindIndexes, 0, nullptr, {}, 0, nullptr, 0, nullptr,
                                     Count(kBindFuncs), kBindFuncs};
const DbTable NET_ADDR_HEAP = {"NET_ADDR_HEAP", 0, 0, 0, sizeof(HeapRec), &kHeapCols[0], nullptr, nullptr, nullptr, 0,
                               nullptr, Count(kHeapCols), kHeapCols, Count(kHeapFks), kHeapFks, Count(kHeapIndexes),
                               kHeapIndexes, 0, nullptr, {}};
const DbTable NET_ADDR_NODE_ALLOC = {"NET_ADDR_NODE_ALLOC", 0, 0, 0, sizeof(AllocRec), &kAllocCols[0], nullptr,
                                     &kAllocCols[1], nullptr, 0, nullptr, Count(kAllocCols), kAllocCols,
                                     Count(kAllocFks), kAllocFks, Count(kAllocIndexes), kAllocIndexes, 0, nullptr, {}, 1,
                                     kAllocAfter};
