// The "WebSocket" thread: a stream provider of transport type NET_WEB_SOCKET whose transports
// (WsConn) open a WebSocket connection over NET_TCP, or NET_TLS_FLT with strict verification and
// SNI, to a ws or wss URL and carry the user's data messages as binary WebSocket messages.
//
// Open request: CDRI3_IE_NET_CONNECT_URL_ADDR (the URL, required), CDRI3_IE_NET_WEB_SOCKET_CONFIG
// (required: ALLOC_TRANSPORT, keep-alive interval), optionally CDRI3_IE_NET_TCP_CONFIG (replaces the
// network request's TCP configuration) and CDRI3_IE_TRANS_CONFIG (the user-side window).
//
// May call: the stream framework (providers, two-path objects, clients, links), the HTTP parser and
// builder, the framing state, the kernel.
#pragma once

#include "zrlib/core/kernel/Ker.h"

// Test seam: the trusted CA list id the TLS filter of a wss connection asks "X509 Mng" for (-1:
// none, the host's store only).
void WsConnSetTrustedCaList(int32_t id);

// Transports of every "WebSocket" thread made and not yet freed (listening ones and the
// connections they offered included); for monitoring and tests, from any thread.
int32_t WsLiveConnections();

void WsThreadDesc(KerThreadDesc* desc);
