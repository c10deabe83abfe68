// Descriptors of the change-delivery and scheduling tables of the layer.
#include "zrlib/db/db/DbItfChangeTables.h"

#include <cstddef>

#include "zrlib/db/db/DbBackup.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfDesc.h"
#include "zrlib/db/db/DbItfTables.h"

namespace {

using namespace dbitf_desc;

using History = SqlSubscribeHistoryRec;
// Lays out records as column arrays and binds them into constant table and cursor descriptors,
// which DbItfChangeTables hands out as one list. Four of the tables also carry a trigger
// generator: when a holiday, exception item, scheduler time or opening-hours item changes, the
// generated SQL raises GenerateId on the schedulers concerned. DB_ITF_SCHEDULERS_GEN keeps a
// GENERATEID of its own beside the generation progress. The descriptors point at the arrays and do
// not copy them, so column order, record offsets and the counts given by hand must stay in step.
const DbColumn kHistoryCols[] = {
    Col(DB_COL_INTEGER, "PK", offsetof(History, Pk), 4, DB_KIND_KEY, DB_COLUMN_F_GENERATED),
    Col(DB_COL_VARCHAR, "PTABLE", offsetof(History, PTable), 255),
    Col(DB_COL_INTEGER, "EVENT", offsetof(History, Event), 4),
    Col(DB_COL_INTEGER, "TC", offsetof(History, Tc), 4),
    Col(DB_COL_BIGINT, "CHANGEDPK", offsetof(History, ChangedPk), 8),
    Col(DB_COL_INTEGER, "NODEID", offsetof(History, NodeId), 4),
    Col(DB_COL_INTEGER, "PARINT", offsetof(History, ParInt), 4),
    Col(DB_COL_VARCHAR, "PPARSTRING", offsetof(History, PParString), 2048),
    Col(DB_COL_TIMESTAMP, "TIMESTAMP", offsetof(History, Timestamp), 8)};
// Picks TIMESTAMP by its position in kHistoryCols. A column inserted before it moves it away from
// index 8, and the index would then silently cover another column.
const DbColumn* const kHistoryTimeCols[] = {&kHistoryCols[8]};
const DbIndex kHistoryIndexes[] = {{nullptr, "SQL_SUBSCRIBE_HISTORY_TIME", 1, kHistoryTimeCols, nullptr, 0}};

using Gen = DB_ITF_S_SCHEDULER_GEN;
// ID is a key without DB_COLUMN_F_GENERATED because it is the scheduler's own Id, supplied by
// whoever inserts the row; a scheduler therefore has at most one saved state. The BOOLEAN columns
// are 4 bytes wide because the record holds them as int32_t.
const DbColumn kGenCols[] = {Col(DB_COL_INTEGER, "ID", offsetof(Gen, Id), 4, DB_KIND_KEY),
                             Col(DB_COL_INTEGER, "GENERATEID", offsetof(Gen, GenerateId), 4),
                             Col(DB_COL_TIMESTAMP, "ACTDATE", offsetof(Gen, ActDate), 8),
                             Col(DB_COL_TIMESTAMP, "ENDDATE", offsetof(Gen, EndDate), 8),
                             Col(DB_COL_INTEGER, "OCCURENCIES", offsetof(Gen, Occurencies), 4),
                             Col(DB_COL_INTEGER, "INSERTED", offsetof(Gen, Inserted), 4),
                             Col(DB_COL_BOOLEAN, "STARTED", offsetof(Gen, Started), 4),
                             Col(DB_COL_BOOLEAN, "MISSED", offsetof(Gen, Missed), 4),
                             Col(DB_COL_TIMESTAMP, "ENDSTAMP", offsetof(Gen, EndStamp), 8)};

using Time = DB_ITF_S_SCHEDULER_TIME;
// The key is generated by the database here, and SCHEDULERID carries the link to the scheduler, so
// one scheduler can own several times. SchedTimesTrigGen refers to that column by name in its SQL.
const DbColumn kTimeCols[] = {Key("ID", offsetof(Time, Id), true),
                              Col(DB_COL_INTEGER, "SCHEDULERID", offsetof(Time, SchedulerId), 4),
                              Col(DB_COL_INTEGER, "TIMESCHEDSTARTTYPE", offsetof(Time, TimeSchedStartType), 4),
                              Col(DB_COL_INTEGER, "TIMESCHEDENDTYPE", offsetof(Time, TimeSchedEndType), 4),
                              Col(DB_COL_INTEGER, "RELATIVESTARTOFFSET", offsetof(Time, RelativeStartOffset), 4),
                              Col(DB_COL_INTEGER, "RELATIVEENDOFFSET", offsetof(Time, RelativeEndOffset), 4),
                              Col(DB_COL_INTEGER, "TIMEHOURSTART", offsetof(Time, TimeHourStart), 4),
                              Col(DB_COL_INTEGER, "TIMEMINSTART", offsetof(Time, TimeMinStart), 4),
                              Col(DB_COL_INTEGER, "LENGTH", offsetof(Time, Length), 4)};

using Hours = DB_ITF_S_OPENING_HOURS_ITEM;
// DAYMASK adds up one bit per weekday, Monday being 1 and Sunday 64: Monday to Friday is
// 1+2+4+8+16 = 31, and the weekend is 32+64 = 96.
const DbColumn kHoursCols[] = {Key("ID", offsetof(Hours, Id), true),
                               Col(DB_COL_INTEGER, "OPENINGHOURSID", offsetof(Hours, OpeningHoursId), 4),
                               Col(DB_COL_BOOLEAN, "ACTIVE", offsetof(Hours, Active), 4),
                               Col(DB_COL_INTEGER, "DAYMASK", offsetof(Hours, DayMask), 4),
                               Col(DB_COL_INTEGER, "TIMEHOURSTART", offsetof(Hours, TimeHourStart), 4),
                               Col(DB_COL_INTEGER, "TIMEMINSTART", offsetof(Hours, TimeMinStart), 4),
                               Col(DB_COL_INTEGER, "LENGTH", offsetof(Hours, Length), 4)};

using OpeningHours = DB_ITF_S_OPENING_HOURS;
// For VARCHAR columns the size is the text length, not the width of the record field, which is a
// char pointer. EXTID is the one column here marked as a reference.
const DbColumn kOpeningHoursCols[] = {Key("ID", offsetof(OpeningHours, Id), true),
                                      Col(DB_COL_VARCHAR, "NAME", offsetof(OpeningHours, Name), 256),
                                      Col(DB_COL_INTEGER, "TYPE", offsetof(OpeningHours, Type), 4),
                                      Col(DB_COL_INTEGER, "EXTID", offsetof(OpeningHours, ExtId), 4,
                                          DB_KIND_REFERENCE)};

using ExceptionGroup = DB_ITF_S_EXCEPTION_GROUP;
const DbColumn kExceptionGroupCols[] = {Key("ID", offsetof(ExceptionGroup, Id), true)};

using Holiday = DB_ITF_S_HOLIDAY;
const DbColumn kHolidayCols[] = {Key("ID", offsetof(Holiday, Id), true),
                                 Col(DB_COL_VARCHAR, "NAME", offsetof(Holiday, Name), 256),
                                 Col(DB_COL_INTEGER, "TYPE", offsetof(Holiday, Type), 4),
                                 Col(DB_COL_SMALLINT, "DAY", offsetof(Holiday, Day), 2),
                                 Col(DB_COL_SMALLINT, "MONTH", offsetof(Holiday, Month), 2),
                                 Col(DB_COL_SMALLINT, "YEAR", offsetof(Holiday, Year), 2)};

using Exception = DB_ITF_S_EXCEPTION_ITEM;
// DAY, MONTH and YEAR are int16_t in the record, hence SMALLINT with size 2; a size of 4 would
// reach into the neighbouring field.
const DbColumn kExceptionCols[] = {Key("ID", offsetof(Exception, Id), true),
                                   Col(DB_COL_INTEGER, "EXCEPTIONGROUPID", offsetof(Exception, ExceptionGroupId), 4),
                                   Col(DB_COL_INTEGER, "TYPE", offsetof(Exception, Type), 4),
                                   Col(DB_COL_SMALLINT, "DAY", offsetof(Exception, Day), 2),
                                   Col(DB_COL_SMALLINT, "MONTH", offsetof(Exception, Month), 2),
                                   Col(DB_COL_SMALLINT, "YEAR", offsetof(Exception, Year), 2)};

// Anything that changes when a scheduler fires makes its calendar be generated again.
void HolidaysTrigGen(DbGen* gen, int declare, uint32_t) {
  // The generators in this file need no declarations in the trigger, so a call with declare set
  // adds nothing.
  if (declare) return;
  // A holiday row names no scheduler, so this statement has no #old or #new filter: a single
  // changed holiday raises GenerateId on every scheduler whose RepeatType is 1 or 3.
  DbGenPrintf(gen, "update db_itf_schedulers set GenerateId=GenerateId+1 where RepeatType in (%i,%i);", 1, 3);
}
// Writes a template whose #if lines go into the generated text; they are not C++ conditions. A
// deleted row has only old values, so the delete branch takes the group from #old, while insert
// and update take it from #new. Schedulers are matched through their ExceptionGroupId, so one
// changed item can touch several of them.
void ExceptionItemTrigGen(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if (#delete)");
  DbGenPrintf(gen, "   update db_itf_schedulers set GenerateId=GenerateId+1 where ExceptionGroupId=#old(ExceptionGroupId);");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "   update db_itf_schedulers set GenerateId=GenerateId+1 where ExceptionGroupId=#new(ExceptionGroupId);");
  DbGenPrintf(gen, "#endif");
}
// An inserted time raises GenerateId on its scheduler. An update that moves a time from scheduler
// 4 to scheduler 7 raises it on both, since the calendars of both are affected; a change that
// stays within scheduler 7 raises it there once.
void SchedTimesTrigGen(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if (#insert)");
  DbGenPrintf(gen, "\tupdate db_itf_schedulers set GenerateId=GenerateId+1 where Id=#new(SchedulerId);");
  DbGenPrintf(gen, "#elseif (#update)");
  // Without this comparison an update that keeps its scheduler would run both statements on the
  // same row and raise GenerateId by two.
  DbGenPrintf(gen, "\t#if (#new(SchedulerId)!=#old(SchedulerId))");
  DbGenPrintf(gen, "\t\tupdate db_itf_schedulers set GenerateId=GenerateId+1 where Id=#old(SchedulerId);");
  DbGenPrintf(gen, "\t#endif");
  DbGenPrintf(gen, "\tupdate db_itf_schedulers set GenerateId=GenerateId+1 where Id=#new(SchedulerId);");
  DbGenPrintf(gen, "#endif");
}
// Opening hours matter only to schedulers whose times depend on them, so besides the matching
// OpeningHoursId the statement asks for at least one time with a nonzero start or end type.
// Schedulers whose times all have type 0 at both ends keep their GenerateId and their calendar.
void OpeningHoursItemsTrigGen(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // One format serves both branches: the %s becomes old or new, giving #old(OpeningHoursId) or
  // #new(OpeningHoursId). As the text passes through DbGenPrintf, a literal percent sign added to
  // it would have to be doubled.
  const char* line =
      "\tupdate db_itf_schedulers set GenerateId=GenerateId+1 where OpeningHoursId=#%s(OpeningHoursId) and exists "
      "(select * from db_itf_scheduler_times where SchedulerId=db_itf_schedulers.Id and (timeschedstarttype!=0 or "
      "timeschedendtype!=0));";
  DbGenPrintf(gen, "#if (#delete)");
  DbGenPrintf(gen, line, "old");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, line, "new");
  DbGenPrintf(gen, "#endif");
}
// The table definitions below pass a count of 1 with each of these arrays; a second callback needs
// that count raised as well, or it is not seen.
const DbGenCallback kHolidaysAfter[] = {HolidaysTrigGen};
const DbGenCallback kExceptionAfter[] = {ExceptionItemTrigGen};
const DbGenCallback kTimesAfter[] = {SchedTimesTrigGen};
const DbGenCallback kHoursAfter[] = {OpeningHoursItemsTrigGen};

const DbCursorParam kExceptionGroup[] = {Param("EXCEPTIONGROUPID", DB_COL_INTEGER)};
const DbCursorParam kGenGenerate[] = {Param("GENERATEID", DB_COL_INTEGER)};
// Inserting a generation state names only the key and the GenerateId it belongs to; the progress
// columns come with kGenUpd.
const DbCursorParam kGenIns[] = {Param("ID", DB_COL_INTEGER), Param("GENERATEID", DB_COL_INTEGER)};
// Covers the progress of a generation but neither ID nor GENERATEID, so saving progress leaves the
// row tied to the same GenerateId. Param assumes 4 bytes, which is why each timestamp states its
// size of 8.
const DbCursorParam kGenUpd[] = {Param("ACTDATE", DB_COL_TIMESTAMP, 8), Param("ENDDATE", DB_COL_TIMESTAMP, 8),
                                 Param("OCCURENCIES", DB_COL_INTEGER),  Param("INSERTED", DB_COL_INTEGER),
                                 Param("STARTED", DB_COL_BOOLEAN),      Param("MISSED", DB_COL_BOOLEAN),
                                 Param("ENDSTAMP", DB_COL_TIMESTAMP, 8)};
// Shared by the calendar cursor and the scheduler-times cursor below; a change here alters both.
const DbCursorParam kBySchedulerId[] = {Param("SCHEDULERID", DB_COL_INTEGER)};
const DbCursorParam kCalInsert[] = {Param("SCHEDULERID", DB_COL_INTEGER), Param("TIMEID", DB_COL_INTEGER),
                                    Param("STARTTIME", DB_COL_TIMESTAMP, 8), Param("LENGTH", DB_COL_INTEGER),
                                    Param("DELETED", DB_COL_BOOLEAN), Param("EXCEPTION", DB_COL_BOOLEAN)};
const DbCursorParam kHoursId[] = {Param("OPENINGHOURSID", DB_COL_INTEGER)};
// Belongs to DB_ITF_SCHEDULERS itself, not to the GEN table: GENERATEID, STARTED and ENDSCHEDULER
// are set by one statement.
const DbCursorParam kGenerateUpd[] = {Param("GENERATEID", DB_COL_INTEGER), Param("STARTED", DB_COL_BOOLEAN),
                                      Param("ENDSCHEDULER", DB_COL_TIMESTAMP, 8)};

}  // namespace

