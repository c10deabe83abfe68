// The client API of DB module handlers: transactions, reads, counts, iterators, changes and
// commands. Every call runs on the calling worker, picks the connector slot of its table and hands
// a request record to the connector.
#include <cstring>

#include "zrlib/db/db/DbItfInternal.h"

namespace {

// Capacity of the two arrays in Packed. DbItfParamsPack cuts a larger count down to this number,
// so it never writes past them; a caller that brings its own arrays needs room for the smaller of
// its count and 51.
constexpr uint32_t kMaxParams = 51;

// Gives null when the calling thread runs no DB worker. Each client call turns that null into its
// own refusal value, so nothing reaches a connector without a worker.
DbModContext* Worker() {
  DbModContext* w = DbModWorker();
  if (!w) {
    KerLogText(1, "DbItf: a client call outside a DB worker is refused\n");
    return nullptr;
  }
  return w;
}

// The request's own table decides before the cursor's table, and a request with neither goes to
// slot 0. The mask keeps the index within the two slots that a worker tracks.
uint32_t SlotOf(const DbItfReq* req) {
  if (req->Table) return req->Table->Slot & 1;
  if (req->Cursor && req->Cursor->Table) return req->Cursor->Table->Slot & 1;
  return 0;
}

// The call pattern shared by every data operation.
template <class Call>
auto Run(DbModContext* w, DbItfReq* req, Call call) {
  DbItf* itf = w->Itf;
  uint32_t slot = SlotOf(req);
  // Null unless ApiDbItfBegin has opened a transaction record for this slot, because ApiDbItfEnd
  // clears the entry again.
  req->Connection = w->Txn[slot];
  // Checked before the connector is touched, so a handler still working during termination unwinds
  // at its next data call. ApiDbItfEnd makes no such check.
  if (itf->State.load() == DBITF_E_STATE_TERMINATE_MODULES) DbModRaise(1);
  // Error text left by an earlier call is dropped here, so whatever is set afterwards belongs to
  // this operation.
  w->ErrorText.clear();
  w->ErrorTextSet = 0;
  DbSlot& s = itf->Slots[slot];
  auto result = call(s.Ops, s.Instance);
  // Has to follow the connector call, which may have taken a connection. One with a zero Keep
  // count goes back to the pool at once instead of staying with the worker until the request ends.
  DbItfReturnUnkept(w);
  return result;
}

// Runs the connector operation `Op` on `req` from the calling worker; `refused` outside one.
template <class R, auto Op>
R RunReq(DbItfReq* req, R refused) {
  // Op is a member pointer fixed at compile time, so each operation gets its own instance, and its
  // result is converted to R. The caller chooses a refusal value that fits its operation, such as
  // -1 for a count.
  DbModContext* w = Worker();
  if (!w) return refused;
  return Run(w, req, [&](const DbItfConnectorOps* ops, void* inst) { return (ops->*Op)(inst, req); });
}

// Holds the packed values and the arrays they point into. A request made by Req points back into
// this object, so the object must stay in place and alive until the connector call has returned.
struct Packed {
  DbItfParams params;
  uint64_t storage[kMaxParams];
  const void* values[kMaxParams];

