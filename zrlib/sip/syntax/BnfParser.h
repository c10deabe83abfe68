// The BNF parser framework: a push-down automaton of small grammar rules that turns text arriving
// in arbitrary pieces (one datagram, or any slice of a TCP or TLS stream) into complete parsed
// messages without holding a message as text. Each rule is a constant table of six callbacks with a
// few bytes of private state in the parser's arena; a rule consumes bytes, pushes child rules and is
// popped when complete, whereupon its parent hears whether it succeeded. One KerMess is built per
// message through a KerMsgCursor and queued until the owner takes it; optionally the raw text of
// each message is captured into a trace record (field 752, or 753 for a failed message).
//
// A parser belongs to one thread; it has no locks. Errors never stop it: the grammar resynchronises
// and the failed message is still queued with its result. Only a grammar's own limits stop it
// (BnfParserIsStopped), after which input is ignored so that the owner can close its link.
//
// Private areas and output pointers live in an arena that moves when it grows: a callback fetches
// BnfRulePrivate again after every push.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

struct BnfParser;

struct BnfRuleOps {
  int (*Enter)(BnfParser* p, void* arg);
  // Consumes a prefix (*used bytes); non-zero when the rule is complete.
  int (*Data)(BnfParser* p, const uint8_t* data, uint32_t len, uint32_t* used);
  int (*ChildDone)(BnfParser* p);    // non-zero: this rule is complete too
  int (*ChildFailed)(BnfParser* p);  // non-zero: pop this rule as well (the default)
  int (*End)(BnfParser* p);          // end of a datagram, before the rule is popped
  int (*CopyDone)(BnfParser* p);     // the direct-copy target is full; non-zero: complete
};
// Defaults: no Enter, Data completes at once, ChildDone 0, ChildFailed 1, End 0, CopyDone 1.
void BnfRuleOpsInitDefault(BnfRuleOps* ops);

// A growable token buffer, also the read cursor of the value parsers. Text stays NUL-terminated
// after every append; it may hold NUL bytes of its own (Len counts them).
struct BnfTokenBuf {
  BnfParser* Owner;
  char* Data;
  uint32_t Len;  // write end
  uint32_t Pos;  // read position
  uint32_t Cap;
  uint32_t Max;  // a text needing more (terminator included) fails with TOKEN_TOO_LONG
};

struct BnfRuleEntry {
  const BnfRuleOps* Ops;
  uint32_t PrivOff;
  uint32_t PrivSize;
  int32_t OutOff;  // -1: none
  uint32_t SavedState;
};

struct BnfDoneNode {
  BnfDoneNode* Next;
  KerMess* Mess;
  uint32_t Bytes;
  KerTraceRec* Trace;
};

struct BnfParserConfig {
  uint32_t StackDepth;          // 32
  uint32_t ArenaSize;           // 256
  void (*Begin)(BnfParser* p);  // config slot 0: pushes the root rule of a new message
  const uint32_t* CharClass;    // 256 class words
  int32_t TraceId;              // -1: no capture
  uint32_t Stream;              // 1 byte stream, 0 datagrams
  uint32_t WordInit, WordMax, ValueInit, ValueMax, ParamInit, ParamMax;
  // Rewrites secrets in captured text in place before the record is finished (may be null).
  void (*MaskCapture)(char* text, uint32_t len);
};
void BnfParserConfigInit(BnfParserConfig* config);

struct BnfParser {
  void (*Begin)(BnfParser* p);
  void (*MaskCapture)(char* text, uint32_t len);
  const uint32_t* CharClass;
  uint32_t Stream;
  BnfRuleEntry* Stack;
  uint32_t StackCap;
  int32_t Top;  // -1: empty
  uint8_t* Arena;
  uint32_t ArenaCap;
  uint32_t ArenaUsed;
  uint32_t State;  // of the top rule
  const uint8_t* In;
  uint32_t InLen;
  int32_t Result;  // SIP_E_MSG_PARSER_RESULT
  int32_t SavedResult;
  uint32_t MessBytes;
  KerMess* Mess;
  KerMsgCursor Cursor;
  BnfTokenBuf Word, Value, Param;
  BnfTokenBuf Scratch;  // parameter values and decoded URI parts of the value parsers
  uint8_t* CopyTarget;
  uint32_t CopyWanted;
  BnfDoneNode* DoneHead;
  BnfDoneNode* DoneTail;
  BnfDoneNode* FreeNodes;
  int32_t TraceId;
  KerTraceRec* TraceRec;  // data: 8-byte field head, then the captured text
  uint32_t Pushes;
  uint32_t Stopped;
  // Limits and switches of the grammar on top (the SIP grammar: head and body caps).
  uint32_t HeadMax;
  uint32_t BodyMax;
  uint32_t NestedHeaders;  // inside a header embedded in a URI
};

int BnfParserInit(BnfParser* p, const BnfParserConfig* config);
void BnfParserDestroy(BnfParser* p);
void BnfParserFeed(BnfParser* p, const void* bytes, uint32_t len);
// Feeds each data segment of a received stream data message in order, then ends the input. Takes
// over the caller's reference of m.
void BnfParserFeedSegments(BnfParser* p, KerMess* m);
void BnfParserEndOfInput(BnfParser* p);  // datagrams: ends the current message; streams: nothing
// The oldest finished message (the caller owns it) or null. Without a trace slot the record is
// released.
KerMess* BnfParserTakeMessage(BnfParser* p, uint32_t* bytes, KerTraceRec** trace);
void BnfParserStop(BnfParser* p);
inline int BnfParserIsStopped(const BnfParser* p) {
  return p->Stopped != 0;
}

