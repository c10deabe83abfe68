// Schema descriptors compiled into the program and the generic statements derived from them. A
// DbTable describes a table (or, with flag bit 0, only the shape of a custom query's result) and the
// fixed-layout record that carries one of its rows: each DbColumn names its field's offset and size.
// A DbCursor names a query over a table: its parameters are equality conditions on the first values
// given and define the sort order after them. The statement texts are built once per descriptor (and
// per number of given values), published with release ordering and kept until the catalog frees its
// caches; a text with a NULL value is built in the request arena and never cached.
//
// Calls: DbSql, the request arena and the kernel lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "zrlib/db/db/DbSql.h"

enum DbColumnType : int32_t {
  DB_COL_SMALLINT = 0,
  DB_COL_INTEGER = 1,
  DB_COL_BIGINT = 2,
  DB_COL_BOOLEAN = 3,
  DB_COL_REAL = 4,
  DB_COL_DOUBLE = 5,
  DB_COL_VARCHAR = 6,
  DB_COL_BYTEA = 7,
  DB_COL_IMAGE = 8,
  DB_COL_UINT32 = 9,
  DB_COL_TIMESTAMP = 10,
  DB_COL_TSRANGE = 11,
  DB_COL_DATE = 12,
  DB_COL_DATERANGE = 13,
  DB_COL_JSONB = 14,
  DB_COL_UUID = 15,
  DB_COL_TYPE_COUNT = 16,
};

enum DbColumnKind : int32_t {
  DB_KIND_VALUE = 0,
  DB_KIND_DEFAULT = 1,
  DB_KIND_KEY = 2,
  DB_KIND_REFERENCE = 3,
  DB_KIND_TIME_CONDITION = 4,
  DB_KIND_NODE = 5,
};

enum : uint8_t {
  DB_COLUMN_F_GENERATED = 1,  // serial or generated default
  DB_COLUMN_F_SECRET = 2,     // its values never appear on output or in traces
};

struct DbTypeDesc {
  int32_t Code;
  const char* SqlName;
  int32_t GeneratedMode;  // 0 none, 1 serial type name, 2 default expression
  const char* GeneratedText;
  int32_t HasLength;
  int32_t QuoteDefault;
};

struct DbEnumDesc;
struct DbGen;

// Writes trigger lines through DbGenPrintf: called once with declare 1 (DECLARE lines) and once with
// declare 0 (body lines) per trigger function; index is the callback's position in its list.
typedef void (*DbGenCallback)(DbGen* gen, int declare, uint32_t index);

// A stored function "zrf_" + Name of a table, written by its body generator.
struct DbStoredFunc {
  void (*Body)(DbGen* gen, int declare);
  const char* Name;
  const char* Args;     // argument list text
  const char* Returns;  // return type text; null: void
};

struct DbColumn {
  int32_t Type;  // DbColumnType
  const char* Name;
  uint32_t Offset;
  uint32_t Size;
  const void* Default;
  const DbEnumDesc* Enum;
  uint8_t Flags;
  int32_t Kind;  // DbColumnKind
  int32_t Extra;
};

struct DbTable;
struct DbForeignKey {
  uint32_t ColumnCount;
  const DbColumn* const* Columns;
  const DbTable* Referenced;
  const DbColumn* const* ReferencedColumns;
  uint32_t SetNull;
};
struct DbIndex {
  const char* Expression;
  const char* Name;
  uint32_t ColumnCount;
  const DbColumn* const* Columns;
  const uint32_t* Modes;
  uint32_t Unique;
};
struct DbDeleteRule {
  uint32_t ColumnCount;
  const DbColumn* const* Columns;
  const DbTable* Target;
  const DbColumn* TargetTypeColumn;
  uint32_t TypeValue;
  const DbColumn* const* TargetIdColumns;
  uint32_t SetNull;
};

struct DbTableStmtCache;
struct DbCursorStmtCache;

enum : uint32_t { DB_TABLE_F_SHAPE = 1, DB_TABLE_F_SUBSCRIBABLE = 2 };

