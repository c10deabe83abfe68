// The FS DB module entry: descriptor, context, init, exit, the message dispatch, and the storage
// configuration: announcing physical storages, logical storages and maps to "Fs", following the
// tables' changes, and recording what "Fs" reports.
#include "zrlib/fs/fs/FsDbModule.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsDbInternal.h"
#include "zrlib/fs/fs/FsTypes.h"

namespace {

// The context arrives as raw memory, so it is first overwritten with an empty FsDbContext: no
// subscriber, zeroed service settings, TablesFound false. The file table is created after that,
// because the assignment would otherwise wipe the pointer and leak the table.
void Init(DbItf*, void* context) {
  auto* ctx = static_cast<FsDbContext*>(context);
  *ctx = FsDbContext{};
  ctx->Files = FsDbFilesCreate();
}

// Frees the file table made by Init. The other context fields are plain values and need no
// cleanup; clearing the pointer keeps the context from referring to freed memory.
void Exit(void* context) {
  auto* ctx = static_cast<FsDbContext*>(context);
  FsDbFilesDestroy(ctx->Files);
  ctx->Files = nullptr;
}

// ---- storage configuration ----

constexpr uint32_t kAllChanges = DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE;
// Building blocks for the parameter arrays below. Each statement passes its values in the order of
// its array, so a 32-bit value needs kInt and a 64-bit one kBig at the matching position.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kBig = {nullptr, DB_KIND_VALUE, DB_COL_BIGINT, 8, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};

const DbCursorParam kP1[] = {kInt};
const DbCursorParam kP2[] = {kInt, kInt};
const DbCursorParam kP3[] = {kInt, kInt, kInt};
// In each cursor the number before the parameter array is the array's length. It must also agree
// with the $n placeholders of the SQL the cursor is used with, and GetPhy passes it on as the
// parameter count.
const DbCursor kPhyById = {"FS_PHYSICAL_STORAGE_ID", &FS_PHYSICAL_STORAGE, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursor kPhyByKey = {"FS_PHYSICAL_STORAGE_UK", &FS_PHYSICAL_STORAGE, nullptr, nullptr, 0, 2, kP2, {}};
const DbCursor kNetworkPhys = {"FS_PHYSICAL_STORAGE_NETWORK", &FS_PHYSICAL_STORAGE, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kDetById = {"FS_DETECTED_STORAGE_ID", &FS_DETECTED_STORAGE, nullptr, nullptr, 0, 2, kP2, {}};
// Shared by the lookup in GetDetByKey and by the delete and update in PhyRelease. This works
// because all three statements number Type, Location and NodeId as $1, $2 and $3.
const DbCursor kDetByKey = {"FS_DETECTED_STORAGE_UK", &FS_DETECTED_STORAGE, nullptr, nullptr, 0, 3, kP3, {}};
const DbCursor kDetOfNode = {"FS_DETECTED_STORAGE_NODE", &FS_DETECTED_STORAGE, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursor kLogById = {"FS_LOGICAL_STORAGE_ID", &FS_LOGICAL_STORAGE, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursor kLogAll = {"FS_LOGICAL_STORAGE_ALL", &FS_LOGICAL_STORAGE, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kMapById = {"FS_LOGICAL_STORAGE_MAP_ID", &FS_LOGICAL_STORAGE_MAP, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursor kMapsOfLog = {"FS_LOGICAL_STORAGE_MAP_UK", &FS_LOGICAL_STORAGE_MAP, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursor kInfoByMap = {"FS_LOGICAL_STORAGE_MAP_INFO_KEY", &FS_LOGICAL_STORAGE_MAP_INFO, nullptr, nullptr, 0, 2,
                             kP2, {}};
// Order: PhysicalId, Status, RootPath, then the Id of the row to update.
const DbCursorParam kDetUpdateParams[] = {kInt, kInt, kText, kInt};
const DbCursor kDetRegister = {"FS_DETECTED_STORAGE_REGISTER", &FS_DETECTED_STORAGE, nullptr, nullptr, 0, 4,
                               kDetUpdateParams, {}};
const DbCursorParam kDetRootParams[] = {kText, kInt};
const DbCursor kDetRoot = {"FS_DETECTED_STORAGE_ROOT", &FS_DETECTED_STORAGE, nullptr, nullptr, 0, 2, kDetRootParams,
                           {}};
// Order: NodeId, Type, Location, PhysicalId, Status, RootPath, as in the column list of the insert
// in PhyRegister.
const DbCursorParam kDetInsertParams[] = {kInt, kInt, kInt, kInt, kInt, kText};
const DbCursor kDetInsert = {"FS_DETECTED_STORAGE_INSERT", &FS_DETECTED_STORAGE, nullptr, nullptr, 0, 6,
                             kDetInsertParams, {}};
// PhysicalId and Status come first, then the three 64-bit sizes, then Type, Location and NodeId,
// which select the row.
const DbCursorParam kDetStatusParams[] = {kInt, kInt, kBig, kBig, kBig, kInt, kInt, kInt};
const DbCursor kDetStatus = {"FS_DETECTED_STORAGE_STATUS", &FS_DETECTED_STORAGE, nullptr, nullptr, 0, 8,
                             kDetStatusParams, {}};
// Serves both the update and the insert of a map info row: the insert lists its columns as Status,
// UseSize, MapId, NodeId so that its values are numbered like those of the update.
const DbCursorParam kInfoParams[] = {kInt, kBig, kInt, kInt};
const DbCursor kInfoWrite = {"FS_LOGICAL_STORAGE_MAP_INFO_WRITE", &FS_LOGICAL_STORAGE_MAP_INFO, nullptr, nullptr, 0,
                             4, kInfoParams, {}};

// A null column becomes an empty string; building a std::string from a null pointer would be
// undefined behaviour.
std::string Text(const char* s) {
  return s ? s : "";
}

// Copies of rows (the layer's records live only until its next statement).
struct PhyRow {
  int32_t Id = -1, Type = 0, Location = 0, ReopenPeriod = -1, NetworkType = -1;
  int64_t UseQuota = -1;
  std::string Name, HostAddr;
};
struct DetRow {
  // PhysicalId -1 with Status 0 is also the state PhyRelease writes to a released local row, and
  // what PhyRegister inserts when no stats came with the request.
  int32_t Id = -1, Type = 0, Location = 0, PhysicalId = -1, Status = 0;
  int64_t UseSize = 0, FreeSize = 0, TotalSize = 0;
  std::string RootPath;
};
struct LogRow {
  int32_t Id = -1, Service = 0, Strategy = 0, KeepDeletedFiles = 0, DeleteEmptyDirs = 0, SaveFileEvidence = 0;
};
struct MapRow {
  // LogicalId refers to LogRow::Id and PhysicalId to PhyRow::Id. The service number is not part of
  // a map; it has to be taken from the logical storage.
  int32_t Id = -1, LogicalId = -1, PhysicalId = -1, Priority = 0, RdOnly = 0, ShiftFiles = 0;
  int64_t UseQuota = -1;
  std::string Path;
};

// The values are matched to the fields of PhyRow by position. Many neighbours are all int32_t, so
// a changed field order in the struct would compile and silently mix them up; the same holds for
// the other Copy functions.
PhyRow CopyPhy(const FS_PHYSICAL_STORAGE_S& r) {
  return PhyRow{r.Id, r.Type, r.Location, r.ReopenPeriod, r.NetworkType, r.UseQuota, Text(r.Name), Text(r.HostAddr)};
}
DetRow CopyDet(const FS_DETECTED_STORAGE_S& r) {
  return DetRow{r.Id, r.Type, r.Location, r.PhysicalId, r.Status, r.UseSize, r.FreeSize, r.TotalSize,
                Text(r.RootPath)};
}
LogRow CopyLog(const FS_LOGICAL_STORAGE_S& r) {
  return LogRow{r.Id, r.Service, r.Strategy, r.KeepDeletedFiles, r.DeleteEmptyDirs, r.SaveFileEvidence};
}
MapRow CopyMap(const FS_LOGICAL_STORAGE_MAP_S& r) {
  return MapRow{r.Id, r.LogicalId, r.PhysicalId, r.Priority, r.RdOnly, r.ShiftFiles, r.UseQuota, Text(r.Path)};
}

// Looks up one physical storage by the condition in where, which is pasted into the SQL and so
// must be a fixed text with $1 and $2 for the values. With a one-parameter cursor b is passed but
// not counted. When no row matches, the result is false and *out stays as it was.
bool GetPhy(DbItf* itf, const char* where, const DbCursor* c, PhyRow* out, int32_t a, int32_t b = 0) {
  std::string sql = std::string("select * from FS_PHYSICAL_STORAGE where ") + where;
  auto* r = static_cast<FS_PHYSICAL_STORAGE_S*>(ApiDbItfGetSql(itf, sql.c_str(), c, c->ParamCount, a, b));
  if (r) *out = CopyPhy(*r);
  return r != nullptr;
}
// NodeId is part of the key, so the same type and location detected on another node is not found
// here.
bool GetDetByKey(DbItf* itf, int32_t type, int32_t location, DetRow* out) {
  auto* r = static_cast<FS_DETECTED_STORAGE_S*>(ApiDbItfGetSql(
      itf, "select * from FS_DETECTED_STORAGE where Type=$1 and Location=$2 and NodeId=$3", &kDetByKey, 3, type,
      location, ApiDbItfNodeId(itf)));
  if (r) *out = CopyDet(*r);
  return r != nullptr;
}
// A false result is how the callers learn that the logical storage has been deleted.
bool GetLog(DbItf* itf, int32_t id, LogRow* out) {
  auto* r = static_cast<FS_LOGICAL_STORAGE_S*>(
      ApiDbItfGetSql(itf, "select * from FS_LOGICAL_STORAGE where Id=$1", &kLogById, 1, id));
  if (r) *out = CopyLog(*r);
  return r != nullptr;
}

// A copy of one change's key field for a disappear indication (the service finds the object by Id).
KerMess* WithKey(uint16_t id, const void* key) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, id, 64);
  // The add call gets the address of the message pointer and may change it, so m must be read
  // again afterwards rather than kept in a second variable.
  KerMessAddIeCopy(&m, key);
  return m;
}

// PHY_STORAGE_APPEAR_IND for a physical storage row and, for a local one, its detected row.
void PhyAppear(FsDbContext* ctx, const PhyRow& p, const DetRow* d) {
  // A null d means there is no detected row, as for a network share: the message then carries no
  // root path, and the host address tells where the storage is.
  KerMess* m = FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{p.Type, p.Location}, p.Id, p.UseQuota, p.ReopenPeriod,
                                     p.NetworkType, p.HostAddr.c_str(), d ? d->RootPath.c_str() : nullptr,
                                     p.Name.c_str());
  FsDbSend(ctx, m);
}

// Used when the physical storage row still exists but this node has no detected row for it. The
// indication names the storage by an address made from its location, where WithKey would forward
// the key of a changed row.
void PhyDisappear(FsDbContext* ctx, int32_t location) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_PHY_STORAGE_DISAPPEAR_IND, 64);
  FsPhyAddress at = FsPhyStorageAddress(location);
  KerMessAddIe(&m, &at, CDRI3_IE_ADDR, sizeof at);
  FsDbSend(ctx, m);
}

// The IE 412 of a map (left out when its physical storage is gone).
void AddMapSetup(DbItf* itf, KerMess** m, const MapRow& map) {
  PhyRow p;
  if (!GetPhy(itf, "Id=$1", &kPhyById, &p, map.PhysicalId)) return;
  // The field is the fixed record followed directly by the path and its terminating zero. A path
  // of "data" therefore takes sizeof(FS_S_LOG_STORAGE_MAP_DB_SETUP) + 4 + 1 bytes.
  std::vector<uint8_t> field(sizeof(FS_S_LOG_STORAGE_MAP_DB_SETUP) + map.Path.size() + 1, 0);
  FS_S_LOG_STORAGE_MAP_DB_SETUP rec{};
  rec.Key = FS_S_LOG_STORAGE_MAP_KEY{map.LogicalId, map.Id};
  rec.PhyStorageKey = FS_S_PHY_STORAGE_KEY{p.Type, p.Location};
  rec.Priority = map.Priority;
  rec.RdOnly = map.RdOnly;
  rec.ShiftFiles = map.ShiftFiles;
  rec.UseQuota = map.UseQuota;
  // The record is filled in as a local variable and copied in, so the byte buffer is never
  // accessed through a struct pointer.
  memcpy(field.data(), &rec, sizeof rec);
  memcpy(field.data() + sizeof rec, map.Path.c_str(), map.Path.size() + 1);
  KerMessAddIe(m, field.data(), FS_IE_LOG_STORAGE_MAP_DB_SETUP, uint32_t(field.size()));
}

// Announces a logical storage together with all its maps in one message, then remembers its
// service settings.
void LogAppear(DbItf* itf, FsDbContext* ctx, const LogRow& l) {
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from FS_LOGICAL_STORAGE_MAP where LogicalId=$1 order by Id",
                                          &kMapsOfLog, 1, l.Id);
  // All maps are copied before the loop below, since AddMapSetup runs a query of its own for each
  // map and would invalidate the rows still to be read.
  std::vector<MapRow> maps = FsDbRows(it, CopyMap);
  // The size grows with the number of maps: three maps give 64 + 3 * 1100 = 3364. The owner holds
  // the message while fields are added, and Release hands it to FsDbSend.
  DbMessOwner m(FsMessLogStorage(KER_MESS_ENUM_FS_LOG_STORAGE_APPEAR_IND, l.Service,
                                 uint32_t(64 + maps.size() * 1100)));
  FS_S_LOG_STORAGE_DB_SETUP setup{l.Id, l.Service, l.Strategy, l.KeepDeletedFiles, l.DeleteEmptyDirs,
                                  l.SaveFileEvidence};
  KerMessAddIe(m.Slot(), &setup, FS_IE_LOG_STORAGE_DB_SETUP, sizeof setup);
  for (const MapRow& map : maps) AddMapSetup(itf, m.Slot(), map);
  FsDbSend(ctx, m.Release());
  // Services has entries 0 to 10. A storage with a service outside that range is still announced,
  // but its settings are not kept, as the index would lie outside the array.
  if (l.Service >= 0 && l.Service < kFsDbServices)
    ctx->Services[l.Service] = FsDbServiceSettings{l.KeepDeletedFiles, l.DeleteEmptyDirs, l.SaveFileEvidence};
}

// Subscribes to table changes first and reads the tables afterwards, so a change made during the
// reading still produces an event. At worst a storage is announced twice.
void Subscribe(DbItf* itf, FsDbContext* ctx) {
  ApiDbItfSubscribe(itf, &FS_PHYSICAL_STORAGE, kAllChanges, KER_MESS_ENUM_FS_SUBSCRIBE_PHY_STORAGE_IND, nullptr);
  // Updates of detected rows are not subscribed. UpdateStatus and PhyRegister write such updates
  // themselves, and those writes bring no events back here.
  ApiDbItfSubscribe(itf, &FS_DETECTED_STORAGE, DBITF_T_EVENT_INSERT | DBITF_T_EVENT_DELETE,
                    KER_MESS_ENUM_FS_SUBSCRIBE_DET_STORAGE_IND, nullptr);
  ApiDbItfSubscribe(itf, &FS_LOGICAL_STORAGE, kAllChanges, KER_MESS_ENUM_FS_SUBSCRIBE_LOG_STORAGE_IND, nullptr);
  ApiDbItfSubscribe(itf, &FS_LOGICAL_STORAGE_MAP, kAllChanges, KER_MESS_ENUM_FS_SUBSCRIBE_STORAGE_MAP_IND, nullptr);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from FS_DETECTED_STORAGE where NodeId=$1 order by Id",
                                          &kDetOfNode, 1, ApiDbItfNodeId(itf));
  std::vector<DetRow> detected = FsDbRows(it, CopyDet);
  // Only storages that are both configured and detected on this node are announced here. Network
  // rows are skipped because shares are announced from the physical storage table below.
  for (const DetRow& d : detected) {
    PhyRow p;
    if (d.Type != FS_E_STORAGE_LOCATION_TYPE_NETWORK &&
        GetPhy(itf, "Type=$1 and Location=$2", &kPhyByKey, &p, d.Type, d.Location))
      PhyAppear(ctx, p, &d);
  }
  // Shares need no detected row, but those without a host address are left out, as in PhyChanged.
  it = ApiDbItfIteratorSql(itf, 0,
                           "select * from FS_PHYSICAL_STORAGE where Type=2 and HostAddr is not null and HostAddr<>'' "
                           "order by Id",
                           &kNetworkPhys, 0);
  std::vector<PhyRow> shares = FsDbRows(it, CopyPhy);
  for (const PhyRow& p : shares) PhyAppear(ctx, p, nullptr);
  // Logical storages come last because the setup of each map names the type and location of its
  // physical storage, which should have been announced by then.
  it = ApiDbItfIteratorSql(itf, 0, "select * from FS_LOGICAL_STORAGE order by Id", &kLogAll, 0);
  std::vector<LogRow> logs = FsDbRows(it, CopyLog);
  for (const LogRow& l : logs) LogAppear(itf, ctx, l);
}

// The kind of change is not looked at: the row is read again and its present state decides. A
// missing row means it was deleted, so several changes in quick succession still end with the
// latest state.
void PhyChanged(DbItf* itf, FsDbContext* ctx, const DBITF_S_EVENT_KEY* key, const void* keyIe) {
  PhyRow p;
  if (!GetPhy(itf, "Id=$1", &kPhyById, &p, key->PrimaryKey)) {
    FsDbSend(ctx, WithKey(KER_MESS_ENUM_FS_PHY_STORAGE_DISAPPEAR_IND, keyIe));
    return;
  }
  if (p.Type == FS_E_STORAGE_LOCATION_TYPE_NETWORK) {
    if (!p.HostAddr.empty()) PhyAppear(ctx, p, nullptr);
    return;
  }
  DetRow d;
  // A local storage can be used only where it is detected, so a configured one without a detected
  // row on this node is reported as gone.
  if (GetDetByKey(itf, p.Type, p.Location, &d))
    PhyAppear(ctx, p, &d);
  else
    PhyDisappear(ctx, p.Location);
}

void DetChanged(DbItf* itf, FsDbContext* ctx, const DBITF_S_EVENT_KEY* key) {
  auto* r = static_cast<FS_DETECTED_STORAGE_S*>(ApiDbItfGetSql(
      itf, "select * from FS_DETECTED_STORAGE where Id=$1 and NodeId=$2", &kDetById, 2, key->PrimaryKey,
      ApiDbItfNodeId(itf)));
  // No row means that it was deleted or belongs to another node; neither leads to a message.
  if (!r) return;
  // Copied before GetPhy runs, because that query ends the life of r.
  DetRow d = CopyDet(*r);
  PhyRow p;
  if (d.Type != FS_E_STORAGE_LOCATION_TYPE_NETWORK &&
      GetPhy(itf, "Type=$1 and Location=$2", &kPhyByKey, &p, d.Type, d.Location))
    PhyAppear(ctx, p, &d);
}

// An existing storage is announced anew with its complete list of maps, which also refreshes the
// stored service settings.
void LogChanged(DbItf* itf, FsDbContext* ctx, const DBITF_S_EVENT_KEY* key, const void* keyIe) {
  LogRow l;
  if (GetLog(itf, key->PrimaryKey, &l))
    LogAppear(itf, ctx, l);
  else
    FsDbSend(ctx, WithKey(KER_MESS_ENUM_FS_LOG_STORAGE_DISAPPEAR_IND, keyIe));
}

void MapChanged(DbItf* itf, FsDbContext* ctx, const DBITF_S_EVENT_KEY* key, const void* keyIe) {
  auto* r = static_cast<FS_LOGICAL_STORAGE_MAP_S*>(
      ApiDbItfGetSql(itf, "select * from FS_LOGICAL_STORAGE_MAP where Id=$1", &kMapById, 1, key->PrimaryKey));
  if (!r) {
    FsDbSend(ctx, WithKey(KER_MESS_ENUM_FS_LOG_STORAGE_MAP_DISAPPEAR_IND, keyIe));
    return;
  }
  // The copy must come before GetLog, whose statement invalidates r. The logical storage is needed
  // for the service number the message is addressed with.
  MapRow map = CopyMap(*r);
  LogRow l;
  if (!GetLog(itf, map.LogicalId, &l)) return;  // a map of a logical storage that is gone
  DbMessOwner m(FsMessLogStorage(KER_MESS_ENUM_FS_LOG_STORAGE_MAP_APPEAR_IND, l.Service, 1200));
  AddMapSetup(itf, m.Slot(), map);
  FsDbSend(ctx, m.Release());
}

// One event message can carry several keys, and each is handled on its own. The message id, not
// the key, tells which table changed.
void Changed(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    // A field too short for the fixed head of an event key is skipped, so PrimaryKey is not read
    // past its end; the remaining keys are still handled.
    if (uint32_t(KerIeHeader(ie)->Len) < kDbEventKeyHead) continue;
    auto* key = static_cast<const DBITF_S_EVENT_KEY*>(ie);
    switch (m->Id) {
      case KER_MESS_ENUM_FS_SUBSCRIBE_PHY_STORAGE_IND:
        PhyChanged(itf, ctx, key, ie);
        break;
      case KER_MESS_ENUM_FS_SUBSCRIBE_DET_STORAGE_IND:
        DetChanged(itf, ctx, key);
        break;
      case KER_MESS_ENUM_FS_SUBSCRIBE_LOG_STORAGE_IND:
        LogChanged(itf, ctx, key, ie);
        break;
      // Handler passes on four message ids, so what remains here is the storage map event.
      default:
        MapChanged(itf, ctx, key, ie);
        break;
    }
  }
}

