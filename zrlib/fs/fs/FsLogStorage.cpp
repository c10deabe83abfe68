// Logical storages: one storage per service of stored items, placed on physical storages through
// its maps. It runs its records on the "Fs" thread; each file operation becomes a child record on
// the physical storage of the chosen map, and the child's outcome is copied back.
//
// A map is one configured row: it is attached to its physical storage while both storages are open,
// prepared there in steps (access point folder, evidence log numbers, usage) and used once READY.
// A row that changes or goes while a step runs is dealt with when that step completes. Each
// logical storage has a maintenance (FsMaintenance.cpp) that runs while the storage is ready.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zrlib/core/folders/AppFolders.h"
#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/db/db/DbItf.h"
#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsPosixStorage.h"
#include "zrlib/fs/fs/FsStorage.h"

namespace {

// One configuration row of a map.
struct MapConfig {
  int32_t Id = -1;
  FS_S_PHY_STORAGE_KEY PhyKey{-1, -1};
  std::string Path;  // below the physical root, "" or ending in '/'
  std::string Refused;  // why the row's path cannot be a map's folder; empty: it can
  std::string RawPath;  // the row's path as it came
  int32_t Priority = 0;
  bool RdOnly = false, ShiftFiles = false;
  int64_t UseQuota = -1;
};

// A map message of the database waiting for its logical storage to be quiet: new or changed rows,
// or the removal of a map.
struct MapMessage {
  std::vector<MapConfig> Rows;
  int32_t RemovedId = -1;
};

struct Map : MapConfig {
  std::optional<MapConfig> Pending;  // a row that came while the map was attached
  std::shared_ptr<FsMapQuota> Quota = std::make_shared<FsMapQuota>();
  size_t DirsMade = 0;  // the folders of Path made so far while it is prepared, outermost first
};

// A map must be a folder of its own below its physical storage's root: an empty path would serve the
// whole root, and one that climbs out or starts at the top could reach anything.
std::string MapPathRefusal(const std::string& raw) {
  if (raw.empty()) return "is empty (the map would serve its storage's whole root)";
  if (raw[0] == '/' || raw[0] == '\\' || raw.find(':') != std::string::npos) return "is absolute";
  std::string path = FsPathSlashes(raw);
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return "climbs out of its storage with \"..\"";
    start = end + 1;
  }
  if (FsPathCheck(path.back() == '/' ? path.substr(0, path.size() - 1) : path) != FS_E_RESULT_OK)
    return "is no valid path";
  return "";
}

// True when one folder (both canonical, ending in '/') is the other or lies inside it.
bool Within(const std::string& inner, const std::string& outer) {
  return inner.compare(0, outer.size(), outer) == 0;
}

std::string CanonicalFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), resolved)) return "";
  return FsPathFolder(resolved);
}

// The program's own configuration folder (its ini file's, holding the database password) and its key
// folder must never be served, nor a folder that holds them; nor anything inside the key folder. The
// configuration folder holds the process's data folders too: a map may lie inside it.
std::string MapFolderRefusal(const FsStorage* phy, const std::string& path) {
  if (!phy || phy->RootPath.empty()) return "";
  std::string root = CanonicalFolder(phy->RootPath);
  if (root.empty()) return "";
  std::string folder = root + path;
  char buffer[PATH_MAX];
  struct Guarded {
    int Kind;
    bool InsideToo;
    const char* What;
  };
  for (Guarded g :
       {Guarded{KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE, false, "the program's configuration folder"},
        Guarded{KER_PROCESS_ZRLIB_FOLDER_SEC_DATA, true, "the program's key folder"}}) {
    if (!KerProcessPath(g.Kind, buffer, sizeof buffer, 0)) continue;
    std::string own = CanonicalFolder(buffer);
    if (own.empty()) continue;
    if (folder == own) return std::string("lands on ") + g.What + " " + own;
    if (Within(own, folder)) return std::string("holds ") + g.What + " " + own;
    if (g.InsideToo && Within(folder, own)) return std::string("lies inside ") + g.What + " " + own;
  }
  return "";
}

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
  std::vector<MapMessage> PendingMaps;  // applied in order once the storage is quiet (service lock)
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

