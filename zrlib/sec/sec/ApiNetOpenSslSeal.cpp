// The sealed envelope: a fresh symmetric key and IV wrapped with RSA-OAEP under the master key,
// and the data encrypted with them. Version 2 (the one written) uses AES-256-GCM and carries its
// tag after the data, so that a changed byte anywhere is refused; version 1 (AES-256-CBC, no
// integrity) is still read for envelopes made before.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrlib/sec/sec/ApiNetOpenSsl.h"

namespace {

// Seals and opens whole buffers in memory. Sealing builds a plain header with magic, version,
// cipher id, key, IV and optional text, encrypts it with RSA into a block of k bytes, the size of
// the master key, and puts the encrypted data and the tag behind it. Unsealing splits the input at
// k, decrypts and checks the header, and picks the cipher by its version. The file and message
// element functions are thin layers over the two buffer functions. Results are malloc memory owned
// by the result struct until it is cleared.
constexpr int kGcmIvLength = 12;
constexpr int kGcmTagLength = 16;
constexpr size_t kHeaderFixed = 8;  // magic, version, cipher id

// Releases the duplicated master key on each return path. A copy of the guard would free the same
// key twice, so keep it a local.
struct KeyGuard {
  EVP_PKEY* Key;
  ~KeyGuard() { EVP_PKEY_free(Key); }
};

// Wipes and frees a plain buffer (keys, headers, plain data).
struct Wiped {
  std::vector<uint8_t> Bytes;
  ~Wiped() {
    if (!Bytes.empty()) OPENSSL_cleanse(Bytes.data(), Bytes.size());
  }
};

// Header numbers are stored lowest byte first whatever the host's order: 0x11223344 becomes 44 33
// 22 11.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t GetU16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

// malloc(0) may return null, so at least one byte is asked for and null can only mean a failed
// allocation.
uint8_t* Allocate(size_t n) {
  return static_cast<uint8_t*>(malloc(n ? n : 1));
}

// AES-256-GCM over data with the header block as additional data; the tag follows the output.
bool GcmRun(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* aad, size_t aadLength,
            const uint8_t* in, size_t length, uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The cipher is chosen first without key or IV, because the IV length has to be set before the
  // IV itself is loaded. The update with a null output feeds in the additional data.
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmIvLength, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, aad, int(aadLength)) == 1;
  size_t done = 0;
  while (ok && done < length) {
    // EVP takes an int length, so large data goes in steps of at most 1 GiB.
    int step = int(std::min<size_t>(length - done, 1u << 30));
    ok = EVP_CipherUpdate(ctx, out + done, &n, in + done, step) == 1;
    done += size_t(n);
  }
  // When decrypting, the expected tag must be in place before the final call, which fails on a
  // mismatch. By then out already holds decrypted bytes, so the caller must drop them on false.
  // When encrypting, the tag exists only after the final call.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagLength, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + done, &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLength, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The sink for UnsealV1. The last-call flag can be ignored, since the closing call delivers its
// bytes like the others.
void CollectPlain(void* user, uint8_t* buffer, int32_t used, int) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), buffer, buffer + used);
}

// Version 1: AES-256-CBC through the cipher object.
bool UnsealV1(const uint8_t* key, const uint8_t* iv, const uint8_t* data, size_t length,
              std::vector<uint8_t>* plain) {
  ApiNetOpenSslCipher* cipher = ApiNetOpenSslCipherNew(SYM_CIPHER_TYPE_AES_256_CBC);
  uint8_t buffer[1024];
  bool ok = cipher && ApiNetOpenSslCipherSetKey(cipher, key) && ApiNetOpenSslCipherSetIv(cipher, iv);
  if (ok) {
    ApiNetOpenSslCipherSetSink(cipher, CollectPlain, plain);
    // The cipher object reuses this one buffer: each time its 1024 bytes are full, CollectPlain
    // appends them to plain and writing starts over.
    ApiNetOpenSslCipherSetOutput(cipher, buffer, sizeof buffer);
    ok = ApiNetOpenSslCipherStart(cipher, 0);
  }
  size_t done = 0;
  while (ok && done < length) {
    int32_t step = int32_t(std::min<size_t>(length - done, 1u << 20));
    ok = ApiNetOpenSslCipherUpdate(cipher, data + done, step);
    done += size_t(step);
  }
  int32_t total = 0;
  // Wrong padding or a data length that is not a multiple of 16 shows up only here, when part of
  // the text is already in plain.
  ok = ok && ApiNetOpenSslCipherFinal(cipher, &total);
  OPENSSL_cleanse(buffer, sizeof buffer);
  ApiNetOpenSslCipherFree(cipher);
  return ok;
}

}  // namespace

