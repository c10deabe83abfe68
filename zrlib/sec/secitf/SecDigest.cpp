// Digest authentication helpers: attribute parsing and writing, HA1 and response values.
#include "zrlib/sec/secitf/SecDigest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "zrlib/core/kernel/KerHelpers.h"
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

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(const char*& p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
}

bool Is(std::string_view key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0;
}

// The attribute table, sorted by name.
struct AttrRow {
  const char* Name;
  int32_t Id;
};
const AttrRow kAttrs[] = {{"algorithm", DIGEST_AUTH_E_ATTR_ID_ALGORITHM}, {"charset", DIGEST_AUTH_E_ATTR_ID_CHARSET},
                          {"cnonce", DIGEST_AUTH_E_ATTR_ID_CNONCE},       {"nc", DIGEST_AUTH_E_ATTR_ID_NC},
                          {"nonce", DIGEST_AUTH_E_ATTR_ID_NONCE},         {"opaque", DIGEST_AUTH_E_ATTR_ID_OPAQUE},
                          {"qop", DIGEST_AUTH_E_ATTR_ID_QOP},             {"realm", DIGEST_AUTH_E_ATTR_ID_REALM},
                          {"response", DIGEST_AUTH_E_ATTR_ID_RESPONSE},   {"stale", DIGEST_AUTH_E_ATTR_ID_STALE},
                          {"uri", DIGEST_AUTH_E_ATTR_ID_URI},             {"userhash", DIGEST_AUTH_E_ATTR_ID_USERHASH},
                          {"username", DIGEST_AUTH_E_ATTR_ID_USERNAME}};

int32_t AttrId(std::string_view name) {
  for (const AttrRow& r : kAttrs)
    if (Is(name, r.Name)) return r.Id;
  return -1;
}

bool ParseBool(std::string_view v, bool* out) {
  if (Is(v, "true")) *out = true;
  else if (Is(v, "false")) *out = false;
  else return false;
  return true;
}

// The algorithm: one of the known names, "-sess" ones included, in any case.
bool ParseAlgorithm(std::string_view v, DIGEST_AUTH_S_ALGORITHM* out) {
  for (const AlgName& a : kAlgorithms)
    if (Is(v, a.Name)) {
      *out = a.Alg;
      return true;
    }
  return false;
}

uint32_t ParseQop(std::string_view v) {
  uint32_t bits = 0;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view item = v.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (Is(item, "auth")) bits |= DIGEST_AUTH_B_QOP_AUTH;
    else if (Is(item, "auth-int")) bits |= DIGEST_AUTH_B_QOP_AUTH_INT;
    i = j + 1;
  }
  return bits;
}

std::string QopText(uint32_t bits) {
  std::string out;
  if (bits & DIGEST_AUTH_B_QOP_AUTH) out = "auth";
  if (bits & DIGEST_AUTH_B_QOP_AUTH_INT) out += out.empty() ? "auth-int" : ",auth-int";
  return out;
}

void Set(std::string* out, bool* has, std::string_view v) {
  out->assign(v.data(), v.size());
  *has = true;
}

