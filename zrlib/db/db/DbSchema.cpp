/*
 * Builds the SQL texts that read, count, insert, update and delete rows of a described table or of
 * a cursor over it, and keeps them for reuse. A request finds or creates the cache record hanging
 * on the table or cursor, then takes the text from its slot, building it under KerLockGuard the
 * first time. Cursor texts are keyed by the number of leading parameters; a select or delete with
 * a null value gets a one-off text instead. Node numbers are written in as literals, so NodeId
 * must be set before the first text is requested. DbCatalogFreeCaches ends the life of the cached
 * texts.
 */
#include "zrlib/db/db/DbSchema.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/db/db/DbArena.h"

// Slots of the table cache.
enum : int {
  kTabSelectByKey = 0,
  kTabSelectByKeyForUpdate = 2,
  // The kind is added to this base, and the next group starts three slots later, so a kind must
  // stay within 0 to 2. A further kind would need the slots after it moved.
  kTabSelectAllJoined = 3,  // + kind
  kTabSelectAllPlain = 6,   // + kind
  kTabInsert = 9,
  kTabInsertDefault = 10,
  kTabDeleteByKey = 11,
  kTabDeleteAll = 12,
  kTabSlots = 15,
};
// Arrays of the cursor cache.
enum : int {
  // Same layout as the table slots: base plus kind, three kinds to a group. Each of these is an
  // array with one text per number of leading parameters.
  kCurSelectJoined = 0,  // + kind
  kCurSelectPlain = 3,   // + kind
  kCurUpdateByKey = 6,
  kCurUpdateByCondition = 7,
  kCurDelete = 8,
  kCurInsert = 9,
  kCurInsertIgnore = 10,
  kCurArrays = 11,
};

// One per table, created on first use. The table points to it for lookup and the catalog's list
// links it for freeing, so both references must go together.
struct DbTableStmtCache {
  DbTableStmtCache* Next;
  const DbTable* Table;
  std::atomic<char*> Texts[kTabSlots];
  std::atomic<char*> Referenced;
  // Set once the search for referencing tables has run. Needed because Referenced may rightly stay
  // null, so a null there can't tell "not built" from "nothing refers to this table".
  std::atomic<int> ReferencedDone;
};

// One per cursor, reached and freed the same way as DbTableStmtCache. The text for a request lies
// at Texts[array][number of leading parameters].
struct DbCursorStmtCache {
  DbCursorStmtCache* Next;
  const DbCursor* Cursor;
  // The count can be anything from 0 to ParamCount, both included: a cursor with 3 parameters
  // needs 4 entries.
  uint32_t Entries;  // parameter count + 1
  std::atomic<char*>* Texts[kCurArrays];
};

