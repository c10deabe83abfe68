/*
 * Turns installation ids and value names into full key paths and runs each read, write or delete
 * against the platform store. Installation ids pass CheckKeyName before they become part of a
 * path, directly or through EntryKey. Single values then go through GetString and SetString, while
 * GetApplicationData and RegisterApplication work on whole keys at a time. Platform errors are
 * translated by FromPlatform, or by NotSet where a value is absent, so callers can test for ENOENT
 * without knowing the platform's own codes.
 */
#include "renovo/pkg/registry/registry.h"

#include <cctype>
#include <cstring>

#include "renovo/pkg/errors/sprintf.h"

namespace renovo::registry {
namespace preg = tarv::platform::registry;
namespace {

constexpr std::string_view kHive = "HKLM\\";
// Inno Setup names its uninstall key after the application id with "_is1" appended, while Windows
// Installer uses the product code in braces. The same id therefore leads to two different keys,
// one for each kind of installer.
constexpr std::string_view kInnoUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%s_is1";
constexpr std::string_view kMsiUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{%s}";

// Registry value names ignore case, so "agentid" has to match "AgentID". The cast to unsigned char
// is needed because std::tolower is undefined for negative values, which a plain char holding a
// non-ASCII byte can have.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A string value out of a listing: missing gives not found, another type the type error.
// Most values are optional: a missing one reads as "not set" (still the not-found error),
// not as a file system fault.
errors::Error NotSet(std::string_view name) {
  return errors::FromCode(ENOENT, errors::Sprintf("value %s is not set", name));
}

// The first entry whose name matches decides the result; if it has the wrong type the search ends
// with an error instead of going on. REG_EXPAND_SZ text is returned unexpanded.
errors::Result<std::string> FindString(const std::vector<preg::NamedValue>& values, std::string_view name) {
  for (const auto& v : values) {
    if (!EqualFold(v.name, name)) continue;
    if (v.value.type != preg::ValueType::REG_SZ && v.value.type != preg::ValueType::REG_EXPAND_SZ) {
      return errors::New("unexpected key value type");
    }
    std::string text = v.value.text;
    // Registry strings may be stored with their terminating NUL. Cutting at the first one makes
    // "yes\0" compare equal to "yes"; GetString applies the same rule, so both ways of reading
    // agree.
    if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
  }
  return NotSet(name);
}

// Empty strings are left out because an empty value stands for an absent one: {"Track", ""}
// produces no entry at all, not a value with empty text.
std::vector<preg::NamedValue> ToNamedValues(const std::map<std::string, std::string>& values) {
  std::vector<preg::NamedValue> out;
  for (const auto& [name, value] : values) {
    if (!value.empty()) out.push_back({name, preg::Value::sz(value)});
  }
  return out;
}

}  // namespace

// A not-found or access error keeps only its errno meaning, while I/O and unlisted errors also
// carry the platform's message. Callers depend on ENOENT here to tell "absent" from a real
// failure.
errors::Error FromPlatform(const preg::Error& err) {
  switch (err.code) {
    case preg::Errc::not_found:
      return errors::FromErrno(ENOENT);
    case preg::Errc::access_denied:
      return errors::FromErrno(EACCES);
    case preg::Errc::wrong_type:
      return errors::New("unexpected key value type");
    case preg::Errc::io_error:
      return errors::FromCode(EIO, err.message);
    default:
      return errors::FromCode(EINVAL, err.message);
  }
}

errors::Error CheckKeyName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set of forbidden characters; built from the bare
  // literal, the view would end before it and hold only the backslash and the slash.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return errors::Errorf("invalid key name %q", name);
  }
  return {};
}

// Only computes paths: a base of "SOFTWARE\X" gives "HKLM\SOFTWARE\X\Deployments" and
// "HKLM\SOFTWARE\X\Update Agent Common". Neither key is created or checked here.
Registry Registry::New(preg::Registry store, std::string_view baseKey) {
  std::string base = std::string(kHive) + std::string(baseKey);
  return Registry(std::move(store), base + "\\Deployments", base + "\\Update Agent Common");
}

errors::Result<Registry> Registry::New(std::string_view baseKey) {
  auto store = preg::Registry::open();
  if (!store.ok()) return FromPlatform(store.error());
  return New(std::move(store).value(), baseKey);
}

// The methods that work on a `Deployments` entry build its path here, so an id such as ".." or
// "a\b" is refused before the store is touched. Without the check, a delete could reach a key
// other than the entry.
errors::Result<std::string> Registry::EntryKey(std::string_view installationId) const {
  if (errors::Error err = CheckKeyName(installationId); !err.ok()) return err;
  return deploymentsKey_ + "\\" + std::string(installationId);
}

