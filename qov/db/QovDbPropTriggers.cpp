// The trigger bodies of props, prop sources, categories, prop sets and their members, prop statistics
// and schedule events, and the two stored functions they share: zrf_QOV_PROP_SOURCE_DELETE (a prop
// source goes when nothing else holds it) and zrf_QOV_UPDATE_PROP_SET (a set's Enable and Selector
// follow its schedule). The bodies keep the rows consistent and tell the subscribers, by the bits 256
// (site), 512 (zone) and 1024 (sink) with par_int = that owner's id, where a change belongs.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

// The values of QOV_SCHED_EVENT.ObjectType that tell whether ObjectId names a prop source or a
// prop set. The first is also matched against the Type of a scheduler row.
constexpr int kSchedPropSource = 983041, kSchedPropSet = 983042;

// The owner events of the prop whose id the local var_p holds: 256, 512 or 1024 by the prop's owner
// kind, par_int = the owner's id. A missing prop leaves both locals null: no table-specific event.
void DeclareOwner(DbGen* gen) {
  // For bodies that use OwnerEvents. They declare var_p themselves, since some need it for more
  // than the prop's id.
  DbGenPrintf(gen, "var_t integer;");
  DbGenPrintf(gen, "var_i integer;");
}
// Set var_p first. Code that tests var_t or var_i has to come after this call.
void OwnerEvents(DbGen* gen) {
  DbGenPrintf(gen, "select p.ObjectType,p.ObjectId into var_t,var_i from QOV_PROP p where p.Id=var_p;");
  DbGenPrintf(gen, "IF var_t=1 THEN");
  DbGenPrintf(gen, "\t#set_parint(var_i)");
  DbGenPrintf(gen, "\t#set_event(256)");
  DbGenPrintf(gen, "ELSIF var_t=2 THEN");
  DbGenPrintf(gen, "\t#set_parint(var_i)");
  DbGenPrintf(gen, "\t#set_event(512)");
  DbGenPrintf(gen, "ELSIF var_t=3 THEN");
  DbGenPrintf(gen, "\t#set_parint(var_i)");
  DbGenPrintf(gen, "\t#set_event(1024)");
  DbGenPrintf(gen, "END IF;");
}

// Text profiles and text sources without a site are private copies of the row that names them.
void DeletePrivateTexts(DbGen* gen) {
  // Reads OLD, so it belongs in delete branches, on tables that have both columns. The SiteId test
  // spares the texts that belong to a site. Removing a text profile runs TextProfileAfter, which
  // in turn removes that profile's own private light profile and text source.
  DbGenPrintf(gen, "delete from QOV_TEXT_PROFILE where Id=OLD.TextProfileId and SiteId is null;");
  DbGenPrintf(gen, "delete from QOV_TEXT_SOURCE where Id=OLD.TextSourceId and SiteId is null;");
}

// Rows are tied to their keys for life, which lets the AFTER bodies handle an update by its NEW
// keys alone, with no clean-up for an old owner. The column list serves both the test and the
// message.
void Refuse(DbGen* gen, const char* columns) {
  DbGenPrintf(gen, "IF #update AND #changed(%s) THEN", columns);
  DbGenPrintf(gen, "\t#invalid('Delete old and create new record instead of changing %s.')", columns);
  DbGenPrintf(gen, "END IF;");
}

// ---- QOV_PROP ----

void PropBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  Refuse(gen, "ObjectType,ObjectId");
  // While muting is disabled, Mute is held at -1 on the prop and its categories. CategoryBefore
  // applies the same rule to a category written later. The Mute<>-1 test leaves rows already in
  // that state untouched, so their triggers stay quiet.
  DbGenPrintf(gen, "IF NOT #delete AND NEW.MuteEnable=false THEN");
  DbGenPrintf(gen, "\t#set_column(Mute,-1)");
  DbGenPrintf(gen, "\tupdate QOV_PROP_CATEGORY set Mute=-1 where PropId=NEW.Id and Mute<>-1;");
  DbGenPrintf(gen, "END IF;");
}

