// Ring groups, ring tables, bundles and sets answered by the routing module on the test cluster,
// rows written with SQL; a bundle's data is carried from one answer into the next request as call
// control carries it.
#include <thread>

#include "zrlib/call/aoc/AocDb.h"
#include "zrlib/call/ccr/tests/CcrProbeFixture.h"

namespace {

using namespace ccrtest;

// The parts of one CC_IE_DESTINATION_ID_EX field the tests compare. Par is the id of the member or
// table row behind the offer, the same id that Cancels returns, so an offer can be matched with
// its later cancel.
struct Offer {
  CC_S_DEST Dest;
  int32_t Par, Queue, NoDestCheck;
};

// Lists the offers in message order. An absent answer gives an empty list, so a test that counts
// the offers fails there instead of reading through a null message.
std::vector<Offer> Offers(const Reply& r) {
  std::vector<Offer> out;
  for (void* d = r.Mess() ? KerMessFindIe(r.Mess(), CC_IE_DESTINATION_ID_EX) : nullptr; d;
       d = KerMessFindNextIe(r.Mess(), d, CC_IE_DESTINATION_ID_EX)) {
    IE_S_DEST_ID_EX x;
    memcpy(&x, d, sizeof x);
    out.push_back({x.Dest, x.Par, x.Queue, x.NoDestCheck});
  }
  return out;
}

// Row ids whose calls are to be stopped, in message order. A CANCEL_ALL is a field of its own and
// does not show up here.
std::vector<int32_t> Cancels(const Reply& r) {
  std::vector<int32_t> out;
  for (void* d = r.Mess() ? KerMessFindIe(r.Mess(), CC_IE_DESTINATION_ID_CANCEL) : nullptr; d;
       d = KerMessFindNextIe(r.Mess(), d, CC_IE_DESTINATION_ID_CANCEL))
    out.push_back(static_cast<IE_S_DEST_ID_CANCEL*>(d)->Par);
  return out;
}

// Reads the state a bundle answer hands on to the next request. A field that can't be read is
// reported as a failure, but the test runs on.
CcrBundleData DataOf(const Reply& r) {
  CcrBundleData d;
  EXPECT_TRUE(CcrBundleDataRead(r.Mess(), &d));
  return d;
}

// The cause set as raw bytes, as long as the field's header says. An empty result also stands for
// a missing field. Bit n of the first byte belongs to the cause kept as n in the bundle data.
std::vector<uint8_t> CauseSet(const Reply& r) {
  void* f = r.Mess() ? KerMessFindIe(r.Mess(), CC_IE_CFEC_CAUSES) : nullptr;
  if (!f) return {};
  auto* b = static_cast<uint8_t*>(f);
  return std::vector<uint8_t>(b, b + KerIeHeader(f)->Len);
}

// Writes bundles and their members and asks for them. The fixture remembers nothing of a call
// between two requests: whatever a later request knows of the earlier ones comes from the previous
// Reply given to AskBundle or from the tables.
class CcrGroupsTest : public CcrProbeTest {
 protected:
  // Members are stations 101.. (type STATION) unless a test names others.
  int Bundle(const std::string& columns = "", const std::string& values = "") {
    // Port 900 is the default destination, which tests expect once no member is left. Extra
    // columns and values are appended to the lists as they are, so both strings must begin with a
    // comma.
    return Insert("cct_bundles", "defaultdest_type, defaultdest_id" + columns, "5, 900" + values);
  }
  // Station members 101.. at priorities 10, 20, ...
  std::vector<int> Members(int bundle, int count, int firstStation = 101) {
    // The priority follows from the station number: 101 gets 10, 103 gets 30, and a station 104
    // added by a later call gets 40 and so sorts behind the first three. The ids come back in
    // priority order, ready to compare with Offer::Par.
    std::vector<int> ids;
    for (int i = 0; i < count; ++i)
      ids.push_back(
          Insert("cct_bundles_records", "bundleid, priority, dest_type, dest_id",
                 S(bundle) + ", " + S(10 * (firstStation - 100 + i)) + ", 4, " + S(firstStation + i)));
    return ids;
  }
  // A bundle request; with data, as call control sends it back after a member's end.
  Reply AskBundle(int bundle, const Reply* previous = nullptr, bool timer = false, int32_t cause = -1,
                  bool restart = false, bool message = false, uint16_t id = CCR_ROUTE_REQ) {
    KerMess* m = Request(id, {CC_E_DEST_TYPE_BUNDLE, bundle});
    // Only the bundle data is taken over from the previous answer, so one Reply can serve several
    // follow-up requests. Without a previous answer the request starts a new call.
    if (previous) KerMessAddIeCopy(&m, KerMessFindIe(previous->Mess(), CC_IE_BUNDLE_DATA));
    // This field has no content; its presence alone says that the no-answer timer ended the last
    // offer. The restart and message marks below work the same way.
    if (timer) KerMessAddIe(&m, nullptr, CC_IE_WAS_DESTINATION_TIMER, 0);
    // With -1 the cause field is left out altogether, which is a case of its own: the module then
    // books the member's end as normal clearing.
    if (cause != -1) {
      IE_S_CAUSE c{};
      c.Type = CP_E_CAUSE_TYPE_NONE;
      c.Value = cause;
      KerMessAddIe(&m, &c, CP_IE_CAUSE, sizeof c);
    }
    if (restart) KerMessAddIe(&m, nullptr, CC_IE_RESTART, 0);
    if (message) KerMessAddIe(&m, nullptr, CC_IE_IS_MSG, 0);
    return Ask(m);
  }
  // The destination id of the single offer. No offer and several offers both give -1, so a
  // comparison with a station number also proves that just one member was offered.
  static int Offered(const Reply& r) {
    auto o = Offers(r);
    return o.size() == 1 ? o[0].Dest.Id : -1;
  }
  // The charging module's tables beside the telephony tables, for credit bundles.
  void WithChargingTables() {
    // Puts the wider table list into the catalog and then runs the schema pass over it. It has to
    // be called before the first statement on an aoct_ table.
    ASSERT_TRUE(Run([](DbItf* itf) {
      // The vector is static, so the array behind all.data() stays valid after this job has ended.
      // The source lists end with a null pointer, and the joined list needs one too.
      static const std::vector<const DbTable*> all = [] {
        std::vector<const DbTable*> t;
        for (const DbTable* const* list : {CcdTables(), CcdPhoneBookStandInTables(), AocDbTables()})
          for (const DbTable* const* p = list; *p; ++p) t.push_back(*p);
        t.push_back(nullptr);
        return t;
      }();
      DbItfCatalog(itf)->Tables = DbItfTablesWith(all.data());
      ASSERT_EQ(DbSchemaPass(itf, 3, nullptr), 1);
    }));
  }
};

// Checks the filter for bundle members without a database. An id of -1 rules out a user or a set
// but not DEFAULT, DISABLED or ORIGIN, and port 0 counts as a real port.
TEST(CcrMemberAllowedTest, TypesByIdAndMessage) {
  // Call is the result expected with the first argument false, Message the one with true. Voice
  // mail, ring group and contact center differ: they may take calls but no messages.
  struct {
    int32_t Type, Id;
    bool Call, Message;
  } cases[] = {
      {CC_E_DEST_TYPE_DEFAULT, -1, true, true},    {CC_E_DEST_TYPE_DISABLED, -1, true, true},
      {CC_E_DEST_TYPE_ORIGIN, -1, true, true},     {CC_E_DEST_TYPE_USER, 3, true, true},
      {CC_E_DEST_TYPE_USER, -1, false, false},     {CC_E_DEST_TYPE_PORT, 0, true, true},
      {CC_E_DEST_TYPE_BUNDLE, 2, true, true},      {CC_E_DEST_TYPE_HTTPSMS_CALLBACK, 1, true, true},
      {CC_E_DEST_TYPE_VOICEMAIL, 4, true, false},  {CC_E_DEST_TYPE_RING_GROUP, 4, true, false},
      {CC_E_DEST_TYPE_SET, -1, false, false},      {CC_E_DEST_TYPE_CONTACT_CENTER, 9, true, false},
      {CC_E_DEST_TYPE_ROUTER, 1, false, false},    {CC_E_DEST_TYPE_ADDRESS, 1, false, false},
      {CC_E_DEST_TYPE_ACD_GROUP, 1, false, false}, {CC_E_DEST_TYPE_EVOICEMAIL, 1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CcrMemberAllowed(false, {c.Type, c.Id}), c.Call) << c.Type << "/" << c.Id;
    EXPECT_EQ(CcrMemberAllowed(true, {c.Type, c.Id}), c.Message) << c.Type << "/" << c.Id;
  }
}

TEST(CcrBundleDataTest, OnlyAWholeFieldIsRead) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ, 64);
  // Three 16-bit numbers, low byte first, then one byte per member: 6 + 3 = 9 bytes.
  uint8_t f[9] = {1, 0, 3, 0, 7, 0, 4, 0, 5};  // RepeatCount 1, DestCount 3, ActId 7: 3 causes
  KerMessAddIe(&m, f, CC_IE_BUNDLE_DATA, sizeof f);
  CcrBundleData d;
  ASSERT_TRUE(CcrBundleDataRead(m, &d));
  EXPECT_EQ(d.RepeatCount, 1);
  EXPECT_EQ(d.ActId, 7);
  EXPECT_EQ(d.Causes, (std::vector<uint8_t>{4, 0, 5}));
  KerMessRelease(m);
  // Lengths 0 and 5 end before the 6-byte head is complete. Length 8 holds the head but only two
  // of the three cause bytes it announces.
  for (uint32_t len : {0u, 5u, 8u}) {  // no head, or fewer causes than DestCount
    KerMess* s = KerMessNew(KER_MESS_GROUP_CCR, CCR_ROUTE_REQ, 64);
    KerMessAddIe(&s, f, CC_IE_BUNDLE_DATA, len);
    EXPECT_FALSE(CcrBundleDataRead(s, &d)) << len;
    KerMessRelease(s);
  }
}

