// Tables of the database layer that belong to change delivery and scheduling: the connector's
// notification history, the scheduler companions that calendar generation reads and writes, and the
// backup schedule. They follow the tables of DbItfTables.h in the layer's own catalog list.
//
// Calls: the descriptors (DbSchema.h).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"

struct SqlSubscribeHistoryRec {
  int32_t Pk;
  char* PTable;
  int32_t Event;
  int32_t Tc;
  int64_t ChangedPk;
  int32_t NodeId;
  int32_t ParInt;
  char* PParString;
  int64_t Timestamp;
};

// The saved state of a scheduler's calendar generation between runs.
struct DB_ITF_S_SCHEDULER_GEN {
  int32_t Id;  // the scheduler's Id
  int32_t GenerateId;
  int64_t ActDate;   // next day to generate
  int64_t EndDate;   // last day
  int32_t Occurencies;  // remaining; -1 bounded by EndDate
  int32_t Inserted;     // day steps done
  int32_t Started;
  int32_t Missed;
  int64_t EndStamp;
};
struct DB_ITF_S_SCHEDULER_TIME {
  int32_t Id;
  int32_t SchedulerId;
  int32_t TimeSchedStartType;  // DBITF_E_SCHEDULER_TIME_SCHED
  int32_t TimeSchedEndType;
  int32_t RelativeStartOffset;  // minutes
  int32_t RelativeEndOffset;
  int32_t TimeHourStart;
  int32_t TimeMinStart;
  int32_t Length;  // minutes
};
struct DB_ITF_S_OPENING_HOURS_ITEM {
  int32_t Id;
  int32_t OpeningHoursId;
  int32_t Active;
  int32_t DayMask;  // 64 Sunday, 1 Monday ... 32 Saturday
  int32_t TimeHourStart;
  int32_t TimeMinStart;
  int32_t Length;
};
struct DB_ITF_S_HOLIDAY {
  int32_t Id;
  char* Name;
  int32_t Type;  // DBITF_E_HOLIDAY_TYPE
  int16_t Day;
  int16_t Month;
  int16_t Year;
};
struct DB_ITF_S_EXCEPTION_ITEM {
  int32_t Id;
  int32_t ExceptionGroupId;
  int32_t Type;  // DBITF_E_EXCEPTION_TYPE
  int16_t Day;
  int16_t Month;
  int16_t Year;
};

// The opening-hours sets (Type and ExtId name the owning object) and the exception groups that
// DB_ITF_OPENING_HOURS_ITEMS and DB_ITF_EXCEPTION_ITEM rows belong to.
struct DB_ITF_S_OPENING_HOURS {
  int32_t Id;
  char* Name;
  int32_t Type;
  int32_t ExtId;
};
struct DB_ITF_S_EXCEPTION_GROUP {
  int32_t Id;
};

extern const DbTable SQL_SUBSCRIBE_HISTORY;
extern const DbTable DB_ITF_OPENING_HOURS;
extern const DbTable DB_ITF_EXCEPTION_GROUP;
extern const DbTable DB_ITF_SCHEDULERS_GEN;
extern const DbTable DB_ITF_SCHEDULER_TIMES;
extern const DbTable DB_ITF_OPENING_HOURS_ITEMS;
extern const DbTable DB_ITF_HOLIDAYS;
extern const DbTable DB_ITF_EXCEPTION_ITEM;

extern const DbCursor DB_ITF_EXCEPTION_ITEM_GROUPID;
extern const DbCursor DB_ITF_SCHEDULERS_GEN_GENERATE;
extern const DbCursor DB_ITF_SCHEDULERS_GEN_INS;
extern const DbCursor DB_ITF_SCHEDULERS_GEN_UPD;
extern const DbCursor DB_ITF_SCHEDULER_CALENDAR_SCHEDULERID;
extern const DbCursor DB_ITF_SCHEDULER_CALENDAR_INSERT;
extern const DbCursor DB_ITF_SCHEDULER_TIMES_SCHEDULERID;
extern const DbCursor DB_ITF_OPENING_HOURS_ITEMS_ID;
extern const DbCursor DB_ITF_SCHEDULERS_GENERATE_UPD;

// The tables above, null-terminated.
const DbTable* const* DbItfChangeTables();
