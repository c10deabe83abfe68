/*
 * Input moves through BnfParserFeed, which offers the unread bytes to the rule on top of the
 * stack, counts and captures what it consumed, and pops it once it reports completion. Popping can
 * cascade through the parents; when the stack empties, the message goes to the done queue and the
 * next one begins at once, so one feed may finish several messages. The ready-made rules keep
 * their progress in State and the arena, so a line or token may be cut at any byte. Their text
 * lands in token buffers, which the reader functions in the second half then take apart. Errors
 * travel in Result, which each push clears.
 */
#include "zrlib/sip/syntax/BnfParser.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/core/util/KerText.h"

namespace {

constexpr uint32_t kMessInitial = 2048;
constexpr uint32_t kTraceInitial = 2048;
constexpr uint32_t kFieldHead = 8;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16. Arena areas use it so that
// pointers stored in private state stay aligned, and trace fields use it for their padding.
uint32_t Round8(uint32_t n) {
  return (n + 7) & ~7u;
}

// Gives a byte exactly one class. The order of the tests matters: tab, CR and LF are picked out
// before the control range that would otherwise take them.
constexpr uint32_t ClassOf(uint32_t c) {
  if (c == 0) return BNF_PARSER_B_CHAR_FLAGS_NUL;
  if (c == 0x09) return BNF_PARSER_B_CHAR_FLAGS_HTAB;
  if (c == 0x0A || c == 0x0D) return BNF_PARSER_B_CHAR_FLAGS_EOL;
  if (c < 0x20 || c == 0x7F) return BNF_PARSER_B_CHAR_FLAGS_CTL;
  if (c >= 0x80) return BNF_PARSER_B_CHAR_FLAGS_UTF8;
  if (c == ' ') return BNF_PARSER_B_CHAR_FLAGS_SPACE;
  // The letters A to F carry only this bit, not the ALPHA one, so a mask meant to match every
  // letter has to include both.
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) return BNF_PARSER_B_CHAR_FLAGS_HEXALPHA;
  if ((c >= 'G' && c <= 'Z') || (c >= 'g' && c <= 'z')) return BNF_PARSER_B_CHAR_FLAGS_ALPHA;
  if (c >= '0' && c <= '9') return BNF_PARSER_B_CHAR_FLAGS_DIGIT;
  switch (c) {
    case '#':
    case '^':
    case '|':
      return BNF_PARSER_B_CHAR_FLAGS_UNASSIGNED;
    case '%':
      return BNF_PARSER_B_CHAR_FLAGS_PERCENT;
    case '!':
    case '\'':
    case '*':
    case '_':
    case '~':
      return BNF_PARSER_B_CHAR_FLAGS_MARK;
    case ';':
      return BNF_PARSER_B_CHAR_FLAGS_SEMICOLON;
    case '/':
      return BNF_PARSER_B_CHAR_FLAGS_SLASH;
    case '?':
      return BNF_PARSER_B_CHAR_FLAGS_QMARK;
    case ':':
      return BNF_PARSER_B_CHAR_FLAGS_COLON;
    case '@':
      return BNF_PARSER_B_CHAR_FLAGS_ATSIGN;
    case '&':
      return BNF_PARSER_B_CHAR_FLAGS_AMPERSAND;
    case '=':
      return BNF_PARSER_B_CHAR_FLAGS_EQUAL;
    case '+':
      return BNF_PARSER_B_CHAR_FLAGS_PLUSSIGN;
    case '$':
      return BNF_PARSER_B_CHAR_FLAGS_DOLLAR;
    case ',':
      return BNF_PARSER_B_CHAR_FLAGS_COMMA;
    case '-':
      return BNF_PARSER_B_CHAR_FLAGS_MINUSSIGN;
    case '.':
      return BNF_PARSER_B_CHAR_FLAGS_DOT;
    case '<':
    case '>':
      return BNF_PARSER_B_CHAR_FLAGS_ABRACKET;
    case '(':
    case ')':
      return BNF_PARSER_B_CHAR_FLAGS_RBRACKET;
    case '[':
    case ']':
      return BNF_PARSER_B_CHAR_FLAGS_SBRACKET;
    case '{':
    case '}':
      return BNF_PARSER_B_CHAR_FLAGS_CBRACKET;
    case '`':
      return BNF_PARSER_B_CHAR_FLAGS_SQUOTE;
    case '"':
      return BNF_PARSER_B_CHAR_FLAGS_DQUOTE;
    case '\\':
      return BNF_PARSER_B_CHAR_FLAGS_BACKSLASH;
    default:
      return 0;
  }
}

struct ClassTable {
  uint32_t Words[256];
  constexpr ClassTable() : Words() {
    for (uint32_t c = 0; c < 256; ++c) Words[c] = ClassOf(c);
  }
};
// Filled at compile time, so BnfSipCharClass below can be built from it without any code running
// at start-up.
constexpr ClassTable kClasses;

// ---- token buffers ----
int TokenInit(BnfTokenBuf* b, BnfParser* owner, uint32_t initial, uint32_t max) {
  b->Owner = owner;
  b->Cap = initial;
  b->Max = max;
  b->Len = b->Pos = 0;
  b->Data = static_cast<char*>(malloc(initial));
  if (!b->Data) return 0;
  b->Data[0] = 0;
  return 1;
}

