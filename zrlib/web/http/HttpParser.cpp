// The streaming HTTP parser. Lines are read in place in the input stretch and copied into the
// 1024-byte line buffer only when a line straddles two stretches. Body bytes go into one body field
// that grows geometrically; in streaming mode they are handed out as they come.
#include "zrlib/web/http/HttpParser.h"

#include "zrlib/web/http/HttpBuilder.h"
#include "zrlib/web/http/HttpFields.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum : uint32_t {
  ST_DASH = 1,
  ST_LINE_START = 2,
  ST_RESYNC = 4,
  ST_START_DONE = 16,
  ST_VALUE = 32,
  ST_BODY = 256,
  ST_CHUNKED = 512,
  ST_MULTIPART = 1024,
  ST_SKIP = 2048,
  ST_SEARCH = 4096,
  ST_MATCH = 8192,
  ST_PART_HEADERS = 16384,
};

constexpr uint64_t kUnset = UINT64_MAX;
// The first reservation of a body sized by Content-Length; larger bodies grow as bytes arrive, so
// that a length that is announced but never sent costs no memory.
constexpr uint32_t kBodyFirstReserveMax = 1u << 20;

enum class Scan { More, LineEnd, EmptyLine, Error };

struct Feed {
  uint32_t bodyFrom;  // first body byte counted in this feed (streaming)
  uint32_t bodyLen;
  int32_t partial;  // bytes of a failed boundary match to hand out from BoundaryBuf
};

bool Streaming(const HttpMsgParser* p) { return p->Options & HTTP_PARSER_OPT_STREAMING; }

KerStrSlice Line(const HttpMsgParser* p) {
  return KerStrSlice{p->LineLength, p->LineCopied ? p->LineBuf : p->LineStart};
}

void LineClear(HttpMsgParser* p) {
  p->LineStart = nullptr;
  p->LineLength = 0;
  p->LinePending = 0;
  p->LineCopied = 0;
}

void ResetMessageState(HttpMsgParser* p) {
  p->LastResult = p->Desc.Result;
  memset(&p->Desc, 0, sizeof p->Desc);
  p->Desc.Status = -1;
  p->Event = 0;
  p->Msg.Type = p->Msg.Spec.Code = p->Msg.Spec.Value = -1;
  p->State &= ST_RESYNC;
  LineClear(p);
  p->HeadBytes = 0;
  p->ValueResult = 0;
  p->HeaderRow = nullptr;
  p->Group = nullptr;
  p->Body = nullptr;
  p->BodyCapacity = p->BodyLength = 0;
  p->ContentLength = p->Remaining = kUnset;
  p->BoundaryLength = p->MatchPos = 0;
}

// A new message sized like the last one handed out (within 2 KiB to 64 KiB): a connection's messages
// tend to look alike, and a message that starts big enough is never copied to grow.
KerMess* NewMessage(HttpMsgParser* p) {
  uint32_t room = p->LastLength + p->LastLength / 4;
  if (room < HTTP_PARSER_MESS_INITIAL) room = HTTP_PARSER_MESS_INITIAL;
  if (room > HTTP_PARSER_MESS_HINT_MAX) room = HTTP_PARSER_MESS_HINT_MAX;
  KerMess* m = KerMessNew(0, 0, room);
  // The descriptor is the message's first field, written in place: the room is there, and its
  // values are only set when the message is handed out (TakeMessage).
  uint8_t* d = HttpPutHeader(KerMessPayload(m), HTTP_IE_MSG_PARSER_DESC, sizeof(HTTP_S_MSG_PARSER_DESC));
  static_assert(sizeof(HTTP_S_MSG_PARSER_DESC) == 32 && offsetof(HTTP_S_MSG_PARSER_DESC, Status) == 4);
  HttpPutWord(d, HttpWordOf(0, -1));  // Result 0, Status -1, no header bits
  HttpPutWord(d + 8, 0);
  HttpPutWord(d + 16, 0);
  HttpPutWord(d + 24, 0);
  m->Len = KerIePadded(sizeof(HTTP_S_MSG_PARSER_DESC));
  return m;
}

HTTP_S_MSG_PARSER_DESC* DescOf(KerMess* m) {
  return reinterpret_cast<HTTP_S_MSG_PARSER_DESC*>(KerMessPayload(m) + 8);  // the first field
}

void CloseBody(HttpMsgParser* p) {
  if (!p->Body) return;
  if (p->BodyLength == 0)
    KerMessDropLastIe(p->Mess, p->Body);
  else
    KerMessSetLastIeLen(p->Mess, p->Body, p->BodyLength);
  p->Body = nullptr;
  p->BodyCapacity = p->BodyLength = 0;
}

KerMess* TakeMessage(HttpMsgParser* p) {
  KerMess* m = *HttpMsgParserMessSlot(p);
  CloseBody(p);
  p->LastLength = m->Len;
  HTTP_S_MSG_PARSER_DESC* d = DescOf(m);
  d->Result = p->Desc.Result;
  d->Status = p->Desc.Status;
  d->HF = p->Desc.HF;
  d->IHF = p->Desc.IHF;
  memset(&p->Desc.HF, 0, sizeof p->Desc.HF);
  memset(&p->Desc.IHF, 0, sizeof p->Desc.IHF);
  p->Mess = nullptr;
  return m;
}

// The first error of a message sets Result and Status. The same error as the message before is
// not reported again: that message is dropped and the parser resynchronises on the next start line.
// Returns the event to stop with, or 0 to go on.
int32_t Error(HttpMsgParser* p, int32_t result, int32_t status) {
  if (p->Desc.Result == 0) {
    p->Desc.Result = result;
    p->Desc.Status = status;
  }
  if (!(p->Options & HTTP_PARSER_OPT_SINGLE_BUFFER) && result == p->LastResult) {
    if (p->Mess) {
      KerMessRelease(p->Mess);
      p->Mess = nullptr;
    }
    int32_t last = p->LastResult;
    ResetMessageState(p);
    p->LastResult = last;
    p->State |= ST_RESYNC;
    return 0;
  }
  return (Streaming(p) && (p->State & ST_BODY)) ? HTTP_PARSER_EV_STREAM_END : HTTP_PARSER_EV_MESSAGE;
}

// Appends a byte at `at` to the current line (in place, or to the copy).
bool LineAppend(HttpMsgParser* p, const char* at) {
  if (!p->LineCopied) {
    if (!p->LineStart) p->LineStart = at;
    p->LineLength = uint32_t(at - p->LineStart) + 1;
    return true;
  }
  p->LineLength += p->LinePending;  // control bytes inside the line stay, as in place
  p->LinePending = 0;
  if (p->LineLength >= HTTP_PARSER_LINE_MAX - 1) return false;
  p->LineBuf[p->LineLength++] = *at;
  return true;
}

// A control byte (or CR) inside a copied line: held after the line's text and kept only when more
// text follows, so that the copy holds what the line would hold in place.
void LinePend(HttpMsgParser* p, char c) {
  if (!p->LineCopied || p->LineLength == 0 || (p->State & ST_LINE_START)) return;
  if (p->LineLength + p->LinePending < HTTP_PARSER_LINE_MAX - 1) p->LineBuf[p->LineLength + p->LinePending++] = c;
}

bool LineAddCopied(HttpMsgParser* p, const char* text, uint32_t n) {
  if (!p->LineCopied || p->LineLength == 0) return true;
  if (p->LineLength + n > HTTP_PARSER_LINE_MAX - 1) return false;
  memcpy(p->LineBuf + p->LineLength, text, n);
  p->LineLength += n;
  return true;
}

