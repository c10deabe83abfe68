// Sessions, streams, queue items and temporary objects: the status events and StartTime of a session,
// what its owner gives up when it leaves, queue-item expiry, stream events and the collection of
// temporary objects nothing uses.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

// Checks, against a live database, what the triggers on sessions, streams, queue items, temporary
// marks and users do when rows change. SetUp builds one site, device, source, zone and prop that
// the tests share, and the helpers insert sessions and marks on top of them. A test changes rows
// with plain SQL, then reads back either the tables or the notifications that the change raised.
// Reading notifications also uses them up, so a test drains the old ones before the change it
// wants to observe.
class QovSessionTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, dev_, node_, src_, zone_, prop_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the inserts below would still run with no usable database state.
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    node_ = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
    src_ = Insert("QOV_DEV_SOURCE", "DevId", dev_);
    zone_ = Insert("QOV_ZONE", "SiteId,Type", site_ + ",1");
    prop_ = Insert("QOV_PROP", "ObjectType,ObjectId", "2," + zone_);
    // Drops the notifications raised by the rows just inserted, so that a test starts with none
    // pending.
    Notes();
  }
  // The owner is one piece of SQL that fills two columns, OwnerType and OwnerId: "5," + item gives
  // type 5 with that item's Id. The default is type 0 with a null Id.
  std::string Session(int status, const std::string& owner = "0,null") {
    return Insert("QOV_SESSION", "NodeId,SourceId,PropId,Status,OwnerType,OwnerId",
                  node_ + "," + src_ + "," + prop_ + "," + std::to_string(status) + "," + owner);
  }
  // Backdates a temporary mark by two minutes without its trigger stamping it again.
  void Backdate(const std::string& mark) {
    // In the replica role PostgreSQL skips ordinary triggers, so the update keeps the old Created
    // value and sets off no collection. The setting lasts for the whole connection, and unless
    // line-by-line work returns to origin afterwards, later statements in the test would run
    // without their triggers too.
    Exec("set session_replication_role=replica");
    Exec("update QOV_TEMPORARY set Created=localtimestamp-interval '2 minutes' where Id=" + mark);
    Exec("set session_replication_role=origin");
  }
  // In these tests type 0 marks a zone and type 1 a source, with object holding the Id of the
  // marked row.
  std::string Mark(int type, const std::string& object) {
    return Insert("QOV_TEMPORARY", "NodeId,SiteId,ObjectType,ObjectId",
                  node_ + "," + site_ + "," + std::to_string(type) + "," + object);
  }
};

// The expected event is a sum: 1 for an insert, 2 for an update or 4 for a delete, plus 256 when
// the status moves across the step from 2 to 3, plus 512 when it moves across the step from 4 to
// 5. Inserting with status 5 crosses both, so 1+256+512 is 769. Going from 4 to 16 crosses only
// the second, so 2+512 is 514. Going from 4 to 3 crosses neither and leaves a plain 2.
TEST_F(QovSessionTriggerTest, ASessionTellsWhenItsStatusCrossesDetectOrOpen) {
  struct Step {
    const char* Name;
    int From, To;  // From -1: insert with To
    int Event;
  } steps[] = {
      {"insert open", -1, 5, 769},           {"insert ready", -1, 4, 257},
      {"insert disabled", -1, 1, 1},         {"ready to streaming", 4, 16, 514},
      {"inactive to streaming", 2, 16, 770}, {"open to inactive", 5, 2, 770},
      {"ready to detect", 4, 3, 2},
  };
  for (const Step& s : steps) {
    Exec("delete from QOV_SESSION");
    // Discards the delete notification of the previous step's session, which would otherwise be
    // counted with this step's.
    Notes();
    std::string id = Session(s.From < 0 ? s.To : s.From);
    if (s.From >= 0) {
      // For an update step the insert was only preparation, so its notification is dropped here;
      // for an insert step it is the one under test and stays pending.
      Notes();
      Exec("update QOV_SESSION set Status=" + std::to_string(s.To) + " where Id=" + id);
    }
    std::vector<std::string> notes = NotesOf("qov_session");
    ASSERT_EQ(1u, notes.size()) << s.Name;
    // Only the start of the payload is compared. An event above 7 carries more than the operation,
    // and then names the prop and the source; otherwise those fields are 0 and an empty string.
    std::string want = std::to_string(s.Event) + "," +
                       (s.Event > 7 ? prop_ + ",\"" + src_ + "\"" : std::string("0,\"\"")) + ",";
    EXPECT_EQ(0u, notes[0].find(want)) << s.Name << ": " << notes[0];
  }
  // The second half follows one session through 4, 5 and 16: StartTime is set only while the
  // status is 5 and is -infinity before and after. The zone's function returns that same time
  // while the session is at 5, and null once it has moved on to 16.
  Exec("delete from QOV_SESSION");
  std::string id = Session(4);
  EXPECT_EQ("-infinity", Value("select StartTime from QOV_SESSION where Id=" + id));
  Exec("update QOV_SESSION set Status=5 where Id=" + id);
  Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop_ + "," + src_);  // the zone plays the source
  EXPECT_EQ("t", Value("select StartTime>localtimestamp-interval '1 hour' from QOV_SESSION where Id=" + id));
  EXPECT_EQ("t", Value("select zrf_QOV_GET_PLAY_ZONE_Q1(" + zone_ + ")=StartTime from QOV_SESSION"));
  Exec("update QOV_SESSION set Status=16 where Id=" + id);
  EXPECT_EQ("-infinity", Value("select StartTime from QOV_SESSION where Id=" + id));
  EXPECT_EQ("null", Rows("select zrf_QOV_GET_PLAY_ZONE_Q1(" + zone_ + ")"));
  Notes();
  // The session is at 16 when it goes, so the delete crosses both steps downwards: 4+256+512 is
  // 772.
  Exec("delete from QOV_SESSION");
  std::vector<std::string> notes = NotesOf("qov_session");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("772," + prop_ + ",\"" + src_ + "\",")) << notes[0];
}

