// The trigger and stored-function generator: macro expansion of callback lines and the trigger
// frames. See DbGen.h.
#include "zrlib/db/db/DbGen.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbItf.h"
#include "zrlib/core/install/KerMd5.h"

namespace {

// Writes the PL/pgSQL of a table's triggers and stored functions into the segments of Script.
// DbGenTableTriggers builds the frames and calls the table's callbacks, which write their lines
// through DbGenPrintf; there Expand and ReadArg call each other to replace "#" directives, using
// one Work builder per nesting level. DbGenTableReset has to run before each table, and finished
// texts are read with DbGenResult and DbGenSegment. An MD5 of the texts becomes part of the
// trigger names, so a changed text shows as a changed name. The DDL statements use the same Work
// builders, so they must be taken out before callback lines are written.
constexpr uint32_t kWorkCapacity = 20000;
constexpr uint32_t kScriptCapacity = 100000;
constexpr uint32_t kNamesCapacity = 1000;
constexpr uint32_t kMaxNameLength = 98;
// 32 placeholder digits, overwritten by the MD5 of the table's texts.
constexpr char kPlaceholder[] = "01234567890123456789012345678901";

void Put(DbSql* sql, std::string_view text) {
  DbSqlAppendN(sql, text.data(), text.size());
}

void PutSql(DbSql* to, const DbSql* from) {
  DbSqlAppendN(to, from->Text, from->Len);
}

std::string Lower(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Digits and capitals end a directive name, so "#new(Id)" gives the name "new".
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Blanks and at most one "(".
const char* SkipOpen(const char* p) {
  p = SkipBlanks(p);
  return *p == '(' ? p + 1 : p;
}

// Blanks and at most one ")".
const char* SkipClose(const char* p) {
  p = SkipBlanks(p);
  return *p == ')' ? p + 1 : p;
}

// Declared ahead because the calls form a ring: Expand reads its arguments through ForArgs and
// ReadArg, and ReadArg expands directives found inside an argument.
const char* Expand(DbGen* gen, const char* p);

// Reads one argument into the next deeper builder; *empty tells that there was none. Returns the
// position after it (after a ",", at a ")" or at the end of the line).
const char* ReadArg(DbGen* gen, const char* p, DbSql** out, bool* empty) {
  int level = gen->Depth + 1;
  *empty = true;
  if (level >= kDbGenBuilders) {
    // Nested deeper than the builders reach: the rest of the argument stays unexpanded.
    *out = nullptr;
    return p;
  }
  // Raising Depth makes a directive inside this argument expand into the builder after this one. A
  // directive and its argument thus take two levels: the outer directive uses 0, its argument 1,
  // and a directive inside that argument 2.
  gen->Depth = level;
  DbSql* arg = gen->Work[level];
  DbSqlReset(arg);
  int nesting = 0;
  while (*p) {
    char c = *p;
    // Inside parentheses a comma is part of the argument: "coalesce(a,b),c" yields "coalesce(a,b)"
    // first and then "c".
    if (nesting == 0 && (c == ',' || c == ')')) break;
    if (c == '(') ++nesting;
    if (c == ')') --nesting;
    if (c == '#') {
      if (p[1] == '#') {
        DbSqlPutChar(arg, '#');
        p += 2;
      } else {
        // Computed before the call to name the builder that Expand fills. Beyond the last builder
        // nothing was expanded, so there is nothing to copy.
        int inner = gen->Depth + 1;
        p = Expand(gen, p + 1);
        if (inner < kDbGenBuilders) PutSql(arg, gen->Work[inner]);
      }
      continue;
    }
    DbSqlPutChar(arg, c);
    ++p;
  }
  *empty = arg->Len == 0;
  // The comma is consumed but a ")" is left, so that the next read finds an empty argument and
  // SkipClose can take the bracket.
  if (*p == ',') ++p;
  gen->Depth = level - 1;
  *out = arg;
  return p;
}

// Reads arguments one by one and hands each to f (index, text); stops at the first empty one or
// after max arguments. Returns the position after the closing ")".
template <class F>
const char* ForArgs(DbGen* gen, const char* p, int max, F f) {
  p = SkipOpen(p);
  for (int i = 0; max < 0 || i < max; ++i) {
    DbSql* arg = nullptr;
    bool empty = true;
    p = ReadArg(gen, p, &arg, &empty);
    if (empty) break;
    // The view points into a builder that the next argument overwrites, so f has to copy text it
    // needs later. A negative max means no limit.
    f(i, std::string_view(arg->Text, arg->Len));
  }
  return SkipClose(p);
}

enum class Dir {
  If, ElseIf, Else, EndIf, IterateSelect, IterateEnd, Switch, Case, CaseDefault, EndSwitch, Insert, Update,
  Delete, Changed, IsSame, New, Old, SetEvent, ResetEvent, EventIsSet, SetEventColumns, SetParInt,
  SetParIntFromColumn, SetParString, SetParJava, SetParStringFromColumn, SetParJavaFromColumn,
  SetParStringJsonColumns, SetParJavaJsonColumns, SetParStringJsonVals, SetParJavaJsonVals, GetColumn,
  SetColumn, Invalid, CheckIp, Unknown,
};

struct DirName {
  std::string_view Name;
  Dir Id;
};

constexpr DirName kDirs[] = {
    {"if", Dir::If},
    {"elseif", Dir::ElseIf},
    {"else", Dir::Else},
    {"endif", Dir::EndIf},
    {"iterate_select", Dir::IterateSelect},
    {"iterate_end", Dir::IterateEnd},
    {"switch", Dir::Switch},
    {"case", Dir::Case},
    {"case_default", Dir::CaseDefault},
    {"endswitch", Dir::EndSwitch},
    {"insert", Dir::Insert},
    {"update", Dir::Update},
    {"delete", Dir::Delete},
    {"changed", Dir::Changed},
    {"is_same", Dir::IsSame},
    {"new", Dir::New},
    {"old", Dir::Old},
    {"set_event", Dir::SetEvent},
    {"reset_event", Dir::ResetEvent},
    {"event_is_set", Dir::EventIsSet},
    {"set_event_columns", Dir::SetEventColumns},
    {"set_parint", Dir::SetParInt},
    {"set_parint_from_column", Dir::SetParIntFromColumn},
    {"set_parstring", Dir::SetParString},
    {"set_parjava", Dir::SetParJava},
    {"set_parstring_from_column", Dir::SetParStringFromColumn},
    {"set_parjava_from_column", Dir::SetParJavaFromColumn},
    {"set_parstring_json_columns", Dir::SetParStringJsonColumns},
    {"set_parjava_json_columns", Dir::SetParJavaJsonColumns},
    {"set_parstring_json_vals", Dir::SetParStringJsonVals},
    {"set_parjava_json_vals", Dir::SetParJavaJsonVals},
    {"get_column", Dir::GetColumn},
    {"set_column", Dir::SetColumn},
    {"invalid", Dir::Invalid},
    {"check_ip", Dir::CheckIp},
};

Dir Lookup(std::string_view name) {
  // A name must match as a whole, so "set_event" is not mistaken for the start of
  // "set_event_columns" and the order of the table does not matter.
  if (name.size() > kMaxNameLength) return Dir::Unknown;
  for (const DirName& d : kDirs)
    if (d.Name == name) return d.Id;
  return Dir::Unknown;
}

// A directive whose expansion is prefix + one argument + suffix.
const char* OneArg(DbGen* gen, DbSql* out, const char* p, std::string_view prefix, std::string_view suffix) {
  // For example, "#if(#new(A)>0)" becomes "if NEW.A>0 then": the argument arrives here with its
  // inner directive already expanded.
  Put(out, prefix);
  p = ForArgs(gen, p, 1, [&](int, std::string_view a) { Put(out, a); });
  Put(out, suffix);
  return p;
}

// Writes the break string of the line ("\n" + its leading blanks), with an extra tab when inner.
void PutBreak(DbGen* gen, DbSql* out, bool inner) {
  DbSqlPutChar(out, '\n');
  if (inner) DbSqlPutChar(out, '\t');
  Put(out, std::string_view(gen->Line, gen->LeadLen));
}

// One column term of set_event_columns: the prefix up to the last "(", the column after it up to
// the first ")", closed with as many ")" as the term opens.
void PutColumnTerm(DbSql* out, std::string_view term, std::string_view row) {
  // The row prefix has to stand directly before the column, inside the functions around it.
  // "lower(trim(Name))" with "OLD." splits into "lower(trim(" and "Name", and with two brackets
  // closed again gives "lower(trim(OLD.Name))".
  size_t last = term.rfind('(');
  std::string_view prefix = last == std::string_view::npos ? std::string_view() : term.substr(0, last + 1);
  std::string_view column = last == std::string_view::npos ? term : term.substr(last + 1);
  size_t close = column.find(')');
  if (close != std::string_view::npos) column = column.substr(0, close);
  size_t opens = 0;
  for (char c : term) opens += c == '(';
  Put(out, prefix);
  Put(out, row);
  Put(out, column);
  for (size_t i = 0; i < opens; ++i) DbSqlPutChar(out, ')');
}

const char* JsonColumns(DbGen* gen, DbSql* out, const char* p, std::string_view target) {
  std::string prefix = "OLD.", row = "OLD";
  bool any = false;
  p = ForArgs(gen, p, -1, [&](int i, std::string_view a) {
    // The first argument picks the record: "new" is NEW, "cond" is ret, anything else is OLD. The
    // others are columns, so (new,Id,Name) for par_string gives
    // par_string=json_build_object('Id',NEW.Id,'Name',NEW.Name);
    if (i == 0) {
      std::string s = Lower(std::string(a).c_str());
      if (s == "new") prefix = "NEW.", row = "NEW";
      if (s == "cond") prefix = "ret.", row = "ret";
      return;
    }
    Put(out, any ? std::string_view(",'") : std::string_view());
    if (!any) {
      Put(out, target);
      Put(out, "=json_build_object('");
    }
    any = true;
    Put(out, a);
    Put(out, "',");
    Put(out, prefix);
    Put(out, a);
  });
  if (any) {
    Put(out, ");");
  } else {
    // Without columns the whole record is sent as JSON.
    Put(out, target);
    Put(out, "=row_to_json(");
    Put(out, row);
    Put(out, ");");
  }
  return p;
}

const char* JsonVals(DbGen* gen, DbSql* out, const char* p, std::string_view target) {
  Put(out, target);
  Put(out, "=json_build_object(");
  p = ForArgs(gen, p, -1, [&](int i, std::string_view a) {
    // Arguments alternate between key and value, and just the keys are quoted: (a,1,b,x) becomes
    // json_build_object('a',1,'b',x).
    if (i % 2 == 0) {
      Put(out, i == 0 ? "'" : ",'");
      Put(out, a);
      Put(out, "',");
    } else {
      Put(out, a);
    }
  });
  Put(out, ");");
  return p;
}

// Expands the directive whose name begins at p (after the "#") into the work builder of the next
// depth; returns the first character not consumed.
const char* Expand(DbGen* gen, const char* p) {
  int level = gen->Depth + 1;
  if (level >= kDbGenBuilders) return p;  // too deep: nothing expands, the text stays plain
  gen->Depth = level;
  DbSql* out = gen->Work[level];
  DbSqlReset(out);
  const char* start = p;
  while (IsNameChar(*p)) ++p;
  std::string_view name(start, size_t(p - start));
  // Writes a head, the arguments with a separator between them, and a tail. It moves p itself, so
  // its callers do not assign a result.
  auto joined = [&](std::string_view head, std::string_view separator, std::string_view tail) {
    Put(out, head);
    p = ForArgs(gen, p, -1, [&](int i, std::string_view a) {
      if (i) Put(out, separator);
      Put(out, a);
    });
    Put(out, tail);
  };
  switch (Lookup(name)) {
    case Dir::If: p = OneArg(gen, out, p, "if ", " then"); break;
    case Dir::ElseIf: p = OneArg(gen, out, p, "elsif ", " then"); break;
    case Dir::Else: Put(out, " else "); break;
    case Dir::EndIf: Put(out, "end if;"); break;
    case Dir::IterateSelect:
      p = ForArgs(gen, p, 2, [&](int i, std::string_view a) {
        Put(out, i == 0 ? "for " : " in ");
        Put(out, a);
      });
      Put(out, " loop ");
      break;
    case Dir::IterateEnd: Put(out, "end loop;"); break;
    case Dir::Switch: p = OneArg(gen, out, p, "case ", ""); break;
    case Dir::Case: joined("when ", ",", " then "); break;
    case Dir::CaseDefault: Put(out, " else "); break;
    case Dir::EndSwitch: Put(out, "end case;"); break;
    case Dir::Insert: Put(out, "(TG_OP='INSERT')"); break;
    case Dir::Update: Put(out, "(TG_OP='UPDATE')"); break;
    case Dir::Delete: Put(out, "(TG_OP='DELETE')"); break;
    case Dir::Changed:
      Put(out, "(");
      p = ForArgs(gen, p, -1, [&](int i, std::string_view a) {
        if (i) Put(out, " or ");
        Put(out, "OLD.");
        Put(out, a);
        // "is distinct from" treats null as an ordinary value, so a change to or from null counts;
        // with "<>" the comparison would be null and the change would go unnoticed.
        Put(out, " is distinct from NEW.");
        Put(out, a);
      });
      Put(out, ")");
      break;
    case Dir::IsSame: joined("(", " is distinct from ", ")"); break;
    case Dir::New: p = OneArg(gen, out, p, "NEW.", ""); break;
    case Dir::Old: p = OneArg(gen, out, p, "OLD.", ""); break;
    case Dir::SetEvent: p = OneArg(gen, out, p, "event=event|", ";"); break;
    case Dir::ResetEvent: p = OneArg(gen, out, p, "event=event&(~", ");"); break;
    case Dir::EventIsSet:
      p = ForArgs(gen, p, 1, [&](int, std::string_view a) {
        // True when all bits of the argument are set: with argument 6 and event 4 the result is 4,
        // not 6, so the test fails.
        Put(out, "((event&");
        Put(out, a);
        Put(out, ")=");
        Put(out, a);
        Put(out, ")");
      });
      break;
    case Dir::SetEventColumns: {
      std::string value;
      Put(out, "if ");
      p = ForArgs(gen, p, -1, [&](int i, std::string_view a) {
        if (i == 0) {
          // Copied because the builder behind the argument is reused for the columns that follow,
          // while the value is written after them.
          value = a;
          return;
        }
        if (i > 1) {
          Put(out, " or");
          PutBreak(gen, out, true);
        }
        PutColumnTerm(out, a, "OLD.");
        Put(out, " is distinct from ");
        PutColumnTerm(out, a, "NEW.");
      });
      Put(out, " then");
      PutBreak(gen, out, true);
      Put(out, "event=event|");
      Put(out, value);
      Put(out, ";");
      PutBreak(gen, out, false);
      Put(out, "end if;");
      break;
    }
    case Dir::SetParInt: p = OneArg(gen, out, p, "par_int=", ";"); break;
    case Dir::SetParIntFromColumn: p = OneArg(gen, out, p, "par_int=ret.", ";"); break;
    case Dir::SetParString: p = OneArg(gen, out, p, "par_string=", ";"); break;
    case Dir::SetParJava: p = OneArg(gen, out, p, "par_java=", ";"); break;
    case Dir::SetParStringFromColumn: p = OneArg(gen, out, p, "par_string=ret.", ";"); break;
    case Dir::SetParJavaFromColumn: p = OneArg(gen, out, p, "par_java=ret.", ";"); break;
    case Dir::SetParStringJsonColumns: p = JsonColumns(gen, out, p, "par_string"); break;
    case Dir::SetParJavaJsonColumns: p = JsonColumns(gen, out, p, "par_java"); break;
    case Dir::SetParStringJsonVals: p = JsonVals(gen, out, p, "par_string"); break;
    case Dir::SetParJavaJsonVals: p = JsonVals(gen, out, p, "par_java"); break;
    case Dir::GetColumn: p = OneArg(gen, out, p, "ret.", ""); break;
    case Dir::SetColumn:
      p = ForArgs(gen, p, 2, [&](int i, std::string_view a) {
        Put(out, i == 0 ? "ret." : "=");
        Put(out, a);
      });
      Put(out, ";");
      break;
    case Dir::Invalid: joined("RAISE EXCEPTION ", ",", ";"); break;
    case Dir::CheckIp:
      p = ForArgs(gen, p, 1, [&](int, std::string_view a) {
        Put(out, "if host(");
        Put(out, a);
        Put(out, "::inet)<>");
        Put(out, a);
        Put(out, " then raise exception 'invalid input syntax for type inet: \"%\"',");
        Put(out, a);
        Put(out, ";end if;");
      });
      break;
    // The builder stays empty: the name disappears from the line, and arguments after it remain as
    // plain text.
    case Dir::Unknown: break;
  }
  // Back to the caller's depth, so the caller finds the result one level above its own.
  gen->Depth = level - 1;
  return p;
}

// ---- the frame ----

void Text(DbGen* gen, std::string_view text) {
  Put(gen->Script, text);
}

// A line that opens a block: the lines after it are indented one level deeper.
void Open(DbGen* gen, std::string_view line) {
  DbSql* s = gen->Script;
  Put(s, line);
  // Each Open needs a matching Close, or the lines that follow keep the wrong indentation. Levels
  // beyond 50 are not added.
  if (s->Indent < 50) ++s->Indent;
  DbSqlPutChar(s, '\n');
}

void Close(DbGen* gen) {
  DbSqlIndentDown(gen->Script);
}

void Schema(DbGen* gen) {
  DbSqlAppendSchema(gen->Script);
}

// The function tail: SECURITY DEFINER runs with the owner's rights, so the search path is pinned
// to the schema (and pg_temp last) and a caller's objects cannot stand in for the schema's.
void FunctionEnd(DbGen* gen) {
  Text(gen, "$$ LANGUAGE 'plpgsql' SECURITY DEFINER SET search_path = ");
  Text(gen, gen->Catalog ? gen->Catalog->SchemaName : "public");
  Text(gen, ", pg_temp;\n");
}

// Returns the number of the new segment, which is what Results stores, and starts it without
// indentation left over from the previous text.
int32_t NewSegment(DbGen* gen) {
  DbSqlNewSegment(gen->Script);
  gen->Script->Indent = 0;
  return int32_t(gen->Script->SegCount - 1);
}

void Md5Segment(DbGen* gen, KerMd5* md5, int32_t segment, bool withNul) {
  const char* text = DbGenSegment(gen->Script, uint32_t(segment));
  // The zero byte serves as a separator, so a function name and the text hashed after it cannot
  // run into each other and give the digest of a different split.
  KerMd5Update(md5, text, strlen(text) + (withNul ? 1 : 0));
}

// The frame calls this twice per function: with declare 1 inside DECLARE for variables and with 0
// inside BEGIN for statements. A callback is told its position in the list, and null entries are
// skipped.
void Callbacks(DbGen* gen, uint32_t count, const DbGenCallback* list, int declare) {
  for (uint32_t i = 0; i < count; ++i)
    if (list[i]) list[i](gen, declare, i);
}

// The notification object: json_build_object with the keys N, E, T, C, K, I, S, J. The text
// parameters are cut to 2048 characters; should escaping or wide characters still make the payload
// reach the 8000-byte limit of a notification, it is rebuilt with a shorter S and an empty J.
void Notification(DbGen* gen, std::string_view event, std::string_view state) {
  const DbTable* t = gen->Table;
  // The first pass writes the normal object, the second the shorter one inside the size test. The
  // cut counts characters but the limit counts bytes: two texts of 2048 three-byte characters take
  // 12288 bytes.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) Open(gen, "IF octet_length(json_result)>7999 THEN");
    Text(gen, "json_result=json_build_object('N',");
    if (t->Node) {
      Text(gen, "ret.");
      Text(gen, t->Node->Name);
    } else {
      Text(gen, "-1");
    }
    Text(gen, ",'E',");
    Text(gen, event);
    Text(gen, ",'T',TG_RELNAME,'C',");
    Text(gen, state);
    Text(gen, ",'K',ret.");
    Text(gen, t->Key ? t->Key->Name : "Id");
    Text(gen, pass == 0 ? ",'I',par_int,'S',left(par_string,2048),'J',left(par_java,2048));"
                        : ",'I',par_int,'S',left(par_string,1000),'J','');");
    if (pass == 0) DbSqlPutChar(gen->Script, '\n');
  }
  DbSqlPutChar(gen->Script, '\n');
  Close(gen);
  // No line break follows the last "END IF;", so callers begin their next text with one.
  Text(gen, "END IF;");
}

void BeforeFunction(DbGen* gen, const std::string& lower) {
  const DbTable* t = gen->Table;
  Text(gen, "CREATE OR REPLACE FUNCTION ");
  Schema(gen);
  Text(gen, "zrtfb_");
  Text(gen, lower);
  Text(gen, "() RETURNS trigger AS $$\n");
  Open(gen, "DECLARE");
  Text(gen, "ret RECORD;\n");
  Callbacks(gen, t->BeforeCount, t->Before, 1);
  Close(gen);
  Open(gen, "BEGIN");
  // ret is the row the callbacks work on, and "#set_column" writes to it. A BEFORE trigger's
  // returned row is the one stored, so those changes take effect; for a delete, returning the
  // non-null OLD lets it go ahead.
  Open(gen, "IF TG_OP='DELETE' THEN");
  Text(gen, "ret=OLD;\n");
  Close(gen);
  Open(gen, "ELSE");
  Text(gen, "ret=NEW;\n");
  Close(gen);
  Text(gen, "END IF;\n");
  Callbacks(gen, t->BeforeCount, t->Before, 0);
  Text(gen, "RETURN ret;\n");
  Close(gen);
  Text(gen, "END;\n");
  FunctionEnd(gen);
}

// The notification of a table without AFTER callbacks and without time-condition column: nothing
// can change the parameters or the state, so they are written as their fixed values, and with an
// empty S and J the payload always fits.
void FixedNotification(DbGen* gen) {
  const DbTable* t = gen->Table;
  // Has the same keys as Notification, so a listener can read both kinds alike; a key added there
  // belongs here too.
  Text(gen, "PERFORM pg_notify('subscribe',json_build_object('N',");
  if (t->Node) {
    Text(gen, "ret.");
    Text(gen, t->Node->Name);
  } else {
    Text(gen, "-1");
  }
  Text(gen, ",'E',event,'T',TG_RELNAME,'C',0,'K',ret.");
  Text(gen, t->Key ? t->Key->Name : "Id");
  Text(gen, ",'I',0,'S','','J','')::text);\n");
}

void AfterFunction(DbGen* gen, const std::string& lower, bool notifies) {
  const DbTable* t = gen->Table;
  const DbColumn* q = t->TimeCondition;
  const char* key = t->Key ? t->Key->Name : "Id";
  // PL/pgSQL prepares every expression it evaluates once per transaction: a table whose frame no
  // callback reads or writes gets only the variables its notification needs (event and ret, set by
  // the dispatch on every path) instead of the whole set.
  const bool fixed = notifies && t->AfterCount == 0 && !q;
  Text(gen, "CREATE OR REPLACE FUNCTION ");
  Schema(gen);
  Text(gen, "zrtfa_");
  Text(gen, lower);
  Text(gen, "() RETURNS trigger AS $$\n");
  Open(gen, "DECLARE");
  Text(gen, "ret RECORD;\n");
  if (fixed) {
    Text(gen, "event integer;\n");
  } else if (notifies) {
    // text, not a bounded varchar: long parameters must not fail the user's own statement.
    Text(gen, "event integer;\npar_int integer;\npar_string text;\npar_java text;\nact_tc integer;\n");
    if (q) Text(gen, "act_tc_bool boolean;\nact_tc_old_bool boolean;\ntc_event integer;\n");
    Text(gen, "json_result text;\n");
  }
  Callbacks(gen, t->AfterCount, t->After, 1);
  Close(gen);
  Open(gen, "BEGIN");
  // These start values matter because variables begin as null in PL/pgSQL: "event=event|4" would
  // stay null, and a null text would reach the payload as null.
  if (notifies && !fixed) {
    Text(gen, "event=0;\npar_int=0;\npar_string='';\npar_java='';\nact_tc=0;\n");
    if (q) Text(gen, "act_tc_bool=true;\nact_tc_old_bool=true;\n");
  }
  bool opened = false;
  if (notifies || t->FanoutCount) {
    Open(gen, "IF TG_OP='INSERT' THEN");
    opened = true;
    Text(gen, "ret=NEW;\n");
    // The operations are single bits (1 insert, 2 update, 4 delete), so "#set_event" can add
    // further bits without losing the operation.
    if (notifies) Text(gen, "event=1;\n");
    // Gives the new row one companion row per active instance, made of the instance's Id as node
    // and the new key.
    for (uint32_t i = 0; i < t->FanoutCount; ++i) {
      const DbTable* x = t->Fanout[i];
      Text(gen, "insert into ");
      Schema(gen);
      Text(gen, x->Name);
      Text(gen, " (");
      Text(gen, x->Node ? x->Node->Name : "Node");
      Text(gen, ",");
      Text(gen, x->Key ? x->Key->Name : "Id");
      Text(gen, ") select Id,NEW.");
      Text(gen, key);
      Text(gen, " from ");
      Schema(gen);
      Text(gen, "DB_ITF_ACTIVE_INSTANCES;\n");
    }
  }
  // Without notification an update matters only when a changed time condition has to be copied to
  // the fan-out tables.
  bool updateBranch = notifies || (t->FanoutCount && q);
  if (updateBranch) {
    Close(gen);
    // Joins with the "IF" of the next Open to form "ELSIF". When no insert branch was opened, the
    // delete test starts with a plain "IF" instead.
    Text(gen, "ELS");
    Open(gen, "IF TG_OP='UPDATE' THEN");
    Text(gen, "ret=NEW;\n");
    if (notifies) Text(gen, "event=2;\n");
    if (q && t->FanoutCount) {
      Open(gen, std::string("IF NEW.") + q->Name + " IS DISTINCT FROM OLD." + q->Name + " THEN");
      for (uint32_t i = 0; i < t->FanoutCount; ++i) {
        const DbTable* x = t->Fanout[i];
        Text(gen, "update ");
        Schema(gen);
        Text(gen, x->Name);
        Text(gen, " set ");
        Text(gen, x->TimeCondition ? x->TimeCondition->Name : q->Name);
        Text(gen, "=NEW.");
        Text(gen, q->Name);
        Text(gen, " where ");
        Text(gen, x->Key ? x->Key->Name : "Id");
        Text(gen, "=NEW.");
        Text(gen, key);
        Text(gen, ";\n");
      }
      Close(gen);
      Text(gen, "END IF;\n");
    }
  }
  if (opened) {
    Close(gen);
    Text(gen, "ELS");
  }
  Open(gen, "IF TG_OP='DELETE' THEN");
  Text(gen, "ret=OLD;\n");
  // Removes or detaches rows that refer to the deleted one through a type column plus id columns,
  // a link that a foreign key cannot express because the type decides which table is meant.
  for (uint32_t i = 0; i < t->DeleteRuleCount; ++i) {
    const DbDeleteRule& r = t->DeleteRules[i];
    if (r.SetNull) {
      Text(gen, "update ");
      Schema(gen);
      Text(gen, r.Target->Name);
      Text(gen, " set ");
      for (uint32_t c = 0; c < r.ColumnCount; ++c) {
        if (c) Text(gen, ",");
        Text(gen, r.TargetIdColumns[c]->Name);
        Text(gen, "=null");
      }
    } else {
      Text(gen, "delete from ");
      Schema(gen);
      Text(gen, r.Target->Name);
    }
    // The type value is part of the condition, so rows with the same id that point to another kind
    // of object stay untouched.
    Text(gen, " where ");
    Text(gen, r.TargetTypeColumn->Name);
    Text(gen, "=");
    DbSqlAppendInt(gen->Script, int32_t(r.TypeValue));
    for (uint32_t c = 0; c < r.ColumnCount; ++c) {
      Text(gen, " and ");
      Text(gen, r.TargetIdColumns[c]->Name);
      Text(gen, "=OLD.");
      Text(gen, r.Columns[c]->Name);
    }
    Text(gen, ";\n");
  }
  if (notifies) Text(gen, "event=4;\n");
  // Without an update branch, the operations not tested above still need ret, since the callbacks
  // and the final RETURN use it.
  if (!updateBranch) {
    Close(gen);
    Open(gen, " ELSE");
    Text(gen, "ret=NEW;\n");
  }
  Close(gen);
  Text(gen, "END IF;\n");
  // The place matters: the callbacks can read ret and event set by the branches, and what they
  // change in event or the parameters still reaches the notification.
  Callbacks(gen, t->AfterCount, t->After, 0);
  if (notifies && q) {
    std::string qn = q->Name;
    Open(gen, "IF ret." + qn + " is not null THEN");
    Text(gen, "select Started into act_tc_bool from ");
    Schema(gen);
    Text(gen, "DB_ITF_SCHEDULERS where Id=ret." + qn + ";\n");
    // A schedule that is not started, or whose row is missing and gives null, counts as inactive
    // and sets state 1. Without a time condition act_tc_bool keeps its start value true and the
    // state stays 0.
    Open(gen, "IF act_tc_bool=false or act_tc_bool is null THEN");
    Text(gen, "act_tc_bool=false;\nact_tc=1;\n");
    Close(gen);
    Text(gen, "END IF;\n");
    Close(gen);
    Text(gen, "END IF;\n");
    Open(gen, "IF TG_OP='UPDATE' THEN");
    Open(gen, "IF NEW." + qn + " IS DISTINCT FROM OLD." + qn + " THEN");
    Open(gen, "IF OLD." + qn + " is not null THEN");
    Text(gen, "select Started into act_tc_old_bool from ");
    Schema(gen);
    Text(gen, "DB_ITF_SCHEDULERS where Id=OLD." + qn + ";\n");
    Close(gen);
    Text(gen, "END IF;\n");
    // An update that switches the row between active and inactive schedules sends one notification
    // more than usual. If the old schedule's row is missing, the comparison is null and the block
    // is skipped.
    Open(gen, "IF act_tc_old_bool!=act_tc_bool THEN");
    Open(gen, "IF act_tc_old_bool THEN");
    // From active to inactive, listeners first get event 4 with state 2, as for a delete, and then
    // the usual notification with state 1.
    Notification(gen, "4", "2");
    Close(gen);
    Open(gen, "\nELSE");
    Notification(gen, "event", "0");
    // From inactive to active, the update itself goes out first with state 0; event and act_tc are
    // then changed so that the final notification reports event 1, an insert, with state 2.
    Text(gen, "\nact_tc=2;\nevent=1;");
    Close(gen);
    Text(gen, "\nEND IF;");
    Text(gen, "\nPERFORM pg_notify('subscribe',json_result);");
    Close(gen);
    Text(gen, "\nEND IF;");
    Close(gen);
    Text(gen, "\nEND IF;");
    Close(gen);
    Text(gen, "END IF;\n");
  }
  if (fixed) {
    FixedNotification(gen);
  } else if (notifies) {
    // A callback can suppress the notification by clearing event to 0.
    Open(gen, "IF event != 0 THEN");
    Notification(gen, "event", "act_tc");
    Text(gen, "\nPERFORM pg_notify('subscribe',json_result);\n");
    Close(gen);
    Text(gen, "END IF;\n");
  }
  Text(gen, "RETURN ret;\n");
  Close(gen);
  Text(gen, "END;\n");
  FunctionEnd(gen);
}

void TriggerText(DbGen* gen, bool before, const std::string& lower) {
  Text(gen, "CREATE TRIGGER ");
  Text(gen, before ? "zrtb_" : "zrta_");
  // Both prefixes have five characters, so the placeholder begins at the same offset in either
  // text; DbGenTableTriggers relies on that when it writes the digest over it.
  Text(gen, kPlaceholder);
  Text(gen, before ? " BEFORE INSERT OR UPDATE OR DELETE ON " : " AFTER INSERT OR UPDATE OR DELETE ON ");
  Schema(gen);
  Text(gen, gen->Table->Name);
  Text(gen, " FOR EACH ROW EXECUTE PROCEDURE ");
  Schema(gen);
  Text(gen, before ? "zrtfb_" : "zrtfa_");
  Text(gen, lower);
  Text(gen, "();");
}

}  // namespace

