// The SIP-Ps thread on a running kernel: a port's life from the database's assignment through
// SIP-Net's readiness, configuration and start to the CP login and back, and the answers to
// session messages nobody can take.
#include "zrlib/sip/ps/tests/SipPsFixture.h"

using namespace sipps;

namespace {

using G = uint16_t;
constexpr G kSip = KER_MESS_GROUP_SIP_STACK;

TEST_F(SipPsKernelTest, AssignedPortComesUpThroughSipNetConfigurationStartAndCpLogin) {
  BringUp();
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE), 1u);
  EXPECT_EQ(db.Count(kSip, KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG), 1u);
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ), 1u);
  // PS_PORT_READY goes to the SIP-Net object that reported the port ready.
  EXPECT_EQ(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_READY)->SrcHandle, ps);
  EXPECT_EQ(db.Last(kSip, KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN)->Len > 0, true);
  auto* type = static_cast<int32_t*>(
      KerMessFindIe(db.Last(kSip, KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN), IE_SIP_STACK_MODULE_TYPE));
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, SIP_STACK_E_MODULE_TYPE_PS);

  // A second READY (from another object) logs in nothing and does not take over the handle; a
  // repeated assignment asks SIP-Net again but makes no second port.
  ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY);
  Assign(PS_PORT_PROTOCOL_STACK_ID_SIP_STACK);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE, 2));
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND), 1u);
  EXPECT_EQ(db.Count(kSip, KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG), 1u);

  // SIP-Net goes unready: the port logs out of CP and tells the object that served it, once.
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND, 1));
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY), 1u);
  EXPECT_EQ(peer.Count(kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY), 0u);
  // A second UNREADY does nothing more.
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_UNREADY);
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY), 1u);
}

TEST_F(SipPsKernelTest, OnlyTheSipPsPartsOfTheConfigurationRestartThePort) {
  BringUp();
  // SIP-Net's part changed: equal for SIP-Ps, no restart.
  netitfPart = "netitf-2";
  SendConfig();
  // The common part changed: stop (PS_PORT_UNREADY), configure, start again.
  common = "common-2";
  SendConfig();
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_READY, 2));
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY), 1u);
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ), 2u);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 2));

  // A codec change asks the switch for the port's channel options again, and only that.
  ToPs(db, kSip, KER_MESS_ENUM_SIP_STACK_DB_PORT_CODEC_CHANGED);
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ, 3));
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY), 1u);
}

TEST_F(SipPsKernelTest, ConfigurationWithoutTheCommonPartStopsThePortWithCfgMissing) {
  withCommon = false;
  Assign(PS_PORT_PROTOCOL_STACK_ID_SIP_STACK);
  ASSERT_TRUE(Eventually([&] {
    auto s = DbStates();
    return std::find(s.begin(), s.end(), int32_t(PS_PORT_STATE_ERR_CFG_MISSING)) != s.end();
  }));
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ), 0u);
  EXPECT_EQ(net.Count(kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_READY), 0u);
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND), 0u);
}

TEST_F(SipPsKernelTest, ReassignmentToAnotherStackTakesThePortDown) {
  BringUp();
  Assign(PS_PORT_PROTOCOL_STACK_ID_QOV_VOIP);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGOUT_IND, 1));
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_PS_PORT_UNREADY), 1u);
  // The port is gone: SIP-Net's READY for it finds nothing to log in.
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_READY);
  EXPECT_EQ(Count(db, kSip, KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG), 1u);
  // A new assignment brings it back from the start.
  Assign(PS_PORT_PROTOCOL_STACK_ID_SIP_STACK);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_VIRTUAL_PORT_LOGIN_IND, 2));
}

// Session messages nobody can take are answered, so SIP-Net clears its dialog.
TEST_F(SipPsKernelTest, SessionsWithoutTakerAreRefusedOrDestroyed) {
  SIP_STACK_S_SESSION_ID sid{31};
  auto withSession = [&](KerMess** m) { KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid); };
  auto status = [&](KerMess* m) {
    auto* s = m ? static_cast<int32_t*>(KerMessFindIe(m, SIP_IE_MSG_STATUS)) : nullptr;
    return s ? SipStatusCodeValue(*s) : -1;
  };
  // No port yet: 503.
  ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND, withSession);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1));
  KerMess* r = peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP);
  EXPECT_EQ(status(r), 503);
  ASSERT_NE(KerMessFindIe(r, IE_SIP_STACK_SESSION_ID), nullptr);
  EXPECT_EQ(static_cast<SIP_STACK_S_SESSION_ID*>(KerMessFindIe(r, IE_SIP_STACK_SESSION_ID))->Id, 31u);

  BringUp();
  // A Replaces naming no session of this user: 481.
  ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_REPLACE_IND, [&](KerMess** m) {
    withSession(m);
    SIP_STACK_S_USER_ID u{1001, 0};
    KerMessAddIe(m, &u, IE_SIP_STACK_USER_ID, sizeof u);
    void* rep = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_REPLACES, 0);
    KerMessAddChildStr(m, &rep, SIP_IE_MSG_HF_CALL_ID, "nope@h");
    KerMessAddChildStr(m, &rep, SIP_IE_MSG_FROM_TAG, "a");
    KerMessAddChildStr(m, &rep, SIP_IE_MSG_TO_TAG, "0");
  });
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 2));
  EXPECT_EQ(status(peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP)), 481);

  // A session confirmed for a call reference that is gone: SESSION_DESTROY_REQ with its id.
  ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, [&](KerMess** m) {
    withSession(m);
    CP_CR cr = 999;
    KerMessAddIe(m, &cr, CP_IE_CR, 4);
  });
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 1));
  KerMess* d = peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ);
  EXPECT_EQ(static_cast<SIP_STACK_S_SESSION_ID*>(KerMessFindIe(d, IE_SIP_STACK_SESSION_ID))->Id, 31u);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(d, IE_PS_VIRT_ADDR)), kPort);
}

