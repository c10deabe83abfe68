// Storing call records (AOCT_RECORDS) and the statistics line.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/aoc/AocRecord.h"
#include "zrlib/call/cc/CcTypes.h"
#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/CcdTables.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/db/db/DbMessOwner.h"

namespace {

// Completes finished call records, stores them in AOCT_RECORDS and reads them back.
// AocDbRecordStore decodes a copy of the message field, fills in names, numbers and accounted
// flags from one joined query, inserts the row and only then posts the log line, the missed-call
// notice and the charging request. AocDbRecordQuery returns stored rows in order of Reference, and
// AocDbStatistics prints their count. The macros and column arrays bind struct members to column
// names, so struct, array and SQL have to change together.
const int32_t kZero = 0;

constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}

// These macros set size and default by column type. Booleans are held in 4-byte integers and small
// integers in 2 bytes; the member named must really have that size, as nothing here checks it.
#define R_INT(m, N) Col(DB_COL_INTEGER, N, offsetof(AOCT_S_RECORD, m), 4, DB_KIND_DEFAULT, &kZero)
#define R_BOOL(m, N) Col(DB_COL_BOOLEAN, N, offsetof(AOCT_S_RECORD, m), 4, DB_KIND_DEFAULT, &kZero)
#define R_SMALL(m, N) Col(DB_COL_SMALLINT, N, offsetof(AOCT_S_RECORD, m), 2, DB_KIND_DEFAULT, &kZero)
// The member is a pointer to the text, so 255 limits the text and is not the member's size in the
// struct.
#define R_TEXT(m, N) Col(DB_COL_VARCHAR, N, offsetof(AOCT_S_RECORD, m), 255, DB_KIND_VALUE)
// Gives six columns, five attributes and the text. With the prefix "CALLING_CLIP" the last one
// becomes CALLING_CLIP_PINFO.
#define R_ADDR(S, A, N)                                                                           \
  R_INT(S.A.Attr.Scheme, N "_ATTR_SCHEME"), R_INT(S.A.Attr.Type, N "_ATTR_TYPE"),                 \
      R_INT(S.A.Attr.Plan, N "_ATTR_PLAN"), R_INT(S.A.Attr.Presentation, N "_ATTR_PRESENTATION"), \
      R_INT(S.A.Attr.Screening, N "_ATTR_SCREENING"), R_TEXT(S.A.pInfo, N "_PINFO")
// Gives 19 columns per leg: seven of its own and six for each of the two addresses.
#define R_LEG(S, N)                                                                        \
  R_INT(S.Type, N "_TYPE"), R_BOOL(S.Accounted, N "_ACCOUNTED"), R_INT(S.Port, N "_PORT"), \
      R_INT(S.User, N "_USER"), R_ADDR(S, Clip, N "_CLIP"), R_ADDR(S, Cpn, N "_CPN"),      \
      R_TEXT(S.pUser, N "_PUSER"), R_TEXT(S.pUserNum, N "_PUSERNUM"), R_BOOL(S.NoNotify, N "_NONOTIFY")

// REFERENCE is generated by the database, so a new record gets its key from the insert.
const DbColumn kRecordCols[] = {
    Col(DB_COL_INTEGER, "REFERENCE", offsetof(AOCT_S_RECORD, Reference), 4, DB_KIND_KEY, nullptr,
        DB_COLUMN_F_GENERATED),
    R_BOOL(DialValid, "DIALVALID"),
    R_BOOL(RecvValid, "RECVVALID"),
    R_INT(CallStatus, "CALLSTATUS"),
    R_INT(CallReference, "CALLREFERENCE"),
    R_INT(ParentReference1, "PARENTREFERENCE1"),
    R_BOOL(PR1IsCall, "PR1ISCALL"),
    R_INT(ParentReference2, "PARENTREFERENCE2"),
    R_BOOL(PR2IsCall, "PR2ISCALL"),
    R_LEG(Calling, "CALLING"),
    R_LEG(Called, "CALLED"),
    R_INT(EndOfCall, "ENDOFCALL"),
    R_SMALL(AlertingTime, "ALERTINGTIME"),
    R_SMALL(CallTime, "CALLTIME"),
    R_SMALL(Impulses, "IMPULSES"),
    R_SMALL(OrderNum, "ORDERNUM"),
    R_BOOL(PrivateCall, "PRIVATECALL"),
    R_INT(CauseValue, "CAUSEVALUE"),
    R_BOOL(TakenOver, "TAKENOVER"),
};
// 9 columns before the legs, 2 times 19 for the legs and 8 after them make 55. AOCT_RECORDS
// repeats the number, and this check stops the build when a column is added without adapting it.
static_assert(sizeof kRecordCols / sizeof kRecordCols[0] == 55);