  // Packs the `count` values in `args` described by `descriptor` and returns a request carrying
  // them against that descriptor.
  DbItfReq Req(const DbCursor* descriptor, uint32_t count, va_list args) {
    DbItfParamsPack(&params, descriptor, storage, values, count, args);
    DbItfReq req{};
    req.Params = &params;
    req.Cursor = descriptor;
    return req;
  }
};

// Writes the key in the width of the table's key column: 4 bytes for INTEGER, otherwise 8, also
// when the table names no key. For an INTEGER key, 0x100000005 is stored as 5, since only the low
// half is kept.
int64_t KeyValue(const DbTable* table, uint64_t key, uint64_t* slot) {
  if (table->Key && table->Key->Type == DB_COL_INTEGER) {
    int32_t k = int32_t(key);
    memcpy(slot, &k, sizeof k);
  } else {
    memcpy(slot, &key, sizeof key);
  }
  return int64_t(key);
}

// The key of `table` as a request's single parameter.
struct KeyParam {
  uint64_t slot = 0;
  const void* values[1] = {&slot};
  DbItfParams params{1, values};
  // The member initialisers have already linked params to values and values to slot, so only the
  // slot is left to fill. It starts at zero, which leaves the upper bytes defined after a 4-byte
  // key.
  KeyParam(const DbTable* table, uint64_t key) { KeyValue(table, key, &slot); }
  // A copy would still point at the slot and values of the object it was copied from.
  KeyParam(const KeyParam&) = delete;
  KeyParam& operator=(const KeyParam&) = delete;
};

}  // namespace

// Looks at both slots, whichever one the last call used. A connection with a nonzero Keep count
// stays with the worker.
void DbItfReturnUnkept(DbModContext* w) {
  for (uint32_t s = 0; s < 2; ++s)
    if (w->Conn[s] && w->Keep[s] == 0) DbItfConnRelease(w, s);
}

// Closes what ApiDbItfIteratorOpenReq recorded; the client API itself has no close call. Clearing
// the list afterwards makes a second call harmless and keeps a closed iterator from being closed
// again.
void DbItfCloseIterators(DbModContext* w) {
  for (const DbOpenIter& it : w->Iters) {
    const DbSlot& s = w->Itf->Slots[it.Slot];
    if (s.Ops) s.Ops->IteratorClose(nullptr, it.Iter);
  }
  w->Iters.clear();
}

// Walks the variable arguments by the descriptor's parameter types, so the caller's arguments must
// match them in order and width. One value read with the wrong type also misplaces those after it.
void DbItfParamsPack(DbItfParams* params, const DbCursor* descriptor, uint64_t* storage, const void** values,
                     uint32_t count, va_list args) {
  if (count > kMaxParams) count = kMaxParams;
  for (uint32_t i = 0; i < count; ++i) {
    // Without a descriptor, or past its last parameter, a value is read as 64 bits. The caller
    // must then pass a 64-bit argument, not a plain int.
    int32_t type = descriptor && i < descriptor->ParamCount ? descriptor->Params[i].Type : DB_COL_BIGINT;
    // Clears all eight bytes, as the narrower types below fill only the first two or four.
    storage[i] = 0;
    switch (type) {
      case DB_COL_SMALLINT: {
        // C promotes a short argument to int, so it has to be fetched as int and narrowed
        // afterwards. The same holds for float, which arrives as double.
        int16_t v = int16_t(va_arg(args, int));
        memcpy(&storage[i], &v, sizeof v);
        values[i] = &storage[i];
        break;
      }
      case DB_COL_INTEGER:
      case DB_COL_BOOLEAN:
      case DB_COL_UINT32: {
        // These three types share one 4-byte form, so a boolean also takes four bytes here.
        int32_t v = va_arg(args, int);
        memcpy(&storage[i], &v, sizeof v);
        values[i] = &storage[i];
        break;
      }
      case DB_COL_REAL: {
        float v = float(va_arg(args, double));
        memcpy(&storage[i], &v, sizeof v);
        values[i] = &storage[i];
        break;
      }
      case DB_COL_DOUBLE: {
        double v = va_arg(args, double);
        memcpy(&storage[i], &v, sizeof v);
        values[i] = &storage[i];
        break;
      }
      case DB_COL_BYTEA:
      case DB_COL_IMAGE:
      case DB_COL_TSRANGE:
      case DB_COL_DATERANGE:
        // The caller's pointer is passed on as it is, without a copy, so the data must stay valid
        // during the call. A null pointer ends up as a null entry in values.
        values[i] = va_arg(args, const void*);
        break;
      default:
        // Everything else is taken as 64 bits and kept in storage. If the argument is itself a
        // pointer, values refers to the stored pointer, one step further away than for the binary
        // types above.
        storage[i] = va_arg(args, uint64_t);
        values[i] = &storage[i];
        break;
    }
  }
  params->Count = count;
  params->Values = values;
}