TEST_F(QovSessionTriggerTest, AnOwnerThatLetsTheSessionGoGivesUpWhatItHeld) {
  std::string queue = Insert("QOV_SESSION_QUEUE", "SiteId", site_);
  std::string item =
      Insert("QOV_SESSION_QUEUE_ITEM", "QueueId,SourceId,PropId", queue + "," + src_ + "," + prop_);
  // The two schedulers differ only in EndScheduler, and that decides the outcome: once the session
  // leaves them, the one ending at 9999-01-01 has Started cleared, while the one with a nearer end
  // date stays started.
  std::string open = Value(
      "insert into DB_ITF_SCHEDULERS (Started,Negative,EndScheduler) values (true,false,'9999-01-01') "
      "returning Id");
  std::string dated = Value(
      "insert into DB_ITF_SCHEDULERS (Started,Negative,EndScheduler) values (true,false,'2099-05-01') "
      "returning Id");
  // The session passes through three owners: the queue item, then the open scheduler, then the
  // dated one. Each change of owner, and finally the delete, releases the previous owner, so the
  // item must be gone right after the first change.
  std::string session = Session(5, "5," + item);
  Exec("update QOV_SESSION set OwnerType=1,OwnerId=" + open + " where Id=" + session);
  EXPECT_EQ("0", Value("select count(*) from QOV_SESSION_QUEUE_ITEM"));
  Exec("update QOV_SESSION set OwnerId=" + dated + " where Id=" + session);
  Exec("delete from QOV_SESSION");
  EXPECT_EQ(open + ",f;" + dated + ",t", Rows("select Id,Started from DB_ITF_SCHEDULERS where Id in (" +
                                              open + "," + dated + ") order by Id"));
}

// The item's lifetime comes from the scheduler event when the owner type is 1 and the event has a
// LifeTime of its own. With -1 there, with no event row, or with another owner type, the queue's
// lifetime applies, which is 180 seconds for a queue inserted without one. A queue lifetime of -1
// gives an expiry of infinity.
TEST_F(QovSessionTriggerTest, AQueueItemExpiresByItsEventOrItsQueue) {
  std::string queue = Insert("QOV_SESSION_QUEUE", "SiteId", site_);
  std::string forever =
      Value("insert into QOV_SESSION_QUEUE (SiteId,LifeTime) values (" + site_ + ",-1) returning Id");
  // Makes a scheduler and its event under the same Id, since that shared Id is how an item's
  // OwnerId leads to the event's LifeTime.
  auto sched = [&](int life) {
    std::string id =
        Value("insert into DB_ITF_SCHEDULERS (Started,Negative) values (false,false) returning Id");
    Exec("insert into QOV_SCHED_EVENT (Id,ObjectType,LifeTime) values (" + id + ",0," + std::to_string(life) +
         ")");
    return id;
  };
  struct Case {
    const char* Name;
    std::string Queue, OwnerType, OwnerId, Want;
  } cases[] = {
      {"event of 30 s", queue, "1", sched(30), "30"},
      {"event without its own", queue, "1", sched(-1), "180"},
      {"event row missing", queue, "1", "2147483647", "180"},
      {"not a scheduler", queue, "4", sched(30), "180"},
      {"queue without expiry", forever, "5", "null", "infinity"},
  };
  for (const Case& c : cases) {
    std::string item = Insert("QOV_SESSION_QUEUE_ITEM", "QueueId,SourceId,PropId,OwnerType,OwnerId",
                              c.Queue + "," + src_ + "," + prop_ + "," + c.OwnerType + "," + c.OwnerId);
    ASSERT_FALSE(item.empty()) << c.Name;
    // The select runs slightly after the insert, so a 30 second item may have 29.98 left, which
    // rounds to 30. Infinity is returned as text instead of being subtracted from.
    EXPECT_EQ(c.Want,
              Value("select case when isfinite(ExpiryTime) then round(extract(epoch from "
                    "ExpiryTime-localtimestamp))::text else ExpiryTime::text end from QOV_SESSION_QUEUE_ITEM "
                    "where Id=" +
                    item))
        << c.Name;
  }
}

