// The device routines run on a DB worker against the generated schema: devices created from what
// discovery reported (rows by type, names, texts stored verbatim), the discovered-device upsert, the
// endpoint rows with the effective display profile, a zone's control status and a stack's address.
#include "qov/db/QovDbDevices.h"

#include <cstring>

#include "qov/db/tests/QovDbTriggerFixture.h"
#include "zrlib/db/db/DbItf.h"

namespace {

// Calls the device routines through Run, which hands each lambda a database interface, and checks
// the outcome with SQL or by walking the returned iterator. Record builds a cleared discovery
// record, Create passes it to the insert routine under the default site, and Owned counts what the
// new device received. Results leave a lambda through captured variables that start at values no
// test expects, so a routine that did not run cannot pass. The site and the category must exist
// before any device is created, since new sources are placed in that category.
class QovDevicesTest : public QovTriggerTest {
 protected:
  std::string site_, category_;

  void SetUp() override {
    QovTriggerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    site_ = MakeDefaultSite();
    category_ = Insert("QOV_CATEGORY", "SiteId,Name,Type", site_ + ",'music',1");
  }
  // Clearing the whole record leaves its texts empty and its numbers 0. SipUserId is the
  // exception: -1 stands for no user. The name goes through "%s", so percent signs in it are
  // copied as they are and a long name is cut to fit.
  static DRUMLT_S_QOV_DIS_DEV_RECORD Record(int32_t type, const char* name = "dev") {
    DRUMLT_S_QOV_DIS_DEV_RECORD r;
    memset(&r, 0, sizeof r);
    r.SipUserId = -1;
    r.Type = type;
    snprintf(r.Name, sizeof r.Name, "%s", name);
    return r;
  }
  int32_t Create(const std::string& stringId, const DRUMLT_S_QOV_DIS_DEV_RECORD& r) {
    // Neither 0 nor 1, the two results the tests look for.
    int32_t result = -100;
    int32_t site = std::stoi(site_);
    EXPECT_TRUE(Run([&](DbItf* itf) { result = QovDbDevInsertFromRecord(itf, site, stringId.c_str(), &r); }));
    return result;
  }
  // What a device owns: sinks, sources, inputs, displays, accessories.
  std::string Owned(const std::string& stringId) {
    // Doubles single quotes so that an id such as Ab'1 can stand in a literal. The comparison is
    // exact in case, and an unknown device simply counts as "0,0,0,0,0".
    std::string quoted = std::regex_replace(stringId, std::regex("'"), "''");
    std::string dev = "(select Id from QOV_DEV where StringId='" + quoted + "')";
    // An input has no device column of its own here; it is reached through the PropId of a source,
    // and only a source of Type 1 counts.
    return Rows(
        "select (select count(*) from QOV_DEV_SINK where DevId=" + dev +
        "),(select count(*) from QOV_DEV_SOURCE where DevId=" + dev +
        "),(select count(*) from QOV_DEV_SOURCE_INPUT i join QOV_DEV_SOURCE s on s.PropId=i.Id and s.Type=1 "
        "where s.DevId=" +
        dev + "),(select count(*) from QOV_DEV_DISPLAY where DevId=" + dev +
        "),(select count(*) from QOV_DEV_ACCESSORY where DevId=" + dev + ")");
  }
};

// Type 13 shows how to read a case: "1,2,2,0,0" is one sink, two sources with an input each, no
// display and no accessory. Each type gets its own StringId, so the counts of one case cannot leak
// into another.
TEST_F(QovDevicesTest, ADeviceIsCreatedWithTheEndpointsOfItsType) {
  struct Case {
    int32_t Type;
    int32_t Result;
    std::string Owned;  // sinks, sources, inputs, displays, accessories
  } cases[] = {
      {1, 0, "1,1,1,0,0"},  {29, 0, "1,1,1,0,0"}, {24, 0, "1,1,1,0,0"},
      {28, 0, "1,1,1,1,0"}, {32, 0, "1,1,1,1,0"}, {13, 0, "1,2,2,0,0"},
      {26, 0, "1,0,0,0,0"}, {10, 0, "1,0,0,0,0"}, {9, 0, "0,0,0,0,1"},
  };
  for (const Case& c : cases) {
    std::string id = "T" + std::to_string(c.Type);
    EXPECT_EQ(c.Result, Create(id, Record(c.Type))) << c.Type;
    EXPECT_EQ(c.Owned, Owned(id)) << c.Type;
  }
  // An APP's sink starts at volume 0, the others at the lowest.
  EXPECT_EQ(
      "0",
      Value("select k.Volume from QOV_DEV_SINK k join QOV_DEV d on d.Id=k.DevId where d.StringId='T10'"));
  EXPECT_EQ(
      "-2147483648",
      Value("select k.Volume from QOV_DEV_SINK k join QOV_DEV d on d.Id=k.DevId where d.StringId='T1'"));
  // Types that create no device are reported as 1 rather than as a database error, and the count
  // below shows that no half-made row stays behind.
  for (int32_t type : {0, 6, 33, -1, INT32_MIN}) {
    EXPECT_EQ(1, Create("U" + std::to_string(type), Record(type))) << type;
  }
  EXPECT_EQ("0", Value("select count(*) from QOV_DEV where StringId like 'U%'"));
}

TEST_F(QovDevicesTest, SourcesAreNamedByKindModelAndStringIdAndTextsStayVerbatim) {
  // Holds a quote, a comment mark, a parameter mark and a format mark. The name comes back
  // unchanged only if it is never pasted into a statement or used as a format.
  const char* odd = "x'); drop table QOV_DEV; -- $1 %s";
  ASSERT_EQ(0, Create("Ab'1", Record(13, odd)));
  EXPECT_EQ(odd, Value("select Name from QOV_DEV where StringId='Ab''1'"));
  // Source names are built from the kind, the channel, the model and the StringId. The record's
  // own Name does not appear in them.
  EXPECT_EQ(
      "Key pad, eight keys Channel 1 Chorvel K8 (Ab'1);Key pad, eight keys Channel 2 Chorvel K8 (Ab'1)",
      Rows("select string_agg(s.Name,';' order by s.EndpointId) from QOV_DEV_SOURCE s join QOV_DEV d on "
           "d.Id=s.DevId where d.StringId='Ab''1'"));
  // distinct folds the two sources into one row, so this also proves that both have the same
  // category, switch, latency and share.
  EXPECT_EQ(category_ + ",f,40,t",
            Rows("select distinct s.CategoryId,s.Enable,s.Latency,s.Share from QOV_DEV_SOURCE "
                 "s join QOV_DEV d on d.Id=s.DevId where d.StringId='Ab''1'"));
  // The same StringId in other letters is the same device: nothing more is created.
  ASSERT_EQ(0, Create("AB'1", Record(1)));
  EXPECT_EQ("1", Value("select count(*) from QOV_DEV where lower(StringId)='ab''1'"));
  // The second call passed type 1, which would own "1,1,1,0,0". The counts of type 13 remain, and
  // so does the first spelling, because Owned looks for it exactly.
  EXPECT_EQ("1,2,2,0,0", Owned("Ab'1"));
}

TEST_F(QovDevicesTest, SipDevicesTakeTheirSipUser) {
  std::string user = Value("insert into SIP_STACK_USERS (Type,UserInfo) values (0,'1001') returning Id");
  DRUMLT_S_QOV_DIS_DEV_RECORD r = Record(9, "mic");
  r.SipUserId = std::stoi(user);
  ASSERT_EQ(0, Create("mic", r));
  ASSERT_EQ(0, Create("bridge", Record(24)));
  // Building the record anew also resets SipUserId, so the user has to be set again. Type 1 then
  // gets a user that exists and must still store null.
  r = Record(1);
  r.SipUserId = std::stoi(user);  // only SIP kinds take it
  ASSERT_EQ(0, Create("spk", r));
  // The filter leaves out the device that came with the default site, which has no StringId.
  EXPECT_EQ("bridge,null;mic," + user + ";spk,null",
            Rows("select StringId,SipUserId from QOV_DEV where StringId is not null order by StringId"));
  // One accessory exists in total, the one made for the type 9 device, and its name is taken from
  // the record.
  EXPECT_EQ("2,mic", Rows("select a.Type,a.Name from QOV_DEV_ACCESSORY a"));
}

TEST_F(QovDevicesTest, TheDiscoveredDeviceIsUpsertedByItsStringIdInAnyCase) {
  DRUMLT_S_QOV_DIS_DEV_RECORD r = Record(4);
  r.Status = 32;
  r.Flags = DRUMLT_B_QOV_DIS_DEV_FLAGS_BONJOUR | DRUMLT_B_QOV_DIS_DEV_FLAGS_MSGB;
  snprintf(r.IpAddr, sizeof r.IpAddr, "10.0.0.7");
  // The doubled percent sign is for snprintf; the text stored is it's "%s".
  snprintf(r.ProductName, sizeof r.ProductName, "it's \"%%s\"");
  int32_t result = -1;
  ASSERT_TRUE(Run([&](DbItf* itf) { result = QovDbDisDevUpsert(itf, "dd-1", &r); }));
  EXPECT_EQ(0, result);
  EXPECT_EQ("dd-1,32,t,f,t,4,10.0.0.7,it's \"%s\",null",
            Rows("select StringId,Status,Bonjour,W7q,Msgb,Type,IpAddr,ProductName,Url from QOV_DIS_DEV"));
  r.Status = 1;
  r.Flags = DRUMLT_B_QOV_DIS_DEV_FLAGS_W7Q;
  r.IpAddr[0] = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) { result = QovDbDisDevUpsert(itf, "DD-1", &r); }));
  EXPECT_EQ(0, result);
  // The second call replaces the row rather than merging into it: flags no longer set turn false,
  // the emptied address becomes null, and the StringId takes the new spelling. One row in the
  // result shows that no second device was added.
  EXPECT_EQ("DD-1,1,f,t,f,null", Rows("select StringId,Status,Bonjour,W7q,Msgb,IpAddr from QOV_DIS_DEV"));
}