// ---- transactions ----

uint32_t ApiDbItfBegin(DbItf*) {
  // Transactions nest by counting. Only the outermost call opens anything; an inner one just
  // raises the depth. The result is the new depth, 1 for the outermost and 2 for the next, or 0
  // outside a worker.
  DbModContext* w = Worker();
  if (!w) return 0;
  DbItf* itf = w->Itf;
  if (itf->State.load() == DBITF_E_STATE_TERMINATE_MODULES) DbModRaise(1);
  if (w->Depth == 0) {
    // Opens a record on every slot that has a connector, since it is not known yet which slots the
    // handler's calls will use.
    for (uint32_t i = 0; i < 2; ++i) {
      DbSlot& s = itf->Slots[i];
      if (!s.Ops) continue;
      w->Txn[i] = s.Ops->Begin(s.Instance);
    }
    DbItfReturnUnkept(w);
    // A rollback asked for outside a transaction also sets this flag, so it must be cleared here
    // or it would undo the new transaction.
    w->RollbackRequested = 0;
    // Begun once for each outermost transaction and ended by the matching outermost ApiDbItfEnd.
    KerMessHoldBegin();
  }
  return uint32_t(++w->Depth);
}

// Only the call that brings the depth back to 0 reaches the connectors. A rollback at an inner
// level is remembered: after Begin, Begin, Rollback, Commit, the last call passes mode 1 although
// it asked for 2. An inner commit has no effect of its own, as the outermost mode decides.
void ApiDbItfEnd(DbItf*, int mode) {
  DbModContext* w = Worker();
  if (!w) return;
  DbItf* itf = w->Itf;
  if (mode == 1) w->RollbackRequested = 1;
  if (w->Depth <= 0) return;
  if (--w->Depth > 0) return;
  for (uint32_t i = 0; i < 2; ++i) {
    DbSlot& s = itf->Slots[i];
    if (!w->Txn[i]) continue;
    void* txn = w->Txn[i];
    // Cleared before the connector is called, so if End unwinds, the worker keeps no pointer to a
    // record it has already handed over.
    w->Txn[i] = nullptr;
    s.Ops->End(s.Instance, txn, w->RollbackRequested ? 1 : mode);
  }
  DbItfReturnUnkept(w);
  // Comes after both slots have ended their transactions, so the message hold covers their outcome
  // too.
  KerMessHoldEnd();
}

void ApiDbItfCommit(DbItf* itf) {
  ApiDbItfEnd(itf, 2);
}
void ApiDbItfRollback(DbItf* itf) {
  ApiDbItfEnd(itf, 1);
}

// ---- reads ----

void* ApiDbItfGetReq(DbItf*, DbItfReq* req) {
  return RunReq<void*, &DbItfConnectorOps::Get>(req, nullptr);
}

namespace {
// The helpers take a va_list because a variadic function cannot pass its own "..." on. Reads
// through a cursor ask for active rows only.
void* GetCursor(DbItf* itf, const DbCursor* cursor, int forUpdate, uint32_t count, va_list args) {
  Packed p;
  DbItfReq req = p.Req(cursor, count, args);
  req.ActiveOnly = 1;
  req.ForUpdate = uint32_t(forUpdate);
  return ApiDbItfGetReq(itf, &req);
}
// Unlike a cursor read, a read by key leaves ActiveOnly at zero.
void* GetKey(DbItf* itf, const DbTable* table, uint64_t key, int forUpdate) {
  KeyParam k(table, key);
  DbItfReq req{};
  req.Params = &k.params;
  req.Table = table;
  req.ForUpdate = uint32_t(forUpdate);
  return ApiDbItfGetReq(itf, &req);
}
}  // namespace

