// Client routines of the device tables (QovDbDevices.h). The statement texts are fixed per device
// type and endpoint kind; names, StringIds and every other reported text travel as parameters, so a
// device that calls itself "x'); drop table ..." is stored under exactly that name.
#include "qov/db/QovDbDevices.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qov/common/QovDevModel.h"
#include "qov/db/QovDbInternal.h"
#include "zrlib/db/db/DbItf.h"

using namespace qovdb;

namespace {

// Parameter descriptions shared by the cursors below. The boolean is 4 wide because a variadic
// call passes a bool as an int; callers hand over 1 or 0.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kBool = {nullptr, DB_KIND_VALUE, DB_COL_BOOLEAN, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};

// Result row for statements that yield a single integer. Such a query has to name its column Id,
// which is why QovDbVirtAddrByStack selects VirtAddr as Id.
struct IntRow {
  int32_t Id;
};
// A reference column: a null result reads as -1.
const DbColumn kIntRowCols[] = {Ref("Id", offsetof(IntRow, Id))};
const DbTable kIntRowShape = {.Name = "QOV_DB_INT_RESULT",
                              .Flags = DB_TABLE_F_SHAPE,
                              .RecordSize = sizeof(IntRow),
                              .Key = &kIntRowCols[0],
                              .ColumnCount = Count(kIntRowCols),
                              .Columns = kIntRowCols};

using Ep = DRUMLT_S_QOV_DEV_ENDPOINT;
// One identifier gives both the column name and the field offset, so an alias in the endpoint
// queries must be spelled like the field of the record.
#define QOV_EP_INT(name) Int(#name, offsetof(Ep, name), &kI0)
#define QOV_EP_BOOL(name) Bool(#name, offsetof(Ep, name), &kFalse)
// The order is that of the select lists in InputEndpoints and EndpointsSql: device, endpoint, then
// the I_, O_ and D_ groups. A new column has to be added here, in the selects and in the fillers.
const DbColumn kEndpointCols[] = {
    QOV_EP_INT(DevId),
    Text("StringId", offsetof(Ep, StringId), 64),
    Text("Name", offsetof(Ep, Name), 256),
    QOV_EP_INT(Upgrade),
    QOV_EP_INT(TimeSync),
    QOV_EP_INT(Type),
    QOV_EP_INT(Id),
    QOV_EP_INT(EndpointId),
    QOV_EP_BOOL(Enable),
    QOV_EP_INT(I_Type),
    QOV_EP_INT(I_Mode),
    QOV_EP_INT(I_Gain),
    QOV_EP_BOOL(I_MicPower),
    QOV_EP_BOOL(I_EC),
    QOV_EP_INT(I_EqId),
    QOV_EP_INT(O_Volume),
    QOV_EP_BOOL(O_Mute),
    QOV_EP_BOOL(O_ContentEq),
    QOV_EP_INT(O_Status),
    QOV_EP_BOOL(D_Detect),
    QOV_EP_INT(D_StandbyTime),
    QOV_EP_BOOL(D_Date),
    QOV_EP_BOOL(D_Hours24),
    QOV_EP_BOOL(D_Secs),
    QOV_EP_INT(D_Language),
    QOV_EP_INT(D_FontColour),
    QOV_EP_INT(D_BackColour),
    QOV_EP_INT(D_BrightLevel),
    QOV_EP_BOOL(D_BrightAdapt),
    QOV_EP_INT(D_BrightMin),
    QOV_EP_INT(D_BrightMax),
};
#undef QOV_EP_INT
#undef QOV_EP_BOOL
// Index 6 is Id, so a column inserted before it moves the key.
const DbTable kEndpointShape = {.Name = "QOV_DEV_ENDPOINT",
                                .Flags = DB_TABLE_F_SHAPE,
                                .RecordSize = sizeof(Ep),
                                .Key = &kEndpointCols[6],
                                .ColumnCount = Count(kEndpointCols),
                                .Columns = kEndpointCols};

using Cs = DRUMLT_S_QOV_ZONE_CTRL_STATUS;
const DbColumn kCtrlStatusCols[] = {
    Int("TargetType", offsetof(Cs, TargetType), &kI0),
    Int("TargetId", offsetof(Cs, TargetId), &kI0),
    Int("ControlType", offsetof(Cs, ControlType), &kI0),
    Int("ControlId", offsetof(Cs, ControlId), &kI0),
    Int("Value", offsetof(Cs, Value), &kI0),
};
// Index 2 is ControlType, which serves as the key of these rows.
const DbTable kCtrlStatusShape = {.Name = "QOV_ZONE_CTRL_STATUS",
                                  .Flags = DB_TABLE_F_SHAPE,
                                  .RecordSize = sizeof(Cs),
                                  .Key = &kCtrlStatusCols[2],
                                  .ColumnCount = Count(kCtrlStatusCols),
                                  .Columns = kCtrlStatusCols};

// ---- device creation ----

// $1 SiteId, $2 StringId, $3 Name, $4 Type, $5 SipUserId (-1 none), $6 and $7 endpoint names.
const DbCursorParam kCreateParams[] = {kInt, kText, kText, kInt, kInt, kText, kText};
// Describes all seven parameters; QovDbDevInsertFromRecord passes a smaller count when the
// statement it built uses fewer.
const DbCursor kCreate = {"QOV_DEV_CREATE",     &kIntRowShape, nullptr, nullptr, 0,
                          Count(kCreateParams), kCreateParams, {}};

// The statement is one chain of inserts that all start from the device row: when a device of the
// StringId exists, "dev" is empty and nothing after it inserts either.
struct Chain {
  // Two parallel lists: Names[i] is the name under which later bodies can select the Id that
  // Bodies[i] returned.
  std::vector<std::string> Names, Bodies;
  // Order matters: a body may refer to names added before it, and the body added last becomes the
  // main statement, so its name cannot be referred to.
  void Add(const std::string& name, const std::string& body) {
    Names.push_back(name);
    Bodies.push_back(body);
  }
  // Every insert but the last as "name as (body returning Id)", the last as the main statement (a
  // command returns no rows).
  std::string Text() const {
    // Needs at least one body, since the last one is read without a test. For a device with just a
    // sink the result is "with dev as (insert ... returning Id) insert into QOV_DEV_SINK ...".
    // PostgreSQL runs an insert in a with clause to its end even if nothing selects from it, so
    // every step takes effect, and the whole chain succeeds or fails as one statement.
    std::string sql;
    for (size_t i = 0; i + 1 < Bodies.size(); ++i)
      sql += (i ? ", " : "with ") + Names[i] + " as (" + Bodies[i] + " returning Id)";
    return sql + " " + Bodies.back();
  }
};

// The category of type 1 with the lowest Id; with no such category the subselect yields null.
constexpr const char kCategory[] = "(select c.Id from QOV_CATEGORY c where c.Type=1 order by c.Id limit 1)";

// Must be added first, as the other steps select from "dev". On a conflict the insert does nothing
// and returns no Id, which is what empties the rest of the chain. The conflict expression has to
// match the unique index on the table, or PostgreSQL rejects the statement.
void Device(Chain& c) {
  c.Add("dev",
        "insert into QOV_DEV (SiteId,StringId,Name,Type,SipUserId) values ($1,$2,$3,$4,nullif($5,-1)) on "
        "conflict "
        "(lower((StringId)::text)) do nothing");
}
// One sink on endpoint 0. The volume is written into the text as a number, so it takes no
// parameter.
void Sink(Chain& c, int volume) {
  c.Add("sink", "insert into QOV_DEV_SINK (DevId,EndpointId,Volume,Type) select dev.Id,0," +
                    std::to_string(volume) + ",1 from dev");
}
// Input n (0 or 1) and its source on endpoint n, named by parameter $name.
void Input(Chain& c, int n, int name) {
  // The input row is inserted first because the source stores its Id in PropId. "dev" and "in0"
  // hold one row each, so joining them without a condition gives one source. Input(c, 1, 7)
  // creates in1 and src1 on endpoint 1 with the name from $7. A new source starts disabled.
  std::string i = std::to_string(n);
  c.Add("in" + i, "insert into QOV_DEV_SOURCE_INPUT (Gain) select 0 from dev");
  c.Add("src" + i,
        "insert into QOV_DEV_SOURCE (DevId,EndpointId,Enable,Type,CategoryId,PropId,Name) select dev.Id," +
            i + ",false,1," + kCategory + ",in" + i + ".Id,$" + std::to_string(name) + " from dev,in" + i);
}
// The display gets a profile of its own, created just before it so that its Id is at hand. It
// shares $6 with the input, so both endpoints of such a device carry the same name.
void Display(Chain& c) {
  c.Add("prof", "insert into QOV_DISPLAY_PROFILE (Enable) select true from dev");
  c.Add("disp",
        "insert into QOV_DEV_DISPLAY (DevId,EndpointId,ProfileId,Name) select dev.Id,0,prof.Id,$6 from "
        "dev,prof");
}
// Type 2 is the SIP microphone, the kind AccessoryEvents tests for. It is named after the device
// through $3, so no endpoint name is needed.
void Accessory(Chain& c) {
  c.Add("acc", "insert into QOV_DEV_ACCESSORY (DevId,EndpointId,Type,Name) select dev.Id,0,2,$3 from dev");
}

// The sets of endpoints a new device can get; the switch in QovDbDevInsertFromRecord turns each
// into steps of the chain.
enum class Shape { None, Speaker, SpeakerSip, SpeakerDisplay, TwoChannel, SinkOnly, App, SipMic };

// Maps a device type to its endpoint set. A type that is not listed gives None, and the caller
// then creates nothing.
Shape ShapeOf(int32_t type) {
  switch (type) {
    case 24:
      return Shape::SpeakerSip;
    case 28:
    case 30:
    case 32:
      return Shape::SpeakerDisplay;
    case 13:
    case 25:
      return Shape::TwoChannel;
    case 26:
    case 31:
      return Shape::SinkOnly;
    case 10:
      return Shape::App;
    case 9:
      return Shape::SipMic;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 11:
    case 12:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 27:
    case 29:
      return Shape::Speaker;
    default:
      return Shape::None;  // 0, 6, negative, above 32
  }
}

// A text field of a record: to its zero, or to the end of its array.
template <size_t N>
std::string Field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

// Builds kind, optional channel, model and the StringId in brackets. With kind K, model M and
// StringId A1, the channel "Channel 1" gives "K Channel 1 M (A1)", and a null channel gives "K M
// (A1)".
std::string EndpointName(int32_t type, const char* channel, const std::string& stringId) {
  std::string kind = QovDevTypeKind(type), model = QovDevTypeModel(type);
  return kind + " " + (channel ? std::string(channel) + " " : std::string()) + model + " (" + stringId + ")";
}

// ---- endpoint queries ----

// The fillers of the columns a kind does not use, in column order.
constexpr const char kNoInput[] = "0,0,0,false,false,-1";
// Each filler must hold as many values as its group has columns: 6 for the input, 4 for the sink
// and 12 for the display. In a union one value too few or too many makes the statement fail.
constexpr const char kNoSink[] = "0,false,false,0";
constexpr const char kNoDisplay[] = "false,-1,false,false,false,0,0,0,0,false,0,0";
constexpr const char kDevCols[] = "d.Id as DevId,d.StringId,d.Name,d.Upgrade,d.TimeSync,";

// The condition is pasted into the text as it stands, so it must be fixed SQL with $1 for the
// value. A disabled device yields no rows. The aliases matter beyond this query: as the first arm
// of the union in EndpointsSql, it names the columns for the whole result. An input without an
// equaliser profile reports -1.
std::string InputEndpoints(const char* where) {
  return std::string("select ") + kDevCols +
         "0 as Type,s.Id,s.EndpointId,s.Enable,i.Type as I_Type,i.Mode as I_Mode,i.Gain as I_Gain,i.MicPower "
         "as I_MicPower,i.EchoCanceler as I_EC,coalesce(s.AudioEqProfileId,-1) as I_EqId,0 as O_Volume,false "
         "as "
         "O_Mute,false as O_ContentEq,0 as O_Status,false as D_Detect,-1 as D_StandbyTime,false as "
         "D_Date,false "
         "as D_Hours24,false as D_Secs,0 as D_Language,0 as D_FontColour,0 as D_BackColour,0 as "
         "D_BrightLevel,false "
         "as D_BrightAdapt,0 as D_BrightMin,0 as D_BrightMax from QOV_DEV d join QOV_DEV_SOURCE s on "
         "s.DevId=d.Id "
         "and s.Type=1 join QOV_DEV_SOURCE_INPUT i on i.Id=s.PropId where d.Enable and " +
         where;
}

// Joins three selects, told apart by Type: 0 for inputs, 1 for sinks, 2 for displays. The final
// order by covers the whole union, so inputs come first. A display takes its Enable and D_ values
// from the profile in force; the left join keeps a display for which no profile is found and gives
// it the defaults, with StandbyTime -1.
std::string EndpointsSql() {
  const char* dev = "lower(d.StringId)=lower($1)";
  return InputEndpoints(dev) + " union select " + kDevCols + "1,k.Id,k.EndpointId,k.Enable," + kNoInput +
         ",k.Volume,k.Mute,k.ContentEq,coalesce((select t.Status from QOV_DEV_SCREENING_STAT t where "
         "t.DevId=d.Id),0)," +
         kNoDisplay + " from QOV_DEV d join QOV_DEV_SINK k on k.DevId=d.Id where d.Enable and " + dev +
         " union select " + kDevCols + "2,x.Id,x.EndpointId,coalesce(p.Enable,false)," + kNoInput + "," +
         kNoSink +
         ",coalesce(p.Detect,false),coalesce(p.StandbyTime,-1),coalesce(p.Date,false),coalesce(p.Hours24,"
         "false),"
         "coalesce(p.Secs,false),coalesce(p.Language,0),coalesce(p.FontColour,0),coalesce(p.BackColour,0),"
         "coalesce(p.BrightLevel,0),coalesce(p.BrightAdapt,false),coalesce(p.BrightMin,0),coalesce(p."
         "BrightMax,0) "
         "from QOV_DEV d join QOV_DEV_DISPLAY x on x.DevId=d.Id left join lateral "
         "zrf_QOV_GET_DISPLAY_PROFILE(x.Id,true) p on true where d.Enable and " +
         dev + " order by Type,Id";
}

const DbCursorParam kTextParam[] = {kText};
const DbCursor kByStringId = {"QOV_DEV_ENDPOINTS", &kEndpointShape, nullptr, nullptr, 0, 1, kTextParam, {}};
const DbCursorParam kIntParam[] = {kInt};
const DbCursor kSourceById = {
    "QOV_DEV_SOURCE_ENDPOINT", &kEndpointShape, nullptr, nullptr, 0, 1, kIntParam, {}};
const DbCursor kZoneById = {"QOV_ZONE_CTRL_STATUS", &kCtrlStatusShape, nullptr, nullptr, 0, 1, kIntParam, {}};
const DbCursor kIntById = {"QOV_DB_INT_BY_ID", &kIntRowShape, nullptr, nullptr, 0, 1, kIntParam, {}};

// $1 StringId, $2-$5 the statuses, $6-$8 the flags, $9 Type, $10 Transport, $11-$14 the texts.
const DbCursorParam kUpsertParams[] = {kText, kInt, kInt, kInt,  kInt,  kBool, kBool,
                                       kBool, kInt, kInt, kText, kText, kText, kText};
// The order of kUpsertParams is that of $1 to $14 in the statement and of the arguments in
// QovDbDisDevUpsert; all three must change together.
const DbCursor kDisDevUpsert = {"QOV_DIS_DEV_UPSERT", &kIntRowShape, nullptr, nullptr, 0,
                                Count(kUpsertParams), kUpsertParams, {}};

}  // namespace

