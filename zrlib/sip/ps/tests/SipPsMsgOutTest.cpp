// Outgoing short messages on a running kernel: the short-message thread's MS_SETUP_REQ for a port
// becomes a message connection that asks the DB service for the station's user, opens a MESSAGE
// session at SIP-Net, sends the text and answers MS once with the result of the final response.
// The DB service, SIP-Net, CP and MS are the fixture's doubles.
#include <cstring>

#include "zrlib/sip/ps/tests/SipPsFixture.h"

using namespace sipps;

namespace {

// The fixture tests play MS by sending set-up requests and play the DB service and SIP-Net through
// answer hooks laid over the fixture's own. Atomic switches choose what those hooks answer, and
// the checks read what the doubles recorded. Records pile up over a whole test, so expected counts
// are running totals. Every set-up uses one call reference and one session id, so a row must be
// over before the next can start. The last two tests call the Content-Type reader and the status
// mapping directly, without a kernel.
constexpr uint16_t kSip = KER_MESS_GROUP_SIP_STACK;
constexpr uint16_t kMs = KER_MESS_GROUP_MS;
constexpr CP_CR kCr = 801;
constexpr uint32_t kSession = 910;

class SipPsMsgOut : public SipPsKernelTest {
 protected:
  // Written by the test while the doubles' hooks read them, hence atomic. They are two different
  // failures: an unknown user gets no user id, an unregistered one gets an id but no registration.
  std::atomic<bool> userKnown{true}, registered{true};
  std::atomic<int32_t> sessionStatus{-1};  // SESSION_CREATE_CONF's status, -1: a session

