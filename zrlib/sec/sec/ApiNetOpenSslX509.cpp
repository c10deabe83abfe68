// Certificate and key helpers: conversions between OpenSSL objects, DER/PEM/PKCS#12 and message
// fields, the questions asked of a certificate, and the process's default self-signed certificate.
#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zrlib/core/kernel/KerNode.h"
#include "zrlib/sec/sec/ApiNetOpenSslInternal.h"

namespace {

// The whole of a file; false when it cannot be opened.
bool ReadWholeFile(const char* path, std::string* data) {
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  // The text is appended, so callers pass an empty string. An empty file gives true with no data,
  // which DecodeKey then turns away by its length test.
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) data->append(buffer, n);
  fclose(file);
  return true;
}

// ApiNetOpenSslNameEntryText uses the X509_DIST_NAME_TYPE value as index here, so the entries must
// keep the order of that enum. A new type needs an entry here and a new upper bound there.
const int kNameNids[] = {NID_commonName, NID_countryName, NID_localityName, NID_organizationName,
                         NID_organizationalUnitName};

// Product constants of the default certificate's subject.
const char kDefaultOrganisation[] = "TARV";
// Guards g_subjectCn, which one thread may replace while another builds a default certificate. The
// reader copies the string under the lock instead of keeping a pointer into it.
std::mutex g_subjectLock;
std::string g_subjectCn = "TARV Chorvel Pro";

// The length is taken as given and a zero is added, so an empty text gives a one-byte string and
// not null. The result comes from malloc: the caller releases it with free, not OPENSSL_free.
char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// The BIO's buffer goes away with BIO_free, so its content is copied out first. An empty BIO
// returns 0 without touching *out, which is why the caller presets it to null.
size_t BioToAllocated(BIO* bio, uint8_t** out) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  if (length <= 0) return 0;
  *out = static_cast<uint8_t*>(malloc(size_t(length)));
  if (!*out) return 0;
  memcpy(*out, data, size_t(length));
  return size_t(length);
}

// The key exports share this. The selection picks the private or public parts, and a null
// structure leaves the choice of the output structure to OpenSSL. On failure the result is 0 and
// *out is null.
size_t EncodeKey(EVP_PKEY* key, int selection, const char* format, const char* structure, uint8_t** out) {
  *out = nullptr;
  if (!key) return 0;
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structure, nullptr);
  if (!ctx) return 0;
  unsigned char* data = nullptr;
  size_t length = 0;
  // A context can be created even when no encoder fits the key and format, so the count is checked
  // first. OSSL_ENCODER_to_data allocates the buffer itself because data starts out null.
  int ok = OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 && OSSL_ENCODER_to_data(ctx, &data, &length);
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok || !data) return 0;
  *out = static_cast<uint8_t*>(malloc(length));
  // OpenSSL's buffer needs OPENSSL_free, so the bytes move to a malloc block and callers can
  // release the output with plain free.
  if (*out) memcpy(*out, data, length);
  OPENSSL_free(data);
  return *out ? length : 0;
}

// The type fixes the algorithm, so an EC key is refused where "RSA" is asked for. A selection of 0
// leaves open which parts the input holds, so it may be a public or a private key.
EVP_PKEY* DecodeKey(const void* bytes, size_t length, const char* format, const char* type, int selection) {
  if (!bytes || length == 0) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, format, nullptr, type, selection, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  size_t left = length;
  // A key may have been set before the decoder reports failure. Freeing it here keeps null as the
  // one sign of failure; EVP_PKEY_free accepts null.
  if (!OSSL_DECODER_from_data(ctx, &p, &left)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  OSSL_DECODER_CTX_free(ctx);
  return key;
}

int PaddingOf(RSA_KEY_PADDING padding) {
  switch (padding) {
    case RSA_KEY_PADDING_PKCS1:
      return RSA_PKCS1_PADDING;
    case RSA_KEY_PADDING_PKCS1_OAEP:
      return RSA_PKCS1_OAEP_PADDING;
    default:
      return RSA_NO_PADDING;
  }
}

// A null text counts as success and adds nothing, so optional fields drop out without ending the
// && chain in ApiNetOpenSslSelfSignedMake. Entries are appended, so the order of the calls is the
// order of the subject.
int AddSubjectEntry(X509_NAME* name, const char* field, const char* text) {
  if (!text) return 1;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text),
                                    -1, -1, 0);
}

}  // namespace

