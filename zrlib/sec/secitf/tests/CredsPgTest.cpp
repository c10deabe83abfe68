// Digest credentials on the test cluster: challenges and verification through the digest cache and
// through the database, nonces bound to their InCreds object, nonce counts, replays on a new
// connection, a password change while a session remembers the user, verifications arriving while the
// database answers earlier ones, and outbound accounts that follow their SEC_USER_CLIENTS row.
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "zrlib/sec/secitf/SecCreds.h"
#include "zrlib/sec/secitf/SecSecret.h"
#include "zrlib/sec/secitf/tests/SecitfFixture.h"

namespace {

using secitftest::Shell;
using secitftest::StatusOf;

class CredsTest : public secitftest::SecItfTest {
 protected:
  KER_T_HANDLE inCreds_ = 0, sess_ = 0;
  secitftest::Probe answers_;  // a second thread that verifications may name as their requester

  void TearDown() override {
    answers_.Clear();
    if (probe_.Handle)
      probe_.Run([&] {
        SecSessRelease(sess_);
        SecInCredsRelease(inCreds_);
      });
    secitftest::SecItfTest::TearDown();
  }

  // An InCreds object and a session of the probe thread for MAIN users.
  void Server(KER_T_HANDLE* inCreds, KER_T_HANDLE* sess) {
    ASSERT_TRUE(probe_.Run([&] {
      SecInCredsDesc d;
      SecInCredsDescInit(&d);
      d.SecItfDb = itfHandle_;
      d.UserOwner = {0, 0};
      *inCreds = SecInCredsCreate(&d);
      SecSessDesc s;
      SecSessDescInit(&s);
      s.InCreds = *inCreds;
      *sess = SecSessCreate(&s);
    }));
    ASSERT_NE(0, *inCreds);
    KerMess* ready = probe_.Next(SECITF_MESS_INBOUND_CREDS_READY);
    ASSERT_NE(nullptr, ready);
    KerMessRelease(ready);
  }

  // The challenge of an InCreds object, without the scheme word.
  std::string Challenge(KER_T_HANDLE inCreds, int32_t hashType = HASH_TYPE_MD5) {
    std::string text;
    probe_.Run([&] {
      SecChallengeReq req;
      SecChallengeReqInit(&req);
      req.InCreds = inCreds;
      req.NoHeader = 1;
      req.HashType = hashType;
      SipDigestHeader h;
      int32_t r = SecInCredsChallenge(&req, &h, nullptr);
      if (r == SECITF_E_STATUS_OK) text = SipDigestHeaderWrite(&h);
      if (r == SECITF_E_STATUS_PENDING) text = "pending";
    });
    if (text == "pending") {
      KerMess* m = probe_.Next(SECITF_MESS_INBOUND_CHALLENGE);
      text = m && StatusOf(m) == 0 ? secitftest::StrOf(m, SECITF_IE_CHALLENGE) : "";
      if (m) KerMessRelease(m);
    }
    return text;
  }

  // Verifies credentials at a session; a pending answer is awaited.
  int32_t Verify(KER_T_HANDLE sess, const std::string& creds, int32_t* userId = nullptr) {
    int32_t status = -1;
    SecSessVerifyReq req;
    probe_.Run([&] {
      SecSessVerifyReqInit(&req);
      req.Credentials = creds.c_str();
      req.Mode = 1;
      req.Method = "Auth";
      status = SecSessVerify(sess, &req);
    });
    if (status == SECITF_E_STATUS_PENDING) {
      KerMess* m = probe_.Next(SECITF_MESS_INBOUND_VERIFIED);
      status = StatusOf(m);
      void* id = m ? KerMessFindIe(m, SECITF_IE_USER_ID) : nullptr;
      if (id && userId) memcpy(userId, id, 4);
      if (m) KerMessRelease(m);
    } else if (userId) {
      *userId = req.UserId;
    }
    return status;
  }

