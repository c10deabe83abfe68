#include "renovo/pkg/notary/tuf.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/notary/transport.h"

namespace renovo::notary {

const errors::Kind kMetadataRefused{"MetadataRefused"};

namespace {

namespace fs = std::filesystem;
using errors::Error;
using errors::Result;

const errors::Kind kUnreachable{"RepositoryUnreachable"};

constexpr int64_t kMaxRootOrTimestampBytes = 5 * 1024 * 1024;
constexpr int kMaxRootRotations = 64;
constexpr int kMaxDelegationDepth = 8;
constexpr int kMaxDelegatedRoles = 64;

Error Refuse(const std::string& text) {
  return errors::WrapKind(kMetadataRefused, "", errors::New(text));
}
Error Refuse(const MetaError& e) {
  return Refuse(e.message);
}

TimePoint Now() {
  return std::chrono::system_clock::now();
}

// Delegated role names become paths in the cache, so only plain names are accepted.
bool IsSafeRoleName(const std::string& name) {
  if (name.rfind("targets/", 0) != 0 || name.size() > 255 || name.back() == '/') return false;
  if (name.find("//") != std::string::npos || name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.';
  });
}

bool SameKeys(const Root& a, const Root& b, const std::string& role) {
  auto ids = [](const Root& r, const std::string& name) {
    std::set<std::string> s(r.roles.at(name).keyIds.begin(), r.roles.at(name).keyIds.end());
    return s;
  };
  return ids(a, role) == ids(b, role) && a.roles.at(role).threshold == b.roles.at(role).threshold;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

struct Repository::State {
  Root root;
  Timestamp timestamp;
  Snapshot snapshot;
  Targets targets;
  std::map<std::string, Targets> delegated;
};

Repository::Repository(std::string cacheDir, std::string collection, std::optional<Fetcher> remote,
                       TrustPins pins)
    : cacheDir_(std::move(cacheDir)),
      collection_(std::move(collection)),
      remote_(std::move(remote)),
      pins_(std::move(pins)) {}

Repository::~Repository() = default;

std::string Repository::CachePath(const std::string& role) const {
  return (fs::path(cacheDir_) / "tuf" / collection_ / "metadata" / (role + ".json")).string();
}

Error Repository::WriteCache(const std::string& role, const std::string& raw) const {
  const fs::path path = CachePath(role);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return errors::FromCode(ec.value(), "failed to create metadata cache: " + ec.message());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (!out) return errors::New("failed to write metadata cache " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) return errors::FromCode(ec.value(), "failed to write metadata cache: " + ec.message());
  return {};
}

Result<std::string> Repository::Fetch(const std::string& fileName, int64_t maxBytes) {
  auto response = (*remote_)(fileName, maxBytes);
  if (!response.ok() && errors::Is(response.error(), kBodyTooLarge)) {
    return Refuse(fileName + ": longer than the " + std::to_string(maxBytes) + " bytes the metadata allows");
  }
  if (!response.ok()) return errors::WrapKind(kUnreachable, "", response.error());
  if (response->status != 200) {
    return errors::WrapKind(kUnreachable, "",
                            errors::Errorf("fetching %s: server answered %d", fileName, response->status));
  }
  return response->body;
}

// A root is trusted when it is well formed, meets its own root threshold, is
// signed by a pinned root key and, when it replaces a trusted root, also meets
// the previous root's threshold and carries the next version number.
Result<Root> Repository::VerifyNewRoot(const std::string& raw, const Root* previous) {
  auto parsed = ParseRoot(raw);
  if (!parsed.ok()) return Refuse(parsed.error);
  Root& root = *parsed.value;
  const auto now = Now();
  if (previous != nullptr) {
    if (auto e = VerifyThreshold(root.document, previous->keys, previous->roles.at("root"), "root", now)) {
      return Refuse(e->message + " (previous root)");
    }
    if (root.version != previous->version + 1) {
      return Refuse(errors::Sprintf("root version %d does not follow trusted version %d", root.version,
                                    previous->version));
    }
  }
  if (auto e = VerifyThreshold(root.document, root.keys, root.roles.at("root"), "root", now))
    return Refuse(*e);
  const auto pinned = pins_.find(collection_);
  if (pinned == pins_.end() || pinned->second.empty()) {
    return Refuse("no trusted certificate ids are pinned for " + collection_);
  }
  std::map<std::string, PublicKey> rootKeys;
  for (const auto& id : root.roles.at("root").keyIds) {
    if (root.keys.count(id) != 0) rootKeys.emplace(id, root.keys.at(id));
  }
  const auto signers = ValidSigners(root.document, rootKeys, now);
  const bool vouched = std::any_of(signers.begin(), signers.end(), [&](const std::string& id) {
    return std::find(pinned->second.begin(), pinned->second.end(), id) != pinned->second.end();
  });
  if (!vouched) return Refuse("root is not signed by a pinned certificate of " + collection_);
  return std::move(root);
}

Result<std::shared_ptr<Repository::State>> Repository::LoadCache(bool checkExpiry) {
  auto state = std::make_shared<State>();
  const auto now = Now();
  const auto rootRaw = ReadFile(CachePath("root"));
  if (!rootRaw) return errors::New("no trusted metadata in the cache for " + collection_);
  auto root = VerifyNewRoot(*rootRaw, nullptr);
  if (!root.ok()) return errors::Errorf("cached root: %w", root.error());
  state->root = std::move(root).value();

  const auto tsRaw = ReadFile(CachePath("timestamp"));
  const auto snapRaw = ReadFile(CachePath("snapshot"));
  const auto targetsRaw = ReadFile(CachePath("targets"));
  if (!tsRaw || !snapRaw || !targetsRaw) return errors::New("incomplete metadata cache for " + collection_);
  auto ts = ParseTimestamp(*tsRaw);
  auto snap = ParseSnapshot(*snapRaw);
  auto targets = ParseTargets(*targetsRaw);
  if (!ts.ok()) return Refuse(ts.error);
  if (!snap.ok()) return Refuse(snap.error);
  if (!targets.ok()) return Refuse(targets.error);
  const Root& r = state->root;
  if (auto e = VerifyThreshold(ts.value->document, r.keys, r.roles.at("timestamp"), "timestamp", now))
    return Refuse(*e);
  if (auto e = CheckFileMeta(*snapRaw, ts.value->snapshot, "snapshot")) return Refuse(*e);
  if (auto e = VerifyThreshold(snap.value->document, r.keys, r.roles.at("snapshot"), "snapshot", now)) {
    return Refuse(*e);
  }
  const auto targetsMeta = snap.value->meta.find("targets");
  if (targetsMeta == snap.value->meta.end()) return Refuse("snapshot does not list targets");
  if (auto e = CheckFileMeta(*targetsRaw, targetsMeta->second, "targets")) return Refuse(*e);
  if (auto e = VerifyThreshold(targets.value->document, r.keys, r.roles.at("targets"), "targets", now)) {
    return Refuse(*e);
  }
  if (checkExpiry) {
    for (auto [meta, name] : {std::pair<const Common*, const char*>{&r, "root"},
                              {&*ts.value, "timestamp"},
                              {&*snap.value, "snapshot"},
                              {&*targets.value, "targets"}}) {
      if (auto e = CheckExpiry(*meta, name, now)) return Refuse(*e);
    }
  }
  state->timestamp = std::move(*ts.value);
  state->snapshot = std::move(*snap.value);
  state->targets = std::move(*targets.value);
  return state;
}

Result<std::shared_ptr<Repository::State>> Repository::UpdateFromRemote() {
  const auto now = Now();
  // What the cache holds serves as the base for rotation and rollback checks;
  // an unusable cache is bootstrapped again from the pinned certificates.
  auto cached = LoadCache(false);
  std::optional<Root> trustedRoot;
  if (cached.ok()) {
    trustedRoot = (*cached)->root;
  } else if (auto raw = ReadFile(CachePath("root"))) {
    if (auto r = VerifyNewRoot(*raw, nullptr); r.ok()) trustedRoot = std::move(r).value();
  }

  auto state = std::make_shared<State>();
  if (trustedRoot) {
    state->root = *trustedRoot;
  } else {
    auto raw = Fetch("root.json", kMaxRootOrTimestampBytes);
    if (!raw.ok()) return raw.error();
    auto root = VerifyNewRoot(*raw, nullptr);
    if (!root.ok()) return root.error();
    state->root = std::move(root).value();
  }
  for (int i = 0; i < kMaxRootRotations; ++i) {
    const std::string next = std::to_string(state->root.version + 1) + ".root.json";
    auto response = (*remote_)(next, kMaxRootOrTimestampBytes);
    if (!response.ok()) return errors::WrapKind(kUnreachable, "", response.error());
    if (response->status == 404) break;
    if (response->status != 200) {
      return errors::WrapKind(kUnreachable, "",
                              errors::Errorf("fetching %s: server answered %d", next, response->status));
    }
    auto root = VerifyNewRoot(response->body, &state->root);
    if (!root.ok()) return root.error();
    state->root = std::move(root).value();
  }
  const Root& root = state->root;
  if (auto e = CheckExpiry(root, "root", now)) return Refuse(*e);

  // Versions of the cache guard against rollback unless the role's keys changed.
  auto previousVersion = [&](const std::string& role, auto member) -> int64_t {
    if (!cached.ok() || !SameKeys((*cached)->root, root, role)) return 0;
    return (cached.value().get()->*member).version;
  };

  auto tsRaw = Fetch("timestamp.json", kMaxRootOrTimestampBytes);
  if (!tsRaw.ok()) return tsRaw.error();
  auto ts = ParseTimestamp(*tsRaw);
  if (!ts.ok()) return Refuse(ts.error);
  if (auto e = VerifyThreshold(ts.value->document, root.keys, root.roles.at("timestamp"), "timestamp", now)) {
    return Refuse(*e);
  }
  if (const int64_t old = previousVersion("timestamp", &State::timestamp); ts.value->version < old) {
    return Refuse(errors::Sprintf("timestamp version rollback from %d to %d", old, ts.value->version));
  }
  if (auto e = CheckExpiry(*ts.value, "timestamp", now)) return Refuse(*e);
  state->timestamp = std::move(*ts.value);

  auto snapRaw = Fetch("snapshot.json", state->timestamp.snapshot.length);
  if (!snapRaw.ok()) return snapRaw.error();
  if (auto e = CheckFileMeta(*snapRaw, state->timestamp.snapshot, "snapshot")) return Refuse(*e);
  auto snap = ParseSnapshot(*snapRaw);
  if (!snap.ok()) return Refuse(snap.error);
  if (auto e = VerifyThreshold(snap.value->document, root.keys, root.roles.at("snapshot"), "snapshot", now)) {
    return Refuse(*e);
  }
  if (const int64_t old = previousVersion("snapshot", &State::snapshot); snap.value->version < old) {
    return Refuse(errors::Sprintf("snapshot version rollback from %d to %d", old, snap.value->version));
  }
  if (cached.ok() && SameKeys((*cached)->root, root, "snapshot")) {
    for (const auto& [role, meta] : (*cached)->snapshot.meta) {
      const auto now_meta = snap.value->meta.find(role);
      if (meta.version && now_meta != snap.value->meta.end() && now_meta->second.version &&
          *now_meta->second.version < *meta.version) {
        return Refuse("snapshot rolls back the version of " + role);
      }
    }
  }
  if (auto e = CheckExpiry(*snap.value, "snapshot", now)) return Refuse(*e);
  state->snapshot = std::move(*snap.value);

  const auto targetsMeta = state->snapshot.meta.find("targets");
  if (targetsMeta == state->snapshot.meta.end()) return Refuse("snapshot does not list targets");
  auto targetsRaw = Fetch("targets.json", targetsMeta->second.length);
  if (!targetsRaw.ok()) return targetsRaw.error();
  if (auto e = CheckFileMeta(*targetsRaw, targetsMeta->second, "targets")) return Refuse(*e);
  auto targets = ParseTargets(*targetsRaw);
  if (!targets.ok()) return Refuse(targets.error);
  if (auto e =
          VerifyThreshold(targets.value->document, root.keys, root.roles.at("targets"), "targets", now)) {
    return Refuse(*e);
  }
  if (const int64_t old = previousVersion("targets", &State::targets); targets.value->version < old) {
    return Refuse(errors::Sprintf("targets version rollback from %d to %d", old, targets.value->version));
  }
  if (auto e = CheckExpiry(*targets.value, "targets", now)) return Refuse(*e);
  state->targets = std::move(*targets.value);

  // Everything verified: only now does the cache change.
  for (auto [name, raw] : {std::pair<const char*, const std::string*>{"root", &state->root.raw},
                           {"timestamp", &state->timestamp.raw},
                           {"snapshot", &state->snapshot.raw},
                           {"targets", &state->targets.raw}}) {
    if (auto err = WriteCache(name, *raw)) return err;
  }
  return state;
}

Error Repository::EnsureUpdated() {
  if (updated_) return updateError_;
  updated_ = true;
  if (!remote_) {
    auto cached = LoadCache(true);
    if (!cached.ok()) return updateError_ = cached.error();
    state_ = std::move(cached).value();
    return {};
  }
  auto fresh = UpdateFromRemote();
  if (fresh.ok()) {
    state_ = std::move(fresh).value();
    return {};
  }
  // A repository that cannot be reached leaves the cache to answer; a refused
  // update does not.
  if (!errors::Is(fresh.error(), kUnreachable)) return updateError_ = fresh.error();
  auto cached = LoadCache(true);
  if (!cached.ok()) return updateError_ = errors::Errorf("%s; %w", fresh.error().Text(), cached.error());
  state_ = std::move(cached).value();
  return {};
}

Result<const Targets*> Repository::Delegated(const Delegation& role, const Targets& parent) {
  if (const auto known = state_->delegated.find(role.name); known != state_->delegated.end())
    return &known->second;
  if (!IsSafeRoleName(role.name)) return Refuse("invalid delegated role name " + role.name);
  const auto meta = state_->snapshot.meta.find(role.name);
  if (meta == state_->snapshot.meta.end()) return Refuse("snapshot does not list " + role.name);
  std::string raw;
  bool fromRemote = false;
  if (remote_) {
    auto fetched = Fetch(role.name + ".json", meta->second.length);
    if (fetched.ok()) {
      raw = std::move(fetched).value();
      fromRemote = true;
    }
  }
  if (!fromRemote) {
    auto cachedRaw = ReadFile(CachePath(role.name));
    if (!cachedRaw) return errors::New("no metadata for " + role.name);
    raw = std::move(*cachedRaw);
  }
  const auto now = Now();
  if (auto e = CheckFileMeta(raw, meta->second, role.name)) return Refuse(*e);
  auto parsed = ParseTargets(raw);
  if (!parsed.ok()) return Refuse(parsed.error);
  if (auto e = VerifyThreshold(parsed.value->document, parent.delegationKeys, role.keys, role.name, now)) {
    return Refuse(*e);
  }
  if (auto e = CheckExpiry(*parsed.value, role.name, now)) return Refuse(*e);
  if (fromRemote) {
    if (auto err = WriteCache(role.name, raw)) return err;
  }
  auto [it, inserted] = state_->delegated.emplace(role.name, std::move(*parsed.value));
  return &it->second;
}

Result<FoundTarget> Repository::GetTargetByName(const std::string& name) {
  if (auto err = EnsureUpdated()) return err;
  // Depth-first through the delegations in their listed order; the first role
  // that has the name answers.
  int visited = 0;
  std::function<Result<std::optional<FoundTarget>>(const Targets&, const std::string&, int)> search =
      [&](const Targets& role, const std::string& roleName, int depth) -> Result<std::optional<FoundTarget>> {
    if (const auto found = role.targets.find(name); found != role.targets.end()) {
      return std::optional<FoundTarget>(FoundTarget{name, roleName, found->second});
    }
    if (depth >= kMaxDelegationDepth) return std::optional<FoundTarget>();
    for (const auto& delegation : role.delegations) {
      if (!delegation.Matches(name) || ++visited > kMaxDelegatedRoles) continue;
      auto child = Delegated(delegation, role);
      if (!child.ok()) return child.error();
      auto inner = search(**child, delegation.name, depth + 1);
      if (!inner.ok() || inner->has_value()) return inner;
    }
    return std::optional<FoundTarget>();
  };
  auto found = search(state_->targets, "targets", 0);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return errors::Errorf("No trust data for %s", name);
  return std::move(**found);
}

}  // namespace renovo::notary
