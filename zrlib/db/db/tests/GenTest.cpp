// Trigger generator and DDL builder without a database: macro expansion, trigger frames, names,
// create statements and the comparison of existing items with the descriptors.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "zrlib/db/db/DbArena.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbValue.h"

namespace {

// Row layout behind the descriptors below. No row is ever filled here: the struct only supplies
// offsets and the size that the table descriptors carry, so the tests exercise descriptors and
// generated text alone.
struct Rec {
  int32_t Id;
  int32_t Owner;
  char* Name;
  int32_t Node;
  int32_t Sched;
  int32_t Count;
  int64_t Big;
};

// Columns refer to their defaults by address, so these need static storage. The text default is
// the address of the pointer, not of the characters, and its quote has to come out doubled in the
// DDL, as 'it''s'.
const int32_t kMinusOne = -1;
const int32_t kFive = 5;
const char* const kHello = "it's";

const DbColumn kOwnerCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(Rec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
};
const DbTable kOwner = {"OWNER", 0, 0, 0, sizeof(Rec), &kOwnerCols[0], nullptr, nullptr, nullptr, 0,
                        nullptr, 1, kOwnerCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

// The order matters: the key lists, indexes, delete rule and table descriptors below pick columns
// by position, and Notifying() describes only the first three. Insert new columns at the end, or
// adjust those positions and the expected create statement.
const DbColumn kItemCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(Rec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "OWNER", offsetof(Rec, Owner), 4, &kMinusOne, nullptr, 0, DB_KIND_REFERENCE, -1},
    {DB_COL_VARCHAR, "NAME", offsetof(Rec, Name), 64, &kHello, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_INTEGER, "NODE", offsetof(Rec, Node), 4, nullptr, nullptr, 0, DB_KIND_NODE, -1},
    {DB_COL_INTEGER, "SCHED", offsetof(Rec, Sched), 4, nullptr, nullptr, 0, DB_KIND_TIME_CONDITION, -1},
    {DB_COL_INTEGER, "COUNT", offsetof(Rec, Count), 4, &kFive, nullptr, 0, DB_KIND_DEFAULT, -1},
    {DB_COL_BIGINT, "BIG", offsetof(Rec, Big), 8, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_VALUE, -1},
};
const DbColumn* const kItemFkCols[] = {&kItemCols[1]};
const DbColumn* const kOwnerKey[] = {&kOwnerCols[0]};
const DbForeignKey kItemFks[] = {{1, kItemFkCols, &kOwner, kOwnerKey, 1}};
const DbColumn* const kIndexCols[] = {&kItemCols[2], &kItemCols[5]};
// Paired by position with kIndexCols. For NAME the value 3 comes out as "lower(NAME) asc", for
// COUNT the value 2 as "COUNT desc".
const uint32_t kIndexModes[] = {3, 2};
// Two ways to describe an index: by a column list with modes, or by a ready expression with no
// columns. The last field separates "create unique index" for ITEM_NAME from plain "create index"
// for ITEM_EXPR.
const DbIndex kItemIndexes[] = {{nullptr, "ITEM_NAME", 2, kIndexCols, kIndexModes, 1},
                                {"lower(NAME)", "ITEM_EXPR", 0, nullptr, nullptr, 0}};
// SCHED and NODE are named again here, outside the column list. The node column also joins the
// primary key, which becomes (ID,NODE).
const DbTable kItem = {"ITEM", 0, 0, 0, sizeof(Rec), &kItemCols[0], &kItemCols[4], &kItemCols[3], nullptr, 0,
                       nullptr, 7, kItemCols, 1, kItemFks, 2, kItemIndexes, 0, nullptr, {}};

// Gives each test its own arena, catalog and generator. The generator keeps its output until it is
// reset, so the helpers reset it to kItem before they write.
class GenTest : public ::testing::Test {
 protected:
  DbArena arena_;
  DbArena* previous_ = nullptr;
  DbCatalog catalog_;
  DbGen* gen_ = nullptr;
  void SetUp() override {
    DbArenaInit(&arena_);
    // Bound before the catalog and generator are set up, with the earlier binding kept for
    // TearDown.
    previous_ = DbArenaBind(&arena_);
    // The schema name given here is the "public." prefix in the expected statements and the
    // search_path of the trigger functions.
    DbCatalogInit(&catalog_, "public", nullptr);
    DbTypeTableInit(catalog_.Types);
    gen_ = DbGenCreate(&catalog_, 3);
  }
  void TearDown() override {
    // The earlier binding comes back before the reset, so that the thread is not left bound to an
    // arena that has just been emptied.
    DbArenaBind(previous_);
    DbArenaReset(&arena_);
  }
  std::string Line(const char* line) {
    DbGenTableReset(gen_, &kItem);
    // The line goes in as an argument, not as the format, because some cases contain a percent
    // sign, such as #invalid('bad %',NEW.Id), which printf formatting would take for a conversion.
    DbGenPrintf(gen_, "%s", line);
    return DbSqlTerminate(gen_->Script);
  }
  // Drains the generator until it has no further statement and copies each text, so the result
  // stays usable after the next reset.
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (const char* s; (s = DbGenNextStatement(gen_));) out.emplace_back(s);
    return out;
  }
  // The mode is set before the reset and the alter head. As the column cases show, 0 only verifies
  // and refuses differences, 1 tolerates an undescribed column, and 3 writes the statements that
  // bring the table in line.
  void Alter(int mode) {
    gen_->Mode = mode;
    DbGenTableReset(gen_, &kItem);
    DbGenAlterHead(gen_);
  }
};

