/*
 * Formats log entries on the calling thread and writes them on a single background thread.
 * Handler::Log filters by level, masks URL secrets and queues the entry; Handler::Process takes
 * entries out in order and hands each to every sink. One mutex guards the queue, the closed flag
 * and the count of undelivered entries, and two condition variables signal changes to them.
 * Closing lets the queue drain before the sinks are closed, and the file sink renames its file
 * once it has grown past its limit.
 */
#include "renovo/pkg/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "renovo/pkg/errors/sprintf.h"

namespace renovo::logger {
namespace {

// Offset just behind the first slash of "/pkg/log/" in this file's own path, so callers
// print relative to the package root of the source tree.
size_t CallerBaseLength() {
  // Worked out once. With this file at "/src/renovo/pkg/log/logger.cpp" the match is at 11 and the
  // length is 12, so a caller prints as "pkg/...". Without a match it is 0 and paths stay whole.
  static const size_t length = [] {
    std::string_view self = std::source_location::current().file_name();
    size_t pos = self.find("/pkg/log/");
    return pos == std::string_view::npos ? size_t{0} : pos + 1;
  }();
  return length;
}

// A write may take only part of the data, so the loop continues with the rest. An interrupted call
// is repeated; any other error drops what remains, as a sink has nowhere to report it.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts Local(std::chrono::system_clock::time_point t) {
  LocalParts p;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  p.nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Half a second
  // before the epoch gives 0 seconds and -500000000, which becomes -1 second and 500000000
  // nanoseconds.
  if (p.nanos < 0) {
    p.nanos += 1000000000;
    --secs;
  }
  localtime_r(&secs, &p.tm);
  return p;
}

std::string Fraction(long nanos) {
  // Besides giving whole seconds no fraction, this ensures that a non-zero digit stops the
  // trimming below: 500000000 becomes ".500000000" and then ".5".
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09ld", nanos);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  LocalParts p = Local(t);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &p.tm);
  std::string out = date + Fraction(p.nanos);
  // Seconds east of UTC. The sign is printed separately and the digits come from the absolute
  // value, so -12600 gives "-03:30".
  long off = p.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

std::string FormatConsoleTime(std::chrono::system_clock::time_point t) {
  LocalParts p = Local(t);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &p.tm);
  long off = p.tm.tm_gmtoff;
  // Unlike the RFC 3339 form, the offset has no colon and zero prints as "+0000".
  char zone[48];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return date + Fraction(p.nanos) + zone + (p.tm.tm_zone ? p.tm.tm_zone : "");
}

std::string CallerText(const std::source_location& where) {
  std::string_view path = where.file_name();
  if (path.empty()) return "";
  size_t base = CallerBaseLength();
  // The prefix is cut by length alone, without comparing it, which relies on callers being
  // compiled under the same source root. A path no longer than that is kept whole.
  if (path.size() > base) {
    path.remove_prefix(base);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // Only a dot behind the last slash starts an extension; a dot in a directory name must not cut
    // the path.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
      path = path.substr(0, dot);
  }
  return errors::Sprintf("%s(%d)", path, where.line());
}

LogLevel GetLogLevelFromEnviron(const char* variable, LogLevel fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return fallback;
  std::string lower;
  for (const char* c = value; *c; ++c)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return fallback;
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    // Quotes, commas and ">" end a URL as well as blanks do, so the punctuation around a URL in a
    // message survives the masking of its query.
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'' && text[end] != '>' && text[end] != ',')
      ++end;
    std::string_view url = text.substr(start, end - start);
    out.append(text.substr(pos, start - pos));
    // The host part is split off first, so that an "@" in the path or query is not taken for the
    // end of user information.
    size_t path_start = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, path_start);
    std::string_view rest =
        path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
    // The last "@" counts, so a password that itself contains one is masked in full.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out += "***@";
      out.append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    size_t query = rest.find('?');
    if (query != std::string_view::npos) {
      size_t fragment = rest.find('#', query);
      out.append(rest.substr(0, query + 1));
      out += "***";
      if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
    } else {
      out.append(rest);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

Handler::Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers)
    : level_(level), loggers_(std::move(loggers)) {
  // Started in the constructor's body, when the queue, mutex and condition variables that Process
  // uses already exist.
  processor_ = std::thread([this] { Process(); });
}

Handler::~Handler() {
  Close();
}

void Handler::Log(LogLevel level, std::string message, const std::source_location& where) {
  if (level < level_) return;
  // Formatting and masking happen before the lock is taken, which keeps the lock short, and every
  // sink receives the masked text.
  LogEntry entry{std::chrono::system_clock::now(), level, CallerText(where), MaskSecrets(message)};
  std::unique_lock lock(lock_);
  if (isClosed_) return;
  // Waits while 1000 entries are queued. Process wakes it after taking one out; Close wakes it
  // too, and then the waiting entry is dropped.
  queueCv_.wait(lock, [&] { return input_.size() < kLogBufferSize || isClosed_; });
  if (isClosed_) return;
  input_.push_back(std::move(entry));
  ++pending_;
  queueCv_.notify_all();
}

