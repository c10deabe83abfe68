// An account's OPTIONS keep-alive on a recording Io: the request to the proxy, the watch of the
// answering link and its reports, failures with their retry, the end while a session is made;
// and the account object starting and closing it with its configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetAcc.h"
#include "zrlib/sip/net/SipNetAccOpt.h"
#include "zrlib/sip/net/SipNetLink.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// Handles that Send stamps into SrcHandle. The object tells its peers apart by sender, so
// kOtherLink plays a link it has no business with, and its messages must change nothing.
constexpr KER_T_HANDLE kDlg = 501, kLink = 701, kOtherLink = 702;

// Takes the place of the port, the dialog and the link: a callback stores what the object sends
// out, and the tests answer by hand through OptFixture. The recorder keeps the messages, so a test
// can inspect them long after the call that sent them. ToDlg and ToLink also check the addressee,
// which catches a message sent to a handle the object should not know.
struct RecIo : SipNetAccOptIo {
  std::vector<MessPtr> Port, Dlg, Link;
  std::vector<int32_t> Reports;
  std::vector<uint32_t> Timers;
  std::vector<KER_T_HANDLE> Attached;
  // Set to false, Attach reports failure as for a link that is already gone; the attempt is still
  // recorded in Attached.
  bool AttachWorks = true;
  int Closes = 0;
  void ToPort(SipNetAccOpt*, KerMess* m) override { Port.emplace_back(m); }
  void ToDlg(SipNetAccOpt*, KER_T_HANDLE d, KerMess* m) override {
    EXPECT_EQ(kDlg, d);
    Dlg.emplace_back(m);
  }
  bool Attach(SipNetAccOpt*, KER_T_HANDLE link) override {
    Attached.push_back(link);
    return AttachWorks;
  }
  void ToLink(SipNetAccOpt*, KER_T_HANDLE link, KerMess* m) override {
    EXPECT_EQ(kLink, link);
    Link.emplace_back(m);
  }
  void ReportOpt(SipNetAccOpt*, int32_t status) override { Reports.push_back(status); }
  void TimerStart(SipNetAccOpt*, uint32_t ms) override { Timers.push_back(ms); }
  void Closed(SipNetAccOpt*) override { ++Closes; }
  // Reads the newest dialog message, so at least one must have been sent: back() on an empty
  // vector is undefined.
  int32_t LastMethod() const { return Head(Dlg.back().get())->Method; }
};

// The ports all differ, so the port in a request URI tells which one was picked: 5090 is expected
// when no secure mode is set.
SipNetSrvAddr Proxy() {
  SipNetSrvAddr s;
  s.Host = "127.0.0.9";
  s.Params = {5090, 5091, 5092, 0};
  s.Scheme = SIP_E_MSG_URI_SCHEME_SIP;
  return s;
}

// Owns one keep-alive object and the Io it writes to. Creating the object already sends the
// session request, so Io.Port holds one message before a test does anything. The destructor frees
// the object while Io is still alive, because freeing may send a last message through it.
struct OptFixture {
  RecIo Io;
  SipNetAccOpt* O = nullptr;
  explicit OptFixture(SipNetSrvAddr proxy = Proxy()) {
    O = SipNetAccOptCreate(&Io, 3, 44, "acc44", SIP_STACK_E_SECURE_MODE_NONE, proxy,
                           {kSipNetKeepAliveOption, 60});
  }
  ~OptFixture() { SipNetAccOptFree(O); }
  // Takes over the caller's message: the object looks at it during the call, and the reference is
  // let go right after.
  void Send(KerMess* m, KER_T_HANDLE from) {
    m->SrcHandle = from;
    SipNetAccOptMessage(O, m);
    KerMessRelease(m);
  }
  // The port's answer to the session request. Without a status it is a success: session 77, sent
  // by kDlg, which is how the object learns its dialog's handle. With a status it is a refusal,
  // sent from handle 0 since no dialog exists.
  void Conf(int32_t status = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 64);
    if (status >= 0) {
      KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
    } else {
      SIP_STACK_S_SESSION_ID sid{77};
      KerMessAddIe(&m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
    }
    Send(m, status >= 0 ? 0 : kDlg);
  }
  // The proxy's answer as the dialog passes it on. With link 0 the link Id is left out, which
  // gives a response that names no link to watch.
  void Response(int32_t status, KER_T_HANDLE link = kLink) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, 128);
    // The head starts empty and gets its base as a child. Both m and head go in by address, so
    // that the call can update them if the message changes place.
    void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
    KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
    if (link) {
      SIP_STACK_S_LINK_ID id{uint32_t(link), 0, SIP_E_MSG_TRANSPORT_UDP};
      KerMessAddIe(&m, &id, IE_SIP_STACK_LINK_ID, sizeof id);
    }
    Send(m, kDlg);
  }
  void Private(uint16_t id, KER_T_HANDLE from) { Send(KerMessNew(KER_MESS_GROUP_PRIVATE, id, 0), from); }
  // A status below zero adds no status element, as for the retry timer and the end of a session.
  void Stack(uint16_t id, KER_T_HANDLE from, int32_t status = -1) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 64);
    if (status >= 0) KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
    Send(m, from);
  }
  // Up to the watched link: OPTIONS answered 200 over kLink, the link attached.
  void Activate() {
    // The order matters: the confirmation supplies the dialog, the 200 supplies the link to attach
    // to, and the attach notice counts only once that link is known. The states run from
    // CREATE_SESSION through WAIT_RESP and WAIT_LINK to ACTIVE.
    Conf();
    Response(SIP_E_MSG_STATUS_OK);
    Private(SIP_NET_PRIVATE_LINK_ATTACHED, kLink);
  }
};

