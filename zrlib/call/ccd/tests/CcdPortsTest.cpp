// Port registration through the "CCD" module: requests from a probe object, answers collected.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"

// Drives the telephony requests end to end: a probe object sends messages to the database thread
// and collects what comes back, while rows are prepared and checked with SQL on a separate
// connection. Send, Create or a test's own ask lambda posts a request with the probe as sender,
// and Next hands out the answers in order of arrival. Profile activations do not reach the probe;
// they are read from g_ssdPosts under g_ssdMu. Start-up requests get no answer, so those tests
// poll for an effect or send a later request whose answer shows that the earlier work is over.
extern std::mutex g_ssdMu;
// Pairs of user id and profile id. Hold g_ssdMu for every access, as entries arrive while a test
// is polling.
extern std::vector<std::pair<int32_t, int32_t>> g_ssdPosts;

namespace {

class CcdPortsTest : public CcdPgTest {
 protected:
  std::string S(int v) { return std::to_string(v); }
  strmtest::MessProbe* probe_ = nullptr;
  size_t cursor_ = 0;

  // The probe is created after the base has started the kernel, and not at all in a skipped run,
  // where probe_ stays null.
  void SetUp() override {
    CcdPgTest::SetUp();
    if (IsSkipped()) return;
    probe_ = new strmtest::MessProbe();
    probe_->Create("CcdProbe");
  }
  // The base goes down first, so the probe still exists while it stops. After a skipped run the
  // delete meets a null pointer and does nothing.
  void TearDown() override {
    CcdPgTest::TearDown();
    delete probe_;
  }
  // -1 leaves the address or the flags out of the message, so neither can be sent with that value.
  // The reference is added every time.
  void Send(uint16_t id, int32_t addr, int32_t flags = -1, int32_t reference = 5) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, id, 128);
    KerMessAddIe(&m, &reference, IE_REFERENCE, sizeof reference);
    if (addr != -1) KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, sizeof addr);
    if (flags != -1) KerMessAddIe(&m, &flags, CP_IE_PORT_LOGIN_PARAMS, sizeof flags);
    KerMessSendFrom(m, itfHandle_, probe_->handle);
  }
  void Create(CC_S_DEST dest) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_PORT_CREATE_REQ, 128);
    KerMessAddIe(&m, &dest, CC_IE_DESTINATION_ID, sizeof dest);
    KerMessSendFrom(m, itfHandle_, probe_->handle);
  }
  // cursor_ remembers how far the probe's messages have been read, so each call yields the next
  // one of this group. The tests take null to mean that none came.
  KerMess* Next() { return probe_->Next(KER_MESS_GROUP_CCD, &cursor_); }
  // A missing field gives -12345, which no test expects, so the comparison fails instead of
  // reading through a null pointer.
  static int32_t Int(KerMess* m, int32_t id) {
    int32_t v = -12345;
    if (void* f = KerMessFindIe(m, id)) memcpy(&v, f, sizeof v);
    return v;
  }
};

TEST_F(CcdPortsTest, LoginTwiceKeepsOneRowWithTheSecondFlagsAndEveryLogoutIsAnswered) {
  Send(CCD_PORT_LOGIN_REQ, 40, 3);
  KerMess* a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_PORT_LOGIN_CONF);
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), 40);
  EXPECT_EQ(Int(a, IE_REFERENCE), 5);
  // Sent without flags: the row must end up with 0, not keep the 3 of the first login.
  Send(CCD_PORT_LOGIN_REQ, 40);
  ASSERT_NE(Next(), nullptr);
  EXPECT_EQ(Value("select count(*) || ',' || max(loginflags) from cct_port_infos"), "1,0");
  Send(CCD_PORT_LOGOUT_REQ, 40);
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_PORT_LOGOUT_CONF);
  EXPECT_EQ(Value("select count(*) from cct_port_infos"), "0");
  // Address 41 never logged in, yet its logout is confirmed like that of a known port.
  Send(CCD_PORT_LOGOUT_REQ, 41);
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_PORT_LOGOUT_CONF);
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), 41);
}