// Creates a device with the endpoints of its type in one statement. Returns 0 on success, 1 for a
// type without a shape, before the database is touched, and otherwise the result of the command.
int32_t QovDbDevInsertFromRecord(DbItf* itf, int32_t siteId, const char* stringId,
                                 const DRUMLT_S_QOV_DIS_DEV_RECORD* record) {
  Shape shape = ShapeOf(record->Type);
  if (shape == Shape::None) return 1;
  std::string id = stringId ? stringId : "", name = Field(record->Name);
  std::string first = EndpointName(record->Type, nullptr, id), second;
  // Stays -1, which the statement stores as null, unless the type has a SIP user. The record's
  // SipUserId is ignored for the other types.
  int32_t sipUser = -1;
  // Must equal the highest $n that the chosen steps use: 5 without endpoint names, 6 with one and
  // 7 with two.
  uint32_t params = 6;
  Chain c;
  Device(c);
  switch (shape) {
    case Shape::SpeakerSip:
      sipUser = record->SipUserId;
      // A type 24 device differs from a plain speaker just by its SIP user, so it goes on into the
      // same steps.
      [[fallthrough]];
    case Shape::Speaker:
      Sink(c, INT32_MIN);
      Input(c, 0, 6);
      break;
    case Shape::SpeakerDisplay:
      Sink(c, INT32_MIN);
      Input(c, 0, 6);
      Display(c);
      break;
    case Shape::TwoChannel:
      // Both names are replaced so that the two inputs can be told apart by channel.
      first = EndpointName(record->Type, "Channel 1", id);
      second = EndpointName(record->Type, "Channel 2", id);
      Sink(c, INT32_MIN);
      Input(c, 0, 6);
      Input(c, 1, 7);
      params = 7;
      break;
    case Shape::SinkOnly:
      Sink(c, INT32_MIN);
      params = 5;
      break;
    case Shape::App:
      // An app starts at volume 0, where the other sinks start at INT32_MIN.
      Sink(c, 0);
      params = 5;
      break;
    case Shape::SipMic:
      sipUser = record->SipUserId;
      Accessory(c);
      params = 5;
      break;
    case Shape::None:
      return 1;
  }
  std::string sql = c.Text();
  // All seven values are handed over whatever the shape; params says how many of them the
  // statement uses, so the unused names at the end do no harm.
  int32_t result = ApiDbItfCommand(itf, sql.c_str(), &kCreate, params, siteId, id.c_str(), name.c_str(),
                                   record->Type, sipUser, first.c_str(), second.c_str());
  return result == DBITF_E_RESULT_OK ? 0 : result;
}

