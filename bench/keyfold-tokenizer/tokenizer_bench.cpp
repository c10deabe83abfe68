// Token exchanges of the tokenizer on its cached path over TLS with
// keep-alive, one connection per benchmark thread, beside the machine's RSA
// signing limit: every exchange signs one RS256 JWT, so `openssl speed -multi
// <cores> rsa2048` (measured at the start of the same run) bounds the rate.
// The counter "of_rsa_limit" is exchanges per second over that limit.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "keyfold/internal/oauth2/tests/fixture.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/internal/tokenizer/handler.h"
#include "keyfold/pkg/middleware/limiter.h"

namespace keyfold::tokenizer {
namespace {

using namespace std::chrono_literals;
namespace http = net::http;
using namespace oauth2::testing;

constexpr const char* kClient = "11111111-1111-4111-8111-111111111111";

double g_rsaSignPerSecond = 0;

// CPU seconds this process has used, all threads.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The "sign/s" figure of `openssl speed -multi <cores> rsa2048`, 0 when unknown.
double MeasureRsaSignLimit(unsigned cores) {
  std::string command = "openssl speed -seconds 3 -multi " + std::to_string(cores) + " rsa2048 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  // "rsa 2048 bits 0.000165s 0.000010s   6048.0  95714.0"
  auto at = output.rfind("rsa 2048 bits");
  if (at == std::string::npos) return 0;
  std::istringstream line(output.substr(at + 13));
  std::string signTime, verifyTime;
  double signPerSecond = 0;
  line >> signTime >> verifyTime >> signPerSecond;
  return signPerSecond;
}

struct Bench {
  Bench() {
    clients->Put(MakeClient(kClient, false));
    oauth2::ProviderConfig pc;
    pc.GlobalSecret.assign(32, 3);
    provider = std::make_shared<oauth2::Provider>(pc, clients, *jwt::GenerateRsaKey(2048));
    auto request = provider->NewAccessRequest(oauth2::HttpInput{"POST",
                                                                "application/x-www-form-urlencoded",
                                                                BasicHeader(kClient, kSecret),
                                                                {{"grant_type", "client_credentials"}}},
                                              std::make_shared<oauth2::Session>());
    if (!request) throw std::runtime_error(request.error().DescriptionWithHint());
    accessToken = provider->NewAccessResponse(*request)->AccessToken;

    if (!chain->Append(*rsa_keys::GenerateRSAKey())) throw std::runtime_error("no signing key");
    limiter = *middleware::NewLimiter(logging::Logger(), 1 << 30, 180s, 300s, 1e9);
    router = router::New(logging::Logger(), limiter, conf);
    config::CloudConfiguration cloud;  // no key-set URL: cloud JWTs are not exercised here
    auth = std::make_unique<Handler>(logging::Logger(), chain, provider,
                                     std::make_shared<CloudVerifier>(logging::Logger(), cloud, nullptr));
    auth->RegisterRoutes(*router);
    pair = MakeSelfSignedCertificate();
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    server = std::make_unique<LocalHttpsServer>(*router, pair, 4, cores);
  }

  config::Configuration conf;
  std::shared_ptr<MemoryClients> clients = std::make_shared<MemoryClients>();
  std::shared_ptr<oauth2::Provider> provider;
  std::string accessToken;
  std::shared_ptr<KeyChain> chain = std::make_shared<KeyChain>();
  std::shared_ptr<middleware::Limiter> limiter;
  std::unique_ptr<router::Router> router;
  std::unique_ptr<Handler> auth;
  CertificatePair pair;
  std::unique_ptr<LocalHttpsServer> server;
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

void BM_ExchangeCachedAccessToken(benchmark::State& state) {
  auto& bench = Shared();
  TlsClient client(bench.server->Port(), bench.pair.certPem);
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + bench.accessToken}};
  if (client.Send(http::verb::get, "/v1/auth", "", headers).result_int() != 200) {
    state.SkipWithError("the exchange failed");
    return;
  }
  double cpuAtStart = state.thread_index() == 0 ? ProcessCpuSeconds() : 0;
  for (auto _ : state) {
    auto res = client.Send(http::verb::get, "/v1/auth", "", headers);
    if (res.result_int() != 200) {
      state.SkipWithError("the exchange failed");
      break;
    }
    benchmark::DoNotOptimize(res.body().data());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Server and clients together: a figure that does not depend on how
    // much of the machine other work leaves to this run.
    double cpu = ProcessCpuSeconds() - cpuAtStart;
    if (cpu > 0) {
      state.counters["exchanges_per_cpu_s"] = static_cast<double>(state.iterations()) * state.threads() / cpu;
    }
  }
  if (g_rsaSignPerSecond > 0) {
    state.counters["rsa2048_sign_per_s"] =
        benchmark::Counter(g_rsaSignPerSecond, benchmark::Counter::kAvgThreads);
    state.counters["of_rsa_limit"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / g_rsaSignPerSecond, benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_ExchangeCachedAccessToken)->ThreadRange(1, 64)->UseRealTime();

// The signing step alone: claims, key id and RS256 signature.
void BM_SignJwt(benchmark::State& state) {
  auto& bench = Shared();
  oauth2::IntrospectionResponse result;
  result.Active = true;
  result.ClientID = kClient;
  auto key = *bench.chain->GetSigningKey();
  for (auto _ : state) benchmark::DoNotOptimize(Sign(key, *result.MakeJWT()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignJwt)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace keyfold::tokenizer

int main(int argc, char** argv) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  keyfold::tokenizer::g_rsaSignPerSecond = keyfold::tokenizer::MeasureRsaSignLimit(cores);
  std::printf("openssl speed -multi %u rsa2048: %.0f sign/s (%.0f per core)\n", cores,
              keyfold::tokenizer::g_rsaSignPerSecond, keyfold::tokenizer::g_rsaSignPerSecond / cores);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
