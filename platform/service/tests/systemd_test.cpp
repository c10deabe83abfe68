/*
 * Runs the systemd manager against a temporary unit folder and a shell script in place of
 * systemctl, so no real service is touched. The fixture sets what the script answers through
 * files, the manager runs it, and the tests compare the logged calls, the unit files and the
 * returned states or errors. Because the log is emptied on reading, a test reads it once after its
 * setup to see just the calls that follow.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/service/service.h"

namespace tarv::platform::service {
namespace {

namespace fs = std::filesystem;

// A temporary unit folder and a stand-in systemctl that logs its arguments to "calls",
// answers `show` with the file "show", and fails with "boom" while the file "fail" exists.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a modifiable
    // string and becomes the folder path afterwards.
    std::string pattern = (fs::temp_directory_path() / "tarv-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The script finds its files through its own path, so the working directory does not matter.
    // It logs before it looks for "fail", so failing calls are recorded too.
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\n"
                                         "here=$(dirname \"$0\")\n"
                                         "echo \"$*\" >> \"$here/calls\"\n"
                                         "if [ -f \"$here/fail\" ]; then echo boom >&2; exit 1; fi\n"
                                         "if [ \"$1\" = show ]; then cat \"$here/show\"; fi\n";
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
    // The "show" file must exist before the first query, because the script prints it with cat.
    set_active("inactive");
    manager_ = make_systemd_manager({dir_ / "units", dir_ / "systemctl"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole answer to `show`. The main process id is 4242 for "active" and 0 for every
  // other state, so a test can check that the pid is taken from the answer.
  void set_active(const std::string& state, const std::string& status_text = "") {
    std::ofstream(dir_ / "show") << "ActiveState=" << state << "\nSubState=x\nMainPID="
                                 << (state == "active" ? 4242 : 0)
                                 << "\nExecMainStatus=0\nStatusText=" << status_text << "\n";
  }
  // The systemctl calls since the last look.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(dir_ / "calls");
    return lines;
  }
  // The values are chosen to need escaping in a unit file: spaces in the name and program, a
  // percent sign, a dollar sign, quotes and a trailing backslash.
  static ServiceConfig agent() {
    ServiceConfig config;
    config.name = "TARV Renovo Agent 1.4.3";
    config.display_name = "Manage updates for TARV applications (100%)";
    config.command = {"/opt/tarv/renovo agent", "is", "auto-started", "$HOME", "say \"hi\"\\"};
    config.start_type = StartType::automatic;
    config.restart_after_failure = std::chrono::milliseconds(10000);
    config.no_restart_exit_statuses = {80, 81};
    config.reports_ready = true;
    config.user = "tarv";
    config.environment = {{"TARV_REGISTRY_ROOT", "/var/lib/tarv/registry"}};
    return config;
  }

  fs::path dir_;
  std::unique_ptr<ServiceManager> manager_;
};

// Each space of the name becomes \x20, while the dots in 1.4.3 stay; the doubled backslashes are
// only C++ spelling.
constexpr const char* kUnit = "TARV\\x20Renovo\\x20Agent\\x201.4.3.service";

TEST(UnitName, EscapesLikeSystemd) {
  EXPECT_EQ(unit_name("QovPro"), "QovPro.service");
  EXPECT_EQ(unit_name("TARV Renovo Agent 1.4.3"), kUnit);
  // Covers the remaining rules: a leading dot and a dash are written as hex codes, while a slash
  // turns into a plain dash.
  EXPECT_EQ(unit_name(".hidden-name/x"), "\\x2ehidden\\x2dname-x.service");
}

TEST_F(SystemdTest, InstallWritesAUnitThatReadsBackExactly) {
  ASSERT_TRUE(manager_->install(agent()).ok());
  // The reload comes first so that systemd knows the new unit before it is enabled; enable follows
  // from the automatic start type.
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", std::string("enable ") + kUnit}));

  std::ifstream unit(dir_ / "units" / kUnit);
  std::stringstream text;
  text << unit.rdbuf();
  // The dollar sign is doubled because systemd would otherwise expand $HOME, and quotes and
  // backslashes inside an argument get a backslash. The percent sign in the description is doubled
  // for the same reason, as it starts a specifier.
  EXPECT_NE(text.str().find("ExecStart=\"/opt/tarv/renovo agent\" \"is\" \"auto-started\" "
                            "\"$$HOME\" \"say \\\"hi\\\"\\\\\"\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("Description=Manage updates for TARV applications (100%%)\n"),
            std::string::npos);
  EXPECT_NE(text.str().find("Type=notify\n"), std::string::npos);

  auto config = manager_->config("TARV Renovo Agent 1.4.3");
  ASSERT_TRUE(config.ok()) << config.error().message;
  // Comparing the whole config proves that each escape is undone on reading, not just that the
  // text looks right.
  EXPECT_EQ(*config, agent());
  EXPECT_EQ(*manager_->list(), std::vector<std::string>{"TARV Renovo Agent 1.4.3"});

  auto again = manager_->install(agent());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, Errc::already_exists);
}

TEST_F(SystemdTest, RejectsConfigsThatCouldAddUnitSettings) {
  struct Case {
    const char* what;
    void (*change)(ServiceConfig&);
  };
  // Each case spoils one field of an otherwise valid config. A line break matters most, since the
  // text after it would be read as a separate line of the unit.
  const Case cases[] = {
      {"newline in name", [](ServiceConfig& c) { c.name = "x\nExecStartPre=/bin/evil"; }},
      {"newline in display name", [](ServiceConfig& c) { c.display_name = "x\n[Service]"; }},
      {"newline in argument", [](ServiceConfig& c) { c.command.push_back("a\nUser=root"); }},
      {"relative program", [](ServiceConfig& c) { c.command[0] = "renovo"; }},
      {"odd user", [](ServiceConfig& c) { c.user = "root\nUser=x"; }},
      {"environment key with =", [](ServiceConfig& c) { c.environment["A=B"] = "c"; }},
  };
  for (const auto& c : cases) {
    ServiceConfig config = agent();
    c.change(config);
    auto st = manager_->install(config);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().code, Errc::invalid_argument) << c.what;
  }
  // A refused config must leave no unit file behind.
  EXPECT_TRUE(manager_->list()->empty());
}

TEST_F(SystemdTest, ControlFollowsTheStateSystemdReports) {
  ASSERT_TRUE(manager_->install(agent()).ok());
  // Drops the calls made by install.
  calls();
  const std::string name = "TARV Renovo Agent 1.4.3";

  ASSERT_TRUE(manager_->start(name).ok());
  EXPECT_EQ(calls().back(), std::string("start ") + kUnit);

  set_active("active");
  auto status = manager_->query(name);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, State::running);
  EXPECT_EQ(status->pid, 4242);
  EXPECT_EQ(manager_->start(name).error().code, Errc::already_running);

  // Pause and resume travel as SIGUSR1 and SIGUSR2 to the main process alone, the same signals the
  // host turns into control requests.
  ASSERT_TRUE(manager_->pause(name).ok());
  EXPECT_EQ(calls().back(), std::string("kill --kill-whom=main --signal=SIGUSR1 ") + kUnit);
  // systemd has no paused state: the unit stays active and the status text "paused", which the
  // service reports itself, makes the difference.
  set_active("active", "paused");
  EXPECT_EQ(manager_->query(name)->state, State::paused);
  ASSERT_TRUE(manager_->resume(name).ok());
  EXPECT_EQ(calls().back(), std::string("kill --kill-whom=main --signal=SIGUSR2 ") + kUnit);

  set_active("deactivating");
  EXPECT_EQ(manager_->query(name)->state, State::stop_pending);
  set_active("activating");
  EXPECT_EQ(manager_->query(name)->state, State::start_pending);

  set_active("active");
  ASSERT_TRUE(manager_->stop(name).ok());
  EXPECT_EQ(calls().back(), std::string("stop ") + kUnit);
  // A failed unit counts as stopped, so there is nothing to stop or pause.
  set_active("failed");
  EXPECT_EQ(manager_->query(name)->state, State::stopped);
  EXPECT_EQ(manager_->stop(name).error().code, Errc::not_active);
  EXPECT_EQ(manager_->pause(name).error().code, Errc::not_active);
}

TEST_F(SystemdTest, StartTypeIsKeptInTheUnitAndDisabledServicesDoNotStart) {
  const std::string name = "TARV Renovo Agent 1.4.3";
  ASSERT_TRUE(manager_->install(agent()).ok());
  calls();
  ASSERT_TRUE(manager_->set_start_type(name, StartType::disabled).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", std::string("disable ") + kUnit}));
  EXPECT_EQ(manager_->query(name)->start_type, StartType::disabled);
  auto st = manager_->start(name);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, Errc::disabled);

  // Demand and disabled both lead to `systemctl disable`, so only the unit file can tell them
  // apart when the type is read back.
  ASSERT_TRUE(manager_->set_start_type(name, StartType::demand).ok());
  EXPECT_EQ(manager_->config(name)->start_type, StartType::demand);
  EXPECT_EQ(calls().back(), std::string("disable ") + kUnit);
}

TEST_F(SystemdTest, RemoveStopsARunningServiceFirst) {
  const std::string name = "TARV Renovo Agent 1.4.3";
  ASSERT_TRUE(manager_->install(agent()).ok());
  set_active("active");
  calls();
  ASSERT_TRUE(manager_->remove(name).ok());
  auto made = calls();
  ASSERT_GE(made.size(), 3u);
  EXPECT_NE(std::find(made.begin(), made.end(), std::string("stop ") + kUnit), made.end());
  // The reload has to follow the deletion of the unit file, or systemd would keep the old
  // definition loaded.
  EXPECT_EQ(made.back(), "daemon-reload");
  EXPECT_FALSE(fs::exists(dir_ / "units" / kUnit));
  EXPECT_EQ(manager_->remove(name).error().code, Errc::not_installed);
  EXPECT_EQ(manager_->query(name).error().code, Errc::not_installed);
}

TEST_F(SystemdTest, SystemctlFailuresCarryItsMessage) {
  // While this file exists the script prints "boom" to stderr and exits with 1, and the error
  // message must carry both.
  std::ofstream(dir_ / "fail") << "";
  auto installed = manager_->install(agent());
  ASSERT_FALSE(installed.ok());
  EXPECT_FALSE(fs::exists(dir_ / "units" / kUnit)) << "a failed install leaves no unit";
  fs::remove(dir_ / "fail");
  ASSERT_TRUE(manager_->install(agent()).ok());
  std::ofstream(dir_ / "fail") << "";
  auto status = manager_->query("TARV Renovo Agent 1.4.3");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, Errc::command_failed);
  EXPECT_NE(status.error().message.find("exit code 1: boom"), std::string::npos)
      << status.error().message;
}

TEST_F(SystemdTest, WithoutSystemctlOnlyTheUnitFilesAreManaged) {
  auto manager = make_systemd_manager({dir_ / "units", dir_ / "no-such-systemctl"});
  ServiceConfig config = agent();
  config.name = "QovPro";
  // The config asks for automatic start, yet a missing systemctl does not make install fail; start
  // does fail, because it cannot work without it.
  ASSERT_TRUE(manager->install(config).ok());
  EXPECT_TRUE(fs::exists(dir_ / "units" / "QovPro.service"));
  auto st = manager->start("QovPro");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, Errc::command_failed);
  EXPECT_NE(st.error().message.find("systemctl not found"), std::string::npos);
  EXPECT_TRUE(manager->remove("QovPro").ok());
  EXPECT_FALSE(fs::exists(dir_ / "units" / "QovPro.service"));
}

}  // namespace
}  // namespace tarv::platform::service