void* ApiDbItfGet(DbItf* itf, const DbCursor* cursor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  void* row = GetCursor(itf, cursor, 0, count, args);
  va_end(args);
  return row;
}

void* ApiDbItfGetForUpdate(DbItf* itf, const DbCursor* cursor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  void* row = GetCursor(itf, cursor, 1, count, args);
  va_end(args);
  return row;
}

void* ApiDbItfGetKey(DbItf* itf, const DbTable* table, uint64_t key) {
  return GetKey(itf, table, key, 0);
}
void* ApiDbItfGetKeyForUpdate(DbItf* itf, const DbTable* table, uint64_t key) {
  return GetKey(itf, table, key, 1);
}

namespace {
// The descriptor travels in the Cursor field beside the text. It types the parameters, and its
// table, if it has one, still picks the slot.
void* GetSql(DbItf* itf, const char* sql, const DbCursor* descriptor, int prepared, uint32_t count, va_list args) {
  Packed p;
  DbItfReq req = p.Req(descriptor, count, args);
  req.Sql = sql;
  req.Prepared = prepared;
  return ApiDbItfGetReq(itf, &req);
}
}  // namespace

void* ApiDbItfGetSql(DbItf* itf, const char* sql, const DbCursor* descriptor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  void* row = GetSql(itf, sql, descriptor, 0, count, args);
  va_end(args);
  return row;
}

void* ApiDbItfGetSqlPrepared(DbItf* itf, const char* sql, const DbCursor* descriptor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  void* row = GetSql(itf, sql, descriptor, 1, count, args);
  va_end(args);
  return row;
}

int32_t ApiDbItfCountReq(DbItf*, DbItfReq* req) {
  // The refusal value is -1, so it cannot be taken for a count of no rows.
  return RunReq<int32_t, &DbItfConnectorOps::Count>(req, -1);
}

int32_t ApiDbItfCount(DbItf* itf, const DbCursor* cursor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  Packed p;
  DbItfReq req = p.Req(cursor, count, args);
  // The arguments can be released here because packing has already moved them into p.
  va_end(args);
  req.ActiveOnly = 1;
  return ApiDbItfCountReq(itf, &req);
}

int ApiDbItfExistsKey(DbItf*, const DbTable* table, uint64_t key) {
  DbModContext* w = Worker();
  // Outside a worker the answer is 1, not 0. The key travels in req.Key and not as a parameter.
  if (!w) return 1;
  DbItfReq req{};
  req.Table = table;
  req.Key = int64_t(key);
  return Run(w, &req, [&](const DbItfConnectorOps* ops, void* inst) { return ops->Exists(inst, &req); });
}

int32_t ApiDbItfTableExists(DbItf*, const DbTable* table) {
  DbModContext* w = Worker();
  if (!w || !table) return DBITF_E_RESULT_NO_SUCH_TABLE;
  DbItfReq req{};
  req.Table = table;
  // The connector gets only the table's name; the request serves to pick the slot.
  return Run(w, &req, [&](const DbItfConnectorOps* ops, void* inst) { return ops->TableExists(inst, table->Name); });
}

// ---- iterators ----

DbItfIterator* ApiDbItfIteratorOpenReq(DbItf*, DbItfReq* req) {
  DbModContext* w = Worker();
  if (!w) return nullptr;
  // The handle comes back non-null even if the connector opened nothing. ApiDbItfIteratorFetch
  // returns null for such a handle, so a fetch loop simply ends at once.
  auto* it = static_cast<DbItfIterator*>(DbModAlloc(sizeof(DbItfIterator)));
  // Kept in the handle because a fetch has no request from which to work out the slot.
  it->Slot = SlotOf(req);
  it->Iter = nullptr;
  Run(w, req, [&](const DbItfConnectorOps* ops, void* inst) { return ops->IteratorOpen(inst, &it->Iter, req); });
  // Recorded so that DbItfCloseIterators can find it later.
  if (it->Iter) w->Iters.push_back(DbOpenIter{it->Iter, it->Slot});
  return it;
}