// ---- generator set-up ----

void DbGenInitCatalog(DbCatalog* catalog, DbGen* gen, int32_t mode) {
  memset(static_cast<void*>(gen), 0, sizeof *gen);
  gen->Catalog = catalog;
  gen->Mode = mode;
  for (DbSql*& w : gen->Work) w = DbSqlCreate(catalog, 1, kWorkCapacity);
  gen->Script = DbSqlCreate(catalog, 1, kScriptCapacity);
  gen->FuncNames = DbSqlCreate(catalog, 1, kNamesCapacity);
  // -1 marks a text that was not made, since 0 is a valid segment number.
  for (int32_t& r : gen->Results) r = -1;
  // At -1 no directive is open, so the first Expand uses Work[0], where DbGenPrintf picks up the
  // result.
  gen->Depth = -1;
}

void DbGenInit(DbItf* itf, DbGen* gen, int32_t mode) {
  DbGenInitCatalog(DbItfCatalog(itf), gen, mode);
  // Set after the call, because DbGenInitCatalog clears the whole structure.
  gen->Owner = itf;
}

DbGen* DbGenCreate(DbCatalog* catalog, int32_t mode) {
  auto* gen = static_cast<DbGen*>(DbModAlloc(sizeof(DbGen)));
  DbGenInitCatalog(catalog, gen, mode);
  return gen;
}

