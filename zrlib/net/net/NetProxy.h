// The system's outbound web proxy as the socket provider reports it: read once from the
// environment (http_proxy, then https_proxy, which wins; the lower-case name before the upper-case
// one), and the answer to PROXY_GET_OUTBOUND_URL_REQ built from it. The proxy text is parsed with
// libcurl's URL parser (a text without a scheme is taken as http's); a text without a port gives
// port 80. User name and password in the
// text are never kept or logged; an IPv6 host is kept without its brackets.
//
// Calls: libcurl (URL parser only), the kernel's messages and log.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

enum : uint32_t { NET_SYSTEM_PROXY_HOST_MAX = 1023 };

struct NetSystemProxy {
  int Known;
  int32_t Port;
  char Host[NET_SYSTEM_PROXY_HOST_MAX + 1];
};

// Takes the proxy text when it parses with a non-empty host; 1 when it did (the old value stays
// otherwise).
int NetSystemProxyTake(NetSystemProxy* proxy, const char* text);
// Reads the environment through lookup (getenv in the server) into a zeroed record.
void NetSystemProxyRead(NetSystemProxy* proxy, const char* (*lookup)(const char* name));
// Answers the request with PROXY_GET_OUTBOUND_URL_CONF {Id -1, the request's Type, the system
// proxy's port and host} to its source; 0 (nothing sent) when no system proxy is known.
int NetSystemProxyAnswer(const NetSystemProxy* proxy, KerMess* request);