namespace {
// The packed parameters end with this function while the iterator lives on, so the connector must
// be finished with them when IteratorOpen returns.
DbItfIterator* IterCursor(DbItf* itf, const DbCursor* cursor, int active, int forUpdate, uint32_t count,
                          va_list args) {
  Packed p;
  DbItfReq req = p.Req(cursor, count, args);
  req.ActiveOnly = uint32_t(active);
  req.ForUpdate = uint32_t(forUpdate);
  return ApiDbItfIteratorOpenReq(itf, &req);
}
}  // namespace

DbItfIterator* ApiDbItfIterator(DbItf* itf, const DbCursor* cursor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  DbItfIterator* it = IterCursor(itf, cursor, 1, 0, count, args);
  va_end(args);
  return it;
}

DbItfIterator* ApiDbItfIteratorForUpdate(DbItf* itf, const DbCursor* cursor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  DbItfIterator* it = IterCursor(itf, cursor, 1, 1, count, args);
  va_end(args);
  return it;
}

DbItfIterator* ApiDbItfIteratorUnfiltered(DbItf* itf, const DbCursor* cursor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  DbItfIterator* it = IterCursor(itf, cursor, 0, 0, count, args);
  va_end(args);
  return it;
}

DbItfIterator* ApiDbItfIteratorTable(DbItf* itf, const DbTable* table) {
  DbItfReq req{};
  req.Table = table;
  req.ActiveOnly = 1;
  return ApiDbItfIteratorOpenReq(itf, &req);
}

DbItfIterator* ApiDbItfIteratorSql(DbItf* itf, uint32_t paging, const char* sql, const DbCursor* descriptor,
                                   uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  Packed p;
  DbItfReq req = p.Req(descriptor, count, args);
  va_end(args);
  req.Sql = sql;
  req.Paging = paging;
  return ApiDbItfIteratorOpenReq(itf, &req);
}

DbItfIterator* ApiDbItfIteratorSqlTable(DbItf* itf, uint32_t paging, const char* sql, const DbTable* table) {
  DbItfReq req{};
  req.Table = table;
  req.Sql = sql;
  req.Paging = paging;
  return ApiDbItfIteratorOpenReq(itf, &req);
}

// Bypasses Run, since there is no request to fill in. It therefore repeats the termination check
// and the return of connections itself, but leaves the worker's error text alone.
void* ApiDbItfIteratorFetch(DbItfIterator* iterator, int mode) {
  DbModContext* w = Worker();
  if (!w || !iterator || !iterator->Iter) return nullptr;
  if (w->Itf->State.load() == DBITF_E_STATE_TERMINATE_MODULES) DbModRaise(1);
  const DbSlot& s = w->Itf->Slots[iterator->Slot];
  void* row = s.Ops->IteratorFetch(nullptr, iterator->Iter, mode);
  DbItfReturnUnkept(w);
  return row;
}

void* ApiDbItfNext(DbItfIterator* iterator) {
  return ApiDbItfIteratorFetch(iterator, 0);
}
void* ApiDbItfCurrent(DbItfIterator* iterator) {
  return ApiDbItfIteratorFetch(iterator, 2);
}
void* ApiDbItfFirst(DbItfIterator* iterator) {
  return ApiDbItfIteratorFetch(iterator, 3);
}

// ---- changes ----

int32_t ApiDbItfInsertReq(DbItf*, DbItfReq* req) {
  return RunReq<int32_t, &DbItfConnectorOps::Insert>(req, DBITF_E_RESULT_IMPROPER_STATE);
}

int32_t ApiDbItfInsertRecord(DbItf* itf, const DbTable* table, void* record) {
  DbItfReq req{};
  req.Table = table;
  req.Record = record;
  return ApiDbItfInsertReq(itf, &req);
}

