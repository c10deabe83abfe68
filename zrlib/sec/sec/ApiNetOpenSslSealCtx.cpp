// The sealed envelope as a stream: one sealing or unsealing run fed in pieces of any size, its
// output handed to the caller's table as it is made. The format is that of ApiNetOpenSslSeal.cpp.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "zrlib/sec/sec/ApiNetOpenSsl.h"

namespace {

// Seals or unseals an envelope piece by piece, passing output to the caller's Write function. When
// sealing, New already writes the encrypted header block, Update encrypts, and Final adds the tag.
// When unsealing, Update first collects K header bytes, starts the cipher they describe, and then
// decrypts, while Final checks the end of the data. For GCM the plain data goes out before the tag
// is checked, so the caller must discard it if Final returns 0. A failed Update or Final blocks
// further use of the context.
constexpr int kKeyLength = 32;
constexpr int kGcmIvLength = 12;
constexpr int kGcmTagLength = 16;
constexpr size_t kHeaderFixed = 8;
constexpr size_t kChunk = 16384;

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t GetU16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

struct ApiNetOpenSslSealCtx {
  int Seal;
  ApiNetOpenSslSealOutput Output;
  void* Arg;
  EVP_PKEY* Master;  // a duplicate, owned
  size_t K;
  EVP_CIPHER_CTX* Cipher;
  int Gcm;
  // Set once a step fails; Update and Final then return 0 at once.
  int Failed;
  std::vector<uint8_t> Header;  // unseal: the encrypted header block being collected
  std::vector<uint8_t> Held;    // unseal, GCM: the last bytes seen, which may be the tag
  size_t ResultLength;
};

namespace {

void Emit(ApiNetOpenSslSealCtx* c, const uint8_t* bytes, size_t n) {
  if (n) c->Output.Write(c->Arg, bytes, n);
  c->ResultLength += n;
}

// Runs n input bytes through the cipher, handing on what comes out.
bool Crypt(ApiNetOpenSslSealCtx* c, const uint8_t* in, size_t n) {
  // The extra 32 bytes cover CBC, where a call may give out a block held from earlier besides the
  // chunk's own.
  uint8_t out[kChunk + 32];
  while (n) {
    int step = int(std::min(n, kChunk));
    int made = 0;
    if (EVP_CipherUpdate(c->Cipher, out, &made, in, step) != 1) return false;
    Emit(c, out, size_t(made));
    in += step;
    n -= size_t(step);
  }
  OPENSSL_cleanse(out, sizeof out);
  return true;
}

// For GCM, Header must already hold the full encrypted block, because its K bytes go in as
// additional data before the first data byte.
bool StartCipher(ApiNetOpenSslSealCtx* c, int gcm, const uint8_t* key, const uint8_t* iv, int encrypt) {
  c->Gcm = gcm;
  c->Cipher = EVP_CIPHER_CTX_new();
  if (!c->Cipher) return false;
  const EVP_CIPHER* cipher = gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
  int n = 0;
  return EVP_CipherInit_ex(c->Cipher, cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
         (!gcm || EVP_CIPHER_CTX_ctrl(c->Cipher, EVP_CTRL_GCM_SET_IVLEN, kGcmIvLength, nullptr) == 1) &&
         EVP_CipherInit_ex(c->Cipher, nullptr, nullptr, key, iv, encrypt) == 1 &&
         (!gcm || EVP_CipherUpdate(c->Cipher, nullptr, &n, c->Header.data(), int(c->K)) == 1);
}

bool SealStart(ApiNetOpenSslSealCtx* c, const char* text) {
  size_t textLength = text ? strlen(text) + 1 : 0;
  std::vector<uint8_t> h(kHeaderFixed + kKeyLength + kGcmIvLength + textLength);
  if (c->K < 42 || h.size() > c->K - 42) return false;
  const uint32_t magic = API_NET_OPENSSL_SEAL_MAGIC;
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(magic >> (8 * i));
  h[4] = 2;
  h[5] = 0;
  h[6] = uint8_t(SYM_CIPHER_TYPE_AES_256_GCM);
  h[7] = uint8_t(SYM_CIPHER_TYPE_AES_256_GCM >> 8);
  uint8_t* key = h.data() + kHeaderFixed;
  uint8_t* iv = key + kKeyLength;
  bool ok = RAND_bytes(key, kKeyLength + kGcmIvLength) == 1;
  if (ok && textLength) memcpy(iv + kGcmIvLength, text, textLength);
  c->Header.resize(c->K);
  ok = ok && ApiNetOpenSslRsaEncrypt(c->Master, h.data(), h.size(), RSA_KEY_PADDING_PKCS1_OAEP, c->Header.data()) &&
       StartCipher(c, 1, key, iv, 1);
  OPENSSL_cleanse(h.data(), h.size());
  // Written only once the cipher is ready, so a failed start produces no output.
  if (ok) Emit(c, c->Header.data(), c->K);
  return ok;
}

// The collected header block: decrypt, check, start the cipher, report the text.
bool UnsealStart(ApiNetOpenSslSealCtx* c) {
  std::vector<uint8_t> h(c->K);
  size_t n = 0;
  bool ok = ApiNetOpenSslRsaDecrypt(c->Master, c->Header.data(), RSA_KEY_PADDING_PKCS1_OAEP, h.data(), &n) &&
            n >= kHeaderFixed && GetU32(h.data()) == API_NET_OPENSSL_SEAL_MAGIC;
  uint16_t version = ok ? GetU16(h.data() + 4) : 0;
  uint16_t id = ok ? GetU16(h.data() + 6) : 0;
  int gcm = version == 2 && id == SYM_CIPHER_TYPE_AES_256_GCM;
  // From here on ok guards each read: the pointers below are computed regardless, but the header
  // bytes behind them are used only after the length check has passed.
  ok = ok && (gcm || (version == 1 && id == SYM_CIPHER_TYPE_AES_256_CBC));
  size_t ivLength = gcm ? kGcmIvLength : 16;
  ok = ok && n >= kHeaderFixed + kKeyLength + ivLength;
  const uint8_t* key = h.data() + kHeaderFixed;
  const uint8_t* iv = key + kKeyLength;
  size_t textLength = ok ? n - (kHeaderFixed + kKeyLength + ivLength) : 0;
  const char* text = reinterpret_cast<const char*>(iv + ivLength);
  ok = ok && (!textLength || text[textLength - 1] == 0) && StartCipher(c, gcm, key, iv, 0);
  // The text points into h, which is wiped next, so the callback must copy what it wants to keep.
  // It arrives before the first data and, for GCM, before the tag is checked.
  if (ok && textLength && c->Output.Text) c->Output.Text(c->Arg, text);
  OPENSSL_cleanse(h.data(), h.size());
  return ok;
}

bool UnsealUpdate(ApiNetOpenSslSealCtx* c, const uint8_t* in, size_t n) {
  if (!c->Cipher) {
    size_t take = std::min(n, c->K - c->Header.size());
    c->Header.insert(c->Header.end(), in, in + take);
    in += take;
    n -= take;
    // Gives true when the header block is still incomplete and more input is needed, and false
    // when it is complete but UnsealStart refused it. Otherwise the rest of this piece goes on as
    // data.
    if (c->Header.size() < c->K || !UnsealStart(c)) return c->Header.size() < c->K;
  }
  if (!c->Gcm) return Crypt(c, in, n);
  // The tag is the last 16 bytes of the whole input: hold that many back.
  c->Held.insert(c->Held.end(), in, in + n);
  // Example: a piece of 10 bytes is only held. With 20 more there are 30, so 14 are decrypted and
  // the last 16 stay back as the possible tag.
  if (c->Held.size() <= size_t(kGcmTagLength)) return true;
  size_t ready = c->Held.size() - kGcmTagLength;
  bool ok = Crypt(c, c->Held.data(), ready);
  c->Held.erase(c->Held.begin(), c->Held.begin() + long(ready));
  return ok;
}

}  // namespace

ApiNetOpenSslSealCtx* ApiNetOpenSslSealCtxNew(int seal, const ApiNetOpenSslSealOutput* output, void* arg,
                                              const char* text) {
  if (!output || !output->Write) return nullptr;
  EVP_PKEY* master = ApiNetOpenSslMasterKeyDup();
  if (!master) return nullptr;
  auto* c = new ApiNetOpenSslSealCtx{};
  c->Seal = seal;
  // The table is copied, so the caller's may go away, but arg must stay valid for as long as
  // output can be written.
  c->Output = *output;
  c->Arg = arg;
  c->Master = master;
  c->K = size_t(EVP_PKEY_get_size(master));
  // This already calls Write, before the caller has the context, so arg must be ready for output
  // by now.
  if (seal && !SealStart(c, text)) {
    ApiNetOpenSslSealCtxFree(c);
    return nullptr;
  }
  return c;
}

int ApiNetOpenSslSealCtxUpdate(ApiNetOpenSslSealCtx* c, const void* data, size_t length) {
  if (!c || c->Failed || (length && !data)) return 0;
  const auto* in = static_cast<const uint8_t*>(data);
  bool ok = c->Seal ? Crypt(c, in, length) : UnsealUpdate(c, in, length);
  if (!ok) c->Failed = 1;
  return ok;
}

// On success resultLength counts everything written. Sealing 100 bytes with K = 256 gives 256 +
// 100 + 16 = 372, while unsealing counts the plain data alone. An unseal run that ended inside the
// header block has no cipher and returns 0.
int ApiNetOpenSslSealCtxFinal(ApiNetOpenSslSealCtx* c, size_t* resultLength) {
  if (resultLength) *resultLength = 0;
  if (!c || c->Failed || !c->Cipher) return 0;
  uint8_t out[32];
  int made = 0;
  bool ok;
  if (c->Seal) {
    uint8_t tag[kGcmTagLength];
    ok = EVP_CipherFinal_ex(c->Cipher, out, &made) == 1 &&
         EVP_CIPHER_CTX_ctrl(c->Cipher, EVP_CTRL_GCM_GET_TAG, kGcmTagLength, tag) == 1;
    if (ok) {
      Emit(c, out, size_t(made));
      Emit(c, tag, sizeof tag);
    }
  } else {
    // Fewer than 16 held bytes mean the input ended before a whole tag had arrived.
    ok = !c->Gcm || (c->Held.size() == size_t(kGcmTagLength) &&
                     EVP_CIPHER_CTX_ctrl(c->Cipher, EVP_CTRL_GCM_SET_TAG, kGcmTagLength, c->Held.data()) == 1);
    ok = ok && EVP_CipherFinal_ex(c->Cipher, out, &made) == 1;
    if (ok) Emit(c, out, size_t(made));
  }
  OPENSSL_cleanse(out, sizeof out);
  c->Failed = !ok;
  if (ok && resultLength) *resultLength = c->ResultLength;
  return ok;
}

// Also used by New when sealing cannot start, so Cipher may still be null here, which the OpenSSL
// free function accepts.
void ApiNetOpenSslSealCtxFree(ApiNetOpenSslSealCtx* c) {
  if (!c) return;
  EVP_CIPHER_CTX_free(c->Cipher);
  EVP_PKEY_free(c->Master);
  if (!c->Held.empty()) OPENSSL_cleanse(c->Held.data(), c->Held.size());
  delete c;
}
