// Calls of a SIP-Ps connection on a running kernel, the DB service, SIP-Net and CP played by the
// doubles: outgoing from CP's set-up through the user answer, the session and the INVITE's
// responses; incoming from the offered session through the call reference and the INVITE to CP's
// answer; each up to the end of the call from either side.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "zrlib/sip/ps/tests/SipPsFixture.h"
#include "zrlib/sip/ps/tests/SipPsSdpNames.h"

using namespace sipps;

namespace {

constexpr uint16_t kSip = KER_MESS_GROUP_SIP_STACK;
constexpr CP_CR kCr = 501;
constexpr CP_CR kInCr = 601;
constexpr uint32_t kSession = 900;

class SipPsCall : public SipPsKernelTest {
 protected:
  bool registered = true;
  int32_t userType = SIP_STACK_E_USER_TYPE_AOR;
  SIP_STACK_S_CFG_PS_SHARED shared{0, 0, 0, 60000, -1, -1};
  SIP_STACK_S_CFG_PS_USER userCfg{0, 0, 0, 0};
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
    auto swBase = sw.answer;
    sw.answer = [this, swBase](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_SW &&
          (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ || m->Id == KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ ||
           m->Id == KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ))
        SwAnswer(m);
      else
        swBase(m);
    };
    auto cpBase = cp.answer;
    cp.answer = [this, cpBase](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CP && m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND) {
        KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP, 32);
        KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
        const CP_CR cr = kInCr + (distinctCrs ? 100 * crAllocs++ : 0);  // the first leg gets kInCr
        KerMessAddIe(&r, &cr, CP_IE_CR, 4);
        KerMessSend(r, m->SrcHandle);
      } else {
        cpBase(m);
      }
    };
    BringUp();
  }
  // The switch double: a channel offers "sw-offer", answers an offer with "sw-answer" (in its
  // confirmation and, as the switch does once the channel's media are placed, in
  // CHANNEL_MEDIA_CHANGED_IND; without reannounce a test sends that change itself), confirms every
  // check; swRefuse answers with a cause instead.
  std::atomic<bool> swRefuse{false};
  std::atomic<bool> reannounce{true};
  std::atomic<bool> streaming{true};
  std::atomic<int32_t> crAllocs{0};
  std::atomic<bool> distinctCrs{false};  // later legs get CRs of their own
  void SwAnswer(KerMess* m) {
    const int32_t type = SelectType(m);
    KerMess* r = KerMessNew(KER_MESS_GROUP_SW, uint16_t(m->Id + 1), 256);
    KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CR));
    if (swRefuse) {
      IE_S_CAUSE c{};
      c.Value = CP_E_CAUSE_DESTINATION_INCOMPATIBLE;
      KerMessAddIe(&r, &c, CP_IE_CAUSE, sizeof c);
      KerMessSend(r, m->SrcHandle);
      return;
    }
    SW_S_CHANNEL ch{7, 8};
    if (m->Id != KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ) KerMessAddIe(&r, &ch, SW_IE_OWN_CHANNEL, sizeof ch);
    const bool alloc = m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ;
    if (alloc && type == SIP_PS_SW_SDP_SEND_OFFER) {
      AddSdp(&r, "sw-offer", false, true);
    } else if (m->Id == KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ) {
      AddSdp(&r, "sw-answer", false, true);
    }
    KerMessSend(r, m->SrcHandle);
    // Media flow at once unless a test says otherwise, so established calls are not probed.
    if (alloc && streaming)
      SwMediaState(m->SrcHandle, *static_cast<CP_CR*>(KerMessFindIe(m, CP_IE_CR)), true);
    if (type == SIP_PS_SW_SDP_RECV_OFFER && m->Id != KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ && reannounce)
      SwMediaChanged(m->SrcHandle, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-answer",
                     *static_cast<CP_CR*>(KerMessFindIe(m, CP_IE_CR)));
  }
  void SwMediaState(KER_T_HANDLE to, CP_CR cr, bool on) {
    KerMess* i = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_STATE_IND, 128);
    KerMessAddIe(&i, &cr, CP_IE_CR, 4);
    void* box = KerMessAddIe(&i, nullptr, SW_IE_CHANNEL_INFO, 0);
    int32_t value = on ? 1 : 0;
    KerMessAddChildIe(&i, &box, &value, SIP_PS_SW_IE_MEDIA_STATE_INFO, 4);
    KerMessSendFrom(i, to, sw.handle);
  }
  void SwMediaChanged(KER_T_HANDLE to, uint16_t id, const char* name, CP_CR cr = kInCr) {
    KerMess* i = KerMessNew(KER_MESS_GROUP_SW, id, 256);
    KerMessAddIe(&i, &cr, CP_IE_CR, 4);
    AddSdp(&i, name, false, true);
    KerMessSendFrom(i, to, sw.handle);
  }
  // An incoming call with the peer's offer, the switch's "sw-answer-2" (version 2) and the CP's
  // connect; whether SIP-Ps sent its answer to the peer.
  bool AnsweredWithVersion2() {
    IncomingSetupWithSdp("peer-offer");
    if (!sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1)) return false;
    Sync();
    SwAnswerVersion(ps, "sw-answer-2", 2);
    FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
    return peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1);
  }
  // An incoming call answered with the switch's "sw-answer-2" (version 2); before the ACK the
  // switch sends it again (version 3) or a changed one; the requests SIP-Ps sent after the ACK.
  size_t ReinvitesAfterAChangeBeforeTheAck(bool changed) {
    if (!AnsweredWithVersion2()) return 99;
    Sync();
    SwAnswerVersion(ps, changed ? "sw-answer-3" : "sw-answer-2", 3);
    Sync();
    PeerRequest(SIP_E_MSG_METHOD_ACK, 6);
    if (!cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1)) return 99;
    if (changed) peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1);
    Sync();
    return Count(peer, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST) +
           Count(net, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
  }
  // The same call answered and acknowledged; then the switch sends its answer again (version 4) or
  // a changed one: the re-INVITEs SIP-Ps sent for it.
  size_t ReinvitesAfterAChangeInTheAnsweredCall(bool changed) {
    if (!AnsweredWithVersion2()) return 99;
    PeerRequest(SIP_E_MSG_METHOD_ACK, 6);
    if (!cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1)) return 99;
    Sync();
    const size_t before = Count(peer, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST) +
                          Count(net, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
    SwAnswerVersion(ps, changed ? "sw-answer-4" : "sw-answer-2", 4);
    if (changed) peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, before + 1);
    Sync();
    return Count(peer, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST) +
           Count(net, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST) - before;
  }
  // The switch's answer as a media change whose session attributes carry an origin version.
  void SwAnswerVersion(KER_T_HANDLE to, const char* name, uint64_t version) {
    KerMess* i = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, 256);
    KerMessAddIe(&i, &kInCr, CP_IE_CR, 4);
    KerMsgCursor cur;
    KerMsgCursorInit(&cur, &i);
    KerMsgCursorOpen(&cur, SW_IE_CHANNEL_INFO);
    KerMsgCursorOpen(&cur, SIP_PS_SDP_IE_SESSION);
    uint64_t a[6] = {1, version};  // the session attributes: origin id and version, then the rest
    KerMsgCursorAdd(&cur, a, SIP_PS_SDP_IE_SESSION_ATTRIB, sizeof a);
    KerMsgCursorAddStr(&cur, name, kSdpSessionName);
    KerMsgCursorLeave(&cur, 0);
    KerMessSendFrom(i, to, sw.handle);
  }
  // An incoming call whose caller has our answer "sw-answer" (version 1) in a 183 of early media;
  // the switch's descriptions {name, version} before CP's connect and before the caller's ACK. The
  // responses the caller got ("status:sdp"), then "|" and the SDPs of the requests sent after the
  // ACK.
  using Changes = std::vector<std::pair<const char*, uint64_t>>;
  std::string ReinvitesAfterStepsInTheAnsweredCall(const Changes& steps);
  std::string AnEarlyAnsweredCall(const Changes& beforeConnect, const Changes& beforeAck) {
    reannounce = false;
    IncomingSetupWithSdp("peer-offer");
    if (!sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1)) return "no channel";
    Sync();
    SwAnswerVersion(ps, "sw-answer", 1);
    Sync();
    ToPs(cp, KER_MESS_GROUP_CP, SIP_PS_CP_PROGRESS_INFO_REQ, [](KerMess** m) {
      KerMessAddIe(m, &kInCr, CP_IE_CR, 4);
      int32_t info = SIP_PS_CP_PROGRESS_INFO_IN_BAND_AVAILABLE;
      KerMessAddIe(m, &info, PS_CP_IE_PROGRESS_INFO, 4);
    });
    if (!peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1)) return "no 183";
    for (auto [name, version] : beforeConnect) SwAnswerVersion(ps, name, version);
    Sync();
    FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
    if (!peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 2)) return "no 200";
    Sync();
    for (auto [name, version] : beforeAck) SwAnswerVersion(ps, name, version);
    Sync();
    PeerRequest(SIP_E_MSG_METHOD_ACK, 6);
    if (!cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1)) return "no ACTIVE";
    Sync();
    std::string out;
    for (const std::string& a : PeerAnswers()) out += (out.empty() ? "" : ",") + a;
    out += "|";
    for (KerMess* m : peer.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)) out += SdpName(m) + ";";
    return out;
  }
  // The peer's requests and responses, "status:sdp" for each response SIP-Ps sent it.
  std::vector<std::string> PeerAnswers() {
    Sync();
    std::vector<std::string> out;
    for (KerMess* m : peer.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE)) {
      auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
          KerIeFindChild(KerMessFindIe(m, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
      out.push_back(std::to_string(SipStatusCodeValue(base->Status)) + ":" + SdpName(m));
    }
    return out;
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
    KerMessAddIe(&r, &userCfg, IE_SIP_STACK_CFG_PS_USER, sizeof userCfg);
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
  void Response(int32_t method, int32_t status, const char* reason = nullptr, const char* sdp = nullptr) {
    ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, [&](KerMess** m) {
      if (sdp) AddSdp(m, sdp);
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
  std::string AChangeWhileOurReinviteIsOut(uint16_t id, const char* name);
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
  // The session SIP-Net offers for an incoming INVITE, and then the INVITE itself.
  void Offer() {
    ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND, [](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      SIP_STACK_S_USER_ID u{1001, SIP_STACK_E_USER_TYPE_AOR};
      KerMessAddIe(m, &u, IE_SIP_STACK_USER_ID, sizeof u);
      SIP_STACK_S_TRACE_ADDR ta{1, 5, 9};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      NET_S_TCPUDP_ADDR local{}, remote{};
      local.Port = 5060;
      remote.Port = 5070;
      KerMessAddIe(m, &local, IE_SIP_STACK_SESSION_LOCAL_ADDR, sizeof local);
      KerMessAddIe(m, &remote, IE_SIP_STACK_SESSION_PEER_ADDR, sizeof remote);
    });
  }
  void PeerRequest(int32_t method, uint32_t trans, std::function<void(KerMess**)> add = nullptr) {
    ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      KerMessAddIe(m, &kInCr, CP_IE_CR, 4);
      SIP_STACK_S_TRACE_ADDR ta{1, trans, 9};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, method, -1, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      if (method == SIP_E_MSG_METHOD_INVITE) {
        void* ruri = KerMessAddChildIe(m, &head, nullptr, SIP_IE_MSG_URI, 0);
        (void)ruri;
      }
      if (add) add(m);
    });
  }
  void Invite(const char* called, const char* sdp = nullptr) {
    PeerRequest(SIP_E_MSG_METHOD_INVITE, 5, [&](KerMess** m) {
      if (sdp) AddSdp(m, sdp);
      void* from = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_FROM, 0);
      KerMessAddChildStr(m, &from, SIP_IE_MSG_DISPLAY_NAME, "Alice");
      void* uri = KerMessAddChildIe(m, &from, nullptr, SIP_IE_MSG_URI, 0);
      KerMessAddGrandchildStrSlice(m, &from, &uri, SIP_IE_MSG_USER_INFO, KerStrSlice{4, "1001"});
      void* to = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_TO, 0);
      void* turi = KerMessAddChildIe(m, &to, nullptr, SIP_IE_MSG_URI, 0);
      KerMessAddGrandchildStrSlice(m, &to, &turi, SIP_IE_MSG_USER_INFO,
                                   KerStrSlice{uint32_t(strlen(called)), called});
      KerMessAddStr(m, SIP_IE_MSG_HF_CALL_ID, "in-1@h");
    });
  }
  // Offered, accepted and set up toward CP, which knows the caller's channel once the switch has
  // confirmed it (CP answers no earlier: a connect before the confirmation finds no answer to send).
  void IncomingSetup() { IncomingSetupWithSdp(nullptr); }
  void IncomingSetupWithSdp(const char* sdp) {
    Offer();
    ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1));
    Invite("1002", sdp);
    ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, PS_CP_SETUP_IND, 1));
    if (!swRefuse) {
      ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_OWN_CHANNEL_INFO_IND, 1));
    }
  }
  void FromCpIn(uint16_t id, int32_t cause = -1) {
    ToPs(cp, KER_MESS_GROUP_CP, id, [&](KerMess** m) {
      KerMessAddIe(m, &kInCr, CP_IE_CR, 4);
      if (cause >= 0) {
        IE_S_CAUSE c{};
        c.Value = cause;
        KerMessAddIe(m, &c, CP_IE_CAUSE, sizeof c);
      }
    });
  }
  // The responses SIP-Ps sent to the peer's requests, as "trans:code[;Reason]".
  std::vector<std::string> PeerResponses() {
    Sync();
    std::vector<std::string> out;
    for (KerMess* m : peer.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE)) {
      auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
          KerIeFindChild(KerMessFindIe(m, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
      auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR));
      std::string e =
          std::to_string(ta ? ta->Trans : 0) + ":" + std::to_string(SipStatusCodeValue(base->Status));
      if (auto* r = static_cast<SIP_S_MSG_REASON*>(KerMessFindIe(m, SIP_IE_MSG_HF_REASON)))
        e += std::string(r->Protocol == SIP_E_MSG_REASON_PROTOCOL_Q850 ? ";Q.850 " : ";SIP ") +
             std::to_string(r->Cause);
      out.push_back(e);
    }
    return out;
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

