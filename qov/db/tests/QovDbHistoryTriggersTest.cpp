// The history tables bound themselves on insert by the limits of the site each row belongs to: by age,
// then by count, the new row stamped with the current time; with history off an insert stores
// nothing and fails nothing.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

// Inserts history rows under chosen site limits and reads the command tag to see whether a row was
// stored. Limits sets the bounds, DevHistory adds a row for the site's own device, and Age moves
// stored rows back in time. Age has to follow the insert, because an insert replaces whatever time
// it is given. SetUp also keeps a node id, which several of the history tables need, and discards
// the notes raised by its own preparation.
class QovHistoryTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_, node_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    node_ = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
    Notes();
  }
  // Takes the site as an argument because the limits belong to a site, not to a table: the same
  // pair bounds every history of that site.
  void Limits(const std::string& site, int items, int days) {
    Exec("update QOV_SITE set HistoryItems=" + std::to_string(items) +
         ",HistoryDays=" + std::to_string(days) + " where Id=" + site);
  }
  // The old date is deliberate: if it were kept, the row would be far past any limit used here.
  // The last number of the tag counts stored rows, so "INSERT 0 0" is a row dropped without an
  // error.
  std::string DevHistory(int status) {
    return Tag("insert into QOV_DEV_HISTORY (DevId,Status,Time) values (" + dev_ + "," +
               std::to_string(status) + ",'2001-02-03')");
  }
  // Back-dates a row by hours (the dev history stamps only inserts).
  void Age(const std::string& table, const std::string& where, int hours) {
    // Counts back from the database clock, the one the new rows are stamped with, so the clock of
    // the test machine plays no part.
    Exec("update " + table + " set Time=localtimestamp-interval '" + std::to_string(hours) +
         " hours' where " + where);
  }
};

TEST_F(QovHistoryTriggerTest, AFullHistoryDropsItsOldestRowForTheNewOne) {
  Limits(site_, 3, 365);
  for (int status : {1, 2, 3}) ASSERT_EQ("INSERT 0 1", DevHistory(status));
  // Sets the ages to 9, 8 and 7 hours for statuses 1, 2 and 3. Rows inserted moments apart thus
  // get a clear order, with status 1 the oldest.
  for (int status : {1, 2, 3}) Age("QOV_DEV_HISTORY", "Status=" + std::to_string(status), 10 - status);
  // Read before the insert that removes the row, since the delete note is checked against this id.
  std::string oldest = Value("select Id from QOV_DEV_HISTORY where Status=1");
  Notes();
  ASSERT_EQ("INSERT 0 1", DevHistory(4));
  EXPECT_EQ("2,3,4", Value("select string_agg(Status::text,',' order by Status) from QOV_DEV_HISTORY"));
  // Whatever the caller wrote, the row carries the time of its insert.
  EXPECT_EQ("t", Value("select Time>localtimestamp-interval '1 hour' from QOV_DEV_HISTORY where Status=4"));
  std::vector<std::string> notes = Notes();
  // The removal is told before the insert, so a subscriber sees the old row go first.
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ(0u, notes[0].find("{\"N\":-1,\"E\":4,\"T\":\"qov_dev_history\",\"C\":0,\"K\":" + oldest +
                              ",\"I\":0,\"S\":\"\",\"J\":\"{\\\"Id\\\":null}\"}"))
      << notes[0];
  EXPECT_NE(std::string::npos, notes[1].find("\"E\":1,")) << notes[1];
}

TEST_F(QovHistoryTriggerTest, RowsPastTheirDaysArePrunedFirst) {
  // Two days are 48 hours: the row aged 49 goes and the one aged 47 stays. With room for 100 rows
  // the count cannot be what removed it.
  Limits(site_, 100, 2);
  DevHistory(1);
  DevHistory(2);
  Age("QOV_DEV_HISTORY", "Status=1", 49);
  Age("QOV_DEV_HISTORY", "Status=2", 47);
  DevHistory(3);
  EXPECT_EQ("2,3", Value("select string_agg(Status::text,',' order by Status) from QOV_DEV_HISTORY"));
}

// Either limit at zero switches the history off, whatever the other allows, and a negative count
// acts like zero.
TEST_F(QovHistoryTriggerTest, WithHistoryOffAnInsertStoresNothingAndFailsNothing) {
  struct Case {
    const char* Name;
    int Items, Days;
  } cases[] = {{"no items", 0, 365}, {"no days", 100, 0}, {"negative items", -5, 365}};
  for (const Case& c : cases) {
    Limits(site_, c.Items, c.Days);
    EXPECT_EQ("INSERT 0 0", DevHistory(1)) << c.Name;
  }
  // A device of no site gives no limits either.
  EXPECT_EQ("INSERT 0 0", Tag("insert into QOV_DEV_HISTORY (Status) values (1)"));
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_HISTORY"));
}

TEST_F(QovHistoryTriggerTest, UpdateHistoryIsBoundedPerSite) {
  std::string other = Insert("QOV_SITE", "Name,HistoryItems", "'b',1");
  Limits(site_, 1, 365);
  auto insert = [&](const std::string& site, int event) {
    return Tag("insert into QOV_UPDATE_HISTORY (SiteId,Event) values (" + site + "," + std::to_string(event) +
               ")");
  };
  ASSERT_EQ("INSERT 0 1", insert(other, 1));
  ASSERT_EQ("INSERT 0 1", insert(site_, 2));
  ASSERT_EQ("INSERT 0 1", insert(site_, 3));
  // Event 1 is the oldest row of the table yet stays, as its site holds just that one. Event 3
  // pushes out event 2, the earlier row of its own site.
  EXPECT_EQ(other + ",1;" + site_ + ",3", Rows("select SiteId,Event from QOV_UPDATE_HISTORY order by Id"));
}

