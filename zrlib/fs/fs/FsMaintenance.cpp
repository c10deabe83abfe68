// File maintenance of a logical storage: the evidence writer appends the evidence lines of stored
// files to the evidence log of the map that holds each file ("<storage>_<service>_<n>.log" in the
// map's folder, rolled to the next number above 128 MiB), and the shift copier copies the files of
// SHIFT_FILES maps to the first usable map. The database sends the work as FILE_MAINTENANCE_IND
// rows and gets every message back as FILE_MAINTENANCE_RESP with each row's outcome (DELETE set
// when the line was written or the file copied).
//
// Everything here runs on the "Fs" thread: the records it submits on physical storages complete
// there. A record keeps the maintenance alive until its completion, or until it is released
// without one when its storage ended first; a completion of an earlier start (the storage went
// unready meanwhile) no longer touches rows, which were answered then.
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsPosixStorage.h"
#include "zrlib/fs/fs/FsStorage.h"

namespace {

constexpr size_t kRowHead = sizeof(FS_S_FILE_MAINTENANCE_INFO);

bool SameKey(const FS_S_PHY_STORAGE_KEY& a, const FS_S_PHY_STORAGE_KEY& b) {
  return a.Type == b.Type && a.Location == b.Location;
}

}  // namespace

// An open file of the maintenance; it closes what a lost close left open.
struct FsMaintFile : FsOpenFile {
  ~FsMaintFile() {
    if (Fd >= 0) close(Fd);
  }
};

struct FsMaintenance {
  FsStorage* Logical = nullptr;
  FsContext* Ctx = nullptr;
  int32_t Refs = 1;  // the storage's and one per record in flight
  bool Active = false;
  uint32_t Epoch = 0;  // a new one at every flush
  std::set<std::pair<int32_t, int32_t>> LogAsked, ShiftAsked;

  // The evidence writer.
  FsMaintFile LogFile;
  bool LogOpen = false, LogOpening = false, LogClosing = false;
  FS_S_PHY_STORAGE_KEY LogKey{-1, -1};
  FsStorage* LogPhy = nullptr;
  std::shared_ptr<FsMapQuota> LogQuota;
  int64_t Written = 0;
  int32_t Outstanding = 0;
  std::deque<KerMess*> LogQueue;
  KerMess* LogMess = nullptr;
  void* LogRow = nullptr;
  bool InLogRun = false, LogAgain = false;

  // The shift copier.
  FsFileCopier Copier;
  uint32_t CopyEpoch = 0;
  std::deque<KerMess*> ShiftQueue;
  KerMess* ShiftMess = nullptr;
  void* ShiftRow = nullptr;
  int32_t Tried = -1;  // map index tried last for the current row
  bool Retry = false;
  bool LogAfterShift = false;
  bool InShiftRun = false, ShiftAgain = false;
  // The running copy.
  FsLogMapView CopyDestination;
  std::string CopyName;
};

