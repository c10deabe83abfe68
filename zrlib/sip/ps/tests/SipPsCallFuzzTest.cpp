// Random in-dialog sequences into early and established calls on a running kernel, the SIP-Ps
// source built under AddressSanitizer and UndefinedBehaviorSanitizer (zrlib_sip_ps_sanitized_tests):
// re-INVITEs with and without SDP (held or not), UPDATE, INFO with random types and bodies,
// OPTIONS, BYE, CANCEL, REFER with and without Replaces, responses of random status to our
// requests, CP's hold, retrieve, connect and release, the switch's media changes, duplicated
// messages and any order. After each sequence the call is ended from every side at once; the leg
// must then be detached at CP and every kernel message (the connection's copies and its timers'
// messages among them) released, and the next call starts with the same call reference, session
// and Call-ID. SIP_PS_CALL_FUZZ_COUNT counts the in-dialog events (1000000 by default);
// SIP_PS_CALL_FUZZ_SEED names the first sequence (1 by default), to replay one that failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zrlib/core/kernel/KerInternal.h"
#include "zrlib/sip/ps/tests/SipPsFixture.h"
#include "zrlib/sip/ps/tests/SipPsSdpNames.h"

using namespace sipps;

namespace {

constexpr uint16_t kSip = KER_MESS_GROUP_SIP_STACK;
constexpr CP_CR kOutCr = 501;
constexpr CP_CR kInCr = 601;
constexpr uint32_t kSession = 900;

size_t FuzzCount() {
  const char* n = getenv("SIP_PS_CALL_FUZZ_COUNT");
  return n && *n ? size_t(strtoull(n, nullptr, 10)) : 1000000;
}

const int32_t kStatuses[] = {
    SIP_E_MSG_STATUS_TRYING,
    SIP_E_MSG_STATUS_RINGING,
    SIP_E_MSG_STATUS_SESSION_PROGRESS,
    SIP_E_MSG_STATUS_OK,
    SIP_E_MSG_STATUS_ACCEPTED,
    SIP_E_MSG_STATUS_MOVED_TEMPORARILY,
    SIP_E_MSG_STATUS_BAD_REQUEST,
    SIP_E_MSG_STATUS_UNAUTHORIZED,
    SIP_E_MSG_STATUS_NOT_FOUND,
    SIP_E_MSG_STATUS_REQUEST_TIMEOUT,
    SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST,
    SIP_E_MSG_STATUS_BUSY_HERE,
    SIP_E_MSG_STATUS_REQUEST_TERMINATED,
    SIP_E_MSG_STATUS_NOT_ACCEPTABLE_HERE,
    SIP_E_MSG_STATUS_REQUEST_PENDING,
    SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR,
    SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE,
    SIP_E_MSG_STATUS_DECLINE,
};
const int32_t kMethods[] = {SIP_E_MSG_METHOD_INVITE, SIP_E_MSG_METHOD_ACK,     SIP_E_MSG_METHOD_BYE,
                            SIP_E_MSG_METHOD_CANCEL, SIP_E_MSG_METHOD_OPTIONS, SIP_E_MSG_METHOD_INFO,
                            SIP_E_MSG_METHOD_REFER,  SIP_E_MSG_METHOD_UPDATE};
const int32_t kContentTypes[] = {-1,
                                 SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF,
                                 SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY,
                                 SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP,
                                 SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN,
                                 SIP_E_MSG_CONTENT_TYPE_APPLICATION_DIALOG_INFO_XML,
                                 9999};
const char* const kBodies[] = {"Signal=5\r\nDuration=160\r\n",
                               "Signal=\r\n",
                               "12\r\n",
                               "1x\r\n",
                               "Duration=99999999999999999999\r\nSignal=#\r\n",
                               "",
                               "\r\n\r\n="};
const uint16_t kCpMessages[] = {
    KER_MESS_ENUM_CP_CP_HOLD_REQ,
    KER_MESS_ENUM_CP_CP_RETRIEVE_REQ,
    KER_MESS_ENUM_CP_CP_HOLD_ACCEPT_RESP,
    KER_MESS_ENUM_CP_CP_HOLD_REJECT_RESP,
    KER_MESS_ENUM_CP_CP_RETRIEVE_ACCEPT_RESP,
    KER_MESS_ENUM_CP_CP_RETRIEVE_REJECT_RESP,
    KER_MESS_ENUM_CP_CP_CONNECT_REQ,
    SIP_PS_CP_CONNECT_RESP,
    SIP_PS_CP_ALERTING_REQ,
    SIP_PS_CP_PROGRESS_INFO_REQ,
    KER_MESS_ENUM_CP_CP_DISCONNECT_REQ,
    KER_MESS_ENUM_CP_CP_RELEASE_REQ,
    KER_MESS_ENUM_CP_CP_RELEASE_RESP,
};

class SipPsCallFuzz : public SipPsKernelTest {
 protected:
  std::mt19937_64 rng;
  CP_CR cr = kOutCr;               // the leg of the current call
  Double* dialog = nullptr;        // the double standing for the session's dialog
  std::atomic<int32_t> allocs{0};  // call references CP gave in this sequence
  std::atomic<bool> incoming{false};
  static constexpr CP_CR kTransferCr = 700;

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
    auto cpBase = cp.answer;
    cp.answer = [this, cpBase](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_CP && m->Id == KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND) {
        KerMess* r = KerMessNew(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_RESP, 32);
        KerMessAddIeCopy(&r, KerMessFindIe(m, IE_REFERENCE));
        // An incoming call's leg first, then the legs a transfer opens.
        const int32_t n = allocs++;
        const CP_CR c = incoming && n == 0 ? kInCr : CP_CR(kTransferCr + n);
        KerMessAddIe(&r, &c, CP_IE_CR, 4);
        KerMessSend(r, m->SrcHandle);
      } else {
        cpBase(m);
      }
    };
    auto swBase = sw.answer;
    sw.answer = [this, swBase](KerMess* m) {
      if (m->Group == KER_MESS_GROUP_SW &&
          (m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ || m->Id == KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ ||
           m->Id == KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ))
        SwAnswer(m);
      else
        swBase(m);
    };
    BringUp();
  }
  // The switch: a channel offers "sw-offer", answers an offer with "sw-answer" (in its confirmation
  // and in CHANNEL_MEDIA_CHANGED_IND), confirms every check; media flow at once.
  void SwAnswer(KerMess* m) {
    const int32_t type = SelectType(m);
    auto* crIe = static_cast<CP_CR*>(KerMessFindIe(m, CP_IE_CR));
    const CP_CR c = crIe ? *crIe : 0;
    KerMess* r = KerMessNew(KER_MESS_GROUP_SW, uint16_t(m->Id + 1), 256);
    KerMessAddIe(&r, &c, CP_IE_CR, 4);
    SW_S_CHANNEL ch{7, 8};
    if (m->Id != KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ) KerMessAddIe(&r, &ch, SW_IE_OWN_CHANNEL, sizeof ch);
    const bool alloc = m->Id == KER_MESS_ENUM_SW_ALLOC_CHANNEL_REQ;
    if (alloc && type == SIP_PS_SW_SDP_SEND_OFFER)
      AddSdp(&r, "sw-offer", false, true);
    else if (m->Id == KER_MESS_ENUM_SW_REALLOC_CHANNEL_REQ)
      AddSdp(&r, "sw-answer", false, true);
    KerMessSend(r, m->SrcHandle);
    if (m->Id == KER_MESS_ENUM_SW_CHECK_CHANNEL_REQ) return;
    if (alloc) {
      KerMess* i = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_STATE_IND, 128);
      KerMessAddIe(&i, &c, CP_IE_CR, 4);
      void* box = KerMessAddIe(&i, nullptr, SW_IE_CHANNEL_INFO, 0);
      int32_t on = 1;
      KerMessAddChildIe(&i, &box, &on, SIP_PS_SW_IE_MEDIA_STATE_INFO, 4);
      KerMessSendFrom(i, m->SrcHandle, sw.handle);
    }
    if (type == SIP_PS_SW_SDP_RECV_OFFER) {
      KerMess* a = KerMessNew(KER_MESS_GROUP_SW, SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND, 256);
      KerMessAddIe(&a, &c, CP_IE_CR, 4);
      AddSdp(&a, "sw-answer", false, true);
      KerMessSendFrom(a, m->SrcHandle, sw.handle);
    }
  }
  void UserConf(KerMess* req) {
    KerMess* r = KerMessNew(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF, 256);
    KerMessAddIeCopy(&r, KerMessFindIe(req, IE_PS_VIRT_ADDR));
    KerMessAddIeCopy(&r, KerMessFindIe(req, CP_IE_CR));
    SIP_STACK_S_USER_ID u{1002, SIP_STACK_E_USER_TYPE_AOR};
    KerMessAddIe(&r, &u, IE_SIP_STACK_USER_ID, sizeof u);
    void* env = KerMessAddIe(&r, nullptr, IE_SIP_STACK_REG_USER_INFO_ENV, 0);
    SIP_STACK_S_REG_USER_INFO info{};
    KerMessAddChildIe(&r, &env, &info, IE_SIP_STACK_REG_USER_INFO, sizeof info);
    SIP_STACK_S_CFG_PS_USER userCfg{0, 0, 0, 0};
    SIP_STACK_S_CFG_PS_SHARED shared{0, 0, 0, 60000, -1, -1};
    KerMessAddIe(&r, &userCfg, IE_SIP_STACK_CFG_PS_USER, sizeof userCfg);
    KerMessAddIe(&r, &shared, IE_SIP_STACK_CFG_PS_SHARED, sizeof shared);
    KerMessSendFrom(r, ps, db.handle);
  }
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
  void FromCp(uint16_t id, int32_t cause = -1) {
    trail += " cp" + std::to_string(id) + "@" + std::to_string(cr);
    ToPs(cp, KER_MESS_GROUP_CP, id, [&](KerMess** m) {
      KerMessAddIe(m, &cr, CP_IE_CR, 4);
      if (cause >= 0) {
        IE_S_CAUSE c{};
        c.Value = cause;
        KerMessAddIe(m, &c, CP_IE_CAUSE, sizeof c);
      }
    });
  }
  // A request of the session's dialog (the peer's side of the call).
  void Request(int32_t method, uint32_t trans, std::function<void(KerMess**)> add = nullptr) {
    ToPs(*dialog, kSip, KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, [&](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      KerMessAddIe(m, &cr, CP_IE_CR, 4);
      SIP_STACK_S_TRACE_ADDR ta{1, trans, 9};
      KerMessAddIe(m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, method, -1, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      if (method == SIP_E_MSG_METHOD_INVITE) KerMessAddChildIe(m, &head, nullptr, SIP_IE_MSG_URI, 0);
      if (add) add(m);
    });
  }
  // A response of the session's dialog to our request of that method.
  void Response(int32_t method, int32_t status, const char* sdp = nullptr) {
    ToPs(*dialog, kSip, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, [&](KerMess** m) {
      if (sdp) AddSdp(m, sdp);
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      KerMessAddIe(m, &cr, CP_IE_CR, 4);
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      SIP_S_MSG_CSEQ cseq{1, method};
      KerMessAddIe(m, &cseq, SIP_IE_MSG_HF_CSEQ, sizeof cseq);
      KerMessAddStr(m, SIP_IE_MSG_HF_CALL_ID, "out-1@h");
      if (status == SIP_E_MSG_STATUS_MOVED_TEMPORARILY) {
        void* contact = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_CONTACT, 0);
        KerMessAddChildStr(m, &contact, SIP_IE_MSG_USER_INFO, "a");
      }
    });
  }
  // An outgoing call up to its INVITE, then ringing or answered and connected.
  bool Outgoing(bool established) {
    cr = kOutCr;
    dialog = &net;
    ToPs(cp, KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CP_SETUP_REQ, [&](KerMess** m) {
      KerMessAddIe(m, &kOutCr, CP_IE_CR, 4);
      int32_t callType = SIP_PS_CP_CALL_TYPE_VOICE;
      KerMessAddIe(m, &callType, PS_CP_IE_CALL_TYPE, 4);
      AddAddress(m, PS_CP_IE_CALLED_ADDRESS, "1002");
      AddAddress(m, PS_CP_IE_CALLING_ADDRESS, "1001");
    });
    if (!net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1)) return Failed(__LINE__);
    Response(SIP_E_MSG_METHOD_INVITE, SIP_E_MSG_STATUS_RINGING);
    if (established) {
      Response(SIP_E_MSG_METHOD_INVITE, SIP_E_MSG_STATUS_OK, "peer-answer");
      if (!cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_CONNECT_IND, 1)) return Failed(__LINE__);
      FromCp(SIP_PS_CP_CONNECT_RESP);
    } else if (!cp.WaitCount(KER_MESS_GROUP_CP, SIP_PS_CP_ALERTING_IND, 1)) {
      return Failed(__LINE__);
    }
    return true;
  }
  // An incoming call offered, set up toward CP, then alerting or answered and acknowledged.
  bool Incoming(bool established, bool withSdp) {
    cr = kInCr;
    dialog = &peer;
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
    if (!peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 1)) return Failed(__LINE__);
    Request(SIP_E_MSG_METHOD_INVITE, 5, [&](KerMess** m) {
      if (withSdp) AddSdp(m, "peer-offer");
      void* from = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_FROM, 0);
      void* uri = KerMessAddChildIe(m, &from, nullptr, SIP_IE_MSG_URI, 0);
      KerMessAddGrandchildStrSlice(m, &from, &uri, SIP_IE_MSG_USER_INFO, KerStrSlice{4, "1001"});
      void* to = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_TO, 0);
      void* turi = KerMessAddChildIe(m, &to, nullptr, SIP_IE_MSG_URI, 0);
      KerMessAddGrandchildStrSlice(m, &to, &turi, SIP_IE_MSG_USER_INFO, KerStrSlice{4, "1002"});
      KerMessAddStr(m, SIP_IE_MSG_HF_CALL_ID, "in-1@h");
    });
    if (!cp.WaitCount(KER_MESS_GROUP_CP, PS_CP_SETUP_IND, 1)) return Failed(__LINE__);
    if (established) {
      FromCp(KER_MESS_ENUM_CP_CP_CONNECT_REQ);
      if (!peer.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 1)) return Failed(__LINE__);
      Request(SIP_E_MSG_METHOD_ACK, 6, [&](KerMess** m) {
        if (!withSdp) AddSdp(m, "peer-answer");
      });
    } else {
      FromCp(SIP_PS_CP_ALERTING_REQ);
    }
    return true;
  }
  static bool Failed(int line) {
    ADD_FAILURE() << "set-up stopped at line " << line;
    return false;
  }
  template <class T, size_t N>
  T Pick(const T (&a)[N]) {
    return a[rng() % N];
  }
  // One in-dialog event; the same kind and transaction again makes a duplicate.
  void Event(unsigned kind, uint32_t trans) {
    trail += " " + std::to_string(kind) + "/" + std::to_string(trans);
    switch (kind) {
      case 0:  // re-INVITE with an offer, held or not
        Request(SIP_E_MSG_METHOD_INVITE, trans, [&](KerMess** m) { AddSdp(m, "peer-reoffer", rng() % 2); });
        break;
      case 1:  // re-INVITE without an offer
        Request(SIP_E_MSG_METHOD_INVITE, trans);
        break;
      case 2:
        Request(SIP_E_MSG_METHOD_ACK, trans, [&](KerMess** m) {
          if (rng() % 2) AddSdp(m, "peer-ack-answer");
        });
        break;
      case 3:
        Request(SIP_E_MSG_METHOD_UPDATE, trans, [&](KerMess** m) {
          if (rng() % 2) AddSdp(m, "peer-update", rng() % 2);
        });
        break;
      case 4: {  // INFO of a random type, with a random body or keys as fields, or neither
        const int32_t type = Pick(kContentTypes);
        const std::string body = rng() % 4 ? Pick(kBodies) : std::string(rng() % 64, char(rng()));
        const unsigned form = unsigned(rng() % 3);
        Request(SIP_E_MSG_METHOD_INFO, trans, [&](KerMess** m) {
          if (type >= 0) KerMessAddIe(m, &type, SIP_IE_MSG_HF_CONTENT_TYPE, 4);
          if (form == 1) {
            const uint32_t len = uint32_t(body.size());
            KerMessAddIe(m, &len, SIP_IE_MSG_HF_CONTENT_LENGTH, 4);
            KerMessAddIe(m, body.c_str(), SIP_IE_MSG_BODY, int32_t(body.size() + 1));
          } else if (form == 2) {
            SIP_S_MSG_BODY_PBX_DTMF d{char("0123456789*#AZ"[rng() % 14]), uint32_t(rng())};
            KerMessAddIe(m, &d, SIP_IE_MSG_BODY_PBX_DTMF, sizeof d);
          }
        });
        break;
      }
      case 5:
        Request(SIP_E_MSG_METHOD_OPTIONS, trans);
        break;
      case 6:
        Request(SIP_E_MSG_METHOD_BYE, trans);
        break;
      case 7:
        Request(SIP_E_MSG_METHOD_CANCEL, trans);
        break;
      case 8: {  // REFER: no Refer-To, a blind target, or an attended one naming a call reference
        const unsigned form = unsigned(rng() % 3);
        const CP_CR local = rng() % 2 ? cr : CP_CR(rng() % 1000);
        Request(SIP_E_MSG_METHOD_REFER, trans, [&](KerMess** m) {
          void* via = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_VIA, 0);
          KerMessAddChildStr(m, &via, SIP_IE_MSG_DISPLAY_NAME, "v");
          if (form == 0) return;
          void* to = KerMessAddIe(m, nullptr, SIP_IE_MSG_HF_REFER_TO, 0);
          if (form == 2) {
            void* ref = KerMessAddChildIe(m, &to, nullptr, IE_SIP_STACK_SESSION_REF, 0);
            memcpy(KerMessAddGrandchildIe(m, &to, &ref, CP_IE_CR, 4), &local, 4);
          }
          void* uri = KerMessAddChildIe(m, &to, nullptr, SIP_IE_MSG_URI, 0);
          KerMessAddGrandchildStrSlice(m, &to, &uri, SIP_IE_MSG_USER_INFO, KerStrSlice{4, "1003"});
        });
        break;
      }
      case 9:
      case 10: {  // a response of any status to a request of ours, with or without SDP
        const int32_t method = Pick(kMethods);
        Response(method, Pick(kStatuses), rng() % 3 ? nullptr : "peer-resp");
        break;
      }
      case 11:
      case 12: {
        const uint16_t id = Pick(kCpMessages);
        FromCp(id, id == KER_MESS_ENUM_CP_CP_RELEASE_REQ || id == KER_MESS_ENUM_CP_CP_DISCONNECT_REQ
                       ? CP_E_CAUSE_NORMAL_CALL_CLEARING
                       : -1);
        break;
      }
      case 13: {  // the switch changes or reports the media
        CP_CR c = cr;
        const unsigned form = unsigned(rng() % 3);
        KerMess* i = KerMessNew(KER_MESS_GROUP_SW,
                                form == 0   ? SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND
                                : form == 1 ? SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ
                                            : SIP_PS_SW_CHANNEL_MEDIA_STATE_IND,
                                256);
        KerMessAddIe(&i, &c, CP_IE_CR, 4);
        if (form < 2) {
          AddSdp(&i, rng() % 2 ? "sw-change" : "sw-answer", false, true);
        } else {
          void* box = KerMessAddIe(&i, nullptr, SW_IE_CHANNEL_INFO, 0);
          int32_t value = int32_t(rng() % 2);
          KerMessAddChildIe(&i, &box, &value, SIP_PS_SW_IE_MEDIA_STATE_INFO, 4);
        }
        KerMessSendFrom(i, ps, sw.handle);
        break;
      }
      default:  // SIP-Net loses the session
        ToPs(*dialog, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND, [&](KerMess** m) {
          SIP_STACK_S_SESSION_ID sid{kSession};
          KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
          KerMessAddIe(m, &cr, CP_IE_CR, 4);
        });
        break;
    }
  }
  static constexpr unsigned kKinds = 15;
  static constexpr size_t kLiveCheck = 64;
  // Waits until each double has handled everything sent to it before (its queue is in order):
  // what it answered is on its way to SIP-Ps then.
  void Flush(std::initializer_list<Double*> doubles) {
    constexpr uint16_t kMarker = 0x7E57;
    std::vector<std::pair<Double*, size_t>> wait;
    for (Double* d : doubles) {
      wait.emplace_back(d, d->Count(KER_MESS_GROUP_PRIVATE, kMarker) + 1);
      KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, kMarker, 0), d->handle, rm.handle);
    }
    for (auto& [d, n] : wait) ASSERT_TRUE(d->WaitCount(KER_MESS_GROUP_PRIVATE, kMarker, n));
  }
  // Every side ends the call: CP releases, our BYE and INVITE are answered, SIP-Net drops the
  // session and CP confirms its release.
  // The same for each leg a transfer opened (their sessions are SIP-Net's). The legs ended.
  size_t End() {
    // A transfer's leg asks CP for its call reference while SIP-Ps handles the REFER: once SIP-Ps
    // is synced every such request is in CP's queue, once CP is flushed every one is answered (and
    // counted in allocs), and the second sync has the legs take their call references.
    Sync();
    Flush({&cp});
    Sync();
    const CP_CR own = cr;
    Double* const ownDialog = dialog;
    const int32_t n = allocs;
    size_t legs = 0;
    for (int32_t k = -1; k < n; ++k) {
      if (k == 0 && incoming) continue;  // the call's own leg
      cr = k < 0 ? own : CP_CR(kTransferCr + k);
      dialog = k < 0 ? ownDialog : &net;
      FromCp(KER_MESS_ENUM_CP_CP_RELEASE_REQ, CP_E_CAUSE_NORMAL_CALL_CLEARING);
      Response(SIP_E_MSG_METHOD_BYE, SIP_E_MSG_STATUS_OK);
      Response(SIP_E_MSG_METHOD_INVITE, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
      Event(kKinds - 1, 0);
      FromCp(KER_MESS_ENUM_CP_CP_RELEASE_RESP);
      ++legs;
    }
    cr = own;
    dialog = ownDialog;
    return legs;
  }
  // What the thread still holds, read after a Sync (its queue orders our reads behind its work):
  // "conns=N crRequests=N sessions=N users=N msgs=N".
  std::string Held() {
    KerHandleObject* o = KerHandleLookup(ps);
    if (!o) return "no thread";
    auto* t = static_cast<SipPsStack*>(static_cast<KerThread*>(o)->ctx);
    PsPort* p = static_cast<PsPort*>(KerHashFind(&t->Ps.Ports, &kPort));
    size_t sessions = 0;
    if (p)
      for (const KerList& l : reinterpret_cast<SipPsPort*>(p)->Sessions) sessions += l.count;
    std::string out =
        "conns=" + std::to_string(t->Ps.ConnCount) + " byCr=" + std::to_string(t->Ps.Conns.Count) +
        " crRequests=" + std::to_string(t->Ps.CrRequests.Count) + " sessions=" + std::to_string(sessions) +
        " users=" + std::to_string(t->UserItems.count) + " msgConns=" + std::to_string(t->Ps.MsgConns.Count);
    KerHandleUnref(o);
    return out;
  }
  // Each connection the thread still holds: its call reference, states and what the doubles last
  // received for that call reference (message ids, oldest first), to tell a leg still ending from one
  // nobody ended.
  std::string Leftover() {
    KerHandleObject* o = KerHandleLookup(ps);
    if (!o) return "no thread";
    auto* t = static_cast<SipPsStack*>(static_cast<KerThread*>(o)->ctx);
    PsPort* p = static_cast<PsPort*>(KerHashFind(&t->Ps.Ports, &kPort));
    std::string out;
    for (KerListNode* n = p ? p->PortConns.first : nullptr; n; n = n->next) {
      auto* c = static_cast<SipPsConn*>(static_cast<PsConn*>(n->item)->Self);
      const PsConn& b = c->Ps;
      out += "\n  conn cr=" + std::to_string(b.Cr) + " type=" + std::to_string(b.ConnType) +
             " crState=" + std::to_string(b.CrState) + " call=" + std::to_string(b.CallState) +
             " chan=" + std::to_string(b.ChanState) + " clr=" + std::to_string(b.ClrState) +
             " sdp=" + std::to_string(c->SdpState) + " ka=" + std::to_string(c->KaState) +
             " referring=" + std::to_string(c->ReferringCr) + " session=" + std::to_string(c->HasSession);
      struct Seen {
        const char* name;
        Double* d;
        uint16_t group;
      };
      for (const Seen& w : {Seen{"cp", &cp, KER_MESS_GROUP_CP}, Seen{"sw", &sw, KER_MESS_GROUP_SW},
                            Seen{"net", &net, kSip}, Seen{"peer", &peer, kSip}}) {
        out += std::string("\n    ") + w.name + " got:";
        for (KerMess* m : w.d->Of(w.group)) {
          auto* x = static_cast<CP_CR*>(KerMessFindIe(m, CP_IE_CR));
          if (x && *x == b.Cr) out += " " + std::to_string(m->Id);
        }
      }
    }
    out += "\n  cp got CR_ALLOC_IND " +
           std::to_string(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ALLOC_IND)) + ", allocs " +
           std::to_string(allocs) + "\n  events:" + trail;
    KerHandleUnref(o);
    return out;
  }
  // The call references whose attaches (CR_ATTACH_IND, or CP's answer to CR_ALLOC_IND) and
  // detaches at CP differ, as " cr:attached/detached".
  std::string Unbalanced() {
    std::map<CP_CR, std::pair<int, int>> refs;
    for (int32_t n = 0; n < allocs; ++n) ++refs[incoming && n == 0 ? kInCr : CP_CR(kTransferCr + n)].first;
    for (KerMess* m : cp.Of(KER_MESS_GROUP_CP)) {
      const bool attach = m->Id == KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND;
      if (!attach && m->Id != KER_MESS_ENUM_CP_CPM_CR_DETACH_IND) continue;
      if (auto* c = static_cast<CP_CR*>(KerMessFindIe(m, CP_IE_CR)))
        ++(attach ? refs[*c].first : refs[*c].second);
    }
    std::string out;
    for (const auto& [c, n] : refs)
      if (n.first != n.second)
        out += " " + std::to_string(c) + ":" + std::to_string(n.first) + "/" + std::to_string(n.second);
    return out;
  }
  // Waits until every call reference CP gave or SIP-Ps attached is detached as often: a
  // connection detaches its call reference when it goes, and a message for a call reference no leg
  // holds makes a connection that goes at once (attached and detached again), so a count of
  // detaches alone may be reached while a leg still waits for the switch. Checked again once
  // SIP-Ps is synced and CP flushed, so that no attach is still on its way to CP; SIP-Ps is synced
  // on return either way.
  bool AllDetached() {
    for (int round = 0; round < 100; ++round) {
      const bool balanced = Eventually([&] { return Unbalanced().empty(); });
      Sync();
      Flush({&cp});
      if (!balanced) return false;
      if (Unbalanced().empty()) return true;
    }
    return false;
  }
  std::string trail;  // the sequence's events as kind/transaction
  std::string Detached() {
    std::string out;
    for (KerMess* m : cp.Of(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND)) {
      auto* c = static_cast<CP_CR*>(KerMessFindIe(m, CP_IE_CR));
      out += std::to_string(c ? int64_t(*c) : -1) + " ";
    }
    return out;
  }
  static void Clear(Double& d) {
    std::lock_guard<std::mutex> l(d.mu);
    for (KerMess* m : d.got) KerMessRelease(m);
    d.got.clear();
  }
  void ClearAll() {
    for (Double* d : {&db, &rm, &sw, &cp, &ms, &net, &peer}) Clear(*d);
  }
};

