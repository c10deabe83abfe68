// Users, groups, notifications, templates, maintenance commands and the update-settings row: the
// security rows a user or group takes along, the refused delete of the default group, renewed
// notifications, emptied template sets, maintenance events and self-deletion, the update events.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

// Prepares one site and one device, then discards the notes this raised. SecUser and SecGroup
// create the security rows that QOV_USER and QOV_GROUP rows point to by id, so a test can delete
// the one and see what happened to the other.
class QovUserTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    Notes();
  }
  std::string SecUser(const std::string& login) {
    return Value("insert into SEC_USERS (LOGIN,OWNER_TYPE,OWNER_ID) values ('" + login + "',983040," + site_ +
                 ") returning ID");
  }
  std::string SecGroup(const std::string& name) {
    return Value("insert into SEC_GROUPS (NAME) values ('" + name + "') returning ID");
  }
};

TEST_F(QovUserTriggerTest, AUserTakesItsBindsAndItsThreeAccountsAlong) {
  // Three accounts belong to anna and the fourth to ben, which shows that a delete removes only
  // the accounts its own user points to.
  std::string login = SecUser("login"), api = SecUser("api"), sip = SecUser("sip"), other = SecUser("other");
  std::string user =
      Insert("QOV_USER", "Username,SecUserId,ApiUserId,SipUserId", "'anna'," + login + "," + api + "," + sip);
  std::string plain = Insert("QOV_USER", "Username,SecUserId", "'ben'," + other);
  Insert("QOV_USER_BIND", "ObjectType,ObjectId,UserId", "1," + site_ + "," + user);
  Insert("QOV_USER_BIND", "ObjectType,ObjectId,UserId", "2," + site_ + "," + plain);
  Notes();
  Exec("delete from QOV_USER where Id=" + user);
  EXPECT_EQ(other, Rows("select ID from SEC_USERS order by ID"));
  // Value returns just the first row, so string_agg folds the whole column into one string and a
  // leftover bind would show.
  EXPECT_EQ(plain, Value("select string_agg(UserId::text,',') from QOV_USER_BIND"));
  std::vector<std::string> notes = NotesOf("qov_user");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("4,0,\"\",\"{\\\"Id\\\":" + user +
                ",\\\"Username\\\":\\\"anna\\\",\\\"Sid\\\":null,\\\"IsDomain\\\":false}\"",
            notes[0]);
  // A user without API and SIP accounts loses only its login.
  Exec("delete from QOV_USER where Id=" + plain);
  EXPECT_EQ("0", Value("select count(*) from SEC_USERS"));
}

TEST_F(QovUserTriggerTest, TheDefaultGroupStaysAndAnotherTakesItsSecurityGroup) {
  std::string g1 = SecGroup("all"), g2 = SecGroup("ops");
  std::string def = Insert("QOV_GROUP", "Name,IsDefault,SecGroupId", "'all',true," + g1);
  std::string ops = Insert("QOV_GROUP", "Name,SecGroupId", "'ops'," + g2);
  // The delete has no condition and covers both groups; the error for the default one undoes the
  // whole statement, so ops and its security group survive as well.
  EXPECT_EQ("Default group cannot be deleted", Error("delete from QOV_GROUP"));
  EXPECT_EQ("2,2", Rows("select (select count(*) from QOV_GROUP),(select count(*) from SEC_GROUPS)"));
  Notes();
  Exec("delete from QOV_GROUP where Id=" + ops);
  EXPECT_EQ(g1, Value("select string_agg(ID::text,',') from SEC_GROUPS"));
  std::vector<std::string> notes = NotesOf("qov_group");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("4,0,\"\",\"{\\\"Id\\\":" + ops + ",\\\"Name\\\":\\\"ops\\\",\\\"IsDomain\\\":false}\"",
            notes[0]);
  EXPECT_NE("", def);
}

