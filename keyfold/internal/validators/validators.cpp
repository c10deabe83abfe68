/*
 * Implements the validation rules as small boolean functions and registers them, with their
 * message templates, in one validator. Plain rules look at the value alone; the others fetch
 * allowed lists, the client look-up or the client id from the type-erased context. Rules about a
 * client's own data first resolve the client through that look-up and then search its lists.
 * Failures of any kind collapse to false, so the reason is not passed on and the user sees just
 * the template's text.
 */
#include "keyfold/internal/validators/validators.h"

#include <re2/re2.h>

#include <algorithm>
#include <any>

namespace keyfold::validators {
namespace {

// Returns a pointer into the context, valid as long as the context is unchanged. The pointer form
// of any_cast yields null on a type mismatch instead of throwing, so a value stored under the
// wrong type acts like a missing key.
template <class T>
const T* Lookup(const validator::Context& context, ctxKey key) {
  auto it = context.find(key);
  return it == context.end() ? nullptr : std::any_cast<T>(&it->second);
}

// Compares whole strings, case included; an empty value passes if the list contains one.
bool ListHolds(const validator::Context& context, ctxKey key, const std::string& value) {
  const auto* list = Lookup<std::vector<std::string>>(context, key);
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// The client named by the context's client id, when the store has it.
std::optional<models::Client> ContextClient(const validator::Context& context) {
  const auto* lookup = Lookup<ClientLookup>(context, kClientStore);
  const auto* id = Lookup<std::string>(context, kClientID);
  // The second test catches an empty std::function, which would throw when called.
  if (!lookup || !*lookup || !id) return std::nullopt;
  auto client = (*lookup)(*id);
  if (!client.ok()) return std::nullopt;
  return std::move(client).value();
}

bool Holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool IsSecureRedirectURI(const std::string& value) {
  // A fragment would swallow the code and state the provider appends.
  return value.rfind("https://", 0) == 0 && value.find('#') == std::string::npos;
}

bool IsValidClientChars(const std::string& value) {
  // Compiled once, on first use, and shared by later calls. FullMatch requires the whole value to
  // fit; a partial match would accept "a/b" because of its "a".
  static const RE2 pattern(R"([\p{L}\p{N}. ]+)");
  return RE2::FullMatch(value, pattern);
}

// This rule and the next three differ just in the context key that holds their allowed list.
bool IsValidResponseType(const validator::Context& context, const std::string& value) {
  return ListHolds(context, kAllowedResponseTypes, value);
}

bool IsValidGrantType(const validator::Context& context, const std::string& value) {
  return ListHolds(context, kAllowedGrantTypes, value);
}

bool IsValidApplicationType(const validator::Context& context, const std::string& value) {
  return ListHolds(context, kAllowedApplicationTypes, value);
}

bool IsValidIssuer(const validator::Context& context, const std::string& value) {
  return ListHolds(context, kAllowedIssuers, value);
}

// Needs both the look-up and the client id in the context, and runs the look-up anew on each call.
bool RedirectURIBelongsToClient(const validator::Context& context, const std::string& value) {
  auto client = ContextClient(context);
  return client && Holds(client->RedirectURIs, value);
}

bool ClientHasResponseType(const validator::Context& context, const std::string& value) {
  auto client = ContextClient(context);
  return client && Holds(client->ResponseTypes, value);
}

// Here the value under test is itself the client id, so kClientID is not read. A look-up that
// fails for another reason also counts as "does not exist".
bool ClientExists(const validator::Context& context, const std::string& value) {
  const auto* lookup = Lookup<ClientLookup>(context, kClientStore);
  return lookup && *lookup && (*lookup)(value).ok();
}

// The keys must equal the rule names used in the field rules, such as "required,uuid4". The map is
// built on the first call and lives until the program ends, so the returned reference stays valid.
const std::map<std::string, std::string>& MessageTemplates() {
  static const std::map<std::string, std::string> templates = {
      {"unique", "{{.Field}} must be unique"},
      {"required", "{{.Field}} must have a value"},
      {"required_if", "{{.Field}} must have a value"},
      {"min", "{{.Field}} does not contain enough elements"},
      {"max", "{{.Field}} contains too many elements"},
      {"oneof", "{{.Field}} has an invalid value"},
      {"uuid4", "{{.Field}} must be a valid uuid v4"},
      {"url", "{{.Field}} must be a valid url"},
      {"clientExist", "{{.Field}} does not exist"},
      {"clientHasRedirectURI", "{{.Field}} is not registered on the client"},
      {"clientHasResponseType", "{{.Field}} is not registered on the client"},
      {"validRedirectURI", "{{.Field}} is not valid"},
      {"validIssuer", "{{.Field}} is not valid"},
      {"validGrantTypes", "{{.Field}} contains an invalid grant type"},
      {"authSessionIDIsValid", "{{.Field}} is not valid, potentially timed out"},
      {"validApplicationTypes", "Value for {{.Field}} is not a valid application type"},
      {"validClientChars", "{{.Field}} contains invalid characters"},
      {"default", "{{.Field}} failed on the {{.Rule}} rule"},
  };
  return templates;
}

// The first list takes rules that see the value alone, the second those that also receive the
// context. Renaming a rule here means changing its template key and the records that use it.
util::Result<validator::Validator> NewValidator() {
  return validator::Validator::New(MessageTemplates(),
                                   {
                                       {"validRedirectURI", IsSecureRedirectURI},
                                       {"validClientChars", IsValidClientChars},
                                   },
                                   {
                                       {"validResponseTypes", IsValidResponseType},
                                       {"validGrantTypes", IsValidGrantType},
                                       {"validApplicationTypes", IsValidApplicationType},
                                       {"clientHasRedirectURI", RedirectURIBelongsToClient},
                                       {"clientExist", ClientExists},
                                       {"clientHasResponseType", ClientHasResponseType},
                                       {"validIssuer", IsValidIssuer},
                                   });
}

}  // namespace keyfold::validators
