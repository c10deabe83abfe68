// The forwarding and message properties resolvers over rows written with SQL.
#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// Resolves properties across user, group, profile and station rows and checks which level supplies
// each value. The forwarding tests insert rows, call Resolve with a user id and an optional
// caller, and inspect the returned copy. Resolve does its work inside Run, where the interface and
// the rows are at hand, and strips the address pointers before the result leaves. The message test
// calls its resolver directly, as it needs no copy outside Run.
class CcFwPropsTest : public CcdPgTest {
 protected:
  std::string S(int v) { return std::to_string(v); }
  struct Out {
    CcUserCallProps User;
    CC_S_PROP_FORWARD Fw;
    std::string Fac, Red;
  };
  // Runs the resolver for one user row; caller may be null when no exception depends on it.
  // EXPECT_TRUE does not stop a failed run, so the result may then be just the zeroed Out.
  Out Resolve(int user, const IE_S_DEST_INFO* caller) {
    Out o{};
    EXPECT_TRUE(Run([&](DbItf* itf) {
      CcFwPropsReq req{Key<CCT_S_USER>(itf, CCT_USERS, user), &o.User, caller, &o.Fw};
      CcDbFwPropsResolve(itf, &req);
      // Copied to strings while the request memory is still there. A null address becomes
      // "(null)", which keeps it apart from an empty one.
      o.Fac = o.Fw.FacAddress.pInfo ? o.Fw.FacAddress.pInfo : "(null)";
      o.Red = o.Fw.RedAddress.pInfo ? o.Fw.RedAddress.pInfo : "(null)";
      // Cleared so that the returned Out holds no forwarding address that outlives its memory.
      // Tests must read Fac and Red instead.
      o.Fw.FacAddress.pInfo = o.Fw.RedAddress.pInfo = nullptr;  // request memory
      o.Fw.CFUAddress.pInfo = o.Fw.CFNAAddress.pInfo = o.Fw.CFECAddress.pInfo = o.Fw.CFWAddress.pInfo =
          nullptr;
    }));
    return o;
  }
  // A caller known by its station alone. The other ids are set to -1 because the zeroing would
  // leave 0 there, which could pass for an id.
  static IE_S_DEST_INFO Caller(int station) {
    IE_S_DEST_INFO c{};
    c.User = c.Port = c.PortType = c.StationType = -1;
    c.Station = station;
    return c;
  }
};

