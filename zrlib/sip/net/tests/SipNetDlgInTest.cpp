// Incoming sessions of a dialog with a recording Io: the offer made of the first INVITE, its
// refusals, the owner's acceptance and first answer, and the requests of the answered call both ways.
#include "zrlib/sip/net/SipNetDlgIn.h"

#include "zrlib/sip/net/tests/SipNetDlgTestUtil.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

// Plays every party around an incoming dialog: Offer parses a request and passes it in as the link
// would, DbAnswers stands for the user look-up, Accept and OwnerAnswer for the session's owner,
// Peer for later requests from the far end. The order is Offer, then DbAnswers if a DB look-up was
// started, then Accept, then OwnerAnswer. The steps fit together only through shared values:
// transaction 3, link 9, Call-ID in-1, tags ft1 and lt1, and CSeq 4. Results are read from the
// dialog's state and from the messages and counters the recording Io gathers.
constexpr KER_T_HANDLE kHandler = 55, kOwner = 66;

// The To header has no tag, which makes this a request outside any dialog. The extra lines are put
// straight before Content-Length, so each must end in CRLF. A Contact is not included; the caller
// adds one unless its absence is the point.
std::string Invite(const std::string& extra, const std::string& ruri = "sip:1002@127.0.0.1:5070") {
  return "INVITE " + ruri +
         " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKinv1\r\n"
         "From: <sip:1001@127.0.0.1>;tag=ft1\r\nTo: <sip:1002@127.0.0.1>\r\nCall-ID: in-1\r\nCSeq: 4 "
         "INVITE\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

struct InFixture : DlgFixture {
  // Written by SipNetDlgSessionCreateInd through the pointer Offer passes. It starts at -1, which
  // is no SIP status, so a refusal that sets nothing fails the status checks.
  int32_t status = -1;
  SIP_STACK_S_USER_ID LinkUser{-1, -1};  // what the link verified
  std::string LinkUserName;
  // The DB service's answer to the caller look-up: user Id -1 means none found.
  void DbAnswers(SIP_STACK_S_USER_ID user, int32_t secureMode = SIP_STACK_E_SECURE_MODE_NONE) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF, 128);
    KerMessAddIe(&m, &D.VirtAddr, IE_PS_VIRT_ADDR, 4);
    // "Not found" is told by leaving out both the user and the secure mode, not by sending an Id
    // of -1.
    if (user.Id != -1) {
      KerMessAddIe(&m, &user, IE_SIP_STACK_USER_ID, sizeof user);
      KerMessAddIe(&m, &secureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
    }
    // The message stays the fixture's and is released after the call, unlike the one OwnerAnswer
    // passes on.
    SipNetDlgUserIdentified(&D, m);
    KerMessRelease(m);
  }
  // Takes the user from the first offer recorded. {-2, -2} means no offer was made, which must
  // stay apart from an Id of -1: an offer carries that for a caller nobody identified.
  SIP_STACK_S_USER_ID OfferedUser() {
    for (MessPtr& m : Io.Owner)
      if (m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND)
        return *static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(m.get(), IE_SIP_STACK_USER_ID));
    return {-2, -2};
  }
  // Returns 1 when the dialog takes the request and 0 when it refuses at once with the reason in
  // status. A 1 does not prove that the handler was told, since a DB look-up may still be pending.
  int Offer(const std::string& text, int32_t transport = SIP_E_MSG_TRANSPORT_UDP,
            KER_T_HANDLE to = kHandler) {
    MessPtr req = ParseOne(text);
    SipNetDlgInRequest in;
    // The INVITE's transaction. OwnerAnswer defaults to the same number, and TransStatuses(3)
    // reads back what was answered on it.
    in.Trans = 3;
    // Only lent: req keeps the message and gives it up when Offer returns.
    in.Request = req.get();
    NetAddrSetV4(&in.Local.Ip, 0x7f000001);
    in.Local.Port = 5070;
    NetAddrSetV4(&in.Peer.Ip, 0x7f000001);
    in.Peer.Port = 5062;
    in.Transport = transport;
    in.Link = 9;
    // The local tag is fixed by the link before any answer exists; Peer must put the same lt1 in
    // its To header to be inside this dialog.
    in.LocalTag = "lt1";
    in.User = LinkUser;
    in.UserName = LinkUserName;
    return SipNetDlgSessionCreateInd(&D, in, to, &status);
  }
  // Accepts as kOwner although the offer went to kHandler, so the one that accepts need not be the
  // one that was asked.
  void Accept() {
    KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 128);
    void* ref = KerMessAddIe(&r, nullptr, IE_SIP_STACK_SESSION_REF, 0);
    int32_t cr = 601;
    // The owner's own reference, nested in the session reference. The dialog returns it with the
    // first request, so the owner can match the two.
    KerMessAddChildIe(&r, &ref, &cr, CP_IE_CR, 4);
    SipNetDlgSessionCreateResp(&D, r, kOwner);
    KerMessRelease(r);
  }
  // Sends a response with the given status on a transaction, by default the INVITE's. The trace
  // address names link, transaction and dialog.
  void OwnerAnswer(int32_t status, uint32_t trans = 3) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 256);
    SIP_STACK_S_TRACE_ADDR ta{9, trans, D.Handle};
    KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
    void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
    KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
    // No release follows here: the message is handed over with the call.
    SipNetDlgSendResponse(&D, m);
  }
  // The peer's request inside the call (From the peer's tag, To ours).
  void Peer(uint32_t trans, const std::string& method, uint32_t cseq) {
    // The branch is built from the transaction number, so trans 7 gives z9hG4bKp7 and two calls
    // with different numbers never look like a retransmission.
    std::string text = method +
                       " sip:1002@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKp" +
                       std::to_string(trans) +
                       "\r\nFrom: <sip:1001@127.0.0.1>;tag=ft1\r\nTo: <sip:1002@127.0.0.1>;tag=lt1\r\n"
                       "Call-ID: in-1\r\nCSeq: " +
                       std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    MessPtr m = ParseOne(text);
    // release() passes the message to the dialog, whereas Offer only lends its request.
    SipNetDlgRecvRequest(&D, trans, m.release());
  }
};

