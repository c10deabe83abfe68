// The trigger bodies of devices, discovered devices and their site bindings, device sources and
// inputs, RTP payload types, accessories, their controls, zone bindings and states, and screening
// states; and zrf_QOV_DELETE_DEV_SOURCE, which removes a device source that was only made for the
// moment (a temporary one, or a temporary reference nobody uses any more). The installation's own
// device cannot be deleted; a device whose SIP user went goes too; discovered devices write their
// status changes into the device history.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

// ObjectType values of the QOV_TEMPORARY rows that mark a device source. They are formatted into
// the SQL text below, so a changed value takes effect in the database once the function is
// generated anew.
constexpr int kTemporaryDevSource = 1, kTemporaryDevSourceRef = 3;

// Emits the body in two branches, chosen by the kind of mark the source carries. A source without
// a mark matches neither branch and stays, so calling the function with the Id of a permanent
// source changes nothing. There are no variables, hence nothing to emit in the declare pass.
void DeleteDevSourceBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(gen, "IF EXISTS(select 1 from QOV_TEMPORARY t where t.ObjectType=%d and t.ObjectId=ArgId) THEN",
              kTemporaryDevSource);
  DbGenPrintf(gen, "\tdelete from QOV_DEV_SOURCE where Id=ArgId;");
  // A marked reference goes once neither table names it as SourceId. With one QOV_PROP_SOURCE row
  // left for source 12, a call with ArgId 12 leaves it in place; after that row is gone, the same
  // call deletes it.
  DbGenPrintf(
      gen,
      "ELSIF EXISTS(select 1 from QOV_TEMPORARY t where t.ObjectType=%d and t.ObjectId=ArgId) AND NOT "
      "EXISTS(select 1 from QOV_PROP_SOURCE ps where ps.SourceId=ArgId) AND NOT EXISTS(select 1 from "
      "QOV_TMPL_SET_SOURCE ts where ts.SourceId=ArgId) THEN",
      kTemporaryDevSourceRef);
  DbGenPrintf(gen, "\tdelete from QOV_DEV_SOURCE where Id=ArgId;");
  DbGenPrintf(gen, "END IF;");
}

// An SQL expression, not a value: it is spliced into the trigger text and evaluated by the
// database each time the test runs.
constexpr const char kDefaultDev[] = "zrf_QOV_GET_DEFAULT_DEV_ID()";

// ---- QOV_DEV ----

void DevBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // The check sits in the before trigger so that the row is refused before anything that hangs on
  // it is touched. A device whose Uuid is null equals no Uuid in QOV_GLOBAL_PROP and passes.
  DbGenPrintf(gen, "IF #delete AND EXISTS(select 1 from QOV_GLOBAL_PROP g where g.Uuid=OLD.Uuid) THEN");
  DbGenPrintf(gen, "\t#invalid('Private leader device cannot be deleted')");
  DbGenPrintf(gen, "END IF;");
}

