// The HTTP text writer over a stream data segment, the header value writers of the header table,
// message copies for forwarding, chunk wrapping and the TX trace.
#include "zrlib/web/http/HttpBuilder.h"

#include <cstdio>
#include <cstring>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Writes HTTP messages as text into a data segment at the end of a kernel message, next to a
// descriptor field that records the message type, the head size and where the target lies. Text
// goes through Reserve and Advance, which grow the segment and count its length. The expected
// order is Init, Begin, a start line, headers, EndHeaders, body, Finish. A failed write sets the
// sticky Overflow mark instead of returning an error, and Finish then drops the text. The
// HttpHfWrite functions turn parsed fields back into header values, and the copy functions use
// them to forward whole messages.
constexpr uint32_t kSegOverhead = 16;

// Growing the text can replace the message, so a descriptor pointer is good only until the next
// write. Look it up again through here afterwards.
HTTP_S_MSG_BUILDER_DESC* DescOf(KerMess* m) {
  return m ? static_cast<HTTP_S_MSG_BUILDER_DESC*>(KerMessFindIe(m, HTTP_IE_MSG_BUILDER_DESC)) : nullptr;
}

// Clears everything but Mode, including Mess without releasing it, so callers must have released
// or handed over the message first.
void Empty(HttpMsgBuilder* b) {
  uint32_t mode = b->Mode;
  memset(b, 0, sizeof *b);
  b->Mode = mode;
}

// A value may hold a folded line break (CR LF followed by a blank) but no other CR, LF or NUL: such
// text would end the line early and let its rest pass for lines of its own.
bool SafeLineText(const char* text, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == 0) return false;
    if (c == '\r') {
      // The blank after CR LF must be inside the text: with "a\r\n" the test i + 2 >= n holds and
      // the text is refused, while "a\r\n b" passes.
      if (i + 2 >= n || text[i + 1] != '\n' || (text[i + 2] != ' ' && text[i + 2] != '\t')) return false;
      i += 1;
    } else if (c == '\n') {
      return false;
    }
  }
  return true;
}

// Stricter than SafeLineText: a request target or reason phrase may not be folded, so any CR, LF
// or NUL refuses it.
bool SafeTarget(const char* text, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (text[i] == 0 || text[i] == '\r' || text[i] == '\n') return false;
  return true;
}

// A negative length means the text ends at a NUL; a null text counts as empty whatever the length
// says.
uint32_t Len(const char* text, int32_t len) { return !text ? 0 : len < 0 ? uint32_t(strlen(text)) : uint32_t(len); }

void Crlf(HttpMsgBuilder* b) { HttpMsgBuilderAppendBytes(b, "\r\n", 2); }

// The string child of a URI group: empty when absent.
KerStrSlice Child(void* group, int32_t id) {
  KerStrSlice s{0, nullptr};
  void* c = group ? KerIeFindChild(group, id) : nullptr;
  if (!c) return s;
  int32_t len = KerIeHeader(c)->Len;
  // The stored length counts the closing NUL, so 1 is taken off: a field of length 5 gives a slice
  // of 4 bytes. The slice points into the field and lives only as long as its message.
  if (len > 1) s = KerStrSlice{uint32_t(len - 1), static_cast<const char*>(c)};
  return s;
}

bool AddrSet(const NET_S_IP_ADDR* a) { return a->Version == 4 || a->Version == 6; }

}  // namespace

// ---- lifecycle ----

void HttpMsgBuilderInit(HttpMsgBuilder* b, uint32_t mode) {
  // Every builder passes here before it can write, so the maskers are registered before a message
  // it builds can be traced.
  HttpTraceMaskersInit();
  memset(b, 0, sizeof *b);
  b->Mode = mode;
}

// Takes over mess and releases a message left from an earlier run, so b must have been through
// HttpMsgBuilderInit: its Mess is read here. The returned descriptor pointer holds until the next
// write that grows the text.
HTTP_S_MSG_BUILDER_DESC* HttpMsgBuilderBegin(HttpMsgBuilder* b, KerMess* mess, uint64_t owner) {
  if (b->Mess) KerMessRelease(b->Mess);
  Empty(b);
  HTTP_S_MSG_BUILDER_DESC d{};
  d.Owner = owner;
  // -1 means not set, because the keyword tables count from 0 and 0 is a value of its own.
  d.Msg.Type = d.Msg.Spec.Code = d.Msg.Spec.Value = -1;
  d.ContentType = d.ContentSubtype = d.Timeout = -1;
  KerMessAddIe(&mess, &d, HTTP_IE_MSG_BUILDER_DESC, sizeof d);
  // Uses up the room left after the descriptor was added, so that small messages need no growth.
  // With Capacity 1000 and Len 100 this gives 884, rounded down to 880. With too little room it is
  // 0, and the first write grows the segment.
  uint32_t free = mess->Capacity > mess->Len + kSegOverhead ? mess->Capacity - mess->Len - kSegOverhead : 0;
  free &= ~7u;
  b->Seg = StrmDataSegAdd(&mess, free);
  // Stored only now because adding the descriptor and the segment may each have replaced mess.
  b->Mess = mess;
  b->Capacity = free;
  b->Start = b->Cursor = StrmDataSegBytes(b->Seg);
  return DescOf(mess);
}

HTTP_S_MSG_BUILDER_DESC* HttpMsgBuilderDesc(HttpMsgBuilder* b) { return DescOf(b->Mess); }

// Closes the head if nobody did, and the body unless the mode is RAW, then hands the message to
// the caller and leaves b empty for another Begin. After an overflow the result is still not null:
// it carries the descriptor but no text segment. Without a message it returns null.
KerMess* HttpMsgBuilderFinish(HttpMsgBuilder* b) {
  if (!b->Mess) return nullptr;
  HttpMsgBuilderEndHeaders(b);
  if (!(b->Mode & HTTP_BUILDER_MODE_RAW)) HttpMsgBuilderEndBody(b);
  KerMess* m = b->Mess;
  // Until here the length was kept only in b; this makes the segment show it.
  StrmDataSegSetLen(m, b->Seg, b->Overflow ? 0 : b->Length);
  if (b->Overflow) KerMessDropLastIe(m, b->Seg);
  b->Mess = nullptr;
  Empty(b);
  return m;
}

void HttpMsgBuilderReset(HttpMsgBuilder* b) {
  if (b->Mess) KerMessRelease(b->Mess);
  b->Mess = nullptr;
  Empty(b);
}

// Unlike HttpMsgBuilderReset this keeps the flags and counters. Later writes find no message in
// Reserve, set Overflow and write nothing.
void HttpMsgBuilderDropMessage(HttpMsgBuilder* b) {
  if (b->Mess) KerMessRelease(b->Mess);
  b->Mess = nullptr;
}

// A starting capacity for building from mess: a message of length 500 gives 1056, and no message
// gives 1280. A poor guess costs only a growth step, as Reserve extends the segment.
uint32_t HttpMsgSizeHint(KerMess* mess) { return mess ? 2 * mess->Len + 56 : 1280; }

// ---- primitives ----

uint8_t* HttpMsgBuilderReserve(HttpMsgBuilder* b, uint32_t n) {
  if (!b->Mess) {
    b->Overflow = 1;
    return nullptr;
  }
  if (b->Capacity - b->Length >= n) return b->Cursor;
  uint32_t old = b->Capacity;
  // Doubling keeps the number of growth steps low: with Length 100, Capacity 120 and n 50 the new
  // capacity is 300. Results that wrap round or pass the limit are set to HTTP_BUILDER_TEXT_MAX,
  // and the 64-bit sum catches an n so large that the 32-bit one would wrap.
  uint32_t cap = 2 * (b->Length + n);
  if (cap <= old || cap > HTTP_BUILDER_TEXT_MAX || b->Length + uint64_t(n) > HTTP_BUILDER_TEXT_MAX) cap = HTTP_BUILDER_TEXT_MAX;
  if (cap - old < n || uint64_t(b->Length) + n > cap) {
    b->Overflow = 1;
    return nullptr;
  }
  uint8_t* data = StrmDataSegReserve(&b->Mess, &b->Seg, cap);
  if (!data) {
    b->Overflow = 1;
    return nullptr;
  }
  b->Start = data;
  b->Capacity = cap;
  // The segment may have moved, so the cursor is rebuilt from the length and not from its old
  // address.
  b->Cursor = b->Start + b->Length;
  return b->Cursor;
}

