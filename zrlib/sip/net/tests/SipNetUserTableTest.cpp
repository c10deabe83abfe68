// The registered-user table: replacement by user id and by name, restores that leave a present
// user alone, the copies dialogs read, and forwarding to a user's binding.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "zrlib/sip/net/SipNetUserTable.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

struct RecIo : SipNetUserTableIo {
  std::vector<KER_T_HANDLE> Closed;
  std::vector<std::pair<KER_T_HANDLE, uint32_t>> Destroyed;  // {dialog, session id}
  std::vector<std::pair<KER_T_HANDLE, KerMess*>> Sent;
  SipNetUserTable* Table = nullptr;
  void CloseBinding(KER_T_HANDLE b) override {
    Closed.push_back(b);
    // Closing breaks the port's link to the binding, which comes back into the table at once.
    if (Table) SipNetUserTableRemoveBinding(Table, b);
  }
  void DestroySession(KER_T_HANDLE dlg, const SIP_STACK_S_SESSION_ID& s) override {
    Destroyed.push_back({dlg, s.Id});
  }
  void SendToBinding(KER_T_HANDLE b, KerMess* m) override { Sent.push_back({b, m}); }
  ~RecIo() override {
    for (auto& [b, m] : Sent) KerMessRelease(m);
  }
};

SipNetUserBinding Binding(KER_T_HANDLE h, int32_t id, const std::string& name) {
  SipNetUserBinding b;
  b.Handle = h;
  b.User = {id, SIP_STACK_E_USER_TYPE_AOR};
  b.UserName = name;
  b.SecUserId = 100 + id;
  b.KeepAlive = {2, 30};
  return b;
}

struct UserTable : ::testing::Test {
  RecIo Io;
  SipNetUserTable T;
  void SetUp() override {
    Io.Table = &T;
    SipNetUserTableInit(&T, &Io);
  }
  void TearDown() override { SipNetUserTableDestroy(&T); }
};

TEST_F(UserTable, ANewRegisterSessionReplacesTheUsersBindingAndKeepsItsContactUntilStored) {
  SIP_STACK_S_SESSION_ID s1{11}, s2{22};
  SipNetUserBinding b1 = Binding(1, 7, "alice");
  ASSERT_EQ(1, SipNetUserTableAdd(&T, b1, &s1, 501));
  Parsed contact = ParseDatagram(
      "REGISTER sip:h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1234\r\nFrom: "
      "<sip:alice@h>;tag=1\r\n"
      "To: <sip:alice@h>\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@10.0.0.1:5062>\r\n"
      "Content-Length: 0\r\n\r\n");
  void* hf = KerMessFindIe(contact[0], SIP_IE_MSG_HF_CONTACT);
  ASSERT_TRUE(hf);
  b1.Contact = KerIeFindChild(hf, SIP_IE_MSG_URI);
  ASSERT_TRUE(b1.Contact);
  b1.LinkId = 9;
  b1.Domain = "h";
  SipNetUserTableUpdate(&T, b1);

  // The same user from a new Call-ID (a new dialog): the old dialog's session ends, the old
  // binding closes, the new entry knows the contact and link before its REGISTER is stored.
  SipNetUserBinding b2 = Binding(2, 7, "alice");
  b2.SecUserId = 999;
  ASSERT_EQ(1, SipNetUserTableAdd(&T, b2, &s2, 502));
  EXPECT_EQ((std::vector<KER_T_HANDLE>{1}), Io.Closed);
  ASSERT_EQ(1u, Io.Destroyed.size());
  EXPECT_EQ(std::make_pair(KER_T_HANDLE(501), 11u), Io.Destroyed[0]);
  EXPECT_EQ(1u, SipNetUserTableSize(&T));
  SipNetIeCopy c;
  ASSERT_TRUE(SipNetUserTableContact(&T, b2.User, &c));
  uint32_t link = 0;
  ASSERT_TRUE(SipNetUserTableLink(&T, b2.User, &link));
  EXPECT_EQ(9u, link);
  EXPECT_EQ(107, SipNetUserTableSecUser(&T, b2.User));  // taken over with the contact

  // The old binding's link breaking later finds nothing of the new one.
  SipNetUserTableRemoveBinding(&T, 1);
  EXPECT_TRUE(SipNetUserTableHas(&T, b2.User));
  SipNetUserTableRemoveBinding(&T, 2);
  EXPECT_FALSE(SipNetUserTableHas(&T, b2.User));
  ASSERT_EQ(2u, Io.Destroyed.size());
  EXPECT_EQ(std::make_pair(KER_T_HANDLE(502), 22u), Io.Destroyed[1]);
}

