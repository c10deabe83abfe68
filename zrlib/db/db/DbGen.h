// Schema generation from the descriptors: the trigger and stored-function generator and the DDL
// builder. Neither talks to the database; the connector's schema synchronisation (DbPgSchema.cpp)
// feeds them what exists and runs what they collect.
//
// Generator: a table's BEFORE/AFTER callbacks write lines in a small macro language through
// DbGenPrintf ("#if(...)", "#changed(A,B)", "#set_event_columns(8,Name)", "##" for a "#"); the
// generator expands them into PL/pgSQL, wraps them in the trigger frame (the AFTER frame publishes
// every change as JSON on the channel "subscribe"), adds the table's stored functions "zrf_..." and
// names both triggers "zrtb_"/"zrta_" + the MD5 of all of the table's generated texts.
//
// DDL builder: a missing table gets one create statement; an existing one is compared item by item
// (DbGenAlterColumn, DbGenCheckIndex, DbGenCheckForeignKey, DbGenAddMissing) and gets one alter
// statement with all clauses, plus index and sequence statements; DbGenNextStatement hands them out
// in the order index drops, alter, index creations, sequence changes. In mode 0 (verify) any
// difference returns 0 and nothing is collected.
//
// Every generated function is SECURITY DEFINER with its search path pinned to the schema; names read
// from the database are written as quoted identifiers when they are not plain lower-case names.
//
// Calls: DbSql (builders in the request arena), the value codec, KerMd5.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbSchema.h"

struct DbItf;

constexpr int kDbGenBuilders = 5;
constexpr uint32_t kDbGenLineSize = 10000;
constexpr uint32_t kDbGenMaxColumns = 500;
constexpr uint32_t kDbGenMaxIndexes = 100;
constexpr uint32_t kDbGenMaxForeignKeys = 100;

// The eight result texts of a table (segment indexes of the script builder, -1 none).
enum : int {
  DB_GEN_BEFORE_FUNC_NAME = 0,
  DB_GEN_BEFORE_FUNC_TEXT,
  DB_GEN_BEFORE_TRIGGER_NAME,
  DB_GEN_BEFORE_TRIGGER_TEXT,
  DB_GEN_AFTER_FUNC_NAME,
  DB_GEN_AFTER_FUNC_TEXT,
  DB_GEN_AFTER_TRIGGER_NAME,
  DB_GEN_AFTER_TRIGGER_TEXT,
  DB_GEN_RESULTS,
};

struct DbGen {
  DbItf* Owner;
  DbCatalog* Catalog;
  const DbTable* Table;
  uint32_t IterBuilder;
  uint32_t IterSegment;
  int32_t Mode;  // 0 verify, 1 add, 2 and 3 full
  uint32_t ClauseWritten[kDbGenBuilders];
  DbSql* Work[kDbGenBuilders];
  DbSql* Script;
  DbSql* FuncNames;  // one segment "zrf_" + name per stored function of the run
  uint32_t FuncFirst;  // first stored-function segment of the current table in Script
  uint32_t FuncCount;
  uint8_t ColumnSeen[kDbGenMaxColumns];
  uint8_t IndexSeen[kDbGenMaxIndexes];
  uint8_t ForeignSeen[kDbGenMaxForeignKeys];
  int32_t Results[DB_GEN_RESULTS];
  // Macro state of the line being written.
  int32_t Depth;
  uint32_t LeadLen;  // leading blanks and tabs of the line (its break string is "\n" + them)
  char Line[kDbGenLineSize];
};

// Clears the generator, binds it to the catalog of the DbItf (or the given catalog) and creates its
// builders in the request arena.
void DbGenInit(DbItf* itf, DbGen* gen, int32_t mode);
void DbGenInitCatalog(DbCatalog* catalog, DbGen* gen, int32_t mode);
// A generator in the request arena.
DbGen* DbGenCreate(DbCatalog* catalog, int32_t mode);
// Clears the work builders, their flags, the script, results, seen flags and the iteration state,
// and makes the table current (before each table).
void DbGenTableReset(DbGen* gen, const DbTable* table);

// ---- generator ----
void DbGenPrintf(DbGen* gen, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The monitoring count fragment of a trigger body (body pass only): when the table
// DB_ITF_MONITORING exists, an insert or delete runs zrf_db_itf_monitoring_update_count(TG_OP,
// TG_TABLE_NAME), so a monitoring tool keeps a row count per table.
void DbItfMonitoringCountTrigGen(DbGen* gen, int declare);
void DbGenTableTriggers(DbGen* gen, const DbTable* table);
// A result text of the current table, or null.
const char* DbGenResult(DbGen* gen, int which);
// Segment i of a builder.
const char* DbGenSegment(const DbSql* sql, uint32_t i);

// ---- DDL builder ----
void DbGenCreateTable(DbGen* gen, const DbTable* table);
// Writes the head "alter table S T " into builder 1 (not in mode 0).
void DbGenAlterHead(DbGen* gen);
int DbGenAlterColumn(DbGen* gen, const char* name, const char* dbType, const char* dbDefault, int dbNullable);
int DbGenCheckIndex(DbGen* gen, int dbUnique, const char* name, const char* dbColumns);
// action: 2 cascade, 4 set null (other codes match neither).
int DbGenCheckForeignKey(DbGen* gen, const char* name, uint32_t count, const char* const* columns,
                         const char* refTable, const char* const* refColumns, int32_t action);
int DbGenAddMissing(DbGen* gen);
const char* DbGenNextStatement(DbGen* gen);

int DbGenColumnNullable(DbGen* gen, const DbColumn* column);
// Writes the default clause into builder 1 (set form " set default "); 0 when there is none.
int DbGenColumnDefault(DbGen* gen, const DbColumn* column, int setForm);
void DbGenCreateIndex(DbGen* gen, const DbIndex* index);
void DbGenForeignKey(DbGen* gen, DbSql* out, const DbForeignKey* key);
void DbIndexTermText(DbSql* out, const DbColumn* column, uint32_t mode);
// The next term of an index column list from the database ("name", "name desc", "lower(name)"):
// blanks and commas before it skipped, doubled blanks collapsed, " asc" added without a direction.
// Returns the position after the term, or null at the end.
const char* DbIndexDefNextTerm(const char* list, DbSql* out);
// Appends an identifier read from the database: as it stands when it is a plain lower-case name,
// else double-quoted with inner quotes doubled.
void DbSqlAppendIdent(DbSql* sql, const char* name);

// ---- a schema pass through the connector of slot 0 (on a DB worker) ----
// SchemaInit with the mode, TableSync (or ForeignTable for tables of another slot) for every table
// of the catalog's list, SchemaFinish. 1 when everything is in line or repaired; in mode 0 the
// first difference ends the pass with 0.
int DbSchemaPass(DbItf* itf, int mode, int* extra);
