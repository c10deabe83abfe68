// Schema synchronisation against the test cluster: creation from the descriptors, verification,
// repair of drift, generated triggers at work, and SQL_ENUMS renumbering.
#include <cstddef>
#include <string>
#include <vector>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/core/install/KerMd5.h"

// Runs DbSchemaPass on hand-written table and enumeration descriptors and checks the result by
// querying PostgreSQL's catalogs and by SQL that fires the generated triggers. SetUp starts the
// kernel, then empties the schema and resets the enumerations, which are mutable globals. Pass
// installs the descriptors and runs one mode: 0 verifies, 1 adds columns, 2 prepares, 3
// synchronises in full; it gives 1 for success and 0 when verification finds a difference. A
// typical test makes the schema with one pass, changes the database or the descriptors, and passes
// again. No extra module is needed, so this hook is empty.
void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

// Offsets do not matter here: the sync never reads records of these tables.
DbColumn Col(int32_t type, const char* name, uint32_t size = 4, const void* def = nullptr, uint8_t flags = 0,
             int32_t kind = DB_KIND_VALUE, const DbEnumDesc* e = nullptr) {
  return {type, name, 0, size, def, e, flags, kind, -1};
}

// Defaults are handed to Col as untyped pointers, so each constant must have the C type that
// belongs to its column: int16_t for SMALLINT, int32_t for BOOLEAN and INTEGER, double for DOUBLE.
const int16_t kSmallDefault = 3;
const int32_t kTrue = 1;
const double kDblDefault = 1.5;
// The apostrophe makes the default need escaping in the DDL. VARCHAR takes the address of this
// pointer, not the pointer itself.
const char* const kTxtDefault = "it's";
const int32_t kMinusOne = -1;

const DbColumn kSchedCols[] = {Col(DB_COL_INTEGER, "ID", 4, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY),
                               Col(DB_COL_BOOLEAN, "STARTED"), Col(DB_COL_BOOLEAN, "NEGATIVE")};
