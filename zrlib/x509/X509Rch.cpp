// The revocation manager (first form): every check is answered as unavailable.
#include "zrlib/x509/X509Rch.h"

#include "zrlib/sec/X509Rev.h"
#include "zrlib/x509/X509Types.h"

// Answers each CRL or OCSP check request at once with that check's "unavailable" result, looking
// nothing up; the only state is the host's callbacks, copied at creation.
struct X509Rch {
  X509RchHost Host;
};

namespace {

// The answer to a check: the result first, then the request's fields without the addresses.
void AnswerCheck(KerMess* request, uint16_t id, int32_t result) {
  KerMess* out = KerMessNew(KER_MESS_GROUP_X509_MNG, id, request->Len + 64);
  // The builder takes the address of out, so use out afterwards, not an earlier copy of the
  // pointer.
  KerMessAddIe(&out, &result, X509_IE_CHECK_RESULT, 4);
  for (void* ie = KerMessFirstIe(request); ie; ie = KerMessNextIe(request, ie)) {
    int32_t ieId = KerIeHeader(ie)->Type;
    // The issuer, distribution point and OCSP URL are left out; other elements go back unchanged.
    if (ieId == IE_IGNORED || ieId == X509_IE_CERT_ISSUER || ieId == X509_IE_CRL_DIST_POINT || ieId == X509_IE_OSCP_URL) continue;
    KerMessAddIeCopy(&out, ie);
  }
  // A failed send leaves the answer with us, so it is released here.
  if (!KerMessSend(out, request->SrcHandle)) KerMessRelease(out);
}

}  // namespace

X509Rch* X509RchCreate(const X509RchHost& host) {
  return new X509Rch{host};
}

void X509RchDestroy(X509Rch* rch) {
  delete rch;
}

bool X509RchHandle(X509Rch* rch, KerMess* m) {
  switch (m->Id) {
    case X509_MNG_MESS_DB_CRL_GET_ALL_CA_CONF:
      // The hook is optional; the message counts as handled without it.
      if (rch->Host.AllLoaded) rch->Host.AllLoaded(rch->Host.User);
      return true;
    case X509_MNG_MESS_CRL_CHECK_REQ:
      AnswerCheck(m, X509_MNG_MESS_CRL_CHECK_CONF, X509_E_CHECK_RESULT_CRL_UNAVAILABLE);
      return true;
    case X509_MNG_MESS_OCSP_CHECK_REQ:
      AnswerCheck(m, X509_MNG_MESS_OCSP_CHECK_CONF, X509_E_CHECK_RESULT_OCSP_UNAVAILABLE);
      return true;
    default:
      // False tells the caller the message was not handled here.
      return false;
  }
}
