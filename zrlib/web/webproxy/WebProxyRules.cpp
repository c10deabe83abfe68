// Routing rules and inbound request checks of the web proxy (see WebProxyRules.h).
#include "zrlib/web/webproxy/WebProxyRules.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

int32_t HfIe(int32_t header) {
  return int32_t(HTTP_IE_MSG_HF_INVALID) + header;
}

bool Received(const HTTP_S_MSG_PARSER_DESC* d, int32_t header) {
  return HttpHfTest(&d->HF, header) || HttpHfTest(&d->IHF, header);
}

const HTTP_S_MSG_PARSER_DESC* ParserDesc(KerMess* m) {
  void* ie = KerMessFindIe(m, HTTP_IE_MSG_PARSER_DESC);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(HTTP_S_MSG_PARSER_DESC)) return nullptr;
  return static_cast<const HTTP_S_MSG_PARSER_DESC*>(ie);
}

const HTTP_S_MSG_HEAD_BASE* HeadBase(KerMess* m) {
  void* head = KerMessFindIe(m, HTTP_IE_MSG_HEAD);
  void* base = head ? KerIeFindChild(head, HTTP_IE_MSG_HEAD_BASE) : nullptr;
  if (!base || uint32_t(KerIeHeader(base)->Len) < sizeof(HTTP_S_MSG_HEAD_BASE)) return nullptr;
  return static_cast<const HTTP_S_MSG_HEAD_BASE*>(base);
}

char Lower(char c) {
  return char(std::tolower(static_cast<unsigned char>(c)));
}

bool EqualNoCase(KerStrSlice a, KerStrSlice b) {
  if (a.len != b.len) return false;
  for (uint32_t i = 0; i < a.len; ++i)
    if (Lower(a.ptr[i]) != Lower(b.ptr[i])) return false;
  return true;
}

// The first occurrence of needle in text at or after from, ignoring ASCII case; -1 when none.
int64_t FindNoCase(KerStrSlice text, uint32_t from, KerStrSlice needle) {
  if (needle.len > text.len) return -1;
  for (uint32_t i = from; i + needle.len <= text.len; ++i)
    if (EqualNoCase(KerStrSlice{needle.len, text.ptr + i}, needle)) return i;
  return -1;
}

// A header line's name ends at its colon; folded lines start with a blank.
bool LineNamed(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view field = line.substr(0, colon);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  if (field.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (Lower(field[i]) != Lower(name[i])) return false;
  return true;
}

// Characters a host with its port may hold; anything else keeps the host out of Forwarded.
bool HostText(const std::string& host) {
  if (host.empty() || host.size() > WEB_PROXY_HOST_MAX) return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !strchr("-._~:[]", c)) return false;
  return true;
}

bool Token(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || (c && strchr("!#$%&'*+-.^_`|~", c));
}

}  // namespace

std::vector<WebProxyRule> WebProxyRulesFromUpdate(KerMess* update) {
  struct Client {
    int32_t Id, Port;
    std::string Host;
  };
  std::vector<Client> clients;
  for (void* ie = KerMessFindIe(update, NET_IE_PVD_WEB_PROXY_CLIENT); ie;
       ie = KerMessFindNextIe(update, ie, NET_IE_PVD_WEB_PROXY_CLIENT)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    if (len < sizeof(NET_S_PVD_WEB_PROXY_CLIENT)) continue;
    auto* c = static_cast<NET_S_PVD_WEB_PROXY_CLIENT*>(ie);
    const char* host = static_cast<const char*>(ie) + sizeof *c;
    clients.push_back({c->Id, c->Port, std::string(host, strnlen(host, len - sizeof *c))});
  }
  std::vector<WebProxyRule> rules;
  for (void* ie = KerMessFindIe(update, NET_IE_PVD_WEB_PROXY_RULE); ie;
       ie = KerMessFindNextIe(update, ie, NET_IE_PVD_WEB_PROXY_RULE)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    if (len < sizeof(NET_S_PVD_WEB_PROXY_RULE)) continue;
    auto* r = static_cast<NET_S_PVD_WEB_PROXY_RULE*>(ie);
    auto client = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.Id == r->ClientId; });
    if (client == clients.end() || client->Host.empty()) continue;
    const char* path = static_cast<const char*>(ie) + sizeof *r;
    WebProxyRule rule;
    rule.ClientId = client->Id;
    rule.ClientPort = client->Port;
    rule.ClientHost = client->Host.substr(0, WEB_PROXY_HOST_MAX);
    NetAddrFromText(&rule.ClientAddr, rule.ClientHost.c_str(), -1);
    rule.Owner = r->Owner;
    rule.Type = r->Type;
    rule.Methods = uint32_t(r->Methods);
    rule.ContentType = r->ContentType;
    rule.ContentSubtype = r->ContentSubtype;
    rule.Upgrade = r->Upgrade;
    rule.Path.assign(path, strnlen(path, len - sizeof *r));
    if (rule.Path.size() > WEB_PROXY_PATH_MAX) rule.Path.resize(WEB_PROXY_PATH_MAX);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool WebProxyWildcardMatch(KerStrSlice pattern, KerStrSlice text) {
  uint32_t star = 0;
  while (star < pattern.len && pattern.ptr[star] != '*') ++star;
  KerStrSlice first{star, pattern.ptr};
  if (first.len > text.len || !EqualNoCase(first, KerStrSlice{first.len, text.ptr})) return false;
  if (star == pattern.len) return text.len == first.len;
  uint32_t at = first.len;
  uint32_t pos = star + 1;
  while (pos <= pattern.len) {
    uint32_t end = pos;
    while (end < pattern.len && pattern.ptr[end] != '*') ++end;
    KerStrSlice segment{end - pos, pattern.ptr + pos};
    if (segment.len) {
      int64_t found = FindNoCase(text, at, segment);
      if (found < 0) return false;
      at = uint32_t(found) + segment.len;
    }
    if (end == pattern.len) break;
    pos = end + 1;
  }
  return pattern.ptr[pattern.len - 1] == '*' || at == text.len;
}

