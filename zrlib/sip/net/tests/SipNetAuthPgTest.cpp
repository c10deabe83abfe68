// zr-sip-net run with a port that wants digest credentials, its security users in a database of the
// test cluster: the challenge, answers of sipp and of a python client (MD5 and SHA-256), wrong
// passwords and replays, and the dialog's user.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "zrlib/db/db/tests/PgFixture.h"
#include "zrlib/sip/net/tests/SipNetToolProcess.h"

void DbItfTestExtraRegistrations(DbItf*) {}

namespace {

using sipnettool::Lines;

// The status codes of the client's output, without the challenges.
std::string Codes(const std::string& text) {
  std::string out;
  for (const std::string& l : Lines(text)) out += (out.empty() ? "" : " ") + l.substr(0, 3);
  return out;
}

class Auth : public ::testing::Test {
 protected:
  ClusterInfo cluster_;
  std::string db_;
  std::unique_ptr<RawConn> sql_;
  sipnettool::ToolProcess tool_;
  uint16_t port_ = 0;

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    db_ = "sipnet_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& c : db_) c = char(tolower(c));
    db_ = db_.substr(0, 60);
    RawConn admin(cluster_, "postgres");
    ASSERT_TRUE(admin.ok());
    admin.Exec(("drop database if exists " + db_ + " with (force)").c_str());
    ASSERT_TRUE(admin.Exec(("create database " + db_).c_str()));
  }

  // The tool with the port's authentication (md5, sha256, both, none) on the test's database.
  void Start(const std::string& auth) {
    port_ = zrtest::FreeLoopbackPort();
    ASSERT_NE(0, port_);
    std::string p = std::to_string(port_);
    std::string line = tool_.Start({"--bind", "127.0.0.1", "--udp", p, "--tcp", p, "--auth", auth,
                                    "--db-name", db_, "--db-port", cluster_.Port},
                                   "PGPASSWORD=" + cluster_.Password);
    ASSERT_EQ(0u, line.find("ready")) << "zr-sip-net said: " << line;
    sql_ = std::make_unique<RawConn>(cluster_, db_.c_str());
    ASSERT_TRUE(sql_->ok());
  }

  void TearDown() override { tool_.Stop(); }

  // A security user of the SIP user ownerId (owner type 0x110000) with its MD5 and SHA-256 HA1 in
  // the default realm.
  void AddUser(const std::string& login, const std::string& password, int ownerId) {
    std::string id = sql_->Value(("insert into sec_users (Login,Owner_Type,Owner_Id) values ('" + login +
                                  "',1114112," + std::to_string(ownerId) + ") returning Id")
                                     .c_str());
    ASSERT_NE("", id);
    std::string a1 = "'" + login + ":ZrLibRealm:" + password + "'";
    ASSERT_TRUE(sql_->Exec(("insert into sec_users_digest_hash (UserId,RealmId,hash,sha_256) values (" + id +
                            ",0,md5(" + a1 + "),encode(sha256(" + a1 + "::bytea),'hex'))")
                               .c_str()));
  }

  std::string Client(const std::string& args) {
    std::string cmd =
        std::string("timeout 60 python3 ") + DIGEST_CLIENT + " --port " + std::to_string(port_) + " " + args;
    return sipnettool::Sh(cmd);
  }

  // The digest cache follows the rows the test wrote: the user logs in once it has them.
  bool WaitUser(const std::string& login, const std::string& password) {
    return Eventually(
        [&] { return Codes(Client("--user " + login + " --password " + password)) == "401 200"; });
  }

  int Sipp(const std::string& transport, const std::string& login, const std::string& password) {
    std::string cmd = std::string("timeout 60 ") + SIPP + " -sf " + SIPP_DIR + "/options-auth.xml -m 1 -t " +
                      transport + " -i 127.0.0.1 -s " + login + " -au " + login + " -ap " + password +
                      " 127.0.0.1:" + std::to_string(port_) + " >/dev/null 2>&1";
    return system(cmd.c_str());
  }
};

