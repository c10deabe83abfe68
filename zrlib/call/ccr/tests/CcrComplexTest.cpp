// Complex routers on the test cluster: which record is chosen, when more digits are asked for, and
// what the chosen record rewrites.
#include "zrlib/call/ccr/tests/CcrProbeFixture.h"

namespace {

using namespace ccrtest;

// Each test writes one router and its records with Router and Record, sends requests with Route
// and reads the chosen destination with DestId. All destinations share type 5, records use small
// ids and the router's default is 999, so the id alone tells which record won or that none fitted.
// Exec may change the rows between two requests, and the next Route is answered from the changed
// rows.
class CcrComplexTest : public CcrProbeTest {
 protected:
  // A router with the given compare and change flags on (column suffixes) and DefaultDest {5, 999}.
  int Router(const std::vector<std::string>& cmp, const std::vector<std::string>& change,
             const std::string& more = "", const std::string& moreValues = "") {
    // Both lists grow in step, because SQL pairs columns and values by position: cmp {"user"} with
    // no change flags gives "defaultdest_type, defaultdest_id, cmpflags_user" and "5, 999, true".
    std::string cols = "defaultdest_type, defaultdest_id", vals = "5, 999";
    for (const auto& c : cmp) cols += ", cmpflags_" + c, vals += ", true";
    for (const auto& c : change) cols += ", changeflags_" + c, vals += ", true";
    if (!more.empty()) cols += ", " + more, vals += ", " + moreValues;
    return Insert("cct_complex_routers", cols, vals);
  }
  int Record(int router, int destId, const std::string& cols = "", const std::string& vals = "") {
    // cols and vals must be both empty or both given, with equally many entries. Text values bring
    // their own SQL quotes.
    return Insert("cct_complex_routers_records",
                  "complexrouterid, dest_type, dest_id" + (cols.empty() ? "" : ", " + cols),
                  S(router) + ", 5, " + S(destId) + (vals.empty() ? "" : ", " + vals));
  }
  static void Addr(KerMess** m, int32_t id, const char* text,
                   CP_CALL_ADDRESS_ATTR attr = {CP_E_SCHEME_PHONE_NUMBER, 0, 0, 0, 0}) {
    CP_S_CALL_ADDRESS a{};
    a.Attr = attr;
    // The struct is zeroed and at most 255 characters are copied, so a longer text still ends in a
    // NUL.
    strncpy(a.Info, text, 255);
    CcrCallAddressAppend(m, &a, id);
  }
  // A null called leaves the called address out. more receives the message and must return it,
  // since the append calls take the pointer's address and may replace it.
  Reply Route(int router, const char* called, bool complete = false, KerMess* (*more)(KerMess*) = nullptr) {
    KerMess* m = Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_COMPLEX_ROUTER, router});
    if (called) Addr(&m, CP_IE_CALLED_ADDRESS, called);
    if (complete) KerMessAddIe(&m, nullptr, CP_IE_SENDING_COMPLETE, 0);
    if (more) m = more(m);
    return Ask(m);
  }
  // -99 stands for a reply without exactly one destination; no test uses it as an id.
  static int DestId(const Reply& a) { return a.Dests().size() == 1 ? a.Dests()[0].Id : -99; }
};

TEST_F(CcrComplexTest, ThePatternPicksTheRecordAndTheTemplateRewritesTheCalledNumber) {
  int r = Router({"called_prefix"}, {"called_format"});
  // [2] stands for two characters of any kind, so 56789 fits as 56, 78, 9. [P3-] takes the called
  // number from its third character to the end, 789, and the template puts 00 before it.
  Record(r, 1, "pcmpcalledprefix, pchangecalledinfo", "'56[2]9', '00[P3-]'");
  Reply a = Route(r, "56789");
  EXPECT_EQ(DestId(a), 1);
  EXPECT_EQ(a.Address(CP_IE_CALLED_ADDRESS), "00789");
  // 57 fails at its second digit, so the default answers and no record's change is applied.
  a = Route(r, "57");
  EXPECT_EQ(DestId(a), 999);
  EXPECT_FALSE(a.Has(CP_IE_CALLED_ADDRESS));
  // A malformed template with no other change leaves the number as it was: no field.
  Exec("update cct_complex_routers_records set pchangecalledinfo='[X1-2]'");
  a = Route(r, "56789");
  EXPECT_EQ(DestId(a), 1);
  EXPECT_FALSE(a.Has(CP_IE_CALLED_ADDRESS));
  // A forwarding request for a complex router gets no reply at all, while a route request for an
  // unknown id gets one without destinations.
  EXPECT_FALSE(Ask(Request(CCR_ROUTE_FW_REQ, {CC_E_DEST_TYPE_COMPLEX_ROUTER, r})).Present());
  Reply missing = Ask(Request(CCR_ROUTE_REQ, {CC_E_DEST_TYPE_COMPLEX_ROUTER, r + 100}));
  ASSERT_TRUE(missing.Present());
  EXPECT_TRUE(missing.Dests().empty());
}

