// Cause maps on the fixture stack's thread: shared loading through the DB double, the choice of
// item per CP cause, and both mapping directions.
#include <vector>

#include "zrlib/sip/portstack/tests/PsFixture.h"

using namespace pstest;

namespace {

PS_S_COMMON_CAUSE_TABLE_ITEM Item(int32_t priority, int32_t cpCause) {
  PS_S_COMMON_CAUSE_TABLE_ITEM i{};
  i.Priority = priority;
  i.CpCause = cpCause;
  return i;
}

IE_S_CAUSE C(int32_t type, int32_t value, int32_t spec0, int32_t spec1) {
  IE_S_CAUSE c{};
  c.Type = type;
  c.Value = value;
  PsCauseSetSpec(&c, 0, spec0);
  PsCauseSetSpec(&c, 1, spec1);
  return c;
}

class PsCauseMapTest : public PsKernelTest {
 protected:
  PsCauseMapTable* Table(int32_t id) {
    return static_cast<PsCauseMapTable*>(KerHashFind(&stack.ctx->Ps.CauseMapTables, &id));
  }
  PsPort* NewPort(PS_T_VIRT_ADDR a) { return stack.ops.Create(&stack.ctx->Ps, a); }
  // DB_CAUSE_MAP_TABLE_IND as the PsCommon module sends it, handed to the stack on its thread.
  void Arrive(int32_t id, const std::vector<PS_S_COMMON_CAUSE_TABLE_ITEM>& items, int32_t maskStack = 0,
              bool head = true) {
    KerMess* m =
        KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND, 512);
    KerMessAddIe(&m, &id, IE_PS_COMMON_CAUSE_TABLE_ID, 4);
    if (head) {
      PS_S_COMMON_CAUSE_TABLE_HEAD h{};
      h.MaskStack = maskStack;
      KerMessAddIe(&m, &h, IE_PS_COMMON_CAUSE_TABLE_HEAD, sizeof(h));
    }
    for (const auto& i : items) KerMessAddIe(&m, &i, IE_PS_COMMON_CAUSE_TABLE_ITEM, sizeof(i));
    PsStackOnCauseMapTable(&stack.ctx->Ps, m);
    KerMessRelease(m);
  }
  size_t Db(uint16_t id) {
    Sync();
    return db.Count(KER_MESS_GROUP_APIPSCOMMON, id);
  }
  void Sync() {
    stack.Run([] {});
  }
};

TEST_F(PsCauseMapTest, PortsOnOneMapShareOneLoadAndTheLowestPriorityWins) {
  stack.Run([&] {
    PsPort* a = NewPort(1);
    PsPort* b = NewPort(2);
    PsCauseMapRefSet(&a->Cp2Stack, 7);
    PsCauseMapRefSet(&a->Stack2Cp, 7);
    PsCauseMapRefSet(&b->Cp2Stack, 7);
    PsCauseMapRefSet(&b->Cp2Stack, 7);  // the id it is already loading: nothing more
    EXPECT_TRUE(a->Cp2Stack.PendingFlag && b->Cp2Stack.PendingFlag);
    PS_S_COMMON_CAUSE_TABLE_ITEM five = Item(5, 16), three = Item(3, 16), tieA = Item(4, 17),
                                 tieB = Item(4, 17);
    five.SipValue = 500;
    three.SipValue = 300;
    tieA.SipValue = 1;
    tieB.SipValue = 2;
    three.SipValid = five.SipValid = tieA.SipValid = tieB.SipValid = 1;
    Arrive(7, {five, three, tieA, tieB, Item(1, 99)});
    EXPECT_EQ(a->Cp2Stack.Current, b->Cp2Stack.Current);
    EXPECT_FALSE(a->Stack2Cp.PendingFlag);
    PsCauseMapTable* t = Table(7);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->LoadState, 1);
    EXPECT_EQ(t->UseCount, 3);
    IE_S_CAUSE c{CP_E_CAUSE_TYPE_NONE, 16, {0, 0}};
    EXPECT_EQ(PsCauseMapCpToStack(t, &c, CP_E_CAUSE_TYPE_SIP), 1);
    EXPECT_EQ(PsCauseSpec(&c, 0), 300);
    c = C(CP_E_CAUSE_TYPE_NONE, 17, 0, 0);
    PsCauseMapCpToStack(t, &c, CP_E_CAUSE_TYPE_SIP);
    EXPECT_EQ(PsCauseSpec(&c, 0), 2);  // equal priority: the later item
    // The item with CP cause 99 was left out, and no mapping reads past the 41 entries.
    c = C(CP_E_CAUSE_TYPE_NONE, 99, 0, 0);
    EXPECT_EQ(PsCauseMapCpToStack(t, &c, CP_E_CAUSE_TYPE_SIP), 0);
    // Stack to CP tries the items in order; the first SIP 300 rule maps to CP cause 16.
    c = C(CP_E_CAUSE_TYPE_SIP, 0, 300, 0);
    EXPECT_EQ(PsCauseMapStackToCp(t, &c), 1);
    EXPECT_EQ(c.Value, 16);
    EXPECT_EQ(c.Type, CP_E_CAUSE_TYPE_SIP);
  });
  EXPECT_EQ(Db(KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_GET_REQ), 1u);
  // The table goes back to the database only when its last user lets go.
  stack.Run([&] {
    stack.ops.Destroy(stack.Port(1), 0);
    EXPECT_NE(Table(7), nullptr);
    stack.ops.Destroy(stack.Port(2), 0);
    EXPECT_EQ(Table(7), nullptr);
  });
  EXPECT_EQ(Db(KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_FREE_REQ), 1u);
}

