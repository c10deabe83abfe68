// Incoming sessions of a dialog with a recording Io: the offer made of the first INVITE, its
// refusals, the owner's acceptance and first answer, and the requests of the answered call both ways.
#include "zrlib/sip/net/SipNetDlgIn.h"

#include "zrlib/sip/net/tests/SipNetDlgTestUtil.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

constexpr KER_T_HANDLE kHandler = 55, kOwner = 66;

std::string Invite(const std::string& extra, const std::string& ruri = "sip:1002@127.0.0.1:5070") {
  return "INVITE " + ruri +
         " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKinv1\r\n"
         "From: <sip:1001@127.0.0.1>;tag=ft1\r\nTo: <sip:1002@127.0.0.1>\r\nCall-ID: in-1\r\nCSeq: 4 "
         "INVITE\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

struct InFixture : DlgFixture {
  int32_t status = -1;
  int Offer(const std::string& text, int32_t transport = SIP_E_MSG_TRANSPORT_UDP,
            KER_T_HANDLE to = kHandler) {
    MessPtr req = ParseOne(text);
    SipNetDlgInRequest in;
    in.Trans = 3;
    in.Request = req.get();
    NetAddrSetV4(&in.Local.Ip, 0x7f000001);
    in.Local.Port = 5070;
    NetAddrSetV4(&in.Peer.Ip, 0x7f000001);
    in.Peer.Port = 5062;
    in.Transport = transport;
    in.Link = 9;
    in.LocalTag = "lt1";
    return SipNetDlgSessionCreateInd(&D, in, to, &status);
  }
  void Accept() {
    KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 128);
    void* ref = KerMessAddIe(&r, nullptr, IE_SIP_STACK_SESSION_REF, 0);
    int32_t cr = 601;
    KerMessAddChildIe(&r, &ref, &cr, CP_IE_CR, 4);
    SipNetDlgSessionCreateResp(&D, r, kOwner);
    KerMessRelease(r);
  }
  void OwnerAnswer(int32_t status, uint32_t trans = 3) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 256);
    SIP_STACK_S_TRACE_ADDR ta{9, trans, D.Handle};
    KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
    void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
    KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
    SipNetDlgSendResponse(&D, m);
  }
  // The peer's request inside the call (From the peer's tag, To ours).
  void Peer(uint32_t trans, const std::string& method, uint32_t cseq) {
    std::string text = method +
                       " sip:1002@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKp" +
                       std::to_string(trans) +
                       "\r\nFrom: <sip:1001@127.0.0.1>;tag=ft1\r\nTo: <sip:1002@127.0.0.1>;tag=lt1\r\n"
                       "Call-ID: in-1\r\nCSeq: " +
                       std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    MessPtr m = ParseOne(text);
    SipNetDlgRecvRequest(&D, trans, m.release());
  }
};

TEST(DlgIn, TheOfferCarriesTheSessionAndTheLinksAddressesAndTheDialogTakesTheRequestsUris) {
  InFixture f;
  ASSERT_EQ(1,
            f.Offer(Invite(
                "Contact: <sip:1001@127.0.0.1:5062;transport=udp>\r\n"
                "Record-Route: <sip:10.0.0.1;lr;ftag=ft1;did=a.b>\r\nRecord-Route: <sip:10.0.0.2;lr>\r\n")));
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_IN_CREATE_SESSION, f.D.State);
  ASSERT_EQ(1u, f.Io.Owner.size());
  KerMess* ind = f.Io.Owner[0].get();
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND, ind->Id);
  EXPECT_EQ(31u, static_cast<SIP_STACK_S_SESSION_ID*>(KerMessFindIe(ind, IE_SIP_STACK_SESSION_ID))->Id);
  EXPECT_EQ(3u, static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(ind, IE_SIP_STACK_TRACE_ADDR))->Trans);
  EXPECT_EQ(5062u, static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(ind, IE_SIP_STACK_SESSION_PEER_ADDR))->Port);
  EXPECT_NE(nullptr, KerMessFindIe(ind, IE_SIP_STACK_URI_SCHEME));
  EXPECT_EQ(f.D.Id.CallId, "in-1");
  EXPECT_EQ(f.D.Id.RemoteTag, "ft1");
  EXPECT_EQ(f.D.Id.LocalTag, "lt1");
  // A UAS keeps the Record-Routes in the order received, parameters untouched.
  EXPECT_EQ("sip:10.0.0.1;lr;ftag=ft1;did=a.b",
            SipNetUriText(KerIeFindChild(f.D.RouteSet.Get(), SIP_IE_MSG_URI)));
  EXPECT_EQ("1001", f.D.CallerName);
  EXPECT_EQ(1u, f.Io.Link.size()) << "the keep-alive request (Mode NONE) goes to the link";
}

