// The OpenSSL adapter: the process-wide kernel module that starts and ends OpenSSL 3 and owns the
// objects the TLS and certificate code share (application-data indexes, the "cdri3 xfer" BIO
// method, the "SystemLookup" lookup method with its certificate cache, the master key and the
// default self-signed certificate); conversions between OpenSSL and framework forms; certificate,
// key, cipher and digest helpers; and the sealed envelope that keeps private keys out of the clear.
//
// Calls: OpenSSL (libssl, libcrypto), the kernel (modules, messages, process folders), the clock
// and the stream data path (for the BIO). Every function returns null, 0 or -1 on failure and
// leaves no object behind; none throws.
#pragma once
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/sec/sec/SecTypes.h"

// ---- the module ----------------------------------------------------------------------------

struct ApiNetOpenSslModule;
void ApiNetOpenSslModuleDesc(KerModuleDesc* desc);
// The module context of the process (null before Init and after Free).
ApiNetOpenSslModule* ApiNetOpenSslModuleGet();

int ApiNetOpenSslSslIndex();
int ApiNetOpenSslX509Index();
BIO_METHOD* ApiNetOpenSslBioMethod();
X509_LOOKUP_METHOD* ApiNetOpenSslLookupMethod();
int32_t ApiNetOpenSslMasterKeyId();
EVP_PKEY* ApiNetOpenSslMasterKeyDup();                      // a duplicate the caller frees, or null
void ApiNetOpenSslMasterKeySet(EVP_PKEY* key, int32_t id);  // takes the key; frees the previous
// The switch that lets TLS connections log their session keys (off unless the key logger sets it).
int ApiNetOpenSslSessionKeyLogOn();
void ApiNetOpenSslSessionKeyLogSet(int on);

// Time stamps are 100-ns units since 1601-01-01 UTC.
KER_T_TIME_STAMP ApiNetOpenSslTimeFromAsn1(const ASN1_TIME* time);  // 0 when unreadable
int ApiNetOpenSslTimeToAsn1(KER_T_TIME_STAMP stamp, ASN1_TIME* out);
char* ApiNetOpenSslNameText(const X509_NAME* name);  // one-line RFC 2253 form; free()
uint32_t ApiNetOpenSslNameHash(const X509_NAME* name);

// ---- the "cdri3 xfer" BIO ----------------------------------------------------------------------

struct StrmDataPath;
// Events the BIO gives its owner (the TLS connection), from the data path's callbacks.
struct NetOpenSslBioEvents {
  void (*DataArrived)(void* owner);
  void (*SendRoom)(void* owner, uint32_t credit);
  void (*PathActive)(void* owner);
  void (*PathLost)(void* owner);
  void (*Flushed)(void* owner);
};
enum : uint32_t { API_NET_OPENSSL_BIO_DIR_RX = 1, API_NET_OPENSSL_BIO_DIR_TX = 2 };
enum : int {
  API_NET_OPENSSL_BIO_CTRL_ATTACH = 200,  // ApiNetOpenSslBioAttach*
  API_NET_OPENSSL_BIO_CTRL_ACTIVATE = 201,
  API_NET_OPENSSL_BIO_CTRL_DETACH = 202,
  API_NET_OPENSSL_BIO_CTRL_COLLECT_ON = 203,
  API_NET_OPENSSL_BIO_CTRL_COLLECT_OFF = 204,  // ApiNetOpenSslBioCollected* out
  API_NET_OPENSSL_BIO_CTRL_ACK = 205,          // ApiNetOpenSslBioAck*
  API_NET_OPENSSL_BIO_CTRL_FLUSH_REQ = 206,
};
struct ApiNetOpenSslBioAttach {
  StrmDataPath* Path;
  uint32_t Directions;  // API_NET_OPENSSL_BIO_DIR_*
  const NetOpenSslBioEvents* Events;
  void* Owner;
  uint32_t PacketLimit;  // 0: none
};
struct ApiNetOpenSslBioCollected {
  uint32_t Read;
  uint32_t Written;
};
// Written: plaintext bytes handed on; Release: plaintext bytes acknowledged by their reader (-1:
// everything), which releases the ciphertext they came from.
struct ApiNetOpenSslBioAck {
  uint32_t Written;
  int32_t Release;
};
// Bytes received and not yet read by OpenSSL.
uint32_t ApiNetOpenSslBioPending(BIO* bio);

