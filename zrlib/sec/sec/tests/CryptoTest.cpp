// Cipher objects, digests and the time and name conversions.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "zrlib/sec/sec/tests/SecFixture.h"

namespace {

// Checks the cipher objects against OpenSSL's own results, then the digests and the time and name
// conversions. Stream feeds a cipher object in small pieces and Sink records each buffer it hands
// over, with its size and final flag. OneShot encrypts the same input with plain EVP calls to give
// the expected bytes. The cipher tests compare the two and then decrypt the result back with the
// same object, which still holds its key and IV.
struct Sink {
  std::vector<int32_t> Sizes;
  std::vector<int> Finals;
  std::string Bytes;
  static void Take(void* user, uint8_t* buffer, int32_t used, int final) {
    auto* sink = static_cast<Sink*>(user);
    sink->Sizes.push_back(used);
    sink->Finals.push_back(final);
    sink->Bytes.append(reinterpret_cast<char*>(buffer), size_t(used));
  }
};

// Runs input through a cipher object in pieces of `piece` bytes into buffers of `capacity`.
std::string Stream(ApiNetOpenSslCipher* c, bool encrypt, const std::string& input, int capacity, int piece,
                   Sink* sink) {
  // The buffer lives only for this call, so every call sets sink and output again before starting.
  auto buffer = std::vector<uint8_t>(size_t(capacity));
  ApiNetOpenSslCipherSetSink(c, Sink::Take, sink);
  ApiNetOpenSslCipherSetOutput(c, buffer.data(), capacity);
  EXPECT_EQ(1, ApiNetOpenSslCipherStart(c, encrypt));
  for (size_t at = 0; at < input.size(); at += size_t(piece)) {
    // The last piece may be shorter: 200 bytes in pieces of 7 make 28 full pieces and one of 4.
    int32_t n = int32_t(std::min(input.size() - at, size_t(piece)));
    EXPECT_EQ(1, ApiNetOpenSslCipherUpdate(c, input.data() + at, n));
  }
  int32_t total = -1;
  EXPECT_EQ(1, ApiNetOpenSslCipherFinal(c, &total));
  // The total reported at the end must equal the bytes the sink received, so nothing is lost or
  // counted twice between buffers.
  EXPECT_EQ(size_t(total), sink->Bytes.size());
  return sink->Bytes;
}

std::string OneShot(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const std::string& in) {
  // The extra 64 bytes leave room for the padding block that ECB and CBC add.
  std::vector<uint8_t> out(in.size() + 64);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const uint8_t*>(in.data()), int(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out.data()), size_t(n + m));
}

TEST(Cipher, UnknownIdRefusesEveryOperation) {
  ApiNetOpenSslCipher* c = ApiNetOpenSslCipherNew(7);
  uint8_t buffer[64], key[32] = {};
  // An unknown id still yields an object, with the error already set. Each operation then returns
  // 0, and the same error must remain at the end.
  EXPECT_EQ(SYM_CIPHER_ERROR_CIPHER_UNSUPPORTED, ApiNetOpenSslCipherError(c));
  EXPECT_EQ(0, ApiNetOpenSslCipherRandomize(c));
  EXPECT_EQ(0, ApiNetOpenSslCipherSetKey(c, key));
  ApiNetOpenSslCipherSetOutput(c, buffer, sizeof buffer);
  EXPECT_EQ(0, ApiNetOpenSslCipherStart(c, 1));
  EXPECT_EQ(0, ApiNetOpenSslCipherUpdate(c, "abc", 3));
  EXPECT_EQ(0, ApiNetOpenSslCipherFinal(c, nullptr));
  EXPECT_EQ(0, ApiNetOpenSslCipherPrepare(c, nullptr, 100));
  EXPECT_EQ(SYM_CIPHER_ERROR_CIPHER_UNSUPPORTED, ApiNetOpenSslCipherError(c));
  ApiNetOpenSslCipherFree(c);
}

