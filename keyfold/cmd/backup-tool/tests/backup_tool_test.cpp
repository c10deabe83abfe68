// The backup tool as a real process: "file" and "restore" over real stores,
// "api" over real mutual TLS against a running identity provider.
#include "keyfold/cmd/launcher/tests/process_runner.h"
#include "keyfold/cmd/launcher/tests/store_fixture.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/internal/telemetry/tests/collector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include "keyfold/internal/testsupport/free_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keyfold::testproc::Process;
namespace storage = keyfold::storage;
using Env = std::map<std::string, std::string>;

using keyfold::testsupport::FreePort;

// True when something completes a TCP connection on the loopback port. It cannot tell which
// process answered, which matters in the API test below.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

using keyfold::teststore::Keys;
using keyfold::teststore::MakeDatabase;

// Variables the tool reads, removed so that the test's own environment cannot leak in.
Env CleanEnv(Env extra) {
  // The unset markers go in first and extra is laid over them, so a test can still set one of
  // these variables itself.
  Env env;
  for (auto name :
       {"VQS_BACKUP_PATH", "VQS_PORT_NUMBER_BASE", "VQS_COMPONENT_DATA_PATH",
        "VQS_COMPONENT_INSTALLATION_PATH_UNVERSIONED", "DATABASEPATH", "COMMAND", "SSL_CERT_FILE"})
    env[name] = keyfold::testproc::kUnset;
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// The certificates are made once for the whole suite, while each test gets its own root_. The tool
// runs with root_ as its working folder, so a log written below that folder is removed with it in
// TearDown.
class BackupToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kf-backuptool-certs-XXXXXX";
    certs_ = ::mkdtemp(pattern);
    // The script path is joined by literal concatenation, so KEYFOLD_CERT_SCRIPT has to be defined
    // as a quoted string.
    std::string command = "bash '" KEYFOLD_CERT_SCRIPT "' '" + certs_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }
  void SetUp() override {
    char pattern[] = "/tmp/kf-backuptool-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the tool to its end and returns its exit code and both outputs. Only the variables in env
  // reach it out of those it reads.
  keyfold::testproc::Outcome Tool(std::vector<std::string> args, Env env = {}) {
    Process tool(BACKUP_TOOL_PATH, args, CleanEnv(env), root_);
    return tool.Wait();
  }
  // Replaces the file that the tool looks for under its installation path. The folder and file
  // name have to match what GetClientCert builds.
  void WriteServiceFile(const std::string& text) {
    fs::create_directories(root_ / "install");
    std::ofstream(root_ / "install" / "TARV Keyfold.xml") << text;
  }
  // Each entry stands on its own line because the tool reads a value up to the last quote of the
  // line; two entries on one line would run into each other.
  std::string ServiceFile() const {
    return "<service>\n  <env name=\"CLIENT_CERT_FILE\" value=\"" + (certs_ / "client.pem").string() +
           "\"/>\n  <env name=\"CLIENT_KEY_FILE\" value=\"" + (certs_ / "client.key").string() +
           "\"/>\n</service>\n";
  }

  static fs::path certs_;
  fs::path root_;
};

fs::path BackupToolTest::certs_;

