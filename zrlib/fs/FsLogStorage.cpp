// Logical storages: one storage per service of stored items, placed on physical storages through
// its maps. It runs its records on the "Fs" thread; each file operation becomes a child record on
// the physical storage of the chosen map, and the child's outcome is copied back.
//
// Maps here are the configured rows: a map is usable while its physical storage is open. The
// preparation of the access point and the status reports of maps come later. Each logical storage
// has a maintenance (FsMaintenance.cpp) that runs while the storage is ready.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/fs/FsPath.h"
#include "zrlib/fs/FsPosixStorage.h"
#include "zrlib/fs/FsStorage.h"

namespace {

struct Map {
  int32_t Id = -1;
  FS_S_PHY_STORAGE_KEY PhyKey{-1, -1};
  std::string Path;  // below the physical root, "" or ending in '/'
  int32_t Priority = 0;
  bool RdOnly = false, ShiftFiles = false;
  std::shared_ptr<FsMapQuota> Quota = std::make_shared<FsMapQuota>();
};

// What the database last heard of a map.
struct MapReport {
  int32_t Status = FS_E_STORAGE_MAP_STATUS_UNREADY;
  int64_t UseSize = -1;
};

struct LogStorage {
  FsStorage Base;
  std::map<int32_t, MapReport> Reports;  // by map Id (service lock)
  int32_t Service = -1, Strategy = 0;
  bool KeepDeletedFiles = false, DeleteEmptyDirs = false, SaveFileEvidence = false;
  std::vector<Map> Maps;  // in priority order (service lock)
  FsMaintenance* Maintenance = nullptr;
};

LogStorage* Of(FsStorage* s) {
  return static_cast<LogStorage*>(s->Owner);
}

std::string ServiceName(int32_t service) {
  static const char* const kNames[] = {"TEMPORARY", "FIRMWARE", "LOCALES", "PROGRESS", "VOICEMAIL", "VOICEREC",
                                       "TFTP",      nullptr,    "LOG",     "TRACE",    "DB_BACKUP"};
  if (service >= 0 && service <= 10 && kNames[service]) return kNames[service];
  char text[16];
  snprintf(text, sizeof text, unsigned(service) > 255 ? "Item_%04x" : "Item_%02x", unsigned(service));
  return text;
}

bool AccessFailed(FsContext* ctx, const Map& m) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  int32_t a = m.Quota->Access;
  return a >= FS_E_STORAGE_MAP_STATUS_INVALID_ACCESS_POINT && a <= FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_WRITE_ERROR;
}

// The open physical storage of a key, or null.
FsStorage* OpenPhy(FsContext* ctx, const FS_S_PHY_STORAGE_KEY& key) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsPhyStorage* p : ctx->PhyStorages)
    if (p->Base.Key.Type == key.Type && p->Base.Key.Location == key.Location &&
        p->Base.State == FS_E_STORAGE_STATE_OPEN && !(p->Base.Flags.load() & FS_ST_DESTROYED))
      return &p->Base;
  return nullptr;
}

// ---- child records ----

FsStorageOp* Child(FsStorageOp* parent, FsStorage* phy, const Map& map) {
  FsStorageOp* c = FsStorageOpAlloc(phy, parent, 1);
  c->Op = parent->Op;
  c->Target = parent->Target;  // the parent keeps it alive until its children are done
  c->Path = map.Path + parent->Path;
  c->Buffer = parent->Buffer;
  c->Length = parent->Length;
  c->SeekOrigin = parent->SeekOrigin;
  c->SeekOffset = parent->SeekOffset;
  if (!parent->Path2.empty()) c->Path2 = map.Path + parent->Path2;
  c->Props = parent->Props;
  c->MapQuota = map.Quota;
  return c;
}

// The usage scan of a map with a quota, before its first write: what its folder holds already.
void ScanDone(FsStorageOp* child);

bool NeedsScan(const Map& m) {
  return m.Quota->Quota != INT64_MAX && !m.Quota->Accounting;
}

