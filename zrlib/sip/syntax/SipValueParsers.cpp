#include "zrlib/sip/syntax/SipValueParsers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

enum : uint32_t {
  F_UNASSIGNED = BNF_PARSER_B_CHAR_FLAGS_UNASSIGNED,
  F_NUL = BNF_PARSER_B_CHAR_FLAGS_NUL,
  F_CTL = BNF_PARSER_B_CHAR_FLAGS_CTL,
  F_ALPHA = BNF_PARSER_B_CHAR_FLAGS_ALPHA | BNF_PARSER_B_CHAR_FLAGS_HEXALPHA,
  F_HEXALPHA = BNF_PARSER_B_CHAR_FLAGS_HEXALPHA,
  F_DIGIT = BNF_PARSER_B_CHAR_FLAGS_DIGIT,
  F_PERCENT = BNF_PARSER_B_CHAR_FLAGS_PERCENT,
  F_MARK = BNF_PARSER_B_CHAR_FLAGS_MARK,
  F_SEMICOLON = BNF_PARSER_B_CHAR_FLAGS_SEMICOLON,
  F_SLASH = BNF_PARSER_B_CHAR_FLAGS_SLASH,
  F_QMARK = BNF_PARSER_B_CHAR_FLAGS_QMARK,
  F_COLON = BNF_PARSER_B_CHAR_FLAGS_COLON,
  F_AMPERSAND = BNF_PARSER_B_CHAR_FLAGS_AMPERSAND,
  F_EQUAL = BNF_PARSER_B_CHAR_FLAGS_EQUAL,
  F_PLUS = BNF_PARSER_B_CHAR_FLAGS_PLUSSIGN,
  F_DOLLAR = BNF_PARSER_B_CHAR_FLAGS_DOLLAR,
  F_COMMA = BNF_PARSER_B_CHAR_FLAGS_COMMA,
  F_MINUS = BNF_PARSER_B_CHAR_FLAGS_MINUSSIGN,
  F_DOT = BNF_PARSER_B_CHAR_FLAGS_DOT,
  F_ABRACKET = BNF_PARSER_B_CHAR_FLAGS_ABRACKET,
  F_RBRACKET = BNF_PARSER_B_CHAR_FLAGS_RBRACKET,
  F_SBRACKET = BNF_PARSER_B_CHAR_FLAGS_SBRACKET,
  F_CBRACKET = BNF_PARSER_B_CHAR_FLAGS_CBRACKET,
  F_SQUOTE = BNF_PARSER_B_CHAR_FLAGS_SQUOTE,
  F_DQUOTE = BNF_PARSER_B_CHAR_FLAGS_DQUOTE,
  F_BACKSLASH = BNF_PARSER_B_CHAR_FLAGS_BACKSLASH,
  F_UTF8 = BNF_PARSER_B_CHAR_FLAGS_UTF8,
  F_ALL = 0x7FFFFFFF,
};

constexpr uint32_t kWs = BNF_MASK_WS;
constexpr uint32_t kToken = BNF_MASK_TOKEN;
constexpr uint32_t kWord = kToken | F_SLASH | F_QMARK | F_COLON | F_ABRACKET | F_RBRACKET | F_SBRACKET |
                           F_CBRACKET | F_DQUOTE | F_BACKSLASH;
constexpr uint32_t kHostChars = F_ALPHA | F_DIGIT | F_MINUS | F_DOT;
constexpr uint32_t kMarks = F_MARK | F_RBRACKET;
constexpr uint32_t kUser = F_ALPHA | F_DIGIT | F_PERCENT | kMarks | F_SEMICOLON | F_SLASH | F_QMARK |
                           F_AMPERSAND | F_EQUAL | F_PLUS | F_DOLLAR | F_COMMA | F_MINUS | F_DOT;
constexpr uint32_t kPassword = kUser & ~(F_SEMICOLON | F_SLASH | F_QMARK);
constexpr uint32_t kUriParam = F_ALPHA | F_DIGIT | F_PERCENT | kMarks | F_SBRACKET | F_SLASH | F_COLON |
                               F_AMPERSAND | F_PLUS | F_DOLLAR | F_MINUS | F_DOT;
constexpr uint32_t kUriHeader = F_ALPHA | F_DIGIT | F_PERCENT | kMarks | F_SBRACKET | F_SLASH | F_QMARK |
                                F_COLON | F_PLUS | F_DOLLAR | F_MINUS | F_DOT;
constexpr uint32_t kOpaque = F_ALL & ~(kWs | F_CTL | F_NUL | F_ABRACKET | F_CBRACKET | F_UNASSIGNED |
                                       F_SQUOTE | F_DQUOTE | F_BACKSLASH | F_UTF8);
constexpr uint32_t kParamValue = kToken | F_COLON | F_SBRACKET;
constexpr uint32_t kIpv6Chars = F_HEXALPHA | F_DIGIT | F_COLON | F_DOT;
constexpr char kMagicCookie[] = "z9hG4bK";

int Fail(BnfParser* p, int32_t r) {
  p->Result = r;
  return r;
}