void TokenFree(BnfTokenBuf* b) {
  free(b->Data);
  b->Data = nullptr;
}

// ---- the done queue and trace capture ----
void TraceAppend(BnfParser* p, const uint8_t* bytes, uint32_t n) {
  KerTraceRec* rec = p->TraceRec;
  if (!rec || n == 0) return;
  uint32_t need = rec->Head.Len + n;
  if (need > rec->Capacity) {
    uint32_t grow = n > kTraceInitial ? n : kTraceInitial;
    rec = p->TraceRec = KerTraceRecGrow(rec, rec->Capacity + grow);
    if (rec->Capacity < need) return;  // no memory: the capture stays short
  }
  memcpy(KerTraceRecData(rec) + rec->Head.Len, bytes, n);
  rec->Head.Len += n;
}

// The record becomes one field: 752 with the leading space, CR and LF, or 753 without them.
KerTraceRec* TraceFinish(BnfParser* p) {
  KerTraceRec* rec = p->TraceRec;
  p->TraceRec = nullptr;
  if (!rec) return nullptr;
  uint8_t* data = KerTraceRecData(rec);
  char* text = reinterpret_cast<char*>(data + kFieldHead);
  uint32_t len = rec->Head.Len - kFieldHead;
  int32_t id = BNF_PARSER_IE_PKT;
  if (p->SavedResult != 0) {
    id = BNF_PARSER_IE_PKT_ERR;
    // BeginMessage put space, CR and LF in front of the text before the outcome was known; a
    // failed message drops those three bytes here.
    memmove(text, text + 3, len - 3);
    len -= 3;
  }
  // Masking comes before the padding, so the callback sees only captured text, and it must keep
  // the length as it is.
  if (p->MaskCapture) p->MaskCapture(text, len);
  uint32_t padded = Round8(len);
  if (kFieldHead + padded > rec->Capacity) {
    rec = KerTraceRecGrow(rec, kFieldHead + padded);
    // Growing may have moved the record, so data is fetched again; text is stale from here on. If
    // the growth failed, the field goes out without padding.
    data = KerTraceRecData(rec);
    if (kFieldHead + padded > rec->Capacity) padded = len;
  }
  memset(data + kFieldHead + len, 0, padded - len);
  TIEHeader* h = reinterpret_cast<TIEHeader*>(data);
  h->Type = id;
  h->Len = int32_t(len);
  rec->Head.Len = kFieldHead + padded;
  return rec;
}

void BeginMessage(BnfParser* p);

// Runs when the stack has emptied. Nodes are reused from FreeNodes before malloc is tried, and new
// ones join the tail so that messages are taken in the order they finished.
void CompleteMessage(BnfParser* p) {
  KerMess* m = p->Mess;
  p->Mess = nullptr;
  KerMsgCursorClear(&p->Cursor);
  BnfDoneNode* node = p->FreeNodes;
  if (node)
    p->FreeNodes = node->Next;
  else
    node = static_cast<BnfDoneNode*>(malloc(sizeof(BnfDoneNode)));
  // Has to come before BeginMessage, which clears SavedResult and may start a new record.
  KerTraceRec* rec = TraceFinish(p);
  if (!node) {  // no memory: the message is lost rather than the parser
    KerMessRelease(m);
    KerTraceRecRelease(rec);
  } else {
    *node = BnfDoneNode{nullptr, m, p->MessBytes, rec};
    if (p->DoneTail)
      p->DoneTail->Next = node;
    else
      p->DoneHead = node;
    p->DoneTail = node;
  }
  p->MessBytes = 0;
  BeginMessage(p);
}

// Sets up everything a message needs before Begin pushes the root rule, since that rule's Enter
// may already use the cursor. Tracing is checked once per message, so switching it on takes effect
// from the next message.
void BeginMessage(BnfParser* p) {
  if (p->TraceId >= 0 && KerTraceIsOn(uint32_t(p->TraceId))) {
    p->TraceRec = KerTraceRecAlloc(uint32_t(p->TraceId), kTraceInitial);
    if (p->TraceRec) {
      p->TraceRec->Head.Len = kFieldHead;
      TraceAppend(p, reinterpret_cast<const uint8_t*>(" \r\n"), 3);
    }
  }
  p->Mess = KerMessAlloc(kMessInitial);
  KerMsgCursorInit(&p->Cursor, &p->Mess);
  p->SavedResult = 0;
  p->Result = 0;
  p->Begin(p);
}

// Gives back the rule's private area by moving ArenaUsed to where that area began, then restores
// the parent's State, which the push had saved.
void PopTop(BnfParser* p) {
  p->ArenaUsed = p->Stack[p->Top].PrivOff;
  --p->Top;
  if (p->Top >= 0) p->State = p->Stack[p->Top].SavedState;
}

// Pops the finished rule and tells its parent, repeating for as long as parents report that they
// are complete too. A parent that returns 0 stays on top and gets the next bytes; this is also how
// a ChildFailed callback stops an error from spreading.
void PopLoop(BnfParser* p) {
  for (;;) {
    PopTop(p);
    if (p->Top < 0) {
      CompleteMessage(p);
      return;
    }
    const BnfRuleOps* ops = p->Stack[p->Top].Ops;
    int r = p->Result ? ops->ChildFailed(p) : ops->ChildDone(p);
    if (!r) return;
  }
}