TEST_F(SipPsCall, DisconnectToneHoldsTheByeUntilCpReleases) {
  userCfg.DisconnectTone = 1;
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_DISCONNECT_REQ, [](KerMess** m) {
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    IE_S_CAUSE c{};
    c.Value = CP_E_CAUSE_USER_BUSY;
    KerMessAddIe(m, &c, CP_IE_CAUSE, sizeof c);
    int32_t inBand = SIP_PS_CP_PROGRESS_INFO_IN_BAND_AVAILABLE;
    KerMessAddIe(m, &inBand, PS_CP_IE_PROGRESS_INFO, 4);
  });
  // The tone plays (the port's disconnect time, 30 s); the peer's re-INVITE meanwhile gets 487.
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck}));
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    SIP_STACK_S_TRACE_ADDR ta{1, 40, 9};
    KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
    void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, kInvite, -1, -1};
    KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  });
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
      KerIeFindChild(KerMessFindIe(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE), SIP_IE_MSG_HEAD),
                     SIP_IE_MSG_HEAD_BASE));
  EXPECT_EQ(SipStatusCodeValue(base->Status), 487);
  // CP's release ends the tone: the BYE carries the cause of the disconnect.
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kBye}));
  EXPECT_EQ(LastReason(), "Q.850;cause=17");
}

// A short disconnect time, so the guard of a BYE or a cancelled re-INVITE that gets no answer runs.
class SipPsByeGuard : public SipPsCall {
 protected:
  void SetUp() override {
    disconnectMs = 20;
    SipPsCall::SetUp();
  }
  // The leg is gone: its channel freed, CP told and the CR detached, SIP-Net's session let go.
  void ExpectLegGone(size_t n, const char* what) {
    ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, n)) << what;
    EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_CONF), n) << what;
    ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, n)) << what;
    ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, n)) << what;
  }
};

TEST_F(SipPsByeGuard, AByeThatGetsNoAnswerEndsTheLegAfterTheDisconnectTime) {
  // CP ends an answered call: the BYE goes and SIP-Net never answers it.
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kBye}));
  EXPECT_EQ(LastReason(), "Q.850;cause=17");
  ExpectLegGone(1, "release");

  // A 200 crossing CP's CANCEL is acknowledged and ended; that BYE gets no answer either.
  Setup();
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 4));
  Response(kInvite, SIP_E_MSG_STATUS_RINGING);
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kBye, kInvite, kCancel, kAck, kBye}));
  ExpectLegGone(2, "crossing 200");
  // The late final response of a leg that is gone changes nothing.
  Response(kBye, SIP_E_MSG_STATUS_REQUEST_TIMEOUT);
  Sync();
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_CONF), 2u);
  EXPECT_EQ(net.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ), 2u);
}

