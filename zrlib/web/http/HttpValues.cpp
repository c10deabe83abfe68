// Header-value parsers of the header table, URIs, HTTP dates, the message accessors and the port
// helpers. A value parser appends its field to the message being filled and reports a bad value in
// the parser's ValueResult; it never stops the message.
#include <cstring>

#include "zrlib/web/http/HttpFields.h"
#include "zrlib/web/http/HttpParser.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Blanks and line breaks part list items just as commas do, so "a b" and "a, b" both give two
// items, and an item never contains a space.
bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Positions past the end are allowed and give an empty slice. Callers rely on this when a
// delimiter was not found: for an item of length 5, Sub(item, 6, 5) first has to = 5, then from =
// 5, so the length is 0.
KerStrSlice Sub(KerStrSlice s, uint32_t from, uint32_t to) {
  if (to > s.len) to = s.len;
  // This must come after the clamp of to; in the other order from could still lie beyond the
  // shortened end and the length would wrap.
  if (from > to) from = to;
  return KerStrSlice{to - from, s.ptr + from};
}

void TrimRightBlanks(KerStrSlice* s) {
  while (s->len && IsBlank(s->ptr[s->len - 1])) --s->len;
}

void Trim(KerStrSlice* s, bool (*drop)(char)) {
  while (s->len && drop(s->ptr[0])) {
    ++s->ptr;
    --s->len;
  }
  while (s->len && drop(s->ptr[s->len - 1])) --s->len;
}

// Whole text as unsigned decimal below or at max.
bool ParseDecimal(KerStrSlice s, uint64_t max, uint64_t* out) {
  // Without this test an empty text would count as the number 0; callers treat a missing number as
  // an error.
  if (s.len == 0) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < s.len; ++i) {
    if (!IsDigit(s.ptr[i])) return false;
    uint64_t d = uint64_t(s.ptr[i] - '0');
    // Checked before the multiplication, so v * 10 + d can neither wrap nor exceed max. With max
    // 65535 and v = 6553, the digit 5 passes (limit 6553) and the digit 6 fails (limit 6552). It
    // needs a max of at least 9, since max - d must not go below zero.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Next item of a list: separators skipped, item up to the next separator. False at the end.
bool NextItem(KerStrSlice s, uint32_t* pos, KerStrSlice* item) {
  // The position is left on the separator that ended the item and the next call skips it. Runs of
  // separators collapse, so "a,,b" has two items and no empty one.
  uint32_t i = *pos;
  while (i < s.len && IsSeparator(s.ptr[i])) ++i;
  if (i >= s.len) return false;
  uint32_t start = i;
  while (i < s.len && !IsSeparator(s.ptr[i])) ++i;
  *item = Sub(s, start, i);
  *pos = i;
  return true;
}

// Returns the field's payload inside the message. A caller that passes no data has to fill the
// payload through this pointer before adding further fields, because growing the message can move
// it.
void* AddField(HttpMsgParser* p, int32_t id, const void* data, uint32_t len) {
  return KerMessAddIe(HttpMsgParserMessSlot(p), data, id, len);
}

void AddText(HttpMsgParser* p, int32_t id, KerStrSlice text) {
  KerMessAddStrSlice(HttpMsgParserMessSlot(p), id, text);
}

void AddEtagChild(KerMess** slot, void** group, KerStrSlice value, int32_t* result);

}  // namespace

// ---- initial values and accessors ----

void HttpHeadBaseInit(HTTP_S_MSG_HEAD_BASE* head) {
  head->Protocol = 0;
  // The value -1 means not known; 0 would not do, as it is a real version part, for instance the
  // minor part of HTTP/1.0.
  head->VersionMaj = head->VersionMin = -1;
  head->Msg.Type = head->Msg.Spec.Code = head->Msg.Spec.Value = -1;
}

// Here too -1 means not known: a value without a slash keeps Subtype at -1.
void HttpContentTypeInit(HTTP_S_MSG_CONTENT_TYPE_BASE* ct) { ct->Type = ct->Subtype = -1; }

// Member by member: the parser initialises one per request line, and a block fill of the whole
// record costs more than the stores.
void HttpUriInit(HttpUri* uri) {
  uri->Scheme = 0;
  memset(&uri->Addr, 0, sizeof uri->Addr);
  // A new slice member of HttpUri has to be added to this list, or it would hold garbage after the
  // parser's call.
  for (KerStrSlice* part : {&uri->Raw, &uri->User, &uri->Password, &uri->Host, &uri->Path, &uri->Query, &uri->Fragment})
    *part = KerStrSlice{0, nullptr};
}

int HttpMsgGetStatus(KerMess* msg, HTTP_S_MSG_STATUS* out) {
  void* head = msg ? KerMessFindIe(msg, HTTP_IE_MSG_HEAD) : nullptr;
  void* base = head ? KerIeFindChild(head, HTTP_IE_MSG_HEAD_BASE) : nullptr;
  // The length is checked before the payload is read as a struct, so a shorter field is treated as
  // absent. On each 0 return *out is left untouched.
  if (!base || uint32_t(KerIeHeader(base)->Len) < sizeof(HTTP_S_MSG_HEAD_BASE)) return 0;
  const auto* hb = static_cast<const HTTP_S_MSG_HEAD_BASE*>(base);
  // Spec holds a status only in a response.
  if (hb->Msg.Type != HTTP_E_MSG_TYPE_RESPONSE) return 0;
  *out = hb->Msg.Spec;
  return 1;
}

// The slice points into the message and is no copy, so it must not be used after the message has
// been changed or freed. With no body *out is emptied, so it can be read without looking at the
// result.
int HttpMsgGetBody(KerMess* msg, KerStrSlice* out) {
  void* body = msg ? KerMessFindIe(msg, HTTP_IE_MSG_BODY) : nullptr;
  if (!body) {
    *out = KerStrSlice{0, nullptr};
    return 0;
  }
  *out = KerStrSlice{uint32_t(KerIeHeader(body)->Len), static_cast<const char*>(body)};
  return 1;
}