TEST_F(CcrGroupsTest, RingGroupRingsEveryMemberWithItsForcedAddressesAndTones) {
  int g =
      Insert("cct_ring_groups",
             "flags_use_clip, flags_is_force_clip, flags_force_facility, flags_aoc_order_num, aocordernum, "
             "forceclip_attr_scheme, forceclip_pinfo, forcefacility_attr_scheme, forcefacility_pinfo",
             "true, false, true, true, 77, 1, '4930111', 1, '4930222'");
  // The last row belongs to the next group id; station and user rows of group g must come back
  // without it, in the order they were inserted.
  Exec("insert into cct_ring_groups_records (ringgroupid, dest_type, dest_id) values (" + S(g) +
       ", 3, 11), (" + S(g) + ", 4, 12), (" + S(g) + ", 3, 13), (" + S(g + 1) + ", 3, 99)");
  // The alert type is the index into Tones: this row of type 1 fills Tones[1], while Tones[0]
  // stays -1 because no row of type 0 exists.
  Exec("insert into cct_object_alerts (dest_type, dest_id, type, tone) values (6, " + S(g) + ", 1, 40)");
  Reply a = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_RING_GROUP, g}));
  auto d = a.Dests();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_TRUE(Same(d[0], 3, 11) && Same(d[1], 4, 12) && Same(d[2], 3, 13));
  EXPECT_TRUE(a.Has(CC_IE_NO_VOICE_MAIL));
  EXPECT_EQ(a.Address(CC_IE_DISPLAY_CLIP), "4930111");  // USE_CLIP without IS_FORCE_CLIP
  EXPECT_FALSE(a.Has(CP_IE_CALLING_ADDRESS));
  EXPECT_EQ(a.Address(CC_IE_FORCE_FACILITY), "4930222");
  EXPECT_FALSE(a.Has(CC_IE_FORCE_REDIRECTING));
  EXPECT_EQ(a.Int(AOC_IE_ORDER_NUM), 77);
  auto tones = a.Get<IE_S_CC_ALERT_TONES>(CC_IE_ALERT_TONES);
  EXPECT_EQ(tones.Tones[0], -1);
  EXPECT_EQ(tones.Tones[1], 40);
  // An unknown group is still answered, with the no-voice-mail mark but no destinations. That
  // differs from the forwarding request below, which gets no answer at all for a ring group.
  Reply missing = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_RING_GROUP, g + 50}));
  ASSERT_TRUE(missing.Present());
  EXPECT_TRUE(missing.Dests().empty());
  EXPECT_TRUE(missing.Has(CC_IE_NO_VOICE_MAIL));
  EXPECT_FALSE(Ask(Request(CCR_ROUTE_FW_REQ, {CC_E_DEST_TYPE_RING_GROUP, g})).Present());
}

