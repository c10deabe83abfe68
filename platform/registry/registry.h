// platform/registry: the machine-wide settings store shared by the suite's programs.
//
// Keys form a tree written like "HKLM\SOFTWARE\Tarv\Product"; each key holds typed
// values. Key and value names (UTF-8) are matched without regard to letter case and
// stored as they were first given. The store lives under a root folder: the one passed
// to Registry::open, else $TARV_REGISTRY_ROOT, else /var/lib/tarv/registry.
//
// Guarantees:
//  - every write replaces a key's whole value file atomically and durably (temporary
//    file, fsync, rename, fsync of the folder), so a reader or a writer killed at any
//    point sees the old or the new state of a key, never a torn one;
//  - writers in any process are serialised by a lock on the root (flock), so
//    concurrent writers lose nothing; only the store's owner can take that lock, and a
//    writer waits a bounded time for it;
//  - create_key with initial values makes the key appear with all of them at once;
//  - a key created as secret (and everything below it) is readable by its owner only.
//
// No exception leaves this module: every fallible call returns a Result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result/result.h"

namespace tarv::platform::registry {

// Error numbers follow the registry's own error codes, so a caller that has to report
// a registry error code can pass static_cast<int>(code) on.
enum class Errc : int {
  not_found = 2,           // key or value does not exist
  access_denied = 5,       // file permissions, or an attempt to delete a hive
  invalid_data = 13,       // a stored value file that cannot be parsed
  invalid_argument = 87,   // malformed key path, name or value data
  key_has_children = 1020, // delete_empty_key of a key that has subkeys
  io_error = 1117,         // the file system failed
  timeout = 1460,          // a change wait ended without a change, or the write lock stayed busy
  wrong_type = 1630,       // value exists but has another type than asked for
};

struct Error {
  Errc code;
  std::string message;  // says what failed, with the key path
};

template <class T>
using Result = BasicResult<T, Error>;
using Status = Result<void>;

// Value types, numbered as in the registry.
enum class ValueType : std::uint32_t {
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// "REG_SZ" etc.
std::string_view type_name(ValueType type);
// Inverse of type_name (exact upper-case names).
std::optional<ValueType> parse_type_name(std::string_view name);

// A typed value; only the member that matches `type` is meaningful.
struct Value {
  ValueType type = ValueType::REG_SZ;
  std::string text;                  // REG_SZ, REG_EXPAND_SZ (stored unexpanded)
  std::vector<std::string> strings;  // REG_MULTI_SZ
  std::uint64_t number = 0;          // REG_DWORD (32 bits), REG_QWORD
  std::vector<std::uint8_t> bytes;   // REG_BINARY

  static Value sz(std::string text);
  static Value expand_sz(std::string text);
  static Value multi_sz(std::vector<std::string> strings);
  static Value dword(std::uint32_t number);
  static Value qword(std::uint64_t number);
  static Value binary(std::vector<std::uint8_t> bytes);

  bool operator==(const Value&) const = default;
};

struct NamedValue {
  std::string name;
  Value value;
  bool operator==(const NamedValue&) const = default;
};

// Data as one line of text: strings as they are, multi-strings joined by "\0" (the two
// characters), numbers in decimal, binary as lower-case hex.
std::string format_data(const Value& value);
// Inverse of format_data; numbers also accept a 0x prefix. Errc::invalid_argument on bad data.
Result<Value> parse_data(ValueType type, std::string_view data);

struct KeyOptions {
  // The key's folder gets mode 0700 and its value file 0600; keys created below a
  // secret key are secret too.
  bool secret = false;
};

enum class WatchScope { key, subtree };

struct Change {
  enum class Kind { values_changed, key_created, key_deleted };
  Kind kind;
  std::string key;  // full path of the key concerned, names as stored ("HKLM\SOFTWARE\...")
};

class Watcher;
class Subscription;

// The store. Cheap to copy; holds no open files between calls; safe to use from several
// threads and processes at once.
class Registry {
 public:
  // Root from $TARV_REGISTRY_ROOT, else /var/lib/tarv/registry.
  static Result<Registry> open();
  // Explicit root folder (created when missing).
  static Result<Registry> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Writers wait at most this long for another writer to finish (default 30 s); then the
  // write fails with Errc::timeout naming the process that holds the store's lock.
  void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

  // Key paths: components separated by backslashes; the first is the hive ("HKLM" or
  // "HKEY_LOCAL_MACHINE", "HKCU" or "HKEY_CURRENT_USER"). A path without a hive is taken
  // under HKLM.

  // Creates the key and any missing parents. When the key is new it appears with all
  // `initial` values at once and the result is true; an existing key is left unchanged
  // and the result is false.
  Result<bool> create_key(std::string_view key, std::span<const NamedValue> initial = {},
                          const KeyOptions& options = {}) const;
  bool key_exists(std::string_view key) const;
  // Deletes the key with all its subkeys and values. Errc::not_found when missing.
  Status delete_key(std::string_view key) const;
  // Deletes the key and its values only when it has no subkeys (checked under the write
  // lock, so a subkey created meanwhile is never lost); Errc::key_has_children otherwise.
  Status delete_empty_key(std::string_view key) const;

  // Names as stored, sorted without regard to case.
  Result<std::vector<std::string>> list_subkeys(std::string_view key) const;
  Result<std::vector<NamedValue>> list_values(std::string_view key) const;

  Result<Value> get_value(std::string_view key, std::string_view name) const;
  // REG_SZ or REG_EXPAND_SZ (unexpanded); any other type gives Errc::wrong_type.
  Result<std::string> get_string(std::string_view key, std::string_view name) const;
  // REG_DWORD or REG_QWORD; any other type gives Errc::wrong_type.
  Result<std::uint64_t> get_number(std::string_view key, std::string_view name) const;

  // The key must exist (Errc::not_found otherwise). A value whose name matches an
  // existing one without case keeps the existing name.
  Status set_value(std::string_view key, std::string_view name, const Value& value) const;
  // Sets all values in one atomic write.
  Status set_values(std::string_view key, std::span<const NamedValue> values) const;
  // Errc::not_found when the key or value is missing.
  Status delete_value(std::string_view key, std::string_view name) const;

  // Starts watching the key (which must exist) for changes of its values and subkeys;
  // with WatchScope::subtree every key below it is watched too. Changes are recorded
  // from the moment this returns. Once the watched key itself is deleted the watch reports
  // key_deleted for it and nothing more; watch the new key to follow a re-created one.
  Result<std::unique_ptr<Watcher>> watch(std::string_view key, WatchScope scope) const;
  // Calls `on_change` on a thread of its own with the changes of each wake-up, until the
  // Subscription is destroyed. Calls never overlap; changes during a call are delivered
  // by the next one.
  Result<std::unique_ptr<Subscription>> subscribe(
      std::string_view key, WatchScope scope,
      std::function<void(const std::vector<Change>&)> on_change) const;

 private:
  explicit Registry(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  std::chrono::milliseconds lock_wait_{std::chrono::seconds(30)};
};

// A change watch that the caller waits on.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Blocks until at least one change is recorded, then returns all recorded changes.
  // Errc::timeout when `timeout` passes first; no time-out when it is nullopt.
  virtual Result<std::vector<Change>> wait(
      std::optional<std::chrono::milliseconds> timeout) = 0;
  // Readable when the watch may have news (then call wait with a zero time-out), for
  // callers with their own poll loop.
  virtual int fd() const = 0;
};

// A running callback watch; destroying it stops the thread (waiting for a running call).
class Subscription {
 public:
  virtual ~Subscription() = default;
};

}  // namespace tarv::platform::registry
