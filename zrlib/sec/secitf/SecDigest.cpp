// Digest authentication helpers: attribute parsing and writing, HA1 and response values.
#include "zrlib/sec/secitf/SecDigest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/sec/sec/SecTypes.h"
#include "zrlib/core/textcodec/TextCodec.h"

namespace {

// The digests, fetched once (an implicit fetch on every use costs more than hashing a short text).
struct Digests {
  // A digest the provider lacks leaves its pointer null, and MdOf then answers as it does for an
  // unknown hash type. The fetched objects are kept for the life of the process.
  EVP_MD* Md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD* Sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD* Sha512_256 = EVP_MD_fetch(nullptr, "SHA2-512/256", nullptr);
};

// The table is a function-local static, so the first caller fills it and concurrent first callers
// wait for it. The pointer is borrowed: callers must not free it, and must expect null.
const EVP_MD* MdOf(int32_t hashType) {
  static const Digests digests;
  switch (hashType) {
    case HASH_TYPE_MD5: return digests.Md5;
    case HASH_TYPE_SHA256: return digests.Sha256;
    case HASH_TYPE_SHA512_256: return digests.Sha512_256;
    default: return nullptr;
  }
}

// Owner of one OpenSSL context. Its users hold it as a thread_local, so hashing takes no lock and
// reallocates no context, and the destructor runs when the thread ends. Ctx may be null after a
// failed allocation, so they test it before hashing.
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
  // Two digits per digest byte plus the NUL: with OpenSSL's 64-byte maximum this is 129, the size
  // the other hex buffers in this file use too.
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  hex[KerHexEncode(digest, n, hex)] = 0;
  return hex;
}

struct AlgName {
  const char* Name;
  DIGEST_AUTH_S_ALGORITHM Alg;
};
// Read in both directions: parsing matches the name, while SipDigestAlgorithmName matches Id and
// SessKey and ignores HashType. Each pair of Id and SessKey must therefore stay unique, or the
// later row's name could not be written.
const AlgName kAlgorithms[] = {
    {"MD5", {0, HASH_TYPE_MD5, 0}},         {"MD5-sess", {0, HASH_TYPE_MD5, 1}},
    {"SHA-256", {1, HASH_TYPE_SHA256, 0}},  {"SHA-256-sess", {1, HASH_TYPE_SHA256, 1}},
    {"SHA-512-256", {2, HASH_TYPE_SHA512_256, 0}}, {"SHA-512-256-sess", {2, HASH_TYPE_SHA512_256, 1}},
};

// A nonce count as 8 lower-case hex digits and a NUL (printf costs more than the hashes' inputs).
void Hex8(uint32_t v, char out[9]) {
  static const char kHex[] = "0123456789abcdef";
  // Filled from the right, one nibble a round: 26 gives 'a', then '1', then six zeros, so
  // "0000001a".
  for (int i = 7; i >= 0; --i, v >>= 4) out[i] = kHex[v & 15];
  out[8] = 0;
}

// Bytes that end an attribute name: the blanks and "=" (a table: one load per byte of a name).
constexpr std::array<bool, 256> kNameEnd = [] {
  std::array<bool, 256> t{};
  for (char c : {' ', '\t', '\r', '\n', '='}) t[uint8_t(c)] = true;
  return t;
}();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(const char*& p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
}

// Case-blind comparison of two views that need not end in a NUL. Lengths are compared first, so
// "auth" does not match the start of "auth-int".
bool Is(std::string_view key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0;
}

// The attribute table, sorted by name.
struct AttrRow {
  const char* Name;
  int32_t Id;
};
// The position in this table is what kAttrSlots stores, in an int8_t, so the table must stay below
// 128 rows. Names must be lower-case letters, since AttrId folds only the incoming name.
constexpr AttrRow kAttrs[] = {{"algorithm", DIGEST_AUTH_E_ATTR_ID_ALGORITHM}, {"charset", DIGEST_AUTH_E_ATTR_ID_CHARSET},
                          {"cnonce", DIGEST_AUTH_E_ATTR_ID_CNONCE},       {"nc", DIGEST_AUTH_E_ATTR_ID_NC},
                          {"nonce", DIGEST_AUTH_E_ATTR_ID_NONCE},         {"opaque", DIGEST_AUTH_E_ATTR_ID_OPAQUE},
                          {"qop", DIGEST_AUTH_E_ATTR_ID_QOP},             {"realm", DIGEST_AUTH_E_ATTR_ID_REALM},
                          {"response", DIGEST_AUTH_E_ATTR_ID_RESPONSE},   {"stale", DIGEST_AUTH_E_ATTR_ID_STALE},
                          {"uri", DIGEST_AUTH_E_ATTR_ID_URI},             {"userhash", DIGEST_AUTH_E_ATTR_ID_USERHASH},
                          {"username", DIGEST_AUTH_E_ATTR_ID_USERNAME}};

// The attributes by name length and first letter, at most two each (username and userhash): a
// name is compared with its one or two candidates instead of walking the table.
constexpr uint32_t kAttrLongest = 16;
// Holds positions in kAttrs, indexed by name length, then first letter counted from 'a'; -1 marks
// a free place. The two places fill in order, so a free first one means there is no candidate.
struct AttrSlots {
  int8_t Index[kAttrLongest][26][2];
};
// Built at compile time, where a table name of 16 letters or more would index outside the array
// and stop the build. A third name sharing length and first letter would silently replace the
// second, so check for that when adding an attribute.
constexpr AttrSlots kAttrSlots = [] {
  AttrSlots s{};
  for (auto& byLength : s.Index)
    for (auto& byFirst : byLength) byFirst[0] = byFirst[1] = -1;
  for (size_t i = 0; i < sizeof kAttrs / sizeof kAttrs[0]; ++i) {
    size_t len = std::char_traits<char>::length(kAttrs[i].Name);
    int8_t* slot = s.Index[len][kAttrs[i].Name[0] - 'a'];
    // The first name takes place 0 and a second one place 1: "userhash" comes first in kAttrs, so
    // "username", also 8 letters from 'u', lands in place 1.
    slot[slot[0] < 0 ? 0 : 1] = int8_t(i);
  }
  return s;
}();

// Finds the id of an attribute name in any case, or -1, which Parse takes as "skip this
// attribute". The length test keeps the index inside kAttrSlots.
int32_t AttrId(std::string_view name) {
  if (name.empty() || name.size() >= kAttrLongest) return -1;
  // Setting bit 0x20 turns 'N' (0x4E) into 'n' (0x6E) and leaves lower-case letters alone. The
  // range test after it drops what is not a letter before it is used as an index.
  char first = char(name[0] | 0x20);
  if (first < 'a' || first > 'z') return -1;
  for (int8_t i : kAttrSlots.Index[name.size()][first - 'a']) {
    if (i < 0) break;
    // The table's names are lower-case letters: folding the case bit of the rest is enough, and a
    // call per name costs more than these few bytes.
    const char* t = kAttrs[size_t(i)].Name;
    size_t k = 1;
    while (k < name.size() && char(name[k] | 0x20) == t[k]) ++k;
    if (k == name.size()) return kAttrs[size_t(i)].Id;
  }
  return -1;
}

