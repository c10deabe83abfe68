// Accounts: a server record as request URI, the list's look-ups, and the account object on a
// recording Io: registration, refresh before expiry, 423, retries, changes during a step, removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetAcc.h"
#include "zrlib/sip/net/SipNetRegObj.h"
#include "zrlib/sip/net/SipNetUserTable.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// Records what an account sends to the DB, the port and its dialog, and the delays it asks for. No
// timer runs: a test reads the delay from Timers and sends the timer message itself, so minutes of
// expiry pass at once.
struct RecIo : SipNetAccIo {
  std::vector<MessPtr> Db, Port, Dlg;
  std::vector<uint32_t> Timers;
  int Closed = 0, AppliedCount = 0;
  void ToDb(SipNetAcc*, KerMess* m) override { Db.emplace_back(m); }
  void ToPort(SipNetAcc*, KerMess* m) override { Port.emplace_back(m); }
  void ToDlg(SipNetAcc*, KerMess* m) override { Dlg.emplace_back(m); }
  void TimerStart(SipNetAcc*, uint32_t ms) override { Timers.push_back(ms); }
  void TimerStop(SipNetAcc*) override {}
  void Applied(SipNetAcc*) override { ++AppliedCount; }
  void Close(SipNetAcc*) override { ++Closed; }
  // The DB states reported, in order.
  std::vector<int32_t> States() const {
    // Other DB messages, such as the request for the account's data, are skipped. A state message
    // must carry its state element, as it is read without a check.
    std::vector<int32_t> out;
    for (const auto& m : Db)
      if (m->Id == KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_STATE)
        out.push_back(*static_cast<int32_t*>(KerMessFindIe(m.get(), IE_SIP_STACK_DB_NETITF_ACCOUNT_STATE)));
    return out;
  }
};

// The parameters are the UDP, TCP and TLS ports and the SIPS flag. The three ports differ, so a
// URI's port shows which transport was chosen.
SipNetSrvAddr Srv(const char* host, int32_t scheme, int32_t transport, bool sips = false) {
  SipNetSrvAddr s;
  s.Host = host;
  s.Params = {5060, 5070, 5061, sips ? 1 : 0};
  s.Scheme = scheme;
  s.Transport = transport;
  return s;
}

// Flattens the URI to scheme:transport:port:host:user, so one string compare covers all five:
// "sip:1:5070:reg.example:acc" is sip over TCP to port 5070. The text stays "none" when no URI
// could be made.
std::string UriText(const SipNetSrvAddr& s, int32_t mode) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, 0, 128);
  std::string out = "none";
  if (SipNetSrvAddrUri(s, mode, "acc", &m, SIP_IE_MSG_URI)) {
    void* uri = KerMessFindIe(m, SIP_IE_MSG_URI);
    auto* b = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE));
    // The text is put together before the message is released, because uri and b point into it.
    out = std::string(b->Scheme == SIP_E_MSG_URI_SCHEME_SIPS ? "sips" : "sip") + ":" +
          std::to_string(b->Transport) + ":" + std::to_string(b->HostAddr.Port) + ":" +
          Text(KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME)) + ":" +
          Text(KerIeFindChild(uri, SIP_IE_MSG_USER_INFO));
  }
  KerMessRelease(m);
  return out;
}