// Inserts a discovered device or overwrites the one with the same StringId, ignoring case. The
// update also takes over StringId, so the stored spelling follows the latest report. Empty texts
// are stored as null, which means a report without an address clears the one stored before.
int32_t QovDbDisDevUpsert(DbItf* itf, const char* stringId, const DRUMLT_S_QOV_DIS_DEV_RECORD* record) {
  std::string ip = Field(record->IpAddr), product = Field(record->ProductName), fw = Field(record->FwVersion),
              url = Field(record->Url);
  // The three flag bits are stored as separate boolean columns, and each is passed as 1 or 0.
  int32_t flags = record->Flags;
  return ApiDbItfCommand(
      itf,
      "insert into QOV_DIS_DEV "
      "(StringId,Status,PtpStatus,PowerStatus,SyncStatus,Bonjour,W7q,Msgb,Type,Transport,"
      "IpAddr,ProductName,FwVersion,Url) values "
      "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,nullif($11,''),nullif($12,''),"
      "nullif($13,''),nullif($14,'')) on conflict (lower((StringId)::text)) do update set "
      "StringId=excluded.StringId,Status=excluded.Status,PtpStatus=excluded.PtpStatus,PowerStatus=excluded."
      "PowerStatus,SyncStatus=excluded.SyncStatus,Bonjour=excluded.Bonjour,W7q=excluded.W7q,Msgb=excluded."
      "Msgb,"
      "Type=excluded.Type,Transport=excluded.Transport,IpAddr=excluded.IpAddr,ProductName=excluded."
      "ProductName,"
      "FwVersion=excluded.FwVersion,Url=excluded.Url",
      &kDisDevUpsert, Count(kUpsertParams), stringId ? stringId : "", record->Status, record->PtpStatus,
      record->PowerStatus, record->SyncStatus, (flags & DRUMLT_B_QOV_DIS_DEV_FLAGS_BONJOUR) ? 1 : 0,
      (flags & DRUMLT_B_QOV_DIS_DEV_FLAGS_W7Q) ? 1 : 0, (flags & DRUMLT_B_QOV_DIS_DEV_FLAGS_MSGB) ? 1 : 0,
      record->Type, record->Transport, ip.c_str(), product.c_str(), fw.c_str(), url.c_str());
}

