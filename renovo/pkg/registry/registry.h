// The update agent's registry contract.
//
// Every managed application owns one key under `Deployments` (named by its installation
// id) with its identity values and an `UpdateConfiguration` key with request and status
// values; the agent's machine-wide values live under `Update Agent Common`. `Registry` is
// the store through which all agent code reads and writes that contract; it holds no open
// handles and no state beyond its key paths. Writing an empty value deletes it. Reading
// never creates a key. Names built from outside data (installation ids) are checked so that
// they name exactly one key below their parent.
//
// Uses: platform/registry (the registry store) and renovo/pkg/errors.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "renovo/pkg/errors/errors.h"

namespace renovo::registry {

// The agent's base key below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kBaseKey = "SOFTWARE\\Tarv Dededidazuvade\\TARV Renovo Agent";
inline constexpr std::string_view kUpdateConfigurationKey = "UpdateConfiguration";

struct UpdateConfig {
  std::string updateNow;
  std::string downloadNow;
  std::string newVersion;
  std::string detectedVersion;
  std::string filePath;
  bool operator==(const UpdateConfig&) const = default;
};

struct ApplicationData {
  std::string installationID;
  std::string groupAppID;  // "%s/%s" of GroupName and AppId
  std::string track;
  std::string name;
  std::string version;
  UpdateConfig updateConfig;
  bool operator==(const ApplicationData&) const = default;
};

// One application's registration: the identity values of its `Deployments` entry and the
// first values of its `UpdateConfiguration` key.
struct Registration {
  std::map<std::string, std::string> identity;      // GroupName, AppId, Track, Name, Version, ...
  std::map<std::string, std::string> updateConfig;  // UpdateNow, DownloadNow, Schedule, ...
};

// The operations the update engine, the configuration and telemetry use.
class Store {
 public:
  virtual ~Store() = default;
  virtual errors::Result<std::vector<std::string>> ListApplications() const = 0;
  virtual errors::Result<ApplicationData> GetApplicationData(std::string_view installationId) const = 0;
  virtual errors::Error DeleteApplicationData(std::string_view installationId) const = 0;
  virtual errors::Result<std::string> GetValue(std::string_view installationId,
                                               std::string_view name) const = 0;
  virtual errors::Error SetValue(std::string_view installationId, std::string_view name,
                                 std::string_view value) const = 0;
  virtual errors::Result<std::string> GetValueUpdateConfig(std::string_view installationId,
                                                           std::string_view name) const = 0;
  virtual errors::Error SetValueUpdateConfig(std::string_view installationId, std::string_view name,
                                             std::string_view value) const = 0;
  virtual errors::Result<std::string> GetCommonValue(std::string_view name) const = 0;
  virtual errors::Error SetCommonValue(std::string_view name, std::string_view value) const = 0;
  virtual errors::Result<bool> DoesUninstallKeyExist(std::string_view installationId,
                                                     std::string_view displayName) const = 0;
  virtual errors::Result<std::string> GetUninstallCommand(std::string_view installationId) const = 0;
};

class Registry : public Store {
 public:
  // A store on `baseKey` (below HKEY_LOCAL_MACHINE) of the given registry.
  static Registry New(tarv::platform::registry::Registry store, std::string_view baseKey);
  // The same on the machine's registry (root from TARV_REGISTRY_ROOT).
  static errors::Result<Registry> New(std::string_view baseKey);

  const std::string& DeploymentsKey() const { return deploymentsKey_; }
  const std::string& CommonKey() const { return commonKey_; }
  const tarv::platform::registry::Registry& Platform() const { return store_; }

  // Names of all subkeys of `Deployments`; a missing `Deployments` key is an error.
  errors::Result<std::vector<std::string>> ListApplications() const override;
  // The identity values and the update configuration of one entry. A missing
  // `DownloadNow` reads as "always", a missing `DetectedVersion` as empty.
  errors::Result<ApplicationData> GetApplicationData(std::string_view installationId) const override;
  // Deletes the entry with all its subkeys; a missing entry is no error.
  errors::Error DeleteApplicationData(std::string_view installationId) const override;

  // Values of the entry key; writing creates the entry when it is missing.
  errors::Result<std::string> GetValue(std::string_view installationId, std::string_view name) const override;
  errors::Error SetValue(std::string_view installationId, std::string_view name,
                         std::string_view value) const override;
  // Values of the entry's `UpdateConfiguration` key; writing creates the keys when missing.
  errors::Result<std::string> GetValueUpdateConfig(std::string_view installationId,
                                                   std::string_view name) const override;
  errors::Error SetValueUpdateConfig(std::string_view installationId, std::string_view name,
                                     std::string_view value) const override;
  // Values of `Update Agent Common`, which is never created.
  errors::Result<std::string> GetCommonValue(std::string_view name) const override;
  errors::Error SetCommonValue(std::string_view name, std::string_view value) const override;

  // True when the package uninstall key "{id}" exists and its `DisplayName` equals the text exactly.
  errors::Result<bool> DoesUninstallKeyExist(std::string_view installationId,
                                             std::string_view displayName) const override;
  // `UninstallString` of the setup uninstall key "id_is1", as stored.
  errors::Result<std::string> GetUninstallCommand(std::string_view installationId) const override;

  // Registers an application at once: the entry appears with all its identity values in
  // one write (an existing entry gets them in one write), then its update configuration.
  errors::Error RegisterApplication(std::string_view installationId, const Registration& registration) const;

 private:
  Registry(tarv::platform::registry::Registry store, std::string deployments, std::string common)
      : store_(std::move(store)), deploymentsKey_(std::move(deployments)), commonKey_(std::move(common)) {}
  errors::Result<std::string> EntryKey(std::string_view installationId) const;
  errors::Result<std::string> GetString(const std::string& key, std::string_view name) const;
  errors::Error SetString(const std::string& key, std::string_view name, std::string_view value,
                          bool createKey) const;

  tarv::platform::registry::Registry store_;
  std::string deploymentsKey_;
  std::string commonKey_;
};

// An error of the platform registry as an agent error: a missing key or value carries the
// platform's file-not-found code (ENOENT), a value of another type reads as
// "unexpected key value type".
errors::Error FromPlatform(const tarv::platform::registry::Error& err);

// Checks that a name from outside data names exactly one key: not empty, no backslash or
// slash, no NUL, not "." or "..".
errors::Error CheckKeyName(std::string_view name);

}  // namespace renovo::registry