// A short object-monitor time, so a leg that lives longer is reported to the database.
class SipPsObjMon : public SipPsCall {
 protected:
  static constexpr uint32_t kPeriodMs = 1500;
  void SetUp() override {
    objMonMs = kPeriodMs;
    SipPsCall::SetUp();
  }
  // The DB double's object-monitor reports: {type, hTrans, hDlg, CR}.
  std::vector<std::vector<int64_t>> Reports() {
    std::vector<std::vector<int64_t>> out;
    for (KerMess* m : db.Of(kSip, KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE)) {
      auto* type = static_cast<int32_t*>(KerMessFindIe(m, IE_SIP_STACK_OBJ_MON_TYPE));
      auto* a = static_cast<SIP_STACK_S_OBJ_MON_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_OBJ_MON_ADDR));
      if (type && a) out.push_back({*type, int64_t(a->hTrans), int64_t(a->hDlg), a->CR});
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SipPsObjMon, LegsOutlivingTheirTimeAreReportedOnceWithTheirCrAndCreationTime) {
  KER_T_TIME_STAMP before = 0, after = 0;
  KerClockNow(&before);
  Invite();         // outgoing: made with CP's CR
  IncomingSetup();  // incoming: made without CR, which CP hands it afterwards
  KerClockNow(&after);
  ASSERT_TRUE(Eventually([&] { return db.Count(kSip, KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE) >= 2; }, 30000));
  EXPECT_EQ(Reports(), (std::vector<std::vector<int64_t>>{{SIP_STACK_E_OBJECT_MON_TYPE_PSCON, 0, 0, kCr},
                                                          {SIP_STACK_E_OBJECT_MON_TYPE_PSCON, 0, 0, kInCr}}));
  for (KerMess* m : db.Of(kSip, KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE)) {
    auto* created = static_cast<uint64_t*>(KerMessFindIe(m, IE_SIP_STACK_OBJ_MON_CREATE_TIME));
    ASSERT_NE(created, nullptr);
    EXPECT_GE(*created, before);
    EXPECT_LE(*created, after);
  }
  // Each is reported once: the monitor is no watchdog that repeats.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPeriodMs));
  EXPECT_EQ(Count(db, kSip, KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE), 2u);
}

TEST_F(SipPsObjMon, ALegEndedBeforeItsTimeIsNeverReported) {
  registered = false;  // the call ends at once: nobody to call
  const auto start = std::chrono::steady_clock::now();
  Setup();
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_RESP);  // CP's confirmation lets the leg go
  Sync();
  const auto gone = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPeriodMs));
  // Only a leg that went within its time can show it: a machine that took longer proves nothing.
  if (gone < std::chrono::milliseconds(kPeriodMs))
    EXPECT_EQ(Count(db, kSip, KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE), 0u);
  else
    printf("the leg took %lld ms to go, longer than its monitor time: nothing to check\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()));
}

TEST_F(SipPsCall, AByeSipNetRefusesToSendEndsTheLegAtOnce) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_USER_BUSY);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kBye}));
  // SIP-Net's own status for a request its dialog will not send names no CSeq.
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, [](KerMess** m) {
    SIP_STACK_S_SESSION_ID sid{kSession};
    KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, -1, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR, 500};
    KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  });
  // Well before the port's disconnect time (30 s): the leg goes with its channel.
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_CONF), 1u);
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_FREE_CHANNEL_REQ, 1));
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 1));
}

TEST_F(SipPsByeGuard, ACancelledReinviteWithoutFinalResponseSendsTheByeAndTheLegEnds) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-offer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  FromCp(SIP_PS_CP_CONNECT_RESP);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 2));
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ, "sw-new", kCr);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 3));
  // CP ends the call during our re-INVITE: CANCEL; neither it nor the BYE after it gets an answer.
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_USER_BUSY);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 5));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kInvite, kCancel, kBye}));
  EXPECT_EQ(LastReason(), "Q.850;cause=17");
  ExpectLegGone(1, "re-INVITE");
}

TEST_F(SipPsCall, InfoWithDtmfGoesToTheSwitchAndWithoutContentTypeGets400) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  auto info = [&](uint32_t trans, int32_t type, const char* symbols) {
    ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      SIP_STACK_S_TRACE_ADDR ta{1, trans, 9};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, SIP_E_MSG_METHOD_INFO, -1, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      if (type >= 0) KerMessAddIe(m, &type, SIP_IE_MSG_HF_CONTENT_TYPE, 4);
      for (const char* p = symbols; *p; ++p) {
        SIP_S_MSG_BODY_PBX_DTMF d{*p, 160};
        KerMessAddIe(m, &d, SIP_IE_MSG_BODY_PBX_DTMF, sizeof d);
      }
    });
  };
  info(50, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY, "5");
  info(51, -1, "");
  info(52, SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP, "9");  // not a DTMF body: 200, no key
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 3));
  std::vector<int32_t> codes;
  for (KerMess* m : net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE))
    codes.push_back(
        SipStatusCodeValue(static_cast<SIP_S_MSG_HEAD_BASE*>(
                               KerIeFindChild(KerMessFindIe(m, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE))
                               ->Status));
  EXPECT_EQ(codes, (std::vector<int32_t>{200, 400, 200}));
  auto keys = sw.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND);
  ASSERT_EQ(keys.size(), 1u);
  auto* sym = static_cast<SW_S_STACK_DTMF_SYMBOL*>(KerMessFindIe(keys[0], SW_IE_STACK_DTMF_SYMBOL));
  EXPECT_EQ(sym->Symbol, '5');
  EXPECT_EQ(sym->Duration, 160u);
}

// SIP-Net hands an INFO's body over as text (field 550 with its Content-Length): the keys are read
// from it, and a DTMF body that does not read is refused.
TEST_F(SipPsCall, InfoBodiesAsSipNetHandsThemOverAreReadForTheirKeys) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  auto info = [&](uint32_t trans, int32_t type, const std::string& body) {
    ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      SIP_STACK_S_TRACE_ADDR ta{1, trans, 9};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, SIP_E_MSG_METHOD_INFO, -1, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      KerMessAddIe(m, &type, SIP_IE_MSG_HF_CONTENT_TYPE, 4);
      const uint32_t len = uint32_t(body.size());
      KerMessAddIe(m, &len, SIP_IE_MSG_HF_CONTENT_LENGTH, 4);
      KerMessAddIe(m, body.c_str(), SIP_IE_MSG_BODY, int32_t(body.size() + 1));
    });
  };
  info(60, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY, "Signal=5\r\nDuration=160\r\n");
  info(61, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF, "12\r\n");
  info(62, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF, "1x\r\n");
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 3));
  std::vector<int32_t> codes;
  for (KerMess* m : net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE))
    codes.push_back(
        SipStatusCodeValue(static_cast<SIP_S_MSG_HEAD_BASE*>(
                               KerIeFindChild(KerMessFindIe(m, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE))
                               ->Status));
  EXPECT_EQ(codes, (std::vector<int32_t>{200, 200, 400}));
  std::string symbols;
  std::vector<uint32_t> durations;
  for (KerMess* k : sw.Of(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_IND)) {
    auto* sym = static_cast<SW_S_STACK_DTMF_SYMBOL*>(KerMessFindIe(k, SW_IE_STACK_DTMF_SYMBOL));
    symbols += sym->Symbol;
    durations.push_back(sym->Duration);
  }
  EXPECT_EQ(symbols, "512") << "the refused body sends no key";
  ASSERT_FALSE(durations.empty());
  EXPECT_EQ(durations[0], 160u);
}

TEST_F(SipPsCall, LosingTheSessionEndsTheCallButOnlyFromTheSessionsOwnDialog) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  auto destroyed = [&](Double& from) {
    ToPs(from, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND, [](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    });
  };
  destroyed(peer);  // not the session's dialog: ignored
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND), 0u);
  destroyed(net);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  // The dialog is gone already: the leg sends no BYE and no SESSION_DESTROY_REQ of its own.
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_RESP);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck}));
  EXPECT_EQ(net.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ), 0u);
}