// Arguments split at top-level commas only: in #iterate_select(r,select f(1,2) from t) the comma
// inside f stays in the query. An unknown macro with arguments loses its name but keeps them, so
// #unknown(x,y) gives (x,y), while a bare #Abc just loses the hash sign.
TEST_F(GenTest, MacroLinesExpandExactly) {
  struct Case {
    const char* line;
    const char* expansion;
  } cases[] = {
      {"#set_parjava_json_columns(NEW,Id,Type,ExtId)",
       "par_java=json_build_object('Id',NEW.Id,'Type',NEW.Type,'ExtId',NEW.ExtId);"},
      {"#set_parstring_json_columns(cond)", "par_string=row_to_json(ret);"},
      {"#set_parstring_json_columns(Whatever,A)", "par_string=json_build_object('A',OLD.A);"},
      {"#if (#changed(GenerateId) and #new(GenerateId)<>0)",
       "if (OLD.GenerateId is distinct from NEW.GenerateId) and NEW.GenerateId<>0 then"},
      {"#changed(A,B)", "(OLD.A is distinct from NEW.A or OLD.B is distinct from NEW.B)"},
      {"#case(1,2)x", "when 1,2 then x"},
      {"#is_same(a,b)", "(a is distinct from b)"},
      {"a ## b", "a # b"},
      {"#unknown(x,y) #Abc", "(x,y) Abc"},
      {"#elseif(#old(A)=1)#else#endif", "elsif OLD.A=1 then else end if;"},
      {"#iterate_select(r,select f(1,2) from t)#iterate_end", "for r in select f(1,2) from t loop end loop;"},
      {"#switch(x)#case_default#endswitch", "case x else end case;"},
      {"#insert or #update or #delete", "(TG_OP='INSERT') or (TG_OP='UPDATE') or (TG_OP='DELETE')"},
      {"#set_event(8)#reset_event(2)#event_is_set(4)", "event=event|8;event=event&(~2);((event&4)=4)"},
      {"#set_parint(3)#set_parint_from_column(Id)", "par_int=3;par_int=ret.Id;"},
      {"#set_parstring('a')#set_parjava_from_column(B)", "par_string='a';par_java=ret.B;"},
      {"#set_parstring_json_vals(a,1,b,NEW.X)", "par_string=json_build_object('a',1,'b',NEW.X);"},
      {"#set_column(Name,#get_column(Other))", "ret.Name=ret.Other;"},
      {"#invalid('bad %',NEW.Id)", "RAISE EXCEPTION 'bad %',NEW.Id;"},
      {"#check_ip(NEW.Addr)",
       "if host(NEW.Addr::inet)<>NEW.Addr then raise exception 'invalid input syntax for type inet: \"%\"',"
       "NEW.Addr;end if;"},
      {"\t#set_event_columns(8,Name,lower(Contact_pInfo))",
       "\tif OLD.Name is distinct from NEW.Name or\n\t\tlower(OLD.Contact_pInfo) is distinct from "
       "lower(NEW.Contact_pInfo) then\n\t\tevent=event|8;\n\tend if;"},
  };
  // The generator ends each printed line with a newline, which the table leaves out and the
  // comparison adds.
  for (const Case& c : cases) EXPECT_EQ(Line(c.line), std::string(c.expansion) + "\n") << c.line;
}

