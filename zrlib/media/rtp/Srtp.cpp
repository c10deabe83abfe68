/*
 * Encrypts and authenticates RTP and RTCP packets in place, and reverses both on reception. Keying
 * goes through Key, which prepares the context, derives three session keys from the master key and
 * salt, loads them into the cipher and HMAC and then installs the packet operations. For a packet,
 * an index is worked out from the context's rollover or index state, MakeIv turns it into a
 * counter block, and Crypt writes the result to Output, from where it is copied back. Sending
 * encrypts before it computes the tag; receiving checks tag and replay window before it decrypts.
 * Source and preset calls must follow keying, because setup resets SSRC, rollover counter and
 * flags.
 */
#include "zrlib/media/rtp/Srtp.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kAuthKeyLength = 20;
constexpr int32_t kMacMax = 20;
constexpr int32_t kRtcpHeadLength = 8;  // first header word and sender SSRC stay in the clear

struct SuiteInfo {
  int32_t CipherId;
  int32_t TagLength;
};

// Maps a suite to its cipher and tag size in bytes: a suite ending in 80 bits gets 10, one ending
// in 32 gets 4. The key length is not listed here; setup reads it from the cipher object. An
// unknown suite leaves *info unset.
bool SuiteOf(int32_t suite, SuiteInfo* info) {
  switch (suite) {
    case SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80:
      *info = {SYM_CIPHER_TYPE_AES_128_CTR, 10};
      return true;
    case SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_32:
      *info = {SYM_CIPHER_TYPE_AES_128_CTR, 4};
      return true;
    case SDP_E_CRYPTO_SUITE_AES_192_CM_HMAC_SHA1_80:
      *info = {SYM_CIPHER_TYPE_AES_192_CTR, 10};
      return true;
    case SDP_E_CRYPTO_SUITE_AES_192_CM_HMAC_SHA1_32:
      *info = {SYM_CIPHER_TYPE_AES_192_CTR, 4};
      return true;
    case SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_80:
      *info = {SYM_CIPHER_TYPE_AES_256_CTR, 10};
      return true;
    case SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_32:
      *info = {SYM_CIPHER_TYPE_AES_256_CTR, 4};
      return true;
    default:
      return false;
  }
}

