// Props, prop sources, categories, prop sets and schedule events: the clamps and resets their
// BEFORE bodies make, the re-parenting they refuse, the clean-up and owner events of their AFTER
// bodies, and the two stored functions that free prop sources and follow a set's schedule.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

// Every test begins with one zone, an enabled prop for the site and one for the zone, and no
// pending notifications. The helpers return ids as text ready to be joined into the next
// statement.
class QovPropTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_, zone_, zoneProp_, siteProp_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    zone_ = Insert("QOV_ZONE", "SiteId,Type,Name", site_ + ",1,'z'");
    siteProp_ = Insert("QOV_PROP", "ObjectType,ObjectId,Enable", "1," + site_ + ",1");
    zoneProp_ = Insert("QOV_PROP", "ObjectType,ObjectId,Enable", "2," + zone_ + ",1");
    // Drops the notifications the setup rows caused, so that a test counts its own.
    Notes();
  }
  std::string Source(int type = 0) {
    return Insert("QOV_DEV_SOURCE", "DevId,Type", dev_ + "," + std::to_string(type));
  }
  std::string PropSource(const std::string& prop, const std::string& source) {
    return Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop + "," + source);
  }
  // extId goes into the statement unquoted, so it must be a number. Started stands for a schedule
  // that is on at the moment.
  std::string Scheduler(bool started, int type, const std::string& extId) {
    return Value("insert into DB_ITF_SCHEDULERS (Started,Negative,Type,ExtId) values (" +
                 std::string(started ? "true" : "false") + ",false," + std::to_string(type) + "," + extId +
                 ") returning Id");
  }
  // A zone prop set with n members, its Selector and Enable as given.
  std::string PropSet(int members, int selector, bool enable = true) {
    // The set goes in first because its members refer to it. Each member gets a source and prop
    // source of its own, so a set of n adds n prop sources to zoneProp_, which the tests that
    // count them rely on.
    std::string set = Insert("QOV_PROP_SET", "PropId,Enable,Selector",
                             zoneProp_ + "," + (enable ? "true" : "false") + "," + std::to_string(selector));
    for (int i = 0; i < members; ++i)
      Insert("QOV_PROP_SET_SOURCE", "PropSetId,PropSourceId,Sequence",
             set + "," + PropSource(zoneProp_, Source()) + "," + std::to_string(i));
    // Each member lowered the Selector to the members so far.
    Exec("update QOV_PROP_SET set Selector=" + std::to_string(selector) + " where Id=" + set);
    return set;
  }
  // Gives for example "t,2" for an enabled set at Selector 2, and an empty string once the set is
  // deleted, which is how the tests see that it is gone.
  std::string SetState(const std::string& set) {
    return Rows("select Enable,Selector from QOV_PROP_SET where Id=" + set);
  }
};

TEST_F(QovPropTriggerTest, ClearingMuteEnableResetsThePropsAndItsCategoriesMute) {
  std::string cat = Insert("QOV_CATEGORY", "SiteId,Name", site_ + ",'c'");
  // MuteEnable is switched on first so that the prop and then its category can hold Mute 1;
  // without that there would be nothing to reset.
  Exec("update QOV_PROP set Mute=1,MuteEnable=true where Id=" + zoneProp_);
  std::string pc = Insert("QOV_PROP_CATEGORY", "PropId,CategoryId,Mute", zoneProp_ + "," + cat + ",1");
  // One statement asks for Mute 1 and clears MuteEnable; the clearing wins and Mute ends at -1.
  Exec("update QOV_PROP set Mute=1,MuteEnable=false where Id=" + zoneProp_);
  EXPECT_EQ("-1", Value("select Mute from QOV_PROP where Id=" + zoneProp_));
  EXPECT_EQ("-1", Value("select Mute from QOV_PROP_CATEGORY where Id=" + pc));
  // With MuteEnable off a category cannot be muted on its own either.
  Exec("update QOV_PROP_CATEGORY set Mute=1 where Id=" + pc);
  EXPECT_EQ("-1", Value("select Mute from QOV_PROP_CATEGORY where Id=" + pc));
}