// Reports device changes as event values with the StringId or SIP user as parameter, and cleans up
// after a delete. An enabled insert sets 256. Switching Enable on sets 256, and 1024 if there is a
// SIP user; switching it off sets 512 and 2048 in the same way. A changed SipUserId is handled on
// its own after that, since it can change while Enable stays as it is.
void DevAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(gen, "\tIF NEW.Enable THEN");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen, "\tIF #changed(Enable) THEN");
  DbGenPrintf(gen, "\t\tIF NEW.Enable THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\t\tIF NEW.SipUserId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\t\t#set_parint(NEW.SipUserId)");
  DbGenPrintf(gen, "\t\t\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\t\tEND IF;");
  DbGenPrintf(gen, "\t\tELSE");
  DbGenPrintf(gen, "\t\t\t#set_parstring(NEW.StringId)");
  DbGenPrintf(gen, "\t\t\t#set_event(512)");
  DbGenPrintf(gen, "\t\t\tIF NEW.SipUserId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\t\t#set_parint(NEW.SipUserId)");
  DbGenPrintf(gen, "\t\t\t\t#set_event(2048)");
  DbGenPrintf(gen, "\t\t\tEND IF;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\t#set_event_columns(256,UserId,ConnectAddr,Name,TimeSync)");
  DbGenPrintf(gen, "\tIF #changed(SipUserId) THEN");
  DbGenPrintf(gen, "\t\tIF NEW.SipUserId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\t#set_parint(NEW.SipUserId)");
  DbGenPrintf(gen, "\t\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\tELSE");
  // A device lives by its SIP user: when that goes (or is taken away), the device goes too.
  DbGenPrintf(gen, "\t\t\t#set_parint(OLD.SipUserId)");
  DbGenPrintf(gen, "\t\t\t#set_parstring(OLD.StringId)");
  DbGenPrintf(gen, "\t\t\t#set_event(2048)");
  // The delete runs the device triggers again from inside the update. By then the row's SipUserId
  // is null, so the SIP user has to be reported from OLD before this point. DevBefore applies to
  // this delete as well, so the installation's own device is refused here too.
  DbGenPrintf(gen, "\t\t\tdelete from QOV_DEV where Id=NEW.Id;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  // In a delete the row's values are in OLD, so this branch reads nothing from NEW.
  DbGenPrintf(gen, "\t#set_parstring(OLD.StringId)");
  DbGenPrintf(gen, "\t#set_event(512)");
  DbGenPrintf(gen, "\tIF OLD.SipUserId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tdelete from SIP_STACK_REGISTRAR where UserId=OLD.SipUserId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF OLD.UserId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tdelete from SEC_USER_CLIENTS where Id=OLD.UserId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  // Inserts and deletes publish the columns without a further test. An update does so for these
  // three columns; one that changes ConnectAddr alone skips this block.
  DbGenPrintf(gen, "IF NOT #update OR #changed(Enable,Type,Name) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,Id,StringId,Type,Name,Enable)");
  DbGenPrintf(gen, "END IF;");
}

// ---- QOV_DIS_DEV and its site bindings ----

void DisDevBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // -1 from a caller keeps the status it has (none yet: 0).
  DbGenPrintf(gen, "IF #insert AND NEW.Status=-1 THEN");
  DbGenPrintf(gen, "\t#set_column(Status,0)");
  // A plain update that writes -1 over 32 puts 32 back before the row is stored. DisDevAfter then
  // sees an unchanged Status and writes no history.
  DbGenPrintf(gen, "ELSIF #update AND NEW.Status=-1 THEN");
  DbGenPrintf(gen, "\t#set_column(Status,OLD.Status)");
  DbGenPrintf(gen, "END IF;");
}

// The device of the row's StringId, its last recorded status, and the status to record when it
// differs.
void DisDevLastStatus(DbGen* gen, const char* indent) {
  // StringIds are compared without regard to case. The insert in QovDbDevInsertFromRecord relies
  // on a unique index over the same lower() expression, so at most one device matches.
  DbGenPrintf(gen, "%sselect d.Id into var_i from QOV_DEV d where lower(d.StringId)=lower(NEW.StringId);",
              indent);
  // The newest entry by Time; Id settles entries that share a Time.
  DbGenPrintf(
      gen,
      "%sselect h.Status into var_l from QOV_DEV_HISTORY h where h.DevId=var_i order by h.Time desc,h.Id "
      "desc limit 1;",
      indent);
  // IS DISTINCT FROM treats null as a value. A device with no history leaves var_l null, so its
  // first status counts as different, where a plain <> would yield null and skip it.
  DbGenPrintf(gen, "%sIF NEW.Status IS DISTINCT FROM var_l THEN", indent);
  DbGenPrintf(gen, "%s\tvar_s=NEW.Status;", indent);
  DbGenPrintf(gen, "%sEND IF;", indent);
}