TEST_F(SipPsCall, OptionsInACallAnswersWithOneAcceptedTypeAndTheChannelOptionsForSdp) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  auto options = [&](uint32_t trans, int64_t accept) {
    ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      SIP_STACK_S_TRACE_ADDR ta{1, trans, 9};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, SIP_E_MSG_METHOD_OPTIONS, -1, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      if (accept >= 0) {
        SIP_S_MSG_ACCEPT a{uint32_t(accept)};
        KerMessAddIe(m, &a, SIP_IE_MSG_HF_ACCEPT, sizeof a);
      }
    });
  };
  options(60, -1);  // no Accept: SDP
  options(61,
          (1 << SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN) | (1 << SIP_E_MSG_CONTENT_TYPE_APPLICATION_JSON));  // JSON
  options(62, 1 << SIP_E_MSG_CONTENT_TYPE_APPLICATION_BROADSOFT);  // none of ours: SDP
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 3));
  auto answers = net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE);
  struct Row {
    uint32_t accept;
    bool body;
  } want[] = {{1u << SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP, true},
              {1u << SIP_E_MSG_CONTENT_TYPE_APPLICATION_JSON, false},
              {1u << SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP, true}};
  for (size_t i = 0; i < 3; ++i) {
    auto* a = static_cast<SIP_S_MSG_ACCEPT*>(KerMessFindIe(answers[i], SIP_IE_MSG_HF_ACCEPT));
    ASSERT_NE(a, nullptr) << i;
    EXPECT_EQ(a->Part1, want[i].accept) << i;
    EXPECT_EQ(KerMessFindIe(answers[i], SIP_PS_SDP_IE_SESSION) != nullptr, want[i].body) << i;
  }
}

TEST_F(SipPsCall, NoAnswerCancelsAndTheCallLengthEndsWithABye) {
  // The peer rings but nobody answers within AlertingTout: CANCEL without Reason, USER_NOT_RESPONDING.
  shared.AlertingTout = 20;
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_RINGING);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 2));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kCancel}));
  EXPECT_EQ(LastReason(), "none");
  Response(kInvite, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_USER_NOT_RESPONDING);
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_RESP);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));

  // An answered call lasts ActiveTout: then BYE with NORMAL_CALL_CLEARING.
  shared.AlertingTout = -1;
  shared.ActiveTout = 20;
  Setup();
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 3));
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  FromCp(SIP_PS_CP_CONNECT_RESP);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 5));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kCancel, kInvite, kAck, kBye}));
  EXPECT_EQ(LastReason(), "Q.850;cause=16");
}

TEST_F(SipPsCall, CpReleasingAnAnsweredIncomingCallWaitsForTheAckThenSendsBye) {
  IncomingSetup();
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  FromCpIn(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_CALL_REJECT);
  // The 200 is out and its ACK not yet in: no BYE yet.
  EXPECT_EQ(Count(peer, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST), 0u);
  PeerRequest(kAck, 6);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1));
  KerMess* bye = peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
  auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
      KerIeFindChild(KerMessFindIe(bye, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
  EXPECT_EQ(base->Method, kBye);
  auto* r = static_cast<SIP_S_MSG_REASON*>(KerMessFindIe(bye, SIP_IE_MSG_HF_REASON));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Cause, 21);
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF), 0u);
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

TEST_F(SipPsCall, IncomingCallIsAcceptedSetUpTowardCpAnsweredAndEndedByThePeer) {
  Offer();
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1));
  // The user query names the session's user as terminal; the acceptance carries the reference.
  KerMess* q = db.Last(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(q, PS_CP_IE_TERMINAL)), 1001);
  KerMess* accept = peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP);
  EXPECT_EQ(KerMessFindIe(accept, SIP_IE_MSG_STATUS), nullptr);
  void* ref = KerMessFindIe(accept, IE_SIP_STACK_SESSION_REF);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(KerIeFindChild(ref, CP_IE_CR)), kInCr);

  Invite("1002");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, PS_CP_SETUP_IND, 1));
  KerMess* setup = cp.Last(KER_MESS_GROUP_CP, PS_CP_SETUP_IND);
  PsCallAddress calling{}, called{};
  ASSERT_TRUE(PsReadCallAddress(setup, PS_CP_IE_CALLING_ADDRESS, &calling));
  ASSERT_TRUE(PsReadCallAddress(setup, PS_CP_IE_CALLED_ADDRESS, &called));
  EXPECT_STREQ(calling.Info, "1001");
  EXPECT_STREQ(called.Info, "1002");  // the Request-URI has no user: the To user
  KerStrSlice name{}, leg{};
  ASSERT_TRUE(KerMessFindStr(setup, PS_CP_IE_CALLING_NAME, &name));
  EXPECT_EQ(std::string(name.ptr, name.len), "Alice");
  ASSERT_TRUE(KerMessFindStr(setup, SIP_PS_CP_IE_PORT_CALL_LEG_ID, &leg));
  EXPECT_EQ(std::string(leg.ptr, leg.len), "in-1@h");
  EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(setup, PS_CP_IE_CALL_TYPE)), SIP_PS_CP_CALL_TYPE_VOICE);
  EXPECT_NE(KerMessFindIe(setup, SIP_PS_CP_IE_SENDING_COMPLETE), nullptr);

  FromCpIn(SIP_PS_CP_ALERTING_REQ);
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  // The INVITE had no offer: the 200 carries the switch's, the ACK's answer is checked first.
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 2));
  EXPECT_EQ(SelectType(sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ)),
            SIP_PS_SW_SDP_SEND_OFFER);
  // An INFO before the ACK is answered without the offer.
  PeerRequest(SIP_E_MSG_METHOD_INFO, 8, [](KerMess** m) {
    int32_t type = SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN;
    KerMessAddIe(m, &type, SIP_IE_MSG_HF_CONTENT_TYPE, 4);
  });
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 3));
  EXPECT_EQ(PeerAnswers().back(), "200:none");
  PeerRequest(kAck, 6, [](KerMess** m) { AddSdp(m, "peer-answer"); });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1));
  KerMess* check = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ);
  EXPECT_EQ(SelectType(check), SIP_PS_SW_SDP_RECV_ANSWER);
  EXPECT_EQ(SdpName(check), "peer-answer");
  EXPECT_EQ(PeerAnswers(), (std::vector<std::string>{"180:none", "200:sw-offer", "200:none"}));
  PeerRequest(kBye, 7);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  // 180 and 200 on the INVITE's transaction, 200 on the BYE's.
  EXPECT_EQ(PeerResponses(), (std::vector<std::string>{"5:180", "5:200", "8:200", "7:200"}));
}

TEST_F(SipPsCall, CpEndingAnIncomingCallAnswersTheInviteWithTheMappedStatusAndReason) {
  struct Row {
    const char* name;
    uint16_t message;
    int32_t cause;
    const char* answer;
  } rows[] = {
      {"busy", KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_USER_BUSY, "5:486;Q.850 17"},
      {"rejected", KER_MESS_ENUM_CP_CP_DISCONNECT_REQ, CP_E_CAUSE_CALL_REJECT, "5:603;Q.850 21"},
      {"disabled", KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_DESTINATION_DISABLED, "5:403;Q.850 87"},
      {"reject request", SIP_PS_CP_REJECT_REQ, -1, "5:403;Q.850 87"},
      {"elsewhere", KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_UNSELECTED_USER_CLEARING, "5:500;SIP 200"},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    ++n;
    Offer();
    ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, n)) << r.name;
    Invite("1002");
    ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, PS_CP_SETUP_IND, n)) << r.name;
    FromCpIn(r.message, r.cause);
    ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, n)) << r.name;
    EXPECT_EQ(PeerResponses().back(), r.answer) << r.name;
    FromCpIn(KER_MESS_ENUM_CP_CP_RELEASE_RESP);
    ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, n)) << r.name;
  }
}

TEST_F(SipPsCall, PeerCancelReleasesTheIncomingCallWithTheCancelsCause) {
  IncomingSetup();
  PeerRequest(kCancel, 8, [](KerMess** m) {
    auto* r = static_cast<SIP_S_MSG_REASON*>(KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_REASON, 9));
    r->Protocol = SIP_E_MSG_REASON_PROTOCOL_SIP;
    r->Cause = 200;
    r->Text[0] = 0;
  });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_UNSELECTED_USER_CLEARING);
  EXPECT_TRUE(PeerResponses().empty());  // SIP-Net answers the CANCEL and the INVITE itself
}

TEST_F(SipPsCall, SessionOfAnUnknownUserIsRefusedWith404AndAFirstRequestOtherThanInviteGets481) {
  // No user configuration in the answer: 404.
  auto dbCall = db.answer;
  db.answer = [this, dbCall](KerMess* m) {
    if (m->Group != kSip || m->Id != KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ) return dbCall(m);
    KerMess* r = KerMessNew(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF, 64);
    KerMessAddIeCopy(&r, KerMessFindIe(m, IE_PS_VIRT_ADDR));
    KerMessAddIeCopy(&r, KerMessFindIe(m, CP_IE_CR));
    KerMessSendFrom(r, ps, db.handle);
  };
  Offer();
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1));
  auto* st = static_cast<int32_t*>(
      KerMessFindIe(peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP), SIP_IE_MSG_STATUS));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(SipStatusCodeValue(*st), 404);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 1));

  // An accepted session whose first request is a BYE: 481, and the leg goes.
  db.answer = dbCall;
  Offer();
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 2));
  PeerRequest(kBye, 12);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, 2));
  EXPECT_EQ(PeerResponses(), (std::vector<std::string>{"12:481"}));
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, PS_CP_SETUP_IND), 0u);
}

