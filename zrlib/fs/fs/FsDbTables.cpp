// The storage configuration tables of the FS DB module: physical storages, the storages each node
// detected, logical storages, their maps and what each node reports per map.
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsDbModule.h"

namespace {

// Describes the storage configuration tables as constant data: each row struct gets an array of
// columns giving their SQL names, types and offsets in the struct, and the keys, indexes and
// foreign keys are built from pointers into those arrays. The table objects near the end tie these
// parts together, and one list hands them out. Keys pick their columns by array position, so
// inserting or moving a column also changes which columns the keys mean. Generated trigger code
// for the physical storages sets the location of network shares.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// Columns keep only the address of their default, so these values are named constants rather than
// literals. The width has to fit the column: 4-byte columns, booleans included, point at an
// int32_t.
const int32_t kZero = 0, kMinusOne = -1, kFalse = 0;
// The 8-byte counterparts for BIGINT columns; &kZero would offer such a column only four bytes. A
// quota defaults to -1, which keeps it distinct from a quota of zero bytes.
const int64_t kZero64 = 0, kNoQuota = -1;

using Phy = FS_PHYSICAL_STORAGE_S;
// Positions 0 to 2 are used by kPhyId and kPhyKey. For the VARCHAR columns the size is the text
// length of the column, not the size of the member, which is just a char pointer.
const DbColumn kPhyCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Phy, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "TYPE", offsetof(Phy, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "LOCATION", offsetof(Phy, Location), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "NAME", offsetof(Phy, Name), 255),
    Col(DB_COL_BIGINT, "USEQUOTA", offsetof(Phy, UseQuota), 8, DB_KIND_DEFAULT, &kNoQuota),
    Col(DB_COL_INTEGER, "REOPENPERIOD", offsetof(Phy, ReopenPeriod), 4, DB_KIND_DEFAULT, &kMinusOne),
    Col(DB_COL_INTEGER, "NETWORKTYPE", offsetof(Phy, NetworkType), 4, DB_KIND_DEFAULT, &kMinusOne),
    Col(DB_COL_VARCHAR, "HOSTADDR", offsetof(Phy, HostAddr), 1024),
    Col(DB_COL_INTEGER, "USERID", offsetof(Phy, UserId), 4),
};

using Det = FS_DETECTED_STORAGE_S;
// PHYSICALID starts at -1 and has no foreign key in kDetFks, so a node can record a storage that
// belongs to no configured physical storage.
const DbColumn kDetCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Det, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Det, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "TYPE", offsetof(Det, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "LOCATION", offsetof(Det, Location), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "PHYSICALID", offsetof(Det, PhysicalId), 4, DB_KIND_DEFAULT, &kMinusOne),
    Col(DB_COL_INTEGER, "STATUS", offsetof(Det, Status), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BIGINT, "USESIZE", offsetof(Det, UseSize), 8, DB_KIND_DEFAULT, &kZero64),
    Col(DB_COL_BIGINT, "FREESIZE", offsetof(Det, FreeSize), 8, DB_KIND_DEFAULT, &kZero64),
    Col(DB_COL_BIGINT, "TOTALSIZE", offsetof(Det, TotalSize), 8, DB_KIND_DEFAULT, &kZero64),
    Col(DB_COL_VARCHAR, "ROOTPATH", offsetof(Det, RootPath), 1024),
};

using Log = FS_LOGICAL_STORAGE_S;
// The three flags are BOOLEAN in the database but int32_t in the row struct, hence the size of 4
// and an integer default.
const DbColumn kLogCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Log, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "SERVICE", offsetof(Log, Service), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "STRATEGY", offsetof(Log, Strategy), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BOOLEAN, "FLAGS_KEEP_DELETED_FILES", offsetof(Log, KeepDeletedFiles), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_BOOLEAN, "FLAGS_DELETE_EMPTY_DIRS", offsetof(Log, DeleteEmptyDirs), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_BOOLEAN, "FLAGS_SAVE_FILE_EVIDENCE", offsetof(Log, SaveFileEvidence), 4, DB_KIND_DEFAULT, &kFalse),
};

