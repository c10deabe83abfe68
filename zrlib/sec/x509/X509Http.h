// The downloads of the revocation manager: CRL GETs with the stored validators and OCSP POSTs.
// zrlib/sec sits below the framework's HTTP client, so the manager asks through this table, which a
// web module registers at start-up (zrlib/web/x509http). Every call is made on the "X509 Mng"
// thread and the implementation's connections belong to that thread. A download that started
// answers once, with CRL_DP_LOAD_ANSW or OCSP_RESPONSE to the peer's AnswerTo handle, and stays the
// manager's until it is closed: after its answer arrived, or before, to cancel it (then no answer
// comes). The implementation keeps the safeguards of the downloads: http only, redirects vetted hop
// by hop (never to a loopback or link-local address, at most 9 per load), 6000 ms per request,
// a bounded response body. Without a registered table no download starts.
//
//   X509HttpRegister(&ops);                                  // once, before "X509 Mng" runs
//   X509HttpLoad* l = X509HttpRegistered()->StartCrl(peer, job);   // null: cannot start
//   ... CRL_DP_LOAD_ANSW arrives at peer.AnswerTo ...
//   X509HttpRegistered()->Close(l);
//
// Calls: nothing beyond the kernel's types.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "zrlib/core/kernel/Ker.h"

struct X509HttpPeer {
  KER_T_HANDLE AnswerTo;  // the manager
  KER_T_HANDLE Rm;        // the resource manager the connections' transports are opened at
};

struct X509HttpCrlJob {
  int32_t CaId;
  std::string Url;
  std::string Etag;  // the X509_IE_CRL_ETAG field (HTTP_S_MSG_ETAG) sent back as If-None-Match, or empty
  std::string LastModified;  // sent back as If-Modified-Since, or empty
};
struct X509HttpOcspJob {
  int32_t CaId;
  int32_t RunId;
  std::string Url;
  std::string Body;  // the DER request
};

struct X509HttpLoad;  // one download; the implementation's

struct X509HttpOps {
  // Null when the download cannot start (an address that is not fetched: not http, no host).
  X509HttpLoad* (*StartCrl)(const X509HttpPeer& peer, const X509HttpCrlJob& job);
  X509HttpLoad* (*StartOcsp)(const X509HttpPeer& peer, const X509HttpOcspJob& job);
  // Ends the download and frees it; an answer not yet sent is never sent.
  void (*Close)(X509HttpLoad* load);
};

// The table of the process (null unregisters); the table must outlive its use.
void X509HttpRegister(const X509HttpOps* ops);
const X509HttpOps* X509HttpRegistered();

// The X509_IE_CRL_ETAG field (HTTP_S_MSG_ETAG): Weak, Any, then the tag with a closing zero.
inline std::string X509EtagField(int32_t weak, int32_t any, const std::string& tag) {
  std::string field(8, '\0');
  memcpy(field.data(), &weak, 4);
  memcpy(field.data() + 4, &any, 4);
  field += tag;
  field += '\0';
  return field;
}
