// The API client against a loopback HTTPS server standing for the
// video-management server, its certificate's public key pinned.
#include "keyfold/internal/server/server.h"
#include "keyfold/internal/vqs/alarm.h"
#include "keyfold/internal/vqs/audit.h"
#include "keyfold/internal/vqs/telemetry.h"
#include "registry_fixture.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace keyfold::vqs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarv::platform::registry::Value;

// Nothing is checked here: a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the handler copies out of one request, so that the test can inspect it after the request
// object is gone.
struct Received {
  std::string method, target, authorization, body;
  bool hasContentType = false;
  std::string traceParent;
};

// Runs a fresh HTTPS server for each test, with certificates made once for the suite. The handler
// runs off the test's thread: received_ is guarded by mu_ and status_ is atomic, while replyBody_
// and delay_ have no lock and are set before a test makes its request.
class VideoManagementServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/keyfold-vqs-XXXXXX";
    certs_ = ::mkdtemp(pattern);
    // The directory starts empty, so the .pem and .key files the tests load come from this script.
    std::string command = "bash '" KEYFOLD_CERT_SCRIPT "' '" + certs_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    auto tls = tls::SetupServerTLSConfig(ReadFile(certs_ / "server.pem"), ReadFile(certs_ / "server.key"),
                                         ReadFile(certs_ / "ca.pem"));
    ASSERT_TRUE(tls) << tls.error().Text();
    server::ServerOptions options;
    options.name = "video-management API";
    // Port 0 lets the system pick a free port; Caller and the registry test ask server_->Port()
    // for the real one.
    options.address = "localhost:0";
    options.tls = *tls;
    options.handler = [this](net::Request& req, net::Response& res) {
      {
        // The lock ends with this block, before the delay, so Requests() is not held up while a
        // slow reply sleeps.
        std::lock_guard lock(mu_);
        received_.push_back({req.MethodString(), std::string(req.message.target()),
                             req.Header("Authorization"), req.message.body(),
                             !req.Header("Content-Type").empty(), req.Header("traceparent")});
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      res.result(status_.load());
      res.body() = replyBody_;
    };
    server_ = std::make_shared<server::HttpsServer>(io_, pool_, std::move(options));
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    // work_ keeps run() from returning while the server is idle.
    ioThread_ = std::thread([this] { io_.run(); });
  }

  // The order matters: shut the server down, let the I/O thread run out of work, then stop the
  // pool. The two seconds for the shutdown exceed the longest reply delay used here, 1.5 seconds.
  void TearDown() override {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    // The closed acceptor's last operation completes before the I/O thread
    // ends; stopping the context instead would leave it queued past the pool.
    work_.reset();
    // run() returns once no work is left, so without the reset above this join would not end.
    ioThread_.join();
    pool_.Stop();
  }

  // Makes a caller for the running server that pins the named certificate; naming another file
  // than server.pem produces a key mismatch. The settings' certificate path stays empty because
  // the loaded certificate is passed directly.
  std::shared_ptr<DefaultApiCaller> Caller(const std::string& pinnedCertificate = "server.pem") {
    auto certificate = certificates::LoadX509Certificate((certs_ / pinnedCertificate).string());
    EXPECT_TRUE(certificate);
    auto caller = DefaultApiCaller::Make(ApiSettings{"secret-key", server_->Port(), ""}, *certificate,
                                         logging::Logger());
    EXPECT_TRUE(caller);
    return *caller;
  }
  // Returns a copy made under the lock, so the test can go through it while the server may still
  // be adding requests.
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }

  static inline fs::path certs_;
  boost::asio::io_context io_;
  // Declared after io_, from which it is initialised.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  server::ConnectionThreads pool_{2};
  std::shared_ptr<server::HttpsServer> server_;
  std::thread ioThread_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<unsigned> status_{200};
  std::string replyBody_;
  std::chrono::milliseconds delay_{0};
};

// Fits SidPattern: groups of 10, 10 and 9 digits, then the four digits 1001. Entries using it
// therefore pass the SID check, and a failure comes from the field under test.
const std::string kLocalSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Covers the whole path from Send to the bytes on the wire, including the choice of the forwarded
// address as computer name.
TEST_F(VideoManagementServer, AuditEntryIsPostedInTheBackgroundWithTheApiKey) {
  DefaultAuditApi audit(Caller(), logging::Logger());
  net::Request login;
  login.remoteAddr = "127.0.0.1:50123";  // a proxy on this machine
  login.message.set("X-Forwarded-For", "192.0.2.44");
  audit.Send(login, AuditInfo{"HOST\\ann", kLocalSid, "User logged in"});
  // Send returns before the entry is posted; without this wait the list of requests could still be
  // empty.
  audit.Wait();

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/Vqs/Api/AuditLogFacade/AddAuditEntry");
  EXPECT_EQ(requests[0].authorization, "Basic OnNlY3JldC1rZXk=");  // empty user, the key as password
  EXPECT_FALSE(requests[0].hasContentType);
  EXPECT_EQ(requests[0].traceParent, "");  // no trace export set up
  ASSERT_FALSE(requests[0].body.empty());
  // The line break that EncodeJson puts after the value.
  EXPECT_EQ(requests[0].body.back(), '\n');
  auto body = nlohmann::ordered_json::parse(requests[0].body);
  EXPECT_EQ(body["pluginId"], "tarv_iam");
  EXPECT_EQ(body["message"], "User logged in");
  EXPECT_EQ(body["userDetails"]["computerName"], "192.0.2.44");
  EXPECT_EQ(body["userDetails"]["userName"], "HOST\\ann");
}

