// The HTTP message library: one model of HTTP messages carried as kernel-message fields, the
// keyword tables with their lookups both ways, the header table (name, field id, value parser of
// each header), the header-value, URI and date parsers, and the message accessors.
// May call: the kernel (messages, fields, strings), the clock (calendar), zrlib/net/net (address text);
// it uses the media field ids (MEDIA_IE_AUDIO_FORMAT).
// The streaming parser is in HttpParser.h.
//
//   HttpUri u;
//   HttpUriParse("http://host:8080/a?b", -1, &u);   // u.Scheme 26, u.Addr.Port 8080, u.Path "/a"
//   const HttpHeaderDesc* row = HttpHeaderByName(KerStrSliceOfStr("content-length"));  // header 2
#pragma once

#include <cstddef>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/media/media/MediaTypes.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/core/util/KerUtil.h"

#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/web/http/types.def"

enum HTTP_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/web/http/types.def"
};

static_assert(sizeof(HTTP_S_MSG) == 12);
static_assert(sizeof(HTTP_S_MSG_HEAD_BASE) == 24);
static_assert(sizeof(HTTP_S_MSG_BUILDER_DESC) == 48);
static_assert(sizeof(HTTP_S_MSG_PARSER_DESC) == 32);
static_assert(sizeof(HTTP_S_MSG_TRACE_MSG) == 36);
static_assert(sizeof(HTTP_S_MSG_URI_BASE) == 28);
static_assert(sizeof(HTTP_S_MSG_UPGRADE) == 20);
static_assert(sizeof(HTTP_S_MSG_DATE_TIME_S64) == 16);
static_assert(sizeof(HTTP_S_MSG_CACHE_CONTROL) == 16);
static_assert(sizeof(HTTP_S_MSG_ICE_AUDIO_INFO) == 16);

enum : int32_t {
  HTTP_HEADER_COUNT = 73,
  HTTP_HF_VALUE_OFFSET = 8,  // Value of HTTP_S_MSG_HF_INVALID and HTTP_S_MSG_ETAG
};

// Transports (CDRI_E_TYPE values) the port helpers know.
enum : int32_t { HTTP_CDRI_NET_TCP = 9, HTTP_CDRI_NET_TLS_FLT = 14 };

// ---- keyword tables ----
// A name lookup returns the name, or an empty slice with a null pointer ("none") out of range; a
// reverse lookup compares case-insensitively and returns -1 for an unknown text.
#define HTTP_KEYWORD_PAIR(K)              \
  KerStrSlice Http##K##Name(int32_t value); \
  int32_t Http##K##FromText(KerStrSlice text);
HTTP_KEYWORD_PAIR(Method)
HTTP_KEYWORD_PAIR(Protocol)
HTTP_KEYWORD_PAIR(UpgradeProtocol)
HTTP_KEYWORD_PAIR(TransferCoding)
HTTP_KEYWORD_PAIR(ConnectionOpt)
HTTP_KEYWORD_PAIR(CacheDir)
HTTP_KEYWORD_PAIR(Day)
HTTP_KEYWORD_PAIR(Month)
HTTP_KEYWORD_PAIR(ContentType)
HTTP_KEYWORD_PAIR(TextType)
HTTP_KEYWORD_PAIR(MultipartType)
HTTP_KEYWORD_PAIR(AudioType)
HTTP_KEYWORD_PAIR(VideoType)
HTTP_KEYWORD_PAIR(AppType)
HTTP_KEYWORD_PAIR(MultipartParam)
HTTP_KEYWORD_PAIR(UriScheme)
#undef HTTP_KEYWORD_PAIR
int32_t HttpAudioParamFromText(KerStrSlice text);
// The method name as plain text; null out of range.
const char* HttpMethodText(int32_t method);
// The subtype name of a content type's subtype table (types 0 to 4); none otherwise.
KerStrSlice HttpContentSubtypeName(int32_t type, int32_t subtype);
int32_t HttpContentSubtypeFromText(int32_t type, KerStrSlice text);

struct HttpStatusDesc {
  KerStrSlice CodeText;
  int32_t Value;
  int32_t Code;
  KerStrSlice Reason;
};
const HttpStatusDesc* HttpStatusRow(int32_t value);  // null out of range
int32_t HttpStatusFromText(KerStrSlice code);
// The status value of a numeric code: its row, or the value of its class when it has none.
int32_t HttpStatusFromCode(uint32_t code);

