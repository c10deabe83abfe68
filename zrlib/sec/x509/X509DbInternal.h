// What the parts of the "X509 Mng" DB module share: the module context, the query descriptors and
// the small helpers for fields and answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/sec/x509/X509Db.h"

// A cached identification query: the subject attributes it compares, in order, and its SQL text.
struct X509IdentifyQuery {
  int32_t PolicyId = -1;  // custom policies only
  std::vector<int32_t> Types;
  std::string Sql;
  bool Usable = false;  // 1 to 10 items
};

struct X509DbState {
  std::atomic<KER_T_HANDLE> XMng{0};        // the "X509 Mng" thread, from DB_MASTER_KEY_CHECK
  std::atomic<int> KeyCheckWaiting{0};      // a master-key check waits for the lock row
  std::atomic<int> ConStoreEnable{0};
  std::atomic<int32_t> ConExpirySec{0};
  KerMessTimer* StoreTimer = nullptr;
  KerMessTimer* ConTimer = nullptr;
  std::mutex CustomLock;  // guards Custom
  std::list<X509IdentifyQuery> Custom;
  // Connections whose close was handled before their record was written (the two messages run on
  // parallel workers): client random -> when (steady seconds). Guarded by EarlyCloseLock.
  std::mutex EarlyCloseLock;
  std::map<std::string, int64_t> EarlyCloses;
};

// Raw memory of the DB layer: one pointer to the state, made by Init.
struct X509DbCtx {
  X509DbState* S;
};

// ---- query descriptors ----
extern const DbCursor kX509Int1, kX509Int2, kX509Text1, kX509Big1;
// Result shapes of one integer named "Id" (and "Count" through g_DbCountResult).
extern const DbTable kX509IdShape;

// ---- helpers ----
inline bool X509IntIe(KerMess* m, int32_t id, int32_t* out) {
  void* ie = m ? KerMessFindIe(m, id) : nullptr;
  if (!ie || KerIeHeader(ie)->Len < 4) return false;
  memcpy(out, ie, 4);
  return true;
}
inline std::string X509StrIe(KerMess* m, int32_t id, bool* present = nullptr) {
  KerStrSlice s{};
  bool found = m && KerMessFindStr(m, id, &s);
  if (present) *present = found;
  return found ? std::string(s.ptr, s.len) : std::string();
}
// A new X509_MNG message with the request's reference copied when it has one.
KerMess* X509DbAnswer(KerMess* request, uint16_t id, uint32_t room);
template <class F>
void X509ForEachKey(KerMess* m, F f) {
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY))
    f(*static_cast<const DBITF_S_EVENT_KEY*>(ie));
}
// Sends to the "X509 Mng" thread (released when it is not known yet).
void X509DbSendMng(X509DbState* s, KerMess* m);

// ---- parts ----
// Master key (X509DbMasterKey.cpp).
void X509DbMasterKeyCheck(DbItf* itf, X509DbState* s, KerMess* m);
void X509DbMasterKeyLockRelease(DbItf* itf, X509DbState* s);
// Store requests, certificates and queries (X509DbStore.cpp).
void X509DbStoreStart(DbItf* itf, X509DbState* s);
void X509DbStoreInsert(DbItf* itf, KerMess* m);
void X509DbStoreProcess(DbItf* itf, int32_t requestId);
void X509DbStoreExpire(DbItf* itf);
void X509DbCertModified(DbItf* itf, X509DbState* s, KerMess* m);
void X509DbGetCert(DbItf* itf, KerMess* m);
void X509DbGetTrustedCaList(DbItf* itf, KerMess* m);
void X509DbGetClientCert(DbItf* itf, KerMess* m);
void X509DbLoaderCheck(DbItf* itf, KerMess* m);
void X509DbLoaderStored(DbItf* itf, KerMess* m);
// Identification, connection records and CRL distribution points (X509DbCon.cpp).
void X509DbIdentifyUser(DbItf* itf, X509DbState* s, KerMess* m);
void X509DbPolicyModified(X509DbState* s, int32_t policyId);
void X509DbConStart(DbItf* itf, X509DbState* s);
void X509DbConLoadSettings(DbItf* itf, X509DbState* s);
void X509DbConExpire(DbItf* itf, X509DbState* s);
void X509DbConEstablished(DbItf* itf, X509DbState* s, KerMess* m);
void X509DbConClosed(DbItf* itf, X509DbState* s, KerMess* m);
void X509DbCrlMessage(DbItf* itf, X509DbState* s, KerMess* m);