// ---- certificates and message fields --------------------------------------------------------

X509* ApiNetOpenSslX509FromDer(const void* bytes, size_t length) {
  // d2i_X509 takes a long, so a greater length is refused before the cast could make it negative.
  if (!bytes || length == 0 || length > size_t(LONG_MAX)) return nullptr;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  return d2i_X509(nullptr, &p, long(length));
}

X509* ApiNetOpenSslX509ReadPemFile(const char* path) {
  BIO* bio = BIO_new_file(path, "rb");
  if (!bio) return nullptr;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificate;
}

// The single-field case of the walk below: a fresh null cursor makes it take the first field with
// this id.
X509* ApiNetOpenSslX509FromIe(KerMess* m, int32_t ieId) {
  void* cursor = nullptr;
  return ApiNetOpenSslX509NextFromIe(m, &cursor, ieId);
}

// Start with *cursor null; each call moves it to the next field with ieId and decodes that field.
// A null result with *cursor null means the end, while a null result with *cursor set means that
// this field did not decode and the walk can go on. A call after the end starts again at the first
// field.
X509* ApiNetOpenSslX509NextFromIe(KerMess* m, void** cursor, int32_t ieId) {
  if (!m || !cursor) return nullptr;
  void* ie = *cursor ? KerMessFindNextIe(m, *cursor, ieId) : KerMessFindIe(m, ieId);
  *cursor = ie;
  if (!ie) return nullptr;
  return ApiNetOpenSslX509FromDer(ie, KerIeHeader(ie)->Len);
}

void* ApiNetOpenSslX509AppendIe(X509* certificate, KerMess** slot, int32_t ieId) {
  uint8_t* der = nullptr;
  size_t length = ApiNetOpenSslX509ToDer(certificate, &der);
  if (length == 0) return nullptr;
  void* ie = KerMessAddIe(slot, der, ieId, uint32_t(length));
  free(der);
  return ie;
}

void* ApiNetOpenSslX509CursorAddIe(X509* certificate, KerMsgCursor* cursor, int32_t ieId) {
  if (!certificate || !cursor) return nullptr;
  // The call with a null target only measures. The field is then made with exactly that length and
  // the second call encodes straight into it, without the extra buffer that
  // ApiNetOpenSslX509AppendIe uses.
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return nullptr;
  auto* data = static_cast<uint8_t*>(KerMsgCursorAdd(cursor, nullptr, ieId, uint32_t(length)));
  // i2d_X509 moves the pointer it is given past the output, so it gets a second pointer and data
  // keeps the start of the field.
  uint8_t* at = data;
  if (i2d_X509(certificate, &at) != length) {
    // A field whose content does not fill its length must not stay in the message, so it is taken
    // out again.
    KerMsgCursorRemove(cursor, data);
    return nullptr;
  }
  return data;
}

size_t ApiNetOpenSslX509ToDer(X509* certificate, uint8_t** out) {
  *out = nullptr;
  if (!certificate) return 0;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return 0;
  size_t length = i2d_X509_bio(bio, certificate) == 1 ? BioToAllocated(bio, out) : 0;
  BIO_free(bio);
  return length;
}

char* ApiNetOpenSslNameEntryText(const X509_NAME* name, X509_DIST_NAME_TYPE type) {
  if (!name || type < 0 || type > X509_DIST_NAME_TYPE_ORGANIZATION_UNIT) return nullptr;
  // The search starts before the first entry (-1), so a name with two organizational units gives
  // the first one.
  int index = X509_NAME_get_index_by_NID(name, kNameNids[type], -1);
  if (index < 0) return nullptr;
  unsigned char* utf8 = nullptr;
  // Entries can be stored in several ASN.1 string types; the conversion gives callers one
  // encoding. OpenSSL allocates the buffer, so it is copied and released with OPENSSL_free.
  int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) return nullptr;
  char* text = CopyText(reinterpret_cast<char*>(utf8), size_t(length));
  OPENSSL_free(utf8);
  return text;
}

