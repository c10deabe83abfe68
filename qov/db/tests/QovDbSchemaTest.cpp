// The audio tables made by a full schema pass on the test cluster: their shape against the transcript
// of the data model, the volume/gain and default-id functions, the port owner, clash and suggestion
// functions with the RTP-source port trigger, the change notifications and the refusals of bad input.
#include <libpq-fe.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zrlib/sip/db/SipDb.h"  // before QovDb.h, whose record definitions leave their macros defined
#include "qov/db/QovDb.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/media/db/MediaDb.h"
// MsgbCtrl.h expands its records only when net_addr.h came before it.
// clang-format off
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/ctrl/msgbctrl/MsgbDb.h"
// clang-format on
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"

// Defined outside the unnamed namespace to have external linkage, so another object file can link
// to it. This test registers nothing extra.
void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

const DbTable* const* CatalogTables() {
  // Built on the first call and kept for the life of the process, so the pointer returned stays
  // valid after the call. Each source list ends with a null pointer and so must the joined one, or
  // a reader would run past its end.
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {NetDbTables(), SecItfTables(), X509DbTables(), MediaDbStandInTables(),
                                       MediaDbTables(), MsgbDbTables(), SipDbTables(), QovDbTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    t.push_back(nullptr);
    return t;
  }();
  return all.data();
}

