// Stored-file records of the FS DB module: the FS_FILE table, the in-memory table of the files
// with their holders, name templates, the expiry timer and the deletion rule, and the file
// messages of the storage service's file streams.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/fs/fs/Fs.h"
#include "zrlib/fs/fs/FsDbInternal.h"
#include "zrlib/fs/fs/FsDbModule.h"
#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsTypes.h"

namespace {

constexpr int64_t kSecondMs = 1000, kHourMs = 3600000;
constexpr uint32_t kDeleteRoom = 10240, kDeleteSendAbove = 9215;
constexpr uint32_t kTraceFile = 91;
constexpr uint32_t kMaintenanceRoom = 10240, kMaintenanceSendAbove = 9191;
constexpr uint32_t kLineMax = 1024;

FsDbRowFormatter g_formatters[kFsDbServices];

// ---- table ----

constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
const int32_t kZero = 0, kMinusOne = -1, kFalse = 0;
const int64_t kZero64 = 0;

// A row as the module reads it: the columns and the milliseconds until its VALIDTIME.
struct FileRow {
  int32_t Id;
  int64_t Size;
  char* FullName;
  int64_t CreateTime, ValidTime;
  int32_t Service, Type, Location, Eternal, RefEternal, Handled;
  int64_t LeftMs;  // read rows only: VALIDTIME - now in ms (INT64_MAX: none or infinite)
};

const DbColumn kFileCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(FileRow, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_BIGINT, "SIZE", offsetof(FileRow, Size), 8, DB_KIND_DEFAULT, &kZero64),
    Col(DB_COL_VARCHAR, "FULLNAME", offsetof(FileRow, FullName), 1024),
    Col(DB_COL_TIMESTAMP, "CREATETIME", offsetof(FileRow, CreateTime), 8),
    Col(DB_COL_TIMESTAMP, "VALIDTIME", offsetof(FileRow, ValidTime), 8),
    Col(DB_COL_INTEGER, "SERVICE", offsetof(FileRow, Service), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "TYPE", offsetof(FileRow, Type), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "LOCATION", offsetof(FileRow, Location), 4, DB_KIND_DEFAULT, &kMinusOne),
    Col(DB_COL_BOOLEAN, "FLAGS_ETERNAL", offsetof(FileRow, Eternal), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_BOOLEAN, "FLAGS_REF_ETERNAL", offsetof(FileRow, RefEternal), 4, DB_KIND_DEFAULT, &kFalse),
    Col(DB_COL_BOOLEAN, "FLAGS_HANDLED", offsetof(FileRow, Handled), 4, DB_KIND_DEFAULT, &kFalse),
};
// The same columns and LEFTMS, for the module's reads.
const DbColumn kReadCols[] = {
    kFileCols[0], kFileCols[1], kFileCols[2], kFileCols[3], kFileCols[4], kFileCols[5],
    kFileCols[6], kFileCols[7], kFileCols[8], kFileCols[9], kFileCols[10],
    Col(DB_COL_BIGINT, "LEFTMS", offsetof(FileRow, LeftMs), 8),
};
const DbColumn* const kServicePath[] = {&kFileCols[5], &kFileCols[2]};
const DbColumn* const kValid[] = {&kFileCols[4]};
const DbColumn* const kService[] = {&kFileCols[5]};
const DbIndex kFileIndexes[] = {{nullptr, "FS_FILE_SERVICE_PATH_UK", 2, kServicePath, nullptr, 1},
                                {nullptr, "FS_FILE_VTS_NUK", 1, kValid, nullptr, 0},
                                {nullptr, "FS_FILE_SERVICE_KEY", 1, kService, nullptr, 0}};
const DbTable kReadShape = {"FS_FILE_READ", DB_TABLE_F_SHAPE, 0, 0, sizeof(FileRow), nullptr, nullptr, nullptr,
                            nullptr, 0, nullptr, uint32_t(sizeof kReadCols / sizeof kReadCols[0]), kReadCols, 0,
                            nullptr, 0, nullptr, 0, nullptr, {}};

#define FS_FILE_COLUMNS                                                                                           \
  "select Id,Size,FullName,CreateTime,ValidTime,Service,Type,Location,Flags_Eternal,Flags_Ref_Eternal,"           \
  "Flags_Handled,case when ValidTime is null or not isfinite(ValidTime) then 9223372036854775807 else "          \
  "(extract(epoch from (ValidTime-localtimestamp))*1000)::bigint end as LeftMs "