const DbTable kSched = {"DB_ITF_SCHEDULERS", 0, 0, 0, 16, &kSchedCols[0], nullptr, nullptr, nullptr, 0, nullptr, 3,
                        kSchedCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
// The test inserts instances 1 and 2 here, and one new PARENT row then gives two PARENT_NODE rows.
const DbColumn kInstCols[] = {Col(DB_COL_INTEGER, "ID", 4, nullptr, 0, DB_KIND_KEY)};
const DbTable kInst = {"DB_ITF_ACTIVE_INSTANCES", 0, 0, 0, 4, &kInstCols[0], nullptr, nullptr, nullptr, 0, nullptr, 1,
                       kInstCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

const DbColumn kCompanionCols[] = {Col(DB_COL_INTEGER, "ID", 4, nullptr, 0, DB_KIND_KEY),
                                   Col(DB_COL_INTEGER, "NODE", 4, nullptr, 0, DB_KIND_NODE),
                                   Col(DB_COL_INTEGER, "SCHED", 4, nullptr, 0, DB_KIND_TIME_CONDITION)};
// The three pointers after the record size are, in order, the key, the time condition and the node
// column, so the node column comes last although it is column 1 of the array.
const DbTable kCompanion = {"PARENT_NODE", 0, 0, 0, 8, &kCompanionCols[0], &kCompanionCols[2], &kCompanionCols[1],
                            nullptr, 0, nullptr, 3, kCompanionCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbTable* const kFanout[] = {&kCompanion};

// Declared ahead because the descriptors form a circle: PARENT's delete rule points to ALLTYPES,
// and the foreign keys of ALLTYPES point back to PARENT.
extern const DbTable kAll;
const DbColumn kParentCols[] = {Col(DB_COL_INTEGER, "ID", 4, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY),
                                Col(DB_COL_VARCHAR, "NAME", 40),
                                Col(DB_COL_INTEGER, "SCHED", 4, nullptr, 0, DB_KIND_TIME_CONDITION)};

// One column for each type under test. Rules, keys and indexes below refer to these columns by
// position (2 is SMALL, 3 INTV, 6 DBL, 7 TXT, 17 to 19 the references and SCHED), so a new column
// belongs at the end, and the count of 21 in kAll must follow.
const DbColumn kAllCols[] = {
    Col(DB_COL_BIGINT, "ID", 8, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY),
    Col(DB_COL_INTEGER, "NODE", 4, nullptr, 0, DB_KIND_NODE),
    Col(DB_COL_SMALLINT, "SMALL", 2, &kSmallDefault, 0, DB_KIND_DEFAULT),
    Col(DB_COL_INTEGER, "INTV"),
    Col(DB_COL_BOOLEAN, "BOOLV", 4, &kTrue),
    Col(DB_COL_REAL, "REALV"),
    Col(DB_COL_DOUBLE, "DBL", 8, &kDblDefault),
    Col(DB_COL_VARCHAR, "TXT", 64, &kTxtDefault),
    Col(DB_COL_BYTEA, "BYTES", 4),
    Col(DB_COL_IMAGE, "IMG", 16),
    Col(DB_COL_UINT32, "U32"),
    Col(DB_COL_TIMESTAMP, "TS", 8, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_TSRANGE, "TSR", 40),
    Col(DB_COL_DATE, "DT", 8, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_DATERANGE, "DR", 40),
    Col(DB_COL_JSONB, "JS", 8),
    Col(DB_COL_UUID, "UID", 8, nullptr, DB_COLUMN_F_GENERATED),
    Col(DB_COL_INTEGER, "PARENT_CASCADE", 4, nullptr, 0, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "PARENT_NULL", 4, &kMinusOne, 0, DB_KIND_REFERENCE),
    Col(DB_COL_INTEGER, "SCHED", 4, nullptr, 0, DB_KIND_TIME_CONDITION),
    Col(DB_COL_SMALLINT, "SEQ16", 2, nullptr, DB_COLUMN_F_GENERATED),
};
const DbColumn* const kRuleOwn[] = {&kParentCols[0]};
const DbColumn* const kRuleTarget[] = {&kAllCols[3]};
// Pairs PARENT's ID with INTV and names SMALL with the value 9. The test row is inserted with
// small 9 and later gets intv 1, the ID of the only parent.
const DbDeleteRule kParentRules[] = {{1, kRuleOwn, &kAll, &kAllCols[2], 9, kRuleTarget, 1}};

// Generator callbacks are also called with declare set, to emit variable declarations; this one
// has none, so it must print nothing then. Otherwise it prints template text that acts only on an
// update that changes NAME.
void ParentAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#update and #changed(NAME))");
  DbGenPrintf(gen, "\t#set_parstring_json_columns(NEW,NAME)");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kParentAfterList[] = {ParentAfter};
// Emits the body of a stored function in two calls: first the declaration of n, then the
// statements that use it. The parameter a comes from the argument text in kParentFuncs, and the
// database knows the function as zrf_parent_count.
void ParentCount(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "n integer;");
    return;
  }
  DbGenPrintf(gen, "select count(*) into n from PARENT where ID>=a;");
  DbGenPrintf(gen, "RETURN n;");
}
const DbStoredFunc kParentFuncs[] = {{ParentCount, "parent_count", "a integer", "integer"}};
// Counts stand beside their arrays and are written by hand: one fan-out table, three columns, one
// delete rule, one AFTER callback, one stored function. Change a count together with its array.
const DbTable kParent = {"PARENT", DB_TABLE_F_SUBSCRIBABLE, 0, 0, 8, &kParentCols[0], &kParentCols[2], nullptr,
                         nullptr, 1, kFanout, 3, kParentCols, 0, nullptr, 0, nullptr, 1, kParentRules, {},
                         1, kParentAfterList, 0, nullptr, 1, kParentFuncs};

const DbColumn* const kFkCascadeOwn[] = {&kAllCols[17]};
const DbColumn* const kFkNullOwn[] = {&kAllCols[18]};
const DbColumn* const kParentKey[] = {&kParentCols[0]};
// The last member picks the delete action. The two keys differ in it, and the test expects one
// cascading constraint and one that sets null.
const DbForeignKey kAllFks[] = {{1, kFkCascadeOwn, &kParent, kParentKey, 0}, {1, kFkNullOwn, &kParent, kParentKey, 1}};
const DbColumn* const kIdxTxtSmall[] = {&kAllCols[7], &kAllCols[2]};
const uint32_t kModesLowerAscDesc[] = {3, 2};
const DbColumn* const kIdxDbl[] = {&kAllCols[6]};
const uint32_t kModesAsc[] = {1};
const DbColumn* const kIdxTxt[] = {&kAllCols[7]};
const uint32_t kModesLowerDesc[] = {4};
// Each mode array runs parallel to its column array, one mode per column. The last index has no
// columns at all and is defined by its expression text alone.
const DbIndex kAllIndexes[] = {
    {nullptr, "ALLTYPES_TXT", 2, kIdxTxtSmall, kModesLowerAscDesc, 1},
    {nullptr, "ALLTYPES_DBL", 1, kIdxDbl, kModesAsc, 0},
    {nullptr, "ALLTYPES_TXT_DESC", 1, kIdxTxt, kModesLowerDesc, 0},
    {"lower(TXT),INTV", "ALLTYPES_EXPR", 0, nullptr, nullptr, 0},
};
// Runs before the row is stored, so it can still change it: an insert without INTV is stored with
// 0, and a negative INTV makes the statement fail. The doubled percent sign leaves a single one
// after DbGenPrintf has formatted the text.
void AllBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#insert and #new(INTV) is null) #set_column(INTV,0) #endif");
  DbGenPrintf(gen, "#if(#get_column(INTV)<0) #invalid('negative INTV %%',#get_column(INTV)) #endif");
}
void AllAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_event_columns(8,TXT,lower(TXT))");
  DbGenPrintf(gen, "#set_parint_from_column(INTV)");
}
const DbGenCallback kAllBeforeList[] = {AllBefore};
const DbGenCallback kAllAfterList[] = {AllAfter};
const DbTable kAll = {"ALLTYPES", DB_TABLE_F_SUBSCRIBABLE, 0, 0, 8, &kAllCols[0], &kAllCols[19], &kAllCols[1],
                      nullptr, 0, nullptr, 21, kAllCols, 2, kAllFks, 4, kAllIndexes, 0, nullptr, {},
                      1, kAllAfterList, 1, kAllBeforeList, 0, nullptr};