TEST_F(CcdPortsTest, ALoginWhoseFirstInsertFailsIsAnsweredOnceAfterTheRerun) {
  // A sequence is not rolled back with the failing run, so the second run passes.
  Exec(
      "create sequence login_fail_seq; create function login_fail_once() returns trigger language "
      "plpgsql as $$ begin if nextval('login_fail_seq') = 1 then raise exception 'first insert fails'; end "
      "if; "
      "return new; end $$; create trigger login_fail before insert on cct_port_infos for each row execute "
      "function "
      "login_fail_once()");
  // The first run draws 1 from the sequence and fails; the rerun draws 2 and inserts the row.
  Send(CCD_PORT_LOGIN_REQ, 50, 1);
  KerMess* a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_PORT_LOGIN_CONF);
  EXPECT_EQ(Value("select count(*) from cct_port_infos where id=50"), "1");
  // A later request is answered too and nothing else came in between.
  Send(CCD_PORT_LOGOUT_REQ, 50);
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_PORT_LOGOUT_CONF);
  // One login and one logout confirmation. An answer sent by the failed run would make it three.
  EXPECT_EQ(probe_->Count(KER_MESS_GROUP_CCD), 2u);
}

TEST_F(CcdPortsTest, ParallelCreatesOfOneDestinationShareOnePort) {
  // Both requests are sent before any answer is read, so the second can arrive while the first is
  // still being served.
  Create({CC_E_DEST_TYPE_USER, 5});
  Create({CC_E_DEST_TYPE_USER, 5});
  KerMess* a = Next();
  KerMess* b = Next();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->Id, CCD_PORT_CREATE_CONF);
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), 100001);
  EXPECT_EQ(Int(b, IE_PS_VIRT_ADDR), 100001);
  EXPECT_EQ(Value("select count(*) from cct_port_created"), "1");
  Create({CC_E_DEST_TYPE_USER, 6});
  a = Next();
  ASSERT_NE(a, nullptr);
  // Another destination gets the next address, which also shows that the doubled request did not
  // use one up.
  EXPECT_EQ(Int(a, IE_PS_VIRT_ADDR), 100002);
}

TEST_F(CcdPortsTest, GlobalDataMakesTheSenderTheSubscriberOfPresence) {
  // Inserts only: the triggers raise presence events on updates, and none must be in flight.
  int user = 800, away = 900;
  Exec("insert into cct_user_profiles (id, userid, status) values (900, 800, 2)");
  Exec("insert into cct_users (id, name, status, activeprofileid) values (800, 'u', 0, 900)");
  Exec("insert into cct_global (id, destmaxcount, flags_disable_calls) values (1, 7, true)");
  Send(CCD_GLOBAL_DATA_REQ, -1);
  KerMess* a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_GLOBAL_DATA_IND);
  IE_S_CC_GLOBAL_DATA g{};
  memcpy(&g, KerMessFindIe(a, CC_IE_GLOBAL_DATA), sizeof g);
  EXPECT_EQ(g.DestMaxCount, 7u);
  EXPECT_EQ(g.DisableCalls, 1);
  // Asking again subscribes again without harm and is answered again.
  Send(CCD_GLOBAL_DATA_REQ, -1);
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_GLOBAL_DATA_IND);
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_USER_STATUS_REQ, 64);
  KerMessAddIe(&m, &user, CC_IE_USER_ID, sizeof user);
  KerMessSendFrom(m, itfHandle_, probe_->handle);
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_USER_STATUS_IND);
  EXPECT_EQ(Int(a, CC_IE_USER_ID), user);
  // The user's own status is 0; the answer comes from its active profile, whose status is 2.
  EXPECT_EQ(Int(a, CC_IE_USER_STATUS), CC_E_USER_STATUS_AWAY);
  // A status change of the active profile reaches the subscriber as the profile's user.
  Exec("update cct_user_profiles set status=3 where id=" + S(away));
  // Nothing was requested here: the message arrives because the sender of CCD_GLOBAL_DATA_REQ is
  // now the subscriber. It names user 800, not profile 900.
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_USER_STATUS_IND);
  EXPECT_EQ(Int(a, CC_IE_USER_ID), user);
  EXPECT_EQ(Int(a, CC_IE_USER_STATUS), CC_E_USER_STATUS_DND);
}

