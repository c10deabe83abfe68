// HttpMsgBuilder: writes HTTP messages as text straight into the data segment of a stream data
// message, ready to be sent without a further copy. Start lines, header lines (free text, typed
// values, or the fields of a parsed message through the header table), plain, chunked and multipart
// bodies. Writers never fail: a write whose room cannot be had is skipped and Overflow remembers it;
// Finish then hands out the message without its text. A header value or request target that holds
// CR, LF (other than a folded line break) or NUL is not written either: it sets Overflow, so that a
// caller never sends a split message.
//
//   HttpMsgBuilder b;
//   HttpMsgBuilderInit(&b, 0);
//   HttpMsgBuilderBegin(&b, StrmDataMessAlloc(1280), 0);
//   HttpMsgBuilderRequestText(&b, HTTP_E_MSG_METHOD_GET, "/a?b", -1);
//   HttpMsgBuilderHost(&b, HttpPortIfNotDefault(HTTP_CDRI_NET_TCP, 80), "example.com", -1);
//   KerMess* m = HttpMsgBuilderFinish(&b);   // GET /a?b HTTP/1.1, Host: example.com, empty line
#pragma once

#include <cstdarg>

#include "zrlib/web/http/Http.h"
#include "zrlib/bus/strm/StrmDataPath.h"

enum : uint32_t {
  HTTP_BUILDER_MODE_RAW = 1,  // Finish does not close a chunked or multipart body
  HTTP_BUILDER_F_HEADERS_ENDED = 1,
  HTTP_BUILDER_F_CHUNKED = 2,
  HTTP_BUILDER_F_MULTIPART = 4,
  HTTP_BUILDER_F_PART_DELIMITER = 8,
  HTTP_BUILDER_F_PART_HEADERS_ENDED = 16,
  HTTP_BUILDER_TEXT_MAX = 0xFFFFFF7,
  HTTP_BUILDER_PRINTF_MAX = 1023,
  HTTP_BUILDER_BOUNDARY_MAX = 128,
};

// Parts of an HttpUri to write.
enum : uint32_t {
  HTTP_URI_PART_SCHEME = 1,
  HTTP_URI_PART_USER = 2,
  HTTP_URI_PART_PASSWORD = 4,
  HTTP_URI_PART_HOST = 8,
  HTTP_URI_PART_PATH = 16,
  HTTP_URI_PART_QUERY = 32,
  HTTP_URI_PART_FRAGMENT = 64,
  HTTP_URI_ABSOLUTE = 127,
  HTTP_URI_ORIGIN = 112,
  // The parts are URI text as parsed from a URL (`HttpUriParse` leaves escapes in place): a "%"
  // with two hexadecimal digits is written as it stands instead of being encoded once more.
  HTTP_URI_KEEP_ESCAPES = 128,
};

enum HttpPctSet : int32_t { HTTP_PCT_USER = 0, HTTP_PCT_HOST = 1, HTTP_PCT_PATH = 2, HTTP_PCT_QUERY = 3 };

struct HttpMsgBuilder {
  uint32_t Mode;
  uint32_t Flags;
  HTTP_S_MSG_HF HeaderSet;
  KerMess* Mess;
  CDRI_S_DATA_SEG* Seg;
  uint8_t* Start;
  uint32_t Capacity;
  uint8_t* Cursor;
  uint32_t Length;
  uint32_t Overflow;
  uint32_t BoundaryLength;
  char Boundary[HTTP_BUILDER_BOUNDARY_MAX];
};

void HttpMsgBuilderInit(HttpMsgBuilder* b, uint32_t mode);
HTTP_S_MSG_BUILDER_DESC* HttpMsgBuilderBegin(HttpMsgBuilder* b, KerMess* mess, uint64_t owner);
KerMess* HttpMsgBuilderFinish(HttpMsgBuilder* b);
void HttpMsgBuilderReset(HttpMsgBuilder* b);
void HttpMsgBuilderDropMessage(HttpMsgBuilder* b);
uint32_t HttpMsgSizeHint(KerMess* mess);
HTTP_S_MSG_BUILDER_DESC* HttpMsgBuilderDesc(HttpMsgBuilder* b);