// Looks for the raw URI text directly below the location field, as HttpHfParseUri writes it, and
// then one level deeper inside each child. An empty text counts as absent, and *out is set only on
// success.
int HttpMsgGetLocation(KerMess* msg, KerStrSlice* out) {
  void* loc = msg ? KerMessFindIe(msg, HTTP_IE_MSG_HF_LOCATION) : nullptr;
  if (!loc) return 0;
  KerStrSlice raw{};
  if (KerIeFindChildStr(loc, HTTP_IE_MSG_URI_RAW, &raw) && raw.len) {
    *out = raw;
    return 1;
  }
  for (void* child = KerIeFirstChild(loc); child; child = KerIeNextChild(loc, child))
    if (KerIeFindChildStr(child, HTTP_IE_MSG_URI_RAW, &raw) && raw.len) {
      *out = raw;
      return 1;
    }
  return 0;
}

// Returns the body only if the message states exactly this type and subtype. A body without a
// content type field is reported as none.
int HttpMsgGetBodyOfType(KerMess* msg, int32_t type, int32_t subtype, KerStrSlice* out) {
  void* ct = msg ? KerMessFindIe(msg, HTTP_IE_MSG_HF_CONTENT_TYPE) : nullptr;
  void* base = ct ? KerIeFindChild(ct, HTTP_IE_MSG_CONTENT_TYPE_BASE) : nullptr;
  const auto* b = static_cast<const HTTP_S_MSG_CONTENT_TYPE_BASE*>(base);
  if (!b || b->Type != type || b->Subtype != subtype) {
    *out = KerStrSlice{0, nullptr};
    return 0;
  }
  return HttpMsgGetBody(msg, out);
}

// ---- ports ----

int32_t HttpPortIfNotDefault(int32_t transport, int32_t port) {
  // Zero means that no port needs to be written. The pair has to match: port 443 on plain TCP is
  // returned as 443.
  if ((transport == HTTP_CDRI_NET_TCP && port == 80) || (transport == HTTP_CDRI_NET_TLS_FLT && port == 443)) return 0;
  return port;
}

int32_t HttpPortOrDefault(int32_t transport, int32_t port) {
  if (port != 0) return port;
  if (transport == HTTP_CDRI_NET_TCP) return 80;
  if (transport == HTTP_CDRI_NET_TLS_FLT) return 443;
  // Port is 0 here: an unlisted transport has no default, so it stays unset.
  return port;
}

// Only the four listed schemes decide the transport. A URI without a known scheme takes the
// fallback, which lets the caller pass the transport already in use.
int32_t HttpSchemeTransport(int32_t scheme, int32_t fallback) {
  switch (scheme) {
    case HTTP_E_MSG_URI_SCHEME_HTTP:
    case HTTP_E_MSG_URI_SCHEME_WS: return HTTP_CDRI_NET_TCP;
    case HTTP_E_MSG_URI_SCHEME_HTTPS:
    case HTTP_E_MSG_URI_SCHEME_WSS: return HTTP_CDRI_NET_TLS_FLT;
    default: return fallback;
  }
}

// ---- URIs ----

int32_t HttpUriParseHostPort(KerStrSlice a, uint32_t start, KerStrSlice* host, NET_S_TCPUDP_ADDR* addr) {
  uint32_t i = start;
  // Marks that no port was given; in that case addr->Port keeps what the caller put there.
  uint32_t portAt = UINT32_MAX;
  // A bracketed address contains colons of its own, so the port is looked for only after the
  // closing bracket. In "[::1]:8080" close is 4, the host is "[::1]" with its brackets, the
  // address text is "::1" and the port starts at 6.
  if (i < a.len && a.ptr[i] == '[') {
    uint32_t close = i;
    while (close < a.len && a.ptr[close] != ']') ++close;
    if (close >= a.len) return HTTP_E_MSG_PARSER_RESULT_INVALID_HOST;
    *host = Sub(a, i, close + 1);
    NetAddrFromText(&addr->Ip, a.ptr + i + 1, int32_t(close - i - 1));
    if (close + 1 < a.len) {
      if (a.ptr[close + 1] != ':') return HTTP_E_MSG_PARSER_RESULT_INVALID_HOST;
      portAt = close + 2;
    }
  } else {
    uint32_t colon = i;
    while (colon < a.len && a.ptr[colon] != ':') ++colon;
    *host = Sub(a, i, colon);
    // The result is not checked, because a host name is as valid here as a numeric address; the
    // name stays available in *host.
    if (host->len) NetAddrFromText(&addr->Ip, host->ptr, int32_t(host->len));
    if (colon < a.len) portAt = colon + 1;
  }
  if (portAt != UINT32_MAX) {
    uint64_t port;
    // A colon with nothing after it is an error too, since ParseDecimal refuses empty text. A
    // failing port leaves *host already set and addr->Port unchanged.
    if (!ParseDecimal(Sub(a, portAt, a.len), 65535, &port)) return HTTP_E_MSG_PARSER_RESULT_INVALID_TCPUDP_PORT;
    addr->Port = uint32_t(port);
  }
  return 0;
}