// Every consumed byte passes through here, whether a rule read it or it was copied directly, so
// the capture and MessBytes agree with what the parser has taken.
void Advance(BnfParser* p, uint32_t n) {
  if (p->TraceRec) TraceAppend(p, p->In, n);  // tested here: capture is off on most links
  p->In += n;
  p->InLen -= n;
  p->MessBytes += n;
}

// Completes without reading, so a rule that only pushes children is popped as soon as it is on top
// again and more input is there.
int OpsDataDone(BnfParser*, const uint8_t*, uint32_t, uint32_t* used) {
  *used = 0;
  return 1;
}
int OpsZero(BnfParser*) {
  return 0;
}
int OpsOne(BnfParser*) {
  return 1;
}

// ---- ready-made rules ----
BnfRuleOps gCrlf, gSkipLine, gSkipUntil, gToken, gValue;
std::atomic<uint32_t> gRulesReady{0};

struct TokenPriv {
  BnfTokenBuf* Buf;
  uint32_t Mask;
};

// State counts the matched bytes, so CR may end one piece and LF start the next. A wrong byte is
// left unread for whichever rule deals with the error: for CR followed by X, one byte is used and
// X remains.
int CrlfData(BnfParser* p, const uint8_t* d, uint32_t n, uint32_t* used) {
  uint32_t i = 0;
  for (; i < n; ++i) {
    uint8_t want = p->State == 0 ? '\r' : '\n';
    if (d[i] != want) {
      p->Result = BNF_PARSER_E_RESULT_INVALID_CHAR;
      *used = i;
      return 1;
    }
    if (p->State++ == 1) {
      *used = i + 1;
      return 1;
    }
  }
  *used = i;
  return 0;
}

int EndError(BnfParser* p) {
  return BnfSetEndError(p);
}

// States of the line rules: CHAR, CR (after CR), LF (after CR LF: a fold may follow).
int SkipLineData(BnfParser* p, const uint8_t* d, uint32_t n, uint32_t* used) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = d[i];
    if (p->State == BNF_PARSER_E_STORE_LINE_STATE_LF) {
      if (c != ' ' && c != '\t') {
        *used = i;
        return 1;
      }
      p->State = BNF_PARSER_E_STORE_LINE_STATE_CHAR;
    } else if (p->State == BNF_PARSER_E_STORE_LINE_STATE_CR && c == '\n') {
      p->State = BNF_PARSER_E_STORE_LINE_STATE_LF;
    } else {
      p->State = c == '\r' ? BNF_PARSER_E_STORE_LINE_STATE_CR : BNF_PARSER_E_STORE_LINE_STATE_CHAR;
    }
  }
  *used = n;
  return 0;
}

// After CR LF only the look-ahead byte was still awaited, so a datagram ending there has a
// complete line; in any other state it was cut short.
int LineEnd(BnfParser* p) {
  if (p->State != BNF_PARSER_E_STORE_LINE_STATE_LF) BnfSetEndError(p);
  return 0;
}

int SkipUntilEnter(BnfParser* p, void* arg) {
  *static_cast<uint32_t*>(BnfRulePrivate(p)) = uint32_t(reinterpret_cast<uintptr_t>(arg));
  return 0;
}

int SkipUntilData(BnfParser* p, const uint8_t* d, uint32_t n, uint32_t* used) {
  uint32_t mask = *static_cast<uint32_t*>(BnfRulePrivate(p));
  for (uint32_t i = 0; i < n; ++i) {
    // The stopping byte stays unread. With a mask of 0 nothing stops the rule and it swallows
    // input until the datagram ends, which is not an error for it.
    if (mask && (p->CharClass[d[i]] & mask)) {
      *used = i;
      return 1;
    }
  }
  *used = n;
  return 0;
}

// The argument lives on the stack of BnfRuleToken, so it is copied into the private area before
// the push returns.
int TokenEnter(BnfParser* p, void* arg) {
  auto* t = static_cast<TokenPriv*>(BnfRulePrivate(p));
  *t = *static_cast<TokenPriv*>(arg);
  BnfTokenReset(t->Buf);
  return 0;
}

int TokenData(BnfParser* p, const uint8_t* d, uint32_t n, uint32_t* used) {
  auto* t = static_cast<TokenPriv*>(BnfRulePrivate(p));
  uint32_t i = 0;
  while (i < n && (p->CharClass[d[i]] & t->Mask)) ++i;
  *used = i;
  if (!BnfTokenPut(t->Buf, d, i)) return 1;
  // A run that reaches the end of the piece may go on in the next one, so the rule stays open;
  // only a byte outside the mask ends it. An empty token therefore completes without an error.
  return i < n;
}

int ValueEnter(BnfParser* p, void* arg) {
  auto* b = static_cast<BnfTokenBuf*>(arg);
  *static_cast<BnfTokenBuf**>(BnfRulePrivate(p)) = b;
  BnfTokenReset(b);
  return 0;
}

