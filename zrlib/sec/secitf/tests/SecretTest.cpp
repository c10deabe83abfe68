// Stored secrets: round trips, fresh texts per write, tampering, the length bounds, the key file, and
// reading an old text only with the configured old key.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "zrlib/sec/secitf/SecSecret.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Checks the stored-secret functions against a fresh key file in a temporary directory of each
// test's own. SetUp configures that key, and TearDown resets the module before removing the
// directory, since the configured keys live outside the fixture and the next test would otherwise
// start with them. Encode and Decode wrap the C calls and reduce a failure to an empty string, so
// a test that must tell an empty secret from a failure asks Decode for the length. EncodeOld
// builds old-form texts by hand, to be read back through the same decoder.
class SecretTest : public ::testing::Test {
 protected:
  std::string dir_;
  std::string keyFile_;
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp overwrites the six X characters
    // in place.
    char tmpl[] = "/tmp/secitf-secret-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keyFile_ = dir_ + "/scrambler.key";
    ASSERT_EQ(1, SecSecretConfigure(keyFile_.c_str(), nullptr));
  }
  void TearDown() override {
    SecSecretReset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  static std::string Encode(const std::string& plain) {
    char out[300];
    return SecSecretEncode(plain.c_str(), out) > 0 ? out : "";
  }
  static std::string Decode(const std::string& text, int32_t* length = nullptr) {
    // A negative length is raised to 0 before the cast to size_t would turn it into a huge size;
    // the extra byte holds the terminator.
    std::string out(size_t(std::max(SecSecretDecodeLen(int32_t(text.size())), 0)) + 1, '\0');
    int32_t n = SecSecretDecodeN(text.c_str(), int32_t(text.size()), out.data());
    if (length) *length = n;
    return out.c_str();
  }
};

// An old-form text as older installations wrote it: Base64(salt | ARC4 | SHA-1(salt | plain)).
std::string EncodeOld(const uint8_t key[16], uint32_t salt, const std::string& plain) {
  std::string raw(4 + plain.size() + 20, '\0');
  // The salt is laid down low byte first: 0x9abcdef1 gives f1 de bc 9a.
  for (int i = 0; i < 4; ++i) raw[size_t(i)] = char(salt >> (8 * i));
  uint8_t arcKey[20];
  memcpy(arcKey, key, 16);
  memcpy(arcKey + 16, raw.data(), 4);
  SecArc4State arc;
  SecArc4Init(&arc, arcKey, 20);
  // The skipped keystream length depends on the salt: 0x9abcdef1 & 31 is 17, so 267 bytes are
  // dropped, and salt 7 drops 257.
  SecArc4Skip(&arc, 250 + (salt & 31));
  SecArc4Crypt(&arc, reinterpret_cast<const uint8_t*>(plain.data()), reinterpret_cast<uint8_t*>(&raw[4]),
               uint32_t(plain.size()));
  std::string digestInput = raw.substr(0, 4) + plain;
  SHA1(reinterpret_cast<const uint8_t*>(digestInput.data()), digestInput.size(),
       reinterpret_cast<uint8_t*>(&raw[4 + plain.size()]));
  std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
  text.resize(KerBase64Encode(raw.data(), uint32_t(raw.size()), text.data()));
  return text;
}

TEST_F(SecretTest, RoundTripsAndEveryWriteDiffers) {
  for (std::string plain : {std::string(""), std::string("pw"), std::string("päss wörd,\"'"), std::string(158, 'x')}) {
    std::string a = Encode(plain), b = Encode(plain);
    ASSERT_FALSE(a.empty()) << plain.size();
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), 252u);
    int32_t n = -2;
    EXPECT_EQ(plain, Decode(a, &n));
    EXPECT_EQ(int32_t(plain.size()), n);
    EXPECT_EQ(plain, Decode(b));
    char bounded[168];
    EXPECT_EQ(int32_t(plain.size()), SecSecretDecode(a.c_str(), bounded));
    EXPECT_EQ(plain, bounded);
  }
}