// Each test gets a database on which a full schema pass has run. Work of the library goes through
// Run(); the statements and checks of the tests use db_, a plain connection of their own that also
// collects notifications.
class QovDbTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      // The tables are set before the pass because it works from this catalogue.
      DbItfCatalog(itf)->Tables = DbItfTablesWith(CatalogTables());
      // The same function runs with 0 in the second-pass test, where the result is called
      // verified, and with 3 where it is called full; both expect 1.
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
  }

  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }
  // The server's message for a statement that must fail; empty when it succeeded.
  std::string Error(const std::string& sql) {
    PGresult* r = PQexec(db_->Pg, sql.c_str());
    std::string e;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      // A failure without a message becomes "?", because an empty string stands for success.
      e = m ? m : "?";
    }
    // Cleared last: the message pointer belongs to the result, and its text has been copied into e
    // by now.
    PQclear(r);
    return e;
  }
  // Every row of a query, its columns joined by ",", rows by ";".
  std::string Rows(const std::string& sql) { return db_->Rows(sql.c_str()); }
  // The payloads of the notifications that arrived on this connection since the last call.
  std::vector<std::string> Notes() { return db_->Notes(); }

  // The installation's identity: the global row, the private site and device carrying its Uuid.
  std::string MakeDefaultSite() {
    // The global row comes first since the site and the device are selected from it: without it
    // both inserts would add nothing. The shared Uuid is what the default-id functions go by.
    Exec("insert into QOV_GLOBAL_PROP default values");
    std::string site =
        Value("insert into QOV_SITE (Name,Uuid) select 'own',Uuid from QOV_GLOBAL_PROP returning Id");
    Exec("insert into QOV_DEV (SiteId,Name,Uuid) select " + site + ",'own',Uuid from QOV_GLOBAL_PROP");
    return site;
  }
  // The site's prop and its UDP port container with one range [base, base+size).
  std::string MakePortContainer(const std::string& site, int base, int size) {
    // The container belongs to the prop, not to the site itself: site, prop with ObjectType 1,
    // container with OwnerType 983041, then range. The container's id is returned because the
    // allocation errors quote it.
    std::string prop =
        Value("insert into QOV_PROP (ObjectType,ObjectId) values (1," + site + ") returning Id");
    std::string cont =
        Value("insert into NET_ADDR_CONTAINER (OwnerType,OwnerId) values (983041," + prop + ") returning Id");
    Exec("insert into NET_ADDR_RANGE (ContainerId,Type,Base,Size) values (" + cont + ",1,'" +
         std::to_string(base) + "'," + std::to_string(size) + ")");
    return cont;
  }

  // ---- the transcript of the schema as the database reports it ----
  static std::string DefaultText(std::string d) {
    // The sequence name inside nextval() is of no interest, so serial columns all read the same.
    if (d.rfind("nextval(", 0) == 0) return "serial";
    // The schema prefix is dropped for this one function, so the text does not depend on where it
    // was created.
    d = std::regex_replace(d, std::regex("^[a-z_]+\\.(uuid_generate_zrlib\\(\\))$"), "$1");
    if (d.find("1601-01-01 00:00:00") != std::string::npos) return "zero time";
    std::smatch m;
    // The server reports a negative integer default as a quoted, cast literal: '-1'::integer
    // becomes -1. The last line below strips a trailing cast from other defaults and keeps their
    // quotes.
    if (std::regex_match(d, m, std::regex("^'(-?[0-9]+)'::integer$"))) return m[1];
    return std::regex_replace(d, std::regex("::(character varying|text|integer)$"), "");
  }
  std::string Transcript(const char* table) {
    std::string t = table;
    // PostgreSQL folds unquoted names to lower case, and the catalogue queries below compare names
    // as strings. tolower() needs the unsigned char cast to stay defined for negative char values.
    for (char& c : t) c = char(tolower(static_cast<unsigned char>(c)));
    std::string rel = "'" + t + "'::regclass";
    std::ostringstream out;
    // Key columns are listed in the order of the index, which may differ from their order in the
    // table.
    out << "table " << t << " key ("
        << Value(
               "select string_agg(a.attname,',' order by array_position(i.indkey,a.attnum)) from pg_index i "
               "join "
               "pg_attribute a on a.attrelid=i.indrelid and a.attnum=any(i.indkey) where i.indisprimary and "
               "i.indrelid=" +
               rel)
        << ")\n";
    // One row per column in table order. The foreign key is found by the first column of its
    // constraint and printed as table.column with its action: one word when delete and update both
    // cascade or both set null, otherwise the two action codes with a slash between.
    PGresult* r = PQexec(
        db_->Pg, ("select c.column_name,c.data_type,coalesce(c.character_maximum_length::text,''),"
                  "c.is_nullable,coalesce(c.column_default,''),coalesce((select fr.relname||'.'||"
                  "fa.attname||' '||case when k.confdeltype='c' and k.confupdtype='c' then 'cascade' "
                  "when k.confdeltype='n' and k.confupdtype='n' then 'set null' else k.confdeltype::text||"
                  "'/'||k.confupdtype::text end from pg_constraint k join pg_attribute a on "
                  "a.attrelid=k.conrelid and a.attnum=k.conkey[1] join pg_class fr on "
                  "fr.oid=k.confrelid join pg_attribute fa on fa.attrelid=k.confrelid and "
                  "fa.attnum=k.confkey[1] where k.contype='f' and k.conrelid=" +
                  rel +
                  " and a.attname=c.column_name limit 1),'') from information_schema.columns c "
                  "where c.table_schema=current_schema() and c.table_name='" +
                  t + "' order by c.ordinal_position")
                     .c_str());
    // The failure is recorded and the function goes on: an error result has no rows, so the loop
    // is skipped and the result is still cleared.
    if (PQresultStatus(r) != PGRES_TUPLES_OK) ADD_FAILURE() << PQresultErrorMessage(r);
    for (int i = 0; i < PQntuples(r); ++i) {
      std::string type = PQgetvalue(r, i, 1);
      // The length comes from its own column of the query, so a limit of 256 reads varchar(256).
      if (type == "character varying") type = std::string("varchar(") + PQgetvalue(r, i, 2) + ")";
      out << "  column " << PQgetvalue(r, i, 0) << " " << type << " "
          << (strcmp(PQgetvalue(r, i, 3), "NO") == 0 ? "not null" : "null");
      std::string d = PQgetvalue(r, i, 4);
      if (!d.empty()) out << " default " << DefaultText(d);
      std::string fk = PQgetvalue(r, i, 5);
      if (!fk.empty()) out << " fk " << fk;
      out << "\n";
    }
    PQclear(r);
    // Each index term is fetched by its position, so expressions such as lower(...) appear as well
    // as plain columns. The primary key is left out because the header line already has it.
    r = PQexec(db_->Pg,
               ("select c.relname,i.indisunique,(select string_agg(pg_get_indexdef(i.indexrelid,k,true),',' "
                "order by k) from generate_series(1,i.indnatts) k) from pg_index i join pg_class c on "
                "c.oid=i.indexrelid where not i.indisprimary and i.indrelid=" +
                rel)
                   .c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) ADD_FAILURE() << PQresultErrorMessage(r);
    std::vector<std::string> indexes;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::string name = PQgetvalue(r, i, 0);
      // The 32 hex digits of a generated name are replaced by one word, so the transcript compares
      // what the index covers and not what it is called.
      if (std::regex_match(name, std::regex("gen_[0-9a-f]{32}"))) name = "generated";
      // Terms as written in the model: no casts, no quotes around names that are key words ("time").
      std::string terms =
          std::regex_replace(PQgetvalue(r, i, 2), std::regex("::(text|character varying)|\""), "");
      indexes.push_back("  index " + name + (PQgetvalue(r, i, 1)[0] == 't' ? " unique" : "") + " (" + terms +
                        ")\n");
    }
    PQclear(r);
    // The query gives no order, and the generated names have just been replaced, so the finished
    // lines are sorted to make the output repeatable.
    std::sort(indexes.begin(), indexes.end());
    for (const std::string& i : indexes) out << i;
    return out.str();
  }
};

// Empty lines and those starting with # are dropped, so a kept file may hold remarks. Positions
// reported by the comparisons count the remaining lines, not those of the file.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

