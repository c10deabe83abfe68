// The registrar binding on a recording Io: the checks of a REGISTER and its expiry, the answer
// after the last DB confirmation, removal, expiry, what a lost link leaves, the DB guard.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zrlib/sip/net/SipNetReg.h"
#include "zrlib/sip/net/SipNetRegStats.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/tests/SipTestUtil.h"

namespace {

// Drives a registrar binding with messages built from REGISTER text and reads its reactions from
// the vectors and counters of a recording Io. Time, DB confirmations, the expiry timer and the
// guard move only when a test moves them, so each step can be checked on its own. The usual order
// is Make, Send, a look at Io.Db, Confirm, a look at Io.Dlg; the indices into both vectors depend
// on that order. Other tests call the validation, the MAC extraction, the creation and the
// registration counters directly. The clock counts kSec ticks to the second.
constexpr uint64_t kSec = 10000000ull;

// Takes over the messages sent to the DB and the dialog, so they stay readable until the vectors
// are cleared or the Io is replaced. Messages to the link are released at once and cannot be
// checked. Counted is a running sum of the deltas, not a number of calls: one registration and its
// removal give 0.
struct RecIo : SipNetRgSIo {
  std::vector<MessPtr> Db, Dlg;
  std::vector<uint32_t> Timers, Binds;
  std::vector<int32_t> CtiStates;
  int Counted = 0, Requests = 0, Closed = 0, GuardsRunning = 0;
  uint64_t Clock = 1000 * kSec;
  SipNetUserTable* Table = nullptr;
  void ToDb(SipNetRgS*, KerMess* m) override { Db.emplace_back(m); }
  void ToDlg(SipNetRgS*, KerMess* m) override { Dlg.emplace_back(m); }
  void ToLink(SipNetRgS*, uint32_t, KerMess* m) override { KerMessRelease(m); }
  void TimerStart(SipNetRgS*, uint32_t ms) override { Timers.push_back(ms); }
  void TimerStop(SipNetRgS*) override {}
  void GuardStart(SipNetRgS*, uint32_t) override { GuardsRunning = 1; }
  void GuardStop(SipNetRgS*) override { GuardsRunning = 0; }
  void LinkBind(SipNetRgS*, uint32_t link) override { Binds.push_back(link); }
  void Close(SipNetRgS*) override { ++Closed; }
  uint64_t Now() override { return Clock; }
  void Cti(SipNetRgS*, int32_t s) override { CtiStates.push_back(s); }
  std::vector<uint32_t> CtiTo_;
  void CtiTo(SipNetRgS*, uint32_t h) override { CtiTo_.push_back(h); }
  void CountRequest(SipNetRgS*) override { ++Requests; }
  void Count(SipNetRgS*, int32_t, int delta) override { Counted += delta; }
  SipNetUserTable* Users(SipNetRgS*) override { return Table; }
};

// Each contact or extra line must bring its own CRLF; an empty contactLines gives a REGISTER
// without Contact. Repeated calls yield the same CSeq, and the same Call-ID unless one is passed,
// so a refresh in these tests differs from the first request only in its contact lines.
std::string Register(const std::string& contactLines, const std::string& extra = "",
                     const std::string& callId = "reg-1") {
  return "REGISTER sip:example.org SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK77aa\r\n"
         "From: <sip:alice@example.org>;tag=f1\r\nTo: <sip:alice@example.org>\r\nCall-ID: " +
         callId + "\r\nCSeq: 1 REGISTER\r\n" + contactLines + extra +
         "User-Agent: TestPhone/1.0\r\nContent-Length: 0\r\n\r\n";
}

// The parsed REGISTER as the link hands it over: RECV_REQUEST with its link and user.
MessPtr Request(const std::string& text, int32_t transport = SIP_E_MSG_TRANSPORT_UDP, uint32_t link = 40) {
  Parsed p = ParseDatagram(text);
  EXPECT_EQ(1u, p.size());
  // The fields are added to a copy, because the parsed original still belongs to p and goes away
  // with it.
  KerMess* m = KerMessCopy(p[0]);
  m->Group = KER_MESS_GROUP_SIP_STACK;
  m->Id = KER_MESS_ENUM_SIP_STACK_RECV_REQUEST;
  // The 3 is found again as Trans in the answer, which shows that the answer goes back to the
  // transaction that asked.
  SIP_STACK_S_TRACE_ADDR ta{link, 3, 9};
  // Adding a field takes the address of the pointer and may change it, so the message goes into a
  // MessPtr only after the last field is in.
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  SIP_STACK_S_LINK_ID l{link, 7, transport};
  KerMessAddIe(&m, &l, IE_SIP_STACK_LINK_ID, sizeof l);
  SIP_STACK_S_USER_ID u{12, SIP_STACK_E_USER_TYPE_AOR};
  KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
  KerMessAddStr(&m, IE_SIP_STACK_USER_NAME, "alice");
  return MessPtr(m);
}

MessPtr Simple(uint16_t id) {
  return MessPtr(KerMessNew(KER_MESS_GROUP_SIP_STACK, id, 32));
}

// Without a SIP head the result is -99, which equals no SIP status, so a comparison fails instead
// of reading through null.
int32_t Status(KerMess* m) {
  return Head(m) ? Head(m)->Status : -99;
}

// Returns a pointer into the message itself, or null if the field is missing. It is good only
// while the message lives, and T must match what was stored under the id, since nothing checks it.
template <class T>
T* Field(KerMess* m, int32_t id) {
  return static_cast<T*>(KerMessFindIe(m, id));
}

// Gives -99 both for a missing Contact and for a Contact without its base part, so neither can
// pass for a real expiry.
int32_t ContactExpires(KerMess* m) {
  void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT);
  auto* cb = c ? static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(c, SIP_IE_MSG_CONTACT_BASE)) : nullptr;
  return cb ? cb->Expires : -99;
}

