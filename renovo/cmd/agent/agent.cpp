// The start-up wiring of the update agent.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>

#include "renovo/cmd/agent/agent.h"
#include "renovo/pkg/certpool/certpool.h"
#include "renovo/pkg/cloud/app_insight_logger.h"
#include "renovo/pkg/cloud/telemetry.h"
#include "renovo/pkg/config/config.h"
#include "renovo/pkg/download/downloader.h"
#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/installermeta/installermeta.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/random/random.h"
#include "renovo/pkg/registry/common_values.h"
#include "renovo/pkg/signature/verify.h"
#include "renovo/pkg/timezones/timezones.h"
#include "renovo/pkg/upgrader/upgrader.h"

namespace renovo::agent {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// These limits reach the engine by different routes: the request timeout goes into the
// downloader's settings, the attempt count and the 24 hours go to the limiter wrapped around that
// downloader, and the restart allowance goes straight into the engine's settings.
constexpr auto kReqDownloadTimeout = std::chrono::hours(3);
constexpr int kMaxInstallAttempts = 5;
constexpr auto kErrTimeout = std::chrono::hours(24);
constexpr int kAllowedAgentRestarts = 10;

// Keeps an unset variable (nullopt) apart from one set to empty text. Callers that use value_or
// therefore fall back only when the variable is unset; an empty one still overrides the configured
// value.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives the same
// empty string as an empty file, with no error reported.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// "name=id,id;name2=id": trust pins for a local repository.
notary::TrustPins ParseTrustPins(const std::string& text) {
  // "a=1,2;b=3" gives a the ids 1 and 2, and b the id 3. A name that occurs twice collects the ids
  // of both entries, and an entry without "=" is skipped.
  notary::TrustPins pins;
  std::istringstream entries(text);
  for (std::string entry; std::getline(entries, entry, ';');) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::istringstream ids(entry.substr(eq + 1));
    for (std::string id; std::getline(ids, id, ',');) {
      // The name is added to the map only together with a non-empty id, so "a=" leaves no entry
      // for a, and "a=1,,2" gives two ids.
      if (!id.empty()) pins[entry.substr(0, eq)].push_back(id);
    }
  }
  return pins;
}

