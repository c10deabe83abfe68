/*
 * Accepts TLS connections and runs each as a Session, a chain of asynchronous steps: first bytes,
 * handshake, header, body, handler, write, then the next request or the close. The callback of
 * each pending step holds the session, so it is destroyed when the last one lets go, and its
 * destructor takes it out of the server's table. That table and the per-address counts are shared
 * between threads under one mutex. Listen must succeed before Start, and the io_context and both
 * kinds of worker threads must still be running while Shutdown waits for the table to empty.
 */
#include "keyfold/internal/server/server.h"

#include "keyfold/pkg/util/util.h"

#include <malloc.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <optional>

namespace keyfold::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Returns at once; work waits in the pool's queue while all its threads are busy.
void BlockingPool::Run(std::function<void()> work) {
  asio::post(pool_, std::move(work));
}

// Work still queued is dropped, while pieces already running are waited for. The once_flag lets
// the destructor follow an explicit Stop. Calling it from one of the pool's own threads would make
// that thread wait for itself.
void BlockingPool::Stop() {
  std::call_once(stopped_, [this] {
    pool_.stop();
    pool_.join();
  });
}

ConnectionThreads::ConnectionThreads(size_t threads) {
  // At least one context must exist, because Next takes a remainder by their number.
  threads = std::max<size_t>(1, threads);
  for (size_t i = 0; i < threads; ++i) {
    // One thread runs each context: the scheduler need not wake others.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run() would return at once on a context that has no connection yet, and its
    // thread would end.
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
}

// Round robin: with 4 contexts, counter value 5 picks context 1. Relaxed order is enough because
// the counter guards no other data.
asio::io_context::executor_type ConnectionThreads::Next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

void ConnectionThreads::Stop() {
  std::call_once(stopped_, [this] {
    guards_.clear();
    // Clearing the guards alone would let each thread run on until its last connection ended;
    // stop() makes run() return without waiting for them.
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
  });
}

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

std::vector<std::string> PeerCertificates(SSL* ssl) {
  std::vector<std::string> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, sk_X509_value(chain, i));
    char* data = nullptr;
    // The data pointer leads into the BIO's own memory, so the text is copied before the BIO is
    // freed. The chain belongs to the SSL object and is not freed here.
    long len = BIO_get_mem_data(bio, &data);
    out.emplace_back(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  return out;
}

}  // namespace