namespace {

void Unref(FsMaintenance* m) {
  if (--m->Refs == 0) delete m;
}

// A record of the maintenance: completes on the "Fs" thread into done, with the job's epoch.
struct Job {
  FsMaintenance* M;
  uint32_t Epoch;
  void* Row;
};
typedef void (*JobDone)(FsMaintenance* m, FsStorageOp* op, bool current, void* row);

// A record released without its completion (its storage ended first) lets its maintenance go.
void DropJob(void* user) {
  auto* job = static_cast<Job*>(user);
  FsMaintenance* m = job->M;
  delete job;
  Unref(m);
}

FsStorageOp* NewRecord(FsMaintenance* m, FsStorage* phy, uint32_t code, FsOpenFile* file, void* row) {
  FsStorageOp* op = FsStorageOpAlloc(phy, nullptr, 0);
  op->Op = code;
  op->Flags |= FS_OP_F_ON_FS_THREAD;
  op->Target = file;
  op->User = new Job{m, m->Epoch, row};
  op->ReleaseUser = DropJob;
  ++m->Refs;
  return op;
}

template <JobDone done>
void Completed(FsStorageOp* op) {
  auto* job = static_cast<Job*>(op->User);
  op->User = nullptr;
  FsMaintenance* m = job->M;
  bool current = job->Epoch == m->Epoch && m->Logical;
  void* row = job->Row;
  delete job;
  done(m, op, current, row);
  Unref(m);
}

template <JobDone done>
void Submit(FsStorageOp* op) {
  op->Callback = Completed<done>;
  FsStorageOpSubmit(op);
}

FS_S_FILE_MAINTENANCE_INFO RowOf(void* row) {
  FS_S_FILE_MAINTENANCE_INFO r;
  memcpy(&r, row, sizeof r);
  return r;
}
void SetRow(void* row, const FS_S_FILE_MAINTENANCE_INFO& r) {
  memcpy(row, &r, sizeof r);
}
uint32_t RowLen(void* row) {
  return uint32_t(KerIeHeader(row)->Len);
}
void* FirstRow(KerMess* msg) {
  for (void* ie = KerMessFindIe(msg, FS_IE_FILE_MAINTENANCE_INFO); ie;
       ie = KerMessFindNextIe(msg, ie, FS_IE_FILE_MAINTENANCE_INFO))
    if (RowLen(ie) >= kRowHead) return ie;
  return nullptr;
}
void* NextRow(KerMess* msg, void* row) {
  for (void* ie = KerMessFindNextIe(msg, row, FS_IE_FILE_MAINTENANCE_INFO); ie;
       ie = KerMessFindNextIe(msg, ie, FS_IE_FILE_MAINTENANCE_INFO))
    if (RowLen(ie) >= kRowHead) return ie;
  return nullptr;
}
// The file's name inside the row (relative to the map), empty when the row does not hold it.
std::string NameOf(void* row) {
  FS_S_FILE_MAINTENANCE_INFO r = RowOf(row);
  uint32_t text = RowLen(row) - uint32_t(kRowHead);
  if (r.FileNameOffset < 0 || r.FileNameSize <= 0 || uint32_t(r.FileNameOffset) > text ||
      uint32_t(r.FileNameSize) > text - uint32_t(r.FileNameOffset))
    return "";
  return std::string(static_cast<const char*>(row) + kRowHead + r.FileNameOffset, size_t(r.FileNameSize));
}

// Sends a held message back as FILE_MAINTENANCE_RESP (the held reference goes with it) to the
// database module, which sent it (the sender's handle may be a worker of the DB interface).
void Answer(FsMaintenance* m, KerMess* msg) {
  KER_T_HANDLE to = m->Ctx->RegistrationTarget ? m->Ctx->RegistrationTarget : msg->SrcHandle;
  msg->Id = KER_MESS_ENUM_FS_FILE_MAINTENANCE_RESP;
  ApiDbItfPost(msg, to, m->Ctx->OwnHandle);
}

int32_t MapIndexOf(const std::vector<FsLogMapView>& maps, const FS_S_PHY_STORAGE_KEY& key) {
  for (size_t i = 0; i < maps.size(); ++i)
    if (SameKey(maps[i].PhyKey, key)) return int32_t(i);
  return -1;
}

// A map that takes files: neither full, nor shifting, nor read-only, on an open storage.
bool Usable(const FsLogMapView& v) {
  return !v.Full && !v.ShiftFiles && !v.RdOnly && v.Phy;
}

// ---- the evidence writer ----

void LogRun(FsMaintenance* m);

void LogCloseFile(FsMaintenance* m);

void LogOpened(FsMaintenance* m, FsStorageOp* op, bool current, void*) {
  m->LogOpening = false;
  if (!current) {
    if (op->Result == FS_E_RESULT_OK) LogCloseFile(m);  // opened for a start that has ended
    else if (m->Active && m->Logical) LogRun(m);
    return;
  }
  if (op->Result == FS_E_RESULT_OK) {
    m->LogOpen = true;
    m->Written = m->LogFile.CurrentSize;
  } else {
    // The rows for this log stay without DELETE: up to the first LOG row of another map.
    KerLogText(1, "FS %s: evidence log not opened (%s)\n", m->Logical->Name.c_str(), FsResultName(op->Result));
    FS_S_PHY_STORAGE_KEY key = m->LogKey;
    while (m->LogRow) {
      FS_S_FILE_MAINTENANCE_INFO r = RowOf(m->LogRow);
      if ((r.Stats & FS_B_FILE_STATS_LOG) && !SameKey(r.PhyStorageKey, key)) break;
      m->LogRow = NextRow(m->LogMess, m->LogRow);
    }
    m->Written = 0;
  }
  if (m->Active) LogRun(m);
}

void LogClosed(FsMaintenance* m, FsStorageOp*, bool, void*) {
  m->LogClosing = false;
  m->Written = 0;
  if (m->Active && m->Logical) LogRun(m);  // a new start may wait for this close
}

void LogWritten(FsMaintenance* m, FsStorageOp* op, bool current, void* row) {
  if (!current) return;
  if (op->Result == FS_E_RESULT_OK && op->Transferred == op->Length) {
    FS_S_FILE_MAINTENANCE_INFO r = RowOf(row);
    r.Stats |= FS_B_FILE_STATS_DELETE;
    SetRow(row, r);
  } else {
    KerLogText(1, "FS %s: evidence line of file %d not written (%s)\n", m->Logical->Name.c_str(), RowOf(row).FileId,
               FsResultName(op->Result));
  }
  if (--m->Outstanding == 0) LogRun(m);
}

void LogCloseFile(FsMaintenance* m) {
  m->LogOpen = false;
  m->LogClosing = true;
  FsStorageOp* op = NewRecord(m, m->LogPhy, FS_E_STORAGE_OP_CLOSE_FILE, &m->LogFile, nullptr);
  op->MapQuota = m->LogQuota;
  Submit<LogClosed>(op);
}

// The prefix of the map's evidence logs: "<storage>_<SERVICE>_".
std::string LogPrefix(FsMaintenance* m, const FsLogMapView& map) {
  return map.Phy->Name + "_" + FsLogStorageServiceName(FsLogStorageService(m->Logical)) + "_";
}

void LogScanned(FsMaintenance* m, FsStorageOp* op, bool, void*) {
  m->LogOpening = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m->Ctx->Lock);
    m->LogQuota->LogScanned = true;
    if (op->Result == FS_E_RESULT_OK)
      m->LogQuota->LogIndex = FsEvidenceLogIndex(op->Items, op->UserData, m->LogQuota->LogIndex);
  }
  if (m->Active && m->Logical) LogRun(m);
}