// ---- system issuer lookup (the default trust store) and the host name ------------------------

struct NetWinPvdSystemLookup;
// Reads the trust store's hash directories: the directories named by the OpenSSL directory
// variable, else the library's default certificate directory.
NetWinPvdSystemLookup* ModNetWinPvdSysLookupNew();
void ModNetWinPvdSysLookupFree(NetWinPvdSystemLookup* lookup);
// A currently valid root (self-signed CA) certificate whose subject equals the name exactly; the
// caller owns the result.
X509* ModNetWinPvdSysLookupFind(NetWinPvdSystemLookup* lookup, const X509_NAME* name);
size_t ModNetWinPvdGetHostName(char* buffer, size_t size);

// ---- certificates and keys -------------------------------------------------------------------

X509* ApiNetOpenSslX509FromDer(const void* bytes, size_t length);
X509* ApiNetOpenSslX509ReadPemFile(const char* path);  // nullptr when missing or not a PEM certificate
X509* ApiNetOpenSslX509FromIe(KerMess* m, int32_t ieId);
X509* ApiNetOpenSslX509NextFromIe(KerMess* m, void** cursor, int32_t ieId);
void* ApiNetOpenSslX509AppendIe(X509* certificate, KerMess** slot, int32_t ieId);
// The DER as one IE at the cursor's level (inside the container it entered, which grows with it);
// the encoding is written in place. The data pointer, or null when the certificate does not encode.
void* ApiNetOpenSslX509CursorAddIe(X509* certificate, KerMsgCursor* cursor, int32_t ieId);
size_t ApiNetOpenSslX509ToDer(X509* certificate, uint8_t** out);  // out: free()
char* ApiNetOpenSslNameEntryText(const X509_NAME* name, X509_DIST_NAME_TYPE type);
char* ApiNetOpenSslX509SubjectText(X509* certificate);
char* ApiNetOpenSslX509IssuerText(X509* certificate);
char* ApiNetOpenSslX509SubjectEntry(X509* certificate, X509_DIST_NAME_TYPE type);
int32_t ApiNetOpenSslX509SubjectHash(X509* certificate);
int32_t ApiNetOpenSslX509IssuerHash(X509* certificate);
int ApiNetOpenSslX509Fingerprint(X509* certificate, uint8_t out[20]);
int ApiNetOpenSslX509NotAfter(X509* certificate, KER_T_TIME_STAMP* out);
int ApiNetOpenSslX509NotBefore(X509* certificate, KER_T_TIME_STAMP* out);
int ApiNetOpenSslX509IsCa(X509* certificate);
int ApiNetOpenSslX509IsSelfSigned(X509* certificate);
int32_t ApiNetOpenSslX509CaPathLen(X509* certificate);
int ApiNetOpenSslX509IsIssuedBy(X509* certificate, X509* candidate);
// The callback returns 0 to stop the walk.
typedef int (*ApiNetOpenSslUrlFn)(const char* text, int length, void* user);
void ApiNetOpenSslX509ForEachOcspUrl(X509* certificate, ApiNetOpenSslUrlFn fn, void* user);
void ApiNetOpenSslX509ForEachCrlUrl(X509* certificate, ApiNetOpenSslUrlFn fn, void* user);

struct ApiNetOpenSslCertHolder {
  X509* Cert;
  EVP_PKEY* Key;
  int32_t CaCount;
  X509** Ca;
};
void ApiNetOpenSslCertHolderInit(ApiNetOpenSslCertHolder* holder);
void ApiNetOpenSslCertHolderClear(ApiNetOpenSslCertHolder* holder);
int ApiNetOpenSslCertHolderLoadPkcs12(ApiNetOpenSslCertHolder* holder, const void* bytes, size_t length,
                                      const char* password);
int ApiNetOpenSslCertHolderLoadPem(ApiNetOpenSslCertHolder* holder, const void* bytes, size_t length);
X509* ApiNetOpenSslCertHolderFindIssuer(ApiNetOpenSslCertHolder* holder, X509* certificate);

