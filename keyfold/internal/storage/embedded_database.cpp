/*
 * Keeps OAuth clients in a RocksDB store, each value wrapped in a small header with version,
 * expiry and flags. Opening creates the folder, opens the store and seeds the version counter
 * before the database is handed out. Look-ups go through a cache of decoded clients; each write
 * changes the store first and then invalidates the cache, and a generation counter stops slower
 * look-ups from caching old data. Expired entries count as missing in look-ups and physically
 * vanish when compaction meets them. Snapshots and batch loading move whole entries, versions
 * included, and a separate clean-up rewrites blob files.
 */
#include "keyfold/internal/storage/embedded_database.h"

#include <fcntl.h>
#include <rocksdb/cache.h>
#include <rocksdb/compaction_filter.h>
#include <rocksdb/env.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace keyfold::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMemTableSize = 16777216;       // 16 MiB
constexpr std::size_t kIndexCacheSize = 104857600;    // 100 MiB
constexpr std::uint64_t kValueLogFileSize = 1048576;  // 1 MiB
constexpr std::size_t kClientCacheEntries = 4096;     // the cache starts afresh when full

// Stored value layout: format byte, version (8 bytes LE), expiry (8 bytes LE), user flags, client bytes.
constexpr char kEntryFormat = 1;
// 1 + 8 + 8 + 1 bytes: format at offset 0, version at 1, expiry at 9, flags at 17, client bytes
// from 18. DecodeEntry and ExpiredEntryFilter use these offsets as plain numbers, so a changed
// layout must be changed there too.
constexpr std::size_t kEntryHeaderSize = 18;

// Shifting instead of copying memory makes the stored bytes the same on every machine: 258 becomes
// 02 01 followed by six zero bytes.
void PutFixed64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t GetFixed64(const char* p) {
  std::uint64_t v = 0;
  // The step through unsigned char matters where char is signed: a byte FF would otherwise widen
  // to a value with all high bits set and spoil the bytes above it.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

std::string EncodeEntry(const StoredEntry& e) {
  std::string out;
  out.reserve(kEntryHeaderSize + e.value.size());
  out.push_back(kEntryFormat);
  PutFixed64(out, e.version);
  PutFixed64(out, e.expiresAt);
  out.push_back(static_cast<char>(e.userMeta));
  out.append(e.value);
  return out;
}

// Gives nothing for a value that is too short or has another format byte; exactly 18 bytes is a
// valid entry with an empty value. FindClient turns nothing into an error, while VisitSnapshot
// passes the raw bytes on.
std::optional<StoredEntry> DecodeEntry(std::string_view bytes) {
  if (bytes.size() < kEntryHeaderSize || bytes[0] != kEntryFormat) return std::nullopt;
  StoredEntry e;
  e.version = GetFixed64(bytes.data() + 1);
  e.expiresAt = GetFixed64(bytes.data() + 9);
  e.userMeta = static_cast<std::uint8_t>(bytes[17]);
  e.value.assign(bytes.substr(kEntryHeaderSize));
  return e;
}

// The expiry second itself already counts as expired: with expiresAt 100 an entry is live at 99
// and gone at 100.
bool IsExpired(std::uint64_t expiresAt, std::uint64_t now) {
  return expiresAt != 0 && expiresAt <= now;
}

// Drops expired entries when compaction rewrites them, so public clients do not pile up.
class ExpiredEntryFilter : public rocksdb::CompactionFilter {
 public:
  // Returning true drops the entry. Values without a readable header are kept, since their expiry
  // is unknown. Compactions may call this from several threads at once, so the filter holds no
  // state; it reads the system clock, not the clock given to the database.
  bool Filter(int, const rocksdb::Slice&, const rocksdb::Slice& value, std::string*, bool*) const override {
    auto header = value.ToStringView().substr(0, kEntryHeaderSize);
    if (header.size() < kEntryHeaderSize || header[0] != kEntryFormat) return false;
    return IsExpired(GetFixed64(header.data() + 9), SystemClockSeconds());
  }
  const char* Name() const override { return "keyfold.ExpiredEntryFilter"; }
};

// Routes the store's own log to the program's logger.
class StoreLogger : public rocksdb::Logger {
 public:
  // The base class gets the lowest level so that it filters nothing itself; whether a line is
  // written is decided in Logv by the program's logger.
  explicit StoreLogger(logging::Logger log)
      : rocksdb::Logger(rocksdb::InfoLogLevel::DEBUG_LEVEL), log_(std::move(log)) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    // Asked before formatting, so suppressed lines cost next to nothing.
    if (!log_.Enabled(MapLevel(level))) return;
    char buffer[1024];
    va_list copy;
    // A va_list can be walked only once. The first attempt uses a copy, which keeps ap fresh for
    // the second pass over a long line.
    va_copy(copy, ap);
    int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    std::string text;
    // vsnprintf returns the length needed without the terminator, so 1023 characters still fit the
    // buffer. At n = 1024 the text is formatted again into 1025 bytes and then shortened by the
    // terminator. A negative n, a formatting error, leaves the text empty.
    if (n >= static_cast<int>(sizeof buffer)) {
      text.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, ap);
      text.resize(static_cast<std::size_t>(n));
    } else if (n > 0) {
      text.assign(buffer, static_cast<std::size_t>(n));
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    log_.Log(MapLevel(level), logging::Message(text));
  }

 private:
  static logging::Level MapLevel(rocksdb::InfoLogLevel level) {
    switch (level) {
      // The store's information is its dump of several hundred options at every open and a line per
      // flush or compaction: detail for debugging, not news for the program's info log.
      case rocksdb::InfoLogLevel::DEBUG_LEVEL:
      case rocksdb::InfoLogLevel::HEADER_LEVEL:
      case rocksdb::InfoLogLevel::INFO_LEVEL:
        return logging::Level::Debug;
      case rocksdb::InfoLogLevel::WARN_LEVEL:
        return logging::Level::Warn;
      default:
        return logging::Level::Error;
    }
  }

  logging::Logger log_;
};

}  // namespace

