// Display, light and text profiles: the ranges their values are brought into, a display's ProfileUse
// against the profile it inherits, the owners told of a changed text profile or source, and long
// texts in the payload.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

class QovProfileTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    Notes();
  }
};

TEST_F(QovProfileTriggerTest, ValuesAreBroughtIntoTheirRanges) {
  struct Case {
    const char* Table;
    const char* Set;
    const char* Read;
    const char* Want;
  } cases[] = {
      {"QOV_DISPLAY_PROFILE", "FontColour=2131899478,BackColour=-1", "FontColour,BackColour",
       "1193046,16777215"},
      {"QOV_DISPLAY_PROFILE", "StandbyTime=0,BrightLevel=9,BrightMin=0,BrightMax=8",
       "StandbyTime,BrightLevel,BrightMin,BrightMax", "1,7,1,7"},
      {"QOV_DISPLAY_PROFILE", "StandbyTime=99", "StandbyTime", "60"},
      {"QOV_LIGHT_PROFILE", "Intensity=0,StrobeSpeed=4,Pattern=1,Priority=11,Duration=300000",
       "Intensity,StrobeSpeed,Priority,Duration", "1,1,10,259200"},
      {"QOV_LIGHT_PROFILE", "Intensity=6,StrobeSpeed=9,Pattern=2,Priority=0,Duration=0",
       "Intensity,StrobeSpeed,Priority,Duration", "5,5,1,1"},
      {"QOV_LIGHT_PROFILE", "StrobeSpeed=0,Pattern=2", "StrobeSpeed", "1"},
      {"QOV_TEXT_PROFILE", "ScrollSpeed=11,Repetition=0,Duration=-5,FontColour=-16777216",
       "ScrollSpeed,Repetition,Duration,FontColour", "10,1,1,0"},
      {"QOV_TEXT_PROFILE", "ScrollSpeed=-1", "ScrollSpeed", "0"},
  };
  for (const Case& c : cases) {
    std::string table = c.Table;
    std::string id = Value("insert into " + table + " default values returning Id");
    // On update and, for the same values, on insert.
    Exec("update " + table + " set " + c.Set + " where Id=" + id);
    EXPECT_EQ(c.Want, Rows(std::string("select ") + c.Read + " from " + table + " where Id=" + id))
        << table << " " << c.Set;
    std::string cols, vals;
    std::string set = c.Set;
    for (size_t at = 0; at < set.size();) {
      size_t eq = set.find('=', at), end = set.find(',', eq);
      if (end == std::string::npos) end = set.size();
      cols += (cols.empty() ? "" : ",") + set.substr(at, eq - at);
      vals += (vals.empty() ? "" : ",") + set.substr(eq + 1, end - eq - 1);
      at = end + 1;
    }
    std::string other = Insert(table, cols, vals);
    EXPECT_EQ(c.Want, Rows(std::string("select ") + c.Read + " from " + table + " where Id=" + other))
        << table << " insert " << c.Set;
  }
  // A name longer than its column fails cleanly and stores nothing.
  std::string before = Value("select count(*) from QOV_LIGHT_PROFILE");
  EXPECT_NE("", Error("insert into QOV_LIGHT_PROFILE (Name) values (repeat('n',300))"));
  EXPECT_EQ(before, Value("select count(*) from QOV_LIGHT_PROFILE"));
}

