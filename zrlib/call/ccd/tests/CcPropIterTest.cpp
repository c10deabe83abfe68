// The inheritance walk, the loaders and the destination information of a user on a port.
#include <vector>

#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// The tests build chains of stations, users, groups and ports in SQL and check the order in which
// properties are inherited along them. Walk turns an iterator's steps into text, so a whole chain
// is compared at once. The loader tests look at which owner gets a properties row when a load may
// create one, and read the tables again after the request has ended. The last test follows the
// same inheritance for the language and groups of a user's destination information.
class CcPropIterTest : public CcdPgTest {
 protected:
  // The levels a walk visits as "level:owner".
  static std::vector<std::string> Walk(CcPropIter* it, int start) {
    std::vector<std::string> out;
    // A nonzero result from the init call means there is no level to visit, so the iterator's
    // fields are not read.
    if (start) return out;
    for (;;) {
      out.push_back(std::to_string(it->Level) + ":" + std::to_string(it->OwnerId));
      // The walk ends in two ways. The port type lies beyond the port level and is the last stop,
      // so no further step is asked for after it; before that, a nonzero result from the step says
      // nothing follows.
      if (it->Level > CC_PROP_LEVEL_PORT || CcPropIterNext(it, it->Level)) break;
    }
    return out;
  }
  std::string S(int v) { return std::to_string(v); }
};

TEST_F(CcPropIterTest, AStationWalkVisitsEveryLevelInOrder) {
  int g2 = Insert("cct_groups", "name", "'outer'");
  int g1 = Insert("cct_groups", "name, groupid", "'inner', " + S(g2));
  int user = Insert("cct_users", "name, groupid", "'u', " + S(g1));
  int up = Insert("cct_user_profiles", "userid, name", S(user) + ", 'away'");
  Exec("update cct_users set activeprofileid=" + S(up));
  int type = Insert("cct_station_types", "name", "'desk'");
  int station = Insert("cct_stations", "name, userid, stationtypeid", "'s', " + S(user) + ", " + S(type));
  // The station's profile row carries the id of the user's profile. This shared id is what makes
  // it the station's active profile.
  Insert("cct_station_profiles", "id, stationid", S(up) + ", " + S(station));
  int ptype = Insert("cct_port_types", "name", "'sip'");
  Exec("insert into cct_ports (id, porttypeid) values (100001, " + S(ptype) + ")");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcPropIter it;
    auto* s = Key<CCT_S_STATION>(itf, CCT_STATIONS, station);
    auto* port = Key<CCT_S_PORT>(itf, CCT_PORTS, 100001);
    // Profile levels report the id of the station or user that owns the profile, not the profile's
    // own id, which is why station and user each appear twice. The user's profile is level 4 but
    // comes before the user at level 3, so level numbers do not rise steadily along a walk.
    EXPECT_EQ(
        Walk(&it, CcPropIterInitStation(itf, &it, s, port, false)),
        (std::vector<std::string>{"0:" + S(station), "1:" + S(station), "2:" + S(type), "4:" + S(user),
                                  "3:" + S(user), "5:" + S(g1), "5:" + S(g2), "6:100001", "7:" + S(ptype)}));
    // A user walk starts at the active profile.
    auto* u = Key<CCT_S_USER>(itf, CCT_USERS, user);
    EXPECT_EQ(Walk(&it, CcPropIterInitUser(itf, &it, u, nullptr, false)),
              (std::vector<std::string>{"4:" + S(user), "3:" + S(user), "5:" + S(g1), "5:" + S(g2)}));
    EXPECT_EQ(CcPropIterInitUser(itf, &it, nullptr, nullptr, false), 1);
    EXPECT_EQ(CcPropIterInitStation(itf, &it, nullptr, nullptr, false), 1);
  }));
}