// On any other word *out keeps its value and the result is false; StoreAttr relies on this to
// leave the cleared default in place.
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

// Collects the known qop values of a comma list and ignores the rest. For "auth, auth-int" the
// first comma is at 4, giving "auth"; the next item starts at 5, loses its leading blank and gives
// "auth-int", so both bits are set. An empty list gives 0.
uint32_t ParseQop(std::string_view v) {
  uint32_t bits = 0;
  size_t i = 0;
  // Equality is allowed so that an empty item after a last comma is still a valid substr. The loop
  // ends because the last item sets i to one past the size.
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

// The qop list of bits, as a literal: nothing to build on every parse and verification.
std::string_view QopView(uint32_t bits) {
  bool auth = bits & DIGEST_AUTH_B_QOP_AUTH, authInt = bits & DIGEST_AUTH_B_QOP_AUTH_INT;
  return auth && authInt ? "auth,auth-int" : auth ? "auth" : authInt ? "auth-int" : "";
}

std::string QopText(uint32_t bits) {
  return std::string(QopView(bits));
}

// A template because the header's members are of two types, std::string and SipDigestText.
template <class Text>
void Set(Text* out, bool* has, std::string_view v) {
  out->assign(v.data(), v.size());
  *has = true;
}

// Names and their lengths by attribute id, made at compile time (a function-local table would
// test its guard on every written or counted attribute).
constexpr size_t kAttrIds = DIGEST_AUTH_E_ATTR_ID_USERHASH + 1;
constexpr std::array<const char*, kAttrIds> kAttrNameById = [] {
  std::array<const char*, kAttrIds> names{};
  for (const AttrRow& r : kAttrs) names[size_t(r.Id)] = r.Name;
  return names;
}();
constexpr std::array<uint32_t, kAttrIds> kAttrNameLength = [] {
  std::array<uint32_t, kAttrIds> n{};
  for (const AttrRow& r : kAttrs) n[size_t(r.Id)] = uint32_t(std::char_traits<char>::length(r.Name));
  return n;
}();

// Null for an id outside the table, which lets SipDigestAttrWrite refuse it.
const char* AttrName(int32_t id) {
  return id >= 0 && id <= DIGEST_AUTH_E_ATTR_ID_USERHASH ? kAttrNameById[size_t(id)] : nullptr;
}

// Does no range check: Parse passes ids that AttrId found, and SipDigestHeaderAddAttr checks its
// id first.
uint32_t AttrNameLength(int32_t id) { return kAttrNameLength[size_t(id)]; }

// Quoted per attribute: challenge column, credentials column (DIGEST_AUTH_E_ATTR_ID order).
const bool kQuotedChallenge[] = {true, true, true, true, true, true, true, true, true, true, false, false, true};
const bool kQuotedCredentials[] = {true, true, true, false, true, true, true, true, false, true, true, false, true};

// Column 1 is a challenge and any other value credentials. The same answer must be used for
// counting and for writing, or SipDigestHeaderLength would differ from the text produced.
bool IsQuoted(int32_t column, int32_t id) { return column == 1 ? kQuotedChallenge[id] : kQuotedCredentials[id]; }

// Text attributes are stored in the field message as characters with a NUL; the others as a 32-bit
// value or, for the algorithm, as a record. The ids must match those in SetPlainText, since
// SipDigestHeaderAddAttr uses both.
bool IsTextAttr(int32_t id) {
  switch (id) {
    case DIGEST_AUTH_E_ATTR_ID_REALM: case DIGEST_AUTH_E_ATTR_ID_NONCE: case DIGEST_AUTH_E_ATTR_ID_OPAQUE:
    case DIGEST_AUTH_E_ATTR_ID_USERNAME: case DIGEST_AUTH_E_ATTR_ID_URI: case DIGEST_AUTH_E_ATTR_ID_RESPONSE:
    case DIGEST_AUTH_E_ATTR_ID_CNONCE: return true;
    default: return false;
  }
}

// Copied with memcpy because the data need not be aligned for a 32-bit read. Null or fewer than 4
// bytes read as 0.
uint32_t U32Of(const void* data, uint32_t len) {
  uint32_t v = 0;
  if (data && len >= 4) memcpy(&v, data, 4);
  return v;
}

// The value of an attribute field as it is written (unquoted).
std::string FieldText(int32_t id, const void* data, uint32_t len) {
  if (IsTextAttr(id)) {
    const char* t = static_cast<const char*>(data);
    // The stored length counts the NUL, so strnlen drops it from the text and also stops at the
    // field's end if there is no NUL.
    return data ? std::string(t, strnlen(t, len)) : std::string();
  }
  switch (id) {
    case DIGEST_AUTH_E_ATTR_ID_ALGORITHM: {
      // Stands in when the field is missing or too short for the record, so the name written is
      // then "MD5".
      DIGEST_AUTH_S_ALGORITHM a{0, HASH_TYPE_MD5, 0};
      if (data && len >= sizeof a) memcpy(&a, data, sizeof a);
      return SipDigestAlgorithmName(&a);
    }
    case DIGEST_AUTH_E_ATTR_ID_CHARSET: return "UTF-8";
    case DIGEST_AUTH_E_ATTR_ID_NC: {
      char nc[9];
      Hex8(U32Of(data, len), nc);
      return nc;
    }
    case DIGEST_AUTH_E_ATTR_ID_QOP: return QopText(U32Of(data, len));
    case DIGEST_AUTH_E_ATTR_ID_STALE: case DIGEST_AUTH_E_ATTR_ID_USERHASH: return U32Of(data, len) ? "true" : "false";
    default: return {};
  }
}

// One name=value item; quoted values escape '"' and '\\' so that no value ends its quotes early.
void AppendItem(std::string& out, int32_t column, int32_t id, const std::string& value) {
  // The id must be a valid one, as AttrName gives null otherwise; the callers check the range or
  // pass a constant.
  out += AttrName(id);
  out += '=';
  if (!IsQuoted(column, id)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    // A value a"b is written as "a\"b", and Parse takes the backslash off again.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += '"';
}

// Appends the field of an attribute already stored in the members, counting its written length.
void AppendField(SipDigestHeader* h, int32_t id, const void* data, uint32_t len, uint32_t textLength) {
  // The message may be missing after SipDigestHeaderRelease, so it is made on demand.
  if (!h->Attrs.M) h->Attrs.M = KerMessAlloc(256);
  KerMessAddIe(&h->Attrs.M, data, DIGEST_AUTH_IE_ATTR_REALM + id, len);
  // Counts a separator, the name, "=", the quotes and the value. TextLength starts at 6 for
  // "Digest", so the first separator stands for the blank after it: realm="a" adds 1+5+1+2+1 = 10,
  // and 16 is the length of the whole text.
  h->TextLength += 1 + AttrNameLength(id) + 1 + (IsQuoted(h->Column, id) ? 2 : 0) + textLength;
}

// The written length of a value: escapes counted when quoted.
uint32_t ValueLength(int32_t column, int32_t id, std::string_view v) {
  // Each quote or backslash in a quoted value costs one more character when written: a"b counts 4.
  // Unquoted values are written as they are, so nothing is added for them.
  uint32_t n = uint32_t(v.size());
  // Most values hold neither: two vector searches instead of a byte loop.
  if (IsQuoted(column, id) && (memchr(v.data(), '"', v.size()) || memchr(v.data(), '\\', v.size())))
    for (char c : v) n += c == '"' || c == '\\';
  return n;
}

// plain: the value is known to hold no '"' and no '\\' (nothing to count).
void AppendParsedField(SipDigestHeader* h, int32_t id, bool plain) {
  // The stored length includes the NUL, the written length does not. The parameter is generic
  // because the nonce, response and cnonce members have another type than the other texts.
  auto text = [&](const auto& t) {
    AppendField(h, id, t.c_str(), uint32_t(t.size() + 1), plain ? uint32_t(t.size()) : ValueLength(h->Column, id, t));
  };
  // The written length of a word attribute, without building its text.
  auto word = [&](uint32_t v) {
    // These lengths must match what FieldText writes for the same value: the qop list, "UTF-8"
    // (5), "true" (4) or "false" (5).
    uint32_t n = id == DIGEST_AUTH_E_ATTR_ID_QOP       ? uint32_t(QopView(v).size())
                 : id == DIGEST_AUTH_E_ATTR_ID_CHARSET ? 5u
                                                       : (v ? 4u : 5u);  // stale, userhash: "true" or "false"
    AppendField(h, id, &v, 4, n);
  };
  switch (id) {
    case DIGEST_AUTH_E_ATTR_ID_REALM: text(h->Realm); break;
    case DIGEST_AUTH_E_ATTR_ID_NONCE: text(h->Nonce); break;
    case DIGEST_AUTH_E_ATTR_ID_OPAQUE: text(h->Opaque); break;
    case DIGEST_AUTH_E_ATTR_ID_USERNAME: text(h->Username); break;
    case DIGEST_AUTH_E_ATTR_ID_URI: text(h->Uri); break;
    case DIGEST_AUTH_E_ATTR_ID_RESPONSE: text(h->Response); break;
    case DIGEST_AUTH_E_ATTR_ID_CNONCE: text(h->Cnonce); break;
    case DIGEST_AUTH_E_ATTR_ID_QOP: if (h->HasQop) word(h->QopBits); break;
    // Written as 8 hex digits whatever the count, so the length is fixed.
    case DIGEST_AUTH_E_ATTR_ID_NC: AppendField(h, id, &h->NcValue, 4, 8); break;
    case DIGEST_AUTH_E_ATTR_ID_CHARSET: if (!h->Charset.empty()) word(DIGEST_AUTH_E_CHARSET_UTF_8); break;
    case DIGEST_AUTH_E_ATTR_ID_STALE: word(h->Stale ? 1 : 0); break;
    case DIGEST_AUTH_E_ATTR_ID_USERHASH: word(h->Userhash ? 1 : 0); break;
    case DIGEST_AUTH_E_ATTR_ID_ALGORITHM:
      // The length is that of the table's spelling, which FieldText writes, not of the peer's text
      // in AlgorithmText.
      AppendField(h, id, &h->Algorithm, sizeof h->Algorithm, uint32_t(strlen(SipDigestAlgorithmName(&h->Algorithm))));
      break;
    default: break;
  }
}

// The attributes kept as plain texts; false for the others.
bool SetPlainText(SipDigestHeader* h, int32_t id, std::string_view v) {
  // Sets the member together with its Has flag, so an attribute given with an empty value still
  // counts as present.
  switch (id) {
    case DIGEST_AUTH_E_ATTR_ID_REALM: Set(&h->Realm, &h->HasRealm, v); return true;
    case DIGEST_AUTH_E_ATTR_ID_NONCE: Set(&h->Nonce, &h->HasNonce, v); return true;
    case DIGEST_AUTH_E_ATTR_ID_OPAQUE: Set(&h->Opaque, &h->HasOpaque, v); return true;
    case DIGEST_AUTH_E_ATTR_ID_USERNAME: Set(&h->Username, &h->HasUsername, v); return true;
    case DIGEST_AUTH_E_ATTR_ID_URI: Set(&h->Uri, &h->HasUri, v); return true;
    case DIGEST_AUTH_E_ATTR_ID_RESPONSE: Set(&h->Response, &h->HasResponse, v); return true;
    case DIGEST_AUTH_E_ATTR_ID_CNONCE: Set(&h->Cnonce, &h->HasCnonce, v); return true;
    default: return false;
  }
}

// Stores one attribute; a result code other than OK fails the parse.
int32_t StoreAttr(SipDigestHeader* h, int32_t id, std::string_view v) {
  // The bit is set before the value is looked at, so a second qop is a duplicate even when the
  // first held no known value and was left out.
  uint32_t bit = 1u << id;
  if (h->AttrMask & bit) return DIGEST_AUTH_E_RESULT_DUPLICIT_ATTR;
  h->AttrMask |= bit;
  if (SetPlainText(h, id, v)) return DIGEST_AUTH_E_RESULT_OK;
  switch (id) {
    case DIGEST_AUTH_E_ATTR_ID_ALGORITHM:
      if (!ParseAlgorithm(v, &h->Algorithm)) return DIGEST_AUTH_E_RESULT_UNKNOWN_ALGORITHM;
      // Keeps the peer's spelling, while Algorithm holds the parsed record.
      Set(&h->AlgorithmText, &h->HasAlgorithm, v);
      break;
    case DIGEST_AUTH_E_ATTR_ID_NC: {
      // Exactly 8 digits fill 32 bits, so the shifts below cannot lose a digit. "0000001A" gives
      // 26.
      if (v.size() != 8) return DIGEST_AUTH_E_RESULT_INVALID_NC;
      uint32_t n = 0;
      for (char c : v) {
        uint8_t d;
        if (!KerHexDigitValue(c, &d)) return DIGEST_AUTH_E_RESULT_INVALID_NC;
        n = (n << 4) | d;
      }
      h->NcValue = n;
      char text[9];
      Hex8(n, text);
      // Stored again in lower case, so Nc and NcValue agree whatever case came in.
      Set(&h->Nc, &h->HasNc, text);
      break;
    }
    case DIGEST_AUTH_E_ATTR_ID_QOP: {
      uint32_t bits = ParseQop(v);
      if (bits) {  // no known value: left out
        h->QopBits = bits;
        // Stored in one fixed form, without unknown values: "auth-int, foo,auth" becomes
        // "auth,auth-int".
        Set(&h->Qop, &h->HasQop, QopView(bits));
      }
      break;
    }
    case DIGEST_AUTH_E_ATTR_ID_CHARSET:
      // Another charset does not fail the parse; Charset stays empty, which is how later code sees
      // that there is none.
      if (Is(v, "UTF-8")) h->Charset = "UTF-8";
      break;
    // The result can be ignored: a word that is not a boolean leaves the false set at the start of
    // Parse.
    case DIGEST_AUTH_E_ATTR_ID_STALE: ParseBool(v, &h->Stale); break;
    case DIGEST_AUTH_E_ATTR_ID_USERHASH: ParseBool(v, &h->Userhash); break;
    default: break;
  }
  return DIGEST_AUTH_E_RESULT_OK;
}

// Walks the name=value list once, filling the members and the field message side by side. Column
// must be set before the call, because written lengths depend on it. Returns 1, or 0 with the
// reason in Result; the attributes read before a failure stay in the header, so its contents count
// only after a 1.
int Parse(SipDigestHeader* h, const char* text, int32_t length, int32_t noScheme) {
  // Cleared member by member rather than from a new header: a header parsed again keeps its
  // strings' buffers, and no temporary of eleven strings is built and moved in.
  for (std::string* t : {&h->Realm, &h->Opaque, &h->Qop, &h->Username, &h->Uri, &h->Nc, &h->Charset, &h->AlgorithmText})
    t->clear();
  for (SipDigestText* t : {&h->Nonce, &h->Response, &h->Cnonce}) t->clear();
  h->HasRealm = h->HasNonce = h->HasOpaque = h->HasQop = h->HasUsername = h->HasUri = h->HasResponse = h->HasCnonce =
      h->HasNc = h->HasAlgorithm = false;
  h->NoScheme = noScheme;
  h->Result = DIGEST_AUTH_E_RESULT_OK;
  h->AttrMask = 0;
  h->Algorithm = DIGEST_AUTH_S_ALGORITHM{0, 0, 0};
  h->QopBits = h->NcValue = 0;
  h->Stale = h->Userhash = false;
  h->Attrs.Reset();
  // The six letters of "Digest"; the blank after it is counted as the first attribute's separator.
  h->TextLength = 6;
  h->Stamp = 0;
  // A null text counts as empty and a negative length means up to the terminator; both end as
  // NO_TOKEN when nothing is there.
  size_t n = !text ? 0 : length < 0 ? strlen(text) : size_t(length);
  if (n == 0) {
    h->Result = DIGEST_AUTH_E_RESULT_NO_TOKEN;
    return 0;
  }
  // The size asked for follows the input: 300 characters ask for 728 bytes, and the doubled length
  // is capped at 1 MiB before the 128 are added.
  h->Attrs.M = KerMessAlloc(uint32_t(std::min<size_t>(2 * n, 1u << 20)) + 128);
  // Set in advance, so that each plain "return 0" in the loop below reports a malformed list.
  // Other failures overwrite it.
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
  // Lives outside the loop because value may be a view into it until the attribute is stored; the
  // next escaped value reuses its buffer.
  std::string unescaped;
  for (;;) {
    SkipBlanks(p, end);
    // Reaching the end here is success, also right after the scheme word or after a last comma.
    // Whether the needed attributes came is left to the challenge and credentials parsers.
    if (p == end) break;
    const char* name = p;
    while (p < end && !kNameEnd[uint8_t(*p)]) ++p;
    std::string_view key(name, size_t(p - name));
    SkipBlanks(p, end);
    // A name must be followed by "=", with blanks allowed on both sides; a bare word fails the
    // parse.
    if (key.empty() || p == end || *p != '=') return 0;
    ++p;
    SkipBlanks(p, end);
    std::string_view value;
    bool plain = false;
    if (p < end && (*p == '"' || *p == '\'')) {
      // Single quotes are taken as double ones; a backslash escapes the next character in either.
      char quote = *p++;
      // The first matching quote is the real end only if no backslash precedes it. Otherwise it
      // may itself be escaped, and the value is read character by character.
      const char* close = static_cast<const char*>(memchr(p, quote, size_t(end - p)));
      if (close && !memchr(p, '\\', size_t(close - p))) {
        value = std::string_view(p, size_t(close - p));  // nothing escaped: taken in place
        // A value in single quotes may hold a '"', which needs an escape when written back in
        // double quotes, so its length has to be counted.
        plain = quote == '"';  // up to the first '"' and without '\\'
        p = close;
      } else {
        unescaped.clear();
        while (p < end && *p != quote) {
          // Skips the backslash and takes the next character as it is, even if that is the closing
          // quote. A backslash at the very end has nothing to escape, and the missing quote then
          // fails the parse.
          if (*p == '\\' && p + 1 < end) ++p;
          unescaped.push_back(*p++);
        }
        if (p == end) return 0;
        value = unescaped;
      }
      ++p;
      SkipBlanks(p, end);
      // After the closing quote only blanks, a comma or the end may follow: realm="a"b is refused.
      if (p < end && *p != ',') return 0;
    } else {
      // An unquoted value runs to the next comma and loses its trailing blanks, so blanks inside
      // it are kept. It may be empty.
      const char* v = p;
      const void* comma = memchr(p, ',', size_t(end - p));
      p = comma ? static_cast<const char*>(comma) : end;
      const char* ve = p;
      while (ve > v && IsSpace(ve[-1])) --ve;
      value = std::string_view(v, size_t(ve - v));
    }
    if (p < end) ++p;  // the ","
    int32_t id = AttrId(key);
    // An unknown attribute is skipped with its value after its syntax was checked; it sets no bit,
    // so it may also repeat.
    if (id < 0) continue;
    bool hadQop = h->HasQop;
    int32_t r = StoreAttr(h, id, value);
    if (r != DIGEST_AUTH_E_RESULT_OK) {
      h->Result = r;
      return 0;
    }
    // A value left out (unknown charset or qop values, a stale that is not a boolean) has no field.
    bool left = (id == DIGEST_AUTH_E_ATTR_ID_QOP && h->HasQop == hadQop) ||
                (id == DIGEST_AUTH_E_ATTR_ID_CHARSET && h->Charset.empty()) ||
                ((id == DIGEST_AUTH_E_ATTR_ID_STALE || id == DIGEST_AUTH_E_ATTR_ID_USERHASH) && !Is(value, "true") &&
                 !Is(value, "false"));
    // Fields are added in the order read, so writing the header again keeps the peer's order of
    // attributes.
    if (!left) AppendParsedField(h, id, plain);
  }
  h->Result = DIGEST_AUTH_E_RESULT_OK;
  return 1;
}

}  // namespace

void SipDigestHeaderInit(SipDigestHeader* header, int32_t mode) {
  *header = SipDigestHeader{};
  header->Mode = mode;
}

// Everything but Mode returns to its default. Mode is passed by value, so it is read before the
// header is overwritten.
void SipDigestHeaderClear(SipDigestHeader* header) {
  SipDigestHeaderInit(header, header->Mode);
}

// Leaves *out unchanged and returns false for an unknown name. Case does not matter.
bool SipDigestAlgorithmParse(const std::string& name, DIGEST_AUTH_S_ALGORITHM* out) {
  for (const AlgName& a : kAlgorithms)
    if (strcasecmp(a.Name, name.c_str()) == 0) {
      *out = a.Alg;
      return true;
    }
  return false;
}

// Returns a literal the caller must not free. A pair of Id and SessKey that is not in the table
// gives "MD5", so the result is never null.
const char* SipDigestAlgorithmName(const DIGEST_AUTH_S_ALGORITHM* algorithm) {
  for (const AlgName& a : kAlgorithms)
    if (a.Alg.Id == algorithm->Id && a.Alg.SessKey == algorithm->SessKey) return a.Name;
  return "MD5";
}

// Parses with the Mode and Column the header already has, and does not check for required
// attributes.
int SipDigestHeaderParse(SipDigestHeader* header, const char* text, int32_t length, int32_t noScheme) {
  return Parse(header, text, length, noScheme);
}

bool SipDigestChallengeParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode) {
  header->Mode = mode;
  // Set before parsing, since the length of each field is counted with this column's quoting.
  header->Column = 1;
  // Mode 1 means text without the word "Digest", the same meaning WithoutScheme gives it when
  // writing.
  if (!Parse(header, text, length, mode == 1)) return false;
  if (!header->HasRealm || !header->HasNonce) {
    header->Result = DIGEST_AUTH_E_RESULT_MISSING_MANDATORY_ATTR;
    return false;
  }
  return true;
}

