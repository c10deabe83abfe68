// The revocation manager's HTTP helper thread on libcurl.
#include "zrlib/sec/x509/X509Http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "zrlib/sec/x509/X509Types.h"

namespace {

constexpr long kTimeoutMs = 6000;
constexpr int kMaxRedirects = 9;
constexpr size_t kMaxBody = 64u << 20;

struct Response {
  long Status = 0;
  bool Transferred = false;
  std::string Body, Location, Etag, LastModified;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  if (r->Body.size() + size * n > kMaxBody) return 0;
  r->Body.append(data, size * n);
  return size * n;
}

std::string HeaderValue(const char* line, size_t length, const char* name) {
  size_t n = strlen(name);
  if (length <= n || strncasecmp(line, name, n) != 0 || line[n] != ':') return std::string();
  std::string v(line + n + 1, length - n - 1);
  size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

size_t OnHeader(char* line, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  size_t length = size * n;
  if (length >= 5 && strncmp(line, "HTTP/", 5) == 0) {
    r->Etag.clear();
    r->LastModified.clear();
    r->Location.clear();
  }
  if (std::string v = HeaderValue(line, length, "ETag"); !v.empty()) r->Etag = v;
  if (std::string v = HeaderValue(line, length, "Last-Modified"); !v.empty()) r->LastModified = v;
  if (std::string v = HeaderValue(line, length, "Location"); !v.empty()) r->Location = v;
  return length;
}

Response Perform(const std::string& url, const std::string& ifNoneMatch, const std::string& ifModifiedSince,
                 const std::string* post) {
  Response r;
  CURL* curl = curl_easy_init();
  if (!curl) return r;
  curl_slist* headers = nullptr;
  if (!ifNoneMatch.empty()) headers = curl_slist_append(headers, ("If-None-Match: " + ifNoneMatch).c_str());
  if (!ifModifiedSince.empty())
    headers = curl_slist_append(headers, ("If-Modified-Since: " + ifModifiedSince).c_str());
  if (post) headers = curl_slist_append(headers, "Content-Type: application/ocsp-request");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(post->size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    r.Transferred = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.Status);
    char* next = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) r.Location = next;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

// Loopback, link-local or unspecified, in host byte order.
bool ForbiddenV4(uint32_t ip) {
  return (ip >> 24) == 127 || (ip >> 16) == 0xA9FE || ip == 0;
}

bool Forbidden(const sockaddr* a) {
  if (a->sa_family == AF_INET) return ForbiddenV4(ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr));
  if (a->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&ip))
      return ForbiddenV4((uint32_t(ip.s6_addr[12]) << 24) | (uint32_t(ip.s6_addr[13]) << 16) |
                         (uint32_t(ip.s6_addr[14]) << 8) | ip.s6_addr[15]);
  }
  return false;
}

}  // namespace

