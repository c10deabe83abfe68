// The web proxy's routing rules and the checks every inbound request passes before it is forwarded.
//
// Rules come from a NET WEB_PROXY_UPDATE_IND of the network database module: one per
// NET_IE_PVD_WEB_PROXY_RULE whose client (NET_IE_PVD_WEB_PROXY_CLIENT) exists and has a host, in
// message order (descending priority). WebProxyMatchRule returns the first rule whose method,
// path, content type and upgrade tests pass.
//
// Requests are forwarded as raw bytes, so anything two parsers could read differently is refused:
// a head with both Transfer-Encoding and Content-Length, and a folded header line. The head that
// goes to the backend drops the browser's own Forwarded and QovUserId lines (backends trust them)
// and carries one Forwarded line of the proxy's.
//
// May call: the kernel (messages, strings), the HTTP message model, the address helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerStr.h"
#include "zrlib/web/http/Http.h"
#include "zrlib/net/net/NetTypes.h"

enum : int32_t {
  WEB_PROXY_RULE_ANY = 0,
  WEB_PROXY_RULE_PATH_EXACT = 1,
  WEB_PROXY_RULE_PATH_START_WITH = 2,
  WEB_PROXY_RULE_PATH_WILDCARD = 3,
};

enum : uint32_t { WEB_PROXY_PATH_MAX = 255, WEB_PROXY_HOST_MAX = 255 };

struct WebProxyRule {
  int32_t ClientId = 0;
  int32_t ClientPort = 0;
  NET_S_IP_ADDR ClientAddr{};  // Version 0 when the host is a name
  int32_t Owner = 0;
  int32_t Type = WEB_PROXY_RULE_ANY;
  uint32_t Methods = 0;  // bit n: HTTP_E_MSG_METHOD n
  int32_t ContentType = -1;
  int32_t ContentSubtype = -1;
  int32_t Upgrade = -1;
  std::string Path;
  std::string ClientHost;
};

// The rules of an update message, in message order.
std::vector<WebProxyRule> WebProxyRulesFromUpdate(KerMess* update);
// The first rule the parsed request passes, or null.
const WebProxyRule* WebProxyMatchRule(const std::vector<WebProxyRule>& rules, KerMess* request);
// The wildcard test: '*' stands for any run of characters; ASCII case is ignored.
bool WebProxyWildcardMatch(KerStrSlice pattern, KerStrSlice text);

// Why a request head must not be forwarded, or null when it may. status (when given) gets the
// answer the browser is owed: 400 for control bytes in the head, 505 for an HTTP version other
// than 1.0 and 1.1, 0 (close without an answer) for the rest.
const char* WebProxyRequestRefusal(KerMess* parsed, std::string_view rawHead, int32_t* status = nullptr);
// Why the bytes of a request head must not be forwarded (a CR or LF that is not part of a CR LF, a
// NUL or another control byte; a tab only inside header values), or null when they may.
const char* WebProxyHeadBytesRefusal(std::string_view rawHead);

struct WebProxyForwardedInfo {
  NET_S_TCPUDP_ADDR For;  // the browser's address
  std::string Host;       // the Host the browser asked for
  bool Tls = false;       // the listener's protocol
  std::string BackendHost;  // when set, the Host line names the backend (host and port)
};
// The head as it goes to the backend: the browser's Forwarded and QovUserId lines dropped, the
// Host line naming the backend, and one Forwarded line (for, host, proto) added before the empty
// line. rawHead ends with its empty line.
std::string WebProxyRewriteHead(std::string_view rawHead, const WebProxyForwardedInfo& info);