// The result a buffer operation left, or the given one.
int Failed(BnfParser* p, int32_t otherwise) {
  return Fail(p, p->Result ? p->Result : otherwise);
}

uint32_t Cls(BnfParser* p, int c) {
  return c < 0 ? 0 : p->CharClass[uint8_t(c)];
}

void AddText(BnfParser* p, int32_t id, const char* text, uint32_t len) {
  auto* d = static_cast<char*>(KerMsgCursorAdd(&p->Cursor, nullptr, id, len + 1));
  memcpy(d, text, len);
  d[len] = 0;
}

void AddBuf(BnfParser* p, int32_t id, const BnfTokenBuf* b) {
  AddText(p, id, b->Data, b->Len);
}

// A record in a field of the open container, updated after its later siblings were added.
void StoreChild(BnfParser* p, int32_t id, const void* data, uint32_t len) {
  void* ie = KerIeFindChild(KerMsgCursorContainer(&p->Cursor), id);
  if (ie) memcpy(ie, data, len);
}

int NameIs(KerStrSlice s, const char* name) {
  uint32_t n = uint32_t(strlen(name));
  return s.len == n && SipVocabEqual(s.ptr, name, n);
}

void AddSlice(BnfParser* p, int32_t id, KerStrSlice s) {
  AddText(p, id, s.ptr, uint32_t(s.len));
}

KerStrSlice Slice(const BnfTokenBuf* b) {
  return KerStrSliceOf(b->Data, b->Len);
}

void SkipWs(BnfTokenBuf* v) {
  BnfSkipClass(v, kWs);
}

int AtEndAfterWs(BnfTokenBuf* v) {
  SkipWs(v);
  return BnfAtEnd(v);
}

// A whole unsigned number of a slice (up to 4294967289).
int SliceUint(KerStrSlice s, uint32_t* out) {
  BnfTokenBuf b{nullptr, const_cast<char*>(s.ptr), uint32_t(s.len), 0, uint32_t(s.len), uint32_t(s.len)};
  return BnfReadUint(&b, out) && BnfAtEnd(&b);
}

// A parameter as read: name and value are slices of the header value, a quoted value the text
// unquoted into Scratch (valid until Scratch is used again).
struct Param {
  KerStrSlice Name;
  KerStrSlice Value;
  int Has;  // "=" value present
};

// ";" name ["=" value]. 1 read, 0 no parameter, -1 bad.
int ReadParam(BnfParser* p, BnfTokenBuf* v, Param* out) {
  out->Has = 0;
  out->Value = KerStrSliceOf("", 0);
  if (!BnfReadCharSws(v, ';')) return 0;
  out->Name = BnfTokenView(v, kToken);
  if (out->Name.len == 0) {
    Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
    return -1;
  }
  if (!BnfReadCharSws(v, '=')) return 1;
  out->Has = 1;
  if (BnfPeek(v) == '"') {
    if (!BnfTokenReadQuoted(v, &p->Scratch)) return -1;
    out->Value = BnfTokenSlice(&p->Scratch);
    return 1;
  }
  out->Value = BnfTokenView(v, kParamValue);
  if (out->Value.len == 0) {
    Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
    return -1;
  }
  return 1;
}

// Reads and ignores parameters; 0, or the failure.
int SkipParams(BnfParser* p, BnfTokenBuf* v) {
  Param prm;
  int r;
  while ((r = ReadParam(p, v, &prm)) > 0) {
  }
  return r < 0 ? Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR) : 0;
}

// Moves past a list separator; 1 when another element follows.
int NextElement(BnfTokenBuf* v) {
  return BnfReadCharSws(v, ',');
}

int HostNameValid(const char* t, uint32_t n) {
  if (n == 0) return 0;
  if (t[n - 1] == '.') --n;
  if (n == 0) return 0;
  uint32_t labelStart = 0;
  for (uint32_t i = 0; i <= n; ++i) {
    if (i < n && t[i] != '.') continue;
    if (i == labelStart) return 0;  // empty label
    char first = t[labelStart];
    bool alnum = (first >= '0' && first <= '9') || ((first | 32) >= 'a' && (first | 32) <= 'z');
    if (!alnum) return 0;
    if (i == n && !((first | 32) >= 'a' && (first | 32) <= 'z')) return 0;  // last label: a letter first
    labelStart = i + 1;
  }
  return 1;
}

// The host text at the reader: "[" ... "]" or host characters. Empty when neither.
KerStrSlice ReadHostText(BnfParser* p, BnfTokenBuf* v) {
  uint32_t start = v->Pos;
  if (BnfPeek(v) == '[') {
    ++v->Pos;
    while (Cls(p, BnfPeek(v)) & kIpv6Chars) ++v->Pos;
    if (!BnfReadChar(v, ']')) v->Pos = start + 1;  // the host parser reports the missing bracket
    return KerStrSliceOf(v->Data + start, v->Pos - start);
  }
  BnfSkipClass(v, kHostChars);
  return KerStrSliceOf(v->Data + start, v->Pos - start);
}

// ---- addresses ----

