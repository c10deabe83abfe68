// QovPro and its database from outside: the console says when the database layer is up, and a
// server that was away for a while loses no change of the message-bus rows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "zrlib/core/testsupport/LoopbackPort.h"
#include "qov/startup/tests/QovNode.h"

namespace {

namespace fs = std::filesystem;
using qovtest::QovNode;

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A file that does not exist yet reads as an empty string, so callers can poll the log before the
// node has created it.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class QovDbTest : public testing::Test {
 protected:
  ClusterInfo cluster_;
  fs::path dir_;
  std::string db_;

  void SetUp() override {
    cluster_ = ReadCluster();
    if (!cluster_.ok()) GTEST_SKIP() << "no test cluster (TARV_PG_TEST_DIR)";
    char tmpl[] = "/tmp/qov-db-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    db_ = "qovdb_" + std::to_string(std::hash<std::string>{}(test) % 100000);
  }
  void TearDown() override {
    // Runs after a skipped SetUp too; dir_ is then still empty and there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The cluster is a parameter because one test runs its own. A failed ASSERT here returns only
  // from this helper; the calling test goes on.
  void DropDb(const ClusterInfo& cluster) {
    RawConn admin(cluster, "postgres");
    ASSERT_TRUE(admin.ok());
    admin.Exec(("drop database if exists " + db_ + " with (force)").c_str());
  }
  // Each poll reads the whole log again, so a line written before the call counts as well.
  bool ConsoleSays(const fs::path& home, const std::string& text, int ms = 60000) {
    return Eventually([&] { return ReadAll(home / "console.log").find(text) != std::string::npos; }, ms);
  }
};

TEST_F(QovDbTest, TheConsoleSaysWhenTheDatabaseIsUpAndTheNodeIsActiveByThen) {
  DropDb(cluster_);
  QovNode node(dir_ / "n", cluster_, db_);
  node.Start();
  ASSERT_TRUE(ConsoleSays(dir_ / "n", "QovPro: database ready (PostgreSQL 127.0.0.1:" + cluster_.Port +
                                          ", database " + db_ + ", node "));
  // Opened and queried once, without polling: the ready line alone must guarantee that the
  // database and the node's row are there.
  RawConn db(cluster_, db_.c_str());
  ASSERT_TRUE(db.ok());
  // Whatever a script does once it read the line finds the node registered and active.
  EXPECT_EQ(db.Value("select count(*) from db_itf_active_instances"), "1");
  EXPECT_TRUE(ConsoleSays(dir_ / "n", "QovPro: running"));
}

TEST_F(QovDbTest, AfterTheServerWasAwayFiveSecondsABusPortChangeMovesTheListener) {
  // A cluster of its own, stopped and started while the node runs.
  std::string pgDir = std::string(getenv("TARV_PG_TEST_DIR")) + "-qov-away";
  std::string script = std::string(TARV_SOURCE_DIR) + "/scripts/pg-test-cluster";
  ASSERT_EQ(system((script + " start " + pgDir + " >/dev/null").c_str()), 0);
  // The destructor stops the cluster even when an ASSERT leaves the test early. It is declared
  // before the node, so the node is destroyed first, while its server still runs.
  struct Cleanup {
    std::string Command;
    ~Cleanup() { (void)system(Command.c_str()); }
  } cleanup{script + " stop " + pgDir};
  // Read once, after the first start. The same values serve after each restart, so the script has
  // to keep port and password.
  ClusterInfo own;
  std::ifstream(pgDir + "/port") >> own.Port;
  std::ifstream(pgDir + "/password") >> own.Password;
  DropDb(own);
  QovNode node(dir_ / "n", own, db_);
  node.Start();
  ASSERT_TRUE(ConsoleSays(dir_ / "n", "QovPro: database ready"));
  uint16_t port = zrtest::FreeLoopbackPort();
  {
    RawConn db(own, db_.c_str());
    ASSERT_TRUE(db.ok());
    std::string p = std::to_string(port);
    ASSERT_TRUE(db.Exec(("insert into MSGBT_CHAN (ID,NAME,CFG_LLTYPE) values (1,'listener',1);"
                         "insert into MSGBT_LL_TCPSRV (ID,CFG_PORT) values (1," +
                         p +
                         ");"
                         "insert into MSGBT_DRMK_APP (ID,CFG_TYPE) values (1,1)")
                            .c_str()));
  }
  // Proves the first listener was up; without this, finding the old port closed later would show
  // nothing.
  ASSERT_TRUE(Eventually([&] { return Accepts(port); }, 30000));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(system((script + " halt " + pgDir).c_str()), 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the outage itself, not a wait for a result
    ASSERT_EQ(system((script + " start " + pgDir + " >/dev/null").c_str()), 0);
    uint16_t next = zrtest::FreeLoopbackPort();
    RawConn db(own, db_.c_str());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db.Exec(("update MSGBT_LL_TCPSRV set CFG_PORT=" + std::to_string(next) + " where ID=1").c_str()));
    // Both halves matter: a node that opened the new port but kept the old one would pass the
    // first and fail the second.
    EXPECT_TRUE(Eventually([&] { return Accepts(next) && !Accepts(port); }, 30000))
        << ReadAll(dir_ / "n" / "console.log");
    // The second round moves the listener on from here, so recovery is checked again on a node
    // that has already been through one outage.
    port = next;
  }
  std::string console = ReadAll(dir_ / "n" / "console.log");
  EXPECT_EQ(console.find("dropped after"), std::string::npos) << console;
}

}  // namespace