namespace {

// A builder on the heap for one text; the result is a heap copy (cached) or an arena copy.
struct TextBuilder {
  DbSql* sql;
  explicit TextBuilder(DbCatalog* catalog) : sql(DbSqlCreate(catalog, 0, 500)) {}
  ~TextBuilder() { DbSqlFree(sql); }
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;
  // Allocated with strdup because the cache releases its texts with free.
  char* HeapCopy() const { return strdup(DbSqlTerminate(sql)); }
  char* ArenaCopy() const { return DbModStrDup(DbSqlTerminate(sql)); }
};

// Returns the text of a slot, building it at most once as long as the copy succeeds. The first
// look takes no lock; the second, under the lock, catches a text another thread stored in between.
// The release store pairs with the acquire load, so a reader that sees the pointer also sees the
// characters. If strdup fails, null is stored and returned, and the next call tries again.
template <class Build>
const char* Cached(DbCatalog* catalog, std::atomic<char*>& slot, Build build) {
  if (char* text = slot.load(std::memory_order_acquire)) return text;
  KerLockGuard lock;
  if (char* text = slot.load(std::memory_order_relaxed)) return text;
  TextBuilder b(catalog);
  build(b.sql);
  char* text = b.HeapCopy();
  slot.store(text, std::memory_order_release);
  return text;
}

// Finds or creates the cache record with the same double check as Cached. Its lock is released on
// return, before the caller goes on to Cached, which takes the lock itself.
DbTableStmtCache* TableCache(DbCatalog* catalog, const DbTable* table) {
  if (DbTableStmtCache* cache = table->Cache.load(std::memory_order_acquire)) return cache;
  KerLockGuard lock;
  if (DbTableStmtCache* cache = table->Cache.load(std::memory_order_relaxed)) return cache;
  // The parentheses zero the members, and a null slot is what Cached takes as not built yet.
  auto* cache = new DbTableStmtCache();
  cache->Table = table;
  cache->Next = catalog->TableCaches;
  catalog->TableCaches = cache;
  // Published last, when the record is filled and linked, because other threads may use it without
  // the lock from here on.
  table->Cache.store(cache, std::memory_order_release);
  return cache;
}

DbCursorStmtCache* CursorCache(DbCatalog* catalog, const DbCursor* cursor) {
  if (DbCursorStmtCache* cache = cursor->Cache.load(std::memory_order_acquire)) return cache;
  KerLockGuard lock;
  if (DbCursorStmtCache* cache = cursor->Cache.load(std::memory_order_relaxed)) return cache;
  auto* cache = new DbCursorStmtCache();
  cache->Cursor = cursor;
  cache->Entries = cursor->ParamCount + 1;
  // The trailing () zeroes the new slots; without it Cached could take garbage for a finished
  // text.
  for (auto& array : cache->Texts) array = new std::atomic<char*>[cache->Entries]();
  cache->Next = catalog->CursorCaches;
  catalog->CursorCaches = cache;
  cursor->Cache.store(cache, std::memory_order_release);
  return cache;
}

void Put(DbSql* sql, const char* text) {
  DbSqlAppend(sql, text);
}

void Table(DbSql* sql, const DbTable* table) {
  DbSqlAppendSchema(sql);
  Put(sql, table->Name);
}

void Qualified(DbSql* sql, const DbTable* table, const char* column) {
  Table(sql, table);
  DbSqlPutChar(sql, '.');
  Put(sql, column);
}

void Placeholder(DbSql* sql, uint32_t number) {
  DbSqlPutChar(sql, '$');
  DbSqlAppendInt(sql, int32_t(number));
}

// Restricts a statement to the rows of the catalog's own node. The number goes in as a literal, so
// it takes no $ number and the caller binds nothing for it. Without a catalog it is -1.
void NodeTerm(DbSql* sql, const DbTable* table, bool qualified = false) {
  if (qualified) {
    Table(sql, table);
    DbSqlPutChar(sql, '.');
  }
  Put(sql, table->Node->Name);
  DbSqlPutChar(sql, '=');
  DbSqlAppendInt(sql, sql->Catalog ? sql->Catalog->NodeId : -1);
}

// Widens an integer value to 64 bits. memcpy avoids any demand on the alignment of the caller's
// buffer. Types other than the two named read 8 bytes, so a narrower type must get its own case.
int64_t IntegerOf(int32_t type, const void* value) {
  switch (type) {
    case DB_COL_SMALLINT: {
      int16_t v;
      memcpy(&v, value, sizeof v);
      return v;
    }
    case DB_COL_INTEGER: {
      int32_t v;
      memcpy(&v, value, sizeof v);
      return v;
    }
    default: {
      int64_t v;
      memcpy(&v, value, sizeof v);
      return v;
    }
  }
}

// Sort modes 3 and 4 on a varchar mean comparing and ordering without regard to case; 4 is the
// descending one, as 2 is for the plain modes.
bool IsLowerMode(const DbCursorParam& p) {
  return p.Type == DB_COL_VARCHAR && (p.Sort == 3 || p.Sort == 4);
}

void Column(DbSql* sql, const DbTable* table, const char* name, bool qualified) {
  if (qualified)
    Qualified(sql, table, name);
  else
    Put(sql, name);
}

// The WHERE clause of a cursor; returns the $ numbers used. Writes " where " only when a term
// follows, so that a cursor without values keeps its node restriction and condition.
uint32_t WhereAppend(DbSql* sql, const DbCursor* cursor, uint32_t given, const void* const* values,
                     bool qualified, bool* whereWritten) {
  const DbTable* table = cursor->Table;
  uint32_t used = 0;
  bool any = false;
  auto term = [&]() {
    Put(sql, any ? " and " : " where ");
    any = true;
  };
  for (uint32_t i = 0; i < given && i < cursor->ParamCount; ++i) {
    const DbCursorParam& p = cursor->Params[i];
    // A parameter without a name writes no term but still uses up its number, so the placeholders
    // after it keep matching the bound values.
    if (!p.Name) {
      ++used;
      continue;
    }
    term();
    // "=" never matches null in SQL, so a null value becomes an "is null" test and takes no
    // number. With A, B, C given and B null, the terms are A=$1, B is null, C=$2 and the result is
    // 2; the caller must leave B out when binding. Without values, the parameters count as not
    // null.
    if (values && DbCursorParamIsNull(&p, values[i])) {
      Column(sql, table, p.Name, qualified);
      Put(sql, " is null ");
      continue;
    }
    ++used;
    if (IsLowerMode(p)) {
      // Both sides are lowered, so the case of the bound value does not matter either.
      Put(sql, "lower(");
      Column(sql, table, p.Name, qualified);
      Put(sql, ")=lower(");
      Placeholder(sql, used);
      DbSqlPutChar(sql, ')');
    } else {
      Column(sql, table, p.Name, qualified);
      DbSqlPutChar(sql, '=');
      Placeholder(sql, used);
    }
  }
  if (table->Node) {
    term();
    NodeTerm(sql, table, qualified);
  }
  if (cursor->Condition) {
    term();
    // The parentheses keep an "or" inside the condition from undoing the terms before it.
    DbSqlPutChar(sql, '(');
    Put(sql, cursor->Condition);
    DbSqlPutChar(sql, ')');
  }
  *whereWritten = any;
  return used;
}

// Writes one sort term. The shared first flag chooses between opening the clause and adding a
// comma, so one flag must serve the whole statement.
void SortTerm(DbSql* sql, bool* first, const DbTable* table, const char* name, bool lower, bool desc,
              bool qualified) {
  Put(sql, *first ? " order by " : ",");
  *first = false;
  if (lower) Put(sql, "lower(");
  Column(sql, table, name, qualified);
  if (lower) DbSqlPutChar(sql, ')');
  Put(sql, desc ? " desc" : " asc");
}

// Puts together a cursor's select. With parameters A and B, one value given, B of sort mode 2 and
// key Id, the plain text is: select * from T where A=$1 order by B desc,Id asc limit $2. The limit
// takes the number after the last one used by the where clause, so null values shift it down.
void CursorSelectBuild(DbSql* sql, const DbCursor* cursor, uint32_t given, const void* const* values,
                       bool joined, int kind) {
  const DbTable* table = cursor->Table;
  bool counting = kind == DB_SELECT_COUNT;
  if (joined) {
    DbSqlAppendTableStar(sql, table, counting);
    Table(sql, table);
    DbSqlAppendSchedulerJoin(sql, table);
  } else {
    Put(sql, counting ? "select count(*) from " : "select * from ");
    Table(sql, table);
  }
  bool whereWritten = false;
  uint32_t used = WhereAppend(sql, cursor, given, values, joined, &whereWritten);
  if (joined) {
    // The filter must join an existing where clause or open its own, which depends on whether
    // WhereAppend wrote a term.
    Put(sql, whereWritten ? " and " : " where ");
    DbSqlAppendActiveFilter(sql);
  }
  // A count gives a single row, so it gets no order and no limit, and the caller has no limit
  // value to bind.
  if (counting) return;
  bool first = true;
  bool keyOrdered = false;
  // Sorting starts after the given parameters: those are fixed to one value by the where clause
  // and would not change the order.
  for (uint32_t i = given; i < cursor->ParamCount; ++i) {
    const DbCursorParam& p = cursor->Params[i];
    if (!p.Sort || !p.Name) continue;
    SortTerm(sql, &first, table, p.Name, IsLowerMode(p), p.Sort == 2 || p.Sort == 4, joined);
    // Tells whether the last term written is the key itself. lower(key) does not count, since two
    // keys that differ only in case would tie. If the key came earlier, it is merely added again
    // at the end, which leaves the order as it was.
    keyOrdered = table->Key && strcasecmp(p.Name, table->Key->Name) == 0 && !IsLowerMode(p);
  }
  if (cursor->OrderColumn) {
    SortTerm(sql, &first, table, cursor->OrderColumn, false, false, joined);
    keyOrdered = table->Key && strcasecmp(cursor->OrderColumn, table->Key->Name) == 0;
  }
  // Pages are read with limit and offset: only a total order returns each row once.
  if (table->Key && !keyOrdered) SortTerm(sql, &first, table, table->Key->Name, false, false, joined);
  if (kind == DB_SELECT_FOR_UPDATE) Put(sql, " for update ");
  Put(sql, " limit ");
  Placeholder(sql, used + 1);
}

// With no named value given, no node column and no condition, there is no where clause and the
// statement covers the whole table.
void CursorDeleteBuild(DbSql* sql, const DbCursor* cursor, uint32_t given, const void* const* values) {
  Put(sql, "delete from ");
  Table(sql, cursor->Table);
  bool whereWritten = false;
  WhereAppend(sql, cursor, given, values, false, &whereWritten);
}

}  // namespace