char* ApiNetOpenSslX509SubjectText(X509* certificate) {
  return certificate ? ApiNetOpenSslNameText(X509_get_subject_name(certificate)) : nullptr;
}
char* ApiNetOpenSslX509IssuerText(X509* certificate) {
  return certificate ? ApiNetOpenSslNameText(X509_get_issuer_name(certificate)) : nullptr;
}
char* ApiNetOpenSslX509SubjectEntry(X509* certificate, X509_DIST_NAME_TYPE type) {
  return certificate ? ApiNetOpenSslNameEntryText(X509_get_subject_name(certificate), type) : nullptr;
}
// A certificate's issuer hash equals the subject hash of its issuer when the two names agree;
// ApiNetOpenSslX509IsIssuedBy uses this as its first test. A null certificate gives 0.
int32_t ApiNetOpenSslX509SubjectHash(X509* certificate) {
  return certificate ? int32_t(ApiNetOpenSslNameHash(X509_get_subject_name(certificate))) : 0;
}
int32_t ApiNetOpenSslX509IssuerHash(X509* certificate) {
  return certificate ? int32_t(ApiNetOpenSslNameHash(X509_get_issuer_name(certificate))) : 0;
}

// The digest covers the whole DER form of the certificate. The content of out counts only when 1
// is returned.
int ApiNetOpenSslX509Fingerprint(X509* certificate, uint8_t out[20]) {
  const EVP_MD* sha1 = EVP_get_digestbyname("sha1");
  unsigned length = 0;
  if (!certificate || !sha1) return 0;
  return X509_digest(certificate, sha1, out, &length) == 1 && length == 20 ? 1 : 0;
}

// A time of 0 stands for "none": a null certificate and a time that converts to 0 both return 0
// with *out set to 0.
int ApiNetOpenSslX509NotAfter(X509* certificate, KER_T_TIME_STAMP* out) {
  *out = certificate ? ApiNetOpenSslTimeFromAsn1(X509_get0_notAfter(certificate)) : 0;
  return *out ? 1 : 0;
}
int ApiNetOpenSslX509NotBefore(X509* certificate, KER_T_TIME_STAMP* out) {
  *out = certificate ? ApiNetOpenSslTimeFromAsn1(X509_get0_notBefore(certificate)) : 0;
  return *out ? 1 : 0;
}

// The flag comes from OpenSSL's reading of the extensions, so it tells what the certificate says
// of itself; no signature is checked for it.
int ApiNetOpenSslX509IsCa(X509* certificate) {
  return certificate && (X509_get_extension_flags(certificate) & EXFLAG_CA) ? 1 : 0;
}
int ApiNetOpenSslX509IsSelfSigned(X509* certificate) {
  return certificate && (X509_get_extension_flags(certificate) & EXFLAG_SS) ? 1 : 0;
}
// The result -1 covers both "not a CA" and "no limit", so ask ApiNetOpenSslX509IsCa to tell them
// apart. A result of 0 is a real limit: such a CA may issue end certificates but no further CA
// certificates.
int32_t ApiNetOpenSslX509CaPathLen(X509* certificate) {
  if (!ApiNetOpenSslX509IsCa(certificate)) return -1;
  long length = X509_get_pathlen(certificate);
  return length < 0 || length > INT32_MAX ? -1 : int32_t(length);
}

