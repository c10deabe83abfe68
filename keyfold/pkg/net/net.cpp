/*
 * Reads what handlers need from a request and fills in their responses. Query strings and form
 * bodies pass through one parser into ordered key-value lists, and percent-decoding is shared by
 * paths and queries. JSON answers go through one serialising helper, and error answers choose JSON
 * or plain text from the Accept header. The address helpers split host from port and classify
 * addresses; the rate limiter's key is built on them.
 */
#include "keyfold/pkg/net/net.h"

#include "keyfold/pkg/util/util.h"

#include <arpa/inet.h>
#include <execinfo.h>

#include <cstdlib>

namespace keyfold::net {

// --- values and URL encoding ---

std::string Values::Get(std::string_view key) const {
  // The first entry with the key wins. A missing key and an empty value both give an empty string;
  // Has tells them apart.
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : entries_) {
    if (!out.empty()) out += "&";
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more would be negative as a signed char, which
  // isalnum does not accept and which would index outside hex. A slash, 0x2F, becomes %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Paths pass false so that a plus sign stays a plus; in queries and forms it stands for a space.
util::Result<std::string> Unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two more characters must follow the percent sign: "%41" gives 4 * 16 + 1 = 65, the letter
      // A, while "%4" is an error.
      if (i + 2 >= text.size()) {
        return util::Errorf("invalid URL escape {}", util::Quote(text.substr(i)));
      }
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return util::Errorf("invalid URL escape {}", util::Quote(text.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

util::Result<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, true);
}

// Parsing goes on after a bad part but keeps the first error, and any error means that the caller
// gets no values at all. Request::Query avoids that by passing one part at a time.
util::Result<Values> ParseQuery(std::string_view text) {
  Values values;
  util::Error firstError;
  bool failed = false;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", are skipped without an error.
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      if (!failed) firstError = util::Error("invalid semicolon separator in query"), failed = true;
      continue;
    }
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    // The split is at the first equals sign, so "a=b=c" has the value "b=c", and a bare "a" has an
    // empty one.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) {
      if (!failed) firstError = !key ? key.error() : value.error(), failed = true;
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  if (failed) return firstError;
  return values;
}

// --- request ---

std::string Request::Path() const {
  std::string_view target = message.target();
  // The query is cut off before decoding, so an encoded question mark, %3F, remains part of the
  // path.
  target = target.substr(0, target.find('?'));
  auto decoded = Unescape(target, false);
  // A malformed escape does not fail the request; the path is then returned undecoded.
  return decoded ? *decoded : std::string(target);
}

std::string Request::RawQuery() const {
  std::string_view target = message.target();
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  return std::string(query.substr(0, query.find('#')));
}

Values Request::Query() const {
  std::string raw = RawQuery();
  Values values;
  // Keep what can be read, as a lenient query reader would.
  for (const auto& part : util::Split(raw, "&")) {
    if (auto parsed = ParseQuery(part)) {
      for (const auto& [k, v] : parsed->Entries()) values.Add(k, v);
    }
  }
  return values;
}

std::string Request::Header(std::string_view name) const {
  auto it = message.find(boost::beast::string_view(name.data(), name.size()));
  return it == message.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  auto range = message.equal_range(boost::beast::string_view(name.data(), name.size()));
  // Covers a header sent on several lines, where Header gives just the first one.
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

std::string Request::PathParam(const std::string& name) const {
  auto it = pathParams.find(name);
  return it == pathParams.end() ? std::string() : it->second;
}

util::Result<Values> Request::Form() const {
  std::string type = util::ToLower(Header("Content-Type"));
  // Parameters such as "; charset=UTF-8" are cut off before the comparison. Another content type
  // yields empty values and not an error, so callers see an error only for a malformed form.
  type = type.substr(0, type.find(';'));
  if (util::TrimSpace(type) != "application/x-www-form-urlencoded") return Values();
  return ParseQuery(message.body());
}

Values Request::FormAndQuery() const {
  Values out;
  // Form entries go in before query entries, so Get on the result prefers the body when both carry
  // a key. A form that fails to parse adds nothing.
  if (auto form = Form()) {
    for (const auto& [k, v] : form->Entries()) out.Add(k, v);
  }
  Values query = Query();
  for (const auto& [k, v] : query.Entries()) out.Add(k, v);
  return out;
}

bool Request::HasContentLength() const {
  return message.find(http::field::content_length) != message.end();
}

logging::Logger Request::Log(const logging::Logger& logger) const {
  return logging::LogWithCorrelationID(correlationId, logger);
}

// --- responses ---

void to_json(nlohmann::json& j, const jsonError& e) {
  j = nlohmann::json{{"error", e.Error}};
  if (!e.ErrorDescription.empty()) j["error_description"] = e.ErrorDescription;
}

namespace {

std::string Stack() {
  void* frames[48];
  int count = ::backtrace(frames, 48);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  // Frame 0 is this function itself and is left out.
  for (int i = 1; i < count; ++i) out += std::string(symbols != nullptr ? symbols[i] : "?") + "\n";
  // backtrace_symbols allocates the array and its strings as one block, so a single free releases
  // everything; on null it does nothing.
  std::free(symbols);
  return out;
}

void SendSerialised(const logging::Logger& logger, Response& res, const nlohmann::json& value,
                    unsigned status, int indent) {
  std::string body;
  try {
    // dump throws on a string that is not valid UTF-8. It runs before the status or body is
    // touched, so the error answer replaces the whole result and no half-built JSON goes out.
    body = value.dump(indent);
  } catch (const nlohmann::json::exception&) {
    logger.Error("Failed to encode JSON, stacktrace:\n" + Stack());
    res.result(http::status::internal_server_error);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "server_error\n";
    res.prepare_payload();
    return;
  }
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
}

}  // namespace

void SendJSON(const logging::Logger& logger, Response& res, const nlohmann::json& value, unsigned status) {
  // An indent of -1 makes the library write compact JSON on one line.
  SendSerialised(logger, res, value, status, -1);
}

void SendFormattedJSON(const logging::Logger& logger, Response& res, const nlohmann::json& value,
                       unsigned status) {
  SendSerialised(logger, res, value, status, 4);
}

void SendUnauthorizedJSON(const logging::Logger& logger, Response& res, const nlohmann::json& value,
                          std::string_view authenticationMethod) {
  res.set(http::field::www_authenticate, std::string(authenticationMethod) + " realm=\"Keyfold\"");
  SendJSON(logger, res, value, 401);
}

bool ClientAcceptsJson(const Request& req) {
  std::vector<std::string> values = req.HeaderValues("Accept");
  std::vector<std::string> parts;
  if (values.size() == 1) {
    // Splitting and trimming turn "text/html, application/json" into two entries, so the type is
    // found anywhere in the list.
    for (const auto& p : util::Split(values[0], ",")) parts.emplace_back(util::TrimSpace(p));
  } else {
    parts = values;
  }
  return util::Contains(parts, "application/json");
}

void SendErrorResponse(const logging::Logger& logger, const Request& req, Response& res,
                       std::string_view errorCode, std::string_view description, unsigned status) {
  if (ClientAcceptsJson(req)) {
    SendJSON(logger, res, jsonError{std::string(errorCode), std::string(description)}, status);
    return;
  }
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Error: " + util::Quote(errorCode) + ", description: " + util::Quote(description);
  res.prepare_payload();
}

// --- addresses ---

util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) { return util::Errorf("address {}: {}", address, why); };
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:8080" the bracket closes at 4, so the host is characters 1 to 3, "::1", and the
    // port starts at 6. The brackets are not part of the result.
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  // Outside brackets a second colon is refused, because in a bare IPv6 address the last group
  // could not be told from a port.
  if (address.find(':') != colon) return fail("too many colons in address");
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

bool IsValidIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not guarantee, hence the copy.
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsLoopback(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, loop6)) return true;
    // A dual-stack socket reports IPv4 peers in this mapped form, so a local proxy may appear as
    // ::ffff:127.0.0.1.
    return std::equal(buf, buf + 12, mapped) && buf[12] == 127;  // ::ffff:127.x.y.z
  }
  return false;
}

util::Result<std::string> GetIPAddress(const Request& req) {
  // This is the connection's peer, without regard to forwarded headers; VisitorKey decides whether
  // those count.
  auto parts = SplitHostPort(req.remoteAddr);
  if (!parts) return parts.error();
  return parts->first;
}

std::string GetIpAddressFrom(const std::string& remoteAddr, const std::string& forwardedHeader) {
  if (!forwardedHeader.empty()) {
    for (const auto& part : util::Split(forwardedHeader, ",")) {
      if (IsValidIP(part)) return part;
    }
    return remoteAddr;
  }
  // Without a forwarded header the port is removed when the host is a valid address; otherwise
  // remoteAddr comes back unchanged, so this function has no failure result.
  auto parts = SplitHostPort(remoteAddr);
  if (parts && IsValidIP(parts->first)) return parts->first;
  return remoteAddr;
}

RequestOriginInfo OriginInfoOf(const Request& req) {
  return {req.remoteAddr, req.Header("X-Forwarded-For")};
}

}  // namespace keyfold::net