bool MapReady(FsContext* ctx, const Map& m) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  return m.Quota->State == FS_E_STORAGE_MAP_STATE_READY;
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
    if ((writable && map.RdOnly) || !MapReady(ctx, map)) continue;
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
    bool full;
    {
      std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
      full = map.Quota->Full;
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
    if ((!writable || !m.RdOnly) && MapReady(ctx, m))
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

// ---- maps ----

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
  ApiDbItfPost(m, ctx->RegistrationTarget, ctx->OwnHandle);
}

constexpr uint32_t kTraceMapState = 89;

void TraceMap(FsStorage* s, const FsMapQuota& q, int32_t event, int32_t newState) {
  if (!KerTraceIsOn(kTraceMapState)) return;
  FS_STORAGE_MAP_STATE_CONTENTS rec{event, Of(s)->Service, s->Id, q.Id, q.State, newState};
  KerTraceWriteData(kTraceMapState, &rec, sizeof rec);
}

// The steps below run on the "Fs" thread with the service lock held.
void SetState(FsStorage* s, FsMapQuota* q, int32_t state) {
  TraceMap(s, *q, FS_E_STORAGE_STATE_EVENT_STATE_CHANGED, state);
  q->State = state;
}

bool PhyHasQuota(const FsStorage* phy) {
  return phy && (phy->Flags.load() & FS_ST_HAS_QUOTA);
}

void SendUpdate(FsStorage* s) {
  KerMessSend(FsMessStorageInd(KER_MESS_ENUM_FS_STORAGE_UPDATE_IND, FsStorageAddress(s)), s->ServiceThread);
}

Map* FindMap(LogStorage* l, const FsMapQuota* q) {
  for (Map& m : l->Maps)
    if (m.Quota.get() == q) return &m;
  return nullptr;
}

void ApplyConfig(Map& m, const MapConfig& c) {
  static_cast<MapConfig&>(m) = c;
  FsMapQuotaSet(m.Quota.get(), c.UseQuota);
  m.Quota->LogScanned = false;  // the folder may have changed: its logs are read again
}

// After every map of lower or equal priority.
void SortMaps(LogStorage* l) {
  std::stable_sort(l->Maps.begin(), l->Maps.end(), [](const Map& a, const Map& b) { return a.Priority < b.Priority; });
}

// Where the map can be attached now: its open physical storage, or null with the status it gets.
FsStorage* Resolve(FsStorage* s, const Map& m, int32_t* status) {
  FsContext* ctx = s->Context;
  *status = FS_E_STORAGE_MAP_STATUS_UNREADY;
  if (s->State != FS_E_STORAGE_STATE_OPEN || (s->Flags.load() & FS_ST_DESTROYED) ||
      (ctx->Flags.load() & FS_CTX_STOPPING))
    return nullptr;
  FsStorage* phy = OpenPhy(ctx, m.Pending ? m.Pending->PhyKey : m.PhyKey);
  if (!phy) {
    *status = FS_E_STORAGE_MAP_STATUS_STORAGE_OUT_OF_ORDER;
    return nullptr;
  }
  bool rdOnly = m.Pending ? m.Pending->RdOnly : m.RdOnly;
  if (phy->WriteProtected.load() && !rdOnly) {
    *status = FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_WRITE_ERROR;
    return nullptr;
  }
  return phy;
}

enum Step : intptr_t { kStepCreateDir = 1, kStepList, kStepUsage };

void StepDone(FsStorageOp* op);

// The first n folders of a map's path ("a/b/c/": 1 "a", 2 "a/b"), without the final '/'.
std::string Folders(const std::string& path, size_t n) {
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t slash = path.find('/', end);
    if (slash == std::string::npos) return path;
    end = slash + 1;
  }
  return path.substr(0, end ? end - 1 : 0);
}

size_t FolderCount(const std::string& path) {
  return size_t(std::count(path.begin(), path.end(), '/'));
}

void Detach(FsStorage* s, Map& m, int32_t status);