  // No cache at all: the default realm made by hand (nothing loads the cache, so nothing makes it),
  // the user "login" with the password "pw", a server object and its session.
  void StartWithoutCachesAndOneUser() {
    Start({0, 0});
    ASSERT_TRUE(Exec("insert into sec_digest_realms (Id,Owner_Type,Owner_Id,Realm) values (0,0,0,'ZrLibRealm')"));
    std::string user = AddUser("login");
    ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "pw"));
    Server(&inCreds_, &sess_);
  }

  // Hands several credentials to a session in one go on the probe's thread; returns what each call
  // returned at once.
  std::vector<int32_t> VerifyQueued(KER_T_HANDLE sess, const std::vector<const std::string*>& list) {
    std::vector<int32_t> immediate;
    probe_.Run([&] {
      for (const std::string* creds : list) {
        SecSessVerifyReq req;
        SecSessVerifyReqInit(&req);
        req.Credentials = creds->c_str();
        req.Mode = 1;
        req.Method = "Auth";
        immediate.push_back(SecSessVerify(sess, &req));
      }
    });
    return immediate;
  }

  // The statuses of the next n INBOUND_VERIFIED answers, in arrival order.
  std::vector<int32_t> Answers(int n) {
    std::vector<int32_t> answers;
    for (int i = 0; i < n; ++i) {
      KerMess* m = probe_.Next(SECITF_MESS_INBOUND_VERIFIED);
      if (!m) break;
      answers.push_back(StatusOf(m));
      KerMessRelease(m);
    }
    return answers;
  }

  // A client's prepared answer to a challenge.
  static SipDigestResponse Answer(const std::string& challenge, const char* login, const char* password) {
    SipDigestHeader parsed;
    EXPECT_TRUE(SipDigestChallengeParse(&parsed, challenge.c_str(), -1, 1)) << challenge;
    SipDigestResponse r;
    EXPECT_TRUE(SipDigestResponsePrepare(&r, &parsed, login, password, nullptr));
    return r;
  }
  static std::string Write(SipDigestResponse* r) { return SipDigestResponseWrite(r, "/", "Auth"); }

  // Replaces the nonce of credentials with another text.
  static std::string WithNonce(const std::string& creds, const std::string& nonce) {
    size_t at = creds.find("nonce=\"") + 7;
    return creds.substr(0, at) + nonce + creds.substr(creds.find('"', at));
  }
  static std::string NonceOf(const std::string& text) {
    size_t at = text.find("nonce=\"") + 7;
    return text.substr(at, text.find('"', at) - at);
  }
};

