// Phone-book tables of users and groups, and the entry of a number as an owner sees it.
#include <cstring>

#include "zrlib/call/ccd/tests/CcdPgFixture.h"

namespace {

// These tests check which phone-book tables an owner sees and which table's entry names a number.
// CcDbTelTabs collects the table ids from the owner outwards, first the user's own, then those of
// its group and of the groups above. CcTelnumFind follows the same order, so the position of a
// table in that list decides between entries with the same number.
class CcPhoneBookTest : public CcdPgTest {
 protected:
  std::string S(int v) { return std::to_string(v); }
};

TEST_F(CcPhoneBookTest, TheOwnersFirstTableWithTheNumberWinsOverRowOrder) {
  Exec(
      "insert into cct_global (id, internationalprefix0, internationalnumber, nationalprefix0, "
      "nationalnumber, "
      "flags_local_possible) values (1, '00', '99', '0', '2', true)");
  int parent = Insert("cct_groups", "name", "'p'");
  int group = Insert("cct_groups", "name, groupid", "'g', " + S(parent));
  int user = Insert("cct_users", "name, groupid", "'u', " + S(group));
  Exec("insert into data_user_tels (userid, telid) values (" + S(user) + ", 10)");
  // Table 10 belongs to the user and to the group but is listed once, so the user sees three
  // tables and not four.
  Exec("insert into data_user_tels (groupid, telid) values (" + S(group) + ", 20), (" + S(group) +
       ", 10), (" + S(parent) + ", 30)");
  // Rows in the order 30, 20: the user's list is 10, 20, 30, so table 20 wins.
  Exec(
      "insert into data_telnums_gen (parenttabid, name, contact_scheme, contact_pinfo) values "
      "(30, 'from parent', 0, '765432'), (20, 'from group', 0, '765432'), (99, 'elsewhere', 0, '765432')");
  ASSERT_TRUE(Run([&](DbItf* itf) {
    int32_t tabs[64];
    ASSERT_EQ(CcDbTelTabs(itf, user, 0, tabs), 3);
    EXPECT_EQ(tabs[0], 10);
    EXPECT_EQ(tabs[1], 20);
    EXPECT_EQ(tabs[2], 30);
    // The owner kind is 0 for a user and 2 for a group. The parent group sees only its own table
    // 30.
    EXPECT_EQ(CcDbTelTabs(itf, parent, 2, tabs), 1);
    CP_S_CALL_ADDRESS a{};
    a.Attr = {CP_E_SCHEME_PHONE_NUMBER, CP_E_NUMBER_TYPE_LOCAL, 0, 0, 0};
    strcpy(a.Info, "765432");
    DATA_S_TABLE_TELNUMS_GEN entry;
    const char* name = CcTelnumFind(itf, &a, user, 0, &entry);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "from group");
    EXPECT_EQ(entry.ParentTabId, 20);
    EXPECT_STREQ(CcTelnumFind(itf, &a, parent, 2, &entry), "from parent");
    strcpy(a.Info, "765433");
    EXPECT_EQ(CcTelnumFind(itf, &a, user, 0, &entry), nullptr);
    // The entry held a found row before this miss, and after it the ring pattern reads -1, meaning
    // none.
    EXPECT_EQ(entry.RingPatternId, -1);
  }));
}

TEST_F(CcPhoneBookTest, SeventyGroupTablesAreCutAtSixtyFour) {
  int group = Insert("cct_groups", "name", "'g'");
  int user = Insert("cct_users", "name, groupid", "'u', " + S(group));
  Exec("insert into data_user_tels (groupid, telid) select " + S(group) +
       ", n from generate_series(1, 70) n");
  Exec("update cct_groups set groupid=id");  // a chain that loops back
  ASSERT_TRUE(Run([&](DbItf* itf) {
    // The array has room for 64 ids, so without the cut the remaining six of the 70 would be
    // written past its end.
    int32_t tabs[64];
    EXPECT_EQ(CcDbTelTabs(itf, user, 0, tabs), 64);
  }));
}

}  // namespace