// A transport of -1 falls back to UDP and port 5060. TLS mode overrides the server's own
// transport: a UDP server still gives transport 2 and port 5061. The sips scheme in SIPS mode also
// needs the server's SIPS flag; without it the connection stays on TLS but the scheme is sip.
TEST(AccServer, TheRequestUriFollowsSchemeSecureModeAndTheServersPorts) {
  const int32_t sip = SIP_E_MSG_URI_SCHEME_SIP, sipsScheme = SIP_E_MSG_URI_SCHEME_SIPS;
  const int32_t udp = SIP_E_MSG_TRANSPORT_UDP, tcp = SIP_E_MSG_TRANSPORT_TCP;
  struct Case {
    SipNetSrvAddr S;
    int32_t Mode;
    std::string Want;
  } cases[] = {
      {Srv("10.0.0.9", sip, -1), SIP_STACK_E_SECURE_MODE_NONE, "sip:0:5060:10.0.0.9:acc"},
      {Srv("reg.example", sip, tcp), SIP_STACK_E_SECURE_MODE_NONE, "sip:1:5070:reg.example:acc"},
      {Srv("reg.example", sip, udp), SIP_STACK_E_SECURE_MODE_TLS, "sip:2:5061:reg.example:acc"},
      {Srv("reg.example", sipsScheme, udp, true), SIP_STACK_E_SECURE_MODE_NONE,
       "sips:2:5061:reg.example:acc"},
      // SIPS asked for, the server without SIPS: sip: over TLS.
      {Srv("reg.example", sip, udp, false), SIP_STACK_E_SECURE_MODE_SIPS, "sip:2:5061:reg.example:acc"},
      {Srv("reg.example", sip, udp, true), SIP_STACK_E_SECURE_MODE_SIPS, "sips:2:5061:reg.example:acc"},
      {Srv("", sip, udp), SIP_STACK_E_SECURE_MODE_NONE, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Want, UriText(c.S, c.Mode)) << c.S.Host << " " << c.Mode;
  // The chosen transport has no port, so there is no URI at all: the UDP and TLS ports, though
  // set, are not used in its place.
  SipNetSrvAddr noPort = Srv("reg.example", sip, tcp);
  noPort.Params.Tcp_Port = 0;
  EXPECT_EQ("none", UriText(noPort, SIP_STACK_E_SECURE_MODE_NONE));
}

// Follows one account through its life in the list: entered by a change, filled by Set, renamed,
// and removed by the handle of its object.
TEST(AccList, LookUpsByIdAndNameFollowTheAppliedData) {
  SipNetAccList l;
  SipNetAccListInit(&l);
  bool created = false;
  ASSERT_TRUE(SipNetAccListChanged(&l, 7, 700, &created));
  EXPECT_TRUE(created);
  // Account 7 is already listed, so nothing is created and handle 701 is not taken over: the
  // removal by 700 below still finds the entry.
  SipNetAccListChanged(&l, 7, 701, &created);
  EXPECT_FALSE(created);
  // Until this call the entry has just an Id and a handle; the name, proxy, security user 55 and
  // keep-alive that the look-ups below return come from here.
  SipNetAccListSet(&l, 7, "trunk", Srv("10.0.0.9", SIP_E_MSG_URI_SCHEME_SIP, -1), 55, 0, {2, 30});
  SIP_STACK_S_USER_ID u{};
  int32_t mode = -5;
  ASSERT_TRUE(SipNetAccByUserName(&l, "trunk", &u, &mode));
  EXPECT_EQ(7, u.Id);
  EXPECT_EQ(SIP_STACK_E_USER_TYPE_ACCOUNT, u.Type);
  EXPECT_EQ(55, SipNetAccSecUser(&l, 7));
  SIP_STACK_S_KEEP_ALIVE ka{};
  ASSERT_TRUE(SipNetAccKeepAlive(&l, 7, &ka));
  EXPECT_EQ(30, ka.Tout);
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, 0, 64);
  EXPECT_TRUE(SipNetAccProxyUri(&l, 7, &m, IE_SIP_STACK_REQUEST_URI));
  KerMessRelease(m);
  // A new name leaves the old one.
  SipNetAccListSet(&l, 7, "trunk2", SipNetSrvAddr(), 55, 0, {0, 0});
  EXPECT_FALSE(SipNetAccByUserName(&l, "trunk", &u, &mode));
  // Removal goes by the object's handle, not the account Id, and must clear both ways in: the
  // look-up by Id and the one by name.
  SipNetAccListRemove(&l, 700);
  EXPECT_EQ(-1, SipNetAccSecUser(&l, 7));
  EXPECT_FALSE(SipNetAccByUserName(&l, "trunk2", &u, &mode));
}

// An active list with accounts 7 and 8 (objects 700 and 800), their first change taken over.
struct LoadedList {
  // Starting point for the removal and flush tests. The states seen there are 1 for active, 2
  // while a flush waits for its accounts, and 0 when it is done.
  SipNetAccList L;
  LoadedList() {
    SipNetAccListInit(&L);
    L.State = 1;
    bool created = false;
    // A change counts the entry's Pending up, and the decrement plays the object that has taken
    // the change over. Both accounts thus start with nothing pending; without it, a removal would
    // ask for them to be made again.
    for (uint32_t id : {7u, 8u}) --SipNetAccListChanged(&L, id, id * 100, &created)->Pending;
  }
};

