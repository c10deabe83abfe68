// Client store figures with 100 000 clients stored: registrations and look-ups
// per second, and the time and peak memory of a backup of the whole store;
// and whole registrations through the endpoint's handler, bcrypt included.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "keyfold/internal/config/config.h"
#include "keyfold/internal/storage/archiver.h"
#include "keyfold/internal/storage/client_handler.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/internal/validators/validators.h"

namespace keyfold::storage {
namespace {

// Sizes the shared store and is also the first index BM_RegisterClient uses, so its client names
// carry on after 0 to 99999.
constexpr int kStoredClients = 100000;

// Builds a client from its index: 0, 4, 8 and so on are public, with no secret and auth method
// "none", the rest confidential. The ID is random, so the same index gives a different client on
// each call.
models::Client MakeClient(int i) {
  models::Client c;
  c.Type = i % 4 == 0 ? models::kPublicClient : models::kConfidentialClient;
  c.ID = models::Uuid::NewRandomV4().value();
  c.RedirectURIs = {"https://app" + std::to_string(i) + ".example/callback"};
  c.ResponseTypes = {"code"};
  c.GrantTypes = {"authorization_code", "refresh_token"};
  c.ApplicationType = "web";
  c.ClientName = "Client " + std::to_string(i);
  c.ClientDescription = "Benchmark client number " + std::to_string(i);
  c.TokenEndpointAuthMethod = c.Type == models::kPublicClient ? "none" : "client_secret_basic";
  // A filler of 7 + 53 = 60 characters, the length of a bcrypt hash, so the record has a realistic
  // size without the cost of hashing.
  if (c.Type == models::kConfidentialClient) c.HashedClientSecret = "$2b$10$" + std::string(53, 'h');
  return c;
}

// One store of 100 000 clients shared by all benchmarks of the run.
struct Store {
  Store() {
    // mkdtemp writes the final name into this array, so it must be writable; dataDir keeps a copy
    // of it.
    char pattern[] = "/tmp/keyfold-bench-XXXXXX";
    dataDir = ::mkdtemp(pattern);
    db = std::move(NewEmbeddedDatabase(dataDir, std::chrono::hours(24), logging::Logger())).value();
    for (int i = 0; i < kStoredClients; ++i) {
      auto c = MakeClient(i);
      ids.push_back(c.GetID());
      (void)db->AddClient(c);
    }
  }
  ~Store() {
    // The database must go before its directory is removed; left to the member destructors, it
    // would still exist during remove_all.
    db.reset();
    std::filesystem::remove_all(dataDir);
  }
  std::string dataDir;
  std::unique_ptr<EmbeddedDatabase> db;
  std::vector<std::string> ids;
};

// The first caller fills the store before its timed loop; threads arriving meanwhile wait, as
// initialisation of a local static is thread-safe.
Store& SharedStore() {
  static Store store;
  return store;
}

// The number follows the six characters of the label; stol skips the blanks before it and stops at
// the unit. 0 when the line is not found.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_RegisterClient(benchmark::State& state) {
  auto& store = SharedStore();
  int i = kStoredClients;
  // Kept so that the run can take its own clients out again and not leave a larger store to the
  // next one.
  std::vector<std::string> added;
  for (auto _ : state) {
    auto c = MakeClient(i++);
    if (!store.db->AddClient(c).ok()) state.SkipWithError("AddClient failed");
    added.push_back(c.GetID());
  }
  for (const auto& id : added) (void)store.db->DeleteClient(id);  // after the timed loop
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterClient)->UseRealTime();

// A confidential registration as the endpoint does it: decode, validate, hash the secret (bcrypt cost 10),
// store.
void BM_RegisterEndpoint(benchmark::State& state) {
  auto& store = SharedStore();
  // The deleter does nothing because the shared store owns the database; a normal one would delete
  // it a second time.
  std::shared_ptr<ClientStorer> clients(store.db.get(), [](ClientStorer*) {});
  auto validator = std::make_shared<validator::Validator>(validators::NewValidator().value());
  ClientHandler handler(logging::Logger(), clients, validator);
  for (auto _ : state) {
    net::Request req;
    req.message.method(net::http::verb::post);
    req.message.body() =
        R"({"grant_types":["client_credentials"],"client_name":"Bench","token_endpoint_auth_method":"client_secret_basic"})";
    net::Response res;
    handler.RegisterClient(req, res);
    if (res.result_int() != 201) state.SkipWithError("registration failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterEndpoint)->UseRealTime()->Unit(benchmark::kMillisecond);
// Each of the 8 threads builds its own handler and validator; only the store is shared.
BENCHMARK(BM_RegisterEndpoint)->UseRealTime()->Unit(benchmark::kMillisecond)->Threads(8);

void BM_FindClient(benchmark::State& state) {
  auto& store = SharedStore();
  std::size_t i = 0;
  for (auto _ : state) {
    // The prime step 7919 shares no factor with 100000, so the look-ups jump about yet reach every
    // stored ID once before repeating: 0, 7919, 15838, and at i = 13, 2947.
    auto c = store.db->FindClient(store.ids[(i++ * 7919) % store.ids.size()]);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindClient)->UseRealTime();
BENCHMARK(BM_FindClient)->UseRealTime()->Threads(4);

void BM_Backup(benchmark::State& state) {
  auto& store = SharedStore();
  Archiver archiver(*store.db, store.dataDir);
  // Read before the backups start, as the baseline that is taken off their peak.
  long before = ResidentKiB();
  // Resets the peak resident size so that VmHWM shows the backup's own peak.
  std::ofstream("/proc/self/clear_refs") << "5";
  for (auto _ : state) {
    auto folder = archiver.DoBackup();
    if (!folder.ok()) state.SkipWithError("backup failed");
    // Measuring and deleting the backup stay out of the timing; deleting it also stops copies
    // piling up on disk.
    state.PauseTiming();
    state.counters["bak_MiB"] = static_cast<double>(std::filesystem::file_size(
                                    std::filesystem::path(folder.value()) / "database.bak")) /
                                (1 << 20);
    std::filesystem::remove_all(folder.value());
    state.ResumeTiming();
  }
  // KiB to MiB: a baseline of 512000 and a peak of 614400 give 100.
  state.counters["peak_extra_MiB"] = static_cast<double>(PeakResidentKiB() - before) / 1024;
  state.counters["clients"] = kStoredClients;
}
BENCHMARK(BM_Backup)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace keyfold::storage

BENCHMARK_MAIN();
