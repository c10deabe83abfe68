// Digest authentication helpers: attribute parsing and writing, HA1 and response values.
#include "zrlib/sec/secitf/SecDigest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "zrlib/sec/sec/SecTypes.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// The digests, fetched once (an implicit fetch on every use costs more than hashing a short text).
struct Digests {
  EVP_MD* Md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD* Sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD* Sha512_256 = EVP_MD_fetch(nullptr, "SHA2-512/256", nullptr);
};

const EVP_MD* MdOf(int32_t hashType) {
  static const Digests digests;
  switch (hashType) {
    case HASH_TYPE_MD5: return digests.Md5;
    case HASH_TYPE_SHA256: return digests.Sha256;
    case HASH_TYPE_SHA512_256: return digests.Sha512_256;
    default: return nullptr;
  }
}

struct MdCtx {
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(Ctx); }
};

// Lower-case hex of the digest of text; empty for an unknown hash type.
std::string HexDigest(int32_t hashType, const std::string& text) {
  const EVP_MD* md = MdOf(hashType);
  if (!md) return {};
  thread_local MdCtx ctx;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!ctx.Ctx || EVP_DigestInit_ex(ctx.Ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx.Ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.Ctx, digest, &n) != 1)
    return {};
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  hex[KerHexEncode(digest, n, hex)] = 0;
  return hex;
}

struct AlgName {
  const char* Name;
  DIGEST_AUTH_S_ALGORITHM Alg;
};
const AlgName kAlgorithms[] = {
    {"MD5", {0, HASH_TYPE_MD5, 0}},         {"MD5-sess", {0, HASH_TYPE_MD5, 1}},
    {"SHA-256", {1, HASH_TYPE_SHA256, 0}},  {"SHA-256-sess", {1, HASH_TYPE_SHA256, 1}},
    {"SHA-512-256", {2, HASH_TYPE_SHA512_256, 0}}, {"SHA-512-256-sess", {2, HASH_TYPE_SHA512_256, 1}},
};

void SkipBlanks(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
}

// Reads "name=value" pairs separated by commas; calls f(name, value start, value length, escaped) for
// each (an escaped value still holds its backslashes). False on bad syntax.
template <class F>
bool ParseParams(const char* text, int32_t length, F f) {
  if (!text) return false;
  const char* p = text;
  const char* end = text + (length < 0 ? strlen(text) : size_t(length));
  SkipBlanks(p, end);
  if (end - p > 7 && strncasecmp(p, "Digest", 6) == 0 && (p[6] == ' ' || p[6] == '\t')) p += 7;
  for (;;) {
    SkipBlanks(p, end);
    if (p == end) return true;
    const char* name = p;
    while (p < end && *p != '=' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    std::string_view key(name, size_t(p - name));
    SkipBlanks(p, end);
    if (key.empty() || p == end || *p != '=') return false;
    ++p;
    SkipBlanks(p, end);
    const char* v = p;
    bool escaped = false;
    if (p < end && *p == '"') {
      v = ++p;
      while (p < end && *p != '"') {
        if (*p == '\\' && p + 1 < end) {
          escaped = true;
          ++p;
        }
        ++p;
      }
      if (p == end) return false;
      f(key, v, size_t(p - v), escaped);
      ++p;
    } else {
      while (p < end && *p != ',' && *p != ' ' && *p != '\t') ++p;
      f(key, v, size_t(p - v), false);
    }
    SkipBlanks(p, end);
    if (p < end) {
      if (*p != ',') return false;
      ++p;
    }
  }
}

bool Is(std::string_view key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0;
}

void SetValue(std::string* out, bool* has, const char* v, size_t n, bool escaped) {
  *has = true;
  if (!escaped) {
    out->assign(v, n);
    return;
  }
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    if (v[i] == '\\' && i + 1 < n) ++i;
    out->push_back(v[i]);
  }
}

