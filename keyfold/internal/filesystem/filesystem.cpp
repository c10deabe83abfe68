/*
 * File system helpers: an existence test, a recursive listing of names by suffix, an emptiness
 * test, creation of a private temporary folder and extraction of a zip archive. Failures come back
 * as error values that carry the path or entry name, except in the existence test, which just
 * answers false. Unzip empties its destination, then takes the entries in archive order, passing
 * each through SafeTarget and IsSymlinkEntry before CopyEntry writes a file. It stops at the first
 * entry it refuses or cannot write, leaving the earlier ones in place.
 */
#include "keyfold/internal/filesystem/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace keyfold::filesystem {

namespace fs = std::filesystem;

// lstat does not follow links, so a link whose target is missing still exists here. Any failure,
// including a denied lookup, gives false.
bool FileSystemHelper::Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Appends bare names, not paths, so equal names in different folders appear more than once. A
// folder's contents follow directly after its own place in the order: with a/c.txt and b.txt and
// the suffix ".txt", the result is c.txt, b.txt.
util::Status Walk(const fs::path& folder, const std::string& suffix, std::vector<std::string>& names) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The entries are collected first, so this folder is closed again before the recursion opens
  // others.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return util::Errorf("open {}: {}", folder.string(), ec.message());
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(suffix)) names.push_back(name);
    // is_directory follows links, so the second test is what keeps the walk out of linked folders
    // and away from link cycles.
    if (entry.is_directory(ec) && !entry.is_symlink(ec))
      if (auto st = Walk(entry.path(), suffix, names); !st) return st;
  }
  return {};
}

}  // namespace

// The root's own name is tested as well. A root that is a symbolic link to a folder is not walked,
// since its status is taken without following it.
util::Result<std::vector<std::string>> FileSystemHelper::GetAllFileNames(const std::string& root,
                                                                         const std::string& suffix) {
  std::error_code ec;
  auto status = fs::symlink_status(root, ec);
  if (ec) return util::Errorf("lstat {}: {}", root, ec.message());
  std::vector<std::string> names;
  std::string rootName = fs::path(root).filename().string();
  if (rootName.ends_with(suffix)) names.push_back(rootName);
  if (fs::is_directory(status))
    if (auto st = Walk(root, suffix, names); !st) return st.error();
  return names;
}

util::Result<bool> FileSystemHelper::IsFolderEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return util::Errorf("open {}: {}", path, std::strerror(errno));
  bool empty = true;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  // Saved at once because closedir may change errno.
  int readError = errno;
  ::closedir(dir);
  if (empty && readError != 0) return util::Errorf("readdirent {}: {}", path, std::strerror(readError));
  return empty;
}

// mkdtemp replaces the six X characters in place and creates the folder with access for the owner
// only, so pattern holds the real path afterwards. The parent must already exist.
util::Result<std::string> MakeTempFolder(const std::string& parent, const std::string& prefix) {
  std::string pattern = (fs::path(parent) / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return util::Errorf("mkdtemp {}: {}", pattern, std::strerror(errno));
  return pattern;
}

namespace {

struct ZipCloser {
  // Discarding closes the archive without writing anything back, which suits one opened read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's path below destination, or an error when the name could leave it.
util::Result<fs::path> SafeTarget(const fs::path& destination, const std::string& name) {
  fs::path relative(name);
  // A backslash is an ordinary character in a POSIX path, so the component check below would not
  // notice "..\x" as a step upwards.
  if (name.empty() || relative.is_absolute() || name.find('\\') != std::string::npos)
    return util::Errorf("{}: illegal file path", name);
  // Compares whole components: "a..b" passes, while "a/../b" is refused even though it would end
  // up inside.
  for (const auto& part : relative)
    if (part == "..") return util::Errorf("{}: illegal file path", name);
  return (destination / relative).lexically_normal();
}

bool IsSymlinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // For entries made on Unix the upper 16 bits hold the file mode; for other systems they have no
  // such meaning, hence the opsys test.
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

util::Status CopyEntry(zip_t* archive, zip_uint64_t index, const fs::path& target) {
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return util::Errorf("open entry {}: {}", target.filename().string(), zip_strerror(archive));
  // O_NOFOLLOW makes the open fail if the target itself is a link. New files get mode 0600 at
  // most, whatever mode the archive records, and a later entry with the same name replaces the
  // earlier content.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::Errorf("open {}: {}", target.string(), std::strerror(errno));
  char buffer[64 * 1024];
  util::Status result;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
    if (n < 0) {
      result = util::Errorf("read {}: {}", target.filename().string(), zip_file_strerror(entry.get()));
      break;
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the rest is sent again from where it stopped.
    for (zip_int64_t written = 0; written < n;) {
      ssize_t w = ::write(fd, buffer + written, static_cast<size_t>(n - written));
      if (w < 0) {
        result = util::Errorf("write {}: {}", target.string(), std::strerror(errno));
        break;
      }
      written += w;
    }
    // The break after a failed write leaves just the inner loop; this one ends the copy.
    if (!result) break;
  }
  // The descriptor is closed on success and failure alike, but a close error is reported only when
  // it would not hide an earlier one.
  if (::close(fd) != 0 && result)
    result = util::Errorf("close {}: {}", target.string(), std::strerror(errno));
  return result;
}

}  // namespace

util::Status Unzip(const std::string& archivePath, const std::string& destination,
                   const logging::Logger& log) {
  int openError = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &openError));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, openError);
    auto result = util::Errorf("open {}: {}", archivePath, zip_error_strerror(&error));
    zip_error_fini(&error);
    return result;
  }
  log.Info(fmt::format("Extracting the contents of {} in {}", archivePath, destination));

  std::error_code ec;
  if (!fs::exists(destination, ec)) {
    log.Info(fmt::format("Destination directory '{}' not found, creating one", destination));
    // create_directories also returns false when the folder already exists, so only a set ec
    // counts as failure.
    if (!fs::create_directories(destination, ec) && ec)
      return util::Errorf("mkdir {}: {}", destination, ec.message());
  }
  // Empty the folder but keep it: it is the private folder the caller made.
  for (fs::directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code leaves ec to the iterator, whose state is checked after the loop.
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
    if (removeError) return util::Errorf("remove {}: {}", it->path().string(), removeError.message());
  }
  if (ec) return util::Errorf("open {}: {}", destination, ec.message());

  const fs::path root = fs::path(destination).lexically_normal();
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(archive.get(), index, 0);
    if (rawName == nullptr) return util::Errorf("entry {}: {}", i, zip_strerror(archive.get()));
    std::string name = rawName;
    log.Info(fmt::format("Unzipping file {}", name));
    auto target = SafeTarget(root, name);
    if (!target) return target.error();
    if (IsSymlinkEntry(archive.get(), index))
      return util::Errorf("{}: symbolic links are not extracted", name);
    // A trailing slash marks a directory entry in a zip archive.
    if (name.ends_with('/')) {
      log.Info("Creating the directory on the destination");
      fs::create_directories(*target, ec);  // a failure shows when a file below it is written
      continue;
    }
    // Archives need not list their folders, so the parent is created for each file.
    fs::create_directories(target->parent_path(), ec);
    if (ec) return util::Errorf("mkdir {}: {}", target->parent_path().string(), ec.message());
    if (auto st = CopyEntry(archive.get(), index, *target); !st) return st;
  }
  return {};
}

}  // namespace keyfold::filesystem