// PHY_STORAGE_REGISTER_REQ: this node's detected row for the key, updated or made.
void PhyRegister(DbItf* itf, KerMess* m) {
  auto* key = static_cast<FS_S_PHY_STORAGE_KEY*>(StrmMessFindSized(m, FS_IE_PHY_STORAGE_KEY, sizeof(FS_S_PHY_STORAGE_KEY)));
  if (!key) return;
  // The stats are optional. Without them an existing row gets only a new root path and keeps its
  // PhysicalId and Status.
  auto* stats = static_cast<FS_S_PHY_STORAGE_STATS*>(
      StrmMessFindSized(m, FS_IE_PHY_STORAGE_STATS, sizeof(FS_S_PHY_STORAGE_STATS)));
  void* pathIe = KerMessFindIe(m, FS_IE_PATH);
  // The path may fill its field without a terminating zero, so the search for the end is limited
  // to the field's length. Without a path field the root path is stored as an empty string.
  std::string root =
      pathIe ? std::string(static_cast<const char*>(pathIe), strnlen(static_cast<const char*>(pathIe), KerIeHeader(pathIe)->Len))
             : std::string();
  int32_t node = ApiDbItfNodeId(itf);
  DetRow d;
  if (GetDetByKey(itf, key->Type, key->Location, &d)) {
    if (stats)
      ApiDbItfCommand(itf, "update FS_DETECTED_STORAGE set PhysicalId=$1,Status=$2,RootPath=$3 where Id=$4",
                      &kDetRegister, 4, stats->Id, stats->Status, root.c_str(), d.Id);
    else
      ApiDbItfCommand(itf, "update FS_DETECTED_STORAGE set RootPath=$1 where Id=$2", &kDetRoot, 2, root.c_str(), d.Id);
    return;
  }
  // Subscribe asked for insert events on this table, so a new local row can come back through
  // DetChanged, which announces the physical storage configured for the same type and location.
  ApiDbItfCommand(itf,
                  "insert into FS_DETECTED_STORAGE (NodeId,Type,Location,PhysicalId,Status,RootPath) "
                  "values ($1,$2,$3,$4,$5,$6)",
                  &kDetInsert, 6, node, key->Type, key->Location, stats ? stats->Id : -1, stats ? stats->Status : 0,
                  root.c_str());
}