// The question is put to OpenSSL with a store that holds only the candidate, so the answer does
// not depend on which roots the system trusts.
int ApiNetOpenSslX509IsIssuedBy(X509* certificate, X509* candidate) {
  if (!certificate || !candidate) return 0;
  // Different hashes rule the candidate out without the cost of a store. Equal hashes are not
  // enough, since different names can share a 32-bit value and two CA keys can share a name.
  if (ApiNetOpenSslX509IssuerHash(certificate) != ApiNetOpenSslX509SubjectHash(candidate)) return 0;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int answer = 0;
  if (store && ctx && X509_STORE_add_cert(store, candidate) == 1 &&
      X509_STORE_CTX_init(ctx, store, certificate, nullptr) == 1) {
    if (X509_verify_cert(ctx) == 1)
      answer = 1;
    else
      answer = X509_STORE_CTX_get_error_depth(ctx) == 1 &&
               X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
  }
  // Both free functions accept null, so this also covers the case where only one of the two could
  // be allocated. The context goes first because it refers to the store.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return answer;
}

// The text given to fn belongs to the decoded extension and is gone after the walk, so fn must
// copy what it keeps. A return of 0 from fn ends the walk.
void ApiNetOpenSslX509ForEachOcspUrl(X509* certificate, ApiNetOpenSslUrlFn fn, void* user) {
  if (!certificate || !fn) return;
  auto* info =
      static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr));
  if (!info) return;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
    ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(info, i);
    // The extension also lists other access methods, such as where to fetch the issuer's
    // certificate. The union member read below is valid only for GEN_URI.
    if (OBJ_obj2nid(description->method) != NID_ad_OCSP || description->location->type != GEN_URI) continue;
    ASN1_IA5STRING* uri = description->location->d.uniformResourceIdentifier;
    if (!fn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri), user)) break;
  }
  AUTHORITY_INFO_ACCESS_free(info);
}

void ApiNetOpenSslX509ForEachCrlUrl(X509* certificate, ApiNetOpenSslUrlFn fn, void* user) {
  if (!certificate || !fn) return;
  auto* points = static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
  if (!points) return;
  // Carries the stop answer of fn out of both loops; a break in the inner loop would still go on
  // with the next distribution point.
  bool go = true;
  for (int i = 0; go && i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points, i);
    // Type 0 is the full-name form. The other form holds a name relative to the issuer, so there
    // is no list of general names to walk.
    if (!point->distpoint || point->distpoint->type != 0) continue;
    GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; go && j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      go = fn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri), user) != 0;
    }
  }
  CRL_DIST_POINTS_free(points);
}

// ---- holders --------------------------------------------------------------------------------

void ApiNetOpenSslCertHolderInit(ApiNetOpenSslCertHolder* holder) {
  memset(holder, 0, sizeof *holder);
}

// The holder must have been initialised before, since whatever its fields hold is freed. It ends
// zeroed, so it can be cleared again or loaded at once.
void ApiNetOpenSslCertHolderClear(ApiNetOpenSslCertHolder* holder) {
  X509_free(holder->Cert);
  EVP_PKEY_free(holder->Key);
  for (int32_t i = 0; i < holder->CaCount; ++i) X509_free(holder->Ca[i]);
  free(holder->Ca);
  ApiNetOpenSslCertHolderInit(holder);
}

int ApiNetOpenSslCertHolderLoadPkcs12(ApiNetOpenSslCertHolder* holder, const void* bytes, size_t length,
                                      const char* password) {
  // The old content goes before the input is looked at, so a failed load leaves an empty holder
  // and not the previous certificate.
  ApiNetOpenSslCertHolderClear(holder);
  if (!bytes || length == 0 || length > size_t(LONG_MAX)) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  PKCS12* pkcs12 = d2i_PKCS12(nullptr, &p, long(length));
  if (!pkcs12) return 0;
  STACK_OF(X509)* ca = nullptr;
  // Key and Cert land directly in the holder, so a later failure is undone by clearing it. The
  // extra certificates come in a stack of their own, which each path below must release.
  int ok = PKCS12_parse(pkcs12, password, &holder->Key, &holder->Cert, &ca);
  PKCS12_free(pkcs12);
  if (!ok) {
    sk_X509_pop_free(ca, X509_free);
    ApiNetOpenSslCertHolderClear(holder);
    return 0;
  }
  int count = ca ? sk_X509_num(ca) : 0;
  if (count > 0) {
    holder->Ca = static_cast<X509**>(calloc(size_t(count), sizeof(X509*)));
    if (!holder->Ca) {
      sk_X509_pop_free(ca, X509_free);
      ApiNetOpenSslCertHolderClear(holder);
      return 0;
    }
    // The pointers move without a new reference. Up to here a failure had to free the stack with
    // its certificates; from here on only the stack itself may be freed.
    for (int i = 0; i < count; ++i) holder->Ca[i] = sk_X509_value(ca, i);
    holder->CaCount = count;
  }
  sk_X509_free(ca);  // the certificates now belong to the holder
  return 1;
}