const DbColumn g_DbCountColumn = {DB_COL_INTEGER, "COUNT", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
// Describes a result of one integer column named COUNT. The shape flag makes DbTableReferencedText
// pass over such a description.
const DbTable g_DbCountResult = {"SQL_COUNT_RESULT", DB_TABLE_F_SHAPE, 0, 0, 4, nullptr, nullptr, nullptr,
                                 nullptr, 0, nullptr, 1, &g_DbCountColumn, 0, nullptr, 0, nullptr, 0,
                                 nullptr, {}};

// Starts a catalog from zeroed memory, so a catalog already in use must go through
// DbCatalogFreeCaches first or its cache lists are lost. The table list is kept by pointer, must
// outlive the catalog and ends with a null entry.
void DbCatalogInit(DbCatalog* catalog, const char* schema, const DbTable* const* tables) {
  memset(static_cast<void*>(catalog), 0, sizeof *catalog);
  size_t i = 0;
  // Copies the name in lower case and cuts it so that the closing zero always fits. A null schema
  // gives an empty name.
  for (; schema && schema[i] && i + 1 < sizeof catalog->SchemaName; ++i)
    catalog->SchemaName[i] = char(tolower(static_cast<unsigned char>(schema[i])));
  catalog->SchemaName[i] = 0;
  catalog->NodeId = -1;
  catalog->Tables = tables;
}

// Releases the records of this catalog and the texts in them. Pointers returned earlier from the
// cache are dead afterwards, and no other thread may still be using one, since readers take no
// lock.
void DbCatalogFreeCaches(DbCatalog* catalog) {
  KerLockGuard lock;
  for (DbCursorStmtCache* c = catalog->CursorCaches; c;) {
    DbCursorStmtCache* next = c->Next;
    for (auto* array : c->Texts) {
      // Slots that were never built hold null, which free accepts.
      for (uint32_t i = 0; i < c->Entries; ++i) free(array[i].load());
      delete[] array;
    }
    // Clears the pointer in the cursor, so that the next request creates a new record instead of
    // following a freed one.
    c->Cursor->Cache.store(nullptr);
    delete c;
    c = next;
  }
  catalog->CursorCaches = nullptr;
  for (DbTableStmtCache* t = catalog->TableCaches; t;) {
    DbTableStmtCache* next = t->Next;
    for (auto& text : t->Texts) free(text.load());
    free(t->Referenced.load());
    t->Table->Cache.store(nullptr);
    delete t;
    t = next;
  }
  catalog->TableCaches = nullptr;
}

// Decides whether a value stands for SQL null. The value is a pointer to the data, so for text
// types it points to a char pointer, and that inner pointer is tested. Integers of the reference
// and time condition kinds use -1 for null: -1 in a reference column is null, while -1 in a plain
// value column is a real number.
int DbCursorParamIsNull(const DbCursorParam* param, const void* value) {
  if (!value) return 1;
  if (param->Type == DB_COL_VARCHAR || param->Type == DB_COL_JSONB || param->Type == DB_COL_UUID) {
    const char* text;
    memcpy(&text, value, sizeof text);
    return text == nullptr;
  }
  if ((param->Kind == DB_KIND_REFERENCE || param->Kind == DB_KIND_TIME_CONDITION) &&
      (param->Type == DB_COL_SMALLINT || param->Type == DB_COL_INTEGER || param->Type == DB_COL_BIGINT))
    return IntegerOf(param->Type, value) == -1;
  return 0;
}

// Chooses between cached and one-off text for select and delete. Nameless parameters are ignored,
// as they write no term. Without values nothing counts as null.
int DbCursorHasNull(const DbCursor* cursor, uint32_t given, const void* const* values) {
  if (!values) return 0;
  for (uint32_t i = 0; i < given && i < cursor->ParamCount; ++i)
    if (cursor->Params[i].Name && DbCursorParamIsNull(&cursor->Params[i], values[i])) return 1;
  return 0;
}

const DbColumn* DbTableFindColumn(const DbTable* table, const char* name) {
  for (uint32_t i = 0; i < table->ColumnCount; ++i)
    if (strcasecmp(table->Columns[i].Name, name) == 0) return &table->Columns[i];
  return nullptr;
}

// Text for one row by key: $1 is the key, $2 the limit. The table must have a key, as it is used
// without a check.
const char* DbTableSelectByKeyText(DbCatalog* catalog, const DbTable* table, int forUpdate) {
  DbTableStmtCache* cache = TableCache(catalog, table);
  int slot = forUpdate ? kTabSelectByKeyForUpdate : kTabSelectByKey;
  return Cached(catalog, cache->Texts[slot], [&](DbSql* sql) {
    Put(sql, "select * from ");
    Table(sql, table);
    Put(sql, " where ");
    Put(sql, table->Key->Name);
    Put(sql, "=$1");
    if (table->Node) {
      Put(sql, " and ");
      NodeTerm(sql, table);
    }
    Put(sql, " order by ");
    Put(sql, table->Key->Name);
    if (forUpdate) Put(sql, " for update ");
    Put(sql, " limit $2");
  });
}

const char* DbTableSelectAllText(DbCatalog* catalog, const DbTable* table, int join, int kind) {
  // The scheduler join is used only if the table has a time condition; otherwise a request for it
  // gets the plain text and shares its slot.
  bool joined = join && table->TimeCondition;
  DbTableStmtCache* cache = TableCache(catalog, table);
  int slot = (joined ? kTabSelectAllJoined : kTabSelectAllPlain) + kind;
  return Cached(catalog, cache->Texts[slot], [&](DbSql* sql) {
    bool counting = kind == DB_SELECT_COUNT;
    if (joined) {
      DbSqlAppendTableStar(sql, table, counting);
      Table(sql, table);
      DbSqlAppendSchedulerJoin(sql, table);
      Put(sql, " where ");
      DbSqlAppendActiveFilter(sql);
      if (table->Node) {
        Put(sql, " and ");
        NodeTerm(sql, table, true);
      }
    } else {
      Put(sql, counting ? "select count(*) from " : "select * from ");
      Table(sql, table);
      if (table->Node) {
        Put(sql, " where ");
        NodeTerm(sql, table);
      }
    }
    // Ordering by key gives reads in pieces a fixed sequence. Without a key the row order is left
    // to the database.
    if (!counting && table->Key) {
      Put(sql, " order by ");
      Column(sql, table, table->Key->Name, joined);
    }
    if (kind == DB_SELECT_FOR_UPDATE) Put(sql, " for update ");
    if (!counting) Put(sql, " limit $1");
  });
}

// Returns the select for the first given parameters, or null if more are given than the cursor
// has. The caller must not free the result, and its lifetime differs: a cached text lasts until
// DbCatalogFreeCaches, one for null values only as long as the arena it was copied to.
const char* DbCursorSelectText(DbCatalog* catalog, const DbCursor* cursor, uint32_t given,
                               const void* const* values, int join, int kind) {
  if (given > cursor->ParamCount) return nullptr;
  bool joined = join && cursor->Table->TimeCondition;
  // Which values are null changes the text, while the cache is keyed by their number alone.
  // Caching here would hand an "is null" text to later calls with real values.
  if (DbCursorHasNull(cursor, given, values)) {
    TextBuilder b(catalog);
    CursorSelectBuild(b.sql, cursor, given, values, joined, kind);
    return b.ArenaCopy();
  }
  DbCursorStmtCache* cache = CursorCache(catalog, cursor);
  int array = (joined ? kCurSelectJoined : kCurSelectPlain) + kind;
  // Built without values, because the cached text must not depend on those of the first caller.
  return Cached(catalog, cache->Texts[array][given],
                [&](DbSql* sql) { CursorSelectBuild(sql, cursor, given, nullptr, joined, kind); });
}

// Follows the same rules as DbCursorSelectText for null values, too many parameters and the
// lifetime of the result.
const char* DbCursorDeleteText(DbCatalog* catalog, const DbCursor* cursor, uint32_t given,
                               const void* const* values) {
  if (given > cursor->ParamCount) return nullptr;
  if (DbCursorHasNull(cursor, given, values)) {
    TextBuilder b(catalog);
    CursorDeleteBuild(b.sql, cursor, given, values);
    return b.ArenaCopy();
  }
  DbCursorStmtCache* cache = CursorCache(catalog, cursor);
  return Cached(catalog, cache->Texts[kCurDelete][given],
                [&](DbSql* sql) { CursorDeleteBuild(sql, cursor, given, nullptr); });
}

// Sets the first count parameters. By key with two columns the text is: update T set A=$1,B=$2
// where Id=$3, so the key is bound after the new values. By condition nothing more is bound, and a
// cursor without a condition updates all rows of the node, or of the table if it has no node
// column.
const char* DbCursorUpdateText(DbCatalog* catalog, const DbCursor* cursor, uint32_t count, int byCondition) {
  if (count > cursor->ParamCount) return nullptr;
  DbCursorStmtCache* cache = CursorCache(catalog, cursor);
  int array = byCondition ? kCurUpdateByCondition : kCurUpdateByKey;
  return Cached(catalog, cache->Texts[array][count], [&](DbSql* sql) {
    const DbTable* table = cursor->Table;
    Put(sql, "update ");
    Table(sql, table);
    Put(sql, " set ");
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
      if (!cursor->Params[i].Name) continue;
      if (!first) DbSqlPutChar(sql, ',');
      first = false;
      Put(sql, cursor->Params[i].Name);
      DbSqlPutChar(sql, '=');
      // The number follows the position, not the count of columns written, so a skipped nameless
      // parameter leaves a gap and the key stays at count + 1.
      Placeholder(sql, i + 1);
    }
    bool where = false;
    if (byCondition) {
      if (cursor->Condition) {
        Put(sql, " where (");
        Put(sql, cursor->Condition);
        DbSqlPutChar(sql, ')');
        where = true;
      }
    } else if (table->Key) {
      Put(sql, " where ");
      Put(sql, table->Key->Name);
      DbSqlPutChar(sql, '=');
      Placeholder(sql, count + 1);
      where = true;
    }
    if (table->Node) {
      Put(sql, where ? " and " : " where ");
      NodeTerm(sql, table);
    }
  });
}