// S and J are wide enough for the 5000 characters that the payload test writes, far more than one
// notification can carry.
const DbColumn kNoteCols[] = {Col(DB_COL_INTEGER, "ID", 4, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY),
                              Col(DB_COL_VARCHAR, "S", 20000), Col(DB_COL_VARCHAR, "J", 20000)};
void NoteAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#set_parstring_from_column(S)");
  DbGenPrintf(gen, "#set_parjava_from_column(J)");
}
const DbGenCallback kNoteAfterList[] = {NoteAfter};
const DbTable kNote = {"NOTE", 0, 0, 0, 8, &kNoteCols[0], nullptr, nullptr, nullptr, 0, nullptr, 3, kNoteCols, 0,
                       nullptr, 0, nullptr, 0, nullptr, {}, 1, kNoteAfterList};

// Enumerations: the items change between passes like those of two program versions.
DbEnumItem g_colorV1[] = {{1, "RED", 0}, {2, "GREEN", 0}, {3, "BLUE", 0}};
// Against the first version RED stays, GREEN moves from 2 to 5 and BLUE is gone: the unchanged,
// the moved and the vanished item in one step.
DbEnumItem g_colorV2[] = {{1, "RED", 0}, {5, "GREEN", 0}};
DbEnumDesc g_color = {"COLOR", 3, g_colorV1};
// Another area's descriptor of the same enumeration: its column is renumbered with COLOR's.
DbEnumDesc g_colorTwin = {"COLOR", 3, g_colorV1};
// The items keep pointers into the strings of g_manyNames, so both vectors have to live as long as
// g_many refers to them.
std::vector<DbEnumItem> g_manyItems;
std::vector<std::string> g_manyNames;
DbEnumDesc g_many = {"MANY", 0, nullptr};
const DbEnumDesc* const kEnums[] = {&g_color, &g_many, nullptr};
// No version of COLOR has the value 7, so a 7 found in C1 can only be the column's default.
const int32_t kSeven = 7;
const DbColumn kPaintCols[] = {Col(DB_COL_INTEGER, "ID", 4, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY),
                               Col(DB_COL_INTEGER, "C1", 4, &kSeven, 0, DB_KIND_DEFAULT, &g_color),
                               Col(DB_COL_INTEGER, "C2", 4, nullptr, 0, DB_KIND_VALUE, &g_color),
                               Col(DB_COL_INTEGER, "M", 4, nullptr, 0, DB_KIND_VALUE, &g_many),
                               Col(DB_COL_INTEGER, "C3", 4, nullptr, 0, DB_KIND_VALUE, &g_colorTwin)};
const DbTable kPaint = {"PAINT", 0, 0, 0, 20, &kPaintCols[0], nullptr, nullptr, nullptr, 0, nullptr, 5, kPaintCols,
                        0, nullptr, 0, nullptr, 0, nullptr, {}};

// Served by the other connection slot: it must not exist in this database.
const DbTable kElsewhere = {"ELSEWHERE", 0, 0, 1, 4, &kInstCols[0], nullptr, nullptr, nullptr, 0, nullptr, 1,
                            kInstCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};