// A map prepared before its storage kept file evidence has not read its log numbers: its folder is
// listed before its first evidence log.
void LogScan(FsMaintenance* m, const FsLogMapView& map) {
  m->LogOpening = true;
  m->LogQuota = map.Quota;
  FsStorageOp* op = NewRecord(m, map.Phy, FS_E_STORAGE_OP_LIST, nullptr, nullptr);
  op->Path = map.Path.empty() ? "" : map.Path.substr(0, map.Path.size() - 1);
  op->UserData = LogPrefix(m, map);
  Submit<LogScanned>(op);
}

void LogOpenFile(FsMaintenance* m, const FsLogMapView& map) {
  m->LogOpening = true;
  m->LogKey = map.PhyKey;
  m->LogPhy = map.Phy;
  m->LogQuota = map.Quota;
  m->LogFile.Mode = FS_FILE_MODE_READ | FS_FILE_MODE_WRITE;
  m->LogFile.Flags = FS_B_FILE_FLAGS_WRITE_THROUGH;
  m->LogFile.Disposition = FS_E_FILE_DISPOSITION_OPEN_ALWAYS;
  char name[160];
  int32_t index;
  {
    std::lock_guard<std::recursive_mutex> lock(m->Ctx->Lock);
    index = map.Quota->LogIndex;
  }
  snprintf(name, sizeof name, "%s%d.log", LogPrefix(m, map).c_str(), index);
  FsStorageOp* op = NewRecord(m, map.Phy, FS_E_STORAGE_OP_OPEN_FILE, &m->LogFile, nullptr);
  op->Path = map.Path + name;
  op->SeekOrigin = FS_SEEK_END;
  op->MapQuota = map.Quota;
  Submit<LogOpened>(op);
}

