// Test fixture: a small HTTPS server on loopback (Boost.Beast, one thread per
// connection) whose answers come from a handler the test supplies, plus
// helpers to run the repository signer script and read files.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace renovo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What the handler sees of a request. The map holds one value per name, so a repeated header keeps
// its last value, and Header gives an empty string for a missing header just as for an empty one.
struct Incoming {
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  // Lets a handler return status, headers and body in one brace list; the delays, contentLength
  // and bodyFile are set on the object afterwards.
  Reply(int s = 200, std::vector<std::pair<std::string, std::string>> h = {}, std::string b = {})
      : status(s), headers(std::move(h)), body(std::move(b)) {}
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};      // before the answer
  std::chrono::milliseconds bodyDelay{0};  // between the first half of the body and the rest
  // Takes effect only without bodyFile. Announcing 100 over a 40-byte body makes the client see
  // the connection end 60 bytes early.
  long long contentLength = -1;            // announced length; -1: the body's size
  std::string bodyFile;                    // when set, the body is this file, streamed
};

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence itself.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the function returns. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// The signer script beside this file.
inline std::string SignerScript() {
  return std::string(RENOVO_NOTARY_TEST_DIR) + "/repo_signer.py";
}

// The signer written apart from the other test helpers.
inline std::string IndependentSignerScript() {
  return std::string(RENOVO_NOTARY_TEST_DIR) + "/fixtures/independent_signer.py";
}

// The arguments reach the shell as written, so callers quote what needs quoting. Only standard
// output is dropped; error text still shows in the test log. Zero means success, other values are
// the raw status of std::system.
inline int RunSigner(const std::string& args) {
  return std::system(("python3 " + SignerScript() + " " + args + " >/dev/null").c_str());
}

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "renovo-test-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the pattern itself, hence the writable string,
    // and creates the folder.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class HttpsServer {
 public:
  using Handler = std::function<Reply(const Incoming&)>;

  HttpsServer(const std::string& certPem, const std::string& keyPem, Handler handler)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_), handler_(std::move(handler)) {
    tls_.use_certificate_chain(asio::buffer(certPem));
    tls_.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    // Port 0 lets the system choose a free port, so servers can run side by side; the chosen
    // number can be read back only after bind.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, because the new thread uses the listening acceptor, the TLS context and the
    // handler at once.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpsServer() {
    // Must be set before the poke: the loop checks the flag right after accept returns, and would
    // otherwise serve the poke and block again.
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the blocked accept with a connection of our own.
    asio::ip::tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    acceptThread_.join();
    // With the accept thread joined, the list can no longer grow. Serve does not take this lock,
    // so joining under it cannot deadlock, but it does wait for connections that are still
    // sleeping or sending.
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& t : connections_) t.join();
  }

  unsigned short port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      std::lock_guard<std::mutex> guard(lock_);
      // The lambda is mutable because the socket it owns is moved on into Serve.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    beast::get_lowest_layer(stream).set_option(asio::ip::tcp::no_delay(true), ec);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      // Counted after a full request is read and before the handler runs, so failed handshakes
      // don't count and a handler's own request is already included.
      ++requests_;
      Incoming in;
      in.target = std::string(request.target());
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        in.headers[name] = std::string(field.value());
      }
      // Runs on the connection's thread; with several clients the handler is called concurrently
      // and has to guard state it shares.
      Reply reply = handler_(in);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      std::ostringstream head;
      // The head is put together by hand, which allows a Content-Length that differs from the
      // bytes sent.
      head << "HTTP/1.1 " << reply.status << " X\r\n";
      for (const auto& [n, v] : reply.headers) head << n << ": " << v << "\r\n";
      long long length =
          reply.contentLength >= 0 ? reply.contentLength : static_cast<long long>(reply.body.size());
      std::ifstream file;
      if (!reply.bodyFile.empty()) {
        file.open(reply.bodyFile, std::ios::binary);
        length = static_cast<long long>(std::filesystem::file_size(reply.bodyFile));
      }
      head << "Content-Length: " << length << "\r\nConnection: close\r\n\r\n";
      const std::string headText = head.str();
      asio::write(stream, asio::buffer(headText), ec);
      if (ec) return;
      if (file.is_open()) {
        std::vector<char> chunk(1 << 20);
        // The last, shorter read sets the stream's fail state yet still delivers data, so the loop
        // tests gcount: 2.5 MiB goes out as 1, 1 and 0.5 MiB, then a count of 0 ends it.
        while (!ec && file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())).gcount() > 0) {
          asio::write(stream, asio::buffer(chunk.data(), static_cast<size_t>(file.gcount())), ec);
        }
        stream.shutdown(ec);
        return;
      }
      // With a bodyDelay, a 5-byte body is split into 2 bytes, the pause, then 3 bytes; without
      // one the loop below sends everything.
      const size_t half = reply.bodyDelay.count() > 0 ? reply.body.size() / 2 : reply.body.size();
      // Large bodies go out in pieces so that a client that stops reading is noticed.
      for (size_t at = 0; at < half && !ec; at += 1 << 20) {
        asio::write(stream, asio::buffer(reply.body.data() + at, std::min<size_t>(1 << 20, half - at)), ec);
      }
      if (reply.bodyDelay.count() > 0 && !ec) {
        std::this_thread::sleep_for(reply.bodyDelay);
        asio::write(stream, asio::buffer(reply.body.data() + half, reply.body.size() - half), ec);
      }
      // Ends the TLS session properly; taking ec keeps a client that has already gone from raising
      // an exception in this thread.
      stream.shutdown(ec);
      return;
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::thread acceptThread_;
};

}  // namespace renovo::testing