// The list ends with a null pointer. It holds nine tables, of which ELSEWHERE must not be created,
// hence the 8 tables the tests count.
const DbTable* const kTables[] = {&kSched, &kInst, &kParent, &kCompanion, &kAll, &kNote, &g_DbSqlEnums, &kPaint,
                                  &kElsewhere, nullptr};

class SchemaSyncTest : public DbItfTest {
 protected:
  // An assertion in the base SetUp only leaves that function, and a skip does not stop this one
  // either, so the skip is asked for before the kernel is started.
  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    // The enumeration test shrinks and redirects these globals; without the reset its changes
    // would reach the next test in the same process.
    g_color.Count = 3;
    g_color.Items = g_colorV1;
    g_many.Count = 0;
    g_many.Items = nullptr;
    ASSERT_TRUE(StartKernel());
    // These passes work on tables of their own: start from an empty schema, without the layer's
    // tables that the start-up made.
    RawConn db(cluster_, dbName_.c_str());
    // Must come after StartKernel, since the start-up makes tables of its own that would otherwise
    // be mixed with those counted here.
    ASSERT_TRUE(db.Exec("drop schema public cascade"));
    ASSERT_TRUE(db.Exec("create schema public"));
  }

  // The result starts at -1 and is set inside the callback, so a pass that was not reached differs
  // from both 0 and 1. The descriptors are installed on each call, which lets a test change the
  // enumerations between passes.
  int Pass(int mode) {
    int result = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      DbCatalog* catalog = DbItfCatalog(itf);
      catalog->Tables = kTables;
      catalog->Enums = kEnums;
      result = DbSchemaPass(itf, mode, nullptr);
    }));
    return result;
  }

  // Every DDL command from now on is recorded in ddl_log.
  static void RecordDdl(RawConn& db) {
    // Table and function come before the event trigger that needs them. Neither is in kTables, and
    // a full pass is later expected to send no DDL, so it has to leave such unknown objects in
    // place.
    ASSERT_TRUE(db.Exec("create table ddl_log(tag text, cmd text)"));
    ASSERT_TRUE(db.Exec("create function log_ddl() returns event_trigger language plpgsql as $$ begin "
                        "insert into ddl_log values (tg_tag, current_query()); end $$"));
    ASSERT_TRUE(db.Exec("create event trigger log_ddl on ddl_command_start execute function log_ddl()"));
  }

  // string_agg over no rows gives NULL; coalesce turns that into the empty string the tests
  // compare with.
  static std::string Ddl(RawConn& db) {
    return db.Value("select coalesce(string_agg(cmd, E'\\n'), '') from ddl_log");
  }
};

