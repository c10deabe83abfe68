// Outgoing calls of a SIP-Ps connection on a running kernel: CP's set-up, the DB service's user
// answer, SIP-Net's session and the INVITE's responses, played by the doubles, up to the end of
// the call from either side.
#include <cstring>

#include "zrlib/sip/ps/tests/SipPsFixture.h"

using namespace sipps;

namespace {

constexpr uint16_t kSip = KER_MESS_GROUP_SIP_STACK;
constexpr CP_CR kCr = 501;
constexpr uint32_t kSession = 900;

class SipPsCall : public SipPsKernelTest {
 protected:
  bool registered = true;
  int32_t userType = SIP_STACK_E_USER_TYPE_AOR;
  SIP_STACK_S_CFG_PS_SHARED shared{0, 0, 0, 60000, -1, -1};
  KER_T_HANDLE dialog = 0;  // the session's handle: the net double

  void SetUp() override {
    SipPsKernelTest::SetUp();
    auto dbBase = db.answer;
    db.answer = [this, dbBase](KerMess* m) {
      if (m->Group == kSip && m->Id == KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ)
        UserConf(m);
      else
        dbBase(m);
    };
    auto netBase = net.answer;
    net.answer = [this, netBase](KerMess* m) {
      if (m->Group == kSip && m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ)
        SessionConf(m);
      else
        netBase(m);
    };
    dialog = net.handle;
    BringUp();
  }
  void UserConf(KerMess* req) {
    KerMess* r = KerMessNew(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF, 256);
    KerMessAddIeCopy(&r, KerMessFindIe(req, IE_PS_VIRT_ADDR));
    KerMessAddIeCopy(&r, KerMessFindIe(req, CP_IE_CR));
    SIP_STACK_S_USER_ID u{1002, userType};
    KerMessAddIe(&r, &u, IE_SIP_STACK_USER_ID, sizeof u);
    void* env = KerMessAddIe(&r, nullptr, IE_SIP_STACK_REG_USER_INFO_ENV, 0);
    if (registered) {
      SIP_STACK_S_REG_USER_INFO info{};
      KerMessAddChildIe(&r, &env, &info, IE_SIP_STACK_REG_USER_INFO, sizeof info);
    }
    SIP_STACK_S_CFG_PS_USER user{0, 0, 0, 0};
    KerMessAddIe(&r, &user, IE_SIP_STACK_CFG_PS_USER, sizeof user);
    KerMessAddIe(&r, &shared, IE_SIP_STACK_CFG_PS_SHARED, sizeof shared);
    KerMessSendFrom(r, ps, db.handle);
  }
  // SIP-Net's answer: the session, with the reference's fields as top-level fields.
  void SessionConf(KerMess* req) {
    KerMess* r = KerMessNew(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 256);
    KerMessAddIeCopy(&r, KerMessFindIe(req, IE_PS_VIRT_ADDR));
    SIP_STACK_S_SESSION_ID sid{kSession};
    KerMessAddIe(&r, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
    if (void* ref = KerMessFindIe(req, IE_SIP_STACK_SESSION_REF))
      for (void* c = KerIeFirstChild(ref); c; c = KerIeNextChild(ref, c)) KerMessAddIeCopy(&r, c);
    int32_t scheme = SIP_E_MSG_URI_SCHEME_SIP, transport = SIP_E_MSG_TRANSPORT_TCP;
    KerMessAddIe(&r, &scheme, IE_SIP_STACK_URI_SCHEME, 4);
    KerMessAddIe(&r, &transport, IE_SIP_STACK_TRANSPORT, 4);
    KerMessSendFrom(r, ps, net.handle);
  }
  static void AddAddress(KerMess** m, int32_t id, const char* text) {
    std::string bytes(PS_CALL_ADDRESS_ATTR_SIZE, '\0');
    bytes += text;
    bytes.push_back('\0');
    KerMessAddIe(m, bytes.data(), id, uint32_t(bytes.size()));
  }
  void Setup(const char* calling = "1001", int32_t callType = SIP_PS_CP_CALL_TYPE_VOICE) {
    ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_SETUP_REQ, [&](KerMess** m) {
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      KerMessAddIe(m, &callType, PS_CP_IE_CALL_TYPE, 4);
      AddAddress(m, PS_CP_IE_CALLED_ADDRESS, "1002");
      if (calling) AddAddress(m, PS_CP_IE_CALLING_ADDRESS, calling);
    });
  }
  void FromCp(uint16_t id, int32_t cause = -1) {
    ToPs(cp, KER_MESS_GROUP_CP, id, [&](KerMess** m) {
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      if (cause >= 0) {
        IE_S_CAUSE c{};
        c.Value = cause;
        KerMessAddIe(m, &c, CP_IE_CAUSE, sizeof c);
      }
    });
  }
  // A response of the session's dialog to our request of that method.
  void Response(int32_t method, int32_t status, const char* reason = nullptr) {
    ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, [&](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      SIP_S_MSG_CSEQ cseq{1, method};
      KerMessAddIe(m, &cseq, SIP_IE_MSG_HF_CSEQ, sizeof cseq);
      KerMessAddStr(m, SIP_IE_MSG_HF_CALL_ID, "out-1@h");
      (void)reason;
    });
  }
  // The methods of the requests the dialog got, in order.
  std::vector<int32_t> Requests() {
    Sync();
    std::vector<int32_t> out;
    for (KerMess* m : net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)) {
      auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
          KerIeFindChild(KerMessFindIe(m, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
      out.push_back(base ? base->Method : -2);
    }
    return out;
  }
  std::string LastReason() {
    KerMess* m = net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
    auto* r = m ? static_cast<SIP_S_MSG_REASON*>(KerMessFindIe(m, SIP_IE_MSG_HF_REASON)) : nullptr;
    if (!r) return "none";
    return std::string(r->Protocol == SIP_E_MSG_REASON_PROTOCOL_Q850 ? "Q.850" : "SIP") +
           ";cause=" + std::to_string(r->Cause);
  }
  // Calls up to the INVITE of its session.
  void Invite() {
    Setup();
    ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1));
  }
  IE_S_CAUSE CpCause(uint16_t id) {
    KerMess* m = cp.Last(KER_MESS_GROUP_CP, id);
    auto* c = m ? static_cast<IE_S_CAUSE*>(KerMessFindIe(m, CP_IE_CAUSE)) : nullptr;
    return c ? *c : IE_S_CAUSE{-1, -1, {}};
  }
};

