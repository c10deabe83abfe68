// Default application folders by kind, the development-root search and path helpers.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "zrlib/core/folders/AppFolders.h"

namespace fs = std::filesystem;

namespace {

// One byte is reserved for the terminator, so a size of 6 holds at most 5 characters. The result
// is the length after cutting; a caller cannot tell from it alone that text was lost. A size of 0
// leaves the buffer untouched.
size_t Put(char* buffer, size_t size, const std::string& text) {
  if (size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n;
}

// An empty base gets no separator, so the result is then the bare part, a relative path.
std::string Join(std::string base, const std::string& part, char separator) {
  if (!base.empty() && base.back() != separator) base += separator;
  return base + part;
}

std::string KnownFolder(AppKnownFolder which) {
  char buffer[PATH_MAX];
  size_t n = AppFoldersKnown(which, buffer, sizeof buffer);
  return std::string(buffer, n);
}

// A run that is not installed uses its start folder. An installed one builds known folder, maker,
// product and, if asked for, version.
std::string DataRoot(const AppFolders& f) {
  if (!(f.Flags & APP_FOLDERS_INSTALLED)) return f.StartFolder;
  std::string root =
      KnownFolder(f.Flags & APP_FOLDERS_PROGRAM_DATA ? APP_KNOWN_PROGRAM_DATA : APP_KNOWN_ROAMING_APP_DATA);
  // An empty known folder must stay empty; joining on would give a relative path such as TARV/...
  // below the current directory.
  if (root.empty()) return root;
  root = Join(root, f.MakerFolder, f.Separator);
  root = Join(root, f.ProductFolder, f.Separator);
  if (f.Flags & APP_FOLDERS_ADD_VERSION) root = Join(root, f.VersionFolder, f.Separator);
  return root;
}

std::string PublicMusic(const AppFolders& f) {
  std::string music = KnownFolder(APP_KNOWN_PUBLIC_MUSIC);
  return music.empty() ? Join(DataRoot(f), "Music", f.Separator) : music;
}

// Works on the text alone: symbolic links are not resolved and the path need not exist. Empty
// input is returned early so that it does not turn into the current directory.
std::string Canonical(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().string();
}

// Resolves in three stages: kinds that do not depend directly on the development root, then the
// layout below that root if one is found, then the data root and install folder. The trace and
// firmware kinds call back into this function, so they follow whichever layout their parent folder
// gets.
std::string PathOf(int kind, const AppFolders& f) {
  const char sep = f.Separator;
  switch (kind) {
    case KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE:
      return DataRoot(f);
    case APP_FOLDER_MUSIC_LIBRARY:
      return Join(PublicMusic(f), "Music", sep);
    case APP_FOLDER_ANOUNCEMENT_LIBRARY:
      return Join(PublicMusic(f), "Announcements", sep);
    case APP_FOLDER_PAGING_LIBRARY:
      return Join(PublicMusic(f), "Paging", sep);
    case KER_PROCESS_ZRLIB_FOLDER_TRACE_FILE_PREFIX:
    case KER_PROCESS_ZRLIB_FOLDER_TRACE_ARCH_FILE_PREFIX:
      // The result is a file name prefix, not a folder: its last part is the program name.
      return Join(Join(PathOf(KER_PROCESS_ZRLIB_FOLDER_LOG_DATA, f), "Trace", sep), f.ProgramName, sep);
    case APP_FOLDER_FIRMWARE:
      return Join(PathOf(APP_FOLDER_FACILITIES_DIR, f), "Firmware", sep);
    default:
      break;
  }
  char devBuffer[PATH_MAX];
  // The search runs anew on each call that gets here; a length of 0 means no development root and
  // falls through to the ordinary layout.
  size_t devLength = AppFoldersDevRoot(&f, devBuffer, sizeof devBuffer);
  if (devLength > 0) {
    std::string fsRoot = Join(std::string(devBuffer, devLength), "FsRoot", sep);
    std::string common = Join(fsRoot, "CommonData", sep);
    switch (kind) {
      case KER_PROCESS_ZRLIB_FOLDER_DB_DATA:
        return Join(common, "Db", sep);
      case KER_PROCESS_ZRLIB_FOLDER_SEC_DATA:
        return Join(common, "Sec", sep);
      case KER_PROCESS_ZRLIB_FOLDER_WEB_HTML:
        return Join(Join(fsRoot, "ProgramFiles", sep), "html", sep);
      case APP_FOLDER_FACILITIES_DIR:
        return Join(fsRoot, "ProgramFiles", sep);
      default:
        return common;  // log, AOC, RTP, data and user data
    }
  }
  const std::string root = DataRoot(f);
  switch (kind) {
    case KER_PROCESS_ZRLIB_FOLDER_DB_DATA:
      return Join(root, "Db", sep);
    case KER_PROCESS_ZRLIB_FOLDER_SEC_DATA:
      return Join(root, "Sec", sep);
    case KER_PROCESS_ZRLIB_FOLDER_WEB_HTML:
      // Web pages and facilities come from beside the program, not from the data root, so they
      // stay put when the data moves.
      return Join(f.InstallFolder, "html", sep);
    case APP_FOLDER_FACILITIES_DIR:
      return f.InstallFolder;
    default:
      return root;
  }
}

}  // namespace

const char* AppFoldersBuildTree() {
  return APP_FOLDERS_BUILD_TREE;
}

const char* AppFoldersProcessKey(int kind) {
  // Entries are indexed by kind, so their order must match the enum values; a new kind needs its
  // entry at the same position.
  static const char* const kKeys[APP_FOLDER_KIND_COUNT] = {
      "",           "LogDataDir",   "TraceFilePrefix",    "TraceArchFilePrefix", "DbDataDir", "SecDataDir",
      "WebHtmlDir", "AocLogDir",    "RtpLogDir",          "FacilitiesDir",       "Data",      "UserData",
      "Firmware",   "MusicLibrary", "AnouncementLibrary", "PagingLibrary"};
  return kind >= 0 && kind < APP_FOLDER_KIND_COUNT ? kKeys[kind] : nullptr;
}

void AppFoldersInitForProcess(AppFolders* folders) {
  std::error_code ec;
  // If the link cannot be read, the install folder and program name keep the values they had.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    folders->InstallFolder = exe.parent_path().string();
    folders->ProgramName = exe.stem().string();
  }
  fs::path cwd = fs::current_path(ec);
  folders->StartFolder = ec ? "." : cwd.string();
  folders->TrustedDevRoot = AppFoldersBuildTree();
}