TEST(DlgIn, OffersThatCannotBeMadeAreRefusedWithTheirStatus) {
  struct Row {
    const char* name;
    std::string text;
    int32_t transport, portMode, status;
  } rows[] = {
      {"no Contact", Invite(""), SIP_E_MSG_TRANSPORT_UDP, 0, SIP_E_MSG_STATUS_BAD_REQUEST},
      {"no Request-URI user", Invite("Contact: <sip:1001@127.0.0.1>\r\n", "sip:127.0.0.1:5070"),
       SIP_E_MSG_TRANSPORT_UDP, 0, SIP_E_MSG_STATUS_NOT_FOUND},
      {"two Replaces",
       Invite("Contact: <sip:1001@127.0.0.1>\r\nReplaces: a;to-tag=b;from-tag=c\r\nReplaces: "
              "d;to-tag=e;from-tag=f\r\n"),
       SIP_E_MSG_TRANSPORT_UDP, 0, SIP_E_MSG_STATUS_BAD_REQUEST},
      {"TLS mode over UDP", Invite("Contact: <sip:1001@127.0.0.1>\r\n"), SIP_E_MSG_TRANSPORT_UDP,
       SIP_STACK_E_SECURE_MODE_TLS, SIP_E_MSG_STATUS_FORBIDDEN},
      {"SIPS mode, sip: URI over TLS", Invite("Contact: <sip:1001@127.0.0.1>\r\n"), SIP_E_MSG_TRANSPORT_TLS,
       SIP_STACK_E_SECURE_MODE_SIPS, SIP_E_MSG_STATUS_UNSUPPORTED_URI_SCHEME},
  };
  for (const Row& r : rows) {
    InFixture f;
    f.D.PortSecureMode = r.portMode;
    EXPECT_EQ(0, f.Offer(r.text, r.transport)) << r.name;
    EXPECT_EQ(r.status, f.status) << r.name;
    EXPECT_TRUE(f.Io.Owner.empty()) << r.name;
  }
  InFixture none;
  EXPECT_EQ(0, none.Offer(Invite("Contact: <sip:1001@127.0.0.1>\r\n"), SIP_E_MSG_TRANSPORT_UDP, 0));
  EXPECT_EQ(SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE, none.status) << "no session handler";
}

