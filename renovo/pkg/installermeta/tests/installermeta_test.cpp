/*
 * Publishes small signed repositories, asks a viewer for installer records, and checks the
 * records, the logged messages and the errors. The Viewer fixture makes a Capture sink part of the
 * process-wide log, so a test can count how often the viewer switched root sets. The first two
 * tests cover the switch when it helps and when it does not. The third feeds a signed record into
 * the real downloader and verifier, and the last checks the removal of repeated names.
 */
#include "renovo/pkg/installermeta/installermeta.h"

#include <gtest/gtest.h>

#include "renovo/pkg/cloud/error_type.h"
#include "renovo/pkg/download/downloader.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/notary/keys.h"
#include "renovo/pkg/notary/tests/test_repository.h"
#include "renovo/pkg/signature/verify.h"

namespace renovo::installermeta {
namespace {

using nlohmann::json;

// Collects log messages.
class Capture : public logger::Logger {
 public:
  // Runs on the log handler's processing thread while Count runs on the test's thread, so both
  // take lock_ before touching messages_.
  void Log(const logger::LogEntry& entry) override {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back(entry.message);
  }
  void Close() override {}
  // Counts entries whose whole text equals the message. The wait must come before the lock: the
  // processing thread needs lock_ to deliver what is still queued, so waiting with it held would
  // block both threads.
  int Count(const std::string& message) {
    log::WaitForLogging();
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  std::mutex lock_;
  std::vector<std::string> messages_;
};

class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh Capture for each test starts the counts at zero, even though InitLogging replaces a
    // handler shared by the whole process.
    capture_ = std::make_shared<Capture>();
    log::InitLogging(logDir_.path().string(), "log.txt", {capture_});
    options_.agentID = [] { return errors::Result<std::string>(std::string("agent-1")); };
    options_.retry = {2, std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
    options_.systemRootsPem = testing::SharedMaterial().caPem;  // stands in for the host's roots
    pins_ = {{"tarv", {testing::SharedMaterial().KeyId("root")}}};
  }

  // Signs two targets: one with full custom data, and "solo" with only an AppID and its digest
  // left out, to cover the empty fields of a record.
  void Publish(testing::TestRepository& repo) {
    ASSERT_TRUE(
        repo.Publish({{"targets",
                       {{"grp/app/amd64/windows/alpha",
                         {{"content", "installer-1"},
                          {"custom",
                           {{"AppID", "app2"},
                            {"AppName", "App"},
                            {"FileName", "setup.exe"},
                            {"OS", "windows"},
                            {"Architecture", "amd64"},
                            {"Version", "2.0.1"},
                            {"Track", "beta"},
                            {"DownloadURL", "https://example.com/setup.exe"},
                            {"Args", {"/VERYSILENT"}}}}}},
                        {"solo", {{"content", "x"}, {"sha512", false}, {"custom", {{"AppID", "s"}}}}}}}}));
  }

