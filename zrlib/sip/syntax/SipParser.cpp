#include "zrlib/sip/syntax/SipParser.h"

#include <atomic>
#include <cstring>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/sip/syntax/SipHeaderTable.h"
#include "zrlib/sip/syntax/SipValueParsers.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

struct RootPriv {
  int32_t Result;
  int32_t Type;
  int32_t EndOfHeaders;
};

struct HeaderPriv {
  const SipHeaderDesc* Desc;
};

constexpr uint32_t kBodyFirstChunk = 4096;

struct BodyPriv {
  uint32_t Unknown;
  uint32_t Length;
  uint32_t Received;
  uint32_t Chunk;  // room of the field for an unknown length
};

BnfRuleOps gRoot, gFirstLine, gHeader, gBody, gErrorSync;
// Error sync after a failed CR LF: its Data skips one byte before looking for the next line end.
constexpr uint32_t kSkipOne = SIP_E_BNF_PARSER_ERROR_SYNC_STATE_EOP + 1;
std::atomic<uint32_t> gOpsReady{0};

int Fail(BnfParser* p, int32_t r) {
  p->Result = r;
  return 1;
}

// ---- root ----

void Finish(BnfParser* p, const RootPriv* root) {
  KerMsgCursorLeave(&p->Cursor, 0);
  auto* desc = static_cast<SIP_S_MSG_PARSER_DESC*>(KerMessFindIe(p->Mess, SIP_IE_MSG_PARSER_DESC));
  if (!desc) return;
  desc->Result = p->SavedResult;
  desc->Type = p->SavedResult ? SIP_E_MSG_TYPE_UNKNOWN : root->Type;
}

// The message is over: a stream finishes it now, a datagram swallows the rest first.
int MessageOver(BnfParser* p) {
  auto* root = static_cast<RootPriv*>(BnfRulePrivate(p));
  if (p->Stream) {
    Finish(p, root);
    return 1;
  }
  p->State = SIP_E_BNF_PARSER_ROOT_STATE_EOP;
  return 0;
}

void PushErrorSync(BnfParser* p) {
  p->State = SIP_E_BNF_PARSER_ROOT_STATE_ERROR_SYNC;
  BnfRulePush(p, &gErrorSync, 0, nullptr, nullptr);
}

// Over a cap: the message fails and a stream parser stops, since resynchronising would mean reading
// on through whatever the peer keeps sending.
int OverCap(BnfParser* p) {
  p->SavedResult = BNF_PARSER_E_RESULT_TOKEN_TOO_LONG;
  if (p->Stream) {
    Finish(p, static_cast<RootPriv*>(BnfRulePrivate(p)));
    BnfParserStop(p);
    return 1;
  }
  PushErrorSync(p);
  return 0;
}

// Starts the body after the empty line; 0 and no rule pushed when there is none.
int StartBody(BnfParser* p, int* overCap) {
  auto* cl = static_cast<uint32_t*>(KerMessFindIe(p->Mess, SIP_IE_MSG_HF_CONTENT_LENGTH));
  if ((cl && *cl == 0) || (!cl && p->Stream)) return 0;
  if (cl && *cl > p->BodyMax) {
    *overCap = 1;
    return 0;
  }
  BodyPriv init{cl ? 0u : 1u, cl ? *cl : 0u, 0, 0};
  BnfRulePush(p, &gBody, sizeof(BodyPriv), &init, nullptr);
  return 1;
}

int RootEnter(BnfParser* p, void*) {
  SIP_S_MSG_PARSER_DESC desc{0, 0};
  KerMsgCursorAdd(&p->Cursor, &desc, SIP_IE_MSG_PARSER_DESC, sizeof desc);
  BnfRulePush(p, &gFirstLine, 0, nullptr, BnfRulePrivate(p));
  return 0;
}

