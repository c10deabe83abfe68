// The routing module's dispatch and its routers on the test cluster: requests served on a worker
// with their answers collected by a probe object, and the pure parts (digit collection, rewrite,
// templates) on their own.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlib/bus/strm/tests/StrmFixture.h"
#include "zrlib/call/ccd/tests/CcdPgFixture.h"
#include "zrlib/call/ccr/Ccr.h"

// Hooks the routing module into the database interface under test, then checks the module from two
// sides. The fixture tests write rows into the test database, build a request message and pass it
// to Ask, which runs the dispatcher on a worker and turns the probe's mail into an Answer for the
// expectations. One statement cache and one read position in the probe's mailbox last for the
// whole test, so several requests can follow each other. The remaining tests call the pure
// functions directly, with tables of cases or seeded random input, and need no database.
void DbItfTestExtraRegistrations(DbItf* itf) {
  ApiDbItfModuleRegister(itf, CcrModuleDesc());
}

namespace {

// Marks the end of one request's answers. It has to differ from KER_MESS_GROUP_CCR, or Ask would
// take the marker for an answer and wait on.
constexpr uint16_t kSentinelGroup = 99;

// An answer as the test reads it.
struct Answer {
  bool Present = false;
  uint16_t Id = 0;
  CCR_S_ADR Adr{};
  std::vector<CC_S_DEST> Dests;
  // -1 stays when the answer carries no such field, so a test can check for absence as well as for
  // a value.
  int32_t Tone = -1;
  int32_t KeyId = -1;
  int NextNumbers = -1;
  // Differs from an empty string, so a missing text and an empty one can be told apart.
  std::string Rewritten = "(none)";
  std::string Text = "(none)";
  bool HasProps = false;
  CC_S_PROP_CALL Props{};
  IE_S_DEST_INFO Dest{};
  bool HasCalling = false;
  CP_S_CALL_ADDRESS Calling{};
  bool Emergency = false;
  int32_t VirtAddr = -1;
  // -9 rather than -1, because -1 turns up as a real value in other answer fields. The forward
  // test relies on it to show that no voice mail information came.
  IE_S_CAC_INFO Cac{-9, -9};
  CC_S_VOICE_MAIL_INFO VoiceMail{-9, -9};
  std::string Facility = "(none)";
};

class CcrRouterTest : public CcdPgTest {
 protected:
  strmtest::MessProbe* probe_ = nullptr;
  // Index of the next unread message in probe_->got. It is not reset between requests, so a later
  // Ask starts behind the marker of the one before.
  size_t cursor_ = 0;
  CcrStmtCache cache_;

  void SetUp() override {
    CcdPgTest::SetUp();
    if (IsSkipped()) return;
    probe_ = new strmtest::MessProbe();
    probe_->Create("CcrProbe");
    CcrModInit(nullptr, &cache_);
  }
  void TearDown() override {
    // The base goes down first, while cache_ and probe_ still exist, since the jobs run on its
    // workers use both.
    CcdPgTest::TearDown();
    CcrModExit(&cache_);
    delete probe_;
  }
  std::string S(int v) { return std::to_string(v); }