// One pass of the writer; false when it has to wait.
bool LogStep(FsMaintenance* m) {
  if (m->LogMess && !m->LogRow) {
    if (m->Outstanding > 0) return false;
    Answer(m, m->LogMess);
    m->LogMess = nullptr;
    return true;
  }
  if (!m->LogMess) {
    if (m->LogQueue.empty()) {
      if (m->LogOpen) LogCloseFile(m);
      return false;
    }
    m->LogMess = m->LogQueue.front();
    m->LogQueue.pop_front();
    m->LogRow = FirstRow(m->LogMess);
    return true;
  }
  if (m->LogOpening || m->LogClosing) return false;
  FS_S_FILE_MAINTENANCE_INFO r = RowOf(m->LogRow);
  if (!(r.Stats & FS_B_FILE_STATS_LOG)) {
    m->LogRow = NextRow(m->LogMess, m->LogRow);
    return true;
  }
  if (m->LogOpen) {
    if (m->Written > kEvidenceLogLimit) {
      {
        std::lock_guard<std::recursive_mutex> lock(m->Ctx->Lock);
        ++m->LogQuota->LogIndex;
      }
      LogCloseFile(m);
      return false;
    }
    if (!SameKey(r.PhyStorageKey, m->LogKey)) {
      LogCloseFile(m);
      return false;
    }
    r.Stats &= ~FS_B_FILE_STATS_DELETE;
    SetRow(m->LogRow, r);
    FsStorageOp* op = NewRecord(m, m->LogPhy, FS_E_STORAGE_OP_WRITE_FILE, &m->LogFile, m->LogRow);
    // The record keeps its own copy: the message may be answered before the write has run.
    op->UserData.assign(static_cast<const char*>(m->LogRow) + kRowHead, RowLen(m->LogRow) - kRowHead);
    op->Buffer = op->UserData.data();
    op->Length = uint32_t(op->UserData.size());
    op->SeekOrigin = FS_SEEK_END;
    op->MapQuota = m->LogQuota;
    ++m->Outstanding;
    m->Written += int64_t(op->Length);
    m->LogRow = NextRow(m->LogMess, m->LogRow);
    Submit<LogWritten>(op);
    return true;
  }
  std::vector<FsLogMapView> maps = FsLogStorageMaps(m->Logical);
  int32_t i = MapIndexOf(maps, r.PhyStorageKey);
  if (i < 0 || !maps[size_t(i)].Phy) {
    m->LogRow = NextRow(m->LogMess, m->LogRow);  // no such map (any more): answered untouched
    return true;
  }
  bool scanned;
  {
    std::lock_guard<std::recursive_mutex> lock(m->Ctx->Lock);
    scanned = maps[size_t(i)].Quota->LogScanned;
  }
  if (scanned)
    LogOpenFile(m, maps[size_t(i)]);
  else
    LogScan(m, maps[size_t(i)]);
  return false;
}

// Takes steps until there is none left. A run asked for while one is going on (from a step's
// callback) is not nested: the going run starts over when its steps are done.
void RunSteps(FsMaintenance* m, bool& running, bool& again, bool (*step)(FsMaintenance*)) {
  if (running) {
    again = true;
    return;
  }
  running = true;
  do {
    again = false;
    while (step(m)) {
    }
  } while (again);
  running = false;
}

void LogRun(FsMaintenance* m) {
  RunSteps(m, m->InLogRun, m->LogAgain, LogStep);
}

void LogQueue(FsMaintenance* m, KerMess* msg) {
  if (!m->Active) {
    Answer(m, msg);
    return;
  }
  m->LogQueue.push_back(msg);
  LogRun(m);
}

// ---- the shift copier ----

void ShiftRun(FsMaintenance* m, bool retry);
void ShiftCopied(FsMaintenance* m, bool success, bool current);

FsMaintenance* OwnerOf(FsFileChannel* c) {
  return static_cast<FsMaintenance*>(c->Owner);
}