const WebProxyRule* WebProxyMatchRule(const std::vector<WebProxyRule>& rules, KerMess* request) {
  void* head = KerMessFindIe(request, HTTP_IE_MSG_HEAD);
  void* baseIe = head ? KerIeFindChild(head, HTTP_IE_MSG_HEAD_BASE) : nullptr;
  if (!baseIe || uint32_t(KerIeHeader(baseIe)->Len) < sizeof(HTTP_S_MSG_HEAD_BASE)) return nullptr;
  int32_t method = static_cast<HTTP_S_MSG_HEAD_BASE*>(baseIe)->Msg.Spec.Code;
  void* uri = KerIeFindChild(head, HTTP_IE_MSG_URI);
  KerStrSlice path{};
  bool hasPath = uri && KerIeFindChildStr(uri, HTTP_IE_MSG_URI_PATH, &path) && path.len;
  const HTTP_S_MSG_CONTENT_TYPE_BASE* type = nullptr;
  if (void* ct = KerMessFindIe(request, HfIe(HTTP_E_MSG_HF_CONTENT_TYPE))) {
    void* base = KerIeFindChild(ct, HTTP_IE_MSG_CONTENT_TYPE_BASE);
    if (base && uint32_t(KerIeHeader(base)->Len) >= sizeof(HTTP_S_MSG_CONTENT_TYPE_BASE))
      type = static_cast<HTTP_S_MSG_CONTENT_TYPE_BASE*>(base);
  }
  uint32_t connection = 0;
  if (void* c = KerMessFindIe(request, HTTP_IE_MSG_HF_CONNECTION); c && KerIeHeader(c)->Len >= 4)
    memcpy(&connection, c, 4);
  int32_t upgrade = -1;
  if (void* group = KerMessFindIe(request, HTTP_IE_MSG_HF_UPGRADE))
    if (void* u = KerIeFindChild(group, HTTP_IE_MSG_UPGRADE);
        u && uint32_t(KerIeHeader(u)->Len) >= sizeof(HTTP_S_MSG_UPGRADE))
      upgrade = static_cast<HTTP_S_MSG_UPGRADE*>(u)->Protocol;

  for (const WebProxyRule& rule : rules) {
    if (method < 0 || method > 31 || !(rule.Methods & (1u << method))) continue;
    KerStrSlice rulePath{uint32_t(rule.Path.size()), rule.Path.data()};
    bool pathOk = true;
    switch (rule.Type) {
      case WEB_PROXY_RULE_ANY:
        break;
      case WEB_PROXY_RULE_PATH_EXACT:
        pathOk = hasPath && EqualNoCase(rulePath, path);
        break;
      case WEB_PROXY_RULE_PATH_START_WITH:
        pathOk = hasPath && rulePath.len <= path.len && EqualNoCase(rulePath, KerStrSlice{rulePath.len, path.ptr});
        break;
      case WEB_PROXY_RULE_PATH_WILDCARD:
        pathOk = hasPath && WebProxyWildcardMatch(rulePath, path);
        break;
      default:
        break;
    }
    if (!pathOk) continue;
    if (rule.ContentType != -1 &&
        (!type || type->Type != rule.ContentType || (rule.ContentSubtype != -1 && type->Subtype != rule.ContentSubtype)))
      continue;
    if (rule.Upgrade != -1 && (!(connection & HTTP_B_MSG_CONNECTION_OPT_UPGRADE) || upgrade != rule.Upgrade))
      continue;
    return &rule;
  }
  return nullptr;
}

