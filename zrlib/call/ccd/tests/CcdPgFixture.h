// A "DBItf" thread on the test cluster with the telephony tables made by a full schema pass, a raw
// connection of the test for writing rows with SQL, and Run() for calling the helpers on a worker.
#pragma once

#include <string>
#include <vector>

#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbSchema.h"

// On a worker: the telephony tables and the phone-book stand-ins in the catalog, made by a full
// schema pass.
inline void CcdPgTablesMake(DbItf* itf) {
  static const std::vector<const DbTable*> all = [] {
    std::vector<const DbTable*> t;
    for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables()})
      for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
    t.push_back(nullptr);
    return t;
  }();
  DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
  ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
}

class CcdPgTest : public DbItfTest {
 protected:
  std::unique_ptr<RawConn> db_;

  void SetUp() override {
    DbItfTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    ASSERT_TRUE(Run(CcdPgTablesMake));
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
  }

  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Exec(sql.c_str())) << sql << ": " << PQerrorMessage(db_->Pg);
  }
  std::string Value(const std::string& sql) { return db_->Value(sql.c_str()); }
  // Inserts a row and returns its Id.
  int Insert(const std::string& table, const std::string& columns, const std::string& values) {
    std::string id =
        Value("insert into " + table + " (" + columns + ") values (" + values + ") returning id");
    EXPECT_FALSE(id.empty()) << table << " " << values << ": " << PQerrorMessage(db_->Pg);
    return atoi(id.c_str());
  }
  int Props(const std::string& columns = "", const std::string& values = "") {
    if (columns.empty()) return atoi(Value("insert into cct_properties default values returning id").c_str());
    return Insert("cct_properties", columns, values);
  }
  template <typename T>
  static const T* Key(DbItf* itf, const DbTable& table, int id) {
    return static_cast<const T*>(ApiDbItfGetKey(itf, &table, uint64_t(uint32_t(id))));
  }
};