// The input stretch ends inside a line: keep what the line holds so far.
bool LineSave(HttpMsgParser* p) {
  if (p->LineCopied || !p->LineStart) return true;
  if (p->LineLength > HTTP_PARSER_LINE_MAX - 1) return false;
  memcpy(p->LineBuf, p->LineStart, p->LineLength);
  // Bytes scanned after the line's last text byte in an open line are control bytes: pending.
  const char* tail = p->LineStart + p->LineLength;
  const char* stretchEnd = p->In + p->InLen;
  p->LinePending = 0;
  if (!(p->State & ST_LINE_START) && tail >= p->In && tail < stretchEnd) {
    uint32_t n = uint32_t(stretchEnd - tail);
    if (n > HTTP_PARSER_LINE_MAX - 1 - p->LineLength) n = HTTP_PARSER_LINE_MAX - 1 - p->LineLength;
    memcpy(p->LineBuf + p->LineLength, tail, n);
    p->LinePending = n;
  }
  p->LineStart = nullptr;
  p->LineCopied = 1;
  return true;
}

void HeaderEnd(HttpMsgParser* p) {
  const HttpHeaderDesc* row = p->HeaderRow;
  KerStrSlice value = Line(p);
  if (row && value.len) {
    HttpMsgParserMessSlot(p);
    p->ValueResult = 0;
    row->Parser(p, row, value);
    if (row->Number != 0) {
      HttpHfSet(&p->Desc.HF, row->Number);
      if (p->ValueResult) {
        HttpHfClear(&p->Desc.HF, row->Number);
        HttpHfSet(&p->Desc.IHF, row->Number);
        auto* f = static_cast<HTTP_S_MSG_HF_INVALID*>(
            KerMessAddIe(&p->Mess, nullptr, HTTP_IE_MSG_HF_INVALID, HTTP_HF_VALUE_OFFSET + Line(p).len + 1));
        f->Id = row->Number;
        f->Result = p->ValueResult;
        value = Line(p);  // the message may have moved; the line did not
        memcpy(reinterpret_cast<char*>(f) + HTTP_HF_VALUE_OFFSET, value.ptr, value.len);
        reinterpret_cast<char*>(f)[HTTP_HF_VALUE_OFFSET + value.len] = 0;
      }
    }
  }
  LineClear(p);
  p->HeaderRow = nullptr;
  p->State &= ~ST_VALUE;
}

// A line without a colon in a header block is kept as an unknown header.
void LineWithoutName(HttpMsgParser* p) {
  if (p->LineLength == 0) return;
  p->HeaderRow = HttpHeaderById(0);
  HeaderEnd(p);
}

void HeaderName(HttpMsgParser* p) {
  p->State |= ST_VALUE;
  KerStrSlice name = Line(p);
  while (name.len && (name.ptr[name.len - 1] == ' ' || name.ptr[name.len - 1] == '\t')) --name.len;
  const HttpHeaderDesc* row = HttpHeaderByName(name);
  if (row) {
    p->HeaderRow = row;
    LineClear(p);
  } else {
    p->HeaderRow = HttpHeaderById(0);
  }
}

// Token up to '/' or a blank.
KerStrSlice Token(KerStrSlice s, uint32_t* pos, bool slash) {
  uint32_t i = *pos, from = i;
  while (i < s.len && s.ptr[i] != ' ' && s.ptr[i] != '\t' && !(slash && s.ptr[i] == '/')) ++i;
  *pos = i;
  return KerStrSlice{i - from, s.ptr + from};
}

void SkipBlanks(KerStrSlice s, uint32_t* pos) {
  while (*pos < s.len && (s.ptr[*pos] == ' ' || s.ptr[*pos] == '\t')) ++*pos;
}

// "/" digit "." digit; false when fewer than 4 characters remain.
bool Version(KerStrSlice s, uint32_t* pos, HTTP_S_MSG_HEAD_BASE* head) {
  uint32_t i = *pos;
  if (s.len - i < 4) return false;
  if (s.ptr[i + 1] >= '0' && s.ptr[i + 1] <= '9') {
    head->VersionMaj = s.ptr[i + 1] - '0';
    if (s.ptr[i + 2] == '.' && s.ptr[i + 3] >= '0' && s.ptr[i + 3] <= '9') head->VersionMin = s.ptr[i + 3] - '0';
  }
  *pos = i + 4;
  return true;
}

// ---- the usual request line, split without the general tokenizer ----

// Bytes that end a plain stretch of a request target: blanks and other control bytes, DEL, and the
// bytes the general URI parser looks for (':' '%' '?' '#').
struct TargetStops {
  bool Stop[256];
  TargetStops() {
    for (int c = 0; c < 256; ++c) Stop[c] = c <= 32 || c == 127 || c == ':' || c == '%' || c == '?' || c == '#';
  }
};
const TargetStops kTargetStops;

inline uint32_t TargetRunEnd(const char* t, uint32_t i, uint32_t end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), colon = _mm_set1_epi8(':');
  const __m128i pct = _mm_set1_epi8('%'), query = _mm_set1_epi8('?'), hash = _mm_set1_epi8('#');
  while (end - i >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, space), x), _mm_cmpeq_epi8(x, del)),
                                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, colon), _mm_cmpeq_epi8(x, pct)),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, query), _mm_cmpeq_epi8(x, hash))));
    if (uint32_t mask = uint32_t(_mm_movemask_epi8(stop))) return i + uint32_t(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < end && !kTargetStops.Stop[static_cast<unsigned char>(t[i])]) ++i;
  return i;
}

constexpr uint32_t Word4(const char (&w)[5]) {
  return uint32_t(uint8_t(w[0])) | uint32_t(uint8_t(w[1])) << 8 | uint32_t(uint8_t(w[2])) << 16 |
         uint32_t(uint8_t(w[3])) << 24;
}

// The fields of an origin-form URI between its raw text and its path: the base record (scheme 0,
// no address) and empty user, password and host, as HttpUriParse leaves them for such a target.
// The position after them.
constexpr uint32_t kOriginUriMiddleBytes = 88;
uint8_t* PutOriginUriMiddle(uint8_t* at) {
  static_assert(sizeof(HTTP_S_MSG_URI_BASE) > 24 && sizeof(HTTP_S_MSG_URI_BASE) <= 32, "the base record fills four words");
  HttpPutWord(at, HttpWordOf(HTTP_IE_MSG_URI_BASE, sizeof(HTTP_S_MSG_URI_BASE)));
  for (uint32_t i = 8; i < 40; i += 8) HttpPutWord(at + i, 0);
  HttpPutWord(at + 40, HttpWordOf(HTTP_IE_MSG_URI_USER, 1));
  HttpPutWord(at + 48, 0);
  HttpPutWord(at + 56, HttpWordOf(HTTP_IE_MSG_URI_PASSWORD, 1));
  HttpPutWord(at + 64, 0);
  HttpPutWord(at + 72, HttpWordOf(HTTP_IE_MSG_URI_HOST, 1));
  HttpPutWord(at + 80, 0);
  return at + kOriginUriMiddleBytes;
}

