// Test fixture: an update engine wired to real components: a registry in a temporary
// root, a signed update repository and an installer file server on loopback HTTPS, the
// file downloader, the installer runner and script installers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "renovo/pkg/log/log.h"
#include "renovo/pkg/notary/keys.h"
#include "renovo/pkg/notary/tests/test_repository.h"
#include "renovo/pkg/upgrader/upgrader.h"

namespace renovo::upgrader::testing {

using namespace renovo::testing;
using nlohmann::json;
namespace preg = tarv::platform::registry;

// Collects log messages.
class Capture : public logger::Logger {
 public:
  // Keeps the message text alone, under the lock, because log lines may arrive from other threads
  // than the one that counts them.
  void Log(const logger::LogEntry& entry) override {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back(entry.message);
  }
  void Close() override {}
  int Count(const std::string& part) {
    // Waiting comes before the lock. Log takes the same mutex, so waiting while holding it could
    // hold back the very messages that are awaited.
    log::WaitForLogging();
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(std::count_if(messages_.begin(), messages_.end(), [&](const std::string& m) {
      return m.find(part) != std::string::npos;
    }));
  }

  // Position of the first message holding `part`, -1 when none.
  int IndexOf(const std::string& part) {
    log::WaitForLogging();
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (messages_[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    // Two positions compare as order of arrival, but -1 sorts before a real position. A caller
    // must check the earlier message for >= 0 before comparing it with a later one.
    return -1;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> messages_;
};

// Records metrics by name and error kind.
class RecordingMetrics : public cloud::MetricsLogger {
 public:
  void Count(cloud::Metric metric, std::string_view, std::string_view, std::string_view, std::string_view,
             std::string_view, std::string_view, cloud::ErrorType errType) override {
    // The key joins metric and error kind, as in "DownloadFailure:VerifyHashFailed". The six text
    // arguments are dropped, so tests cannot tell apps apart here.
    Add(std::string(cloud::String(metric)) + ":" + std::string(cloud::String(errType)));
  }
  void Value(cloud::Metric metric, double, std::string_view, std::string_view, std::string_view,
             std::string_view, std::string_view, std::string_view) override {
    // The number itself is not kept, so Seen counts how often a value was reported and not what it
    // was.
    Add(std::string(cloud::String(metric)));
  }
  void Heartbeat(std::string_view) override { Add("Heartbeat"); }
  void UnusedUninstall(std::string_view) override { Add("UnusedUninstall"); }
  void Flush() override {}
  int Seen(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    // This is a whole-string match, unlike Capture::Count: asking for "DownloadFailure" does not
    // find "DownloadFailure:VerifyHashFailed".
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(std::move(e));
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

// A zone name the test sets.
class FakeZone : public timezones::TimeZoneInformationGetter {
 public:
  errors::Result<std::string> GetTimeZoneInformation() override {
    std::lock_guard<std::mutex> guard(lock_);
    // Setting an empty name makes the lookup fail with ENOENT instead of returning an empty zone.
    if (zone.empty()) return errors::FromCode(ENOENT, "no zone");
    return zone;
  }
  void Set(std::string z) {
    std::lock_guard<std::mutex> guard(lock_);
    zone = std::move(z);
  }

 private:
  std::mutex lock_;
  std::string zone = "Europe/Oslo";
};

inline void WriteExecutable(const std::filesystem::path& path, const std::string& text) {
  // The mode is set after the text is written. With 0755 only the owner may write, which the
  // uninstall command demands of its program.
  WriteText(path, text);
  ::chmod(path.c_str(), 0755);
}

// An installer script that appends its arguments to `marker` and ends with `exitCode`.
inline std::string InstallerScript(const std::filesystem::path& marker, int exitCode = 0) {
  // The marker gets one line per run, so its line count is the number of runs and "$*" shows the
  // arguments. The second echo goes to standard output and not into the marker. The path is quoted
  // so that spaces in it survive the shell.
  return "#!/bin/sh\necho \"ran $*\" >> '" + marker.string() + "'\necho installer output\nexit " +
         std::to_string(exitCode) + "\n";
}

inline int LineCount(const std::filesystem::path& path) {
  // A missing file cannot be opened, the first getline fails and the result is 0, so "never ran"
  // and "no lines" look the same.
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class EngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kApp = "11111111-aaaa-4bbb-8ccc-000000000001";
  static constexpr const char* kApp2 = "11111111-aaaa-4bbb-8ccc-000000000002";
  static constexpr const char* kAgent = "22222222-aaaa-4bbb-8ccc-000000000001";

  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    // Logging is set up before the other components so that their messages reach capture_ too.
    log::InitLogging(dir_.path().string(), "log.txt", {capture_});
    auto store = preg::Registry::open(dir_.path() / "registry");
    ASSERT_TRUE(store.ok());
    platform_ = std::make_unique<preg::Registry>(store.value());
    db_ = std::make_unique<registry::Registry>(registry::Registry::New(*platform_, registry::kBaseKey));
    ASSERT_TRUE(platform_->create_key(db_->DeploymentsKey()).ok());
    ASSERT_TRUE(platform_->create_key(db_->CommonKey()).ok());

    files_ = std::make_unique<HttpsServer>(SharedMaterial().certPem, SharedMaterial().keyPem,
                                           [this](const Incoming& in) {
                                             // The handler shares served_ and downloads_ with the
                                             // test body, hence the lock. An unknown path answers
                                             // 404 and is not counted, so downloads_ counts just
                                             // the requests answered with a file.
                                             std::lock_guard<std::mutex> guard(lock_);
                                             auto it = served_.find(in.target);
                                             if (it == served_.end()) return Reply(404);
                                             ++downloads_;
                                             return Reply(200, {}, it->second);
                                           });
    notary::ClientOptions options;
    options.agentID = [] { return errors::Result<std::string>(std::string("agent-1")); };
    // The first number is the count of attempts. With 1, a failing query comes back at once
    // instead of being repeated.
    options.retry = {1, std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
    options.systemRootsPem = SharedMaterial().caPem;
    certpool::CertPool roots;
    roots.AppendCertsFromPEM(SharedMaterial().caPem);
    // The viewer trusts metadata for "tarv" through the pinned root key id, and the loopback
    // server through the test CA in `roots`. Its cache lives in the Data folder below dir_.
    viewer_ = std::make_unique<installermeta::InstallationViewer>(
        repo_.Url(), notary::TrustPins{{"tarv", {SharedMaterial().KeyId("root")}}},
        (dir_.path() / "Data").string(), roots, options);

    download::DownloaderSettings ds;
    ds.downloadDir = DownloadDir();
    ds.caPem = SharedMaterial().caPem;
    ds.removeFileInterval = std::chrono::milliseconds(1);
    ds.progressInterval = std::chrono::milliseconds(20);
    // The real digest check is plugged in. It works on an open descriptor, so what is checked is
    // the file that was opened and not whatever a path names later.
    downloader_ = std::make_unique<download::FileDownloader>(
        ds, [](int fd, const std::string& h) { return signature::Verifier().Verify(fd, h); });
    // Five attempts are allowed within 24 hours, so a sixth pass over the same failing version
    // does not reach the server.
    limiter_ = std::make_unique<download::DownloadLimiter>(*downloader_, 5, std::chrono::hours(24));
    installer::Options io;
    io.timeout = std::chrono::seconds(20);
    runner_ = std::make_unique<installer::Installer>((dir_.path() / "InstallLogs").string(),
                                                     (dir_.path() / "UninstallLogs").string(), io);
    // FakeZone holds a mutex and cannot be copied, so the helper works on zone_ itself and sees
    // later calls of Set.
    zoneHelper_ = std::make_unique<timezones::TimeZoneHelper>(
        zone_, [](timezones::LogLevel, const std::string& m) { log::Infof("%s", m); });
  }

  void TearDown() override {
    // The engine goes first, while the objects its settings point to still exist. The stop request
    // then reaches whatever else holds the token.
    engine_.reset();
    stop_.request_stop();
  }

  std::string DownloadDir() const { return (dir_.path() / "Download").string(); }

  UpgraderSettings Settings() {
    UpgraderSettings s;
    s.ctx = stop_.get_token();
    s.agentID = "agent-1";
    s.track = "alpha";
    s.db = *db_;
    s.downloader = limiter_.get();
    // The settings take the viewer as it is now. A test that replaces viewer_ must do so before it
    // calls Settings, or the engine keeps a pointer to a destroyed object. The other raw pointers
    // likewise need the fixture to outlive the engine.
    s.metadataGetter = viewer_.get();
    s.installer = runner_.get();
    s.metricsLogger = &metrics_;
    s.sched = &sched_;
    s.timeZoneHelper = zoneHelper_.get();
    s.agentInstallationID = kAgent;
    s.downloadDir = DownloadDir();
    s.missingIdentifiersDelay = std::chrono::milliseconds(10);
    s.watchOptions.stopCheckInterval = std::chrono::milliseconds(20);
    return s;
  }

  Upgrader& Engine(UpgraderSettings s) {
    // On a second call the new engine is built before the old one is destroyed, and references
    // returned earlier then dangle.
    engine_ = std::make_unique<Upgrader>(std::move(s));
    return *engine_;
  }
  Upgrader& Engine() { return Engine(Settings()); }

  // Publishes one installer per entry: {target name, version, file content, served content}.
  struct Published {
    // The signed metadata describes this text, while `served` is what the file server sends.
    // Setting both to different texts gives a digest mismatch.
    std::string content;
    std::string version = "2.0.0";
    std::string served;  // empty: the content
    std::string group = "grp", app = "app", track = "alpha", file = "setup.sh";
  };
  static Published Pub(std::string content, std::string version = "2.0.0", std::string served = "",
                       std::string group = "grp", std::string app = "app") {
    Published p;
    p.content = std::move(content);
    p.version = std::move(version);
    p.served = std::move(served);
    p.group = std::move(group);
    p.app = std::move(app);
    return p;
  }
  // Serve runs first, so the files can be fetched before metadata names them. A failed assertion
  // leaves just this helper; the calling test goes on.
  void Publish(const std::vector<Published>& list) { ASSERT_TRUE(repo_.Publish({{"targets", Serve(list)}})); }

  // Serves the installers of `list` and returns their target entries.
  json Serve(const std::vector<Published>& list) {
    json targets = json::object();
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& p : list) {
      // With the defaults the path is "/files/grp/app/2.0.0/setup.sh" and the target is
      // "grp/app/amd64/windows/alpha". The target name has no version, so of two versions of one
      // app in a list the later entry wins, while both files stay served.
      const std::string path = "/files/" + p.group + "/" + p.app + "/" + p.version + "/" + p.file;
      served_[path] = p.served.empty() ? p.content : p.served;
      targets[p.group + "/" + p.app + "/amd64/windows/" + p.track] = {{"content", p.content},
                                                                      {"custom",
                                                                       {{"AppID", p.app},
                                                                        {"AppName", p.app + " app"},
                                                                        {"FileName", p.file},
                                                                        {"OS", "windows"},
                                                                        {"Architecture", "amd64"},
                                                                        {"Version", p.version},
                                                                        {"Track", p.track},
                                                                        {"DownloadURL", files_->Url(path)},
                                                                        {"Args", json::array({"--quiet"})}}}};
    }
    return targets;
  }

  void Register(const std::string& id, std::map<std::string, std::string> identity,
                std::map<std::string, std::string> config = {}) {
    ASSERT_TRUE(db_->RegisterApplication(id, {identity, config}).ok());
  }
  // The defaults match those of Pub: same group, app and track, with 1.0.0 installed against 2.0.0
  // published, so an update is on offer.
  void RegisterApp(const std::string& id = kApp, std::map<std::string, std::string> config = {},
                   const std::string& version = "1.0.0") {
    Register(
        id,
        {{"GroupName", "grp"}, {"AppId", "app"}, {"Track", "alpha"}, {"Name", "App"}, {"Version", version}},
        config);
  }
  std::string Cfg(const std::string& id, const std::string& name) {
    auto v = db_->GetValueUpdateConfig(id, name);
    // A read that fails for another reason also gives "<missing>", so the marker does not prove
    // that the value is absent.
    return v.ok() ? *v : "<missing>";
  }
  std::string Val(const std::string& id, const std::string& name) {
    auto v = db_->GetValue(id, name);
    return v.ok() ? *v : "<missing>";
  }
  std::string Common(const std::string& name) {
    auto v = db_->GetCommonValue(name);
    return v.ok() ? *v : "<missing>";
  }
  void SetCfg(const std::string& id, const std::string& name, const std::string& value) {
    ASSERT_TRUE(db_->SetValueUpdateConfig(id, name, value).ok());
  }
  int Downloads() {
    std::lock_guard<std::mutex> guard(lock_);
    return downloads_;
  }

  // Polls until `pred` holds or about `ms` passed.
  template <class Pred>
  bool WaitFor(Pred pred, int ms = 5000) {
    // With 5000 ms this makes 500 tries with 10 ms between them. Time spent in `pred` is not
    // counted, so the real wait can be longer.
    for (int i = 0; i < ms / 10; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the final sleep, and the sole check when `ms` is below 10.
    return pred();
  }

  // Declared first and so destroyed last, after the members that use paths below it.
  TempDir dir_;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<preg::Registry> platform_;
  std::unique_ptr<registry::Registry> db_;
  TestRepository repo_;
  std::unique_ptr<HttpsServer> files_;
  // Guards served_ and downloads_.
  std::mutex lock_;
  std::map<std::string, std::string> served_;
  int downloads_ = 0;
  std::unique_ptr<installermeta::InstallationViewer> viewer_;
  std::unique_ptr<download::FileDownloader> downloader_;
  std::unique_ptr<download::DownloadLimiter> limiter_;
  std::unique_ptr<installer::Installer> runner_;
  RecordingMetrics metrics_;
  CronScheduler sched_;
  FakeZone zone_;
  std::unique_ptr<timezones::TimeZoneHelper> zoneHelper_;
  std::stop_source stop_;
  std::unique_ptr<Upgrader> engine_;
};

}  // namespace renovo::upgrader::testing