TEST_F(QovPropTriggerTest, ReparentingIsRefusedAndKeepsTheRowsAndSendsNothing) {
  std::string other = Insert("QOV_ZONE", "SiteId,Type", site_ + ",0");
  std::string cat = Insert("QOV_CATEGORY", "SiteId,Name", site_ + ",'c'");
  std::string cat2 = Insert("QOV_CATEGORY", "SiteId,Name", site_ + ",'d'");
  std::string src = Source(), src2 = Source();
  std::string ps = PropSource(zoneProp_, src);
  std::string pc = Insert("QOV_PROP_CATEGORY", "PropId,CategoryId", zoneProp_ + "," + cat);
  // Drained here so that the later check for no notifications covers the refused updates alone.
  Notes();
  struct Case {
    const char* Name;
    std::string Sql, Message, Check, Kept;
  } cases[] = {
      {"prop owner", "update QOV_PROP set ObjectId=" + other + " where Id=" + zoneProp_,
       "Delete old and create new record instead of changing ObjectType,ObjectId.",
       "select ObjectType||':'||ObjectId from QOV_PROP where Id=" + zoneProp_, "2:" + zone_},
      {"prop-source source", "update QOV_PROP_SOURCE set SourceId=" + src2 + " where Id=" + ps,
       "Delete old and create new record instead of changing PropId,SourceId.",
       "select SourceId from QOV_PROP_SOURCE where Id=" + ps, src},
      {"category", "update QOV_PROP_CATEGORY set CategoryId=" + cat2 + " where Id=" + pc,
       "Delete old and create new record instead of changing PropId,CategoryId.",
       "select CategoryId from QOV_PROP_CATEGORY where Id=" + pc, cat},
  };
  for (const Case& c : cases) {
    // The whole message is compared, so a refusal by some other constraint or trigger does not
    // pass for this one.
    EXPECT_EQ(c.Message, Error(c.Sql)) << c.Name;
    EXPECT_EQ(c.Kept, Value(c.Check)) << c.Name;
  }
  // PostgreSQL delivers notifications on commit, so a refused statement must leave none behind.
  EXPECT_TRUE(Notes().empty());
  // An update that leaves the owner alone goes through.
  Exec("update QOV_PROP set ObjectId=" + zone_ + ",Stats=1 where Id=" + zoneProp_);
}

TEST_F(QovPropTriggerTest, PropChangesTellTheirOwner) {
  std::string prop = Insert("QOV_PROP", "ObjectType,ObjectId", "2," + Insert("QOV_ZONE", "SiteId", site_));
  std::vector<std::string> notes = NotesOf("qov_prop");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("513,")) << notes[0];  // insert + zone, no device source yet
  PropSource(prop, Source());
  // Adding the source sends notifications too; they are dropped so that the next list holds just
  // the update's.
  Notes();
  Exec("update QOV_PROP set Enable=0 where Id=" + prop);
  notes = NotesOf("qov_prop");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("2562,")) << notes[0];  // update + zone + a device source takes from it
  // The JSON travels inside a quoted field, so its quotes arrive with a backslash before them, and
  // the pattern has to include it.
  EXPECT_NE(std::string::npos, notes[0].find("\"Enable\\\":0")) << notes[0];
  // A column the devices do not take changes nothing for the owner; par_java stays empty.
  Exec("update QOV_PROP set ClientData='x' where Id=" + prop);
  notes = NotesOf("qov_prop");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("2,0,\"\",\"\"")) << notes[0];
  Exec("update QOV_PROP set Enable=0 where Id=" + siteProp_);
  notes = NotesOf("qov_prop");
  ASSERT_EQ(1u, notes.size());
  // 258 is 256 + 2, an update told to a site, where the zone's codes above carry 512.
  EXPECT_EQ(0u, notes[0].find("258," + site_ + ",")) << notes[0];
}

TEST_F(QovPropTriggerTest, DeletingAZonePropsSourceTellsTheZoneWhichPropSource) {
  std::string src = Source();
  std::string ps = PropSource(zoneProp_, src);
  Notes();
  Exec("delete from QOV_PROP_SOURCE where Id=" + ps);
  std::vector<std::string> notes = NotesOf("qov_prop_source");
  ASSERT_EQ(1u, notes.size());
  // 4612 is 4096 + 512 + 4, where 4 marks a delete and 512 the zone. The ids of prop, source and
  // prop source are in the payload, since the deleted row can no longer be read.
  EXPECT_EQ("4612," + zone_ + ",\"{\\\"PropId\\\":" + zoneProp_ + ",\\\"SourceId\\\":" + src +
                "}\",\"{\\\"zoneId\\\":" + zone_ + ",\\\"id\\\":" + ps + "}\"",
            notes[0]);
  // A device source that is only a temporary one goes with its last prop source.
  std::string tmp = Source();
  Exec("insert into QOV_TEMPORARY (NodeId,SiteId,ObjectType,ObjectId) select min(Id)," + site_ + ",1," + tmp +
       " from DB_ITF_ACTIVE_INSTANCES");
  // PropSource() runs while the statement text is being built, so the row is inserted first and
  // then deleted by its id.
  Exec("delete from QOV_PROP_SOURCE where Id=" + PropSource(zoneProp_, tmp));
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_SOURCE where Id=" + tmp));
  // The first source lost its last prop source as well, but has no QOV_TEMPORARY row and therefore
  // stays.
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV_SOURCE where Id=" + src));
}

