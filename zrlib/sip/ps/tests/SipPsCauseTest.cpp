// Cause translation between CP and SIP, on connections without a port map (the fixed tables) and
// on a message as SIP-Net delivers it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zrlib/sip/ps/SipPs.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

// Checks cause translation by calling the conversion functions directly on connections built in
// the test, with no SIP-Ps thread behind them. Toward SIP, SipPsCauseFromCp leaves its result in
// the connection (SendStatus, Q850Cause) and SipPsReasonAppend turns that state into a Reason
// element, so the order of the two calls matters. Toward CP, a hand-made message is reduced to a
// cause type and value. MappedLeg adds a port with a loaded map to the same connection, so both
// sources of an answer can be compared.
struct Leg {
  SipPsConn c{};
  Leg() {
    // Zero could pass for a chosen status, so -1 marks "none yet"; the tests can then tell a
    // translation that set nothing.
    c.SendStatus = -1;
    c.Ps.ReleaseCause.Value = CP_E_CAUSE_NONE;
  }
};

// All but Value stays zero; a test that wants a typed cause sets Type and the spec itself.
IE_S_CAUSE Cp(int32_t value) {
  IE_S_CAUSE r{};
  r.Value = value;
  return r;
}

// SipPsReasonAppend gets the address of m and may change the pointer, so the lookup and the
// release use m as it is afterwards. A message without a Reason gives "none", and an empty Text
// leaves out the text part.
std::string Reason(SipPsConn* c) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 64);
  SipPsReasonAppend(c, &m);
  auto* r = static_cast<SIP_S_MSG_REASON*>(KerMessFindIe(m, SIP_IE_MSG_HF_REASON));
  std::string out = r ? std::string(r->Protocol == SIP_E_MSG_REASON_PROTOCOL_Q850 ? "Q.850" : "SIP") +
                            ";cause=" + std::to_string(r->Cause) +
                            (r->Text[0] ? std::string(";text=") + r->Text : "")
                      : "none";
  KerMessRelease(m);
  return out;
}

// A received message: request (method >= 0) or response (status >= 0), optionally with a Reason.
KerMess* Received(int32_t method, int32_t status, int32_t protocol = -1, int32_t cause = 0) {
  KerMess* m = KerMessNew(
      KER_MESS_GROUP_SIP_STACK,
      status >= 0 ? KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE : KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, 256);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, method, status, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  // The default protocol of -1 leaves the Reason out, so the method or status alone has to decide
  // the cause.
  if (protocol >= 0) {
    // Added without data: the nine bytes hold Protocol, Cause and the terminator of an empty Text,
    // all written below.
    auto* r = static_cast<SIP_S_MSG_REASON*>(KerMessAddIe(&m, nullptr, SIP_IE_MSG_HF_REASON, 9));
    r->Protocol = protocol;
    r->Cause = cause;
    r->Text[0] = 0;
  }
  return m;
}

