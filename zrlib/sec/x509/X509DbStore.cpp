// Store requests (sealed certificate files imported by one node under a lock row), storing a
// certificate with its sealed key and issuer links, the certificate change notice, the certificate,
// trusted-CA-list and client-certificate queries, and the loader's bookkeeping.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/x509/X509DbInternal.h"

namespace {

// Imports certificates into the database and answers queries about them. A request is first
// written as a row; its insert event makes workers compete for a lock row, and the winner unseals
// the data, parses it, stores each certificate and delivers the result. Each new certificate is
// linked to its issuer by row id, and the queries follow those links to send chains. Rows needed
// beyond the next statement are copied out of the database layer first. Loader messages keep a
// separate table that ties a file name and time stamp to a certificate.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kBig = {nullptr, DB_KIND_VALUE, DB_COL_BIGINT, 8, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 4096, 0, 0};
constexpr DbCursorParam kBlob = {nullptr, DB_KIND_VALUE, DB_COL_IMAGE, 16, 0, 0};
constexpr DbCursorParam kTime = {nullptr, DB_KIND_VALUE, DB_COL_TIMESTAMP, 8, 0, 0};
// The size equals the 20-byte buffer that StoreCert fills with the fingerprint.
constexpr DbCursorParam kFinger = {nullptr, DB_KIND_VALUE, DB_COL_BYTEA, 20, 0, 0};

// The one integer is the row Id in most queries; LinkIssuers passes a subject or issuer hash
// through the same cursor.
const DbCursor kCertQuery = {"X509_CERTS_QUERY", &X509_CERTS, nullptr, nullptr, 0, 1, &kInt, {}};
const DbCursor kCertByFinger = {"X509_CERTS_BY_FINGERPRINT", &X509_CERTS, nullptr, nullptr, 0, 1, &kFinger, {}};
const DbCursor kCertIdByFinger = {"X509_CERTS_ID_BY_FINGERPRINT", &kX509IdShape, nullptr, nullptr, 0, 1, &kFinger, {}};
// The order follows $1 to $9 of the update in StoreCert. The values are passed as variable
// arguments, so a type changed here must be changed in that call as well.
const DbCursorParam kCertUpdateParams[] = {kInt, kBlob, kInt, kInt, kInt, kText, kInt, kTime, kTime};
const DbCursor kCertUpdate = {"X509_CERTS_FILL", &kX509IdShape, nullptr, nullptr, 0, 9, kCertUpdateParams, {}};
const DbCursorParam kKeyParams[] = {kInt, kBlob, kInt};
const DbCursor kCertKey = {"X509_CERTS_KEY", &kX509IdShape, nullptr, nullptr, 0, 3, kKeyParams, {}};
const DbCursorParam kNameParams[] = {kInt, kText};
const DbCursor kName = {"X509_CERTS_NAME", &kX509IdShape, nullptr, nullptr, 0, 2, kNameParams, {}};
const DbCursorParam kReqParams[] = {kInt, kInt, kText, kBig, kBlob, kBlob};
const DbCursor kReqInsert = {"X509_STORE_REQ_INSERT", &kX509IdShape, nullptr, nullptr, 0, 6, kReqParams, {}};
const DbCursor kReqById = {"X509_STORE_REQ_BY_ID", &X509_STORE_REQ, nullptr, nullptr, 0, 1, &kInt, {}};
// Reads only the Ids, so listing waiting requests does not load their sealed contents.
const DbCursor kReqAll = {"X509_STORE_REQ_ALL", &kX509IdShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursorParam kLockParams[] = {kInt, kInt, kBig};
const DbCursor kLockInsert = {"X509_STORE_REQ_LOCK_INSERT", &kX509IdShape, nullptr, nullptr, 0, 3, kLockParams, {}};
const DbCursor kLockById = {"X509_STORE_REQ_LOCK_BY_ID", &X509_STORE_REQ_LOCK, nullptr, nullptr, 0, 1, &kInt, {}};
const DbCursorParam kResultParams[] = {kInt, kInt, kText, kText};
const DbCursor kResultInsert = {"X509_STORE_REQ_RESULT_INSERT", &kX509IdShape, nullptr, nullptr, 0, 4, kResultParams,
                                {}};
const DbCursorParam kClientParams[] = {kInt, kInt};
const DbCursor kClientCert = {"X509_CLIENT_CERT_QUERY", &X509_CERTS, nullptr, nullptr, 0, 2, kClientParams, {}};
const DbCursor kCertsOfList = {"X509_TRUSTED_CA_LIST_QUERY", &X509_CERTS, nullptr, nullptr, 0, 1, &kInt, {}};
const DbCursor kTrustedAll = {"X509_TRUSTED_CA_ALL", &X509_CERTS, nullptr, nullptr, 0, 0, nullptr, {}};

// Rows read with kLoaderByName are cast to this struct, so its field order and types must match
// the layout described by X509_CERTS_LOADER.
struct LoaderRow {
  int32_t Id;
  char* FileName;
  uint64_t TimeStamp;
  int32_t CertId;
};
const DbCursor kLoaderByName = {"X509_CERTS_LOADER_BY_NAME", &X509_CERTS_LOADER, nullptr, nullptr, 0, 1, &kText, {}};
const DbCursorParam kLoaderParams[] = {kText, kTime, kInt};
// Serves both the update and the insert in X509DbLoaderStored, which therefore number their
// parameters alike: file name, time stamp, certificate Id.
const DbCursor kLoaderWrite = {"X509_CERTS_LOADER_WRITE", &kX509IdShape, nullptr, nullptr, 0, 3, kLoaderParams, {}};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A certificate row as read, with its decoded certificate (null when the data does not decode).
struct CertRow {
  // Its image pointers still point to the database layer's memory after CopyRow; use the Data and
  // Key strings instead.
  X509_CERTS_S Row{};
  std::string Data, Key;
  X509* Cert = nullptr;
  CertRow() = default;
  // Cert is owned and freed in the destructor, so a copied object would free it twice.
  CertRow(const CertRow&) = delete;
  CertRow& operator=(const CertRow&) = delete;
  ~CertRow() { X509_free(Cert); }
};

// Detaches a row from the result it was read from, so the caller can run more statements while
// using it. Descr is cleared because its text is not copied.
void CopyRow(const X509_CERTS_S& r, CertRow* out) {
  out->Row = r;
  out->Row.Descr = nullptr;
  out->Data.assign(static_cast<const char*>(r.Data.pData), r.Data.pData ? r.Data.Size : 0);
  out->Key.assign(static_cast<const char*>(r.PrivateKey.pData), r.PrivateKey.pData ? r.PrivateKey.Size : 0);
  out->Cert = out->Data.empty() ? nullptr : ApiNetOpenSslX509FromDer(out->Data.data(), out->Data.size());
}

// False means there is no such row. A row that exists but does not decode still gives true with a
// null Cert, so callers check both.
bool ReadCert(DbItf* itf, int32_t id, CertRow* out) {
  auto* r = static_cast<X509_CERTS_S*>(ApiDbItfGetSql(itf, "select * from X509_CERTS where Id=$1", &kCertQuery, 1, id));
  if (!r) return false;
  CopyRow(*r, out);
  return true;
}

// A row whose data does not decode is kept (its sealed key and any links with it) and logged once
// per meeting: deleting it would lose what only an administrator can judge.
void ReportUndecodable(int32_t id) {
  KerLogText(1, "X509 Mng: the certificate %d in the store does not decode; it is skipped\n", id);
}

// ---- storing a certificate ----

int32_t CertFlags(X509* cert) {
  // A certificate that is not a CA gets 0. A self-signed CA with path length 0 gets all three
  // flags, while an issued CA with path length 1 gets only the CA flag.
  if (!ApiNetOpenSslX509IsCa(cert)) return 0;
  int32_t flags = X509_CERT_FLAGS_CA;
  if (ApiNetOpenSslX509IsSelfSigned(cert)) flags |= X509_CERT_FLAGS_CA_ROOT;
  if (ApiNetOpenSslX509CaPathLen(cert) == 0) flags |= X509_CERT_FLAGS_CA_USER;
  return flags;
}

// Takes over a malloc'd text and frees it; null becomes an empty string.
std::string Owned(char* text) {
  std::string s = text ? text : "";
  free(text);
  return s;
}

// Links the new row to its issuer in the store, and the rows it issued to it.
void LinkIssuers(DbItf* itf, int32_t id, X509* cert) {
  struct Candidate {
    int32_t Id;
    std::string Data;
  };
  // Finds rows by name hash and copies them all before returning, so the iteration is over when
  // the updates below start. The row itself is left out, so a self-signed certificate is never
  // linked to itself.
  auto candidates = [&](const char* sql, int32_t hash) {
    std::vector<Candidate> out;
    DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql, &kCertQuery, 1, hash);
    for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
      auto* r = static_cast<X509_CERTS_S*>(p);
      if (r->Id != id)
        out.push_back({r->Id, std::string(static_cast<const char*>(r->Data.pData), r->Data.pData ? r->Data.Size : 0)});
    }
    return out;
  };
  // First direction: rows whose subject hash equals this certificate's issuer hash may have issued
  // it.
  for (const Candidate& c : candidates("select * from X509_CERTS where SubjectHash=$1 order by Id",
                                       ApiNetOpenSslX509IssuerHash(cert))) {
    X509* issuer = ApiNetOpenSslX509FromDer(c.Data.data(), c.Data.size());
    if (!issuer) {
      ReportUndecodable(c.Id);
      continue;
    }
    // Equal hashes only suggest a match, so the issuer relation is checked on the certificates
    // themselves. If several candidates pass, each update overwrites the last and the highest Id
    // remains.
    if (ApiNetOpenSslX509IsIssuedBy(cert, issuer))
      ApiDbItfCommand(itf, "update X509_CERTS set IssuerId=$2 where Id=$1", &kX509Int2, 2, id, c.Id);
    X509_free(issuer);
  }
  // Second direction: certificates stored before their issuer get their link now, so the import
  // order does not matter.
  for (const Candidate& c : candidates("select * from X509_CERTS where IssuerHash=$1 order by Id",
                                       ApiNetOpenSslX509SubjectHash(cert))) {
    X509* issued = ApiNetOpenSslX509FromDer(c.Data.data(), c.Data.size());
    if (!issued) {
      ReportUndecodable(c.Id);
      continue;
    }
    if (ApiNetOpenSslX509IsIssuedBy(issued, cert))
      ApiDbItfCommand(itf, "update X509_CERTS set IssuerId=$2 where Id=$1", &kX509Int2, 2, c.Id, id);
    X509_free(issued);
  }
}

