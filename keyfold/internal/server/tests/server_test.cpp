/*
 * Starts a real HttpsServer on a loopback port for each ServerTest case and talks to it over TLS
 * with synchronous Beast clients. One thread runs io_, the four threads of pool_ serve
 * connections, and the test body plays the client. StartServer has to come before Connect, which
 * asks the server for its port, and TearDown takes everything apart in a fixed order. The
 * certificates are made once and shared by the suite. The last test checks the process-wide name
 * resolver and needs no server.
 */
#include "keyfold/internal/server/server.h"
#include "keyfold/internal/server/name_resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace keyfold::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string; no error is raised here.
std::string ReadText(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

class ServerTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time from
  // overwriting or deleting each other's certificates.
  static void SetUpTestSuite() {
    certs_ = fs::temp_directory_path() / ("kf-server-certs-" + std::to_string(::getpid()));
    std::string command = std::string("bash '") + KEYFOLD_CERT_SCRIPT + "' '" + certs_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  // Listen comes before the I/O thread starts, so the port is known and clients can connect as
  // soon as this returns. adjust sees the options last and can replace any value set here,
  // timeouts included.
  void StartServer(net::Handler handler, Timeouts timeouts = {},
                   const std::function<void(ServerOptions&)>& adjust = nullptr) {
    auto settings = tls::SetupServerTLSConfig(ReadText(certs_ / "server.pem"),
                                              ReadText(certs_ / "server.key"), ReadText(certs_ / "ca.pem"));
    ASSERT_TRUE(settings);
    ServerOptions options;
    options.name = "test";
    // Port 0 makes the system pick a free port; Connect asks server_->Port() for the real one.
    options.address = "localhost:0";
    options.tls = *settings;
    options.handler = std::move(handler);
    // Lines can be logged on the server's threads while a test body reads log_, hence the lock.
    // The callback captures this, so the fixture must outlive the logger's last use.
    options.logger = *logging::NewToWriter("production", [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
    options.timeouts = timeouts;
    if (adjust) adjust(options);
    server_ = std::make_shared<HttpsServer>(io_, pool_, std::move(options));
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Drains in order: the closed acceptor's last operation completes on the I/O
  // thread, then the pool ends the sessions, and only then is the server freed.
  // Stopping the context instead would leave an accepted socket of the pool in
  // its queue, to be destroyed after the pool.
  void TearDown() override {
    // The result is ignored because a test may already have shut the server down or let a deadline
    // run out. server_ is null when StartServer failed before creating it.
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    // Without the guard io_.run() returns once its remaining work is done; joining before this
    // reset would wait forever.
    work_.reset();
    if (thread_.joinable()) thread_.join();
    pool_.Stop();
    server_.reset();
  }

  // The stream refers to io and ctx, so it is declared after them and destroyed first. The buffer
  // belongs to the connection, not to one exchange: a read may take in bytes of the next response,
  // and they must be there for the next read.
  struct Client {
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
  };

  // Accepts only a server certificate that chains to the suite's own CA. A refused connection or a
  // failed handshake throws, which the limit and shutdown tests rely on.
  std::unique_ptr<Client> Connect() {
    auto c = std::make_unique<Client>();
    c->ctx.load_verify_file((certs_ / "ca.pem").string());
    c->ctx.set_verify_mode(asio::ssl::verify_peer);
    c->stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(c->io, c->ctx);
    beast::get_lowest_layer(*c->stream).expires_after(5s);
    beast::get_lowest_layer(*c->stream).connect({asio::ip::address_v4::loopback(), server_->Port()});
    c->stream->handshake(asio::ssl::stream_base::client);
    return c;
  }

  // Version 11 means HTTP/1.1, where a connection stays open unless a side says otherwise, so one
  // client can be used for several exchanges. Any network or parse failure throws.
  static http::response<http::string_body> Exchange(Client& c, const std::string& target) {
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "localhost");
    http::write(*c.stream, req);
    http::response<http::string_body> res;
    http::read(*c.stream, c.buffer, res);
    return res;
  }

  static fs::path certs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  ConnectionThreads pool_{4};
  std::shared_ptr<HttpsServer> server_;
  std::thread thread_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};
fs::path ServerTest::certs_;

net::Handler SlowHandler(std::chrono::milliseconds delay) {
  return [delay](net::Request& req, net::Response& res) {
    if (req.Path() == "/slow") std::this_thread::sleep_for(delay);
    res.body() = req.Path() + " from " + req.remoteAddr.substr(0, req.remoteAddr.find(':'));
    res.prepare_payload();
  };
}

// Exchange never reconnects, so the second answer proves that the connection survived the first.
// thread_ is the thread that runs io_, and the handler must not have run there.
TEST_F(ServerTest, KeepsConnectionsAliveAndRunsHandlersOffTheIoThread) {
  std::thread::id handlerThread;
  StartServer([&](net::Request& req, net::Response& res) {
    handlerThread = std::this_thread::get_id();
    SlowHandler(0ms)(req, res);
  });
  auto c = Connect();
  EXPECT_EQ(Exchange(*c, "/a").body(), "/a from 127.0.0.1");
  EXPECT_EQ(Exchange(*c, "/b").body(), "/b from 127.0.0.1");
  EXPECT_NE(handlerThread, thread_.get_id());
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  StartServer([](net::Request& req, net::Response& res) {
    res.body() = "got " + std::to_string(req.message.body().size());
    res.prepare_payload();
  });
  auto c = Connect();
  http::request<http::string_body> req(http::verb::post, "/upload", 11);
  req.set(http::field::host, "localhost");
  req.set(http::field::expect, "100-continue");
  req.body() = std::string(5000, 'x');
  req.prepare_payload();
  http::request_serializer<http::string_body> serializer(req);
  // The serializer remembers how far it has got: this call sends the header alone, and the later
  // write with the same serializer sends only the 5000 body bytes.
  http::write_header(*c->stream, serializer);
  http::response<http::empty_body> interim;
  http::read(*c->stream, c->buffer, interim);
  EXPECT_EQ(interim.result(), http::status::continue_);
  http::write(*c->stream, serializer);
  http::response<http::string_body> res;
  http::read(*c->stream, c->buffer, res);
  EXPECT_EQ(res.body(), "got 5000");
}

TEST_F(ServerTest, OversizedDeclaredBodiesReachTheHandlerUnreadAndTheConnectionCloses) {
  StartServer([](net::Request& req, net::Response& res) {
    res.result(400);
    res.body() = "declared " + std::string(req.message[http::field::content_length]) + ", read " +
                 std::to_string(req.message.body().size());
    res.prepare_payload();
  });
  auto c = Connect();
  http::request<http::string_body> req(http::verb::post, "/v1/token", 11);
  req.set(http::field::host, "localhost");
  // 5 << 20 is 5 * 1,048,576 = 5,242,880 bytes, the number the handler reads back from
  // Content-Length.
  req.body() = std::string(5 << 20, 'x');
  req.prepare_payload();
  http::request_serializer<http::string_body> serializer(req);
  http::write_header(*c->stream, serializer);  // the body is never sent
  http::response<http::string_body> res;
  http::read(*c->stream, c->buffer, res);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "declared 5242880, read 0");
  // The declared body was not consumed, so the server could not tell where a next request on this
  // connection would begin.
  EXPECT_FALSE(res.keep_alive());
}

// Two blocking threads face six "/hash" requests: two enter the handler and four queue. If the
// queued ones held connection threads, all four would be taken and "/health" would get no answer.
TEST_F(ServerTest, BlockingRequestsWaitOnTheirOwnPoolWhileOthersAreAnswered) {
  BlockingPool blockingWork(2);
  std::promise<void> release;
  // A shared future lets all the waiting handlers be released by one set_value.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  StartServer(
      [&](net::Request& req, net::Response& res) {
        if (req.Path() == "/hash") {
          ++waiting;
          released.wait();
        }
        res.body() = req.Path();
        res.prepare_payload();
      },
      {},
      [&](ServerOptions& options) {
        options.blocking = [](const net::Request& req) { return req.Path() == "/hash"; };
        options.blockingPool = &blockingWork;
      });
  // More blocked requests than the connection pool has threads (4).
  std::vector<std::unique_ptr<Client>> blocked;
  // The requests are written without reading an answer, since none comes before the release.
  for (int i = 0; i < 6; ++i) {
    blocked.push_back(Connect());
    http::request<http::string_body> req(http::verb::get, "/hash", 11);
    req.set(http::field::host, "localhost");
    http::write(*blocked.back()->stream, req);
  }
  auto limit = std::chrono::steady_clock::now() + 20s;  // a safety net only
  while (waiting < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting, 2) << "the blocking pool is full";
  auto other = Connect();
  EXPECT_EQ(Exchange(*other, "/health").body(), "/health");

  release.set_value();
  for (auto& c : blocked) {
    http::response<http::string_body> res;
    http::read(*c->stream, c->buffer, res);
    EXPECT_EQ(res.body(), "/hash");
  }
  // The four queued requests entered the handler after the release, which brings the count from 2
  // to 6.
  EXPECT_EQ(waiting, 6);
  // The order matters here: the clients go first, then the server shuts down, and only then does
  // the blocking pool stop. The pool and the variables the handler captures are locals of this
  // test and are gone before TearDown runs.
  blocked.clear();
  other.reset();
  (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
  blockingWork.Stop();
}

TEST_F(ServerTest, OneClientAddressHoldsAtMostItsConnectionLimit) {
  StartServer(SlowHandler(0ms), {}, [](ServerOptions& options) { options.maxConnectionsPerAddress = 3; });
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect());
  // The refusal may surface in the handshake or in the exchange, so both stand inside the check.
  EXPECT_THROW(Exchange(*Connect(), "/fourth"), std::exception);
  held.pop_back();
  // The closed connection's place is free once the server has seen it go.
  std::string answer;
  // The server notices a closed connection with some delay, so refused attempts are repeated, with
  // up to 200 pauses of 10 ms, about two seconds.
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    try {
      answer = Exchange(*Connect(), "/again").body();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(answer, "/again from 127.0.0.1");
}

TEST_F(ServerTest, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  StartServer(SlowHandler(500ms));
  auto idle = Connect();
  EXPECT_EQ(Exchange(*idle, "/fast").result_int(), 200u);

  auto busy = Connect();
  auto answer = std::async(std::launch::async, [&] { return Exchange(*busy, "/slow"); });
  // Gives the request time to reach the handler. About 400 ms of its 500 ms sleep then remain when
  // Shutdown starts, so the 300 ms lower bound below leaves room for scheduling.
  std::this_thread::sleep_for(100ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  auto res = answer.get();
  EXPECT_EQ(res.body(), "/slow from 127.0.0.1");
  EXPECT_FALSE(res.keep_alive());

  // The idle connection was closed, and nothing new is accepted.
  beast::error_code ec;
  http::response<http::string_body> none;
  http::read(*idle->stream, idle->buffer, none, ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(Connect(), std::exception);
}

// The handler needs 700 ms, but Shutdown starts after about 100 ms and may wait 200 ms, so the
// deadline passes some 400 ms before the handler is done.
TEST_F(ServerTest, ShutdownReportsTheDeadline) {
  StartServer(SlowHandler(700ms));
  auto busy = Connect();
  // The request may still be answered or may be cut off; both outcomes are accepted, and only the
  // end of the client thread matters.
  auto answer = std::async(std::launch::async, [&] {
    try {
      return Exchange(*busy, "/slow").result_int();
    } catch (const std::exception&) {
      return 0u;
    }
  });
  std::this_thread::sleep_for(100ms);
  auto st = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  answer.wait();
}

TEST_F(ServerTest, SilentClientsAreDisconnected) {
  Timeouts timeouts;
  timeouts.handshake = 200ms;
  timeouts.idle = 200ms;
  StartServer(SlowHandler(0ms), timeouts);
  // A client that connects and never starts TLS.
  asio::io_context io;
  asio::ip::tcp::socket raw(io);
  raw.connect({asio::ip::address_v4::loopback(), server_->Port()});
  char byte;
  beast::error_code ec;
  auto begin = std::chrono::steady_clock::now();
  // The client sends nothing, so this read blocks until the server gives up on the handshake. The
  // 3 s bound is generous against the 200 ms timeout.
  raw.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  // A kept-alive connection that stays idle.
  auto c = Connect();
  EXPECT_EQ(Exchange(*c, "/a").result_int(), 200u);
  http::response<http::string_body> none;
  http::read(*c->stream, c->buffer, none, ec);
  EXPECT_TRUE(ec);

  std::lock_guard lock(logMu_);
  bool logged = false;
  for (const auto& line : log_)
    logged |= line.find("http: TLS handshake error from 127.0.0.1:") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The first call in the process fixes the name, and the second call's function has no effect on
// it. The test therefore depends on no earlier use of NewNameResolver in the same process.
TEST(NameResolverTest, IsMadeOnceFromTheFriendlyName) {
  auto first = NewNameResolver([] { return std::string("Front Desk Server"); });
  auto second = NewNameResolver([] { return std::string("other"); });
  EXPECT_EQ(first.Name, "Front Desk Server");
  EXPECT_EQ(second.Name, "Front Desk Server");
}

}  // namespace
}  // namespace keyfold::server