TEST_F(Auth, AnMd5PortChallengesAndTakesOnlyFreshAnswersOfItsUsers) {
  ASSERT_NO_FATAL_FAILURE(Start("md5"));
  AddUser("alice", "secret", 7);
  ASSERT_TRUE(WaitUser("alice", "secret"));
  for (const char* transport : {"", "--tcp"}) {
    // Wrong password, right one, the right one's answer again: a fresh challenge, 200, a fresh one.
    std::string out =
        Client(std::string(transport) + " --user alice --password secret --wrong-password x --replay");
    EXPECT_EQ("401 401 200 401", Codes(out)) << transport << "\n" << out;
    std::vector<std::string> lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        std::regex_search(lines[0], std::regex("^401 Digest realm=\"ZrLibRealm\",nonce=\"[0-9a-f]{64}\","
                                               "opaque=\"[0-9a-f]+\",algorithm=MD5,qop=\"auth\"")))
        << lines[0];
    if (lines.size() > 1) {
      EXPECT_NE(lines[0], lines[1]);  // each challenge has a nonce of its own
    }
  }
  // The answer seen on one link does not replay from another: its nonce belongs to the first.
  for (const char* transport : {"", "--tcp"})
    EXPECT_EQ("401 200 401",
              Codes(Client(std::string(transport) + " --user alice --password secret --replay-elsewhere")))
        << transport;
  EXPECT_EQ("401 401", Codes(Client("--user mallory --password secret")));
  if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp is not installed at " << SIPP;
  EXPECT_EQ(0, Sipp("u1", "alice", "secret"));
  EXPECT_EQ(0, Sipp("t1", "alice", "secret"));
  EXPECT_NE(0, Sipp("u1", "alice", "wrong"));
}

TEST_F(Auth, ASha256PortChallengesWithSha256AndRefusesMd5Answers) {
  ASSERT_NO_FATAL_FAILURE(Start("sha256"));
  AddUser("alice", "secret", 7);
  ASSERT_TRUE(WaitUser("alice", "secret"));
  std::string out = Client("--user alice --password secret");
  EXPECT_EQ("401 200", Codes(out)) << out;
  EXPECT_NE(std::string::npos, out.find(",algorithm=SHA-256,")) << out;
  // The MD5 HA1 is stored as well, but the port offers SHA-256 only.
  EXPECT_EQ("401 401", Codes(Client("--user alice --password secret --algorithm MD5")));
}

TEST_F(Auth, APortWithoutDigestAlgorithmsAnswers401WithoutChallenge) {
  ASSERT_NO_FATAL_FAILURE(Start("none"));
  std::string out = Client("--user alice --password secret");
  EXPECT_EQ("401\n", out);
}

// A request of a dialog must be verified as the dialog's user: credentials of another user of the
// port get a fresh challenge, the user's own reach the dialog (here: 491, its INVITE is pending).
TEST_F(Auth, ARequestOfADialogIsTakenOnlyFromTheDialogsUser) {
  ASSERT_NO_FATAL_FAILURE(Start("md5"));
  AddUser("alice", "secret", 7);
  AddUser("bob", "hidden", 8);
  ASSERT_TRUE(WaitUser("alice", "secret"));
  ASSERT_TRUE(WaitUser("bob", "hidden"));
  // The 486 left unacknowledged keeps the INVITE's transaction, and with it the dialog, in place.
  std::string dialog = " --method INVITE --no-ack --call-id dlg-1 --from-tag ft-1";
  EXPECT_EQ("401 486", Codes(Client("--user alice --password secret --cseq 1" + dialog)));
  EXPECT_EQ("401 401", Codes(Client("--user bob --password hidden --cseq 5" + dialog)));
  EXPECT_EQ("401 491", Codes(Client("--user alice --password secret --cseq 9" + dialog)));
}

}  // namespace
