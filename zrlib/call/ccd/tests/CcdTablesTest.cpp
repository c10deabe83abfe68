// The telephony tables as a full schema pass makes them, and the terminal-assignment upsert.
#include <cstring>
#include <mutex>
#include <vector>

#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"

// The supplementary services' DB module as a sink: the profile activations it was sent.
std::mutex g_ssdMu;
// Lock g_ssdMu before touching this list, as the handler and the registration function do. It has
// external linkage, so another source file of the same test program can read it through an extern
// declaration.
std::vector<std::pair<int32_t, int32_t>> g_ssdPosts;  // user, profile

void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, CcdModuleDesc());
  // Static, so the descriptor is built once and its address stays valid after this function
  // returns.
  static const DbModDesc ssd = [] {
    DbModDesc d{};
    d.Id = kCcdSsdGroup;
    d.Name = "SsdSink";
    d.CtxSize = 8;
    d.Parallel = 1;
    d.Handler = [](DbItf*, void*) {
      KerMess* m = ApiDbItfCurrentMess();
      // A message with another id, or without the SS_IE_IS_PROFILE_TIME field, is dropped and
      // leaves no entry.
      if (m->Id != kCcdSsdProfileActivateReq || !KerMessFindIe(m, SS_IE_IS_PROFILE_TIME)) return;
      // -9 stays in place when a field is missing, which keeps that case apart from -1, the
      // tables' value for an unset number.
      int32_t user = -9, profile = -9;
      if (void* u = KerMessFindIe(m, CC_IE_USER_ID)) memcpy(&user, u, 4);
      if (void* p = KerMessFindIe(m, SS_IE_PROFILE_ID)) memcpy(&profile, p, 4);
      std::lock_guard<std::mutex> l(g_ssdMu);
      g_ssdPosts.push_back({user, profile});
    };
    return d;
  }();
  ApiDbItfModuleRegister(itf, &ssd);
  std::lock_guard<std::mutex> l(g_ssdMu);
  // Entries from an earlier registration must not count towards the next test.
  g_ssdPosts.clear();
}

namespace {

using CcdTablesTest = CcdPgTest;

TEST_F(CcdTablesTest, AFreshDatabaseGetsEveryTableWithTheColumnConventions) {
  // The list ends with a null pointer. Both names are lowered because PostgreSQL folds unquoted
  // names to lower case.
  for (const DbTable* const* t = CcdTables(); *t; ++t)
    EXPECT_EQ(
        Value(std::string("select count(*) from information_schema.tables where lower(table_name)=lower('") +
              (*t)->Name + "')"),
        "1")
        << (*t)->Name;
  EXPECT_EQ(
      Value(
          "select data_type || '(' || character_maximum_length || ')' from information_schema.columns where "
          "table_name='cct_stations' and column_name='contact_pinfo'"),
      "character varying(255)");
  // Unset numbers are -1, flags 0, references NULL.
  int id = Props();
  // Without the coalesce, the NULL reference would turn the whole concatenated text into NULL.
  EXPECT_EQ(Value("select holdtone || ',' || flags_hold || ',' || coalesce(spstationid::text, 'null') from "
                  "cct_properties where id=" +
                  std::to_string(id)),
            "-1,0,null");
  // The same row read through the DB layer: the NULL reference arrives as -1, and the unset text
  // as a null pointer.
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* p = Key<CCT_S_PROPERTIES>(itf, CCT_PROPERTIES, id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->SpStationId, -1);
    EXPECT_EQ(p->HoldTone, -1);
    EXPECT_EQ(p->MEFlashPat, nullptr);
  }));
}

TEST_F(CcdTablesTest, ASecondSchemaPassChangesNothing) {
  std::string before = Value(
      "select string_agg(table_name || ':' || column_name || ':' || data_type, ',' order by "
      "table_name, column_name) from information_schema.columns where table_name like 'cct_%'");
  // The event trigger is created last, so the table and function made before it are not recorded
  // and ddl_seen starts empty. It also catches DDL that leaves the column list as it was, which
  // the text comparison alone would miss.
  Exec(
      "create table ddl_seen (n int); create or replace function ddl_note() returns event_trigger language "
      "plpgsql "
      "as $$ begin insert into ddl_seen values (1); end $$; create event trigger ddl_watch on "
      "ddl_command_end "
      "execute function ddl_note()");
  ASSERT_TRUE(Run([](DbItf* itf) { ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1); }));
  EXPECT_EQ(Value("select count(*) from ddl_seen"), "0");
  EXPECT_EQ(Value("select string_agg(table_name || ':' || column_name || ':' || data_type, ',' order by "
                  "table_name, column_name) from information_schema.columns where table_name like 'cct_%'"),
            before);
}

TEST_F(CcdTablesTest, TermAssignUpsertInsertsUpdatesInPlaceAndDeletes) {
  ASSERT_TRUE(
      Run([](DbItf* itf) { CcDbTermAssignUpsert(itf, 100, 3, 1, CC_E_TERM_OWNER_SIP_STACK_USER, 7); }));
  std::string id = Value("select id from cct_term_assign where port=100 and termid=3");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Run([](DbItf* itf) { CcDbTermAssignUpsert(itf, 100, 3, 2, CC_E_TERM_OWNER_DEFAULT, 9); }));
  // The unchanged id shows that the second call updated the row and did not replace it.
  EXPECT_EQ(Value("select id || ',' || termtype || ',' || owner || ',' || ownerpk from cct_term_assign"),
            id + ",2,0,9");
  // A terminal type of -1 asks for deletion. Terminal 4 has no row, so nothing may be inserted and
  // the row of terminal 3 must survive.
  ASSERT_TRUE(Run([](DbItf* itf) { CcDbTermAssignUpsert(itf, 100, 4, -1, 0, 0); }));
  EXPECT_EQ(Value("select count(*) from cct_term_assign"), "1");
  ASSERT_TRUE(Run([](DbItf* itf) { CcDbTermAssignUpsert(itf, 100, 3, -1, 0, 0); }));
  EXPECT_EQ(Value("select count(*) from cct_term_assign"), "0");
}

}  // namespace