// What completing a record needs of both sides' users, ports and port types, read in one statement:
// a record is stored for every finished leg, and a round trip per row read cost more than the
// insert itself. Nothing is kept between records, so a changed name or flag shows in the next one.
struct SideReads {
  int32_t UserFound;
  const char* Name;
  const char* Number;
  int32_t PortFound;
  int32_t PortOwn;   // the port's PORT_IS_ACCOUNTED
  int32_t TypeFlag;  // its type's, 0 (DEFAULT) without a type
};
// One result row holds both sides, and the helpers below take a pointer to one of them, so the
// same code serves caller and called.
struct RecordReads {
  SideReads Calling, Called;
};

// The names are the aliases that SIDE_SELECT produces: "CALLING" with "PORTOWN" matches
// CallingPortOwn. The zero defaults stand in for the NULLs of a side whose join found nothing.
#define SIDE_COLS(S, N)                                                                                 \
  Col(DB_COL_BOOLEAN, N "USERFOUND", offsetof(RecordReads, S.UserFound), 4, DB_KIND_VALUE, &kZero),     \
      Col(DB_COL_VARCHAR, N "NAME", offsetof(RecordReads, S.Name), 255, DB_KIND_VALUE),                 \
      Col(DB_COL_VARCHAR, N "NUMBER", offsetof(RecordReads, S.Number), 255, DB_KIND_VALUE),             \
      Col(DB_COL_BOOLEAN, N "PORTFOUND", offsetof(RecordReads, S.PortFound), 4, DB_KIND_VALUE, &kZero), \
      Col(DB_COL_INTEGER, N "PORTOWN", offsetof(RecordReads, S.PortOwn), 4, DB_KIND_VALUE, &kZero),     \
      Col(DB_COL_INTEGER, N "TYPEFLAG", offsetof(RecordReads, S.TypeFlag), 4, DB_KIND_VALUE, &kZero)

const DbColumn kReadsCols[] = {SIDE_COLS(Calling, "CALLING"), SIDE_COLS(Called, "CALLED")};
const DbTable kReadsShape = {"AOC_RECORD_READS",
                             DB_TABLE_F_SHAPE,
                             0,
                             0,
                             sizeof(RecordReads),
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             0,
                             nullptr,
                             sizeof kReadsCols / sizeof kReadsCols[0],
                             kReadsCols,
                             0,
                             nullptr,
                             0,
                             nullptr,
                             0,
                             nullptr,
                             {}};
constexpr DbCursorParam kIntParam = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
// In the order of $1 to $4: calling user, called user, calling port, called port.
const DbCursorParam kReadsParams[] = {kIntParam, kIntParam, kIntParam, kIntParam};
const DbCursor kReadsQuery = {"AOC_RECORD_READS", &kReadsShape, nullptr, nullptr, 0, 4, kReadsParams, {}};

#define SIDE_SELECT(U, P, T, N)                                                                           \
  U ".Id is not null as " N "UserFound, " U ".Name as " N "Name, " U ".InternalNumber as " N "Number, " P \
    ".Id is not null as " N "PortFound, " P ".PARS_FLAGS_PORT_IS_ACCOUNTED as " N "PortOwn, " T           \
    ".PARS_FLAGS_PORT_IS_ACCOUNTED as " N "TypeFlag"
