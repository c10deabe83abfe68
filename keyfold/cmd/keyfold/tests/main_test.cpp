// Runs the real program on loopback with test certificates and talks to its
// three listeners over TLS.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include "keyfold/internal/testsupport/free_port.h"
#include "keyfold/internal/testsupport/program.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Describes one test request made by Get. An empty string or zero leaves that TLS setting as the
// library has it, so a test names only what it wants to differ.
struct ClientOptions {
  std::string cert, key;  // client certificate files, empty for none
  // An OpenSSL protocol constant such as TLS1_1_VERSION; anything but 0 also lowers the client's
  // own security level.
  int maxVersion = 0;
  std::string tls12Ciphers;
  std::string groups;
  std::vector<std::pair<std::string, std::string>> headers;
  http::verb method = http::verb::get;
};

using Response = http::response<http::string_body>;

// Turns a base name into the pair of file names in the certificate folder: "client" gives
// client.pem and client.key.
ClientOptions WithCert(const std::string& name) {
  ClientOptions o;
  o.cert = name + ".pem";
  o.key = name + ".key";
  return o;
}

// An IPv4 address of this machine other than loopback, when it has one.
std::optional<asio::ip::address_v4> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null, so that is
    // tested before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 address(ntohl(sin->sin_addr.s_addr));
    if (!address.is_loopback()) found = address;
  }
  ::freeifaddrs(list);
  return found;
}

using keyfold::testsupport::FreePort;

