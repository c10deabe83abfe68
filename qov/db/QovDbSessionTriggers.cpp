// The trigger bodies of sessions, streams, queue items and temporary objects, and the stored functions
// zrf_QOV_LEAVE_SESSION_OWNER (what an owner holds outside its session goes when it lets the session
// go) and zrf_QOV_GET_PLAY_ZONE_Q1 (since when a zone plays). Sessions tell the subscribers when
// their status crosses DETECT (256) or OPEN (512); streams when a transport starts or stops streaming.
// The audio part of the SEC_USERS body lets a deleted user's web sessions go.
#include "qov/db/QovDbInternal.h"

namespace qovdb {
namespace {

constexpr int kOpen = 5, kDetect = 3, kStreaming = 16;
constexpr int kOwnerScheduler = 1, kOwnerQueue = 5, kOwnerWeb = 6;

void SessionBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // StartTime is the moment the session last became OPEN.
  DbGenPrintf(gen, "IF NOT #delete AND #changed(Status) THEN");
  DbGenPrintf(gen, "\tIF NEW.Status=%d THEN", kOpen);
  DbGenPrintf(gen, "\t\t#set_column(StartTime,localtimestamp)");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\t#set_column(StartTime,'-infinity')");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

void StatusEvents(DbGen* gen, const char* row) {
  DbGenPrintf(gen, "\tIF %s.Status>=%d THEN", row, kOpen);
  DbGenPrintf(gen, "\t\t#set_event(768)");
  DbGenPrintf(gen, "\tELSIF %s.Status>=%d THEN", row, kDetect);
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tEND IF;");
}

void SessionAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #insert THEN");
  StatusEvents(gen, "NEW");
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen, "\tIF (OLD.Status<%d)<>(NEW.Status<%d) THEN", kDetect, kDetect);
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF (OLD.Status<%d)<>(NEW.Status<%d) THEN", kOpen, kOpen);
  DbGenPrintf(gen, "\t\t#set_event(512)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF #changed(OwnerType,OwnerId) THEN");
  DbGenPrintf(gen, "\t\tPERFORM zrf_QOV_LEAVE_SESSION_OWNER(OLD.OwnerType,OLD.OwnerId);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_LEAVE_SESSION_OWNER(OLD.OwnerType,OLD.OwnerId);");
  DbGenPrintf(gen, "\tPERFORM zrf_QOV_DELETE_DEV_SOURCE(OLD.SourceId);");
  // A temporary zone of this node that nothing plays into any more goes with its mark.
  DbGenPrintf(
      gen,
      "\tdelete from QOV_TEMPORARY t where t.ObjectType=0 and t.NodeId=OLD.NodeId and not exists(select 1 "
      "from QOV_PROP p join QOV_PROP_SOURCE ps on ps.PropId=p.Id where p.ObjectType=2 and "
      "p.ObjectId=t.ObjectId);");
  StatusEvents(gen, "OLD");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF (event&768)<>0 THEN");
  DbGenPrintf(gen, "\t#set_parstring(ret.SourceId::text)");
  DbGenPrintf(gen, "\t#set_parint(ret.PropId)");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,SourceId,PropId,OwnerType,Status,Sched)");
}

// A scheduler-owned item lives as long as its schedule event says, any other as long as its queue
// says; -1 means for ever.
void QueueItemBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "var_life integer;");
    return;
  }
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\tvar_life=-1;");
  DbGenPrintf(gen, "\tIF NEW.OwnerType=%d THEN", kOwnerScheduler);
  DbGenPrintf(gen, "\t\tselect e.LifeTime into var_life from QOV_SCHED_EVENT e where e.Id=NEW.OwnerId;");
  // An item whose event row is gone takes the queue's time, not a null that fails the insert.
  DbGenPrintf(gen, "\t\tIF var_life IS NULL THEN");
  DbGenPrintf(gen, "\t\t\tvar_life=-1;");
  DbGenPrintf(gen, "\t\tEND IF;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF var_life=-1 THEN");
  DbGenPrintf(gen, "\t\tselect q.LifeTime into var_life from QOV_SESSION_QUEUE q where q.Id=NEW.QueueId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF var_life=-1 THEN");
  DbGenPrintf(gen, "\t\t#set_column(ExpiryTime,'infinity')");
  DbGenPrintf(gen, "\tELSE");
  DbGenPrintf(gen, "\t\t#set_column(ExpiryTime,localtimestamp+make_interval(secs=>var_life))");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}

// Raw, multicast and unicast streams (0-2) are the ones the sources' subscribers follow.
void StreamAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #insert THEN");
  DbGenPrintf(gen, "\tIF NEW.Status=%d AND NEW.StreamType in (0,1,2) THEN", kStreaming);
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\t#set_parint(NEW.SourceId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #update THEN");
  DbGenPrintf(gen,
              "\tIF #changed(Status) AND (OLD.Status=%d OR NEW.Status=%d) AND NEW.StreamType in (0,1,2) THEN",
              kStreaming, kStreaming);
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\t#set_parint(NEW.SourceId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tIF OLD.Status=%d AND OLD.StreamType in (0,1,2) THEN", kStreaming);
  DbGenPrintf(gen, "\t\t#set_event(256)");
  DbGenPrintf(gen, "\t\t#set_parint(OLD.SourceId)");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF NOT #update OR #changed(Status,StreamId) THEN");
  DbGenPrintf(gen, "\t#set_parjava_json_columns(cond,Id,NodeId,SourceId,PropId,StreamType,StreamId)");
  DbGenPrintf(gen, "END IF;");
}

void TemporaryBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF NOT #delete THEN");
  DbGenPrintf(gen, "\t#set_column(Created,localtimestamp)");
  DbGenPrintf(gen, "END IF;");
}

// A mark's delete takes the marked object along. Every change also collects the marks older than a
// minute whose object is unused: each of those deletes runs this body again for its own object.
void TemporaryAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF #delete THEN");
  DbGenPrintf(gen, "\tIF OLD.ObjectType=0 THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_ZONE where Id=OLD.ObjectId;");
  DbGenPrintf(gen, "\tELSIF OLD.ObjectType in (1,3) THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_DEV_SOURCE where Id=OLD.ObjectId;");
  DbGenPrintf(gen, "\tELSIF OLD.ObjectType=2 THEN");
  DbGenPrintf(gen, "\t\tdelete from QOV_DEV_SINK where Id=OLD.ObjectId;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(
      gen,
      "delete from QOV_TEMPORARY t where t.ObjectType=1 and t.Created<localtimestamp-interval '60 seconds' "
      "and not exists(select 1 from QOV_SESSION s where s.SourceId=t.ObjectId and s.NodeId=t.NodeId);");
  DbGenPrintf(
      gen,
      "delete from QOV_TEMPORARY t where t.ObjectType=0 and t.Created<localtimestamp-interval '60 seconds' "
      "and not exists(select 1 from QOV_PROP p join QOV_PROP_SOURCE ps on ps.PropId=p.Id where "
      "p.ObjectType=2 and p.ObjectId=t.ObjectId);");
  DbGenPrintf(gen, "#set_parjava_json_columns(cond,Id,ObjectType,ObjectId)");
}

// An open-ended schedule that owned the session stops; one with an end date runs on. A queue item
// that owned it is done.
void LeaveOwnerBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(gen, "IF ArgOwnerType=%d THEN", kOwnerScheduler);
  DbGenPrintf(gen,
              "\tupdate DB_ITF_SCHEDULERS set Started=false where Id=ArgOwnerId and EndScheduler='9999-01-01 "
              "00:00:00';");
  DbGenPrintf(gen, "ELSIF ArgOwnerType=%d THEN", kOwnerQueue);
  DbGenPrintf(gen, "\tdelete from QOV_SESSION_QUEUE_ITEM where Id=ArgOwnerId;");
  DbGenPrintf(gen, "END IF;");
}

void PlayZoneBody(DbGen* gen, int declare) {
  if (declare) return;
  DbGenPrintf(
      gen,
      "RETURN (select d.StartTime from QOV_PROP p join QOV_PROP_SOURCE ps on ps.PropId=p.Id join "
      "QOV_DEV_SOURCE s on s.Id=ps.SourceId join QOV_SESSION d on d.SourceId=s.Id and d.Status=%d and "
      "(d.PropId=p.Id or s.Share) where p.ObjectType=2 and p.ObjectId=ArgZoneId order by d.StartTime "
      "limit 1);",
      kOpen);
}

// A web session names its user by OwnerType and OwnerId, without a foreign key to SEC_USERS: the
// user's delete (or a change of its Id) leaves the session without an owner id, so the id never
// comes to name another user. The session's own body runs for the change and notifies it.
void SecUsersAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // NEW of a delete has no fields to compare: the update's test stands on its own.
  DbGenPrintf(gen, "IF #update THEN");
  DbGenPrintf(gen, "\tIF #changed(Id) THEN");
  DbGenPrintf(gen, "\t\tupdate QOV_SESSION set OwnerId=null where OwnerType=%d and OwnerId=OLD.Id;",
              kOwnerWeb);
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSIF #delete THEN");
  DbGenPrintf(gen, "\tupdate QOV_SESSION set OwnerId=null where OwnerType=%d and OwnerId=OLD.Id;", kOwnerWeb);
  DbGenPrintf(gen, "END IF;");
}

}  // namespace

const DbGenCallback kQovSecUsersAfter = SecUsersAfter;
const DbGenCallback kQovSessionBefore[] = {SessionBefore};
const DbGenCallback kQovSessionAfter[] = {SessionAfter};
const DbGenCallback kQovSessionQueueItemBefore[] = {QueueItemBefore};
const DbGenCallback kQovStreamAfter[] = {StreamAfter};
const DbGenCallback kQovTemporaryBefore[] = {TemporaryBefore};
const DbGenCallback kQovTemporaryAfter[] = {TemporaryAfter};

const DbStoredFunc kQovSessionFuncs[] = {
    {LeaveOwnerBody, "QOV_LEAVE_SESSION_OWNER", "ArgOwnerType int,ArgOwnerId int", nullptr},
    {PlayZoneBody, "QOV_GET_PLAY_ZONE_Q1", "ArgZoneId int", "timestamp"},
};
uint32_t QovSessionFuncCount() {
  return Count(kQovSessionFuncs);
}

}  // namespace qovdb
