// SRTP master keys and salts, key fields and key stores, and CDRI3 failures as application results.
#include "zrlib/sip/sdp/SdpCrypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

// Fills n bytes from the cryptographic generator; false (and the bytes wiped) when it fails.
bool RandomBytes(uint8_t* out, uint32_t n) {
  // A request for no bytes succeeds without asking the generator.
  if (n == 0) return true;
  // RAND_bytes returns 1 for success and 0 or -1 for failure, so the test is for 1 exactly and not
  // for non-zero.
  if (RAND_bytes(out, int(n)) == 1) return true;
  OPENSSL_cleanse(out, n);
  return false;
}

// Compares instead of subtracting, because a difference such as INT32_MIN - 1 would overflow and
// give the wrong sign.
int32_t Diff(int32_t a, int32_t b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The first field that differs decides, in the order Method, Lifetime, MkiId, MkiLength. Both key
// compare functions rely on this order before they look at key bytes.
int CompareAttrib(const SDP_S_RTP_SECURITY_KEY_ATTRIB* a, const SDP_S_RTP_SECURITY_KEY_ATTRIB* b) {
  if (int d = Diff(a->Method, b->Method)) return d;
  if (int d = Diff(a->Lifetime, b->Lifetime)) return d;
  if (int d = Diff(a->MkiId, b->MkiId)) return d;
  return Diff(a->MkiLength, b->MkiLength);
}

}  // namespace

// A result of 0 makes SdpCryptoRandomKey write nothing, so a suite without a case here cannot get
// generated keys.
uint32_t SdpCryptoKeySize(int32_t suite) {
  switch (suite) {
    case SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_80:
    case SDP_E_CRYPTO_SUITE_AES_CM_128_HMAC_SHA1_32:
      return 16;
    case SDP_E_CRYPTO_SUITE_AES_192_CM_HMAC_SHA1_80:
    case SDP_E_CRYPTO_SUITE_AES_192_CM_HMAC_SHA1_32:
      return 24;
    case SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_80:
    case SDP_E_CRYPTO_SUITE_AES_256_CM_HMAC_SHA1_32:
      return 32;
    default:
      return 0;
  }
}

// Writes the master key followed directly by the salt and returns the bytes written. The key takes
// its part of room first and the salt gets what is left: with a 16-byte key and room 20, four salt
// bytes follow and 20 is returned.
uint32_t SdpCryptoRandomKey(int32_t suite, uint8_t* buffer, uint32_t room) {
  uint32_t key = SdpCryptoKeySize(suite);
  if (key == 0 || !buffer) return 0;
  if (key > room) key = room;
  uint32_t salt =
      room - key < SDP_RTP_SECURITY_AES_CM_SALT_SIZE ? room - key : SDP_RTP_SECURITY_AES_CM_SALT_SIZE;
  // A failed generator must not pass for keys: report nothing written.
  if (!RandomBytes(buffer, key + salt)) return 0;
  return key + salt;
}

// Lifetime and both MKI fields use -1 for "not given", which keeps 0 usable as a real value.
void SdpSecurityKeyAttribInit(SDP_S_RTP_SECURITY_KEY_ATTRIB* a) {
  a->Method = SDP_E_CRYPTO_KEY_METHOD_INLINE;
  a->Lifetime = a->MkiId = a->MkiLength = -1;
}

// The attributes are set even when no key can be made. The result counts the value bytes alone,
// without the attributes in front of them.
uint32_t SdpSecurityKeyGenerate(SDP_S_RTP_SECURITY_KEY* key, int32_t suite, uint32_t room) {
  SdpSecurityKeyAttribInit(&key->Attrib);
  return SdpCryptoRandomKey(suite, reinterpret_cast<uint8_t*>(key) + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE, room);
}

// The field's Len covers attributes and value, so 46 with 16 bytes of attributes gives 30. A field
// shorter than its attributes gives 0 instead of wrapping round to a huge unsigned length.
uint32_t SdpSecurityKeyValueLength(const void* keyIe) {
  int32_t len = KerIeHeader(const_cast<void*>(keyIe))->Len;
  return len < int32_t(SDP_RTP_SECURITY_KEY_ATTRIB_SIZE) ? 0
                                                         : uint32_t(len) - SDP_RTP_SECURITY_KEY_ATTRIB_SIZE;
}

int SdpSecurityKeyCompare(const void* a, uint32_t lenA, const void* b, uint32_t lenB) {
  auto* x = static_cast<const SDP_S_RTP_SECURITY_KEY*>(a);
  auto* y = static_cast<const SDP_S_RTP_SECURITY_KEY*>(b);
  if (int d = CompareAttrib(&x->Attrib, &y->Attrib)) return d;
  // Lengths are settled before the bytes, so memcmp reads lenA bytes from two values known to be
  // that long.
  if (lenA != lenB) return lenA < lenB ? -1 : 1;
  return memcmp(static_cast<const uint8_t*>(a) + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE,
                static_cast<const uint8_t*>(b) + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE, lenA);
}

int SdpSecurityAttribCompare(const SDP_S_RTP_SECURITY_ATTRIB* a, const SDP_S_RTP_SECURITY_ATTRIB* b) {
  if (int d = Diff(a->Tag, b->Tag)) return d;
  if (int d = Diff(a->Suite, b->Suite)) return d;
  if (int d = Diff(a->FecOrder, b->FecOrder)) return d;
  if (int d = Diff(a->Kdr, b->Kdr)) return d;
  if (int d = Diff(a->Wsh, b->Wsh)) return d;
  // Params is a set of flag bits and is compared directly, not through Diff, which takes signed
  // values.
  return a->Params < b->Params ? -1 : a->Params > b->Params ? 1 : 0;
}