int RootChildDone(BnfParser* p) {
  auto* root = static_cast<RootPriv*>(BnfRulePrivate(p));
  switch (p->State) {
    case SIP_E_BNF_PARSER_ROOT_STATE_FIRST_LINE:
      if (root->Type != SIP_E_MSG_TYPE_REQUEST && root->Type != SIP_E_MSG_TYPE_RESPONSE)
        return MessageOver(p);
      p->State = SIP_E_BNF_PARSER_ROOT_STATE_HEADER_FIELDS;
      BnfRulePush(p, &gHeader, sizeof(HeaderPriv), nullptr, &root->EndOfHeaders);
      return 0;
    case SIP_E_BNF_PARSER_ROOT_STATE_HEADER_FIELDS: {
      if (p->MessBytes > p->HeadMax) return OverCap(p);
      if (!root->EndOfHeaders) {
        BnfRulePush(p, &gHeader, sizeof(HeaderPriv), nullptr, &root->EndOfHeaders);
        return 0;
      }
      p->State = SIP_E_BNF_PARSER_ROOT_STATE_BODY;
      int overCap = 0;
      if (StartBody(p, &overCap)) return 0;
      if (overCap) return OverCap(p);
      return MessageOver(p);
    }
    default:
      return MessageOver(p);
  }
}

int RootChildFailed(BnfParser* p) {
  auto* root = static_cast<RootPriv*>(BnfRulePrivate(p));
  switch (p->State) {
    case SIP_E_BNF_PARSER_ROOT_STATE_FIRST_LINE:
    case SIP_E_BNF_PARSER_ROOT_STATE_HEADER_FIELDS:
      p->SavedResult = p->Result;
      PushErrorSync(p);
      return 0;
    case SIP_E_BNF_PARSER_ROOT_STATE_BODY:
      p->SavedResult = p->Result;
      if (!p->Stream) {
        PushErrorSync(p);
        return 0;
      }
      Finish(p, root);
      return 1;
    default:
      Finish(p, root);
      return 1;
  }
}

int RootData(BnfParser*, const uint8_t*, uint32_t len, uint32_t* used) {
  *used = len;  // the rest of a datagram after the message
  return 0;
}

int RootEnd(BnfParser* p) {
  Finish(p, static_cast<RootPriv*>(BnfRulePrivate(p)));
  return 0;
}

void RootBegin(BnfParser* p) {
  BnfRulePush(p, &gRoot, sizeof(RootPriv), nullptr, nullptr);
}

// ---- first line ----

// The end of a header value (or of the first line) that starts at d + from: the CR of the CR LF not followed
// by SP or HTAB. 0 when the piece ends first (the byte after the CR LF decides, so it must be there too).
uint32_t ValueEndInPiece(const uint8_t* d, uint32_t n, uint32_t from) {
  uint32_t k = from;
  for (;;) {
    const void* cr = k < n ? memchr(d + k, '\r', n - k) : nullptr;
    if (!cr) return 0;
    k = uint32_t(static_cast<const uint8_t*>(cr) - d);
    if (k + 2 >= n) return 0;
    if (d[k + 1] != '\n') {  // a bare CR is data
      ++k;
      continue;
    }
    if (d[k + 2] != ' ' && d[k + 2] != '\t') return k;
    k += 3;  // a folded line: the CR LF and the blank stay in the value
  }
}

// "SIP/" digits "." digits, case counting.
int ReadVersion(BnfTokenBuf* b, SIP_S_MSG_HEAD_BASE* head) {
  uint32_t save = b->Pos, maj, min;
  if (BnfReadLiteral(b, "SIP/", 4) && BnfReadUint(b, &maj) && BnfReadChar(b, '.') && BnfReadUint(b, &min)) {
    head->VersionMaj = int32_t(maj);
    head->VersionMin = int32_t(min);
    return 1;
  }
  b->Pos = save;
  return 0;
}