// Decides whether a status change belongs in the history and leaves the answer in var_s; null
// means nothing to write. The branches fill var_i with the device and var_s with the status, and
// the one insert at the end serves them all. A new branch must set both.
void DisDevAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_i integer;");
    DbGenPrintf(gen, "var_l integer;");
    DbGenPrintf(gen, "var_s integer;");
    return;
  }
  DbGenPrintf(gen, "IF #insert THEN");
  // A device first seen with status 0 or 1 leaves no history entry.
  DbGenPrintf(gen, "\tIF NEW.Status>1 THEN");
  DisDevLastStatus(gen, "\t\t");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen, "\tIF #changed(Status) THEN");
  DbGenPrintf(gen, "\t\tIF NEW.Status=32 THEN");
  // Reaching 32 clears a pending Upgrade. The test for Upgrade<>0 keeps the update from touching a
  // row that is already 0, which would run the device triggers for nothing.
  DbGenPrintf(gen,
              "\t\t\tupdate QOV_DEV set Upgrade=0 where lower(StringId)=lower(NEW.StringId) and Upgrade<>0;");
  DbGenPrintf(gen,
              "\t\t\tselect d.Id into var_i from QOV_DEV d where lower(d.StringId)=lower(NEW.StringId);");
  // No comparison with the last entry is needed here: the enclosing test has already established
  // that Status has just become 32.
  DbGenPrintf(gen, "\t\t\tvar_s=32;");
  DbGenPrintf(gen, "\t\tELSE");
  // A device that is no longer synchronised has not detected its accessories either.
  DbGenPrintf(
      gen,
      "\t\t\tupdate QOV_DEV_ACCESSORY_STAT set State=0 where State<>0 and AccessoryId in (select a.Id "
      "from QOV_DEV_ACCESSORY a join QOV_DEV d on d.Id=a.DevId where "
      "lower(d.StringId)=lower(NEW.StringId));");
  // Going from 32 to 1 is looked up, and recorded if the last entry is not already 1. Going from 0
  // to 1 is passed over, since the old status was not 32 and the new one is not above 1. Going
  // from 1 to 5 is looked up because 5 is above 1.
  DbGenPrintf(gen, "\t\t\tIF OLD.Status=32 OR NEW.Status>1 THEN");
  DisDevLastStatus(gen, "\t\t\t\t");
  DbGenPrintf(gen, "\t\t\tEND IF;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  // Insert and update are taken above, so this is the delete of a row that stood at 32. There is
  // no new status to copy, and 1 is recorded instead. Deleting a row with another status writes
  // nothing.
  DbGenPrintf(gen, "ELSIF OLD.Status=32 THEN");
  DbGenPrintf(gen, "\tselect d.Id into var_i from QOV_DEV d where lower(d.StringId)=lower(OLD.StringId);");
  DbGenPrintf(gen, "\tvar_s=1;");
  DbGenPrintf(gen, "END IF;");
  // The history entry and the published columns go together: a status that was not worth recording
  // is not published either.
  DbGenPrintf(gen, "IF var_s IS NOT NULL THEN");
  DbGenPrintf(gen, "\tinsert into QOV_DEV_HISTORY (Type,DevId,Status) values (0,var_i,var_s);");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,Id,StringId,Status)");
  DbGenPrintf(gen, "END IF;");
}