// Trust is only ever raised here: importing a known certificate as a trusted CA sets the flag,
// while a plain import leaves a trusted one as it is. Nothing else in the row changes.
int32_t Duplicate(DbItf* itf, int32_t id, bool trustedCa, int32_t* outId) {
  if (trustedCa) ApiDbItfCommand(itf, "update X509_CERTS set TrustedCa=true where Id=$1", &kX509Int1, 1, id);
  *outId = id;
  return X509_E_STORE_RESULT_DUPLICIT_CERT;
}

// Stores one certificate, identified by its fingerprint, in a transaction of its own. OK and
// DUPLICIT_CERT both set outId to the row's Id; any other result leaves it at -1. The key may be
// null, as it is for issuers.
int32_t StoreCert(DbItf* itf, X509* cert, EVP_PKEY* key, bool trustedCa, int32_t* outId) {
  *outId = -1;
  uint8_t finger[20];
  if (!ApiNetOpenSslX509Fingerprint(cert, finger)) return X509_E_STORE_RESULT_CORRUPTED;
  if (auto* r = static_cast<int32_t*>(
          ApiDbItfGetSql(itf, "select Id from X509_CERTS where Fingerprint=$1", &kCertIdByFinger, 1, finger)))
    return Duplicate(itf, *r, trustedCa, outId);
  // The insert claims the fingerprint with placeholder dates. If another writer has claimed it,
  // the insert does nothing and the locking select finds that writer's row instead.
  ApiDbItfBegin(itf);
  ApiDbItfGetSql(itf,
                 "with r as (insert into X509_CERTS (Fingerprint,ValidFrom,ValidTo) values ($1,localtimestamp,localtimestamp) "
                 "on conflict do nothing returning Id) select Id from r",
                 &kCertIdByFinger, 1, finger);
  auto* row = static_cast<X509_CERTS_S*>(
      ApiDbItfGetSql(itf, "select * from X509_CERTS where Fingerprint=$1 for update", &kCertByFinger, 1, finger));
  if (!row) {
    ApiDbItfRollback(itf);
    return X509_E_STORE_RESULT_CORRUPTED;
  }
  const int32_t id = row->Id;
  // The hash is filled in only by the update below, so a nonzero value marks a finished row. The
  // rollback drops the row lock before the duplicate is handled.
  if (row->SubjectHash != 0) {  // another writer completed it
    ApiDbItfRollback(itf);
    return Duplicate(itf, id, trustedCa, outId);
  }
  uint8_t* der = nullptr;
  size_t length = ApiNetOpenSslX509ToDer(cert, &der);
  // Points to der without copying, so der is freed only after the update has run.
  DBITF_S_IMAGE data{uint32_t(length), der};
  KER_T_TIME_STAMP from = 0, to = 0;
  ApiNetOpenSslX509NotBefore(cert, &from);
  ApiNetOpenSslX509NotAfter(cert, &to);
  // An empty common name is stored as a null description, not as an empty text.
  std::string cn = Owned(ApiNetOpenSslX509SubjectEntry(cert, X509_DIST_NAME_TYPE_COMMON_NAME));
  ApiDbItfCommand(itf,
                  "update X509_CERTS set Data=$2,SubjectHash=$3,IssuerHash=$4,Flags=$5,Descr=$6,TrustedCa=($7<>0),"
                  "ValidFrom=$8,ValidTo=$9 where Id=$1",
                  &kCertUpdate, 9, id, &data, ApiNetOpenSslX509SubjectHash(cert), ApiNetOpenSslX509IssuerHash(cert),
                  CertFlags(cert), cn.empty() ? nullptr : cn.c_str(), int32_t(trustedCa), from, to);
  free(der);
  std::string subject = Owned(ApiNetOpenSslX509SubjectText(cert)), issuer = Owned(ApiNetOpenSslX509IssuerText(cert));
  ApiDbItfCommand(itf, "insert into X509_CERTS_SUBJECT_DIST_NAME (Id,Name) values ($1,$2) on conflict do nothing",
                  &kName, 2, id, subject.c_str());
  ApiDbItfCommand(itf, "insert into X509_CERTS_ISSUER_DIST_NAME (Id,Name) values ($1,$2) on conflict do nothing",
                  &kName, 2, id, issuer.c_str());
  // The private key reaches the database only in sealed form; its plain DER encoding is wiped
  // before the memory is freed, whether or not sealing worked.
  if (key) {
    X509_CERT_KEY_TYPE type;
    uint8_t* keyDer = nullptr;
    size_t keyLength = ApiNetOpenSslKeyToDer(key, &keyDer, &type);
    ApiNetOpenSslSealResult sealed{};
    int ok = keyLength && ApiNetOpenSslSealBuffer(&sealed, keyDer, keyLength, nullptr);
    OPENSSL_cleanse(keyDer, keyLength);
    free(keyDer);
    if (!ok) {
      // Undoes the certificate row as well, so a certificate that came with a key is never left
      // stored without it.
      ApiDbItfRollback(itf);
      return X509_E_STORE_RESULT_CORRUPTED;
    }
    DBITF_S_IMAGE sealedKey{uint32_t(sealed.Length), sealed.Data};
    ApiDbItfCommand(itf, "update X509_CERTS set PrivateKey=$2,PrivateKeyType=$3 where Id=$1", &kCertKey, 3, id,
                    &sealedKey, int32_t(type));
    ApiNetOpenSslSealResultClear(&sealed);
  }
  ApiDbItfCommit(itf);
  // Runs after the commit so that two workers storing an issuer and its certificate at the same
  // moment cannot both miss the link: whichever links later sees the other's committed row.
  LinkIssuers(itf, id, cert);
  *outId = id;
  return X509_E_STORE_RESULT_OK;
}