TEST_F(CredsTest, CachedVerificationChecksNonceCountAndBindsNoncesToTheirObject) {
  Start();
  std::string user = AddUser("login");
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "pw"));
  ASSERT_TRUE(WaitCached("login"));
  Server(&inCreds_, &sess_);
  std::string challenge = Challenge(inCreds_);
  ASSERT_NE("", challenge);
  EXPECT_EQ(std::string::npos, challenge.find("Digest"));
  EXPECT_NE(std::string::npos, challenge.find("realm=\"ZrLibRealm\""));
  EXPECT_EQ(64u, NonceOf(challenge).size());

  SipDigestResponse r = Answer(challenge, "login", "pw");
  std::string first = Write(&r);
  int32_t id = -1;
  EXPECT_EQ(SECITF_E_STATUS_OK, Verify(sess_, first, &id));
  EXPECT_EQ(atoi(user.c_str()), id);
  EXPECT_EQ(SECITF_E_STATUS_INVALID_NC, Verify(sess_, first));  // nc 1 again
  std::string second = Write(&r);
  Write(&r);  // nc 3 is skipped: a later count is still fine
  EXPECT_EQ(SECITF_E_STATUS_OK, Verify(sess_, Write(&r)));
  EXPECT_EQ(SECITF_E_STATUS_INVALID_NC, Verify(sess_, second));  // nc 2 after 4

  std::string nonce = NonceOf(challenge);
  for (size_t i : {size_t(0), size_t(20), size_t(40), size_t(63)}) {
    std::string changed = nonce;
    changed[i] = changed[i] == '0' ? '1' : '0';
    EXPECT_EQ(SECITF_E_STATUS_INVALID_NONCE, Verify(sess_, WithNonce(Write(&r), changed))) << i;
  }
  EXPECT_EQ(SECITF_E_STATUS_INVALID_NONCE, Verify(sess_, WithNonce(Write(&r), nonce.substr(1))));
  EXPECT_EQ(SECITF_E_STATUS_INVALID_NONCE, Verify(sess_, WithNonce(Write(&r), nonce + "0")));
  SipDigestResponse wrong = Answer(challenge, "login", "not the password");
  EXPECT_EQ(SECITF_E_STATUS_DENIED, Verify(sess_, Write(&wrong)));
  EXPECT_EQ(SECITF_E_STATUS_INVALID_RESPONSE, Verify(sess_, "username=\"login\", realm=\"ZrLibRealm\""));

  // A new connection has its own InCreds object: the captured answer, and a nonce it did not make,
  // fail there.
  KER_T_HANDLE otherCreds = 0, otherSess = 0;
  Server(&otherCreds, &otherSess);
  EXPECT_EQ(SECITF_E_STATUS_INVALID_NONCE, Verify(otherSess, first));
  probe_.Run([&] {
    char made[65];
    int32_t realm = -1;
    SecNonceMake(otherCreds, 0, made);
    EXPECT_EQ(SECITF_E_STATUS_OK, SecNonceCheck(otherCreds, made, &realm, nullptr));
    EXPECT_EQ(0, realm);
    EXPECT_EQ(SECITF_E_STATUS_INVALID_NONCE, SecNonceCheck(inCreds_, made, nullptr, nullptr));
    // Two nonces made at once differ.
    char again[65];
    SecNonceMake(otherCreds, 0, again);
    EXPECT_STRNE(made, again);
    SecSessRelease(otherSess);
    SecInCredsRelease(otherCreds);
  });
}

// The hash type of a challenge names its algorithm, from the cache and from the database alike, and
// an answer of that algorithm verifies against its own HA1 column.
TEST_F(CredsTest, AChallengeOfAnotherHashTypeNamesItsAlgorithmAndItsAnswerVerifies) {
  Start();
  std::string user = AddUser("login");
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "pw"));
  ASSERT_TRUE(WaitCached("login"));
  Server(&inCreds_, &sess_);
  std::string sha = Challenge(inCreds_, HASH_TYPE_SHA256);
  EXPECT_NE(std::string::npos, sha.find("algorithm=SHA-256")) << sha;
  SipDigestResponse r = Answer(sha, "login", "pw");
  EXPECT_EQ(SECITF_E_STATUS_OK, Verify(sess_, Write(&r)));
  SipDigestResponse wrong = Answer(sha, "login", "px");
  EXPECT_EQ(SECITF_E_STATUS_DENIED, Verify(sess_, Write(&wrong)));
  EXPECT_NE(std::string::npos, Challenge(inCreds_).find("algorithm=MD5"));
  EXPECT_EQ("", Challenge(inCreds_, HASH_TYPE_SHA1));  // no digest algorithm of that name
}

TEST_F(CredsTest, AChallengeFromTheDatabaseKeepsItsHashType) {
  ASSERT_NO_FATAL_FAILURE(StartWithoutCachesAndOneUser());
  std::string sha = Challenge(inCreds_, HASH_TYPE_SHA256);
  EXPECT_NE(std::string::npos, sha.find("algorithm=SHA-256")) << sha;
  SipDigestResponse r = Answer(sha, "login", "pw");
  EXPECT_EQ(SECITF_E_STATUS_OK, Verify(sess_, Write(&r)));
}

