// The sink statistics and history statements against PostgreSQL, on fixture tables that declare
// only the columns they touch (the audio tables come from their own module).
#include <string>

#include "zrlib/db/db/tests/PgFixture.h"
#include "qov/common/QovDbSinkStat.h"

// Has to stay outside the unnamed namespace to have external linkage; the body is empty because
// these tests register nothing extra.
void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

// The counters default to 0, so a row that no update reached still reads 0; UpCounter has no
// default and can therefore be null.
const char* const kFixtureTables = R"(
create table QOV_DEV_SINK_STAT (Id serial, NodeId int, SinkId int, Rx int default 0, Lost int default 0,
  Resync int default 0, Error int default 0, Overrun int default 0, Underrun int default 0,
  AvrDelay int default 0, Result_Type int default 0, Result_Id int default 0, UpCounter int);
create table QOV_DEV_SINK_HISTORY (Id serial, NodeId int, SinkId int, SourceId int, PropId int,
  StreamType int, Status int);
)";

class SinkStatPg : public DbItfTest {
 protected:
  // A connection apart from the DbItf under test, used to prepare rows and to read the results
  // back.
  std::unique_ptr<RawConn> db_;
  void SetUp() override {
    DbItfTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it is checked again here before the
    // kernel and the connection are used.
    if (IsSkipped()) return;
    ASSERT_TRUE(StartKernel());
    db_ = std::make_unique<RawConn>(cluster_, dbName_.c_str());
    ASSERT_TRUE(db_->ok());
    ASSERT_TRUE(db_->Exec(kFixtureTables)) << PQerrorMessage(db_->Pg);
  }
};

}  // namespace

TEST_F(SinkStatPg, TheStatRowOfThisNodeTakesTheCountersAndLosesItsUpCounter) {
  int32_t node = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) { node = ApiDbItfNodeId(itf); }));
  // Both rows have sink 7 and differ in the node alone, so an update that ignored NodeId would
  // change the second one as well.
  std::string rows = "insert into QOV_DEV_SINK_STAT (NodeId, SinkId, UpCounter) values (" +
                     std::to_string(node) + ", 7, 99), (" + std::to_string(node + 1) + ", 7, 99)";
  ASSERT_TRUE(db_->Exec(rows.c_str())) << PQerrorMessage(db_->Pg);
  // The second and third counters land crosswise: 2 is read back as Resync and 3 as Lost. The
  // closing pair {2, 9} becomes Result_Type and Result_Id.
  DRUMLT_S_SINK_STREAM_STATS s{{100, 2, 3, 4, 5, 6, 70}, 1000, {2, 9}};
  int32_t result = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) { result = QovSmDbUpdateSinkStat(itf, 7, &s); }));
  EXPECT_EQ(result, 0);
  // In SQL, joining a null with || makes the whole text null, so coalesce shows the cleared
  // UpCounter as -1.
  EXPECT_EQ(db_->Value(
                ("select Rx||','||Lost||','||Resync||','||Error||','||Overrun||','||Underrun||','||AvrDelay||"
                 "','||Result_Type||','||Result_Id||','||coalesce(UpCounter,-1) from QOV_DEV_SINK_STAT "
                 "where NodeId=" +
                 std::to_string(node))
                    .c_str()),
            "100,3,2,4,5,6,70,2,9,-1");
  // Another node's row is left alone.
  EXPECT_EQ(db_->Value(("select Rx from QOV_DEV_SINK_STAT where NodeId=" + std::to_string(node + 1)).c_str()),
            "0");
}

TEST_F(SinkStatPg, AHistoryRowOfThisNode) {
  // Read back as sink 7, source 3, prop 12, stream type 1 (MCAST) and status 2.
  DRUMLT_S_QOV_SINK_HISTORY_STATUS h{7, {3, 12, DRUMLT_E_QOV_STREAM_TYPE_MCAST, 12}, 2};
  int32_t result = -1, node = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    node = ApiDbItfNodeId(itf);
    result = QovDbInsertSinkHistory(itf, &h);
  }));
  EXPECT_EQ(result, 0);
  // No where clause is needed: SetUp created the table for this test, and the insert above gave it
  // its one row.
  EXPECT_EQ(db_->Value("select NodeId||','||SinkId||','||SourceId||','||PropId||','||StreamType||','||Status "
                       "from QOV_DEV_SINK_HISTORY"),
            std::to_string(node) + ",7,3,12,1,2");
}