// "GET /path?query HTTP/1.1": one of the four usual methods in upper case, one blank, an
// origin-form target of plain bytes without ':' or '%', one blank and HTTP/1 with a minor digit.
// Appends the head group that the general tokenizer, HttpUriParse and HttpHeadToIes give for it,
// in one pass and from registers; false, with nothing written, for any other line.
bool UsualRequestLine(HttpMsgParser* p, KerStrSlice s) {
  if (s.len < sizeof "GET / HTTP/1.1" - 1) return false;
  uint32_t first;
  memcpy(&first, s.ptr, 4);
  int32_t method;
  uint32_t t = 4;
  switch (first) {
    case Word4("GET "): method = HTTP_E_MSG_METHOD_GET; break;
    case Word4("PUT "): method = HTTP_E_MSG_METHOD_PUT; break;
    case Word4("POST"): method = HTTP_E_MSG_METHOD_POST; t = 5; break;
    case Word4("HEAD"): method = HTTP_E_MSG_METHOD_HEAD; t = 5; break;
    default: return false;
  }
  if (t == 5 && s.ptr[4] != ' ') return false;
  const char* version = s.ptr + s.len - 9;
  if (memcmp(version, " HTTP/1.", 8) != 0 || version[8] < '0' || version[8] > '9') return false;
  const char* target = s.ptr + t;
  uint32_t n = uint32_t(version - target);
  if (n == 0 || target[0] != '/') return false;
  uint32_t query = UINT32_MAX, hash = UINT32_MAX;
  for (uint32_t i = TargetRunEnd(target, 0, n); i < n; i = TargetRunEnd(target, i + 1, n)) {
    char c = target[i];
    if (c == '#') {
      if (hash == UINT32_MAX) hash = i;
    } else if (c == '?') {
      if (query == UINT32_MAX && hash == UINT32_MAX) query = i;
    } else {
      return false;
    }
  }
  uint32_t pathEnd = query != UINT32_MAX ? query : hash != UINT32_MAX ? hash : n;
  KerStrSlice raw{n, target}, path{pathEnd, target}, queryText{0, nullptr}, fragment{0, nullptr};
  if (query != UINT32_MAX) queryText = KerStrSlice{(hash != UINT32_MAX ? hash : n) - query - 1, target + query + 1};
  if (hash != UINT32_MAX) fragment = KerStrSlice{n - hash - 1, target + hash + 1};

  p->Msg.Type = HTTP_E_MSG_TYPE_REQUEST;
  p->Msg.Spec.Code = method;
  p->Msg.Spec.Value = -1;
  uint32_t uriLen = KerIePadded(n + 1) + kOriginUriMiddleBytes + KerIePadded(path.len + 1) +
                    KerIePadded(queryText.len + 1) + KerIePadded(fragment.len + 1);
  uint32_t headLen = KerIePadded(sizeof(HTTP_S_MSG_HEAD_BASE)) + 8 + uriLen;
  KerMess** slot = HttpMsgParserMessSlot(p);
  KerMess* m = *slot;
  if (m->Capacity - m->Len < 8 + headLen) *slot = m = KerMessReserve(m, m->Len + 8 + headLen + 256);
  uint8_t* at = HttpPutHeader(KerMessPayload(m) + m->Len, HTTP_IE_MSG_HEAD, headLen);
  auto* head = reinterpret_cast<HTTP_S_MSG_HEAD_BASE*>(HttpPutHeader(at, HTTP_IE_MSG_HEAD_BASE, sizeof(HTTP_S_MSG_HEAD_BASE)));
  head->Protocol = HTTP_E_MSG_PROTOCOL_HTTP;
  head->VersionMaj = 1;
  head->VersionMin = version[8] - '0';
  head->Msg.Type = HTTP_E_MSG_TYPE_REQUEST;
  head->Msg.Spec.Code = method;
  head->Msg.Spec.Value = -1;
  at = HttpPutHeader(reinterpret_cast<uint8_t*>(head + 1), HTTP_IE_MSG_URI, uriLen);
  at = HttpPutText(at, HTTP_IE_MSG_URI_RAW, raw);
  at = HttpPutText(PutOriginUriMiddle(at), HTTP_IE_MSG_URI_PATH, path);
  at = HttpPutText(at, HTTP_IE_MSG_URI_QUERY, queryText);
  HttpPutText(at, HTTP_IE_MSG_URI_FRAGMENT, fragment);
  m->Len += 8 + headLen;
  return true;
}

int32_t StartLine(HttpMsgParser* p) {
  KerStrSlice s = Line(p);
  // A line read in place is most often the usual request line; a line copied across inputs always
  // takes the general path below.
  if (!p->LineCopied && UsualRequestLine(p, s)) {
    p->State |= ST_START_DONE;
    LineClear(p);
    return 0;
  }
  uint32_t pos = 0;
  HTTP_S_MSG_HEAD_BASE head;
  HttpHeadBaseInit(&head);
  KerStrSlice first = Token(s, &pos, true);
  int32_t protocol = HttpProtocolFromText(first);
  int32_t failure = 0;
  KerStrSlice target{0, nullptr}, reason{0, nullptr};
  if (protocol < 0) {
    head.Msg.Type = HTTP_E_MSG_TYPE_REQUEST;
    head.Msg.Spec.Code = HttpMethodFromText(first);
    if (head.Msg.Spec.Code < 0) failure = HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER;
    SkipBlanks(s, &pos);
    target = Token(s, &pos, false);
    SkipBlanks(s, &pos);
    head.Protocol = HttpProtocolFromText(Token(s, &pos, true));
    if (!failure && head.Protocol < 0) failure = HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER;
    if (!failure && pos < s.len && s.ptr[pos] == '/' && !Version(s, &pos, &head))
      failure = HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_VERSION;
  } else {
    head.Protocol = protocol;
    head.Msg.Type = HTTP_E_MSG_TYPE_RESPONSE;
    if (pos < s.len && s.ptr[pos] == '/' && !Version(s, &pos, &head))
      failure = HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_VERSION;
    SkipBlanks(s, &pos);
    KerStrSlice code = Token(s, &pos, false);
    uint32_t n = 0;
    bool digits = code.len > 0 && code.len <= 9;
    for (uint32_t i = 0; digits && i < code.len; ++i) {
      if (code.ptr[i] < '0' || code.ptr[i] > '9') digits = false;
      n = n * 10 + uint32_t(code.ptr[i] - '0');
    }
    if (!failure && !digits) failure = HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER;
    head.Msg.Spec.Code = int32_t(n);
    head.Msg.Spec.Value = HttpStatusFromCode(n);
    SkipBlanks(s, &pos);
    reason = KerStrSlice{s.len - pos, s.ptr + pos};
  }
  if (failure) {
    if (p->State & ST_RESYNC) {
      LineClear(p);
      return 0;
    }
    return Error(p, failure, -1);
  }
  p->Msg = head.Msg;
  KerMess** slot = HttpMsgParserMessSlot(p);
  if (head.Msg.Type == HTTP_E_MSG_TYPE_REQUEST) {
    HttpUri uri;
    HttpUriParse(target.ptr, int32_t(target.len), &uri);
    HttpHeadToIes(slot, &head, &uri, reason);
  } else {
    HttpHeadToIes(slot, &head, nullptr, reason);
  }
  p->State |= ST_START_DONE;
  LineClear(p);
  return 0;
}

// The first field of a header; none when no line of it was received (no HF or IHF bit), so that
// the fields are only walked for headers the message has.
void* ReceivedField(HttpMsgParser* p, KerMess* m, int32_t number) {
  if (!HttpHfTest(&p->Desc.HF, number) && !HttpHfTest(&p->Desc.IHF, number)) return nullptr;
  return KerMessFindIe(m, HTTP_IE_MSG_HF_INVALID + number);
}