TEST_F(CredsTest, APasswordChangeEndsTheSessionsRememberedUser) {
  Start();
  std::string user = AddUser("login");
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "old"));
  std::string oldHa1 = Shell("printf 'login:ZrLibRealm:old' | md5sum");
  auto cached = [] {
    SEC_S_USER_OWNER owner{0, 0};
    char ha1[65];
    SecItfCacheLockShared();
    SecItfCacheUserHa1(&owner, "login", 0, HASH_TYPE_MD5, ha1, nullptr, nullptr);
    SecItfCacheUnlockShared();
    return std::string(ha1);
  };
  ASSERT_TRUE(Eventually([&] { return cached() == oldHa1; }));
  Server(&inCreds_, &sess_);
  std::string challenge = Challenge(inCreds_);
  SipDigestResponse withOld = Answer(challenge, "login", "old");
  ASSERT_EQ(SECITF_E_STATUS_OK, Verify(sess_, Write(&withOld)));
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "new"));
  ASSERT_TRUE(Eventually([&] { return cached() == Shell("printf 'login:ZrLibRealm:new' | md5sum"); }));
  EXPECT_EQ(SECITF_E_STATUS_DENIED, Verify(sess_, Write(&withOld)));
  SipDigestResponse withNew = Answer(challenge, "login", "new");
  withNew.NonceCount = 10;
  EXPECT_EQ(SECITF_E_STATUS_OK, Verify(sess_, Write(&withNew)));
}

TEST_F(CredsTest, WithoutTheCacheChallengesAndVerificationsGoThroughTheDatabaseInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartWithoutCachesAndOneUser());
  std::string challenge = Challenge(inCreds_);
  ASSERT_NE("", challenge);
  SipDigestResponse r = Answer(challenge, "login", "pw");
  std::string a = Write(&r), b = Write(&r);
  SipDigestResponse wrong = Answer(challenge, "login", "x");
  std::string c = Write(&wrong);
  // Three verifications in a row: the first waits for the database, the others queue behind it and
  // are answered in arrival order.
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), VerifyQueued(sess_, {&a, &b, &c}));
  std::vector<int32_t> answers = Answers(3);
  EXPECT_EQ((std::vector<int32_t>{SECITF_E_STATUS_OK, SECITF_E_STATUS_OK, SECITF_E_STATUS_DENIED}), answers);
}

// The answer to a session released while it waits for the database is dropped (the answer is handed
// over on a DB worker, not queued for the session); another session of the object goes on.
TEST_F(CredsTest, ASessionReleasedWhileItWaitsGetsNoAnswerAndAnotherOneVerifies) {
  ASSERT_NO_FATAL_FAILURE(StartWithoutCachesAndOneUser());
  std::string challenge = Challenge(inCreds_);
  ASSERT_NE("", challenge);
  SipDigestResponse r = Answer(challenge, "login", "pw");
  std::string a = Write(&r), b = Write(&r);
  // The database holds its answer until the session is released: else a quick answer could be
  // handed over (and delivered, rightly) before the release comes.
  RawConn holder(cluster_, dbName_.c_str());
  ASSERT_TRUE(holder.Exec("begin; lock table sec_users_digest_hash in access exclusive mode"));
  int32_t first = -1;
  probe_.Run([&] {
    SecSessVerifyReq req;
    SecSessVerifyReqInit(&req);
    req.Credentials = a.c_str();
    req.Mode = 1;
    req.Method = "Auth";
    first = SecSessVerify(sess_, &req);
    SecSessRelease(sess_);
    sess_ = 0;
  });
  ASSERT_TRUE(holder.Exec("commit"));
  EXPECT_EQ(SECITF_E_STATUS_PENDING, first);
  EXPECT_EQ(nullptr, probe_.Next(SECITF_MESS_INBOUND_VERIFIED, 300));
  probe_.Run([&] {
    SecSessDesc d;
    SecSessDescInit(&d);
    d.InCreds = inCreds_;
    sess_ = SecSessCreate(&d);
  });
  EXPECT_EQ(SECITF_E_STATUS_OK, Verify(sess_, b));
  // A late answer to the released session would have been taken for this one's above.
  EXPECT_EQ(nullptr, probe_.Next(SECITF_MESS_INBOUND_VERIFIED, 100));
}