#define FS_FILE_READ FS_FILE_COLUMNS "from FS_FILE "
// A close writes the size and place and reads the row back in the same statement.
#define FS_FILE_CLOSE                                                                                             \
  "with u as (update FS_FILE set Size=$1,Type=$2,Location=$3 where Id=$4 returning *) " FS_FILE_COLUMNS "from u"

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kBig = {nullptr, DB_KIND_VALUE, DB_COL_BIGINT, 8, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};
const DbCursorParam kP1[] = {kInt};
const DbCursorParam kServiceName[] = {kInt, kText};
const DbCursorParam kCloseParams[] = {kBig, kInt, kInt, kInt};
const DbCursor kById = {"FS_FILE_ID", &kReadShape, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursor kAll = {"FS_FILE_VTS_NUK", &kReadShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kByName = {"FS_FILE_SERVICE_PATH_UK", &kReadShape, nullptr, nullptr, 0, 2, kServiceName, {}};
const DbCursor kOfService = {"FS_FILE_SERVICE_KEY", &kReadShape, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursorParam kMoveParams[] = {kInt, kInt, kInt};
const DbCursor kMove = {"FS_FILE_MOVE", &FS_FILE, nullptr, nullptr, 0, 3, kMoveParams, {}};
const DbCursor kDeleteById = {"FS_FILE_DELETE", &FS_FILE, nullptr, nullptr, 0, 1, kP1, {}};
const DbCursor kClose = {"FS_FILE_CLOSE", &kReadShape, nullptr, nullptr, 0, 4, kCloseParams, {}};

}  // namespace

const DbTable FS_FILE = {"FS_FILE", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(FileRow), &kFileCols[0], nullptr,
                         nullptr, nullptr, 0, nullptr, uint32_t(sizeof kFileCols / sizeof kFileCols[0]), kFileCols,
                         0, nullptr, uint32_t(sizeof kFileIndexes / sizeof kFileIndexes[0]), kFileIndexes, 0,
                         nullptr, {}};

// ---- the file table ----

struct FsDbFileEntry {
  int32_t Id = 0, Service = 0;
  int64_t Size = 0;
  uint32_t Flags = 0;  // bit 0: its evidence line was written
  int32_t RunLock = 0;
  // Updates of the row by the module's own closes whose change has not come back yet: the close
  // has already dealt with the row it wrote, so that many update changes are not read again.
  int32_t OwnUpdates = 0;
  KerMess* Parked = nullptr;  // FILE_DELETE_IND sent when the last holder goes
  std::string FullName;
};

struct FsDbFiles {
  std::unordered_map<int32_t, FsDbFileEntry> Entries;
  KerMessTimer* Watchdog = nullptr;
  int64_t NextCheckMs = INT64_MAX;  // monotonic ms of the next expiry check
  KER_T_TIME_STAMP LastUnique = 0;
  int64_t UniqueCount = 0;
};

namespace {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Row {
  int32_t Id = 0, Service = 0, Type = 0, Location = -1, Eternal = 0, RefEternal = 0;
  int64_t Size = 0, LeftMs = INT64_MAX, CreateTime = 0;
  std::string FullName;
};
Row Copy(const FileRow& r) {
  return Row{r.Id, r.Service, r.Type, r.Location, r.Eternal, r.RefEternal, r.Size, r.LeftMs, r.CreateTime,
             r.FullName ? r.FullName : ""};
}
bool ReadById(DbItf* itf, int32_t id, Row* out) {
  auto* r = static_cast<FileRow*>(ApiDbItfGetSql(itf, FS_FILE_READ "where Id=$1", &kById, 1, id));
  if (r) *out = Copy(*r);
  return r != nullptr;
}

bool Expired(int64_t leftMs) {
  return leftMs < kSecondMs;
}
// The timer's delay for a file not expired: whole seconds, at most an hour.
int64_t DelayMs(int64_t leftMs) {
  return leftMs >= kHourMs ? kHourMs : (leftMs / 1000) * 1000;
}

void Arm(FsDbFiles* f, int64_t delayMs) {
  if (!f->Watchdog) return;
  KerMessTimerStop(f->Watchdog);
  KerMessTimerStartPeriod(f->Watchdog, uint32_t(delayMs));
  f->NextCheckMs = NowMs() + delayMs;
}

// A name that could break an evidence line or leave the storage is refused.
bool NameAllowed(const std::string& name) {
  if (name.find_first_of("\";\r\n") != std::string::npos) return false;
  return FsPathCheck(name) == FS_E_RESULT_OK;
}

void TraceRunLock(const FsDbFileEntry& e) {
  if (!KerTraceIsOn(kTraceFile)) return;
  struct {
    int32_t Event, FileId, RunLock;
  } rec{FS_E_STORAGE_STATE_EVENT_STATE_CHANGED, e.Id, e.RunLock};
  KerTraceWriteData(kTraceFile, &rec, sizeof rec);
}

// FILE_DELETE_IND messages of one request, per service, sent when full and at the end.
struct Deletes {
  FsDbContext* Ctx;
  std::map<int32_t, KerMess*> Open;
  explicit Deletes(FsDbContext* ctx) : Ctx(ctx) {}
  ~Deletes() { Flush(); }
  void Send(KerMess* m) { FsDbSend(Ctx, m); }
  void Add(int32_t service, const std::string& path) {
    KerMess*& m = Open[service];
    if (!m) m = FsMessLogStorage(KER_MESS_ENUM_FS_FILE_DELETE_IND, service, kDeleteRoom);
    KerMessAddStr(&m, FS_IE_PATH, path.c_str());
    if (m->Len > kDeleteSendAbove) {
      Send(m);
      m = nullptr;
    }
  }
  void Flush() {
    for (auto& [service, m] : Open)
      if (m) Send(m);
    Open.clear();
  }
};

enum : uint32_t { kTestRefEternal = 1, kTestValidity = 2 };

FsDbFileEntry& EntryOf(FsDbFiles* f, const Row& row) {
  auto [it, added] = f->Entries.try_emplace(row.Id);
  if (added) {
    it->second.Id = row.Id;
    it->second.Service = row.Service;
    it->second.Size = row.Size;
    it->second.FullName = row.FullName;
  }
  return it->second;
}

// The deletion rule: the file's path goes to its service's FILE_DELETE_IND (unless held, kept by
// its flags or by its service) and its row is deleted. A row whose insert notice has not come yet
// is known from here on, so that its file goes with it.
void Delete(DbItf* itf, FsDbContext* ctx, const Row& row, uint32_t tests, Deletes* out) {
  FsDbFiles* f = ctx->Files;
  FsDbFileEntry& e = EntryOf(f, row);
  if (e.RunLock > 0) return;
  if (!(e.Flags & 1)) {
    if (row.Eternal) return;
    if ((tests & kTestRefEternal) && row.RefEternal && ApiDbItfExistsKey(itf, &FS_FILE, uint64_t(row.Id))) return;
    if ((tests & kTestValidity) && !Expired(row.LeftMs)) return;
  }
  bool keep = e.Service >= 0 && e.Service < kFsDbServices && ctx->Services[e.Service].KeepDeletedFiles;
  if (!keep) {
    if (NameAllowed(e.FullName))
      out->Add(e.Service, e.FullName);
    else
      KerLogText(0, "FS file %d: name refused, not deleted on disk\n", e.Id);
  }
  if (e.Parked) KerMessRelease(e.Parked);
  f->Entries.erase(row.Id);
  ApiDbItfCommand(itf, "delete from FS_FILE where Id=$1", &kDeleteById, 1, row.Id);
}

void Attach(FsDbFileEntry& e) {
  ++e.RunLock;
  TraceRunLock(e);
}

// One holder less; with followUp an unheld file is checked against its row (gone: the entry goes;
// expired: the file goes), read now unless known (just read back by the caller).
void Release(DbItf* itf, FsDbContext* ctx, int32_t id, bool followUp, Deletes* out, const Row* known = nullptr) {
  FsDbFiles* f = ctx->Files;
  auto it = f->Entries.find(id);
  if (it == f->Entries.end()) return;
  FsDbFileEntry& e = it->second;
  if (e.RunLock > 0) {
    --e.RunLock;
    TraceRunLock(e);
  }
  if (e.RunLock > 0) return;
  if (e.Parked) {
    // Its row went while it was held: the deletion waited for this.
    out->Send(e.Parked);
    e.Parked = nullptr;
    f->Entries.erase(it);
    return;
  }
  if (!followUp) return;
  Row row;
  if (known)
    row = *known;
  else if (!ReadById(itf, id, &row)) {
    // The row went and its change has not arrived yet: the file goes now, as the change would
    // find no entry any more.
    bool keep = e.Service >= 0 && e.Service < kFsDbServices && ctx->Services[e.Service].KeepDeletedFiles;
    if (!keep && NameAllowed(e.FullName)) out->Add(e.Service, e.FullName);
    f->Entries.erase(it);
    return;
  }
  Delete(itf, ctx, row, kTestRefEternal | kTestValidity, out);
}

// The sweep: every expired file goes; the first one that is not arms the timer.
void Sweep(DbItf* itf, FsDbContext* ctx, bool deleteExpired) {
  FsDbFiles* f = ctx->Files;
  f->NextCheckMs = INT64_MAX;
  std::vector<Row> rows =
      FsDbRows(ApiDbItfIteratorSql(itf, 0, FS_FILE_READ "order by ValidTime nulls last, Id", &kAll, 0), Copy);
  if (!deleteExpired)
    for (const Row& row : rows) EntryOf(f, row);
  Deletes out(ctx);
  for (const Row& row : rows) {
    if (!Expired(row.LeftMs)) {
      if (row.LeftMs != INT64_MAX) Arm(f, DelayMs(row.LeftMs));
      break;
    }
    if (!deleteExpired) {
      // Files already expired at the load go at the first tick (1 s), also when no later file
      // would arm the timer.
      Arm(f, kSecondMs);
      break;
    }
    {
      Delete(itf, ctx, row, kTestRefEternal, &out);
      out.Flush();  // at once, file by file
    }
  }
}

KER_T_TIME_STAMP UniqueTime(FsDbFiles* f) {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  if (now <= f->LastUnique) {
    now = f->LastUnique + ++f->UniqueCount;
  } else {
    f->UniqueCount = 0;
  }
  f->LastUnique = now;
  return now;
}

}  // namespace

// The name template: %% % , %S /, %D date, %L date and time, %T the unique time, others nothing.
std::string FsDbExpandName(const std::string& name, int64_t unique) {
  std::string in = name.substr(0, 1023), out;
  KER_S_TIME t{};
  time_t seconds = time_t(unique / 10000000 - 11644473600LL);
  struct tm local{};
  localtime_r(&seconds, &local);
  KerTimeFromTm(unique, &local, &t);
  char buf[64];
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    char d = char(toupper(static_cast<unsigned char>(in[i + 1])));
    if (d != '%' && !isalpha(static_cast<unsigned char>(d))) {
      out += in[i];
      continue;
    }
    ++i;
    switch (d) {
      case '%':
        out += '%';
        break;
      case 'S':
        out += '/';
        break;
      case 'D':
        snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.Year, t.Month, t.Day);
        out += buf;
        break;
      case 'L':
        snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d-%02d-%02d-%06u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                 t.Second, unsigned(t.Microsecond));
        out += buf;
        break;
      case 'T':
        snprintf(buf, sizeof buf, "%lld", static_cast<long long>(unique));
        out += buf;
        break;
      default:
        break;  // %N and unknown directives leave nothing
    }
  }
  return out;
}

