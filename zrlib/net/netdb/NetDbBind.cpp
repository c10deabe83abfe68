// Bind subscriptions: modules that want to hear when the addresses their objects bind to change,
// and the fan-out that turns a changed address, assignment or bind into one notification per
// {group, message, object type}, posted to the DB interface's module process.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/net/netdb/NetDbInternal.h"

namespace {

// Fields are filled by position; the nullptr and the -1 are the same for each column built here.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
const int32_t kZero = 0;

// One node's wish to get message MessId of MessGroup when a bind of ObjectType is affected.
struct SubsRec {
  int32_t Id, NodeId, MessGroup, MessId, ObjectType;
};
const DbColumn kSubsCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(SubsRec, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "NODEID", offsetof(SubsRec, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "MESSGROUP", offsetof(SubsRec, MessGroup), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "MESSID", offsetof(SubsRec, MessId), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "OBJECTTYPE", offsetof(SubsRec, ObjectType), 4, DB_KIND_DEFAULT, &kZero),
};
const DbColumn kActiveId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
const DbColumn* const kActiveKey[] = {&kActiveId};
const DbColumn* const kSubsNode[] = {&kSubsCols[1]};
// The key includes the node, so several nodes can hold the same triple, while a repeated
// subscription from one node meets the unique index and is ignored.
const DbColumn* const kSubsKey[] = {&kSubsCols[2], &kSubsCols[3], &kSubsCols[4], &kSubsCols[1]};
const DbForeignKey kSubsFks[] = {{1, kSubsNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0}};
const DbIndex kSubsIndexes[] = {{nullptr, "NET_INTERFACE_BIND_SUBS_INSERT", 4, kSubsKey, nullptr, 1}};

// NET_S_INTERFACE_BIND_SUBS_CURSOR
struct FanRow {
  // kFanCols gives the offsets 0, 4, 8 and 12 by hand, and the queries select in this order; a
  // change to the fields must be made in all three places.
  int32_t MessGroup, MessId, ObjectType, ObjectId;
};
const DbColumn kFanCols[] = {Col(DB_COL_INTEGER, "MESSGROUP", 0, 4), Col(DB_COL_INTEGER, "MESSID", 4, 4),
                             Col(DB_COL_INTEGER, "OBJECTTYPE", 8, 4), Col(DB_COL_INTEGER, "OBJECTID", 12, 4)};
const DbTable kFanShape = {"NET_S_INTERFACE_BIND_SUBS_CURSOR", DB_TABLE_F_SHAPE, 0, 0, sizeof(FanRow), nullptr,
                           nullptr, nullptr, nullptr, 0, nullptr, 4, kFanCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kTwo[] = {kInt, kInt};
const DbCursorParam kThree[] = {kInt, kInt, kInt};
// The cursors differ in parameter count: kFan2 goes with kAddrChanged, kFan3 with the two queries
// that use $3.
const DbCursor kFan2 = {"NET_INTERFACE_BIND_FANOUT_2", &kFanShape, nullptr, nullptr, 0, 2, kTwo, {}};
const DbCursor kFan3 = {"NET_INTERFACE_BIND_FANOUT_3", &kFanShape, nullptr, nullptr, 0, 3, kThree, {}};
// Values are bound in this order: group, message, object type.
const DbCursorParam kSubsParams[] = {{"MESSGROUP", DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0},
                                     {"MESSID", DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0},
                                     {"OBJECTTYPE", DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0}};

// N1 is the changed address, N2 its node's interface of type $2, and N3 that interface's addresses
// of the same IP version, so binds assigned through either are found. Left joins keep N1 when the
// node has no such interface, and distinct removes objects reached by more than one path.
const char kAddrChanged[] =
    "select distinct S.MessGroup,S.MessId,S.ObjectType,B.ObjectId from NET_INTERFACE_ADDR N1 left join NET_INTERFACE "
    "N2 on N2.NodeId=N1.NodeId and N2.Type=$2 left join NET_INTERFACE_ADDR N3 on N3.IpVersion=N1.IpVersion and "
    "N3.ItfId=N2.Id inner join NET_INTERFACE_ADDR_ASSIGN A on A.AddrId=N1.Id or A.AddrId=N3.Id inner join "
    "NET_INTERFACE_BIND B on B.AddrTypeId=A.AddrTypeId inner join NET_INTERFACE_BIND_SUBS S on "
    "S.ObjectType=B.ObjectType where N1.Id=$1 order by MessGroup,MessId,ObjectType asc";
// The first half goes through the assignment row as it is now. The second uses the address type in
// $3 directly, so it still finds binds when that row has been deleted or points to another type.
// The union drops duplicates.
const char kAssignChanged[] =
    "select S.MessGroup,S.MessId,S.ObjectType,B.ObjectId from NET_INTERFACE_ADDR_ASSIGN A inner join "
    "NET_INTERFACE_BIND B on B.AddrTypeId=A.AddrTypeId inner join NET_INTERFACE_BIND_SUBS S on "
    "S.ObjectType=B.ObjectType where A.NodeId=$1 and A.Id=$2 union select S.MessGroup,S.MessId,S.ObjectType,"
    "B.ObjectId from NET_INTERFACE_BIND B inner join NET_INTERFACE_BIND_SUBS S on S.ObjectType=B.ObjectType where "
    "B.AddrTypeId=$3 order by 1,2,3";
// Covers the bind before and after the change. If it went from type 1, object 10 to type 2, object
// 20, subscribers of type 2 hear about 20 and those of type 1 about 10.
const char kBindChanged[] =
    "select S.MessGroup,S.MessId,S.ObjectType,B.ObjectId from NET_INTERFACE_BIND B inner join "
    "NET_INTERFACE_BIND_SUBS S on S.ObjectType=B.ObjectType where B.Id=$1 union select S.MessGroup,S.MessId,"
    "S.ObjectType,$3 from NET_INTERFACE_BIND_SUBS S where S.ObjectType=$2 order by 1,2,3";

// Accepts null, so FanOut can post its pending message before the first run and after an empty
// result.
void Post(KerMess* m) {
  if (m) KerMessSend(m, ApiDbItfModuleProcess());
}

// Rows in {group, message, object type} order: one message per run of equal triples.
void FanOut(DbItfIterator* it) {
  DbMessOwner pending;  // held while the next row is read, which may unwind
  FanRow last{-1, -1, -1, -1};
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    const FanRow r = *static_cast<FanRow*>(row);
    // Rows (5,1,2,10), (5,1,2,11) and (5,1,3,12) give two messages, the first with two keys.
    // Unsorted rows would split one triple over several messages.
    if (!pending.Get() || r.MessGroup != last.MessGroup || r.MessId != last.MessId ||
        r.ObjectType != last.ObjectType) {
      // The finished message is handed over before Reset stores the next one in the owner.
      Post(pending.Release());
      pending.Reset(KerMessNew(uint16_t(r.MessGroup), uint16_t(r.MessId), 1024));
      last = r;
    }
    DBITF_S_EVENT_KEY key{};
    key.PrimaryKey = r.ObjectId;
    key.ParInt = r.ObjectType;
    // Adds just the head, a key without text; NetDbBindFanOut tells the two apart by the same
    // length.
    KerMessAddIe(pending.Slot(), &key, DBITF_IE_EVENT_KEY, kDbEventKeyHead);
  }
  // The last run has no following row to trigger its posting.
  Post(pending.Release());
}

// A member of the old-values object: a number or a numeric text; -1 when absent.
int32_t JsonMember(const char* json, const char* name) {
  // The quotes are part of the search, so a longer name that merely ends in this one does not
  // match.
  std::string quoted = std::string("\"") + name + "\"";
  const char* p = json ? strstr(json, quoted.c_str()) : nullptr;
  if (!p) return -1;
  // Skips to the value, so "ObjectId":12 and "ObjectId": "12" both give 12. A value without
  // digits, such as null, gives -1 like a missing member.
  p += quoted.size();
  while (*p == ' ' || *p == ':' || *p == '"') ++p;
  char* end = nullptr;
  long v = strtol(p, &end, 10);
  return end == p ? -1 : int32_t(v);
}

}  // namespace