// The counter block of a packet: session salt, two zero bytes, XORed with the SSRC at bytes 4-7
// and the 48-bit RTP packet index or the 31-bit SRTCP index below it.
void MakeIv(const SrtpContext* c, uint32_t ssrc, uint64_t index, uint8_t iv[16]) {
  memcpy(iv, c->SessionSalt, 14);
  iv[14] = iv[15] = 0;
  // SSRC and index are XORed in big-endian order. With ROC 1 and sequence 2 the index is 0x10002,
  // so bytes 11 and 13 change by 1 and 2. Bytes 14 and 15 stay zero as the block counter that
  // counter mode advances within the packet.
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= uint8_t(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= uint8_t(index >> (40 - 8 * i));
}

// Runs the keystream of iv over n bytes into the context's output buffer.
bool Crypt(SrtpContext* c, const uint8_t iv[16], const uint8_t* in, int32_t n) {
  ApiNetOpenSslCipher* cipher = c->Cipher;
  // An earlier failure blocks the context here, so no packet is processed with a cipher in an
  // unknown state.
  if (ApiNetOpenSslCipherError(cipher) != SYM_CIPHER_ERROR_OK) return false;
  if (!ApiNetOpenSslCipherPrepare(cipher, c->Output, SRTP_PAYLOAD_MAX + cipher->BlockSize)) return false;
  // The key schedule stays in the cipher context; only the counter block changes per packet.
  if (EVP_EncryptInit_ex(cipher->Ctx, nullptr, nullptr, nullptr, iv) != 1) {
    cipher->Error = SYM_CIPHER_ERROR_UNSPECIFIED;
    return false;
  }
  if (!ApiNetOpenSslCipherEncryptUpdate(cipher, in, n)) return false;
  // Counter mode yields as many bytes as it is given, so any other total counts as a failure.
  // Encryption and decryption are the same keystream XOR, which is why both directions use the
  // encrypt calls.
  return ApiNetOpenSslCipherEncryptFinal(cipher) == n;
}

// HMAC-SHA1 of bytes || word (big-endian) under the authentication key.
bool Mac(SrtpContext* c, const uint8_t* bytes, int32_t n, uint32_t word, uint8_t out[kMacMax]) {
  uint8_t tail[4];
  RtpStore32(tail, word);
  size_t produced = 0;
  // A null key restarts the HMAC with the key loaded at keying time, so the key is not set up
  // again for a packet.
  return EVP_MAC_init(c->Hmac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(c->Hmac, bytes, size_t(n)) == 1 &&
         EVP_MAC_update(c->Hmac, tail, 4) == 1 && EVP_MAC_final(c->Hmac, out, &produced, kMacMax) == 1 &&
         produced == size_t(kMacMax);
}

// Compares just the leading TagLength bytes of the 20-byte MAC, since the suites truncate it to 10
// or 4.
bool TagMatches(SrtpContext* c, const uint8_t* bytes, int32_t n, uint32_t word, const uint8_t* tag) {
  uint8_t mac[kMacMax];
  return Mac(c, bytes, n, word, mac) && CRYPTO_memcmp(mac, tag, size_t(c->TagLength)) == 0;
}

// The decrypted bytes sit in Output, separate from the packet, so a decode kernel can convert
// while it copies and need not work in place.
void CopyBack(SrtpContext* c, uint8_t* dst, int32_t n, int32_t payloadType) {
  if (c->Decode && payloadType == c->DecodePayloadType)
    c->Decode(dst, c->Output, n);
  else
    memcpy(dst, c->Output, size_t(n));
}

// Bit -d (d <= 0) of the window: already seen or too old.
bool Replayed(const SrtpContext* c, int64_t d) {
  // The range test must come first, as it keeps the bit number inside the set. With a window of
  // 128, d = -127 is still looked up, while d = -128 is refused as too old.
  return -d >= c->Window || KerBitSetTest(c->Replay, uint32_t(-d));
}

// Records an accepted packet, d being its distance from the highest one so far. For d = 3 the old
// highest moves to bit 3 and bit 0 stands for the new one; for d = -3 just bit 3 is set. Call it
// only after the tag has been verified, or a bad packet could push good ones out of the window.
void Accept(SrtpContext* c, int64_t d) {
  if (d > 0) {
    // The shift is capped at the window before narrowing, because an RTCP index can jump by far
    // more than the window holds.
    KerBitSetShiftUp(c->Replay, d > c->Window ? c->Window : int32_t(d));
    KerBitSetSet(c->Replay, 0);
  } else {
    KerBitSetSet(c->Replay, uint32_t(-d));
  }
}

// The MAC size is known once a key is set: ask a duplicate keyed with an empty key.
bool MacSizeFits(EVP_MAC_CTX* hmac) {
  // Working on a duplicate leaves the real context without a key until Key loads the derived one.
  EVP_MAC_CTX* probe = EVP_MAC_CTX_dup(hmac);
  static const uint8_t kEmpty[1] = {};
  size_t size = probe && EVP_MAC_init(probe, kEmpty, 0, nullptr) == 1 ? EVP_MAC_CTX_get_mac_size(probe) : 0;
  EVP_MAC_CTX_free(probe);
  return size > 0 && size <= size_t(kMacMax);
}

// Derives with three consecutive labels: firstLabel for the cipher key, the next for the HMAC key
// and the third for the salt. RTP therefore uses 0, 1, 2 and RTCP 3, 4, 5, which gives them
// different keys from the same master key. On failure the context is cleared and the operations
// installed before stay in place.
int32_t Key(SrtpContext* c, int32_t suite, const void* keyIe, int32_t ieLength, int32_t firstLabel, bool rtcp) {
  int32_t r = SrtpContextSetup(c, suite);
  if (r != 0) return r;
  SrtpKeyDeriver d{};
  r = SrtpKeyDeriverSet(&d, keyIe, ieLength, c->CipherId, c->KeyLength, c->SaltLength);
  if (r == 0 && !(SrtpKeyDerive(&d, firstLabel, c->SessionKey, c->KeyLength) &&
                  SrtpKeyDerive(&d, firstLabel + 1, c->AuthKey, kAuthKeyLength) &&
                  SrtpKeyDerive(&d, firstLabel + 2, c->SessionSalt, c->SaltLength)))
    r = SRTP_ERROR_KEY;
  // Runs on the failure path too, since the deriver may already hold a cipher or a copy of the
  // master key.
  SrtpKeyDeriverClear(&d);
  // The IV is left null here; Crypt supplies one for each packet.
  if (r == 0 && (EVP_EncryptInit_ex(c->Cipher->Ctx, c->Cipher->Cipher, nullptr, c->SessionKey, nullptr) != 1 ||
                 EVP_MAC_init(c->Hmac, c->AuthKey, kAuthKeyLength, nullptr) != 1))
    r = SRTP_ERROR_KEY;
  if (r != 0) {
    SrtpContextClear(c);
    return r;
  }
  if (rtcp) {
    c->Protect = SrtcpProtect;
    c->Unprotect = SrtcpUnprotect;
  } else {
    c->Protect = SrtpProtectRtp;
    c->Unprotect = SrtpUnprotectRtp;
  }
  return 0;
}

}  // namespace

// For a fresh context only: existing pointers are overwritten without being freed. Window has to
// be set before keying, as setup sizes the replay set from it.
void SrtpContextInit(SrtpContext* c) {
  memset(c, 0, sizeof *c);
  c->Window = SRTP_WINDOW;
  c->Ssrc = -1;
}

void SrtpContextClear(SrtpContext* c) {
  ApiNetOpenSslCipherFree(c->Cipher);
  c->Cipher = nullptr;
  EVP_MAC_CTX_free(c->Hmac);
  c->Hmac = nullptr;
  free(c->Output);
  c->Output = nullptr;
  KerBitSetFree(c->Replay);
  c->Replay = nullptr;
  OPENSSL_cleanse(c->SessionKey, sizeof c->SessionKey);
  OPENSSL_cleanse(c->SessionSalt, sizeof c->SessionSalt);
  OPENSSL_cleanse(c->AuthKey, sizeof c->AuthKey);
}

// Clears first, so even an unsupported suite leaves the context without its former keys. Window,
// the report callback and the decode settings survive, but Flags is reset, so SRTP_FLAG_NOTIFY has
// to be set again after each keying.
int32_t SrtpContextSetup(SrtpContext* c, int32_t suite) {
  SrtpContextClear(c);
  SuiteInfo info;
  if (!SuiteOf(suite, &info)) return SRTP_ERROR_SUITE;
  c->Flags = 0;
  c->TagLength = info.TagLength;
  c->CipherId = info.CipherId;
  c->SaltLength = 14;
  c->MkiLength = 0;
  c->Ssrc = -1;
  c->RocOrIndex = 0;
  c->LastSequence = 0;
  c->Cipher = ApiNetOpenSslCipherNew(info.CipherId);
  if (!c->Cipher || ApiNetOpenSslCipherError(c->Cipher) != SYM_CIPHER_ERROR_OK) {
    SrtpContextClear(c);
    return SRTP_ERROR_SUITE;
  }
  c->KeyLength = c->Cipher->KeyLength;

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  c->Hmac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The MAC context holds its own reference to the algorithm, so the fetched one can be released
  // at once.
  EVP_MAC_free(mac);
  // The OpenSSL parameter takes a writable string, hence the local copy of the digest name.
  // strncpy may leave it unterminated, so the last byte is set explicitly.
  char digest[32];
  strncpy(digest, EVP_MD_get0_name(EVP_sha1()), sizeof digest - 1);
  digest[sizeof digest - 1] = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!c->Hmac || EVP_MAC_CTX_set_params(c->Hmac, params) != 1 || !MacSizeFits(c->Hmac)) {
    SrtpContextClear(c);
    return SRTP_ERROR_SUITE;
  }

  c->Replay = KerBitSetAlloc(uint32_t(c->Window));
  c->Output = static_cast<uint8_t*>(malloc(size_t(SRTP_PAYLOAD_MAX + c->Cipher->BlockSize)));
  if (!c->Replay || !c->Output ||
      !ApiNetOpenSslCipherPrepare(c->Cipher, c->Output, SRTP_PAYLOAD_MAX + c->Cipher->BlockSize)) {
    SrtpContextClear(c);
    return SRTP_ERROR_SUITE;
  }
  return 0;
}

