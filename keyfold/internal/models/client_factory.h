// How a registration request becomes a client record and the registration
// answer: the request body, new client ids, ClientFactory (public client for
// token_endpoint_auth_method "none", otherwise a confidential client with a
// hashed secret) and ClientResponseFactory (members in their fixed order).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyfold/internal/models/client.h"
#include "keyfold/internal/models/client_secret.h"
#include "keyfold/pkg/util/result.h"

namespace keyfold::models {

inline constexpr int kGeneratedSecretLength = 40;

// The registration body; lists are absent when the member is missing or null.
struct PostClientRequest {
  std::string ID;                                         // "client_id"
  std::string Secret;                                     // "client_secret"
  std::optional<std::vector<std::string>> RedirectURIs;   // "redirect_uris"
  std::optional<std::vector<std::string>> ResponseTypes;  // "response_types"
  std::optional<std::vector<std::string>> GrantTypes;     // "grant_types"
  std::string ApplicationType;                            // "application_type"
  std::string ClientName;                                 // "client_name"
  std::string ClientDescription;                          // "client_description"
  std::string TokenEndpointAuthMethod;                    // "token_endpoint_auth_method"
};

// Decodes a JSON object; members not listed are ignored, a member of the wrong type is an error.
util::Result<PostClientRequest> DecodePostClientRequest(std::string_view body);

// An empty text gives a fresh random version-4 id; anything else is parsed.
util::Result<Uuid> NewClientIDFromString(std::string_view text);

struct MadeClient {
  Client client;
  std::optional<ClientSecret> secret;  // confidential clients only
};
util::Result<MadeClient> ClientFactory(const PostClientRequest& request);

// The registration answer; an order-keeping JSON object.
util::Result<nlohmann::ordered_json> ClientResponseFactory(const Client& client,
                                                           const std::optional<ClientSecret>& secret);

}  // namespace keyfold::models
