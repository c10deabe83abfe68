/*
 * Brings one collection's metadata to a verified state and finds targets in it. Update runs once
 * and fills state_, through UpdateFromRemote or, with no remote or an unreachable one, through
 * LoadCache. GetTargetByName then searches that state and pulls in delegated roles through
 * Delegated as it meets them. Trust flows one way: pins vouch for a root, the root's keys for
 * timestamp, snapshot and targets, the timestamp describes the snapshot file and the snapshot
 * describes the targets files. The checks must keep that order, as each relies on data verified
 * before it.
 */
#include "renovo/pkg/notary/tuf.h"

#include <algorithm>
#include <cctype>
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

// Root and timestamp are fetched before any verified metadata states their length, so they get
// this fixed cap; snapshot and targets files use the length listed for them.
constexpr int64_t kMaxRootOrTimestampBytes = 5 * 1024 * 1024;
// Bounds one update's walk along the root chain: starting from version 1 it stops at version 65,
// even if the repository has more.
constexpr int kMaxRootRotations = 64;
// The top-level role is depth 0, so a role at depth 8 is still searched for the name, but its own
// delegations are not followed.
constexpr int kMaxDelegationDepth = 8;
// Counts matching delegations over a whole look-up, not per role; further ones are skipped without
// an error. With the depth limit it ends a search among roles that delegate in a circle.
constexpr int kMaxDelegatedRoles = 64;

Error Refuse(const std::string& text) {
  return errors::WrapKind(kMetadataRefused, "", errors::New(text));
}
Error Refuse(const MetaError& e) {
  return Refuse(e.message);
}

// "2.root.json" -> "root", "targets/releases.json" -> "targets/releases".
std::string RoleOf(std::string fileName) {
  if (fileName.size() > 5 && fileName.compare(fileName.size() - 5, 5, ".json") == 0)
    fileName.resize(fileName.size() - 5);
  const auto dot = fileName.find('.');
  // Only a name that starts with a digit loses its part up to the first dot, so "2.root" becomes
  // "root" while "targets/v1.2" keeps its dot.
  if (dot != std::string::npos && std::isdigit(static_cast<unsigned char>(fileName[0])))
    fileName.erase(0, dot + 1);
  return fileName;
}

TimePoint Now() {
  return std::chrono::system_clock::now();
}

// Delegated role names become paths in the cache, so only plain names are accepted.
bool IsSafeRoleName(const std::string& name) {
  // The prefix test comes first and guarantees a non-empty name for back(). "targets/releases"
  // passes; "targets/", "targets/a//b" and "targets/../root" do not.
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
  // Keyed by full role name and filled as look-ups need it. Map nodes do not move on insertion, so
  // the pointers Delegated returns stay valid while a search adds further roles.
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
  // A delegated role such as "targets/releases" lands in a targets subfolder beside targets.json,
  // and "3.root" gives 3.root.json, the archived copy of one root version.
  return (fs::path(cacheDir_) / "tuf" / collection_ / "metadata" / (role + ".json")).string();
}

