// The symmetric-cipher object (a streaming style into a chain of output buffers, and a
// single-buffer style for packets) and the digest helpers.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zrlib/sec/sec/ApiNetOpenSsl.h"

namespace {

// Wraps OpenSSL EVP ciphers in one object with two ways of use, beside small helpers for random
// bytes and digests. For streaming, key, IV, sink and output are set first, Start builds a keyed
// context and rewinds to the output buffer, Update fills it and passes full buffers to the sink,
// and Final sends the rest. For packets, Prepare sets up one buffer that Decrypt, or EncryptUpdate
// and EncryptFinal, write to without the sink. Position and Room track the free part of the
// current buffer.
const EVP_CIPHER* CipherOf(int32_t id) {
  switch (id) {
    case SYM_CIPHER_TYPE_AES_256_ECB:
      return EVP_aes_256_ecb();
    case SYM_CIPHER_TYPE_AES_256_CBC:
      return EVP_aes_256_cbc();
    case SYM_CIPHER_TYPE_AES_256_CFB1:
      return EVP_aes_256_cfb1();
    case SYM_CIPHER_TYPE_AES_256_CFB8:
      return EVP_aes_256_cfb8();
    case SYM_CIPHER_TYPE_AES_256_CFB128:
      return EVP_aes_256_cfb128();
    case SYM_CIPHER_TYPE_AES_256_OFB:
      return EVP_aes_256_ofb();
    case SYM_CIPHER_TYPE_AES_256_CTR:
      return EVP_aes_256_ctr();
    case SYM_CIPHER_TYPE_AES_128_CTR:
      return EVP_aes_128_ctr();
    case SYM_CIPHER_TYPE_AES_192_CTR:
      return EVP_aes_192_ctr();
    default:
      return nullptr;
  }
}

const EVP_MD* DigestOf(int32_t type) {
  switch (type) {
    case HASH_TYPE_MD5:
      return EVP_md5();
    case HASH_TYPE_SHA1:
      return EVP_sha1();
    case HASH_TYPE_SHA224:
      return EVP_sha224();
    case HASH_TYPE_SHA256:
      return EVP_sha256();
    case HASH_TYPE_SHA512:
      return EVP_sha512();
    case HASH_TYPE_SHA512_224:
      return EVP_sha512_224();
    case HASH_TYPE_SHA512_256:
      return EVP_sha512_256();
    default:
      return nullptr;
  }
}

// Nothing here sets Error back to OK, so after one Fail the object refuses further work and has to
// be replaced.
bool Usable(const ApiNetOpenSslCipher* c) {
  return c && c->Error == SYM_CIPHER_ERROR_OK && c->Cipher;
}

void Fail(ApiNetOpenSslCipher* c) {
  c->Error = SYM_CIPHER_ERROR_UNSPECIFIED;
}

// The last argument 0 tells the sink that more output follows; Final passes 1. Position and Room
// are reloaded only after the sink returns, so a sink may call SetOutput to supply the next
// buffer. Otherwise the same buffer is written again from its start.
void HandOver(ApiNetOpenSslCipher* c) {
  if (c->Sink) c->Sink(c->SinkUser, c->Output, c->Capacity, 0);
  c->Position = c->Output;
  c->Room = c->Capacity;
}

// Copies spilled output into the output buffers, handing each one over when it fills.
void CopyOut(ApiNetOpenSslCipher* c, const uint8_t* data, int32_t n) {
  while (n > 0) {
    int32_t step = std::min(n, c->Room);
    memcpy(c->Position, data, size_t(step));
    c->Position += step;
    c->Room -= step;
    data += step;
    n -= step;
    // Handing over at the moment of filling leaves Room above zero for the next write, which
    // Update counts on.
    if (c->Room == 0) HandOver(c);
  }
}

void FreeOwnedOutput(ApiNetOpenSslCipher* c) {
  if (c->OutputOwned) free(c->Output);
  c->Output = nullptr;
  c->OutputOwned = 0;
}

// Copies a key or IV of the cipher's length into its slot, allocated on first use.
bool SetParameter(uint8_t** slot, int32_t length, const void* value) {
  // A zero length fails too: ECB has no IV, so setting one on it returns 0. A slot already
  // allocated fits again, because the cipher and its lengths are fixed when the object is made.
  if (!value || length <= 0) return false;
  if (!*slot) *slot = static_cast<uint8_t*>(malloc(size_t(length)));
  if (!*slot) return false;
  memcpy(*slot, value, size_t(length));
  return true;
}

bool EnsureSpill(ApiNetOpenSslCipher* c) {
  if (!c->Spill) c->Spill = static_cast<uint8_t*>(malloc(size_t(2 * c->BlockSize)));
  return c->Spill != nullptr;
}

}  // namespace

