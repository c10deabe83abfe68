// SRTP key material: sizes by suite, bounded rooms, key stores, keys written as a=crypto and read
// back, and CDRI3 failures as application results.
#include <openssl/rand.h>

#include <cstring>

#include "SdpFixture.h"

namespace {

// Follows SRTP keys from generation to SDP text and back, and checks how CDRI3 trace results
// become application results. A key store holds attributes and key bytes apart, while a key record
// in a message has 16 attribute bytes followed by the key bytes; the tests move keys between the
// two forms and compare them. The travel test builds a session group by hand, has the writer turn
// it into text and lets the parser read it again. The tests share no state, so their order is
// free.
TEST(SdpCrypto, KeyMaterialSizesBySuite) {
  const struct {
    int32_t Suite;
    uint32_t Size;
  } cases[] = {
      {SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80, 30}, {SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_32, 30},
      {SDP_E_CRYPTO_SUITE_AES_192_CM_HMAC_SHA1_80, 38}, {SDP_E_CRYPTO_SUITE_AES_192_CM_HMAC_SHA1_32, 38},
      {SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_80, 46}, {SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_32, 46},
      {SDP_E_CRYPTO_SUITE_F8_128_HMAC_SHA1_80, 0},      {SDP_E_CRYPTO_SUITE_AEAD_AES_128_GCM, 0},
      {SDP_E_CRYPTO_SUITE_AEAD_AES_256_GCM, 0},         {99, 0}};
  for (auto& c : cases) {
    SDP_S_RTP_SECURITY_KEY_STORE a, b;
    EXPECT_EQ(c.Size, SdpKeyStoreGenerate(&a, c.Suite)) << c.Suite;
    EXPECT_EQ(int32_t(c.Size), a.Size);
    EXPECT_EQ(-1, a.Attrib.Lifetime);
    SdpKeyStoreGenerate(&b, c.Suite);
    // A suite of size 0 yields no key bytes, and memcmp over 0 bytes gives 0, so the inequality
    // check would fail for it.
    if (c.Size) {
      EXPECT_NE(0, memcmp(a.Store, b.Store, c.Size)) << "two generations gave the same key";
    }
  }
  // The room bounds key and salt.
  uint8_t buf[16 + 20];
  auto* key = reinterpret_cast<SDP_S_RTP_SECURITY_KEY*>(buf);
  // The suite wants 30 bytes but the room after the 16 attribute bytes is 20, so 20 is returned.
  // The last argument counts key bytes only.
  EXPECT_EQ(20u, SdpSecurityKeyGenerate(key, SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80, 20));
  EXPECT_EQ(10u, SdpCryptoRandomKey(SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_80, buf, 10));
}

TEST(SdpCrypto, StoreKeepsAtMost128BytesAndClearWipesIt) {
  // 16 attribute bytes, then 200 key bytes, which is more than the 128 a store keeps.
  std::vector<uint8_t> ie(16 + 200, 0xab);
  SDP_S_RTP_SECURITY_KEY_ATTRIB attrib{0, 1024, 1, 4};
  memcpy(ie.data(), &attrib, 16);
  SDP_S_RTP_SECURITY_KEY_STORE store;
  SdpKeyStoreSet(&store, ie.data(), 200);
  EXPECT_EQ(128, store.Size);
  EXPECT_EQ(1024, store.Attrib.Lifetime);
  EXPECT_EQ(0, SdpKeyStoreCompareKey(&store, ie.data(), 128));
  // The bytes agree, so only the length can make the difference: 100 is not the stored 128.
  EXPECT_NE(0, SdpKeyStoreCompareKey(&store, ie.data(), 100));
  SdpKeyStoreClear(&store);
  EXPECT_EQ(0, store.Size);
  // Reads the whole array, because a Size of 0 alone would not show that the key bytes are gone.
  for (uint8_t b : store.Store) ASSERT_EQ(0, b);
}

TEST(SdpCrypto, GeneratedKeysTravelAsCryptoLinesAndBack) {
  for (int32_t suite :
       {SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80, SDP_E_CRYPTO_SUITE_AES_192_CM_HMAC_SHA1_32,
        SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_80}) {
    SDP_S_RTP_SECURITY_KEY_STORE store;
    uint32_t n = SdpKeyStoreGenerate(&store, suite);
    ASSERT_GT(n, 0u);
    // A description holding the key, built as the switch does.
    Sdp built(Head() + "m=audio 4000 RTP/SAVP 0\r\n");
    KerMess* m = KerMessAlloc(256);
    // The adds take m, s and media by address and can change them, so later steps must use these
    // variables and not earlier copies.
    void* s = KerMessAddIe(&m, nullptr, SDP_IE_SESSION, 0);
    void* session = built.Session();
    for (void* c = KerIeFirstChild(session); c; c = KerIeNextChild(session, c)) {
      if (KerIeHeader(c)->Type != SDP_IE_MEDIA) {
        KerMessAddChildIe(&m, &s, c, KerIeHeader(c)->Type, uint32_t(KerIeHeader(c)->Len));
        continue;
      }
      // The media group starts empty, so the crypto records go in ahead of the children copied
      // from the parsed media.
      void* media = KerMessAddChildIe(&m, &s, nullptr, SDP_IE_MEDIA, 0);
      SDP_S_RTP_SECURITY_ATTRIB attrib;
      SdpSecurityAttribInit(&attrib, 1, suite);
      memcpy(KerMessAddGrandchildIe(&m, &s, &media, SDP_IE_RTP_SECURITY_ATTRIB, sizeof attrib), &attrib,
             sizeof attrib);
      // Attributes and key share one record: a 30-byte key makes it 46 bytes long.
      void* k = KerMessAddGrandchildIe(&m, &s, &media, SDP_IE_RTP_SECURITY_KEY, 16 + n);
      memcpy(k, &store.Attrib, 16);
      memcpy(static_cast<uint8_t*>(k) + 16, store.Store, n);
      for (void* g = KerIeFirstChild(c); g; g = KerIeNextChild(c, g))
        memcpy(KerMessAddGrandchildIe(&m, &s, &media, KerIeHeader(g)->Type, uint32_t(KerIeHeader(g)->Len)), g,
               size_t(KerIeHeader(g)->Len));
    }
    std::string text = Sdp::WriteGroup(s);
    EXPECT_NE(std::string::npos, text.find("a=crypto:1 ")) << text;
    Sdp back(text);
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, back.result) << text;
    void* key = KerIeFindChild(back.Media()[0], SDP_IE_RTP_SECURITY_KEY);
    ASSERT_NE(nullptr, key);
    // The length comes from the key read back, so a key cut short or lengthened on the way fails
    // as well as one with changed bytes.
    EXPECT_EQ(0, SdpKeyStoreCompareKey(&store, key, SdpSecurityKeyValueLength(key)));
    KerMessRelease(m);
  }
}

