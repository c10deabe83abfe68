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

std::vector<std::string> removeDuplicates(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

std::vector<Installer> remapMetadata(const std::vector<notary::Target>& targets) {
  std::vector<Installer> out;
  out.reserve(targets.size());
  for (const auto& t : targets) {
    Installer i;
    i.GroupAppID = t.Name.substr(0, t.Name.find('/')) + "/" + t.custom.AppID;
    i.Name = t.custom.AppName;
    i.File = t.custom.FileName;
    i.Os = t.custom.OS;
    i.Architecture = t.custom.Architecture;
    i.Version = t.custom.Version;
    i.Track = t.custom.Track;
    i.DownloadURL = t.custom.DownloadURL;
    i.Args = t.custom.Args;
    i.Hash = notary::Hex(t.hashes.Sha512);
    i.Size = t.Length;
    out.push_back(std::move(i));
  }
  return out;
}

errors::Result<std::vector<Installer>> InstallationViewer::GetInstallerMetaData(
    const std::vector<std::string>& targetNames) {
  const auto names = removeDuplicates(targetNames);
  auto targets = notary::GetTargets(names, trustDir_, serverUrl_, certs_, caCertPem_, options_);
  // Only a chain from an authority outside the pinned roots earns a second
  // try; other certificate errors (expired, wrong host) do not.
  if (!targets.ok() && errors::Is(targets.error(), notary::kUnknownAuthority) &&
      targets.error().Text().find("x509: certificate signed by unknown authority") != std::string::npos) {
    log::Infof("Retrying with host's root CA set");
    targets = notary::GetTargets(names, trustDir_, serverUrl_, certs_, std::nullopt, options_);
  }
  if (!targets.ok()) return errors::Errorf("%s Failed to get targets:  %w", "[Notary]:", targets.error());
  return remapMetadata(*targets);
}

}  // namespace renovo::installermeta
