// The SIP message writer: turns a message in the parsed field form into SIP text, written into a
// data segment of a stream data message (CDRI3_XFER DATA) that the caller hands to its transport.
// Set up over a caller's fixed buffer, the same writer renders one URI. Headers are written in the
// order of their fields; the writer adds nothing but Content-Length (always, "0" when the message
// has none), Server and User-Agent (when the flags ask). A message too large to write leaves no text
// segment and the overflow flag set: the caller then sends nothing.
//
// Texts are written as they are, except that a CR, LF or NUL outside a folded line break becomes a
// space, so a text taken from one message (a caller's display name) can never add header lines to
// another.
//
//   SipWriter w;
//   SipWriterInit(&w, SIP_WRITER_F_ADD_SERVER, parsed);
//   KerMess* out = nullptr;
//   SipWriterWriteMessage(&w, &out);  // out: a data message holding the text, or null on overflow
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/syntax/SipHeaderTable.h"
#include "zrlib/bus/strm/StrmDataPath.h"

enum : uint32_t {
  SIP_WRITER_F_COMPACT = 1,
  SIP_WRITER_F_ADD_USER_AGENT = 2,
  SIP_WRITER_F_ADD_SERVER = 4,
};

constexpr uint32_t SIP_WRITER_CAP = 268435447;

struct SipWriter {
  uint32_t Flags;
  KerMess* Source;
  KerMess* Out;  // the stream data message being written
  CDRI_S_DATA_SEG* Seg;
  char* Fixed;  // fixed-buffer mode: the caller's buffer (text NUL-terminated)
  uint32_t FixedSize;
  uint32_t Len;
  uint32_t Overflow;
  uint32_t BodyInSlot;  // set while the head is written for a body already in the data message
};

void SipWriterInit(SipWriter* w, uint32_t flags, KerMess* source);
// A writer over a caller's buffer: text that does not fit sets the overflow flag and is not
// written, the text before it stays (NUL-terminated).
void SipWriterInitBuffer(SipWriter* w, char* buffer, uint32_t size);
// The slot is empty or holds a stream data message; afterwards it holds the message with the text as
// its segment (or, after an overflow, without one). When the message already holds data (a body put
// there by SipBody), the head is put in front of it and field 550 is not written.
void SipWriterWriteMessage(SipWriter* w, KerMess** slot);
uint8_t* SipWriterReserve(SipWriter* w, uint32_t n);

void SipWriterPutUri(SipWriter* w, void* uriContainer, int brackets);
void SipWriterPutChar(SipWriter* w, char c);
void SipWriterPutText(SipWriter* w, const char* text, uint32_t len);  // CR, LF, NUL outside folds: SP
void SipWriterPutQuoted(SipWriter* w, const char* text, uint32_t len);
void SipWriterPutUint(SipWriter* w, uint32_t n);
void SipWriterPutEscaped(SipWriter* w, const char* text, uint32_t len, int32_t scheme);
void SipWriterPutAppId(SipWriter* w);

// Write kinds of the header table.
void SipWriteText(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteNumber(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteSetComma(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteSetSemicolon(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteEnumText(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteCSeq(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteEvent(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteReason(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteSubscState(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteAddress(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteAddressAnswerAfter(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteContact(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteFromTo(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteRawText(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteRoute(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteReplaces(SipWriter* w, void* ie, const SipHeaderDesc* d);
void SipWriteVia(SipWriter* w, void* ie, const SipHeaderDesc* d);