// ---- one store request ----

struct StoreJob {
  int32_t Id = -1;
  int32_t Type = 0, Format = 0;
  std::string Pars;
  // Handle of the thread that asked. Zero means nobody waits, and Finish then writes a result row
  // instead of sending a message.
  int64_t Owner = 0;
  std::string Key, Data;
  int32_t Result = X509_E_STORE_RESULT_OK;
  // JSON text naming the stored rows; stays empty when the import fails.
  std::string ResultPars;
};

// Copies all fields, because the import runs many statements before Finish needs them.
bool ReadRequest(DbItf* itf, int32_t id, StoreJob* job) {
  auto* r = static_cast<X509_STORE_REQ_S*>(
      ApiDbItfGetSql(itf, "select * from X509_STORE_REQ where Id=$1", &kReqById, 1, id));
  if (!r) return false;
  job->Id = r->Id;
  job->Type = r->Type;
  job->Format = r->Format;
  job->Pars = r->Pars ? r->Pars : "";
  job->Owner = r->Owner;
  job->Key.assign(static_cast<const char*>(r->Key.pData), r->Key.pData ? r->Key.Size : 0);
  job->Data.assign(static_cast<const char*>(r->Data.pData), r->Data.pData ? r->Data.Size : 0);
  return true;
}

// This node and this worker take the request: the lock row names both.
bool TakeRequest(DbItf* itf, int32_t id, StoreJob* job) {
  const int32_t node = ApiDbItfNodeId(itf);
  // The node Id alone cannot tell two workers of one node apart. If both try request 5, the loser
  // reads back a lock with its own node but a different UniqueId and gives up.
  const int64_t unique = int64_t(ApiDbItfNewId64(itf));
  ApiDbItfBegin(itf);
  // Locks the request row so that it cannot be deleted between this check and the lock insert. A
  // request already finished elsewhere is simply not found.
  bool exists = ApiDbItfGetSql(itf, "select Id from X509_STORE_REQ where Id=$1 for update", &kX509Int1, 1, id) != nullptr;
  if (exists)
    ApiDbItfGetSql(itf,
                   "with r as (insert into X509_STORE_REQ_LOCK (Id,NodeId,UniqueId) values ($1,$2,$3) on conflict do nothing "
                   "returning Id) select Id from r",
                   &kLockInsert, 3, id, node, unique);
  ApiDbItfCommit(itf);
  if (!exists) return false;
  // The insert's own outcome is not used; reading the lock row back shows who holds it, whichever
  // worker came first.
  auto* lock = static_cast<X509_LOCK_S*>(
      ApiDbItfGetSql(itf, "select * from X509_STORE_REQ_LOCK where Id=$1", &kLockById, 1, id));
  if (!lock || lock->NodeId != node || lock->UniqueId != unique) return false;
  return ReadRequest(itf, id, job);
}