// Does no check of its own: n must not be more than the last Reserve asked for.
void HttpMsgBuilderAdvance(HttpMsgBuilder* b, uint32_t n) {
  b->Cursor += n;
  b->Length += n;
}

void HttpMsgBuilderAppendBytes(HttpMsgBuilder* b, const void* bytes, uint32_t n) {
  // With nothing to write a null pointer is fine, and no overflow is raised even when there is no
  // message.
  if (n == 0) return;
  // Since this may move the text, bytes must not point into the text of the same builder.
  uint8_t* at = HttpMsgBuilderReserve(b, n);
  if (!at) return;
  memcpy(at, bytes, n);
  HttpMsgBuilderAdvance(b, n);
}

void HttpMsgBuilderAppend(HttpMsgBuilder* b, const char* text, int32_t len) {
  HttpMsgBuilderAppendBytes(b, text, Len(text, len));
}

void HttpMsgBuilderPutChar(HttpMsgBuilder* b, char c) { HttpMsgBuilderAppendBytes(b, &c, 1); }

// The name lookups return a null pointer for a value out of range, and that appears in the text as
// UNKNOWN. An empty slice with a pointer writes nothing.
void HttpMsgBuilderSlice(HttpMsgBuilder* b, KerStrSlice s) {
  if (!s.ptr)
    HttpMsgBuilderAppendBytes(b, "UNKNOWN", 7);
  else
    HttpMsgBuilderAppendBytes(b, s.ptr, s.len);
}

void HttpMsgBuilderUint(HttpMsgBuilder* b, uint32_t digits, uint64_t value) {
  char buf[21];
  // The largest 64-bit number has 20 digits, so 20 is the most that is useful, and buf has one
  // byte more.
  if (digits > 20) digits = 20;
  uint32_t n = KerStrFromUint64(buf, sizeof buf, digits, value);
  HttpMsgBuilderAppendBytes(b, buf, n);
}

// Writes the text in double quotes with a backslash before each quote and backslash. Refused text
// sets Overflow and writes nothing at all.
void HttpMsgBuilderQuoted(HttpMsgBuilder* b, const char* text, int32_t len) {
  uint32_t n = Len(text, len);
  if (!SafeLineText(text, n)) {
    b->Overflow = 1;
    return;
  }
  // The worst case is an escape for every byte plus the two quotes. For the three bytes a"b this
  // reserves 8 and uses 6, and Advance counts only the 6.
  uint8_t* at = HttpMsgBuilderReserve(b, 2 * n + 2);
  if (!at) return;
  uint32_t o = 0;
  at[o++] = '"';
  for (uint32_t i = 0; i < n; ++i) {
    if (text[i] == '"' || text[i] == '\\') at[o++] = '\\';
    at[o++] = uint8_t(text[i]);
  }
  at[o++] = '"';
  HttpMsgBuilderAdvance(b, o);
}

namespace {

bool InPctSet(int32_t set, unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the closing NUL of the list, so c = 0 has to be ruled out separately.
  if (strchr("-._~!$&'()*+,;=", c) && c) return true;
  switch (set) {
    case HTTP_PCT_HOST: return c == ':' || c == '[' || c == ']';
    case HTTP_PCT_PATH: return c == ':' || c == '@' || c == '/';
    case HTTP_PCT_QUERY: return c == ':' || c == '@' || c == '/' || c == '?';
    // The user set has no case of its own and adds nothing: ':' and '@' get escaped, since they
    // divide user, password and host.
    default: return false;
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Writes the text with each byte outside the set as % and two hex digits: "a b" becomes "a%20b".
// With keepEscapes a complete escape such as %2F is copied, where it would otherwise become %252F;
// a lone % turns into %25 either way.
void PctEncode(HttpMsgBuilder* b, int32_t set, const char* text, int32_t len, bool keepEscapes) {
  uint32_t n = Len(text, len);
  if (n == 0) return;
  // Keeps 3 * n below from wrapping and from asking for more than the text limit.
  if (n > HTTP_BUILDER_TEXT_MAX / 3) {
    b->Overflow = 1;
    return;
  }
  uint8_t* at = HttpMsgBuilderReserve(b, 3 * n);
  if (!at) return;
  static const char hex[] = "0123456789ABCDEF";
  uint32_t o = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && InPctSet(set, c)) {
      at[o++] = c;
    } else if (keepEscapes && c == '%' && i + 2 < n && IsHexDigit(text[i + 1]) &&
               IsHexDigit(text[i + 2])) {
      at[o++] = '%';
      // The two digits are consumed here by moving i, so the loop goes on behind the escape.
      at[o++] = uint8_t(text[++i]);
      at[o++] = uint8_t(text[++i]);
    } else {
      at[o++] = '%';
      at[o++] = uint8_t(hex[c >> 4]);
      at[o++] = uint8_t(hex[c & 15]);
    }
  }
  HttpMsgBuilderAdvance(b, o);
}

}  // namespace

void HttpMsgBuilderPctEncode(HttpMsgBuilder* b, int32_t set, const char* text, int32_t len) {
  PctEncode(b, set, text, len, false);
}