size_t ApiNetOpenSslKeyToDer(EVP_PKEY* key, uint8_t** out, X509_CERT_KEY_TYPE* type);  // out: free()
EVP_PKEY* ApiNetOpenSslKeyFromDer(const void* bytes, size_t length, X509_CERT_KEY_TYPE type);
size_t ApiNetOpenSslKeyEncode(EVP_PKEY* key, int privateKey, uint8_t** out);  // out: free()
EVP_PKEY* ApiNetOpenSslRsaFromDer(const void* bytes, size_t length);
EVP_PKEY* ApiNetOpenSslRsaGenerate(int bits);
EVP_PKEY* ApiNetOpenSslRsaReadFile(const char* path, int pem, int privateKey);
int ApiNetOpenSslKeyWriteFile(EVP_PKEY* key, const char* path, int pem, int privateKey);
int ApiNetOpenSslKeySize(EVP_PKEY* key);
int ApiNetOpenSslRsaMaxPlain(EVP_PKEY* key, RSA_KEY_PADDING padding);
int ApiNetOpenSslRsaEncrypt(EVP_PKEY* key, const void* input, size_t length, RSA_KEY_PADDING padding,
                            uint8_t* output);
int ApiNetOpenSslRsaDecrypt(EVP_PKEY* key, const void* input, RSA_KEY_PADDING padding, uint8_t* output,
                            size_t* outLength);

struct ApiNetOpenSslSelfSignedSpec {
  EVP_PKEY* Key;  // the key that signs and is certified (required)
  int64_t Serial;
  KER_T_TIME_STAMP NotBefore;
  KER_T_TIME_STAMP NotAfter;
  const char* Cn;
  const char* C;
  const char* St;
  const char* O;
};
constexpr KER_T_TIME_STAMP API_NET_OPENSSL_TIME_2022 = 132854688000000000ULL;
constexpr KER_T_TIME_STAMP API_NET_OPENSSL_TIME_2072 = 148633056000000000ULL;
X509* ApiNetOpenSslSelfSignedMake(const ApiNetOpenSslSelfSignedSpec* spec);
void ApiNetOpenSslSelfSignedSpecDefault(ApiNetOpenSslSelfSignedSpec* spec);
// The default certificate with one reference for the caller; its key (a duplicate) through key
// when not null. Null when it can be neither read nor made.
X509* ApiNetOpenSslSelfSignedGet(EVP_PKEY** key = nullptr);
void ApiNetOpenSslSelfSignedSubjectSet(const char* cn);
void X509DefaultSubjectSet(const char* cn);

// ---- cipher objects and digests --------------------------------------------------------------

// The output-full callback gets each full output buffer (and the last one, final set).
typedef void (*ApiNetOpenSslCipherSink)(void* user, uint8_t* buffer, int32_t used, int final);

struct ApiNetOpenSslCipher {
  int32_t Id;
  EVP_CIPHER_CTX* Ctx;
  const EVP_CIPHER* Cipher;
  int32_t BlockSize;
  SYM_CIPHER_ERROR Error;
  int32_t KeyLength;
  uint8_t* Key;
  int32_t IvLength;
  uint8_t* Iv;
  uint8_t* Output;
  int32_t Capacity;
  int32_t Pending;
  int SpillMode;
  uint8_t* Spill;
  uint8_t* Position;
  int32_t Room;
  int32_t Total;
  ApiNetOpenSslCipherSink Sink;
  void* SinkUser;
  int OutputOwned;
};
ApiNetOpenSslCipher* ApiNetOpenSslCipherNew(int32_t id);
void ApiNetOpenSslCipherFree(ApiNetOpenSslCipher* cipher);
SYM_CIPHER_ERROR ApiNetOpenSslCipherError(const ApiNetOpenSslCipher* cipher);
int ApiNetOpenSslCipherSetKey(ApiNetOpenSslCipher* cipher, const void* key);
int ApiNetOpenSslCipherSetIv(ApiNetOpenSslCipher* cipher, const void* iv);
int ApiNetOpenSslCipherRandomize(ApiNetOpenSslCipher* cipher);
void ApiNetOpenSslCipherSetSink(ApiNetOpenSslCipher* cipher, ApiNetOpenSslCipherSink sink, void* user);
void ApiNetOpenSslCipherSetOutput(ApiNetOpenSslCipher* cipher, uint8_t* buffer, int32_t capacity);
int ApiNetOpenSslCipherStart(ApiNetOpenSslCipher* cipher, int encrypt);
int ApiNetOpenSslCipherUpdate(ApiNetOpenSslCipher* cipher, const void* input, int32_t length);
int ApiNetOpenSslCipherFinal(ApiNetOpenSslCipher* cipher, int32_t* total);
int ApiNetOpenSslCipherPrepare(ApiNetOpenSslCipher* cipher, uint8_t* buffer, int32_t size);
int ApiNetOpenSslCipherEncryptUpdate(ApiNetOpenSslCipher* cipher, const void* input, int32_t length);
int32_t ApiNetOpenSslCipherEncryptFinal(ApiNetOpenSslCipher* cipher);
int32_t ApiNetOpenSslCipherDecrypt(ApiNetOpenSslCipher* cipher, const void* key, const void* iv,
                                   const void* input, int32_t length);
