// Data operations of the PostgreSQL connector and its result iterators: rows are converted into the
// fixed-layout records of the descriptors; large results are read in pages of 100000 rows.
#include <strings.h>

#include <cstring>
#include <string>

#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbPgInternal.h"
#include "zrlib/db/db/DbValue.h"

namespace {

// Doubles as the end test: a page with fewer rows than this is the last one. A result of 250000
// rows is read at offsets 0, 100000 and 200000, and the third page, with 50000 rows, ends it.
constexpr int32_t kPage = 100000;
// Number of record buffers an iterator rotates through. Going forward, a returned record keeps its
// contents until the eighth step after it reuses its slot.
constexpr int kRing = 8;

// State of one open result. The iterator, its records and its string buffers come from DbModAlloc;
// only Res belongs to libpq and needs PQclear.
struct DbPgIter {
  DbPgCtx* Ctx;
  const DbTable* Layout;
  PGresult* Res;
  int32_t Row;
  int32_t Rows;
  int Error;
  // One entry per result field, null where the layout has no column of that name.
  const DbColumn** Map;
  int32_t MapCap;
  const char* Text;
  DbSql* Params;
  // Rows before the current page, a multiple of kPage; the absolute position is Offset + Row.
  int32_t Offset;
  bool Prepared;  // run as a statement prepared on the connection
  // Set only once a first page came back full. From then on the last segment of Params is the
  // offset, which Query overwrites.
  int Paged;
  int Ring;
  // 1 while the slot at Ring holds the current row. Whatever moves Row or replaces Res must reset
  // it, or Convert returns the old record.
  int Converted;
  void* Records[kRing];
  DbStringPool Pools[kRing];
};

DbSql* NewParams(DbPgCtx* ctx) {
  return DbSqlCreate(&ctx->Catalog, 1, 500);
}

// A request without a Connection has no transaction to mark, so this does nothing for it.
void MarkFailed(DbItfReq* req) {
  if (req && req->Connection) static_cast<DbPgTxn*>(req->Connection)->Failed = 1;
}

// Each value opens its own segment, so the order of calls decides the numbers: the third call
// supplies $3. DbSqlMarkSecret is given no position, so it has to follow directly after its value.
void AppendValue(DbSql* sql, int32_t type, int32_t kind, uint32_t size, const void* value, uint8_t flags) {
  DbSqlNewSegment(sql);
  DbSqlAppendValue(sql, type, kind, size, value);
  if (flags & DB_COLUMN_F_SECRET) DbSqlMarkSecret(sql);
}

// A table without a key column has its key sent as an 8-byte BIGINT.
void AppendKey(DbSql* sql, const DbTable* table, const void* value) {
  const DbColumn* key = table->Key;
  AppendValue(sql, key ? key->Type : DB_COL_BIGINT, DB_KIND_KEY, key ? key->Size : 8, value, 0);
}

// Cursor values: named values that count as NULL are not sent; unnamed ones always are.
void AppendCursorValues(DbSql* sql, const DbCursor* cursor, const DbItfParams* params) {
  if (!params) return;
  uint32_t n = params->Count < cursor->ParamCount ? params->Count : cursor->ParamCount;
  for (uint32_t i = 0; i < n; ++i) {
    const DbCursorParam& p = cursor->Params[i];
    // A skipped value moves the later ones up: of A, NULL, C only two are sent and C becomes $2.
    // The statement must therefore be built from the same values, which is why the text builders
    // are handed them too.
    if (p.Name && DbCursorParamIsNull(&p, params->Values[i])) continue;
    AppendValue(sql, p.Type, p.Kind, p.Size, params->Values[i], p.Flags);
  }
}

void MapColumns(DbPgIter* it) {
  int fields = PQnfields(it->Res);
  // Later pages have the same fields, so the map is allocated once and then refilled.
  if (fields > it->MapCap) {
    it->Map = static_cast<const DbColumn**>(DbModAlloc(sizeof(DbColumn*) * size_t(fields)));
    it->MapCap = fields;
  }
  const DbTable* t = it->Layout;
  // The search resumes behind the last hit, so fields that come in descriptor order are found at
  // the first probe. With columns a, b, c and a result a, c, the search for c starts at b and
  // wraps around only if needed.
  uint32_t last = 0;
  for (int f = 0; f < fields; ++f) {
    const char* name = PQfname(it->Res, f);
    const DbColumn* found = nullptr;
    for (uint32_t k = 0; t && k < t->ColumnCount && !found; ++k) {
      uint32_t i = (last + k) % t->ColumnCount;
      if (strcasecmp(t->Columns[i].Name, name) == 0) {
        found = &t->Columns[i];
        last = i + 1;
      }
    }
    it->Map[f] = found;
  }
}

// A fault of the statement itself, which fails the same way however often it runs: a data
// exception, a syntax or access rule (unknown column), a feature not supported, a program limit,
// or values that do not fit its parameters (the server calls that a protocol violation).
bool StatementFault(const PGresult* r) {
  // Errors raised by libpq itself, such as a lost connection, carry no SQLSTATE. They are not the
  // statement's fault, so a rerun stays possible.
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state || strlen(state) < 2) return false;
  // Compared in full because the rest of class 08 are connection errors, which may well pass on a
  // second run.
  if (strcmp(state, "08P01") == 0) return true;
  for (const char* cls : {"22", "42", "0A", "54"})
    if (strncmp(state, cls, 2) == 0) return true;
  return false;
}

