// The PostgreSQL connector's schema synchronisation: reads what exists from information_schema and
// the catalogs, compares it through the DDL builder, runs the repairs and keeps the generated
// triggers and stored functions current by their MD5 names.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfInternal.h"
#include "zrlib/db/db/DbPgInternal.h"
#include "zrlib/core/install/KerMd5.h"

namespace {

constexpr int kSelect = DB_POSTGRESQL_CONNECTOR_E_TT_SELECT;
constexpr int kModify = DB_POSTGRESQL_CONNECTOR_E_TT_MODIFY;

// Owns one PGresult and clears it on scope exit; copying is deleted because two owners would clear
// the same result twice. A null result is tolerated: libpq reports it as a fatal error, so Rows()
// is false.
struct Result {
  PGresult* R;
  explicit Result(PGresult* r) : R(r) {}
  ~Result() { PQclear(R); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  bool Rows() const { return PQresultStatus(R) == PGRES_TUPLES_OK; }
  // A failed query counts as zero rows, so loops over it do nothing. Callers that must tell
  // failure from an empty answer ask Rows() first.
  int Count() const { return Rows() ? PQntuples(R) : 0; }
  // SQL NULL comes back as nullptr, which differs from an empty string. The pointer belongs to the
  // result and dies with it.
  const char* At(int row, int col) const { return PQgetisnull(R, row, col) ? nullptr : PQgetvalue(R, row, col); }
};

// Puts each value in a segment of its own, in list order, so the first value answers $1 and the
// second $2.
DbSql* Params(DbPgCtx* ctx, std::initializer_list<const char*> values) {
  DbSql* p = DbSqlCreate(&ctx->Catalog, 1, 256);
  for (const char* v : values) {
    DbSqlNewSegment(p);
    DbSqlAppend(p, v);
  }
  return p;
}

PGresult* Query(DbPgCtx* ctx, const char* text, std::initializer_list<const char*> values) {
  return DbPgExec(ctx, kSelect, text, Params(ctx, values));
}

// Declared ahead because Run needs it, while its body needs the complete DbPgSchemaCache defined
// further down.
void MarkStale(DbPgCtx* ctx);

// Runs a DDL statement; a failure is logged by DbPgExec and otherwise ignored. What was read of the
// catalogs in bulk no longer counts once a statement has changed the schema.
void Run(DbPgCtx* ctx, const std::string& text) {
  // Marked before the statement runs and whatever its outcome, so no later read can rest on rows
  // from before the change.
  MarkStale(ctx);
  PQclear(DbPgExec(ctx, kModify, text.c_str(), nullptr));
}

// Null becomes an empty string. The cast matters because tolower is undefined for negative char
// values.
std::string Lower(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Schema(DbPgCtx* ctx) {
  return ctx->Catalog.SchemaName;
}

std::string Ident(DbPgCtx* ctx, const char* name) {
  DbSql* s = DbSqlCreate(&ctx->Catalog, 1, 64);
  DbSqlAppendIdent(s, name);
  return DbSqlTerminate(s);
}

// The proname side is lowered by the query, so $1 has to arrive in lower case. The regnamespace
// cast raises an error for an unknown schema, so the schema must exist before this is asked.
const char kProcByName[] =
    "select proname as str from pg_proc where lower(proname)=$1 and pronamespace=$2::regnamespace::oid";
// Gives one row per overload. DROP FUNCTION needs the argument types to pick an overload, hence
// the identity arguments next to the quoted name.
const char kFuncsByName[] =
    "select quote_ident(p.proname) as func, pg_catalog.pg_get_function_identity_arguments(p.oid) as args "
    " from   pg_catalog.pg_proc p join   pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    " where  p.proname=$1 and n.nspname=$2";
// The backslash keeps the underscore from acting as a LIKE wildcard. The quoted name goes into the
// DROP, while the raw name in the third column is the one compared with the generated names.
const char kStaleFuncs[] =
    "select quote_ident(p.proname) as func, pg_catalog.pg_get_function_identity_arguments(p.oid) as args, "
    "p.proname from   pg_catalog.pg_proc p join   pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    " where  n.nspname not like 'pg%' and n.nspname=$1 and p.proname like 'zrf\\_%'";
// OpTableSync reads these columns by position, so this list and the first five columns of
// kBulkColumns must stay in the same order.
const char kColumns[] =
    "select column_name,data_type,character_maximum_length,column_default,is_nullable from "
    "information_schema.columns where lower(table_schema)=$1 and lower(table_name)=$2";
// Unnesting conkey and confkey side by side yields one row per column pair. The order by name and
// position is required: OpTableSync takes a change of name as the start of the next key and
// collects the columns in row order.
const char kForeignKeys[] =
    "select cols.pos as pos,cols.conname as name,c1.column_name as col,c2.column_name as ref_col,"
    "tab.relname as ref_table,\tcols.confdeltype as confdeltype,cols.confupdtype as confupdtype from "
    "\t(select generate_subscripts(conkey, 1) as pos,unnest(conkey) as col1,unnest(confkey) as col2,* from "
    "pg_constraint where contype='f' and conrelid=$1::regclass) as cols\tjoin pg_class tab on "
    "(cols.confrelid=tab.oid) \tjoin information_schema.columns c1 on (c1.table_schema=$2 and "
    "c1.table_name=$3 and c1.ordinal_position=cols.col1) \tjoin information_schema.columns c2 on "
    "(c2.table_schema=$2 and c2.table_name=tab.relname and c2.ordinal_position=cols.col2)  order by name,pos";
const char kIndexes[] =
    "select s.indexname,s.indexdef from pg_index i join pg_class c on (i.indexrelid=c.oid) join pg_indexes s "
    "on (s.schemaname=$1 and s.indexname=c.relname) where indrelid=$2::regclass and indisprimary<>'t'";
const char kTriggers[] =
    "select tgname as str, quote_ident(tgname) from pg_trigger where (lower(tgname) like 'zrtb\\_%' or "
    "lower(tgname) like 'zrta\\_%') and tgrelid=$1::regclass";

// The same rows for every table of the schema at once, the lower-case table name last; used while
// the pass has not changed anything (an unchanged database costs four catalog queries in all).
const char kBulkColumns[] =
    "select column_name,data_type,character_maximum_length,column_default,is_nullable,lower(table_name) from "
    "information_schema.columns where lower(table_schema)=$1 order by table_name,ordinal_position";
// The first seven columns match kForeignKeys. Sorting by owning table, key name and position keeps
// a key's rows together after they are split by table.
const char kBulkForeignKeys[] =
    "select cols.pos as pos,cols.conname as name,c1.attname as col,c2.attname as ref_col,tab.relname as ref_table,"
    "cols.confdeltype as confdeltype,cols.confupdtype as confupdtype,lower(own.relname) from "
    "(select generate_subscripts(conkey, 1) as pos,unnest(conkey) as col1,unnest(confkey) as col2,* from "
    "pg_constraint where contype='f' and connamespace=$1::regnamespace) as cols join pg_class tab on "
    "(cols.confrelid=tab.oid) join pg_class own on (cols.conrelid=own.oid) join pg_attribute c1 on "
    "(c1.attrelid=cols.conrelid and c1.attnum=cols.col1) join pg_attribute c2 on (c2.attrelid=cols.confrelid and "
    "c2.attnum=cols.col2) order by own.relname,name,pos";
const char kBulkIndexes[] =
    "select ic.relname,pg_get_indexdef(i.indexrelid),lower(c.relname) from pg_index i join pg_class ic on "
    "(i.indexrelid=ic.oid) join pg_class c on (i.indrelid=c.oid) where c.relnamespace=$1::regnamespace and "
    "not i.indisprimary";
const char kBulkTriggers[] =
    "select t.tgname as str, quote_ident(t.tgname), lower(c.relname) from pg_trigger t join pg_class c on "
    "(c.oid=t.tgrelid) where c.relnamespace=$1::regnamespace and (lower(t.tgname) like 'zrtb\\_%' or "
    "lower(t.tgname) like 'zrta\\_%')";

// Rows of one table: all rows of a per-table query, or the table's rows of a bulk query.
class Rows {
 public:
  // Sharing the result keeps its values alive for as long as this object exists, independent of
  // the cache that supplied it.
  Rows(std::shared_ptr<Result> result, std::vector<int> rows) : result_(std::move(result)), rows_(std::move(rows)) {}
  explicit Rows(PGresult* r) : result_(std::make_shared<Result>(r)) {
    for (int i = 0; i < result_->Count(); ++i) rows_.push_back(i);
  }
  int Count() const { return int(rows_.size()); }
  // Translates the table's own row number into the row of the underlying result. With rows_ {4,
  // 7}, At(1, 0) reads result row 7.
  const char* At(int row, int col) const { return result_->At(rows_[size_t(row)], col); }

 private:
  std::shared_ptr<Result> result_;
  std::vector<int> rows_;
};

// These values index Kinds and also the texts and nameColumns arrays in Cache, so a new kind has
// to be added at the same position in all of them.
enum : int { kCacheColumns = 0, kCacheForeignKeys, kCacheIndexes, kCacheTriggers, kCacheKinds };

struct Bulk {
  std::shared_ptr<Result> R;
  int NameColumn = 0;
  // Maps a lower-case table name to its row numbers in R, kept in the order the query returned
  // them.
  std::unordered_map<std::string, std::vector<int>> ByTable;
};

}  // namespace

// Stands outside the unnamed namespace because DbPgCtx holds a pointer to this type.
struct DbPgSchemaCache {
  // Once set it stays set for the life of the object. The stale object is kept as a marker, so
  // that Cache does not repeat the bulk reads in the same pass.
  bool Stale = false;
  Bulk Kinds[kCacheKinds];
};

namespace {

// Without a cache there is nothing to mark: bulk reads made later already see the changed schema.
void MarkStale(DbPgCtx* ctx) {
  if (ctx->SchemaCache) ctx->SchemaCache->Stale = true;
}

void CacheFree(DbPgCtx* ctx) {
  delete ctx->SchemaCache;
  ctx->SchemaCache = nullptr;
}

// The bulk reads, made on first use in a pass; null once the pass has run DDL.
DbPgSchemaCache* Cache(DbPgCtx* ctx) {
  if (ctx->SchemaCache) return ctx->SchemaCache->Stale ? nullptr : ctx->SchemaCache;
  auto* cache = new DbPgSchemaCache();
  std::string schema = ctx->Catalog.SchemaName;
  const char* texts[kCacheKinds] = {kBulkColumns, kBulkForeignKeys, kBulkIndexes, kBulkTriggers};
  // Position of the lower-case table name in each bulk query, counted from 0; it follows the
  // columns shared with the per-table query.
  const int nameColumns[kCacheKinds] = {5, 7, 2, 2};
  for (int k = 0; k < kCacheKinds; ++k) {
    Bulk& b = cache->Kinds[k];
    b.R = std::make_shared<Result>(DbPgExec(ctx, kSelect, texts[k], Params(ctx, {schema.c_str()})));
    b.NameColumn = nameColumns[k];
    if (!b.R->Rows()) {
      cache->Stale = true;  // a failed read: every table reads its own rows
      break;
    }
    // Rows without a table name are filed under the empty string instead of being passed on as a
    // null key.
    for (int i = 0; i < b.R->Count(); ++i) b.ByTable[b.R->At(i, b.NameColumn) ? b.R->At(i, b.NameColumn) : ""].push_back(i);
  }
  // Stored even after a failed read. Otherwise each following table would try the bulk queries
  // again before falling back to its own.
  ctx->SchemaCache = cache;
  return cache->Stale ? nullptr : cache;
}

// The rows of one kind for a table: from the bulk read while it is valid, else by its own query.
Rows TableRows(DbPgCtx* ctx, int kind, const std::string& lowerTable, const char* text,
               std::initializer_list<const char*> values) {
  // The text and values are used only in the fallback. With a valid cache, a table missing from
  // the map simply has no rows of this kind, and no query is sent for it.
  if (DbPgSchemaCache* cache = Cache(ctx)) {
    Bulk& b = cache->Kinds[kind];
    auto it = b.ByTable.find(lowerTable);
    return Rows(b.R, it == b.ByTable.end() ? std::vector<int>() : it->second);
  }
  return Rows(Query(ctx, text, values));
}

// Maps the action letters of pg_constraint to the numbers handed to DbGenCheckForeignKey; an
// unknown letter gives 0.
int ActionCode(char c) {
  switch (c) {
    case 'a': return 1;
    case 'c': return 2;
    case 'r': return 3;
    case 'n': return 4;
    case 'd': return 5;
    default: return 0;
  }
}

// Reads an index definition: the unique flag and the column list between the first "(" and its
// match, without double quotes and "::text" casts (a cast operand's own parentheses go too).
bool ParseIndexDef(const std::string& def, bool* unique, std::string* columns) {
  std::string d = Lower(def.c_str());
  size_t p = 0;
  // Skips blanks and consumes the word if it comes next. On a mismatch only the blanks are passed,
  // which lets the optional "unique" be tried before "index".
  auto word = [&](const char* w) {
    while (p < d.size() && d[p] == ' ') ++p;
    size_t n = strlen(w);
    if (d.compare(p, n, w) != 0) return false;
    p += n;
    return true;
  };
  if (!word("create")) return false;
  *unique = word("unique");
  if (!word("index")) return false;
  size_t open = d.find('(', p);
  if (open == std::string::npos) return false;
  // Counting nesting finds the parenthesis that closes the column list, not the one that ends a
  // function call inside it.
  int nesting = 0;
  size_t close = std::string::npos;
  for (size_t i = open; i < d.size(); ++i) {
    if (d[i] == '(') ++nesting;
    if (d[i] == ')' && --nesting == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) return false;
  std::string list;
  for (size_t i = open + 1; i < close; ++i)
    if (d[i] != '"') list += d[i];
  for (size_t at; (at = list.find("::text")) != std::string::npos;) {
    list.erase(at, 6);
    // A cast operand in parentheses leaves a redundant pair once the cast is gone: "lower((name))"
    // must become "lower(name)" to compare equal. The backward scan finds the partner of the
    // closing parenthesis.
    if (at > 0 && list[at - 1] == ')') {
      int depth = 0;
      for (size_t i = at; i-- > 0;) {
        if (list[i] == ')') ++depth;
        if (list[i] == '(' && --depth == 0) {
          // The closing parenthesis goes first; erasing the opening one first would shift the
          // closing one's position.
          list.erase(at - 1, 1);
          list.erase(i, 1);
          break;
        }
      }
    }
  }
  *columns = list;
  return true;
}

// Keeps the table's triggers and stored functions current; compareOnly (mode 0) returns 0 on any
// difference.
int TriggerSync(DbPgCtx* ctx, const DbTable* t) {
  DbGen* gen = ctx->Gen;
  int mode = ctx->SyncMode;
  // The wanted names and texts are generated before the catalog is read. Existing triggers are
  // judged by exact name alone; their bodies are not fetched.
  DbGenTableReset(gen, t);
  DbGenTableTriggers(gen, t);
  std::string schema = Schema(ctx);
  std::string qualified = schema + "." + Lower(t->Name);
  std::string wantBefore = DbGenResult(gen, DB_GEN_BEFORE_TRIGGER_NAME) ? DbGenResult(gen, DB_GEN_BEFORE_TRIGGER_NAME) : "";
  std::string wantAfter = DbGenResult(gen, DB_GEN_AFTER_TRIGGER_NAME) ? DbGenResult(gen, DB_GEN_AFTER_TRIGGER_NAME) : "";
  bool haveBefore = false, haveAfter = false, dropped = false;
  std::vector<std::string> current;  // wanted triggers found, quoted
  {
    Rows r = TableRows(ctx, kCacheTriggers, Lower(t->Name), kTriggers, {qualified.c_str()});
    for (int i = 0; i < r.Count(); ++i) {
      const char* name = r.At(i, 0);
      if (!name) continue;
      if (!wantBefore.empty() && wantBefore == name) {
        haveBefore = true;
        current.emplace_back(r.At(i, 1));
      } else if (!wantAfter.empty() && wantAfter == name) {
        haveAfter = true;
        current.emplace_back(r.At(i, 1));
      } else {
        // In compare mode the first unwanted trigger decides the result, before any statement is
        // run.
        if (mode == 0) return 0;
        // Only names with the two generated prefixes reach this loop, so triggers named otherwise
        // are left alone. The quoted form from column 1 is used because the name goes into SQL
        // text.
        Run(ctx, std::string("DROP TRIGGER ") + r.At(i, 1) + " on " + schema + "." + t->Name);
        dropped = true;
      }
    }
  }
  // An empty wanted name means the table needs no trigger of that kind, so its absence is not a
  // difference.
  bool missing = (!wantBefore.empty() && !haveBefore) || (!wantAfter.empty() && !haveAfter);
  // A stored function that is gone is made again even when the triggers are in place (or the table
  // has none).
  for (uint32_t i = 0; !missing && i < gen->FuncCount; ++i) {
    // Script holds the functions as pairs from FuncFirst on: the name at an even offset, its text
    // right after it.
    std::string name = Lower(DbGenSegment(gen->Script, gen->FuncFirst + 2 * i));
    Result r(Query(ctx, kFuncsByName, {name.c_str(), schema.c_str()}));
    // A failed query is not taken as a missing function; it takes a successful read with no rows.
    missing = r.Rows() && r.Count() == 0;
  }
  // Having dropped an outdated trigger is enough to go on to the rebuild, even when the wanted
  // ones were all found.
  if (!missing && !dropped) return 1;
  if (mode == 0) return 0;
  // Both triggers are made again; a current one goes first so that its function can be dropped.
  for (const std::string& name : current) Run(ctx, "DROP TRIGGER " + name + " on " + schema + "." + t->Name);
  const int parts[2][3] = {{DB_GEN_BEFORE_FUNC_NAME, DB_GEN_BEFORE_FUNC_TEXT, DB_GEN_BEFORE_TRIGGER_TEXT},
                           {DB_GEN_AFTER_FUNC_NAME, DB_GEN_AFTER_FUNC_TEXT, DB_GEN_AFTER_TRIGGER_TEXT}};
  for (const auto& part : parts) {
    std::string function = DbGenResult(gen, part[0]);
    {
      Result r(Query(ctx, kProcByName, {function.c_str(), schema.c_str()}));
      if (r.Count() > 0) Run(ctx, "DROP FUNCTION IF EXISTS " + schema + "." + function + "()");
    }
    const char* text = DbGenResult(gen, part[1]);
    const char* trigger = DbGenResult(gen, part[2]);
    // The function must exist before the trigger that calls it can be created, so the order of
    // these two statements is fixed.
    if (text && trigger) {
      Run(ctx, text);
      Run(ctx, trigger);
    }
  }
  for (uint32_t i = 0; i < gen->FuncCount; ++i) {
    std::string name = Lower(DbGenSegment(gen->Script, gen->FuncFirst + 2 * i));
    std::string text = DbGenSegment(gen->Script, gen->FuncFirst + 2 * i + 1);
    {
      Result r(Query(ctx, kFuncsByName, {name.c_str(), schema.c_str()}));
      // Every overload of the name is dropped first. PostgreSQL tells functions apart by argument
      // types, so creating one with a changed argument list would leave the old one beside it.
      for (int row = 0; row < r.Count(); ++row)
        Run(ctx, "DROP FUNCTION IF EXISTS " + schema + "." + r.At(row, 0) + "(" + (r.At(row, 1) ? r.At(row, 1) : "") +
                     ")");
    }
    Run(ctx, text);
  }
  return 1;
}

// Prepares the pass. Mode 0 compares and returns 0 on a difference, mode 1 returns before anything
// is read or created here, and other modes create a missing schema and uuid function. The
// generator is set up before the early return because OpTableSync refuses to work without it.
int OpSchemaInit(void* context, int mode, int* extra) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  // Rows cached by an earlier pass must not be taken for the present state of the database.
  CacheFree(ctx);
  ctx->Gen = DbGenCreate(&ctx->Catalog, mode);
  ctx->Gen->Owner = ctx->Itf;
  ctx->SyncMode = mode;
  ctx->SyncExtra = extra ? *extra : 0;
  if (mode == 1) return 1;
  std::string schema = Schema(ctx);
  {
    Result r(Query(ctx, "SELECT schema_name FROM information_schema.schemata WHERE schema_name=$1", {schema.c_str()}));
    if (!r.Rows()) return 0;
    if (r.Count() == 0) {
      if (mode == 0) return 0;
      // Sent directly rather than through Run because its status matters: without the schema
      // nothing after it can work. No stale mark is needed, as the cache was just freed and is not
      // yet filled.
      Result c(DbPgExec(ctx, kModify, ("CREATE SCHEMA IF NOT EXISTS " + Ident(ctx, schema.c_str())).c_str(), nullptr));
      if (PQresultStatus(c.R) != PGRES_COMMAND_OK) return 0;
    }
  }
  {
    // Asked after the schema is known to exist, since kProcByName casts the schema name to
    // regnamespace.
    Result r(Query(ctx, kProcByName, {"uuid_generate_zrlib", schema.c_str()}));
    if (!r.Rows()) return 0;
    if (r.Count() == 0) {
      if (mode == 0) return 0;
      // The 32 hex digits of an MD5 are a valid uuid literal. clock_timestamp moves on within a
      // transaction, unlike now().
      Run(ctx, "CREATE OR REPLACE FUNCTION " + schema +
                   ".uuid_generate_zrlib() RETURNS uuid AS $$\n\tBEGIN\n\t\tRETURN md5(random()::text || "
                   "clock_timestamp()::text)::uuid;\n\tEND;$$ LANGUAGE plpgsql SET search_path = " +
                   schema + ", pg_temp;");
    }
  }
  if (mode == 0) return DbEnumsCheck(ctx->Itf);
  return 1;
}

// Compares or repairs one table. Existing keys, columns and indexes are reported to the generator,
// which collects the DDL; the statements are then run and the triggers brought up to date. A 0
// from a generator check ends the work on this table.
int OpTableSync(void* context, const DbTable* t) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  if (!ctx->Gen) return 0;
  DbGen* gen = ctx->Gen;
  int mode = ctx->SyncMode;
  std::string schema = Schema(ctx);
  std::string lower = Lower(t->Name);
  std::string qualified = schema + "." + lower;
  Rows cols = TableRows(ctx, kCacheColumns, lower, kColumns, {schema.c_str(), lower.c_str()});
  // No columns is how a table that does not exist shows up here.
  if (cols.Count() == 0) {
    if (mode == 0) return 0;
    DbGenCreateTable(gen, t);
  } else {
    DbGenTableReset(gen, t);
    DbGenAlterHead(gen);
    // Mode 1 looks at columns but not at foreign keys or indexes.
    if (mode != 1) {
      Rows fk = TableRows(ctx, kCacheForeignKeys, lower, kForeignKeys, {qualified.c_str(), schema.c_str(), lower.c_str()});
      std::string name;
      std::string refTable;
      std::vector<std::string> own, ref;
      int32_t action = 0;
      // Hands the collected key to the generator. Before the first row the name is still empty,
      // which counts as success. The pointer arrays borrow from own and ref, so those are cleared
      // only after the call.
      auto flush = [&]() {
        if (name.empty()) return 1;
        std::vector<const char*> a, b;
        for (auto& s : own) a.push_back(s.c_str());
        for (auto& s : ref) b.push_back(s.c_str());
        return DbGenCheckForeignKey(gen, name.c_str(), uint32_t(a.size()), a.data(), refTable.c_str(), b.data(), action);
      };
      // Rows fk_a/1, fk_a/2, fk_b/1 lead to two checks: fk_a with two columns when the third row
      // arrives, and fk_b by the flush after the loop.
      for (int i = 0; i < fk.Count(); ++i) {
        const char* rowName = fk.At(i, 1) ? fk.At(i, 1) : "";
        if (name != rowName) {
          if (!flush()) return 0;
          name = rowName;
          own.clear();
          ref.clear();
        }
        own.push_back(fk.At(i, 2) ? fk.At(i, 2) : "");
        ref.push_back(fk.At(i, 3) ? fk.At(i, 3) : "");
        refTable = fk.At(i, 4) ? fk.At(i, 4) : "";
        const char* del = fk.At(i, 5);
        const char* upd = fk.At(i, 6);
        if (del && upd && del[0] == upd[0]) action = ActionCode(del[0]);
      }
      if (!flush()) return 0;
    }
    for (int i = 0; i < cols.Count(); ++i) {
      const char* column = cols.At(i, 0);
      std::string type = cols.At(i, 1) ? cols.At(i, 1) : "";
      const char* length = cols.At(i, 2);
      const char* def = cols.At(i, 3);
      const char* nullable = cols.At(i, 4);
      std::string defaultText;
      bool hasDefault = def && *def;
      // The default's form decides how it is compared: a sequence call, a quoted literal, or an
      // expression taken as it stands.
      if (hasDefault && strncasecmp(def, "nextval(", 8) == 0) {
        // A sequence default marks a serial column: compared as the serial type without default.
        std::string serial;
        for (const DbTypeDesc* d : ctx->Catalog.Types)
          if (d && d->GeneratedMode == 1 && strcasecmp(d->SqlName, type.c_str()) == 0) {
            serial = d->GeneratedText;
            break;
          }
        type = serial;
        hasDefault = false;
      } else if (hasDefault && def[0] == '\'') {
        // Unquotes the literal and drops the cast behind it: 'it''s'::character varying gives
        // it's. A doubled quote yields one quote; a single one ends the text.
        for (const char* p = def + 1; *p; ++p) {
          if (*p == '\'') {
            if (p[1] != '\'') break;
            ++p;
          }
          defaultText += *p;
        }
      } else if (hasDefault) {
        defaultText = def;
      }
      // information_schema keeps the length apart from the type name, so "character varying" with
      // 40 becomes "character varying(40)".
      if (length && atoi(length) > 0) type += "(" + std::to_string(atoi(length)) + ")";
      // A missing value is read as nullable; only "NO" in some letter case makes the column not
      // null.
      int isNullable = !(nullable && strcasecmp(nullable, "NO") == 0);
      if (!DbGenAlterColumn(gen, column ? column : "", type.c_str(), hasDefault ? defaultText.c_str() : nullptr,
                            isNullable))
        return 0;
    }
    if (mode != 1) {
      Rows ix = TableRows(ctx, kCacheIndexes, lower, kIndexes, {schema.c_str(), qualified.c_str()});
      for (int i = 0; i < ix.Count(); ++i) {
        const char* name = ix.At(i, 0);
        const char* def = ix.At(i, 1);
        if (!name || !def || !*name) continue;
        bool unique = false;
        std::string columns;
        // An index whose definition cannot be parsed is left out of the comparison.
        if (!ParseIndexDef(def, &unique, &columns)) continue;
        if (!DbGenCheckIndex(gen, unique, name, columns.c_str())) return 0;
      }
    }
    // Comes after every existing key, column and index has been reported, because what was not
    // reported by then is what is missing.
    if (!DbGenAddMissing(gen)) return 0;
    // A nonzero extra value from the caller leaves the triggers out of the comparison.
    if (mode == 0 && !ctx->SyncExtra && !TriggerSync(ctx, t)) return 0;
  }
  bool any = false;
  std::vector<std::string> statements;
  for (const char* s; (s = DbGenNextStatement(gen));) statements.emplace_back(s);
  for (const std::string& s : statements) {
    Run(ctx, s);
    any = true;
  }
  // In compare mode an existing table without pending statements matches. Other modes go on to the
  // triggers even when the table itself needed no change.
  if (!any && mode == 0) return 1;
  TriggerSync(ctx, t);
  return 1;
}

// This connector keeps nothing in the schema for cursors, so the step reports success without
// doing anything.
int OpCursorSync(void*, const DbCursor*) {
  return 1;
}

// Handles a table that belongs to the other slot. In mode 0 it returns 1 when the table is absent
// here and 0 when it exists. In other modes it returns 0, which DbSchemaPass overrides, and mode 3
// drops the table if it is found.
int OpForeignTable(void* context, const DbTable* t) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  if (ctx->SyncMode == 0) return ctx->Itf->Slots[0].Ops->TableExists(ctx, t->Name) == DBITF_E_RESULT_OK ? 0 : 1;
  if (ctx->SyncMode == 3 && ctx->Itf->Slots[0].Ops->TableExists(ctx, t->Name) == DBITF_E_RESULT_OK)
    Run(ctx, "drop table if exists " + Schema(ctx) + "." + t->Name + " cascade");
  return 0;
}

// Ends a pass, including one whose SchemaInit failed. Removing leftover functions is confined to
// mode 3 and has to wait until the tables are done, because FuncNames is filled along the way.
int OpSchemaFinish(void* context, int) {
  auto* ctx = static_cast<DbPgCtx*>(context);
  if (ctx->SyncMode == 3 && ctx->Gen) {
    DbEnumsSync(ctx->Itf);
    std::string schema = Schema(ctx);
    Result r(Query(ctx, kStaleFuncs, {schema.c_str()}));
    DbSql* names = ctx->Gen->FuncNames;
    for (int i = 0; i < r.Count(); ++i) {
      const char* raw = r.At(i, 2);
      bool generated = false;
      for (uint32_t s = 0; raw && !generated && s < names->SegCount; ++s)
        generated = strcasecmp(DbGenSegment(names, s), raw) == 0;
      // The arguments from the catalog are part of the DROP, so exactly this overload goes.
      if (!generated)
        Run(ctx, "DROP FUNCTION IF EXISTS " + schema + "." + r.At(i, 0) + "(" + (r.At(i, 1) ? r.At(i, 1) : "") + ")");
    }
  }
  // With Gen cleared, OpTableSync returns 0 until the next SchemaInit.
  ctx->Gen = nullptr;
  CacheFree(ctx);
  return 1;
}

// Feeds the generated trigger texts into the caller's MD5 state without asking the database. The
// digest depends on table order and on before coming ahead of after; tables of another slot and
// shape-only entries are left out.
void OpSchemaDigest(DbItf* itf, void*, void* md5State) {
  auto* md5 = static_cast<KerMd5*>(md5State);
  DbCatalog* catalog = DbItfCatalog(itf);
  DbGen* gen = DbGenCreate(catalog, 0);
  for (const DbTable* const* t = catalog ? catalog->Tables : nullptr; t && *t; ++t) {
    if (((*t)->Flags & DB_TABLE_F_SHAPE) || (*t)->Slot != 0) continue;
    DbGenTableReset(gen, *t);
    DbGenTableTriggers(gen, *t);
    for (int which : {DB_GEN_BEFORE_TRIGGER_TEXT, DB_GEN_AFTER_TRIGGER_TEXT})
      if (const char* text = DbGenResult(gen, which)) KerMd5Update(md5, text, strlen(text));
  }
}

}  // namespace