TEST_F(BackupToolTest, FileBackupAndRestoreRoundTrip) {
  auto source = root_ / "source";
  MakeDatabase(source, {"client-a", "client-b"});
  std::ofstream(source / "iam.yaml") << "usetelemetry: false\n";  // no client-account.json

  // The environment wins over the flag.
  auto backup = Tool({"-Command", "file", "-DataPath", (root_ / "elsewhere").string()},
                     {{"VQS_COMPONENT_DATA_PATH", source.string()}});
  // The flag names a folder that was never made, so the backup can only have come from the one in
  // the environment.
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  ASSERT_FALSE(backup.out.empty());
  EXPECT_EQ(backup.out.back(), '\n');
  std::string folder = backup.out.substr(0, backup.out.size() - 1);
  EXPECT_EQ(backup.out.find('\n'), backup.out.size() - 1);  // the path and nothing else
  EXPECT_TRUE(fs::exists(fs::path(folder) / "database.bak"));
  EXPECT_EQ(fs::path(folder).parent_path(), source);

  // The target starts with a key of its own. Finding all three keys afterwards shows that a
  // restore adds to the database and does not replace its content.
  auto target = root_ / "target";
  MakeDatabase(target, {"client-c"});
  // Also covers the "=" form and the double dash. The backup folder comes from the environment
  // alone, with no flag for it.
  auto restore = Tool({"-Command=restore", "--DataPath", target.string()}, {{"VQS_BACKUP_PATH", folder}});
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_TRUE(restore.out.empty());
  EXPECT_EQ(Keys(target), (std::set<std::string>{"client-a", "client-b", "client-c"}));
  EXPECT_EQ(Process::Read(target / "iam.yaml"), "usetelemetry: false\n");
  // The source had no such file, and the restore must not invent one.
  EXPECT_FALSE(fs::exists(target / "client-account.json"));
}

TEST_F(BackupToolTest, ApiBackupOverMutualTlsAgainstTheRunningIdentityProvider) {
  auto data = root_ / "data";
  MakeDatabase(data, {"client-live"});
  std::string folder;
  // Free ports are only free until someone takes them: start again on new ones if the program lost one.
  for (int attempt = 0; attempt < 3 && folder.empty(); ++attempt) {
    uint16_t publicPort = FreePort(), mtlsPort = FreePort(), localPort = FreePort();
    std::ofstream(data / "iam.yaml", std::ios::trunc)
        << "idp-oidc:\n  port: " << publicPort << "\n  mtlsport: " << mtlsPort
        << "\n  log-mode: production\n  limit-bucket-size: 100\n  limit-refill-rate: 10\n  datadir: "
        << data.string() << "\ncertificates:\n  ca-cert-file: " << (certs_ / "ca.pem").string()
        << "\n  server-cert-file: " << (certs_ / "server.pem").string()
        << "\n  server-key-file: " << (certs_ / "server.key").string()
        << "\ntokenizer:\n  port: " << localPort << "\n";
    Process identityProvider(KEYFOLD_MAIN_PATH, {"-conf", (data / "iam.yaml").string()}, {}, root_);
    // Waits up to 500 times 20 ms, about 10 seconds, and stops early when the program has ended.
    for (int i = 0; i < 500 && !Accepts(mtlsPort) && identityProvider.Running(); ++i)
      std::this_thread::sleep_for(20ms);
    // Another process that took the port would also satisfy Accepts. The pause gives a program
    // that lost its port time to exit, and the check after it then moves on to new ports.
    std::this_thread::sleep_for(100ms);
    if (!identityProvider.Running()) continue;
    ASSERT_TRUE(Accepts(mtlsPort));
    WriteServiceFile(ServiceFile());
    // The tool adds 33 to the port base, so the base is the mutual-TLS port less 33: 40033 is
    // reached from 40000. SSL_CERT_FILE makes the tool accept the authority that the suite's
    // script created.
    auto backup = Tool({"-Command", "api"},
                       {{"VQS_PORT_NUMBER_BASE", std::to_string(mtlsPort - 33)},
                        {"VQS_COMPONENT_INSTALLATION_PATH_UNVERSIONED", (root_ / "install").string()},
                        {"VQS_COMPONENT_DATA_PATH", (root_ / "tool-data").string()},
                        {"SSL_CERT_FILE", (certs_ / "ca.pem").string()}});
    ASSERT_EQ(backup.exitCode, 0) << backup.err;
    ASSERT_FALSE(backup.out.empty());
    // Dropping the newline leaves the path, and a folder that is not empty also ends the retry
    // loop.
    folder = backup.out.substr(0, backup.out.size() - 1);
    EXPECT_TRUE(fs::exists(fs::path(folder) / "database.bak")) << folder;
    identityProvider.Signal(SIGTERM);
    identityProvider.Wait(30s);
  }
  // Reached with an empty folder when every attempt found the program gone.
  ASSERT_FALSE(folder.empty()) << "the identity provider did not start";
  // Nothing creates this database beforehand, so the restore has to, and the result must hold
  // exactly the one key.
  auto target = root_ / "target";
  auto restore = Tool({"-Command", "restore", "-BackupPath", folder, "-DataPath", target.string()});
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(Keys(target), std::set<std::string>{"client-live"});
}