TEST_F(QovDevicesTest, EndpointsListInputsSinksAndDisplaysWithTheirProfile) {
  ASSERT_EQ(0, Create("ep", Record(28)));
  Exec("update QOV_DEV_SOURCE_INPUT set Gain=5,MicPower=true");
  // The 7 returns below as O_Status in the sink's row.
  Exec("insert into QOV_DEV_SCREENING_STAT (DevId,Status) select Id,7 from QOV_DEV where StringId='ep'");
  Exec("update QOV_DISPLAY_PROFILE set StandbyTime=12,Language=3");
  std::vector<std::string> rows;
  auto read = [&](const char* stringId) {
    rows.clear();
    ASSERT_TRUE(Run([&](DbItf* itf) {
      // A null iterator is treated as an empty list, and each row is written out as text before
      // the next is fetched.
      DbItfIterator* it = QovDbDevEndpoints(itf, stringId);
      for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
        auto* e = static_cast<const DRUMLT_S_QOV_DEV_ENDPOINT*>(p);
        char line[256];
        // After the id, type and endpoint come the input, output and display values, then Enable
        // and D_Detect. A row fills just the values of its own kind; the others stay 0, except
        // I_EqId and D_StandbyTime, which read -1.
        snprintf(line, sizeof line, "%s %d %d %d/%d %d %d %d/%d %d %d %d/%d %d %d", e->StringId, e->Type,
                 e->EndpointId, e->I_Gain, e->I_MicPower, e->I_EqId, e->O_Volume, e->O_Status, e->O_ContentEq,
                 e->D_StandbyTime, e->D_Language, e->D_Date, e->D_BrightMax, e->Enable, e->D_Detect);
        rows.push_back(line);
      }
    }));
  };
  // Asked for in capitals, the device is found and the rows show the stored spelling.
  read("EP");
  ASSERT_EQ(3u, rows.size());
  // The input is listed with Enable 0 because new sources start switched off, while the sink and
  // the display show 1.
  EXPECT_EQ("ep 0 0 5/1 -1 0 0/0 -1 0 0/0 0 0", rows[0]);
  EXPECT_EQ("ep 1 0 0/0 -1 -2147483648 7/1 -1 0 0/0 1 0", rows[1]);
  EXPECT_EQ("ep 2 0 0/0 -1 0 0/0 12 3 1/6 1 0", rows[2]);
  // A disabled device has no endpoints at all, although its rows remain in the tables.
  Exec("update QOV_DEV set Enable=false where StringId='ep'");
  read("ep");
  EXPECT_TRUE(rows.empty());
}