// ---- the header table ----
struct HttpMsgParser;
struct HttpMsgBuilder;
struct HttpHeaderDesc;
typedef void (*HttpHfParser)(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
typedef void (*HttpHfWriter)(HttpMsgBuilder* b, const void* data, int32_t len);
struct HttpHeaderDesc {
  KerStrSlice Name;
  int32_t Number;  // HTTP_E_MSG_HF
  int32_t IeId;    // 666 + Number
  HttpHfWriter Writer;
  HttpHfParser Parser;
};
const HttpHeaderDesc* HttpHeaderById(int32_t n);
const HttpHeaderDesc* HttpHeaderByIe(int32_t ieId);
const HttpHeaderDesc* HttpHeaderByName(KerStrSlice name);
// The rows in name order (row 0 first, the empty name).
const HttpHeaderDesc* HttpHeaderTable(uint32_t* count);

inline int HttpHfTest(const HTTP_S_MSG_HF* set, int32_t n) {
  const uint32_t* w = &set->Part1;
  return (w[n >> 5] >> (n & 31)) & 1;
}
inline void HttpHfSet(HTTP_S_MSG_HF* set, int32_t n) { (&set->Part1)[n >> 5] |= 1u << (n & 31); }
inline void HttpHfClear(HTTP_S_MSG_HF* set, int32_t n) { (&set->Part1)[n >> 5] &= ~(1u << (n & 31)); }

// ---- in-memory URI ----
struct HttpUri {
  int32_t Scheme;  // HTTP_E_MSG_URI_SCHEME; -1 when the text before ':' named no known scheme
  NET_S_TCPUDP_ADDR Addr;
  KerStrSlice Raw, User, Password, Host, Path, Query, Fragment;
};

// ---- initial values and accessors ----
void HttpHeadBaseInit(HTTP_S_MSG_HEAD_BASE* head);
void HttpContentTypeInit(HTTP_S_MSG_CONTENT_TYPE_BASE* ct);
void HttpUriInit(HttpUri* uri);
int HttpMsgGetStatus(KerMess* msg, HTTP_S_MSG_STATUS* out);
int HttpMsgGetBody(KerMess* msg, KerStrSlice* out);
int HttpMsgGetBodyOfType(KerMess* msg, int32_t type, int32_t subtype, KerStrSlice* out);
// The raw text of the Location field (its URI group, or the first child group that has one).
int HttpMsgGetLocation(KerMess* msg, KerStrSlice* out);

// ---- ports and transports ----
int32_t HttpPortIfNotDefault(int32_t transport, int32_t port);
int32_t HttpPortOrDefault(int32_t transport, int32_t port);
int32_t HttpSchemeTransport(int32_t scheme, int32_t fallback);

// ---- URIs and dates ----
int HttpUriParse(const char* text, int32_t len, HttpUri* uri);  // always 0
int32_t HttpUriParseHostPort(KerStrSlice authority, uint32_t start, KerStrSlice* host, NET_S_TCPUDP_ADDR* addr);
// Appends a URI group (id) at the top level, or inside the open container *containerSlot.
void HttpUriToIes(KerMess** slot, int32_t id, const HttpUri* uri);
void HttpUriToChildIes(KerMess** slot, void** containerSlot, int32_t id, const HttpUri* uri);
// Appends the head group of a parsed message: the base record, then the target URI group of a
// request (uri) or the percent-decoded reason phrase of a response (none when empty).
void HttpHeadToIes(KerMess** slot, const HTTP_S_MSG_HEAD_BASE* head, const HttpUri* uri, KerStrSlice reason);
// Appends a percent-decoded string field inside *containerSlot (and *innerSlot when given);
// -1 and no field when an escape is invalid.
int32_t HttpIeAddPctDecoded(KerMess** slot, void** containerSlot, int32_t id, const char* text, uint32_t len);
int32_t HttpIeAddPctDecodedNested(KerMess** slot, void** outerSlot, void** innerSlot, int32_t id,
                                  const char* text, uint32_t len);
int32_t HttpDateParse(KerStrSlice text, uint32_t start, KER_S_TIME* time);  // position after, or -1
int32_t HttpTimeParse(KerStrSlice text, uint32_t start, KER_S_TIME* time);

// ---- value parsers of the header table (called by the parser with the value text) ----
void HttpHfParseText(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseUnknown(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseConnection(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseContentLength(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseContentType(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseDate(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseDateOrSeconds(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseEtag(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseEtagList(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseTransferEncoding(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseUlong(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseUpgrade(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseUri(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseCacheControl(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
void HttpHfParseIceAudioInfo(HttpMsgParser* p, const HttpHeaderDesc* row, KerStrSlice value);