  testing::TempDir logDir_, trustDir_;
  std::shared_ptr<Capture> capture_;
  notary::ClientOptions options_;
  notary::TrustPins pins_;
};

TEST_F(Viewer, FallsBackToHostRootsOnlyForAnUnknownAuthority) {
  testing::TestRepository repo;
  Publish(repo);
  auto viewer = NewInstallationViewer(repo.Url(), pins_, trustDir_.path().string(), options_);
  // Four names go in and two records come out: the repeated name is asked for once, and the
  // unknown one is logged and skipped without failing the call.
  auto installers = viewer.GetInstallerMetaData(
      {"grp/app/amd64/windows/alpha", "solo", "grp/app/amd64/windows/alpha", "grp/none/amd64/windows/alpha"});
  ASSERT_TRUE(installers.ok()) << installers.error().Text();
  EXPECT_EQ(capture_->Count("Retrying with host's root CA set"), 1);
  EXPECT_EQ(
      capture_->Count("[Notary]: Error when getting target grp/none/amd64/windows/alpha: No trust data for "
                      "grp/none/amd64/windows/alpha"),
      1);
  ASSERT_EQ(installers->size(), 2u);
  const Installer& app = (*installers)[0];
  // The custom AppID "app2" differs from the "app" inside the target name, so this shows that the
  // second half comes from the metadata: "grp" + "/" + "app2".
  EXPECT_EQ(app.groupAppID, "grp/app2");
  EXPECT_EQ(app.name, "App");
  EXPECT_EQ(app.file, "setup.exe");
  EXPECT_EQ(app.os, "windows");
  EXPECT_EQ(app.architecture, "amd64");
  EXPECT_EQ(app.version, "2.0.1");
  EXPECT_EQ(app.track, "beta");
  EXPECT_EQ(app.downloadURL, "https://example.com/setup.exe");
  EXPECT_EQ(app.args, std::vector<std::string>{"/VERYSILENT"});
  EXPECT_EQ(app.hash, notary::Hex(notary::Sha512("installer-1")));
  // The content "installer-1" is 11 bytes long.
  EXPECT_EQ(app.size, 11);
  // A target name without a slash counts as its own first part, which gives "solo" + "/" + "s".
  EXPECT_EQ((*installers)[1].groupAppID, "solo/s");
  EXPECT_EQ((*installers)[1].hash, "");

  // Roots that accept the chain need no second try.
  certpool::CertPool testRoots;
  testRoots.AppendCertsFromPEM(testing::SharedMaterial().caPem);
  InstallationViewer pinned(repo.Url(), pins_, trustDir_.path().string(), testRoots, options_);
  ASSERT_TRUE(pinned.GetInstallerMetaData({"solo"}).ok());
  // Still 1, because the capture keeps the message from the first viewer; a second retry would
  // make it 2.
  EXPECT_EQ(capture_->Count("Retrying with host's root CA set"), 1);
}

TEST_F(Viewer, ReportsFailureAfterTheFallback) {
  // The server's certificate comes from an authority that the host roots set in SetUp do not know
  // either, so the repeated call fails too.
  testing::TestRepository repo(/*otherAuthority=*/true);
  Publish(repo);
  auto viewer = NewInstallationViewer(repo.Url(), pins_, trustDir_.path().string(), options_);
  auto installers = viewer.GetInstallerMetaData({"solo"});
  ASSERT_FALSE(installers.ok());
  // A search from the back limited to position 0 is a prefix test; the text after the opening
  // quote holds the server's changing URL.
  EXPECT_EQ(installers.error().Text().rfind("[Notary]: Failed to get targets:  Get \"", 0), 0u)
      << installers.error().Text();
  EXPECT_NE(installers.error().Text().find("x509: certificate signed by unknown authority"),
            std::string::npos);
  EXPECT_EQ(capture_->Count("Retrying with host's root CA set"), 1);
}

// The signed record is what the download is checked against: a swapped
// installer on the download server is caught by its digest.
TEST_F(Viewer, SignedRecordDrivesAVerifiedDownload) {
  testing::TestRepository repo;
  ASSERT_TRUE(repo.Publish({{"targets",
                             {{"grp/app/amd64/windows/alpha",
                               {{"content", "the real installer"},
                                {"custom",
                                 {{"AppID", "app"},
                                  {"FileName", "setup.exe"},
                                  {"DownloadURL", repo.Url() + "installers/setup.exe"}}}}}}}}));
  certpool::CertPool testRoots;
  testRoots.AppendCertsFromPEM(testing::SharedMaterial().caPem);
  InstallationViewer viewer(repo.Url(), pins_, trustDir_.path().string(), testRoots, options_);
  auto installers = viewer.GetInstallerMetaData({"grp/app/amd64/windows/alpha"});
  ASSERT_TRUE(installers.ok()) << installers.error().Text();
  ASSERT_EQ(installers->size(), 1u);
  // A copy of the signed record, used unchanged for both downloads below, so only the served bytes
  // differ.
  const Installer record = installers->front();

  download::DownloaderSettings settings;
  settings.downloadDir = (trustDir_.path() / "Download").string();
  settings.caPem = testing::SharedMaterial().caPem;
  settings.repositoryBaseURLs = {repo.Url()};
  settings.secret = [] { return errors::Result<std::string>(std::string("secret")); };
  download::FileDownloader downloader(
      settings, [](int fd, const std::string& hash) { return signature::Verifier().Verify(fd, hash); });
  // The signed length is 18 bytes and the swapped body has 19, yet the expected error type is the
  // one for a wrong hash.
  for (const std::string body : {"the real installer", "a swapped installer"}) {
    SCOPED_TRACE(body);
    repo.SetFile("installers/setup.exe", body);
    auto path = downloader.Download({}, record.file, record.downloadURL, record.hash, record.size, "grp",
                                    "app", nullptr);
    EXPECT_EQ(path.ok(), body == "the real installer");
    if (!path.ok()) {
      EXPECT_EQ(cloud::GetErrorType(path.error()), cloud::ErrorType::VerifyHashErrorType);
    }
  }
  // The last request seen is the download of the swapped file; it carried the value from
  // settings.secret as its authorization header.
  EXPECT_EQ(repo.Seen().back().Header("authorization"), "secret");
}

TEST(RemoveDuplicates, KeepsFirstOccurrences) {
  EXPECT_EQ(RemoveDuplicates({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace renovo::installermeta