TEST_F(QovDbTest, TablesColumnsKeysAndIndexesMatchTheDataModelTranscript) {
  std::ifstream golden(QOV_DB_GOLDEN);
  ASSERT_TRUE(golden.good()) << QOV_DB_GOLDEN;
  std::stringstream want;
  want << golden.rdbuf();
  // The tables the database holds, by name: what the descriptors list plays no part.
  std::string got;
  uint32_t count = 0;
  // The backslash makes the underscore literal; in a LIKE pattern a bare one matches any
  // character. Names are joined with newlines so that Lines() can split them.
  for (const std::string& t : Lines(Rows("select string_agg(tablename, E'\\n' order by tablename) from pg_tables "
                                          "where schemaname=current_schema() and (tablename like 'qov\\_%' or "
                                          "tablename='auto_updates')"))) {
    got += Transcript(t.c_str());
    ++count;
  }
  // 76 is the 75 qov_ tables counted below plus auto_updates.
  EXPECT_EQ(76u, count);
  std::vector<std::string> w = Lines(want.str()), g = Lines(got);
  size_t n = std::max(w.size(), g.size());
  int shown = 0;
  for (size_t i = 0; i < n && shown < 20; ++i) {
    std::string a = i < w.size() ? w[i] : "<none>", b = i < g.size() ? g[i] : "<none>";
    if (a != b) {
      ADD_FAILURE() << "line " << i + 1 << "\n  want: " << a << "\n  got:  " << b;
      ++shown;
    }
  }
  EXPECT_EQ(
      "75",
      Value("select count(*) from pg_tables where schemaname=current_schema() and tablename like 'qov\\_%'"));
}

// The schema as pg_dump writes it, without its comments and session settings.
std::string SchemaDump(const ClusterInfo& cluster, const std::string& db) {
  // The password goes through the environment so that pg_dump does not stop to ask for it. Its
  // error output is merged into the result, where the test's first check prints it if the dump
  // failed.
  std::string cmd = "PGPASSWORD='" + cluster.Password +
                    "' pg_dump --schema-only --no-owner --no-privileges -h 127.0.0.1 -p " + cluster.Port +
                    " -U postgres -d " + db + " -t 'qov_*' -t auto_updates 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l = line;
    // \restrict and \unrestrict carry a key made afresh for every dump.
    if (l == "\n" || l.rfind("--", 0) == 0 || l.rfind("SET ", 0) == 0 ||
        l.rfind("SELECT pg_catalog.set_config", 0) == 0 || l.rfind("\\restrict", 0) == 0 ||
        l.rfind("\\unrestrict", 0) == 0)
      continue;
    out += l;
  }
  pclose(p);
  return out;
}

// A change of the generated schema must be looked at: the dump is kept beside the test. Run with
// QOV_DB_WRITE_DUMP=1 to write the new one, then review its diff.
TEST_F(QovDbTest, TheSchemaDumpChangesOnlyByReviewedDiff) {
  if (system("pg_dump --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pg_dump on the path";
  std::string got = SchemaDump(cluster_, dbName_);
  // This comes before the writing branch, so an error text or an empty dump cannot replace the
  // kept file.
  ASSERT_NE(std::string::npos, got.find("CREATE TABLE public.qov_folder")) << got.substr(0, 500);
  if (getenv("QOV_DB_WRITE_DUMP")) {
    std::ofstream(QOV_DB_DUMP) << got;
    return;
  }
  // A missing file reads as empty text and then fails on the line count.
  std::ifstream file(QOV_DB_DUMP);
  std::stringstream want;
  want << file.rdbuf();
  std::vector<std::string> w = Lines(want.str()), g = Lines(got);
  EXPECT_EQ(w.size(), g.size());
  int shown = 0;
  // Just the common length is compared line by line; surplus lines are caught by the count above.
  for (size_t i = 0; i < std::min(w.size(), g.size()) && shown < 10; ++i)
    if (w[i] != g[i]) {
      ADD_FAILURE() << "line " << i + 1 << "\n  kept: " << w[i] << "\n  now:  " << g[i];
      ++shown;
    }
}

TEST_F(QovDbTest, ASecondPassFindsNothingToChangeAndSendsNoDdl) {
  // Every DDL command the server runs from here on leaves its tag behind.
  Exec("create table ddl_seen (tag text)");
  Exec(
      "create function ddl_note() returns event_trigger language plpgsql as $$ begin insert into ddl_seen "
      "values (tg_tag); end $$");
  // PostgreSQL does not fire event triggers for commands on event triggers, so this statement
  // leaves no tag and the table starts out empty.
  Exec("create event trigger ddl_watch on ddl_command_start execute function ddl_note()");
  int verified = -1, full = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    verified = DbSchemaPass(itf, 0, nullptr);
    full = DbSchemaPass(itf, 3, nullptr);
  }));
  EXPECT_EQ(1, verified);
  EXPECT_EQ(1, full);
  // string_agg over no rows would still return one row holding null; the having clause turns that
  // into no row at all.
  EXPECT_EQ("", Rows("select string_agg(tag,',') from ddl_seen having count(*)>0"));
  // Without this probe an empty ddl_seen could also mean that the trigger does not fire.
  Exec("create table ddl_probe (x integer)");  // the watch itself works
  EXPECT_EQ("CREATE TABLE", Rows("select string_agg(tag,',') from ddl_seen"));
}

