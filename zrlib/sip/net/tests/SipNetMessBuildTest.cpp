// The messages a dialog builds, read back as the text the link would send: header order, routes as
// recorded, the ACK and CANCEL forms, Contact, and the tag and Call-ID generators.
#include <unordered_set>

#include "zrlib/sip/net/tests/SipNetDlgTestUtil.h"

namespace {

// Here at stays on the CRLF that ends the line before a header, starting with the start line's, so
// a name runs from at + 2 to the next colon. The blank line shows as two CRLFs in a row and ends
// the walk; a text without CRLF gives an empty list. Every header line must hold a colon, or the
// search would take one from a later line.
std::vector<std::string> HeaderNames(const std::string& text) {
  std::vector<std::string> out;
  size_t at = text.find("\r\n");
  while (at != std::string::npos && text.compare(at, 4, "\r\n\r\n") != 0) {
    size_t colon = text.find(':', at + 2);
    out.push_back(text.substr(at + 2, colon - at - 2));
    at = text.find("\r\n", at + 2);
  }
  return out;
}

TEST(DlgBuild, TheFirstInviteCarriesItsHeadersInOrder) {
  DlgFixture f;
  f.Create();
  f.Attach();
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  ASSERT_EQ(1u, f.Io.Uac.size());
  std::string w = f.Wire(0);
  EXPECT_EQ(0u, w.find("INVITE sip:uas@127.0.0.1:5060;transport=UDP SIP/2.0")) << w;
  EXPECT_NE(std::string::npos, Line(w, "Via").find(";rport;branch=z9hG4bK")) << w;
  EXPECT_NE(std::string::npos, Line(w, "From").find("<sip:qov@127.0.0.1:5070>;tag=" + f.D.Id.LocalTag)) << w;
  EXPECT_EQ("To: <sip:uas@127.0.0.1:5060>", Line(w, "To"));
  EXPECT_EQ("CSeq: 1 INVITE", Line(w, "CSeq"));
  EXPECT_NE(std::string::npos, Line(w, "Contact").find("sip:qov@127.0.0.1:5070")) << w;
  EXPECT_EQ("Max-Forwards: 70", Line(w, "Max-Forwards"));
  EXPECT_EQ("Supported: replaces", Line(w, "Supported"));
  // Comparing the whole list fails on an added, missing or moved header, which the single-line
  // checks above would not notice. The outer parentheses keep the preprocessor from splitting the
  // macro argument at the commas inside the braces.
  EXPECT_EQ((std::vector<std::string>{"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Allow",
                                      "Allow-Events", "Supported", "Max-Forwards", "Content-Length"}),
            HeaderNames(w));
}

TEST(DlgBuild, RoutesKeepTheirParametersAndALooseRouteKeepsTheTargetAsRequestUri) {
  DlgFixture f;
  // The recorded r2=on;lr is expected back as lr;r2=on, so the Route below is not a plain reversal
  // of this text: lr comes first and the other parameters follow in their order.
  f.Establish(
      "Record-Route: <sip:10.9.9.9;r2=on;lr>,<sip:127.0.0.1:5080;lr;ftag=x1;did=d2.1>\r\n"
      "Contact: <sip:uas@127.0.0.1:5062;ob>\r\n");
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_BYE));
  ASSERT_EQ(2u, f.Io.Uac.size());
  std::string w = f.Wire(1);
  EXPECT_EQ(0u, w.find("BYE sip:uas@127.0.0.1:5062;ob SIP/2.0")) << w;
  // Our requests take the recorded routes in reverse order.
  EXPECT_EQ("Route: <sip:127.0.0.1:5080;lr;ftag=x1;did=d2.1>,<sip:10.9.9.9;lr;r2=on>", Line(w, "Route")) << w;
  EXPECT_EQ("CSeq: 2 BYE", Line(w, "CSeq"));
  // To keeps the address of the INVITE, port 5060, and gains only the peer's tag; the Contact's
  // 5062 changes the target alone.
  EXPECT_EQ("To: <sip:uas@127.0.0.1:5060>;tag=tt1", Line(w, "To"));
}

TEST(DlgBuild, AStrictFirstRouteBecomesTheRequestUriAndTheTargetTheLastRoute) {
  DlgFixture f;
  // Without lr this is a strict route.
  f.Establish("Record-Route: <sip:10.1.1.1;ftag=abc>\r\nContact: <sip:uas@127.0.0.1:5062>\r\n");
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_BYE));
  std::string w = f.Wire(1);
  EXPECT_EQ(0u, w.find("BYE sip:10.1.1.1;ftag=abc SIP/2.0")) << w;
  EXPECT_EQ(2, CountLines(w, "Route")) << w;
  // The CRLF in the pattern makes the target the whole value of its own Route line, not one entry
  // of a list.
  EXPECT_NE(std::string::npos, w.find("Route: <sip:uas@127.0.0.1:5062>\r\n")) << w;
}

