// Installation record, its registry entry and the installer commands.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/registry/registry.h"
#include "zrlib/core/install/AppInstall.h"
#include "zrlib/core/install/KerMd5.h"

namespace fs = std::filesystem;
namespace reg = tarv::platform::registry;

namespace {

constexpr size_t kMaxPath = 259;

// Strips blanks, tabs and double quotes from both ends in any mix, so a quoted command-line path
// comes out bare. Text made only of these gives an empty string.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\"");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\"");
  return text.substr(begin, end - begin + 1);
}

// The limit counts bytes, not characters.
std::string Cut(std::string text) {
  if (text.size() > kMaxPath) text.resize(kMaxPath);
  return text;
}

// UTF-8 to UTF-16 code units; bytes that are no valid UTF-8 pass as single units.
std::vector<uint16_t> Utf16(const std::string& text) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = (c & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 |
           (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = (c & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = (c & 0x1Fu) << 6 | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    // Code points above 0xFFFF need a surrogate pair. For U+1F600 the rest is 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Copies the record's fields into Folders and derives IniFilePath from them. Folders is a copy, so
// this must run again after any change to Flags or VersionFolder, or the paths keep describing the
// old state.
void RebuildFolders(AppInstall* install) {
  AppFolders& f = install->Folders;
  f.ProductFolder = install->ProductFolder;
  f.VersionFolder = install->VersionFolder;
  f.InstallFolder = install->InstallFolder;
  f.ProgramName = install->ProgramName;
  f.StartFolder = install->StartFolder;
  f.Separator = '/';
  f.Flags = install->Flags;
  f.TrustedDevRoot = AppFoldersBuildTree();
  char folder[PATH_MAX];
  size_t n = AppFoldersPath(KER_PROCESS_ZRLIB_FOLDER_DEFAULT_INIFILE, folder, sizeof folder, &f);
  install->IniFilePath = std::string(folder, n) + "/" + install->ProgramName + ".ini";
  if (install->IniFilePath.size() > 260) install->IniFilePath.resize(260);
}

// Each operation opens the registry anew through here, so RegistryRoot must be set before the
// first read or write.
reg::Result<reg::Registry> OpenRegistry(const AppInstall* install) {
  return install->RegistryRoot.empty() ? reg::Registry::open() : reg::Registry::open(install->RegistryRoot);
}

std::string ProductKeyPath() {
  return "HKLM\\Software\\TARV\\TARV Chorvel Pro\\Manager";
}

}  // namespace

// Folds case on the UTF-16 units and feeds each one low byte first. Only A to Z are folded:
// "D:\App" and "D:\APP" share a digest, while folders differing in the case of an accented letter
// do not. A change here would give existing installations another key name.
void AppInstallFolderDigest(const std::string& folder, uint8_t digest[16]) {
  std::vector<uint16_t> units = Utf16(folder);
  KerMd5 md5;
  KerMd5Init(&md5);
  for (uint16_t unit : units) {
    if (unit >= 'A' && unit <= 'Z') unit = static_cast<uint16_t>(unit + ('a' - 'A'));
    const uint8_t bytes[2] = {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)};
    KerMd5Update(&md5, bytes, 2);
  }
  KerMd5Final(&md5, digest);
}

std::string AppInstallKeyPath(const AppInstall* install) {
  char hex[33];
  KerMd5Hex(install->FolderDigest, hex);
  hex[31] = 0;  // the last digit is not part of the name
  return "HKLM\\Software\\" + install->RegistrySubpath + "\\" + hex;
}

// Builds the record from the path alone and doesn't touch the registry; the caller frees it with
// AppInstallFree. For an existing file "/opt/tarv/bin/QovPro" the install folder is
// "/opt/tarv/bin" and the program name "QovPro". A path without an extension that names no
// existing file is taken as the install folder itself.
AppInstall* AppInstallCreate(const char* programPath) {
  auto* install = new AppInstall{};
  std::string path = Trim(programPath ? programPath : "");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  fs::path p(path);
  std::error_code ec;
  // A Linux program usually has no extension: the last component is the program file
  // when it has an extension or names a file that is no folder.
  bool isFile = p.has_extension() || (fs::exists(p, ec) && !fs::is_directory(p, ec));
  install->InstallFolder = Cut(isFile ? p.parent_path().string() : path);
  install->ProgramName = Cut(p.stem().string());
  fs::path cwd = fs::current_path(ec);
  install->StartFolder = ec ? "." : cwd.string();
  // The digest is taken from the folder after Cut, so the key name depends on the shortened text.
  AppInstallFolderDigest(install->InstallFolder, install->FolderDigest);
  install->RegistrySubpath = "TARV\\TARV Chorvel Pro\\Manager";
  install->VersionText = APP_INSTALL_VERSION_TEXT;
  // The folder name is the version text up to its first blank: "5.0.51-rel".
  install->VersionFolder = install->VersionText.substr(0, install->VersionText.find(' '));
  install->ProductFolder = "TARV Chorvel Pro/Manager";
  install->Flags = APP_FOLDERS_PROGRAM_DATA;
  RebuildFolders(install);
  return install;
}

void AppInstallFree(AppInstall* install) {
  delete install;
}

// AppVersionFolder alone decides whether the program counts as installed. The flag is cleared
// first, so a failed read leaves the record marked as not installed, and the paths are rebuilt on
// success and failure alike.
int AppInstallRead(AppInstall* install) {
  install->Flags &= ~APP_FOLDERS_INSTALLED;
  install->IniFilePath.clear();
  int result = static_cast<int>(reg::Errc::not_found);
  if (auto registry = OpenRegistry(install); !registry) {
    result = static_cast<int>(registry.error().code);
  } else if (auto folder = registry->get_string(AppInstallKeyPath(install), "AppVersionFolder"); !folder) {
    result = static_cast<int>(folder.error().code);
  } else {
    install->VersionFolder = Cut(*folder);
    install->Flags |= APP_FOLDERS_INSTALLED;
    result = 0;
  }
  RebuildFolders(install);
  return result;
}

bool AppInstallKeyExists(const AppInstall* install) {
  auto registry = OpenRegistry(install);
  return registry && registry->key_exists(AppInstallKeyPath(install));
}

int AppInstallWrite(AppInstall* install) {
  auto registry = OpenRegistry(install);
  if (!registry) return static_cast<int>(registry.error().code);
  // The key appears with both values at once, so no half-written entry can be left.
  const reg::NamedValue values[] = {{"AppVersion", reg::Value::sz(install->VersionText)},
                                    {"AppVersionFolder", reg::Value::sz(install->VersionFolder)}};
  auto created = registry->create_key(AppInstallKeyPath(install), values);
  return created ? 0 : static_cast<int>(created.error().code);
}

// The result tells only whether the entry itself went. The climb runs even when that failed, and
// its own outcome is not reported.
int AppInstallDelete(AppInstall* install) {
  auto registry = OpenRegistry(install);
  if (!registry) return static_cast<int>(registry.error().code);
  // The entry holds values only; a subkey someone added below it is not ours to drop.
  auto deleted = registry->delete_empty_key(AppInstallKeyPath(install));
  // Climb the empty keys above it, down to Software\TARV; Software itself stays.
  std::string key = ProductKeyPath();
  const std::string last = "HKLM\\Software\\TARV";
  for (;;) {
    // A level that is already missing is skipped and the climb goes on. A key with values, or one
    // that can't be listed, ends it.
    if (registry->key_exists(key)) {
      auto values = registry->list_values(key);
      if (!values || !values->empty()) break;
      if (!registry->delete_empty_key(key)) break;  // refused while it has subkeys
    }
    if (key == last) break;
    // Cuts the last component: "...\TARV Chorvel Pro\Manager" becomes "...\TARV Chorvel Pro", then
    // "HKLM\Software\TARV", where the loop ends.
    key.resize(key.find_last_of('\\'));
  }
  return deleted ? 0 : static_cast<int>(deleted.error().code);
}

// The word is checked before anything is created or opened, so an unknown word has no side
// effects. A null registryRoot selects the default store.
int AppInstallCommand(const char* word, const char* programPath, const char* registryRoot) {
  const bool install = strcmp(word, "--app-install") == 0;
  if (!install && strcmp(word, "--app-uninstall") != 0) return -1;
  AppInstall* record = AppInstallCreate(programPath);
  if (registryRoot) record->RegistryRoot = registryRoot;
  int found = AppInstallRead(record);
  int exitCode = 0;
  if (!install) {
    // With no key at all there is nothing to remove and uninstalling succeeds. The key check
    // catches an entry that lacks AppVersionFolder, which the read reports as an error.
    if (found == 0 || AppInstallKeyExists(record)) exitCode = AppInstallDelete(record) == 0 ? 0 : 1;
  } else {
    // Any key already there is replaced, also one left without its values.
    if (found == 0 || AppInstallKeyExists(record)) AppInstallDelete(record);
    record->Flags |= APP_FOLDERS_INSTALLED;
    RebuildFolders(record);
    // Success needs the entry to be read back as well as written.
    exitCode = AppInstallWrite(record) == 0 && AppInstallRead(record) == 0 ? 0 : 1;
  }
  AppInstallFree(record);
  return exitCode;
}

// The path comes from the kernel's link to the running binary, not from argv[0], which may be
// relative or a bare name. If the link can't be read, the program goes on as if no command was
// given.
int AppInstallHook(int argc, char** argv, int* exitCode) {
  if (argc != 2) return 0;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 0;
  int code = AppInstallCommand(argv[1], self.c_str(), nullptr);
  if (code < 0) return 0;
  *exitCode = code;
  return 1;
}