int32_t SrtpContextKeyRtp(SrtpContext* c, int32_t suite, const void* keyIe, int32_t ieLength) {
  return Key(c, suite, keyIe, ieLength, 0, false);
}

int32_t SrtpContextKeyRtcp(SrtpContext* c, int32_t suite, const void* keyIe, int32_t ieLength) {
  return Key(c, suite, keyIe, ieLength, 3, true);
}

// Storing the first sequence as the last one makes the first packet a distance of 0, so it cannot
// be mistaken for a wrap, even at 65535.
void SrtpContextSetSource(SrtpContext* c, uint32_t ssrc, uint32_t roc, int32_t sequence) {
  c->Ssrc = ssrc;
  c->RocOrIndex = roc;
  c->LastSequence = sequence & 0xFFFF;
  SrtpReportState(c);
}

void SrtcpContextSetSource(SrtpContext* c, uint32_t ssrc) {
  c->Ssrc = ssrc;
  c->RocOrIndex = 0;
}

// With the established flag cleared, the next packet from this SSRC takes its own sequence as the
// starting point but keeps the preset rollover counter.
void SrtpContextPreset(SrtpContext* c, uint32_t ssrc, uint32_t roc) {
  c->Ssrc = ssrc;
  c->RocOrIndex = roc;
  c->Flags &= ~SRTP_FLAG_RECEIVE_ESTABLISHED;
}