// Collects a header value up to its final CR LF, which is left out, while folds are kept as they
// came: "a", CR LF, " b", CR LF, "X" gives "a", CR LF, " b", with X unread. Plain bytes are
// gathered in run and appended in one go; each CR flushes them, so nothing is pending in the CR
// and LF states.
int ValueData(BnfParser* p, const uint8_t* d, uint32_t n, uint32_t* used) {
  BnfTokenBuf* b = *static_cast<BnfTokenBuf**>(BnfRulePrivate(p));
  uint32_t i = 0, run = 0;  // run: plain bytes from i - run not yet appended
  auto flush = [&]() {
    int ok = BnfTokenPut(b, d + i - run, run);
    run = 0;
    return ok;
  };
  for (; i < n; ++i) {
    uint8_t c = d[i];
    if (p->State == BNF_PARSER_E_STORE_LINE_STATE_CHAR) {
      if (c == '\r') {
        if (!flush()) break;
        p->State = BNF_PARSER_E_STORE_LINE_STATE_CR;
      } else {
        // Plain bytes up to the next CR in one step.
        const void* cr = memchr(d + i, '\r', n - i);
        uint32_t plain = cr ? uint32_t(static_cast<const uint8_t*>(cr) - (d + i)) : n - i;
        run += plain;
        // Stops one short because the loop adds 1, which lands on the CR or on n. The current byte
        // is not a CR, so plain is at least 1.
        i += plain - 1;
      }
    } else if (p->State == BNF_PARSER_E_STORE_LINE_STATE_CR) {
      if (c == '\n') {
        p->State = BNF_PARSER_E_STORE_LINE_STATE_LF;
      } else {  // a bare CR is data
        if (!BnfTokenPut(b, "\r", 1)) break;
        p->State = BNF_PARSER_E_STORE_LINE_STATE_CHAR;
        // Looks at the same byte again in the CHAR state, as it may be a CR itself. At i = 0, when
        // the CR ended the previous piece, the unsigned value wraps and the loop's increment
        // brings it back to 0.
        --i;
      }
    } else {
      if (c != ' ' && c != '\t') {
        *used = i;
        return 1;
      }
      if (!BnfTokenPut(b, "\r\n", 2)) break;
      p->State = BNF_PARSER_E_STORE_LINE_STATE_CHAR;
      // The space or tab that marks the fold belongs to the value and starts the next run.
      ++run;
    }
  }
  // Saves what the piece ended with, since the input bytes are gone after this call. A failed
  // append sets Result, which makes the rule complete below.
  if (p->Result == 0 && run) flush();
  *used = i;
  return p->Result != 0;
}

void InitRules(void*) {
  BnfRuleOpsInitDefault(&gCrlf);
  gCrlf.Data = CrlfData;
  gCrlf.End = EndError;
  BnfRuleOpsInitDefault(&gSkipLine);
  gSkipLine.Data = SkipLineData;
  gSkipLine.End = LineEnd;
  BnfRuleOpsInitDefault(&gSkipUntil);
  gSkipUntil.Enter = SkipUntilEnter;
  gSkipUntil.Data = SkipUntilData;
  BnfRuleOpsInitDefault(&gToken);
  gToken.Enter = TokenEnter;
  gToken.Data = TokenData;
  gToken.End = EndError;
  BnfRuleOpsInitDefault(&gValue);
  gValue.Enter = ValueEnter;
  gValue.Data = ValueData;
  gValue.End = LineEnd;
}

// The rule tables are shared by all parsers and are filled at run time, so each ready-made rule
// makes sure of them before pushing a pointer to one.
void Rules() {
  KerOnceInit(&gRulesReady, InitRules, nullptr);
}

}  // namespace

// The macros spell out 16 rows of 16 elements, because an array cannot be initialised from another
// array. All are constant expressions, so the table is ready before any constructor of a global
// object runs.
const uint32_t BnfSipCharClass[256] = {
#define C(n) kClasses.Words[n]
#define R16(b)                                                                                               \
  C(b), C(b + 1), C(b + 2), C(b + 3), C(b + 4), C(b + 5), C(b + 6), C(b + 7), C(b + 8), C(b + 9), C(b + 10), \
      C(b + 11), C(b + 12), C(b + 13), C(b + 14), C(b + 15)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96), R16(112), R16(128),
    R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)
#undef R16
#undef C
};

void BnfRuleOpsInitDefault(BnfRuleOps* ops) {
  ops->Enter = nullptr;
  ops->Data = OpsDataDone;
  ops->ChildDone = OpsZero;
  ops->ChildFailed = OpsOne;
  ops->End = OpsZero;
  ops->CopyDone = OpsOne;
}

// Begin stays null and must be set by the caller, as BnfParserInit calls it. A maximum of 16384
// includes the terminator, so the longest text is 16383 bytes.
void BnfParserConfigInit(BnfParserConfig* c) {
  *c = BnfParserConfig{};
  c->StackDepth = 32;
  c->ArenaSize = 256;
  c->CharClass = BnfSipCharClass;
  c->TraceId = -1;
  c->WordInit = c->ValueInit = c->ParamInit = 512;
  c->WordMax = c->ValueMax = c->ParamMax = 16384;
}