TEST_F(QovSessionTriggerTest, AStreamTellsItsSourceWhenItStartsOrStopsStreaming) {
  auto stream = [&](int kind, int status) {
    return Insert("QOV_STREAM", "NodeId,SourceId,PropId,StreamType,StreamId,Status",
                  node_ + "," + src_ + "," + prop_ + "," + std::to_string(kind) + "," + std::to_string(kind) +
                      "," + std::to_string(status));
  };
  // Both streams get the same status change below, but only type 1 makes its source known; type 4
  // yields a plain update.
  std::string mcast = stream(1, 4), rtp = stream(4, 4);
  Notes();
  Exec("update QOV_STREAM set Status=16");
  std::vector<std::string> notes = NotesOf("qov_stream");
  ASSERT_EQ(2u, notes.size());
  // Sorting removes any dependence on the order in which the rows were updated. As text "2,0"
  // comes before "258", because a comma sorts before a digit.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(0u, notes[0].find("2,0,\"\",")) << notes[0];
  EXPECT_EQ(0u, notes[1].find("258," + src_ + ",\"\",")) << notes[1];
  // The status stays at 16, so this update must not name the source, although the stream is still
  // streaming.
  Exec("update QOV_STREAM set Port=5 where Id=" + mcast);
  notes = NotesOf("qov_stream");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("2,0,\"\",\"\"", notes[0]);
  // Deleting a stream that is at status 16 counts as a stop, so the source is named again: 4+256
  // is 260.
  Exec("delete from QOV_STREAM where Id=" + mcast);
  notes = NotesOf("qov_stream");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("260," + src_ + ",")) << notes[0];
}

TEST_F(QovSessionTriggerTest, UnusedTemporaryObjectsAreCollectedAfterAMinute) {
  std::string webZone = Insert("QOV_ZONE", "SiteId,Type", site_ + ",3");
  std::string webProp = Insert("QOV_PROP", "ObjectType,ObjectId", "2," + webZone);
  std::string ps = Insert("QOV_PROP_SOURCE", "PropId,SourceId", webProp + "," + src_);
  std::string zoneMark = Mark(0, webZone);
  std::string tmpSrc = Insert("QOV_DEV_SOURCE", "DevId", dev_);
  std::string srcMark = Mark(1, tmpSrc);
  std::string fresh = Insert("QOV_DEV_SOURCE", "DevId", dev_);
  Mark(1, fresh);
  // Both marks are aged only after the last mark is inserted, so the update that follows is the
  // first change with active triggers to find them older than a minute.
  Backdate(zoneMark);
  Backdate(srcMark);
  // The next change collects the old source mark (no session) and its source, not the zone that
  // still has a prop source, nor the fresh mark.
  Exec("update QOV_TEMPORARY set OwnerId=null where ObjectId=" + fresh);
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_SOURCE where Id=" + tmpSrc));
  EXPECT_EQ("1", Value("select count(*) from QOV_ZONE where Id=" + webZone));
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV_SOURCE where Id=" + fresh));
  // Removing the last prop source makes the zone collectable but does not collect it. That waits
  // for the next change to QOV_TEMPORARY, which the update two lines below supplies; the zone's
  // remaining prop does not hold it back.
  Exec("delete from QOV_PROP_SOURCE where Id=" + ps);
  EXPECT_EQ("1", Value("select count(*) from QOV_ZONE where Id=" + webZone));
  Exec("update QOV_TEMPORARY set OwnerId=null where ObjectId=" + fresh);
  EXPECT_EQ("0", Value("select count(*) from QOV_ZONE where Id=" + webZone));
  EXPECT_EQ("1", Value("select count(*) from QOV_TEMPORARY"));
  // Deleting a mark deletes what it marks.
  Exec("delete from QOV_TEMPORARY");
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV_SOURCE where Id=" + fresh));
}

