// Devices, discovered devices, device sources and accessories: the installation's own device kept,
// source defaults, a device going with its SIP user, the status history of discovered devices, the
// clean-up of a source's own rows and the events the subscribers see.
#include "qov/db/tests/QovDbTriggerFixture.h"

namespace {

// Runs plain SQL against the device tables and checks what their triggers did, both in the rows
// left behind and in the notifications raised. SetUp creates the default site and keeps its id and
// that of the one device that comes with it, which tests use as a ready owner. Reading notes also
// uses them up, so a test empties the queue after its preparation and then counts what the next
// statement raised. Most notes are compared by their opening part, because the rest holds row
// details.
class QovDeviceTriggerTest : public QovTriggerTest {
 protected:
  std::string site_, own_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the queries below would still run with nothing prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    // There is no where clause because the default site brings exactly one device; this must run
    // before a test adds its own.
    own_ = Value("select Id from QOV_DEV");
    // Throws away the notes raised by creating the site, which would otherwise be counted by the
    // first test that reads them.
    Notes();
  }
  std::string Device(const std::string& stringId) {
    return Insert("QOV_DEV", "SiteId,StringId,Name", site_ + ",'" + stringId + "','d'");
  }
  // Joins the statuses in insert order, for example "32,1". string_agg gives null over no rows, so
  // coalesce turns a device without history into an empty text.
  std::string History(const std::string& dev) {
    return Value(
        "select coalesce(string_agg(Status::text,',' order by Id),'') from QOV_DEV_HISTORY where DevId=" +
        dev);
  }
};

TEST_F(QovDeviceTriggerTest, TheInstallationsOwnDeviceCannotBeDeleted) {
  EXPECT_EQ("Private leader device cannot be deleted", Error("delete from QOV_DEV where Id=" + own_));
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV"));
  // The refused delete must leave no trace: the row is still there and no subscriber was told of a
  // removal.
  EXPECT_TRUE(Notes().empty());
  std::string dev = Device("abc");
  Notes();
  Exec("delete from QOV_DEV where Id=" + dev);
  std::vector<std::string> notes = NotesOf("qov_dev");
  ASSERT_EQ(1u, notes.size());
  // Position 0 means the note starts with this text; the remainder of the payload is left open.
  EXPECT_EQ(0u, notes[0].find("516,0,\"abc\",")) << notes[0];
}

// A Latency of 0 on insert asks for the default of the type. Type 34 with 0 becomes "80,f", while
// the same type with 25 keeps its 25 and still gets its Share from the type.
TEST_F(QovDeviceTriggerTest, NewSourcesGetTheLatencyAndShareOfTheirType) {
  struct Case {
    const char* Name;
    int Type, Latency;
    std::string Want;
  } cases[] = {
      {"input", 1, 0, "40,t"},           {"playlist", 34, 0, "80,f"}, {"net source", 33, 0, "80,t"},
      {"hw endpoint", 36, 0, "40,t"},    {"web", 41, 0, "40,t"},      {"unknown", 0, 0, "40,f"},
      {"latency given", 34, 25, "25,f"},
  };
  for (const Case& c : cases) {
    std::string src = Insert("QOV_DEV_SOURCE", "DevId,Type,Latency",
                             own_ + "," + std::to_string(c.Type) + "," + std::to_string(c.Latency));
    EXPECT_EQ(c.Want, Rows("select Latency,Share from QOV_DEV_SOURCE where Id=" + src)) << c.Name;
  }
  // An update is the client's own: Latency 0 stays.
  Exec("update QOV_DEV_SOURCE set Latency=0");
  // The maximum covers every source made above, so a single row refilled with 40 or 80 would fail
  // this.
  EXPECT_EQ("0", Value("select max(Latency) from QOV_DEV_SOURCE"));
}

TEST_F(QovDeviceTriggerTest, ADeviceGoesWithItsSipUser) {
  std::string user = Value("insert into SIP_STACK_USERS (Type,UserInfo) values (0,'1001') returning Id");
  std::string dev = Device("sip-1");
  Notes();
  Exec("update QOV_DEV set SipUserId=" + user + " where Id=" + dev);
  Exec("insert into SIP_STACK_REGISTRAR (UserId) values (" + user + ")");
  std::vector<std::string> notes = NotesOf("qov_dev");
  // Linking the user and registering it are expected to raise one qov_dev note between them, and
  // it carries the user's id in second place.
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("1026," + user + ",")) << notes[0];
  // The SIP user's delete clears the column through its foreign key.
  Exec("delete from SIP_STACK_USERS where Id=" + user);
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV where Id=" + dev));
  notes = NotesOf("qov_dev");
  // One delete gives two device notes. The first has 0 where the user id would stand, the second
  // still names the user that has gone.
  ASSERT_EQ(2u, notes.size());
  EXPECT_EQ(0u, notes[0].find("516,0,\"sip-1\",")) << notes[0];  // the device's own delete runs first
  EXPECT_EQ(0u, notes[1].find("2050," + user + ",\"sip-1\",")) << notes[1];
}

