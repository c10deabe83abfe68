// Zip extraction of the local-folder storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "zrlib/fs/fs/FsPath.h"
#include "zrlib/fs/fs/FsPosixStorage.h"

namespace {

// One heap buffer of this size serves the whole extraction. It also bounds a single read, which
// Unzip narrows to uint32_t, so it must stay below 4 GiB.
constexpr size_t kUnzipBuffer = 8 * 1024 * 1024;

struct ZipCloser {
  // Discarding closes the archive without writing anything back to it.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Regular files and folders only: links and special files made on a Unix host are refused.
bool IsPlainEntry(zip_t* zip, zip_uint64_t index, bool folder) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return true;
  // The upper 16 bits hold the Unix st_mode: 0xA1FF0000 gives 0120777, a symbolic link, which is
  // refused for files and folders alike.
  mode_t mode = attributes >> 16;
  if ((mode & S_IFMT) == 0) return true;  // no type recorded
  return folder ? S_ISDIR(mode) : S_ISREG(mode);
}

}  // namespace

// A failing entry is recorded and skipped while later ones still run, so the result is the last
// failure even if other entries were extracted. Only a full storage ends the loop early. maxBytes
// limits the sum over all entries, counted as unpacked bytes.
FS_E_RESULT FsPosixStorage::Unzip(std::string_view path, std::string_view source, int64_t maxBytes) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  FS_E_RESULT result = path.empty() ? FsPathCheck(path) : MakeDirs(path);
  if (result != FS_E_RESULT_OK) return result;
  int archiveFd = OpenBeneath(source, O_RDONLY, 0, result);
  if (archiveFd < 0) return result;
  int zipError = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_fdopen(archiveFd, ZIP_RDONLY, &zipError));
  if (!zip) {
    // libzip takes over the descriptor only on success, so it is closed here only on failure.
    close(archiveFd);
    return FS_E_RESULT_NO_RESOURCES;
  }
  std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  // Nothing is unpacked into a subfolder that was there before: its first entry records
  // ALREADY_EXISTS, and later ones are skipped through refused.
  std::set<std::string> created, refused;  // folders made by this extraction / found existing
  std::vector<char> buffer(kUnzipBuffer);
  int64_t extracted = 0;
  FS_E_RESULT recorded = FS_E_RESULT_OK;

  // Makes the folders of name (relative to the destination) up to end; false skips the entry.
  auto makeFolders = [&](const std::string& name, size_t end) {
    // For "a/b/c.txt" with end 3 this makes "a", then "a/b". Parents come first because each
    // CreateDir adds one level.
    for (size_t slash = name.find('/'); slash != std::string::npos && slash <= end;
         slash = name.find('/', slash + 1)) {
      std::string folder = name.substr(0, slash);
      if (refused.count(folder)) return false;
      if (created.count(folder)) continue;
      FS_E_RESULT r = CreateDir(prefix + folder);
      if (r == FS_E_RESULT_OK) {
        created.insert(folder);
        continue;
      }
      if (r == FS_E_RESULT_ALREADY_EXISTS) refused.insert(folder);
      recorded = r;
      return false;
    }
    return true;
  };

  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw == nullptr) continue;
    std::string name = raw;
    bool folder = !name.empty() && name.back() == '/';
    if (name.empty() || FsPathCheck(name) != FS_E_RESULT_OK || FsPathCheck(prefix + name) != FS_E_RESULT_OK ||
        !IsPlainEntry(zip.get(), static_cast<zip_uint64_t>(i), folder)) {
      recorded = FS_E_RESULT_INVALID_PATH;
      continue;
    }
    if (folder) {
      // The return value is not needed: a folder entry has no data to skip, and makeFolders
      // records failures itself.
      makeFolders(name, name.size() - 1);
      continue;
    }
    size_t last = name.rfind('/');
    if (last != std::string::npos && !makeFolders(name, last)) continue;

    std::unique_ptr<zip_file_t, ZipFileCloser> in(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!in) {
      recorded = FS_E_RESULT_PATH_NOT_FOUND;
      continue;
    }
    FsOpenFile out;
    out.Mode = FS_FILE_MODE_WRITE;
    out.Disposition = FS_E_FILE_DISPOSITION_CREATE_ALWAYS;
    FS_E_RESULT r = OpenFile(prefix + name, out);
    if (r != FS_E_RESULT_OK) {
      recorded = r;
      continue;
    }
    bool stop = false;
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        recorded = FS_E_RESULT_UNKNOWN;
        break;
      }
      if (n == 0) break;
      int64_t room = maxBytes - extracted;
      // With 2 MiB of room and 4 MiB read, 2 MiB are written and the shortfall below becomes
      // STORAGE_FULL. Clamping at 0 keeps a negative room from wrapping in the cast.
      uint32_t want = static_cast<uint32_t>(std::min<int64_t>(n, std::max<int64_t>(room, 0)));
      uint32_t written = 0;
      r = want > 0 ? WriteFile(out, buffer.data(), want, written) : FS_E_RESULT_STORAGE_FULL;
      extracted += written;
      if (r == FS_E_RESULT_OK && written < n) r = FS_E_RESULT_STORAGE_FULL;
      if (r != FS_E_RESULT_OK) {
        recorded = r;
        stop = r == FS_E_RESULT_STORAGE_FULL;
        break;
      }
    }
    // Every way out of the read loop passes here, so the output is closed before a stop.
    CloseFile(out);
    if (stop) break;
  }
  return recorded;
}
