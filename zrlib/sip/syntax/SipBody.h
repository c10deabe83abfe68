// SIP message bodies the stack understands: SDP (application/sdp), DTMF digits as a string
// (application/dtmf) and DTMF relay records (application/dtmf-relay). On reception the body of field
// 550 becomes fields of the same message (the SDP_IE_SESSION group, SIP_IE_MSG_BODY_PBX_DTMF,
// SIP_IE_MSG_BODY_PBX_FLASH) and a status for the transaction; on sending, those fields become body
// text in a data segment of the outgoing data message, with Content-Type (561) and Content-Length
// (560) set in the message, before the SIP writer puts the head in front of it.
//
// Library zrlib_sip_syntax_body (over zrlib_sip_sdp; the parser and writer stay free of SDP).
//
//   const char* reason = nullptr;
//   int32_t status = SipBodyParseDtmfRelay(&parsed, &reason);  // OK, or BAD_REQUEST with reason
//
//   KerMess* data = StrmDataMessAlloc(2048);
//   int32_t done = 0;
//   SipBodyAddDtmf(&msg, &data, &done, SIP_E_MSG_CONTENT_TYPE_APPLICATION_DTMF);
//   SipWriterInit(&w, 0, msg);
//   SipWriterWriteMessage(&w, &data);  // head first, then the body segment
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"
#include "zrlib/web/http/HttpBuilder.h"

constexpr uint32_t SIP_BODY_DTMF_DURATION = 250;       // of each digit of application/dtmf
constexpr uint32_t SIP_BODY_DTMF_DURATION_MAX = 5000;  // longer relay durations are cut to this

// The reader of one body, line by line.
struct SipBodyLineParser {
  int32_t Status;      // SIP_E_MSG_STATUS, OK at the start
  const char* Reason;  // static text or null
  int32_t State;       // SIP_E_BODY_PARSER_STATE
  KerMess** Slot;      // the message the fields go to (the caller's slot: it may move as it grows)
  const char* Text;    // the body (a copy: the message may move while fields are added)
  uint32_t Remaining;
  const char* Line;
  uint32_t LineLen;
  const char* Word;
  uint32_t WordLen;
  char Symbol;  // of the record being built ('F': the flash)
  uint32_t Duration;
};

// Reception: each returns a SIP_E_MSG_STATUS and the reason text (or null) through reason.
// SDP: with fields 550 and 560, the body (Content-Length bytes, at most the field's) is parsed into
// the message; a parser result other than OK gives BAD_REQUEST with SdpResultText's text. OK when
// the message has no body or no length.
int32_t SipBodyCheckSdp(KerMess** slot, const char** reason);
// UNSUPPORTED_MEDIA_TYPE, for bodies of any other type.
int32_t SipBodyCheckUnsupported(KerMess** slot, const char** reason);
// application/dtmf: each byte of the first word of a line one digit of 250 ms; another byte stops
// with BAD_REQUEST, "Dtmf syntax error" (the digits before it stay).
int32_t SipBodyParseDtmf(KerMess** slot, const char** reason);
// application/dtmf-relay: "Signal=" symbol or "10"-"16", "Duration=" 1-6 digits (cut to 5000); any
// other line, or a Signal without its Duration, gives BAD_REQUEST, "Dtmf relay syntax error".
int32_t SipBodyParseDtmfRelay(KerMess** slot, const char** reason);

// Sending. Each does its work only while *done is 0, so that a body is added once per message.
// The SDP_IE_SESSION group of the message as SDP text into the data message; 561 APPLICATION_SDP and
// 560 the length written; *done 1.
void SipBodyAddSdp(KerMess** slot, KerMess** dataSlot, int32_t* done);
// The digits (fields 641, in order) as a body of contentType (APPLICATION_DTMF or
// APPLICATION_DTMF_RELAY); 561 the type and, for a non-empty text, 560 its length; *done 1 when
// written, 0 when the text did not fit (then no header field is added).
void SipBodyAddDtmf(KerMess** slot, KerMess** dataSlot, int32_t* done, int32_t contentType);
void SipBodyAddDtmfRelay(KerMess** slot, KerMess** dataSlot, int32_t* done);

// The node field (last 6 bytes) of a Contact's instance uuid; 1, or 0 without an instance.
int SipContactInstanceNode(void* contact, uint8_t out[6]);

// The text builder of a body: a data segment appended to the outgoing data message.
struct SipBodyBuilder {
  HttpMsgBuilder Builder;
  KerMess** Slot;      // the message described; it gets 561 and 560
  KerMess** DataSlot;  // the outgoing data message
  int32_t ContentType;
  uint32_t Length;
};
void SipBodyBuilderInit(SipBodyBuilder* b, KerMess** slot, KerMess** dataSlot, int32_t contentType);
void SipBodyBuilderPutText(SipBodyBuilder* b, const char* text, uint32_t len);
void SipBodyBuilderPutUint(SipBodyBuilder* b, uint32_t value);
void SipBodyBuilderPutCrlf(SipBodyBuilder* b);
// 1 after setting the segment's length and the two header fields (560 only for a non-empty text);
// 0 after an overflow (the segment is removed, no header field added). The data message goes back
// to the caller's slot either way.
int SipBodyBuilderFinish(SipBodyBuilder* b);