  // Builds a request whose first field is the address. 77 and 88 are arbitrary marks that the
  // answer must bring back as TID and Handle. The caller owns the message until Ask, which
  // releases it, so a request can be asked only once.
  static KerMess* Request(uint16_t id, CC_S_DEST dest) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, id, 512);
    CCR_S_ADR adr{77, 88, dest};
    KerMessAddIe(&m, &adr, CCR_IE_ADR, sizeof adr);
    return m;
  }
  // Text beyond 255 characters is cut. Any helper that adds a field takes the address of the
  // message pointer, so callers must go on with the pointer it leaves behind.
  static void AddAddress(KerMess** m, int32_t id, const char* text, int32_t scheme = CP_E_SCHEME_PHONE_NUMBER,
                         int32_t type = 0) {
    CP_S_CALL_ADDRESS a{};
    a.Attr = {scheme, type, 0, 0, 0};
    strncpy(a.Info, text, 255);
    CcrCallAddressAppend(m, &a, id);
  }

  // Serves the request on a worker and returns what it answered (nothing when Present is false).
  Answer Ask(KerMess* request) {
    Job job;
    // The lambda captures locals of this call by reference and runs on another thread, so Ask must
    // not return before the job is done.
    job.Fn = [&](DbItf* itf) {
      CcrDispatch(itf, &cache_, request);
      // Sent from the same job after the dispatcher has returned, so an answer sent during the
      // dispatch is queued ahead of it. A request that gets no answer is therefore recognised at
      // once instead of by a timeout.
      KerMess* done = KerMessNew(kSentinelGroup, 0, 8);
      KerMessSend(done, probe_->handle);
    };
    KerMess* m = KerMessNew(kTestGroup, 1, sizeof(Job*));
    Job* jp = &job;
    // Only the pointer to the job travels in the payload; the Job itself stays on this stack.
    memcpy(KerMessPayload(m), &jp, sizeof jp);
    m->Len = sizeof jp;
    KerMessSendFrom(m, itfHandle_, probe_->handle);
    // Done has to be set before the request is released below, because the dispatcher reads the
    // request until then.
    EXPECT_TRUE(Eventually([&] { return job.Done.load() != 0; }));
    KerMessRelease(request);
    Answer a;
    for (;;) {
      KerMess* got = nullptr;
      {
        // The lock covers only the wait and the fetch; the message is read after it is dropped.
        // After 30 seconds without mail got stays null and the loop ends as it does at the marker.
        std::unique_lock<std::mutex> l(probe_->mu);
        probe_->cv.wait_for(l, std::chrono::seconds(30), [&] { return cursor_ < probe_->got.size(); });
        if (cursor_ < probe_->got.size()) got = probe_->got[cursor_++];
      }
      if (!got || got->Group == kSentinelGroup) break;
      if (got->Group != KER_MESS_GROUP_CCR) continue;
      EXPECT_FALSE(a.Present) << "a second answer";
      Read(got, &a);
    }
    return a;
  }
  // Copies every field it finds into the Answer and leaves the defaults for the rest. The address
  // must be the first field of an answer. Destinations can repeat and are kept in message order,
  // which the tests depend on when they look at the first or last one.
  static void Read(KerMess* m, Answer* a) {
    a->Present = true;
    a->Id = m->Id;
    void* first = KerMessFirstIe(m);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(KerIeHeader(first)->Type, CCR_IE_ADR);
    memcpy(&a->Adr, first, sizeof a->Adr);
    for (void* d = KerMessFindIe(m, CC_IE_DESTINATION_ID); d;
         d = KerMessFindNextIe(m, d, CC_IE_DESTINATION_ID)) {
      CC_S_DEST dest;
      memcpy(&dest, d, sizeof dest);
      a->Dests.push_back(dest);
    }
    if (void* t = KerMessFindIe(m, CP_IE_PROGRESS_TYPE)) memcpy(&a->Tone, t, 4);
    if (void* k = KerMessFindIe(m, CC_IE_DB_KEY_ID)) memcpy(&a->KeyId, k, 4);
    if (auto* f = static_cast<uint8_t*>(KerMessFindIe(m, CC_IE_CALL_FLAGS))) a->NextNumbers = f[0];
    CP_S_CALL_ADDRESS r;
    if (CcrCallAddressRead(m, CP_IE_CALLED_ADDRESS, &r)) a->Rewritten = r.Info;
    if (auto* t = static_cast<char*>(KerMessFindIe(m, MS_IE_TEXT))) a->Text = t;
    if (void* p = KerMessFindIe(m, CC_IE_PROPERTIES)) {
      a->HasProps = true;
      memcpy(&a->Props, p, sizeof a->Props);
    }
    if (void* d = KerMessFindIe(m, CC_IE_DEST_INFO)) memcpy(&a->Dest, d, sizeof a->Dest);
    a->HasCalling = CcrCallAddressRead(m, CP_IE_CALLING_ADDRESS, &a->Calling);
    a->Emergency = KerMessFindIe(m, CP_IE_IS_EMERGENCY) != nullptr;
    if (void* v = KerMessFindIe(m, IE_PS_VIRT_ADDR)) memcpy(&a->VirtAddr, v, 4);
    if (void* c = KerMessFindIe(m, CP_IE_CAC_INFO)) memcpy(&a->Cac, c, sizeof a->Cac);
    if (void* v = KerMessFindIe(m, CC_IE_VOICE_MAIL_INFO)) memcpy(&a->VoiceMail, v, sizeof a->VoiceMail);
    CP_S_CALL_ADDRESS fac;
    if (CcrCallAddressRead(m, CP_IE_FACILITY_ADDRESS, &fac)) a->Facility = fac.Info;
  }
  // A null calling number or a station of -1 leaves that field out of the request altogether,
  // which is not the same as sending an empty one.
  Answer Check(int port, const char* calling = nullptr, int station = -1) {
    KerMess* m = Request(CCR_PORT_IN_CALL_CHECK_REQ, {CC_E_DEST_TYPE_PORT, port});
    if (calling) AddAddress(&m, CP_IE_CALLING_ADDRESS, calling);
    if (station != -1) KerMessAddIe(&m, &station, CC_IE_STATION_ID, sizeof station);
    return Ask(m);
  }
  // A port logged in on this node.
  void Login(int port) {
    // The node id can be asked only through a DbItf, so a small job fetches it. Without this row
    // the port check denies the port.
    int node = -1;
    EXPECT_TRUE(Run([&](DbItf* itf) { node = ApiDbItfNodeId(itf); }));
    Exec("insert into cct_port_infos (id, nodeid) values (" + S(port) + ", " + S(node) + ")");
  }

  // The default destination 999 is an id that the hand-written rows do not use, so seeing it in an
  // answer means that no row matched.
  int Router(int type, int defType = 4, int defId = 999) {
    return Insert("cct_routers", "name, routertype, defaultdest_type, defaultdest_id",
                  "'r', " + S(type) + ", " + S(defType) + ", " + S(defId));
  }
  // The prefix goes into the SQL as it is, so callers bring their own quotes, as in "'00'". Extra
  // columns and values must each start with a comma. The returned row id is what the answer
  // reports as KeyId.
  int Row(int router, const std::string& prefix, int after, int priority, int destId, int tone = -1,
          const std::string& extra = "", const std::string& extraValues = "") {
    return Insert("cct_routers_number",
                  "routerid, prefixnum, digitsafter, priority, dest_type, dest_id, tone" + extra,
                  S(router) + ", " + prefix + ", " + S(after) + ", " + S(priority) + ", 4, " + S(destId) +
                      ", " + S(tone) + extraValues);
  }
  // The empty CP_IE_SENDING_COMPLETE field says that no more digits will come. Without it the
  // number counts as still being dialled, and the router may ask for more.
  Answer Route(int router, const char* called, bool complete = true) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_ROUTER, router});
    AddAddress(&m, CP_IE_CALLED_ADDRESS, called);
    if (complete) KerMessAddIe(&m, nullptr, CP_IE_SENDING_COMPLETE, 0);
    return Ask(m);
  }
};

