// The identity provider's embedded client database: registered OAuth clients
// in a RocksDB store in the folder "db" of the data directory, one entry per
// client keyed by its lower-case id text. Public clients expire
// PublicClientTTL after they were written; confidential ones never. Values
// live in blob files that play the role of a value log, cleaned up by
// RunValueLogGC. One program at a time may hold the store open.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keyfold/internal/models/client.h"
#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::storage {

// The client operations that handlers need from a store.
class ClientStorer {
 public:
  virtual ~ClientStorer() = default;
  virtual util::Status AddClient(const models::Client& client) = 0;
  virtual util::Status DeleteClient(const std::string& clientId) = 0;
  virtual util::Result<models::Client> FindClient(const std::string& clientId) = 0;
};

// One stored entry: the client bytes plus what the backup stream carries with them.
struct StoredEntry {
  std::uint64_t version = 0;
  std::uint64_t expiresAt = 0;  // Unix seconds, 0 for never
  std::uint8_t userMeta = 0;
  std::string value;
};

// Seconds since the Unix epoch; replaceable in tests.
using Clock = std::function<std::uint64_t()>;
std::uint64_t SystemClockSeconds();

// The cleaned data directory joined with "db".
std::string GetDbPath(const std::string& dataDir);

// The store options for a store in the given folder, with the store's own log routed to the logger.
rocksdb::Options GetOptions(const std::string& folder, const logging::Logger& log);

// Whether another process holds the store in the folder open (its lock file is locked).
bool IsDatabaseLocked(const std::string& dbFolder);

class EmbeddedDatabase : public ClientStorer {
 public:
  ~EmbeddedDatabase() override;
  EmbeddedDatabase(const EmbeddedDatabase&) = delete;
  EmbeddedDatabase& operator=(const EmbeddedDatabase&) = delete;

  util::Status AddClient(const models::Client& client) override;
  util::Status DeleteClient(const std::string& clientId) override;
  util::Result<models::Client> FindClient(const std::string& clientId) override;

  // One value-log clean-up pass: rewrites the blob files when at least
  // discardRatio of their bytes is stale. Fails when there is nothing to rewrite.
  util::Status RunValueLogGC(double discardRatio);
  // The 6-hourly clean-up: RunValueLogGC(0.5) until it fails or finds nothing; returns the passes that
  // rewrote.
  int RunValueLogCleanUp();

  // Calls the listener after every successful DeleteClient (e.g. to forget cached secrets of the client).
  // Add listeners at start-up, before requests are served.
  void AddDeleteListener(std::function<void(const std::string& clientId)> listener);

  // Closes the store; the tools do, the identity provider leaves it open.
  util::Status Close();

  std::chrono::seconds PublicClientTTL() const { return publicClientTTL_; }

  // Visits every entry of one consistent snapshot in key order, expired ones included.
  using EntryVisitor = std::function<util::Status(std::string_view key, const StoredEntry& entry)>;
  util::Status VisitSnapshot(const EntryVisitor& visit);

  // Writes loaded entries as one batch: a value is stored with its own
  // version, flags and expiry; an entry without value removes the key. The
  // version counter continues above the highest version written.
  struct LoadedEntry {
    std::string key;
    std::optional<StoredEntry> entry;
  };
  util::Status WriteLoaded(const std::vector<LoadedEntry>& entries);

 private:
  friend util::Result<std::unique_ptr<EmbeddedDatabase>> OpenEmbeddedDatabaseAt(const std::string&,
                                                                                std::chrono::seconds,
                                                                                const logging::Logger&,
                                                                                Clock);
  EmbeddedDatabase(std::unique_ptr<rocksdb::DB> db, std::chrono::seconds publicClientTTL, Clock clock);
  util::Status InitVersionCounter();

  std::unique_ptr<rocksdb::DB> db_;
  std::chrono::seconds publicClientTTL_;
  Clock clock_;
  std::mutex writeMutex_;  // makes AddClient's existence check and write one step
  std::atomic<std::uint64_t> lastVersion_{0};
  std::vector<std::function<void(const std::string&)>> deleteListeners_;

  // Decoded clients by id: every token request looks its client up, and the
  // stored entry rarely changes. Every write bumps cacheGeneration_, so a
  // look-up that read the store before a write never caches what it read.
  struct CachedClient {
    std::uint64_t expiresAt = 0;
    models::Client client;
  };
  void ForgetCached(const std::string* clientId);
  std::shared_mutex cacheMutex_;
  std::unordered_map<std::string, CachedClient> cache_;
  std::uint64_t cacheGeneration_ = 0;
};

// Creates the folder "db" of the data directory (owner-only) and opens the store in it.
util::Result<std::unique_ptr<EmbeddedDatabase>> NewEmbeddedDatabase(const std::string& dataDir,
                                                                    std::chrono::seconds publicClientTTL,
                                                                    const logging::Logger& log,
                                                                    Clock clock = SystemClockSeconds);

// The same for a store folder given directly (the tools' database path).
util::Result<std::unique_ptr<EmbeddedDatabase>> OpenEmbeddedDatabaseAt(const std::string& dbFolder,
                                                                       std::chrono::seconds publicClientTTL,
                                                                       const logging::Logger& log,
                                                                       Clock clock = SystemClockSeconds);

}  // namespace keyfold::storage
