// The short-message table: columns, key and queries.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#include "zrlib/call/ms/MsdTables.h"

#include <cstddef>

#include "zrlib/db/db/DbGen.h"

namespace {

// The columns below hold the addresses of these defaults, so they must live as long as the table.
const int32_t kZero = 0, kMinusOne = -1;
const uint64_t kTimeZero = 0;

// Fills a DbColumn by position; the members not passed in get nullptr or -1.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}

// Takes the array by reference so that its length is kept: kThreeInts gives 3. A pointer would
// compile too but give a wrong count.
template <typename A>
constexpr uint32_t Count(const A& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}

using M = MST_S_MESSAGE;
// Ties each column to a field of the record by offset. The names recur in the SQL texts of
// StoreBody and MsdModule.cpp, so a renamed column, even the spelling FLAGS_INCOMIG, must change
// in all of them. Both text columns use the kMsdTextMax that MsdTextCut cuts to.
const DbColumn kCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(M, Id), 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_BOOLEAN, "FLAGS_READ", offsetof(M, Flags.READ), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_BOOLEAN, "FLAGS_INCOMIG", offsetof(M, Flags.INCOMIG), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_TIMESTAMP, "TIME", offsetof(M, Time), 8, DB_KIND_DEFAULT, &kTimeZero),
    Col(DB_COL_INTEGER, "USERID", offsetof(M, UserId), 4, DB_KIND_REFERENCE),
    Col(DB_COL_VARCHAR, "PTEXT", offsetof(M, pText), kMsdTextMax, DB_KIND_VALUE),
    Col(DB_COL_INTEGER, "ADDRESS_ATTR_SCHEME", offsetof(M, Address.Attr.Scheme), 4, DB_KIND_DEFAULT,
        &kMinusOne),
    Col(DB_COL_INTEGER, "ADDRESS_ATTR_TYPE", offsetof(M, Address.Attr.Type), 4, DB_KIND_DEFAULT, &kMinusOne),
    Col(DB_COL_INTEGER, "ADDRESS_ATTR_PLAN", offsetof(M, Address.Attr.Plan), 4, DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "ADDRESS_ATTR_PRESENTATION", offsetof(M, Address.Attr.Presentation), 4,
        DB_KIND_DEFAULT, &kZero),
    Col(DB_COL_INTEGER, "ADDRESS_ATTR_SCREENING", offsetof(M, Address.Attr.Screening), 4, DB_KIND_DEFAULT,
        &kZero),
    Col(DB_COL_VARCHAR, "ADDRESS_PINFO", offsetof(M, Address.pInfo), kMsdTextMax, DB_KIND_VALUE),
    Col(DB_COL_INTEGER, "TYPE", offsetof(M, Type), 4, DB_KIND_DEFAULT, &kZero),
};

// Names a column, so its value is matched against USERID. It comes first in the mailbox cursors
// and takes $1, which is why their own conditions start at $2.
constexpr DbCursorParam kUser = {"USERID", DB_KIND_REFERENCE, DB_COL_INTEGER, 4, 0, 0};
// Has no column: it only gives the type of a value that the condition or statement places itself
// as $n.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
// Sort-only: never given a value.
constexpr DbCursorParam kIdDesc = {"ID", DB_KIND_VALUE, DB_COL_INTEGER, 4, 2, 0};
// Differs from kIdDesc only in the fifth value, which sets the sort direction: 1 ascending, 2
// descending.
constexpr DbCursorParam kIdAsc = {"ID", DB_KIND_VALUE, DB_COL_INTEGER, 4, 1, 0};
const DbCursorParam kByUser[] = {kUser};
// Three entries but two values: List passes the user and the starting id, and the last entry only
// sorts.
const DbCursorParam kUserDesc[] = {kUser, kInt, kIdDesc};
const DbCursorParam kUserAsc[] = {kUser, kInt, kIdAsc};
// For SetReadOrDelete: the message id, then the user or -1.
const DbCursorParam kTwoInts[] = {kInt, kInt};
// For BulkDelete: the user, then the first and last id of the pass.
const DbCursorParam kThreeInts[] = {kInt, kInt, kInt};

// Like kInt, for a value of another type or size.
constexpr DbCursorParam kValue(int32_t type, uint32_t size) {
  return {nullptr, DB_KIND_VALUE, type, size, 0, 0};
}
// The order must match both the arguments MsdStore.cpp passes and the argument list in kFuncs: ten
// values, matched by position alone.
const DbCursorParam kStoreParams[] = {
    kInt,  // owner
    kInt,  // the owner's MaxMessages
    kValue(DB_COL_TIMESTAMP, 8),
    kValue(DB_COL_VARCHAR, kMsdTextMax),
    kInt,  // address: scheme, type, plan, presentation, screening
    kInt,
    kInt,
    kInt,
    kInt,
    kValue(DB_COL_VARCHAR, kMsdTextMax),
};