TEST_F(CcrRouterTest, PriorityNotPrefixLengthPicksTheNumberRow) {
  int r = Router(CC_E_RT_CALLED_NUMBER);
  Row(r, "'0'", -1, 10, 1);
  // Both prefixes match 0049123, and the smaller priority number wins: 5 comes before 10.
  int best = Row(r, "'00'", -1, 5, 2);
  Answer a = Route(r, "0049123");
  ASSERT_TRUE(a.Present);
  EXPECT_EQ(a.Id, CCR_ROUTE_CONF);
  EXPECT_EQ(a.Adr.TID, 77u);
  EXPECT_EQ(a.Adr.Handle, 88u);
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Id, 2);
  EXPECT_EQ(a.KeyId, best);
  EXPECT_EQ(a.NextNumbers, 1);
  EXPECT_EQ(a.Tone, -1);
}

TEST_F(CcrRouterTest, OverlapDiallingWaitsForDigitsUnlessTheOpenRowIsAsGood) {
  int r = Router(CC_E_RT_CALLED_NUMBER);
  Row(r, "'123'", 2, 5, 1);
  int open = Row(r, "''", -1, 10, 2);
  // After "12" the row '123' can still match and has priority 5, while the open row matches now
  // but only with 10, so the router waits. Once both have 5, the tie goes to the row that matches
  // already.
  Answer a = Route(r, "12", false);
  ASSERT_TRUE(a.Present);
  EXPECT_EQ(a.Id, CCR_ROUTE_NOT_ENOUGHT_CONF);
  EXPECT_TRUE(a.Dests.empty());
  Exec("update cct_routers_number set priority=5 where id=" + S(open));
  a = Route(r, "12", false);
  EXPECT_EQ(a.Id, CCR_ROUTE_CONF);
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Id, 2);
}

TEST_F(CcrRouterTest, AnEndingTCountsAsADigitAndTheToneComesAtTheEnd) {
  int r = Router(CC_E_RT_CALLED_NUMBER);
  // The row needs four digits, two of prefix and two after. "123T" collects three digits and the T
  // counts as the fourth, so it matches.
  Row(r, "'12'", 2, 5, 1, 33);
  Answer a = Route(r, "123T");
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Id, 1);
  EXPECT_EQ(a.Tone, 33);
  EXPECT_EQ(a.NextNumbers, 2);
  // Shorter than prefix plus digits after: that row does not match a complete number.
  a = Route(r, "123");
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Id, 999);
}

TEST_F(CcrRouterTest, RewritingKeepsTheUnfilteredTail) {
  int r = Router(CC_E_RT_CALLED_NUMBER);
  // Traced for "123T": one digit is removed from the prefix 12, leaving 2; 9 goes in front and -
  // behind, giving 92-; then the rest of the number follows as dialled, 3T.
  Row(r, "'12'", -1, 5, 1, -1, ", paddbegin, paddend, removefrombegin", ", '9', '-', 1");
  Answer a = Route(r, "123T");
  EXPECT_EQ(a.Rewritten, "92-3T");
  a = Route(r, "12 34");
  EXPECT_EQ(a.Rewritten, "92-34");  // the tail starts at the first digit behind the cut
}

TEST_F(CcrRouterTest, FortyDigitsGetTheDefaultAndAnInactiveSchedulerHidesItsRow) {
  int r = Router(CC_E_RT_CALLED_NUMBER);
  // An empty prefix with no digit count matches any number, so only the length or the scheduler
  // can send the calls below to the default.
  Row(r, "''", -1, 5, 1);
  Answer a = Route(r, std::string(40, '5').c_str());
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Id, 999);
  a = Route(r, std::string(39, '5').c_str());
  EXPECT_EQ(a.Dests[0].Id, 1);
  int sched = Insert("db_itf_schedulers", "name, started, negative", "'off', false, false");
  Exec("update cct_routers_number set timecond=" + S(sched));
  a = Route(r, "55");
  EXPECT_EQ(a.Dests[0].Id, 999);
  Exec("update db_itf_schedulers set started=true where id=" + S(sched));
  a = Route(r, "55");
  EXPECT_EQ(a.Dests[0].Id, 1);
}