// The source opens first; the destination is then created, or, when the source did not open,
// only looked for: a file there is an earlier copy whose source is already gone.
void CopyChannelOpened(FsFileChannel* c) {
  FsMaintenance* m = OwnerOf(c);
  FsFileCopier* k = &m->Copier;
  if (c != &k->Source) {
    FsFileCopierOpened(k);
    return;
  }
  const FsLogMapView& to = m->CopyDestination;
  k->Destination.Map = to.Quota;
  if (c->Open)
    FsFileChannelOpen(&k->Destination, to.Phy, to.Path + m->CopyName, FS_FILE_MODE_READ | FS_FILE_MODE_WRITE,
                      FS_E_FILE_DISPOSITION_CREATE_ALWAYS, 0);
  else
    FsFileChannelOpen(&k->Destination, to.Phy, to.Path + m->CopyName, FS_FILE_MODE_READ,
                      FS_E_FILE_DISPOSITION_OPEN_EXISTING, 0);
}
void CopyChannelClosed(FsFileChannel* c) {
  FsFileCopierClosed(&OwnerOf(c)->Copier);
}
void CopyChannelRead(FsFileChannel* c, FsStorageOp* op) {
  FsFileCopierReadDone(&OwnerOf(c)->Copier, op);
}
void CopyChannelWritten(FsFileChannel* c, FsStorageOp* op) {
  FsFileCopierWriteDone(&OwnerOf(c)->Copier, op);
}
const FsFileChannelEvents kCopyEvents{CopyChannelOpened, CopyChannelClosed, CopyChannelRead, CopyChannelWritten};

// Copied (0), or the destination already held the file whose source is gone (2).
void CopyDone(FsFileCopier* k, int outcome) {
  auto* m = static_cast<FsMaintenance*>(k->Owner);
  ShiftCopied(m, outcome == 0 || outcome == 2, m->Logical && m->Active && m->CopyEpoch == m->Epoch);
  Unref(m);  // the copy's reference
}

void StartCopy(FsMaintenance* m, const FsLogMapView& source, const FsLogMapView& destination) {
  FsFileCopier* k = &m->Copier;
  m->CopyDestination = destination;
  m->CopyName = NameOf(m->ShiftRow);
  m->CopyEpoch = m->Epoch;
  ++m->Refs;
  FsFileCopierBegin(k);
  k->Source.DeleteEmptyDirs = k->Destination.DeleteEmptyDirs = FsLogStorageDeletesEmptyDirs(m->Logical);
  if (m->CopyName.empty() || FsPathCheck(m->CopyName) != FS_E_RESULT_OK) {
    FsFileCopierOpened(k);  // neither opens: outcome 1
    return;
  }
  k->Source.Map = source.Quota;
  FsFileChannelOpen(&k->Source, source.Phy, source.Path + m->CopyName, FS_FILE_MODE_READ,
                    FS_E_FILE_DISPOSITION_OPEN_EXISTING, 0);
}

// One pass of the copier; false when it has to wait.
bool ShiftStep(FsMaintenance* m) {
  if (m->Copier.Busy) return false;
  if (!m->ShiftMess) {
    if (m->ShiftQueue.empty()) return false;
    m->ShiftMess = m->ShiftQueue.front();
    m->ShiftQueue.pop_front();
    m->ShiftRow = FirstRow(m->ShiftMess);
    m->Tried = -1;
    m->Retry = false;
    return true;
  }
  if (!m->ShiftRow) {
    KerMess* done = m->ShiftMess;
    m->ShiftMess = nullptr;
    if (m->LogAfterShift) {
      m->LogAfterShift = false;
      LogQueue(m, done);  // the evidence lines name the new place
    } else {
      Answer(m, done);
    }
    return true;
  }
  FS_S_FILE_MAINTENANCE_INFO r = RowOf(m->ShiftRow);
  if ((r.Stats & FS_B_FILE_STATS_SHIFT) && (m->Tried == -1 || m->Retry)) {
    std::vector<FsLogMapView> maps = FsLogStorageMaps(m->Logical);
    int32_t source = MapIndexOf(maps, r.PhyStorageKey);
    if (source >= 0 && maps[size_t(source)].Phy) {
      for (int32_t i = m->Tried + 1; i < int32_t(maps.size()); ++i) {
        if (i == source || !Usable(maps[size_t(i)])) continue;
        m->Tried = i;
        m->Retry = false;
        r.Stats &= ~FS_B_FILE_STATS_DELETE;
        SetRow(m->ShiftRow, r);
        StartCopy(m, maps[size_t(source)], maps[size_t(i)]);
        return !m->Copier.Busy;
      }
    }
  }
  m->ShiftRow = NextRow(m->ShiftMess, m->ShiftRow);
  m->Tried = -1;
  m->Retry = false;
  return true;
}