void DbPgSchemaOpsFill(DbItfConnectorOps* o) {
  o->SchemaInit = OpSchemaInit;
  o->SchemaDigest = OpSchemaDigest;
  o->TableSync = OpTableSync;
  o->CursorSync = OpCursorSync;
  o->ForeignTable = OpForeignTable;
  o->SchemaFinish = OpSchemaFinish;
}

// Runs one pass over slot 0: SchemaInit, then each table, then SchemaFinish. Finish is also called
// after a failed init so that the generator pointer and the cache do not outlive the pass.
int DbSchemaPass(DbItf* itf, int mode, int* extra) {
  DbSlot& slot = itf->Slots[0];
  if (!slot.Ops || !slot.Instance) return 0;
  const DbItfConnectorOps* ops = slot.Ops;
  if (!ops->SchemaInit(slot.Instance, mode, extra)) {
    ops->SchemaFinish(slot.Instance, 0);
    return 0;
  }
  int result = 1;
  DbCatalog* catalog = DbItfCatalog(itf);
  // The table list ends with a null pointer; a null catalog or list means no tables.
  for (const DbTable* const* t = catalog ? catalog->Tables : nullptr; t && *t; ++t) {
    if ((*t)->Flags & DB_TABLE_F_SHAPE) continue;
    // A table of the other connection slot only counts in verification: it must not exist here.
    int r = (*t)->Slot == 0 ? ops->TableSync(slot.Instance, *t)
                            : (ops->ForeignTable(slot.Instance, *t) || mode != 0);
    if (!r) {
      result = 0;
      // A comparison can stop at the first difference. A repair goes on, so one failing table does
      // not keep the others from being updated, though the pass still returns 0.
      if (mode == 0) break;
    }
  }
  ops->SchemaFinish(slot.Instance, result);
  return result;
}