// A const object at namespace scope is local to its file by default; the extern declarations in
// the included header are what make these descriptors visible elsewhere. DB_TABLE takes the first
// column of the array as the key, so the key must stay first.
const DbTable DB_ITF_SCHEDULERS_GEN = DB_TABLE("DB_ITF_SCHEDULERS_GEN", 0, Gen, kGenCols);
const DbTable DB_ITF_SCHEDULER_TIMES = DB_TABLE("DB_ITF_SCHEDULER_TIMES", 0, Time, kTimeCols, 1, kTimesAfter);
const DbTable DB_ITF_OPENING_HOURS_ITEMS =
    DB_TABLE("DB_ITF_OPENING_HOURS_ITEMS", 0, Hours, kHoursCols, 1, kHoursAfter);
const DbTable DB_ITF_OPENING_HOURS = DB_TABLE("DB_ITF_OPENING_HOURS", 0, OpeningHours, kOpeningHoursCols);
const DbTable DB_ITF_EXCEPTION_GROUP = DB_TABLE("DB_ITF_EXCEPTION_GROUP", 0, ExceptionGroup, kExceptionGroupCols);
const DbTable DB_ITF_HOLIDAYS = DB_TABLE("DB_ITF_HOLIDAYS", 0, Holiday, kHolidayCols, 1, kHolidaysAfter);
const DbTable DB_ITF_EXCEPTION_ITEM = DB_TABLE("DB_ITF_EXCEPTION_ITEM", 0, Exception, kExceptionCols, 1, kExceptionAfter);

