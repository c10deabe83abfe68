// The prop-source stream query (QovDbPropSourceStreams.h): one text per base set, built once; the
// base set's id is the statement's only parameter.
#include "qov/db/QovDbPropSourceStreams.h"

#include <string>

#include "qov/db/QovDbInternal.h"
#include "zrlib/db/db/DbItf.h"

using namespace qovdb;

namespace {

using Row = DRUMLT_S_QOV_PROP_SOURCE_STREAM;
// The member name serves as both the column name and the offset, so a renamed struct member must
// be renamed in the query too. Int and Bool pass a default, Ref passes none.
#define QOV_PSS_INT(name) Int(#name, offsetof(Row, name), &kI0)
#define QOV_PSS_REF(name) Ref(#name, offsetof(Row, name))
#define QOV_PSS_BOOL(name) Bool(#name, offsetof(Row, name), &kFalse)
// The order is that of the final select list in Query; keep the two in step when adding a column.
const DbColumn kRowCols[] = {
    QOV_PSS_INT(SourceId),   QOV_PSS_INT(StreamId),       QOV_PSS_REF(SessionId),
    QOV_PSS_BOOL(Share),     QOV_PSS_REF(AudioProfileId), QOV_PSS_BOOL(Enable),
    QOV_PSS_BOOL(Trigger),   QOV_PSS_BOOL(Sched),         QOV_PSS_INT(SchedId),
    QOV_PSS_INT(SchedMode),  QOV_PSS_INT(QueueId),        QOV_PSS_INT(Step),
    QOV_PSS_INT(TextEnable), QOV_PSS_INT(TextProfileId),  QOV_PSS_INT(TextSourceId),
    QOV_PSS_INT(OwnerType),  QOV_PSS_REF(OwnerId),
};
#undef QOV_PSS_INT
#undef QOV_PSS_REF
#undef QOV_PSS_BOOL
// Describes the record an iterator row is laid out in. The key is SourceId, which can repeat,
// since one source may have several streams.
const DbTable kRowShape = {.Name = "QOV_PROP_SOURCE_STREAM",
                           .Flags = DB_TABLE_F_SHAPE,
                           .RecordSize = sizeof(Row),
                           .Key = &kRowCols[0],
                           .ColumnCount = Count(kRowCols),
                           .Columns = kRowCols};
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kParams[] = {kInt};
// Shared by the four entry points, which differ just in their SQL text. The 1 is the number of
// parameters in kParams.
const DbCursor kById = {"QOV_PROP_SOURCE_STREAMS", &kRowShape, nullptr, nullptr, 0, 1, kParams, {}};

// Step 1 expands each base prop source into the prop sources it streams with (all of its device
// source's when that is shared); step 2 joins what qualifies each of them.
std::string Query(const char* base) {
  // base must select Id, SourceId and PropId and use $1. If shared source 7 is assigned to props 1
  // and 2, either assignment yields streams 1 and 2, both with the site's prop as session;
  // unshared, it yields its own prop for both. A prop's Enable of -1 takes the site prop's. Set
  // members are counted from 1, ties in Sequence going by Id: for Sequences 10, 20 and 30,
  // Selector 2 plays the second, and Selector 0 plays none. distinct removes repeats made by the
  // expansion and the joins.
  return std::string("with A as (") + base +
         "), X as (select f.Id,ds.Id as SourceId,f.PropId as StreamId,case when ds.Share then sp.Id else "
         "pp.Id "
         "end as SessionId,ds.Type in (35,38,41) as Paging,pp.ObjectType,pp.ObjectId,ds.Share,(ds.Enable and "
         "dv.Enable and (pp.Enable=1 or (pp.Enable=-1 and sp.Enable=1))) as Enable,sp.AudioProfileId from A "
         "join "
         "QOV_DEV_SOURCE ds on ds.Id=A.SourceId join QOV_DEV dv on dv.Id=ds.DevId join QOV_PROP_SOURCE f on "
         "(f.Id=A.Id or (ds.Share and f.SourceId=ds.Id)) join QOV_PROP pp on pp.Id=f.PropId left join "
         "QOV_PROP sp "
         "on sp.ObjectType=1 and sp.ObjectId=dv.SiteId) "
         // The member's place in its set (by Sequence) is the Selector when the set plays it.
         "select distinct X.SourceId,X.StreamId,X.SessionId,X.Share,X.AudioProfileId,(X.Enable and (M.Id is "
         "null "
         "or (coalesce(R.Started,false) and S.Enable and (select count(*) from QOV_PROP_SET_SOURCE m2 where "
         "m2.PropSetId=M.PropSetId and (m2.Sequence<M.Sequence or (m2.Sequence=M.Sequence and m2.Id<=M.Id)))="
         "S.Selector))) as Enable,(X.Paging or M.Id is not null or K.Id is not null or V.Id is not null or "
         "H.Id is "
         "not null) as Trigger,coalesce(R.Started,false) as Sched,coalesce(V.Id,-1) as "
         "SchedId,coalesce(V.Mode,0) "
         "as SchedMode,coalesce(V.QueueId,-1) as QueueId,coalesce(V.Step,-1) as "
         "Step,coalesce(V.TextEnable,-1) as "
         "TextEnable,coalesce(V.TextProfileId,-1) as TextProfileId,coalesce(V.TextSourceId,-1) as "
         "TextSourceId,"
         // Owners: a control that holds the session, a temporary zone's user, a paging session's owner.
         "case when K is not null and J is not null and J.OwnerType=4 and J.OwnerId=K.Id then 4 when I is "
         "not "
         "null then 6 when X.Paging and J is not null then J.OwnerType else 0 end as OwnerType,case when K "
         "is not "
         "null and J is not null and J.OwnerType=4 and J.OwnerId=K.Id then J.OwnerId when I is not null then "
         "I.OwnerId when X.Paging and J is not null then J.OwnerId else -1 end as OwnerId from X left join "
         "QOV_PROP_SET_SOURCE M on M.PropSourceId=X.Id left join QOV_PROP_SET S on S.Id=M.PropSetId left "
         "join "
         "QOV_DEV_ACCESSORY_CONTROL K on K.TargetType=2 and K.TargetId=X.Id left join QOV_SCHED_EVENT V on "
         "(V.ObjectType=983041 and V.ObjectId=X.Id) or (V.ObjectType=983042 and V.ObjectId=M.PropSetId) left "
         "join "
         "DB_ITF_SCHEDULERS R on R.Id=V.Id left join QOV_SESSION J on J.SourceId=X.SourceId and "
         "J.PropId=X.SessionId left join QOV_ZONE H on X.ObjectType=2 and H.Id=X.ObjectId and (H.Type in "
         "(4,5) or "
         "(H.Type=3 and X.Paging)) left join QOV_TEMPORARY I on X.ObjectType=2 and I.ObjectType=0 and "
         "I.ObjectId=X.ObjectId order by SourceId,Enable";
}

// The 1 is the number of values that follow, here just id for $1.
DbItfIterator* Streams(DbItf* itf, const std::string& sql, int32_t id) {
  return ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kById, 1, id);
}

}  // namespace