FsOpenFile* FileOf(FsStorageOp* op) {
  return static_cast<FsOpenFile*>(op->Target);
}

// The map index tried last by a record (-1: none yet), kept in its User word.
int32_t Tried(FsStorageOp* op) {
  return int32_t(reinterpret_cast<intptr_t>(op->User));
}
void SetTried(FsStorageOp* op, int32_t i) {
  op->User = reinterpret_cast<void*>(intptr_t(i));
}

// The next map after the one tried last (writable ones only when asked) whose physical storage is
// open, now marked as tried: its physical storage, or null when no map is left.
FsStorage* NextMap(FsStorageOp* parent, bool writable, Map& map) {
  LogStorage* l = Of(parent->Storage);
  FsContext* ctx = parent->Storage->Context;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
      int32_t i = Tried(parent) + 1;
      if (i >= int32_t(l->Maps.size())) return nullptr;
      SetTried(parent, i);
      map = l->Maps[size_t(i)];
    }
    if ((writable && map.RdOnly) || AccessFailed(ctx, map)) continue;
    if (FsStorage* phy = OpenPhy(ctx, map.PhyKey)) return phy;
  }
}

// The same record on the next map (see NextMap), joined by done; no map left: the parent completes.
void OnNextMap(FsStorageOp* parent, bool writable, FsStorageOpCallback done) {
  Map map;
  FsStorage* phy = NextMap(parent, writable, map);
  if (!phy) {
    FsStorageOpComplete(parent);
    return;
  }
  FsStorageOp* c = Child(parent, phy, map);
  FsStorageOpJoin(parent, done);
  FsStorageOpSubmit(c);
}

void OpenNext(FsStorageOp* parent);

void OpenChildDone(FsStorageOp* child) {
  FsStorageOp* parent = child->Parent;
  if (!parent) return;
  if (child->Result == FS_E_RESULT_OK) {
    LogStorage* l = Of(parent->Storage);
    {
      std::lock_guard<std::recursive_mutex> lock(parent->Storage->Context->Lock);
      int32_t i = Tried(parent);
      if (i >= 0 && i < int32_t(l->Maps.size())) FileOf(parent)->PhyKey = l->Maps[size_t(i)].PhyKey;
    }
    parent->Result = FS_E_RESULT_OK;
    FsStorageOpComplete(parent);
    return;
  }
  parent->Result = child->Result;
  OpenNext(parent);
}

// OPEN_FILE on the next map that suits the file's access mode, after the one tried last.
void OpenNext(FsStorageOp* parent) {
  FsContext* ctx = parent->Storage->Context;
  uint32_t mode = FileOf(parent)->Mode;
  Map map;
  while (FsStorage* phy = NextMap(parent, mode & FS_FILE_MODE_WRITE, map)) {
    bool scan, full;
    {
      std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
      scan = NeedsScan(map);
      full = map.Quota->Full;
    }
    if (scan) {
      FsStorageOp* c = Child(parent, phy, map);
      c->Op = FS_E_STORAGE_OP_GET_DIR_TREE_USAGE;
      c->Path = map.Path;
      SetTried(parent, Tried(parent) - 1);  // the open comes back to this map once its usage is known
      FsStorageOpJoin(parent, ScanDone);
      FsStorageOpSubmit(c);
      return;
    }
    if (full && (mode & FS_FILE_MODE_WRITE) && !(mode & FS_FILE_MODE_READ)) {
      parent->Result = FS_E_RESULT_STORAGE_FULL;
      continue;
    }
    FsStorageOp* c = Child(parent, phy, map);
    FsStorageOpJoin(parent, OpenChildDone);
    FsStorageOpSubmit(c);
    return;
  }
  FsStorageOpComplete(parent);  // no map left: the last result
}

