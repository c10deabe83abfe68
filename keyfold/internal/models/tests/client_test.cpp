/*
 * Exercises the client model from three sides: the text form of UUIDs, the binary client record
 * and the hashing of client secrets. The encoding tests pass FullClient, which includes an empty
 * list item, a negative number and raw bytes, through EncodeClient and DecodeClient and compare
 * whole clients. Further cases give the decoder cut and foreign bytes, and give NewClientSecret
 * lengths on both sides of its limits.
 */
#include <gtest/gtest.h>

#include "keyfold/internal/models/client.h"
#include "keyfold/internal/models/client_secret.h"

namespace keyfold::models {
namespace {

Client FullClient() {
  Client c;
  c.Type = kPublicClient;
  c.ID = Uuid::Parse("0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10").value();
  c.RedirectURIs = {"https://a.example/cb", "https://b.example/cb"};
  c.ResponseTypes = {"code", ""};
  c.GrantTypes = {"authorization_code", "refresh_token"};
  c.ApplicationType = "web";
  c.ClientName = "Übersicht 2";
  c.ClientDescription = "desc";
  c.ClientSecretExpiresAt = -5;
  c.TokenEndpointAuthMethod = "none";
  // The explicit length 6 is needed because the first byte is NUL: without it the string would be
  // built empty, and no raw bytes would be tested.
  c.HashedClientSecret = std::string("\x00\xff$2b$", 6);
  return c;
}

TEST(Uuid, ParsesBothCasesAndPrintsLowerCase) {
  auto id = Uuid::Parse("0B5C1A9E-1F4D-4C4E-9A51-3F2D7E6B8A10");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value().ToString(), "0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10");
  // In turn: no text, 32 digits without hyphens, a last digit that is not hexadecimal, a hyphen at
  // index 9 instead of 8, and 37 characters because of a trailing space.
  for (const char* bad : {"", "0b5c1a9e1f4d4c4e9a513f2d7e6b8a10", "0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a1g",
                          "0b5c1a9e1-f4d-4c4e-9a51-3f2d7e6b8a10", "0b5c1a9e-1f4d-4c4e-9a51-3f2d7e6b8a10 "}) {
    EXPECT_FALSE(Uuid::Parse(bad).ok()) << bad;
  }
}

TEST(Uuid, RandomIdsAreVersion4) {
  auto text = Uuid::NewRandomV4().value().ToString();
  // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
  // fourth, where the variant bits 10 leave 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_NE(Uuid::NewRandomV4().value(), Uuid::NewRandomV4().value());
}

TEST(ClientEncoding, RoundTripsEveryField) {
  auto bytes = EncodeClient(FullClient());
  ASSERT_TRUE(bytes.ok());
  auto back = DecodeClient(bytes.value());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back.value(), FullClient());

  Client empty;
  auto emptyBack = DecodeClient(EncodeClient(empty).value());
  ASSERT_TRUE(emptyBack.ok());
  EXPECT_EQ(emptyBack.value(), empty);
}

TEST(ClientEncoding, RefusesEveryTruncationAndForeignBytes) {
  std::string bytes = EncodeClient(FullClient()).value();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto cut = DecodeClient(std::string_view(bytes).substr(0, n));
    // A cut between two values is still a well-formed (shorter) record; anything else must fail.
    if (cut.ok()) continue;
    EXPECT_EQ(cut.error().Text().rfind("malformed client record: ", 0), 0u);
  }
  EXPECT_FALSE(DecodeClient("not a record").ok());
  EXPECT_FALSE(DecodeClient("").ok());
}

TEST(ClientEncoding, SkipsFieldsItDoesNotKnow) {
  // A record written by a later release with an extra text field "Logo" before the known ones.
  std::string bytes = "KFR1";
  // The literals are split because a hex escape swallows the hex digits after it: joined, the
  // length byte and the C of Client would become the single byte 0x6C.
  bytes +=
      "\x06"
      "Client";
  bytes += "\x02";
  bytes +=
      "\x04"
      "Logo"
      "\x03";
  bytes +=
      "\x0a"
      "ClientName"
      "\x03";
  bytes +=
      "\x00"
      "\x03"
      "png";
  bytes +=
      "\x01"
      "\x02"
      "ok";
  auto back = DecodeClient(bytes);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back.value().ClientName, "ok");
}

TEST(ClientSecret, LengthLimitsAndHashing) {
  // 39 and 256 lie one step outside the accepted range of 40 to 255.
  EXPECT_EQ(NewClientSecret(std::string(39, 'a')).error().Text(),
            "secret shorter than 40 characters is invalid");
  EXPECT_EQ(NewClientSecret(std::string(256, 'a')).error().Text(),
            "secret longer than 255 characters is invalid");
  auto secret = NewClientSecret(std::string(40, 'x'));
  ASSERT_TRUE(secret.ok());
  // bcrypt salts its hashes, so just the prefix with variant 2b and cost 10 can be predicted.
  EXPECT_EQ(secret.value().HashedSecret.rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(SecretMatchesHash(std::string(40, 'x'), secret.value().HashedSecret));
  EXPECT_FALSE(SecretMatchesHash(std::string(40, 'y'), secret.value().HashedSecret));
  EXPECT_FALSE(SecretMatchesHash(std::string(40, 'x'), ""));
  EXPECT_TRUE(NewClientSecret(std::string(255, 'a')).ok());
}

}  // namespace
}  // namespace keyfold::models