// A read that the server refused outside a transaction would look like a read that found nothing
// (a known port taken for an unknown one, a row inserted again): unless the statement itself is at
// fault, the request runs again instead, as the layer reruns one whose commit failed. Inside a
// transaction the failure marks it (MarkFailed) and its end rolls back and reruns.
bool RunAgain(const PGresult* r) {
  return DbModTransactionDepth() == 0 && !StatementFault(r);
}

// Runs the statement, or with requery the page at Offset, and stands on its first row. On failure
// Error stays set, and Fetch returns null from then on.
bool Query(DbPgIter* it, bool requery) {
  if (it->Res) {
    PQclear(it->Res);
    it->Res = nullptr;
  }
  if (requery && it->Paged) {
    DbSql* p = it->Params;
    // Cuts the text back to the start of the last segment and writes the new offset there, for
    // example 100000 over 0. The number of segments stays the same, so the offset keeps its $
    // number.
    p->Len = p->Offsets[p->SegCount - 1];
    p->Text[p->Len] = 0;
    DbSqlAppendInt(p, it->Offset);
  }
  PGresult* r = DbPgExec(it->Ctx, DB_POSTGRESQL_CONNECTOR_E_TT_SELECT, it->Text, it->Params, it->Prepared);
  ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_COMMAND_OK)
    DbModSetError("No data returned in iterator. Use ApiDbItfCommand for non-data queries.");
  if (status != PGRES_TUPLES_OK) {
    // Decided before PQclear, because RunAgain reads the SQLSTATE out of the result.
    bool rerun = status != PGRES_COMMAND_OK && RunAgain(r);
    PQclear(r);
    it->Error = 1;
    it->Rows = 0;
    // Control does not come back from the raise, so the result is cleared and the state set
    // beforehand.
    if (rerun) DbModRaise(0);
    return false;
  }
  it->Res = r;
  it->Rows = PQntuples(r);
  it->Row = 0;
  it->Converted = 0;
  MapColumns(it);
  return true;
}

// UPDATE, INSERT or DELETE (with RETURNING when read as a row): a limit does not belong there.
bool ChangesData(const char* text) {
  while (*text == ' ' || *text == '\n' || *text == '\t' || *text == '(') text++;
  // Only the first word counts, in any case. A text that starts with "with" is taken for a read.
  for (const char* word : {"update", "insert", "delete"})
    if (strncasecmp(text, word, strlen(word)) == 0) return true;
  return false;
}

