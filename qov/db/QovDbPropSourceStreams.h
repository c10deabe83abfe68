// The stream descriptors of prop sources, for the media manager's DB module: for each prop source of
// a base set, the streams it takes part in (a shared device source streams into every prop it is
// assigned to, under its site's prop as session), whether it plays now, what triggers it, its
// schedule and who owns its session.
//
// Contract: runs inside a DB request; every entry point returns an iterator over all rows at once
// (rows DRUMLT_S_QOV_PROP_SOURCE_STREAM, by SourceId then Enable), null when the layer has none. The
// one argument travels as a parameter.
#pragma once

#include <cstdint>

struct DbItf;
struct DbItfIterator;

struct DRUMLT_S_QOV_PROP_SOURCE_STREAM {
  int32_t SourceId;
  int32_t StreamId;   // the prop the stream plays into
  int32_t SessionId;  // the prop that owns the session (-1 when it has none)
  int32_t Share, AudioProfileId, Enable, Trigger, Sched;
  int32_t SchedId, SchedMode, QueueId, Step, TextEnable, TextProfileId, TextSourceId;  // -1 / 0 without event
  int32_t OwnerType, OwnerId;
};

DbItfIterator* QovDbPropSourceStreamsBySource(DbItf* itf, int32_t sourceId);
DbItfIterator* QovDbPropSourceStreamsByProp(DbItf* itf, int32_t propId);
DbItfIterator* QovDbPropSourceStreamsById(DbItf* itf, int32_t propSourceId);
DbItfIterator* QovDbPropSourceStreamsBySet(DbItf* itf, int32_t propSetId);