// Causes without a Q.850 value get a SIP Reason that repeats the status being sent: INVALID_STATE
// sends 491 and "SIP;cause=491". NO_CREDIT has no entry and ends at the default, 500.
TEST(SipPsCause, CpCauseGivesTheStatusAndAQ850ReasonWhereTheCauseHasOne) {
  struct Row {
    const char* name;
    int32_t cp;
    int32_t status;
    const char* reason;
  } rows[] = {
      {"busy", CP_E_CAUSE_USER_BUSY, 486, "Q.850;cause=17"},
      {"reject", CP_E_CAUSE_CALL_REJECT, 603, "Q.850;cause=21"},
      {"disabled", CP_E_CAUSE_DESTINATION_DISABLED, 403, "Q.850;cause=87"},
      {"normal", CP_E_CAUSE_NORMAL_CALL_CLEARING, 487, "Q.850;cause=16"},
      {"not responding", CP_E_CAUSE_USER_NOT_RESPONDING, 480, "Q.850;cause=18"},
      {"unknown", CP_E_CAUSE_DESTINATION_UNKNOWN, 404, "Q.850;cause=3"},
      {"remote circuit", CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE, 503, "Q.850;cause=34"},
      {"fake alerting timeout", CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING, 480, "Q.850;cause=18"},
      {"answered elsewhere", CP_E_CAUSE_UNSELECTED_USER_CLEARING, 200,
       "SIP;cause=200;text=Call completed elsewhere"},
      {"fake alerting elsewhere", CP_E_CAUSE_FAKE_ALERTING_ACCEPTED_ELSEWHERE, 200,
       "SIP;cause=200;text=Call completed elsewhere"},
      {"invalid state", CP_E_CAUSE_INVALID_STATE, 491, "SIP;cause=491;text=Request Pending"},
      {"protocol error", SIP_PS_CP_CAUSE_PROTOCOL_ERROR, 400, "SIP;cause=400;text=Bad Request"},
      {"no credit (no entry)", CP_E_CAUSE_NO_CREDIT, 500, "SIP;cause=500;text=Server Internal Error"},
  };
  for (const Row& r : rows) {
    Leg leg;
    IE_S_CAUSE cause = Cp(r.cp);
    SipPsCauseFromCp(&leg.c, &cause);
    // Stops the test here, since -1 is no status that SipStatusCodeValue could turn into a number.
    ASSERT_GE(leg.c.SendStatus, 0) << r.name;
    EXPECT_EQ(SipStatusCodeValue(leg.c.SendStatus), r.status) << r.name;
    EXPECT_EQ(Reason(&leg.c), r.reason) << r.name;
  }
}

TEST(SipPsCause, RemoteCircuitCarriesLocationFourAndATypedSipCauseIsKept) {
  Leg leg;
  IE_S_CAUSE cause = Cp(CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE);
  SipPsCauseFromCp(&leg.c, &cause);
  // Spec 0 of a Q.850 cause is its location. The Reason string does not show it, so it is read
  // from the connection.
  EXPECT_EQ(PsCauseSpec(&leg.c.Q850Cause, 0), 4);

  // A cause that already names a SIP status keeps it; one outside the table is dropped to the
  // fixed mapping of its CP value.
  Leg typed;
  IE_S_CAUSE sip = Cp(CP_E_CAUSE_USER_BUSY);
  // With this type, spec 0 is read as a SIP status and wins over Value: GONE gives 410 although
  // USER_BUSY alone would give 486.
  sip.Type = CP_E_CAUSE_TYPE_SIP;
  PsCauseSetSpec(&sip, 0, SIP_E_MSG_STATUS_GONE);
  SipPsCauseFromCp(&typed.c, &sip);
  EXPECT_EQ(SipStatusCodeValue(typed.c.SendStatus), 410);
  Leg wild;
  // Only the spec changes; type and value stay, so USER_BUSY is what remains to answer with 486
  // and cause 17.
  PsCauseSetSpec(&sip, 0, 99);
  SipPsCauseFromCp(&wild.c, &sip);
  EXPECT_EQ(SipStatusCodeValue(wild.c.SendStatus), 486);
  EXPECT_EQ(Reason(&wild.c), "Q.850;cause=17");
}

// No translation runs first: SendStatus is still -1 and the release cause is NONE, yet a Reason is
// written.
TEST(SipPsCause, WithoutAnyCauseTheReasonNamesOneHundred) {
  Leg leg;
  EXPECT_EQ(Reason(&leg.c), "SIP;cause=100;text=Trying");
}