// The owner events of a prop's own row: a site prop says only its site; a zone or sink prop also
// says (2048) when device sources take their settings from it.
void PropRowEvents(DbGen* gen) {
  // Works on ret, the row being written, so the insert and update branches can share it. The
  // delete branch has its own version that first checks the owner still exists.
  DbGenPrintf(gen, "IF ret.ObjectType=1 THEN");
  DbGenPrintf(gen, "\t#set_event(256)");
  DbGenPrintf(gen, "\t#set_parint(ret.ObjectId)");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen,
              "\tIF EXISTS(select 1 from QOV_PROP_SOURCE ps join QOV_DEV_SOURCE ds on ds.Id=ps.SourceId "
              "where ps.PropId=ret.Id) THEN");
  DbGenPrintf(gen, "\t\t#set_event(2048)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF ret.ObjectType=2 THEN");
  DbGenPrintf(gen, "\t\t#set_event(512)");
  DbGenPrintf(gen, "\t\t#set_parint(ret.ObjectId)");
  DbGenPrintf(gen, "\tELSIF ret.ObjectType=3 THEN");
  DbGenPrintf(gen, "\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\t#set_parint(ret.ObjectId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

void PropAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_s integer;");
    return;
  }
  DbGenPrintf(gen, "IF #insert THEN");
  PropRowEvents(gen);
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen, "\tIF #changed(Enable) THEN");
  // Zone props may inherit Enable from the site's prop, so a change there can switch their sets.
  // The sets are found from the site's devices through their sources to the props those are
  // assigned to; distinct is needed because one set can be reached through several sources.
  DbGenPrintf(gen, "\t\tIF NEW.ObjectType=1 THEN");
  DbGenPrintf(
      gen,
      "\t\t\tFOR var_s IN select distinct s.Id from QOV_DEV d join QOV_DEV_SOURCE ds on ds.DevId=d.Id "
      "join QOV_PROP_SOURCE ps on ps.SourceId=ds.Id join QOV_PROP_SET s on s.PropId=ps.PropId where "
      "d.SiteId=NEW.ObjectId LOOP");
  DbGenPrintf(gen, "\t\t\t\tPERFORM zrf_QOV_UPDATE_PROP_SET(var_s,true);");
  DbGenPrintf(gen, "\t\t\tEND LOOP;");
  // A zone prop affects just its own sets. A sink prop needs no branch, as zrf_QOV_UPDATE_PROP_SET
  // looks for a zone's prop.
  DbGenPrintf(gen, "\t\tELSIF NEW.ObjectType=2 THEN");
  DbGenPrintf(gen, "\t\t\tFOR var_s IN select s.Id from QOV_PROP_SET s where s.PropId=NEW.Id LOOP");
  DbGenPrintf(gen, "\t\t\t\tPERFORM zrf_QOV_UPDATE_PROP_SET(var_s,true);");
  DbGenPrintf(gen, "\t\t\tEND LOOP;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  // A change to a column outside this list tells no owner. The JSON notice at the end has a
  // narrower list: a changed McastPort reaches the owner without sending that notice.
  DbGenPrintf(gen,
              "\tIF #changed(AudioProfileId,AudioEqProfileId,Enable,Mute,MuteEnable,Stats,Mcast,McastPort,"
              "McastTtl,Crypt,CryptoSuite,TextEnable,TextProfileId,TextSourceId) THEN");
  PropRowEvents(gen);
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DeletePrivateTexts(gen);
  // The owner may be going away itself (a cascade): only a surviving owner is told.
  DbGenPrintf(gen, "\tIF OLD.ObjectType=1 AND EXISTS(select 1 from QOV_SITE o where o.Id=OLD.ObjectId) THEN");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\t#set_parint(OLD.ObjectId)");
  DbGenPrintf(gen,
              "\tELSIF OLD.ObjectType=2 AND EXISTS(select 1 from QOV_ZONE o where o.Id=OLD.ObjectId) THEN");
  DbGenPrintf(gen, "\t\t#set_event(512)");
  DbGenPrintf(gen, "\t\t#set_parint(OLD.ObjectId)");
  DbGenPrintf(
      gen, "\tELSIF OLD.ObjectType=3 AND EXISTS(select 1 from QOV_DEV_SINK o where o.Id=OLD.ObjectId) THEN");
  DbGenPrintf(gen, "\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\t#set_parint(OLD.ObjectId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  // Inserts and deletes pass the first test, so the column check applies to updates.
  DbGenPrintf(gen, "IF NOT #update OR #changed(Enable,Mute,MuteEnable) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,Id,ObjectType,ObjectId,Enable,Mute,MuteEnable)");
  DbGenPrintf(gen, "END IF;");
}

// ---- QOV_PROP_SOURCE ----

void PropSourceBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // PropSourceAfter cleans up sessions and statistics by these two keys on delete alone, so they
  // must not change in between.
  Refuse(gen, "PropId,SourceId");
}

void PropSourceAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_p integer;");
    DbGenPrintf(gen, "var_psi integer;");
    DeclareOwner(gen);
    return;
  }
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\tvar_p=NEW.PropId;");
  DbGenPrintf(gen, "\tvar_psi=NEW.Id;");
  DbGenPrintf(gen, "\tIF #changed(Enable,Mute,Priority,Volume) THEN");
  // The 2048 event is limited to sources of the default device and those of Type 1.
  DbGenPrintf(gen,
              "\t\tIF EXISTS(select 1 from QOV_DEV_SOURCE ds where ds.Id=NEW.SourceId and "
              "(ds.DevId=zrf_QOV_GET_DEFAULT_DEV_ID() or ds.Type=1)) THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(2048)");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\t\t#set_parstring_json_columns(new,PropId,SourceId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tvar_p=OLD.PropId;");
  DbGenPrintf(gen, "\tvar_psi=OLD.Id;");
  // Sessions and statistics are keyed by source and prop rather than by this row's id, so they are
  // removed by that pair.
  DbGenPrintf(gen, "\tdelete from QOV_SESSION where SourceId=OLD.SourceId and PropId=OLD.PropId;");
  DbGenPrintf(gen,
              "\tdelete from QOV_SESSION_SOURCE_STAT where SourceId=OLD.SourceId and PropId=OLD.PropId;");
  // TargetType 2 marks controls that point at a prop source; without that test, a control aimed at
  // another kind of object with the same id would go too.
  DbGenPrintf(gen, "\tdelete from QOV_DEV_ACCESSORY_CONTROL where TargetId=OLD.Id and TargetType=2;");
  // The row is already gone when an AFTER body runs, so it no longer counts as a use of the device
  // source.
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_DELETE_DEV_SOURCE(OLD.SourceId);");
  DbGenPrintf(gen, "\t#set_parstring_json_columns(old,PropId,SourceId)");
  DbGenPrintf(gen, "\t#set_event(4096)");
  DbGenPrintf(gen, "END IF;");
  // Runs for each operation, with var_p taken from NEW or OLD above. It also fills var_t and var_i
  // for the zone test below.
  OwnerEvents(gen);
  // A zone's subscribers need the prop source too, to find its stream.
  DbGenPrintf(gen, "IF var_t=2 THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_vals(zoneId,var_i,id,var_psi)");
  DbGenPrintf(gen, "END IF;");
}

// ---- QOV_PROP_CATEGORY ----

void ClampVolume(DbGen* gen, const char* column) {
  // With limits 20 and 80, a volume of 95 becomes 80 and one of 10 becomes 20. The lower test
  // reads ret so that it sees the first clamp: with MinVolume 90 and MaxVolume 80, 95 first
  // becomes 80 and then 90, whereas NEW would still show 95 and skip the second step.
  DbGenPrintf(gen, "\tIF NEW.%s>NEW.MaxVolume THEN", column);
  DbGenPrintf(gen, "\t\t#set_column(%s,NEW.MaxVolume)", column);
  DbGenPrintf(gen, "\tEND IF;");
  // Against the bound the caller wrote, after the upper clamp: with MinVolume above MaxVolume the
  // value ends at MinVolume.
  DbGenPrintf(gen, "\tIF ret.%s<NEW.MinVolume THEN", column);
  DbGenPrintf(gen, "\t\t#set_column(%s,NEW.MinVolume)", column);
  DbGenPrintf(gen, "\tEND IF;");
}

void CategoryBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_me boolean;");
    return;
  }
  Refuse(gen, "PropId,CategoryId");
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\tselect p.MuteEnable into var_me from QOV_PROP p where p.Id=NEW.PropId;");
  // A missing prop leaves var_me null, which is not false, so Mute is kept as written.
  DbGenPrintf(gen, "\tIF var_me=false THEN");
  DbGenPrintf(gen, "\t\t#set_column(Mute,-1)");
  DbGenPrintf(gen, "\tEND IF;");
  ClampVolume(gen, "Volume");
  // The current and the default volume are clamped separately against the same limits.
  ClampVolume(gen, "DefVolume");
  DbGenPrintf(gen, "END IF;");
}

void CategoryAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_p integer;");
    DeclareOwner(gen);
    return;
  }
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(gen, "\tvar_p=NEW.PropId;");
  DbGenPrintf(gen, "ELSIF #update THEN");
  // If none of these columns changed, var_p stays null and the owner is not told.
  DbGenPrintf(gen,
              "\tIF #changed(CategoryId,Enable,Mute,MinVolume,MaxVolume,Volume,DefVolume,TextEnable,"
              "TextProfileId,TextSourceId) THEN");
  DbGenPrintf(gen, "\t\tvar_p=NEW.PropId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DeletePrivateTexts(gen);
  DbGenPrintf(gen, "\tvar_p=OLD.PropId;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parstring(var_p::text)");
  DbGenPrintf(gen, "IF var_p IS NOT NULL THEN");
  OwnerEvents(gen);
  DbGenPrintf(gen, "END IF;");
  // This list differs from the one above. A changed DefVolume alone reaches the owner but sends no
  // JSON notice.
  DbGenPrintf(
      gen,
      "IF NOT #update OR #changed(Id,PropId,CategoryId,Mute,MinVolume,MaxVolume,Volume,TextProfileId) "
      "THEN");
  DbGenPrintf(gen,
              "\t#set_parjava_json_columns(cond,Id,PropId,CategoryId,Mute,MinVolume,MaxVolume,Volume,"
              "TextProfileId)");
  DbGenPrintf(gen, "END IF;");
}

// ---- QOV_PROP_SET and its members ----

void PropSetBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_n integer;");
    return;
  }
  // A new set has no members yet, so just updates are checked.
  DbGenPrintf(gen, "IF #update THEN");
  DbGenPrintf(gen, "\tselect count(*) into var_n from QOV_PROP_SET_SOURCE m where m.PropSetId=NEW.Id;");
  // Moving past the last member stops the set: with three members, a Selector of 4 is stored as 3
  // and Enable becomes false. For a set without members, a Selector of 1 ends as 0, disabled.
  DbGenPrintf(gen, "\tIF NEW.Selector>var_n THEN");
  DbGenPrintf(gen, "\t\t#set_column(Selector,var_n)");
  DbGenPrintf(gen, "\t\t#set_column(Enable,false)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

void PropSetAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_p integer;");
    DeclareOwner(gen);
    return;
  }
  DbGenPrintf(gen, "var_p=ret.PropId;");
  DbGenPrintf(gen, "#set_parstring(var_p::text)");
  OwnerEvents(gen);
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,PropId,Selector)");
}

// var_p is first the set's id and later the id of the set's prop, which OwnerEvents expects. Code
// that needs the set must stay above that switch.
void PropSetSourceAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_p integer;");
    DbGenPrintf(gen, "var_q integer;");
    DbGenPrintf(gen, "var_n integer;");
    DeclareOwner(gen);
    return;
  }
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(gen, "\tvar_p=NEW.PropSetId;");
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen, "\tvar_p=NEW.PropSetId;");
  DbGenPrintf(gen, "\tIF #changed(PropSourceId) THEN");
  // The member has already let go of the old prop source, so the function may remove it unless
  // something else still holds it.
  DbGenPrintf(gen, "\t\tPERFORM zrf_QOV_PROP_SOURCE_DELETE(OLD.PropSourceId);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tvar_p=OLD.PropSetId;");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_PROP_SOURCE_DELETE(OLD.PropSourceId);");
  DbGenPrintf(gen, "END IF;");
  // If the set itself is already gone, var_q is null, the owner lookup finds nothing and the
  // statements on the set match no row.
  DbGenPrintf(gen, "select s.PropId into var_q from QOV_PROP_SET s where s.Id=var_p;");
  DbGenPrintf(gen, "#set_parstring(var_q::text)");
  DbGenPrintf(gen, "select count(*) into var_n from QOV_PROP_SET_SOURCE m where m.PropSetId=var_p;");
  // A set does not outlive its last member. The count is taken after the change, so a deleted
  // member is no longer in it.
  DbGenPrintf(gen, "IF var_n=0 THEN");
  DbGenPrintf(gen, "\tdelete from QOV_PROP_SET where Id=var_p;");
  DbGenPrintf(gen, "ELSE");
  // If three members become two while Selector is 3, it is lowered to 2 here. PropSetBefore then
  // sees a Selector within the count and leaves Enable alone. Left at 3, the next update of the
  // set would switch it off.
  DbGenPrintf(gen, "\tupdate QOV_PROP_SET set Selector=var_n where Id=var_p and Selector>var_n;");
  DbGenPrintf(gen, "END IF;");
  // The owner is that of the set's prop.
  DbGenPrintf(gen, "var_p=var_q;");
  OwnerEvents(gen);
  // An insert or a changed Sequence reports the new row; a delete or another update reports the
  // old one.
  DbGenPrintf(gen, "IF #insert OR (#update AND #changed(Sequence)) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(new,Id,PropSetId)");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(old,Id,PropSetId)");
  DbGenPrintf(gen, "END IF;");
}

