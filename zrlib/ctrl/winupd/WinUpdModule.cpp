// The "WINUPD" DB module (Id 100): the table AUTO_UPDATES with its update trigger, the row that
// mirrors the agent's status, and the automatic-check schedule.
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfDesc.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/core/host/KerProcess.h"
#include "zrlib/ctrl/winupd/WinUpdInternal.h"

namespace {

using dbitf_desc::Col;

constexpr uint16_t kModuleId = 100;
// These two bits appear again as the decimal literals 256 and 512 in the trigger text of
// AfterUpdate, so a change to either must be made in both places.
constexpr uint32_t kEventCheckNow = 0x100;
constexpr uint32_t kEventPeriod = 0x200;
// 24 * 3600 seconds at 10,000,000 units each.
constexpr int64_t kDay = 864000000000;  // in 100 ns units
constexpr const char* kRegistryUnread = "Cannot read registry";

// Record image of one row: kCols maps each column to its field by offset and size, so a field's
// width must match its column entry. A null text pointer stands for SQL null.
struct AutoUpdatesRec {
  int32_t Id, CheckPeriod, Status;
  int64_t NextCheck, LastCheck, LastAutoCheck;
  char* ActualVersion;
  char* NewVersion;
  char* LastError;
  int32_t SizeDownloaded, SizeWhole, CheckNow;
};

// Not null with a default for every number, time and flag: a row another client inserts with only
// an Id reads as "never checked".
const int32_t kZero = 0;
// Zero lies below WINUPD_TIME_UNSET, so IsSet treats a defaulted time the same as one WriteRow
// stored as unset.
const int64_t kTimeZero = 0;
constexpr DbColumn Def(int32_t type, const char* name, uint32_t offset, uint32_t size, const void* def) {
  return {type, name, offset, size, def, nullptr, 0, DB_KIND_DEFAULT, -1};
}
const DbColumn kCols[] = {
    dbitf_desc::Key("ID", offsetof(AutoUpdatesRec, Id), false),
    Def(DB_COL_INTEGER, "CHECKPERIOD", offsetof(AutoUpdatesRec, CheckPeriod), 4, &kZero),
    Def(DB_COL_INTEGER, "STATUS", offsetof(AutoUpdatesRec, Status), 4, &kZero),
    Def(DB_COL_TIMESTAMP, "NEXTCHECK", offsetof(AutoUpdatesRec, NextCheck), 8, &kTimeZero),
    Def(DB_COL_TIMESTAMP, "LASTCHECK", offsetof(AutoUpdatesRec, LastCheck), 8, &kTimeZero),
    Def(DB_COL_TIMESTAMP, "LASTAUTOCHECK", offsetof(AutoUpdatesRec, LastAutoCheck), 8, &kTimeZero),
    Col(DB_COL_VARCHAR, "ACTUALVERSION", offsetof(AutoUpdatesRec, ActualVersion), 255),
    Col(DB_COL_VARCHAR, "NEWVERSION", offsetof(AutoUpdatesRec, NewVersion), 255),
    Col(DB_COL_VARCHAR, "LASTERROR", offsetof(AutoUpdatesRec, LastError), 1024),
    Def(DB_COL_INTEGER, "SIZEDOWNLOADED", offsetof(AutoUpdatesRec, SizeDownloaded), 4, &kZero),
    Def(DB_COL_INTEGER, "SIZEWHOLE", offsetof(AutoUpdatesRec, SizeWhole), 4, &kZero),
    Def(DB_COL_BOOLEAN, "CHECKNOW", offsetof(AutoUpdatesRec, CheckNow), 4, &kZero),
};

std::atomic<DbGenCallback> g_afterExtra{nullptr};

// A changed period raises 0x200, CHECKNOW turned on raises 0x100; the application adds its own part
// (the user notification of a new version lives in its tables).
void AfterUpdate(DbGen* gen, int declare, uint32_t index) {
  DbGenCallback extra = g_afterExtra.load();
  // The declare call adds nothing of this trigger's own; only the application's part may have
  // something to declare.
  if (declare) {
    if (extra) extra(gen, declare, index);
    return;
  }
  // An insert raises neither event, as there is no old row to compare with.
  DbGenPrintf(gen, "IF TG_OP='UPDATE' THEN");
  DbGenPrintf(gen, "\tIF NEW.CheckPeriod IS DISTINCT FROM OLD.CheckPeriod THEN");
  DbGenPrintf(gen, "\t\tevent=event|512;");
  DbGenPrintf(gen, "\tEND IF;");
  // Only a change from off to on counts. A status write that carries an already set CHECKNOW along
  // therefore raises no second request.
  DbGenPrintf(gen, "\tIF NEW.CheckNow AND NOT coalesce(OLD.CheckNow,false) THEN");
  DbGenPrintf(gen, "\t\tevent=event|256;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  if (extra) extra(gen, declare, index);
}
const DbGenCallback kAfter[] = {AfterUpdate};

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kStamp = {nullptr, DB_KIND_VALUE, DB_COL_TIMESTAMP, 8, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};
constexpr DbCursorParam kBool = {nullptr, DB_KIND_VALUE, DB_COL_BOOLEAN, 4, 0, 0};
// The order follows $1 to $11 in WriteRow: period, status, three times, three texts, two sizes,
// the flag. A new column needs its place here, in the SQL text, in the argument list and in both
// counts of 11.
const DbCursorParam kRowParams[] = {kInt, kInt, kStamp, kStamp, kStamp, kText, kText, kText, kInt, kInt, kBool};

// The row as the module works on it.
struct Row {
  int32_t CheckPeriod = AUTO_UPDATE_E_PERIOD_WEEKLY;
  int32_t Status = AUTO_UPDATE_E_STATUS_ERROR;
  int64_t NextCheck = WINUPD_TIME_UNSET, LastCheck = WINUPD_TIME_UNSET, LastAutoCheck = WINUPD_TIME_UNSET;
  bool HasActual = false, HasNew = false;
  std::string ActualVersion, NewVersion, LastError = kRegistryUnread;
  int32_t SizeDownloaded = 0, SizeWhole = 0;
  int32_t CheckNow = 0;
};

bool IsSet(int64_t stamp) {
  return stamp > WINUPD_TIME_UNSET;
}

// Row 0, or the defaults when there is none (the result says which).
bool ReadRow(DbItf* itf, Row* row) {
  auto* r = static_cast<AutoUpdatesRec*>(ApiDbItfGetKey(itf, &AUTO_UPDATES, 0));
  if (!r) return false;
  row->CheckPeriod = r->CheckPeriod;
  row->Status = r->Status;
  row->NextCheck = r->NextCheck;
  row->LastCheck = r->LastCheck;
  row->LastAutoCheck = r->LastAutoCheck;
  row->HasActual = r->ActualVersion != nullptr;
  row->ActualVersion = r->ActualVersion ? r->ActualVersion : "";
  row->HasNew = r->NewVersion != nullptr;
  row->NewVersion = r->NewVersion ? r->NewVersion : "";
  row->LastError = r->LastError ? r->LastError : "";
  row->SizeDownloaded = r->SizeDownloaded;
  row->SizeWhole = r->SizeWhole;
  row->CheckNow = r->CheckNow;
  return true;
}

const DbCursor kRowWrite = {"AUTO_UPDATES_WRITE", &AUTO_UPDATES, nullptr, nullptr, 0, 11, kRowParams, {}};

// Writes every column of row 0, inserting it if needed, so the caller must start from a fresh
// ReadRow or it puts old values back. Times that count as unset are all stored as the one value
// WINUPD_TIME_UNSET.
void WriteRow(DbItf* itf, const Row& row) {
  int64_t unset = WINUPD_TIME_UNSET;
  auto stamp = [&](int64_t t) { return IsSet(t) ? t : unset; };
  ApiDbItfCommand(itf,
                  "insert into AUTO_UPDATES (ID,CHECKPERIOD,STATUS,NEXTCHECK,LASTCHECK,LASTAUTOCHECK,ACTUALVERSION,"
                  "NEWVERSION,LASTERROR,SIZEDOWNLOADED,SIZEWHOLE,CHECKNOW) values (0,$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11) "
                  "on conflict (ID) do update set CHECKPERIOD=$1,STATUS=$2,NEXTCHECK=$3,LASTCHECK=$4,LASTAUTOCHECK=$5,"
                  "ACTUALVERSION=$6,NEWVERSION=$7,LASTERROR=$8,SIZEDOWNLOADED=$9,SIZEWHOLE=$10,CHECKNOW=$11",
                  &kRowWrite, 11, row.CheckPeriod, row.Status, stamp(row.NextCheck), stamp(row.LastCheck),
                  stamp(row.LastAutoCheck), row.HasActual ? row.ActualVersion.c_str() : nullptr,
                  row.HasNew ? row.NewVersion.c_str() : nullptr, row.LastError.c_str(), row.SizeDownloaded,
                  row.SizeWhole, row.CheckNow);
}

// The handle is 0 until the thread has sent its init request; a message with no receiver is
// released here instead of leaking.
void Send(KER_T_HANDLE thread, KerMess* m) {
  if (thread > 0)
    KerMessSend(m, thread);
  else
    KerMessRelease(m);
}

int64_t Now() {
  // Clears the last decimal digit, e.g. 123456789 becomes 123456780, because a database timestamp
  // holds whole microseconds and would not give back the finer part.
  return int64_t(KerSystemTimeGet() / 10 * 10);  // microseconds
}

// Asks the thread for an automatic check now.
void AskAutoCheck(KER_T_HANDLE thread) {
  Send(thread, KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_AUTO_CHECK_NOW_REQ, 0));
}

// The due time goes to the thread as an alarm, or as a check now when it has passed.
void Announce(KER_T_HANDLE thread, int64_t due) {
  // A due time equal to the present already counts as passed.
  if (Now() < due) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_NEXT_CHECK_IND, 16);
    uint64_t stamp = uint64_t(due);
    KerMessAddIe(&m, &stamp, WINUPD_IE_TIME_STAMP, sizeof stamp);
    Send(thread, m);
  } else {
    AskAutoCheck(thread);
  }
}