// With only the realm cache on, a queued entry of an unknown realm fails without the database: it is
// answered in its place, between the answers of the entries around it that the database answers.
TEST_F(CredsTest, AQueuedEntryThatFailsAtOnceIsAnsweredInItsPlace) {
  Start({1, 0});
  std::string user = AddUser("login");
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "pw"));
  Server(&inCreds_, &sess_);
  std::string challenge = Challenge(inCreds_);
  ASSERT_NE("", challenge);
  SipDigestResponse r = Answer(challenge, "login", "pw");
  std::string a = Write(&r), c = Write(&r);
  std::string other = challenge;
  size_t at = other.find("ZrLibRealm");
  ASSERT_NE(std::string::npos, at);
  other.replace(at, 10, "Elsewhere");
  SipDigestResponse elsewhere = Answer(other, "login", "pw");
  std::string b = Write(&elsewhere);
  // The database holds its answer to the first until all three are queued (else a quick answer
  // could empty the queue before the second comes, which is then answered at once).
  RawConn holder(cluster_, dbName_.c_str());
  ASSERT_TRUE(holder.Exec("begin; lock table sec_users_digest_hash in access exclusive mode"));
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), VerifyQueued(sess_, {&a, &b, &c}));
  ASSERT_TRUE(holder.Exec("commit"));
  std::vector<int32_t> answers = Answers(3);
  EXPECT_EQ((std::vector<int32_t>{SECITF_E_STATUS_OK, SECITF_E_STATUS_UNKNOWN_REALM, SECITF_E_STATUS_OK}), answers);
  EXPECT_EQ(nullptr, probe_.Next(SECITF_MESS_INBOUND_VERIFIED, 100));
}

// Callers keep verifying while the session handles the database's answers on its own schedule:
// every verification is answered once and in its caller's order (nc rises per nonce). A few are kept
// outstanding, so new ones arrive just as answers are being handled and the queue runs empty often.
TEST_F(CredsTest, VerificationsArrivingWhileTheDatabaseAnswersAreEachAnsweredOnceInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartWithoutCachesAndOneUser());
  answers_.Start();
  ASSERT_NE(0, answers_.Handle);

  constexpr int kCallers = 3;  // one nonce each: a session keeps three
  constexpr int kPerCaller = 400;
  constexpr size_t kOutstanding = 3;
  std::vector<std::vector<std::string>> creds(kCallers);
  for (auto& list : creds) {
    std::string challenge = Challenge(inCreds_);
    ASSERT_NE("", challenge);
    SipDigestResponse r = Answer(challenge, "login", "pw");
    for (int i = 0; i < kPerCaller; ++i) list.push_back(Write(&r));
  }
  std::atomic<size_t> sent{0};
  std::atomic<int> notPending{0}, stalled{0};
  auto caller = [&](const std::vector<std::string>& list) {
    for (const std::string& c : list) {
      {
        std::unique_lock guard(answers_.Lock);
        if (!answers_.Arrived.wait_for(guard, std::chrono::seconds(20),
                                       [&] { return sent.load() - answers_.Received.size() < kOutstanding; })) {
          stalled++;
          return;
        }
      }
      SecSessVerifyReq req;
      SecSessVerifyReqInit(&req);
      req.Credentials = c.c_str();
      req.Mode = 1;
      req.Method = "Auth";
      req.Requester = answers_.Handle;
      sent++;  // counted first, so an answer never outruns its count
      if (SecSessVerify(sess_, &req) != SECITF_E_STATUS_PENDING) {
        sent--;
        notPending++;
      }
    }
  };
  std::vector<std::thread> callers;
  for (const auto& list : creds) callers.emplace_back(caller, std::cref(list));
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(0, stalled.load());
  EXPECT_EQ(0, notPending.load());

  std::map<int32_t, int> statuses;
  for (size_t i = 0; i < sent.load(); ++i) {
    KerMess* m = answers_.Next(SECITF_MESS_INBOUND_VERIFIED);
    ASSERT_NE(nullptr, m) << "answer " << i << " of " << sent.load() << " missing";
    statuses[StatusOf(m)]++;
    KerMessRelease(m);
  }
  EXPECT_EQ((std::map<int32_t, int>{{SECITF_E_STATUS_OK, kCallers * kPerCaller}}), statuses);
  EXPECT_EQ(nullptr, answers_.Next(SECITF_MESS_INBOUND_VERIFIED, 100));  // none twice
}