// A file that does not exist reads as an empty string, so a test sees a failed comparison and not
// an exception.
std::string ReadText(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Starts the real program with its own folder and ports for each test and talks to it from
// outside. A typical test calls Start with the text from Config, then WaitHealthy, then Get, then
// Terminate and WaitExit, and reads the log last. The certificates are made once and shared by all
// tests of the suite.
class KeyfoldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test runs at the same time from sharing a certificate
    // folder.
    certs_ = fs::temp_directory_path() / ("kf-main-certs-" + std::to_string(::getpid()));
    std::string command = std::string("bash '") + KEYFOLD_CERT_SCRIPT + "' '" + certs_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    // Process id and test name together make the folder unique, and the remove below clears what
    // an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("kf-main-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    publicPort_ = FreePort();
    mtlsPort_ = FreePort();
    localPort_ = FreePort();
  }
  void TearDown() override {
    // The program is stopped first, so it cannot write into the folder while it is being removed.
    program_.Kill();
    fs::remove_all(dir_);
  }

  // The extra text lands inside the idp-oidc section, so it has to be indented by two spaces and
  // end with a newline, as in "  access-token-expiry: banana\n".
  std::string Config(const std::string& extraServer = "", bool withDataDir = true) {
    return "idp-oidc:\n  port: " + std::to_string(publicPort_) +
           "\n  mtlsport: " + std::to_string(mtlsPort_) +
           "\n  log-mode: production\n  limit-bucket-size: 100\n  limit-refill-rate: 10\n" +
           (withDataDir ? "  datadir: " + dir_.string() + "\n" : std::string()) + extraServer +
           "certificates:\n  ca-cert-file: " + (certs_ / "ca.pem").string() +
           "\n  server-cert-file: " + (certs_ / "server.pem").string() +
           "\n  server-key-file: " + (certs_ / "server.key").string() +
           "\ntokenizer:\n  port: " + std::to_string(localPort_) + "\n  jwt-keys-rotation-interval: 24h\n";
  }

  // Starts the program with the configuration text (or no file when empty)
  // and extra environment values.
  void Start(const std::string& yaml, std::vector<std::string> env = {}, const fs::path& workDir = {}) {
    // The path is passed even when no text is given. A file written by an earlier Start in the
    // same test would then still be used, so a test that wants none has to remove it.
    std::string conf = (dir_ / "iam.yaml").string();
    if (!yaml.empty()) std::ofstream(conf) << yaml;
    program_.Start({KEYFOLD_MAIN_PATH, {"-conf", conf}, std::move(env), dir_ / "stdout.txt", dir_ / "stderr.txt",
                    workDir});
  }

  // Waits for the program to end; its exit status, or nullopt after the time limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) { return program_.WaitExit(limit); }
  void Terminate() { ::kill(program_.Pid(), SIGTERM); }

  std::optional<Response> Get(uint16_t port, const std::string& target, const ClientOptions& o = {},
                              asio::ip::address_v4 host = asio::ip::address_v4::loopback()) {
    // Any failure, be it the connection, the handshake or the read, becomes nullopt. Under TLS 1.3
    // the client can finish its handshake before the server rejects its certificate, so a refusal
    // may show only on the read.
    try {
      asio::io_context io;
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.load_verify_file((certs_ / "ca.pem").string());
      ctx.set_verify_mode(asio::ssl::verify_peer);
      if (!o.cert.empty()) {
        ctx.use_certificate_chain_file((certs_ / o.cert).string());
        ctx.use_private_key_file((certs_ / o.key).string(), asio::ssl::context::pem);
      }
      if (o.maxVersion != 0) {
        // At its usual security level OpenSSL may refuse to offer TLS 1.1 by itself. Lowering it
        // makes the client really send the old version, so that the refusal comes from the server.
        SSL_CTX_set_security_level(ctx.native_handle(), 0);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), 0);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), o.maxVersion);
      }
      if (!o.tls12Ciphers.empty()) {
        // The cipher list covers TLS 1.2 and older only. Without this cap both sides would agree
        // on TLS 1.3 and the chosen suite would never be tried.
        SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx.native_handle(), o.tls12Ciphers.c_str());
      }
      if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx.native_handle(), o.groups.c_str());
      beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
      // The connection goes to a numeric address, so the server name has to be set by hand for the
      // handshake to carry one.
      SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
      beast::get_lowest_layer(stream).expires_after(5s);
      beast::get_lowest_layer(stream).connect(asio::ip::tcp::endpoint(host, port));
      stream.handshake(asio::ssl::stream_base::client);
      http::request<http::string_body> req(o.method, target, 11);
      req.set(http::field::host, "localhost");
      for (auto& [k, v] : o.headers) req.set(k, v);
      req.prepare_payload();
      http::write(stream, req);
      beast::flat_buffer buffer;
      Response res;
      http::read(stream, buffer, res);
      return res;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void WaitHealthy(uint16_t port) {
    if (!program_.WaitHealthy(port, ReadText(certs_ / "ca.pem")))
      FAIL() << "not serving on " << port << "; stderr: " << ReadText(dir_ / "stderr.txt");
  }

  // Expects one JSON object per line; a line that is not JSON throws and fails the test. Without
  // an argument it reads the log below the test's own folder.
  std::vector<nlohmann::json> LogEntries(const fs::path& dataDir = {}) {
    std::vector<nlohmann::json> out;
    std::ifstream in((dataDir.empty() ? dir_ : dataDir) / "logs" / "TARV Keyfold.main.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static fs::path certs_;
  fs::path dir_;
  keyfold::testsupport::Program program_;
  uint16_t publicPort_ = 0, mtlsPort_ = 0, localPort_ = 0;
  const ClientOptions withClientCert_ = WithCert("client");
};
fs::path KeyfoldTest::certs_;

TEST_F(KeyfoldTest, ServesHealthOnThreeListenersAndStopsInOrder) {
  Start(Config());
  WaitHealthy(publicPort_);

  auto pub = Get(publicPort_, "/v1/health");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->result_int(), 200u);
  EXPECT_EQ(pub->body(), R"({"status":"OK"})");
  // With no id in the request the program makes one of 36 characters; the mutual-TLS request below
  // sends "corr-1" and gets it back unchanged.
  EXPECT_EQ((*pub)["X-Tarv-Correlation-Id"].size(), 36u);
  EXPECT_EQ((*pub)["Strict-Transport-Security"], "max-age=31536000; includeSubDomains");
  EXPECT_EQ((*pub)["Cache-Control"], "no-store");

  ClientOptions correlated = withClientCert_;
  correlated.headers = {{"X-Tarv-Correlation-Id", "corr-1"}};
  auto mtls = Get(mtlsPort_, "/v1/health", correlated);
  ASSERT_TRUE(mtls);
  EXPECT_EQ(mtls->result_int(), 200u);
  EXPECT_EQ((*mtls)["X-Tarv-Correlation-Id"], "corr-1");

  auto local = Get(localPort_, "/v1/health");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->result_int(), 200u);
  // The local listener is on loopback only; the public ones on every interface.
  if (auto outside = NonLoopbackAddress()) {
    // Runs only on machines that have another IPv4 address. The second check shows that this
    // address is reachable at all, so the refusal in the first is due to the local listener.
    EXPECT_FALSE(Get(localPort_, "/v1/health", {}, *outside));
    EXPECT_TRUE(Get(publicPort_, "/v1/health", {}, *outside));
  }

  // The effective configuration was written, for the owner only.
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "last-configuration-used.json").c_str(), &info), 0);
  // The program's umask of 077 removes all group and other bits, which leaves read and write for
  // the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto written = nlohmann::json::parse(ReadText(dir_ / "last-configuration-used.json"));
  EXPECT_EQ(written["Server"]["Port"], publicPort_);
  EXPECT_EQ(written["Server"]["TemplateDir"], "");  // before the run-time additions

  auto begin = std::chrono::steady_clock::now();
  Terminate();
  auto status = WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The servers have no requests open, so stopping has to take less than the 5 seconds they are
  // allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  std::vector<std::string> messages;
  bool sawCorrelation = false;
  for (auto& e : LogEntries()) {
    messages.push_back(e["msg"]);
    // Entries without the field yield the empty default, so lines that belong to no request do not
    // throw.
    if (e.value("correlationID", "") == "corr-1") sawCorrelation = true;
  }
  EXPECT_TRUE(sawCorrelation);
  // Gives a message's position in the log, or the size of the list when it is absent.
  auto at = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) - messages.begin();
  };
  EXPECT_LT(at("starting server on localhost:" + std::to_string(localPort_) + " ..."),
            at("graceful shutdown initiated"));
  EXPECT_LT(at("graceful shutdown initiated"), at("shutdown http servers"));
  // Closes the chain: an absent message would sit at the list's size, so this last check proves
  // that it and the earlier ones in the comparisons were all logged.
  EXPECT_LT(at("shutdown http servers"), static_cast<long>(messages.size()));
}