constexpr int32_t kInvite = SIP_E_MSG_METHOD_INVITE, kAck = SIP_E_MSG_METHOD_ACK, kBye = SIP_E_MSG_METHOD_BYE,
                  kCancel = SIP_E_MSG_METHOD_CANCEL;

TEST_F(SipPsCall, OutgoingCallRingsConnectsAndEndsWithAByeCarryingCpsCause) {
  Invite();
  KerMess* req = net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ);
  KerStrSlice name{};
  ASSERT_TRUE(KerMessFindStr(req, IE_SIP_STACK_LOCAL_USER_NAME, &name));
  EXPECT_EQ(std::string(name.ptr, name.len), "1001");
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(req, IE_SIP_STACK_USER_ID));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Id, 1002);
  EXPECT_EQ(sw.Count(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ), 1u);

  Response(kInvite, SIP_E_MSG_STATUS_TRYING);
  Response(kInvite, SIP_E_MSG_STATUS_RINGING);
  Response(kInvite, SIP_E_MSG_STATUS_RINGING);  // a second 180: CP hears once
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_ALERTING_IND, 1));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, SIP_PS_CP_PROCEEDING_IND), 1u);
  KerStrSlice leg{};
  ASSERT_TRUE(KerMessFindStr(cp.Last(KER_MESS_GROUP_CP, SIP_PS_CP_PROCEEDING_IND),
                             SIP_PS_CP_IE_PORT_CALL_LEG_ID, &leg));
  EXPECT_EQ(std::string(leg.ptr, leg.len), "out-1@h");
  // The session's URI scheme and transport go with the first report only.
  void* info =
      KerMessFindIe(cp.Last(KER_MESS_GROUP_CP, SIP_PS_CP_PROCEEDING_IND), SIP_PS_CP_IE_CALL_LEG_STACK_INFO);
  ASSERT_NE(info, nullptr);
  auto* transport = static_cast<int32_t*>(KerIeFindChild(info, IE_SIP_STACK_TRANSPORT));
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(*transport, SIP_E_MSG_TRANSPORT_TCP);
  EXPECT_EQ(
      KerMessFindIe(cp.Last(KER_MESS_GROUP_CP, SIP_PS_CP_ALERTING_IND), SIP_PS_CP_IE_CALL_LEG_STACK_INFO),
      nullptr);
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, SIP_PS_CP_ALERTING_IND), 1u);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck}));

  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kBye}));
  EXPECT_EQ(LastReason(), "Q.850;cause=17");
  Response(kBye, SIP_E_MSG_STATUS_OK);
  // The leg ends: CP's release is confirmed, SIP-Net lets the session go, the CR is detached.
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_CONF), 1u);
  ASSERT_EQ(net.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ), 1u);
  EXPECT_EQ(
      static_cast<SIP_STACK_S_SESSION_ID*>(
          KerMessFindIe(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ), IE_SIP_STACK_SESSION_ID))
          ->Id,
      kSession);
}

