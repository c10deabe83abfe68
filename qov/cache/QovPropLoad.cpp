/*
 * Loads nodes' own values and parent links from the database into the cache. A node list, a select
 * of Type, Id and Name, is wrapped by CursorSql into the prop query; QovPropLoadCursor cuts the
 * sorted rows into one group per node and hands each group to QovPropLoadRows. Parent links take a
 * separate path through QovPropLoadBinds, which passes on a whole result in one call. Two further
 * functions use queries only to find nodes, for attaching status listeners or touching text sinks.
 * Grouping relies on the sort orders in the SQL, and a query that gives no iterator counts as
 * zero.
 */
#include "qov/cache/QovPropLoad.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qov/cache/QovPropStatus.h"
#include "zrlib/db/db/DbSchema.h"

namespace {

// One row of the prop cursor as the database layer fills it (texts by pointer).
struct CursorRow {
  // Type and Id must stay adjacent, and the run from Z_Type to S_TSourceId must keep the order of
  // DRUMLT_S_QOV_PROP_CURSOR, because ToCursor copies both stretches as raw bytes. A field
  // inserted in only one of the two records would shift the values after it.
  int32_t Type, Id;
  int32_t Z_Type;
  int32_t P_Id, P_ApId, P_EqId, P_Enable, P_Mute, P_Mcast, P_Stats, P_Crypt, P_CryptoSuite, P_TEnable,
      P_TProfileId, P_TSourceId;
  int32_t C_Id, C_CategoryId, C_Type, C_Enable, C_Mute, C_MinVolume, C_MaxVolume, C_Volume, C_DefVolume,
      C_TEnable, C_TProfileId, C_TSourceId;
  int32_t PS_Id, PS_Priority, PS_Enable, PS_Mute, PS_Volume;
  int32_t S_Id, S_SessionId, S_CategoryId, S_Enable, S_Type, S_Latency, S_Volume, S_TEnable, S_TProfileId,
      S_TSourceId;
  char* Name;
};

#define QOV_INT_COL(NAME) \
  { DB_COL_INTEGER, #NAME, offsetof(CursorRow, NAME), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1 }
// Each name is also an alias in the select of kCursorTemplate, though Name comes third there and
// last here. A new column needs its field, its entry here and a value in both halves of the union.
const DbColumn kCursorCols[] = {
    QOV_INT_COL(Type),
    QOV_INT_COL(Id),
    QOV_INT_COL(Z_Type),
    QOV_INT_COL(P_Id),
    QOV_INT_COL(P_ApId),
    QOV_INT_COL(P_EqId),
    QOV_INT_COL(P_Enable),
    QOV_INT_COL(P_Mute),
    QOV_INT_COL(P_Mcast),
    QOV_INT_COL(P_Stats),
    QOV_INT_COL(P_Crypt),
    QOV_INT_COL(P_CryptoSuite),
    QOV_INT_COL(P_TEnable),
    QOV_INT_COL(P_TProfileId),
    QOV_INT_COL(P_TSourceId),
    QOV_INT_COL(C_Id),
    QOV_INT_COL(C_CategoryId),
    QOV_INT_COL(C_Type),
    QOV_INT_COL(C_Enable),
    QOV_INT_COL(C_Mute),
    QOV_INT_COL(C_MinVolume),
    QOV_INT_COL(C_MaxVolume),
    QOV_INT_COL(C_Volume),
    QOV_INT_COL(C_DefVolume),
    QOV_INT_COL(C_TEnable),
    QOV_INT_COL(C_TProfileId),
    QOV_INT_COL(C_TSourceId),
    QOV_INT_COL(PS_Id),
    QOV_INT_COL(PS_Priority),
    QOV_INT_COL(PS_Enable),
    QOV_INT_COL(PS_Mute),
    QOV_INT_COL(PS_Volume),
    QOV_INT_COL(S_Id),
    QOV_INT_COL(S_SessionId),
    QOV_INT_COL(S_CategoryId),
    QOV_INT_COL(S_Enable),
    QOV_INT_COL(S_Type),
    QOV_INT_COL(S_Latency),
    QOV_INT_COL(S_Volume),
    QOV_INT_COL(S_TEnable),
    QOV_INT_COL(S_TProfileId),
    QOV_INT_COL(S_TSourceId),
    {DB_COL_VARCHAR, "Name", offsetof(CursorRow, Name), 256, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
#undef QOV_INT_COL
const DbTable kCursorShape = {"DRUMLT_S_QOV_PROP_CURSOR",
                              DB_TABLE_F_SHAPE,
                              0,
                              0,
                              sizeof(CursorRow),
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              0,
                              nullptr,
                              uint32_t(std::size(kCursorCols)),
                              kCursorCols,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              {}};

// One parent link: O_Type and O_Id name the parent, O_BindType and O_BindId the child. Zone 7
// directly below site 3 is {1, 3, 2, 7}.
struct BindRow {
  int32_t O_Type, O_Id, O_BindType, O_BindId;
};
const DbColumn kBindCols[] = {
    {DB_COL_INTEGER, "O_Type", offsetof(BindRow, O_Type), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "O_Id", offsetof(BindRow, O_Id), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "O_BindType", offsetof(BindRow, O_BindType), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "O_BindId", offsetof(BindRow, O_BindId), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kBindShape = {"DRUMLT_S_QOV_PROP_BIND_CURSOR",
                            DB_TABLE_F_SHAPE,
                            0,
                            0,
                            sizeof(BindRow),
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            0,
                            nullptr,
                            4,
                            kBindCols,
                            0,
                            nullptr,
                            0,
                            nullptr,
                            0,
                            nullptr,
                            {}};

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kInts[] = {kInt, kInt};
const DbCursor kPropCursor1 = {"QOV_PROP_CURSOR_1", &kCursorShape, nullptr, nullptr, 0, 1, kInts, {}};
const DbCursor kPropCursor2 = {"QOV_PROP_CURSOR_2", &kCursorShape, nullptr, nullptr, 0, 2, kInts, {}};
const DbCursor kBindCursor = {"QOV_PROP_BIND_CURSOR", &kBindShape, nullptr, nullptr, 0, 1, kInts, {}};

struct IdRow {
  int32_t Id;
};
const DbColumn kIdCols[] = {
    {DB_COL_INTEGER, "Id", offsetof(IdRow, Id), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kIdShape = {"QOV_PROP_ID_CURSOR",
                          DB_TABLE_F_SHAPE,
                          0,
                          0,
                          sizeof(IdRow),
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          0,
                          nullptr,
                          1,
                          kIdCols,
                          0,
                          nullptr,
                          0,
                          nullptr,
                          0,
                          nullptr,
                          {}};
const DbCursor kIdCursor = {"QOV_PROP_ID_CURSOR", &kIdShape, nullptr, nullptr, 0, 1, kInts, {}};

// Node lists: rows (Type, Id, Name), ids only as parameters.
const char* const kNodeOfKey =
    "select $1::int as Type, $2::int as Id, case $1::int"
    " when 1 then (select Name from QOV_SITE where Id=$2)"
    " when 2 then (select Name from QOV_ZONE where Id=$2)"
    " when 3 then (select Name from QOV_DEV_SINK where Id=$2) end as Name";
// The literals 1, 2 and 3 become R.Type, which the prop query compares with QOV_PROP.ObjectType. A
// sink is reached through its device, which holds the SiteId.
const char* const kNodesOfSite =
    "select 1 as Type, Id, Name from QOV_SITE where Id=$1"
    " union all select 2, Id, Name from QOV_ZONE where SiteId=$1"
    " union all select 3, K.Id, K.Name from QOV_DEV_SINK K join QOV_DEV D on D.Id=K.DevId where D.SiteId=$1";

// The zones of a site alone, whose nodes report their status to the DB module.
const char* const kZonesOfSite = "select 2 as Type, Id, Name from QOV_ZONE where SiteId=$1";
// The nodes whose props carry a category or a source. The props name no node text; the node's own
// name is read beside it, so that a reload keeps the names the failure texts show.
const char* const kNodeName =
    "case P.ObjectType when 1 then (select Name from QOV_SITE where Id=P.ObjectId)"
    " when 2 then (select Name from QOV_ZONE where Id=P.ObjectId)"
    " when 3 then (select Name from QOV_DEV_SINK where Id=P.ObjectId) end";
// The exists test keeps a node to one row even if its prop has the category more than once; a join
// would repeat the node in R and multiply its rows in the prop cursor.
const std::string kNodesOfCategory =
    std::string("select P.ObjectType as Type, P.ObjectId as Id, ") + kNodeName +
    " as Name from QOV_PROP P where exists"
    " (select 1 from QOV_PROP_CATEGORY G where G.PropId=P.Id and G.CategoryId=$1)";
const std::string kNodesOfSource = std::string("select P.ObjectType as Type, P.ObjectId as Id, ") +
                                   kNodeName +
                                   " as Name from QOV_PROP P where exists"
                                   " (select 1 from QOV_PROP_SOURCE S where S.PropId=P.Id and S.SourceId=$1)";

// The sinks of a site, and those of a zone and of every zone below it (union stops at a cycle).
const char* const kSinksOfSite =
    "select K.Id from QOV_DEV_SINK K join QOV_DEV D on D.Id=K.DevId where D.SiteId=$1 order by 1";
// The recursion starts with the zone itself, so its own sinks count too. Without distinct, a sink
// bound to two of the zones would come twice.
const char* const kSinksOfZone =
    "with recursive Z(Id) as (select $1::int union select B.ChildId from QOV_ZONE_BIND B join Z on "
    "B.ZoneId=Z.Id)"
    " select distinct S.SinkId as Id from QOV_ZONE_SINK S join Z on S.ZoneId=Z.Id order by 1";

// The prop cursor around a node list (%1$s), with the ZONE (%2$d) and SITE (%3$d) type numbers.
const char* const kCursorTemplate =
    "select * from ("
    "select R.Type, R.Id, R.Name, coalesce(Z.Type,-1) as Z_Type, coalesce(P.Id,-1) as P_Id,"
    " coalesce(P.AudioProfileId,-1) as P_ApId, coalesce(P.AudioEqProfileId,-1) as P_EqId,"
    " coalesce(P.Enable,-1) as P_Enable, coalesce(P.Mute,-1) as P_Mute, coalesce(P.Mcast,-1) as P_Mcast,"
    " coalesce(P.Stats,-1) as P_Stats, coalesce(P.Crypt,-1) as P_Crypt, coalesce(P.CryptoSuite,0) as "
    "P_CryptoSuite,"
    " coalesce(P.TextEnable,-1) as P_TEnable, coalesce(P.TextProfileId,-1) as P_TProfileId,"
    " coalesce(P.TextSourceId,-1) as P_TSourceId,"
    " coalesce(G.Id,-1) as C_Id, coalesce(G.CategoryId,-1) as C_CategoryId, coalesce(T.Type,0) as C_Type,"
    " coalesce(G.Enable,-1) as C_Enable, coalesce(G.Mute,-1) as C_Mute,"
    " coalesce(G.MinVolume,-2147483648) as C_MinVolume, coalesce(G.MaxVolume,2147483647) as C_MaxVolume,"
    " coalesce(G.Volume,0) as C_Volume, coalesce(G.DefVolume,0) as C_DefVolume,"
    " coalesce(G.TextEnable,-1) as C_TEnable, coalesce(G.TextProfileId,-1) as C_TProfileId,"
    " coalesce(G.TextSourceId,-1) as C_TSourceId,"
    " -1 as PS_Id, 0 as PS_Priority, -1 as PS_Enable, -1 as PS_Mute, 0 as PS_Volume,"
    " -1 as S_Id, -1 as S_SessionId, -1 as S_CategoryId, 0 as S_Enable, 0 as S_Type, 0 as S_Latency,"
    " 0 as S_Volume, -1 as S_TEnable, -1 as S_TProfileId, -1 as S_TSourceId"
    " from (%1$s) R"
    " left join QOV_PROP P on P.ObjectType=R.Type and P.ObjectId=R.Id"
    " left join QOV_PROP_CATEGORY G on G.PropId=P.Id"
    " left join QOV_CATEGORY T on T.Id=G.CategoryId"
    " left join QOV_ZONE Z on R.Type=%2$d and Z.Id=R.Id"
    " union all "
    "select R.Type, R.Id, S.Name, coalesce(Z.Type,-1), O.Id,"
    " -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1,"
    " -1, -1, 0, -1, -1, -2147483648, 2147483647, 0, 0, -1, -1, -1,"
    " P.Id, coalesce(T.Priority,0)+coalesce(P.Priority,0), coalesce(P.Enable,-1), coalesce(P.Mute,-1),"
    " coalesce(P.Volume,0),"
    " S.Id, case when S.Share then I.Id else O.Id end, coalesce(S.CategoryId,-1), "
    "coalesce(S.Enable,false)::int,"
    " coalesce(S.Type,0), coalesce(S.Latency,0), coalesce(S.Volume,0), coalesce(S.TextEnable,-1),"
    " coalesce(S.TextProfileId,-1), coalesce(S.TextSourceId,-1)"
    " from (%1$s) R"
    " join QOV_PROP O on O.ObjectType=R.Type and O.ObjectId=R.Id"
    " join QOV_PROP_SOURCE P on P.PropId=O.Id"
    " join QOV_DEV_SOURCE S on S.Id=P.SourceId"
    " join QOV_DEV D on D.Id=S.DevId"
    " join QOV_PROP I on I.ObjectType=%3$d and I.ObjectId=D.SiteId"
    " left join QOV_CATEGORY T on T.Id=S.CategoryId"
    " left join QOV_ZONE Z on R.Type=%2$d and Z.Id=R.Id"
    ") X order by Type, Id, S_Id, C_CategoryId";

// Puts the node list into both halves of the template's union. The first half gives a node's
// scalars and categories with S_Id -1, the second its sources with C_CategoryId -1. The left joins
// keep a node without props as one row with P_Id -1. Sorting by S_Id within a node puts the rows
// with -1 ahead of those with a larger source id.
std::string CursorSql(const char* nodeList) {
  int n = snprintf(nullptr, 0, kCursorTemplate, nodeList, int(DRUMLT_E_QOV_PROP_TYPE_ZONE),
                   int(DRUMLT_E_QOV_PROP_TYPE_SITE));
  std::string sql(size_t(n) + 1, '\0');
  snprintf(sql.data(), sql.size(), kCursorTemplate, nodeList, int(DRUMLT_E_QOV_PROP_TYPE_ZONE),
           int(DRUMLT_E_QOV_PROP_TYPE_SITE));
  sql.resize(size_t(n));
  return sql;
}

// The rows of a zone's and a sink's parents; $1 names the zone or sink.
const char* const kZoneBindsOf =
    "select 1 as O_Type, Z.SiteId as O_Id, 2 as O_BindType, Z.Id as O_BindId from QOV_ZONE Z where %s"
    " and not exists (select 1 from QOV_ZONE_BIND B join QOV_ZONE PZ on PZ.Id=B.ZoneId"
    " where B.ChildId=Z.Id and PZ.Type=Z.Type)"
    " union all select 2, B.ZoneId, 2, B.ChildId from QOV_ZONE_BIND B join QOV_ZONE Z on Z.Id=B.ChildId "
    "where %s";
// A sink is linked to its site only while no zone of Type 0 holds it; its zone links come from the
// second half whatever the zone's type. In a Type 0 zone 4 alone it has just zone 4 as parent, in
// a Type 1 zone 5 alone it has both the site and zone 5.
const char* const kSinkBindsOf =
    "select 1 as O_Type, D.SiteId as O_Id, 3 as O_BindType, K.Id as O_BindId"
    " from QOV_DEV_SINK K join QOV_DEV D on D.Id=K.DevId where %s"
    " and not exists (select 1 from QOV_ZONE_SINK B join QOV_ZONE Z on Z.Id=B.ZoneId"
    " where B.SinkId=K.Id and Z.Type=0)"
    " union all select 2, B.ZoneId, 3, B.SinkId from QOV_ZONE_SINK B join QOV_DEV_SINK K on K.Id=B.SinkId"
    " join QOV_DEV D on D.Id=K.DevId where %s";

// Puts the same condition into both places of a bind query. This works because the aliases that
// the conditions name, Z, K and D, exist in both halves of the union concerned.
std::string Format2(const char* format, const char* a) {
  int n = snprintf(nullptr, 0, format, a, a);
  std::string s(size_t(n) + 1, '\0');
  snprintf(s.data(), s.size(), format, a, a);
  s.resize(size_t(n));
  return s;
}

// Turns a row with a text pointer into a record that holds its own text, so it can be kept while
// the cursor moves on. The second block copy covers the 40 integers from Z_Type to S_TSourceId,
// 160 bytes, and stops before the Name pointer.
void ToCursor(const CursorRow* r, DRUMLT_S_QOV_PROP_CURSOR* out) {
  memcpy(&out->Type, &r->Type, 2 * sizeof(int32_t));
  snprintf(out->Name, sizeof out->Name, "%s", r->Name ? r->Name : "");
  // Z_Type .. S_TSourceId lie in the same order in both records.
  memcpy(&out->Z_Type, &r->Z_Type,
         offsetof(CursorRow, S_TSourceId) + sizeof(int32_t) - offsetof(CursorRow, Z_Type));
}

// Common end of the three bind loaders, where id becomes $1. Without an iterator nothing is handed
// to the cache, and the result is 0 just as for a query without rows.
int32_t LoadBindsSql(QovCache* c, DbItf* itf, const std::string& sql, int32_t id, int32_t s) {
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kBindCursor, 1, id);
  return it ? QovPropLoadBinds(c, it, s) : 0;
}

}  // namespace

int32_t QovPropLoadCursor(QovCache* c, DbItfIterator* it, int32_t s) {
  std::vector<DRUMLT_S_QOV_PROP_CURSOR> rows;
  int32_t nodes = 0;
  // Stores the collected node and empties the buffer. The test for no rows lets the closing call
  // run after an empty cursor too, which then gives 0 nodes.
  auto flush = [&] {
    if (rows.empty()) return;
    QovPropLoadRows(c, rows.data(), uint32_t(rows.size()), s);
    rows.clear();
    ++nodes;
  };
  for (void* p = ApiDbItfFirst(it); p; p = ApiDbItfNext(it)) {
    DRUMLT_S_QOV_PROP_CURSOR r;
    ToCursor(static_cast<const CursorRow*>(p), &r);
    // A new Type or Id ends the group before the new row is added. This needs the query's sort by
    // Type and Id: rows (1,3), (2,7), (2,7), (2,9) give three stores, while unsorted rows could
    // store a node twice, each time with only part of its rows.
    if (!rows.empty() && (rows.back().Type != r.Type || rows.back().Id != r.Id)) flush();
    rows.push_back(r);
  }
  // The last node has no following row that would close it.
  flush();
  return nodes;
}

// kNodeOfKey selects its own parameters and not a table row, so a key unknown to the database
// still gives one row, with P_Id -1, and is passed on as a node without values.
int32_t QovPropLoadNode(QovCache* c, DbItf* itf, DRUMLT_S_QOV_PROP_KEY key, int32_t s) {
  // Built on the first call and then kept; C++ makes this initialisation safe when several threads
  // arrive together.
  static const std::string sql = CursorSql(kNodeOfKey);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kPropCursor2, 2, key.Type, key.Id);
  return it ? QovPropLoadCursor(c, it, s) : 0;
}

int32_t QovPropLoadSiteNodes(QovCache* c, DbItf* itf, int32_t siteId, int32_t s) {
  static const std::string sql = CursorSql(kNodesOfSite);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kPropCursor1, 1, siteId);
  return it ? QovPropLoadCursor(c, it, s) : 0;
}

// The category only chooses the nodes; each is then read with all its categories and sources, so
// its group is complete. A node that no longer carries the category when the query runs is not in
// the list and is not reloaded here.
int32_t QovPropLoadCategoryNodes(QovCache* c, DbItf* itf, int32_t categoryId, int32_t s) {
  static const std::string sql = CursorSql(kNodesOfCategory.c_str());
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kPropCursor1, 1, categoryId);
  return it ? QovPropLoadCursor(c, it, s) : 0;
}

int32_t QovPropLoadSourceNodes(QovCache* c, DbItf* itf, int32_t sourceId, int32_t s) {
  static const std::string sql = CursorSql(kNodesOfSource.c_str());
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kPropCursor1, 1, sourceId);
  return it ? QovPropLoadCursor(c, it, s) : 0;
}

// Uses the prop query only to walk the zones: Type and Id are read from each row, while the values
// in the message come from the cache's snapshot.
int32_t QovPropAttachSiteZones(QovCache* c, DbItf* itf, int32_t siteId, KER_T_HANDLE owner) {
  static const std::string sql = CursorSql(kZonesOfSite);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql.c_str(), &kPropCursor1, 1, siteId);
  if (!it) return 0;
  int32_t sent = 0;
  for (void* p = ApiDbItfFirst(it); p; p = ApiDbItfNext(it)) {
    auto* r = static_cast<const CursorRow*>(p);
    sent += QovPropAttachStatusListener(c, {r->Type, r->Id}, owner, 1);
  }
  return sent;
}

// The site bit is tested first, so with both bits set parInt is taken as a site id. With neither
// bit no query runs.
int32_t QovPropTouchTextSinks(QovCache* c, DbItf* itf, int32_t events, int32_t parInt) {
  const char* sql = (events & QOV_EVENT_SITE)   ? kSinksOfSite
                    : (events & QOV_EVENT_ZONE) ? kSinksOfZone
                                                : nullptr;
  if (!sql) return 0;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql, &kIdCursor, 1, parInt);
  if (!it) return 0;
  int32_t touched = 0;
  for (void* p = ApiDbItfFirst(it); p; p = ApiDbItfNext(it))
    touched += QovPropTouchTextSink(c, static_cast<const IdRow*>(p)->Id);
  return touched;
}

