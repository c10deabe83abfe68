// Trace export end to end: spans of an incoming and an outgoing request reach
// a loopback OTLP/gRPC collector that requires a client certificate.
#include "keyfold/internal/opentelemetry/opentelemetry.h"
#include "otlp_trace.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace keyfold::opentelemetry {
namespace {

namespace otlp = ::opentelemetry::proto::collector::trace::v1;
using namespace std::chrono_literals;

// A file that cannot be opened gives empty text and no error here; the trouble then shows up
// later, in the TLS setup.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The unsigned type matters: a negative char would give a negative index into kDigits. Byte 0x4b
  // becomes "4b".
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// gRPC calls Export on its own threads while the test thread reads the results, so mu_ guards all
// the data below it.
class Collector final : public otlp::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* context, const otlp::ExportTraceServiceRequest* request,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu_);
    // The peer identity is empty unless the client was authenticated, here by its certificate. The
    // value describes the latest call.
    peerHadCertificate_ = !context->auth_context()->GetPeerIdentity().empty();
    for (const auto& rs : request->resource_spans()) {
      for (const auto& kv : rs.resource().attributes()) resource_[kv.key()] = kv.value().string_value();
      // Spans are appended, since one test's spans may arrive in one request or in several.
      for (const auto& ss : rs.scope_spans())
        for (const auto& span : ss.spans()) spans_.push_back(span);
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // Gives up after 10 s and returns what has come so far, so callers must assert the size before
  // they index. The copy lets them read without the lock.
  std::vector<otlp::Span> WaitForSpans(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return spans_.size() >= n; });
    return spans_;
  }
  std::map<std::string, std::string> Resource() {
    std::lock_guard lock(mu_);
    return resource_;
  }
  bool PeerHadCertificate() {
    std::lock_guard lock(mu_);
    return peerHadCertificate_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<otlp::Span> spans_;
  std::map<std::string, std::string> resource_;
  bool peerHadCertificate_ = false;
};

class TraceExport : public ::testing::Test {
 protected:
  // Gives each test fresh certificates and a collector on its own port. Tracing itself is left to
  // the test, which calls Setup after the environment below is in place.
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kf-otel-" + std::to_string(::getpid()));
    std::string command = "bash '" KEYFOLD_CERT_SCRIPT "' '" + dir_.string() + "'";
    // The script has to leave ca.pem and the server and client pairs in dir_, because they are
    // read from there.
    ASSERT_EQ(std::system(command.c_str()), 0);
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = Read(dir_ / "ca.pem");
    ssl.pem_key_cert_pairs.push_back({Read(dir_ / "server.key"), Read(dir_ / "server.pem")});
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. port_ is filled in when the server starts, so
    // Address() is of use only after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port_);
    builder.RegisterService(&collector_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
    ::setenv("OTEL_BSP_SCHEDULE_DELAY", "100", 1);
    ::setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=other,host.name=idp%201", 1);
  }
  void TearDown() override {
    // Tracing stops while the collector still listens, so spans that are still queued can be
    // delivered instead of being retried against a closed port.
    opentelemetry::Shutdown();
    // TearDown also runs when SetUp failed early, and then there is no server. Calls still open
    // after 2 s are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    ::unsetenv("OTEL_BSP_SCHEDULE_DELAY");
    ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    std::filesystem::remove_all(dir_);
  }
  // cert is the base name of a .pem and .key pair in dir_.
  tls::ClientTLSConfig ClientTls(const std::string& cert = "client") {
    return tls::ClientTLSConfig{nullptr, Read(dir_ / (cert + ".pem")), Read(dir_ / (cert + ".key")),
                                Read(dir_ / "ca.pem")};
  }
  // gRPC checks the target's host against the server certificate, so this must be a name that
  // server.pem covers, though the listener is bound to 127.0.0.1.
  std::string Address() const { return "localhost:" + std::to_string(port_); }