// Stores one attribute; a result code other than OK fails the parse.
int32_t StoreAttr(SipDigestHeader* h, int32_t id, std::string_view v) {
  uint32_t bit = 1u << id;
  if (h->AttrMask & bit) return DIGEST_AUTH_E_RESULT_DUPLICIT_ATTR;
  h->AttrMask |= bit;
  switch (id) {
    case DIGEST_AUTH_E_ATTR_ID_REALM: Set(&h->Realm, &h->HasRealm, v); break;
    case DIGEST_AUTH_E_ATTR_ID_NONCE: Set(&h->Nonce, &h->HasNonce, v); break;
    case DIGEST_AUTH_E_ATTR_ID_OPAQUE: Set(&h->Opaque, &h->HasOpaque, v); break;
    case DIGEST_AUTH_E_ATTR_ID_USERNAME: Set(&h->Username, &h->HasUsername, v); break;
    case DIGEST_AUTH_E_ATTR_ID_URI: Set(&h->Uri, &h->HasUri, v); break;
    case DIGEST_AUTH_E_ATTR_ID_RESPONSE: Set(&h->Response, &h->HasResponse, v); break;
    case DIGEST_AUTH_E_ATTR_ID_CNONCE: Set(&h->Cnonce, &h->HasCnonce, v); break;
    case DIGEST_AUTH_E_ATTR_ID_ALGORITHM:
      if (!ParseAlgorithm(v, &h->Algorithm)) return DIGEST_AUTH_E_RESULT_UNKNOWN_ALGORITHM;
      Set(&h->AlgorithmText, &h->HasAlgorithm, v);
      break;
    case DIGEST_AUTH_E_ATTR_ID_NC: {
      if (v.size() != 8) return DIGEST_AUTH_E_RESULT_INVALID_NC;
      uint32_t n = 0;
      for (char c : v) {
        uint8_t d;
        if (!KerHexDigitValue(c, &d)) return DIGEST_AUTH_E_RESULT_INVALID_NC;
        n = (n << 4) | d;
      }
      h->NcValue = n;
      char text[9];
      snprintf(text, sizeof text, "%08x", n);
      Set(&h->Nc, &h->HasNc, text);
      break;
    }
    case DIGEST_AUTH_E_ATTR_ID_QOP: {
      uint32_t bits = ParseQop(v);
      if (bits) {  // no known value: left out
        h->QopBits = bits;
        Set(&h->Qop, &h->HasQop, QopText(bits));
      }
      break;
    }
    case DIGEST_AUTH_E_ATTR_ID_CHARSET:
      if (Is(v, "UTF-8")) h->Charset = "UTF-8";
      break;
    case DIGEST_AUTH_E_ATTR_ID_STALE: ParseBool(v, &h->Stale); break;
    case DIGEST_AUTH_E_ATTR_ID_USERHASH: ParseBool(v, &h->Userhash); break;
    default: break;
  }
  return DIGEST_AUTH_E_RESULT_OK;
}

int Parse(SipDigestHeader* h, const char* text, int32_t length, int32_t noScheme) {
  int32_t mode = h->Mode;
  *h = SipDigestHeader{};
  h->Mode = mode;
  h->NoScheme = noScheme;
  size_t n = !text ? 0 : length < 0 ? strlen(text) : size_t(length);
  if (n == 0) {
    h->Result = DIGEST_AUTH_E_RESULT_NO_TOKEN;
    return 0;
  }
  h->Result = DIGEST_AUTH_E_RESULT_INVALID_TOKEN;
  const char* p = text;
  const char* end = text + n;
  SkipBlanks(p, end);
  if (!noScheme) {
    if (end - p < 6 || strncasecmp(p, "Digest", 6) != 0) {
      h->Result = DIGEST_AUTH_E_RESULT_INVALID_HEADER;
      return 0;
    }
    p += 6;
  }
  std::string unescaped;
  for (;;) {
    SkipBlanks(p, end);
    if (p == end) break;
    const char* name = p;
    while (p < end && !IsSpace(*p) && *p != '=') ++p;
    std::string_view key(name, size_t(p - name));
    SkipBlanks(p, end);
    if (key.empty() || p == end || *p != '=') return 0;
    ++p;
    SkipBlanks(p, end);
    std::string_view value;
    if (p < end && (*p == '"' || *p == '\'')) {
      // Single quotes are taken as double ones; a backslash escapes the next character in either.
      char quote = *p++;
      unescaped.clear();
      while (p < end && *p != quote) {
        if (*p == '\\' && p + 1 < end) ++p;
        unescaped.push_back(*p++);
      }
      if (p == end) return 0;
      ++p;
      value = unescaped;
      SkipBlanks(p, end);
      if (p < end && *p != ',') return 0;
    } else {
      const char* v = p;
      while (p < end && *p != ',') ++p;
      const char* ve = p;
      while (ve > v && IsSpace(ve[-1])) --ve;
      value = std::string_view(v, size_t(ve - v));
    }
    if (p < end) ++p;  // the ","
    int32_t id = AttrId(key);
    if (id < 0) continue;
    int32_t r = StoreAttr(h, id, value);
    if (r != DIGEST_AUTH_E_RESULT_OK) {
      h->Result = r;
      return 0;
    }
  }
  h->Result = DIGEST_AUTH_E_RESULT_OK;
  return 1;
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

int SipDigestHeaderParse(SipDigestHeader* header, const char* text, int32_t length, int32_t noScheme) {
  return Parse(header, text, length, noScheme);
}

bool SipDigestChallengeParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode) {
  header->Mode = mode;
  if (!Parse(header, text, length, mode == 1)) return false;
  if (!header->HasRealm || !header->HasNonce) {
    header->Result = DIGEST_AUTH_E_RESULT_MISSING_MANDATORY_ATTR;
    return false;
  }
  return true;
}