FsDbFiles* FsDbFilesCreate() {
  auto* f = new FsDbFiles();
  KerMessTimerSpec spec{};
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = KerGetCurrentHandle();
  spec.Message = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_WATCHDOG_IND, 0);
  f->Watchdog = KerMessTimerCreate(&spec);
  return f;
}

void FsDbFilesDestroy(FsDbFiles* f) {
  if (!f) return;
  KerMessTimerDestroy(f->Watchdog);
  for (auto& [id, e] : f->Entries)
    if (e.Parked) KerMessRelease(e.Parked);
  delete f;
}

void FsDbFilesMapReady(DbItf* itf, FsDbContext* ctx, int32_t service) {
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, FS_FILE_READ "where Service=$1 order by ValidTime nulls last, Id",
                                          &kOfService, 1, service);
  std::vector<Row> rows = FsDbRows(it, Copy);
  Deletes out(ctx);
  for (const Row& row : rows) {
    if (!Expired(row.LeftMs)) break;
    Delete(itf, ctx, row, kTestRefEternal, &out);
  }
}

void FsDbFilesLoad(DbItf* itf, FsDbContext* ctx) {
  ApiDbItfSubscribe(itf, &FS_FILE, DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE,
                    KER_MESS_ENUM_FS_SUBSCRIBE_FILE_IND, nullptr);
  Sweep(itf, ctx, false);
}