TEST_F(CcrRouterTest, MissingRoutersAndUnservedRequestsAreHandledAsWritten) {
  Answer a = Route(424242, "1");
  ASSERT_TRUE(a.Present);
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_DEFAULT);
  int r = Router(CC_E_RT_CALLED_NUMBER);
  // For these four no answer at all is expected: a forward request and a disconnect aimed at a
  // router, a destination type of 60, and a message without an address field.
  EXPECT_FALSE(Ask(Request(CCR_ROUTE_FW_REQ, {CC_E_DEST_TYPE_ROUTER, r})).Present);
  EXPECT_FALSE(Ask(Request(CCR_DISCONNECT_IND, {CC_E_DEST_TYPE_ROUTER, r})).Present);
  EXPECT_FALSE(Ask(Request(CCR_ROUTE_REQ, {60, r})).Present);
  EXPECT_FALSE(Ask(KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ, 16)).Present);
  // A URL called address counts as missing: the default.
  KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_ROUTER, r});
  AddAddress(&m, CP_IE_CALLED_ADDRESS, "sip:a@b", CP_E_SCHEME_URL);
  a = Ask(m);
  EXPECT_EQ(a.Dests[0].Id, 999);
}

TEST_F(CcrRouterTest, IntegerAndTextRouters) {
  int r = Router(CC_E_RT_CALLED_NUMBER_TYPE);
  // intpar is compared with the number type of the called address, here 3, so the address text can
  // stay empty.
  int row = Insert("cct_routers_int", "routerid, intpar, dest_type, dest_id, tone", S(r) + ", 3, 4, 5, 44");
  KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_ROUTER, r});
  AddAddress(&m, CP_IE_CALLED_ADDRESS, "", CP_E_SCHEME_PHONE_NUMBER, 3);
  Answer a = Ask(m);
  EXPECT_EQ(a.Dests[0].Id, 5);
  EXPECT_EQ(a.Tone, 44);
  EXPECT_EQ(a.KeyId, row);
  int t = Router(CC_E_RT_TEXT);
  // The prefix matches without regard to case. For "HELLO world", %SM(2,3) takes three characters
  // from index 2, LLO, and %C puts in the calling number 456.
  Insert("cct_routers_string", "routerid, priority, pprefixtext, preplacewith, dest_type, dest_id",
         S(t) + ", 2, 'hello', '<%SM(2,3)|%C>', 4, 6");
  // A row without a prefix text matches every text, and its priority 1 puts it before the hello
  // row with 2. It has to be deleted before that row can answer.
  int nullRow = Insert("cct_routers_string", "routerid, priority, dest_type, dest_id", S(t) + ", 1, 4, 7");
  auto text = [&](const char* body) {
    KerMess* q = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_ROUTER, t});
    // The length includes the terminating NUL, because the text is handled as a C string.
    KerMessAddIe(&q, body, MS_IE_TEXT, uint32_t(strlen(body) + 1));
    AddAddress(&q, CP_IE_CALLING_ADDRESS, "456");
    return Ask(q);
  };
  a = text("HELLO world");
  EXPECT_EQ(a.Dests[0].Id, 7);
  Exec("delete from cct_routers_string where id=" + S(nullRow));
  a = text("HELLO world");
  EXPECT_EQ(a.Dests[0].Id, 6);
  EXPECT_EQ(a.Text, "<LLO|456>");
}

TEST_F(CcrRouterTest, PortCheckAcceptsKnownAndRunTimePortsWithDefaultsAndDeniesTheRest) {
  EXPECT_EQ(Check(40).Id, CCR_PORT_IN_CALL_DENY_CONF);  // not logged in
  Login(40);
  EXPECT_EQ(Check(40).Id, CCR_PORT_IN_CALL_DENY_CONF);  // logged in, not configured, below 100000
  Exec("insert into cct_ports (id, pars_cacextcount) values (40, 3)");
  Answer a = Check(40, "777");
  ASSERT_EQ(a.Id, CCR_PORT_IN_CALL_ACCEPT_CONF);
  ASSERT_TRUE(a.HasProps);
  EXPECT_EQ(a.Props.PortFirstDigitTout, 14000);
  EXPECT_EQ(a.Props.NoAnswerTimeout, 180000);
  EXPECT_EQ(a.Props.HoldTone, 4);
  EXPECT_STREQ(a.Props.MEFlashPat, "7*");
  EXPECT_EQ(a.Props.LanguageId, KER_LANG_ID_EN);
  EXPECT_EQ(a.Dest.Port, 40);
  EXPECT_EQ(a.Cac.ExtCount, 3);
  EXPECT_FALSE(a.HasCalling);  // an internal port keeps the delivered number
  // This port has no row in cct_ports, yet it is accepted as one created at run time. The answer
  // then names it in CreatedPort and leaves Port at -1.
  Login(100001);
  a = Check(100001);
  ASSERT_EQ(a.Id, CCR_PORT_IN_CALL_ACCEPT_CONF);
  EXPECT_EQ(a.Dest.CreatedPort, 100001);
  EXPECT_EQ(a.Dest.Port, -1);
  // Without calls from unknown callers a station is needed.
  Exec("update cct_ports set pars_flags_call_enable_no_station=1 where id=40");
  EXPECT_EQ(Check(40, "777").Id, CCR_PORT_IN_CALL_DENY_CONF);
}