enum class ScheduleKind { manualDone, autoDone, periodChanged };

// Runs before RowUpdate when a check is done, and alone when the period changes. A manual check
// moves only LASTCHECK and leaves the automatic schedule as it was; the other kinds work out
// NEXTCHECK anew.
void ScheduleUpdate(DbItf* itf, KER_T_HANDLE thread, ScheduleKind kind) {
  Row row;
  ReadRow(itf, &row);
  // CHECKNOW has to go back to off, or turning it on again would not be a change that the trigger
  // reports.
  row.CheckNow = 0;
  if (kind == ScheduleKind::manualDone) {
    row.LastCheck = Now();
  } else {
    if (kind == ScheduleKind::autoDone) row.LastAutoCheck = row.LastCheck = Now();
    // Counts from the last automatic check, not from now. If that was 10 days ago and the period
    // goes from monthly to weekly, the due time is 3 days past and Announce asks for a check at
    // once. With NEVER, or no automatic check so far, the result is unset and nothing is
    // announced.
    row.NextCheck = WinUpdNextCheck(row.LastAutoCheck, row.CheckPeriod);
  }
  if (IsSet(row.NextCheck) && kind != ScheduleKind::manualDone) Announce(thread, row.NextCheck);
  WriteRow(itf, row);
}

// Merges the agent's status from the message into row 0, then decides whether the thread needs an
// automatic check or an alarm. The period and the three times are written back as read;
// ScheduleUpdate is what changes the times.
void RowUpdate(DbItf* itf, KER_T_HANDLE thread, KerMess* m, bool init) {
  Row row;
  bool existed = ReadRow(itf, &row);
  const Row stored = row;
  auto* data = static_cast<WINUPD_IE_S_DATA*>(KerMessFindIe(m, WINUPD_IE_DATA));
  // A message without status data means the registry could not be read. Versions become null and
  // sizes 0, while the schedule columns keep their values.
  if (!data) {
    row.Status = AUTO_UPDATE_E_STATUS_ERROR;
    row.LastError = kRegistryUnread;
    row.HasActual = row.HasNew = false;
    row.SizeDownloaded = row.SizeWhole = 0;
    WriteRow(itf, row);
    return;
  }
  WINUPD_IE_S_DATA s = *data;
  // The texts come from a fixed-size message block, so each is terminated by force, on a local
  // copy, before it is used as a C string.
  s.ActualVersion[sizeof s.ActualVersion - 1] = s.DetectedVersion[sizeof s.DetectedVersion - 1] = 0;
  s.NewVersion[sizeof s.NewVersion - 1] = s.LastError[sizeof s.LastError - 1] = 0;
  row.HasActual = true;
  row.ActualVersion = s.ActualVersion;
  bool failed = s.LastError[0] != 0;
  // The first match wins. With 1.0 installed, a NewVersion of 1.1 gives UPDATE_READY even if an
  // error text is present. If NewVersion is also 1.0 but DetectedVersion is 1.1, the result is
  // DOWNLOADING, or ERROR when there is an error text.
  if (WinUpdVersionCompare(s.ActualVersion, s.NewVersion) < 0) {
    row.Status = AUTO_UPDATE_E_STATUS_UPDATE_READY;
    row.HasNew = true;
    row.NewVersion = s.NewVersion;
  } else if (WinUpdVersionCompare(s.ActualVersion, s.DetectedVersion) < 0) {
    row.HasNew = true;
    row.NewVersion = s.DetectedVersion;
    row.Status = failed ? AUTO_UPDATE_E_STATUS_ERROR : AUTO_UPDATE_E_STATUS_DOWNLOADING;
  } else if (failed) {
    row.Status = AUTO_UPDATE_E_STATUS_ERROR;
  } else {
    // Without an error or a higher version, LASTCHECK alone tells "up to date" from "not checked
    // yet".
    row.Status = IsSet(stored.LastCheck) ? AUTO_UPDATE_E_STATUS_ACTUAL : AUTO_UPDATE_E_STATUS_NOT_CHECKED_YET;
  }
  row.LastError = s.LastError;
  row.SizeDownloaded = s.SizeDownloaded;
  row.SizeWhole = s.SizeWhole;
  // A request left on from before the thread started has no check running for it any more, so it
  // is cleared.
  if (init) row.CheckNow = 0;
  WriteRow(itf, row);
  // A row created just now has no schedule; the check asked for here sets one when it reports
  // back.
  if (!existed) {
    AskAutoCheck(thread);
    return;
  }
  if (stored.CheckPeriod == AUTO_UPDATE_E_PERIOD_NEVER) return;
  if (IsSet(stored.LastCheck) && IsSet(stored.NextCheck)) {
    // The stored due time must be handed to the thread when it starts. One that passed in the
    // meantime leads to a check right away. Later status changes leave the schedule alone.
    if (init) Announce(thread, stored.NextCheck);
    return;
  }
  AskAutoCheck(thread);
}

