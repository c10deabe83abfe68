// The parse routines of the SIP header table and the URI, address and host grammars they share.
// Each routine reads the complete value of one header line (a read-only view into the received
// piece, or the parser's value buffer for a line that came in several pieces; leading white space
// skipped; tokens are taken as slices of it where nothing needs decoding) and appends the header's fields at the current level of the parser's message
// cursor: the top level for ordinary headers, inside a URI container for headers embedded in a URI.
// A value a routine cannot take leaves the message as it was (a started container is removed) and
// only that header is lost; the Request-URI is read with the same URI grammar.
//
// Results: 0 done, else a SIP_E_MSG_PARSER_RESULT (also left in the parser's Result).
#pragma once

#include <cstdint>

#include "zrlib/sip/syntax/BnfParser.h"
#include "zrlib/sip/syntax/SipHeaderTable.h"

// The URI grammar into an open SIP_IE_MSG_URI container (the cursor inside it, SIP_IE_MSG_URI_BASE
// its first child). Parameters and embedded headers are read only when asked.
int SipParseUri(BnfParser* p, BnfTokenBuf* v, int readParams);
// A host ("[" IPv6 "]", IPv4, or a host name) of the slice: the address into addr when it is an IP
// literal, its text (without brackets) as a field of textId at the cursor's level. 0 or 24 / 25.
int SipParseHost(BnfParser* p, KerStrSlice host, NET_S_TCPUDP_ADDR* addr, int32_t textId);

int SipParseWholeValue(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParsePrintable(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseCallId(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseNumber(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseContentType(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParsePriority(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseAcceptSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseMethodSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseEventSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseOptionTagSet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParsePrivacySet(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseCSeq(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseEvent(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseReasonList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseSubscState(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseFromTo(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseContactList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseAddressList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseRouteList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseReferredBy(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseAddress(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseReplaces(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
int SipParseViaList(BnfParser* p, BnfTokenBuf* v, const SipHeaderDesc* d);