// Calls SendAudit directly, since Send would only log the errors checked here.
TEST_F(VideoManagementServer, AuditFailuresAreReportedAndInvalidEntriesNeverSent) {
  DefaultAuditApi audit(Caller(), logging::Logger());
  const net::RequestOriginInfo origin{"198.51.100.4:40000", ""};
  auto tooLong = audit.SendAudit(CallContext::WithTimeout(5s), origin,
                                 AuditInfo{"ann", kLocalSid, std::string(256, 'm')});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "message is too long");
  // Validation comes before Post, so the oversized entry did not reach the server.
  EXPECT_TRUE(Requests().empty());

  // 255 bytes is the longest message accepted, one less than the refused one above.
  EXPECT_TRUE(audit.SendAudit(CallContext::WithTimeout(5s), origin,
                              AuditInfo{"ann", kLocalSid, std::string(255, 'm')}));
  // A success status in HTTP terms, yet SendAudit accepts nothing but 200.
  status_ = 204;
  auto refused = audit.SendAudit(CallContext::WithTimeout(5s), origin, AuditInfo{"ann", kLocalSid, "m"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "failed to post audit log to VQS 'AuditLogFacade/AddAuditEntry', got status 204");
  // The 255-byte message and the one answered with 204; the 256-byte one is not among them.
  EXPECT_EQ(Requests().size(), 2u);
}

// The server presents server.pem while the caller pins the key of stranger.pem.
TEST_F(VideoManagementServer, AServerWithAnotherPublicKeyIsRefused) {
  auto caller = Caller("stranger.pem");
  auto response =
      caller->Post(CallContext::WithTimeout(5s), "AuditLogFacade/AddAuditEntry", {{"message", "x"}});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().Text().find("pinned"), std::string::npos) << response.error().Text();
  // The mismatch ends the call before the request is sent, so neither the entry nor the API key
  // got as far as the handler.
  EXPECT_TRUE(Requests().empty());
}

// The reply takes 1500 ms and the call allows 200 ms. Finishing in under a second shows that the
// call gave up at its deadline instead of waiting for the reply; the margin leaves room for a slow
// machine.
TEST_F(VideoManagementServer, ACallEndsAtItsDeadline) {
  delay_ = 1500ms;
  auto started = std::chrono::steady_clock::now();
  auto response = Caller()->Get(CallContext::WithTimeout(200ms), kTelemetryMethodPath);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().Text().find("context deadline exceeded"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Checks both sides of the length limit, 1023 and 1024 bytes, then the member order and the error
// for a refused entry.
TEST_F(VideoManagementServer, AlarmEntriesUpTo1023Bytes) {
  DefaultAlarmApi alarm(Caller());
  EXPECT_EQ(alarm.PostAlarm(CallContext::WithTimeout(5s), std::string(1024, 'a')).error().Text(),
            "message is too long");
  EXPECT_EQ(alarm.PostAlarm(CallContext::WithTimeout(5s), "").error().Text(), "message is missing");
  // The two calls above failed their checks, so this is the one request counted below.
  alarm.Send(std::string(1023, 'a'));
  alarm.Wait();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/Vqs/Api/AlarmLogFacade/AddSystemAlarmEntry");
  // ordered_json keeps the order in which the members were sent. Plain nlohmann::json would sort
  // them, putting "message" first, and the comparison below would fail.
  auto body = nlohmann::ordered_json::parse(requests[0].body);
  std::vector<std::string> members;
  for (const auto& [name, value] : body.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"occurrenceTime", "pluginId", "message"}));

  status_ = 500;
  EXPECT_EQ(alarm.PostAlarm(CallContext::WithTimeout(5s), "restored").error().Text(),
            "failed to post alarm log to VQS 'AlarmLogFacade/AddSystemAlarmEntry', got status 500");
}

// A 404 with a readable body still yields the settings, because GetServerTelemetrySettings does
// not look at the status.
TEST_F(VideoManagementServer, TelemetrySettingsAreReadWhateverTheStatus) {
  replyBody_ =
      R"({"MayShareAnonymousData":true,"SessionId":"s","UserId":"u","DeploymentEnvironment":"Testing"})";
  status_ = 404;
  DefaultTelemetryApi telemetry(Caller());
  auto settings = telemetry.GetServerTelemetrySettings();
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_TRUE(settings->MayShareAnonymousData);
  EXPECT_EQ(settings->DeploymentEnvironment, "Testing");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/Vqs/Api/TelemetryFacade/GetServerTelemetrySettings");
  EXPECT_TRUE(requests[0].body.empty());
}

