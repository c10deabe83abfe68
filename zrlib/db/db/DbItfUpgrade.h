// The start-up steps that change the database: the upgrade-lock table, the schema check and upgrade
// with the data-upgrade steps under the upgrade lock, and the application start under the instances
// lock; the node's registration and the minute run (heartbeat, stale nodes, scheduler switching).
// All run on a worker of the DbItf's own module (the minute run on any DB worker).
//
// Calls: the client API (DbItf.h), the layer's tables (DbItfTables.h), the schema pass of the
// connector, the kernel's node identity and the host-name helper (zrlib/net/net).
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"

// A data-upgrade step: its function converts the data of the application module that owns it; the
// time stamp (100-ns units since 1601) orders the steps and is stored in DB_ITF_VERSION once the
// step ran; Layouts are the tables as they were at that step (null-terminated; may be null).
struct DbItfUpgradeStep {
  void (*Upgrade)(DbItf* itf);
  int64_t Timestamp;
  const DbTable* const* Layouts;
};

// The program's steps in ascending time order, ended by an entry with a null Upgrade. Set before the
// DBItf thread starts; null: none.
void DbItfSetUpgradeSteps(const DbItfUpgradeStep* steps);
// The step whose function runs now (null when none) and its index (-1).
const DbItfUpgradeStep* DbItfCurrentUpgradeStep(const DbItf* itf, int32_t* index);

// "5.0.51-rel <build date> <build time>".
const char* DbItfAppVersion();
// The build's schema identifier: 32 hexadecimal digits.
const char* DbItfSchemeId();

void DbItfUpgradeLockCreate(DbItf* itf);
int32_t DbItfUpgradeStepFirst(DbItf* itf, uint32_t slot);
// Both post their confirmation to the DBItf thread themselves when they succeed.
void DbItfDataUpgrade(DbItf* itf);
void DbItfAppInit(DbItf* itf);
// Releases the app-init notification's argument when it is still held (at the end of the layer).
void DbItfAppInitRelease(DbItf* itf);

// The node's UUID in the form the instance and lock rows keep.
void DbItfNodeUuidText(char text[40]);
void DbNodeRegister(DbItf* itf);
// Gives this node one companion row per row of every table with fan-out targets (rows it has
// already are kept).
void DbInstanceFanoutFill(DbItf* itf);
// Heartbeat of this node, removal of nodes silent for 180 s, and the scheduler switching of the
// current minute (once per minute across all nodes).
void DbSchedMinuteRun(DbItf* itf);
void DbSchedRecheck(DbItf* itf, int32_t schedulerId);

// Scheduler events to DB modules: {the calling module's group, messageId} for a scheduler type.
int32_t ApiDbItfSchedulerSubscribe(DbItf* itf, int32_t schedulerType, uint16_t messageId);
// A start (event bit 256) or end (512) of a scheduler announced by its table's trigger: parString is
// the trigger's JSON of Type and ExtId; posts STARTED or ENDED to the subscribers of the type.
void DbSchedTriggerEvent(DbItf* itf, int32_t event, int32_t schedulerId, const char* parString);
void DbSchedEventPost(DbItf* itf, int32_t schedulerId, int32_t extId, int32_t schedulerType, int32_t eventType);

// The wall-clock time of the database (local time of the session), the kernel's local wall clock
// when the database does not answer.
int64_t DbItfDatabaseNow(DbItf* itf);

// The scheduler event of IE DBITF_IE_SCHEDULER_EVENT.
struct DBITF_S_SCHEDULER_EVENT {
  int32_t EventType;  // DBITF_E_SCHEDULER_EVENT_TYPE
  int32_t Type;       // the scheduler's type
  int32_t Id;         // the scheduler's ExtId: the object it controls
  int32_t SchedulerId;
};
