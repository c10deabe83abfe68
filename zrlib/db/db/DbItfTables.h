// The database layer's own tables: the upgrade lock, version and history, the node instances and
// their heartbeat, and the scheduler state. Their records, descriptors and the queries the start-up
// and the minute run use. Every program that uses the layer has these tables; an application's own
// tables follow them in the catalog list (DbItfTablesWith).
//
// Calls: the descriptors (DbSchema.h) and the trigger generator (DbGen.h).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"

struct DbItfUpgradeLockRec {
  int32_t Id;
  char* Instance;
  int32_t NewDb;
};
struct DbItfVersionRec {
  int32_t Id;
  int64_t ActTimestamp;
};
struct DbItfUpgradeHistoryRec {
  int32_t Id;
  int64_t Timestamp;
  char* AppVersion;
  char* SchemeHash;
  char* TriggerHash;
  char* UpgradeTimestamps;
};
struct DbItfConnectorHashesRec {
  int32_t Id;
  char* SchemeHash;
  char* ConnectorHash;
};
struct DbItfInstanceRec {
  int32_t Id;
  char* Uuid;
  char* Name;
  int32_t AppParam;
  int32_t NewInstance;
};
struct DbItfActiveInstanceRec {
  int32_t Id;
  int64_t LastActivity;
  int64_t FirstActivity;
  int32_t RunInContainer;
};
struct DB_ITF_S_SCHEDULER {
  int32_t Id;
  int32_t Started;
  int64_t EndScheduler;
  int32_t GenerateId;
  int32_t Enable;
  char* Name;
  int32_t Type;
  int32_t ExtId;
  int32_t Negative;
  int32_t ExternalLength;
  int32_t OpeningHoursId;
  int32_t ExceptionGroupId;
  int64_t StartDate;
  int32_t EndType;
  int64_t EndDate;
  int32_t EndOccurencies;
  int32_t RepeatType;
  int32_t DayilyRecure;
  int32_t WeeklyRecure;
  int32_t WeeklyDayMask;
  int32_t MonthlyDayInMonth;
  int32_t MonthlyWeekInMonth;
  int32_t MonthlyDayMask;
  int32_t MonthlyRecure;
  int32_t YearlyDayOfMonth;
  int32_t YearlyWeekInMonth;
  int32_t YearlyDayMask;
  int32_t YearlyMonth;
  int32_t YearlyRecure;
};
struct DB_ITF_S_SCHEDULER_CALENDAR {
  int32_t Id;
  char* Name;
  int32_t SchedulerId;
  int32_t TimeId;
  int64_t StartTime;
  int32_t Length;  // minutes; 0 a one-shot trigger
  int32_t Deleted;
  int32_t Exception;
};
struct DB_ITF_S_SCHEDULER_LAST_TRIGGER {
  int32_t Id;
  int64_t LastTime;
};
struct DbItfCurrentTimeRec {
  int64_t ActTimestamp;
};

extern const DbTable DB_ITF_UPGRADE_LOCK;
extern const DbTable DB_ITF_VERSION;
extern const DbTable DB_ITF_UPGRADE_HISTORY;
extern const DbTable DB_ITF_DEBUG_CONNECTOR_HASHES;
extern const DbTable DB_ITF_INSTANCES;
extern const DbTable DB_ITF_ACTIVE_INSTANCES;
extern const DbTable DB_ITF_SCHEDULERS;
extern const DbTable DB_ITF_SCHEDULER_CALENDAR;
extern const DbTable DB_ITF_SCHEDULER_LAST_TRIGGER;
extern const DbTable DB_ITF_CURRENT_TIME;  // result shape of "select current_timestamp"

extern const DbCursor DB_ITF_VERSION_UPDATE;
extern const DbCursor DB_ITF_VERSION_INSERT;
extern const DbCursor DB_ITF_UPGRADE_HISTORY_INSERT;
extern const DbCursor DB_ITF_UPGRADE_LOCK_INSERT;
extern const DbCursor DB_ITF_UPGRADE_LOCK_INSTANCE;
extern const DbCursor DB_ITF_UPGRADE_LOCK_NEWDB;
extern const DbCursor DB_ITF_INSTANCES_NEW;
extern const DbCursor DB_ITF_INSTANCES_UUID;
extern const DbCursor DB_ITF_INSTANCES_INSERT;
extern const DbCursor DB_ITF_INSTANCES_UPDATE;
extern const DbCursor DB_ITF_ACTIVE_INSTANCES_CONTAINER;
extern const DbCursor DB_ITF_ACTIVE_INSTANCES_INSERT;
extern const DbCursor DB_ITF_ACTIVE_INSTANCES_LAST_ACTIVITY;
extern const DbCursor DB_ITF_ACTIVE_INSTANCES_BEFORE;  // parameter of "LastActivity < $1"
extern const DbCursor DB_ITF_SCHEDULERS_UPDATE;
extern const DbCursor DB_ITF_SCHEDULERS_ALL;
extern const DbCursor DB_ITF_SCHEDULER_CALENDAR_RANGE;  // parameters of the trigger window
extern const DbCursor DB_ITF_SCHEDULER_TRIGGER_INSERT;
extern const DbCursor DB_ITF_SCHEDULER_TRIGGER_UPDATE;
extern const DbCursor DB_ITF_CURRENT_TIME_RESULT;

// The layer's own tables, null-terminated.
const DbTable* const* DbItfTables();
// The layer's tables followed by the application's (null-terminated; null for none). The list is
// made once per distinct application list and kept for the life of the process.
const DbTable* const* DbItfTablesWith(const DbTable* const* application);

// The open end of a scheduler: 9999-01-01 00:00:00.
constexpr int64_t kDbItfOpenEnd = 2650152384000000000LL;
constexpr int64_t kDbItfMinute = 600000000LL;