// Runs the tool once per case and expects exit code 1, the wanted text on standard error and an
// empty standard output. The collector answers 500 over TLS with the suite's server certificate,
// so that case gets through the handshake and fails on the status.
TEST_F(BackupToolTest, FailuresEndWithExitCodeOneAndNothingOnStandardOutput) {
  keyfold::testhttp::Collector failing((certs_ / "server.pem").string(), (certs_ / "server.key").string());
  failing.Answer(500);
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string serviceFile;
    std::string want;
  };
  // The tool looks up the key entry before the certificate entry, so this text passes the first
  // lookup and fails on the second, before any connection is tried.
  const std::string keyOnly =
      "<env name=\"CLIENT_KEY_FILE\" value=\"" + (certs_ / "client.key").string() + "\"/>\n";
  // "File" shows that commands are case-sensitive, and the empty argument list that a command is
  // required. "x1" fails while the environment is read, before the service file matters, so that
  // file can stay empty.
  const Case cases[] = {
      {{"-Command", "File"}, {}, "", "no valid command line arguments, command was 'File'"},
      {{}, {}, "", "no valid command line arguments, command was ''"},
      {{"-Command", "api"},
       {{"VQS_PORT_NUMBER_BASE", "x1"}},
       "",
       "unable to read configuration from environment"},
      {{"-Command", "api"}, {}, keyOnly, "expected 2 matches, found 0"},
      {{"-Command", "api"},
       {{"VQS_PORT_NUMBER_BASE", std::to_string(failing.Port() - 33)},
        {"SSL_CERT_FILE", (certs_ / "ca.pem").string()}},
       ServiceFile(),
       "status code was 500"},
      {{"-Command", "restore", "-BackupPath", "/nonexistent"}, {}, "", "unable to read database backup file"},
  };
  for (const auto& c : cases) {
    WriteServiceFile(c.serviceFile);
    // The cases are const, so the folders they share are added to a copy.
    auto env = c.env;
    env["VQS_COMPONENT_INSTALLATION_PATH_UNVERSIONED"] = (root_ / "install").string();
    env["VQS_COMPONENT_DATA_PATH"] = (root_ / "data").string();
    auto outcome = Tool(c.args, env);
    EXPECT_EQ(outcome.exitCode, 1) << c.want;
    EXPECT_NE(outcome.err.find(c.want), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
  }
}

// With no port base set, PortBase stays 0 and the tool calls port 0 + 33. The test needs nothing
// to be listening there: the failed connection has to name the address and the port.
TEST_F(BackupToolTest, ApiWithoutPortBaseCallsPort33) {
  WriteServiceFile(ServiceFile());
  auto outcome = Tool({"-Command", "api"},
                      {{"VQS_COMPONENT_INSTALLATION_PATH_UNVERSIONED", (root_ / "install").string()}});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.err.find("127.0.0.1"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("33"), std::string::npos);
}

TEST_F(BackupToolTest, FlagErrorsAndHelp) {
  auto help = Tool({"-help"});
  EXPECT_EQ(help.exitCode, 0);
  for (auto usage : {"-BackupPath", "backup path", "-DataPath", "data path", "-DatabasePath", "database path",
                     "-Command", "one of 'file, api, restore'"})
    EXPECT_NE(help.err.find(usage), std::string::npos) << usage;
  EXPECT_EQ(Tool({"-command", "file"}).exitCode, 2);  // names are case-sensitive
  // The flag is the last argument, so there is no value left to take.
  EXPECT_EQ(Tool({"-Command"}).exitCode, 2);
}

}  // namespace