// A change can reach an object that is just ending. The list notices this by Pending still being
// above zero at the removal, and asks for a new object so that the change is not lost.
TEST(AccList, AnAccountWithAChangeStillPendingIsMadeAgainOnlyWhileTheListIsActive) {
  LoadedList a;
  bool created = false;
  // The account exists, so no handle is needed and 0 is passed. Pending goes from 0 to 1 and stays
  // there, as nobody takes the change over.
  SipNetAccListChanged(&a.L, 7, 0, &created);  // passed on, not taken over
  SipNetAccRemoved r = SipNetAccListRemove(&a.L, 700);
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(7u, r.Id);
  EXPECT_TRUE(r.Recreate);
  EXPECT_FALSE(SipNetAccListRemove(&a.L, 800).Recreate) << "nothing pending";
  EXPECT_FALSE(SipNetAccListRemove(&a.L, 800).Found);

  LoadedList b;
  SipNetAccListChanged(&b.L, 7, 0, &created);
  std::vector<std::pair<KER_T_HANDLE, uint32_t>> flush;
  std::vector<KER_T_HANDLE> ended;
  // The result 1 means that the flush has to wait for its accounts. From here on a pending change
  // no longer counts, or the port would keep getting new accounts while it tries to empty itself.
  EXPECT_EQ(1, SipNetAccListFlush(&b.L, false, &flush, &ended));
  EXPECT_FALSE(SipNetAccListRemove(&b.L, 700).Recreate) << "a flushing list makes nothing again";
}

// The two kinds of flush differ in who removes the entries. A normal one gives out handle and Id
// pairs and waits until the objects have gone one by one; a forced one empties the list itself and
// gives out the handles to end.
TEST(AccList, AFlushAsksEachAccountAndLetsThePortGoOnWithTheLastWhileAForcedOneEndsThemAtOnce) {
  LoadedList a;
  std::vector<std::pair<KER_T_HANDLE, uint32_t>> flush;
  std::vector<KER_T_HANDLE> ended;
  EXPECT_EQ(1, SipNetAccListFlush(&a.L, false, &flush, &ended));
  EXPECT_EQ(2, a.L.State);
  EXPECT_EQ((std::vector<std::pair<KER_T_HANDLE, uint32_t>>{{700, 7}, {800, 8}}), flush);
  EXPECT_TRUE(ended.empty());
  SipNetAccListSet(&a.L, 8, "t8", SipNetSrvAddr(), 55, 0, {0, 0});
  EXPECT_EQ(55, SipNetAccSecUser(&a.L, 8)) << "accounts still answer look-ups while they unregister";
  EXPECT_FALSE(SipNetAccListRemove(&a.L, 700).FlushDone);
  // With 700 gone, 800 is the last entry, so its removal carries the signal that lets the port go
  // on. It is given at this one removal, not at the earlier one.
  EXPECT_TRUE(SipNetAccListRemove(&a.L, 800).FlushDone);
  EXPECT_EQ(0, a.L.State);

  LoadedList b;
  // The vector still holds the two pairs of the first flush, which would spoil the check that a
  // forced flush asks nobody.
  flush.clear();
  EXPECT_EQ(0, SipNetAccListFlush(&b.L, true, &flush, &ended));
  EXPECT_TRUE(flush.empty());
  EXPECT_EQ((std::vector<KER_T_HANDLE>{700, 800}), ended);
  EXPECT_TRUE(b.L.All.empty());
  EXPECT_EQ(-1, SipNetAccSecUser(&b.L, 7));
  EXPECT_EQ(0, b.L.State);
  EXPECT_FALSE(SipNetAccListRemove(&b.L, 700).Found) << "the ended objects' own removal finds nothing";

  SipNetAccList never;  // a port without accounts loaded has nothing to wait for
  EXPECT_EQ(0, SipNetAccListFlush(&never, false, &flush, &ended));
}

