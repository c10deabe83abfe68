// The backup schedule module: planning in local time, alarms and orders to the backup service, and
// the claim of a running job (ProcessingNodeId).
#include "zrlib/db/db/DbBackup.h"

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbSubscribe.h"

namespace {

constexpr int64_t kDay = int64_t(KER_TIME_UNITS_PER_DAY);
constexpr int64_t kSetAfter = 94670208000000000LL;  // 1901-01-01: a time stamp counts as set after it
// 512 and 1024 are the update events that BackupTrigGen ties to columns. NEXTBACKUP is in neither
// group, so the module's own write of a new plan does not come back to it as a change.
constexpr uint32_t kEvents = DBITF_T_EVENT_INSERT | DBITF_T_EVENT_DELETE | 512 | 1024;

using Rec = DB_BACKUP_S;
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// The column table stores the addresses of these defaults, so they need static storage. For the
// prefix that is the address of the pointer, not of the text.
const int32_t kTrue = 1, kOne = 1, kTen = 10, kTwelve = 12, kZero = 0;
const char* const kBackupPrefix = "Backup";
const DbColumn kCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Rec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_BOOLEAN, "ENABLED", offsetof(Rec, Enabled), 4, DB_KIND_DEFAULT, &kTrue),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Rec, NodeId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "PROCESSINGNODEID", offsetof(Rec, ProcessingNodeId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "DAYS", offsetof(Rec, Days), 4, DB_KIND_DEFAULT, &kOne),
    Col(DB_COL_INTEGER, "KEEPCOUNT", offsetof(Rec, KeepCount), 4, DB_KIND_DEFAULT, &kTen),
    Col(DB_COL_INTEGER, "TIMEHOUR", offsetof(Rec, TimeHour), 4, DB_KIND_DEFAULT, &kTwelve),
    Col(DB_COL_INTEGER, "TIMEMIN", offsetof(Rec, TimeMin), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_VARCHAR, "DIR", offsetof(Rec, Dir), 1024),
    Col(DB_COL_VARCHAR, "PREFIX", offsetof(Rec, Prefix), 255, DB_KIND_DEFAULT, &kBackupPrefix),
    Col(DB_COL_TIMESTAMP, "LASTBACKUP", offsetof(Rec, LastBackup), 8),  // NULL reads as 0: not set
    Col(DB_COL_TIMESTAMP, "NEXTBACKUP", offsetof(Rec, NextBackup), 8),
    Col(DB_COL_VARCHAR, "LASTERROR", offsetof(Rec, LastError), 1024),
};