// A ring table is worked off in sections. Each answer holds the rows up to the next wait and names
// that wait, and the following request passes its id back to get the rows behind it.
TEST_F(CcrGroupsTest, RingTableRunsToTheNextWaitAndGoesOnBehindIt) {
  int t = Insert("cct_ring_tabs", "name", "'t'");
  // Rows are run in the order they are inserted here, so moving one of the calls below changes the
  // sections the steps expect.
  auto row = [&](int command, int destId, int par1) {
    return Insert("cct_ring_tabs_records", "ringtabid, command, dest_type, dest_id, par1",
                  S(t) + ", " + S(command) + ", 3, " + S(destId) + ", " + S(par1));
  };
  int a1 = row(CC_E_RTC_ROUT, 21, 0);
  int w1 = row(CC_E_RTC_WAIT, 0, 5000);
  row(CC_E_RTC_ROUT_WITH_QUEUE, 22, 0);
  row(CC_E_RTC_DONT_ROUT, 21, 0);  // stops the call to 21 (its Row names the first row)
  int w2 = row(CC_E_RTC_WAIT_ALWAYS, 0, 700);
  row(CC_E_RTC_DONT_ROUT_ALL, 0, 0);
  int w3 = row(CC_E_RTC_WAIT_QUEUE, 0, 300);
  int w4 = row(CC_E_RTC_WAIT, 0, 0);
  Insert("cct_ring_tabs_records", "ringtabid, command, dest_type, dest_id", S(t + 100) + ", 1, 3, 99");
  // The value sent is the id of the wait that is over; work goes on behind that row, not at it.
  // With -1 the field is left out and the table starts at its first row.
  auto ask = [&](int after) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_RING_TAB, t});
    if (after != -1) KerMessAddIe(&m, &after, CC_IE_RINGTAB_DATA, sizeof after);
    return Ask(m);
  };
  // One section per entry. After w1, for example, the rows route to 22 with queue, stop the call
  // made by a1 and wait 700, so Routes is {22}, Cancels is {a1} and the answer names w2.
  struct Step {
    int After;
    std::vector<int32_t> Routes, Cancels;
    bool CancelAll;
    int Time, Start, Invoke, Wait;  // Wait -1: no timer
  } steps[] = {
      {-1, {21}, {}, false, 5000, 1, 0, w1},   // WAIT: ALWAYS
      {w1, {22}, {a1}, false, 700, 1, 1, w2},  // WAIT_ALWAYS: NEVER, not ALWAYS
      {w2, {}, {}, true, 300, 1, 2, w3},       // WAIT_QUEUE: NO_QUEUE
      {w3, {}, {}, false, 0, 0, 0, w4},        // Par1 0: a timer that is not started
      {w4, {}, {}, false, 0, 0, 0, -1},
  };
  for (const Step& st : steps) {
    Reply r = ask(st.After);
    ASSERT_TRUE(r.Present());
    EXPECT_TRUE(r.Has(CC_IE_NO_VOICE_MAIL));
    std::vector<int32_t> routes;
    for (const Offer& o : Offers(r)) {
      routes.push_back(o.Dest.Id);
      // Only station number 22 was entered with the queueing command; plain routes carry 0.
      EXPECT_EQ(o.Queue, o.Dest.Id == 22 ? 1 : 0);
      EXPECT_EQ(o.NoDestCheck, 0);
    }
    EXPECT_EQ(routes, st.Routes) << st.After;
    EXPECT_EQ(Cancels(r), st.Cancels) << st.After;
    EXPECT_EQ(r.Has(CC_IE_DESTINATION_CANCEL_ALL), st.CancelAll) << st.After;
    // Behind the last wait no rows are left. The answer is still present but has neither timer nor
    // table data, so there is nothing to come back with.
    if (st.Wait == -1) {
      EXPECT_FALSE(r.Has(CC_IE_DESTINATION_TIMER));
      EXPECT_FALSE(r.Has(CC_IE_RINGTAB_DATA));
      continue;
    }
    auto timer = r.Get<IE_S_DEST_TIMER>(CC_IE_DESTINATION_TIMER);
    EXPECT_EQ(timer.Time, st.Time) << st.After;
    EXPECT_EQ(timer.Start, st.Start) << st.After;
    EXPECT_EQ(timer.InvokeType, st.Invoke) << st.After;
    // The timer's Par and the table data both name the wait row, the id the next request has to
    // send.
    EXPECT_EQ(timer.Par, st.Wait);
    EXPECT_EQ(r.Int(CC_IE_RINGTAB_DATA), st.Wait);
  }
  // Asking without an id starts over at the first row, even after the table has been run to its
  // end. The offer carries the row id a1, which is what the later cancel refers to.
  Reply first = ask(-1);
  EXPECT_EQ(Offers(first).at(0).Par, a1);

  // A leading wait: its trigger leaves it without effect (Row -1), so the route comes at once.
  int t2 = Insert("cct_ring_tabs", "name", "'t2'");
  Insert("cct_ring_tabs_records", "ringtabid, command, par1", S(t2) + ", 5, 1000");
  int r2 = Insert("cct_ring_tabs_records", "ringtabid, command, dest_type, dest_id", S(t2) + ", 1, 3, 31");
  Reply lead = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_RING_TAB, t2}));
  ASSERT_EQ(Offers(lead).size(), 1u);
  EXPECT_EQ(Offers(lead)[0].Par, r2);
  EXPECT_FALSE(lead.Has(CC_IE_DESTINATION_TIMER));
  Reply none = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_RING_TAB, t2 + 50}));
  ASSERT_TRUE(none.Present());
  EXPECT_TRUE(none.Has(CC_IE_NO_VOICE_MAIL));
  EXPECT_TRUE(Offers(none).empty());
}