// DB_ACCOUNT_GET_CONF with an account: registrar 10.0.0.9, expiry, retry.
MessPtr Conf(int32_t expiry, int32_t retry = 30, bool enable = true) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF, 512);
  // Built from the outside in: the account, the registrar within it, then the registrar's address
  // and ports. The calls get the enclosing elements by address, so that these pointers can be kept
  // up to date as the message grows.
  void* acc = KerMessAddIe(&m, nullptr, IE_SIP_STACK_ACCOUNT, 0);
  KerMessAddChildStr(&m, &acc, IE_SIP_STACK_USER_NAME, "trunk");
  void* srv = KerMessAddChildIe(&m, &acc, nullptr, IE_SIP_STACK_REGISTRAR_SRV, 0);
  KerMessAddGrandchildStrSlice(&m, &acc, &srv, IE_SIP_STACK_SRV_ADDR, KerStrSliceOfStr("10.0.0.9"));
  SIP_STACK_S_SRV_PARAMS p{5060, 5060, 5061, 0};
  // This call takes a size and no data; it returns the room it made, which has to be filled here.
  memcpy(KerMessAddGrandchildIe(&m, &acc, &srv, IE_SIP_STACK_SRV_PARAMS, sizeof p), &p, sizeof p);
  SIP_STACK_S_REGISTRATION r{enable ? 1 : 0, expiry, retry};
  KerMessAddChildIe(&m, &acc, &r, IE_SIP_STACK_REGISTRATION, sizeof r);
  return MessPtr(m);
}

// A message with nothing but its Id and sender. As DB_ACCOUNT_GET_CONF it says that the account no
// longer exists.
MessPtr Plain(uint16_t id, KER_T_HANDLE from = 0) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 64);
  m->SrcHandle = from;
  return MessPtr(m);
}

MessPtr SessionConf(KER_T_HANDLE dlg, uint32_t session) {
  MessPtr m = Plain(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, dlg);
  // Adding an element may put another pointer into raw, so the owner lets go first and a new one
  // takes the result. Left in place, the old owner could hold a message that has moved.
  KerMess* raw = m.release();
  SIP_STACK_S_SESSION_ID s{session};
  KerMessAddIe(&raw, &s, IE_SIP_STACK_SESSION_ID, sizeof s);
  return MessPtr(raw);
}

// A REGISTER response as the dialog hands it over.
MessPtr Answer(const std::string& statusLine, const std::string& extra = "") {
  // Going through the real parser gives the response the same elements a received one has. The
  // extra text carries the header lines a test is about, such as Expires or Min-Expires, each
  // ended by its own line break.
  Parsed p = ParseDatagram("SIP/2.0 " + statusLine +
                           "\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1234\r\nFrom: <sip:trunk@h>;tag=1\r\n"
                           "To: <sip:trunk@h>;tag=2\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n" +
                           extra + "Content-Length: 0\r\n\r\n");
  // The parsed message belongs to p, which ends with this function, so a copy is handed out. It is
  // then relabelled as the message a dialog sends on.
  KerMess* m = KerMessCopy(p[0]);
  m->Group = KER_MESS_GROUP_SIP_STACK;
  m->Id = KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE;
  return MessPtr(m);
}

// The value -99 stands for a missing Contact. It must differ from 0, which is a real value here:
// the expiry of an unregistration.
int32_t ContactExpires(KerMess* m) {
  void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT);
  auto* cb = c ? static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(c, SIP_IE_MSG_CONTACT_BASE)) : nullptr;
  return cb ? cb->Expires : -99;
}

using DbSt = SIP_STACK_NETITF_E_DB_ACCOUNT_STATE;
using St = SIP_STACK_NETITF_E_ACCOUNT_STATE;

// One account with Id 7, not configured yet. The tests play the DB, the port and the dialog in
// turn by sending their messages, and read the answers from Io.
struct Account : ::testing::Test {
  RecIo Io;
  SipNetAcc* A = nullptr;
  void SetUp() override { A = SipNetAccCreate(&Io, 7, 1); }
  void TearDown() override { SipNetAccFree(A); }
  // The message stays with the caller, so the same one can be sent again, as the retry test does
  // with its refusal.
  void Send(const MessPtr& m) { SipNetAccMessage(A, m.get()); }
  // Configured and its session up: the first REGISTER is out.
  void Registering(int32_t expiry) {
    // The configuration makes the account ask for a session, and the confirmation from dialog 900
    // makes it send REGISTER. A failed ASSERT leaves just this helper; the test that called it
    // runs on.
    Send(Conf(expiry));
    ASSERT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_CREATE_SESSION, A->State);
    Send(SessionConf(900, 11));
    ASSERT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERING, A->State);
  }
};