TEST_F(KeyfoldTest, MutualTlsNeedsAClientCertificateOfTheCa) {
  Start(Config());
  WaitHealthy(publicPort_);
  EXPECT_TRUE(Get(mtlsPort_, "/v1/health", withClientCert_));
  // These refusals come from the TLS layer, so there is no HTTP response to look at, only an empty
  // result.
  EXPECT_FALSE(Get(mtlsPort_, "/v1/health")) << "no certificate";
  EXPECT_FALSE(Get(mtlsPort_, "/v1/health", WithCert("stranger"))) << "another CA";
  EXPECT_FALSE(Get(mtlsPort_, "/v1/health", WithCert("serveronly"))) << "not for client auth";
  // The same clients reach the public listener.
  EXPECT_TRUE(Get(publicPort_, "/v1/health", WithCert("stranger")));
  EXPECT_TRUE(Get(publicPort_, "/v1/health"));
}

TEST_F(KeyfoldTest, TlsPolicyRefusesOldVersionsForeignSuitesAndGroups) {
  Start(Config());
  WaitHealthy(publicPort_);
  ClientOptions tls11;
  tls11.maxVersion = TLS1_1_VERSION;
  EXPECT_FALSE(Get(publicPort_, "/v1/health", tls11));
  ClientOptions cbc;
  cbc.tls12Ciphers = "ECDHE-ECDSA-AES128-SHA";
  // The client offers nothing but this suite, so with no suite in common the handshake fails. The
  // GCM case below also runs on TLS 1.2 and succeeds, which shows that the suite is refused and
  // not the version.
  EXPECT_FALSE(Get(publicPort_, "/v1/health", cbc));
  ClientOptions gcm;
  gcm.tls12Ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384";
  EXPECT_TRUE(Get(publicPort_, "/v1/health", gcm));
  ClientOptions p384;
  p384.groups = "P-384";
  // The only group on offer is one the server does not accept. The X25519 case is the counterpart
  // that gets through.
  EXPECT_FALSE(Get(publicPort_, "/v1/health", p384));
  ClientOptions x25519;
  x25519.groups = "X25519";
  EXPECT_TRUE(Get(publicPort_, "/v1/health", x25519));
}