TEST_F(CcrRouterTest, AClirStationIsPresentedRestrictedEvenWithoutACallingAddress) {
  Login(41);
  Exec("insert into cct_ports (id) values (41)");
  int clir = Props("flags_clir_enabled", "2");
  int station = Insert("cct_stations",
                       "name, contact_scheme, contact_pinfo, propertiesid, owner_portid, owner_terminalid",
                       "'s', 0, '201', " + S(clir) + ", 41, -1");
  // The request names no station; it is found through its owner port 41. The number 201 presented
  // below comes from that station's contact, since the request has no calling address.
  Answer a = Check(41);
  ASSERT_EQ(a.Id, CCR_PORT_IN_CALL_ACCEPT_CONF);
  EXPECT_EQ(a.Dest.Station, station);
  ASSERT_TRUE(a.HasCalling);
  EXPECT_STREQ(a.Calling.Info, "201");
  EXPECT_EQ(a.Calling.Attr.Type, CP_E_NUMBER_TYPE_INTERNAL);
  EXPECT_EQ(a.Calling.Attr.Presentation, CP_E_PRESENTATION_IND_RESTRICTED);
  EXPECT_EQ(a.Calling.Attr.Screening, 1);
  EXPECT_EQ(a.Props.Flags.CLIR_ENABLED, CC_E_FLAG_YES);
  // A station named by the request reports its owner port.
  Exec("update cct_stations set owner_portid=null");
  Exec("insert into cct_ports (id) values (42)");
  Exec("update cct_stations set owner_portid=42");
  // The call comes in on port 41, but the named station belongs to port 42, and the answer reports
  // 42.
  a = Check(41, nullptr, station);
  ASSERT_EQ(a.Id, CCR_PORT_IN_CALL_ACCEPT_CONF);
  EXPECT_EQ(a.VirtAddr, 42);
  EXPECT_EQ(a.Dest.Port, 42);
}

TEST_F(CcrRouterTest, RoutingToAPortMarksEmergencyNumbers) {
  Exec("insert into cct_global (id, pemnumbers) values (1, '112,911')");
  Login(43);
  Exec("insert into cct_ports (id) values (43)");
  auto route = [&](const char* number) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_PORT, 43});
    AddAddress(&m, CP_IE_CALLED_ADDRESS, number);
    return Ask(m);
  };
  Answer a = route("112");
  ASSERT_EQ(a.Id, CCR_ROUTE_CONF);
  EXPECT_TRUE(a.Emergency);
  ASSERT_FALSE(a.Dests.empty());
  EXPECT_EQ(a.Dests.back().Type, CC_E_DEST_TYPE_ORIGIN);
  EXPECT_FALSE(route("1123").Emergency);
  // A port that is neither configured nor created stands for itself.
  KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_PORT, 44});
  a = Ask(m);
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_PORT);
  EXPECT_EQ(a.Dests[0].Id, -1);
  // An in-router of type 2 or more answers for the port.
  int inProps = Props("indest_type, indest_id", "8, 12");
  Exec("update cct_ports set propertiesid=" + S(inProps) + " where id=43");
  a = route("112");
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_ROUTER);
  EXPECT_EQ(a.Dests[0].Id, 12);
  EXPECT_FALSE(a.Emergency);
}

