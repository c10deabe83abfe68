// The launcher as a real process: the real validator beside it, a script in
// place of the identity provider, a real store in a temporary data
// directory, a registry store and an HTTPS server standing for the
// video-management server, and an HTTP collector for telemetry.
#include "keyfold/cmd/launcher/launcher.h"
#include "keyfold/cmd/launcher/system_backup.h"
#include "keyfold/cmd/launcher/tests/process_runner.h"
#include "keyfold/cmd/launcher/tests/store_fixture.h"
#include "keyfold/internal/filesystem/tests/zip_writer.h"
#include "keyfold/internal/storage/archiver.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/internal/telemetry/tests/collector.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keyfold::testproc::Process;
using nlohmann::json;
namespace storage = keyfold::storage;
namespace reg = tarv::platform::registry;

// Plays the identity provider. It records its arguments in FAKE_MAIN_ARGS, then writes a line to
// standard error holding the byte octal 377, which UTF-8 never uses. With FAKE_MAIN_WAIT it
// creates the .ready file only after the trap is set, so a test that waits for that file cannot
// signal too early. The sleeps are short because the shell runs a trap only after the current
// command ends. Otherwise it ends with FAKE_MAIN_EXIT, or 0 when that is unset or empty.
const char* kFakeMain = R"(#!/bin/sh
echo "$@" > "$FAKE_MAIN_ARGS"
printf 'boom on stderr \377\n' >&2
if [ -n "$FAKE_MAIN_WAIT" ]; then
  trap 'echo interrupted >> "$FAKE_MAIN_ARGS"; exit 7' INT
  touch "$FAKE_MAIN_ARGS.ready"
  while :; do sleep 0.05; done
fi
exit ${FAKE_MAIN_EXIT:-0}
)";

using keyfold::teststore::CorruptDatabase;
using keyfold::teststore::Keys;
using keyfold::teststore::MakeDatabase;
using keyfold::teststore::WriteKeys;