void ShiftRun(FsMaintenance* m, bool retry) {
  m->Retry = m->Retry || retry;
  RunSteps(m, m->InShiftRun, m->ShiftAgain, ShiftStep);
}

void ShiftCopied(FsMaintenance* m, bool success, bool current) {
  if (!current || !m->ShiftRow) return;
  FS_S_FILE_MAINTENANCE_INFO r = RowOf(m->ShiftRow);
  if (success) {
    if (r.Stats & FS_B_FILE_STATS_LOG) m->LogAfterShift = true;
    r.Stats |= FS_B_FILE_STATS_DELETE;
    r.PhyStorageKey = m->CopyDestination.PhyKey;
    SetRow(m->ShiftRow, r);
  } else {
    KerLogText(1, "FS %s: file %d not copied to map %d\n", m->Logical->Name.c_str(), r.FileId, m->CopyDestination.Id);
  }
  ShiftRun(m, !success);
}

void SendRequest(FsMaintenance* m, int32_t stats, const std::vector<FS_S_PHY_STORAGE_KEY>& keys) {
  if (keys.empty() || !m->Ctx->RegistrationTarget) return;
  KerMess* msg = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_MAINTENANCE_REQ,
                            uint32_t(64 + keys.size() * sizeof keys[0]));
  FS_S_LOG_STORAGE_MAINTENANCE_INFO info{FsLogStorageService(m->Logical), stats};
  KerMessAddIe(&msg, &info, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof info);
  KerMessAddIe(&msg, keys.data(), FS_IE_PHY_STORAGE_KEY, uint32_t(keys.size() * sizeof keys[0]));
  ApiDbItfPost(msg, m->Ctx->RegistrationTarget, m->Ctx->OwnHandle);
}

}  // namespace

FsMaintenance* FsMaintenanceCreate(FsStorage* logical) {
  auto* m = new FsMaintenance();
  m->Logical = logical;
  m->Ctx = logical->Context;
  FsFileCopier* k = &m->Copier;
  k->Owner = k->Source.Owner = k->Destination.Owner = m;
  k->Done = CopyDone;
  k->Source.Events = k->Destination.Events = &kCopyEvents;
  return m;
}

void FsMaintenanceDestroy(FsMaintenance* m) {
  if (!m) return;
  FsMaintenanceFlush(m);
  m->Logical = nullptr;
  Unref(m);
}

void FsMaintenanceStart(FsMaintenance* m) {
  if (!m || !m->Logical || !(m->Ctx->Flags.load() & FS_CTX_WITH_DB) || FsLogStorageService(m->Logical) < 0 ||
      m->Logical->OpState != FS_E_STORAGE_OP_STATE_READY)
    return;
  if (!m->Active) {
    m->Active = true;
    m->LogAfterShift = false;
    m->Written = 0;
    m->Outstanding = 0;
  }
  std::vector<FsLogMapView> maps = FsLogStorageMaps(m->Logical);
  bool anyUsable = false;
  for (const FsLogMapView& v : maps) anyUsable = anyUsable || Usable(v);
  if (!anyUsable) return;
  bool evidence = FsLogStorageSavesEvidence(m->Logical);
  // Each physical storage is asked for once per start: its rows are held until they are answered.
  std::vector<FS_S_PHY_STORAGE_KEY> shifting, usable;
  for (const FsLogMapView& v : maps) {
    if (!v.Phy) continue;
    auto key = std::make_pair(v.PhyKey.Type, v.PhyKey.Location);
    if (v.ShiftFiles && m->ShiftAsked.insert(key).second) shifting.push_back(v.PhyKey);
    if (evidence && Usable(v) && m->LogAsked.insert(key).second) usable.push_back(v.PhyKey);
  }
  SendRequest(m, evidence ? FS_B_FILE_STATS_SHIFT | FS_B_FILE_STATS_LOG : FS_B_FILE_STATS_SHIFT, shifting);
  SendRequest(m, FS_B_FILE_STATS_LOG, usable);
}