// Goes from an empty schema through the catalogs and the running triggers to a repeated pass. The
// steps build on each other: the first parent gets ID 1, and later statements refer to it by that
// number.
TEST_F(SchemaSyncTest, EmptyDatabaseIsCreatedAndASecondPassSendsNoDdl) {
  EXPECT_EQ(Pass(3), 1);
  RawConn db(cluster_, dbName_.c_str());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Value("select count(*) from information_schema.tables where table_schema='public'"), "8");
  EXPECT_EQ(db.Value("select string_agg(indexname, ',' order by indexname) from pg_indexes where "
                     "tablename='alltypes' and indexname not like '%pkey'"),
            "alltypes_dbl,alltypes_expr,alltypes_txt,alltypes_txt_desc");
  // The node column joins the primary key although only ID has the key kind.
  EXPECT_EQ(db.Value("select string_agg(a.attname, ',' order by a.attname) from pg_index i join pg_attribute a on "
                     "a.attrelid=i.indrelid and a.attnum=any(i.indkey) where i.indrelid='alltypes'::regclass and "
                     "i.indisprimary"),
            "id,node");
  EXPECT_EQ(db.Value("select string_agg(confdeltype::text, '' order by confdeltype) from pg_constraint where "
                     "conrelid='alltypes'::regclass and contype='f'"),
            "cn");
  // Four triggers for four callbacks: AFTER on PARENT, BEFORE and AFTER on ALLTYPES, AFTER on
  // NOTE.
  EXPECT_EQ(db.Value("select count(*) from pg_trigger where tgname like 'zrt%'"), "4");
  EXPECT_EQ(db.Value("select count(*) from pg_proc where proname='zrf_parent_count'"), "1");

  // The generated code runs: defaults, the BEFORE rewrite and refusal, fan-out, delete rules.
  ASSERT_TRUE(db.Exec("insert into db_itf_active_instances values (1),(2)"));
  ASSERT_TRUE(db.Exec("insert into parent (name) values ('p')"));
  EXPECT_EQ(db.Value("select count(*) from parent_node"), "2");
  ASSERT_TRUE(db.Exec("insert into alltypes (node, small, parent_cascade, parent_null) values (1, 9, 1, 1)"));
  // INTV was left out and the BEFORE trigger made it 0; then come the text default with its
  // apostrophe and the 1.5 of DBL. UID and TS are generated, so only their presence can be
  // checked.
  EXPECT_EQ(db.Value("select intv::text||txt||dbl::text||(uid is not null)::text||(ts is not null)::text from alltypes"),
            "0it's1.5truetrue");
  EXPECT_FALSE(db.Exec("update alltypes set intv=-1"));
  ASSERT_TRUE(db.Exec("update alltypes set intv=1, txt='x'"));
  EXPECT_EQ(db.Value("select zrf_parent_count(1)"), "1");
  ASSERT_TRUE(db.Exec("update parent set name='q'"));

  // Time conditions: a row that moves to a started scheduler enters the active set (state 2 on the
  // final notification), one that moves to a stopped scheduler leaves it (event 4, state 2).
  ASSERT_TRUE(db.Exec("insert into db_itf_schedulers (started, negative) values (false,false),(true,false)"));
  // The change has to reach the companion rows too: both PARENT_NODE rows must show scheduler 1,
  // so the distinct values collapse to a single "1".
  ASSERT_TRUE(db.Exec("update parent set sched=1"));
  EXPECT_EQ(db.Value("select string_agg(distinct sched::text, ',') from parent_node"), "1");
  // Puts the row on the stopped scheduler 1 before listening starts, so that the first observed
  // update is a real move from stopped to started.
  ASSERT_TRUE(db.Exec("update alltypes set sched=1"));
  ASSERT_TRUE(db.Exec("listen subscribe"));
  std::string seen;
  for (const char* statement : {"update alltypes set sched=2", "update alltypes set sched=1"}) {
    ASSERT_TRUE(db.Exec(statement));
    while (PGnotify* n = PQnotifies(db.Pg)) {
      const char* values[1] = {n->extra};
      // The payload is parsed by the server as JSON, so the check does not depend on spacing or
      // member order. Each update yields two notifications: the move to scheduler 2 gives 2/0 then
      // 1/2, the move back 4/2 then 2/1.
      PGresult* r = PQexecParams(db.Pg, "select ($1::json->>'E')||'/'||($1::json->>'C')", 1, nullptr, values, nullptr,
                                 nullptr, 0);
      seen += std::string(PQgetvalue(r, 0, 0)) + " ";
      PQclear(r);
      PQfreemem(n);
    }
  }
  EXPECT_EQ(seen, "2/0 1/2 4/2 2/1 ");
  ASSERT_TRUE(db.Exec("unlisten subscribe"));
  ASSERT_TRUE(db.Exec("delete from parent"));
  EXPECT_EQ(db.Value("select count(*) from alltypes"), "0");  // cascade

  // Recording starts only now, so the log holds nothing of the creation and any entry would come
  // from the two passes below.
  RecordDdl(db);
  EXPECT_EQ(Pass(3), 1);
  EXPECT_EQ(Pass(0), 1);
  EXPECT_EQ(Ddl(db), "");

  // The trigger digest of the schema is the same in every computation.
  std::string digests[2];
  // Each round uses a fresh MD5 state and its own Run, so equal digests cannot come from a state
  // carried over.
  for (std::string& digest : digests) {
    ASSERT_TRUE(Run([&](DbItf* itf) {
      KerMd5 md5;
      KerMd5Init(&md5);
      DbPgOps()->SchemaDigest(itf, nullptr, &md5);
      uint8_t bytes[16];
      KerMd5Final(&md5, bytes);
      // 16 digest bytes give 32 hex digits, plus the terminating zero.
      char hex[33];
      KerMd5Hex(bytes, hex);
      digest = hex;
    }));
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_NE(digests[0], "d41d8cd98f00b204e9800998ecf8427e");  // not the digest of nothing

  // A table of the other slot that exists here fails verification and goes in a full pass.
  ASSERT_TRUE(db.Exec("create table elsewhere (id integer)"));
  EXPECT_EQ(Pass(0), 0);
  EXPECT_EQ(Pass(3), 1);
  EXPECT_EQ(db.Value("select count(*) from information_schema.tables where table_name='elsewhere'"), "0");
}