// Holds one binding with its Io and settings. Both outlive the binding, which keeps working with
// their addresses until TearDown frees it. A test that never calls Make leaves Rg null.
struct Binding : ::testing::Test {
  RecIo Io;
  SipNetRgSSettings Cfg;
  SipNetRgS* Rg = nullptr;
  // Creates the binding from a REGISTER but does not process that request: no DB message or count
  // results until the test sends one. Then it plays the dialog's part and hands over a session,
  // which the binding must accept with a response.
  void Make(const std::string& text, int32_t secureMode = 0) {
    MessPtr m = Request(text);
    // The pointer leaves the MessPtr while the field is added, since the call may change it;
    // holding it in both places would free a stale pointer.
    KerMess* raw0 = m.release();
    KerMessAddIe(&raw0, &secureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
    m.reset(raw0);
    Rg = SipNetRgSCreate(&Io, &Cfg, m.get(), nullptr);
    ASSERT_TRUE(Rg);
    // The dialog hands the session over.
    MessPtr ind = Simple(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND);
    ind->SrcHandle = 900;
    SIP_STACK_S_SESSION_ID s{9};
    KerMess* raw = ind.release();
    KerMessAddIe(&raw, &s, IE_SIP_STACK_SESSION_ID, sizeof s);
    ind.reset(raw);
    SipNetRgSMessage(Rg, ind.get());
    ASSERT_EQ(1u, Io.Dlg.size());
    EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, Io.Dlg[0]->Id);
    // Removes the session response, so that Io.Dlg[0] is the first answer to a REGISTER in each
    // test.
    Io.Dlg.clear();
  }
  // The test gives up its hold on the message when the call returns, while the answer comes only
  // with a later Confirm. The binding must therefore keep for itself what the answer needs.
  void Send(const std::string& text, int32_t transport = SIP_E_MSG_TRANSPORT_UDP, uint32_t link = 40) {
    MessPtr m = Request(text, transport, link);
    SipNetRgSMessage(Rg, m.get());
  }
  // The confirmation has no reference to what it confirms. The binding has to tell by its own
  // state whether a store or a removal is done, or whether nothing is pending.
  void Confirm() {
    MessPtr c = Simple(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_CONF);
    SipNetRgSMessage(Rg, c.get());
  }
  void TearDown() override { SipNetRgSFree(Rg); }
};