// Each test gets a fresh tree below root_ with its own programs, data, archives and registry, so
// it may damage or delete parts of it. The certificates alone are shared, as SetUpTestSuite makes
// them once for the suite.
class LauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the XXXXXX in its argument, so the pattern must be a
    // writable array.
    char pattern[] = "/tmp/kf-launcher-certs-XXXXXX";
    certs_ = ::mkdtemp(pattern);
    std::string command = "bash '" KEYFOLD_CERT_SCRIPT "' '" + certs_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    char pattern[] = "/tmp/kf-launcher-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (auto sub : {"bin", "data", "archives", "tmp", "reg", "work"}) fs::create_directories(root_ / sub);
    // The launcher finds its children beside its own executable: a copy of it in a folder of its own.
    fs::copy_file(LAUNCHER_PATH, root_ / "bin" / "TARV Keyfold.launcher");
    fs::create_symlink(VALIDATOR_PATH, root_ / "bin" / "TARV Keyfold.database-validator");
    std::ofstream(root_ / "bin" / "TARV Keyfold.main") << kFakeMain;
    // A file made by ofstream has no execute permission, and the script could not be started
    // without it.
    fs::permissions(root_ / "bin" / "TARV Keyfold.main", fs::perms::owner_all);

    vqs_ = std::make_unique<keyfold::testhttp::Collector>((certs_ / "server.pem").string(),
                                                          (certs_ / "server.key").string());
    auto store = reg::Registry::open(root_ / "reg").value();
    const std::string server = "HKLM\\SOFTWARE\\Tarv\\TARV Lumestra Server";
    ASSERT_TRUE(store.create_key(server + "\\Protected").ok());
    ASSERT_TRUE(store.set_value(server + "\\Protected", "ExternalApiKey", reg::Value::sz("api-key")).ok());
    // The registry holds a base port four below the one the server listens on: for a collector on
    // 40004, 40000 is stored.
    ASSERT_TRUE(store.set_value(server, "PortNumberBase", reg::Value::dword(vqs_->Port() - 4u)).ok());
    ASSERT_TRUE(store
                    .set_value(server, "ExternalApiPublicCertificatePath",
                               reg::Value::sz((certs_ / "server.pem").string()))
                    .ok());
    // These values go on top of the environment the tests run in. The entries with kUnset remove
    // switches that may be set there, so that each test starts from the same defaults.
    env_ = {{"IDP_OIDC_DATA_DIR", Data().string()},
            {"BACKUP_ARCHIVES_PATH", (root_ / "archives").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"TARV_REGISTRY_ROOT", (root_ / "reg").string()},
            {"FAKE_MAIN_ARGS", (root_ / "main-args").string()},
            {"IS_STANDALONE", keyfold::testproc::kUnset},
            {"USE_TELEMETRY", keyfold::testproc::kUnset},
            {"USE_ALARM_LOGS", keyfold::testproc::kUnset},
            {"USE_VQS_PROXY", keyfold::testproc::kUnset}};
    // Alarms are switched on in the configuration file, so a test can show that USE_ALARM_LOGS in
    // the environment overrides it.
    std::ofstream(Data() / "iam.yaml") << "usealarmlogs: true\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Data() const { return root_ / "data"; }

  // A system backup archive holding a database with the keys.
  void MakeArchive(const std::string& name, const std::set<std::string>& keys,
                   std::vector<keyfold::testzip::Entry> extra = {}) {
    // The archive's database is built in a folder of its own, named after the archive, so the
    // store below Data() is not touched.
    fs::path scratch = root_ / "work" / name;
    auto db = storage::NewEmbeddedDatabase(scratch.string(), 24h, {});
    ASSERT_TRUE(db.ok());
    WriteKeys(**db, keys);
    auto folder = storage::Archiver(**db, scratch.string()).DoBackup();
    ASSERT_TRUE(folder.ok()) << folder.error().Text();
    ASSERT_TRUE((*db)->Close().ok());
    // The extra entries stay ahead of the backup in the archive, so an extraction that goes in
    // archive order meets them before database.bak.
    extra.push_back({"Components/", ""});
    extra.push_back({"Components/tarv_iam/database.bak", Process::Read(fs::path(*folder) / "database.bak")});
    ASSERT_TRUE(keyfold::testzip::WriteZip((root_ / "archives" / name).string(), extra));
  }

  // Runs the launcher to its end in the work folder. Values in extraEnv replace those of env_, and
  // kUnset as a value removes the variable. A run that passes the default limit of 60 seconds is
  // killed and gives exit code -1.
  keyfold::testproc::Outcome RunLauncher(std::map<std::string, std::string> extraEnv = {}) {
    auto env = env_;
    for (auto& [k, v] : extraEnv) env[k] = v;
    Process launcher((root_ / "bin" / "TARV Keyfold.launcher").string(), {}, env, root_ / "work");
    return launcher.Wait();
  }

  std::vector<keyfold::testhttp::Received> Alarms(size_t expected) {
    std::vector<keyfold::testhttp::Received> alarms;
    // When no alarm is expected the limit is only 300 ms, so that such tests stay quick; otherwise
    // a slow post has up to 10 seconds. The target is compared because this server can receive
    // other requests than alarms.
    for (auto& r : vqs_->WaitFor(expected, expected == 0 ? 300ms : 10s))
      if (r.target == "/Vqs/Api/AlarmLogFacade/AddSystemAlarmEntry") alarms.push_back(r);
    return alarms;
  }

  static fs::path certs_;
  fs::path root_;
  std::unique_ptr<keyfold::testhttp::Collector> vqs_;
  std::map<std::string, std::string> env_;
};

fs::path LauncherTest::certs_;