namespace {

void Changed(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  FsDbFiles* f = ctx->Files;
  auto* event = static_cast<uint32_t*>(StrmMessFindSized(m, DBITF_IE_EVENT, 4));
  uint32_t events = event ? *event : 0;
  Deletes out(ctx);
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    if (uint32_t(KerIeHeader(ie)->Len) < kDbEventKeyHead) continue;
    int32_t id = static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey;
    if (events & DBITF_T_EVENT_DELETE) {
      auto it = f->Entries.find(id);
      if (it == f->Entries.end()) continue;
      FsDbFileEntry& e = it->second;
      bool keep = e.Service >= 0 && e.Service < kFsDbServices && ctx->Services[e.Service].KeepDeletedFiles;
      if (e.RunLock == 0) {
        if (!keep && NameAllowed(e.FullName)) out.Add(e.Service, e.FullName);
        if (e.Parked) KerMessRelease(e.Parked);
        f->Entries.erase(it);
      } else if (!keep && NameAllowed(e.FullName)) {
        // Held: the deletion waits for the last holder.
        if (e.Parked) KerMessRelease(e.Parked);
        e.Parked = FsMessLogStorage(KER_MESS_ENUM_FS_FILE_DELETE_IND, e.Service, 64 + uint32_t(e.FullName.size()));
        KerMessAddStr(&e.Parked, FS_IE_PATH, e.FullName.c_str());
      }
      continue;
    }
    if (events == DBITF_T_EVENT_UPDATE) {
      auto own = f->Entries.find(id);
      if (own != f->Entries.end() && own->second.OwnUpdates > 0) {
        --own->second.OwnUpdates;
        continue;
      }
    }
    Row row;
    if (!ReadById(itf, id, &row)) continue;
    if (events & DBITF_T_EVENT_INSERT) EntryOf(f, row);
    if (Expired(row.LeftMs)) {
      Delete(itf, ctx, row, kTestRefEternal, &out);
    } else if (row.LeftMs != INT64_MAX &&
               (f->NextCheckMs == INT64_MAX || NowMs() + row.LeftMs < f->NextCheckMs + kSecondMs)) {
      Arm(f, DelayMs(row.LeftMs));
    }
  }
}

// ---- maintenance rows ----