// Builds a JSON array: Ids 7 and 3 give [7,3], and no Ids give [].
std::string IdList(const std::vector<int32_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]";
}

// Fills in Result and ResultPars and leaves the request row alone; Finish reports and deletes it.
// Unsealing comes first, then parsing, then one StoreCert call per certificate.
void Import(DbItf* itf, StoreJob* job) {
  if (job->Type != X509_E_STORE_REQ_TYPE_CERT && job->Type != X509_E_STORE_REQ_TYPE_TRUSTED_CA) {
    job->Result = X509_E_STORE_RESULT_UNKNOWN_TYPE;
    return;
  }
  ApiNetOpenSslSealResult plain{};
  if (job->Key.empty() || !ApiNetOpenSslUnsealBuffer(&plain, job->Key.data(), job->Key.size(),
                                                     job->Data.empty() ? nullptr : job->Data.data(),
                                                     job->Data.size())) {
    job->Result = X509_E_STORE_RESULT_CORRUPTED;
    return;
  }
  ApiNetOpenSslCertHolder holder;
  ApiNetOpenSslCertHolderInit(&holder);
  // Stays 0 for an unknown format, but Result is tested first, so that case is reported as
  // UNKNOWN_FORMAT and not as CORRUPTED.
  int parsed = 0;
  if (job->Format == X509_E_STORE_REQ_FORMAT_PKCS12)
    parsed = ApiNetOpenSslCertHolderLoadPkcs12(&holder, plain.Data, plain.Length, plain.Text ? plain.Text : "");
  else if (job->Format == X509_E_STORE_REQ_FORMAT_PEM)
    parsed = ApiNetOpenSslCertHolderLoadPem(&holder, plain.Data, plain.Length);
  else
    job->Result = X509_E_STORE_RESULT_UNKNOWN_FORMAT;
  // The plain file and its password are wiped here, ahead of the early returns below, so they do
  // not stay in memory when parsing fails.
  if (plain.Data) OPENSSL_cleanse(plain.Data, plain.Length);
  if (plain.Text) OPENSSL_cleanse(plain.Text, strlen(plain.Text));
  ApiNetOpenSslSealResultClear(&plain);
  if (job->Result != X509_E_STORE_RESULT_OK) {
    ApiNetOpenSslCertHolderClear(&holder);
    return;
  }
  if (!parsed) {
    job->Result = X509_E_STORE_RESULT_CORRUPTED;
    ApiNetOpenSslCertHolderClear(&holder);
    return;
  }
  const bool trusted = job->Type == X509_E_STORE_REQ_TYPE_TRUSTED_CA;
  std::vector<int32_t> ids;
  int32_t id = -1;
  if (holder.Cert) {
    // The main certificate decides the result of the request. If it cannot be stored, its issuers
    // are not tried and no Ids are reported.
    job->Result = StoreCert(itf, holder.Cert, holder.Key, trusted, &id);
    if (job->Result == X509_E_STORE_RESULT_OK || job->Result == X509_E_STORE_RESULT_DUPLICIT_CERT) {
      // The holder's chain, each issuer once (cross-certified CAs could otherwise loop).
      std::set<X509*> seen;
      for (X509* at = holder.Cert; (at = ApiNetOpenSslCertHolderFindIssuer(&holder, at)) && seen.insert(at).second;) {
        int32_t issuerId = -1;
        int32_t ir = StoreCert(itf, at, nullptr, trusted, &issuerId);
        // An issuer that fails is left out of the list without changing the result.
        if (ir == X509_E_STORE_RESULT_OK || ir == X509_E_STORE_RESULT_DUPLICIT_CERT) ids.push_back(issuerId);
      }
      // Certificate 12 with issuers 7 and 3 gives {"CertId":12,"Issuers":[7,3]}.
      job->ResultPars = "{\"CertId\":" + std::to_string(id) + ",\"Issuers\":" + IdList(ids) + "}";
    }
  } else {
    // A file with CA certificates only. Result stays OK, and the list shows which ones were stored
    // or already known.
    for (int32_t i = 0; i < holder.CaCount; ++i) {
      int32_t r = StoreCert(itf, holder.Ca[i], nullptr, trusted, &id);
      if (r == X509_E_STORE_RESULT_OK || r == X509_E_STORE_RESULT_DUPLICIT_CERT) ids.push_back(id);
    }
    // CertId repeats the last listed Id: Ids 4 and 9 give {"CAs":[4,9],"CertId":9}, and an empty
    // list gives -1.
    job->ResultPars = "{\"CAs\":" + IdList(ids) + ",\"CertId\":" + std::to_string(ids.empty() ? -1 : ids.back()) + "}";
  }
  ApiNetOpenSslCertHolderClear(&holder);
}