TEST(Cipher, CbcHandsOverFullBuffersThenTheRemainderAsFinal) {
  ApiNetOpenSslCipher* c = ApiNetOpenSslCipherNew(SYM_CIPHER_TYPE_AES_256_CBC);
  ASSERT_EQ(1, ApiNetOpenSslCipherRandomize(c));
  std::string plain(200, 'x');  // 208 bytes out: three full 64-byte buffers and 16
  Sink sink;
  std::string sealed = Stream(c, true, plain, 64, 7, &sink);
  EXPECT_EQ((std::vector<int32_t>{64, 64, 64, 16}), sink.Sizes);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), sink.Finals);
  EXPECT_EQ(OneShot(EVP_aes_256_cbc(), c->Key, c->Iv, plain), sealed);
  Sink back;
  // 13 doesn't divide the 16-byte block, so blocks are split across updates while decrypting.
  EXPECT_EQ(plain, Stream(c, false, sealed, 64, 13, &back));
  ApiNetOpenSslCipherFree(c);
}

// Every cipher, output buffers smaller than a block and odd pieces: the stream equals one-shot
// encryption and decrypts back.
TEST(Cipher, StreamingMatchesOneShotForEveryCipherAndBufferSize) {
  // Pairs each cipher id with the OpenSSL cipher expected behind it, so a wrong mapping shows up
  // as different bytes.
  const struct {
    int32_t Id;
    const EVP_CIPHER* Cipher;
  } ciphers[] = {{0, EVP_aes_256_ecb()},  {1, EVP_aes_256_cbc()},    {2, EVP_aes_256_cfb1()},
                 {3, EVP_aes_256_cfb8()}, {4, EVP_aes_256_cfb128()}, {5, EVP_aes_256_ofb()},
                 {6, EVP_aes_256_ctr()},  {17, EVP_aes_128_ctr()},   {18, EVP_aes_192_ctr()}};
  std::string plain;
  // 333 bytes are 20 blocks and 13 bytes over, so ECB and CBC pad to 336 while the stream modes
  // keep 333.
  for (int i = 0; i < 333; ++i) plain.push_back(char(i * 7));
  for (const auto& row : ciphers) {
    // Output buffers smaller than a block, exactly one block, one byte more, and large enough for
    // the whole result.
    for (int capacity : {5, 16, 17, 1000}) {
      SCOPED_TRACE("cipher " + std::to_string(row.Id) + " capacity " + std::to_string(capacity));
      ApiNetOpenSslCipher* c = ApiNetOpenSslCipherNew(row.Id);
      ASSERT_EQ(1, ApiNetOpenSslCipherRandomize(c));
      Sink sink;
      std::string sealed = Stream(c, true, plain, capacity, 31, &sink);
      EXPECT_EQ(OneShot(row.Cipher, c->Key, c->Iv, plain), sealed);
      Sink back;
      EXPECT_EQ(plain, Stream(c, false, sealed, capacity, 9, &back));
      ApiNetOpenSslCipherFree(c);
    }
  }
}

TEST(Cipher, SingleBufferStyleEncryptsAndDecryptsAPacket) {
  ApiNetOpenSslCipher* c = ApiNetOpenSslCipherNew(SYM_CIPHER_TYPE_AES_128_CTR);
  ASSERT_EQ(1, ApiNetOpenSslCipherRandomize(c));
  ASSERT_EQ(1, ApiNetOpenSslCipherPrepare(c, nullptr, 256));
  // The test sets up the context itself, with the object's key and IV, before the single-buffer
  // encrypt calls.
  ASSERT_EQ(1, EVP_EncryptInit_ex(c->Ctx, c->Cipher, nullptr, c->Key, c->Iv));
  std::string packet = "a media packet of some length";
  ASSERT_EQ(1, ApiNetOpenSslCipherEncryptUpdate(c, packet.data(), int32_t(packet.size())));
  int32_t n = ApiNetOpenSslCipherEncryptFinal(c);
  // CTR adds no padding, so the sealed packet is as long as the plain one.
  ASSERT_EQ(int32_t(packet.size()), n);
  // Copied out because decryption writes its result to the same Output buffer.
  std::string sealed(reinterpret_cast<char*>(c->Output), size_t(n));
  EXPECT_EQ(OneShot(EVP_aes_128_ctr(), c->Key, c->Iv, packet), sealed);
  int32_t m = ApiNetOpenSslCipherDecrypt(c, c->Key, c->Iv, sealed.data(), n);
  EXPECT_EQ(packet, std::string(reinterpret_cast<char*>(c->Output), size_t(m)));
  ApiNetOpenSslCipherFree(c);
}