// The struct must be zeroed or filled by a seal or unseal call first. It is left zeroed, so
// clearing it twice does no harm.
void ApiNetOpenSslSealResultClear(ApiNetOpenSslSealResult* result) {
  if (result->Data) {
    OPENSSL_cleanse(result->Data, result->Length);
    free(result->Data);
  }
  free(result->Text);
  memset(result, 0, sizeof *result);
}

int ApiNetOpenSslSealBuffer(ApiNetOpenSslSealResult* result, const void* data, size_t length,
                            const char* text) {
  // Earlier contents are overwritten, not freed, so clear a used result before passing it in
  // again.
  memset(result, 0, sizeof *result);
  KeyGuard master{ApiNetOpenSslMasterKeyDup()};
  if (!master.Key || (length && !data)) return 0;
  const size_t k = size_t(EVP_PKEY_get_size(master.Key));
  Wiped header;
  size_t textLength = text ? strlen(text) + 1 : 0;
  header.Bytes.resize(kHeaderFixed + 32 + kGcmIvLength + textLength);
  // The header must fit in one RSA block less 42 bytes of padding. With k = 256 that is 214 bytes,
  // and 52 go to the fixed fields, key and IV, which leaves 161 characters of text and its zero.
  // Testing k < 42 first keeps the unsigned subtraction from wrapping.
  if (k < 42 || header.Bytes.size() > k - 42 || length > SIZE_MAX - k - kGcmTagLength) return 0;
  uint8_t* h = header.Bytes.data();
  PutU32(h, API_NET_OPENSSL_SEAL_MAGIC);
  PutU16(h + 4, 2);
  PutU16(h + 6, uint16_t(SYM_CIPHER_TYPE_AES_256_GCM));
  uint8_t* key = h + kHeaderFixed;
  uint8_t* iv = key + 32;
  // Key and IV lie side by side, so one call fills both.
  if (RAND_bytes(key, 32 + kGcmIvLength) != 1) return 0;
  if (textLength) memcpy(iv + kGcmIvLength, text, textLength);

  // With k = 256 and 100 data bytes the envelope is 372 bytes long, and its tag starts at offset
  // 356.
  size_t total = k + length + kGcmTagLength;
  uint8_t* out = Allocate(total);
  if (!out) return 0;
  // The RSA step must come first: GcmRun authenticates the encrypted header block that it has just
  // written to out.
  bool ok =
      ApiNetOpenSslRsaEncrypt(master.Key, h, header.Bytes.size(), RSA_KEY_PADDING_PKCS1_OAEP, out) &&
      GcmRun(true, key, iv, out, k, static_cast<const uint8_t*>(data), length, out + k, out + k + length);
  if (!ok) {
    free(out);
    return 0;
  }
  result->Data = out;
  result->Length = total;
  result->Version = 2;
  return 1;
}

// Seals the whole file wherever its position was, so the file must be seekable. If it gets shorter
// while being read, fread returns 0 and the call fails.
int ApiNetOpenSslSealFile(ApiNetOpenSslSealResult* result, FILE* file, const char* text) {
  memset(result, 0, sizeof *result);
  if (!file || fseek(file, 0, SEEK_END) != 0) return 0;
  long size = ftell(file);
  if (size < 0 || fseek(file, 0, SEEK_SET) != 0) return 0;
  Wiped plain;
  plain.Bytes.resize(size_t(size));
  size_t done = 0;
  while (done < plain.Bytes.size()) {
    size_t n = fread(plain.Bytes.data() + done, 1, std::min<size_t>(1024, plain.Bytes.size() - done), file);
    if (n == 0) return 0;
    done += n;
  }
  return ApiNetOpenSslSealBuffer(result, plain.Bytes.data(), plain.Bytes.size(), text);
}

int ApiNetOpenSslSealToIe(KerMess** slot, const void* data, int32_t ieId, size_t length) {
  ApiNetOpenSslSealResult sealed{};
  if (!ApiNetOpenSslSealBuffer(&sealed, data, length, nullptr)) return 0;
  int ok = sealed.Length <= UINT32_MAX &&
           KerMessAddIe(slot, sealed.Data, ieId, uint32_t(sealed.Length)) != nullptr;
  ApiNetOpenSslSealResultClear(&sealed);
  return ok;
}