void HttpMsgBuilderVprintf(HttpMsgBuilder* b, const char* format, va_list args) {
  // The extra byte is for the NUL that vsnprintf writes. It is not counted, so the next write
  // covers it.
  uint8_t* at = HttpMsgBuilderReserve(b, HTTP_BUILDER_PRINTF_MAX + 1);
  if (!at) return;
  int n = vsnprintf(reinterpret_cast<char*>(at), HTTP_BUILDER_PRINTF_MAX + 1, format, args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, so longer output counts as
  // HTTP_BUILDER_PRINTF_MAX bytes. The cut is silent: Overflow is not set.
  HttpMsgBuilderAdvance(b, uint32_t(n) > HTTP_BUILDER_PRINTF_MAX ? HTTP_BUILDER_PRINTF_MAX : uint32_t(n));
}

void HttpMsgBuilderLine(HttpMsgBuilder* b, const char* format, ...) {
  // Kept as an offset and not as a pointer, because formatting may move the text.
  uint32_t before = b->Length;
  va_list args;
  va_start(args, format);
  HttpMsgBuilderVprintf(b, format, args);
  va_end(args);
  // The arguments can bring line breaks into the text, so the finished result is checked and not
  // the format. Refused text is taken back before Overflow is set.
  if (!SafeLineText(reinterpret_cast<const char*>(b->Start) + before, b->Length - before)) {
    b->Cursor -= b->Length - before;
    b->Length = before;
    b->Overflow = 1;
    return;
  }
  Crlf(b);
}

// ---- start lines ----

HTTP_S_MSG_BUILDER_DESC* HttpMsgBuilderRequestBegin(HttpMsgBuilder* b, int32_t method) {
  HttpMsgBuilderSlice(b, HttpMethodName(method));
  HttpMsgBuilderPutChar(b, ' ');
  HTTP_S_MSG_BUILDER_DESC* d = DescOf(b->Mess);
  if (!d) return nullptr;
  d->Msg.Type = HTTP_E_MSG_TYPE_REQUEST;
  d->Msg.Spec.Code = method;
  d->UriOffset = b->Length;
  return d;
}

void HttpMsgBuilderRequestEnd(HttpMsgBuilder* b, int32_t protocol) {
  HTTP_S_MSG_BUILDER_DESC* d = DescOf(b->Mess);
  // Must come before the blank is written, or the blank would count as part of the target.
  if (d) d->UriSize = b->Length - d->UriOffset;
  HttpMsgBuilderPutChar(b, ' ');
  HttpMsgBuilderSlice(b, HttpProtocolName(protocol));
  HttpMsgBuilderAppendBytes(b, "/1.1\r\n", 6);
}

// The target is copied as given, without escaping. When it is refused the line is still completed,
// and Overflow makes Finish drop the text.
void HttpMsgBuilderRequestText(HttpMsgBuilder* b, int32_t method, const char* target, int32_t len) {
  uint32_t n = Len(target, len);
  HttpMsgBuilderRequestBegin(b, method);
  if (SafeTarget(target, n))
    HttpMsgBuilderAppendBytes(b, target, n);
  else
    b->Overflow = 1;
  HttpMsgBuilderRequestEnd(b, HTTP_E_MSG_PROTOCOL_HTTP);
}

void HttpMsgBuilderRequestFormat(HttpMsgBuilder* b, int32_t method, const char* format, ...) {
  HttpMsgBuilderRequestBegin(b, method);
  uint32_t before = b->Length;
  va_list args;
  va_start(args, format);
  HttpMsgBuilderVprintf(b, format, args);
  va_end(args);
  // Checked after formatting for the same reason as in HttpMsgBuilderLine, but here folded breaks
  // are refused too.
  if (!SafeTarget(reinterpret_cast<const char*>(b->Start) + before, b->Length - before)) {
    b->Cursor -= b->Length - before;
    b->Length = before;
    b->Overflow = 1;
  }
  HttpMsgBuilderRequestEnd(b, HTTP_E_MSG_PROTOCOL_HTTP);
}

void HttpMsgBuilderRequestUri(HttpMsgBuilder* b, int32_t method, uint32_t parts, const HttpUri* uri) {
  HttpMsgBuilderRequestBegin(b, method);
  HttpMsgBuilderUri(b, parts, uri);
  HttpMsgBuilderRequestEnd(b, HTTP_E_MSG_PROTOCOL_HTTP);
}

// Code -1 asks for a lookup by Value, with the bad-request row standing in for an unknown value; a
// null reason then takes the phrase of the row. Any other Code is written as it is, and a null
// reason leaves only the number. The descriptor receives the code that was written.
void HttpMsgBuilderStatus(HttpMsgBuilder* b, HTTP_S_MSG_STATUS status, const char* reason, int32_t len) {
  HTTP_S_MSG_BUILDER_DESC* d = DescOf(b->Mess);
  if (status.Code == -1) {
    const HttpStatusDesc* row = HttpStatusRow(status.Value);
    if (!row) row = HttpStatusRow(HTTP_E_MSG_STATUS_BAD_REQUEST);
    status.Code = row->Code;
    HttpMsgBuilderSlice(b, row->CodeText);
    HttpMsgBuilderPutChar(b, ' ');
    if (reason)
      HttpMsgBuilderAppend(b, reason, len);
    else
      HttpMsgBuilderSlice(b, row->Reason);
  } else {
    HttpMsgBuilderUint(b, 0, uint32_t(status.Code));
    if (reason) {
      HttpMsgBuilderPutChar(b, ' ');
      HttpMsgBuilderAppend(b, reason, len);
    }
  }
  if (d) {
    // Looked up again because the writes above may have replaced the message.
    d = DescOf(b->Mess);
    d->Msg.Type = HTTP_E_MSG_TYPE_RESPONSE;
    d->Msg.Spec = status;
  }
}

void HttpMsgBuilderStatusLine(HttpMsgBuilder* b, int32_t value, const char* reason, int32_t len) {
  HttpMsgBuilderAppendBytes(b, "HTTP/1.1 ", 9);
  HttpMsgBuilderStatus(b, HTTP_S_MSG_STATUS{-1, value}, reason, len);
  Crlf(b);
}

namespace {

void Version(HttpMsgBuilder* b, const HTTP_S_MSG_HEAD_BASE* h) {
  HttpMsgBuilderSlice(b, HttpProtocolName(h->Protocol));
  if (h->VersionMaj < 0) return;  // an ICY status line without version
  HttpMsgBuilderPutChar(b, '/');
  HttpMsgBuilderPutChar(b, char('0' + h->VersionMaj % 10));
  HttpMsgBuilderPutChar(b, '.');
  // A missing minor version, which is negative, is written as 0. The remainders keep both numbers
  // to one digit.
  HttpMsgBuilderPutChar(b, char('0' + (h->VersionMin < 0 ? 0 : h->VersionMin % 10)));
}

}  // namespace

// Rebuilds the first line of a parsed message from its head group. Any type other than response is
// written as a request. Without a base record nothing is written, not even the line end.
void HttpMsgBuilderStartLine(HttpMsgBuilder* b, void* head) {
  auto* h = static_cast<const HTTP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, HTTP_IE_MSG_HEAD_BASE));
  if (!h) return;
  HTTP_S_MSG_BUILDER_DESC* d = DescOf(b->Mess);
  if (d) d->Msg = h->Msg;
  if (h->Msg.Type == HTTP_E_MSG_TYPE_RESPONSE) {
    Version(b, h);
    HttpMsgBuilderPutChar(b, ' ');
    HttpMsgBuilderUint(b, 0, uint32_t(h->Msg.Spec.Code));
    void* reason = KerIeFindChild(head, HTTP_IE_MSG_REASON_FRASE);
    if (reason) {
      int32_t n = KerIeHeader(reason)->Len;
      HttpMsgBuilderPutChar(b, ' ');
      // Leaves out the closing NUL that the field length counts.
      uint32_t text = n > 0 ? uint32_t(n - 1) : 0;
      if (SafeTarget(static_cast<const char*>(reason), text))
        HttpMsgBuilderAppendBytes(b, reason, text);
      else
        b->Overflow = 1;
    }
  } else {
    HttpMsgBuilderSlice(b, HttpMethodName(h->Msg.Spec.Code));
    HttpMsgBuilderPutChar(b, ' ');
    void* uri = KerIeFindChild(head, HTTP_IE_MSG_URI);
    if (d) d->UriOffset = b->Length;
    if (uri) {
      HttpMsgBuilderUriIes(b, uri);
      if ((d = DescOf(b->Mess))) d->UriSize = b->Length - d->UriOffset;
      HttpMsgBuilderPutChar(b, ' ');
    }
    Version(b, h);
  }
  Crlf(b);
}

// ---- header lines ----

void HttpMsgBuilderHeaderName(HttpMsgBuilder* b, int32_t n) {
  const HttpHeaderDesc* row = HttpHeaderById(n);
  // Row 0 has the empty name and writes nothing, so HttpMsgBuilderHeader with n = 0 can take a
  // whole "Name: value" line as its text.
  if (!row || n == 0) return;
  HttpMsgBuilderAppendBytes(b, row->Name.ptr, row->Name.len);
  HttpMsgBuilderAppendBytes(b, ": ", 2);
}

// The text is checked before the name goes out, so refused text leaves no half line behind.
void HttpMsgBuilderHeader(HttpMsgBuilder* b, int32_t n, const char* text, int32_t len) {
  uint32_t size = Len(text, len);
  if (!SafeLineText(text, size)) {
    b->Overflow = 1;
    return;
  }
  HttpMsgBuilderHeaderName(b, n);
  HttpMsgBuilderAppendBytes(b, text, size);
  Crlf(b);
}

// For values known only later: leaves size bytes open with the line end already behind them. The
// caller must fill all of them, and must do so before the next write, which may move the text.
char* HttpMsgBuilderHeaderSlot(HttpMsgBuilder* b, int32_t n, uint32_t size) {
  HttpMsgBuilderHeaderName(b, n);
  uint8_t* at = HttpMsgBuilderReserve(b, size + 2);
  if (!at) return nullptr;
  at[size] = '\r';
  at[size + 1] = '\n';
  HttpMsgBuilderAdvance(b, size + 2);
  return reinterpret_cast<char*>(at);
}

// Port 0 leaves out the port; the caller decides whether a default port should appear.
void HttpMsgBuilderHost(HttpMsgBuilder* b, int32_t port, const char* host, int32_t len) {
  uint32_t n = Len(host, len);
  if (!SafeTarget(host, n)) {
    b->Overflow = 1;
    return;
  }
  HttpMsgBuilderHeaderName(b, HTTP_E_MSG_HF_HOST);
  HttpMsgBuilderAppendBytes(b, host, n);
  if (port != 0) {
    HttpMsgBuilderPutChar(b, ':');
    HttpMsgBuilderUint(b, 0, uint32_t(port));
  }
  Crlf(b);
}

void HttpMsgBuilderContentLength(HttpMsgBuilder* b, uint64_t n) {
  HttpMsgBuilderHeaderName(b, HTTP_E_MSG_HF_CONTENT_LENGTH);
  HttpMsgBuilderUint(b, 0, n);
  Crlf(b);
}

void HttpMsgBuilderMediaType(HttpMsgBuilder* b, int32_t type, int32_t subtype) {
  if (type == -1) {
    HttpMsgBuilderAppendBytes(b, "*/*", 3);
    return;
  }
  HttpMsgBuilderSlice(b, HttpContentTypeName(type));
  if (subtype == -1) {
    HttpMsgBuilderAppendBytes(b, "/*", 2);
  } else if (type >= 0 && type <= HTTP_E_MSG_CONTENT_TYPE_APPLICATION) {
    HttpMsgBuilderPutChar(b, '/');
    HttpMsgBuilderSlice(b, HttpContentSubtypeName(type, subtype));
  }
}

