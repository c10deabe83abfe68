// ServiceManager on systemd: one unit file per service, written by us and read back by
// us; systemctl does the rest. Fields that end up in the unit file are checked and
// quoted so that no value can add lines or settings of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/service/service.h"

namespace tarv::platform::service {

namespace fs = std::filesystem;

// Installs and controls services by keeping a unit file for each and running systemctl. The unit
// file is the only record: render_unit writes a configuration into it and parse_unit restores it,
// so nothing is cached between calls. Most operations first load the configuration through
// config_of, which also settles whether the service is installed, then ask systemctl for the
// state, and only then act. The quoting helpers come in pairs that must stay inverse to each
// other. When no systemctl was found at construction, operations that only need the files still
// work.
std::string_view state_name(State state) {
  switch (state) {
    case State::stopped:
      return "STOPPED";
    case State::start_pending:
      return "START_PENDING";
    case State::stop_pending:
      return "STOP_PENDING";
    case State::running:
      return "RUNNING";
    case State::paused:
      return "PAUSED";
  }
  return "UNKNOWN";
}

// For example "My App-1" becomes "My\x20App\x2d1.service". Because '-' itself is escaped, "a/b"
// (a-b) and "a-b" (a\x2db) get different files.
std::string unit_name(std::string_view service_name) {
  // systemd's escaping: keep [A-Za-z0-9:_.] (a leading '.' excepted), '/' becomes '-',
  // everything else \xNN.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < service_name.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above are valid input for isalnum and index the hex
    // table correctly.
    unsigned char c = service_name[i];
    bool plain = std::isalnum(c) || c == ':' || c == '_' || (c == '.' && i > 0);
    if (c == '/') {
      out += '-';
    } else if (plain) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + ".service";
}

namespace {

// systemd ignores settings whose names start with X-, so these two lines can carry what has no
// place in a unit file otherwise. The '=' is part of the key because parse_unit matches line
// prefixes.
constexpr std::string_view kNameKey = "X-TarvServiceName=";
constexpr std::string_view kStartTypeKey = "X-TarvStartType=";

Error make_error(Errc code, std::string message) { return Error{code, std::move(message)}; }

std::string_view start_type_word(StartType type) {
  switch (type) {
    case StartType::automatic:
      return "automatic";
    case StartType::demand:
      return "demand";
    case StartType::disabled:
      return "disabled";
  }
  return "demand";
}

std::optional<StartType> parse_start_type(std::string_view word) {
  // Goes through start_type_word, so the words are spelled in one place and reading cannot drift
  // from writing.
  for (auto type : {StartType::automatic, StartType::demand, StartType::disabled})
    if (start_type_word(type) == word) return type;
  return std::nullopt;
}

// A line break in a value would begin a new line in the unit file, which is why check_config
// rejects these. Bytes of 0x80 and above pass, so UTF-8 text is accepted.
bool has_control_chars(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Unit file values: '%' starts a specifier, so it is doubled.
std::string unit_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // "50% load" is written as "50%% load"; unit_untext undoes it.
    if (c == '%') out += '%';
  }
  return out;
}

// One ExecStart word: double quotes, with backslash escapes; '%' and '$' doubled so
// that systemd neither expands specifiers nor environment variables in it.
std::string quote_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // The word a"$b becomes "a\"$$b": the quote gets a backslash, the dollar sign is doubled, and
    // the outer quotes are added around the whole.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
    if (c == '%' || c == '$') out += c;
  }
  return out + "\"";
}

