// Test support: the identity provider program started as a child process by
// a test, with its standard output and error in files, and the wait for its
// GET /v1/health on loopback over TLS.
//
//   testsupport::Program program;
//   program.Start({binary, {"-conf", conf}, {"PARENT_APP_PRODUCT_NAME=x"}, dir / "out.txt", dir / "err.txt"});
//   ASSERT_TRUE(program.WaitHealthy(port, caPem)) << program.ErrorText();
//   program.Stop();  // SIGTERM, then its exit status
//
// A program still running when the object goes is killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keyfold::testsupport {

// The identity provider program of this build: TARV_BUILD_DIR/bin, else the
// bin folder beside this test's folder (build/tests).
inline std::filesystem::path ProgramPath() {
  const char* env = std::getenv("TARV_BUILD_DIR");
  std::filesystem::path build =
      env ? std::filesystem::path(env) : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  return build / "bin" / "TARV Keyfold.main";
}

// Whether GET /v1/health on 127.0.0.1:port answers 200 over TLS, trusting caPem.
inline bool Healthy(std::uint16_t port, const std::string& caPem) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  try {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(caPem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    beast::get_lowest_layer(stream).connect({asio::ip::address_v4::loopback(), port});
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::empty_body> req(http::verb::get, "/v1/health", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.result_int() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

class Program {
 public:
  struct Options {
    std::filesystem::path binary = ProgramPath();
    std::vector<std::string> args;     // after the program name
    std::vector<std::string> env;      // NAME=value added to the test's environment
    std::filesystem::path out, err;    // standard output and error; the same file is fine
    std::filesystem::path workDir;     // empty: the test's own
  };

  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { Kill(); }

  // Starts the program; a program still running from before is killed first.
  void Start(Options options) {
    Kill();
    options_ = std::move(options);
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (!options_.workDir.empty() && ::chdir(options_.workDir.c_str()) != 0) std::_Exit(126);
    if (!options_.out.empty() && !std::freopen(options_.out.c_str(), "w", stdout)) std::_Exit(126);
    if (!options_.err.empty()) {
      if (options_.err == options_.out) {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
      } else if (!std::freopen(options_.err.c_str(), "w", stderr)) {
        std::_Exit(126);
      }
    }
    for (auto& e : options_.env) ::putenv(e.data());
    std::vector<char*> argv{const_cast<char*>(options_.binary.c_str())};
    for (auto& a : options_.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(options_.binary.c_str(), argv.data());
    std::_Exit(127);
  }

  // Waits until the program answers GET /v1/health on the port, or ends, or
  // the limit (a safety net) passes; true when it answered.
  bool WaitHealthy(std::uint16_t port, const std::string& caPem,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Healthy(port, caPem)) return true;
      if (Reap(false)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status once the program has ended (128 + signal when killed),
  // or none when the limit passes first.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Reap(false)) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Reap(false) ? std::optional<int>(status_) : std::nullopt;
  }

  // SIGTERM and the exit status (none when it does not end within the limit).
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return pid_ > 0 ? WaitExit(limit) : std::optional<int>(status_);
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap(true);
  }

  pid_t Pid() const { return pid_; }
  bool Running() { return pid_ > 0 && !Reap(false); }

  // What the program wrote to its standard error file.
  std::string ErrorText() const {
    std::ifstream in(options_.err);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // True when the program has ended (its status taken).
  bool Reap(bool block) {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }

  Options options_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace keyfold::testsupport
