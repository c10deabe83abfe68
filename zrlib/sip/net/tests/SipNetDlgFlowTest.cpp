// Requests and responses inside a dialog with a recording Io in place of links and owner: the
// owner's requests one at a time with their CSeq numbers, CANCEL, the digest retry and where it is
// refused, the response check, the route set cap, and the peer's requests in order.
#include <functional>

#include "zrlib/sip/net/tests/SipNetDlgTestUtil.h"

namespace {

std::string CSeqLine(DlgFixture& f, size_t n) {
  return Line(f.Wire(n), "CSeq");
}

TEST(DlgFlow, OwnerRequestsLeaveOneAtATimeAndAnAckUsesTheInvitesNumber) {
  DlgFixture f;
  f.Establish();
  ASSERT_EQ(SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED, f.D.State);
  // The owner's ACK of the 200.
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_ACK));
  EXPECT_EQ("CSeq: 1 ACK", CSeqLine(f, 1));
  for (int32_t m : {SIP_E_MSG_METHOD_INFO, SIP_E_MSG_METHOD_INFO, SIP_E_MSG_METHOD_INFO})
    SipNetDlgSendRequest(&f.D, OwnerRequest(m));
  ASSERT_EQ(3u, f.Io.Uac.size());  // the second and third wait for the first's final answer
  EXPECT_EQ("CSeq: 2 INFO", CSeqLine(f, 2));
  f.Respond(2, "200 OK");
  ASSERT_EQ(4u, f.Io.Uac.size());
  EXPECT_EQ("CSeq: 3 INFO", CSeqLine(f, 3));
  f.Respond(3, "200 OK");
  ASSERT_EQ(5u, f.Io.Uac.size());
  EXPECT_EQ("CSeq: 4 INFO", CSeqLine(f, 4));
  // A re-INVITE, and the owner's ACK while it is still out: it goes at once with its number.
  f.Respond(4, "200 OK");
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_ACK));
  ASSERT_EQ(7u, f.Io.Uac.size());
  EXPECT_EQ("CSeq: 5 INVITE", CSeqLine(f, 5));
  EXPECT_EQ("CSeq: 5 ACK", CSeqLine(f, 6));
}

TEST(DlgFlow, TheOwnersCancelTravelsInTheInvitesBranchWithItsNumberOnce) {
  DlgFixture f;
  f.Create();
  f.Attach();
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  f.Respond(0, "180 Ringing");
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_CANCEL));
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_CANCEL));  // nothing more to cancel
  ASSERT_EQ(2u, f.Io.Uac.size());
  std::string invite = f.Wire(0), cancel = f.Wire(1);
  EXPECT_EQ(0u, cancel.find("CANCEL sip:uas@127.0.0.1:5060")) << cancel;
  EXPECT_EQ(Line(invite, "Via"), Line(cancel, "Via"));
  EXPECT_EQ("CSeq: 1 CANCEL", Line(cancel, "CSeq"));
  // The peer's 487 ends the session: the owner hears it and the dialog ends.
  f.Respond(0, "487 Request Terminated");
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_TERMINATE, f.D.State);
  EXPECT_EQ(1, f.Io.Terminations);
  EXPECT_EQ(SIP_E_MSG_STATUS_REQUEST_TERMINATED, StatusOf(f.Io.Owner.at(f.Io.Owner.size() - 2).get()));
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND, f.Io.Owner.back()->Id);
}

TEST(DlgFlow, AFailedCancelEndsItsInviteThroughTheTransaction) {
  DlgFixture f;
  f.Create();
  f.Attach();
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_CANCEL));
  f.Respond(1, "481 Call/Transaction Does Not Exist");
  ASSERT_EQ(1u, f.Io.Trans.size());
  EXPECT_EQ(f.Io.Uac[0].Trans, f.Io.Trans[0].Trans);
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_TRANS_UAC_TERMINATE_REQ, f.Io.Trans[0].Mess->Id);
}

