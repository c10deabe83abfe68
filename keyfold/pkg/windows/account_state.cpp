/*
 * Answers look-ups of an account's lock flag and expiry day from memory while the stamps of three
 * files stay the same. Get takes a stamp, returns the remembered state if the stamp matches, and
 * otherwise calls the caller's reader. The reader's answer is stored only when FilesDecide and
 * FilesSay confirm that the files alone lead to the same state. stamp_ and states_ belong together
 * and are used only under mu_, which is not held while the reader runs, so parallel misses may
 * each read.
 */
#include "keyfold/pkg/windows/account_state.h"

#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace keyfold::windows {
namespace {

constexpr std::size_t kMaxRemembered = 4096;

long long Nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Whether the nsswitch.conf line of `database` asks "files" first and
// returns what it finds there ("files" not followed by an action).
bool FilesFirst(const std::string& text, std::string_view database) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string key, first, next;
    // The first line with the key decides. "shadow:   files  # local only" leaves next unread and
    // gives true, while "files [SUCCESS=continue] sss" gives false.
    if (!(words >> key) || key != std::string(database) + ":") continue;
    if (!(words >> first) || first != "files") return false;
    return !(words >> next) || next.front() != '[';
  }
  return false;  // no line: the C library's default, which is not relied on
}

}  // namespace

AccountStateCache::AccountStateCache() : AccountStateCache(Files{}, std::chrono::seconds(1)) {}

AccountStateCache::AccountStateCache(Files files, std::chrono::seconds settle)
    : files_(std::move(files)), settle_(settle) {}

std::optional<AccountStateCache::Stamp> AccountStateCache::Take() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long settled = Nanoseconds(now) - std::chrono::nanoseconds(settle_).count();
  Stamp stamp;
  for (auto [path, out] : {std::pair{&files_.nsswitch, &stamp.nsswitch}, std::pair{&files_.passwd, &stamp.passwd},
                           std::pair{&files_.shadow, &stamp.shadow}}) {
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    *out = FileStamp{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
    // Both times count: a program can set the modification time back, but the change time follows
    // the system clock.
    if (out->changed > settled || out->modified > settled) return std::nullopt;
  }
  return stamp;
}

bool AccountStateCache::FilesDecide() const {
  std::ifstream in(files_.nsswitch);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return FilesFirst(text.str(), "passwd") && FilesFirst(text.str(), "shadow");
}

std::optional<AccountState> AccountStateCache::FilesSay(const std::string& name) const {
  std::vector<char> buffer(16384);
  bool listed = false;
  if (File f{std::fopen(files_.passwd.c_str(), "re")}) {
    passwd pw{};
    passwd* found = nullptr;
    // The scan ends at a hit, at the end of the file or at an entry too long for the buffer;
    // without a hit the account counts as not listed and is not remembered.
    while (!listed && fgetpwent_r(f.get(), &pw, buffer.data(), buffer.size(), &found) == 0) {
      listed = name == pw.pw_name;
    }
  }
  if (!listed) return std::nullopt;
  if (File f{std::fopen(files_.shadow.c_str(), "re")}) {
    spwd sp{};
    spwd* found = nullptr;
    while (fgetspent_r(f.get(), &sp, buffer.data(), buffer.size(), &found) == 0) {
      // This must derive the state just as the reader in NetUserGetInfo does, or the comparison in
      // Get fails and nothing is remembered.
      if (name == sp.sp_namp) return AccountState{sp.sp_pwdp != nullptr && sp.sp_pwdp[0] == '!', sp.sp_expire};
    }
  }
  return std::nullopt;
}

util::Result<std::optional<AccountState>> AccountStateCache::Get(const std::string& name, const Reader& read) {
  auto stamp = Take();
  if (stamp) {
    std::lock_guard lock(mu_);
    if (stamp_ == stamp) {
      if (auto known = states_.find(name); known != states_.end()) return std::optional(known->second);
    }
  }
  auto state = read();
  // The files were stamped before they were read, so a change after the
  // stamp shows on the next look-up.
  if (!stamp || !state || !*state || !FilesDecide() || FilesSay(name) != **state) return state;
  std::lock_guard lock(mu_);
  // The remembered states share one stamp, so a new stamp drops them all.
  if (stamp_ != stamp) {
    states_.clear();
    stamp_ = stamp;
  }
  if (states_.size() >= kMaxRemembered) states_.clear();
  states_[name] = **state;
  return state;
}

}  // namespace keyfold::windows