size_t AppFoldersKnown(AppKnownFolder which, char* buffer, size_t size) {
  std::string path;
  const char* programData = getenv("TARV_PROGRAMDATA");
  // A variable that is set but empty counts as unset.
  std::string dataRoot = programData && *programData ? programData : "/var/lib/tarv";
  switch (which) {
    case APP_KNOWN_PROGRAM_DATA:
      path = dataRoot;
      break;
    case APP_KNOWN_PUBLIC_MUSIC:
      path = dataRoot + "/PublicMusic";
      break;
    case APP_KNOWN_ROAMING_APP_DATA:
      // Relative values are ignored. Without an absolute path in either variable the text stays
      // empty, which DataRoot passes on.
      if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        path = xdg;
      else if (const char* home = getenv("HOME"); home && *home == '/')
        path = std::string(home) + "/.config";
      break;
  }
  return Put(buffer, size, path);
}

size_t AppFoldersPath(int kind, char* buffer, size_t size, const AppFolders* folders) {
  if (kind < 0 || kind >= APP_FOLDER_KIND_COUNT) return Put(buffer, size, "");
  return Put(buffer, size, PathOf(kind, *folders));
}

size_t AppFoldersAppend(char* buffer, size_t size, const char* text) {
  size_t length = strnlen(buffer, size);
  // When the text does not fit this minimum, the buffer stays unchanged: "/abc" in 5 bytes gives 4
  // + 2 > 5.
  if (length + 2 > size) return length;  // room for a separator and the terminator
  if (length == 0 || buffer[length - 1] != '/') buffer[length++] = '/';
  buffer[length] = 0;
  // Only the added text is cut: "/ab" in 8 bytes becomes "/ab/" and has room for 3 more
  // characters, 7 in total.
  return length + Put(buffer + length, size - length, text);
}

size_t AppFoldersCanonical(char* buffer, size_t size, const char* path) {
  return Put(buffer, size, Canonical(path ? path : ""));
}

int AppFoldersCreateDir(const char* path, int isFolder) {
  char canonical[260];
  AppFoldersCanonical(canonical, sizeof canonical, path);
  if (!*canonical) return 0;
  // For a file path only the parent folder is created, not the file.
  fs::path folder = isFolder ? fs::path(canonical) : fs::path(canonical).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The outcome is judged by what exists now, so a folder that was already there counts as
  // success.
  return fs::is_directory(folder, ec) ? 1 : 0;
}

size_t AppFoldersDirOf(const char* path, char* buffer, size_t size) {
  if (!path || !*path) return Put(buffer, size, "");
  std::string canonical = Canonical(path);
  // The caller's own text decides: a trailing slash marks the path as a folder, which is returned
  // whole. Otherwise the last part is dropped and the slash kept, so "/a/b/c.txt" gives "/a/b/".
  if (path[strlen(path) - 1] == '/') {
    if (canonical.back() != '/') canonical += '/';
    return Put(buffer, size, canonical);
  }
  size_t slash = canonical.find_last_of('/');
  return Put(buffer, size, slash == std::string::npos ? "" : canonical.substr(0, slash + 1));
}

size_t AppFoldersDevRoot(const AppFolders* folders, char* buffer, size_t size) {
  // The buffer is emptied first so that every return of 0 leaves an empty text behind.
  Put(buffer, size, "");
  if (folders->Flags & APP_FOLDERS_INSTALLED) return 0;
  if (folders->TrustedDevRoot.empty()) return 0;
  // Both sides are normalized because the match below is a plain text comparison.
  const std::string trusted = Canonical(folders->TrustedDevRoot);
  std::string at = Canonical(folders->DevSearchStart ? folders->StartFolder : folders->InstallFolder);
  while (!at.empty() && at.back() == '/' && at.size() > 1) at.pop_back();
  for (;;) {
    size_t slash = at.find_last_of('/');
    if (slash == std::string::npos || at.size() <= 1) return 0;
    // The step to the parent comes before the comparison, so the starting folder itself never
    // matches. From "/p/bin/x64" the candidates are "/p/bin", "/p" and "/".
    at = slash == 0 ? "/" : at.substr(0, slash);
    std::error_code ec;
    // Only the program's own build tree counts; a marker planted elsewhere does not.
    if (at == trusted && fs::exists(Join(at, "props/AppRoot.h", '/'), ec)) return Put(buffer, size, at);
    // The root has been compared by now and has no parent, so the climb ends here.
    if (at == "/") return 0;
  }
}