  std::filesystem::path dir_;
  Collector collector_;
  int port_ = 0;
  // Declared after collector_ and so destroyed before it; the server holds a plain pointer to that
  // service.
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(TraceExport, SpansOfARequestAndItsOutgoingCallReachTheCollectorInTheCallersTrace) {
  ASSERT_TRUE(opentelemetry::Setup("7.0.0", Address(), "prod", ClientTls()));
  ASSERT_TRUE(Enabled());

  net::OutgoingRequest sent;
  // Stands in for the network. It sees the request after the wrapper has added its headers and
  // keeps a copy for the checks below.
  auto transport =
      InstrumentTransport([&sent](net::OutgoingRequest& r) -> util::Result<net::IncomingResponse> {
        sent = r;
        return net::IncomingResponse{200, "200 OK", {}, ""};
      });
  auto handler = InstrumentHandler(
      [&](net::Request&, net::Response& res) {
        net::OutgoingRequest out{
            "POST", "https://127.0.0.1:55756/Vqs/Api/AuditLogFacade/AddAuditEntry?x=1", {}, ""};
        // Called inside the handler, while the server span is current; that makes the client span
        // its child.
        ASSERT_TRUE(transport(out));
        res.result(200);
      },
      "public TLS");

  net::Request req;
  req.message.method(net::http::verb::get);
  // The query must not show up in the span name, which is checked below as the bare path. The
  // outgoing URL has one for the same reason.
  req.message.target("/v1/health?probe=1");
  req.message.set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  req.message.set("tracestate", "rojo=00f067aa0ba902b7");
  req.message.set("baggage", "tenant=north");
  net::Response res;
  handler(req, res);

  auto spans = collector_.WaitForSpans(2);
  ASSERT_EQ(spans.size(), 2u);
  // Picks the spans by name, so the test does not depend on the order in which they were exported.
  const auto& client = spans[0].name() == "/v1/health" ? spans[1] : spans[0];
  const auto& server = spans[0].name() == "/v1/health" ? spans[0] : spans[1];
  EXPECT_EQ(server.name(), "/v1/health");
  EXPECT_EQ(server.kind(), otlp::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(Hex(server.trace_id()), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Hex(server.parent_span_id()), "00f067aa0ba902b7");
  EXPECT_EQ(server.trace_state(), "rojo=00f067aa0ba902b7");

  EXPECT_EQ(client.name(), "/Vqs/Api/AuditLogFacade/AddAuditEntry");
  EXPECT_EQ(client.kind(), otlp::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(client.trace_id(), server.trace_id());
  EXPECT_EQ(client.parent_span_id(), server.span_id());
  EXPECT_GE(client.end_time_unix_nano(), client.start_time_unix_nano());

  // The outgoing request carried the client span's context and the baggage.
  std::map<std::string, std::string> headers(sent.headers.begin(), sent.headers.end());
  // The parent id sent on is the client span's own, not the 00f067aa0ba902b7 that came in.
  EXPECT_EQ(headers["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-" + Hex(client.span_id()) + "-01");
  EXPECT_EQ(headers["tracestate"], "rojo=00f067aa0ba902b7");
  EXPECT_EQ(headers["baggage"], "tenant=north");

  auto resource = collector_.Resource();
  EXPECT_EQ(resource["service.name"], "keyfold");  // ours win over the environment
  EXPECT_EQ(resource["service.version"], "7.0.0");
  EXPECT_EQ(resource["deployment.environment"], "prod");
  EXPECT_EQ(resource["telemetry.sdk.language"], "cpp");
  // Set as idp%201 in SetUp: %20 becomes a space and the 1 after it is plain text.
  EXPECT_EQ(resource["host.name"], "idp 1");
  EXPECT_TRUE(collector_.PeerHadCertificate());
}

TEST_F(TraceExport, ARequestWithoutContextStartsANewSampledTrace) {
  ASSERT_TRUE(opentelemetry::Setup("7.0.0", Address(), "stage", ClientTls()));
  auto handler = InstrumentHandler([](net::Request&, net::Response& res) { res.result(404); }, "local TLS");
  net::Request req;
  req.message.target("/v1/jwks");
  net::Response res;
  handler(req, res);
  auto spans = collector_.WaitForSpans(1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name(), "/v1/jwks");
  // The exporter leaves the field out when the parent id is all zero.
  EXPECT_TRUE(spans[0].parent_span_id().empty());
  EXPECT_EQ(spans[0].trace_id().size(), 16u);
  // Bit 0 of the flags is the sampled flag.
  EXPECT_EQ(spans[0].flags() & 1, 1u);
}

TEST_F(TraceExport, SetupFailsAndLeavesTracingOffWithoutUsableSettings) {
  auto noCertificate = ClientTls();
  // One missing part is enough: the exporter factory wants certificate, key and CA together.
  noCertificate.certPem.clear();
  EXPECT_FALSE(opentelemetry::Setup("7.0.0", Address(), "prod", noCertificate));
  EXPECT_FALSE(opentelemetry::Setup("7.0.0", "no-port", "prod", ClientTls()));
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace keyfold::opentelemetry