// The text does not depend on the arguments, so it is built once, on the first call, and reused. A
// null StringId is searched for as an empty one.
DbItfIterator* QovDbDevEndpoints(DbItf* itf, const char* stringId) {
  static const std::string sql = EndpointsSql();
  return ApiDbItfIteratorSql(itf, 1, sql.c_str(), &kByStringId, 1, stringId ? stringId : "");
}

// Reads the same columns as the endpoint list for a single source. A source that is not of type 1,
// or whose device is disabled, matches no row.
const DRUMLT_S_QOV_DEV_ENDPOINT* QovDbSourceEndpoint(DbItf* itf, int32_t sourceId) {
  static const std::string sql = InputEndpoints("s.Id=$1") + " order by s.Id";  // the layer reads one row
  return static_cast<const Ep*>(ApiDbItfGetSql(itf, sql.c_str(), &kSourceById, 1, sourceId));
}

// The two arms exclude each other by zone type, so a zone gives at most one row. Types 0 and 2
// report control 6, the highest Mute of the zone's categories but at least 0: mutes of -1 and 1
// give 1, and no categories give 0. Type 1 reports control 7, the highest Selector among its
// enabled sets whose scheduler has started, or 0 if there is none. An unknown zone yields no rows.
DbItfIterator* QovAmDbZoneCtrlTargetStatus(DbItf* itf, int32_t zoneId) {
  return ApiDbItfIteratorSql(
      itf, 0,
      "select 3 as TargetType,z.Id as TargetId,6 as ControlType,-1 as ControlId,coalesce((select "
      "greatest(max(c.Mute),"
      "0) from QOV_PROP p join QOV_PROP_CATEGORY c on c.PropId=p.Id where p.ObjectType=2 and "
      "p.ObjectId=z.Id),0) as "
      "Value from QOV_ZONE z where z.Id=$1 and z.Type in (0,2) union all select 3,z.Id,7,-1,coalesce((select "
      "max(s.Selector) from QOV_PROP p join QOV_PROP_SET s on s.PropId=p.Id and s.Enable join "
      "QOV_SCHED_EVENT e on "
      "e.ObjectId=s.Id and e.ObjectType=983042 join DB_ITF_SCHEDULERS c on c.Id=e.Id and c.Type=983042 and "
      "c.Started where p.ObjectType=2 and p.ObjectId=z.Id),0) from QOV_ZONE z where z.Id=$1 and z.Type=1",
      &kZoneById, 1, zoneId);
}

// Returns -1 both when the stack has no row and when its VirtAddr is null, since the reference
// column reads null as -1.
int32_t QovDbVirtAddrByStack(DbItf* itf, int32_t stackId) {
  auto* row = static_cast<const IntRow*>(
      ApiDbItfGetSql(itf, "select VirtAddr as Id from PS_VIRT_ADDR where StackId=$1", &kIntById, 1, stackId));
  return row ? row->Id : -1;
}