void SubmitStep(Map& m, uint32_t operation, Step step) {
  FsStorageOp* op = FsStorageOpAlloc(m.Quota->Phy, nullptr, 0);
  op->Op = operation;
  // A nested map's folders are made one after another, outermost first.
  op->Path = operation == FS_E_STORAGE_OP_CREATE_DIR ? Folders(m.Path, m.DirsMade + 1)
             : m.Path.empty()                        ? ""
                                                     : m.Path.substr(0, m.Path.size() - 1);
  op->Flags |= FS_OP_F_ON_FS_THREAD;
  op->MapQuota = m.Quota;
  op->User = reinterpret_cast<void*>(step);
  op->Callback = StepDone;
  FsStorageOpSubmit(op);
}

// The map is ready with T bytes in its folder.
void MapSetReady(FsStorage* s, Map& m, int64_t total) {
  FsMapQuota* q = m.Quota.get();
  FsStorage* phy = q->Phy;
  SetState(s, q, FS_E_STORAGE_MAP_STATE_READY);
  q->Status = FS_E_STORAGE_MAP_STATUS_READY;
  if (PhyHasQuota(phy)) {
    phy->Used = total > 0 ? total - 1 : 0;
    FsStorageUsageChanged(phy);
  }
  if (q->Accounting) {
    q->Used = total;
    q->Full = q->Used >= q->High || (PhyHasQuota(phy) && phy->Used >= phy->HighThreshold);
  }
  FsContextStartStatusTimer(s->Context);
  SendUpdate(s);
  SendUpdate(phy);
}

// The next preparation step after the one done (0: none yet).
void NextStep(FsStorage* s, Map& m, intptr_t done, int64_t total) {
  if (done == 0) {
    std::string why = m.Refused.empty() ? MapFolderRefusal(m.Quota->Phy, m.Path) : m.Refused;
    if (!why.empty()) {
      KerLogText(1, "Fs: storage map %d of %s refused: its path \"%s\" %s\n", int(m.Id), s->Name.c_str(),
                 m.Refused.empty() ? m.Path.c_str() : m.RawPath.c_str(), why.c_str());
      Detach(s, m, FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_CREATE_ERROR);
      return;
    }
    m.DirsMade = 0;
  }
  if (done < kStepCreateDir && !m.RdOnly && !m.Path.empty()) {
    SubmitStep(m, FS_E_STORAGE_OP_CREATE_DIR, kStepCreateDir);
  } else if (done < kStepList && Of(s)->SaveFileEvidence) {
    SubmitStep(m, FS_E_STORAGE_OP_LIST, kStepList);
  } else if (done < kStepUsage && m.Quota->Accounting) {
    SubmitStep(m, FS_E_STORAGE_OP_GET_DIR_TREE_USAGE, kStepUsage);
  } else {
    MapSetReady(s, m, total);
  }
}

void Attach(FsStorage* s, Map& m, FsStorage* phy) {
  if (m.Pending) {
    ApplyConfig(m, *m.Pending);
    m.Pending.reset();
  }
  FsMapQuota* q = m.Quota.get();
  q->Phy = phy;
  q->Accounting = q->Quota != INT64_MAX || PhyHasQuota(phy);
  q->Full = false;
  q->Used = 0;
  SetState(s, q, FS_E_STORAGE_MAP_STATE_INSERT);
  q->Status = FS_E_STORAGE_MAP_STATUS_PREPARING;
  FsContextStartStatusTimer(s->Context);
  NextStep(s, m, 0, 0);
}

void Detach(FsStorage* s, Map& m, int32_t status) {
  FsMapQuota* q = m.Quota.get();
  FsStorage* phy = q->Phy;
  if (q->State == FS_E_STORAGE_MAP_STATE_READY && q->Accounting && PhyHasQuota(phy)) {
    phy->Used = std::max<int64_t>(0, phy->Used - q->Used);  // its bytes leave the physical storage's count
    FsStorageUsageChanged(phy);
  }
  q->Full = false;
  q->Used = 0;
  q->Phy = nullptr;
  SetState(s, q, FS_E_STORAGE_MAP_STATE_UNREADY);
  q->Status = status;
  FsContextStartStatusTimer(s->Context);
  SendUpdate(s);
  if (phy) SendUpdate(phy);
}

