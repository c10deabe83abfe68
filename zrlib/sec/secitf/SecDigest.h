// Digest authentication helpers (RFC 7616) shared by the security interface and the HTTP and SIP
// stacks: parsing challenges and credentials into their attributes, writing them, the HA1 of a user,
// the expected response of credentials, and preparing and writing a client's answer.
//
// Attribute texts are kept unquoted; writing quotes what the RFC quotes. Parsing takes values in
// double or single quotes alike. A header starts with the scheme word "Digest" unless the caller
// says it carries none (NoScheme; Mode 1 at init keeps meaning "no scheme word" for the callers of
// the security interface). A failed parse leaves its reason in Result (DIGEST_AUTH_E_RESULT).
// Everything is reentrant.
//
// Calls: OpenSSL digests, the kernel's uuids, the hex codec of zrlib/core/textcodec.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sec/secitf/SecItfTypes.h"  // DIGEST_AUTH_E_RESULT, DIGEST_AUTH_E_ATTR_ID, DIGEST_AUTH_S_ALGORITHM

enum : int32_t { DIGEST_AUTH_B_QOP_AUTH = 1, DIGEST_AUTH_B_QOP_AUTH_INT = 2 };

// The attributes are kept twice: as one field per attribute in Attrs (DIGEST_AUTH_IE_ATTR_..., in the
// order they were parsed or added; the writer writes them in that order), and as the typed members
// below, which the response computation and the callers read. Attrs is owned by the header: copies
// copy it, the destructor releases it.
struct SipDigestAttrMess {
  KerMess* M = nullptr;
  SipDigestAttrMess() = default;
  SipDigestAttrMess(const SipDigestAttrMess& o) : M(o.M ? KerMessCopy(o.M) : nullptr) {}
  SipDigestAttrMess(SipDigestAttrMess&& o) noexcept : M(o.M) { o.M = nullptr; }
  SipDigestAttrMess& operator=(const SipDigestAttrMess& o) {
    if (this != &o) {
      Reset();
      M = o.M ? KerMessCopy(o.M) : nullptr;
    }
    return *this;
  }
  SipDigestAttrMess& operator=(SipDigestAttrMess&& o) noexcept {
    if (this != &o) {
      Reset();
      M = o.M;
      o.M = nullptr;
    }
    return *this;
  }
  ~SipDigestAttrMess() { Reset(); }
  void Reset() {
    if (M) KerMessRelease(M);
    M = nullptr;
  }
};