// Delivers the result and deletes the request in one transaction.
void Finish(DbItf* itf, const StoreJob& job) {
  ApiDbItfBegin(itf);
  // If the request row has gone in the meantime, nothing is reported, so one request does not
  // produce two results.
  if (ApiDbItfGetSql(itf, "select Id from X509_STORE_REQ where Id=$1 for update", &kX509Int1, 1, job.Id)) {
    if (job.Owner != 0) {
      KerMess* m = X509DbAnswer(nullptr, X509_MNG_MESS_DB_STORE_CONF, uint32_t(job.Pars.size() + job.ResultPars.size() + 64));
      KerMessAddIe(&m, &job.Result, X509_IE_STORE_RESULT, 4);
      KerMessAddStr(&m, X509_IE_STORE_REQ_PARS, job.Pars.c_str());
      if (!job.ResultPars.empty()) KerMessAddStr(&m, X509_IE_STORE_RESULT_PARS, job.ResultPars.c_str());
      KerMessSend(m, KER_T_HANDLE(job.Owner));  // released by the kernel when the owner is gone
    } else {
      // Empty texts are passed as null, because an empty string is not valid JSON and the jsonb
      // cast would fail.
      ApiDbItfGetSql(itf,
                     "with r as (insert into X509_STORE_REQ_RESULT (Id,Result,StorePars,ResultPars,ValidTo) values "
                     "($1,$2,$3::jsonb,$4::jsonb,localtimestamp+interval '600 seconds') on conflict do nothing "
                     "returning Id) select Id from r",
                     &kResultInsert, 4, job.Id, job.Result, job.Pars.empty() ? nullptr : job.Pars.c_str(),
                     job.ResultPars.empty() ? nullptr : job.ResultPars.c_str());
    }
    ApiDbItfCommand(itf, "delete from X509_STORE_REQ where Id=$1", &kX509Int1, 1, job.Id);
  }
  ApiDbItfCommit(itf);
  X509DbStoreExpire(itf);
}