bool SipDigestCredentialsParse(SipDigestHeader* header, const char* text, int32_t length, int32_t mode) {
  header->Mode = mode;
  header->Column = 0;
  if (!Parse(header, text, length, mode == 1)) return false;
  // With a qop the response also covers the client nonce and the count, so credentials that name
  // one must carry both.
  if (!header->HasRealm || !header->HasNonce || !header->HasUsername || !header->HasUri || !header->HasResponse ||
      (header->HasQop && (!header->HasCnonce || !header->HasNc))) {
    header->Result = DIGEST_AUTH_E_RESULT_MISSING_MANDATORY_ATTR;
    return false;
  }
  return true;
}

namespace {

bool WithoutScheme(const SipDigestHeader* h) { return h->Mode == 1 || h->NoScheme; }

// Tells a header with stored fields from one whose members were filled in directly; the latter is
// turned into fields before it is measured or written.
bool HasFields(const SipDigestHeader* h) { return h->Attrs.M && KerMessFirstIe(h->Attrs.M); }

// A challenge from the members, for callers that fill them in directly.
SipDigestHeader ChallengeFromMembers(const SipDigestHeader* h) {
  // Builds a separate header, leaving the given one unchanged. The realm is added even when empty,
  // so the copy has a field to write, and the length and write functions that call themselves on
  // it do so once.
  SipDigestHeader c;
  c.Mode = h->Mode;
  c.NoScheme = h->NoScheme;
  SipDigestHeaderInitAttrs(&c, 1);
  SipDigestHeaderAddAttr(&c, DIGEST_AUTH_IE_ATTR_REALM, h->Realm.data(), uint32_t(h->Realm.size()));
  SipDigestHeaderAddAttr(&c, DIGEST_AUTH_IE_ATTR_NONCE, h->Nonce.data(), uint32_t(h->Nonce.size()));
  if (h->HasOpaque) SipDigestHeaderAddAttr(&c, DIGEST_AUTH_IE_ATTR_OPAQUE, h->Opaque.data(), uint32_t(h->Opaque.size()));
  // A challenge without an algorithm is written with MD5 named explicitly.
  DIGEST_AUTH_S_ALGORITHM a = h->HasAlgorithm ? h->Algorithm : DIGEST_AUTH_S_ALGORITHM{0, HASH_TYPE_MD5, 0};
  SipDigestHeaderAddAttr(&c, DIGEST_AUTH_IE_ATTR_ALGORITHM, &a, sizeof a);
  if (h->HasQop) {
    // Callers may have set the bits or just the text; the bits win. If neither names a known
    // value, no qop is written.
    uint32_t bits = h->QopBits ? h->QopBits : ParseQop(h->Qop);
    if (bits) SipDigestHeaderAddAttr(&c, DIGEST_AUTH_IE_ATTR_QOP, &bits, 4);
  }
  if (!h->Charset.empty()) {
    int32_t utf8 = DIGEST_AUTH_E_CHARSET_UTF_8;
    SipDigestHeaderAddAttr(&c, DIGEST_AUTH_IE_ATTR_CHARSET, &utf8, 4);
  }
  if (h->Stale) {
    int32_t yes = 1;
    SipDigestHeaderAddAttr(&c, DIGEST_AUTH_IE_ATTR_STALE, &yes, 4);
  }
  return c;
}

}  // namespace