// Splits the text into slices that point into it, without copying or decoding, so the text must
// outlive *uri. Percent escapes are resolved later, when the URI is written to a message.
int HttpUriParse(const char* text, int32_t len, HttpUri* uri) {
  HttpUriInit(uri);
  if (!text) return 0;
  // A negative length means that the text ends with a zero byte.
  KerStrSlice s{len < 0 ? uint32_t(strlen(text)) : uint32_t(len), text};
  uri->Raw = s;
  // Finds the end of the host part: the first '/', '?' or '#', or the end of the text.
  auto authorityEnd = [&](uint32_t from) {
    while (from < s.len && s.ptr[from] != '/' && s.ptr[from] != '?' && s.ptr[from] != '#') ++from;
    return from;
  };
  auto hostPort = [&](KerStrSlice authority) {
    uint32_t at = UINT32_MAX;
    for (uint32_t i = 0; i < authority.len; ++i)
      if (authority.ptr[i] == '@') {
        at = i;
        break;
      }
    uint32_t hostFrom = 0;
    if (at != UINT32_MAX) {
      uri->User = Sub(authority, 0, at);
      hostFrom = at + 1;
    }
    // The result is dropped: with a bad port the host is kept, Port stays 0 and parsing goes on
    // with the path.
    HttpUriParseHostPort(authority, hostFrom, &uri->Host, &uri->Addr);
  };
  uint32_t colon = 0;
  while (colon < s.len && s.ptr[colon] != ':') ++colon;
  uint32_t rest = 0;
  // Without a colon there is neither scheme nor port. "example.com/a" gives host "example.com" and
  // path "/a", while "/a" has an empty authority and is path only.
  if (colon == s.len) {
    uint32_t end = authorityEnd(0);
    if (end > 0) hostPort(Sub(s, 0, end));
    rest = end;
  } else {
    uri->Scheme = HttpUriSchemeFromText(Sub(s, 0, colon));
    // A leading colon leaves no scheme name, and -1 sends the text to the authority branch below
    // unless "//" follows.
    if (colon == 0) uri->Scheme = -1;
    if (colon + 2 < s.len && s.ptr[colon + 1] == '/' && s.ptr[colon + 2] == '/') {
      uint32_t end = authorityEnd(colon + 3);
      hostPort(Sub(s, colon + 3, end));
      rest = end;
    } else if (uri->Scheme == -1) {
      // The colon did not end a known scheme, so it is taken as the one before a port and the text
      // is read again from its start: "host:8080/x" gives host "host", port 8080 and path "/x".
      uint32_t end = authorityEnd(0);
      hostPort(Sub(s, 0, end));
      rest = end;
    } else {
      // A known scheme without "//" has no authority; what follows the colon starts the path.
      rest = colon + 1;
    }
  }
  uint32_t i = rest;
  while (i < s.len && s.ptr[i] != '?' && s.ptr[i] != '#') ++i;
  uri->Path = Sub(s, rest, i);
  // The path loop stops at whichever of '?' and '#' comes first, so a '?' behind a '#' belongs to
  // the fragment. "/a?b#c" gives "/a", "b" and "c", each without its delimiter.
  if (i < s.len && s.ptr[i] == '?') {
    uint32_t q = ++i;
    while (i < s.len && s.ptr[i] != '#') ++i;
    uri->Query = Sub(s, q, i);
  }
  if (i < s.len && s.ptr[i] == '#') uri->Fragment = Sub(s, i + 1, s.len);
  return 0;
}

namespace {

// One percent-decoded string child in up to two open containers; -1 and no field when an escape
// is invalid.
int32_t AddDecoded(KerMess** slot, void** outer, void** inner, int32_t id, const char* text, uint32_t len) {
  // Decoding never lengthens the text, so its raw length plus a terminator is enough. A null inner
  // selects the single-container form.
  void* field = inner ? KerMessAddGrandchildIe(slot, outer, inner, id, len + 1)
                      : KerMessAddChildIe(slot, outer, nullptr, id, len + 1);
  // The decoder reports an invalid escape by making this count negative.
  int32_t in = int32_t(len);
  uint32_t n = len ? KerStrPercentDecode(static_cast<char*>(field), len + 1, text, &in) : 0;
  static_cast<char*>(field)[n] = 0;
  // The field was added before the text was known to be valid, so it is taken out again. That
  // works because it is still the last one in its container.
  if (in < 0) {
    if (inner)
      KerMessDropLastGrandchildIe(*slot, *outer, *inner, field);
    else
      KerMessDropLastChildIe(*slot, *outer, field);
    return -1;
  }
  // Cuts the field to the decoded size: "a%20b" reserves 6 bytes and ends with 4, three characters
  // and the terminator.
  if (inner)
    KerMessSetLastGrandchildLen(*slot, *outer, *inner, field, n + 1);
  else
    KerMessSetLastChildLen(*slot, *outer, field, n + 1);
  return 0;
}

// Writes fields straight into room reserved at the end of a message, for the groups the parser
// writes on every message (head, target URI): one reservation, and a group's length is set once
// when it is closed instead of with every child.
class FieldWriter {
 public:
  // Room for need more bytes after the message's payload.
  FieldWriter(KerMess** slot, uint32_t need) : slot_(slot) {
    KerMess* m = *slot;
    // Growing can hand back a different block, hence the update of *slot; pointers into the old
    // message are then stale. The extra 256 bytes spare later fields another reservation.
    if (m->Capacity - m->Len < need) *slot = m = KerMessReserve(m, m->Len + need + 256);
    payload_ = KerMessPayload(m);
    // The message's own length stays as it is until Finish, so nothing else may add to the message
    // while a writer is at work.
    start_ = at_ = m->Len;
  }
  uint8_t* Field(int32_t id, uint32_t len) {
    uint8_t* h = payload_ + at_;
    WriteHeader(h, id, len);
    uint32_t padded = KerIePadded(len);
    // The padded size includes the 8-byte header. With len 0 the last word would be the header
    // just written, which is why the fill is skipped then. The caller stores its data afterwards,
    // over the zeroed word.
    if (len) memset(h + padded - 8, 0, 8);  // the padding lies in the field's last word
    at_ += padded;
    return h + 8;
  }
  // Returns an offset for Close. The length stays 0 until then, since the size of the children is
  // not yet known.
  uint32_t Open(int32_t id) {
    uint32_t at = at_;
    WriteHeader(payload_ + at, id, 0);
    at_ += 8;
    return at;
  }
  // The length covers the children with their headers and padding but not the group's own header:
  // a group opened at 100 and closed at 148 gets 40.
  void Close(uint32_t group) { WriteHeader(payload_ + group, Type(group), at_ - group - 8); }
  void Text(int32_t id, KerStrSlice text) {
    at_ = uint32_t(HttpPutText(payload_ + at_, id, text) - payload_);
  }
  // A percent-decoded string; no field when an escape is invalid.
  void Decoded(int32_t id, KerStrSlice text) {
    if (!text.len || !memchr(text.ptr, '%', text.len)) {
      Text(id, text);
      return;
    }
    // Remembered so that a bad escape can rewind the writer; the next field then overwrites the
    // abandoned one.
    uint32_t at = at_;
    auto* d = reinterpret_cast<char*>(Field(id, text.len + 1));
    int32_t in = int32_t(text.len);
    uint32_t n = KerStrPercentDecode(d, text.len + 1, text.ptr, &in);
    if (in < 0) {
      at_ = at;
      return;
    }
    d[n] = 0;
    // The header was written for the undecoded length and has to be replaced, and the position
    // moves back to the end of the shorter field.
    WriteHeader(payload_ + at, id, n + 1);
    at_ = at + KerIePadded(n + 1);
    // Field cleared only the last word of the longer size. For "%41%42%43" the 10 bytes reserved
    // shrink to 4, which end in an earlier word, so the bytes behind the terminator must be
    // cleared here.
    memset(d + n + 1, 0, payload_ + at_ - reinterpret_cast<uint8_t*>(d + n + 1));
  }
  // Ends the writing; containers already open around the new fields grow by their size.
  void Finish(void** containers[], int count) {
    KerMess* m = *slot_;
    uint32_t added = at_ - start_;
    for (int i = 0; i < count; ++i) {
      // A container's header lies 8 bytes before its payload. The container must reach to the end
      // of the message, or its larger length would cover other fields.
      auto* h = reinterpret_cast<TIEHeader*>(static_cast<uint8_t*>(*containers[i]) - 8);
      h->Len += int32_t(added);
    }
    // Only now do the new fields become part of the message.
    m->Len = at_;
  }

