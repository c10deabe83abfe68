// The installer runner of the update agent.
//
// Runs a downloaded installer, or removes an installed package, as a child process under a
// watchdog (two hours by default) that kills the whole process tree when the run is stuck,
// and returns the installer's output (or its log file when it printed nothing) together with
// a classified error. Two kinds of installers: packages (".deb", and ".msi" named ones) are
// run through the package tool with the repository's arguments; every other installer file
// is run directly with a "/LOG=" argument. Arguments may hold the placeholders
// "{installerfilepath}" and "{logfilepath}". Programs are started with an argument vector
// by absolute path, never through a shell.
//
// Uses: renovo/pkg/log, renovo/pkg/random, renovo/pkg/errors; POSIX process calls and /proc.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/installer/errors.h"

namespace renovo::installer {

inline constexpr std::chrono::milliseconds kDefaultInstallTimeout = std::chrono::hours(2);

struct Options {
  // The watchdog period of every run.
  std::chrono::milliseconds timeout = kDefaultInstallTimeout;
  // The package tool that installs package files and removes packages.
  std::string packageTool = "/usr/bin/dpkg";
};

// What a run gives back: the installer's output or log text, and the run's error.
struct RunResult {
  std::string log;
  errors::Error err;
};

// The runner as the update engine uses it.
class InstallerExec {
 public:
  virtual ~InstallerExec() = default;
  virtual RunResult Install(const std::string& filePath, const std::vector<std::string>& args,
                            std::string_view expectedDigest) = 0;
  virtual RunResult UninstallMSI(const std::string& appName, const std::string& installationId) = 0;
};

class Installer : public InstallerExec {
 public:
  Installer(std::string logDir, std::string uninstallLogDir, Options options = {});

  // Runs the installer file with the arguments; the digest is checked by the caller beforehand.
  RunResult Install(const std::string& filePath, const std::vector<std::string>& args,
                    std::string_view expectedDigest) override;
  // Removes the package named by the installation id, logging to a file named after the application.
  RunResult UninstallMSI(const std::string& appName, const std::string& installationId) override;

 private:
  RunResult InstallMsi(const std::string& filePath, const std::vector<std::string>& args);

  const std::string logDir_;
  const std::string uninstallLogDir_;
  const Options options_;
};

// A new log file path in the folder for a file name: "setup.exe" gives
// "setup_<12 random>.txt", any other number of dot-separated parts "<12 random><name>.txt".
errors::Result<std::string> GetLogFilePath(const std::string& folder, std::string_view fileName);

// Replaces the first "{logfilepath}" of an argument with a new log path (the last one made
// is returned), else the first "{installerfilepath}" with the installer's path.
errors::Result<std::pair<std::string, std::vector<std::string>>> SubstituteKeyWords(
    const std::string& logDir, const std::string& filePath, const std::vector<std::string>& args);

// Text of a log file as UTF-8: a byte-order mark selects UTF-8, UTF-16LE or UTF-16BE;
// without one, valid UTF-8 without NUL bytes is taken as it is, anything else as UTF-16BE.
errors::Result<std::string> DecFileUTF16ToUTF8(const std::string& path);

// Runs a program (absolute path) with its arguments, output and errors together, under a
// watchdog that kills its process tree after `timeout`; see Installer for the result.
RunResult MonitorAndRun(const std::vector<std::string>& command, const std::string& timeoutMessage,
                        const std::string& logPath, std::chrono::milliseconds timeout);

}  // namespace renovo::installer
