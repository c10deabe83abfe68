// The identity provider's own validation rules, the message templates of its
// request checks, and NewValidator, which builds the one validator that all
// handlers share. Context-aware rules read their data from the context keys
// below; a missing key or a failed client look-up makes the rule false.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "keyfold/internal/models/client.h"
#include "keyfold/pkg/util/result.h"
#include "keyfold/pkg/validator/validator.h"

namespace keyfold::validators {

// Keys of the validation context.
enum ctxKey : int {
  kAllowedResponseTypes = 0,     // std::vector<std::string>
  kAllowedGrantTypes = 1,        // std::vector<std::string>
  kAllowedApplicationTypes = 2,  // std::vector<std::string>
  kClientStore = 3,              // ClientLookup
  kClientID = 4,                 // std::string
  kAllowedIssuers = 5,           // std::vector<std::string>
};

using ClientLookup = std::function<util::Result<models::Client>(const std::string& clientId)>;

// An "https://" URL without a fragment.
bool IsSecureRedirectURI(const std::string& value);
bool IsValidClientChars(const std::string& value);
bool IsValidResponseType(const validator::Context& context, const std::string& value);
bool IsValidGrantType(const validator::Context& context, const std::string& value);
bool IsValidApplicationType(const validator::Context& context, const std::string& value);
bool RedirectURIBelongsToClient(const validator::Context& context, const std::string& value);
bool ClientExists(const validator::Context& context, const std::string& value);
bool ClientHasResponseType(const validator::Context& context, const std::string& value);
bool IsValidIssuer(const validator::Context& context, const std::string& value);

// The message templates by rule name, "default" included.
const std::map<std::string, std::string>& MessageTemplates();

// The shared validator with the templates and every rule above.
util::Result<validator::Validator> NewValidator();

}  // namespace keyfold::validators