 private:
  static void WriteHeader(uint8_t* at, int32_t id, uint32_t len) {
    auto* h = reinterpret_cast<TIEHeader*>(at);
    h->Type = id;
    h->Len = int32_t(len);
  }
  int32_t Type(uint32_t at) const { return reinterpret_cast<const TIEHeader*>(payload_ + at)->Type; }
  KerMess** slot_;
  uint8_t* payload_;
  uint32_t start_, at_;
};

// Raw is missing on purpose: UriSize counts it separately. The list must cover each part that
// WriteUri writes, because FieldWriter checks room only once, at the start.
const KerStrSlice HttpUri::*const kUriParts[] = {&HttpUri::User, &HttpUri::Password, &HttpUri::Host,
                                                 &HttpUri::Path, &HttpUri::Query, &HttpUri::Fragment};

// Bytes a URI group takes at most (percent-decoding only shortens its strings).
uint32_t UriSize(const HttpUri* uri) {
  // The leading 8 bytes are the group's header; the sizes from KerIePadded already include the
  // headers of the children.
  uint32_t n = 8 + KerIePadded(uri->Raw.len + 1) + KerIePadded(sizeof(HTTP_S_MSG_URI_BASE));
  for (auto part : kUriParts) n += KerIePadded((uri->*part).len + 1);
  return n;
}

// Inlined into its callers, so that the writer's position stays in a register.
[[gnu::always_inline]] inline void WriteUri(FieldWriter* w, int32_t id, const HttpUri* uri) {
  uint32_t group = w->Open(id);
  // The raw text is stored undecoded, so the URI can still be read as it was received.
  w->Text(HTTP_IE_MSG_URI_RAW, uri->Raw);
  auto* base = reinterpret_cast<HTTP_S_MSG_URI_BASE*>(w->Field(HTTP_IE_MSG_URI_BASE, sizeof(HTTP_S_MSG_URI_BASE)));
  base->Scheme = uri->Scheme;
  base->Addr = uri->Addr;
  // The parts lie inside the raw text: without a '%' there, none needs decoding.
  bool escapes = uri->Raw.len && memchr(uri->Raw.ptr, '%', uri->Raw.len);
  auto part = [&](int32_t partId, KerStrSlice text) {
    // A caller may have pointed a part at text of its own, about which the scan of the raw text
    // says nothing; Decoded then scans the part itself. Empty parts may have a null pointer and
    // need no scan.
    bool inRaw = text.len == 0 || (text.ptr >= uri->Raw.ptr && text.ptr + text.len <= uri->Raw.ptr + uri->Raw.len);
    if (escapes || !inRaw)
      w->Decoded(partId, text);
    else
      w->Text(partId, text);
  };
  part(HTTP_IE_MSG_URI_USER, uri->User);
  part(HTTP_IE_MSG_URI_PASSWORD, uri->Password);
  part(HTTP_IE_MSG_URI_HOST, uri->Host);
  part(HTTP_IE_MSG_URI_PATH, uri->Path);
  part(HTTP_IE_MSG_URI_QUERY, uri->Query);
  part(HTTP_IE_MSG_URI_FRAGMENT, uri->Fragment);
  w->Close(group);
}

}  // namespace

void HttpUriToIes(KerMess** slot, int32_t id, const HttpUri* uri) {
  FieldWriter w(slot, UriSize(uri));
  WriteUri(&w, id, uri);
  w.Finish(nullptr, 0);
}

void HttpUriToChildIes(KerMess** slot, void** containerSlot, int32_t id, const HttpUri* uri) {
  // The container pointer leads into the message, which the writer's reservation may move. Its
  // offset is kept and the pointer rebuilt before the first write.
  uint32_t offset = uint32_t(static_cast<uint8_t*>(*containerSlot) - KerMessPayload(*slot));
  FieldWriter w(slot, UriSize(uri));
  *containerSlot = KerMessPayload(*slot) + offset;
  WriteUri(&w, id, uri);
  void** containers[] = {containerSlot};
  w.Finish(containers, 1);
}

void HttpHeadToIes(KerMess** slot, const HTTP_S_MSG_HEAD_BASE* head, const HttpUri* uri, KerStrSlice reason) {
  // Reserves for the URI or the reason, never both: when a URI is given the reason is ignored. An
  // empty reason gets no field.
  uint32_t need = 8 + KerIePadded(sizeof *head) + (uri ? UriSize(uri) : KerIePadded(reason.len + 1));
  FieldWriter w(slot, need);
  uint32_t group = w.Open(HTTP_IE_MSG_HEAD);
  memcpy(w.Field(HTTP_IE_MSG_HEAD_BASE, sizeof *head), head, sizeof *head);
  if (uri)
    WriteUri(&w, HTTP_IE_MSG_URI, uri);
  else if (reason.len)
    w.Decoded(HTTP_IE_MSG_REASON_FRASE, reason);
  w.Close(group);
  w.Finish(nullptr, 0);
}

int32_t HttpIeAddPctDecoded(KerMess** slot, void** containerSlot, int32_t id, const char* text, uint32_t len) {
  return AddDecoded(slot, containerSlot, nullptr, id, text, len);
}