// Inserts the first count parameters as $1 to $count. The node column, if the table has one, is
// added last with the catalog's number as a literal, so callers neither list nor bind it.
const char* DbCursorInsertText(DbCatalog* catalog, const DbCursor* cursor, uint32_t count, int ignoreConflicts) {
  if (count > cursor->ParamCount) return nullptr;
  DbCursorStmtCache* cache = CursorCache(catalog, cursor);
  int array = ignoreConflicts ? kCurInsertIgnore : kCurInsert;
  return Cached(catalog, cache->Texts[array][count], [&](DbSql* sql) {
    const DbTable* table = cursor->Table;
    Put(sql, "insert into ");
    Table(sql, table);
    Put(sql, " (");
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
      if (!first) DbSqlPutChar(sql, ',');
      first = false;
      Put(sql, cursor->Params[i].Name ? cursor->Params[i].Name : "");
    }
    if (table->Node) {
      if (!first) DbSqlPutChar(sql, ',');
      Put(sql, table->Node->Name);
    }
    Put(sql, ") values (");
    for (uint32_t i = 0; i < count; ++i) {
      if (i) DbSqlPutChar(sql, ',');
      Placeholder(sql, i + 1);
    }
    if (table->Node) {
      if (count) DbSqlPutChar(sql, ',');
      DbSqlAppendInt(sql, catalog->NodeId);
    }
    DbSqlPutChar(sql, ')');
    if (ignoreConflicts) Put(sql, " on conflict do nothing ");
    // Asks for the key only where the database creates it. When "on conflict do nothing" skips a
    // duplicate, no row comes back, so the caller must be ready for an empty result.
    if (catalog->Dialect == 0 && table->Key && (table->Key->Flags & DB_COLUMN_F_GENERATED)) {
      Put(sql, " returning ");
      Put(sql, table->Key->Name);
    }
  });
}

