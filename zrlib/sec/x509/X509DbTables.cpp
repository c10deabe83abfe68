// The X509_* tables: columns, keys, indexes, the trigger bodies (refused changes, notification
// parameters, the CRL body reference counts) and the stored function zrf_X509CrlDistPointRefCount.
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"

namespace {

// Builds one column descriptor; the shorter helpers below all end here. The parameters run kind,
// default, flags, while the descriptor stores default, then flags, then kind, so the return
// statement reorders them and must be kept in step with DbColumn. The offset is the position of
// the field in the row struct, so a column and its struct member have to be changed together.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size, int32_t kind = DB_KIND_VALUE,
                       const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// The flag DB_COLUMN_F_GENERATED is what sets this key apart from PlainKey: the Id is produced on
// insert. With PlainKey the code that inserts the row has to supply the Id.
constexpr DbColumn Serial(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED);
}
constexpr DbColumn PlainKey(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY);
}
// A not-null integer that another table's row is named by (its foreign key cascades).
constexpr DbColumn Ref(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_REFERENCE);
}
// The descriptor keeps the pointer to the default, not its value, so def must point at something
// that lives as long as the table. The constants at namespace scope below serve that purpose.
constexpr DbColumn Int(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_DEFAULT, def);
}
constexpr DbColumn Big(const char* name, uint32_t offset, const int64_t* def) {
  return Col(DB_COL_BIGINT, name, offset, 8, DB_KIND_DEFAULT, def);
}
// The column is BOOLEAN in the database but takes four bytes in the row struct, which is why the
// default is an int32_t and not a bool.
constexpr DbColumn Bool(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_BOOLEAN, name, offset, 4, DB_KIND_DEFAULT, def);
}
// The size is the length limit of the column, not the size of the member: the structs in this file
// hold a char* at the offset. Bytes differs, as CrlData keeps its 16 bytes in the struct itself.
constexpr DbColumn Text(const char* name, uint32_t offset, uint32_t size = 256) {
  return Col(DB_COL_VARCHAR, name, offset, size);
}
constexpr DbColumn Time(const char* name, uint32_t offset) {  // not null, no default
  return Col(DB_COL_TIMESTAMP, name, offset, 8, DB_KIND_DEFAULT);
}
constexpr DbColumn Bytes(const char* name, uint32_t offset, uint32_t size) {
  return Col(DB_COL_BYTEA, name, offset, size);
}
// The flags parameter exists for DB_COLUMN_F_SECRET, which is set on the private key of a
// certificate, on KEY and DATA of a store request and on the keys of a TLS connection. Keep it
// when one of these columns is redefined.
constexpr DbColumn Blob(const char* name, uint32_t offset, uint8_t flags = 0) {
  return Col(DB_COL_IMAGE, name, offset, 16, DB_KIND_VALUE, nullptr, flags);
}
constexpr DbColumn Json(const char* name, uint32_t offset) {
  return Col(DB_COL_JSONB, name, offset, 4096);
}
// Defaults are shared by address, so changing one of these changes every column that points at it.
// kFalse and kZero hold the same value but are kept apart for boolean and integer columns.
const int32_t kZero = 0, kOne = 1, kTwo = 2, kFalse = 0, k900 = 900;
// Big needs a default of eight bytes, so kZero cannot be used for BIGINT columns.
const int64_t kZero64 = 0;

// Takes the array by reference so that N is deduced from its type; a plain pointer does not
// compile. For kCertCols it gives 15. Several tables below write their column count as a number
// instead, and that number must be raised by hand when a column is added.
template <size_t N>
constexpr uint32_t Count(const DbColumn (&)[N]) {
  return uint32_t(N);
}
// n must equal the length of cols, since the array arrives as a bare pointer and its length cannot
// be checked. Without the last argument the index is not unique, whatever its name suggests.
constexpr DbIndex Index(const char* name, uint32_t n, const DbColumn* const* cols, uint32_t unique = 0) {
  return {nullptr, name, n, cols, nullptr, unique};
}

// A foreign key needs a column object for the side it points to. This one describes the ID column
// of DB_ITF_ACTIVE_INSTANCES, a table defined elsewhere, and has to agree with the key that table
// really has.
const DbColumn kActiveId = PlainKey("ID", 0);
const DbColumn* const kActiveKey[] = {&kActiveId};

// ---- X509_CERTS and its name rows ----
using Cert = X509_CERTS_S;
// The column pointers after this array pick their entries by position, as do the key arrays of the
// other tables. A column inserted in the middle shifts all later positions: one added before
// TRUSTEDCA would make kCertTrusted, which takes entry 7, point at FLAGS. Append new columns, or
// correct every position.
const DbColumn kCertCols[] = {
    Serial("ID", offsetof(Cert, Id)),
    Text("DESCR", offsetof(Cert, Descr)),
    Int("SUBJECTHASH", offsetof(Cert, SubjectHash), &kZero),
    Int("ISSUERHASH", offsetof(Cert, IssuerHash), &kZero),
    Ref("ISSUERID", offsetof(Cert, IssuerId)),
    Bytes("FINGERPRINT", offsetof(Cert, Fingerprint), 20),
    Int("FLAGS", offsetof(Cert, Flags), &kZero),
    Bool("TRUSTEDCA", offsetof(Cert, TrustedCa), &kFalse),
    Int("CAFLAGS", offsetof(Cert, CaFlags), &kZero),
    Int("CACRLREFRESH", offsetof(Cert, CaCrlRefresh), &kZero),
    Time("VALIDFROM", offsetof(Cert, ValidFrom)),
    Time("VALIDTO", offsetof(Cert, ValidTo)),
    Blob("DATA", offsetof(Cert, Data)),
    Int("PRIVATEKEYTYPE", offsetof(Cert, PrivateKeyType), &kOne),
    Blob("PRIVATEKEY", offsetof(Cert, PrivateKey), DB_COLUMN_F_SECRET),
};
const DbColumn* const kCertId[] = {&kCertCols[0]};
const DbColumn* const kCertDescr[] = {&kCertCols[1]};
const DbColumn* const kCertSubjectHash[] = {&kCertCols[2]};
const DbColumn* const kCertIssuerHash[] = {&kCertCols[3]};
const DbColumn* const kCertIssuerId[] = {&kCertCols[4]};
const DbColumn* const kCertFingerprint[] = {&kCertCols[5]};
const DbColumn* const kCertTrusted[] = {&kCertCols[7]};
const DbColumn* const kCertValidFrom[] = {&kCertCols[10]};
const DbColumn* const kCertValidTo[] = {&kCertCols[11]};
// The table refers to itself: ISSUERID holds the Id of another row of X509_CERTS. Its address can
// be taken here, ahead of the definition further down, because an included header declares the
// table.
const DbForeignKey kCertFks[] = {{1, kCertIssuerId, &X509_CERTS, kCertId, 1}};
// Only the fingerprint is unique, so the same certificate cannot be stored twice, while subject
// hash, issuer hash and description may repeat. A lookup by one of the hashes must therefore be
// ready for several rows.
const DbIndex kCertIndexes[] = {Index("X509_CERTS_FINGERPRINT", 1, kCertFingerprint, 1),
                                Index("X509_CERTS_SUBJECT_HASH_IDX", 1, kCertSubjectHash),
                                Index("X509_CERTS_ISSUER_HASH_IDX", 1, kCertIssuerHash),
                                Index("X509_CERTS_DESCR", 1, kCertDescr),
                                Index("X509_CERTS_ISSUER_ID", 1, kCertIssuerId),
                                Index("X509_CERTS_TRUSTED_CA", 1, kCertTrusted),
                                Index("X509_CERTS_VALID_FROM", 1, kCertValidFrom),
                                Index("X509_CERTS_VALID_TO", 1, kCertValidTo)};