const DbCursor DB_ITF_EXCEPTION_ITEM_GROUPID = DB_CURSOR("DB_ITF_EXCEPTION_ITEM_GROUPID", DB_ITF_EXCEPTION_ITEM, kExceptionGroup);
const DbCursor DB_ITF_SCHEDULERS_GEN_GENERATE = DB_CURSOR("DB_ITF_SCHEDULERS_GEN_GENERATE", DB_ITF_SCHEDULERS_GEN, kGenGenerate);
const DbCursor DB_ITF_SCHEDULERS_GEN_INS = DB_CURSOR("DB_ITF_SCHEDULERS_GEN_INS", DB_ITF_SCHEDULERS_GEN, kGenIns);
const DbCursor DB_ITF_SCHEDULERS_GEN_UPD = DB_CURSOR("DB_ITF_SCHEDULERS_GEN_UPD", DB_ITF_SCHEDULERS_GEN, kGenUpd);
// The calendar table is defined elsewhere, but the cursor only takes its address, so the order in
// which the two files are initialised does not matter.
const DbCursor DB_ITF_SCHEDULER_CALENDAR_SCHEDULERID =
    DB_CURSOR("DB_ITF_SCHEDULER_CALENDAR_SCHEDULERID", DB_ITF_SCHEDULER_CALENDAR, kBySchedulerId);
