// The revocation manager's downloads (zrlib/sec/x509/X509Http.h) on the framework's HTTP client:
// one HttpClient per download, made on the "X509 Mng" thread that asks, 6000 ms per request,
// retransmitted once when the connection goes down under it, closed after each response. A CRL
// load sends GET with If-None-Match / If-Modified-Since from the stored validators and follows 302
// answers itself, vetting every hop; an OCSP query sends POST with the DER request. The outcome
// goes to the manager as CRL_DP_LOAD_ANSW or OCSP_RESPONSE.
//
// Safeguards: only http URLs of at most 1023 characters with a host are fetched; a redirect target
// must be http and its host must not be a loopback, link-local or unspecified address, neither by
// its name's addresses before the hop nor by the address the connection reached; at most 9
// redirects per load; a response body of more than 64 MiB ends the download.
//
//   X509HttpWebRegister();   // QovPro's init hook, before "X509 Mng" runs
//
// Calls: the HTTP client connection and the HTTP message library, the kernel (messages), the
// X509_MNG message fields of zrlib/sec/x509, getaddrinfo for a redirect's host.
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/sec/x509/X509Http.h"

// Registers the downloads with the certificate manager (X509HttpRegister).
void X509HttpWebRegister();
const X509HttpOps* X509HttpWebOps();

// A URL the manager may fetch: http, with a host, at most 1023 characters, no blank, control or
// non-ASCII byte. For redirect targets also: a host none of whose addresses is loopback, link-local
// or unspecified.
bool X509HttpWebUrlAllowed(const std::string& url, bool redirect);

// A Location value made absolute against the URL it answered.
std::string X509HttpWebResolve(const std::string& base, const std::string& location);

// What the downloads of this process did, for tests and diagnostics.
struct X509HttpWebCounters {
  uint64_t Requests;          // requests handed to an HTTP client (each hop counts)
  uint64_t Responses;         // responses received whole
  uint64_t RedirectsRefused;  // redirect targets refused by the vetting
};
X509HttpWebCounters X509HttpWebCountersRead();
