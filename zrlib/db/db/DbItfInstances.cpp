// The node's registration in DB_ITF_INSTANCES, its heartbeat in DB_ITF_ACTIVE_INSTANCES, and the
// minute run that switches schedulers on and off. Every time here is local wall-clock time, the
// basis of the calendar entries: the database's localtimestamp, or the kernel's local clock when the
// database does not answer.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbItfUpgrade.h"
#include "zrlib/core/host/KerNode.h"
#include "zrlib/core/json/KerJson.h"
#include "zrlib/core/netaddr/NetHostname.h"

namespace {

// Gives this process an identity in the database, keeps that identity alive and drives the
// schedulers. DbNodeRegister finds or creates the instance row and publishes its id in NodeId; the
// heartbeat and the companion-row fill do nothing until that id is set. DbSchedMinuteRun then
// refreshes the heartbeat, claims the minute through one locked row, starts schedulers from their
// calendar entries and ends those whose time is up. DbSchedRecheck derives the state of one
// scheduler afresh, and DbSchedEventPost passes events to subscribed modules. Stamps count 100-ns
// units, so this limit is 180 seconds.
constexpr int64_t kStaleAfter = 180LL * 10000000LL;

// Cuts a stamp down to its full minute: 10:05:42 becomes 10:05:00. Comparing two results tells
// whether two times fall in the same minute.
int64_t MinuteStart(int64_t stamp) {
  return stamp - stamp % kDbItfMinute;
}

// Asks for the published UUID on each call, so one published later replaces the fallback from then
// on. The fallback is made once, even when several threads get here together, because a local
// static is initialised under the language's own guard.
const KER_T_UUID& NodeUuid() {
  if (const KER_T_UUID* published = KerNodeUuid()) return *published;
  // No host published one (a tool or a test): one UUID for the life of the process.
  static KER_T_UUID own = [] {
    KER_T_UUID u{};
    KerUuidCreate(&u);
    return u;
  }();
  return own;
}

void ActiveRowWrite(DbItf* itf, int32_t node, int64_t now, bool* written) {
  // Any nonzero setting counts as true, so the column receives exactly 0 or 1.
  int32_t container = KerIniGetInt("Docker", "RunInContainer", 0) != 0 ? 1 : 0;
  *written = ApiDbItfInsert(itf, nullptr, &DB_ITF_ACTIVE_INSTANCES_INSERT, 3, node, now, container) ==
             DBITF_E_RESULT_OK;
}

// Refreshes this node's activity time, or inserts the row again if it is gone, for instance
// because another node removed it as stale.
void Heartbeat(DbItf* itf, int64_t now) {
  int32_t node = itf->NodeId.load();
  if (node < 0) return;
  bool written = false;
  if (ApiDbItfGetKey(itf, &DB_ITF_ACTIVE_INSTANCES, uint64_t(node)))
    written = ApiDbItfUpdate(itf, uint64_t(node), &DB_ITF_ACTIVE_INSTANCES_LAST_ACTIVITY, 1, now) ==
              DBITF_E_RESULT_OK;
  else
    ActiveRowWrite(itf, node, now, &written);
  // Others are cleared only after this node's own write has succeeded, so its own row is fresh and
  // survives. At 12:10:00 rows last active before 12:07:00 go; one of exactly 12:07:00 stays.
  if (written)
    ApiDbItfCommand(itf, "delete from DB_ITF_ACTIVE_INSTANCES where LASTACTIVITY < $1",
                    &DB_ITF_ACTIVE_INSTANCES_BEFORE, 1, now - kStaleAfter);
}

void SchedulerUpdate(DbItf* itf, const DB_ITF_S_SCHEDULER& s, int32_t started, int64_t end) {
  ApiDbItfUpdate(itf, uint64_t(s.Id), &DB_ITF_SCHEDULERS_UPDATE, 2, started, end);
}

// Tells whether the scheduler already runs at least until end, so that no update is needed.
// Running until 10:30 covers an entry ending at 10:00, but not one ending at 11:00. An open end
// covers only another open end, so a finite entry replaces it.
bool Covers(const DB_ITF_S_SCHEDULER& s, int64_t end) {
  if (!s.Started) return false;
  if (s.EndScheduler == kDbItfOpenEnd) return end == kDbItfOpenEnd;
  return end != kDbItfOpenEnd && s.EndScheduler >= end;
}

// The calendar entries that began since the last handled minute, grouped by scheduler.
void StartDueSchedulers(DbItf* itf, int64_t now, int64_t lastTime) {
  int64_t minute = MinuteStart(now);
  // Minutes skipped since the last run are caught up: with the last run at 10:02:40 and now
  // 10:05:20 the window opens at 10:03:00. The minimum keeps it from opening after the current
  // minute.
  int64_t from = std::min(minute, MinuteStart(lastTime) + kDbItfMinute);
  // The last microsecond of the minute: parameters travel with microsecond precision, and a bound
  // one 100-ns unit before the next minute would round up to it and start next minute's entries now.
  int64_t to = minute + kDbItfMinute - 10;
  std::vector<DB_ITF_S_SCHEDULER_CALENDAR> entries;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0,
      "select * from DB_ITF_SCHEDULER_CALENDAR where DELETED=false and STARTTIME >= $1 and STARTTIME <= $2 "
      "order by SCHEDULERID, STARTTIME, ID",
      &DB_ITF_SCHEDULER_CALENDAR_RANGE, 2, from, to);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    entries.push_back(*static_cast<DB_ITF_S_SCHEDULER_CALENDAR*>(row));