// Display name, then the URI in IE 531 (angle brackets when there is a display name or a "<").
int ParseAddressInto(BnfParser* p, BnfTokenBuf* v) {
  SkipWs(v);
  bool display = false;
  if (BnfPeek(v) == '"') {
    if (!BnfTokenReadQuoted(v, &p->Scratch)) return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_QUOTED_STRING);
    display = true;
    if (p->Scratch.Len) AddBuf(p, SIP_IE_MSG_DISPLAY_NAME, &p->Scratch);
  } else if (BnfLookAhead(v, '<', kToken | kWs)) {
    uint32_t start = v->Pos;
    while (v->Data[v->Pos] != '<') ++v->Pos;
    display = true;
    if (v->Pos > start) AddText(p, SIP_IE_MSG_DISPLAY_NAME, v->Data + start, v->Pos - start);
  }
  KerMsgCursorOpen(&p->Cursor, SIP_IE_MSG_URI);
  SIP_S_MSG_URI_BASE base;
  SipUriBaseInit(&base, -1);
  KerMsgCursorAdd(&p->Cursor, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  int rc = 0;
  if (display && !BnfReadCharSws(v, '<')) rc = Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  if (!rc) rc = SipParseUri(p, v, display);
  if (!rc && display && !BnfReadCharSws(v, '>')) rc = Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  if (rc) {
    KerMsgCursorRemoveContainer(&p->Cursor);
    return rc;
  }
  KerMsgCursorLeave(&p->Cursor, 1);
  return 0;
}

// Opens the header's container and reads an address into it; on failure nothing is left.
int OpenAddress(BnfParser* p, BnfTokenBuf* v, uint32_t ieId) {
  KerMsgCursorOpen(&p->Cursor, int32_t(ieId));
  int rc = ParseAddressInto(p, v);
  if (rc) KerMsgCursorRemoveContainer(&p->Cursor);
  return rc;
}

int Drop(BnfParser* p, int rc) {
  KerMsgCursorRemoveContainer(&p->Cursor);
  return rc ? rc : Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
}

// An address header with one parameter kept as a text field (tagParam null: none kept).
int ParseAddressWithParam(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d, const char* tagParam,
                          int32_t tagIe, int strictEnd) {
  int rc = OpenAddress(p, v, d->IeId);
  if (rc) return rc;
  Param prm;
  int r;
  while ((r = ReadParam(p, v, &prm)) > 0)
    if (tagParam && NameIs(prm.Name, tagParam)) AddSlice(p, tagIe, prm.Value);
  if (r < 0) return Drop(p, p->Result);
  if (strictEnd && !AtEndAfterWs(v)) return Drop(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  KerMsgCursorLeave(&p->Cursor, 1);
  return 0;
}

// ---- sets ----

template <typename Rec>
Rec* SetField(BnfParser* p, uint32_t ieId) {
  void* ie = KerMsgCursorFind(&p->Cursor, int32_t(ieId));
  if (!ie) {
    ie = KerMsgCursorAdd(&p->Cursor, nullptr, int32_t(ieId), sizeof(Rec));
    memset(ie, 0, sizeof(Rec));
  }
  return static_cast<Rec*>(ie);
}

int ParseBitSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d, int32_t vocab, char sep) {
  uint64_t bits = 0;
  while (!BnfAtEnd(v)) {
    int32_t n = SipVocabLookup(vocab, BnfTokenView(v, kToken));
    if (n >= 0 && n < 64) bits |= uint64_t(1) << n;
    if (!BnfReadCharSws(v, sep)) break;
  }
  if (vocab == SIP_VOCAB_OPTION_TAG) {
    auto* rec = SetField<SIP_S_MSG_OPTION_TAG>(p, d->IeId);
    rec->Part1 |= uint32_t(bits);
    rec->Part2 |= uint32_t(bits >> 32);
  } else {
    *SetField<uint32_t>(p, d->IeId) |= uint32_t(bits);
  }
  return 0;
}

// IPv6 text, also with the last 32 bits in dotted IPv4 form (::ffff:192.0.2.1).
int Ipv6FromText(NET_S_IP_ADDR* ip, const char* text, uint32_t len) {
  const char* colon = static_cast<const char*>(memrchr(text, ':', len));
  if (!colon || !memchr(colon, '.', len - uint32_t(colon - text)))
    return NetAddrFromTextV6(ip, text, int32_t(len));
  NET_S_IP_ADDR v4{};
  uint32_t tail = len - uint32_t(colon + 1 - text);
  if (tail < 7 || !NetAddrFromTextV4(&v4, colon + 1, int32_t(tail))) return 0;
  uint32_t number;  // the address as a host-order number, as NetAddrSetV4 keeps it
  memcpy(&number, v4.Spec.Bytes, 4);
  char buf[64];
  uint32_t head = uint32_t(colon + 1 - text);
  if (head + 10 > sizeof buf) return 0;
  memcpy(buf, text, head);
  int n = snprintf(buf + head, sizeof buf - head, "%x:%x", number >> 16, number & 0xFFFF);
  return NetAddrFromTextV6(ip, buf, int32_t(head + uint32_t(n)));
}

}  // namespace