// An account's session toward its registrar: the challenge retried once with credentials.
struct Account : DlgFixture {
  void Start(const std::string& proxy = "") {
    SessionReq r;
    r.UserId = {3, SIP_STACK_E_USER_TYPE_ACCOUNT};
    r.ProxyHost = proxy;
    Create(r);
    Attach();
    SipNetDlgSendRequest(&D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  }
};

TEST(DlgFlow, AChallengeFromTheAccountsHostAsksForCredentialsOnceAndAFailedContextMakesItFinal) {
  Account f;
  f.Start();
  f.Respond(0, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=MD5\r\n");
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_ALLOC_SEC_CTX, f.D.OutState);
  EXPECT_EQ(1, f.Io.CredsRequests);
  EXPECT_EQ(0u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE));
  // No credentials object: the challenge is the session's answer.
  SipNetDlgCredsReady(&f.D, 0);
  EXPECT_EQ(1u, f.Io.Uac.size());
  EXPECT_EQ(1u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE));
  EXPECT_EQ(SIP_E_MSG_STATUS_UNAUTHORIZED, StatusOf(f.Io.Owner[1].get()));
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_TERMINATE, f.D.State);
}

TEST(DlgFlow, ChallengesOfOtherPeersAreNeverAnsweredWithTheUsersCredentials) {
  struct Row {
    const char* name;
    SIP_STACK_S_USER_ID user;
    std::string proxy, routes;
    bool answered;
  } rows[] = {
      {"account, next hop its registrar", {3, SIP_STACK_E_USER_TYPE_ACCOUNT}, "", "", true},
      {"account, next hop its proxy", {3, SIP_STACK_E_USER_TYPE_ACCOUNT}, "10.7.7.7", "", true},
      {"registered AOR contact", {3, SIP_STACK_E_USER_TYPE_AOR}, "", "", false},
      {"no user", {-1, SIP_STACK_E_USER_TYPE_UNKNOWN}, "", "", false},
  };
  for (const Row& r : rows) {
    DlgFixture f;
    SessionReq s;
    s.UserId = r.user;
    s.ProxyHost = r.proxy;
    f.Create(s);
    f.Attach();
    EXPECT_EQ(r.answered, SipNetDlgMayAnswerChallenge(&f.D) == 1) << r.name;
    SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
    f.Respond(0, "407 Proxy Authentication Required",
              "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
    EXPECT_EQ(r.answered ? 1 : 0, f.Io.CredsRequests) << r.name;
    EXPECT_EQ(r.answered ? 0u : 1u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE)) << r.name;
  }
}

TEST(DlgFlow, ResponsesOfAnotherDialogAreRecognised) {
  DlgFixture f;
  f.Create();
  f.Attach();
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  std::string w = f.Wire(0);
  auto check = [&](const std::string& from, const std::string& to, const std::string& callId) {
    MessPtr m = ParseOne("SIP/2.0 200 OK\r\n" + Line(w, "Via") + "\r\n" + from + to + callId +
                         Line(w, "CSeq") + "\r\nContent-Length: 0\r\n\r\n");
    return SipNetDlgCheckResponse(&f.D, m.get());
  };
  std::string from = Line(w, "From") + "\r\n", to = Line(w, "To") + ";tag=x\r\n",
              cid = Line(w, "Call-ID") + "\r\n";
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_OK, check(from, to, cid));
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_RESP_MANDATORY_HF_MISSING, check(from, to, ""));
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_RESP_FROM_NO_MATCH,
            check("From: <sip:eve@127.0.0.1>;tag=1\r\n", to, cid));
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_RESP_TO_NO_MATCH, check(from, "To: <sip:other@127.0.0.1>\r\n", cid));
  EXPECT_EQ(SIP_E_MSG_PARSER_RESULT_RESP_CALL_ID_NO_MATCH, check(from, to, "Call-ID: elsewhere\r\n"));
}

TEST(DlgFlow, AtMost256RecordRoutesAreKept) {
  std::string rr;
  for (int i = 0; i < 300; ++i)
    rr +=
        "Record-Route: <sip:10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ";lr>\r\n";
  DlgFixture f;
  f.Establish(rr + "Contact: <sip:uas@127.0.0.1:5062>\r\n");
  size_t routes = 0;
  void* set = f.D.RouteSet.Get();
  ASSERT_NE(nullptr, set);
  for (void* c = KerIeFirstChild(set); c; c = KerIeNextChild(set, c))
    routes += KerIeHeader(c)->Type == SIP_IE_MSG_URI;
  EXPECT_EQ(SIP_NET_DLG_ROUTE_MAX, routes);
}