TEST_F(KeyfoldTest, RateLimitAppliesThroughTheListener) {
  // The environment overrides the bucket size of 100 and refill rate of 10 in the file. The refill
  // is so slow that the test counts on no token coming back while it runs.
  Start(Config(), {"IDP_OIDC_LIMIT_BUCKET_SIZE=5", "IDP_OIDC_LIMIT_REFILL_RATE=0.01"});
  // One limiter serves all listeners: the probe on the local listener takes the
  // first of the five tokens of "127.0.0.1/v1/health".
  WaitHealthy(localPort_);
  // Starts at 1 for the health probe. Of the six requests below four take the remaining tokens and
  // two are refused, which gives 5 passed and 2 refused.
  int passed = 1;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    ClientOptions json;
    // Asks for JSON, because the body of a refusal is compared word for word.
    json.headers = {{"Accept", "application/json"}};
    auto res = Get(publicPort_, "/v1/health", json);
    ASSERT_TRUE(res);
    if (res->result_int() == 200) ++passed;
    if (res->result_int() == 429) {
      ++refused;
      EXPECT_EQ(res->body(), R"({"error":"rate_limit","error_description":"Too Many Requests"})");
    }
  }
  EXPECT_EQ(passed, 5);
  EXPECT_EQ(refused, 2);
}

TEST_F(KeyfoldTest, StartupFailuresStopWithTheirMessages) {
  // An environment value that does not convert.
  Start(Config(), {"IDP_OIDC_PORT="});
  EXPECT_EQ(WaitExit(10s), 1);
  EXPECT_NE(
      ReadText(dir_ / "stderr.txt")
          .find("idp-oidc: error while reading configuration from environment: Unable to read configuration "
                "from environment assigning IDP_OIDC_PORT to Port"),
      std::string::npos);

  // A log mode that is not known.
  Start(Config(), {"IDP_OIDC_LOG_MODE=Production"});
  EXPECT_EQ(WaitExit(10s), 1);
  // Compares the whole output, so it also shows that no unknown key warning was printed ahead of
  // the message.
  EXPECT_EQ(ReadText(dir_ / "stderr.txt"),
            "could not create new logger: got mode Production, only production or development is valid\n");

  // No configuration file: reported on standard output, then the CA file is missing.
  fs::remove(dir_ / "iam.yaml");
  // The mode comes from the environment since there is no file to hold it; without it the logger
  // would fail first and the CA check would not be reached.
  Start("", {"IDP_OIDC_LOG_MODE=production", "IDP_OIDC_DATA_DIR=" + dir_.string()});
  EXPECT_EQ(WaitExit(10s), 1);
  // Searching backwards from position 0 can match only at the start, so this means that the output
  // begins with the text.
  EXPECT_EQ(ReadText(dir_ / "stdout.txt")
                .rfind("idp-oidc: error while parsing configuration: unable to read "
                       "configuration file from " +
                           (dir_ / "iam.yaml").string() + "\n",
                       0),
            0u);
  // The quoted empty path is escaped once more because the message sits in a JSON log line.
  EXPECT_NE(ReadText(dir_ / "stderr.txt").find(R"("msg":"unable to read CA certificate at \"\"")"),
            std::string::npos);

  // A refill rate of zero.
  Start(Config(), {"IDP_OIDC_LIMIT_REFILL_RATE=0"});
  EXPECT_EQ(WaitExit(10s), 1);
  EXPECT_NE(ReadText(dir_ / "stderr.txt").find("Limiter: RefillRate must be larger than zero."),
            std::string::npos);
}