// ---- URI and host ----

int SipParseHost(BnfParser* p, KerStrSlice host, NET_S_TCPUDP_ADDR* addr, int32_t textId) {
  NET_S_IP_ADDR ip{};  // the parsers leave unused address bytes as they are
  if (host.len && host.ptr[0] == '[') {
    if (host.len < 3 || host.ptr[host.len - 1] != ']')
      return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_IPV6);
    for (uint32_t i = 1; i + 1 < host.len; ++i)
      if (!(Cls(p, uint8_t(host.ptr[i])) & kIpv6Chars))
        return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_IPV6);
    if (!Ipv6FromText(&ip, host.ptr + 1, host.len - 2))
      return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_IPV6);
    addr->Ip = ip;
    AddText(p, textId, host.ptr + 1, host.len - 2);
    return 0;
  }
  for (uint32_t i = 0; i < host.len; ++i)
    if (!(Cls(p, uint8_t(host.ptr[i])) & kHostChars))
      return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_HOST);
  // An IPv4 literal starts with a digit in every form the address parser takes: a host name that
  // does not is not offered to it.
  if (host.len && host.ptr[0] >= '0' && host.ptr[0] <= '9' &&
      NetAddrFromTextV4(&ip, host.ptr, int32_t(host.len))) {
    addr->Ip = ip;
  } else if (!HostNameValid(host.ptr, host.len)) {
    return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_HOST);
  }
  AddText(p, textId, host.ptr, host.len);
  return 0;
}

namespace {

int UriParams(BnfParser* p, BnfTokenBuf* v, SIP_S_MSG_URI_BASE* base) {
  std::string other;
  while (BnfPeek(v) == ';') {
    uint32_t start = v->Pos++;
    KerStrSlice name, value = KerStrSliceOf("", 0);
    if (!BnfTokenViewEscaped(v, kUriParam, &p->Word, &name))
      return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
    if (name.len == 0) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
    bool has = BnfReadChar(v, '=');
    if (has && (!BnfTokenViewEscaped(v, kUriParam, &p->Scratch, &value) || value.len == 0))
      return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
    int32_t which = SipVocabLookup(SIP_VOCAB_URI_PARAM, name);
    uint32_t n;
    NET_S_TCPUDP_ADDR maddr{};
    switch (which) {
      case SIP_E_MSG_URI_PARAM_TRANSPORT:
        if (!has) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
        base->Transport = SipVocabLookup(SIP_VOCAB_TRANSPORT, value);
        break;
      case SIP_E_MSG_URI_PARAM_TTL:
        if (!has || !SliceUint(value, &n) || n < 1 || n > 255)
          return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
        base->Ttl = int32_t(n);
        break;
      case SIP_E_MSG_URI_PARAM_MADDR:
        if (!has || SipParseHost(p, value, &maddr, SIP_IE_MSG_MADDR))
          return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
        base->McastAddr = maddr.Ip;
        break;
      case SIP_E_MSG_URI_PARAM_LR:
        if (has) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
        base->Lr = true;
        break;
      default:  // kept as written, so that the URI is written back whole
        other.append(v->Data + start, v->Pos - start);
        break;
    }
  }
  if (!other.empty()) AddText(p, SIP_IE_MSG_URI_OTHER_PARAMS, other.data(), uint32_t(other.size()));
  return 0;
}

int UriHeaders(BnfParser* p, BnfTokenBuf* v) {
  if (!BnfReadChar(v, '?')) return 0;
  do {
    if (!BnfTokenReadEscaped(v, kUriHeader, &p->Word) || p->Word.Len == 0 || !BnfReadChar(v, '='))
      return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
    // A URI inside an embedded header reads its own headers past: the parameter buffer is busy.
    BnfTokenBuf* value = p->NestedHeaders ? &p->Scratch : &p->Param;
    if (!BnfTokenReadEscaped(v, kUriHeader, value))
      return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_PARAM);
    const SipHeaderDesc* d = SipHeaderDescByName(Slice(&p->Word));
    if (d->Parse && !p->NestedHeaders) {
      p->NestedHeaders = 1;
      SkipWs(value);
      d->Parse(p, value, d);
      p->NestedHeaders = 0;
      p->Result = 0;
    }
  } while (BnfReadChar(v, '&'));
  return 0;
}

}  // namespace