// Inserts a full row. Generated columns are left out, apart from the node column, which gets its
// literal. Numbers run over the bound columns only: for Id (generated), Node, A, B with node 7 the
// text lists Node,A,B with values 7,$1,$2 and returns Id.
const char* DbTableInsertText(DbCatalog* catalog, const DbTable* table) {
  DbTableStmtCache* cache = TableCache(catalog, table);
  return Cached(catalog, cache->Texts[kTabInsert], [&](DbSql* sql) {
    Put(sql, "insert into ");
    Table(sql, table);
    Put(sql, " (");
    bool first = true;
    int firstGenerated = -1, lastGenerated = -1;
    for (uint32_t i = 0; i < table->ColumnCount; ++i) {
      const DbColumn& c = table->Columns[i];
      bool generated = c.Flags & DB_COLUMN_F_GENERATED;
      if (generated) {
        if (firstGenerated < 0) firstGenerated = int(i);
        lastGenerated = int(i);
      }
      if (generated && c.Kind != DB_KIND_NODE) continue;
      if (!first) DbSqlPutChar(sql, ',');
      first = false;
      Put(sql, c.Name);
    }
    Put(sql, ") values (");
    first = true;
    uint32_t number = 0;
    for (uint32_t i = 0; i < table->ColumnCount; ++i) {
      const DbColumn& c = table->Columns[i];
      // Must skip exactly the columns the first loop skipped, or names and values no longer line
      // up.
      if ((c.Flags & DB_COLUMN_F_GENERATED) && c.Kind != DB_KIND_NODE) continue;
      if (!first) DbSqlPutChar(sql, ',');
      first = false;
      if (c.Kind == DB_KIND_NODE)
        DbSqlAppendInt(sql, catalog->NodeId);
      else
        Placeholder(sql, ++number);
    }
    DbSqlPutChar(sql, ')');
    if (catalog->Dialect == 0 && firstGenerated >= 0) {
      Put(sql, " returning ");
      first = true;
      // Runs from the first to the last generated column and also returns a node column lying
      // between them: Id (generated), Node, Stamp (generated) returns all three in table order.
      // Code reading the result must walk the columns by the same rule.
      for (int i = firstGenerated; i <= lastGenerated; ++i) {
        const DbColumn& c = table->Columns[i];
        if (!(c.Flags & DB_COLUMN_F_GENERATED) && c.Kind != DB_KIND_NODE) continue;
        if (!first) DbSqlPutChar(sql, ',');
        first = false;
        Put(sql, c.Name);
      }
    }
  });
}

