// AutoCLIP records: CCD_AC_SAVE_REQ, CCD_AC_USED_REQ and CCD_AC_DEL_OLD_REQ served on a worker of
// the test cluster's "DBItf" thread, rows written and read back with SQL.
#include <cstring>
#include <string>

#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"
#include "zrlib/core/clock/KerClock.h"

namespace {

// Checks how AutoCLIP records are stored, reordered on use, purged and turned into destinations,
// against real tables. Each test inserts router and parameter rows first, because a save carries
// only their ids. Save and Used build request messages and pass them to Serve, which runs
// CcdAcRequest on a worker and comes back when it is done. The outcome is then read with SQL over
// the test's own connection, often as the compact string from Rows. The last test calls
// CcDbAcRecordsScan directly and inspects the message it fills.
constexpr const char* kClip = "00992765432";

// The struct starts zeroed and the copy stops one byte short of Info, so the text stays terminated
// even if it is cut.
CP_S_CALL_ADDRESS Number(const char* text, int32_t type = CP_E_NUMBER_TYPE_INTERNATIONAL) {
  CP_S_CALL_ADDRESS a{};
  a.Attr.Scheme = CP_E_SCHEME_PHONE_NUMBER;
  a.Attr.Type = type;
  strncpy(a.Info, text, sizeof a.Info - 1);
  return a;
}

class CcdAutoClipTest : public CcdPgTest {
 protected:
  // The cct_global row holds the number plan that makes different spellings meet: 00992765432 is
  // 00 + 99 + 2 + 765432, and the national 02765432 is 0 + 2 + 765432. A skipped run returns
  // first, as db_ has not been opened then.
  void SetUp() override {
    CcdPgTest::SetUp();
    if (IsSkipped()) return;
    Exec(
        "insert into cct_global (id, internationalprefix0, internationalnumber, nationalprefix0, "
        "nationalnumber, flags_local_possible, flags_normalize_clips) values (1, '00', '99', '0', '2', true, "
        "true)");
  }
  // The destination 5, 77 is the one the scan test gets back as CC_E_DEST_TYPE_PORT with Id 77.
  int Router(int strategy, bool perPort = false) {
    return Insert("cct_ac_routers", "name, strategy, flags_port, addressdest_type, addressdest_id",
                  "'r', " + std::to_string(strategy) + ", " + (perPort ? "true" : "false") + ", 5, 77");
  }
  // flags is the name of one boolean column to set; two names would leave the values one short of
  // the columns.
  int Param(int timeOut, int storeType, const std::string& flags = "") {
    std::string cols = "timeout, storetype",
                vals = std::to_string(timeOut) + ", " + std::to_string(storeType);
    if (!flags.empty()) {
      cols += ", " + flags;
      vals += ", true";
    }
    return Insert("cct_ac_params", cols, vals);
  }
  // The message may be released only after Run has come back, because the worker reads it through
  // m.
  void Serve(KerMess* m) {
    ASSERT_TRUE(Run([&](DbItf* itf) { EXPECT_TRUE(CcdAcRequest(itf, m)); }));
    KerMessRelease(m);
  }
  // A user of -1 stands for a party without a user, which is then told apart by cpn.
  void Save(int router, int param, int user, int port = 1, bool unanswered = false, const char* cpn = "",
            int32_t cpnType = CP_E_NUMBER_TYPE_INTERNATIONAL) {
    CC_IE_S_AC_PROPERTIES p{};
    p.IdACRouter = uint32_t(router);
    p.IdACParam = uint32_t(param);
    p.Port = port;
    p.UserId = user;
    p.Clip = Number(kClip);
    p.Cpn = Number(cpn, cpnType);
    p.Unanswered = unanswered;
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_AC_SAVE_REQ, 1024);
    KerMessAddIe(&m, &p, CC_IE_AC_PROPERTIES, sizeof p);
    Serve(m);
  }
  // key is the Id of the record row. CC_IE_IS_MSG carries no data: its presence alone marks a
  // message instead of a call.
  void Used(int key, bool isMsg = false) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_AC_USED_REQ, 128);
    KerMessAddIe(&m, &key, CC_IE_AC_KEY, sizeof key);
    if (isMsg) KerMessAddIe(&m, nullptr, CC_IE_IS_MSG, 0);
    Serve(m);
  }
  // userid:indexuse of every record, by Id.
  std::string Rows() {
    // string_agg over no rows gives null, which coalesce turns into an empty string. Ordering by
    // id shows a replaced record at the end, since its new row has a later id.
    return Value(
        "select coalesce(string_agg(userid || ':' || indexuse, ',' order by id), '') from "
        "cct_ac_router_records");
  }
  // Same clock and unit as validtill, 10000 units to the millisecond.
  static int64_t Now() {
    KER_T_TIME_STAMP t;
    KerClockNow(&t);
    return int64_t(t);
  }
};