bool SipDigestCredentialsParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode) {
  header->Mode = mode;
  if (!Parse(header, text, length, mode == 1)) return false;
  if (!header->HasRealm || !header->HasNonce || !header->HasUsername || !header->HasUri || !header->HasResponse ||
      (header->HasQop && (!header->HasCnonce || !header->HasNc))) {
    header->Result = DIGEST_AUTH_E_RESULT_MISSING_MANDATORY_ATTR;
    return false;
  }
  return true;
}

uint32_t SipDigestHeaderLength(const SipDigestHeader* header) { return uint32_t(SipDigestHeaderWrite(header).size()); }

std::string SipDigestHeaderWrite(const SipDigestHeader* h) {
  std::string out = h->Mode == 1 || h->NoScheme ? "" : "Digest ";
  Quoted(out, "realm", h->Realm, true);
  Quoted(out, "nonce", h->Nonce);
  if (h->HasOpaque) Quoted(out, "opaque", h->Opaque);
  Plain(out, "algorithm", SipDigestAlgorithmName(&h->Algorithm));
  if (h->HasQop) Quoted(out, "qop", h->Qop);
  if (!h->Charset.empty()) Plain(out, "charset", h->Charset);
  if (h->Stale) Plain(out, "stale", "true");
  return out;
}

char* SipDigestHeaderText(const SipDigestHeader* header) { return strdup(SipDigestHeaderWrite(header).c_str()); }

uint32_t SipDigestAttrWrite(int32_t mode, int32_t id, const char* value, char* buffer) {
  // Quoted per attribute: challenge column, credentials column (DIGEST_AUTH_E_ATTR_ID order).
  static const bool kQuotedChallenge[] = {true, true, true, true, true, true, true, true, true, true, false, false, true};
  static const bool kQuotedCredentials[] = {true, true, true, false, true, true, true, true, false, true, true, false, true};
  const char* name = nullptr;
  for (const AttrRow& r : kAttrs)
    if (r.Id == id) name = r.Name;
  if (!name) return 0;
  bool quoted = mode == 1 ? kQuotedChallenge[id] : kQuotedCredentials[id];
  std::string item = name;
  item += '=';
  std::string v = value ? value : "";
  if (quoted) {
    item += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') item += '\\';
      item += c;
    }
    item += '"';
  } else {
    item += v;
  }
  if (buffer) memcpy(buffer, item.data(), item.size());
  return uint32_t(item.size());
}

uint32_t SipDigestHa1(char* out, int32_t hashType, const char* realm, const char* username, const char* password) {
  out[0] = 0;
  std::string hex = HexDigest(hashType, std::string(username ? username : "") + ":" + (realm ? realm : "") + ":" +
                                            (password ? password : ""));
  memcpy(out, hex.c_str(), hex.size() + 1);
  return uint32_t(hex.size());
}

uint32_t SipDigestHashHexLength(int32_t hashType) {
  const EVP_MD* md = MdOf(hashType);
  return md ? 2 * uint32_t(EVP_MD_get_size(md)) : 0;
}