// A change that touches a trusted CA (before or after) carries event bit 256.
void CertAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF ret.TrustedCa OR (TG_OP='UPDATE' AND OLD.TrustedCa) THEN");
  DbGenPrintf(gen, "\tevent=event|%u;", kX509EventTrustedCa);
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kCertAfter[] = {CertAfter};

// Row layout shared by the subject and the issuer name table. ID is a reference and not generated:
// it is the Id of the certificate the name belongs to, so the certificate has to be inserted
// first, and the name row goes when the certificate is deleted.
struct DistName {
  int32_t Id;
  char* Name;
};
// Each name table has its own column array, although the contents are equal, because its key and
// foreign key point at the column objects of that array.
const DbColumn kSubjectNameCols[] = {Ref("ID", offsetof(DistName, Id)), Text("NAME", offsetof(DistName, Name), 2048)};
const DbColumn kIssuerNameCols[] = {Ref("ID", offsetof(DistName, Id)), Text("NAME", offsetof(DistName, Name), 2048)};
const DbColumn* const kSubjectNameId[] = {&kSubjectNameCols[0]};
const DbColumn* const kIssuerNameId[] = {&kIssuerNameCols[0]};
const DbForeignKey kSubjectNameFks[] = {{1, kSubjectNameId, &X509_CERTS, kCertId, 0}};
const DbForeignKey kIssuerNameFks[] = {{1, kIssuerNameId, &X509_CERTS, kCertId, 0}};

// ---- trusted-CA lists and client certificates ----
struct CaList {
  int32_t Id;
  char* Descr;
};
const DbColumn kCaListCols[] = {Serial("ID", offsetof(CaList, Id)), Text("DESCR", offsetof(CaList, Descr))};
const DbColumn* const kCaListId[] = {&kCaListCols[0]};
const DbColumn* const kCaListDescr[] = {&kCaListCols[1]};
// Not unique, so two lists may carry the same description; a list is identified by its Id alone.
const DbIndex kCaListIndexes[] = {Index("X509_TRUSTED_CA_LISTS_INSERT", 1, kCaListDescr)};

struct CaListCert {
  int32_t Id, List, CertId;
};
const DbColumn kCaListCertCols[] = {Serial("ID", offsetof(CaListCert, Id)), Ref("LIST", offsetof(CaListCert, List)),
                                    Ref("CERTID", offsetof(CaListCert, CertId))};
const DbColumn* const kCaListCertList[] = {&kCaListCertCols[1]};
const DbColumn* const kCaListCertCert[] = {&kCaListCertCols[2]};
const DbColumn* const kCaListCertKey[] = {&kCaListCertCols[1], &kCaListCertCols[2]};
const DbForeignKey kCaListCertFks[] = {{1, kCaListCertList, &X509_TRUSTED_CA_LISTS, kCaListId, 0},
                                       {1, kCaListCertCert, &X509_CERTS, kCertId, 0}};
// The unique pair of LIST and CERTID lets a certificate be in many lists but only once in each.
// The two single-column indexes serve the cascades and lookups from either side; the pair index
// starts with LIST and so does not help a search by CERTID alone.
const DbIndex kCaListCertIndexes[] = {Index("X509_TRUSTED_CA_LISTS_CERTS_INSERT", 2, kCaListCertKey, 1),
                                      Index("X509_TRUSTED_CA_LISTS_CERTS_READ", 1, kCaListCertList),
                                      Index("X509_TRUSTED_CA_LISTS_CERTS_CERTID", 1, kCaListCertCert)};
// A column that names the row's owner may not move the row to another owner.
void RefuseChange(DbGen* gen, const char* column, const char* text) {
  DbGenPrintf(gen, "IF TG_OP='UPDATE' AND NEW.%s IS DISTINCT FROM OLD.%s THEN", column, column);
  DbGenPrintf(gen, "\tRAISE EXCEPTION '%s';", text);
  DbGenPrintf(gen, "END IF;");
}
void CaListCertBefore(DbGen* gen, int declare, uint32_t) {
  if (!declare) RefuseChange(gen, "List", "Cannot modify List column");
}
// The notification carries the list and not the row Id. One number is enough even for an update,
// because CaListCertBefore refuses to move a row from one list to another.
void CaListCertAfter(DbGen* gen, int declare, uint32_t) {
  if (!declare) DbGenPrintf(gen, "par_int=ret.List;");
}
const DbGenCallback kCaListCertBefore[] = {CaListCertBefore};
const DbGenCallback kCaListCertAfter[] = {CaListCertAfter};

struct ClientCert {
  int32_t Id, UserId, CertId;
};
const DbColumn kClientCertCols[] = {Serial("ID", offsetof(ClientCert, Id)), Ref("USERID", offsetof(ClientCert, UserId)),
                                    Ref("CERTID", offsetof(ClientCert, CertId))};