// FILE_MAINTENANCE_IND messages of one request: {Service, Stats} first, then the rows; a full one
// goes at once.
struct Maintenance {
  FsDbContext* Ctx;
  FS_S_LOG_STORAGE_MAINTENANCE_INFO Info;
  KerMess* Open = nullptr;
  Maintenance(FsDbContext* ctx, int32_t service, int32_t stats) : Ctx(ctx), Info{service, stats} {}
  ~Maintenance() { Flush(); }
  void Add(const FS_S_FILE_MAINTENANCE_INFO& rec, const std::string& row) {
    if (!Open) {
      Open = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_MAINTENANCE_IND, kMaintenanceRoom);
      KerMessAddIe(&Open, &Info, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof Info);
    }
    std::vector<uint8_t> field(sizeof rec + row.size());
    memcpy(field.data(), &rec, sizeof rec);
    memcpy(field.data() + sizeof rec, row.data(), row.size());
    KerMessAddIe(&Open, field.data(), FS_IE_FILE_MAINTENANCE_INFO, uint32_t(field.size()));
    if (Open->Len > kMaintenanceSendAbove) Flush();
  }
  void Flush() {
    if (!Open) return;
    FsDbSend(Ctx, Open);
    Open = nullptr;
  }
};

}  // namespace

std::string FsDbEvidenceLine(int32_t id, int32_t service, int64_t size, int64_t createTime, const std::string& name,
                             int32_t* nameOffset, int32_t* nameSize) {
  KER_S_TIME t{};
  KerTimeFromFiletime(createTime, &t);
  char head[160];
  snprintf(head, sizeof head, "%d;%d;%d;%d;%d;%lld;%d/%d/%d_%02d:%02d:%02d_%d;\"", 1, id, service, 0, 0,
           static_cast<long long>(size), t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, int(t.Microsecond));
  std::string line = head;
  *nameOffset = int32_t(line.size());
  *nameSize = int32_t(name.size());
  line += name + "\";";
  if (service >= 0 && service < kFsDbServices && g_formatters[service] && line.size() + 2 < kLineMax) {
    char text[kLineMax];
    int32_t n = g_formatters[service](id, text, uint32_t(kLineMax - 2 - line.size()));
    if (n > 0) line.append(text, size_t(std::min<int32_t>(n, int32_t(kLineMax - 2 - line.size()))));
  }
  line += "\r\n";
  return line;
}

void FsDbSetRowFormatter(int32_t service, FsDbRowFormatter formatter) {
  if (service >= 0 && service < kFsDbServices) g_formatters[service] = formatter;
}

namespace {

// The maintenance row of a file: with LOG its evidence line, with SHIFT alone its name. False
// (nothing added) for a file without a name, or with one that would leave the storage or break a
// line (logged).
bool AddRow(Maintenance* out, int32_t stats, const Row& f) {
  if (f.FullName.empty()) return false;
  if (!NameAllowed(f.FullName)) {
    KerLogText(0, "FS file %d: name refused, no maintenance row\n", f.Id);
    return false;
  }
  FS_S_FILE_MAINTENANCE_INFO rec{};
  rec.FileId = f.Id;
  rec.PhyStorageKey = FS_S_PHY_STORAGE_KEY{f.Type, f.Location};
  rec.Stats = stats;
  std::string row;
  if (stats & FS_B_FILE_STATS_LOG) {
    row = FsDbEvidenceLine(f.Id, f.Service, f.Size, f.CreateTime, f.FullName, &rec.FileNameOffset, &rec.FileNameSize);
  } else {
    row = f.FullName.substr(0, 1023);
    rec.FileNameSize = int32_t(row.size());
  }
  out->Add(rec, row);
  return true;
}

// FILE_MAINTENANCE_REQ: rows for the service's files on the given maps; files without location go.
void MaintenanceReq(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  auto* info = static_cast<FS_S_LOG_STORAGE_MAINTENANCE_INFO*>(
      StrmMessFindSized(m, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof(FS_S_LOG_STORAGE_MAINTENANCE_INFO)));
  void* keysIe = KerMessFindIe(m, FS_IE_PHY_STORAGE_KEY);
  if (!info || !keysIe || uint32_t(KerIeHeader(keysIe)->Len) < sizeof(FS_S_PHY_STORAGE_KEY)) return;
  std::vector<FS_S_PHY_STORAGE_KEY> keys(uint32_t(KerIeHeader(keysIe)->Len) / sizeof(FS_S_PHY_STORAGE_KEY));
  memcpy(keys.data(), keysIe, keys.size() * sizeof keys[0]);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, FS_FILE_READ "where Service=$1 order by Id", &kOfService, 1,
                                          info->Service);
  std::vector<Row> rows = FsDbRows(it, Copy);
  Deletes deletes(ctx);
  Maintenance out(ctx, info->Service, info->Stats);
  for (const Row& f : rows) {
    if (f.Location == -1) {
      Delete(itf, ctx, f, 0, &deletes);
      continue;
    }
    bool onMap = false;
    for (const FS_S_PHY_STORAGE_KEY& k : keys) onMap = onMap || (k.Type == f.Type && k.Location == f.Location);
    if (!onMap || f.Service < 0 || f.Service >= kFsDbServices) continue;
    if (!AddRow(&out, info->Stats & (FS_B_FILE_STATS_LOG | FS_B_FILE_STATS_SHIFT), f)) continue;
    auto e = ctx->Files->Entries.find(f.Id);
    if (e != ctx->Files->Entries.end()) Attach(e->second);  // held until the response
  }
}