TEST_F(QovUserTriggerTest, ANewVersionRenewsTheUpdateNotificationEachTime) {
  std::string sec = SecUser("u");
  std::string user = Insert("QOV_USER", "Username,SecUserId", "'u'," + sec);
  Exec("insert into AUTO_UPDATES (ID) values (1)");
  Notes();
  auto confirm = [&] {
    Exec("insert into QOV_USER_NOTIFY_CONFIRM (UserId,NotifyId) select " + user + ",Id from QOV_USER_NOTIFY");
    // Expecting 1 proves two things: there is a single notification, and no earlier confirmation
    // was still there.
    EXPECT_EQ("1", Value("select count(*) from QOV_USER_NOTIFY_CONFIRM"));
  };
  std::string before;
  for (const char* version : {"2.0", "2.1"}) {
    Exec(std::string("update AUTO_UPDATES set NewVersion='") + version + "'");
    // This check bites in the second round: the confirmation left by round one must be gone once
    // NewVersion changes from 2.0 to 2.1.
    EXPECT_EQ("0", Value("select count(*) from QOV_USER_NOTIFY_CONFIRM")) << version;
    std::string time = Value("select Time from QOV_USER_NOTIFY where Type=0");
    ASSERT_NE("", time) << version;
    // before is empty in round one, so this compares two real times only in round two.
    EXPECT_NE(before, time);
    EXPECT_EQ("t", Value("select Time>localtimestamp-interval '1 hour' from QOV_USER_NOTIFY where Type=0"));
    before = time;
    confirm();
    Exec("update QOV_USER_NOTIFY set Time='2000-01-01'");  // what a client writes is replaced by now
    EXPECT_EQ("0", Value("select count(*) from QOV_USER_NOTIFY_CONFIRM"));
    // Leaves one confirmation for the next version to clear, and after the last round one for the
    // checks below to find intact.
    confirm();
  }
  // The same version again, or none, renews nothing.
  Exec("update AUTO_UPDATES set NewVersion='2.1'");
  Exec("update AUTO_UPDATES set NewVersion=null");
  EXPECT_EQ("1", Value("select count(*) from QOV_USER_NOTIFY_CONFIRM"));
  EXPECT_EQ("1", Value("select count(*) from QOV_USER_NOTIFY"));
}

TEST_F(QovUserTriggerTest, UpdateSettingsRaiseThePeriodAndCheckNowEvents) {
  Exec("insert into AUTO_UPDATES (ID) values (1)");
  Notes();
  // The cases run in order on one row, and each depends on the state the previous one left. The
  // first CheckPeriod=2 is a change and gives 514, 2 plus 512; repeating it gives a bare 2.
  // CheckNow gives 258, 2 plus 256, only when it turns true, not when it stays true or turns
  // false.
  struct Case {
    const char* Set;
    const char* Event;
  } cases[] = {{"CheckPeriod=2", "514"}, {"CheckPeriod=2", "2"},  {"CheckNow=true", "258"},
               {"CheckNow=true", "2"},   {"CheckNow=false", "2"}, {"LastError='x'", "2"}};
  for (const Case& c : cases) {
    Exec(std::string("update AUTO_UPDATES set ") + c.Set);
    std::vector<std::string> notes = NotesOf("auto_updates");
    ASSERT_EQ(1u, notes.size()) << c.Set;
    EXPECT_EQ(std::string(c.Event) + ",0,\"\",\"{\\\"Id\\\":1}\"", notes[0]) << c.Set;
  }
}

