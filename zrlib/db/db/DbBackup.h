// The DB module "DbBackup" (group DB_BACKUP 46): the schedule of database backups. Each DB_BACKUP row
// is a job (time of day, interval in days, node, folder, file-name prefix, how many to keep). The
// module plans each job's next run in local time, asks the backup service to set or delete the job's
// wake-up alarm, orders the backup when it is due, and records the outcome. The backup service (a
// local kernel thread outside this layer) registers with START_IND; the module stays idle until then.
//
// Only a local object may register as the service (never a message-bus proxy), and later alarms and
// completions are taken only from that handle. A prefix holding a path separator makes a job
// ineligible: the prefix names files inside the job's folder.
//
// Calls: the client API and subscriptions of the layer, the kernel clock and the C library's local time.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"
#include "zrlib/db/db/DbItf.h"

struct DB_BACKUP_S {
  int32_t Id;
  int32_t Enabled;
  int32_t NodeId;            // -1 any node
  int32_t ProcessingNodeId;  // -1 not running
  int32_t Days;
  int32_t KeepCount;
  int32_t TimeHour;  // local time
  int32_t TimeMin;
  char* Dir;
  char* Prefix;
  int64_t LastBackup;  // UTC, 100-ns units since 1601
  int64_t NextBackup;
  char* LastError;
};

extern const DbTable DB_BACKUP;

// The module's descriptor, for the program's list of DB modules.
const DbModDesc* DbBackupModuleDesc();
