// The identity provider's HTTPS listeners: HTTP/1.1 over TLS on Boost.Beast.
// The listeners accept on one io_context; each connection then lives on one
// thread of the connection threads (each runs an io_context of its own), which
// reads, runs the handler and writes in turn, so a request costs no hand-off
// or wake-up between threads. Requests that block (password
// hashing, calls to other servers; ServerOptions::blocking says which) run on
// a bounded pool of their own, so that however many of them wait, the
// connection pool keeps reading and answering the others. Connections have
// handshake, header-read, body-read and idle time limits, and one client
// address holds at most a set number of them; memory freed by a wave of
// closed connections is handed back to the system. Shutdown closes the
// listener and idle connections and waits for active requests up to a deadline.
#pragma once

#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/net/net.h"
#include "keyfold/pkg/tls/tls.h"
#include "keyfold/pkg/util/result.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyfold::server {

// The threads that run slow work: any free thread takes the next piece.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads) : pool_(threads) {}
  ~BlockingPool() { Stop(); }
  void Run(std::function<void()> work);
  void Stop();

 private:
  boost::asio::thread_pool pool_;
  std::once_flag stopped_;
};

// The threads that serve connections: each runs an io_context of its own, and
// a new connection goes to the next thread in turn and stays there, so its
// reads, handler and writes never wait for another thread to wake up.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(size_t threads);
  ~ConnectionThreads() { Stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  // The thread for the next connection.
  boost::asio::io_context::executor_type Next();
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::once_flag stopped_;
};

struct Timeouts {
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds header{10000};  // from the first byte of a request to its last header line
  std::chrono::milliseconds body{60000};
  std::chrono::milliseconds idle{120000};  // between requests on a kept-alive connection
  std::chrono::milliseconds write{60000};
};

struct ServerOptions {
  std::string name;     // "public TLS", ...
  std::string address;  // ":8443", "localhost:8445"
  tls::ServerTLSConfig tls;
  net::Handler handler;
  logging::Logger logger;
  uint64_t bodyLimit =
      1024 * 1024;  // larger declared bodies are not read; the connection closes after the answer
  Timeouts timeouts;
  // Requests for which `blocking` is true run on `blockingPool` (when both
  // are set); the others on the connection's own thread.
  std::function<bool(const net::Request&)> blocking;
  BlockingPool* blockingPool = nullptr;
  // Connections one client address may hold at a time (0: no limit); more
  // are closed as soon as they are accepted.
  size_t maxConnectionsPerAddress = 256;
};

class Session;

class HttpsServer : public std::enable_shared_from_this<HttpsServer> {
 public:
  // Sessions and pending operations keep the server alive; make it with
  // std::make_shared.
  HttpsServer(boost::asio::io_context& io, ConnectionThreads& pool, ServerOptions options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens on TCP over IPv4 at the address (":port" is every interface,
  // "localhost:port" is 127.0.0.1); port 0 picks a free port.
  util::Status Listen();
  // Starts accepting on the io_context.
  void Start();
  uint16_t Port() const { return port_; }
  const ServerOptions& options() const { return options_; }

  // Stops accepting, closes idle connections and waits for active requests
  // until the deadline: "context deadline exceeded" when they have not ended.
  util::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Called by sessions.
  void SessionStarted(const std::shared_ptr<Session>& s);
  void SessionEnded(Session* s, const std::string& address);
  bool ShuttingDown() const { return shuttingDown_; }

 private:
  void Accept();
  // Counts a new connection of the address; false when it holds its limit.
  bool Admit(const std::string& address);

  ConnectionThreads& pool_;
  ServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  std::map<std::string, size_t> perAddress_;  // open connections by client address
  size_t closedSinceTrim_ = 0;
};

// The process names that listen on a TCP port, read from /proc; used to say
// who holds a port the server needs.
struct PortOwner {
  int pid;
  std::string name;
};
util::Result<std::vector<PortOwner>> ListeningProcesses(uint16_t port);

// The diagnosis text of an occupied port: the message of the fatal entry.
std::string OccupiedPortMessage(const std::string& address, uint16_t port);

// Whether something accepts TCP connections on localhost at the port (100 ms limit).
bool PortOccupied(uint16_t port);

}  // namespace keyfold::server