TEST_F(CcrComplexTest, TheSmallerIdWinsAndALeadingPartWaitsUnlessSendingIsComplete) {
  int r = Router({"called_prefix"}, {});
  Record(r, 1, "pcmpcalledprefix", "'567'");
  Record(r, 2, "pcmpcalledprefix", "'5'");
  Record(r, 3, "pcmpcalledprefix", "'5'");
  // 56 already fits records 2 and 3, but it is also the start of 567 in record 1, whose id is
  // smaller, so the answer must wait for the next digit.
  Reply a = Route(r, "56");
  EXPECT_EQ(a.Mess()->Id, CCR_ROUTE_NOT_ENOUGHT_CONF);
  EXPECT_TRUE(a.Dests().empty());
  // With sending complete no digit can follow: record 1 drops out, and of the two equal patterns
  // the smaller id wins.
  a = Route(r, "56", true);
  EXPECT_EQ(a.Mess()->Id, CCR_ROUTE_CONF);
  EXPECT_EQ(DestId(a), 2);
  EXPECT_EQ(DestId(Route(r, "5678")), 1);
  // A pattern that cannot be read passes.
  Exec("update cct_complex_routers_records set pcmpcalledprefix='5[' where dest_id=1");
  EXPECT_EQ(DestId(Route(r, "56")), 1);
}

TEST_F(CcrComplexTest, CallerComparesNeedTheOpDestinationInfo) {
  int r = Router({"user", "group", "calling_scheme", "calling_prefix"}, {});
  // The caller below is in groups 10 and 30, so this record fits only if each of the caller's
  // groups is looked at, not just the first.
  Record(r, 1, "cmpuser, cmpgroup", "7, 30");
  // No subtype flag is given to Router, yet the subtype counts here: withOtherType differs from
  // withCalling only in type 2 instead of 3 and falls through to record 3.
  Record(r, 2, "cmpcallingscheme, cmpcallingsubtype, pcmpcallingprefix", "0, 3, '20[1]'");
  // A record that sets no compare value fits any caller. It has to come last, or its smaller id
  // would hide the others.
  Record(r, 3, "", "");
  auto withCaller = [](KerMess* m) {
    IE_S_DEST_INFO d{};
    d.User = 7;
    d.Station = d.Port = d.CreatedPort = d.PortType = d.StationType = d.MyRingGroup = -1;
    d.Groups.Count = 2;
    d.Groups.GroupIds[0] = 10;
    d.Groups.GroupIds[1] = 30;
    KerMessAddIe(&m, &d, CC_IE_OP_DEST_INFO, sizeof d);
    return m;
  };
  auto withCalling = [](KerMess* m) {
    Addr(&m, CP_IE_CALLING_ADDRESS, "201", {CP_E_SCHEME_PHONE_NUMBER, 3, 0, 0, 0});
    return m;
  };
  auto withOtherType = [](KerMess* m) {
    Addr(&m, CP_IE_CALLING_ADDRESS, "201", {CP_E_SCHEME_PHONE_NUMBER, 2, 0, 0, 0});
    return m;
  };
  EXPECT_EQ(DestId(Route(r, "1", false, withCaller)), 1);
  EXPECT_EQ(DestId(Route(r, "1", false, withCalling)), 2);
  EXPECT_EQ(DestId(Route(r, "1", false, withOtherType)), 3);
  EXPECT_EQ(DestId(Route(r, "1")), 3);
}