int32_t HeadersDone(HttpMsgParser* p, uint32_t left) {
  KerMess* m = *HttpMsgParserMessSlot(p);
  uint64_t length = 0;
  auto* te = static_cast<int32_t*>(ReceivedField(p, m, HTTP_E_MSG_HF_TRANSFER_ENCODING));
  bool chunked = false;
  if (p->Msg.Type == HTTP_E_MSG_TYPE_RESPONSE && p->NoBodyNext) {
    p->NoBodyNext = 0;
    return HTTP_PARSER_EV_MESSAGE;
  }
  if (te) {
    if (*te != HTTP_E_MSG_TRANSFER_ENCODING_CHUNKED)
      return Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_TRANSFER_ENCODING, HTTP_E_MSG_STATUS_NOT_IMPLEMENTED);
    chunked = true;
    p->State |= ST_CHUNKED;
    p->ContentLength = kUnset;
    p->Remaining = 0;
  } else {
    void* cl = ReceivedField(p, m, HTTP_E_MSG_HF_CONTENT_LENGTH);
    bool received = HttpHfTest(&p->Desc.HF, HTTP_E_MSG_HF_CONTENT_LENGTH) || HttpHfTest(&p->Desc.IHF, HTTP_E_MSG_HF_CONTENT_LENGTH);
    if (cl) {
      memcpy(&length, cl, sizeof length);
    } else if (received) {
      return Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_CONTENT_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
    } else if (p->Msg.Type == HTTP_E_MSG_TYPE_REQUEST) {
      auto* conn = static_cast<uint32_t*>(ReceivedField(p, m, HTTP_E_MSG_HF_CONNECTION));
      length = (conn && (*conn & HTTP_B_MSG_CONNECTION_OPT_UPGRADE)) ? kUnset : 0;
    } else {
      int32_t code = p->Msg.Spec.Code;
      if ((code >= 100 && code <= 199) || code == 204 || code == 304)
        length = 0;
      else
        length = (p->Options & HTTP_PARSER_OPT_SINGLE_BUFFER) ? left : kUnset;
    }
    if (length == 0) return HTTP_PARSER_EV_MESSAGE;
    p->ContentLength = p->Remaining = length;
  }
  void* ct = ReceivedField(p, m, HTTP_E_MSG_HF_CONTENT_TYPE);
  auto* base = ct ? static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(KerIeFindChild(ct, HTTP_IE_MSG_CONTENT_TYPE_BASE)) : nullptr;
  KerStrSlice boundary{0, nullptr};
  if (base && base->Type == HTTP_E_MSG_CONTENT_TYPE_MULTIPART &&
      KerIeFindChildStr(ct, HTTP_IE_MSG_CONTENT_MULTIPART_BOUNDARY, &boundary) && boundary.len) {
    if (!chunked && (length == 1 || length == 2))
      return Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_CONTENT_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
    if (boundary.len > sizeof p->BoundaryBuf - 5) boundary.len = sizeof p->BoundaryBuf - 5;
    memcpy(p->BoundaryBuf, "\r\n--", 4);
    memcpy(p->BoundaryBuf + 4, boundary.ptr, boundary.len);
    p->BoundaryLength = 4 + boundary.len;
    p->MatchPos = 2;
    p->State |= ST_MULTIPART | ST_SKIP | ST_SEARCH | ST_MATCH;
    if (!(p->Options & (HTTP_PARSER_OPT_KEEP_RAW | HTTP_PARSER_OPT_HEAD_EVENT | HTTP_PARSER_OPT_STREAMING)))
      KerMessAddIe(&p->Mess, nullptr, HTTP_IE_MSG_END_HEADERS, 0);
  }
  p->State &= ~(ST_DASH | ST_LINE_START);
  p->State |= ST_BODY;
  if (p->Options & HTTP_PARSER_OPT_KEEP_RAW) p->State |= ST_SKIP;
  if (p->Options & (HTTP_PARSER_OPT_KEEP_RAW | HTTP_PARSER_OPT_HEAD_EVENT | HTTP_PARSER_OPT_STREAMING))
    return HTTP_PARSER_EV_HEAD;
  return 0;
}

// Stores body bytes in the open body field; error 6 when the message would pass its cap.
int32_t BodyAppend(HttpMsgParser* p, const char* bytes, uint32_t n) {
  KerMess** slot = HttpMsgParserMessSlot(p);
  if (p->BodyCapacity - p->BodyLength < n) {
    uint64_t total = uint64_t((*slot)->Len) + (p->BodyCapacity - p->BodyLength);
    uint64_t need = n - (p->BodyCapacity - p->BodyLength);
    uint64_t room = HTTP_PARSER_MESS_MAX > total + 16 ? HTTP_PARSER_MESS_MAX - total - 16 : 0;
    if (need > room) {
      return Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_MSG_LENGTH, HTTP_E_MSG_STATUS_REQUEST_ENTITY_TOO_LARGE);
    }
    uint64_t grow = need;
    if (!p->Body) {
      uint64_t want = p->ContentLength != kUnset && p->ContentLength > n ? p->ContentLength : n;
      if (want > kBodyFirstReserveMax) want = kBodyFirstReserveMax > n ? kBodyFirstReserveMax : n;
      if (want < n) want = n;
      grow = want;
    } else {
      // The room the message already has comes first; beyond it, steps of half the body so far
      // (at least 32 KiB).
      uint64_t spare = ((*slot)->Capacity - (*slot)->Len) & ~7u;  // whole words: the field grows within them
      uint64_t step = p->BodyCapacity / 2 > 32768 ? p->BodyCapacity / 2 : 32768;
      grow = need <= spare ? spare : need > step ? need : step;
    }
    if (grow > room) grow = room;
    if (!p->Body) {
      p->Body = KerMessAddIe(slot, nullptr, HTTP_IE_MSG_BODY, uint32_t(grow));
      p->BodyCapacity = uint32_t(grow);
    } else {
      KerMessGrowLastIe(slot, &p->Body, uint32_t(grow));
      p->BodyCapacity += uint32_t(grow);
    }
  }
  memcpy(static_cast<char*>(p->Body) + p->BodyLength, bytes, n);
  p->BodyLength += n;
  return 0;
}

int32_t BodyDone(HttpMsgParser* p) {
  if (!(p->State & ST_CHUNKED)) return Streaming(p) ? HTTP_PARSER_EV_STREAM_END : HTTP_PARSER_EV_MESSAGE;
  if ((p->Options & HTTP_PARSER_OPT_CHUNK_FIELDS) || (p->State & ST_MULTIPART)) CloseBody(p);
  return 0;
}

int32_t ChunkSize(HttpMsgParser* p) {
  KerStrSlice s = Line(p);
  uint32_t i = 0;
  uint64_t size = 0;
  while (i < s.len && s.ptr[i] != ';' && s.ptr[i] != ' ' && s.ptr[i] != '\t') {
    char c = s.ptr[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0 || i >= 15) return Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_CHUNK_SIZE, HTTP_E_MSG_STATUS_BAD_REQUEST);
    size = size * 16 + uint64_t(d);
    ++i;
  }
  if (i == 0) return Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_CHUNK_SIZE, HTTP_E_MSG_STATUS_BAD_REQUEST);
  p->ContentLength = p->Remaining = size;
  if (size) p->State &= ~(ST_DASH | ST_LINE_START);
  return 0;
}

// The usual lines between chunks, read straight from the input when they lie whole in it with
// nothing pending: the bare CR LF after a chunk's data, and a size line of hexadecimal digits
// other than 0 ended by CR LF. Anything else (extensions, blanks, the last chunk, a line cut by
// the input's end, an error) is left to the line scanner. True when the line was taken.
bool ChunkLineInPlace(HttpMsgParser* p, const char* in, uint32_t* pos, uint32_t end) {
  if (p->LineLength || p->LineCopied) return false;
  uint32_t i = *pos;
  if (p->ContentLength != kUnset) {
    if (p->ContentLength == 0 || end - i < 2 || in[i] != '\r' || in[i + 1] != '\n') return false;
    *pos = i + 2;
    p->ContentLength = kUnset;
    p->State = (p->State & ~ST_DASH) | ST_LINE_START;
    return true;
  }
  uint64_t size = 0;
  for (; i < end && i - *pos < 15; ++i) {
    char c = in[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) break;
    size = size * 16 + uint64_t(d);
  }
  if (size == 0 || end - i < 2 || in[i] != '\r' || in[i + 1] != '\n') return false;
  *pos = i + 2;
  p->ContentLength = p->Remaining = size;
  p->State &= ~(ST_DASH | ST_LINE_START);
  return true;
}