TEST_F(QovPropTriggerTest, CategoryVolumesAreClampedToTheirBounds) {
  std::string cat = Insert("QOV_CATEGORY", "SiteId,Name", site_ + ",'c'");
  struct Case {
    const char* Name;
    int Min, Max, Volume, Def;
    std::string Want;
  } cases[] = {
      {"inside", 10, 90, 50, 40, "50,40"},
      {"above", 10, 90, 95, 99, "90,90"},
      {"below", 10, 90, 5, 0, "10,10"},
      {"bounds crossed", 60, 20, 30, 70, "60,60"},
  };
  std::string pc = Insert("QOV_PROP_CATEGORY", "PropId,CategoryId", zoneProp_ + "," + cat);
  // One row serves all cases; each writes all four columns, so nothing is carried over. With
  // crossed bounds 60 and 20 the minimum wins: 30 and 70 both end at 60.
  for (const Case& c : cases) {
    Exec("update QOV_PROP_CATEGORY set MinVolume=" + std::to_string(c.Min) +
         ",MaxVolume=" + std::to_string(c.Max) + ",Volume=" + std::to_string(c.Volume) +
         ",DefVolume=" + std::to_string(c.Def) + " where Id=" + pc);
    EXPECT_EQ(c.Want, Rows("select Volume,DefVolume from QOV_PROP_CATEGORY where Id=" + pc)) << c.Name;
  }
  Notes();
  Exec("update QOV_PROP_CATEGORY set MinVolume=0,MaxVolume=100,Volume=15 where Id=" + pc);
  std::vector<std::string> notes = NotesOf("qov_prop_category");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("514," + zone_ + ",\"" + zoneProp_ + "\",")) << notes[0];
  // A fresh Uuid is a real update, but not one for the owner: the code is a bare 2, the key 0, and
  // the third field null.
  Exec("update QOV_PROP_CATEGORY set Uuid=default where Id=" + pc);
  notes = NotesOf("qov_prop_category");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("2,0,null,\"\"", notes[0]);
}

TEST_F(QovPropTriggerTest, ASetFollowsItsMembersAndGoesWithTheLast) {
  std::string set = PropSet(3, 3);
  std::vector<std::string> members;
  // The list of one string keeps the result of Rows() alive while the inner loop cuts it at the
  // semicolons: "5;6;7" gives 5, 6 and 7.
  for (const std::string& m :
       {Rows("select Id from QOV_PROP_SET_SOURCE where PropSetId=" + set + " order by Id")})
    for (size_t a = 0, b; a < m.size(); a = b + 1) {
      b = m.find(';', a);
      if (b == std::string::npos) b = m.size();
      members.push_back(m.substr(a, b - a));
    }
  ASSERT_EQ(3u, members.size());
  Exec("delete from QOV_PROP_SET_SOURCE where Id in (" + members[0] + "," + members[1] + ")");
  // Selector 3 follows the shrinking set down to its one remaining member while the set stays
  // enabled. Writing a Selector that is too high, as below, also disables it.
  EXPECT_EQ("t,1", SetState(set));
  // A Selector past the members is cut back and switches the set off.
  Exec("update QOV_PROP_SET set Selector=5 where Id=" + set);
  EXPECT_EQ("f,1", SetState(set));
  // The prop sources the members held go with them when nothing else holds them.
  EXPECT_EQ("1", Value("select count(*) from QOV_PROP_SOURCE where PropId=" + zoneProp_));
  Exec("delete from QOV_PROP_SET_SOURCE where Id=" + members[2]);
  EXPECT_EQ("", SetState(set));
  EXPECT_EQ("0", Value("select count(*) from QOV_PROP_SOURCE where PropId=" + zoneProp_));
}