TEST_F(CcrComplexTest, ASchemeChangeZeroesTheAttributesAndFlagsAndNamesAreWritten) {
  Exec("insert into cct_stations (id, name) values (12, 'Desk')");
  int r = Router({"called_prefix"},
                 {"calling_scheme", "calling_format", "next_numbers", "called_tone", "call_type"},
                 "flags_insert_station_name", "true");
  Record(r, 1,
         "pcmpcalledprefix, changecallingscheme, pchangecallinginfo, flags_next_numbers, changecalledtone, "
         "changecalltype",
         "'56', 1, 'sip:[C]@host', 2, 14, 3");
  auto more = [](KerMess* m) {
    // Plan, Presentation and Screening start as 1, so the zero sum checked below can only come
    // from the scheme change. Type starts as 3 and must survive it.
    Addr(&m, CP_IE_CALLING_ADDRESS, "201", {CP_E_SCHEME_PHONE_NUMBER, 3, 1, 1, 1});
    IE_S_DEST_INFO d{};
    d.User = d.Port = d.CreatedPort = d.PortType = d.StationType = d.MyRingGroup = -1;
    d.Station = 12;
    KerMessAddIe(&m, &d, CC_IE_OP_DEST_INFO, sizeof d);
    return m;
  };
  Reply a = Route(r, "56", false, more);
  EXPECT_EQ(DestId(a), 1);
  CP_S_CALL_ADDRESS calling;
  ASSERT_TRUE(CcrCallAddressRead(a.Mess(), CP_IE_CALLING_ADDRESS, &calling));
  EXPECT_STREQ(calling.Info, "sip:201@host");
  EXPECT_EQ(calling.Attr.Scheme, 1);
  EXPECT_EQ(calling.Attr.Type, 3);  // the type stays
  EXPECT_EQ(calling.Attr.Plan + calling.Attr.Presentation + calling.Attr.Screening, 0);
  EXPECT_EQ(a.Get<IE_S_CALL_FLAGS>(CC_IE_CALL_FLAGS).NextNumbers, 2);
  EXPECT_EQ(a.Int(CP_IE_PROGRESS_TYPE), 14);  // the called number equals the prefix as text
  EXPECT_EQ(a.Int(CP_IE_CALL_TYPE), 3);
  EXPECT_EQ(a.Text(CP_IE_CALLING_NAME), "Desk");
  // 567 still begins with 56, but the tone is written only when the whole number equals the
  // prefix.
  a = Route(r, "567", false, more);
  EXPECT_FALSE(a.Has(CP_IE_PROGRESS_TYPE));
  // The name change of a record comes before the station's name.
  Exec("update cct_complex_routers set changeflags_name=true");
  Exec("update cct_complex_routers_records set pchangename='Sales [C]'");
  EXPECT_EQ(Route(r, "56", false, more).Text(CP_IE_CALLING_NAME), "Sales 201");
}

TEST_F(CcrComplexTest, TextIsComparedAndRewrittenForMessagesOnly) {
  int r = Router({"text"}, {"text"});
  // [?] takes any text before "urgent". The end of a range is not included: [T1-4] on "very
  // urgent" gives characters 1 to 3, "ver", and the template adds "!".
  Record(r, 1, "pcmptext, pchangetext", "'[?]urgent', '[T1-4]!'");
  Record(r, 2, "", "");
  auto message = [](KerMess* m) {
    // The field is empty; its presence alone marks the request as a message.
    KerMessAddIe(&m, nullptr, CC_IE_IS_MSG, 0);
    KerMessAddStr(&m, MS_IE_TEXT, "very urgent");
    return m;
  };
  auto call = [](KerMess* m) {
    KerMessAddStr(&m, MS_IE_TEXT, "nothing");
    return m;
  };
  Reply a = Route(r, "1", false, message);
  EXPECT_EQ(DestId(a), 1);
  EXPECT_EQ(a.Text(MS_IE_TEXT), "ver!");
  a = Route(r, "1", false, call);  // a call: the text compare is off, the first record fits
  EXPECT_EQ(DestId(a), 1);
  EXPECT_FALSE(a.Has(MS_IE_TEXT));
}

}  // namespace