const DbCursor DB_ITF_SCHEDULER_CALENDAR_INSERT =
    DB_CURSOR("DB_ITF_SCHEDULER_CALENDAR_INSERT", DB_ITF_SCHEDULER_CALENDAR, kCalInsert);
const DbCursor DB_ITF_SCHEDULER_TIMES_SCHEDULERID =
    DB_CURSOR("DB_ITF_SCHEDULER_TIMES_SCHEDULERID", DB_ITF_SCHEDULER_TIMES, kBySchedulerId);
const DbCursor DB_ITF_OPENING_HOURS_ITEMS_ID = DB_CURSOR("DB_ITF_OPENING_HOURS_ITEMS_ID", DB_ITF_OPENING_HOURS_ITEMS, kHoursId);
const DbCursor DB_ITF_SCHEDULERS_GENERATE_UPD =
    DB_CURSOR("DB_ITF_SCHEDULERS_GENERATE_UPD", DB_ITF_SCHEDULERS, kGenerateUpd);

// Written out in full because DB_TABLE leaves the index fields empty and this table has one, over
// its time column. The 9 is the length of kHistoryCols and is not computed as it is in the macro,
// so it must follow any change to the columns.
const DbTable SQL_SUBSCRIBE_HISTORY = {"SQL_SUBSCRIBE_HISTORY", 0, 0, 0, sizeof(History), &kHistoryCols[0], nullptr,
                                       nullptr, nullptr, 0, nullptr, 9, kHistoryCols, 0, nullptr, 1, kHistoryIndexes,
                                       0, nullptr, {}};

namespace {
// Readers walk the list up to the null entry, so a new table goes before it. The opening-hours
// sets and exception groups stand ahead of the item tables whose rows belong to them.
const DbTable* const kChangeTables[] = {&SQL_SUBSCRIBE_HISTORY,      &DB_ITF_SCHEDULERS_GEN, &DB_ITF_SCHEDULER_TIMES,
                                        &DB_ITF_OPENING_HOURS,       &DB_ITF_EXCEPTION_GROUP,
                                        &DB_ITF_OPENING_HOURS_ITEMS, &DB_ITF_HOLIDAYS,       &DB_ITF_EXCEPTION_ITEM,
                                        &DB_BACKUP,                  nullptr};
}  // namespace

// Returns the static array itself; it lives as long as the program, and the caller must not free
// it.
const DbTable* const* DbItfChangeTables() {
  return kChangeTables;
}