using Map = FS_LOGICAL_STORAGE_MAP_S;
// LOGICALID and PHYSICALID are given no default, unlike PHYSICALID of a detected storage: a map
// joins one logical to one physical storage, and kMapFks ties both columns to existing rows.
const DbColumn kMapCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Map, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "LOGICALID", offsetof(Map, LogicalId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "PHYSICALID", offsetof(Map, PhysicalId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_VARCHAR, "PATH", offsetof(Map, Path), 1024),
    Col(DB_COL_INTEGER, "PRIORITY", offsetof(Map, Priority), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BIGINT, "USEQUOTA", offsetof(Map, UseQuota), 8, DB_KIND_DEFAULT, &kNoQuota),
    Col(DB_COL_BOOLEAN, "FLAGS_RDONLY", offsetof(Map, RdOnly), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_BOOLEAN, "FLAGS_SHIFT_FILES", offsetof(Map, ShiftFiles), 4, DB_KIND_DEFAULT, &kFalse),
};

using Info = FS_LOGICAL_STORAGE_MAP_INFO_S;
// MAPID is a key column without the generated flag, because its value is the Id of a map and is
// supplied by whoever writes the row.
const DbColumn kInfoCols[] = {
    Col(DB_COL_INTEGER, "MAPID", offsetof(Info, MapId), 4, DB_KIND_KEY),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Info, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "STATUS", offsetof(Info, Status), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BIGINT, "USESIZE", offsetof(Info, UseSize), 8, DB_KIND_DEFAULT, &kZero64),
};