TEST_F(CcdAutoClipTest, SequentialSavesCountUpAndTheUsedRecordMovesToTheFront) {
  int r = Router(CCT_E_AC_ROUTER_STRATEGY_SEQUENTIALY), p = Param(60000, CCT_E_AC_PARAMS_STORE_TYPE_BOTH);
  Save(r, p, 1);
  Save(r, p, 2);
  Save(r, p, 3);
  EXPECT_EQ(Rows(), "1:0,2:1,3:2");
  // distinct folds equal rows, so one triple proves that all three records agree; a deviating row
  // would add another after a comma.
  EXPECT_EQ(Value("select string_agg(distinct pinfo || '/' || scheme || '/' || acrouterid, ',') from "
                  "cct_ac_router_records"),
            std::string(kClip) + "/" + std::to_string(CP_E_SCHEME_PHONE_NUMBER) + "/" + std::to_string(r));
  // The same user again replaces its own record, whatever the strategy.
  Save(r, p, 2);
  // User 2's row with index 1 is gone and its new row gets 3, one above the highest index left.
  // The gap at 1 is not closed.
  EXPECT_EQ(Rows(), "1:0,3:2,2:3");
  Used(atoi(Value("select id from cct_ac_router_records where userid=3").c_str()));
  // The front is one below the lowest index: that was 0, so user 3 goes from 2 to -1 and the
  // others keep theirs.
  EXPECT_EQ(Rows(), "1:0,3:-1,2:3");
  // The record already at the front stays as it is.
  Used(atoi(Value("select id from cct_ac_router_records where userid=3").c_str()));
  EXPECT_EQ(Rows(), "1:0,3:-1,2:3");
}

TEST_F(CcdAutoClipTest, LastOneKeepsOnlyTheNewRecordAndAllKeepsEveryParty) {
  int last = Router(CCT_E_AC_ROUTER_STRATEGY_LAST_ONE), all = Router(CCT_E_AC_ROUTER_STRATEGY_ALL);
  int p = Param(0, CCT_E_AC_PARAMS_STORE_TYPE_BOTH);
  Save(last, p, 1);
  Save(last, p, 2);
  Save(all, p, 1);
  Save(all, p, 2);
  EXPECT_EQ(
      Value("select string_agg(acrouterid || ':' || userid, ',' order by id) from cct_ac_router_records"),
      std::to_string(last) + ":2," + std::to_string(all) + ":1," + std::to_string(all) + ":2");
  // Without a user the party is its number, in any of its forms.
  Save(all, p, -1, 1, false, "00992111");
  // 00992111 is 00 + 99 + 2 + 111 and 02111 is 0 + 2 + 111, so this save replaces the row of the
  // one before.
  Save(all, p, -1, 1, false, "02111", CP_E_NUMBER_TYPE_NATIONAL);
  // With a count of 1 each max is simply that row's value, here the text and type of the second
  // save.
  EXPECT_EQ(
      Value(
          "select count(*) || ':' || max(cpn_pinfo) || ':' || max(cpn_attr_type) from cct_ac_router_records "
          "where userid=-1"),
      "1:02111:" + std::to_string(CP_E_NUMBER_TYPE_NATIONAL));
  // Another number is another party.
  Save(all, p, -1, 1, false, "00992112");
  EXPECT_EQ(Value("select count(*) from cct_ac_router_records where userid=-1"), "2");
}