// ---- media: offer and answer with the switch ----

TEST_F(SipPsCall, IncomingOfferGoesToTheSwitchAndThe200CarriesItsLatestAnswer) {
  shared.SdpSrtpMode = 2;
  IncomingSetupWithSdp("peer-offer");
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1));
  KerMess* alloc = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ);
  auto* sel = static_cast<SipPsSdpSelect*>(
      KerIeFindChild(KerMessFindIe(alloc, SW_IE_CHANNEL_INFO), SW_IE_CHANNEL_SELECT_INFO));
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->SelectType, SIP_PS_SW_CHANNEL_SELECT_TYPE_SDP);
  EXPECT_EQ(sel->Type, SIP_PS_SW_SDP_RECV_OFFER);
  EXPECT_EQ(sel->Flags, SIP_PS_SW_SDP_FLAG_PROGRESS_AV);
  EXPECT_EQ(sel->SrtpMode, 2);
  EXPECT_EQ(sel->MptProfileId, -1);
  EXPECT_EQ(sel->RecvMonitoring, 5000);
  EXPECT_EQ(SdpName(alloc), "peer-offer");
  // The INVITE names no transport addresses: the session's go to the switch, with the user.
  void* info = KerMessFindIe(alloc, SW_IE_CHANNEL_INFO);
  auto* local = static_cast<NET_S_TCPUDP_ADDR*>(KerIeFindChild(info, SIP_PS_SW_IE_TCPUPD_LOCAL_ADDR));
  auto* remote = static_cast<NET_S_TCPUDP_ADDR*>(KerIeFindChild(info, SIP_PS_SW_IE_TCPUPD_PEER_ADDR));
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->Port, 5060u);
  EXPECT_EQ(remote->Port, 5070u);
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerIeFindChild(info, IE_SIP_STACK_USER_ID));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Id, 1001);  // the session's user
  // The switch changes its answer before CP answers: the 200 carries the change.
  Sync();
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-answer-2");
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  EXPECT_EQ(PeerAnswers(), (std::vector<std::string>{"200:sw-answer-2"}));
  PeerRequest(kAck, 6);  // no body: the answer was ours
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1));
  EXPECT_EQ(Count(sw, KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ), 0u);
}

// Between our 200 and its ACK the switch may send its answer again with the origin's version
// counted up: that is no change and goes out as no re-INVITE; a changed description does.
TEST_F(SipPsCall, TheSwitchRepeatingItsAnswerBeforeTheAckMakesNoReinvite) {
  EXPECT_EQ(ReinvitesAfterAChangeBeforeTheAck(false), 0u);
}
TEST_F(SipPsCall, TheSwitchChangingItsAnswerBeforeTheAckMakesOneReinvite) {
  EXPECT_EQ(ReinvitesAfterAChangeBeforeTheAck(true), 1u);
}
// In the answered call the same holds: the switch re-announcing its description (a tone joined
// its mixer and left it) is no change, and a re-INVITE there dropped peers that take none.
TEST_F(SipPsCall, TheSwitchRepeatingItsAnswerInTheAnsweredCallMakesNoReinvite) {
  EXPECT_EQ(ReinvitesAfterAChangeInTheAnsweredCall(false), 0u);
}
TEST_F(SipPsCall, TheSwitchChangingItsAnswerInTheAnsweredCallMakesOneReinvite) {
  EXPECT_EQ(ReinvitesAfterAChangeInTheAnsweredCall(true), 1u);
}

// Call control disconnects and connects the channels of a call being answered and the switch
// announces each step (the channel standing alone, then joined again): the steps that follow each
// other within a moment give one re-INVITE with the latest, none when the latest is what the
// caller holds. The SDPs of the requests sent after the ACK.
std::string SipPsCall::ReinvitesAfterStepsInTheAnsweredCall(const Changes& steps) {
  if (!AnsweredWithVersion2()) return "not answered";
  PeerRequest(SIP_E_MSG_METHOD_ACK, 6);
  if (!cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1)) return "no ACTIVE";
  Sync();
  for (auto [name, version] : steps) SwAnswerVersion(ps, name, version);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * SIP_PS_SDP_ANSWER_WAIT_MS));
  std::string out;
  for (KerMess* m : peer.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)) out += SdpName(m) + ";";
  return out;
}
TEST_F(SipPsCall, ChangesInARowInTheAnsweredCallGoAsOneReinviteWithTheLatest) {
  EXPECT_EQ(ReinvitesAfterStepsInTheAnsweredCall({{"sw-alone", 3}, {"sw-joined", 4}}), "sw-joined;");
}
TEST_F(SipPsCall, ChangesBackToWhatTheCallerHoldsMakeNoReinvite) {
  EXPECT_EQ(ReinvitesAfterStepsInTheAnsweredCall({{"sw-alone", 3}, {"sw-answer-2", 4}}), "");
}

// CP forks an incoming call only once it knows the caller's channel.
TEST_F(SipPsCall, AnIncomingCallsChannelIsReportedToCpOnceTheSwitchConfirmsIt) {
  IncomingSetupWithSdp("peer-offer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_OWN_CHANNEL_INFO_IND, 1));
  KerMess* info = cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_OWN_CHANNEL_INFO_IND);
  auto* own = static_cast<SW_S_CHANNEL*>(KerMessFindIe(info, SW_IE_OWN_CHANNEL));
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->Upstream, -1);
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, PS_CP_SETUP_IND), 1u);
}

TEST_F(SipPsCall, EarlyMediaSends183WithTheSwitchsAnswer) {
  IncomingSetupWithSdp("peer-offer");
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1));
  Sync();
  ToPs(cp, KER_MESS_GROUP_CP, SIP_PS_CP_PROGRESS_INFO_REQ, [](KerMess** m) {
    KerMessAddIe(m, &kInCr, CP_IE_CR, 4);
    int32_t info = SIP_PS_CP_PROGRESS_INFO_IN_BAND_AVAILABLE;
    KerMessAddIe(m, &info, PS_CP_IE_PROGRESS_INFO, 4);
  });
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  EXPECT_EQ(PeerAnswers(), (std::vector<std::string>{"183:sw-answer"}));
  // The 200 repeats the answer the caller has, at once: the switch changing its answer right
  // behind CP's connect (its channels being connected) changes the 200 no more, and its change
  // goes out as a re-INVITE once the call is up.
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-answer-2");
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 2));
  EXPECT_EQ(PeerAnswers(), (std::vector<std::string>{"183:sw-answer", "200:sw-answer"}));
  PeerRequest(kAck, 6);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1));
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1));
  EXPECT_EQ(SdpName(peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)), "sw-answer-2");
}

// The switch's change may also come between the caller's early answer and CP's connect (direct
// media: the callee's answer places the caller's media while CP's connect is on its way). The
// caller keeps the answer of its 183, in the 200 too (a second answer there is no change a caller
// takes: it kept sending where the switch no longer listens), and gets the latest change in one
// re-INVITE once the call is up; none when the switch came back to the answer the caller holds.
TEST_F(SipPsCall, AChangeBeforeTheConnectOfAnEarlyAnsweredCallGoesAsOneReinvite) {
  EXPECT_EQ(AnEarlyAnsweredCall({{"sw-answer-2", 2}}, {}), "183:sw-answer,200:sw-answer|sw-answer-2;");
}
TEST_F(SipPsCall, OnlyTheLatestOfTwoChangesAroundTheConnectGoesAsReinvite) {
  EXPECT_EQ(AnEarlyAnsweredCall({{"sw-answer-2", 2}}, {{"sw-answer-3", 3}}),
            "183:sw-answer,200:sw-answer|sw-answer-3;");
}
TEST_F(SipPsCall, AChangeUndoneBeforeTheAckMakesNoReinvite) {
  EXPECT_EQ(AnEarlyAnsweredCall({{"sw-answer-2", 2}}, {{"sw-answer", 3}}), "183:sw-answer,200:sw-answer|");
}
TEST_F(SipPsCall, TheEarlyAnswerRepeatedBeforeTheConnectMakesNoReinvite) {
  EXPECT_EQ(AnEarlyAnsweredCall({{"sw-answer", 2}}, {}), "183:sw-answer,200:sw-answer|");
}

TEST_F(SipPsCall, AnAckWithoutTheAnswerToOur200sOfferEndsTheCallWithABye) {
  IncomingSetup();
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  PeerRequest(kAck, 6);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1));
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF), 0u);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
}

