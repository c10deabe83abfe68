// The stored-secret encoder and its two decoders (current AES-GCM texts, old ARC4 texts), and the
// installation's scrambler keys.
#include "zrlib/sec/secitf/SecSecret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// Turns plain secrets into printable texts and back, using keys held in one process-wide g_keys.
// Encoding and decoding fetch the keys through KeysGet, which loads the defaults on first use
// unless SecSecretConfigure came earlier. Encoding builds nonce, ciphertext and tag in one buffer
// and writes it as Base64 behind the marker; decoding picks the format by that marker, rebuilds
// the bytes and releases the plain text only after its integrity check. The public size functions
// tell callers how large their buffers must be, since the raw calls cannot check them.
constexpr char kMark[] = "$2$";
constexpr uint32_t kMarkLen = 3;
constexpr uint32_t kNonceLen = 12;
constexpr uint32_t kTagLen = 16;
constexpr uint32_t kKeyLen = 32;
constexpr uint32_t kV1KeyLen = 16;
constexpr uint32_t kV1Overhead = 24;  // salt 4 + SHA-1 20
constexpr int kSecurityFolder = 5;

struct Keys {
  std::mutex Lock;
  bool Configured = false;  // guarded by Lock; the fields below are written before it turns true
  // Separate from Configured: after a failed load Configured is true and Ready false, so later
  // calls fail at once instead of trying the file again.
  bool Ready = false;
  uint8_t Key[kKeyLen] = {};
  // Independent of Ready: old texts still decode when the key file could not be loaded.
  bool HasV1 = false;
  uint8_t V1Key[kV1KeyLen] = {};
};
Keys g_keys;

// Base64 of the bytes spells exactly the text: the unused low bits of a last group are zero, so a
// changed character never decodes to the same bytes.
bool Canonical(const char* text, uint32_t length, const uint8_t* raw, uint32_t n) {
  // Tested before encoding because the buffer is sized from length. 28 bytes, for example, must
  // come from exactly 40 characters.
  if (4 * ((n + 2) / 3) != length) return false;
  std::vector<char> again(length + 1);
  KerBase64Encode(raw, n, again.data());
  return memcmp(again.data(), text, length) == 0;
}

// Frees the context on every return path. The allocation can fail, so users test Ctx before the
// first OpenSSL call.
struct CipherCtx {
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(Ctx); }
};