ApiNetOpenSslCipher* ApiNetOpenSslCipherNew(int32_t id) {
  auto* c = static_cast<ApiNetOpenSslCipher*>(calloc(1, sizeof(ApiNetOpenSslCipher)));
  if (!c) return nullptr;
  c->Id = id;
  c->Cipher = CipherOf(id);
  if (!c->Cipher) {
    // An unknown id still gives an object, so the caller can read the reason from it and must free
    // it.
    c->Error = SYM_CIPHER_ERROR_CIPHER_UNSUPPORTED;
    return c;
  }
  c->BlockSize = EVP_CIPHER_get_block_size(c->Cipher);
  c->KeyLength = EVP_CIPHER_get_key_length(c->Cipher);
  c->IvLength = EVP_CIPHER_get_iv_length(c->Cipher);
  return c;
}

void ApiNetOpenSslCipherFree(ApiNetOpenSslCipher* c) {
  if (!c) return;
  if (c->Key) OPENSSL_cleanse(c->Key, size_t(c->KeyLength));
  free(c->Key);
  free(c->Iv);
  free(c->Spill);
  FreeOwnedOutput(c);
  EVP_CIPHER_CTX_free(c->Ctx);
  free(c);
}

SYM_CIPHER_ERROR ApiNetOpenSslCipherError(const ApiNetOpenSslCipher* c) {
  return c ? c->Error : SYM_CIPHER_ERROR_UNSPECIFIED;
}

int ApiNetOpenSslCipherSetKey(ApiNetOpenSslCipher* c, const void* key) {
  return Usable(c) && SetParameter(&c->Key, c->KeyLength, key) ? 1 : 0;
}

int ApiNetOpenSslCipherSetIv(ApiNetOpenSslCipher* c, const void* iv) {
  return Usable(c) && SetParameter(&c->Iv, c->IvLength, iv) ? 1 : 0;
}

int ApiNetOpenSslCipherRandomize(ApiNetOpenSslCipher* c) {
  if (!Usable(c)) return 0;
  uint8_t key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
  int ok = RAND_bytes(key, c->KeyLength) == 1 && (c->IvLength == 0 || RAND_bytes(iv, c->IvLength) == 1) &&
           ApiNetOpenSslCipherSetKey(c, key) && (c->IvLength == 0 || ApiNetOpenSslCipherSetIv(c, iv));
  OPENSSL_cleanse(key, sizeof key);
  return ok ? 1 : 0;
}

void ApiNetOpenSslCipherSetSink(ApiNetOpenSslCipher* c, ApiNetOpenSslCipherSink sink, void* user) {
  c->Sink = sink;
  c->SinkUser = user;
}

// Call this before Start or from inside the sink, since those are the points after which Position
// and Room are taken from Output and Capacity.
void ApiNetOpenSslCipherSetOutput(ApiNetOpenSslCipher* c, uint8_t* buffer, int32_t capacity) {
  FreeOwnedOutput(c);
  c->Output = buffer;
  c->Capacity = capacity;
}

int ApiNetOpenSslCipherStart(ApiNetOpenSslCipher* c, int encrypt) {
  if (!Usable(c)) return 0;
  EVP_CIPHER_CTX_free(c->Ctx);
  c->Ctx = EVP_CIPHER_CTX_new();
  if (!c->Ctx || EVP_CipherInit_ex(c->Ctx, c->Cipher, nullptr, c->Key, c->Iv, encrypt ? 1 : 0) != 1) {
    Fail(c);
    return 0;
  }
  c->Position = c->Output;
  c->Room = c->Capacity;
  c->Pending = 0;
  c->Total = 0;
  return 1;
}