// A port SIP-Net has not reported ready has told SIP-Net nothing: a session offered there is refused
// at once (503 with the Reason of NETWORK_OUT_OF_ORDER) rather than left waiting for CP.
TEST_F(SipPsKernelTest, SessionOnAPortNotReadyIsRefusedWithReason) {
  netAnswers = false;
  Assign(PS_PORT_PROTOCOL_STACK_ID_SIP_STACK);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE, 1));
  ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND, [](KerMess** m) {
    SIP_STACK_S_SESSION_ID sid{32};
    KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
  });
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1));
  KerMess* r = peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP);
  EXPECT_EQ(SipStatusCodeValue(*static_cast<int32_t*>(KerMessFindIe(r, SIP_IE_MSG_STATUS))), 503);
  auto* reason = static_cast<SIP_S_MSG_REASON*>(KerMessFindIe(r, SIP_IE_MSG_HF_REASON));
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->Protocol, SIP_E_MSG_REASON_PROTOCOL_Q850);
  EXPECT_EQ(reason->Cause, 38);
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND), 0u);
}

TEST_F(SipPsKernelTest, CpMessagesForUnknownCallReferencesMakeConnectionsThatGoAgain) {
  BringUp();
  auto withCr = [](CP_CR cr) { return [cr](KerMess** m) { KerMessAddIe(m, &cr, CP_IE_CR, 4); }; };
  // Not a set-up: the connection is made (CR attached) and goes at once (detached).
  ToPs(cp, KER_MESS_GROUP_CP, PS_CP_NOTIFY_REQ, withCr(76));
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND), 1u);
  // A set-up the stack cannot call is released with its cause; CP's answer ends the leg.
  ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_SETUP_REQ, withCr(77));
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  auto* cause = static_cast<IE_S_CAUSE*>(
      KerMessFindIe(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND), CP_IE_CAUSE));
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Value, CP_E_CAUSE_DESTINATION_INCOMPATIBLE);  // no speech call type
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND), 1u);
  ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_RESP, withCr(77));
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 2));
  // Without a call reference nothing is made.
  ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_SETUP_REQ);
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND), 2u);
}

TEST_F(SipPsKernelTest, UserEventsForUsersNobodyWaitsForSendNothing) {
  BringUp();
  size_t before = 0;
  for (Double* d : {&db, &sw, &cp, &ms, &net, &peer}) before += d->got.size();
  for (int id :
       {int(KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED), int(KER_MESS_ENUM_SIP_STACK_DB_USER_UNREGISTERED),
        int(KER_MESS_ENUM_SIP_STACK_DB_USER_AOR_CHANGED),
        int(KER_MESS_ENUM_SIP_STACK_DB_USER_PARAMS_CHANGED)})
    ToPs(db, kSip, uint16_t(id), [](KerMess** m) {
      SIP_STACK_S_USER_ID u{1002, 0};
      KerMessAddIe(m, &u, IE_SIP_STACK_USER_ID, sizeof u);
    });
  Sync();
  size_t after = 0;
  for (Double* d : {&db, &sw, &cp, &ms, &net, &peer}) after += d->got.size();
  EXPECT_EQ(after, before);
}

}  // namespace

namespace {

TEST_F(SipPsKernelTest, ReplacesFindsTheSessionOfDlgIdByItsIdentityAndUser) {
  BringUp();
  auto withCr = [](KerMess** m) {
    CP_CR cr = 88;
    KerMessAddIe(m, &cr, CP_IE_CR, 4);
  };
  // A leg that stays until CP answers its release: a set-up the stack cannot call.
  ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_SETUP_REQ, withCr);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_DLG_ID, [&](KerMess** m) {
    withCr(m);
    KerMessAddStr(m, SIP_IE_MSG_HF_CALL_ID, "c1@h");
    KerMessAddStr(m, SIP_IE_MSG_FROM_TAG, "f1");
    KerMessAddStr(m, SIP_IE_MSG_TO_TAG, "t1");
  });
  // The status of the answer to a Replaces: the leg itself, which is clearing, declines (603); an
  // identity that matches no leg gets 481 from the thread.
  auto replace = [&](int32_t user, const char* to) {
    size_t before = peer.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP);
    ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_REPLACE_IND, [&](KerMess** m) {
      SIP_STACK_S_USER_ID u{user, 2};
      KerMessAddIe(m, &u, IE_SIP_STACK_USER_ID, sizeof u);
      void* rep = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_REPLACES, 0);
      KerMessAddChildStr(m, &rep, SIP_IE_MSG_HF_CALL_ID, "c1@h");
      KerMessAddChildStr(m, &rep, SIP_IE_MSG_FROM_TAG, "f1");
      KerMessAddChildStr(m, &rep, SIP_IE_MSG_TO_TAG, to);
    });
    if (!peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, before + 1)) return -1;
    auto* st = static_cast<int32_t*>(
        KerMessFindIe(peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP), SIP_IE_MSG_STATUS));
    return st ? SipStatusCodeValue(*st) : 0;
  };
  // The leg has no user yet (Id -1): the same Id matches, whatever the Type, also with To tag "0".
  EXPECT_EQ(replace(-1, "0"), 603);
  EXPECT_EQ(replace(-1, "t1"), 603);
  EXPECT_EQ(replace(-1, "t2"), 481);    // another To tag
  EXPECT_EQ(replace(1001, "t1"), 481);  // another user's call
  // Once the leg is gone its identity matches nothing.
  ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_RESP, withCr);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));
  EXPECT_EQ(replace(-1, "t1"), 481);
}

}  // namespace