int32_t HttpIeAddPctDecodedNested(KerMess** slot, void** outerSlot, void** innerSlot, int32_t id,
                                  const char* text, uint32_t len) {
  return AddDecoded(slot, outerSlot, innerSlot, id, text, len);
}

// ---- dates ----

namespace {

// Unsigned decimal of exactly the digits up to `stop` (or the end); position after it or -1.
int32_t Number(KerStrSlice s, uint32_t pos, char stop, uint32_t maxDigits, uint32_t* out) {
  uint32_t i = pos, v = 0;
  while (i < s.len && s.ptr[i] != stop) {
    // The digit limit also keeps v from overflowing; callers pass at most 4. The returned position
    // is that of the stop character, which the caller then consumes with Expect.
    if (!IsDigit(s.ptr[i]) || i - pos >= maxDigits) return -1;
    v = v * 10 + uint32_t(s.ptr[i] - '0');
    ++i;
  }
  // No digits at all is an error, not zero.
  if (i == pos) return -1;
  *out = v;
  return int32_t(i);
}

// A negative position is passed on as -1, so calls can be chained and a failure tested once at the
// end of a chain.
int32_t Expect(KerStrSlice s, int32_t pos, char c) {
  if (pos < 0 || uint32_t(pos) >= s.len || s.ptr[pos] != c) return -1;
  return pos + 1;
}

int32_t MonthAt(KerStrSlice s, int32_t pos, char stop, KER_S_TIME* t) {
  if (pos < 0) return -1;
  uint32_t i = uint32_t(pos);
  while (i < s.len && s.ptr[i] != stop) ++i;
  int32_t m = HttpMonthFromText(Sub(s, uint32_t(pos), i));
  if (m < 0) return -1;
  // The table index counts from 0, the stored month from 1.
  t->Month = uint16_t(m + 1);
  return int32_t(i);
}

}  // namespace

int32_t HttpTimeParse(KerStrSlice s, uint32_t start, KER_S_TIME* t) {
  uint32_t h, m, sec;
  int32_t pos = Number(s, start, ':', 2, &h);
  pos = Expect(s, pos, ':');
  if (pos < 0 || (pos = Number(s, uint32_t(pos), ':', 2, &m)) < 0) return -1;
  pos = Expect(s, pos, ':');
  if (pos < 0 || (pos = Number(s, uint32_t(pos), ' ', 2, &sec)) < 0) return -1;
  // Number also stops at the end of the text, so reaching it means the space was missing.
  if (uint32_t(pos) >= s.len) return -1;  // the space must be there
  // A second of 60 is let through for leap seconds. The fields are stored only after all three
  // values have passed.
  if (h > 23 || m > 59 || sec > 60) return -1;
  t->Hour = uint16_t(h);
  t->Minute = uint16_t(m);
  t->Second = uint16_t(sec);
  return pos;
}

int32_t HttpDateParse(KerStrSlice s, uint32_t start, KER_S_TIME* t) {
  // Fields can already be filled when a later step fails, so *t is meaningful only if the result
  // is not negative.
  memset(t, 0, sizeof *t);
  uint32_t i = start;
  while (i < s.len && s.ptr[i] != ',' && !IsBlank(s.ptr[i]) && s.ptr[i] != '\r' && s.ptr[i] != '\n') ++i;
  int32_t day = HttpDayFromText(Sub(s, start, i));
  if (day < 0) return -1;
  // The lookup returns two runs of seven names; an index of 7 or more also selects the RFC 850
  // form below. Index 8 is thus weekday 1.
  t->DayOfWeek = uint16_t(day % 7);
  uint32_t d, y;
  int32_t pos;
  // A comma after the weekday marks the two forms with day, month, year and then time: "Sun, 06
  // Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT". They differ in the separator and
  // the digits of the year. Without a comma the month comes first and the year last.
  if (i < s.len && s.ptr[i] == ',') {
    pos = Expect(s, int32_t(i) + 1, ' ');
    bool rfc850 = day >= 7;
    char sep = rfc850 ? '-' : ' ';
    if (pos < 0 || (pos = Number(s, uint32_t(pos), sep, 2, &d)) < 0) return -1;
    pos = MonthAt(s, Expect(s, pos, sep), sep, t);
    pos = Expect(s, pos, sep);
    if (pos < 0 || (pos = Number(s, uint32_t(pos), ' ', rfc850 ? 2 : 4, &y)) < 0) return -1;
    if (rfc850) {
      // pos is at the space behind the year. If the character two places back is the separator,
      // the year had one digit only.
      if (pos - 2 < 0 || s.ptr[pos - 2] == '-') return -1;  // two digits
      // Two-digit years are spread over two centuries: 70 becomes 2070 and 71 becomes 1971.
      y += y <= 70 ? 2000 : 1900;
    } else if (y < 1000) {
      // Number limits the year to four digits but would accept fewer.
      return -1;
    }
    pos = Expect(s, pos, ' ');
    if (pos < 0 || (pos = HttpTimeParse(s, uint32_t(pos), t)) < 0) return -1;
    // The zone only has to be present; its text is not read and the rest of the value counts as
    // consumed.
    if (uint32_t(pos) + 1 >= s.len) return -1;  // a zone must follow
    pos = int32_t(s.len);
  } else {
    // Full weekday names occur only in the form with a comma.
    if (day >= 7) return -1;
    pos = MonthAt(s, Expect(s, int32_t(i), ' '), ' ', t);
    pos = Expect(s, pos, ' ');
    if (pos < 0 || (pos = Number(s, uint32_t(pos), ' ', 2, &d)) < 0) return -1;
    pos = Expect(s, pos, ' ');
    if (pos < 0 || (pos = HttpTimeParse(s, uint32_t(pos), t)) < 0) return -1;
    pos = Expect(s, pos, ' ');
    if (pos < 0 || (pos = Number(s, uint32_t(pos), ' ', 4, &y)) < 0) return -1;
  }
  if (d < 1 || d > 31) return -1;
  t->Day = uint16_t(d);
  t->Year = uint16_t(y);
  return pos;
}

// ---- value parsers ----