TEST_F(QovDbTest, TheEnumerationsOfTheColumnsAreKeptInSqlEnums) {
  int synced = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    DbCatalog* catalog = DbItfCatalog(itf);
    // The list is derived from the tables in the catalogue, which is why the exact list of names
    // checked below depends on the columns that store an enumeration.
    catalog->Enums = DbEnumsOfTables(catalog->Tables);
    DbEnumsCheck(itf);
    synced = DbEnumsSync(itf);
  }));
  EXPECT_EQ(1, synced);
  // Ordered by value, so each expected string shows names and numbers together and a renumbered
  // item fails the comparison.
  auto items = [&](const char* name) {
    return Value(
        std::string("select string_agg(ItemName||'='||Value,',' order by Value) from SQL_ENUMS where "
                    "EnumName='") +
        name + "'");
  };
  EXPECT_EQ("DEFAULT=-1,FALSE=0,TRUE=1", items("DRUMLT_E_QOV_DEFAULT_BOOL"));
  EXPECT_EQ("UNKNOWN=0,SCHEDULER=1,SIP_ACCOUNT=2,SIP_USER=3,CONTROL=4,QUEUE=5,WEB=6",
            items("DRUMLT_E_QOV_SESSION_OWNER_TYPE"));
  EXPECT_EQ("GENERAL=0,ERRNO=1,WINERR=2,HRESULT=3,CDRI=4,NET=5,MEDIA=6,FS=7,CP_CAUSE=8,QOV=983040",
            items("APP_E_RESULT_TYPE"));
  EXPECT_EQ("PHYSICAL=0,CONTENT=1,VOLUME=2,WEB_AUDIO_SESSION=3,WEB_LISTEN_SESSION=4,PAGING=5",
            items("DRUMLT_E_QOV_ZONE_TYPE"));
  EXPECT_EQ("FREE=0,DISABLED=1,INACTIVE=2,DETECT=3,READY=4,OPEN=5,STREAMING=16",
            items("DRUMLT_E_QOV_SOURCE_STATUS"));
  // Every enumeration an audio column stores, the framework's among them; none of another area.
  EXPECT_EQ(
      "APP_E_RESULT_TYPE,DRUMLT_E_QOV_ACCESSORY_STATE,DRUMLT_E_QOV_ACCESSORY_TYPE,DRUMLT_E_QOV_APP_TYPE,"
      "DRUMLT_E_QOV_CONTROL_TARGET_TYPE,DRUMLT_E_QOV_CONTROL_TYPE,DRUMLT_E_QOV_DEFAULT_BOOL,"
      "DRUMLT_E_QOV_DEV_HISTORY_TYPE,DRUMLT_E_QOV_DEV_SCREENING_STATUS,DRUMLT_E_QOV_DEV_SCREENING_TYPE,"
      "DRUMLT_E_QOV_DISPLAY_LANG,DRUMLT_E_QOV_HISTORY_STATUS,DRUMLT_E_QOV_LIGHT_PATTERN,DRUMLT_E_QOV_LIGHT_"
      "TYPE,"
      "DRUMLT_E_QOV_PG_ANN_ACTION,DRUMLT_E_QOV_PG_ANN_OWNER_TYPE,DRUMLT_E_QOV_PG_ANN_TONE,DRUMLT_E_QOV_PG_"
      "ANN_TYPE,"
      "DRUMLT_E_QOV_POWER_STATUS,DRUMLT_E_QOV_PROP_TYPE,DRUMLT_E_QOV_SCHED_MODE,DRUMLT_E_QOV_SESSION_OWNER_"
      "TYPE,"
      "DRUMLT_E_QOV_SINK_TYPE,DRUMLT_E_QOV_SOURCE_CATEGORY,DRUMLT_E_QOV_SOURCE_STATUS,DRUMLT_E_QOV_SOURCE_"
      "TYPE,"
      "DRUMLT_E_QOV_STATUS,DRUMLT_E_QOV_STREAM_TYPE,DRUMLT_E_QOV_TEMPORARY_TYPE,DRUMLT_E_QOV_TEXT_SOURCE_"
      "TYPE,"
      "DRUMLT_E_QOV_TRANSPORT,DRUMLT_E_QOV_ZONE_TYPE,MEDIA_E_AUDIO_CODING,MEDIA_E_SAMPLE_FORMAT,NET_E_PTP_"
      "STATUS,SDP_E_CRYPTO_SUITE",
      Value("select string_agg(distinct EnumName, ',' order by EnumName) from SQL_ENUMS where "
            "(EnumName like 'DRUMLT_E_QOV_%' or EnumName in "
            "('APP_E_RESULT_TYPE','MEDIA_E_AUDIO_CODING','MEDIA_E_SAMPLE_FORMAT','NET_E_PTP_STATUS',"
            "'SDP_E_CRYPTO_SUITE'))"));
  // Data written when CONTENT was 7 is renumbered to its value now, in the audio columns that store it.
  Exec("insert into qov_site (id, name) values (1, 'S')");
  Exec("insert into qov_zone (id, siteid, type, name) values (1, 1, 7, 'old content'), (2, 1, 0, 'hall')");
  // Sets the stored number back to 7, as in a database written earlier. The check then returns 0,
  // and the sync moves zone 1 from type 7 to 1 while zone 2, type 0, is left as it is.
  Exec("update SQL_ENUMS set Value=7 where EnumName='DRUMLT_E_QOV_ZONE_TYPE' and ItemName='CONTENT'");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    EXPECT_EQ(DbEnumsCheck(itf), 0);
    synced = DbEnumsSync(itf);
  }));
  EXPECT_EQ(1, synced);
  EXPECT_EQ("1:1,2:0", Rows("select string_agg(id||':'||type, ',' order by id) from qov_zone"));
  EXPECT_EQ("PHYSICAL=0,CONTENT=1,VOLUME=2,WEB_AUDIO_SESSION=3,WEB_LISTEN_SESSION=4,PAGING=5",
            items("DRUMLT_E_QOV_ZONE_TYPE"));
}