SIP_S_MSG_HEAD_BASE* HeadBase(BnfParser* p) {
  return static_cast<SIP_S_MSG_HEAD_BASE*>(
      KerIeFindChild(KerMsgCursorContainer(&p->Cursor), SIP_IE_MSG_HEAD_BASE));
}

int ResponseLine(BnfParser* p, BnfTokenBuf* v) {
  uint32_t code;
  if (!BnfReadChar(v, ' ') || BnfPeek(v) < '0' || BnfPeek(v) > '9') return 0;
  uint32_t digits = v->Pos;
  if (!BnfReadUint(v, &code)) return 0;
  int32_t status = SipStatusByCodeText(KerStrSliceOf(v->Data + digits, v->Pos - digits));
  if (status < 0) {
    static const int32_t kByClass[] = {SIP_E_MSG_STATUS_TRYING,
                                       SIP_E_MSG_STATUS_OK,
                                       SIP_E_MSG_STATUS_MULTIPLE_CHOICES,
                                       SIP_E_MSG_STATUS_BAD_REQUEST,
                                       SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR,
                                       SIP_E_MSG_STATUS_BUSY_EVERYWHERE};
    status = code >= 100 && code < 700 ? kByClass[code / 100 - 1] : SIP_E_MSG_STATUS_BAD_REQUEST;
  }
  if (!BnfReadChar(v, ' ')) return 0;
  const uint32_t phrase =
      0x7FFFFFFF & ~(BNF_PARSER_B_CHAR_FLAGS_NUL | BNF_PARSER_B_CHAR_FLAGS_CTL | BNF_PARSER_B_CHAR_FLAGS_EOL |
                     BNF_PARSER_B_CHAR_FLAGS_ABRACKET | BNF_PARSER_B_CHAR_FLAGS_SBRACKET |
                     BNF_PARSER_B_CHAR_FLAGS_CBRACKET | BNF_PARSER_B_CHAR_FLAGS_SQUOTE |
                     BNF_PARSER_B_CHAR_FLAGS_DQUOTE | BNF_PARSER_B_CHAR_FLAGS_BACKSLASH);
  if (!BnfTokenReadEscaped(v, phrase, &p->Scratch)) return 0;
  SIP_S_MSG_HEAD_BASE* head = HeadBase(p);
  head->StatusCode = int32_t(code);
  head->Status = status;
  auto* text =
      static_cast<char*>(KerMsgCursorAdd(&p->Cursor, nullptr, SIP_IE_MSG_REASON_FRASE, p->Scratch.Len + 1));
  memcpy(text, p->Scratch.Data, p->Scratch.Len + 1);
  return 1;
}