const DbTable NET_INTERFACE_BIND_SUBS = {"NET_INTERFACE_BIND_SUBS", 0, 0, 0, sizeof(SubsRec), &kSubsCols[0], nullptr,
                                         &kSubsCols[1], nullptr, 0, nullptr, 5, kSubsCols, 1, kSubsFks, 1,
                                         kSubsIndexes, 0, nullptr, {}};

const DbCursor NET_INTERFACE_BIND_SUBS_ADD = {"NET_INTERFACE_BIND_SUBS_ADD", &NET_INTERFACE_BIND_SUBS, nullptr, nullptr,
                                              0, 3, kSubsParams, {}};

int32_t NetDbBindSubscribeGroup(DbItf* itf, uint16_t group, int32_t objectType, uint16_t messageId) {
  // The arguments follow kSubsParams, so the message comes before the object type, unlike in this
  // function's own parameter list.
  return ApiDbItfInsertIgnore(itf, &NET_INTERFACE_BIND_SUBS_ADD, 3, int32_t(group), int32_t(messageId), objectType);
}

int32_t NetDbBindSubscribe(DbItf* itf, int32_t objectType, uint16_t messageId) {
  // The group is the calling module's Id, so outside a module there is none to subscribe for and
  // the request is refused.
  const DbModDesc* module = ApiDbItfCurrentModule();
  if (!module) return DBITF_E_RESULT_BAD_REQUEST;
  return NetDbBindSubscribeGroup(itf, module->Id, objectType, messageId);
}