// Inverse of quote_word over a whole line of quoted words.
std::optional<std::vector<std::string>> unquote_words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    // Each word must be quoted, as quote_word writes it; a bare word makes the whole line
    // unreadable. An empty line gives an empty list.
    if (line[i] != '"') return std::nullopt;
    std::string word;
    ++i;
    while (true) {
      if (i >= line.size()) return std::nullopt;
      char c = line[i++];
      if (c == '"') break;
      // A backslash makes the next character literal, whatever it is, so \" does not end the word.
      // Sequences such as \n are not translated.
      if (c == '\\') {
        if (i >= line.size()) return std::nullopt;
        c = line[i++];
      } else if ((c == '%' || c == '$') && i < line.size() && line[i] == c) {
        // Skips the second character of a doubled pair; a single '%' or '$' is kept as it stands.
        ++i;
      }
      word += c;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string unit_untext(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Each pair collapses once, so "%%%%" gives "%%" and a lone '%' stays.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

// Called by install before anything is written. The checks cover what the unit file format and
// parse_unit cannot carry, so a new field in render_unit needs a check here if its text is free.
Status check_config(const ServiceConfig& config) {
  auto bad = [](std::string why) { return make_error(Errc::invalid_argument, std::move(why)); };
  if (config.name.empty() || config.name.size() > 200 || has_control_chars(config.name))
    return bad("invalid service name \"" + config.name + "\"");
  if (has_control_chars(config.display_name)) return bad("invalid display name");
  if (config.command.empty() || !fs::path(config.command[0]).is_absolute())
    return bad("the service command must start with an absolute program path");
  for (const auto& word : config.command)
    if (has_control_chars(word)) return bad("control character in the service command");
  // The user name is written without quoting, so only characters that need none are allowed. An
  // empty name is valid and writes no User line.
  if (!config.user.empty() &&
      !std::all_of(config.user.begin(), config.user.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
      }))
    return bad("invalid user name \"" + config.user + "\"");
  for (const auto& [key, value] : config.environment) {
    // parse_unit splits an entry at its first '=', so a key must not contain one. A value may:
    // A=b=c is read back as key A with value b=c.
    if (key.empty() || key.find('=') != std::string::npos || has_control_chars(key) ||
        has_control_chars(value))
      return bad("invalid environment entry \"" + key + "\"");
  }
  return {};
}

// Each field written here needs a matching branch in parse_unit. set_start_type parses the file
// and renders it anew, so a setting that is not read back would be lost at the next change of
// start type.
std::string render_unit(const ServiceConfig& config) {
  std::ostringstream out;
  // With no display name the service name is written as the Description, and reading the file back
  // then yields it as the display name.
  out << "# Written by the suite's service control; edit through it.\n"
      << "[Unit]\n"
      << "Description=" << unit_text(config.display_name.empty() ? config.name
                                                                  : config.display_name)
      << "\n"
      << kNameKey << unit_text(config.name) << "\n"
      << kStartTypeKey << start_type_word(config.start_type) << "\n"
      << "\n[Service]\n"
      << "Type=" << (config.reports_ready ? "notify" : "simple") << "\n"
      << "ExecStart=";
  for (size_t i = 0; i < config.command.size(); ++i)
    out << (i ? " " : "") << quote_word(config.command[i]);
  out << "\n";
  if (config.restart_after_failure) {
    // A delay of 5 seconds is written as "5000ms". The unit matters, since systemd reads a bare
    // number as seconds.
    out << "Restart=on-failure\n"
        << "RestartSec=" << config.restart_after_failure->count() << "ms\n";
    if (!config.no_restart_exit_statuses.empty()) {
      out << "RestartPreventExitStatus=";
      for (size_t i = 0; i < config.no_restart_exit_statuses.size(); ++i)
        out << (i ? " " : "") << config.no_restart_exit_statuses[i];
      out << "\n";
    }
  }
  if (!config.user.empty()) out << "User=" << config.user << "\n";
  for (const auto& [key, value] : config.environment)
    out << "Environment=" << quote_word(key + "=" + value) << "\n";
  // "systemctl enable" creates its link from this section; without it enabling would have nothing
  // to do. It is written for each start type, so that a later change to automatic works.
  out << "\n[Install]\nWantedBy=multi-user.target\n";
  return out.str();
}

// Reads line by line and matches fixed prefixes at the start of a line. Section headers, comments
// and settings without a branch here are skipped, and the order of lines does not matter.
Result<ServiceConfig> parse_unit(const std::string& text, const fs::path& path) {
  ServiceConfig config;
  bool named = false;
  std::istringstream in(text);
  std::string line;
  auto corrupt = [&](std::string_view what) {
    return make_error(Errc::io_error, "unreadable unit file " + path.string() + ": " +
                                          std::string(what));
  };
  while (std::getline(in, line)) {
    // Returns the text after the key when the line starts with it: for "Type=notify" and the key
    // "Type=" that is "notify".
    auto take = [&](std::string_view key) -> std::optional<std::string> {
      if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
      return std::nullopt;
    };
    if (auto v = take(kNameKey)) {
      config.name = unit_untext(*v);
      named = true;
    } else if (auto v = take("Description=")) {
      config.display_name = unit_untext(*v);
    } else if (auto v = take(kStartTypeKey)) {
      auto type = parse_start_type(*v);
      if (!type) return corrupt("start type " + *v);
      config.start_type = *type;
    } else if (auto v = take("Type=")) {
      config.reports_ready = *v == "notify";
    } else if (auto v = take("ExecStart=")) {
      auto words = unquote_words(*v);
      if (!words) return corrupt("ExecStart");
      config.command = std::move(*words);
    } else if (auto v = take("RestartSec=")) {
      // atoll stops at the first non-digit, so the "ms" suffix that render_unit adds is dropped.
      config.restart_after_failure = std::chrono::milliseconds(std::atoll(v->c_str()));
    } else if (auto v = take("RestartPreventExitStatus=")) {
      std::istringstream statuses(*v);
      // Reads numbers separated by blanks and stops at the end or at the first text that is no
      // number.
      for (int status; statuses >> status;) config.no_restart_exit_statuses.push_back(status);
    } else if (auto v = take("User=")) {
      config.user = *v;
    } else if (auto v = take("Environment=")) {
      auto words = unquote_words(*v);
      if (!words || words->size() != 1 || words->front().find('=') == std::string::npos)
        return corrupt("Environment");
      auto& entry = words->front();
      size_t eq = entry.find('=');
      config.environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  // The name line tells our unit files from others in the same folder; list depends on this error
  // to leave the others out.
  if (!named) return corrupt("not written by the suite's service control");
  return config;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(Errc::io_error, "cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a sibling file and renames it over the target. Both are in one folder, so the rename is
// atomic and a reader sees either the old unit file or the complete new one.
Status write_file_atomically(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return make_error(errno == EACCES ? Errc::access_denied : Errc::io_error,
                      "cannot write " + temp.string() + ": " + std::strerror(errno));
  std::string_view rest = text;
  // The mode given to open is reduced by the umask and has no effect on a temporary file that
  // already exists, so it is set again here.
  bool ok = ::fchmod(fd, 0644) == 0;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // write may accept only part of the text; the loop goes on with the remainder.
    if (ok) rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    return make_error(Errc::io_error, "cannot write " + path.string() + ": " + reason);
  }
  return {};
}

struct CommandResult {
  // Stays -1 for a program that did not exit by itself, for example one ended by a signal.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell) and collects its output.
Result<CommandResult> run_command(const std::vector<std::string>& argv) {
  // Close-on-exec keeps the pipe ends out of the new program; the copies that dup2 makes on 1 and
  // 2 do not carry the flag and stay open.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return make_error(Errc::io_error, "pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return make_error(Errc::io_error, "pipe failed");
  }
  // The pointers refer to the strings in argv, which must outlive the call. The array is built
  // before the fork so that the child has nothing to allocate; execv needs the null at its end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child must not inherit signals that a ServiceHost blocked.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The program reads from /dev/null, so it cannot wait for input from our terminal.
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return make_error(Errc::command_failed, "cannot start " + argv[0]);
  }
  CommandResult result;
  // Both pipes are watched at once. Reading one to its end first could block forever while the
  // child waits for room in the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts pipes that have not reached their end. The end arrives only because the parent closed
  // its own write ends above.
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the clean-up after the loop takes -1 as already
        // closed.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie; an interrupted wait is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that could not be executed shows up as 127, the status the child exits with after a
  // failed execv.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<fs::path> find_program(const fs::path& program) {
  // A name with a slash is taken as a path and not looked up in PATH, as a shell does it.
  if (program.string().find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element stands for the current folder, by old convention.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(SystemdOptions options) : options_(std::move(options)) {
    // Decided once, at construction. A systemctl given as a path is used even where systemd does
    // not run the machine, while a plain name counts only when sd_booted confirms it.
    bool chosen = options_.systemctl.string().find('/') != std::string::npos;
    if (chosen || ::sd_booted() > 0) systemctl_ = find_program(options_.systemctl);
  }

  Status install(const ServiceConfig& config) override {
    if (auto st = check_config(config); !st) return st;
    fs::path path = unit_path(config.name);
    std::error_code ec;
    if (fs::exists(path, ec))
      return make_error(Errc::already_exists, "service " + config.name + " already exists");
    fs::create_directories(options_.unit_dir, ec);
    if (auto st = write_file_atomically(path, render_unit(config)); !st) return st;
    if (!systemctl_) return {};
    // systemd learns of the new unit file only through a reload, so this comes before enable.
    Status st = systemctl({"daemon-reload"});
    if (st && config.start_type == StartType::automatic)
      st = systemctl({"enable", unit_name(config.name)});
    // The result of the clean-up reload is dropped, so the caller gets the failure that caused it.
    if (!st) {
      // Not installed after all: leave nothing that would make the next attempt fail.
      fs::remove(path, ec);
      (void)systemctl({"daemon-reload"});
    }
    return st;
  }

  // The order matters: the service is stopped and disabled while its unit file still exists, since
  // systemctl works from that file; then the file goes and systemd reloads.
  Status remove(std::string_view name) override {
    auto status = query_if_possible(name);
    if (!status) return status.error();
    if (*status && (*status)->state != State::stopped) {
      // The service may end by itself between the query and the stop; not_active then means that
      // the goal is already reached.
      if (auto st = stop(name); !st && st.error().code != Errc::not_active) return st;
    }
    auto config = config_of(name);
    if (!config) return config.error();
    if (systemctl_ && config->start_type == StartType::automatic) {
      if (auto st = systemctl({"disable", unit_name(name)}); !st) return st;
    }
    std::error_code ec;
    if (!fs::remove(unit_path(name), ec))
      return make_error(Errc::io_error, "cannot remove " + unit_path(name).string() + ": " +
                                            ec.message());
    if (systemctl_) return systemctl({"daemon-reload"});
    return {};
  }

  Status start(std::string_view name) override {
    auto config = config_of(name);
    if (!config) return config.error();
    // Checked here because systemctl would start a disabled unit on request: disabling only
    // removes the link that starts it at boot.
    if (config->start_type == StartType::disabled)
      return make_error(Errc::disabled, "service " + std::string(name) + " is disabled");
    auto status = query(name);
    if (!status) return status.error();
    if (status->state != State::stopped)
      return make_error(Errc::already_running,
                        "service " + std::string(name) + " is already running");
    return systemctl({"start", unit_name(name)});
  }

  Status stop(std::string_view name) override {
    auto status = query(name);
    if (!status) return status.error();
    if (status->state == State::stopped)
      return make_error(Errc::not_active, "service " + std::string(name) + " is not running");
    return systemctl({"stop", unit_name(name)});
  }

  Status pause(std::string_view name) override { return signal(name, "SIGUSR1"); }
  Status resume(std::string_view name) override { return signal(name, "SIGUSR2"); }

  Status set_start_type(std::string_view name, StartType type) override {
    auto config = config_of(name);
    if (!config) return config.error();
    config->start_type = type;
    if (auto st = write_file_atomically(unit_path(name), render_unit(*config)); !st) return st;
    if (!systemctl_) return {};
    if (auto st = systemctl({"daemon-reload"}); !st) return st;
    // demand and disabled look the same to systemctl; only the start type line in the unit file
    // separates them, and start enforces it. A running service keeps running.
    return systemctl({type == StartType::automatic ? "enable" : "disable", unit_name(name)});
  }

  Result<ServiceConfig> config(std::string_view name) const override { return config_of(name); }

  Result<ServiceStatus> query(std::string_view name) const override {
    auto config = config_of(name);
    if (!config) return config.error();
    auto shown = systemctl_output(
        {"show", unit_name(name),
         "--property=ActiveState,SubState,MainPID,ExecMainStatus,StatusText"});
    if (!shown) return shown.error();
    ServiceStatus status;
    status.start_type = config->start_type;
    std::map<std::string, std::string> props;
    std::istringstream lines(*shown);
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      // Splits at the first '=', as a status text may contain more of them.
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The reference stays valid while later lookups add entries, because a std::map does not move
    // its elements.
    const std::string& active = props["ActiveState"];
    // A paused program is still active for systemd. Only the status text that
    // ServiceHost::report_paused sends sets it apart, so the word must match there and here. Other
    // states, such as inactive and failed, count as stopped.
    if (active == "active" || active == "reloading")
      status.state = props["StatusText"] == "paused" ? State::paused : State::running;
    else if (active == "activating")
      status.state = State::start_pending;
    else if (active == "deactivating")
      status.state = State::stop_pending;
    else
      status.state = State::stopped;
    // A property that was not printed reads as an empty string and so gives 0.
    status.pid = std::atoi(props["MainPID"].c_str());
    status.exit_code = std::atoi(props["ExecMainStatus"].c_str());
    return status;
  }

  Result<std::vector<std::string>> list() const override {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, not an error.
    for (fs::directory_iterator it(options_.unit_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      // Also passes over leftover temporary files, whose extension is ".tmp".
      if (it->path().extension() != ".service") continue;
      auto text = read_file(it->path());
      if (!text) continue;
      auto config = parse_unit(*text, it->path());
      // The name comes from inside the file, so the escaped file name never has to be decoded.
      if (config) names.push_back(config->name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path unit_path(std::string_view name) const { return options_.unit_dir / unit_name(name); }

  Result<ServiceConfig> config_of(std::string_view name) const {
    fs::path path = unit_path(name);
    std::error_code ec;
    // An empty name would map to the file ".service", so it is refused before looking.
    if (name.empty() || !fs::exists(path, ec))
      return make_error(Errc::not_installed,
                        "service " + std::string(name) + " is not installed");
    auto text = read_file(path);
    if (!text) return text.error();
    return parse_unit(*text, path);
  }

  // The service's status, or nullopt when systemctl is not there to ask.
  Result<std::optional<ServiceStatus>> query_if_possible(std::string_view name) const {
    // Loaded first, so that a missing service is reported as not_installed even without systemctl.
    auto config = config_of(name);
    if (!config) return config.error();
    if (!systemctl_) return std::optional<ServiceStatus>{};
    auto status = query(name);
    if (!status) return status.error();
    return std::optional<ServiceStatus>(*status);
  }

  Status signal(std::string_view name, const char* signal_name) {
    auto status = query(name);
    if (!status) return status.error();
    // Both running states are accepted for either signal, so a repeated pause or resume is sent
    // again and is no error.
    if (status->state != State::running && status->state != State::paused)
      return make_error(Errc::not_active, "service " + std::string(name) + " is not running");
    // Only the main process gets the signal. By default systemctl signals the whole group of
    // processes, and a child without a handler for SIGUSR1 or SIGUSR2 would be ended by it.
    return systemctl({"kill", "--kill-whom=main", std::string("--signal=") + signal_name,
                      unit_name(name)});
  }

  Result<std::string> systemctl_output(std::vector<std::string> args) const {
    if (!systemctl_)
      return make_error(Errc::command_failed,
                        "systemctl not found (" + options_.systemctl.string() + ")");
    // The program path becomes argv[0], which run_command executes as it is, without a search.
    args.insert(args.begin(), systemctl_->string());
    auto result = run_command(args);
    if (!result) return result.error();
    if (result->exit_code != 0) {
      // The error output explains a failure best; standard output is the fallback when it is
      // empty.
      std::string detail = result->err.empty() ? result->out : result->err;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      std::string command = "systemctl";
      // Starts at 1 to leave out the program path, so the message reads like "systemctl stop
      // QovPro.service failed with exit code 1".
      for (size_t i = 1; i < args.size(); ++i) command += " " + args[i];
      return make_error(Errc::command_failed, command + " failed with exit code " +
                                                  std::to_string(result->exit_code) +
                                                  (detail.empty() ? "" : ": " + detail));
    }
    return std::move(result->out);
  }

  Status systemctl(std::vector<std::string> args) const {
    auto out = systemctl_output(std::move(args));
    if (!out) return out.error();
    return {};
  }

  SystemdOptions options_;
  // Empty when no usable systemctl was found; install, remove and set_start_type then change only
  // the files.
  std::optional<fs::path> systemctl_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_systemd_manager(SystemdOptions options) {
  return std::make_unique<SystemdManager>(std::move(options));
}

}  // namespace tarv::platform::service
