#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/media/rtp/Srtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// A key field: the 16-byte attribute (inline method, no MKI) and the key material.
Bytes KeyIe(const Bytes& keyAndSalt, int32_t method = 0, int32_t mkiLength = 0) {
  SDP_S_RTP_SECURITY_KEY head{};
  head.Attrib.Method = method;
  head.Attrib.MkiLength = mkiLength;
  Bytes ie(sizeof head + keyAndSalt.size());
  memcpy(ie.data(), &head, sizeof head);
  std::copy(keyAndSalt.begin(), keyAndSalt.end(), ie.begin() + sizeof head);
  return ie;
}

Bytes MasterFor(int32_t suite) {
  int32_t keyLength = suite <= 1 ? 16 : suite <= 3 ? 24 : 32;
  Bytes m;
  for (int32_t i = 0; i < keyLength + 14; ++i) m.push_back(uint8_t(i * 7 + suite + 1));
  return m;
}

struct Context {
  SrtpContext c;
  Context() { SrtpContextInit(&c); }
  ~Context() { SrtpContextClear(&c); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// An RTP packet of 160 payload bytes in a buffer with room for a trailer.
struct Packet {
  uint8_t bytes[1600] = {};
  int32_t length = 0;
  RtpHeaderInfo header{};
  Packet(uint32_t ssrc, int32_t sequence, uint32_t timestamp, int32_t payload = 160) {
    header.PayloadType = 0;
    header.Sequence = sequence & 0xFFFF;
    header.TimeStamp = timestamp;
    header.Ssrc = ssrc;
    header.HeaderLength = 12;
    RtpHeaderWrite(bytes, &header);
    for (int32_t i = 0; i < payload; ++i) bytes[12 + i] = uint8_t(i * 3 + sequence);
    length = 12 + payload;
  }
  Bytes Payload() const { return Bytes(bytes + 12, bytes + length); }
};

int32_t Unprotect(SrtpContext* c, Packet& p) {
  RtpHeaderInfo h;
  EXPECT_EQ(RtpHeaderParse(p.bytes, p.length, &h), 12);
  return c->Unprotect(c, p.bytes, &p.length, &h);
}

// An RTCP receiver report from ssrc with one report block.
struct RtcpPacket {
  uint8_t bytes[200] = {};
  int32_t length = 32;
  explicit RtcpPacket(uint32_t ssrc) {
    bytes[0] = 0x81;
    bytes[1] = 201;
    RtpStore16(bytes + 2, 7);
    RtpStore32(bytes + 4, ssrc);
    for (int i = 8; i < 32; ++i) bytes[i] = uint8_t(i);
  }
  Bytes Body() const { return Bytes(bytes, bytes + length); }
};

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

// A libsrtp2 session as the independent peer.
struct Peer {
  srtp_t session = nullptr;
  Bytes master;
  Peer(int32_t suite, bool inbound) : master(MasterFor(suite)) {
    srtp_init();
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    PolicyFor(suite, &policy);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = master.data();
    policy.window_size = 128;
    EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  }
  ~Peer() { srtp_dealloc(session); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
};

const char* const kSuiteNames[] = {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32", "AES_192_CM_HMAC_SHA1_80",
                                   "AES_192_CM_HMAC_SHA1_32", "AES_256_CM_HMAC_SHA1_80", "AES_256_CM_HMAC_SHA1_32"};

TEST(SrtpKeying, DerivesTheSessionKeysOfTheReferenceVector) {
  Bytes master = Hex("E1F97A0D3E018BE0D64FA32C06DE4139") ;
  Bytes salt = Hex("0EC675AD498AFEEBB6960B3AABE6");
  master.insert(master.end(), salt.begin(), salt.end());
  Bytes ie = KeyIe(master);
  SrtpKeyDeriver d{};
  ASSERT_EQ(SrtpKeyDeriverSet(&d, ie.data(), int32_t(ie.size()), SYM_CIPHER_TYPE_AES_128_CTR, 16, 14), 0);
  Bytes key(16), auth(20), sessionSalt(14);
  ASSERT_TRUE(SrtpKeyDerive(&d, 0, key.data(), 16));
  ASSERT_TRUE(SrtpKeyDerive(&d, 1, auth.data(), 20));
  ASSERT_TRUE(SrtpKeyDerive(&d, 2, sessionSalt.data(), 14));
  SrtpKeyDeriverClear(&d);
  EXPECT_EQ(key, Hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(auth, Hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
  EXPECT_EQ(sessionSalt, Hex("30CBBC08863D8C85D49DB34A9AE1"));
}

TEST(SrtpKeying, RefusesUnsupportedSuitesAndUnusableKeys) {
  struct Case {
    const char* name;
    int32_t suite;
    Bytes ie;
    int32_t result;
  } cases[] = {
      {"F8 suite", SDP_E_CRYPTO_SUITE_F8_128_HMAC_SHA1_80, KeyIe(MasterFor(0)), SRTP_ERROR_SUITE},
      {"29 key bytes for 16 + 14", 0, KeyIe(Bytes(29, 1)), SRTP_ERROR_KEY},
      {"MKI length 1", 0, KeyIe(MasterFor(0), 0, 1), SRTP_ERROR_KEY},
      {"method not inline", 0, KeyIe(MasterFor(0), 1), SRTP_ERROR_KEY},
      {"attribute only", 0, KeyIe({}), SRTP_ERROR_KEY},
      {"AES-256 key for AES-192", 2, KeyIe(MasterFor(4)), 0},
  };
  for (auto& k : cases) {
    Context ctx;
    EXPECT_EQ(SrtpContextKeyRtp(&ctx.c, k.suite, k.ie.data(), int32_t(k.ie.size())), k.result) << k.name;
  }
  Context ctx;
  EXPECT_EQ(SrtpContextKeyRtcp(&ctx.c, 0, nullptr, 0), SRTP_ERROR_KEY);
}

TEST(SrtpKeying, KeyFieldsAreMaskedInTraces) {
  EXPECT_TRUE(KerTraceIsSecretIe(SDP_IE_RTP_SECURITY_RECV_KEY));
  EXPECT_TRUE(KerTraceIsSecretIe(SDP_IE_RTP_SECURITY_SEND_KEY));
}

// RTP across the sequence wrap and RTCP, both ways, against libsrtp2. Its AES-192 suites derive
// their keys with AES-256 over the first 32 key bytes (a build without an AES-192 key derivation),
// so they cannot be a peer there; the AES-192 keystream is checked against a known answer below.
TEST(SrtpInterop, AesSuitesBothWaysWithTheIndependentPeer) {
  for (int32_t suite : {0, 1, 4, 5}) {
    SCOPED_TRACE(kSuiteNames[suite]);
    Bytes ie = KeyIe(MasterFor(suite));
    Context tx, rx, rtcpTx, rtcpRx;
    ASSERT_EQ(SrtpContextKeyRtp(&tx.c, suite, ie.data(), int32_t(ie.size())), 0);
    ASSERT_EQ(SrtpContextKeyRtp(&rx.c, suite, ie.data(), int32_t(ie.size())), 0);
    ASSERT_EQ(SrtpContextKeyRtcp(&rtcpTx.c, suite, ie.data(), int32_t(ie.size())), 0);
    ASSERT_EQ(SrtpContextKeyRtcp(&rtcpRx.c, suite, ie.data(), int32_t(ie.size())), 0);
    Peer peerIn(suite, true), peerOut(suite, false);
    const uint32_t ourSsrc = 0x11223344, peerSsrc = 0x55667788;
    SrtpContextSetSource(&tx.c, ourSsrc, 0, 65530);
    SrtcpContextSetSource(&rtcpTx.c, ourSsrc);
    int32_t tag = suite & 1 ? 4 : 10;
    for (int32_t i = 0; i < 12; ++i) {
      int32_t sequence = (65530 + i) & 0xFFFF;
      Packet ours(ourSsrc, sequence, 1000u + 160u * uint32_t(i));
      Bytes plain = ours.Payload();
      int32_t n = tx.c.Protect(&tx.c, ours.bytes, ours.length, sizeof ours.bytes, &ours.header);
      ASSERT_EQ(n, ours.length + tag);
      ours.length = n;
      ASSERT_EQ(srtp_unprotect(peerIn.session, ours.bytes, &n), srtp_err_status_ok) << i;
      EXPECT_EQ(Bytes(ours.bytes + 12, ours.bytes + n), plain);

      Packet theirs(peerSsrc, sequence, 5000u + 160u * uint32_t(i));
      plain = theirs.Payload();
      ASSERT_EQ(srtp_protect(peerOut.session, theirs.bytes, &theirs.length), srtp_err_status_ok);
      ASSERT_EQ(Unprotect(&rx.c, theirs), 0) << i;
      EXPECT_EQ(theirs.Payload(), plain);

      RtcpPacket report(ourSsrc);
      Bytes body = report.Body();
      n = rtcpTx.c.Protect(&rtcpTx.c, report.bytes, report.length, sizeof report.bytes, nullptr);
      ASSERT_EQ(n, report.length + 4 + tag);
      ASSERT_EQ(srtp_unprotect_rtcp(peerIn.session, report.bytes, &n), srtp_err_status_ok);
      EXPECT_EQ(Bytes(report.bytes, report.bytes + n), body);

      RtcpPacket peerReport(peerSsrc);
      body = peerReport.Body();
      ASSERT_EQ(srtp_protect_rtcp(peerOut.session, peerReport.bytes, &peerReport.length), srtp_err_status_ok);
      ASSERT_EQ(rtcpRx.c.Unprotect(&rtcpRx.c, peerReport.bytes, &peerReport.length, nullptr), 0);
      EXPECT_EQ(peerReport.Body(), body);
    }
    EXPECT_EQ(tx.c.RocOrIndex, 1);
    EXPECT_EQ(rx.c.RocOrIndex, 1);
  }
}

// Keystream of a zero payload (SSRC 9, sequence 1, ROC 0) computed with an independent AES.
TEST(SrtpInterop, Aes192KeystreamMatchesTheKnownAnswer) {
  Bytes ie = KeyIe(MasterFor(2));
  Context tx;
  ASSERT_EQ(SrtpContextKeyRtp(&tx.c, 2, ie.data(), int32_t(ie.size())), 0);
  SrtpContextSetSource(&tx.c, 9, 0, 1);
  Packet p(9, 1, 1, 16);
  memset(p.bytes + 12, 0, 16);
  ASSERT_EQ(tx.c.Protect(&tx.c, p.bytes, p.length, sizeof p.bytes, &p.header), 12 + 16 + 10);
  EXPECT_EQ(p.Payload(), Hex("4f95e4d03321be3f4abc507d3caa9178"));
}

struct Pair {
  Context tx, rx;
  Bytes ie = KeyIe(MasterFor(0));
  Pair() {
    EXPECT_EQ(SrtpContextKeyRtp(&tx.c, 0, ie.data(), int32_t(ie.size())), 0);
    EXPECT_EQ(SrtpContextKeyRtp(&rx.c, 0, ie.data(), int32_t(ie.size())), 0);
  }
  Packet Send(int32_t sequence, uint32_t ssrc = 42) {
    Packet p(ssrc, sequence, uint32_t(sequence) * 160u);
    p.length = tx.c.Protect(&tx.c, p.bytes, p.length, sizeof p.bytes, &p.header);
    EXPECT_GT(p.length, 0);
    return p;
  }
};

TEST(SrtpReceive, RefusesAlteredReplayedAndTooOldPackets) {
  Pair s;
  SrtpContextSetSource(&s.tx.c, 42, 0, 1000);
  std::vector<Packet> sent;
  for (int32_t i = 0; i < 200; ++i) sent.push_back(s.Send(1000 + i));
  for (auto p : sent) ASSERT_EQ(Unprotect(&s.rx.c, p), 0);
  struct Case {
    const char* name;
    int32_t index;
    int32_t flip;  // byte to alter, -1 none
    int32_t result;
  } cases[] = {
      {"replayed within the window", 150, -1, -2},
      {"older than the window", 20, -1, -2},
      {"payload byte flipped", 199, 40, -2},  // the newest one was seen: replay comes first
  };
  for (auto& k : cases) {
    Packet p = sent[size_t(k.index)];
    if (k.flip >= 0) p.bytes[k.flip] ^= 1;
    EXPECT_EQ(Unprotect(&s.rx.c, p), k.result) << k.name;
  }
  for (int32_t at : {5, 40, 12 + 160 + 3}) {  // header, payload, tag
    Packet p = s.Send(1200);
    p.bytes[at] ^= 0x10;
    EXPECT_EQ(Unprotect(&s.rx.c, p), -4) << at;
  }
  Packet good = s.Send(1201);
  EXPECT_EQ(Unprotect(&s.rx.c, good), 0) << "altered packets leave the state unchanged";
}

void CountReport(void* user, uint32_t, uint32_t roc) {
  static_cast<std::vector<uint32_t>*>(user)->push_back(roc);
}

TEST(SrtpSend, RolloverRaisesTheRocOnceAndReportsIt) {
  Pair s;
  std::vector<uint32_t> reports;
  s.tx.c.Flags |= SRTP_FLAG_NOTIFY;
  s.tx.c.Report = CountReport;
  s.tx.c.ReportUser = &reports;
  SrtpContextSetSource(&s.tx.c, 42, 0, 65534);
  for (int32_t sequence : {65534, 65535, 0, 1}) {
    Packet p = s.Send(sequence);
    EXPECT_EQ(Unprotect(&s.rx.c, p), 0) << sequence;
  }
  EXPECT_EQ(reports, (std::vector<uint32_t>{0, 1}));  // the new source, then the rollover
  EXPECT_EQ(s.rx.c.RocOrIndex, 1);
}

TEST(SrtpReceive, FirstPacketWithSequenceZeroAndPresetRoc) {
  Pair s;
  SrtpContextSetSource(&s.tx.c, 42, 0, 0);
  Packet p = s.Send(0);
  EXPECT_EQ(Unprotect(&s.rx.c, p), 0);

  Pair preset;
  SrtpContextSetSource(&preset.tx.c, 7, 5, 300);
  SrtpContextPreset(&preset.rx.c, 7, 5);
  Packet q = preset.Send(300, 7);
  Packet copy = q;
  EXPECT_EQ(Unprotect(&preset.rx.c, q), 0);
  EXPECT_EQ(preset.rx.c.RocOrIndex, 5);

  Pair unknown;  // without the preset the receiver guesses ROC 0 and refuses
  SrtpContextSetSource(&unknown.tx.c, 7, 5, 300);
  EXPECT_EQ(Unprotect(&unknown.rx.c, copy), -4);
  EXPECT_EQ(unknown.rx.c.Ssrc, -1) << "a refused first packet does not take the source";
}

TEST(SrtpSend, RefusesOversizedPayloadsInsteadOfCuttingThem) {
  Pair s;
  SrtpContextSetSource(&s.tx.c, 42, 0, 1);
  Packet p(42, 1, 0, 1501);
  Bytes before(p.bytes, p.bytes + p.length);
  EXPECT_EQ(s.tx.c.Protect(&s.tx.c, p.bytes, p.length, sizeof p.bytes, &p.header), SRTP_PROTECT_TOO_LONG);
  EXPECT_EQ(Bytes(p.bytes, p.bytes + p.length), before);
  Packet q(42, 2, 0, 100);
  EXPECT_EQ(s.tx.c.Protect(&s.tx.c, q.bytes, q.length, q.length + 9, &q.header), SRTP_PROTECT_NO_ROOM);
}

TEST(SrtcpReceive, AcceptsAnUnencryptedAuthenticatedReportAndRefusesReplays) {
  Bytes ie = KeyIe(MasterFor(1));
  Context tx, rx;
  ASSERT_EQ(SrtpContextKeyRtcp(&tx.c, 1, ie.data(), int32_t(ie.size())), 0);
  ASSERT_EQ(SrtpContextKeyRtcp(&rx.c, 1, ie.data(), int32_t(ie.size())), 0);
  // Without the E flag: the index word and the tag follow the plain report.
  RtcpPacket report(9);
  Bytes body = report.Body();
  RtpStore32(report.bytes + report.length, 3);
  uint8_t mac[20];
  unsigned macLength = 0;
  HMAC(EVP_sha1(), tx.c.AuthKey, 20, report.bytes, size_t(report.length + 4), mac, &macLength);
  memcpy(report.bytes + report.length + 4, mac, 4);
  report.length += 8;
  RtcpPacket replay = report;
  ASSERT_EQ(rx.c.Unprotect(&rx.c, report.bytes, &report.length, nullptr), 0);
  EXPECT_EQ(report.Body(), body);
  EXPECT_EQ(rx.c.Unprotect(&rx.c, replay.bytes, &replay.length, nullptr), -4);
  replay.bytes[10] ^= 1;
  EXPECT_EQ(rx.c.Unprotect(&rx.c, replay.bytes, &replay.length, nullptr), -5);

  RtcpPacket empty(9);  // a receiver report without report blocks: 8 bytes
  empty.bytes[0] = 0x80;
  RtpStore16(empty.bytes + 2, 1);
  empty.length = 8;
  empty.length = tx.c.Protect(&tx.c, empty.bytes, empty.length, sizeof empty.bytes, nullptr);
  ASSERT_EQ(empty.length, 8 + 4 + 4) << "a 32-bit suite: index word and 4-byte tag";
  EXPECT_EQ(rx.c.Unprotect(&rx.c, empty.bytes, &empty.length, nullptr), 0);
  EXPECT_EQ(empty.length, 8);
}

}  // namespace