// PHY_STORAGE_RELEASE_REQ: a share's detected row goes, a local one's is released.
void PhyRelease(DbItf* itf, KerMess* m) {
  auto* key = static_cast<FS_S_PHY_STORAGE_KEY*>(StrmMessFindSized(m, FS_IE_PHY_STORAGE_KEY, sizeof(FS_S_PHY_STORAGE_KEY)));
  if (!key) return;
  int32_t node = ApiDbItfNodeId(itf);
  // A local row is kept because it records that the storage is present on this node: Subscribe and
  // PhyChanged need it to announce the storage again. For a share nothing here depends on the row.
  if (key->Type == FS_E_STORAGE_LOCATION_TYPE_NETWORK)
    ApiDbItfCommand(itf, "delete from FS_DETECTED_STORAGE where Type=$1 and Location=$2 and NodeId=$3", &kDetByKey,
                    3, key->Type, key->Location, node);
  else
    ApiDbItfCommand(itf,
                    "update FS_DETECTED_STORAGE set PhysicalId=-1,Status=0 where Type=$1 and Location=$2 and NodeId=$3",
                    &kDetByKey, 3, key->Type, key->Location, node);
}

// STORAGE_UPDATE_STATUS_REQ: the detected rows and map info rows of this node follow the reports.
void UpdateStatus(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  int32_t node = ApiDbItfNodeId(itf);
  for (void* ie = KerMessFindIe(m, FS_IE_PHY_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PHY_STORAGE_STATS)) {
    // Reports shorter than the struct are skipped one by one, so one short field does not stop the
    // others.
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(FS_S_PHY_STORAGE_STATS)) continue;
    auto* st = static_cast<const FS_S_PHY_STORAGE_STATS*>(ie);
    // Only rows that exist are changed. A report for a storage without a detected row on this node
    // has no effect, since rows are made by PhyRegister.
    ApiDbItfCommand(itf,
                    "update FS_DETECTED_STORAGE set PhysicalId=$1,Status=$2,UseSize=$3,FreeSize=$4,TotalSize=$5 "
                    "where Type=$6 and Location=$7 and NodeId=$8",
                    &kDetStatus, 8, st->Id, st->Status, st->UseSize, st->FreeSize, st->TotalSize, st->Key.Type,
                    st->Key.Location, node);
  }
  for (void* ie = KerMessFindIe(m, FS_IE_LOG_STORAGE_STATS); ie; ie = KerMessFindNextIe(m, ie, FS_IE_LOG_STORAGE_STATS)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(FS_S_LOG_STORAGE_STATS)) continue;
    auto* st = static_cast<const FS_S_LOG_STORAGE_STATS*>(ie);
    // The old row is read first because its status is needed to recognise the change to READY.
    auto* info = static_cast<FS_LOGICAL_STORAGE_MAP_INFO_S*>(ApiDbItfGetSql(
        itf, "select * from FS_LOGICAL_STORAGE_MAP_INFO where MapId=$1 and NodeId=$2", &kInfoByMap, 2, st->Key.Id, node));
    // Without an info row the map is not registered on this node, and its report is dropped.
    if (!info) continue;
    // Only the step from another status to READY counts, so repeated READY reports do not start
    // the clean-up again. It is worked out before the update, which invalidates info.
    bool becameReady = info->Status != FS_E_STORAGE_MAP_STATUS_READY && st->Status == FS_E_STORAGE_MAP_STATUS_READY;
    ApiDbItfCommand(itf, "update FS_LOGICAL_STORAGE_MAP_INFO set Status=$1,UseSize=$2 where MapId=$3 and NodeId=$4",
                    &kInfoWrite, 4, st->Status, st->UseSize, st->Key.Id, node);
    // The map is usable now: files of its service that expired meanwhile can go.
    if (becameReady) FsDbFilesMapReady(itf, ctx, st->Service);
  }
}

