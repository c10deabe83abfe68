// Sites, the global settings row, zones, zone binds and zone sinks: the refusals that protect the
// installation's identity and the acyclic zone graph, the clean-up of dependants, the events the
// subscribers see, and the root zone of a site.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

class QovZoneTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    Notes();
  }
  std::string Zone(int type = 0, const std::string& site = "") {
    return Insert("QOV_ZONE", "SiteId,Type", (site.empty() ? site_ : site) + "," + std::to_string(type));
  }
  std::string Bind(const std::string& parent, const std::string& child) {
    return Error("insert into QOV_ZONE_BIND (ZoneId,ChildId) values (" + parent + "," + child + ")");
  }
  std::string Sink(int type) {
    return Insert("QOV_DEV_SINK", "DevId,Type", dev_ + "," + std::to_string(type));
  }
};

TEST_F(QovZoneTriggerTest, ABindThatWouldCloseACycleIsRefused) {
  std::string a = Zone(), b = Zone(), c = Zone(), d = Zone();
  ASSERT_EQ("", Bind(b, a));  // a under b
  Notes();
  EXPECT_EQ("Zone bind cycle detected", Bind(a, b));
  EXPECT_EQ("Zone bind cycle detected", Bind(c, c));
  ASSERT_EQ("", Bind(c, b));  // b under c: c, b, a
  Notes();
  EXPECT_EQ("Zone bind cycle detected", Bind(a, c));
  // Moving an existing bind into a cycle is refused the same way.
  EXPECT_EQ("Zone bind cycle detected",
            Error("update QOV_ZONE_BIND set ZoneId=" + a + " where ZoneId=" + c + " and ChildId=" + b));
  std::string missing = Error("insert into QOV_ZONE_BIND (ZoneId,ChildId) values (" + a + ",2147483647)");
  EXPECT_EQ(0u, missing.find("insert or update on table \"qov_zone_bind\" violates foreign key constraint"))
      << missing;
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ(b + "," + a + ";" + c + "," + b, Rows("select ZoneId,ChildId from QOV_ZONE_BIND order by Id"));
  // A diamond is no cycle: d under c, a under d too.
  EXPECT_EQ("", Bind(c, d));
  EXPECT_EQ("", Bind(d, a));
  std::vector<std::string> notes = NotesOf("qov_zone_bind");
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ("1," + a + ",\"\",\"{\\\"ZoneId\\\":" + d + ",\\\"ChildId\\\":" + a + "}\"", notes[1]);
}

TEST_F(QovZoneTriggerTest, TheInstallationsOwnSiteAndSettingsCannotBeDeleted) {
  std::string other = Insert("QOV_SITE", "Name", "'other'");
  Notes();
  EXPECT_EQ("Private site cannot be deleted", Error("delete from QOV_SITE where Id=" + site_));
  EXPECT_EQ("Global settings cannot be deleted", Error("delete from QOV_GLOBAL_PROP"));
  EXPECT_EQ("1", Value("select count(*) from QOV_GLOBAL_PROP"));
  EXPECT_EQ("2", Value("select count(*) from QOV_SITE"));
  EXPECT_TRUE(Notes().empty());
  Exec("update QOV_SITE set Name='renamed' where Id=" + other);
  Exec("update QOV_SITE set HistoryDays=3 where Id=" + other);
  Exec("delete from QOV_SITE where Id=" + other);
  std::vector<std::string> notes = NotesOf("qov_site");
  ASSERT_EQ(3u, notes.size());
  EXPECT_EQ("2,0,\"\",\"{\\\"Name\\\":\\\"renamed\\\"}\"", notes[0]);
  EXPECT_EQ("2,0,\"\",\"\"", notes[1]);
  EXPECT_EQ("4,0,\"\",\"{\\\"Name\\\":\\\"renamed\\\"}\"", notes[2]);
}