TEST(AppResult, FromCdri3Failures) {
  // For the network, file and RTP types the specific code becomes the Id, so UDP with 10054 gives
  // 10054. The invalid type passes on its own id, here 7, and the DTMF and MSGB types end as a
  // general "not found".
  const struct {
    uint32_t Type;
    uint32_t Id;
    int32_t Specific;
    APP_S_RESULT Want;
  } cases[] = {
      {CDRI_E_TYPE_NET_UDP, 3, 10054, {APP_E_RESULT_TYPE_NET, 10054}},
      {CDRI_E_TYPE_NET_TLS, 3, 5, {APP_E_RESULT_TYPE_NET, 5}},
      {CDRI_E_TYPE_INVALID, 7, 1, {APP_E_RESULT_TYPE_CDRI, 7}},
      {CDRI_E_TYPE_FS_FILE, 1, 2, {APP_E_RESULT_TYPE_FS, 2}},
      {CDRI_E_TYPE_MEDIA_RTP, 1, 9, {APP_E_RESULT_TYPE_MEDIA, 9}},
      {CDRI_E_TYPE_MEDIA_AUDIO_MIXER, 1, 9, {APP_E_RESULT_TYPE_MEDIA, 9}},
      {CDRI_E_TYPE_MEDIA_DTMF, 1, 9, {APP_E_RESULT_TYPE_GENERAL, APP_E_RESULT_NOT_FOUND}},
      {CDRI_E_TYPE_ZR_MSGB, 1, 9, {APP_E_RESULT_TYPE_GENERAL, APP_E_RESULT_NOT_FOUND}},
  };
  for (auto& c : cases) {
    // The initialiser puts the id before the type, the reverse of the order in the case table.
    CDRI3_S_TRACE_RESULT r{c.Id, c.Type, c.Specific};
    APP_S_RESULT out;
    AppResultFromCdri3Result(&out, &r);
    EXPECT_EQ(c.Want.Type, out.Type) << c.Type;
    EXPECT_EQ(c.Want.Id, out.Id) << c.Type;
  }
}

}  // namespace