void DestroyMap(FsStorage* s, const FsMapQuota* q) {
  LogStorage* l = Of(s);
  Map* m = FindMap(l, q);
  if (!m) return;
  TraceMap(s, *q, FS_E_STORAGE_STATE_EVENT_DESTROY, q->State);
  m->Quota->Logical = nullptr;
  auto report = l->Reports.find(m->Id);
  if (report != l->Reports.end()) {
    SendMapMess(s, KER_MESS_ENUM_FS_LOG_STORAGE_MAP_RELEASE_REQ, m->Id, report->second);
    l->Reports.erase(report);
  }
  l->Maps.erase(l->Maps.begin() + (m - l->Maps.data()));
}

// Detaches the map and attaches it again when its storages allow it (a row that changed, a step
// that ended for a map that was to be removed or re-inserted).
void Reattach(FsStorage* s, Map& m) {
  int32_t status;
  FsStorage* phy = Resolve(s, m, &status);
  Detach(s, m, phy ? FS_E_STORAGE_MAP_STATUS_UNREADY : status);
  if (phy) Attach(s, m, phy);
}

void StepDone(FsStorageOp* op) {
  FsContext* ctx = op->Storage->Context;
  FsMapQuota* q = op->MapQuota.get();
  auto step = reinterpret_cast<intptr_t>(op->User);
  bool nowReady = false;
  FsStorage* s = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    s = q->Logical;
    Map* m = s ? FindMap(Of(s), q) : nullptr;
    if (!m) {  // its logical storage is gone
      q->Phy = nullptr;
      q->State = FS_E_STORAGE_MAP_STATE_UNREADY;
      SendUpdate(op->Storage);  // a closing physical storage may wait for it
      return;
    }
    int32_t proposal = FS_E_STORAGE_MAP_STATUS_READY;
    int64_t total = 0;
    if (step == kStepCreateDir && op->Result != FS_E_RESULT_OK && op->Result != FS_E_RESULT_ALREADY_EXISTS) {
      proposal = op->Result == FS_E_RESULT_ACCESS_DENIED ? FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_WRITE_ERROR
                                                         : FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_CREATE_ERROR;
    } else if (step == kStepList) {
      if (op->Result != FS_E_RESULT_OK) {
        proposal = FS_E_STORAGE_MAP_STATUS_ACCESS_POINT_WRITE_ERROR;
      } else {
        std::string prefix = op->Storage->Name + "_" + ServiceName(Of(s)->Service) + "_";
        q->LogIndex = FsEvidenceLogIndex(op->Items, prefix, q->LogIndex);
        q->LogScanned = true;
      }
    } else if (step == kStepUsage) {
      if (op->Result != FS_E_RESULT_OK || op->Usage.empty())
        proposal = FS_E_STORAGE_MAP_STATUS_INVALID_ACCESS_POINT;
      else
        total = op->Usage.front().Total;
    }
    bool moreFolders = step == kStepCreateDir && proposal == FS_E_STORAGE_MAP_STATUS_READY &&
                       m->DirsMade + 1 < FolderCount(m->Path);
    switch (q->State) {
      case FS_E_STORAGE_MAP_STATE_INSERT:
        if (moreFolders) {
          m->DirsMade++;
          SubmitStep(*m, FS_E_STORAGE_OP_CREATE_DIR, kStepCreateDir);
        } else if (proposal == FS_E_STORAGE_MAP_STATUS_READY)
          NextStep(s, *m, step, total);
        else
          Detach(s, *m, proposal);
        nowReady = q->State == FS_E_STORAGE_MAP_STATE_READY;
        break;
      case FS_E_STORAGE_MAP_STATE_DELETE:
        Detach(s, *m, FS_E_STORAGE_MAP_STATUS_UNREADY);
        DestroyMap(s, q);
        break;
      // A map marked REMOVE is detached here too: no other step would move it on.
      case FS_E_STORAGE_MAP_STATE_REMOVE:
      case FS_E_STORAGE_MAP_STATE_REINSERT:
        Reattach(s, *m);
        break;
      case FS_E_STORAGE_MAP_STATE_READY:
        Detach(s, *m, FS_E_STORAGE_MAP_STATUS_UNREADY);
        break;
      default:
        break;
    }
    SortMaps(Of(s));
  }
  if (nowReady) FsMaintenanceStart(Of(s)->Maintenance);  // the map may take files now
}