  void SetUp() override {
    SipPsKernelTest::SetUp();
    // The base SetUp has installed this hook. It is copied because db.answer is replaced next, and
    // it still has to serve the configuration and cause-map requests.
    auto dbBase = db.answer;
    db.answer = [this, dbBase](KerMess* m) {
      if (m->Group == kSip && m->Id == KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ)
        UserConf(m);
      else
        dbBase(m);
    };
    // Kept for the ready-state question, without which BringUp would wait in vain for the port.
    auto netBase = net.answer;
    net.answer = [this, netBase](KerMess* m) {
      if (m->Group == kSip && m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ)
        SessionConf(m);
      else
        netBase(m);
    };
    // Comes last because it needs the replies of the hooks; afterwards the port is ready to take a
    // set-up request.
    BringUp();
  }
  void UserConf(KerMess* req) {
    KerMess* r = KerMessNew(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF, 256);
    KerMessAddIeCopy(&r, KerMessFindIe(req, IE_PS_VIRT_ADDR));
    KerMessAddIeCopy(&r, KerMessFindIe(req, CP_IE_CR));
    // An unknown user is still answered, with the address and call reference only, so the
    // connection can fail at once.
    if (userKnown) {
      SIP_STACK_S_USER_ID u{1002, SIP_STACK_E_USER_TYPE_AOR};
      KerMessAddIe(&r, &u, IE_SIP_STACK_USER_ID, sizeof u);
      // The envelope is there for every known user; whether it has a child is what tells
      // registered from not registered.
      void* env = KerMessAddIe(&r, nullptr, IE_SIP_STACK_REG_USER_INFO_ENV, 0);
      SIP_STACK_S_REG_USER_INFO info{};
      if (registered) KerMessAddChildIe(&r, &env, &info, IE_SIP_STACK_REG_USER_INFO, sizeof info);
    }
    KerMessSendFrom(r, ps, db.handle);
  }
  void SessionConf(KerMess* req) {
    KerMess* r = KerMessNew(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 256);
    KerMessAddIeCopy(&r, KerMessFindIe(req, IE_PS_VIRT_ADDR));
    // The children of the session reference are copied to the top level of the reply, without the
    // element that wrapped them.
    if (void* ref = KerMessFindIe(req, IE_SIP_STACK_SESSION_REF))
      for (void* c = KerIeFirstChild(ref); c; c = KerIeNextChild(ref, c)) KerMessAddIeCopy(&r, c);
    // A status takes the place of the session id, so the reply carries one or the other.
    if (int32_t st = sessionStatus; st >= 0) {
      KerMessAddIe(&r, &st, SIP_IE_MSG_STATUS, 4);
    } else {
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(&r, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
    }
    KerMessSendFrom(r, ps, net.handle);
  }
  // An address element is a block of attributes, zero here, followed by the terminated text:
  // "1002" takes PS_CALL_ADDRESS_ATTR_SIZE + 5 bytes.
  static void AddAddress(KerMess** m, int32_t id, const char* text) {
    std::string bytes(PS_CALL_ADDRESS_ATTR_SIZE, '\0');
    bytes += text;
    bytes.push_back('\0');
    KerMessAddIe(m, bytes.data(), id, uint32_t(bytes.size()));
  }
  // MS_SETUP_REQ as the short-message thread sends it to the port's owner.
  void SetupReq(const char* text = "hello B", const char* called = "1002") {
    // A null text or called address leaves that element out altogether, which is not the same as
    // sending it empty.
    ToPs(ms, kMs, KER_MESS_ENUM_MS_MS_SETUP_REQ, [&](KerMess** m) {
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      if (called) AddAddress(m, PS_CP_IE_CALLED_ADDRESS, called);
      AddAddress(m, PS_CP_IE_CALLING_ADDRESS, "1001");
      // The length includes the terminator, so "hello B" goes as 8 bytes.
      if (text) KerMessAddIe(m, text, PS_MS_IE_TEXT, uint32_t(strlen(text)) + 1);
      int32_t terminal = 77;
      KerMessAddIe(m, &terminal, PS_CP_IE_TERMINAL, 4);
    });
  }
  void FromDialog(uint16_t id, int32_t status = -1) {
    ToPs(net, kSip, id, [&](KerMess** m) {
      SIP_STACK_S_SESSION_ID sid{kSession};
      KerMessAddIe(m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
      KerMessAddIe(m, &kCr, CP_IE_CR, 4);
      // Without a status the message carries just the session id and the call reference, as used
      // for SESSION_DESTROY_IND.
      if (status < 0) return;
      void* head = KerMessAddIe(m, nullptr, SIP_IE_MSG_HEAD, 0);
      SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, -1};
      KerMessAddChildIe(m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
      SIP_S_MSG_CSEQ cseq{1, SIP_E_MSG_METHOD_MESSAGE};
      KerMessAddIe(m, &cseq, SIP_IE_MSG_HF_CSEQ, sizeof cseq);
    });
  }
  // The results MS heard, in order, once it heard at least `least`.
  std::vector<int32_t> Results(size_t least) {
    EXPECT_TRUE(ms.WaitCount(kMs, KER_MESS_ENUM_MS_MS_SETUP_CONF, least));
    // The wait ends as soon as enough answers are there; Sync then lets SIP-Ps work off what it
    // was sent earlier, so a surplus answer can show up in the list.
    Sync();
    std::vector<int32_t> out;
    for (KerMess* m : ms.Of(kMs, KER_MESS_ENUM_MS_MS_SETUP_CONF)) {
      auto* cr = static_cast<CP_CR*>(KerMessFindIe(m, CP_IE_CR));
      auto* r = static_cast<int32_t*>(KerMessFindIe(m, MS_IE_RESULT));
      // -100 stands for an answer with a missing or foreign call reference, or without a result.
      out.push_back(cr && *cr == kCr && r ? *r : -100);
    }
    return out;
  }
  // Count syncs first, so a total that did not grow means no session was asked for, not that the
  // look came too early.
  size_t Sessions() { return Count(net, kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ); }
};

TEST_F(SipPsMsgOut, TheStationsUserGetsAMessageSessionWithTheTextAndMsHearsTheFinalResultOnce) {
  struct Row {
    const char* name;
    int32_t status;
    int32_t result;
  } rows[] = {
      {"200", SIP_E_MSG_STATUS_OK, MS_E_RESULT_SENDED},
      {"202", SIP_E_MSG_STATUS_ACCEPTED, MS_E_RESULT_SENDED},
      {"480", SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE, MS_E_RESULT_TRY_AGAIN_LATER},
      {"408 (no answer)", SIP_E_MSG_STATUS_REQUEST_TIMEOUT, MS_E_RESULT_TRY_AGAIN_LATER},
      {"404", SIP_E_MSG_STATUS_NOT_FOUND, MS_E_RESULT_TRY_AGAIN_LATER},
  };
  size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetupReq(
        "gr\xC3\xBC\xC3\x9F"
        "e");
    ++n;
    // The request to SIP-Net is the last step of the set-up, so the user query and session request
    // read below belong to this row.
    ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, n));
    // The user was asked by the called address, the CR and the terminal.
    KerMess* q = db.Last(kSip, KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(KerMessFindIe(q, PS_CP_IE_CALLED_ADDRESS), nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(q, PS_CP_IE_TERMINAL)), 77);
    // A MESSAGE session for that user, From the calling number.
    KerMess* s = net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ);
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(s, IE_SIP_STACK_SESSION_METHOD)),
              SIP_E_MSG_METHOD_MESSAGE);
    EXPECT_EQ(static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(s, IE_SIP_STACK_USER_ID))->Id, 1002);
    EXPECT_STREQ(static_cast<const char*>(KerMessFindIe(s, IE_SIP_STACK_LOCAL_USER_NAME)), "1001");
    // The request: MESSAGE, text/plain, the text as body.
    KerMess* r = net.Last(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST);
    auto* base = static_cast<SIP_S_MSG_HEAD_BASE*>(
        KerIeFindChild(KerMessFindIe(r, SIP_IE_MSG_HEAD), SIP_IE_MSG_HEAD_BASE));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->Method, SIP_E_MSG_METHOD_MESSAGE);
    EXPECT_EQ(*static_cast<int32_t*>(KerMessFindIe(r, SIP_IE_MSG_HF_CONTENT_TYPE)),
              SIP_E_MSG_CONTENT_TYPE_TEXT_PLAIN);
    void* body = KerMessFindIe(r, SIP_IE_MSG_BODY);
    ASSERT_NE(body, nullptr);
    // The body has no terminator, so its length comes from the element header.
    EXPECT_EQ(std::string(static_cast<const char*>(body), size_t(KerIeHeader(body)->Len)),
              "gr\xC3\xBC\xC3\x9F"
              "e");
    // Counted in bytes, not characters: five characters, two of which take two bytes each. The
    // terminator MS sent is not part of it.
    EXPECT_EQ(*static_cast<uint32_t*>(KerMessFindIe(r, SIP_IE_MSG_HF_CONTENT_LENGTH)), 7u);
    // A provisional response changes nothing; the final one answers, and a late second final does not.
    FromDialog(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, SIP_E_MSG_STATUS_TRYING);
    // In the first row this waits for zero answers, so it is the Sync inside Results that makes
    // the check count.
    EXPECT_EQ(Results(n - 1).size(), n - 1);
    FromDialog(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, row.status);
    // Were this late 200 answered too, there would be n + 1 results, and the 404 row would end in
    // SENDED.
    FromDialog(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, SIP_E_MSG_STATUS_OK);
    std::vector<int32_t> results = Results(n);
    ASSERT_EQ(results.size(), n);
    EXPECT_EQ(results.back(), row.result);
    // The session goes with the connection, and with it the call reference.
    EXPECT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, n));
    // The next row uses the same call reference, so it has to be given back first.
    EXPECT_TRUE(cp.WaitCount(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_DETACH_IND, n));
  }
  // One attach for each row, matching the detaches awaited above.
  EXPECT_EQ(cp.Count(KER_MESS_GROUP_CP, KER_MESS_ENUM_CP_CPM_CR_ATTACH_IND), n);
}