int32_t ApiDbItfInsert(DbItf* itf, int32_t* newKey, const DbCursor* descriptor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  Packed p;
  DbItfReq req = p.Req(descriptor, count, args);
  va_end(args);
  req.NewKey32 = newKey;
  return ApiDbItfInsertReq(itf, &req);
}

int32_t ApiDbItfInsertIgnore(DbItf* itf, const DbCursor* descriptor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  Packed p;
  DbItfReq req = p.Req(descriptor, count, args);
  va_end(args);
  req.IgnoreConflicts = 1;
  return ApiDbItfInsertReq(itf, &req);
}

int32_t ApiDbItfUpdateReq(DbItf*, DbItfReq* req) {
  return RunReq<int32_t, &DbItfConnectorOps::Update>(req, DBITF_E_RESULT_IMPROPER_STATE);
}

// Hands over the row as read together with the changed one, and sets Key to -1 because no explicit
// key is given.
int32_t ApiDbItfUpdateRecord(DbItf* itf, const DbTable* table, const void* asRead, void* changed) {
  DbItfReq req{};
  req.Table = table;
  req.OldRecord = asRead;
  req.Record = changed;
  req.Key = -1;
  return ApiDbItfUpdateReq(itf, &req);
}

namespace {
// A key of -1 means that none is given, which is how ApiDbItfUpdateWhere uses this function. A key
// passed to ApiDbItfUpdate must therefore not be -1.
int32_t UpdateVa(DbItf* itf, int64_t key, const DbCursor* descriptor, uint32_t count, va_list args) {
  Packed p;
  DbItfReq req = p.Req(descriptor, count, args);
  req.Key = key;
  return ApiDbItfUpdateReq(itf, &req);
}
}  // namespace

int32_t ApiDbItfUpdate(DbItf* itf, uint64_t key, const DbCursor* descriptor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  int32_t r = UpdateVa(itf, int64_t(key), descriptor, count, args);
  va_end(args);
  return r;
}

int32_t ApiDbItfUpdateWhere(DbItf* itf, const DbCursor* descriptor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  int32_t r = UpdateVa(itf, -1, descriptor, count, args);
  va_end(args);
  return r;
}

int32_t ApiDbItfDeleteReq(DbItf*, DbItfReq* req) {
  return RunReq<int32_t, &DbItfConnectorOps::Delete>(req, DBITF_E_RESULT_IMPROPER_STATE);
}

int32_t ApiDbItfDelete(DbItf* itf, const DbCursor* cursor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  Packed p;
  DbItfReq req = p.Req(cursor, count, args);
  va_end(args);
  return ApiDbItfDeleteReq(itf, &req);
}

int32_t ApiDbItfDeleteKey(DbItf* itf, const DbTable* table, uint64_t key) {
  KeyParam k(table, key);
  DbItfReq req{};
  req.Params = &k.params;
  req.Table = table;
  return ApiDbItfDeleteReq(itf, &req);
}

// Needs a table with a key column. The key is copied out bytewise, so the field need not be
// aligned.
int32_t ApiDbItfDeleteRecord(DbItf* itf, const DbTable* table, const void* record) {
  const uint8_t* field = static_cast<const uint8_t*>(record) + table->Key->Offset;
  uint64_t key;
  if (table->Key->Type == DB_COL_INTEGER) {
    int32_t k;
    memcpy(&k, field, sizeof k);
    // Sign extension keeps a negative key intact: -5 widens to 64 bits, and KeyValue cuts it back
    // to the same -5.
    key = uint64_t(int64_t(k));
  } else {
    memcpy(&key, field, sizeof key);
  }
  return ApiDbItfDeleteKey(itf, table, key);
}

// Differs from ApiDbItfDeleteKey only in carrying no parameters, and that absence is what makes it
// cover the whole table.
int32_t ApiDbItfDeleteAll(DbItf* itf, const DbTable* table) {
  DbItfReq req{};
  req.Table = table;
  return ApiDbItfDeleteReq(itf, &req);
}