// Describes the key of SEC_USER_CLIENTS for the foreign key below. Note that USERID of a client
// certificate refers to that table, whereas USERID in X509_IDENTIFY_USER_DIST_NAMES refers to
// SEC_USERS.
const DbColumn kSecUserClientsId = PlainKey("ID", 0);
const DbColumn* const kSecUserClientsKey[] = {&kSecUserClientsId};
const DbColumn* const kClientCertUser[] = {&kClientCertCols[1]};
const DbColumn* const kClientCertCert[] = {&kClientCertCols[2]};
const DbColumn* const kClientCertKey[] = {&kClientCertCols[1], &kClientCertCols[2]};
const DbForeignKey kClientCertFks[] = {{1, kClientCertUser, &SEC_USER_CLIENTS, kSecUserClientsKey, 0},
                                       {1, kClientCertCert, &X509_CERTS, kCertId, 0}};
// A user can hold several certificates, and several users can share one, but the same pair is
// stored once.
const DbIndex kClientCertIndexes[] = {Index("X509_CLIENT_CERTS_INSERT", 2, kClientCertKey, 1),
                                      Index("X509_CLIENT_CERTS_READ", 1, kClientCertUser),
                                      Index("X509_CLIENT_CERTS_CERTID", 1, kClientCertCert)};
void ClientCertBefore(DbGen* gen, int declare, uint32_t) {
  if (!declare) RefuseChange(gen, "UserId", "Cannot modify UserId column");
}
// Tells listeners which user's certificates changed. As with the CA lists, this relies on the
// before trigger keeping UserId fixed, so that an update concerns a single user.
void ClientCertAfter(DbGen* gen, int declare, uint32_t) {
  if (!declare) DbGenPrintf(gen, "par_int=ret.UserId;");
}
const DbGenCallback kClientCertBefore[] = {ClientCertBefore};
const DbGenCallback kClientCertAfter[] = {ClientCertAfter};

// ---- the loader's bookkeeping ----
struct LoaderRow {
  int32_t Id;
  char* FileName;
  uint64_t TimeStamp;
  int32_t CertId;
};
const DbColumn kLoaderCols[] = {Serial("ID", offsetof(LoaderRow, Id)), Text("FILENAME", offsetof(LoaderRow, FileName)),
                                Time("TIMESTAMP", offsetof(LoaderRow, TimeStamp)),
                                Ref("CERTID", offsetof(LoaderRow, CertId))};
const DbColumn* const kLoaderFile[] = {&kLoaderCols[1]};
const DbColumn* const kLoaderCert[] = {&kLoaderCols[3]};
const DbForeignKey kLoaderFks[] = {{1, kLoaderCert, &X509_CERTS, kCertId, 0}};
// A file name occurs once, so a file that is loaded again has to update its row. CERTID is not
// unique: two files may lead to the same certificate.
const DbIndex kLoaderIndexes[] = {Index("X509_CERTS_LOADER_FILE_NAME", 1, kLoaderFile, 1),
                                  Index("X509_CERTS_LOADER_CERTID", 1, kLoaderCert)};

// ---- store requests ----
using StoreReq = X509_STORE_REQ_S;
// Rows of this table own their lock: X509_STORE_REQ_LOCK refers to ID, so deleting a request also
// removes the lock on it. The result in X509_STORE_REQ_RESULT has no such link and stays.
const DbColumn kStoreReqCols[] = {
    Serial("ID", offsetof(StoreReq, Id)),         Int("TYPE", offsetof(StoreReq, Type), &kZero),
    Int("FORMAT", offsetof(StoreReq, Format), &kZero), Json("PARS", offsetof(StoreReq, Pars)),
    Big("OWNER", offsetof(StoreReq, Owner), &kZero64), Blob("KEY", offsetof(StoreReq, Key), DB_COLUMN_F_SECRET),
    Blob("DATA", offsetof(StoreReq, Data), DB_COLUMN_F_SECRET)};
const DbColumn* const kStoreReqId[] = {&kStoreReqCols[0]};

using Lock = X509_LOCK_S;
// The lock has no Id of its own: ID is the Id of the locked request, which must exist already.
// Both references cascade, so a lock ends when the request is deleted and also when the
// DB_ITF_ACTIVE_INSTANCES row of the node holding it is deleted; a node that is gone leaves no
// lock behind.
const DbColumn kStoreLockCols[] = {Ref("ID", offsetof(Lock, Id)), Ref("NODEID", offsetof(Lock, NodeId)),
                                   Big("UNIQUEID", offsetof(Lock, UniqueId), &kZero64)};
const DbColumn* const kStoreLockId[] = {&kStoreLockCols[0]};
const DbColumn* const kStoreLockNode[] = {&kStoreLockCols[1]};
const DbForeignKey kStoreLockFks[] = {{1, kStoreLockNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0},
                                      {1, kStoreLockId, &X509_STORE_REQ, kStoreReqId, 0}};
const DbIndex kStoreLockIndexes[] = {Index("X509_STORE_REQ_LOCK_NODEID", 1, kStoreLockNode)};

struct StoreResult {
  int32_t Id, Result;
  char* StorePars;
  char* ResultPars;
  uint64_t ValidTo;
};
// ID is supplied by the writer and has no foreign key, so a result can outlive the request it
// belongs to. VALIDTO is not null and has no default, so it has to be given with each row; the
// index on it makes it cheap to find rows by that time.
const DbColumn kStoreResultCols[] = {PlainKey("ID", offsetof(StoreResult, Id)),
                                     Int("RESULT", offsetof(StoreResult, Result), &kZero),
                                     Json("STOREPARS", offsetof(StoreResult, StorePars)),
                                     Json("RESULTPARS", offsetof(StoreResult, ResultPars)),
                                     Time("VALIDTO", offsetof(StoreResult, ValidTo))};
const DbColumn* const kStoreResultValid[] = {&kStoreResultCols[4]};
const DbIndex kStoreResultIndexes[] = {Index("X509_STORE_REQ_RESULT_VALID_IDX", 1, kStoreResultValid)};

// ---- the master key ----
using PublicKey = X509_PUBLIC_KEYS_S;
const DbColumn kPublicKeyCols[] = {Serial("ID", offsetof(PublicKey, Id)), Text("NAME", offsetof(PublicKey, Name)),
                                   Blob("DATA", offsetof(PublicKey, Data))};
const DbColumn* const kPublicKeyId[] = {&kPublicKeyCols[0]};