void SrtpReportState(SrtpContext* c) {
  if ((c->Flags & SRTP_FLAG_NOTIFY) && c->Report) c->Report(c->ReportUser, uint32_t(c->Ssrc), uint32_t(c->RocOrIndex));
}

// Splits the value after the fixed head into master key and salt. AES-128 needs 16 + 14 = 30 bytes
// and AES-256 needs 46; surplus bytes are ignored. A key field with an MKI is refused, in line
// with the MkiLength of 0 that setup stores. The caller must clear the deriver whatever the
// result.
int32_t SrtpKeyDeriverSet(SrtpKeyDeriver* d, const void* keyIe, int32_t ieLength, int32_t cipherId,
                          int32_t keyLength, int32_t saltLength) {
  constexpr int32_t kAttribLength = int32_t(sizeof(SDP_S_RTP_SECURITY_KEY));
  if (!keyIe || ieLength - kAttribLength <= 0) return SRTP_ERROR_KEY;
  SDP_S_RTP_SECURITY_KEY head;
  // Copied out because the key field may not be aligned for direct access.
  memcpy(&head, keyIe, sizeof head);
  int32_t valueLength = ieLength - kAttribLength;
  if (valueLength < keyLength + saltLength || keyLength > SRTP_KEY_ROOM || saltLength > SRTP_KEY_ROOM ||
      head.Attrib.Method != 0 || head.Attrib.MkiLength > 0)
    return SRTP_ERROR_KEY;
  d->Cipher = ApiNetOpenSslCipherNew(cipherId);
  if (!d->Cipher || ApiNetOpenSslCipherError(d->Cipher) != SYM_CIPHER_ERROR_OK) return SRTP_ERROR_KEY;
  const auto* value = static_cast<const uint8_t*>(keyIe) + kAttribLength;
  memcpy(d->MasterKey, value, size_t(keyLength));
  memcpy(d->MasterSalt, value + keyLength, size_t(saltLength));
  d->KeyLength = keyLength;
  d->SaltLength = saltLength;
  return 0;
}

