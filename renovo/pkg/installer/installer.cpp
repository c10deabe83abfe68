/*
 * Runs install and uninstall commands as child processes under a time limit and returns their
 * output with an error. The Installer methods check their inputs, create the log folder, fill in
 * the arguments and pass a finished command to MonitorAndRun. That spawns the program, gathers its
 * output through a pipe and falls back to the log file when there is none. A Watchdog thread
 * shares the process id under a mutex and kills the process tree on timeout. The child must stay
 * unreaped until Watchdog::Finished has returned, or a signal could hit a reused id.
 */
#include "renovo/pkg/installer/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/random/random.h"

extern char** environ;

namespace renovo::installer {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogFilePathKeyword = "{logfilepath}";
constexpr std::string_view kInstallerFilePathKeyword = "{installerfilepath}";

errors::Error EnsureFolderExists(const std::string& folder) {
  std::error_code ec;
  // Only a definite "not found" leads to creation; whatever else stands at the path is left as it
  // is.
  if (fs::status(folder, ec).type() != fs::file_type::not_found) return {};
  // create_directories also returns false when the folder exists by now, for example made by
  // another process, so only a set `ec` counts as failure.
  if (!fs::create_directories(folder, ec) && ec) {
    return errors::Errorf("failed to create folder: %s, due to %w", folder, errors::FromErrno(ec.value()));
  }
  return {};
}

// The installer's file name: the last element of its path.
std::string BaseName(std::string_view path) {
  // Both separators count, so "C:\x\setup.exe" gives "setup.exe" on this platform too.
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The lower-cased extension of the last path element, from its last ".", or empty.
std::string Extension(std::string_view path) {
  std::string name = BaseName(path);
  // Searching the base name only keeps a dot in a folder name from counting. The dot stays in the
  // result: "/tmp/Setup.MSI" gives ".msi".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Accepts a name only if joining it to a folder stays inside that folder. The explicit length 3
// below makes the NUL part of the forbidden set; without it the view would end before the NUL.
errors::Error CheckFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return errors::Errorf("invalid file name %q", name);
  }
  return {};
}

// A package name for the package tool: lower-case letters, digits, '.', '+' and '-', not
// starting with a sign, so it can never be read as an option.
errors::Error CheckPackageName(std::string_view name) {
  // isalnum also lets a capital through, but the loop below then rejects it.
  bool ok = !name.empty() && std::isalnum(static_cast<unsigned char>(name[0]));
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-');
  }
  return ok ? errors::Error() : errors::Errorf("invalid package name %q", name);
}

// Writes one code point as one to four bytes, the lead byte holding the top bits and each further
// byte six more. For example, 0x20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes two-byte units in the given byte order. Input that can't be decoded becomes U+FFFD
// instead of an error, so a damaged log still yields text.
std::string UTF16ToUTF8(std::string_view bytes, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  // Rounded down to whole units; an odd last byte is handled after the loop.
  size_t n = bytes.size() / 2 * 2;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of 2 skips the low half.
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate that found no partner is not a character by itself.
    AppendUTF8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  if (bytes.size() % 2) AppendUTF8(out, 0xFFFD);
  return out;
}

bool IsValidUTF8WithoutNul(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // A NUL is valid UTF-8, but it is refused here because plain Latin text in UTF-16 has a zero
    // in every unit.
    if (c == 0) return false;
    // The lead byte's high bits give the length; 0 marks a byte that can't start a character, such
    // as a stray 0x80.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string CRLFtoLF(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Every process below `root` (its children, their children, ...), read from /proc.
std::set<pid_t> Descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      // atoi gives 0 for entries that are not process ids, and these are skipped.
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name stands in parentheses and may itself contain spaces or ")", so the fields
      // are counted from the last one. State and parent id follow it.
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children[ppid].push_back(pid);
    }
    ::closedir(proc);
  }
  std::set<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      // An id is queued only the first time it is seen, so the walk ends even if the snapshot,
      // read while processes come and go, holds a loop.
      if (found.insert(c).second) todo.push_back(c);
    }
  }
  return found;
}