TEST_F(GenTest, OversizedNamesAndDeepNestingAreHarmless) {
  std::string longName = "#" + std::string(300, 'a') + "(x)";
  // A 300-letter name is treated like any unknown macro: the name goes, the argument list stays.
  EXPECT_EQ(Line(longName.c_str()), "(x)\n");
  std::string deep = Line("#if(#if(#if(#if(#if(#if(x))))))");
  // Only the start is pinned down, so the text produced for the innermost levels may change
  // without failing this test.
  EXPECT_EQ(deep.rfind("if if ", 0), 0u) << deep;
  std::string huge(20000, 'x');
  // An expanded line is cut at 9999 characters and still gets its newline, so 20000 characters in
  // give 10000 out.
  EXPECT_EQ(Line(huge.c_str()).size(), 9999u + 1);
}

// Callbacks run once for the declarations, with declare nonzero, and once for the body. This one
// needs no variable of its own and so writes nothing in the first pass.
void AfterLines(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parstring_from_column(NAME)");
}
// Differs from AfterLines by one letter, the smallest change that must still alter the
// fingerprint. NAMF is no column of the table, which does not matter because the text is never
// run.
void AfterLinesChanged(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parstring_from_column(NAMF)");
}
void BeforeLines(DbGen* gen, int declare, uint32_t) {
  if (declare) {
    DbGenPrintf(gen, "n integer;");
    return;
  }
  DbGenPrintf(gen, "#if(#new(COUNT)<0) #invalid('negative') #endif");
}
// The body uses the parameter a, which is declared in the argument text of kFuncs, so there is
// nothing to declare here.
void FuncBody(DbGen* gen, int declare) {
  if (!declare) DbGenPrintf(gen, "RETURN a+1;");
}

const DbGenCallback kAfter[] = {AfterLines};
const DbGenCallback kAfterChanged[] = {AfterLinesChanged};
const DbGenCallback kBefore[] = {BeforeLines};
const DbStoredFunc kFuncs[] = {{FuncBody, "item_next", "a integer", "integer"}};

// Builds a NOTE table that has the before callback and the stored function in every case, while
// the after callback is optional and a null one gives a count of 0. The node column may lie
// outside the three described columns, as kItemCols[3] does.
DbTable Notifying(const DbGenCallback* after, uint32_t flags = 0, const DbColumn* node = nullptr) {
  return {"NOTE", flags, 0, 0, sizeof(Rec), &kItemCols[0], nullptr, node, nullptr, 0, nullptr, 3, kItemCols, 0,
          nullptr, 0, nullptr, 0, nullptr, {}, after ? 1u : 0u, after, 1, kBefore, 1, kFuncs};
}