std::uint64_t SystemClockSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Works on the text alone: "data/../x/" becomes "x/db", without touching the disk or resolving
// symbolic links.
std::string GetDbPath(const std::string& dataDir) {
  return (fs::path(dataDir).lexically_normal() / "db").string();
}

rocksdb::Options GetOptions(const std::string& /*folder*/, const logging::Logger& log) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kNoCompression;
  options.bottommost_compression = rocksdb::kNoCompression;
  options.write_buffer_size = kMemTableSize;

  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(kIndexCacheSize);
  // Index and filter blocks then count against the cache's limit instead of growing with the
  // number of open tables.
  table.cache_index_and_filter_blocks = true;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));

  // Values go to blob files beside the tables: the value log.
  options.enable_blob_files = true;
  // Even the smallest value goes to a blob file, so the tables hold just keys and references.
  // RunValueLogGC relies on this, as it measures blob files alone.
  options.min_blob_size = 0;
  options.blob_file_size = kValueLogFileSize;
  options.blob_compression_type = rocksdb::kNoCompression;
  options.enable_blob_garbage_collection = true;
  options.blob_garbage_collection_force_threshold = 0.5;
  options.blob_cache = table.block_cache;  // recent values share the 100 MiB cache with the index

  // The options keep only a raw pointer, so the filter must outlive every database opened with
  // them. Being stateless, one static object can serve them all.
  static const ExpiredEntryFilter expiredEntryFilter;
  options.compaction_filter = &expiredEntryFilter;

  options.info_log = std::make_shared<StoreLogger>(log);
  options.stats_dump_period_sec = 0;
  options.stats_persist_period_sec = 0;
  return options;
}