// Starts an empty attribute list and keeps only Mode and NoScheme, so set those before this call
// and the attributes after it. Column is fixed here because each added field is counted with its
// quoting.
void SipDigestHeaderInitAttrs(SipDigestHeader* header, int32_t column) {
  int32_t mode = header->Mode, noScheme = header->NoScheme;
  *header = SipDigestHeader{};
  header->Mode = mode;
  header->NoScheme = noScheme;
  header->Column = column == 1 ? 1 : 0;
  header->Attrs.M = KerMessAlloc(256);
}

// Drops the fields and resets their counted length together; the members keep their values, so
// writing afterwards builds a challenge from them.
void SipDigestHeaderRelease(SipDigestHeader* header) {
  header->Attrs.Reset();
  header->TextLength = 6;
}

// Updates the member and appends the field, so both views of the header stay in step. Returns the
// stored field, or null for an id that is no digest attribute. Unlike StoreAttr it does not refuse
// a repeat; SipDigestHeaderFromIes tests AttrMask itself for that.
void* SipDigestHeaderAddAttr(SipDigestHeader* h, int32_t ieId, const void* value, uint32_t length) {
  int32_t id = ieId - DIGEST_AUTH_IE_ATTR_REALM;
  if (id < 0 || id > DIGEST_AUTH_E_ATTR_ID_USERHASH) return nullptr;
  h->AttrMask |= 1u << id;
  const char* text = static_cast<const char*>(value);
  // The text ends at its first NUL or at length, whichever comes first, so callers may pass
  // lengths with or without the terminator.
  std::string_view v = IsTextAttr(id) && text ? std::string_view(text, strnlen(text, length)) : std::string_view();
  uint32_t u = U32Of(value, length);
  if (!SetPlainText(h, id, v)) {
    switch (id) {
      case DIGEST_AUTH_E_ATTR_ID_QOP:
        h->QopBits = u;
        Set(&h->Qop, &h->HasQop, QopText(u));
        break;
      case DIGEST_AUTH_E_ATTR_ID_NC: {
        h->NcValue = u;
        Set(&h->Nc, &h->HasNc, FieldText(id, &u, 4));
        break;
      }
      case DIGEST_AUTH_E_ATTR_ID_CHARSET: h->Charset = "UTF-8"; break;
      case DIGEST_AUTH_E_ATTR_ID_STALE: h->Stale = u != 0; break;
      case DIGEST_AUTH_E_ATTR_ID_USERHASH: h->Userhash = u != 0; break;
      case DIGEST_AUTH_E_ATTR_ID_ALGORITHM:
        // A missing or short record leaves Algorithm as it was, and the name set next is taken
        // from that.
        if (value && length >= sizeof h->Algorithm) memcpy(&h->Algorithm, value, sizeof h->Algorithm);
        Set(&h->AlgorithmText, &h->HasAlgorithm, SipDigestAlgorithmName(&h->Algorithm));
        break;
      default: break;
    }
  }
  // Texts are stored with their NUL; records as given.
  std::string stored;
  const void* data = value;
  uint32_t len = length;
  uint32_t textLength;
  if (IsTextAttr(id)) {
    if (value) {
      stored.assign(v);
      data = stored.c_str();
      len = uint32_t(stored.size() + 1);
      textLength = ValueLength(h->Column, id, stored);
    } else {
      // A null value reserves length zero bytes to be filled in later. For the response the
      // characters to come are counted already: MD5 reserves 33 bytes and counts 32.
      stored.assign(length, '\0');
      data = stored.data();
      textLength = id == DIGEST_AUTH_E_ATTR_ID_RESPONSE && length > 0 ? length - 1 : 0;
    }
  } else {
    textLength = value ? uint32_t(FieldText(id, value, length).size()) : 0;
  }
  if (!h->Attrs.M) h->Attrs.M = KerMessAlloc(256);
  void* ie = KerMessAddIe(&h->Attrs.M, data, ieId, len);
  h->TextLength += 1 + AttrNameLength(id) + 1 + (IsQuoted(h->Column, id) ? 2 : 0) + textLength;
  return ie;
}