TEST_F(SipPsCallFuzz, RandomInDialogSequencesLeaveNoConnectionTimerOrMessageBehind) {
  const size_t events = FuzzCount();
  Sync();
  ClearAll();
  int64_t base = KerMessLiveCount();
  for (int settled = 0; settled < 3;) {  // the start count, once the doubles are quiet
    Sync();
    ClearAll();
    const int64_t now = KerMessLiveCount();
    settled = now == base ? settled + 1 : 0;
    base = now;
  }
  size_t done = 0, sequences = 0;
  const std::string start = Held();
  ASSERT_EQ(start, "conns=0 byCr=0 crRequests=0 sessions=0 users=0 msgConns=0");
  const char* first = getenv("SIP_PS_CALL_FUZZ_SEED");  // to replay from a failed sequence
  for (uint64_t seed = first && *first ? strtoull(first, nullptr, 10) : 1; done < events; ++seed) {
    rng.seed(seed);
    const bool incoming = rng() % 2, established = rng() % 2, withSdp = rng() % 2;
    allocs = 0;
    trail.clear();
    this->incoming = incoming;
    const bool up = incoming ? Incoming(established, withSdp) : Outgoing(established);
    ASSERT_TRUE(up) << "sequence " << seed << " did not set up" << Leftover();
    const size_t n = 1 + rng() % 40;
    unsigned last = 0;
    uint32_t lastTrans = 10;
    for (size_t k = 0; k < n; ++k) {
      if (k > 0 && rng() % 8 == 0) {
        Event(last, lastTrans);  // the same message again
      } else {
        // Losing the session ends most sequences at once: rare.
        last = unsigned(rng() % (rng() % 16 == 0 ? kKinds : kKinds - 1));
        lastTrans = uint32_t(10 + rng() % 8);
        Event(last, lastTrans);
      }
    }
    done += n;
    ++sequences;
    const size_t legs = End();
    ASSERT_TRUE(AllDetached()) << "sequence " << seed << ": of " << legs
                               << " legs not all detached:" << Unbalanced() << Leftover();
    ASSERT_EQ(Held(), start) << "sequence " << seed << ", detached: " << Detached() << Leftover();
    // What SIP-Ps sent for this sequence reaches the doubles before their records are cleared, so
    // that no late copy counts for the next one.
    Flush({&db, &rm, &sw, &cp, &ms, &net, &peer});
    ClearAll();
    // The kernel lets a stopped timer's message go on a later pass of its wheel, so the count is
    // awaited every kLiveCheck sequences (and after the last): what one of them kept stays kept,
    // and SIP_PS_CALL_FUZZ_SEED replays the window to find which.
    if (sequences % kLiveCheck == 0 || done >= events) {
      ASSERT_TRUE(Eventually([&] {
        ClearAll();  // what the doubles still receive is dropped too
        return KerMessLiveCount() == base;
      })) << "sequences up to "
          << seed << ": " << KerMessLiveCount() - base << " messages left";
    }
  }
  std::printf("%zu in-dialog events in %zu sequences\n", done, sequences);
}

}  // namespace