struct MasterKey {
  int32_t Id, KeyId;
};
const DbColumn kMasterKeyCols[] = {PlainKey("ID", offsetof(MasterKey, Id)), Ref("KEYID", offsetof(MasterKey, KeyId))};
const DbColumn* const kMasterKeyKeyId[] = {&kMasterKeyCols[1]};
// With this cascade and the trigger below, the two rows go together from either side. Deleting the
// key row removes the master row, whose trigger then finds no key row left to delete; deleting the
// master row removes the key row, whose cascade finds no master row. Neither order loops.
const DbForeignKey kMasterKeyFks[] = {{1, kMasterKeyKeyId, &X509_PUBLIC_KEYS, kPublicKeyId, 0}};
const DbIndex kMasterKeyIndexes[] = {Index("X509_MASTER_PUBLIC_KEY_KEYID", 1, kMasterKeyKeyId)};
// There is one master key (row 1); its key row goes with it.
void MasterKeyBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP<>'DELETE' AND NEW.Id IS DISTINCT FROM 1 THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'Invalid primary key';");
  DbGenPrintf(gen, "END IF;");
}
// The key row can only be removed here, after the master row is gone; the foreign key alone works
// in the other direction, from the key row to the master row.
void MasterKeyAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='DELETE' THEN");
  DbGenPrintf(gen, "\tDELETE FROM X509_PUBLIC_KEYS WHERE Id=OLD.KeyId;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kMasterKeyBefore[] = {MasterKeyBefore};
const DbGenCallback kMasterKeyAfter[] = {MasterKeyAfter};

// Uses the same row struct as the store request lock, but ID is a plain key without a reference to
// X509_MASTER_PUBLIC_KEY. The lock can therefore be taken while no master key row exists yet. It
// still goes with the row of its node in DB_ITF_ACTIVE_INSTANCES.
const DbColumn kMasterLockCols[] = {PlainKey("ID", offsetof(Lock, Id)), Ref("NODEID", offsetof(Lock, NodeId)),
                                    Big("UNIQUEID", offsetof(Lock, UniqueId), &kZero64)};
const DbColumn* const kMasterLockNode[] = {&kMasterLockCols[1]};
const DbForeignKey kMasterLockFks[] = {{1, kMasterLockNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0}};
const DbIndex kMasterLockIndexes[] = {Index("X509_MASTER_PUBLIC_KEY_LOCK_NODEID", 1, kMasterLockNode)};

struct KeyState {
  int32_t Id, NodeId, State;
};
// NODEID has the kind DB_KIND_NODE instead of being a plain reference, and the table definition
// below names this column a second time, in a field of its own. X509_SSL_CON_OWNER is built the
// same way. If the columns are reordered, both places have to follow.
const DbColumn kKeyStateCols[] = {PlainKey("ID", offsetof(KeyState, Id)),
                                  Col(DB_COL_INTEGER, "NODEID", offsetof(KeyState, NodeId), 4, DB_KIND_NODE),
                                  Int("STATE", offsetof(KeyState, State), &kTwo)};
const DbColumn* const kKeyStateNode[] = {&kKeyStateCols[1]};
const DbForeignKey kKeyStateFks[] = {{1, kKeyStateNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0}};
const DbIndex kKeyStateIndexes[] = {Index("X509_MASTER_KEY_STATE_NODEID", 1, kKeyStateNode)};

// ---- user identification ----
struct Policy {
  int32_t Id;
  char* Descr;
};
const DbColumn kPolicyCols[] = {Serial("ID", offsetof(Policy, Id)), Text("DESCR", offsetof(Policy, Descr), 256)};
const DbColumn* const kPolicyId[] = {&kPolicyCols[0]};
// Listeners and SIP stacks that named a deleted custom policy (type 1) lose it. Their tables belong
// to other modules and may not exist in every database.
void PolicyAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP<>'INSERT' THEN");
  DbGenPrintf(gen, "\tpar_int=OLD.Id;");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF TG_OP='DELETE' THEN");
  DbGenPrintf(gen, "\tIF to_regclass('msgbt_ll_tcpsrv') IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tEXECUTE 'UPDATE msgbt_ll_tcpsrv SET cfg_tls_policyid=NULL WHERE cfg_tls_policytype=1 AND "
                   "cfg_tls_policyid=$1' USING OLD.Id;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "\tIF to_regclass('sip_stack_cfg') IS NOT NULL THEN");
  DbGenPrintf(gen, "\t\tEXECUTE 'UPDATE sip_stack_cfg SET tls_policyid=NULL WHERE tls_policytype=1 AND "
                   "tls_policyid=$1' USING OLD.Id;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kPolicyAfter[] = {PolicyAfter};

struct PolicyItem {
  int32_t Id, PolicyId, Type;
};
const DbColumn kPolicyItemCols[] = {Serial("ID", offsetof(PolicyItem, Id)), Ref("POLICYID", offsetof(PolicyItem, PolicyId)),
                                    Int("TYPE", offsetof(PolicyItem, Type), &kZero)};
const DbColumn* const kPolicyItemPolicy[] = {&kPolicyItemCols[1]};
const DbColumn* const kPolicyItemKey[] = {&kPolicyItemCols[1], &kPolicyItemCols[2]};
const DbForeignKey kPolicyItemFks[] = {{1, kPolicyItemPolicy, &X509_IDENTIFY_USER_POLICY, kPolicyId, 0}};
// A policy can list each TYPE only once. The items go when their policy is deleted, and
// PolicyItemAfter then runs for each of them.
const DbIndex kPolicyItemIndexes[] = {Index("X509_IDENTIFY_USER_POLICY_ITEMS_INSERT", 2, kPolicyItemKey, 1),
                                      Index("X509_IDENTIFY_USER_POLICY_ITEMS_READ", 1, kPolicyItemPolicy)};
// Updates and deletes report the policy the item belonged to, not the item's own Id. OLD has no
// row during an insert, hence the test.
void PolicyItemAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP<>'INSERT' THEN");
  DbGenPrintf(gen, "\tpar_int=OLD.PolicyId;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kPolicyItemAfter[] = {PolicyItemAfter};

struct UserName {
  int32_t Id, UserId;
};
const DbColumn kUserNameCols[] = {Serial("ID", offsetof(UserName, Id)), Ref("USERID", offsetof(UserName, UserId))};
const DbColumn kSecUsersId = PlainKey("ID", 0);
const DbColumn* const kSecUsersKey[] = {&kSecUsersId};
const DbColumn* const kUserNameId[] = {&kUserNameCols[0]};
const DbColumn* const kUserNameUser[] = {&kUserNameCols[1]};
const DbForeignKey kUserNameFks[] = {{1, kUserNameUser, &SEC_USERS, kSecUsersKey, 0}};
// Not unique despite its name, so one user can have several names, each with its own set of items.
const DbIndex kUserNameIndexes[] = {Index("X509_IDENTIFY_USER_DIST_NAMES_INSERT", 1, kUserNameUser)};

struct UserNameItem {
  int32_t Id, NameId, Type;
  char* Value;
};
const DbColumn kUserItemCols[] = {Serial("ID", offsetof(UserNameItem, Id)), Ref("NAMEID", offsetof(UserNameItem, NameId)),
                                  Int("TYPE", offsetof(UserNameItem, Type), &kZero),
                                  Text("VALUE", offsetof(UserNameItem, Value), 255)};
const DbColumn* const kUserItemName[] = {&kUserItemCols[1]};
// TYPE and VALUE come first so that the unique index also serves a search by value, which does not
// know the name yet. NAMEID at the end makes an entry unique within one name only: two names may
// both hold the same type and value, so a lookup by value can return more than one name.
const DbColumn* const kUserItemKey[] = {&kUserItemCols[2], &kUserItemCols[3], &kUserItemCols[1]};
const DbColumn* const kUserItemValue[] = {&kUserItemCols[2], &kUserItemCols[3]};
const DbForeignKey kUserItemFks[] = {{1, kUserItemName, &X509_IDENTIFY_USER_DIST_NAMES, kUserNameId, 0}};
const DbIndex kUserItemIndexes[] = {Index("X509_IDENTIFY_USER_DIST_NAMES_ITEMS_INSERT", 3, kUserItemKey, 1),
                                    Index("X509_IDENTIFY_USER_DIST_NAMES_ITEMS_IDX_VALUE", 2, kUserItemValue),
                                    Index("X509_IDENTIFY_USER_DIST_NAMES_ITEMS_IDX_RECORDID", 1, kUserItemName)};

// ---- TLS connection records ----
struct ConMng {
  int32_t Id, ConExpirySec, ConStoreEnable;
};
// The defaults apply when a row is inserted without these values: storing connections is off, and
// the expiry is 900.
const DbColumn kConMngCols[] = {PlainKey("ID", offsetof(ConMng, Id)),
                                Int("CONEXPIRYSEC", offsetof(ConMng, ConExpirySec), &k900),
                                Bool("CONSTOREENABLE", offsetof(ConMng, ConStoreEnable), &kFalse)};

// A record refers to no other table, so it is not removed when the owner row of its connection or
// the node's instance row goes. Both times are not null and have no default, so CloseTs needs a
// value on insert too.
struct ConInfo {
  int32_t Id;
  char* ClientRandom;
  char* ServerRandom;
  char* LocalAddr;
  char* PeerAddr;
  uint64_t EstablishTs;
  uint64_t CloseTs;
  DBITF_S_IMAGE Keys;
};
const DbColumn kConInfoCols[] = {Serial("ID", offsetof(ConInfo, Id)),
                                 Text("CLIENT_RANDOM", offsetof(ConInfo, ClientRandom), 255),
                                 Text("SERVER_RANDOM", offsetof(ConInfo, ServerRandom), 255),
                                 Text("LOCAL_ADDR", offsetof(ConInfo, LocalAddr), 255),
                                 Text("PEER_ADDR", offsetof(ConInfo, PeerAddr), 255),
                                 Time("ESTABLISH_TS", offsetof(ConInfo, EstablishTs)),
                                 Time("CLOSE_TS", offsetof(ConInfo, CloseTs)),
                                 Blob("KEYS", offsetof(ConInfo, Keys), DB_COLUMN_F_SECRET)};
const DbColumn* const kConInfoClient[] = {&kConInfoCols[1]};
const DbColumn* const kConInfoServer[] = {&kConInfoCols[2]};
const DbColumn* const kConInfoPeer[] = {&kConInfoCols[4]};
const DbColumn* const kConInfoEstablish[] = {&kConInfoCols[5]};
const DbIndex kConInfoIndexes[] = {Index("X509_SSL_CON_INFO_CLIENT_RANDOM_INDEX", 1, kConInfoClient),
                                   Index("X509_SSL_CON_INFO_SERVER_RANDOM_INDEX", 1, kConInfoServer),
                                   Index("X509_SSL_CON_INFO_PEER_ADDR_INDEX", 1, kConInfoPeer),
                                   Index("X509_SSL_CON_INFO_ESTABLISH_TS_INDEX", 1, kConInfoEstablish)};

struct ConOwner {
  int32_t Id, NodeId, ConId;
};
// CONID is a plain integer with default 0, not a reference, so no cascade ties this table to
// X509_SSL_CON_INFO. NODEID does cascade: when a node's row leaves DB_ITF_ACTIVE_INSTANCES, its
// owner rows are deleted and ConOwnerAfter runs for each.
const DbColumn kConOwnerCols[] = {PlainKey("ID", offsetof(ConOwner, Id)),
                                  Col(DB_COL_INTEGER, "NODEID", offsetof(ConOwner, NodeId), 4, DB_KIND_NODE),
                                  Int("CONID", offsetof(ConOwner, ConId), &kZero)};
const DbColumn* const kConOwnerNode[] = {&kConOwnerCols[1]};
const DbColumn* const kConOwnerCon[] = {&kConOwnerCols[2]};
const DbForeignKey kConOwnerFks[] = {{1, kConOwnerNode, &DB_ITF_ACTIVE_INSTANCES, kActiveKey, 0}};
const DbIndex kConOwnerIndexes[] = {Index("X509_SSL_CON_OWNER_HANDLE", 1, kConOwnerCon, 1),
                                    Index("X509_SSL_CON_OWNER_NODEID", 1, kConOwnerNode)};
// Deleting the owner row of a live connection asks that connection to close.
void ConOwnerAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='DELETE' AND OLD.ConId<>0 THEN");
  DbGenPrintf(gen, "\tevent=event|%u;", kX509EventConOwnerGone);
  DbGenPrintf(gen, "\tpar_int=OLD.ConId;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kConOwnerAfter[] = {ConOwnerAfter};

// ---- CRL distribution points and the CRL bodies they share ----
using DistPoint = X509_CRL_DIST_POINT_S;
// CRLMD5 names a row of X509_CRL_DATA but is not a foreign key, so a point can be stored before
// the body it names. The link is kept by the reference counts in the triggers instead. The body
// may be shared: points of different certificates with an equal MD5 use the same row.
const DbColumn kDpCols[] = {Serial("ID", offsetof(DistPoint, Id)),
                            Ref("CERTID", offsetof(DistPoint, CertId)),
                            Text("URL", offsetof(DistPoint, Url), 255),
                            Text("ETAG_VALUE", offsetof(DistPoint, EtagValue), 255),
                            Bool("ETAG_ANY", offsetof(DistPoint, EtagAny), &kFalse),
                            Bool("ETAG_WEEK", offsetof(DistPoint, EtagWeek), &kFalse),
                            Text("LASTMODIFIED", offsetof(DistPoint, LastModified), 255),
                            Bytes("CRLMD5", offsetof(DistPoint, CrlMd5), 16),
                            Time("VALIDTO", offsetof(DistPoint, ValidTo))};
const DbColumn* const kDpCert[] = {&kDpCols[1]};
const DbColumn* const kDpKey[] = {&kDpCols[1], &kDpCols[2]};
const DbColumn* const kDpMd5[] = {&kDpCols[7]};
const DbColumn* const kDpValidTo[] = {&kDpCols[8]};
const DbForeignKey kDpFks[] = {{1, kDpCert, &X509_CERTS, kCertId, 0}};
// The first index makes a URL unique within a certificate. The one on CRLMD5 is not unique, as
// points share bodies, and it supports the count that CrlDataBefore makes when a body is inserted.
const DbIndex kDpIndexes[] = {Index("X509_CRL_DIST_POINT_ID", 2, kDpKey, 1), Index("X509_CRL_DIST_POINT_MD5", 1, kDpMd5),
                              Index("X509_CRL_DIST_POINT_VALID_TO", 1, kDpValidTo),
                              Index("X509_CRL_DIST_POINT_CERTID", 1, kDpCert)};
// Each point holds one reference to the CRL body of its MD5.
void DpBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='INSERT' THEN");
  DbGenPrintf(gen, "\tPERFORM zrf_X509CrlDistPointRefCount(NEW.CrlMd5,1);");
  DbGenPrintf(gen, "ELSIF TG_OP='UPDATE' THEN");
  DbGenPrintf(gen, "\tIF NEW.CrlMd5 IS DISTINCT FROM OLD.CrlMd5 THEN");
  DbGenPrintf(gen, "\t\tPERFORM zrf_X509CrlDistPointRefCount(OLD.CrlMd5,-1);");
  DbGenPrintf(gen, "\t\tPERFORM zrf_X509CrlDistPointRefCount(NEW.CrlMd5,1);");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "ELSE");
  DbGenPrintf(gen, "\tPERFORM zrf_X509CrlDistPointRefCount(OLD.CrlMd5,-1);");
  DbGenPrintf(gen, "END IF;");
}
// Certificate and URL together are the unique key of a point, so the text identifies the row
// without its Id. Building it with json_build_object leaves the quoting of special characters in
// the URL to the database.
void DpAfter(DbGen* gen, int declare, uint32_t) {
  if (!declare) DbGenPrintf(gen, "par_string=json_build_object('CertId',ret.CertId,'Url',ret.Url)::text;");
}
const DbGenCallback kDpBefore[] = {DpBefore};
const DbGenCallback kDpAfter[] = {DpAfter};
// Body of the function that DpBefore calls. A NULL MD5 is ignored, and so is one without a body:
// the points that exist by then are counted when the body is inserted. FOR UPDATE locks the row,
// so a second transaction changing the same count waits for the first. The variable c only gives
// SELECT INTO a target; the decision rests on FOUND. Lowering a count to 0 makes CrlDataAfter
// delete the row.
void RefCountBody(DbGen* gen, int declare) {
  if (declare) {
    DbGenPrintf(gen, "c integer;");
    return;
  }
  DbGenPrintf(gen, "IF a_md5 IS NOT NULL THEN");
  DbGenPrintf(gen, "\tSELECT RefCount INTO c FROM X509_CRL_DATA WHERE Md5=a_md5 FOR UPDATE;");
  DbGenPrintf(gen, "\tIF FOUND THEN");
  DbGenPrintf(gen, "\t\tUPDATE X509_CRL_DATA SET RefCount=RefCount+a_cnt WHERE Md5=a_md5;");
  DbGenPrintf(gen, "\tEND IF;");
  DbGenPrintf(gen, "END IF;");
}
// The name is given without the zrf_ prefix that the calls in DpBefore use. The parameter names
// a_md5 and a_cnt are used literally in the body, so rename them in both places.
const DbStoredFunc kDpFuncs[] = {{RefCountBody, "X509CrlDistPointRefCount", "a_md5 bytea,a_cnt int", nullptr}};

struct CrlData {
  int32_t Id, RefCount;
  uint8_t Md5[16];
  DBITF_S_IMAGE Data;
};
const DbColumn kCrlDataCols[] = {Serial("ID", offsetof(CrlData, Id)), Int("REFCOUNT", offsetof(CrlData, RefCount), &kZero),
                                 Bytes("MD5", offsetof(CrlData, Md5), 16), Blob("DATA", offsetof(CrlData, Data))};
const DbColumn* const kCrlDataMd5[] = {&kCrlDataCols[2]};
// Unique, so there is one body and one count per MD5; the reference counting, which looks rows up
// by MD5 alone, depends on it.
const DbIndex kCrlDataIndexes[] = {Index("X509_CRL_DATA_MD5", 1, kCrlDataMd5, 1)};
// A body starts with the number of points that already name it and goes when none does any more.
void CrlDataBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='UPDATE' AND NEW.Md5 IS DISTINCT FROM OLD.Md5 THEN");
  DbGenPrintf(gen, "\tRAISE EXCEPTION 'Cannot modify column MD5';");
  DbGenPrintf(gen, "END IF;");
  DbGenPrintf(gen, "IF TG_OP='INSERT' THEN");
  DbGenPrintf(gen, "\tNEW.RefCount=(SELECT count(*) FROM X509_CRL_DIST_POINT WHERE CrlMd5=NEW.Md5);");
  DbGenPrintf(gen, "\tret=NEW;");
  DbGenPrintf(gen, "END IF;");
}
// Only a drop from nonzero to 0 deletes the body. A body inserted before any point names it starts
// with 0 and stays, also when other columns are updated, until a point has come and gone. The
// delete belongs in the after trigger, since a before trigger may not remove the row being
// updated. It fires this trigger again, but as DELETE, which does not match.
void CrlDataAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "IF TG_OP='UPDATE' AND NEW.RefCount=0 AND OLD.RefCount<>0 THEN");
  DbGenPrintf(gen, "\tDELETE FROM X509_CRL_DATA WHERE Id=NEW.Id;");
  DbGenPrintf(gen, "END IF;");
}
const DbGenCallback kCrlDataBefore[] = {CrlDataBefore};
const DbGenCallback kCrlDataAfter[] = {CrlDataAfter};

