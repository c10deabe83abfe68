// The SIP message parser: the SIP grammar on the BNF parser framework. Given SIP text from datagrams
// or a stream it queues one parsed message per SIP message or keep-alive (the field form of
// SipSyntaxTypes.h), SIP_IE_MSG_PARSER_DESC telling the outcome. Header values that do not fit their
// grammar are left out; a broken start line, header structure or short body fails the message; a
// stream resynchronises at the next empty line.
//
// Limits: a message head above HeadMax bytes or a Content-Length above BodyMax fails the message
// with TOKEN_TOO_LONG; a stream parser then stops (BnfParserIsStopped) so that its link can close.
// The body is copied straight into its field.
//
//   BnfParser p;
//   SipParserConfig c;
//   SipParserConfigInit(&c);
//   c.Stream = 1;
//   SipParserInit(&p, &c);
//   BnfParserFeed(&p, bytes, n);
//   while (KerMess* m = BnfParserTakeMessage(&p, nullptr, nullptr)) { ...; KerMessRelease(m); }
//   SipParserDestroy(&p);
#pragma once

#include <cstdint>

#include "zrlib/sip/syntax/BnfParser.h"

struct SipParserConfig {
  uint32_t Stream;
  int32_t TraceId;   // -1: no capture of the raw text
  uint32_t HeadMax;  // 65536
  uint32_t BodyMax;  // 65536
};
void SipParserConfigInit(SipParserConfig* config);  // datagrams, no trace, the default caps
int SipParserInit(BnfParser* p, const SipParserConfig* config);
void SipParserDestroy(BnfParser* p);

// Replaces, in place, the values of Authorization and Proxy-Authorization lines and the keys after
// "inline:" by "*" of equal length, so that a traced text never holds credentials.
void SipTraceMaskText(char* text, uint32_t len);

// The parse outcome of a queued message (Result and Type of SIP_IE_MSG_PARSER_DESC).
int SipParserDescOf(KerMess* m, SIP_S_MSG_PARSER_DESC* out);