int BnfParserInit(BnfParser* p, const BnfParserConfig* c) {
  Rules();
  // Zeroing first lets BnfParserDestroy clean up after a failed start: buffers not yet allocated
  // are null, which free accepts.
  memset(p, 0, sizeof *p);
  p->Begin = c->Begin;
  p->MaskCapture = c->MaskCapture;
  p->CharClass = c->CharClass ? c->CharClass : BnfSipCharClass;
  p->Stream = c->Stream;
  p->TraceId = c->TraceId;
  p->Top = -1;
  p->StackCap = c->StackDepth ? c->StackDepth : 32;
  p->Stack = static_cast<BnfRuleEntry*>(malloc(sizeof(BnfRuleEntry) * p->StackCap));
  p->ArenaCap = c->ArenaSize ? c->ArenaSize : 256;
  p->Arena = static_cast<uint8_t*>(malloc(p->ArenaCap));
  p->HeadMax = p->BodyMax = UINT32_MAX;
  int ok = p->Stack && p->Arena && TokenInit(&p->Word, p, c->WordInit, c->WordMax) &&
           TokenInit(&p->Value, p, c->ValueInit, c->ValueMax) &&
           TokenInit(&p->Param, p, c->ParamInit, c->ParamMax) &&
           TokenInit(&p->Scratch, p, c->ParamInit, c->ParamMax);
  if (!ok) {
    BnfParserDestroy(p);
    return 0;
  }
  // Begin already runs here, so the root rule is pushed before the caller can set fields such as
  // HeadMax on the parser.
  BeginMessage(p);
  return 1;
}

// Also releases the unfinished message and any finished ones that nobody took. With Top at -1 a
// later feed reads nothing.
void BnfParserDestroy(BnfParser* p) {
  if (p->Mess) KerMessRelease(p->Mess);
  p->Mess = nullptr;
  KerTraceRecRelease(p->TraceRec);
  p->TraceRec = nullptr;
  for (BnfDoneNode* n = p->DoneHead; n;) {
    BnfDoneNode* next = n->Next;
    KerMessRelease(n->Mess);
    KerTraceRecRelease(n->Trace);
    free(n);
    n = next;
  }
  for (BnfDoneNode* n = p->FreeNodes; n;) {
    BnfDoneNode* next = n->Next;
    free(n);
    n = next;
  }
  p->DoneHead = p->DoneTail = p->FreeNodes = nullptr;
  TokenFree(&p->Word);
  TokenFree(&p->Value);
  TokenFree(&p->Param);
  TokenFree(&p->Scratch);
  free(p->Stack);
  free(p->Arena);
  p->Stack = nullptr;
  p->Arena = nullptr;
  p->Top = -1;
}

// Loops until the piece is used up, the parser is stopped or no rule is left. Whatever remains
// then is dropped, as no input is kept between calls.
void BnfParserFeed(BnfParser* p, const void* bytes, uint32_t len) {
  p->In = static_cast<const uint8_t*>(bytes);
  p->InLen = len;
  while (p->InLen > 0 && !p->Stopped && p->Top >= 0) {
    // A rule that knows how many bytes it wants gets them copied straight to its target, bypassing
    // Data. If 1000 are wanted and pieces of 400 and 600 arrive, CopyDone is called once, after
    // the second.
    if (p->CopyWanted) {
      uint32_t n = p->InLen < p->CopyWanted ? p->InLen : p->CopyWanted;
      memcpy(p->CopyTarget, p->In, n);
      p->CopyTarget += n;
      p->CopyWanted -= n;
      Advance(p, n);
      if (p->CopyWanted == 0 && p->Stack[p->Top].Ops->CopyDone(p)) PopLoop(p);
      continue;
    }
    // The push count is noted because a Data call that only pushed a child uses no bytes and is
    // not complete, yet has made progress.
    uint32_t used = 0, pushes = p->Pushes;
    int done = p->Stack[p->Top].Ops->Data(p, p->In, p->InLen, &used);
    if (used > p->InLen) used = p->InLen;
    // Must precede PopLoop: completing a message closes its trace record and resets MessBytes, so
    // the last bytes have to be counted first.
    Advance(p, used);
    if (done)
      PopLoop(p);
    else if (used == 0 && pushes == p->Pushes && p->CopyWanted == 0)
      break;  // a rule that neither reads nor completes would spin
  }
  p->In = nullptr;
  p->InLen = 0;
}

namespace {
struct SegFeed {
  BnfParser* P;
};
void FeedSeg(void* user, uint8_t* data, uint32_t n) {
  BnfParserFeed(static_cast<SegFeed*>(user)->P, data, n);
}
}  // namespace

void BnfParserFeedSegments(BnfParser* p, KerMess* m) {
  SegFeed f{p};
  StrmDataForEach(m, FeedSeg, &f);
  KerMessRelease(m);
  BnfParserEndOfInput(p);
}

// Unwinds the whole stack, since no more bytes will come for this message. If none have arrived,
// the message already begun is kept for the next datagram and nothing is queued.
void BnfParserEndOfInput(BnfParser* p) {
  if (p->Stream || p->Stopped || p->MessBytes == 0) return;
  while (p->Top >= 0) {
    // End runs while the copy state is still in place, so a rule can ask BnfTakeCopyRemainder how
    // many bytes are missing.
    p->Stack[p->Top].Ops->End(p);
    p->CopyWanted = 0;
    p->CopyTarget = nullptr;
    PopTop(p);
    if (p->Top < 0) break;
    // The parents' answers are ignored because every rule is popped anyway. A child pushed by one
    // of these callbacks is ended in the next round.
    const BnfRuleOps* ops = p->Stack[p->Top].Ops;
    if (p->Result)
      ops->ChildFailed(p);
    else
      ops->ChildDone(p);
  }
  CompleteMessage(p);
}