uint32_t SipDigestHeaderLength(const SipDigestHeader* header) {
  if (!HasFields(header)) {
    SipDigestHeader c = ChallengeFromMembers(header);
    return SipDigestHeaderLength(&c);
  }
  // Takes off "Digest" and the first separator, 6+1. With realm="a" alone that is 16-7 = 9, the
  // length of the bare item.
  return WithoutScheme(header) ? header->TextLength - 7 : header->TextLength;
}

namespace {

std::string WriteFields(const SipDigestHeader* h) {
  if (!HasFields(h)) {
    SipDigestHeader c = ChallengeFromMembers(h);
    return WriteFields(&c);
  }
  std::string out = WithoutScheme(h) ? "" : "Digest ";
  bool first = true;
  for (void* ie = KerMessFirstIe(h->Attrs.M); ie; ie = KerMessNextIe(h->Attrs.M, ie)) {
    // Fields outside the digest attribute range are passed over, so an id used as a table index
    // below is valid.
    int32_t id = int32_t(KerIeHeader(ie)->Type) - DIGEST_AUTH_IE_ATTR_REALM;
    if (id < 0 || id > DIGEST_AUTH_E_ATTR_ID_USERHASH) continue;
    if (!first) out += ',';
    first = false;
    AppendItem(out, h->Column, id, FieldText(id, ie, KerIeHeader(ie)->Len));
  }
  return out;
}

}  // namespace