// ---- statistics ----

void PropStatAfter(DbGen* gen, int declare, uint32_t) {
  // Statistics rows tell no site, zone or sink; they send just the JSON notice.
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,PropId,ParentId,ParentType)");
}

void CategoryStatAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,PropId,CategoryId)");
}

// ---- QOV_SCHED_EVENT ----

void SchedEventAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\tIF NEW.ObjectType=%d THEN", kSchedPropSet);
  // A written event applies the set's schedule from its starting state, hence the reset flag.
  DbGenPrintf(gen, "\t\tPERFORM zrf_QOV_UPDATE_PROP_SET(NEW.ObjectId,true);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DeletePrivateTexts(gen);
  // Must come before the call below: zrf_QOV_PROP_SOURCE_DELETE keeps a prop source that a
  // scheduler row still names.
  DbGenPrintf(gen, "\tdelete from DB_ITF_SCHEDULERS where Id=OLD.Id;");
  DbGenPrintf(gen, "\tIF OLD.ObjectType=%d THEN", kSchedPropSource);
  DbGenPrintf(gen, "\t\tPERFORM zrf_QOV_PROP_SOURCE_DELETE(OLD.ObjectId);");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\t#set_parint(OLD.ObjectId)");
  DbGenPrintf(gen, "\tELSIF OLD.ObjectType=%d THEN", kSchedPropSet);
  // A set goes together with its event, while a prop source above goes just when nothing else
  // holds it.
  DbGenPrintf(gen, "\t\tdelete from QOV_PROP_SET where Id=OLD.ObjectId;");
  DbGenPrintf(gen, "\t\t#set_event(512)");
  DbGenPrintf(gen, "\t\t#set_parint(OLD.ObjectId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

// ---- stored functions ----

void PropSourceDeleteBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "var_source integer;");
    return;
  }
  // Paging and web sources keep their prop sources; so does one a scheduler, an accessory control or
  // a prop set still names.
  DbGenPrintf(gen,
              "delete from QOV_PROP_SOURCE ps where ps.Id=ArgPropSourceId and not exists(select 1 from "
              "QOV_DEV_SOURCE ds where ds.Id=ps.SourceId and ds.Type in (35,38,41)) and not exists(select 1 "
              "from DB_ITF_SCHEDULERS s where s.ExtId=ArgPropSourceId and s.Type=%d) and not exists(select 1 "
              "from QOV_DEV_ACCESSORY_CONTROL c where c.TargetId=ArgPropSourceId and c.TargetType=2) and not "
              "exists(select 1 from QOV_PROP_SET_SOURCE m where m.PropSourceId=ArgPropSourceId) returning "
              "ps.SourceId into var_source;",
              kSchedPropSource);
  // The variable is null when the prop source was missing or is still held. Then nothing was
  // deleted and the device source is left alone.
  DbGenPrintf(gen, "IF var_source IS NOT NULL THEN");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_DELETE_DEV_SOURCE(var_source);");
  DbGenPrintf(gen, "END IF;");
}