// FILE_EXCLUSIVE_DELETE_IND rows of one service.
struct ExclusiveDeletes {
  FsDbContext* Ctx;
  int32_t Service;
  KerMess* Open = nullptr;
  ExclusiveDeletes(FsDbContext* ctx, int32_t service) : Ctx(ctx), Service(service) {}
  ~ExclusiveDeletes() { Flush(); }
  static KerMess* New(int32_t service) {
    return FsMessLogStorage(KER_MESS_ENUM_FS_FILE_EXCLUSIVE_DELETE_IND, service, kDeleteRoom);
  }
  static void AddTo(KerMess** m, const void* row, uint32_t len) {
    KerMessAddIe(m, row, FS_IE_FILE_MAINTENANCE_INFO, len);
  }
  void Add(const void* row, uint32_t len) {
    if (!Open) Open = New(Service);
    AddTo(&Open, row, len);
    if (Open->Len > kDeleteSendAbove) Flush();
  }
  void Flush() {
    if (!Open) return;
    FsDbSend(Ctx, Open);
    Open = nullptr;
  }
};

// FILE_MAINTENANCE_RESP: every row's outcome.
void MaintenanceResp(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  auto* info = static_cast<FS_S_LOG_STORAGE_MAINTENANCE_INFO*>(
      StrmMessFindSized(m, FS_IE_LOG_STORAGE_MAINTENANCE_INFO, sizeof(FS_S_LOG_STORAGE_MAINTENANCE_INFO)));
  int32_t service = info ? info->Service : -1;
  FsDbFiles* f = ctx->Files;
  Deletes deletes(ctx);
  ExclusiveDeletes exclusive(ctx, service);
  for (void* ie = KerMessFindIe(m, FS_IE_FILE_MAINTENANCE_INFO); ie;
       ie = KerMessFindNextIe(m, ie, FS_IE_FILE_MAINTENANCE_INFO)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    if (len < sizeof(FS_S_FILE_MAINTENANCE_INFO)) continue;
    FS_S_FILE_MAINTENANCE_INFO r;
    memcpy(&r, ie, sizeof r);
    Row row;
    bool present = ReadById(itf, r.FileId, &row);
    if (!present) {
      Release(itf, ctx, r.FileId, false, &deletes);
      auto e = f->Entries.find(r.FileId);
      if (e != f->Entries.end() && e->second.RunLock == 0) f->Entries.erase(e);
      continue;
    }
    // A row whose insert notice is still on its way is known from the row read now: the file
    // moves or goes with it.
    FsDbFileEntry& entry = EntryOf(f, row);
    bool released = true;
    if (entry.RunLock > 0) {
      --entry.RunLock;
      TraceRunLock(entry);
      released = entry.RunLock == 0;
    }
    if (released && entry.Parked) {
      deletes.Send(entry.Parked);
      entry.Parked = nullptr;
    }
    bool evidence = false;
    if (r.Stats & FS_B_FILE_STATS_DELETE) {
      if (r.Stats & FS_B_FILE_STATS_LOG) entry.Flags |= 1;
      evidence = entry.Flags & 1;
      if (r.Stats & FS_B_FILE_STATS_SHIFT) {
        ApiDbItfCommand(itf, "update FS_FILE set Type=$2,Location=$3 where Id=$1", &kMove, 3, r.FileId,
                        r.PhyStorageKey.Type, r.PhyStorageKey.Location);
        bool keep = entry.Service >= 0 && entry.Service < kFsDbServices &&
                    ctx->Services[entry.Service].KeepDeletedFiles;
        if ((keep || !evidence) && (released || !entry.Parked)) {
          std::vector<uint8_t> copy(static_cast<uint8_t*>(ie), static_cast<uint8_t*>(ie) + len);
          FS_S_FILE_MAINTENANCE_INFO cleared = r;
          cleared.Stats = 0;
          memcpy(copy.data(), &cleared, sizeof cleared);
          if (released) {
            exclusive.Add(copy.data(), len);
          } else {
            // Held by a stream: the other copies go when it lets go.
            entry.Parked = ExclusiveDeletes::New(entry.Service);
            ExclusiveDeletes::AddTo(&entry.Parked, copy.data(), len);
          }
        }
      }
    }
    if (released) {
      if (ReadById(itf, r.FileId, &row)) Delete(itf, ctx, row, evidence ? 0 : kTestRefEternal | kTestValidity, &deletes);
    }
  }
}