// A discovered device that neither DNS-SD nor the cloud connection sees lives only by its site
// bindings: it goes with the last one.
void DisDevSiteAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_bonjour boolean;");
    DbGenPrintf(gen, "var_w7q boolean;");
    return;
  }
  DbGenPrintf(gen, "IF #delete THEN");
  // FOR UPDATE locks the parent row, so two transactions that each remove one of the last two
  // bindings take turns. Under read committed the second one's NOT EXISTS then sees the first
  // one's delete and removes the parent. Without the lock both could see the other's binding and
  // leave the parent behind.
  DbGenPrintf(
      gen,
      "\tselect d.Bonjour,d.W7q into var_bonjour,var_w7q from QOV_DIS_DEV d where d.Id=OLD.DisDevId FOR "
      "UPDATE;");
  // If the parent row is already gone, both variables are null, the comparisons yield null and the
  // branch is skipped.
  DbGenPrintf(
      gen,
      "\tIF var_bonjour=false AND var_w7q=false AND NOT EXISTS(select 1 from QOV_DIS_DEV_SITE s where "
      "s.DisDevId=OLD.DisDevId) THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_DIS_DEV where Id=OLD.DisDevId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

// ---- QOV_DEV_SOURCE and its inputs ----

void DevSourceBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #insert THEN");
  // A Latency of 0 on insert asks for the default: 80 for types 33 and 34, 40 for the others. A
  // value other than 0 is kept, and an update to 0 is stored as it is.
  DbGenPrintf(gen, "\tIF NEW.Latency=0 THEN");
  DbGenPrintf(gen, "\t\tIF NEW.Type in (33,34) THEN");
  DbGenPrintf(gen, "\t\t\t#set_column(Latency,80)");
  DbGenPrintf(gen, "\t\tELSE");
  DbGenPrintf(gen, "\t\t\t#set_column(Latency,40)");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  // Share is forced for these types, whatever the caller passed. A type 33 source inserted with
  // Latency 0 ends with 80 and Share true; a type 34 source gets the 80 but keeps the caller's
  // Share.
  DbGenPrintf(gen, "\tIF NEW.Type in (1,32,33,35,36,38,41) THEN");
  DbGenPrintf(gen, "\t\t#set_column(Share,true)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

// Sources of the installation's own device set their events directly. For other devices type 1
// sources matter, and the device's StringId has to be looked up first; without one no event is
// set. The delete branch also removes what belongs to the source in other tables.
void DevSourceAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_s integer;");
    DbGenPrintf(gen, "var_string_id text;");
    return;
  }
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(gen, "\tIF NEW.DevId=%s THEN", kDefaultDev);
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tELSIF NEW.Type=1 THEN");
  DbGenPrintf(gen, "\t\tselect d.StringId into var_string_id from QOV_DEV d where d.Id=NEW.DevId;");
  DbGenPrintf(gen, "\t\tIF var_string_id IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\t#set_parstring(var_string_id)");
  DbGenPrintf(gen, "\t\t\t#set_event(2048)");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #update THEN");
  // The sets whose current selection (member number Selector by Sequence) plays this source.
  DbGenPrintf(gen, "\tIF #changed(Enable) THEN");
  // Positions are counted over all members of a set before the join narrows to this source;
  // filtering inside the subselect would renumber them. With members at Sequence 10, 20 and 30 and
  // Selector 2, the set is updated if the member at 20 plays this source. Numbering starts at 1,
  // so a Selector of 0 matches no member.
  DbGenPrintf(
      gen,
      "\t\tFOR var_s IN select distinct x.PropSetId from (select m.PropSetId,m.PropSourceId,row_number() "
      "over (partition by m.PropSetId order by m.Sequence,m.Id) as Pos from QOV_PROP_SET_SOURCE m) x join "
      "QOV_PROP_SET s on s.Id=x.PropSetId and s.Selector=x.Pos join QOV_PROP_SOURCE ps on "
      "ps.Id=x.PropSourceId where ps.SourceId=NEW.Id LOOP");
  DbGenPrintf(gen, "\t\t\tPERFORM zrf_QOV_UPDATE_PROP_SET(var_s,false);");
  DbGenPrintf(gen, "\t\tEND LOOP;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF NEW.DevId=%s THEN", kDefaultDev);
  // The tests run from the widest effect to the narrowest, and the first match wins. 1280 is 1024
  // + 256, the two values the later branches set singly, so a change of both Latency and Volume is
  // covered here.
  DbGenPrintf(gen, "\t\tIF #changed(Enable,Latency,AudioProfileId) THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(1280)");
  DbGenPrintf(gen, "\t\tELSIF #changed(DevId,Type,PropId,MonitorId) THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\tELSIF #changed(CategoryId,Volume) THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\tEND IF;");
  // Either side counts, so a source that changes to or from type 1 is reported as well.
  DbGenPrintf(gen, "\tELSIF NEW.Type=1 OR OLD.Type=1 THEN");
  DbGenPrintf(gen, "\t\tselect d.StringId into var_string_id from QOV_DEV d where d.Id=OLD.DevId;");
  DbGenPrintf(gen, "\t\tIF var_string_id IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\tIF #changed(Enable,Latency,AudioProfileId,AudioEqProfileId) THEN");
  DbGenPrintf(gen, "\t\t\t\t#set_parstring(var_string_id)");
  // 3072 is 2048 + 1024, the values of the two branches below.
  DbGenPrintf(gen, "\t\t\t\t#set_event(3072)");
  DbGenPrintf(gen, "\t\t\tELSIF #changed(DevId,Type,Share) THEN");
  DbGenPrintf(gen, "\t\t\t\t#set_parstring(var_string_id)");
  DbGenPrintf(gen, "\t\t\t\t#set_event(2048)");
  DbGenPrintf(gen, "\t\t\tELSIF #changed(CategoryId,Volume) THEN");
  DbGenPrintf(gen, "\t\t\t\t#set_event(1024)");
  DbGenPrintf(gen, "\t\t\tEND IF;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tIF OLD.DevId=%s THEN", kDefaultDev);
  DbGenPrintf(gen, "\t\t#set_parint(OLD.Type)");
  DbGenPrintf(gen, "\t\t#set_event(512)");
  DbGenPrintf(gen, "\tELSIF OLD.Type=1 THEN");
  // When the device row has gone before its sources, the lookup finds nothing and no event is set.
  DbGenPrintf(gen, "\t\tselect d.StringId into var_string_id from QOV_DEV d where d.Id=OLD.DevId;");
  DbGenPrintf(gen, "\t\tIF var_string_id IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t\t#set_parint(OLD.EndpointId)");
  DbGenPrintf(gen, "\t\t\t#set_parstring(var_string_id)");
  DbGenPrintf(gen, "\t\t\t#set_event(4096)");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  // The table that TargetId points into depends on TargetType, so a plain foreign key cannot clear
  // these rows and the trigger does it. Controls that target something else are left alone.
  DbGenPrintf(gen, "\tdelete from QOV_DEV_ACCESSORY_CONTROL where TargetId=OLD.Id and TargetType=1;");
  // The row of the source's own kind that PropId names.
  DbGenPrintf(gen, "\tIF OLD.Type=1 THEN");
  // PropId is a bare number whose table follows from Type: 7 means playlist 7 for type 34 and web
  // endpoint 7 for type 41. A wrong pairing in this chain would delete an unrelated row with the
  // same Id.
  DbGenPrintf(gen, "\t\tdelete from QOV_DEV_SOURCE_INPUT where Id=OLD.PropId;");
  DbGenPrintf(gen, "\tELSIF OLD.Type=32 THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_RTP_SOURCE where Id=OLD.PropId;");
  DbGenPrintf(gen, "\tELSIF OLD.Type=33 THEN");
  DbGenPrintf(gen, "\t\tdelete from MEDIA_NET_SOURCE where Id=OLD.PropId;");
  DbGenPrintf(gen, "\tELSIF OLD.Type=34 THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_PLAYLIST where Id=OLD.PropId;");
  DbGenPrintf(gen, "\tELSIF OLD.Type=41 THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_WEB_ENDPOINT where Id=OLD.PropId;");
  // A paging source is a telephony user; the telephony tables exist only where call control runs.
  DbGenPrintf(gen, "\tELSIF OLD.Type in (35,38) AND to_regclass('cct_users') IS NOT NULL THEN");
  // The column is looked up before the delete names it. PL/pgSQL plans a statement when it is
  // first reached, so a database without the column never meets the inner delete and raises no
  // error.
  DbGenPrintf(
      gen,
      "\t\tIF EXISTS(select 1 from information_schema.columns c where c.table_schema=current_schema() and "
      "c.table_name='cct_routers_number' and c.column_name='dest_id') THEN");
  DbGenPrintf(gen, "\t\t\tdelete from CCT_ROUTERS_NUMBER where Dest_Type=3 and Dest_Id=OLD.PropId;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\t\tdelete from CCT_USERS where Id=OLD.PropId;");
  DbGenPrintf(gen, "\tEND IF;");
  // Texts and profiles that carry a SiteId outlive the source; those without one go with it.
  DbGenPrintf(gen, "\tdelete from QOV_TEXT_PROFILE where Id=OLD.TextProfileId and SiteId is null;");
  DbGenPrintf(gen, "\tdelete from QOV_TEXT_SOURCE where Id=OLD.TextSourceId and SiteId is null;");
  DbGenPrintf(gen, "END IF;");
  // Changing the Volume of a type 33 source publishes nothing, while renaming or deleting it does.
  DbGenPrintf(gen, "IF #delete OR NEW.Type=1 OR OLD.Type=1 OR #changed(Name) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,Id,DevId,Type,CategoryId)");
  DbGenPrintf(gen, "END IF;");
}

void DevSourceInputAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_asi integer;");
    return;
  }
  DbGenPrintf(gen, "IF #update THEN");
  // Finds the source that owns this input. The test for type 1 is essential, because the PropId of
  // another type may hold the same number for a row in another table.
  DbGenPrintf(gen, "\tselect s.Id into var_asi from QOV_DEV_SOURCE s where s.Type=1 and s.PropId=NEW.Id;");
  // A bridged input feeds its zones directly: its assignments go.
  DbGenPrintf(gen, "\tIF #changed(Bridge) THEN");
  // Without an owning source var_asi is null, which equals no SourceId, so both deletes then do
  // nothing.
  DbGenPrintf(gen, "\t\tdelete from QOV_PROP_SOURCE where SourceId=var_asi;");
  DbGenPrintf(gen, "\t\tdelete from QOV_TMPL_SET_SOURCE where SourceId=var_asi;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF var_asi IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\t#set_parint(var_asi)");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

// A payload type row reports the source it belongs to instead of itself.
void RtpSourcePtAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parint(ret.SourceId)");
}

// ---- accessories ----

// Key pads (1) and SIP microphones (2) are told apart by the bit.
void AccessoryEvents(DbGen* gen, const char* type) {
  // The type argument is SQL text, such as a column or a variable name, pasted into both tests. If
  // it is null when the trigger runs, neither branch is taken and no event is set.
  DbGenPrintf(gen, "IF %s=2 THEN", type);
  DbGenPrintf(gen, "\t#set_event(512)");
  DbGenPrintf(gen, "ELSIF %s=1 THEN", type);
  DbGenPrintf(gen, "\t#set_event(256)");
  DbGenPrintf(gen, "END IF;");
}

