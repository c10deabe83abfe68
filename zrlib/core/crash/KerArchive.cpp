// The archive of the previous run, written at start: the crash files with the newest trace files
// and the database files (exception archive), or the trace and database files alone (restart
// archive); archives of each kind are kept up to archive_maxcount.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <minizip/zip.h>

#include "zrlib/core/crash/KerCrash.h"

namespace {

constexpr size_t MAX_MEMBERS = 128;
constexpr int MAX_TRACE_FILES = 5;

struct Entry {
  std::string path;
  struct stat st;
};

// Gives "logs" for "logs/app", and "." for a bare name so that the result can still be opened as a
// folder.
std::string FolderOf(const std::string& path) {
  size_t at = path.find_last_of('/');
  return at == std::string::npos ? "." : path.substr(0, at);
}

std::string NameOf(const std::string& path) {
  size_t at = path.find_last_of('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Files of a folder whose names match the pattern; false when the folder cannot be read.
bool ListFiles(const std::string& folder, const char* pattern, std::vector<Entry>* out) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (struct dirent* d = readdir(dir)) {
    if (fnmatch(pattern, d->d_name, 0) != 0) continue;
    Entry e{folder + "/" + d->d_name, {}};
    // stat follows symbolic links, so a link to a regular file counts. An entry that disappears
    // after readdir returned it is left out.
    if (stat(e.path.c_str(), &e.st) == 0 && S_ISREG(e.st.st_mode)) out->push_back(e);
  }
  closedir(dir);
  return true;
}

bool Exists(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// The newest trace files <prefix>NNN.bin, newest first.
std::vector<std::string> NewestTraceFiles(const std::string& prefix) {
  std::vector<Entry> files;
  // A prefix of "logs/kt" looks in "logs" for names such as kt007.bin; exactly three digits must
  // follow.
  std::string pattern = NameOf(prefix) + "[0-9][0-9][0-9].bin";
  ListFiles(FolderOf(prefix), pattern.c_str(), &files);
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
    if (a.st.st_mtim.tv_nsec != b.st.st_mtim.tv_nsec) return a.st.st_mtim.tv_nsec > b.st.st_mtim.tv_nsec;
    // With equal times the higher number comes first, which keeps the order the same from run to
    // run.
    return a.path > b.path;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < files.size() && i < MAX_TRACE_FILES; ++i) out.push_back(files[i].path);
  return out;
}

// A file that is gone or cannot be opened is skipped, so the other members still reach the
// archive.
void AddFile(zipFile zip, const std::string& path) {
  struct stat st;
  if (!Exists(path, &st)) return;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  zip_fileinfo info = {};
  struct tm local;
  localtime_r(&st.st_mtime, &local);
  info.tmz_date.tm_sec = unsigned(local.tm_sec);
  info.tmz_date.tm_min = unsigned(local.tm_min);
  info.tmz_date.tm_hour = unsigned(local.tm_hour);
  info.tmz_date.tm_mday = unsigned(local.tm_mday);
  info.tmz_date.tm_mon = unsigned(local.tm_mon);
  // struct tm counts years from 1900, so 124 is stored as 2024. Months start at 0 in both
  // structures and need no change.
  info.tmz_date.tm_year = unsigned(local.tm_year + 1900);
  // The upper 16 bits of the external attributes take the Unix permissions: 0600 becomes
  // 0x01800000.
  info.external_fa = uLong(st.st_mode & 0777) << 16;
  // Members are stored under their bare names, without folders. From 0xFFFFFFFF bytes on, the size
  // no longer fits the 32-bit fields and the zip64 form is requested.
  if (zipOpenNewFileInZip64(zip, NameOf(path).c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION, st.st_size >= 0xFFFFFFFF) == ZIP_OK) {
    char block[1024];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
      if (zipWriteInFileInZip(zip, block, unsigned(n)) != ZIP_OK) break;
    zipCloseFileInZip(zip);
  }
  fclose(f);
}

}  // namespace

void KerCrashMakeFolderOf(const std::string& prefix) {
  std::string folder = FolderOf(prefix);
  // Creates the parents from the top down: for "a/b/c/x" first a, then a/b, and a/b/c after the
  // loop. The search starts at 1 to pass over the slash of an absolute path. A folder that exists
  // already just makes mkdir fail, which is ignored.
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
    mkdir(folder.substr(0, at).c_str(), S_IRWXU);
  mkdir(folder.c_str(), S_IRWXU);
}

// Returns true when there is room for one more archive of this kind. It may delete older ones to
// get there.
bool KerArchiveRotate(const KerCrashSettings& s, KerArchiveKind kind, const std::string& name) {
  struct stat st;
  if (kind == KER_ARCHIVE_EXCEPTION && Exists(name, &st)) return false;  // this crash is archived already
  std::vector<Entry> archives;
  std::string pattern = kind == KER_ARCHIVE_EXCEPTION ? "*_exception_*.zip" : "*_restart_*.zip";
  if (!ListFiles(FolderOf(s.ArchivePrefix), pattern.c_str(), &archives)) return false;
  size_t count = archives.size();
  // A negative limit counts as 0, and with 0 the result is false however many archives are
  // removed.
  size_t max = size_t(std::max(s.ArchiveMaxCount, 0));
  // Without ArchiveRmOldestEx, old exception archives are kept and a new one is refused once the
  // limit is reached.
  if (kind == KER_ARCHIVE_RESTART || s.ArchiveRmOldestEx) {
    // Oldest first; Linux keeps no portable creation time, so the modification time stands in.
    std::sort(archives.begin(), archives.end(), [](const Entry& a, const Entry& b) {
      if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec < b.st.st_mtim.tv_sec;
      return a.st.st_mtim.tv_nsec < b.st.st_mtim.tv_nsec;
    });
    for (const Entry& e : archives) {
      // Stops one below the limit to leave a place for the new archive: with 5 present and a limit
      // of 3, three are deleted and 2 remain.
      if (count < max) break;
      if (unlink(e.path.c_str()) != 0) break;
      --count;
    }
  }
  return count < max;
}

KerArchiveKind KerArchiveWrite(const KerCrashSettings& s, std::string* path) {
  KerCrashMakeFolderOf(s.ArchivePrefix);
  std::vector<std::string> members;
  KerArchiveKind kind = KER_ARCHIVE_RESTART;
  // 0 means that no crash file has supplied a time yet.
  time_t when = 0;
  if (s.CoredumpLevel >= 1) {
    struct stat st;
    std::string text = s.ArchivePrefix + "_exception.txt";
    if (Exists(text, &st)) {
      members.push_back(text);
      // The archive is named after the time of the report, not of this start. If the same report
      // is still there at the next start, the name comes out equal and KerArchiveRotate refuses
      // it, so one crash is not packed twice.
      when = st.st_mtime;
      kind = KER_ARCHIVE_EXCEPTION;
    }
    std::string dump = s.ArchivePrefix + "_exception.dmp";
    if (Exists(dump, &st)) {
      members.push_back(dump);
      // The event-log backup goes with the dump that the same report left.
      if (!when) when = st.st_mtime;
      struct stat backup;
      if (Exists(KerCrashEventLogBackupName(s), &backup)) members.push_back(KerCrashEventLogBackupName(s));
      kind = KER_ARCHIVE_EXCEPTION;
    }
  }
  for (const std::string& f : NewestTraceFiles(s.TraceFilePrefix)) members.push_back(f);
  std::vector<Entry> dbFiles;
  if (!s.DbFolder.empty()) ListFiles(s.DbFolder, "*.db", &dbFiles);
  for (const Entry& e : dbFiles) members.push_back(e.path);
  if (!when) when = time(nullptr);

  struct tm utc;
  gmtime_r(&when, &utc);
  char stamp[32];
  // UTC keeps the name independent of the local time zone; a report from 2024-02-29 23:59:58 UTC
  // gives "_20240229235958".
  strftime(stamp, sizeof stamp, "_%Y%m%d%H%M%S", &utc);
  std::string name =
      s.ArchivePrefix + (kind == KER_ARCHIVE_EXCEPTION ? "_exception" : "_restart") + stamp + ".zip";
  // Tested before the rotation, so no old archive is deleted for a new one that would not be
  // written.
  if (members.empty() || members.size() > MAX_MEMBERS) return KER_ARCHIVE_NONE;
  if (!KerArchiveRotate(s, kind, name)) return KER_ARCHIVE_NONE;
  // Comes after the rotation, so old restart archives are trimmed even when new ones are switched
  // off.
  if (kind == KER_ARCHIVE_RESTART && !s.ArchiveRestart) return KER_ARCHIVE_NONE;

  struct stat st;
  // Can only be true for a restart archive, for instance after two starts within one second; the
  // members are then added to that file.
  bool exists = Exists(name, &st);
  if (!exists) {
    // Created for the owner only before anything is written into it.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return KER_ARCHIVE_NONE;
    close(fd);
  }
  zipFile zip = zipOpen64(name.c_str(), exists ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
  if (!zip) return KER_ARCHIVE_NONE;
  for (const std::string& m : members) AddFile(zip, m);
  // Writes the central directory, without which the file cannot be read as a zip.
  zipClose(zip, nullptr);
  if (path) *path = name;
  return kind;
}