// Set on the tables whose changes others can subscribe to. Every table here whose trigger fills
// event, par_int or par_string has it; X509_CRL_DATA does not, as its triggers only maintain the
// data.
constexpr uint32_t kNotify = DB_TABLE_F_SUBSCRIBABLE;

}  // namespace

// These definitions are positional. Each array follows its count, and the count must match the
// array: here 1 foreign key, 8 indexes and 1 callback. Trailing fields that are left out are zero,
// so a table without callbacks simply ends earlier.
const DbTable X509_CERTS = {"X509_CERTS", kNotify, 0, 0, sizeof(Cert), &kCertCols[0], nullptr, nullptr, nullptr, 0,
                            nullptr, Count(kCertCols), kCertCols, 1, kCertFks, 8, kCertIndexes, 0, nullptr, {}, 1,
                            kCertAfter};
const DbTable X509_CERTS_SUBJECT_DIST_NAME = {"X509_CERTS_SUBJECT_DIST_NAME", 0, 0, 0, sizeof(DistName),
                                              &kSubjectNameCols[0], nullptr, nullptr, nullptr, 0, nullptr, 2,
                                              kSubjectNameCols, 1, kSubjectNameFks, 0, nullptr, 0, nullptr, {}};
const DbTable X509_CERTS_ISSUER_DIST_NAME = {"X509_CERTS_ISSUER_DIST_NAME", 0, 0, 0, sizeof(DistName),
                                             &kIssuerNameCols[0], nullptr, nullptr, nullptr, 0, nullptr, 2,
                                             kIssuerNameCols, 1, kIssuerNameFks, 0, nullptr, 0, nullptr, {}};