TEST_F(QovProfileTriggerTest, ADisplaysOwnProfileIsInUseWhileItDiffersFromTheInheritedOne) {
  std::string room = Insert("QOV_ZONE", "SiteId,Type", site_ + ",0");
  std::string inherited = Value("insert into QOV_DISPLAY_PROFILE (BrightLevel) values (3) returning Id");
  Insert("QOV_PROP", "ObjectType,ObjectId,DisplayProfileId", "2," + room + "," + inherited);
  std::string sink = Insert("QOV_DEV_SINK", "DevId,Type", dev_ + ",1");
  Exec("insert into QOV_ZONE_SINK (ZoneId,SinkId) values (" + room + "," + sink + ")");
  std::string own = Value("insert into QOV_DISPLAY_PROFILE (BrightLevel) values (3) returning Id");
  std::string display =
      Insert("QOV_DEV_DISPLAY", "DevId,EndpointId,ProfileId,ProfileUse", dev_ + ",4," + own + ",true");
  auto use = [&] { return Value("select ProfileUse from QOV_DEV_DISPLAY where Id=" + display); };
  Exec("update QOV_DISPLAY_PROFILE set Language=0 where Id=" + own);  // saved equal to the inherited one
  EXPECT_EQ("f", use());
  Exec("update QOV_DISPLAY_PROFILE set Secs=false where Id=" + own);
  EXPECT_EQ("t", use());
  Exec("update QOV_DISPLAY_PROFILE set Secs=true,BrightMax=7 where Id=" + own);  // still one difference
  EXPECT_EQ("t", use());
  // Taking ProfileUse away copies the inherited values back.
  Exec("update QOV_DEV_DISPLAY set ProfileUse=false where Id=" + display);
  EXPECT_EQ("6,3", Rows("select BrightMax,BrightLevel from QOV_DISPLAY_PROFILE where Id=" + own));
  EXPECT_EQ("f", use());
  // A display's delete takes its profile along and tells its device.
  Exec("update QOV_DEV set StringId='panel' where Id=" + dev_);
  Notes();
  Exec("delete from QOV_DEV_DISPLAY where Id=" + display);
  EXPECT_EQ("0", Value("select count(*) from QOV_DISPLAY_PROFILE where Id=" + own));
  std::vector<std::string> notes = NotesOf("qov_dev_display");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("4,4,\"panel\",\"{\\\"Id\\\":" + display + "}\"", notes[0]);
}

TEST_F(QovProfileTriggerTest, TextProfilesAndSourcesTellTheOwnerOfTheirProp) {
  std::string zone = Insert("QOV_ZONE", "SiteId,Type", site_ + ",1");
  std::string light = Value("insert into QOV_LIGHT_PROFILE default values returning Id");
  std::string text = Value("insert into QOV_TEXT_SOURCE (Sentence) values ('hello') returning Id");
  std::string priv = Insert("QOV_TEXT_PROFILE", "LightProfileId,SourceId", light + "," + text);
  std::string zoneProp = Insert("QOV_PROP", "ObjectType,ObjectId,TextProfileId", "2," + zone + "," + priv);
  std::string shared = Insert("QOV_TEXT_PROFILE", "SiteId", site_);
  Notes();
  Exec("update QOV_TEXT_PROFILE set ScrollSpeed=3 where Id=" + priv);
  Exec("update QOV_TEXT_SOURCE set Sentence='bye' where Id=" + text);
  Exec("update QOV_TEXT_PROFILE set ScrollSpeed=3 where Id=" + shared);
  std::vector<std::string> notes = NotesOf("qov_text_profile");
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ("514," + zone + ",\"\",\"{\\\"Id\\\":" + priv + ",\\\"SiteId\\\":null}\"", notes[0]);
  EXPECT_EQ(0u, notes[1].find("258," + site_ + ",")) << notes[1];
  // NotesOf took every note: the source's was among them, read again from a fresh change.
  Exec("update QOV_TEXT_SOURCE set Type=1 where Id=" + text);
  notes = NotesOf("qov_text_source");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("514," + zone + ",")) << notes[0];
  // A source carried by a category of a site prop, without a profile between.
  std::string cat = Value("insert into QOV_CATEGORY (SiteId,Name) values (" + site_ + ",'c') returning Id");
  std::string siteProp = Value("select Id from QOV_PROP where ObjectType=1 and ObjectId=" + site_);
  if (siteProp.empty()) siteProp = Insert("QOV_PROP", "ObjectType,ObjectId", "1," + site_);
  std::string loose = Value("insert into QOV_TEXT_SOURCE (Sentence) values ('x') returning Id");
  Exec("insert into QOV_PROP_CATEGORY (PropId,CategoryId,TextSourceId) values (" + siteProp + "," + cat +
       "," + loose + ")");
  Notes();
  // A 4096-character sentence: the payload is cut to fit, the statement commits.
  ASSERT_EQ("UPDATE 1", Tag("update QOV_TEXT_SOURCE set Sentence=repeat('s',4096) where Id=" + loose));
  EXPECT_EQ("4096", Value("select length(Sentence) from QOV_TEXT_SOURCE where Id=" + loose));
  notes = NotesOf("qov_text_source");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("258," + site_ + ",")) << notes[0];
  EXPECT_LT(notes[0].size(), 8000u);
  // A private profile's delete takes its private light profile and text source along.
  Exec("delete from QOV_TEXT_PROFILE where Id=" + priv);
  EXPECT_EQ("0,0", Rows("select (select count(*) from QOV_LIGHT_PROFILE where Id=" + light +
                        "),(select count(*) from QOV_TEXT_SOURCE where Id=" + text + ")"));
  EXPECT_NE("", zoneProp);
}

}  // namespace