// Primitives.
uint8_t* HttpMsgBuilderReserve(HttpMsgBuilder* b, uint32_t n);
void HttpMsgBuilderAdvance(HttpMsgBuilder* b, uint32_t n);
void HttpMsgBuilderAppend(HttpMsgBuilder* b, const char* text, int32_t len);
void HttpMsgBuilderAppendBytes(HttpMsgBuilder* b, const void* bytes, uint32_t n);
void HttpMsgBuilderPutChar(HttpMsgBuilder* b, char c);
void HttpMsgBuilderSlice(HttpMsgBuilder* b, KerStrSlice slice);
void HttpMsgBuilderUint(HttpMsgBuilder* b, uint32_t digits, uint64_t value);
void HttpMsgBuilderQuoted(HttpMsgBuilder* b, const char* text, int32_t len);
void HttpMsgBuilderPctEncode(HttpMsgBuilder* b, int32_t set, const char* text, int32_t len);
void HttpMsgBuilderVprintf(HttpMsgBuilder* b, const char* format, va_list args);
void HttpMsgBuilderLine(HttpMsgBuilder* b, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Start lines.
HTTP_S_MSG_BUILDER_DESC* HttpMsgBuilderRequestBegin(HttpMsgBuilder* b, int32_t method);
void HttpMsgBuilderRequestEnd(HttpMsgBuilder* b, int32_t protocol);
void HttpMsgBuilderRequestText(HttpMsgBuilder* b, int32_t method, const char* target, int32_t len);
void HttpMsgBuilderRequestFormat(HttpMsgBuilder* b, int32_t method, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void HttpMsgBuilderRequestUri(HttpMsgBuilder* b, int32_t method, uint32_t parts, const HttpUri* uri);
void HttpMsgBuilderStatus(HttpMsgBuilder* b, HTTP_S_MSG_STATUS status, const char* reason, int32_t len);
void HttpMsgBuilderStatusLine(HttpMsgBuilder* b, int32_t value, const char* reason, int32_t len);
void HttpMsgBuilderStartLine(HttpMsgBuilder* b, void* head);

// Header lines.
void HttpMsgBuilderHeaderName(HttpMsgBuilder* b, int32_t n);
void HttpMsgBuilderHeader(HttpMsgBuilder* b, int32_t n, const char* text, int32_t len);
char* HttpMsgBuilderHeaderSlot(HttpMsgBuilder* b, int32_t n, uint32_t size);
void HttpMsgBuilderHost(HttpMsgBuilder* b, int32_t port, const char* host, int32_t len);
void HttpMsgBuilderContentLength(HttpMsgBuilder* b, uint64_t n);
void HttpMsgBuilderContentType(HttpMsgBuilder* b, int32_t type, int32_t subtype, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void HttpMsgBuilderMediaType(HttpMsgBuilder* b, int32_t type, int32_t subtype);
void HttpMsgBuilderConnection(HttpMsgBuilder* b, uint32_t bits);
void HttpMsgBuilderCacheControl(HttpMsgBuilder* b, uint32_t bits, const HTTP_S_MSG_CACHE_CONTROL_PARAMS* params);
void HttpMsgBuilderCacheDirectives(HttpMsgBuilder* b, uint32_t bits, const HTTP_S_MSG_CACHE_CONTROL_PARAMS* params);
void HttpMsgBuilderAccept(HttpMsgBuilder* b, const HTTP_S_MSG_CONTENT_TYPE_BASE* pairs, uint32_t count);
void HttpMsgBuilderEtagHeader(HttpMsgBuilder* b, int32_t n, const HTTP_S_MSG_ETAG* etag, int32_t len);
void HttpMsgBuilderEtag(HttpMsgBuilder* b, const HTTP_S_MSG_ETAG* etag, int32_t len);
void HttpMsgBuilderUriHeader(HttpMsgBuilder* b, int32_t n, uint32_t parts, const HttpUri* uri);
void HttpMsgBuilderForwarded(HttpMsgBuilder* b, const NET_S_TCPUDP_ADDR* by, const NET_S_TCPUDP_ADDR* forAddr,
                             void* uriGroup, int32_t transport);
void HttpMsgBuilderDate(HttpMsgBuilder* b, KER_T_TIME_STAMP timestamp);
void HttpMsgBuilderHeaderIe(HttpMsgBuilder* b, void* field);

// URIs and addresses.
void HttpMsgBuilderUri(HttpMsgBuilder* b, uint32_t parts, const HttpUri* uri);
void HttpMsgBuilderUriIes(HttpMsgBuilder* b, void* uriGroup);
void HttpMsgBuilderIpAddr(HttpMsgBuilder* b, const NET_S_IP_ADDR* addr);
void HttpMsgBuilderTcpUdpAddr(HttpMsgBuilder* b, const NET_S_TCPUDP_ADDR* addr, int quote);

// Header block and body.
void HttpMsgBuilderEndHeaders(HttpMsgBuilder* b);
void HttpMsgBuilderSetBoundary(HttpMsgBuilder* b, const char* text, int32_t len);
void HttpMsgBuilderEndBody(HttpMsgBuilder* b);
void HttpMsgBuilderCopyMessage(HttpMsgBuilder* b, KerMess* mess);
void HttpMsgBuilderCopyHead(HttpMsgBuilder* b, KerMess* mess);
void HttpMsgBuilderCopyRequestHead(HttpMsgBuilder* b, KerMess* built);
void HttpMsgBuilderCopyBody(HttpMsgBuilder* b, KerMess* built);
// The request target of a built message, zero-terminated; bytes copied.
uint32_t HttpMsgBuilderGetTarget(KerMess* msg, char* buf, uint32_t size);

// Helpers.
KerMess* HttpChunkWrap(KerMess* data);
void HttpMsgTraceTx(KerMess* mess, int16_t traceId, const NET_S_TCPUDP_ADDR* peer, KER_T_HANDLE destHandle);
// Masks secrets in HTTP text in place: the values of Authorization, Proxy-Authorization, Cookie and
// Set-Cookie lines and the password of a URI in the start line or a header value become '*'.
void HttpMaskSecrets(char* text, uint32_t len);
// Masks in traced messages the secrets of header fields kept as HTTP_IE_MSG_HF_INVALID: the value of
// a credential header whose value did not parse, and an unknown header named Set-Cookie (kept whole,
// name and value). Called by the parser's and the builder's Init; once is enough.
void HttpTraceMaskersInit();