// F_GETLK only asks whether a write lock would meet a conflict and takes none; F_UNLCK in the
// answer means it would not. Such locks belong to a process, so one held by the calling process is
// not reported. A LOCK file that is missing or cannot be opened gives false.
bool IsDatabaseLocked(const std::string& dbFolder) {
  int fd = ::open((fs::path(dbFolder) / "LOCK").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

util::Result<std::unique_ptr<EmbeddedDatabase>> NewEmbeddedDatabase(const std::string& dataDir,
                                                                    std::chrono::seconds publicClientTTL,
                                                                    const logging::Logger& log, Clock clock) {
  return OpenEmbeddedDatabaseAt(GetDbPath(dataDir), publicClientTTL, log, std::move(clock));
}

util::Result<std::unique_ptr<EmbeddedDatabase>> OpenEmbeddedDatabaseAt(const std::string& dbFolder,
                                                                       std::chrono::seconds publicClientTTL,
                                                                       const logging::Logger& log,
                                                                       Clock clock) {
  const std::string folder = fs::path(dbFolder).lexically_normal().string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Also applies to a folder that already existed, whose permissions are reset to owner-only at
  // each open. Skipped after a failed creation, so the first error is the one reported.
  if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    return util::Error("unable to create dir '" + folder + "' for database file: " + ec.message());
  }

  rocksdb::DB* raw = nullptr;
  auto status = rocksdb::DB::Open(GetOptions(folder, log), folder, &raw);
  if (!status.ok()) {
    std::string cause = status.ToString();
    // Probed only after a failed open, to explain the failure. RocksDB's own lock decides who may
    // open the store, so there is no gap between a check and the open.
    if (IsDatabaseLocked(folder)) cause += " (the database is in use by another program)";
    return util::Error("unable to open database file: " + cause);
  }
  // The constructor is private and open to this friend function, which make_unique is not. From
  // here the object owns the store, so a failure in InitVersionCounter closes it again on return.
  std::unique_ptr<EmbeddedDatabase> db(
      new EmbeddedDatabase(std::unique_ptr<rocksdb::DB>(raw), publicClientTTL, std::move(clock)));
  if (auto init = db->InitVersionCounter(); !init.ok()) {
    return util::Error("unable to open database file: " + init.error().Text());
  }
  return db;
}

EmbeddedDatabase::EmbeddedDatabase(std::unique_ptr<rocksdb::DB> db, std::chrono::seconds publicClientTTL,
                                   Clock clock)
    : db_(std::move(db)), publicClientTTL_(publicClientTTL), clock_(std::move(clock)) {}

EmbeddedDatabase::~EmbeddedDatabase() {
  (void)Close();
}

// A second call succeeds without doing anything, which lets the destructor call it after an
// explicit Close. The handle goes even when closing reports an error, and the cache is emptied so
// that later look-ups fail as closed instead of answering from memory. No write lock is taken, so
// other use must have ended.
util::Status EmbeddedDatabase::Close() {
  if (!db_) return {};
  auto status = db_->Close();
  db_.reset();
  ForgetCached(nullptr);
  if (!status.ok()) return util::Error("unable to close database: " + status.ToString());
  return {};
}

// Entries that were loaded keep their own versions, which can lie above RocksDB's sequence number,
// so the larger of the two is the start. With sequence 40 and a stored version 900, the next
// AddClient writes 901. This reads the whole store once at each open.
util::Status EmbeddedDatabase::InitVersionCounter() {
  std::uint64_t highest = db_->GetLatestSequenceNumber();
  auto visited = VisitSnapshot([&](std::string_view, const StoredEntry& e) -> util::Status {
    highest = std::max(highest, e.version);
    return {};
  });
  if (!visited.ok()) return visited;
  lastVersion_ = highest;
  return {};
}

util::Status EmbeddedDatabase::AddClient(const models::Client& client) {
  const std::string key = client.GetID();
  std::lock_guard lock(writeMutex_);
  // FindClient takes only cacheMutex_, so calling it with writeMutex_ held cannot deadlock. An
  // expired client counts as absent, so its id can be registered again and the write below
  // replaces the old entry.
  if (FindClient(key).ok()) return util::Error("client " + key + ", already exists");

  auto encoded = models::EncodeClient(client);
  if (!encoded.ok()) return util::Error("unable to encode client: " + encoded.error().Text());

  StoredEntry entry;
  entry.version = ++lastVersion_;
  if (client.Type == models::kPublicClient) {
    // Confidential clients keep expiry 0 and never expire. With the clock at 1000 a TTL of 3600
    // gives 4600; a negative TTL counts as 0 and gives 1000, which is expired at once.
    entry.expiresAt =
        clock_() + static_cast<std::uint64_t>(std::max<std::int64_t>(publicClientTTL_.count(), 0));
  }
  entry.value = std::move(encoded).value();
  if (!db_) return util::Error("unable to store client " + key + ": the database is closed");
  auto status = db_->Put(rocksdb::WriteOptions(), key, EncodeEntry(entry));
  // Must follow the write: done earlier, a look-up between the two steps could cache the state
  // before the write and keep serving it.
  ForgetCached(&key);
  if (!status.ok()) return util::Error("unable to store client " + key + ": " + status.ToString());
  return {};
}

util::Result<models::Client> EmbeddedDatabase::FindClient(const std::string& clientId) {
  auto fail = [&](const std::string& cause) {
    return util::Error("unable to decode client " + clientId + ": " + cause);
  };
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(cacheMutex_);
    if (auto it = cache_.find(clientId); it != cache_.end()) {
      // Checked on each hit, because nothing removes a cached client at the moment it expires.
      if (IsExpired(it->second.expiresAt, clock_())) return fail("Key not found");
      return it->second.client;
    }
    // Read under the same lock as the miss and before the store is read, so any write finished
    // later shows up as a different number.
    generation = cacheGeneration_;
  }
  if (!db_) return fail("the database is closed");
  rocksdb::PinnableSlice value;
  auto status = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), clientId, &value);
  if (status.IsNotFound()) return fail("Key not found");
  if (!status.ok()) return fail(status.ToString());
  auto entry = DecodeEntry(value.ToStringView());
  if (!entry) return fail("malformed store entry");
  if (IsExpired(entry->expiresAt, clock_())) return fail("Key not found");
  auto client = models::DecodeClient(entry->value);
  if (!client.ok()) return fail(client.error().Text());
  {
    std::unique_lock lock(cacheMutex_);
    // If the miss saw generation 7 and a delete has since raised it to 8, the client just read is
    // still returned but not cached, as it may be the deleted one.
    if (generation == cacheGeneration_) {
      if (cache_.size() >= kClientCacheEntries) cache_.clear();
      cache_.insert_or_assign(clientId, CachedClient{entry->expiresAt, client.value()});
    }
  }
  return std::move(client).value();
}

