// Token issuing and introspection of the identity provider over TLS with
// keep-alive: each benchmark thread holds one connection to an in-process
// public listener (the same router, middleware chain and blocking pool as the
// program). Client credentials act as the local "root" account through NSS
// and the shadow file, as in production; the confidential client's secret is
// checked with bcrypt once and then from the verified-secret cache.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "keyfold/internal/oauth2/handlers.h"
#include "keyfold/internal/oauth2/tests/fixture.h"
#include "keyfold/internal/oauth2/tests/tls_server.h"
#include "keyfold/pkg/middleware/limiter.h"

namespace keyfold::oauth2::testing {
namespace {

using namespace std::chrono_literals;
namespace http = net::http;

constexpr const char* kClient = "11111111-1111-4111-8111-111111111111";

class RootMapper : public auth::ClientMapper {
 public:
  util::Result<auth::Account> GetByClientID(std::string_view) const override {
    return auth::NewAccount("root", "");
  }
};

struct Bench {
  Bench() {
    conf.Server.MaxContentLength = 1 << 20;
    conf.Server.RefreshTokenMaxLifetime = 24h;
    clients->Put(MakeClient(kClient, false));
    ProviderConfig pc;
    pc.GlobalSecret.assign(32, 3);
    provider = std::make_shared<Provider>(pc, clients, *jwt::GenerateRsaKey(2048));
    limiter = *middleware::NewLimiter(logging::Logger(), 1 << 30, 180s, 300s, 1e9);
    router = router::New(logging::Logger(), limiter, conf);
    token =
        std::make_unique<TokenHandler>(provider, logging::Logger(), std::make_shared<auth::LoginHandler>(),
                                       conf, std::make_shared<RootMapper>());
    introspect = std::make_unique<IntrospectHandler>(provider, logging::Logger());
    token->RegisterRoutes(*router);
    introspect->RegisterRoutes(*router);
    pair = MakeSelfSignedCertificate();
    server = std::make_unique<LocalHttpsServer>(*router, pair, 4, 16);
  }

  config::Configuration conf;
  std::shared_ptr<MemoryClients> clients = std::make_shared<MemoryClients>();
  std::shared_ptr<Provider> provider;
  std::shared_ptr<middleware::Limiter> limiter;
  std::unique_ptr<router::Router> router;
  std::unique_ptr<TokenHandler> token;
  std::unique_ptr<IntrospectHandler> introspect;
  CertificatePair pair;
  std::unique_ptr<LocalHttpsServer> server;
};

Bench& Shared() {
  static Bench* bench = new Bench();  // lives until exit: threads of the server keep running
  return *bench;
}

const std::vector<std::pair<std::string, std::string>>& Basic() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Authorization", BasicHeader(kClient, kSecret)}};
  return headers;
}

void BM_TokenClientCredentials(benchmark::State& state) {
  Bench& bench = Shared();
  TlsClient client(bench.server->Port(), bench.pair.certPem);
  for (auto _ : state) {
    auto res = client.Send(http::verb::post, "/v1/token", "grant_type=client_credentials", Basic());
    if (res.result_int() != 200) state.SkipWithError(res.body().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Introspect(benchmark::State& state) {
  Bench& bench = Shared();
  TlsClient client(bench.server->Port(), bench.pair.certPem);
  auto issued = client.Send(http::verb::post, "/v1/token", "grant_type=client_credentials", Basic());
  std::string body = "token=" + nlohmann::json::parse(issued.body())["access_token"].get<std::string>();
  for (auto _ : state) {
    auto res = client.Send(http::verb::post, "/v1/introspect", body, Basic());
    if (res.result_int() != 200) state.SkipWithError(res.body().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The provider alone, without HTTP, TLS or account look-ups.
void BM_ProviderClientCredentials(benchmark::State& state) {
  Bench& bench = Shared();
  HttpInput input{"POST",
                  "application/x-www-form-urlencoded",
                  BasicHeader(kClient, kSecret),
                  {{"grant_type", "client_credentials"}}};
  for (auto _ : state) {
    auto request = bench.provider->NewAccessRequest(input, std::make_shared<Session>());
    auto response = bench.provider->NewAccessResponse(*request);
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}

std::size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory of live tokens: a fresh provider issues `range(0)` client-credentials
// access tokens for root (the session the token route builds: user, SIDs,
// groups, issuer) from 8 threads, all of them still valid. Counters: resident
// bytes the process grew by per token, bytes of each token's stored record
// and key, and their ratio.
void BM_MemoryOfLiveTokens(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kThreads = 8;
  auto clients = std::make_shared<MemoryClients>();
  clients->Put(MakeClient(kClient, false));
  ProviderConfig pc;
  pc.GlobalSecret.assign(32, 3);
  pc.AccessTokenLifespan = 1h;
  auto login = std::make_shared<auth::LoginHandler>();
  auto user = login->Find(logging::Logger(), "root");
  auto info = user ? login->GetUserInfo(logging::Logger(), *user, nullptr) : util::Result<auth::UserInfo>(user.error());
  if (!info) return state.SkipWithError(info.error().Text().c_str());
  const HttpInput input{"POST", "application/x-www-form-urlencoded", BasicHeader(kClient, kSecret),
                        {{"grant_type", "client_credentials"}}};
  for (auto _ : state) {
    auto provider = std::make_shared<Provider>(pc, clients, *jwt::GenerateRsaKey(2048));
    std::size_t before = ResidentBytes();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < tokens; i += kThreads) {
          auto request = provider->NewAccessRequest(input, std::make_shared<Session>());
          request->Request.Session =
              std::make_shared<Session>(NewSession(*info, kClient, "", "keyfold.example:8443"));
          request->Request.Session->Claims.Extra["nbf"] = UnixSeconds(Clock::now());
          auto response = provider->NewAccessResponse(*request);
          benchmark::DoNotOptimize(response);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::size_t grown = ResidentBytes() - before;
    std::size_t stored = provider->Store().StoredBytes();
    state.counters["rss_per_token"] = static_cast<double>(grown) / static_cast<double>(tokens);
    state.counters["stored_per_token"] = static_cast<double>(stored) / static_cast<double>(tokens);
    state.counters["rss_over_stored"] = static_cast<double>(grown) / static_cast<double>(stored);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens) * state.iterations());
}

BENCHMARK(BM_TokenClientCredentials)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_Introspect)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ProviderClientCredentials)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemoryOfLiveTokens)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace keyfold::oauth2::testing

BENCHMARK_MAIN();