TEST_F(QovDbTest, VolumeAndGainConvertAlongTheCurveAndClampAtNinetySixDecibels) {
  // The values follow gain = -ln(1 - v/100000) / 0.032467: 50000 gives 0.6931 / 0.032467, about
  // 21.3, so 21. At 100000 the logarithm has no finite value, and the result is held at 96. The
  // largest and smallest integers and null come back unchanged.
  EXPECT_EQ("96,96,21,3,0,-21,-96,2147483647,-2147483648,null",
            Rows("select string_agg(coalesce(zrf_QOV_VOLUME_TO_GAIN(v)::text,'null'),',' order by o) from "
                 "unnest(array[100000,95571,50000,10000,0,-50000,-100000,2147483647,-2147483648,null]) with "
                 "ordinality as x(v,o)"));
  // The way back is v = 100000 * (1 - 1.033^-g): gain 1 gives 3195 and 96 gives 95570. Here the
  // largest integer is clamped like any gain above 96. The round trip is not exact: 50000 becomes
  // 21 and then 49430.
  EXPECT_EQ("95570,95570,3195,49430,0,-49430,-95570,-95570,95570",
            Rows("select string_agg(zrf_QOV_VOLUME_FROM_GAIN(v)::text,',' order by o) from "
                 "unnest(array[96,200,1,21,0,-21,-96,-200,2147483647]) with ordinality as x(v,o)"));
  // 0.032467 is the natural logarithm of 1.033, so the constants must change together or the two
  // functions no longer describe one curve.
  std::string to = Value("select prosrc from pg_proc where proname='zrf_qov_volume_to_gain'");
  std::string from = Value("select prosrc from pg_proc where proname='zrf_qov_volume_from_gain'");
  EXPECT_NE(std::string::npos, to.find("0.032467")) << to;
  EXPECT_NE(std::string::npos, from.find("1.033000")) << from;
}

TEST_F(QovDbTest, DefaultIdsFollowTheGlobalUuid) {
  EXPECT_EQ("null,null", Rows("select coalesce(zrf_QOV_GET_DEFAULT_SITE_ID()::text,'null'),"
                              "coalesce(zrf_QOV_GET_DEFAULT_DEV_ID()::text,'null')"));
  int32_t none = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) { none = QovDbDefaultSiteId(itf); }));
  EXPECT_EQ(-1, none);  // the function's null, not 0

  std::string site = MakeDefaultSite();
  // A second site with a Uuid of its own shows that the default is chosen by Uuid and is not just
  // any site.
  Exec("insert into QOV_SITE (Name) values ('other')");
  std::string dev = Value("select Id from QOV_DEV");
  EXPECT_EQ(site + "," + dev, Rows("select zrf_QOV_GET_DEFAULT_SITE_ID(),zrf_QOV_GET_DEFAULT_DEV_ID()"));
  int32_t found = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) { found = QovDbDefaultSiteId(itf); }));
  EXPECT_EQ(atoi(site.c_str()), found);

  // With a new global Uuid neither the site nor the device matches, so both functions return null
  // although the rows are still there.
  Exec("update QOV_GLOBAL_PROP set Uuid=uuid_generate_zrlib()");
  EXPECT_EQ("null,null", Rows("select coalesce(zrf_QOV_GET_DEFAULT_SITE_ID()::text,'null'),"
                              "coalesce(zrf_QOV_GET_DEFAULT_DEV_ID()::text,'null')"));
}