// Brings Enable and Selector in line with the set's event. If the joins find no row, for instance
// because the event is gone, both locals stay null and the last branch switches the set off.
void UpdatePropSetBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "var_enable boolean;");
    DbGenPrintf(gen, "var_mode integer;");
    return;
  }
  // The set is on while its scheduler runs and its zone's prop is enabled (or inherits an enabled
  // site prop).
  DbGenPrintf(gen,
              "select c.STARTED and (zp.Enable=1 or (zp.Enable=-1 and sp.Enable=1)),e.Mode into "
              "var_enable,var_mode from QOV_SCHED_EVENT e join DB_ITF_SCHEDULERS c on c.Id=e.Id join "
              "QOV_PROP_SET s on s.Id=e.ObjectId join QOV_PROP zp on zp.Id=s.PropId and zp.ObjectType=2 join "
              "QOV_ZONE z on z.Id=zp.ObjectId join QOV_PROP sp on sp.ObjectType=1 and sp.ObjectId=z.SiteId "
              "where e.ObjectId=ArgId and e.ObjectType=%d limit 1;",
              kSchedPropSet);
  // Rows already in the wanted state are left alone, so a repeated call notifies nobody.
  DbGenPrintf(gen, "IF var_enable THEN");
  // Here the set resumes at the member where Selector stands. Mode 2 does so even on a reset;
  // other modes do when ArgReset is false.
  DbGenPrintf(gen, "\tIF var_mode=2 OR NOT ArgReset THEN");
  DbGenPrintf(gen, "\t\tupdate QOV_PROP_SET set Enable=true where Id=ArgId and Enable=false;");
  DbGenPrintf(gen, "\tELSIF var_mode=3 THEN");
  // Mode 3 restarts at the first member. The Enable=false test keeps a set that is already playing
  // from jumping back to member 1. In mode 1 a reset call while the schedule runs matches neither
  // branch and changes nothing.
  DbGenPrintf(gen, "\t\tupdate QOV_PROP_SET set Enable=true,Selector=1 where Id=ArgId and Enable=false;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF var_mode=1 AND ArgReset THEN");
  // Selector 0 matches no member, as they are counted from 1. The second half of the test also
  // catches a set that is already off but still has a member selected.
  DbGenPrintf(gen,
              "\tupdate QOV_PROP_SET set Enable=false,Selector=0 where Id=ArgId and (Enable or Selector is "
              "distinct from 0);");
  DbGenPrintf(gen, "ELSE");
  // Selector is kept, so a later start without a reset, or in mode 2, goes on from the same
  // member.
  DbGenPrintf(gen, "\tupdate QOV_PROP_SET set Enable=false where Id=ArgId and Enable;");
  DbGenPrintf(gen, "END IF;");
}

}  // namespace

const DbGenCallback kQovPropBefore[] = {PropBefore};
const DbGenCallback kQovPropAfter[] = {PropAfter};
const DbGenCallback kQovPropSourceBefore[] = {PropSourceBefore};
const DbGenCallback kQovPropSourceAfter[] = {PropSourceAfter};
const DbGenCallback kQovPropCategoryBefore[] = {CategoryBefore};
const DbGenCallback kQovPropCategoryAfter[] = {CategoryAfter};
const DbGenCallback kQovPropSetBefore[] = {PropSetBefore};
const DbGenCallback kQovPropSetAfter[] = {PropSetAfter};
const DbGenCallback kQovPropSetSourceAfter[] = {PropSetSourceAfter};
const DbGenCallback kQovPropStatAfter[] = {PropStatAfter};
const DbGenCallback kQovPropCategoryStatAfter[] = {CategoryStatAfter};
const DbGenCallback kQovSchedEventAfter[] = {SchedEventAfter};

// The bodies use the argument names given here, so a rename has to be made in both places. Callers
// in the trigger texts put zrf_ before the function name.
const DbStoredFunc kQovPropSetSourceFuncs[] = {
    {PropSourceDeleteBody, "QOV_PROP_SOURCE_DELETE", "ArgPropSourceId int", nullptr},
    {UpdatePropSetBody, "QOV_UPDATE_PROP_SET", "ArgId int,ArgReset bool", nullptr},
};
// Counted here, where the array's size is known, so a function added above is included without
// further change.
uint32_t QovPropSetSourceFuncCount() {
  return Count(kQovPropSetSourceFuncs);
}

}  // namespace qovdb