// When the queue is empty, bytes and trace are left untouched.
KerMess* BnfParserTakeMessage(BnfParser* p, uint32_t* bytes, KerTraceRec** trace) {
  BnfDoneNode* n = p->DoneHead;
  if (!n) return nullptr;
  p->DoneHead = n->Next;
  // A stale tail would make CompleteMessage link the next message behind a recycled node, where it
  // would not be found.
  if (!p->DoneHead) p->DoneTail = nullptr;
  KerMess* m = n->Mess;
  if (bytes) *bytes = n->Bytes;
  if (trace)
    *trace = n->Trace;
  else
    KerTraceRecRelease(n->Trace);
  n->Next = p->FreeNodes;
  p->FreeNodes = n;
  return m;
}

void BnfParserStop(BnfParser* p) {
  p->Stopped = 1;
}

// Starts a child rule on top of the current one. Pointers into the arena are turned into offsets
// first, because growing the arena can move it; out, if given, must point into the arena.
int BnfRulePush(BnfParser* p, const BnfRuleOps* ops, uint32_t size, void* arg, void* out) {
  int32_t outOff = out ? int32_t(static_cast<uint8_t*>(out) - p->Arena) : -1;
  int32_t argOff = -1;  // an argument inside the arena must survive its growth
  if (arg && static_cast<uint8_t*>(arg) >= p->Arena && static_cast<uint8_t*>(arg) < p->Arena + p->ArenaCap)
    argOff = int32_t(static_cast<uint8_t*>(arg) - p->Arena);
  if (p->Top >= 0) p->Stack[p->Top].SavedState = p->State;
  // A failure that has to outlast the next push must be kept elsewhere; TraceFinish, for one,
  // looks at SavedResult.
  p->Result = 0;
  if (uint32_t(p->Top + 1) >= p->StackCap) {
    auto* grown = static_cast<BnfRuleEntry*>(realloc(p->Stack, sizeof(BnfRuleEntry) * (p->StackCap + 32)));
    if (!grown) abort();
    p->Stack = grown;
    p->StackCap += 32;
  }
  uint32_t rounded = Round8(size);
  // The step is never smaller than the new area, so growing once is enough: with 240 of 256 bytes
  // used, a size of 20 rounds to 24, and 264 bytes lead to a capacity of 512.
  if (p->ArenaUsed + rounded > p->ArenaCap) {
    uint32_t grow = rounded > 256 ? rounded : 256;
    auto* grown = static_cast<uint8_t*>(realloc(p->Arena, p->ArenaCap + grow));
    if (!grown) abort();
    p->Arena = grown;
    p->ArenaCap += grow;
  }
  if (argOff >= 0) arg = p->Arena + argOff;
  BnfRuleEntry& e = p->Stack[++p->Top];
  e = BnfRuleEntry{ops, p->ArenaUsed, rounded, outOff, 0};
  // Areas are reused after a pop, so old contents are wiped and each rule starts with zeroed
  // private state.
  memset(p->Arena + p->ArenaUsed, 0, rounded);
  p->ArenaUsed += rounded;
  p->State = 0;
  ++p->Pushes;
  return ops->Enter ? ops->Enter(p, arg) : 0;
}

// Takes effect when control returns to the feed loop. The buffer must stay valid until it is full
// or the copy is cancelled. A length of 0 requests nothing, so CopyDone is not called.
void BnfSetCopyTarget(BnfParser* p, uint8_t* buffer, uint32_t len) {
  p->CopyTarget = buffer;
  p->CopyWanted = len;
}

uint32_t BnfTakeCopyRemainder(BnfParser* p) {
  uint32_t n = p->CopyWanted;
  p->CopyWanted = 0;
  p->CopyTarget = nullptr;
  return n;
}

int BnfSetEndError(BnfParser* p) {
  if (p->Result == 0) p->Result = BNF_PARSER_E_RESULT_UNEXPECTED_END_OF_PACKET;
  return 0;
}

void BnfRuleCrlf(BnfParser* p) {
  Rules();
  BnfRulePush(p, &gCrlf, 0, nullptr, nullptr);
}

void BnfRuleSkipLine(BnfParser* p) {
  Rules();
  BnfRulePush(p, &gSkipLine, 0, nullptr, nullptr);
}

void BnfRuleSkipUntil(BnfParser* p, uint32_t mask) {
  Rules();
  // The mask travels inside the pointer argument itself, and SkipUntilEnter converts it back.
  BnfRulePush(p, &gSkipUntil, sizeof(uint32_t), reinterpret_cast<void*>(uintptr_t(mask)), nullptr);
}

void BnfRuleToken(BnfParser* p, BnfTokenBuf* buf, uint32_t mask) {
  Rules();
  TokenPriv t{buf, mask};
  BnfRulePush(p, &gToken, sizeof t, &t, nullptr);
}