// A configuration row for the map (a new one, or a change).
void Reconfigure(FsStorage* s, Map& m, const MapConfig& c) {
  FsMapQuota* q = m.Quota.get();
  if (q->State == FS_E_STORAGE_MAP_STATE_UNREADY)
    ApplyConfig(m, c);
  else
    m.Pending = c;
  int32_t status;
  FsStorage* phy = Resolve(s, m, &status);
  switch (q->State) {
    case FS_E_STORAGE_MAP_STATE_INSERT:
    case FS_E_STORAGE_MAP_STATE_REINSERT:
    case FS_E_STORAGE_MAP_STATE_DELETE:  // the row is back
      SetState(s, q, phy ? FS_E_STORAGE_MAP_STATE_REINSERT : FS_E_STORAGE_MAP_STATE_REMOVE);
      break;
    case FS_E_STORAGE_MAP_STATE_REMOVE:
      if (phy) SetState(s, q, FS_E_STORAGE_MAP_STATE_REINSERT);
      break;
    case FS_E_STORAGE_MAP_STATE_READY:
      Reattach(s, m);
      break;
    default:
      if (phy)
        Attach(s, m, phy);
      else
        q->Status = status;
      break;
  }
}

// A storage opened or closed: the map follows.
void Reevaluate(FsStorage* s, Map& m) {
  FsMapQuota* q = m.Quota.get();
  int32_t status;
  FsStorage* phy = Resolve(s, m, &status);
  switch (q->State) {
    case FS_E_STORAGE_MAP_STATE_UNREADY:
      if (phy)
        Attach(s, m, phy);
      else if (q->Status != status)
        q->Status = status;
      break;
    case FS_E_STORAGE_MAP_STATE_READY:
      if (phy != q->Phy) Reattach(s, m);  // closed, or a new storage of its key
      break;
    case FS_E_STORAGE_MAP_STATE_INSERT:
    case FS_E_STORAGE_MAP_STATE_REINSERT:
      if (!phy || phy != q->Phy) SetState(s, q, FS_E_STORAGE_MAP_STATE_REMOVE);
      break;
    case FS_E_STORAGE_MAP_STATE_REMOVE:
      if (phy) SetState(s, q, FS_E_STORAGE_MAP_STATE_REINSERT);
      break;
    default:
      break;  // DELETE: destroyed when its step ends
  }
}

void ReevaluateStorage(FsStorage* s) {
  bool ready = false;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    LogStorage* l = Of(s);
    std::vector<std::shared_ptr<FsMapQuota>> maps;
    for (const Map& m : l->Maps) maps.push_back(m.Quota);
    for (const auto& q : maps)
      if (Map* m = FindMap(l, q.get())) {
        Reevaluate(s, *m);
        ready = ready || q->State == FS_E_STORAGE_MAP_STATE_READY;
      }
    SortMaps(l);
  }
  if (ready && s->OpState == FS_E_STORAGE_OP_STATE_READY) FsMaintenanceStart(Of(s)->Maintenance);
}