// The accessory row carries its own Type, so the events need no lookup; the device is read just
// for its StringId.
void AccessoryAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_string_id text;");
    return;
  }
  AccessoryEvents(gen, "ret.Type");
  DbGenPrintf(gen, "#set_parint(ret.EndpointId)");
  DbGenPrintf(gen, "select d.StringId into var_string_id from QOV_DEV d where d.Id=ret.DevId;");
  DbGenPrintf(gen, "IF var_string_id IS NOT NULL THEN");
  DbGenPrintf(gen, "\t#set_parstring(var_string_id)");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id)");
}

// A control has no type of its own and borrows that of its accessory, which decides the event. It
// also releases the prop source it pointed at once it no longer does.
void AccessoryControlAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_type integer;");
    return;
  }
  DbGenPrintf(gen, "select a.Type into var_type from QOV_DEV_ACCESSORY a where a.Id=ret.AccessoryId;");
  DbGenPrintf(gen, "#set_parint(ret.AccessoryId)");
  // Target type 2 means the control points at a prop source. Retargeting from (2, 40) to (2, 41)
  // releases 40, the old target; an update that leaves both target columns alone releases nothing.
  // OLD has to be used, as NEW already names the next target.
  DbGenPrintf(gen, "IF (#delete OR (#update AND #changed(TargetType,TargetId))) AND OLD.TargetType=2 THEN");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_PROP_SOURCE_DELETE(OLD.TargetId);");
  DbGenPrintf(gen, "END IF;");
  AccessoryEvents(gen, "var_type");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,AccessoryId)");
}

void ZoneAccessoryAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_type integer;");
    return;
  }
  // If the accessory is already gone, var_type stays null and AccessoryEvents sets nothing, but
  // the accessory Id and the columns below are still passed on.
  DbGenPrintf(gen, "select a.Type into var_type from QOV_DEV_ACCESSORY a where a.Id=ret.AccessoryId;");
  DbGenPrintf(gen, "#set_parint(ret.AccessoryId)");
  AccessoryEvents(gen, "var_type");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,AccessoryId,ZoneId)");
}

// The reset in DisDevAfter passes through here as well; its State<>0 test keeps rows that are
// already 0 from being published again.
void AccessoryStatAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,AccessoryId,State)");
}

// Status is the value that EndpointsSql returns as O_Status for the sinks of the device.
void ScreeningStatAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,DevId,Status)");
}