TEST_F(CcrRouterTest, RandomRowsAndNumbersAgreeWithAPlainReference) {
  struct RefRow {
    int Id;
    std::string Prefix;
    int After, Priority;
  };
  // CCR_RANDOM_NUMBERS and CCR_RANDOM_ROWS make a longer run (10^5 numbers) than make test's.
  auto count = [](const char* name, int fallback) {
    const char* text = getenv(name);
    return text && atoi(text) > 0 ? atoi(text) : fallback;
  };
  const int rowCount = count("CCR_RANDOM_ROWS", 1000), numberCount = count("CCR_RANDOM_NUMBERS", 3000);
  std::mt19937 rng(11);
  int r = Router(CC_E_RT_CALLED_NUMBER);
  // The priorities are a shuffled run from 0 to rowCount - 1, so no two rows share one. That
  // leaves exactly one best row for each number and lets the priority serve as the key for reading
  // the row ids back.
  std::vector<int> priorities(size_t(rowCount), 0);
  for (size_t i = 0; i < priorities.size(); ++i) priorities[i] = int(i);
  std::shuffle(priorities.begin(), priorities.end(), rng);
  std::vector<RefRow> rows;
  std::string values;
  for (int i = 0; i < rowCount; ++i) {
    std::string prefix;
    // Up to three digits drawn from 0 to 2 keep the prefixes few and short, so that many rows
    // compete for the same number.
    for (int n = int(rng() % 4); n > 0; --n) prefix += char('0' + rng() % 3);
    int after = int(rng() % 5) - 1;
    rows.push_back({0, prefix, after, priorities[size_t(i)]});
    values += std::string(i ? "," : "") + "(" + S(r) + ",'" + prefix + "'," + S(after) + "," +
              S(priorities[size_t(i)]) + ",4," + S(i) + ")";
  }
  Exec(
      "insert into cct_routers_number (routerid, prefixnum, digitsafter, priority, dest_type, dest_id) "
      "values " +
      values);
  for (RefRow& row : rows)
    row.Id = atoi(Value("select id from cct_routers_number where priority=" + S(row.Priority)).c_str());
  auto best = [&](auto pred) {
    const RefRow* found = nullptr;
    for (const RefRow& row : rows)
      if (pred(row) && (!found || row.Priority < found->Priority)) found = &row;
    return found;
  };
  for (int i = 0; i < numberCount; ++i) {
    std::string number;
    for (int n = int(rng() % 8); n > 0; --n) number += char('0' + rng() % 3);
    bool complete = i % 2 == 0;
    size_t count = number.size();
    auto leading = [&](const RefRow& row) {
      return row.Prefix.empty() ||
             (row.Prefix.size() <= count && number.compare(0, row.Prefix.size(), row.Prefix) == 0);
    };
    const RefRow* want;
    if (complete) {
      want = best([&](const RefRow& row) {
        return leading(row) && row.Prefix.size() + size_t(row.After < 0 ? 0 : row.After) <= count;
      });
    } else {
      // While dialling goes on, a is the best row whose prefix has been dialled in full, and b the
      // best whose prefix begins with the digits so far. For "12", prefix 1 belongs to a, 120 to b
      // and 12 to both. On equal priority a wins.
      const RefRow* a = best(leading);
      const RefRow* b = best([&](const RefRow& row) { return row.Prefix.substr(0, count) == number; });
      want = a && (!b || a->Priority <= b->Priority) ? a : b;
    }
    Answer got = Route(r, number.c_str(), complete);
    ASSERT_TRUE(got.Present) << number;
    if (!want) {
      EXPECT_EQ(got.KeyId, -1) << number;
      continue;
    }
    // A negative After adds nothing. With prefix 12 and After 2 the row ends at four digits, so an
    // unfinished "120" must get the answer that asks for more.
    size_t end = want->Prefix.size() + size_t(want->After < 0 ? 0 : want->After);
    if (!complete && count < end) {
      EXPECT_EQ(got.Id, CCR_ROUTE_NOT_ENOUGHT_CONF) << number;
    } else {
      EXPECT_EQ(got.Id, CCR_ROUTE_CONF) << number;
      EXPECT_EQ(got.KeyId, want->Id) << number << (complete ? " complete" : " overlap");
    }
  }
}

TEST_F(CcrRouterTest, ForwardRequestsOfAUserAnswerTheDestinationOrTheVoiceMail) {
  Exec("insert into cct_global (id, defaultlanguageid) values (1, 1031)");
  int user = Insert("cct_users", "name", "'u'");
  auto ask = [&](int32_t type, const CC_S_PROP_FORWARD& fw, bool noVoiceMail = false) {
    KerMess* m = Request(CCR_ROUTE_FW_REQ, {CC_E_DEST_TYPE_USER, user});
    KerMessAddIe(&m, &type, CP_IE_FORWARDING_TYPE, sizeof type);
    CcrPropForwardAppend(&m, &fw);
    if (noVoiceMail) KerMessAddIe(&m, nullptr, CC_IE_NO_VOICE_MAIL, 0);
    return Ask(m);
  };
  CC_S_PROP_FORWARD fw{};
  // For forwarding type 2 the router takes VmCFNADest. Service 30 gives the default destination
  // together with the user's voice mail data, with the language 1031 taken from cct_global;
  // service 29 below is returned as it is.
  fw.VmCFNADest = {CC_E_DEST_TYPE_SERVICE, 30};
  Answer a = ask(2, fw);
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_DEFAULT);
  EXPECT_EQ(a.Dests[0].Id, 0);
  EXPECT_EQ(a.VoiceMail.UserId, user);
  EXPECT_EQ(a.VoiceMail.LanguageId, 1031);
  fw.VmCFNADest = {CC_E_DEST_TYPE_SERVICE, 29};
  a = ask(2, fw);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_SERVICE);
  EXPECT_EQ(a.Dests[0].Id, 29);
  a = ask(2, fw, true);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_DEFAULT);
  EXPECT_EQ(a.VoiceMail.UserId, -9);
  char fac[] = "300";
  fw.CFUDest = {CC_E_DEST_TYPE_STATION, 8};
  fw.FacAddress.pInfo = fac;
  a = ask(1, fw);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_STATION);
  EXPECT_EQ(a.Dests[0].Id, 8);
  EXPECT_EQ(a.Facility, "300");
  // A forward request without its fields, or for another type, answers {DEFAULT, 0}.
  a = Ask(Request(CCR_ROUTE_FW_REQ, {CC_E_DEST_TYPE_USER, user}));
  ASSERT_EQ(a.Dests.size(), 1u);
  EXPECT_EQ(a.Dests[0].Type, CC_E_DEST_TYPE_DEFAULT);
  EXPECT_EQ(ask(7, fw).Dests[0].Type, CC_E_DEST_TYPE_DEFAULT);
}