// Scans header-like lines (start line, header block, part headers, chunk lines) over bytes
// [*pos, end). Stops at a line end, the empty line, the end of the bytes or an error.
// Bytes that are simply added to a line: printable text (and, outside a header name, the colon).
struct PlainBytes {
  bool Value[256];
  bool Name[256];
  PlainBytes() {
    for (int c = 0; c < 256; ++c) Value[c] = Name[c] = c >= 32 && c != 127;
    Name[int(':')] = false;
  }
};
const PlainBytes kPlain;

// The first byte from i that is not plain text: below 32, 127 or (in a header name) a colon; end
// when there is none. Bytes of 128 and above are plain. Sixteen bytes at a time where SSE2 is
// there, eight otherwise.
inline uint32_t PlainRunEnd(const char* in, uint32_t i, uint32_t end, bool name) {
#if defined(__SSE2__)
  const __m128i ctlMax = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
  const __m128i colon = _mm_set1_epi8(name ? ':' : 0x7F);
  while (end - i >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, ctlMax), x),
                                _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, colon)));
    if (uint32_t mask = uint32_t(_mm_movemask_epi8(stop))) return i + uint32_t(__builtin_ctz(mask));
    i += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (end - i >= 8) {
    uint64_t x;
    memcpy(&x, in + i, 8);
    // The lowest flagged byte of each test is exact (borrows only run upwards from a true one).
    uint64_t ctl = (x - kOnes * 0x20) & ~x & kHigh;
    uint64_t d = x ^ (kOnes * 0x7F), c = x ^ (kOnes * ':');
    uint64_t stop = ctl | ((d - kOnes) & ~d & kHigh) | (name ? ((c - kOnes) & ~c & kHigh) : 0);
    if (stop) return i + uint32_t(__builtin_ctzll(stop) / 8);
    i += 8;
  }
  const bool* plain = name ? kPlain.Name : kPlain.Value;
  while (i < end && plain[static_cast<unsigned char>(in[i])]) ++i;
  return i;
}

Scan ScanLine(HttpMsgParser* p, const char* in, uint32_t* pos, uint32_t end, bool headers, int32_t* event) {
  while (*pos < end) {
    // Fast path: the middle of a line that lies in place in the input.
    if (!p->LineCopied && p->LineStart && !(p->State & (ST_LINE_START | ST_PART_HEADERS))) {
      uint32_t i = PlainRunEnd(in, *pos, end, headers && !(p->State & ST_VALUE));
      if (i > *pos) {
        p->LineLength = uint32_t(in + i - p->LineStart);
        p->State &= ~ST_DASH;
        *pos = i;
        continue;
      }
    }
    const char* at = in + *pos;
    unsigned char c = static_cast<unsigned char>(*at);
    ++*pos;
    if (c == '\n') {
      if (p->State & ST_LINE_START) {
        if (p->State & ST_VALUE) HeaderEnd(p);
        return Scan::EmptyLine;
      }
      p->State |= ST_LINE_START;
      p->LinePending = 0;
      return Scan::LineEnd;
    }
    if (c == '\r') {
      LinePend(p, char(c));
      p->State &= ~ST_DASH;
      continue;
    }
    if (c == '\t' && (p->State & ST_LINE_START) && (p->State & ST_VALUE)) {
      bool kept = p->LineCopied ? LineAddCopied(p, "\r\n\t", 3) : (p->LineLength == 0 || LineAppend(p, at));
      if (!kept) {
        *event = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
        return Scan::Error;
      }
      p->State &= ~(ST_DASH | ST_LINE_START);
      continue;
    }
    if (c < 32 || c == 127) {
      LinePend(p, char(c));
      p->State &= ~(ST_DASH | ST_LINE_START);
      continue;
    }
    if (headers) {
      bool lineStart = p->State & ST_LINE_START;
      if (lineStart && (p->State & ST_VALUE)) {
        if (c == ' ') {
          if (!LineAddCopied(p, "\r\n", 2)) {
            *event = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
            return Scan::Error;
          }
        } else {
          HeaderEnd(p);
        }
      }
      if (c == ':' && !(p->State & ST_VALUE) && !(p->State & ST_SKIP)) {
        HeaderName(p);
        p->State &= ~(ST_DASH | ST_LINE_START);
        if (p->HeaderRow && p->HeaderRow->Number != 0) continue;
      } else if (c == '-' && (p->State & ST_PART_HEADERS) && (p->State & ST_DASH) && !(p->State & ST_VALUE)) {
        // The closing delimiter "--": the epilogue that follows is skipped.
        p->State &= ~(ST_LINE_START | ST_SEARCH | ST_DASH);
        p->State |= ST_SKIP;
        LineClear(p);
        continue;
      } else if (c == ' ' && (p->State & ST_VALUE) && p->LineLength == 0) {
        p->State &= ~(ST_DASH | ST_LINE_START);
        continue;
      }
    }
    if (!LineAppend(p, at)) {
      *event = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
      return Scan::Error;
    }
    p->State = (p->State & ~(ST_LINE_START | ST_DASH)) | (c == '-' ? uint32_t(ST_DASH) : 0u);
  }
  return Scan::More;
}

// The usual start and header lines, taken whole where they lie in the input: a start line of plain
// text, and a header line "name: value" of plain text, each ended by CR LF. Gives LineEnd with the
// line in place as the scanner would leave it (a header's value collected, the start line ready
// to parse), and EmptyLine for the CR LF that ends the header block; gives More when the line is
// anything else (folded, holding control bytes, cut by the input's end), with the state the
// scanner goes on from.
Scan LineInPlace(HttpMsgParser* p, const char* in, uint32_t* pos, uint32_t end) {
  uint32_t i = *pos;
  if (p->LineCopied || i >= end || (p->State & (ST_SKIP | ST_PART_HEADERS))) return Scan::More;
  if (!(p->State & ST_START_DONE)) {
    if (p->LineLength) return Scan::More;
    uint32_t k = PlainRunEnd(in, i, end, false);
    if (k == i || end - k < 2 || in[k] != '\r' || in[k + 1] != '\n') return Scan::More;
    p->LineStart = in + i;
    p->LineLength = k - i;
    *pos = k + 2;
    p->State = (p->State & ~ST_DASH) | ST_LINE_START;
    return Scan::LineEnd;
  }
  if (!(p->State & ST_LINE_START)) return Scan::More;
  auto c = static_cast<unsigned char>(in[i]);
  if (c == '\r' && end - i >= 2 && in[i + 1] == '\n') {
    // The empty line that ends the header block.
    p->State &= ~ST_DASH;
    if (p->State & ST_VALUE) HeaderEnd(p);
    *pos = i + 2;
    return Scan::EmptyLine;
  }
  // Folding, a bare LF, or a control byte (which the scanner drops without ending the header).
  if (c == ' ' || c < 32 || c == 127) return Scan::More;
  if (p->State & ST_VALUE) HeaderEnd(p);  // the next line begins: the header before it is complete
  if (p->LineLength) return Scan::More;
  uint32_t colon = PlainRunEnd(in, i, end, true);
  if (colon == i || colon >= end || in[colon] != ':') return Scan::More;
  p->LineStart = in + i;
  p->LineLength = colon - i;
  HeaderName(p);
  uint32_t v = colon + 1;
  if (p->LineLength) {
    p->LineLength = v - i;  // an unknown name keeps its colon in the line
  } else {
    while (v < end && in[v] == ' ') ++v;
  }
  p->State &= ~(ST_DASH | ST_LINE_START);
  uint32_t k = PlainRunEnd(in, v, end, false);
  if (k > v) {
    if (!p->LineStart) p->LineStart = in + v;
    p->LineLength = uint32_t(in + k - p->LineStart);
  }
  *pos = k;
  if (end - k < 2 || in[k] != '\r' || in[k + 1] != '\n') return Scan::More;
  *pos = k + 2;
  p->State |= ST_LINE_START;
  return Scan::LineEnd;
}