// A missing key and a missing value give the same "value ... is not set" error with ENOENT, so
// callers can't tell the two apart from this result.
errors::Result<std::string> Registry::GetString(const std::string& key, std::string_view name) const {
  auto value = store_.get_string(key, name);
  if (!value.ok() && value.error().code == preg::Errc::not_found) return NotSet(name);
  if (!value.ok()) return FromPlatform(value.error());
  std::string text = std::move(value).value();
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// The key is dealt with before the value. With createKey set, even clearing a value creates a
// missing key; without it, a missing key ends the call with ENOENT, whether the value is empty or
// not.
errors::Error Registry::SetString(const std::string& key, std::string_view name, std::string_view value,
                                  bool createKey) const {
  if (createKey) {
    auto created = store_.create_key(key);
    if (!created.ok()) return FromPlatform(created.error());
  } else if (!store_.key_exists(key)) {
    return errors::FromErrno(ENOENT);
  }
  // An empty value means deletion, and a value that is already gone counts as success, so clearing
  // twice gives the same result as clearing once.
  if (value.empty()) {
    auto deleted = store_.delete_value(key, name);
    if (!deleted.ok() && deleted.error().code != preg::Errc::not_found) return FromPlatform(deleted.error());
    return {};
  }
  auto set = store_.set_value(key, name, preg::Value::sz(std::string(value)));
  if (!set.ok()) return FromPlatform(set.error());
  return {};
}

errors::Result<std::vector<std::string>> Registry::ListApplications() const {
  auto names = store_.list_subkeys(deploymentsKey_);
  if (!names.ok()) return FromPlatform(names.error());
  return std::move(names).value();
}

errors::Result<ApplicationData> Registry::GetApplicationData(std::string_view installationId) const {
  auto key = EntryKey(installationId);
  if (!key.ok()) return key.error();
  // One listing per key: the values of a key are read as one consistent state.
  auto identity = store_.list_values(key.value());
  if (!identity.ok()) return FromPlatform(identity.error());

  ApplicationData data;
  data.installationID = std::string(installationId);
  std::string groupName, appId;
  // Table order decides which failure is reported when several values are missing: GroupName
  // first, Version last. Each format wraps the cause with %w, which keeps the not-found code
  // visible to callers.
  struct Field {
    std::string_view name;
    std::string* target;
    std::string_view failure;
  } fields[] = {{"GroupName", &groupName, "failed to get groupName: %w"},
                {"AppId", &appId, "failed to get appId: %w"},
                {"Track", &data.track, "failed to get track: %w"},
                {"Name", &data.name, "failed to get name: %w"},
                {"Version", &data.version, "failed to get version: %w"}};
  for (const Field& f : fields) {
    auto value = FindString(identity.value(), f.name);
    if (!value.ok()) return errors::Errorf(f.failure, value.error());
    *f.target = value.value();
  }
  data.groupAppID = errors::Sprintf("%s/%s", groupName, appId);

  // A missing UpdateConfiguration key reads as an empty one; reading never creates it.
  std::vector<preg::NamedValue> config;
  // With a missing key the list stays empty, so the optional values take their defaults and the
  // read then fails on UpdateNow, the first required one.
  auto listed = store_.list_values(key.value() + "\\" + std::string(kUpdateConfigurationKey));
  if (listed.ok()) {
    config = std::move(listed).value();
  } else if (listed.error().code != preg::Errc::not_found) {
    return errors::Errorf("failed to open update configuration key: %w", FromPlatform(listed.error()));
  }
  UpdateConfig& uc = data.updateConfig;
  // value_or replaces any FindString error, so a DownloadNow of another type also reads as
  // "always", not just a missing one.
  uc.downloadNow = FindString(config, "DownloadNow").value_or("always");
  auto updateNow = FindString(config, "UpdateNow");
  if (!updateNow.ok()) return errors::Errorf("failed to get updateNow: %w", updateNow.error());
  uc.updateNow = updateNow.value();
  uc.detectedVersion = FindString(config, "DetectedVersion").value_or("");
  auto newVersion = FindString(config, "NewVersion");
  if (!newVersion.ok()) return errors::Errorf("failed to get newVersion: %w", newVersion.error());
  uc.newVersion = newVersion.value();
  auto filePath = FindString(config, "FilePath");
  if (!filePath.ok()) return errors::Errorf("failed to get filePath: %w", filePath.error());
  uc.filePath = filePath.value();
  return data;
}

// An entry that is already absent counts as deleted, so the call can be repeated. Other failures
// name the full key.
errors::Error Registry::DeleteApplicationData(std::string_view installationId) const {
  auto key = EntryKey(installationId);
  if (!key.ok()) return key.error();
  auto deleted = store_.delete_key(key.value());
  if (!deleted.ok() && deleted.error().code != preg::Errc::not_found) {
    return errors::Errorf("failed to delete %s: %w", key.value(), FromPlatform(deleted.error()));
  }
  return {};
}

errors::Result<std::string> Registry::GetValue(std::string_view installationId, std::string_view name) const {
  auto key = EntryKey(installationId);
  if (!key.ok()) return key.error();
  return GetString(key.value(), name);
}

errors::Error Registry::SetValue(std::string_view installationId, std::string_view name,
                                 std::string_view value) const {
  auto key = EntryKey(installationId);
  if (!key.ok()) return key.error();
  return SetString(key.value(), name, value, true);
}

errors::Result<std::string> Registry::GetValueUpdateConfig(std::string_view installationId,
                                                           std::string_view name) const {
  auto key = EntryKey(installationId);
  if (!key.ok()) return key.error();
  return GetString(key.value() + "\\" + std::string(kUpdateConfigurationKey), name);
}

errors::Error Registry::SetValueUpdateConfig(std::string_view installationId, std::string_view name,
                                             std::string_view value) const {
  auto key = EntryKey(installationId);
  if (!key.ok()) return key.error();
  return SetString(key.value() + "\\" + std::string(kUpdateConfigurationKey), name, value, true);
}

errors::Result<std::string> Registry::GetCommonValue(std::string_view name) const {
  return GetString(commonKey_, name);
}

// Passing false for createKey keeps the common key from coming into being as a side effect of a
// write.
errors::Error Registry::SetCommonValue(std::string_view name, std::string_view value) const {
  return SetString(commonKey_, name, value, false);
}

errors::Result<bool> Registry::DoesUninstallKeyExist(std::string_view installationId,
                                                     std::string_view displayName) const {
  if (errors::Error err = CheckKeyName(installationId); !err.ok()) return err;
  std::string key = std::string(kHive) + errors::Sprintf(kMsiUninstallKey, installationId);
  // Only not-found becomes false; other platform errors are returned, so a key that could not be
  // read is not taken for a missing package.
  auto name = store_.get_string(key, "DisplayName");
  if (!name.ok()) {
    if (name.error().code == preg::Errc::not_found) return false;
    return FromPlatform(name.error());
  }
  return name.value() == displayName;
}

errors::Result<std::string> Registry::GetUninstallCommand(std::string_view installationId) const {
  if (errors::Error err = CheckKeyName(installationId); !err.ok()) return err;
  std::string key = std::string(kHive) + errors::Sprintf(kInnoUninstallKey, installationId);
  // Checking the key first separates two cases: no uninstall key gives a plain ENOENT, while a key
  // without the value gives an error that names UninstallString.
  if (!store_.key_exists(key)) return errors::FromErrno(ENOENT);
  auto command = GetString(key, "UninstallString");
  if (!command.ok()) return errors::Errorf("failed to read UninstallString: %w", command.error());
  return command;
}

// The entry is written before its UpdateConfiguration, each in one store call. A failure in the
// second part leaves the identity values in place, and a reader may see the entry before its
// configuration exists.
errors::Error Registry::RegisterApplication(std::string_view installationId,
                                            const Registration& registration) const {
  auto key = EntryKey(installationId);
  if (!key.ok()) return key.error();
  struct Part {
    std::string key;
    std::vector<preg::NamedValue> values;
  } parts[] = {
      {key.value(), ToNamedValues(registration.identity)},
      {key.value() + "\\" + std::string(kUpdateConfigurationKey), ToNamedValues(registration.updateConfig)}};
  for (const Part& part : parts) {
    auto created = store_.create_key(part.key, part.values);
    if (!created.ok())
      return errors::Errorf("failed to register %s: %w", installationId, FromPlatform(created.error()));
    // create_key reports false when the key was already there; its values then still have to be
    // written, again in a single call so they change together.
    if (!created.value() && !part.values.empty()) {
      auto set = store_.set_values(part.key, part.values);
      if (!set.ok())
        return errors::Errorf("failed to register %s: %w", installationId, FromPlatform(set.error()));
    }
  }
  return {};
}

}  // namespace renovo::registry