// The formatted text follows the media type directly, so it must bring its own separator, as in
// ";charset=utf-8". A null format adds nothing.
void HttpMsgBuilderContentType(HttpMsgBuilder* b, int32_t type, int32_t subtype, const char* format, ...) {
  HttpMsgBuilderHeaderName(b, HTTP_E_MSG_HF_CONTENT_TYPE);
  HttpMsgBuilderMediaType(b, type, subtype);
  if (format) {
    va_list args;
    va_start(args, format);
    HttpMsgBuilderVprintf(b, format, args);
    va_end(args);
  }
  Crlf(b);
}

namespace {

// Bit n selects name(n): bits = 5 writes names 0 and 2 with a comma between them. Bits from count
// up are ignored, and count may not exceed 32 because of the shift.
void OptionNames(HttpMsgBuilder* b, uint32_t bits, KerStrSlice (*name)(int32_t), int32_t count) {
  bool first = true;
  for (int32_t n = 0; n < count; ++n) {
    if (!(bits & (1u << n))) continue;
    if (!first) HttpMsgBuilderPutChar(b, ',');
    first = false;
    HttpMsgBuilderSlice(b, name(n));
  }
}

}  // namespace

void HttpMsgBuilderConnection(HttpMsgBuilder* b, uint32_t bits) {
  HttpMsgBuilderHeaderName(b, HTTP_E_MSG_HF_CONNECTION);
  OptionNames(b, bits, HttpConnectionOptName, 3);
  Crlf(b);
}

void HttpMsgBuilderCacheDirectives(HttpMsgBuilder* b, uint32_t bits, const HTTP_S_MSG_CACHE_CONTROL_PARAMS* params) {
  bool first = true;
  for (int32_t n = 0; n < 14; ++n) {
    if (!(bits & (1u << n))) continue;
    if (!first) HttpMsgBuilderPutChar(b, ',');
    first = false;
    HttpMsgBuilderSlice(b, HttpCacheDirName(n));
    // Only the directives up to MIN_FRESH take a number. Bit 0 with MaxAge 60 writes the name
    // followed by "=60"; without params the bare name is written.
    if (params && n <= HTTP_E_MSG_CACHE_CONTROL_DIR_MIN_FRESH) {
      HttpMsgBuilderPutChar(b, '=');
      HttpMsgBuilderUint(b, 0, n == 0 ? params->MaxAge : n == 1 ? params->MaxStale : params->MinFresh);
    }
  }
}

void HttpMsgBuilderCacheControl(HttpMsgBuilder* b, uint32_t bits, const HTTP_S_MSG_CACHE_CONTROL_PARAMS* params) {
  HttpMsgBuilderHeaderName(b, HTTP_E_MSG_HF_CACHE_CONTROL);
  HttpMsgBuilderCacheDirectives(b, bits, params);
  Crlf(b);
}

void HttpMsgBuilderAccept(HttpMsgBuilder* b, const HTTP_S_MSG_CONTENT_TYPE_BASE* pairs, uint32_t count) {
  HttpMsgBuilderHeaderName(b, HTTP_E_MSG_HF_ACCEPT);
  for (uint32_t i = 0; i < count; ++i) {
    if (i) HttpMsgBuilderPutChar(b, ',');
    HttpMsgBuilderMediaType(b, pairs[i].Type, pairs[i].Subtype);
  }
  Crlf(b);
}

// A negative len means the value ends at a NUL. Otherwise len counts the whole record, so the 8
// bytes before the value come off: len 12 allows at most 4 characters, fewer if a NUL comes first.
void HttpMsgBuilderEtag(HttpMsgBuilder* b, const HTTP_S_MSG_ETAG* etag, int32_t len) {
  if (etag->Any) {
    HttpMsgBuilderPutChar(b, '*');
    return;
  }
  if (etag->Weak) HttpMsgBuilderAppendBytes(b, "W/", 2);
  const char* value = reinterpret_cast<const char*>(etag) + HTTP_HF_VALUE_OFFSET;
  uint32_t n = len < 0 ? uint32_t(strlen(value)) : len > HTTP_HF_VALUE_OFFSET ? uint32_t(strnlen(value, uint32_t(len) - HTTP_HF_VALUE_OFFSET)) : 0;
  if (n) HttpMsgBuilderQuoted(b, value, int32_t(n));
}

void HttpMsgBuilderEtagHeader(HttpMsgBuilder* b, int32_t n, const HTTP_S_MSG_ETAG* etag, int32_t len) {
  HttpMsgBuilderHeaderName(b, n);
  HttpMsgBuilderEtag(b, etag, len);
  Crlf(b);
}

void HttpMsgBuilderUriHeader(HttpMsgBuilder* b, int32_t n, uint32_t parts, const HttpUri* uri) {
  HttpMsgBuilderHeaderName(b, n);
  HttpMsgBuilderUri(b, parts, uri);
  Crlf(b);
}

// Each element is optional and is left out when its argument is null or unknown. sep puts a
// semicolon before every element but the first, so it may be called only when something is certain
// to follow.
void HttpMsgBuilderForwarded(HttpMsgBuilder* b, const NET_S_TCPUDP_ADDR* by, const NET_S_TCPUDP_ADDR* forAddr,
                             void* uriGroup, int32_t transport) {
  HttpMsgBuilderHeaderName(b, HTTP_E_MSG_HF_FORWARDED);
  bool first = true;
  auto sep = [&] {
    if (!first) HttpMsgBuilderPutChar(b, ';');
    first = false;
  };
  if (by) {
    sep();
    HttpMsgBuilderAppendBytes(b, "by=", 3);
    HttpMsgBuilderTcpUdpAddr(b, by, 1);
  }
  if (forAddr) {
    sep();
    HttpMsgBuilderAppendBytes(b, "for=", 4);
    HttpMsgBuilderTcpUdpAddr(b, forAddr, 1);
  }
  KerStrSlice host = Child(uriGroup, HTTP_IE_MSG_URI_RAW);
  if (host.len) {
    // The check comes before sep so that a refused host leaves no stray separator.
    if (SafeTarget(host.ptr, host.len)) {
      sep();
      HttpMsgBuilderAppendBytes(b, "host=", 5);
      HttpMsgBuilderAppendBytes(b, host.ptr, host.len);
    } else {
      b->Overflow = 1;
    }
  }
  if (transport == HTTP_CDRI_NET_TCP || transport == HTTP_CDRI_NET_TLS_FLT) {
    sep();
    HttpMsgBuilderAppend(b, transport == HTTP_CDRI_NET_TCP ? "proto=http" : "proto=https", -1);
  }
  Crlf(b);
}

void HttpMsgBuilderDate(HttpMsgBuilder* b, KER_T_TIME_STAMP timestamp) {
  KER_S_TIME t;
  // A timestamp that cannot be turned into a calendar time writes nothing and marks the text as
  // failed.
  if (!KerTimeFromFiletime(timestamp, &t)) {
    b->Overflow = 1;
    return;
  }
  HttpMsgBuilderSlice(b, HttpDayName(t.DayOfWeek));
  HttpMsgBuilderAppendBytes(b, ", ", 2);
  HttpMsgBuilderUint(b, 2, t.Day);
  HttpMsgBuilderPutChar(b, ' ');
  // Month counts from 1 and the name table from 0. Day and time are written with two digits and
  // the year with four, which gives the date a fixed width.
  HttpMsgBuilderSlice(b, HttpMonthName(int32_t(t.Month) - 1));
  HttpMsgBuilderPutChar(b, ' ');
  HttpMsgBuilderUint(b, 4, t.Year);
  HttpMsgBuilderPutChar(b, ' ');
  HttpMsgBuilderUint(b, 2, t.Hour);
  HttpMsgBuilderPutChar(b, ':');
  HttpMsgBuilderUint(b, 2, t.Minute);
  HttpMsgBuilderPutChar(b, ':');
  HttpMsgBuilderUint(b, 2, t.Second);
  HttpMsgBuilderAppendBytes(b, " GMT", 4);
}