// A change of the planning columns is event 512; of what makes a job eligible, 1024.
void BackupTrigGen(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if (#update)");
  DbGenPrintf(gen, "\t#set_event_columns(%i,TimeHour,TimeMin,Days)", 512);
  DbGenPrintf(gen, "\t#set_event_columns(%i,Enabled,NodeId,ProcessingNodeId)", 1024);
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kAfter[] = {BackupTrigGen};

constexpr DbCursorParam Param(const char* name, int32_t type, uint32_t size = 4, int32_t kind = DB_KIND_VALUE) {
  return {name, kind, type, size, 0, 0};
}
const DbCursorParam kEnabled[] = {Param("ENABLED", DB_COL_BOOLEAN)};
const DbCursorParam kNext[] = {Param("NEXTBACKUP", DB_COL_TIMESTAMP, 8)};
// The order matters: an update passes a count and that many values. DbBackupCheck passes 1 and
// writes just PROCESSINGNODEID, DbBackupDone passes 4 and writes them all.
const DbCursorParam kUpd[] = {Param("PROCESSINGNODEID", DB_COL_INTEGER, 4, DB_KIND_REFERENCE),
                              Param("LASTBACKUP", DB_COL_TIMESTAMP, 8), Param("NEXTBACKUP", DB_COL_TIMESTAMP, 8),
                              Param("LASTERROR", DB_COL_VARCHAR, 1024)};

}  // namespace

const DbTable DB_BACKUP = {"DB_BACKUP", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(Rec), &kCols[0], nullptr, nullptr,
                           nullptr, 0, nullptr, uint32_t(sizeof kCols / sizeof kCols[0]), kCols, 0, nullptr, 0,
                           nullptr, 0, nullptr, {}, 1, kAfter};

namespace {

const DbCursor DB_BACKUP_ENABLED = {"DB_BACKUP_ENABLED", &DB_BACKUP, nullptr, nullptr, 0, 1, kEnabled, {}};
const DbCursor DB_BACKUP_NEXT = {"DB_BACKUP_NEXT", &DB_BACKUP, nullptr, nullptr, 0, 1, kNext, {}};
const DbCursor DB_BACKUP_UPD = {"DB_BACKUP_UPD", &DB_BACKUP, nullptr, nullptr, 0, 4, kUpd, {}};

// The module's context block (8 bytes).
struct BackupCtx {
  uint32_t Service;  // the backup service's handle; 0 until it registers
  uint32_t Running;  // a backup ordered by this node is in progress
};

BackupCtx* CtxOf(void* ctx) {
  return static_cast<BackupCtx*>(ctx);
}

int64_t NowUtc() {
  KER_T_TIME_STAMP now = 0;
  KerClockNow(&now);
  return int64_t(now);
}

// The UTC time of hour:minute on the local date of a UTC time stamp, shifted by days; false when the
// local-time conversion fails.
bool LocalDateAt(int64_t utc, int hour, int minute, int days, int64_t* out) {
  // Time stamps count 100 ns units from 1601; dividing by 10,000,000 gives seconds, and the
  // subtraction moves the origin to 1970 for localtime_r.
  time_t secs = time_t(utc / 10000000LL - KER_SECONDS_1601_TO_1970);
  struct tm local {};
  if (!localtime_r(&secs, &local)) return false;
  // Zeroed first, so the seconds stay 0 and the result falls on the full minute.
  KER_S_TIME t{};
  t.Year = uint16_t(local.tm_year + 1900);
  t.Month = uint16_t(local.tm_mon + 1);
  t.Day = uint16_t(local.tm_mday);
  t.Hour = uint16_t(hour);
  t.Minute = uint16_t(minute);
  KER_T_TIME_STAMP stamp = 0;
  if (!KerTimeLocalToFiletime(&t, &stamp)) return false;
  *out = int64_t(stamp) + int64_t(days) * kDay;
  return true;
}

// The planned minute itself counts as past: for 12:00 this is false at 11:59 and true from 12:00
// until local midnight.
bool LocalNowPast(int hour, int minute) {
  time_t secs = time(nullptr);
  struct tm local {};
  localtime_r(&secs, &local);
  return local.tm_hour > hour || (local.tm_hour == hour && local.tm_min >= minute);
}

// Takes the message over in both cases, sent or released, so a caller must not touch it
// afterwards.
void SendToService(BackupCtx* c, KerMess* m) {
  if (c->Service)
    KerMessSend(m, KER_T_HANDLE(c->Service));
  else
    KerMessRelease(m);
}

void AddJob(KerMess** m, int32_t job) {
  uint32_t id = uint32_t(job);
  KerMessAddIe(m, &id, DB_BACKUP_IE_ID, 4);
}

void DeleteAlarm(BackupCtx* c, int32_t job) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_DB_BACKUP, DB_BACKUP_DELETE_ALARM_REQ, 32);
  AddJob(&m, job);
  SendToService(c, m);
}

// Refuses null, empty text and both kinds of slash: "Backup" passes, "a/b" does not.
bool PrefixSafe(const char* prefix) {
  return prefix && *prefix && !strchr(prefix, '/') && !strchr(prefix, '\\');
}

// In both node columns -1 means none: the job must be unclaimed, and a job without a node of its
// own may run on whichever node checks it. The range tests come before LocalDateAt, which puts
// hour and minute into unsigned fields unchecked.
bool Eligible(DbItf* itf, const Rec& r) {
  int32_t node = ApiDbItfNodeId(itf);
  return r.Enabled && r.ProcessingNodeId == -1 && (r.NodeId == -1 || r.NodeId == node) && r.Days > 0 &&
         r.TimeHour >= 0 && r.TimeHour <= 23 && r.TimeMin >= 0 && r.TimeMin <= 59 && r.Dir && *r.Dir &&
         PrefixSafe(r.Prefix);
}