// Takes the first certificate and, if there is one, a private key from the same text. Without a
// key the load still succeeds and Key stays null.
int ApiNetOpenSslCertHolderLoadPem(ApiNetOpenSslCertHolder* holder, const void* bytes, size_t length) {
  ApiNetOpenSslCertHolderClear(holder);
  if (!bytes || length == 0 || length > size_t(INT_MAX)) return 0;
  BIO* bio = BIO_new_mem_buf(bytes, int(length));
  if (!bio) return 0;
  holder->Cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (holder->Cert) {
    // After the rewind the key may stand before or after the certificate, because the PEM readers
    // skip blocks of other kinds.
    BIO_reset(bio);
    holder->Key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  }
  BIO_free(bio);
  // A missing key leaves an entry in this thread's OpenSSL error queue although the load
  // succeeded, and a later SSL_get_error on the thread would misread it.
  ERR_clear_error();
  return holder->Cert ? 1 : 0;
}

// The result is borrowed from holder->Ca and lasts until the holder is cleared. A self-signed
// certificate gives null: it could otherwise match itself, and a caller climbing from issuer to
// issuer would not come to an end.
X509* ApiNetOpenSslCertHolderFindIssuer(ApiNetOpenSslCertHolder* holder, X509* certificate) {
  if (!certificate || ApiNetOpenSslX509IsSelfSigned(certificate)) return nullptr;
  for (int32_t i = 0; i < holder->CaCount; ++i)
    if (ApiNetOpenSslX509IsIssuedBy(certificate, holder->Ca[i])) return holder->Ca[i];
  return nullptr;
}

// ---- keys -----------------------------------------------------------------------------------

size_t ApiNetOpenSslKeyToDer(EVP_PKEY* key, uint8_t** out, X509_CERT_KEY_TYPE* type) {
  *out = nullptr;
  *type = X509_CERT_KEY_TYPE_UNKNOWN;
  if (!key) return 0;
  int id = EVP_PKEY_get_id(key);
  // EVP_PKEY_RSA2 is a second identifier for a plain RSA key. Other kinds, such as Ed25519, are
  // not exported, since ApiNetOpenSslKeyFromDer has no type to read them back with.
  X509_CERT_KEY_TYPE kind = id == EVP_PKEY_RSA || id == EVP_PKEY_RSA2 ? X509_CERT_KEY_TYPE_RSA
                            : id == EVP_PKEY_EC                       ? X509_CERT_KEY_TYPE_EC
                                                                      : X509_CERT_KEY_TYPE_UNKNOWN;
  if (kind == X509_CERT_KEY_TYPE_UNKNOWN) return 0;
  size_t length = EncodeKey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", nullptr, out);
  if (length) *type = kind;
  return length;
}

EVP_PKEY* ApiNetOpenSslKeyFromDer(const void* bytes, size_t length, X509_CERT_KEY_TYPE type) {
  switch (type) {
    case X509_CERT_KEY_TYPE_RSA:
      return ApiNetOpenSslRsaFromDer(bytes, length);
    case X509_CERT_KEY_TYPE_EC:
      return DecodeKey(bytes, length, "DER", "EC", 0);
    default:
      return nullptr;
  }
}