  // Each pass of the outer loop consumes one scheduler's entries, which relies on the query's
  // order by SCHEDULERID. Unsorted rows would split a scheduler into several groups and could
  // report a missed start more than once.
  for (size_t i = 0; i < entries.size();) {
    int32_t schedulerId = entries[i].SchedulerId;
    auto* read = static_cast<DB_ITF_S_SCHEDULER*>(ApiDbItfGetKey(itf, &DB_ITF_SCHEDULERS, uint64_t(schedulerId)));
    bool wasStarted = read && read->Started;
    bool startedHere = false, passed = false;
    // A local copy that follows the updates written below, so later entries of the group are
    // compared with the new end and not with the state first read.
    DB_ITF_S_SCHEDULER s = read ? *read : DB_ITF_S_SCHEDULER{};
    for (; i < entries.size() && entries[i].SchedulerId == schedulerId; ++i) {
      // Entries of a scheduler that no longer exists are still stepped over; leaving the loop
      // instead would keep i in place and the outer loop would never end.
      if (!read) continue;
      const DB_ITF_S_SCHEDULER_CALENDAR& e = entries[i];
      int64_t start = MinuteStart(e.StartTime), end;
      if (e.Length > 0) {
        end = start + int64_t(e.Length) * kDbItfMinute;
        // An entry that was over before this run is not started late. Start 10:03 with length 2
        // ends at 10:05 and is skipped in minute 10:05; with length 3 it ends at 10:06 and still
        // starts.
        if (end <= minute) continue;
      } else if (start != minute) {
        // An entry without a length is good only for its own minute. Found later, it starts
        // nothing and is remembered as passed.
        passed = true;
        continue;
      } else {
        end = kDbItfOpenEnd;
      }
      if (Covers(s, end)) continue;
      SchedulerUpdate(itf, s, 1, end);
      s.Started = 1;
      s.EndScheduler = end;
      startedHere = true;
    }
    // A missed start is reported once per scheduler, and only if it was not running before and no
    // other entry of the group started it.
    if (read && passed && !wasStarted && !startedHere)
      DbSchedEventPost(itf, s.Id, s.ExtId, s.Type, DBITF_E_SCHEDULER_EVENT_TYPE_MISSED_START);
  }
}

void RecheckAll(DbItf* itf) {
  std::vector<int32_t> ids;
  DbItfIterator* it = ApiDbItfIteratorTable(itf, &DB_ITF_SCHEDULERS);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    ids.push_back(static_cast<DB_ITF_S_SCHEDULER*>(row)->Id);
  for (int32_t id : ids) DbSchedRecheck(itf, id);
}

}  // namespace