void CountBody(Feed* f, uint32_t from, uint32_t n) {
  if (f->bodyLen == 0) f->bodyFrom = from;
  f->bodyLen += n;
}

// One stretch of contiguous input; returns the event (0 none) and advances p->InPos.
int32_t FeedStretch(HttpMsgParser* p, Feed* f) {
  const char* in = p->In;
  uint32_t end = p->InLen;
  uint32_t startPos = p->InPos;
  int32_t ev = 0;
  while (p->InPos < end && !ev) {
    uint32_t& pos = p->InPos;
    if (!(p->State & ST_BODY)) {
      uint32_t before = pos;
      Scan s = LineInPlace(p, in, &pos, end);
      if (s == Scan::More) s = ScanLine(p, in, &pos, end, p->State & ST_START_DONE, &ev);
      p->HeadBytes += pos - before;
      if (p->HeadBytes > HTTP_PARSER_HEAD_MAX && s != Scan::Error) {
        ev = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
        break;
      }
      if (s == Scan::Error) break;
      if (!(p->State & ST_START_DONE)) {
        if (s == Scan::LineEnd || s == Scan::EmptyLine) {
          p->State |= ST_LINE_START;
          if (p->LineLength) ev = StartLine(p);
        }
      } else if (s == Scan::EmptyLine) {
        ev = HeadersDone(p, end - pos);
      } else if (s == Scan::LineEnd && !(p->State & ST_VALUE)) {
        LineWithoutName(p);
      }
      continue;
    }
    bool chunkGap = (p->State & ST_CHUNKED) && p->Remaining == 0;
    if (chunkGap && ChunkLineInPlace(p, in, &pos, end)) {
      if (Streaming(p) && f->bodyLen) ev = HTTP_PARSER_EV_BODY_DATA;
      continue;
    }
    if (chunkGap) {
      Scan s = ScanLine(p, in, &pos, end, false, &ev);
      if (s == Scan::Error) break;
      if (s != Scan::LineEnd && s != Scan::EmptyLine) continue;
      p->State |= ST_LINE_START;
      if (p->ContentLength == 0) {
        if (p->LineLength == 0) ev = Streaming(p) ? HTTP_PARSER_EV_STREAM_END : HTTP_PARSER_EV_MESSAGE;
        LineClear(p);  // trailer lines are ignored
      } else if (p->ContentLength != kUnset) {
        // The line end after a chunk's data.
        bool empty = p->LineLength == 0;
        LineClear(p);
        p->ContentLength = kUnset;
        if (!empty) ev = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_CHUNK_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
      } else {
        ev = ChunkSize(p);
        LineClear(p);
        if (!ev && Streaming(p) && f->bodyLen) ev = HTTP_PARSER_EV_BODY_DATA;
      }
      continue;
    }
    if (p->State & ST_PART_HEADERS) {
      uint32_t limit = p->Remaining != kUnset && p->Remaining < end - pos ? uint32_t(pos + p->Remaining) : end;
      uint32_t before = pos;
      Scan s = ScanLine(p, in, &pos, limit, true, &ev);
      if (p->Remaining != kUnset) p->Remaining -= pos - before;
      if (s == Scan::Error) break;
      if (p->Mess && p->Mess->Len > HTTP_PARSER_MESS_MAX) {
        // Part header fields count against the message cap as body bytes do.
        ev = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_MSG_LENGTH, HTTP_E_MSG_STATUS_REQUEST_ENTITY_TOO_LARGE);
        break;
      }
      if (s == Scan::EmptyLine && (p->State & ST_SEARCH)) {
        LineClear(p);
        p->State &= ~(ST_DASH | ST_LINE_START | ST_MATCH | ST_PART_HEADERS);
        if (Streaming(p)) ev = HTTP_PARSER_EV_PART_HEAD;
      } else if ((s == Scan::LineEnd || s == Scan::EmptyLine) && !(p->State & ST_SEARCH)) {
        // A line end after the closing delimiter: the message is complete.
        LineClear(p);
        p->State |= ST_RESYNC;
        ev = Streaming(p) ? HTTP_PARSER_EV_STREAM_END : HTTP_PARSER_EV_MESSAGE;
      } else if (s == Scan::LineEnd && !(p->State & ST_VALUE)) {
        LineWithoutName(p);
      }
      if (!ev && p->Remaining == 0) {
        p->State &= ~(ST_MATCH | ST_PART_HEADERS);
        ev = BodyDone(p);
      }
      continue;
    }
    if (p->State & ST_MATCH) {
      if (p->Remaining == 0) {
        ev = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_CONTENT_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
        break;
      }
      if (in[pos] == p->BoundaryBuf[p->MatchPos]) {
        ++pos;
        if (p->Remaining != kUnset) --p->Remaining;
        if (++p->MatchPos == p->BoundaryLength) {
          CloseBody(p);
          p->State |= ST_PART_HEADERS;
          if (!(p->Options & HTTP_PARSER_OPT_KEEP_RAW)) p->State &= ~ST_SKIP;
          p->MatchPos = 0;
          if (Streaming(p) && f->bodyLen) ev = HTTP_PARSER_EV_BODY_DATA;
        }
        continue;
      }
      uint32_t matched = p->MatchPos;
      p->MatchPos = 0;
      p->State &= ~(ST_MATCH | ST_PART_HEADERS);
      if (!(p->State & ST_SKIP) && matched) {
        if (Streaming(p)) {
          // The bytes that matched are data; hand out what came before, then them.
          if (f->bodyLen) {
            p->State |= ST_MATCH;
            p->MatchPos = matched;
            ev = HTTP_PARSER_EV_BODY_DATA;
            // Next call comes back here with nothing counted and hands out the partial match.
            continue;
          }
          f->partial = int32_t(matched);
          ev = HTTP_PARSER_EV_BODY_DATA;
          continue;
        }
        ev = BodyAppend(p, p->BoundaryBuf, matched);
      }
      continue;
    }
    // Body data.
    uint64_t avail = end - pos;
    uint32_t take = uint32_t(p->Remaining < avail ? p->Remaining : avail);
    if (p->State & ST_SEARCH) {
      const void* cr = memchr(in + pos, '\r', take);
      if (cr) {
        take = uint32_t(static_cast<const char*>(cr) - (in + pos));
        p->State |= ST_MATCH;
      }
    }
    if (!(p->State & ST_SKIP) && take) {
      if (Streaming(p))
        CountBody(f, pos, take);
      else
        ev = BodyAppend(p, in + pos, take);
      if (ev) break;
    }
    pos += take;
    if (p->Remaining != kUnset) p->Remaining -= take;
    if (p->Remaining == 0 && !(p->State & ST_MATCH)) ev = BodyDone(p);
  }
  if (ev == 0 && p->InPos >= end) {
    if (p->Options & HTTP_PARSER_OPT_SINGLE_BUFFER) {
      if (p->State & (ST_START_DONE | ST_BODY) || p->LineLength) {
        if (p->Remaining == kUnset && (p->State & ST_BODY) && !(p->State & ST_CHUNKED)) {
          ev = HTTP_PARSER_EV_MESSAGE;  // to the end of the buffer
        } else {
          ev = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_MSG, HTTP_E_MSG_STATUS_BAD_REQUEST);
        }
      }
    } else if (!LineSave(p)) {
      ev = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_HEADER_LENGTH, HTTP_E_MSG_STATUS_BAD_REQUEST);
    }
    if (!ev && Streaming(p) && f->bodyLen) ev = HTTP_PARSER_EV_BODY_DATA;
  }
  if (ev == 0 && p->InPos == startPos && startPos < end)
    ev = Error(p, HTTP_E_MSG_PARSER_RESULT_INVALID_CONTENT_LENGTH, HTTP_E_MSG_STATUS_INTERNAL_SERVER_ERROR);
  return ev;
}