// The status of a map now (service lock held): a READY map's follows its physical storage and its
// quota state; any other's is the one its last step or resolution gave it.
MapReport CurrentReport(const Map& m) {
  MapReport r;
  const FsMapQuota& q = *m.Quota;
  if (q.State != FS_E_STORAGE_MAP_STATE_READY) {
    r.Status = q.Status;
    return r;
  }
  r.UseSize = q.Accounting ? q.Used : -1;
  const FsStorage* phy = q.Phy;
  if (!phy || phy->State != FS_E_STORAGE_STATE_OPEN) {
    r.Status = FS_E_STORAGE_MAP_STATUS_STORAGE_OUT_OF_ORDER;
  } else if (q.Full) {
    if (PhyHasQuota(phy) && phy->Used >= phy->HighThreshold)
      r.Status = FS_E_STORAGE_MAP_STATUS_STORAGE_FULL;
    else if (PhyHasQuota(phy) && phy->Used > phy->LowThreshold)
      r.Status = FS_E_STORAGE_MAP_STATUS_STORAGE_WAIT_EMPTY;
    else
      r.Status = q.Used < q.High ? FS_E_STORAGE_MAP_STATUS_WAIT_EMPTY : FS_E_STORAGE_MAP_STATUS_FULL;
  } else {
    r.Status = FS_E_STORAGE_MAP_STATUS_READY;
  }
  return r;
}

// ---- map messages ----

std::vector<MapConfig> ParseRows(KerMess* m) {
  std::vector<MapConfig> rows;
  for (void* ie = KerMessFindIe(m, FS_IE_LOG_STORAGE_MAP_DB_SETUP); ie;
       ie = KerMessFindNextIe(m, ie, FS_IE_LOG_STORAGE_MAP_DB_SETUP)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    if (len < sizeof(FS_S_LOG_STORAGE_MAP_DB_SETUP)) continue;
    FS_S_LOG_STORAGE_MAP_DB_SETUP c;
    memcpy(&c, ie, sizeof c);
    const char* text = static_cast<const char*>(ie) + sizeof c;
    MapConfig config;
    config.Id = c.Key.Id;
    config.PhyKey = c.PhyStorageKey;
    std::string raw(text, strnlen(text, len - sizeof c));
    config.Refused = MapPathRefusal(raw);
    config.RawPath = raw;
    config.Path = config.Refused.empty() ? FsPathFolder(raw) : std::string();
    config.Priority = c.Priority;
    config.RdOnly = c.RdOnly;
    config.ShiftFiles = c.ShiftFiles;
    config.UseQuota = c.UseQuota;
    rows.push_back(std::move(config));
  }
  return rows;
}