TEST_F(GenTest, TriggerFramesAndFingerprint) {
  DbTable table = Notifying(kAfter);
  DbGenTableReset(gen_, &table);
  DbGenTableTriggers(gen_, &table);
  // The results are copied into strings because the same generator is reset and filled for other
  // tables further down, while these values are still compared.
  std::string after = DbGenResult(gen_, DB_GEN_AFTER_FUNC_TEXT);
  std::string before = DbGenResult(gen_, DB_GEN_BEFORE_FUNC_TEXT);
  std::string afterName = DbGenResult(gen_, DB_GEN_AFTER_TRIGGER_NAME);
  std::string beforeName = DbGenResult(gen_, DB_GEN_BEFORE_TRIGGER_NAME);
  EXPECT_EQ(std::string(DbGenResult(gen_, DB_GEN_AFTER_FUNC_NAME)), "zrtfa_note");
  // A five-character prefix plus a 32-character fingerprint makes 37 characters, within
  // PostgreSQL's default identifier limit of 63 bytes. Both triggers share the fingerprint.
  ASSERT_EQ(afterName.size(), 5u + 32);
  EXPECT_EQ(afterName.substr(0, 5), "zrta_");
  EXPECT_EQ(beforeName, "zrtb_" + afterName.substr(5));
  EXPECT_NE(std::string(DbGenResult(gen_, DB_GEN_AFTER_TRIGGER_TEXT)).find("CREATE TRIGGER " + afterName +
                                                                            " AFTER INSERT OR UPDATE OR DELETE ON "
                                                                            "public.NOTE FOR EACH ROW EXECUTE "
                                                                            "PROCEDURE public.zrtfa_note();"),
            std::string::npos);
  // Dispatch, payload keys in order, no node column: N is -1; long parameters are text, cut when sent.
  for (const char* part : {"IF TG_OP='INSERT' THEN", "ELSIF TG_OP='UPDATE' THEN", "ELSIF TG_OP='DELETE' THEN",
                           "par_string=ret.NAME;", "IF event != 0 THEN", "par_string text;", "json_result text;",
                           "json_result=json_build_object('N',-1,'E',event,'T',TG_RELNAME,'C',act_tc,'K',ret.ID,"
                           "'I',par_int,'S',left(par_string,2048),'J',left(par_java,2048));",
                           "PERFORM pg_notify('subscribe',json_result);",
                           "SECURITY DEFINER SET search_path = public, pg_temp;"})
    EXPECT_NE(after.find(part), std::string::npos) << part << "\n" << after;
  // Assigning an overlong value to a varchar(2048) variable raises an error in PostgreSQL, which
  // would make the user's own insert or update fail; text cut by left() does not.
  EXPECT_EQ(after.find("varchar(2048)"), std::string::npos);
  EXPECT_NE(before.find("if NEW.COUNT<0 then RAISE EXCEPTION 'negative'; end if;"), std::string::npos) << before;
  ASSERT_EQ(gen_->FuncCount, 1u);
  EXPECT_EQ(std::string(DbGenSegment(gen_->Script, gen_->FuncFirst)), "zrf_item_next");
  EXPECT_EQ(std::string(DbGenSegment(gen_->FuncNames, 0)), "zrf_item_next");
  // The name is fixed by the generated texts: the same in every run of the program.
  EXPECT_EQ(afterName, "zrta_0670913a818bbcb92169bb140d9172f9");

  // A node column is sent as N; a changed line changes both names, other tables keep theirs.
  DbTable withNode = Notifying(kAfter, 0, &kItemCols[3]);
  DbGenTableReset(gen_, &withNode);
  DbGenTableTriggers(gen_, &withNode);
  EXPECT_NE(std::string(DbGenResult(gen_, DB_GEN_AFTER_FUNC_TEXT)).find("'N',ret.NODE,"), std::string::npos);
  DbTable changed = Notifying(kAfterChanged);
  DbGenTableReset(gen_, &changed);
  DbGenTableTriggers(gen_, &changed);
  EXPECT_NE(std::string(DbGenResult(gen_, DB_GEN_AFTER_TRIGGER_NAME)), afterName);
  // Only the after callback differs, yet the before trigger is renamed too, since one fingerprint
  // covers the texts of both.
  EXPECT_NE(std::string(DbGenResult(gen_, DB_GEN_BEFORE_TRIGGER_NAME)), beforeName);
  // Generating the first table again after two others must give its first name, which shows that
  // nothing carries over between tables in the generator.
  DbGenTableReset(gen_, &table);
  DbGenTableTriggers(gen_, &table);
  EXPECT_EQ(std::string(DbGenResult(gen_, DB_GEN_AFTER_TRIGGER_NAME)), afterName);
}

