// The dialog table: which tree answers which request, REGISTER dialogs by From user, dead handles.
#include <gtest/gtest.h>

#include "zrlib/sip/net/SipNetDlg.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

std::string Req(const std::string& method, const std::string& callId, const std::string& fromUser,
                const std::string& fromTag, const std::string& toTag) {
  std::string s = method + " sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1234\r\n";
  s += "From: <sip:" + fromUser + "@h>;tag=" + fromTag + "\r\nTo: <sip:b@h>";
  if (!toTag.empty()) s += ";tag=" + toTag;
  return s + "\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
}

uint32_t Find(SipNetDlgTable& t, const std::string& text, bool (*alive)(uint32_t) = nullptr) {
  Parsed p = ParseDatagram(text);
  return SipNetDlgFindForRequest(&t, p[0], alive);
}

TEST(DlgTable, AReInviteFindsTheFullEntryAndANewInviteThePartialOne) {
  SipNetDlgTable t;
  SipNetDlgTableAdd(&t, 10, {});
  ASSERT_EQ(1, SipNetDlgTableEnter(&t, 10, {"c1", "", "ft", ""}, SIP_NET_DLG_TREE_PARTIAL));
  EXPECT_EQ(10u, Find(t, Req("INVITE", "c1", "a", "ft", "")));
  // A request with a To tag belongs to a dialog whose tag the peer knows: never a partial one (an
  // ended dialog's BYE must not meet an INVITE that reused its Call-ID and From tag).
  EXPECT_EQ(0u, Find(t, Req("BYE", "c1", "a", "ft", "gone")));
  // The dialog learns its local tag and moves to the full tree.
  ASSERT_EQ(1, SipNetDlgTableEnter(&t, 10, {"c1", "lt", "ft", ""}, SIP_NET_DLG_TREE_FULL));
  EXPECT_EQ(10u, Find(t, Req("INVITE", "c1", "a", "ft", "lt")));
  EXPECT_EQ(0u, Find(t, Req("INVITE", "c1", "a", "ft", "")));
  EXPECT_EQ(0u, Find(t, Req("BYE", "c1", "a", "ft", "other")));
  EXPECT_EQ(0u, Find(t, Req("BYE", "C1", "a", "ft", "lt")));  // case counts
  SipNetDlgTableLeave(&t, 10);
  EXPECT_EQ(0u, Find(t, Req("INVITE", "c1", "a", "ft", "lt")));
}

TEST(DlgTable, RegisterDialogsAreFoundByCallIdAndFromUser) {
  SipNetDlgTable t;
  Parsed p = ParseDatagram(Req("REGISTER", "r1", "alice", "x", ""));
  SipNetDlgId id = SipNetDlgIdFromRequest(p[0]);
  EXPECT_EQ("alice", id.RegUser);
  SipNetDlgTableAdd(&t, 20, id);
  ASSERT_EQ(1, SipNetDlgTableEnter(&t, 20, id, SIP_NET_DLG_TREE_REGISTER));
  EXPECT_EQ(20u, Find(t, Req("REGISTER", "r1", "alice", "other-tag", "")));
  EXPECT_EQ(0u, Find(t, Req("REGISTER", "r1", "bob", "x", "")));
  // A second dialog cannot take a key another holds.
  SipNetDlgTableAdd(&t, 21, id);
  EXPECT_EQ(0, SipNetDlgTableEnter(&t, 21, id, SIP_NET_DLG_TREE_REGISTER));
}

TEST(DlgTable, AHandleWhoseObjectIsGoneIsRemoved) {
  SipNetDlgTable t;
  SipNetDlgTableAdd(&t, 30, {});
  ASSERT_EQ(1, SipNetDlgTableEnter(&t, 30, {"c3", "", "f", ""}, SIP_NET_DLG_TREE_PARTIAL));
  EXPECT_EQ(0u, Find(t, Req("INVITE", "c3", "a", "f", ""), [](uint32_t) { return false; }));
  EXPECT_EQ(0u, t.ByHandle.count(30));
  EXPECT_EQ(0u, Find(t, Req("INVITE", "c3", "a", "f", "")));
}

TEST(DlgTable, OurOwnRequestComingBackIsFoundByItsFromTag) {
  SipNetDlgTable t;
  SipNetDlgTableAdd(&t, 40, {});
  ASSERT_EQ(1, SipNetDlgTableEnter(&t, 40, {"c4", "ours", "", ""}, SIP_NET_DLG_TREE_PARTIAL));
  EXPECT_EQ(40u, SipNetDlgFindByCallIdTag(&t, "ours", "c4"));
  EXPECT_EQ(0u, SipNetDlgFindByCallIdTag(&t, "theirs", "c4"));
}

}  // namespace
