// SIP message bodies: SDP, DTMF digits and DTMF relay records, read into fields and written back.
#include "zrlib/sip/syntax/SipBody.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/sip/sdp/SdpParser.h"
#include "zrlib/sip/sdp/SdpWriter.h"

namespace {

// Bytes held back from the free room of the data message when SipBodyBuilderInit sizes the text
// segment.
constexpr uint32_t kSegOverhead = 16;

// Both texts are handed to callers through reason, so they have static storage and outlive the
// line parser that points to them.
const char kDtmfError[] = "Dtmf syntax error";
const char kDtmfRelayError[] = "Dtmf relay syntax error";

// Letters count in upper case only, and 'F' is refused here: a relay record can name the flash
// only by its number, 16.
bool IsDtmfSymbol(char c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

// The body text of a message (Content-Length bytes, never more than field 550 holds), copied: the
// fields the readers add may move the message. False when body or length is missing.
bool BodyText(KerMess* m, std::string* out) {
  void* body = KerMessFindIe(m, SIP_IE_MSG_BODY);
  auto* length = static_cast<uint32_t*>(KerMessFindIe(m, SIP_IE_MSG_HF_CONTENT_LENGTH));
  if (!body || !length || KerIeHeader(length)->Len < 4) return false;
  uint32_t have = KerIeHeader(body)->Len ? uint32_t(KerIeHeader(body)->Len) - 1 : 0;  // less the NUL
  // The smaller count wins: with a Content-Length of 20 and a field Len of 11, have is 10 and 10
  // bytes are copied.
  out->assign(static_cast<const char*>(body), *length < have ? *length : have);
  return true;
}

// Old fields of this id are ignored first and the new value is added last; in the other order the
// loop would reach the new field too.
void SetHeaderField(KerMess** slot, int32_t id, uint32_t value) {
  while (KerMessIgnoreIe(*slot, id)) {
  }
  KerMessAddIe(slot, &value, id, sizeof value);
}

void AddDigit(SipBodyLineParser* p, char symbol, uint32_t duration) {
  SIP_S_MSG_BODY_PBX_DTMF d{};
  d.Symbol = symbol;
  d.Duration = duration;
  KerMessAddIe(p->Slot, &d, SIP_IE_MSG_BODY_PBX_DTMF, sizeof d);
}

// The next word of the current line (bytes other than SP and HTAB, after skipping them).
bool NextWord(SipBodyLineParser* p) {
  while (p->LineLen && (*p->Line == ' ' || *p->Line == '\t')) ++p->Line, --p->LineLen;
  // Word points into the line and has no NUL, so its users go by WordLen. For "  12 34" it is
  // "12", and Line is left at " 34".
  p->Word = p->Line;
  p->WordLen = 0;
  while (p->LineLen && *p->Line != ' ' && *p->Line != '\t') ++p->Line, --p->LineLen, ++p->WordLen;
  return p->WordLen > 0;
}

// A keyword at the current place of the line, in any case, after skipping SP and HTAB; the words of
// a relay record may be written without blanks ("Signal=5"), so a keyword ends where it ends.
bool Keyword(SipBodyLineParser* p, const char* word) {
  while (p->LineLen && (*p->Line == ' ' || *p->Line == '\t')) ++p->Line, --p->LineLen;
  uint32_t n = uint32_t(strlen(word));
  // The length test comes first and keeps the comparison inside the line. On a mismatch the blanks
  // stay skipped, but nothing of the word is consumed.
  if (p->LineLen < n || strncasecmp(p->Line, word, n) != 0) return false;
  p->Line += n;
  p->LineLen -= n;
  return true;
}

// A blank line is accepted, and words after the first are ignored. "12x" adds the digits 1 and 2,
// then sets BAD_REQUEST and returns 0, which ends ReadLines.
int DtmfLine(SipBodyLineParser* p) {
  if (!NextWord(p)) return 1;
  for (uint32_t i = 0; i < p->WordLen; ++i) {
    char c = p->Word[i];
    if (!IsDtmfSymbol(c)) {
      p->Status = SIP_E_MSG_STATUS_BAD_REQUEST;
      p->Reason = kDtmfError;
      return 0;
    }
    AddDigit(p, c, SIP_BODY_DTMF_DURATION);
  }
  return 1;
}

// The failure is set before anything is read and cleared only when a Duration completes its
// record. Thus every early return, and a body that ends after a Signal line, reports the error
// without further code.
int DtmfRelayLine(SipBodyLineParser* p) {
  p->Status = SIP_E_MSG_STATUS_BAD_REQUEST;
  p->Reason = kDtmfRelayError;
  if (p->State == SIP_E_BODY_PARSER_STATE_DTMF_RELAY_SIGNAL) {
    if (!Keyword(p, "Signal") || !Keyword(p, "=") || !NextWord(p) || !IsDtmfSymbol(p->Word[0])) return 0;
    if (p->WordLen == 1) {
      p->Symbol = p->Word[0];
    } else if (p->WordLen == 2 && p->Word[0] == '1' && p->Word[1] >= '0' && p->Word[1] <= '6') {
      // The second digit indexes the string: "10" gives '*', "11" gives '#', "12" to "15" give 'A'
      // to 'D', and "16" gives 'F'.
      p->Symbol = "*#ABCDF"[p->Word[1] - '0'];
    } else {
      return 0;
    }
    p->State = SIP_E_BODY_PARSER_STATE_DTMF_RELAY_DURATION;
    return 1;
  }
  // At most six digits keep the value at 999999 or below, so the sum cannot overflow before it is
  // cut to the maximum.
  if (!Keyword(p, "Duration") || !Keyword(p, "=") || !NextWord(p) || p->WordLen > 6) return 0;
  uint32_t duration = 0;
  for (uint32_t i = 0; i < p->WordLen; ++i) {
    char c = p->Word[i];
    if (c < '0' || c > '9') return 0;
    duration = duration * 10 + uint32_t(c - '0');
  }
  if (duration > SIP_BODY_DTMF_DURATION_MAX) duration = SIP_BODY_DTMF_DURATION_MAX;
  // The flash becomes a field without data, so its duration is checked but not kept.
  if (p->Symbol == 'F')
    KerMessAddIe(p->Slot, nullptr, SIP_IE_MSG_BODY_PBX_FLASH, 0);
  else
    AddDigit(p, p->Symbol, duration);
  p->Status = SIP_E_MSG_STATUS_OK;
  p->Reason = nullptr;
  // Waiting for a Signal again lets one body hold several records.
  p->State = SIP_E_BODY_PARSER_STATE_DTMF_RELAY_SIGNAL;
  return 1;
}

// Splits the body at CR and LF; runs of line breaks separate lines, empty lines are not delivered
// except one empty first line of a body that starts with a line break.
int32_t ReadLines(KerMess** slot, const char** reason, int32_t state, int (*line)(SipBodyLineParser*)) {
  SipBodyLineParser p{};
  p.Status = SIP_E_MSG_STATUS_OK;
  p.State = state;
  p.Slot = slot;
  std::string text;
  if (*slot && BodyText(*slot, &text)) {
    p.Text = text.data();
    p.Remaining = uint32_t(text.size());
    bool first = true;
    // A body of CR LF, "12", CR LF CR LF, "3" is delivered as an empty line, "12" and "3".
    // DtmfLine accepts that empty line, DtmfRelayLine refuses it.
    while (p.Remaining) {
      const char* start = p.Text;
      while (p.Remaining && *p.Text != '\r' && *p.Text != '\n') ++p.Text, --p.Remaining;
      p.Line = start;
      p.LineLen = uint32_t(p.Text - start);
      bool deliver = p.LineLen > 0 || first;
      first = false;
      while (p.Remaining && (*p.Text == '\r' || *p.Text == '\n')) ++p.Text, --p.Remaining;
      // The line breaks are already skipped here, so Text and Remaining stand at the next line
      // whatever the callback does with Line and Word.
      if (deliver && !line(&p)) break;
    }
  }
  p.State = SIP_E_BODY_PARSER_STATE_DELETED;
  if (reason) *reason = p.Reason;
  return p.Status;
}

}  // namespace

int32_t SipBodyCheckSdp(KerMess** slot, const char** reason) {
  if (reason) *reason = nullptr;
  std::string text;
  if (!*slot || !BodyText(*slot, &text)) return SIP_E_MSG_STATUS_OK;
  SdpParser p;
  SdpParserClear(&p);
  int32_t r = SdpParse(&p, slot, text.data(), uint32_t(text.size()));
  // Released on success and failure alike; the reason text below is looked up from the result code
  // alone.
  SdpParserRelease(&p);
  if (r == SDP_E_PARSER_RESULT_OK) return SIP_E_MSG_STATUS_OK;
  if (reason) *reason = SdpResultText(r);
  return SIP_E_MSG_STATUS_BAD_REQUEST;
}

int32_t SipBodyCheckUnsupported(KerMess**, const char** reason) {
  if (reason) *reason = nullptr;
  return SIP_E_MSG_STATUS_UNSUPPORTED_MEDIA_TYPE;
}

int32_t SipBodyParseDtmf(KerMess** slot, const char** reason) {
  return ReadLines(slot, reason, SIP_E_BODY_PARSER_STATE_DTMF_STRING, DtmfLine);
}

int32_t SipBodyParseDtmfRelay(KerMess** slot, const char** reason) {
  return ReadLines(slot, reason, SIP_E_BODY_PARSER_STATE_DTMF_RELAY_SIGNAL, DtmfRelayLine);
}

void SipBodyAddSdp(KerMess** slot, KerMess** dataSlot, int32_t* done) {
  if (*done || !*slot) return;
  void* session = KerMessFindIe(*slot, SDP_IE_SESSION);
  // Without a session *done stays 0, so a later call can still add a body of another kind.
  if (!session) return;
  if (!*dataSlot) *dataSlot = StrmDataMessAlloc(2048);
  SdpWriter w;
  SdpWriterInit(&w, 0, session);
  uint32_t n = SdpWrite(&w, dataSlot);
  SdpWriterRelease(&w);
  // The session pointer leads into this message, which may move when fields are added, so the
  // headers wait until the writer is released.
  SetHeaderField(slot, SIP_IE_MSG_HF_CONTENT_TYPE, SIP_E_MSG_CONTENT_TYPE_APPLICATION_SDP);
  SetHeaderField(slot, SIP_IE_MSG_HF_CONTENT_LENGTH, n);
  *done = 1;
}

void SipBodyAddDtmf(KerMess** slot, KerMess** dataSlot, int32_t* done, int32_t contentType) {
  if (*done || !*slot || !KerMessFindIe(*slot, SIP_IE_MSG_BODY_PBX_DTMF)) return;
  if (!*dataSlot) *dataSlot = StrmDataMessAlloc(512);
  SipBodyBuilder b;
  SipBodyBuilderInit(&b, slot, dataSlot, contentType);
  uint32_t count = 0;
  // The loop reads one message and writes to the other. The header fields are added only in
  // SipBodyBuilderFinish, so ie is not disturbed by a growing message.
  for (void* ie = KerMessFindIe(*slot, SIP_IE_MSG_BODY_PBX_DTMF); ie;
       ie = KerMessFindNextIe(*slot, ie, SIP_IE_MSG_BODY_PBX_DTMF)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(SIP_S_MSG_BODY_PBX_DTMF)) continue;
    auto* d = static_cast<SIP_S_MSG_BODY_PBX_DTMF*>(ie);
    ++count;
    if (contentType == SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY) {
      // A digit '5' of 250 ms becomes the lines "Signal=5" and "Duration=250", the form
      // DtmfRelayLine reads.
      SipBodyBuilderPutText(&b, "Signal=", 7);
      SipBodyBuilderPutText(&b, &d->Symbol, 1);
      SipBodyBuilderPutCrlf(&b);
      SipBodyBuilderPutText(&b, "Duration=", 9);
      SipBodyBuilderPutUint(&b, d->Duration);
      SipBodyBuilderPutCrlf(&b);
    } else {
      SipBodyBuilderPutText(&b, &d->Symbol, 1);
    }
  }
  // Plain digits share one line, and their durations are not written. If every field was too
  // short, the text stays empty and no segment remains.
  if (contentType != SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY && count) SipBodyBuilderPutCrlf(&b);
  *done = SipBodyBuilderFinish(&b);
}