const DbTable X509_TRUSTED_CA_LISTS = {"X509_TRUSTED_CA_LISTS", 0, 0, 0, sizeof(CaList), &kCaListCols[0], nullptr,
                                       nullptr, nullptr, 0, nullptr, 2, kCaListCols, 0, nullptr, 1, kCaListIndexes, 0,
                                       nullptr, {}};
// The after callbacks come ahead of the before callbacks. Both arrays have the same type, so
// exchanging them compiles but would run each body at the wrong moment.
const DbTable X509_TRUSTED_CA_LISTS_CERTS = {
    "X509_TRUSTED_CA_LISTS_CERTS", kNotify, 0, 0, sizeof(CaListCert), &kCaListCertCols[0], nullptr, nullptr, nullptr,
    0, nullptr, 3, kCaListCertCols, 2, kCaListCertFks, 3, kCaListCertIndexes, 0, nullptr, {}, 1, kCaListCertAfter, 1,
    kCaListCertBefore};
const DbTable X509_CLIENT_CERTS = {"X509_CLIENT_CERTS", kNotify, 0, 0, sizeof(ClientCert), &kClientCertCols[0],
                                   nullptr, nullptr, nullptr, 0, nullptr, 3, kClientCertCols, 2, kClientCertFks, 3,
                                   kClientCertIndexes, 0, nullptr, {}, 1, kClientCertAfter, 1, kClientCertBefore};