// Reads the key file, or makes it (exclusively, so two starting processes agree on one key).
bool LoadKeyFile(const std::string& path, uint8_t* key) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    uint8_t fresh[kKeyLen];
    if (RAND_bytes(fresh, int(kKeyLen)) != 1) {
      KerLogText(1, "Stored secrets: no random bytes for a new scrambler key\n");
      return false;
    }
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The fsync comes before the key is used: a crash must not lose a key under which texts have
      // already been stored.
      bool written = write(fd, fresh, kKeyLen) == ssize_t(kKeyLen) && fsync(fd) == 0;
      close(fd);
      OPENSSL_cleanse(fresh, sizeof fresh);
      if (!written) {
        // A partial file left behind would be found by the next start and refused for its length,
        // so no new key would ever be made.
        unlink(path.c_str());
        KerLogText(1, "Stored secrets: cannot write the scrambler key file %s\n", path.c_str());
        return false;
      }
      KerLogText(0, "Stored secrets: made a new scrambler key in %s\n", path.c_str());
    }
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // ours, or the one another process made first
  }
  if (fd < 0) {
    KerLogText(1, "Stored secrets: cannot open the scrambler key file %s (%s)\n", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st {};
  // One byte more than a key, so that a longer file reads as 33 bytes and is refused instead of
  // being silently cut to 32.
  uint8_t buffer[kKeyLen + 1];
  ssize_t n = fstat(fd, &st) == 0 ? read(fd, buffer, sizeof buffer) : -1;
  close(fd);
  if (n != ssize_t(kKeyLen)) {
    KerLogText(1, "Stored secrets: the scrambler key file %s does not hold %u bytes\n", path.c_str(), kKeyLen);
    return false;
  }
  // Only a warning: a key file with any group or other permission bit set is still used.
  if (st.st_mode & 077) KerLogText(0, "Stored secrets: the scrambler key file %s is readable by others\n", path.c_str());
  memcpy(key, buffer, kKeyLen);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

bool ParseV1Key(const char* hex, uint8_t* key) {
  if (strlen(hex) != 2 * kV1KeyLen) return false;
  return KerHexDecode(hex, 2 * kV1KeyLen, key) == kV1KeyLen;
}

// The caller must hold g_keys.Lock. Without a folder it returns before looking at the old key;
// otherwise a malformed old key only leaves HasV1 false, and the result depends on the key file
// alone.
int ConfigureLocked(const char* keyFile, const char* v1KeyHex) {
  g_keys.Configured = true;
  g_keys.Ready = false;
  g_keys.HasV1 = false;
  std::string path = keyFile ? keyFile : "";
  if (path.empty()) {
    char folder[4096];
    if (!KerProcessPath(kSecurityFolder, folder, sizeof folder, 1)) {
      KerLogText(1, "Stored secrets: no security folder for the scrambler key\n");
      return 0;
    }
    path = std::string(folder) + "/" + kSecSecretKeyFileName;
  }
  if (v1KeyHex && *v1KeyHex) {
    if (!ParseV1Key(v1KeyHex, g_keys.V1Key)) {
      KerLogText(1, "Stored secrets: the old scrambler key is not 32 hexadecimal digits; old texts stay unread\n");
    } else {
      g_keys.HasV1 = true;
    }
  }
  g_keys.Ready = LoadKeyFile(path, g_keys.Key);
  return g_keys.Ready ? 1 : 0;
}

// The lock is released before the caller reads the keys, so SecSecretConfigure and SecSecretReset
// must not overlap with encoding or decoding.
Keys* KeysGet() {
  std::lock_guard guard(g_keys.Lock);
  if (!g_keys.Configured) ConfigureLocked(nullptr, nullptr);
  return &g_keys;
}

int32_t DecodeV2(const Keys* k, const char* text, uint32_t length, char* out) {
  if (!k->Ready || length < kMarkLen + 4) return -1;
  const char* body = text + kMarkLen;
  uint32_t bodyLen = length - kMarkLen;
  if (bodyLen % 4) return -1;
  std::vector<uint8_t> raw(bodyLen / 4 * 3);
  uint32_t n = KerBase64Decode(body, bodyLen, raw.data());
  // The minimum is checked before the subtraction below, which is unsigned and would wrap for
  // fewer than 28 bytes.
  if (n < kNonceLen + kTagLen || !Canonical(body, bodyLen, raw.data(), n)) return -1;
  uint32_t plainLen = n - kNonceLen - kTagLen;
  CipherCtx c;
  int len = 0;
  // The marker goes in as additional data (null output) before the ciphertext, exactly as in
  // SecSecretEncodeRaw; a difference on either side makes the tag check in the final call fail.
  bool ok = c.Ctx && EVP_DecryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.Ctx, nullptr, nullptr, k->Key, raw.data()) == 1 &&
            EVP_DecryptUpdate(c.Ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(kMark), int(kMarkLen)) == 1 &&
            EVP_DecryptUpdate(c.Ctx, reinterpret_cast<uint8_t*>(out), &len, raw.data() + kNonceLen, int(plainLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_TAG, int(kTagLen), raw.data() + kNonceLen + plainLen) == 1 &&
            EVP_DecryptFinal_ex(c.Ctx, reinterpret_cast<uint8_t*>(out) + len, &len) == 1;
  // The decrypted bytes reach out before the tag is verified, so a failure must wipe them; this
  // also leaves the output empty.
  if (!ok) {
    OPENSSL_cleanse(out, plainLen);
    return -1;
  }
  out[plainLen] = 0;
  return int32_t(plainLen);
}

int32_t DecodeV1(const Keys* k, const char* text, uint32_t length, char* out) {
  if (!k->HasV1 || length % 4) return -1;
  std::vector<uint8_t> raw(length / 4 * 3);
  uint32_t n = KerBase64Decode(text, length, raw.data());
  if (n < kV1Overhead || !Canonical(text, length, raw.data(), n)) return -1;
  uint32_t plainLen = n - kV1Overhead;
  // The ARC4 key is the 16-byte old key followed by the text's own 4 salt bytes.
  uint8_t arcKey[kV1KeyLen + 4];
  memcpy(arcKey, k->V1Key, kV1KeyLen);
  memcpy(arcKey + kV1KeyLen, raw.data(), 4);
  uint32_t salt = uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24;
  SecArc4State arc;
  SecArc4Init(&arc, arcKey, sizeof arcKey);
  // The salt, read as little-endian, also sets how much keystream is dropped: a first byte of 37
  // gives 37 & 31 = 5, hence a skip of 255.
  SecArc4Skip(&arc, 250 + (salt & 31));
  SecArc4Crypt(&arc, raw.data() + 4, reinterpret_cast<uint8_t*>(out), plainLen);
  uint8_t digest[SHA_DIGEST_LENGTH];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned mdLen = 0;
  // The digest covers the salt and the decrypted text, so it can only be checked after decryption;
  // a wrong key shows up here as a mismatch.
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(md, raw.data(), 4) == 1 &&
            EVP_DigestUpdate(md, out, plainLen) == 1 && EVP_DigestFinal_ex(md, digest, &mdLen) == 1 &&
            CRYPTO_memcmp(digest, raw.data() + 4 + plainLen, SHA_DIGEST_LENGTH) == 0;
  EVP_MD_CTX_free(md);
  OPENSSL_cleanse(&arc, sizeof arc);
  OPENSSL_cleanse(arcKey, sizeof arcKey);
  if (!ok) {
    OPENSSL_cleanse(out, plainLen);
    return -1;
  }
  out[plainLen] = 0;
  return int32_t(plainLen);
}

}  // namespace

int SecSecretConfigure(const char* keyFile, const char* v1KeyHex) {
  std::lock_guard guard(g_keys.Lock);
  return ConfigureLocked(keyFile, v1KeyHex);
}

void SecSecretReset() {
  std::lock_guard guard(g_keys.Lock);
  g_keys.Configured = false;
  g_keys.Ready = false;
  g_keys.HasV1 = false;
  OPENSSL_cleanse(g_keys.Key, sizeof g_keys.Key);
  OPENSSL_cleanse(g_keys.V1Key, sizeof g_keys.V1Key);
}

// Counts the marker, the padded Base64 and the terminator: 158 plain bytes give 3 + 4 * 62 + 1 =
// 252.
int32_t SecSecretEncodeSize(int32_t plainLength) {
  return int32_t(kMarkLen) + 4 * ((plainLength + int32_t(kNonceLen + kTagLen) + 2) / 3) + 1;
}

// A null plain is taken as the empty text, so length must then be 0 or negative.
int32_t SecSecretEncodeRaw(const char* plain, int32_t length, char* out) {
  out[0] = 0;
  if (!plain) plain = "";
  uint32_t n = length < 0 ? uint32_t(strlen(plain)) : uint32_t(length);
  const Keys* k = KeysGet();
  if (!k->Ready) return 0;
  std::vector<uint8_t> raw(kNonceLen + n + kTagLen);
  CipherCtx c;
  int len = 0;
  // Each text gets a fresh random nonce, because GCM must not reuse one under the same key. It
  // also makes equal secrets give different texts.
  bool ok = c.Ctx && RAND_bytes(raw.data(), int(kNonceLen)) == 1 &&
            EVP_EncryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.Ctx, nullptr, nullptr, k->Key, raw.data()) == 1 &&
            EVP_EncryptUpdate(c.Ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(kMark), int(kMarkLen)) == 1 &&
            EVP_EncryptUpdate(c.Ctx, raw.data() + kNonceLen, &len, reinterpret_cast<const uint8_t*>(plain), int(n)) == 1 &&
            EVP_EncryptFinal_ex(c.Ctx, raw.data() + kNonceLen + n, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_GET_TAG, int(kTagLen), raw.data() + kNonceLen + n) == 1;
  if (!ok) return 0;
  memcpy(out, kMark, kMarkLen);
  uint32_t textLen = kMarkLen + KerBase64Encode(raw.data(), uint32_t(raw.size()), out + kMarkLen);
  out[textLen] = 0;
  return int32_t(textLen);
}

