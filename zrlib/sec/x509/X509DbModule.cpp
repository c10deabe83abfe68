// The "X509 Mng" DB module entry: descriptor, context, init and exit, and the dispatch of group 90.
#include <cstdlib>

#include "zrlib/sec/x509/X509DbInternal.h"

// Turns messages and table events of one message group into calls on the master-key, store and
// connection parts. Init makes the state these parts share, subscribes to table changes and
// creates two timers; events and timer expiries then return as ordinary messages through Dispatch.
// Store requests and CRL distribution points are watched only after the master-key-ready message.
// The manager's handle comes from the master-key check, and until then messages meant for it are
// released unsent. The cursors below serve statements that take one or two plain parameters and
// return at most an integer.
const DbCursorParam kX509IntParam = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kX509BigParam = {nullptr, DB_KIND_VALUE, DB_COL_BIGINT, 8, 0, 0};
const DbCursorParam kX509TextParam = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 4096, 0, 0};
namespace {
const DbCursorParam kInt1[] = {kX509IntParam};
const DbCursorParam kInt2[] = {kX509IntParam, kX509IntParam};
const DbCursorParam kText1[] = {kX509TextParam};
const DbCursorParam kBig1[] = {kX509BigParam};
const DbColumn kIdColumn = {DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
}  // namespace
// A single 4-byte integer column, so a result row can be read through an int32_t pointer, as the
// callers do with a returned Id.
const DbTable kX509IdShape = {"X509_ID_RESULT", DB_TABLE_F_SHAPE, 0, 0, 4, nullptr, nullptr, nullptr, nullptr, 0,
                              nullptr, 1, &kIdColumn, 0, nullptr, 0, nullptr, 0, nullptr, {}};
// The header declares these extern, which gives the constants external linkage; defined without
// that declaration they would be local to this file and the other parts would not link.
const DbCursor kX509Int1 = {"X509_INT1", &kX509IdShape, nullptr, nullptr, 0, 1, kInt1, {}};
const DbCursor kX509Int2 = {"X509_INT2", &kX509IdShape, nullptr, nullptr, 0, 2, kInt2, {}};
const DbCursor kX509Text1 = {"X509_TEXT1", &kX509IdShape, nullptr, nullptr, 0, 1, kText1, {}};
const DbCursor kX509Big1 = {"X509_BIG1", &kX509IdShape, nullptr, nullptr, 0, 1, kBig1, {}};

// The caller owns the returned message. A null request gives a message without a reference, which
// is how unsolicited notices are built. The extra 64 bytes leave space for the reference, so a
// room of 16 asks for 80.
KerMess* X509DbAnswer(KerMess* request, uint16_t id, uint32_t room) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_X509_MNG, id, room + 64);
  if (void* ref = request ? KerMessFindIe(request, IE_REFERENCE) : nullptr) KerMessAddIeCopy(&m, ref);
  return m;
}

// Takes the message over on both paths, so the caller must not use it afterwards.
void X509DbSendMng(X509DbState* s, KerMess* m) {
  KER_T_HANDLE mng = s->XMng.load();
  // A message that cannot be delivered is released by the kernel.
  if (mng)
    KerMessSend(m, mng);
  else
    KerMessRelease(m);
}