size_t ApiNetOpenSslKeyEncode(EVP_PKEY* key, int privateKey, uint8_t** out) {
  if (privateKey) return EncodeKey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", nullptr, out);
  return EncodeKey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo", out);
}

EVP_PKEY* ApiNetOpenSslRsaFromDer(const void* bytes, size_t length) {
  return DecodeKey(bytes, length, "DER", "RSA", 0);
}

EVP_PKEY* ApiNetOpenSslRsaGenerate(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  // Each result is compared with 1 because these calls can also fail with a negative value, which
  // a plain truth test would take for success.
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
      EVP_PKEY_generate(ctx, &key) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return key;
}

EVP_PKEY* ApiNetOpenSslRsaReadFile(const char* path, int pem, int privateKey) {
  std::string data;
  if (!path || !ReadWholeFile(path, &data)) return nullptr;
  int selection = privateKey ? OSSL_KEYMGMT_SELECT_KEYPAIR : OSSL_KEYMGMT_SELECT_PUBLIC_KEY;
  EVP_PKEY* key = DecodeKey(data.data(), data.size(), pem ? "PEM" : "DER", "RSA", selection);
  // The string may hold a private key, so its bytes are overwritten before the memory is given
  // back.
  OPENSSL_cleanse(data.data(), data.size());
  return key;
}

int ApiNetOpenSslKeyWriteFile(EVP_PKEY* key, const char* path, int pem, int privateKey) {
  if (!key || !path) return 0;
  uint8_t* data = nullptr;
  size_t length = privateKey
                      ? EncodeKey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, pem ? "PEM" : "DER", nullptr, &data)
                      : EncodeKey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, pem ? "PEM" : "DER",
                                  "SubjectPublicKeyInfo", &data);
  if (!length) return 0;
  // A private key file is readable by its owner only.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, privateKey ? 0600 : 0644);
  int ok = fd >= 0 && write(fd, data, length) == ssize_t(length);
  // close stands first so that it runs after a failed write too; the other order would leak the
  // descriptor. Its result counts because some write errors only show there.
  if (fd >= 0) ok = close(fd) == 0 && ok;
  OPENSSL_cleanse(data, length);
  free(data);
  return ok ? 1 : 0;
}

int ApiNetOpenSslKeySize(EVP_PKEY* key) {
  return key ? EVP_PKEY_get_size(key) : 0;
}

// The largest input for one encryption is the key size less what the padding needs. A 2048-bit key
// has 256 bytes: 256 without padding, 245 with PKCS#1 and 214 with OAEP, which takes two 20-byte
// SHA-1 digests and 2 more bytes.
int ApiNetOpenSslRsaMaxPlain(EVP_PKEY* key, RSA_KEY_PADDING padding) {
  int size = ApiNetOpenSslKeySize(key);
  switch (padding) {
    case RSA_KEY_PADDING_NO:
      return size;
    case RSA_KEY_PADDING_PKCS1:
      return size - 11;
    case RSA_KEY_PADDING_PKCS1_OAEP:
      return size - 42;
    default:
      return -1;
  }
}

// The output needs room for ApiNetOpenSslKeySize(key) bytes, since an RSA ciphertext has that
// length however short the input is.
int ApiNetOpenSslRsaEncrypt(EVP_PKEY* key, const void* input, size_t length, RSA_KEY_PADDING padding,
                            uint8_t* output) {
  if (!key || !output) return 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t outLength = size_t(EVP_PKEY_get_size(key));
  int ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, PaddingOf(padding)) == 1 &&
           EVP_PKEY_encrypt(ctx, output, &outLength, static_cast<const unsigned char*>(input), length) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? 1 : 0;
}