TEST_F(KeyfoldTest, TraceExportNeedsTheClientCertificate) {
  // Without a client certificate there is no export, collector or not.
  Start(Config(), {"OTEL_COLLECTOR_ADDRESS=127.0.0.1:1"});
  WaitHealthy(publicPort_);
  Terminate();
  EXPECT_EQ(WaitExit(5s), 0);
  std::vector<std::string> messages;
  for (auto& e : LogEntries()) messages.push_back(e["msg"]);
  // An unreadable client certificate is only a warning: the program had already become healthy
  // without it.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "unable to read client certificate at \"\""),
            messages.end());
  // The message is the same as with no address configured, because the program takes one branch
  // for both cases.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "No OpenTelemetry collector provided"),
            messages.end());

  // With one, the routers are instrumented and still answer.
  Start(Config(),
        {"OTEL_COLLECTOR_ADDRESS=127.0.0.1:1", "CLIENT_CERT_FILE=" + (certs_ / "client.pem").string(),
         "CLIENT_KEY_FILE=" + (certs_ / "client.key").string()});
  WaitHealthy(publicPort_);
  // Nothing has to listen on the collector's port: the test asks only that the setup is attempted
  // and requests are still answered.
  auto res = Get(publicPort_, "/v1/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  Terminate();
  EXPECT_EQ(WaitExit(5s), 0);
  messages.clear();
  for (auto& e : LogEntries()) messages.push_back(e["msg"]);
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "Setting up OpenTelemetry to collector at 127.0.0.1:1"),
      messages.end());
}