// LOG_STORAGE_MAP_REGISTER_REQ: the map's info row of this node, updated or made.
void MapRegister(DbItf* itf, KerMess* m) {
  // The stats record serves as the request's key and first values: the map's Id, its Status and
  // its UseSize are used.
  auto* st = static_cast<FS_S_LOG_STORAGE_STATS*>(
      StrmMessFindSized(m, FS_IE_LOG_STORAGE_STATS, sizeof(FS_S_LOG_STORAGE_STATS)));
  if (!st) return;
  int32_t node = ApiDbItfNodeId(itf);
  // Only the existence of the row matters. Registering the same map again updates it, so that
  // there is no second row for the map and node.
  if (ApiDbItfGetSql(itf, "select * from FS_LOGICAL_STORAGE_MAP_INFO where MapId=$1 and NodeId=$2", &kInfoByMap, 2,
                     st->Key.Id, node))
    ApiDbItfCommand(itf, "update FS_LOGICAL_STORAGE_MAP_INFO set Status=$1,UseSize=$2 where MapId=$3 and NodeId=$4",
                    &kInfoWrite, 4, st->Status, st->UseSize, st->Key.Id, node);
  else
    ApiDbItfCommand(itf, "insert into FS_LOGICAL_STORAGE_MAP_INFO (Status,UseSize,MapId,NodeId) values ($1,$2,$3,$4)",
                    &kInfoWrite, 4, st->Status, st->UseSize, st->Key.Id, node);
}