uint32_t SipDigestComputeResponse(const SipDigestHeader* c, char* out, const char* ha1, const char* uri,
                                  const char* method) {
  out[0] = 0;
  int32_t hash = c->Algorithm.HashType;
  if (SipDigestHashHexLength(hash) == 0 || SipDigestHashHexLength(hash) > 64) return 0;
  std::string key = ha1 ? ha1 : "";
  if (c->Algorithm.SessKey) key = HexDigest(hash, key + ":" + c->Nonce + ":" + c->Cnonce);
  std::string text;
  text.reserve(256);
  text.append(method ? method : "").append(":").append(uri ? uri : c->Uri.c_str());
  std::string ha2 = HexDigest(hash, text);
  text.assign(key).append(":").append(c->Nonce).append(":");
  if (c->HasQop) {
    // The count as 8 lower-case hex digits, whatever case the peer wrote.
    char nc[9];
    snprintf(nc, sizeof nc, "%08x", c->NcValue);
    std::string qop = c->QopBits ? QopText(c->QopBits) : c->Qop;
    text.append(nc).append(":").append(c->Cnonce).append(":").append(qop).append(":");
  }
  text.append(ha2);
  std::string hex = HexDigest(hash, text);
  memcpy(out, hex.c_str(), hex.size() + 1);
  return uint32_t(hex.size());
}

