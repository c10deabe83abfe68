// AppFolders: the sixteen application folders of the audio server and how their
// defaults are found. A run is installed (an installation entry exists: data under the
// machine's program-data folder), a development run (the program lies inside the build
// tree it was built in: data under <tree>/FsRoot), or neither (data in the start folder).
//
// Linux layout of the known folders:
//   ProgramData     $TARV_PROGRAMDATA, else /var/lib/tarv
//   RoamingAppData  $XDG_CONFIG_HOME, else $HOME/.config
//   PublicMusic     <ProgramData>/PublicMusic
// so an installed run keeps its data in /var/lib/tarv/TARV/TARV Chorvel Pro/Manager.
//
// Every text operation writes into a caller's buffer of a given size, cuts what does
// not fit, always terminates the text and returns the number of characters written.
//
// Calls: the file system and the environment only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum KER_E_PROCESS_ZRLIB_FOLDER {
  KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE = 0,
  KER_PROCESS_ZRLIB_FOLDER_LOG_DATA = 1,
  KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX = 2,
  KER_PROCESS_ZRLIB_FOLDER_TRACE_ARCH_FILE_PREFIX = 3,
  KER_PROCESS_ZRLIB_FOLDER_DB_DATA = 4,
  KER_PROCESS_ZRLIB_FOLDER_SEC_DATA = 5,
  KER_PROCESS_ZRLIB_FOLDER_WEB_HTML = 6,
  KER_PROCESS_ZRLIB_FOLDER_AOC = 7,
  KER_PROCESS_ZRLIB_FOLDER_RTP = 8,
  APP_FOLDER_FACILITIES_DIR = 9,
  APP_FOLDER_DATA = 10,
  APP_FOLDER_USER_DATA = 11,
  APP_FOLDER_FIRMWARE = 12,
  APP_FOLDER_MUSIC_LIBRARY = 13,
  APP_FOLDER_ANOUNCEMENT_LIBRARY = 14,
  APP_FOLDER_PAGING_LIBRARY = 15,
  APP_FOLDER_KIND_COUNT = 16,
};

// The [Process] key that overrides each kind ("" for the ini folder).
const char* AppFoldersProcessKey(int kind);

enum : uint32_t {
  APP_FOLDERS_INSTALLED = 1u << 0,
  APP_FOLDERS_PROGRAM_DATA = 1u << 1,  // else the user's roaming application data
  APP_FOLDERS_ADD_VERSION = 1u << 2,
};

struct AppFolders {
  std::string ProductFolder = "TARV Chorvel Pro/Manager";
  std::string VersionFolder;
  std::string MakerFolder = "TARV";
  std::string InstallFolder;  // folder of the program file
  std::string ProgramName;    // file name of the program without extension
  std::string StartFolder;    // current directory at start
  char Separator = '/';
  uint32_t Flags = APP_FOLDERS_PROGRAM_DATA;
  int DevSearchStart = 0;  // 0: search above the install folder, else above the start folder
  // The only folder accepted as development root; by default the build tree this
  // program was built in. Empty: no development root at all.
  std::string TrustedDevRoot;
};

// A record for the running program: install folder and name from /proc/self/exe,
// start folder from the current directory.
void AppFoldersInitForProcess(AppFolders* folders);

size_t AppFoldersPath(int kind, char* buffer, size_t size, const AppFolders* folders);
size_t AppFoldersAppend(char* buffer, size_t size, const char* text);
size_t AppFoldersCanonical(char* buffer, size_t size, const char* path);
int AppFoldersCreateDir(const char* path, int isFolder);
size_t AppFoldersDirOf(const char* path, char* buffer, size_t size);
size_t AppFoldersDevRoot(const AppFolders* folders, char* buffer, size_t size);

enum AppKnownFolder { APP_KNOWN_PROGRAM_DATA, APP_KNOWN_ROAMING_APP_DATA, APP_KNOWN_PUBLIC_MUSIC };
// Empty text when the folder cannot be resolved.
size_t AppFoldersKnown(AppKnownFolder which, char* buffer, size_t size);

// The build tree this library was built in.
const char* AppFoldersBuildTree();