// Finds "order" followed by "by", in any case. In "select * from orders order by id" the first hit
// is followed by "s", so the search goes on five characters later and finds the second. Whether
// the order ends with a unique key is not checked here.
bool HasOrderBy(const char* text) {
  for (const char* p = text; (p = strcasestr(p, "order")); p += 5) {
    const char* q = p + 5;
    while (*q == ' ' || *q == '\t' || *q == '\n') ++q;
    if (strncasecmp(q, "by", 2) == 0) return true;
  }
  return false;
}

// Opens an iterator. limit: -2 none, -1 explicit text with paging, 0 generated paged text, >0 page.
DbPgIter* IterNew(DbPgCtx* ctx, const DbTable* layout, const char* text, const DbCursor* cursor,
                  const DbItfParams* params, int limit, bool keyValue, bool prepared = false) {
  auto* it = static_cast<DbPgIter*>(DbModAlloc(sizeof(DbPgIter)));
  // Zeroed memory is the start state the other functions rely on: null records are allocated on
  // first use, MapCap 0 forces a map, and Row and Offset begin at 0.
  memset(static_cast<void*>(it), 0, sizeof *it);
  it->Ctx = ctx;
  it->Prepared = prepared;
  it->Layout = layout;
  it->Params = NewParams(ctx);
  if (cursor) {
    AppendCursorValues(it->Params, cursor, params);
  } else if (keyValue && params && params->Count == 1) {
    AppendKey(it->Params, layout, params->Values[0]);
  }
  // Faults are reported through an iterator with Error set, not a null pointer, so callers can
  // test it->Error without a null check.
  if (!text) {
    DbModSetError("No statement for the request (more values than the query has parameters).");
    it->Error = 1;
    return it;
  }
  if (limit == -1 && !HasOrderBy(text)) {
    // Pages of a result without a total order may skip or repeat rows.
    DbModSetError("A paged query needs an ORDER BY that ends with a unique key.");
    it->Error = 1;
    return it;
  }
  // The limit is sent as the parameter after the values: with two values sent it is $3. Generated
  // texts must already refer to it; for explicit text the clause is added below.
  if (limit != -2) {
    DbSqlNewSegment(it->Params);
    DbSqlAppendInt(it->Params, limit > 0 ? limit : kPage);
  }
  if (limit == -1) {
    std::string t = std::string(text) + " limit $" + std::to_string(it->Params->SegCount);
    // The text is needed again for later pages, so it must outlive the local string.
    text = DbModStrDup(t.c_str());
  }
  it->Text = text;
  if (!Query(it, false)) return it;
  // A first page that is not full is the whole result. Exactly 100000 rows do turn paging on, and
  // the next page then comes back empty.
  if (limit > 0 || limit == -2 || it->Rows < kPage) return it;
  it->Paged = 1;
  it->Prepared = false;  // a result this large is rare: its paged text is not kept on the connection
  // Adds the offset segment now, so that Query finds it last when it fetches another page. With
  // two values the text ends in "limit $3 offset $4".
  DbSqlNewSegment(it->Params);
  DbSqlAppendInt(it->Params, 0);
  std::string t = std::string(text) + " offset $" + std::to_string(it->Params->SegCount);
  it->Text = DbModStrDup(t.c_str());
  return it;
}