// The result has 36 characters and a terminator, within the 40 of the buffer. DbNodeRegister looks
// the instance up by this text, so a change of format or letter case would make a known node
// register as a new one.
void DbItfNodeUuidText(char text[40]) {
  const KER_T_UUID& u = NodeUuid();
  snprintf(text, 40, "%08lX-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(u.TimeLow),
           u.TimeMid, u.TimeHiAndVersion, u.ClockSeq, u.Node[0], u.Node[1], u.Node[2], u.Node[3], u.Node[4],
           u.Node[5]);
}

int64_t DbItfDatabaseNow(DbItf* itf) {
  auto* row = static_cast<DbItfCurrentTimeRec*>(
      ApiDbItfGetSql(itf, "select localtimestamp as ActTimestamp", &DB_ITF_CURRENT_TIME_RESULT, 0));
  if (row) return row->ActTimestamp;
  KER_S_TIME local{};
  KerTimeNowLocal(&local);
  KER_T_TIME_STAMP stamp = 0;
  KerTimeToFiletime(&local, &stamp);
  return int64_t(stamp);
}

void DbNodeRegister(DbItf* itf) {
  char uuid[40];
  DbItfNodeUuidText(uuid);
  char host[kNetHostNameMax + 1];
  NetHostNameGet(host, sizeof host);
  int32_t node = -1;
  auto* row = static_cast<DbItfInstanceRec*>(ApiDbItfGet(itf, &DB_ITF_INSTANCES_UUID, 1, uuid));
  if (row) {
    node = row->Id;
    ApiDbItfUpdate(itf, uint64_t(node), &DB_ITF_INSTANCES_UPDATE, 2, host, int32_t(itf->Standby));
    // An active row left by an earlier run of this node: with RunInContainer false its removal
    // keeps the instance row.
    ApiDbItfUpdate(itf, uint64_t(node), &DB_ITF_ACTIVE_INSTANCES_CONTAINER, 1, 0);
    // The old row must be gone before ActiveRowWrite inserts one with the same key.
    ApiDbItfDeleteKey(itf, &DB_ITF_ACTIVE_INSTANCES, uint64_t(node));
  } else {
    ApiDbItfInsert(itf, &node, &DB_ITF_INSTANCES_INSERT, 4, uuid, host, int32_t(itf->Standby), 1);
  }
  int64_t now = DbItfDatabaseNow(itf);
  bool written = false;
  itf->NodeId.store(node);
  if (DbCatalog* catalog = DbItfCatalog(itf)) catalog->NodeId = node;
  KerNodeSetDbId(node);
  ActiveRowWrite(itf, node, now, &written);
  // An orderly stop removes the row at once; other nodes need not wait for it to age.
  itf->ActiveInstance.store(written ? 1 : 0);
}

// Creates this node's companion rows for rows that already exist. For node 5 the text reads like
// "insert into S.X (NODE,ID) select 5,ID from S.T on conflict do nothing". Needs DbNodeRegister to
// have run.
void DbInstanceFanoutFill(DbItf* itf) {
  DbCatalog* catalog = DbItfCatalog(itf);
  int32_t node = itf->NodeId.load();
  if (!catalog || !catalog->Tables || node < 0) return;
  std::string schema = std::string(catalog->SchemaName) + ".";
  for (const DbTable* const* t = catalog->Tables; *t; ++t) {
    const DbTable* table = *t;
    if ((table->Flags & DB_TABLE_F_SHAPE) || !table->Key) continue;
    for (uint32_t i = 0; i < table->FanoutCount; ++i) {
      const DbTable* x = table->Fanout[i];
      if (!x->Node || !x->Key) continue;
      std::string sql = "insert into " + schema + x->Name + " (" + x->Node->Name + "," + x->Key->Name;
      // The same test guards the select list below; both must agree, or the column and value
      // counts differ.
      if (table->TimeCondition && x->TimeCondition) sql += std::string(",") + x->TimeCondition->Name;
      sql += ") select " + std::to_string(node) + "," + table->Key->Name;
      if (table->TimeCondition && x->TimeCondition) sql += std::string(",") + table->TimeCondition->Name;
      // A restart finds most companion rows made already.
      sql += " from " + schema + table->Name + " on conflict do nothing";
      ApiDbItfCommandText(itf, sql.c_str());
    }
  }
}