TEST_F(QovDeviceTriggerTest, ADiscoveredDeviceRecordsEachStatusChangeOnce) {
  std::string dev = Device("Spk-9");
  Exec("update QOV_DEV set Upgrade=2 where Id=" + dev);
  // The ids differ in case, 'Spk-9' and 'spk-9', and must still be matched. Arriving with status 1
  // adds nothing to the history.
  std::string dis = Insert("QOV_DIS_DEV", "StringId,Status", "'spk-9',1");
  EXPECT_EQ("", History(dev));
  Exec("update QOV_DIS_DEV set Status=32 where Id=" + dis);
  EXPECT_EQ("32", History(dev));
  // Reaching status 32 also clears the pending Upgrade, set to 2 above.
  EXPECT_EQ("0", Value("select Upgrade from QOV_DEV where Id=" + dev));
  Notes();
  Exec("update QOV_DIS_DEV set Status=1 where Id=" + dis);
  EXPECT_EQ("32,1", History(dev));
  std::vector<std::string> notes = NotesOf("qov_dis_dev");
  ASSERT_EQ(1u, notes.size());
  // The row details are JSON held as a string inside the note, so their quotes arrive with
  // backslashes. The closing brace makes sure the value is 1 and not a longer number starting with
  // 1.
  EXPECT_NE(std::string::npos, notes[0].find("\\\"Status\\\":1}")) << notes[0];
  Exec("update QOV_DIS_DEV set Status=1 where Id=" + dis);
  // -1 keeps the status.
  Exec("update QOV_DIS_DEV set Status=-1,IpAddr='10.0.0.9' where Id=" + dis);
  EXPECT_EQ("1", Value("select Status from QOV_DIS_DEV where Id=" + dis));
  EXPECT_EQ("32,1", History(dev));
  Exec("update QOV_DIS_DEV set Status=4 where Id=" + dis);
  EXPECT_EQ("32,1,4", History(dev));
  // Only a synchronised device that disappears is recorded as offline.
  Exec("delete from QOV_DIS_DEV where Id=" + dis);
  EXPECT_EQ("32,1,4", History(dev));
  // Unlike the first insert with status 1, arriving with 32 is recorded at once. The delete then
  // adds 1, which makes the last two entries "32,1".
  dis = Insert("QOV_DIS_DEV", "StringId,Status", "'SPK-9',32");
  Exec("delete from QOV_DIS_DEV where Id=" + dis);
  EXPECT_EQ("32,1,4,32,1", History(dev));
}

TEST_F(QovDeviceTriggerTest, LeavingSynchronisedResetsTheDevicesAccessoryStates) {
  std::string dev = Device("pad-1");
  std::string other = Device("pad-2");
  std::string node = Value("select min(Id) from DB_ITF_ACTIVE_INSTANCES");
  std::string acc = Insert("QOV_DEV_ACCESSORY", "DevId,Type", dev + ",1");
  // The second device's accessory is the control: it starts in the same state 2 and must keep it
  // when only pad-1 leaves status 32.
  std::string otherAcc = Insert("QOV_DEV_ACCESSORY", "DevId,Type", other + ",1");
  Exec("insert into QOV_DEV_ACCESSORY_STAT (NodeId,AccessoryId,State) values (" + node + "," + acc + ",2),(" +
       node + "," + otherAcc + ",2)");
  std::string dis = Insert("QOV_DIS_DEV", "StringId,Status", "'PAD-1',32");
  Exec("update QOV_DIS_DEV set Status=1 where Id=" + dis);
  EXPECT_EQ(acc + ",0;" + otherAcc + ",2",
            Rows("select AccessoryId,State from QOV_DEV_ACCESSORY_STAT order by AccessoryId"));
}

// The row 'seen' has Bonjour set and survives without any site. The row 'unseen' lives by its site
// links alone: it keeps one after the first delete and goes with the second.
TEST_F(QovDeviceTriggerTest, ADiscoveredDeviceNobodySeesGoesWithItsLastSite) {
  std::string other = Insert("QOV_SITE", "Name", "'b'");
  std::string seen = Insert("QOV_DIS_DEV", "StringId,Bonjour", "'seen',true");
  std::string unseen = Insert("QOV_DIS_DEV", "StringId", "'unseen'");
  Exec("insert into QOV_DIS_DEV_SITE (SiteId,DisDevId) values (" + site_ + "," + seen + "),(" + site_ + "," +
       unseen + "),(" + other + "," + unseen + ")");
  Exec("delete from QOV_DIS_DEV_SITE where SiteId=" + site_);
  EXPECT_EQ("seen,unseen", Value("select string_agg(StringId,',' order by StringId) from QOV_DIS_DEV"));
  Exec("delete from QOV_DIS_DEV_SITE");
  EXPECT_EQ("seen", Value("select string_agg(StringId,',' order by StringId) from QOV_DIS_DEV"));
}

