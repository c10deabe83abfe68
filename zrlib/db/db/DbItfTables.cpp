// The layer's own table descriptors, their queries and the server-side bodies of their triggers.
#include "zrlib/db/db/DbItfTables.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfChangeTables.h"
#include "zrlib/db/db/DbItfDesc.h"

namespace {

using namespace dbitf_desc;

constexpr DbCursorParam kKeyParam = Param("ID", DB_COL_INTEGER);
// The stamp has no name, so where it occurs twice, as in kCalRange, only the position tells the
// two values apart.
constexpr DbCursorParam kStampParam = Param(nullptr, DB_COL_TIMESTAMP, 8);

// ---- upgrade lock, version, history ----

using Lock = DbItfUpgradeLockRec;
// Matches the literal create statement of the start-up, so that a check finds nothing to change.
const DbColumn kLockCols[] = {Key("ID", offsetof(Lock, Id), false),
                              Col(DB_COL_VARCHAR, "INSTANCE", offsetof(Lock, Instance), 256),
                              Col(DB_COL_BOOLEAN, "NEWDB", offsetof(Lock, NewDb), 4, DB_KIND_DEFAULT)};
using Version = DbItfVersionRec;
// The last argument of Key goes along with the insert lists below: tables with false are inserted
// with an explicit ID (kKeyParam), while the insert lists of tables with true leave the ID out.
const DbColumn kVersionCols[] = {Key("ID", offsetof(Version, Id), false),
                                 Col(DB_COL_TIMESTAMP, "ACTTIMESTAMP", offsetof(Version, ActTimestamp), 8)};
using History = DbItfUpgradeHistoryRec;
// ID and TIMESTAMP are not in kHistoryInsert, so an insert supplies just the four text columns.
const DbColumn kHistoryCols[] = {
    Key("ID", offsetof(History, Id), true),
    Col(DB_COL_TIMESTAMP, "TIMESTAMP", offsetof(History, Timestamp), 8, DB_KIND_VALUE, DB_COLUMN_F_GENERATED),
    Col(DB_COL_VARCHAR, "APPVERSION", offsetof(History, AppVersion), 100),
    Col(DB_COL_VARCHAR, "SCHEMEHASH", offsetof(History, SchemeHash), 100),
    Col(DB_COL_VARCHAR, "TRIGGERHASH", offsetof(History, TriggerHash), 100),
    Col(DB_COL_VARCHAR, "UPGRADETIMESTAMPS", offsetof(History, UpgradeTimestamps), 2048)};
using Hashes = DbItfConnectorHashesRec;
// DbItfSchemaHashReply reads the row with key 0 of this table and sends its two hashes.
const DbColumn kHashesCols[] = {Key("ID", offsetof(Hashes, Id), false),
                                Col(DB_COL_VARCHAR, "SCHEMEHASH", offsetof(Hashes, SchemeHash), 100),
                                Col(DB_COL_VARCHAR, "CONNECTORHASH", offsetof(Hashes, ConnectorHash), 100)};

// ---- node instances ----

using Instance = DbItfInstanceRec;
const DbColumn kInstanceCols[] = {Key("ID", offsetof(Instance, Id), true),
                                  Col(DB_COL_VARCHAR, "UUID", offsetof(Instance, Uuid), 64),
                                  Col(DB_COL_VARCHAR, "NAME", offsetof(Instance, Name), 256),
                                  Col(DB_COL_INTEGER, "APPPARAM", offsetof(Instance, AppParam), 4),
                                  Col(DB_COL_BOOLEAN, "NEWINSTANCE", offsetof(Instance, NewInstance), 4)};
using Active = DbItfActiveInstanceRec;
// ID is the node's id, not a number of its own: DbItfActiveRowRemove deletes by NodeId, and the
// delete trigger below uses the same value as key into DB_ITF_INSTANCES.
const DbColumn kActiveCols[] = {
    Key("ID", offsetof(Active, Id), false),
    Col(DB_COL_TIMESTAMP, "LASTACTIVITY", offsetof(Active, LastActivity), 8),
    Col(DB_COL_TIMESTAMP, "FIRSTACTIVITY", offsetof(Active, FirstActivity), 8, DB_KIND_VALUE, DB_COLUMN_F_GENERATED),
    Col(DB_COL_BOOLEAN, "RUNINCONTAINER", offsetof(Active, RunInContainer), 4)};

// A container instance is forgotten when it stops being active.
void ActiveInstancesTrigGen(DbGen* gen, int declare, uint32_t) {
  // The generator is also called for the declaration part of the trigger; this body uses no
  // variables, so it adds nothing there.
  if (declare) return;
  DbGenPrintf(gen, "#if( #delete )");
  // The clean removal of the active row at shutdown (DbItfActiveRowRemove) is one way to get here.
  // An instance outside a container keeps its DB_ITF_INSTANCES row and so its id.
  DbGenPrintf(gen, "    #if( #old(RunInContainer) = true )");
  DbGenPrintf(gen, "        delete from DB_ITF_INSTANCES where Id = #old(Id) ;");
  DbGenPrintf(gen, "    #endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kActiveAfter[] = {ActiveInstancesTrigGen};

// The comparison of two values of a wrapping 29-bit state counter: true when there is no old value
// or the new one lies less than half the range ahead.
void StateCounterCheckGen(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(gen, "#if ( a_old = -1) ");
  DbGenPrintf(gen, "   return true ;");
  DbGenPrintf(gen, "#endif");
  // Equality has to be tested before the masked difference, because a difference of 0 would pass
  // that test and count as newer.
  DbGenPrintf(gen, "#if ( a_new = a_old) ");
  DbGenPrintf(gen, "   return false ;");
  DbGenPrintf(gen, "#endif");
  // The mask 536870911 is 2^29 - 1 and brings a negative difference back into the range. Old
  // 536870910 and new 3 give 5, which is below 268435455, so the wrapped value is newer; old 3 and
  // new 2 give 536870911, so it is not.
  DbGenPrintf(gen, "#if ( (a_new - a_old) & %d < %d ) ", 536870911, 268435455);
  DbGenPrintf(gen, "   return true ;");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "return false ;");
}
// The parameters are written a_New and a_Old here and in lower case in the body; PostgreSQL folds
// unquoted names to lower case, so they match.
const DbStoredFunc kInstanceFuncs[] = {{StateCounterCheckGen, "DbItfStateCounterCheck", "a_New int ,a_Old int", "bool"}};

// ---- schedulers ----

using Sched = DB_ITF_S_SCHEDULER;
#define SCHED_INT(field, name) Col(DB_COL_INTEGER, name, offsetof(Sched, field), 4)
// A boolean takes 4 bytes in the record, the same as an integer, so the record's field must have
// that size too.
#define SCHED_BOOL(field, name) Col(DB_COL_BOOLEAN, name, offsetof(Sched, field), 4)
#define SCHED_TIME(field, name) Col(DB_COL_TIMESTAMP, name, offsetof(Sched, field), 8)
// The trigger text below names these columns in plain strings, spelling included ("DayilyRecure",
// "EndOccurencies"). A column renamed here must be renamed there as well, since the compiler does
// not connect the two.
const DbColumn kSchedCols[] = {
    Key("ID", offsetof(Sched, Id), true),
    SCHED_BOOL(Started, "STARTED"),
    SCHED_TIME(EndScheduler, "ENDSCHEDULER"),
    SCHED_INT(GenerateId, "GENERATEID"),
    SCHED_BOOL(Enable, "ENABLE"),
    Col(DB_COL_VARCHAR, "NAME", offsetof(Sched, Name), 256),
    SCHED_INT(Type, "TYPE"),
    SCHED_INT(ExtId, "EXTID"),
    SCHED_BOOL(Negative, "NEGATIVE"),
    SCHED_INT(ExternalLength, "EXTERNALLENGTH"),
    SCHED_INT(OpeningHoursId, "OPENINGHOURSID"),
    SCHED_INT(ExceptionGroupId, "EXCEPTIONGROUPID"),
    SCHED_TIME(StartDate, "STARTDATE"),
    SCHED_INT(EndType, "ENDTYPE"),
    SCHED_TIME(EndDate, "ENDDATE"),
    SCHED_INT(EndOccurencies, "ENDOCCURENCIES"),
    SCHED_INT(RepeatType, "REPEATTYPE"),
    SCHED_INT(DayilyRecure, "DAYILYRECURE"),
    SCHED_INT(WeeklyRecure, "WEEKLYRECURE"),
    SCHED_INT(WeeklyDayMask, "WEEKLYDAYMASK"),
    SCHED_INT(MonthlyDayInMonth, "MONTHLYDAYINMONTH"),
    SCHED_INT(MonthlyWeekInMonth, "MONTHLYWEEKINMONTH"),
    SCHED_INT(MonthlyDayMask, "MONTHLYDAYMASK"),
    SCHED_INT(MonthlyRecure, "MONTHLYRECURE"),
    SCHED_INT(YearlyDayOfMonth, "YEARLYDAYOFMONTH"),
    SCHED_INT(YearlyWeekInMonth, "YEARLYWEEKINMONTH"),
    SCHED_INT(YearlyDayMask, "YEARLYDAYMASK"),
    SCHED_INT(YearlyMonth, "YEARLYMONTH"),
    SCHED_INT(YearlyRecure, "YEARLYRECURE"),
};

// The rows that hang on a time-condition scheduler through their time-condition column appear to
// subscribers when it starts and disappear when it stops (the other way round for a negative one),
// one notification per row. Subscribable tables without such a column are not touched, and without
// any such table the block is left out, so the trigger's text (and name) stays what it was.
constexpr int kSchedulerTypeTimeCond = 0;  // DB_ITF_SCHEDULERS.Type of a time condition

// The tests for a time-condition column and a key also protect SchedulerDependentsLoop, which
// dereferences both without checking.
bool DependsOnSchedulers(const DbTable* x) {
  return x->TimeCondition && x->Key && (x->Flags & DB_TABLE_F_SUBSCRIBABLE) && !(x->Flags & DB_TABLE_F_SHAPE);
}

void SchedulerDependentsLoop(DbGen* gen, const DbTable* x, const char* schema, int event) {
  // The node column comes along in the select list so that the notification names the row's node.
  std::string select = x->Key->Name;
  if (x->Node) select = select + "," + x->Node->Name;
  std::string node = x->Node ? std::string("temprow.") + x->Node->Name : std::string("-1");
  DbGenPrintf(gen, "\t\tFOR temprow IN select %s from %s.%s where %s=#new(Id)", select.c_str(), schema, x->Name,
              x->TimeCondition->Name);
  DbGenPrintf(gen, "\t\tLOOP");
  // The payload holds the node (N), the event (E), the table (T), a fixed change code (C) and the
  // row's key (K). It is assigned to json_db_result, which SchedulersTrigGen declares with room
  // for 2048 characters.
  DbGenPrintf(gen, "\t\t\tjson_db_result=json_build_object('N',%s,'E',%i,'T','%s','C',%i,'K',temprow.%s);",
              node.c_str(), event, x->Name, int(DBITF_E_TC_MODIFIED), x->Key->Name);
  // PERFORM runs the function and drops its result, as PL/pgSQL requires for a bare call.
  // PostgreSQL delivers the notification when the transaction commits, so a change that is rolled
  // back announces nothing.
  DbGenPrintf(gen, "\t\t\tPERFORM pg_notify('subscribe',json_db_result);");
  DbGenPrintf(gen, "\t\tEND LOOP;");
}

void SchedulerDependentsGen(DbGen* gen) {
  const DbTable* const* tables = gen->Catalog ? gen->Catalog->Tables : nullptr;
  if (!tables) return;
  bool any = false;
  // This first walk only finds out whether there is a dependent table and stops at the first one;
  // the block must not be opened before that is known.
  for (const DbTable* const* t = tables; *t && !any; ++t) any = DependsOnSchedulers(*t);
  if (!any) return;
  const char* schema = gen->Catalog->SchemaName[0] ? gen->Catalog->SchemaName : "public";
  // Only an update gets into this block: inserting or deleting a scheduler sends no notifications
  // for dependent rows.
  DbGenPrintf(gen, "#if (#update and #new(Type)=%i and (#changed(Started) or #changed(Negative)))",
              kSchedulerTypeTimeCond);
  for (const DbTable* const* t = tables; *t; ++t) {
    if (!DependsOnSchedulers(*t)) continue;
    // Rows count as visible when Started and Negative differ. Started with Negative false, or
    // stopped with Negative true, sends event 1 for each row; the two equal combinations send
    // event 4.
    DbGenPrintf(gen, "\t#if ( (#new(Started)=true and #new(Negative)=false) or (#new(Started)=false and "
                     "#new(Negative)=true) )");
    SchedulerDependentsLoop(gen, *t, schema, 1);
    DbGenPrintf(gen, "\t#else");
    SchedulerDependentsLoop(gen, *t, schema, 4);
    DbGenPrintf(gen, "\t#endif");
  }
  DbGenPrintf(gen, "#endif");
}

// A new scheduler and every change of its timing bumps GenerateId (the calendar is made again); a
// start or stop is announced with events 256 and 512.
void SchedulersTrigGen(DbGen* gen, int declare, uint32_t) {
  // The variables are declared in a call of their own. temprow and json_db_result serve the loops
  // of SchedulerDependentsGen and are declared even when that block is left out.
  if (declare) {
    DbGenPrintf(gen, "temprow RECORD;");
    DbGenPrintf(gen, "need_gen bool;");
    DbGenPrintf(gen, "json_db_result varchar(2048);");
    return;
  }
  // The branches below only raise this flag; the update that acts on it comes once, near the end,
  // however many reasons there were.
  DbGenPrintf(gen, "need_gen=false;");
  DbGenPrintf(gen, "#if (#insert)");
  DbGenPrintf(gen, "\tneed_gen=true;");
  DbGenPrintf(gen, "#elseif (#update)");
  // This branch reports a raised GenerateId, including the one made by the update at the end of
  // this trigger; a reset to 0 stays silent.
  DbGenPrintf(gen, "\t#if (#changed(GenerateId) and #new(GenerateId)<>0)");
  DbGenPrintf(gen, "\t\t#set_event(%i)", 1024);
  DbGenPrintf(gen, "\t#endif");
  // These columns matter for every repeat type. A switch of RepeatType itself is caught here, so
  // the branches added below only see changes within an unchanged type.
  DbGenPrintf(gen,
              "\t#if (#changed(Enable,StartDate,EndType,EndDate,EndOccurencies,RepeatType,OpeningHoursId,"
              "ExceptionGroupId))");
  DbGenPrintf(gen, "\t\tneed_gen=true;");
  // Each entry ties a repeat type to the columns that shape its calendar. With RepeatType 3 a new
  // WeeklyDayMask asks for a new calendar, while a new MonthlyRecure does not.
  static const struct {
    int RepeatType;
    const char* Columns;
  } kRepeat[] = {{2, "DayilyRecure"},
                 {3, "WeeklyRecure,WeeklyDayMask"},
                 {4, "MonthlyDayInMonth,MonthlyRecure"},
                 {5, "MonthlyWeekInMonth,MonthlyDayMask,MonthlyRecure"},
                 {6, "YearlyDayOfMonth,YearlyMonth"},
                 {7, "YearlyWeekInMonth,YearlyDayMask,YearlyMonth"}};
  // The loop extends the #if opened above with #elseif branches, so it has to run before the
  // #endif that follows it.
  for (const auto& r : kRepeat) {
    DbGenPrintf(gen, "\t#elseif (#new(RepeatType)=%i and #changed(%s))", r.RepeatType, r.Columns);
    DbGenPrintf(gen, "\t\tneed_gen=true;");
  }
  DbGenPrintf(gen, "\t#endif");
  // DB_ITF_SCHEDULERS_UPDATE writes just Started and EndScheduler, so it can reach this branch
  // without asking for a new calendar.
  DbGenPrintf(gen, "\t#if (#changed(Started))");
  DbGenPrintf(gen, "\t\t#if (#new(Started))");
  DbGenPrintf(gen, "\t\t\t#set_event(%i)", 256);
  DbGenPrintf(gen, "\t\t\t#set_parstring_json_columns(new,Type,ExtId)");
  DbGenPrintf(gen, "\t\t#else");
  DbGenPrintf(gen, "\t\t\t#set_event(%i)", 512);
  DbGenPrintf(gen, "\t\t\t#set_parstring_json_columns(new,Type,ExtId)");
  DbGenPrintf(gen, "\t\t#endif");
  DbGenPrintf(gen, "\t#endif");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if (#delete)");
  // Deleting a running scheduler is announced as a stop. The values come from the old row, as a
  // delete has no new one.
  DbGenPrintf(gen, "\t#if (#old(Started))");
  DbGenPrintf(gen, "\t\t#set_event(%i)", 512);
  DbGenPrintf(gen, "\t\t#set_parstring_json_columns(old,Type,ExtId)");
  DbGenPrintf(gen, "\t#endif");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if (need_gen)");
  // need_gen can only be true after an insert or update, so new.Id exists here. The statement
  // changes nothing but GenerateId, so a trigger run caused by it finds no timing column changed,
  // leaves need_gen false and ends the chain.
  DbGenPrintf(gen, "\tupdate db_itf_schedulers set GenerateId=GenerateId+1 where Id=new.Id;");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#insert or #update)");
  DbGenPrintf(gen, "   #set_parjava_json_columns(NEW,Id,Type,ExtId)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "   #set_parjava_json_columns(OLD,Id,Type,ExtId)");
  DbGenPrintf(gen, "#endif");
  // The dependent rows come last, as a separate block at the end of the same trigger body, so they
  // rely on the declarations made above.
  SchedulerDependentsGen(gen);
}
const DbGenCallback kSchedAfter[] = {SchedulersTrigGen};

using Cal = DB_ITF_S_SCHEDULER_CALENDAR;
const DbColumn kCalCols[] = {Key("ID", offsetof(Cal, Id), true),
                             Col(DB_COL_VARCHAR, "NAME", offsetof(Cal, Name), 256),
                             Col(DB_COL_INTEGER, "SCHEDULERID", offsetof(Cal, SchedulerId), 4),
                             Col(DB_COL_INTEGER, "TIMEID", offsetof(Cal, TimeId), 4),
                             Col(DB_COL_TIMESTAMP, "STARTTIME", offsetof(Cal, StartTime), 8),
                             Col(DB_COL_INTEGER, "LENGTH", offsetof(Cal, Length), 4),
                             Col(DB_COL_BOOLEAN, "DELETED", offsetof(Cal, Deleted), 4),
                             Col(DB_COL_BOOLEAN, "EXCEPTION", offsetof(Cal, Exception), 4)};

// An update of a calendar entry names its scheduler.
void SchedCalendarTrigGen(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if (#update)");
  DbGenPrintf(gen, "\t#set_parint_from_column(SchedulerId)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "#endif");
  // An update that leaves both Name and StartTime alone takes the #else branch together with a
  // delete and reports the values of the old row.
  DbGenPrintf(gen, "#if(#insert or (#update and #changed(Name,StartTime)))");
  DbGenPrintf(gen, "   #set_parjava_json_columns(NEW,Id,SchedulerId,StartTime)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "   #set_parjava_json_columns(OLD,Id,SchedulerId,StartTime)");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kCalAfter[] = {SchedCalendarTrigGen};

using Last = DB_ITF_S_SCHEDULER_LAST_TRIGGER;
// A row is made with its key alone (kTriggerInsert); LASTTIME is written by a separate update
// (kTriggerUpdate).
const DbColumn kLastCols[] = {Key("ID", offsetof(Last, Id), false),
                              Col(DB_COL_TIMESTAMP, "LASTTIME", offsetof(Last, LastTime), 8)};

// The single column sits at offset 0, so the timestamp must stay the first member of
// DbItfCurrentTimeRec.
const DbColumn kNowCols[] = {Col(DB_COL_TIMESTAMP, "ACTTIMESTAMP", 0, 8)};

// Cursor parameter lists.
const DbCursorParam kVersionUpdate[] = {Param("ACTTIMESTAMP", DB_COL_TIMESTAMP, 8)};
const DbCursorParam kVersionInsert[] = {kKeyParam, Param("ACTTIMESTAMP", DB_COL_TIMESTAMP, 8)};
// The order of a list fixes the layout that DbItfParamsDesc computes. These four texts lie at
// offsets 8, 16, 24 and 32 of a 40-byte record, so moving an entry moves its value for callers
// that fill the record.
const DbCursorParam kHistoryInsert[] = {Param("APPVERSION", DB_COL_VARCHAR, 100), Param("SCHEMEHASH", DB_COL_VARCHAR, 100),
                                        Param("TRIGGERHASH", DB_COL_VARCHAR, 100),
                                        Param("UPGRADETIMESTAMPS", DB_COL_VARCHAR, 2048)};
const DbCursorParam kLockInsert[] = {kKeyParam, Param("INSTANCE", DB_COL_VARCHAR, 256), Param("NEWDB", DB_COL_BOOLEAN)};
const DbCursorParam kLockInstance[] = {Param("INSTANCE", DB_COL_VARCHAR, 256)};
const DbCursorParam kLockNewDb[] = {Param("NEWDB", DB_COL_BOOLEAN)};
const DbCursorParam kInstancesNew[] = {Param("NEWINSTANCE", DB_COL_BOOLEAN)};
const DbCursorParam kInstancesUuid[] = {Param("UUID", DB_COL_VARCHAR, 64)};
const DbCursorParam kInstancesInsert[] = {Param("UUID", DB_COL_VARCHAR, 64), Param("NAME", DB_COL_VARCHAR, 256),
                                          Param("APPPARAM", DB_COL_INTEGER), Param("NEWINSTANCE", DB_COL_BOOLEAN)};
// UUID and NEWINSTANCE are left out, so this update does not touch them.
const DbCursorParam kInstancesUpdate[] = {Param("NAME", DB_COL_VARCHAR, 256), Param("APPPARAM", DB_COL_INTEGER)};
const DbCursorParam kActiveContainer[] = {Param("RUNINCONTAINER", DB_COL_BOOLEAN)};
const DbCursorParam kActiveInsert[] = {kKeyParam, Param("LASTACTIVITY", DB_COL_TIMESTAMP, 8),
                                       Param("RUNINCONTAINER", DB_COL_BOOLEAN)};
const DbCursorParam kActiveLast[] = {Param("LASTACTIVITY", DB_COL_TIMESTAMP, 8)};
const DbCursorParam kActiveBefore[] = {kStampParam};
const DbCursorParam kSchedUpdate[] = {Param("STARTED", DB_COL_BOOLEAN), Param("ENDSCHEDULER", DB_COL_TIMESTAMP, 8)};
const DbCursorParam kCalRange[] = {kStampParam, kStampParam};
const DbCursorParam kTriggerInsert[] = {kKeyParam};
const DbCursorParam kTriggerUpdate[] = {Param("LASTTIME", DB_COL_TIMESTAMP, 8)};

}  // namespace

// A const object at namespace scope is local to its source file unless it was declared extern
// before, so a table used from other sources also needs its declaration in the header.
const DbTable DB_ITF_UPGRADE_LOCK = DB_TABLE("DB_ITF_UPGRADE_LOCK", 0, Lock, kLockCols);
const DbTable DB_ITF_VERSION = DB_TABLE("DB_ITF_VERSION", 0, Version, kVersionCols);
const DbTable DB_ITF_UPGRADE_HISTORY = DB_TABLE("DB_ITF_UPGRADE_HISTORY", 0, History, kHistoryCols);
const DbTable DB_ITF_DEBUG_CONNECTOR_HASHES = DB_TABLE("DB_ITF_DEBUG_CONNECTOR_HASHES", 0, Hashes, kHashesCols);
// Written out in full to reach the last two members, which attach the one stored function. The 5
// is the number of entries in kInstanceCols and has to be changed together with that list.
const DbTable DB_ITF_INSTANCES = {"DB_ITF_INSTANCES", 0, 0, 0, sizeof(Instance), &kInstanceCols[0], nullptr, nullptr,
                                  nullptr, 0, nullptr, 5, kInstanceCols, 0, nullptr, 0, nullptr, 0, nullptr, {},
                                  0, nullptr, 0, nullptr, 1, kInstanceFuncs};
const DbTable DB_ITF_ACTIVE_INSTANCES = DB_TABLE("DB_ITF_ACTIVE_INSTANCES", 0, Active, kActiveCols, 1, kActiveAfter);
const DbTable DB_ITF_SCHEDULERS = DB_TABLE("DB_ITF_SCHEDULERS", DB_TABLE_F_SUBSCRIBABLE, Sched, kSchedCols, 1, kSchedAfter);
const DbTable DB_ITF_SCHEDULER_CALENDAR = DB_TABLE("DB_ITF_SCHEDULER_CALENDAR", DB_TABLE_F_SUBSCRIBABLE, Cal, kCalCols, 1, kCalAfter);
const DbTable DB_ITF_SCHEDULER_LAST_TRIGGER = DB_TABLE("DB_ITF_SCHEDULER_LAST_TRIGGER", 0, Last, kLastCols);
// A shape describes a result record rather than a stored table: it has no key column, and
// DependsOnSchedulers passes over tables with this flag.
const DbTable DB_ITF_CURRENT_TIME = {"DB_ITF_CURRENT_TIME", DB_TABLE_F_SHAPE, 0, 0, sizeof(DbItfCurrentTimeRec),
                                     nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, kNowCols, 0, nullptr, 0,
                                     nullptr, 0, nullptr, {}};

const DbCursor DB_ITF_VERSION_UPDATE = DB_CURSOR("DB_ITF_VERSION_UPDATE", DB_ITF_VERSION, kVersionUpdate);
const DbCursor DB_ITF_VERSION_INSERT = DB_CURSOR("DB_ITF_VERSION_INSERT", DB_ITF_VERSION, kVersionInsert);
const DbCursor DB_ITF_UPGRADE_HISTORY_INSERT =
    DB_CURSOR("DB_ITF_UPGRADE_HISTORY_INSERT", DB_ITF_UPGRADE_HISTORY, kHistoryInsert);
const DbCursor DB_ITF_UPGRADE_LOCK_INSERT = DB_CURSOR("DB_ITF_UPGRADE_LOCK_INSERT", DB_ITF_UPGRADE_LOCK, kLockInsert);
const DbCursor DB_ITF_UPGRADE_LOCK_INSTANCE =
    DB_CURSOR("DB_ITF_UPGRADE_LOCK_INSTANCE", DB_ITF_UPGRADE_LOCK, kLockInstance);
const DbCursor DB_ITF_UPGRADE_LOCK_NEWDB = DB_CURSOR("DB_ITF_UPGRADE_LOCK_NEWDB", DB_ITF_UPGRADE_LOCK, kLockNewDb);
const DbCursor DB_ITF_INSTANCES_NEW = DB_CURSOR("DB_ITF_INSTANCES_NEW", DB_ITF_INSTANCES, kInstancesNew);
const DbCursor DB_ITF_INSTANCES_UUID = DB_CURSOR("DB_ITF_INSTANCES_UUID", DB_ITF_INSTANCES, kInstancesUuid);
const DbCursor DB_ITF_INSTANCES_INSERT = DB_CURSOR("DB_ITF_INSTANCES_INSERT", DB_ITF_INSTANCES, kInstancesInsert);
const DbCursor DB_ITF_INSTANCES_UPDATE = DB_CURSOR("DB_ITF_INSTANCES_UPDATE", DB_ITF_INSTANCES, kInstancesUpdate);
const DbCursor DB_ITF_ACTIVE_INSTANCES_CONTAINER =
    DB_CURSOR("DB_ITF_ACTIVE_INSTANCES_CONTAINER", DB_ITF_ACTIVE_INSTANCES, kActiveContainer);
const DbCursor DB_ITF_ACTIVE_INSTANCES_INSERT =
    DB_CURSOR("DB_ITF_ACTIVE_INSTANCES_INSERT", DB_ITF_ACTIVE_INSTANCES, kActiveInsert);
const DbCursor DB_ITF_ACTIVE_INSTANCES_LAST_ACTIVITY =
    DB_CURSOR("DB_ITF_ACTIVE_INSTANCES_LAST_ACTIVITY", DB_ITF_ACTIVE_INSTANCES, kActiveLast);
// The name in the string ends in DELETE while the variable ends in BEFORE. DbItfDescriptorReply
// compares the string, so a request by name has to use that one.
const DbCursor DB_ITF_ACTIVE_INSTANCES_BEFORE =
    DB_CURSOR("DB_ITF_ACTIVE_INSTANCES_DELETE", DB_ITF_ACTIVE_INSTANCES, kActiveBefore);
const DbCursor DB_ITF_SCHEDULERS_UPDATE = DB_CURSOR("DB_ITF_SCHEDULERS_UPDATE", DB_ITF_SCHEDULERS, kSchedUpdate);
// With no parameter list, DbItfParamsDesc gives this cursor the bare 24-byte descriptor.
const DbCursor DB_ITF_SCHEDULERS_ALL = {"DB_ITF_SCHEDULERS_ALL", &DB_ITF_SCHEDULERS, nullptr, nullptr, 0, 0, nullptr, {}};
// Here too the string differs from the variable: a lookup by name needs
// DB_ITF_SCHEDULER_CALENDAR_TRIGGER.
const DbCursor DB_ITF_SCHEDULER_CALENDAR_RANGE =
    DB_CURSOR("DB_ITF_SCHEDULER_CALENDAR_TRIGGER", DB_ITF_SCHEDULER_CALENDAR, kCalRange);
const DbCursor DB_ITF_SCHEDULER_TRIGGER_INSERT =
    DB_CURSOR("DB_ITF_SCHEDULER_TRIGGER_INSERT", DB_ITF_SCHEDULER_LAST_TRIGGER, kTriggerInsert);
const DbCursor DB_ITF_SCHEDULER_TRIGGER_UPDATE =
    DB_CURSOR("DB_ITF_SCHEDULER_TRIGGER_UPDATE", DB_ITF_SCHEDULER_LAST_TRIGGER, kTriggerUpdate);
// The cursor and its table share one name, which does not clash because DbItfDescriptorReply
// searches tables and cursors in separate lists, chosen by the request's id.
const DbCursor DB_ITF_CURRENT_TIME_RESULT = {"DB_ITF_CURRENT_TIME", &DB_ITF_CURRENT_TIME, nullptr, nullptr, 0, 0,
                                             nullptr, {}};

namespace {
// The loops over this list stop at the null entry, so a new table goes before it.
// DB_ITF_CURRENT_TIME is not listed, being only the shape of a result.
const DbTable* const kBaseTables[] = {&DB_ITF_UPGRADE_LOCK,        &DB_ITF_VERSION,
                                      &DB_ITF_UPGRADE_HISTORY,     &DB_ITF_DEBUG_CONNECTOR_HASHES,
                                      &DB_ITF_INSTANCES,           &DB_ITF_ACTIVE_INSTANCES,
                                      &DB_ITF_SCHEDULERS,          &DB_ITF_SCHEDULER_CALENDAR,
                                      &DB_ITF_SCHEDULER_LAST_TRIGGER, &g_DbSqlEnums,
                                      nullptr};
// The base tables followed by those of change delivery and scheduling.
const DbTable* const* OwnTables() {
  // The list is built on the first call, and the language guarantees that concurrent first calls
  // build it once. It is never changed afterwards, so the pointer handed out stays valid.
  static const std::vector<const DbTable*> list = [] {
    std::vector<const DbTable*> l;
    for (const DbTable* const* t = kBaseTables; *t; ++t) l.push_back(*t);
    for (const DbTable* const* t = DbItfChangeTables(); *t; ++t) l.push_back(*t);
    l.push_back(nullptr);
    return l;
  }();
  return list.data();
}
}  // namespace

const DbTable* const* DbItfTables() {
  return OwnTables();
}

const DbTable* const* DbItfTablesWith(const DbTable* const* application) {
  const DbTable* const* own = OwnTables();
  // A null or empty application list needs no merging and gets the shared list itself, without an
  // entry in the map.
  if (!application || !*application) return own;
  static std::mutex lock;
  // Merged lists are remembered by the address of the application's array, not by its contents.
  // The array must therefore keep its address and its entries; tables added after the first call
  // would not show up.
  static std::map<const DbTable* const*, std::vector<const DbTable*>> lists;
  std::lock_guard guard(lock);
  std::vector<const DbTable*>& list = lists[application];
  if (list.empty()) {
    // The layer's own tables go first, so a search that stops at the first match finds them before
    // an application table of the same name.
    for (const DbTable* const* t = own; *t; ++t) list.push_back(*t);
    for (const DbTable* const* t = application; *t; ++t) list.push_back(*t);
    // The end mark also makes every finished list non-empty, which is what the test above relies
    // on to build it only once.
    list.push_back(nullptr);
  }
  // The pointer is used after the lock is released. That holds because std::map does not move its
  // entries and a finished list is not modified again.
  return list.data();
}