TEST_F(SipPsCall, AnOfferTheSwitchRefusesIsAnswered488) {
  swRefuse = true;
  IncomingSetupWithSdp("peer-offer");
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  EXPECT_EQ(PeerResponses(), (std::vector<std::string>{"5:488;Q.850 88"}));
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
}

TEST_F(SipPsCall, OutgoingOfferIsCheckedEarlyOn183AndFinallyOn200) {
  shared.SdpGiveOffer = 1;
  Invite();
  KerMess* invite = net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
  EXPECT_EQ(SdpName(invite), "sw-offer");
  EXPECT_EQ(SelectType(sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ)),
            SIP_PS_SW_SDP_SEND_OFFER);
  Response(kInvite, SIP_E_MSG_STATUS_SESSION_PROGRESS, nullptr, "peer-early");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_PROGRESS_INFO_IND, 1));
  KerMess* early = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ);
  EXPECT_EQ(SelectType(early), SIP_PS_SW_SDP_RECV_EARLY_ANSWER);
  EXPECT_EQ(SdpName(early), "peer-early");
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-answer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  KerMess* final = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ);
  EXPECT_EQ(SelectType(final), SIP_PS_SW_SDP_RECV_ANSWER);
  EXPECT_EQ(SdpName(final), "peer-answer");
  FromCp(SIP_PS_CP_CONNECT_RESP);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck}));
  EXPECT_EQ(SdpName(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)), "none");
}

TEST_F(SipPsCall, WithoutSdpGiveOfferThe200sOfferGoesToTheSwitchAndTheAckCarriesItsAnswer) {
  Invite();
  EXPECT_EQ(SdpName(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)), "none");
  EXPECT_EQ(SelectType(sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ)),
            SIP_PS_SW_SDP_NO_OFFER);
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-offer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  KerMess* realloc = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ);
  EXPECT_EQ(SelectType(realloc), SIP_PS_SW_SDP_RECV_OFFER);
  EXPECT_EQ(SdpName(realloc), "peer-offer");
  // CP gives up before its answer: the ACK still answers the offer, the BYE carries nothing.
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kBye}));
  auto sent = net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
  EXPECT_EQ(SdpName(sent[1]), "sw-answer");
  EXPECT_EQ(SdpName(sent[2]), "none");
}

// The switch confirms a 200's offer before the channel's media are placed (the description of the
// confirmation names no address yet) and answers it in a media change once CP has connected the
// channel; CP's connect may come first. The ACK waits for that answer and carries it, so no
// re-INVITE follows; CP's release meanwhile sends the ACK and the BYE, and nothing after them.
TEST_F(SipPsCall, TheAckOfA200sOfferWaitsForTheSwitchsAnswerWhenCpConnectsFirst) {
  reannounce = false;
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-offer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  FromCp(SIP_PS_CP_CONNECT_RESP);
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-answer-2", kCr);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 2));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck}));
  EXPECT_EQ(SdpName(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)), "sw-answer-2");
  // The switch repeats what the callee has: still no re-INVITE.
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-answer-2", kCr);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck}));
}
TEST_F(SipPsCall, CpReleasingWhileTheAckWaitsForTheSwitchSendsAckAndByeOnly) {
  reannounce = false;
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-offer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  FromCp(SIP_PS_CP_CONNECT_RESP);
  FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_NORMAL_CALL_CLEARING);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 3));
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-answer-2", kCr);
  // Past the wait: its timer finds the ACK gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * SIP_PS_SDP_ANSWER_WAIT_MS));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kBye}));
}

// A change the switch asks for while our answer is checked that is only the offer the callee has,
// its version counted up, makes no re-INVITE once the call is up; the switch is confirmed.
TEST_F(SipPsCall, AKeptChangeThatIsTheOfferTheCalleeHasMakesNoReinviteAndIsConfirmed) {
  shared.SdpGiveOffer = 1;
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-answer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ, "sw-offer", kCr);
  Sync();
  FromCp(SIP_PS_CP_CONNECT_RESP);
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF, 1));
  EXPECT_EQ(KerMessFindIe(sw.Last(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF), CP_IE_CAUSE), nullptr);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck}));
}

// The peer's re-INVITEs on an established incoming call, one after the other: hold and retrieve
// through CP, the refusals, and the requests that cannot be served.
TEST_F(SipPsCall, PeerReinvitesHoldAndRetrieveThroughCpAndTheRefusalsLeaveTheCallUsable) {
  IncomingSetupWithSdp("peer-offer");
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ, 1));
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  PeerRequest(kAck, 6);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1));
  size_t n = 1;
  auto reinvite = [&](uint32_t trans, const char* sdp, bool hold) {
    PeerRequest(kInvite, trans, [&](KerMess** m) {
      if (sdp) AddSdp(m, sdp, hold);
    });
  };
  auto ack = [&](uint32_t trans) { PeerRequest(kAck, trans); };
  // No SDP: 400, nothing else.
  reinvite(10, nullptr, false);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, ++n));
  // Hold: CP hears of it; a second INVITE meanwhile gets 500; CP accepts, the switch answers.
  reinvite(11, "hold-1", true);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_HOLD_IND, 1));
  reinvite(12, "other", false);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, ++n));
  FromCpIn(KER_MESS_ENUM_CP_CP_HOLD_ACCEPT_RESP);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, ++n));
  EXPECT_EQ(SdpName(sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ)), "hold-1");
  ack(11);
  // Held already: a hold again is 400.
  reinvite(13, "hold-2", true);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, ++n));
  // Retrieve refused by CP: 488, and the call takes the next re-INVITE.
  reinvite(14, "resume-1", false);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RETRIEVE_IND, 1));
  FromCpIn(KER_MESS_ENUM_CP_CP_RETRIEVE_REJECT_RESP);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, ++n));
  reinvite(15, "resume-2", false);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RETRIEVE_IND, 2));
  FromCpIn(KER_MESS_ENUM_CP_CP_RETRIEVE_ACCEPT_RESP);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, ++n));
  ack(15);
  EXPECT_EQ(PeerResponses(),
            (std::vector<std::string>{"5:200", "10:400", "12:500", "11:200", "13:400", "14:488", "15:200"}));
  EXPECT_EQ(PeerAnswers().back(), "200:sw-answer");
  EXPECT_EQ(SdpName(sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ)), "resume-2");
  // Still up: the peer's BYE ends it normally.
  PeerRequest(kBye, 16);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_NORMAL_CALL_CLEARING);
}

TEST_F(SipPsCall, ASwitchMediaChangeIsSentAsReinviteAndConfirmedWithItsResult) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-offer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  FromCp(SIP_PS_CP_CONNECT_RESP);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 2));
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ, "sw-new", kCr);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 3));
  EXPECT_EQ(SdpName(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)), "sw-new");
  // The switch hears nothing until the peer has answered; the peer's own INVITE meanwhile is 491.
  EXPECT_EQ(Count(sw, KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF), 0u);
  ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [](KerMess** m) {
    SIP_STACK_S_SESSION_ID sid{kSession};
    KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, SIP_E_MSG_METHOD_INVITE, -1, -1};
    KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  });
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
      KerIeFindChild(KerMessFindIe(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE), SIP_IE_MSG_HEAD),
                     SIP_IE_MSG_HEAD_BASE));
  EXPECT_EQ(SipStatusCodeValue(base->Status), 491);
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-new");
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF, 1));
  KerMess* conf = sw.Last(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF);
  EXPECT_EQ(SelectType(conf), SIP_PS_SW_SDP_RECV_ANSWER);
  EXPECT_EQ(SdpName(conf), "peer-new");
  EXPECT_EQ(KerMessFindIe(conf, CP_IE_CAUSE), nullptr);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kInvite, kAck}));
  // A refused change is confirmed with its cause.
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ, "sw-newer", kCr);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 5));
  Response(kInvite, SIP_E_MSG_STATUS_NOT_ACCEPTABLE_HERE);
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF, 2));
  EXPECT_NE(KerMessFindIe(sw.Last(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF), CP_IE_CAUSE),
            nullptr);
  EXPECT_EQ(Requests().size(), 5u);  // no ACK for a refusal (SIP-Net acknowledges it)
}