TEST(DlgIn, TheOfferCarriesTheSessionAndTheLinksAddressesAndTheDialogTakesTheRequestsUris) {
  InFixture f;
  // The fixture has no DB service unless a test sets HasDb, so the offer goes out within this
  // call.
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
  // With no identity header in the request, the name is the user part of From.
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
    // A 0 leaves the answer to the caller of SipNetDlgSessionCreateInd, which is why the reason is
    // read from status and the handler must have received nothing.
    EXPECT_EQ(0, f.Offer(r.text, r.transport)) << r.name;
    EXPECT_EQ(r.status, f.status) << r.name;
    EXPECT_TRUE(f.Io.Owner.empty()) << r.name;
  }
  InFixture none;
  // The request itself is acceptable; the handler handle of 0 alone causes the refusal.
  EXPECT_EQ(0, none.Offer(Invite("Contact: <sip:1001@127.0.0.1>\r\n"), SIP_E_MSG_TRANSPORT_UDP, 0));
  EXPECT_EQ(SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE, none.status) << "no session handler";
}

TEST(DlgIn, AcceptanceSendsTheIdThenTheInviteAndOur200ConfirmsTheCall) {
  InFixture f;
  ASSERT_EQ(1, f.Offer(Invite("Contact: <sip:1001@127.0.0.1:5062>\r\n")));
  f.Accept();
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_IN_WAIT_RESP, f.D.State);
  // One offer from before, plus the two messages that acceptance adds: first the dialog's id, then
  // the INVITE. The order matters to an owner that needs the tag before it handles the request.
  ASSERT_EQ(3u, f.Io.Owner.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_DLG_ID, f.Io.Owner[1]->Id);
  KerStrSlice to{};
  ASSERT_TRUE(KerMessFindStr(f.Io.Owner[1].get(), SIP_IE_MSG_TO_TAG, &to));
  EXPECT_EQ("lt1", std::string(to.ptr, to.len));
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_RECV_REQUEST, f.Io.Owner[2]->Id);
  EXPECT_NE(nullptr, KerMessFindIe(f.Io.Owner[2].get(), CP_IE_CR)) << "the session reference comes back";
  // A provisional answer goes out on the transaction but confirms nothing; the 200 below does.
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
  // Three requests reached the owner: INVITE, ACK and the BYE with 5. Less the INVITE that leaves
  // 2; had the BYE with 4 got through, it would be 3.
  EXPECT_EQ(2u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_RECV_REQUEST) - 1);
  // Our own BYE: the peer's Contact as Request-URI, our tag in From, CSeq 1.
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_BYE));
  std::string bye = f.Wire(0);
  EXPECT_EQ(0u, bye.find("BYE sip:1001@127.0.0.1:5062 SIP/2.0")) << bye;
  EXPECT_NE(std::string::npos, Line(bye, "From").find("tag=lt1")) << bye;
  EXPECT_NE(std::string::npos, Line(bye, "To").find("tag=ft1")) << bye;
  // Our numbering is separate from the peer's: it starts at 1 although the peer has already
  // reached 5.
  EXPECT_EQ("CSeq: 1 BYE", Line(bye, "CSeq"));
}

