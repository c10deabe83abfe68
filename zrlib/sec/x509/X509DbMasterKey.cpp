// The database side of the master key: the check of a node's key against the stored public key,
// the first store under the node lock row, and the answer with the node's key state.
#include <cstdlib>
#include <string>

#include "zrlib/sec/sec/ApiNetOpenSsl.h"
#include "zrlib/sec/x509/X509DbInternal.h"

namespace {

const DbCursorParam kKeyParams[] = {{nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 255, 0, 0},
                                    {nullptr, DB_KIND_VALUE, DB_COL_IMAGE, 16, 0, 0}};
const DbCursor kKeyInsert = {"X509_PUBLIC_KEYS_STORE", &kX509IdShape, nullptr, nullptr, 0, 2, kKeyParams, {}};
const DbCursor kLockRead = {"X509_MASTER_KEY_LOCK_READ", &X509_MASTER_PUBLIC_KEY_LOCK, nullptr, nullptr, 0, 0, nullptr,
                            {}};
const DbCursor kStoredKey = {"X509_MASTER_KEY_STORED", &X509_PUBLIC_KEYS, nullptr, nullptr, 0, 0, nullptr, {}};

// The DER public key of the stored master key (empty when none). A key row that does not decode
// is left alone and counts as a stored key no node can match, so a second key never replaces it.
bool StoredKey(DbItf* itf, std::string* der) {
  auto* row = static_cast<X509_PUBLIC_KEYS_S*>(ApiDbItfGetSql(
      itf, "select K.* from X509_PUBLIC_KEYS K join X509_MASTER_PUBLIC_KEY M on M.KeyId=K.Id where M.Id=1",
      &kStoredKey, 0));
  if (!row) return false;
  der->assign(static_cast<const char*>(row->Data.pData), row->Data.pData ? row->Data.Size : 0);
  return true;
}

// The node's state row is written before the answer goes, so it is current once the manager is.
void Answer(DbItf* itf, X509DbState* s, int32_t result) {
  ApiDbItfCommand(itf, "update X509_MASTER_KEY_STATE set State=$2 where Id=1 and NodeId=$1", &kX509Int2, 2,
                  ApiDbItfNodeId(itf), result);
  KerMess* m = X509DbAnswer(nullptr, X509_MNG_MESS_DB_MASTER_KEY_RESULT, 16);
  KerMessAddIe(&m, &result, X509_IE_MASTER_KEY_RESULT, 4);
  X509DbSendMng(s, m);
}

// Stores the public key as the master key, when this node holds the lock row; OK or INVALID.
// Another node's lock leaves the check waiting for the lock's release.
void StoreUnderLock(DbItf* itf, X509DbState* s, const std::string& der) {
  const int32_t node = ApiDbItfNodeId(itf);
  s->KeyCheckWaiting.store(1);
  ApiDbItfGetSql(itf, "with r as (insert into X509_MASTER_PUBLIC_KEY_LOCK (Id,NodeId) values (1,$1) on conflict do nothing "
                      "returning Id) select Id from r", &kX509Int1, 1, node);
  auto* lock = static_cast<X509_LOCK_S*>(
      ApiDbItfGetSql(itf, "select * from X509_MASTER_PUBLIC_KEY_LOCK where Id=1", &kLockRead, 0));
  if (!lock || lock->NodeId != node) return;  // answered TRY_AGAIN when the lock goes
  if (!s->KeyCheckWaiting.exchange(0)) return;  // a release answered meanwhile
  ApiDbItfBegin(itf);
  DBITF_S_IMAGE data{uint32_t(der.size()), const_cast<char*>(der.data())};
  auto* key = static_cast<int32_t*>(ApiDbItfGetSql(
      itf, "with r as (insert into X509_PUBLIC_KEYS (Name,Data) values ($1,$2) returning Id) select Id from r", &kKeyInsert, 2, "master key", &data));
  int32_t result = X509_E_MASTER_KEY_RESULT_INVALID;
  if (key && ApiDbItfGetSql(itf,
                            "with r as (insert into X509_MASTER_PUBLIC_KEY (Id,KeyId) values (1,$1) on conflict do "
                            "nothing returning Id) select Id from r",
                            &kX509Int1, 1, *key)) {
    ApiDbItfCommit(itf);
    result = X509_E_MASTER_KEY_RESULT_OK;
  } else {
    ApiDbItfRollback(itf);
  }
  ApiDbItfCommand(itf, "delete from X509_MASTER_PUBLIC_KEY_LOCK where Id=1 and NodeId=$1", &kX509Int1, 1, node);
  Answer(itf, s, result);
}

}  // namespace

void X509DbMasterKeyCheck(DbItf* itf, X509DbState* s, KerMess* m) {
  s->XMng.store(m->SrcHandle);
  ApiDbItfCommand(itf, "insert into X509_MASTER_KEY_STATE (Id,NodeId) values (1,$1) on conflict do nothing",
                  &kX509Int1, 1, ApiDbItfNodeId(itf));
  void* keyIe = KerMessFindIe(m, X509_IE_MASTER_KEY);
  std::string offered = keyIe ? std::string(static_cast<const char*>(keyIe), KerIeHeader(keyIe)->Len) : std::string();
  const bool builtIn = KerMessFindIe(m, X509_IE_MASTER_KEY_BUILT_IN) != nullptr;
  const bool generate = KerMessFindIe(m, X509_IE_MASTER_KEY_GEN_REQ) != nullptr;
  std::string stored;
  if (StoredKey(itf, &stored)) {
    if (keyIe)
      Answer(itf, s, stored == offered ? X509_E_MASTER_KEY_RESULT_OK : X509_E_MASTER_KEY_RESULT_INVALID);
    else  // a new key could never match: the node needs a copy of the installation's key file
      Answer(itf, s, X509_E_MASTER_KEY_RESULT_MISSING);
    return;
  }
  if (keyIe) {
    StoreUnderLock(itf, s, offered);
    return;
  }
  Answer(itf, s, generate || builtIn ? X509_E_MASTER_KEY_RESULT_GENERATE : X509_E_MASTER_KEY_RESULT_MISSING);
}

void X509DbMasterKeyLockRelease(DbItf* itf, X509DbState* s) {
  if (s->KeyCheckWaiting.exchange(0)) Answer(itf, s, X509_E_MASTER_KEY_RESULT_TRY_AGAIN);
}