TEST_F(CcdPortsTest, TheProfileTimePassActivatesScheduledProfilesOfTheRowsUsers) {
  int managed = Insert("cct_users", "name, flags_profile_time", "'m', 2");
  // This user keeps the column's default for flags_profile_time and must get no post, although a
  // time row names a profile for it.
  int unmanaged = Insert("cct_users", "name", "'n'");
  int already = Insert("cct_users", "name, flags_profile_time", "'a', 2");
  int p1 = Insert("cct_user_profiles", "userid", S(managed));
  int p2 = Insert("cct_user_profiles", "userid", S(already));
  // This user already has the profile its time row names, so there is nothing to activate.
  Exec("update cct_users set activeprofileid=" + S(p2) + " where id=" + S(already));
  // Row ids differ from user ids, so a key taken for a user id would name the wrong user.
  Exec("insert into cct_user_profiles_time (id, userid, activeprofileid) values (500, " + S(managed) + ", " +
       S(p1) + "), (501, " + S(unmanaged) + ", " + S(p1) + "), (502, " + S(already) + ", " + S(p2) + ")");
  Send(CCD_INIT_REQ, -1);
  // Waits for the first post only; the request after it makes sure that further, wrong posts would
  // have arrived too before the count is checked.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(g_ssdMu);
    return !g_ssdPosts.empty();
  }));
  // A request behind it: the pass has ended once it is answered.
  Send(CCD_PORT_LOGOUT_REQ, 1);
  ASSERT_NE(Next(), nullptr);
  std::lock_guard<std::mutex> l(g_ssdMu);
  // Of the three time rows only 500 leads to a post.
  ASSERT_EQ(g_ssdPosts.size(), 1u);
  EXPECT_EQ(g_ssdPosts[0], std::make_pair(int32_t(managed), int32_t(p1)));
}

TEST_F(CcdPortsTest, AProfileTimePassThatFailsAfterFindingItsRowsPostsNothingTwice) {
  int first = Insert("cct_users", "name, flags_profile_time", "'m', 2");
  int second = Insert("cct_users", "name, flags_profile_time", "'n', 2");
  int p1 = Insert("cct_user_profiles", "userid", S(first));
  int p2 = Insert("cct_user_profiles", "userid", S(second));
  Exec("insert into cct_user_profiles_time (id, userid, activeprofileid) values (500, " + S(first) + ", " +
       S(p1) + "), (501, " + S(second) + ", " + S(p2) + ")");
  // The pass reads each row's user: the second read fails, after the first post was collected; the
  // request runs again and this time reads both.
  Exec(
      "create sequence users_fail_seq; create function users_fail_second() returns boolean language plpgsql "
      "volatile as $$ begin if nextval('users_fail_seq') = 2 then raise exception 'second read fails'; end "
      "if; return true; end $$; alter table cct_users rename to cct_users_rows; create view cct_users as "
      "select * from cct_users_rows where users_fail_second()");
  // The first run draws 1 for the first user and fails at 2 for the second. The sequence keeps its
  // position through the rollback, so the rerun draws higher numbers and passes.
  Send(CCD_INIT_REQ, -1);
  ASSERT_TRUE(Eventually([&] {  // posts go out together at the end of a pass
    std::lock_guard<std::mutex> l(g_ssdMu);
    return g_ssdPosts.size() >= 2;
  }));
  Send(CCD_PORT_LOGOUT_REQ, 1);
  ASSERT_NE(Next(), nullptr);
  // Proves that the failing read was really reached; without it the test could pass on an
  // undisturbed run.
  EXPECT_GE(atoi(Value("select last_value from users_fail_seq").c_str()), 2);
  std::lock_guard<std::mutex> l(g_ssdMu);
  std::vector<std::pair<int32_t, int32_t>> posts = g_ssdPosts;
  // Sorted because the order of the posts is not part of what is checked.
  std::sort(posts.begin(), posts.end());
  // Had the failed run let its collected post go, the first pair would appear twice.
  EXPECT_EQ(posts, (std::vector<std::pair<int32_t, int32_t>>{{first, p1}, {second, p2}}));
}

TEST_F(CcdPortsTest, AProfileTimeRowChangeActivatesTheProfileOfTheRowsUser) {
  int managed = Insert("cct_users", "name, flags_profile_time", "'m', 2");
  int p1 = Insert("cct_user_profiles", "userid", S(managed));
  int p2 = Insert("cct_user_profiles", "userid", S(managed));
  // The active profile equals that of the time row, so the start-up pass posts nothing and any
  // post found later stems from the row change.
  Exec("update cct_users set activeprofileid=" + S(p1) + " where id=" + S(managed));
  Exec("insert into cct_user_profiles_time (id, userid, activeprofileid) values (500, " + S(managed) + ", " +
       S(p1) + ")");
  Send(CCD_INIT_REQ, -1);  // subscribes; the user already has the row's profile, so no post yet
  // The subscription is made by the unanswered start-up request: change the row until it is told.
  ASSERT_TRUE(Eventually([&] {
    Exec("update cct_user_profiles_time set activeprofileid=" + S(p2) + " where id=500");
    std::lock_guard<std::mutex> l(g_ssdMu);
    return !g_ssdPosts.empty();
  }));
  std::lock_guard<std::mutex> l(g_ssdMu);
  // Several updates may have been told, so each post is compared and their number is left open.
  for (const auto& post : g_ssdPosts) EXPECT_EQ(post, std::make_pair(int32_t(managed), int32_t(p2)));
}