void ScanDone(FsStorageOp* child) {
  FsStorageOp* parent = child->Parent;
  if (!parent) return;
  {
    // A folder not made yet holds nothing.
    std::lock_guard<std::recursive_mutex> lock(parent->Storage->Context->Lock);
    FsMapQuota* q = child->MapQuota.get();
    q->Used = child->Result == FS_E_RESULT_OK && !child->Usage.empty() ? child->Usage.front().Total : 0;
    q->Accounting = true;
    q->Full = false;
    FsMapQuotaAdd(q, child->Storage, 0);
  }
  OpenNext(parent);
}

int OpenFile(FsStorageOp* op) {
  if (!FileOf(op) || !(FileOf(op)->Mode & (FS_FILE_MODE_READ | FS_FILE_MODE_WRITE))) {
    op->Result = FS_E_RESULT_STORAGE_UNAVAILABLE;
    return 1;
  }
  op->Result = FS_E_RESULT_STORAGE_UNAVAILABLE;
  SetTried(op, -1);
  OpenNext(op);
  return 0;
}

// SEEK_FILE, READ_FILE, WRITE_FILE, CLOSE_FILE: on the map the file was opened on.
void FileChildDone(FsStorageOp* child) {
  FsStorageOp* parent = child->Parent;
  if (!parent) return;
  parent->Result = child->Result;
  parent->Transferred = child->Transferred;
  FsStorageOpComplete(parent);
}

int OnOpenedMap(FsStorageOp* op) {
  FsOpenFile* file = FileOf(op);
  LogStorage* l = Of(op->Storage);
  Map map;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> lock(op->Storage->Context->Lock);
    for (const Map& m : l->Maps)
      if (file && m.PhyKey.Type == file->PhyKey.Type && m.PhyKey.Location == file->PhyKey.Location) {
        map = m;
        found = true;
        break;
      }
  }
  FsStorage* phy = found ? OpenPhy(op->Storage->Context, map.PhyKey) : nullptr;
  if (!phy) {
    op->Result = FS_E_RESULT_STORAGE_NOT_FOUND;
    return 1;
  }
  FsStorageOp* c = Child(op, phy, map);
  FsStorageOpJoin(op, FileChildDone);
  FsStorageOpSubmit(c);
  return 0;
}

// GET_INFO: the maps in order, one at a time; the first answer wins.
void InfoNext(FsStorageOp* parent);
void InfoChildDone(FsStorageOp* child) {
  FsStorageOp* parent = child->Parent;
  if (!parent) return;
  if (child->Result == FS_E_RESULT_OK) {
    parent->Result = FS_E_RESULT_OK;
    parent->Items = child->Items;
    FsStorageOpComplete(parent);
    return;
  }
  parent->Result = child->Result;
  InfoNext(parent);
}
void InfoNext(FsStorageOp* parent) {
  OnNextMap(parent, false, InfoChildDone);
}
int GetInfo(FsStorageOp* op) {
  op->Result = FS_E_RESULT_STORAGE_UNAVAILABLE;
  SetTried(op, -1);
  InfoNext(op);
  return 0;
}

// A record run on several maps: OK when one of them is, else the last result; take adds what every
// OK child brought (under the service lock).
template <class Take>
void Gather(FsStorageOp* child, Take take) {
  FsStorageOp* parent = child->Parent;
  if (!parent) return;
  {
    std::lock_guard<std::recursive_mutex> lock(parent->Storage->Context->Lock);
    for (FsStorageOp* c : parent->Children) {
      if (parent->Result != FS_E_RESULT_OK) parent->Result = c->Result;
      if (c->Result == FS_E_RESULT_OK) take(parent, c);
    }
  }
  FsStorageOpComplete(parent);
}

