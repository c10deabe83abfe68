// A link's keep-alive of one user with a recording Io: the timer's bounds, the OPTIONS cycle and
// its report, changed settings, and the end while a session is being made.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetKeepAlive.h"
#include "zrlib/sip/net/SipNetMessBuild.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

// Steps a SipNetKeepAlive through its states by hand: the tests play the timer, the port, the
// dialog and the subscriber, and no real time passes. KaFixture feeds messages in, and RecIo
// records the timer starts and the messages that come out. A full cycle runs from Request through
// a timer message, a session request to the port, Conf, an OPTIONS to the dialog and Answer, back
// to a running timer. The last test covers the separate registry that maps a user to its
// keep-alive objects.
struct Mess {
  KER_T_HANDLE To;
  KerMess* M;
};

struct RecIo : SipNetKeepAliveIo {
  std::vector<uint64_t> Timers;  // periods started, 0 for a stop
  std::vector<Mess> Port, Dlg, Sub;
  int Closes = 0;
  ~RecIo() override {
    // The records hold raw pointers and own them until here, so a test may use Port[0].M to its
    // end but must not release it.
    for (auto* v : {&Port, &Dlg, &Sub})
      for (Mess& m : *v) KerMessRelease(m.M);
  }
  void TimerStart(SipNetKeepAlive*, uint64_t ms) override { Timers.push_back(ms); }
  void TimerStop(SipNetKeepAlive*) override { Timers.push_back(0); }
  void ToPort(SipNetKeepAlive*, KerMess* m) override { Port.push_back({0, m}); }
  void ToDlg(SipNetKeepAlive*, KER_T_HANDLE d, KerMess* m) override { Dlg.push_back({d, m}); }
  void ToSubscriber(SipNetKeepAlive*, KER_T_HANDLE s, KerMess* m) override { Sub.push_back({s, m}); }
  void Closed(SipNetKeepAlive*) override { ++Closes; }
};

// Conf and Answer carry kDlg as their source, and the tests expect messages for the dialog to go
// back to that handle.
constexpr KER_T_HANDLE kDlg = 501, kSubscriber = 601;

struct KaFixture {
  RecIo Io;
  SipNetKeepAlive K;
  KaFixture() {
    K.Io = &Io;
    K.VirtAddr = 1;
    K.User = {12, SIP_STACK_E_USER_TYPE_AOR};
    NetAddrSetV4(&K.Peer.Ip, 0x7f000002);
    K.Peer.Port = 5062;
    K.Transport = SIP_E_MSG_TRANSPORT_UDP;
  }
  // Runs before the members are destroyed, so the object is freed while Io can still take its
  // calls.
  ~KaFixture() { SipNetKeepAliveFree(&K); }
  void Send(uint16_t id, KER_T_HANDLE from = 0, void (*fill)(KerMess**) = nullptr) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 256);
    m->SrcHandle = from;
    // fill gets the address of the pointer, so it can add elements even if that replaces m, and it
    // runs before delivery.
    if (fill) fill(&m);
    SipNetKeepAliveMessage(&K, m);
    KerMessRelease(m);
  }
  void Request(int32_t mode, int32_t tout) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REQ, 256);
    SIP_STACK_S_KEEP_ALIVE ka{mode, tout};
    KerMessAddIe(&m, &ka, IE_SIP_STACK_KEEP_ALIVE, sizeof ka);
    // An AOR user is probed under this name, so it comes back as the user part of the probe's URI.
    KerMessAddStr(&m, IE_SIP_STACK_USER_NAME, "alice");
    SipNetKeepAliveMessage(&K, m);
    KerMessRelease(m);
  }
  void Conf(int32_t status = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 128);
    m->SrcHandle = kDlg;
    SIP_STACK_S_SESSION_ID sid{77};
    KerMessAddIe(&m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
    // Without a status element the confirmation means the session was made; Conf(503) stands for a
    // refused one.
    if (status >= 0) KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
    SipNetKeepAliveMessage(&K, m);
    KerMessRelease(m);
  }
  void Answer(int32_t status) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, 128);
    m->SrcHandle = kDlg;
    void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE b{2, 0, -1, status, -1};
    KerMessAddChildIe(&m, &head, &b, SIP_IE_MSG_HEAD_BASE, sizeof b);
    SipNetKeepAliveMessage(&K, m);
    KerMessRelease(m);
  }
};