void OpenReq(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  auto* d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(
      StrmMessFindSized(m, FS_IE_DB_CREATE_FILE_DESC, sizeof(FS_S_DB_CREATE_FILE_DESC)));
  if (!d || m->SrcHandle <= 0) return;
  FS_S_FILE_DESC& desc = d->FileDesc;
  Row row;
  bool found = desc.Id != -1 && ReadById(itf, desc.Id, &row);
  if (!found) {
    std::string name(desc.Name, strnlen(desc.Name, sizeof desc.Name));
    if (desc.Flags & FS_B_FILE_DESC_FLAGS_FORMAT_PATH) {
      name = FsDbExpandName(name, UniqueTime(ctx->Files));
      desc.Flags &= ~uint32_t(FS_B_FILE_DESC_FLAGS_FORMAT_PATH);
      KerStrCopy(desc.Name, name.c_str(), sizeof desc.Name);
    }
    auto* r = static_cast<FileRow*>(
        ApiDbItfGetSql(itf, FS_FILE_READ "where Service=$1 and FullName=$2", &kByName, 2, desc.Service, name.c_str()));
    if (r) {
      row = Copy(*r);
      found = true;
      desc.Id = row.Id;
    }
  }
  if (!found) {
    // Rows are made by their owners before the open: a creating open without one has no room.
    d->Result = (desc.Flags & FS_B_FILE_DESC_FLAGS_CREATE) ? FS_E_RESULT_STORAGE_FULL : FS_E_RESULT_PATH_NOT_FOUND;
  } else if (!NameAllowed(row.FullName)) {
    KerLogText(0, "FS file %d: name refused\n", row.Id);
    d->Result = FS_E_RESULT_INVALID_PATH;
  } else {
    KerStrCopy(desc.Name, row.FullName.c_str(), sizeof desc.Name);
    desc.Service = row.Service;
    if (d->SpaceOverhead > 0) {
      d->Result = FS_E_RESULT_STORAGE_FULL;
    } else {
      d->Result = FS_E_RESULT_OK;
      Attach(EntryOf(ctx->Files, row));
    }
  }
  KerMess* conf = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_OPEN_CONF, sizeof *d + 128);
  if (void* ref = KerMessFindIe(m, IE_REFERENCE)) KerMessAddIeCopy(&conf, ref);
  if (void* h = KerMessFindIe(m, IE_THREAD_HANDLE)) KerMessAddIeCopy(&conf, h);
  KerMessAddIe(&conf, d, FS_IE_DB_CREATE_FILE_DESC, sizeof *d);
  conf->TraceId = m->TraceId;
  KerMessSend(conf, m->SrcHandle);
}

void CloseReq(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  auto* c = static_cast<FS_S_FILE_DB_CONFIG*>(StrmMessFindSized(m, FS_IE_FILE_DB_CONFIG, sizeof(FS_S_FILE_DB_CONFIG)));
  if (!c) return;
  Deletes out(ctx);
  Row row;
  if (c->Stats & FS_B_FILE_STATS_DELETE) {
    if (!ReadById(itf, c->FileId, &row)) {
      Release(itf, ctx, c->FileId, true, &out);
      return;
    }
    Release(itf, ctx, c->FileId, false, &out);
    Delete(itf, ctx, row, 0, &out);
    return;
  }
  auto* written = static_cast<FileRow*>(ApiDbItfGetSql(itf, FS_FILE_CLOSE, &kClose, 4, c->Size, c->PhyStorageKey.Type,
                                                       c->PhyStorageKey.Location, c->FileId));
  if (!written) {
    Release(itf, ctx, c->FileId, true, &out);
    return;
  }
  row = Copy(*written);
  auto it = ctx->Files->Entries.find(c->FileId);
  if (it != ctx->Files->Entries.end()) {
    it->second.Size = c->Size;
    ++it->second.OwnUpdates;
  }
  int32_t wanted = c->Stats & (FS_B_FILE_STATS_LOG | FS_B_FILE_STATS_SHIFT);
  if (wanted && row.Service >= 0 && row.Service < kFsDbServices) {
    Maintenance maintenance(ctx, row.Service, wanted);
    if (AddRow(&maintenance, wanted, row)) return;  // held until the maintenance response
  }
  Release(itf, ctx, c->FileId, true, &out, &row);
}

int32_t FileIdOf(KerMess* m) {
  auto* id = static_cast<int32_t*>(StrmMessFindSized(m, FS_IE_DB_FILE_ID, 4));
  return id ? *id : -1;
}

}  // namespace