int SipParseUri(BnfParser* p, BnfTokenBuf* v, int readParams) {
  SIP_S_MSG_URI_BASE base;
  SipUriBaseInit(&base, -1);
  uint32_t start = v->Pos;
  if (!(Cls(p, BnfPeek(v)) & F_ALPHA)) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_SCHEME);
  BnfSkipClass(v, F_ALPHA | F_DIGIT | F_PLUS | F_MINUS | F_DOT);
  KerStrSlice scheme = KerStrSliceOf(v->Data + start, v->Pos - start);
  if (!BnfReadChar(v, ':')) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_SCHEME);
  base.Scheme = SipVocabLookup(SIP_VOCAB_URI_SCHEME, scheme);
  if (base.Scheme < 0) {
    AddText(p, SIP_IE_MSG_SCHEME, scheme.ptr, scheme.len);
    if (!BnfTokenReadEscaped(v, kOpaque, &p->Scratch))
      return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_SCHEME);
    AddBuf(p, SIP_IE_MSG_ABSOLUTE_URI, &p->Scratch);
    StoreChild(p, SIP_IE_MSG_URI_BASE, &base, sizeof base);
    return 0;
  }
  if (BnfLookAhead(v, '@', kUser | F_COLON)) {
    KerStrSlice user, password;
    if (!BnfTokenViewEscaped(v, kUser, &p->Scratch, &user))
      return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_HOST);
    if (user.len > 199) return Fail(p, SIP_E_MSG_PARSER_RESULT_TOKEN_TOO_LONG);
    AddSlice(p, SIP_IE_MSG_USER_INFO, user);
    if (BnfReadChar(v, ':') && !BnfTokenViewEscaped(v, kPassword, &p->Scratch, &password))
      return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_HOST);
    if (!BnfReadChar(v, '@')) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_HOST);
  }
  KerStrSlice host = ReadHostText(p, v);
  if (int rc = SipParseHost(p, host, &base.HostAddr, SIP_IE_MSG_HOST_NAME)) return rc;
  if (BnfReadChar(v, ':')) {
    uint32_t port;
    if (!BnfReadUint(v, &port) || port > 65535) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_URI_HOST);
    base.HostAddr.Port = port;
  }
  if (readParams) {
    if (int rc = UriParams(p, v, &base)) return rc;
    if (int rc = UriHeaders(p, v)) return rc;
  }
  StoreChild(p, SIP_IE_MSG_URI_BASE, &base, sizeof base);
  return 0;
}

// ---- parse kinds ----

int SipParseWholeValue(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  AddText(p, int32_t(d->IeId), v->Data + v->Pos, v->Len - v->Pos);
  return 0;
}

int SipParsePrintable(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  for (uint32_t i = v->Pos; i < v->Len; ++i)
    if (Cls(p, uint8_t(v->Data[i])) & (F_NUL | F_CTL)) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  return SipParseWholeValue(p, v, d);
}

int SipParseCallId(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  KerStrSlice id = BnfTokenView(v, kWord | BNF_PARSER_B_CHAR_FLAGS_ATSIGN);
  if (id.len == 0 || !AtEndAfterWs(v)) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  AddSlice(p, int32_t(d->IeId), id);
  return 0;
}

int SipParseNumber(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  uint32_t n;
  if (!BnfReadUint(v, &n) || !AtEndAfterWs(v)) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  KerMsgCursorAdd(&p->Cursor, &n, int32_t(d->IeId), sizeof n);
  return 0;
}

int SipParseContentType(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  const uint32_t start = v->Pos;
  KerStrSlice type = BnfTokenView(v, BNF_MASK_TOKEN_SLASH);
  if (!AtEndAfterWs(v)) {
    // Parameters: the type stays unnamed, the value goes on as written (without trailing blanks).
    uint32_t end = v->Len;
    while (end > start && (v->Data[end - 1] == ' ' || v->Data[end - 1] == '\t')) --end;
    AddText(p, SIP_IE_MSG_HF_CONTENT_TYPE_TEXT, v->Data + start, end - start);
    return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  }
  int32_t t = SipVocabLookup(SIP_VOCAB_CONTENT_TYPE, type);
  KerMsgCursorAdd(&p->Cursor, &t, int32_t(d->IeId), sizeof t);
  return 0;
}

int SipParsePriority(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  KerStrSlice word = BnfTokenView(v, kToken);
  if (word.len == 0) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  int32_t t = SipVocabLookup(SIP_VOCAB_PRIORITY, word);
  KerMsgCursorAdd(&p->Cursor, &t, int32_t(d->IeId), sizeof t);
  return 0;
}

int SipParseAcceptSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  uint32_t bits = 0;
  while (!BnfAtEnd(v)) {
    int32_t n = SipVocabLookup(SIP_VOCAB_CONTENT_TYPE, BnfTokenView(v, BNF_MASK_TOKEN_SLASH));
    if (n >= 0) bits |= 1u << n;
    while (!BnfAtEnd(v) && BnfPeek(v) != ',') ++v->Pos;  // parameters (q=...) are not kept
    if (!BnfReadCharSws(v, ',')) break;
  }
  SetField<SIP_S_MSG_ACCEPT>(p, d->IeId)->Part1 |= bits;
  return 0;
}

int SipParseMethodSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  return ParseBitSet(p, v, d, SIP_VOCAB_METHOD, ',');
}

int SipParseEventSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  return ParseBitSet(p, v, d, SIP_VOCAB_EVENT, ',');
}

int SipParseOptionTagSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  return ParseBitSet(p, v, d, SIP_VOCAB_OPTION_TAG, ',');
}

int SipParsePrivacySet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  return ParseBitSet(p, v, d, SIP_VOCAB_PRIVACY, ';');
}