bool ParseInto(SipDigestHeader* h, const char* text, int32_t length) {
  bool algorithmKnown = true;
  bool charset = false;
  bool ok = ParseParams(text, length, [&](std::string_view k, const char* v, size_t n, bool esc) {
    switch (k.size()) {
      case 2:
        if (Is(k, "nc")) SetValue(&h->Nc, &h->HasNc, v, n, esc);
        break;
      case 3:
        if (Is(k, "qop")) SetValue(&h->Qop, &h->HasQop, v, n, esc);
        else if (Is(k, "uri")) SetValue(&h->Uri, &h->HasUri, v, n, esc);
        break;
      case 5:
        if (Is(k, "realm")) SetValue(&h->Realm, &h->HasRealm, v, n, esc);
        else if (Is(k, "nonce")) SetValue(&h->Nonce, &h->HasNonce, v, n, esc);
        break;
      case 6:
        if (Is(k, "opaque")) SetValue(&h->Opaque, &h->HasOpaque, v, n, esc);
        else if (Is(k, "cnonce")) SetValue(&h->Cnonce, &h->HasCnonce, v, n, esc);
        break;
      case 7:
        if (Is(k, "charset")) SetValue(&h->Charset, &charset, v, n, esc);
        break;
      case 8:
        if (Is(k, "username")) SetValue(&h->Username, &h->HasUsername, v, n, esc);
        else if (Is(k, "response")) SetValue(&h->Response, &h->HasResponse, v, n, esc);
        break;
      case 9:
        if (Is(k, "algorithm")) {
          SetValue(&h->AlgorithmText, &h->HasAlgorithm, v, n, esc);
          algorithmKnown = SipDigestAlgorithmParse(h->AlgorithmText, &h->Algorithm);
        }
        break;
      default:
        break;
    }
  });
  return ok && algorithmKnown;
}

void Quoted(std::string& out, const char* name, const std::string& value, bool first = false) {
  if (!first) out += ", ";
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += '"';
}

void Plain(std::string& out, const char* name, const std::string& value) {
  out += ", ";
  out += name;
  out += '=';
  out += value;
}

}  // namespace

void SipDigestHeaderInit(SipDigestHeader* header, int32_t mode) {
  *header = SipDigestHeader{};
  header->Mode = mode;
}

void SipDigestHeaderClear(SipDigestHeader* header) {
  SipDigestHeaderInit(header, header->Mode);
}

bool SipDigestAlgorithmParse(const std::string& name, DIGEST_AUTH_S_ALGORITHM* out) {
  for (const AlgName& a : kAlgorithms)
    if (strcasecmp(a.Name, name.c_str()) == 0) {
      *out = a.Alg;
      return true;
    }
  return false;
}

const char* SipDigestAlgorithmName(const DIGEST_AUTH_S_ALGORITHM* algorithm) {
  for (const AlgName& a : kAlgorithms)
    if (a.Alg.Id == algorithm->Id && a.Alg.SessKey == algorithm->SessKey) return a.Name;
  return "MD5";
}

bool SipDigestChallengeParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode) {
  SipDigestHeaderInit(header, mode);
  return ParseInto(header, text, length) && header->HasRealm && header->HasNonce;
}

bool SipDigestCredentialsParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode) {
  SipDigestHeaderInit(header, mode);
  if (!ParseInto(header, text, length)) return false;
  if (!header->HasRealm || !header->HasNonce || !header->HasUsername || !header->HasUri || !header->HasResponse)
    return false;
  return !header->HasQop || (header->HasCnonce && header->HasNc);
}

std::string SipDigestHeaderWrite(const SipDigestHeader* h) {
  std::string out = h->Mode == 1 ? "" : "Digest ";
  Quoted(out, "realm", h->Realm, true);
  Quoted(out, "nonce", h->Nonce);
  if (h->HasOpaque) Quoted(out, "opaque", h->Opaque);
  Plain(out, "algorithm", SipDigestAlgorithmName(&h->Algorithm));
  if (h->HasQop) Quoted(out, "qop", h->Qop);
  if (!h->Charset.empty()) Plain(out, "charset", h->Charset);
  return out;
}