TEST_F(QovDbTest, SuggestionsWalkTheirWindowPastPortsInUse) {
  struct Case {
    const char* Name;
    const char* Sql;
    const char* Want;
  } cases[] = {
      {"udp sip on a free node", "select * from zrf_QOV_SUGGEST_UDP_PORT(1,2,1)", "5060,1"},
      {"udp sip media starts below 49000", "select * from zrf_QOV_SUGGEST_UDP_PORT(1,4,1000)", "48000,1000"},
      {"udp ptp", "select * from zrf_QOV_SUGGEST_UDP_PORT(1,12,1)", "9319,1"},
      {"udp kind outside the windows", "select * from zrf_QOV_SUGGEST_UDP_PORT(1,3,1)", ""},
      {"range 0", "select * from zrf_QOV_SUGGEST_UDP_PORT(1,2,0)", ""},
      {"tcp message bus walks down", "select * from zrf_QOV_SUGGEST_TCP_PORT(1,9,1)", "6999,1"},
      {"tcp message bus tls", "select * from zrf_QOV_SUGGEST_TCP_PORT(1,10,1)", "6998,1"},
  };
  // A result is a port and the range granted. The media case fits exactly: 1000 ports from 48000
  // end at 48999. A kind without a window and a range of 0 both give no row, not an error.
  for (const Case& c : cases) EXPECT_EQ(c.Want, Rows(c.Sql)) << c.Name;

  Exec("insert into SIP_STACK_CFG (Port,UDP_Port,TCP_Port) values (1,5060,5060)");
  // With 5060 taken by the SIP stack the UDP walk goes up to 5061. The message bus walk below goes
  // down, from 6999 to 6998.
  EXPECT_EQ("5061,1", Rows("select * from zrf_QOV_SUGGEST_UDP_PORT(1,2,1)"));
  Exec("insert into MSGBT_CHAN (Name) values ('c')");
  Exec("insert into MSGBT_LL_TCPSRV (Id,Cfg_Port) select Id,6999 from MSGBT_CHAN");
  EXPECT_EQ("6998,1", Rows("select * from zrf_QOV_SUGGEST_TCP_PORT(1,9,1)"));

  // Every other port of the PTP window is taken by another program: no pair fits anywhere, so the
  // range halves and the walk starts again at the same Base, which is free for one port.
  std::string node = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
  std::string itf = Value("insert into NET_INTERFACE (NodeId,Name) values (" + node + ",'lo') returning Id");
  std::string addr = Value("insert into NET_INTERFACE_ADDR (NodeId,ItfId,IpAddr) values (" + node + "," +
                           itf + ",'127.0.0.1') returning Id");
  // Protocol 17 is UDP. The taken ports are 9320, 9322 and so on to 10002, so each pair in that
  // stretch contains one of them: 9319 meets 9320, and 9321 meets 9322.
  Exec("insert into NET_IP_PORT_STAT (NodeId,AddrId,Protocol,Port,Range,Own) select " + node + "," + addr +
       ",17,p,1,false from generate_series(9320,10002,2) p");
  EXPECT_EQ("9319,1", Rows("select * from zrf_QOV_SUGGEST_UDP_PORT(" + node + ",12,2)"));
}

TEST_F(QovDbTest, AClashListsOthersAndTheAskersOwnRowOnlyWhenAskedAnonymously) {
  // The clash functions report this row by its Port, 7, as the OwnerId.
  Exec("insert into SIP_STACK_CFG (Port,UDP_Port) values (7,5070)");
  Exec("insert into NET_PTP_PORT (EventPort,GeneralPort) values (319,320)");
  std::string ptp = Value("select Id from NET_PTP_PORT");
  // The arguments are node, kind and id of the asker, first port and range. An id of -1 belongs to
  // nobody, so the asker's kind hides no row; with id 7 below, the same port is no clash.
  EXPECT_EQ("2,7", Rows("select OwnerType,OwnerId from zrf_QOV_GET_UDP_CLASH_PORT_OWNERS(1,2,-1,5070,1)"));
  EXPECT_EQ("", Rows("select OwnerType,OwnerId from zrf_QOV_GET_UDP_CLASH_PORT_OWNERS(1,2,7,5070,1)"));
  // A PTP port owns two rows: asking for it must not fail on either of them.
  EXPECT_EQ("",
            Rows("select OwnerType,OwnerId from zrf_QOV_GET_UDP_CLASH_PORT_OWNERS(1,12," + ptp + ",319,2)"));
  // Range 2 from 319 covers both the event port 319 and the general port 320, so the one PTP row
  // is listed twice.
  EXPECT_EQ("12," + ptp + ";12," + ptp,
            Rows("select OwnerType,OwnerId from zrf_QOV_GET_UDP_CLASH_PORT_OWNERS(1,12,-1,319,2)"));
  // 5000 with range 100 reaches 5099 and so includes the SIP port 5070, which the PTP asker does
  // not own.
  EXPECT_EQ("2,7", Rows("select OwnerType,OwnerId from zrf_QOV_GET_UDP_CLASH_PORT_OWNERS(1,12," + ptp +
                        ",5000,100)"));

  // The server's own socket on a port of the asker is the asker's; to anyone else it is a clash.
  std::string node = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
  std::string itf = Value("insert into NET_INTERFACE (NodeId,Name) values (" + node + ",'lo') returning Id");
  std::string addr = Value("insert into NET_INTERFACE_ADDR (NodeId,ItfId,IpAddr) values (" + node + "," +
                           itf + ",'127.0.0.1') returning Id");
  std::string own = Value("insert into NET_IP_PORT_STAT (NodeId,AddrId,Protocol,Port,Range,Own) values (" +
                          node + "," + addr + ",17,320,1,true) returning Id");
  EXPECT_EQ("", Rows("select OwnerType,OwnerId from zrf_QOV_GET_UDP_CLASH_PORT_OWNERS(" + node + ",12," +
                     ptp + ",320,1)"));
  // To the SIP stack port 320 clashes twice: with the socket seen on the node, owner type 1, and
  // with the PTP row that claims it, type 12.
  EXPECT_EQ("1," + own + ";12," + ptp,
            Rows("select OwnerType,OwnerId from zrf_QOV_GET_UDP_CLASH_PORT_OWNERS(" + node + ",2,7,320,1)"));
}

