/*
 * Runs two fixed SQL statements through ApiDbItfCommand, each paired with a parameter descriptor
 * whose count and integer kinds have to match the values passed after it; both bind the node id of
 * the DbItf as $1.
 */
#include "qov/common/QovDbSinkStat.h"

#include "zrlib/db/db/DbSchema.h"

namespace {

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kInts[] = {kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt, kInt};
const DbCursor kStatParams = {"QOV_DEV_SINK_STAT_UPDATE", nullptr, nullptr, nullptr, 0, 11, kInts, {}};
// Shares kInts with the update and uses only its first 6 entries.
const DbCursor kHistoryParams = {"QOV_DEV_SINK_HISTORY_INSERT", nullptr, nullptr, nullptr, 0, 6, kInts, {}};

}  // namespace

// Values bind by position: Lost goes to $4 and Resync to $5, although the struct holds Resync
// before Lost.
int32_t QovSmDbUpdateSinkStat(DbItf* itf, int32_t sinkId, const DRUMLT_S_SINK_STREAM_STATS* s) {
  return ApiDbItfCommand(
      itf,
      "update QOV_DEV_SINK_STAT set Rx=$3, Lost=$4, Resync=$5, Error=$6, Overrun=$7, Underrun=$8,"
      " AvrDelay=$9, Result_Type=$10, Result_Id=$11, UpCounter=null where NodeId=$1 and SinkId=$2",
      &kStatParams, 11, ApiDbItfNodeId(itf), sinkId, s->Stream.Process, s->Stream.Lost, s->Stream.Resync,
      s->Stream.Error, s->Stream.Overrun, s->Stream.Underrun, s->Stream.Delay, s->Result.Type, s->Result.Id);
}

int32_t QovDbInsertSinkHistory(DbItf* itf, const DRUMLT_S_QOV_SINK_HISTORY_STATUS* h) {
  return ApiDbItfCommand(
      itf,
      "insert into QOV_DEV_SINK_HISTORY (NodeId, SinkId, SourceId, PropId, StreamType, Status)"
      " values ($1, $2, $3, $4, $5, $6)",
      &kHistoryParams, 6, ApiDbItfNodeId(itf), h->SinkId, h->StreamKey.SourceId, h->StreamKey.PropId,
      h->StreamKey.Type, h->Status);
}