// Turns the current row into a record in the current slot, or returns null when there is no such
// row. Text fields are given the slot's pool for their characters, so they last as long as the
// slot is not refilled.
void* Convert(DbPgIter* it) {
  if (!it->Res || it->Rows == 0 || it->Row < 0 || it->Row >= it->Rows) return nullptr;
  int slot = it->Ring;
  // Asking for the same row again gives the same pointer without parsing again.
  if (it->Converted) return it->Records[slot];
  if (!it->Records[slot]) {
    it->Records[slot] = DbModAlloc(it->Layout ? it->Layout->RecordSize : 8);
    it->Pools[slot].Cap = 500;
    it->Pools[slot].Buffer = static_cast<char*>(DbModAlloc(500));
  }
  DbStringPool& pool = it->Pools[slot];
  pool.Used = 0;
  // Needed is left over from the previous fill of this slot. If that exceeded the buffer, it grows
  // before the next row is parsed: Cap 500 and Needed 800 give 1300.
  if (pool.Needed > pool.Cap) {
    pool.Cap = pool.Needed + 500;
    pool.Buffer = static_cast<char*>(DbModAlloc(pool.Cap));
  }
  pool.Needed = 0;
  void* record = it->Records[slot];
  // Columns that the result does not contain read as zero rather than as values of an earlier row.
  if (it->Layout) memset(record, 0, it->Layout->RecordSize);
  int fields = PQnfields(it->Res);
  for (int f = 0; f < fields; ++f) {
    if (!it->Map[f]) continue;
    // PQgetvalue returns an empty string for NULL, so NULL has to be told apart here and passed on
    // as a null pointer.
    const char* text = PQgetisnull(it->Res, it->Row, f) ? nullptr : PQgetvalue(it->Res, it->Row, f);
    DbColumnParse(text, it->Map[f], record, &pool);
  }
  it->Converted = 1;
  return record;
}

void NextSlot(DbPgIter* it) {
  it->Ring = (it->Ring + 1) % kRing;
  it->Converted = 0;
}

// Mode 0 moves to the next row, 1 to the previous, 2 stays, 3 goes to the first. A new iterator
// already stands on its first row, so that row is read with mode 2 or 3; mode 0 would give the
// second.
void* Fetch(void*, void* iterator, int mode) {
  auto* it = static_cast<DbPgIter*>(iterator);
  if (!it || it->Error) return nullptr;
  switch (mode) {
    case 0:
      if (it->Row + 1 < it->Rows) {
        it->Row++;
        NextSlot(it);
        return Convert(it);
      }
      // At the end Row stays on the last row, so mode 2 still returns it.
      if (!it->Paged || it->Rows < kPage) return nullptr;
      it->Offset += kPage;
      NextSlot(it);
      // An empty page follows when the row count is a multiple of kPage. Offset has moved on by
      // then, so mode 1 steps back to the last row of the page before.
      if (!Query(it, true) || it->Rows == 0) return nullptr;
      return Convert(it);
    case 1:
      if (it->Row > 0) {
        it->Row--;
        // The slot is kept here, so the record returned last is overwritten with the previous row.
        it->Converted = 0;
        return Convert(it);
      }
      if (it->Offset == 0) return nullptr;
      it->Offset -= kPage;
      if (!Query(it, true)) return nullptr;
      NextSlot(it);
      // Query leaves Row at 0, so the jump to the end of the page has to come after it.
      it->Row = it->Rows - 1;
      return Convert(it);
    case 2:
      return Convert(it);
    case 3:
      // The first page is still in memory, so going back to its start needs no query.
      if (it->Offset == 0) {
        if (it->Row != 0) {
          it->Row = 0;
          NextSlot(it);
        }
        return Convert(it);
      }
      it->Offset = 0;
      if (!Query(it, true)) return nullptr;
      NextSlot(it);
      return Convert(it);
    default:
      return nullptr;
  }
}

// Frees only the server result and may be called twice. Records already converted stay readable,
// which Get relies on.
void Close(void*, void* iterator) {
  auto* it = static_cast<DbPgIter*>(iterator);
  if (it && it->Res) {
    PQclear(it->Res);
    it->Res = nullptr;
  }
}

// The descriptor texts are cached per descriptor and number of given values and carry no value, so
// they run as statements prepared on the connection; a cursor text written for NULL values is
// built per request (which values are NULL varies) and runs unprepared.
bool Preparable(const DbCursor* cursor, uint32_t given, const void* const* values) {
  return !DbCursorHasNull(cursor, given, values);
}

const DbTable* LayoutOf(const DbItfReq* req) {
  return req->Cursor ? req->Cursor->Table : req->Table;
}

