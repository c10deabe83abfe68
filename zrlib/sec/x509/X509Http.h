// The HTTP client of the revocation manager: one helper thread that runs CRL downloads (GET with
// the conditional headers) and OCSP queries (POST) with libcurl, 6000 ms per request, and posts each
// outcome to the manager as a kernel message. Only http URLs are fetched. Redirects are not left to
// the library: each hop is vetted here (http only, never to a loopback or link-local address, at
// most 9 per load) before it is followed.
//
// Calls: libcurl, the kernel (messages), getaddrinfo for the vetting of a redirect's host.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "zrlib/core/kernel/Ker.h"

struct X509Http;

struct X509HttpCrlJob {
  int32_t CaId;
  std::string Url;
  std::string IfNoneMatch;      // the ETag header value to send back, or empty
  std::string IfModifiedSince;  // or empty
};
struct X509HttpOcspJob {
  int32_t CaId;
  int32_t RunId;
  std::string Url;
  std::string Body;  // the DER request
};

// answerTo receives CRL_DP_LOAD_ANSW and OCSP_RESPONSE messages.
X509Http* X509HttpCreate(KER_T_HANDLE answerTo);
void X509HttpDestroy(X509Http* http);  // waits for the request in progress
void X509HttpCrl(X509Http* http, const X509HttpCrlJob& job);
void X509HttpOcsp(X509Http* http, const X509HttpOcspJob& job);

// The X509_IE_CRL_ETAG field (HTTP_S_MSG_ETAG): Weak, Any, then the tag with a closing zero.
inline std::string X509EtagField(int32_t weak, int32_t any, const std::string& tag) {
  std::string field(8, '\0');
  memcpy(field.data(), &weak, 4);
  memcpy(field.data() + 4, &any, 4);
  field += tag;
  field += '\0';
  return field;
}

// A URL the manager may fetch: http, with a host. For redirect targets also: a host that is not a
// loopback or link-local address (names are resolved to check).
bool X509HttpUrlAllowed(const std::string& url, bool redirect);