TEST_F(QovDevicesTest, ADisplayTakesTheNearestProfile) {
  ASSERT_EQ(0, Create("disp", Record(30)));
  std::string display = Value("select Id from QOV_DEV_DISPLAY");
  std::string own = Value("select ProfileId from QOV_DEV_DISPLAY");
  std::string zoneProfile = Value("insert into QOV_DISPLAY_PROFILE (StandbyTime) values (21) returning Id");
  std::string siteProfile = Value("insert into QOV_DISPLAY_PROFILE (StandbyTime) values (31) returning Id");
  // The flag says whether the display's own profile may be used. When it may not and no zone or
  // site offers one, the function returns no row and the text is empty.
  auto standby = [&](bool own) {
    return Value("select StandbyTime from zrf_QOV_GET_DISPLAY_PROFILE(" + display + "," +
                 (own ? "true" : "false") + ")");
  };
  EXPECT_EQ("30", standby(true));  // in no physical zone: its own
  EXPECT_EQ("", standby(false));
  std::string top = Insert("QOV_ZONE", "SiteId,Type", site_ + ",0");
  std::string room = Insert("QOV_ZONE", "SiteId,Type", site_ + ",0");
  Exec("insert into QOV_ZONE_BIND (ZoneId,ChildId) values (" + top + "," + room + ")");
  // The display is placed in the room through its device's sink. From there the search can climb
  // from room to top and on to the site.
  Exec("insert into QOV_ZONE_SINK (ZoneId,SinkId) select " + room + ",Id from QOV_DEV_SINK");
  Insert("QOV_PROP", "ObjectType,ObjectId,DisplayProfileId", "1," + site_ + "," + siteProfile);
  EXPECT_EQ("31", standby(true));
  Insert("QOV_PROP", "ObjectType,ObjectId,DisplayProfileId", "2," + top + "," + zoneProfile);
  // The room has no profile, so its parent zone is asked before the site: 21 wins over 31.
  EXPECT_EQ("21", standby(true));
  Exec("update QOV_DEV_DISPLAY set ProfileUse=true");
  EXPECT_EQ("30", standby(true));
  // With ProfileUse set the display's own 30 comes first, but a caller that rules it out still
  // gets the zone's 21.
  EXPECT_EQ("21", standby(false));
  EXPECT_EQ(own, Value("select ProfileId from QOV_DEV_DISPLAY"));
}

