// The audio tables made by a full schema pass on the test cluster, a connection of the test itself
// that listens on "subscribe", and the small verbs the trigger tests share.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "zrlib/sip/db/SipDb.h"  // before QovDb.h, whose record definitions leave their macros defined
#include "qov/db/QovDb.h"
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

inline const DbTable* const* QovTriggerCatalogTables() {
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

class QovTriggerTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run([](DbItf* itf) {
      DbItfCatalog(itf)->Tables = DbItfTablesWith(QovTriggerCatalogTables());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    Exec("LISTEN subscribe");
  }

  // The first column of the first row; empty when there is none or the statement failed.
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
      e = m ? m : "?";
    }
    PQclear(r);
    return e;
  }
  // The command tag ("INSERT 0 1") of a statement that must succeed.
  std::string Tag(const std::string& sql) {
    PGresult* r = PQexec(db_->Pg, sql.c_str());
    std::string t = PQcmdStatus(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      t = std::string("ERROR ") + PQresultErrorMessage(r);
    PQclear(r);
    return t;
  }
  // Every row of a query, its columns joined by ",", rows by ";".
  std::string Rows(const std::string& sql) { return db_->Rows(sql.c_str()); }
  // The payloads that arrived since the last call, blanks taken out.
  std::vector<std::string> Notes() { return db_->Notes(); }
  // The notes of one table, each as "E,I,S,J" (S and J as the payload has them).
  std::vector<std::string> NotesOf(const std::string& table) {
    std::vector<std::string> out;
    std::regex shape(
        "\\{\"N\":-?[0-9]+,\"E\":([0-9]+),\"T\":\"" + table +
        "\",\"C\":[0-9]+,\"K\":[^,]+,\"I\":(-?[0-9]+|null),\"S\":(\"(?:[^\"\\\\]|\\\\.)*\"|null),"
        "\"J\":(.*)\\}");
    for (const std::string& n : Notes()) {
      std::smatch m;
      if (std::regex_match(n, m, shape))
        out.push_back(m[1].str() + "," + m[2].str() + "," + m[3].str() + "," + m[4].str());
    }
    return out;
  }

  // The installation's identity: the global row, the private site and device carrying its Uuid.
  std::string MakeDefaultSite() {
    Exec("insert into QOV_GLOBAL_PROP default values");
    std::string site =
        Value("insert into QOV_SITE (Name,Uuid) select 'own',Uuid from QOV_GLOBAL_PROP returning Id");
    Exec("insert into QOV_DEV (SiteId,Name,Uuid) select " + site + ",'own',Uuid from QOV_GLOBAL_PROP");
    return site;
  }
  std::string Insert(const std::string& table, const std::string& columns, const std::string& values) {
    return Value("insert into " + table + " (" + columns + ") values (" + values + ") returning Id");
  }
};