TEST_F(Account, ItRegistersAndRefreshesFiveSecondsBeforeTheShortestExpiry) {
  Registering(3600);
  ASSERT_EQ(1u, Io.Port.size());
  KerMess* req = Io.Port[0].get();
  EXPECT_EQ(SIP_E_MSG_METHOD_REGISTER,
            *static_cast<int32_t*>(KerMessFindIe(req, IE_SIP_STACK_SESSION_METHOD)));
  void* ruri = KerMessFindIe(req, IE_SIP_STACK_REQUEST_URI);
  ASSERT_TRUE(ruri);
  EXPECT_EQ("trunk", Text(KerIeFindChild(ruri, SIP_IE_MSG_USER_INFO)));
  ASSERT_EQ(1u, Io.Dlg.size());
  EXPECT_EQ(3600, ContactExpires(Io.Dlg[0].get()));
  Send(Answer("200 OK", "Contact: <sip:trunk@10.0.0.1>;expires=600\r\n"));
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERED, A->State);
  // The registrar granted 600 s of the 3600 asked for, and its value counts: 600 - 5 = 595 s, or
  // 595000 ms.
  EXPECT_EQ(595000u, Io.Timers.back());
  EXPECT_EQ(DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_REGISTERED, Io.States().back());
  // The refresh goes in the same dialog; an answer of 4 s is refreshed at 4 s.
  Send(Plain(KER_MESS_ENUM_SIP_STACK_ACCOUNT_TIMER));
  ASSERT_EQ(2u, Io.Dlg.size());
  // The refresh asks for the configured 3600 s again, not for the 600 s granted last time.
  EXPECT_EQ(3600, ContactExpires(Io.Dlg[1].get()));
  Send(Answer("200 OK", "Expires: 4\r\n"));
  // Five seconds before an expiry of 4 s would lie in the past, so nothing is taken off: 4 s gives
  // 4000 ms.
  EXPECT_EQ(4000u, Io.Timers.back());
}

// A 423 that names a minimum is not treated as a failure: the account starts over at once, without
// waiting for the retry time.
TEST_F(Account, IntervalTooBriefAsksAgainInANewDialogWithMinExpires) {
  Registering(60);
  Send(Answer("423 Interval Too Brief", "Min-Expires: 1800\r\n"));
  // The old dialog is released and a new session asked for.
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, Io.Dlg.back()->Id);
  EXPECT_EQ(2u, Io.Port.size());
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_CREATE_SESSION, A->State);
  Send(SessionConf(901, 12));
  // The registrar's minimum of 1800 s replaces the configured 60 s; asking for 60 again would
  // bring the same 423 and a loop.
  EXPECT_EQ(1800, ContactExpires(Io.Dlg.back().get()));
  // Without Min-Expires it is an error like any other.
  Send(Answer("423 Interval Too Brief"));
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTER_ERROR, A->State);
}

TEST_F(Account, AFailureIsRetriedAfterRetryToutWithoutEnd) {
  // A retry time of 7 s instead of the usual 30 shows that the delay comes from the configuration:
  // 7 * 1000 = 7000 ms.
  Send(Conf(60, 7));
  // The port refused the session (no registrar link): an error, retried every 7 s.
  MessPtr refused = SessionConf(0, 0);
  KerMess* raw = refused.release();
  int32_t st = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
  KerMessAddIe(&raw, &st, SIP_IE_MSG_STATUS, 4);
  refused.reset(raw);
  for (int round = 0; round < 3; ++round) {
    // The refusal must lead to the same state and delay in all three rounds: the wait does not
    // grow and the account does not give up.
    Send(refused);
    EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTER_ERROR, A->State);
    EXPECT_EQ(7000u, Io.Timers.back());
    EXPECT_EQ(DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_REGISTER_ERROR, Io.States().back());
    Send(Plain(KER_MESS_ENUM_SIP_STACK_ACCOUNT_TIMER));
    EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_CREATE_SESSION, A->State);
  }
  // One request from the configuration and one from each of the three retries.
  EXPECT_EQ(4u, Io.Port.size());
  // A dialog that goes while registering is a 503 as well.
  Send(SessionConf(902, 13));
  // The sender is 902, the dialog confirmed just before, so the account takes it as the end of its
  // own session.
  Send(Plain(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND, 902));
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTER_ERROR, A->State);
}

