// TARV Keyfold.main: the identity provider. Builds its long-lived objects in a
// fixed order, serves the public TLS, public mutual-TLS and local TLS
// listeners through one middleware chain and stops on SIGINT or SIGTERM,
// giving the servers 5 seconds to finish their requests.
#include "keyfold/cmd/keyfold/wiring.h"
#include "keyfold/internal/config/config.h"
#include "keyfold/internal/oauth2/provider.h"
#include "keyfold/internal/opentelemetry/opentelemetry.h"
#include "keyfold/internal/random/random.h"
#include "keyfold/internal/router/router.h"
#include "keyfold/internal/server/server.h"
#include "keyfold/internal/vqs/settings.h"
#include "keyfold/pkg/configuration/configuration.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/middleware/limiter.h"
#include "keyfold/pkg/rsa_keys/rsa_keys.h"
#include "keyfold/pkg/tls/tls.h"
#include "keyfold/pkg/util/util.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef KEYFOLD_BUILD_TIME
// Fallback for builds that do not pass the macro; the value only reaches the log line about the
// starting service.
#define KEYFOLD_BUILD_TIME "unknown"
#endif

namespace keyfold {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVersion = "7.0.0";
constexpr const char* kBuildTime = KEYFOLD_BUILD_TIME;
// Names the program in the usage text and is handed to the logger, whose file is "TARV
// Keyfold.main.log". The tests read the log under that name.
constexpr const char* kRole = "TARV Keyfold.main";

// The caller picks the stream: standard output with exit code 0 for a help request, standard error
// with exit code 2 after a bad argument.
void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage of %s:\n"
               "  -conf string\n"
               "    \tpath to configuration file\n"
               "\n"
               "Settings of the file can be overridden by environment variables, among them:\n"
               "  PARENT_APP_PRODUCT_NAME   the product name the login page shows (required with the\n"
               "                            \"local-auth\" provider; it has no file key)\n"
               "  IDP_OIDC_DATA_DIR         data directory (default: the working directory)\n"
               "  IDP_OIDC_LISTEN_ADDRESS   address of the public listeners (default: every interface)\n"
               "  IDP_OIDC_PORT, IDP_OIDC_MTLS_PORT, TOKENIZER_PORT   listener ports\n",
               kRole);
}

// Reads -conf (also --conf, -conf=path); returns false after --help or a bad argument.
bool ParseCommandLine(int argc, char** argv, std::string& confPath, int& exitCode) {
  // Stops at the first argument that is not a flag, so in "x -conf a.yaml" the option is not seen
  // and confPath stays empty. A repeated -conf overwrites the earlier one.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      PrintUsage(stdout);
      exitCode = 0;
      return false;
    }
    // Without an equals sign find gives npos and substr returns the whole argument, so both
    // spellings can be compared by name.
    std::string name = arg.substr(0, arg.find('='));
    if (name == "-conf" || name == "--conf") {
      if (arg.find('=') != std::string::npos) {
        // Cuts at the first equals sign only: "-conf=a=b.yaml" gives "a=b.yaml", and "-conf="
        // gives an empty path.
        confPath = arg.substr(arg.find('=') + 1);
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like, even one with a leading dash, and moves
        // i past it so the loop does not read it again.
        confPath = argv[++i];
      } else {
        std::fprintf(stderr, "flag needs an argument: -conf\n");
        PrintUsage(stderr);
        exitCode = 2;
        return false;
      }
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "flag provided but not defined: %s\n", arg.c_str());
      PrintUsage(stderr);
      exitCode = 2;
      return false;
    }
    break;  // no other arguments are read
  }
  return true;
}

// Reads the bytes unchanged into memory. An empty path is an error like a file that cannot be
// opened, so an unset certificate setting takes the same branch in Run as a missing file.
util::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) return util::Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes the text after the first colon: ":8443" splits into "" and "8443", "localhost:9000" into
// "localhost" and "9000". An address without a colon ends the program.
std::string ListenerPort(const logging::Logger& log, const std::string& address) {
  log.Debug("extracting port from " + address);
  auto parts = util::Split(address, ":");
  if (parts.size() < 2) log.Exit("could not extract the port number from the address");
  return parts[1];
}