TEST_F(QovPropTriggerTest, APropSourceSomethingStillHoldsSurvivesTheDeleteFunction) {
  std::string acc = Insert("QOV_DEV_ACCESSORY", "DevId", dev_);
  std::string free = PropSource(zoneProp_, Source());
  std::string paging = PropSource(zoneProp_, Source(35));
  std::string web = PropSource(zoneProp_, Source(41));
  std::string scheduled = PropSource(zoneProp_, Source());
  // The scheduler is not started; that it refers to the prop source is enough to hold it.
  Scheduler(false, 983041, scheduled);
  std::string controlled = PropSource(zoneProp_, Source());
  Insert("QOV_DEV_ACCESSORY_CONTROL", "AccessoryId,TargetType,TargetId", acc + ",2," + controlled);
  // The set is made empty and its member added by hand, so that the member's prop source id is
  // known to the test.
  std::string set = PropSet(0, 0);
  std::string member = PropSource(zoneProp_, Source());
  Insert("QOV_PROP_SET_SOURCE", "PropSetId,PropSourceId", set + "," + member);
  for (const std::string& ps : {free, paging, web, scheduled, controlled, member})
    Exec("select zrf_QOV_PROP_SOURCE_DELETE(" + ps + ")");
  // Ids grow in the order of creation, so sorting by Id gives the order above with just the free
  // one missing. The query reads the whole table, so a further prop source would show up too.
  EXPECT_EQ(paging + "," + web + "," + scheduled + "," + controlled + "," + member,
            Value("select string_agg(Id::text,',' order by Id) from QOV_PROP_SOURCE"));
}

TEST_F(QovPropTriggerTest, UpdatePropSetFollowsTheScheduleByModeAndReset) {
  struct Case {
    const char* Name;
    int Mode;
    bool Started, Reset, Enable;
    int Selector;
    std::string Want;
  } cases[] = {
      {"manual on, reset", 0, true, true, false, 2, "f,2"},
      {"manual on, no reset", 0, true, false, false, 2, "t,2"},
      {"manual-reset on, reset", 1, true, true, false, 2, "f,2"},
      {"auto on, reset", 2, true, true, false, 2, "t,2"},
      {"auto-reset on, reset", 3, true, true, false, 2, "t,1"},
      {"auto-reset on, no reset", 3, true, false, false, 2, "t,2"},
      {"manual off", 0, false, true, true, 2, "f,2"},
      {"manual-reset off, reset", 1, false, true, true, 2, "f,0"},
      {"manual-reset off, no reset", 1, false, false, true, 2, "f,2"},
      {"auto-reset off, reset", 3, false, true, true, 2, "f,2"},
  };
  // Among these cases a stopped schedule disables the set whatever its mode. A started one enables
  // it, except that a reset leaves the manual modes 0 and 1 off. The Selector moves in two cases:
  // to 1 when mode 3 starts with reset, and to 0 when mode 1 stops with reset.
  for (const Case& c : cases) {
    // A new set for each case keeps the schedule events of earlier cases out of it.
    std::string set = PropSet(3, c.Selector, c.Enable);
    std::string sched = Scheduler(c.Started, 983042, set);
    // The event's own trigger runs the function with reset; put the set back to the case's start.
    Exec("insert into QOV_SCHED_EVENT (Id,ObjectType,ObjectId,Mode) values (" + sched + ",983042," + set +
         "," + std::to_string(c.Mode) + ")");
    Exec("update QOV_PROP_SET set Enable=" + std::string(c.Enable ? "true" : "false") +
         ",Selector=" + std::to_string(c.Selector) + " where Id=" + set);
    Exec("select zrf_QOV_UPDATE_PROP_SET(" + set + "," + (c.Reset ? "true" : "false") + ")");
    EXPECT_EQ(c.Want, SetState(set)) << c.Name;
  }
  // A set without a schedule event is switched off.
  std::string set = PropSet(1, 1, true);
  Exec("select zrf_QOV_UPDATE_PROP_SET(" + set + ",true)");
  EXPECT_EQ("f,1", SetState(set));
}

TEST_F(QovPropTriggerTest, DeletingAScheduleEventTakesItsSchedulerAndSet) {
  std::string set = PropSet(1, 1);
  std::string sched = Scheduler(true, 983042, set);
  Exec("insert into QOV_SCHED_EVENT (Id,ObjectType,ObjectId,Mode) values (" + sched + ",983042," + set +
       ",2)");
  // Mode 2 with a started scheduler leaves the set enabled, so the empty state after the delete
  // cannot be mistaken for a set that was merely switched off.
  EXPECT_EQ("t,1", SetState(set));
  Notes();
  Exec("delete from QOV_SCHED_EVENT where Id=" + sched);
  EXPECT_EQ("", SetState(set));
  EXPECT_EQ("0", Value("select count(*) from DB_ITF_SCHEDULERS where Id=" + sched));
  std::vector<std::string> notes = NotesOf("qov_sched_event");
  ASSERT_EQ(1u, notes.size());
  // The notification names the set by id although the same statement deletes it.
  EXPECT_EQ(0u, notes[0].find("516," + set + ",")) << notes[0];
}

}  // namespace