void SipBodyAddDtmfRelay(KerMess** slot, KerMess** dataSlot, int32_t* done) {
  SipBodyAddDtmf(slot, dataSlot, done, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF_RELAY);
}

int SipContactInstanceNode(void* contact, uint8_t out[6]) {
  void* ie = contact ? KerIeFindChild(contact, SIP_IE_MSG_SIP_INSTANCE) : nullptr;
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(SIP_S_MSG_SIP_INSTANCE)) return 0;
  // The node is bytes 10 to 15 of the uuid; out is left untouched when 0 is returned.
  memcpy(out, static_cast<SIP_S_MSG_SIP_INSTANCE*>(ie)->Uuid + 10, 6);
  return 1;
}

// The segment takes all the free room at once. The caller's slot is updated only by
// SipBodyBuilderFinish, so that call must follow before the data message is used again.
void SipBodyBuilderInit(SipBodyBuilder* b, KerMess** slot, KerMess** dataSlot, int32_t contentType) {
  HttpMsgBuilderInit(&b->Builder, 0);
  b->Slot = slot;
  b->DataSlot = dataSlot;
  b->ContentType = contentType;
  b->Length = 0;
  KerMess* mess = *dataSlot;
  // The comparison prevents an unsigned wrap when little room is left. With Capacity 2048 and Len
  // 100, 1932 bytes remain, rounded down to 1928 below.
  uint32_t free = mess->Capacity > mess->Len + kSegOverhead ? mess->Capacity - mess->Len - kSegOverhead : 0;
  free &= ~7u;
  HttpMsgBuilder* h = &b->Builder;
  h->Seg = StrmDataSegAdd(&mess, free);
  h->Mess = mess;
  h->Capacity = free;
  h->Start = h->Cursor = StrmDataSegBytes(h->Seg);
}