// The peer's requests of an established dialog.
struct Peer : DlgFixture {
  Peer() {
    D.Caps.AuthRequired = true;
    Establish();
  }
  void OwnerAnswers(uint32_t trans, int32_t status) {
    KerMess* m = SipNetDlgBuildTransStatus(&D, trans, status);
    SipNetDlgSendResponse(&D, m);
  }
  void Request(uint32_t trans, const std::string& method, uint32_t cseq, int32_t userId,
               const std::string& extra = "") {
    std::string b = "z9hG4bKpeer" + std::to_string(trans);
    std::string text =
        method + " sip:qov@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=" + b +
        "\r\nFrom: <sip:uas@127.0.0.1>;tag=tt1\r\nTo: <sip:qov@127.0.0.1>;tag=" + D.Id.LocalTag +
        "\r\nCall-ID: " + D.Id.CallId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra +
        "Content-Length: 0\r\n\r\n";
    MessPtr m = ParseOne(text);
    KerMess* raw = m.release();
    if (userId >= 0) {
      SIP_STACK_S_USER_ID u{userId, SIP_STACK_E_USER_TYPE_AOR};  // what the server transaction verified
      KerMessAddIe(&raw, &u, IE_SIP_STACK_USER_ID, sizeof u);
    }
    SipNetDlgRecvRequest(&D, trans, raw);
  }
  size_t ToOwner(const std::string& method) {
    size_t n = 0;
    for (auto& m : Io.Owner)
      if (m->Id == KER_MESS_ENUM_SIP_STACK_RECV_REQUEST && Head(m.get()) &&
          SipMethodText(Head(m.get())->Method) == method)
        ++n;
    return n;
  }
};

TEST(DlgFlow, PeerRequestsGoInOrderAndThoseOutOfOrderOrOfAnotherUserGet400) {
  Peer f;
  f.Request(201, "INFO", 5, 7);
  f.Request(202, "INFO", 5, 7);  // queued behind the first: same number
  EXPECT_EQ(1u, f.ToOwner("INFO"));
  f.OwnerAnswers(201, SIP_E_MSG_STATUS_OK);
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_OK}), f.TransStatuses(201));
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_BAD_REQUEST}), f.TransStatuses(202));
  f.Request(203, "INVITE", 6, 8);  // another user's credentials
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_BAD_REQUEST}), f.TransStatuses(203));
  f.Request(204, "INVITE", 6, -1);  // none at all, on a port that demands them
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_BAD_REQUEST}), f.TransStatuses(204));
  f.Request(205, "BYE", 4, 7);  // the previous number
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_BAD_REQUEST}), f.TransStatuses(205));
  f.Request(206, "BYE", 7, 7);
  EXPECT_EQ(1u, f.ToOwner("BYE"));
}

TEST(DlgFlow, AReInviteRefreshesTheRemoteTarget) {
  Peer f;
  f.Request(210, "INVITE", 2, 7, "Contact: <sip:uas@127.0.0.2:6000>\r\n");
  EXPECT_EQ("sip:uas@127.0.0.2:6000", SipNetUriText(f.D.RemoteTarget.Get()));
}

TEST(DlgFlow, APeerCancelOfThePendingRequestGets200AndTheRequest487OtherwiseItGets481) {
  Peer f;
  f.Request(220, "INVITE", 9, 7);
  // Same branch and number as the re-INVITE the owner is deciding about.
  f.Request(221, "CANCEL", 9, 7, "");
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST}),
            f.TransStatuses(221));  // other branch
  std::string text =
      "CANCEL sip:qov@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKpeer220\r\n"
      "From: <sip:uas@127.0.0.1>;tag=tt1\r\nTo: <sip:qov@127.0.0.1>;tag=" +
      f.D.Id.LocalTag + "\r\nCall-ID: " + f.D.Id.CallId + "\r\nCSeq: 9 CANCEL\r\nContent-Length: 0\r\n\r\n";
  SipNetDlgRecvRequest(&f.D, 222, ParseOne(text).release());
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_OK}), f.TransStatuses(222));
  EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_REQUEST_TERMINATED}), f.TransStatuses(220));
  EXPECT_EQ(1u, f.ToOwner("CANCEL"));
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED,
            f.D.State);  // an in-dialog request ends, not the dialog
}