// Follows one call through three members by the no-answer timer, then a second call by causes. The
// state sits in the bundle data alone, so the second call starts with all members untried.
TEST_F(CcrGroupsTest, LinearBundleHuntsOnNoAnswerThenTakesItsDefault) {
  int b = Bundle(", flags_next_no_answer, noanswertimeout, causeobjectid", ", true, 4000, -2");
  auto m = Members(b, 3);
  Reply r1 = AskBundle(b);
  EXPECT_EQ(Offered(r1), 101);
  EXPECT_EQ(Offers(r1)[0].Par, m[0]);
  EXPECT_EQ(Offers(r1)[0].Queue, 0);
  auto timer = r1.Get<IE_S_DEST_TIMER>(CC_IE_DESTINATION_TIMER);
  EXPECT_EQ(timer.Time, 4000);
  EXPECT_EQ(timer.Start, 1);
  EXPECT_EQ(timer.InvokeType, 1);
  EXPECT_EQ(r1.Get<IE_S_FORWARDING_INFO>(CP_IE_FORWARDING_INFO).ActivatedTypes, 4);
  // ActId is the position of the member just offered, and Causes has one byte per member in
  // priority order, 0 meaning not tried. The next request's cause is written to the byte ActId
  // points at.
  CcrBundleData d = DataOf(r1);
  EXPECT_EQ(d.ActId, 0);
  EXPECT_EQ(d.Causes, (std::vector<uint8_t>{0, 0, 0}));
  // NEXT_TARGET_BUSY and NEXT_CALL_REJECT clear: forwarding on error for every cause but those.
  auto set = CauseSet(r1);
  // The first byte is 0xff without bits 2, 3 and 5: 255 - 4 - 8 - 32 = 0xd3. Bit 4, no answer,
  // stays set because flags_next_no_answer is on.
  ASSERT_EQ(set.size(), 6u);
  EXPECT_EQ(set[0], uint8_t(0xff & ~((1 << 2) | (1 << 3) | (1 << 5))));
  EXPECT_EQ(set[5], 0xff);
  EXPECT_FALSE(r1.Has(CC_IE_RESTART));

  // The timer mark makes the module book cause 4 for the first member without any cause field. Its
  // call may still be ringing, so the answer also has to cancel it; the cancels add up from step
  // to step.
  Reply r2 = AskBundle(b, &r1, true);
  EXPECT_EQ(Offered(r2), 102);
  EXPECT_EQ(Cancels(r2), std::vector<int32_t>{m[0]});
  EXPECT_EQ(DataOf(r2).Causes, (std::vector<uint8_t>{4, 0, 0}));
  Reply r3 = AskBundle(b, &r2, true);
  EXPECT_EQ(Offered(r3), 103);
  EXPECT_EQ(Cancels(r3), (std::vector<int32_t>{m[0], m[1]}));
  Reply r4 = AskBundle(b, &r3, true);
  EXPECT_TRUE(Offers(r4).empty());
  // The default destination comes as a plain CC_IE_DESTINATION_ID, which Dests reads and Offers
  // does not. So an empty Offers together with one entry in Dests means the bundle has given up on
  // its members.
  ASSERT_EQ(r4.Dests().size(), 1u);
  EXPECT_TRUE(Same(r4.Dests()[0], 5, 900));
  EXPECT_EQ(Cancels(r4), (std::vector<int32_t>{m[0], m[1], m[2]}));
  EXPECT_FALSE(r4.Has(CP_IE_FORWARDING_INFO));

  // A member's own end (its cause) moves on without a timer's cancels; a DEFAULT default is {PORT, -1}.
  Exec("update cct_bundles set defaultdest_type=0, flags_na_last_remain=true where id=" + S(b));
  Reply e1 = AskBundle(b);
  Reply e2 = AskBundle(b, &e1, false, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Offered(e2), 102);
  EXPECT_TRUE(Cancels(e2).empty());
  EXPECT_EQ(DataOf(e2).Causes, (std::vector<uint8_t>{3, 0, 0}));
  Reply e3 = AskBundle(b, &e2);  // no cause: NORMAL_CALL_CLEARING
  EXPECT_EQ(Offered(e3), 103);
  EXPECT_EQ(DataOf(e3).Causes, (std::vector<uint8_t>{3, 2, 0}));
  EXPECT_FALSE(e3.Has(CC_IE_DESTINATION_TIMER));  // the last untried member keeps ringing
  Reply e4 = AskBundle(b, &e3, false, CP_E_CAUSE_USER_BUSY);
  EXPECT_TRUE(Same(e4.Dests().at(0), CC_E_DEST_TYPE_PORT, -1));
}

