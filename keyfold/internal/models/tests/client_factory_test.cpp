/*
 * Runs registration requests through decoding, ClientFactory and ClientResponseFactory and checks
 * the records, secrets and answers that come out. The client records come from ClientFactory
 * itself, so secrets are really hashed. Where an error text is compared, it is compared in full,
 * so rewording a message or its context breaks the test.
 */
#include <gtest/gtest.h>

#include "keyfold/internal/models/client_factory.h"

namespace keyfold::models {
namespace {

// Lists the member names in stored order, so that a comparison also catches a changed order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

TEST(PostClientRequest, Decoding) {
  auto request = DecodePostClientRequest(
      R"({"client_name":"A","grant_types":["client_credentials"],"redirect_uris":null,"response_types":[],"other":{"x":1}})");
  ASSERT_TRUE(request.ok()) << request.error().Text();
  EXPECT_EQ(request.value().ClientName, "A");
  EXPECT_FALSE(request.value().RedirectURIs.has_value()) << "null is absent";
  ASSERT_TRUE(request.value().ResponseTypes.has_value()) << "an empty list is present";
  EXPECT_TRUE(request.value().ResponseTypes->empty());

  // In turn: an empty body, plain text, an array instead of an object, a number for a text, a text
  // for a list, a number inside a list, and text after the object.
  for (const char* bad : {"", "not json", "[]", R"({"client_name":5})", R"({"grant_types":"code"})",
                          R"({"grant_types":[1]})", R"({"a":1} trailing)"}) {
    EXPECT_FALSE(DecodePostClientRequest(bad).ok()) << bad;
  }
}

TEST(ClientFactory, ConfidentialClientGetsAGeneratedOrGivenSecret) {
  PostClientRequest request;
  request.GrantTypes = {{"client_credentials"}};
  request.ClientName = "Svc";
  request.TokenEndpointAuthMethod = "client_secret_basic";
  auto made = ClientFactory(request);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_TRUE(made.value().secret.has_value());
  // This refers into made, so it must not be used after made is assigned again below.
  const auto& secret = made.value().secret->Secret;
  EXPECT_EQ(secret.size(), 40u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_EQ(made.value().client.Type, kConfidentialClient);
  EXPECT_TRUE(SecretMatchesHash(secret, made.value().client.HashedClientSecret));
  // Index 14 is the version digit: 8 and 4 hex digits, each group followed by a dash, come before
  // it.
  EXPECT_EQ(made.value().client.ID.ToString()[14], '4');

  // Forty characters is the shortest secret accepted.
  request.Secret = std::string(40, 'k');
  request.ID = "0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10";
  made = ClientFactory(request);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().secret->Secret, std::string(40, 'k'));
  EXPECT_EQ(made.value().client.GetID(), "0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10");

  // NewClientIDFromString and ClientFactory each put their own context in front of the parser's
  // message.
  request.ID = "abc";
  made = ClientFactory(request);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text(),
            "client id validation failed: unable to parse client id: invalid UUID length: 3");
}

TEST(ClientResponseFactory, MembersInOrder) {
  PostClientRequest request;
  request.GrantTypes = {{"client_credentials"}};
  request.ClientName = "Svc";
  request.TokenEndpointAuthMethod = "client_secret_basic";
  auto confidential = ClientFactory(request).value();
  auto answer = ClientResponseFactory(confidential.client, confidential.secret);
  ASSERT_TRUE(answer.ok());
  // The request gave neither redirect_uris nor response_types, so both are missing, while the
  // empty application_type and client_description stay.
  EXPECT_EQ(Keys(answer.value()),
            (std::vector<std::string>{"client_id", "grant_types", "application_type", "client_name",
                                      "client_description", "token_endpoint_auth_method", "client_secret",
                                      "client_secret_expires_at"}));
  EXPECT_EQ(answer.value()["client_secret_expires_at"], 0);

  request.TokenEndpointAuthMethod = "none";
  request.RedirectURIs = {{"https://app/cb"}};
  request.ResponseTypes = {{"code"}};
  auto publicClient = ClientFactory(request).value();
  EXPECT_FALSE(publicClient.secret.has_value());
  EXPECT_TRUE(publicClient.client.HashedClientSecret.empty());
  answer = ClientResponseFactory(publicClient.client, std::nullopt);
  // The two secret members are written for confidential clients only.
  EXPECT_EQ(Keys(answer.value()),
            (std::vector<std::string>{"client_id", "redirect_uris", "response_types", "grant_types",
                                      "application_type", "client_name", "client_description",
                                      "token_endpoint_auth_method"}));

  // ClientFactory sets only 0 or 1, so the invalid type is put in by hand.
  publicClient.client.Type = 2;
  EXPECT_EQ(ClientResponseFactory(publicClient.client, std::nullopt).error().Text(),
            "invalid client type given");
}

}  // namespace
}  // namespace keyfold::models