// One incoming message stored for its owner in one statement: the owner's row locked (two stores
// at once queue there), then the oldest rows beyond MaxMessages - 1 removed and the row inserted.
// Each statement of the function reads afresh, so the second of two stores sees the first's row.
// Returns the new row's ID.
void StoreBody(DbGen* gen, int declare) {
  // Called for two parts of the function: with declare set it writes the variable declarations,
  // otherwise the body.
  if (declare) {
    DbGenPrintf(gen, "NewId integer;");
    return;
  }
  DbGenPrintf(gen, "PERFORM 1 from CCT_USERS where ID=ArgUserId for update;");
  // Leaves room for the new row: with ArgMax 10 and 12 rows stored, the newest 9 stay, 3 go, and
  // the insert makes 10 again. ArgMax must be at least 1, as a negative offset is an error;
  // StoreForUser returns before the call when the limit is 0 or less.
  DbGenPrintf(gen, "delete from MST_MESSAGES where ID in (select ID from MST_MESSAGES where USERID=ArgUserId "
                   "order by ID desc offset ArgMax-1);");
  // Columns and values pair up by position. A new row starts unread and incoming, with TYPE 0.
  DbGenPrintf(gen, "insert into MST_MESSAGES (FLAGS_READ,FLAGS_INCOMIG,TIME,USERID,PTEXT,ADDRESS_ATTR_SCHEME,"
                   "ADDRESS_ATTR_TYPE,ADDRESS_ATTR_PLAN,ADDRESS_ATTR_PRESENTATION,ADDRESS_ATTR_SCREENING,"
                   "ADDRESS_PINFO,TYPE) values (false,true,ArgTime,ArgUserId,ArgText,ArgScheme,ArgType,ArgPlan,"
                   "ArgPresentation,ArgScreening,ArgInfo,0) returning ID into NewId;");
  DbGenPrintf(gen, "RETURN NewId;");
}
// The argument names are the ones StoreBody's SQL uses, so both must change together. Callers use
// the name with the prefix zrf_.
const DbStoredFunc kFuncs[] = {{StoreBody, "MST_MESSAGES_STORE",
                                "ArgUserId int,ArgMax int,ArgTime timestamp without time zone,ArgText varchar,"
                                "ArgScheme int,ArgType int,ArgPlan int,ArgPresentation int,ArgScreening int,"
                                "ArgInfo varchar",
                                "integer"}};

}  // namespace

// Initialised by position, so an entry added or left out shifts all that follow. The counts come
// from the arrays and follow them when a column or function is added. The subscribable flag goes
// with the subscription MsdInit makes.
const DbTable MST_MESSAGES = {"MST_MESSAGES",
                              DB_TABLE_F_SUBSCRIBABLE,
                              0,
                              0,
                              sizeof(M),
                              &kCols[0],
                              nullptr,
                              nullptr,
                              nullptr,
                              0,
                              nullptr,
                              Count(kCols),
                              kCols,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              {},
                              0,
                              nullptr,
                              0,
                              nullptr,
                              Count(kFuncs),
                              kFuncs};

// The cursor's name is the variable's own name as text. PARAMS must be an array, not a pointer,
// for Count to work.
#define MS_CURSOR(NAME, ORDER, CONDITION, PARAMS) \
  const DbCursor NAME = {#NAME, &MST_MESSAGES, ORDER, CONDITION, 0, Count(PARAMS), PARAMS, {}};

// BulkDelete relies on the ID order here and in the READ and UNREAD cursors, whose conditions must
// match its delete statements. The last three cursors have neither order nor condition: they only
// describe the parameters of statements written elsewhere.
MS_CURSOR(MSI_MESSAGES_USER, "ID", nullptr, kByUser)
MS_CURSOR(MSI_MESSAGES_USER_DESC, nullptr, "ID<=$2", kUserDesc)
MS_CURSOR(MSI_MESSAGES_USER_ASC, nullptr, "ID>=$2", kUserAsc)
MS_CURSOR(MSI_MESSAGES_READ, "ID", "FLAGS_READ=true", kByUser)
MS_CURSOR(MSI_MESSAGES_UNREAD, "ID", "FLAGS_READ=false", kByUser)
MS_CURSOR(MSI_TWO_INTS, nullptr, nullptr, kTwoInts)
MS_CURSOR(MSI_THREE_INTS, nullptr, nullptr, kThreeInts)
MS_CURSOR(MSI_MESSAGES_STORE, nullptr, nullptr, kStoreParams)

const DbTable* const* MsdTables() {
  // The nullptr marks the end of the list. Being static, the array stays valid after the return.
  static const DbTable* const tables[] = {&MST_MESSAGES, nullptr};
  return tables;
}