TEST(DlgIn, AnAcceptedSubscribeGoesToTheOwnerWithoutDialogIdAndOur200ConfirmsIt) {
  InFixture f;
  std::string sub = Invite("Contact: <sip:1001@127.0.0.1:5062>\r\nEvent: dialog\r\n");
  // Changes both the request line and the CSeq, which must name the same method. The loop ends
  // because SUBSCRIBE does not contain INVITE.
  for (size_t at; (at = sub.find("INVITE")) != std::string::npos;) sub.replace(at, 6, "SUBSCRIBE");
  ASSERT_EQ(1, f.Offer(sub));
  EXPECT_EQ(SIP_E_MSG_METHOD_SUBSCRIBE, f.D.SessionMethod);
  f.Accept();
  // An accepted INVITE is preceded by this message; a SUBSCRIBE is not, so the request is the only
  // thing acceptance adds.
  EXPECT_EQ(0u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_DLG_ID)) << "the tag the link gave is the dialog's";
  EXPECT_EQ(1u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_RECV_REQUEST));
  f.OwnerAnswer(SIP_E_MSG_STATUS_OK);
  EXPECT_EQ(1, f.Io.Confirmations);
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED, f.D.State);
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_IDLE, f.D.OutState) << "our NOTIFYs may go";
  EXPECT_EQ("lt1", f.D.Id.LocalTag);
}

TEST(DlgIn, ARefusalAnswersTheInviteAndAnyOtherFirstAnswerEndsTheDialog) {
  InFixture refused;
  ASSERT_EQ(1, refused.Offer(Invite("Contact: <sip:1001@127.0.0.1>\r\n")));
  KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 64);
  int32_t st = SIP_E_MSG_STATUS_NOT_FOUND;
  // A status in place of the session reference turns the handler's reply into a refusal.
  KerMessAddIe(&r, &st, SIP_IE_MSG_STATUS, 4);
  SipNetDlgSessionCreateResp(&refused.D, r, kHandler);
  KerMessRelease(r);
  ASSERT_EQ(1u, refused.Io.Trans.size());
  // The handler's own message is passed on to the transaction; the dialog does not build a
  // response from it.
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, refused.Io.Trans[0].Mess->Id)
      << "the link answers it";
  EXPECT_EQ(1, refused.Io.Terminations);
  EXPECT_EQ(0u, refused.OwnerCount(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND)) << "the handler knows";

  InFixture busy;
  ASSERT_EQ(1, busy.Offer(Invite("Contact: <sip:1001@127.0.0.1>\r\n")));
  busy.Accept();
  // Refusing after acceptance is an ordinary final response from the owner. It ends the dialog
  // without ever confirming it.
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
  // The CANCEL has the INVITE's branch and number 4 but comes in as transaction 5. Two answers
  // result: 200 to the CANCEL on 5 and 487 to the INVITE on 3.
  SipNetDlgRecvRequest(&f.D, 5, c.release());
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_OK}), f.TransStatuses(5));
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_REQUEST_TERMINATED}), f.TransStatuses(3));
  // The handler was already offered this session, so it has to hear that it is gone. After its own
  // refusal it is not told.
  EXPECT_EQ(1u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND));
  EXPECT_EQ(1, f.Io.Terminations);
}