TEST_F(QovDbTest, RtpSourcePortsComeFromTheDefaultSitesContainer) {
  std::string site = MakeDefaultSite();
  // The range holds the ports 7000 to 7009.
  std::string cont = MakePortContainer(site, 7000, 10);
  // A port of -1 asks for any free one and gets the first, 7000. Another negative number asks for
  // that very port, so -7005 gives 7005, or fails when it is taken or outside the range, as 9000
  // is.
  EXPECT_EQ("7000", Value("insert into QOV_RTP_SOURCE (Port) values (-1) returning Port"));
  EXPECT_EQ("7005", Value("insert into QOV_RTP_SOURCE (Port) values (-7005) returning Port"));
  EXPECT_EQ("Failed to alloc UDP port from 983041:" + cont + " container",
            Error("insert into QOV_RTP_SOURCE (Port) values (-7005)"));
  EXPECT_EQ("Failed to alloc UDP port from 983041:" + cont + " container",
            Error("insert into QOV_RTP_SOURCE (Port) values (-9000)"));
  // The two refused inserts left neither a source nor a binding: both counts match the two that
  // succeeded.
  EXPECT_EQ("2", Value("select count(*) from QOV_RTP_SOURCE"));
  EXPECT_EQ("2", Value("select count(*) from NET_ADDR_RANGE_BIND where OwnerType=983040"));

  // A changed port gives the old one back; a deleted source frees its binding.
  std::string second = Value("select Id from QOV_RTP_SOURCE where Port=7005");
  // 7000 is still bound, so the next free port is 7001. That 7005 was released shows in the next
  // insert, which gets it.
  EXPECT_EQ("7001", Value("update QOV_RTP_SOURCE set Port=-1 where Id=" + second + " returning Port"));
  EXPECT_EQ("7005", Value("insert into QOV_RTP_SOURCE (Port) values (-7005) returning Port"));
  Exec("delete from QOV_RTP_SOURCE where Id=" + second);
  EXPECT_EQ("0", Value("select count(*) from NET_ADDR_RANGE_BIND where OwnerId=" + second));
  // The default port 6999 lies outside the container's range and is kept as it is; the owner list
  // reports it under type 11.
  EXPECT_EQ("6999", Value("insert into QOV_RTP_SOURCE default values returning Port"));
  EXPECT_EQ("11", Rows("select OwnerType from zrf_QOV_GET_UDP_PORT_OWNERS(1) where Value=6999"));
}

TEST_F(QovDbTest, DeletesTakeTheirPolymorphicRowsAlong) {
  std::string site = MakeDefaultSite();
  std::string other = Value("insert into QOV_SITE (Name) values ('other') returning Id");
  std::string dev = Value("select Id from QOV_DEV");
  std::string prop =
      Value("insert into QOV_PROP (ObjectType,ObjectId) values (1," + other + ") returning Id");
  // The same id under another kind belongs to something else and stays.
  std::string zoneProp =
      Value("insert into QOV_PROP (ObjectType,ObjectId) values (2," + other + ") returning Id");
  Exec("insert into NET_ADDR_CONTAINER (OwnerType,OwnerId) values (983041," + prop + "),(983040," + zoneProp +
       ")");
  std::string acc = Value("insert into QOV_DEV_ACCESSORY (DevId) values (" + dev + ") returning Id");
  std::string ctl = Value("insert into QOV_DEV_ACCESSORY_CONTROL (AccessoryId,TargetType,TargetId) values (" +
                          acc + ",0," + other + ") returning Id");
  // Both sources carry the same PropId, but just the one with Type 1 refers to an input; the one
  // with Type 32 must survive the delete of the input.
  std::string input = Value("insert into QOV_DEV_SOURCE_INPUT default values returning Id");
  Exec("insert into QOV_DEV_SOURCE (DevId,Type,PropId) values (" + dev + ",1," + input + "),(" + dev +
       ",32," + input + ")");

  Exec("delete from QOV_SITE where Id=" + other);
  EXPECT_EQ(zoneProp, Value("select string_agg(Id::text,',') from QOV_PROP"));
  EXPECT_EQ("983040",
            Value("select string_agg(OwnerType::text,',') from NET_ADDR_CONTAINER"));  // with its prop
  // The control outlives its target: the row stays and its TargetId becomes null.
  EXPECT_EQ("null",
            Rows("select coalesce(TargetId::text,'null') from QOV_DEV_ACCESSORY_CONTROL where Id=" + ctl));
  Exec("delete from QOV_DEV_SOURCE_INPUT");
  EXPECT_EQ("32", Value("select string_agg(Type::text,',') from QOV_DEV_SOURCE"));
}