// Takes the listener's port: a port someone else holds ends the program with
// the name of the process that holds it.
void Listen(const logging::Logger& log, server::HttpsServer& srv) {
  const std::string& address = srv.options().address;
  log.Info("starting server on " + address + " ...");
  std::string portText = ListenerPort(log, address);
  auto port = static_cast<uint16_t>(std::strtoul(portText.c_str(), nullptr, 10));
  // Asked before binding, because a failed bind gives only an error text while this check can name
  // the process. A port taken between the check and the bind is still caught by the Listen call
  // below.
  if (server::PortOccupied(port)) {
    log.Debug("checking the 'pid' that uses port " + portText);
    log.Exit(server::OccupiedPortMessage(address, port));
  }
  if (auto st = srv.Listen(); !st)
    log.Exit("error '" + st.error().Text() + "' on server on " + address + " ...");
  // Accepting connections begins only after the port is bound; when binding fails, log.Exit has
  // already ended the program.
  srv.Start();
}

// The routes that hash passwords (client secrets, account logons) or call
// other servers (the EHR, the backup's disk work).
void MarkBlockingRoutes(const config::Configuration& cfg, const router::Services& services,
                        router::Router& publicRoutes, router::Router& mtlsRoutes) {
  // Client authentication hashes only a secret it has not verified before.
  if (auto provider = services.Get<oauth2::Provider>()) {
    // Evaluated for each request, so a client whose secret was verified before is not sent to the
    // blocking pool. The lambda holds its own copy of the provider handle and can outlive this
    // function.
    auto unverifiedSecret = [provider](const net::Request& req) {
      return provider->NeedsSecretCheck(req.Header("Authorization"));
    };
    for (const char* pattern : {"/v1/token", "/v1/introspect", "/v1/revoke"})
      publicRoutes.MarkBlocking(pattern, unverifiedSecret);
  }
  for (const char* pattern : {"/v1/authorize/handle", "/callback"}) publicRoutes.MarkBlocking(pattern);
  // Only with this provider does the authorize route itself call another server; with others it is
  // not marked.
  if (cfg.Authentication.Provider == "smart-on-fhir") publicRoutes.MarkBlocking("/v1/authorize");
  for (const char* pattern : {"/v1/clients", "/v1/backup"}) mtlsRoutes.MarkBlocking(pattern);
}

// "0.0.0.0:8443" for ":8443", the address itself otherwise.
std::string Shown(const std::string& address) {
  // Reads the first character, so the address must not be empty. Run builds each one with a colon
  // in it, which guarantees that.
  return address.front() == ':' ? "0.0.0.0" + address : address;
}

// Reads the file and the environment. A file that is missing is reported and
// the defaults go on; one that does not parse, or an environment value that
// does not convert, stops the program (false, with exitCode set).
bool ReadConfiguration(config::Configuration& cfg, const std::string& confPath,
                       std::vector<std::string>& warnings, int& exitCode) {
  // The order sets the precedence: the file first, then the environment over it, then defaults for
  // what is still open. Applying the defaults earlier would leave ApplyDefaults unable to see
  // which values the first two steps left unset.
  if (auto st = configuration::ReadConfigFile(cfg.Schema(), confPath); !st) {
    std::error_code ec;
    // Tells the two failures apart: a regular file at that path means its content was bad, so the
    // program stops; otherwise the file is missing and startup goes on. The error_code overload
    // keeps a failing check from throwing.
    if (!confPath.empty() && std::filesystem::is_regular_file(confPath, ec)) {
      std::fprintf(stderr, "idp-oidc: error while parsing configuration: %s\n", st.error().Text().c_str());
      exitCode = 1;
      return false;
    }
    std::printf("idp-oidc: error while parsing configuration: %s\n", st.error().Text().c_str());
    // Standard output is block buffered when it goes to a file or pipe, so the text is pushed out
    // now and not left waiting behind a long run or an abrupt end.
    std::fflush(stdout);
  }
  std::vector<std::string> launcherKeys;
  // The launcher's feature keys are passed along in lower case, so that UnknownKeys does not
  // report them as mistakes of this program's own schema.
  for (const auto& field : configuration::Features{}.Fields()) launcherKeys.push_back(util::ToLower(field.name));
  warnings = configuration::UnknownKeys(cfg.Schema(), confPath, launcherKeys);
  if (auto st = configuration::ReadConfigFromEnv(cfg.Schema()); !st) {
    std::fprintf(stderr, "idp-oidc: error while reading configuration from environment: %s\n",
                 st.error().Text().c_str());
    exitCode = 1;
    return false;
  }
  config::ApplyDefaults(cfg);
  return true;
}

