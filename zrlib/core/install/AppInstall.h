// The installation entry of the audio server: a registry key under
// HKLM\Software\TARV\TARV Chorvel Pro\Manager named by the MD5 digest of the install
// folder, so installations in different folders keep apart. The installer creates it
// with "--app-install" and removes it with "--app-uninstall"; a run that finds its
// entry counts as installed and keeps its data under the program-data folder.
// Registry errors are returned as the registry's error numbers (0 = success).
//
// Calls: platform/registry, zrlib/core/folders.
#pragma once
#include <cstdint>
#include <string>

#include "zrlib/core/folders/AppFolders.h"

constexpr const char* APP_INSTALL_VERSION_TEXT = "5.0.51-rel Dec  9 2025 10:51:18";

struct AppInstall {
  std::string InstallFolder;
  std::string ProgramName;
  std::string StartFolder;
  uint8_t FolderDigest[16];
  std::string RegistrySubpath;  // "TARV\TARV Chorvel Pro\Manager"
  std::string VersionText;
  std::string VersionFolder;
  std::string ProductFolder;
  uint32_t Flags;  // the AppFolders flags
  AppFolders Folders;
  std::string IniFilePath;
  std::string RegistryRoot;  // registry store folder; empty: the default store
};

// The install folder's digest: MD5 over the UTF-16LE text with A-Z in lower case.
void AppInstallFolderDigest(const std::string& folder, uint8_t digest[16]);
// "Software\TARV\TARV Chorvel Pro\Manager\" and 31 of the digest's 32 hex digits.
std::string AppInstallKeyPath(const AppInstall* install);

AppInstall* AppInstallCreate(const char* programPath);
void AppInstallFree(AppInstall* install);
int AppInstallRead(AppInstall* install);
int AppInstallWrite(AppInstall* install);
int AppInstallDelete(AppInstall* install);
// Whether the entry's key exists at all (with or without its values).
bool AppInstallKeyExists(const AppInstall* install);

// "--app-install" or "--app-uninstall" for the program at programPath: the exit code,
// or -1 when the word is neither.
int AppInstallCommand(const char* word, const char* programPath, const char* registryRoot);
// The program entry's hook: acts only on exactly one argument that is one of the two
// words; then returns 1 with the process exit code in *exitCode. Otherwise 0.
int AppInstallHook(int argc, char** argv, int* exitCode);