// The one-row subselect with left joins gives a row even when no user or port matches, so one
// missing side does not hide the other. The port type is joined through the port, so without a
// port there is no type either.
const char* const kReadsSql =
    "select " SIDE_SELECT("cu", "cp", "ct", "Calling") ", " SIDE_SELECT("du", "dp", "dt", "Called")
    " from (select 1) as one left join CCT_USERS cu on cu.Id=$1 left join CCT_USERS du on du.Id=$2"
    " left join CCT_PORTS cp on cp.Id=$3 left join CCT_PORT_TYPES ct on ct.Id=cp.PortTypeId"
    " left join CCT_PORTS dp on dp.Id=$4 left join CCT_PORT_TYPES dt on dt.Id=dp.PortTypeId";

// The user's name and internal number, copied out of the request arena.
struct UserTexts {
  bool Found = false;
  std::string Name, InternalNumber;
};
// Yields Found false and empty texts for a negative id, a failed query or an unknown user. A known
// user without a name or number still counts as found, with an empty text in its place.
UserTexts UserOf(const SideReads* s, int32_t user) {
  UserTexts u;
  if (user < 0 || !s || !s->UserFound) return u;
  u.Found = true;
  u.Name = s->Name ? s->Name : "";
  u.InternalNumber = s->Number ? s->Number : "";
  return u;
}

// 1 when the port (or, at DEFAULT, its type) says YES, 0 when the port says NO; otherwise the field
// keeps what came.
void Accounted(const SideReads* s, AOC_S_CALL_LEG* leg) {
  // Without a port, or with one the query did not find, the flag from the message stands.
  if (leg->Port < 0 || !s || !s->PortFound) return;
  if (s->PortOwn == CC_E_FLAG_YES) {
    leg->Accounted = 1;
  } else if (s->PortOwn == CC_E_FLAG_NO) {
    // A NO at the port wins over a YES at its type, since the type is looked at only when the port
    // says neither.
    leg->Accounted = 0;
  } else if (s->TypeFlag == CC_E_FLAG_YES) {
    leg->Accounted = 1;
  }
}

// Without a global row the setting counts as off.
bool UnselectedAsMissed(DbItf* itf) {
  const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
  return g && g->Flags.UNSELECTED_AS_MISSED != 0;
}

}  // namespace

const DbTable AOCT_RECORDS = {"AOCT_RECORDS",
                              0,
                              0,
                              0,
                              sizeof(AOCT_S_RECORD),
                              &kRecordCols[0],
                              nullptr,
                              nullptr,
                              nullptr,
                              0,
                              nullptr,
                              55,
                              kRecordCols,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              {}};

const char* AocDbRecordReadsSql() {
  return kReadsSql;
}