int ApiNetOpenSslUnsealBuffer(ApiNetOpenSslSealResult* result, const void* part1, size_t length1,
                              const void* part2, size_t length2) {
  memset(result, 0, sizeof *result);
  KeyGuard master{ApiNetOpenSslMasterKeyDup()};
  if (!master.Key || !part1) return 0;
  const size_t k = size_t(EVP_PKEY_get_size(master.Key));
  // The two parts are the header block and the encrypted data; join them in one view.
  std::vector<uint8_t> joined;
  const uint8_t* sealed = static_cast<const uint8_t*>(part1);
  size_t sealedLength = length1;
  // The joined bytes are split again at k below, so the parts need not meet exactly at the end of
  // the header block.
  if (part2) {
    joined.assign(sealed, sealed + length1);
    joined.insert(joined.end(), static_cast<const uint8_t*>(part2),
                  static_cast<const uint8_t*>(part2) + length2);
    sealed = joined.data();
    sealedLength = joined.size();
  }
  if (sealedLength <= k) return 0;

  Wiped header;
  header.Bytes.resize(k);
  size_t headerLength = 0;
  if (!ApiNetOpenSslRsaDecrypt(master.Key, sealed, RSA_KEY_PADDING_PKCS1_OAEP, header.Bytes.data(),
                               &headerLength))
    return 0;
  const uint8_t* h = header.Bytes.data();
  if (headerLength < 8 || GetU32(h) != API_NET_OPENSSL_SEAL_MAGIC) return 0;
  uint16_t version = GetU16(h + 4);
  uint16_t cipherId = GetU16(h + 6);
  size_t ivLength;
  // Version and cipher id are accepted only as a pair, so version 2 with the CBC id is refused.
  if (version == 2 && cipherId == SYM_CIPHER_TYPE_AES_256_GCM)
    ivLength = kGcmIvLength;
  else if (version == 1 && cipherId == SYM_CIPHER_TYPE_AES_256_CBC)
    ivLength = 16;
  else
    return 0;
  if (headerLength < kHeaderFixed + 32 + ivLength) return 0;
  const uint8_t* key = h + kHeaderFixed;
  const uint8_t* iv = key + 32;
  size_t textLength = headerLength - (kHeaderFixed + 32 + ivLength);
  const char* text = reinterpret_cast<const char*>(iv + ivLength);
  // The text must end in zero, since callers get it as a C string. For version 2, a header of 58
  // bytes leaves 58 - 52 = 6, five characters and the zero; a length of 0 means no text.
  if (textLength && text[textLength - 1] != 0) return 0;

  const uint8_t* data = sealed + k;
  size_t dataLength = sealedLength - k;
  Wiped plain;
  if (version == 2) {
    if (dataLength < size_t(kGcmTagLength)) return 0;
    size_t n = dataLength - kGcmTagLength;
    plain.Bytes.resize(n);
    // Tag buffer is not const in the OpenSSL call.
    uint8_t tag[kGcmTagLength];
    memcpy(tag, data + n, sizeof tag);
    if (!GcmRun(false, key, iv, sealed, k, data, n, plain.Bytes.data(), tag)) return 0;
  } else if (!UnsealV1(key, iv, data, dataLength, &plain.Bytes)) {
    return 0;
  }
  uint8_t* out = Allocate(plain.Bytes.size());
  char* textCopy = textLength ? static_cast<char*>(malloc(textLength)) : nullptr;
  // Both allocations are checked before result is touched, so a failure leaves it zeroed.
  if (!out || (textLength && !textCopy)) {
    free(out);
    free(textCopy);
    return 0;
  }
  if (!plain.Bytes.empty()) memcpy(out, plain.Bytes.data(), plain.Bytes.size());
  if (textCopy) memcpy(textCopy, text, textLength);
  result->Data = out;
  result->Length = plain.Bytes.size();
  result->Text = textCopy;
  result->Version = version;
  return 1;
}

int ApiNetOpenSslUnsealIe(KerMess* m, int32_t ieId, uint8_t** out, size_t* outLength) {
  *out = nullptr;
  *outLength = 0;
  void* ie = m ? KerMessFindIe(m, ieId) : nullptr;
  if (!ie) return 0;
  ApiNetOpenSslSealResult plain{};
  if (!ApiNetOpenSslUnsealBuffer(&plain, ie, KerIeHeader(ie)->Len, nullptr, 0)) return 0;
  *out = plain.Data;
  *outLength = plain.Length;
  // The caller now owns the data and must free it. Setting the pointer to null makes the clear
  // call release only the text.
  plain.Data = nullptr;
  ApiNetOpenSslSealResultClear(&plain);
  return 1;
}
