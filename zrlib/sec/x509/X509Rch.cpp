// The revocation manager: one object per CA (negative ids: system OCSP checks) with its CRL
// distribution points, their downloads, refreshes and database rows, the pending checks and the OCSP
// runs. Everything runs on the "X509 Mng" thread, the downloads too (through the registered
// X509HttpOps, whose connections belong to this thread).
#include "zrlib/sec/x509/X509Rch.h"

#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/core/clock/KerClock.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/sec/X509Rev.h"
#include "zrlib/sec/x509/X509DbInternal.h"
#include "zrlib/sec/x509/X509Http.h"
#include "zrlib/sec/x509/X509Types.h"

namespace {

// A CA with an id from 0 up goes from kCaIdle through kGetCaCert and kGetDistPoints to kCaReady,
// and alternates with kCaLoadCrl during downloads. kCaCertModified means that the answer under way
// is outdated and must be asked for again. Negative ids go from kSysInit through kSysWait to
// kCaIdle. OnCrlCheck tests the range from kGetCaCert to kCaCertModified, so the order matters.
enum CaState : int { kCaIdle = 0, kGetCaCert, kGetDistPoints, kCaCertModified, kCaReady, kCaLoadCrl, kSysInit, kSysWait };
// kDpIdle has no usable CRL and kDpReady has one; kPendingLoad waits in the queue of its CA. The
// last two differ in DestroyDp: kTerminated also deletes the database row, while kDeleted means
// the row is already gone.
enum DpState : int { kDpIdle = 0, kPendingLoad, kDpLoadCrl, kDpReady, kTerminated, kDeleted };

// Times count in units of 100 ns, so one second is 10000000.
constexpr uint64_t kSecond = 10000000ULL;
// Serves as the wait after a failed download and as the shortest distance to a next check: 300
// seconds.
constexpr uint64_t kRetryFloor = 300 * kSecond;
constexpr int kMaxFailures = 10;

struct Ca;

// Owned by the Dps list of its CA. LoadQueue and Loading hold plain pointers to it, which
// DestroyDp must clear before the object goes.
struct Dp {
  int State = kDpIdle;
  // The latest expiry among the certificates that use this point. SetExpiry only ever moves it
  // forward.
  uint64_t Expiry = 0;
  Ca* Owner = nullptr;
  std::string Url;
  KerAlarm* ExpiryAlarm = nullptr;
  KerAlarm* NextAlarm = nullptr;
  X509HttpLoad* Load = nullptr;  // the download in progress
  X509_CRL* Crl = nullptr;
  uint8_t Md5[16] = {};
  bool HasMd5 = false;
  uint64_t LastUpdate = 0, NextUpdate = 0;
  std::string Etag;  // the HTTP_S_MSG_ETAG field as received
  std::string LastModified;
  // At most one row request is outstanding. Those wanted meanwhile are counted and merged into a
  // single new one when the answer arrives.
  int GetsOutstanding = 0, GetsWanted = 0;
  int Failures = 0;
  bool CrlLoaded = false;
};

// While it waits in Ca::Checks it holds a reference on Request. Whoever removes it must answer the
// request and then release it.
struct PendingCheck {
  KerMess* Request;
  std::vector<std::string> Urls;
};

// One OCSP check that tries its addresses in turn; Next is the index of the address to try after
// the current one. It holds a reference on Request until EndRun.
struct OcspRun {
  int32_t Id = 0;
  KerMess* Request = nullptr;
  X509* Cert = nullptr;
  X509OcspQuery* Query = nullptr;
  X509HttpLoad* Load = nullptr;  // the query in progress
  std::vector<std::string> Urls;
  size_t Next = 0;
  bool Answered = false;
};

struct Ca {
  int32_t Id = 0;
  int State = kCaIdle;
  X509* Cert = nullptr;
  std::list<std::unique_ptr<Dp>> Dps;
  std::list<PendingCheck> Checks;
  std::deque<Dp*> LoadQueue;
  // A CA downloads one CRL at a time; the other points wait in LoadQueue.
  Dp* Loading = nullptr;
  int32_t RefreshTout = 0;
  X509CaTrust* Trust = nullptr;
  // Checks that arrived before the certificate and issuers of the CA were known, each with its own
  // reference.
  std::list<KerMess*> PendingOcsp;
  std::map<int32_t, std::unique_ptr<OcspRun>> Runs;
  int32_t NextRunId = 1;
  // True while this CA is counted in BusyCount, so that it is counted down once.
  bool Busy = false;
};

bool SameUrl(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

int32_t IntIe(KerMess* m, int32_t id, int32_t absent) {
  int32_t v = absent;
  if (void* ie = KerMessFindIe(m, id)) memcpy(&v, ie, 4);
  return v;
}

// Every text field of this id, in order.
std::vector<std::string> StrIes(KerMess* m, int32_t id) {
  std::vector<std::string> all;
  for (void* ie = KerMessFindIe(m, id); ie; ie = KerMessFindNextIe(m, ie, id)) {
    const char* text = static_cast<const char*>(ie);
    all.emplace_back(text, strnlen(text, size_t(KerIeHeader(ie)->Len)));
  }
  return all;
}

// Takes the full length of the field, zeros included, unlike StrIes. Through present a caller can
// tell an empty field from a missing one.
std::string BytesIe(KerMess* m, int32_t id, bool* present = nullptr) {
  void* ie = KerMessFindIe(m, id);
  if (present) *present = ie != nullptr;
  return ie ? std::string(static_cast<const char*>(ie), size_t(KerIeHeader(ie)->Len)) : std::string();
}

uint64_t Now() {
  KER_T_TIME_STAMP now = 0;
  KerClockNow(&now);
  return now;
}

void Md5Of(const std::string& bytes, uint8_t out[16]) {
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
}

// The answer to a check: the result first, then the request's fields without the addresses.
void AnswerCheck(KerMess* request, int32_t result) {
  // Expects a CRL or an OCSP request; the id of the request picks the confirmation. The request is
  // not released here: a caller that holds a reference does that itself.
  uint16_t id = request->Id == X509_MNG_MESS_CRL_CHECK_REQ ? X509_MNG_MESS_CRL_CHECK_CONF : X509_MNG_MESS_OCSP_CHECK_CONF;
  KerMess* out = KerMessNew(KER_MESS_GROUP_X509_MNG, id, request->Len + 64);
  KerMessAddIe(&out, &result, X509_IE_CHECK_RESULT, 4);
  for (void* ie = KerMessFirstIe(request); ie; ie = KerMessNextIe(request, ie)) {
    int32_t type = KerIeHeader(ie)->Type;
    if (type == IE_IGNORED || type == X509_IE_CERT_ISSUER || type == X509_IE_CRL_DIST_POINT || type == X509_IE_OSCP_URL)
      continue;
    KerMessAddIeCopy(&out, ie);
  }
  KerMessSend(out, request->SrcHandle);  // released by the kernel when the requester is gone
}

// Ends a download (its answer arrived, or it is no longer wanted).
void CloseLoad(X509HttpLoad** load) {
  if (!*load) return;
  if (const X509HttpOps* ops = X509HttpRegistered()) ops->Close(*load);
  *load = nullptr;
}

}  // namespace

struct X509Rch {
  X509RchHost Host;
  std::map<int32_t, std::unique_ptr<Ca>> Cas;
  // CAs from the first list that are still fetching their certificate or their points.
  int BusyCount = 0;
  // Before the list has arrived BusyCount is 0 as well, which must not be taken for "everything
  // loaded".
  bool AllCaConfHandled = false;
  bool AllLoadedReported = false;
  bool NoHttpLogged = false;