TEST(KeyfoldCommandLineTest, HelpNamesTheConfigurationOption) {
  // popen captures standard output only, so the test also shows that requested help goes there and
  // not to standard error. The quotes keep a path with spaces in one piece.
  FILE* out = ::popen((std::string("'") + KEYFOLD_MAIN_PATH + "' --help").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  int status = ::pclose(out);
  // pclose returns a wait status, not the exit code, so the code has to be extracted from it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("-conf string"), std::string::npos);
  EXPECT_NE(text.find("path to configuration file"), std::string::npos);
  EXPECT_NE(text.find("PARENT_APP_PRODUCT_NAME"), std::string::npos) << "where the product name comes from";
  EXPECT_NE(text.find("IDP_OIDC_LISTEN_ADDRESS"), std::string::npos);
}

TEST_F(KeyfoldTest, ConfigurationMistakesAreNamedAndUnparsableValuesStop) {
  // A known key with a value that does not convert stops the program, while the misspelled key
  // further down only causes a warning.
  Start(Config("  access-token-expiry: banana\n"));
  EXPECT_EQ(WaitExit(10s), 1);
  EXPECT_NE(ReadText(dir_ / "stderr.txt").find("cannot unmarshal !!str `banana` into duration"), std::string::npos)
      << ReadText(dir_ / "stderr.txt");

  Start(Config("  acess-token-expiry: 5m\n"));
  WaitHealthy(publicPort_);
  Terminate();
  EXPECT_EQ(WaitExit(5s), 0);
  std::vector<std::string> warnings;
  std::string loaded;
  for (auto& e : LogEntries()) {
    std::string msg = e["msg"];
    if (msg.rfind("unknown configuration key", 0) == 0) warnings.push_back(msg);
    if (e["msg"].get<std::string>().rfind("loaded configuration: ", 0) == 0) loaded = e["msg"];
  }
  // Exactly one warning is expected, so the correct keys of the file must not be reported either.
  EXPECT_EQ(warnings, std::vector<std::string>{R"(unknown configuration key "idp-oidc.acess-token-expiry" )"
                                               R"((did you mean "access-token-expiry"?))"});
  // The defaults in force, not zero.
  EXPECT_NE(loaded.find("AccessTokenExpiry:1h0m0s"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("CodeExchangeExpiry:15m0s"), std::string::npos) << loaded;

  // A misspelled section is named before the logger's own complaint.
  fs::remove_all(dir_ / "logs");
  // With the section name wrong, log-mode does not reach the configuration and the logger cannot
  // be created. The warnings then go to standard error, ahead of that failure.
  Start("idp-odic:\n  log-mode: production\n");
  EXPECT_EQ(WaitExit(10s), 1);
  std::string err = ReadText(dir_ / "stderr.txt");
  EXPECT_EQ(err.rfind(R"(idp-oidc: unknown configuration key "idp-odic" (did you mean "idp-oidc"?))", 0), 0u)
      << err;
}

TEST_F(KeyfoldTest, WithoutADataDirectoryItsFilesGoToTheWorkingDirectory) {
  fs::create_directories(dir_ / "work");
  // Leaves the data directory out of the file and starts the program in a folder of its own, so
  // what it writes there cannot be confused with the test's files one level up.
  Start(Config("", false), {}, dir_ / "work");
  WaitHealthy(publicPort_);
  Terminate();
  EXPECT_EQ(WaitExit(5s), 0);
  EXPECT_TRUE(fs::exists(dir_ / "work" / "last-configuration-used.json"));
  EXPECT_FALSE(LogEntries(dir_ / "work").empty());
  EXPECT_TRUE(fs::exists(dir_ / "work" / "db"));
}

TEST_F(KeyfoldTest, ListenAddressKeepsThePublicListenersWhereItSays) {
  Start(Config(), {"IDP_OIDC_LISTEN_ADDRESS=127.0.0.1"});
  WaitHealthy(publicPort_);
  EXPECT_TRUE(Get(mtlsPort_, "/v1/health", withClientCert_));
  // Connects to the machine's other address; a refusal there shows that the public ports are bound
  // to loopback alone.
  if (auto outside = NonLoopbackAddress()) {
    EXPECT_FALSE(Get(publicPort_, "/v1/health", {}, *outside));
    EXPECT_FALSE(Get(mtlsPort_, "/v1/health", withClientCert_, *outside));
  }
  Terminate();
  EXPECT_EQ(WaitExit(5s), 0);
  std::vector<std::string> up;
  for (auto& e : LogEntries()) {
    std::string msg = e["msg"];
    if (msg.rfind("up: ", 0) == 0) up.push_back(msg);
    // Time stamps carry their zone.
    EXPECT_EQ(e["ts"].get<std::string>().back(), 'Z');
  }
  EXPECT_EQ(up, std::vector<std::string>{"up: public TLS on 127.0.0.1:" + std::to_string(publicPort_) +
                                         ", public mTLS on 127.0.0.1:" + std::to_string(mtlsPort_) +
                                         ", local TLS on 127.0.0.1:" + std::to_string(localPort_)});
}

TEST_F(KeyfoldTest, OccupiedPortNamesTheProcessThatHoldsIt) {
  // Not inherited: the program would hold the port too and, with a lower process id after the ids
  // wrapped, be the first row of the table.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Takes the second port the program asks for. By then its public listener is already up, which
  // lets the last check of the test see that it goes away again.
  addr.sin_port = htons(mtlsPort_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // A process name with a space is named whole.
  char ownName[16] = {};
  ::prctl(PR_GET_NAME, ownName);
  ::prctl(PR_SET_NAME, "port holder");
  Start(Config());
  // The thread name is restored only after the program has ended, since the program looks up the
  // holder's name while it runs.
  EXPECT_EQ(WaitExit(10s), 1);
  ::prctl(PR_SET_NAME, ownName);
  ::close(fd);
  std::string err = ReadText(dir_ / "stderr.txt");
  // The message is read from a JSON log line, so its line breaks appear as a backslash and an n,
  // and the closing quote of the field follows the process name.
  std::string expected = "failed to start server on :" + std::to_string(mtlsPort_) +
                         ", the port is already occupied \\nId ProcessName\\n-- -----------\\n" +
                         std::to_string(::getpid()) + " port holder\"";
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  // Shown once, without a stack trace.
  EXPECT_EQ(err.find(expected, err.find(expected) + 1), std::string::npos) << err;
  EXPECT_EQ(ReadText(dir_ / "stdout.txt").find(expected), std::string::npos);
  EXPECT_EQ(err.find("stacktrace"), std::string::npos) << err;
  // The other listeners are not left running.
  EXPECT_FALSE(Get(publicPort_, "/v1/health"));
}

}  // namespace