const std::string kContact = "Contact: <sip:1001@127.0.0.1>\r\n";

TEST(DlgIn, TheCallerIsNamedByAssertedThenPreferredIdentityThenFromAndTheDbIsAskedForAnUnknownOne) {
  struct Row {
    const char* name;
    std::string extra, caller;
  } rows[] = {
      {"From", "", "1001"},
      {"P-Preferred-Identity", "P-Preferred-Identity: <sip:pref@127.0.0.1>\r\n", "pref"},
      {"P-Asserted-Identity first",
       "P-Preferred-Identity: <sip:pref@127.0.0.1>\r\nP-Asserted-Identity: <sip:asserted@127.0.0.1>\r\n",
       "asserted"},
  };
  for (const Row& r : rows) {
    InFixture f;
    f.Io.HasDb = true;
    // Offer returns 1 here while the look-up is still open; the offer itself follows only when
    // DbAnswers is called.
    ASSERT_EQ(1, f.Offer(Invite(kContact + r.extra))) << r.name;
    EXPECT_EQ(SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_IDENTIFY_USER, f.D.InState) << r.name;
    EXPECT_TRUE(f.Io.Owner.empty()) << r.name << ": nothing is offered before the caller is known";
    ASSERT_EQ(1u, f.Io.Db.size()) << r.name;
    KerMess* q = f.Io.Db[0].get();
    EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_REQ, q->Id);
    KerStrSlice name{};
    ASSERT_TRUE(KerMessFindStr(q, IE_SIP_STACK_USER_NAME, &name)) << r.name;
    // In the last row P-Preferred-Identity comes first in the text, yet "asserted" is asked for:
    // the kind of header decides, not its position.
    EXPECT_EQ(r.caller, std::string(name.ptr, name.len)) << r.name;
    EXPECT_EQ(1, *static_cast<int32_t*>(KerMessFindIe(q, IE_PS_VIRT_ADDR)));
    f.DbAnswers({12, SIP_STACK_E_USER_TYPE_AOR});
    EXPECT_EQ(12, f.OfferedUser().Id) << r.name;
    EXPECT_EQ(SIP_STACK_E_USER_TYPE_AOR, f.OfferedUser().Type) << r.name;
    EXPECT_EQ(SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_REQ, f.D.InState) << r.name;
  }
}

TEST(DlgIn, UsersThePortHoldsAreTakenWithoutTheDb) {
  InFixture registered;
  registered.Io.HasDb = true;
  // Keyed by the caller's name, 1001 from From, while Accounts below is keyed by the called name,
  // 1002 from the Request-URI.
  registered.Io.Registered["1001"] = {21, SIP_STACK_E_USER_TYPE_AOR};
  ASSERT_EQ(1, registered.Offer(Invite(kContact)));
  EXPECT_TRUE(registered.Io.Db.empty());
  EXPECT_EQ(21, registered.OfferedUser().Id);

  // An account called by its user name: a call from the account's registrar.
  InFixture account;
  account.Io.HasDb = true;
  account.Io.Accounts["1002"] = {5, SIP_STACK_E_USER_TYPE_ACCOUNT};
  ASSERT_EQ(1, account.Offer(Invite(kContact)));
  EXPECT_TRUE(account.Io.Db.empty());
  EXPECT_EQ(5, account.OfferedUser().Id);
  EXPECT_EQ(SIP_STACK_E_USER_TYPE_ACCOUNT, account.OfferedUser().Type);

  // Without a DB service the caller stays as the link knew it.
  InFixture noDb;
  ASSERT_EQ(1, noDb.Offer(Invite(kContact)));
  EXPECT_EQ(-1, noDb.OfferedUser().Id);
}

