/*
 * Runs the update engine's passes against real files, metadata and registry values and checks what
 * each leaves behind. The passes hand work on through the registry: detection writes
 * DetectedVersion, the download pass turns it into NewVersion and FilePath, and the install pass
 * runs that file, raises Version and clears the rest. Many tests therefore enter the chain midway
 * by writing the values an earlier pass would have left, call one pass directly and read back
 * registry, marker file, metrics and log. Tests that call Start, or that wait for a retry or a
 * timer, poll with WaitFor because the work happens on other threads. In the tests with separately
 * signed metadata the first Publish must come before Engine, since it replaces the viewer that the
 * settings point to.
 */
#include "renovo/pkg/upgrader/upgrader.h"

#include "renovo/pkg/timezones/timezones.h"
#include "renovo/pkg/upgrader/tests/engine_fixture.h"

namespace renovo::upgrader {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using renovo::testing::Incoming;
using renovo::testing::SharedMaterial;
using testing::EngineTest;
namespace preg = tarv::platform::registry;
namespace fs = std::filesystem;

// Precedence follows semantic versioning, with two allowances that the table shows: missing parts
// count as zero, so "1.2" equals "1.2.0", and a leading "v" is ignored.
TEST(VersionChecker, RanksBySemanticVersioning) {
  struct Case {
    // A version that cannot be parsed, on either side, makes the answer false: four parts, an
    // empty text, "x", or a pre-release number with a leading zero such as "1.0.0-01". An app with
    // an odd version is thus not offered an update.
    const char* current;
    const char* candidate;
    // Numeric pre-release parts compare as numbers, so alpha.2 is older than alpha.10, although as
    // text it would sort after it. A number ranks below a word, more parts rank above fewer, and a
    // release ranks above its own pre-release.
    bool newer;
  } cases[] = {
      {"1.2", "1.2.0", false},
      {"1.2", "1.2.1", true},
      {"v1.2.3", "1.2.4", true},
      {"1.2.3-beta", "1.2.3", true},
      {"1.2.3", "1.2.3-beta", false},
      {"1.2.3", "1.2.3.4", false},
      {"1.2.3.4", "9.0.0", false},
      {"1.0.0+a", "1.0.0+b", false},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-2", "1.0.0-a", true},
      {"1.0.0-01", "1.0.1", false},
      {"2.0.0", "10.0.0", true},
      {"", "1.0.0", false},
      {"1.0.0", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsNewVersion(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

TEST_F(EngineTest, DetectionRecordsNewerVersionsOncePerVersion) {
  // The app is listed before the agent, so the agent-first order checked below does not come from
  // this list.
  Publish({Pub("v2"), Pub("agent", "1.5.0", "", "renovo", "UpdateAgent")});
  RegisterApp(kApp);
  // No track: checked on the agent's track.
  Register(kApp2, {{"GroupName", "grp"}, {"AppId", "app"}, {"Name", "App"}, {"Version", "2.0.0+build7"}},
           {{"DetectedVersion", "1.9.0"}, {"LastError", "Download:Timeout"}});
  Register("33333333-aaaa-4bbb-8ccc-000000000003", {{"GroupName", "grp"}, {"Version", "1.0.0"}});
  // The agent is registered last and its id sorts after kApp, so neither registration order nor id
  // order explains why it is matched first.
  Register(kAgent,
           {{"GroupName", "renovo"}, {"AppId", "UpdateAgent"}, {"Name", "Agent"}, {"Version", "1.4.3"}});
  auto& engine = Engine();

  ASSERT_TRUE(engine.DetectUpdates().ok());
  EXPECT_EQ(Common("BackendError"), "NoError");
  EXPECT_EQ(Cfg(kApp, "DetectedVersion"), "2.0.0");
  EXPECT_EQ(Cfg(kAgent, "DetectedVersion"), "1.5.0");
  // Equal apart from build metadata: up to date.
  EXPECT_EQ(Cfg(kApp2, "DetectedVersion"), "<missing>");
  // The record started with a stale DetectedVersion and an old LastError. Finding it up to date
  // clears both.
  EXPECT_EQ(Cfg(kApp2, "LastError"), "<missing>");
  // An entry without AppId is removed.
  EXPECT_FALSE(db_->GetValue("33333333-aaaa-4bbb-8ccc-000000000003", "GroupName").ok());
  // One heartbeat belongs to the whole pass, not to each app.
  EXPECT_EQ(metrics_.Seen("Heartbeat"), 1);
  // The agent's own record is matched first.
  const int agentAt = capture_->IndexOf("There is a new version for UpdateAgent app");
  // A missing message gives -1, which would pass the comparison below, so its presence is settled
  // first.
  ASSERT_GE(agentAt, 0);
  EXPECT_LT(agentAt, capture_->IndexOf("There is a new version for app app"));

  // The same version found again leaves a pending download alone.
  SetCfg(kApp, "NewVersion", "2.0.0");
  // Together with NewVersion this imitates a finished download. The second pass finds 2.0.0
  // already recorded as detected, so it must neither reset these values nor log the version again,
  // and the count below stays 1.
  SetCfg(kApp, "LastError", "NoError");
  ASSERT_TRUE(engine.DetectUpdates().ok());
  EXPECT_EQ(Cfg(kApp, "NewVersion"), "2.0.0");
  EXPECT_EQ(Cfg(kApp, "LastError"), "NoError");
  EXPECT_EQ(capture_->Count("There is a new version for app app, version: 2.0.0, old version: 1.0.0"), 1);
}

TEST_F(EngineTest, FailedRepositoryQueryIsABackendError) {
  RegisterApp(kApp);
  notary::ClientOptions options;
  options.retry = {1, std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
  // Port 1 on loopback is expected to refuse the connection, so the query fails before the pinned
  // key id or the empty certificate pool matters.
  installermeta::InstallationViewer unreachable("https://127.0.0.1:1/", {{"tarv", {"00"}}},
                                                (dir_.path() / "Data").string(), certpool::CertPool(),
                                                options);
  auto s = Settings();
  s.metadataGetter = &unreachable;
  auto& engine = Engine(s);
  auto err = engine.DetectUpdates();
  ASSERT_FALSE(err.ok());
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the text has this prefix.
  EXPECT_EQ(err.Text().rfind("failed to get installer metadata: ", 0), 0u) << err.Text();
  // The failure is kept among the common values and not with an app, whose own record stays as it
  // was.
  EXPECT_EQ(Common("BackendError"), "CommunicationError");
  EXPECT_EQ(Cfg(kApp, "DetectedVersion"), "<missing>");
}

TEST_F(EngineTest, CheckNowTurnsEveryRequestOffAndDetectsOnce) {
  Publish({Pub("v2")});
  RegisterApp(kApp, {{"CheckNow", "yes"}});
  RegisterApp(kApp2, {{"CheckNow", "yes"}});
  // The comparison is exact: "Yes" is not a request, and the value is left as it stands.
  RegisterApp("44444444-aaaa-4bbb-8ccc-000000000004", {{"CheckNow", "Yes"}});
  auto& engine = Engine();
  engine.CheckNotaryConnection();
  EXPECT_EQ(Cfg(kApp, "CheckNow"), "no");
  EXPECT_EQ(Cfg(kApp2, "CheckNow"), "no");
  EXPECT_EQ(Cfg("44444444-aaaa-4bbb-8ccc-000000000004", "CheckNow"), "Yes");
  EXPECT_EQ(Cfg(kApp, "DetectedVersion"), "2.0.0");
  // Two requests were open, yet one detection pass serves both.
  EXPECT_EQ(metrics_.Seen("Heartbeat"), 1);
  engine.CheckNotaryConnection();
  // The first call turned the requests to "no", so the second finds none and does not query the
  // repository again.
  EXPECT_EQ(metrics_.Seen("Heartbeat"), 1);
}

TEST_F(EngineTest, DownloadsThenInstallsOnRequest) {
  const fs::path marker = dir_.path() / "marker";
  Publish({Pub(testing::InstallerScript(marker))});
  // DetectedVersion is written by hand, which lets the download pass run without a detection
  // before it.
  RegisterApp(kApp, {{"DownloadNow", "yes"}, {"UpdateNow", "no"}, {"DetectedVersion", "2.0.0"}});
  auto& engine = Engine();

  engine.DownloadNewVersions();
  // A "yes" is used up by the pass that serves it, in contrast to "always".
  EXPECT_EQ(Cfg(kApp, "DownloadNow"), "no");
  EXPECT_EQ(Cfg(kApp, "LastError"), "NoError");
  EXPECT_EQ(Cfg(kApp, "NewVersion"), "2.0.0");
  const std::string fp = Cfg(kApp, "FilePath");
  // The install pass accepts a file only from the download folder, so where it is stored matters
  // later on.
  EXPECT_EQ(fp.rfind(DownloadDir() + "/", 0), 0u) << fp;
  EXPECT_TRUE(fs::exists(fp));
  const auto progress = Cfg(kApp, "DownloadProgress");
  // The value has the form done/total, such as "5/5". The part after the slash equals the part
  // before it once the file is complete.
  EXPECT_EQ(progress.substr(progress.find('/') + 1), progress.substr(0, progress.find('/')));
  EXPECT_EQ(metrics_.Seen("DownloadSuccess:NoError"), 1);

  // Downloaded but not asked to install: nothing runs.
  engine.InstallNewVersions();
  EXPECT_FALSE(fs::exists(marker));

  SetCfg(kApp, "UpdateNow", "yes");
  engine.InstallNewVersions();
  ASSERT_EQ(testing::LineCount(marker), 1);
  // The arguments from the signed metadata come first, and the runner adds its own log option
  // after them.
  EXPECT_NE(testing::ReadText(marker).find("ran --quiet /LOG="), std::string::npos);
  EXPECT_EQ(Val(kApp, "Version"), "2.0.0");
  EXPECT_EQ(Cfg(kApp, "UpdateNow"), "no");
  // After a successful run the new Version is what remains; the values that described the pending
  // update are gone, so a later pass has nothing to repeat.
  for (const char* gone : {"NewVersion", "FilePath", "DetectedVersion", "DownloadProgress", "LastError"}) {
    EXPECT_EQ(Cfg(kApp, gone), "<missing>") << gone;
  }
  EXPECT_FALSE(fs::exists(fp));
  EXPECT_EQ(metrics_.Seen("InstallSuccess:NoError"), 1);
}

TEST_F(EngineTest, DigestMismatchFailsTheDownloadUntilTheVersionIsBanned) {
  // Both texts are 12 bytes long, so the length cannot give the difference away and the digest has
  // to.
  Publish({Pub("signed bytes", "2.0.0", "other bytes!")});
  RegisterApp(kApp, {{"DownloadNow", "always"}, {"DetectedVersion", "2.0.0"}});
  auto& engine = Engine();
  // Six passes against a limit of five attempts: the first five download and fail the check, and
  // the sixth is stopped before it reaches the server. That is why the counts below are 5 while
  // the ban is logged once.
  for (int i = 0; i < 6; ++i) engine.DownloadNewVersions();
  EXPECT_EQ(Cfg(kApp, "LastError"), "Download:VerifyHashFailed");
  // A failure does not use up "always", so without the limit this would go on with each pass.
  EXPECT_EQ(Cfg(kApp, "DownloadNow"), "always");
  EXPECT_EQ(Cfg(kApp, "FilePath"), "<missing>");
  EXPECT_EQ(Cfg(kApp, "DownloadProgress"), "<missing>");
  EXPECT_EQ(Downloads(), 5);
  EXPECT_EQ(metrics_.Seen("DownloadFailure:VerifyHashFailed"), 5);
  EXPECT_EQ(capture_->Count("App App tried to download too many times, has been temporarily banned"), 1);
}

TEST_F(EngineTest, DownloadRequestWaitsForANewerVersionAndUsesAYesOnce) {
  Publish({Pub("v2")});
  // Up to date: the request stays.
  RegisterApp(kApp, {{"DownloadNow", "yes"}}, "2.0.0");
  // A newer version is known here, but "YES" is not the exact word, so it does not count as a
  // request and is left unchanged.
  RegisterApp(kApp2, {{"DownloadNow", "YES"}, {"DetectedVersion", "2.0.0"}});
  auto& engine = Engine();
  engine.DownloadNewVersions();
  EXPECT_EQ(Cfg(kApp, "DownloadNow"), "yes");
  EXPECT_EQ(Cfg(kApp2, "DownloadNow"), "YES");
  // The file is being served, so zero downloads means that none was asked for.
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(EngineTest, VerifyRequestChecksTheDownloadedFile) {
  Publish({Pub("installer bytes")});
  // The download request is withdrawn again before the first pass, which leaves a verify request
  // with no file to check.
  RegisterApp(kApp, {{"DownloadNow", "yes"}, {"DetectedVersion", "2.0.0"}, {"VerifyDownloadNow", "yes"}});
  auto& engine = Engine();
  // Not downloaded yet: the request is turned off without a check.
  SetCfg(kApp, "DownloadNow", "no");
  engine.DownloadNewVersions();
  EXPECT_EQ(Cfg(kApp, "VerifyDownloadNow"), "no");
  EXPECT_EQ(Cfg(kApp, "LastError"), "<missing>");

  SetCfg(kApp, "DownloadNow", "yes");
  engine.DownloadNewVersions();
  const std::string fp = Cfg(kApp, "FilePath");
  // The download has just written "NoError". Emptying the value makes sure that the one read below
  // comes from the verification.
  SetCfg(kApp, "LastError", "");
  SetCfg(kApp, "VerifyDownloadNow", "yes");
  // DownloadNow was used up by the previous pass, so this one has just the verification to do.
  engine.DownloadNewVersions();
  EXPECT_EQ(Cfg(kApp, "LastError"), "NoError");
  EXPECT_EQ(Cfg(kApp, "VerifyDownloadNow"), "no");

  { std::ofstream(fp, std::ios::app) << "x"; }
  // One appended byte is enough to change the digest of the stored file.
  SetCfg(kApp, "VerifyDownloadNow", "yes");
  engine.DownloadNewVersions();
  EXPECT_EQ(Cfg(kApp, "LastError"), "Verify:VerifyHashFailed");
  // A failed verification undoes the download: path, version and file go together, so the registry
  // does not point to a file that was found bad.
  EXPECT_EQ(Cfg(kApp, "FilePath"), "<missing>");
  EXPECT_EQ(Cfg(kApp, "NewVersion"), "<missing>");
  EXPECT_FALSE(fs::exists(fp));
}

TEST_F(EngineTest, FailedInstallerRunIsRetriedForAlways) {
  const fs::path marker = dir_.path() / "marker";
  // The script writes its marker line before it exits with 3, so failed runs are counted too.
  Publish({Pub(testing::InstallerScript(marker, 3))});
  RegisterApp(kApp, {{"DownloadNow", "yes"}, {"UpdateNow", "always"}, {"DetectedVersion", "2.0.0"}});
  auto s = Settings();
  // A short interval brings the retry within the five seconds that WaitFor allows.
  s.interval = 300ms;
  auto& engine = Engine(s);
  engine.DownloadNewVersions();
  engine.InstallNewVersions();
  EXPECT_EQ(Cfg(kApp, "LastError"), "Install:ExecuteInstallerError");
  EXPECT_EQ(Cfg(kApp, "UpdateNow"), "always");
  // The download is kept after a failed run, so the retry needs no new one.
  EXPECT_EQ(Cfg(kApp, "NewVersion"), "2.0.0");
  EXPECT_TRUE(engine.InstallRetryPending());
  // No further pass is called here; the second failure has to come from the retry the engine set
  // up itself. The count must be seen at exactly 2, which polls about 10 ms apart allow against an
  // interval of 300 ms.
  EXPECT_TRUE(WaitFor([&] {
    return capture_->Count(
               "Failed to update App, to version: 2.0.0. id: grp/app, err: ExecuteInstallerError") == 2;
  }));
  // Another retry may have run since the wait ended, so more than two lines are fine.
  EXPECT_GE(testing::LineCount(marker), 2);
  EXPECT_EQ(Val(kApp, "Version"), "1.0.0");
}

TEST_F(EngineTest, InstallerChangedOrMovedAfterTheDownloadNeverRuns) {
  const fs::path marker = dir_.path() / "marker";
  // Kept in a variable because the same text is used again further down, where its digest must
  // match the signed one.
  const std::string script = testing::InstallerScript(marker);
  Publish({Pub(script)});
  RegisterApp(kApp, {{"DownloadNow", "yes"}, {"UpdateNow", "yes"}, {"DetectedVersion", "2.0.0"}});
  auto& engine = Engine();
  engine.DownloadNewVersions();
  const std::string fp = Cfg(kApp, "FilePath");
  { std::ofstream(fp, std::ios::app) << "echo tampered\n"; }
  // The file was altered between download and install, so it has to be checked again right before
  // it is run.
  engine.InstallNewVersions();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Cfg(kApp, "LastError"), "Install:VerifyHashFailed");
  EXPECT_EQ(Cfg(kApp, "UpdateNow"), "no");
  EXPECT_EQ(Cfg(kApp, "FilePath"), "<missing>");
  EXPECT_EQ(Cfg(kApp, "NewVersion"), "<missing>");
  EXPECT_FALSE(fs::exists(fp));
  // A changed file would fail the same way next time, so no retry is set up, unlike after a failed
  // run.
  EXPECT_FALSE(engine.InstallRetryPending());

  // An installer with the right digest that the agent did not download is not run either.
  const fs::path outside = dir_.path() / "elsewhere" / "setup.sh";
  // The content matches the signed digest, so the one thing wrong with this file is where it lies.
  testing::WriteExecutable(outside, script);
  SetCfg(kApp, "UpdateNow", "yes");
  // The failure above cleared these values, so they are written by hand to point the engine at the
  // other file.
  SetCfg(kApp, "NewVersion", "2.0.0");
  SetCfg(kApp, "FilePath", outside.string());
  engine.InstallNewVersions();
  EXPECT_FALSE(fs::exists(marker));
  // The error differs from the digest failure: the file is refused when it is opened.
  EXPECT_EQ(Cfg(kApp, "LastError"), "Install:OpenInstallerFailed");
  // Being refused does not get it deleted, since it is not the agent's file.
  EXPECT_TRUE(fs::exists(outside));

  // Nor through a link inside the download folder, to the folder or to the file.
  fs::create_directory_symlink(outside.parent_path(), DownloadDir() + "/linked");
  fs::create_symlink(outside, DownloadDir() + "/setup.sh");
  // Both paths begin with the download folder, so comparing the path text would let them through.
  // The first has a link in the middle and the second is itself a link, and both have to be
  // noticed when the file is opened.
  for (const std::string& linked : {DownloadDir() + "/linked/setup.sh", DownloadDir() + "/setup.sh"}) {
    SetCfg(kApp, "UpdateNow", "yes");
    SetCfg(kApp, "NewVersion", "2.0.0");
    SetCfg(kApp, "FilePath", linked);
    // Cleared in each round so that the error of the previous path cannot pass for the result of
    // this one.
    SetCfg(kApp, "LastError", "");
    engine.InstallNewVersions();
    EXPECT_FALSE(fs::exists(marker)) << linked;
    EXPECT_EQ(Cfg(kApp, "LastError"), "Install:OpenInstallerFailed") << linked;
  }
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(EngineTest, StartDetectsDownloadsAndInstallsThroughTheWatcher) {
  const fs::path marker = dir_.path() / "marker";
  Publish({Pub(testing::InstallerScript(marker))});
  // Neither DetectedVersion nor NewVersion is set, so detection, download and install all have to
  // follow from Start.
  RegisterApp(kApp, {{"DownloadNow", "always"}, {"UpdateNow", "always"}});
  Register(kAgent,
           {{"GroupName", "renovo"}, {"AppId", "UpdateAgent"}, {"Name", "Agent"}, {"Version", "1.4.3"}});
  auto& engine = Engine();
  engine.Start();
  EXPECT_TRUE(WaitFor([&] { return Val(kApp, "Version") == "2.0.0"; }, 15000));
  // The pass finishes its bookkeeping after writing the version.
  EXPECT_TRUE(WaitFor(
      [&] { return Cfg(kApp, "DetectedVersion") == "<missing>" && Cfg(kApp, "LastError") == "<missing>"; }));
  // Although the request is "always", the installed version now equals the published one, so the
  // installer is not run a second time.
  EXPECT_EQ(testing::LineCount(marker), 1);
}

TEST_F(EngineTest, AgentUpdatesFirstAndWaitsForItsSuccessorWithoutTheLock) {
  const fs::path marker = dir_.path() / "order";
  // The marker records who ran and in which order. The script takes no part in replacing the
  // agent, so no successor ever appears.
  auto script = [&](const std::string& who) {
    return "#!/bin/sh\necho " + who + " >> '" + marker.string() + "'\n";
  };
  // The app is listed first, so the order found in the marker is the engine's choice.
  Publish({Pub(script("app")), Pub(script("agent"), "1.5.0", "", "renovo", "UpdateAgent")});
  RegisterApp(kApp, {{"DownloadNow", "yes"}, {"UpdateNow", "yes"}, {"DetectedVersion", "2.0.0"}});
  Register(kAgent,
           {{"GroupName", "renovo"},
            {"AppId", "UpdateAgent"},
            {"Track", "alpha"},
            {"Name", "Agent"},
            {"Version", "1.4.3"}},
           {{"DownloadNow", "yes"}, {"UpdateNow", "yes"}, {"DetectedVersion", "1.5.0"}});
  auto s = Settings();
  // Long enough for the test to run a detection pass in the middle of the wait, short enough for
  // the wait to run out within the test.
  s.selfUpdateWait = 3s;
  auto& engine = Engine(s);
  engine.DownloadNewVersions();
  ASSERT_EQ(Cfg(kAgent, "NewVersion"), "1.5.0");

  std::atomic<bool> passDone{false};
  // The install pass blocks while it waits for the successor, so it gets a thread of its own.
  std::thread pass([&] {
    engine.InstallNewVersions();
    passDone = true;
  });
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }));
  // While the pass waits for the new agent version, other passes run.
  EXPECT_TRUE(engine.DetectUpdates().ok());
  // Detection has returned while the install pass is still waiting, which could not happen if the
  // wait held the lock that both passes need.
  EXPECT_FALSE(passDone);
  pass.join();
  EXPECT_EQ(testing::ReadText(marker), "agent\napp\n");
  // No successor registered itself, so the agent's version is unchanged. When the wait ran out the
  // pass went on to the app, which is updated below.
  EXPECT_EQ(Val(kAgent, "Version"), "1.4.3");
  EXPECT_EQ(Val(kApp, "Version"), "2.0.0");
  EXPECT_EQ(
      capture_->Count("New version 1.5.0 of us should have started and uninstalled this version: 1.4.3"), 1);
}

TEST_F(EngineTest, ScheduleFiresRequestsAtItsActivation) {
  // Six fields, the first for seconds: this expression fires every second, so the test need not
  // wait for a full minute.
  RegisterApp(kApp, {{"DetectedVersion", "2.0.0"}, {"Schedule", "* * * * * *"}});
  auto s = Settings();
  s.secondsSupported = true;
  auto& engine = Engine(s);
  engine.CheckScheduling();
  // Nothing is downloaded yet, so the callback asks for the download and for the install.
  EXPECT_TRUE(
      WaitFor([&] { return Cfg(kApp, "DownloadNow") == "yes" && Cfg(kApp, "UpdateNow") == "yes"; }, 3000));
  EXPECT_EQ(capture_->Count("Created new schedule for installationID: " + std::string(kApp)), 1);
  // The expression has not changed, so the existing schedule stays and is not created again.
  engine.CheckScheduling();
  EXPECT_EQ(capture_->Count("Next scheduled run for installationID: " + std::string(kApp)), 1);

  // Seconds run from 0 to 59, so 61 makes the expression invalid.
  SetCfg(kApp, "Schedule", "61 * * * * *");
  engine.CheckScheduling();
  // The old job is removed as well. Otherwise the app would keep updating on a schedule that the
  // registry no longer holds.
  EXPECT_EQ(sched_.JobCount(), 0u);
  EXPECT_EQ(capture_->Count("Cleared existing schedule for installationID: " + std::string(kApp) + " due to"),
            1);
  EXPECT_EQ(capture_->Count("Error updating schedule for installationID: " + std::string(kApp)), 1);
}

TEST_F(EngineTest, RegistrySchedulesHaveFiveFields) {
  // Five fields mean minute 0 of hour 3 each day. The scheduler is given "0 0 3 * * *", with a
  // zero put in front for the seconds.
  RegisterApp(kApp, {{"Schedule", "0 3 * * *"}});
  // This is the very text the first schedule is turned into, yet it is refused as a registry
  // value, because six fields are accepted only with secondsSupported.
  RegisterApp(kApp2, {{"Schedule", "0 0 3 * * *"}});
  RegisterApp("44444444-aaaa-4bbb-8ccc-000000000004", {{"Schedule", "@daily"}});
  auto& engine = Engine();
  engine.CheckScheduling();
  EXPECT_EQ(sched_.JobCount(), 1u);
  EXPECT_EQ(capture_->Count("with cronExpression: 0 0 3 * * *"), 1);
  // One error for the six-field entry and one for "@daily".
  EXPECT_EQ(capture_->Count("Error updating schedule for installationID"), 2);
}

TEST_F(EngineTest, ScheduleCallbackAsksOnlyForWhatIsMissing) {
  struct Case {
    // The records are registered with version 1.0.0, so a DetectedVersion of 2.0.0 means an update
    // is known and 1.0.0 means there is none.
    std::map<std::string, std::string> config;
    std::string downloadNow, updateNow;
  } cases[] = {
      // Newest version downloaded: install only.
      {{{"DetectedVersion", "2.0.0"}, {"NewVersion", "2.0.0"}}, "<missing>", "yes"},
      // Not downloaded yet: both.
      {{{"DetectedVersion", "2.0.0"}}, "yes", "yes"},
      // "always" is never overwritten.
      {{{"DetectedVersion", "2.0.0"}, {"DownloadNow", "always"}, {"UpdateNow", "always"}},
       "always",
       "always"},
      // Up to date: nothing.
      {{{"DetectedVersion", "1.0.0"}}, "<missing>", "<missing>"},
  };
  auto& engine = Engine();
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case keeps the results of one from showing in the next. The one-digit
    // suffix keeps the id at its full length for up to ten cases.
    const std::string id = "55555555-aaaa-4bbb-8ccc-00000000000" + std::to_string(n++);
    RegisterApp(id, c.config);
    // The callback is called directly, so no scheduler and no waiting are involved.
    engine.GetScheduleTriggeredFunc(id)();
    EXPECT_EQ(Cfg(id, "DownloadNow"), c.downloadNow) << id;
    EXPECT_EQ(Cfg(id, "UpdateNow"), c.updateNow) << id;
  }
}

TEST_F(EngineTest, SelfUninstallCountdownIsCancelledByANewRegistration) {
  const fs::path marker = dir_.path() / "uninstalled";
  const fs::path uninstaller = dir_.path() / "bin" / "unins000.sh";
  testing::WriteExecutable(uninstaller, testing::InstallerScript(marker));
  Register(kAgent,
           {{"GroupName", "renovo"}, {"AppId", "UpdateAgent"}, {"Name", "Agent"}, {"Version", "1.4.3"}});
  // The uninstall entry is looked up under the agent's installation id with "_is1" added, and its
  // UninstallString names the program to run.
  const std::string key =
      std::string("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kAgent + "_is1";
  ASSERT_TRUE(platform_->create_key(key).ok());
  ASSERT_TRUE(
      platform_
          ->set_value(key, "UninstallString", testing::preg::Value::sz("\"" + uninstaller.string() + "\""))
          .ok());
  auto s = Settings();
  // The time without managed apps after which the agent removes itself, cut down so the test can
  // wait it out.
  s.unusedLimit = 400ms;
  auto& engine = Engine(s);

  // The agent's own record does not count as a managed app, so the countdown starts although the
  // registry is not empty.
  ASSERT_TRUE(engine.CheckUnused().ok());
  EXPECT_TRUE(engine.UninstallPending());
  RegisterApp(kApp);
  ASSERT_TRUE(engine.CheckUnused().ok());
  EXPECT_FALSE(engine.UninstallPending());
  // 600 ms is longer than the 400 ms limit, so a countdown that was still running would have ended
  // and left the marker.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(db_->DeleteApplicationData(kApp).ok());
  // With the app gone again a new countdown starts, and this one is left to finish.
  ASSERT_TRUE(engine.CheckUnused().ok());
  // The script's shell makes the file before it writes its line.
  EXPECT_TRUE(WaitFor([&] { return testing::ReadText(marker) == "ran /VERYSILENT\n"; }))
      << testing::ReadText(marker);
  // Two countdowns were started but one was cancelled, so the metric is sent once.
  EXPECT_EQ(metrics_.Seen("UnusedUninstall"), 1);
}

TEST_F(EngineTest, CountdownEndsWhenManagedAppsCannotBeCounted) {
  Register(kAgent,
           {{"GroupName", "renovo"}, {"AppId", "UpdateAgent"}, {"Name", "Agent"}, {"Version", "1.4.3"}});
  auto& engine = Engine();
  ASSERT_TRUE(engine.CheckUnused().ok());
  // The running countdown is the precondition of the test; without it the check for its end would
  // prove nothing.
  ASSERT_TRUE(engine.UninstallPending());
  // Without the `Deployments` key nothing can be counted.
  ASSERT_TRUE(platform_->delete_key(db_->DeploymentsKey()).ok());
  // Ten attempts are made and each logs its failure. Then the countdown is stopped, because a
  // failed count must not end in an uninstall that is based on an old answer.
  engine.CheckUnusedWithRetry();
  EXPECT_FALSE(engine.UninstallPending());
  EXPECT_EQ(capture_->Count("Failed to get number of managed apps, err: "), 10);
  EXPECT_EQ(capture_->Count("Stopped uninstall timer since we failed to check unused"), 1);
  ASSERT_TRUE(platform_->create_key(db_->DeploymentsKey()).ok());
  engine.CheckUnusedWithRetry();
  // Counting works again and finds no managed app, so the countdown starts anew.
  EXPECT_TRUE(engine.UninstallPending());
}

TEST(RunUninstallCommand, RunsOnlyProtectedProgramsWithoutAShell) {
  testing::TempDir dir;
  const fs::path marker = dir.path() / "marker";
  const fs::path program = dir.path() / "unins000.sh";
  testing::WriteExecutable(program, testing::InstallerScript(marker, 4));
  // The quotes around the path are taken off before the program is started. The script exits with
  // 4, which comes back as the error text, while its standard output becomes the log.
  auto result = RunUninstallCommand("\"" + program.string() + "\"");
  EXPECT_EQ(result.err.Text(), "exit status 4");
  EXPECT_EQ(result.log, "installer output\n");

  ::chmod(program.c_str(), 0777);
  // Mode 0777 lets other users replace the content, so the program is refused although it is the
  // same file that ran a moment ago.
  EXPECT_NE(RunUninstallCommand(program.string()).err.Text().find("is not a file that only its owner"),
            std::string::npos);
  // A bare name would depend on the search path or the working directory.
  EXPECT_NE(RunUninstallCommand("unins000.sh").err.Text().find("is not an absolute path"), std::string::npos);
  // No shell reads the line, so ";" does not separate commands and no matching file can be opened.
  EXPECT_NE(RunUninstallCommand(program.string() + "; touch /tmp/x").err.Text().find("failed to open"),
            std::string::npos);
  // The one line comes from the first call; the three refused calls started nothing.
  EXPECT_EQ(testing::LineCount(marker), 1);
}

TEST_F(EngineTest, CleanUpAtStartForgetsDownloadsWhoseFileIsGone) {
  // The named file is never created, which is what a start finds when the download folder was
  // emptied in the meantime.
  RegisterApp(kApp, {{"NewVersion", "2.0.0"},
                     {"FilePath", DownloadDir() + "/grp/app/gone.sh"},
                     {"DownloadProgress", "5/5"},
                     {"DetectedVersion", "2.0.0"}});
  RegisterApp(kApp2, {{"NewVersion", "2.0.0"}, {"FilePath", DownloadDir() + "/grp/app/gone2.sh"}});
  RegisterApp("00000000-aaaa-4bbb-8ccc-000000000000");  // listed first, nothing pending
  auto& engine = Engine();
  // The record without a pending download is met first and must not end the walk before the other
  // two are handled.
  engine.CleanRegistry();
  for (const char* id : {kApp, kApp2}) {
    EXPECT_EQ(Cfg(id, "NewVersion"), "<missing>");
    EXPECT_EQ(Cfg(id, "FilePath"), "<missing>");
    EXPECT_EQ(Cfg(id, "DownloadProgress"), "<missing>");
  }
  // The detected version is kept, so the update can be downloaded again without waiting for a new
  // detection.
  EXPECT_EQ(Cfg(kApp, "DetectedVersion"), "2.0.0");
}

TEST_F(EngineTest, RestartBudgetAllowsTenRestartsADay) {
  auto& engine = Engine();
  // One fixed time is used for the call and for the expected text, so the results can be compared
  // exactly.
  const auto now = std::chrono::system_clock::now();
  const std::string nowText = timezones::FormatRfc3339(now);
  const std::string recent = timezones::FormatRfc3339(now - 1h);
  const std::string old = timezones::FormatRfc3339(now - 25h);
  // The value is a count and the start of the period, joined by a slash. "9/" allows the tenth
  // restart and becomes "10/" with the start time unchanged, after which "10/" is refused. A start
  // 25 hours back is out of the period, so counting begins again with "1/" and the current time.
  // An unreadable value refuses the restart and is left as it is.
  struct Case {
    std::string before;  // empty: missing
    bool allowed;
    std::string after;
  } cases[] = {
      {"", true, "1/" + nowText},
      {"3/" + recent, true, "4/" + recent},
      {"9/" + recent, true, "10/" + recent},
      {"10/" + recent, false, "10/" + recent},
      {"10/" + old, true, "1/" + nowText},
      {"garbage", false, "garbage"},
      {"1/2/3", false, "1/2/3"},
      {"x/" + recent, false, "x/" + recent},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->SetCommonValue("RestartCount", c.before).ok());
    // The call does more than answer: when it allows a restart it also writes the new count, so
    // asking twice would count twice.
    EXPECT_EQ(engine.IsServiceAllowedToRestart(now), c.allowed) << c.before;
    EXPECT_EQ(Common("RestartCount"), c.after.empty() ? "<missing>" : c.after) << c.before;
  }
  EXPECT_EQ(capture_->Count("Agent has already restarted 10 times in a 24 hour period"), 1);
  // "garbage" and "1/2/3" do not split into two parts. "x/" with a time does, so it is refused
  // without adding to this count.
  EXPECT_EQ(capture_->Count("RestartCountKey has invalid format, value is: "), 2);
}

// The engine against metadata made by the independent signer, pinned to its first root key.
class SignedApartTest : public EngineTest {
 protected:
  // At debug level, so that an answer from the cache ("already up-to-date") shows.
  void SetUp() override {
    ::setenv(log::kLogLevelVariable, "debug", 1);
    // The level must be in the environment when the base class sets up logging. It is taken away
    // right after, so that other tests keep their own level.
    EngineTest::SetUp();
    ::unsetenv(log::kLogLevelVariable);
  }

  // A repository state: root versions (each {version, listed root keys, signers}), the
  // versions of the other roles, and the app's installer at `version`.
  struct State {
    // By default there is one root version that lists and is signed by root-a, the key the viewer
    // gets pinned to.
    json roots = json::array({{{"version", 1}, {"keys", {"root-a"}}, {"signers", {"root-a"}}}});
    int release = 1;  // timestamp, snapshot and targets version
    std::string version = "1.0.0";
    // When set, the snapshot claims this version for the targets, whatever version the targets
    // file really has.
    std::optional<int> listedTargetsVersion;
  };

  void Publish(const State& state) {
    json plan = {{"roots", state.roots},
                 {"timestamp", {{"version", state.release}}},
                 {"snapshot", {{"version", state.release}}},
                 {"targets", {{"version", state.release}, {"files", Serve({Pub(script_, state.version)})}}}};
    if (state.listedTargetsVersion) plan["snapshot"]["listed_targets_version"] = *state.listedTargetsVersion;
    const json ids = repo_.PublishApart(plan);
    ASSERT_FALSE(ids.is_null());
    // The first Publish pins the viewer to root-a and later ones leave it alone, so key changes
    // are judged from the first root. As this replaces viewer_, it has to happen before an engine
    // is built.
    if (!pinned_) UseViewer(ids["root-a"].get<std::string>(), 1);
    pinned_ = true;
  }

  // The viewer pinned to `rootKey` that tries each request `attempts` times.
  void UseViewer(const std::string& rootKey, int attempts) {
    notary::ClientOptions options;
    options.agentID = [] { return errors::Result<std::string>(std::string("agent-1")); };
    options.retry = {attempts, std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
    certpool::CertPool roots;
    roots.AppendCertsFromPEM(SharedMaterial().caPem);
    // The Data folder stays the same, so a new viewer continues with the cache the previous one
    // left there.
    viewer_ = std::make_unique<installermeta::InstallationViewer>(
        repo_.Url(), notary::TrustPins{{"tarv", {rootKey}}}, (dir_.path() / "Data").string(), roots, options);
    rootKey_ = rootKey;
  }

  // Detection, download and install, one pass each.
  void RunPasses(Upgrader& engine) {
    (void)engine.DetectUpdates();
    // The order matters: the download needs the version that detection recorded, and the install
    // needs the file that the download stored.
    engine.DownloadNewVersions();
    engine.InstallNewVersions();
  }

  // The base class part, dir_ included, is built before these members, and script_ needs marker_
  // declared ahead of it.
  const fs::path marker_ = dir_.path() / "marker";
  const std::string script_ = testing::InstallerScript(marker_);
  std::string rootKey_;
  bool pinned_ = false;
};

TEST_F(SignedApartTest, InflatedTargetsVersionIsRefusedAndALaterReleaseInstalls) {
  RegisterApp(kApp, {{"DownloadNow", "always"}, {"UpdateNow", "always"}});
  Publish({});
  auto& engine = Engine();
  // This pass fills the cache with release 1, the state against which later metadata is compared.
  ASSERT_TRUE(engine.DetectUpdates().ok());
  ASSERT_EQ(capture_->Count("App app app is already up-to-date 1.0.0"), 1);

  // The snapshot key alone claims version 1000 for the targets it covers.
  State inflated;
  inflated.release = 2;
  // The real targets file has version 2, so it does not match what the snapshot lists and the
  // metadata is refused.
  inflated.listedTargetsVersion = 1000;
  Publish(inflated);
  (void)engine.DetectUpdates();
  EXPECT_EQ(capture_->Count("[Notary]: Metadata refused: targets: version 2 is not the listed version 1000"),
            1);

  // That claim was not kept: the next genuine release is trusted and installed.
  State release;
  // Had 1000 been stored as the last version seen, version 3 would now look like a step back and
  // would be refused.
  release.release = 3;
  release.version = "2.0.0";
  Publish(release);
  RunPasses(engine);
  EXPECT_EQ(Val(kApp, "Version"), "2.0.0");
  EXPECT_EQ(testing::LineCount(marker_), 1);
}

TEST_F(SignedApartTest, VersionDetectedBeforeTheStartIsDownloadedAndInstalled) {
  State release;
  release.version = "2.0.0";
  Publish(release);
  // In both cases DetectedVersion is in place before the watcher could report it as a change, so
  // the start itself has to act on it.
  struct Case {
    const char* id;
    std::map<std::string, std::string> config;
  } cases[] = {
      // Stopped between detection and download.
      {kApp, {{"DetectedVersion", "2.0.0"}}},
      // A check asked for before the start detects before the watcher exists.
      {kApp2, {{"CheckNow", "yes"}}},
  };
  for (auto& c : cases) {
    c.config["DownloadNow"] = "always";
    c.config["UpdateNow"] = "always";
    RegisterApp(c.id, c.config);
  }
  auto& engine = Engine();
  engine.Start();
  for (const auto& c : cases) {
    // Both apps have to arrive at the new version; the long limit covers a start that does its
    // work in several steps.
    EXPECT_TRUE(WaitFor([&] { return Val(c.id, "Version") == "2.0.0"; }, 60000)) << c.id;
  }
}

TEST_F(SignedApartTest, RootRotationCanRetireThePinnedKey) {
  RegisterApp(kApp, {{"DownloadNow", "always"}, {"UpdateNow", "always"}});
  Publish({});
  auto& engine = Engine();
  ASSERT_TRUE(engine.DetectUpdates().ok());

  State rotated;
  rotated.release = 2;
  rotated.version = "2.0.0";
  // Signed by the new key alone: the trusted root does not vouch for it.
  rotated.roots.push_back({{"version", 2}, {"keys", {"root-b"}}, {"signers", {"root-b"}}});
  Publish(rotated);
  (void)engine.DetectUpdates();
  // The new root carries no signature of root-a, so from the previous root's view it has 0 of the
  // 1 signature needed.
  EXPECT_EQ(
      capture_->Count("[Notary]: Metadata refused: valid signatures did not meet threshold for root: 0 of 1 "
                      "(previous root)"),
      1);
  EXPECT_EQ(Cfg(kApp, "DetectedVersion"), "<missing>");

  // Signed by the old root and the new key: the pinned key is retired.
  rotated.roots[1]["signers"] = {"root-a", "root-b"};
  // The release number is still 2. The refused attempt left nothing behind that would keep the
  // same versions from being accepted now.
  Publish(rotated);
  RunPasses(engine);
  EXPECT_EQ(Val(kApp, "Version"), "2.0.0");
  EXPECT_EQ(testing::LineCount(marker_), 1);

  // An agent without a cache walks the chain from the pinned first root.
  fs::remove_all(dir_.path() / "Data");
  // With the cache gone the viewer again has only the pinned root-a key. It accepts root 1 with
  // it, and root 2 because root-a signed that too.
  ASSERT_TRUE(engine.DetectUpdates().ok());
  EXPECT_EQ(capture_->Count("App app app is already up-to-date 2.0.0"), 1);
  // The one refusal is the earlier one; walking the chain afresh adds none.
  EXPECT_EQ(capture_->Count("Metadata refused"), 1);
}

TEST_F(SignedApartTest, OversizedRootIsRefusedOnceWithAnErrorLine) {
  RegisterApp(kApp);
  Publish({});
  // Five attempts per request, so that a repeated fetch of the bad file would show in the request
  // count.
  UseViewer(rootKey_, 5);
  auto& engine = Engine();
  ASSERT_TRUE(engine.DetectUpdates().ok());

  State release;
  release.release = 2;
  release.version = "2.0.0";
  Publish(release);
  // 6 MiB is 6291456 bytes, more than the limit of 5242880. The content is mere spaces, but the
  // refusal is for the length.
  repo_.SetFile("v2/tarv/_trust/tuf/2.root.json", std::string(6 * 1024 * 1024, ' '));
  (void)engine.DetectUpdates();
  EXPECT_EQ(capture_->Count("[Notary]: Metadata refused: root: 2.root.json is longer than the 5242880 bytes"),
            1);
  // Not answered from the cache as if nothing newer were offered.
  EXPECT_EQ(capture_->Count("already up-to-date"), 1);
  EXPECT_EQ(Cfg(kApp, "DetectedVersion"), "<missing>");
  const auto seen = repo_.Seen();
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(),
                    [](const Incoming& in) { return in.target.find("/2.root.json") != std::string::npos; }),
      2);  // once in each detection pass: no retries
}

using EngineDeathTest = EngineTest;

TEST_F(EngineDeathTest, TimeZoneChangeEndsTheProcessForARestart) {
  // In this style the child starts the program afresh instead of forking with threads already
  // running, which the servers and the engine would not survive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test again with a fixture of its own; it uses the parent's registry.
  ::setenv("RENOVO_TEST_PARENT_REGISTRY", (dir_.path() / "registry").c_str(), 0);
  // The variable is set without overwriting. The child inherits it and so reads the parent's path
  // here, not that of its own fixture.
  const std::string parentRoot = ::getenv("RENOVO_TEST_PARENT_REGISTRY");
  auto Settings = [&] {
    // Hides the fixture's function of the same name and exchanges the registry, so the child's
    // engine writes where the parent can look.
    auto s = EngineTest::Settings();
    s.db = registry::Registry::New(preg::Registry::open(parentRoot).value(), registry::kBaseKey);
    return s;
  };
  db_ = std::make_unique<registry::Registry>(
      registry::Registry::New(preg::Registry::open(parentRoot).value(), registry::kBaseKey));
  // The child ends without running destructors: it removes its own folders first.
  auto childExit = [this](int code) {
    // Pending log lines are let out before the folder they are written to is removed.
    log::WaitForLogging();
    std::error_code ec;
    fs::remove_all(dir_.path(), ec);
    fs::remove_all(repo_.dir(), ec);
    fs::remove_all(testing::SharedMaterial().dir.path(), ec);
    // Ends the process at once, without destructors or exit handlers, while the engine's threads
    // are still running.
    std::_Exit(code);
  };
  auto run = [&] {
    auto s = Settings();
    s.refreshTimezoneInterval = 50ms;
    // The engine leaves through this hook, so the child's folders are removed on that way out too.
    s.exitProcess = childExit;
    auto& engine = Engine(s);
    engine.Start();
    // The zone changes only after Start, so the engine has to notice it in one of its checks every
    // 50 ms.
    zone_.Set("America/New_York");
    std::this_thread::sleep_for(10s);
    // Reached when the zone change did not end the process within 10 seconds. The exit code then
    // differs from the expected one and the test fails.
    childExit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(kTimezoneRestartExitCode), "");
  // The child counted its restart in the parent's registry before it ended.
  EXPECT_EQ(Common("RestartCount").rfind("1/", 0), 0u) << Common("RestartCount");

  // With the budget spent the process stays.
  // The same text in the child, which runs this body again.
  const std::string spent =
      "10/" +
      timezones::FormatRfc3339(std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) - 1h);
  ASSERT_TRUE(db_->SetCommonValue("RestartCount", spent).ok());
  auto runSpent = [&] {
    auto s = Settings();
    s.refreshTimezoneInterval = 50ms;
    auto& engine = Engine(s);
    engine.Start();
    zone_.Set("America/New_York");
    // 1500 ms covers about thirty checks at 50 ms, so the change is noticed long before the child
    // ends by itself with 0.
    std::this_thread::sleep_for(1500ms);
    childExit(0);
  };
  EXPECT_EXIT(runSpent(), ::testing::ExitedWithCode(0), "");
  // A refused restart leaves the stored count as it was.
  EXPECT_EQ(Common("RestartCount"), spent);
}

}  // namespace
}  // namespace renovo::upgrader