// Inserts a row made of column defaults. The node column still needs its number, so with one the
// statement names that single column, and without one it uses "default values".
const char* DbTableInsertDefaultText(DbCatalog* catalog, const DbTable* table) {
  DbTableStmtCache* cache = TableCache(catalog, table);
  return Cached(catalog, cache->Texts[kTabInsertDefault], [&](DbSql* sql) {
    Put(sql, "insert into ");
    Table(sql, table);
    if (table->Node) {
      Put(sql, " (");
      Put(sql, table->Node->Name);
      Put(sql, ") values (");
      DbSqlAppendInt(sql, catalog->NodeId);
      Put(sql, ") ");
    } else {
      Put(sql, " default values ");
    }
    // No key value is supplied here, so the caller can learn it only from the returned row,
    // whether or not the key is marked generated.
    if (catalog->Dialect == 0 && table->Key) {
      Put(sql, " returning ");
      Put(sql, table->Key->Name);
    }
  });
}

const char* DbTableDeleteByKeyText(DbCatalog* catalog, const DbTable* table) {
  DbTableStmtCache* cache = TableCache(catalog, table);
  return Cached(catalog, cache->Texts[kTabDeleteByKey], [&](DbSql* sql) {
    Put(sql, "delete from ");
    Table(sql, table);
    Put(sql, " where ");
    Put(sql, table->Key->Name);
    Put(sql, "=$1");
    // Keeps the delete to the own node, so a key belonging to a row of another node deletes
    // nothing.
    if (table->Node) {
      Put(sql, " and ");
      NodeTerm(sql, table);
    }
  });
}

