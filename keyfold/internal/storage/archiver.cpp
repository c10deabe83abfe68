/*
 * Saves the embedded store and two side files into a folder and loads them back. A backup walks a
 * snapshot of the store, packs entries into protobuf frames, each behind an 8-byte length, and
 * sends them through a buffered stream to an owner-only file. A restore reads the frames, keeps
 * the newest version of each key and writes them to the store in batches. The free functions at
 * the end wrap this for a store that is not yet open: open, run the Archiver, and close whatever
 * the outcome.
 */
#include "keyfold/internal/storage/archiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "backup.pb.h"

namespace keyfold::storage {
namespace {

namespace fs = std::filesystem;

// A frame is closed at whichever limit is reached first. Both are checked after an entry is added,
// so the last entry may carry a frame past 4 MiB.
constexpr std::size_t kFrameEntries = 1000;
constexpr std::size_t kFrameBytes = 4 << 20;
constexpr std::uint64_t kMaxFrameBytes = 256ull << 20;  // far above any frame this program writes
constexpr std::uint8_t kMetaDeleted = 0x01;
constexpr std::uint8_t kMetaTransactionBits = 0x40 | 0x80;

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::string ErrnoText() {
  return std::strerror(errno);
}

// An output file created with owner-only permissions.
class OwnerOnlyFile {
 public:
  util::Status Create(const std::string& path) {
    // The mode 0600 applies only when the file is created; O_TRUNC empties an existing one, so a
    // shorter new content leaves no old tail.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return util::Error("open " + path + ": " + ErrnoText());
    // A file that already existed keeps its old mode through O_CREAT: narrow it.
    if (::fchmod(fd_, 0600) != 0) return util::Error("chmod " + path + ": " + ErrnoText());
    return {};
  }
  // One write may take only part of the data: if 60 of 100 bytes go out, the loop continues with
  // the remaining 40. A call interrupted by a signal is simply repeated.
  util::Status Write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Error("write: " + ErrnoText());
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  // Syncs before closing, so success means the data was handed to the disk. The descriptor is
  // closed even if the sync fails, and fd_ becomes -1 so that neither a second call nor the
  // destructor closes it again.
  util::Status Close() {
    if (fd_ < 0) return {};
    int syncResult = ::fsync(fd_);
    int closeResult = ::close(fd_);
    fd_ = -1;
    if (syncResult != 0 || closeResult != 0) return util::Error("close: " + ErrnoText());
    return {};
  }
  // Serves the early error returns; it closes without a sync and cannot report a failure, so a
  // successful path has to call Close itself.
  ~OwnerOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The length goes out lowest byte first, whatever the machine's byte order: a message of 300 bytes
// (0x012C) starts with 2C 01 and six zero bytes. LoadBackupStream decodes it the same way.
util::Status WriteFrame(std::ostream& out, const pb::BackupEntryList& list) {
  std::string message;
  if (!list.SerializeToString(&message)) return util::Error("unable to encode a backup frame");
  char length[8];
  for (int i = 0; i < 8; ++i)
    length[i] = static_cast<char>(static_cast<std::uint64_t>(message.size()) >> (8 * i));
  out.write(length, sizeof length);
  out.write(message.data(), static_cast<std::streamsize>(message.size()));
  if (!out) return util::Error("write failed");
  return {};
}

// A stream buffer that writes straight to an owner-only file.
class FileStreamBuf : public std::streambuf {
 public:
  // Holds only a reference, so the file must outlive the buffer. There is no flush on destruction:
  // whoever writes must flush the stream first or lose up to 64 KiB.
  explicit FileStreamBuf(OwnerOnlyFile& file) : file_(file) { setp(buffer_, buffer_ + sizeof buffer_); }
  int sync() override { return FlushBuffer().ok() ? 0 : -1; }
  const util::Status& LastError() const { return error_; }