TEST_F(SipPsCall, FailedInviteReleasesTowardCpWithTheMappedCause) {
  struct Row {
    const char* name;
    int32_t status, cause;
  } rows[] = {
      {"486", SIP_E_MSG_STATUS_BUSY_HERE, CP_E_CAUSE_USER_BUSY},
      {"603", SIP_E_MSG_STATUS_DECLINE, CP_E_CAUSE_CALL_REJECT},
      {"404", SIP_E_MSG_STATUS_NOT_FOUND, CP_E_CAUSE_DESTINATION_UNKNOWN},
      {"480", SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE, CP_E_CAUSE_USER_NOT_RESPONDING},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    ++n;
    Setup();
    ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, n)) << r.name;
    Response(kInvite, SIP_E_MSG_STATUS_RINGING);
    Response(kInvite, r.status);
    ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, n)) << r.name;
    IE_S_CAUSE c = CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND);
    EXPECT_EQ(c.Value, r.cause) << r.name;
    EXPECT_EQ(c.Type, CP_E_CAUSE_TYPE_SIP) << r.name;
    FromCp(KER_MESS_ENUM_CP_CP_RELEASE_RESP);
    ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, n)) << r.name;
    EXPECT_EQ(net.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ), n) << r.name;
  }
}

TEST_F(SipPsCall, CpReleaseWhileRingingCancelsAndA200CrossingItIsAcknowledgedAndEnded) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_RINGING);
  FromCp(KER_MESS_ENUM_CP_CP_DISCONNECT_REQ, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kCancel}));
  EXPECT_EQ(LastReason(), "Q.850;cause=16");
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kCancel, kAck, kBye}));
  Response(kBye, SIP_E_MSG_STATUS_OK);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
}

TEST_F(SipPsCall, PeerByeEndsTheCallWithNormalClearing) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    SIP_STACK_S_TRACE_ADDR ta{11, 22, 33};
    KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
    void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, kBye, -1, -1};
    KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  IE_S_CAUSE c = CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND);
  EXPECT_EQ(c.Value, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  // The BYE is answered 200 on its own transaction.
  KerMess* r = net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE);
  ASSERT_NE(r, nullptr);
  auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(r, IE_SIP_STACK_TRACE_ADDR));
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(ta->Trans, 22u);
  auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
      KerIeFindChild(KerMessFindIe(r, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
  EXPECT_EQ(base->Status, SIP_E_MSG_STATUS_OK);
}

TEST_F(SipPsCall, ACallWithoutCallingAddressIsOfferedAsNobody) {
  Setup(nullptr);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 1));
  KerStrSlice name{};
  ASSERT_TRUE(KerMessFindStr(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ),
                             IE_SIP_STACK_LOCAL_USER_NAME, &name));
  EXPECT_EQ(std::string(name.ptr, name.len), "nobody");
}