// Encrypts zeros under the master key, so the output is the raw keystream. The label is XORed into
// byte 7 of the salt: the RTCP HMAC key, label 4, starts from a block whose byte 7 is salt[7] ^ 4.
// The output is written only when all n bytes were produced.
int SrtpKeyDerive(SrtpKeyDeriver* d, int32_t label, uint8_t* out, int32_t n) {
  uint8_t x[16] = {};
  memcpy(x, d->MasterSalt, size_t(d->SaltLength < 14 ? d->SaltLength : 14));
  x[7] ^= uint8_t(label);
  uint8_t zeros[SRTP_KEY_ROOM] = {};
  uint8_t stream[SRTP_KEY_ROOM + 16];
  int32_t total = 0;
  ApiNetOpenSslCipherSetOutput(d->Cipher, stream, int32_t(sizeof stream));
  int ok = n <= SRTP_KEY_ROOM && ApiNetOpenSslCipherSetKey(d->Cipher, d->MasterKey) &&
           ApiNetOpenSslCipherSetIv(d->Cipher, x) && ApiNetOpenSslCipherStart(d->Cipher, 1) &&
           ApiNetOpenSslCipherUpdate(d->Cipher, zeros, n) && ApiNetOpenSslCipherFinal(d->Cipher, &total) &&
           total == n;
  if (ok) memcpy(out, stream, size_t(n));
  OPENSSL_cleanse(stream, sizeof stream);
  return ok;
}

void SrtpKeyDeriverClear(SrtpKeyDeriver* d) {
  ApiNetOpenSslCipherFree(d->Cipher);
  OPENSSL_cleanse(d, sizeof *d);
}

int32_t SrtpProtectRtp(SrtpContext* c, uint8_t* packet, int32_t length, int32_t capacity, const RtpHeaderInfo* h) {
  int32_t headerLength = h->HeaderLength > 0 ? h->HeaderLength : 12;
  int32_t n = length - headerLength;
  // Both size checks come before the rollover counter is touched, so a packet refused here leaves
  // the send state unchanged.
  if (n < 0 || n > SRTP_PAYLOAD_MAX) return SRTP_PROTECT_TOO_LONG;
  if (length + c->TagLength > capacity) return SRTP_PROTECT_NO_ROOM;

  int32_t last = c->LastSequence, s = h->Sequence & 0xFFFF;
  // A drop of half the sequence range or more means a wrap: after 65535, sequence 0 raises the
  // counter by one. The opposite jump, from 0 back to 65535, belongs to the previous period and
  // lowers it again.
  if (last >= 0x8000 && last - s >= 0x8000) {
    c->RocOrIndex = uint32_t(c->RocOrIndex + 1);
    SrtpReportState(c);
  } else if (last < 0x8000 && s - last >= 0x8000) {
    c->RocOrIndex = uint32_t(c->RocOrIndex - 1);
    SrtpReportState(c);
  }
  c->LastSequence = s;
  uint32_t roc = uint32_t(c->RocOrIndex);

  uint8_t iv[16];
  MakeIv(c, h->Ssrc, uint64_t(roc) << 16 | uint32_t(s), iv);
  if (!Crypt(c, iv, packet + headerLength, n)) return SRTP_PROTECT_CIPHER;
  memcpy(packet + headerLength, c->Output, size_t(n));
  if (c->TagLength) {
    uint8_t mac[kMacMax];
    // The MAC covers header and encrypted payload, so it must follow the encryption. A 172-byte
    // packet with a 10-byte tag leaves as 182 bytes.
    if (!Mac(c, packet, length, roc, mac)) return SRTP_PROTECT_CIPHER;
    memcpy(packet + length, mac, size_t(c->TagLength));
  }
  return length + c->TagLength;
}

