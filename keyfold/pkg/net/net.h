// HTTP types of the identity provider's handlers and the helpers that fix its
// answer formats: requests as the handlers receive them, the JSON and error
// replies, client-address helpers and URL-encoded form parsing.
//
// A handler fills the response it is given:
//   void Health(net::Request& req, net::Response& res) {
//     net::SendJSON(logger, res, nlohmann::json{{"status", "OK"}}, 200);
//   }
// Handlers run on the blocking pool, never on the I/O threads, so they may
// call slow operations (account logon, bcrypt, key generation) directly.
#pragma once

#include "keyfold/pkg/logging/logging.h"
#include "keyfold/pkg/util/result.h"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyfold::net {

namespace http = boost::beast::http;
using Status = http::status;

// URL query or form values in their order of appearance; a key may repeat.
class Values {
 public:
  Values() = default;
  explicit Values(std::vector<std::pair<std::string, std::string>> entries) : entries_(std::move(entries)) {}

  // The first value of the key, or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  // application/x-www-form-urlencoded text of the values.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ParseQuery decodes an application/x-www-form-urlencoded text ("a=1&b=x%20y").
util::Result<Values> ParseQuery(std::string_view text);
std::string QueryEscape(std::string_view text);
util::Result<std::string> QueryUnescape(std::string_view text);

// The request as handlers receive it.
struct Request {
  http::request<http::string_body> message;       // method, target, headers, body
  std::string remoteAddr;                         // peer address "ip:port" ("[::1]:port" for IPv6)
  std::string correlationId;                      // set by the correlation-id middleware
  std::map<std::string, std::string> pathParams;  // from patterns such as /v1/clients/{id}
  std::string routePattern;                       // the matched route's pattern, set by the router
  // The peer's certificate chain in PEM, first the leaf; only on the
  // mutual-TLS listener, where the handshake has already verified it.
  std::vector<std::string> peerCertificates;

  http::verb Method() const { return message.method(); }
  std::string MethodString() const { return std::string(message.method_string()); }
  // The URL path (decoded) without the query.
  std::string Path() const;
  // The raw query text after "?", or empty.
  std::string RawQuery() const;
  // Decoded query values (a malformed query gives the values that could be read).
  Values Query() const;
  // The first value of a header, or empty.
  std::string Header(std::string_view name) const;
  // All values of a header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  std::string PathParam(const std::string& name) const;
  // Decoded body of an application/x-www-form-urlencoded POST.
  util::Result<Values> Form() const;
  // Form values, then query values (body first, as a form parser would merge them).
  Values FormAndQuery() const;
  // Whether the request declared its body length (Content-Length).
  bool HasContentLength() const;
  // The logger with the request's "correlationID".
  logging::Logger Log(const logging::Logger& logger) const;
};

using Response = http::response<http::string_body>;
using Handler = std::function<void(Request&, Response&)>;
// A middleware wraps the next handler.
using Middleware = std::function<Handler(Handler next)>;

// The identity provider's error reply.
struct jsonError {
  std::string Error;
  std::string ErrorDescription;  // left out of the JSON when empty
};
void to_json(nlohmann::json& j, const jsonError& e);

// SendJSON serialises the value as compact JSON and answers with the status
// and "Content-Type: application/json"; on a serialisation failure answers
// 500 with the text "server_error\n".
void SendJSON(const logging::Logger& logger, Response& res, const nlohmann::json& value, unsigned status);
// The same, indented by four spaces per level.
void SendFormattedJSON(const logging::Logger& logger, Response& res, const nlohmann::json& value,
                       unsigned status);
// Sets WWW-Authenticate to `<method> realm="Keyfold"`, then SendJSON with 401.
void SendUnauthorizedJSON(const logging::Logger& logger, Response& res, const nlohmann::json& value,
                          std::string_view authenticationMethod);
// JSON {"error","error_description"} when the request accepts JSON, otherwise
// text/plain `Error: "<code>", description: "<description>"`.
void SendErrorResponse(const logging::Logger& logger, const Request& req, Response& res,
                       std::string_view errorCode, std::string_view description, unsigned status);

// Whether one of the Accept parts is exactly "application/json".
bool ClientAcceptsJson(const Request& req);

// GetIPAddress: the host part of the peer address, without port and brackets.
util::Result<std::string> GetIPAddress(const Request& req);
// GetIpAddressFrom: the first valid IP of the forwarded header, else the
// peer's host (when it is a valid IP) or the peer address unchanged.
std::string GetIpAddressFrom(const std::string& remoteAddr, const std::string& forwardedHeader);
// IsLoopback: an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool IsLoopback(std::string_view text);
bool IsValidIP(std::string_view text);
// SplitHostPort splits "host:port" or "[v6]:port".
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The peer data kept for work done after the request has ended.
struct RequestOriginInfo {
  std::string RemoteAddr;
  std::string ForwardedHeader;
};
RequestOriginInfo OriginInfoOf(const Request& req);

}  // namespace keyfold::net