// Every way to fail before a final response gets one answer, and one a repeat may mend is
// TRY_AGAIN_LATER.
TEST_F(SipPsMsgOut, MessagesThatCannotGoAreAnsweredOnceWithTheResultMsExpects) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> act;  // after the set-up request
    int32_t result;
    size_t sessions;  // sessions asked for
  } rows[] = {
      {"no text", [] {}, [] {}, MS_E_RESULT_DISABLED, 0},
      {"no called address", [] {}, [] {}, MS_E_RESULT_DISABLED, 0},
      {"the user is unknown", [&] { userKnown = false; }, [] {}, MS_E_RESULT_DESTINATION_UNKNOWN, 0},
      {"the station is not registered", [&] { registered = false; }, [] {}, MS_E_RESULT_TRY_AGAIN_LATER, 0},
      {"SIP-Net finds no contact", [&] { sessionStatus = SIP_E_MSG_STATUS_NOT_FOUND; }, [] {},
       MS_E_RESULT_TRY_AGAIN_LATER, 1},
      {"the dialog goes without an answer", [] {},
       [&] {
         // The dialog can only end once the request is out. A failed ASSERT here leaves the
         // lambda, not the test.
         ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1));
         FromDialog(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND);
       },
       MS_E_RESULT_TRY_AGAIN_LATER, 1},
  };
  size_t n = 0, sessions = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Back to the good case before each row, so one row's failure does not carry over into the
    // next.
    userKnown = true;
    registered = true;
    sessionStatus = -1;
    row.arrange();
    // These two rows are picked out by name, so renaming one in the table means changing it here
    // as well.
    const std::string name = row.name;
    SetupReq(name == "no text" ? nullptr : "hi", name == "no called address" ? nullptr : "1002");
    row.act();
    ++n;
    // Running total over the rows: 0 for the first four, then 1 and 2.
    sessions += row.sessions;
    std::vector<int32_t> results = Results(n);
    ASSERT_EQ(results.size(), n);
    EXPECT_EQ(results.back(), row.result);
    EXPECT_EQ(Sessions(), sessions);
    // No connection stays: the same reference is taken again by the next row.
  }
}