TEST_F(CcdPortsTest, AQueuedCallerIsIdentifiedByItsStation) {
  int station = Insert("cct_stations", "name, contact_scheme, contact_pinfo", "'Desk', 0, '201'");
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_QUEUE_IDENTIFY_NUM_REQ, 512);
  uint32_t handle = 77;
  KerMessAddIe(&m, &handle, CP_IE_DESTINATION_HANDLE, sizeof handle);
  IE_S_DEST_INFO info{};
  // The request holds no number at all, only the station's id; name and number in the answer come
  // from its row.
  info.Station = station;
  KerMessAddIe(&m, &info, CC_IE_DEST_INFO, sizeof info);
  KerMessSendFrom(m, itfHandle_, probe_->handle);
  KerMess* a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_GET_QUEUE_IDENTIFY_NUM_CONF);
  // The destination handle must be the first field of the answer, not merely be present.
  EXPECT_EQ(KerIeHeader(KerMessFirstIe(a))->Type, CP_IE_DESTINATION_HANDLE);
  EXPECT_EQ(Int(a, CP_IE_DESTINATION_HANDLE), 77);
  EXPECT_STREQ(static_cast<char*>(KerMessFindIe(a, CP_IE_CALLING_NAME)), "Desk");
  // The field is the attribute header followed by the number's text, so the text is read at an
  // offset of the header's size.
  auto* calling = static_cast<uint8_t*>(KerMessFindIe(a, CP_IE_CALLING_ADDRESS));
  ASSERT_NE(calling, nullptr);
  CP_CALL_ADDRESS_ATTR attr;
  memcpy(&attr, calling, sizeof attr);
  EXPECT_EQ(attr.Type, CP_E_NUMBER_TYPE_INTERNAL);
  EXPECT_STREQ(reinterpret_cast<char*>(calling + sizeof attr), "201");
  // The waiting user's phone book names the caller before the station does.
  Exec("insert into cct_global (id) values (1)");
  int user = Insert("cct_users", "name", "'u'");
  // telid 10 is matched by parenttabid 10 of the entry below, which ties the entry for 201 to this
  // user.
  Exec("insert into data_user_tels (userid, telid) values (" + S(user) + ", 10)");
  Exec(
      "insert into data_telnums_gen (parenttabid, name, contact_scheme, contact_pinfo) values (10, "
      "'Reception', 0, "
      "'201')");
  m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_QUEUE_IDENTIFY_NUM_REQ, 512);
  KerMessAddIe(&m, &handle, CP_IE_DESTINATION_HANDLE, sizeof handle);
  KerMessAddIe(&m, &info, CC_IE_DEST_INFO, sizeof info);
  // The only difference from the first request: with the user given, its phone book is searched,
  // and the same station is now called Reception.
  KerMessAddIe(&m, &user, CC_IE_USER_ID, sizeof user);
  KerMessSendFrom(m, itfHandle_, probe_->handle);
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(static_cast<char*>(KerMessFindIe(a, CP_IE_CALLING_NAME)), "Reception");
}