// The caller must have checked that the certificate decoded. The private key is added as it is
// stored, still sealed, and only for the certificate itself; issuers are sent without keys.
void AppendCertWithChain(DbItf* itf, KerMess** m, const CertRow& row) {
  KerMessAddIe(m, row.Data.data(), X509_IE_CERT, uint32_t(row.Data.size()));
  if (!row.Key.empty()) {
    KerMessAddIe(m, row.Key.data(), X509_IE_CERT_PRIVATE_KEY, uint32_t(row.Key.size()));
    int32_t type = row.Row.PrivateKeyType;
    KerMessAddIe(m, &type, X509_IE_CERT_PRIVATE_KEY_TYPE, 4);
  }
  // Starts with the certificate's own Id, so a chain that leads back to it ends. With links 12 to
  // 7 to 3, and a negative IssuerId in row 3, the issuers 7 and 3 are added in that order.
  std::set<int32_t> seen{row.Row.Id};
  for (int32_t next = row.Row.IssuerId; next >= 0 && seen.insert(next).second;) {
    CertRow issuer;
    if (!ReadCert(itf, next, &issuer)) break;
    if (!issuer.Cert) {
      ReportUndecodable(next);
      break;
    }
    KerMessAddIe(m, issuer.Data.data(), X509_IE_CERT_ISSUER, uint32_t(issuer.Data.size()));
    next = issuer.Row.IssuerId;
  }
}

void AddCaProps(KerMess** m, const X509_CERTS_S& r) {
  X509_S_CA_PROPS props{0, 0};
  if (r.Flags & X509_CERT_FLAGS_CA) props = X509_S_CA_PROPS{r.CaFlags, r.CaCrlRefresh};
  KerMessAddIe(m, &props, X509_IE_CA_PROPS, sizeof props);
}

}  // namespace

// ---- store requests ----

void X509DbStoreInsert(DbItf* itf, KerMess* m) {
  X509_S_STORE_REQ_CMD cmd{0, 0};
  if (void* ie = KerMessFindIe(m, X509_IE_STORE_REQ_CMD)) memcpy(&cmd, ie, sizeof cmd);
  bool hasPars = false;
  std::string pars = X509StrIe(m, X509_IE_STORE_REQ_PARS, &hasPars);
  // Points into the message without copying, so the message must live until the insert has run. An
  // absent element gives a null pointer and size 0.
  auto blob = [&](int32_t id) {
    void* ie = KerMessFindIe(m, id);
    return DBITF_S_IMAGE{ie ? uint32_t(KerIeHeader(ie)->Len) : 0u, ie};
  };
  DBITF_S_IMAGE key = blob(X509_IE_STORE_REQ_KEY), data = blob(X509_IE_STORE_REQ_DATA);
  ApiDbItfBegin(itf);
  // Nothing is imported here. The insert event brings the request back through X509DbStoreProcess,
  // and the sender's handle is kept as Owner for the later answer.
  ApiDbItfGetSql(itf,
                 "with r as (insert into X509_STORE_REQ (Type,Format,Pars,Owner,Key,Data) values ($1,$2,$3::jsonb,$4,$5,$6) "
                 "returning Id) select Id from r",
                 &kReqInsert, 6, cmd.Type, cmd.Format, hasPars ? pars.c_str() : nullptr, int64_t(m->SrcHandle), &key,
                 &data);
  ApiDbItfCommit(itf);
}

void X509DbStoreStart(DbItf* itf, X509DbState*) {
  // Subscribing before listing leaves no gap: a request inserted in between is seen by the event,
  // the list or both, and TakeRequest keeps it from being imported twice.
  ApiDbItfSubscribe(itf, &X509_STORE_REQ, DBITF_T_EVENT_INSERT, X509_MNG_MESS_DB_STORE_CHECK, nullptr);
  ApiDbItfSubscribe(itf, &X509_STORE_REQ_LOCK, DBITF_T_EVENT_DELETE, X509_MNG_MESS_DB_STORE_LOCK_RELEASE, nullptr);
  // The Ids are collected first because processing a request runs other statements and deletes
  // rows from the table being listed.
  std::vector<int32_t> ids;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select Id from X509_STORE_REQ order by Id", &kReqAll, 0);
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) ids.push_back(*static_cast<int32_t*>(p));
  for (int32_t id : ids) X509DbStoreProcess(itf, id);
}

// Returns quietly when the request is gone or another worker holds it. A deleted lock row leads
// here again, so a request whose holder gave up its lock gets another try.
void X509DbStoreProcess(DbItf* itf, int32_t requestId) {
  StoreJob job;
  if (!TakeRequest(itf, requestId, &job)) return;
  Import(itf, &job);
  Finish(itf, job);
}

