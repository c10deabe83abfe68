// Calls to other servers: the HttpClient interface (one operation: send a
// request, get the response or an error), a libcurl client, and the GET and
// POST helpers with their error texts. Requests carry no deadline of their
// own; the client's settings apply.
#pragma once

#include "keyfold/pkg/util/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyfold::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutgoingRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
};

struct IncomingResponse {
  int statusCode = 0;
  std::string status;  // e.g. "404 Not Found"
  HeaderList headers;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual util::Result<IncomingResponse> Do(const OutgoingRequest& request) = 0;
};

struct CurlClientOptions {
  std::chrono::milliseconds timeout{0};  // 0: none
  // Client certificate, key and the only trusted roots, in PEM; empty: the
  // system's trust store and no client certificate.
  std::string certPem, keyPem, caPem;
  // The proxy for a URL (nullopt: direct); empty: direct.
  std::function<util::Result<std::optional<std::string>>(const std::string& url)> proxy;
};

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(CurlClientOptions options = {});
  util::Result<IncomingResponse> Do(const OutgoingRequest& request) override;

 private:
  CurlClientOptions options_;
};

// Canonical header name: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

util::Result<IncomingResponse> DoGet(HttpClient& client, const std::string& url, const HeaderList& headers);
util::Result<std::string> DoGetBody(HttpClient& client, const std::string& url, const HeaderList& headers);
// The response body; a status of 400 or more is the error
// "unexpected status code, got status code <status> with body <quoted body>".
util::Result<std::string> DoPost(HttpClient& client, const std::string& url, const std::string& body,
                                 const HeaderList& headers);

}  // namespace keyfold::net