// Collects the whole result before the one call that stores it. An empty result is still passed
// on, with a count of 0.
int32_t QovPropLoadBinds(QovCache* c, DbItfIterator* it, int32_t s) {
  std::vector<DRUMLT_S_QOV_PROP_BIND_CURSOR> rows;
  for (void* p = ApiDbItfFirst(it); p; p = ApiDbItfNext(it)) {
    auto* r = static_cast<const BindRow*>(p);
    rows.push_back({r->O_Type, r->O_Id, r->O_BindType, r->O_BindId});
  }
  QovPropLoadBindRows(c, rows.data(), uint32_t(rows.size()), s);
  // Counts rows and not children: one zone with two parents gives 2.
  return int32_t(rows.size());
}

// A zone is linked to its site unless one of its parent zones has the same Type. Zone 5 of Type 1
// under zone 3 of Type 1 gives only the link to zone 3; if zone 3 has Type 0, the site is a parent
// too. The sort puts the site first, then the parent zones by id.
int32_t QovPropLoadZoneBinds(QovCache* c, DbItf* itf, int32_t zoneId, int32_t s) {
  static const std::string sql = Format2(kZoneBindsOf, "Z.Id=$1") + " order by 1, 2";
  return LoadBindsSql(c, itf, sql, zoneId, s);
}

int32_t QovPropLoadSinkBinds(QovCache* c, DbItf* itf, int32_t sinkId, int32_t s) {
  static const std::string sql = Format2(kSinkBindsOf, "K.Id=$1") + " order by 1, 2";
  return LoadBindsSql(c, itf, sql, sinkId, s);
}

// Sorting by columns 3 and 4 first brings all links of a child together; columns 1 and 2 then
// order its parents as the single loads do. The outer select lets one sort cover both unions.
int32_t QovPropLoadSiteBinds(QovCache* c, DbItf* itf, int32_t siteId, int32_t s) {
  static const std::string sql = "select * from (" + Format2(kZoneBindsOf, "Z.SiteId=$1") + " union all " +
                                 Format2(kSinkBindsOf, "D.SiteId=$1") + ") X order by 3, 4, 1, 2";
  return LoadBindsSql(c, itf, sql, siteId, s);
}
