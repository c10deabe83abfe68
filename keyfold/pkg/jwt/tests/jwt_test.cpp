/*
 * Checks the encoding, HMAC, token and key functions against fixed texts and against values
 * computed directly with OpenSSL. The RSA tests share one private key, generated once for the
 * suite because that is slow; they derive tokens and public halves from it without changing it, so
 * their order does not matter.
 */
#include "keyfold/pkg/jwt/jwt.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace keyfold::jwt {
namespace {

TEST(Base64Url, RoundTripsAndRejectsMalformedText) {
  // The lengths cover all three remainders modulo 3, and the last text adds bytes above 0x7f.
  for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar\xff\xfe"}) {
    auto encoded = Base64UrlEncode(text);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    auto decoded = Base64UrlDecode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  // 0xfb 0xff splits into 62, 63 and 60, which reaches both characters that differ from the
  // standard alphabet.
  EXPECT_EQ(Base64UrlEncode(std::string("\xfb\xff")), "-_8");
  EXPECT_FALSE(Base64UrlDecode("a"));     // impossible length
  EXPECT_FALSE(Base64UrlDecode("ab+c"));  // standard alphabet
  EXPECT_FALSE(Base64UrlDecode("ab=="));  // padding
  EXPECT_FALSE(Base64UrlDecode("Zh"));    // non-zero trailing bits
}

TEST(Hmac, MatchesKnownVector) {
  // RFC 4231 test case 2.
  std::string key = "Jefe";
  Hmac hmac("SHA2-256",
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  ASSERT_TRUE(hmac.ok());
  auto mac = hmac.Sign(std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(Base64UrlEncode(mac), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
  EXPECT_EQ(hmac.Sign(std::string_view("x")).size(), 32u);
  // Later signs reuse finished contexts: each starts from the key alone, also
  // when many threads sign at once.
  std::vector<std::thread> threads;
  // Counted atomically and compared after the joins, when no thread writes to it any more.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (Base64UrlEncode(hmac.Sign(std::string_view("what do ya want for nothing?"))) !=
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM")
          ++wrong;
        // Leaves a different message in the context, so reuse without a restart would spoil a
        // later result.
        hmac.Sign(std::string_view("something else entirely"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

class RsaKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = GenerateRsaKey(2048);
    ASSERT_TRUE(key) << key.error().Text();
    key_ = new KeyPtr(*key);
  }
  // Deleting null is harmless if key generation failed.
  static void TearDownTestSuite() { delete key_; }
  static KeyPtr* key_;
};
KeyPtr* RsaKeyTest::key_ = nullptr;

TEST_F(RsaKeyTest, SignedTokenVerifiesWithPublicHalfOnly) {
  auto pub = PublicKeyOf(*key_);
  ASSERT_TRUE(pub);
  nlohmann::json header{{"alg", "RS256"}, {"typ", "JWT"}};
  nlohmann::json payload{{"sub", "HOST\\alice"}, {"n", 1}};
  auto token = SignRS256(*key_, header, payload);
  ASSERT_TRUE(token) << token.error().Text();
  auto verified = VerifyRS256(*pub, *token);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->payload, payload);

  std::string tampered = *token;
  // Changes the second payload character from 'y' to 'x', which turns the quote after the opening
  // brace, 0x22, into 0x12.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(VerifyRS256(*pub, tampered));
  auto other = GenerateRsaKey(2048);
  ASSERT_TRUE(other);
  // The token is intact here, so the signature check is what refuses it.
  EXPECT_FALSE(VerifyRS256(*other, *token));
  EXPECT_FALSE(VerifyRS256(*pub, "a.b"));
}

TEST_F(RsaKeyTest, KidIsSha256OfPublicKeyAndJwkHasUsualExponent) {
  auto kid = PublicKeySha256Hex(*key_);
  ASSERT_TRUE(kid);
  // Independently: SHA-256 of the DER SubjectPublicKeyInfo, in hex.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key_->get(), &der);
  ASSERT_GT(len, 0);
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  char hex[65];
  // Size 3 leaves room for two digits and the terminator, which the next round overwrites; the
  // last one lands in hex[64].
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(*kid, std::string(hex, 64));
  auto pub = PublicKeyOf(*key_);
  ASSERT_TRUE(pub);
  // The digest covers the public half alone, so both key objects share one id.
  EXPECT_EQ(*PublicKeySha256Hex(*pub), *kid);

  auto jwk = RsaJwk(*key_, *kid);
  ASSERT_TRUE(jwk);
  // The exponent 65537 is the bytes 01 00 01, encoded as AQAB.
  EXPECT_EQ(jwk->e, "AQAB");
  EXPECT_EQ(Base64UrlDecode(jwk->n)->size(), 256u);
  EXPECT_EQ(ToJson(*jwk).dump().substr(0, 8), "{\"kid\":\"");
  auto rebuilt = RsaPublicKeyFromJwk(*jwk);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*PublicKeySha256Hex(*rebuilt), *kid);
}

}  // namespace
}  // namespace keyfold::jwt