// DELETE_FILE: every writable map; OK when one of them is.
void AnyOkDone(FsStorageOp* child) {
  Gather(child, [](FsStorageOp*, FsStorageOp*) {});
}
// Usage: as any OK, and the usage of every OK child adds up.
void UsageSumDone(FsStorageOp* child) {
  Gather(child, [](FsStorageOp* parent, FsStorageOp* c) {
    if (c->Usage.empty()) return;
    parent->Usage.front().Total += c->Usage.front().Total;
    parent->Usage.front().Free += c->Usage.front().Free;
  });
}
// A listing: as any OK, and the items of every OK child that no earlier map listed.
void MergedListDone(FsStorageOp* child) {
  Gather(child, [](FsStorageOp* parent, FsStorageOp* c) {
    size_t before = parent->Items.size();
    for (FsStorageItem& item : c->Items) {
      bool seen = false;
      for (size_t i = 0; i < before && !seen; ++i) seen = parent->Items[i].Path == item.Path;
      if (!seen) parent->Items.push_back(std::move(item));
    }
  });
}

// One child per map (writable ones only when asked), joined by done; no map: STORAGE_UNAVAILABLE.
int EachMap(FsStorageOp* op, bool writable, FsStorageOpCallback done) {
  LogStorage* l = Of(op->Storage);
  FsContext* ctx = op->Storage->Context;
  std::vector<Map> maps;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    maps = l->Maps;
  }
  op->Result = FS_E_RESULT_STORAGE_UNAVAILABLE;
  std::vector<FsStorageOp*> children;
  for (const Map& m : maps)
    if ((!writable || !m.RdOnly) && !AccessFailed(ctx, m))
      if (FsStorage* phy = OpenPhy(ctx, m.PhyKey)) children.push_back(Child(op, phy, m));
  if (children.empty()) return 1;
  FsStorageOpJoin(op, done);
  for (FsStorageOp* c : children) FsStorageOpSubmit(c);
  return 0;
}

// RENAME, SET_INFO, DELETE_FILE, DELETE_DIR, DELETE_DIR_TREE: every writable map, any OK.
int EachWritable(FsStorageOp* op) {
  return EachMap(op, true, AnyOkDone);
}
int Usage(FsStorageOp* op) {
  op->Usage.assign(1, FsStorageUsage{});
  return EachMap(op, false, UsageSumDone);
}
int List(FsStorageOp* op) {
  return EachMap(op, false, MergedListDone);
}

// A child of a record that takes the first map that works: done when it is OK, else Next tries the
// next map.
template <void (*Next)(FsStorageOp*)>
void FirstOkChildDone(FsStorageOp* child) {
  FsStorageOp* parent = child->Parent;
  if (!parent) return;
  parent->Result = child->Result;
  if (child->Result == FS_E_RESULT_OK)
    FsStorageOpComplete(parent);
  else
    Next(parent);
}

// CREATE_DIR: the first writable map, the next one on failure.
void CreateNext(FsStorageOp* parent) {
  OnNextMap(parent, true, FirstOkChildDone<CreateNext>);
}
int CreateDir(FsStorageOp* op) {
  op->Result = FS_E_RESULT_STORAGE_UNAVAILABLE;
  SetTried(op, -1);
  CreateNext(op);
  return 0;
}

// UNZIP: the first writable map that is not full, the next such map on failure. The archive is
// looked for below the same map, as the target folder is.
void UnzipNext(FsStorageOp* parent) {
  Map map;
  while (FsStorage* phy = NextMap(parent, true, map)) {
    {
      std::lock_guard<std::recursive_mutex> lock(parent->Storage->Context->Lock);
      if (map.Quota->Full) continue;
    }
    FsStorageOp* c = Child(parent, phy, map);
    FsStorageOpJoin(parent, FirstOkChildDone<UnzipNext>);
    FsStorageOpSubmit(c);
    return;
  }
  FsStorageOpComplete(parent);
}
int Unzip(FsStorageOp* op) {
  op->Result = FS_E_RESULT_STORAGE_UNAVAILABLE;
  SetTried(op, -1);
  UnzipNext(op);
  return 0;
}

int Done(FsStorageOp*) {
  return 1;
}
int Unsupported(FsStorageOp* op) {
  op->Result = FS_E_RESULT_STORAGE_UNSUPPORTED_OP;
  return 1;
}

