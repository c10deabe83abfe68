// Virtual ports on a running kernel: a fixture stack thread driven by a protocol-side double, with
// doubles of CP, the DB thread and MS recording what the port sends them.
#include <memory>

#include "zrlib/sip/portstack/tests/PsFixture.h"

using namespace pstest;

namespace {

// One port serves the whole suite: every message the helpers build carries this address, and the
// tests look the port up under it.
constexpr PS_T_VIRT_ADDR kPort = 4097;

// Tests that need to choose when CP's login answer arrives set answerLogin to false before the
// bring-up and later call AnswerLogin themselves.
class PsPortTest : public PsKernelTest {
 protected:
  void AnswerLogin(KER_T_HANDLE to) override {
    KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_RESP, 16);
    PS_T_VIRT_ADDR a = kPort;
    KerMessAddIe(&r, &a, IE_PS_VIRT_ADDR, 4);
    KerMessSend(r, to);
  }
  // A PS_PORT message from the protocol side to the stack.
  void FromProto(uint16_t type, std::function<void(KerMess**)> add = nullptr) {
    // The callback gets the address of the message pointer because that is what KerMessAddIe
    // takes; it must add its fields before the send, which hands the message over. Without a
    // callback the message carries the port's address alone.
    PS_T_VIRT_ADDR a = kPort;
    KerMess* m = PsPortMsgCreate(type, &a, 256);
    if (add) add(&m);
    KerMessSendFrom(m, stack.handle, proto.handle);
  }
  static void Error(KerMess** m, int32_t e, const char* text = nullptr) {
    KerMessAddIe(m, &e, IE_PS_PORT_ERROR, 4);
    // The length includes the terminating zero, so the receiver can read the field as a C string.
    if (text) KerMessAddIe(m, text, IE_PS_PORT_STATE_DESC, uint32_t(strlen(text) + 1));
  }
  void Config(const char* text) {
    FromProto(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, [&](KerMess** m) {
      // A null text leaves the container out altogether, which differs from an empty text: that
      // would still add a field of one byte.
      if (text) KerMessAddIe(m, text, kConfigIe, uint32_t(strlen(text) + 1));
    });
  }
  // Waits until the stack has handled everything sent to it so far.
  void Sync() {
    // An empty job is enough, because it runs on the stack's thread behind the messages already
    // queued there.
    stack.Run([] {});
  }
  // Each entry reads state/attribute, then a colon and the text: error 20 with "link down" shows
  // as "20/3:link down". The list grows over the whole test, so later checks repeat the earlier
  // entries.
  std::vector<std::string> States() {
    Sync();
    return DbStates(db);
  }
  size_t Proto(uint16_t type) {
    Sync();
    return proto.Count(KER_MESS_GROUP_PS_PORT, type);
  }
  // Login, configuration and start of the port, answered by the protocol side.
  void BringUp(const char* config) {
    // Works only for the first start of a port, since the waits are for a count of 1 and counts
    // add up over the test; a restart has to wait for 2. A failed ASSERT leaves only this helper,
    // not the calling test. On return START_CONF has been sent but perhaps not handled, so callers
    // sync or wait before relying on READY.
    FromProto(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND);
    Config(config);
    ASSERT_TRUE(proto.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ, 1));
    FromProto(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF);
    ASSERT_TRUE(proto.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_START_REQ, 1));
    FromProto(KER_MESS_ENUM_PS_PORT_STACK_START_CONF);
  }
  // Plays the DB thread's answer with the table id for each direction. An id such as 7 makes the
  // port wait for that table; with -2 in both directions the CP login follows without any table.
  void CauseMaps(int32_t cp2stack, int32_t stack2cp) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND, 64);
    PS_T_VIRT_ADDR a = kPort;
    KerMessAddIe(&m, &a, IE_PS_VIRT_ADDR, 4);
    PS_S_COMMON_CAUSE_MAP maps{cp2stack, stack2cp};
    KerMessAddIe(&m, &maps, IE_PS_COMMON_CAUSE_MAP, sizeof(maps));
    KerMessSendFrom(m, stack.handle, db.handle);
  }
  void Table(int32_t id) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND, 64);
    KerMessAddIe(&m, &id, IE_PS_COMMON_CAUSE_TABLE_ID, 4);
    // A zeroed head without items is enough for the table to count as loaded.
    PS_S_COMMON_CAUSE_TABLE_HEAD head{};
    KerMessAddIe(&m, &head, IE_PS_COMMON_CAUSE_TABLE_HEAD, sizeof(head));
    KerMessSendFrom(m, stack.handle, db.handle);
  }
  size_t Cp(uint16_t id) {
    Sync();
    return cp.Count(KER_MESS_GROUP_CP, id);
  }
};

