// Figures for the repository client and the downloader:
//  - one signature check per scheme the metadata uses;
//  - canonical JSON and signature verification of a targets role with many targets;
//  - the whole metadata chain verified from the cache, and fetched over loopback HTTPS;
//  - a large installer (RENOVO_BENCH_BYTES, default 1 GiB) downloaded and verified,
//    beside `curl` and `sha512sum` on the same file in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <random>

#include "renovo/pkg/download/downloader.h"
#include "renovo/pkg/notary/canonical_json.h"
#include "renovo/pkg/notary/notary.h"
#include "renovo/pkg/notary/tests/test_repository.h"
#include "renovo/pkg/signature/verify.h"

namespace renovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets the size of the targets document, and with it the cost of parsing, canonical encoding and
// hashing in the benchmarks that read that role.
constexpr int kTargets = 2000;

// A published repository with kTargets top-level targets and one delegated target.
struct Fixture {
  testing::TestRepository repo;
  testing::TempDir cache;
  // Names the root key that the client must find for "tarv"; it is the key of the shared test
  // material, from which the tests' certificates come too.
  notary::TrustPins pins{{"tarv", {testing::SharedMaterial().KeyId("root")}}};
  notary::ClientOptions options;
  Fixture() {
    json targets = json::object();
    for (int i = 0; i < kTargets; ++i) {
      targets["grp/app" + std::to_string(i) + "/amd64/windows/alpha"] = {
          {"content", "installer " + std::to_string(i)},
          {"custom",
           {{"AppID", "app" + std::to_string(i)},
            {"Version", "1.0." + std::to_string(i)},
            {"DownloadURL", "https://example.com/app.exe"},
            {"Args", {"/S"}}}}};
    }
    // The second name is published under a delegation and not among the top-level targets, so
    // looking it up takes the client one role further down the chain.
    repo.Publish(
        {{"targets", targets}, {"delegated", {{"grp/other/amd64/windows/alpha", {{"content", "x"}}}}}});
    // Must be set before Fill, which passes the options on to GetTargets.
    options.agentID = [] { return errors::Result<std::string>(std::string("bench-agent")); };
    // A real fetch leaves the verified metadata in the cache folder, where BM_ChainFromCache later
    // reads it.
    Fill(cache.path());
  }
  // Asks for one top-level and one delegated target, so a complete answer has two entries.
  errors::Result<std::vector<notary::Target>> Get(const std::string& trustDir) {
    return notary::GetTargets({"grp/app7/amd64/windows/alpha", "grp/other/amd64/windows/alpha"}, trustDir,
                              repo.Url(), pins, testing::SharedMaterial().caPem, options);
  }
  void Fill(const fs::path& trustDir) {
    // Without a filled cache the later figures would measure something else, so the process ends
    // here.
    if (!Get(trustDir.string()).ok()) std::abort();
  }
};

// Built on the first call and then shared, so the 2000 targets are published and fetched once per
// process.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// The role picks both the metadata file and the entry in the root's role table. Reading and
// parsing happen before the loop, so only the threshold check is timed.
void BM_SignatureCheck(benchmark::State& state, const char* role) {
  const std::string raw = testing::ReadText(Shared().repo.dir() / (std::string(role) + ".json"));
  const json envelope = json::parse(raw);
  auto root = notary::ParseRoot(testing::ReadText(Shared().repo.dir() / "root.json"));
  // A reference into the parsed root, which therefore has to stay alive for the whole loop.
  const auto& keys = root.value->keys;
  const std::string roleName = role;
  for (auto _ : state) {
    benchmark::DoNotOptimize(notary::VerifyThreshold(envelope, keys, root.value->roles.at(roleName), roleName,
                                                     std::chrono::system_clock::now()));
  }
}
// The middle argument only labels the result; the last one is the role that is really checked.
BENCHMARK_CAPTURE(BM_SignatureCheck, ecdsa_x509_root, "root");
BENCHMARK_CAPTURE(BM_SignatureCheck, ecdsa_timestamp, "timestamp");
BENCHMARK_CAPTURE(BM_SignatureCheck, rsapss_snapshot, "snapshot");

void BM_CanonicalTargets(benchmark::State& state) {
  const json envelope = json::parse(testing::ReadText(Shared().repo.dir() / "targets.json"));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = notary::Canonical(envelope["signed"]);
    // Counts the canonical output, not the file read, so the reported rate is encoded bytes per
    // second.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["targets"] = kTargets;
}
BENCHMARK(BM_CanonicalTargets)->Unit(benchmark::kMillisecond);