// Makes one drift of each kind, namely a missing index, a missing trigger, an extra column, a
// wrong default, a wrong type and an extra function, and expects verification to report without
// touching and the full pass to undo them all.
TEST_F(SchemaSyncTest, DriftIsReportedByVerifyAndRepairedByFullSync) {
  ASSERT_EQ(Pass(3), 1);
  RawConn db(cluster_, dbName_.c_str());
  ASSERT_TRUE(db.ok());
  // Read before the trigger is dropped: the repair must bring back exactly this name, so the name
  // has to follow from the descriptors and not change from pass to pass.
  std::string trigger = db.Value("select tgname from pg_trigger where tgname like 'zrta%' and "
                                 "tgrelid='alltypes'::regclass");
  ASSERT_FALSE(trigger.empty());
  // A loop over a braced list needs one type for all its elements; the concatenated statement is a
  // std::string, so the literals are wrapped as well.
  for (std::string statement : {std::string("drop index alltypes_dbl"), "drop trigger " + trigger + " on alltypes",
                                std::string("alter table alltypes add column stray integer"),
                                std::string("alter table alltypes alter column dbl set default 2.5"),
                                std::string("alter table alltypes alter column realv type double precision"),
                                std::string("create function zrf_x() returns integer as 'select 1' language sql")})
    ASSERT_TRUE(db.Exec(statement.c_str())) << statement;
  RecordDdl(db);
  EXPECT_EQ(Pass(0), 0);
  EXPECT_EQ(Ddl(db), "");
  // The empty log shows that no DDL was sent; the stray column still being there confirms it from
  // the catalog.
  EXPECT_EQ(db.Value("select count(*) from information_schema.columns where column_name='stray'"), "1");

  EXPECT_EQ(Pass(3), 1);
  EXPECT_EQ(db.Value("select count(*) from pg_indexes where indexname='alltypes_dbl'"), "1");
  EXPECT_EQ(db.Value("select tgname from pg_trigger where tgname like 'zrta%' and tgrelid='alltypes'::regclass"),
            trigger);
  EXPECT_EQ(db.Value("select count(*) from information_schema.columns where column_name='stray'"), "0");
  EXPECT_EQ(db.Value("select column_default from information_schema.columns where table_name='alltypes' and "
                     "column_name='dbl'"),
            "1.5");
  EXPECT_EQ(db.Value("select data_type from information_schema.columns where table_name='alltypes' and "
                     "column_name='realv'"),
            "real");
  EXPECT_EQ(db.Value("select count(*) from pg_proc where proname='zrf_x'"), "0");
  // Only the function without a descriptor goes; the declared one has the same prefix and must
  // survive the clean-up.
  EXPECT_EQ(db.Value("select count(*) from pg_proc where proname='zrf_parent_count'"), "1");
  EXPECT_EQ(Pass(0), 1);
}

// Without the schema, verification fails and creates nothing; the prepare mode creates the schema,
// the uuid function and the tables, and leaves stale stored functions to the full mode.
TEST_F(SchemaSyncTest, PrepareModeCreatesTheSchemaAndLeavesStaleFunctionsToTheFullMode) {
  // Removes even the empty schema that SetUp leaves, so that the passes meet a database without
  // public.
  RawConn db(cluster_, dbName_.c_str());
  ASSERT_TRUE(db.Exec("drop schema public cascade"));
  EXPECT_EQ(Pass(0), 0);
  EXPECT_EQ(db.Value("select count(*) from information_schema.schemata where schema_name='public'"), "0");

  EXPECT_EQ(Pass(2), 1);
  EXPECT_EQ(db.Value("select count(*) from information_schema.schemata where schema_name='public'"), "1");
  EXPECT_EQ(db.Value("select count(*) from pg_proc where proname='uuid_generate_zrlib'"), "1");
  EXPECT_EQ(db.Value("select count(*) from information_schema.tables where table_schema='public'"), "8");
  EXPECT_EQ(db.Value("select count(*) from pg_trigger where tgname like 'zrt%'"), "4");
  EXPECT_EQ(db.Value("select count(*) from sql_enums"), "0");  // filled by the full mode only

  ASSERT_TRUE(db.Exec("create function zrf_x() returns integer as 'select 1' language sql"));
  EXPECT_EQ(Pass(2), 1);
  EXPECT_EQ(db.Value("select count(*) from pg_proc where proname='zrf_x'"), "1");
  EXPECT_EQ(Pass(3), 1);
  EXPECT_EQ(db.Value("select count(*) from pg_proc where proname='zrf_x'"), "0");
  EXPECT_EQ(Pass(0), 1);
}