// Writes one parsed header field as a line, using the value writer of its table row. Fields that
// the table does not know are skipped.
void HttpMsgBuilderHeaderIe(HttpMsgBuilder* b, void* field) {
  int32_t id = KerIeHeader(field)->Type;
  const HttpHeaderDesc* row = HttpHeaderByIe(id);
  if (!row) return;
  int32_t len = KerIeHeader(field)->Len;
  if (row->Number == 0) {
    if (uint32_t(len) < HTTP_HF_VALUE_OFFSET) return;
    auto* inv = static_cast<const HTTP_S_MSG_HF_INVALID*>(field);
    // A field of row 0 holds a raw value. A nonzero Id names the header it belongs to; with Id 0
    // the value is the whole line, name included.
    if (inv->Id != 0) HttpMsgBuilderHeaderName(b, inv->Id);
  } else {
    HttpMsgBuilderHeaderName(b, row->Number);
  }
  if (row->Writer) row->Writer(b, field, len);
  Crlf(b);
  // Tells callers which headers were copied from fields. Headers written by the other functions
  // here do not set their bit.
  HttpHfSet(&b->HeaderSet, row->Number);
}

// ---- URIs and addresses ----

void HttpMsgBuilderIpAddr(HttpMsgBuilder* b, const NET_S_IP_ADDR* addr) {
  if (!AddrSet(addr)) return;
  char text[NET_ADDR_TEXT_SIZE];
  uint32_t n = NetAddrToText(addr, text, sizeof text);
  // The brackets keep the colons of an IPv6 address apart from the one before a port.
  if (addr->Version == 6) HttpMsgBuilderPutChar(b, '[');
  HttpMsgBuilderAppendBytes(b, text, n);
  if (addr->Version == 6) HttpMsgBuilderPutChar(b, ']');
}

void HttpMsgBuilderTcpUdpAddr(HttpMsgBuilder* b, const NET_S_TCPUDP_ADDR* addr, int quote) {
  if (!AddrSet(&addr->Ip)) return;
  // The quotes go around the brackets and the port together, and only for IPv6.
  bool quoted = quote && addr->Ip.Version == 6;
  if (quoted) HttpMsgBuilderPutChar(b, '"');
  HttpMsgBuilderIpAddr(b, &addr->Ip);
  if (addr->Port) {
    HttpMsgBuilderPutChar(b, ':');
    HttpMsgBuilderUint(b, 0, addr->Port);
  }
  if (quoted) HttpMsgBuilderPutChar(b, '"');
}

namespace {

void Authority(HttpMsgBuilder* b, KerStrSlice user, KerStrSlice password, KerStrSlice host, const NET_S_TCPUDP_ADDR* addr,
               bool withUser, bool withPassword, bool withHost) {
  HttpMsgBuilderAppendBytes(b, "//", 2);
  if (withUser && user.len) {
    // User and password are escaped with the user set, so a ':' or '@' inside them cannot be taken
    // for the separators written here. A password without a user is left out.
    HttpMsgBuilderPctEncode(b, HTTP_PCT_USER, user.ptr, int32_t(user.len));
    if (withPassword && password.len) {
      HttpMsgBuilderPutChar(b, ':');
      HttpMsgBuilderPctEncode(b, HTTP_PCT_USER, password.ptr, int32_t(password.len));
    }
    HttpMsgBuilderPutChar(b, '@');
  }
  if (withHost) {
    // A host name is preferred to the numeric address, which serves only when the name is empty.
    if (host.len)
      HttpMsgBuilderPctEncode(b, HTTP_PCT_HOST, host.ptr, int32_t(host.len));
    else
      HttpMsgBuilderIpAddr(b, &addr->Ip);
    if (addr->Port) {
      HttpMsgBuilderPutChar(b, ':');
      HttpMsgBuilderUint(b, 0, addr->Port);
    }
  }
}

}  // namespace

// Writes the parts selected by the bits. Path and query of "/a" and "b" give "/a?b". A scheme
// always brings the "//" with it; without one, that depends on a selected user, password or host
// being present.
void HttpMsgBuilderUri(HttpMsgBuilder* b, uint32_t parts, const HttpUri* uri) {
  bool authority = false;
  if ((parts & HTTP_URI_PART_SCHEME) && uri->Scheme > 0 && HttpUriSchemeName(uri->Scheme).ptr) {
    HttpMsgBuilderSlice(b, HttpUriSchemeName(uri->Scheme));
    HttpMsgBuilderPutChar(b, ':');
    authority = true;
  }
  if ((parts & HTTP_URI_PART_USER) && uri->User.len) authority = true;
  if ((parts & HTTP_URI_PART_PASSWORD) && uri->Password.len) authority = true;
  if ((parts & HTTP_URI_PART_HOST) && (uri->Host.len || AddrSet(&uri->Addr.Ip))) authority = true;
  if (authority)
    Authority(b, uri->User, uri->Password, uri->Host, &uri->Addr, parts & HTTP_URI_PART_USER,
              parts & HTTP_URI_PART_PASSWORD, parts & HTTP_URI_PART_HOST);
  const bool keep = parts & HTTP_URI_KEEP_ESCAPES;
  if ((parts & HTTP_URI_PART_PATH) && uri->Path.len)
    PctEncode(b, HTTP_PCT_PATH, uri->Path.ptr, int32_t(uri->Path.len), keep);
  else
    HttpMsgBuilderPutChar(b, '/');
  if ((parts & HTTP_URI_PART_QUERY) && uri->Query.len) {
    HttpMsgBuilderPutChar(b, '?');
    PctEncode(b, HTTP_PCT_QUERY, uri->Query.ptr, int32_t(uri->Query.len), keep);
  }
  if ((parts & HTTP_URI_PART_FRAGMENT) && uri->Fragment.len) {
    HttpMsgBuilderPutChar(b, '#');
    PctEncode(b, HTTP_PCT_QUERY, uri->Fragment.ptr, int32_t(uri->Fragment.len), keep);
  }
}

// Writes a parsed URI group. The raw text wins when present and is copied without escaping, since
// it already has its final form. Otherwise the URI is put together from the child fields, and a
// missing path writes nothing, unlike in HttpMsgBuilderUri.
void HttpMsgBuilderUriIes(HttpMsgBuilder* b, void* group) {
  KerStrSlice raw = Child(group, HTTP_IE_MSG_URI_RAW);
  if (raw.len) {
    if (SafeTarget(raw.ptr, raw.len))
      HttpMsgBuilderAppendBytes(b, raw.ptr, raw.len);
    else
      b->Overflow = 1;
    return;
  }
  auto* base = static_cast<const HTTP_S_MSG_URI_BASE*>(KerIeFindChild(group, HTTP_IE_MSG_URI_BASE));
  NET_S_TCPUDP_ADDR none{};
  const NET_S_TCPUDP_ADDR* addr = base ? &base->Addr : &none;
  if (base && base->Scheme > 0 && HttpUriSchemeName(base->Scheme).ptr) {
    HttpMsgBuilderSlice(b, HttpUriSchemeName(base->Scheme));
    HttpMsgBuilderPutChar(b, ':');
  }
  KerStrSlice user = Child(group, HTTP_IE_MSG_URI_USER), password = Child(group, HTTP_IE_MSG_URI_PASSWORD);
  KerStrSlice host = Child(group, HTTP_IE_MSG_URI_HOST);
  if (host.len || AddrSet(&addr->Ip) || user.len || password.len) Authority(b, user, password, host, addr, true, true, true);
  KerStrSlice path = Child(group, HTTP_IE_MSG_URI_PATH), query = Child(group, HTTP_IE_MSG_URI_QUERY);
  KerStrSlice fragment = Child(group, HTTP_IE_MSG_URI_FRAGMENT);
  // Escapes are not kept for child fields, so a '%' in one is data and comes out as %25.
  if (path.len) HttpMsgBuilderPctEncode(b, HTTP_PCT_PATH, path.ptr, int32_t(path.len));
  if (query.len) {
    HttpMsgBuilderPutChar(b, '?');
    HttpMsgBuilderPctEncode(b, HTTP_PCT_QUERY, query.ptr, int32_t(query.len));
  }
  if (fragment.len) {
    HttpMsgBuilderPutChar(b, '#');
    HttpMsgBuilderPctEncode(b, HTTP_PCT_QUERY, fragment.ptr, int32_t(fragment.len));
  }
}

// ---- header block and body ----

void HttpMsgBuilderEndHeaders(HttpMsgBuilder* b) {
  // Makes a second call harmless, so Finish can call this whether or not the caller already did.
  if (b->Flags & HTTP_BUILDER_F_HEADERS_ENDED) return;
  HTTP_S_MSG_BUILDER_DESC* d = DescOf(b->Mess);
  // Taken before the blank line, which is therefore not part of the head size.
  // HttpMsgBuilderCopyRequestHead and HttpMsgBuilderCopyBody both rely on this.
  if (d) d->HeadersSize = b->Length;
  Crlf(b);
  b->Flags |= HTTP_BUILDER_F_HEADERS_ENDED;
}