TEST_F(SecretTest, TheBoundedEncoderRefusesWhatWouldNotFitAColumn) {
  char out[300];
  EXPECT_EQ(252, SecSecretEncode(std::string(158, 'a').c_str(), out));
  EXPECT_EQ(0, out[252]);  // the second zero after the terminator
  EXPECT_EQ(0, SecSecretEncode(std::string(159, 'a').c_str(), out));
  EXPECT_STREQ("", out);
  // The raw encoder has no bound.
  std::string big(1000, 'z');
  std::string text(size_t(SecSecretEncodeSize(1000)), '\0');
  ASSERT_GT(SecSecretEncodeRaw(big.c_str(), -1, text.data()), 0);
  // c_str trims the buffer at its terminator; otherwise the whole allocated size would be passed
  // as the text length.
  EXPECT_EQ(big, Decode(text.c_str()));
  EXPECT_GE(SecSecretDecodeLen(int32_t(strlen(text.c_str()))), 1000);
}

TEST_F(SecretTest, AChangedTruncatedOrForeignTextFailsWithAnEmptyOutput) {
  std::string text = Encode("secret");
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // The replacement differs from the original at each position, the leading characters included,
    // so no pass tests an unchanged text.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    int32_t n = 0;
    EXPECT_EQ("", Decode(changed, &n)) << i;
    EXPECT_EQ(-1, n) << i;
  }
  EXPECT_EQ("", Decode(text.substr(0, text.size() - 4)));
  char out[168];
  EXPECT_EQ(-1, SecSecretDecode("$2$AAAA", out));
  EXPECT_EQ(-1, SecSecretDecode(std::string(253, 'A').c_str(), out));
  // Another installation's key opens nothing.
  std::string other = dir_ + "/other.key";
  ASSERT_EQ(1, SecSecretConfigure(other.c_str(), nullptr));
  EXPECT_EQ("", Decode(text));
}

TEST_F(SecretTest, TheKeyFileIsMadeOnceWithOwnerOnlyAccessAndAWrongSizeIsRefused) {
  struct stat st {};
  ASSERT_EQ(0, stat(keyFile_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(32, st.st_size);
  std::string text = Encode("kept");
  ASSERT_EQ(1, SecSecretConfigure(keyFile_.c_str(), nullptr));  // read again, not made anew
  EXPECT_EQ("kept", Decode(text));
  std::string bad = dir_ + "/bad.key";
  // The temporary stream is closed at the end of this statement, so the five bytes are in the file
  // before it is read.
  std::ofstream(bad) << "short";
  EXPECT_EQ(0, SecSecretConfigure(bad.c_str(), nullptr));
  char out[300];
  // A refused key file leaves no key in use: the earlier one does not stay active, so both
  // directions fail.
  EXPECT_EQ(0, SecSecretEncode("x", out));
  EXPECT_EQ("", Decode(text));
}

TEST_F(SecretTest, AnOldTextDecodesOnlyWithTheConfiguredOldKey) {
  const uint8_t key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
  char hex[33];
  KerHexEncode(key, 16, hex);
  hex[32] = 0;
  std::string old = EncodeOld(key, 0x9abcdef1, "legacy password");
  std::string empty = EncodeOld(key, 7, "");
  // Salt and digest alone make 24 bytes, which is 32 Base64 characters.
  EXPECT_EQ(32u, empty.size());
  EXPECT_EQ("", Decode(old));  // no old key configured
  ASSERT_EQ(1, SecSecretConfigure(keyFile_.c_str(), hex));
  EXPECT_EQ("legacy password", Decode(old));
  int32_t n = -1;
  EXPECT_EQ("", Decode(empty, &n));
  EXPECT_EQ(0, n);
  std::string changed = old;
  // Character 10 carries bits of raw bytes 7 and 8, which are ciphertext behind the 4 salt bytes,
  // so the digest check must fail.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ("", Decode(changed));
  std::string otherKey(32, '0');
  ASSERT_EQ(1, SecSecretConfigure(keyFile_.c_str(), otherKey.c_str()));
  EXPECT_EQ("", Decode(old));
  // New texts are never written in the old form.
  EXPECT_EQ(0, Encode("x").rfind("$2$", 0));
}

}  // namespace
