// The schema DDL builder: create statements, the comparison of what exists with the descriptors and
// the statements that repair the difference. See DbGen.h.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbValue.h"

namespace {

// Builds the SQL that makes a table match its descriptor: DbGenCreateTable writes a new table, the
// other methods repair an existing one. For a repair, DbGenTableReset and DbGenAlterHead come
// first, then DbGenAlterColumn, DbGenCheckIndex and DbGenCheckForeignKey take what the database
// reports and mark the matching descriptors as seen, and DbGenAddMissing, called last, adds the
// unmarked ones. Statements collect in the Work builders numbered here, and DbGenNextStatement
// hands them out in that numeric order, leaving out the scratch builder. In mode 0 the comparing
// methods write no statement and return 0 at the first difference.
enum : int { kDrops = 0, kTable = 1, kCreates = 2, kSequences = 3, kScratch = 4 };

// A type code outside the table counts as INTEGER. The catalog's own descriptor wins over the
// built-in one, so the result is not null even without a catalog.
const DbTypeDesc* TypeOf(const DbGen* gen, const DbColumn* c) {
  int32_t code = c->Type >= 0 && c->Type < DB_COL_TYPE_COUNT ? c->Type : DB_COL_INTEGER;
  const DbTypeDesc* t = gen->Catalog ? gen->Catalog->Types[code] : nullptr;
  return t ? t : &g_DbTypeDescs[code];
}

bool Generated(const DbColumn* c) {
  return (c->Flags & DB_COLUMN_F_GENERATED) != 0;
}

// The type of a column as it is declared.
void AppendTypeText(DbSql* out, const DbGen* gen, const DbColumn* c) {
  const DbTypeDesc* t = TypeOf(gen, c);
  // In mode 1 GeneratedText is a type name that replaces SqlName; in mode 2 it is a default
  // expression, which DbGenColumnDefault writes instead.
  if (Generated(c) && t->GeneratedMode == 1) {
    DbSqlAppend(out, t->GeneratedText);
  } else {
    DbSqlAppend(out, t->SqlName);
  }
  if (t->HasLength) {
    DbSqlPutChar(out, '(');
    DbSqlAppendInt(out, int32_t(c->Size));
    DbSqlPutChar(out, ')');
  }
}

// The plain type even for a generated column. An "alter ... type" clause on the server accepts a
// real type only, and a serial name is just shorthand allowed when a column is created.
void AppendSqlType(DbSql* out, const DbGen* gen, const DbColumn* c) {
  const DbTypeDesc* t = TypeOf(gen, c);
  DbSqlAppend(out, t->SqlName);
  if (t->HasLength) {
    DbSqlPutChar(out, '(');
    DbSqlAppendInt(out, int32_t(c->Size));
    DbSqlPutChar(out, ')');
  }
}

// Starts a clause of the table statement: "," unless it is the first.
void Clause(DbGen* gen) {
  // DbGenAlterHead leaves the flag at 0, so the first clause follows the head without a comma.
  // DbGenNextStatement reads the same flag to tell whether the table statement holds anything, so
  // a clause written without this call could be lost.
  if (gen->ClauseWritten[kTable]) DbSqlPutChar(gen->Work[kTable], ',');
  gen->ClauseWritten[kTable] = 1;
}

void Append(DbGen* gen, int builder, const char* text) {
  DbSqlAppend(gen->Work[builder], text);
}

void Schema(DbGen* gen, int builder) {
  DbSqlAppendSchema(gen->Work[builder]);
}

// Ignores case, because the server folds unquoted names to lower case while descriptors may use
// upper case. Returns -1 when the table has no such column.
int FindColumn(const DbTable* t, const char* name) {
  for (uint32_t i = 0; i < t->ColumnCount; ++i)
    if (strcasecmp(t->Columns[i].Name, name) == 0) return int(i);
  return -1;
}

// An index beyond the capacity is not recorded here; Seen reports it as seen, so DbGenAddMissing
// does not add it.
void MarkSeen(uint8_t* flags, uint32_t capacity, uint32_t i) {
  if (i < capacity) flags[i] = 1;
}

bool Seen(const uint8_t* flags, uint32_t capacity, uint32_t i) {
  return i >= capacity || flags[i];
}

// The serial type a database type name stands for (generated mode 1), or null.
const DbTypeDesc* SerialType(const DbGen* gen, const char* dbType) {
  for (int code = 0; code < DB_COL_TYPE_COUNT; ++code) {
    const DbTypeDesc* t = gen->Catalog && gen->Catalog->Types[code] ? gen->Catalog->Types[code] : &g_DbTypeDescs[code];
    if (t->GeneratedMode == 1 && t->GeneratedText && strcasecmp(t->GeneratedText, dbType) == 0) return t;
  }
  return nullptr;
}

// Returns 0 for a type that is not one of the three integers; DbGenAlterColumn then finds no
// wanted width and leaves the sequence alone.
int IntegerBits(int32_t code) {
  return code == DB_COL_SMALLINT ? 16 : code == DB_COL_INTEGER ? 32 : code == DB_COL_BIGINT ? 64 : 0;
}

std::string Lower(const char* text) {
  std::string s = text;
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The sequence of a serial column, named as the server names it: table_column_seq.
std::string SequenceName(const DbGen* gen, const char* column) {
  return Lower(gen->Table->Name) + "_" + Lower(column) + "_seq";
}

// A serial column whose sequence default was lost (the database reports the plain integer type):
// the sequence is created when missing, becomes the column's default again, is owned by the column
// and continues after the highest stored value.
void RestoreSequence(DbGen* gen, const DbColumn* c) {
  std::string seq = SequenceName(gen, c->Name);
  std::string schema = gen->Catalog ? gen->Catalog->SchemaName : "public";
  // The work is split over three builders by execution order. The sequence is created among the
  // drops, which run before the table statement, because the nextval default there needs an
  // existing sequence.
  DbSql* drops = gen->Work[kDrops];
  DbSqlNewSegment(drops);
  DbSqlAppend(drops, "create sequence if not exists ");
  DbSqlAppendSchema(drops);
  DbSqlAppend(drops, seq.c_str());
  DbSqlAppend(drops, " as ");
  DbSqlAppend(drops, TypeOf(gen, c)->SqlName);
  Clause(gen);
  Append(gen, kTable, "alter ");
  Append(gen, kTable, c->Name);
  Append(gen, kTable, " set default nextval('");
  Append(gen, kTable, (schema + "." + seq).c_str());
  Append(gen, kTable, "'::regclass)");
  // Ownership and the counter go into the last builder, so they run once the table statement has
  // given the column its type and default.
  DbSql* seqs = gen->Work[kSequences];
  DbSqlNewSegment(seqs);
  DbSqlAppend(seqs, "alter sequence ");
  DbSqlAppendSchema(seqs);
  DbSqlAppend(seqs, seq.c_str());
  DbSqlAppend(seqs, " owned by ");
  DbSqlAppendSchema(seqs);
  DbSqlAppend(seqs, gen->Table->Name);
  DbSqlPutChar(seqs, '.');
  DbSqlAppend(seqs, c->Name);
  DbSqlNewSegment(seqs);
  DbSqlAppend(seqs, "select setval('");
  DbSqlAppend(seqs, (schema + "." + seq).c_str());
  DbSqlAppend(seqs, "',coalesce((select max(");
  DbSqlAppend(seqs, c->Name);
  DbSqlAppend(seqs, ") from ");
  DbSqlAppendSchema(seqs);
  DbSqlAppend(seqs, gen->Table->Name);
  // With false as third argument, setval makes the next nextval return exactly this number. A
  // highest value of 41 gives 42; an empty table has a null maximum, so coalesce gives 0 and the
  // sequence starts at 1.
  DbSqlAppend(seqs, "),0)+1,false)");
}

void ColumnDefinition(DbGen* gen, const DbColumn* c) {
  DbSql* out = gen->Work[kTable];
  DbSqlAppend(out, c->Name);
  DbSqlPutChar(out, ' ');
  AppendTypeText(out, gen, c);
  // Writes into the same kTable builder as out, so the call has to stand between the type and "not
  // null".
  DbGenColumnDefault(gen, c, 0);
  if (!DbGenColumnNullable(gen, c)) DbSqlAppend(out, " not null");
}

// Goes to the builder that runs before the creates, so an index can be dropped and made again
// under the same name in one pass. The name comes from the database and is therefore quoted where
// needed.
void DropIndex(DbGen* gen, const char* name) {
  DbSql* drops = gen->Work[kDrops];
  DbSqlNewSegment(drops);
  DbSqlAppend(drops, "drop index ");
  DbSqlAppendSchema(drops);
  DbSqlAppendIdent(drops, name);
  DbSqlAppend(drops, " cascade ");
}

// Compares term by term in index order, with both sides brought to the same form: DbIndexTermText
// writes the described term, DbIndexDefNextTerm normalises the stored one. Uses the scratch
// builder, so earlier scratch text is lost.
bool TermsMatch(DbGen* gen, const DbIndex* index, const char* dbColumns) {
  DbSql* scratch = gen->Work[kScratch];
  DbSql* term = DbSqlCreate(gen->Catalog, 1, 256);
  const char* p = dbColumns;
  for (uint32_t i = 0; i < index->ColumnCount; ++i) {
    DbSqlReset(term);
    p = p ? DbIndexDefNextTerm(p, term) : nullptr;
    if (!p) return false;  // the described index has more terms
    DbSqlReset(scratch);
    DbIndexTermText(scratch, index->Columns[i], index->Modes ? index->Modes[i] : 0);
    if (strcasecmp(DbSqlTerminate(scratch), DbSqlTerminate(term)) != 0) return false;
  }
  DbSqlReset(term);
  // A term left over in the database means the stored index has more columns than the descriptor,
  // which is a mismatch.
  return !DbIndexDefNextTerm(p, term);
}

}  // namespace

// A name goes out bare only when it is non-empty, made of lower-case letters, digits and
// underscores, and does not start with a digit. Anything else is quoted, as the server would fold
// an unquoted Name to name. Inner quotes are doubled: a"b becomes "a""b". Null is written as an
// empty quoted name.
void DbSqlAppendIdent(DbSql* sql, const char* name) {
  bool plain = name && *name && !(name[0] >= '0' && name[0] <= '9');
  for (const char* p = name; plain && *p; ++p)
    plain = (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_';
  if (plain) {
    DbSqlAppend(sql, name);
    return;
  }
  DbSqlPutChar(sql, '"');
  for (const char* p = name ? name : ""; *p; ++p) {
    if (*p == '"') DbSqlPutChar(sql, '"');
    DbSqlPutChar(sql, *p);
  }
  DbSqlPutChar(sql, '"');
}

// A DEFAULT column is not nullable. A REFERENCE column follows the first foreign key that contains
// it, since "on delete set null" needs a nullable column, and is nullable when no key contains it.
// Key and node columns also get 1 here; their not-null comes from the primary key, so callers that
// compare nullability exclude them.
int DbGenColumnNullable(DbGen* gen, const DbColumn* column) {
  if (column->Kind == DB_KIND_DEFAULT) return 0;
  if (column->Kind != DB_KIND_REFERENCE) return 1;
  const DbTable* t = gen->Table;
  for (uint32_t i = 0; t && i < t->ForeignKeyCount; ++i) {
    const DbForeignKey& fk = t->ForeignKeys[i];
    for (uint32_t c = 0; c < fk.ColumnCount; ++c)
      if (strcasecmp(fk.Columns[c]->Name, column->Name) == 0) return fk.SetNull ? 1 : 0;
  }
  return 1;
}

// Returns 1 when a default was written and 0 when the column has none; DbGenAlterColumn relies on
// the 0 to write "drop default". setForm selects the "alter" wording. An explicit Default takes
// precedence over a generated one. Overwrites the scratch builder.
int DbGenColumnDefault(DbGen* gen, const DbColumn* column, int setForm) {
  DbSql* out = gen->Work[kTable];
  const DbTypeDesc* t = TypeOf(gen, column);
  if (column->Default) {
    DbSql* scratch = gen->Work[kScratch];
    DbSqlReset(scratch);
    DbSqlNewSegment(scratch);
    if (DbSqlAppendValue(scratch, column->Type, column->Kind, column->Size, column->Default)) return 0;
    const char* value = DbGenSegment(scratch, 0);
    // A time of 0 is NULL as a value but the first instant as a default (it reads back as 0).
    bool timeType = column->Type == DB_COL_TIMESTAMP || column->Type == DB_COL_DATE;
    if (!value && timeType && *static_cast<const uint64_t*>(column->Default) == 0)
      value = column->Type == DB_COL_DATE ? "1601-01-01" : "1601-01-01 00:00:00";
    if (!value) return 0;  // a default that writes as NULL is no default
    DbSqlAppend(out, setForm ? " set default " : " default ");
    if (t->QuoteDefault) {
      DbSqlPutChar(out, '\'');
      for (const char* p = value; *p; ++p) {
        // The rendered value goes inside a string literal, so a quote in it is doubled: O'Neil
        // becomes 'O''Neil'.
        if (*p == '\'') DbSqlPutChar(out, '\'');
        DbSqlPutChar(out, *p);
      }
      DbSqlPutChar(out, '\'');
    } else {
      DbSqlAppend(out, value);
    }
    return 1;
  }
  if (Generated(column) && t->GeneratedMode == 2) {
    DbSqlAppend(out, setForm ? " set default " : " default ");
    DbSqlAppend(out, t->GeneratedText);
    return 1;
  }
  return 0;
}

// Modes 3 and 4 index the lower-case value, ascending and descending; 2 is descending and other
// modes are ascending. The direction is written even when it is the default, because TermsMatch
// compares this text with terms that have one too.
void DbIndexTermText(DbSql* out, const DbColumn* column, uint32_t mode) {
  if (mode == 3 || mode == 4) {
    DbSqlAppend(out, "lower(");
    DbSqlAppend(out, column->Name);
    DbSqlAppend(out, mode == 3 ? ") asc" : ") desc");
    return;
  }
  DbSqlAppend(out, column->Name);
  DbSqlAppend(out, mode == 2 ? " desc" : " asc");
}

// Appends one normalised term to out, which the caller resets first, and returns the position
// after it, or null when the list is used up. For "lower(name), id  desc" the first call gives
// "lower(name) asc" and the second "id desc".
const char* DbIndexDefNextTerm(const char* list, DbSql* out) {
  const char* p = list;
  while (*p == ' ' || *p == ',') ++p;
  if (!*p) return nullptr;
  int nesting = 0;
  bool blank = false;
  for (; *p; ++p) {
    // A comma inside parentheses belongs to a function call and does not end the term.
    if (*p == ',' && nesting == 0) break;
    if (*p == '(') ++nesting;
    if (*p == ')' && nesting > 0) --nesting;
    if (*p == ' ') {
      blank = true;
      continue;
    }
    // A blank is held back until another character follows, so runs shrink to one and blanks at
    // the end disappear.
    if (blank && out->Len) DbSqlPutChar(out, ' ');
    blank = false;
    DbSqlPutChar(out, *p);
  }
  const char* t = DbSqlTerminate(out);
  size_t n = strlen(t);
  bool directed = (n > 4 && strcasecmp(t + n - 4, " asc") == 0) || (n > 5 && strcasecmp(t + n - 5, " desc") == 0);
  if (!directed) DbSqlAppend(out, " asc");
  return p;
}

// Each index is its own segment, hence its own statement. An expression replaces the column list
// as it stands, and such an index is made without "unique" even if the descriptor asks for it.
void DbGenCreateIndex(DbGen* gen, const DbIndex* index) {
  DbSql* out = gen->Work[kCreates];
  DbSqlNewSegment(out);
  DbSqlAppend(out, "create ");
  if (index->Unique && !index->Expression) DbSqlAppend(out, "unique ");
  DbSqlAppend(out, "index ");
  DbSqlAppend(out, index->Name);
  DbSqlAppend(out, " on ");
  DbSqlAppendSchema(out);
  DbSqlAppend(out, gen->Table->Name);
  DbSqlAppend(out, " (");
  if (index->Expression) {
    DbSqlAppend(out, index->Expression);
  } else {
    for (uint32_t i = 0; i < index->ColumnCount; ++i) {
      if (i) DbSqlPutChar(out, ',');
      DbIndexTermText(out, index->Columns[i], index->Modes ? index->Modes[i] : 0);
    }
  }
  DbSqlPutChar(out, ')');
}

// The two column lists are paired by position. SetNull decides the action for deletes and updates
// alike, which is what DbGenCheckForeignKey compares later.
void DbGenForeignKey(DbGen* gen, DbSql* out, const DbForeignKey* key) {
  DbSqlAppend(out, "foreign key (");
  for (uint32_t i = 0; i < key->ColumnCount; ++i) {
    if (i) DbSqlPutChar(out, ',');
    DbSqlAppend(out, key->Columns[i]->Name);
  }
  DbSqlAppend(out, ") references ");
  DbSqlAppendSchema(out);
  DbSqlAppend(out, key->Referenced->Name);
  DbSqlAppend(out, " (");
  for (uint32_t i = 0; i < key->ColumnCount; ++i) {
    if (i) DbSqlPutChar(out, ',');
    DbSqlAppend(out, key->ReferencedColumns[i]->Name);
  }
  DbSqlAppend(out, ") ");
  DbSqlAppend(out, key->SetNull ? "ON DELETE SET NULL ON UPDATE SET NULL" : "ON DELETE CASCADE ON UPDATE CASCADE");
}

void DbGenCreateTable(DbGen* gen, const DbTable* t) {
  // Clears the builders and marks, so statements still held for another table must be taken out
  // before this call.
  DbGenTableReset(gen, t);
  DbSql* out = gen->Work[kTable];
  DbSqlAppend(out, "create table ");
  DbSqlAppendSchema(out);
  DbSqlAppend(out, t->Name);
  DbSqlAppend(out, " (");
  for (uint32_t i = 0; i < t->ColumnCount; ++i) {
    if (i) DbSqlPutChar(out, ',');
    ColumnDefinition(gen, &t->Columns[i]);
  }
  if (t->Key) {
    DbSqlAppend(out, ",PRIMARY KEY (");
    DbSqlAppend(out, t->Key->Name);
    // With a node column the primary key is the pair, so the same key value may exist once per
    // node.
    if (t->Node) {
      DbSqlPutChar(out, ',');
      DbSqlAppend(out, t->Node->Name);
    }
    DbSqlPutChar(out, ')');
  }
  for (uint32_t i = 0; i < t->ForeignKeyCount; ++i) {
    DbSqlPutChar(out, ',');
    DbGenForeignKey(gen, out, &t->ForeignKeys[i]);
  }
  DbSqlPutChar(out, ')');
  // The commas above were written by hand; the flag is set so that DbGenNextStatement returns this
  // statement.
  gen->ClauseWritten[kTable] = 1;
  for (uint32_t i = 0; i < t->IndexCount; ++i) DbGenCreateIndex(gen, &t->Indexes[i]);
}

void DbGenAlterHead(DbGen* gen) {
  if (gen->Mode == 0) return;
  Append(gen, kTable, "alter table ");
  Schema(gen, kTable);
  Append(gen, kTable, gen->Table->Name);
  Append(gen, kTable, " ");
}

// Compares one stored column with its descriptor in the order type, default, nullability, and adds
// a clause for each difference. Returns 1 when the column matches or was handled. A column the
// descriptor lacks is kept in mode 1 and dropped in higher modes.
int DbGenAlterColumn(DbGen* gen, const char* name, const char* dbType, const char* dbDefault, int dbNullable) {
  const DbTable* t = gen->Table;
  int index = FindColumn(t, name);
  if (index < 0) {
    if (gen->Mode == 0) return 0;
    if (gen->Mode == 1) return 1;
    Clause(gen);
    Append(gen, kTable, "drop ");
    DbSqlAppendIdent(gen->Work[kTable], name);
    return 1;
  }
  const DbColumn* c = &t->Columns[index];
  const DbTypeDesc* desc = TypeOf(gen, c);
  DbSql* scratch = gen->Work[kScratch];
  DbSqlReset(scratch);
  AppendTypeText(scratch, gen, c);
  // These flags keep the later steps from clashing with the type step: rewriteDefault forces a
  // default clause, droppedNotNull prevents a second "drop not null", and restored skips the
  // default clause because RestoreSequence has already written one.
  bool rewriteDefault = false;
  bool droppedNotNull = false;
  bool restored = false;
  if (strcasecmp(DbSqlTerminate(scratch), dbType ? dbType : "") != 0) {
    if (gen->Mode == 0) return 0;
    const DbTypeDesc* serial = SerialType(gen, dbType ? dbType : "");
    DbSql* out = gen->Work[kTable];
    if (gen->Catalog && gen->Catalog->Dialect != 0) {
      Clause(gen);
      DbSqlAppend(out, "alter ");
      DbSqlAppend(out, c->Name);
      DbSqlAppend(out, " type ");
      AppendTypeText(out, gen, c);
    } else if (serial) {
      Clause(gen);
      DbSqlAppend(out, "alter ");
      DbSqlAppend(out, c->Name);
      DbSqlAppend(out, " type ");
      AppendSqlType(out, gen, c);
      if (Generated(c) && desc->GeneratedMode == 1 && desc != serial) {
        int want = IntegerBits(desc->Code), have = IntegerBits(serial->Code);
        // The sequence is widened along with its column, as its old maximum would otherwise still
        // apply. From 32 to 64 bits it gets the bigint maximum, from 16 to 32 bits 2147483647;
        // narrowing leaves it alone.
        if ((want == 64 && have < 64) || (want == 32 && have == 16)) {
          DbSql* seqs = gen->Work[kSequences];
          DbSqlNewSegment(seqs);
          DbSqlAppend(seqs, "alter sequence ");
          DbSqlAppendSchema(seqs);
          DbSqlAppend(seqs, t->Name);
          DbSqlPutChar(seqs, '_');
          DbSqlAppend(seqs, c->Name);
          DbSqlAppend(seqs, want == 64 ? "_seq as bigint maxvalue 9223372036854775807"
                                       : "_seq as int maxvalue 2147483647");
        }
      } else if (!Generated(c)) {
        // The column was serial and is now plain. A serial column carries not-null and a nextval
        // default, so both have to go, not just the type.
        if (DbGenColumnNullable(gen, c) && c->Kind != DB_KIND_KEY && c->Kind != DB_KIND_NODE) {
          Clause(gen);
          DbSqlAppend(out, "alter ");
          DbSqlAppend(out, c->Name);
          DbSqlAppend(out, " drop not null ");
          droppedNotNull = true;
        }
        rewriteDefault = true;
      }
    } else if (Generated(c) && desc->GeneratedMode == 1) {
      // A serial column that lost its sequence default: the type where it differs, then the
      // sequence is restored (writing a type clause without a type would fail at every start).
      if (strcasecmp(desc->SqlName, dbType ? dbType : "") != 0) {
        Clause(gen);
        DbSqlAppend(out, "alter ");
        DbSqlAppend(out, c->Name);
        DbSqlAppend(out, " type ");
        AppendSqlType(out, gen, c);
      }
      RestoreSequence(gen, c);
      restored = true;
    } else {
      Clause(gen);
      DbSqlAppend(out, "alter ");
      DbSqlAppend(out, c->Name);
      DbSqlAppend(out, " type ");
      AppendSqlType(out, gen, c);
    }
  }
  if (!restored && (rewriteDefault || !DbColumnDefaultMatches(gen->Catalog, c, dbDefault))) {
    if (gen->Mode == 0) return 0;
    Clause(gen);
    Append(gen, kTable, "alter ");
    Append(gen, kTable, c->Name);
    if (!DbGenColumnDefault(gen, c, 1)) Append(gen, kTable, " drop default");
  }
  if (c->Kind != DB_KIND_KEY && c->Kind != DB_KIND_NODE) {
    int nullable = DbGenColumnNullable(gen, c);
    // A generated column that is reported as not null is left so, since serial columns are not
    // null by nature.
    if (nullable && !dbNullable && !Generated(c) && !droppedNotNull) {
      if (gen->Mode == 0) return 0;
      Clause(gen);
      Append(gen, kTable, "alter ");
      Append(gen, kTable, c->Name);
      Append(gen, kTable, " drop not null ");
    } else if (!nullable && dbNullable) {
      if (gen->Mode == 0) return 0;
      Clause(gen);
      Append(gen, kTable, "alter ");
      Append(gen, kTable, c->Name);
      Append(gen, kTable, " set not null ");
    }
  }
  MarkSeen(gen->ColumnSeen, kDbGenMaxColumns, uint32_t(index));
  return 1;
}

int DbGenCheckIndex(DbGen* gen, int dbUnique, const char* name, const char* dbColumns) {
  const DbTable* t = gen->Table;
  bool expressionSeen = false;
  for (uint32_t i = 0; i < t->IndexCount; ++i) {
    const DbIndex* index = &t->Indexes[i];
    if (strcasecmp(index->Name, name) != 0) continue;
    // An expression index is matched by name alone; its expression is not compared. The search
    // goes on because another descriptor may share the name.
    if (index->Expression) {
      MarkSeen(gen->IndexSeen, kDbGenMaxIndexes, i);
      expressionSeen = true;
      continue;
    }
    bool sameUnique = (index->Unique != 0) == (dbUnique != 0);
    if (sameUnique && TermsMatch(gen, index, dbColumns)) {
      MarkSeen(gen->IndexSeen, kDbGenMaxIndexes, i);
      return 1;
    }
    // The stored index has already been accounted for by the expression descriptor of this name,
    // so a plain one with other uniqueness does not cause a drop.
    if (!sameUnique && expressionSeen) return 1;
    if (gen->Mode == 0) return 0;
    DropIndex(gen, name);
    DbGenCreateIndex(gen, index);
    // Marked although it was just recreated; otherwise DbGenAddMissing would create it a second
    // time.
    MarkSeen(gen->IndexSeen, kDbGenMaxIndexes, i);
    return 1;
  }
  if (expressionSeen) return 1;
  if (gen->Mode == 0) return 0;
  DropIndex(gen, name);
  return 1;
}

int DbGenCheckForeignKey(DbGen* gen, const char* name, uint32_t count, const char* const* columns,
                         const char* refTable, const char* const* refColumns, int32_t action) {
  const DbTable* t = gen->Table;
  // Action 4 stands for a set-null key and 2 for a cascading one. Another action gives -1, which
  // matches no descriptor, so the constraint is dropped and DbGenAddMissing writes it anew.
  int setNull = action == 4 ? 1 : action == 2 ? 0 : -1;
  for (uint32_t i = 0; i < t->ForeignKeyCount; ++i) {
    const DbForeignKey& fk = t->ForeignKeys[i];
    if (fk.ColumnCount != count || strcasecmp(fk.Referenced->Name, refTable) != 0) continue;
    if (int(fk.SetNull ? 1 : 0) != setNull) continue;
    bool same = true;
    for (uint32_t c = 0; same && c < count; ++c)
      same = strcasecmp(fk.Columns[c]->Name, columns[c]) == 0 &&
             strcasecmp(fk.ReferencedColumns[c]->Name, refColumns[c]) == 0;
    // A descriptor can be claimed once. If the database holds the same key twice, the first
    // constraint takes it and the second falls through to the drop.
    if (!same || Seen(gen->ForeignSeen, kDbGenMaxForeignKeys, i)) continue;
    MarkSeen(gen->ForeignSeen, kDbGenMaxForeignKeys, i);
    return 1;
  }
  if (gen->Mode == 0) return 0;
  Clause(gen);
  Append(gen, kTable, "drop constraint ");
  DbSqlAppendIdent(gen->Work[kTable], name);
  return 1;
}

int DbGenAddMissing(DbGen* gen) {
  const DbTable* t = gen->Table;
  for (uint32_t i = 0; i < t->ColumnCount; ++i) {
    if (Seen(gen->ColumnSeen, kDbGenMaxColumns, i)) continue;
    if (gen->Mode == 0) return 0;
    Clause(gen);
    Append(gen, kTable, "add ");
    ColumnDefinition(gen, &t->Columns[i]);
  }
  // Mode 1 ends after the columns and leaves missing indexes and foreign keys unwritten.
  if (gen->Mode == 1) return 1;
  for (uint32_t i = 0; i < t->IndexCount; ++i) {
    if (Seen(gen->IndexSeen, kDbGenMaxIndexes, i)) continue;
    if (gen->Mode == 0) return 0;
    DbGenCreateIndex(gen, &t->Indexes[i]);
  }
  for (uint32_t i = 0; i < t->ForeignKeyCount; ++i) {
    if (Seen(gen->ForeignSeen, kDbGenMaxForeignKeys, i)) continue;
    if (gen->Mode == 0) return 0;
    Clause(gen);
    Append(gen, kTable, "add ");
    DbGenForeignKey(gen, gen->Work[kTable], &t->ForeignKeys[i]);
  }
  return 1;
}

// Walks the builders once; DbGenTableReset starts the walk again. The table builder is a single
// statement and is skipped when no clause was written, as it may then hold just the "alter table"
// head. The returned text lies in the builder, so it has to be used before that builder is written
// again.
const char* DbGenNextStatement(DbGen* gen) {
  while (gen->IterBuilder <= kSequences) {
    DbSql* b = gen->Work[gen->IterBuilder];
    if (gen->IterBuilder == kTable) {
      gen->IterBuilder++;
      gen->IterSegment = 0;
      if (gen->ClauseWritten[kTable]) return DbSqlTerminate(b);
      continue;
    }
    if (gen->IterSegment < b->SegCount) return DbGenSegment(b, gen->IterSegment++);
    gen->IterBuilder++;
    gen->IterSegment = 0;
  }
  return nullptr;
}