void HttpMsgBuilderSetBoundary(HttpMsgBuilder* b, const char* text, int32_t len) {
  // The first boundary stays until HttpMsgBuilderEndBody clears the flag, because the header
  // already announces it.
  if (b->Flags & HTTP_BUILDER_F_MULTIPART) return;
  if (text) {
    uint32_t n = Len(text, len);
    if (n > HTTP_BUILDER_BOUNDARY_MAX) n = HTTP_BUILDER_BOUNDARY_MAX;
    memcpy(b->Boundary, text, n);
    b->BoundaryLength = n;
  } else {
    KER_T_UUID u{};
    KerUuidCreate(&u);
    // A generated boundary is a UUID written as 32 hex digits: 8, three times 4, and six times 2.
    // With the NUL it needs 33 bytes.
    int n = snprintf(b->Boundary, sizeof b->Boundary, "%08X%04X%04X%04X%02X%02X%02X%02X%02X%02X", u.TimeLow, u.TimeMid,
                     u.TimeHiAndVersion, u.ClockSeq, u.Node[0], u.Node[1], u.Node[2], u.Node[3], u.Node[4], u.Node[5]);
    b->BoundaryLength = uint32_t(n);
  }
  b->Flags |= HTTP_BUILDER_F_MULTIPART;
}

// Closes from the inside out: the open part, then the multipart body, then the chunked coding.
// Does nothing while the head is still open, and clears the flags so that a second call adds
// nothing.
void HttpMsgBuilderEndBody(HttpMsgBuilder* b) {
  if (!(b->Flags & HTTP_BUILDER_F_HEADERS_ENDED)) return;
  if (b->Flags & HTTP_BUILDER_F_PART_HEADERS_ENDED) {
    Crlf(b);
    b->Flags &= ~(HTTP_BUILDER_F_PART_DELIMITER | HTTP_BUILDER_F_PART_HEADERS_ENDED);
  }
  if (b->Flags & HTTP_BUILDER_F_MULTIPART) {
    HttpMsgBuilderAppendBytes(b, "--", 2);
    HttpMsgBuilderAppendBytes(b, b->Boundary, b->BoundaryLength);
    HttpMsgBuilderAppendBytes(b, "--\r\n", 4);
  }
  if (b->Flags & HTTP_BUILDER_F_CHUNKED) HttpMsgBuilderAppendBytes(b, "0\r\n\r\n", 5);
  b->Flags &= ~(HTTP_BUILDER_F_HEADERS_ENDED | HTTP_BUILDER_F_CHUNKED | HTTP_BUILDER_F_MULTIPART);
}

namespace {

// Relies on the header field ids forming one unbroken block between these two.
bool IsHeaderField(int32_t id) { return id >= HTTP_IE_MSG_HF_INVALID && id <= HTTP_IE_MSG_HF_QOV_USER_ID; }

void BodyField(HttpMsgBuilder* b, void* field, bool chunked) {
  int32_t len = KerIeHeader(field)->Len;
  uint32_t n = len < 0 ? uint32_t(strlen(static_cast<const char*>(field))) : uint32_t(len);
  if (!chunked) {
    HttpMsgBuilderAppendBytes(b, field, n);
    return;
  }
  // A chunk of size 0 would end the whole body, so empty fields are left out.
  if (n == 0) return;
  char hex[20];
  // The chunk size is in hex: 26 bytes are announced as "1a".
  int h = snprintf(hex, sizeof hex, "%x\r\n", n);
  HttpMsgBuilderAppendBytes(b, hex, uint32_t(h));
  HttpMsgBuilderAppendBytes(b, field, n);
  Crlf(b);
}

void Head(HttpMsgBuilder* b, KerMess* mess) {
  void* head = KerMessFindIe(mess, HTTP_IE_MSG_HEAD);
  if (head) HttpMsgBuilderStartLine(b, head);
  for (void* f = KerMessFirstIe(mess); f; f = KerMessNextIe(mess, f)) {
    int32_t id = KerIeHeader(f)->Type;
    // Header fields after this mark belong to the parts of a multipart body and must not enter the
    // main head.
    if (id == HTTP_IE_MSG_END_HEADERS) break;
    if (IsHeaderField(id)) HttpMsgBuilderHeaderIe(b, f);
  }
}

}  // namespace

// Leaves the head open, so the caller can add headers of its own before ending it.
void HttpMsgBuilderCopyHead(HttpMsgBuilder* b, KerMess* mess) {
  if (b->Flags & HTTP_BUILDER_F_HEADERS_ENDED) return;
  Head(b, mess);
}

// Forwards a parsed message piece by piece. The first call writes the head and ends it; later
// calls add body data, or parts when the head announced a multipart body. The state between calls
// is in b->Flags, so one part may be spread over several messages.
void HttpMsgBuilderCopyMessage(HttpMsgBuilder* b, KerMess* mess) {
  bool first = !(b->Flags & HTTP_BUILDER_F_HEADERS_ENDED);
  if (first) {
    Head(b, mess);
    HttpMsgBuilderEndHeaders(b);
  }
  // Read only after the head is written, because the content type and transfer coding writers set
  // the multipart and chunked flags.
  uint32_t flags = b->Flags;
  bool multipart = (flags & HTTP_BUILDER_F_MULTIPART) && !first;
  if (!multipart) {
    // The first call writes no parts: a multipart message parsed whole carries its parts after 649.
    bool pastHeaders = !KerMessFindIe(mess, HTTP_IE_MSG_END_HEADERS);
    for (void* f = KerMessFirstIe(mess); f; f = KerMessNextIe(mess, f)) {
      int32_t id = KerIeHeader(f)->Type;
      if (id == HTTP_IE_MSG_END_HEADERS) {
        pastHeaders = true;
        if (flags & HTTP_BUILDER_F_MULTIPART) break;
      }
      if (id == HTTP_IE_MSG_BODY && pastHeaders) BodyField(b, f, flags & HTTP_BUILDER_F_CHUNKED);
    }
    return;
  }
  for (void* f = KerMessFirstIe(mess); f; f = KerMessNextIe(mess, f)) {
    int32_t id = KerIeHeader(f)->Type;
    bool header = IsHeaderField(id), body = id == HTTP_IE_MSG_BODY;
    if (!header && !body) continue;
    // A header that follows body data starts a new part: the open part gets its line end, and
    // clearing both flags makes the next step write a delimiter.
    if (header && (b->Flags & HTTP_BUILDER_F_PART_HEADERS_ENDED)) {
      Crlf(b);
      b->Flags &= ~(HTTP_BUILDER_F_PART_DELIMITER | HTTP_BUILDER_F_PART_HEADERS_ENDED);
    }
    if (!(b->Flags & HTTP_BUILDER_F_PART_DELIMITER)) {
      HttpMsgBuilderAppendBytes(b, "--", 2);
      HttpMsgBuilderAppendBytes(b, b->Boundary, b->BoundaryLength);
      Crlf(b);
      b->Flags |= HTTP_BUILDER_F_PART_DELIMITER;
    }
    if (header) {
      HttpMsgBuilderHeaderIe(b, f);
    } else {
      // The blank line is written once per part, before its first body data, even if the part has
      // no headers.
      if (!(b->Flags & HTTP_BUILDER_F_PART_HEADERS_ENDED)) {
        Crlf(b);
        b->Flags |= HTTP_BUILDER_F_PART_HEADERS_ENDED;
      }
      BodyField(b, f, false);
    }
  }
}

namespace {

// The text of a built message: its first data segment.
bool BuiltText(KerMess* built, const uint8_t** text, uint32_t* n) {
  StrmDataReader r;
  // The reader works on a reference of its own, so the caller keeps its message. The text pointer
  // handed out leads into built and must not be used after that is released.
  KerMessAddRef(built);
  if (!StrmDataReaderInit(&r, built)) {
    StrmDataReaderFree(&r);
    return false;
  }
  CDRI_S_DATA_SEG* seg = StrmDataReaderFirst(&r);
  if (seg) {
    *text = StrmDataSegBytes(seg);
    *n = StrmDataSegValid(seg);
  }
  StrmDataReaderFree(&r);
  return seg != nullptr;
}

}  // namespace

