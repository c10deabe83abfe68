// TLS settings of the identity provider's listeners and of its outgoing
// mutual-TLS connections, built from PEM texts: TLS 1.2 at least, groups
// P-256 and X25519, and a fixed list of TLS 1.2 suites on the server side.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace keyfold::tls {

struct ServerTLSConfig {
  // Ready to use for accepting connections; shared by the listeners.
  std::shared_ptr<boost::asio::ssl::context> context;
  bool requireClientCert = false;
};

struct ClientTLSConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string certPem;  // the client certificate chain
  std::string keyPem;   // its private key
  std::string caPem;    // the only trusted roots
};

// Checks in this order: "cert empty", "key is empty", the TLS library's
// error for a pair that does not parse or match, "certificate authority is
// empty", "failed to parse root certificate: <quoted CA text>".
util::Result<ServerTLSConfig> SetupServerTLSConfig(const std::string& certPem, const std::string& keyPem,
                                                   const std::string& caPem);
util::Result<ClientTLSConfig> SetupClientTLSConfig(const std::string& certPem, const std::string& keyPem,
                                                   const std::string& caPem);

// A copy of the server settings that requires a client certificate chaining
// to the CA and, where it has an extended key usage, allowing client
// authentication.
util::Result<ServerTLSConfig> MutualTLSConfig(const std::string& certPem, const std::string& keyPem,
                                              const std::string& caPem);

}  // namespace keyfold::tls
