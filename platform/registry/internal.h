// Helpers shared by the store and the change watch; not part of the public interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace tarv::platform::registry::detail {

// Name of the file in a key's folder that holds all its values.
inline constexpr std::string_view kValuesFile = ".values";

bool equal_nocase(std::string_view a, std::string_view b);
bool less_nocase(std::string_view a, std::string_view b);

// A key name as a folder name: '%', '/' and a leading '.' become %XX, so that no key
// folder starts with a dot (those are the store's own files) and any name fits.
std::string encode_key_name(std::string_view name);
// Appends c as %XX.
void append_escaped(std::string& out, unsigned char c);
// Undoes %XX escapes (key folder names and value file fields).
std::string decode_escaped(std::string_view text);

Error make_error(Errc code, std::string message);
// An error for a failed system call: errno mapped to an Errc, message "<what>: <strerror>".
Error errno_error(std::string_view what, int err);

struct ResolvedKey {
  std::filesystem::path dir;
  std::string display;  // full key path, names as stored
  bool hive = false;    // the key is a hive itself
};

// Finds a key's folder, matching names without case. Errc::not_found when missing.
Result<ResolvedKey> resolve(const std::filesystem::path& root, std::string_view key);

}  // namespace tarv::platform::registry::detail