// The module's whole context is the handle of the WINUPD thread.
void Init(DbItf*, void* ctx) {
  *static_cast<KER_T_HANDLE*>(ctx) = 0;
}

void Handler(DbItf* itf, void* ctx) {
  auto* thread = static_cast<KER_T_HANDLE*>(ctx);
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_WINUPD) return;
  // The thread's reports come from the local WINUPD thread only, never through the message bus.
  if (m->Id != KER_MESS_ENUM_WINUPD_WINUPD_TABLE_CHANGED_IND && ApiDbItfRequestIsRemote()) return;
  switch (m->Id) {
    case KER_MESS_ENUM_WINUPD_WINUPD_INIT_REQ:
      *thread = m->SrcHandle;
      // Subscribes to both events; they come back to this Handler as TABLE_CHANGED_IND.
      ApiDbItfSubscribe(itf, &AUTO_UPDATES, kEventCheckNow | kEventPeriod, KER_MESS_ENUM_WINUPD_WINUPD_TABLE_CHANGED_IND,
                        nullptr);
      RowUpdate(itf, *thread, m, true);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_DATA_CHANGED_IND:
      RowUpdate(itf, *thread, m, false);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_CHECK_DONE_IND:
      // The schedule goes first because RowUpdate reads the row again. In the other order a first
      // check would still find LASTCHECK unset, show "not checked yet" and ask for another
      // automatic check.
      ScheduleUpdate(itf, *thread, ScheduleKind::manualDone);
      RowUpdate(itf, *thread, m, false);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_AUTO_CHECK_DONE_IND:
      ScheduleUpdate(itf, *thread, ScheduleKind::autoDone);
      RowUpdate(itf, *thread, m, false);
      break;
    case KER_MESS_ENUM_WINUPD_WINUPD_TABLE_CHANGED_IND: {
      // One update can raise both bits, so each is tested on its own.
      uint32_t event = DbNotifyEvent(m);
      if (event & kEventPeriod) ScheduleUpdate(itf, *thread, ScheduleKind::periodChanged);
      if (event & kEventCheckNow)
        Send(*thread, KerMessNew(KER_MESS_GROUP_WINUPD, KER_MESS_ENUM_WINUPD_WINUPD_CHECK_NOW_REQ, 0));
      break;
    }
    default:
      break;
  }
}