// Estimates the rollover counter from the sequence, checks replay and tag, then commits the state
// and decrypts. *length changes only on success.
int32_t SrtpUnprotectRtp(SrtpContext* c, uint8_t* packet, int32_t* length, const RtpHeaderInfo* h) {
  int32_t n = *length;
  int32_t s = h->Sequence & 0xFFFF;
  if (n <= c->MkiLength) return -1;

  // A new sender restarts the receive state; it is rolled back when its first packet fails.
  struct {
    int64_t Ssrc, Roc;
    int32_t Last, Flags;
  } saved = {c->Ssrc, c->RocOrIndex, c->LastSequence, c->Flags};
  bool first = false, newSource = false;
  if (int64_t(h->Ssrc) != c->Ssrc) c->Flags &= ~SRTP_FLAG_RECEIVE_ESTABLISHED;
  if (!(c->Flags & SRTP_FLAG_RECEIVE_ESTABLISHED)) {
    first = true;
    c->Flags |= SRTP_FLAG_RECEIVE_ESTABLISHED;
    if (int64_t(h->Ssrc) != c->Ssrc) {
      newSource = true;
      c->Ssrc = h->Ssrc;
      // The last sequence is set to s - 1 below, so a first sequence of 0 looks like a wrap from
      // 65535. Starting at -1 makes the estimate come out as 0.
      c->RocOrIndex = s == 0 ? -1 : 0;
    }
    c->LastSequence = (s - 1) & 0xFFFF;
  }
  // Without this, a packet with a foreign SSRC and a bad tag would displace the state of the
  // current sender.
  auto rollBack = [&] {
    c->Ssrc = saved.Ssrc;
    c->RocOrIndex = saved.Roc;
    c->LastSequence = saved.Last;
    c->Flags = saved.Flags;
  };

  int32_t last = c->LastSequence;
  // v is the counter this packet was presumably sent with. For last = 2 and s = 65535 it is one
  // lower, and d below is -3, a late packet from before the wrap.
  int64_t v = c->RocOrIndex;
  if (last >= 0x8000 && last - s > 0x7FFF)
    v = c->RocOrIndex + 1;
  else if (last < 0x8000 && s - last > 0x7FFF)
    v = c->RocOrIndex - 1;

  int64_t d = int16_t(uint16_t(s - last));
  if (!newSource && d <= 0 && Replayed(c, d)) return -2;

  if (c->TagLength) {
    if (c->TagLength >= n - c->MkiLength) {
      if (first) rollBack();
      return -3;
    }
    int32_t authLength = n - c->TagLength;
    const uint8_t* tag = packet + authLength;
    // On a first packet the sender may already be one rollover further than assumed, so v + 1 is
    // tried as well. When it matches, v is raised and the decryption and stored state use it.
    if (!TagMatches(c, packet, authLength, uint32_t(v), tag) &&
        !(first && TagMatches(c, packet, authLength, uint32_t(v + 1), tag) && (v += 1, true))) {
      if (first) rollBack();
      return -4;
    }
  }

  int32_t remaining = n - c->TagLength;
  if (remaining - h->HeaderLength > SRTP_PAYLOAD_MAX) return -5;
  if (h->HeaderLength >= remaining) return -6;
  // The window is cleared only now because rollBack does not restore it.
  if (newSource) KerBitSetClear(c->Replay);
  // A late packet is recorded in the window but must not move the highest position back.
  if (d > 0) {
    c->RocOrIndex = v;
    c->LastSequence = s;
  }
  Accept(c, d);

  int32_t payload = remaining - h->HeaderLength;
  uint8_t iv[16];
  // The cast to 32 bits keeps a negative v from spilling into the index bits above the counter.
  MakeIv(c, h->Ssrc, uint64_t(uint32_t(v)) << 16 | uint32_t(s), iv);
  if (!Crypt(c, iv, packet + h->HeaderLength, payload)) return -7;
  CopyBack(c, packet + h->HeaderLength, payload, h->PayloadType);
  *length = remaining;
  return 0;
}

