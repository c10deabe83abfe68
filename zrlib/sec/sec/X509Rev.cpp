// The revocation registry module, its checks, and the CRL and OCSP primitives.
#include "zrlib/sec/sec/X509Rev.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zrlib/bus/strm/StrmTypes.h"

// Keeps the CRLs loaded for each CA's distribution points and answers revocation checks from them,
// asking the manager for what is missing. X509RevCrlCheck walks a certificate's CRL addresses
// through OnCrlUrl under the shared lock, judges by the newest loaded CRL, and otherwise sends a
// check request and reports pending. The OCSP checks hold no answers and pass each query on by
// message. The X509Rev setters change the registry under the exclusive lock and do nothing before
// RegistryInit or after RegistryStop. The remaining functions parse, verify and query CRLs and
// OCSP data without touching the registry.
struct X509RevDp {
  std::string Url;
  KER_T_TIME_STAMP LastUpdate = 0;
  KER_T_TIME_STAMP Expiry = 0;  // the latest notAfter of the certificates that use it
  X509_CRL* Crl = nullptr;      // one reference
};

// A point's CRL reference is a raw pointer that no destructor releases, so FreePoints must run
// before a CA is erased or the registry destroyed. The unique_ptr keeps a point's address the same
// when the vector grows.
struct X509RevCa {
  int32_t Id = 0;
  std::vector<std::unique_ptr<X509RevDp>> Points;
};

// MngHandle is atomic and is read and written without the lock. Pointers found through Cas hold
// only while the lock is held, because a writer may erase the CA or the point as soon as it is
// free.
struct X509RevRegistry {
  std::atomic<KER_T_HANDLE> MngHandle{0};
  std::shared_mutex Lock;  // shared for checks, exclusive for each change; guards Cas
  std::map<int32_t, X509RevCa> Cas;
};

namespace {

std::atomic<X509RevRegistry*> g_registry{nullptr};
// Pre-decremented for each system query, so the first id handed out is -2, then -3.
std::atomic<int32_t> g_systemQueryId{-1};

void FreePoints(X509RevCa* ca) {
  for (auto& dp : ca->Points) X509_CRL_free(dp->Crl);
  ca->Points.clear();
}

X509RevDp* FindDp(X509RevCa* ca, const char* url, size_t length) {
  if (!ca) return nullptr;
  for (auto& dp : ca->Points)
    if (dp->Url.size() == length && strncasecmp(dp->Url.c_str(), url, length) == 0) return dp.get();
  return nullptr;
}

X509RevCa* FindCa(X509RevRegistry* r, int32_t caId) {
  auto it = r->Cas.find(caId);
  return it == r->Cas.end() ? nullptr : &it->second;
}

// Builds the registry in place in the block the kernel sized with RegistrySize, which is why
// RegistryStop calls the destructor by hand and does not delete.
void RegistryInit(void* context, void*) {
  g_registry.store(new (context) X509RevRegistry());
}

void RegistryStop(void* context) {
  auto* r = static_cast<X509RevRegistry*>(context);
  // Cleared before anything is freed, so that calls starting from here on find no registry and
  // return early.
  g_registry.store(nullptr);
  for (auto& [id, ca] : r->Cas) FreePoints(&ca);
  r->~X509RevRegistry();
}

uint32_t RegistrySize() {
  return sizeof(X509RevRegistry);
}

// Takes over the message in both cases: sent when a manager handle is set, released when it is 0.
// Callers must not touch it afterwards.
void SendToMng(KerMess* m) {
  KER_T_HANDLE mng = X509RevMngHandle();
  if (!mng) {
    KerMessRelease(m);
    return;
  }
  KerMessSend(m, mng);
}

void AddCertIe(KerMess** m, int32_t ieId, X509* certificate) {
  ApiNetOpenSslX509AppendIe(certificate, m, ieId);
}

// The message pointer is passed by address to each add call, so only the final m may be returned.
// The address arrives with a length and KerMessAddStr takes a plain C string, hence the copy in
// text.
KerMess* CrlLoadMess(uint16_t id, int32_t caId, const char* url, int length, KER_T_TIME_STAMP notAfter) {
  KerMess* m = X509MngMessAlloc(id, 64 + uint32_t(length));
  KerMessAddIe(&m, &caId, X509_IE_CERT_ID, sizeof caId);
  std::string text(url, size_t(length));
  KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, text.c_str());
  KerMessAddIe(&m, &notAfter, X509_IE_CERT_NOT_AFTER, sizeof notAfter);
  return m;
}