// One message at a time: each handler reads the row, changes it and writes it whole, so two at
// once would let an older status overwrite a newer one.
const DbModDesc kDesc{kModuleId, "WINUPD", Handler, sizeof(KER_T_HANDLE), Init, nullptr, nullptr, 0, 0};

}  // namespace

const DbTable AUTO_UPDATES = DB_TABLE("AUTO_UPDATES", DB_TABLE_F_SUBSCRIBABLE, AutoUpdatesRec, kCols, 1, kAfter);

void WinUpdSetAfterExtra(DbGenCallback extra) {
  g_afterExtra.store(extra);
}

const DbTable* const* WinUpdTables() {
  static const DbTable* const kTables[] = {&AUTO_UPDATES, nullptr};
  return kTables;
}

const DbModDesc* WinUpdDbModuleDesc() {
  return &kDesc;
}

// Works in UTC throughout, so a day is always 24 hours. A period not listed here is treated like
// NEVER.
int64_t WinUpdNextCheck(int64_t from, int32_t period) {
  if (!IsSet(from)) return WINUPD_TIME_UNSET;
  switch (period) {
    case AUTO_UPDATE_E_PERIOD_DAILY:
      return from + kDay;
    case AUTO_UPDATE_E_PERIOD_WEEKLY:
      return from + 7 * kDay;
    case AUTO_UPDATE_E_PERIOD_MONTHLY: {
      int64_t seconds = from / 10000000 - KER_SECONDS_1601_TO_1970;
      // The fraction of a second is lost in time_t, so it is set aside and added back at the end.
      int64_t rest = from % 10000000;
      time_t t = time_t(seconds);
      struct tm tm {};
      gmtime_r(&t, &tm);
      // The cap comes before the month moves on: 31 January gives 28 February, where timegm would
      // turn a 31 February into a day in March. Later checks then stay on the 28th.
      if (tm.tm_mday > 28) tm.tm_mday = 28;
      if (++tm.tm_mon == 12) {
        tm.tm_mon = 0;
        ++tm.tm_year;
      }
      return (int64_t(timegm(&tm)) + KER_SECONDS_1601_TO_1970) * 10000000 + rest;
    }
    default:
      return WINUPD_TIME_UNSET;
  }
}