// The archive of 2 May must win over that of 1 May. The User archive of 1 June is newer than both
// but of the wrong type. Each archive holds a different key, so the keys found afterwards tell
// which one was restored.
TEST_F(LauncherTest, RestoresACorruptDatabaseFromTheNewestSystemArchiveAndPostsTheAlarm) {
  MakeDatabase(Data(), {"current"});
  CorruptDatabase(Data());
  MakeArchive("System_2024-05-01_13-45-10.123.zip", {"older"});
  MakeArchive("System_2024-05-02_08-00-00.000.zip", {"newest"});
  MakeArchive("User_2024-06-01_00-00-00.000.zip", {"user"});

  auto outcome = RunLauncher();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("The database check failed"), std::string::npos);
  EXPECT_NE(outcome.out.find("The restored database check succeeded"), std::string::npos) << outcome.out;
  EXPECT_EQ(Keys(Data()), std::set<std::string>{"newest"});
  EXPECT_EQ(Process::Read(root_ / "main-args"), "-conf " + (Data() / "iam.yaml").string() + "\n");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the private working folder is gone

  auto alarms = Alarms(1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].method, "POST");
  auto entry = json::parse(alarms[0].body);
  EXPECT_EQ(entry["pluginId"], "tarv_iam");
  EXPECT_EQ(entry["message"], keyfold::launcher::kPreviousCopyAlarm);
}

// The good system archive is there on purpose: an empty database at the end shows that it was not
// used.
TEST_F(LauncherTest, StandaloneEmptiesTheDatabaseWithoutRestoreOrAlarm) {
  MakeDatabase(Data(), {"current"});
  CorruptDatabase(Data());
  MakeArchive("System_2024-05-02_08-00-00.000.zip", {"newest"});
  auto outcome = RunLauncher({{"IS_STANDALONE", "TRUE"}});
  EXPECT_EQ(outcome.exitCode, 0);
  // is_empty throws for a path that does not exist, so this also requires the database folder
  // itself to remain.
  EXPECT_TRUE(fs::is_empty(storage::GetDbPath(Data().string())));
  EXPECT_TRUE(Alarms(0).empty());
}

TEST_F(LauncherTest, AlarmsSwitchedOffInTheEnvironmentStillRestore) {
  MakeDatabase(Data(), {"current"});
  CorruptDatabase(Data());
  MakeArchive("System_2024-05-02_08-00-00.000.zip", {"newest"});
  auto outcome = RunLauncher({{"USE_ALARM_LOGS", "false"}});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_NE(outcome.out.find("configured not to send alarm logs"), std::string::npos) << outcome.out;
  EXPECT_EQ(Keys(Data()), std::set<std::string>{"newest"});
  EXPECT_TRUE(Alarms(0).empty());
}

// Process starts the launcher in root_/work, so the relative configuration path and both log files
// are resolved there.
TEST_F(LauncherTest, WithoutDataDirectoryEverythingIsBelowTheWorkingFolder) {
  auto outcome = RunLauncher({{"IDP_OIDC_DATA_DIR", keyfold::testproc::kUnset}});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_EQ(Process::Read(root_ / "main-args"), "-conf iam.yaml\n");
  EXPECT_TRUE(fs::exists(root_ / "work" / "logs" / "TARV Keyfold.launcher.log"));
  EXPECT_TRUE(fs::exists(root_ / "work" / "logs" / "TARV Keyfold.data-validator.log"));
}