// In FS_E_STORAGE_OP order.
const FsStorageOpTable kOps{{
    Done,        Done,        Unsupported, Usage,     OpenFile,   OnOpenedMap, OnOpenedMap, OnOpenedMap, OnOpenedMap,
    Unsupported, Unsupported, Unsupported, EachWritable, EachWritable, GetInfo, EachWritable, CreateDir, EachWritable,
    EachWritable, Usage,      Unsupported, Unsupported, List,     Unzip,       Done,
}};

// ---- the class and the kind ----

void Destroy(FsStorage* s) {
  LogStorage* l = Of(s);
  FsContext* ctx = s->Context;
  FsMaintenanceDestroy(l->Maintenance);
  FsStorageCleanup(s);
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    auto& list = ctx->LogStorages;
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
  }
  delete l;
}

const FsStorageClass kClass{Destroy, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void Configure(FsStorage* s, KerMess* setup) {
  LogStorage* l = Of(s);
  if (auto* c = static_cast<FS_S_LOG_STORAGE_DB_SETUP*>(
          StrmMessFindSized(setup, FS_IE_LOG_STORAGE_DB_SETUP, sizeof(FS_S_LOG_STORAGE_DB_SETUP)))) {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    s->Id = c->Id;
    l->Strategy = c->Strategy;
    l->KeepDeletedFiles = c->KeepDeletedFiles;
    l->DeleteEmptyDirs = c->DeleteEmptyDirs;
    l->SaveFileEvidence = c->SaveFileEvidence;
  }
  FsLogStorageApplyMaps(s, setup);
}

void Start(FsStorage*) {}

void Opened(FsStorage* s, FS_E_RESULT result) {
  if (result != FS_E_RESULT_OK) {
    FsStorageOpenFailed(s, result);
    return;
  }
  switch (s->State) {
    case FS_E_STORAGE_STATE_FORMAT_REQ:
    case FS_E_STORAGE_STATE_OPEN_REQ:
      FsStorageSetState(s, FS_E_STORAGE_STATE_OPEN);
      for (StrmResource* r : {&s->StorageResource, &s->FileResource}) {
        r->Flags |= STRM_RES_REGISTER_WANTED;
        if ((r->Flags & STRM_RES_IN_TREE) && !(r->Flags & STRM_RES_REGISTER_SENT)) StrmResourceRegister(r);
      }
      break;
    case FS_E_STORAGE_STATE_CLOSE_REQ:
    case FS_E_STORAGE_STATE_REOPEN_REQ:
      FsStorageStartClosing(s);
      break;
    default:
      break;
  }
}

void Close(FsStorage* s) {
  FsStorageClose(s);
}

void Ready(FsStorage* s) {
  FsContextStartStatusTimer(s->Context);  // the maps' status follows
  FsLogStoragePrepareMaps(s->Context);
  FsMaintenanceStart(Of(s)->Maintenance);
}

void SyncDone(FsStorageOp* op) {
  std::lock_guard<std::recursive_mutex> lock(op->Storage->Context->Lock);
  op->Storage->ReadyForOps = false;
}

void Unready(FsStorage* s, const FS_S_PHY_STORAGE_KEY* key) {
  FsContextStartStatusTimer(s->Context);
  FsMaintenanceFlush(Of(s)->Maintenance);
  FsStorageNotifyUsers(s, FS_USER_EVENT_UNREADY, s->State == FS_E_STORAGE_STATE_OPEN ? key : nullptr);
  FsStorageOp* op = FsStorageOpAlloc(s, nullptr, 0);
  op->Op = FS_E_STORAGE_OP_SYNC;
  op->Callback = SyncDone;
  FsStorageOpSubmit(op);
}

void Quiet(FsStorage*) {}

int CanBeReady(FsStorage*) {
  return 1;
}

const FsStorageKindOps kKind{Configure, Start, Opened, Close, Ready, Unready, Quiet, CanBeReady};

}  // namespace