// The generation rises even if the id is not cached, because a look-up in progress may be about to
// insert it. One counter serves all ids, so a write to one client can also keep another from being
// cached; that costs just one more read.
void EmbeddedDatabase::ForgetCached(const std::string* clientId) {
  std::unique_lock lock(cacheMutex_);
  ++cacheGeneration_;
  if (clientId != nullptr) {
    cache_.erase(*clientId);
  } else {
    cache_.clear();
  }
}

util::Status EmbeddedDatabase::DeleteClient(const std::string& clientId) {
  if (!db_) return util::Error("unable to delete client " + clientId + ": the database is closed");
  // RocksDB reports success for a key that does not exist, so deleting an unknown id succeeds and
  // still reaches the listeners.
  auto status = db_->Delete(rocksdb::WriteOptions(), clientId);
  ForgetCached(&clientId);
  if (!status.ok()) return util::Error("unable to delete client " + clientId + ": " + status.ToString());
  // Runs in the caller's thread after the store and the cache have let go of the client, so a
  // listener that looks it up no longer finds the deleted entry.
  for (const auto& listener : deleteListeners_) listener(clientId);
  return {};
}

void EmbeddedDatabase::AddDeleteListener(std::function<void(const std::string& clientId)> listener) {
  deleteListeners_.push_back(std::move(listener));
}

