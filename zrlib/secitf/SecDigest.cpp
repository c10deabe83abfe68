// Digest authentication helpers: attribute parsing and writing, HA1 and response values.
#include "zrlib/secitf/SecDigest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "zrlib/sec/SecTypes.h"
#include "zrlib/textcodec/TextCodec.h"

namespace {

const EVP_MD* MdOf(int32_t hashType) {
  switch (hashType) {
    case HASH_TYPE_MD5: return EVP_md5();
    case HASH_TYPE_SHA256: return EVP_sha256();
    case HASH_TYPE_SHA512_256: return EVP_sha512_256();
    default: return nullptr;
  }
}

// Lower-case hex of the digest of text; empty for an unknown hash type.
std::string HexDigest(int32_t hashType, const std::string& text) {
  const EVP_MD* md = MdOf(hashType);
  if (!md) return {};
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, md, nullptr) != 1) return {};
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

// Reads "name=value" pairs separated by commas; calls f(name, value) for each. False on bad syntax.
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
    std::string key(name, size_t(p - name));
    SkipBlanks(p, end);
    if (key.empty() || p == end || *p != '=') return false;
    ++p;
    SkipBlanks(p, end);
    std::string value;
    if (p < end && *p == '"') {
      ++p;
      while (p < end && *p != '"') {
        if (*p == '\\' && p + 1 < end) ++p;
        value.push_back(*p++);
      }
      if (p == end) return false;
      ++p;
    } else {
      const char* v = p;
      while (p < end && *p != ',' && *p != ' ' && *p != '\t') ++p;
      value.assign(v, size_t(p - v));
    }
    f(key, value);
    SkipBlanks(p, end);
    if (p < end) {
      if (*p != ',') return false;
      ++p;
    }
  }
}

bool ParseInto(SipDigestHeader* h, const char* text, int32_t length) {
  bool algorithmKnown = true;
  bool ok = ParseParams(text, length, [&](const std::string& k, const std::string& v) {
    auto is = [&](const char* n) { return strcasecmp(k.c_str(), n) == 0; };
    if (is("realm")) h->Realm = v, h->HasRealm = true;
    else if (is("nonce")) h->Nonce = v, h->HasNonce = true;
    else if (is("opaque")) h->Opaque = v, h->HasOpaque = true;
    else if (is("qop")) h->Qop = v, h->HasQop = true;
    else if (is("username")) h->Username = v, h->HasUsername = true;
    else if (is("uri")) h->Uri = v, h->HasUri = true;
    else if (is("response")) h->Response = v, h->HasResponse = true;
    else if (is("cnonce")) h->Cnonce = v, h->HasCnonce = true;
    else if (is("nc")) h->Nc = v, h->HasNc = true;
    else if (is("charset")) h->Charset = v;
    else if (is("algorithm")) {
      h->AlgorithmText = v;
      h->HasAlgorithm = true;
      algorithmKnown = SipDigestAlgorithmParse(v, &h->Algorithm);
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
  std::string ha2 = HexDigest(hash, std::string(method ? method : "") + ":" + (uri ? uri : c->Uri));
  if (c->HasQop) return HexDigest(hash, a1 + ":" + c->Nonce + ":" + c->Nc + ":" + c->Cnonce + ":" + c->Qop + ":" + ha2);
  return HexDigest(hash, a1 + ":" + c->Nonce + ":" + ha2);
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