// While a REGISTER is unanswered a new configuration is held back, and a later one takes its
// place. Applying it at once would drop the dialog whose answer is still to come.
TEST_F(Account, ChangesDuringAStepWaitAndOnlyTheLastIsApplied) {
  Registering(60);
  Send(Conf(100));
  Send(Conf(200));
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERING, A->State);
  // Counted before the answer, so that the one request more can be put down to the held
  // configuration.
  size_t sessions = Io.Port.size();
  Send(Answer("200 OK"));
  // The held configuration replaces the registration: a new session with expiry 200.
  EXPECT_EQ(sessions + 1, Io.Port.size());
  Send(SessionConf(903, 14));
  // The expiry is 200, from the second change; the 100 of the first was replaced before it could
  // be used.
  EXPECT_EQ(200, ContactExpires(Io.Dlg.back().get()));
}

// Deletion takes two steps: the registrar has to be told first, and Close comes with its answer.
// Closing earlier would end the object while its unregistration is still open.
TEST_F(Account, ADeletedRegisteredAccountUnregistersThenEnds) {
  Registering(60);
  Send(Answer("200 OK"));
  Send(Plain(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF));  // no account: deleted
  // An expiry of 0 in the Contact is how REGISTER takes a binding back.
  EXPECT_EQ(0, ContactExpires(Io.Dlg.back().get()));
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING, A->State);
  EXPECT_EQ(0, Io.Closed);
  Send(Answer("200 OK"));
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_TERMINATED, A->State);
  EXPECT_EQ(1, Io.Closed);
  EXPECT_EQ(DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_OFF, Io.States().back());
}

// The notice carries no data, just the fact that something changed. The account's values are taken
// from the DB's answer to the request checked here.
TEST_F(Account, AChangeNoticeAsksTheDbForTheAccount) {
  Send(Plain(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED));
  ASSERT_FALSE(Io.Db.empty());
  KerMess* q = Io.Db.back().get();
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_REQ, q->Id);
  auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(q, IE_SIP_STACK_USER_ID));
  EXPECT_EQ(7, u->Id);
  EXPECT_EQ(SIP_STACK_E_USER_TYPE_ACCOUNT, u->Type);
  // Disabled registration: configured, IDLE, no session.
  Send(Conf(60, 30, false));
  EXPECT_EQ(St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE, A->State);
  EXPECT_TRUE(Io.Port.empty());
}

}  // namespace

namespace {

// The table needs an Io, but this test looks at none of its actions. SendToBinding is handed the
// message for good and has to release it; the other two have nothing to clean up.
struct NoIo : SipNetUserTableIo {
  void CloseBinding(KER_T_HANDLE) override {}
  void DestroySession(KER_T_HANDLE, const SIP_STACK_S_SESSION_ID&) override {}
  void SendToBinding(KER_T_HANDLE, KerMess* m) override { KerMessRelease(m); }
};

// With withBaseLessUri set, the request has a URI that names a user but has no base and no host,
// so it says whom to call but not where.
MessPtr SessionReq(int32_t method, SIP_STACK_S_USER_ID user, bool withBaseLessUri = false) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 128);
  KerMessAddIe(&m, &method, IE_SIP_STACK_SESSION_METHOD, 4);
  KerMessAddIe(&m, &user, IE_SIP_STACK_USER_ID, sizeof user);
  if (withBaseLessUri) {
    void* r = KerMessAddIe(&m, nullptr, IE_SIP_STACK_REQUEST_URI, 0);
    KerMessAddChildStr(&m, &r, SIP_IE_MSG_USER_INFO, "bob");
  }
  return MessPtr(m);
}

// Gives "(none)" when the request has no URI at all, which keeps that case apart from a URI whose
// host is wrong.
std::string TargetHost(KerMess* m) {
  void* r = KerMessFindIe(m, IE_SIP_STACK_REQUEST_URI);
  return r ? Text(KerIeFindChild(r, SIP_IE_MSG_HOST_NAME)) : "(none)";
}