// In the rows -1 means "not present". The expected type tells which source decided: NONE for a
// bare BYE, SIP for a status or a SIP Reason, Q850 for a Q.850 Reason. The method counts too: SIP
// cause 200 means answered elsewhere on a CANCEL but gives no cause on a BYE.
TEST(SipPsCause, ReceivedMessagesGiveTheReleaseCause) {
  struct Row {
    const char* name;
    int32_t method, status, protocol, cause;
    int32_t type, value;
  } rows[] = {
      {"BYE without Reason", SIP_E_MSG_METHOD_BYE, -1, -1, 0, CP_E_CAUSE_TYPE_NONE,
       CP_E_CAUSE_NORMAL_CALL_CLEARING},
      {"486", -1, SIP_E_MSG_STATUS_BUSY_HERE, -1, 0, CP_E_CAUSE_TYPE_SIP, CP_E_CAUSE_USER_BUSY},
      {"603", -1, SIP_E_MSG_STATUS_DECLINE, -1, 0, CP_E_CAUSE_TYPE_SIP, CP_E_CAUSE_CALL_REJECT},
      {"404", -1, SIP_E_MSG_STATUS_NOT_FOUND, -1, 0, CP_E_CAUSE_TYPE_SIP, CP_E_CAUSE_DESTINATION_UNKNOWN},
      {"480", -1, SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE, -1, 0, CP_E_CAUSE_TYPE_SIP,
       CP_E_CAUSE_USER_NOT_RESPONDING},
      {"415 (not listed)", -1, SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE, -1, 0, CP_E_CAUSE_TYPE_SIP,
       CP_E_CAUSE_DESTINATION_INCOMPATIBLE},
      {"CANCEL with SIP 200", SIP_E_MSG_METHOD_CANCEL, -1, SIP_E_MSG_REASON_PROTOCOL_SIP, 200,
       CP_E_CAUSE_TYPE_SIP, CP_E_CAUSE_UNSELECTED_USER_CLEARING},
      {"BYE with SIP 200", SIP_E_MSG_METHOD_BYE, -1, SIP_E_MSG_REASON_PROTOCOL_SIP, 200, CP_E_CAUSE_TYPE_SIP,
       CP_E_CAUSE_NONE},
      {"Q.850 16", SIP_E_MSG_METHOD_BYE, -1, SIP_E_MSG_REASON_PROTOCOL_Q850, 16, CP_E_CAUSE_TYPE_Q850,
       CP_E_CAUSE_NORMAL_CALL_CLEARING},
      {"Q.850 34 is remote", SIP_E_MSG_METHOD_BYE, -1, SIP_E_MSG_REASON_PROTOCOL_Q850, 34,
       CP_E_CAUSE_TYPE_Q850, CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE},
      {"Q.850 200 outside", SIP_E_MSG_METHOD_BYE, -1, SIP_E_MSG_REASON_PROTOCOL_Q850, 200,
       CP_E_CAUSE_TYPE_Q850, CP_E_CAUSE_DESTINATION_INCOMPATIBLE},
      {"Reason wins over status", -1, SIP_E_MSG_STATUS_BUSY_HERE, SIP_E_MSG_REASON_PROTOCOL_Q850, 21,
       CP_E_CAUSE_TYPE_Q850, CP_E_CAUSE_CALL_REJECT},
      {"other protocol ignored", -1, SIP_E_MSG_STATUS_DECLINE, SIP_E_MSG_REASON_PROTOCOL_DIAMETER, 3,
       CP_E_CAUSE_TYPE_SIP, CP_E_CAUSE_CALL_REJECT},
  };
  for (const Row& r : rows) {
    Leg leg;
    KerMess* m = Received(r.method, r.status, r.protocol, r.cause);
    IE_S_CAUSE out{};
    // A value no row expects, so the NONE row passes only if the function writes Type itself.
    out.Type = 77;
    SipPsCauseFromSip(&leg.c, m, &out);
    EXPECT_EQ(out.Type, r.type) << r.name;
    EXPECT_EQ(out.Value, r.value) << r.name;
    KerMessRelease(m);
  }
}

// A port whose cause maps are loaded: its items come before the fixed tables in both directions.
struct MappedLeg : Leg {
  PsPort port{};
  PsCauseMapTable table{};
  KerMess* items = nullptr;
  MappedLeg() {
    table.LoadState = 1;
    items = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND, 256);
    table.TableMsg = items;
    // One table serves both directions, so a single item can answer USER_BUSY with 600 and 600
    // with USER_BUSY.
    port.Cp2Stack.Current = &table;
    port.Stack2Cp.Current = &table;
    c.Ps.Port = &port;
  }
  ~MappedLeg() { KerMessRelease(items); }
  void Item(PS_S_COMMON_CAUSE_TABLE_ITEM item) {
    void* ie = KerMessAddIe(&items, &item, IE_PS_COMMON_CAUSE_TABLE_ITEM, sizeof item);
    table.TableMsg = items;
    table.ByCpCause[item.CpCause] = static_cast<const PS_S_COMMON_CAUSE_TABLE_ITEM*>(ie);
  }
};