// The host of an https address.
std::string HostOf(std::string_view url) {
  // Works without a scheme too: for "host:8443/x" the start is 0 and the end is 4, which leaves
  // "host". Empty text gives an empty host, which PrintProxyDebugLogs reports as an invalid URL.
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = url.find_first_of(":/", start);
  return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The static proxy that libcurl would use for an https address, from the environment.
std::string ChosenProxy(const std::string& url) {
  // The exclusion list is checked before the proxy variables, so a listed host gets no proxy even
  // when one is set. For both settings the lower-case variable wins over the upper-case one.
  const std::string host = HostOf(url);
  std::string noProxy = Env("no_proxy").value_or(Env("NO_PROXY").value_or(""));
  std::istringstream list(noProxy);
  for (std::string item; std::getline(list, item, ',');) {
    // An item matches the host itself and its subdomains: "corp" covers "corp" and "a.corp" but
    // not "mycorp", because a dot is put before the item for the suffix test. An item with a
    // leading dot, such as ".corp", covers "a.corp" but not "corp" itself.
    if (item == "*" || (!item.empty() && (host == item || host.ends_with("." + item) ||
                                          (item[0] == '.' && host.ends_with(item))))) {
      return "";
    }
  }
  return Env("https_proxy").value_or(Env("HTTPS_PROXY").value_or(""));
}

// Works from the environment alone and opens no connection. The general settings are logged before
// the URL is checked, so they appear in the log even when the URL turns out to be unusable.
errors::Error PrintProxyDebugLogs(const std::string& url) {
  const std::string proxy = Env("https_proxy").value_or(Env("HTTPS_PROXY").value_or(""));
  log::Infof("Automatic.Active: %t", false);
  log::Infof("Automatic.PreConfiguredURL: %s", "");
  log::Infof("Automatic.FindProxyForURL: %s", "");
  log::Infof("Static.Active: %t", !proxy.empty());
  log::Infof("Static.NoProxy: %s", Env("no_proxy").value_or(Env("NO_PROXY").value_or("")));
  log::Infof("Static.Protocols: %s", proxy.empty() ? "map[]" : "map[https:" + proxy + "]");
  if (HostOf(url).empty())
    return errors::Errorf("unable to create request for use in proxyDebugLogs, err: %w",
                          errors::Errorf("invalid URL %q", url));
  const std::string chosen = ChosenProxy(url);
  if (chosen.empty()) {
    log::Infof("No proxy was used for URL '%s'", url);
  } else {
    log::Infof("For URL '%s', the chosen proxy is: %s", url, chosen);
  }
  return {};
}

// Given to the time-zone helper as its log callback. The message is passed as an argument to "%s"
// and not as the format, so a percent sign in it is printed as it stands.
void LogTimezoneMessage(timezones::LogLevel level, const std::string& message) {
  switch (level) {
    case timezones::LogLevel::kDebug:
      log::Debugf("%s", message);
      break;
    case timezones::LogLevel::kInfo:
      log::Infof("%s", message);
      break;
    case timezones::LogLevel::kWarn:
      log::Warnf("%s", message);
      break;
    case timezones::LogLevel::kError:
      log::Errorf("%s", message);
      break;
  }
}

// Who the agent is: its environment, track and id, with whether each was read.
struct Identity {
  // env, track and agentID hold usable values even when reading failed, because ReadIdentity fills
  // in the defaults. The flags and the error exist only so that LogIdentity can report this later.
  std::string env, track, agentID;
  bool envRead = false, trackRead = false;
  errors::Error agentIDError;
};

// Runs before logging is set up, since the telemetry logger needs the agent id and track from
// here. For that reason it logs nothing itself and records what went wrong in the result.
Identity ReadIdentity(config::Config& cfg, const registry::Registry& store) {
  Identity id;
  std::tie(id.env, id.envRead) = cfg.GetEnv();
  if (!id.envRead) id.env = "prod";
  std::tie(id.track, id.trackRead) = cfg.GetTrack();
  if (!id.trackRead) id.track = "alpha";
  auto agentID = store.GetCommonValue("AgentID");
  id.agentID = agentID.value_or(std::string(registry::kDefaultAgentID));
  id.agentIDError = agentID.error();
  return id;
}

// The telemetry behind the log handler and the engine's metrics; all empty or no-op when
// telemetry is off.
struct Telemetry {
  // An empty client means that telemetry is off, and Run tests it before flushing. metrics is set
  // in both cases, so RunEngine may dereference it without a check.
  std::shared_ptr<cloud::TelemetryClient> client;
  std::shared_ptr<cloud::AppInsightLogger> insights;
  std::unique_ptr<cloud::MetricsLogger> metrics;
};

Telemetry StartLogging(const Folders& folders, config::Config& cfg, const Identity& id,
                       const registry::Registry& store) {
  Telemetry t;
  // The environment wins over the configured key. Since a variable set to empty text counts as
  // set, it switches telemetry off even when the configuration has a key.
  const std::string key = Env("TARV_RENOVO_TELEMETRY_KEY").value_or(cfg.GetAppInsightInstrumentationKey());
  if (key.empty()) {
    log::InitLogging(folders.logs, "log.txt");
    log::Infof("Log initialized without app insight");
    t.metrics = std::make_unique<cloud::NopMetricsLogger>();
    return t;
  }
  // Shared with the client's sender thread, which the process-wide log handler keeps alive.
  auto tls = std::make_shared<const certpool::PinnedTls>(certpool::CreateAzureCertPool(),
                                                         HostOf(cloud::kDefaultIngestionEndpoint));
  // One id per start, given to both the log sink and the metrics logger, so that log lines and
  // metrics of the same run can be matched.
  const std::string correlationID = random::Generate(15);
  cloud::TelemetryConfig tc;
  tc.instrumentationKey = key;
  tc.configureHandle = [tls](CURL* handle) { tls->Apply(handle); };
  t.client = std::make_shared<cloud::TelemetryClient>(tc);
  t.insights = std::make_shared<cloud::AppInsightLogger>(
      correlationID, id.agentID, "windows", "amd64", id.track, std::string(kAgentGroupAppID),
      std::string(kSvcVersion), t.client, logger::LogLevel::Info);
  log::InitLogging(folders.logs, "log.txt", {t.insights});
  // Both tags are removed before this function writes its first log line, so that line and the
  // ones after it go out without them.
  t.client->RemoveContextTag("ai.cloud.roleInstance");
  t.client->RemoveContextTag("ai.device.id");
  t.metrics = std::make_unique<cloud::TelemetryMetricsLogger>(
      t.client, std::string(kSvcVersion), correlationID, id.agentID, id.track,
      [store](std::string_view name) { return store.GetCommonValue(name); });
  log::Infof("Log initialized with app insight");
  return t;
}

// Makes up for the warnings ReadIdentity could not write, so it must run after StartLogging.
void LogIdentity(const Identity& id, const Folders& folders, const std::string& installersURL) {
  if (!id.trackRead) log::Warnf("Could not get track, using default track %s", id.track);
  if (!id.envRead) log::Warnf("Could not get env, using default env: %s", id.env);
  if (!id.agentIDError.ok()) {
    log::Warnf("Could not retrieve agentID from registry, using default agentID %s. Error: %s", id.agentID,
               id.agentIDError);
  }
  log::Infof("Notary started with trustDir: %s and serverURL: %s", folders.data, installersURL);
  log::Infof("Env: %s, Track: %s, ServiceName: %s, Version: %s, InstallationId: %s, AgentId: %s", id.env,
             id.track, SvcName(), kSvcVersion, kInstallationID, id.agentID);
}

// Only the exact value "yes" turns the diagnostics on; other values are passed over silently and
// an unreadable one gives a debug line. A failure inside is logged as a warning and does not stop
// the start-up.
void LogProxyDiagnosticsOnRequest(const registry::Registry& store, const std::string& installersURL) {
  auto proxyDebug = store.GetCommonValue("ProxyDebugLogsEnabled");
  if (!proxyDebug.ok()) {
    log::Debugf("Unable to get ProxyDebugLogsEnabled from registry, err: %s", proxyDebug.error());
  } else if (*proxyDebug == "yes") {
    log::Infof("----- Begin proxy debug logs -----");
    if (auto err = PrintProxyDebugLogs(installersURL); !err.ok())
      log::Warnf("Unable to print proxyDebugLogs, err: %s", err);
    log::Infof("----- End proxy debug logs -----");
  }
}

// The periods the engine runs by, read from the common values.
struct Periods {
  std::chrono::seconds interval, refreshTimezone, unusedLimit;
};

// GetPeriodOrDefault hands back a value that is ready to use, along with flags telling whether the
// default was taken or a value below the minimum was raised. The branches here only log those
// flags; none of them changes a period.
Periods ReadPeriods(const registry::Registry& store) {
  auto interval =
      registry::GetPeriodOrDefault(store, "Interval", registry::kDefaultInterval, registry::kMinimumInterval);
  if (interval.fromDefault) {
    log::Debugf("Could not get interval from registry, or it was not set, using defaultInterval, err: %s",
                interval.readError);
  }
  if (interval.raised) {
    log::Warnf(
        "Interval was shorter than minimum allowed interval (%s), using minimumInterval interval instead",
        registry::kMinimumInterval);
  }
  auto refresh = registry::GetPeriodOrDefault(store, "RefreshTimezoneInterval",
                                              registry::kDefaultRefreshTimezoneInterval,
                                              registry::kMinimumRefreshTimezoneInterval);
  if (refresh.fromDefault) {
    log::Debugf(
        "Could not get RefreshTimezoneInterval from registry, or it was not set, using "
        "defaultRefreshTimezoneInterval, err: %s",
        refresh.readError);
  }
  if (refresh.raised) {
    log::Warnf(
        "refreshTimezoneInterval was shorter than minimum allowed refreshTimezoneInterval (%s), using "
        "minimumRefreshTimezoneInterval instead",
        registry::kMinimumRefreshTimezoneInterval);
  }
  // The built-in limit is text, so it goes through ParsePeriod first, and the registry package's
  // own constant steps in if that parsing fails. The result is in turn only the fallback for a
  // missing MaxUnusedTime.
  auto defaultLimit = registry::ParsePeriod(kDefaultUnusedLimit);
  auto unused = registry::GetPeriodOrDefault(store, "MaxUnusedTime",
                                             defaultLimit.value_or(registry::kDefaultUnusedLimit),
                                             registry::kMinimumUnusedLimit);
  if (unused.raised) {
    log::Warnf(
        "Max unused duration was shorter than minimum allowed duration (%s), using minimumUnusedLimit "
        "instead",
        registry::kMinimumUnusedLimit);
  }
  log::Infof("Max time agent can be unused before uninstall: %s", unused.value);
  log::Infof("Timezone for schedules will be refreshed every: %s", refresh.value);
  return Periods{interval.value, refresh.value, unused.value};
}

// downloadDir must be the same folder that EngineSettings gives the engine; both take it from
// folders.download.
download::DownloaderSettings DownloaderSettingsFor(const Folders& folders, const registry::Registry& store,
                                                   const std::optional<std::string>& localRoots) {
  download::DownloaderSettings ds;
  ds.downloadDir = folders.download;
  ds.reqTimeout = kReqDownloadTimeout;
  ds.removeFileAttempts = 5;
  ds.removeFileInterval = 2s;
  ds.downloadAttempts = 1;
  ds.downloadInterval = 2s;
  ds.repositoryBaseURLs = {std::string(config::kRepositoryStageURL), std::string(config::kRepositoryProdURL)};
  // The secret is looked up when the downloader calls this, not while the settings are built. The
  // lambda holds its own copy of store and so does not depend on the caller's reference.
  ds.secret = [store] { return store.GetCommonValue("Secret"); };
  ds.caPem = localRoots;
  return ds;
}

installermeta::InstallationViewer ViewerFor(const std::string& installersURL, const Folders& folders,
                                            const registry::Registry& store, config::Config& cfg,
                                            const std::optional<std::string>& localRoots) {
  // Trust comes in two parts here: the client option for the system's roots and the separate pool
  // for the repository. A local PEM text fills both; without one the option stays unset and the
  // pool holds the Let's Encrypt roots.
  notary::ClientOptions options;
  options.agentID = [store] { return store.GetCommonValue("AgentID"); };
  options.systemRootsPem = localRoots;
  certpool::CertPool repositoryRoots;
  // The two sources are alternatives and are never merged: with local roots configured, the Let's
  // Encrypt pool is not created.
  if (localRoots) {
    repositoryRoots.AppendCertsFromPEM(*localRoots);
  } else {
    repositoryRoots = certpool::CreateLetsEncryptCertPool();
  }
  // Pins from the environment replace the configured ones as a whole; a name that is present only
  // in the configuration is then not pinned.
  const auto pins = Env("TARV_RENOVO_TRUST_PINS") ? ParseTrustPins(*Env("TARV_RENOVO_TRUST_PINS"))
                                                  : cfg.GetTrustPinningCert();
  return installermeta::InstallationViewer(installersURL, pins, folders.data, repositoryRoots, options);
}

// Everything the engine works through; it must outlive the engine.
struct EngineParts {
  // Downloads pass through a chain: the engine calls limiter, limiter is built around
  // fileDownloader, and fileDownloader checks a file through the lambda, which takes an open
  // descriptor and the expected hash to the verifier.
  EngineParts(const Folders& folders, const registry::Registry& store, config::Config& cfg,
              const std::string& installersURL, const std::optional<std::string>& localRoots)
      : fileDownloader(DownloaderSettingsFor(folders, store, localRoots),
                       [v = verifier](int fd, const std::string& hash) { return v.Verify(fd, hash); }),
        limiter(fileDownloader, kMaxInstallAttempts, kErrTimeout),
        viewer(ViewerFor(installersURL, folders, store, cfg, localRoots)),
        runner(folders.installLogs, folders.uninstallLogs),
        zoneHelper(zoneGetter, LogTimezoneMessage) {}

  // The order of these members matters, because C++ initialises them as declared and not as listed
  // in the constructor. The verifier must exist before the downloader's lambda copies it,
  // fileDownloader before limiter, and zoneGetter before zoneHelper.
  signature::Verifier verifier;
  download::FileDownloader fileDownloader;
  download::DownloadLimiter limiter;
  installermeta::InstallationViewer viewer;
  installer::Installer runner;
  timezones::PosixTimeZoneInformationGetter zoneGetter;
  timezones::TimeZoneHelper zoneHelper;
  upgrader::CronScheduler scheduler;
};

// The result borrows much of what it refers to: the pointers lead into parts, telemetry and
// properties, none of which may be moved or destroyed while the engine is using them.
upgrader::UpgraderSettings EngineSettings(std::stop_token stop, const Identity& id,
                                          const registry::Registry& store, EngineParts& parts,
                                          const Periods& periods, Telemetry& telemetry,
                                          upgrader::InsightsProperties& properties, const Folders& folders) {
  upgrader::UpgraderSettings s;
  s.ctx = std::move(stop);
  s.agentID = id.agentID;
  s.interval = periods.interval;
  s.refreshTimezoneInterval = periods.refreshTimezone;
  s.track = id.track;
  s.db = store;
  s.downloader = &parts.limiter;
  s.metadataGetter = &parts.viewer;
  s.installer = &parts.runner;
  s.metricsLogger = telemetry.metrics.get();
  s.sched = &parts.scheduler;
  s.timeZoneHelper = &parts.zoneHelper;
  s.insightsProp = &properties;
  s.agentInstallationID = std::string(kInstallationID);
  s.unusedLimit = periods.unusedLimit;
  s.secondsSupported = false;
  s.allowedAgentRestarts = kAllowedAgentRestarts;
  // The engine gets a copy of the verifier, as the downloader's lambda did, so downloads and the
  // engine check files with the same settings.
  s.verifier = parts.verifier;
  s.downloadDir = folders.download;
  return s;
}

// From the first log line to the stop signal: removes older agent versions, then builds and
// starts the engine.
errors::Error RunEngine(std::stop_token stop, const Folders& folders, const registry::Registry& store,
                        config::Config& cfg, const Identity& id, Telemetry& telemetry) {
  const std::string installersURL = Env("TARV_RENOVO_REPOSITORY_URL").value_or(cfg.GetInstallersURL());
  LogIdentity(id, folders, installersURL);
  LogProxyDiagnosticsOnRequest(store, installersURL);

  // A local repository's roots, when one is configured, stand in for the pinned and the
  // system's roots.
  std::optional<std::string> localRoots;
  // The file is read once, here, and the text is passed on to both the downloader and the
  // repository viewer.
  if (auto caFile = Env("TARV_RENOVO_CA_FILE")) localRoots = ReadFile(*caFile);

  // Downloads land in a folder only the agent may enter; installers run only from there.
  std::error_code ec;
  // An existing folder is no error and keeps its mode, and a new one gets a mode that depends on
  // the umask. The chmod that follows therefore sets 0700 explicitly in both cases.
  fs::create_directories(folders.download, ec);
  ::chmod(folders.download.c_str(), 0700);

  // Declared before properties and engine, so that it is destroyed after them; the engine holds
  // pointers into it.
  EngineParts parts(folders, store, cfg, installersURL, localRoots);
  // Must come before UninstallPreviousVersions, which saves the current CommonPath as the new
  // backup. If a value still marked from an interrupted run, such as "/a__", were there, it would
  // overwrite the saved "/a" and the original would be lost.
  RestoreCommonPath(store);
  // The runner and the metrics logger are already needed here, which is why the parts are built
  // first. An error leaves before the engine exists, so the agent does not start while an older
  // version could not be removed.
  if (auto err = UninstallPreviousVersions(store, parts.runner, *telemetry.metrics, id.track); !err.ok()) {
    return err;
  }

  const Periods periods = ReadPeriods(store);
  // Kept as a local because the settings store only its address. With telemetry off, the logger
  // handed in is a null pointer.
  upgrader::AppInsightProperties properties(telemetry.insights);
  upgrader::Upgrader engine(EngineSettings(stop, id, store, parts, periods, telemetry, properties, folders));
  log::Infof("Starting upgrader with interval %s", periods.interval);
  engine.Start();
  log::Infof("Upgrader started successfully.");

  // Holds this frame, and with it everything the engine points to, until a stop is requested.
  // Nothing notifies the condition variable, and since the predicate is always false a spurious
  // wake-up just waits again. A stop requested earlier makes the wait return at once. Afterwards
  // the locals go in reverse order, engine first.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  return {};
}

}  // namespace