int SipParseCSeq(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  SIP_S_MSG_CSEQ rec;
  if (!BnfReadUint(v, &rec.Sequence) || !(Cls(p, BnfPeek(v)) & kWs))
    return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  SkipWs(v);
  KerStrSlice method = BnfTokenView(v, kToken);
  if (method.len == 0) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  rec.Method = SipVocabLookup(SIP_VOCAB_METHOD, method);
  KerMsgCursorAdd(&p->Cursor, &rec, int32_t(d->IeId), sizeof rec);
  if (rec.Method < 0) AddSlice(p, SIP_IE_MSG_HF_CSEQ_METHOD, method);
  return 0;
}

int SipParseEvent(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  KerStrSlice name = BnfTokenView(v, kToken & ~F_DOT);
  if (name.len == 0) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  int32_t event = SipVocabLookup(SIP_VOCAB_EVENT, name);
  uint32_t templates = 0;
  while (BnfReadChar(v, '.')) {
    int32_t t = SipVocabLookup(SIP_VOCAB_EVENT, BnfTokenView(v, kToken & ~F_DOT));
    if (t >= 0) templates |= 1u << t;
  }
  std::string id;
  Param prm;
  int r;
  while ((r = ReadParam(p, v, &prm)) > 0)
    if (NameIs(prm.Name, "id")) id.assign(prm.Value.ptr, prm.Value.len);
  if (r < 0 || !AtEndAfterWs(v)) return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  auto* rec = static_cast<SIP_S_MSG_EVENT*>(
      KerMsgCursorAdd(&p->Cursor, nullptr, int32_t(d->IeId), SIP_EVENT_HEAD + uint32_t(id.size()) + 1));
  rec->Event = event;
  rec->Templates = templates;
  memcpy(rec->Id, id.c_str(), id.size() + 1);
  return 0;
}

int SipParseReasonList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  do {
    int32_t protocol = SipVocabLookup(SIP_VOCAB_REASON_PROTOCOL, BnfTokenView(v, kToken));
    int32_t cause = -1;
    std::string text;
    Param prm;
    int r;
    while ((r = ReadParam(p, v, &prm)) > 0) {
      uint32_t n;
      if (NameIs(prm.Name, "cause")) {
        if (!SliceUint(prm.Value, &n) || n > INT32_MAX) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
        cause = int32_t(n);
      } else if (NameIs(prm.Name, "text")) {
        text.assign(prm.Value.ptr, prm.Value.len);
      }
    }
    if (r < 0) return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
    auto* rec = static_cast<SIP_S_MSG_REASON*>(
        KerMsgCursorAdd(&p->Cursor, nullptr, int32_t(d->IeId), SIP_REASON_HEAD + uint32_t(text.size()) + 1));
    rec->Protocol = protocol;
    rec->Cause = cause;
    memcpy(rec->Text, text.c_str(), text.size() + 1);
  } while (NextElement(v));
  return 0;
}

int SipParseSubscState(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  SIP_S_MSG_SUBSC_STATE rec{SipVocabLookup(SIP_VOCAB_SUBSC_STATE, BnfTokenView(v, kToken)), -1, -1, -1};
  Param prm;
  int r;
  while ((r = ReadParam(p, v, &prm)) > 0) {
    uint32_t n;
    int32_t which = SipVocabLookup(SIP_VOCAB_SUBSC_PARAM, prm.Name);
    if (which == SIP_E_MSG_SUBSC_PARAM_REASON) {
      rec.Reason = SipVocabLookup(SIP_VOCAB_SUBSC_REASON, prm.Value);
    } else if (which >= 0) {
      if (!SliceUint(prm.Value, &n) || n > INT32_MAX) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
      (which == SIP_E_MSG_SUBSC_PARAM_EXPIRES ? rec.Expires : rec.RetryAfter) = int32_t(n);
    }
  }
  if (r < 0 || !AtEndAfterWs(v)) return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  KerMsgCursorAdd(&p->Cursor, &rec, int32_t(d->IeId), sizeof rec);
  return 0;
}

int SipParseFromTo(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  return ParseAddressWithParam(p, v, d, "tag", SIP_IE_MSG_TAG, 1);
}

int SipParseReferredBy(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  return ParseAddressWithParam(p, v, d, "cid", SIP_IE_MSG_CID, 0);
}

int SipParseAddress(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  return ParseAddressWithParam(p, v, d, nullptr, 0, 0);
}

