// A loopback HTTP (or, given a certificate, HTTPS) server for tests: records
// every request and answers with the status and body the test sets.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyfold::testhttp {

struct Received {
  std::string method, target, body;
};

class Collector {
 public:
  // Port 0 lets the system pick a free port, which Port() reads back, so collectors running side
  // by side do not collide. The thread starts in the constructor body, not in the initializer
  // list, because Serve uses members declared after thread_, such as stop_ and mutex_.
  Collector() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  // HTTPS with the certificate and key files (PEM).
  Collector(const std::string& certFile, const std::string& keyFile)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // tls_ must be filled before the thread starts: Serve tests it without a lock, and it does not
    // change afterwards.
    tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(certFile);
    tls_->use_private_key_file(keyFile, boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Collector() {
    // Serve spends its idle time blocked in accept, so setting stop_ alone would leave join
    // waiting. The flag goes first, then a throwaway connection wakes accept, and Serve sees the
    // flag and ends.
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }

  // Holds for requests recorded from now on, until the next call. Status and body change under one
  // lock, so Exchange cannot pair an old status with a new body.
  void Answer(int status, std::string body = "") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // The requests received so far, after waiting until there are at least n (or the timeout passed).
  std::vector<Received> WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // On timeout this returns with fewer than n requests, so callers check the size before they
    // index.
    changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      if (!tls_) {
        Exchange(socket);
        continue;
      }
      boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) Exchange(stream);
    }
  }

  template <class Stream>
  void Exchange(Stream& socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) break;
      http::response<http::string_body> response;
      {
        // Recording the request and choosing its answer share one lock: once WaitFor returns a
        // request, a later Answer can no longer change the reply to it.
        std::lock_guard lock(mutex_);
        received_.push_back(
            {std::string(request.method_string()), std::string(request.target()), request.body()});
        response.result(static_cast<unsigned>(status_));
        response.body() = body_;
      }
      changed_.notify_all();
      response.keep_alive(false);  // one request per connection, so no idle client holds the server
      response.prepare_payload();
      http::write(socket, response, ec);
      break;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  int status_ = 200;
  std::string body_;
};

}  // namespace keyfold::testhttp