// Falls back to the present time when notAfter can't be read, so the value compared with a point's
// Expiry is a real time and not 0.
KER_T_TIME_STAMP NotAfterOrNow(X509* certificate) {
  KER_T_TIME_STAMP notAfter = 0;
  if (!ApiNetOpenSslX509NotAfter(certificate, &notAfter)) KerClockNow(&notAfter);
  return notAfter;
}

// State carried through one walk over a certificate's CRL addresses. Chosen is borrowed from the
// registry without a reference of its own, so it may be used only under the lock that covered the
// walk. Any separates a certificate without addresses from one whose CRLs are not loaded yet.
struct CrlWalk {
  X509RevCa* Ca;
  int32_t CaId;
  KER_T_TIME_STAMP NotAfter;
  bool Any = false;
  X509_CRL* Chosen = nullptr;
  KER_T_TIME_STAMP ChosenUpdate = 0;
  std::vector<std::string> Urls;
};

int OnCrlUrl(const char* url, int length, void* user) {
  auto* w = static_cast<CrlWalk*>(user);
  w->Any = true;
  w->Urls.emplace_back(url, size_t(length));
  X509RevDp* dp = FindDp(w->Ca, url, size_t(length));
  // An address the registry doesn't know is requested for loading and can't supply a CRL in this
  // walk. With an unknown CA, w->Ca is null and every address takes this path.
  if (!dp) {
    SendToMng(CrlLoadMess(X509_MNG_MESS_CRL_LOAD_REQ, w->CaId, url, length, w->NotAfter));
    return 1;
  }
  // Picks the CRL with the latest LastUpdate; on a tie the earlier address stays. With updates 10,
  // 30 and 20 the second is chosen. Testing Chosen first lets a CRL whose LastUpdate is 0 be taken
  // too.
  if (dp->Crl && (!w->Chosen || dp->LastUpdate > w->ChosenUpdate)) {
    w->Chosen = dp->Crl;
    w->ChosenUpdate = dp->LastUpdate;
  }
  // This certificate outlives those recorded for the point, so the manager is told the later end.
  // With Expiry 100 and NotAfter 200 a refresh goes out; with 200 and 200 none does.
  if (dp->Expiry < w->NotAfter)
    SendToMng(CrlLoadMess(X509_MNG_MESS_CRL_REFRESH, w->CaId, url, length, w->NotAfter));
  return 1;
}

int OnOcspUrl(const char* url, int length, void* user) {
  std::string text(url, size_t(length));
  KerMessAddStr(static_cast<KerMess**>(user), X509_IE_OSCP_URL, text.c_str());
  return 1;
}

KerMess* OcspRequest(int32_t id, X509* certificate) {
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_OCSP_CHECK_REQ, 2048);
  KerMessAddIe(&m, &id, X509_IE_CERT_ID, sizeof id);
  AddCertIe(&m, X509_IE_CERT, certificate);
  return m;
}

}  // namespace

void X509RevRegistryModuleDesc(KerModuleDesc* desc) {
  KerModuleDescInit(desc);
  desc->Size = RegistrySize;
  desc->Init = RegistryInit;
  desc->Stop = RegistryStop;
}

X509RevRegistry* X509RevRegistryGet() {
  return g_registry.load();
}

KER_T_HANDLE X509RevMngHandle() {
  X509RevRegistry* r = g_registry.load();
  return r ? r->MngHandle.load() : 0;
}

void X509RevSetMngHandle(KER_T_HANDLE handle) {
  if (X509RevRegistry* r = g_registry.load()) r->MngHandle.store(handle);
}