// Rows of the setup a logical storage opens with, applied by its quiet.
void QueueRows(FsStorage* s, KerMess* m) {
  std::vector<MapConfig> rows = ParseRows(m);
  if (rows.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  Of(s)->PendingMaps.push_back(MapMessage{std::move(rows), -1});
}

bool HasPendingMaps(FsStorage* s) {
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  return !Of(s)->PendingMaps.empty();
}

// Adds or changes the map of every row.
void ApplyRows(FsStorage* s, const std::vector<MapConfig>& rows) {
  LogStorage* l = Of(s);
  for (const MapConfig& config : rows) {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    auto found = std::find_if(l->Maps.begin(), l->Maps.end(), [&](const Map& x) { return x.Id == config.Id; });
    if (found == l->Maps.end()) {
      Map map;
      map.Id = config.Id;
      map.Quota->Logical = s;
      map.Quota->Id = config.Id;
      TraceMap(s, *map.Quota, FS_E_STORAGE_STATE_EVENT_CREATE, FS_E_STORAGE_MAP_STATE_UNREADY);
      SendMapMess(s, KER_MESS_ENUM_FS_LOG_STORAGE_MAP_REGISTER_REQ, map.Id, l->Reports[map.Id]);
      l->Maps.push_back(std::move(map));
      found = l->Maps.end() - 1;
    }
    Reconfigure(s, *found, config);
    SortMaps(l);
  }
  FsContextStartStatusTimer(s->Context);
}

// The map's row is gone: a map mid-step is destroyed when its step ends, any other at once.
void RemoveMap(FsStorage* s, int32_t mapId) {
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  LogStorage* l = Of(s);
  auto it = std::find_if(l->Maps.begin(), l->Maps.end(), [&](const Map& x) { return x.Id == mapId; });
  if (it == l->Maps.end()) return;
  FsMapQuota* q = it->Quota.get();
  switch (q->State) {
    case FS_E_STORAGE_MAP_STATE_INSERT:
    case FS_E_STORAGE_MAP_STATE_REMOVE:
    case FS_E_STORAGE_MAP_STATE_REINSERT:
      SetState(s, q, FS_E_STORAGE_MAP_STATE_DELETE);
      break;
    case FS_E_STORAGE_MAP_STATE_READY:
      Detach(s, *it, FS_E_STORAGE_MAP_STATUS_UNREADY);
      DestroyMap(s, q);
      break;
    case FS_E_STORAGE_MAP_STATE_UNREADY:
      DestroyMap(s, q);
      break;
    default:
      break;
  }
}

void Quiet(FsStorage* s);

// Map messages wait for the storage to be quiet: a ready storage goes unready first (its users
// hear of it with the physical key concerned); one that is unready already takes them now.
void WantQuiet(FsStorage* s, const FS_S_PHY_STORAGE_KEY* key) {
  if (s->OpState == FS_E_STORAGE_OP_STATE_UNREADY) {
    Quiet(s);
    FsStorageTryReady(s);
  } else {
    FsStorageGoUnready(s, key);
  }
}

// ---- the class and the kind ----

void Destroy(FsStorage* s) {
  LogStorage* l = Of(s);
  FsContext* ctx = s->Context;
  FsMaintenanceDestroy(l->Maintenance);
  FsStorageCleanup(s);
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    for (Map& m : l->Maps) m.Quota->Logical = nullptr;  // a step still running ends without its map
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
  QueueRows(s, setup);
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
      if (HasPendingMaps(s))
        FsStorageGoUnready(s, nullptr);  // its quiet applies them
      else
        ReevaluateStorage(s);  // the maps are prepared before the storage becomes ready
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

// Unready and quiet (a close, a reopen, map messages waiting): the maps follow the storage's state,
// then an open storage takes its waiting map messages in order.
void Quiet(FsStorage* s) {
  ReevaluateStorage(s);
  if (s->State != FS_E_STORAGE_STATE_OPEN || (s->Flags.load() & FS_ST_DESTROYED)) return;
  std::vector<MapMessage> pending;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    pending.swap(Of(s)->PendingMaps);
  }
  if (pending.empty()) return;
  for (const MapMessage& mm : pending) {
    if (mm.RemovedId != -1)
      RemoveMap(s, mm.RemovedId);
    else
      ApplyRows(s, mm.Rows);
  }
  SendUpdate(s);
}

// Not while a map is being prepared or taken down: its step's end sends STORAGE_UPDATE_IND.
int CanBeReady(FsStorage* s) {
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  for (const Map& m : Of(s)->Maps)
    if (m.Quota->State != FS_E_STORAGE_MAP_STATE_UNREADY && m.Quota->State != FS_E_STORAGE_MAP_STATE_READY) return 0;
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

void FsLogStorageReevaluateMaps(FsContext* ctx) {
  std::vector<FsStorage*> logical;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    logical = ctx->LogStorages;
  }
  for (FsStorage* s : logical) ReevaluateStorage(s);
}

void FsLogStorageAddMapReports(FsContext* ctx, KerMess** m) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsStorage* s : ctx->LogStorages) {
    LogStorage* l = Of(s);
    for (const Map& map : l->Maps) {
      if (map.Quota->State == FS_E_STORAGE_MAP_STATE_DELETE) continue;  // its row is gone
      MapReport now = CurrentReport(map);
      MapReport& last = l->Reports[map.Id];
      if (now.Status == last.Status && now.UseSize == last.UseSize) continue;
      last = now;
      FS_S_LOG_STORAGE_STATS st = Stats(s, map.Id, now);
      KerMessAddIe(m, &st, FS_IE_LOG_STORAGE_STATS, sizeof st);
    }
  }
}

void FsLogStorageQueueMaps(FsStorage* s, KerMess* m) {
  std::vector<MapConfig> rows = ParseRows(m);
  if (rows.empty()) return;
  FS_S_PHY_STORAGE_KEY key = rows.front().PhyKey;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    Of(s)->PendingMaps.push_back(MapMessage{std::move(rows), -1});
  }
  WantQuiet(s, &key);
}