// Returns 1 when a backup was ordered.
int DbBackupCheck(DbItf* itf, BackupCtx* c, int32_t job, bool recompute) {
  auto* row = static_cast<Rec*>(ApiDbItfGetKey(itf, &DB_BACKUP, uint64_t(job)));
  // A job whose row is gone, for instance when its alarm fires late, is passed over.
  if (!row) return 0;
  const Rec r = *row;
  if (!Eligible(itf, r)) {
    // An alarm may still stand from the time when the job was eligible.
    DeleteAlarm(c, job);
    return 0;
  }
  int64_t now = NowUtc();
  // A plan further ahead than Days + 1 days cannot come from the current settings, as after the
  // clock was set back or Days was lowered. With Days = 1, a plan three days away is computed
  // anew.
  if (r.NextBackup > now + int64_t(r.Days + 1) * kDay) recompute = true;
  int64_t planned = r.NextBackup;
  // A stored plan that has merely passed is kept, so a backup missed during downtime is ordered at
  // once further down.
  if (r.NextBackup <= kSetAfter || recompute) {
    int64_t next = 0;
    bool found = false;
    // Counts from the last run: a backup on 1 March with Days = 7 and 12:00 gives 8 March, 12:00.
    if (r.LastBackup > kSetAfter) {
      if (!LocalDateAt(r.LastBackup, r.TimeHour, r.TimeMin, r.Days, &next)) return 0;
      // Taken just when it lies ahead and within reach; an overdue or far-off result falls through
      // to the next occurrence of the time of day.
      found = next > now && next <= now + int64_t(r.Days + 1) * kDay;
    }
    if (!found) {
      int64_t today = 0;
      if (!LocalDateAt(now, r.TimeHour, r.TimeMin, 0, &today)) return 0;
      // With 12:00 planned, a check at 11:59 picks today and one at 12:00 picks tomorrow.
      next = LocalNowPast(r.TimeHour, r.TimeMin) ? today + kDay : today;
    }
    if (next != r.NextBackup) ApiDbItfUpdate(itf, uint64_t(job), &DB_BACKUP_NEXT, 1, next);
    planned = next;
  }
  // Not due yet: the service gets an alarm for the planned time and answers with
  // DB_BACKUP_TIMER_IND, which leads back here.
  if (now < planned) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_DB_BACKUP, DB_BACKUP_SET_ALARM_REQ, 48);
    AddJob(&m, job);
    uint64_t at = uint64_t(planned);
    KerMessAddIe(&m, &at, DB_BACKUP_IE_TIME, 8);
    SendToService(c, m);
    return 0;
  }
  c->Running = 1;
  // Writes this node into PROCESSINGNODEID, which makes the job fail Eligible on later checks
  // until DbBackupDone sets it back to -1.
  ApiDbItfUpdate(itf, uint64_t(job), &DB_BACKUP_UPD, 1, ApiDbItfNodeId(itf));
  KerMess* m = KerMessNew(KER_MESS_GROUP_DB_BACKUP, DB_BACKUP_BACKUP_REQ, 128);
  AddJob(&m, job);
  KerMessAddStr(&m, DB_BACKUP_IE_DIR, r.Dir);
  KerMessAddStr(&m, DB_BACKUP_IE_PREFIX, r.Prefix);
  int32_t keep = r.KeepCount;
  KerMessAddIe(&m, &keep, DB_BACKUP_IE_KEEP, 4);
  SendToService(c, m);
  return 1;
}

// Each job in a transaction of its own; stops after the first job that was ordered.
void CheckEach(DbItf* itf, BackupCtx* c, const std::vector<int32_t>& jobs, bool recompute) {
  for (int32_t job : jobs) {
    ApiDbItfBegin(itf);
    int ordered = DbBackupCheck(itf, c, job, recompute);
    ApiDbItfEnd(itf, 2);
    // Running is set now and one backup runs at a time; the jobs left over are looked at by the
    // scan that follows its completion.
    if (ordered) return;
  }
}

void DbBackupScanAll(DbItf* itf, BackupCtx* c) {
  // The ids are collected first, so the iteration is over before CheckEach starts to update the
  // same table.
  std::vector<int32_t> jobs;
  DbItfIterator* it = ApiDbItfIterator(itf, &DB_BACKUP_ENABLED, 1, 1);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    jobs.push_back(static_cast<Rec*>(row)->Id);
  CheckEach(itf, c, jobs, false);
}

std::vector<int32_t> KeysOf(KerMess* m) {
  std::vector<int32_t> keys;
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    // An element too short to hold a key is skipped, as the copy below reads 4 bytes.
    if (uint32_t(KerIeHeader(ie)->Len) < 4) continue;
    int32_t key;
    memcpy(&key, ie, 4);
    keys.push_back(key);
  }
  return keys;
}

void DbBackupOnChange(DbItf* itf, BackupCtx* c, KerMess* m) {
  if (DbNotifyTable(itf, m) != &DB_BACKUP) return;
  uint32_t event = DbNotifyEvent(m);
  std::vector<int32_t> keys = KeysOf(m);
  // The rows are gone and cannot be checked, so one message carries all the keys whose alarms are
  // to be dropped.
  if (event == DBITF_T_EVENT_DELETE) {
    KerMess* del = KerMessNew(KER_MESS_GROUP_DB_BACKUP, DB_BACKUP_DELETE_ALARM_REQ, 32 + 16 * uint32_t(keys.size()));
    for (int32_t key : keys) AddJob(&del, key);
    SendToService(c, del);
    return;
  }
  // Event 512 means hour, minute or days changed, so the stored plan is outdated and is computed
  // anew. An insert or event 1024 keeps a plan that is still usable.
  CheckEach(itf, c, keys, event == 512);
}

