// Outgoing sessions with a recording Io: scheme, transport and port of the link, the refusals the
// owner hears, resolution and the link's retries, failure and re-attach.
#include "zrlib/sip/net/tests/SipNetDlgTestUtil.h"

namespace {

// Plays the parties around an outgoing dialog: Create hands it a session request,
// SipNetDlgResolved stands for the resolver, and Attach, SipNetDlgAttachRetry and
// SipNetDlgLinkFailed for the link. A request goes through choice of scheme, transport and port,
// then resolution if the host is a name, then the wait for a link, and can be refused on the way.
// This helper reads the outcome from the first confirmation the owner received: a missing status
// means success and gives 0, and no confirmation at all gives -1.
int32_t ConfStatus(RecordingIo& io) {
  for (auto& m : io.Owner)
    if (m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF) {
      auto* s = static_cast<int32_t*>(KerMessFindIe(m.get(), SIP_IE_MSG_STATUS));
      return s ? *s : 0;  // 0: success
    }
  return -1;  // none yet
}

TEST(DlgOut, SchemeTransportAndPortFollowTheUriAndTheSecureModes) {
  struct Row {
    const char* name;
    int32_t portMode, scheme, transport;
    // 0 means that no port was given, as -1 does for scheme and transport. The default then
    // follows the transport chosen: 5060 for UDP, 5061 for TLS.
    uint32_t port;
    // The expected transport and port are compared only in rows that reach the link; refused rows
    // leave them at 0.
    int32_t linkTransport;
    uint32_t linkPort;
    int32_t conf;  // -1: link asked for
  } rows[] = {
      {"sip, nothing given", SIP_STACK_E_SECURE_MODE_NONE, SIP_E_MSG_URI_SCHEME_SIP, -1, 0,
       SIP_E_MSG_TRANSPORT_UDP, 5060, -1},
      {"no scheme", SIP_STACK_E_SECURE_MODE_NONE, -1, -1, 0, SIP_E_MSG_TRANSPORT_UDP, 5060, -1},
      {"sip over TCP", SIP_STACK_E_SECURE_MODE_NONE, SIP_E_MSG_URI_SCHEME_SIP, SIP_E_MSG_TRANSPORT_TCP, 5072,
       SIP_E_MSG_TRANSPORT_TCP, 5072, -1},
      {"sips", SIP_STACK_E_SECURE_MODE_NONE, SIP_E_MSG_URI_SCHEME_SIPS, -1, 0, SIP_E_MSG_TRANSPORT_TLS, 5061,
       -1},
      {"port mode TLS", SIP_STACK_E_SECURE_MODE_TLS, SIP_E_MSG_URI_SCHEME_SIP, -1, 0, SIP_E_MSG_TRANSPORT_TLS,
       5061, -1},
      {"port mode SIPS, sip URI", SIP_STACK_E_SECURE_MODE_SIPS, SIP_E_MSG_URI_SCHEME_SIP, -1, 0, 0, 0,
       SIP_E_MSG_STATUS_NOT_FOUND},
      {"port mode SIPS, no scheme", SIP_STACK_E_SECURE_MODE_SIPS, -1, -1, 0, SIP_E_MSG_TRANSPORT_TLS, 5061,
       -1},
      {"port mode SIPS, sips over TCP", SIP_STACK_E_SECURE_MODE_SIPS, SIP_E_MSG_URI_SCHEME_SIPS,
       SIP_E_MSG_TRANSPORT_TCP, 0, 0, 0, SIP_E_MSG_STATUS_NOT_FOUND},
  };
  for (const Row& r : rows) {
    DlgFixture f;
    f.D.PortSecureMode = r.portMode;
    SessionReq s;
    s.Scheme = r.scheme;
    s.Transport = r.transport;
    s.Port = r.port;
    f.Create(s);
    if (r.conf == -1) {
      EXPECT_EQ(1, f.Io.LinkRequests) << r.name;
      EXPECT_EQ(r.linkTransport, f.D.PeerTransport) << r.name;
      EXPECT_EQ(r.linkPort, f.D.PeerAddr.Port) << r.name;
      EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_OUT_WAIT_LINK, f.D.State) << r.name;
    } else {
      // A refusal must come before the link is asked for, so there is no request to take back.
      EXPECT_EQ(r.conf, ConfStatus(f.Io)) << r.name;
      EXPECT_EQ(0, f.Io.LinkRequests) << r.name;
      EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_TERMINATE, f.D.State) << r.name;
    }
  }
}