void* Get(void* context, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  DbPgIter* it;
  if (req->Sql) {
    // The text limits itself, so IterNew gets -2 and adds no limit parameter.
    std::string text = std::string(req->Sql) + (ChangesData(req->Sql) ? "" : " limit 1");
    it = IterNew(ctx, LayoutOf(req), DbModStrDup(text.c_str()), req->Cursor, req->Params, -2, false, req->Prepared);
  } else if (req->Cursor) {
    uint32_t given = req->Params ? req->Params->Count : 0;
    const void* const* values = req->Params ? req->Params->Values : nullptr;
    const char* text = DbCursorSelectText(&ctx->Catalog, req->Cursor, given, values, int(req->ActiveOnly),
                                          req->ForUpdate ? DB_SELECT_FOR_UPDATE : DB_SELECT);
    it = IterNew(ctx, req->Cursor->Table, text, req->Cursor, req->Params, 1, false,
                 Preparable(req->Cursor, given, values));
  } else {
    const char* text = DbTableSelectByKeyText(&ctx->Catalog, req->Table, int(req->ForUpdate));
    it = IterNew(ctx, req->Table, text, nullptr, req->Params, 1, true, true);
  }
  if (it->Error) MarkFailed(req);
  // Must come before Close: the row is read from the result that Close frees.
  void* row = Convert(it);
  Close(nullptr, it);
  return row;
}

// Returns -1 when the statement failed or gave no row, so 0 means a count of zero.
int32_t Count(void* context, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  const char* text;
  bool prepared = true;
  if (req->Cursor) {
    uint32_t given = req->Params ? req->Params->Count : 0;
    const void* const* values = req->Params ? req->Params->Values : nullptr;
    text = DbCursorSelectText(&ctx->Catalog, req->Cursor, given, values, int(req->ActiveOnly), DB_SELECT_COUNT);
    prepared = Preparable(req->Cursor, given, values);
  } else {
    text = DbTableSelectAllText(&ctx->Catalog, req->Table, int(req->ActiveOnly), DB_SELECT_COUNT);
  }
  DbPgIter* it = IterNew(ctx, &g_DbCountResult, text, req->Cursor, req->Params, -2, false, prepared);
  if (it->Error) MarkFailed(req);
  int32_t count = -1;
  if (it->Res && it->Rows > 0 && PQnfields(it->Res) > 0) count = DbParseInt32(PQgetvalue(it->Res, 0, 0));
  Close(nullptr, it);
  return count;
}

int Exists(void* context, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  const char* text = DbTableReferencedText(&ctx->Catalog, req->Table);
  if (!text) return 0;
  DbSql* params = NewParams(ctx);
  DbSqlNewSegment(params);
  // The parameter is written in the width of the key column, as 32 bits for INTEGER and otherwise
  // as 64.
  if (req->Table->Key && req->Table->Key->Type == DB_COL_INTEGER)
    DbSqlAppendInt(params, int32_t(req->Key));
  else
    DbSqlAppendInt64(params, req->Key);
  PGresult* r = DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_SELECT, text, params, true);
  bool failed = PQresultStatus(r) != PGRES_TUPLES_OK;
  bool rerun = failed && RunAgain(r);
  // A failed check answers 1, as if a row had been found; when the request is to run again, the
  // raise below replaces that answer.
  int result = failed || PQntuples(r) > 0;
  PQclear(r);
  if (rerun) DbModRaise(0);
  return result;
}