TEST_F(GenTest, WhichTriggersATableGets) {
  // Nothing to do: no trigger, no stored function.
  DbGenTableReset(gen_, &kOwner);
  DbGenTableTriggers(gen_, &kOwner);
  EXPECT_EQ(DbGenResult(gen_, DB_GEN_AFTER_TRIGGER_TEXT), nullptr);
  EXPECT_EQ(DbGenResult(gen_, DB_GEN_BEFORE_TRIGGER_TEXT), nullptr);
  EXPECT_EQ(gen_->FuncCount, 0u);

  // Delete rules only: one delete branch closed by ELSE, no event variables.
  const DbColumn* const own[] = {&kItemCols[0]};
  const DbColumn* const target[] = {&kItemCols[1]};
  // Read with the expected text: deleting a RULED row deletes the ITEM rows whose OWNER equals
  // OLD.ID, limited to those where COUNT is 7.
  const DbDeleteRule rules[] = {{1, own, &kItem, &kItemCols[5], 7, target, 0}};
  DbTable ruled = {"RULED", 0, 0, 0, sizeof(Rec), &kItemCols[0], nullptr, nullptr, nullptr, 0, nullptr, 1,
                   kItemCols, 0, nullptr, 0, nullptr, 1, rules, {}};
  DbGenTableReset(gen_, &ruled);
  DbGenTableTriggers(gen_, &ruled);
  std::string text = DbGenResult(gen_, DB_GEN_AFTER_FUNC_TEXT);
  // With no subscriber flag and no callback there is nothing to notify, so neither the event
  // variable nor an insert branch may appear.
  EXPECT_EQ(text.find("event integer"), std::string::npos);
  EXPECT_EQ(text.find("INSERT"), std::string::npos);
  EXPECT_NE(text.find("delete from public.ITEM where COUNT=7 and OWNER=OLD.ID;"), std::string::npos) << text;
  EXPECT_NE(text.find(" ELSE\n"), std::string::npos) << text;

  // Only subscribable: all three branches set the event, and with nothing that could change the
  // parameters the one notification sends their fixed values.
  DbTable sub = Notifying(nullptr, DB_TABLE_F_SUBSCRIBABLE);
  DbGenTableReset(gen_, &sub);
  DbGenTableTriggers(gen_, &sub);
  text = DbGenResult(gen_, DB_GEN_AFTER_FUNC_TEXT);
  // The whole text is compared. The event is 1, 2 or 4 for insert, update and delete, so it is
  // never 0 and the "IF event != 0" guard disappears. A delete returns OLD because there is no NEW
  // row. The ::text cast is needed because pg_notify takes text, not json.
  EXPECT_EQ(text,
            "CREATE OR REPLACE FUNCTION public.zrtfa_note() RETURNS trigger AS $$\n"
            "DECLARE\n\tret RECORD;\n\tevent integer;\n"
            "BEGIN\n"
            "\tIF TG_OP='INSERT' THEN\n\t\tret=NEW;\n\t\tevent=1;\n"
            "\tELSIF TG_OP='UPDATE' THEN\n\t\tret=NEW;\n\t\tevent=2;\n"
            "\tELSIF TG_OP='DELETE' THEN\n\t\tret=OLD;\n\t\tevent=4;\n"
            "\tEND IF;\n"
            "\tPERFORM pg_notify('subscribe',json_build_object('N',-1,'E',event,'T',TG_RELNAME,'C',0,'K',ret.ID,"
            "'I',0,'S','','J','')::text);\n"
            "\tRETURN ret;\n"
            "END;\n"
            "$$ LANGUAGE 'plpgsql' SECURITY DEFINER SET search_path = public, pg_temp;\n");
}