// ---- rule operations ----
int BnfRulePush(BnfParser* p, const BnfRuleOps* ops, uint32_t size, void* arg, void* out);
inline void* BnfRulePrivate(BnfParser* p) {
  return p->Arena + p->Stack[p->Top].PrivOff;
}
inline void* BnfRuleOutput(BnfParser* p) {
  int32_t o = p->Stack[p->Top].OutOff;
  return o < 0 ? nullptr : p->Arena + o;
}
void BnfSetCopyTarget(BnfParser* p, uint8_t* buffer, uint32_t len);
uint32_t BnfTakeCopyRemainder(BnfParser* p);
int BnfSetEndError(BnfParser* p);  // UNEXPECTED_END_OF_PACKET unless a result is set; returns 0
inline uint32_t BnfClass(const BnfParser* p, uint8_t c) {
  return p->CharClass[c];
}

// ---- ready-made rules ----
void BnfRuleCrlf(BnfParser* p);
void BnfRuleSkipLine(BnfParser* p);
void BnfRuleSkipUntil(BnfParser* p, uint32_t mask);
void BnfRuleToken(BnfParser* p, BnfTokenBuf* buf, uint32_t mask);
void BnfRuleValue(BnfParser* p, BnfTokenBuf* buf);

// ---- token buffers ----
void BnfTokenReset(BnfTokenBuf* b);
int BnfTokenPut(BnfTokenBuf* b, const void* bytes, uint32_t n);  // 0 and TOKEN_TOO_LONG when full
inline int BnfAtEnd(const BnfTokenBuf* b) {
  return b->Pos >= b->Len;
}
inline int BnfPeek(const BnfTokenBuf* b) {
  return b->Pos < b->Len ? uint8_t(b->Data[b->Pos]) : -1;
}
inline KerStrSlice BnfTokenSlice(const BnfTokenBuf* b) {
  return KerStrSliceOf(b->Data, b->Len);
}
// The small readers are inline (below): the value parsers call them for every token.
inline int BnfReadChar(BnfTokenBuf* b, char c);
inline int BnfReadCharSws(BnfTokenBuf* b, char c);
int BnfReadLiteral(BnfTokenBuf* b, const char* text, uint32_t len);
inline void BnfSkipClass(BnfTokenBuf* b, uint32_t mask);
int BnfLookAhead(const BnfTokenBuf* b, char c, uint32_t mask);
int BnfTokenRead(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out);
int BnfTokenAppend(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out);
int BnfTokenReadEscaped(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out);
int BnfTokenReadQuoted(BnfTokenBuf* b, BnfTokenBuf* out);
int BnfReadUint(BnfTokenBuf* b, uint32_t* out);
// Tokens read in place: the run at the read position of bytes whose class meets mask, as a slice of
// the buffer's own text (valid while the buffer is unchanged), where BnfTokenRead would copy it.
inline KerStrSlice BnfTokenView(BnfTokenBuf* b, uint32_t mask);
// BnfTokenReadEscaped for a token that mostly has nothing to decode: a run of plain ASCII bytes
// without "%" is taken in place (out untouched), any other is decoded into out as that function
// does and *text is out's text. The same result and errors as BnfTokenReadEscaped.
int BnfTokenViewEscaped(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out, KerStrSlice* text);

// Class masks of the SIP grammar.
constexpr uint32_t BNF_MASK_WS = 0x38;
constexpr uint32_t BNF_MASK_TOKEN = 0x86407C0;
constexpr uint32_t BNF_MASK_TOKEN_SLASH = 0x86417C0;
extern const uint32_t BnfSipCharClass[256];

// ---- the inline readers ----

// The class table of a buffer: its parser's, the SIP one for a buffer without a parser.
inline const uint32_t* BnfTokenClasses(const BnfTokenBuf* b) {
  return b->Owner ? b->Owner->CharClass : BnfSipCharClass;
}

// The end of the run from pos of bytes whose class meets mask.
inline uint32_t BnfRunEnd(const BnfTokenBuf* b, uint32_t pos, uint32_t mask) {
  const uint32_t* cls = BnfTokenClasses(b);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(b->Data);
  uint32_t len = b->Len;
  while (pos < len && (cls[d[pos]] & mask)) ++pos;
  return pos;
}

inline int BnfReadChar(BnfTokenBuf* b, char c) {
  if (b->Pos < b->Len && b->Data[b->Pos] == c) {
    ++b->Pos;
    return 1;
  }
  return 0;
}

inline void BnfSkipClass(BnfTokenBuf* b, uint32_t mask) {
  b->Pos = BnfRunEnd(b, b->Pos, mask);
}

inline int BnfReadCharSws(BnfTokenBuf* b, char c) {
  uint32_t save = b->Pos;
  BnfSkipClass(b, BNF_MASK_WS);
  if (!BnfReadChar(b, c)) {
    b->Pos = save;
    return 0;
  }
  BnfSkipClass(b, BNF_MASK_WS);
  return 1;
}

inline KerStrSlice BnfTokenView(BnfTokenBuf* b, uint32_t mask) {
  uint32_t start = b->Pos;
  b->Pos = BnfRunEnd(b, start, mask);
  return KerStrSliceOf(b->Data + start, b->Pos - start);
}
