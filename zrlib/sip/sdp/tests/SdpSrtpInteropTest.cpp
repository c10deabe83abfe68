// Keys made here, carried in a=crypto lines and read back, key both an independent SRTP stack
// (libsrtp2) and zrlib/media/rtp's SRTP: a packet libsrtp2 protects is unprotected by ours.
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "SdpFixture.h"
#include "zrlib/media/rtp/Srtp.h"

namespace {

// Shows that a key survives its way through SDP by encrypting real packets with it. A generated
// key is put into a crypto line, parsed, written and parsed again; the record that comes out keys
// libsrtp2 as the sender and SrtpContext as the receiver. The suite number is used directly as an
// index here and in kSuites, so both tables must keep the order of the suite constants, and only 0
// to 5 may be passed.
void PolicyFor(int32_t suite, srtp_policy_t* p) {
  using Set = void (*)(srtp_crypto_policy_t*);
  static const Set rtp[] = {srtp_crypto_policy_set_rtp_default,
                            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
                            srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80,
                            srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32,
                            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80,
                            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32};
  rtp[suite](&p->rtp);
  rtp[suite](&p->rtcp);
}

const char* const kSuites[] = {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32",
                               "AES_192_CM_HMAC_SHA1_80", "AES_192_CM_HMAC_SHA1_32",
                               "AES_256_CM_HMAC_SHA1_80", "AES_256_CM_HMAC_SHA1_32"};

// libsrtp2's AES-192 suites need a key derivation its Debian build lacks (see zrlib/media/rtp's tests).
TEST(SdpSrtp, GeneratedKeysReadBackFromCryptoLinesKeyBothStacks) {
  // libsrtp2 has to be initialised before its other calls.
  srtp_init();
  for (int32_t suite : {0, 1, 4, 5}) {
    SCOPED_TRACE(kSuites[suite]);
    SDP_S_RTP_SECURITY_KEY_STORE store;
    uint32_t n = SdpKeyStoreGenerate(&store, suite);
    // A 14-byte salt follows the key: 16 + 14 is 30 for the AES-128 suites and 32 + 14 is 46 for
    // AES-256.
    ASSERT_EQ(suite < 2 ? 30u : 46u, n);
    char b64[128];
    // The encoder returns the text length, which places the terminator. 46 bytes need at most 64
    // characters, so the buffer is large enough.
    b64[KerBase64Encode(store.Store, n, b64)] = 0;
    Sdp sdp(Head() + "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 " + kSuites[suite] + " inline:" + b64 + "\r\n");
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, sdp.result);
    // Written and read once more, as a peer's answer would be.
    Sdp again(sdp.Write());
    ASSERT_EQ(SDP_E_PARSER_RESULT_OK, again.result);
    void* key = KerIeFindChild(again.Media()[0], SDP_IE_RTP_SECURITY_KEY);
    ASSERT_NE(nullptr, key);
    ASSERT_EQ(0, SdpKeyStoreCompareKey(&store, key, SdpSecurityKeyValueLength(key)));

    // libsrtp2 wants the bare key and salt, so the 16 attribute bytes in front are left out.
    std::vector<uint8_t> master(static_cast<uint8_t*>(key) + 16, static_cast<uint8_t*>(key) + 16 + n);
    srtp_policy_t policy;
    // Zeroing also leaves the policy's next pointer null, which ends libsrtp2's list of policies.
    memset(&policy, 0, sizeof policy);
    PolicyFor(suite, &policy);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = master.data();
    policy.window_size = 128;
    srtp_t peer = nullptr;
    ASSERT_EQ(srtp_err_status_ok, srtp_create(&peer, &policy));

    SrtpContext rx;
    SrtpContextInit(&rx);
    // Unlike libsrtp2, this context takes the whole record, attributes included, and its full
    // length.
    ASSERT_EQ(0, SrtpContextKeyRtp(&rx, suite, key, KerIeHeader(key)->Len));
    for (int i = 0; i < 3; ++i) {
      // srtp_protect appends the authentication tag in place, so the buffer must be longer than
      // the 172 bytes of header and payload.
      uint8_t packet[1600] = {};
      RtpHeaderInfo h{};
      h.PayloadType = 0;
      h.Sequence = 100 + i;
      h.TimeStamp = 160u * uint32_t(i);
      h.Ssrc = 0x0badcafe;
      h.HeaderLength = 12;
      RtpHeaderWrite(packet, &h);
      for (int j = 0; j < 160; ++j) packet[12 + j] = uint8_t(j + i);
      // The payload is saved now because srtp_protect encrypts it in place.
      std::vector<uint8_t> plain(packet + 12, packet + 172);
      int length = 172;
      ASSERT_EQ(srtp_err_status_ok, srtp_protect(peer, packet, &length));
      int32_t len = length;
      RtpHeaderInfo parsed;
      // SRTP leaves the RTP header readable, so it can be parsed first and handed to Unprotect.
      ASSERT_EQ(12, RtpHeaderParse(packet, len, &parsed));
      ASSERT_EQ(0, rx.Unprotect(&rx, packet, &len, &parsed)) << i;
      // Unprotect has to bring len back to 172; a tag still counted in it would make the vectors
      // differ.
      EXPECT_EQ(plain, std::vector<uint8_t>(packet + 12, packet + len));
    }
    SrtpContextClear(&rx);
    srtp_dealloc(peer);
  }
}

}  // namespace