// Example for CBC encryption with Capacity 20 and 50 input bytes: 20 go in directly and 16 come
// out, leaving Room 4 and Pending 4. The next 12 complete a block in Spill, whose first 4 bytes
// fill the buffer and whose other 12 start the next. Then 8 go in directly, 8 through Spill, and
// the last 2 stay pending for Final.
int ApiNetOpenSslCipherUpdate(ApiNetOpenSslCipher* c, const void* input, int32_t length) {
  if (!Usable(c) || !c->Ctx || !c->Output || c->Capacity <= 0) return 0;
  if (length <= 0) return 1;
  const auto* in = static_cast<const uint8_t*>(input);
  while (length > 0) {
    int32_t take;
    bool spill;
    // Pending is input taken in but not yet given out, so one call can produce at most Pending +
    // take bytes. While that fits in Room, the cipher may write straight to the output.
    int32_t n = c->Room - c->Pending;
    if (n > 0) {
      take = std::min(n, length);
      spill = false;
    } else if (c->Pending != c->BlockSize) {
      // Take just enough to complete one block, and send it through Spill so that CopyOut can
      // split it across buffers.
      take = std::min(c->BlockSize - c->Pending, length);
      spill = true;
    } else if (c->Room < c->BlockSize) {
      // Padded decryption holds back a whole block in case it is the last. One more byte releases
      // it, so 16 bytes come out for 1 taken in, more than Room can hold.
      take = 1;
      spill = true;
    } else {
      // Room is exactly one block here, so the released block fits the output directly.
      take = 1;
      spill = false;
    }
    if (spill && !EnsureSpill(c)) {
      Fail(c);
      return 0;
    }
    int produced = 0;
    if (EVP_CipherUpdate(c->Ctx, spill ? c->Spill : c->Position, &produced, in, take) != 1) {
      Fail(c);
      return 0;
    }
    c->Pending += take - produced;
    c->Total += produced;
    if (spill) {
      CopyOut(c, c->Spill, produced);
    } else {
      c->Position += produced;
      c->Room -= produced;
      if (c->Room == 0) HandOver(c);
    }
    in += take;
    length -= take;
  }
  return 1;
}

int ApiNetOpenSslCipherFinal(ApiNetOpenSslCipher* c, int32_t* total) {
  if (!Usable(c) || !c->Ctx || !c->Output) return 0;
  // Final can produce one more block of padding or held data, so less Room than that means a
  // detour through Spill.
  bool spill = c->Room < c->BlockSize;
  if (spill && !EnsureSpill(c)) {
    Fail(c);
    return 0;
  }
  int produced = 0;
  if (EVP_CipherFinal_ex(c->Ctx, spill ? c->Spill : c->Position, &produced) != 1) {
    Fail(c);
    return 0;
  }
  c->Total += produced;
  if (spill) {
    CopyOut(c, c->Spill, produced);
  } else {
    c->Position += produced;
    c->Room -= produced;
  }
  // This closing call is made even with 0 bytes left, as when CopyOut has just handed over a full
  // buffer.
  if (c->Sink) c->Sink(c->SinkUser, c->Output, c->Capacity - c->Room, 1);
  // The output is dropped after the run, so the next one needs SetOutput before Start.
  c->Output = nullptr;
  c->Capacity = 0;
  if (total) *total = c->Total;
  c->Total = 0;
  c->Pending = 0;
  EVP_CIPHER_CTX_free(c->Ctx);
  c->Ctx = nullptr;
  return 1;
}