// Mode 0 or -1, or a time of 0, gives 0, meaning no timer. Otherwise seconds become milliseconds
// within bounds: 10 s is raised to 30000, 45 s gives 45000 in modes 1 and 2 alike, and 9000000 s
// would be 9000000000 but is cut to 4000000000.
TEST(KeepAlive, TheTimerRunsOnlyForAModeAndATimeAndStaysWithinItsBounds) {
  struct Row {
    SIP_STACK_S_KEEP_ALIVE ka;
    uint64_t ms;
  } rows[] = {{{0, 60}, 0},     {{1, 0}, 0},      {{2, 10}, 30000},
              {{2, 45}, 45000}, {{1, 45}, 45000}, {{2, 9000000}, 4000000000ull},
              {{-1, 60}, 0}};
  for (const Row& r : rows) EXPECT_EQ(r.ms, SipNetKeepAliveTimerMs(r.ka)) << r.ka.Mode << "/" << r.ka.Tout;
}

TEST(KeepAlive, AnOptionCycleProbesThePeerAsTheUserAndReportsTheStatusThenArmsAgain) {
  KaFixture f;
  f.Request(kSipNetKeepAliveOption, 45);
  EXPECT_EQ(SIP_NET_KA_WAIT_TIMER, f.K.State);
  // The source handle of this request is where the report goes later, so the subscriber signs up
  // before the cycle ends.
  f.Send(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REPORT_REQ, kSubscriber);
  f.Send(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_TIMER);
  ASSERT_EQ(1u, f.Io.Port.size());
  KerMess* req = f.Io.Port[0].M;
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, req->Id);
  EXPECT_EQ(SIP_E_MSG_METHOD_OPTIONS,
            *static_cast<int32_t*>(KerMessFindIe(req, IE_SIP_STACK_SESSION_METHOD)));
  void* uri = KerMessFindIe(req, IE_SIP_STACK_REQUEST_URI);
  ASSERT_NE(nullptr, uri);
  KerStrSlice host{}, user{};
  ASSERT_TRUE(KerIeFindChildStr(uri, SIP_IE_MSG_HOST_NAME, &host));
  EXPECT_EQ("127.0.0.2", std::string(host.ptr, host.len));
  ASSERT_TRUE(KerIeFindChildStr(uri, SIP_IE_MSG_USER_INFO, &user));
  EXPECT_EQ("alice", std::string(user.ptr, user.len)) << "an AOR user is probed by name";
  EXPECT_EQ(5062u, static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE))->HostAddr.Port);
  EXPECT_EQ(-2, static_cast<SIP_STACK_S_KEEP_ALIVE*>(KerMessFindIe(req, IE_SIP_STACK_KEEP_ALIVE))->Mode)
      << "the probe's dialog asks for no keep-alive itself";
  // Only the confirmation tells the object which dialog to use, so the OPTIONS goes out after it
  // and not with the session request.
  f.Conf();
  ASSERT_EQ(1u, f.Io.Dlg.size());
  EXPECT_EQ(kDlg, f.Io.Dlg[0].To);
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, f.Io.Dlg[0].M->Id);
  f.Answer(SIP_E_MSG_STATUS_TRYING);
  EXPECT_TRUE(f.Io.Sub.empty()) << "a provisional answer is no result";
  // 404 is a final answer and ends the cycle like any other: the status is reported unchanged, the
  // session is destroyed and the timer armed again.
  f.Answer(SIP_E_MSG_STATUS_NOT_FOUND);
  ASSERT_EQ(1u, f.Io.Sub.size());
  EXPECT_EQ(kSubscriber, f.Io.Sub[0].To);
  EXPECT_EQ(SIP_E_MSG_STATUS_NOT_FOUND,
            *static_cast<int32_t*>(KerMessFindIe(f.Io.Sub[0].M, SIP_IE_MSG_STATUS)));
  ASSERT_EQ(2u, f.Io.Dlg.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, f.Io.Dlg[1].M->Id) << "the session goes";
  EXPECT_EQ(SIP_NET_KA_WAIT_TIMER, f.K.State);
  EXPECT_EQ(45000u, f.Io.Timers.back());
}

