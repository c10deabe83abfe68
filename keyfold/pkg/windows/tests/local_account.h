// Test fixture: a throw-away local user with a password and two groups,
// created when the tests run as root and removed afterwards, plus the
// "keyfold" PAM service file. Used by the account tests of several packages.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace keyfold::testing {

class LocalAccount {
 public:
  static bool CanCreate() { return geteuid() == 0; }

  // Creates user `name` (password `password`) in groups name+"a" and name+"b".
  LocalAccount(std::string name, std::string password)
      : name_(std::move(name)), password_(std::move(password)) {
    InstallPamService();
    Run("groupadd " + GroupA());
    Run("groupadd " + GroupB());
    Run("useradd -M -N -g " + GroupA() + " -G " + GroupB() + " -c 'Test User,,,' " + name_);
    Run("echo '" + name_ + ":" + password_ + "' | chpasswd");
  }
  ~LocalAccount() {
    Run("userdel " + name_ + " 2>/dev/null");
    Run("groupdel " + GroupA() + " 2>/dev/null");
    Run("groupdel " + GroupB() + " 2>/dev/null");
  }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  std::string GroupA() const { return name_ + "a"; }
  std::string GroupB() const { return name_ + "b"; }

  void Lock() { Run("usermod -L " + name_); }
  void Unlock() { Run("usermod -U " + name_); }
  void Expire() { Run("usermod -e 1 " + name_); }

  static int Run(const std::string& command) { return std::system(command.c_str()); }

  static void InstallPamService() {
#ifdef KEYFOLD_PAM_SERVICE_FILE
    std::error_code ec;
    std::filesystem::copy_file(KEYFOLD_PAM_SERVICE_FILE, "/etc/pam.d/keyfold",
                               std::filesystem::copy_options::overwrite_existing, ec);
#endif
  }

  // A short unique name: user names are limited to 32 characters.
  static std::string UniqueName(const std::string& stem) {
    return stem + std::to_string(getpid() % 100000);
  }

 private:
  std::string name_;
  std::string password_;
};

}  // namespace keyfold::testing