TEST_F(CcrRouterTest, TheDialToneFollowsTheMostSpecificActiveCondition) {
  Login(45);
  Exec("insert into cct_ports (id) values (45)");
  int sp = Props();
  // All three tones hang on the station's properties. Type 0 has priority 1 too, but it is used
  // only when neither of the other types is active, so it does not beat the 77 with priority 2.
  Exec("insert into cct_dial_tones (propertiesid, type, tone, priority) values (" + S(sp) + ", 0, 11, 1), (" +
       S(sp) + ", 6, 66, 1), (" + S(sp) + ", 7, 77, 2)");
  int up = Props("cfudest_type, cfudest_id", "4, 3");
  int user = Insert("cct_users", "name, propertiesid", "'u', " + S(up));
  int station = Insert("cct_stations", "name, userid, propertiesid", "'s', " + S(user) + ", " + S(sp));
  EXPECT_EQ(Check(45, nullptr, station).Props.DialTone, 77);  // CFU of the user
  // The check above ran before this table existed, so a missing sst_alarms must count as no alarm.
  Exec("create table sst_alarms (id int primary key)");
  Exec("insert into sst_alarms values (" + S(station) + ")");
  EXPECT_EQ(Check(45, nullptr, station).Props.DialTone, 66);  // same level, lower priority
  Exec("update cct_properties set cfudest_type=0 where id=" + S(up));
  Exec("delete from sst_alarms");
  EXPECT_EQ(Check(45, nullptr, station).Props.DialTone, 11);  // nothing active: the normal tone
}

// ---- without requests ----

TEST(CcrEmergency, TheFirstEntryThatDecidesGivesTheResult) {
  // Want is 2 when the number equals an entry, 1 when it is only the beginning of one, and 0
  // otherwise. The list is read from the left: in "1123,112" the number 112 begins the first
  // entry, which gives 1 before the equal second entry is reached.
  struct Case {
    const char* List;
    const char* Number;
    int Want;
  } cases[] = {{"112,911", "112", 2},  {"112,911", "11", 1}, {"112,911", "1123", 0}, {"112,911", "911", 2},
               {"1123,112", "112", 1}, {"", "112", 0},       {"112,,911", "9", 1},   {"112", "", 1}};
  for (const Case& c : cases) {
    std::string list = c.List;
    CCT_S_GLOBAL g{};
    g.pEmNumbers = list.data();
    EXPECT_EQ(CcrEmergencyMatch(&g, c.Number), c.Want) << c.List << " / " << c.Number;
  }
  EXPECT_EQ(CcrEmergencyMatch(nullptr, "112"), 0);
}

TEST(CcrDigits, CollectionSkipsPausesAndEndsAtT) {
  // Count can exceed the length of Digits by one, because an ending T is counted but not stored:
  // "123T45" gives "123" and 4. A bracket after P is skipped up to its end, and one left open
  // swallows the rest.
  struct Case {
    const char* Info;
    const char* Digits;
    uint32_t Count;
  } cases[] = {
      {"12-3", "123", 3},   {"1P(wait)2", "12", 2}, {"1p(23", "1", 1}, {"*#+ABCDE9", "*#+ABCD9", 8},
      {"123T45", "123", 4}, {"t", "", 1},           {"", "", 0},       {"1a2", "12", 2},
  };
  for (const Case& c : cases) {
    CcrDigits d;
    CcrDigitsCollect(c.Info, &d);
    EXPECT_STREQ(d.Text, c.Digits) << c.Info;
    EXPECT_EQ(d.Count, c.Count) << c.Info;
  }
  std::string longer(300, '1');
  CcrDigits d;
  CcrDigitsCollect(longer.c_str(), &d);
  EXPECT_EQ(d.Count, 255u);
}

TEST(CcrTextExpand, DirectivesAsWritten) {
  // The source text is abcdef and positions start at 0. %SM takes a length, with 0 meaning up to
  // the end; %SR(1,2) starts at 1 and drops the last two, giving bcd; %SS("b",1,2) starts one
  // behind the found b, giving cd. Huge numbers must not wrap around, and a broken directive
  // vanishes while the text behind it is kept.
  struct Case {
    const char* Template;
    const char* Want;
  } cases[] = {
      {"%SM(2,3)", "cde"},
      {"%SR(1,2)", "bcd"},
      {"%SS(\"b\",1,2)", "cd"},
      {"%SM(9,1)", ""},
      {"%SM(2,0)", "cdef"},
      {"%sm ( 1 , 1 )", "b"},
      {"100%%", "100%"},
      {"a%", "a"},
      {"a%S", "a"},
      {"%C/%L", "111/222"},
      {"%Sx!", "!"},
      {"%q", "q"},
      {"%SM(1,4294967295)", "bcdef"},
      {"%SR(1,4294967295)", ""},
      {"%SM(99999999999,1)", ""},
      {"%SS(\"B\",2,0)", ""},
      {"%SS(\"\\\"\",1,1)", ""},
      {"%SM(1x", "x"},
  };
  for (const Case& c : cases) {
    char out[1000];
    CcrTextExpand(c.Template, "abcdef", "111", "222", out);
    EXPECT_STREQ(out, c.Want) << c.Template;
  }
  std::string big(2000, 'x');
  char out[1000];
  EXPECT_EQ(CcrTextExpand(big.c_str(), "", nullptr, nullptr, out), 999u);
  const char* p = " \t99999999999";
  // Leading blanks and tabs are skipped, and a value too large for 32 bits stops at UINT32_MAX.
  EXPECT_EQ(CcrTextReadInt(&p), UINT32_MAX);
}