// Both members end busy. The second end makes the causes {3, 3}, so no member is free; they are
// set back to {0, 0}, RepeatCount goes from 0 to 1 and 101 is offered again.
TEST_F(CcrGroupsTest, RepeatClearsTheCausesForASecondPassAndNoMore) {
  int b = Bundle(", flags_repeat, flags_next_target_busy, flags_next_call_reject, flags_next_no_answer",
                 ", true, true, true, true");
  Members(b, 2);
  Reply r1 = AskBundle(b);
  EXPECT_TRUE(CauseSet(r1).empty());  // every NEXT_ flag set and no cause object: no set
  Reply r2 = AskBundle(b, &r1, false, CP_E_CAUSE_USER_BUSY);
  Reply r3 = AskBundle(b, &r2, false, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Offered(r3), 101);
  EXPECT_TRUE(r3.Has(CC_IE_RESTART));
  CcrBundleData d = DataOf(r3);
  EXPECT_EQ(d.RepeatCount, 1);
  EXPECT_EQ(d.Causes, (std::vector<uint8_t>{0, 0}));
  // A member that may not be offered is never free: a pass over it alone finds nothing twice.
  int v = Bundle(", flags_repeat", ", true");
  // The only member is a voice mail, which may take calls but no messages. For a message the first
  // pass finds nothing, the repeat raises RepeatCount to 1, the second finds nothing either, and
  // the default answers within the same request.
  Insert("cct_bundles_records", "bundleid, priority, dest_type, dest_id", S(v) + ", 1, 26, 5");
  Reply msg = AskBundle(v, nullptr, false, -1, false, true);
  EXPECT_TRUE(Offers(msg).empty());
  EXPECT_TRUE(Same(msg.Dests().at(0), 5, 900));
  EXPECT_EQ(DataOf(msg).RepeatCount, 1);
  EXPECT_EQ(Offered(AskBundle(v)), 5);  // a call may reach the voice mail
}