// Adding a CA that is already present keeps its points and CRLs, since operator[] creates an entry
// only when there is none.
void X509RevCaAdd(int32_t caId) {
  X509RevRegistry* r = g_registry.load();
  if (!r) return;
  std::unique_lock<std::shared_mutex> guard(r->Lock);
  r->Cas[caId].Id = caId;
}

void X509RevCaRemove(int32_t caId) {
  X509RevRegistry* r = g_registry.load();
  if (!r) return;
  std::unique_lock<std::shared_mutex> guard(r->Lock);
  auto it = r->Cas.find(caId);
  if (it == r->Cas.end()) return;
  FreePoints(&it->second);
  r->Cas.erase(it);
}

void X509RevDpAdd(int32_t caId, const char* url) {
  X509RevRegistry* r = g_registry.load();
  if (!r || !url) return;
  std::unique_lock<std::shared_mutex> guard(r->Lock);
  X509RevCa* ca = FindCa(r, caId);
  // The CA must have been added first; an unknown one is ignored. An address that is already
  // present is left as it is, with its CRL and expiry.
  if (!ca || FindDp(ca, url, strlen(url))) return;
  auto dp = std::make_unique<X509RevDp>();
  dp->Url = url;
  ca->Points.push_back(std::move(dp));
}

void X509RevDpRemove(int32_t caId, const char* url) {
  X509RevRegistry* r = g_registry.load();
  if (!r || !url) return;
  std::unique_lock<std::shared_mutex> guard(r->Lock);
  X509RevCa* ca = FindCa(r, caId);
  X509RevDp* dp = FindDp(ca, url, strlen(url));
  if (!dp) return;
  // The CRL goes first, while dp is still valid; erasing the vector element deletes the point
  // itself.
  X509_CRL_free(dp->Crl);
  for (auto it = ca->Points.begin(); it != ca->Points.end(); ++it)
    if (it->get() == dp) {
      ca->Points.erase(it);
      break;
    }
}

void X509RevDpSetCrl(int32_t caId, const char* url, X509_CRL* crl, KER_T_TIME_STAMP lastUpdate) {
  X509RevRegistry* r = g_registry.load();
  if (!r || !url) return;
  std::unique_lock<std::shared_mutex> guard(r->Lock);
  X509RevDp* dp = FindDp(FindCa(r, caId), url, strlen(url));
  if (!dp) return;
  // The new reference is taken before the old one is dropped, so setting the CRL that is already
  // stored can't free it in between. The caller keeps its own reference, and a null crl just
  // clears the point.
  if (crl) X509_CRL_up_ref(crl);
  X509_CRL_free(dp->Crl);
  dp->Crl = crl;
  dp->LastUpdate = lastUpdate;
}

void X509RevDpSetExpiry(int32_t caId, const char* url, KER_T_TIME_STAMP expiry) {
  X509RevRegistry* r = g_registry.load();
  if (!r || !url) return;
  std::unique_lock<std::shared_mutex> guard(r->Lock);
  if (X509RevDp* dp = FindDp(FindCa(r, caId), url, strlen(url))) dp->Expiry = expiry;
}

KerMess* X509MngMessAlloc(uint16_t id, uint32_t room) {
  return KerMessNew(KER_MESS_GROUP_X509_MNG, id, room);
}