TEST_F(CcdPortsTest, AGlobalRowChangeIsToldToTheSubscriberWhichStaysTheSame) {
  Exec("insert into cct_global (id, destmaxcount) values (1, 1)");
  // Makes the probe the subscriber before the table is watched, so the notification has somewhere
  // to go.
  Send(CCD_GLOBAL_DATA_REQ, -1);
  KerMess* a = Next();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Id, CCD_GLOBAL_DATA_IND);
  Send(CCD_INIT_REQ, -1);
  // The subscription is made by the start-up request, which is not answered: change the row until
  // its notification comes back.
  int round = 0;
  ASSERT_TRUE(Eventually([&] {
    // Updates on the first poll and on every 50th after it, which keeps the number of
    // notifications small.
    if (round++ % 50 == 0) Exec("update cct_global set destmaxcount=destmaxcount+1");
    // The first message is the answer already read, so the second is the notification.
    return probe_->Count(KER_MESS_GROUP_CCD) >= 2;
  }));
  a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_GLOBAL_DATA_IND);
  IE_S_CC_GLOBAL_DATA g{};
  memcpy(&g, KerMessFindIe(a, CC_IE_GLOBAL_DATA), sizeof g);
  // The row started at 1 and each update adds one, so a larger value can only come from after a
  // change.
  EXPECT_GT(g.DestMaxCount, 1u);
  // Presence still reaches the probe: the notification did not take the subscriber's place.
  Exec("insert into cct_users (id, name, status) values (801, 'u', 4)");
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_USER_STATUS_REQ, 64);
  int32_t user = 801;
  KerMessAddIe(&m, &user, CC_IE_USER_ID, sizeof user);
  KerMessSendFrom(m, itfHandle_, probe_->handle);
  // More than one update may have been told; these extra notifications are passed over. The loop
  // also ends on null, which the next line catches.
  for (a = Next(); a && a->Id == CCD_GLOBAL_DATA_IND;) a = Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_USER_STATUS_IND);
  // This user has no active profile, so its own status of 4 is what counts.
  EXPECT_EQ(Int(a, CC_IE_USER_STATUS), CC_E_USER_STATUS_NOT_AVAILABLE);
}

}  // namespace

TEST_F(CcdPortsTest, TheCalledSideIsShownTheIdentityNameRingPatternAndPrefixedNumber) {
  // The identity is 200 with its last two digits open to replacement and a 9 put in front.
  int tab =
      Insert("cct_identify_tabs", "name, defaultaddr_attr_scheme, defaultaddr_pinfo, replacelast, paddbegin",
             "'t', 0, '200', 2, '9'");
  int prefix = Insert("cct_prefixes", "name, prefix", "'out', '0'");
  // Port 40 has both the identity table and the prefix; port 41 has the prefix only.
  Exec("insert into cct_ports (id, pars_identifytabid, pars_outclipprefixid) values (40, " + S(tab) + ", " +
       S(prefix) + "), (41, null, " + S(prefix) + ")");
  int user = Insert("cct_users", "name, internalnumber", "'Carol', '33'");
  // Fields are left out for port -1, a null calling number and callingUser -1. The two want fields
  // have no data, so their presence is the request.
  auto ask = [&](int port, const char* calling, bool flags, int callingUser = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_IDENTIFY_NUM_REQ, 512);
    CC_S_ADR adr{11, 12};
    KerMessAddIe(&m, &adr, CC_IE_ADR, sizeof adr);
    uint32_t handle = 77;
    KerMessAddIe(&m, &handle, CP_IE_DESTINATION_HANDLE, sizeof handle);
    if (port != -1) KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, sizeof port);
    if (flags) {
      KerMessAddIe(&m, nullptr, CP_IE_WANT_IDENTIFY, 0);
      KerMessAddIe(&m, nullptr, CP_IE_WANT_RING_PATTERN, 0);
    }
    if (calling) {
      CP_S_CALL_ADDRESS a{};
      a.Attr = {CP_E_SCHEME_PHONE_NUMBER, CP_E_NUMBER_TYPE_NATIONAL, 0, 0, 0};
      strcpy(a.Info, calling);
      CcCallAddressAppend(&m, &a, CP_IE_CALLING_ADDRESS);
    }
    if (callingUser != -1) KerMessAddIe(&m, &callingUser, CC_IE_USER_ID, sizeof callingUser);
    KerMessSendFrom(m, itfHandle_, probe_->handle);
    return Next();
  };
  // Gives text and number type in one string, such as 9256/3, so that one comparison checks both.
  auto address = [](KerMess* a, int32_t id) {
    CP_S_CALL_ADDRESS out;
    return CcMessReadCallAddress(a, id, &out) ? std::string(out.Info) + "/" + std::to_string(out.Attr.Type)
                                              : std::string("(none)");
  };
  KerMess* a = ask(40, "456", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Id, CCD_GET_IDENTIFY_NUM_CONF);
  EXPECT_EQ(KerIeHeader(KerMessFirstIe(a))->Type, CC_IE_ADR);
  // Caller 456 lends its last two digits: 200 becomes 256, and the leading 9 makes it 9256.
  EXPECT_EQ(address(a, CP_IE_CONNECTED_ADDRESS), "9256/3");
  // The same number with the port's prefix 0 in front, and with a different number type.
  EXPECT_EQ(address(a, CP_IE_PS_CALLING_ADDRESS), "09256/0");
  auto* rp =
      static_cast<const IE_S_RING_PATTERN*>(CcIeFindRecord(a, CC_IE_RING_PATTERN, sizeof(IE_S_RING_PATTERN)));
  ASSERT_NE(rp, nullptr);
  // No ring pattern was set up for the port, and the answer then carries Id -1 with these delays.
  EXPECT_EQ(rp->Id, -1);
  EXPECT_EQ(rp->Delays0[0], 1000);
  EXPECT_EQ(rp->Delays0[1], 3000);
  // Without the identify flag the identity is taken as it stands.
  EXPECT_EQ(address(ask(40, "456", false), CP_IE_CONNECTED_ADDRESS), "9200/3");
  // A calling user is shown by its internal number and name; an internal number gets no prefix.
  a = ask(41, nullptr, false, user);
  // Port 41 has a prefix too, so the absent second address is due to the internal number and not
  // to a missing setting.
  EXPECT_EQ(address(a, CP_IE_CONNECTED_ADDRESS), "33/1");
  EXPECT_EQ(address(a, CP_IE_PS_CALLING_ADDRESS), "(none)");
  EXPECT_STREQ(static_cast<char*>(KerMessFindIe(a, CP_IE_CALLING_NAME)), "Carol");
  // This request did not ask for a ring pattern, so none may be sent.
  EXPECT_EQ(KerMessFindIe(a, CC_IE_RING_PATTERN), nullptr);
  // Without a port only the copied fields.
  a = ask(-1, "456", true);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(KerMessFindIe(a, CP_IE_DESTINATION_HANDLE), nullptr);
  EXPECT_EQ(KerMessFindIe(a, CP_IE_CONNECTED_ADDRESS), nullptr);
}

