// The update agent program "TARVRenovoAgent": its build-time identity, its folders, the
// start-up wiring `Run` that builds and starts the update engine, the removal of older
// agent versions, and the service program with its seven commands.
//
// Folders follow a Linux layout: shared data (repository trust data, downloads) below
// /var/lib/tarv/renovo-agent, per-version logs below /var/log/tarv/renovo-agent/<version>.
// TARV_RENOVO_DATA_DIR and TARV_RENOVO_LOG_DIR move them (tests, `make run`);
// TARV_RENOVO_REPOSITORY_URL, TARV_RENOVO_TRUST_PINS ("name=id,id"), TARV_RENOVO_CA_FILE and
// TARV_RENOVO_TELEMETRY_KEY point the agent at a local update repository.
#pragma once

#include <chrono>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/service.h"
#include "renovo/pkg/cloud/metrics_logger.h"
#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/installer/installer.h"
#include "renovo/pkg/registry/registry.h"

namespace renovo::agent {

inline constexpr std::string_view kProductName = "TARV Renovo Agent";
inline constexpr std::string_view kSvcVersion = "1.4.3";
inline constexpr std::string_view kServiceDescription = "Manage updates for TARV applications";
// The agent's own installation id; names its `Deployments` entry and its uninstall entry.
inline constexpr std::string_view kInstallationID = "8c3f5e2a-6d41-4b9e-a7c2-5f0e9d1b3a64";
inline constexpr std::string_view kDefaultUnusedLimit = "3600";
inline constexpr std::string_view kAgentGroupAppID = "renovo/UpdateAgent";
// The service unit starts the agent again this long after any exit other than 0 (among
// them the time-zone restart's exit status).
inline constexpr std::chrono::seconds kRestartAfterFailure{10};

// "TARV Renovo Agent 1.4.3".
std::string SvcName();

struct Folders {
  std::string logs, installLogs, uninstallLogs, data, download;
};
Folders GetFolders();

// The agent's whole life: builds everything, starts the engine and returns after the stop
// signal; an error only when older agent versions could not be removed.
errors::Error Run(std::stop_token stop);

// Runs the uninstaller of every other registered agent version.
errors::Error UninstallPreviousVersions(const registry::Store& db, installer::InstallerExec& runner,
                                        cloud::MetricsLogger& metrics, const std::string& track,
                                        std::chrono::milliseconds pause = std::chrono::seconds(5));

// Puts `CommonPath` back when an earlier removal of an older version was cut off while it had
// the value marked.
void RestoreCommonPath(const registry::Store& db);

// The command line: returns the process's exit code. `service` runs the service handler;
// `exePath` is the program to install.
int RunCommandLine(const std::vector<std::string>& args, tarv::platform::service::ServiceManager& manager,
                   const std::string& exePath, std::ostream& err);

// Runs the service handler in the console (debug) or under the service manager.
int RunService(bool debug);

}  // namespace renovo::agent