void DbSchedMinuteRun(DbItf* itf) {
  int64_t now = DbItfDatabaseNow(itf);
  Heartbeat(itf, now);

  ApiDbItfBegin(itf);
  // The row is locked until the commit: a second node in the same minute waits here and then finds
  // the minute handled.
  auto* last = static_cast<DB_ITF_S_SCHEDULER_LAST_TRIGGER*>(
      ApiDbItfGetKeyForUpdate(itf, &DB_ITF_SCHEDULER_LAST_TRIGGER, 0));
  if (!last) {
    // Two nodes may find the row missing at the same moment. The insert that comes second is
    // ignored, and the read that follows takes the lock on whichever row exists.
    ApiDbItfInsertIgnore(itf, &DB_ITF_SCHEDULER_TRIGGER_INSERT, 1, 0);
    last = static_cast<DB_ITF_S_SCHEDULER_LAST_TRIGGER*>(
        ApiDbItfGetKeyForUpdate(itf, &DB_ITF_SCHEDULER_LAST_TRIGGER, 0));
  }
  if (!last) {
    ApiDbItfEnd(itf, 0);
    return;
  }
  int64_t lastTime = last->LastTime;
  // Recording the new time inside the locked transaction is what claims the minute. With the last
  // run at 10:05:10, a run at 10:05:50 ends here.
  if (MinuteStart(lastTime) == MinuteStart(now) ||
      ApiDbItfUpdate(itf, 0, &DB_ITF_SCHEDULER_TRIGGER_UPDATE, 1, now) != DBITF_E_RESULT_OK) {
    ApiDbItfEnd(itf, 0);
    return;
  }
  // Local time can jump back, as at the end of daylight saving: last 02:59:50, now 02:00:50. No
  // window of new minutes exists then, so every scheduler is judged afresh. The earlier time is
  // already stored, so the next run continues from it.
  if (now < lastTime) {
    RecheckAll(itf);
    ApiDbItfEnd(itf, 2);
    return;
  }
  StartDueSchedulers(itf, now, lastTime);
  ApiDbItfEnd(itf, 2);
  ApiDbItfBegin(itf);
  // Ends are handled after starts on purpose. If one entry ends at 10:05 and the next runs from
  // 10:05 to 10:10, the start has already moved ENDSCHEDULER to 10:10, and this statement leaves
  // the scheduler running instead of switching it off.
  ApiDbItfCommand(itf,
                  "update DB_ITF_SCHEDULERS set STARTED=false, ENDSCHEDULER=$2 where ENDSCHEDULER <= $1",
                  &DB_ITF_SCHEDULER_CALENDAR_RANGE, 2, MinuteStart(now), kDbItfOpenEnd);
  ApiDbItfEnd(itf, 2);
}