 protected:
  // Called when the buffer is full. It empties the buffer first, so there is room for ch; an eof
  // argument means flush only. Returning eof on failure is what puts the ostream into its error
  // state.
  int_type overflow(int_type ch) override {
    if (!FlushBuffer().ok()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

 private:
  util::Status FlushBuffer() {
    auto pending = static_cast<std::size_t>(pptr() - pbase());
    if (pending > 0) {
      auto written = file_.Write(pbase(), pending);
      if (!written.ok()) {
        // An ostream keeps only error flags, so the real cause is stored here for DoBackup to
        // report.
        error_ = written;
        return written;
      }
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return {};
  }

  OwnerOnlyFile& file_;
  char buffer_[1 << 16];
  util::Status error_;
};

}  // namespace

std::string BackupFolderName(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  // Before 1970 the remainder is negative; adding 1000 brings it back to 0..999, so -1 becomes 999
  // and still fits the three digits.
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s%04d_%02d_%02dT%02d_%02d_%02d.%03dZ", kBackupFolderPrefix,
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis));
  return text;
}

util::Status CopyFile(const std::string& source, const std::string& target) {
  std::ifstream in(source, std::ios::binary);
  // Returning before Create means a missing source leaves an existing target untouched instead of
  // emptying it.
  if (!in) return {};
  OwnerOnlyFile out;
  if (auto created = out.Create(target); !created.ok()) return created;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and sets the fail bit, yet its bytes still count, so
    // gcount decides and not the stream state.
    if (in.gcount() > 0) {
      if (auto written = out.Write(buffer, static_cast<std::size_t>(in.gcount())); !written.ok())
        return written;
    }
  }
  if (in.bad()) return util::Error("read " + source + " failed");
  return out.Close();
}

util::Status WriteBackupStream(EmbeddedDatabase& db, std::ostream& out, std::uint64_t sinceVersion) {
  pb::BackupEntryList list;
  std::size_t frameBytes = 0;
  // Taken once, so every entry in the stream is judged against the same moment.
  const std::uint64_t now = SystemClockSeconds();
  auto visited = db.VisitSnapshot([&](std::string_view key, const StoredEntry& entry) -> util::Status {
    // DoBackup passes 0 here, which lets every entry through.
    if (entry.version < sinceVersion) return {};
    auto* kv = list.add_kv();
    kv->set_key(std::string(key));
    kv->set_user_meta(std::string(1, static_cast<char>(entry.userMeta)));
    kv->set_version(entry.version);
    kv->set_expires_at(entry.expiresAt);
    kv->set_meta(std::string(1, '\0'));
    // An expired entry travels without its value, which is how loading knows it is gone.
    if (entry.expiresAt == 0 || entry.expiresAt > now) kv->set_value(entry.value);
    // The fixed 32 per entry makes even tiny entries count towards the size limit. The sum is an
    // estimate, not the encoded size.
    frameBytes += key.size() + entry.value.size() + 32;
    if (list.kv_size() < static_cast<int>(kFrameEntries) && frameBytes < kFrameBytes) return {};
    auto written = WriteFrame(out, list);
    list.Clear();
    frameBytes = 0;
    return written;
  });
  if (!visited.ok()) return visited;
  // Writes the last, partly filled frame; an empty store produces no frame at all and thus an
  // empty file.
  if (list.kv_size() > 0) {
    if (auto written = WriteFrame(out, list); !written.ok()) return written;
  }
  // Pushes the rest of the buffer to the file, so a late write error is still seen here.
  out.flush();
  if (!out) return util::Error("write failed");
  return {};
}

util::Status LoadBackupStream(EmbeddedDatabase& db, std::istream& in, std::size_t maxPendingWrites) {
  std::vector<EmbeddedDatabase::LoadedEntry> pending;
  // A stream may carry several versions of a key; only the newest of them counts.
  std::unordered_map<std::string, std::uint64_t> loadedVersions;
  const std::uint64_t now = SystemClockSeconds();
  pb::BackupEntryList list;
  std::string message;
  // Batches already written stay in the store when a later frame turns out to be damaged; nothing
  // here rolls them back.
  for (std::uint64_t frame = 0;; ++frame) {
    unsigned char length[8];
    in.read(reinterpret_cast<char*>(length), sizeof length);
    // Running out exactly between two frames is the normal end, so an empty stream loads nothing
    // and succeeds. One to seven length bytes mean the stream was cut off.
    if (in.gcount() == 0 && in.eof()) break;
    if (in.gcount() != sizeof length)
      return util::Error("backup stream ends inside frame " + std::to_string(frame));
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(length[i]) << (8 * i);
    // Checked before the resize, so a corrupt length cannot trigger a huge allocation.
    if (size > kMaxFrameBytes) return util::Error("backup frame " + std::to_string(frame) + " is too large");
    message.resize(size);
    in.read(message.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size) {
      return util::Error("backup stream ends inside frame " + std::to_string(frame));
    }
    if (!list.ParseFromString(message))
      return util::Error("backup frame " + std::to_string(frame) + " is malformed");

    for (const auto& kv : list.kv()) {
      auto [seen, inserted] = loadedVersions.try_emplace(kv.key(), kv.version());
      if (!inserted) {
        // With versions 5, 7, 6 of one key, 5 and 7 are queued in that order and 6 is skipped; an
        // equal version is skipped too.
        if (seen->second >= kv.version()) continue;
        seen->second = kv.version();
      }
      const std::uint8_t meta =
          kv.meta().empty() ? 0 : static_cast<std::uint8_t>(kv.meta()[0]) & ~kMetaTransactionBits;
      // The expiry is tested again because an entry may have been live at backup time and expired
      // since. An empty value alone also marks the key as gone.
      const bool gone = (meta & kMetaDeleted) != 0 || kv.value().empty() ||
                        (kv.expires_at() != 0 && kv.expires_at() <= now);
      // A gone key is still handed to the store, without an entry, rather than dropped from the
      // batch.
      EmbeddedDatabase::LoadedEntry loaded{kv.key(), std::nullopt};
      if (!gone) {
        StoredEntry entry;
        entry.version = kv.version();
        entry.expiresAt = kv.expires_at();
        entry.userMeta = kv.user_meta().empty() ? 0 : static_cast<std::uint8_t>(kv.user_meta()[0]);
        entry.value = kv.value();
        loaded.entry = std::move(entry);
      }
      pending.push_back(std::move(loaded));
      if (pending.size() >= maxPendingWrites) {
        if (auto written = db.WriteLoaded(pending); !written.ok()) return written;
        pending.clear();
      }
    }
  }
  if (!pending.empty()) return db.WriteLoaded(pending);
  return {};
}

util::Result<std::string> Archiver::DoBackup() {
  const fs::path folder =
      fs::path(dataPath_).lexically_normal() / BackupFolderName(std::chrono::system_clock::now());
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories leaves the mode to the umask, so the folder is set to owner-only before any
  // file is put into it.
  if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec)
    return util::Error("unable to create the backup directory '" + folder.string() + "':'" + ec.message() +
                       "'");