TEST_F(PsCauseMapTest, ALoadingTableGivenUpIsFreedAndItsLateAnswerIgnored) {
  stack.Run([&] {
    PsPort* p = NewPort(1);
    PsCauseMapRefSet(&p->Cp2Stack, 9);
    PsCauseMapRefSet(&p->Cp2Stack, PS_CAUSE_MAP_NONE);
    EXPECT_EQ(Table(9), nullptr);
    EXPECT_FALSE(p->Cp2Stack.PendingFlag);
    Arrive(9, {Item(1, 16)});  // nothing to load it into
    EXPECT_EQ(Table(9), nullptr);
    EXPECT_EQ(p->Cp2Stack.Current, nullptr);
  });
  EXPECT_EQ(Db(KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_FREE_REQ), 1u);
}

TEST_F(PsCauseMapTest, MappingRulesOfEachDirection) {
  stack.Run([&] {
    PsPort* p = NewPort(1);
    PsCauseMapRefSet(&p->Cp2Stack, 3);
    PS_S_COMMON_CAUSE_TABLE_ITEM anyLoc = Item(1, 20), setLoc = Item(1, 21), masked = Item(1, 22);
    anyLoc.Q850Valid = 1;
    anyLoc.Q850Value = 41;
    setLoc.Q850Valid = setLoc.Q850LocSet = setLoc.Q850LocTest = 1;
    setLoc.Q850Location = 2;
    setLoc.Q850Value = 42;
    masked.MaskStack = 1;
    masked.GsmValid = 1;
    masked.GsmType = 1;
    masked.GsmValue = 7;
    Arrive(3, {anyLoc, setLoc, masked});
    const PsCauseMapTable* t = p->Cp2Stack.Current;
    ASSERT_NE(t, nullptr);
    struct Case {
      const char* name;
      int32_t in[4];
      int result;
      int32_t out[4];
    } toCp[] = {
        {"Q.850 rule without location test, any location", {1, 0, 9, 41}, 1, {1, 20, 9, 41}},
        {"Q.850 rule with location test, wrong location", {1, 0, 9, 42}, 0, {1, 0, 9, 42}},
        {"Q.850 rule with location test, its location", {1, 0, 2, 42}, 1, {1, 21, 2, 42}},
        {"masking rule keeps the CP value only", {2, 0, 1, 7}, 1, {0, 22, 1, 7}},
        {"no cause matches nothing", {0, 5, 1, 7}, 0, {0, 5, 1, 7}},
    };
    for (const Case& c : toCp) {
      IE_S_CAUSE x = C(c.in[0], c.in[1], c.in[2], c.in[3]);
      EXPECT_EQ(PsCauseMapStackToCp(t, &x), c.result) << c.name;
      IE_S_CAUSE want = C(c.out[0], c.out[1], c.out[2], c.out[3]);
      EXPECT_EQ(memcmp(&x, &want, sizeof(x)), 0) << c.name << ": " << x.Type << " " << x.Value;
    }
    IE_S_CAUSE x = C(0, 21, 5, 0);
    EXPECT_EQ(PsCauseMapCpToStack(t, &x, CP_E_CAUSE_TYPE_Q850), 1);
    EXPECT_EQ(PsCauseSpec(&x, 0), 2);  // LocSet writes the location
    x = C(0, 20, 5, 0);
    PsCauseMapCpToStack(t, &x, CP_E_CAUSE_TYPE_Q850);
    EXPECT_EQ(PsCauseSpec(&x, 0), 5);
    x = C(3, 22, 0, 0);
    EXPECT_EQ(PsCauseMapCpToStack(t, &x, CP_E_CAUSE_TYPE_SIP), 0);
    EXPECT_EQ(x.Type, CP_E_CAUSE_TYPE_NONE);

    // A head with MaskStack masks every stack cause after the lookup.
    Arrive(3, {anyLoc}, 1);
    x = C(1, 0, 9, 41);
    EXPECT_EQ(PsCauseMapStackToCp(t, &x), 1);
    EXPECT_EQ(x.Type, CP_E_CAUSE_TYPE_NONE);
    EXPECT_EQ(x.Value, 20);
    // An answer without head leaves an unknown table: nothing matches, nothing is masked.
    Arrive(3, {}, 0, false);
    EXPECT_EQ(t->LoadState, 2);
    x = C(1, 0, 9, 41);
    EXPECT_EQ(PsCauseMapStackToCp(t, &x), 0);
    EXPECT_EQ(x.Type, 1);
  });
}

}  // namespace