TEST_F(QovDbTest, ChangesNotifyWithTheirTableKeyAndNode) {
  std::string site = MakeDefaultSite();
  // PostgreSQL delivers notifications to sessions that listen on the channel, so this comes before
  // the changes. The call after it drops whatever is already pending.
  Exec("LISTEN subscribe");
  Notes();
  std::string cat = Value("insert into QOV_CATEGORY (SiteId,Name) values (" + site + ",'c') returning Id");
  Exec("update QOV_CATEGORY set Name='d' where Id=" + cat);
  Exec("delete from QOV_CATEGORY where Id=" + cat);
  std::vector<std::string> want;
  // E is 1 for insert, 2 for update and 4 for delete. N is -1 because a category has no node; the
  // stream row further down carries its node's id there.
  for (int e : {1, 2, 4})
    want.push_back("{\"N\":-1,\"E\":" + std::to_string(e) + ",\"T\":\"qov_category\",\"C\":0,\"K\":" + cat +
                   ",\"I\":0,\"S\":\"\",\"J\":\"\"}");
  EXPECT_EQ(want, Notes());

  // A change to this table sends nothing, so a notification here would mean that a trigger was
  // added.
  Exec("insert into QOV_FOLDER (Name) values ('quiet')");
  EXPECT_TRUE(Notes().empty());

  std::string node = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");  // this node's, from its start
  std::string dev = Value("select Id from QOV_DEV");
  std::string src = Value("insert into QOV_DEV_SOURCE (DevId) values (" + dev + ") returning Id");
  std::string prop = Value("insert into QOV_PROP (ObjectType,ObjectId) values (1," + site + ") returning Id");
  std::string queue = Value("insert into QOV_SESSION_QUEUE (SiteId) values (" + site + ") returning Id");
  // The rows made above send notifications of their own; dropping them leaves exactly one for the
  // item.
  Notes();
  std::string item = Value("insert into QOV_SESSION_QUEUE_ITEM (QueueId,SourceId,PropId) values (" + queue +
                           "," + src + "," + prop + ") returning Id");
  std::vector<std::string> notes = Notes();
  ASSERT_EQ(1u, notes.size());
  EXPECT_NE(std::string::npos, notes[0].find("\"T\":\"qov_session_queue_item\",\"C\":0,\"K\":" + item))
      << notes[0];

  // Key material never travels in a payload.
  Exec("insert into QOV_STREAM (NodeId,SourceId,PropId,MasterKey) values (" + node + "," + src + "," + prop +
       ",'\\xdeadbeefcafe')");
  notes = Notes();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("{\"N\":" + node + ",\"E\":1,\"T\":\"qov_stream\"")) << notes[0];
  // The key would appear as hex digits if the payload included it, so a part of them is enough to
  // search for.
  EXPECT_EQ(std::string::npos, notes[0].find("deadbeef")) << notes[0];
}

TEST_F(QovDbTest, BadInputIsRefusedWithAClearErrorAndNothingStored) {
  std::string site = MakeDefaultSite();
  struct Case {
    const char* Name;
    std::string Sql;
    const char* Says;
  } cases[] = {
      {"text too long", "insert into QOV_CATEGORY (SiteId,Name) values (" + site + ",repeat('x',257))",
       "value too long for type character varying(256)"},
      {"string id in other letter case",
       "insert into QOV_DEV (SiteId,StringId) values (" + site + ",'AbC'),(" + site + ",'aBc')",
       "duplicate key value violates unique constraint \"qov_dev_string_id\""},
      {"discovered string id in other letter case", "insert into QOV_DIS_DEV (StringId) values ('Q1'),('q1')",
       "duplicate key value violates unique constraint \"qov_dis_dev_string_id\""},
      {"null into not null", "insert into QOV_ZONE (SiteId,Type) values (" + site + ",null)",
       "null value in column \"type\" of relation \"qov_zone\" violates not-null constraint"},
      {"unknown site", "insert into QOV_ZONE (SiteId) values (999999)",
       "insert or update on table \"qov_zone\" violates foreign key constraint"},
  };
  // Each message is compared from its start, so text that follows, such as a constraint name, does
  // not matter. The name in the first case has 257 characters, one more than fits.
  for (const Case& c : cases) {
    std::string e = Error(c.Sql);
    EXPECT_EQ(0u, e.find(c.Says)) << c.Name << ": " << e;
  }
  // The cases with two rows fail on the second, and the first must vanish with it. Devices are
  // counted by StringId because the default device, which has none, is there from the start.
  EXPECT_EQ("0,0,0", Rows("select (select count(*) from QOV_CATEGORY),(select count(*) from QOV_DEV where "
                          "StringId is not null),(select count(*) from QOV_ZONE)"));
  EXPECT_EQ("1", Value("select 1"));  // the connection and the server are still there
}

}  // namespace