TEST_F(UserTable, AnotherUserIdUnderTheSameNameIsReplacedAndNamesCompareByByte) {
  SIP_STACK_S_SESSION_ID s{1};
  ASSERT_EQ(1, SipNetUserTableAdd(&T, Binding(1, 7, "alice"), &s, 0));
  ASSERT_EQ(1, SipNetUserTableAdd(&T, Binding(2, 8, "Alice"), &s, 0));  // another name
  EXPECT_TRUE(Io.Closed.empty());
  ASSERT_EQ(1, SipNetUserTableAdd(&T, Binding(3, 9, "alice"), &s, 0));
  EXPECT_EQ((std::vector<KER_T_HANDLE>{1}), Io.Closed);
  EXPECT_FALSE(SipNetUserTableHas(&T, {7, SIP_STACK_E_USER_TYPE_AOR}));
  SIP_STACK_S_USER_ID u{};
  int32_t mode = -1;
  ASSERT_TRUE(SipNetUserTableByName(&T, "alice", &u, &mode));
  EXPECT_EQ(9, u.Id);
  EXPECT_FALSE(SipNetUserTableByName(&T, "ALICE", &u, &mode));
}

TEST_F(UserTable, ARestoreOfAPresentUserClosesItsOwnBindingOnly) {
  SIP_STACK_S_SESSION_ID s{1};
  ASSERT_EQ(1, SipNetUserTableAdd(&T, Binding(1, 7, "alice"), nullptr, 0));  // first probe answered
  EXPECT_EQ(0, SipNetUserTableAdd(&T, Binding(2, 7, "alice"), nullptr, 0));  // second record, same user
  EXPECT_EQ(0, SipNetUserTableAdd(&T, Binding(3, 8, "alice"), nullptr, 0));  // same name
  EXPECT_EQ((std::vector<KER_T_HANDLE>{2, 3}), Io.Closed);
  EXPECT_TRUE(Io.Destroyed.empty());
  EXPECT_EQ(1u, SipNetUserTableSize(&T));
  // A REGISTER of the user still takes the restored binding over.
  ASSERT_EQ(1, SipNetUserTableAdd(&T, Binding(4, 7, "alice"), &s, 44));
  EXPECT_EQ(1, Io.Closed.back());
}

TEST_F(UserTable, ParamsClearLinkAndRealmReadTheEntry) {
  SIP_STACK_S_SESSION_ID s{1};
  SipNetUserBinding b = Binding(1, 7, "alice");
  ASSERT_EQ(1, SipNetUserTableAdd(&T, b, &s, 0));
  SIP_STACK_S_KEEP_ALIVE ka{};
  ASSERT_TRUE(SipNetUserTableKeepAlive(&T, b.User, &ka));
  EXPECT_EQ(2, ka.Mode);
  b.KeepAlive = {1, 10};
  b.SecUserId = 55;
  SipNetUserTableSetParams(&T, b);
  ASSERT_TRUE(SipNetUserTableKeepAlive(&T, b.User, &ka));
  EXPECT_EQ(1, ka.Mode);
  EXPECT_EQ(10, ka.Tout);
  EXPECT_EQ(55, SipNetUserTableSecUser(&T, b.User));
  EXPECT_EQ(-1, SipNetUserTableSecUser(&T, {8, 0}));
  // Another binding's update does not touch the user's entry.
  SipNetUserBinding stranger = b;
  stranger.Handle = 99;
  stranger.LinkId = 5;
  SipNetUserTableUpdate(&T, stranger);
  uint32_t link = 1;
  ASSERT_TRUE(SipNetUserTableLink(&T, b.User, &link));
  EXPECT_EQ(0u, link);
  b.LinkId = 5;
  b.Domain = "Alias.Example";
  SipNetUserTableUpdate(&T, b);
  SipNetPortCaps caps;
  caps.Aliases = {{"other", 3}, {"alias.example", 4}};
  EXPECT_EQ(4, SipNetUserTableRealm(&T, "alice", &caps));
  EXPECT_EQ(-1, SipNetUserTableRealm(&T, "bob", &caps));
  SipNetUserTableClearLink(&T, b.User);
  ASSERT_TRUE(SipNetUserTableLink(&T, b.User, &link));
  EXPECT_EQ(0u, link);
}

TEST_F(UserTable, ForwardSetsTheAorTypeAndReachesOnlyARegisteredUser) {
  SIP_STACK_S_SESSION_ID s{1};
  ASSERT_EQ(1, SipNetUserTableAdd(&T, Binding(5, 7, "alice"), &s, 0));
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_USER_AOR_CHANGED, 64);
  SIP_STACK_S_USER_ID u{7, -1};
  KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
  EXPECT_EQ(1, SipNetUserTableForward(&T, m));
  ASSERT_EQ(1u, Io.Sent.size());
  EXPECT_EQ(KER_T_HANDLE(5), Io.Sent[0].first);
  auto* got = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(Io.Sent[0].second, IE_SIP_STACK_USER_ID));
  EXPECT_EQ(SIP_STACK_E_USER_TYPE_AOR, got->Type);
  u.Id = 8;
  KerMess* other = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_USER_AOR_CHANGED, 64);
  KerMessAddIe(&other, &u, IE_SIP_STACK_USER_ID, sizeof u);
  EXPECT_EQ(0, SipNetUserTableForward(&T, other));
  KerMessRelease(other);
  KerMessRelease(m);
}

}  // namespace