void SdpSecurityAttribInit(SDP_S_RTP_SECURITY_ATTRIB* a, int32_t tag, int32_t suite) {
  a->Tag = tag;
  a->Suite = suite;
  a->FecOrder = a->Kdr = a->Wsh = -1;
  a->Params = 0;
}

// Clearing first means that a failed generation leaves an empty store with Size 0, not the
// previous key.
uint32_t SdpKeyStoreGenerate(SDP_S_RTP_SECURITY_KEY_STORE* store, int32_t suite) {
  SdpKeyStoreClear(store);
  uint32_t n = SdpCryptoRandomKey(suite, store->Store, SDP_A_RTP_SECURITY_KEY_STORE);
  store->Size = int32_t(n);
  return n;
}

void SdpKeyStoreClear(SDP_S_RTP_SECURITY_KEY_STORE* store) {
  SdpSecurityKeyAttribInit(&store->Attrib);
  store->Size = 0;
  // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
  // optimised away.
  OPENSSL_cleanse(store->Store, sizeof store->Store);
}

// The store is wiped before the copy, so keyIe must not point into the same store. A null keyIe
// leaves the store empty, and a value longer than the store is cut to its size.
void SdpKeyStoreSet(SDP_S_RTP_SECURITY_KEY_STORE* store, const void* keyIe, uint32_t valueLength) {
  SdpKeyStoreClear(store);
  if (!keyIe) return;
  memcpy(&store->Attrib, keyIe, SDP_RTP_SECURITY_KEY_ATTRIB_SIZE);
  if (valueLength > SDP_A_RTP_SECURITY_KEY_STORE) valueLength = SDP_A_RTP_SECURITY_KEY_STORE;
  memcpy(store->Store, static_cast<const uint8_t*>(keyIe) + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE, valueLength);
  store->Size = int32_t(valueLength);
}

void* SdpKeyStoreAppendIe(const SDP_S_RTP_SECURITY_KEY_STORE* store, KerMess** slot, int32_t id) {
  // Size is clamped at both ends before it is used as a copy length: a negative one counts as 0,
  // one above the capacity as the full store.
  uint32_t size = store->Size < 0 ? 0 : uint32_t(store->Size);
  if (size > SDP_A_RTP_SECURITY_KEY_STORE) size = SDP_A_RTP_SECURITY_KEY_STORE;
  // The append may move the message and update slot, so pointers taken into it earlier have to be
  // looked up again.
  auto* ie = static_cast<uint8_t*>(KerMessAddIe(slot, nullptr, id, SDP_RTP_SECURITY_KEY_ATTRIB_SIZE + size));
  memcpy(ie, &store->Attrib, SDP_RTP_SECURITY_KEY_ATTRIB_SIZE);
  memcpy(ie + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE, store->Store, size);
  return ie;
}

// Orders by attributes, then length, then bytes, like SdpSecurityKeyCompare. The caller passes the
// value length without the attributes, as SdpSecurityKeyValueLength returns it.
int SdpKeyStoreCompareKey(const SDP_S_RTP_SECURITY_KEY_STORE* store, const void* keyIe,
                          uint32_t valueLength) {
  auto* key = static_cast<const SDP_S_RTP_SECURITY_KEY*>(keyIe);
  if (int d = CompareAttrib(&store->Attrib, &key->Attrib)) return d;
  if (uint32_t(store->Size) != valueLength) return store->Size - int32_t(valueLength);
  return memcmp(store->Store, static_cast<const uint8_t*>(keyIe) + SDP_RTP_SECURITY_KEY_ATTRIB_SIZE,
                valueLength);
}

void AppResultFromCdri3Result(APP_S_RESULT* out, const CDRI3_S_TRACE_RESULT* r) {
  int32_t type = int32_t(r->Type);
  switch (type) {
    // This type reports the element's own Id, where the cases below pass on TypeSpecificId.
    case CDRI_E_TYPE_INVALID:
      *out = APP_S_RESULT{APP_E_RESULT_TYPE_CDRI, int32_t(r->Id)};
      return;
    case CDRI_E_TYPE_NET_IP:
    case CDRI_E_TYPE_NET_TCP:
    case CDRI_E_TYPE_NET_UDP:
    case CDRI_E_TYPE_NET_TLS:
    case CDRI_E_TYPE_NET_DTLS:
    case CDRI_E_TYPE_NET_WEB_SOCKET:
      *out = APP_S_RESULT{APP_E_RESULT_TYPE_NET, r->TypeSpecificId};
      return;
    case CDRI_E_TYPE_FS_STORAGE:
    case CDRI_E_TYPE_FS_FILE:
      *out = APP_S_RESULT{APP_E_RESULT_TYPE_FS, r->TypeSpecificId};
      return;
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC:
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ULAW:
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G711_ALAW:
    case CDRI_E_TYPE_MEDIA_AUDIO_CODEC_G729:
    case CDRI_E_TYPE_MEDIA_RTP:
    case CDRI_E_TYPE_MEDIA_WAVE:
    case CDRI_E_TYPE_MEDIA_PBX_AP:
    case CDRI_E_TYPE_MEDIA_PBX_XCON:
      *out = APP_S_RESULT{APP_E_RESULT_TYPE_MEDIA, r->TypeSpecificId};
      return;
    default:
      // The generator up to the video codec (37 to 48) is one range of media elements.
      if (type >= CDRI_E_TYPE_MEDIA_AUDIO_GENERATOR && type <= 48)
        *out = APP_S_RESULT{APP_E_RESULT_TYPE_MEDIA, r->TypeSpecificId};
      else
        *out = APP_S_RESULT{APP_E_RESULT_TYPE_GENERAL, APP_E_RESULT_NOT_FOUND};
  }
}