// The input has no length parameter: exactly one block of the key's size is read, 256 bytes for a
// 2048-bit key. The output needs the same room, and *outLength then gives the true length, or 0 on
// failure.
int ApiNetOpenSslRsaDecrypt(EVP_PKEY* key, const void* input, RSA_KEY_PADDING padding, uint8_t* output,
                            size_t* outLength) {
  if (!key || !output || !outLength) return 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t size = size_t(EVP_PKEY_get_size(key));
  *outLength = size;
  int ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, PaddingOf(padding)) == 1 &&
           EVP_PKEY_decrypt(ctx, output, outLength, static_cast<const unsigned char*>(input), size) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) *outLength = 0;
  ERR_clear_error();
  return ok ? 1 : 0;
}

// ---- self-signed certificates ----------------------------------------------------------------

X509* ApiNetOpenSslSelfSignedMake(const ApiNetOpenSslSelfSignedSpec* spec) {
  if (!spec || !spec->Key) return nullptr;
  X509* certificate = X509_new();
  if (!certificate) return nullptr;
  // The name belongs to the certificate and is filled in place, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(certificate);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  // The issuer is copied from the subject, so it comes after the last entry, and the signature
  // comes last because it covers everything before it. Version value 2 means X.509 v3. X509_sign
  // returns the signature's length, hence the test for more than 0.
  bool ok = serial && ASN1_INTEGER_set_int64(serial, spec->Serial) == 1 &&
            X509_set_serialNumber(certificate, serial) == 1 && X509_set_version(certificate, 2) == 1 &&
            ApiNetOpenSslTimeToAsn1(spec->NotBefore, X509_getm_notBefore(certificate)) &&
            ApiNetOpenSslTimeToAsn1(spec->NotAfter, X509_getm_notAfter(certificate)) &&
            X509_set_pubkey(certificate, spec->Key) == 1 && AddSubjectEntry(name, "CN", spec->Cn) &&
            AddSubjectEntry(name, "O", spec->O) && AddSubjectEntry(name, "C", spec->C) &&
            AddSubjectEntry(name, "ST", spec->St) && X509_set_issuer_name(certificate, name) == 1 &&
            X509_sign(certificate, spec->Key, EVP_sha256()) > 0;
  ASN1_INTEGER_free(serial);
  if (!ok) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

// Key, C and St stay null. The caller must set Key, and null name parts are left out of the
// subject.
void ApiNetOpenSslSelfSignedSpecDefault(ApiNetOpenSslSelfSignedSpec* spec) {
  memset(spec, 0, sizeof *spec);
  KER_T_TIME_STAMP now = 0;
  KerClockNow(&now);
  spec->Serial = int64_t(now);
  spec->NotBefore = API_NET_OPENSSL_TIME_2022;
  spec->NotAfter = API_NET_OPENSSL_TIME_2072;
  // Cn has to stay valid after the lock is released, when another thread may already replace
  // g_subjectCn. The copy belongs to the calling thread and lasts until that thread calls this
  // function again.
  static thread_local std::string cn;
  {
    std::lock_guard<std::mutex> guard(g_subjectLock);
    cn = g_subjectCn;
  }
  spec->Cn = cn.empty() ? nullptr : cn.c_str();
  spec->O = kDefaultOrganisation;
}

// Null or empty text gives a subject without a common name. The change reaches only certificates
// made later; a pair already cached or read from disk keeps its name.
void ApiNetOpenSslSelfSignedSubjectSet(const char* cn) {
  std::lock_guard<std::mutex> guard(g_subjectLock);
  g_subjectCn = cn ? cn : "";
}

void X509DefaultSubjectSet(const char* cn) {
  ApiNetOpenSslSelfSignedSubjectSet(cn);
}

namespace {

// False means that there is no folder; ApiNetOpenSslSelfSignedGet then neither reads nor stores
// the pair.
bool SecurityPath(const char* file, std::string* path) {
  char folder[260];
  size_t length = KerProcessPath(5, folder, sizeof folder, 1);
  if (length == 0) return false;
  *path = std::string(folder, length) + "/" + file;
  if (path->size() > 259) path->resize(259);
  return true;
}

// The default certificate's key, kept sealed with the master key beside the certificate.
EVP_PKEY* ReadSealedKey(const std::string& path) {
  std::string sealed;
  if (!ReadWholeFile(path.c_str(), &sealed)) return nullptr;
  // Starts zeroed because the clear below also runs when the unsealing fails.
  ApiNetOpenSslSealResult plain{};
  EVP_PKEY* key = nullptr;
  if (ApiNetOpenSslUnsealBuffer(&plain, sealed.data(), sealed.size(), nullptr, 0))
    key = ApiNetOpenSslRsaFromDer(plain.Data, plain.Length);
  ApiNetOpenSslSealResultClear(&plain);
  return key;
}

bool WriteSealedKey(EVP_PKEY* key, const std::string& path) {
  uint8_t* der = nullptr;
  size_t length = ApiNetOpenSslKeyEncode(key, 1, &der);
  if (!length) return false;
  ApiNetOpenSslSealResult sealed{};
  bool ok = ApiNetOpenSslSealBuffer(&sealed, der, length, nullptr) == 1;
  // The plain key is wiped right after sealing, whether that worked or not, and before a file is
  // opened.
  OPENSSL_cleanse(der, length);
  free(der);
  if (ok) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open counts only for a new file. fchmod narrows an existing one too,
    // before the first byte is written.
    ok = fd >= 0 && fchmod(fd, 0600) == 0 && write(fd, sealed.Data, sealed.Length) == ssize_t(sealed.Length);
    if (fd >= 0) ok = close(fd) == 0 && ok;
  }
  ApiNetOpenSslSealResultClear(&sealed);
  return ok;
}

void WritePemCertificate(X509* certificate, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "wb");
  if (!bio) return;
  PEM_write_bio_X509(bio, certificate);
  BIO_free(bio);
}

}  // namespace