TEST_F(SipPsMsgOut, AReferenceAConnectionHoldsIsRefusedAndAPortNotReadyAsksForLater) {
  SetupReq();
  // The first connection must hold the reference before the second request arrives, or there would
  // be nothing to collide with.
  ASSERT_TRUE(net.WaitCount(kSip, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1));
  SetupReq();  // the same CR while the first is on its way
  EXPECT_EQ(Results(1), std::vector<int32_t>{MS_E_RESULT_DISABLED});
  FromDialog(KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, SIP_E_MSG_STATUS_OK);
  // The refusal comes first and does not disturb the message under way, which still gets its own
  // result.
  EXPECT_EQ(Results(2), (std::vector<int32_t>{MS_E_RESULT_DISABLED, MS_E_RESULT_SENDED}));
  // A port SIP-Ps does not serve.
  ToPs(ms, kMs, KER_MESS_ENUM_MS_MS_SETUP_REQ, [&](KerMess** m) {
    *static_cast<PS_T_VIRT_ADDR*>(KerMessFindIe(*m, IE_PS_VIRT_ADDR)) = kPort + 1;
    // ToPs had already put in the served port's address; it was overwritten in place, so the
    // message carries a single address.
    KerMessAddIe(m, &kCr, CP_IE_CR, 4);
    KerMessAddIe(m, "x", PS_MS_IE_TEXT, 2);
  });
  EXPECT_EQ(Results(3).back(), MS_E_RESULT_TRY_AGAIN_LATER);
  // Three requests, one session: neither the refused nor the misaddressed one got as far as
  // SIP-Net.
  EXPECT_EQ(Sessions(), 1u);
}

// 0 means accepted. Case, blanks around the separators, quotes and unknown parameters do no harm,
// and a missing charset passes. A parameter that is begun but not finished is refused: no value,
// an open quote, or nothing after the semicolon.
TEST(SipPsMsgContentType, TextPlainWithParametersPassesAndOtherCharsetsOrTypesAreRefused) {
  struct Row {
    const char* value;
    int32_t status;
  } rows[] = {
      {"text/plain", 0},
      {"text/plain;charset=UTF-8", 0},
      {"Text/Plain ; Charset = \"utf-8\"", 0},
      {"text/plain;format=flowed;charset=utf-8", 0},
      {"text/plain;charset=ISO-8859-1", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"text/html;charset=UTF-8", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"application/json", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"text/plain;charset", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"text/plain;charset=\"utf-8", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"text/plain charset=utf-8", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"text/plain;", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"text", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
      {"", SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE},
  };
  for (const Row& r : rows)
    EXPECT_EQ(SipPsMsgContentTypeCheck(r.value, strlen(r.value)), r.status) << "'" << r.value << "'";
}

TEST(SipPsMsgOutResult, TwoHundredsAreSendedAndEveryOtherFinalIsTryAgainLater) {
  EXPECT_EQ(SipPsMsgOutResultOfStatus(SIP_E_MSG_STATUS_OK), MS_E_RESULT_SENDED);
  EXPECT_EQ(SipPsMsgOutResultOfStatus(SIP_E_MSG_STATUS_ACCEPTED), MS_E_RESULT_SENDED);
  // The -1 stands for no status at all and is treated like a failed final, as is a 603.
  for (int32_t st : {int32_t(SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE), int32_t(SIP_E_MSG_STATUS_BUSY_HERE),
                     int32_t(SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR), int32_t(SIP_E_MSG_STATUS_DECLINE), -1})
    EXPECT_EQ(SipPsMsgOutResultOfStatus(st), MS_E_RESULT_TRY_AGAIN_LATER) << st;
}

}  // namespace