// Copies the text without the blank line that ends the head, so more headers can follow. b should
// hold no text yet, because the target offset is taken over unchanged.
void HttpMsgBuilderCopyRequestHead(HttpMsgBuilder* b, KerMess* built) {
  const HTTP_S_MSG_BUILDER_DESC* src = DescOf(built);
  const uint8_t* text;
  uint32_t n;
  if (!src || !BuiltText(built, &text, &n)) return;
  HttpMsgBuilderAppendBytes(b, text, src->HeadersSize < n ? src->HeadersSize : n);
  HTTP_S_MSG_BUILDER_DESC* d = DescOf(b->Mess);
  if (!d) return;
  d->Msg = src->Msg;
  d->ContentType = src->ContentType;
  d->ContentSubtype = src->ContentSubtype;
  d->Timeout = src->Timeout;
  d->UriOffset = src->UriOffset;
  d->UriSize = src->UriSize;
}

void HttpMsgBuilderCopyBody(HttpMsgBuilder* b, KerMess* built) {
  const HTTP_S_MSG_BUILDER_DESC* src = DescOf(built);
  const uint8_t* text;
  uint32_t n;
  if (!src || !BuiltText(built, &text, &n)) return;
  if (src->HeadersSize < n) HttpMsgBuilderAppendBytes(b, text + src->HeadersSize, n - src->HeadersSize);
  // The copied text begins with the blank line that ends the head. The flag keeps Finish from
  // writing another.
  b->Flags |= HTTP_BUILDER_F_HEADERS_ENDED;
}

// Copies the request target out of a built message and returns its length. Text that does not fit
// is cut to size - 1 bytes, and buf is closed with a NUL whenever size is not 0. A message without
// a descriptor gives an empty text.
uint32_t HttpMsgBuilderGetTarget(KerMess* msg, char* buf, uint32_t size) {
  if (size == 0) return 0;
  buf[0] = 0;
  const HTTP_S_MSG_BUILDER_DESC* d = DescOf(msg);
  const uint8_t* text;
  uint32_t n;
  if (!d || !BuiltText(msg, &text, &n) || d->UriOffset >= n) return 0;
  uint32_t copy = d->UriSize;
  if (copy > n - d->UriOffset) copy = n - d->UriOffset;
  if (copy > size - 1) copy = size - 1;
  memcpy(buf, text + d->UriOffset, copy);
  buf[copy] = 0;
  return copy;
}

// ---- helpers ----

KerMess* HttpChunkWrap(KerMess* data) {
  uint32_t n = StrmDataMessLen(data);
  char head[20];
  int h = snprintf(head, sizeof head, "%x\r\n", n);
  KerMess* out = StrmDataMessAlloc(KerIePadded(uint32_t(h) + n + 2 + 8) + 64);
  uint8_t* at = StrmDataAppend(&out, uint32_t(h) + n + 2);
  memcpy(at, head, uint32_t(h));
  StrmDataPeek(data, at + h, n);
  memcpy(at + h + n, "\r\n", 2);
  KerMessRelease(data);
  return out;
}

namespace {

bool NameIs(const char* line, uint32_t n, const char* name) {
  uint32_t k = uint32_t(strlen(name));
  // The length test comes first so that line[k] is still inside the line; the name must be
  // followed directly by the colon.
  return n > k && line[k] == ':' && strncasecmp(line, name, k) == 0;
}

// The password of every "scheme://user:password@" in [from, to).
void MaskUriPasswords(char* text, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i + 3 <= to; ++i) {
    if (text[i] != ':' || text[i + 1] != '/' || text[i + 2] != '/') continue;
    uint32_t start = i + 3, end = start;
    while (end < to && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != ' ' &&
           text[end] != '\r' && text[end] != '\n')
      ++end;
    uint32_t at = end;
    // Takes the last '@' before the end of the host part, so a password that contains '@' is
    // covered whole.
    for (uint32_t k = start; k < end; ++k)
      if (text[k] == '@') at = k;
    if (at == end) continue;
    for (uint32_t k = start; k < at; ++k) {
      if (text[k] != ':') continue;
      memset(text + k + 1, '*', at - k - 1);
      break;
    }
    // The loop adds one, so the search for another URI in the same line goes on at end.
    i = end - 1;
  }
}

}  // namespace

// Works in place and keeps the length: values of the listed headers become stars, and other lines
// lose only the passwords inside URIs. It stops at the empty line after the head.
void HttpMaskSecrets(char* text, uint32_t len) {
  uint32_t pos = 0;
  bool secretValue = false;
  while (pos < len) {
    uint32_t end = pos;
    while (end < len && text[end] != '\n') ++end;
    uint32_t lineEnd = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    // A last line without a line feed may have been cut anywhere, so a CR at its end counts as
    // part of it.
    if (end >= len) lineEnd = len;
    uint32_t n = lineEnd - pos;
    if (n == 0 && end < len) break;  // the empty line ends the head; the body is left as it is
    // A line that starts with a blank continues the header above, so it shares the fate of that
    // header through secretValue.
    bool continuation = n && (text[pos] == ' ' || text[pos] == '\t');
    if (!continuation) {
      secretValue = NameIs(text + pos, n, "Authorization") || NameIs(text + pos, n, "Proxy-Authorization") ||
                    NameIs(text + pos, n, "Cookie") || NameIs(text + pos, n, "Set-Cookie");
      if (secretValue) {
        uint32_t colon = pos;
        while (text[colon] != ':') ++colon;
        uint32_t v = colon + 1;
        while (v < lineEnd && text[v] == ' ') ++v;
        memset(text + v, '*', lineEnd - v);
      } else {
        MaskUriPasswords(text, pos, lineEnd);
      }
    } else if (secretValue) {
      memset(text + pos, '*', n);
    }
    pos = end + 1;
  }
}

namespace {

void MaskInvalidHeader(uint8_t* data, uint32_t n) {
  if (n <= HTTP_HF_VALUE_OFFSET) return;
  int32_t id;
  memcpy(&id, data, 4);
  char* value = reinterpret_cast<char*>(data) + HTTP_HF_VALUE_OFFSET;
  // The value may fill the field without a closing NUL, so the search stops at the end of the
  // field.
  uint32_t len = uint32_t(strnlen(value, n - HTTP_HF_VALUE_OFFSET));
  if (id == HTTP_E_MSG_HF_AUTHORIZATION || id == HTTP_E_MSG_HF_PROXY_AUTHORIZATION ||
      id == HTTP_E_MSG_HF_COOKIE)
    memset(value, '*', len);
  else if (id == 0)
    HttpMaskSecrets(value, len);  // the whole line, "Name: value"
}

}  // namespace

void HttpTraceMaskersInit() {
  // A static local is set up once even when several threads arrive together, so the masker is
  // registered a single time however many builders there are.
  static const bool once = (KerTraceSetIeMasker(HTTP_IE_MSG_HF_INVALID, MaskInvalidHeader), true);
  (void)once;
}

void HttpMsgTraceTx(KerMess* mess, int16_t traceId, const NET_S_TCPUDP_ADDR* peer, KER_T_HANDLE destHandle) {
  // A negative trace id turns tracing off for this message.
  if (!mess || traceId < 0) return;
  uint32_t total = StrmDataMessLen(mess);
  KerTraceBuilder t;
  KerTraceBuilderInit(&t);
  KerTraceBuilderBegin(&t, uint32_t(traceId), total + 256);
  KerTraceBuilderBeginMess(&t, KER_MESS_GROUP_HTTP_MSG_TRACE, 1);
  if (t.Rec) {
    // The message head names the sender and the receiver.
    auto* head = reinterpret_cast<KerTraceMessHead*>(KerTraceRecData(t.Rec));
    head->SrcHandle = KerGetCurrentHandle();
    head->DestHandle = destHandle;
  }
  // Null when the trace gives no room; the text is then left out.
  auto* text = static_cast<char*>(KerTraceBuilderAddIe(&t, HTTP_IE_MSG_TRACE_STRING, 3 + total));
  if (text) {
    memcpy(text, " \r\n", 3);
    StrmDataPeek(mess, text + 3, total);
    // Masks the copy in the trace record only, so the message itself keeps its real values. The
    // three bytes put in front are skipped.
    HttpMaskSecrets(text + 3, total);
  }
  HTTP_S_MSG_TRACE_MSG rec{};
  const HTTP_S_MSG_BUILDER_DESC* d = DescOf(mess);
  if (d)
    rec.Msg = d->Msg;
  else
    rec.Msg.Type = rec.Msg.Spec.Code = rec.Msg.Spec.Value = -1;
  if (peer) rec.Addr = *peer;
  void* f = KerTraceBuilderAddIe(&t, HTTP_IE_MSG_TRACE_MSG, sizeof rec);
  if (f) memcpy(f, &rec, sizeof rec);
  KerTraceBuilderEndMess(&t);
}

