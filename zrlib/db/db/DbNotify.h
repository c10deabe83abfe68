// The intake of change notifications: the JSON payload that the generated triggers publish on the
// channel "subscribe" ({"N":node,"E":events,"T":table,"C":tc,"K":key,"I":int,"S":text,"J":...}),
// parsed into DbNotifyFields, and the batch that groups consecutive notifications of one table and
// one event value (at most 1000) into DBITF_S_EVENT_KEY records for DbTableNotify.
//
// Calls: the kernel's JSON tokenizer, DbStrArena, DbTableNotify.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/db/db/DbSql.h"
#include "zrlib/db/db/DbSubscribe.h"

struct DbNotifyFields {
  uint32_t Reserved;
  const char* Table;
  int32_t Event;
  int32_t Tc;
  int64_t Key;
  int32_t Node;
  int32_t IntPar;
  const char* Text;  // null when absent or empty
};

constexpr uint32_t kDbNotifyBatchMax = 1000;

struct DbEventKeyBatch {
  const DbTable* Table = nullptr;
  int32_t Event = 0;
  std::vector<const DBITF_S_EVENT_KEY*> Keys;
  std::vector<uint32_t> Lengths;
  DbStrArena Arena{};
  // Deliveries handed to DbTableNotify (for tests and the benchmark).
  uint64_t Deliveries = 0;
};

// 1 when the payload is a notification for this node (or all nodes) with a nonzero event; strings
// land in the arena.
int DbNotifyParse(const char* payload, int32_t nodeId, DbStrArena* strings, DbNotifyFields* out);

void DbNotifyBatchInit(DbEventKeyBatch* batch);
void DbNotifyBatchFree(DbEventKeyBatch* batch);
// Adds one parsed notification; delivers the batch first when the table or event changes or it is full.
void DbNotifyBatchAdd(DbItf* itf, DbEventKeyBatch* batch, const DbNotifyFields* fields);
// Delivers what the batch holds and empties it (the table stays current).
void DbNotifyBatchDeliver(DbItf* itf, DbEventKeyBatch* batch);

// Changes lost while no LISTEN was active: how many gaps this process saw.
uint32_t DbPgListenGapCount();