KerMess* DataMessage(const char* bytes, uint32_t n) {
  KerMess* m = StrmDataMessAlloc(KerIePadded(n + 8) + 8);
  memcpy(StrmDataAppend(&m, n), bytes, n);
  return m;
}

}  // namespace

KerMess** HttpMsgParserMessSlot(HttpMsgParser* p) {
  if (!p->Mess) p->Mess = NewMessage(p);
  return &p->Mess;
}

void HttpMsgParserInit(HttpMsgParser* p, uint32_t options, int16_t traceId) {
  HttpTraceMaskersInit();
  uint32_t resync = p->State & ST_RESYNC;
  if (p->Mess) KerMessRelease(p->Mess);
  p->Mess = nullptr;
  p->LastLength = 0;
  p->Options = options;
  p->TraceId = traceId;
  KerTraceBuilderInit(&p->Trace);
  p->In = nullptr;
  p->InLen = p->InPos = 0;
  p->Consumed = 0;
  memset(&p->Desc, 0, sizeof p->Desc);
  ResetMessageState(p);
  p->LastResult = 0;
  p->State = resync;
  KerListInit(&p->Input);
  KerListInit(&p->Raw);
  memset(&p->Reader, 0, sizeof p->Reader);
  p->Seg = nullptr;
  p->SegDone = p->RawKept = 0;
}

void HttpMsgParserInput(HttpMsgParser* p, const void* bytes, uint32_t n) {
  // A line still read in place must survive the stretch it lies in.
  if (!LineSave(p)) {
    p->LineCopied = 1;
    p->LineStart = nullptr;
    p->LineLength = HTTP_PARSER_LINE_MAX;
    p->LinePending = 0;
  }
  p->In = static_cast<const char*>(bytes);
  p->InLen = n;
  p->InPos = 0;
}

namespace {

// The message of a completing event: none when nothing was gathered since the last hand-out and
// the event only marks the end (streaming, or a body skipped for forwarding).
KerMess* MessageOfEvent(HttpMsgParser* p, int32_t ev) {
  bool bare = !p->Mess && p->Desc.Result == 0;
  if (bare && (ev == HTTP_PARSER_EV_STREAM_END || (p->Options & HTTP_PARSER_OPT_KEEP_RAW))) return nullptr;
  return TakeMessage(p);
}

// Received bytes go into the record being built, or begin one at the start of a message.
void TraceInput(HttpMsgParser* p, const char* bytes, uint32_t n, bool mayStart) {
  if (n == 0) return;
  if (!p->Trace.Rec) {
    if (!mayStart) return;
    KerTraceBuilderBegin(&p->Trace, uint32_t(p->TraceId), 32768);
    KerTraceBuilderBeginMess(&p->Trace, KER_MESS_GROUP_HTTP_MSG_TRACE, 0);
    if (!p->Trace.Rec) return;
    auto* head = reinterpret_cast<KerTraceMessHead*>(KerTraceRecData(p->Trace.Rec));
    head->SrcHandle = p->Reader.Message ? uint32_t(p->Reader.Message->SrcHandle) : 0;
    head->DestHandle = uint32_t(KerGetCurrentHandle());
    void* text = KerTraceBuilderAddIe(&p->Trace, HTTP_IE_MSG_TRACE_STRING, 3);
    if (text) memcpy(text, " \r\n", 3);
  }
  KerTraceBuilderAppend(&p->Trace, bytes, n);
}

// Body data of a streaming feed. When the bytes are the whole rest of the input data message being
// read (and the input is not kept for forwarding), that message itself is handed out, trimmed to
// them, without a copy; it then counts as used up. Otherwise a new data message holds a copy.
KerMess* BodyMessage(HttpMsgParser* p, uint32_t from, uint32_t n) {
  StrmDataReader* r = &p->Reader;
  bool wholeRest = r->Message && p->Seg && !(p->Options & HTTP_PARSER_OPT_KEEP_RAW) && from + n == p->InLen &&
                   p->InPos == p->InLen && !StrmDataReaderNext(r, p->Seg);
  if (!wholeRest) return DataMessage(p->In + from, n);
  p->Consumed += p->SegDone + p->InLen;
  while (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(r)) {
    if (seg == p->Seg) break;
    StrmDataReaderSegRemove(r, seg);
  }
  if (from) StrmDataReaderSegConsume(r, p->Seg, from);
  KerMess* m = StrmDataReaderDetach(r);
  p->Seg = nullptr;
  p->SegDone = p->RawKept = 0;
  p->In = nullptr;
  p->InLen = p->InPos = 0;
  return m;
}

// Commits the record of a message handed out, its secrets masked.
void TraceCommit(HttpMsgParser* p, const NET_S_TCPUDP_ADDR* peer) {
  if (!p->Trace.Rec) return;  // not tracing
  if (p->Trace.IeOffset == UINT32_MAX) {
    KerTraceBuilderDiscard(&p->Trace);
    return;
  }
  uint8_t* field = KerTraceRecData(p->Trace.Rec) + p->Trace.IeOffset;
  int32_t len;
  memcpy(&len, field + 4, 4);
  if (len > 3) HttpMaskSecrets(reinterpret_cast<char*>(field + 8 + 3), uint32_t(len - 3));
  KerTraceBuilderPadIe(&p->Trace);
  HTTP_S_MSG_TRACE_MSG rec{};
  rec.Msg = p->Msg;
  if (peer) rec.Addr = *peer;
  void* f = KerTraceBuilderAddIe(&p->Trace, HTTP_IE_MSG_TRACE_MSG, sizeof rec);
  if (f) memcpy(f, &rec, sizeof rec);
  KerTraceBuilderEndMess(&p->Trace);
  KerTraceBuilderInit(&p->Trace);
}

}  // namespace

int32_t HttpMsgParserPull(HttpMsgParser* p, KerMess** out, const NET_S_TCPUDP_ADDR* peer) {
  *out = nullptr;
  if (p->Event) {
    int32_t ev = p->Event;
    *out = MessageOfEvent(p, ev);
    if (ev >= HTTP_PARSER_EV_STREAM_END) ResetMessageState(p);
    p->Event = 0;
    return ev;
  }
  while (p->InPos < p->InLen) {
    Feed f{0, 0, 0};
    bool mayStartTrace = !(p->State & ST_START_DONE) ||
                         ((p->Options & HTTP_PARSER_OPT_HEAD_EVENT) && !(p->Options & HTTP_PARSER_OPT_STREAMING));
    uint32_t from = p->InPos;
    int32_t ev = FeedStretch(p, &f);
    if (p->TraceId >= 0 && KerTraceIsOn(uint32_t(p->TraceId))) TraceInput(p, p->In + from, p->InPos - from, mayStartTrace);
    if (ev && ev != HTTP_PARSER_EV_BODY_DATA && !(f.bodyLen && Streaming(p))) TraceCommit(p, peer);
    if (!ev) continue;
    if (ev == HTTP_PARSER_EV_BODY_DATA) {
      if (f.partial)
        *out = DataMessage(p->BoundaryBuf, uint32_t(f.partial));
      else if (f.bodyLen)
        *out = BodyMessage(p, f.bodyFrom, f.bodyLen);
      if (!*out) continue;
      return ev;
    }
    if (f.bodyLen && Streaming(p)) {
      // Body bytes counted before the event: hand them out first, the event follows.
      *out = BodyMessage(p, f.bodyFrom, f.bodyLen);
      p->Event = ev;
      return HTTP_PARSER_EV_BODY_DATA;
    }
    *out = MessageOfEvent(p, ev);
    if (ev >= HTTP_PARSER_EV_STREAM_END) ResetMessageState(p);
    return ev;
  }
  return 0;
}