std::string SipDigestResponseExpected(const SipDigestHeader* c, const char* ha1, const char* uri, const char* method) {
  char out[129];
  uint32_t n = SipDigestComputeResponse(c, out, ha1, uri, method);
  return std::string(out, n);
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
  h.NoScheme = challenge->NoScheme;
  h.Qop = "auth";
  h.HasQop = true;
  h.QopBits = DIGEST_AUTH_B_QOP_AUTH;
  if (clientNonce) {
    h.Cnonce = clientNonce;
  } else {
    KER_T_UUID uuid;
    if (!KerUuidCreate(&uuid)) return false;
    uint8_t bytes[16];
    KerUuidToBytes(&uuid, bytes);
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
  h.NcValue = r->NonceCount;
  snprintf(nc, sizeof nc, "%08x", r->NonceCount++);
  h.Nc = nc;
  h.HasNc = true;
  h.Uri = uri ? uri : "";
  h.HasUri = true;
  std::string response = SipDigestResponseExpected(&h, r->Ha1.c_str(), nullptr, method);
  std::string out = h.Mode == 1 || h.NoScheme ? "" : "Digest ";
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

namespace {

struct TextAttr {
  int32_t Attr;
  int32_t Ie;
  std::string SipDigestHeader::*Text;
  bool SipDigestHeader::*Has;
};
const TextAttr kTextAttrs[] = {
    {DIGEST_AUTH_E_ATTR_ID_REALM, DIGEST_AUTH_IE_ATTR_REALM, &SipDigestHeader::Realm, &SipDigestHeader::HasRealm},
    {DIGEST_AUTH_E_ATTR_ID_NONCE, DIGEST_AUTH_IE_ATTR_NONCE, &SipDigestHeader::Nonce, &SipDigestHeader::HasNonce},
    {DIGEST_AUTH_E_ATTR_ID_OPAQUE, DIGEST_AUTH_IE_ATTR_OPAQUE, &SipDigestHeader::Opaque, &SipDigestHeader::HasOpaque},
    {DIGEST_AUTH_E_ATTR_ID_USERNAME, DIGEST_AUTH_IE_ATTR_USERNAME, &SipDigestHeader::Username, &SipDigestHeader::HasUsername},
    {DIGEST_AUTH_E_ATTR_ID_URI, DIGEST_AUTH_IE_ATTR_URI, &SipDigestHeader::Uri, &SipDigestHeader::HasUri},
    {DIGEST_AUTH_E_ATTR_ID_RESPONSE, DIGEST_AUTH_IE_ATTR_RESPONSE, &SipDigestHeader::Response, &SipDigestHeader::HasResponse},
    {DIGEST_AUTH_E_ATTR_ID_CNONCE, DIGEST_AUTH_IE_ATTR_CNONCE, &SipDigestHeader::Cnonce, &SipDigestHeader::HasCnonce},
};

void AddInt(KerMess** slot, int32_t id, int32_t v) { KerMessAddIe(slot, &v, id, sizeof v); }

bool FindInt(KerMess* m, int32_t id, int32_t* out) {
  void* ie = KerMessFindIe(m, id);
  if (!ie || KerIeHeader(ie)->Len < 4) return false;
  memcpy(out, ie, 4);
  return true;
}

}  // namespace

void SipDigestHeaderAddIes(const SipDigestHeader* h, KerMess** slot) {
  for (const TextAttr& t : kTextAttrs)
    if (h->*t.Has) KerMessAddStr(slot, t.Ie, (h->*t.Text).c_str());
  if (h->HasQop) AddInt(slot, DIGEST_AUTH_IE_ATTR_QOP, int32_t(h->QopBits));
  if (h->HasNc) AddInt(slot, DIGEST_AUTH_IE_ATTR_NC, int32_t(h->NcValue));
  if (!h->Charset.empty()) AddInt(slot, DIGEST_AUTH_IE_ATTR_CHARSET, DIGEST_AUTH_E_CHARSET_UTF_8);
  if (h->AttrMask & (1u << DIGEST_AUTH_E_ATTR_ID_STALE)) AddInt(slot, DIGEST_AUTH_IE_ATTR_STALE, h->Stale ? 1 : 0);
  if (h->HasAlgorithm) KerMessAddIe(slot, &h->Algorithm, DIGEST_AUTH_IE_ATTR_ALGORITHM, sizeof h->Algorithm);
  if (h->AttrMask & (1u << DIGEST_AUTH_E_ATTR_ID_USERHASH))
    AddInt(slot, DIGEST_AUTH_IE_ATTR_USERHASH, h->Userhash ? 1 : 0);
}

void SipDigestHeaderFromIes(SipDigestHeader* h, KerMess* m) {
  int32_t mode = h->Mode, noScheme = h->NoScheme;
  *h = SipDigestHeader{};
  h->Mode = mode;
  h->NoScheme = noScheme;
  for (const TextAttr& t : kTextAttrs) {
    KerStrSlice s;
    if (!KerMessFindStr(m, t.Ie, &s)) continue;
    (h->*t.Text).assign(s.ptr, s.len);
    h->*t.Has = true;
    h->AttrMask |= 1u << t.Attr;
  }
  int32_t v;
  if (FindInt(m, DIGEST_AUTH_IE_ATTR_QOP, &v) && v) {
    h->QopBits = uint32_t(v);
    h->Qop = QopText(h->QopBits);
    h->HasQop = true;
    h->AttrMask |= 1u << DIGEST_AUTH_E_ATTR_ID_QOP;
  }
  if (FindInt(m, DIGEST_AUTH_IE_ATTR_NC, &v)) {
    h->NcValue = uint32_t(v);
    char nc[9];
    snprintf(nc, sizeof nc, "%08x", h->NcValue);
    h->Nc = nc;
    h->HasNc = true;
    h->AttrMask |= 1u << DIGEST_AUTH_E_ATTR_ID_NC;
  }
  if (FindInt(m, DIGEST_AUTH_IE_ATTR_CHARSET, &v) && v == DIGEST_AUTH_E_CHARSET_UTF_8) {
    h->Charset = "UTF-8";
    h->AttrMask |= 1u << DIGEST_AUTH_E_ATTR_ID_CHARSET;
  }
  if (FindInt(m, DIGEST_AUTH_IE_ATTR_STALE, &v)) {
    h->Stale = v != 0;
    h->AttrMask |= 1u << DIGEST_AUTH_E_ATTR_ID_STALE;
  }
  if (FindInt(m, DIGEST_AUTH_IE_ATTR_USERHASH, &v)) {
    h->Userhash = v != 0;
    h->AttrMask |= 1u << DIGEST_AUTH_E_ATTR_ID_USERHASH;
  }
  void* alg = KerMessFindIe(m, DIGEST_AUTH_IE_ATTR_ALGORITHM);
  if (alg && uint32_t(KerIeHeader(alg)->Len) >= sizeof h->Algorithm) {
    memcpy(&h->Algorithm, alg, sizeof h->Algorithm);
    h->AlgorithmText = SipDigestAlgorithmName(&h->Algorithm);
    h->HasAlgorithm = true;
    h->AttrMask |= 1u << DIGEST_AUTH_E_ATTR_ID_ALGORITHM;
  }
  h->Result = DIGEST_AUTH_E_RESULT_OK;
}
