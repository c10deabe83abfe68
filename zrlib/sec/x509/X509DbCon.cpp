// User identification by client certificate, TLS connection records, and the CRL distribution
// points the revocation manager shares between nodes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/x509/X509DbInternal.h"
#include "zrlib/sec/x509/X509Http.h"
#include "zrlib/sec/x509/X509Mng.h"

namespace {

// Does the database work of three jobs: finding the user a client certificate stands for,
// recording TLS connections, and sharing CRL distribution points with their CRL bodies. The
// constant cursors give the SQL texts their parameter types and row layouts, so a text and its
// cursor must change together. For connection records X509DbConStart comes first, as it subscribes
// to changes and loads the settings that later calls read from X509DbState. That state also holds
// the loaded custom policies and the closes that arrived before their record, each under its own
// lock.
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 4096, 0, 0};
constexpr DbCursorParam kBlob = {nullptr, DB_KIND_VALUE, DB_COL_IMAGE, 16, 0, 0};
constexpr DbCursorParam kMd5 = {nullptr, DB_KIND_VALUE, DB_COL_BYTEA, 16, 0, 0};
constexpr DbCursorParam kTime = {nullptr, DB_KIND_VALUE, DB_COL_TIMESTAMP, 8, 0, 0};

// Upper bound of distinguished-name parts in one query. Raising it means extending kTexts,
// kIdentify and the fixed argument list p[0] to p[9] in RunQuery as well.
constexpr int kMaxPolicyItems = 10;
const DbCursorParam kTexts[kMaxPolicyItems] = {kText, kText, kText, kText, kText, kText, kText, kText, kText, kText};
const DbCursor kIdentify[kMaxPolicyItems] = {
    {"X509_IDENTIFY_USER_POLICY_CURSOR_1", &kX509IdShape, nullptr, nullptr, 0, 1, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_2", &kX509IdShape, nullptr, nullptr, 0, 2, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_3", &kX509IdShape, nullptr, nullptr, 0, 3, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_4", &kX509IdShape, nullptr, nullptr, 0, 4, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_5", &kX509IdShape, nullptr, nullptr, 0, 5, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_6", &kX509IdShape, nullptr, nullptr, 0, 6, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_7", &kX509IdShape, nullptr, nullptr, 0, 7, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_8", &kX509IdShape, nullptr, nullptr, 0, 8, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_9", &kX509IdShape, nullptr, nullptr, 0, 9, kTexts, {}},
    {"X509_IDENTIFY_USER_POLICY_CURSOR_10", &kX509IdShape, nullptr, nullptr, 0, 10, kTexts, {}},
};
// Returns rows in the layout of a count result, which is why CustomQuery selects Type under the
// name Count.
const DbCursor kPolicyItems = {"X509_IDENTIFY_USER_POLICY_ITEMS_READ", &g_DbCountResult, nullptr, nullptr, 0, 1, &kInt,
                               {}};