TEST(DlgIn, ACallerThatIsUnknownUnnamedNotTheVerifiedUserOrNeverAnsweredForIsRefused) {
  struct Row {
    const char* name;
    SIP_STACK_S_USER_ID db;  // the DB's answer ({-2, _}: it never comes)
    bool authRequired;
    SIP_STACK_S_USER_ID verified;
    int32_t status;
  } rows[] = {
      {"unknown", {-1, 0}, false, {-1, -1}, SIP_E_MSG_STATUS_NOT_FOUND},
      {"the DB never answers", {-2, 0}, false, {-1, -1}, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR},
      {"another user than the credentials'", {12, 0}, true, {13, -1}, SIP_E_MSG_STATUS_BAD_REQUEST},
      {"a SIPS user over UDP", {12, 0}, false, {-1, -1}, SIP_E_MSG_STATUS_FORBIDDEN},
  };
  for (const Row& r : rows) {
    InFixture f;
    f.Io.HasDb = true;
    f.D.Caps.AuthRequired = r.authRequired;
    f.LinkUser = r.verified;
    if (r.verified.Id != -1) f.LinkUserName = "login";
    ASSERT_EQ(1, f.Offer(Invite(kContact))) << r.name;
    ASSERT_EQ(1u, f.Io.Db.size()) << r.name;
    // An Id of -2 is never sent; it selects the expiry of the look-up in place of an answer.
    if (r.db.Id == -2)
      SipNetDlgIdentifyExpired(&f.D);
    else
      f.DbAnswers(r.db, r.status == SIP_E_MSG_STATUS_FORBIDDEN ? int32_t(SIP_STACK_E_SECURE_MODE_SIPS)
                                                               : int32_t(SIP_STACK_E_SECURE_MODE_NONE));
    // Offer has already returned 1, so the link no longer answers. The dialog must send the
    // refusal itself on transaction 3.
    EXPECT_EQ((std::vector<int32_t>{r.status}), f.TransStatuses(3)) << r.name;
    EXPECT_EQ(1, f.Io.Terminations) << r.name;
    EXPECT_TRUE(f.Io.Owner.empty()) << r.name << ": the handler never heard of it";
    // Both the timer and the DB may still fire after the refusal. Neither may answer the INVITE a
    // second time, so the count stays at 1.
    SipNetDlgIdentifyExpired(&f.D);
    f.DbAnswers({12, 0});
    EXPECT_EQ(1u, f.Io.Trans.size()) << r.name << ": a late answer changes nothing";
  }
  InFixture verified;
  verified.Io.HasDb = true;
  verified.D.Caps.AuthRequired = true;
  // The Id equals the DB's 12, so the call goes on; the row above with 13 against 12 is refused.
  verified.LinkUser = {12, -1};
  verified.LinkUserName = "login";
  ASSERT_EQ(1, verified.Offer(Invite(kContact)));
  ASSERT_EQ(1u, verified.Io.Db.size());
  // The look-up also carries the user the link verified, not just the caller's name.
  EXPECT_EQ(
      12,
      static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(verified.Io.Db[0].get(), IE_SIP_STACK_USER_ID))->Id);
  verified.DbAnswers({12, SIP_STACK_E_USER_TYPE_AOR});
  EXPECT_EQ(12, verified.OfferedUser().Id);

  // Refused at once, so the link answers: no caller name, a link's AOR user under another name.
  InFixture unnamed;
  EXPECT_EQ(
      0, unnamed.Offer(
             "INVITE sip:1002@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKi\r\n"
             "From: <sip:127.0.0.1>;tag=ft1\r\nTo: <sip:1002@127.0.0.1>\r\nCall-ID: in-2\r\n"
             "CSeq: 1 INVITE\r\nContact: <sip:127.0.0.1>\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(SIP_E_MSG_STATUS_BAD_REQUEST, unnamed.status);
  InFixture impostor;
  // The caller names itself 1001 in From, but the link knows this AOR user as 2000. The "login"
  // user above also differs in name but has type -1, and is let through to the look-up.
  impostor.LinkUser = {30, SIP_STACK_E_USER_TYPE_AOR};
  impostor.LinkUserName = "2000";
  EXPECT_EQ(0, impostor.Offer(Invite(kContact)));
  EXPECT_EQ(SIP_E_MSG_STATUS_FORBIDDEN, impostor.status);
  EXPECT_TRUE(impostor.Io.Owner.empty());
}

}  // namespace