// A network share (type 2) has no place on a medium to number it by: its location is its row id,
// negated so that it never meets the location of a local storage.
void FsPhysicalStorageTrigGen(DbGen* gen, int declare, uint32_t) {
  // Only the body is contributed; in the declaration pass there is nothing to add, as the code
  // uses no variables.
  if (declare) return;
  // A deleted row has no new values to read or set, so the rest applies to inserts and updates
  // only.
  DbGenPrintf(gen, "#if(not #delete)");
  // The enum value is printed into the trigger text as a number when the text is generated, so a
  // changed enum takes effect only once the trigger is generated again.
  DbGenPrintf(gen, "\t#if(#new(Type)=%i)", int(FS_E_STORAGE_LOCATION_TYPE_NETWORK));
  // Shares with Ids 7 and 8 get the locations -7 and -8. Left at the column's default of 0, both
  // would have the same TYPE and LOCATION, the pair that FS_PHYSICAL_STORAGE_UK is built on.
  DbGenPrintf(gen, "\t\t#set_column(Location,-#new(Id))");
  DbGenPrintf(gen, "\t#endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kPhyBefore[] = {FsPhysicalStorageTrigGen};

// Describes the ID column of DB_ITF_INSTANCES, whose own column array is not used here, so that
// the node foreign keys below have a target column to name.
const DbColumn kInstanceId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kInstanceKey[] = {&kInstanceId};

const DbColumn* const kPhyId[] = {&kPhyCols[0]};
// TYPE and LOCATION together identify a physical storage, matching the two fields of the storage
// key used in the service.
const DbColumn* const kPhyKey[] = {&kPhyCols[1], &kPhyCols[2]};
const DbIndex kPhyIndexes[] = {{nullptr, "FS_PHYSICAL_STORAGE_UK", 2, kPhyKey, nullptr, 1}};

const DbColumn* const kDetNode[] = {&kDetCols[1]};
// TYPE, LOCATION and NODEID: the node is part of the key because several nodes may detect the same
// storage, each with a row of its own.
const DbColumn* const kDetKey[] = {&kDetCols[2], &kDetCols[3], &kDetCols[1]};
const DbForeignKey kDetFks[] = {{1, kDetNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};
const DbIndex kDetIndexes[] = {{nullptr, "FS_DETECTED_STORAGE_UK", 3, kDetKey, nullptr, 1}};

const DbColumn* const kLogId[] = {&kLogCols[0]};

const DbColumn* const kMapLog[] = {&kMapCols[1]};
const DbColumn* const kMapPhy[] = {&kMapCols[2]};
// Both tables are defined further down; taking their addresses here works because the header has
// declared them extern.
const DbForeignKey kMapFks[] = {{1, kMapLog, &FS_LOGICAL_STORAGE, kLogId, 0},
                                {1, kMapPhy, &FS_PHYSICAL_STORAGE, kPhyId, 0}};
const DbIndex kMapIndexes[] = {{nullptr, "FS_LOGICAL_STORAGE_MAP_UK", 1, kMapLog, nullptr, 0}};

const DbColumn* const kInfoNode[] = {&kInfoCols[1]};
const DbColumn* const kInfoKey[] = {&kInfoCols[0], &kInfoCols[1]};
const DbForeignKey kInfoFks[] = {{1, kInfoNode, &DB_ITF_INSTANCES, kInstanceKey, 0}};
const DbIndex kInfoIndexes[] = {{nullptr, "FS_LOGICAL_STORAGE_MAP_INFO_KEY", 2, kInfoKey, nullptr, 1}};

// Taking the array by reference keeps its size; a pointer parameter would make sizeof yield the
// pointer's size. For kPhyCols the result is 9.
constexpr uint32_t Count(const auto& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}

}  // namespace

// The header's extern declaration gives this const object external linkage; without that include
// it would be private to this source. This is the one table here that fills the last two members,
// the callbacks; the others omit them and get empty ones.
const DbTable FS_PHYSICAL_STORAGE = {"FS_PHYSICAL_STORAGE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Phy), &kPhyCols[0],
                                     nullptr, nullptr, nullptr, 0, nullptr, Count(kPhyCols), kPhyCols, 0, nullptr,
                                     Count(kPhyIndexes), kPhyIndexes, 0, nullptr, {}, 0, nullptr,
                                     Count(kPhyBefore), kPhyBefore};
// The second column pointer names NODEID as the node column, which the tables without a node leave
// null.
const DbTable FS_DETECTED_STORAGE = {"FS_DETECTED_STORAGE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Det), &kDetCols[0],
                                     nullptr, &kDetCols[1], nullptr, 0, nullptr, Count(kDetCols), kDetCols,
                                     Count(kDetFks), kDetFks, Count(kDetIndexes), kDetIndexes, 0, nullptr, {}};
const DbTable FS_LOGICAL_STORAGE = {"FS_LOGICAL_STORAGE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Log), &kLogCols[0],
                                    nullptr, nullptr, nullptr, 0, nullptr, Count(kLogCols), kLogCols, 0, nullptr, 0,
                                    nullptr, 0, nullptr, {}};
const DbTable FS_LOGICAL_STORAGE_MAP = {"FS_LOGICAL_STORAGE_MAP", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Map),
                                        &kMapCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kMapCols),
                                        kMapCols, Count(kMapFks), kMapFks, Count(kMapIndexes), kMapIndexes, 0,
                                        nullptr, {}};
// Unlike the other four, this table is not flagged as subscribable. MAPID repeats once per
// reporting node, so a row is identified by MAPID and NODEID together, as in kInfoKey.
const DbTable FS_LOGICAL_STORAGE_MAP_INFO = {"FS_LOGICAL_STORAGE_MAP_INFO", 0, 0, 0, sizeof(Info), &kInfoCols[0],
                                             nullptr, &kInfoCols[1], nullptr, 0, nullptr, Count(kInfoCols),
                                             kInfoCols, Count(kInfoFks), kInfoFks, Count(kInfoIndexes),
                                             kInfoIndexes, 0, nullptr, {}};

const DbTable* const* FsDbTables() {
  // A new table must be entered ahead of the closing null, where a walk over the list stops. The
  // array is static, so the returned pointer stays valid.
  static const DbTable* const kTables[] = {&FS_PHYSICAL_STORAGE, &FS_DETECTED_STORAGE, &FS_LOGICAL_STORAGE,
                                           &FS_LOGICAL_STORAGE_MAP, &FS_LOGICAL_STORAGE_MAP_INFO, &FS_FILE, nullptr};
  return kTables;
}
