// The stream descriptors of prop sources read on a DB worker: shared sources stream into every prop
// under the site's session, a set plays only its selected member, and the owner columns follow the
// control, temporary zone or paging session that holds the stream.
#include "qov/db/QovDbPropSourceStreams.h"

#include "qov/db/tests/QovDbTriggerFixture.h"
#include "zrlib/db/db/DbItf.h"

namespace {

// The queries under test all have one signature, an id in and an iterator out, so Streams() can
// render any of them as one string and a test can compare whole results, row order included.
class QovPropSourceStreamsTest : public QovTriggerTest {
 protected:
  std::string site_, dev_, node_, siteProp_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it is checked here
    // before the connection is used.
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    dev_ = Value("select Id from QOV_DEV");
    node_ = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
    siteProp_ = Insert("QOV_PROP", "ObjectType,ObjectId,Enable", "1," + site_ + ",1");
  }
  std::string ZoneProp(int zoneType = 1) {
    return Insert("QOV_PROP", "ObjectType,ObjectId",
                  "2," + Insert("QOV_ZONE", "SiteId,Type", site_ + "," + std::to_string(zoneType)));
  }
  std::string Source(int type) {
    return Insert("QOV_DEV_SOURCE", "DevId,Type", dev_ + "," + std::to_string(type));
  }
  // Both arguments are id strings, so a swapped pair still compiles; the prop comes first.
  std::string PropSource(const std::string& prop, const std::string& src) {
    return Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop + "," + src);
  }
  // Rows as "StreamId SessionId Share Enable Trigger Sched SchedId OwnerType OwnerId", joined by ";".
  std::string Streams(DbItfIterator* (*query)(DbItf*, int32_t), const std::string& id) {
    std::string out;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      DbItfIterator* it = query(itf, std::stoi(id));
      // A null iterator gives the same empty string as a query without rows.
      for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
        auto* r = static_cast<const DRUMLT_S_QOV_PROP_SOURCE_STREAM*>(p);
        // Nine integers of at most 11 characters, eight spaces, the semicolon and the terminator
        // come to 109 bytes, so a row is not cut.
        char line[160];
        snprintf(line, sizeof line, "%s%d %d %d %d %d %d %d %d %d", out.empty() ? "" : ";", r->StreamId,
                 r->SessionId, r->Share, r->Enable, r->Trigger, r->Sched, r->SchedId, r->OwnerType,
                 r->OwnerId);
        out += line;
      }
    }));
    return out;
  }
};

TEST_F(QovPropSourceStreamsTest, ASharedSourceStreamsIntoEachPropUnderTheSitesSession) {
  std::string a = ZoneProp(), b = ZoneProp();
  Exec("update QOV_PROP set Enable=1 where Id in (" + a + "," + b + ")");
  std::string input = Source(1);  // inputs are shared
  std::string first = PropSource(a, input);
  PropSource(b, input);
  // In the order Streams() prints: stream of the prop, session of the site prop, Share 1, Enable
  // 1, no trigger, no schedule with SchedId -1, and no owner as 0 and -1.
  std::string want = a + " " + siteProp_ + " 1 1 0 0 -1 0 -1;" + b + " " + siteProp_ + " 1 1 0 0 -1 0 -1";
  EXPECT_EQ(want, Streams(QovDbPropSourceStreamsBySource, input));
  // Asked for one prop source, the query still returns the rows of both props, because the source
  // behind it is shared.
  EXPECT_EQ(want, Streams(QovDbPropSourceStreamsById, first));
  // A source of its own streams only where it is assigned, under that prop's session.
  std::string playlist = Source(34);
  PropSource(a, playlist);
  PropSource(b, playlist);
  // The rows of the shared input come first, then the playlist's with Share 0 and a's own session;
  // b's playlist row is not listed under a.
  EXPECT_EQ(want + ";" + a + " " + a + " 0 1 0 0 -1 0 -1", Streams(QovDbPropSourceStreamsByProp, a));
  // A disabled device plays nothing.
  Exec("update QOV_DEV set Enable=false");
  // The rows stay; just the Enable column goes from 1 to 0.
  EXPECT_EQ(a + " " + siteProp_ + " 1 0 0 0 -1 0 -1;" + b + " " + siteProp_ + " 1 0 0 0 -1 0 -1",
            Streams(QovDbPropSourceStreamsBySource, input));
}