uint32_t SipDigestHa1(char* out, int32_t hashType, const char* realm, const char* username, const char* password) {
  out[0] = 0;
  std::string hex = HexDigest(hashType, std::string(username ? username : "") + ":" + (realm ? realm : "") + ":" +
                                            (password ? password : ""));
  memcpy(out, hex.c_str(), hex.size() + 1);
  return uint32_t(hex.size());
}

std::string SipDigestResponseExpected(const SipDigestHeader* c, const char* ha1, const char* uri, const char* method) {
  int32_t hash = c->Algorithm.HashType;
  std::string a1 = ha1 ? ha1 : "";
  if (c->Algorithm.SessKey) a1 = HexDigest(hash, a1 + ":" + c->Nonce + ":" + c->Cnonce);
  std::string text;
  text.reserve(256);
  text.append(method ? method : "").append(":").append(uri ? uri : c->Uri.c_str());
  std::string ha2 = HexDigest(hash, text);
  text.assign(a1).append(":").append(c->Nonce).append(":");
  if (c->HasQop) text.append(c->Nc).append(":").append(c->Cnonce).append(":").append(c->Qop).append(":");
  text.append(ha2);
  return HexDigest(hash, text);
}

bool SipDigestResponsePrepare(SipDigestResponse* r, const SipDigestHeader* challenge, const char* username,
                              const char* password, const char* clientNonce) {
  SipDigestResponseClear(r);
  SipDigestHeader& h = r->Header;
  h.Mode = challenge->Mode;
  h.Realm = challenge->Realm;
  h.HasRealm = true;
  h.Nonce = challenge->Nonce;
  h.HasNonce = true;
  h.Opaque = challenge->Opaque;
  h.HasOpaque = challenge->HasOpaque;
  h.Algorithm = challenge->Algorithm;
  h.HasAlgorithm = true;
  h.Charset = challenge->Charset;
  h.Username = username ? username : "";
  h.HasUsername = true;
  h.Qop = "auth";
  h.HasQop = true;
  if (clientNonce) {
    h.Cnonce = clientNonce;
  } else {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    char hex[33];
    hex[KerHexEncode(bytes, sizeof bytes, hex)] = 0;
    h.Cnonce = hex;
  }
  h.HasCnonce = true;
  r->NonceCount = 1;
  char ha1[129];
  if (!SipDigestHa1(ha1, h.Algorithm.HashType, h.Realm.c_str(), h.Username.c_str(), password)) return false;
  r->Ha1 = ha1;
  return true;
}

std::string SipDigestResponseWrite(SipDigestResponse* r, const char* uri, const char* method) {
  SipDigestHeader& h = r->Header;
  char nc[9];
  snprintf(nc, sizeof nc, "%08x", r->NonceCount++);
  h.Nc = nc;
  h.HasNc = true;
  h.Uri = uri ? uri : "";
  h.HasUri = true;
  std::string response = SipDigestResponseExpected(&h, r->Ha1.c_str(), nullptr, method);
  std::string out = h.Mode == 1 ? "" : "Digest ";
  Quoted(out, "username", h.Username, true);
  Quoted(out, "realm", h.Realm);
  Quoted(out, "nonce", h.Nonce);
  Quoted(out, "uri", h.Uri);
  Quoted(out, "response", response);
  Plain(out, "algorithm", SipDigestAlgorithmName(&h.Algorithm));
  Quoted(out, "cnonce", h.Cnonce);
  if (h.HasOpaque) Quoted(out, "opaque", h.Opaque);
  Plain(out, "qop", h.Qop);
  Plain(out, "nc", h.Nc);
  return out;
}

void SipDigestResponseClear(SipDigestResponse* response) {
  *response = SipDigestResponse{};
}
