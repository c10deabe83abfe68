// TARVRenovoAgent: the update agent's service and its management commands.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/service/service.h"
#include "renovo/cmd/agent/agent.h"

int main(int argc, char** argv) {
  namespace svc = tarv::platform::service;
  std::vector<std::string> args(argv, argv + argc);
  // The agent's log folder must exist before the agent starts logging into it.
  const auto folders = renovo::agent::GetFolders();
  auto prepareLogs = [&] {
    std::error_code ec;
    std::filesystem::create_directories(folders.logs, ec);
  };
  if (svc::ServiceHost::started_by_service_manager()) {
    prepareLogs();
    return renovo::agent::RunService(false);
  }
  if (args.size() >= 2) {
    std::string word = args[1];
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "debug") prepareLogs();
  }
  std::error_code ec;
  const std::string exePath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  auto manager = svc::make_systemd_manager();
  return renovo::agent::RunCommandLine(args, *manager, exePath, std::cerr);
}