int ApiNetOpenSslRandomBytes(void* buffer, int n);
int ApiNetOpenSslDigestSize(int32_t type);
EVP_MD_CTX* ApiNetOpenSslDigestNew(int32_t type);
int ApiNetOpenSslDigestUpdate(EVP_MD_CTX* ctx, const void* bytes, size_t n);
int ApiNetOpenSslDigestFinal(EVP_MD_CTX* ctx, uint8_t* out, unsigned* outLength);

// ---- sealed envelope -------------------------------------------------------------------------

// Sealed layout: K bytes (the master key's size) of RSA-OAEP over the header {magic 0x12345678,
// version, cipher id, key, IV, optional NUL-terminated text}, then the data. Version 2 (written):
// AES-256-GCM with a 12-byte IV, the K header bytes as additional data and the 16-byte tag after
// the data, so n bytes seal to K + n + 16. Version 1 (read only): AES-256-CBC, K + 16 * (n/16 + 1).
constexpr uint32_t API_NET_OPENSSL_SEAL_MAGIC = 0x12345678;
struct ApiNetOpenSslSealResult {
  uint8_t* Data;  // the sealed or plain bytes, malloc'd; the caller frees them
  size_t Length;
  char* Text;   // unseal: the header's text, or null; malloc'd
  int Version;  // unseal: the envelope's version
};
void ApiNetOpenSslSealResultClear(ApiNetOpenSslSealResult* result);
int ApiNetOpenSslSealBuffer(ApiNetOpenSslSealResult* result, const void* data, size_t length,
                            const char* text);
int ApiNetOpenSslSealFile(ApiNetOpenSslSealResult* result, FILE* file, const char* text);
int ApiNetOpenSslSealToIe(KerMess** slot, const void* data, int32_t ieId, size_t length);
int ApiNetOpenSslUnsealBuffer(ApiNetOpenSslSealResult* result, const void* part1, size_t length1,
                              const void* part2, size_t length2);
int ApiNetOpenSslUnsealIe(KerMess* m, int32_t ieId, uint8_t** out, size_t* outLength);

// One sealing or unsealing run fed in pieces of any size (ApiNetOpenSslSealCtx.cpp). Output goes to
// the caller's table as it is made: Write gets the sealed bytes (header block first, tag last) or
// the plain bytes; Text gets an unsealed header's text. New is null without a master key. Update
// and Final return 0 once the run failed; an unsealed run is good only when Final returns 1 (the
// tag of a version 2 envelope is checked there), so plain bytes written before must be kept back
// until then.
struct ApiNetOpenSslSealOutput {
  void (*Write)(void* arg, const uint8_t* bytes, size_t length);
  void (*Text)(void* arg, const char* text);  // may be null
};
struct ApiNetOpenSslSealCtx;
ApiNetOpenSslSealCtx* ApiNetOpenSslSealCtxNew(int seal, const ApiNetOpenSslSealOutput* output, void* arg,
                                              const char* text);
int ApiNetOpenSslSealCtxUpdate(ApiNetOpenSslSealCtx* ctx, const void* data, size_t length);
int ApiNetOpenSslSealCtxFinal(ApiNetOpenSslSealCtx* ctx, size_t* resultLength);
void ApiNetOpenSslSealCtxFree(ApiNetOpenSslSealCtx* ctx);