int ApiNetOpenSslCipherPrepare(ApiNetOpenSslCipher* c, uint8_t* buffer, int32_t size) {
  if (!Usable(c) || size < 0) return 0;
  if (!c->Ctx) c->Ctx = EVP_CIPHER_CTX_new();
  if (!c->Ctx) return 0;
  FreeOwnedOutput(c);
  if (buffer) {
    c->Output = buffer;
    // A caller's buffer gives up one block for padding: 100 bytes with CBC leave a Capacity of 84.
    // A buffer allocated here is made one block larger instead.
    c->Capacity = std::max(0, size - c->BlockSize);
  } else {
    c->Output = static_cast<uint8_t*>(malloc(size_t(size) + size_t(c->BlockSize)));
    if (!c->Output) return 0;
    c->OutputOwned = 1;
    c->Capacity = size;
  }
  c->Position = c->Output;
  c->Room = c->Capacity;
  return 1;
}

int ApiNetOpenSslCipherEncryptUpdate(ApiNetOpenSslCipher* c, const void* input, int32_t length) {
  if (!Usable(c) || !c->Ctx || !c->Output || length < 0) return 0;
  int produced = 0;
  int32_t take = std::min(length, c->Room);
  if (EVP_EncryptUpdate(c->Ctx, c->Position, &produced, static_cast<const uint8_t*>(input), take) != 1) {
    Fail(c);
    return 0;
  }
  c->Position += produced;
  c->Room -= produced;
  return 1;
}

int32_t ApiNetOpenSslCipherEncryptFinal(ApiNetOpenSslCipher* c) {
  if (!Usable(c) || !c->Ctx || !c->Output) return 0;
  int produced = 0;
  if (EVP_EncryptFinal_ex(c->Ctx, c->Position, &produced) != 1) {
    Fail(c);
    return 0;
  }
  // Example with CBC, Capacity 84 and 20 bytes encrypted: the update wrote 16, so Room is 68, and
  // the final block adds 16, giving 84 - 68 + 16 = 32.
  return c->Capacity - c->Room + produced;
}

// Works with the key and IV passed in, not the stored ones, and writes from the start of Output on
// each call. One Prepare can thus serve many packets, but a result must be used before the next
// call. An empty result and a failure both return 0.
int32_t ApiNetOpenSslCipherDecrypt(ApiNetOpenSslCipher* c, const void* key, const void* iv, const void* input,
                                   int32_t length) {
  if (!Usable(c) || !c->Ctx || !c->Output || length < 0 || length > c->Capacity) return 0;
  int first = 0, last = 0;
  if (EVP_CIPHER_CTX_reset(c->Ctx) != 1 ||
      EVP_DecryptInit_ex(c->Ctx, c->Cipher, nullptr, static_cast<const uint8_t*>(key),
                         static_cast<const uint8_t*>(iv)) != 1 ||
      EVP_DecryptUpdate(c->Ctx, c->Output, &first, static_cast<const uint8_t*>(input), length) != 1 ||
      EVP_DecryptFinal_ex(c->Ctx, c->Output + first, &last) != 1) {
    Fail(c);
    return 0;
  }
  return first + last;
}

// Compare the result with 1: RAND_bytes can also return -1, which a plain truth test would take
// for success.
int ApiNetOpenSslRandomBytes(void* buffer, int n) {
  return RAND_bytes(static_cast<unsigned char*>(buffer), n);
}

int ApiNetOpenSslDigestSize(int32_t type) {
  const EVP_MD* md = DigestOf(type);
  return md ? EVP_MD_get_size(md) : -1;
}

EVP_MD_CTX* ApiNetOpenSslDigestNew(int32_t type) {
  const EVP_MD* md = DigestOf(type);
  if (!md) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit(ctx, md) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

int ApiNetOpenSslDigestUpdate(EVP_MD_CTX* ctx, const void* bytes, size_t n) {
  return ctx ? EVP_DigestUpdate(ctx, bytes, n) : 0;
}

// Frees the context on success and failure alike, so ctx must not be used or freed afterwards.
int ApiNetOpenSslDigestFinal(EVP_MD_CTX* ctx, uint8_t* out, unsigned* outLength) {
  if (!ctx) return 0;
  int ok = EVP_DigestFinal(ctx, out, outLength);
  EVP_MD_CTX_free(ctx);
  return ok;
}