TEST_F(QovDevicesTest, AZoneReportsItsMuteOrSelectionAsControlTarget) {
  std::string hall = Insert("QOV_ZONE", "SiteId,Type", site_ + ",2");
  std::string music = Insert("QOV_ZONE", "SiteId,Type", site_ + ",1");
  std::string web = Insert("QOV_ZONE", "SiteId,Type", site_ + ",3");
  std::string hallProp = Insert("QOV_PROP", "ObjectType,ObjectId,MuteEnable", "2," + hall + ",true");
  std::string other = Insert("QOV_CATEGORY", "SiteId,Name", site_ + ",'b'");
  Insert("QOV_PROP_CATEGORY", "PropId,CategoryId,Mute", hallProp + "," + category_ + ",1");
  Insert("QOV_PROP_CATEGORY", "PropId,CategoryId,Mute", hallProp + "," + other + ",-1");
  std::string musicProp = Insert("QOV_PROP", "ObjectType,ObjectId", "2," + music);
  std::string set = Insert("QOV_PROP_SET", "PropId,Enable,Selector", musicProp + ",true,0");
  std::string dev = Value("select Id from QOV_DEV");
  // Gives the set two sources, at Sequence 0 and 1, each through a prop source of the zone's own
  // prop.
  for (int i = 0; i < 2; ++i)
    Insert("QOV_PROP_SET_SOURCE", "PropSetId,PropSourceId,Sequence",
           set + "," +
               Insert("QOV_PROP_SOURCE", "PropId,SourceId",
                      musicProp + "," + Insert("QOV_DEV_SOURCE", "DevId", dev)) +
               "," + std::to_string(i));
  std::string sched =
      Value("insert into DB_ITF_SCHEDULERS (Started,Negative,Type,ExtId) values (true,false,983042," + set +
            ") returning Id");
  Exec("insert into QOV_SCHED_EVENT (Id,ObjectType,ObjectId,Mode) values (" + sched + ",983042," + set +
       ",0)");
  // Selector changes from 0 to 2 only after the sources and the started scheduler exist; the
  // status below reports this 2.
  Exec("update QOV_PROP_SET set Enable=true,Selector=2 where Id=" + set);
  auto status = [&](const std::string& zone) {
    std::string out;
    EXPECT_TRUE(Run([&](DbItf* itf) {
      DbItfIterator* it = QovAmDbZoneCtrlTargetStatus(itf, std::stoi(zone));
      for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
        auto* s = static_cast<const DRUMLT_S_QOV_ZONE_CTRL_STATUS*>(p);
        // Rows are joined without a separator, so an unexpected second row would spoil the
        // comparison.
        out += std::to_string(s->TargetType) + "," + std::to_string(s->TargetId) + "," +
               std::to_string(s->ControlType) + "," + std::to_string(s->ControlId) + "," +
               std::to_string(s->Value);
      }
    }));
    return out;
  };
  EXPECT_EQ("3," + hall + ",6,-1,1", status(hall));
  EXPECT_EQ("3," + music + ",7,-1,2", status(music));
  // This zone has no prop, so it has neither a mute nor a selection to report.
  EXPECT_EQ("", status(web));
  Exec("update DB_ITF_SCHEDULERS set Started=false");
  // Stopping the scheduler is enough to bring the reported value from 2 to 0; the test does not
  // touch the set itself.
  EXPECT_EQ("3," + music + ",7,-1,0", status(music));
}