X509_E_CHECK_RESULT X509RevCrlCheck(X509* certificate, int32_t caId, const void* copyIe) {
  X509RevRegistry* r = g_registry.load();
  if (!r || !certificate) return X509_E_CHECK_RESULT_NONE;
  CrlWalk walk;
  walk.CaId = caId;
  // Worked out before the lock is taken, as the walk compares it with each known point's Expiry.
  walk.NotAfter = NotAfterOrNow(certificate);
  X509_E_CHECK_RESULT result;
  {
    std::shared_lock<std::shared_mutex> guard(r->Lock);
    walk.Ca = FindCa(r, caId);
    ApiNetOpenSslX509ForEachCrlUrl(certificate, OnCrlUrl, &walk);
    // The chosen CRL is read only while the lock keeps its distribution point.
    if (walk.Chosen)
      result = X509CrlIsGood(walk.Chosen, certificate) ? X509_E_CHECK_RESULT_OK : X509_E_CHECK_RESULT_REVOKED;
    else if (!walk.Any)
      result = X509_E_CHECK_RESULT_CRL_NO_DIST_POINT;
    else
      result = X509_E_CHECK_RESULT_PENDING;
  }
  if (result != X509_E_CHECK_RESULT_PENDING) return result;
  // Reached only when the certificate has addresses but no CRL is loaded for them. The request
  // carries all of the addresses, known and unknown, and is built from the walk's own copies after
  // the lock is released.
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_CRL_CHECK_REQ, 2048);
  KerMessAddIe(&m, &caId, X509_IE_CERT_ID, sizeof caId);
  AddCertIe(&m, X509_IE_CERT, certificate);
  if (copyIe) KerMessAddIeCopy(&m, copyIe);
  for (const std::string& url : walk.Urls) KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, url.c_str());
  SendToMng(m);
  return X509_E_CHECK_RESULT_PENDING;
}

X509_E_CHECK_RESULT X509RevOcspCheck(X509* certificate, int32_t caId) {
  if (!certificate) return X509_E_CHECK_RESULT_NONE;
  KerMess* m = OcspRequest(caId, certificate);
  // Counted before the walk so that only addresses added by OnOcspUrl count; an unchanged number
  // means the certificate names no responder.
  uint32_t before = KerMessCountIe(m, X509_IE_OSCP_URL);
  ApiNetOpenSslX509ForEachOcspUrl(certificate, OnOcspUrl, &m);
  if (KerMessCountIe(m, X509_IE_OSCP_URL) == before) {
    KerMessRelease(m);
    return X509_E_CHECK_RESULT_OCSP_NO_URL;
  }
  SendToMng(m);
  return X509_E_CHECK_RESULT_PENDING;
}

X509_E_CHECK_RESULT X509RevSystemOcspCheck(X509* certificate, STACK_OF(X509) * chain, int issuerIndex) {
  if (!certificate) return X509_E_CHECK_RESULT_NONE;
  KerMess* m = OcspRequest(0, certificate);
  ApiNetOpenSslX509ForEachOcspUrl(certificate, OnOcspUrl, &m);
  if (KerMessCountIe(m, X509_IE_OSCP_URL) == 0) {
    KerMessRelease(m);
    return X509_E_CHECK_RESULT_OCSP_NO_URL;
  }
  // The query id replaces the CA id: a negative number of the process's own.
  int32_t id = --g_systemQueryId;
  // Written over the placeholder 0 from OcspRequest. The element is looked up again here because
  // the add calls may have replaced the message.
  memcpy(KerMessFindIe(m, X509_IE_CERT_ID), &id, sizeof id);
  for (int i = issuerIndex; chain && i >= 0 && i < sk_X509_num(chain); ++i)
    AddCertIe(&m, X509_IE_CERT_ISSUER, sk_X509_value(chain, i));
  SendToMng(m);
  return X509_E_CHECK_RESULT_PENDING;
}

int X509RevChainSignaturesOk(STACK_OF(X509) * chain) {
  int n = chain ? sk_X509_num(chain) : 0;
  if (n == 0) return 0;
  // For leaf, intermediate and root this checks the leaf against the intermediate, the
  // intermediate against the root, and the root against itself. A null or empty chain has already
  // failed.
  for (int i = 0; i < n; ++i) {
    X509* subject = sk_X509_value(chain, i);
    X509* issuer = i + 1 < n ? sk_X509_value(chain, i + 1) : nullptr;
    if (!issuer) {
      // The top of the chain: a self-signed anchor must carry its own valid signature; another top
      // (a partial chain) is an anchor the store holds.
      if (X509_check_issued(subject, subject) != X509_V_OK) break;
      issuer = subject;
    }
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    // Both tests are needed: the names and key identifiers must match, and the signature must
    // verify with the issuer's key. OpenSSL's queued errors are cleared so that a later call on
    // this thread doesn't report them.
    if (X509_check_issued(issuer, subject) != X509_V_OK || !key || X509_verify(subject, key) != 1) {
      ERR_clear_error();
      return 0;
    }
  }
  return 1;
}