TEST_F(CcdAutoClipTest, StoreTypeDecidesForCallsAndThePurgeRunsAnyway) {
  int r = Router(CCT_E_AC_ROUTER_STRATEGY_ALL);
  int unanswered = Param(1000, CCT_E_AC_PARAMS_STORE_TYPE_UNANSWERED);
  int answered = Param(1000, CCT_E_AC_PARAMS_STORE_TYPE_ANSWERED);
  // An expired record, and an old one that never expires.
  Exec("insert into cct_ac_router_records (acrouterid, validtill, timeout, userid, pinfo) values (" +
       std::to_string(r) + ", 1, 5, 8, 'x'), (" + std::to_string(r) + ", 1, 0, 9, 'x')");
  Save(r, unanswered, 1, 1, false);  // answered: not stored
  // Both inserted rows have validtill 1. User 8's has a timeout and is purged, user 9's has
  // timeout 0 and stays, although the save itself stored nothing.
  EXPECT_EQ(Rows(), "9:0");
  Save(r, answered, 1, 1, true);  // unanswered: not stored
  EXPECT_EQ(Rows(), "9:0");
  Save(r, unanswered, 1, 1, true);
  Save(r, answered, 2, 1, false);
  EXPECT_EQ(Rows(), "9:0,1:0,2:0");
  // Missing router or parameter rows store nothing.
  Save(r + 100, unanswered, 3, 1, true);
  Save(r, answered + 100, 3, 1, false);
  EXPECT_EQ(Rows(), "9:0,1:0,2:0");
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_AC_DEL_OLD_REQ, 64);
  // User 1's record has a timeout, so validtill 1 makes it expired; user 9's has the same
  // validtill and survives again.
  Exec("update cct_ac_router_records set validtill=1 where userid=1");
  Serve(m);
  EXPECT_EQ(Rows(), "9:0,2:0");
}

TEST_F(CcdAutoClipTest, ValidTillIsNowPlusTheTimeOutIn64Bits) {
  int r = Router(CCT_E_AC_ROUTER_STRATEGY_ALL);
  // 300000 ms is 3 * 10^9 clock units: past 32 bits.
  int p = Param(300000, CCT_E_AC_PARAMS_STORE_TYPE_BOTH, "flagsauto_call_restart");
  // The service reads the clock somewhere between before and after, so the two bound the stored
  // value without an exact time.
  int64_t before = Now();
  Save(r, p, 1);
  int64_t after = Now();
  int64_t till = atoll(Value("select validtill from cct_ac_router_records").c_str());
  EXPECT_GE(till, before + 3000000000LL);
  EXPECT_LE(till, after + 3000000000LL);
  // A restart on use moves it on from the time of use.
  Exec("update cct_ac_router_records set validtill=validtill-1000000000");
  // The update took 100 seconds off validtill. Without a restart it would stay below the bound
  // checked next.
  Used(atoi(Value("select id from cct_ac_router_records").c_str()));
  EXPECT_GE(atoll(Value("select validtill from cct_ac_router_records").c_str()), after + 3000000000LL);
}

TEST_F(CcdAutoClipTest, DeleteFlagsApplyByKindAndExpiredRecordsAreNotUsed) {
  int r = Router(CCT_E_AC_ROUTER_STRATEGY_ALL);
  int p = Param(60000, CCT_E_AC_PARAMS_STORE_TYPE_BOTH, "flagsauto_msg_delete");
  Save(r, p, 1);
  // Kept in a variable because it is used once more after the row is gone.
  int id = atoi(Value("select id from cct_ac_router_records").c_str());
  Used(id);  // a call: CALL_DELETE is not set
  EXPECT_EQ(Rows(), "1:0");
  Used(id, true);
  EXPECT_EQ(Rows(), "");
  Used(id);  // missing: nothing happens
  EXPECT_EQ(Rows(), "");
}

