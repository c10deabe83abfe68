// Tables of the database layer that belong to change delivery and scheduling: the connector's
// notification history, the scheduler companions that calendar generation reads and writes, and the
// backup schedule. They follow the tables of DbItfTables.h in the layer's own catalog list.
//
// Calls: the descriptors (DbSchema.h).
#pragma once

#include <cstdint>

#include "zrlib/db/DbSchema.h"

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

extern const DbTable SQL_SUBSCRIBE_HISTORY;

// The tables above, null-terminated.
const DbTable* const* DbItfChangeTables();
