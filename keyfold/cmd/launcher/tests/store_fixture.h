// Real embedded stores for the tools' tests: filled with plain entries by
// key, read back as the set of keys, and damaged on purpose.
#pragma once

#include "keyfold/internal/storage/embedded_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace keyfold::teststore {

inline std::set<std::string> Keys(const std::filesystem::path& dataDir) {
  std::set<std::string> keys;
  auto db = storage::NewEmbeddedDatabase(dataDir.string(), std::chrono::hours(24), {});
  EXPECT_TRUE(db.ok()) << db.error().Text();
  if (!db.ok()) return keys;
  EXPECT_TRUE((*db)
                  ->VisitSnapshot([&](std::string_view key, const storage::StoredEntry&) -> util::Status {
                    keys.emplace(key);
                    return {};
                  })
                  .ok());
  EXPECT_TRUE((*db)->Close().ok());
  return keys;
}

inline void WriteKeys(storage::EmbeddedDatabase& db, const std::set<std::string>& keys) {
  std::vector<storage::EmbeddedDatabase::LoadedEntry> entries;
  std::uint64_t version = 1;
  for (const auto& k : keys) entries.push_back({k, storage::StoredEntry{version++, 0, 0, "value of " + k}});
  ASSERT_TRUE(db.WriteLoaded(entries).ok());
}

inline void MakeDatabase(const std::filesystem::path& dataDir, const std::set<std::string>& keys) {
  auto db = storage::NewEmbeddedDatabase(dataDir.string(), std::chrono::hours(24), {});
  ASSERT_TRUE(db.ok()) << db.error().Text();
  WriteKeys(**db, keys);
  ASSERT_TRUE((*db)->Close().ok());
}

// Points the store's CURRENT file at a manifest that does not exist.
inline void CorruptDatabase(const std::filesystem::path& dataDir) {
  std::ofstream(std::filesystem::path(storage::GetDbPath(dataDir.string())) / "CURRENT", std::ios::trunc)
      << "MANIFEST-999999\n";
}

}  // namespace keyfold::teststore