void NetDbBindFanOut(DbItf* itf, KerMess* m) {
  uint32_t event = DbNotifyEvent(m);
  // For addresses, only updates are passed on; inserts and deletes end here.
  if (m->Id == NET_MESS_ITF_SUBSCRIBE_ADDR_IND && !(event & DBITF_T_EVENT_UPDATE)) return;
  // A message may carry several keys. Each gets its own query, so notifications are not merged
  // across keys.
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    const auto* key = static_cast<const DBITF_S_EVENT_KEY*>(ie);
    if (m->Id == NET_MESS_ITF_SUBSCRIBE_ADDR_IND) {
      FanOut(ApiDbItfIteratorSql(itf, 0, kAddrChanged, &kFan2, 2, key->PrimaryKey, int32_t(NET_E_ITF_TYPE_ANY)));
    } else if (m->Id == NET_MESS_ITF_SUBSCRIBE_ASSIGN_IND) {
      // The node id is needed because the query looks up the assignment by node and Id together;
      // ParInt supplies the address type for its second half.
      FanOut(ApiDbItfIteratorSql(itf, 0, kAssignChanged, &kFan3, 3, ApiDbItfNodeId(itf), key->PrimaryKey,
                                 key->ParInt));
    } else {
      int32_t oldType = 0, oldId = -1;
      // ParString is present only when the element is longer than the head, so the length is
      // checked before the text is read.
      bool hasText = uint32_t(KerIeHeader(const_cast<void*>(ie))->Len) > kDbEventKeyHead;
      // An inserted bind has no old values, so the defaults stay.
      if (!(event & DBITF_T_EVENT_INSERT) && hasText) {
        oldType = JsonMember(key->ParString, "ObjectType");
        oldId = JsonMember(key->ParString, "ObjectId");
      }
      FanOut(ApiDbItfIteratorSql(itf, 0, kBindChanged, &kFan3, 3, key->PrimaryKey, oldType, oldId));
    }
  }
}