// A request's steps each ask for the global row; it is read once per request, and the next request
// reads it again.
TEST_F(CcPropIterTest, TheGlobalRowIsReadOncePerRequestAndAfreshByTheNext) {
  Exec("insert into cct_global (id, defaultlanguageid) values (1, 1031)");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    const CCT_S_GLOBAL* first = CcDbGetGlobal(itf);
    ASSERT_NE(first, nullptr);
    // The row changes while the request is still running. The same pointer and the old 1031 show
    // that the second call was answered from what the request had already read.
    Exec("update cct_global set defaultlanguageid = 1036");
    const CCT_S_GLOBAL* again = CcDbGetGlobal(itf);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->DefaultLanguageId, 1031);
  }));
  ASSERT_TRUE(Run([&](DbItf* itf) {
    const CCT_S_GLOBAL* g = CcDbGetGlobal(itf);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->DefaultLanguageId, 1036);
  }));
}

TEST_F(CcPropIterTest, AProfileIdWithoutARowStartsAtTheUserAndAPortWithoutTypeEndsTheWalk) {
  // No profile 999 exists, so level 4 is left out and the walk starts at level 3. Port type 555 is
  // missing as well, so level 7 never appears.
  int user = Insert("cct_users", "name, activeprofileid", "'u', 999");
  Exec("insert into cct_ports (id, porttypeid) values (7, 555)");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcPropIter it;
    auto* u = Key<CCT_S_USER>(itf, CCT_USERS, user);
    auto* port = Key<CCT_S_PORT>(itf, CCT_PORTS, 7);
    EXPECT_EQ(Walk(&it, CcPropIterInitUser(itf, &it, u, port, false)),
              (std::vector<std::string>{"3:" + S(user), "6:7"}));
  }));
}

TEST_F(CcPropIterTest, LongAndLoopingGroupChainsAreCutAfterSixteenGroups) {
  int parent = -1;
  // Each new group takes the previous one as its parent. The user joins the last one, so the walk
  // climbs from there and the four outermost of the 20 groups are not reached.
  for (int i = 0; i < 20; ++i)
    parent =
        Insert("cct_groups", "name, groupid", "'g', " + (parent == -1 ? std::string("null") : S(parent)));
  int chainUser = Insert("cct_users", "name, groupid", "'chain', " + S(parent));
  int loop = Insert("cct_groups", "name", "'loop'");
  Exec("update cct_groups set groupid=id where id=" + S(loop));
  int loopUser = Insert("cct_users", "name, groupid", "'loop', " + S(loop));
  Exec("insert into cct_ports (id) values (9)");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcPropIter it;
    auto* port = Key<CCT_S_PORT>(itf, CCT_PORTS, 9);
    auto chain =
        Walk(&it, CcPropIterInitUser(itf, &it, Key<CCT_S_USER>(itf, CCT_USERS, chainUser), port, false));
    // The port still follows after the cut: the limit ends the climb through the groups, not the
    // whole walk.
    ASSERT_EQ(chain.size(), 18u);  // user, 16 groups, port
    EXPECT_EQ(chain.back(), "6:9");
    auto looped =
        Walk(&it, CcPropIterInitUser(itf, &it, Key<CCT_S_USER>(itf, CCT_USERS, loopUser), port, false));
    ASSERT_EQ(looped.size(), 18u);
    // Index 0 is the user, so index 16 is the sixteenth visit to the same group.
    EXPECT_EQ(looped[16], "5:" + S(loop));
    EXPECT_EQ(looped.back(), "6:9");
  }));
}