// ValidTo is set and compared with the database's own clock, so the clocks of the nodes do not
// matter.
void X509DbStoreExpire(DbItf* itf) {
  ApiDbItfCommandText(itf, "delete from X509_STORE_REQ_RESULT where ValidTo < localtimestamp");
}

// ---- certificate changes ----

void X509DbCertModified(DbItf* itf, X509DbState* s, KerMess* m) {
  X509ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) {
    int32_t id = k.PrimaryKey;
    KerMess* out = X509DbAnswer(nullptr, X509_MNG_MESS_DB_CERT_MODIFIED, 64);
    KerMessAddIe(&out, &id, X509_IE_CERT_ID, 4);
    auto* r = static_cast<X509_CERTS_S*>(ApiDbItfGetSql(itf, "select * from X509_CERTS where Id=$1", &kCertQuery, 1, id));
    // A deleted certificate has no row left, so the manager gets the Id alone; the missing
    // fingerprint tells the two cases apart.
    if (r) {
      KerMessAddIe(&out, r->Fingerprint, X509_IE_CERT_FINGER_PRINT, 20);
      if (r->Flags & X509_CERT_FLAGS_CA) AddCaProps(&out, *r);
    }
    X509DbSendMng(s, out);
  });
}

// ---- queries ----

void X509DbGetCert(DbItf* itf, KerMess* m) {
  int32_t id = -1;
  X509IntIe(m, X509_IE_CERT_ID, &id);
  // A reply goes out in each case. For an unknown or undecodable certificate it holds only the Id
  // and the reference, with no certificate element.
  DbMessOwner out(X509DbAnswer(m, X509_MNG_MESS_GET_CERT_CONF, 0x4000));
  KerMessAddIe(out.Slot(), &id, X509_IE_CERT_ID, 4);
  CertRow row;
  if (ReadCert(itf, id, &row)) {
    if (row.Cert) {
      AppendCertWithChain(itf, out.Slot(), row);
      if (row.Row.Flags & X509_CERT_FLAGS_CA) AddCaProps(out.Slot(), row.Row);
    } else {
      ReportUndecodable(id);
    }
  }
  ApiDbItfReply(itf, out.Release());
}

void X509DbGetTrustedCaList(DbItf* itf, KerMess* m) {
  int32_t listId = -1;
  X509IntIe(m, X509_IE_TRUSTED_CA_LIST_ID, &listId);
  DbMessOwner out(X509DbAnswer(m, X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF, 0x4000));
  KerMessAddIe(out.Slot(), &listId, X509_IE_TRUSTED_CA_LIST_ID, 4);
  std::vector<int32_t> heads;
  // A list Id of -1, also used when the request has none, gives an empty list; -2 selects all
  // trusted CAs; other values name a stored list.
  if (listId != -1) {
    DbItfIterator* it =
        listId == -2 ? ApiDbItfIteratorSql(itf, 0, "select * from X509_CERTS where TrustedCa order by Id", &kTrustedAll, 0)
                     : ApiDbItfIteratorSql(itf, 0,
                                           "select C.* from X509_TRUSTED_CA_LISTS_CERTS L join X509_CERTS C on "
                                           "C.Id=L.CertId where L.List=$1 order by L.Id",
                                           &kCertsOfList, 1, listId);
    for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it)) {
      auto* r = static_cast<X509_CERTS_S*>(p);
      // Rows that are no CA or are no longer trusted are dropped even when the list still names
      // them.
      if ((r->Flags & X509_CERT_FLAGS_CA) && r->TrustedCa) heads.push_back(r->Id);
    }
  }
  // Each trusted CA once, then its trusted issuers; a visited set ends cross-certified loops.
  std::set<int32_t> collected;
  for (int32_t head : heads) {
    for (int32_t id = head; id >= 0 && !collected.count(id);) {
      CertRow row;
      // The climb stops at the first issuer that is missing, not a CA or not trusted. With heads 5
      // and 8, both issued by trusted root 3, the answer holds 5, 3 and 8, since 3 is already
      // collected when 8 reaches it.
      if (!ReadCert(itf, id, &row) || !(row.Row.Flags & X509_CERT_FLAGS_CA) || !row.Row.TrustedCa) break;
      if (!row.Cert) {
        ReportUndecodable(id);
        break;
      }
      collected.insert(id);
      void* container = KerMessAddIe(out.Slot(), nullptr, X509_IE_TRUSTED_CA_CERT, 0);
      KerMessAddChildIe(out.Slot(), &container, row.Data.data(), X509_IE_CERT, uint32_t(row.Data.size()));
      X509_S_CA_PROPS props{row.Row.CaFlags, row.Row.CaCrlRefresh};
      KerMessAddChildIe(out.Slot(), &container, &props, X509_IE_CA_PROPS, sizeof props);
      KerMessAddChildIe(out.Slot(), &container, &id, X509_IE_CERT_ID, 4);
      id = row.Row.IssuerId;
    }
  }
  ApiDbItfReply(itf, out.Release());
}