const DbTable X509_CERTS_LOADER = {"X509_CERTS_LOADER", 0, 0, 0, sizeof(LoaderRow), &kLoaderCols[0], nullptr, nullptr,
                                   nullptr, 0, nullptr, 4, kLoaderCols, 1, kLoaderFks, 2, kLoaderIndexes, 0, nullptr,
                                   {}};
const DbTable X509_STORE_REQ = {"X509_STORE_REQ", kNotify, 0, 0, sizeof(StoreReq), &kStoreReqCols[0], nullptr,
                                nullptr, nullptr, 0, nullptr, Count(kStoreReqCols), kStoreReqCols, 0, nullptr, 0,
                                nullptr, 0, nullptr, {}};
const DbTable X509_STORE_REQ_LOCK = {"X509_STORE_REQ_LOCK", kNotify, 0, 0, sizeof(Lock), &kStoreLockCols[0], nullptr,
                                     nullptr, nullptr, 0, nullptr, 3, kStoreLockCols, 2, kStoreLockFks, 1,
                                     kStoreLockIndexes, 0, nullptr, {}};
const DbTable X509_STORE_REQ_RESULT = {"X509_STORE_REQ_RESULT", 0, 0, 0, sizeof(StoreResult), &kStoreResultCols[0],
                                       nullptr, nullptr, nullptr, 0, nullptr, 5, kStoreResultCols, 0, nullptr, 1,
                                       kStoreResultIndexes, 0, nullptr, {}};
const DbTable X509_PUBLIC_KEYS = {"X509_PUBLIC_KEYS", kNotify, 0, 0, sizeof(PublicKey), &kPublicKeyCols[0], nullptr,
                                  nullptr, nullptr, 0, nullptr, 3, kPublicKeyCols, 0, nullptr, 0, nullptr, 0, nullptr,
                                  {}};
const DbTable X509_MASTER_PUBLIC_KEY = {"X509_MASTER_PUBLIC_KEY", kNotify, 0, 0, sizeof(MasterKey), &kMasterKeyCols[0],
                                        nullptr, nullptr, nullptr, 0, nullptr, 2, kMasterKeyCols, 1, kMasterKeyFks, 1,
                                        kMasterKeyIndexes, 0, nullptr, {}, 1, kMasterKeyAfter, 1, kMasterKeyBefore};
