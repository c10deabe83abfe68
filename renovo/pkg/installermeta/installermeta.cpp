/*
 * Looks up installers by target name in the notary and returns them as flat records for the
 * caller. A request first drops repeated names, then fetches the targets with the pinned CA roots,
 * fetches once more with the host's roots if the server's authority is unknown, and finally maps
 * each target to a record. The viewer supplies the server address, trust directory, pins and
 * options to both attempts.
 */
#include "renovo/pkg/installermeta/installermeta.h"

#include <set>

#include "renovo/pkg/errors/sprintf.h"
#include "renovo/pkg/log/log.h"
#include "renovo/pkg/notary/keys.h"

namespace renovo::installermeta {

InstallationViewer::InstallationViewer(std::string serverUrl, notary::TrustPins certs, std::string trustDir,
                                       certpool::CertPool caCertPool, notary::ClientOptions options)
    : serverUrl_(std::move(serverUrl)),
      trustDir_(std::move(trustDir)),
      certs_(std::move(certs)),
      caCertPem_(caCertPool.Pem()),
      options_(std::move(options)) {}

InstallationViewer NewInstallationViewer(std::string serverUrl, notary::TrustPins certs, std::string trustDir,
                                         notary::ClientOptions options) {
  return InstallationViewer(std::move(serverUrl), std::move(certs), std::move(trustDir),
                            certpool::CreateLetsEncryptCertPool(), std::move(options));
}

// The set only remembers what was seen, while the vector keeps the order of first appearance: b,
// a, b gives b, a.
std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

std::vector<Installer> RemapMetadata(const std::vector<notary::Target>& targets) {
  std::vector<Installer> out;
  out.reserve(targets.size());
  for (const auto& t : targets) {
    Installer i;
    // The group is the part of the target name before the first slash, so "grp/x/1" with the app
    // id "app" gives "grp/app". Without a slash, find returns npos and the whole name is used.
    i.groupAppID = t.name.substr(0, t.name.find('/')) + "/" + t.custom.appID;
    i.name = t.custom.appName;
    i.file = t.custom.fileName;
    i.os = t.custom.os;
    i.architecture = t.custom.architecture;
    i.version = t.custom.version;
    i.track = t.custom.track;
    i.downloadURL = t.custom.downloadURL;
    i.args = t.custom.args;
    i.hash = notary::Hex(t.hashes.sha512);
    i.size = t.length;
    out.push_back(std::move(i));
  }
  return out;
}

errors::Result<std::vector<Installer>> InstallationViewer::GetInstallerMetaData(
    const std::vector<std::string>& targetNames) {
  const auto names = RemoveDuplicates(targetNames);
  auto targets = notary::GetTargets(names, trustDir_, serverUrl_, certs_, caCertPem_, options_);
  // Only a chain from an authority outside the pinned roots earns a second
  // try; other certificate errors (expired, wrong host) do not.
  if (!targets.ok() && errors::Is(targets.error(), notary::kUnknownAuthority) &&
      targets.error().Text().find("x509: certificate signed by unknown authority") != std::string::npos) {
    log::Infof("Retrying with host's root CA set");
    // An empty optional replaces the pinned roots, while the trust pins are passed unchanged. The
    // result overwrites the first one, so a second failure is the one reported.
    targets = notary::GetTargets(names, trustDir_, serverUrl_, certs_, std::nullopt, options_);
  }
  if (!targets.ok()) return errors::Errorf("%s Failed to get targets:  %w", "[Notary]:", targets.error());
  return RemapMetadata(*targets);
}

}  // namespace renovo::installermeta