bool FsDbFilesHandle(DbItf* itf, FsDbContext* ctx, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_FS_SUBSCRIBE_FILE_IND:
      Changed(itf, ctx, m);
      return true;
    case KER_MESS_ENUM_FS_SUBSCRIBE_FILE_NOT_REF_IND:
      for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
        Row row;
        if (uint32_t(KerIeHeader(ie)->Len) < kDbEventKeyHead ||
            !ReadById(itf, static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey, &row))
          continue;
        Deletes out(ctx);
        Delete(itf, ctx, row, kTestRefEternal | kTestValidity, &out);
      }
      return true;
    case KER_MESS_ENUM_FS_SUBSCRIBE_WATCHDOG_IND:
      Sweep(itf, ctx, true);
      return true;
    case KER_MESS_ENUM_FS_FILE_OPEN_REQ:
      OpenReq(itf, ctx, m);
      return true;
    case KER_MESS_ENUM_FS_FILE_CLOSE_REQ:
      CloseReq(itf, ctx, m);
      return true;
    case KER_MESS_ENUM_FS_FILE_MAINTENANCE_REQ:
      MaintenanceReq(itf, ctx, m);
      return true;
    case KER_MESS_ENUM_FS_FILE_MAINTENANCE_RESP:
      MaintenanceResp(itf, ctx, m);
      return true;
    case KER_MESS_ENUM_FS_FILE_ATTACH_REQ: {
      auto it = ctx->Files->Entries.find(FileIdOf(m));
      if (it != ctx->Files->Entries.end()) Attach(it->second);
      return true;
    }
    case KER_MESS_ENUM_FS_FILE_DETACH_REQ: {
      Deletes out(ctx);
      Release(itf, ctx, FileIdOf(m), true, &out);
      return true;
    }
    default:
      return false;
  }
}

// ---- creating a file's row ----

namespace {

// One unique time for the rows made by FsDbFileCreate: its callers run on several workers.
std::atomic<int64_t> g_createUnique{0};

int64_t CreateUnique() {
  KER_T_TIME_STAMP now;
  KerClockNow(&now);
  int64_t last = g_createUnique.load();
  int64_t next;
  do {
    next = std::max<int64_t>(now, last + 1);
  } while (!g_createUnique.compare_exchange_weak(last, next));
  return next;
}

struct IdRec {
  int32_t Id;
};
const DbColumn kIdCol = {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
const DbTable kIdShape = {"FS_FILE_NEW_ID", DB_TABLE_F_SHAPE, 0, 0, sizeof(IdRec), nullptr, nullptr, nullptr,
                          nullptr, 0, nullptr, 1, &kIdCol, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbCursorParam kCreateParams[] = {kInt, kText, kInt, kInt};
const DbCursor kCreate = {"FS_FILE_CREATE", &kIdShape, nullptr, nullptr, 0, 4, kCreateParams, {}};

// A name whose expansion is taken already gets a new unique time, as long as it holds a time
// marker; the attempts are bounded for names without one.
constexpr int kCreateAttempts = 4;

}  // namespace

int32_t FsDbFileCreate(DbItf* itf, FS_S_DB_CREATE_FILE_DESC* d) {
  FS_S_FILE_DESC& desc = d->FileDesc;
  if (ApiDbItfTableExists(itf, &FS_FILE) != DBITF_E_RESULT_OK)
    return d->Result = FS_E_RESULT_STORAGE_NOT_FOUND;
  if (desc.Service < 0 || desc.Service >= kFsDbServices) return d->Result = FS_E_RESULT_STORAGE_NOT_FOUND;
  const std::string tmpl(desc.Name, strnlen(desc.Name, sizeof desc.Name));
  const bool format = (desc.Flags & FS_B_FILE_DESC_FLAGS_FORMAT_PATH) != 0;
  // No time alive (0 or below) keeps the file until its row is deleted: a file valid for no time
  // would go at the next change of its row, before its owner could refer to it. Otherwise it is
  // valid for that many seconds (with REFERENCE_ETERNAL, and longer while it is referenced).
  const int32_t alive = desc.TimeAlive;
  const int32_t refEternal = (desc.Flags & FS_B_FILE_DESC_FLAGS_REFERENCE_ETERNAL) ? 1 : 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = format ? FsDbExpandName(tmpl, CreateUnique()) : tmpl;
    if (name.empty() || !NameAllowed(name)) {
      KerLogText(0, "FS file of service %d: name refused\n", desc.Service);
      return d->Result = FS_E_RESULT_INVALID_PATH;
    }
    auto* r = static_cast<IdRec*>(ApiDbItfGetSql(
        itf,
        "with r as (insert into FS_FILE (Service,FullName,CreateTime,ValidTime,Flags_Ref_Eternal) values "
        "($1,$2,localtimestamp,case when $3<=0 then null else localtimestamp+make_interval(secs=>$3) end,"
        "$4<>0) on conflict do nothing returning Id) select Id from r",
        &kCreate, 4, desc.Service, name.c_str(), alive, refEternal));
    if (r) {
      desc.Id = r->Id;
      desc.Flags &= ~uint32_t(FS_B_FILE_DESC_FLAGS_FORMAT_PATH);
      KerStrCopy(desc.Name, name.c_str(), sizeof desc.Name);
      return d->Result = FS_E_RESULT_OK;
    }
    if (!format) break;
  }
  return d->Result = FS_E_RESULT_ALREADY_EXISTS;
}