std::string SvcName() {
  return std::string(kProductName) + " " + std::string(kSvcVersion);
}

Folders GetFolders() {
  // Absolute, so that the paths written to the registry and handed to installers stay valid.
  std::error_code ec;
  // A relative override is resolved against the current directory: "run" in /work gives /work/run,
  // and below it Data and Download.
  const fs::path data = fs::absolute(Env("TARV_RENOVO_DATA_DIR").value_or("/var/lib/tarv/renovo-agent"), ec);
  // The version is part of the log path, so each version logs into its own folder, such as
  // 1.4.3/Logs. The data folders carry no version and are shared.
  const fs::path logs = fs::absolute(Env("TARV_RENOVO_LOG_DIR").value_or("/var/log/tarv/renovo-agent"), ec) /
                        std::string(kSvcVersion);
  // The values are matched to the fields of Folders by position. All of them are strings, so a
  // swapped pair would still compile.
  return Folders{(logs / "Logs").string(), (logs / "InstallLogs").string(), (logs / "UninstallLogs").string(),
                 (data / "Data").string(), (data / "Download").string()};
}

// Each step needs the one before: the registry feeds the configuration, both feed the identity,
// and the identity feeds the logging that RunEngine relies on. A registry that does not open is
// reported only through the returned error, as logging has not started yet.
errors::Error Run(std::stop_token stop) {
  const Folders folders = GetFolders();
  auto opened = registry::Registry::New(registry::kBaseKey);
  if (!opened.ok()) return errors::Errorf("failed to open the registry: %w", opened.error());
  const registry::Registry store = *opened;
  // Configuration values are looked up in the registry through this callback. The last two
  // arguments are the same "prod" and "alpha" that ReadIdentity falls back to.
  config::Config cfg([store](std::string_view id, std::string_view name) { return store.GetValue(id, name); },
                     std::string(kInstallationID), "prod", "alpha");

  const Identity identity = ReadIdentity(cfg, store);
  Telemetry telemetry = StartLogging(folders, cfg, identity, store);
  errors::Error result;
  // The callback's return value is not used, so the error comes out through result.
  log::RecoverIfPanicAndExitGracefully(
      "Main", [&] { result = RunEngine(stop, folders, store, cfg, identity, telemetry); });
  // Runs after RunEngine has returned, whether with success or an error, so lines logged while the
  // engine was being torn down are included. telemetry belongs to this function so that it is
  // still there at this point.
  if (telemetry.client) {
    log::Infof("Flushing logs to backend");
    telemetry.client->Flush();
  }
  return result;
}

}  // namespace renovo::agent