TEST_F(Binding, TheExpiryComesFromContactThenExpiresThenTheMaximum) {
  // Stored is the expiry in seconds, or -1 where the request is refused and the value is not
  // looked at. With the default settings 7200 is cut to 3600, while 10 is refused rather than
  // raised. Two contacts are refused whether they share a header line or have one each.
  struct Case {
    std::string Lines;
    int32_t Status, Stored;
  } cases[] = {
      {"Contact: <sip:alice@127.0.0.1:5062>;expires=3600\r\n", SIP_E_MSG_STATUS_OK, 3600},
      {"Contact: <sip:alice@127.0.0.1:5062>\r\n", SIP_E_MSG_STATUS_OK, 3600},
      {"Contact: <sip:alice@127.0.0.1:5062>;expires=7200\r\n", SIP_E_MSG_STATUS_OK, 3600},
      {"Contact: <sip:alice@127.0.0.1:5062>\r\nExpires: 120\r\n", SIP_E_MSG_STATUS_OK, 120},
      {"Contact: <sip:alice@127.0.0.1:5062>;expires=60\r\nExpires: 120\r\n", SIP_E_MSG_STATUS_OK, 60},
      {"Contact: <sip:alice@127.0.0.1:5062>;expires=10\r\n", SIP_E_MSG_STATUS_INTERVAL_TOO_BRIEF, -1},
      {"Contact: <sip:alice@127.0.0.1:5062>, <sip:alice@127.0.0.1:5064>\r\n", SIP_E_MSG_STATUS_BAD_REQUEST,
       -1},
      {"Contact: <sip:a@127.0.0.1>\r\nContact: <sip:b@127.0.0.1>\r\n", SIP_E_MSG_STATUS_BAD_REQUEST, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    Parsed p = ParseDatagram(Register(c.Lines));
    ASSERT_EQ(1u, p.size());
    // Starts at a value no case expects, so a validation that returns OK without setting the
    // expiry fails the test.
    int32_t expiry = -5;
    EXPECT_EQ(c.Status, SipNetRgSValidate(&Cfg, SIP_STACK_E_SECURE_MODE_NONE, p[0], &expiry));
    if (c.Stored >= 0) {
      EXPECT_EQ(c.Stored, expiry);
    }
  }
  Parsed sip = ParseDatagram(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Parsed sips = ParseDatagram(Register("Contact: <sips:alice@127.0.0.1:5061>\r\n"));
  int32_t expiry = 0;
  // In SIPS mode the scheme of the Contact decides: sip is refused, sips is accepted.
  EXPECT_EQ(SIP_E_MSG_STATUS_UNSUPPORTED_URI_SCHEME,
            SipNetRgSValidate(&Cfg, SIP_STACK_E_SECURE_MODE_SIPS, sip[0], &expiry));
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, SipNetRgSValidate(&Cfg, SIP_STACK_E_SECURE_MODE_SIPS, sips[0], &expiry));
}

TEST_F(Binding, ARegisterIsAnsweredAfterItsStoreWithTheRemainingSeconds) {
  Make(Register("Contact: <sip:alice@127.0.0.1:5062>;expires=3600\r\n"));
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>;expires=3600\r\n"));
  EXPECT_EQ(1, Io.Requests);
  ASSERT_EQ(1u, Io.Db.size());
  KerMess* store = Io.Db[0].get();
  // The DB gets the full 3600 s; only the answer to the phone counts down from there.
  EXPECT_EQ(3600, *Field<int32_t>(store, IE_SIP_STACK_REG_EXIPIRES));
  EXPECT_EQ("reg-1", Text(KerMessFindIe(store, SIP_IE_MSG_HF_CALL_ID)));
  EXPECT_EQ("example.org", Text(KerMessFindIe(store, SIP_IE_MSG_HOST_NAME)));
  EXPECT_TRUE(KerMessFindIe(store, SIP_IE_MSG_URI));
  EXPECT_TRUE(KerMessFindIe(store, SIP_IE_MSG_HF_USER_AGENT));
  EXPECT_TRUE(Io.Dlg.empty());  // not before the DB confirms
  EXPECT_EQ(SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_STORE, Rg->State);
  EXPECT_EQ(1, Io.Counted);
  EXPECT_EQ((std::vector<uint32_t>{40}), Io.Binds);

  Io.Clock += 3 * kSec / 2;  // 1.5 s pass before the DB answers: 3598.5 s left, 3599 said
  Confirm();
  ASSERT_EQ(1u, Io.Dlg.size());
  KerMess* ok = Io.Dlg[0].get();
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, Status(ok));
  // The remainder is rounded up: 3600 - 1.5 = 3598.5 becomes 3599. Contact and Expires must give
  // the same number.
  EXPECT_EQ(3599, ContactExpires(ok));
  EXPECT_EQ(3599u, *Field<uint32_t>(ok, SIP_IE_MSG_HF_EXPIRES));
  EXPECT_EQ(3u, Field<SIP_STACK_S_TRACE_ADDR>(ok, IE_SIP_STACK_TRACE_ADDR)->Trans);
  // The expiry timer gets the granted 3600 s in milliseconds, not the 3599 s named in the answer.
  EXPECT_EQ((std::vector<uint32_t>{3600000}), Io.Timers);
  EXPECT_EQ(SIP_STACK_NETITF_E_REG_SRV_STATE_IDLE, Rg->State);

  // A refresh 100 s before the end answers the new expiry, not the old remainder; the term type
  // is not sent again, the link is the same.
  Io.Clock += 3500 * kSec;
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>;expires=3600\r\n"));
  ASSERT_EQ(2u, Io.Db.size());
  EXPECT_FALSE(KerMessFindIe(Io.Db[1].get(), IE_SIP_STACK_REG_TERM_TYPE));
  Confirm();
  ASSERT_EQ(2u, Io.Dlg.size());
  // Had the end of the first registration been kept, the answer would say 99: 3600 - 1.5 - 3500
  // leaves 98.5 s, rounded up.
  EXPECT_EQ(3600, ContactExpires(Io.Dlg[1].get()));
  // A refresh is not a second registration, so the count stays at 1.
  EXPECT_EQ(1, Io.Counted);
  EXPECT_EQ(1u, Io.Binds.size());
}