// Mode 1 restores the missing U32 but neither drops the stray column nor rebuilds the index. It
// still gives 1, so its success does not mean that the schema matches: the verification at the end
// gives 0.
TEST_F(SchemaSyncTest, AdditiveModeAddsColumnsAndKeepsTheRest) {
  ASSERT_EQ(Pass(3), 1);
  RawConn db(cluster_, dbName_.c_str());
  for (const char* statement : {"alter table alltypes add column stray integer", "alter table alltypes drop column u32",
                                "drop index alltypes_dbl"})
    ASSERT_TRUE(db.Exec(statement)) << statement;
  EXPECT_EQ(Pass(1), 1);
  EXPECT_EQ(db.Value("select string_agg(column_name, ',' order by column_name) from information_schema.columns "
                     "where table_name='alltypes' and column_name in ('stray','u32')"),
            "stray,u32");
  EXPECT_EQ(db.Value("select count(*) from pg_indexes where indexname='alltypes_dbl'"), "0");
  EXPECT_EQ(Pass(0), 0);
}

TEST_F(SchemaSyncTest, SerialColumnThatLostItsSequenceGetsItBack) {
  ASSERT_EQ(Pass(3), 1);
  RawConn db(cluster_, dbName_.c_str());
  ASSERT_TRUE(db.Exec("insert into parent (name) values ('a'),('b')"));
  // The default goes first because it depends on the sequence; PostgreSQL would refuse a plain
  // drop of a sequence still in use.
  ASSERT_TRUE(db.Exec("alter table parent alter column id drop default"));
  ASSERT_TRUE(db.Exec("drop sequence parent_id_seq"));
  EXPECT_EQ(Pass(0), 0);
  EXPECT_EQ(Pass(3), 1);
  ASSERT_TRUE(db.Exec("insert into parent (name) values ('c')"));
  // Rows 1 and 2 exist already, so the new sequence must continue behind the highest ID. One that
  // began at 1 would collide with the primary key and the insert would fail.
  EXPECT_EQ(db.Value("select id from parent where name='c'"), "3");
  EXPECT_EQ(Pass(0), 1);
}

TEST_F(SchemaSyncTest, FunctionsPinTheSearchPathAndQuotedTriggerNamesAreDropped) {
  ASSERT_EQ(Pass(3), 1);
  RawConn db(cluster_, dbName_.c_str());
  // Compares the number of generated functions that carry the setting with the number of all of
  // them. proconfig is NULL for a function without settings, hence the coalesce. The backslash
  // keeps the underscore from matching any character.
  EXPECT_EQ(db.Value("select count(*) from pg_proc p join pg_namespace n on n.oid=p.pronamespace where "
                     "n.nspname='public' and (proname like 'zrtf%' or proname like 'zrf\\_%' or "
                     "proname='uuid_generate_zrlib') and 'search_path=public, pg_temp'=any(coalesce(proconfig,'{}'))"),
            db.Value("select count(*) from pg_proc p join pg_namespace n on n.oid=p.pronamespace where "
                     "n.nspname='public' and (proname like 'zrtf%' or proname like 'zrf\\_%' or "
                     "proname='uuid_generate_zrlib')"));
  // Guards the comparison above, which would also hold if no function existed and both counts were
  // 0.
  EXPECT_EQ(db.Value("select count(*) from pg_proc where proname like 'zrtf%'"), "4");
  // The name holds an apostrophe, a double quote, a semicolon and a comment start. The pass has to
  // quote it as an identifier when it drops the trigger; pasted in raw, it would end the statement
  // early and the rest would be read as SQL.
  ASSERT_TRUE(db.Exec("create trigger \"zrta_q'x\"\"; drop table note; --\" after insert on note for each row "
                      "execute function zrtfa_note()"));
  EXPECT_EQ(Pass(3), 1);
  EXPECT_EQ(db.Value("select count(*) from pg_trigger where tgrelid='note'::regclass and tgname like '%q''x%'"), "0");
  // The regclass cast fails if NOTE is gone, so this also shows that the table survived along with
  // its own trigger.
  EXPECT_EQ(db.Value("select count(*) from pg_trigger where tgrelid='note'::regclass and tgname like 'zrta%'"), "1");
}