DbItfIterator* QovDbPropSourceStreamsBySource(DbItf* itf, int32_t sourceId) {
  // A function-local static is built on the first call, with thread-safe initialisation, and lives
  // until the program ends, so the text passed on stays valid. For a shared source with three
  // assignments the expansion makes nine rows, which distinct brings back to three.
  static const std::string sql = Query("select Id,SourceId,PropId from QOV_PROP_SOURCE where SourceId=$1");
  return Streams(itf, sql, sourceId);
}

// The result can hold streams of other props too: a shared source assigned to this prop brings in
// its other assignments.
DbItfIterator* QovDbPropSourceStreamsByProp(DbItf* itf, int32_t propId) {
  static const std::string sql = Query("select Id,SourceId,PropId from QOV_PROP_SOURCE where PropId=$1");
  return Streams(itf, sql, propId);
}

// An unshared source leads to the stream of this one assignment; a shared one to those of all its
// assignments.
DbItfIterator* QovDbPropSourceStreamsById(DbItf* itf, int32_t propSourceId) {
  static const std::string sql = Query("select Id,SourceId,PropId from QOV_PROP_SOURCE where Id=$1");
  return Streams(itf, sql, propSourceId);
}

// The set picks the base rows and does not limit the later joins. A member that also belongs to
// another set is judged there as well, and can give a second row if the outcome differs.
DbItfIterator* QovDbPropSourceStreamsBySet(DbItf* itf, int32_t propSetId) {
  static const std::string sql = Query(
      "select Id,SourceId,PropId from QOV_PROP_SOURCE where Id in (select PropSourceId from "
      "QOV_PROP_SET_SOURCE "
      "where PropSetId=$1)");
  return Streams(itf, sql, propSetId);
}