TEST_F(Binding, InvalidRequestsAreAnsweredAtOnceAndChangeNothing) {
  Make(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>;expires=10\r\n"));
  ASSERT_EQ(1u, Io.Dlg.size());
  EXPECT_EQ(SIP_E_MSG_STATUS_INTERVAL_TOO_BRIEF, Status(Io.Dlg[0].get()));
  // A refusal for too short an expiry names the least value accepted, so the phone can ask again:
  // 10 was asked, 30 is needed.
  EXPECT_EQ(30u, *Field<uint32_t>(Io.Dlg[0].get(), SIP_IE_MSG_HF_MIN_EXPIRES));
  EXPECT_FALSE(KerMessFindIe(Io.Dlg[0].get(), SIP_IE_MSG_HF_CONTACT));
  Send(Register("Contact: <sip:a@127.0.0.1>\r\nContact: <sip:b@127.0.0.1>\r\n"));
  ASSERT_EQ(2u, Io.Dlg.size());
  EXPECT_EQ(SIP_E_MSG_STATUS_BAD_REQUEST, Status(Io.Dlg[1].get()));
  EXPECT_TRUE(Io.Db.empty());
  EXPECT_EQ(0, Io.Counted);
  // A refused request does not end the binding; that is why the second bad one above still got its
  // answer.
  EXPECT_EQ(0, Io.Closed);
}

TEST_F(Binding, ExpiresZeroRemovesAndTheAnswerHasNoContact) {
  Make(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Confirm();
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>;expires=0\r\n"));
  ASSERT_EQ(2u, Io.Db.size());
  KerMess* del = Io.Db[1].get();
  EXPECT_FALSE(KerMessFindIe(del, IE_SIP_STACK_REG_EXIPIRES));  // a request without expiry deletes
  EXPECT_EQ("reg-1", Text(KerMessFindIe(del, SIP_IE_MSG_HF_CALL_ID)));
  EXPECT_EQ(SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_DELETE, Rg->State);
  // The count falls as soon as the removal is sent to the DB, from 1 back to 0, without waiting
  // for the confirmation.
  EXPECT_EQ(0, Io.Counted);
  EXPECT_EQ(SIP_STACK_E_REG_STATE_UNREGISTERED, Io.CtiStates.back());
  // The binding must not close yet: the 200 is still owed and goes out after the confirmation.
  EXPECT_EQ(0, Io.Closed);
  Confirm();
  ASSERT_EQ(2u, Io.Dlg.size());
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, Status(Io.Dlg[1].get()));
  EXPECT_FALSE(KerMessFindIe(Io.Dlg[1].get(), SIP_IE_MSG_HF_CONTACT));
  EXPECT_EQ(1, Io.Closed);
}

TEST_F(Binding, TheTimerExpiresTheRegistration) {
  Make(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Confirm();
  MessPtr t = Simple(KER_MESS_ENUM_SIP_STACK_REG_SRV_TIMER);
  // The timer message is handed in directly, as RecIo only notes the start of a timer. No request
  // is waiting here, yet the removal takes the same way through the DB, and the binding closes
  // only once it is confirmed.
  SipNetRgSMessage(Rg, t.get());
  EXPECT_EQ(SIP_STACK_E_REG_STATE_EXPIRED, Io.CtiStates.back());
  EXPECT_EQ(2u, Io.Db.size());
  EXPECT_EQ(0u, Io.Binds.back());  // the kernel link to the SIP link is broken
  Confirm();
  EXPECT_EQ(1, Io.Closed);
}

TEST_F(Binding, WithoutDbConfirmationTheGuardAnswers500) {
  Make(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  EXPECT_EQ(1, Io.GuardsRunning);
  // Called in place of the guard timer, which RecIo only marks as running. The pending request
  // gets its 500 and the binding goes back to IDLE, so a DB that stays silent cannot block later
  // requests.
  SipNetRgSGuardExpired(Rg);
  ASSERT_EQ(1u, Io.Dlg.size());
  EXPECT_EQ(SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR, Status(Io.Dlg[0].get()));
  EXPECT_EQ(SIP_STACK_NETITF_E_REG_SRV_STATE_IDLE, Rg->State);
  // A late confirmation answers nothing more; the next REGISTER works again.
  Confirm();
  EXPECT_EQ(1u, Io.Dlg.size());
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Confirm();
  ASSERT_EQ(2u, Io.Dlg.size());
  EXPECT_EQ(SIP_E_MSG_STATUS_OK, Status(Io.Dlg[1].get()));
}

TEST_F(Binding, ALostTcpLinkLeavesTheRegistrationOnlyWhenPersistent) {
  // The user's value wins over the port's: 0 switches persistence off although the port has 1, and
  // 1 switches it on although the port has 0. Only -1 leaves the choice to the port.
  struct Case {
    int32_t UserTcp;
    uint32_t PortTcp;
    bool Survives;
  } cases[] = {{-1, 1, true}, {-1, 0, false}, {0, 1, false}, {1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.UserTcp << " " << c.PortTcp);
    // Clears the records and sets the clock back for each case. The address of Io stays the same,
    // so the binding of the previous case, freed further down, still points at a live object.
    Io = RecIo();
    Cfg.TcpPersistent = c.PortTcp;
    MessPtr first =
        Request(Register("Contact: <sip:alice@127.0.0.1:5062;transport=tcp>\r\n"), SIP_E_MSG_TRANSPORT_TCP);
    SIP_STACK_S_REG_PERSISTENT p{c.UserTcp, -1};
    KerMess* raw = first.release();
    KerMessAddIe(&raw, &p, IE_SIP_STACK_REG_PERSISTENT, sizeof p);
    first.reset(raw);
    SipNetRgSFree(Rg);
    Rg = SipNetRgSCreate(&Io, &Cfg, first.get(), nullptr);
    ASSERT_TRUE(Rg);
    // The message that created the binding is also its first request, so creation and processing
    // see the same persistence values.
    SipNetRgSMessage(Rg, first.get());
    Confirm();
    Io.Clock += 600 * kSec;
    SipNetRgSLinkLost(Rg);
    ASSERT_EQ(2u, Io.Db.size());
    auto* exp = Field<int32_t>(Io.Db[1].get(), IE_SIP_STACK_REG_EXIPIRES);
    if (c.Survives) {
      ASSERT_TRUE(exp);
      // 600 of the 3600 s have passed, so 3000 are stored.
      EXPECT_EQ(3000, *exp);  // what is left, stored without the link
      EXPECT_FALSE(KerMessFindIe(Io.Db[1].get(), IE_SIP_STACK_LINK_ID));
      EXPECT_TRUE(Io.CtiStates.back() == SIP_STACK_E_REG_STATE_REGISTERED);
    } else {
      // As with a removal by the phone, a DB request without an expiry deletes the entry.
      EXPECT_FALSE(exp);
      EXPECT_EQ(SIP_STACK_E_REG_STATE_EXPIRED, Io.CtiStates.back());
    }
  }
}

TEST_F(Binding, ANewCtiSubscriberHearsOnlyOfARegisteredBindingAndTheReportCarriesItsTexts) {
  auto subscribe = [&](uint32_t h) {
    MessPtr m = Simple(KER_MESS_ENUM_SIP_STACK_CTI_SUBSCRIBE_REQ);
    KerMess* raw = m.release();
    KerMessAddIe(&raw, &h, IE_SIP_STACK_CTI_SUBSCRIBER_HANDLE, 4);
    m.reset(raw);
    SipNetRgSMessage(Rg, m.get());
  };
  Make(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  subscribe(70);  // not registered yet: nothing
  EXPECT_TRUE(Io.CtiTo_.empty());
  Send(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Confirm();
  subscribe(71);
  EXPECT_EQ((std::vector<uint32_t>{71}), Io.CtiTo_);

  // 300 bytes of a two-byte character: cut to 254 bytes at most, never inside a character.
  Rg->UserAgentText.clear();
  // 150 characters of 2 bytes make 300. The cut at 254 keeps 127 whole characters; one byte more
  // would be the first half of the 128th.
  for (int i = 0; i < 150; ++i) Rg->UserAgentText += "\xc3\xa9";
  MessPtr r(SipNetCtiRegMess(Rg, SIP_STACK_E_REG_STATE_EXPIRED));
  auto* reg = Field<SIP_STACK_S_CTI_TERMINAL_REG>(r.get(), IE_SIP_STACK_CTI_REGISTRATION);
  ASSERT_TRUE(reg);
  EXPECT_EQ(KER_MESS_ENUM_SIP_STACK_CTI_REGISTRATION, r->Id);
  EXPECT_EQ(12, reg->Id);
  // The report takes the state passed to the call, not the binding's own, which is still
  // registered here.
  EXPECT_EQ(SIP_STACK_E_REG_STATE_EXPIRED, reg->RegState);
  EXPECT_STREQ("alice", reg->UserName);
  EXPECT_EQ(254u, strlen(reg->UserAgent));
  EXPECT_TRUE(KerMessFindIe(r.get(), CTI_IE_TIMESTAMP));
  EXPECT_EQ(0, *Field<int32_t>(r.get(), IE_PS_VIRT_ADDR));
}

// The node is the last group of the UUID: 001A2B3C4DFE gives the bytes 00 1A 2B 3C 4D FE. Both
// conditions must hold, a terminal type with MacFromUrn at 1 and a Contact with an instance; the
// two refusals each leave out one of them.
TEST(BindingMac, TheMacIsTheInstanceUuidsNodeOnlyForATerminalTypeThatSaysSo) {
  const std::string withInstance =
      "Contact: "
      "<sip:alice@127.0.0.1:5062>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-001A2B3C4DFE>\"\r\n";
  SIP_STACK_S_TERM_TYPE_PARS yes{}, no{};
  yes.MacFromUrn = 1;
  no.MacFromUrn = -1;
  uint8_t mac[6] = {};
  MessPtr a = Request(Register(withInstance));
  ASSERT_TRUE(SipNetRgSMacFromInstance(a.get(), yes, mac));
  const uint8_t want[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
  EXPECT_EQ(0, memcmp(want, mac, 6));
  EXPECT_FALSE(SipNetRgSMacFromInstance(a.get(), no, mac));
  MessPtr b = Request(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  EXPECT_FALSE(SipNetRgSMacFromInstance(b.get(), yes, mac));
}

// Creation returns null when there is nothing to bind: expiry 0, no Contact at all, or a user of
// another type. The last request differs from the refused account only in its user type, which
// shows that the type was the reason.
TEST(BindingCreate, NoBindingForExpiryZeroOrAUserNotAor) {
  RecIo io;
  SipNetRgSSettings cfg;
  MessPtr zero = Request(Register("Contact: <sip:alice@127.0.0.1:5062>;expires=0\r\n"));
  EXPECT_FALSE(SipNetRgSCreate(&io, &cfg, zero.get(), nullptr));
  MessPtr none = Request(Register(""));
  EXPECT_FALSE(SipNetRgSCreate(&io, &cfg, none.get(), nullptr));
  MessPtr account = Request(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  Field<SIP_STACK_S_USER_ID>(account.get(), IE_SIP_STACK_USER_ID)->Type = SIP_STACK_E_USER_TYPE_ACCOUNT;
  EXPECT_FALSE(SipNetRgSCreate(&io, &cfg, account.get(), nullptr));
  MessPtr ok = Request(Register("Contact: <sip:alice@127.0.0.1:5062>\r\n"));
  SipNetRgS* rg = SipNetRgSCreate(&io, &cfg, ok.get(), nullptr);
  ASSERT_TRUE(rg);
  EXPECT_EQ(12, rg->User.Id);
  EXPECT_EQ("alice", rg->UserName);
  SipNetRgSFree(rg);
}

}  // namespace

namespace {

// TLS goes up and down again and ends at 0, while the period's totals keep both events: 3
// registered, 1 unregistered. The transport counts are balances, the Last values belong to one
// period.
TEST(RegStats, CountsPerTransportAndRequestsPerSecondIn64Bits) {
  SipNetRegStats s;
  SipNetRegStatsCount(&s, true, SIP_E_MSG_TRANSPORT_TLS);
  SipNetRegStatsCount(&s, true, SIP_E_MSG_TRANSPORT_UDP);
  SipNetRegStatsCount(&s, true, SIP_E_MSG_TRANSPORT_TLS_SCTP);  // a registration, in no transport count
  SipNetRegStatsCount(&s, false, SIP_E_MSG_TRANSPORT_TLS);
  for (int i = 0; i < 50; ++i) SipNetRegStatsRequest(&s);
  // The end of the period wraps past 32 bits to a smaller number than its start. Unsigned
  // subtraction still gives 1010000 us, and 50 requests in that time are 49.5 per second, cut to
  // 49.
  s.LastUs = 0xFFFFFF00u;  // the low clock bits wrap within the period
  SIP_STACK_NETITF_S_REG_STATS r = SipNetRegStatsTake(&s, 0xFFFFFF00u + 1010000u);
  EXPECT_EQ(1, r.UdpCnt);
  EXPECT_EQ(0, r.TcpCnt);
  EXPECT_EQ(0, r.TlsCnt);
  EXPECT_EQ(3, r.LastRegistered);
  EXPECT_EQ(1, r.LastUnregistered);
  EXPECT_EQ(49, r.LastReqCnt);  // 50 in 1.01 s
  // The first take moved LastUs forward and emptied the period's counters, so a second period
  // without events reports 0.
  r = SipNetRegStatsTake(&s, s.LastUs + 1000000u);
  EXPECT_EQ(0, r.LastRegistered);
  EXPECT_EQ(0, r.LastReqCnt);
  // 5000 requests in one second: past what 32 bits hold once multiplied by a million.
  EXPECT_EQ(5000, SipNetRegStatsRate(5000, 1000000u));
  EXPECT_EQ(50, SipNetRegStatsRate(50, 1000000u));
  // A period of length 0 gives rate 0 instead of a division by zero.
  EXPECT_EQ(0, SipNetRegStatsRate(7, 0));
}

}  // namespace
