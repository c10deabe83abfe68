// The trigger bodies of users, groups, user notifications, schedule templates, maintenance commands,
// colours and contacts, and the audio part of the update-settings row. Most describe the changed row
// to the subscribers; a user or group takes its security rows along, a renewed notification loses
// its confirmations, an emptied template set goes, and an idle maintenance command asked to go
// deletes itself.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

// The binds would go by their foreign key as well; the security rows are not covered by one (they
// are referenced, not referencing), so a user deletes its login, API and SIP accounts itself.
void UserAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen, "\tdelete from QOV_USER_BIND where UserId=OLD.Id;");
  DbGenPrintf(gen, "\tdelete from SEC_USERS where Id=OLD.SecUserId;");
  DbGenPrintf(gen, "\tIF OLD.ApiUserId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tdelete from SEC_USERS where Id=OLD.ApiUserId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF OLD.SipUserId IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tdelete from SEC_USERS where Id=OLD.SipUserId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,Username,Sid,IsDomain)");
}

void UserBindAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,ObjectType,ObjectId,UserId,IsPublic)");
}

void GroupBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete AND OLD.IsDefault THEN");
  DbGenPrintf(gen, "\t#invalid('Default group cannot be deleted')");
  DbGenPrintf(gen, "END IF;");
}

void GroupAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen, "\tdelete from SEC_GROUPS where Id=OLD.SecGroupId;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,Name,IsDomain)");
}

// Every write renews the notification: every user is to see it again.
void UserNotifyBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\t#set_column(Time,localtimestamp)");
  DbGenPrintf(gen, "\tIF #update THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_USER_NOTIFY_CONFIRM where NotifyId=OLD.Id;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

void TmplAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,Type)");
}

void TmplIdAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,TmplId)");
}

void TmplSetTargetAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,TmplSetId)");
}

// A template's source exists only for its set: a replaced or removed one goes when it was made for
// the moment, and the set goes with its last source.
void TmplSetSourceAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #update THEN");
  DbGenPrintf(gen, "\tIF #changed(SourceId) THEN");
  DbGenPrintf(gen, "\t\tPERFORM zrf_QOV_DELETE_DEV_SOURCE(OLD.SourceId);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #delete THEN");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_DELETE_DEV_SOURCE(OLD.SourceId);");
  DbGenPrintf(gen,
              "\tIF NOT EXISTS(select 1 from QOV_TMPL_SET_SOURCE s where s.TmplSetId=OLD.TmplSetId) THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_TMPL_SET where Id=OLD.TmplSetId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,TmplSetId)");
}

// 256 tells the maintenance thread to run a command.
void MaintenanceAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(gen, "\tIF NEW.State=1 THEN");
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen, "\tIF #changed(State) THEN");
  DbGenPrintf(gen, "\t\tIF NEW.State=1 THEN");
  DbGenPrintf(gen, "\t\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\tELSIF NEW.State=0 AND NEW.Remove THEN");
  DbGenPrintf(gen, "\t\t\tdelete from QOV_MAINTENANCE where Id=NEW.Id;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,Command,State,Int1,Int2)");
}

void ColourMapAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,ObjectId,Type)");
}

void ContactAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,Type,Name,PhoneNumber,Email)");
}

// Appended to the update module's own body (period and check-now events): a newly reported version
// renews the UPDATE notification of the users.
void AutoUpdatesAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #update THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(new,Id)");
  DbGenPrintf(gen, "\tIF NEW.NewVersion IS NOT NULL AND #changed(NewVersion) THEN");
  DbGenPrintf(
      gen,
      "\t\tinsert into QOV_USER_NOTIFY (Type,Time) values (0,localtimestamp) on conflict (Type) do update "
      "set Time=localtimestamp;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

}  // namespace

const DbGenCallback kQovUserAfter[] = {UserAfter};
const DbGenCallback kQovUserBindAfter[] = {UserBindAfter};
const DbGenCallback kQovGroupBefore[] = {GroupBefore};
const DbGenCallback kQovGroupAfter[] = {GroupAfter};
const DbGenCallback kQovUserNotifyBefore[] = {UserNotifyBefore};
const DbGenCallback kQovTmplAfter[] = {TmplAfter};
const DbGenCallback kQovTmplIdAfter[] = {TmplIdAfter};
const DbGenCallback kQovTmplSetTargetAfter[] = {TmplSetTargetAfter};
const DbGenCallback kQovTmplSetSourceAfter[] = {TmplSetSourceAfter};
const DbGenCallback kQovMaintenanceAfter[] = {MaintenanceAfter};
const DbGenCallback kQovColourMapAfter[] = {ColourMapAfter};
const DbGenCallback kQovContactAfter[] = {ContactAfter};
const DbGenCallback kQovAutoUpdatesAfter = AutoUpdatesAfter;

}  // namespace qovdb