  // ---- downloads ----
  const X509HttpOps* Http() {
    const X509HttpOps* ops = X509HttpRegistered();
    if (!ops && !NoHttpLogged) {
      NoHttpLogged = true;
      KerLogText(1, "X509 Mng: no HTTP client is registered: CRLs and OCSP answers cannot be fetched\n");
    }
    return ops;
  }
  X509HttpPeer Peer() const { return X509HttpPeer{Host.Self, Host.Rm}; }

  // ---- database requests ----
  KerMess* New(uint16_t id, uint32_t room = 256) { return KerMessNew(KER_MESS_GROUP_X509_MNG, id, room); }
  void ToDb(KerMess* m) {
    KerMessSendFrom(m, Host.Db, Host.Self);
  }
  // Begins or restarts the loading of a CA. The answer comes back as GET_CERT_CONF and is handled
  // in OnCaCert.
  void AskCaCert(Ca* ca) {
    X509_free(ca->Cert);
    ca->Cert = nullptr;
    KerMess* m = New(X509_MNG_MESS_GET_CERT_REQ);
    KerMessAddIe(&m, &ca->Id, X509_IE_CERT_ID, 4);
    ToDb(m);
    ca->State = kGetCaCert;
  }
  void AskDpRow(Dp* dp) {
    if (dp->GetsOutstanding > 0) {
      ++dp->GetsWanted;
      return;
    }
    dp->GetsOutstanding = 1;
    KerMess* m = New(X509_MNG_MESS_DB_CRL_DP_GET_REQ, 512);
    KerMessAddIe(&m, &dp->Owner->Id, X509_IE_CERT_ID, 4);
    KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, dp->Url.c_str());
    // The digest of the held CRL tells the database which one this point already has.
    if (dp->HasMd5) KerMessAddIe(&m, dp->Md5, X509_IE_CRL_MD5, 16);
    ToDb(m);
  }
  // With data null the CRL bytes are left out, and the message carries the digest, the expiry and
  // the HTTP validators.
  void UpdateDpRow(Dp* dp, const std::string* data) {
    KerMess* m = New(X509_MNG_MESS_DB_CRL_DP_UPDATE_REQ, uint32_t(1024 + (data ? data->size() : 0)));
    KerMessAddIe(&m, &dp->Owner->Id, X509_IE_CERT_ID, 4);
    KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, dp->Url.c_str());
    if (dp->HasMd5) KerMessAddIe(&m, dp->Md5, X509_IE_CRL_MD5, 16);
    KerMessAddIe(&m, &dp->Expiry, X509_IE_CERT_NOT_AFTER, 8);
    if (!dp->Etag.empty()) KerMessAddIe(&m, dp->Etag.data(), X509_IE_CRL_ETAG, uint32_t(dp->Etag.size()));
    if (!dp->LastModified.empty()) KerMessAddStr(&m, X509_IE_CRL_LAST_MODIFIED, dp->LastModified.c_str());
    if (data) KerMessAddIe(&m, data->data(), X509_IE_CRL_DATA, uint32_t(data->size()));
    ToDb(m);
  }

  // ---- alarms ----
  KerAlarm* Arm(KerAlarm* old, uint64_t due, uint16_t id, Dp* dp) {
    // The old alarm goes first, so a point has at most one of each kind. The message names the CA
    // and the address instead of a pointer, so one that arrives after the point is gone finds
    // nothing in OnAlarm.
    KerAlarmDestroy(old);
    KerAlarmSpec spec{};
    spec.Flags = KER_ALARM_POST;
    spec.Owner = Host.Self;
    spec.Message = New(id, 512);
    KerMessAddIe(&spec.Message, &dp->Owner->Id, X509_IE_CERT_ID, 4);
    KerMessAddStr(&spec.Message, X509_IE_CRL_DIST_POINT, dp->Url.c_str());
    KerAlarm* a = KerAlarmCreate(&spec);
    if (a) KerAlarmSetTime(a, due);
    return a;
  }
  void SetExpiry(Dp* dp, uint64_t expiry) {
    // An earlier or equal time changes nothing. This also covers callers that pass 0 because their
    // message had no expiry field.
    if (expiry <= dp->Expiry) return;
    dp->Expiry = expiry;
    X509RevDpSetExpiry(dp->Owner->Id, dp->Url.c_str(), expiry);
    dp->ExpiryAlarm = Arm(dp->ExpiryAlarm, expiry, X509_MNG_MESS_CRL_DP_CERT_EXPIRY_ALARM, dp);
  }
  // An explicit wait comes first, then the refresh time of the CA, then the CRL's own next update
  // plus 60 seconds. Without any of these no alarm is set.
  void NextCheck(Dp* dp, uint64_t seconds = 0) {
    const uint64_t now = Now();
    uint64_t due = 0;
    if (seconds > 0)
      due = now + seconds * kSecond;
    else if (dp->Owner->RefreshTout > 0)
      due = now + uint64_t(dp->Owner->RefreshTout) * kSecond;
    else if (dp->CrlLoaded)
      due = dp->NextUpdate + 60 * kSecond;
    if (!due) return;
    // A refresh time of 60 seconds becomes 300, and a CRL whose next update has already passed is
    // tried again in 300 seconds instead of at once.
    if (due < now + kRetryFloor) due = now + kRetryFloor;
    dp->NextAlarm = Arm(dp->NextAlarm, due, X509_MNG_MESS_CRL_DP_NEXT_CHECK_ALARM, dp);
  }

  // ---- CA objects ----
  Ca* FindCa(int32_t id) {
    auto it = Cas.find(id);
    return it == Cas.end() ? nullptr : it->second.get();
  }
  Ca* MakeCa(int32_t id) {
    auto ca = std::make_unique<Ca>();
    ca->Id = id;
    // Negative ids are not entered in the registry and skip the database: they take their
    // certificates from the request.
    ca->State = id >= 0 ? kCaIdle : kSysInit;
    if (id >= 0) X509RevCaAdd(id);
    Ca* raw = ca.get();
    Cas[id] = std::move(ca);
    return raw;
  }
  void Uncount(Ca* ca) {
    // Called when a CA becomes ready and when it is dropped. A CA without a certificate is thus
    // counted out too and does not hold up the start-up.
    if (!ca->Busy) return;
    ca->Busy = false;
    --BusyCount;
    ReportIfLoaded();
  }
  void ReportIfLoaded() {
    if (AllCaConfHandled && BusyCount == 0 && !AllLoadedReported) {
      // Set before the callback, so that the report is made once.
      AllLoadedReported = true;
      if (Host.AllLoaded) Host.AllLoaded(Host.User);
    }
  }
  // Drops everything a CA holds; its pending requests are answered as unavailable.
  void Clear(Ca* ca, bool keepRegistry) {
    while (!ca->Dps.empty()) DestroyDp(ca->Dps.front().get(), false);
    // The points were removed with startNext false, which leaves the waiting checks in place to be
    // answered here.
    for (PendingCheck& c : ca->Checks) {
      AnswerCheck(c.Request, X509_E_CHECK_RESULT_CRL_UNAVAILABLE);
      KerMessRelease(c.Request);
    }
    ca->Checks.clear();
    for (KerMess* m : ca->PendingOcsp) {
      AnswerCheck(m, X509_E_CHECK_RESULT_OCSP_UNAVAILABLE);
      KerMessRelease(m);
    }
    ca->PendingOcsp.clear();
    while (!ca->Runs.empty()) EndRun(ca, ca->Runs.begin()->second.get());
    X509CaTrustFree(ca->Trust);
    ca->Trust = nullptr;
    X509_free(ca->Cert);
    ca->Cert = nullptr;
    // On a reload after a changed certificate the id stays registered, since the same CA object
    // goes on.
    if (!keepRegistry && ca->Id >= 0) X509RevCaRemove(ca->Id);
  }
  // Handlers end a CA by setting kCaIdle; this then removes it. It is counted out first, and after
  // the erase the pointer is no longer valid.
  void DestroyIfIdle(Ca* ca) {
    if (!ca || ca->State != kCaIdle) return;
    Uncount(ca);
    Clear(ca, false);
    Cas.erase(ca->Id);
  }

  // ---- distribution points ----
  Dp* FindDp(Ca* ca, const std::string& url) {
    for (auto& dp : ca->Dps)
      if (SameUrl(dp->Url, url)) return dp.get();
    return nullptr;
  }
  Dp* FindOrMakeDp(Ca* ca, const std::string& url) {
    if (Dp* dp = FindDp(ca, url)) return dp;
    auto dp = std::make_unique<Dp>();
    dp->Owner = ca;
    dp->Url = url;
    X509RevDpAdd(ca->Id, url.c_str());
    ca->Dps.push_back(std::move(dp));
    return ca->Dps.back().get();
  }
  void ScheduleLoad(Dp* dp, bool fromAlarm) {
    // A point that holds a CRL is loaded again only by its alarm; a check uses the CRL it has.
    // Points already queued or loading are left alone, so none is queued twice.
    if (!(dp->State == kDpIdle || (fromAlarm && dp->State == kDpReady))) return;
    dp->State = kPendingLoad;
    dp->Owner->LoadQueue.push_back(dp);
    StartLoads(dp->Owner);
  }
  // Does nothing until the CA is ready, so points queued earlier wait for OnCaPoints. The first
  // download that starts sets kCaLoadCrl and returns; EndLoad comes back here for the next one.
  void StartLoads(Ca* ca) {
    if (ca->State != kCaReady || ca->Loading) return;
    while (!ca->LoadQueue.empty()) {
      Dp* dp = ca->LoadQueue.front();
      ca->LoadQueue.pop_front();
      // The state may have changed since the point was queued.
      if (dp->State != kPendingLoad) continue;
      const X509HttpOps* ops = Http();
      // The validators of the held CRL go along, so the server can answer that nothing has
      // changed.
      X509HttpCrlJob job{ca->Id, dp->Url, dp->Etag, dp->LastModified};
      dp->Load = ops ? ops->StartCrl(Peer(), job) : nullptr;
      if (!dp->Load) {
        // Not an address that is fetched (http only): this point can never load.
        dp->State = dp->CrlLoaded ? kDpReady : kDpIdle;
        DropUrlFromChecks(ca, dp->Url);
        continue;
      }
      dp->State = kDpLoadCrl;
      ca->Loading = dp;
      ca->State = kCaLoadCrl;
      return;
    }
    // The queue is used up and nothing is loading, so waiting checks have nothing more to wait
    // for.
    AnswerChecksFromCrls(ca);
  }
  // A check that names A and B goes on waiting for B when A fails. When B fails too, its list is
  // empty and it is answered as unavailable.
  void DropUrlFromChecks(Ca* ca, const std::string& url) {
    for (auto it = ca->Checks.begin(); it != ca->Checks.end();) {
      auto& urls = it->Urls;
      for (auto u = urls.begin(); u != urls.end();)
        u = SameUrl(*u, url) ? urls.erase(u) : u + 1;
      if (urls.empty()) {
        AnswerCheck(it->Request, X509_E_CHECK_RESULT_CRL_UNAVAILABLE);
        KerMessRelease(it->Request);
        it = ca->Checks.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The answer of a check from the first of its points that holds a CRL.
  int32_t CheckFromCrls(Ca* ca, KerMess* request, const std::vector<std::string>& urls) {
    X509* cert = ApiNetOpenSslX509FromIe(request, X509_IE_CERT);
    int32_t result = X509_E_CHECK_RESULT_CRL_UNAVAILABLE;
    for (const std::string& url : urls) {
      Dp* dp = FindDp(ca, url);
      // The first address with a CRL decides and later ones are not looked at. Without a
      // certificate in the request the result stays unavailable.
      if (dp && dp->Crl && cert) {
        result = X509CrlIsGood(dp->Crl, cert) ? X509_E_CHECK_RESULT_OK : X509_E_CHECK_RESULT_REVOKED;
        break;
      }
    }
    X509_free(cert);
    return result;
  }
  void AnswerChecksFromCrls(Ca* ca) {
    for (PendingCheck& c : ca->Checks) {
      AnswerCheck(c.Request, CheckFromCrls(ca, c.Request, c.Urls));
      KerMessRelease(c.Request);
    }
    ca->Checks.clear();
  }
  // The caller must have set the final state of the point first. With kDpReady the checks that
  // name it are answered; with another state its address is dropped from them.
  void EndLoad(Ca* ca, Dp* dp) {
    // OnAlarm also calls this for points that are not loading, where there is nothing to end.
    if (ca->Loading != dp) return;
    ca->Loading = nullptr;
    if (ca->State == kCaLoadCrl) ca->State = kCaReady;
    for (auto it = ca->Checks.begin(); it != ca->Checks.end();) {
      bool names = false;
      for (const std::string& u : it->Urls) names = names || SameUrl(u, dp->Url);
      if (names && dp->State == kDpReady) {
        // Only this address is passed, so the point that has just finished decides, not an earlier
        // one in the check's list.
        AnswerCheck(it->Request, CheckFromCrls(ca, it->Request, {dp->Url}));
        KerMessRelease(it->Request);
        it = ca->Checks.erase(it);
      } else {
        ++it;
      }
    }
    if (dp->State != kDpReady) DropUrlFromChecks(ca, dp->Url);
    StartLoads(ca);
  }
  // Frees dp, so the caller must not use it afterwards. With startNext false the checks and the
  // queue are left to the caller, as Clear needs it.
  void DestroyDp(Dp* dp, bool startNext) {
    Ca* ca = dp->Owner;
    if (dp->State == kTerminated) {
      KerMess* m = New(X509_MNG_MESS_DB_CRL_DP_DELETE_REQ, 512);
      KerMessAddIe(&m, &ca->Id, X509_IE_CERT_ID, 4);
      KerMessAddStr(&m, X509_IE_CRL_DIST_POINT, dp->Url.c_str());
      ToDb(m);
    }
    X509RevDpRemove(ca->Id, dp->Url.c_str());
    CloseLoad(&dp->Load);
    KerAlarmDestroy(dp->ExpiryAlarm);
    KerAlarmDestroy(dp->NextAlarm);
    for (auto q = ca->LoadQueue.begin(); q != ca->LoadQueue.end();) q = *q == dp ? ca->LoadQueue.erase(q) : q + 1;
    // Copied because the address is still needed after remove_if has freed the point.
    std::string url = dp->Url;
    bool wasLoading = ca->Loading == dp;
    if (wasLoading) ca->Loading = nullptr;
    X509_CRL_free(dp->Crl);
    ca->Dps.remove_if([&](const std::unique_ptr<Dp>& p) { return p.get() == dp; });
    if (!startNext) return;
    DropUrlFromChecks(ca, url);
    if (wasLoading) {
      if (ca->State == kCaLoadCrl) ca->State = kCaReady;
      StartLoads(ca);
    }
  }
  // Adopts a CRL with the validators it came with: kept, announced to the registry.
  void Adopt(Dp* dp, X509_CRL* crl, const uint8_t md5[16], std::string etag, std::string lastModified) {
    // Takes over the caller's reference on crl and gives up the one on the old CRL.
    X509_CRL_free(dp->Crl);
    dp->Crl = crl;
    memcpy(dp->Md5, md5, 16);
    dp->HasMd5 = true;
    dp->CrlLoaded = true;
    const uint64_t now = Now();
    dp->LastUpdate = X509CrlLastUpdate(crl);
    if (!dp->LastUpdate) dp->LastUpdate = now;
    dp->NextUpdate = X509CrlNextUpdate(crl);
    // A CRL that names no next update counts as current for one day, 86400 seconds.
    if (!dp->NextUpdate) dp->NextUpdate = now + 86400 * kSecond;
    X509RevDpSetCrl(dp->Owner->Id, dp->Url.c_str(), crl, dp->LastUpdate);
    dp->Etag = std::move(etag);
    dp->LastModified = std::move(lastModified);
  }
  // The point's CRL is current: the next check is due in the regular course.
  void Refreshed(Dp* dp) {
    dp->State = kDpReady;
    dp->Failures = 0;
    NextCheck(dp);
  }
  // A sibling point of the CA that holds a CRL with these bytes lends it (one more reference).
  X509_CRL* Borrow(Ca* ca, const uint8_t md5[16]) {
    for (auto& other : ca->Dps)
      if (other->Crl && other->HasMd5 && memcmp(other->Md5, md5, 16) == 0) {
        // Both points free their CRL on their own, so each needs its own reference.
        X509CrlUpRef(other->Crl);
        return other->Crl;
      }
    return nullptr;
  }
  // A CRL from the database replaces the held one only when it is newer: a greater CRL number, or,
  // when neither carries a number, a later lastUpdate.
  static bool Newer(X509_CRL* candidate, X509_CRL* held) {
    if (!held) return true;
    int64_t a = X509CrlNumber(candidate), b = X509CrlNumber(held);
    // A missing number is negative and loses against a real one: 7 replaces 5, 3 replaces a CRL
    // without a number, but one without a number does not replace 5. Equal numbers keep the held
    // CRL.
    if (a >= 0 || b >= 0) return a > b;
    return X509CrlLastUpdate(candidate) > X509CrlLastUpdate(held);
  }

  // The CA's trust: its certificate with the issuers of the message from the cursor on.
  static void Trust(Ca* ca, KerMess* m, void** cursor) {
    // OnCaCert passes a cursor at the start, so every issuer field is added. OnOcspCheck has
    // already taken the first one as the CA certificate, and the rest follow from there.
    X509CaTrustFree(ca->Trust);
    ca->Trust = X509CaTrustNew(ca->Cert);
    while (X509* issuer = ApiNetOpenSslX509NextFromIe(m, cursor, X509_IE_CERT_ISSUER)) {
      X509CaTrustAdd(ca->Trust, issuer);
      X509_free(issuer);
    }
  }

  // ---- messages ----
  void OnDpRow(KerMess* m) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, -1));
    Dp* dp = ca ? FindDp(ca, X509StrIe(m, X509_IE_CRL_DIST_POINT)) : nullptr;
    if (!dp) return;
    dp->GetsOutstanding = 0;
    // Something changed after this answer was asked for, so it may be outdated. It is ignored and
    // the row is asked for again.
    if (dp->GetsWanted > 0) {
      dp->GetsWanted = 0;
      AskDpRow(dp);
      return;
    }
    // A download is queued or running; its result, not this row, settles the CRL of the point.
    if (dp->State == kDpLoadCrl || dp->State == kPendingLoad) return;
    void* validTo = KerMessFindIe(m, X509_IE_CERT_NOT_AFTER);
    // A row without an expiry no longer exists, so the point goes too, without a delete request.
    if (!validTo) {
      dp->State = kDeleted;
      DestroyDp(dp, true);
      return;
    }
    uint64_t expiry = 0;
    memcpy(&expiry, validTo, 8);
    SetExpiry(dp, expiry);
    bool hasData = false;
    std::string data = BytesIe(m, X509_IE_CRL_DATA, &hasData);
    std::string md5 = BytesIe(m, X509_IE_CRL_MD5);
    if (hasData && md5.size() == 16) {
      const auto* digest = reinterpret_cast<const uint8_t*>(md5.data());
      X509_CRL* crl = Borrow(ca, digest);
      if (!crl) crl = X509CrlFromBytes(data.data(), data.size());
      // A stored CRL that cannot be read or does not verify ends the point, and kTerminated makes
      // DestroyDp delete its row.
      if (!crl || (ca->Cert && !X509CrlVerify(crl, ca->Cert))) {
        X509CrlFree(crl);
        dp->State = kTerminated;
        DestroyDp(dp, true);
        return;
      }
      // Either way the reference on crl is used up: Adopt keeps it, the other branch frees it.
      if (Newer(crl, dp->Crl))
        Adopt(dp, crl, digest, BytesIe(m, X509_IE_CRL_ETAG), X509StrIe(m, X509_IE_CRL_LAST_MODIFIED));
      else
        X509CrlFree(crl);
    }
    NextCheck(dp);
    // A CRL from the row makes the point ready without a download. A point still idle after this
    // has none, so its first download is queued.
    if (dp->State == kDpIdle && dp->CrlLoaded) dp->State = kDpReady;
    if (dp->State == kDpIdle) ScheduleLoad(dp, false);
  }

  void OnLoadAnswer(KerMess* m) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, -1));
    Dp* dp = ca ? FindDp(ca, X509StrIe(m, X509_IE_CRL_DIST_POINT)) : nullptr;
    // Drops a late answer for a point that is gone or no longer loading.
    if (!dp || dp->State != kDpLoadCrl) return;
    CloseLoad(&dp->Load);
    // An answer without a result field counts as not reachable.
    switch (IntIe(m, X509_IE_CRL_DP_LOAD_RESULT, X509_E_CRL_DP_LOAD_RESULT_NOT_REACHABLE)) {
      case X509_E_CRL_DP_LOAD_RESULT_NOT_CHANGED:
        Refreshed(dp);
        break;
      case X509_E_CRL_DP_LOAD_RESULT_INVALID_DP:
        dp->State = kTerminated;
        break;
      case X509_E_CRL_DP_LOAD_RESULT_OK:
        OnLoaded(ca, dp, m);
        break;
      default:
        // The count is compared before it is raised: the first ten failures in a row each lead to
        // a retry, and the eleventh ends the point. Refreshed sets the count back to 0.
        if (dp->Failures++ >= kMaxFailures) {
          dp->State = kTerminated;
        } else {
          dp->State = dp->CrlLoaded ? kDpReady : kDpIdle;
          NextCheck(dp, kRetryFloor / kSecond);
        }
        break;
    }
    // Comes before DestroyDp, because it still reads the address and state of the point.
    EndLoad(ca, dp);
    if (dp->State == kTerminated) DestroyDp(dp, true);
  }

  void OnLoaded(Ca* ca, Dp* dp, KerMess* m) {
    std::string body = BytesIe(m, X509_IE_CRL_DATA);
    uint8_t md5[16];
    Md5Of(body, md5);
    // The same bytes as before, so neither parsing nor a database write is needed.
    if (dp->HasMd5 && memcmp(md5, dp->Md5, 16) == 0) {
      Refreshed(dp);
      return;
    }
    X509_CRL* crl = Borrow(ca, md5);
    const bool lent = crl != nullptr;
    if (!lent) {
      crl = X509CrlFromBytes(body.data(), body.size());
      // Without the CA certificate the CRL cannot be verified and is refused like a bad one.
      // OnLoadAnswer then destroys the point.
      if (!crl || !ca->Cert || !X509CrlVerify(crl, ca->Cert)) {
        X509CrlFree(crl);
        dp->Etag.clear();
        dp->LastModified.clear();
        dp->CrlLoaded = false;
        dp->State = kTerminated;
        return;
      }
    }
    Adopt(dp, crl, md5, BytesIe(m, X509_IE_CRL_ETAG), X509StrIe(m, X509_IE_CRL_LAST_MODIFIED));
    // For a CRL lent by a sibling the row gets just the digest, not the bytes.
    UpdateDpRow(dp, lent ? nullptr : &body);
    Refreshed(dp);
  }

  void OnCaCert(KerMess* m) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, -1));
    if (!ca) return;
    // The certificate changed while this answer was on its way, so it is dropped and asked for
    // again.
    if (ca->State == kCaCertModified) {
      AskCaCert(ca);
      return;
    }
    if (ca->State != kGetCaCert) return;
    ca->Cert = ApiNetOpenSslX509FromIe(m, X509_IE_CERT);
    if (!ca->Cert) {
      // Left idle, the object is removed once this message is handled. Its waiting requests are
      // then answered as unavailable.
      ca->State = kCaIdle;
      return;
    }
    X509_S_CA_PROPS props{0, 0};
    if (void* ie = KerMessFindIe(m, X509_IE_CA_PROPS)) memcpy(&props, ie, sizeof props);
    ca->RefreshTout = props.ClrRefreshTout;
    void* cursor = nullptr;
    Trust(ca, m, &cursor);
    KerMess* ask = New(X509_MNG_MESS_DB_CRL_CA_GET_DP_REQ);
    KerMessAddIe(&ask, &ca->Id, X509_IE_CERT_ID, 4);
    ToDb(ask);
    ca->State = kGetDistPoints;
  }

  void OnCaPoints(KerMess* m) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, -1));
    if (!ca) return;
    if (ca->State == kCaCertModified) {
      AskCaCert(ca);
      return;
    }
    if (ca->State != kGetDistPoints) return;
    for (const std::string& url : StrIes(m, X509_IE_CRL_DIST_POINT)) AskDpRow(FindOrMakeDp(ca, url));
    // Set before StartLoads, which does nothing in another state. The rows asked for above have
    // not arrived yet: a CA counts as loaded without waiting for its CRLs.
    ca->State = kCaReady;
    Uncount(ca);
    StartLoads(ca);
    std::list<KerMess*> queued;
    queued.swap(ca->PendingOcsp);
    for (KerMess* q : queued) {
      StartRun(ca, q);
      // StartRun took its own reference, so the one of the queue is given back.
      KerMessRelease(q);
    }
  }

  void OnCertModified(KerMess* m) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, -1));
    if (!ca) return;
    // A request is already on its way. The mark makes its answer start a new one, instead of
    // having two under way.
    if (ca->State == kGetCaCert || ca->State == kGetDistPoints) {
      ca->State = kCaCertModified;
      return;
    }
    if (ca->State != kCaReady && ca->State != kCaLoadCrl) return;
    uint8_t held[20];
    std::string finger = BytesIe(m, X509_IE_CERT_FINGER_PRINT);
    // With the same fingerprint just the properties can have changed, so the points and their CRLs
    // are kept.
    if (ca->Cert && ApiNetOpenSslX509Fingerprint(ca->Cert, held) && finger.size() == 20 &&
        memcmp(finger.data(), held, 20) == 0) {
      // Preset with the current value, so a message without properties changes nothing.
      X509_S_CA_PROPS props{0, ca->RefreshTout};
      if (void* ie = KerMessFindIe(m, X509_IE_CA_PROPS)) memcpy(&props, ie, sizeof props);
      if (props.ClrRefreshTout != ca->RefreshTout) {
        ca->RefreshTout = props.ClrRefreshTout;
        for (auto& dp : ca->Dps) NextCheck(dp.get());
      }
      return;
    }
    // Waiting checks and OCSP runs are answered as unavailable, and the CA starts again from its
    // certificate.
    Clear(ca, true);
    ca->Loading = nullptr;
    ca->LoadQueue.clear();
    AskCaCert(ca);
  }

  void OnCrlCheck(KerMess* m) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, -1));
    if (!ca) {
      AnswerCheck(m, X509_E_CHECK_RESULT_CRL_UNAVAILABLE);
      return;
    }
    PendingCheck check{m, StrIes(m, X509_IE_CRL_DIST_POINT)};
    for (const std::string& url : check.Urls)
      if (Dp* dp = FindDp(ca, url)) ScheduleLoad(dp, false);
    // The loop above may have started a download, which shows here as kCaLoadCrl, so the check
    // waits for it. If none could be started the CA is still ready, and the check is answered at
    // once from the CRLs it holds.
    if ((ca->State >= kGetCaCert && ca->State <= kCaCertModified) || ca->State == kCaLoadCrl) {
      // The request outlives this handler, so it needs its own reference.
      KerMessAddRef(m);
      ca->Checks.push_back(check);
    } else if (ca->State == kCaReady) {
      AnswerCheck(m, CheckFromCrls(ca, m, check.Urls));
    } else {
      AnswerCheck(m, X509_E_CHECK_RESULT_CRL_UNAVAILABLE);
    }
  }

  // ---- OCSP ----
  void StartRun(Ca* ca, KerMess* request) {
    auto run = std::make_unique<OcspRun>();
    run->Id = ca->NextRunId++;
    KerMessAddRef(request);
    run->Request = request;
    run->Cert = ApiNetOpenSslX509FromIe(request, X509_IE_CERT);
    run->Urls = StrIes(request, X509_IE_OSCP_URL);
    OcspRun* raw = run.get();
    ca->Runs[raw->Id] = std::move(run);
    // The run is in the map by now because EndRun erases it by its id. It may already be gone when
    // this returns, so raw must not be used after it.
    TryNextUrl(ca, raw);
  }
  void TryNextUrl(Ca* ca, OcspRun* run) {
    CloseLoad(&run->Load);
    X509OcspQueryFree(run->Query);
    run->Query = nullptr;
    const X509HttpOps* ops = Http();
    while (ops && !run->Answered && run->Next < run->Urls.size() && run->Cert && ca->Trust) {
      const std::string& url = run->Urls[run->Next++];
      // A new query is made for each address, and the one that was sent is kept to check its
      // response against.
      run->Query = X509OcspQueryNew(ca->Trust, run->Cert);
      uint8_t* der = nullptr;
      size_t length = run->Query ? X509OcspQueryToDer(run->Query, &der) : 0;
      if (!length) {
        X509OcspQueryFree(run->Query);
        run->Query = nullptr;
        continue;
      }
      X509HttpOcspJob job{ca->Id, run->Id, url, std::string(reinterpret_cast<char*>(der), length)};
      run->Load = ops->StartOcsp(Peer(), job);
      // The job holds its own copy of the bytes.
      OPENSSL_free(der);
      if (run->Load) return;
      X509OcspQueryFree(run->Query);  // not an address that is asked (http only)
      run->Query = nullptr;
    }
    // Reached when no address is left, or when the HTTP client, the certificate or the trust is
    // missing. EndRun then answers as unavailable unless an answer was sent before.
    EndRun(ca, run);
  }
  void EndRun(Ca* ca, OcspRun* run) {
    if (!run->Answered) AnswerCheck(run->Request, X509_E_CHECK_RESULT_OCSP_UNAVAILABLE);
    KerMessRelease(run->Request);
    CloseLoad(&run->Load);
    X509_free(run->Cert);
    X509OcspQueryFree(run->Query);
    ca->Runs.erase(run->Id);
  }
  void OnOcspResponse(KerMess* m) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, 0));
    if (!ca) return;
    auto it = ca->Runs.find(IntIe(m, X509_IE_OCSP_QUERY_ID, -1));
    // The answer belongs to a run that has already ended.
    if (it == ca->Runs.end()) return;
    OcspRun* run = it->second.get();
    CloseLoad(&run->Load);
    bool present = false;
    std::string body = BytesIe(m, X509_IE_OSCP_DATA, &present);
    if (IntIe(m, X509_IE_OCSP_CLIENT_RESULT, -1) == X509_E_CRL_DP_LOAD_RESULT_OK && present && run->Query) {
      int status = X509OcspResponseCheck(ca->Trust, run->Query, body.data(), body.size());
      // 0 means good and 1 revoked. With another status the run stays unanswered and may go on to
      // its next address.
      if (status == 0 || status == 1) {
        AnswerCheck(run->Request, status == 0 ? X509_E_CHECK_RESULT_OK : X509_E_CHECK_RESULT_REVOKED);
        run->Answered = true;
      }
    }
    // A system check's object ends with its first response: without an answer it is unavailable.
    if (ca->State == kSysWait) ca->State = kCaIdle;
    if (run->Answered || ca->State == kCaIdle)
      EndRun(ca, run);
    else
      TryNextUrl(ca, run);
  }
  void OnOcspCheck(KerMess* m) {
    int32_t id = IntIe(m, X509_IE_CERT_ID, 0);
    Ca* ca = FindCa(id);
    if (!ca) ca = MakeCa(id);
    switch (ca->State) {
      case kCaIdle:
        AskCaCert(ca);
        [[fallthrough]];
      case kGetCaCert:
      case kGetDistPoints:
      case kCaCertModified:
        // The CA is still loading; OnCaPoints starts the queued checks once its trust is complete.
        KerMessAddRef(m);
        ca->PendingOcsp.push_back(m);
        break;
      case kCaReady:
      case kCaLoadCrl:
        StartRun(ca, m);
        break;
      case kSysInit: {
        void* cursor = nullptr;
        // The first issuer in the request acts as the CA certificate; the remaining ones join the
        // trust.
        ca->Cert = ApiNetOpenSslX509NextFromIe(m, &cursor, X509_IE_CERT_ISSUER);
        if (ca->Cert) Trust(ca, m, &cursor);
        ca->State = kSysWait;
        StartRun(ca, m);
        if (ca->Runs.empty()) ca->State = kCaIdle;  // no address could be asked: answered already
        break;
      }
      default:
        // Reached by a second check under a system id whose first one is still running.
        AnswerCheck(m, X509_E_CHECK_RESULT_OCSP_UNAVAILABLE);
        break;
    }
  }

  void OnAllCa(KerMess* m) {
    for (void* ie = KerMessFindIe(m, X509_IE_CERT_ID); ie; ie = KerMessFindNextIe(m, ie, X509_IE_CERT_ID)) {
      int32_t id;
      memcpy(&id, ie, 4);
      Ca* ca = FindCa(id);
      if (!ca) ca = MakeCa(id);
      // A CA that an earlier request has already set in motion is not counted, so the start-up
      // does not wait for it.
      if (ca->State == kCaIdle) {
        ca->Busy = true;
        ++BusyCount;
        AskCaCert(ca);
      }
    }
    // Set after the loop, when the CAs of the list are counted. With an empty list the report
    // follows at once.
    AllCaConfHandled = true;
    ReportIfLoaded();
  }

  void OnCrlLoad(KerMess* m, bool refresh) {
    int32_t id = IntIe(m, X509_IE_CERT_ID, -1);
    Ca* ca = FindCa(id);
    if (!ca) {
      // A refresh touches only CAs and points already known; a load request makes them.
      if (refresh) return;
      ca = MakeCa(id);
    }
    if (!refresh && ca->State == kCaIdle) AskCaCert(ca);
    std::string url = X509StrIe(m, X509_IE_CRL_DIST_POINT);
    Dp* dp = refresh ? FindDp(ca, url) : FindOrMakeDp(ca, url);
    if (!dp) return;
    uint64_t notAfter = 0;
    if (void* ie = KerMessFindIe(m, X509_IE_CERT_NOT_AFTER)) memcpy(&notAfter, ie, 8);
    SetExpiry(dp, notAfter);
    if (refresh) {
      // Writes the expiry, which SetExpiry may just have moved, without sending the CRL again.
      if (dp->CrlLoaded) UpdateDpRow(dp, nullptr);
    } else {
      ScheduleLoad(dp, false);
    }
  }

  void OnDpChanged(KerMess* m) {
    int32_t id = IntIe(m, X509_IE_CERT_ID, -1);
    Ca* ca = FindCa(id);
    if (!ca) ca = MakeCa(id);
    if (ca->State == kCaIdle) {
      AskCaCert(ca);
      // Loading the CA fetches its whole list of points, so the single row need not be asked for
      // here.
      return;
    }
    // The list of points is still to be requested in these states. In kGetDistPoints it may have
    // been read before the change, so the row is asked for separately.
    if (ca->State == kGetCaCert || ca->State == kCaCertModified) return;
    AskDpRow(FindOrMakeDp(ca, X509StrIe(m, X509_IE_CRL_DIST_POINT)));
  }

  void OnAlarm(KerMess* m, bool expiry) {
    Ca* ca = FindCa(IntIe(m, X509_IE_CERT_ID, -1));
    Dp* dp = ca ? FindDp(ca, X509StrIe(m, X509_IE_CRL_DIST_POINT)) : nullptr;
    if (!dp) return;
    if (!expiry) {
      ScheduleLoad(dp, true);
      return;
    }
    // Every certificate that used the point has expired.
    dp->State = kTerminated;
    // Moves waiting checks off the point and starts the next download, if this point was loading.
    // DestroyDp then closes its transfer and deletes its row.
    EndLoad(ca, dp);
    DestroyDp(dp, true);
  }
};

