// Sinks, their statistics and history, and the zone-sink walks: which sinks a zone reaches, which
// content zones a sink plays in, the sink events, counter reports and the history bound.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

// Gives a test one site, one device and an empty notification queue. The helpers write plain SQL
// rows so that the triggers themselves do the work, and ids travel as strings that are spliced
// into the next statement.
class QovSinkTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_, node_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, and a skip leaves db_
    // unset, so going on would run SQL on a missing connection.
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    node_ = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
    Notes();
  }
  std::string Zone(int type) { return Insert("QOV_ZONE", "SiteId,Type", site_ + "," + std::to_string(type)); }
  std::string Sink(int type = 1, const std::string& dev = "") {
    return Insert("QOV_DEV_SINK", "DevId,Type", (dev.empty() ? dev_ : dev) + "," + std::to_string(type));
  }
  void Bind(const std::string& parent, const std::string& child) {
    Exec("insert into QOV_ZONE_BIND (ZoneId,ChildId) values (" + parent + "," + child + ")");
  }
  void Place(const std::string& zone, const std::string& sink) {
    Exec("insert into QOV_ZONE_SINK (ZoneId,SinkId) values (" + zone + "," + sink + ")");
  }
  std::string List(const std::string& sql) {
    // Sorting uses x before the cast to text, so integer ids 9 and 10 come out as 9,10 and not
    // 10,9; an empty set gives '' instead of null.
    return Value("select coalesce(string_agg(x::text,',' order by x),'') from (" + sql + ") q(x)");
  }
};

TEST_F(QovSinkTriggerTest, AZoneReachesTheSinksOfEveryZoneBelowIt) {
  std::string top = Zone(0), left = Zone(0), right = Zone(0), bottom = Zone(0), other = Zone(0);
  Bind(top, left);
  Bind(top, right);
  Bind(left, bottom);
  Bind(right, bottom);  // a diamond
  std::string s1 = Sink(), s2 = Sink(), s3 = Sink(), s4 = Sink();
  Place(top, s1);
  Place(left, s2);
  Place(bottom, s3);
  // s3 now hangs on two zones, so top reaches it by three paths: left-bottom, right-bottom and
  // right itself. The list must still name it once.
  Place(right, s3);
  Place(other, s4);
  EXPECT_EQ(s1 + "," + s2 + "," + s3, List("select * from zrf_QOV_GET_ZONE_SINK_Q1(" + top + ")"));
  EXPECT_EQ(s3, List("select * from zrf_QOV_GET_ZONE_SINK_Q1(" + right + ")"));
  EXPECT_EQ("", List("select * from zrf_QOV_GET_ZONE_SINK_Q1(2147483647)"));
}

TEST_F(QovSinkTriggerTest, ASinksContentZonesLeavePhysicalAndVolumeZonesOut) {
  std::string room = Zone(0), volume = Zone(2), music = Zone(1), paging = Zone(5), listen = Zone(4);
  Bind(music, room);
  Bind(volume, room);
  // paging touches room only through volume, so the walk upward must pass through a volume zone
  // although it does not list it.
  Bind(paging, volume);
  std::string sink = Sink();
  Place(room, sink);
  EXPECT_EQ(music + "," + paging, List("select * from zrf_QOV_GET_SINK_CONTENT_ZONE_Q1(" + sink + ")"));
  Place(listen, sink);
  EXPECT_EQ(music + "," + paging + "," + listen,
            List("select * from zrf_QOV_GET_SINK_CONTENT_ZONE_Q1(" + sink + ")"));
}

TEST_F(QovSinkTriggerTest, SinksTellTheMediaManagerOrTheirDevice) {
  std::string rtp = Value("insert into QOV_RTP_SOURCE default values returning Id");
  std::string sink = Insert("QOV_DEV_SINK", "DevId,Type,PropId", dev_ + ",32," + rtp);
  std::vector<std::string> notes = NotesOf("qov_dev_sink");
  ASSERT_EQ(1u, notes.size());
  // 257 is the insert bit 1 plus 256; the delete below gives 516, which is 4 plus 512. A result of
  // 0 from find means the note starts with this text.
  EXPECT_EQ(0u, notes[0].find("257,32,\"\",")) << notes[0];
  Exec("delete from QOV_DEV_SINK where Id=" + sink);
  EXPECT_EQ("0", Value("select count(*) from QOV_RTP_SOURCE"));
  notes = NotesOf("qov_dev_sink");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("516,32,\"\",\"{\\\"Id\\\":" + sink + ",\\\"DevId\\\":" + dev_ + ",\\\"Type\\\":32}\"", notes[0]);
  // A device's own output speaks to its device.
  std::string spk = Insert("QOV_DEV", "SiteId,StringId", site_ + ",'spk'");
  Notes();
  std::string out = Insert("QOV_DEV_SINK", "DevId,Type,EndpointId", spk + ",1,2");
  Exec("delete from QOV_DEV_SINK where Id=" + out);
  notes = NotesOf("qov_dev_sink");
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ(0u, notes[0].find("1025,2,\"spk\",")) << notes[0];
  EXPECT_EQ(0u, notes[1].find("2052,2,\"spk\",")) << notes[1];
}

