// Backups of the identity provider's durable state. DoBackup writes a new
// folder "TARV_IAM_backup_<local time>" in the data directory holding
// database.bak (the store's complete backup stream) and copies of iam.yaml and
// client-account.json; the restore operations load such a stream back into an
// open store and put the two files back.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "keyfold/internal/storage/embedded_database.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::storage {

inline constexpr const char* kBackupFolderPrefix = "TARV_IAM_backup_";
inline constexpr const char* kBackupFileName = "database.bak";
inline constexpr const char* kConfigFileName = "iam.yaml";
inline constexpr const char* kClientAccountFileName = "client-account.json";

class Archiver {
 public:
  Archiver(EmbeddedDatabase& db, std::string dataPath) : db_(db), dataPath_(std::move(dataPath)) {}

  // Writes a new backup folder and returns its path. A failed backup leaves what it wrote.
  util::Result<std::string> DoBackup();
  // Loads database.bak of the folder into the open store; other entries stay.
  util::Status DoBackupOnlyRestore(const std::string& backupFolder);
  // DoBackupOnlyRestore, then copies iam.yaml and client-account.json back into the data directory.
  util::Status DoRestore(const std::string& backupFolder);

 private:
  std::uint64_t latestVersion_ = 0;  // every backup is complete
  EmbeddedDatabase& db_;
  std::string dataPath_;
};

// The backup folder name for a moment of local time, e.g. TARV_IAM_backup_2025_05_19T06_22_26.123Z.
std::string BackupFolderName(std::chrono::system_clock::time_point when);

// Copies a file with owner-only permissions. A source that cannot be opened is skipped without error.
util::Status CopyFile(const std::string& source, const std::string& target);

// Writes every entry with a version of at least sinceVersion as length-prefixed frames.
util::Status WriteBackupStream(EmbeddedDatabase& db, std::ostream& out, std::uint64_t sinceVersion);
// Reads frames until the end of the stream and writes them into the store, at most maxPendingWrites per
// batch.
util::Status LoadBackupStream(EmbeddedDatabase& db, std::istream& in, std::size_t maxPendingWrites = 256);

// Opens the store of the data directory, loads the backup folder's stream into it and closes it.
util::Status RestoreDbBackup(const std::string& backupFolder, const std::string& dataDir,
                             const logging::Logger& log);
// Opens the store in dbFolder, writes a backup folder into dataDir, closes the store; returns the folder.
util::Result<std::string> BackupViaFile(const std::string& dbFolder, const std::string& dataDir,
                                        const logging::Logger& log);
// Opens the store in dbFolder, restores the backup folder into it and dataDir, closes the store.
util::Status RestoreBackup(const std::string& backupFolder, const std::string& dbFolder,
                           const std::string& dataDir, const logging::Logger& log);

}  // namespace keyfold::storage