const char* WebProxyHeadBytesRefusal(std::string_view rawHead) {
  // Lines end at CR LF alone. A backend may end a line at a bare CR or LF, or cut a value at a NUL,
  // where our parser reads on: it would see header lines we never saw (a QovUserId of the
  // browser's). Other control bytes have no place in a head either; a tab only inside values.
  bool requestLine = true;
  size_t lineStart = 0;
  for (size_t i = 0; i < rawHead.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rawHead[i]);
    if (c == '\r') {
      if (i + 1 == rawHead.size() || rawHead[i + 1] != '\n') return "bare CR in the head";
      if (i == lineStart && !requestLine) return nullptr;  // the empty line: the body's bytes follow
      requestLine = false;
      lineStart = i + 2;
      ++i;
    } else if (c == '\n') {
      return "bare LF in the head";
    } else if (c == 0) {
      return "NUL in the head";
    } else if ((c < 0x20 && (c != '\t' || requestLine)) || c == 0x7F) {
      return "control byte in the head";
    }
  }
  return nullptr;
}

const char* WebProxyRequestRefusal(KerMess* parsed, std::string_view rawHead, int32_t* status) {
  if (status) *status = 0;
  if (const char* why = WebProxyHeadBytesRefusal(rawHead)) {
    if (status) *status = 400;
    return why;
  }
  const HTTP_S_MSG_PARSER_DESC* d = ParserDesc(parsed);
  if (!d) return "not a parsed request";
  if (d->Result != HTTP_E_MSG_PARSER_RESULT_OK) return "malformed request";
  if (const HTTP_S_MSG_HEAD_BASE* base = HeadBase(parsed);
      !base || base->Protocol != HTTP_E_MSG_PROTOCOL_HTTP || base->VersionMaj != 1 ||
      (base->VersionMin != 0 && base->VersionMin != 1)) {
    if (status) *status = 505;
    return "HTTP version other than 1.0 and 1.1";
  }
  if (Received(d, HTTP_E_MSG_HF_TRANSFER_ENCODING) && Received(d, HTTP_E_MSG_HF_CONTENT_LENGTH))
    return "Transfer-Encoding with Content-Length";
  // Header lines as the backend will read them: a line that starts with a blank continues the one
  // before it (the backend may join it otherwise than our parser did), and a field name must be a
  // token right before its colon (a stray byte could hide a name from us but not from the backend).
  size_t at = rawHead.find('\n');
  while (at != std::string_view::npos && at + 1 < rawHead.size()) {
    size_t start = at + 1;
    size_t end = rawHead.find('\n', start);
    std::string_view line = rawHead.substr(start, (end == std::string_view::npos ? rawHead.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return "folded header line";
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return "header line without a name";
    for (size_t i = 0; i < colon; ++i)
      if (!Token(line[i])) return "header name that is not a token";
    at = end;
  }
  return nullptr;
}

std::string WebProxyRewriteHead(std::string_view rawHead, const WebProxyForwardedInfo& info) {
  std::string out;
  out.reserve(rawHead.size() + 96);
  size_t at = 0;
  bool first = true;
  while (at < rawHead.size()) {
    size_t end = rawHead.find('\n', at);
    size_t next = end == std::string_view::npos ? rawHead.size() : end + 1;
    std::string_view line = rawHead.substr(at, next - at);
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty() && !first) {
      out += "Forwarded: ";
      char address[64] = "";
      NetAddrToText(&info.For.Ip, address, sizeof address);
      bool v6 = strchr(address, ':') != nullptr;
      out += v6 ? std::string("for=\"[") + address + "]\"" : std::string("for=") + address;
      if (HostText(info.Host)) out += ";host=\"" + info.Host + "\"";
      out += info.Tls ? ";proto=https\r\n" : ";proto=http\r\n";
      out += line;  // the head ends here: nothing behind its empty line belongs to it
      return out;
    }
    if (!first && !info.BackendHost.empty() && LineNamed(text, "Host"))
      out += "Host: " + info.BackendHost + "\r\n";
    else if (first || (!LineNamed(text, "Forwarded") && !LineNamed(text, "QovUserId")))
      out += line;
    first = false;
    at = next;
  }
  return out;
}