TEST_F(GenTest, CreateTableStatement) {
  DbGenCreateTable(gen_, &kItem);
  auto s = Statements();
  // The table comes first because the indexes need it. The foreign key is part of the create
  // statement, so OWNER has to exist before this is run.
  ASSERT_EQ(s.size(), 3u);
  // Width decides between serial and bigserial for generated columns. OWNER shows no default
  // because -1 on a reference column means none, while COUNT's default also brings "not null".
  EXPECT_EQ(s[0],
            "create table public.ITEM (ID serial,OWNER integer,NAME character varying(64) default 'it''s',"
            "NODE integer,SCHED integer,COUNT integer default 5 not null,BIG bigserial,PRIMARY KEY (ID,NODE),"
            "foreign key (OWNER) references public.OWNER (ID) ON DELETE SET NULL ON UPDATE SET NULL)");
  EXPECT_EQ(s[1], "create unique index ITEM_NAME on public.ITEM (lower(NAME) asc,COUNT desc)");
  EXPECT_EQ(s[2], "create index ITEM_EXPR on public.ITEM (lower(NAME))");
}

TEST_F(GenTest, ColumnComparison) {
  // One column as the database reports it, then the expected outcome. A null def means that no
  // default was found, and names match without regard to case, as "count" does for COUNT.
  struct Case {
    int mode;
    const char* name;
    const char* type;
    const char* def;
    int nullable;
    // 1 when the column is in line, tolerated or repaired by statements; 0 when it is refused.
    int result;
    // Order counts in the lost-sequence case: the sequence must exist before the default names it.
    // Its setval passes false, so the next value is exactly the one given: 42 if the highest ID is
    // 41, and 1 for an empty table.
    std::vector<std::string> statements;
  } cases[] = {
      // In line.
      {0, "count", "integer", "5", 0, 1, {}},
      {3, "NAME", "character varying(64)", "it's", 1, 1, {}},
      // A column the table does not describe: refused, kept, dropped (quoted when it needs it).
      {0, "Stray", "integer", nullptr, 1, 0, {}},
      {1, "Stray", "integer", nullptr, 1, 1, {}},
      {3, "Stray", "integer", nullptr, 1, 1, {"alter table public.ITEM drop \"Stray\""}},
      // Type, default and null changes in one alter.
      {3, "COUNT", "bigint", "6", 1, 1,
       {"alter table public.ITEM alter COUNT type integer,alter COUNT set default 5,alter COUNT set not null "}},
      // serial found where bigserial is described: type and sequence to 64 bits.
      {3, "BIG", "serial", nullptr, 1, 1,
       {"alter table public.ITEM alter BIG type bigint",
        "alter sequence public.ITEM_BIG_seq as bigint maxvalue 9223372036854775807"}},
      // A serial column whose sequence default was lost: the sequence is restored.
      {3, "ID", "integer", nullptr, 0, 1,
       {"create sequence if not exists public.item_id_seq as integer",
        "alter table public.ITEM alter ID set default nextval('public.item_id_seq'::regclass)",
        "alter sequence public.item_id_seq owned by public.ITEM.ID",
        "select setval('public.item_id_seq',coalesce((select max(ID) from public.ITEM),0)+1,false)"}},
      {0, "ID", "integer", nullptr, 0, 0, {}},
      // A reference whose default is -1 has no default.
      {3, "OWNER", "integer", "3", 1, 1, {"alter table public.ITEM alter OWNER drop default"}},
  };
  for (const Case& c : cases) {
    // Starts each case with a fresh alter head. The head alone must not come out as a statement:
    // cases that are in line expect an empty list.
    Alter(c.mode);
    EXPECT_EQ(DbGenAlterColumn(gen_, c.name, c.type, c.def, c.nullable), c.result) << c.name;
    EXPECT_EQ(Statements(), c.statements) << c.name << " mode " << c.mode;
  }
}

