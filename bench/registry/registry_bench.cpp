// Cost of the registry's basic operations: a durable write (two fsyncs and a rename
// under the store lock), a read, and a read whose key names differ in case. The anchor
// beside them does the least a durable replace of one file can do: write, fsync, rename,
// fsync of the folder, with no lock, no parsing and no encoding.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"

namespace {

namespace reg = tarv::platform::registry;

struct Store {
  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarv-reg-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    registry.emplace(*reg::Registry::open(root));
    (void)registry->create_key(kKey);
    for (int i = 0; i < 20; ++i)
      (void)registry->set_value(kKey, "Value" + std::to_string(i), reg::Value::sz("some text"));
  }
  ~Store() { std::filesystem::remove_all(root); }

  static constexpr const char* kKey = "HKLM\\SOFTWARE\\Tarv\\Deployments\\App\\UpdateConfiguration";
  std::filesystem::path root;
  std::optional<reg::Registry> registry;
};

void SetValue(benchmark::State& state) {
  Store store;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto st = store.registry->set_value(Store::kKey, "DownloadProgress",
                                        reg::Value::sz(std::to_string(i++) + "/1000000"));
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
}
BENCHMARK(SetValue)->Unit(benchmark::kMicrosecond);

void GetValue(benchmark::State& state) {
  Store store;
  for (auto _ : state) benchmark::DoNotOptimize(store.registry->get_string(Store::kKey, "Value7"));
}
BENCHMARK(GetValue)->Unit(benchmark::kMicrosecond);

void GetValueOtherCase(benchmark::State& state) {
  Store store;
  for (auto _ : state)
    benchmark::DoNotOptimize(store.registry->get_string(
        "hklm\\software\\tarv\\deployments\\app\\updateconfiguration", "value7"));
}
BENCHMARK(GetValueOtherCase)->Unit(benchmark::kMicrosecond);

// The same bytes a write of the key leaves on disk, replaced durably by hand.
void DurableReplaceByHand(benchmark::State& state) {
  Store store;
  const std::filesystem::path dir = store.root / "by-hand";
  std::filesystem::create_directories(dir);
  const std::string text(512, 'v');
  const std::string file = (dir / "values").string(), temp = (dir / "values.tmp").string();
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir_fd >= 0 && ::fsync(dir_fd) == 0;
    if (dir_fd >= 0) ::close(dir_fd);
    if (!ok) state.SkipWithError("durable replace failed");
  }
}
BENCHMARK(DurableReplaceByHand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