using OptSt = SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE;

// Walks the good path one message at a time and checks the state after the steps, so a wrong
// transition shows where it happens rather than at the end.
TEST(AccOpt, OptionsGoToTheProxyAndTheAnsweringLinksReportsBecomeTheAccountsStatus) {
  OptFixture f;
  ASSERT_EQ(1u, f.Io.Port.size());
  KerMess* req = f.Io.Port[0].get();
  EXPECT_EQ(SIP_E_MSG_METHOD_OPTIONS,
            *static_cast<int32_t*>(KerMessFindIe(req, IE_SIP_STACK_SESSION_METHOD)));
  auto* user = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(req, IE_SIP_STACK_USER_ID));
  EXPECT_EQ(44, user->Id);
  EXPECT_EQ(SIP_STACK_E_USER_TYPE_ACCOUNT, user->Type);
  EXPECT_EQ("acc44", Text(KerMessFindIe(req, IE_SIP_STACK_LOCAL_USER_NAME)));
  void* uri = KerMessFindIe(req, IE_SIP_STACK_REQUEST_URI);
  ASSERT_NE(nullptr, uri);
  EXPECT_EQ(5090u, static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE))->HostAddr.Port);
  EXPECT_EQ(nullptr, KerIeFindChild(uri, SIP_IE_MSG_USER_INFO));  // the proxy itself, not the account's AOR
  auto* ka = static_cast<SIP_STACK_S_KEEP_ALIVE*>(KerMessFindIe(req, IE_SIP_STACK_KEEP_ALIVE));
  ASSERT_NE(nullptr, ka);
  EXPECT_EQ(kSipNetKeepAliveOption, ka->Mode);
  EXPECT_EQ(60, ka->Tout);
  EXPECT_EQ(OptSt::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_CREATE_SESSION, f.O->State);

  f.Conf();
  ASSERT_EQ(1u, f.Io.Dlg.size());
  EXPECT_EQ(SIP_E_MSG_METHOD_OPTIONS, f.Io.LastMethod());
  f.Response(SIP_E_MSG_STATUS_TRYING);  // provisional: nothing
  EXPECT_EQ(OptSt::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_WAIT_RESP, f.O->State);
  f.Response(SIP_E_MSG_STATUS_OK);
  // The attach is asked for while the 200 is being handled; the object then waits for the link's
  // own notice before it requests reports.
  EXPECT_EQ(std::vector<KER_T_HANDLE>{kLink}, f.Io.Attached);
  EXPECT_EQ(OptSt::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_WAIT_LINK, f.O->State);
  f.Private(SIP_NET_PRIVATE_LINK_ATTACHED, kOtherLink);  // not the link that answered
  EXPECT_TRUE(f.Io.Link.empty());
  f.Private(SIP_NET_PRIVATE_LINK_ATTACHED, kLink);
  ASSERT_EQ(1u, f.Io.Link.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REPORT_REQ, f.Io.Link[0]->Id);
  EXPECT_EQ(44,
            static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(f.Io.Link[0].get(), IE_SIP_STACK_USER_ID))->Id);
  EXPECT_EQ(OptSt::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_ACTIVE, f.O->State);

  // Three reports arrive, one of them from a link that is not watched. The expected list starts
  // with the 200 reported on the way to ACTIVE, then holds the 408 and the 200 of kLink; the 404
  // of kOtherLink is missing from it.
  f.Stack(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_STATUS, kLink, SIP_E_MSG_STATUS_REQUEST_TIMEOUT);
  f.Stack(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_STATUS, kOtherLink, SIP_E_MSG_STATUS_NOT_FOUND);
  f.Stack(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_STATUS, kLink, SIP_E_MSG_STATUS_OK);
  EXPECT_EQ(
      (std::vector<int32_t>{SIP_E_MSG_STATUS_OK, SIP_E_MSG_STATUS_REQUEST_TIMEOUT, SIP_E_MSG_STATUS_OK}),
      f.Io.Reports);
  // The timer serves the retry after a failure, so a run without one must not have started it.
  EXPECT_TRUE(f.Io.Timers.empty());
}

