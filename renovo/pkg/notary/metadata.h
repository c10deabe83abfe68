// Signed repository metadata of the four top-level roles and of delegated
// targets roles: parsing, signature thresholds, expiry and length/hash checks.
// Everything here is pure; fetching and caching live in tuf.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "renovo/pkg/notary/keys.h"

namespace renovo::notary {

using TimePoint = std::chrono::system_clock::time_point;

// A metadata check failed. Security refusals and plain faults share this type;
// the caller decides what a refusal means.
struct MetaError {
  std::string message;
};

template <typename T>
struct Checked {
  std::optional<T> value;
  MetaError error;
  bool ok() const { return value.has_value(); }
};

struct RoleKeys {
  std::vector<std::string> keyIds;
  int threshold = 0;
};

// Length and digests of a metadata or target file (digests as raw bytes by algorithm name).
struct FileMeta {
  int64_t length = 0;
  std::map<std::string, std::string> hashes;
  std::optional<int64_t> version;
};

struct Common {
  std::string raw;  // the bytes as fetched, kept for the cache
  int64_t version = 0;
  TimePoint expires;
  nlohmann::json document;  // the whole envelope {"signed":..., "signatures":[...]}
};

struct Root : Common {
  std::map<std::string, PublicKey> keys;
  std::map<std::string, RoleKeys> roles;  // "root", "timestamp", "snapshot", "targets"
};

struct Timestamp : Common {
  FileMeta snapshot;
};

struct Snapshot : Common {
  std::map<std::string, FileMeta> meta;  // by role name
};

struct Delegation {
  std::string name;
  RoleKeys keys;
  std::vector<std::string> paths;  // target-name prefixes; "" matches every name
  bool Matches(const std::string& targetName) const;
};

struct TargetFile {
  FileMeta meta;
  nlohmann::json custom;  // null when the target has none
};

struct Targets : Common {
  std::map<std::string, TargetFile> targets;
  std::map<std::string, PublicKey> delegationKeys;
  std::vector<Delegation> delegations;
};

Checked<Root> ParseRoot(const std::string& raw);
Checked<Timestamp> ParseTimestamp(const std::string& raw);
Checked<Snapshot> ParseSnapshot(const std::string& raw);
Checked<Targets> ParseTargets(const std::string& raw);

// Counts the distinct keys of `role` (looked up in `keys`) whose signature over
// the canonical "signed" part of `envelope` is good; an error unless that count
// reaches the role's threshold (which must be at least 1).
std::optional<MetaError> VerifyThreshold(const nlohmann::json& envelope,
                                         const std::map<std::string, PublicKey>& keys, const RoleKeys& role,
                                         const std::string& roleName, TimePoint now);

// The ids of the keys (from `keys`) whose signatures over `envelope` verify.
std::vector<std::string> ValidSigners(const nlohmann::json& envelope,
                                      const std::map<std::string, PublicKey>& keys, TimePoint now);

std::optional<MetaError> CheckExpiry(const Common& meta, const std::string& roleName, TimePoint now);
// Length must be equal and every digest of a known algorithm must match; at least one must be known.
std::optional<MetaError> CheckFileMeta(const std::string& bytes, const FileMeta& expected,
                                       const std::string& what);

// The version a parent role lists for `role` (when it lists one) must be the one the role's
// own metadata carries: a listing that claims another version would poison rollback checks.
std::optional<MetaError> CheckListedVersion(const FileMeta& listed, int64_t actual, const std::string& role);

// RFC 3339 time ("2027-01-02T03:04:05Z", fractions and offsets allowed).
std::optional<TimePoint> ParseRfc3339(const std::string& text);

}  // namespace renovo::notary