// The login's trace context is set on the test's thread, while the post happens on a background
// thread. The test shows that Send carries the context across.
TEST_F(VideoManagementServer, WithTraceExportTheAuditPostContinuesTheLoginsTrace) {
  // A collector that is not there: spans are dropped after one short try.
  ::setenv("OTEL_BSP_EXPORT_TIMEOUT", "200", 1);
  ::setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "100", 1);
  auto clientTls = tls::ClientTLSConfig{nullptr, ReadFile(certs_ / "client.pem"),
                                        ReadFile(certs_ / "client.key"), ReadFile(certs_ / "ca.pem")};
  ASSERT_TRUE(opentelemetry::Setup("7.0.0", "127.0.0.1:1", "prod", clientTls));
  {
    // The inner block ends the login context and the audit API before trace export is shut down.
    DefaultAuditApi audit(Caller(), logging::Logger());
    opentelemetry::ScopedContext login(opentelemetry::Context{
        *opentelemetry::ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"), ""});
    net::Request req;
    req.remoteAddr = "198.51.100.4:40000";
    // Captures the current context here, so login must still be in scope at this call.
    audit.Send(req, AuditInfo{"ann", kLocalSid, "User logged in"});
    audit.Wait();
  }
  // Ends the export set up above; another test expects an empty traceparent header.
  opentelemetry::Shutdown();
  ::unsetenv("OTEL_BSP_EXPORT_TIMEOUT");
  ::unsetenv("OTEL_EXPORTER_OTLP_TIMEOUT");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The first 36 characters are the version "00-", the 32 digits of the trace id and a dash: the
  // post belongs to the login's trace.
  EXPECT_EQ(requests[0].traceParent.substr(0, 36), "00-4bf92f3577b34da6a3ce929d0e0e4736-");
  EXPECT_NE(requests[0].traceParent.substr(36, 16), "00f067aa0ba902b7");  // the client span's own id
}

// The process-wide caller: the only test that makes it, so it runs alone.
TEST_F(VideoManagementServer, TheProcessWideCallerIsMadeOnceFromTheRegistry) {
  // Stands in for the registry through this test. The caller made below stays in the process
  // afterwards and keeps pointing at this test's server, so a second test using NewApiCaller would
  // get it too.
  TemporaryRegistry reg;
  configuration::Features features;
  features.UseAuditLogs = true;
  // These failures must leave nothing behind, or the successful call further down could not
  // happen.
  EXPECT_FALSE(NewAuditApi(features, logging::Logger()));  // nothing in the registry yet
  EXPECT_FALSE(NewApiCaller(logging::Logger()));

  reg.Set(kProtectedKey, "ExternalApiKey", Value::sz("secret-key"));
  // ReadApiSettings adds 4 to the base, so the server's port less 4 leads back to it: port 40004
  // needs base 40000.
  reg.Set(kServerKey, "PortNumberBase", Value::dword(server_->Port() - 4));
  reg.Set(kServerKey, "ExternalApiPublicCertificatePath", Value::sz((certs_ / "missing.pem").string()));
  // The settings can be read now but the certificate cannot, and this failure is not kept either.
  EXPECT_FALSE(NewApiCaller(logging::Logger()));  // unreadable certificate
  reg.Set(kServerKey, "ExternalApiPublicCertificatePath", Value::sz((certs_ / "server.pem").string()));
  auto first = NewApiCaller(logging::Logger());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->BaseUrl(), "https://127.0.0.1:" + std::to_string(server_->Port()));

  // With the server key gone a fresh read would fail, so success here and the same pointer below
  // prove that the first caller is reused.
  ASSERT_TRUE(reg.Store().delete_key(kServerKey).ok());
  auto again = NewApiCaller(logging::Logger());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());

  features.UseAuditLogs = false;
  // Succeeds without needing a caller, since the switch is checked first.
  auto off = NewAuditApi(features, logging::Logger());
  ASSERT_TRUE(off);
  net::Request login;
  login.remoteAddr = "198.51.100.4:40000";
  (*off)->Send(login, AuditInfo{"ann", kLocalSid, "m"});
  features.UseAuditLogs = true;
  // Works although the server key was deleted, because the caller already exists.
  auto on = NewAuditApi(features, logging::Logger());
  ASSERT_TRUE(on);
  (*on)->Send(login, AuditInfo{"ann", kLocalSid, "m"});
  // AuditApi has no Wait, hence the cast; NewAuditApi creates a DefaultAuditApi in both cases.
  static_cast<DefaultAuditApi&>(**on).Wait();
  static_cast<DefaultAuditApi&>(**off).Wait();
  EXPECT_EQ(Requests().size(), 1u);  // only the API that is on sends
}

}  // namespace
}  // namespace keyfold::vqs