TEST_F(QovUserTriggerTest, MaintenanceCommandsRunAndRemoveThemselves) {
  std::string idle = Insert("QOV_MAINTENANCE", "Command,State", "3,0");
  // Inserted with State 1, so it raises the run event at once: 257 is the insert bit 1 plus 256,
  // while the idle row gives a bare 1. Remove takes effect only when State returns to 0.
  std::string run = Insert("QOV_MAINTENANCE", "Command,State,Remove,Int1,Int2", "4,1,true,7,8");
  std::vector<std::string> notes = NotesOf("qov_maintenance");
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ(0u, notes[0].find("1,0,")) << notes[0];
  EXPECT_EQ("257,0,\"\",\"{\\\"Id\\\":" + run +
                ",\\\"Command\\\":4,\\\"State\\\":1,\\\"Int1\\\":7,\\\"Int2\\\":8}\"",
            notes[1]);
  // Going from 0 to 1 starts the run: 258 is the update bit 2 plus 256.
  Exec("update QOV_MAINTENANCE set State=1 where Id=" + idle);
  Exec("update QOV_MAINTENANCE set Int1=9 where Id=" + idle);  // State unchanged: no new run
  notes = NotesOf("qov_maintenance");
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ(0u, notes[0].find("258,0,")) << notes[0];
  EXPECT_EQ(0u, notes[1].find("2,0,")) << notes[1];
  // Back to idle: the one asked to go goes, the other stays.
  Exec("update QOV_MAINTENANCE set State=0");
  EXPECT_EQ(idle, Value("select string_agg(Id::text,',') from QOV_MAINTENANCE"));
  notes = NotesOf("qov_maintenance");
  // The update touches two rows and the removal adds a delete note, so the test looks for that
  // note at any position. rfind with position 0 matches only at the start of the text.
  EXPECT_NE(notes.end(), std::find_if(notes.begin(), notes.end(), [&](const std::string& n) {
              return n.rfind("4,0,\"\",\"{\\\"Id\\\":" + run + ",", 0) == 0;
            }));
}

TEST_F(QovUserTriggerTest, ATemplateSetGoesWithItsLastSource) {
  std::string tmpl = Insert("QOV_TMPL", "SiteId,Type", site_ + ",1");
  std::string set = Insert("QOV_TMPL_SET", "TmplId", tmpl);
  std::string keep = Insert("QOV_TMPL_SET", "TmplId", tmpl);
  std::string a = Insert("QOV_DEV_SOURCE", "DevId", dev_), b = Insert("QOV_DEV_SOURCE", "DevId", dev_);
  std::string c = Insert("QOV_DEV_SOURCE", "DevId", dev_);
  // A source made for the moment goes when the template lets it go.
  Exec("insert into QOV_TEMPORARY (NodeId,SiteId,ObjectType,ObjectId) select min(Id)," + site_ + ",1," + b +
       " from DB_ITF_ACTIVE_INSTANCES");
  std::string sa = Insert("QOV_TMPL_SET_SOURCE", "TmplSetId,SourceId", set + "," + a);
  std::string sb = Insert("QOV_TMPL_SET_SOURCE", "TmplSetId,SourceId", set + "," + b);
  // keep has a source of its own, so emptying set must not touch it.
  Insert("QOV_TMPL_SET_SOURCE", "TmplSetId,SourceId", keep + "," + c);
  Notes();
  Exec("delete from QOV_TMPL_SET_SOURCE where Id=" + sb);
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_SOURCE where Id=" + b));
  // set still holds a, so both sets remain.
  EXPECT_EQ("2", Value("select count(*) from QOV_TMPL_SET"));
  std::vector<std::string> notes = NotesOf("qov_tmpl_set_source");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("4,0,\"\",\"{\\\"Id\\\":" + sb + ",\\\"TmplSetId\\\":" + set + "}\"", notes[0]);
  Exec("delete from QOV_TMPL_SET_SOURCE where Id=" + sa);
  EXPECT_EQ(keep, Value("select string_agg(Id::text,',') from QOV_TMPL_SET"));
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV_SOURCE where Id=" + a));  // not a temporary one
  // Each NotesOf call takes all waiting notes and discards those of other tables, so this sees
  // only what arrived after the previous call.
  notes = NotesOf("qov_tmpl_set");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("4,0,\"\",\"{\\\"Id\\\":" + set + ",\\\"TmplId\\\":" + tmpl + "}\"", notes[0]);
}

}  // namespace