// Appends the index word and then the tag; the first 8 bytes stay readable, so the receiver can
// find the SSRC. The next index is stored only after success, wrapping at 31 bits.
int32_t SrtcpProtect(SrtpContext* c, uint8_t* packet, int32_t length, int32_t capacity, const RtpHeaderInfo*) {
  if (length < kRtcpHeadLength || length - kRtcpHeadLength > SRTP_PAYLOAD_MAX) return SRTP_PROTECT_TOO_LONG;
  if (length + 4 + c->TagLength > capacity) return SRTP_PROTECT_NO_ROOM;
  uint32_t ssrc = RtpLoad32(packet + 4);
  uint32_t index = uint32_t(c->RocOrIndex) & 0x7FFFFFFF;
  int32_t n = length - kRtcpHeadLength;
  if (n > 0) {
    uint8_t iv[16];
    MakeIv(c, ssrc, index, iv);
    if (!Crypt(c, iv, packet + kRtcpHeadLength, n)) return SRTP_PROTECT_CIPHER;
    memcpy(packet + kRtcpHeadLength, c->Output, size_t(n));
  }
  // The top bit marks the packet as encrypted, and the receiver decrypts only when it is set.
  uint32_t word = 0x80000000u | index;
  RtpStore32(packet + length, word);
  if (c->TagLength) {
    uint8_t mac[kMacMax];
    if (!Mac(c, packet, length, word, mac)) return SRTP_PROTECT_CIPHER;
    memcpy(packet + length + 4, mac, size_t(c->TagLength));
  }
  c->RocOrIndex = (index + 1) & 0x7FFFFFFF;
  return length + 4 + c->TagLength;
}

// Verifies the tag before it trusts SSRC or index. A 46-byte packet with a 10-byte tag gives n =
// 36: the MAC covers 32 bytes plus the index word, the tag starts at 36, and *length ends as 32.
int32_t SrtcpUnprotect(SrtpContext* c, uint8_t* packet, int32_t* length, const RtpHeaderInfo*) {
  int32_t n = *length;
  if (n <= c->MkiLength) return -1;
  if (c->TagLength >= n - c->MkiLength) return -2;
  n -= c->MkiLength + c->TagLength;
  if (c->TagLength) {
    // The MAC covers the packet with its index word; the word is the last 4 bytes it covers.
    if (n < 4) return -3;
    uint8_t mac[kMacMax];
    if (!Mac(c, packet, n - 4, RtpLoad32(packet + n - 4), mac) ||
        CRYPTO_memcmp(mac, packet + n, size_t(c->TagLength)) != 0)
      return -5;
  }
  if (n < kRtcpHeadLength + 4) return -3;  // an RR without report blocks is 8 bytes
  uint32_t word = RtpLoad32(packet + n - 4);
  bool encrypted = word & 0x80000000u;
  int64_t index = word & 0x7FFFFFFF;
  uint32_t ssrc = RtpLoad32(packet + 4);
  if (int64_t(ssrc) != c->Ssrc) {
    c->Ssrc = ssrc;
    // With -1 as the highest index, even index 0 counts as new, with a distance of 1.
    c->RocOrIndex = -1;
    KerBitSetClear(c->Replay);
  }
  int64_t d = index - c->RocOrIndex;
  if (d <= 0 && Replayed(c, d)) return -4;
  if (d == 2147483647) return -4;
  n -= 4;
  if (d > 0) c->RocOrIndex = index;
  Accept(c, d);
  if (encrypted) {
    if (n - kRtcpHeadLength > SRTP_PAYLOAD_MAX) return -6;
    uint8_t iv[16];
    MakeIv(c, ssrc, uint64_t(index), iv);
    if (!Crypt(c, iv, packet + kRtcpHeadLength, n - kRtcpHeadLength)) return -7;
    memcpy(packet + kRtcpHeadLength, c->Output, size_t(n - kRtcpHeadLength));
  }
  *length = n;
  return 0;
}