void Handler::Process() {
  while (true) {
    LogEntry entry;
    {
      std::unique_lock lock(lock_);
      queueCv_.wait(lock, [&] { return !input_.empty() || isClosed_; });
      // An empty queue ends the loop only after closing, since the wait above returns for no other
      // reason; entries queued before Close are still delivered.
      if (input_.empty()) break;  // closed and drained
      entry = std::move(input_.front());
      input_.pop_front();
      queueCv_.notify_all();
    }
    // The sinks run without the lock, so a slow one does not stop callers from queuing.
    for (const auto& sink : loggers_) sink->Log(entry);
    {
      std::lock_guard lock(lock_);
      // Counted down after delivery, not on removal from the queue: WaitForLogging must also wait
      // for the entry that the sinks are still writing.
      --pending_;
    }
    pendingCv_.notify_all();
  }
  for (const auto& sink : loggers_) sink->Close();
}

void Handler::Close() {
  {
    std::lock_guard lock(lock_);
    if (isClosed_) return;
    isClosed_ = true;
  }
  queueCv_.notify_all();
  // Joining makes Close return after the last entry is written and the sinks are closed. The
  // processing thread cannot join itself, so a call from there only sets the flag.
  if (processor_.joinable() && processor_.get_id() != std::this_thread::get_id()) processor_.join();
  pendingCv_.notify_all();
}

void Handler::WaitForLogging() {
  std::unique_lock lock(lock_);
  // Entries that other threads queue during the wait count as well, so under steady logging this
  // can take longer than the entries present at the call.
  pendingCv_.wait(lock, [&] { return pending_ == 0; });
}

void ConsoleLogger::Log(const LogEntry& entry) {
  WriteAll(STDOUT_FILENO, errors::Sprintf("%s %s %s: %s\n", FormatConsoleTime(entry.time),
                                          LogLevelName(entry.level), entry.caller, entry.message));
}

FileLogger::FileLogger(std::string dirPath, std::string fileName, int64_t maxFileSize, int filesToKeep)
    : dirPath_(std::move(dirPath)),
      fileName_(std::move(fileName)),
      maxFileSize_(maxFileSize),
      filesToKeep_(filesToKeep) {}

FileLogger::~FileLogger() {
  Close();
}

errors::Result<std::shared_ptr<FileLogger>> FileLogger::New(std::string dirPath, std::string fileName,
                                                            int64_t maxFileSize, int filesToKeep) {
  std::shared_ptr<FileLogger> sink(
      new FileLogger(std::move(dirPath), std::move(fileName), maxFileSize, filesToKeep));
  if (errors::Error err = sink->Open(); !err.ok()) return err;
  return sink;
}

errors::Error FileLogger::Open() {
  std::string path = dirPath_ + "/" + fileName_;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd_ < 0) return errors::Errorf("failed to open log file %s: %w", path, errors::FromErrno(errno));
  struct stat st {};
  // An existing file is appended to, so its present size counts toward the rotation limit; if the
  // size cannot be read, counting starts at 0.
  currentFileSize_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return {};
}

void FileLogger::Log(const LogEntry& entry) {
  std::lock_guard lock(fileLock_);
  if (fd_ < 0) return;
  std::string line = errors::Sprintf("%s %s %s %s%s", FormatRFC3339(entry.time), LogLevelName(entry.level),
                                     entry.caller, entry.message, kFileLineEnding);
  WriteAll(fd_, line);
  currentFileSize_ += static_cast<int64_t>(line.size());
  // Checked after the write, so an entry is not split between files and the file may pass the
  // limit by its last line: with a limit of 1000000, 999990 bytes plus a line of 50 are rotated at
  // 1000040.
  if (maxFileSize_ != -1 && currentFileSize_ > maxFileSize_) Rotate();
}

// Runs with fileLock_ held by Log. Copies move from the oldest to the newest so that none is
// overwritten too early: keeping 3 files renames ".1" to ".2", then the file itself to ".1".
// Keeping 2 does only the last step, replacing the older copy.
void FileLogger::Rotate() {
  ::close(fd_);
  fd_ = -1;
  std::string base = dirPath_ + "/" + fileName_;
  for (int i = filesToKeep_ - 2; i >= 0; --i) {
    std::string from = i == 0 ? base : base + "." + std::to_string(i);
    std::string to = base + "." + std::to_string(i + 1);
    ::rename(from.c_str(), to.c_str());  // a missing source is skipped
  }
  // Syncing the directory makes the renames themselves durable.
  int dir = ::open(dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // A failure to reopen leaves the sink without a file; later entries still reach the others.
  (void)Open();
}

// May run twice, from the handler and from the destructor; the -1 makes the second call do nothing
// and lets Log drop later entries.
void FileLogger::Close() {
  std::lock_guard lock(fileLock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace renovo::logger