void* IteratorOpen(void* context, void** out, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  DbPgIter* it;
  if (req->Sql) {
    it = IterNew(ctx, LayoutOf(req), req->Sql, req->Cursor, req->Params, req->Paging ? -1 : -2, false);
  } else if (req->Cursor) {
    uint32_t given = req->Params ? req->Params->Count : 0;
    const void* const* values = req->Params ? req->Params->Values : nullptr;
    const char* text = DbCursorSelectText(&ctx->Catalog, req->Cursor, given, values, int(req->ActiveOnly),
                                          req->ForUpdate ? DB_SELECT_FOR_UPDATE : DB_SELECT);
    it = IterNew(ctx, req->Cursor->Table, text, req->Cursor, req->Params, 0, false,
                 Preparable(req->Cursor, given, values));
  } else {
    const char* text = DbTableSelectAllText(&ctx->Catalog, req->Table, int(req->ActiveOnly),
                                            req->ForUpdate ? DB_SELECT_FOR_UPDATE : DB_SELECT);
    it = IterNew(ctx, req->Table, text, nullptr, nullptr, 0, false, true);
  }
  // A failed open still hands out an iterator; Fetch returns null for it and Close accepts it.
  if (it->Error) MarkFailed(req);
  *out = it;
  return it;
}

// Reports the new row's key, or -1 when the statement returned no row or no key column.
void StoreKey(DbItfReq* req, PGresult* r) {
  if (req->NewKey32) *req->NewKey32 = -1;
  if (req->NewKey64) *req->NewKey64 = -1;
  const DbTable* table = LayoutOf(req);
  if (!table || !table->Key || PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) == 0) return;
  int f = PQfnumber(r, table->Key->Name);
  if (f < 0) {
    // PQfnumber folds an unquoted name to lower case and so misses a column whose name has
    // capitals; this comparison ignores case.
    for (int i = 0; i < PQnfields(r); ++i)
      if (strcasecmp(PQfname(r, i), table->Key->Name) == 0) f = i;
  }
  if (f < 0) return;
  int64_t key = DbParseInt64(PQgetvalue(r, 0, f));
  if (req->NewKey32) *req->NewKey32 = int32_t(key);
  if (req->NewKey64) *req->NewKey64 = key;
}

int32_t Insert(void* context, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  DbSql* params = NewParams(ctx);
  const char* text;
  if (req->Record) {
    const DbTable* t = req->Table;
    text = DbTableInsertText(&ctx->Catalog, t);
    for (uint32_t i = 0; i < t->ColumnCount; ++i) {
      const DbColumn& c = t->Columns[i];
      // Values are matched by position, so the insert text must leave out the same columns in the
      // same order.
      if ((c.Flags & DB_COLUMN_F_GENERATED) || c.Kind == DB_KIND_NODE) continue;
      AppendValue(params, c.Type, c.Kind, c.Size, static_cast<uint8_t*>(req->Record) + c.Offset, c.Flags);
    }
  } else if (req->Cursor && req->Params) {
    text = DbCursorInsertText(&ctx->Catalog, req->Cursor, req->Params->Count, int(req->IgnoreConflicts));
    // NULL values are sent as well, unlike in AppendCursorValues: the insert text is built from
    // the count alone, so each value must keep its place.
    for (uint32_t i = 0; i < req->Params->Count && i < req->Cursor->ParamCount; ++i) {
      const DbCursorParam& p = req->Cursor->Params[i];
      AppendValue(params, p.Type, p.Kind, p.Size, req->Params->Values[i], p.Flags);
    }
  } else {
    text = DbTableInsertDefaultText(&ctx->Catalog, req->Table);
  }
  if (!text) {
    MarkFailed(req);
    return DBITF_E_RESULT_BAD_REQUEST;
  }
  PGresult* r = DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY, text, params);
  ExecStatusType status = PQresultStatus(r);
  // An insert that returns columns ends with PGRES_TUPLES_OK, one that does not with
  // PGRES_COMMAND_OK; both are successes.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    PQclear(r);
    MarkFailed(req);
    return DBITF_E_RESULT_BAD_REQUEST;
  }
  if (req->Record) {
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      // A temporary iterator, used only so that MapColumns can match the returned fields. It
      // borrows r, which is cleared below. The returned values go straight into the caller's
      // record.
      DbPgIter it{};
      it.Res = r;
      it.Layout = req->Table;
      MapColumns(&it);
      for (int f = 0; f < PQnfields(r); ++f)
        if (it.Map[f]) DbColumnParse(PQgetisnull(r, 0, f) ? nullptr : PQgetvalue(r, 0, f), it.Map[f], req->Record, nullptr);
    }
  } else {
    StoreKey(req, r);
  }
  PQclear(r);
  return DBITF_E_RESULT_OK;
}