// Each table reaches its site by another way: a user by its owner, a session by the device of its
// source, a screening by its ObjectType, where 0 is a site, 1 a zone and 2 a device. Both session
// cases use the same node, so the source alone decides between stored and dropped.
TEST_F(QovHistoryTriggerTest, EachHistoryTakesItsLimitsFromItsOwnSite) {
  // Only the private site has room; the other site is off.
  std::string other = Insert("QOV_SITE", "Name,HistoryItems", "'b',0");
  std::string otherDev = Insert("QOV_DEV", "SiteId", other);
  std::string zone = Insert("QOV_ZONE", "SiteId", site_);
  std::string otherZone = Insert("QOV_ZONE", "SiteId", other);
  // The doubled quote is SQL spelling; the stored name has one, as the comparison at the end
  // shows.
  std::string src = Insert("QOV_DEV_SOURCE", "DevId,Name", dev_ + ",'it''s $1 %s --'");
  std::string otherSrc = Insert("QOV_DEV_SOURCE", "DevId", otherDev);
  std::string user = Value("insert into SEC_USERS (LOGIN,OWNER_TYPE,OWNER_ID) values ('u',983040," + site_ +
                           ") returning ID");
  struct Case {
    const char* Name;
    std::string Sql, Want;
  } cases[] = {
      {"system", "insert into QOV_SYSTEM_HISTORY (NodeId) values (" + node_ + ")", "INSERT 0 1"},
      {"login", "insert into QOV_USER_LOGIN_HISTORY (UserId) values (" + user + ")", "INSERT 0 1"},
      {"session", "insert into QOV_SESSION_HISTORY (NodeId,SourceId) values (" + node_ + "," + src + ")",
       "INSERT 0 1"},
      {"session, other site",
       "insert into QOV_SESSION_HISTORY (NodeId,SourceId) values (" + node_ + "," + otherSrc + ")",
       "INSERT 0 0"},
      {"screening of a site",
       "insert into QOV_DEV_SCREENING_HISTORY (NodeId,ObjectType,ObjectId) values (" + node_ + ",0," + site_ +
           ")",
       "INSERT 0 1"},
      {"screening of a zone",
       "insert into QOV_DEV_SCREENING_HISTORY (NodeId,ObjectType,ObjectId) values (" + node_ + ",1," + zone +
           ")",
       "INSERT 0 1"},
      {"screening of a zone, other site",
       "insert into QOV_DEV_SCREENING_HISTORY (NodeId,ObjectType,ObjectId) values (" + node_ + ",1," +
           otherZone + ")",
       "INSERT 0 0"},
      {"screening of a device, other site",
       "insert into QOV_DEV_SCREENING_HISTORY (NodeId,ObjectType,ObjectId) values (" + node_ + ",2," +
           otherDev + ")",
       "INSERT 0 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Want, Tag(c.Sql)) << c.Name;
  // The source's name is copied as it stands.
  EXPECT_EQ("it's $1 %s --", Value("select SourceName from QOV_SESSION_HISTORY"));
}

TEST_F(QovHistoryTriggerTest, AScreeningResultRefreshesTheOneUserNotification) {
  auto screen = [&] {
    Exec("insert into QOV_DEV_SCREENING_HISTORY (NodeId,ObjectType,ObjectId,Status) values (" + node_ +
         ",2," + dev_ + ",3)");
  };
  screen();
  // Back-dating the notification tells a refresh from a row left alone: only the second screening
  // can make its time recent again.
  Exec("update QOV_USER_NOTIFY set Time='2001-02-03' where Type=1");
  Notes();
  screen();
  // Two screenings leave one notification, so the second updated the first one's row.
  EXPECT_EQ("1,t", Rows("select count(*),min(Time)>localtimestamp-interval '1 hour' from QOV_USER_NOTIFY"));
  std::vector<std::string> notify = NotesOf("qov_user_notify");
  ASSERT_EQ(1u, notify.size());
  EXPECT_EQ(0u, notify[0].find("2,0,\"\",\"{\\\"Id\\\":")) << notify[0];
  std::vector<std::string> history;
  Exec("update QOV_DEV_SCREENING_HISTORY set Status=4");
  history = NotesOf("qov_dev_screening_history");
  // Without a where clause the update reaches the rows of both screenings, and each raises its own
  // note.
  ASSERT_EQ(2u, history.size());
  EXPECT_NE(std::string::npos, history[0].find("\\\"Status\\\":4}")) << history[0];
}

TEST_F(QovHistoryTriggerTest, TheSystemHistoryStampsUpdatesToo) {
  Exec("insert into QOV_SYSTEM_HISTORY (NodeId) values (" + node_ + ")");
  // Here the old date is overwritten even by an update. The device history keeps such a date,
  // which is what lets Age work there.
  Exec("update QOV_SYSTEM_HISTORY set Time='2001-02-03',Status=2");
  EXPECT_EQ("t", Value("select Time>localtimestamp-interval '1 hour' from QOV_SYSTEM_HISTORY"));
}

}  // namespace
