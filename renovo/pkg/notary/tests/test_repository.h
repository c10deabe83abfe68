// Test fixture: an update repository on loopback HTTPS. Its metadata is signed
// by the signer script with real keys; switches make it misbehave in the ways
// the client must survive (token challenge, refused first token, 503 answers,
// ping status, a failing metadata file).
#pragma once

#include <nlohmann/json.hpp>

#include "renovo/pkg/notary/tests/test_server.h"

namespace renovo::testing {

// Keys and TLS material are made once per test program: key generation is the slow part.
struct Material {
  TempDir dir;
  nlohmann::json keyIds;
  std::string caPem, otherCaPem, certPem, keyPem, otherCertPem, otherKeyPem;
  Material() {
    RunSigner("tls " + (dir.path() / "tls").string());
    const std::string out = (dir.path() / "ids.json").string();
    std::system(
        ("python3 " + SignerScript() + " keys " + (dir.path() / "keys").string() + " > " + out).c_str());
    keyIds = nlohmann::json::parse(ReadText(out));
    caPem = ReadText(dir.path() / "tls/ca.pem");
    otherCaPem = ReadText(dir.path() / "tls/other-ca.pem");
    certPem = ReadText(dir.path() / "tls/server.pem");
    keyPem = ReadText(dir.path() / "tls/server.key");
    otherCertPem = ReadText(dir.path() / "tls/other-server.pem");
    otherKeyPem = ReadText(dir.path() / "tls/other-server.key");
  }
  std::filesystem::path keys() const { return dir.path() / "keys"; }
  std::string KeyId(const char* name) const { return keyIds[name].get<std::string>(); }
};

inline Material& SharedMaterial() {
  static Material m;
  return m;
}

class TestRepository {
 public:
  // otherAuthority: serve a certificate of the second test CA.
  explicit TestRepository(bool otherAuthority = false)
      : server_(otherAuthority ? SharedMaterial().otherCertPem : SharedMaterial().certPem,
                otherAuthority ? SharedMaterial().otherKeyPem : SharedMaterial().keyPem,
                [this](const Incoming& in) { return Handle(in); }) {}

  // Writes the metadata described by `state` (see the signer script).
  bool Publish(const nlohmann::json& state) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const auto statePath = dir_.path() / "state.json";
    WriteText(statePath, state.dump());
    return RunSigner("publish " + SharedMaterial().keys().string() + " " + statePath.string() + " " +
                     dir_.path().string()) == 0;
  }

  // Writes the metadata of `plan` with the independent signer (see its script) and returns
  // the ids of the keys it used, by name; null when the signer failed.
  nlohmann::json PublishApart(const nlohmann::json& plan) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const auto& shared = SharedMaterial().dir.path();
    WriteText(shared / "apart-plan.json", plan.dump());
    const std::string ids = (shared / "apart-ids.json").string();
    const std::string command =
        "python3 " + IndependentSignerScript() + " " + (shared / "apart-keys").string() + " " +
        (shared / "apart-plan.json").string() + " " + dir_.path().string() + " > " + ids;
    if (std::system(command.c_str()) != 0) return nullptr;
    return nlohmann::json::parse(ReadText(ids));
  }

  std::string Url() const { return server_.Url("/"); }
  // Serves `body` at `path` (given without the leading "/").
  void SetFile(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> guard(lock_);
    files_[path] = std::move(body);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::vector<Incoming> Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

  // Switches; set them before the requests they concern.
  int pingStatus = 200;
  std::atomic<int> failures{0};  // timestamp requests answered 503
  bool tokenChallenge = false, refuseFirstToken = false;
  std::string failingFile;  // answered 500

 private:
  Reply Handle(const Incoming& in) {
    std::lock_guard<std::mutex> guard(lock_);
    seen_.push_back(in);
    std::string path = in.target;
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (path == "v2/") {
      if (pingStatus != 200) return Reply(pingStatus);
      if (!tokenChallenge) return Reply(200);
      return Reply(401, {{"WWW-Authenticate",
                          "Bearer realm=\"" + server_.Url("/token") + "\",service=\"notary-server\""}});
    }
    if (path.rfind("token?", 0) == 0) {
      return Reply(200, {}, nlohmann::json{{"token", "tok" + std::to_string(++tokens_)}}.dump());
    }
    const std::string prefix = "v2/tarv/_trust/tuf/";
    if (const auto other = files_.find(path); other != files_.end()) return Reply(200, {}, other->second);
    if (path.rfind(prefix, 0) != 0) return Reply(404);
    const std::string file = path.substr(prefix.size());
    if (tokenChallenge && in.Header("authorization").rfind("Bearer tok", 0) != 0) return Reply(401);
    if (refuseFirstToken && in.Header("authorization") == "Bearer tok1") return Reply(401);
    if (failures > 0 && file == "timestamp.json") {
      --failures;
      return Reply(503);
    }
    if (file == failingFile) return Reply(500);
    const auto local = dir_.path() / file;
    if (!std::filesystem::exists(local)) return Reply(404);
    return Reply(200, {}, ReadText(local));
  }

  TempDir dir_;
  std::mutex lock_;
  std::vector<Incoming> seen_;
  std::map<std::string, std::string> files_;
  int tokens_ = 0;
  HttpsServer server_;  // last: it calls Handle until destroyed
};

}  // namespace renovo::testing