bool X509HttpUrlAllowed(const std::string& url, bool redirect) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && strcasecmp(scheme, "http") == 0 &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok && redirect) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
      ok = false;
    } else {
      for (addrinfo* a = found; a && ok; a = a->ai_next) ok = !Forbidden(a->ai_addr);
      freeaddrinfo(found);
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

struct X509Http {
  KER_T_HANDLE AnswerTo;
  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<std::variant<X509HttpCrlJob, X509HttpOcspJob>> Jobs;  // guarded by Lock
  bool Stopping = false;                                           // guarded by Lock
  std::thread Worker;

  void Run();
  void Add(std::variant<X509HttpCrlJob, X509HttpOcspJob> job) {
    {
      std::lock_guard<std::mutex> guard(Lock);
      Jobs.push_back(std::move(job));
    }
    Wake.notify_all();
  }
  void Crl(const X509HttpCrlJob& job);
  void Ocsp(const X509HttpOcspJob& job);
};

void X509Http::Crl(const X509HttpCrlJob& job) {
  int32_t result = X509_E_CRL_DP_LOAD_RESULT_INVALID_DP;
  Response r;
  std::string url = job.Url;
  if (X509HttpUrlAllowed(url, false)) {
    for (int hop = 0;; ++hop) {
      r = Perform(url, job.IfNoneMatch, job.IfModifiedSince, nullptr);
      if (!r.Transferred) {
        result = X509_E_CRL_DP_LOAD_RESULT_NOT_REACHABLE;
        break;
      }
      if (r.Status == 302 && !r.Location.empty()) {
        if (hop + 1 > kMaxRedirects || !X509HttpUrlAllowed(r.Location, true)) break;  // INVALID_DP
        url = r.Location;
        continue;
      }
      if (r.Status == 304)
        result = X509_E_CRL_DP_LOAD_RESULT_NOT_CHANGED;
      else if (r.Status == 200 && !r.Body.empty())
        result = X509_E_CRL_DP_LOAD_RESULT_OK;
      break;
    }
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_CRL_DP_LOAD_ANSW, uint32_t(r.Body.size() + 1024));
  KerMessAddIe(&m, &result, X509_IE_CRL_DP_LOAD_RESULT, 4);
  KerMessAddIe(&m, &job.CaId, X509_IE_CERT_ID, 4);
  KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, job.Url.c_str());
  if (result == X509_E_CRL_DP_LOAD_RESULT_OK) {
    if (!r.Etag.empty()) {
      // HTTP_S_MSG_ETAG: Weak, Any, then the tag as sent.
      std::string tag = r.Etag;
      int32_t weak = tag.size() > 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/';
      if (weak) tag = tag.substr(2);
      std::string field = X509EtagField(weak, tag == "*", tag);
      KerMessAddIe(&m, field.data(), X509_IE_CRL_ETAG, uint32_t(field.size()));
    }
    if (!r.LastModified.empty()) KerMessAddStr(&m, X509_IE_CRL_LAST_MODIFIED, r.LastModified.c_str());
    KerMessAddIe(&m, r.Body.data(), X509_IE_CRL_DATA, uint32_t(r.Body.size()));
  }
  KerMessSend(m, AnswerTo);
}

void X509Http::Ocsp(const X509HttpOcspJob& job) {
  int32_t result = X509_E_CRL_DP_LOAD_RESULT_NOT_REACHABLE;
  Response r;
  if (X509HttpUrlAllowed(job.Url, false)) {
    r = Perform(job.Url, std::string(), std::string(), &job.Body);
    if (r.Transferred && r.Status == 200) result = X509_E_CRL_DP_LOAD_RESULT_OK;
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_X509_MNG, X509_MNG_MESS_OCSP_RESPONSE, uint32_t(r.Body.size() + 256));
  KerMessAddIe(&m, &result, X509_IE_OCSP_CLIENT_RESULT, 4);
  KerMessAddIe(&m, &job.CaId, X509_IE_CERT_ID, 4);
  KerMessAddIe(&m, &job.RunId, X509_IE_OCSP_QUERY_ID, 4);
  if (result == X509_E_CRL_DP_LOAD_RESULT_OK) KerMessAddIe(&m, r.Body.data(), X509_IE_OSCP_DATA, uint32_t(r.Body.size()));
  KerMessSend(m, AnswerTo);
}

void X509Http::Run() {
  // Named, or the thread shows under the name of whichever scheduler thread created it.
  pthread_setname_np(pthread_self(), "X509Http");
  for (;;) {
    std::variant<X509HttpCrlJob, X509HttpOcspJob> job;
    {
      std::unique_lock<std::mutex> guard(Lock);
      Wake.wait(guard, [&] { return Stopping || !Jobs.empty(); });
      if (Stopping) return;
      job = std::move(Jobs.front());
      Jobs.pop_front();
    }
    if (auto* crl = std::get_if<X509HttpCrlJob>(&job))
      Crl(*crl);
    else
      Ocsp(std::get<X509HttpOcspJob>(job));
  }
}

X509Http* X509HttpCreate(KER_T_HANDLE answerTo) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto* http = new X509Http();
  http->AnswerTo = answerTo;
  http->Worker = std::thread([http] { http->Run(); });
  return http;
}

void X509HttpDestroy(X509Http* http) {
  if (!http) return;
  {
    std::lock_guard<std::mutex> guard(http->Lock);
    http->Stopping = true;
  }
  http->Wake.notify_all();
  http->Worker.join();
  delete http;
}

void X509HttpCrl(X509Http* http, const X509HttpCrlJob& job) {
  http->Add(job);
}

void X509HttpOcsp(X509Http* http, const X509HttpOcspJob& job) {
  http->Add(job);
}