void HttpHfParseText(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  AddText(p, row->IeId, value);
}

void HttpHfParseUnknown(HttpMsgParser* p, const HttpHeaderDesc*, KerStrSlice value) {
  // The text follows the fixed part at HTTP_HF_VALUE_OFFSET within the same field, with one byte
  // more for the terminator.
  auto* f = static_cast<HTTP_S_MSG_HF_INVALID*>(AddField(p, HTTP_IE_MSG_HF_INVALID, nullptr, HTTP_HF_VALUE_OFFSET + value.len + 1));
  f->Id = 0;
  f->Result = p->ValueResult;
  memcpy(reinterpret_cast<char*>(f) + HTTP_HF_VALUE_OFFSET, value.ptr, value.len);
  reinterpret_cast<char*>(f)[HTTP_HF_VALUE_OFFSET + value.len] = 0;
  // Number 0 stands for headers without a row of their own; it is moved from the HF set to the IHF
  // set.
  HttpHfClear(&p->Desc.HF, 0);
  HttpHfSet(&p->Desc.IHF, 0);
}

void HttpHfParseConnection(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  KerMess** slot = HttpMsgParserMessSlot(p);
  // Repeated header lines share one field and their options add up. The field is created even if
  // none of the options is known.
  auto* bits = static_cast<uint32_t*>(KerMessFindIe(*slot, row->IeId));
  if (!bits) {
    uint32_t zero = 0;
    bits = static_cast<uint32_t*>(KerMessAddIe(slot, &zero, row->IeId, sizeof zero));
  }
  uint32_t pos = 0;
  KerStrSlice item;
  while (NextItem(value, &pos, &item)) {
    int32_t n = HttpConnectionOptFromText(item);
    // The option's index is its bit, so index 2 sets the value 4. Unknown options are skipped
    // without an error.
    if (n >= 0) *bits |= 1u << n;
  }
}

void HttpHfParseContentLength(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  TrimRightBlanks(&value);
  uint64_t n;
  if (!ParseDecimal(value, UINT64_MAX, &n)) {
    p->ValueResult = HTTP_E_MSG_PARSER_RESULT_INVALID_DIGIT;
    return;
  }
  KerMess** slot = HttpMsgParserMessSlot(p);
  void* existing = KerMessFindIe(*slot, row->IeId);
  if (existing) {
    uint64_t old;
    memcpy(&old, existing, sizeof old);
    // Two different lengths cancel each other: the stored field is retyped so that a search by its
    // id no longer finds it. An equal repeat changes nothing.
    if (old != n) KerIeHeader(existing)->Type = IE_IGNORED;
    return;
  }
  // Nothing was found, yet the header was seen before, so its field was withdrawn or refused.
  // Without this test the values 5, 7, 7 would end with the third line adding a length again.
  if (HttpHfTest(&p->Desc.HF, row->Number) || HttpHfTest(&p->Desc.IHF, row->Number)) return;
  KerMessAddIe(slot, &n, row->IeId, sizeof n);
}

void HttpHfParseContentType(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  uint32_t i = 0;
  while (i < value.len && value.ptr[i] != '/' && value.ptr[i] != ';') ++i;
  KerStrSlice typeText = Sub(value, 0, i);
  TrimRightBlanks(&typeText);
  HTTP_S_MSG_CONTENT_TYPE_BASE ct;
  HttpContentTypeInit(&ct);
  ct.Type = HttpContentTypeFromText(typeText);
  if (i < value.len && value.ptr[i] == '/') {
    uint32_t from = ++i;
    while (i < value.len && value.ptr[i] != ';' && !IsSeparator(value.ptr[i])) ++i;
    // The type is passed along because the subtype is looked up in relation to it.
    ct.Subtype = HttpContentSubtypeFromText(ct.Type, Sub(value, from, i));
  }
  KerMess** slot = HttpMsgParserMessSlot(p);
  // The group starts empty and grows with each child added below.
  void* group = KerMessAddIe(slot, nullptr, row->IeId, 0);
  KerMessAddChildIe(slot, &group, &ct, HTTP_IE_MSG_CONTENT_TYPE_BASE, sizeof ct);
  bool multipart = ct.Type == HTTP_E_MSG_CONTENT_TYPE_MULTIPART;
  bool audio = ct.Type == HTTP_E_MSG_CONTENT_TYPE_AUDIO;
  // Parameters matter only for these two types; for others the group holds just the base record.
  if (!multipart && !audio) return;
  // Values that are missing or unusable stay -1. The record is added for each audio type, even
  // without parameters.
  MEDIA_S_AUDIO_FORMAT format{-1, -1, -1};
  // Parameters: ; name = value, where value is a quoted string or a token.
  while (i < value.len && p->ValueResult == 0) {
    while (i < value.len && value.ptr[i] != ';' && value.ptr[i] != ',') ++i;
    // A comma ends the value, so only the first entry of a list is read.
    if (i >= value.len || value.ptr[i] == ',') break;
    ++i;
    while (i < value.len && IsBlank(value.ptr[i])) ++i;
    uint32_t from = i;
    while (i < value.len && value.ptr[i] != ';' && value.ptr[i] != ',' && value.ptr[i] != '=' && !IsSeparator(value.ptr[i])) ++i;
    KerStrSlice name = Sub(value, from, i);
    while (i < value.len && IsBlank(value.ptr[i])) ++i;
    // A parameter without '=' has an empty value.
    KerStrSlice v{0, value.ptr + i};
    if (i < value.len && value.ptr[i] == '=') {
      ++i;
      while (i < value.len && IsBlank(value.ptr[i])) ++i;
      if (i < value.len && value.ptr[i] == '"') {
        uint32_t q = ++i;
        while (i < value.len && value.ptr[i] != '"') ++i;
        v = Sub(value, q, i);
        // Both a missing closing quote and an empty quoted string are errors. The error also ends
        // the loop, so the parameter is not stored.
        if (i >= value.len || v.len == 0) {
          p->ValueResult = HTTP_E_MSG_PARSER_RESULT_INVALID_QUOTED_STRING;
          break;
        }
        // Steps over the closing quote, so that the search for the next ';' starts behind the
        // string.
        ++i;
      } else {
        uint32_t q = i;
        while (i < value.len && value.ptr[i] != ';' && value.ptr[i] != ',' && !IsSeparator(value.ptr[i])) ++i;
        v = Sub(value, q, i);
      }
    }
    if (multipart && HttpMultipartParamFromText(name) == 0) {
      KerMessAddChildStrSlice(slot, &group, HTTP_IE_MSG_CONTENT_MULTIPART_BOUNDARY, v);
    } else if (audio) {
      uint64_t n;
      int32_t param = HttpAudioParamFromText(name);
      if (param == 0 && ParseDecimal(v, INT32_MAX, &n)) format.SampleRate = int32_t(n);
      // Channel counts other than 1, 2 and 6 have no layout here and leave it at -1.
      if (param == 1 && ParseDecimal(v, 64, &n)) {
        if (n == 1) format.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO;
        if (n == 2) format.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
        if (n == 6) format.ChannelLayout = MEDIA_E_AUDIO_CHANNEL_LAYOUT_THEATER_5_1;
      }
    }
  }
  if (audio) KerMessAddChildIe(slot, &group, &format, MEDIA_IE_AUDIO_FORMAT, sizeof format);
}