// Writes no NUL. The caller provides the room, which SipDigestHeaderLength gives beforehand.
uint32_t SipDigestHeaderWriteTo(const SipDigestHeader* h, char* buffer) {
  std::string out = WriteFields(h);
  memcpy(buffer, out.data(), out.size());
  return uint32_t(out.size());
}

std::string SipDigestHeaderWrite(const SipDigestHeader* h) { return WriteFields(h); }

// The copy comes from strdup, so the caller releases it with free.
char* SipDigestHeaderText(const SipDigestHeader* header) { return strdup(SipDigestHeaderWrite(header).c_str()); }

// With a null buffer it only measures, so one call can size the buffer for the next. A null value
// is written as an empty one, and an unknown id gives 0. No NUL is added.
uint32_t SipDigestAttrWrite(int32_t mode, int32_t id, const char* value, char* buffer) {
  if (!AttrName(id)) return 0;
  std::string item;
  AppendItem(item, mode == 1 ? 1 : 0, id, value ? value : "");
  if (buffer) memcpy(buffer, item.data(), item.size());
  return uint32_t(item.size());
}

// Hashes "username:realm:password", with null parts taken as empty. The result is the plain value
// also for "-sess" algorithms; SipDigestComputeResponse adds that step. On failure out is an empty
// string and the result 0. The known hashes need up to 65 bytes in out.
uint32_t SipDigestHa1(char* out, int32_t hashType, const char* realm, const char* username, const char* password) {
  out[0] = 0;
  std::string hex = HexDigest(hashType, std::string(username ? username : "") + ":" + (realm ? realm : "") + ":" +
                                            (password ? password : ""));
  memcpy(out, hex.c_str(), hex.size() + 1);
  return uint32_t(hex.size());
}

// 32 for MD5 and 64 for the two SHA types; 0 doubles as the test for an unusable hash type.
uint32_t SipDigestHashHexLength(int32_t hashType) {
  const EVP_MD* md = MdOf(hashType);
  return md ? 2 * uint32_t(EVP_MD_get_size(md)) : 0;
}

namespace {

// Lower-case hex of the digest of text into out (at least 129 bytes); its length, 0 on failure.
uint32_t HexDigestTo(int32_t hashType, std::string_view text, char* out) {
  const EVP_MD* md = MdOf(hashType);
  out[0] = 0;
  if (!md) return 0;
  thread_local MdCtx ctx;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!ctx.Ctx || EVP_DigestInit_ex(ctx.Ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx.Ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.Ctx, digest, &n) != 1)
    return 0;
  uint32_t len = KerHexEncode(digest, n, out);
  out[len] = 0;
  return len;
}

}  // namespace

namespace {
// The parts joined by ":" into text, whose capacity is kept from call to call: one resize and the
// copies, where appending part by part checked the capacity at every step.
std::string_view JoinParts(std::string& text, std::initializer_list<std::string_view> parts) {
  // One separator fewer than parts: "a" and "bc" need 1+3 = 4 characters, "a:bc". The list must
  // not be empty, or this would wrap. No part may point into text, which is overwritten, and the
  // returned view holds until the next call with the same buffer.
  size_t n = parts.size() - 1;
  for (std::string_view v : parts) n += v.size();
  text.resize(n);
  char* d = text.data();
  bool first = true;
  for (std::string_view v : parts) {
    if (!first) *d++ = ':';
    first = false;
    memcpy(d, v.data(), v.size());
    d += v.size();
  }
  return text;
}
}  // namespace