// Works out from the calendar what the state should be now and writes it only if it differs. The
// query yields entries that have begun and are either unfinished or, having no length, dated
// today.
void DbSchedRecheck(DbItf* itf, int32_t schedulerId) {
  static const DbCursorParam kIdParam[] = {{nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0}};
  static const DbCursor kActiveEntries = {"DB_ITF_SCHEDULER_CALENDAR_ACTIVE", &DB_ITF_SCHEDULER_CALENDAR, nullptr,
                                          nullptr, 0, 1, kIdParam, {}};
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0,
      "select * from db_itf_scheduler_calendar where Deleted=false and SchedulerId=$1 and "
      "starttime<=localtimestamp and ((length=0 and DATE(starttime)=DATE(localtimestamp)) or (length>0 and "
      "(starttime+(length||'minutes')::interval)>=localtimestamp)) order by ID",
      &kActiveEntries, 1, schedulerId);
  std::vector<DB_ITF_S_SCHEDULER_CALENDAR> rows;
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    rows.push_back(*static_cast<DB_ITF_S_SCHEDULER_CALENDAR*>(row));
  bool active = false, passed = false;
  // One minute serves as a floor below any real stamp, so the maximum below picks the latest end
  // among the entries.
  int64_t end = rows.empty() ? kDbItfOpenEnd : kDbItfMinute;
  int64_t now = -1;
  for (const DB_ITF_S_SCHEDULER_CALENDAR& r : rows) {
    if (r.Length > 0) {
      end = std::max(end, r.StartTime + int64_t(r.Length) * kDbItfMinute);
      active = true;
    } else {
      if (now < 0) now = DbItfDatabaseNow(itf);
      // An entry without a length counts as active for one second after its start; after that it
      // has passed.
      if (now < r.StartTime + 10000000LL) {
        active = true;
        end = kDbItfOpenEnd;
      } else {
        passed = true;
      }
    }
  }
  // An inactive scheduler carries the open end, the same value the minute run writes when it
  // switches one off.
  if (!active) end = kDbItfOpenEnd;
  auto* s = static_cast<DB_ITF_S_SCHEDULER*>(ApiDbItfGetKey(itf, &DB_ITF_SCHEDULERS, uint64_t(schedulerId)));
  if (!s) return;
  if (!active && passed) {
    // Only passed entries without a length remain. A running scheduler is left running, and a
    // missed end is reported if its end is open; a stopped one is not started late but reported as
    // a missed start.
    if (s->Started) {
      active = true;
      if (s->EndScheduler == end)
        DbSchedEventPost(itf, s->Id, s->ExtId, s->Type, DBITF_E_SCHEDULER_EVENT_TYPE_MISSED_END);
    } else {
      DbSchedEventPost(itf, s->Id, s->ExtId, s->Type, DBITF_E_SCHEDULER_EVENT_TYPE_MISSED_START);
    }
  }
  if ((s->Started != 0) == active && s->EndScheduler == end) return;
  SchedulerUpdate(itf, *s, active ? 1 : 0, end);
}

// Turns a change notification into an event. Bit 256 is tested first, so it wins if 512 is set
// too. Notifications with neither bit, without parameters or with text that does not parse are
// dropped.
void DbSchedTriggerEvent(DbItf* itf, int32_t event, int32_t schedulerId, const char* parString) {
  int32_t eventType = (event & 256) ? DBITF_E_SCHEDULER_EVENT_TYPE_STARTED
                      : (event & 512) ? DBITF_E_SCHEDULER_EVENT_TYPE_ENDED
                                      : -1;
  if (eventType < 0 || !parString) return;
  KerJsonObject* json = KerJsonParse(parString, -1);
  if (!json) return;
  int32_t type = KerJsonGetInt(KerJsonObjectGet(json, "Type"));
  int32_t extId = KerJsonGetInt(KerJsonObjectGet(json, "ExtId"));
  KerJsonObjectFree(json);
  DbSchedEventPost(itf, schedulerId, extId, type, eventType);
}

int32_t ApiDbItfSchedulerSubscribe(DbItf* itf, int32_t schedulerType, uint16_t messageId) {
  const DbModDesc* module = ApiDbItfCurrentModule();
  if (!module) return DBITF_E_RESULT_NOT_ALLOWED_HERE;
  std::lock_guard guard(itf->SchedLock);
  // Inserted at the front, so the latest subscriber is served first. Duplicates are not filtered:
  // subscribing twice brings two messages per event.
  itf->SchedSubs.insert(itf->SchedSubs.begin(), DbSchedSub{schedulerType, module->Id, messageId});
  return DBITF_E_RESULT_OK;
}

void DbSchedEventPost(DbItf* itf, int32_t schedulerId, int32_t extId, int32_t schedulerType, int32_t eventType) {
  // The matching subscriptions are copied under the lock and served after it is released, so
  // SchedLock is not held while messages are built and sent.
  std::vector<DbSchedSub> subs;
  {
    std::lock_guard guard(itf->SchedLock);
    for (const DbSchedSub& s : itf->SchedSubs)
      if (s.Type == schedulerType) subs.push_back(s);
  }
  for (const DbSchedSub& s : subs) {
    KerMess* m = KerMessNew(s.Group, s.Id, 64);
    // The record's field order is the reverse of this function's parameters; all four are plain
    // integers, so a swap would compile unnoticed.
    DBITF_S_SCHEDULER_EVENT event{eventType, schedulerType, extId, schedulerId};
    KerMessAddIe(&m, &event, DBITF_IE_SCHEDULER_EVENT, sizeof event);
    KerMessSendFrom(m, itf->Thread, itf->Thread);
  }
}
