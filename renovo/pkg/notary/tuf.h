// The client side of The Update Framework for one collection: it brings the
// trusted metadata up to date from the repository (root rotation, timestamp,
// snapshot, targets and delegated targets roles), refuses anything that is
// badly signed, expired, rolled back or of the wrong length or digest, and
// answers target look-ups. Verified metadata is kept in a cache folder; the
// cache is written only after a whole update has been verified, so a refused
// update leaves the trusted state as it was. Without a remote, or when the
// remote cannot be reached, answers come from the cache, which is verified
// again (expiry included) before use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/notary/metadata.h"

namespace renovo::notary {

// Metadata that failed a security check (signature, threshold, pin, expiry,
// version, length or digest). Other errors are faults of transport or cache.
extern const errors::Kind kMetadataRefused;

struct FetchResponse {
  long status = 0;
  std::string body;
};

// Fetches one metadata file by name ("root.json", "2.root.json",
// "targets/releases.json") reading at most maxBytes of its body.
using Fetcher = std::function<errors::Result<FetchResponse>(const std::string& fileName, int64_t maxBytes)>;

// Certificate ids (key ids of root keys) pinned per collection.
using TrustPins = std::map<std::string, std::vector<std::string>>;

struct FoundTarget {
  std::string name;
  std::string role;
  TargetFile file;
};

class Repository {
 public:
  // `remote` empty: answer from the cache only.
  Repository(std::string cacheDir, std::string collection, std::optional<Fetcher> remote, TrustPins pins);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // Brings the trusted metadata up to date once; later calls give the first outcome.
  // A refusal carries kMetadataRefused and names the role and the reason.
  errors::Error Update();

  // Searches the top-level targets role and then its delegations, in order.
  // The first call brings the metadata up to date.
  errors::Result<FoundTarget> GetTargetByName(const std::string& name);

 private:
  struct State;
  errors::Result<std::shared_ptr<State>> LoadCache(bool checkExpiry);
  errors::Result<std::shared_ptr<State>> UpdateFromRemote();
  errors::Result<Root> VerifyNewRoot(const std::string& raw, const Root* previous);
  errors::Result<Root> TrustedCachedRoot();
  errors::Result<Root> BootstrapRoot();
  errors::Result<const Targets*> Delegated(const Delegation& role, const Targets& parent);
  errors::Result<std::string> Fetch(const std::string& fileName, int64_t maxBytes);
  // No value when the repository does not have the file (404).
  errors::Result<std::optional<std::string>> FetchIfPresent(const std::string& fileName, int64_t maxBytes);
  std::string CachePath(const std::string& role) const;
  errors::Error WriteCache(const std::string& role, const std::string& raw) const;

  std::string cacheDir_, collection_;
  std::optional<Fetcher> remote_;
  TrustPins pins_;
  bool updated_ = false;
  errors::Error updateError_;
  std::shared_ptr<State> state_;
};

}  // namespace renovo::notary