// A text attribute value kept in place up to kInline bytes (nonces, client nonces and responses as
// this system and common peers write them), in an owned string beyond: parsing credentials into a
// new header then allocates nothing for them. Reads like a const std::string (data, size, c_str,
// comparisons, conversion to std::string and std::string_view, "+" with strings).
class SipDigestText {
 public:
  static constexpr size_t kInline = 127;
  SipDigestText() { In_[0] = 0; }
  SipDigestText(const SipDigestText& o) : SipDigestText() { assign(o.view()); }
  SipDigestText(SipDigestText&& o) noexcept : Size_(o.Size_), Out_(std::move(o.Out_)) {
    if (Size_ <= kInline)
      memcpy(In_, o.In_, Size_ + 1);
    else
      In_[0] = 0;
    o.Size_ = 0;
    o.In_[0] = 0;
  }
  SipDigestText& operator=(const SipDigestText& o) { return assign(o.view()); }
  SipDigestText& operator=(SipDigestText&& o) noexcept {
    if (this != &o) {
      if (o.Size_ <= kInline) {
        memcpy(In_, o.In_, o.Size_ + 1);
        Out_.clear();
      } else {
        Out_ = std::move(o.Out_);
      }
      Size_ = o.Size_;
      o.Size_ = 0;
      o.In_[0] = 0;
    }
    return *this;
  }
  ~SipDigestText() = default;
  SipDigestText(const char* s) { assign(s ? std::string_view(s) : std::string_view()); }
  SipDigestText(std::string_view v) { assign(v); }
  SipDigestText(const std::string& s) { assign(std::string_view(s)); }
  SipDigestText& operator=(const char* s) { return assign(s ? std::string_view(s) : std::string_view()); }
  SipDigestText& operator=(std::string_view v) { return assign(v); }
  SipDigestText& operator=(const std::string& s) { return assign(std::string_view(s)); }
  SipDigestText& assign(const char* s, size_t n) { return assign(std::string_view(s, n)); }
  SipDigestText& assign(std::string_view v) {
    if (v.size() <= kInline) {
      // v may lie in this value; an empty one may have no data at all (memmove wants a pointer).
      if (!v.empty()) memmove(In_, v.data(), v.size());
      In_[v.size()] = 0;
      Out_.clear();  // its capacity stays for a later long value
    } else {
      Out_.assign(v.data(), v.size());
    }
    Size_ = uint32_t(v.size());
    return *this;
  }
  void clear() { assign(std::string_view()); }
  const char* data() const { return Size_ <= kInline ? In_ : Out_.data(); }
  const char* c_str() const { return data(); }
  size_t size() const { return Size_; }
  size_t length() const { return Size_; }
  bool empty() const { return Size_ == 0; }
  std::string_view view() const { return {data(), Size_}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  friend bool operator==(const SipDigestText& a, const SipDigestText& b) { return a.view() == b.view(); }
  friend bool operator==(const SipDigestText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SipDigestText& a, const std::string& b) {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const SipDigestText& a, const char* b) {
    return a.view() == std::string_view(b ? b : "");
  }
  friend std::string operator+(const std::string& a, const SipDigestText& b) {
    return std::string(a).append(b.view());
  }
  friend std::string operator+(std::string&& a, const SipDigestText& b) {
    return std::move(a.append(b.view()));
  }
  friend std::string operator+(const SipDigestText& a, const std::string& b) {
    return std::string(a.view()) + b;
  }
  friend std::string operator+(const SipDigestText& a, const char* b) {
    return std::string(a.view()).append(b);
  }
  friend std::string operator+(const char* a, const SipDigestText& b) {
    return std::string(a).append(b.view());
  }
  friend std::ostream& operator<<(std::ostream& os, const SipDigestText& t) { return os << t.view(); }

 private:
  uint32_t Size_ = 0;
  char In_[kInline + 1];
  std::string Out_;
};

struct SipDigestHeader {
  int32_t Mode = 0;      // 1: no scheme word (the security interface's callers)
  int32_t NoScheme = 0;  // set with Mode 1, or by a caller whose texts carry no "Digest"
  int32_t Result = DIGEST_AUTH_E_RESULT_OK;
  // Quoting column of the attribute fields: 1 challenge, 0 credentials (set by the parse routines,
  // SipDigestHeaderInitAttrs and the answer).
  int32_t Column = 1;
  uint32_t AttrMask = 0;  // DIGEST_AUTH_B_ATTR_MASK: 1 << DIGEST_AUTH_E_ATTR_ID
  std::string Realm, Opaque, Qop, Username, Uri, Nc, Charset, AlgorithmText;
  SipDigestText Nonce, Response, Cnonce;  // the long ones, kept in place
  bool HasRealm = false, HasNonce = false, HasOpaque = false, HasQop = false, HasUsername = false,
       HasUri = false, HasResponse = false, HasCnonce = false, HasNc = false, HasAlgorithm = false;
  DIGEST_AUTH_S_ALGORITHM Algorithm = {0, 0, 0};
  uint32_t QopBits = 0;  // DIGEST_AUTH_B_QOP of the qop list
  uint32_t NcValue = 0;  // the nonce count read from nc
  bool Stale = false, Userhash = false;
  SipDigestAttrMess Attrs;
  uint32_t TextLength = 6;  // of the value written from Attrs, with the scheme word
  uint64_t Stamp = 0;       // kept for the challenge builder's nonce bookkeeping
};

// Parses one challenge or set of credentials (length -1: up to the terminator); 1 or 0 with Result.
// Unknown attributes are ignored; a repeated known one fails with DUPLICIT_ATTR.
int SipDigestHeaderParse(SipDigestHeader* header, const char* text, int32_t length, int32_t noScheme);
// The attributes present as fields (DIGEST_AUTH_IE_ATTR_..., in attribute id order) appended to a
// message, and a header made again from such fields (AttrMask, Has... and values; Result OK).
void SipDigestHeaderAddIes(const SipDigestHeader* header, KerMess** slot);
void SipDigestHeaderFromIes(SipDigestHeader* header, KerMess* m);
// The length of the header value as SipDigestHeaderWrite writes it: TextLength (less 7 without the
// scheme word) once attributes were added, else the length of the challenge written from the members.
uint32_t SipDigestHeaderLength(const SipDigestHeader* header);
// Starts the attribute fields afresh for a header of column 1 (challenge) or 0 (credentials):
// releases old ones, clears the record, TextLength 6. Mode and NoScheme are kept.
void SipDigestHeaderInitAttrs(SipDigestHeader* header, int32_t column);
// Appends attribute field id (DIGEST_AUTH_IE_ATTR_...) with value (length bytes: a text without its
// NUL, or the field's record) and sets the matching member; TextLength grows by the separator, the
// name, "=", the quotes of the column and the value's text. A null response value is a zero-filled
// placeholder of length bytes that counts length - 1 characters; another null value counts none.
// The field's data, null for an unknown id.
void* SipDigestHeaderAddAttr(SipDigestHeader* header, int32_t id, const void* value, uint32_t length);
// The value from the attribute fields into buffer (SipDigestHeaderLength bytes): "Digest " unless
// NoScheme, then name=value items in field order joined by ",". No terminator; the length.
uint32_t SipDigestHeaderWriteTo(const SipDigestHeader* header, char* buffer);
// Releases the attribute fields (the members stay).
void SipDigestHeaderRelease(SipDigestHeader* header);
// The challenge value as a new zero-terminated text (free() it).
char* SipDigestHeaderText(const SipDigestHeader* header);
// One name=value item of attribute id (DIGEST_AUTH_E_ATTR_ID), quoted as a challenge (mode 1) or as
// credentials (mode 0) quote it; written into buffer when one is given. Its length, 0 for another id.
uint32_t SipDigestAttrWrite(int32_t mode, int32_t id, const char* value, char* buffer);

void SipDigestHeaderInit(SipDigestHeader* header, int32_t mode);
void SipDigestHeaderClear(SipDigestHeader* header);
// A challenge: true only when realm and nonce are present.
bool SipDigestChallengeParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode);
// Credentials: realm, nonce, username, uri and response required; with qop also cnonce and nc. An
// unknown algorithm fails too.
bool SipDigestCredentialsParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode);
// The header value: from the attribute fields when there are any, else a challenge from the members
// (realm, nonce, opaque, algorithm, qop, charset, stale).
std::string SipDigestHeaderWrite(const SipDigestHeader* header);
// The algorithm of a name ("MD5", "SHA-256", "SHA-512-256", each with "-sess"); false when unknown.
bool SipDigestAlgorithmParse(const std::string& name, DIGEST_AUTH_S_ALGORITHM* out);
const char* SipDigestAlgorithmName(const DIGEST_AUTH_S_ALGORITHM* algorithm);