TEST_F(LauncherTest, AnArchiveEntryLeavingTheWorkingFolderFailsTheRestore) {
  MakeDatabase(Data(), {"current"});
  CorruptDatabase(Data());
  MakeArchive("System_2024-05-02_08-00-00.000.zip", {"newest"}, {{"../../../escaped.txt", "x"}});
  auto outcome = RunLauncher();
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_NE(outcome.out.find("Failed while trying to extract the contents"), std::string::npos)
      << outcome.out;
  // The walk also covers the launcher's temporary folder, because SetUp points TMPDIR below root_.
  for (auto& p : fs::recursive_directory_iterator(root_)) EXPECT_NE(p.path().filename(), "escaped.txt");
  // A failed restore ends with an empty database, and the alarm text differs from the one sent
  // after a successful restore.
  EXPECT_TRUE(fs::is_empty(storage::GetDbPath(Data().string())));
  auto alarms = Alarms(1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(json::parse(alarms[0].body)["message"], keyfold::launcher::kNewOneAlarm);
}

// The store stays open in the test process while the launcher runs its check. A store in use must
// not be taken for a corrupt one, which would cost the running program its data.
TEST_F(LauncherTest, ADatabaseHeldByARunningProgramIsLeftAlone) {
  MakeDatabase(Data(), {"live"});
  {
    auto held = storage::NewEmbeddedDatabase(Data().string(), 24h, {});
    ASSERT_TRUE(held.ok());
    auto outcome = RunLauncher();
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_NE(outcome.out.find("The database check succeeded"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("Removing the corrupted database"), std::string::npos);
    ASSERT_TRUE((*held)->Close().ok());
  }
  // Keys opens the store itself, so the held one is closed and its block left first.
  EXPECT_EQ(Keys(Data()), std::set<std::string>{"live"});
}

// A check that cannot be run proves nothing about the database, so it must not lead to removal.
TEST_F(LauncherTest, WithoutTheValidatorTheDatabaseIsKept) {
  MakeDatabase(Data(), {"kept"});
  fs::remove(root_ / "bin" / "TARV Keyfold.database-validator");
  auto outcome = RunLauncher();
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out.find("Removing the corrupted database"), std::string::npos) << outcome.out;
  EXPECT_EQ(Keys(Data()), std::set<std::string>{"kept"});
}

// The steps take away more and more of the set-up and must keep their order: first complete runs
// with codes 0 and 5, then one without the registry, and last one without the identity provider.
TEST_F(LauncherTest, EndsWithTheIdentityProvidersExitCode) {
  for (int code : {0, 5}) {
    auto outcome = RunLauncher({{"FAKE_MAIN_EXIT", std::to_string(code)}});
    EXPECT_EQ(outcome.exitCode, code);
  }
  // Telemetry switched on but impossible to start (no server settings) changes nothing.
  fs::remove_all(root_ / "reg");
  auto noTelemetry = RunLauncher({{"FAKE_MAIN_EXIT", "5"}, {"USE_TELEMETRY", "true"}});
  EXPECT_EQ(noTelemetry.exitCode, 5);
  EXPECT_NE(noTelemetry.out.find("could not initialize telemetry"), std::string::npos) << noTelemetry.out;

  fs::remove(root_ / "bin" / "TARV Keyfold.main");
  EXPECT_EQ(RunLauncher().exitCode, 1);  // cannot be started
}

TEST_F(LauncherTest, ForwardsTheFirstInterruptAndWaitsForTheChild) {
  auto env = env_;
  env["FAKE_MAIN_WAIT"] = "1";
  Process launcher((root_ / "bin" / "TARV Keyfold.launcher").string(), {}, env, root_ / "work");
  fs::path ready = root_ / "main-args.ready";
  // Waits up to 10 seconds (400 times 25 ms) for the script to set its trap. An interrupt before
  // that would end the script without the exit code 7 checked below.
  for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(ready));
  // The signal goes to the launcher's process alone, not to a group, so the script can get it only
  // if the launcher passes it on.
  launcher.Signal(SIGINT);
  auto outcome = launcher.Wait(30s);
  EXPECT_EQ(outcome.exitCode, 7) << outcome.out;
  EXPECT_NE(Process::Read(root_ / "main-args").find("interrupted"), std::string::npos);
}