// The display profile in force for a display: its own when asked for and the display is not in a
// physical zone or says it uses its own; else the nearest one set on the zone props from its first
// physical zone upwards through physical parents; else the site prop's.
void DisplayProfileBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "var_site integer;");
    DbGenPrintf(gen, "var_zone integer;");
    DbGenPrintf(gen, "var_own integer;");
    DbGenPrintf(gen, "var_use boolean;");
    DbGenPrintf(gen, "var_from_zone integer;");
    DbGenPrintf(gen, "var_from_site integer;");
    return;
  }
  // No physical zone leaves var_site and var_zone null. The zone and site lookups are then
  // skipped, and the display's own profile is the one candidate left.
  DbGenPrintf(gen,
              "select z.SiteId,z.Id into var_site,var_zone from QOV_DEV_DISPLAY x join QOV_DEV_SINK k on "
              "k.DevId=x.DevId join QOV_ZONE_SINK zs on zs.SinkId=k.Id join QOV_ZONE z on z.Id=zs.ZoneId and "
              "z.Type=0 where x.Id=aDisplayId limit 1;");
  DbGenPrintf(
      gen,
      "select x.ProfileId,x.ProfileUse into var_own,var_use from QOV_DEV_DISPLAY x where x.Id=aDisplayId;");
  // With aDisplayProf true, a display in no zone keeps its own profile whatever ProfileUse says,
  // while one in a zone needs ProfileUse true. With aDisplayProf false the own profile is dropped
  // in both cases.
  DbGenPrintf(gen, "IF NOT (aDisplayProf AND (var_zone IS NULL OR var_use)) THEN");
  DbGenPrintf(gen, "\tvar_own=null;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF var_zone IS NOT NULL THEN");
  // Climbs from child to parent, counting Depth from 0 at the display's zone, and takes the
  // smallest Depth with a profile. If zone 5 has none, its parent 3 has profile 12 and the
  // grandparent has 14, the result is 12.
  DbGenPrintf(
      gen,
      "\twith recursive up(ZoneId,Depth) as (select var_zone,0 union select b.ZoneId,up.Depth+1 from "
      "QOV_ZONE_BIND b join QOV_ZONE pz on pz.Id=b.ZoneId and pz.Type=0 join up on b.ChildId=up.ZoneId) "
      "select p.DisplayProfileId into var_from_zone from up join QOV_PROP p on p.ObjectType=2 and "
      "p.ObjectId=up.ZoneId where p.DisplayProfileId is not null order by up.Depth,p.Id limit 1;");
  DbGenPrintf(gen,
              "\tselect p.DisplayProfileId into var_from_site from QOV_PROP p where p.ObjectType=1 and "
              "p.ObjectId=var_site order by p.Id limit 1;");
  DbGenPrintf(gen, "END IF;");
  // The first candidate that is not null wins. If all three are null, no row is returned, and the
  // caller has to cope with an empty result.
  DbGenPrintf(
      gen,
      "RETURN QUERY select d.Enable,d.Detect,d.StandbyTime,d.Date,d.Hours24,d.Secs,d.Language,d.FontColour,"
      "d.BackColour,d.BrightLevel,d.BrightAdapt,d.BrightMin,d.BrightMax from QOV_DISPLAY_PROFILE d where "
      "d.Id=coalesce(var_own,var_from_zone,var_from_site);");
}

}  // namespace

// The bodies above are local to this unit and are reached through these one-entry lists, one for
// each table and trigger time.
const DbGenCallback kQovDevBefore[] = {DevBefore};
const DbGenCallback kQovDevAfter[] = {DevAfter};
const DbGenCallback kQovDisDevBefore[] = {DisDevBefore};
const DbGenCallback kQovDisDevAfter[] = {DisDevAfter};
const DbGenCallback kQovDisDevSiteAfter[] = {DisDevSiteAfter};
const DbGenCallback kQovDevSourceBefore[] = {DevSourceBefore};
const DbGenCallback kQovDevSourceAfter[] = {DevSourceAfter};
const DbGenCallback kQovDevSourceInputAfter[] = {DevSourceInputAfter};
const DbGenCallback kQovRtpSourcePtAfter[] = {RtpSourcePtAfter};
const DbGenCallback kQovDevAccessoryAfter[] = {AccessoryAfter};
const DbGenCallback kQovDevAccessoryControlAfter[] = {AccessoryControlAfter};
const DbGenCallback kQovZoneAccessoryAfter[] = {ZoneAccessoryAfter};
const DbGenCallback kQovDevAccessoryStatAfter[] = {AccessoryStatAfter};
const DbGenCallback kQovDevScreeningStatAfter[] = {ScreeningStatAfter};

// The argument text must declare ArgId under exactly that name, since the body refers to it by
// name.
const DbStoredFunc kQovDevSourceFuncs[] = {
    {DeleteDevSourceBody, "QOV_DELETE_DEV_SOURCE", "ArgId int", nullptr},
};
uint32_t QovDevSourceFuncCount() {
  return Count(kQovDevSourceFuncs);
}

// The 13 result columns are matched by position with the select that ends DisplayProfileBody, so
// both must change together. EndpointsSql reads them by name.
const DbStoredFunc kQovDisplayProfileFuncs[] = {
    {DisplayProfileBody, "QOV_GET_DISPLAY_PROFILE", "aDisplayId int,aDisplayProf bool",
     "table(Enable bool,Detect bool,StandbyTime int,Date bool,Hours24 bool,Secs bool,Language int,FontColour "
     "int,BackColour int,BrightLevel int,BrightAdapt bool,BrightMin int,BrightMax int)"},
};
uint32_t QovDisplayProfileFuncCount() {
  return Count(kQovDisplayProfileFuncs);
}

}  // namespace qovdb