// Lower-case hex of H(username ":" realm ":" password) for HASH_TYPE MD5, SHA256 or SHA512_256 into
// out (at least 129 bytes); the length, 0 for another hash type.
uint32_t SipDigestHa1(char* out, int32_t hashType, const char* realm, const char* username, const char* password);
// Twice the digest size of a HASH_TYPE (32, 64), 0 for another.
uint32_t SipDigestHashHexLength(int32_t hashType);
// The response of credentials into out (at least 129 bytes) for HA1, uri (null: the credentials' uri)
// and method: only the auth form (with qop auth-int the body is not hashed); nc as 8 lower-case hex
// digits. The hex length, 0 for an unknown hash type.
uint32_t SipDigestComputeResponse(const SipDigestHeader* credentials, char* out, const char* ha1, const char* uri,
                                  const char* method);
// The response value the credentials must carry for HA1, uri (null: the credentials' uri) and method.
std::string SipDigestResponseExpected(const SipDigestHeader* credentials, const char* ha1, const char* uri,
                                      const char* method);

// A client's prepared answer to a challenge.
struct SipDigestResponse {
  SipDigestHeader Header;  // realm, nonce, opaque, algorithm, qop, cnonce, charset, username
  std::string Ha1;
  uint32_t NonceCount = 1;
};
// Copies realm, nonce, opaque, algorithm and charset of the challenge, sets qop auth with the client
// nonce (a new uuid as 32 lower-case hex digits when null) and nonce count 1, and computes HA1 of
// username and password. False for an unknown algorithm or when no uuid can be made. The answer
// always takes qop auth, whatever the challenge offered.
bool SipDigestResponsePrepare(SipDigestResponse* response, const SipDigestHeader* challenge, const char* username,
                              const char* password, const char* clientNonce);
// The length of the credentials value for uri, as SipDigestResponseWriteTo writes it.
uint32_t SipDigestResponseLength(const SipDigestResponse* response, const char* uri);
// Computes the response into its attribute, writes the header value, "," and the uri attribute into
// buffer (SipDigestResponseLength bytes, no terminator) and raises the nonce count; the length.
uint32_t SipDigestResponseWriteTo(SipDigestResponse* response, char* buffer, const char* uri, const char* method);
// The same as a text (scheme word as the challenge's mode).
std::string SipDigestResponseWrite(SipDigestResponse* response, const char* uri, const char* method);
// Clear: zeroes the record; Free: wipes HA1 and releases the attributes too.
void SipDigestResponseClear(SipDigestResponse* response);
void SipDigestResponseFree(SipDigestResponse* response);