void HttpHfParseDate(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  KER_S_TIME t;
  KER_T_TIME_STAMP stamp;
  // Both steps can refuse the date: the text may not parse, or the parsed time may not convert. No
  // field is added then.
  if (HttpDateParse(value, 0, &t) < 0 || !KerTimeToFiletime(&t, &stamp)) {
    p->ValueResult = HTTP_E_MSG_PARSER_RESULT_INVALID_DATE_TIME;
    return;
  }
  uint64_t v = stamp;
  AddField(p, row->IeId, &v, sizeof v);
}

void HttpHfParseDateOrSeconds(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  HTTP_S_MSG_DATE_TIME_S64 f{};
  TrimRightBlanks(&value);
  // A date starts with a weekday name, so a leading digit or sign can only mean a number. Negative
  // numbers are accepted, as "-1" is common in such headers.
  if (value.len && (IsDigit(value.ptr[0]) || value.ptr[0] == '+' || value.ptr[0] == '-')) {
    int64_t n;
    if (KerStrSliceParseInt64(value, 0, &n) < 0) {
      p->ValueResult = HTTP_E_MSG_PARSER_RESULT_INVALID_DATE_TIME;
      return;
    }
    f.TimeStamp = n;
  } else {
    KER_S_TIME t;
    KER_T_TIME_STAMP stamp;
    if (HttpDateParse(value, 0, &t) < 0 || !KerTimeToFiletime(&t, &stamp)) {
      p->ValueResult = HTTP_E_MSG_PARSER_RESULT_INVALID_DATE_TIME;
      return;
    }
    // Tells readers how to take TimeStamp: 1 for a converted date, 0 for the plain number of the
    // other branch.
    f.DateTime = 1;
    f.TimeStamp = int64_t(stamp);
  }
  AddField(p, row->IeId, &f, sizeof f);
}