FsStorage* FsLogStorageCreate(FsContext* ctx, int32_t service) {
  auto* l = new LogStorage();
  l->Service = service;
  struct {
    CDRI_S_ADDR Head;
    int32_t Value;
  } a{{4, CDRI_E_ADDR_TYPE_FS_LOG_STORAGE}, service};
  FsStorageInit(&l->Base, ctx, &a.Head, l, &kClass, &kKind, &kOps);
  l->Base.Name = ServiceName(service);
  l->Maintenance = FsMaintenanceCreate(&l->Base);
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  ctx->LogStorages.push_back(&l->Base);
  return &l->Base;
}

FsStorage* FsContextFindLogStorage(FsContext* ctx, int32_t service) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsStorage* s : ctx->LogStorages)
    if (Of(s)->Service == service && !(s->Flags.load() & FS_ST_DESTROYED)) return s;
  return nullptr;
}

namespace {

// The database's record of a map's report.
FS_S_LOG_STORAGE_STATS Stats(FsStorage* s, int32_t mapId, const MapReport& report) {
  FS_S_LOG_STORAGE_STATS st{};
  st.Service = Of(s)->Service;
  st.Key = FS_S_LOG_STORAGE_MAP_KEY{s->Id, mapId};
  st.UseSize = report.UseSize;
  st.Status = report.Status;
  return st;
}

// LOG_STORAGE_MAP_REGISTER_REQ or _RELEASE_REQ of a map to the database.
void SendMapMess(FsStorage* s, uint16_t id, int32_t mapId, const MapReport& report) {
  FsContext* ctx = s->Context;
  if (!ctx->RegistrationTarget) return;
  FS_S_LOG_STORAGE_STATS st = Stats(s, mapId, report);
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, id, 64);
  KerMessAddIe(&m, &st, FS_IE_LOG_STORAGE_STATS, sizeof st);
  KerMessSendFrom(m, ctx->RegistrationTarget, ctx->OwnHandle);
}

// The status of a map now (service lock held): its physical storage, the logical storage's
// readiness and the map's quota state.
MapReport CurrentReport(FsStorage* s, const Map& m) {
  MapReport r;
  const FsMapQuota& q = *m.Quota;
  r.UseSize = q.Accounting ? q.Used : -1;
  FsStorage* phy = OpenPhy(s->Context, m.PhyKey);
  if (!phy) m.Quota->Access = 0;  // prepared again when its storage opens
  if (!phy) {
    r.Status = FS_E_STORAGE_MAP_STATUS_STORAGE_OUT_OF_ORDER;
  } else if (s->OpState != FS_E_STORAGE_OP_STATE_READY) {
    r.Status = FS_E_STORAGE_MAP_STATUS_UNREADY;
  } else if (q.Access != 0 && q.Access != FS_E_STORAGE_MAP_STATUS_READY) {
    r.Status = q.Access;
  } else if (q.Access == 0) {
    r.Status = FS_E_STORAGE_MAP_STATUS_UNREADY;
  } else if (q.Full) {
    bool phyQuota = phy->Flags.load() & FS_ST_HAS_QUOTA;
    if (phyQuota && phy->Used >= phy->HighThreshold)
      r.Status = FS_E_STORAGE_MAP_STATUS_STORAGE_FULL;
    else if (phyQuota && phy->Used > phy->LowThreshold)
      r.Status = FS_E_STORAGE_MAP_STATUS_STORAGE_WAIT_EMPTY;
    else
      r.Status = q.Used < q.High ? FS_E_STORAGE_MAP_STATUS_WAIT_EMPTY : FS_E_STORAGE_MAP_STATUS_FULL;
  } else {
    r.Status = FS_E_STORAGE_MAP_STATUS_READY;
  }
  return r;
}

}  // namespace