// An answered outgoing call whose callee has our re-INVITE with the switch's change "sw-new"; while
// it is out the switch makes another change (a request or an announcement, id) named name. Every
// re-INVITE is answered in turn ("peer-new", then "peer-newer"): the requests after the first ACK
// (an INVITE as its SDP, an ACK as "ack"), then "|" and the switch's confirmations (the answer they
// carry, "none" without one).
std::string SipPsCall::AChangeWhileOurReinviteIsOut(uint16_t id, const char* name) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-offer");
  if (!cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1)) return "no connect";
  FromCp(SIP_PS_CP_CONNECT_RESP);
  if (!net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 2)) return "no ACK";
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-new", kCr);
  if (!net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 3)) return "no re-INVITE";
  SwMediaChanged(ps, id, name, kCr);
  Sync();
  std::string confsBefore = std::to_string(Count(sw, KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF));
  for (const char* answer : {"peer-new", "peer-newer"}) {
    // An announced change goes once it has settled (PS_SDP_TIMER).
    Eventually([&] { return Requests().back() == kInvite; }, 4 * SIP_PS_SDP_ANSWER_WAIT_MS);
    if (Requests().back() != kInvite) break;
    const size_t n = Count(net, kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
    Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, answer);
    if (!net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, n + 1)) return "no ACK of a re-INVITE";
  }
  std::string out;
  const std::vector<KerMess*> sent = net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
  const std::vector<int32_t> methods = Requests();
  for (size_t i = 2; i < sent.size(); ++i) out += (methods[i] == kAck ? "ack" : SdpName(sent[i])) + ";";
  out += "|";
  for (KerMess* m : sw.Of(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF)) out += SdpName(m) + ";";
  return confsBefore + " before the answer: " + out;
}

// A change the switch makes while our re-INVITE is out with an earlier one (direct media: the
// other side moved its media while the callee had not answered the re-INVITE that told it the
// other side's address) goes in a re-INVITE of its own once the callee has answered. A request
// of the switch is confirmed with the answer to its own offer, never at once (the switch took the
// change as made and the callee kept the earlier description), nor with the answer to the offer
// before it; a change that is the description the callee then holds makes no re-INVITE.
TEST_F(SipPsCall, ARequestWhileOurReinviteIsOutGoesInTheNextAndIsConfirmedWithItsAnswer) {
  EXPECT_EQ(AChangeWhileOurReinviteIsOut(SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ, "sw-newer"),
            "0 before the answer: sw-new;ack;sw-newer;ack;|peer-newer;");
}
TEST_F(SipPsCall, AnAnnouncedChangeWhileOurReinviteIsOutGoesInTheNext) {
  EXPECT_EQ(AChangeWhileOurReinviteIsOut(SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, "sw-newer"),
            "0 before the answer: sw-new;ack;sw-newer;ack;|peer-new;peer-newer;");
}
TEST_F(SipPsCall, ARequestForWhatOurReinviteOffersMakesNoSecondAndIsConfirmedOnceAnswered) {
  EXPECT_EQ(AChangeWhileOurReinviteIsOut(SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ, "sw-new"),
            "0 before the answer: sw-new;ack;|none;");
}

TEST_F(SipPsCall, AChangeWhileTheAnswerIsCheckedGoesOutOnceActiveAndAMediaErrorEndsTheCall) {
  shared.SdpGiveOffer = 1;
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-answer");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  // Connected, not yet acknowledged: the switch's change waits, unconfirmed, for the call.
  SwMediaChanged(ps, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ, "sw-later", kCr);
  Sync();
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite}));
  FromCp(SIP_PS_CP_CONNECT_RESP);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 3));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kInvite}));
  EXPECT_EQ(SdpName(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST)), "sw-later");
  EXPECT_EQ(Count(sw, KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF), 0u);
  Response(kInvite, SIP_E_MSG_STATUS_OK, nullptr, "peer-later");
  ASSERT_TRUE(sw.WaitCount(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF, 1));
  EXPECT_EQ(SdpName(sw.Last(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF)), "peer-later");
  // The switch loses the media: BYE, and CP hears NETWORK_OUT_OF_ORDER.
  ToPs(sw, KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_ERROR_IND,
       [](KerMess** m) { KerMessAddIe(m, &kCr, CP_IE_CR, 4); });
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 5));
  EXPECT_EQ(Requests().back(), kBye);
  EXPECT_EQ(LastReason(), "Q.850;cause=38");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
}

// The peer stops sending media: an OPTIONS asks whether it is still there. Only answers to that
// OPTIONS count, and only those that say the dialog is gone end the call.
TEST_F(SipPsCall, SilentMediaIsProbedWithOptionsAndOnly408Or481EndTheCall) {
  Invite();
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  FromCp(SIP_PS_CP_CONNECT_RESP);
  constexpr int32_t kOptions = SIP_E_MSG_METHOD_OPTIONS;
  SwMediaState(ps, kCr, false);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 3));
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kOptions}));
  Response(kOptions, SIP_E_MSG_STATUS_METHOD_NOT_ALLOWED);  // alive, just no OPTIONS support
  SwMediaState(ps, kCr, true);
  SwMediaState(ps, kCr, false);
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 4));
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND), 0u);
  Response(SIP_E_MSG_METHOD_INFO, SIP_E_MSG_STATUS_REQUEST_TIMEOUT);  // not an answer to the probe
  EXPECT_EQ(Count(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND), 0u);
  Response(kOptions, SIP_E_MSG_STATUS_REQUEST_TIMEOUT);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_NETWORK_OUT_OF_ORDER);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, kOptions, kOptions}));  // no BYE
}

TEST_F(SipPsCall, SwitchKeyPressesGoOutAsInfoOnlyInAnEstablishedCall) {
  Invite();
  auto keys = [&](std::initializer_list<char> symbols) {
    ToPs(sw, KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_STACK_DTMF_SYMBOL_REQ, [&](KerMess** m) {
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      for (char s : symbols) {
        SW_S_STACK_DTMF_SYMBOL d{};
        d.Symbol = s;
        d.Duration = 120;
        KerMessAddIe(m, &d, SW_IE_STACK_DTMF_SYMBOL, sizeof d);
      }
    });
  };
  keys({'1'});  // still ringing: dropped
  Response(kInvite, SIP_E_MSG_STATUS_OK);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1));
  FromCp(SIP_PS_CP_CONNECT_RESP);
  keys({'5', '#'});
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 4));
  auto infos = net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
  EXPECT_EQ(Requests(), (std::vector<int32_t>{kInvite, kAck, SIP_E_MSG_METHOD_INFO, SIP_E_MSG_METHOD_INFO}));
  std::string sent;
  for (size_t i = 2; i < infos.size(); ++i) {
    auto* d = static_cast<SIP_S_MSG_BODY_PBX_DTMF*>(KerMessFindIe(infos[i], SIP_IE_MSG_BODY_PBX_DTMF));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Duration, 120u);
    EXPECT_NE(KerMessFindIe(infos[i], IE_SIP_STACK_NO_RESPONSE), nullptr);
    // The body goes as text: SIP-Net writes no body from the key field.
    auto* body = static_cast<const char*>(KerMessFindIe(infos[i], SIP_IE_MSG_BODY));
    auto* len = static_cast<uint32_t*>(KerMessFindIe(infos[i], SIP_IE_MSG_HF_CONTENT_LENGTH));
    ASSERT_TRUE(body && len);
    EXPECT_EQ(std::string(body, *len), std::string("Signal=") + d->Symbol + "\r\nDuration=120\r\n");
    sent += d->Symbol;
  }
  EXPECT_EQ(sent, "5#");
}

// ---- taking a call over (Replaces) ----

class SipPsReplaces : public SipPsCall {
 protected:
  static constexpr uint32_t kNewSession = 901;
  // The incoming call filed under its dialog's identity, then a Replaces of it from a new session.
  void Replace() {
    ToPs(peer, kSip, KER_MESS_ENUM_SIP_STACK_DLG_ID, [](KerMess** m) {
      KerMessAddIe(m, &kInCr, CP_IE_CR, 4);
      KerMessAddStr(m, SIP_IE_MSG_HF_CALL_ID, "in-1@h");
      KerMessAddStr(m, SIP_IE_MSG_FROM_TAG, "f1");
      KerMessAddStr(m, SIP_IE_MSG_TO_TAG, "t1");
    });
    ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_REPLACE_IND, [](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kNewSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      SIP_STACK_S_USER_ID u{1001, SIP_STACK_E_USER_TYPE_AOR};
      KerMessAddIe(m, &u, IE_SIP_STACK_USER_ID, sizeof u);
      SIP_STACK_S_TRACE_ADDR ta{2, 30, 11};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      void* rep = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_REPLACES, 0);
      KerMessAddChildStr(m, &rep, SIP_IE_MSG_HF_CALL_ID, "in-1@h");
      KerMessAddChildStr(m, &rep, SIP_IE_MSG_FROM_TAG, "f1");
      KerMessAddChildStr(m, &rep, SIP_IE_MSG_TO_TAG, "t1");
    });
  }
  void NewSessionRequest(int32_t method, uint32_t trans, const char* sdp = nullptr) {
    ToPs(net, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kNewSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      KerMessAddIe(m, &kInCr, CP_IE_CR, 4);
      SIP_STACK_S_TRACE_ADDR ta{2, trans, 11};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, method, -1, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      if (sdp) AddSdp(m, sdp);
    });
  }
  // "trans:status:sdp" of the responses the new session got.
  std::vector<std::string> NewSessionAnswers() {
    Sync();
    std::vector<std::string> out;
    for (KerMess* m : net.Of(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE)) {
      auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
          KerIeFindChild(KerMessFindIe(m, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
      auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(m, IE_SIP_STACK_TRACE_ADDR));
      out.push_back(std::to_string(ta ? ta->Trans : 0) + ":" +
                    std::to_string(SipStatusCodeValue(base->Status)) + ":" + SdpName(m));
    }
    return out;
  }
};