// The first pass tries the members one by one without queueing. When all have failed, a second
// pass offers, with queueing, the members whose cause allows it.
TEST_F(CcrGroupsTest, QueueBundleOffersWithoutQueueThenReoffersToTheQueue) {
  int causes = Insert("cct_cause_objects", "name, notenumerated", "'q', false");
  // With notenumerated false the set holds just the causes listed, here 3 for busy. A member whose
  // cause is in the set is left out of the queue pass.
  Exec("insert into cct_cause_objects_records (causeobjectid, causevalue) values (" + S(causes) + ", 3)");
  int b = Bundle(", flags_queue, flags_next_no_answer, noanswertimeout, queuecauseobjectid",
                 ", true, true, 2000, " + S(causes));
  auto m = Members(b, 3);
  Reply r1 = AskBundle(b);
  EXPECT_EQ(Offers(r1).at(0).Queue, 2);  // first pass: no queueing
  // The three ends book 3 for the first member, 4 for the second and 5 for the third. The last one
  // leaves no member untried and so starts the queue pass.
  Reply r2 = AskBundle(b, &r1, false, CP_E_CAUSE_USER_BUSY);
  Reply r3 = AskBundle(b, &r2, false, CP_E_CAUSE_USER_NOT_RESPONDING);
  Reply r4 = AskBundle(b, &r3, false, CP_E_CAUSE_CALL_REJECT);
  auto o = Offers(r4);
  ASSERT_EQ(o.size(), 2u);  // every member but the busy one (cause 3 is in the queue set)
  EXPECT_EQ(o[0].Par, m[1]);
  EXPECT_EQ(o[1].Par, m[2]);
  for (const Offer& x : o) {
    EXPECT_EQ(x.Queue, 1);
    EXPECT_EQ(x.NoDestCheck, 1);
  }
  EXPECT_FALSE(r4.Has(CC_IE_DESTINATION_TIMER));  // no timer in a re-offer pass
  EXPECT_TRUE(r4.Has(CC_IE_RESTART));
  CcrBundleData d = DataOf(r4);
  // Several members are out at once, so ActId is 0xFFFF instead of a position. Unlike the pass
  // started by flags_repeat, this one keeps the causes, since they decide who is offered.
  EXPECT_EQ(d.ActId, 0xFFFF);
  EXPECT_EQ(d.RepeatCount, 1);
  EXPECT_EQ(d.Causes, (std::vector<uint8_t>{3, 4, 5}));
  // The end of the re-offer (ActId all) marks every member: nothing is left, the default answers.
  Reply r5 = AskBundle(b, &r4, false, CP_E_CAUSE_USER_BUSY);
  EXPECT_TRUE(Offers(r5).empty());
  EXPECT_TRUE(Same(r5.Dests().at(0), 5, 900));
  EXPECT_EQ(DataOf(r5).Causes, (std::vector<uint8_t>{3, 3, 3}));
  // Without a queue cause object, causes 4 and 5 keep a member out.
  Exec("update cct_bundles set queuecauseobjectid=-2 where id=" + S(b));
  // Sends the data of r3 a second time, so the same step is taken again under the changed setting.
  // The causes are {3, 4, 5} as before, and now only the busy member passes.
  Reply q4 = AskBundle(b, &r3, false, CP_E_CAUSE_CALL_REJECT);
  ASSERT_EQ(Offers(q4).size(), 1u);
  EXPECT_EQ(Offers(q4)[0].Par, m[0]);
}

// Strategy 2 offers all free members in one answer. With flags_queue on they are offered with
// Queue 1 at once, without the pass of Queue 2 that the one-by-one strategy has.
TEST_F(CcrGroupsTest, AllOffersEveryFreeMemberAndTheBundleDataFollowsTheMembers) {
  int b = Bundle(", allocstrategy, flags_queue", ", 2, true");
  auto m = Members(b, 3);
  Reply r1 = AskBundle(b);
  auto o = Offers(r1);
  ASSERT_EQ(o.size(), 3u);
  for (const Offer& x : o) EXPECT_EQ(x.Queue, 1);
  EXPECT_EQ(DataOf(r1).ActId, 0xFFFF);
  // A member added since the last answer starts untried; one removed drops its byte.
  Exec("update cct_bundles set flags_queue=false where id=" + S(b));
  Members(b, 1, 104);
  // The end of an offer to all books 3 for the three members known at that time. The new station
  // 104 has the byte 0 and is the only one still free.
  Reply r2 = AskBundle(b, &r1, false, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(DataOf(r2).Causes, (std::vector<uint8_t>{3, 3, 3, 0}));
  EXPECT_EQ(Offered(r2), 104);
  EXPECT_EQ(Offers(r2)[0].Queue, 0);
  Exec("delete from cct_bundles_records where id=" + S(m[2]));
  // The removal takes the four bytes down to three, and the end of 104 is booked as 3, which
  // leaves {3, 3, 3}. A bundle is also answered for a forwarding request, but without alert tones.
  Reply r3 = AskBundle(b, &r2, false, CP_E_CAUSE_USER_BUSY, false, false, CCR_ROUTE_FW_REQ);
  EXPECT_EQ(DataOf(r3).Causes, (std::vector<uint8_t>{3, 3, 3}));
  EXPECT_FALSE(r3.Has(CC_IE_ALERT_TONES));
  // An unknown bundle gets an answer without destinations and without bundle data; there is no row
  // to take a default from.
  Reply gone = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_BUNDLE, b + 50}));
  ASSERT_TRUE(gone.Present());
  EXPECT_TRUE(gone.Dests().empty());
  EXPECT_FALSE(gone.Has(CC_IE_BUNDLE_DATA));
}