namespace {

void AccessDone(FsStorageOp* op) {
  FsContext* ctx = op->Storage->Context;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    FsMapQuota* q = op->MapQuota.get();
    if (q->Access == FS_E_STORAGE_MAP_STATUS_PREPARING)
      q->Access = op->Result == FS_E_RESULT_OK || op->Result == FS_E_RESULT_ALREADY_EXISTS
                      ? FS_E_STORAGE_MAP_STATUS_READY
                  : op->Result == FS_E_RESULT_ACCESS_DENIED ? FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_WRITE_ERROR
                                                              : FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_CREATE_ERROR;
  }
  FsContextStartStatusTimer(ctx);
  FsMaintenanceStorageOpened(ctx);  // a map may take files now
}

}  // namespace

void FsLogStoragePrepareMaps(FsContext* ctx) {
  std::vector<std::pair<FsStorage*, Map>> todo;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    for (FsStorage* s : ctx->LogStorages) {
      if (s->OpState != FS_E_STORAGE_OP_STATE_READY) continue;
      for (const Map& m : Of(s)->Maps) {
        FsStorage* phy = OpenPhy(ctx, m.PhyKey);
        if (!phy) {
          m.Quota->Access = 0;
          continue;
        }
        if (m.Quota->Access != 0) continue;
        if (m.RdOnly || m.Path.empty()) {
          m.Quota->Access = FS_E_STORAGE_MAP_STATUS_READY;  // nothing to make
          continue;
        }
        m.Quota->Access = FS_E_STORAGE_MAP_STATUS_PREPARING;
        todo.emplace_back(phy, m);
      }
    }
  }
  for (auto& [phy, m] : todo) {
    FsStorageOp* op = FsStorageOpAlloc(phy, nullptr, 0);
    op->Op = FS_E_STORAGE_OP_CREATE_DIR;
    op->Path = m.Path.substr(0, m.Path.size() - 1);
    op->Flags |= FS_OP_F_ON_FS_THREAD;
    op->MapQuota = m.Quota;
    op->Callback = AccessDone;
    FsStorageOpSubmit(op);
  }
  if (!todo.empty()) FsContextStartStatusTimer(ctx);
}

void FsLogStorageAddMapReports(FsContext* ctx, KerMess** m) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsStorage* s : ctx->LogStorages) {
    LogStorage* l = Of(s);
    for (const Map& map : l->Maps) {
      MapReport now = CurrentReport(s, map);
      MapReport& last = l->Reports[map.Id];
      if (now.Status == last.Status && now.UseSize == last.UseSize) continue;
      last = now;
      FS_S_LOG_STORAGE_STATS st = Stats(s, map.Id, now);
      KerMessAddIe(m, &st, FS_IE_LOG_STORAGE_STATS, sizeof st);
    }
  }
}

void FsLogStorageApplyMaps(FsStorage* s, KerMess* m) {
  LogStorage* l = Of(s);
  for (void* ie = KerMessFindIe(m, FS_IE_LOG_STORAGE_MAP_DB_SETUP); ie;
       ie = KerMessFindNextIe(m, ie, FS_IE_LOG_STORAGE_MAP_DB_SETUP)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    if (len < sizeof(FS_S_LOG_STORAGE_MAP_DB_SETUP)) continue;
    FS_S_LOG_STORAGE_MAP_DB_SETUP c;
    memcpy(&c, ie, sizeof c);
    const char* text = static_cast<const char*>(ie) + sizeof c;
    Map map;
    map.Id = c.Key.Id;
    map.PhyKey = c.PhyStorageKey;
    map.Path = FsPathFolder(std::string(text, strnlen(text, len - sizeof c)));
    map.Priority = c.Priority;
    map.RdOnly = c.RdOnly;
    map.ShiftFiles = c.ShiftFiles;
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    auto& maps = l->Maps;
    for (const Map& x : maps)
      if (x.Id == map.Id) map.Quota = x.Quota;  // the usage follows a changed row
    if (!l->Reports.count(map.Id)) SendMapMess(s, KER_MESS_ENUM_FS_LOG_STORAGE_MAP_REGISTER_REQ, map.Id, l->Reports[map.Id]);
    FsMapQuotaSet(map.Quota.get(), c.UseQuota);
    map.Quota->Access = 0;  // the folder may have changed: made and scanned again
    map.Quota->LogScanned = false;
    maps.erase(std::remove_if(maps.begin(), maps.end(), [&](const Map& x) { return x.Id == map.Id; }), maps.end());
    // After every map of lower or equal priority.
    auto at = std::upper_bound(maps.begin(), maps.end(), map.Priority,
                               [](int32_t p, const Map& x) { return p < x.Priority; });
    maps.insert(at, map);
  }
  FsContextStartStatusTimer(s->Context);
  FsLogStoragePrepareMaps(s->Context);
  if (s->OpState == FS_E_STORAGE_OP_STATE_READY) FsMaintenanceStart(l->Maintenance);
}

