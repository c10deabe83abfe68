// The registration and backup routes served by a real mutual-TLS listener.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keyfold/internal/config/config.h"
#include "keyfold/internal/server/server.h"
#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/cmd/keyfold/wiring.h"

namespace keyfold::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives the whole file as one string. A file that cannot be opened yields an empty string and no
// error here, so a missing certificate can only show up later, where SetUp checks the TLS
// configuration.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Transport and HTTP results are kept apart: a 401 leaves error at CURLE_OK, while a connection
// that ends before any response leaves status at 0.
struct Reply {
  long status = 0;
  std::string body;
  CURLcode error = CURLE_OK;
};

// GoogleTest builds a new fixture for each test, so each has its own directory, certificates,
// database and port. Requests run on the test's thread while ioThread_ drives the listener in the
// same process.
class MtlsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/keyfold-mtls-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    certs_ = dir_ / "certs";
    std::string command = "bash '" KEYFOLD_CERT_SCRIPT "' '" + certs_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    cfg_ = config::NewConfiguration();
    cfg_.Server.DataDir = (dir_ / "data").string();
    cfg_.Server.MaxContentLength = 1 << 20;
    services_ = std::make_unique<router::Services>(cfg_, logging::Logger(), "test");
    // Must come before RegisterStorageRoutes, which fetches the client store, validator and
    // archiver that this step puts into the services.
    wiring::SetUpStorage(*services_);
    limiter_ = middleware::NewLimiter(logging::Logger(), 1000, std::chrono::seconds(180),
                                      std::chrono::seconds(300), 1000)
                   .value();
    router_ = router::New(logging::Logger(), limiter_, cfg_);
    // One router stands in for all three listeners; the storage routes are added through
    // publicMtls only.
    wiring::RegisterStorageRoutes(router::Routes{*router_, *router_, *router_}, *services_);

    auto tls = tls::MutualTLSConfig(ReadFile(certs_ / "server.pem"), ReadFile(certs_ / "server.key"),
                                    ReadFile(certs_ / "ca.pem"));
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    server::ServerOptions options;
    options.name = "public mTLS";
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Call asks the
    // server for the real number.
    options.address = "localhost:0";
    options.tls = tls.value();
    options.handler = [this](net::Request& req, net::Response& res) { router_->Serve(req, res); };
    server_ = std::make_shared<server::HttpsServer>(io_, pool_, std::move(options));
    ASSERT_TRUE(server_->Listen().ok());
    server_->Start();
    // The work guard keeps run() from returning while no operation is pending.
    ioThread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, so the server may not exist and the
    // thread may not have started.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    // The closed acceptor's last operation completes before the I/O thread
    // ends; stopping the context instead would leave it queued past the pool.
    work_.reset();
    if (ioThread_.joinable()) ioThread_.join();
    pool_.Stop();
    // The server goes before the router because its handler reaches router_ through the captured
    // fixture pointer.
    server_.reset();
    router_.reset();
    services_.reset();
    fs::remove_all(dir_);
  }

  // Sends one request and waits for the reply. An empty clientName presents no certificate;
  // otherwise the name selects the .pem and .key pair in certs_.
  Reply Call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& clientName = "client", const std::string& userPassword = "") {
    Reply reply;
    CURL* curl = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps only the pointer, so body must live until the transfer ends. This option
    // implies POST; CURLOPT_CUSTOMREQUEST replaces just the verb, which is how DELETE is sent.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, (certs_ / "ca.pem").c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    if (!clientName.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, (certs_ / (clientName + ".pem")).c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, (certs_ / (clientName + ".key")).c_str());
    }
    if (!userPassword.empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(curl, CURLOPT_USERPWD, userPassword.c_str());
    }
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning less than size * n would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    reply.error = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
  }

  fs::path dir_;
  fs::path certs_;
  config::Configuration cfg_;
  std::unique_ptr<router::Services> services_;
  std::shared_ptr<middleware::Limiter> limiter_;
  std::unique_ptr<router::Router> router_;
  boost::asio::io_context io_;
  // Declared after io_ because it is initialised from that context's executor.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  server::ConnectionThreads pool_{2};
  std::shared_ptr<server::HttpsServer> server_;
  // Destroying a joinable std::thread terminates the process, so TearDown has to join it first.
  std::thread ioThread_;
};

TEST_F(MtlsListener, RegisterDeleteAndBackUpWithAClientCertificate) {
  auto registered = Call("POST", "/v1/clients",
                         json{{"grant_types", {"client_credentials"}},
                              {"client_name", "Svc"},
                              {"token_endpoint_auth_method", "client_secret_basic"}}
                             .dump());
  // Checked before the status so that a failed handshake is reported with curl's own message.
  ASSERT_EQ(registered.error, CURLE_OK) << curl_easy_strerror(registered.error);
  ASSERT_EQ(registered.status, 201) << registered.body;
  auto answer = json::parse(registered.body);
  const std::string id = answer["client_id"];
  const std::string secret = answer["client_secret"];

  auto backup = Call("POST", "/v1/backup", "");
  ASSERT_EQ(backup.status, 200) << backup.body;
  // The reply body is the backup directory's path, which the test can open because the server
  // shares its file system.
  EXPECT_TRUE(fs::exists(fs::path(backup.body) / "database.bak"));

  // The wrong secret is tried first, while the client still exists; the 204 that follows also
  // shows that the refused call deleted nothing.
  EXPECT_EQ(Call("DELETE", "/v1/clients/" + id, "", "client", id + ":wrong").status, 401);
  EXPECT_EQ(Call("DELETE", "/v1/clients/" + id, "", "client", id + ":" + secret).status, 204);
  EXPECT_FALSE(services_->Get<ClientStorer>()->FindClient(id).ok());
}

// Expects a curl error and not an HTTP status, since the refusal has to happen at the TLS
// connection, before any route answers.
TEST_F(MtlsListener, CallersWithoutACertificateOfTheCaAreRefused) {
  const std::string body = json{{"grant_types", {"refresh_token"}}, {"client_name", "Pub"}}.dump();
  for (const std::string who : {"", "stranger"}) {
    auto reply = Call("POST", "/v1/clients", body, who);
    EXPECT_NE(reply.error, CURLE_OK) << "client '" << who << "' got " << reply.status;
  }
}

}  // namespace
}  // namespace keyfold::storage