// Forgets the texts, marks and results of the previous table and restarts the statement walk.
// FuncNames is not cleared, so the stored-function names of successive tables collect there.
void DbGenTableReset(DbGen* gen, const DbTable* table) {
  for (int i = 0; i < kDbGenBuilders; ++i) {
    DbSqlReset(gen->Work[i]);
    gen->ClauseWritten[i] = 0;
  }
  DbSqlReset(gen->Script);
  gen->Table = table;
  gen->FuncFirst = 0;
  gen->FuncCount = 0;
  gen->IterBuilder = 0;
  gen->IterSegment = 0;
  memset(gen->ColumnSeen, 0, sizeof gen->ColumnSeen);
  memset(gen->IndexSeen, 0, sizeof gen->IndexSeen);
  memset(gen->ForeignSeen, 0, sizeof gen->ForeignSeen);
  for (int32_t& r : gen->Results) r = -1;
}

const char* DbGenSegment(const DbSql* sql, uint32_t i) {
  if (i >= sql->SegCount || sql->Offsets[i] == DB_SQL_NULL_SEGMENT) return nullptr;
  return sql->Text + sql->Offsets[i];
}

// Returns null for a number out of range and for a text the current table does not need.
const char* DbGenResult(DbGen* gen, int which) {
  if (which < 0 || which >= DB_GEN_RESULTS || gen->Results[which] < 0) return nullptr;
  return DbGenSegment(gen->Script, uint32_t(gen->Results[which]));
}