void DbBackupDone(DbItf* itf, KerMess* m) {
  uint32_t job = 0;
  void* ie = KerMessFindIe(m, DB_BACKUP_IE_ID);
  if (!ie) return;
  memcpy(&job, ie, 4);
  auto* row = static_cast<Rec*>(ApiDbItfGetKey(itf, &DB_BACKUP, uint64_t(job)));
  // The result counts only while this node holds the claim; a row deleted or released meanwhile is
  // left alone.
  if (!row || row->ProcessingNodeId != ApiDbItfNodeId(itf)) return;
  int64_t now = NowUtc();
  int64_t next = 0;
  // If the local conversion fails, the plan falls back to Days times 24 hours from now, so the job
  // still gets a next time.
  if (!LocalDateAt(now, row->TimeHour, row->TimeMin, row->Days, &next)) next = now + int64_t(row->Days) * kDay;
  KerStrSlice error{};
  std::string text;
  // The slice carries its own length, so the copy ends at the first NUL or at len, whichever comes
  // first.
  if (KerMessFindStr(m, DB_BACKUP_IE_ERROR, &error)) text.assign(error.ptr, strnlen(error.ptr, error.len));
  // Releases the claim and stores the run time, the next plan and the error. Without an error text
  // the null clears the message of an earlier run.
  ApiDbItfUpdate(itf, uint64_t(job), &DB_BACKUP_UPD, 4, -1, now, next, text.empty() ? nullptr : text.c_str());
}

// The service must be a local object: a message that came over the message bus, or a proxy of an
// object of another node, may not take the role.
void ModInit(DbItf*, void* ctx) {
  *CtxOf(ctx) = BackupCtx{0, 0};
}

// The service registers with START_IND, which starts the first scan; after that, table changes,
// alarms and finished backups each lead to DbBackupCheck. The context is changed without a lock,
// so this relies on messages being handled one at a time.
void ModHandler(DbItf* itf, void* ctx) {
  BackupCtx* c = CtxOf(ctx);
  KerMess* m = ApiDbItfCurrentMess();
  switch (m->Id) {
    case DB_BACKUP_START_IND: {
      if (!ApiDbItfSenderIsLocal()) return;
      c->Service = uint32_t(m->SrcHandle);
      // A new service knows of no backup in progress: this node's claims of a crashed or lost run
      // are released, so their jobs become eligible again.
      c->Running = 0;
      ApiDbItfCommand(itf, "update DB_BACKUP set PROCESSINGNODEID=NULL where PROCESSINGNODEID=$1", &DB_BACKUP_UPD, 1,
                      ApiDbItfNodeId(itf));
      // Subscribing comes before the scan, so that a change made between the two is still
      // reported.
      ApiDbItfSubscribe(itf, &DB_BACKUP, kEvents, DB_BACKUP_SUBSCRIBE_IND, nullptr);
      DbBackupScanAll(itf, c);
      return;
    }
    case DB_BACKUP_SUBSCRIBE_IND:
      // Events count only from the DBItf thread itself. Those that arrive during a backup are
      // dropped; the enabled jobs are checked again when it ends.
      if (m->SrcHandle == DbItfThreadHandle(itf) && c->Service && !c->Running) DbBackupOnChange(itf, c, m);
      return;
    case DB_BACKUP_TIMER_IND: {
      void* ie = KerMessFindIe(m, DB_BACKUP_IE_ID);
      // An alarm during a running backup is dropped too, but its job is not lost: its plan has
      // passed by then, so the scan after the run can order it.
      if (!c->Service || uint32_t(m->SrcHandle) != c->Service || c->Running || !ie) return;
      int32_t job;
      memcpy(&job, ie, 4);
      ApiDbItfBegin(itf);
      DbBackupCheck(itf, c, job, false);
      ApiDbItfEnd(itf, 2);
      return;
    }
    case DB_BACKUP_BACKUP_DONE_IND:
      if (!c->Service || uint32_t(m->SrcHandle) != c->Service || !c->Running) return;
      ApiDbItfBegin(itf);
      // The order matters. DbBackupDone first moves the finished job's plan ahead, so the scan
      // does not order it again, and Running is cleared before the scan because the scan may set
      // it for the next job.
      DbBackupDone(itf, m);
      c->Running = 0;
      DbBackupScanAll(itf, c);
      ApiDbItfEnd(itf, 2);
      return;
    default:
      return;
  }
}

}  // namespace

const DbModDesc* DbBackupModuleDesc() {
  // Built once, on the first call, and valid until the program ends, so callers may keep the
  // pointer.
  static const DbModDesc desc = [] {
    DbModDesc d{};
    d.Id = KER_MESS_GROUP_DB_BACKUP;
    d.Name = "DbBackup";
    d.Handler = ModHandler;
    // CtxOf casts the module's context block to BackupCtx, so the block must be at least this
    // large.
    d.CtxSize = sizeof(BackupCtx);
    d.Init = ModInit;
    d.Parallel = 0;
    return d;
  }();
  return &desc;
}