// The caller gets a reference to the certificate and, in keyOut, a copy of the key, and frees
// both. The first call loads or makes the pair; later calls share it through the module.
X509* ApiNetOpenSslSelfSignedGet(EVP_PKEY** keyOut) {
  if (keyOut) *keyOut = nullptr;
  ApiNetOpenSslModule* module = ApiNetOpenSslModuleGet();
  if (!module) return nullptr;
  // Held through loading, generating and storing, so two first callers cannot make two pairs and
  // mix their files.
  std::lock_guard<std::mutex> guard(module->SelfSignedLock);
  if (!module->SelfSigned) {
    std::string certPath, keyPath;
    bool haveFolder = SecurityPath("selfsigned.pem", &certPath) && SecurityPath("selfsigned.key", &keyPath);
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    if (haveFolder) {
      certificate = ApiNetOpenSslX509ReadPemFile(certPath.c_str());
      key = certificate ? ReadSealedKey(keyPath) : nullptr;
      // The two files are written one after the other and can stem from different runs. A
      // certificate whose key is missing or does not match is dropped, and a new pair is made.
      if (certificate && (!key || X509_check_private_key(certificate, key) != 1)) {
        X509_free(certificate);
        EVP_PKEY_free(key);
        certificate = nullptr;
        key = nullptr;
      }
    }
    if (!certificate) {
      key = ApiNetOpenSslRsaGenerate(2048);
      ApiNetOpenSslSelfSignedSpec spec;
      ApiNetOpenSslSelfSignedSpecDefault(&spec);
      spec.Key = key;
      certificate = key ? ApiNetOpenSslSelfSignedMake(&spec) : nullptr;
      // Without a master key the key cannot be kept safely: the pair then lives for this run only.
      if (certificate && haveFolder && WriteSealedKey(key, keyPath))
        WritePemCertificate(certificate, certPath);
    }
    // On a first start the missing files leave errors in the queue that mean nothing to the
    // caller.
    ERR_clear_error();
    if (!certificate) {
      EVP_PKEY_free(key);
      return nullptr;
    }
    module->SelfSigned = certificate;
    module->SelfSignedKey = key;
  }
  X509_up_ref(module->SelfSigned);
  if (keyOut) *keyOut = EVP_PKEY_dup(module->SelfSignedKey);
  return module->SelfSigned;
}