TEST_F(CredsTest, OutboundAccountsFollowTheirRowAndAFailedDecodeIsNoLogin) {
  char tmpl[] = "/tmp/secitf-creds-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  ASSERT_EQ(1, SecSecretConfigure((dir + "/scrambler.key").c_str(), nullptr));
  Start();
  std::string user = AddUser("agent");
  ASSERT_EQ(DBITF_E_RESULT_OK, SetPassword(user, "agent-pw"));
  ASSERT_TRUE(WaitCached("agent"));
  char stored[300];
  ASSERT_GT(SecSecretEncode("agent-pw", stored), 0);
  std::string client = Value(std::string("insert into sec_user_clients (Name,Login,Password) values ('c','agent','") +
                             stored + "') returning Id");
  KER_T_HANDLE out = 0;
  ASSERT_TRUE(probe_.Run([&] {
    SecOutCredsDesc d;
    SecOutCredsDescInit(&d);
    d.SecItfDb = itfHandle_;
    d.ClientId = atoi(client.c_str());
    out = SecOutCredsCreate(&d);
  }));
  KerMess* ready = probe_.Next(SECITF_MESS_OUTBOUND_CREDS_READY);
  ASSERT_NE(nullptr, ready);
  KerMessRelease(ready);
  Server(&inCreds_, &sess_);
  std::string challenge = Challenge(inCreds_);
  auto answer = [&](int32_t* status) {
    SecCredsCtx ctx;
    SecCredsCtxInit(&ctx, out);
    ctx.Mode = 1;
    *status = SecCredsAnswerChallenge(&ctx, challenge.c_str(), -1, nullptr);
    std::string creds = SecCredsWrite(&ctx, "/", "Auth");
    SecCredsCtxClear(&ctx);
    return creds;
  };
  int32_t status = -1;
  std::string creds = answer(&status);
  ASSERT_EQ(SECITF_E_STATUS_OK, status);
  EXPECT_NE(std::string::npos, creds.find("cnonce=\""));
  EXPECT_NE(std::string::npos, creds.find("nc=00000001"));
  EXPECT_EQ(SECITF_E_STATUS_OK, Verify(sess_, creds));

  // A stored password changed by one character no longer decodes: no answer at all, not an empty password.
  std::string tampered = stored;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(Exec("update sec_user_clients set Password='" + tampered + "' where Id=" + client));
  EXPECT_TRUE(Eventually([&] {
    int32_t s = -1;
    std::string none = answer(&s);
    return s == SECITF_E_STATUS_INVALID_CREDS && none.empty();
  }));
  EXPECT_EQ(nullptr, probe_.Next(SECITF_MESS_OUTBOUND_CREDS_READY, 100));  // reported once only
  probe_.Run([&] { SecOutCredsRelease(out); });
  SecSecretReset();
  std::string rm = "rm -rf '" + dir + "'";
  ASSERT_EQ(0, system(rm.c_str()));
}

}  // namespace