// Takes over the result and clears it. A statement that matched no row still counts as OK, while
// one that returns rows does not.
int32_t Finish(PGresult* r, DbItfReq* req) {
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (ok) return DBITF_E_RESULT_OK;
  MarkFailed(req);
  return DBITF_E_RESULT_BAD_REQUEST;
}

int32_t Update(void* context, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  DbSql* params = NewParams(ctx);
  if (req->Cursor) {
    uint32_t n = req->Params ? req->Params->Count : 0;
    const char* text = DbCursorUpdateText(&ctx->Catalog, req->Cursor, n, req->Key == -1);
    if (!text) {
      MarkFailed(req);
      return DBITF_E_RESULT_BAD_REQUEST;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const DbCursorParam& p = req->Cursor->Params[i];
      AppendValue(params, p.Type, p.Kind, p.Size, req->Params->Values[i], p.Flags);
    }
    // Key -1 stands for no key. Otherwise the key follows the values: after two values it is $3.
    if (req->Key != -1) {
      const DbTable* t = req->Cursor->Table;
      DbSqlNewSegment(params);
      if (t->Key && t->Key->Type == DB_COL_INTEGER)
        DbSqlAppendInt(params, int32_t(req->Key));
      else
        DbSqlAppendInt64(params, req->Key);
    }
    return Finish(DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY, text, params), req);
  }
  // Whole-row update: only the columns that changed.
  const DbTable* t = req->Table;
  if (!t || !req->Record || !req->OldRecord || !t->Key) return DBITF_E_RESULT_BAD_REQUEST;
  DbSql* text = DbSqlCreate(&ctx->Catalog, 1, 500);
  DbSqlAppend(text, "update ");
  DbSqlAppendSchema(text);
  DbSqlAppend(text, t->Name);
  DbSqlAppend(text, " set ");
  uint32_t n = 0;
  for (uint32_t i = 0; i < t->ColumnCount; ++i) {
    const DbColumn& c = t->Columns[i];
    if (c.Kind == DB_KIND_KEY || c.Kind == DB_KIND_NODE) continue;
    if (c.Kind == DB_KIND_TIME_CONDITION && !t->TimeCondition) continue;
    // With columns id, a, b, c, where id is the key and a and c changed, the text becomes "set
    // a=$1,c=$2 where id=$3". The number is raised and the value appended in the same pass, which
    // keeps the two in step.
    if (DbColumnValuesEqual(&c, req->OldRecord, req->Record)) continue;
    if (n) DbSqlPutChar(text, ',');
    DbSqlAppend(text, c.Name);
    DbSqlAppend(text, "=$");
    DbSqlAppendInt(text, int32_t(++n));
    AppendValue(params, c.Type, c.Kind, c.Size, static_cast<uint8_t*>(req->Record) + c.Offset, c.Flags);
  }
  // Nothing changed, so the request succeeds without a statement being sent.
  if (n == 0) return DBITF_E_RESULT_OK;
  DbSqlAppend(text, " where ");
  DbSqlAppend(text, t->Key->Name);
  DbSqlAppend(text, "=$");
  DbSqlAppendInt(text, int32_t(++n));
  // The key comes from the new record, and a changed key is not written: the old and new record
  // must carry the same one.
  AppendKey(params, t, static_cast<uint8_t*>(req->Record) + t->Key->Offset);
  if (t->Node) {
    DbSqlAppend(text, " and ");
    DbSqlAppend(text, t->Node->Name);
    DbSqlPutChar(text, '=');
    DbSqlAppendInt(text, ctx->Catalog.NodeId);
  }
  // The text depends on which columns changed, so it is not prepared on the connection.
  return Finish(DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY, DbSqlTerminate(text), params), req);
}