// Once the row is deleted, UpdateStatus ignores reports for this map on this node until
// MapRegister makes the row again.
void MapRelease(DbItf* itf, KerMess* m) {
  auto* st = static_cast<FS_S_LOG_STORAGE_STATS*>(
      StrmMessFindSized(m, FS_IE_LOG_STORAGE_STATS, sizeof(FS_S_LOG_STORAGE_STATS)));
  if (!st) return;
  ApiDbItfCommand(itf, "delete from FS_LOGICAL_STORAGE_MAP_INFO where MapId=$1 and NodeId=$2", &kInfoByMap, 2,
                  st->Key.Id, ApiDbItfNodeId(itf));
}

// Entry point for each message given to the module. Messages of other groups are ignored, and
// without the tables everything except the subscription is dropped.
void Handler(DbItf* itf, void* context) {
  auto* ctx = static_cast<FsDbContext*>(context);
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_FS) return;
  // A DBItf without the tables (tests of other modules) only confirms the subscription. Once
  // found they stay: the catalog query would cost every message as much as its own statements.
  if (!ctx->TablesFound) ctx->TablesFound = ApiDbItfTableExists(itf, &FS_PHYSICAL_STORAGE) == DBITF_E_RESULT_OK;
  bool tables = ctx->TablesFound;
  switch (m->Id) {
    case KER_MESS_ENUM_FS_SUBSCRIBE_REQ:
      // A handle of 0 stands for no subscriber in the context, so a request without a usable
      // sender is ignored and gets no confirmation.
      if (m->SrcHandle <= 0) return;
      // Must be set before Subscribe, since FsDbSend would otherwise release every announcement. A
      // later request replaces the earlier subscriber.
      ctx->Subscriber = m->SrcHandle;
      if (tables) {
        Subscribe(itf, ctx);
        FsDbFilesLoad(itf, ctx);
      }
      // Sent after the storages are announced and the files loaded, so the confirmation marks the
      // end of the initial state.
      KerMessSend(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_CONF, 0), ctx->Subscriber);
      return;
    case KER_MESS_ENUM_FS_SUBSCRIBE_PHY_STORAGE_IND:
    case KER_MESS_ENUM_FS_SUBSCRIBE_DET_STORAGE_IND:
    case KER_MESS_ENUM_FS_SUBSCRIBE_LOG_STORAGE_IND:
    case KER_MESS_ENUM_FS_SUBSCRIBE_STORAGE_MAP_IND:
      if (tables) Changed(itf, ctx, m);
      return;
    case KER_MESS_ENUM_FS_STORAGE_UPDATE_STATUS_REQ:
      if (tables) UpdateStatus(itf, ctx, m);
      return;
    case KER_MESS_ENUM_FS_PHY_STORAGE_REGISTER_REQ:
      if (tables) PhyRegister(itf, m);
      return;
    case KER_MESS_ENUM_FS_PHY_STORAGE_RELEASE_REQ:
      if (tables) PhyRelease(itf, m);
      return;
    case KER_MESS_ENUM_FS_LOG_STORAGE_MAP_REGISTER_REQ:
      if (tables) MapRegister(itf, m);
      return;
    case KER_MESS_ENUM_FS_LOG_STORAGE_MAP_RELEASE_REQ:
      if (tables) MapRelease(itf, m);
      return;
    default:
      // What is not storage configuration goes to the stored-file part. Its result is not needed,
      // as no other handler follows.
      if (tables) FsDbFilesHandle(itf, ctx, m);
      return;
  }
}

// The context size given here covers the raw memory that Init fills and Handler and Exit receive
// as context.
const DbModDesc kDesc{32, "FS", Handler, sizeof(FsDbContext), Init, Exit, nullptr, 0, 0};

}  // namespace

// Takes over m in both cases, so the caller must not use or release it afterwards.
void FsDbSend(FsDbContext* ctx, KerMess* m) {
  if (ctx->Subscriber)
    KerMessSend(m, ctx->Subscriber);
  else
    KerMessRelease(m);
}

// The descriptor is a constant with static lifetime; the caller may keep the pointer and must not
// free it.
const DbModDesc* FsDbModuleDesc() {
  return &kDesc;
}
