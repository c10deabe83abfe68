// The registered OAuth client record, the accessors through which the OAuth
// 2.0 provider sees it, and its self-describing binary encoding in the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/internal/models/uuid.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::models {

enum ClientType : std::int64_t { kConfidentialClient = 0, kPublicClient = 1 };

struct Client {
  std::int64_t Type = kConfidentialClient;
  Uuid ID;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> ResponseTypes;
  std::vector<std::string> GrantTypes;
  std::string ApplicationType;
  std::string ClientName;
  std::string ClientDescription;
  std::int64_t ClientSecretExpiresAt = 0;
  std::string TokenEndpointAuthMethod;
  std::string HashedClientSecret;  // bcrypt hash; empty for public clients

  std::string GetID() const { return ID.ToString(); }
  const std::string& GetHashedSecret() const { return HashedClientSecret; }
  const std::vector<std::string>& GetRedirectURIs() const { return RedirectURIs; }
  const std::vector<std::string>& GetGrantTypes() const { return GrantTypes; }
  const std::vector<std::string>& GetResponseTypes() const { return ResponseTypes; }
  // Every client may ask for exactly these two scopes.
  std::vector<std::string> GetScopes() const { return {"openid", "offline"}; }
  bool IsPublic() const { return Type == kPublicClient; }
  std::vector<std::string> GetAudience() const { return {}; }

  friend bool operator==(const Client&, const Client&) = default;
};

// Encoding: a description of the record (its name and each field's name and
// kind) followed by the values of the non-empty fields. The decoder matches
// fields by name, skips fields it does not know and refuses anything malformed.
util::Result<std::string> EncodeClient(const Client& client);
util::Result<Client> DecodeClient(std::string_view bytes);

}  // namespace keyfold::models