  const std::string backupFile = (folder / kBackupFileName).string();
  OwnerOnlyFile file;
  if (auto created = file.Create(backupFile); !created.ok()) {
    return util::Error("unable to create backup file '" + backupFile + "': " + created.error().Text());
  }
  {
    FileStreamBuf buffer(file);
    std::ostream out(&buffer);
    auto streamed = WriteBackupStream(db_, out, latestVersion_);
    if (!streamed.ok()) {
      // Prefers the buffer's error, which has the system's reason, over the stream's plain "write
      // failed".
      const auto& cause = buffer.LastError().ok() ? streamed.error() : buffer.LastError().error();
      return util::Error("unable to do backup file: " + cause.Text());
    }
  }
  // Files missing from the data directory are skipped by CopyFile, so a backup can succeed without
  // them.
  for (const char* name : {kConfigFileName, kClientAccountFileName}) {
    auto copied = CopyFile((fs::path(dataPath_) / name).string(), (folder / name).string());
    if (!copied.ok()) return copied.error();
  }
  if (auto closed = file.Close(); !closed.ok())
    return util::Error("unable to do backup file: " + closed.error().Text());
  return folder.string();
}

util::Status Archiver::DoBackupOnlyRestore(const std::string& backupFolder) {
  std::ifstream in(fs::path(backupFolder) / kBackupFileName, std::ios::binary);
  if (!in) {
    return util::Error("unable to read database backup file '" + backupFolder + "': " + ErrnoText());
  }
  if (auto loaded = LoadBackupStream(db_, in); !loaded.ok()) {
    return util::Error("unable to restore database: " + loaded.error().Text());
  }
  in.clear();  // reading up to the end sets the fail bit; only the close matters here
  in.close();
  if (in.fail()) return util::Error("unable to close database: close failed");
  return {};
}

util::Status Archiver::DoRestore(const std::string& backupFolder) {
  // The store comes first: if loading fails, the two files in the data directory stay as they are.
  if (auto loaded = DoBackupOnlyRestore(backupFolder); !loaded.ok()) return loaded;
  for (const char* name : {kConfigFileName, kClientAccountFileName}) {
    auto copied = CopyFile((fs::path(backupFolder) / name).string(), (fs::path(dataPath_) / name).string());
    if (!copied.ok()) return copied;
  }
  return {};
}

namespace {
constexpr std::chrono::seconds kToolPublicClientTTL = std::chrono::hours(24);
}

util::Status RestoreDbBackup(const std::string& backupFolder, const std::string& dataDir,
                             const logging::Logger& log) {
  auto db = NewEmbeddedDatabase(dataDir, kToolPublicClientTTL, log);
  if (!db.ok()) return db.error();
  auto restored = Archiver(*db.value(), dataDir).DoBackupOnlyRestore(backupFolder);
  // Close runs even after a failed restore, and the restore's error is returned ahead of the close
  // error.
  auto closed = db.value()->Close();
  if (!restored.ok()) return restored;
  return closed;
}

util::Result<std::string> BackupViaFile(const std::string& dbFolder, const std::string& dataDir,
                                        const logging::Logger& log) {
  auto db = OpenEmbeddedDatabaseAt(dbFolder, kToolPublicClientTTL, log);
  if (!db.ok()) return db.error();
  auto folder = Archiver(*db.value(), dataDir).DoBackup();
  auto closed = db.value()->Close();
  if (!folder.ok()) return folder.error();
  // The backup folder is already complete at this point, but a failed close still makes the whole
  // call an error.
  if (!closed.ok()) return closed.error();
  return folder;
}

util::Status RestoreBackup(const std::string& backupFolder, const std::string& dbFolder,
                           const std::string& dataDir, const logging::Logger& log) {
  auto db = OpenEmbeddedDatabaseAt(dbFolder, kToolPublicClientTTL, log);
  if (!db.ok()) return db.error();
  auto restored = Archiver(*db.value(), dataDir).DoRestore(backupFolder);
  auto closed = db.value()->Close();
  if (!restored.ok()) return restored;
  return closed;
}

}  // namespace keyfold::storage
