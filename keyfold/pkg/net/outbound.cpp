/*
 * Sends HTTP requests to other servers through libcurl and hands back the response or an error
 * text. The GET and POST helpers check the URL, bring the header names to canonical form and pass
 * the request to the HttpClient they are given. The curl client makes a fresh handle for each
 * call, and libcurl feeds the answer back through two callbacks that fill one IncomingResponse. A
 * status of 400 or more becomes an error only in DoPost; from the GET helpers it comes back as an
 * ordinary response.
 */
#include "keyfold/pkg/net/outbound.h"

#include "keyfold/pkg/util/util.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace keyfold::net {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // A hyphen raises the letter after it and nothing else does, so "content-TYPE" becomes
    // "Content-Type".
    upper = c == '-';
  }
  return out;
}

namespace {

// A URL a request can be built for: scheme "http" or "https" and a host.
util::Status CheckUrl(const std::string& url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos)
    return util::Errorf("parse {}: missing protocol scheme", util::Quote(url));
  std::string scheme = util::ToLower(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https")
    return util::Errorf("unsupported protocol scheme {}", util::Quote(scheme));
  // Reading the bytes as unsigned keeps those from 0x80 up from looking negative, and so from
  // counting as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F)
      return util::Errorf("parse {}: invalid control character in URL", util::Quote(url));
  }
  if (url.size() == schemeEnd + 3 || url[schemeEnd + 3] == '/') return util::Error("no Host in request URL");
  return {};
}

std::string WithoutQuery(const std::string& url) {
  // Without a "?" find gives npos, and substr then returns the whole URL.
  return url.substr(0, url.find('?'));
}

HeaderList Canonical(const HeaderList& headers) {
  HeaderList out;
  for (const auto& [k, v] : headers) out.emplace_back(CanonicalHeaderKey(k), v);
  return out;
}

// libcurl may deliver a body in several pieces, hence the append. Returning any other count than
// the one received would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, status lines and the closing blank line included.
size_t AppendHeader(char* data, size_t size, size_t count, void* target) {
  auto* response = static_cast<IncomingResponse*>(target);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    response->headers.clear();  // a new response (after 100 Continue or a redirect)
    size_t space = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives "404 Not Found". A line without a space leaves the text
    // empty, and Do then fills in the numeric code.
    response->status = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    response->headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)),
                                   std::string(util::TrimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

void SetBlob(CURL* curl, CURLoption option, const std::string& pem) {
  // With CURL_BLOB_COPY libcurl keeps its own copy, so the text need not outlive this call.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, option, &blob);
}

}  // namespace

CurlClient::CurlClient(CurlClientOptions options) : options_(std::move(options)) {
  // The flag is shared by all CurlClient objects, so libcurl's global set-up runs once per
  // process.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

util::Result<IncomingResponse> CurlClient::Do(const OutgoingRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return util::Error("cannot create an HTTP client handle");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // This sets the lowest version accepted, so TLS 1.3 can still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl does not copy this body, so the request must stay alive until the transfer ends. The
    // explicit size below lets a body with zero bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (options_.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (!options_.certPem.empty()) SetBlob(h, CURLOPT_SSLCERT_BLOB, options_.certPem);
  if (!options_.keyPem.empty()) SetBlob(h, CURLOPT_SSLKEY_BLOB, options_.keyPem);
  if (!options_.caPem.empty()) SetBlob(h, CURLOPT_CAINFO_BLOB, options_.caPem);
  std::string proxy;
  if (options_.proxy) {
    // An error from the chooser ends the call before anything is sent; nullopt leaves the proxy
    // text empty, which means a direct connection.
    auto chosen = options_.proxy(request.url);
    if (!chosen) return chosen.error();
    if (*chosen) proxy = **chosen;
  }
  // An empty proxy text keeps libcurl from reading the environment on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  for (const auto& [k, v] : request.headers) {
    // The old head is released before the append, because reset would otherwise free the list that
    // the new head still belongs to.
    list.reset(curl_slist_append(list.release(), (k + ": " + v).c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  IncomingResponse response;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  CURLcode code = curl_easy_perform(h);
  // This covers transport failures only: a 404 or 500 is still CURLE_OK. The query is cut from the
  // error text, as it may carry secrets.
  if (code != CURLE_OK) {
    return util::Errorf("{} {}: {}", request.method, util::Quote(WithoutQuery(request.url)),
                        curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = static_cast<int>(status);
  if (response.status.empty()) response.status = std::to_string(status);
  return response;
}

util::Result<IncomingResponse> DoGet(HttpClient& client, const std::string& url, const HeaderList& headers) {
  if (auto st = CheckUrl(url); !st) {
    return util::Errorf("failed to construct get request to {}: {}", WithoutQuery(url), st.error().Text());
  }
  return client.Do(OutgoingRequest{"GET", url, Canonical(headers), ""});
}

// Returns the body whatever the status, so a caller that must tell a 404 page from a good answer
// needs DoGet.
util::Result<std::string> DoGetBody(HttpClient& client, const std::string& url, const HeaderList& headers) {
  auto response = DoGet(client, url, headers);
  if (!response) return response.error();
  return std::move(response->body);
}

util::Result<std::string> DoPost(HttpClient& client, const std::string& url, const std::string& body,
                                 const HeaderList& headers) {
  if (auto st = CheckUrl(url); !st) {
    return util::Errorf("failed to construct post request to {}: {}", url, st.error().Text());
  }
  auto response = client.Do(OutgoingRequest{"POST", url, Canonical(headers), body});
  // Errors of the client get a prefix here, while DoGet passes them on unchanged.
  if (!response)
    return util::Errorf("failed to perform post request to {}: {}", url, response.error().Text());
  if (response->statusCode >= 400) {
    return util::Errorf("unexpected status code, got status code {} with body {}", response->status,
                        util::Quote(response->body));
  }
  return std::move(response->body);
}

}  // namespace keyfold::net