// Drives a new object into one failure per case, then checks what they have in common: the status
// reported, one retry timer, and a return to IDLE with dialog and link forgotten.
TEST(AccOpt, EachFailureIsReportedAndRetriedAfterFiveSecondsWithAFreshSession) {
  struct Case {
    const char* Name;
    void (*Run)(OptFixture&);
    int32_t Want;
  } cases[] = {
      {"proxy answers 404",
       [](OptFixture& f) {
         f.Conf();
         f.Response(SIP_E_MSG_STATUS_NOT_FOUND);
       },
       SIP_E_MSG_STATUS_NOT_FOUND},
      {"session refused", [](OptFixture& f) { f.Conf(SIP_E_MSG_STATUS_NOT_FOUND); },
       SIP_E_MSG_STATUS_NOT_FOUND},
      {"200 without link",
       [](OptFixture& f) {
         f.Conf();
         f.Response(SIP_E_MSG_STATUS_OK, 0);
       },
       SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE},
      {"link gone before attach",
       [](OptFixture& f) {
         // Must be set before the response goes in, because Attach is called while the 200 is
         // being handled.
         f.Io.AttachWorks = false;
         f.Conf();
         f.Response(SIP_E_MSG_STATUS_OK);
       },
       SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE},
      {"watched link ends",
       [](OptFixture& f) {
         f.Activate();
         f.Private(SIP_NET_PRIVATE_LINK_FAILED, kOtherLink);  // another link's end: nothing
         f.Private(SIP_NET_PRIVATE_LINK_FAILED, kLink);
       },
       SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE},
      {"session ends",
       [](OptFixture& f) {
         f.Activate();
         f.Stack(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND, kDlg);
       },
       SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    OptFixture f;
    c.Run(f);
    ASSERT_FALSE(f.Io.Reports.empty());
    // The last report is compared, not the whole list: the cases that call Activate have already
    // reported a 200 before they fail.
    EXPECT_EQ(c.Want, f.Io.Reports.back());
    EXPECT_EQ(std::vector<uint32_t>{kSipNetAccOptRetryMs}, f.Io.Timers);
    EXPECT_EQ(OptSt::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_IDLE, f.O->State);
    EXPECT_EQ(0u, f.O->Dlg);
    EXPECT_EQ(0u, f.O->Link);
    // A session the object had is released.
    bool hadSession = !f.Io.Dlg.empty();
    // A refused session left no dialog message, so there is nothing to check. A session that ended
    // by itself is left out as well, since it needs no release request.
    if (hadSession && std::string(c.Name) != "session ends") {
      EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, f.Io.Dlg.back()->Id);
    }
    // Reports of the old link no longer count, and the retry starts afresh.
    f.Stack(KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_STATUS, kLink, SIP_E_MSG_STATUS_OK);
    // Counted just before the timer fires, to show that starting the retry reports nothing by
    // itself; a new status has to wait for the new session's outcome.
    size_t reports = f.Io.Reports.size();
    f.Stack(KER_MESS_ENUM_SIP_STACK_ACCOUNT_OPT_TIMER, 0);
    // One request came from creating the object, the second from the retry.
    EXPECT_EQ(2u, f.Io.Port.size());
    EXPECT_EQ(reports, f.Io.Reports.size());
    EXPECT_EQ(OptSt::SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE_CREATE_SESSION, f.O->State);
  }
}