// The turn is kept in cyclicused in the member rows, not in the bundle data, so separate calls see
// each other's choices. Causes still count only within one call.
TEST_F(CcrGroupsTest, CyclicBundleTakesTurnsAndStartsANewRound) {
  int b = Bundle(", allocstrategy", ", 1");
  Members(b, 3);
  auto used = [&] {
    // Reads the marks of all member rows in priority order. There is no filter on the bundle, so
    // it fits only while the test has a single one.
    return Value("select string_agg(cyclicused::text, ',' order by priority) from cct_bundles_records");
  };
  EXPECT_EQ(Offered(AskBundle(b)), 101);
  EXPECT_EQ(used(), "true,false,false");
  EXPECT_EQ(Offered(AskBundle(b)), 102);
  EXPECT_EQ(Offered(AskBundle(b)), 103);
  EXPECT_EQ(used(), "true,true,true");
  // All three were marked, so the marks are cleared and only the member now chosen is marked
  // again: "true,false,false".
  EXPECT_EQ(Offered(AskBundle(b)), 101);
  EXPECT_EQ(used(), "true,false,false");
  // Within one call: the next member not yet used; when the unused ones were tried, nothing.
  Reply c1 = AskBundle(b);  // 102
  // This call started at 102, so 103 comes next and completes the marks. After its end the call
  // has booked 102 and 103 as busy, while 101 is still untried.
  Reply c2 = AskBundle(b, &c1, false, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Offered(c2), 103);
  Reply c3 = AskBundle(b, &c2, false, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Offered(c3), 101);  // all used: a new round, 101 is free in this call
  EXPECT_EQ(used(), "true,false,false");
}

TEST_F(CcrGroupsTest, ConcurrentCyclicRequestsGetDifferentMembers) {
  int b = Bundle(", allocstrategy", ", 1");
  Members(b, 3);
  // Another transaction holds the member rows and marks the first member; the module's request
  // waits for the rows and reads them as that transaction leaves them.
  RawConn raw(cluster_, dbName_.c_str());
  ASSERT_TRUE(raw.Exec("begin"));
  ASSERT_TRUE(raw.Exec("select * from cct_bundles_records for update"));
  ASSERT_TRUE(raw.Exec("update cct_bundles_records set cyclicused=true where priority=10"));
  int first = -1;
  std::thread asker([&] { first = Offered(AskBundle(b)); });
  // The commit must wait until the request is really blocked on the rows. If it came earlier, the
  // request could find the rows free and 102 would prove nothing about waiting.
  EXPECT_TRUE(Eventually([&] {
    return atoi(Value("select count(*) from pg_stat_activity where wait_event_type='Lock' and datname='" +
                      dbName_ + "'")
                    .c_str()) >= 1;
  }));
  ASSERT_TRUE(raw.Exec("commit"));
  // The other thread writes first, so it may be read only after the join.
  asker.join();
  EXPECT_EQ(first, 102);
  EXPECT_EQ(Offered(AskBundle(b)), 103);
}

TEST_F(CcrGroupsTest, CreditBundleOffersTheMemberWithTheLargestCredit) {
  WithChargingTables();
  int b = Bundle(", allocstrategy", ", 3");
  // Member 31 is a user, 32 a station and 33 a port. The credit table numbers its objects
  // differently: 2 goes with the user, 1 with the station and 0 with the port.
  Exec("insert into cct_bundles_records (bundleid, priority, dest_type, dest_id) values (" + S(b) +
       ", 1, 3, 31), (" + S(b) + ", 2, 4, 32), (" + S(b) + ", 3, 5, 33)");
  // A credit object without a tariff for the number gives no credit; no object, no limit.
  Exec("insert into aoct_credit_objs (objtype, objid, tarifnameid) values (2, 31, 1), (0, 33, 1)");
  Reply r = AskBundle(b);
  EXPECT_EQ(Offered(r), 32);  // the first of two equal credits (a port only counts when it is charged)
  // Now the station has a credit object without a tariff too and drops out. The port has one as
  // well, but it is not charged yet and so counts as unlimited.
  Exec("insert into aoct_credit_objs (objtype, objid, tarifnameid) values (1, 32, 1)");
  EXPECT_EQ(Offered(AskBundle(b)), 33);
  // Once the port is charged, its credit object counts and gives nothing either. No member has
  // credit, so the default answers.
  Exec("insert into cct_ports (id, pars_flags_port_is_accounted) values (33, 2)");
  Reply none = AskBundle(b);
  EXPECT_TRUE(Offers(none).empty());
  EXPECT_TRUE(Same(none.Dests().at(0), 5, 900));
}