uint32_t HttpMsgParserTakeConsumed(HttpMsgParser* p) {
  uint32_t n = p->Consumed;
  p->Consumed = 0;
  return n;
}

int32_t HttpMsgParserEndOfInput(HttpMsgParser* p, KerMess** out, const NET_S_TCPUDP_ADDR*) {
  *out = nullptr;
  if (!(p->State & ST_BODY) || (p->Options & HTTP_PARSER_OPT_SINGLE_BUFFER)) return 0;
  bool toEnd = p->Remaining == kUnset && !(p->State & ST_CHUNKED);
  bool betweenChunks = (p->State & ST_CHUNKED) && p->Remaining == 0 && p->ContentLength == kUnset;
  if (!toEnd && !betweenChunks) return 0;
  int32_t ev = (p->Options & (HTTP_PARSER_OPT_KEEP_RAW | HTTP_PARSER_OPT_STREAMING)) ? HTTP_PARSER_EV_STREAM_END
                                                                                    : HTTP_PARSER_EV_MESSAGE;
  *out = MessageOfEvent(p, ev);
  ResetMessageState(p);
  return ev;
}

void HttpMsgParserAbortMessage(HttpMsgParser* p) {
  KerTraceBuilderDiscard(&p->Trace);
  if (p->Mess) KerMessRelease(p->Mess);
  p->Mess = nullptr;
  int32_t last = p->LastResult;
  ResetMessageState(p);
  p->LastResult = last;
}

void HttpMsgParserClear(HttpMsgParser* p) { HttpMsgParserFlush(p); }

namespace {

void ReleaseList(KerList* list, uint32_t* dataBytes) {
  while (auto* m = static_cast<KerMess*>(KerListPopFront(list))) {
    if (dataBytes) *dataBytes += StrmDataMessLen(m);
    KerMessRelease(m);
  }
}

// Keeps the consumed bytes of the reader's message not kept yet (option 2): the message itself
// when all of it is consumed and none of it kept yet, else a copy of the consumed bytes not kept.
void KeepRaw(HttpMsgParser* p, bool whole) {
  KerMess* m = p->Reader.Message;
  if (!m) return;
  bool allConsumed = whole || (p->Seg && p->InPos == p->InLen && !StrmDataReaderNext(&p->Reader, p->Seg));
  if (allConsumed && p->RawKept == 0) {
    if (!whole) {
      // Used up at an event: it goes to Raw now and the next input is read from the queue.
      p->Consumed += p->SegDone + p->InLen;
      p->Seg = nullptr;
      p->SegDone = 0;
      p->In = nullptr;
      p->InLen = p->InPos = 0;
    }
    KerMess* kept = StrmDataReaderDetach(&p->Reader);
    KerListNodeInit(&kept->link, kept);
    KerListPushBack(&p->Raw, &kept->link);
    return;
  }
  uint32_t consumed = p->SegDone + p->InPos;
  if (consumed <= p->RawKept) return;
  KerMess* copy = StrmDataMessAlloc(KerIePadded(consumed - p->RawKept + 8) + 8);
  uint8_t* to = StrmDataAppend(&copy, consumed - p->RawKept);
  uint32_t at = 0;  // data offset of the segment in the message
  for (CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&p->Reader); seg && at < consumed; seg = StrmDataReaderNext(&p->Reader, seg)) {
    uint32_t n = StrmDataSegValid(seg);
    uint32_t from = p->RawKept > at ? p->RawKept - at : 0;
    uint32_t upto = consumed - at < n ? consumed - at : n;
    if (from < upto) {
      memcpy(to, StrmDataSegBytes(seg) + from, upto - from);
      to += upto - from;
    }
    at += n;
  }
  KerListNodeInit(&copy->link, copy);
  KerListPushBack(&p->Raw, &copy->link);
  p->RawKept = consumed;
}

// Moves to the next segment with data, or the next queued message. False when the input is used up.
bool NextStretch(HttpMsgParser* p) {
  HttpMsgParserInput(p, nullptr, 0);  // a line read in place is saved before its bytes go
  CDRI_S_DATA_SEG* seg = nullptr;
  if (p->Reader.Message && p->Seg) {
    p->SegDone += StrmDataSegValid(p->Seg);
    seg = StrmDataReaderNext(&p->Reader, p->Seg);
  }
  while (!seg) {
    if (p->Reader.Message) {
      p->Consumed += p->SegDone;
      if (p->Options & HTTP_PARSER_OPT_KEEP_RAW) KeepRaw(p, true);
      StrmDataReaderFree(&p->Reader);
      p->Seg = nullptr;
    }
    auto* m = static_cast<KerMess*>(KerListPopFront(&p->Input));
    if (!m) return false;
    StrmDataReaderInit(&p->Reader, m);
    p->SegDone = p->RawKept = 0;
    seg = StrmDataReaderFirst(&p->Reader);
  }
  p->Seg = seg;
  HttpMsgParserInput(p, StrmDataSegBytes(seg), StrmDataSegValid(seg));
  return true;
}

}  // namespace

void HttpMsgParserAppend(HttpMsgParser* p, KerMess* data) {
  KerListNodeInit(&data->link, data);
  KerListPushBack(&p->Input, &data->link);
}

int32_t HttpMsgParserPullData(HttpMsgParser* p, KerMess** out, const NET_S_TCPUDP_ADDR* peer) {
  *out = nullptr;
  for (;;) {
    if (p->InPos < p->InLen || p->Event) {
      int32_t ev = HttpMsgParserPull(p, out, peer);
      if (ev) {
        if (p->Options & HTTP_PARSER_OPT_KEEP_RAW) KeepRaw(p, false);
        return ev;
      }
    }
    if (!NextStretch(p)) return 0;
  }
}

void HttpMsgParserDropRaw(HttpMsgParser* p) {
  ReleaseList(&p->Raw, nullptr);
  if (p->Reader.Message) p->RawKept = p->SegDone + p->InPos;
}

bool HttpMsgParserInBody(const HttpMsgParser* p) {
  return (p->State & ST_BODY) != 0;
}

void HttpMsgParserExpectNoBody(HttpMsgParser* p) {
  p->NoBodyNext = 1;
}

uint32_t HttpMsgParserFlush(HttpMsgParser* p) {
  HttpMsgParserAbortMessage(p);
  p->NoBodyNext = 0;
  uint32_t credit = 0;
  if (p->Reader.Message) {
    credit += StrmDataMessLen(p->Reader.Message);
    StrmDataReaderFree(&p->Reader);
  }
  p->Seg = nullptr;
  ReleaseList(&p->Input, &credit);
  ReleaseList(&p->Raw, nullptr);
  p->In = nullptr;
  p->InLen = p->InPos = 0;
  return credit;
}

void HttpMsgParserSetStreaming(HttpMsgParser* p) {
  if (p->Options & HTTP_PARSER_OPT_KEEP_RAW) {
    if (!(p->State & ST_MULTIPART)) p->State &= ~ST_SKIP;
    HttpMsgParserDropRaw(p);
    p->Options &= ~HTTP_PARSER_OPT_KEEP_RAW;
  }
  p->Options |= HTTP_PARSER_OPT_HEAD_EVENT | HTTP_PARSER_OPT_STREAMING;
}

void HttpMsgParserSetHeadEvent(HttpMsgParser* p) {
  HttpMsgParserSetStreaming(p);
  p->Options &= ~HTTP_PARSER_OPT_STREAMING;
}

void HttpMsgParserSetForwarding(HttpMsgParser* p) {
  p->Options &= ~(HTTP_PARSER_OPT_HEAD_EVENT | HTTP_PARSER_OPT_STREAMING);
  p->Options |= HTTP_PARSER_OPT_KEEP_RAW;
}
