// The two statements on the sink statistics and history tables (QOV_DEV_SINK_STAT,
// QOV_DEV_SINK_HISTORY) that the site manager's DB side runs on a worker, for this node's rows.
#pragma once

#include <cstdint>

#include "qov/common/QovTypes.h"
#include "zrlib/db/db/DbItf.h"

struct DRUMLT_S_SINK_STREAM_COUNTERS {
  int32_t Process, Resync, Lost, Error, Overrun, Underrun, Delay;
};
struct DRUMLT_S_APP_RESULT {
  int32_t Type, Id;
};
struct DRUMLT_S_SINK_STREAM_STATS {
  DRUMLT_S_SINK_STREAM_COUNTERS Stream;
  int32_t ElapseTime;
  DRUMLT_S_APP_RESULT Result;
};
struct DRUMLT_S_QOV_SINK_HISTORY_STATUS {
  int32_t SinkId;
  DRUMLT_S_QOV_STREAM_KEY StreamKey;
  int32_t Status;  // DRUMLT_E_QOV_HISTORY_STATUS
};

// Updates this node's statistics row of the sink (UpCounter cleared); the DBITF_E_RESULT.
int32_t QovSmDbUpdateSinkStat(DbItf* itf, int32_t sinkId, const DRUMLT_S_SINK_STREAM_STATS* stats);
// Inserts one history row of this node; the DBITF_E_RESULT.
int32_t QovDbInsertSinkHistory(DbItf* itf, const DRUMLT_S_QOV_SINK_HISTORY_STATUS* status);