TEST(AccOpt, ClosedWhileItsSessionIsMadeItReleasesThatSessionOnTheAnswer) {
  OptFixture f;
  // False means the object cannot go yet: the session request is still open, and a dialog
  // confirmed later would be left without an owner. Closed follows when the answer has come and
  // the session has been released.
  EXPECT_FALSE(SipNetAccOptClose(f.O));
  EXPECT_EQ(0, f.Io.Closes);
  f.Conf();
  EXPECT_EQ(1, f.Io.Closes);
  ASSERT_EQ(1u, f.Io.Dlg.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, f.Io.Dlg[0]->Id);

  OptFixture active;
  active.Activate();
  EXPECT_TRUE(SipNetAccOptClose(active.O));  // nothing to wait for: freed at once, its session with it
  // Counted after the close, so the one message more must come from freeing the object: that is
  // where an active object releases its session.
  size_t before = active.Io.Dlg.size();
  SipNetAccOptFree(active.O);
  // Cleared so that the fixture's destructor does not free the same object a second time.
  active.O = nullptr;
  ASSERT_EQ(before + 1, active.Io.Dlg.size());
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, active.Io.Dlg.back()->Id);
}

// The account object's side: which configurations start the OPTIONS object and when it is closed.
struct AccIo : SipNetAccIo {
  // Counts the starts and closes of the OPTIONS object; the messages are kept and the timers
  // ignored, since the test sends by hand whatever the account has to react to.
  std::vector<MessPtr> Db, Port, Dlg;
  int Starts = 0, Closes = 0;
  void ToDb(SipNetAcc*, KerMess* m) override { Db.emplace_back(m); }
  void ToPort(SipNetAcc*, KerMess* m) override { Port.emplace_back(m); }
  void ToDlg(SipNetAcc*, KerMess* m) override { Dlg.emplace_back(m); }
  void TimerStart(SipNetAcc*, uint32_t) override {}
  void TimerStop(SipNetAcc*) override {}
  void OptStart(SipNetAcc*) override { ++Starts; }
  void OptClose(SipNetAcc*) override { ++Closes; }
  void Close(SipNetAcc*) override {}
};

// Sends the DB's answer holding an account with the given keep-alive mode and registration switch.
// The other values stay fixed, so that a difference between cases comes from these two.
void Configure(SipNetAcc* a, int32_t mode, int32_t enable) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF, 256);
  void* acc = KerMessAddIe(&m, nullptr, IE_SIP_STACK_ACCOUNT, 0);
  KerMessAddChildStr(&m, &acc, IE_SIP_STACK_USER_NAME, "acc44");
  SIP_STACK_S_KEEP_ALIVE ka{mode, 30};
  KerMessAddChildIe(&m, &acc, &ka, IE_SIP_STACK_KEEP_ALIVE, sizeof ka);
  SIP_STACK_S_REGISTRATION reg{enable, 60, 10};
  KerMessAddChildIe(&m, &acc, &reg, IE_SIP_STACK_REGISTRATION, sizeof reg);
  SipNetAccMessage(a, m);
  KerMessRelease(m);
}

// The first two cases differ in registration alone and both want one start: the keep-alive mode
// decides, not whether the account registers.
TEST(AccOpt, OnlyAnAccountInOptionModeRunsOneAndEveryResetClosesIt) {
  struct Case {
    const char* Name;
    int32_t Mode, Enable, WantStarts;
  } cases[] = {
      {"option, not registering", kSipNetKeepAliveOption, 0, 1},
      {"option, registering", kSipNetKeepAliveOption, 1, 1},
      {"crlf", 1, 0, 0},
      {"none", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AccIo io;
    SipNetAcc* a = SipNetAccCreate(&io, 44, 3);
    Configure(a, c.Mode, c.Enable);
    EXPECT_EQ(c.WantStarts, io.Starts);
    EXPECT_EQ(1, io.Closes);  // the reset before the configuration
    // The account goes: its keep-alive with it.
    KerMess* gone = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF, 32);
    // An answer without an account element means that the account was deleted.
    SipNetAccMessage(a, gone);
    KerMessRelease(gone);
    // With registration off there is no registration step to wait for, so the removal resets the
    // account at once: one close from the configuration plus one from the removal makes 2.
    if (!c.Enable) {
      EXPECT_EQ(2, io.Closes);
    }
    SipNetAccFree(a);
  }
}

}  // namespace