// ---- the line writer ----

void DbGenPrintf(DbGen* gen, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatting comes before expansion, so a "#" in an inserted value acts as a directive as well,
  // and a literal percent sign must be doubled in the format.
  vsnprintf(gen->Line, sizeof gen->Line, format, args);  // cut to 9999 characters
  va_end(args);
  gen->Depth = -1;
  // Remembers the line's own indentation, which PutBreak repeats when one directive expands to
  // several lines.
  gen->LeadLen = 0;
  while (gen->Line[gen->LeadLen] == ' ' || gen->Line[gen->LeadLen] == '\t') ++gen->LeadLen;
  DbSql* script = gen->Script;
  const char* p = gen->Line;
  while (*p) {
    if (*p != '#') {
      const char* plain = p;
      while (*p && *p != '#') ++p;
      DbSqlAppendN(script, plain, size_t(p - plain));
      continue;
    }
    if (p[1] == '#') {
      DbSqlPutChar(script, '#');
      p += 2;
      continue;
    }
    // A directive has to be complete within one call, because its arguments end at the end of this
    // line at the latest.
    p = Expand(gen, p + 1);
    PutSql(script, gen->Work[0]);
  }
  DbSqlPutChar(script, '\n');
}

// ---- the trigger frame ----

void DbGenTableTriggers(DbGen* gen, const DbTable* table) {
  gen->Table = table;
  std::string lower = Lower(table->Name);
  // The two function names are made before the early return below, so they are available even for
  // a table that needs no trigger.
  gen->Results[DB_GEN_BEFORE_FUNC_NAME] = NewSegment(gen);
  Text(gen, "zrtfb_" + lower);
  gen->Results[DB_GEN_AFTER_FUNC_NAME] = NewSegment(gen);
  Text(gen, "zrtfa_" + lower);

  bool notifies = (table->Flags & DB_TABLE_F_SUBSCRIBABLE) || table->AfterCount;
  bool needAfter = notifies || table->DeleteRuleCount || table->FanoutCount;
  bool needBefore = table->BeforeCount > 0;
  // A table without triggers may still own stored functions.
  if (!needAfter && !needBefore && !table->FuncCount) return;

  KerMd5 md5;
  KerMd5Init(&md5);
  if (needBefore) {
    gen->Results[DB_GEN_BEFORE_TRIGGER_TEXT] = NewSegment(gen);
    TriggerText(gen, true, lower);
    gen->Results[DB_GEN_BEFORE_FUNC_TEXT] = NewSegment(gen);
    BeforeFunction(gen, lower);
    // Hashed while the placeholder is still in place, so the digest does not depend on itself. One
    // digest covers the trigger and function texts, so a change in any one of them, a stored
    // function included, renames both triggers.
    Md5Segment(gen, &md5, gen->Results[DB_GEN_BEFORE_TRIGGER_TEXT], false);
    Md5Segment(gen, &md5, gen->Results[DB_GEN_BEFORE_FUNC_TEXT], false);
  }
  if (needAfter) {
    gen->Results[DB_GEN_AFTER_TRIGGER_TEXT] = NewSegment(gen);
    TriggerText(gen, false, lower);
    gen->Results[DB_GEN_AFTER_FUNC_TEXT] = NewSegment(gen);
    AfterFunction(gen, lower, notifies);
    Md5Segment(gen, &md5, gen->Results[DB_GEN_AFTER_TRIGGER_TEXT], false);
    Md5Segment(gen, &md5, gen->Results[DB_GEN_AFTER_FUNC_TEXT], false);
  }
  // Names and texts follow in pairs: the name of function i is segment FuncFirst+2*i and its text
  // the one after. A body must therefore not start segments of its own.
  gen->FuncFirst = gen->Script->SegCount;
  gen->FuncCount = table->FuncCount;
  for (uint32_t i = 0; i < table->FuncCount; ++i) {
    const DbStoredFunc& f = table->Funcs[i];
    int32_t name = NewSegment(gen);
    Text(gen, "zrf_");
    Text(gen, f.Name);
    int32_t text = NewSegment(gen);
    Text(gen, "CREATE OR REPLACE FUNCTION ");
    Schema(gen);
    Text(gen, "zrf_");
    Text(gen, f.Name);
    Text(gen, "(");
    Text(gen, f.Args ? f.Args : "");
    Text(gen, ") RETURNS ");
    Text(gen, f.Returns ? f.Returns : "void");
    Text(gen, " AS $$\n");
    Open(gen, "DECLARE");
    if (f.Body) f.Body(gen, 1);
    Close(gen);
    Open(gen, "BEGIN");
    if (f.Body) f.Body(gen, 0);
    Close(gen);
    Text(gen, "END;\n");
    FunctionEnd(gen);
    Md5Segment(gen, &md5, name, true);
    Md5Segment(gen, &md5, text, false);
    DbSqlNewSegment(gen->FuncNames);
    DbSqlAppend(gen->FuncNames, "zrf_");
    DbSqlAppend(gen->FuncNames, f.Name);
  }
  uint8_t digest[16];
  KerMd5Final(&md5, digest);
  char hex[33];
  KerMd5Hex(digest, hex);
  // The digits replace the placeholder in the trigger texts; the names become new segments.
  for (int which : {DB_GEN_BEFORE_TRIGGER_TEXT, DB_GEN_AFTER_TRIGGER_TEXT}) {
    if (gen->Results[which] < 0) continue;
    char* text = gen->Script->Text + gen->Script->Offsets[gen->Results[which]];
    // Copies exactly the 32 digits over the 32 placeholder characters, so the length of the text
    // and the segments behind it stay as they are.
    memcpy(text + strlen("CREATE TRIGGER zrtb_"), hex, 32);
    int nameSlot = which == DB_GEN_BEFORE_TRIGGER_TEXT ? DB_GEN_BEFORE_TRIGGER_NAME : DB_GEN_AFTER_TRIGGER_NAME;
    gen->Results[nameSlot] = NewSegment(gen);
    Text(gen, which == DB_GEN_BEFORE_TRIGGER_TEXT ? "zrtb_" : "zrta_");
    Text(gen, hex);
  }
}

void DbItfMonitoringCountTrigGen(DbGen* gen, int declare) {
  if (declare) return;
  // Expands to "if (TG_OP='INSERT') or (TG_OP='DELETE') then"; an update does not change the
  // number of rows.
  DbGenPrintf(gen, "#if(#insert or #delete)");
  // to_regclass gives null for a table that does not exist, where a direct reference would raise
  // an error, so inserts and deletes work before the monitoring table is created.
  DbGenPrintf(gen, "if to_regclass('db_itf_monitoring') is not null then");
  DbGenPrintf(gen, "perform zrf_db_itf_monitoring_update_count(TG_OP, TG_TABLE_NAME);");
  DbGenPrintf(gen, "end if;");
  DbGenPrintf(gen, "#endif");
}
