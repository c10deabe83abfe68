/*
 * Turns a registration body into a client record, and the record into the answer. The body is
 * decoded and type-checked first; ClientFactory then settles the id and the client type and, for a
 * confidential client, has the secret hashed. The record receives only the hash, while the plain
 * secret travels beside it in MadeClient. ClientResponseFactory needs that secret passed in, as it
 * cannot be recovered from the record.
 */
#include "keyfold/internal/models/client_factory.h"

#include "keyfold/internal/random/random.h"

namespace keyfold::models {
namespace {

using nlohmann::json;

// Missing and null both give an empty text, so callers cannot tell them from an empty string.
util::Result<std::string> TextMember(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return util::Error(std::string("member ") + name + " must be a string");
  return it->get<std::string>();
}

// Keeps a missing or null member apart from an empty array: the former gives an empty optional,
// the latter a present list without entries.
util::Result<std::optional<std::vector<std::string>>> ListMember(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return util::Error(std::string("member ") + name + " must be an array");
  std::vector<std::string> list;
  for (const auto& entry : *it) {
    if (!entry.is_string()) return util::Error(std::string("member ") + name + " must hold strings");
    list.push_back(entry.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(list));
}

}  // namespace

util::Result<PostClientRequest> DecodePostClientRequest(std::string_view body) {
  // The last argument turns exceptions off, so bad JSON, including text after the object, comes
  // back as a discarded value.
  json object = json::parse(body, nullptr, false);
  if (object.is_discarded()) return util::Error("body is not JSON");
  if (!object.is_object()) return util::Error("body is not a JSON object");
  PostClientRequest request;
  for (auto [name, slot] : {std::pair{"client_id", &request.ID},
                            {"client_secret", &request.Secret},
                            {"application_type", &request.ApplicationType},
                            {"client_name", &request.ClientName},
                            {"client_description", &request.ClientDescription},
                            {"token_endpoint_auth_method", &request.TokenEndpointAuthMethod}}) {
    auto text = TextMember(object, name);
    if (!text.ok()) return text.error();
    *slot = std::move(text).value();
  }
  for (auto [name, slot] : {std::pair{"redirect_uris", &request.RedirectURIs},
                            {"response_types", &request.ResponseTypes},
                            {"grant_types", &request.GrantTypes}}) {
    auto list = ListMember(object, name);
    if (!list.ok()) return list.error();
    *slot = std::move(list).value();
  }
  return request;
}

util::Result<Uuid> NewClientIDFromString(std::string_view text) {
  if (text.empty()) return Uuid::NewRandomV4();
  auto id = Uuid::Parse(text);
  if (!id.ok()) return util::Error("unable to parse client id: " + id.error().Text());
  return id;
}

util::Result<MadeClient> ClientFactory(const PostClientRequest& request) {
  auto id = NewClientIDFromString(request.ID);
  if (!id.ok()) return util::Error("client id validation failed: " + id.error().Text());

  MadeClient made;
  Client& c = made.client;
  c.ID = id.value();
  c.RedirectURIs = request.RedirectURIs.value_or(std::vector<std::string>{});
  c.ResponseTypes = request.ResponseTypes.value_or(std::vector<std::string>{});
  c.GrantTypes = request.GrantTypes.value_or(std::vector<std::string>{});
  c.ApplicationType = request.ApplicationType;
  c.ClientName = request.ClientName;
  c.ClientDescription = request.ClientDescription;
  c.TokenEndpointAuthMethod = request.TokenEndpointAuthMethod;
  // Only this exact text makes a public client; an empty or unknown method gives a confidential
  // one. A secret sent with a public request is ignored.
  if (request.TokenEndpointAuthMethod == "none") {
    c.Type = kPublicClient;
    return made;
  }

  c.Type = kConfidentialClient;
  // The generated length of 40 is the least NewClientSecret accepts, so raising that minimum means
  // raising kGeneratedSecretLength too. A given secret of 1 to 39 characters is refused, not
  // replaced.
  auto secret =
      NewClientSecret(request.Secret.empty() ? random::String(kGeneratedSecretLength) : request.Secret);
  if (!secret.ok()) return secret.error();
  // The hash is copied here because the whole secret is moved into made below.
  c.HashedClientSecret = secret.value().HashedSecret;
  c.ClientSecretExpiresAt = 0;
  made.secret = std::move(secret).value();
  return made;
}

util::Result<nlohmann::ordered_json> ClientResponseFactory(const Client& client,
                                                           const std::optional<ClientSecret>& secret) {
  // Type is a plain integer, and a decoded record can set it to other values.
  if (client.Type != kConfidentialClient && client.Type != kPublicClient) {
    return util::Error("invalid client type given");
  }
  nlohmann::ordered_json answer;
  // Members appear in the order they are assigned. The first two lists are left out when empty;
  // grant_types and the texts are written even then.
  answer["client_id"] = client.GetID();
  if (!client.RedirectURIs.empty()) answer["redirect_uris"] = client.RedirectURIs;
  if (!client.ResponseTypes.empty()) answer["response_types"] = client.ResponseTypes;
  answer["grant_types"] = client.GrantTypes;
  answer["application_type"] = client.ApplicationType;
  answer["client_name"] = client.ClientName;
  answer["client_description"] = client.ClientDescription;
  answer["token_endpoint_auth_method"] = client.TokenEndpointAuthMethod;
  if (client.Type == kConfidentialClient) {
    // Without the plain secret the member is still present, as an empty string.
    answer["client_secret"] = secret ? secret->Secret : std::string();
    answer["client_secret_expires_at"] = client.ClientSecretExpiresAt;
  }
  return answer;
}

}  // namespace keyfold::models
