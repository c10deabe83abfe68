// The trigger bodies of sinks, their statistics and their history, and the two zone-sink walks:
// zrf_QOV_GET_ZONE_SINK_Q1 (every sink in a zone and the zones below it) and
// zrf_QOV_GET_SINK_CONTENT_ZONE_Q1 (the content-carrying zones a sink plays in). Sinks the media
// manager plays (RTP 32, hardware endpoint 33, web 34) say 256/512 on change/delete; device sinks
// 1024/2048 with their device's StringId.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

void SinkAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_string_id text;");
    return;
  }
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\tIF NEW.Type in (32,33,34) THEN");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\t#set_parint(NEW.Type)");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\tselect d.StringId into var_string_id from QOV_DEV d where d.Id=NEW.DevId;");
  DbGenPrintf(gen, "\t\tIF var_string_id IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\t\t#set_parint(NEW.EndpointId)");
  DbGenPrintf(gen, "\t\t\t#set_parstring(var_string_id)");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  // The sink's own settings row (PropId) goes with it.
  DbGenPrintf(gen, "\tIF OLD.Type in (32,33,34) THEN");
  DbGenPrintf(gen, "\t\tIF OLD.Type=32 THEN");
  DbGenPrintf(gen, "\t\t\tdelete from QOV_RTP_SOURCE where Id=OLD.PropId;");
  DbGenPrintf(gen, "\t\tELSIF OLD.Type=34 THEN");
  DbGenPrintf(gen, "\t\t\tdelete from QOV_WEB_ENDPOINT where Id=OLD.PropId;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\t\t#set_event(512)");
  DbGenPrintf(gen, "\t\t#set_parint(OLD.Type)");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\tselect d.StringId into var_string_id from QOV_DEV d where d.Id=OLD.DevId;");
  DbGenPrintf(gen, "\t\tIF var_string_id IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(2048)");
  DbGenPrintf(gen, "\t\t\t#set_parint(OLD.EndpointId)");
  DbGenPrintf(gen, "\t\t\t#set_parstring(var_string_id)");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,DevId,Type)");
}

constexpr const char kCounters[][12] = {"Rx", "Lost", "Resync", "Error", "Overrun", "Underrun", "Correction"};

// A report without UpCounter adds its counts to the stored ones; a new source starts them afresh.
void SinkStatBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(gen, "\t#set_column(UpdateTime,'-infinity')");
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen, "\t#set_column(UpdateTime,localtimestamp)");
  DbGenPrintf(gen, "\tIF #changed(SourceId) AND NEW.SourceId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t#set_column(Result_Type,0)");
  DbGenPrintf(gen, "\t\t#set_column(Result_Id,0)");
  for (const char* c : kCounters) DbGenPrintf(gen, "\t\t#set_column(%s,0)", c);
  DbGenPrintf(gen, "\t\t#set_column(AvrDelay,0)");
  DbGenPrintf(gen, "\tELSIF NEW.UpCounter IS NULL THEN");
  for (const char* c : kCounters) DbGenPrintf(gen, "\t\t#set_column(%s,OLD.%s+NEW.%s)", c, c, c);
  DbGenPrintf(gen, "\tEND IF;");
  // A report is no counter of its own: the stored one stays (also when the report names a new source).
  DbGenPrintf(gen, "\tIF NEW.UpCounter IS NULL THEN");
  DbGenPrintf(gen, "\t\t#set_column(UpCounter,OLD.UpCounter)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

void SinkStatAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #update OR #changed(SourceId,PropId) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,SinkId)");
  DbGenPrintf(gen, "END IF;");
}

// Bounded over the whole table, by the limits of the site of the sink's device.
void SinkHistoryBefore(DbGen* gen, int declare, uint32_t) {
  QovHistoryPruneBody(
      gen, declare, "QOV_DEV_SINK_HISTORY",
      "select s.HistoryItems,s.HistoryDays into var_items,var_days from QOV_DEV_SINK k join QOV_DEV "
      "v on v.Id=k.DevId join QOV_SITE s on s.Id=v.SiteId where k.Id=NEW.SinkId;");
}

// The walks rely on the zone graph being acyclic (the zone-bind trigger); "union" stops them on a
// stored cycle all the same.
void ZoneSinkBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(
      gen,
      "RETURN QUERY with recursive q0(Id) as (select ArgZoneId union select b.ChildId from QOV_ZONE_BIND b "
      "join q0 on b.ZoneId=q0.Id) select distinct zs.SinkId from QOV_ZONE_SINK zs join q0 on "
      "zs.ZoneId=q0.Id;");
}

void SinkContentZoneBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(
      gen,
      "RETURN QUERY with recursive q0(Id) as (select zs.ZoneId from QOV_ZONE_SINK zs where "
      "zs.SinkId=ArgSinkId union select b.ZoneId from QOV_ZONE_BIND b join q0 on b.ChildId=q0.Id) select "
      "distinct z.Id from q0 join QOV_ZONE z on z.Id=q0.Id where z.Type in (1,3,4,5);");
}

}  // namespace

const DbGenCallback kQovDevSinkAfter[] = {SinkAfter};
const DbGenCallback kQovDevSinkStatBefore[] = {SinkStatBefore};
const DbGenCallback kQovDevSinkStatAfter[] = {SinkStatAfter};
const DbGenCallback kQovDevSinkHistoryBefore[] = {SinkHistoryBefore};

const DbStoredFunc kQovDevSinkFuncs[] = {
    {ZoneSinkBody, "QOV_GET_ZONE_SINK_Q1", "ArgZoneId int", "table(SinkId int)"},
    {SinkContentZoneBody, "QOV_GET_SINK_CONTENT_ZONE_Q1", "ArgSinkId int", "table(ZoneId int)"},
};
uint32_t QovDevSinkFuncCount() {
  return Count(kQovDevSinkFuncs);
}

}  // namespace qovdb