TEST(SipPsCause, ThePortsCauseMapComesBeforeTheFixedTables) {
  MappedLeg leg;
  // USER_BUSY goes out as 600 with Q.850 cause 41 at location 2 (the fixed table says 486 and 17).
  PS_S_COMMON_CAUSE_TABLE_ITEM busy{};
  busy.CpCause = CP_E_CAUSE_USER_BUSY;
  // Each value of an item has its own flag; here the Q.850 value, its location and the SIP value
  // are all switched on.
  busy.Q850Valid = busy.Q850LocSet = busy.SipValid = 1;
  busy.Q850Location = 2;
  busy.Q850Value = 41;
  busy.SipValue = SIP_E_MSG_STATUS_BUSY_EVERYWHERE;
  leg.Item(busy);
  // CALL_REJECT maps to a SIP value outside the table: dropped, the fixed mapping answers.
  PS_S_COMMON_CAUSE_TABLE_ITEM reject{};
  reject.CpCause = CP_E_CAUSE_CALL_REJECT;
  reject.SipValid = 1;
  reject.SipValue = 48;
  leg.Item(reject);
  IE_S_CAUSE cause = Cp(CP_E_CAUSE_USER_BUSY);
  SipPsCauseFromCp(&leg.c, &cause);
  EXPECT_EQ(SipStatusCodeValue(leg.c.SendStatus), 600);
  EXPECT_EQ(Reason(&leg.c), "Q.850;cause=41");
  EXPECT_EQ(PsCauseSpec(&leg.c.Q850Cause, 0), 2);
  // Same connection as before: the 600 left in SendStatus has to be overwritten by 603.
  cause = Cp(CP_E_CAUSE_CALL_REJECT);
  SipPsCauseFromCp(&leg.c, &cause);
  EXPECT_EQ(SipStatusCodeValue(leg.c.SendStatus), 603);

  // Toward CP: a 600 response finds the item and releases with USER_BUSY; a status the map does
  // not know falls to the fixed table.
  KerMess* m = Received(-1, SIP_E_MSG_STATUS_BUSY_EVERYWHERE);
  IE_S_CAUSE out{};
  SipPsCauseFromSip(&leg.c, m, &out);
  EXPECT_EQ(out.Value, CP_E_CAUSE_USER_BUSY);
  KerMessRelease(m);
  m = Received(-1, SIP_E_MSG_STATUS_NOT_FOUND);
  // The previous result is still in out, so USER_BUSY would show here if this call wrote nothing.
  SipPsCauseFromSip(&leg.c, m, &out);
  EXPECT_EQ(out.Value, CP_E_CAUSE_DESTINATION_UNKNOWN);
  KerMessRelease(m);
}

// The second argument is the location, which decides between local and remote for cause 42: 1
// gives local, 4 gives remote. 0 and 103 lie outside the table and 50 has no entry of its own;
// these three share the default, DESTINATION_INCOMPATIBLE.
TEST(SipPsCause, Q850TableCoversItsRangesAndDefaults) {
  EXPECT_EQ(SipPsCpCauseFromQ850(2, 1), CP_E_CAUSE_DESTINATION_UNKNOWN);
  EXPECT_EQ(SipPsCpCauseFromQ850(102, 1), CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  EXPECT_EQ(SipPsCpCauseFromQ850(26, 1), CP_E_CAUSE_UNSELECTED_USER_CLEARING);
  EXPECT_EQ(SipPsCpCauseFromQ850(42, 1), CP_E_CAUSE_NO_FREE_CIRCUIT_LOCAL);
  EXPECT_EQ(SipPsCpCauseFromQ850(42, 4), CP_E_CAUSE_NO_FREE_CIRCUIT_REMOTE);
  EXPECT_EQ(SipPsCpCauseFromQ850(70, 1), CP_E_CAUSE_DESTINATION_DISABLED);
  EXPECT_EQ(SipPsCpCauseFromQ850(0, 1), CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
  EXPECT_EQ(SipPsCpCauseFromQ850(103, 1), CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
  EXPECT_EQ(SipPsCpCauseFromQ850(50, 1), CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
}

}  // namespace
