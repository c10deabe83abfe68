// The "WebProxy" thread: for each web proxy configuration (NET WEB_PROXY_UPDATE_IND of the network
// database module) an HTTP listener over NET_TCP and an HTTPS listener over NET_TLS_FLT on the
// bound addresses. Every accepted connection parses the browser's requests, routes each with the
// listener's rules and forwards it raw to the rule's backend (with the browser's Forwarded and
// QovUserId dropped and one Forwarded line of ours), answers 404 when no rule matches, 503 when the
// backend cannot be reached, redirects a listener whose own protocol is disabled (301 to the other
// one), and closes on a malformed request or one two parsers could read two ways.
//
// Requests whose rule names a web stream owner go to a session of the media side: the thread is
// also the NET_WEB_STREAM provider; the last enabled NET_WEB_STREAM transport opened at it owns the
// sessions, and the init block's session factory makes one per request on that owner. The session
// and the browser's connection then talk with NetWebConnMsg messages.
//
// May call: the stream framework (registry, provider, clients, endpoints), the HTTP parser and
// builder, the WebSocket framing, the rules of WebProxyRules.h, the kernel.
#pragma once

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Strm.h"

// One listener of the thread (a proxy's TCP or TLS listener).
struct WebProxyListener;

struct WebProxyRule;

// Messages between an inbound connection and the owner session of its exchange (group PRIVATE; the
// SrcHandle tells the sender). Data messages carry their bytes as stream data; Credit carries its
// byte count in the message's UserData word.
enum NetWebConnMsg : int32_t {
  NetWebConnMsgGone = 0,         // either way: the exchange is over
  NetWebConnMsgHead = 1,         // to the session: the backend's answer; from it: its answer head
  NetWebConnMsgTick = 2,         // the session's own timer; never reaches the connection
  NetWebConnMsgData = 3,         // to the session: body bytes or a WebSocket message; from it: raw bytes
  NetWebConnMsgDataChunked = 4,  // from the session: bytes sent as one HTTP chunk
  NetWebConnMsgDataStream = 5,   // from the session: bytes sent as one WebSocket frame
  NetWebConnMsgCredit = 6,       // to the session: the browser took n bytes; from it: it consumed n bytes
};

// The session factory: runs on the "WebProxy" thread with the owner's NET_WEB_STREAM transport, the
// matched rule, the parsed request head and the browser connection's handle; the new session's
// handle, or 0 to refuse (the browser gets 400).
typedef KER_T_HANDLE (*WebProxySessionFactory)(StrmPvdTrans* owner, const WebProxyRule* rule, KerMess* head,
                                               KER_T_HANDLE connection);

// The thread's init block (optional).
struct WebProxyInit {
  // Runs on the thread after each configuration of a listener, before it restarts with it.
  void (*ListenerConfigured)(WebProxyListener* listener);
  // Sessions for requests routed to a web stream owner; none: such requests get 400.
  WebProxySessionFactory CreateSession;
};

void WebProxyThreadDesc(KerThreadDesc* desc);
int32_t WebProxyListenerProxyId(const WebProxyListener* listener);
int32_t WebProxyListenerTransport(const WebProxyListener* listener);  // NET_TCP or NET_TLS_FLT
// Inbound and outbound connections of every "WebProxy" thread made and not yet freed (an ended
// connection counts until its objects are gone); for monitoring and tests, from any thread.
int32_t WebProxyLiveConnections();
// Listener open attempts (first tries and the retries every 10 s of a listener that could not
// listen) of every "WebProxy" thread; for monitoring and tests.
int32_t WebProxyListenerTries();