// Ends the process, its process group and every descendant by force.
errors::Error Kill(pid_t pid) {
  // Stop the tree first so that nobody forks while it is being collected.
  ::kill(-pid, SIGSTOP);
  // Collected one by one because a descendant may have moved to a group of its own, which the
  // group signals miss. SIGKILL also ends stopped processes.
  std::set<pid_t> tree = Descendants(pid);
  for (pid_t p : tree) ::kill(p, SIGKILL);
  errors::Error err;
  // ESRCH means there is nothing left to kill, which is the wanted outcome.
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) err = errors::FromErrno(errno);
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH && err.ok()) err = errors::FromErrno(errno);
  return err;
}

// Kills the process tree if neither Finished nor the destructor comes within the timeout. Time
// runs from construction, not from Started. MonitorAndRun creates it first, calls Started after a
// successful spawn, and Finished between the program's end and its reaping.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds timeout, std::string message)
      : timeout_(timeout), message_(std::move(message)), thread_([this] { Run(); }) {}
  // Also covers runs where the spawn failed and Finished was never called: the thread is woken and
  // joined in either case.
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Started(pid_t pid) {
    std::lock_guard l(mu_);
    pid_ = pid;
  }
  // The program has ended; called before it is reaped, so its id cannot be reused yet.
  void Finished() {
    std::lock_guard l(mu_);
    pid_ = -1;
    stopped_ = true;
    cv_.notify_all();
  }
  bool TimedOut() const { return timedOut_.load(); }

 private:
  void Run() {
    std::unique_lock l(mu_);
    while (!stopped_) {
      // The wait releases the mutex, so Started and Finished can get in. True means the run was
      // stopped in time.
      if (cv_.wait_for(l, timeout_, [&] { return stopped_; })) return;
      if (pid_ <= 0) continue;  // not started yet: another full period
      log::Errorf("%s", message_);
      timedOut_ = true;
      // The mutex stays held through Kill. Finished therefore blocks until the signals are sent,
      // and the child can't be reaped in the meantime.
      if (errors::Error err = Kill(pid_); !err.ok()) log::Errorf("Failed to kill process. Err: %s", err);
      return;
    }
  }

  const std::chrono::milliseconds timeout_;
  const std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  pid_t pid_ = 0;
  // Atomic because TimedOut reads it without taking the mutex.
  std::atomic<bool> timedOut_{false};
  // Declared last: members are built in this order, and Run uses the ones above as soon as the
  // thread starts.
  std::thread thread_;
};