bool FsLogStorageRemoveMap(FsContext* ctx, int32_t mapId) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsStorage* s : ctx->LogStorages) {
    auto& maps = Of(s)->Maps;
    auto it = std::find_if(maps.begin(), maps.end(), [&](const Map& x) { return x.Id == mapId; });
    if (it == maps.end()) continue;
    maps.erase(it);
    auto report = Of(s)->Reports.find(mapId);
    if (report != Of(s)->Reports.end()) {
      SendMapMess(s, KER_MESS_ENUM_FS_LOG_STORAGE_MAP_RELEASE_REQ, mapId, report->second);
      Of(s)->Reports.erase(report);
    }
    return true;
  }
  return false;
}

int64_t FsLogStorageSpaceOverhead(FsStorage* s) {
  if (FsLogStorageService(s) == -1) return 0;
  FsContext* ctx = s->Context;
  std::vector<Map> maps;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    maps = Of(s)->Maps;
  }
  int64_t least = -1;
  for (const Map& m : maps) {
    if (m.RdOnly) continue;
    FsStorage* phy = OpenPhy(ctx, m.PhyKey);
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    const FsMapQuota& q = *m.Quota;
    if (q.Quota <= 0 || !q.Accounting) continue;
    int64_t excess = q.Low == INT64_MAX ? 0 : std::max<int64_t>(q.Used - q.Low, 0);
    if (phy && (phy->Flags.load() & FS_ST_HAS_QUOTA))
      excess = std::max<int64_t>(excess, phy->Used - phy->LowThreshold);
    if (least < 0 || excess < least) least = excess;
  }
  return least < 0 ? 0 : least;
}

int32_t FsLogStorageService(FsStorage* s) {
  return s->Kind == &kKind ? Of(s)->Service : -1;
}

std::vector<FsLogMapView> FsLogStorageMaps(FsStorage* s) {
  std::vector<FsLogMapView> out;
  if (s->Kind != &kKind) return out;
  FsContext* ctx = s->Context;
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (const Map& m : Of(s)->Maps) {
    FsLogMapView v;
    v.Id = m.Id;
    v.PhyKey = m.PhyKey;
    v.Path = m.Path;
    v.RdOnly = m.RdOnly;
    v.ShiftFiles = m.ShiftFiles;
    v.Full = m.Quota->Full;
    v.Quota = m.Quota;
    v.Phy = OpenPhy(ctx, m.PhyKey);
    v.AccessFailed = AccessFailed(ctx, m);
    out.push_back(std::move(v));
  }
  return out;
}

bool FsLogStorageSavesEvidence(FsStorage* s) {
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  return s->Kind == &kKind && Of(s)->SaveFileEvidence;
}

FsMaintenance* FsLogStorageMaintenance(FsStorage* s) {
  return s->Kind == &kKind ? Of(s)->Maintenance : nullptr;
}

std::string FsLogStorageServiceName(int32_t service) {
  return ServiceName(service);
}
