// Installer metadata: tells the update engine which installer is the newest
// for each application it asks about, from the signed targets of the update
// repository. The repository is first reached with the pinned public roots;
// only when those do not know the server's certificate authority is the call
// repeated with the host's own trusted roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "renovo/pkg/certpool/certpool.h"
#include "renovo/pkg/errors/errors.h"
#include "renovo/pkg/notary/notary.h"

namespace renovo::installermeta {

struct Installer {
  std::string groupAppID;  // the target name's first part, "/" and the custom AppID
  std::string name;
  std::string file;
  std::string os;
  std::string architecture;
  std::string version;
  std::string track;
  std::string downloadURL;
  std::vector<std::string> args;
  std::string hash;  // SHA-512 as 128 lower-case hexadecimal digits; empty when the metadata has none
  int64_t size = 0;  // the signed length
};

// What the update engine needs of the viewer.
class AppMetadataGetter {
 public:
  virtual ~AppMetadataGetter() = default;
  virtual errors::Result<std::vector<Installer>> GetInstallerMetaData(
      const std::vector<std::string>& targetNames) = 0;
};

class InstallationViewer : public AppMetadataGetter {
 public:
  // caCertPool: the roots tried first (the wiring passes CreateLetsEncryptCertPool()).
  InstallationViewer(std::string serverUrl, notary::TrustPins certs, std::string trustDir,
                     certpool::CertPool caCertPool, notary::ClientOptions options);

  errors::Result<std::vector<Installer>> GetInstallerMetaData(
      const std::vector<std::string>& targetNames) override;

 private:
  std::string serverUrl_;
  std::string trustDir_;
  notary::TrustPins certs_;
  std::string caCertPem_;
  notary::ClientOptions options_;
};

// The viewer with the Let's Encrypt roots as its first root set.
InstallationViewer NewInstallationViewer(std::string serverUrl, notary::TrustPins certs, std::string trustDir,
                                         notary::ClientOptions options);

// Repeated names removed, the first of each kept in place.
std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& names);
std::vector<Installer> RemapMetadata(const std::vector<notary::Target>& targets);

}  // namespace renovo::installermeta