// PostgreSQL refuses a notification payload of 8000 bytes or more, and such an error inside a
// trigger would undo the update itself. Values too long for it are therefore cut in the payload
// while the row keeps them whole.
TEST_F(SchemaSyncTest, LongParametersCommitAndThePayloadFits) {
  ASSERT_EQ(Pass(3), 1);
  RawConn db(cluster_, dbName_.c_str());
  ASSERT_TRUE(db.Exec("listen subscribe"));
  struct Case {
    const char* fill;
    size_t sent;  // characters of S in the payload
  } cases[] = {{"'x'", 2048}, {"E'\\n'", 1000}};  // newlines double in JSON: the short form is sent
  // For x, 2048 characters of S are sent. As many newlines would take 4096 characters as JSON
  // escapes, and J shares the same payload, so only 1000 of S are sent then.
  for (const Case& c : cases) {
    std::string value = std::string("repeat(") + c.fill + ",5000)";
    // One short row per case. The delete and the insert notify as well, so the queue is emptied
    // before the update and the next notification read is the update's own.
    ASSERT_TRUE(db.Exec("delete from note"));
    ASSERT_TRUE(db.Exec("insert into note (s, j) values ('a', 'b')"));
    while (PGnotify* n = PQnotifies(db.Pg)) PQfreemem(n);
    ASSERT_TRUE(db.Exec(("update note set s=" + value + ", j=" + value).c_str())) << PQerrorMessage(db.Pg);
    PQconsumeInput(db.Pg);
    PGnotify* n = PQnotifies(db.Pg);
    ASSERT_NE(n, nullptr);
    std::string payload = n->extra;
    PQfreemem(n);
    EXPECT_LT(payload.size(), 8000u);
    const char* values[1] = {payload.c_str()};
    // The server decodes the JSON first, so length counts characters of the value and not its
    // escapes: 1000 newlines count as 1000.
    PGresult* r = PQexecParams(db.Pg, "select length($1::json->>'S'), $1::json->>'E', $1::json->>'T'", 1, nullptr,
                               values, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), std::to_string(c.sent));
    EXPECT_STREQ(PQgetvalue(r, 0, 1), "2");
    EXPECT_STREQ(PQgetvalue(r, 0, 2), "note");
    PQclear(r);
  }
  EXPECT_EQ(db.Value("select length(s) from note"), "5000");
}

TEST_F(SchemaSyncTest, ChangedEnumerationValuesAreRenumberedInPlace) {
  // 1500 items of which all but the first vanish: more obsolete values than one batch of 1000.
  g_manyItems.clear();
  g_manyNames.clear();
  for (int i = 1; i <= 1500; ++i) g_manyNames.push_back("I" + std::to_string(i));
  // A second loop, since the items take pointers into the names: growing g_manyNames afterwards
  // could move the strings and leave those pointers dangling.
  for (int i = 1; i <= 1500; ++i) g_manyItems.push_back({i, g_manyNames[size_t(i - 1)].c_str(), 0});
  g_many.Count = 1500;
  g_many.Items = g_manyItems.data();
  ASSERT_EQ(Pass(3), 1);
  RawConn db(cluster_, dbName_.c_str());
  EXPECT_EQ(Pass(0), 1);
  // 1500 items of MANY and 3 of COLOR. The twin descriptor adds no rows of its own.
  EXPECT_EQ(db.Value("select count(*) from sql_enums"), "1503");
  // v%3 spreads the rows evenly: v=3 gives colour 1, v=1 gives 2, v=2 gives 3, the same in all
  // three colour columns. M takes each of the 1500 values once.
  ASSERT_TRUE(db.Exec("insert into paint (c1, c2, m, c3) select 1+v%3, 1+v%3, v, 1+v%3 from generate_series(1,1500) v"));

  g_color.Count = 2;
  g_color.Items = g_colorV2;  // GREEN moves from 2 to 5, BLUE (3) vanishes
  // Only the count shrinks and the array stays, so I1 remains and 1499 values become obsolete.
  g_many.Count = 1;
  EXPECT_EQ(Pass(0), 0);
  EXPECT_EQ(Pass(3), 1);
  // RED rows stay 1 and GREEN rows go from 2 to 5. In BLUE rows C1 falls back to its default 7,
  // while C2 and C3, which have none, get 1. C3 follows although its own descriptor still lists
  // the old items.
  EXPECT_EQ(db.Value("select string_agg(distinct c1::text||'/'||c2::text||'/'||c3::text, ' ') from paint"),
            "1/1/1 5/5/5 7/1/1");
  EXPECT_EQ(db.Value("select string_agg(distinct m::text, ' ') from paint"), "1");
  EXPECT_EQ(db.Value("select string_agg(itemname||'='||value, ' ' order by value) from sql_enums where "
                     "enumname='COLOR'"),
            "RED=1 GREEN=5");
  EXPECT_EQ(db.Value("select count(*) from sql_enums where enumname='MANY'"), "1");
  // The stored enumeration now agrees with the descriptors, so verification passes again.
  EXPECT_EQ(Pass(0), 1);
}

}  // namespace