namespace {

// Five minutes. A finished request's result row is valid for 600 seconds, so it goes at the first
// tick after that unless another finished request clears it earlier.
constexpr uint32_t kStorePeriodMs = 300000;

// Creates the timer without starting it. Each expiry posts the given message to the module's own
// process, so it arrives in Dispatch like a request.
KerMessTimer* ModuleTimer(uint16_t id) {
  KerMessTimerSpec spec{};
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = ApiDbItfModuleProcess();
  spec.Message = KerMessNew(KER_MESS_GROUP_X509_MNG, id, 0);
  return KerMessTimerCreate(&spec);
}

void Init(DbItf* itf, void* context) {
  auto* ctx = static_cast<X509DbCtx*>(context);
  ctx->S = new X509DbState();
  X509DbState* s = ctx->S;
  // The delete in StoreUnderLock raises this event too, but KeyCheckWaiting is 0 by then, so no
  // second answer goes out.
  ApiDbItfSubscribe(itf, &X509_MASTER_PUBLIC_KEY_LOCK, DBITF_T_EVENT_DELETE, X509_MNG_MESS_DB_MASTER_KEY_LOCK_RELEASE,
                    nullptr);
  ApiDbItfSubscribe(itf, &X509_IDENTIFY_USER_POLICY, DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE,
                    X509_MNG_MESS_DB_POLICY_MODIFIED, nullptr);
  ApiDbItfSubscribe(itf, &X509_IDENTIFY_USER_POLICY_ITEMS, DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE,
                    X509_MNG_MESS_DB_POLICY_MODIFIED, nullptr);
  ApiDbItfSubscribe(itf, &X509_CERTS, DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE, X509_MNG_MESS_DB_CERT_MODIFIED,
                    nullptr);
  s->StoreTimer = ModuleTimer(X509_MNG_MESS_DB_STORE_TOUT);
  s->ConTimer = ModuleTimer(X509_MNG_MESS_DB_SSL_CON_TIMER);
  if (s->StoreTimer) KerMessTimerStartPeriod(s->StoreTimer, kStorePeriodMs);
}

void Exit(void* context) {
  auto* ctx = static_cast<X509DbCtx*>(context);
  // The null check here and the reset at the end make a repeated exit harmless, and Dispatch
  // ignores messages once the pointer is null.
  if (!ctx->S) return;
  KerMessTimerDestroy(ctx->S->StoreTimer);
  KerMessTimerDestroy(ctx->S->ConTimer);
  delete ctx->S;
  ctx->S = nullptr;
}

void MasterKeyReady(DbItf* itf, X509DbState* s) {
  X509DbStoreStart(itf, s);
  if (s->StoreTimer) KerMessTimerStartPeriod(s->StoreTimer, kStorePeriodMs);
  X509DbConStart(itf, s);
  ApiDbItfSubscribe(itf, &X509_CRL_DIST_POINT, DBITF_T_EVENT_INSERT | DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE,
                    X509_MNG_MESS_DB_CRL_DP_SUBS, nullptr);
}

void Dispatch(DbItf* itf, void* context) {
  X509DbState* s = static_cast<X509DbCtx*>(context)->S;
  KerMess* m = ApiDbItfCurrentMess();
  if (!s || !m || m->Group != KER_MESS_GROUP_X509_MNG) return;
  switch (m->Id) {
    case X509_MNG_MESS_DB_MASTER_KEY_READY:
      MasterKeyReady(itf, s);
      break;
    case X509_MNG_MESS_DB_MASTER_KEY_CHECK:
      X509DbMasterKeyCheck(itf, s, m);
      break;
    case X509_MNG_MESS_DB_MASTER_KEY_LOCK_RELEASE:
      X509DbMasterKeyLockRelease(itf, s);
      break;
    case X509_MNG_MESS_DB_POLICY_MODIFIED:
      // Events of the policy table and of its items table both arrive here; ParInt is taken as the
      // policy id for either.
      X509ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) { X509DbPolicyModified(s, k.ParInt); });
      break;
    case X509_MNG_MESS_DB_CERT_MODIFIED:
      X509DbCertModified(itf, s, m);
      break;
    case X509_MNG_MESS_DB_STORE_REQ:
      X509DbStoreInsert(itf, m);
      break;
    case X509_MNG_MESS_DB_STORE_CHECK:
    case X509_MNG_MESS_DB_STORE_LOCK_RELEASE:
      // A lock row carries the Id of its request, so the key of a new request and the key of a
      // deleted lock both name the request to try.
      X509ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) { X509DbStoreProcess(itf, k.PrimaryKey); });
      break;
    case X509_MNG_MESS_DB_CERT_LOADER_CHECK_REQ:
      X509DbLoaderCheck(itf, m);
      break;
    case X509_MNG_MESS_DB_CERT_LOADER_STORED:
      X509DbLoaderStored(itf, m);
      break;
    case X509_MNG_MESS_DB_SSL_CON_SUBS:
      X509DbConLoadSettings(itf, s);
      break;
    case X509_MNG_MESS_DB_SSL_CON_TIMER:
      X509DbConExpire(itf, s);
      break;
    case X509_MNG_MESS_DB_SSL_CON_CLOSE_REQ:
      X509ForEachKey(m, [&](const DBITF_S_EVENT_KEY& k) {
        // ParInt is the handle the close request is sent to; 0 means there is nobody to tell.
        if (k.ParInt) KerMessSend(X509DbAnswer(nullptr, X509_MNG_MESS_SSL_CON_CLOSE_REQ, 0), k.ParInt);
      });
      break;
    case X509_MNG_MESS_SSL_CON_ESTABLISHED:
      X509DbConEstablished(itf, s, m);
      break;
    case X509_MNG_MESS_SSL_CON_CLOSED:
      X509DbConClosed(itf, s, m);
      break;
    case X509_MNG_MESS_DB_CRL_GET_ALL_CA_REQ:
    case X509_MNG_MESS_DB_CRL_CA_GET_DP_REQ:
    case X509_MNG_MESS_DB_CRL_DP_GET_REQ:
    case X509_MNG_MESS_DB_CRL_DP_UPDATE_REQ:
    case X509_MNG_MESS_DB_CRL_DP_DELETE_REQ:
    case X509_MNG_MESS_DB_CRL_DP_SUBS:
      X509DbCrlMessage(itf, s, m);
      break;
    // Certificates and sealed keys go only to threads of this process.
    case X509_MNG_MESS_GET_CERT_REQ:
      // A sender outside this process gets no reply at all, not an empty one.
      if (ApiDbItfSenderIsLocal()) X509DbGetCert(itf, m);
      break;
    case X509_MNG_MESS_GET_CLIENT_CERT_REQ:
      if (ApiDbItfSenderIsLocal()) X509DbGetClientCert(itf, m);
      break;
    case X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ:
      X509DbGetTrustedCaList(itf, m);
      break;
    case X509_MNG_MESS_IDENTIFY_USER_REQ:
      X509DbIdentifyUser(itf, s, m);
      break;
    case X509_MNG_MESS_DB_STORE_TOUT:
      X509DbStoreExpire(itf);
      break;
    default:
      break;
  }
}

}  // namespace

const DbModDesc* X509DbModuleDesc() {
  static const DbModDesc desc = {90, "X509 Mng", Dispatch, sizeof(X509DbCtx), Init, Exit, nullptr, 0, 1};
  return &desc;
}