// ---- CRLs ----

X509_CRL* X509CrlFromBytes(const void* bytes, size_t length) {
  // BIO_new_mem_buf takes an int length, which sets the upper limit.
  if (!bytes || length == 0 || length > size_t(INT_MAX)) return nullptr;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(length));
  if (!crl) {
    // Not DER, so PEM is tried from the start of bytes; p belongs to the DER parser, which may
    // have moved it.
    BIO* bio = BIO_new_mem_buf(bytes, int(length));
    if (bio) crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  // Clears the errors of the failed DER attempt even when PEM then succeeded.
  ERR_clear_error();
  return crl;
}

void X509CrlUpRef(X509_CRL* crl) {
  if (crl) X509_CRL_up_ref(crl);
}
void X509CrlFree(X509_CRL* crl) {
  X509_CRL_free(crl);
}
KER_T_TIME_STAMP X509CrlLastUpdate(X509_CRL* crl) {
  return crl ? ApiNetOpenSslTimeFromAsn1(X509_CRL_get0_lastUpdate(crl)) : 0;
}
KER_T_TIME_STAMP X509CrlNextUpdate(X509_CRL* crl) {
  return crl ? ApiNetOpenSslTimeFromAsn1(X509_CRL_get0_nextUpdate(crl)) : 0;
}

// Gives -1 for a null CRL, a missing number and one that doesn't fit in 64 bits.
int64_t X509CrlNumber(X509_CRL* crl) {
  if (!crl) return -1;
  auto* number = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
  int64_t value = -1;
  if (!number || ASN1_INTEGER_get_int64(&value, number) != 1) value = -1;
  ASN1_INTEGER_free(number);
  return value;
}

int X509CrlVerify(X509_CRL* crl, X509* ca) {
  static const int kAcceptedCritical[] = {NID_issuer_alt_name,
                                          NID_crl_number,
                                          NID_authority_key_identifier,
                                          NID_delta_crl,
                                          NID_issuing_distribution_point,
                                          NID_freshest_crl};
  if (!crl || !ca) return 0;
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(ca)) != 0) return 0;
  EVP_PKEY* key = X509_get0_pubkey(ca);
  if (!key || X509_CRL_verify(crl, key) != 1) {
    ERR_clear_error();
    return 0;
  }
  for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
    X509_EXTENSION* extension = X509_CRL_get_ext(crl, i);
    // Extensions that aren't critical may be ignored. A critical one outside the list rejects the
    // whole CRL, since its meaning could change how the entries must be read.
    if (!X509_EXTENSION_get_critical(extension)) continue;
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
    bool accepted = false;
    for (int known : kAcceptedCritical) accepted = accepted || nid == known;
    if (!accepted) return 0;
  }
  // Puts the revoked entries in serial number order for lookups. It comes last, after the
  // signature was checked on the list as received.
  X509_CRL_sort(crl);
  return 1;
}

int X509CrlIsGood(X509_CRL* crl, X509* certificate) {
  X509_REVOKED* entry = nullptr;
  // A certificate that isn't listed is good. A listed one is good only when its reason is
  // removeFromCRL; any other reason, or none, means revoked.
  if (X509_CRL_get0_by_cert(crl, &entry, certificate) == 0 || !entry) return 1;
  auto* reason =
      static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
  int good = reason && ASN1_ENUMERATED_get(reason) == CRL_REASON_REMOVE_FROM_CRL;
  ASN1_ENUMERATED_free(reason);
  return good;
}

// ---- OCSP ----