TEST_F(CcPropIterTest, LoadModeTwoCreatesThePropertiesOfTheActiveProfileOnly) {
  int user = Insert("cct_users", "name", "'u'");
  int up = Insert("cct_user_profiles", "userid", S(user));
  Exec("update cct_users set activeprofileid=" + S(up));
  int station = Insert("cct_stations", "name, userid", "'s', " + S(user));
  Insert("cct_station_profiles", "id, stationid", S(up) + ", " + S(station));
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcDbPropRows rows;
    // Mode 1 finds the station's profile but creates no properties for it.
    CcDbLoadStation(itf, station, 1, &rows);
    EXPECT_NE(rows.StationProfile, nullptr);
    EXPECT_EQ(rows.Props, nullptr);
    CcDbLoadStation(itf, station, 2, &rows);
    ASSERT_NE(rows.Props, nullptr);
    // The new row belongs to the profile. The station's own properties stay empty, and its column
    // is still null when read back below.
    EXPECT_EQ(rows.Props, rows.ProfileProps);
    EXPECT_EQ(rows.OwnProps, nullptr);
  }));
  EXPECT_EQ(Value("select count(*) from cct_properties"), "1");
  EXPECT_EQ(Value("select propertiesid from cct_station_profiles"), Value("select id from cct_properties"));
  EXPECT_EQ(Value("select coalesce(propertiesid::text, 'null') from cct_stations"), "null");
  // Loading again finds the row instead of making another; a user without a profile gets its own.
  int plain = Insert("cct_users", "name", "'plain'");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    CcDbPropRows rows;
    CcDbLoadStation(itf, station, 2, &rows);
    ASSERT_NE(rows.Props, nullptr);
    CcDbLoadUser(itf, plain, 2, &rows);
    ASSERT_NE(rows.OwnProps, nullptr);
    EXPECT_EQ(rows.Props, rows.OwnProps);
    // The rows struct still holds the plain user from the load before, so an unknown id has to
    // clear it. It also creates nothing, as the count of 2 below shows.
    CcDbLoadUser(itf, 12345, 2, &rows);
    EXPECT_EQ(rows.User, nullptr);
  }));
  EXPECT_EQ(Value("select count(*) from cct_properties"), "2");
  EXPECT_EQ(Value("select propertiesid from cct_users where id=" + S(plain)),
            Value("select max(id) from cct_properties"));
}

TEST_F(CcPropIterTest, ParallelModeTwoLoadsOfOneOwnerLeaveOneRow) {
  int user = Insert("cct_users", "name", "'u'");
  // A posted job is used through its address while the vector still grows, so each one is
  // allocated separately and stays where it is.
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(std::make_unique<Job>());
    jobs.back()->Fn = [user](DbItf* itf) {
      CcDbPropRows rows;
      CcDbLoadUser(itf, user, 2, &rows);
      EXPECT_NE(rows.Props, nullptr);
    };
    Post(jobs.back().get());
  }
  // The count is read only after the jobs have finished, since a late one could still add a second
  // row.
  for (auto& j : jobs) ASSERT_TRUE(Eventually([&] { return j->Done.load() != 0; }));
  EXPECT_EQ(Value("select count(*) from cct_properties"), "1");
}

TEST_F(CcPropIterTest, UserPortPropsTakesTheFirstLanguageAndTheGroups) {
  int p0 = Props("languageid", "0");
  int p7 = Props("languageid", "7");
  int g = Insert("cct_groups", "name, propertiesid", "'g', " + S(p7));
  int zeroUser = Insert("cct_users", "name, propertiesid", "'z', " + S(p0));
  // This user has language 0 itself and 7 through its group. The result is 7, while the user with
  // nothing behind its 0 keeps 0 and the one without properties gets English.
  int groupUser = Insert("cct_users", "name, propertiesid, groupid", "'gu', " + S(p0) + ", " + S(g));
  int bare = Insert("cct_users", "name", "'b'");
  Exec("insert into cct_ports (id, porttypeid) values (5, 77)");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    IE_S_DEST_INFO d;
    // This field is not the function's to fill, so the value set here has to survive the call.
    d.CreatedPort = 1234;
    CcDbUserPortProps(itf, &d, zeroUser, 5);
    EXPECT_EQ(d.LanguageId, 0);
    EXPECT_EQ(d.CreatedPort, 1234);
    EXPECT_EQ(d.Port, 5);
    // Port type 77 has no row; the id is taken from the port itself.
    EXPECT_EQ(d.PortType, 77);
    EXPECT_EQ(d.Station, -1);
    // The struct is used again, so port 5 from the previous call has to be overwritten with -1.
    CcDbUserPortProps(itf, &d, groupUser, -1);
    EXPECT_EQ(d.LanguageId, 7);
    ASSERT_EQ(d.Groups.Count, 1);
    EXPECT_EQ(d.Groups.GroupIds[0], g);
    EXPECT_EQ(d.Port, -1);
    CcDbUserPortProps(itf, &d, bare, -1);
    EXPECT_EQ(d.LanguageId, KER_LANG_ID_EN);
  }));
}

}  // namespace