TEST(Digest, SizesAndValues) {
  EXPECT_EQ(32, ApiNetOpenSslDigestSize(HASH_TYPE_SHA512_256));
  EXPECT_EQ(16, ApiNetOpenSslDigestSize(HASH_TYPE_MD5));
  // An id that names no digest gives size -1, and creating a digest for such an id gives null.
  EXPECT_EQ(-1, ApiNetOpenSslDigestSize(7));
  EXPECT_EQ(nullptr, ApiNetOpenSslDigestNew(-1));
  EVP_MD_CTX* ctx = ApiNetOpenSslDigestNew(HASH_TYPE_SHA256);
  ASSERT_NE(nullptr, ctx);
  ApiNetOpenSslDigestUpdate(ctx, "abc", 3);
  uint8_t out[64];
  unsigned n = 0;
  ASSERT_EQ(1, ApiNetOpenSslDigestFinal(ctx, out, &n));
  ASSERT_EQ(32u, n);
  // The first and last bytes of the well-known SHA-256 value of "abc".
  EXPECT_EQ(0xba, out[0]);
  EXPECT_EQ(0xad, out[31]);
}

TEST(Conversions, TimeRoundTripsThroughAsn1) {
  // Stamps count 100 ns steps from the start of 1601: the first row is 12591158400 seconds times
  // 10000000. The last row covers a leap day and its final second.
  const struct {
    const char* Text;
    KER_T_TIME_STAMP Stamp;
  } rows[] = {{"20000101000000Z", 125911584000000000ULL},
              {"20220101000000Z", API_NET_OPENSSL_TIME_2022},
              {"20720101000000Z", API_NET_OPENSSL_TIME_2072},
              {"20240229235959Z", 133537247990000000ULL}};
  for (const auto& row : rows) {
    ASN1_TIME* t = ASN1_TIME_new();
    ASSERT_EQ(1, ASN1_TIME_set_string(t, row.Text));
    EXPECT_EQ(row.Stamp, ApiNetOpenSslTimeFromAsn1(t)) << row.Text;
    ASN1_TIME* back = ASN1_TIME_new();
    ASSERT_EQ(1, ApiNetOpenSslTimeToAsn1(row.Stamp, back));
    // Compares the moments, not the encodings, so it doesn't matter whether the conversion chose
    // UTCTime or GeneralizedTime.
    EXPECT_EQ(0, ASN1_TIME_compare(t, back)) << row.Text;
    ASN1_TIME_free(t);
    ASN1_TIME_free(back);
  }
  EXPECT_EQ(0u, ApiNetOpenSslTimeFromAsn1(nullptr));
}

TEST(Conversions, NameTextIsOneLineAndKeepsUtf8) {
  X509_NAME* name = X509_NAME_new();
  // The first -1 takes the length from the terminator, the second appends the entry at the end of
  // the name.
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CH"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Zürich, Nord"), -1, -1, 0);
  char* text = ApiNetOpenSslNameText(name);
  // The entries come out in reverse order of adding, and the comma inside the value is escaped so
  // that it can't be read as a separator.
  EXPECT_STREQ("CN=Zürich\\, Nord,C=CH", text);
  free(text);
  char* cn = ApiNetOpenSslNameEntryText(name, X509_DIST_NAME_TYPE_COMMON_NAME);
  // A single entry is returned raw, without the backslash. The caller frees both texts, and an
  // entry the name lacks gives null.
  EXPECT_STREQ("Zürich, Nord", cn);
  free(cn);
  EXPECT_EQ(nullptr, ApiNetOpenSslNameEntryText(name, X509_DIST_NAME_TYPE_LOCALITY));
  X509_NAME_free(name);
}

}  // namespace