Error Repository::WriteCache(const std::string& role, const std::string& raw) const {
  const fs::path path = CachePath(role);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return errors::FromCode(ec.value(), "failed to create metadata cache: " + ec.message());
  // Written beside the final file and then renamed over it, so a reader does not find a
  // half-written file under the real name. The inner block closes the stream before the rename.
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

Result<std::optional<std::string>> Repository::FetchIfPresent(const std::string& fileName, int64_t maxBytes) {
  // remote_ must be set: Update and Delegated test it before any path that leads here.
  auto response = (*remote_)(fileName, maxBytes);
  // An oversized body breaks the stated limit, so it is a refusal and not an outage: Update must
  // not cover it with an answer from the cache.
  if (!response.ok() && errors::Is(response.error(), kBodyTooLarge)) {
    return Refuse(errors::Sprintf("%s: %s is longer than the %d bytes the metadata allows", RoleOf(fileName),
                                  fileName, maxBytes));
  }
  if (!response.ok()) return errors::WrapKind(kUnreachable, "", response.error());
  // 404 has its own answer because a missing next root ends the rotation; another status, such as
  // 503, counts as unreachable.
  if (response->status == 404) return std::optional<std::string>();
  if (response->status != 200) {
    return errors::WrapKind(kUnreachable, "",
                            errors::Errorf("fetching %s: server answered %d", fileName, response->status));
  }
  return std::optional<std::string>(std::move(response->body));
}

Result<std::string> Repository::Fetch(const std::string& fileName, int64_t maxBytes) {
  auto fetched = FetchIfPresent(fileName, maxBytes);
  if (!fetched.ok()) return fetched.error();
  // For a file that has to exist, 404 counts as unreachable, so Update may answer from the cache.
  if (!fetched->has_value()) {
    return errors::WrapKind(kUnreachable, "", errors::Errorf("fetching %s: server answered 404", fileName));
  }
  return std::move(*std::move(fetched).value());
}

// A root that starts a chain of trust is trusted when it is well formed, meets
// its own root threshold and is signed by a pinned root key. A root that
// replaces a trusted one must carry the next version number and meet both the
// previous root's threshold and its own; the pins vouch for the start of the
// chain only, so the repository owner can retire a pinned key.
Result<Root> Repository::VerifyNewRoot(const std::string& raw, const Root* previous) {
  auto parsed = ParseRoot(raw);
  if (!parsed.ok()) return Refuse(parsed.error);
  Root& root = *parsed.value;
  const auto now = Now();
  if (previous != nullptr) {
    // The previous root's keys judge the new file first, so new keys cannot vouch for themselves
    // alone.
    if (auto e = VerifyThreshold(root.document, previous->keys, previous->roles.at("root"), "root", now)) {
      return Refuse(e->message + " (previous root)");
    }
    // Exactly one step at a time: after version 3 only 4 is accepted; 5 is refused, and so is 3
    // again.
    if (root.version != previous->version + 1) {
      return Refuse(errors::Sprintf("root version %d does not follow trusted version %d", root.version,
                                    previous->version));
    }
  }
  if (auto e = VerifyThreshold(root.document, root.keys, root.roles.at("root"), "root", now))
    return Refuse(*e);
  if (previous != nullptr) return std::move(root);
  const auto pinned = pins_.find(collection_);
  if (pinned == pins_.end() || pinned->second.empty()) {
    return Refuse("root: no trusted certificate ids are pinned for " + collection_);
  }
  // Only keys of the root role can match a pin, so a pinned id listed for another role does not
  // help. An id without a key in the file is skipped, since at() would throw.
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

// The cached root, trusted either by a pin of its own or through the cached
// chain of root versions from a pinned one.
Result<Root> Repository::TrustedCachedRoot() {
  const auto latestRaw = ReadFile(CachePath("root"));
  if (!latestRaw) return errors::New("no trusted metadata in the cache for " + collection_);
  auto direct = VerifyNewRoot(*latestRaw, nullptr);
  if (direct.ok()) return direct;
  const auto latest = ParseRoot(*latestRaw);
  if (!latest.ok()) return direct.error();
  std::vector<int64_t> versions;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(CachePath("root")).parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.find('.');
    // Takes names such as 12.root.json and leaves out root.json itself, whose part from the first
    // dot is ".json". At most 18 digits are allowed, which fit an int64_t, so stoll cannot
    // overflow.
    if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".root.json" || dot > 18 ||
        !std::all_of(name.begin(), name.begin() + dot, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    versions.push_back(std::stoll(name.substr(0, dot)));
  }
  // Numeric order matters: as text, 10 would sort before 9 and break the version sequence.
  std::sort(versions.begin(), versions.end());
  std::optional<Root> chain;
  for (const int64_t version : versions) {
    if (version > latest.value->version) break;
    const auto raw = ReadFile(CachePath(std::to_string(version) + ".root"));
    if (!raw) continue;
    // Until a chain exists, each file is tried as a pinned start and failures are skipped; after
    // that each must succeed the one before it. With files 1 to 4 and a pin that matches only 2, 1
    // is skipped, 2 starts the chain and 3 and 4 must follow from it.
    auto next = VerifyNewRoot(*raw, chain ? &*chain : nullptr);
    if (next.ok()) {
      chain = std::move(next).value();
    } else if (chain) {
      return next.error();
    }
  }
  // The walk must end on exactly the bytes of root.json; otherwise the archived chain proves
  // nothing about it and the refusal of the direct check is reported.
  if (!chain || chain->raw != *latestRaw) return direct.error();
  return std::move(*chain);
}

// A first root from the repository. When the current root no longer lists a
// pinned key (the owner retired it), the chain is walked from the first version.
Result<Root> Repository::BootstrapRoot() {
  auto raw = Fetch("root.json", kMaxRootOrTimestampBytes);
  if (!raw.ok()) return raw.error();
  auto root = VerifyNewRoot(*raw, nullptr);
  if (root.ok() || !errors::Is(root.error(), kMetadataRefused)) return root;
  auto first = FetchIfPresent("1.root.json", kMaxRootOrTimestampBytes);
  if (!first.ok() || !first->has_value()) return root.error();
  auto start = VerifyNewRoot(**first, nullptr);
  if (!start.ok()) return root.error();
  // This first version is only the start; UpdateFromRemote then follows the chain up to the
  // current root.
  return start;
}

// Rebuilds the top-level state from the cache; delegated roles are left to Delegated. With
// checkExpiry false, expired but properly signed metadata is accepted, because UpdateFromRemote
// needs its keys and versions only as a base for comparison.
Result<std::shared_ptr<Repository::State>> Repository::LoadCache(bool checkExpiry) {
  auto state = std::make_shared<State>();
  const auto now = Now();
  auto root = TrustedCachedRoot();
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
  if (auto e = CheckListedVersion(ts.value->snapshot, snap.value->version, "snapshot")) return Refuse(*e);
  if (auto e = VerifyThreshold(snap.value->document, r.keys, r.roles.at("snapshot"), "snapshot", now)) {
    return Refuse(*e);
  }
  const auto targetsMeta = snap.value->meta.find("targets");
  if (targetsMeta == snap.value->meta.end()) return Refuse("snapshot does not list targets");
  if (auto e = CheckFileMeta(*targetsRaw, targetsMeta->second, "targets")) return Refuse(*e);
  if (auto e = CheckListedVersion(targetsMeta->second, targets.value->version, "targets")) return Refuse(*e);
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
  // A damaged timestamp, snapshot or targets file does not cost the trusted root: it is kept, so
  // new roots must follow from it and trust does not start again from a pin.
  std::optional<Root> trustedRoot;
  if (cached.ok()) {
    trustedRoot = (*cached)->root;
  } else if (auto r = TrustedCachedRoot(); r.ok()) {
    trustedRoot = std::move(r).value();
  }

  auto state = std::make_shared<State>();
  if (trustedRoot) {
    state->root = *trustedRoot;
  } else {
    auto root = BootstrapRoot();
    if (!root.ok()) return root.error();
    state->root = std::move(root).value();
  }
  // Every root of the chain is kept, so that a later start can walk it from a pinned one.
  std::vector<std::pair<int64_t, std::string>> rootChain{{state->root.version, state->root.raw}};
  // Asks for the version after the trusted one until the repository has none. From version 3 with
  // 4 and 5 published, it requests 4, 5 and 6, and the 404 for 6 ends the loop.
  for (int i = 0; i < kMaxRootRotations; ++i) {
    const std::string next = std::to_string(state->root.version + 1) + ".root.json";
    auto raw = FetchIfPresent(next, kMaxRootOrTimestampBytes);
    if (!raw.ok()) return raw.error();
    if (!raw->has_value()) break;
    auto root = VerifyNewRoot(**raw, &state->root);
    if (!root.ok()) return root.error();
    state->root = std::move(root).value();
    rootChain.emplace_back(state->root.version, state->root.raw);
  }
  const Root& root = state->root;
  // Checked only after the walk: an expired root in the middle is accepted as long as it leads to
  // a current one.
  if (auto e = CheckExpiry(root, "root", now)) return Refuse(*e);

  // Versions of the cache guard against rollback unless the role's keys changed.
  auto previousVersion = [&](const std::string& role, auto member) -> int64_t {
    // Without a usable cache, or after a change of the role's keys or threshold, the answer is 0,
    // which lets the callers' "less than" tests pass for versions from 0 up. `member` picks the
    // State field whose version is read.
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
  // An equal version is accepted, since nothing may have changed: with 12 cached, 12 passes and 11
  // is refused.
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
  if (auto e = CheckListedVersion(state->timestamp.snapshot, snap.value->version, "snapshot")) {
    return Refuse(*e);
  }
  if (const int64_t old = previousVersion("snapshot", &State::snapshot); snap.value->version < old) {
    return Refuse(errors::Sprintf("snapshot version rollback from %d to %d", old, snap.value->version));
  }
  // Guards the files the snapshot lists, delegated roles included: if the cache knew
  // targets/releases at 7 and the new snapshot lists 6, it is refused. The comparison needs a
  // version on both sides.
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
  if (auto e = CheckListedVersion(targetsMeta->second, targets.value->version, "targets")) return Refuse(*e);
  if (const int64_t old = previousVersion("targets", &State::targets); targets.value->version < old) {
    return Refuse(errors::Sprintf("targets version rollback from %d to %d", old, targets.value->version));
  }
  if (auto e = CheckExpiry(*targets.value, "targets", now)) return Refuse(*e);
  state->targets = std::move(*targets.value);

  // Everything verified: only now does the cache change.
  for (const auto& [version, raw] : rootChain) {
    if (auto err = WriteCache(std::to_string(version) + ".root", raw); !err.ok()) return err;
  }
  for (auto [name, raw] : {std::pair<const char*, const std::string*>{"root", &state->root.raw},
                           {"timestamp", &state->timestamp.raw},
                           {"snapshot", &state->snapshot.raw},
                           {"targets", &state->targets.raw}}) {
    if (auto err = WriteCache(name, *raw); !err.ok()) return err;
  }
  return state;
}

Error Repository::Update() {
  // The flag is set before the work, so a failure is remembered too: later calls return the stored
  // error without another attempt.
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
  // Reached only when the remote was unreachable; another error, such as a failed cache write, has
  // already ended the update. Expiry is enforced here because this state will answer look-ups.
  auto cached = LoadCache(true);
  if (!cached.ok()) return updateError_ = errors::Errorf("%s; %w", fresh.error().Text(), cached.error());
  state_ = std::move(cached).value();
  return {};
}

// Loads a delegated role on first use, so Update must have succeeded before. The snapshot entry
// limits and checks the file, while the keys and threshold come from the parent's delegation.
Result<const Targets*> Repository::Delegated(const Delegation& role, const Targets& parent) {
  if (const auto known = state_->delegated.find(role.name); known != state_->delegated.end())
    return &known->second;
  if (!IsSafeRoleName(role.name)) return Refuse("invalid delegated role name " + role.name);
  const auto meta = state_->snapshot.meta.find(role.name);
  if (meta == state_->snapshot.meta.end()) return Refuse("snapshot does not list " + role.name);
  std::string raw;
  bool fromRemote = false;
  if (remote_) {
    // Any fetch error, a 404 included, falls through to the cached copy, which then faces the same
    // checks as a fresh one.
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
  if (auto e = CheckListedVersion(meta->second, parsed.value->version, role.name)) return Refuse(*e);
  if (auto e = CheckExpiry(*parsed.value, role.name, now)) return Refuse(*e);
  if (fromRemote) {
    if (auto err = WriteCache(role.name, raw); !err.ok()) return err;
  }
  auto [it, inserted] = state_->delegated.emplace(role.name, std::move(*parsed.value));
  return &it->second;
}

Result<FoundTarget> Repository::GetTargetByName(const std::string& name) {
  if (auto err = Update(); !err.ok()) return err;
  // Depth-first through the delegations in their listed order; the first role
  // that has the name answers.
  int visited = 0;
  // std::function lets the lambda call itself by name. An empty optional means the name is not in
  // this branch and the search goes on, while an error ends the whole search.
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
      // An error or a hit goes straight up; only an empty result moves on to the next sibling.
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