util::Status EmbeddedDatabase::VisitSnapshot(const EntryVisitor& visit) {
  if (!db_) return util::Error("the database is closed");
  const rocksdb::Snapshot* snapshot = db_->GetSnapshot();
  rocksdb::ReadOptions read;
  read.snapshot = snapshot;
  // A full scan would otherwise push the blocks that look-ups need out of the cache.
  read.fill_cache = false;
  util::Status result;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // A damaged entry must neither stop the store from opening nor drop out of a backup:
      // it is passed on with its bytes as they are.
      auto entry = DecodeEntry(it->value().ToStringView());
      if (!entry) entry = StoredEntry{0, 0, 0, it->value().ToString()};
      // The key is a view into the iterator and the entry a local, so a visitor must copy what it
      // wants to keep. An error it returns ends the scan and becomes the result.
      result = visit(it->key().ToStringView(), *entry);
      if (!result.ok()) break;
    }
    // An iterator also turns invalid on a read error, just as it does at the end. Without this
    // check a scan cut short would pass for a complete one.
    if (result.ok() && !it->status().ok()) result = util::Error(it->status().ToString());
  }
  db_->ReleaseSnapshot(snapshot);
  return result;
}

// Entries apply in their given order, so for a repeated key the last one counts: a value followed
// by an entry without value leaves the key absent. The batch is written whole or not at all.
util::Status EmbeddedDatabase::WriteLoaded(const std::vector<LoadedEntry>& entries) {
  if (!db_) return util::Error("the database is closed");
  std::lock_guard lock(writeMutex_);
  rocksdb::WriteBatch batch;
  std::uint64_t highest = lastVersion_;
  for (const auto& loaded : entries) {
    rocksdb::Status status;
    if (loaded.entry) {
      highest = std::max(highest, loaded.entry->version);
      status = batch.Put(loaded.key, EncodeEntry(*loaded.entry));
    } else {
      status = batch.Delete(loaded.key);
    }
    if (!status.ok()) return util::Error(status.ToString());
  }
  auto status = db_->Write(rocksdb::WriteOptions(), &batch);
  ForgetCached(nullptr);
  if (!status.ok()) return util::Error(status.ToString());
  // Raised only after the write succeeded, so a failed batch leaves the counter alone. Starting
  // from lastVersion_ means older loaded versions never lower it.
  lastVersion_ = highest;
  return {};
}

util::Status EmbeddedDatabase::RunValueLogGC(double discardRatio) {
  if (!db_) return util::Error("the database is closed");
  // Garbage in blob files is only counted once the tables that referred to it are compacted.
  rocksdb::CompactRangeOptions account;
  // Without forcing, tables already at the bottom level could be skipped and their garbage missed.
  // The same pass runs the expiry filter, so expired clients count as garbage before the sizes are
  // read.
  account.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  auto status = db_->CompactRange(account, nullptr, nullptr);
  if (!status.ok()) return util::Error("value log clean-up failed: " + status.ToString());

  std::uint64_t total = 0;
  std::uint64_t garbage = 0;
  if (!db_->GetIntProperty(rocksdb::DB::Properties::kLiveBlobFileSize, &total) ||
      !db_->GetIntProperty(rocksdb::DB::Properties::kLiveBlobFileGarbageSize, &garbage)) {
    return util::Error("value log clean-up failed: blob file sizes unavailable");
  }
  // With 1000 bytes in total and a ratio of 0.5, 400 stale bytes stop here and 500 go on to the
  // rewrite. The test for zero is needed because 0 < 0 is false and an empty store would pass as
  // worth rewriting.
  if (total == 0 || static_cast<double>(garbage) < discardRatio * static_cast<double>(total)) {
    return util::Error("value log clean-up: nothing to rewrite");
  }
  rocksdb::CompactRangeOptions rewrite;
  rewrite.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  rewrite.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
  // Makes all blob files eligible for the rewrite, not just the oldest share of them.
  rewrite.blob_garbage_collection_age_cutoff = 1.0;
  status = db_->CompactRange(rewrite, nullptr, nullptr);
  if (!status.ok()) return util::Error("value log clean-up failed: " + status.ToString());
  return {};
}

// Each pass measures again, so the loop goes on only while enough garbage is left. A real failure
// ends it the same way as having nothing to do, and the returned count does not tell them apart.
int EmbeddedDatabase::RunValueLogCleanUp() {
  constexpr double kDiscardRatio = 0.5;
  int passes = 0;
  while (RunValueLogGC(kDiscardRatio).ok()) ++passes;
  return passes;
}

}  // namespace keyfold::storage