// One client connection. Its members are used on the connection's thread and therefore have no
// lock; only Handle may run elsewhere, and then no read or write is pending. Create it only after
// Admit has counted the address, since the destructor gives that count back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpsServer> server, std::string address)
      : server_(std::move(server)),
        executor_(socket.get_executor()),
        tcp_(std::move(socket)),
        firstBytes_(executor_),
        address_(std::move(address)) {
    beast::error_code ec;
    auto ep = tcp_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown:0") : EndpointText(ep);
  }
  // The address keeps its slot until the last callback is gone, which can be later than the
  // closing of the socket, for instance while a blocking handler still runs.
  ~Session() { server_->SessionEnded(this, address_); }

  void Run() {
    asio::dispatch(executor_, [self = shared_from_this()] { self->AwaitFirstBytes(); });
  }

  // On shutdown: an idle connection closes now, an active one after its answer.
  void OnShutdown() {
    // Shutdown calls this from another thread, so state_ is looked at only on the connection's
    // own. A session that is reading a request is left to finish it, and Write then closes the
    // connection.
    asio::post(executor_, [self = shared_from_this()] {
      if (self->state_ == State::Handshaking || self->state_ == State::Idle) self->CloseSocket();
    });
  }

 private:
  enum class State { Handshaking, Idle, Reading, Active, Writing, Closed };

  const Timeouts& timeouts() const { return server_->options().timeouts; }

  // The TLS state (about 80 KB of record buffers) is made only once the
  // client has sent something, so connections that say nothing cost little.
  void AwaitFirstBytes() {
    state_ = State::Handshaking;
    firstBytes_.expires_after(timeouts().handshake);
    firstBytes_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // Cancelling does not stop a timer callback that is already queued with success; the check
      // of stream_ catches that case.
      if (ec || self->stream_ || self->state_ == State::Closed) return;
      // Silent until the time limit: reported as the handshake's time-out.
      self->OnHandshake(beast::error::timeout);
    });
    // Waits for readability without taking any bytes, so the handshake still finds the client's
    // first message in the socket.
    tcp_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->firstBytes_.cancel();
      if (ec || self->state_ == State::Closed) return self->CloseSocket();
      // The socket moves into the TLS stream here; from now on tcp_ is empty and CloseSocket must
      // go through stream_.
      self->stream_.emplace(std::move(self->tcp_), *self->server_->options().tls.context);
      self->Handshake();
    });
  }

  void Handshake() {
    // The handshake gets a fresh limit on top of the wait for the first bytes: with the defaults,
    // 10 s each.
    beast::get_lowest_layer(*stream_).expires_after(timeouts().handshake);
    stream_->async_handshake(asio::ssl::stream_base::server,
                             [self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      // A handshake broken off by our own close, as on shutdown, is not logged as an error.
      if (state_ != State::Closed) {
        logging::LoggerWrapper{server_->options().logger}.Write("http: TLS handshake error from " + remote_ +
                                                                ": " + ec.message() + "\n");
      }
      CloseSocket();
      return;
    }
    if (server_->options().tls.requireClientCert)
      peerCertificates_ = PeerCertificates(stream_->native_handle());
    WaitForRequest();
  }

  void WaitForRequest() {
    state_ = State::Idle;
    if (server_->ShuttingDown()) return GracefulClose();
    // A client may send its next request without waiting for the answer. Those bytes were already
    // read into buffer_, so waiting on the socket for them could stall.
    if (buffer_.size() > 0) return ReadHeader();
    beast::get_lowest_layer(*stream_).expires_after(timeouts().idle);
    // Reads only whatever comes first, so that the idle limit ends with the first bytes and the
    // header limit starts there. The bytes stay in buffer_ for the parser.
    stream_->async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->CloseSocket();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    state_ = State::Reading;
    // A parser handles a single message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    // The limit is set once the header is in: a declared length over it is
    // answered by the handlers (which say why), not by the parser.
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(*stream_).expires_after(timeouts().header);
    http::async_read_header(
        *stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto declared = parser_->content_length();
    if (declared && *declared > server_->options().bodyLimit) {
      // Not read: answer from the header and close the connection afterwards.
      closeAfter_ = true;
      return Dispatch();
    }
    // This catches chunked bodies, which declare no length: once one passes the limit, the read
    // fails with body_limit and OnReadError answers 413.
    parser_->body_limit(server_->options().bodyLimit);
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      beast::get_lowest_layer(*stream_).expires_after(timeouts().write);
      // async_write keeps only a reference to the message, so it must live in a member until the
      // callback; the same goes for res_ in Write.
      http::async_write(*stream_, *continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->CloseSocket();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // One limit for the whole body; arriving data does not extend it.
    beast::get_lowest_layer(*stream_).expires_after(timeouts().body);
    http::async_read(*stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Dispatch();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return SendPlain(http::status::payload_too_large, "413 Request Entity Too Large");
    // Beast's HTTP errors share one category. Two of them, end_of_stream and partial_message, mean
    // that the peer stopped sending, so nobody is answered. Others, such as a header over 64 KiB,
    // get a 400. Time-outs and TLS errors belong to other categories and just close.
    bool protocolError = ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (protocolError) return SendPlain(http::status::bad_request, "400 Bad Request");
    CloseSocket();
  }

  void SendPlain(http::status status, const std::string& text) {
    // After a failed read it is unknown where the next request would begin, so the connection
    // cannot be reused.
    closeAfter_ = true;
    res_ = net::Response(status, 11);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = text;
    res_.prepare_payload();
    Write();
  }

  void Dispatch() {
    state_ = State::Active;
    beast::get_lowest_layer(*stream_).expires_never();
    net::Request request;
    request.message = parser_->release();
    request.remoteAddr = remote_;
    request.peerCertificates = peerCertificates_;
    // Must be read before the request is moved into the shared pointer below.
    keepAlive_ = request.message.keep_alive();
    const auto& options = server_->options();
    if (options.blockingPool != nullptr && options.blocking && options.blocking(request)) {
      // Off the connection thread; the answer comes back to it.
      auto shared = std::make_shared<net::Request>(std::move(request));
      options.blockingPool->Run([self = shared_from_this(), shared] {
        auto answer = std::make_shared<net::Response>(self->Handle(*shared));
        // res_ and the stream belong to the connection's thread, so the pool thread only posts the
        // answer there.
        asio::post(self->executor_, [self, answer] {
          self->res_ = std::move(*answer);
          self->Write();
        });
      });
      return;
    }
    // Already on this connection's thread: the handler runs here, and the
    // answer goes out from the same thread.
    res_ = Handle(request);
    Write();
  }

  // Runs the handler; one that throws gets a plain 500 and the connection goes on.
  net::Response Handle(net::Request& request) {
    net::Response res(http::status::ok, request.message.version());
    auto fail = [&](const std::string& why) {
      server_->options().logger.Error("http: panic serving " + remote_ + ": " + why);
      // A new response replaces the old one, so nothing the handler had filled in before it threw
      // is sent.
      res = net::Response(http::status::internal_server_error, request.message.version());
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "server_error\n";
    };
    // The request's log lines reach the file in one write, before the answer goes out.
    logging::BatchedWrites batch;
    try {
      server_->options().handler(request, res);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
    // Sets the length headers from the body, so it comes after the handler and after fail.
    res.prepare_payload();
    return res;
  }

  void Write() {
    state_ = State::Writing;
    // Decided once and captured, so that the header sent and the step after the write agree even
    // if a shutdown begins meanwhile. WaitForRequest checks for the shutdown again.
    bool keep = keepAlive_ && !closeAfter_ && !server_->ShuttingDown();
    res_.keep_alive(keep);
    beast::get_lowest_layer(*stream_).expires_after(timeouts().write);
    http::async_write(*stream_, res_, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      if (ec) return self->CloseSocket();
      if (!keep) return self->GracefulClose();
      self->WaitForRequest();
    });
  }

  void GracefulClose() {
    // During a server shutdown the peer's close_notify is not awaited.
    if (server_->ShuttingDown()) return CloseSocket();
    state_ = State::Closed;
    // Limits how long a client that never answers the TLS close can hold the connection.
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(1));
    stream_->async_shutdown([self = shared_from_this()](beast::error_code) { self->CloseSocket(); });
  }

  // May run more than once for a session, so errors are ignored. Closing the socket makes pending
  // operations finish with an error, and their callbacks then release the session.
  void CloseSocket() {
    state_ = State::Closed;
    firstBytes_.cancel();  // its wait holds the session
    beast::error_code ignored;
    auto& socket = stream_ ? beast::get_lowest_layer(*stream_).socket() : tcp_.socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::shared_ptr<HttpsServer> server_;
  asio::any_io_executor executor_;  // the connection's thread
  beast::tcp_stream tcp_;           // until the first bytes arrive
  asio::steady_timer firstBytes_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;  // from then on
  // Kept across requests, as it can already hold the start of the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  net::Response res_;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  std::string address_;  // the client address, counted by the server
  std::string remote_;
  std::vector<std::string> peerCertificates_;
  State state_ = State::Handshaking;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
};

// The strand keeps accept callbacks and the close in Shutdown from overlapping, however many
// threads run io. The pool is held by reference and must outlive the server's accepting.
HttpsServer::HttpsServer(asio::io_context& io, ConnectionThreads& pool, ServerOptions options)
    : pool_(pool), options_(std::move(options)), acceptor_(asio::make_strand(io)) {}

HttpsServer::~HttpsServer() = default;

namespace {

util::Result<tcp::endpoint> ListenEndpoint(const std::string& address) {
  auto parts = net::SplitHostPort(address);
  if (!parts) return parts.error();
  auto port = std::strtol(parts->second.c_str(), nullptr, 10);
  if (parts->second.empty() || port < 0 || port > 65535)
    return util::Errorf("address {}: invalid port", address);
  std::string host = parts->first;
  if (host.empty()) return tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return util::Errorf("lookup {}: no such host", host);
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(found->ai_addr);
  // address_v4 takes the number in host byte order, while the lookup gives network order.
  asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
  ::freeaddrinfo(found);
  return tcp::endpoint(v4, static_cast<uint16_t>(port));
}

}  // namespace

util::Status HttpsServer::Listen() {
  auto endpoint = ListenEndpoint(options_.address);
  if (!endpoint) return util::Errorf("listen tcp4 {}: {}", options_.address, endpoint.error().Text());
  beast::error_code ec;
  acceptor_.open(endpoint->protocol(), ec);
  // Must come before bind: it lets a restarted server take the port while old connections of it
  // linger in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(*endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Errorf("listen tcp4 {}: bind: {}", options_.address, util::ToLower(ec.message()));
  // Asked from the socket, because a configured port 0 is replaced by the one the system chose.
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void HttpsServer::Start() {
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void HttpsServer::Accept() {
  // The new socket is bound to the next connection thread, while the callback itself runs on the
  // acceptor's strand. Each callback starts the next accept, except once the acceptor is closed,
  // which ends the loop and releases self.
  acceptor_.async_accept(
      pool_.Next(), [this, self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec) {
          if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
          logging::LoggerWrapper{options_.logger}.Write("http: Accept error: " + ec.message() + "\n");
        } else if (!shuttingDown_) {
          beast::error_code peerError;
          std::string address = socket.remote_endpoint(peerError).address().to_string();
          if (Admit(address)) {
            auto session = std::make_shared<Session>(std::move(socket), shared_from_this(), address);
            // Entered in the table before it runs, so that a shutdown can find it.
            SessionStarted(session);
            session->Run();
          } else {
            beast::error_code ignored;
            socket.close(ignored);
          }
        }
        Accept();
      });
}

void HttpsServer::SessionStarted(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  // The table holds a weak pointer; a shared one would keep every session alive and Shutdown would
  // never see the table empty.
  sessions_[s.get()] = s;
}

bool HttpsServer::Admit(const std::string& address) {
  std::lock_guard lock(mu_);
  size_t& open = perAddress_[address];
  // With a limit of 256, the 256th connection is let in at a count of 255 and the 257th is
  // refused.
  if (options_.maxConnectionsPerAddress != 0 && open >= options_.maxConnectionsPerAddress) {
    if (open == 0) perAddress_.erase(address);
    return false;
  }
  ++open;
  return true;
}

void HttpsServer::SessionEnded(Session* s, const std::string& address) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    // Dropping entries at zero keeps the map from growing with every address ever seen.
    if (auto it = perAddress_.find(address); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    // After a wave of closed connections (each held TLS buffers), the freed
    // heap goes back to the system instead of staying with the process.
    constexpr size_t kTrimAfter = 1024;
    constexpr size_t kTrimWhenIdleAfter = 64;
    ++closedSinceTrim_;
    // Examples: 1024 closed with 511 still open trims, as 511 < 512; with 600 open it waits until
    // 1202 have closed. With none open, 64 are enough.
    if ((closedSinceTrim_ >= kTrimAfter && sessions_.size() < closedSinceTrim_ / 2) ||
        (sessions_.empty() && closedSinceTrim_ >= kTrimWhenIdleAfter)) {
      closedSinceTrim_ = 0;
      trim = true;
    }
    ended_.notify_all();
  }
  // Done outside the lock, since going through the heap can take long and would hold up other
  // sessions and the accept loop.
  if (trim) ::malloc_trim(0);
}

util::Status HttpsServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Set first, so that answers written from now on close their connections.
  shuttingDown_ = true;
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(acceptor_.get_executor(), [this, &closed] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    closed.set_value();
  });
  if (done.wait_until(deadline) != std::future_status::ready) return util::Error("context deadline exceeded");

  // The accept callback and the close ran on the same strand, so after the close no further
  // session enters the table and this list is complete.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : sessions_) {
      // Moving the pointer into live means no session is destroyed while mu_ is held; its
      // destructor locks mu_ itself and would deadlock.
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->OnShutdown();
  // Dropped before the lock is taken, for the same reason, and because these references would keep
  // the sessions from ending.
  live.clear();
  std::unique_lock lock(mu_);
  if (!ended_.wait_until(lock, deadline, [this] { return sessions_.empty(); })) {
    return util::Error("context deadline exceeded");
  }
  return {};
}

}  // namespace keyfold::server