X509Rch* X509RchCreate(const X509RchHost& host) {
  auto* rch = new X509Rch();
  rch->Host = host;
  return rch;
}

void X509RchDestroy(X509Rch* rch) {
  if (!rch) return;
  // Clear answers what is still waiting but leaves the entries in Cas, so the loop stays valid.
  for (auto& [id, ca] : rch->Cas) rch->Clear(ca.get(), false);
  delete rch;
}

void X509RchSetDb(X509Rch* rch, KER_T_HANDLE db) {
  // The database can be found before the manager exists, so a null rch is accepted.
  if (rch) rch->Host.Db = db;
}

// Returns false for a message it does not know. The id is read up front because the cleanup after
// the switch looks the CA up again by it and may find none.
bool X509RchHandle(X509Rch* rch, KerMess* m) {
  int32_t id = IntIe(m, X509_IE_CERT_ID, 0);
  switch (m->Id) {
    case X509_MNG_MESS_DB_CERT_MODIFIED: rch->OnCertModified(m); break;
    case X509_MNG_MESS_DB_CRL_GET_ALL_CA_CONF: rch->OnAllCa(m); break;
    case X509_MNG_MESS_DB_CRL_CA_GET_DP_CONF: rch->OnCaPoints(m); break;
    case X509_MNG_MESS_DB_CRL_DP_GET_CONF: rch->OnDpRow(m); break;
    case X509_MNG_MESS_DB_CRL_DP_CHANGED_IND: rch->OnDpChanged(m); break;
    case X509_MNG_MESS_GET_CERT_CONF: rch->OnCaCert(m); break;
    case X509_MNG_MESS_CRL_LOAD_REQ: rch->OnCrlLoad(m, false); break;
    case X509_MNG_MESS_CRL_REFRESH: rch->OnCrlLoad(m, true); break;
    case X509_MNG_MESS_CRL_CHECK_REQ: rch->OnCrlCheck(m); break;
    case X509_MNG_MESS_CRL_DP_CERT_EXPIRY_ALARM: rch->OnAlarm(m, true); break;
    case X509_MNG_MESS_CRL_DP_NEXT_CHECK_ALARM: rch->OnAlarm(m, false); break;
    case X509_MNG_MESS_CRL_DP_LOAD_ANSW: rch->OnLoadAnswer(m); break;
    case X509_MNG_MESS_OCSP_CHECK_REQ: rch->OnOcspCheck(m); break;
    case X509_MNG_MESS_OCSP_RESPONSE: rch->OnOcspResponse(m); break;
    default: return false;
  }
  // A CA object left idle after a message is gone; a new one is made on demand.
  rch->DestroyIfIdle(rch->FindCa(id));
  return true;
}