// Empties the table, or just the own node's part of it if it has a node column.
const char* DbTableDeleteAllText(DbCatalog* catalog, const DbTable* table) {
  DbTableStmtCache* cache = TableCache(catalog, table);
  return Cached(catalog, cache->Texts[kTabDeleteAll], [&](DbSql* sql) {
    Put(sql, "delete from ");
    Table(sql, table);
    if (table->Node) {
      Put(sql, " where ");
      NodeTerm(sql, table);
    }
  });
}

// Text that finds out whether the row with key $1 is referenced from other tables: it gives one
// row if so, none if not. Null means that no listed table refers to this one. With B.AId pointing
// to A.Id it reads: select main.Id from A as main left join B as r0 on (main.Id=r0.AId) where
// main.Id=$1 and (r0.AId is not null) limit 1.
const char* DbTableReferencedText(DbCatalog* catalog, const DbTable* table) {
  DbTableStmtCache* cache = TableCache(catalog, table);
  // The flag is tested rather than the text, since null is a valid finished answer.
  if (cache->ReferencedDone.load(std::memory_order_acquire)) return cache->Referenced.load();
  KerLockGuard lock;
  if (cache->ReferencedDone.load(std::memory_order_relaxed)) return cache->Referenced.load();
  // Two texts grow in the same loop: the joins, and the "is not null" tests that can only be
  // placed after the last join.
  TextBuilder b(catalog), alternatives(catalog);
  DbSql* sql = b.sql;
  Put(sql, "select main.");
  Put(sql, table->Key->Name);
  Put(sql, " from ");
  Table(sql, table);
  Put(sql, " as main ");
  int joins = 0;
  for (const DbTable* const* r = catalog->Tables; r && *r; ++r) {
    const DbTable* other = *r;
    // References from the table to itself are not looked at, so a row used only by rows of its own
    // table counts as unreferenced.
    if (other == table || (other->Flags & DB_TABLE_F_SHAPE)) continue;
    for (uint32_t f = 0; f < other->ForeignKeyCount; ++f) {
      const DbForeignKey& fk = other->ForeignKeys[f];
      // Tables are compared by address, so a foreign key must point to the very description passed
      // in, not to a copy.
      if (fk.Referenced != table || fk.ColumnCount == 0) continue;
      char alias[16];
      // The alias is numbered per foreign key, not per table, because a table with two keys to
      // this one is joined twice.
      snprintf(alias, sizeof alias, "r%d", joins);
      Put(sql, " left join ");
      Table(sql, other);
      Put(sql, " as ");
      Put(sql, alias);
      Put(sql, " on (");
      for (uint32_t c = 0; c < fk.ColumnCount; ++c) {
        if (c) Put(sql, " and ");
        Put(sql, "main.");
        Put(sql, fk.ReferencedColumns[c]->Name);
        DbSqlPutChar(sql, '=');
        Put(sql, alias);
        DbSqlPutChar(sql, '.');
        Put(sql, fk.Columns[c]->Name);
      }
      DbSqlPutChar(sql, ')');
      if (joins) Put(alternatives.sql, " or ");
      Put(alternatives.sql, alias);
      DbSqlPutChar(alternatives.sql, '.');
      // Testing the first column is enough: a matched row has it equal to a main column and so not
      // null, while a left join without a match fills it with null.
      Put(alternatives.sql, fk.Columns[0]->Name);
      Put(alternatives.sql, " is not null");
      ++joins;
    }
  }
  char* text = nullptr;
  if (joins) {
    Put(sql, " where main.");
    Put(sql, table->Key->Name);
    Put(sql, "=$1 and (");
    Put(sql, DbSqlTerminate(alternatives.sql));
    Put(sql, ") limit 1");
    text = b.HeapCopy();
  }
  cache->Referenced.store(text);
  // Stored after the text with release order, so a thread that sees the flag also sees the final
  // pointer.
  cache->ReferencedDone.store(1, std::memory_order_release);
  return text;
}