// ---- value writers of the header table ----

namespace {

// Finds a value text behind offset bytes of fixed data. The count stops at a NUL or at the end of
// the field, and is 0 when the field is no longer than offset.
const char* ValueText(const void* data, int32_t len, uint32_t offset, uint32_t* n) {
  const char* s = static_cast<const char*>(data) + offset;
  *n = len > int32_t(offset) ? uint32_t(strnlen(s, uint32_t(len) - offset)) : 0;
  return s;
}

}  // namespace

void HttpHfWriteText(HttpMsgBuilder* b, const void* data, int32_t len) {
  uint32_t n;
  const char* s = ValueText(data, len, 0, &n);
  if (!SafeLineText(s, n)) {
    b->Overflow = 1;
    return;
  }
  HttpMsgBuilderAppendBytes(b, s, n);
}

void HttpHfWriteUnknown(HttpMsgBuilder* b, const void* data, int32_t len) {
  uint32_t n;
  const char* s = ValueText(data, len, HTTP_HF_VALUE_OFFSET, &n);
  if (!SafeLineText(s, n)) {
    b->Overflow = 1;
    return;
  }
  HttpMsgBuilderAppendBytes(b, s, n);
}

void HttpHfWriteConnection(HttpMsgBuilder* b, const void* data, int32_t len) {
  uint32_t bits = 0;
  // A field that is too short leaves the bits at 0, which writes an empty value. The other number
  // writers treat short fields in the same way.
  if (len >= 4) memcpy(&bits, data, 4);
  OptionNames(b, bits, HttpConnectionOptName, 3);
}

void HttpHfWriteContentLength(HttpMsgBuilder* b, const void* data, int32_t len) {
  uint64_t n = 0;
  if (len >= 8) memcpy(&n, data, 8);
  HttpMsgBuilderUint(b, 0, n);
}

void HttpHfWriteContentType(HttpMsgBuilder* b, const void* data, int32_t) {
  void* group = const_cast<void*>(data);
  auto* base = static_cast<const HTTP_S_MSG_CONTENT_TYPE_BASE*>(KerIeFindChild(group, HTTP_IE_MSG_CONTENT_TYPE_BASE));
  if (!base) return;
  HttpMsgBuilderMediaType(b, base->Type, base->Subtype);
  bool any = false;
  for (void* c = KerIeFindChild(group, HTTP_IE_MSG_CONTENT_MULTIPART_BOUNDARY); c;
       c = KerIeFindNextChild(group, c, HTTP_IE_MSG_CONTENT_MULTIPART_BOUNDARY)) {
    any = true;
    KerStrSlice text = Child(group, HTTP_IE_MSG_CONTENT_MULTIPART_BOUNDARY);
    // Stores the boundary in b, where HttpMsgBuilderCopyMessage and HttpMsgBuilderEndBody take it
    // for the delimiters. What is written next comes from b, so header and delimiters agree even
    // if the text was shortened.
    HttpMsgBuilderSetBoundary(b, text.ptr ? text.ptr : "", int32_t(text.len));
    HttpMsgBuilderAppendBytes(b, ";boundary=", 10);
    HttpMsgBuilderQuoted(b, b->Boundary, int32_t(b->BoundaryLength));
  }
  // A multipart type without a boundary gets a generated one, since the parts could not be told
  // apart otherwise. It consists of hex digits only and needs no quotes.
  if (!any && base->Type == HTTP_E_MSG_CONTENT_TYPE_MULTIPART) {
    HttpMsgBuilderSetBoundary(b, nullptr, 0);
    HttpMsgBuilderAppendBytes(b, ";boundary=", 10);
    HttpMsgBuilderAppendBytes(b, b->Boundary, b->BoundaryLength);
  }
}

void HttpHfWriteDate(HttpMsgBuilder* b, const void* data, int32_t len) {
  uint64_t stamp = 0;
  if (len >= 8) memcpy(&stamp, data, 8);
  HttpMsgBuilderDate(b, stamp);
}

void HttpHfWriteDateOrSeconds(HttpMsgBuilder* b, const void* data, int32_t len) {
  if (len < int32_t(sizeof(HTTP_S_MSG_DATE_TIME_S64))) return;
  auto* f = static_cast<const HTTP_S_MSG_DATE_TIME_S64*>(data);
  // DateTime decides how the same number is read: as a timestamp written as a date, or as a plain
  // count that may be negative.
  if (f->DateTime) {
    HttpMsgBuilderDate(b, KER_T_TIME_STAMP(f->TimeStamp));
  } else {
    char buf[24];
    int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(f->TimeStamp));
    HttpMsgBuilderAppendBytes(b, buf, uint32_t(n));
  }
}

void HttpHfWriteEtag(HttpMsgBuilder* b, const void* data, int32_t len) {
  HttpMsgBuilderEtag(b, static_cast<const HTTP_S_MSG_ETAG*>(data), len);
}

void HttpHfWriteEtagList(HttpMsgBuilder* b, const void* data, int32_t) {
  void* group = const_cast<void*>(data);
  bool first = true;
  for (void* c = KerIeFindChild(group, HTTP_IE_MSG_HF_ETAG); c; c = KerIeFindNextChild(group, c, HTTP_IE_MSG_HF_ETAG)) {
    if (!first) HttpMsgBuilderPutChar(b, ',');
    first = false;
    HttpMsgBuilderEtag(b, static_cast<const HTTP_S_MSG_ETAG*>(c), KerIeHeader(c)->Len);
  }
}

void HttpHfWriteTransferEncoding(HttpMsgBuilder* b, const void* data, int32_t len) {
  int32_t coding = -1;
  if (len >= 4) memcpy(&coding, data, 4);
  HttpMsgBuilderSlice(b, HttpTransferCodingName(coding));
  // From here on BodyField frames the data in chunks and HttpMsgBuilderEndBody adds the last one.
  // Writing the header as text with HttpMsgBuilderHeader does not switch this on.
  if (coding == HTTP_E_MSG_TRANSFER_ENCODING_CHUNKED) b->Flags |= HTTP_BUILDER_F_CHUNKED;
}

void HttpHfWriteUlong(HttpMsgBuilder* b, const void* data, int32_t len) {
  uint32_t v = 0;
  if (len >= 4) memcpy(&v, data, 4);
  HttpMsgBuilderUint(b, 0, v);
}

void HttpHfWriteUpgrade(HttpMsgBuilder* b, const void* data, int32_t) {
  void* group = const_cast<void*>(data);
  bool first = true;
  for (void* c = KerIeFindChild(group, HTTP_IE_MSG_UPGRADE); c; c = KerIeFindNextChild(group, c, HTTP_IE_MSG_UPGRADE)) {
    auto* u = static_cast<const HTTP_S_MSG_UPGRADE*>(c);
    if (!first) HttpMsgBuilderPutChar(b, ',');
    first = false;
    HttpMsgBuilderSlice(b, HttpUpgradeProtocolName(u->Protocol));
    // Version may fill its array without a closing NUL. A version that is empty or contains a line
    // break is left out, and the protocol name stands alone.
    uint32_t n = uint32_t(strnlen(u->Version, sizeof u->Version));
    if (n && SafeTarget(u->Version, n)) {
      HttpMsgBuilderPutChar(b, '/');
      HttpMsgBuilderAppendBytes(b, u->Version, n);
    }
  }
}

void HttpHfWriteUri(HttpMsgBuilder* b, const void* data, int32_t) { HttpMsgBuilderUriIes(b, const_cast<void*>(data)); }

void HttpHfWriteCacheControl(HttpMsgBuilder* b, const void* data, int32_t len) {
  // The parameters lie inside the record, so a shorter field cannot be read and gives an empty
  // value.
  if (len < int32_t(sizeof(HTTP_S_MSG_CACHE_CONTROL))) return;
  auto* cc = static_cast<const HTTP_S_MSG_CACHE_CONTROL*>(data);
  HttpMsgBuilderCacheDirectives(b, cc->Directives, &cc->Params);
}
