/*
 * Holds the one log handler that the whole process shares and routes every logging call to it.
 * Callers take a shared copy of the handler under a mutex and then log without that mutex, so
 * InitLogging can swap in a new handler while other threads are logging. Text written to std::clog
 * is collected into lines and sent the same way, and the panic guard at the end logs an escaped
 * exception before it ends the process.
 */
#include "renovo/pkg/log/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>

namespace renovo::log {
namespace {

std::mutex std_logger_mutex;

// Built on first use, so logging works before InitLogging and during static initialisation. It
// returns a reference to the slot itself, so the caller must hold std_logger_mutex.
std::shared_ptr<logger::Handler>& StdLoggerSlot() {
  static std::shared_ptr<logger::Handler> handler = std::make_shared<logger::Handler>(
      LogLevel::Info,
      std::vector<std::shared_ptr<logger::Logger>>{std::make_shared<logger::ConsoleLogger>()});
  return handler;
}

// Turns what is written to std::clog into log entries, one per line.
class StdLogBuf : public std::streambuf {
 protected:
  // The buffer sets up no put area, so single characters arrive here one by one. An end-of-file
  // argument carries no character, and returning 0 reports success.
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    std::lock_guard lock(mutex_);
    line_ += static_cast<char>(c);
    if (c == '\n') EmitLocked();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < n; ++i) {
      line_ += s[i];
      if (s[i] == '\n') EmitLocked();
    }
    return n;
  }
  // A partial line waits for its end: a flush at process exit must not log any more.
  int sync() override { return 0; }

 private:
  // Called with mutex_ held. The entry keeps its line break, and as it is logged at Debug it is
  // dropped at the default level Info.
  void EmitLocked() {
    WriteStdLog(line_, std::source_location::current());
    line_.clear();
  }
  std::mutex mutex_;
  std::string line_;
};

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    out += "\n";
    out += symbols[i];
  }
  // The symbols come as one allocated block, so one free releases them all; when that allocation
  // failed, the trace is empty and free accepts the null pointer.
  std::free(symbols);
  return out;
}

}  // namespace

std::shared_ptr<logger::Handler> StdLogger() {
  std::lock_guard lock(std_logger_mutex);
  return StdLoggerSlot();
}

void InitLogging(const std::string& folder, const std::string& fileName,
                 std::vector<std::shared_ptr<logger::Logger>> extraSinks) {
  LogLevel level = logger::GetLogLevelFromEnviron(kLogLevelVariable, LogLevel::Info);
  std::vector<std::shared_ptr<logger::Logger>> sinks{std::make_shared<logger::ConsoleLogger>()};
  auto file = logger::FileLogger::New(folder, fileName, kMaxLogFileSize, 2);
  if (file.ok()) sinks.push_back(file.value());
  for (auto& sink : extraSinks) sinks.push_back(std::move(sink));
  auto handler = std::make_shared<logger::Handler>(level, std::move(sinks));
  std::shared_ptr<logger::Handler> previous;
  {
    // Only the exchange happens under the mutex. Closing the previous handler drains its queue and
    // joins its thread, and other threads must be able to reach the new handler meanwhile.
    std::lock_guard lock(std_logger_mutex);
    previous = std::exchange(StdLoggerSlot(), handler);
  }
  previous->Close();
  // Never destroyed: std::clog may still be flushed after the static objects are gone.
  static StdLogBuf* stdLogBuf = new StdLogBuf;
  std::clog.rdbuf(stdLogBuf);
  // Reported only now, because the new handler has to be in place for its sinks to receive the
  // message.
  if (!file.ok()) log::Errorf("Logging to file is off: %s", file.error());
  log::Infof("Logging was initialized at level %v", static_cast<int>(level));
}

void WaitForLogging() {
  StdLogger()->WaitForLogging();
}

void WriteStdLog(std::string_view text, std::source_location where) {
  detail::Emit(LogLevel::Debug, errors::Sprintf("stdlog: %s", text), where);
}

namespace detail {

void Emit(LogLevel level, std::string message, const std::source_location& where) {
  StdLogger()->Log(level, std::move(message), where);
}

void RaiseFatal(std::string message, const std::source_location& where) {
  // One copy serves both calls, so the handler that got the message is the one closed, even if
  // InitLogging swaps it in between. Close returns after the queue is written, which puts the
  // message out before the throw.
  auto handler = StdLogger();
  handler->Log(LogLevel::Error, message, where);
  handler->Close();
  throw FatalError("fatal: " + message);
}

}  // namespace detail

void RecoverIfPanicAndExitGracefully(std::string_view routineName, const std::function<void()>& body,
                                     std::chrono::milliseconds exitDelay) {
  std::string panic;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  log::Errorf("Panic while in %s: %s", routineName, panic + StackTrace());
  // Errorf only queues the entry; the sleep gives the processing thread time to deliver it.
  std::this_thread::sleep_for(exitDelay);
  // _exit skips static destructors and the flushing of stdio buffers, so the buffers are flushed
  // by hand first.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace renovo::log