TEST(KeepAlive, OtherModesSendNothingAndChangedSettingsTakeEffectAtOnce) {
  KaFixture crlf;
  crlf.Request(1, 45);
  // In this mode the expired timer asks for no session and leaves the object idle.
  crlf.Send(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_TIMER);
  EXPECT_TRUE(crlf.Io.Port.empty());
  EXPECT_EQ(SIP_NET_KA_IDLE, crlf.K.State);

  KaFixture f;
  f.Request(kSipNetKeepAliveOption, 300);
  // RecIo logs stops as well as starts, so an unchanged count proves that the running timer was
  // not touched at all.
  size_t timers = f.Io.Timers.size();
  f.Request(kSipNetKeepAliveOption, 300);
  EXPECT_EQ(timers, f.Io.Timers.size()) << "the same settings change nothing";
  // No timer message is sent here: the new time alone starts the session request.
  f.Request(kSipNetKeepAliveOption, 40);
  EXPECT_EQ(1u, f.Io.Port.size()) << "a change while the timer runs is a cycle now";
  EXPECT_EQ(SIP_NET_KA_WAIT_SESSION, f.K.State);
  // A refused session arms the timer again.
  f.Conf(SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
  EXPECT_EQ(SIP_NET_KA_WAIT_TIMER, f.K.State);
  // The timer runs with the new 40 s and not the earlier 300, so the change outlasts the refused
  // session.
  EXPECT_EQ(40000u, f.Io.Timers.back());
}

TEST(KeepAlive, AnEndWhileTheSessionIsMadeWaitsForItAndLetsItGo) {
  KaFixture f;
  f.Request(kSipNetKeepAliveOption, 30);
  f.Send(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_TIMER);
  // The session request is out but no dialog is known yet that could be told to end. The object
  // therefore stays in CLOSING and reports Closed only after the confirmation has come and the
  // session has been destroyed.
  f.Send(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_DESTROY);
  EXPECT_EQ(SIP_NET_KA_CLOSING, f.K.State);
  EXPECT_EQ(0, f.Io.Closes);
  f.Conf();
  EXPECT_EQ(1, f.Io.Closes);
  ASSERT_EQ(1u, f.Io.Dlg.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, f.Io.Dlg[0].M->Id) << "no OPTIONS, the session goes";
  EXPECT_EQ(SIP_NET_KA_DESTROYED, f.K.State);

  // With only the timer running there is no session to wait for, so the end takes effect at once.
  KaFixture idle;
  idle.Request(kSipNetKeepAliveOption, 30);
  idle.Send(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_DESTROY);
  EXPECT_EQ(1, idle.Io.Closes);
}

}  // namespace

namespace {

// The registry names a user's keep-alive objects for its DB answer, and forgets an object once
// removed (the user with its last one).
TEST(KeepAliveUsers, AUsersAnswerNamesEachOfItsObjectsUntilTheyAreRemoved) {
  SipNetKeepAliveUsers r;
  SIP_STACK_S_USER_ID u{12, SIP_STACK_E_USER_TYPE_AOR};
  SipNetKeepAliveUsersAdd(&r, u, 41);
  SipNetKeepAliveUsersAdd(&r, u, 42);
  SipNetKeepAliveUsersAdd(&r, {13, SIP_STACK_E_USER_TYPE_AOR}, 43);
  KerMess* conf = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF, 64);
  // Type -1 still finds the user stored with type AOR, so the Id decides. User 13's object 43 must
  // not show up in the answer.
  SIP_STACK_S_USER_ID any{12, -1};  // as the DB names it: by Id
  KerMessAddIe(&conf, &any, IE_SIP_STACK_USER_ID, sizeof any);
  EXPECT_EQ((std::vector<KER_T_HANDLE>{41, 42}), SipNetKeepAliveUsersOf(&r, conf));
  SipNetKeepAliveUsersRemove(&r, u, 41);
  EXPECT_EQ((std::vector<KER_T_HANDLE>{42}), SipNetKeepAliveUsersOf(&r, conf));
  // Removing 42, the last object, drops the user's entry too, while user 13 stays.
  SipNetKeepAliveUsersRemove(&r, u, 42);
  EXPECT_FALSE(SipNetKeepAliveUsersHas(&r, u));
  EXPECT_TRUE(SipNetKeepAliveUsersHas(&r, {13, SIP_STACK_E_USER_TYPE_AOR}));
  EXPECT_TRUE(SipNetKeepAliveUsersOf(&r, conf).empty());
  KerMessRelease(conf);
}

}  // namespace
