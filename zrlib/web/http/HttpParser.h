// HttpMsgParser: turns the byte stream of one connection into parsed HTTP messages (the field form
// of Http.h). Request and status lines (HTTP, ICY, RTSP), header lines with folding, the value
// parsers of the header table, bodies by Content-Length, chunked coding, multipart boundaries or
// the connection's end. Errors are data: the message handed out carries Result and the status an
// answer should have in its HTTP_IE_MSG_PARSER_DESC field. One parser per connection, owned by its
// thread; no locks.
//
//   HttpMsgParser p{};
//   HttpMsgParserInit(&p, 0, KER_TRACE_ID_NONE);
//   HttpMsgParserInput(&p, bytes, n);               // bytes stay valid until Pull returns 0
//   KerMess* m;
//   while (int ev = HttpMsgParserPull(&p, &m, nullptr)) { ...; if (m) KerMessRelease(m); }
#pragma once

#include "zrlib/web/http/Http.h"
#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/core/trace/KerTrace.h"

enum : uint32_t {
  HTTP_PARSER_OPT_SINGLE_BUFFER = 1,  // every input holds whole messages; running out is an error
  HTTP_PARSER_OPT_KEEP_RAW = 2,       // body bytes are skipped; the head is handed out on its own
  HTTP_PARSER_OPT_CHUNK_FIELDS = 4,   // one body field per chunk
  HTTP_PARSER_OPT_HEAD_EVENT = 8,     // the head is handed out on its own, the body follows
  HTTP_PARSER_OPT_STREAMING = 16,     // head, part heads and body data as they come
};

enum : int32_t {
  HTTP_PARSER_EV_NONE = 0,
  HTTP_PARSER_EV_HEAD = 1,
  HTTP_PARSER_EV_PART_HEAD = 2,
  HTTP_PARSER_EV_BODY_DATA = 3,
  HTTP_PARSER_EV_STREAM_END = 4,
  HTTP_PARSER_EV_MESSAGE = 5,
};

enum : uint32_t {
  HTTP_PARSER_LINE_MAX = 1024,           // a line copied across inputs holds at most 1023 bytes
  HTTP_PARSER_HEAD_MAX = 65536,          // header block of one message, wherever its lines lie
  HTTP_PARSER_MESS_MAX = 0xFFFFFFF,      // a parsed message never passes this many bytes
  HTTP_PARSER_MESS_INITIAL = 2048,       // the least room a new message starts with
  HTTP_PARSER_MESS_HINT_MAX = 65536,     // the most room taken up front from the last message's size
};

struct HttpMsgParser {
  uint32_t Options;
  int16_t TraceId;
  KerTraceBuilder Trace;
  // Current input stretch (the caller's bytes, read in place).
  const char* In;
  uint32_t InLen;
  uint32_t InPos;
  uint32_t Consumed;
  HTTP_S_MSG_PARSER_DESC Desc;
  int32_t LastResult;
  int32_t Event;
  HTTP_S_MSG Msg;
  uint32_t State;
  KerMess* Mess;
  uint32_t LastLength;  // payload length of the last message handed out
  void* Body;
  uint32_t BodyCapacity;
  uint32_t BodyLength;
  char LineBuf[HTTP_PARSER_LINE_MAX];
  const char* LineStart;  // the line in place in the input; null when copied into LineBuf
  uint32_t LineLength;
  uint32_t LinePending;  // control bytes held after a copied line's text until more text follows
  int LineCopied;
  uint32_t HeadBytes;
  int32_t ValueResult;
  const HttpHeaderDesc* HeaderRow;
  void* Group;
  uint64_t ContentLength;  // UINT64_MAX: unset
  uint64_t Remaining;      // UINT64_MAX: unbounded
  char BoundaryBuf[128];
  uint32_t BoundaryLength;
  uint32_t MatchPos;
  // Data messages of the connection (HttpMsgParserAppend / HttpMsgParserPullData).
  KerList Input;
  KerList Raw;  // consumed input kept for forwarding (option 2)
  StrmDataReader Reader;
  CDRI_S_DATA_SEG* Seg;
  uint32_t SegDone;  // data bytes of the reader's message in segments already used up
  uint32_t RawKept;  // data bytes of the reader's message already kept in Raw
  int NoBodyNext;    // the next response ends with its head (it answers HEAD or CONNECT)
};

void HttpMsgParserInit(HttpMsgParser* p, uint32_t options, int16_t traceId);
// Hands the parser the next stretch of connection bytes; the previous one must be used up.
void HttpMsgParserInput(HttpMsgParser* p, const void* bytes, uint32_t n);
int32_t HttpMsgParserPull(HttpMsgParser* p, KerMess** out, const NET_S_TCPUDP_ADDR* peer);
uint32_t HttpMsgParserTakeConsumed(HttpMsgParser* p);
int32_t HttpMsgParserEndOfInput(HttpMsgParser* p, KerMess** out, const NET_S_TCPUDP_ADDR* peer);
void HttpMsgParserAbortMessage(HttpMsgParser* p);
void HttpMsgParserClear(HttpMsgParser* p);
void HttpMsgParserSetStreaming(HttpMsgParser* p);
void HttpMsgParserSetHeadEvent(HttpMsgParser* p);
void HttpMsgParserSetForwarding(HttpMsgParser* p);
// A client's parser: the next response has no body whatever its header fields say, because it
// answers a HEAD request or a CONNECT that succeeds.
void HttpMsgParserExpectNoBody(HttpMsgParser* p);

// The connection's data messages: Append queues one (the parser owns it from then on), PullData
// parses queued messages in place as Pull does with a byte stretch. Consumed counts the data bytes
// of input messages used up (flow-control credit). With option 2 the consumed input is kept in Raw
// (whole messages, or a copy of the consumed part of one) until HttpMsgParserDropRaw.
void HttpMsgParserAppend(HttpMsgParser* p, KerMess* data);
int32_t HttpMsgParserPullData(HttpMsgParser* p, KerMess** out, const NET_S_TCPUDP_ADDR* peer);
void HttpMsgParserDropRaw(HttpMsgParser* p);
// Whether the current message's head is done and its body is being read.
bool HttpMsgParserInBody(const HttpMsgParser* p);
uint32_t HttpMsgParserFlush(HttpMsgParser* p);

// For the value parsers: makes sure the message being filled exists.
KerMess** HttpMsgParserMessSlot(HttpMsgParser* p);
