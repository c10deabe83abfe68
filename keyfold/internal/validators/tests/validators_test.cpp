/*
 * Exercises the validation rules at three levels: plain functions on a string, context-aware
 * functions on a hand-built context, and the assembled validator on a whole record. The context
 * stores its values type-erased, so the tests must put in exactly the types the rules cast to. The
 * last test also pins the message wording and the order in which messages are joined.
 */
#include <gtest/gtest.h>

#include "keyfold/internal/validators/validators.h"

namespace keyfold::validators {
namespace {

TEST(Validators, PlainRules) {
  // The samples cover Cyrillic, Japanese and accented Latin letters, and a non-ASCII digit on its
  // own.
  for (const char* good : {"My App 2.0", "Приложение", "アプリ", "Zoë. 7", "٣"})
    EXPECT_TRUE(IsValidClientChars(good)) << good;
  // The empty string fails because one character is the minimum, and the tab fails because the
  // plain space is the sole whitespace allowed.
  for (const char* bad : {"", "my-app", "app_1", "a/b", "tab\there"})
    EXPECT_FALSE(IsValidClientChars(bad)) << bad;
  EXPECT_TRUE(IsSecureRedirectURI("https://x"));
  // The scheme is compared byte by byte, so upper case is refused.
  EXPECT_FALSE(IsSecureRedirectURI("HTTPS://x"));
  EXPECT_FALSE(IsSecureRedirectURI("http://x"));
  // The code would land in the fragment, which never reaches the client's server.
  EXPECT_FALSE(IsSecureRedirectURI("https://x/cb#"));
  EXPECT_FALSE(IsSecureRedirectURI("https://x/cb#frag"));
}

TEST(Validators, ContextRulesReadTheirKeys) {
  models::Client client;
  client.ID = models::Uuid::Parse("0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10").value();
  client.RedirectURIs = {"https://app/cb"};
  client.ResponseTypes = {"code"};
  // Naming the type ClientLookup matters: a bare lambda stored in the context would have its own
  // closure type, and the rules' cast would not find it.
  ClientLookup lookup = [&](const std::string& id) -> util::Result<models::Client> {
    if (id == client.GetID()) return client;
    return util::Error("unable to decode client " + id + ": Key not found");
  };
  validator::Context context = {
      {kAllowedResponseTypes, std::vector<std::string>{"code", ""}},
      {kAllowedGrantTypes, std::vector<std::string>{"authorization_code"}},
      {kAllowedApplicationTypes, std::vector<std::string>{"web"}},
      {kClientStore, lookup},
      {kClientID, client.GetID()},
      {kAllowedIssuers, std::vector<std::string>{"https://ehr"}},
  };
  // The empty value passes because the allowed list itself contains an empty string.
  EXPECT_TRUE(IsValidResponseType(context, ""));
  EXPECT_FALSE(IsValidResponseType(context, "token"));
  EXPECT_TRUE(IsValidGrantType(context, "authorization_code"));
  EXPECT_FALSE(IsValidGrantType(context, "Authorization_code"));
  EXPECT_TRUE(IsValidApplicationType(context, "web"));
  EXPECT_TRUE(IsValidIssuer(context, "https://ehr"));
  EXPECT_TRUE(ClientExists(context, client.GetID()));
  EXPECT_FALSE(ClientExists(context, "5d3c8f0e-8a43-4a8e-b1d7-2f5e9c0a6b11"));
  EXPECT_TRUE(RedirectURIBelongsToClient(context, "https://app/cb"));
  // Redirect URIs are compared as whole strings without normalisation, so a trailing slash makes a
  // different URI.
  EXPECT_FALSE(RedirectURIBelongsToClient(context, "https://app/cb/"));
  EXPECT_TRUE(ClientHasResponseType(context, "code"));

  validator::Context unknownClient = context;
  // The explicit std::string keeps the stored type right, so the rule fails on the look-up of an
  // unknown id and not on the cast.
  unknownClient[kClientID] = std::string("5d3c8f0e-8a43-4a8e-b1d7-2f5e9c0a6b11");
  EXPECT_FALSE(RedirectURIBelongsToClient(unknownClient, "https://app/cb"));
  EXPECT_FALSE(IsValidGrantType({}, "authorization_code")) << "a missing key makes the rule false";
}

TEST(Validators, SharedValidatorMessages) {
  auto v = NewValidator();
  ASSERT_TRUE(v.ok()) << v.error().Text();
  validator::Record r{
      "AuthorizationRequest",
      {{"client_id", "ClientID", "required,uuid4",
        validator::FieldValue::Text("0B5C1A9E-1F4D-4C4E-9A51-3F2D7E6B8A10")},
       {"client_name", "ClientName", "required,validClientChars", validator::FieldValue::Text("a-b")},
       {"application_type", "ApplicationType", "omitempty,validApplicationTypes",
        validator::FieldValue::Text("native")}}};
  // The id is refused for its upper-case letters alone, as its lower-case form has the version 4
  // layout. Messages use the request name such as client_id, not ClientID, and application_type
  // comes first although the record lists it last.
  auto bag = validator::Validator::GetErrorBag(
      v.value().Validate(r, {{kAllowedApplicationTypes, std::vector<std::string>{"web"}}}));
  EXPECT_EQ(v.value().BagToString(bag, "\n"),
            "Value for application_type is not a valid application type\n"
            "client_id must be a valid uuid v4\n"
            "client_name contains invalid characters");
}

}  // namespace
}  // namespace keyfold::validators
