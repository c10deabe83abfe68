// The database interface against a real PostgreSQL server: the test cluster of the CTest fixture.
#include <cstddef>
#include <set>

#include "tests/pg_fixture.h"
#include "zrlib/db/DbItf.h"

namespace {

struct DeviceRec {
  int32_t Id;
  char* Name;
  char* Secret;
  int32_t Count;
};

const DbColumn kDeviceCols[] = {
    {DB_COL_INTEGER, "ID", offsetof(DeviceRec, Id), 4, nullptr, nullptr, DB_COLUMN_F_GENERATED, DB_KIND_KEY, -1},
    {DB_COL_VARCHAR, "NAME", offsetof(DeviceRec, Name), 64, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_VARCHAR, "SECRET", offsetof(DeviceRec, Secret), 64, nullptr, nullptr, DB_COLUMN_F_SECRET, DB_KIND_VALUE,
     -1},
    {DB_COL_INTEGER, "COUNT", offsetof(DeviceRec, Count), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kDevice = {"DEVICE", 0, 0, 0, sizeof(DeviceRec), &kDeviceCols[0], nullptr, nullptr, nullptr, 0,
                         nullptr, 4, kDeviceCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbCursorParam kByNameParams[] = {{"NAME", DB_KIND_VALUE, DB_COL_VARCHAR, 64, 0, 0}};
const DbCursor kDeviceByName = {"DEVICE_BY_NAME", &kDevice, nullptr, nullptr, 0, 1, kByNameParams, {}};
const char* kCreateDevice =
    "create table if not exists DEVICE (ID serial primary key, NAME character varying(64) unique, "
    "SECRET character varying(64), COUNT integer)";

struct BigRec {
  int64_t Id;
  int32_t V;
};
const DbColumn kBigCols[] = {
    {DB_COL_BIGINT, "ID", offsetof(BigRec, Id), 8, nullptr, nullptr, 0, DB_KIND_KEY, -1},
    {DB_COL_INTEGER, "V", offsetof(BigRec, V), 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
};
const DbTable kBig = {"BIG", 0, 0, 0, sizeof(BigRec), &kBigCols[0], nullptr, nullptr, nullptr, 0,
                      nullptr, 2, kBigCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
[[maybe_unused]] const DbCursor kBigAll = {"BIG_ALL", &kBig, nullptr, nullptr, 0, 0, nullptr, {}};

DeviceRec NewDevice(const char* name, int32_t count, const char* secret = nullptr) {
  return DeviceRec{0, const_cast<char*>(name), const_cast<char*>(secret), count};
}

TEST_F(DbItfTest, MissingDatabaseIsCreatedAndARowGoesThroughItsLife) {
  ASSERT_TRUE(StartKernel());
  int32_t id = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    ASSERT_EQ(ApiDbItfCommandText(itf, kCreateDevice), DBITF_E_RESULT_OK);
    DeviceRec d = NewDevice("one", 1);
    ASSERT_EQ(ApiDbItfInsertRecord(itf, &kDevice, &d), DBITF_E_RESULT_OK);
    id = d.Id;  // the generated key comes back into the record
    auto* read = static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)));
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read->Name, "one");
    DeviceRec changed = *read;
    changed.Count = 5;
    EXPECT_EQ(ApiDbItfUpdateRecord(itf, &kDevice, read, &changed), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfUpdateRecord(itf, &kDevice, &changed, &changed), DBITF_E_RESULT_OK);  // nothing sent
    auto* byName = static_cast<DeviceRec*>(ApiDbItfGet(itf, &kDeviceByName, 1, "one"));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->Count, 5);
    EXPECT_EQ(ApiDbItfTableExists(itf, &kDevice), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfTableExists(itf, &kBig), DBITF_E_RESULT_NO_SUCH_TABLE);
    EXPECT_EQ(ApiDbItfTableExists(itf, nullptr), DBITF_E_RESULT_NO_SUCH_TABLE);
  }));
  ASSERT_GT(id, 0);
  // Only the changed column was written: a value changed behind the row's back survives.
  {
    RawConn raw(cluster_, dbName_.c_str());
    ASSERT_TRUE(raw.Exec("update DEVICE set NAME='renamed'"));
  }
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* read = static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)));
    ASSERT_NE(read, nullptr);
    DeviceRec asRead = *read;
    asRead.Name = const_cast<char*>("one");
    DeviceRec changed = asRead;
    changed.Count = 6;
    EXPECT_EQ(ApiDbItfUpdateRecord(itf, &kDevice, &asRead, &changed), DBITF_E_RESULT_OK);
  }));
  {
    RawConn raw(cluster_, dbName_.c_str());
    EXPECT_EQ(raw.Value("select NAME || ',' || COUNT from DEVICE"), "renamed,6");
  }
  // The row survives a restart of the program.
  StopKernel();
  ASSERT_TRUE(StartKernel());
  ASSERT_TRUE(Run([&](DbItf* itf) {
    auto* read = static_cast<DeviceRec*>(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Count, 6);
    EXPECT_EQ(ApiDbItfDeleteKey(itf, &kDevice, uint64_t(id)), DBITF_E_RESULT_OK);
    EXPECT_EQ(ApiDbItfGetKey(itf, &kDevice, uint64_t(id)), nullptr);
  }));
}

}  // namespace