// The explicit length allows a single char without a NUL, such as a digit's Symbol, to be
// appended.
void SipBodyBuilderPutText(SipBodyBuilder* b, const char* text, uint32_t len) {
  HttpMsgBuilderAppend(&b->Builder, text, int32_t(len));
}

void SipBodyBuilderPutUint(SipBodyBuilder* b, uint32_t value) {
  // The largest value, 4294967295, needs ten digits and the NUL.
  char digits[12];
  int n = snprintf(digits, sizeof digits, "%u", value);
  HttpMsgBuilderAppend(&b->Builder, digits, n);
}

void SipBodyBuilderPutCrlf(SipBodyBuilder* b) { HttpMsgBuilderAppend(&b->Builder, "\r\n", 2); }

int SipBodyBuilderFinish(SipBodyBuilder* b) {
  HttpMsgBuilder* h = &b->Builder;
  KerMess* mess = h->Mess;
  int ok = !h->Overflow;
  b->Length = ok ? h->Length : 0;
  StrmDataSegSetLen(mess, h->Seg, b->Length);
  // An overflow was turned into length 0 above, so cut text is dropped like empty text. The
  // segment must still be the last field of the data message here.
  if (b->Length == 0) KerMessDropLastIe(mess, h->Seg);
  // The message is detached before the reset because it goes back to the caller's slot.
  h->Mess = nullptr;
  HttpMsgBuilderReset(h);
  *b->DataSlot = mess;
  if (!ok) return 0;
  SetHeaderField(b->Slot, SIP_IE_MSG_HF_CONTENT_TYPE, uint32_t(b->ContentType));
  if (b->Length) SetHeaderField(b->Slot, SIP_IE_MSG_HF_CONTENT_LENGTH, b->Length);
  return 1;
}