int32_t RequestLine(BnfParser* p, BnfTokenBuf* v) {
  const int32_t bad = SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE;
  if (!BnfReadChar(v, ' ') || BnfPeek(v) == ' ') return bad;
  KerMsgCursorOpen(&p->Cursor, SIP_IE_MSG_URI);
  SIP_S_MSG_URI_BASE base;
  SipUriBaseInit(&base, -1);
  KerMsgCursorAdd(&p->Cursor, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  if (SipParseUri(p, v, 1)) {
    KerMsgCursorRemoveContainer(&p->Cursor);
    return SIP_E_MSG_PARSER_RESULT_INVALID_URI;
  }
  KerMsgCursorLeave(&p->Cursor, 1);
  SIP_S_MSG_HEAD_BASE version{};
  if (!BnfReadChar(v, ' ') || !ReadVersion(v, &version) || !BnfAtEnd(v)) return bad;
  SIP_S_MSG_HEAD_BASE* head = HeadBase(p);
  head->VersionMaj = version.VersionMaj;
  head->VersionMin = version.VersionMin;
  return 0;
}

// The method or version in Word decides the line's kind; the rest of the line follows through the
// value rule when pushValue is set (the caller reads it in place otherwise).
void FirstLineWord(BnfParser* p, int pushValue) {
  auto* root = static_cast<RootPriv*>(BnfRuleOutput(p));
  if (p->Word.Len == 0) {
    root->Type = SIP_E_MSG_TYPE_KEEP_ALIVE_ANSW;
    p->State = SIP_E_BNF_PARSER_FIRST_LINE_STATE_FIRST_CRLF;
    BnfRuleCrlf(p);
    return;
  }
  KerMsgCursorOpen(&p->Cursor, SIP_IE_MSG_HEAD);
  SIP_S_MSG_HEAD_BASE head{0, 0, -1, -1, -1};
  BnfTokenBuf* w = &p->Word;
  w->Pos = 0;
  if (ReadVersion(w, &head) && BnfAtEnd(w)) {
    root->Type = SIP_E_MSG_TYPE_RESPONSE;
    p->State = SIP_E_BNF_PARSER_FIRST_LINE_STATE_RESPONSE;
    KerMsgCursorAdd(&p->Cursor, &head, SIP_IE_MSG_HEAD_BASE, sizeof head);
  } else {
    root->Type = SIP_E_MSG_TYPE_REQUEST;
    p->State = SIP_E_BNF_PARSER_FIRST_LINE_STATE_REQUEST;
    head.VersionMaj = head.VersionMin = 0;
    head.Method = SipVocabLookup(SIP_VOCAB_METHOD, BnfTokenSlice(w));
    KerMsgCursorAdd(&p->Cursor, &head, SIP_IE_MSG_HEAD_BASE, sizeof head);
    if (head.Method < 0) {
      auto* t = static_cast<char*>(KerMsgCursorAdd(&p->Cursor, nullptr, SIP_IE_MSG_HEAD_METHOD, w->Len + 1));
      memcpy(t, w->Data, w->Len + 1);
    }
  }
  if (pushValue) BnfRuleValue(p, &p->Value);
}

// The rest of a request or status line; 1 (the line is complete), with the result set on failure.
int FirstLineRest(BnfParser* p, BnfTokenBuf* v) {
  if (p->State == SIP_E_BNF_PARSER_FIRST_LINE_STATE_RESPONSE) {
    int ok = ResponseLine(p, v);
    KerMsgCursorLeave(&p->Cursor, 1);
    return ok ? 1 : Fail(p, SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE);
  }
  int32_t rc = RequestLine(p, v);
  KerMsgCursorLeave(&p->Cursor, 1);
  p->Result = rc;
  return 1;
}

// As for a header line: read in place when the whole line is in the piece.
int FirstLineData(BnfParser* p, const uint8_t* d, uint32_t n, uint32_t* used) {
  *used = 0;
  if (p->State != SIP_E_BNF_PARSER_FIRST_LINE_STATE_METHOD) return 1;
  const uint32_t* cls = p->CharClass;
  uint32_t i = 0;
  while (i < n && (cls[d[i]] & BNF_MASK_TOKEN_SLASH)) ++i;
  if (i == n || i >= p->Word.Max) {
    BnfRuleToken(p, &p->Word, BNF_MASK_TOKEN_SLASH);
    return 0;
  }
  BnfTokenReset(&p->Word);
  BnfTokenPut(&p->Word, d, i);
  *used = i;
  uint32_t end = i ? ValueEndInPiece(d, n, i) : 0;
  if (!end || end - i >= p->Value.Max) {
    FirstLineWord(p, 1);
    return 0;
  }
  FirstLineWord(p, 0);
  *used = end + 2;
  uint32_t len = end - i;
  BnfTokenBuf v{p, reinterpret_cast<char*>(const_cast<uint8_t*>(d + i)), len, 0, len, len};
  return FirstLineRest(p, &v);
}

int FirstLineChildDone(BnfParser* p) {
  auto* root = static_cast<RootPriv*>(BnfRuleOutput(p));
  switch (p->State) {
    case SIP_E_BNF_PARSER_FIRST_LINE_STATE_METHOD:
      FirstLineWord(p, 1);
      return 0;
    case SIP_E_BNF_PARSER_FIRST_LINE_STATE_FIRST_CRLF:
      p->State = SIP_E_BNF_PARSER_FIRST_LINE_STATE_SECOND_CRLF;
      BnfRuleCrlf(p);
      return 0;
    case SIP_E_BNF_PARSER_FIRST_LINE_STATE_SECOND_CRLF:
      root->Type = SIP_E_MSG_TYPE_KEEP_ALIVE_REQ;
      return 1;
    default:
      return FirstLineRest(p, &p->Value);
  }
}

int FirstLineChildFailed(BnfParser* p) {
  if (p->State == SIP_E_BNF_PARSER_FIRST_LINE_STATE_SECOND_CRLF) {
    p->Result = 0;  // a single CRLF: the byte that followed belongs to the next message
    return 1;
  }
  if (p->State == SIP_E_BNF_PARSER_FIRST_LINE_STATE_FIRST_CRLF &&
      p->Result == BNF_PARSER_E_RESULT_INVALID_CHAR) {
    // Neither a token nor CR LF: taking it for a keep-alive would leave the byte where it is and
    // make the next message start on it again, for ever.
    p->Result = SIP_E_MSG_PARSER_RESULT_INVALID_REQUEST_LINE;
  }
  return 1;
}

int FirstLineEnd(BnfParser* p) {
  if (p->State != SIP_E_BNF_PARSER_FIRST_LINE_STATE_SECOND_CRLF) BnfSetEndError(p);
  return 0;
}

// ---- header field ----

int HeaderChildDone(BnfParser* p) {
  auto* priv = static_cast<HeaderPriv*>(BnfRulePrivate(p));
  auto* eoh = static_cast<int32_t*>(BnfRuleOutput(p));
  switch (p->State) {
    case SIP_E_BNF_PARSER_HEADER_FIELD_STATE_NAME:
      if (p->Word.Len == 0) {
        p->State = SIP_E_BNF_PARSER_HEADER_FIELD_STATE_CRLF;
        BnfRuleCrlf(p);
        return 0;
      }
      priv->Desc = SipHeaderDescByName(BnfTokenSlice(&p->Word));
      p->State = SIP_E_BNF_PARSER_HEADER_FIELD_STATE_COLON;
      return 0;
    case SIP_E_BNF_PARSER_HEADER_FIELD_STATE_CRLF:
      *eoh = 1;
      return 1;
    case SIP_E_BNF_PARSER_HEADER_FIELD_STATE_VALUE: {
      BnfTokenBuf* v = &p->Value;
      v->Pos = 0;
      BnfSkipClass(v, BNF_MASK_WS);
      if (priv->Desc->Parse) priv->Desc->Parse(p, v, priv->Desc);
      p->Result = 0;
      *eoh = 0;
      return 1;
    }
    default:  // a line without a colon, dropped
      *eoh = 0;
      return 1;
  }
}

int HeaderChildFailed(BnfParser* p) {
  *static_cast<int32_t*>(BnfRuleOutput(p)) = 0;
  return 1;
}

// A value read in place is the same text the value rule would have collected (folds and bare CRs
// included), so the value parsers get a read-only view into the piece instead of a copy.
void HeaderValueInPlace(BnfParser* p, const SipHeaderDesc* desc, const uint8_t* value, uint32_t len) {
  BnfTokenBuf v{p, reinterpret_cast<char*>(const_cast<uint8_t*>(value)), len, 0, len, len};
  BnfSkipClass(&v, BNF_MASK_WS);
  if (desc->Parse) desc->Parse(p, &v, desc);
  p->Result = 0;
  *static_cast<int32_t*>(BnfRuleOutput(p)) = 0;
}

// The name, the colon and the value are read straight from the piece when the whole line is in it
// (the usual case: a datagram, or a stream read that holds the head), and the rule goes on with the
// next line in the same piece; a line cut by the piece's end goes through the token and value
// rules, which collect it across pieces. The rule completes at the empty line, after a line taken
// by a child rule, or when the head passed its cap (the root refuses it, as after any header).
int HeaderData(BnfParser* p, const uint8_t* d, uint32_t n, uint32_t* used) {
  const uint32_t* cls = p->CharClass;
  uint32_t line = 0;  // where the current line's unread part starts
  for (;;) {
    uint32_t i = line;
    *used = line;
    if (p->State == SIP_E_BNF_PARSER_HEADER_FIELD_STATE_NAME) {
      while (i < n && (cls[d[i]] & BNF_MASK_TOKEN)) ++i;
      if (i == n || i - line >= p->Word.Max) {
        BnfRuleToken(p, &p->Word, BNF_MASK_TOKEN);
        return 0;
      }
      if (i == line) {
        if (n - line >= 2 && d[line] == '\r' && d[line + 1] == '\n') {  // the empty line
          *used = line + 2;
          *static_cast<int32_t*>(BnfRuleOutput(p)) = 1;
          return 1;
        }
        p->State = SIP_E_BNF_PARSER_HEADER_FIELD_STATE_CRLF;
        BnfRuleCrlf(p);
        return 0;
      }
      auto* priv = static_cast<HeaderPriv*>(BnfRulePrivate(p));
      priv->Desc = SipHeaderDescByName(KerStrSliceOf(reinterpret_cast<const char*>(d + line), i - line));
      p->State = SIP_E_BNF_PARSER_HEADER_FIELD_STATE_COLON;
    }
    while (i < n && (d[i] == ' ' || d[i] == '\t')) ++i;
    *used = i;
    if (i == n) return 0;
    if (d[i] != ':') {
      p->State = SIP_E_BNF_PARSER_HEADER_FIELD_STATE_ERROR;
      BnfRuleSkipLine(p);
      return 0;
    }
    ++i;
    uint32_t end = ValueEndInPiece(d, n, i);
    if (!end || end - i >= p->Value.Max) {
      *used = i;
      p->State = SIP_E_BNF_PARSER_HEADER_FIELD_STATE_VALUE;
      BnfRuleValue(p, &p->Value);
      return 0;
    }
    HeaderValueInPlace(p, static_cast<HeaderPriv*>(BnfRulePrivate(p))->Desc, d + i, end - i);
    line = end + 2;
    *used = line;
    if (p->MessBytes + line > p->HeadMax) return 1;
    p->State = SIP_E_BNF_PARSER_HEADER_FIELD_STATE_NAME;
  }
}

// ---- body ----

uint8_t* BodyData(BnfParser* p) {
  auto* ie = static_cast<uint8_t*>(KerMessFindIe(p->Mess, SIP_IE_MSG_BODY));
  return ie;
}

int BodyEnter(BnfParser* p, void* arg) {
  auto* b = static_cast<BodyPriv*>(BnfRulePrivate(p));
  *b = *static_cast<BodyPriv*>(arg);
  if (b->Unknown) {
    int32_t room = KerMsgCursorRoom(&p->Cursor) - 8;
    b->Chunk = room > 512 ? uint32_t(room) : 512;
  } else {
    // Room is taken as the bytes come, never for a length the peer only announced.
    b->Chunk = b->Length < kBodyFirstChunk ? b->Length : kBodyFirstChunk;
  }
  KerMsgCursorLeave(&p->Cursor, 0);
  KerMsgCursorAdd(&p->Cursor, nullptr, SIP_IE_MSG_BODY, b->Chunk + 1);
  BnfSetCopyTarget(p, BodyData(p), b->Chunk);
  return 0;
}

// Trims the field to the bytes received and ends it with the NUL.
void BodyTrim(BnfParser* p, BodyPriv* b) {
  uint8_t* data = BodyData(p);
  if (b->Unknown && b->Received == 0) {
    KerMsgCursorRemove(&p->Cursor, data);
    return;
  }
  KerMsgCursorResize(&p->Cursor, data, b->Received + 1);
  BodyData(p)[b->Received] = 0;
}

int BodyCopyDone(BnfParser* p) {
  auto* b = static_cast<BodyPriv*>(BnfRulePrivate(p));
  b->Received = b->Chunk;
  if (!b->Unknown) {
    if (b->Received == b->Length) {
      BodyData(p)[b->Received] = 0;
      return 1;
    }
    b->Chunk = b->Length - b->Chunk > b->Chunk ? b->Chunk * 2 : b->Length;
    KerMsgCursorResize(&p->Cursor, BodyData(p), b->Chunk + 1);
    BnfSetCopyTarget(p, BodyData(p) + b->Received, b->Chunk - b->Received);
    return 0;
  }
  if (b->Chunk + 512 > p->BodyMax) {  // a datagram body without Content-Length is capped too
    BodyTrim(p, b);
    return Fail(p, BNF_PARSER_E_RESULT_TOKEN_TOO_LONG);
  }
  b->Chunk += 512;
  KerMsgCursorResize(&p->Cursor, BodyData(p), b->Chunk + 1);
  BnfSetCopyTarget(p, BodyData(p) + b->Received, b->Chunk - b->Received);
  return 0;
}

int BodyEnd(BnfParser* p) {
  auto* b = static_cast<BodyPriv*>(BnfRulePrivate(p));
  uint32_t missing = BnfTakeCopyRemainder(p);
  b->Received = b->Chunk - missing;
  BodyTrim(p, b);
  if (!b->Unknown && b->Received < b->Length) BnfSetEndError(p);
  return 0;
}

// ---- error sync ----

int ErrorSyncEnter(BnfParser* p, void*) {
  if (!p->Stream) {
    p->State = SIP_E_BNF_PARSER_ERROR_SYNC_STATE_EOP;
    return 0;
  }
  BnfRuleSkipUntil(p, BNF_PARSER_B_CHAR_FLAGS_EOL);
  return 0;
}

int ErrorSyncData(BnfParser* p, const uint8_t*, uint32_t len, uint32_t* used) {
  if (p->State == SIP_E_BNF_PARSER_ERROR_SYNC_STATE_EOP) {
    *used = len;
    return 0;
  }
  // After a failed CR LF: one byte on, then the next line end.
  *used = 1;
  p->State = SIP_E_BNF_PARSER_ERROR_SYNC_STATE_EOL;
  BnfRuleSkipUntil(p, BNF_PARSER_B_CHAR_FLAGS_EOL);
  return 0;
}

int ErrorSyncChildDone(BnfParser* p) {
  switch (p->State) {
    case SIP_E_BNF_PARSER_ERROR_SYNC_STATE_EOL:
      p->State = SIP_E_BNF_PARSER_ERROR_SYNC_STATE_FIRST_CRLF;
      BnfRuleCrlf(p);
      return 0;
    case SIP_E_BNF_PARSER_ERROR_SYNC_STATE_FIRST_CRLF:
      p->State = SIP_E_BNF_PARSER_ERROR_SYNC_STATE_SECOND_CRLF;
      BnfRuleCrlf(p);
      return 0;
    default:
      return 1;
  }
}

int ErrorSyncChildFailed(BnfParser* p) {
  p->Result = 0;
  p->State = kSkipOne;
  return 0;
}

int OpsEndError(BnfParser* p) {
  return BnfSetEndError(p);
}

void InitOps(void*) {
  BnfRuleOpsInitDefault(&gRoot);
  gRoot.Enter = RootEnter;
  gRoot.Data = RootData;
  gRoot.ChildDone = RootChildDone;
  gRoot.ChildFailed = RootChildFailed;
  gRoot.End = RootEnd;
  BnfRuleOpsInitDefault(&gFirstLine);
  gFirstLine.Data = FirstLineData;
  gFirstLine.ChildDone = FirstLineChildDone;
  gFirstLine.ChildFailed = FirstLineChildFailed;
  gFirstLine.End = FirstLineEnd;
  BnfRuleOpsInitDefault(&gHeader);
  gHeader.Data = HeaderData;
  gHeader.ChildDone = HeaderChildDone;
  gHeader.ChildFailed = HeaderChildFailed;
  gHeader.End = OpsEndError;
  BnfRuleOpsInitDefault(&gBody);
  gBody.Enter = BodyEnter;
  gBody.CopyDone = BodyCopyDone;
  gBody.End = BodyEnd;
  BnfRuleOpsInitDefault(&gErrorSync);
  gErrorSync.Enter = ErrorSyncEnter;
  gErrorSync.Data = ErrorSyncData;
  gErrorSync.ChildDone = ErrorSyncChildDone;
  gErrorSync.ChildFailed = ErrorSyncChildFailed;
}

int LineIsHeader(const char* line, uint32_t n, const char* name) {
  uint32_t len = uint32_t(strlen(name));
  if (n <= len || strncasecmp(line, name, len) != 0) return 0;
  uint32_t i = len;
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < n && line[i] == ':';
}

}  // namespace