TEST_F(QovDevicesTest, AStacksVirtualAddressOrMinusOne) {
  // The lookup goes by StackId, so the test adds that column before it can store the pair 77 and
  // 983040.
  Exec("alter table PS_VIRT_ADDR add column StackId integer");
  Exec("insert into PS_VIRT_ADDR (VirtAddr,StackId) values (77,983040)");
  int32_t found = 0, missing = 0;
  ASSERT_TRUE(Run([&](DbItf* itf) {
    found = QovDbVirtAddrByStack(itf, 983040);
    missing = QovDbVirtAddrByStack(itf, 5);
  }));
  EXPECT_EQ(77, found);
  EXPECT_EQ(-1, missing);
}

TEST_F(QovDevicesTest, OneInputsEndpointOrNothing) {
  ASSERT_EQ(0, Create("in", Record(1)));
  std::string src = Value("select Id from QOV_DEV_SOURCE where Type=1");
  std::string sink = Value("select Id from QOV_DEV_SINK");
  // Starts as "unset" so that the empty text expected below can only come from a lookup that ran
  // and found nothing.
  std::string got, none = "unset";
  ASSERT_TRUE(Run([&](DbItf* itf) {
    const DRUMLT_S_QOV_DEV_ENDPOINT* e = QovDbSourceEndpoint(itf, std::stoi(src));
    // Only text leaves the lambda; the returned pointer is not used after Run ends.
    got = e ? std::string(e->StringId) + " " + std::to_string(e->Type) + " " + std::to_string(e->Id) : "";
    none = QovDbSourceEndpoint(itf, std::stoi(sink) + 1000) ? "row" : "";
  }));
  EXPECT_EQ("in 0 " + src, got);
  EXPECT_EQ("", none);
}

}  // namespace