TEST_F(CcdAutoClipTest, TheScanSkipsOtherPortsAndExpiredRowsAndAppendsByStrategy) {
  int seq = Router(CCT_E_AC_ROUTER_STRATEGY_SEQUENTIALY, true), all = Router(CCT_E_AC_ROUTER_STRATEGY_ALL);
  int p = Param(60000, CCT_E_AC_PARAMS_STORE_TYPE_BOTH, "flagsauto_used_active");
  Save(seq, p, -1, 5, false, "00992111");
  Save(seq, p, 4, 5);
  Save(all, p, -1, 5, false, "00992111");
  // This row matches the scan in number and scheme, so only its expiry can keep it out.
  Exec("insert into cct_ac_router_records (acrouterid, validtill, timeout, userid, pinfo, scheme) values (" +
       std::to_string(all) + ", 1, 5, 8, '" + kClip + "', " + std::to_string(CP_E_SCHEME_PHONE_NUMBER) + ")");
  // Results go out through pointers because ASSERT_TRUE needs a function returning void.
  auto scan = [&](int router, int port, int64_t now, std::vector<IE_S_DEST_ID_AC>* dests,
                  std::string* called) {
    ASSERT_TRUE(Run([&](DbItf* itf) {
      CCT_S_AC_ROUTER row =
          *static_cast<const CCT_S_AC_ROUTER*>(ApiDbItfGetKey(itf, &CCT_AC_ROUTERS, router));
      CP_S_CALL_ADDRESS clip = Number("02765432", CP_E_NUMBER_TYPE_NATIONAL);  // another form of kClip
      KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, 0, 256);
      CcAcScanReq req{};
      req.Router = &row;
      req.Port = port;
      req.Clip = &clip;
      req.Builder = &m;
      req.UserId = -1;
      req.Now = now;
      CcDbAcRecordsScan(itf, &req, CC_AC_SCAN_APPEND);
      for (void* f = KerMessFindIe(m, CC_IE_DESTINATION_ID_AC); f;
           f = KerMessFindNextIe(m, f, CC_IE_DESTINATION_ID_AC)) {
        IE_S_DEST_ID_AC d;
        // Copied out, since the message is released before the caller looks at the entries.
        memcpy(&d, f, sizeof d);
        dests->push_back(d);
      }
      // The number's text follows directly after the attribute header. called keeps its former
      // value when the field is absent.
      if (void* c = KerMessFindIe(m, CP_IE_CALLED_ADDRESS))
        *called = static_cast<char*>(c) + sizeof(CP_CALL_ADDRESS_ATTR);
      // Hit is 1 even when two destinations were appended; it is not a count.
      EXPECT_EQ(req.Hit, dests->empty() ? 0 : 1);
      KerMessRelease(m);
    }));
  };
  std::vector<IE_S_DEST_ID_AC> d;
  std::string called;
  // Both records of this router were saved for port 5 and the router has flags_port set, so port 6
  // finds none.
  scan(seq, 6, Now(), &d, &called);
  EXPECT_TRUE(d.empty());
  scan(seq, 5, Now(), &d, &called);
  ASSERT_EQ(d.size(), 2u);
  // A number party goes to the router's AddressDest with its number; a user party to the user.
  EXPECT_EQ(d[0].Dest.Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(d[0].Dest.Id, 77);
  EXPECT_EQ(d[0].Active, 1);
  EXPECT_EQ(called, "00992111");
  EXPECT_EQ(d[1].Dest.Type, CC_E_DEST_TYPE_USER);
  EXPECT_EQ(d[1].Dest.Id, 4);
  d.clear();
  // The record was saved for port 5 but this router does not have flags_port set, so a scan for
  // port 1 finds it.
  scan(all, 1, Now(), &d, &called);
  ASSERT_EQ(d.size(), 1u);  // the expired row is skipped
  // Under this strategy the destination is the record itself, not the party, hence the same number
  // in Dest.Id and KeyId.
  EXPECT_EQ(d[0].Dest.Type, CC_E_DEST_TYPE_AUTOCLIP_REC);
  EXPECT_EQ(d[0].Dest.Id, d[0].KeyId);
}

}  // namespace