struct DbTable {
  const char* Name;
  uint32_t Flags;
  uint32_t ChangeHookFlag;
  uint32_t Slot;
  uint32_t RecordSize;
  const DbColumn* Key;
  const DbColumn* TimeCondition;
  const DbColumn* Node;
  const DbTable* Source;
  uint32_t FanoutCount;
  const DbTable* const* Fanout;
  uint32_t ColumnCount;
  const DbColumn* Columns;
  uint32_t ForeignKeyCount;
  const DbForeignKey* ForeignKeys;
  uint32_t IndexCount;
  const DbIndex* Indexes;
  uint32_t DeleteRuleCount;
  const DbDeleteRule* DeleteRules;
  mutable std::atomic<DbTableStmtCache*> Cache;
  // Server-side logic; after the cache so that descriptors without any stay short.
  uint32_t AfterCount = 0;
  const DbGenCallback* After = nullptr;
  uint32_t BeforeCount = 0;
  const DbGenCallback* Before = nullptr;
  uint32_t FuncCount = 0;
  const DbStoredFunc* Funcs = nullptr;
};

struct DbCursorParam {
  const char* Name;  // null: positional, used only by the condition text
  int32_t Kind;
  int32_t Type;
  uint32_t Size;
  uint32_t Sort;  // 0 none, 1 asc, 2 desc, 3 lower asc, 4 lower desc
  uint8_t Flags;  // DB_COLUMN_F_SECRET
};

struct DbCursor {
  const char* Name;
  const DbTable* Table;
  const char* OrderColumn;
  const char* Condition;
  uint32_t HighestPlaceholder;
  uint32_t ParamCount;
  const DbCursorParam* Params;
  mutable std::atomic<DbCursorStmtCache*> Cache;
};

struct DbCatalog {
  int32_t Dialect;  // 0 PostgreSQL
  char SchemaName[64];
  const DbTypeDesc* Types[DB_COL_TYPE_COUNT];
  int32_t NodeId;            // this node's id, written into node restrictions
  const DbTable* const* Tables;  // null-terminated list of every table (referenced-by texts)
  DbCursorStmtCache* CursorCaches;  // lists of the caches made for this catalog
  DbTableStmtCache* TableCaches;
  const DbEnumDesc* const* Enums;  // null-terminated list of the enumerations kept in SQL_ENUMS
  // Null-terminated list of the query descriptors whose parameter descriptors are served by name
  // (GET_PARAMS_DESC_REQ); null: none.
  const DbCursor* const* Cursors;
};

void DbCatalogInit(DbCatalog* catalog, const char* schema, const DbTable* const* tables);
void DbCatalogFreeCaches(DbCatalog* catalog);

// Select kinds.
enum : int { DB_SELECT = 0, DB_SELECT_COUNT = 1, DB_SELECT_FOR_UPDATE = 2 };

// A value of a cursor parameter counts as NULL (references holding -1, null text pointers).
int DbCursorParamIsNull(const DbCursorParam* param, const void* value);
int DbCursorHasNull(const DbCursor* cursor, uint32_t given, const void* const* values);

const char* DbTableSelectByKeyText(DbCatalog* catalog, const DbTable* table, int forUpdate);
const char* DbTableSelectAllText(DbCatalog* catalog, const DbTable* table, int join, int kind);
// null when more values are given than the cursor has parameters.
const char* DbCursorSelectText(DbCatalog* catalog, const DbCursor* cursor, uint32_t given,
                               const void* const* values, int join, int kind);
const char* DbCursorDeleteText(DbCatalog* catalog, const DbCursor* cursor, uint32_t given,
                               const void* const* values);
const char* DbCursorUpdateText(DbCatalog* catalog, const DbCursor* cursor, uint32_t count, int byCondition);
const char* DbCursorInsertText(DbCatalog* catalog, const DbCursor* cursor, uint32_t count, int ignoreConflicts);
const char* DbTableInsertText(DbCatalog* catalog, const DbTable* table);
const char* DbTableInsertDefaultText(DbCatalog* catalog, const DbTable* table);
const char* DbTableDeleteByKeyText(DbCatalog* catalog, const DbTable* table);
const char* DbTableDeleteAllText(DbCatalog* catalog, const DbTable* table);
const char* DbTableReferencedText(DbCatalog* catalog, const DbTable* table);

// The column of a table by name, without regard to case; null when absent.
const DbColumn* DbTableFindColumn(const DbTable* table, const char* name);

// The one-column integer layout of counts (SQL_COUNT_RESULT).
extern const DbTable g_DbCountResult;
