/*
 * Checks the agent program at three levels: the command line against a fake or file-based service
 * manager, the removal of older agents against a registry in a temporary folder, and the built
 * program as a child process. The command-line tests judge exit codes and error text, then look at
 * the manager's state. The removal tests register agents, give some of them a shell script as
 * uninstaller, and compare what the scripts and the metrics recorder noted down. The child-process
 * tests need a built binary and read its log and console output from files.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "renovo/cmd/agent/agent.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/notary/tests/test_server.h"

extern char** environ;

namespace renovo::agent {
namespace {

namespace svc = tarv::platform::service;
namespace preg = tarv::platform::registry;
namespace fs = std::filesystem;
using renovo::testing::ReadText;
using renovo::testing::TempDir;
using renovo::testing::WriteText;

struct Outcome {
  int code;
  std::string err;
};

// Puts the program name in front, as a real argument list has it, so the tests name only the words
// a user would type. The fixed path stands for the program's own location and comes back in the
// installed command.
Outcome Command(svc::ServiceManager& m, std::vector<std::string> words) {
  words.insert(words.begin(), "TARVRenovoAgent");
  std::ostringstream err;
  int code = RunCommandLine(words, m, "/opt/tarv/TARVRenovoAgent", err);
  return {code, err.str()};
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  svc::FakeServiceManager m;
  struct Case {
    std::vector<std::string> words;
    // The empty list leaves only the program name, which is fewer than the two words needed.
    // "STARTS" shows that a command must match as a whole and that the message quotes its
    // lower-cased form.
    std::string message;
  } cases[] = {{{}, "no command specified"},
               {{"bogus"}, "invalid command bogus"},
               {{"STARTS"}, "invalid command starts"}};
  for (const auto& c : cases) {
    auto out = Command(m, c.words);
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.err,
              c.message +
                  "\n\nusage: TARVRenovoAgent <command>\n       where <command> is one of\n       install, "
                  "remove, debug, start, stop, pause or continue.\n");
  }
}

TEST(CommandLine, ControlsTheInstalledService) {
  svc::FakeServiceManager m;
  const std::string name = "TARV Renovo Agent 1.4.3";
  // Searches for a fragment because the error line begins with the current date and time.
  auto failed = [&](const Outcome& out, const std::string& text) {
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.err.find(text), std::string::npos) << out.err;
  };
  // Before the install both commands fail at their first query, each with its own wording.
  failed(Command(m, {"start"}), "failed to start " + name + ": could not access service: ");
  failed(Command(m, {"remove"}), "failed to remove " + name + ": service " + name + " is not installed");

  // Upper case and a surplus word must not get in the way of the command.
  EXPECT_EQ(Command(m, {"INSTALL", "extra"}).code, 0);
  auto config = m.config(name);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->display_name, "Manage updates for TARV applications");
  EXPECT_EQ(config->start_type, svc::StartType::demand);
  EXPECT_EQ(config->command, (std::vector<std::string>{"/opt/tarv/TARVRenovoAgent", "is", "auto-started"}));
  EXPECT_TRUE(config->restart_after_failure.has_value());
  failed(Command(m, {"install"}), "failed to install " + name + ": service " + name + " already exists");

  // The service is installed but was never started, so the query succeeds and the error comes from
  // sending the control.
  failed(Command(m, {"stop"}), "failed to stop " + name + ": could not send control=1: ");
  EXPECT_EQ(Command(m, {"start"}).code, 0);
  // ControlService returns 0 only once it has seen the target state, so each query below confirms
  // a state that was already reached.
  EXPECT_EQ(Command(m, {"pause"}).code, 0);
  EXPECT_EQ(m.query(name)->state, svc::State::paused);
  EXPECT_EQ(Command(m, {"continue"}).code, 0);
  EXPECT_EQ(m.query(name)->state, svc::State::running);
  EXPECT_EQ(Command(m, {"stop"}).code, 0);
  EXPECT_EQ(m.query(name)->state, svc::State::stopped);
  EXPECT_EQ(Command(m, {"remove"}).code, 0);
  EXPECT_FALSE(m.query(name).ok());
}

TEST(CommandLine, InstalledUnitRestartsTheAgentAfterAFailureExit) {
  TempDir dir;
  // The path for systemctl does not exist, yet the install is expected to succeed, so the test can
  // read the unit file on a machine without systemd.
  auto manager = svc::make_systemd_manager({dir.path(), "/nonexistent/systemctl"});
  ASSERT_EQ(Command(*manager, {"install"}).code, 0);
  const std::string unit = ReadText(dir.path() / svc::unit_name("TARV Renovo Agent 1.4.3"));
  // The service name contains spaces, but the name of its unit must not.
  EXPECT_EQ(svc::unit_name("TARV Renovo Agent 1.4.3").find(' '), std::string::npos);
  EXPECT_NE(unit.find("Description=Manage updates for TARV applications\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
  // The delay is written in milliseconds, so 10 s reads 10000ms.
  EXPECT_NE(unit.find("RestartSec=10000ms\n"), std::string::npos) << unit;
}

// Folds a counted metric into one string of metric, version and error type, such as
// "UninstallSuccess:1.3.0:NoError", so that a test can compare calls and their order in one step.
// Other metric calls keep the behaviour of the base class.
class RecordingMetrics : public cloud::NopMetricsLogger {
 public:
  void Count(cloud::Metric metric, std::string_view, std::string_view, std::string_view version,
             std::string_view, std::string_view, std::string_view, cloud::ErrorType errType) override {
    seen.push_back(std::string(cloud::String(metric)) + ":" + std::string(version) + ":" +
                   std::string(cloud::String(errType)));
  }
  std::vector<std::string> seen;
};

// Sets up a registry that holds the running agent at version 1.4.3 and one unrelated application.
// Neither may be uninstalled, so a test adds the older agents it needs.
class PreviousVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    log::InitLogging(dir_.path().string(), "log.txt");
    root_ = dir_.path() / "registry";
    platform_ = std::make_unique<preg::Registry>(preg::Registry::open(root_).value());
    db_ = std::make_unique<registry::Registry>(registry::Registry::New(*platform_, registry::kBaseKey));
    ASSERT_TRUE(platform_->create_key(db_->DeploymentsKey()).ok());
    ASSERT_TRUE(platform_->create_key(db_->CommonKey()).ok());
    ASSERT_TRUE(db_->SetCommonValue("CommonPath", "/opt/tarv/common").ok());
    Agent(std::string(kInstallationID), "1.4.3");
    ASSERT_TRUE(
        (db_->RegisterApplication("app-1", {{{"GroupName", "grp"}, {"AppId", "app"}, {"Version", "1"}}, {}}))
            .ok());
  }

  // The entries share group and application id and differ in version and installation id, so the
  // agent under test can tell itself from the others only by those two.
  void Agent(const std::string& entry, const std::string& version) {
    ASSERT_TRUE(db_->RegisterApplication(entry, {{{"GroupName", "renovo"},
                                                  {"AppId", "UpdateAgent"},
                                                  {"Name", "TARV Renovo Agent"},
                                                  {"Version", version},
                                                  {"InstallationId", entry}},
                                                 {}})
                    .ok());
  }

  // An uninstaller that records its arguments and the common values it sees while it runs.
  fs::path Uninstaller(const std::string& entry, int exitCode) {
    const fs::path program = dir_.path() / entry / "unins000.sh";
    // The script reads the stored values file directly, which shows what another process would
    // find in the registry while the uninstall is under way.
    const fs::path common =
        root_ / "HKLM/SOFTWARE/Tarv Dededidazuvade/TARV Renovo Agent/Update Agent Common/.values";
    // Writes two lines per run: the arguments, then the third tab-separated field of the
    // CommonPath entry, its value. Appending makes a second run visible as extra lines. head keeps
    // one match, because grep also finds longer names such as CommonPathBeforeUpgrade.
    WriteText(program, "#!/bin/sh\necho \"$*\" >> '" + Marker(entry).string() + "'\ngrep CommonPath '" +
                           common.string() + "' | head -n 1 | cut -f 3 >> '" + Marker(entry).string() +
                           "'\nexit " + std::to_string(exitCode) + "\n");
    ::chmod(program.c_str(), 0755);
    const std::string key =
        "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + entry + "_is1";
    EXPECT_TRUE(platform_->create_key(key).ok());
    // The quotes keep the program path one word even if the temporary folder has a space in its
    // name.
    EXPECT_TRUE(
        platform_->set_value(key, "UninstallString", preg::Value::sz("\"" + program.string() + "\"")).ok());
    return program;
  }
  // The file appears only when the script has run, so its existence proves the run.
  fs::path Marker(const std::string& entry) { return dir_.path() / (entry + ".ran"); }

  errors::Error Uninstall() {
    installer::Installer runner((dir_.path() / "InstallLogs").string(),
                                (dir_.path() / "UninstallLogs").string());
    return UninstallPreviousVersions(*db_, runner, metrics_, "alpha", std::chrono::milliseconds(1));
  }

  // Members are destroyed in reverse order: db_ goes before the platform registry it was built on,
  // and the folder that holds the files goes last.
  TempDir dir_;
  fs::path root_;
  std::unique_ptr<preg::Registry> platform_;
  std::unique_ptr<registry::Registry> db_;
  RecordingMetrics metrics_;
};

// The running agent and the unrelated application are registered, so this also shows that both are
// left alone.
TEST_F(PreviousVersions, NothingToDoWithoutOlderAgents) {
  EXPECT_TRUE(Uninstall().ok());
  EXPECT_TRUE(metrics_.seen.empty());
}

TEST_F(PreviousVersions, RunsTheOlderUninstallerWithCommonPathMarked) {
  Agent("old-1", "1.3.0");
  Uninstaller("old-1", 0);
  EXPECT_TRUE(Uninstall().ok());
  // While the uninstaller runs, CommonPath carries the suffix "__"; the next check shows that the
  // plain value is back afterwards.
  EXPECT_EQ(ReadText(Marker("old-1")), "/VERYSILENT\n/opt/tarv/common__\n");
  EXPECT_EQ(db_->GetCommonValue("CommonPath").value_or(""), "/opt/tarv/common");
  EXPECT_EQ(metrics_.seen, (std::vector<std::string>{"UninstallSuccess:1.3.0:NoError"}));
}

// The run must go on after a failure, and the error of the last failing entry wins. The results
// follow the entries, not the versions: old-3 is the oldest at 1.1.0, yet its error comes last.
TEST_F(PreviousVersions, LastFailureIsReportedAfterTheOthersRan) {
  Agent("old-1", "1.2.0");
  Uninstaller("old-1", 5);
  Agent("old-2", "1.3.0");
  Uninstaller("old-2", 0);
  Agent("old-3", "1.1.0");  // no uninstall entry at all
  auto err = Uninstall();
  EXPECT_EQ(err.Text(),
            "failed to uninstall previous versions: failed to find a way to uninstall the application");
  EXPECT_TRUE(fs::exists(Marker("old-1")));
  EXPECT_TRUE(fs::exists(Marker("old-2")));
  // old-3 has no uninstaller to start, and no metric is expected for it.
  EXPECT_EQ(metrics_.seen,
            (std::vector<std::string>{"UninstallFailure:1.2.0:Other", "UninstallSuccess:1.3.0:NoError"}));

  // Without the entry that has no way out, the failed run is the one reported.
  ASSERT_TRUE(db_->DeleteApplicationData("old-3").ok());
  err = Uninstall();
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(
      err.Text().rfind(
          "failed to uninstall previous versions: failed to uninstall previous version: exit status 5", 0),
      0u)
      << err.Text();
}

TEST_F(PreviousVersions, CommonPathOfAnInterruptedRunIsRestoredAtStart) {
  // This is the state in the middle of an uninstall: the marked value is in place and the original
  // is kept under a second name. Restoring must put the original back and drop the saved copy.
  ASSERT_TRUE(db_->SetCommonValue("CommonPath", "/opt/tarv/common__").ok());
  ASSERT_TRUE(db_->SetCommonValue("CommonPathBeforeUpgrade", "/opt/tarv/common").ok());
  RestoreCommonPath(*db_);
  EXPECT_EQ(db_->GetCommonValue("CommonPath").value_or(""), "/opt/tarv/common");
  EXPECT_FALSE(db_->GetCommonValue("CommonPathBeforeUpgrade").ok());
}

// Runs the built program with extra environment; returns its pid, output in `out`.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  // The strings must be complete before pointers to them are taken below, because a growing vector
  // moves its elements and would leave those pointers dangling.
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  // posix_spawn takes pointers to non-const char but does not change the texts, hence the cast.
  // Both arrays need a closing null pointer.
  for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The order matters: standard output is opened on the file first, then standard error is made a
  // copy of it, so both end up in one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A process ended by a signal gives -1, which no real exit code from 0 to 255 can equal.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Program() {
  const char* build = std::getenv("TARV_BUILD_DIR");
  // Without the variable, the path is relative to the folder the tests are run from.
  return std::string(build ? build : "build") + "/bin/TARVRenovoAgent";
}

TEST(Program, DebugRunStartsTheEngineAndStopsOnInterrupt) {
  TempDir dir;
  auto store = preg::Registry::open(dir.path() / "registry").value();
  auto db = registry::Registry::New(store, registry::kBaseKey);
  ASSERT_TRUE(store.create_key(db.DeploymentsKey()).ok());
  ASSERT_TRUE(store.create_key(db.CommonKey()).ok());
  // The registry is filled before the child starts and reaches it through TARV_REGISTRY_ROOT. An
  // interval of 10 lies below the minimum of 30 s and provokes the log line checked further down.
  ASSERT_TRUE(db.SetCommonValue("Interval", "10").ok());
  const fs::path out = dir.path() / "out.txt";
  pid_t pid = Spawn({Program(), "debug"},
                    {"TARV_REGISTRY_ROOT=" + (dir.path() / "registry").string(),
                     "TARV_RENOVO_DATA_DIR=" + (dir.path() / "data").string(),
                     "TARV_RENOVO_LOG_DIR=" + (dir.path() / "log").string(),
                     "TARV_RENOVO_TELEMETRY_KEY=", "TARV_RENOVO_REPOSITORY_URL=https://127.0.0.1:1/"},
                    out);
  const fs::path logFile = dir.path() / "log/1.4.3/Logs/log.txt";
  // Polls up to 500 times with 20 ms between, about 10 s. The interrupt may be sent only after
  // startup: before the service host has taken over the signals it would kill the process, and
  // WaitExit would return -1.
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    started = ReadText(logFile).find("Upgrader started successfully.") != std::string::npos;
  }
  EXPECT_TRUE(started) << ReadText(out);
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid), 0);
  // Read again after the exit, so that the lines written during shutdown are in the text.
  const std::string log = ReadText(logFile);
  EXPECT_NE(log.find("Log initialized without app insight"), std::string::npos);
  EXPECT_NE(log.find("Interval was shorter than minimum allowed interval (30s)"), std::string::npos);
  EXPECT_NE(log.find("Max time agent can be unused before uninstall: 1h0m0s"), std::string::npos);
  EXPECT_NE(log.find("RenovoAgent was stopped"), std::string::npos);
  const std::string console = ReadText(out);
  EXPECT_NE(console.find("TARV Renovo Agent 1.4.3.info(1): starting TARV Renovo Agent 1.4.3 service"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("TARV Renovo Agent 1.4.3.info(1): TARV Renovo Agent 1.4.3 service stopped"),
            std::string::npos);
  // The mask drops the special bits, so the check is that the owner has full access and nobody
  // else has any.
  EXPECT_EQ((fs::status(dir.path() / "data/Download").permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST(Program, MissingCommandExitsWithTwo) {
  TempDir dir;
  EXPECT_EQ(WaitExit(Spawn({Program()}, {}, dir.path() / "out.txt")), 2);
  // The usage text goes to standard error, which Spawn sends to the same file.
  EXPECT_NE(ReadText(dir.path() / "out.txt").find("no command specified"), std::string::npos);
}

}  // namespace
}  // namespace renovo::agent