void BnfRuleValue(BnfParser* p, BnfTokenBuf* buf) {
  Rules();
  BnfRulePush(p, &gValue, sizeof(BnfTokenBuf*), buf, nullptr);
}

// ---- token buffers ----

void BnfTokenReset(BnfTokenBuf* b) {
  b->Len = b->Pos = 0;
  b->Data[0] = 0;
}

// Appends all n bytes or none. The 64-bit sum cannot wrap, and growth is by at least 256 bytes up
// to Max: with Len 500, Cap 512 and n = 100, 601 bytes are needed and the capacity becomes 768.
// Without an owner, a failure shows only in the return value.
int BnfTokenPut(BnfTokenBuf* b, const void* bytes, uint32_t n) {
  if (n == 0) return 1;
  uint64_t need = uint64_t(b->Len) + n + 1;
  if (need > b->Cap) {
    if (need > b->Max) {
      if (b->Owner) b->Owner->Result = BNF_PARSER_E_RESULT_TOKEN_TOO_LONG;
      return 0;
    }
    uint64_t cap = b->Cap + (need - b->Cap > 256 ? need - b->Cap : 256);
    if (cap > b->Max) cap = b->Max;
    char* grown = static_cast<char*>(realloc(b->Data, size_t(cap)));
    if (!grown) {
      if (b->Owner) b->Owner->Result = BNF_PARSER_E_RESULT_TOKEN_TOO_LONG;
      return 0;
    }
    b->Data = grown;
    b->Cap = uint32_t(cap);
  }
  memcpy(b->Data + b->Len, bytes, n);
  b->Len += n;
  b->Data[b->Len] = 0;
  return 1;
}

namespace {
inline uint32_t Cls(const BnfTokenBuf* b, uint8_t c) {
  return b->Owner ? b->Owner->CharClass[c] : BnfSipCharClass[c];
}
// Shares its name with the struct above and hides it from here on, so the type can then be named
// only as "struct ClassTable".
inline const uint32_t* ClassTable(const BnfTokenBuf* b) {
  return BnfTokenClasses(b);
}
inline uint32_t RunEnd(const BnfTokenBuf* b, uint32_t pos, uint32_t mask) {
  return BnfRunEnd(b, pos, mask);
}
// Replaces any result already set, unlike BnfSetEndError, which keeps the first one.
void SetResult(BnfTokenBuf* b, int32_t r) {
  if (b->Owner) b->Owner->Result = r;
}
}  // namespace

// Compares exact bytes, so case matters, and moves the read position only on a match.
int BnfReadLiteral(BnfTokenBuf* b, const char* text, uint32_t len) {
  if (b->Len - b->Pos < len || memcmp(b->Data + b->Pos, text, len) != 0) return 0;
  b->Pos += len;
  return 1;
}

// Tells whether c comes up before any byte outside the mask, without moving the read position. The
// test for c comes first, so c need not be in the mask itself.
int BnfLookAhead(const BnfTokenBuf* b, char c, uint32_t mask) {
  const uint32_t* cls = ClassTable(b);
  for (uint32_t i = b->Pos; i < b->Len; ++i) {
    if (b->Data[i] == c) return 1;
    if (!(cls[uint8_t(b->Data[i])] & mask)) return 0;
  }
  return 0;
}

// The read position passes the run even if the append fails. An empty run counts as success.
int BnfTokenAppend(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out) {
  uint32_t start = b->Pos;
  b->Pos = RunEnd(b, start, mask);
  return BnfTokenPut(out, b->Data + start, b->Pos - start);
}

// The two buffers must differ, as resetting out would otherwise erase the text about to be read.
int BnfTokenRead(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out) {
  BnfTokenReset(out);
  return BnfTokenAppend(b, mask, out);
}

int BnfTokenViewEscaped(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out, KerStrSlice* text) {
  const uint32_t* cls = ClassTable(b);
  uint32_t start = b->Pos, end = start;
  while (end < b->Len) {
    uint8_t c = uint8_t(b->Data[end]);
    if (!(cls[c] & mask)) break;
    // The read position has not moved yet, so the copying reader starts again at the token's first
    // byte: "abc%41" comes back as "abcA" in out.
    if (c == '%' || c >= 0x80) {  // something to decode or check: the copying reader
      int ok = BnfTokenReadEscaped(b, mask, out);
      *text = BnfTokenSlice(out);
      return ok;
    }
    ++end;
  }
  b->Pos = end;
  *text = KerStrSliceOf(b->Data + start, end - start);
  return 1;
}