TEST_F(QovDeviceTriggerTest, ADeletedSourceTakesItsOwnRowsAndTellsItsDevice) {
  std::string dev = Device("mic-1");
  std::string input = Value("insert into QOV_DEV_SOURCE_INPUT default values returning Id");
  std::string src = Insert("QOV_DEV_SOURCE", "DevId,Type,PropId,EndpointId", dev + ",1," + input + ",3");
  // Only notes of the named table are returned, so the device insert above does not disturb the
  // count.
  std::vector<std::string> notes = NotesOf("qov_dev_source");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("2049,0,\"mic-1\",\"{\\\"Id\\\":" + src)) << notes[0];
  std::string acc = Insert("QOV_DEV_ACCESSORY", "DevId", dev);
  Insert("QOV_DEV_ACCESSORY_CONTROL", "AccessoryId,TargetType,TargetId", acc + ",1," + src);
  Exec("update QOV_DEV_SOURCE set Volume=3 where Id=" + src);
  notes = NotesOf("qov_dev_source");
  ASSERT_EQ(1u, notes.size());
  // A change of volume carries an empty device id, whereas the insert and the delete of a source
  // name "mic-1".
  EXPECT_EQ(0u, notes[0].find("1026,0,\"\",")) << notes[0];
  Exec("delete from QOV_DEV_SOURCE where Id=" + src);
  // Both rows go with the source: the input its PropId points to, and the accessory control that
  // has it as target.
  EXPECT_EQ("0,0", Rows("select (select count(*) from QOV_DEV_SOURCE_INPUT),(select count(*) from "
                        "QOV_DEV_ACCESSORY_CONTROL)"));
  notes = NotesOf("qov_dev_source");
  ASSERT_EQ(1u, notes.size());
  // The 3 is the EndpointId given at the insert, so the delete note still identifies the endpoint
  // after its row is gone.
  EXPECT_EQ(0u, notes[0].find("4100,3,\"mic-1\",")) << notes[0];
}

TEST_F(QovDeviceTriggerTest, BridgingAnInputDropsItsAssignments) {
  std::string input = Value("insert into QOV_DEV_SOURCE_INPUT default values returning Id");
  std::string src = Insert("QOV_DEV_SOURCE", "DevId,Type,PropId", own_ + ",1," + input);
  std::string prop = Insert("QOV_PROP", "ObjectType,ObjectId", "1," + site_);
  Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop + "," + src);
  // A change of Gain is the counter-check: it touches the same input row and must leave the
  // assignment alone.
  Exec("update QOV_DEV_SOURCE_INPUT set Gain=3 where Id=" + input);
  EXPECT_EQ("1", Value("select count(*) from QOV_PROP_SOURCE"));
  Notes();
  Exec("update QOV_DEV_SOURCE_INPUT set Bridge=true where Id=" + input);
  EXPECT_EQ("0", Value("select count(*) from QOV_PROP_SOURCE"));
  std::vector<std::string> notes = NotesOf("qov_dev_source_input");
  ASSERT_EQ(1u, notes.size());
  // The note of an input carries the id of the source that uses it, not the id of the input row.
  EXPECT_EQ(0u, notes[0].find("258," + src + ",")) << notes[0];
}

TEST_F(QovDeviceTriggerTest, AccessoriesTellTheirKindAndFreeTheirPropSources) {
  std::string dev = Device("mic-2");
  std::string mic = Insert("QOV_DEV_ACCESSORY", "DevId,Type,EndpointId", dev + ",2,0");
  std::vector<std::string> notes = NotesOf("qov_dev_accessory");
  ASSERT_EQ(1u, notes.size());
  // The one note compared whole, which fixes the order of its fields and shows that the details
  // hold nothing but the Id.
  EXPECT_EQ("513,0,\"mic-2\",\"{\\\"Id\\\":" + mic + "}\"", notes[0]);
  std::string prop = Insert("QOV_PROP", "ObjectType,ObjectId", "1," + site_);
  std::string ps =
      Insert("QOV_PROP_SOURCE", "PropId,SourceId", prop + "," + Insert("QOV_DEV_SOURCE", "DevId", dev));
  // With TargetType 2 the target is a prop source, where the 1 used for a deleted source's control
  // pointed at the source itself.
  std::string ctl = Insert("QOV_DEV_ACCESSORY_CONTROL", "AccessoryId,TargetType,TargetId", mic + ",2," + ps);
  notes = NotesOf("qov_dev_accessory_control");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0u, notes[0].find("513," + mic + ",")) << notes[0];
  // The prop source the control held is freed with it.
  Exec("delete from QOV_DEV_ACCESSORY_CONTROL where Id=" + ctl);
  EXPECT_EQ("0", Value("select count(*) from QOV_PROP_SOURCE"));
}

}  // namespace
