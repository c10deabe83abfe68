/*
 * Fetches named targets from an update repository and turns their metadata into plain Target
 * records. GetTargets opens a Repository through CreateRepo, which puts token authentication under
 * a fetch callback, then updates it once, looks up the names in the order given and passes the
 * custom data of those found to DecodeCustom. Failure has two levels: an error while opening the
 * repository or decoding custom data fails the call, while a failed update or look-up is logged
 * and shows only as fewer targets. A successful result may therefore be empty.
 */
#include "renovo/pkg/notary/notary.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"

namespace renovo::notary {
namespace {

using errors::Result;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string JsonTypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

}  // namespace

// Null custom data gives an empty Custom, not an error. Members with unknown names are skipped
// whatever their type; known ones must have the right type or the decoding stops.
Result<Custom> DecodeCustom(const nlohmann::json& custom) {
  Custom out;
  if (custom.is_null()) return out;
  if (!custom.is_object())
    return errors::Errorf("json: cannot unmarshal %s into custom data", JsonTypeName(custom));
  std::pair<const char*, std::string*> texts[] = {{"appid", &out.appID},
                                                  {"appname", &out.appName},
                                                  {"architecture", &out.architecture},
                                                  {"downloadurl", &out.downloadURL},
                                                  {"filename", &out.fileName},
                                                  {"os", &out.os},
                                                  {"track", &out.track},
                                                  {"version", &out.version}};
  for (const auto& [name, value] : custom.items()) {
    // Names that differ only in letter case fill the same field. The json object iterates in byte
    // order, so with both "VERSION" and "version" present the latter is read last and wins.
    const std::string key = Lower(name);
    if (value.is_null()) continue;
    if (key == "args") {
      if (!value.is_array()) {
        return errors::Errorf("json: cannot unmarshal %s into field Args of type []string",
                              JsonTypeName(value));
      }
      // Replaces the list of an earlier spelling: "ARGS" ["a"] followed by "args" ["b"] leaves
      // only "b".
      out.args.clear();
      for (const auto& arg : value) {
        if (!arg.is_string()) {
          return errors::Errorf("json: cannot unmarshal %s into field Args of type string",
                                JsonTypeName(arg));
        }
        out.args.push_back(arg.get<std::string>());
      }
      continue;
    }
    for (auto& [field, target] : texts) {
      if (key != field) continue;
      if (!value.is_string()) {
        return errors::Errorf("json: cannot unmarshal %s into field %s of type string", JsonTypeName(value),
                              name);
      }
      *target = value.get<std::string>();
    }
  }
  return out;
}

Result<std::unique_ptr<Repository>> CreateRepo(const std::string& serverURL, const std::string& trustDir,
                                               const TrustPins& certs,
                                               const std::optional<std::string>& caCertPem,
                                               const ClientOptions& options) {
  TokenAuthOptions auth;
  auth.transport.caPem = caCertPem ? caCertPem : options.systemRootsPem;
  auth.transport.connectTimeout = options.connectTimeout;
  auth.agentID = options.agentID;
  auth.retry = options.retry;
  auth.pingTimeout = options.pingTimeout;
  auto transport = TokenAuth(serverURL, kCollection, auth);
  if (!transport.ok()) return transport.error();
  std::optional<Fetcher> remote;
  if (*transport) {
    // A trailing slash of serverURL is kept, so the path then starts with "//v2/tarv/_trust/tuf/".
    const std::string base = serverURL + "/v2/" + kCollection + "/_trust/tuf/";
    // Captures by value, as the Repository keeps the callback after this function has returned.
    // Any HTTP status goes back as a response; only a failed round trip is an error.
    remote = [tripper = *transport, base](const std::string& file,
                                          int64_t maxBytes) -> Result<FetchResponse> {
      Request request;
      request.url = base + file;
      request.maxBodyBytes = maxBytes;
      auto response = tripper->RoundTrip(request);
      if (!response.ok()) return response.error();
      return FetchResponse{response->status, std::move(response->body)};
    };
  }
  return std::make_unique<Repository>(trustDir, kCollection, std::move(remote), certs);
}

Result<std::vector<Target>> GetTargets(const std::vector<std::string>& names, const std::string& trustDir,
                                       const std::string& serverURL, const TrustPins& certs,
                                       const std::optional<std::string>& caCertPem,
                                       const ClientOptions& options) {
  auto repo = CreateRepo(serverURL, trustDir, certs, caCertPem, options);
  if (!repo.ok()) return repo.error();
  std::vector<Target> out;
  // Every look-up would fail the same way: the failed update is told once.
  if (auto err = names.empty() ? errors::Error() : (*repo)->Update(); !err.ok()) {
    // The two kinds differ only in the log text; both end in an empty, successful result.
    if (errors::Is(err, kMetadataRefused)) {
      log::Errorf("%s Metadata refused: %s", "[Notary]:", err.Text());
    } else {
      log::Errorf("%s Error when updating trust data: %s", "[Notary]:", err.Text());
    }
    return out;
  }
  // A refused delegated role fails every target under it the same way: each refusal is told once,
  // with the first target it stopped.
  std::set<std::string> refusalsTold;
  for (const auto& name : names) {
    auto found = (*repo)->GetTargetByName(name);
    if (!found.ok()) {
      const std::string text = found.error().Text();
      // Other errors are logged for each name, because the short circuit keeps them out of the
      // set.
      if (!errors::Is(found.error(), kMetadataRefused) || refusalsTold.insert(text).second)
        log::Errorf("%s Error when getting target %s: %s", "[Notary]:", name, text);
      continue;
    }
    Target target;
    target.name = name;
    target.length = found->file.meta.length;
    // Digests of other algorithms are dropped; a missing one stays empty.
    for (const auto& [alg, digest] : found->file.meta.hashes) {
      if (Lower(alg) == "sha256") target.hashes.sha256 = digest;
      if (Lower(alg) == "sha512") target.hashes.sha512 = digest;
    }
    auto custom = DecodeCustom(found->file.custom);
    // One mistyped target discards those already collected in this call.
    if (!custom.ok()) return custom.error();
    target.custom = std::move(custom).value();
    out.push_back(std::move(target));
  }
  return out;
}

}  // namespace renovo::notary