TEST_F(SipPsCall, UnregisteredUserWithFakeAlertingWaitsAndIsCalledOnceItRegisters) {
  registered = false;
  shared.FakeAlertingEnable = 1;
  Setup();
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_FAKE_ALERTING_IND, 1));
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ), 0u);
  auto registers = [&] {
    ToPs(db, kSip, KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED, [](KerMess** m) {
      SIP_STACK_S_USER_ID u{1002, SIP_STACK_E_USER_TYPE_AOR};
      KerMessAddIe(m, &u, IE_SIP_STACK_USER_ID, sizeof u);
    });
  };
  // A registration that is gone again when the DB answers: the call keeps waiting for the next.
  registers();
  ASSERT_TRUE(db.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ, 2));
  EXPECT_EQ(Count(net, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ), 0u);
  // The user registers: the DB is asked again and now answers with a registration.
  registered = true;
  registers();
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1));
  EXPECT_EQ(db.Count(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ), 3u);
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, SIP_PS_CP_FAKE_ALERTING_IND), 1u);
}

TEST_F(SipPsCall, FakeAlertingEndsWithItsTimeoutWhenTheUserNeverRegisters) {
  registered = false;
  shared.FakeAlertingEnable = 1;
  shared.FakeAlertingTout = 20;
  Setup();
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, SIP_PS_CP_FAKE_ALERTING_IND), 1u);
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_FAKE_ALERTING_TIMEOUT_CLEARING);
  EXPECT_EQ(net.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ), 0u);
}

TEST_F(SipPsCall, OnlySpeechCallTypesAreCalled) {
  Setup("1001", 3);  // not a speech call type
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
  EXPECT_EQ(db.Count(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ), 0u);
}

TEST_F(SipPsCall, UnregisteredUserWithoutFakeAlertingIsUnknown) {
  registered = false;
  Setup();
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_DESTINATION_UNKNOWN);
  EXPECT_EQ(net.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ), 0u);
}

TEST_F(SipPsCall, AStaleSessionAnswerIsDestroyedAndChangesNothing) {
  Invite();
  ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, [](KerMess** m) {
    SIP_STACK_S_SESSION_ID sid{4711};
    KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    int32_t old = 99;
    KerMessAddIe(m, &old, IE_SIP_STACK_SESSION_CREATE_ID, 4);
  });
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 1));
  EXPECT_EQ(static_cast<SIP_STACK_S_SESSION_ID*>(
                KerMessFindIe(peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ),
                              IE_SIP_STACK_SESSION_ID))
                ->Id,
            4711u);
  // The call goes on with its own session.
  Response(kInvite, SIP_E_MSG_STATUS_RINGING);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_ALERTING_IND, 1));
}

TEST_F(SipPsCall, HoldAndRetrieveAreRefusedAndARedirectionHandsItsContactsToCp) {
  Invite();
  FromCp(KER_MESS_ENUM_CP_CP_HOLD_REQ);
  FromCp(KER_MESS_ENUM_CP_CP_RETRIEVE_REQ);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RETRIEVE_REJECT_CONF, 1));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_HOLD_REJECT_CONF), 1u);
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, [&](KerMess** m) {
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, -1, SIP_E_MSG_STATUS_MOVED_TEMPORARILY, -1};
    KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
    SIP_S_MSG_CSEQ cseq{1, kInvite};
    KerMessAddIe(m, &cseq, SIP_IE_MSG_HF_CSEQ, sizeof cseq);
    for (const char* who : {"a", "b"}) {
      void* contact = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_CONTACT, 0);
      KerMessAddChildStr(m, &contact, SIP_IE_MSG_USER_INFO, who);
    }
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  KerMess* rel = cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND);
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_DESTINATION_FORWARDED);
  void* env = KerMessFindIe(rel, SIP_PS_CP_IE_PORT_TRAVERSE_ENV);
  ASSERT_NE(env, nullptr);
  int contacts = 0;
  for (void* c = KerIeFindChild(env, SIP_IE_MSG_HF_CONTACT); c;
       c = KerIeFindNextChild(env, c, SIP_IE_MSG_HF_CONTACT))
    ++contacts;
  EXPECT_EQ(contacts, 2);
}

}  // namespace