TEST_F(PsPortTest, LoginConfigAndStartReportLoggedConfigReadyAndLogInToCpOnlyAfterTheCauseMaps) {
  BringUp("cfg-1");
  EXPECT_EQ(States(), (std::vector<std::string>{"5/0", "6/1:", "7/2:"}));
  KerMess* req = proto.Last(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ);
  ASSERT_NE(KerMessFindIe(req, kConfigIe), nullptr);
  EXPECT_STREQ(static_cast<char*>(KerMessFindIe(req, kConfigIe)), "cfg-1");
  // The configuration is asked of the DB port in the stack's own group.
  EXPECT_EQ(db.Count(kOwnGroup, kConfigReq), 1u);

  // Started, but the cause maps are not known yet: no CP login.
  EXPECT_EQ(db.Count(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_GET_REQ), 1u);
  EXPECT_EQ(Cp(KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND), 0u);
  // Only the first direction names a table, so table 7 is the last thing the login waits for.
  CauseMaps(7, -2);
  EXPECT_EQ(Cp(KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND), 0u);  // table 7 still loading
  Table(7);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 1));
  auto* params = static_cast<IE_S_PORT_LOGIN_PARAMS*>(KerMessFindIe(
      cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND), CP_IE_PORT_LOGIN_PARAMS));
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->Flags, 4u);
  Sync();
  // The port is read in a job on the stack's thread, since that thread is running and changes the
  // port's state.
  stack.Run([&] { EXPECT_EQ(stack.Port(kPort)->CpLogState, APIPSCOMMON_E_PORT_CP_LOG_STATE_LOGIN); });

  // An equal configuration while READY changes nothing.
  Config("cfg-1");
  // Proto syncs before it counts, so zero means the configuration was handled without a stop, not
  // that it is still queued.
  EXPECT_EQ(Proto(KER_MESS_ENUM_PS_PORT_STACK_STOP_REQ), 0u);

  // A changed one logs out, stops, configures and starts again; MS hears of the port once.
  Config("cfg-2");
  ASSERT_TRUE(proto.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_STOP_REQ, 1));
  EXPECT_EQ(Cp(KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND), 1u);
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_STOP_CONF);
  // The first bring-up already recorded one CONFIG_REQ, hence 2 here and for the start and the
  // login below.
  ASSERT_TRUE(proto.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ, 2));
  EXPECT_STREQ(static_cast<char*>(KerMessFindIe(
                   proto.Last(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ), kConfigIe)),
               "cfg-2");
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_CONF);
  ASSERT_TRUE(proto.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_START_REQ, 2));
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_START_CONF);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 2));
  // The restart adds only the configuration and READY entries; the logout and the stop leave no
  // report of their own.
  EXPECT_EQ(States(), (std::vector<std::string>{"5/0", "6/1:", "7/2:", "6/1:", "7/2:"}));
  ASSERT_EQ(ms.Count(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_VIRTUAL_PORT_LOGIN_IND), 1u);
  auto* result = static_cast<int32_t*>(
      KerMessFindIe(ms.Last(KER_MESS_GROUP_MS, KER_MESS_ENUM_MS_MS_VIRTUAL_PORT_LOGIN_IND), MS_IE_RESULT));
  EXPECT_EQ(*result, MS_E_RESULT_DISABLED);  // this stack has MS off
  // One table request in all: the second login finds the maps ready.
  EXPECT_EQ(db.Count(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_GET_REQ), 1u);
}

TEST_F(PsPortTest, ConfigurationWithoutContainerStopsThePortWithCfgMissing) {
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_LOGIN_IND);
  Config(nullptr);
  // The configuration state is reported first and the error follows, although no CONFIG_REQ goes
  // to the protocol side.
  EXPECT_EQ(States(), (std::vector<std::string>{"5/0", "6/1:", "11/3:"}));
  EXPECT_EQ(Proto(KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ), 0u);
  stack.Run([&] { EXPECT_EQ(stack.Port(kPort)->HwState, APIPSCOMMON_E_PORT_HW_STATE_ERROR); });
  // A configuration with a container recovers the port from ERROR.
  Config("cfg");
  ASSERT_TRUE(proto.WaitCount(KER_MESS_GROUP_PS_PORT, KER_MESS_ENUM_PS_PORT_STACK_CONFIG_REQ, 1));
  // Recovery passes through the logged-in state again ("5/0:") before the configuration is
  // reported.
  EXPECT_EQ(States(), (std::vector<std::string>{"5/0", "6/1:", "11/3:", "5/0:", "6/1:"}));
}

TEST_F(PsPortTest, ProtocolErrorsStopThePortAndAreReportedOnceWithTheirText) {
  BringUp("cfg");
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_ERROR_IND, [](KerMess** m) { Error(m, 20, "link down"); });
  // The same error again, now without text, must add neither a second report nor a second stop
  // request.
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_ERROR_IND, [](KerMess** m) { Error(m, 20); });
  EXPECT_EQ(States(), (std::vector<std::string>{"5/0", "6/1:", "7/2:", "20/3:link down"}));
  EXPECT_EQ(Proto(KER_MESS_ENUM_PS_PORT_STACK_STOP_REQ), 1u);
  // The test sends no STOP_CONF; the port is expected in this state with the stop request still
  // unanswered.
  stack.Run([&] { EXPECT_EQ(stack.Port(kPort)->HwState, APIPSCOMMON_E_PORT_HW_STATE_IN_ERROR_STOPPED); });
}