// Filled through kConMngShape, whose column offsets 4 and 8 are the positions of ConExpirySec and
// ConStoreEnable. Id, at offset 0, is mapped to no column, so it must not be relied on.
struct ConMngRow {
  int32_t Id, ConExpirySec, ConStoreEnable;
};
const DbColumn kConMngShapeCols[] = {{DB_COL_INTEGER, "CONEXPIRYSEC", 4, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                     {DB_COL_BOOLEAN, "CONSTOREENABLE", 8, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kConMngShape = {"X509_SSL_CON_MNG_SHAPE", DB_TABLE_F_SHAPE, 0, 0, sizeof(ConMngRow), nullptr, nullptr,
                              nullptr, nullptr, 0, nullptr, 2, kConMngShapeCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbCursor kConMngRead = {"X509_SSL_CON_MNG_READ", &kConMngShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursorParam kConInfoParams[] = {kText, kText, kText, kText, kBlob};
const DbCursor kConInfoInsert = {"X509_SSL_CON_INFO_INSERT", &kX509IdShape, nullptr, nullptr, 0, 5, kConInfoParams, {}};
const DbCursorParam kConOwnerParams[] = {kInt, kInt, kInt};
const DbCursor kConOwnerInsert = {"X509_SSL_CON_OWNER_INSERT", &kX509IdShape, nullptr, nullptr, 0, 3, kConOwnerParams,
                                  {}};

const DbCursorParam kDpKeyParams[] = {kInt, kText};
const DbCursor kDpByKey = {"X509_CRL_DIST_POINT_BY_KEY", &X509_CRL_DIST_POINT, nullptr, nullptr, 0, 2, kDpKeyParams, {}};
const DbCursor kDpKeyCommand = {"X509_CRL_DIST_POINT_KEY", &kX509IdShape, nullptr, nullptr, 0, 2, kDpKeyParams, {}};
const DbCursor kDpUrls = {"X509_CRL_DIST_POINT_URLS", &X509_CRL_DIST_POINT, nullptr, nullptr, 0, 1, &kInt, {}};
const DbCursor kDpAllCa = {"X509_CRL_DIST_POINT_ALL_CA", &kX509IdShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursorParam kDpUpdateParams[] = {kInt, kText, kMd5, kTime, kText};
const DbCursor kDpUpdate = {"X509_CRL_DIST_POINT_UPDATE", &kX509IdShape, nullptr, nullptr, 0, 5, kDpUpdateParams, {}};
const DbCursorParam kDpEtagParams[] = {kInt, kText, kText, kInt, kInt};
const DbCursor kDpEtag = {"X509_CRL_DIST_POINT_ETAG", &kX509IdShape, nullptr, nullptr, 0, 5, kDpEtagParams, {}};
const DbCursorParam kCrlDataParams[] = {kMd5, kBlob};
const DbCursor kCrlDataInsert = {"X509_CRL_DATA_INSERT", &kX509IdShape, nullptr, nullptr, 0, 2, kCrlDataParams, {}};
struct CrlBody {
  DBITF_S_IMAGE Data;
};
const DbColumn kCrlBodyCol = {DB_COL_IMAGE, "DATA", 0, 16, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
const DbTable kCrlBodyShape = {"X509_CRL_BODY", DB_TABLE_F_SHAPE, 0, 0, sizeof(CrlBody), nullptr, nullptr, nullptr,
                               nullptr, 0, nullptr, 1, &kCrlBodyCol, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbCursor kCrlBody = {"X509_CRL_DATA_BODY", &kCrlBodyShape, nullptr, nullptr, 0, 1, &kMd5, {}};

// ---- identification queries ----

std::string QueryText(const std::vector<int32_t>& types) {
  // Joins the items table to itself once per further type, so that all values must belong to the
  // same name. Types a and b give I0 joined to I1 on nameid, with a and $1 tested on I0, b and $2
  // on I1. Certificate values enter only as parameters. The list must not be empty, or nothing
  // would follow the where.
  std::string s = "select distinct DN.Userid as id  from x509_identify_user_dist_names_items as I0";
  for (size_t k = 1; k < types.size(); ++k)
    s += " join x509_identify_user_dist_names_items as I" + std::to_string(k) + " on I" + std::to_string(k - 1) +
         ".nameid = I" + std::to_string(k) + ".nameid";
  s += " join x509_identify_user_dist_names as DN on I0.nameId = DN.Id where ";
  for (size_t k = 0; k < types.size(); ++k) {
    if (k) s += " and ";
    s += "I" + std::to_string(k) + ".Type = " + std::to_string(types[k]) + " and I" + std::to_string(k) +
         ".Value = $" + std::to_string(k + 1);
  }
  return s;
}

X509IdentifyQuery MakeQuery(int32_t policyId, std::vector<int32_t> types) {
  X509IdentifyQuery q;
  q.PolicyId = policyId;
  q.Usable = !types.empty() && types.size() <= size_t(kMaxPolicyItems);
  if (q.Usable) q.Sql = QueryText(types);
  q.Types = std::move(types);
  return q;
}

bool BuiltInQuery(int32_t id, X509IdentifyQuery* out) {
  static const X509IdentifyQuery kBuiltIn[3] = {
      MakeQuery(-1, {X509_DIST_NAME_TYPE_COMMON_NAME}),
      MakeQuery(-1, {X509_DIST_NAME_TYPE_COMMON_NAME, X509_DIST_NAME_TYPE_ORGANIZATION_UNIT,
                     X509_DIST_NAME_TYPE_ORGANIZATION}),
      MakeQuery(-1, {X509_DIST_NAME_TYPE_COMMON_NAME, X509_DIST_NAME_TYPE_LOCALITY, X509_DIST_NAME_TYPE_COUNTRY})};
  if (id < 0 || id > 2) return false;
  *out = kBuiltIn[id];
  return true;
}

bool CustomQuery(DbItf* itf, X509DbState* s, int32_t policyId, X509IdentifyQuery* out) {
  {
    // The entry is copied out under the lock, because X509DbPolicyModified may remove it
    // afterwards. The database read below runs without the lock, so two threads can load the same
    // policy and both add it; the removal takes out every entry with that id.
    std::lock_guard<std::mutex> guard(s->CustomLock);
    for (const X509IdentifyQuery& q : s->Custom)
      if (q.PolicyId == policyId) {
        *out = q;
        return true;
      }
  }
  std::vector<int32_t> types;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select Type as Count from X509_IDENTIFY_USER_POLICY_ITEMS where PolicyId=$1 order by Id", &kPolicyItems, 1,
      policyId);
  // A null iterator reads as no items. The read stops at 50, well past the 10 that a query can
  // use, so a longer list still ends up unusable.
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p && types.size() < 50; p = ApiDbItfNext(it))
    types.push_back(*static_cast<int32_t*>(p));
  // Not stored in the list, so a policy that gets its items later is read again on the next
  // request.
  if (types.empty()) return false;
  *out = MakeQuery(policyId, std::move(types));
  std::lock_guard<std::mutex> guard(s->CustomLock);
  s->Custom.push_back(*out);
  return true;
}

int32_t RunQuery(DbItf* itf, const X509IdentifyQuery& q, X509* cert) {
  if (!q.Usable) return -1;
  std::vector<std::string> values;
  for (int32_t type : q.Types) {
    // The returned text is freed here after being copied. A subject without this entry still adds
    // a value, an empty one, so the number of parameters stays equal to the number of types.
    char* v = ApiNetOpenSslX509SubjectEntry(cert, X509_DIST_NAME_TYPE(type));
    values.push_back(v ? v : "");
    free(v);
  }
  const char* p[kMaxPolicyItems] = {};
  for (size_t i = 0; i < values.size(); ++i) p[i] = values[i].c_str();
  // Usable guarantees 1 to 10 values, so the index is in range. Three types take kIdentify[2] and
  // the count 3; p[3] to p[9] are null and lie beyond that count.
  auto* id = static_cast<int32_t*>(ApiDbItfGetSql(itf, q.Sql.c_str(), &kIdentify[values.size() - 1],
                                                  uint32_t(values.size()), p[0], p[1], p[2], p[3], p[4], p[5], p[6],
                                                  p[7], p[8], p[9]));
  return id ? *id : -1;
}

std::string Hex(const void* bytes, uint32_t length) {
  static const char kHex[] = "0123456789abcdef";
  if (length > 128) length = 128;
  std::string s;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b = static_cast<const uint8_t*>(bytes)[i];
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string HexIe(KerMess* m, int32_t id, bool* present = nullptr) {
  void* ie = KerMessFindIe(m, id);
  if (present) *present = ie != nullptr;
  return ie ? Hex(ie, KerIeHeader(ie)->Len) : std::string();
}

std::string AddrIe(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(NET_S_TCPUDP_ADDR)) return std::string();
  NET_S_TCPUDP_ADDR a;
  memcpy(&a, ie, sizeof a);
  char text[129];
  NetTcpUdpAddrToText(&a, text, sizeof text);
  return text;
}

// ---- CRL distribution points ----

void GetAllCa(DbItf* itf, KerMess* m) {
  DbMessOwner out(X509DbAnswer(m, X509_MNG_MESS_DB_CRL_GET_ALL_CA_CONF, 256));
  DbItfIterator* it =
      ApiDbItfIteratorSql(itf, 0, "select distinct CertId as Id from X509_CRL_DIST_POINT order by 1", &kDpAllCa, 0);
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it))
    KerMessAddIe(out.Slot(), p, X509_IE_CERT_ID, 4);
  ApiDbItfReply(itf, out.Release());
}

void CaGetDp(DbItf* itf, KerMess* m) {
  int32_t ca = -1;
  X509IntIe(m, X509_IE_CERT_ID, &ca);
  DbMessOwner out(X509DbAnswer(m, X509_MNG_MESS_DB_CRL_CA_GET_DP_CONF, 512));
  KerMessAddIe(out.Slot(), &ca, X509_IE_CERT_ID, 4);
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, "select * from X509_CRL_DIST_POINT where CertId = $1 order by Id",
                                          &kDpUrls, 1, ca);
  for (void* p = it ? ApiDbItfFirst(it) : nullptr; p; p = ApiDbItfNext(it))
    if (auto* r = static_cast<X509_CRL_DIST_POINT_S*>(p); r->Url)
      KerMessAddStr(out.Slot(), X509_IE_CRL_DIST_POINT, r->Url);
  ApiDbItfReply(itf, out.Release());
}

// The answer has three forms: CA id and Url alone for an unknown point, these with the validity
// for a known one, and in addition MD5, body and any ETag or modification date when the requester
// does not hold this CRL yet.
void DpGet(DbItf* itf, KerMess* m) {
  int32_t ca = -1;
  X509IntIe(m, X509_IE_CERT_ID, &ca);
  std::string url = X509StrIe(m, X509_IE_CRL_DIST_POINT);
  void* heldMd5 = KerMessFindIe(m, X509_IE_CRL_MD5);
  DbMessOwner out(X509DbAnswer(m, X509_MNG_MESS_DB_CRL_DP_GET_CONF, 512));
  KerMessAddIe(out.Slot(), &ca, X509_IE_CERT_ID, 4);
  KerMessAddStr(out.Slot(), X509_IE_CRL_DIST_POINT, url.c_str());
  auto* r = static_cast<X509_CRL_DIST_POINT_S*>(
      ApiDbItfGetSql(itf, "select * from X509_CRL_DIST_POINT where CertId=$1 and lower(Url)=lower($2)", &kDpByKey, 2,
                     ca, url.c_str()));
  if (r) {
    // The second query may replace the row behind r, so the fields are copied first. The copy is
    // shallow, hence the separate strings for the ETag and the modification date.
    X509_CRL_DIST_POINT_S row = *r;
    std::string etag = r->EtagValue ? r->EtagValue : "", modified = r->LastModified ? r->LastModified : "";
    const bool hasEtag = r->EtagValue != nullptr, hasModified = r->LastModified != nullptr;
    KerMessAddIe(out.Slot(), &row.ValidTo, X509_IE_CERT_NOT_AFTER, 8);
    static const uint8_t kNoMd5[16] = {};
    // An all-zero MD5 marks a point without a recorded CRL; DpUpdate stores it when its message
    // carries no MD5. Otherwise the body is fetched unless the requester sent exactly these 16
    // bytes; a held value of another length counts as different.
    const bool differs = memcmp(row.CrlMd5, kNoMd5, 16) != 0 &&
                         (!heldMd5 || KerIeHeader(heldMd5)->Len != 16 || memcmp(heldMd5, row.CrlMd5, 16) != 0);
    auto* body = differs ? static_cast<CrlBody*>(ApiDbItfGetSql(itf, "select Data from X509_CRL_DATA where Md5=$1",
                                                                &kCrlBody, 1, row.CrlMd5))
                         : nullptr;
    // DpUpdate commits the point before it inserts the body, so an MD5 can be visible without its
    // data. The MD5 is then left out of the answer as well, and the requester does not take itself
    // to hold that CRL.
    if (body && body->Data.pData) {
      KerMessAddIe(out.Slot(), row.CrlMd5, X509_IE_CRL_MD5, 16);
      if (hasEtag) {
        std::string field = X509EtagField(row.EtagWeek, row.EtagAny, etag);
        KerMessAddIe(out.Slot(), field.data(), X509_IE_CRL_ETAG, uint32_t(field.size()));
      }
      if (hasModified) KerMessAddStr(out.Slot(), X509_IE_CRL_LAST_MODIFIED, modified.c_str());
      KerMessAddIe(out.Slot(), body->Data.pData, X509_IE_CRL_DATA, body->Data.Size);
    }
  }
  ApiDbItfReply(itf, out.Release());
}

// Creates the point if needed and updates it in one transaction, then stores the CRL body; no
// reply is sent. Without an ETag the stored one is left alone, but the update sets MD5 and
// modification date even when the message lacks them.
void DpUpdate(DbItf* itf, KerMess* m) {
  int32_t ca = -1;
  X509IntIe(m, X509_IE_CERT_ID, &ca);
  std::string url = X509StrIe(m, X509_IE_CRL_DIST_POINT);
  uint8_t md5[16] = {};
  void* md5Ie = KerMessFindIe(m, X509_IE_CRL_MD5);
  if (md5Ie && KerIeHeader(md5Ie)->Len == 16) memcpy(md5, md5Ie, 16);
  uint64_t notAfter = 0;
  if (void* ie = KerMessFindIe(m, X509_IE_CERT_NOT_AFTER)) memcpy(&notAfter, ie, 8);
  bool hasModified = false;
  std::string modified = X509StrIe(m, X509_IE_CRL_LAST_MODIFIED, &hasModified);
  ApiDbItfBegin(itf);
  // Does nothing if the point is already there, so several nodes can report the same one. A new
  // row starts with the current time as ValidTo, which stands if the update below passes NULL.
  ApiDbItfGetSql(itf,
                 "with r as (insert into X509_CRL_DIST_POINT (CertId,Url,ValidTo) values ($1,$2,localtimestamp) on conflict do "
                 "nothing returning Id) select Id from r",
                 &kDpKeyCommand, 2, ca, url.c_str());
  ApiDbItfGetSql(itf,
                 "with r as (update X509_CRL_DIST_POINT set CrlMd5=$3,ValidTo=coalesce($4,ValidTo),LastModified=$5 where CertId=$1 "
                 "and Url=$2 returning Id) select Id from r",
                 &kDpUpdate, 5, ca, url.c_str(), md5, notAfter,
                 hasModified ? modified.c_str() : nullptr);
  // The element holds the weak flag in 4 bytes, the any flag in 4 bytes and then the text. A
  // length of 8 or less has no text and is ignored; with 15, at most 7 characters are read, fewer
  // if a zero comes first.
  if (void* etag = KerMessFindIe(m, X509_IE_CRL_ETAG); etag && KerIeHeader(etag)->Len > 8) {
    int32_t weak, any;
    memcpy(&weak, etag, 4);
    memcpy(&any, static_cast<uint8_t*>(etag) + 4, 4);
    std::string value(static_cast<const char*>(etag) + 8, strnlen(static_cast<const char*>(etag) + 8,
                                                                  KerIeHeader(etag)->Len - 8));
    ApiDbItfGetSql(itf,
                   "with r as (update X509_CRL_DIST_POINT set Etag_Value=$3,Etag_Any=($4<>0),Etag_Week=($5<>0) where CertId=$1 "
                   "and Url=$2 returning Id) select Id from r",
                   &kDpEtag, 5, ca, url.c_str(), value.c_str(), any, weak);
  }
  ApiDbItfCommit(itf);
  // Bodies are keyed by MD5 and shared between points, so a body already stored is left alone. The
  // image only points into the message, which must stay alive until the insert returns.
  if (void* data = KerMessFindIe(m, X509_IE_CRL_DATA); data && md5Ie) {
    DBITF_S_IMAGE body{uint32_t(KerIeHeader(data)->Len), data};
    ApiDbItfGetSql(itf, "with r as (insert into X509_CRL_DATA (Md5,Data) values ($1,$2) on conflict do nothing returning Id) select Id from r",
                   &kCrlDataInsert, 2, md5, &body);
  }
}

// "CertId" and "Url" of a point's notification parameter.
bool DpChange(const char* json, int32_t* ca, std::string* url) {
  if (!json) return false;
  const char* c = strstr(json, "\"CertId\"");
  const char* u = strstr(json, "\"Url\"");
  if (!c || !u) return false;
  // The offsets 8 and 5 step over the quoted names. In {"CertId": 12, "Url": "abc"} strtol reads
  // 12, and the next two quotes after the second name enclose abc. On a false return ca may
  // already be written, so the caller must use neither output.
  c = strchr(c + 8, ':');
  if (!c) return false;
  *ca = int32_t(strtol(c + 1, nullptr, 10));
  u = strchr(u + 5, '"');
  if (!u) return false;
  const char* end = strchr(u + 1, '"');
  if (!end) return false;
  url->assign(u + 1, end);
  return true;
}

// How long an early close waits for its record (a connection's record follows its close by far less).
constexpr int64_t kEarlyCloseKeepSec = 60;

// Closes a connection's record: its close time, and its owner row goes without asking the
// connection to close (its handle is cleared first).
void CloseRecord(DbItf* itf, int32_t id) {
  // One transaction, so that others see the close time and the missing owner row together. The
  // order of the last two statements matters: the row must carry ConId 0 by the time it is
  // deleted.
  ApiDbItfBegin(itf);
  ApiDbItfCommand(itf, "update X509_SSL_CON_INFO set Close_TS=localtimestamp where Id=$1", &kX509Int1, 1, id);
  ApiDbItfCommand(itf, "update X509_SSL_CON_OWNER set ConId=0 where Id=$1", &kX509Int1, 1, id);
  ApiDbItfCommand(itf, "delete from X509_SSL_CON_OWNER where Id=$1", &kX509Int1, 1, id);
  ApiDbItfCommit(itf);
}

}  // namespace

// ---- identification ----

void X509DbIdentifyUser(DbItf* itf, X509DbState* s, KerMess* m) {
  int32_t user = -1;
  X509* cert = ApiNetOpenSslX509FromIe(m, X509_IE_CERT);
  // Policies are tried in message order and the first that yields a user ends the loop. Without a
  // certificate none is tried, and the answer still goes out with -1.
  for (void* ie = cert ? KerMessFindIe(m, CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY) : nullptr; ie && user < 0;
       ie = KerMessFindNextIe(m, ie, CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY)) {
    CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY policy{};
    memcpy(&policy, ie, sizeof policy);
    X509IdentifyQuery q;
    bool found = policy.Type == CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_BUILD_IN ? BuiltInQuery(policy.Id, &q)
                 : policy.Type == CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_CUSTOM ? CustomQuery(itf, s, policy.Id, &q)
                                                                              : false;
    if (found) user = RunQuery(itf, q, cert);
  }
  X509_free(cert);
  KerMess* out = X509DbAnswer(m, X509_MNG_MESS_IDENTIFY_USER_CONF, 16);
  KerMessAddIe(&out, &user, X509_IE_CLIENT_USER_ID, 4);
  ApiDbItfReply(itf, out);
}

// Forgets a policy so that CustomQuery reads its items again on the next request. An id that was
// never loaded changes nothing.
void X509DbPolicyModified(X509DbState* s, int32_t policyId) {
  std::lock_guard<std::mutex> guard(s->CustomLock);
  s->Custom.remove_if([&](const X509IdentifyQuery& q) { return q.PolicyId == policyId; });
}

// ---- connection records ----

void X509DbConStart(DbItf* itf, X509DbState* s) {
  // Subscribed before the settings are read, so that a change made in between still brings a
  // message.
  ApiDbItfSubscribe(itf, &X509_SSL_CON_MNG, DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE, X509_MNG_MESS_DB_SSL_CON_SUBS,
                    nullptr);
  ApiDbItfSubscribe(itf, &X509_SSL_CON_OWNER, kX509EventConOwnerGone, X509_MNG_MESS_DB_SSL_CON_CLOSE_REQ, nullptr);
  ApiDbItfCommandText(itf, "insert into X509_SSL_CON_MNG (Id) values (0) on conflict do nothing");
  X509DbConLoadSettings(itf, s);
}

void X509DbConLoadSettings(DbItf* itf, X509DbState* s) {
  auto* r = static_cast<ConMngRow*>(
      ApiDbItfGetSql(itf, "select ConExpirySec,ConStoreEnable from X509_SSL_CON_MNG where Id=0", &kConMngRead, 0));
  int32_t expiry = r ? r->ConExpirySec : 0;
  // Storage needs the row, its flag and a positive expiry; without any one of them it is off. Both
  // values are stored before X509DbConExpire runs, because it reads them from the state.
  int enabled = r && r->ConStoreEnable && expiry > 0;
  s->ConExpirySec.store(expiry);
  s->ConStoreEnable.store(enabled);
  X509SessionKeysWanted(1, enabled);
  X509DbConExpire(itf, s);
  if (!s->ConTimer) return;
  if (!enabled) {
    KerMessTimerStop(s->ConTimer);
    return;
  }
  // Clamped to 60 to 600 before scaling: an expiry of 10 gives 60 * 500 = 30000 and one of 3600
  // gives 600 * 500 = 300000.
  int32_t period = expiry < 60 ? 60 : expiry > 600 ? 600 : expiry;
  KerMessTimerStartPeriod(s->ConTimer, uint32_t(period) * 500);
}

void X509DbConExpire(DbItf* itf, X509DbState* s) {
  if (!s->ConStoreEnable.load()) {
    ApiDbItfCommandText(itf, "delete from X509_SSL_CON_INFO");
    return;
  }
  // Age counts from the establishing time, so a connection open longer than the expiry loses its
  // record while still running. Its close then finds no row and leaves an early-close entry, which
  // later pruning drops.
  ApiDbItfCommand(itf, "delete from X509_SSL_CON_INFO where Establish_TS < localtimestamp - make_interval(secs => $1)",
                  &kX509Int1, 1, s->ConExpirySec.load());
}

void X509DbConEstablished(DbItf* itf, X509DbState* s, KerMess* m) {
  bool hasRandom = false;
  std::string client = HexIe(m, X509_IE_SSL_CON_CLIENT_RANDOM, &hasRandom);
  // The client random is the key by which a close finds its record, so without it no record is
  // written.
  if (!s->ConStoreEnable.load() || !hasRandom) return;
  std::string server = HexIe(m, X509_IE_SSL_CON_SERVER_RANDOM);
  std::string local = AddrIe(m, X509_IE_SSL_CON_LOC_ADDR), peer = AddrIe(m, X509_IE_SSL_CON_PEER_ADDR);
  std::string keys;
  KerStrSlice line{};
  for (void* ie = KerMessFindIe(m, X509_IE_SSL_CON_HANDSHAKE_KEY); ie;
       ie = KerMessFindNextIe(m, ie, X509_IE_SSL_CON_HANDSHAKE_KEY)) {
    const char* text = static_cast<const char*>(ie);
    keys.append(text, strnlen(text, KerIeHeader(ie)->Len));
    keys += '\n';
  }
  (void)line;
  DBITF_S_IMAGE keyBlob{uint32_t(keys.size()), keys.data()};
  ApiDbItfBegin(itf);
  // Close_TS starts equal to Establish_TS, since localtimestamp is fixed within a transaction;
  // CloseRecord sets the real time.
  auto* id = static_cast<int32_t*>(ApiDbItfGetSql(
      itf,
      "with r as (insert into X509_SSL_CON_INFO (Client_Random,Server_Random,Local_Addr,Peer_Addr,Establish_TS,Close_TS,Keys) "
      "values ($1,$2,$3,$4,localtimestamp,localtimestamp,$5) returning Id) select Id from r",
      &kConInfoInsert, 5, client.c_str(), server.c_str(), local.c_str(), peer.c_str(), &keyBlob));
  // Copied before the next query, which may replace the row behind id.
  const int32_t recordId = id ? *id : -1;
  if (id)
    ApiDbItfGetSql(itf,
                   "with r as (insert into X509_SSL_CON_OWNER (Id,NodeId,ConId) values ($1,$2,$3) on conflict do nothing "
                   "returning Id) select Id from r",
                   &kConOwnerInsert, 3, recordId, ApiDbItfNodeId(itf), int32_t(m->SrcHandle));
  // The commit must come before the lock is taken. X509DbConClosed looks up the row under the same
  // lock, so it either finds the committed record and closes it, or has already left an entry that
  // the erase below finds.
  ApiDbItfCommit(itf);
  if (recordId < 0) return;
  // A connection that ended at once may have had its close handled before this record existed.
  bool closedAlready;
  {
    std::lock_guard<std::mutex> guard(s->EarlyCloseLock);
    closedAlready = s->EarlyCloses.erase(client) > 0;
  }
  if (closedAlready) CloseRecord(itf, recordId);
}

void X509DbConClosed(DbItf* itf, X509DbState* s, KerMess* m) {
  std::string client = HexIe(m, X509_IE_SSL_CON_CLIENT_RANDOM);
  int32_t id;
  {
    // Under the lock, so that a record committed after this look-up finds the early close.
    std::lock_guard<std::mutex> guard(s->EarlyCloseLock);
    auto* r = static_cast<int32_t*>(
        ApiDbItfGetSql(itf, "select ID from X509_SSL_CON_INFO where Client_Random = $1", &kX509Text1, 1, client.c_str()));
    if (!r) {
      // With storage off no record is expected to follow, so the close is not remembered.
      if (!s->ConStoreEnable.load()) return;
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
      // Old entries are dropped only when a new one is added: after 60 seconds one stays, after 61
      // it goes. erase returns the next iterator, which keeps the walk valid.
      for (auto it = s->EarlyCloses.begin(); it != s->EarlyCloses.end();)
        it = now - it->second > kEarlyCloseKeepSec ? s->EarlyCloses.erase(it) : std::next(it);
      s->EarlyCloses[client] = now;
      return;
    }
    id = *r;
  }
  CloseRecord(itf, id);
}


// ---- CRL distribution points ----

void X509DbCrlMessage(DbItf* itf, X509DbState* s, KerMess* m) {
  switch (m->Id) {
    case X509_MNG_MESS_DB_CRL_GET_ALL_CA_REQ:
      GetAllCa(itf, m);
      break;
    case X509_MNG_MESS_DB_CRL_CA_GET_DP_REQ:
      CaGetDp(itf, m);
      break;
    case X509_MNG_MESS_DB_CRL_DP_GET_REQ:
      DpGet(itf, m);
      break;
    case X509_MNG_MESS_DB_CRL_DP_UPDATE_REQ:
      DpUpdate(itf, m);
      break;
    case X509_MNG_MESS_DB_CRL_DP_DELETE_REQ: {
      int32_t ca = -1;
      X509IntIe(m, X509_IE_CERT_ID, &ca);
      std::string url = X509StrIe(m, X509_IE_CRL_DIST_POINT);
      // Removes the point only; the bodies in X509_CRL_DATA are shared by MD5 and this statement
      // does not name them. The Url is compared without regard to case, as in DpGet.
      ApiDbItfGetSql(itf, "with r as (delete from X509_CRL_DIST_POINT where CertId=$1 and lower(Url)=lower($2) returning Id) select Id from r",
                     &kDpKeyCommand, 2, ca, url.c_str());
      break;
    }
    case X509_MNG_MESS_DB_CRL_DP_SUBS:
      X509ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) {
        int32_t ca = -1;
        std::string url;
        // A parameter that does not parse skips only this key, as the return leaves the lambda and
        // not the switch.
        if (!DpChange(k.ParString, &ca, &url)) return;
        KerMess* out = X509DbAnswer(nullptr, X509_MNG_MESS_DB_CRL_DP_CHANGED_IND, 256);
        KerMessAddIe(&out, &ca, X509_IE_CERT_ID, 4);
        KerMessAddStr(&out, X509_IE_CRL_DIST_POINT, url.c_str());
        X509DbSendMng(s, out);
      });
      break;
    default:
      break;
  }
}