void SipParserConfigInit(SipParserConfig* c) {
  c->Stream = 0;
  c->TraceId = -1;
  c->HeadMax = 65536;
  c->BodyMax = 65536;
}

int SipParserInit(BnfParser* p, const SipParserConfig* config) {
  KerOnceInit(&gOpsReady, InitOps, nullptr);
  BnfParserConfig c;
  BnfParserConfigInit(&c);
  c.Begin = RootBegin;
  c.Stream = config->Stream;
  c.TraceId = config->TraceId;
  c.MaskCapture = SipTraceMaskText;
  if (!BnfParserInit(p, &c)) return 0;
  p->HeadMax = config->HeadMax;
  p->BodyMax = config->BodyMax;
  return 1;
}

void SipParserDestroy(BnfParser* p) {
  BnfParserDestroy(p);
}

int SipParserDescOf(KerMess* m, SIP_S_MSG_PARSER_DESC* out) {
  auto* d = static_cast<SIP_S_MSG_PARSER_DESC*>(KerMessFindIe(m, SIP_IE_MSG_PARSER_DESC));
  if (!d) return 0;
  *out = *d;
  return 1;
}

void SipTraceMaskText(char* text, uint32_t len) {
  uint32_t i = 0;
  while (i < len) {
    uint32_t lineEnd = i;
    // A header line runs to a CR LF not followed by SP or HTAB.
    while (lineEnd < len) {
      if (text[lineEnd] == '\n' &&
          (lineEnd + 1 >= len || (text[lineEnd + 1] != ' ' && text[lineEnd + 1] != '\t')))
        break;
      ++lineEnd;
    }
    uint32_t n = lineEnd - i;
    if (LineIsHeader(text + i, n, "Authorization") || LineIsHeader(text + i, n, "Proxy-Authorization")) {
      uint32_t v = i;
      while (text[v] != ':') ++v;
      for (++v; v < lineEnd; ++v)
        if (text[v] != ' ' && text[v] != '\t' && text[v] != '\r' && text[v] != '\n') text[v] = '*';
    }
    i = lineEnd + 1;
  }
  static const char kInline[] = "inline:";
  for (uint32_t k = 0; k + 7 <= len; ++k) {
    if (strncasecmp(text + k, kInline, 7) != 0) continue;
    for (k += 7;
         k < len && text[k] != '|' && text[k] != ' ' && text[k] != '\r' && text[k] != '\n' && text[k] != '"';
         ++k)
      text[k] = '*';
  }
}