X509CaTrust* X509CaTrustNew(X509* ca) {
  if (!ca) return nullptr;
  auto* trust = new (std::nothrow) X509CaTrust{};
  if (!trust) return nullptr;
  X509_up_ref(ca);
  trust->Ca = ca;
  trust->Stack = sk_X509_new_null();
  trust->Store = X509_STORE_new();
  // Ca, Stack and Store each hold a reference of their own. The struct starts zeroed, so
  // X509CaTrustFree can undo a half-built one.
  if (!trust->Stack || !trust->Store || !X509_add_cert(trust->Stack, ca, X509_ADD_FLAG_UP_REF) ||
      X509_STORE_add_cert(trust->Store, ca) != 1) {
    X509CaTrustFree(trust);
    return nullptr;
  }
  return trust;
}

void X509CaTrustFree(X509CaTrust* trust) {
  if (!trust) return;
  X509_free(trust->Ca);
  sk_X509_pop_free(trust->Stack, X509_free);
  X509_STORE_free(trust->Store);
  delete trust;
}

int X509CaTrustAdd(X509CaTrust* trust, X509* certificate) {
  // Goes into the store only; Stack keeps just the CA.
  return trust && certificate && X509_STORE_add_cert(trust->Store, certificate) == 1 ? 1 : 0;
}

X509OcspQuery* X509OcspQueryNew(X509CaTrust* trust, X509* certificate) {
  if (!trust || !certificate) return nullptr;
  auto* query = new (std::nothrow) X509OcspQuery{};
  if (!query) return nullptr;
  query->Request = OCSP_REQUEST_new();
  // The id is built from the issuer's name and key and the certificate's serial number, so trust
  // must hold the CA that issued the certificate.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), certificate, trust->Ca);
  if (!query->Request || !id || !OCSP_request_add0_id(query->Request, id)) {
    // The request hasn't taken the id over yet, so it is freed separately. After the add succeeds,
    // freeing the request frees it too.
    OCSP_CERTID_free(id);
    X509OcspQueryFree(query);
    return nullptr;
  }
  query->Id = id;
  // A null value with length -1 makes OpenSSL generate a random nonce.
  if (OCSP_request_add1_nonce(query->Request, nullptr, -1) != 1) {
    X509OcspQueryFree(query);
    return nullptr;
  }
  return query;
}

void X509OcspQueryFree(X509OcspQuery* query) {
  if (!query) return;
  OCSP_REQUEST_free(query->Request);
  delete query;
}

size_t X509OcspQueryToDer(X509OcspQuery* query, uint8_t** out) {
  *out = nullptr;
  if (!query) return 0;
  // With *out null, OpenSSL allocates the buffer itself.
  int length = i2d_OCSP_REQUEST(query->Request, out);
  return length > 0 ? size_t(length) : 0;
}

int X509OcspResponseCheck(X509CaTrust* trust, X509OcspQuery* query, const void* der, size_t length) {
  if (!trust || !query || !der || length == 0 || length > size_t(LONG_MAX)) return 2;
  const unsigned char* p = static_cast<const unsigned char*>(der);
  OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &p, long(length));
  OCSP_BASICRESP* basic = nullptr;
  int answer = 2;
  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  // The tests run in order and any failure leaves the answer at 2. A nonce that differs is
  // refused, while a response without one passes. The validity test allows no clock tolerance and,
  // with -1, sets no limit on age.
  if (response && OCSP_response_status(response) == OCSP_RESPONSE_STATUS_SUCCESSFUL &&
      (basic = OCSP_response_get1_basic(response)) != nullptr &&
      OCSP_basic_verify(basic, trust->Stack, trust->Store, 0) == 1 &&
      OCSP_check_nonce(query->Request, basic) != 0 &&
      OCSP_resp_find_status(basic, query->Id, &status, &reason, &revoked, &thisUpdate, &nextUpdate) == 1 &&
      OCSP_check_validity(thisUpdate, nextUpdate, 0, -1) == 1) {
    answer = status == V_OCSP_CERTSTATUS_GOOD ? 0 : status == V_OCSP_CERTSTATUS_REVOKED ? 1 : 2;
  }
  // The time pointers from OCSP_resp_find_status point into basic, so they are not freed
  // separately.
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(response);
  ERR_clear_error();
  return answer;
}