TEST(CcrFuzz, RandomInputNeverReadsOutOfBounds) {
  std::mt19937 rng(7);
  const char alphabet[] = "0123456789*#+ABCDTtPp()%SMRsmrCcLl\",\\ x";
  for (int i = 0; i < 100000; ++i) {
    std::string s(rng() % 300, ' ');
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    CcrDigits d;
    CcrDigitsCollect(s.c_str(), &d);
    CCT_S_ROUTER_NUMBER row{};
    std::string prefix = s.substr(0, rng() % 5);
    row.PrefixNum = prefix.data();
    row.DigitsAfter = int32_t(rng() % 8) - 1;
    // Up to five digits are removed from either end of a prefix of at most four, so cuts longer
    // than the prefix are covered too.
    row.RemoveFromBegin = int32_t(rng() % 6);
    row.RemoveFromEnd = int32_t(rng() % 6);
    char out[256];
    CcrNumberRewrite(&row, &d, s.c_str(), out);
    ASSERT_LE(strlen(out), 255u);
    char text[1000];
    ASSERT_LE(CcrTextExpand(s.c_str(), s.c_str(), s.c_str(), nullptr, text), 999u);
  }
}

}  // namespace

namespace {

TEST(CcrPropForward, TextsTravelByOffsetAndOnlyOffsetsInsideTheFieldAreRead) {
  char user[] = "200", cfna[] = "0049123", red[] = "red";
  CC_S_PROP_FORWARD f{};
  f.CFUDest = {CC_E_DEST_TYPE_USER, 5};
  f.CFUAddress.pInfo = user;  // a USER forward carries no text
  f.CFNADest = {CC_E_DEST_TYPE_ADDRESS, 0};
  f.CFNAAddress.pInfo = cfna;
  f.RedAddress.pInfo = red;
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, 0, 64);
  CcrPropForwardAppend(&m, &f);
  void* field = KerMessFindIe(m, CC_IE_PROP_FORWARD);
  ASSERT_NE(field, nullptr);
  uint32_t len = uint32_t(KerIeHeader(field)->Len);
  // 272 bytes of record, then "0049123" and "red" with their NULs, 8 and 4 bytes. The text of the
  // USER forward adds nothing.
  EXPECT_EQ(len, 272u + 8 + 4);
  CC_S_PROP_FORWARD back;
  ASSERT_TRUE(CcrPropForwardRead(field, len, &back));
  ASSERT_NE(back.CFNAAddress.pInfo, nullptr);
  EXPECT_STREQ(back.CFNAAddress.pInfo, "0049123");
  EXPECT_EQ(back.CFUAddress.pInfo, nullptr);
  ASSERT_NE(back.RedAddress.pInfo, nullptr);
  EXPECT_STREQ(back.RedAddress.pInfo, "red");
  EXPECT_EQ(back.CFNADest.Type, CC_E_DEST_TYPE_ADDRESS);
  // Offsets past the field, into the record, or without a NUL before the end give no text.
  std::vector<uint8_t> bad(static_cast<uint8_t*>(field), static_cast<uint8_t*>(field) + len);
  // Inside the field a pInfo member holds an 8-byte offset from the start of the field instead of
  // a pointer, so it can be overwritten like any number.
  auto setOffset = [&](size_t member, uint64_t off) { memcpy(bad.data() + member, &off, 8); };
  setOffset(offsetof(CC_S_PROP_FORWARD, CFNAAddress.pInfo), 100000);
  setOffset(offsetof(CC_S_PROP_FORWARD, RedAddress.pInfo), 8);
  setOffset(offsetof(CC_S_PROP_FORWARD, FacAddress.pInfo), 272);
  // 280 is where "red" starts. Its NUL is overwritten next, so the offset lies inside the field
  // but the text has no end there.
  setOffset(offsetof(CC_S_PROP_FORWARD, CFUAddress.pInfo), 272 + 8);
  bad.back() = 'x';  // the last text ("red") loses its NUL
  ASSERT_TRUE(CcrPropForwardRead(bad.data(), uint32_t(bad.size()), &back));
  EXPECT_EQ(back.CFNAAddress.pInfo, nullptr);
  EXPECT_EQ(back.RedAddress.pInfo, nullptr);
  EXPECT_EQ(back.CFUAddress.pInfo, nullptr);
  ASSERT_NE(back.FacAddress.pInfo, nullptr);  // 272 still ends in the field: the first text
  EXPECT_STREQ(back.FacAddress.pInfo, "0049123");
  // One byte less than the fixed record, so the whole read is refused and not just a text.
  EXPECT_FALSE(CcrPropForwardRead(bad.data(), 271, &back));
  KerMessRelease(m);
}

}  // namespace