namespace {

bool EtagTrim(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

// Writes one ETag value into a field of its own size; *result set on a bad quoted string.
void FillEtag(KerStrSlice v, int32_t* result, HTTP_S_MSG_ETAG* e, uint32_t* valueLen) {
  // The text is written behind the fixed part, so the caller must have reserved the value's length
  // plus 1. Unescaping only shortens it.
  char* out = reinterpret_cast<char*>(e) + HTTP_HF_VALUE_OFFSET;
  uint32_t n = 0;
  e->Weak = e->Any = 0;
  Trim(&v, EtagTrim);
  // A bare star matches all tags; it has no text, and its length is 0.
  if (v.len == 1 && v.ptr[0] == '*') {
    e->Any = 1;
  } else {
    uint32_t i = 0;
    if (v.len >= 2 && v.ptr[0] == 'W' && v.ptr[1] == '/') {
      e->Weak = 1;
      i = 2;
    }
    while (i < v.len && v.ptr[i] != '"') ++i;
    // A tag without an opening quote is reported and gets an empty text.
    if (i >= v.len) {
      *result = HTTP_E_MSG_PARSER_RESULT_INVALID_QUOTED_STRING;
    } else {
      ++i;
      bool closed = false;
      for (; i < v.len; ++i) {
        char c = v.ptr[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // Only an escaped quote or backslash is resolved, which also keeps that quote from ending
        // the tag; other backslashes stay. The value W/"a\"b" gives Weak = 1 and the three
        // characters a"b.
        if (c == '\\' && i + 1 < v.len && (v.ptr[i + 1] == '"' || v.ptr[i + 1] == '\\')) c = v.ptr[++i];
        out[n++] = c;
      }
      // The text read up to the end is kept along with the error.
      if (!closed) *result = HTTP_E_MSG_PARSER_RESULT_INVALID_QUOTED_STRING;
    }
  }
  out[n] = 0;
  *valueLen = n;
}

void AddEtagChild(KerMess** slot, void** group, KerStrSlice value, int32_t* result) {
  auto* e = static_cast<HTTP_S_MSG_ETAG*>(
      KerMessAddChildIe(slot, group, nullptr, HTTP_IE_MSG_HF_ETAG, HTTP_HF_VALUE_OFFSET + value.len + 1));
  uint32_t n;
  FillEtag(value, result, e, &n);
  // The room was reserved for the raw value; quotes, prefix and escapes are gone now, so the child
  // is shortened. It must still be the last child.
  KerMessSetLastChildLen(*slot, *group, e, HTTP_HF_VALUE_OFFSET + n + 1);
}

}  // namespace

void HttpHfParseEtag(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  KerMess** slot = HttpMsgParserMessSlot(p);
  auto* e = static_cast<HTTP_S_MSG_ETAG*>(KerMessAddIe(slot, nullptr, row->IeId, HTTP_HF_VALUE_OFFSET + value.len + 1));
  uint32_t n;
  FillEtag(value, &p->ValueResult, e, &n);
  // The field stays in the message even when FillEtag reported an error.
  KerMessSetLastIeLen(*slot, e, HTTP_HF_VALUE_OFFSET + n + 1);
}

void HttpHfParseEtagList(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  KerMess** slot = HttpMsgParserMessSlot(p);
  void* group = KerMessAddIe(slot, nullptr, row->IeId, 0);
  uint32_t pos = 0;
  KerStrSlice item;
  while (NextItem(value, &pos, &item)) AddEtagChild(slot, &group, item, &p->ValueResult);
}

void HttpHfParseTransferEncoding(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  TrimRightBlanks(&value);
  // The whole value is looked up as one name and the result is stored whatever it is; no error is
  // reported.
  int32_t coding = HttpTransferCodingFromText(value);
  AddField(p, row->IeId, &coding, sizeof coding);
}

void HttpHfParseUlong(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  TrimRightBlanks(&value);
  uint64_t n;
  // The limit makes the cast to 32 bits below lossless.
  if (!ParseDecimal(value, UINT32_MAX, &n)) {
    p->ValueResult = HTTP_E_MSG_PARSER_RESULT_INVALID_DIGIT;
    return;
  }
  uint32_t v = uint32_t(n);
  AddField(p, row->IeId, &v, sizeof v);
}

void HttpHfParseUpgrade(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  KerMess** slot = HttpMsgParserMessSlot(p);
  void* group = KerMessAddIe(slot, nullptr, row->IeId, 0);
  uint32_t pos = 0;
  KerStrSlice item;
  while (NextItem(value, &pos, &item)) {
    uint32_t slash = 0;
    while (slash < item.len && item.ptr[slash] != '/') ++slash;
    HTTP_S_MSG_UPGRADE u{};
    u.Protocol = HttpUpgradeProtocolFromText(Sub(item, 0, slash));
    // Without a slash the start lies one past the end and Sub gives an empty version. "HTTP/2.0"
    // is split into "HTTP" and "2.0".
    KerStrSlice version = Sub(item, slash + 1, item.len);
    KerStrSliceCopyOut(version, u.Version, sizeof u.Version);
    KerMessAddChildIe(slot, &group, &u, HTTP_IE_MSG_UPGRADE, sizeof u);
  }
}

void HttpHfParseUri(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  TrimRightBlanks(&value);
  HttpUri uri;
  // The length is passed because the value is a slice and need not end with a zero byte. The parts
  // point into it, so they are written to the message before returning.
  HttpUriParse(value.ptr, int32_t(value.len), &uri);
  HttpUriToIes(HttpMsgParserMessSlot(p), row->IeId, &uri);
}

void HttpHfParseCacheControl(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  HTTP_S_MSG_CACHE_CONTROL cc{};
  uint32_t pos = 0;
  KerStrSlice item;
  while (NextItem(value, &pos, &item)) {
    uint32_t eq = 0;
    while (eq < item.len && item.ptr[eq] != '=') ++eq;
    int32_t n = HttpCacheDirFromText(Sub(item, 0, eq));
    if (n < 0) continue;
    cc.Directives |= 1u << n;
    uint64_t v = 0;
    // Directives numbered up to MIN_FRESH take a number, so those must stay first in the
    // enumeration. For "max-age=60" eq is 7 and "60" is parsed; a missing or bad number counts as
    // 0 while the directive's bit stays set.
    if (n <= HTTP_E_MSG_CACHE_CONTROL_DIR_MIN_FRESH && !ParseDecimal(Sub(item, eq + 1, item.len), UINT32_MAX, &v)) v = 0;
    if (n == HTTP_E_MSG_CACHE_CONTROL_DIR_MAX_AGE) cc.Params.MaxAge = uint32_t(v);
    if (n == HTTP_E_MSG_CACHE_CONTROL_DIR_MAX_STALE) cc.Params.MaxStale = uint32_t(v);
    if (n == HTTP_E_MSG_CACHE_CONTROL_DIR_MIN_FRESH) cc.Params.MinFresh = uint32_t(v);
  }
  AddField(p, row->IeId, &cc, sizeof cc);
}

namespace {

// strchr also finds the terminating zero of its string, so a zero byte has to be excluded
// explicitly.
bool IceDelimiter(char c) { return strchr(" \r\n()[]{}<>@=?,:;/\\", c) != nullptr && c != 0; }

bool IceValue(KerStrSlice v, const char* key, uint32_t* out) {
  // The key may stand anywhere in the value, so a prefix before it does no harm. For
  // "ice-samplerate=44100;ice-channels=2" and "samplerate" the scan goes on to '=', skips it as a
  // delimiter and reads 44100 up to the ';'.
  uint32_t at = KerStrSliceFind(v, 0, KerStrSliceOfStr(key));
  if (at >= v.len) return false;
  uint32_t i = at;
  while (i < v.len && v.ptr[i] != '=') ++i;
  while (i < v.len && IceDelimiter(v.ptr[i])) ++i;
  uint32_t from = i;
  while (i < v.len && !IceDelimiter(v.ptr[i])) ++i;
  uint64_t n;
  if (!ParseDecimal(Sub(v, from, i), UINT32_MAX, &n)) return false;
  *out = uint32_t(n);
  return true;
}

}  // namespace

void HttpHfParseIceAudioInfo(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value) {
  uint32_t rate, channels, bitrate;
  // All three values are required. The bound on the bit rate, 4294967, keeps the multiplication by
  // 1000 below within 32 bits.
  if (!IceValue(value, "samplerate", &rate) || !IceValue(value, "channels", &channels) ||
      !IceValue(value, "bitrate", &bitrate) || bitrate > UINT32_MAX / 1000) {
    p->ValueResult = HTTP_E_MSG_PARSER_RESULT_INVALID_DIGIT;
    return;
  }
  HTTP_S_MSG_ICE_AUDIO_INFO info{};
  info.Format.SampleFormat = MEDIA_E_SAMPLE_FORMAT_S16;
  // Counts other than 1 are recorded as stereo.
  info.Format.ChannelLayout = channels == 1 ? MEDIA_E_AUDIO_CHANNEL_LAYOUT_MONO : MEDIA_E_AUDIO_CHANNEL_LAYOUT_STEREO;
  info.Format.SampleRate = int32_t(rate);
  // The header gives kilobits, the field holds bits: 128 becomes 128000.
  info.BitRate = bitrate * 1000;
  AddField(p, row->IeId, &info, sizeof info);
}