// Returns the Reference of the new row, or -1 when the field is missing or malformed or the insert
// fails.
int32_t AocDbRecordStore(DbItf* itf, KerMess* m, uint32_t logThread) {
  void* field = KerMessFindIe(m, AOC_IE_RECORD);
  if (!field) return -1;
  // Read from a copy: the layer may run the request again, and the message must still hold offsets.
  const uint32_t len = uint32_t(KerIeHeader(field)->Len);
  // Kept until the function ends, because the texts of the decoded record can point into it.
  std::vector<uint8_t> copy(static_cast<uint8_t*>(field), static_cast<uint8_t*>(field) + len);
  AOCT_S_RECORD r;
  if (!CcAocRecordRead(copy.data(), len, &r)) {
    fprintf(stderr, "AOC: call record dropped (malformed AOC_IE_RECORD, %u bytes)\n", len);
    return -1;
  }
  if (r.RecvValid && r.CauseValue == CP_E_CAUSE_UNSELECTED_USER_CLEARING && UnselectedAsMissed(itf))
    r.RecvValid = 0;

  // Negative ids match no row (and -1 is no user or port at all).
  auto* reads = static_cast<const RecordReads*>(
      ApiDbItfGetSqlPrepared(itf, kReadsSql, &kReadsQuery, 4, r.Calling.User < 0 ? -1 : r.Calling.User,
                             r.Called.User < 0 ? -1 : r.Called.User, r.Calling.Port < 0 ? -1 : r.Calling.Port,
                             r.Called.Port < 0 ? -1 : r.Called.Port));
  // If the query gave no row, both sides are null and the helpers leave the record as it came.
  const SideReads* callingReads = reads ? &reads->Calling : nullptr;
  const SideReads* calledReads = reads ? &reads->Called : nullptr;
  // The record borrows c_str() pointers from these two, so they have to outlive the insert, the
  // log text and the charging request.
  const UserTexts called = UserOf(calledReads, r.Called.User), calling = UserOf(callingReads, r.Calling.User);
  // A number sent in the message is dropped on both legs; only the internal number read from the
  // database is stored.
  r.Called.pUserNum = nullptr;
  bool missed = false;
  if (r.Called.User != -1) {
    if (!called.InternalNumber.empty()) r.Called.pUserNum = called.InternalNumber.c_str();
    // Missed means never connected, not rejected and not taken over. A record with RecvValid 1,
    // CallTime 0 and another cause counts as missed; the same one with CallTime 5 does not.
    missed = r.RecvValid && r.CallTime == 0 && r.CauseValue != CP_E_CAUSE_CALL_REJECT && !r.TakenOver;
  }
  r.Calling.pUserNum = !calling.InternalNumber.empty() ? calling.InternalNumber.c_str() : nullptr;
  if (calling.Found) {
    r.Calling.pUser = calling.Name.c_str();
    if (r.CallStatus == AOC_E_CS_TYPE_MESSAGE) {
      // A message without address text gets the sender's internal number on both legs, so the
      // called side shows who wrote. An address that already has text is kept.
      for (CP_S_DB_CALL_ADDRESS* clip : {&r.Calling.Clip, &r.Called.Clip})
        if (!clip->pInfo || !clip->pInfo[0]) {
          clip->Attr = {0, 1, 0, 0, 0};
          clip->pInfo = calling.InternalNumber.c_str();
        }
    }
  }
  // A user that was not found keeps the name that came with the record.
  if (called.Found) r.Called.pUser = called.Name.c_str();
  // Has to run before the insert, so that the stored row and the charging request carry the same
  // flags.
  Accounted(callingReads, &r.Calling);
  Accounted(calledReads, &r.Called);

  DbItfReq req{};
  req.Table = &AOCT_RECORDS;
  req.Record = &r;
  // The inserted row is read back into the record, Reference with it.
  r.Reference = -1;
  const int32_t rc = ApiDbItfInsertReq(itf, &req);
  const int32_t reference = rc == DBITF_E_RESULT_OK ? r.Reference : -1;
  // A failed insert is only printed. The log line, the missed-call notice and the charging request
  // below do not depend on it.
  if (reference < 0) {
    printf("Chyba insert rec\n");
    fflush(stdout);
  }
  // Zero until a log thread has announced itself to the module.
  if (logThread) {
    std::vector<char> line(kAocRecordTextMax);
    CcAocRecordText(&r, line.data(), line.size());
    KerMess* log = KerMessNew(KER_MESS_GROUP_AOC, AOC_LOG_RECORD_REQ, 512);
    KerMessAddStr(&log, AOC_IE_LOG, line.data());
    KerMessSend(log, KER_T_HANDLE(logThread));
  }
  // After the statements: a request the layer runs again must not announce the call twice.
  if (missed) {
    KerMess* ind = KerMessNew(KER_MESS_GROUP_AOC, AOC_MISSED_IND, 32);
    const int32_t user = r.Called.User;
    KerMessAddIe(&ind, &user, CC_IE_USER_ID, sizeof user);
    KerMessSend(ind, m->SrcHandle);
  }
  // Charging follows from the completed record, as a request of its own to this module.
  const bool message = r.CallStatus == AOC_E_CS_TYPE_MESSAGE;
  // Messages are charged whatever their duration, calls only when they were connected: CallTime 0
  // posts nothing, CallTime 1 posts a call end.
  if ((message || r.CallTime > 0) && ApiDbItfModuleProcess()) {
    KerMess* next =
        KerMessNew(KER_MESS_GROUP_AOC, message ? AOC_TARIF_SMS_SENT_IND : AOC_TARIF_CALL_END_IND, 512);
    KerMessAddIeCopy(&next, KerMessFindIe(m, CP_IE_TID));
    CcAocRecordAppend(&next, &r);
    // Sent in the name of the record's sender, so the charging step sees that sender as SrcHandle
    // and not this module.
    KerMessSendFrom(next, ApiDbItfModuleProcess(), m->SrcHandle);
  }
  return reference;
}