// Starts the program in a process group of its own with output and errors into one pipe.
errors::Result<pid_t> Spawn(const std::vector<std::string>& command, int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Input is empty from the start, so a program that asks a question can't wait for an answer.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 stay open across exec, while the pipe's own descriptors are closed by
  // O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
  // Group 0 makes the child the leader of a new group whose id is its own pid; Kill relies on that
  // when it signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  // An empty mask keeps the child from inheriting signals blocked in the calling thread.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  // The pointers refer to the strings in `command`, which must stay unchanged until the spawn
  // returns.
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does no PATH search, so `command[0]` must be a
  // path. `command` must not be empty.
  int rc = ::posix_spawn(&pid, command[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errors::Errorf("fork/exec %s: %w", command[0], errors::FromErrno(rc));
  return pid;
}

// Reads the pipe until it closes, or, once the program has ended, until it stays quiet or
// for two seconds at most (a left-over descendant may hold it open and keep writing).
// Returns when the program has ended; it is left unreaped.
std::string Collect(int fd, pid_t pid) {
  std::string out;
  bool exited = false;
  std::chrono::steady_clock::time_point readUntil;
  char buf[65536];
  while (true) {
    if (!exited) {
      // Zeroed first, because with WNOHANG a still running child is reported by success and an
      // si_pid of 0.
      siginfo_t info{};
      // WNOWAIT leaves the ended child in place, so its id stays taken until MonitorAndRun reaps
      // it.
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      exited = (r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD);
      if (exited) readUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    if (exited && std::chrono::steady_clock::now() >= readUntil) break;
    pollfd p{fd, POLLIN, 0};
    // While the program runs, the wait is cut to 100 ms so that its end is noticed even if the
    // pipe stays silent. Afterwards 200 ms without data counts as quiet.
    int ready = ::poll(&p, 1, exited ? 200 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (exited) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file: no process holds the write end any more. A read error ends the loop too.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The program may close its output and keep running, so this waits for its real end; the
  // watchdog still limits how long that takes.
  if (!exited) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  return out;
}

}  // namespace

// Makes a log path with a random part, so that runs of the same installer don't share a file.
// "setup.exe" has two parts and gives "setup_<random>.txt"; "app-1.2.exe" has three and gives
// "<random>app-1.2.exe.txt", as does a name without a dot in its own form.
errors::Result<std::string> GetLogFilePath(const std::string& folder, std::string_view fileName) {
  if (errors::Error err = CheckFileName(fileName); !err.ok()) return err;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = fileName.find('.', start);
    parts.push_back(
        fileName.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string random = random::Generate(12);
  std::string name = parts.size() == 2 ? errors::Sprintf("%s_%s%s", parts[0], random, ".txt")
                                       : random + std::string(fileName) + ".txt";
  return (fs::path(folder) / name).string();
}

// Returns the log path, empty when no argument asked for one, and the new arguments in their old
// order. An argument gets at most one replacement: the first log keyword or, failing that, the
// first installer keyword.
errors::Result<std::pair<std::string, std::vector<std::string>>> SubstituteKeyWords(
    const std::string& logDir, const std::string& filePath, const std::vector<std::string>& args) {
  std::string logPath;
  std::vector<std::string> out;
  for (std::string arg : args) {
    if (size_t at = arg.find(kLogFilePathKeyword); at != std::string::npos) {
      auto path = GetLogFilePath(logDir, BaseName(filePath));
      if (!path.ok()) return path.error();
      // Each argument with the keyword gets a fresh random path; the last one is returned.
      logPath = path.value();
      arg.replace(at, kLogFilePathKeyword.size(), logPath);
    } else if (size_t at2 = arg.find(kInstallerFilePathKeyword); at2 != std::string::npos) {
      arg.replace(at2, kInstallerFilePathKeyword.size(), filePath);
    }
    out.push_back(std::move(arg));
  }
  return std::make_pair(logPath, out);
}

// Returns a log as UTF-8, whatever encoding the installer chose. A byte order mark decides and is
// removed; without one, valid UTF-8 is kept as it is, and the rest is read as big-endian UTF-16.
errors::Result<std::string> DecFileUTF16ToUTF8(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream may fail without setting errno; ENOENT then gives the error a code.
  if (!in) return errors::Errorf("open %s: %w", path, errors::FromErrno(errno ? errno : ENOENT));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view b = bytes;
  if (b.starts_with("\xEF\xBB\xBF")) return std::string(b.substr(3));
  if (b.starts_with("\xFF\xFE")) return UTF16ToUTF8(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return UTF16ToUTF8(b.substr(2), true);
  if (IsValidUTF8WithoutNul(b)) return bytes;
  return UTF16ToUTF8(b, true);
}

RunResult MonitorAndRun(const std::vector<std::string>& command, const std::string& timeoutMessage,
                        const std::string& logPath, std::chrono::milliseconds timeout) {
  // Created before the spawn, so its period also covers the start of the program.
  Watchdog watchdog(timeout, timeoutMessage);
  errors::Error runErr;
  std::string output;
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of programs started elsewhere in the process, which could hold
  // the pipe open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    runErr = errors::Errorf("pipe: %w", errors::FromErrno(errno));
  } else {
    // The parent's write end is closed right after the spawn; while it was open, Collect would
    // never see end of file.
    auto pid = Spawn(command, pipeFds[1]);
    ::close(pipeFds[1]);
    if (!pid.ok()) {
      runErr = pid.error();
    } else {
      watchdog.Started(pid.value());
      output = Collect(pipeFds[0], pid.value());
      watchdog.Finished();
      int status = 0;
      // Reaps the child. This may only follow Finished, since the id can be reused from here on.
      while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        runErr = errors::Errorf("exit status %d", WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        runErr = errors::Errorf("signal: %s", strsignal(WTERMSIG(status)));
      }
    }
    ::close(pipeFds[0]);
  }

  // The log is only a substitute: any output from the pipe wins, and an empty `logPath` means
  // there is no log to read.
  if (output.empty() && !logPath.empty()) {
    auto decoded = DecFileUTF16ToUTF8(logPath);
    if (!decoded.ok()) {
      return {
          errors::Sprintf("Failed to read and decode installer logs from file, logFilePath: %s, error: %s",
                          logPath, decoded.error()),
          runErr};
    }
    output = decoded.value();
  } else if (output.empty()) {
    return {"", runErr};
  }
  std::string text = CRLFtoLF(std::move(output));
  // Checked before the exit state, because a killed program also leaves a signal error and would
  // look like an ordinary failure. "killed" stands in when the program still ended with status 0
  // as the time ran out.
  if (watchdog.TimedOut()) return {text, TimeoutError(!runErr.ok() ? runErr : errors::New("killed"))};
  if (!runErr.ok()) return {text, ExecuteInstallerError(runErr)};
  return {text, {}};
}

Installer::Installer(std::string logDir, std::string uninstallLogDir, Options options)
    : logDir_(std::move(logDir)),
      uninstallLogDir_(std::move(uninstallLogDir)),
      options_(std::move(options)) {}

RunResult Installer::Install(const std::string& filePath, const std::vector<std::string>& args,
                             std::string_view /*expectedDigest*/) {
  // Spawn takes the path as it is, so a relative one would depend on the agent's working
  // directory.
  if (!fs::path(filePath).is_absolute())
    return {"", errors::Errorf("installer path %q is not absolute", filePath)};
  std::string ext = Extension(filePath);
  // Package files can't be started themselves and go through the package tool. Extension has
  // lower-cased the text, so ".MSI" matches too.
  if (ext.starts_with(".msi") || ext.starts_with(".deb")) return InstallMsi(filePath, args);
  if (errors::Error err = EnsureFolderExists(logDir_); !err.ok()) return {"", err};
  auto substituted = SubstituteKeyWords(logDir_, filePath, args);
  if (!substituted.ok()) return {"", substituted.error()};
  // A path of its own, separate from one put in for the log keyword. It goes to the installer as
  // the last argument, and it is the one read back when the pipe stays empty.
  auto logPath = GetLogFilePath(logDir_, BaseName(filePath));
  if (!logPath.ok()) return {"", logPath.error()};
  std::vector<std::string> command{filePath};
  for (auto& a : substituted.value().second) command.push_back(std::move(a));
  command.push_back("/LOG=" + logPath.value());
  return MonitorAndRun(
      command,
      errors::Sprintf("Installation seems to be stuck (%s) Killing the process for installer %s",
                      options_.timeout, filePath),
      logPath.value(), options_.timeout);
}

RunResult Installer::InstallMsi(const std::string& filePath, const std::vector<std::string>& args) {
  if (!fs::path(options_.packageTool).is_absolute()) {
    return {"", errors::Errorf("package tool %q is not an absolute path", options_.packageTool)};
  }
  if (errors::Error err = EnsureFolderExists(logDir_); !err.ok()) return {"", err};
  auto substituted = SubstituteKeyWords(logDir_, filePath, args);
  if (!substituted.ok()) return {"", substituted.error()};
  // `filePath` is not added here: the tool sees it only where an argument holds the installer
  // keyword.
  std::vector<std::string> command{options_.packageTool};
  for (auto& a : substituted.value().second) command.push_back(std::move(a));
  // The log path comes from the arguments; without the log keyword it is empty and an output-less
  // run returns empty text.
  return MonitorAndRun(
      command,
      errors::Sprintf("Installation of msi file seems to be stuck (%s) Killing the process for installer %s",
                      options_.timeout, filePath),
      substituted.value().first, options_.timeout);
}

RunResult Installer::UninstallMSI(const std::string& appName, const std::string& installationId) {
  if (!fs::path(options_.packageTool).is_absolute()) {
    return {"", errors::Errorf("package tool %q is not an absolute path", options_.packageTool)};
  }
  // The id becomes a bare argument of the package tool, so it is checked before anything is
  // created.
  if (errors::Error err = CheckPackageName(installationId); !err.ok()) return {"", err};
  if (errors::Error err = EnsureFolderExists(uninstallLogDir_); !err.ok()) return {"", err};
  // `appName` only names the log and appears in the timeout message; `installationId` selects what
  // is removed. A name with a slash is refused here.
  auto logPath = GetLogFilePath(uninstallLogDir_, appName);
  if (!logPath.ok()) return {"", logPath.error()};
  std::vector<std::string> command{options_.packageTool, "--log=" + logPath.value(), "--remove",
                                   installationId};
  return MonitorAndRun(
      command,
      errors::Sprintf("Uninstallation seems to be stuck (%s) Killing the process for installer %s",
                      options_.timeout, appName),
      logPath.value(), options_.timeout);
}

}  // namespace renovo::installer