// Parsing plus the Ed25519 check of a targets role of kTargets targets.
void BM_VerifyTargetsRole(benchmark::State& state) {
  const std::string raw = testing::ReadText(Shared().repo.dir() / "targets.json");
  auto root = notary::ParseRoot(testing::ReadText(Shared().repo.dir() / "root.json"));
  for (auto _ : state) {
    // Parsing is inside the loop here, unlike in BM_SignatureCheck, so the figure is the full cost
    // of going from text to a verified role.
    auto targets = notary::ParseTargets(raw);
    benchmark::DoNotOptimize(notary::VerifyThreshold(targets.value->document, root.value->keys,
                                                     root.value->roles.at("targets"), "targets",
                                                     std::chrono::system_clock::now()));
  }
  // This rate is based on the raw file text, while BM_CanonicalTargets counts encoded bytes; the
  // two rates do not share a base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_VerifyTargetsRole)->Unit(benchmark::kMillisecond);

// The whole chain (root, timestamp, snapshot, targets, delegation) from the cache.
void BM_ChainFromCache(benchmark::State& state) {
  for (auto _ : state) {
    // A new object for each iteration, so that no role verified in one pass is still held in
    // memory for the next.
    notary::Repository repo(Shared().cache.path().string(), "tarv", std::nullopt, Shared().pins);
    auto found = repo.GetTargetByName("grp/other/amd64/windows/alpha");
    if (!found.ok()) state.SkipWithError(found.error().Text().c_str());
  }
}
BENCHMARK(BM_ChainFromCache)->Unit(benchmark::kMillisecond);

// GetTargets over loopback HTTPS: ping, metadata of every role, verification, cache write.
void BM_GetTargetsOverHttps(benchmark::State& state) {
  for (auto _ : state) {
    // Works on the folder that the fixture has already filled, so this is the cost of a repeated
    // call and not of a first one.
    auto targets = Shared().Get(Shared().cache.path().string());
    if (!targets.ok() || targets->size() != 2) state.SkipWithError("GetTargets failed");
  }
}
// Waiting on the socket takes no processor time from the calling thread, so the wall clock is the
// one that counts.
BENCHMARK(BM_GetTargetsOverHttps)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- A large installer ---------------------------------------------------------------

int64_t BenchBytes() {
  // Read again at each call: the file's length, the expected size and the byte rates all depend on
  // getting the same value. Text that is not a number gives 0 from atoll.
  const char* env = std::getenv("RENOVO_BENCH_BYTES");
  return env != nullptr ? std::atoll(env) : (int64_t{1} << 30);
}

// Writes the file, hashes it and then serves it. The server's callback keeps this object's
// address, so the object must not move; SharedInstaller holds it in a static. The server is the
// last member and so is destroyed before the folder it serves from.
struct Installer {
  testing::TempDir dir;
  fs::path file = dir.path() / "installer.bin";
  std::string hash;
  std::unique_ptr<testing::HttpsServer> server;
  Installer() {
    std::ofstream out(file, std::ios::binary);
    // A fixed seed gives the same bytes, and so the same hash, on every run of the same size.
    std::mt19937_64 random(42);
    // 1 << 17 values of 8 bytes make 1 MiB, the step of the loop below.
    std::vector<uint64_t> block(1 << 17);
    for (int64_t written = 0; written < BenchBytes(); written += 1 << 20) {
      for (auto& v : block) v = random();
      // The last block is cut to what remains: for 1.5 MiB the first write is 1048576 bytes and
      // the second min(1048576, 524288) = 524288.
      out.write(reinterpret_cast<const char*>(block.data()),
                std::min<std::streamsize>(1 << 20, BenchBytes() - written));
    }
    // Flushes the stream; the hash below is read through a separate descriptor and would miss
    // bytes still in the buffer.
    out.close();
    const int fd = ::open(file.c_str(), O_RDONLY);
    hash = signature::Sha512Hex(fd).value();
    ::close(fd);
    // For curl, which takes its CA from a file; the downloader gets the same PEM as a string.
    testing::WriteText(dir.path() / "ca.pem", testing::SharedMaterial().caPem);
    server = std::make_unique<testing::HttpsServer>(testing::SharedMaterial().certPem,
                                                    testing::SharedMaterial().keyPem,
                                                    [this](const testing::Incoming&) {
                                                      testing::Reply reply;
                                                      reply.bodyFile = file.string();
                                                      return reply;
                                                    });
  }
};

Installer& SharedInstaller() {
  static Installer i;
  return i;
}

// A high-water mark that never falls during the life of the process; Linux gives it in KiB.
long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  Installer& installer = SharedInstaller();
  download::DownloaderSettings settings;
  settings.downloadDir = (installer.dir.path() / "Download").string();
  settings.caPem = testing::SharedMaterial().caPem;
  download::FileDownloader downloader(
      settings, [](int fd, const std::string& h) { return signature::Verifier().Verify(fd, h); });
  // Taken after the installer is built, so the peak of generating and hashing it belongs to the
  // baseline. A download that stays below that peak shows a growth of 0; going from 204800 to
  // 215040 KiB shows 10 MiB.
  const long rssBefore = MaxRssKiB();
  for (auto _ : state) {
    auto path = downloader.Download({}, "setup.bin", installer.server->Url("/installer.bin"), installer.hash,
                                    BenchBytes(), "grp", "app", nullptr);
    if (!path.ok()) state.SkipWithError(path.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * BenchBytes());
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(MaxRssKiB() - rssBefore) / 1024.0;
}
// A fixed count keeps the library from choosing its own number of repetitions of a transfer that
// is 1 GiB by default.
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Gives the command's exit code, or -1 if a signal ended it or it could not be started, so that 0
// always means success.
int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same work done by `curl` (download) followed by `sha512sum` (digest).
void BM_CurlThenSha512sum(benchmark::State& state) {
  Installer& installer = SharedInstaller();
  const std::string out = (installer.dir.path() / "curl.bin").string();
  for (auto _ : state) {
    // The digest runs only if curl succeeded; both commands are waited for, so their times add up.
    if (Run("curl -sS --cacert " + (installer.dir.path() / "ca.pem").string() + " -o " + out + " " +
            installer.server->Url("/installer.bin")) != 0 ||
        Run("sha512sum " + out + " > /dev/null") != 0) {
      state.SkipWithError("curl or sha512sum failed");
    }
  }
  // Each byte counts once although it is both downloaded and hashed, as in BM_DownloadAndVerify,
  // so the two rates can be compared.
  state.SetBytesProcessed(state.iterations() * BenchBytes());
}
BENCHMARK(BM_CurlThenSha512sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace renovo

BENCHMARK_MAIN();
