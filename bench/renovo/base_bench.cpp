// Caller-side cost of logging and the registry contract's reads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "renovo/pkg/log/log.h"
#include "renovo/pkg/registry/registry.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/renovo-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// One Infof with two arguments into a handler whose file sink rotates at 1,000,000 bytes;
// the processing thread writes while the caller goes on. The last iteration waits for the
// queue, so the figure includes the sink's sustained rate once the queue is full.
void BM_LogInfofToFile(benchmark::State& state) {
  TempDir dir;
  auto file = renovo::logger::FileLogger::New(dir.path, "log.txt", 1000000, 2);
  renovo::logger::Handler handler(renovo::logger::LogLevel::Info, {file.value()});
  int64_t i = 0;
  for (auto _ : state) {
    handler.Log(
        renovo::logger::LogLevel::Info,
        renovo::errors::Sprintf("Download progress for %s: %d/%d", "5b8f2a3c-1d4e-4f6a", ++i, 1000000),
        std::source_location::current());
  }
  handler.WaitForLogging();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfofToFile)->UseRealTime();

// A call below the level: the cost every debug statement has in production.
void BM_LogBelowLevel(benchmark::State& state) {
  renovo::logger::Handler handler(renovo::logger::LogLevel::Info, {});
  for (auto _ : state) {
    handler.Log(renovo::logger::LogLevel::Debug, std::string(), std::source_location::current());
  }
}
BENCHMARK(BM_LogBelowLevel);

// GetApplicationData of one registered application: two key reads on the store.
void BM_GetApplicationData(benchmark::State& state) {
  TempDir dir;
  auto platform = tarv::platform::registry::Registry::open(dir.path).value();
  auto store = renovo::registry::Registry::New(platform, renovo::registry::kBaseKey);
  (void)platform.create_key(store.DeploymentsKey());
  (void)store.RegisterApplication(
      "app", {{{"GroupName", "qov"},
               {"AppId", "Chorvel"},
               {"Track", "alpha"},
               {"Name", "Chorvel"},
               {"Version", "1.0.0"}},
              {{"UpdateNow", "no"}, {"NewVersion", "1.0.1"}, {"FilePath", "/d/setup.exe"}}});
  for (auto _ : state) {
    auto data = store.GetApplicationData("app");
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_GetApplicationData);

}  // namespace

BENCHMARK_MAIN();
