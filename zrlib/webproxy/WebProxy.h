// The "WebProxy" thread: for each web proxy configuration (NET WEB_PROXY_UPDATE_IND of the network
// database module) an HTTP listener over NET_TCP and an HTTPS listener over NET_TLS_FLT on the
// bound addresses. Every accepted connection parses the browser's requests, routes each with the
// listener's rules and forwards it raw to the rule's backend (with the browser's Forwarded and
// QovUserId dropped and one Forwarded line of ours), answers 404 when no rule matches, 503 when the
// backend cannot be reached, redirects a listener whose own protocol is disabled (301 to the other
// one), and closes on a malformed request or one two parsers could read two ways.
//
// May call: the stream framework (clients, endpoints), the HTTP parser and builder, the rules of
// WebProxyRules.h, the kernel.
#pragma once

#include "kernel/Ker.h"

// One listener of the thread (a proxy's TCP or TLS listener).
struct WebProxyListener;

// The thread's init block (optional): the hook runs on the thread after each configuration of a
// listener, before it restarts with it.
struct WebProxyInit {
  void (*ListenerConfigured)(WebProxyListener* listener);
};

void WebProxyThreadDesc(KerThreadDesc* desc);
int32_t WebProxyListenerProxyId(const WebProxyListener* listener);
int32_t WebProxyListenerTransport(const WebProxyListener* listener);  // NET_TCP or NET_TLS_FLT