int32_t SecSecretEncode(const char* plain, char* out) {
  out[0] = 0;
  int32_t n = plain ? int32_t(strlen(plain)) : 0;
  // 158 bytes need exactly 252 and pass; 159 need 256 and are refused before anything is
  // encrypted.
  if (SecSecretEncodeSize(n) > kSecSecretMaxText) return 0;
  int32_t textLen = SecSecretEncodeRaw(plain, n, out);
  if (textLen <= 0) return 0;
  out[textLen + 1] = 0;
  return textLen + 1;
}

// Uses the smaller overhead of the old format, so the bound holds for both: 251 characters give
// 165, while a current text of that length holds 158.
int32_t SecSecretDecodeLen(int32_t textLength) {
  return 3 * ((textLength + 3) / 4) - int32_t(kV1Overhead);
}

int32_t SecSecretDecodeN(const char* text, int32_t length, char* out) {
  out[0] = 0;
  if (!text) return -1;
  uint32_t n = length < 0 ? uint32_t(strlen(text)) : uint32_t(length);
  const Keys* k = KeysGet();
  // The dollar sign is not a Base64 character, so no valid old text can start with the marker. A
  // marked text that fails is not retried as an old one.
  if (n >= kMarkLen && memcmp(text, kMark, kMarkLen) == 0) return DecodeV2(k, text, n, out);
  return DecodeV1(k, text, n, out);
}

int32_t SecSecretDecode(const char* text, char* out) {
  out[0] = 0;
  size_t n = text ? strlen(text) : 0;
  // 29 is the shortest length for which SecSecretDecodeLen is not negative: 3 * 8 - 24 = 0,
  // whereas 28 gives -3.
  if (n < 29 || n > size_t(kSecSecretMaxText)) return -1;
  return SecSecretDecodeN(text, int32_t(n), out);
}