TEST_F(PsPortTest, AReportAfterAnErrorOfAReadyPortSaysReadyFirst) {
  BringUp("cfg");
  Sync();
  // Four calls give five entries. The explicit READY after the error yields a single "7/2:", while
  // state 9 after the second error is preceded by an inserted "7/2".
  stack.Run([&] {
    PsPort* p = stack.Port(kPort);
    PsPortReportDbState(p, 30, PS_PORT_STATE_ATTR_ERROR, "overload");
    PsPortReportDbState(p, PS_PORT_STATE_READY, PS_PORT_STATE_ATTR_READY, nullptr);  // one message
    PsPortReportDbState(p, 30, PS_PORT_STATE_ATTR_ERROR, nullptr);
    PsPortReportDbState(p, 9, PS_PORT_STATE_ATTR_ACTIVE, nullptr);  // READY/READY first
  });
  EXPECT_EQ(States(), (std::vector<std::string>{"5/0", "6/1:", "7/2:", "30/3:overload",
                                                "7/2:", "30/3:", "7/2", "9/4:"}));
}

TEST_F(PsPortTest, ALoginAnsweredAfterALogoutRequestLogsOutAtOnce) {
  answerLogin = false;
  BringUp("cfg");
  CauseMaps(-2, -2);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 1));
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_LOGOUT_IND);
  // The logout is held back while the login is unanswered; the port only notes it as
  // PENDING_LOGOUT, and the late answer below releases it.
  EXPECT_EQ(Cp(KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND), 0u);
  stack.Run(
      [&] { EXPECT_EQ(stack.Port(kPort)->CpLogState, APIPSCOMMON_E_PORT_CP_LOG_STATE_PENDING_LOGOUT); });
  AnswerLogin(stack.handle);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND, 1));
  EXPECT_EQ(States().back(), "4/0:");
  // The port went back to HW NULL and its login is through: the next PS_PORT message removes it.
  FromProto(KER_MESS_ENUM_PS_PORT_STACK_STOP_CONF);
  Sync();
  stack.Run([&] { EXPECT_EQ(stack.Port(kPort), nullptr); });
}

TEST_F(PsPortTest, CpMessagesWaitForTheLoginAndGoInOrder) {
  answerLogin = false;
  BringUp("cfg");
  CauseMaps(-2, -2);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 1));
  stack.Run([&] {
    // The messages share id 0 and differ only in their CR, which is how the order is checked after
    // the login.
    for (CP_CR cr : {1, 2, 3}) {
      KerMess* m = KerMessNew(KER_MESS_GROUP_CP, 0, 16);
      KerMessAddIe(&m, &cr, CP_IE_CR, 4);
      PsPortSendCp(stack.Port(kPort), m);
    }
  });
  // Nothing may reach CP yet: the three messages stay with the port until the login answer
  // arrives.
  EXPECT_EQ(Cp(0), 0u);
  AnswerLogin(stack.handle);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, 0, 3));
  std::vector<int32_t> order;
  for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, 0))
    order.push_back(*static_cast<int32_t*>(KerMessFindIe(m, CP_IE_CR)));
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3}));
}

// Each byte that belongs to no valid character becomes its own U+FFFD (EF BF BD), so the cut-off
// pair E2 82 gives two of them and the surrogate ED A0 80 gives three.
TEST(PsUtf8Clean, CutsOnCharacterBoundariesAndRepairsInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    // Counts characters, not bytes: a limit of 2 keeps four bytes of two-byte letters, and a limit
    // of 1 keeps a whole four-byte character.
    uint32_t max;
    std::string out;
  } cases[] = {
      {"plain", "port down", 255, "port down"},
      {"cut at the limit", "abcdef", 3, "abc"},
      {"two-byte letters counted as one", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"stray continuation byte", "a\x80z", 255, "a\xEF\xBF\xBDz"},
      {"truncated sequence at the end", "a\xE2\x82", 255, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAF", 255, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", 255, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"four-byte character kept whole", "\xF0\x9F\x8E\xB5x", 1, "\xF0\x9F\x8E\xB5"},
  };
  for (const Case& c : cases) {
    char out[1024];
    PsUtf8Clean(c.in.c_str(), c.max, out, sizeof(out));
    EXPECT_EQ(std::string(out), c.out) << c.name;
  }
  // A long text of three-byte characters is cut to 255 characters, whole.
  std::string euro;
  // The input is 400 * 3 = 1200 bytes, but 255 characters need only 765 plus the zero, so the
  // character limit makes the cut and not the 1024-byte buffer. The return value is the length in
  // bytes.
  for (int i = 0; i < 400; ++i) euro += "\xE2\x82\xAC";
  char out[1024];
  EXPECT_EQ(PsUtf8Clean(euro.c_str(), 255, out, sizeof(out)), 255u * 3);
}

}  // namespace