TEST(DlgIn, AcceptanceSendsTheIdThenTheInviteAndOur200ConfirmsTheCall) {
  InFixture f;
  ASSERT_EQ(1, f.Offer(Invite("Contact: <sip:1001@127.0.0.1:5062>\r\n")));
  f.Accept();
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_IN_WAIT_RESP, f.D.State);
  ASSERT_EQ(3u, f.Io.Owner.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_DLG_ID, f.Io.Owner[1]->Id);
  KerStrSlice to{};
  ASSERT_TRUE(KerMessFindStr(f.Io.Owner[1].get(), SIP_IE_MSG_TO_TAG, &to));
  EXPECT_EQ("lt1", std::string(to.ptr, to.len));
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, f.Io.Owner[2]->Id);
  EXPECT_NE(nullptr, KerMessFindIe(f.Io.Owner[2].get(), CP_IE_CR)) << "the session reference comes back";
  f.OwnerAnswer(SIP_E_MSG_STATUS_RINGING);
  EXPECT_EQ(0, f.Io.Confirmations);
  f.OwnerAnswer(SIP_E_MSG_STATUS_OK);
  EXPECT_EQ(1, f.Io.Confirmations);
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED, f.D.State);
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_RINGING, SIP_E_MSG_STATUS_OK}), f.TransStatuses(3));
  // The ACK and a BYE above the INVITE's number reach the owner; a BYE with the INVITE's number gets 400.
  f.Peer(0, "ACK", 4);
  f.Peer(7, "BYE", 4);
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_BAD_REQUEST}), f.TransStatuses(7));
  f.Peer(8, "BYE", 5);
  EXPECT_EQ(2u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_RECV_REQUEST) - 1);
  // Our own BYE: the peer's Contact as Request-URI, our tag in From, CSeq 1.
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_BYE));
  std::string bye = f.Wire(0);
  EXPECT_EQ(0u, bye.find("BYE sip:1001@127.0.0.1:5062 SIP/2.0")) << bye;
  EXPECT_NE(std::string::npos, Line(bye, "From").find("tag=lt1")) << bye;
  EXPECT_NE(std::string::npos, Line(bye, "To").find("tag=ft1")) << bye;
  EXPECT_EQ("CSeq: 1 BYE", Line(bye, "CSeq"));
}

TEST(DlgIn, ARefusalAnswersTheInviteAndAnyOtherFirstAnswerEndsTheDialog) {
  InFixture refused;
  ASSERT_EQ(1, refused.Offer(Invite("Contact: <sip:1001@127.0.0.1>\r\n")));
  KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 64);
  int32_t st = SIP_E_MSG_STATUS_NOT_FOUND;
  KerMessAddIe(&r, &st, SIP_IE_MSG_STATUS, 4);
  SipNetDlgSessionCreateResp(&refused.D, r, kHandler);
  KerMessRelease(r);
  ASSERT_EQ(1u, refused.Io.Trans.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, refused.Io.Trans[0].Mess->Id)
      << "the link answers it";
  EXPECT_EQ(1, refused.Io.Terminations);
  EXPECT_EQ(0u, refused.OwnerCount(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND)) << "the handler knows";

  InFixture busy;
  ASSERT_EQ(1, busy.Offer(Invite("Contact: <sip:1001@127.0.0.1>\r\n")));
  busy.Accept();
  busy.OwnerAnswer(SIP_E_MSG_STATUS_BUSY_HERE);
  EXPECT_EQ(0, busy.Io.Confirmations);
  EXPECT_EQ(1, busy.Io.Terminations);
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_TERMINATE, busy.D.State);
}

TEST(DlgIn, ThePeersCancelBeforeTheAnswerEndsTheOfferAndTellsTheHandler) {
  InFixture f;
  ASSERT_EQ(1, f.Offer(Invite("Contact: <sip:1001@127.0.0.1>\r\n")));
  std::string cancel =
      "CANCEL sip:1002@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKinv1\r\n"
      "From: <sip:1001@127.0.0.1>;tag=ft1\r\nTo: <sip:1002@127.0.0.1>\r\nCall-ID: in-1\r\nCSeq: 4 CANCEL\r\n"
      "Content-Length: 0\r\n\r\n";
  MessPtr c = ParseOne(cancel);
  SipNetDlgRecvRequest(&f.D, 5, c.release());
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_OK}), f.TransStatuses(5));
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_REQUEST_TERMINATED}), f.TransStatuses(3));
  EXPECT_EQ(1u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND));
  EXPECT_EQ(1, f.Io.Terminations);
}

}  // namespace
