// The column value codec: writes a record's column value as statement parameter text (or marks it
// NULL), parses a result text back into the record field, compares the values of two records and a
// column's described default with the database's. Numbers are written and read independent of the
// locale; floats are written as the shortest text that reads back as the same value. Malformed texts
// never fail: numbers stop at the first non-digit, hexadecimal decoding at the first non-hex
// character, malformed ranges are cleared and times above the largest are clamped.
//
// Calls: DbSql, the request arena, the kernel clock's calendar.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"

// Per-row string pool of the connector: strings go here while they fit, else to the request arena;
// Needed sums every request so the caller learns what a row needs.
struct DbStringPool {
  uint32_t Used;
  uint32_t Cap;
  uint32_t Needed;
  char* Buffer;
};

extern const DbTypeDesc g_DbTypeDescs[DB_COL_TYPE_COUNT];
void DbTypeTableInit(const DbTypeDesc* types[DB_COL_TYPE_COUNT]);

// Appends the value (in its record form) to the builder's current segment; 1 when it is NULL (the
// segment is then marked NULL), else 0. Codes above 15 write nothing.
int DbSqlAppendValue(DbSql* sql, int32_t type, int32_t kind, uint32_t size, const void* value);
void DbColumnParse(const char* text, const DbColumn* column, void* record, DbStringPool* pool);
int DbColumnValuesEqual(const DbColumn* column, const void* a, const void* b);
int DbColumnDefaultMatches(const DbCatalog* catalog, const DbColumn* column, const char* dbDefault);
int DbTimeEqual(uint64_t a, const uint64_t* b, int dateOnly);
int DbRangeEqual(const DBITF_S_TIME_STAMP_RANGE* a, const DBITF_S_TIME_STAMP_RANGE* b, int dateOnly);
int32_t DbParseInt32(const char* text);
int64_t DbParseInt64(const char* text);
// Decodes "\x..." into buffer (or a new pool/arena buffer when null); returns it, length in *length.
uint8_t* DbParseHexBytes(const char* text, uint8_t* buffer, uint32_t size, uint32_t* length, DbStringPool* pool);
uint64_t DbParseTimestamp(const char* text, int dateOnly);
void DbParseRange(DBITF_S_TIME_STAMP_RANGE* range, const char* text, int dateOnly);