// Neither mark is backdated here, so it is the end of the session, not the one-minute age, that
// removes both objects. The zone has no link to the session's prop or source and still goes.
TEST_F(QovSessionTriggerTest, ASessionsEndTakesItsTemporarySourceAndIdleZoneMarks) {
  std::string tmpSrc = Insert("QOV_DEV_SOURCE", "DevId", dev_);
  Mark(1, tmpSrc);
  std::string webZone = Insert("QOV_ZONE", "SiteId,Type", site_ + ",4");
  Mark(0, webZone);
  Exec("insert into QOV_SESSION (NodeId,SourceId,PropId,Status) values (" + node_ + "," + tmpSrc + "," +
       prop_ + ",5)");
  Exec("delete from QOV_SESSION");
  EXPECT_EQ("0,0", Rows("select (select count(*) from QOV_DEV_SOURCE where Id=" + tmpSrc +
                        "),(select count(*) from QOV_ZONE where Id=" + webZone + ")"));
}

// Web sessions name their user by OwnerType 6 and OwnerId. The user's delete, or a change of its Id,
// clears OwnerId of those sessions only; the rest of every session row stays as it was.
TEST_F(QovSessionTriggerTest, AUserThatGoesLeavesItsWebSessionsWithoutOwnerId) {
  std::string a = Insert("SEC_USERS", "LOGIN,OWNER_TYPE,OWNER_ID", "'a',0,0");
  std::string b = Insert("SEC_USERS", "LOGIN,OWNER_TYPE,OWNER_ID", "'b',0,0");
  std::string idle = Insert("SEC_USERS", "LOGIN,OWNER_TYPE,OWNER_ID", "'idle',0,0");
  // One source per session: a source plays a prop once on a node.
  auto session = [&](const std::string& owner) {
    std::string src = Insert("QOV_DEV_SOURCE", "DevId", dev_);
    return Insert("QOV_SESSION", "NodeId,SourceId,PropId,Status,OwnerType,OwnerId",
                  node_ + "," + src + "," + prop_ + ",5," + owner);
  };
  std::string webA = session("6," + a), webA2 = session("6," + a), webB = session("6," + b);
  std::string schedA = session("1," + a);  // another owner type with the same number
  std::string unowned = session("0,null");
  auto owners = [&] { return Rows("select Id,OwnerType,OwnerId from QOV_SESSION order by Id"); };
  // Renders each row without its owner Id, so any other changed column shows up as a difference.
  // The key is lower case because PostgreSQL folds unquoted column names; with another spelling
  // nothing would be removed.
  auto rest = [&] { return Rows("select (to_jsonb(s)-'ownerid')::text from QOV_SESSION s order by Id"); };
  auto want = [&](const std::string& wa, const std::string& wb) {
    return webA + ",6," + wa + ";" + webA2 + ",6," + wa + ";" + webB + ",6," + wb + ";" + schedA + ",1," + a +
           ";" + unowned + ",0,null";
  };
  ASSERT_EQ(want(a, b), owners());
  const std::string before = rest();

  // The steps build on one another, so each expectation describes the state after all steps so
  // far. Session schedA must keep the number of user a throughout, because its owner type is 1.
  struct Step {
    const char* Name;
    std::string Sql, WantA, WantB;
  } steps[] = {
      {"a user without sessions deleted", "delete from SEC_USERS where Id=" + idle, a, b},
      {"a user's login and name changed", "update SEC_USERS set Login='a2',Name='A' where Id=" + a, a, b},
      {"a user deleted", "delete from SEC_USERS where Id=" + a, "null", b},
  };
  for (const Step& s : steps) {
    Exec(s.Sql);
    EXPECT_EQ(want(s.WantA, s.WantB), owners()) << s.Name;
    EXPECT_EQ(before, rest()) << s.Name;
  }
  // A new Id: the user's own notification is still raised, and the session tells its own change.
  Notes();
  // Adding 1000 keeps the new Id clear of the few users made here. The session does not follow its
  // user to the new Id; its OwnerId becomes null just as on a delete.
  Exec("update SEC_USERS set Id=" + std::to_string(std::stoi(b) + 1000) + " where Id=" + b);
  EXPECT_EQ(want("null", "null"), owners());
  EXPECT_EQ(before, rest());
  int users = 0, sessions = 0;
  for (const std::string& n : Notes()) {
    users += n.find("\"T\":\"sec_users\"") != std::string::npos;
    sessions += n.find("\"T\":\"qov_session\"") != std::string::npos;
  }
  EXPECT_EQ(1, users);
  // Only webB changes in this step, since the sessions of user a were cleared earlier; a second
  // notification would mean that untouched rows were written again.
  EXPECT_EQ(1, sessions);
}

}  // namespace