namespace {

int ContactParams(BnfParser* p, BnfTokenBuf* v) {
  SIP_S_MSG_CONTACT_BASE cb{};  // padding too: fields travel between nodes and into traces
  SipContactBaseInit(&cb);
  Param prm;
  int r;
  while ((r = ReadParam(p, v, &prm)) > 0) {
    int32_t which = SipVocabLookup(SIP_VOCAB_CONTACT_PARAM, prm.Name);
    if (which == SIP_E_MSG_CONTACT_PARAM_Q) {
      // strtod needs the text ended: the value is a slice of the header line.
      std::string text(prm.Value.ptr, prm.Value.len);
      char* end = nullptr;
      double q = prm.Has ? strtod(text.c_str(), &end) : NAN;
      if (!prm.Has || end != text.c_str() + text.size() || !std::isfinite(q) || q < 0)
        return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
      cb.Q = q;
    } else if (which == SIP_E_MSG_CONTACT_PARAM_EXPIRES) {
      uint32_t n;
      if (!prm.Has || !SliceUint(prm.Value, &n)) return Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
      cb.Expires = n > INT32_MAX ? INT32_MAX : int32_t(n);
    } else if (which == SIP_E_MSG_CONTACT_PARAM_SIP_INSTANCE) {
      static const char kPrefix[] = "<urn:uuid:";
      const uint32_t pre = sizeof kPrefix - 1;
      KER_T_UUID uuid;
      const KerStrSlice s = prm.Value;
      if (s.len > pre + 1 && memcmp(s.ptr, kPrefix, pre) == 0 && s.ptr[s.len - 1] == '>' &&
          KerUuidParse(s.ptr + pre, int32_t(s.len - pre - 1), &uuid)) {
        SIP_S_MSG_SIP_INSTANCE inst;
        KerUuidToBytes(&uuid, inst.Uuid);
        KerMsgCursorAdd(&p->Cursor, &inst, SIP_IE_MSG_SIP_INSTANCE, sizeof inst);
      }
    }
  }
  if (r < 0) return Failed(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
  StoreChild(p, SIP_IE_MSG_CONTACT_BASE, &cb, sizeof cb);
  return 0;
}

}  // namespace

int SipParseContactList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  if (BnfPeek(v) == '*') {
    uint32_t save = v->Pos++;
    if (AtEndAfterWs(v)) {
      KerMsgCursorOpen(&p->Cursor, int32_t(d->IeId));
      SIP_S_MSG_CONTACT_BASE cb{};  // padding too: fields travel between nodes and into traces
      SipContactBaseInit(&cb);
      KerMsgCursorAdd(&p->Cursor, &cb, SIP_IE_MSG_CONTACT_BASE, sizeof cb);
      KerMsgCursorOpen(&p->Cursor, SIP_IE_MSG_URI);
      SIP_S_MSG_URI_BASE base;
      SipUriBaseInit(&base, -1);
      KerMsgCursorAdd(&p->Cursor, &base, SIP_IE_MSG_URI_BASE, sizeof base);
      AddText(p, SIP_IE_MSG_HOST_NAME, "*", 1);
      KerMsgCursorLeave(&p->Cursor, 2);
      return 0;
    }
    v->Pos = save;
  }
  do {
    if (int rc = OpenAddress(p, v, d->IeId)) return rc;
    SIP_S_MSG_CONTACT_BASE cb{};  // padding too: fields travel between nodes and into traces
    SipContactBaseInit(&cb);
    KerMsgCursorAdd(&p->Cursor, &cb, SIP_IE_MSG_CONTACT_BASE, sizeof cb);
    if (int rc = ContactParams(p, v)) return Drop(p, rc);
    SkipWs(v);
    if (!BnfAtEnd(v) && BnfPeek(v) != ',') return Drop(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
    KerMsgCursorLeave(&p->Cursor, 1);
  } while (NextElement(v));
  return 0;
}

int SipParseAddressList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  do {
    if (int rc = OpenAddress(p, v, d->IeId)) return rc;
    KerMsgCursorLeave(&p->Cursor, 1);
  } while (NextElement(v));
  return 0;
}

int SipParseRouteList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  bool first = d->Hf == SIP_E_MSG_HF_RECORD_ROUTE;
  do {
    KerMsgCursorOpen(&p->Cursor, int32_t(d->IeId));
    if (first) {
      void* raw = KerMsgCursorAdd(&p->Cursor, nullptr, SIP_IE_MSG_HF_INNER_TEXT, v->Len - v->Pos);
      memcpy(raw, v->Data + v->Pos, v->Len - v->Pos);
      first = false;
    }
    if (int rc = ParseAddressInto(p, v)) return Drop(p, rc);
    if (int rc = SkipParams(p, v)) return Drop(p, rc);
    KerMsgCursorLeave(&p->Cursor, 1);
  } while (NextElement(v));
  return 0;
}

int SipParseReplaces(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  KerMsgCursorOpen(&p->Cursor, int32_t(d->IeId));
  KerStrSlice callId = BnfTokenView(v, kWord | BNF_PARSER_B_CHAR_FLAGS_ATSIGN);
  if (callId.len == 0) return Drop(p, p->Result);
  AddSlice(p, SIP_IE_MSG_HF_CALL_ID, callId);
  Param prm;
  int r;
  while ((r = ReadParam(p, v, &prm)) > 0) {
    int32_t which = SipVocabLookup(SIP_VOCAB_TAG_PARAM, prm.Name);
    if (which == SIP_E_MSG_TAG_PARAM_FROM_TAG)
      AddSlice(p, SIP_IE_MSG_FROM_TAG, prm.Value);
    else if (which == SIP_E_MSG_TAG_PARAM_TO_TAG)
      AddSlice(p, SIP_IE_MSG_TO_TAG, prm.Value);
    else if (which == SIP_E_MSG_TAG_PARAM_EARLY_ONLY && !prm.Has)
      KerMsgCursorAdd(&p->Cursor, nullptr, SIP_IE_MSG_EARLY_ONLY, 0);
  }
  if (r < 0) return Drop(p, p->Result);
  KerMsgCursorLeave(&p->Cursor, 1);
  return 0;
}