TEST_F(QovPropSourceStreamsTest, ASetPlaysOnlyTheMemberItsSelectorNames) {
  std::string prop = ZoneProp();
  Exec("update QOV_PROP set Enable=1 where Id=" + prop);
  // The set starts with Selector 0 because it has no members yet.
  std::string set = Insert("QOV_PROP_SET", "PropId,Enable,Selector", prop + ",true,0");
  std::string m1 = PropSource(prop, Source(34)), m2 = PropSource(prop, Source(34));
  Insert("QOV_PROP_SET_SOURCE", "PropSetId,PropSourceId,Sequence", set + "," + m1 + ",1");
  Insert("QOV_PROP_SET_SOURCE", "PropSetId,PropSourceId,Sequence", set + "," + m2 + ",2");
  std::string sched =
      Value("insert into DB_ITF_SCHEDULERS (Started,Negative,Type,ExtId) values (true,false,983042," + set +
            ") returning Id");
  Exec("insert into QOV_SCHED_EVENT (Id,ObjectType,ObjectId,Mode) values (" + sched + ",983042," + set +
       ",2)");
  // Inserting the schedule event runs a trigger that may change Enable and Selector, so the state
  // under test is written after it.
  Exec("update QOV_PROP_SET set Enable=true,Selector=2 where Id=" + set);
  // The two strings differ in the Enable column alone; both carry Trigger 1, Sched 1 and the
  // scheduler's id.
  std::string selected = " " + prop + " 0 1 1 1 " + sched + " 0 -1",
              waiting = " " + prop + " 0 0 1 1 " + sched + " 0 -1";
  // Selector 2 names the member with Sequence 2, so m1 waits and m2 plays. Selector 1 below swaps
  // the two.
  EXPECT_EQ(prop + waiting + ";" + prop + selected, Streams(QovDbPropSourceStreamsBySet, set));
  Exec("update QOV_PROP_SET set Selector=1 where Id=" + set);
  EXPECT_EQ(prop + waiting, Streams(QovDbPropSourceStreamsById, m2));
  EXPECT_EQ(prop + selected, Streams(QovDbPropSourceStreamsById, m1));
}

TEST_F(QovPropSourceStreamsTest, TheOwnerIsTheControlTheTemporaryZoneOrThePagingSession) {
  // A control that holds the session.
  std::string prop = ZoneProp();
  std::string src = Source(34);
  std::string ps = PropSource(prop, src);
  std::string acc = Insert("QOV_DEV_ACCESSORY", "DevId", dev_);
  std::string ctl =
      Insert("QOV_DEV_ACCESSORY_CONTROL", "AccessoryId,TargetType,TargetId,Name", acc + ",2," + ps + ",'k'");
  // Owner type 4 is CONTROL in the session owner enumeration; the stream reports this pair from
  // the session of the same source and prop.
  Exec("insert into QOV_SESSION (NodeId,SourceId,PropId,OwnerType,OwnerId) values (" + node_ + "," + src +
       "," + prop + ",4," + ctl + ")");
  EXPECT_EQ(prop + " " + prop + " 0 1 1 0 -1 4 " + ctl, Streams(QovDbPropSourceStreamsById, ps));
  // A temporary web zone: its user.
  std::string user = Value("insert into SEC_USERS (LOGIN,OWNER_TYPE,OWNER_ID) values ('u',983040," + site_ +
                           ") returning ID");
  std::string webZone = Insert("QOV_ZONE", "SiteId,Type", site_ + ",3");
  std::string webProp = Insert("QOV_PROP", "ObjectType,ObjectId", "2," + webZone);
  std::string webPs = PropSource(webProp, Source(34));
  // No session row is made here: the owner, type 6 for WEB, comes from the OwnerId of the
  // temporary row.
  Exec("insert into QOV_TEMPORARY (NodeId,SiteId,ObjectType,ObjectId,OwnerId) values (" + node_ + "," +
       site_ + ",0," + webZone + "," + user + ")");
  EXPECT_EQ(webProp + " " + webProp + " 0 1 0 0 -1 6 " + user, Streams(QovDbPropSourceStreamsById, webPs));
  // A paging source: whoever owns its session; it is always a trigger.
  std::string paging = Source(35);
  std::string pagingPs = PropSource(prop, paging);
  EXPECT_EQ(prop + " " + siteProp_ + " 1 1 1 0 -1 0 -1", Streams(QovDbPropSourceStreamsById, pagingPs));
  // The paging stream runs under the site prop, so the session is stored with siteProp_ and not
  // with the zone prop. No row with id 77 is made; the owner pair is reported as the session holds
  // it.
  Exec("insert into QOV_SESSION (NodeId,SourceId,PropId,OwnerType,OwnerId) values (" + node_ + "," + paging +
       "," + siteProp_ + ",3,77)");
  EXPECT_EQ(prop + " " + siteProp_ + " 1 1 1 0 -1 3 77", Streams(QovDbPropSourceStreamsById, pagingPs));
}

}  // namespace