// Returns a message that the caller must send or free, or null when the request field is missing
// or too short.
KerMess* AocDbRecordQuery(DbItf* itf, KerMess* m) {
  void* f = KerMessFindIe(m, AOC_IE_RECORD_REQUEST);
  if (!f || KerIeHeader(f)->Len < int32_t(sizeof(IE_S_AOC_RECORD_REQUEST))) return nullptr;
  IE_S_AOC_RECORD_REQUEST q;
  memcpy(&q, f, sizeof q);
  // Holds the answer until Release, so an early exit frees it. Fields are added through Slot
  // because adding one may replace the message.
  DbMessOwner r(KerMessNew(KER_MESS_GROUP_AOC, AOC_GET_RECORD_CONF, 1024));
  const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
  // An empty field; its presence alone carries the setting.
  if (g && g->Flags.AOC_SIMPLE_ACCOUNT) KerMessAddIe(r.Slot(), nullptr, AOC_IE_SIMPLE_ACCOUNT, 0);
  static const DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
  static const DbCursorParam kTwo[] = {kInt, kInt};
  static const DbCursor fromRef = {"AOCI_RECORDS_FROM_REF", &AOCT_RECORDS, nullptr, nullptr, 0, 2, kTwo, {}};
  // A negative count is treated as 0, which keeps it out of the SQL limit and makes the loop below
  // read nothing.
  const int32_t count = q.Count > 0 ? q.Count : 0;
  // The lower bound is inclusive. With rows 100, 103 and 104, a request from 100 with count 2
  // returns 100 and 103, and the next page starts at 104.
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from AOCT_RECORDS where Reference>=$1 order by Reference limit $2", &fromRef, 2,
      q.FromReference, count);
  IE_S_AOC_LAST_REFERENCES last{};
  bool any = false;
  for (auto* row = it && count ? static_cast<AOCT_S_RECORD*>(ApiDbItfFirst(it)) : nullptr; row;
       row = static_cast<AOCT_S_RECORD*>(ApiDbItfNext(it))) {
    // Changed below, so it works on a copy and leaves the iterator's row alone.
    AOCT_S_RECORD rec = *row;
    // The thread writes true as -1 in these fields and as 1 in the others.
    for (int32_t* b : {&rec.PR1IsCall, &rec.PR2IsCall, &rec.PrivateCall, &rec.TakenOver})
      if (*b) *b = -1;
    CcAocRecordAppend(r.Slot(), &rec);
    // Overwritten for each row, so after the loop it names the last one sent, from which the asker
    // can continue.
    last = {rec.Reference, rec.CallReference};
    any = true;
  }
  // Left out when no row matched, so the asker can tell an empty page from a last reference of 0.
  if (any) KerMessAddIe(r.Slot(), &last, AOC_IE_LAST_REFERENCES, sizeof last);
  return r.Release();
}

void AocDbStatistics(DbItf* itf, KerMess* m) {
  void* tick = KerMessFindIe(m, AOC_IE_DEBUG_TIME);
  if (!tick || KerIeHeader(tick)->Len < int32_t(sizeof(uint32_t))) return;
  uint32_t since;
  memcpy(&since, tick, sizeof since);
  static const DbCursor all = {"AOCI_RECORDS_ALL", &AOCT_RECORDS, nullptr, nullptr, 0, 0, nullptr, {}};
  // Counted before the clock is read for the first line, so the printed time includes the count
  // itself.
  const int32_t rows = ApiDbItfCount(itf, &all, 0);
  printf("Vkladani hotovo : %i\n", int(KerNowMs() - since));
  printf("Pocet polozek   : %i\n", rows);
  fflush(stdout);
}