// Builds everything as locals in dependency order: configuration, logger, certificates, limiter,
// thread pools, services, routers, servers. Later objects hold references and pointers to earlier
// ones, so moving a declaration can leave a dangling reference. After the servers are up the
// function waits for a signal and ends the process itself, without returning.
int Run(int argc, char** argv) {
  // Everything the program writes is for its owner only.
  ::umask(077);
  // Signals are taken by the main thread only; block them before any thread
  // starts (the rate limiter's starts early), or a stop request arriving
  // before the main thread waits for it would end the program on the spot.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // SIGHUP is in the set too, so a hangup leads to the same orderly stop as the other two signals.
  sigaddset(&stopSignals, SIGHUP);
  // A new thread inherits the mask of the one that creates it, which is why one call here covers
  // all threads started later.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string confPath;
  int exitCode = 0;
  if (!ParseCommandLine(argc, argv, confPath, exitCode)) return exitCode;

  auto cfg = config::NewConfiguration();
  std::vector<std::string> unknownKeys;
  if (!ReadConfiguration(cfg, confPath, unknownKeys, exitCode)) return exitCode;
  const std::string dataDir = cfg.Server.DataDir;
  // Created before the logger, which keeps its files below this folder. A failure to create it is
  // not reported here; it shows up when the logger or the database needs the folder.
  if (!std::filesystem::exists(dataDir)) {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
  }
  auto created = logging::New(cfg.Server.LogMode, dataDir, kRole, true);
  if (!created) {
    // A misspelled key or section is the likely cause; say so first.
    for (const auto& warning : unknownKeys) std::fprintf(stderr, "idp-oidc: %s\n", warning.c_str());
    std::fprintf(stderr, "could not create new logger: %s\n", created.error().Text().c_str());
    return 1;
  }
  const logging::Logger log = *created;
  // The warnings were collected before there was a logger, so they are written only now.
  for (const auto& warning : unknownKeys) log.Warn(warning);

  log.Info("loaded configuration: " + configuration::ToText(cfg.Schema()));
  log.Info(fmt::format("starting service (version: {}, built at: {}).", util::Quote(kVersion),
                       util::Quote(kBuildTime)));
  // Written before AddRuntimeConfig, so the file holds the settings as loaded, without values
  // added at run time. A failure is only a warning, since serving does not depend on the file.
  if (auto st = configuration::WriteConfigToFile(cfg.Schema(), dataDir + "/last-configuration-used.json");
      !st) {
    log.Warn("could not create configuration output file: " + st.error().Text());
  }
  config::AddRuntimeConfig(cfg, [] { return vqs::HasFeatureToggle("CloudStaging"); });
  cfg.Server.Version = kVersion;
  log.Info("Cloud environment is " + cfg.Cloud.Environment + ".");

  const auto& certs = cfg.Certificates;
  auto caPem = ReadFile(certs.CAFile);
  // log.Exit does not return, and the code below relies on that when it dereferences caPem. The CA
  // and the server's certificate and key are required; the client pair is not.
  if (!caPem) log.Exit("unable to read CA certificate at " + util::Quote(certs.CAFile));
  auto clientCertPem = ReadFile(certs.ClientCertFile);
  if (!clientCertPem) log.Warn("unable to read client certificate at " + util::Quote(certs.ClientCertFile));
  auto clientKeyPem = ReadFile(certs.ClientKeyFile);
  if (!clientKeyPem) log.Warn("unable to read client key at " + util::Quote(certs.ClientKeyFile));
  // An unreadable client file is passed on as empty text. The setup then fails and leaves
  // clientTls without a value, which the later steps check before using it.
  auto clientTls = tls::SetupClientTLSConfig(clientCertPem ? *clientCertPem : "",
                                             clientKeyPem ? *clientKeyPem : "", *caPem);
  if (!clientTls) log.Warn("failed to set up client certificates " + clientTls.error().Text());

  auto serverCertPem = ReadFile(certs.ServerCertFile);
  if (!serverCertPem) log.Exit("unable to read server certificate at " + util::Quote(certs.ServerCertFile));
  auto serverKeyPem = ReadFile(certs.ServerKeyFile);
  if (!serverKeyPem) log.Exit("unable to read server key at " + util::Quote(certs.ServerKeyFile));

  bool traceExport = false;
  // The exporter connects with the client certificate, so a configured collector address is not
  // enough; without clientTls the else branch is taken and tracing stays off.
  if (!cfg.Server.OtelCollectorAddress.empty() && clientTls) {
    log.Info("Setting up OpenTelemetry to collector at " + cfg.Server.OtelCollectorAddress);
    auto st =
        opentelemetry::Setup(kVersion, cfg.Server.OtelCollectorAddress, cfg.Cloud.Environment, *clientTls);
    if (st) {
      traceExport = true;
    } else {
      log.Error("failed to set up opentelemetry " + st.error().Text());
    }
  } else {
    log.Info("No OpenTelemetry collector provided");
  }

  auto serverTls = tls::SetupServerTLSConfig(*serverCertPem, *serverKeyPem, *caPem);
  if (!serverTls) log.Exit("unable to setup tls, " + serverTls.error().Text());
  // Uses the same certificate, key and CA as serverTls, but these settings make the listener
  // demand a client certificate signed by that CA.
  auto mutualTls = tls::MutualTLSConfig(*serverCertPem, *serverKeyPem, *caPem);
  if (!mutualTls) log.Exit("unable to setup tls, " + mutualTls.error().Text());

  const middleware::Config limits{cfg.Server.LimitBucketSize, cfg.Server.LimitRefillRate, 180s, 300s};
  log.Info(fmt::format(
      "Rate limit config: {{BucketSize:{} RefillRate:{} CleanupInterval:{} VisitorOldTimeLimit:{}}}",
      limits.BucketSize, limits.RefillRate, util::FormatDuration(limits.CleanupInterval),
      util::FormatDuration(limits.VisitorOldTimeLimit)));
  auto limiter = middleware::NewLimiter(log, limits.BucketSize, limits.CleanupInterval,
                                        limits.VisitorOldTimeLimit, limits.RefillRate);
  if (!limiter) log.Exit(limiter.error().Text());

  // hardware_concurrency may return 0 when the count is unknown, so at least 2 is used. With 2
  // cores there are 8 connection threads and 4 blocking ones; with 16 cores there are 32 and 16.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  server::ConnectionThreads connectionThreads(std::max<size_t>(8, 2 * cores));
  // Password hashing and calls to other servers wait here, never on the
  // connection threads above.
  server::BlockingPool blockingWork(std::max<size_t>(4, cores));
  router::Services services(cfg, log, kVersion);
  // Stored only when the setup worked, so code that looks it up has to cope with its absence.
  if (clientTls) services.Put(std::make_shared<tls::ClientTLSConfig>(*clientTls));
  // The key and the secret are made anew at every start and handed over in memory; nothing here
  // reads them from or writes them to disk.
  auto signingKey = rsa_keys::GenerateRSAKey();
  auto globalSecret = random::Generate32bytes();
  if (!signingKey || !globalSecret) {
    log.Fatal("unable to generate the signing key or the global secret: " +
              (signingKey ? globalSecret.error().Text() : signingKey.error().Text()));
  }
  services.Put(
      std::make_shared<router::SigningMaterial>(router::SigningMaterial{*signingKey, *globalSecret}));
  // Comes after the signing material and the client TLS settings are stored, so the wiring can
  // find them, and before the routes, which are registered against the finished services.
  wiring::SetUpServices(services);

  // Three routers share one limiter, so a client's requests to the same path count together
  // whichever listener they arrive on.
  auto mtlsRouter = router::New(log, *limiter, cfg);
  auto publicRouter = router::New(log, *limiter, cfg);
  auto localRouter = router::New(log, *limiter, cfg);
  wiring::RegisterRoutes(router::Routes{*publicRouter, *mtlsRouter, *localRouter}, services);
  MarkBlockingRoutes(cfg, services, *publicRouter, *mtlsRouter);
  if (traceExport) {
    for (auto [routes, name] :
         {std::pair{publicRouter.get(), "public TLS"}, std::pair{mtlsRouter.get(), "public mTLS"},
          std::pair{localRouter.get(), "local TLS"}}) {
      // The name is copied into a std::string owned by the lambda, so the wrapper does not depend
      // on the loop variable.
      routes->Wrap([operation = std::string(name)](net::Handler next) {
        return opentelemetry::InstrumentHandler(std::move(next), operation);
      });
    }
  }

  boost::asio::io_context io;
  // Keeps io.run from returning while there is nothing to do. Without it the threads started below
  // could end before the first listener adds work.
  auto work = boost::asio::make_work_guard(io);
  auto makeServer = [&](const std::string& name, const std::string& address,
                        const tls::ServerTLSConfig& settings, router::Router& routes) {
    server::ServerOptions options;
    options.name = name;
    options.address = address;
    options.tls = settings;
    // The router is captured by reference, which holds because the routers are locals of Run and
    // the process ends without destroying them.
    options.handler = [&routes](net::Request& req, net::Response& res) { routes.Serve(req, res); };
    options.logger = log;
    // The configured length can raise the limit but not push it below 1 MiB: a negative value
    // becomes 0 and gives 1048576, while 5000000 is used as it is.
    options.bodyLimit = std::max<uint64_t>(
        1024 * 1024, static_cast<uint64_t>(std::max<int64_t>(0, cfg.Server.MaxContentLength)));
    options.blocking = [&routes](const net::Request& req) { return routes.IsBlocking(req); };
    options.blockingPool = &blockingWork;
    return std::make_shared<server::HttpsServer>(io, connectionThreads, std::move(options));
  };
  const std::string& publicHost = cfg.Server.ListenAddress;
  // The order matters twice: ports are taken in this order, and the "up" line below picks its
  // addresses by index. An empty public host gives ":8443", meaning every interface, while the
  // third server is tied to localhost.
  std::vector<std::shared_ptr<server::HttpsServer>> servers = {
      makeServer("public TLS", publicHost + ":" + std::to_string(cfg.Server.Port), *serverTls, *publicRouter),
      makeServer("public mTLS", publicHost + ":" + std::to_string(cfg.Server.MtlsPort), *mutualTls,
                 *mtlsRouter),
      makeServer("local TLS", "localhost:" + std::to_string(cfg.Tokenizer.Port), *serverTls, *localRouter),
  };
  std::vector<std::thread> ioThreads;
  for (unsigned i = 0; i < cores; ++i) ioThreads.emplace_back([&io] { io.run(); });
  for (auto& srv : servers) Listen(log, *srv);
  log.Info(fmt::format("up: public TLS on {}, public mTLS on {}, local TLS on 127.0.0.1:{}",
                       Shown(servers[0]->options().address), Shown(servers[1]->options().address),
                       servers[2]->Port()));

  int signal = 0;
  // Blocks the main thread until one of the masked signals is pending; all the serving happens on
  // the other threads.
  sigwait(&stopSignals, &signal);

  services.RunShutdownHooks();
  log.Info("graceful shutdown initiated");
  // One point in time shared by all servers, not a duration for each, so the three together get 5
  // seconds and not 15.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  log.Info("shutdown http servers");
  std::vector<std::future<void>> stopping;
  for (auto& srv : servers) {
    // The shutdowns run side by side, because one after another a slow server would use up the
    // time of the rest. Each task keeps its server alive through its own shared_ptr.
    stopping.push_back(std::async(std::launch::async, [&log, srv, deadline] {
      if (auto st = srv->Shutdown(deadline); !st) log.Error("server shutdown failed:" + st.error().Text());
    }));
  }
  for (auto& f : stopping) f.wait();
  // Requests still running are cut off by the exit.
  std::fflush(nullptr);
  // Skips destructors on purpose: the threads in ioThreads are still joinable, and destroying them
  // would call std::terminate. It also skips the flushing of stdio, hence the fflush before it.
  std::_Exit(0);
}

}  // namespace
}  // namespace keyfold

int main(int argc, char** argv) {
  return keyfold::Run(argc, argv);
}