// The same names in both cases, to show that key columns and tables are matched without regard to
// case.
const char* const kLowOwner[] = {"owner"};
const char* const kLowId[] = {"id"};
const char* const kUpOwner[] = {"OWNER"};
const char* const kUpId[] = {"ID"};

TEST_F(GenTest, IndexAndForeignKeyComparison) {
  // Same terms, unique only in the description: rebuilt.
  Alter(3);
  // The terms match, with a missing direction read as asc, but the 0 says the existing index is
  // not unique. It is dropped by its found name and created again from the description.
  EXPECT_EQ(DbGenCheckIndex(gen_, 0, "item_name", "lower(name), count desc"), 1);
  // An index described by an expression is accepted by its name: the text "anything" does not
  // match lower(NAME), yet no statement results.
  EXPECT_EQ(DbGenCheckIndex(gen_, 0, "item_expr", "anything"), 1);
  EXPECT_EQ(DbGenCheckForeignKey(gen_, "fk1", 1, kLowOwner, "owner",
                                 kLowId, 4),
            1);
  // fk1 has already taken the only described key, so this identical constraint is surplus and is
  // dropped. The quote in its name is doubled inside the quoted identifier.
  EXPECT_EQ(DbGenCheckForeignKey(gen_, "fk\"2", 1, kLowOwner, "owner",
                                 kLowId, 4),
            1);
  // Drops are written while the existing items are compared; the create follows after them, once
  // it is known what is lacking.
  EXPECT_EQ(Statements(), (std::vector<std::string>{
                              "drop index public.item_name cascade ",
                              "alter table public.ITEM drop constraint \"fk\"\"2\"",
                              "create unique index ITEM_NAME on public.ITEM (lower(NAME) asc,COUNT desc)",
                          }));
  // Everything in line: nothing to run, and verification passes.
  Alter(0);
  // Repeated spaces and a spelled-out asc make no difference to the comparison.
  EXPECT_EQ(DbGenCheckIndex(gen_, 1, "ITEM_NAME", "lower(name) asc,  count  desc"), 1);
  EXPECT_EQ(DbGenCheckForeignKey(gen_, "fk1", 1, kUpOwner, "OWNER",
                                 kUpId, 4),
            1);
  // An index that the table does not describe is refused in mode 0, and no drop is written for it.
  EXPECT_EQ(DbGenCheckIndex(gen_, 1, "other", "name"), 0);
  EXPECT_TRUE(Statements().empty());
  // A cascade constraint does not match a set-null key.
  Alter(0);
  // The reset just before frees the key that fk1 had taken; without it the 0 could come from a
  // surplus constraint instead of from the differing action, 2 here against 4 above.
  EXPECT_EQ(DbGenCheckForeignKey(gen_, "fk1", 1, kLowOwner, "owner",
                                 kLowId, 2),
            0);
}

TEST_F(GenTest, IndexTermsFromTheDatabase) {
  DbSql* out = DbSqlCreate(&catalog_, 1, 64);
  std::vector<std::string> terms;
  // Each call writes one term to out and returns where the next call continues, or null when no
  // term is left. Runs of spaces shrink to one and a missing direction becomes asc, so "c  d"
  // gives "c d asc".
  for (const char* p = "a,  lower(b)   desc , c  d"; (p = DbIndexDefNextTerm(p, out));) {
    terms.emplace_back(DbSqlTerminate(out));
    // Without this reset the next term would be appended to the one just read.
    DbSqlReset(out);
  }
  EXPECT_EQ(terms, (std::vector<std::string>{"a asc", "lower(b) desc", "c d asc"}));
  // A column list far longer than any fixed buffer would hold.
  std::string longName(3000, 'n');
  DbSqlReset(out);
  // The returned position points into a temporary string that ends with this statement, so it is
  // only compared with null and not kept.
  ASSERT_NE(DbIndexDefNextTerm((longName + " desc,x").c_str(), out), nullptr);
  EXPECT_EQ(std::string(DbSqlTerminate(out)), longName + " desc");
}

}  // namespace
