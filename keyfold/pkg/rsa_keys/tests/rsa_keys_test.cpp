/*
 * Checks the size and type of a generated key and the exact form of its id. The id tests rely on
 * local time, so the second one sets the time zone itself.
 */
#include "keyfold/pkg/rsa_keys/rsa_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace keyfold::rsa_keys {
namespace {

TEST(RsaKeysTest, KeysAre2048BitsWithTimeIds) {
  auto key = GenerateRSAKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key->Key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(key->Key.get()), EVP_PKEY_RSA);
  EXPECT_TRUE(std::regex_match(key->Id, std::regex(R"(id_rsa_\d{4}_\d\d_\d\dT\d\d_\d\d_\d\d\.\d{3}Z)")))
      << key->Id;
  // The id must be derivable from the stored creation time alone.
  EXPECT_EQ(key->Id, KeyId(key->CreatedAt));
}

TEST(RsaKeysTest, IdIsLocalTimeToTheMillisecond) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto at = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1747635746123));  // 2025-05-19 06:22:26.123 UTC
  // The last three digits of 1747635746123 are the milliseconds, 123.
  EXPECT_EQ(KeyId(at), "id_rsa_2025_05_19T06_22_26.123Z");
  // Two keys of the same millisecond share their id.
  EXPECT_EQ(KeyId(at + std::chrono::microseconds(500)), KeyId(at));
}

}  // namespace
}  // namespace keyfold::rsa_keys