TEST_F(CcdPortsTest, AReservedUserIsWaitedForAtItsLastStationForTheFirstTimeoutAlongItsWalk) {
  // The timeout is set on the group's properties only; the user's own row has defaults. An answer
  // of 3 therefore means the search went on from user to group.
  int group = Insert("cct_groups", "name, propertiesid", "'g', " + S(Props("reserveusertimeout", "3")));
  int user = Insert("cct_users", "name, groupid, propertiesid", "'u', " + S(group) + ", " + S(Props()));
  Exec("insert into cct_stations (id, name, userid) values (7, 'a', " + S(user) + "), (12, 'b', " + S(user) +
       ")");
  // The probe gets back the user id and the reference it sent, for a known and an unknown user
  // alike.
  auto ask = [&](int id) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCD, CCD_GET_RESERVE_USER_PROP_REQ, 128);
    KerMessAddIe(&m, &id, CC_IE_USER_ID, sizeof id);
    uint32_t ref = 55;
    KerMessAddIe(&m, &ref, IE_REFERENCE, sizeof ref);
    KerMessSendFrom(m, itfHandle_, probe_->handle);
    KerMess* a = Next();
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a->Id, CCD_GET_RESERVE_USER_PROP_CONF);
    EXPECT_EQ(Int(a, CC_IE_USER_ID), id);
    EXPECT_EQ(Int(a, IE_REFERENCE), 55);
    auto* p = static_cast<const CC_IE_S_RESERVE_USER_PROP*>(
        CcIeFindRecord(a, CC_IE_RESERVE_USER_PROP, sizeof(CC_IE_S_RESERVE_USER_PROP)));
    // -9 differs from the -1 and 40 that are valid answers, so a missing record cannot pass for a
    // default.
    return p ? *p : CC_IE_S_RESERVE_USER_PROP{-9, -9};
  };
  CC_IE_S_RESERVE_USER_PROP p = ask(user);
  // Of the user's stations 7 and 12 the one with the higher id is given.
  EXPECT_EQ(p.Station, 12);
  EXPECT_EQ(p.Timeout, 3);
  Exec("update cct_properties set reserveusertimeout=-1");
  // With -1 in every properties row no level supplies a timeout, and 40 is the fallback.
  EXPECT_EQ(ask(user).Timeout, 40);
  // An unknown user is still answered, with no station and the same fallback.
  p = ask(user + 100);
  EXPECT_EQ(p.Station, -1);
  EXPECT_EQ(p.Timeout, 40);
}