TEST_F(SipPsReplaces, ANewSessionTakesOverARingingCallAndItsOfferGoesToTheChannel) {
  IncomingSetup();
  FromCpIn(SIP_PS_CP_ALERTING_REQ);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  Replace();
  // The old INVITE ends with 487 and its session goes; the new one is accepted with the reference.
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1));
  KerMess* accept = net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP);
  EXPECT_EQ(KerMessFindIe(accept, SIP_IE_MSG_STATUS), nullptr);
  ASSERT_NE(KerMessFindIe(accept, IE_SIP_STACK_SESSION_REF), nullptr);
  EXPECT_EQ(static_cast<SIP_STACK_S_SESSION_ID*>(KerMessFindIe(accept, IE_SIP_STACK_SESSION_ID))->Id,
            kNewSession);
  EXPECT_EQ(static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(accept, IE_SIP_STACK_TRACE_ADDR))->Trans, 30u);
  EXPECT_EQ(PeerResponses(), (std::vector<std::string>{"5:180", "5:487"}));
  EXPECT_EQ(peer.Count(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ), 1u);
  // CP answers meanwhile; the new INVITE's offer is handed over and the 200 carries the answer.
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  Sync();
  NewSessionRequest(kInvite, 31, "handover");
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1));
  KerMess* realloc = sw.Last(KER_MESS_GROUP_SW, KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ);
  EXPECT_EQ(SelectType(realloc), SIP_PS_SW_SDP_RECV_HANDOVER_OFFER);
  EXPECT_EQ(SdpName(realloc), "handover");
  EXPECT_EQ(NewSessionAnswers(), (std::vector<std::string>{"31:200:sw-answer"}));
  NewSessionRequest(kAck, 32);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1));
  // An established call is not taken over.
  Replace();
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 2));
  auto* st = static_cast<int32_t*>(
      KerMessFindIe(net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP), SIP_IE_MSG_STATUS));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(SipStatusCodeValue(*st), 481);
}

TEST_F(SipPsReplaces, AReplacingInviteWithoutOfferIsRefused488) {
  IncomingSetup();
  Replace();
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1));
  NewSessionRequest(kInvite, 31);
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(NewSessionAnswers(), (std::vector<std::string>{"31:488:none"}));
  EXPECT_EQ(CpCause(KER_MESS_ENUM_CP_CP_RELEASE_IND).Value, CP_E_CAUSE_DESTINATION_INCOMPATIBLE);
}

// ---- transfer (REFER) ----

TEST_F(SipPsCall, ReferTransfersAttendedToTheLocalCallOrBlindOnANewLegAndRefusesWhatItCannot) {
  // A REFER from the peer; its answer as "status" plus "+via" when the Via came back.
  uint32_t trans = 20;
  auto refer = [&](std::function<void(KerMess**)> add) {
    const size_t before = peer.Count(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE);
    PeerRequest(SIP_E_MSG_METHOD_REFER, trans++, [&](KerMess** m) {
      void* via = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_VIA, 0);
      KerMessAddChildStr(m, &via, SIP_IE_MSG_DISPLAY_NAME, "v");  // any content: it comes back as it was
      if (add) add(m);
    });
    if (!peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, before + 1)) return std::string("none");
    KerMess* r = peer.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE);
    auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
        KerIeFindChild(KerMessFindIe(r, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
    return std::to_string(SipStatusCodeValue(base->Status)) +
           (KerMessFindIe(r, SIP_IE_MSG_HF_VIA) ? "+via" : "");
  };
  auto referTo = [](const char* user, bool replaces, CP_CR localCr) {
    return [=](KerMess** m) {
      void* to = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_REFER_TO, 0);
      // As SIP-Net delivers it: the replaced dialog's session reference inside Refer-To.
      if (localCr >= 0) {
        void* ref = KerMessAddChildIe(m, &to, nullptr, IE_SIP_STACK_SESSION_REF, 0);
        memcpy(KerMessAddGrandchildIe(m, &to, &ref, CP_IE_CR, 4), &localCr, 4);
      }
      void* uri = KerMessAddChildIe(m, &to, nullptr, SIP_IE_MSG_URI, 0);
      KerMessAddGrandchildStrSlice(m, &to, &uri, SIP_IE_MSG_USER_INFO,
                                   KerStrSlice{uint32_t(strlen(user)), user});
      if (replaces) KerMessAddGrandchildIe(m, &to, &uri, SIP_IE_MSG_HF_REPLACES, 0);
    };
  };
  distinctCrs = true;
  IncomingSetup();
  EXPECT_EQ(refer(referTo("1003", false, -1)), "488+via");  // blind, but the call is not up
  FromCpIn(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
  ASSERT_TRUE(peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 2));
  PeerRequest(kAck, 6, [](KerMess** m) { AddSdp(m, "peer-answer"); });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_CONF, 1));

  EXPECT_EQ(refer(nullptr), "400+via");
  EXPECT_EQ(refer(referTo("1003", true, -1)), "404+via");  // a Replaces SIP-Net found no call for
  EXPECT_EQ(refer(referTo("1003", true, 777)), "202+via");
  KerMess* ect = cp.Last(KER_MESS_GROUP_CP, SIP_PS_CP_ECT_IND);
  ASSERT_NE(ect, nullptr);
  std::vector<std::pair<CP_CR, int32_t>> legs;
  for (void* ie = KerMessFindIe(ect, SIP_PS_CP_IE_ECT_LEG_ID); ie;
       ie = KerMessFindNextIe(ect, ie, SIP_PS_CP_IE_ECT_LEG_ID))
    legs.emplace_back(static_cast<SipPsEctLegId*>(ie)->Cr, static_cast<SipPsEctLegId*>(ie)->Flags);
  EXPECT_EQ(legs, (std::vector<std::pair<CP_CR, int32_t>>{{kInCr, 1}, {777, 1}}));

  // Blind: a new leg asks for a CR, offers the Refer-To user to CP and joins once CP alerts it.
  EXPECT_EQ(refer(referTo("1003", false, -1)), "202+via");
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, PS_CP_SETUP_IND, 2));
  KerMess* setup = cp.Last(KER_MESS_GROUP_CP, PS_CP_SETUP_IND);
  const CP_CR legCr = kInCr + 100;
  EXPECT_EQ(*static_cast<CP_CR*>(KerMessFindIe(setup, CP_IE_CR)), legCr);
  PsCallAddress called{};
  ASSERT_TRUE(PsReadCallAddress(setup, PS_CP_IE_CALLED_ADDRESS, &called));
  EXPECT_STREQ(called.Info, "1003");
  ToPs(cp, KER_MESS_GROUP_CP, SIP_PS_CP_ALERTING_REQ,
       [&](KerMess** m) { KerMessAddIe(m, &legCr, CP_IE_CR, 4); });
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_ECT_IND, 2));
  ect = cp.Last(KER_MESS_GROUP_CP, SIP_PS_CP_ECT_IND);
  EXPECT_EQ(*static_cast<CP_CR*>(KerMessFindIe(ect, CP_IE_CR)), legCr);
  legs.clear();
  for (void* ie = KerMessFindIe(ect, SIP_PS_CP_IE_ECT_LEG_ID); ie;
       ie = KerMessFindNextIe(ect, ie, SIP_PS_CP_IE_ECT_LEG_ID))
    legs.emplace_back(static_cast<SipPsEctLegId*>(ie)->Cr, static_cast<SipPsEctLegId*>(ie)->Flags);
  EXPECT_EQ(legs, (std::vector<std::pair<CP_CR, int32_t>>{{legCr, 1}, {kInCr, 1}}));
  // The new leg has done its work and goes; the referring call stays.
  ASSERT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND, 1));
  EXPECT_EQ(*static_cast<CP_CR*>(
                KerMessFindIe(cp.Last(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_RELEASE_IND), CP_IE_CR)),
            legCr);
}

}  // namespace
