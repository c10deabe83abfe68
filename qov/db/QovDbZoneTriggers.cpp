// The trigger bodies of sites, the global settings row, zones, zone binds and zone sinks, and
// zrf_QOV_GET_ROOT_ZONE_ID. The installation's own site and the global settings row cannot be
// deleted, the zone graph stays free of cycles, and a web sink goes with its last zone.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

void SiteBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete AND EXISTS(select 1 from QOV_GLOBAL_PROP g where g.Uuid=OLD.Uuid) THEN");
  DbGenPrintf(gen, "\t#invalid('Private site cannot be deleted')");
  DbGenPrintf(gen, "END IF;");
}

void SiteAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #update OR #changed(Name) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,Name)");
  DbGenPrintf(gen, "END IF;");
}

// Raised after the row (and its delete rules) went, so the whole statement is undone with it.
void GlobalPropAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen, "\t#invalid('Global settings cannot be deleted')");
  DbGenPrintf(gen, "END IF;");
}

void ZoneAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen, "\tdelete from QOV_DEV_ACCESSORY_CONTROL where TargetId=OLD.Id and TargetType=3;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parint(ret.SiteId)");
  DbGenPrintf(gen, "IF NOT #update OR #changed(Name,ApiPriority) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,Id,Name,Type,ApiPriority)");
  DbGenPrintf(gen, "END IF;");
}

// The walk reads the binds as they are before the statement; "union" collects each zone once, so it
// ends even on a cycle that is already stored.
void ZoneBindBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen,
              "\tIF NEW.ZoneId=NEW.ChildId OR EXISTS(with recursive below(Id) as (select b.ChildId from "
              "QOV_ZONE_BIND b where b.ZoneId=NEW.ChildId union select b.ChildId from QOV_ZONE_BIND b join "
              "below on b.ZoneId=below.Id) select 1 from below where below.Id=NEW.ZoneId) THEN");
  DbGenPrintf(gen, "\t\t#invalid('Zone bind cycle detected')");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

void ZoneBindAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parint(ret.ChildId)");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,ZoneId,ChildId)");
}

// Sinks of the RTP (32), hardware endpoint (33) and web (34) kinds are the ones a zone plays to.
void ZoneSinkAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen,
              "\tdelete from QOV_DEV_SINK s where s.Id=OLD.SinkId and s.Type=34 and not exists(select 1 from "
              "QOV_ZONE_SINK z where z.SinkId=OLD.SinkId);");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parint(ret.SinkId)");
  DbGenPrintf(gen,
              "IF EXISTS(select 1 from QOV_DEV_SINK s where s.Id=ret.SinkId and s.Type in (32,33,34)) THEN");
  DbGenPrintf(gen, "\tIF #delete THEN");
  DbGenPrintf(gen, "\t\t#set_event(512)");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  // A sink in a physical zone is placed: its device is no longer waiting to be screened.
  DbGenPrintf(gen, "IF EXISTS(select 1 from QOV_ZONE z where z.Id=ret.ZoneId and z.Type=0) THEN");
  DbGenPrintf(
      gen,
      "\tdelete from QOV_DEV_SCREENING_STAT t where t.DevId=(select s.DevId from QOV_DEV_SINK s where "
      "s.Id=ret.SinkId);");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,ZoneId,SinkId)");
}

void RootZoneBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "var_site integer;");
    return;
  }
  DbGenPrintf(gen, "var_site=ArgSiteId;");
  DbGenPrintf(gen, "IF ArgSiteId=-1 THEN");
  DbGenPrintf(gen, "\tvar_site=zrf_QOV_GET_DEFAULT_SITE_ID();");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(
      gen,
      "RETURN (select z.Id from QOV_ZONE z where z.SiteId=var_site and z.Type=0 and not exists(select 1 "
      "from QOV_ZONE_BIND b join QOV_ZONE p on p.Id=b.ZoneId where b.ChildId=z.Id and p.Type=0) limit "
      "1);");
}

}  // namespace

const DbGenCallback kQovSiteBefore[] = {SiteBefore};
const DbGenCallback kQovSiteAfter[] = {SiteAfter};
const DbGenCallback kQovGlobalPropAfter[] = {GlobalPropAfter};
const DbGenCallback kQovZoneAfter[] = {ZoneAfter};
const DbGenCallback kQovZoneBindBefore[] = {ZoneBindBefore};
const DbGenCallback kQovZoneBindAfter[] = {ZoneBindAfter};
const DbGenCallback kQovZoneSinkAfter[] = {ZoneSinkAfter};

const DbStoredFunc kQovZoneBindFuncs[] = {
    {RootZoneBody, "QOV_GET_ROOT_ZONE_ID", "ArgSiteId integer", "integer"},
};
uint32_t QovZoneBindFuncCount() {
  return Count(kQovZoneBindFuncs);
}

}  // namespace qovdb
