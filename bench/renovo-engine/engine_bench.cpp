// Benchmarks of the update engine: one detection pass over a growing number of registered
// applications against a signed repository on loopback (one repository query per pass, the
// registry read once per record and application), and the version comparison.
#include <benchmark/benchmark.h>

#include "renovo/pkg/log/log.h"
#include "renovo/pkg/notary/tests/test_repository.h"
#include "renovo/pkg/upgrader/upgrader.h"

namespace {

using namespace renovo;
namespace preg = tarv::platform::registry;

// Reports a fixed "Etc/UTC", so the time zone helper used by the engine gives the same answers
// whatever the host's own zone is.
class NoZone : public timezones::TimeZoneInformationGetter {
 public:
  errors::Result<std::string> GetTimeZoneInformation() override { return std::string("Etc/UTC"); }
};

// Everything up to the loop runs once per benchmark call and is not timed; the figure covers
// DetectUpdates alone.
void BM_DetectionPass(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  // Declared first and so destroyed last: the log, the registry store and the viewer's data folder
  // all have paths below it.
  testing::TempDir dir;
  log::InitLogging(dir.path().string(), "log.txt");
  auto store = preg::Registry::open(dir.path() / "registry").value();
  auto db = registry::Registry::New(store, registry::kBaseKey);
  (void)store.create_key(db.DeploymentsKey());
  (void)store.create_key(db.CommonKey());
  // Each registration has its own key, "app-0", "app-1" and so on, but the same GroupName, AppId
  // and Track, so one published target answers for all of them. Their version equals the published
  // 2.0.0, which leaves no newer version to find.
  for (int i = 0; i < apps; ++i) {
    (void)db.RegisterApplication(
        "app-" + std::to_string(i),
        {{{"GroupName", "grp"}, {"AppId", "app"}, {"Track", "alpha"}, {"Name", "App"}, {"Version", "2.0.0"}},
         {}});
  }
  testing::TestRepository repo;
  nlohmann::json custom = {{"AppID", "app"},         {"AppName", "App"},
                           {"FileName", "setup.sh"}, {"Version", "2.0.0"},
                           {"Track", "alpha"},       {"DownloadURL", "https://127.0.0.1:1/setup.sh"}};
  if (!repo.Publish(
          {{"targets", {{"grp/app/amd64/windows/alpha", {{"content", "x"}, {"custom", custom}}}}}})) {
    state.SkipWithError("could not publish the repository");
    return;
  }
  notary::ClientOptions options;
  options.agentID = [] { return errors::Result<std::string>(std::string("bench")); };
  options.systemRootsPem = testing::SharedMaterial().caPem;
  certpool::CertPool roots;
  roots.AppendCertsFromPEM(testing::SharedMaterial().caPem);
  installermeta::InstallationViewer viewer(repo.Url(), {{"tarv", {testing::SharedMaterial().KeyId("root")}}},
                                           (dir.path() / "Data").string(), roots, options);
  cloud::NopMetricsLogger metrics;
  upgrader::CronScheduler scheduler;
  NoZone zone;
  timezones::TimeZoneHelper zoneHelper(zone, [](timezones::LogLevel, const std::string&) {});
  // The settings hold bare pointers to the viewer, metrics, scheduler and zone helper. These are
  // locals declared before the engine, so they are destroyed after it.
  upgrader::UpgraderSettings s;
  s.track = "alpha";
  s.db = db;
  s.metadataGetter = &viewer;
  s.metricsLogger = &metrics;
  s.sched = &scheduler;
  s.timeZoneHelper = &zoneHelper;
  upgrader::Upgrader engine(std::move(s));
  for (auto _ : state) {
    // A range-based loop over the state does not end by itself after SkipWithError, hence the
    // break.
    if (auto err = engine.DetectUpdates(); !err.ok()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetLabel(std::to_string(apps) + " applications");
}
// The difference between the runs shows the cost of an added application: (time for 50 - time for
// 1) / 49.
BENCHMARK(BM_DetectionPass)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_IsNewVersion(benchmark::State& state) {
  for (auto _ : state) {
    // Both sides have the numbers 1.4.3, so these alone cannot settle the comparison and the
    // suffix has to be looked at too.
    benchmark::DoNotOptimize(upgrader::IsNewVersion("v1.4.3-beta.2+build.7", "1.4.3"));
  }
}
BENCHMARK(BM_IsNewVersion);

}  // namespace

BENCHMARK_MAIN();