void FsMaintenanceFlush(FsMaintenance* m) {
  if (!m) return;
  m->Active = false;
  ++m->Epoch;
  m->LogAsked.clear();
  m->ShiftAsked.clear();
  m->LogAfterShift = false;
  m->Outstanding = 0;
  for (KerMess* msg : m->LogQueue) Answer(m, msg);
  m->LogQueue.clear();
  if (m->LogMess) Answer(m, m->LogMess);
  m->LogMess = nullptr;
  m->LogRow = nullptr;
  for (KerMess* msg : m->ShiftQueue) Answer(m, msg);
  m->ShiftQueue.clear();
  if (m->ShiftMess) Answer(m, m->ShiftMess);
  m->ShiftMess = nullptr;
  m->ShiftRow = nullptr;
  FsFileCopierAbort(&m->Copier);
  if (m->LogOpen) LogCloseFile(m);
}

void FsMaintenanceInd(FsContext* ctx, KerMess* msg) {
  auto* info = static_cast<FS_S_LOG_STORAGE_MAINTENANCE_INFO*>(
      StrmMessFindSized(msg, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof(FS_S_LOG_STORAGE_MAINTENANCE_INFO)));
  if (!info) return;
  FsStorage* s = FsContextFindLogStorage(ctx, info->Service);
  FsMaintenance* m = s && s->State == FS_E_STORAGE_STATE_OPEN ? FsLogStorageMaintenance(s) : nullptr;
  if (!m) return;
  KerMessAddRef(msg);
  if (!m->Active || !FirstRow(msg)) {
    Answer(m, msg);
  } else if (info->Stats & FS_B_FILE_STATS_SHIFT) {
    m->ShiftQueue.push_back(msg);
    ShiftRun(m, false);
  } else {
    LogQueue(m, msg);
  }
}

void FsMaintenanceMarkClose(FsContext* ctx, KerMess* msg) {
  auto* c =
      static_cast<FS_S_FILE_DB_CONFIG*>(StrmMessFindSized(msg, FS_IE_FILE_DB_CONFIG, sizeof(FS_S_FILE_DB_CONFIG)));
  if (!c || c->Service == -1) return;
  FsStorage* s = FsContextFindLogStorage(ctx, c->Service);
  if (!s) return;
  std::vector<FsLogMapView> maps = FsLogStorageMaps(s);
  int32_t i = MapIndexOf(maps, c->PhyStorageKey);
  bool destination = false;
  for (const FsLogMapView& v : maps) destination = destination || (!v.Full && !v.RdOnly && !v.ShiftFiles);
  if (i < 0 || !destination) return;
  bool evidence = FsLogStorageSavesEvidence(s);
  if (maps[size_t(i)].ShiftFiles)
    c->Stats |= FS_B_FILE_STATS_SHIFT | (evidence ? FS_B_FILE_STATS_LOG : 0);
  else if ((c->Mode & FS_FILE_MODE_WRITE) && evidence)
    c->Stats |= FS_B_FILE_STATS_LOG;
}

void FsMaintenanceExclusiveDelete(FsStorage* logical, KerMess* msg) {
  if (logical->State != FS_E_STORAGE_STATE_OPEN || FsLogStorageService(logical) < 0) return;
  std::vector<FsLogMapView> maps = FsLogStorageMaps(logical);
  bool emptyDirs = FsLogStorageDeletesEmptyDirs(logical);
  for (void* row = FirstRow(msg); row; row = NextRow(msg, row)) {
    std::string name = NameOf(row);
    if (name.empty()) continue;
    FS_S_PHY_STORAGE_KEY kept = RowOf(row).PhyStorageKey;
    size_t slash = name.rfind('/');
    for (const FsLogMapView& v : maps) {
      if (SameKey(v.PhyKey, kept) || v.RdOnly || !v.Phy) continue;
      FsStorageOp* op = FsStorageOpAlloc(v.Phy, nullptr, 0);
      op->Op = FS_E_STORAGE_OP_DELETE_FILE;
      op->Path = v.Path + name;
      op->MapQuota = v.Quota;
      FsStorageOpSubmit(op);
      if (!emptyDirs || slash == std::string::npos) continue;
      // Runs after the file's deletion on the same storage; a folder that still holds items stays.
      FsStorageOp* dir = FsStorageOpAlloc(v.Phy, nullptr, 0);
      dir->Op = FS_E_STORAGE_OP_DELETE_DIR;
      dir->Path = v.Path + name.substr(0, slash);
      FsStorageOpSubmit(dir);
    }
  }
}
