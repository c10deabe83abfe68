// DbSql: the text builder of every SQL statement and parameter list of the database layer. A growable
// text buffer that also records NUL-separated segments, the parameters of a statement (offset -1
// marks a NULL parameter). It knows the catalog of its DbItf so it can write schema-qualified names.
// Buffers without an owned flag are fixed initial buffers of the creator (stack or behind the
// header) and are never freed; growing copies their content into the request arena (flag 1) or the
// heap. DbStrArena is a small block arena for short strings.
//
// No operation reports failure.
//
// Usage:
//   DbSqlStack params;  DbSqlStackInit(&params, catalog);
//   DbSqlNewSegment(&params.Sql); DbSqlAppendInt(&params.Sql, 42);
//   const char* const* values = DbSqlSegmentArray(&params.Sql);
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/db/db/DbTypes.h"

struct DbCatalog;
struct DbTable;

enum : uint32_t {
  DB_SQL_F_ARENA = 1,        // grow into the request arena
  DB_SQL_F_HEAP_SELF = 2,    // the builder is a heap block to free
  DB_SQL_F_HEAP_TEXT = 4,    // the text buffer is heap-owned
  DB_SQL_F_HEAP_OFFSETS = 8,
  DB_SQL_F_HEAP_VALUES = 16,
};
constexpr uint32_t DB_SQL_NULL_SEGMENT = 0xFFFFFFFFu;

struct DbSql {
  DbCatalog* Catalog;
  uint32_t Len;
  uint32_t Cap;
  uint32_t SegCount;
  uint32_t OffCap;
  uint32_t ValCap;
  uint32_t Flags;
  char* Text;
  uint32_t* Offsets;
  const char** Values;
  uint32_t Indent;
  // Segments whose values must not be shown (secret columns): bit i for segment i; bit 63 stands
  // for every segment from 63 on.
  uint64_t SecretMask;
};

// The stack form for statement parameters: 500 bytes of text, 50 offsets (room for one more) and 50
// value pointers, growing into the request arena.
struct DbSqlStack {
  DbSql Sql;
  char Text[500];
  uint32_t Offsets[51];
  const char* Values[50];
};
void DbSqlStackInit(DbSqlStack* stack, DbCatalog* catalog);

DbSql* DbSqlCreate(DbCatalog* catalog, int arena, uint32_t capacity);
void DbSqlReset(DbSql* sql);
void DbSqlFree(DbSql* sql);
void DbSqlGrow(DbSql* sql, uint32_t n);
void DbSqlPutChar(DbSql* sql, char c);
// A null text marks the current segment NULL and returns the offset array (null when no segment).
void* DbSqlAppend(DbSql* sql, const char* text);
void* DbSqlAppendN(DbSql* sql, const char* text, size_t n);
char* DbSqlTerminate(DbSql* sql);
void DbSqlIndentDown(DbSql* sql);
void DbSqlAppendSchema(DbSql* sql);
char* DbSqlNewSegment(DbSql* sql);
void DbSqlMarkNull(DbSql* sql);
void DbSqlMarkSecret(DbSql* sql);  // the current segment holds a secret value
int DbSqlSegmentIsSecret(const DbSql* sql, uint32_t segment);
const char* const* DbSqlSegmentArray(DbSql* sql);
void DbSqlAppendInt(DbSql* sql, int32_t value);
void DbSqlAppendInt64(DbSql* sql, int64_t value);
void DbSqlAppendHex(DbSql* sql, const void* bytes, size_t count);
void DbSqlAppendTimestamp(DbSql* sql, uint64_t ticks, int dateOnly);
void DbSqlAppendRange(DbSql* sql, const DBITF_S_TIME_STAMP_RANGE* range, int dateOnly);
// Shortest text that reads back as the same value, independent of the locale.
void DbSqlAppendDouble(DbSql* sql, double value);
void DbSqlAppendFloat(DbSql* sql, float value);
void DbSqlAppendTableStar(DbSql* sql, const DbTable* table, int count);
void DbSqlAppendSchedulerJoin(DbSql* sql, const DbTable* table);
void DbSqlAppendActiveFilter(DbSql* sql);

// Block arena for short strings: one 500-byte block and a table of 50 entries at first.
struct DbStrArena {
  int32_t Used;
  int32_t BlockSize;
  int32_t BlockCount;
  int32_t TableCap;
  char** Blocks;
};
void DbStrArenaInit(DbStrArena* arena);
void* DbStrArenaAlloc(DbStrArena* arena, int32_t n);
void DbStrArenaReset(DbStrArena* arena);
void DbStrArenaFree(DbStrArena* arena);