TEST_F(QovZoneTriggerTest, AWebSinkGoesWithItsLastZone) {
  std::string z1 = Zone(1), z2 = Zone(1);
  std::string web = Sink(34), rtp = Sink(32);
  Exec("insert into QOV_ZONE_SINK (ZoneId,SinkId) values (" + z1 + "," + web + "),(" + z2 + "," + web +
       "),(" + z1 + "," + rtp + ")");
  std::vector<std::string> notes = NotesOf("qov_zone_sink");
  ASSERT_EQ(3u, notes.size());
  EXPECT_EQ(0u, notes[0].find("257," + web + ",")) << notes[0];
  Exec("delete from QOV_ZONE_SINK where ZoneId=" + z1 + " and SinkId=" + web);
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV_SINK where Id=" + web));
  notes = NotesOf("qov_zone_sink");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("516," + web + ",")) << notes[0];
  // The last membership takes the web sink along, and with it gone there is nobody to tell.
  Exec("delete from QOV_ZONE_SINK where ZoneId=" + z2 + " and SinkId=" + web);
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_SINK where Id=" + web));
  notes = NotesOf("qov_zone_sink");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("4," + web + ",")) << notes[0];
  // Other sinks stay when they leave their last zone.
  Exec("delete from QOV_ZONE_SINK where SinkId=" + rtp);
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV_SINK where Id=" + rtp));
}

TEST_F(QovZoneTriggerTest, APlacedSinksDeviceIsNoLongerScreened) {
  std::string sink = Sink(33);
  Exec("insert into QOV_DEV_SCREENING_STAT (DevId) values (" + dev_ + ")");
  Exec("insert into QOV_ZONE_SINK (ZoneId,SinkId) values (" + Zone(1) + "," + sink + ")");
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV_SCREENING_STAT"));
  Exec("insert into QOV_ZONE_SINK (ZoneId,SinkId) values (" + Zone(0) + "," + sink + ")");
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_SCREENING_STAT"));
}

TEST_F(QovZoneTriggerTest, DeletingAZoneTakesTheControlsThatTargetIt) {
  std::string zone = Zone(2);
  std::string acc = Insert("QOV_DEV_ACCESSORY", "DevId", dev_);
  Insert("QOV_DEV_ACCESSORY_CONTROL", "AccessoryId,TargetType,TargetId", acc + ",3," + zone);
  std::string kept =
      Insert("QOV_DEV_ACCESSORY_CONTROL", "AccessoryId,TargetType,TargetId", acc + ",2," + zone);
  Exec("update QOV_ZONE set Name='hall',ApiPriority=4 where Id=" + zone);
  Notes();
  Exec("delete from QOV_ZONE where Id=" + zone);
  EXPECT_EQ(kept, Value("select string_agg(Id::text,',') from QOV_DEV_ACCESSORY_CONTROL"));
  std::vector<std::string> notes = NotesOf("qov_zone");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("4," + site_ + ",\"\",\"{\\\"Id\\\":" + zone +
                ",\\\"Name\\\":\\\"hall\\\",\\\"Type\\\":2,\\\"ApiPriority\\\":4}\"",
            notes[0]);
}

TEST_F(QovZoneTriggerTest, TheRootZoneIsAPhysicalZoneWithoutAPhysicalParent) {
  EXPECT_EQ("null", Rows("select zrf_QOV_GET_ROOT_ZONE_ID(-1)"));
  std::string top = Zone(0), content = Zone(1), mid = Zone(0);
  Bind(content, top);  // a content parent does not make the top a child
  Bind(top, mid);
  EXPECT_EQ(top, Value("select zrf_QOV_GET_ROOT_ZONE_ID(-1)"));
  EXPECT_EQ(top, Value("select zrf_QOV_GET_ROOT_ZONE_ID(" + site_ + ")"));
  // A site whose physical zones all sit under physical zones has none.
  std::string other = Insert("QOV_SITE", "Name", "'other'");
  std::string a = Zone(0, other), b = Zone(0, other);
  Bind(a, b);
  Bind(top, a);
  EXPECT_EQ("null", Rows("select zrf_QOV_GET_ROOT_ZONE_ID(" + other + ")"));
}

}  // namespace
