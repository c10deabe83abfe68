// Account states (password locked, account expiry day) remembered while the
// local account files they came from stay unchanged, so that checking an
// account on every token does not reread /etc/passwd and /etc/shadow.
//
// A state is remembered only when those files alone decide it: NSS reads
// "files" first for passwd and shadow (nothing may continue past a hit) and
// the account is listed in both. Every look-up first compares the files'
// identity, size and change times with those seen when the state was read;
// any change (passwd -l, usermod, chage, vipw, a new nsswitch.conf) makes it
// read afresh. Files changed less than a second ago are never trusted, so a
// second change within the file system's time-stamp granularity is not missed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "keyfold/pkg/util/result.h"

namespace keyfold::windows {

struct AccountState {
  bool locked = false;   // the password field starts with '!'
  long expireDay = -1;   // days since 1970 from which the account is expired; <= 0 never
  bool operator==(const AccountState&) const = default;
};

class AccountStateCache {
 public:
  struct Files {
    std::string nsswitch = "/etc/nsswitch.conf";
    std::string passwd = "/etc/passwd";
    std::string shadow = "/etc/shadow";
  };
  // The state of an account through NSS: nullopt when the shadow database
  // holds no entry for it (directory users), an error when it cannot be read.
  using Reader = std::function<util::Result<std::optional<AccountState>>()>;

  AccountStateCache();  // the system's files; changes settle for a second
  AccountStateCache(Files files, std::chrono::seconds settle);

  // The state of NSS account `name`: the remembered one while the files are
  // unchanged, else what `read` returns (remembered when the files decide it).
  util::Result<std::optional<AccountState>> Get(const std::string& name, const Reader& read);

 private:
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;  // nanoseconds
    long long changed = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Stamp {
    FileStamp nsswitch, passwd, shadow;
    bool operator==(const Stamp&) const = default;
  };

  std::optional<Stamp> Take() const;
  bool FilesDecide() const;
  std::optional<AccountState> FilesSay(const std::string& name) const;

  Files files_;
  std::chrono::seconds settle_;
  std::mutex mu_;
  std::optional<Stamp> stamp_;  // of the files the remembered states came from
  std::unordered_map<std::string, AccountState> states_;
};

}  // namespace keyfold::windows