int32_t ApiDbItfCommandReq(DbItf*, DbItfReq* req) {
  return RunReq<int32_t, &DbItfConnectorOps::Command>(req, DBITF_E_RESULT_IMPROPER_STATE);
}

int32_t ApiDbItfCommand(DbItf* itf, const char* sql, const DbCursor* descriptor, uint32_t count, ...) {
  va_list args;
  va_start(args, count);
  Packed p;
  DbItfReq req = p.Req(descriptor, count, args);
  va_end(args);
  req.Sql = sql;
  return ApiDbItfCommandReq(itf, &req);
}

// With neither table nor descriptor, the text always runs on slot 0.
int32_t ApiDbItfCommandText(DbItf* itf, const char* sql) {
  DbItfReq req{};
  req.Sql = sql;
  return ApiDbItfCommandReq(itf, &req);
}

// ---- helpers ----

void ApiDbItfRecordInit(DbItf*, const DbTable* table, void* record) {
  // Writes only the bytes of the listed columns; gaps between them keep what they held, so clear
  // the record first if its padding matters.
  auto* base = static_cast<uint8_t*>(record);
  for (uint32_t i = 0; i < table->ColumnCount; ++i) {
    const DbColumn& c = table->Columns[i];
    uint8_t* field = base + c.Offset;
    // Columns of these two kinds start at -1 when they have no default: filling with 0xFF gives -1
    // at a width of 2, 4 or 8 bytes.
    bool reference = c.Kind == DB_KIND_REFERENCE || c.Kind == DB_KIND_TIME_CONDITION;
    switch (c.Type) {
      case DB_COL_SMALLINT:
      case DB_COL_INTEGER:
      case DB_COL_BIGINT: {
        uint32_t width = c.Type == DB_COL_SMALLINT ? 2 : c.Type == DB_COL_INTEGER ? 4 : 8;
        if (c.Default)
          memcpy(field, c.Default, width);
        else
          memset(field, reference ? 0xFF : 0, width);
        break;
      }
      case DB_COL_VARCHAR:
      case DB_COL_JSONB:
      case DB_COL_UUID: {
        // The field holds a pointer, so the text is duplicated and the record does not share the
        // descriptor's default.
        char* text = DbModStrDup(static_cast<const char*>(c.Default));
        memcpy(field, &text, sizeof text);
        break;
      }
      case DB_COL_IMAGE: {
        DBITF_S_IMAGE image{0, nullptr};
        if (c.Default) {
          DBITF_S_IMAGE given;
          memcpy(&given, c.Default, sizeof given);
          image.Size = given.Size;
          // The image bytes are copied too, so a change to the record's image leaves the table's
          // default as it was. Without a default, the field becomes size 0 with a null pointer.
          image.pData = DbModAlloc(given.Size);
          if (given.Size) memcpy(image.pData, given.pData, given.Size);
        }
        memcpy(field, &image, sizeof image);
        break;
      }
      default:
        if (c.Default)
          memcpy(field, c.Default, c.Size);
        else
          memset(field, 0, c.Size);
        break;
    }
  }
}

// Reads an atomic of the DbItf and needs no worker, as does ApiDbItfNewId64.
int32_t ApiDbItfNodeId(DbItf* itf) {
  return itf->NodeId.load();
}

uint64_t ApiDbItfNewId64(DbItf* itf) {
  // fetch_add returns the old value, so adding 1 gives this caller its own number even when
  // several threads ask at once.
  uint32_t low = itf->IdCounter.fetch_add(1) + 1;
  // The node fills the upper half and the counter the lower: node 3 with counter 7 gives
  // 0x300000007, or 12884901895. The lower half repeats after 2^32 ids.
  return (uint64_t(uint32_t(itf->NodeId.load())) << 32) | low;
}
