// The system's outbound web proxy as the socket provider reports it: read once, when the "WinProxy"
// thread starts, from the proxy configuration file (a setting; none by default) and then the
// environment, whose variables win over the file's (http_proxy, then https_proxy, which wins; the
// lower-case name before the upper-case one; no_proxy lists the hosts reached directly), and the
// answer to PROXY_GET_OUTBOUND_URL_REQ built from it. The file holds lines NAME=VALUE of the same
// names ('#' starts a comment line; an "export " before the name and quotes around the value are
// allowed, as in a shell profile). The proxy text is parsed with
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
  char NoProxy[NET_SYSTEM_PROXY_HOST_MAX + 1];  // comma-separated hosts and domains, "*" for all
};

// The proxy configuration file, process-wide (set before "Sock" starts; null or "" for none).
void NetSystemProxySetConfigFile(const char* path);

// Takes the proxy text when it parses with a non-empty host; 1 when it did (the old value stays
// otherwise).
int NetSystemProxyTake(NetSystemProxy* proxy, const char* text);
// Reads the configuration file (the setting) and the environment through lookup (getenv in the
// server) into a zeroed record. A file that cannot be read is logged once and counts as empty.
void NetSystemProxyRead(NetSystemProxy* proxy, const char* (*lookup)(const char* name));
void NetSystemProxyReadFrom(NetSystemProxy* proxy, const char* file, const char* (*lookup)(const char* name));
// Whether anything could name a system proxy: the file is set or one of the variables is.
int NetSystemProxyConfigured(const char* (*lookup)(const char* name));
// 1 when no_proxy names the host of the URL (its host, or a domain it lies in: "example.org" and
// ".example.org" both cover "www.example.org"; "*" covers every host).
int NetSystemProxyBypass(const NetSystemProxy* proxy, const char* url);
// Answers the request with PROXY_GET_OUTBOUND_URL_CONF {Id -1, the request's Type, the system
// proxy's port and host} to its source; 0 (nothing sent) when no system proxy is known or the
// request's host is reached directly. A nonzero service is the answer's source (the network
// service the requester asked); 0 sends it from the current thread.
int NetSystemProxyAnswer(const NetSystemProxy* proxy, KerMess* request, KER_T_HANDLE service = 0);
// The "WinProxy" thread's answer: the system proxy, else the request's own record with Id 0.
void NetSystemProxyReply(const NetSystemProxy* proxy, KerMess* request, KER_T_HANDLE service = 0);
// Starts "WinProxy" (its own message loop), which reads the settings once and answers every
// PROXY_GET_OUTBOUND_URL_REQ sent to it straight to the requester, on behalf of service (the
// "Sock" thread); its handle, 0 when it could not start.
KER_T_HANDLE NetSystemProxyThreadStart(KER_T_HANDLE service);