TEST(DlgOut, RefusalsReachTheOwnerWithTheirStatus) {
  struct Row {
    const char* name;
    SessionReq req;
    int32_t status;
  } rows[] = {
      {"no local user name",
       [] {
         SessionReq s;
         s.LocalUser = nullptr;
         return s;
       }(),
       SIP_E_MSG_STATUS_FORBIDDEN},
      {"OPTIONS without local user name",
       [] {
         SessionReq s;
         s.LocalUser = nullptr;
         // Only the method differs from the row above. The expected -1 means that no confirmation
         // has come, so the request was not refused and is waiting for its link.
         s.Method = SIP_E_MSG_METHOD_OPTIONS;
         return s;
       }(),
       -1},
      {"no host name",
       [] {
         SessionReq s;
         s.Host = "";
         return s;
       }(),
       SIP_E_MSG_STATUS_NOT_FOUND},
      {"REGISTER without any host",
       [] {
         SessionReq s;
         s.Host = "";
         // The method alone changes the refusal here, from 404 in the row above to 503.
         s.Method = SIP_E_MSG_METHOD_REGISTER;
         return s;
       }(),
       SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE},
  };
  for (const Row& r : rows) {
    DlgFixture f;
    f.Create(r.req);
    EXPECT_EQ(r.status, ConfStatus(f.Io)) << r.name;
    if (r.status != -1) {
      // The owner hears the status once, and no SESSION_DESTROY_IND after it.
      EXPECT_EQ(1u, f.Io.Owner.size()) << r.name;
      EXPECT_EQ(1, f.Io.Terminations) << r.name;
      // The session reference's fields come back.
      EXPECT_NE(nullptr, KerMessFindIe(f.Io.Owner[0].get(), IE_SIP_STACK_MODULE_TYPE)) << r.name;
    }
  }
}

TEST(DlgOut, AHostNameIsResolvedAndAHostWithoutRecordGets404) {
  DlgFixture f;
  SessionReq s;
  s.Host = "nohost.invalid";
  f.Create(s);
  // Io only records the name. Nothing is looked up, and the dialog waits until the test supplies
  // an answer.
  ASSERT_EQ((std::vector<std::string>{"nohost.invalid"}), f.Io.Resolves);
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_OUT_RESOLVE_LINK, f.D.State);
  // A null address is the resolver's "no record".
  SipNetDlgResolved(&f.D, nullptr);
  EXPECT_EQ(SIP_E_MSG_STATUS_NOT_FOUND, ConfStatus(f.Io));

  DlgFixture g;
  s.Host = "localhost";
  g.Create(s);
  NET_S_IP_ADDR lo{};
  NetAddrSetV4(&lo, 0x7f000001);
  SipNetDlgResolved(&g.D, &lo);
  EXPECT_EQ(1, g.Io.LinkRequests);
  EXPECT_EQ(0, NetAddrCompare(&lo, &g.D.PeerAddr.Ip));
  g.Attach();
  // The request is built only once the link is attached, and by then the target holds the address,
  // not the name localhost. Port 5060 and UDP are the defaults chosen earlier.
  SipNetDlgSendRequest(&g.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  // The resolved address is written into the target.
  EXPECT_EQ(0u, g.Wire(0).find("INVITE sip:uas@127.0.0.1:5060;transport=UDP SIP/2.0")) << g.Wire(0);
}