const DbTable X509_MASTER_PUBLIC_KEY_LOCK = {"X509_MASTER_PUBLIC_KEY_LOCK", kNotify, 0, 0, sizeof(Lock),
                                             &kMasterLockCols[0], nullptr, nullptr, nullptr, 0, nullptr, 3,
                                             kMasterLockCols, 1, kMasterLockFks, 1, kMasterLockIndexes, 0, nullptr, {}};
// The second column pointer names the node column, NODEID, next to the key column; the tables
// without a DB_KIND_NODE column pass nullptr there.
const DbTable X509_MASTER_KEY_STATE = {"X509_MASTER_KEY_STATE", 0, 0, 0, sizeof(KeyState), &kKeyStateCols[0], nullptr,
                                       &kKeyStateCols[1], nullptr, 0, nullptr, 3, kKeyStateCols, 1, kKeyStateFks, 1,
                                       kKeyStateIndexes, 0, nullptr, {}};
const DbTable X509_IDENTIFY_USER_POLICY = {"X509_IDENTIFY_USER_POLICY", kNotify, 0, 0, sizeof(Policy), &kPolicyCols[0],
                                           nullptr, nullptr, nullptr, 0, nullptr, 2, kPolicyCols, 0, nullptr, 0,
                                           nullptr, 0, nullptr, {}, 1, kPolicyAfter};
const DbTable X509_IDENTIFY_USER_POLICY_ITEMS = {
    "X509_IDENTIFY_USER_POLICY_ITEMS", kNotify, 0, 0, sizeof(PolicyItem), &kPolicyItemCols[0], nullptr, nullptr,
    nullptr, 0, nullptr, 3, kPolicyItemCols, 1, kPolicyItemFks, 2, kPolicyItemIndexes, 0, nullptr, {}, 1,
    kPolicyItemAfter};
const DbTable X509_IDENTIFY_USER_DIST_NAMES = {"X509_IDENTIFY_USER_DIST_NAMES", 0, 0, 0, sizeof(UserName),
                                               &kUserNameCols[0], nullptr, nullptr, nullptr, 0, nullptr, 2,
                                               kUserNameCols, 1, kUserNameFks, 1, kUserNameIndexes, 0, nullptr, {}};
const DbTable X509_IDENTIFY_USER_DIST_NAMES_ITEMS = {
    "X509_IDENTIFY_USER_DIST_NAMES_ITEMS", 0, 0, 0, sizeof(UserNameItem), &kUserItemCols[0], nullptr, nullptr, nullptr,
    0, nullptr, 4, kUserItemCols, 1, kUserItemFks, 3, kUserItemIndexes, 0, nullptr, {}};
const DbTable X509_SSL_CON_MNG = {"X509_SSL_CON_MNG", kNotify, 0, 0, sizeof(ConMng), &kConMngCols[0], nullptr, nullptr,
                                  nullptr, 0, nullptr, 3, kConMngCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
const DbTable X509_SSL_CON_INFO = {"X509_SSL_CON_INFO", 0, 0, 0, sizeof(ConInfo), &kConInfoCols[0], nullptr, nullptr,
                                   nullptr, 0, nullptr, Count(kConInfoCols), kConInfoCols, 0, nullptr, 4,
                                   kConInfoIndexes, 0, nullptr, {}};
const DbTable X509_SSL_CON_OWNER = {"X509_SSL_CON_OWNER", kNotify, 0, 0, sizeof(ConOwner), &kConOwnerCols[0], nullptr,
                                    &kConOwnerCols[1], nullptr, 0, nullptr, 3, kConOwnerCols, 1, kConOwnerFks, 2,
                                    kConOwnerIndexes, 0, nullptr, {}, 1, kConOwnerAfter};
// The last pair adds the stored function that DpBefore calls, so the function comes with this
// table and not with X509_CRL_DATA, whose rows it updates.
const DbTable X509_CRL_DIST_POINT = {"X509_CRL_DIST_POINT", kNotify, 0, 0, sizeof(DistPoint), &kDpCols[0], nullptr,
                                     nullptr, nullptr, 0, nullptr, Count(kDpCols), kDpCols, 1, kDpFks, 4, kDpIndexes, 0,
                                     nullptr, {}, 1, kDpAfter, 1, kDpBefore, 1, kDpFuncs};
const DbTable X509_CRL_DATA = {"X509_CRL_DATA", 0, 0, 0, sizeof(CrlData), &kCrlDataCols[0], nullptr, nullptr, nullptr,
                               0, nullptr, 4, kCrlDataCols, 0, nullptr, 1, kCrlDataIndexes, 0, nullptr, {}, 1,
                               kCrlDataAfter, 1, kCrlDataBefore};

// Returns the list that ends with nullptr; there is no count, so a caller walks it up to that
// entry. A new table must be added here as well as defined above. DB_ITF_ACTIVE_INSTANCES,
// SEC_USER_CLIENTS and SEC_USERS are referenced but not listed, so they have to exist before these
// tables are created.
const DbTable* const* X509DbTables() {
  // Referenced tables before the tables that reference them; the CRL bodies before the points,
  // whose trigger calls the function that counts their references.
  static const DbTable* const kTables[] = {&X509_CERTS,
                                           &X509_CERTS_SUBJECT_DIST_NAME,
                                           &X509_CERTS_ISSUER_DIST_NAME,
                                           &X509_TRUSTED_CA_LISTS,
                                           &X509_TRUSTED_CA_LISTS_CERTS,
                                           &X509_CLIENT_CERTS,
                                           &X509_CERTS_LOADER,
                                           &X509_STORE_REQ,
                                           &X509_STORE_REQ_LOCK,
                                           &X509_STORE_REQ_RESULT,
                                           &X509_PUBLIC_KEYS,
                                           &X509_MASTER_PUBLIC_KEY,
                                           &X509_MASTER_PUBLIC_KEY_LOCK,
                                           &X509_MASTER_KEY_STATE,
                                           &X509_IDENTIFY_USER_POLICY,
                                           &X509_IDENTIFY_USER_POLICY_ITEMS,
                                           &X509_IDENTIFY_USER_DIST_NAMES,
                                           &X509_IDENTIFY_USER_DIST_NAMES_ITEMS,
                                           &X509_SSL_CON_MNG,
                                           &X509_SSL_CON_INFO,
                                           &X509_SSL_CON_OWNER,
                                           &X509_CRL_DATA,
                                           &X509_CRL_DIST_POINT,
                                           nullptr};
  // The array is static, so the pointer stays valid after the return and the caller must not free
  // it.
  return kTables;
}