void X509DbGetClientCert(DbItf* itf, KerMess* m) {
  int32_t userId = -1;
  X509IntIe(m, X509_IE_CLIENT_USER_ID, &userId);
  DbMessOwner out(X509DbAnswer(m, X509_MNG_MESS_GET_CLIENT_CERT_CONF, 0x4000));
  KerMessAddIe(out.Slot(), &userId, X509_IE_CLIENT_USER_ID, 4);
  // The hashes are tried in the order of the request, and the first one with a usable certificate
  // ends the search. Without a match the reply holds just the user Id.
  for (void* ie = KerMessFindIe(m, X509_IE_ISSUER_HASH); ie; ie = KerMessFindNextIe(m, ie, X509_IE_ISSUER_HASH)) {
    int32_t hash = 0;
    memcpy(&hash, ie, 4);
    auto* r = static_cast<X509_CERTS_S*>(
        ApiDbItfGetSql(itf,
                       "select distinct C.* from X509_client_certs as U join X509_CERTS as C on U.certid = C.id "
                       "where U.userid = $1 and C.issuerhash = $2",
                       &kClientCert, 2, userId, hash));
    if (!r) continue;
    // Copied because AppendCertWithChain reads the issuers with further queries while still using
    // this row.
    CertRow row;
    CopyRow(*r, &row);
    if (!row.Cert) {
      ReportUndecodable(row.Row.Id);
      continue;
    }
    AppendCertWithChain(itf, out.Slot(), row);
    break;
  }
  ApiDbItfReply(itf, out.Release());
}

// ---- the loader's bookkeeping ----

void X509DbLoaderCheck(DbItf* itf, KerMess* m) {
  DbMessOwner out(X509DbAnswer(m, X509_MNG_MESS_DB_CERT_LOADER_CHECK_CONF, m->Len + 64));
  for (void* env = KerMessFindIe(m, X509_IE_CERT_LOADER_ENV); env;
       env = KerMessFindNextIe(m, env, X509_IE_CERT_LOADER_ENV)) {
    KerStrSlice name{};
    // The caller's own number for the file, returned unchanged so that it can match answers to
    // questions.
    int32_t id = -1;
    if (void* ie = KerIeFindChild(env, X509_IE_CERT_LOADER_ID)) memcpy(&id, ie, 4);
    std::string file = KerIeFindChildStr(env, X509_IE_CERT_LOADER_FILE_NAME, &name) ? std::string(name.ptr, name.len) : "";
    auto* r = static_cast<LoaderRow*>(
        ApiDbItfGetSql(itf, "select * from X509_CERTS_LOADER where FileName=$1", &kLoaderByName, 1, file.c_str()));
    // Zero stands for a file that has no bookkeeping row yet.
    uint64_t stamp = r ? r->TimeStamp : 0;
    void* answer = KerMessAddIe(out.Slot(), nullptr, X509_IE_CERT_LOADER_ENV, 0);
    KerMessAddChildIe(out.Slot(), &answer, &id, X509_IE_CERT_LOADER_ID, 4);
    KerMessAddChildIe(out.Slot(), &answer, &stamp, X509_IE_CERT_LOADER_TIMESTAMP, 8);
  }
  ApiDbItfReply(itf, out.Release());
}

void X509DbLoaderStored(DbItf* itf, KerMess* m) {
  std::string file = X509StrIe(m, X509_IE_CERT_LOADER_FILE_NAME);
  uint64_t stamp = 0;
  if (void* ie = KerMessFindIe(m, X509_IE_CERT_LOADER_TIMESTAMP)) memcpy(&stamp, ie, 8);
  // This element carries the certificate's row Id here, unlike in X509DbLoaderCheck. With -1 the
  // file's bookkeeping row is removed and its certificate stays.
  int32_t certId = -1;
  X509IntIe(m, X509_IE_CERT_LOADER_ID, &certId);
  ApiDbItfBegin(itf);
  auto* r = static_cast<LoaderRow*>(ApiDbItfGetSql(itf, "select * from X509_CERTS_LOADER where FileName=$1 for update",
                                                   &kLoaderByName, 1, file.c_str()));
  if (r) {
    // Read out before the next statements, since the row belongs to the database layer.
    const int32_t rowId = r->Id, previous = r->CertId;
    if (certId == -1) {
      ApiDbItfCommand(itf, "delete from X509_CERTS_LOADER where Id=$1", &kX509Int1, 1, rowId);
    } else {
      ApiDbItfGetSql(itf, "with r as (update X509_CERTS_LOADER set TimeStamp=$2,CertId=$3 where FileName=$1 returning Id) select Id from r",
                     &kLoaderWrite, 3, file.c_str(), stamp, certId);
      // The file now holds another certificate, so the old one is deleted: with 7 recorded and 9
      // reported, the row is moved to 9 first and certificate 7 is removed after it. An unchanged
      // Id only renews the time stamp.
      if (previous != certId) ApiDbItfCommand(itf, "delete from X509_CERTS where Id=$1", &kX509Int1, 1, previous);
    }
  } else if (certId != -1) {
    ApiDbItfGetSql(itf,
                   "with r as (insert into X509_CERTS_LOADER (FileName,TimeStamp,CertId) values ($1,$2,$3) on conflict do nothing "
                   "returning Id) select Id from r",
                   &kLoaderWrite, 3, file.c_str(), stamp, certId);
  }
  ApiDbItfCommit(itf);
}