TEST(DlgOut, TenRetriesRepeatTheLinkRequestAndTheEleventhFailsWith503) {
  DlgFixture f;
  f.Create();
  // Create asked once and each of the ten retries asks again, which makes 11 requests. The owner
  // hears nothing during this time.
  for (int i = 0; i < 10; ++i) SipNetDlgAttachRetry(&f.D);
  EXPECT_EQ(11, f.Io.LinkRequests);
  EXPECT_EQ(-1, ConfStatus(f.Io));
  // The eleventh retry sends no request, so the count stays at 11, and the owner gets its only
  // confirmation.
  SipNetDlgAttachRetry(&f.D);
  EXPECT_EQ(11, f.Io.LinkRequests);
  EXPECT_EQ(SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE, ConfStatus(f.Io));
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_LINK_STATE_ERROR, f.D.LinkState);
}

TEST(DlgOut, TheAttachedLinkAnswersTheOwnerAndANewLinkTakesEveryTransaction) {
  DlgFixture f;
  f.Create();
  f.Attach(9);
  // The confirmation waits for the link, since it carries the local address, which is known only
  // now.
  EXPECT_EQ(0, ConfStatus(f.Io));
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_OUT_FIRST_TRANS, f.D.State);
  auto* local =
      static_cast<NET_S_TCPUDP_ADDR*>(KerMessFindIe(f.Io.Owner[0].get(), IE_SIP_STACK_SESSION_LOCAL_ADDR));
  ASSERT_NE(nullptr, local);
  EXPECT_EQ(5070u, local->Port);
  ASSERT_EQ(1u, f.Io.Link.size());  // keep-alive: the default mode asks for NONE
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REQ, f.Io.Link[0]->Id);
  auto* ka = static_cast<SIP_STACK_S_KEEP_ALIVE*>(KerMessFindIe(f.Io.Link[0].get(), IE_SIP_STACK_KEEP_ALIVE));
  ASSERT_NE(nullptr, ka);
  EXPECT_EQ(0, ka->Mode);
  KerStrSlice name{};
  ASSERT_TRUE(KerMessFindStr(f.Io.Link[0].get(), IE_SIP_STACK_USER_NAME, &name));
  EXPECT_EQ("uas", std::string(name.ptr, name.len));  // the request URI's user
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INVITE));
  // The INVITE is still open when a second link comes. The dialog lets go of link 9 and moves the
  // open transaction to the new one, so the request is not lost.
  f.Attach(10);
  EXPECT_EQ((std::vector<uint32_t>{9}), f.Io.Broken);
  EXPECT_EQ((std::vector<uint32_t>{f.Io.Uac[0].Trans}), f.Io.Attached);
  EXPECT_EQ(2u, f.Io.Link.size());  // asked again of the new link
}

TEST(DlgOut, ALinkThatFailsEndsTheWaitingRequestWith480) {
  DlgFixture f;
  f.Establish();
  SipNetDlgSendRequest(&f.D, OwnerRequest(SIP_E_MSG_METHOD_INFO));
  SipNetDlgLinkFailed(&f.D);
  // No response can arrive any more, so the dialog makes up a 480 for the open INFO. Without it
  // the owner would wait on a request that stays outstanding.
  EXPECT_EQ(SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE, StatusOf(f.Io.Owner.back().get()));
  EXPECT_FALSE(f.D.Outstanding);
  EXPECT_EQ(SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED, f.D.State);  // the session decides what follows
}

TEST(DlgOut, KeepAliveNeverAsksForNoneAndASecondRequestIsRefused) {
  DlgFixture f;
  KerMess* m = SessionReq{}.Build();
  // Mode -2 suppresses the keep-alive message. That differs from Mode 0, the default, which does
  // send the link a request that asks for none.
  SIP_STACK_S_KEEP_ALIVE never{-2, 0};
  KerMessAddIe(&m, &never, IE_SIP_STACK_KEEP_ALIVE, sizeof never);
  SipNetDlgSessionCreateReq(&f.D, m, 77);
  f.Attach();
  EXPECT_EQ(0u, f.Io.Link.size());
  // The same message can be used twice because the call does not take it over; the test releases
  // it at the end. The dialog already has its session, so this second request gets a 500.
  SipNetDlgSessionCreateReq(&f.D, m, 77);
  EXPECT_EQ(SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR, StatusOf(f.Io.Owner.back().get()));
  KerMessRelease(m);
}

}  // namespace