// The user type decides where the target comes from: an AOR leads to the contact of its
// registration, an ACCOUNT to the proxy set for it. Either look-up can fail, and the request is
// then refused with 404.
TEST(SessionTarget, ARequestWithoutUriGoesToTheContactOrTheAccountsProxy) {
  NoIo io;
  SipNetUserTable users;
  SipNetUserTableInit(&users, &io);
  SipNetAccList accounts;
  SipNetAccListInit(&accounts);
  // alice registered at 10.0.0.5.
  Parsed reg = ParseDatagram(
      "REGISTER sip:h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1234\r\nFrom: "
      "<sip:alice@h>;tag=1\r\n"
      "To: <sip:alice@h>\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@10.0.0.5:5062>\r\n"
      "Content-Length: 0\r\n\r\n");
  SipNetUserBinding b;
  b.Handle = 1;
  b.User = {7, SIP_STACK_E_USER_TYPE_AOR};
  b.UserName = "alice";
  SIP_STACK_S_SESSION_ID s{1};
  ASSERT_EQ(1, SipNetUserTableAdd(&users, b, &s, 0));
  // This pointer leads into the parsed REGISTER, so reg has to live at least until the update
  // below has used it.
  b.Contact = KerIeFindChild(KerMessFindIe(reg[0], SIP_IE_MSG_HF_CONTACT), SIP_IE_MSG_URI);
  SipNetUserTableUpdate(&users, b);
  bool created = false;
  SipNetAccListChanged(&accounts, 9, 900, &created);
  SipNetAccListSet(&accounts, 9, "trunk", Srv("proxy.example", SIP_E_MSG_URI_SCHEME_SIP, -1), -1, 0, {0, 0});

  MessPtr toAlice = SessionReq(SIP_E_MSG_METHOD_INVITE, {7, SIP_STACK_E_USER_TYPE_AOR});
  // Finding the target adds to the request and may put another pointer into raw. The owner
  // therefore gives the message up before the call and takes back whatever raw holds after it, on
  // failure as well.
  KerMess* raw = toAlice.release();
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipNetPortSessionTarget(&users, &accounts, &raw));
  toAlice.reset(raw);
  void* r = KerMessFindIe(toAlice.get(), IE_SIP_STACK_REQUEST_URI);
  ASSERT_TRUE(r);
  EXPECT_EQ("alice", Text(KerIeFindChild(r, SIP_IE_MSG_USER_INFO)));
  // Port 5062 stands in alice's Contact and nowhere else in this test, so it proves that the URI
  // was taken from there.
  EXPECT_EQ(5062u, static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(r, SIP_IE_MSG_URI_BASE))->HostAddr.Port);

  // User 8 has no binding in the table, so there is no contact to send to.
  MessPtr toBob = SessionReq(SIP_E_MSG_METHOD_INVITE, {8, SIP_STACK_E_USER_TYPE_AOR});  // not registered
  raw = toBob.release();
  EXPECT_EQ(SIP_E_MSG_STATUS_NOT_FOUND, SipNetPortSessionTarget(&users, &accounts, &raw));
  toBob.reset(raw);

  // The request has a URI already, but one without a host, so the account's proxy must still
  // supply the destination.
  MessPtr viaTrunk = SessionReq(SIP_E_MSG_METHOD_INVITE, {9, SIP_STACK_E_USER_TYPE_ACCOUNT}, true);
  raw = viaTrunk.release();
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipNetPortSessionTarget(&users, &accounts, &raw));
  viaTrunk.reset(raw);
  EXPECT_EQ("proxy.example", TargetHost(viaTrunk.get()));

  // Account 10 is not in the list. The URI naming bob does not help, since it has no host to fall
  // back on.
  MessPtr noAccount = SessionReq(SIP_E_MSG_METHOD_INVITE, {10, SIP_STACK_E_USER_TYPE_ACCOUNT}, true);
  raw = noAccount.release();
  EXPECT_EQ(SIP_E_MSG_STATUS_NOT_FOUND, SipNetPortSessionTarget(&users, &accounts, &raw));
  noAccount.reset(raw);
  SipNetUserTableDestroy(&users);
}

}  // namespace