// Works from the outside in: the session key if asked for, then the hash of method and URI, then
// the response over both. Returns the hex length, or 0 with an empty out. out must not be the ha1
// buffer, as it is cleared before ha1 is read.
uint32_t SipDigestComputeResponse(const SipDigestHeader* c, char* out, const char* ha1, const char* uri,
                                  const char* method) {
  out[0] = 0;
  int32_t hash = c->Algorithm.HashType;
  uint32_t hexLength = SipDigestHashHexLength(hash);
  // Hashes longer than 64 hex digits are refused along with unknown ones.
  if (hexLength == 0 || hexLength > 64) return 0;
  // One text buffer per thread, reused: a verification allocates nothing here.
  thread_local std::string text;
  char key[129], ha2[129];
  std::string_view k = ha1 ? ha1 : "";
  // For "-sess" the key becomes the hash of ha1, nonce and cnonce. The callers' ha1 stays
  // unchanged, so it can be used again with another nonce.
  if (c->Algorithm.SessKey) k = std::string_view(key, HexDigestTo(hash, JoinParts(text, {k, c->Nonce, c->Cnonce}), key));
  uint32_t ha2Len =
      HexDigestTo(hash, JoinParts(text, {method ? method : "", uri ? std::string_view(uri) : c->Uri}), ha2);
  std::string_view h2(ha2, ha2Len);
  // Without a qop the older, shorter form applies, which leaves out count, client nonce and qop.
  if (!c->HasQop) return HexDigestTo(hash, JoinParts(text, {k, c->Nonce, h2}), out);
  // The count as 8 lower-case hex digits, whatever case the peer wrote.
  char nc[9];
  Hex8(c->NcValue, nc);
  // The bits give the fixed spelling; the text serves headers whose members were filled in without
  // them.
  std::string_view qop = c->QopBits ? QopView(c->QopBits) : std::string_view(c->Qop);
  return HexDigestTo(hash, JoinParts(text, {k, c->Nonce, std::string_view(nc, 8), c->Cnonce, qop, h2}), out);
}

std::string SipDigestResponseExpected(const SipDigestHeader* c, const char* ha1, const char* uri, const char* method) {
  char out[129];
  uint32_t n = SipDigestComputeResponse(c, out, ha1, uri, method);
  return std::string(out, n);
}

// Fills everything but the URI, the count and the response value, which ResponseText sets per
// request. False means an unknown hash, no UUID or a failed hash, and leaves r partly filled.
bool SipDigestResponsePrepare(SipDigestResponse* r, const SipDigestHeader* challenge, const char* username,
                              const char* password, const char* clientNonce) {
  // Wipes and resets what r held, so neither the challenge nor the texts passed in may belong to
  // r.
  SipDigestResponseFree(r);
  SipDigestHeader& h = r->Header;
  h.Mode = challenge->Mode;
  h.NoScheme = challenge->NoScheme;
  SipDigestHeaderInitAttrs(&h, 0);
  auto text = [&](int32_t ie, std::string_view v) { SipDigestHeaderAddAttr(&h, ie, v.data(), uint32_t(v.size())); };
  text(DIGEST_AUTH_IE_ATTR_REALM, challenge->Realm);
  text(DIGEST_AUTH_IE_ATTR_NONCE, challenge->Nonce);
  // The opaque is sent back unchanged, and only if the challenge had one.
  if (challenge->HasOpaque) text(DIGEST_AUTH_IE_ATTR_OPAQUE, challenge->Opaque);
  text(DIGEST_AUTH_IE_ATTR_USERNAME, username ? username : "");
  DIGEST_AUTH_S_ALGORITHM algorithm =
      challenge->HasAlgorithm ? challenge->Algorithm : DIGEST_AUTH_S_ALGORITHM{0, HASH_TYPE_MD5, 0};
  uint32_t hexLength = SipDigestHashHexLength(algorithm.HashType);
  if (hexLength == 0) return false;
  if (clientNonce) {
    text(DIGEST_AUTH_IE_ATTR_CNONCE, clientNonce);
  } else {
    KER_T_UUID uuid;
    if (!KerUuidCreate(&uuid)) return false;
    uint8_t bytes[16];
    // 16 bytes give a client nonce of 32 hex digits.
    KerUuidToBytes(&uuid, bytes);
    char hex[33];
    hex[KerHexEncode(bytes, sizeof bytes, hex)] = 0;
    text(DIGEST_AUTH_IE_ATTR_CNONCE, hex);
  }
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_ALGORITHM, &algorithm, sizeof algorithm);
  uint32_t qop = DIGEST_AUTH_B_QOP_AUTH, nc = 1;
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_QOP, &qop, 4);
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_NC, &nc, 4);
  if (!challenge->Charset.empty()) {
    int32_t utf8 = DIGEST_AUTH_E_CHARSET_UTF_8;
    SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_CHARSET, &utf8, 4);
  }
  // Reserves the response field at its final size, so the header's length is known before a
  // request is signed and the value can be overwritten in place.
  SipDigestHeaderAddAttr(&h, DIGEST_AUTH_IE_ATTR_RESPONSE, nullptr, hexLength + 1);
  r->NonceCount = 1;
  char ha1[129];
  // Computed once here, so the password itself need not be kept for later requests.
  if (!SipDigestHa1(ha1, algorithm.HashType, h.Realm.c_str(), h.Username.c_str(), password)) return false;
  r->Ha1 = ha1;
  // The stack copy of the key is cleared; a plain memset before return could be optimised away.
  OPENSSL_cleanse(ha1, sizeof ha1);
  return true;
}

// The header, a comma and the URI item with its escapes. The count and the response have fixed
// widths, so the result holds for later requests with the same URI too.
uint32_t SipDigestResponseLength(const SipDigestResponse* r, const char* uri) {
  return SipDigestHeaderLength(&r->Header) + 1 + SipDigestAttrWrite(0, DIGEST_AUTH_E_ATTR_ID_URI, uri, nullptr);
}

