/*
 * Reads the signed JSON documents of a repository and checks them against keys, time, length,
 * checksums and version. The four role parsers share one path: Parse lets ReadCommon handle the
 * envelope and common fields, then runs the role's own fill function, and turns exceptions into an
 * error message. Parsing verifies neither signatures nor expiry, so a caller has to run
 * VerifyThreshold and CheckExpiry on the result. VerifyThreshold narrows the keys to those of the
 * role before ValidSigners counts them. The check functions return no value when the check passes.
 */
#include "renovo/pkg/notary/metadata.h"

#include <cctype>
#include <ctime>
#include <set>

#include "renovo/pkg/notary/canonical_json.h"

namespace renovo::notary {
namespace {

using json = nlohmann::json;

// Thrown only inside this unit while walking a document; turned into MetaError below.
struct Malformed {
  std::string what;
};

// Returns a reference into object, which has to stay alive. The contains test must come first,
// since [] on a const object with an absent name is undefined.
const json& Member(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) throw Malformed{std::string("missing \"") + name + "\""};
  return object[name];
}

std::string Text(const json& object, const char* name) {
  const json& v = Member(object, name);
  if (!v.is_string()) throw Malformed{std::string("\"") + name + "\" is not a text"};
  return v.get<std::string>();
}

int64_t Integer(const json& object, const char* name) {
  const json& v = Member(object, name);
  // A number written as 3.0 is parsed as floating point and is refused here.
  if (!v.is_number_integer()) throw Malformed{std::string("\"") + name + "\" is not an integer"};
  return v.get<int64_t>();
}

FileMeta ReadFileMeta(const json& object) {
  FileMeta out;
  out.length = Integer(object, "length");
  if (out.length < 0) throw Malformed{"negative length"};
  const json& hashes = Member(object, "hashes");
  if (!hashes.is_object()) throw Malformed{"\"hashes\" is not an object"};
  // Digests are stored as raw bytes so that CheckFileMeta can compare them directly with Sha256
  // and Sha512. Unknown algorithm names are kept here and skipped there.
  for (const auto& [alg, value] : hashes.items()) {
    if (!value.is_string()) throw Malformed{"hash is not a text"};
    const auto raw = Base64Decode(value.get<std::string>());
    if (!raw) throw Malformed{"hash is not base64"};
    out.hashes[alg] = *raw;
  }
  // The version is optional; when it is absent, CheckListedVersion accepts any version.
  if (object.contains("version")) out.version = Integer(object, "version");
  return out;
}

RoleKeys ReadRoleKeys(const json& object) {
  RoleKeys out;
  const json& ids = Member(object, "keyids");
  if (!ids.is_array()) throw Malformed{"\"keyids\" is not a list"};
  for (const auto& id : ids) {
    if (!id.is_string()) throw Malformed{"key id is not a text"};
    out.keyIds.push_back(id.get<std::string>());
  }
  const int64_t threshold = Integer(object, "threshold");
  // A threshold of 0 would let a document without signatures pass. The upper bound also makes the
  // cast to int below lossless.
  if (threshold < 1 || threshold > 1000) throw Malformed{"threshold out of range"};
  out.threshold = static_cast<int>(threshold);
  return out;
}

// Keys are accepted only under their true id, so a listing cannot claim
// another key's id; unreadable keys are left out (a threshold then fails).
std::map<std::string, PublicKey> ReadKeys(const json& object) {
  if (!object.is_object()) throw Malformed{"\"keys\" is not an object"};
  std::map<std::string, PublicKey> out;
  for (const auto& [id, key] : object.items()) {
    std::string why;
    auto parsed = ParsePublicKey(key, &why);
    if (parsed && parsed->id == id) out.emplace(id, std::move(*parsed));
  }
  return out;
}

// Fills the fields that all roles share and throws Malformed, or a JSON exception from the parser,
// at the first problem.
void ReadCommon(const std::string& raw, const char* type, Common& out) {
  out.raw = raw;
  out.document = json::parse(raw);
  const json& body = Member(out.document, "signed");
  if (!Member(out.document, "signatures").is_array()) throw Malformed{"\"signatures\" is not a list"};
  // Keeps a document of one role from being read as another: a Snapshot document given to
  // ParseRoot ends in "malformed Root metadata: not Root metadata".
  if (Text(body, "_type") != type) throw Malformed{std::string("not ") + type + " metadata"};
  out.version = Integer(body, "version");
  if (out.version < 1) throw Malformed{"version below 1"};
  const auto expires = ParseRfc3339(Text(body, "expires"));
  if (!expires) throw Malformed{"unreadable expiry"};
  out.expires = *expires;
}

// T needs the members of Common, as ReadCommon fills them through a Common reference. Fill gets
// the "signed" body and the same object, and reports problems by throwing.
template <typename T, typename Fill>
Checked<T> Parse(const std::string& raw, const char* type, Fill fill) {
  Checked<T> out;
  try {
    T meta;
    ReadCommon(raw, type, meta);
    // ReadCommon has made sure that "signed" exists; on a non-const document, [] would otherwise
    // insert a null member.
    fill(meta.document["signed"], meta);
    // Set only after fill has succeeded, so an error does not come with a half-filled value.
    out.value = std::move(meta);
  } catch (const Malformed& m) {
    out.error.message = std::string("malformed ") + type + " metadata: " + m.what;
  } catch (const json::exception& e) {
    out.error.message = std::string("malformed ") + type + " metadata: " + e.what();
  }
  return out;
}

// Reads exactly n digits from pos, or gives -1 if one is not a digit or lies past the end.
int Digits(const std::string& s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<TimePoint> ParseRfc3339(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  struct tm parts {};
  // struct tm counts years from 1900 and months from 0. A -1 from Digits stays negative after the
  // subtraction, so the range check below catches it.
  parts.tm_year = Digits(s, 0, 4) - 1900;
  parts.tm_mon = Digits(s, 5, 2) - 1;
  parts.tm_mday = Digits(s, 8, 2);
  parts.tm_hour = Digits(s, 11, 2);
  parts.tm_min = Digits(s, 14, 2);
  parts.tm_sec = Digits(s, 17, 2);
  // Years before 1900 are refused too. Second 60 is let through for leap seconds, and timegm
  // carries it into the next minute.
  if (parts.tm_year < 0 || parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour < 0 || parts.tm_hour > 23 || parts.tm_min < 0 || parts.tm_min > 59 || parts.tm_sec < 0 ||
      parts.tm_sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // The fraction is checked for form but not used: "30.5Z" and "30Z" give the same time. A dot
    // without digits is refused.
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    // Exactly six characters are left at this point, so both digit pairs lie inside the string.
    const int h = Digits(s, pos + 1, 2), m = Digits(s, pos + 4, 2);
    if (h < 0 || m < 0) return std::nullopt;
    offset = (s[pos] == '+' ? 1 : -1) * (h * 3600L + m * 60L);
  } else {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: 11:15:30+01:00 has offset 3600 and becomes 10:15:30 UTC.
  return std::chrono::system_clock::from_time_t(timegm(&parts) - offset);
}

// A plain prefix test on characters, not on path parts: "app" matches both "app/x" and "apple". An
// empty prefix matches every name, and a delegation without paths matches none.
bool Delegation::Matches(const std::string& targetName) const {
  for (const auto& prefix : paths) {
    if (targetName.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

Checked<Root> ParseRoot(const std::string& raw) {
  return Parse<Root>(raw, "Root", [](const json& body, Root& root) {
    root.keys = ReadKeys(Member(body, "keys"));
    const json& roles = Member(body, "roles");
    // All four roles must be present, or the whole document is refused; further roles are ignored.
    for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
      root.roles[name] = ReadRoleKeys(Member(roles, name));
    }
  });
}

Checked<Timestamp> ParseTimestamp(const std::string& raw) {
  return Parse<Timestamp>(raw, "Timestamp", [](const json& body, Timestamp& ts) {
    ts.snapshot = ReadFileMeta(Member(Member(body, "meta"), "snapshot"));
  });
}

Checked<Snapshot> ParseSnapshot(const std::string& raw) {
  return Parse<Snapshot>(raw, "Snapshot", [](const json& body, Snapshot& snap) {
    const json& meta = Member(body, "meta");
    if (!meta.is_object()) throw Malformed{"\"meta\" is not an object"};
    for (const auto& [role, entry] : meta.items()) snap.meta[role] = ReadFileMeta(entry);
  });
}

Checked<Targets> ParseTargets(const std::string& raw) {
  return Parse<Targets>(raw, "Targets", [](const json& body, Targets& t) {
    const json& targets = Member(body, "targets");
    if (!targets.is_object()) throw Malformed{"\"targets\" is not an object"};
    for (const auto& [name, entry] : targets.items()) {
      TargetFile file;
      file.meta = ReadFileMeta(entry);
      if (entry.contains("custom")) file.custom = entry["custom"];
      t.targets.emplace(name, std::move(file));
    }
    // An explicit null counts the same as no delegations.
    if (body.contains("delegations") && !body["delegations"].is_null()) {
      const json& delegations = body["delegations"];
      t.delegationKeys = ReadKeys(Member(delegations, "keys"));
      const json& roles = Member(delegations, "roles");
      if (!roles.is_array()) throw Malformed{"delegated \"roles\" is not a list"};
      for (const auto& role : roles) {
        Delegation d;
        d.name = Text(role, "name");
        // The key ids and threshold stand beside the name in the same object, so the role itself
        // is passed on.
        d.keys = ReadRoleKeys(role);
        if (role.contains("paths")) {
          for (const auto& p : Member(role, "paths")) {
            if (!p.is_string()) throw Malformed{"delegated path is not a text"};
            d.paths.push_back(p.get<std::string>());
          }
        }
        t.delegations.push_back(std::move(d));
      }
    }
  });
}

// Returns the ids of the keys with a good signature, each at most once. Entries that are badly
// formed, name an unknown key or fail the check are skipped, so they don't spoil the others.
std::vector<std::string> ValidSigners(const json& envelope, const std::map<std::string, PublicKey>& keys,
                                      TimePoint now) {
  std::vector<std::string> out;
  // The message is rebuilt from the parsed body, so white space and member order in the received
  // text don't matter. at() throws if the member is absent, which ReadCommon rules out for parsed
  // documents.
  const std::string message = Canonical(envelope.at("signed"));
  // One key listed both bare and in a certificate has two ids but the same material. Tracking both
  // sets makes it count once towards a threshold.
  std::set<std::string> seen, seenMaterial;
  for (const auto& sig : envelope.at("signatures")) {
    if (!sig.is_object() || !sig.contains("keyid") || !sig["keyid"].is_string() || !sig.contains("method") ||
        !sig["method"].is_string() || !sig.contains("sig") || !sig["sig"].is_string()) {
      continue;
    }
    const std::string id = sig["keyid"].get<std::string>();
    const auto key = keys.find(id);
    if (key == keys.end() || seen.count(id) != 0 || seenMaterial.count(key->second.material) != 0 ||
        !key->second.ValidAt(now)) {
      continue;
    }
    const auto raw = Base64Decode(sig["sig"].get<std::string>());
    if (raw && key->second.Verify(sig["method"].get<std::string>(), message, *raw)) {
      // Recorded only after a good signature, so a bad entry does not block a later good one from
      // the same key.
      seen.insert(id);
      seenMaterial.insert(key->second.material);
      out.push_back(id);
    }
  }
  return out;
}

std::optional<MetaError> VerifyThreshold(const json& envelope, const std::map<std::string, PublicKey>& keys,
                                         const RoleKeys& role, const std::string& roleName, TimePoint now) {
  // As a map, this collapses ids that the role lists twice. Ids without a usable key drop out and
  // simply can't add to the count.
  std::map<std::string, PublicKey> roleKeys;
  for (const auto& id : role.keyIds) {
    const auto key = keys.find(id);
    if (key != keys.end()) roleKeys.emplace(id, key->second);
  }
  const size_t valid = ValidSigners(envelope, roleKeys, now).size();
  // The lower bound is tested again because role may not come from ReadRoleKeys. It also keeps a
  // negative threshold out of the unsigned comparison.
  if (role.threshold < 1 || valid < static_cast<size_t>(role.threshold)) {
    return MetaError{"valid signatures did not meet threshold for " + roleName + ": " +
                     std::to_string(valid) + " of " + std::to_string(role.threshold)};
  }
  return std::nullopt;
}

std::optional<MetaError> CheckExpiry(const Common& meta, const std::string& roleName, TimePoint now) {
  // A document is still accepted at the exact moment of expiry.
  if (now > meta.expires) return MetaError{roleName + " metadata expired"};
  return std::nullopt;
}

std::optional<MetaError> CheckFileMeta(const std::string& bytes, const FileMeta& expected,
                                       const std::string& what) {
  // The length is compared first, so content of the wrong size is refused without hashing it.
  if (static_cast<int64_t>(bytes.size()) != expected.length) {
    return MetaError{what + ": length mismatch, expected " + std::to_string(expected.length) + ", got " +
                     std::to_string(bytes.size())};
  }
  bool known = false;
  // Every supported digest has to match: a good sha256 does not make up for a wrong sha512.
  for (const auto& [alg, digest] : expected.hashes) {
    std::string actual;
    if (alg == "sha256") {
      actual = Sha256(bytes);
    } else if (alg == "sha512") {
      actual = Sha512(bytes);
    } else {
      continue;
    }
    known = true;
    if (actual != digest) return MetaError{what + ": " + alg + " checksum mismatch"};
  }
  // With no hashes, or only unknown algorithms, nothing was compared beyond the length, so that
  // counts as a failure.
  if (!known) return MetaError{what + ": no supported checksum"};
  return std::nullopt;
}

// The versions must be equal, not just recent enough: with 5 listed, both 4 and 6 are refused.
std::optional<MetaError> CheckListedVersion(const FileMeta& listed, int64_t actual, const std::string& role) {
  if (listed.version && *listed.version != actual) {
    return MetaError{role + ": version " + std::to_string(actual) + " is not the listed version " +
                     std::to_string(*listed.version)};
  }
  return std::nullopt;
}

}  // namespace renovo::notary
