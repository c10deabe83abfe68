// The session table (dialog identities with the To tag "0" wildcard) and the table of users that
// connections wait for, on plain records without a running thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "zrlib/sip/ps/SipPs.h"

namespace {

// Builds a stack, a port and connections by hand, with just the fields the two tables use, so that
// the functions can be called directly. The port holds an array of session lists and the stack one
// list of awaited users; connections hang in both through nodes embedded in them. Conn allocates a
// connection, enters it under a key if one is given and remembers it. The destructor takes each
// connection out of both tables before freeing it, since a freed node would otherwise stay linked.
// Records are zeroed by calloc, so unset strings are null and free accepts them.
struct Tables {
  SipPsStack stack{};
  SipPsPort port{};
  std::vector<SipPsConn*> conns;
  Tables() {
    stack.Ps.Self = &stack;
    KerListInit(&stack.UserItems);
    port.Ps.Self = &port;
    port.Ps.Stack = &stack.Ps;
    port.Ps.VirtAddr = 7;
    for (KerList& b : port.Sessions) KerListInit(&b);
  }
  ~Tables() {
    for (SipPsConn* c : conns) {
      SipPsUserWaitLeave(c);
      SipPsSessionLeave(c);
      free(c->CallId);
      free(c->FromTag);
      free(c->ToTag);
      free(c);
    }
  }
  SipPsConn* Conn(const char* callId = nullptr, const char* from = nullptr, const char* to = nullptr) {
    auto* c = static_cast<SipPsConn*>(calloc(1, sizeof(SipPsConn)));
    c->Ps.Self = c;
    c->Ps.Stack = &stack.Ps;
    c->Ps.Port = &port.Ps;
    KerListNodeInit(&c->SessionNode, c);
    KerListNodeInit(&c->WaitNode, c);
    if (callId) SipPsSessionSetKey(c, callId, from, to);
    conns.push_back(c);
    return c;
  }
  SipPsConn* Find(const char* callId, const char* from, const char* to) {
    return SipPsSessionFind(&port, callId, from, to);
  }
};

// The wildcard works from both sides: "0" in the question finds the stored "tt", and a stored "0"
// is found by "whatever". Two differing real tags, "tt" and "tx", do not match.
TEST(SipPsSessionTable, MatchesCallIdAndFromTagExactlyAndToTagOrTheZeroWildcard) {
  Tables t;
  SipPsConn* a = t.Conn("call-1@h", "ft", "tt");
  SipPsConn* early = t.Conn("call-2@h", "ft", "0");
  struct Row {
    const char* name;
    const char *callId, *from, *to;
    SipPsConn* want;
  } rows[] = {
      {"exact", "call-1@h", "ft", "tt", a},
      {"asked with To tag 0", "call-1@h", "ft", "0", a},
      {"stored To tag 0", "call-2@h", "ft", "whatever", early},
      {"other To tag", "call-1@h", "ft", "tx", nullptr},
      {"From tag case", "call-1@h", "FT", "tt", nullptr},
      {"Call-ID case", "CALL-1@h", "ft", "tt", nullptr},
      {"prefix of the Call-ID", "call-1", "ft", "tt", nullptr},
  };
  for (const Row& r : rows) EXPECT_EQ(t.Find(r.callId, r.from, r.to), r.want) << r.name;
}

// Setting a key on a connection already in the table replaces the old entry, so the old key must
// find nothing.
TEST(SipPsSessionTable, ANewKeyMovesTheConnectionAndLeavingTakesItOut) {
  Tables t;
  SipPsConn* c = t.Conn("call-1", "a", "0");
  SipPsSessionSetKey(c, "call-9", "a", "b");
  EXPECT_EQ(t.Find("call-1", "a", "0"), nullptr);
  EXPECT_EQ(t.Find("call-9", "a", "b"), c);
  // Many sessions in one table: each one found under its own key only.
  std::vector<SipPsConn*> many;
  // Ids such as "c1", "c10" and "c100" are prefixes of one another, and From and To tags are equal
  // throughout, so the full Call-ID has to decide even where sessions share a list.
  for (int i = 0; i < 600; ++i) {
    std::string id = "c" + std::to_string(i);
    many.push_back(t.Conn(id.c_str(), "f", "t"));
  }
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(t.Find(("c" + std::to_string(i)).c_str(), "f", "t"), many[size_t(i)]);
  SipPsSessionLeave(c);
  EXPECT_EQ(t.Find("call-9", "a", "b"), nullptr);
}

// Four waiting connections make three items, because x and z wait for the same user {5, 0}. An
// item is created by the first to join and goes with the last to leave.
TEST(SipPsUserItems, ItemsLiveWhileSomeoneWaitsAndKeepTheirOrder) {
  Tables t;
  SIP_STACK_S_USER_ID u5{5, 0}, u2{2, 1}, u2b{2, 0};
  SipPsConn* x = t.Conn();
  SipPsConn* y = t.Conn();
  SipPsConn* z = t.Conn();
  SipPsUserWaitJoin(x, &u5);
  SipPsUserWaitJoin(y, &u2);
  SipPsUserWaitJoin(z, &u5);
  SipPsUserWaitJoin(t.Conn(), &u2b);
  // Ordered by Id, then Type.
  std::vector<std::pair<int32_t, int32_t>> order;
  // Walks the list itself, as the order is part of what is tested: {2, 0} joined last and still
  // comes first.
  for (KerListNode* n = t.stack.UserItems.first; n; n = n->next) {
    auto* item = static_cast<SipPsUserItem*>(n->item);
    order.emplace_back(item->User.Id, item->User.Type);
  }
  EXPECT_EQ(order, (std::vector<std::pair<int32_t, int32_t>>{{2, 0}, {2, 1}, {5, 0}}));
  SipPsUserItem* five = SipPsUserItemFind(&t.stack, &u5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->Waiting.count, 2u);
  // The item takes its port address from the waiting connection's port, 7 in this fixture.
  EXPECT_EQ(five->VirtAddr, 7);
  SipPsUserWaitLeave(x);
  // z still waits, so the same item must remain, not a new one.
  EXPECT_EQ(SipPsUserItemFind(&t.stack, &u5), five);
  SipPsUserWaitLeave(z);
  EXPECT_EQ(SipPsUserItemFind(&t.stack, &u5), nullptr);
  // Joining another user leaves the first.
  SipPsUserWaitJoin(y, &u5);
  // y was alone in waiting for {2, 1}, so that item goes. The item {2, 0} still exists, which
  // shows that the search compares the Type as well as the Id.
  EXPECT_EQ(SipPsUserItemFind(&t.stack, &u2), nullptr);
}

}  // namespace