namespace {

int ViaElement(BnfParser* p, BnfTokenBuf* v, SIP_S_MSG_VIA_BASE* vb) {
  const int32_t bad = SIP_E_MSG_PARSER_RESULT_INVALID_CHAR;
  KerStrSlice word;
  for (int i = 0; i < 3; ++i) {
    word = BnfTokenView(v, kToken);
    if (word.len == 0) return Fail(p, bad);
    if (i < 2 && !BnfReadCharSws(v, '/')) return Fail(p, bad);
  }
  vb->Transport = SipVocabLookup(SIP_VOCAB_TRANSPORT, word);
  if (!(Cls(p, BnfPeek(v)) & kWs)) return Fail(p, bad);
  SkipWs(v);
  if (int rc = SipParseHost(p, ReadHostText(p, v), &vb->HostAddr, SIP_IE_MSG_HOST_NAME)) return rc;
  if (BnfReadCharSws(v, ':')) {
    uint32_t port;
    if (!BnfReadUint(v, &port) || port > 65535) return Fail(p, bad);
    vb->HostAddr.Port = port;
  }
  Param prm;
  int r;
  while ((r = ReadParam(p, v, &prm)) > 0) {
    const int has = prm.Has;
    int32_t which = SipVocabLookup(SIP_VOCAB_VIA_PARAM, prm.Name);
    uint32_t n;
    NET_S_TCPUDP_ADDR tmp{};
    switch (which) {
      case SIP_E_MSG_VIA_PARAM_BRANCH: {
        if (!has) return Fail(p, bad);
        const KerStrSlice s = prm.Value;
        auto* br = static_cast<SIP_S_MSG_BRANCH*>(
            KerMsgCursorAdd(&p->Cursor, nullptr, SIP_IE_MSG_BRANCH, SIP_BRANCH_HEAD + uint32_t(s.len) + 1));
        br->Unique = s.len > 7 && memcmp(s.ptr, kMagicCookie, 7) == 0;
        memcpy(br->Id, s.ptr, s.len);
        br->Id[s.len] = 0;
        break;
      }
      case SIP_E_MSG_VIA_PARAM_RPORT:
        vb->Rport = true;
        if (has) {
          if (!SliceUint(prm.Value, &n) || n > 65535) return Fail(p, bad);
          vb->ReceivedAddr.Port = n;
        }
        break;
      case SIP_E_MSG_VIA_PARAM_RECEIVED: {
        const char* t = prm.Value.ptr;
        uint32_t len = uint32_t(prm.Value.len);
        if (len > 2 && t[0] == '[' && t[len - 1] == ']') {  // brackets seen in the wild: tolerated
          ++t;
          len -= 2;
        }
        for (uint32_t i = 0; i < len; ++i)
          if (!(Cls(p, uint8_t(t[i])) & kIpv6Chars)) return Fail(p, bad);
        NET_S_IP_ADDR ip{};  // the parsers leave unused address bytes as they are
        int ok = memchr(t, ':', len) ? Ipv6FromText(&ip, t, len) : NetAddrFromTextV4(&ip, t, int32_t(len));
        if (!has || !ok) return Fail(p, bad);
        vb->ReceivedAddr.Ip = ip;
        break;
      }
      case SIP_E_MSG_VIA_PARAM_TTL:
        if (!has || !SliceUint(prm.Value, &n) || n < 1 || n > 255) return Fail(p, bad);
        vb->Ttl = int32_t(n);
        break;
      case SIP_E_MSG_VIA_PARAM_MADDR:
        if (!has || SipParseHost(p, prm.Value, &tmp, SIP_IE_MSG_MADDR)) return Fail(p, bad);
        vb->McastAddr = tmp.Ip;
        break;
      default:
        break;
    }
  }
  return r < 0 ? Failed(p, bad) : 0;
}

}  // namespace

int SipParseViaList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d) {
  do {
    KerMsgCursorOpen(&p->Cursor, int32_t(d->IeId));
    SIP_S_MSG_VIA_BASE vb;
    SipViaBaseInit(&vb, -1);
    KerMsgCursorAdd(&p->Cursor, &vb, SIP_IE_MSG_VIA_BASE, sizeof vb);
    if (int rc = ViaElement(p, v, &vb)) return Drop(p, rc);
    SkipWs(v);
    if (!BnfAtEnd(v) && BnfPeek(v) != ',') return Drop(p, SIP_E_MSG_PARSER_RESULT_INVALID_CHAR);
    StoreChild(p, SIP_IE_MSG_VIA_BASE, &vb, sizeof vb);
    KerMsgCursorLeave(&p->Cursor, 1);
  } while (NextElement(v));
  return 0;
}