void FsLogStorageApplyWhenQuiet(FsStorage* s) {
  if (HasPendingMaps(s)) WantQuiet(s, nullptr);
}

bool FsLogStorageQueueMapRemoval(FsContext* ctx, int32_t mapId) {
  FsStorage* owner = nullptr;
  FS_S_PHY_STORAGE_KEY key{-1, -1};
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    for (FsStorage* s : ctx->LogStorages) {
      LogStorage* l = Of(s);
      for (const Map& m : l->Maps)
        if (m.Id == mapId) owner = s, key = m.PhyKey;
      for (const MapMessage& mm : l->PendingMaps)  // a row not applied yet
        for (const MapConfig& c : mm.Rows)
          if (c.Id == mapId) owner = s, key = c.PhyKey;
      if (owner) break;
    }
    if (!owner) return false;
    Of(owner)->PendingMaps.push_back(MapMessage{{}, mapId});
  }
  WantQuiet(owner, &key);
  return true;
}

void FsLogStoragePhyOpened(FsContext* ctx, const FS_S_PHY_STORAGE_KEY& key) {
  std::vector<FsStorage*> users;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    for (FsStorage* s : ctx->LogStorages)
      for (const Map& m : Of(s)->Maps) {
        const FS_S_PHY_STORAGE_KEY& k = m.Pending ? m.Pending->PhyKey : m.PhyKey;
        if (k.Type == key.Type && k.Location == key.Location) {
          users.push_back(s);
          break;
        }
      }
  }
  for (FsStorage* s : users) WantQuiet(s, &key);
}

bool FsLogStoragePhyClosing(FsStorage* phy) {
  FsContext* ctx = phy->Context;
  std::vector<FsStorage*> users;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    for (FsStorage* s : ctx->LogStorages)
      for (const Map& m : Of(s)->Maps)
        if (m.Quota->Phy == phy) {
          users.push_back(s);
          break;
        }
  }
  for (FsStorage* s : users) WantQuiet(s, &phy->Key);
  return !users.empty();
}

bool FsLogStorageMapsOn(FsStorage* phy) {
  FsContext* ctx = phy->Context;
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsStorage* s : ctx->LogStorages)
    for (const Map& m : Of(s)->Maps)
      if (m.Quota->Phy == phy) return true;
  return false;
}

int32_t FsEvidenceLogIndex(const std::vector<FsStorageItem>& items, const std::string& prefix, int32_t index) {
  for (const FsStorageItem& item : items) {
    const std::string& name = item.Path;
    if (item.Type != FS_E_STORAGE_ITEM_TYPE_FILE || name.size() <= prefix.size() + 4 ||
        strcasecmp(name.c_str() + name.size() - 4, ".log") != 0 ||
        strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) != 0)
      continue;
    const char* digits = name.c_str() + prefix.size();
    if (*digits < '0' || *digits > '9') continue;
    long n = strtol(digits, nullptr, 10);
    if (n < index || n >= INT32_MAX) continue;
    index = int32_t(n);
    if (item.Size >= kEvidenceLogLimit) index = int32_t(n) + 1;
  }
  return index;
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
    if (q.Quota <= 0 || !q.Accounting || q.State != FS_E_STORAGE_MAP_STATE_READY) continue;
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
    v.Phy = m.Quota->State == FS_E_STORAGE_MAP_STATE_READY ? OpenPhy(ctx, m.PhyKey) : nullptr;
    out.push_back(std::move(v));
  }
  return out;
}

bool FsLogStorageSavesEvidence(FsStorage* s) {
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  return s->Kind == &kKind && Of(s)->SaveFileEvidence;
}

bool FsLogStorageDeletesEmptyDirs(FsStorage* s) {
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  return s->Kind == &kKind && Of(s)->DeleteEmptyDirs;
}

FsMaintenance* FsLogStorageMaintenance(FsStorage* s) {
  return s->Kind == &kKind ? Of(s)->Maintenance : nullptr;
}

std::string FsLogStorageServiceName(int32_t service) {
  return ServiceName(service);
}