// Exit code 5 from the identity provider counts as a crash, so one run must yield two items: the
// heartbeat event and the crash report.
TEST_F(LauncherTest, ReportsHeartBeatAndCrashToTheTelemetryCollector) {
  keyfold::testhttp::Collector collector;
  // The session and user ids of this answer must come back below as the tags ai.session.id and
  // ai.user.id.
  vqs_->Answer(200, R"({"MayShareAnonymousData":true,"SessionId":"s-1","UserId":"u-1",)"
                    R"("DeploymentEnvironment":"Testing"})");
  fs::create_directories(Data() / "logs");
  {
    std::ofstream log(Data() / "logs" / "TARV Keyfold.main.log");
    // Each line is followed by an empty one, to show that empty lines do not count among those
    // reported. The enclosing block closes the file before the launcher starts.
    for (int i = 1; i <= 12; ++i) log << "line " << i << "\n\n";
  }
  auto outcome = RunLauncher({{"USE_TELEMETRY", "true"},
                              {"FAKE_MAIN_EXIT", "5"},
                              {"KEYFOLD_TELEMETRY_ENDPOINT", collector.Url("/v2/track")},
                              {"KEYFOLD_TELEMETRY_KEY_TEST", "00000000-0000-0000-0000-000000000001"}});
  EXPECT_EQ(outcome.exitCode, 5) << outcome.out;

  json items = json::array();
  for (auto& post : collector.WaitFor(1)) {
    EXPECT_EQ(post.target, "/v2/track");
    // Each body is a JSON array. The items of the returned posts are pooled, so the checks do not
    // depend on whether both came in one post.
    for (auto& item : json::parse(post.body)) items.push_back(item);
  }
  ASSERT_EQ(items.size(), 2u) << items.dump();
  const json* event = nullptr;
  const json* crash = nullptr;
  // The conditional picks which pointer to set. With exactly two items, both pointers are non-null
  // only if there is one of each kind. They point into items, which must not change from here on.
  for (auto& item : items) (item["data"]["baseType"] == "EventData" ? event : crash) = &item;
  ASSERT_TRUE(event && crash);
  EXPECT_EQ((*event)["iKey"], "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ((*event)["tags"]["ai.session.id"], "s-1");
  EXPECT_EQ((*event)["tags"]["ai.user.id"], "u-1");
  EXPECT_EQ((*event)["tags"]["ai.application.ver"], "7.0.0");
  auto& heartBeat = (*event)["data"]["baseData"];
  EXPECT_EQ(heartBeat["name"], "ComponentHeartbeat");
  EXPECT_EQ(heartBeat["properties"]["EventLabel"], "KeyfoldHeartBeat");
  // Uptime is rounded to two decimals, so 0.00 holds for runs under 18 seconds (0.005 hours).
  EXPECT_EQ(heartBeat["properties"]["ServiceUptimeHours"], "0.00");
  EXPECT_TRUE(heartBeat["properties"]["ServiceStartedUtcTime"].get<std::string>().ends_with(" +0000 UTC"));

  auto& report = (*crash)["data"]["baseData"];
  EXPECT_EQ(report["severityLevel"], 3);
  EXPECT_EQ(report["exceptions"][0]["message"], "Application crashed");
  EXPECT_TRUE(report["exceptions"][0]["hasFullStack"]);
  EXPECT_FALSE(report["exceptions"][0]["parsedStack"].empty());
  EXPECT_EQ(report["properties"]["ExitCode"], "5");
  // The bytes EF BF BD are U+FFFD, the replacement character, in place of the script's single byte
  // FF.
  EXPECT_EQ(report["properties"]["StdErr"], "boom on stderr \xef\xbf\xbd\n");  // not UTF-8: replaced
  // Of the twelve lines written, the last ten are expected, 3 to 12. The Logs property is a string
  // that itself holds JSON, hence the second parse.
  json logs = json::array();
  for (int i = 3; i <= 12; ++i) logs.push_back("line " + std::to_string(i));
  EXPECT_EQ(json::parse(report["properties"]["Logs"].get<std::string>()), logs);
}

TEST(SystemBackupSearch, PicksTheNewestArchiveOfTheType) {
  struct Case {
    std::vector<std::string> names;
    std::string want;  // empty: an error
  };
  // A name of the wanted type that cannot be read fails the whole search even beside a good one,
  // while User_bad.zip does no harm to a search for System. Having no archive of the type is an
  // error too.
  const Case cases[] = {
      {{"System_2024-05-01_13-45-10.123.zip", "System_2024-05-02_08-00-00.000.zip",
        "User_2024-09-01_00-00-00.000.zip"},
       "System_2024-05-02_08-00-00.000.zip"},
      {{"System_2024-05-02_08-00-00.000.zip", "User_bad.zip"}, "System_2024-05-02_08-00-00.000.zip"},
      {{"System_2024-05-02_08-00-00.000.zip", "System_2024-05-03_08-00-00.zip"}, ""},       // no milliseconds
      {{"System_2024-05-02_08-00-00.000.zip", "System_2024-05-03_08-00-00.000x.zip"}, ""},  // extra text
      {{"System_2024-02-30_08-00-00.000.zip"}, ""},                                         // no such day
      {{"SystemX_2024-05-04_08-00-00.000.zip", "System_2024-05-02_08-00-00.000.zip"},
       "SystemX_2024-05-04_08-00-00.000.zip"},  // a longer word that begins with the type counts
      {{"User_2024-05-02_08-00-00.000.zip"}, ""},
  };
  char pattern[] = "/tmp/kf-backups-XXXXXX";
  fs::path folder = ::mkdtemp(pattern);
  keyfold::filesystem::FileSystemHelper helper;
  for (const auto& c : cases) {
    // The cases share one folder, so the files of the case before must go first. Empty files are
    // enough, since the search goes by name alone.
    for (auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    for (const auto& n : c.names) std::ofstream(folder / n);
    auto found = keyfold::launcher::VqsSystemBackupFileHelper(helper).FindLastVqsBackup(
        folder.string(), keyfold::launcher::BackupType::System, {});
    if (c.want.empty()) {
      EXPECT_FALSE(found.ok()) << c.names.back();
    } else {
      ASSERT_TRUE(found.ok()) << found.error().Text();
      EXPECT_EQ(*found, c.want);
    }
  }
  fs::remove_all(folder);
}

TEST(SystemBackupSearch, ReadsNamesInLocalTimeWithOneOffset) {
  using keyfold::launcher::ExtractDateTimeFromFile;
  auto east = ExtractDateTimeFromFile("System_2024-05-01_13-45-10.123.zip", ".zip", 3 * 3600);
  auto west = ExtractDateTimeFromFile("System_2024-05-01_13-45-10.123.zip", ".zip", -5 * 3600);
  ASSERT_TRUE(east.ok() && west.ok());
  // 13:45:10 is 10:45:10 UTC at three hours east and 18:45:10 UTC at five hours west, so the
  // western moment is 8 hours later.
  EXPECT_EQ(*west - *east, 8h);
  auto utc = ExtractDateTimeFromFile("System_2024-05-01_13-45-10.123.zip", ".zip", 0);
  EXPECT_EQ(
      utc->time_since_epoch(),
      std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch() + 13h + 45min + 10s + 123ms);
  auto bad = ExtractDateTimeFromFile("System.zip", ".zip", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "the filename 'System' is in incorrect format");
}

TEST(LauncherTexts, StandaloneValuesAndTimeForms) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(keyfold::launcher::IsStandalone(yes));
  for (const char* no : {"0", "false", "", "yes", "on"}) EXPECT_FALSE(keyfold::launcher::IsStandalone(no));
  // A null pointer, as getenv gives for an unset variable, means not standalone.
  EXPECT_FALSE(keyfold::launcher::IsStandalone(nullptr));
  auto t = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 13h + 45min + 10s;
  EXPECT_EQ(keyfold::launcher::FormatStartTime(t), "2024-05-01 13:45:10 +0000 UTC");
  // Trailing zeros of the fraction are dropped: 120 ms gives .12, and a whole second has no
  // fraction at all.
  EXPECT_EQ(keyfold::launcher::FormatStartTime(t + 120ms), "2024-05-01 13:45:10.12 +0000 UTC");
  EXPECT_EQ(keyfold::launcher::FormatUptimeHours(t, t + 24h), "24.00");
  // 90 minutes and 20 seconds are 5420 / 3600 = 1.5056 hours; 1.51 shows that the value is
  // rounded, not cut off.
  EXPECT_EQ(keyfold::launcher::FormatUptimeHours(t, t + 90min + 20s), "1.51");
}

}  // namespace