TEST(DlgFlow, AReferReplacesCarriesTheSessionReferenceOnlyForTheSameUsersDialog) {
  for (int32_t owner : {7, 8}) {
    Peer f;
    f.Io.ConfirmedDlg = SipNetDlgId{"cid-x", "lt-x", "rt-x", ""};
    f.Io.ConfirmedUser = {owner, SIP_STACK_E_USER_TYPE_AOR};
    f.Request(230, "REFER", 3, 7,
              "Refer-To: <sip:c@127.0.0.1?Replaces=cid-x%3Bto-tag%3Dlt-x%3Bfrom-tag%3Drt-x>\r\n");
    ASSERT_EQ(1u, f.ToOwner("REFER")) << owner;
    KerMess* refer = f.Io.Owner.back().get();
    void* referTo = KerMessFindIe(refer, SIP_IE_MSG_HF_REFER_TO);
    ASSERT_NE(nullptr, referTo);
    void* ref = KerIeFindChild(referTo, IE_SIP_STACK_SESSION_REF);
    EXPECT_EQ(owner == 7, ref != nullptr) << "dialog of user " << owner;
  }
}

}  // namespace

namespace {

size_t Byes(DlgFixture& f) {
  size_t n = 0;
  for (size_t i = 0; i < f.Io.Uac.size(); ++i) n += f.Wire(i).rfind("BYE ", 0) == 0;
  return n;
}

// An answered call nobody holds any more (SIP-Ps let its session go, its port is being taken away)
// is ended with our BYE after the request that is out; the dialog waits for the BYE's answer, which
// the owner hears only when it is still attached.
TEST(DlgFlow, AnAnsweredCallEndedFromOurSideSendsByeAfterTheRequestOutAndEndsOnItsAnswer) {
  for (bool ownerGone : {true, false}) {
    SCOPED_TRACE(ownerGone ? "the owner let go" : "the port is taken away");
    DlgFixture f;
    f.Establish();
    SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_ACK));
    SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_OPTIONS));
    SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INFO));  // waits; dropped by the end
    SipNetDlgEndSession(&f.D, ownerGone);
    ASSERT_EQ(3u, f.Io.Uac.size()) << "the BYE waits for the OPTIONS' answer";
    f.Respond(2, "200 OK");
    ASSERT_EQ(4u, f.Io.Uac.size());
    EXPECT_EQ(0u, f.Wire(3).find("BYE sip:uas@127.0.0.1:5062")) << f.Wire(3);
    EXPECT_EQ("CSeq: 3 BYE", Line(f.Wire(3), "CSeq"));
    // Meanwhile the peer's requests get their answer from the dialog: its BYE crossing ours 200.
    f.PeerRequest(301, "INFO", 7);
    f.PeerRequest(302, "BYE", 8);
    EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST}), f.TransStatuses(301));
    EXPECT_EQ((std::vector<int32_t>{SIP_E_MSG_STATUS_OK}), f.TransStatuses(302));
    EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED, f.D.State);
    const size_t heard = f.Io.Owner.size();
    f.Respond(3, "408 Request Timeout");  // the BYE's own time-out ends it just as well
    EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_TERMINATE, f.D.State);
    EXPECT_EQ(1, f.Io.Terminations);
    EXPECT_EQ(1u, Byes(f));
    EXPECT_EQ(ownerGone ? 0u : 1u, f.OwnerCount(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND));
    if (ownerGone) {
      EXPECT_EQ(heard, f.Io.Owner.size()) << "a session let go hears nothing more";
    }
  }
}

// Where a BYE has passed either way already, or nothing was answered, the dialog ends at once
// without one of its own.
TEST(DlgFlow, ACallWhoseByePassedOrThatWasNeverAnsweredEndsWithoutOurBye) {
  struct Case {
    const char* name;
    std::function<void(DlgFixture&)> before;
  };
  const Case cases[] = {
      {"the owner's BYE is out",
       [](DlgFixture& f) { SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_BYE)); }},
      {"the peer's BYE came", [](DlgFixture& f) { f.PeerRequest(310, "BYE", 7); }},
      {"still ringing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DlgFixture f;
    if (c.before) {
      f.Establish();
      c.before(f);
    } else {
      f.Create();
      f.Attach();
      SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
      f.Respond(0, "180 Ringing");
    }
    const size_t byes = Byes(f);
    SipNetDlgEndSession(&f.D, true);
    EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_TERMINATE, f.D.State);
    EXPECT_EQ(byes, Byes(f));
  }
}

}  // namespace