// Alternates between copying a plain run and handling one special byte. On an error, out keeps
// what was decoded so far.
int BnfTokenReadEscaped(BnfTokenBuf* b, uint32_t mask, BnfTokenBuf* out) {
  BnfTokenReset(out);
  // Next byte of the token, %-escapes decoded; -1 at its end, -2 on a bad escape.
  auto next = [&](bool* escaped) -> int {
    *escaped = false;
    if (b->Pos >= b->Len) return -1;
    uint8_t c = uint8_t(b->Data[b->Pos]);
    // The mask applies to the byte as written, not to what an escape decodes to. If it lacks the
    // percent class, "%" simply ends the token.
    if (!(Cls(b, c) & mask)) return -1;
    if (c != '%') {
      ++b->Pos;
      return c;
    }
    uint8_t hi = 0, lo = 0;
    // Both digits must lie within the text. A bad escape leaves the read position on its "%".
    if (b->Pos + 2 >= b->Len || !KerHexDigitValue(char(b->Data[b->Pos + 1]), &hi) ||
        !KerHexDigitValue(char(b->Data[b->Pos + 2]), &lo))
      return -2;
    b->Pos += 3;
    *escaped = true;
    return hi * 16 + lo;
  };
  const uint32_t* cls = ClassTable(b);
  for (;;) {
    // Plain ASCII bytes of the token (no escape, no sequence to check) go over in one piece.
    uint32_t start = b->Pos, end = start;
    while (end < b->Len) {
      uint8_t c = uint8_t(b->Data[end]);
      if (!(cls[c] & mask) || c == '%' || c >= 0x80) break;
      ++end;
    }
    if (end > start) {
      b->Pos = end;
      if (!BnfTokenPut(out, b->Data + start, end - start)) return 0;
    }
    bool escaped;
    int c = next(&escaped);
    if (c == -1) return 1;
    if (c == -2) {
      SetResult(b, BNF_PARSER_E_RESULT_INVALID_ESCAPE_CHAR);
      return 0;
    }
    char byte = char(c);
    if (!BnfTokenPut(out, &byte, 1)) return 0;
    // Decoded bytes are checked like raw ones, so "%C3%A9" passes as a two-byte sequence: C3 asks
    // for one more byte, and A9 lies between 80 and BF.
    if (c < 0x80) continue;
    // A UTF-8 sequence: lead byte, then as many continuation bytes as its leading one-bits say.
    uint32_t more = c >= 0xC0 && c <= 0xDF   ? 1
                    : c >= 0xE0 && c <= 0xEF ? 2
                    : c >= 0xF0 && c <= 0xF7 ? 3
                    : c >= 0xF8 && c <= 0xFB ? 4
                    : c >= 0xFC && c <= 0xFD ? 5
                                             : 0;
    if (more == 0) {
      SetResult(b, BNF_PARSER_E_RESULT_INVALID_UTF8_CHAR);
      return 0;
    }
    for (uint32_t i = 0; i < more; ++i) {
      int k = next(&escaped);
      if (k == -2) {
        SetResult(b, BNF_PARSER_E_RESULT_INVALID_ESCAPE_CHAR);
        return 0;
      }
      // Also catches -1, a token that ends in the middle of a sequence.
      if (k < 0x80 || k > 0xBF) {
        SetResult(b, BNF_PARSER_E_RESULT_INVALID_UTF8_CHAR);
        return 0;
      }
      byte = char(k);
      if (!BnfTokenPut(out, &byte, 1)) return 0;
    }
  }
}

// Writes the text between the quotes to out with backslashes resolved, so "a\"b" yields a"b. Every
// break leads to the common error at the end, as does a missing closing quote; a failed append
// returns directly and so keeps its TOKEN_TOO_LONG.
int BnfTokenReadQuoted(BnfTokenBuf* b, BnfTokenBuf* out) {
  BnfTokenReset(out);
  BnfSkipClass(b, BNF_MASK_WS);
  if (!BnfReadChar(b, '"')) {
    SetResult(b, BNF_PARSER_E_RESULT_INVALID_QUOTED_STRING);
    return 0;
  }
  // CR, LF and tab have classes of their own, so unescaped they are accepted as part of the
  // string.
  const uint32_t refused = BNF_PARSER_B_CHAR_FLAGS_NUL | BNF_PARSER_B_CHAR_FLAGS_CTL;
  while (b->Pos < b->Len) {
    uint8_t c = uint8_t(b->Data[b->Pos]);
    if (c == '"') {
      ++b->Pos;
      return 1;
    }
    if (c == '\\') {
      if (b->Pos + 1 >= b->Len) break;
      uint8_t e = uint8_t(b->Data[b->Pos + 1]);
      if (e == '\r' || e == '\n') break;
      if (!BnfTokenPut(out, &e, 1)) return 0;
      b->Pos += 2;
      continue;
    }
    if (Cls(b, c) & refused) break;
    if (!BnfTokenPut(out, &c, 1)) return 0;
    ++b->Pos;
  }
  SetResult(b, BNF_PARSER_E_RESULT_INVALID_QUOTED_STRING);
  return 0;
}

// Without a digit at the read position nothing changes. Neither failure sets the parser's Result,
// so reporting is up to the caller.
int BnfReadUint(BnfTokenBuf* b, uint32_t* out) {
  const char* d = b->Data;
  uint32_t pos = b->Pos, len = b->Len;
  if (pos >= len || d[pos] < '0' || d[pos] > '9') return 0;
  uint32_t v = 0;
  while (pos < len && d[pos] >= '0' && d[pos] <= '9') {
    // Up to this value any further digit fits in 32 bits: 429496728 * 10 + 9 = 4294967289.
    if (v > 429496728u) {
      b->Pos = pos;  // where the digits became too many, as the number is refused
      return 0;
    }
    v = v * 10 + uint32_t(d[pos] - '0');
    ++pos;
  }
  b->Pos = pos;
  *out = v;
  return 1;
}