int32_t Delete(void* context, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  DbSql* params = NewParams(ctx);
  const char* text;
  if (req->Cursor) {
    uint32_t given = req->Params ? req->Params->Count : 0;
    // The values are passed along because a NULL one is not sent by AppendCursorValues, and the
    // text must number its parameters to match.
    text = DbCursorDeleteText(&ctx->Catalog, req->Cursor, given, req->Params ? req->Params->Values : nullptr);
    AppendCursorValues(params, req->Cursor, req->Params);
  } else if (req->Params && req->Params->Count == 1) {
    text = DbTableDeleteByKeyText(&ctx->Catalog, req->Table);
    AppendKey(params, req->Table, req->Params->Values[0]);
  } else {
    // Reached without a cursor whenever the number of values is not exactly one, so a request with
    // none, or with two, uses the statement for all rows.
    text = DbTableDeleteAllText(&ctx->Catalog, req->Table);
  }
  if (!text) {
    MarkFailed(req);
    return DBITF_E_RESULT_BAD_REQUEST;
  }
  return Finish(DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY, text, params), req);
}

int32_t CommandOp(void* context, DbItfReq* req) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  DbSql* params = NewParams(ctx);
  if (req->Cursor && req->Params) {
    uint32_t n = req->Params->Count < req->Cursor->ParamCount ? req->Params->Count : req->Cursor->ParamCount;
    // All values are sent, NULL ones included, because the caller's text has fixed parameter
    // numbers.
    for (uint32_t i = 0; i < n; ++i) {
      const DbCursorParam& p = req->Cursor->Params[i];
      AppendValue(params, p.Type, p.Kind, p.Size, req->Params->Values[i], p.Flags);
    }
  }
  PGresult* r = DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY, req->Sql, params);
  ExecStatusType status = PQresultStatus(r);
  PQclear(r);
  if (status == PGRES_COMMAND_OK) return DBITF_E_RESULT_OK;
  if (status == PGRES_TUPLES_OK) {
    // The statement itself ran: the transaction goes on as the caller decides.
    DbModSetError("Data returned in Command. Use Iterator for data queries.");
  } else {
    MarkFailed(req);  // the server aborted the transaction: End(0) rolls it back
  }
  return DBITF_E_RESULT_BAD_REQUEST;
}

// Compares the name without regard to case, in schema public only. A failed query raises instead
// of answering that the table does not exist.
int TableExists(void* context, const char* name) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  DbSql* params = NewParams(ctx);
  DbSqlNewSegment(params);
  DbSqlAppend(params, name);
  PGresult* r = DbPgExec(ctx, DB_POSTGRESQL_CONNECTOR_E_TT_SELECT,
                         "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE LOWER(table_schema)='public' "
                         "AND LOWER(table_name)=LOWER($1))",
                         params);
  bool wellFormed = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQnfields(r) >= 1 &&
                    strcasecmp(PQfname(r, 0), "exists") == 0;
  if (!wellFormed) {
    PQclear(r);
    DbModRaise(0);
  }
  const char* v = PQgetvalue(r, 0, 0);
  // The server sends a boolean as the text "t" or "f".
  int result = (v[0] == 't' || v[0] == 'T') ? DBITF_E_RESULT_OK : DBITF_E_RESULT_NO_SUCH_TABLE;
  PQclear(r);
  return result;
}

}  // namespace

// Sets only the data entries of the table and leaves the others as they are. The functions are
// local to this file, so they are reached through these pointers.
void DbPgDataOpsFill(DbItfConnectorOps* o) {
  o->Get = Get;
  o->Count = Count;
  o->Exists = Exists;
  o->IteratorOpen = IteratorOpen;
  o->IteratorFetch = Fetch;
  o->IteratorClose = Close;
  o->Insert = Insert;
  o->Update = Update;
  o->Delete = Delete;
  o->Command = CommandOp;
  o->TableExists = TableExists;
}