TEST_F(CcrGroupsTest, CreditBundleOfTwoChargedPortsOffersTheOneWithMoreSecondsLeft) {
  WithChargingTables();
  // Ports 41 and 42 charged, one plan ("*" to a tariff on credit 1): 10 s and 80 s left.
  Exec("insert into cct_ports (id, pars_flags_port_is_accounted) values (41, 2), (42, 2)");
  Exec("insert into aoct_tarif_names (id, name) values (1, 'plan')");
  Exec(
      "insert into aoct_tarif_descs (id, priority, minutepricemult, paytimeminimal, payinterval, validtime) "
      "values (5, 1, 60, 0, 10, 0)");
  Exec("insert into aoct_tarifs (id, tarifnameid, tarifdescid, creditid) values (100, 1, 5, 1)");
  Exec("insert into aoct_tarif_crosss (tarifnameid, prefixtype, prefix, tarifid) values (1, 2, '*', 100)");
  Exec("insert into aoct_credit_objs (objtype, objid, tarifnameid) values (0, 41, 1), (0, 42, 1)");
  // What is left is limitsec minus spentsec: 100 - 90 = 10 for port 41 and 100 - 20 = 80 for port
  // 42, so 42 wins although 41 has the better priority.
  Exec(
      "insert into aoct_credits (objtype, objid, creditid, limitsec, spentsec) values (0, 41, 1, 100, 90), "
      "(0, 42, 1, 100, 20)");
  int b = Bundle(", allocstrategy", ", 3");
  const int port = CC_E_DEST_TYPE_PORT;
  Exec("insert into cct_bundles_records (bundleid, priority, dest_type, dest_id) values (" + S(b) + ", 1, " +
       S(port) + ", 41), (" + S(b) + ", 2, " + S(port) + ", 42)");
  // The request carries a called number because the tariff, and with it the credit, is looked up
  // by that number.
  auto ask = [&] {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_BUNDLE, b});
    AddAddress(&m, CP_IE_CALLED_ADDRESS, "0049301234");
    return Ask(m);
  };
  Reply r = ask();
  ASSERT_EQ(1u, Offers(r).size());
  EXPECT_EQ(CC_E_DEST_TYPE_PORT, Offers(r)[0].Dest.Type);
  EXPECT_EQ(42, Offers(r)[0].Dest.Id);
  // The credits turned round, the first is offered: the choice follows what is left, not the order.
  Exec("update aoct_credits set spentsec = case objid when 41 then 20 else 90 end where objtype=0");
  EXPECT_EQ(41, Offered(ask()));
}

// A set gives one record per request together with the id of the record to try next. Records whose
// scheduler is not active are passed over.
TEST_F(CcrGroupsTest, SetTakesItsActiveRecordsOneAfterAnother) {
  int s = Insert("cct_sets", "name", "'s'");
  int sched = Insert("db_itf_schedulers", "name, started, negative", "'day', true, false");
  int r1 =
      Insert("cct_sets_records", "setid, timecond, dest_type, dest_id", S(s) + ", " + S(sched) + ", 3, 41");
  int r2 = Insert("cct_sets_records", "setid, restart, dest_type, dest_id", S(s) + ", true, 3, 42");
  int r3 = Insert("cct_sets_records", "setid, dest_type, dest_id", S(s) + ", 3, 43");
  // The id sent is the record to start with, and that record itself is included, unlike the ring
  // table, which goes on behind the id it gets.
  auto ask = [&](int from) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_SET, s});
    if (from != -1) KerMessAddIe(&m, &from, CC_IE_NEXT_DEFAULT, sizeof from);
    return Ask(m);
  };
  Reply a = ask(-1);
  EXPECT_TRUE(Same(a.Dests().at(0), 3, 41));
  EXPECT_EQ(a.Int(CC_IE_NEXT_DEFAULT), r2);
  EXPECT_FALSE(a.Has(CC_IE_RESTART_ROUTING));
  Reply b = ask(r2);
  EXPECT_TRUE(Same(b.Dests().at(0), 3, 42));
  EXPECT_EQ(b.Int(CC_IE_NEXT_DEFAULT), r3);
  EXPECT_TRUE(b.Has(CC_IE_RESTART_ROUTING));
  // The last record is answered with a next id of -1. That is not the same as a missing field,
  // which means that no record was found.
  Reply c = ask(r3);
  EXPECT_EQ(c.Int(CC_IE_NEXT_DEFAULT), -1);
  Reply past = ask(r3 + 1);
  EXPECT_TRUE(Same(past.Dests().at(0), CC_E_DEST_TYPE_DISABLED, 0));
  EXPECT_FALSE(past.Has(CC_IE_NEXT_DEFAULT));
  // The scheduler turned around: the first record is not active.
  Exec("update db_itf_schedulers set negative=true where id=" + S(sched));
  // The first record is skipped within the request, so the answer equals the one for starting at
  // r2, including the next id.
  Reply night = ask(-1);
  EXPECT_TRUE(Same(night.Dests().at(0), 3, 42));
  EXPECT_EQ(night.Int(CC_IE_NEXT_DEFAULT), r3);
  Reply missing = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_SET, s + 50}));
  EXPECT_TRUE(Same(missing.Dests().at(0), CC_E_DEST_TYPE_DISABLED, 0));
  EXPECT_FALSE(missing.Has(CC_IE_NEXT_DEFAULT));
  (void)r1;
}

}  // namespace