namespace {

std::string ResponseText(SipDigestResponse* r, const char* uri, const char* method) {
  SipDigestHeader& h = r->Header;
  if (!h.Attrs.M) return {};
  // Taken and advanced on each call, because the verifying side may demand a strictly increasing
  // count for a nonce. Concurrent calls on one response need a lock outside.
  uint32_t nc = r->NonceCount++;
  h.NcValue = nc;
  h.Nc = FieldText(DIGEST_AUTH_E_ATTR_ID_NC, &nc, 4);
  // The field is overwritten in place, so it matches the member hashed below; otherwise the
  // written count and the response would disagree.
  if (void* ie = KerMessFindIe(h.Attrs.M, DIGEST_AUTH_IE_ATTR_NC)) memcpy(ie, &nc, 4);
  // Kept in the member but not added as a field: it is appended to the text at the end, so
  // repeated calls with other URIs do not pile up fields.
  h.Uri = uri ? uri : "";
  h.HasUri = true;
  char response[129];
  uint32_t n = SipDigestComputeResponse(&h, response, r->Ha1.c_str(), nullptr, method);
  h.Response.assign(response, n);
  h.HasResponse = true;
  if (void* ie = KerMessFindIe(h.Attrs.M, DIGEST_AUTH_IE_ATTR_RESPONSE)) {
    // At most room-1 characters are copied after zeroing, which keeps the NUL: for MD5, 32 digits
    // in 33 bytes.
    uint32_t room = KerIeHeader(ie)->Len;
    memset(ie, 0, room);
    memcpy(ie, response, std::min(n, room ? room - 1 : 0));
  }
  std::string out = WriteFields(&h);
  out += ',';
  AppendItem(out, 0, DIGEST_AUTH_E_ATTR_ID_URI, h.Uri);
  return out;
}

}  // namespace

// Counts a nonce use like SipDigestResponseWrite, so calling both for one request yields two
// different answers. Get the room from SipDigestResponseLength; no NUL is written.
uint32_t SipDigestResponseWriteTo(SipDigestResponse* r, char* buffer, const char* uri, const char* method) {
  std::string out = ResponseText(r, uri, method);
  memcpy(buffer, out.data(), out.size());
  return uint32_t(out.size());
}

std::string SipDigestResponseWrite(SipDigestResponse* r, const char* uri, const char* method) {
  return ResponseText(r, uri, method);
}

void SipDigestResponseClear(SipDigestResponse* response) {
  *response = SipDigestResponse{};
}

// The key is wiped before the object is replaced, since assignment alone may leave its characters
// in memory. SipDigestResponseClear does not wipe.
void SipDigestResponseFree(SipDigestResponse* response) {
  OPENSSL_cleanse(response->Ha1.data(), response->Ha1.size());
  SipDigestHeaderRelease(&response->Header);
  SipDigestResponseClear(response);
}

namespace {

// The text attributes in attribute id order: the field, whether it is present, its text.
struct TextAttr {
  // The id the text is added under. Has and Text name the matching member, so one loop serves the
  // seven text attributes.
  int32_t Ie;
  bool SipDigestHeader::*Has;
  const char* (*Text)(const SipDigestHeader*);
};
const TextAttr kTextAttrs[] = {
    {DIGEST_AUTH_IE_ATTR_REALM, &SipDigestHeader::HasRealm, [](const SipDigestHeader* h) { return h->Realm.c_str(); }},
    {DIGEST_AUTH_IE_ATTR_NONCE, &SipDigestHeader::HasNonce, [](const SipDigestHeader* h) { return h->Nonce.c_str(); }},
    {DIGEST_AUTH_IE_ATTR_OPAQUE, &SipDigestHeader::HasOpaque, [](const SipDigestHeader* h) { return h->Opaque.c_str(); }},
    {DIGEST_AUTH_IE_ATTR_USERNAME, &SipDigestHeader::HasUsername,
     [](const SipDigestHeader* h) { return h->Username.c_str(); }},
    {DIGEST_AUTH_IE_ATTR_URI, &SipDigestHeader::HasUri, [](const SipDigestHeader* h) { return h->Uri.c_str(); }},
    {DIGEST_AUTH_IE_ATTR_RESPONSE, &SipDigestHeader::HasResponse,
     [](const SipDigestHeader* h) { return h->Response.c_str(); }},
    {DIGEST_AUTH_IE_ATTR_CNONCE, &SipDigestHeader::HasCnonce, [](const SipDigestHeader* h) { return h->Cnonce.c_str(); }},
};

void AddInt(KerMess** slot, int32_t id, int32_t v) { KerMessAddIe(slot, &v, id, sizeof v); }

}  // namespace

// Appends the header's attributes to a message from the members, not from its fields, so it also
// works for headers filled in directly.
void SipDigestHeaderAddIes(const SipDigestHeader* h, KerMess** slot) {
  for (const TextAttr& t : kTextAttrs)
    if (h->*t.Has) KerMessAddStr(slot, t.Ie, t.Text(h));
  if (h->HasQop) AddInt(slot, DIGEST_AUTH_IE_ATTR_QOP, int32_t(h->QopBits));
  if (h->HasNc) AddInt(slot, DIGEST_AUTH_IE_ATTR_NC, int32_t(h->NcValue));
  if (!h->Charset.empty()) AddInt(slot, DIGEST_AUTH_IE_ATTR_CHARSET, DIGEST_AUTH_E_CHARSET_UTF_8);
  // The mask, not the value, decides, so a stale given as false is passed on as 0 rather than
  // dropped.
  if (h->AttrMask & (1u << DIGEST_AUTH_E_ATTR_ID_STALE)) AddInt(slot, DIGEST_AUTH_IE_ATTR_STALE, h->Stale ? 1 : 0);
  if (h->HasAlgorithm) KerMessAddIe(slot, &h->Algorithm, DIGEST_AUTH_IE_ATTR_ALGORITHM, sizeof h->Algorithm);
  if (h->AttrMask & (1u << DIGEST_AUTH_E_ATTR_ID_USERHASH))
    AddInt(slot, DIGEST_AUTH_IE_ATTR_USERHASH, h->Userhash ? 1 : 0);
}

// The reverse of SipDigestHeaderAddIes. Mode, NoScheme and Column are kept and the rest is
// rebuilt. m must not be the header's own field message, which is let go first.
void SipDigestHeaderFromIes(SipDigestHeader* h, KerMess* m) {
  SipDigestHeaderInitAttrs(h, h->Column);
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    int32_t type = int32_t(KerIeHeader(ie)->Type);
    int32_t id = type - DIGEST_AUTH_IE_ATTR_REALM;
    // Fields of other kinds are skipped; of a repeated attribute the first one counts.
    if (id < 0 || id > DIGEST_AUTH_E_ATTR_ID_USERHASH || (h->AttrMask & (1u << id))) continue;
    uint32_t len = KerIeHeader(ie)->Len;
    // A value too short for its type is left out, as it would otherwise be read as 0 or as the
    // default algorithm.
    if (!IsTextAttr(id) && len < (id == DIGEST_AUTH_E_ATTR_ID_ALGORITHM ? sizeof(DIGEST_AUTH_S_ALGORITHM) : 4u)) continue;
    if (id == DIGEST_AUTH_E_ATTR_ID_QOP && U32Of(ie, len) == 0) continue;
    if (id == DIGEST_AUTH_E_ATTR_ID_CHARSET && U32Of(ie, len) != DIGEST_AUTH_E_CHARSET_UTF_8) continue;
    SipDigestHeaderAddAttr(h, type, ie, IsTextAttr(id) ? uint32_t(strnlen(static_cast<const char*>(ie), len)) : len);
  }
  // Says only that the fields were taken over; required attributes are not checked here.
  h->Result = DIGEST_AUTH_E_RESULT_OK;
}
