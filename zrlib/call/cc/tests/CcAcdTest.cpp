// ACD groups, members and users in the real CC, fed as the CCD module feeds them (from the DB
// double): the member and priority trees, the users and their presence, and the dumps on standard
// output.
#include <gtest/gtest.h>

#include "zrlib/call/cc/CcInternal.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/call/cp/tests/CpBench.h"

namespace {

using cpbench::BenchOptions;
using cpbench::CpBench;
using cpbench::Msg;

class CcAcdTest : public ::testing::Test {
 protected:
  CcCtx* cc = nullptr;
  CcThreadInit init{1, &cc, cpbench::VirtualClock::NowMs};
  std::unique_ptr<CpBench> b;

  void SetUp() override {
    BenchOptions o;
    o.startCc = [this] { return CcThreadStart(&init); };
    b = std::make_unique<CpBench>(o);
  }
  void Records(std::vector<CC_S_IE_ACD_RECORD> records, std::vector<CC_S_IE_ACD_REMOVED> removed = {}) {
    Msg m(KER_MESS_GROUP_CCD, CCD_ACD_RECORDS_CHANGED_IND);
    for (auto& r : records) m.Rec(CC_IE_ACD_RECORD, r);
    for (auto& r : removed) m.Rec(CC_IE_ACD_REMOVED, r);
    b->db.Send(m, b->ccHandle);
    b->Settle();
  }
  void Groups(std::vector<int32_t> ids, std::vector<int32_t> removed = {}) {
    Msg m(KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND);
    for (int32_t id : ids) {
      CC_S_IE_ACD_GROUP g{};
      g.AcdId = id;
      g.AllocStrategy = CC_E_BAS_LINEAR;
      g.Flags.NEXT_CALL_REJECT = 1;
      g.TryTimeOut = 3000;
      m.Rec(CC_IE_ACD_GROUP, g);
    }
    for (int32_t id : removed) m.Rec(CC_IE_ACD_REMOVED, CC_S_IE_ACD_REMOVED{id, -1});
    b->db.Send(m, b->ccHandle);
    b->Settle();
  }
  void Status(int32_t user, int32_t status) {
    b->db.Send(Msg(KER_MESS_GROUP_CCD, CCD_USER_STATUS_IND)
                   .U32(CC_IE_USER_ID, uint32_t(user))
                   .U32(CC_IE_USER_STATUS, uint32_t(status)),
               b->ccHandle);
    b->Settle();
  }
  std::vector<uint32_t> StatusAsked() {
    std::vector<uint32_t> out;
    for (KerMess* m : b->db.Of(KER_MESS_GROUP_CCD, CCD_GET_USER_STATUS_REQ))
      out.push_back(cpbench::SwitchModel::Word(m, CC_IE_USER_ID));
    return out;
  }
  CcAcdUser* User(int32_t id) { return static_cast<CcAcdUser*>(KerAvlFind(&cc->AcdTrees[2], &id)); }
  // The group's members in priority order, by DbId.
  std::vector<int32_t> Walk(int32_t group) {
    std::vector<int32_t> out;
    for (CcAcdRec* r = CcAcdMemberFrom(cc, group, -1); r; r = CcAcdMemberNext(r)) out.push_back(r->DbId);
    return out;
  }
};

// Two members of group 7 make two users, each asked of CCD and OFFLINE until it answers; the users
// dump lists them in ascending order after each new one; a status change is kept only for members.
TEST_F(CcAcdTest, MembersMakeUsersThatWaitForTheirPresence) {
  Groups({7});
  testing::internal::CaptureStdout();
  Records({{7, 101, 12, 2}, {7, 100, 11, 1}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Acd users: 12\nAcd users: 11,12\n");
  EXPECT_EQ(StatusAsked(), (std::vector<uint32_t>{12, 11}));
  ASSERT_NE(User(11), nullptr);
  EXPECT_EQ(User(11)->State, CC_ACD_USER_IDLE);
  EXPECT_EQ(User(11)->Status, CC_E_USER_STATUS_OFFLINE);
  Status(11, CC_E_USER_STATUS_ONLINE);
  EXPECT_EQ(User(11)->Status, CC_E_USER_STATUS_ONLINE);
  Status(99, CC_E_USER_STATUS_ONLINE);
  EXPECT_EQ(User(99), nullptr) << "a user that is no member is not kept";
  EXPECT_EQ(Walk(7), (std::vector<int32_t>{100, 101}));
  // The same record again changes nothing: no dump, no question to CCD.
  testing::internal::CaptureStdout();
  Records({{7, 100, 11, 1}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(StatusAsked().size(), 2u);
  // Moving a membership to a new user releases the old one, whose last membership it was.
  testing::internal::CaptureStdout();
  Records({{7, 101, 13, 2}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Acd users: 11\nAcd users: 11,13\n");
  EXPECT_EQ(User(12), nullptr);
  EXPECT_EQ(StatusAsked().back(), 13u);
  // Removing both leaves no user.
  testing::internal::CaptureStdout();
  Records({}, {{7, 100}, {7, 101}, {7, 555}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Acd users: 13\nAcd users empty\n");
  EXPECT_EQ(cc->AcdTrees[0].count + cc->AcdTrees[1].count + cc->AcdTrees[2].count, 0u);
}

// Members of equal priority are walked in the tree's duplicate order (the first, then the newest
// to the oldest); a priority change moves a member; another group's members are not walked.
TEST_F(CcAcdTest, ThePriorityWalkKeepsTheDuplicateOrderAndStaysInItsGroup) {
  Records({{7, 1, 11, 5}, {7, 2, 12, 5}, {7, 3, 13, 5}, {8, 4, 14, 1}, {6, 5, 15, 9}});
  EXPECT_EQ(Walk(7), (std::vector<int32_t>{1, 3, 2}));
  Records({{7, 2, 12, 4}});
  EXPECT_EQ(Walk(7), (std::vector<int32_t>{2, 1, 3}));
  CcAcdRec* from = CcAcdMemberFrom(cc, 7, 5);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->DbId, 1);
  EXPECT_EQ(CcAcdMemberFrom(cc, 7, 6), nullptr);
  EXPECT_EQ(Walk(8), (std::vector<int32_t>{4}));
  EXPECT_EQ(Walk(9), (std::vector<int32_t>{}));
}

// The groups dump: one line per group with its queue, a final empty line; "Acd empty" without
// groups. Removing a group prints it; a short field is skipped.
constexpr int32_t kSeven = 7;

TEST_F(CcAcdTest, TheGroupsDumpAndGroupSettings) {
  Groups({7});
  CcAcdGroup* g = static_cast<CcAcdGroup*>(KerHashFind(&cc->AcdGroupTable, &kSeven));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->TryTimeOut, 3000);
  EXPECT_EQ(g->Flags.NEXT_CALL_REJECT, 1);
  EXPECT_EQ(g->LastOfferedDbId, -1);
  testing::internal::CaptureStdout();
  Groups({8}, {7});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Acd group 8: \n\n");
  testing::internal::CaptureStdout();
  Groups({}, {8});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Acd empty\n");
  Msg m(KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND);
  CC_S_IE_ACD_GROUP shortGroup{};
  shortGroup.AcdId = 9;
  m.Raw(CC_IE_ACD_GROUP, &shortGroup, 60);
  b->db.Send(m, b->ccHandle);
  b->Settle();
  EXPECT_EQ(cc->AcdGroupTable.Count, 0u);
}

}  // namespace