TEST_F(QovSinkTriggerTest, CounterReportsAddUpAndANewSourceStartsAfresh) {
  std::string sink = Sink();
  std::string a = Insert("QOV_DEV_SOURCE", "DevId", dev_), b = Insert("QOV_DEV_SOURCE", "DevId", dev_);
  std::string stat = Insert("QOV_DEV_SINK_STAT", "NodeId,SinkId,SourceId,Rx,Lost,AvrDelay,UpCounter",
                            node_ + "," + sink + "," + a + ",90,4,7,3");
  EXPECT_EQ("-infinity", Value("select UpdateTime from QOV_DEV_SINK_STAT"));
  auto state = [&] { return Rows("select Rx,Lost,Correction,AvrDelay,UpCounter from QOV_DEV_SINK_STAT"); };
  Exec("update QOV_DEV_SINK_STAT set Rx=10,Lost=1,Correction=2,AvrDelay=5,UpCounter=null");
  // With UpCounter null the report is added to the row: Rx 90+10=100, Lost 4+1=5. AvrDelay is
  // replaced, 7 by 5, and the stored UpCounter 3 stays.
  EXPECT_EQ("100,5,2,5,3", state());
  EXPECT_EQ("t", Value("select UpdateTime>localtimestamp-interval '1 hour' from QOV_DEV_SINK_STAT"));
  // A write with its own UpCounter is taken as written.
  Exec("update QOV_DEV_SINK_STAT set Rx=1,UpCounter=4");
  EXPECT_EQ("1,5,2,5,4", state());
  // A new source zeroes every counter, whatever the report says (also one without UpCounter).
  Exec("update QOV_DEV_SINK_STAT set SourceId=" + b + ",Rx=10,Lost=3,Result_Type=2,UpCounter=null");
  EXPECT_EQ("0,0,0,0,4", state());
  EXPECT_EQ("0", Value("select Result_Type from QOV_DEV_SINK_STAT"));
  std::vector<std::string> notes = NotesOf("qov_dev_sink_stat");
  // One note for the insert and one for each of the three updates: notes[1] is the first report,
  // notes[3] the change of source, and of these two only the latter names the sink.
  ASSERT_EQ(4u, notes.size());
  EXPECT_EQ("2,0,\"\",\"\"", notes[1]);
  EXPECT_EQ("2,0,\"\",\"{\\\"SinkId\\\":" + sink + "}\"", notes[3]);
  EXPECT_NE("", stat);
}

TEST_F(QovSinkTriggerTest, SinkHistoryIsBoundedOverTheWholeTable) {
  std::string other = Insert("QOV_SITE", "Name,HistoryItems", "'b',100");
  std::string otherSink = Sink(1, Insert("QOV_DEV", "SiteId", other));
  std::string sink = Sink();
  Exec("update QOV_SITE set HistoryItems=5 where Id=" + site_);
  auto history = [&](const std::string& s) {
    // The tag shows whether the row was stored: INSERT 0 1 if so, INSERT 0 0 when it was dropped
    // without an error.
    return Tag("insert into QOV_DEV_SINK_HISTORY (NodeId,SinkId) values (" + node_ + "," + s + ")");
  };
  ASSERT_EQ("INSERT 0 1", history(otherSink));
  for (int i = 0; i < 4; ++i) ASSERT_EQ("INSERT 0 1", history(sink));
  // Makes the other sink's row the oldest. Five rows stand at the limit of 5, so the next insert
  // must push this one out, although its own site allows 100.
  Exec("update QOV_DEV_SINK_HISTORY set Time=Time-interval '1 hour' where SinkId=" + otherSink);
  ASSERT_EQ("INSERT 0 1", history(sink));
  EXPECT_EQ("5,0", Rows("select count(*),count(*) filter (where SinkId=" + otherSink +
                        ") from QOV_DEV_SINK_HISTORY"));
  Exec("update QOV_SITE set HistoryDays=0 where Id=" + site_);
  EXPECT_EQ("INSERT 0 0", history(sink));
}

}  // namespace