TEST(DlgBuild, TheAckOfANon2xxAnswerTravelsInTheInvitesBranchWithItsNumber) {
  DlgFixture f;
  f.Create();
  f.Attach();
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  MessPtr busy = f.Answer(0, "486 Busy Here", "", "bt9");
  SipNetDlgUac invite = f.D.Uacs.at(0);
  MessPtr ack(SipNetDlgBuildAck(&f.D, &invite, busy.get()));
  std::string a = SipNetWriteText(ack.get());
  std::string w = f.Wire(0);
  EXPECT_EQ(0u, a.find("ACK sip:uas@127.0.0.1:5060")) << a;
  // An equal Via means an equal branch, by which the peer matches this ACK to the INVITE it
  // refused.
  EXPECT_EQ(Line(w, "Via"), Line(a, "Via"));
  EXPECT_EQ("CSeq: 1 ACK", Line(a, "CSeq"));
  // The INVITE's To had no tag, so bt9 can only come from the answer.
  EXPECT_EQ("To: <sip:uas@127.0.0.1:5060>;tag=bt9", Line(a, "To"));
  EXPECT_EQ(Line(w, "From"), Line(a, "From"));
}

TEST(DlgBuild, ACancelIsItsHeadOnlyAndStatusMessagesCarryTheirStatus) {
  DlgFixture f;
  f.Create();
  f.Attach();
  MessPtr cancel(SipNetDlgBuildCancel(&f.D));
  size_t fields = 0;
  for (void* ie = KerMessFirstIe(cancel.get()); ie; ie = KerMessNextIe(cancel.get(), ie)) ++fields;
  EXPECT_EQ(3u, fields);  // port address, trace address, head
  EXPECT_EQ(SIP_E_MSG_METHOD_CANCEL, Head(cancel.get())->Method);
  MessPtr owner(SipNetDlgBuildOwnerStatus(&f.D, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR));
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, owner->Id);
  EXPECT_EQ(SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR, StatusOf(owner.get()));
  MessPtr trans(SipNetDlgBuildTransStatus(&f.D, 12, SIP_E_MSG_STATUS_BAD_REQUEST));
  auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(trans.get(), IE_SIP_STACK_TRACE_ADDR));
  EXPECT_EQ(12u, ta->Trans);
  // The 12 was passed in above, but 31 was not: it has to come from the dialog.
  EXPECT_EQ(31u, ta->Dlg);
}

TEST(DlgBuild, AnOwnerRegisterContactWithExpiresZeroKeepsTheDialogsUri) {
  DlgFixture f;
  SessionReq r;
  r.Method = SIP_E_MSG_METHOD_REGISTER;
  f.Create(r);
  f.Attach();
  KerMess* reg = OwnerRequest(SIP_E_MSG_METHOD_REGISTER);
  void* c = KerMessAddIe(&reg, nullptr, SIP_IE_MSG_HF_CONTACT, 0);
  // The owner's Contact gets this base element but no URI, so the URI expected below has to be the
  // dialog's own.
  SIP_S_MSG_CONTACT_BASE cb{0, -1.0};
  KerMessAddChildIe(&reg, &c, &cb, SIP_IE_MSG_CONTACT_BASE, sizeof cb);
  uint32_t expires = 0;
  KerMessAddIe(&reg, &expires, SIP_IE_MSG_HF_EXPIRES, 4);
  SipNetDlgSendRequest(&f.D, reg);
  std::string w = f.Wire(0);
  EXPECT_EQ(0u, w.find("REGISTER sip:127.0.0.1:5060;transport=UDP SIP/2.0")) << w;
  EXPECT_EQ("Contact: <sip:qov@127.0.0.1:5070;transport=UDP>;expires=0", Line(w, "Contact")) << w;
  EXPECT_EQ("Expires: 0", Line(w, "Expires"));
}

TEST(DlgBuild, TagsAndCallIdsNeverRepeatAndTheirRandomDigitsAreBalanced) {
  std::unordered_set<uint64_t> tags, callIds;
  tags.reserve(1000000);
  callIds.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    std::string t = SipNetDlgTagNew(), c = SipNetDlgCallIdNew();
    // The lengths are asserted before the conversions: 16 hex digits just fill a uint64_t, while
    // all 24 of a Call-ID would make stoull throw.
    ASSERT_EQ(16u, t.size());
    ASSERT_EQ(24u, c.size());
    tags.insert(std::stoull(t, nullptr, 16));
    callIds.insert(std::stoull(c.substr(8), nullptr, 16));  // the first 8 digits are the process's own
  }
  // A set drops duplicates, so it reaches the full count only if no value came twice.
  EXPECT_EQ(1000000u, tags.size());
  EXPECT_EQ(1000000u, callIds.size());
  int ones[32] = {};
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    // Skipping 16 of the 24 digits leaves the last 8, which are 32 bits.
    uint32_t r = uint32_t(std::stoul(SipNetDlgCallIdNew().substr(16), nullptr, 16));
    for (int b = 0; b < 32; ++b) ones[b] += (r >> b) & 1;
  }
  for (int b = 0; b < 32; ++b) {
    // A fair bit is set about 50000 times in 100000 with a standard deviation near 158, so the
    // limits of 49000 and 51000 lie over six deviations away and chance practically never fails
    // this. Multiplying before dividing matters, as 49 / 100 alone is 0 in integers.
    EXPECT_GT(ones[b], n * 49 / 100) << "bit " << b;
    EXPECT_LT(ones[b], n * 51 / 100) << "bit " << b;
  }
}

}  // namespace
