/*
 * Answers client registration and client deletion over HTTP. A registration body is decoded, laid
 * out as a validator record, checked field by field and by cross-field rules, turned into a client
 * with its secret, rendered as an answer and only then stored. A deletion must carry HTTP Basic
 * credentials whose user is the id in the path and whose password matches the stored hash before
 * the store is asked to delete. Both paths share one validator, which must have received the
 * cross-field rules in the constructor before a registration is checked.
 */
#include "keyfold/internal/storage/client_handler.h"

#include <openssl/evp.h>

#include <algorithm>

#include "keyfold/internal/validators/validators.h"
#include "keyfold/pkg/util/util.h"

namespace keyfold::storage {
namespace {

// Ties the cross-field rules to their record: the constructor registers ValidateGrantTypesRules
// under this name, and PostClientRequestRecord puts the same name on the record it builds.
constexpr const char* kRecordType = "PostClientRequest";

nlohmann::json OAuthError(const std::string& error, const std::string& description) {
  return {{"error", error}, {"error_description", description}};
}

const nlohmann::json kBadBody = OAuthError("invalid_client_metadata", "Invalid body");
const nlohmann::json kServerError = OAuthError("server_error", "Internal server error");
const nlohmann::json kNotFound = OAuthError("not_found", "Not Found");
const nlohmann::json kInvalidClient = OAuthError("invalid_client", "Missing or invalid authorization header");

// The registration answer keeps its member order, which the shared helpers (sorted keys) would not.
void SendOrderedJSON(net::Response& res, const nlohmann::ordered_json& value, unsigned status) {
  // The body has to be in place before prepare_payload, which derives the length header from it.
  res.result(status);
  res.set(net::http::field::content_type, "application/json");
  res.body() = value.dump();
  res.prepare_payload();
}

// An absent list holds nothing, just like an empty one, so the rules below can ask without
// checking for presence first.
bool Holds(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// The cross-field rules of a registration, reported under the field names and rule texts clients already
// know.
void ValidateGrantTypesRules(validator::StructLevel& level) {
  // Gives nothing both for a name the record lacks and for a field the request left out; the text
  // helper below gives an empty string for an unknown name instead.
  auto list = [&](const char* name) -> std::optional<std::vector<std::string>> {
    const auto* value = level.Get(name);
    if (!value || value->IsAbsent()) return std::nullopt;
    return value->list();
  };
  auto text = [&](const char* name) {
    const auto* value = level.Get(name);
    return value ? value->text() : std::string();
  };
  auto grants = list("grant_types");
  // An empty method text counts as a mismatch too. The checks here do not exclude each other: a
  // request with both client_credentials and authorization_code can break the rules of both.
  // Without grant types neither check fires, and the required tag of that field has to catch it.
  if (Holds(grants, "client_credentials") && text("token_endpoint_auth_method") != "client_secret_basic") {
    level.ReportError("grant_types", "GrantTypes",
                      "client_credentials grant requires token_endpoint_auth_method: client_secret_basic");
  }
  if (Holds(grants, "authorization_code")) {
    if (!Holds(list("response_types"), "code")) {
      level.ReportError("respone_types", "ResponseTypes",
                        "grant_type authorization_code requires response_types code");
    }
    auto uris = list("redirect_uris");
    if (!uris || uris->empty()) {
      level.ReportError("redirect_uirs", "RedirectURIs",
                        "grant authorization_code requires at least one redirect uri");
    }
  }
}

// HTTP Basic credentials of the request: user and password, or nothing.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const net::Request& req) {
  const std::string header = req.Header("Authorization");
  constexpr std::string_view kScheme = "basic ";
  // The scheme is compared without regard to case, and its trailing space is part of the match, so
  // "BASIC YTpi" leaves "YTpi", which decodes to "a:b".
  if (header.size() < kScheme.size() || util::ToLower(header.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  const std::string encoded = header.substr(kScheme.size());
  // Base64 comes in groups of four characters. Rejecting other lengths here also makes the buffer
  // size below exact, at three bytes for each group.
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "YTpiYw=="
  // gives n = 6 with padding 2, leaving the four bytes "a:bc". For text made up only of "=" the
  // unsigned arithmetic wraps round to the full length, at least 4, and the next check rejects it.
  std::size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
  if (padding > 2) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(n) - padding);
  // Splits at the first colon, so a password may contain colons itself: "a:b:c" gives user "a" and
  // password "b:c".
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace

// ValidateGrantTypesRules looks fields up by the names in the first column, without their
// ",omitempty", so a renamed field has to change in both places. Lists go in as optional values
// because those rules treat an absent list as a case of its own.
validator::Record PostClientRequestRecord(const models::PostClientRequest& r) {
  using validator::FieldValue;
  return validator::Record{
      kRecordType,
      {
          {"client_id,omitempty", "ID", "omitempty,uuid", FieldValue::Text(r.ID)},
          {"client_secret,omitempty", "Secret", "omitempty,min=40,max=255", FieldValue::Text(r.Secret)},
          {"redirect_uris,omitempty", "RedirectURIs",
           "omitempty,required,min=1,max=10,unique,dive,max=2000,url,validRedirectURI",
           FieldValue::OptionalList(r.RedirectURIs)},
          {"response_types,omitempty", "ResponseTypes",
           "omitempty,required,min=1,max=10,dive,max=255,validResponseTypes",
           FieldValue::OptionalList(r.ResponseTypes)},
          {"grant_types", "GrantTypes", "required,min=1,max=10,dive,max=255,validGrantTypes",
           FieldValue::OptionalList(r.GrantTypes)},
          {"application_type,omitempty", "ApplicationType", "omitempty,max=255,validApplicationTypes",
           FieldValue::Text(r.ApplicationType)},
          {"client_name", "ClientName", "required,validClientChars,min=1,max=70",
           FieldValue::Text(r.ClientName)},
          {"client_description,omitempty", "ClientDescription", "omitempty,validClientChars,min=1,max=255",
           FieldValue::Text(r.ClientDescription)},
          {"token_endpoint_auth_method,omitempty", "TokenEndpointAuthMethod",
           "omitempty,oneof=client_secret_basic none", FieldValue::Text(r.TokenEndpointAuthMethod)},
      }};
}

ClientHandler::ClientHandler(logging::Logger log, std::shared_ptr<ClientStorer> store,
                             std::shared_ptr<validator::Validator> validator)
    : log_(std::move(log)), store_(std::move(store)), validator_(std::move(validator)) {
  // Goes through the member because the parameter has been moved from and is null by now. The
  // validator is shared, so the rules also reach its other holders.
  validator_->RegisterStructValidation(kRecordType, ValidateGrantTypesRules);
}

// The handlers for POST and DELETE capture this object by pointer, so it must outlive the router's
// use of them.
void ClientHandler::RegisterRoutes(router::Router& router) {
  router.Handle("OPTIONS", "/v1/clients", [](net::Request&, net::Response& res) {
    res.result(net::http::status::no_content);
    res.prepare_payload();
  });
  router.Handle("POST", "/v1/clients", [this](net::Request& req, net::Response& res) {
    // Only JSON bodies reach the registration; anything else is answered as a method without a route.
    if (req.Header("Content-Type") != "application/json") {
      // The comparison above is exact, so a content type with a charset parameter ends here as
      // well.
      res.result(net::http::status::method_not_allowed);
      res.body().clear();
      res.prepare_payload();
      return;
    }
    RegisterClient(req, res);
  });
  router.Handle("DELETE", "/v1/clients/{id}",
                [this](net::Request& req, net::Response& res) { DeleteClient(req, res); });
}

// The allowed values travel with each call as context instead of being registered, so the shared
// validator keeps no lists of this handler.
validator::ErrorBag ClientHandler::ValidateClientRequest(const models::PostClientRequest& request) const {
  validator::Context context = {
      {validators::kAllowedResponseTypes, responseTypes_},
      {validators::kAllowedGrantTypes, grantTypes_},
      {validators::kAllowedApplicationTypes, applicationTypes_},
  };
  return validator::Validator::GetErrorBag(validator_->Validate(PostClientRequestRecord(request), context));
}

void ClientHandler::RegisterClient(net::Request& req, net::Response& res) {
  auto log = req.Log(log_);
  auto request = models::DecodePostClientRequest(req.message.body());
  if (!request.ok()) {
    log.Debug("could not decode json");
    net::SendJSON(log, res, kBadBody, 400);
    return;
  }
  auto bag = ValidateClientRequest(request.value());
  if (!bag.Empty()) {
    net::SendJSON(log, res, OAuthError("invalid_client_metadata", validator_->BagToString(bag, ";")), 400);
    return;
  }
  auto made = models::ClientFactory(request.value());
  if (!made.ok()) {
    log.Error("error when registering client: " + made.error().Text());
    net::SendJSON(log, res, kServerError, 500);
    return;
  }
  // Rendered before the client is stored: if this fails, no client remains whose secret was never
  // handed out.
  auto answer = models::ClientResponseFactory(made.value().client, made.value().secret);
  if (!answer.ok()) {
    net::SendErrorResponse(log, req, res, "server_error", "Internal server error", 500);
    return;
  }
  if (auto added = store_->AddClient(made.value().client); !added.ok()) {
    log.Error("error when registering client: " + added.error().Text());
    net::SendJSON(log, res, kBadBody, 400);
    return;
  }
  SendOrderedJSON(res, answer.value(), 201);
  log.Info("AUDIT: Client with ID " + util::Quote(made.value().client.GetID()) + " created");
}

// Credentials are read before the path id is checked, so a caller without them gets 401 whatever
// the id looks like. A foreign user name, an unknown or expired client and a wrong secret all get
// the same 401 answer, which therefore does not tell whether the id is registered.
void ClientHandler::DeleteClient(net::Request& req, net::Response& res) {
  auto log = req.Log(log_);
  auto credentials = BasicCredentials(req);
  if (!credentials) {
    net::SendUnauthorizedJSON(log, res, kInvalidClient, "Basic");
    return;
  }
  const std::string id = req.PathParam("id");
  validator::Record path{"DeleteClientPath",
                         {{"id", "ID", "required,uuid4", validator::FieldValue::Text(id)}}};
  if (!validator_->Validate(path).empty()) {
    net::SendJSON(log, res, kNotFound, 404);
    return;
  }
  const auto& [user, password] = *credentials;
  // A client can only delete itself; this comparison spares the store a look-up for someone else's
  // id.
  if (user != id) {
    net::SendUnauthorizedJSON(log, res, kInvalidClient, "Basic");
    return;
  }
  auto client = store_->FindClient(id);
  if (!client.ok()) {
    net::SendUnauthorizedJSON(log, res, kInvalidClient, "Basic");
    return;
  }
  if (!models::SecretMatchesHash(password, client.value().HashedClientSecret)) {
    log.Debug("DeleteClientsRoute: attempt to remove client with incorrect client secret");
    net::SendUnauthorizedJSON(log, res, kInvalidClient, "Basic");
    return;
  }
  if (!store_->DeleteClient(id).ok()) {
    net::SendJSON(log, res, kNotFound, 404);
    return;
  }
  res.result(net::http::status::no_content);
  res.body().clear();
  res.prepare_payload();
  log.Info("AUDIT: Client with ID " + util::Quote(id) + " deleted");
}

}  // namespace keyfold::storage