TEST_F(CcFwPropsTest, AGroupExceptionWinsOnlyWhereNoMoreSpecificLevelSetTheDestination) {
  int gp = Props();
  // The exception says: for calls from station 70 (type 4), forward to user 900 (type 3). The
  // group has no plain destination of its own, so a caller who misses the exception gets the
  // default.
  Exec("insert into cct_properties_cfu (propertiesid, dest_type, dest_id, fwdest_type, fwdest_id) values (" +
       S(gp) + ", 4, 70, 3, 900)");
  int g = Insert("cct_groups", "name, propertiesid", "'g', " + S(gp));
  int own = Props("cfudest_type, cfudest_id", "5, 12");
  int withOwn = Insert("cct_users", "name, groupid, propertiesid", "'a', " + S(g) + ", " + S(own));
  int without = Insert("cct_users", "name, groupid", "'b', " + S(g));
  IE_S_DEST_INFO caller = Caller(70);
  Out a = Resolve(withOwn, &caller);
  // The user's own port 12 beats the group's exception although the caller matches it, and CFUExc
  // stays 0.
  EXPECT_EQ(a.Fw.CFUDest.Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(a.Fw.CFUDest.Id, 12);
  EXPECT_EQ(a.Fw.CFUExc, 0);
  Out b = Resolve(without, &caller);
  EXPECT_EQ(b.Fw.CFUDest.Type, CC_E_DEST_TYPE_USER);
  EXPECT_EQ(b.Fw.CFUDest.Id, 900);
  EXPECT_EQ(b.Fw.CFUExc, 1);
  // Station 71 does not match the exception for 70, so nothing is left to apply.
  IE_S_DEST_INFO other = Caller(71);
  EXPECT_EQ(Resolve(without, &other).Fw.CFUDest.Type, CC_E_DEST_TYPE_DEFAULT);
}

TEST_F(CcFwPropsTest, AnActiveProfileReplacesTheUsersOwnForwardingAndVoiceMail) {
  int gp = Props("cfnadest_type, cfnadest_id", "4, 33");
  int g = Insert("cct_groups", "name, propertiesid", "'g', " + S(gp));
  int own = Props("cfudest_type, cfudest_id, cfnatimeout", "5, 12, 9000");
  int user = Insert("cct_users", "name, groupid, propertiesid, vmcfudest_type, vmcfudest_id",
                    "'u', " + S(g) + ", " + S(own) + ", 15, 1");
  // The profile sets voice mail only and no forwarding, so the test can tell "the user's value is
  // ignored" from "the profile's value replaces it".
  int profile =
      Insert("cct_user_profiles", "userid, vmcfudest_type, vmcfudest_id, vmcfnadest_type, vmcfnadest_id",
             S(user) + ", 3, 5, 12, 29");
  // There is no where clause: every user row gets this profile.
  Exec("update cct_users set activeprofileid=" + S(profile));
  Out o = Resolve(user, nullptr);
  EXPECT_EQ(o.Fw.CFUDest.Type, CC_E_DEST_TYPE_DEFAULT);   // the user's own is ignored
  EXPECT_EQ(o.Fw.CFNADest.Type, CC_E_DEST_TYPE_STATION);  // the group's still applies
  EXPECT_EQ(o.Fw.CFNADest.Id, 33);
  EXPECT_EQ(o.Fw.VmCFUDest.Type, CC_E_DEST_TYPE_DEFAULT);  // a USER voice mail is dropped
  EXPECT_EQ(o.Fw.VmCFNADest.Type, CC_E_DEST_TYPE_SERVICE);
  EXPECT_EQ(o.Fw.VmCFNADest.Id, 29);
  EXPECT_EQ(o.User.CFNATimeout, 9000);  // the user's call properties still count
  // With the profile gone, the same rows must give back the user's port destination and voice mail
  // type 15.
  Exec("update cct_users set activeprofileid=null");
  Out plain = Resolve(user, nullptr);
  EXPECT_EQ(plain.Fw.CFUDest.Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(plain.Fw.VmCFUDest.Type, CC_E_DEST_TYPE_EVOICEMAIL);
}

TEST_F(CcFwPropsTest, DefaultsAndTheOrderFlagsOfTheForwardedAddresses) {
  // Both addresses are filled in, but only the redirecting one has its order flag set.
  int up = Props("facaddress_pinfo, redaddress_pinfo, flags_order_redirecting_fw", "'fac', 'red', 2");
  int user = Insert("cct_users", "name, propertiesid", "'u', " + S(up));
  Out o = Resolve(user, nullptr);
  EXPECT_EQ(o.User.CFNATimeout, 15000);
  EXPECT_EQ(o.User.QueueMaxTime, 7200000);
  EXPECT_EQ(o.User.QueueTone, 184);
  EXPECT_EQ(o.User.QueueStationTimeout, 10000);
  EXPECT_EQ(o.User.CFECCauseObjectId, -1);
  EXPECT_EQ(o.User.SmsOutDest.Type, CC_E_DEST_TYPE_ORIGIN);
  EXPECT_EQ(o.User.Flags.HOLD, CC_E_FLAG_NO);
  // The text 'fac' is in the row, yet without its order flag the address resolves to null. 'red'
  // comes through because its flag is 2.
  EXPECT_EQ(o.Fac, "(null)");
  EXPECT_EQ(o.Red, "red");
}

TEST_F(CcFwPropsTest, MessagesRepeatByDefault) {
  int sp = Props("msgindest_type, msgindest_id, msgrepeattrycount", "4, 8, 3");
  int station = Insert("cct_stations", "name, propertiesid", "'s', " + S(sp));
  ASSERT_TRUE(Run([&](DbItf* itf) {
    // Not initialised: the resolver has to set each field read below, including those the station
    // row leaves empty.
    CcMsgProps m;
    CcDbMsgPropsResolve(itf, &m, Key<CCT_S_STATION>(itf, CCT_STATIONS, station), nullptr, nullptr);
    EXPECT_EQ(m.Flags.MSG_REPEAT, CC_E_FLAG_YES);
    EXPECT_EQ(m.Flags.IDENTIFY, CC_E_FLAG_YES);
    EXPECT_EQ(m.Flags.HOLD, CC_E_FLAG_NO);
    EXPECT_EQ(m.MsgRepeatTimeout, 180000);
    EXPECT_EQ(m.MsgRepeatTryCount, 3);
    EXPECT_EQ(m.MsgInDest.Type, CC_E_DEST_TYPE_STATION);
    EXPECT_EQ(m.MsgOutDest.Type, CC_E_DEST_TYPE_DISABLED);
    EXPECT_EQ(m.MsgACParam, -1);
    // The same structure is used again without any row. A count of 200 in place of the station's 3
    // shows that old values do not survive a second call.
    CcDbMsgPropsResolve(itf, &m, nullptr, nullptr, nullptr);
    EXPECT_EQ(m.MsgRepeatTryCount, 200);
  }));
}

}  // namespace
