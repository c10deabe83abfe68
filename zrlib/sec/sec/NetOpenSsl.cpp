// The TLS filter transport: the "NetOpenSsl" thread with its provider, the listener and the
// connection transports over a lower NET_TCP transport.
#include "zrlib/sec/sec/NetOpenSsl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmDataQueue.h"
#include "zrlib/bus/strm/StrmDual.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmReq.h"
#include "zrlib/bus/strm/StrmReqChan.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sec/sec/NetOpenSslTls.h"
#include "zrlib/sec/sec/X509Rev.h"

namespace {

// One TLS record carries at most 16384 bytes of plaintext, so a full chunk fills one record.
constexpr uint32_t kWriteChunk = 16384;
constexpr uint32_t kReadChunk = 16384;
constexpr int kMaxServerNames = 16;
// Numbers of this thread's two ports. ThreadCreate binds them and ThreadHandler gets them back as
// the index of a port-ready message.
enum : int32_t { kPortRm = 0, kPortX509Mng = 1 };

// One per thread, reached through Core::Ctx. Transports are created with pointers to the operation
// tables in here, so ThreadDestroy frees the context only after the provider and the registry.
struct NetOpenSslCtx {
  StrmRegistry Registry;
  StrmProvider Provider;
  KER_T_HANDLE X509Mng;
  int Ready;
  StrmDualClassOps ConnOps;
  StrmPvdTransClassOps ListenerOps;
  StrmClientOps LowerConnOps;
  StrmClientOps LowerListenerOps;
};

// What listeners and connections share: the lower client, the context, the state.
struct Core {
  StrmObj* Obj;
  StrmPvdTrans* Trans;
  NetOpenSslCtx* Ctx;
  StrmClient Lower;  // valid while LowerInited
  int LowerInited;
  // Set by LowerError and not taken back. Enabling and disabling then end at once instead of
  // waiting for a lower transport that no longer answers.
  int LowerFailed;
  // A listener has Server without Child, an accepted connection has both, and a client has
  // neither. LowerError uses this to tell a Conn from a Listener.
  int32_t Server;
  int32_t Child;
  KerMess* OpenInd;         // child: the offered lower connection (one reference)
  StrmClient* ListenerLower;  // child: where the offered connection is accepted
  KerMess* ConfigReq;       // the request the configuration items come from (one reference)
  SSL_CTX* SslCtx;          // one reference
  // A connection runs from OPEN_LL through DISABLED and ENABLE_LL to ENABLED, then HANDSHAKE,
  // IDENTIFY_USER (only with a peer certificate to identify) and ACTIVE. A shutdown goes on
  // through SHUTDOWN_REQ, SHUTDOWN and SHUTDOWN_FINISH to DISABLE_LL and DISABLED. Late answers
  // and timers are recognised by a state that no longer fits.
  int32_t State;
  CDRI3_S_NET_TLS_FLT_CONFIG Config;
  // The lower transport's addresses, kept from its enable confirmation for the established record.
  CDRI3_S_NET_TCP_PROPS LowerTcp;
  int HasLowerTcp;
};

// The StrmObj has to stay at the very start of this object, because ConnOfObj gets from one to the
// other with a plain cast.
struct Conn : StrmDualPvdTransObj {
  Core C;
  BIO* Bio;  // one reference of our own; the SSL object holds another
  NetOpenSslTls Tls;
  int TlsInited;
  int Handshaken;  // a handshake ran on the SSL object: the next one starts on a cleared one
  int PathsEnabled;
  // TLS may have to read before it can write, and the other way round. These two flags tell the
  // event handlers which stopped step to resume when data or room arrives.
  int WriteWaitsForRead;
  int ReadWaitsForWrite;
  // Set while SSL_write has left user data in the queue. ShutdownStep waits for it to clear, so
  // that close_notify does not overtake the data.
  int WriteStoppedShort;
  int UserDataWritten;
  int UserShutdown;
  int LowerFlushDone;
  int32_t ShutdownCode;
  int32_t UserId;
  // Keeps Identified from asking the user a second time.
  int IdentifyAskedUser;
  uint32_t Pending;  // decrypted bytes waiting in the SSL object, already reported to the BIO
  KerMessTimer* HandshakeTimer;
  KerMessTimer* ShutdownTimer;
  KerMessTimer* CloseTimer;
  StrmDataQueue WriteQueue;  // user DATA waiting to be written
  StrmAckLedger WriteLedger;  // user bytes against the ciphertext sent for them
  // User bytes released and not yet acknowledged: sent in batches of a quarter of the user's
  // window, and at once when the ledger owes nothing more (so a user waiting for its last bytes
  // to be acknowledged always gets them).
  uint32_t UserAckHeld;
  StrmClientLinkEntry Entry;  // lower transport <-> secondary path
  int Busy;                   // inside a step: BIO events wait in Deferred
  uint32_t Deferred;
  uint32_t DeferredCredit;
};

// Bits of Conn::Deferred. Several events of one kind during a step fold into one bit, which is
// enough because the handlers look at the connection's state and not at a count; the credit alone
// is summed, in DeferredCredit.
enum : uint32_t { kDeferData = 1, kDeferRoom = 2, kDeferActive = 4, kDeferLost = 8, kDeferFlushed = 16 };

struct Listener : StrmPvdTransObj {
  Core C;
};

Core* CoreOfClient(StrmClient* c) {
  return static_cast<Core*>(c->Obj.Owner);
}
Conn* ConnOfObj(StrmObj* o) {
  return reinterpret_cast<Conn*>(o);
}
Conn* ConnOfTrans(StrmPvdTrans* t) {
  return ConnOfObj(t->Object);
}
Listener* ListenerOfTrans(StrmPvdTrans* t) {
  return reinterpret_cast<Listener*>(t->Object);
}
Conn* ConnOfCore(Core* c) {
  return ConnOfObj(c->Obj);
}

void SetState(Core* c, int32_t state) {
  // Setting the same state again writes no trace record, so each record shows a real change.
  if (c->State == state) return;
  SSL_TRANS_STATE_CONTENTS record{uint32_t(c->Trans->Identity.Handle), c->State, state};
  KerTraceWriteData(NET_OPENSSL_TRACE_SSL_TRANS_STATE, &record, sizeof record);
  c->State = state;
}

KER_T_HANDLE MngOf(Core* c) {
  // The port's handle is set only once the peer has announced itself. Until then X509RevMngHandle
  // is asked.
  KER_T_HANDLE h = c->Ctx->X509Mng;
  return h ? h : X509RevMngHandle();
}

// Sent from the transport's own handle, so that the answer comes back to it.
bool SendToMng(Core* c, KerMess* m) {
  KER_T_HANDLE mng = MngOf(c);
  if (!mng) {
    // The message is used up in both cases, so callers must not touch or release it after the
    // call.
    KerMessRelease(m);
    return false;
  }
  KerMessSendFrom(m, mng, c->Trans->Identity.Handle);
  return true;
}

int32_t I32Of(KerMess* m, int32_t id, int32_t otherwise) {
  void* ie = KerMessFindIe(m, id);
  // A field shorter than 4 bytes counts as missing. The value is copied out with memcpy, so the
  // field need not be aligned.
  if (!ie || KerIeHeader(ie)->Len < 4) return otherwise;
  int32_t v;
  memcpy(&v, ie, 4);
  return v;
}

// ---- error reports ----

void ReportError(Core* c, int32_t code, NetOpenSslTls* tls) {
  KerMess* m = StrmPvdTransNewUserMess(c->Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
  StrmPvdTransAddResult(c->Trans, &m, code);
  int32_t errorCode = 0;
  if (code == NET_E_TLS_FLT_RESULT_SSL_CTX_ALLOC) errorCode = int32_t(ERR_peek_error());
  if (tls && code == NET_E_TLS_FLT_RESULT_OPENSSL_ERROR) errorCode = tls->LastError;
  // Only for these two codes is the TLS state passed on to the report; with other codes, such as a
  // timeout, it gets null.
  bool verifyReport = code == NET_E_TLS_FLT_RESULT_OPENSSL_ERROR || code == NET_E_TLS_FLT_RESULT_CERT;
  NetOpenSslTlsAddErrorReport(&m, verifyReport ? tls : nullptr, errorCode);
  StrmPvdTransPostError(c->Trans, m);
  // A child that fails before it took its offered lower connection must turn that offer down.
  // OpenInd is cleared so that ConnDestroyCheck does not reject and release it again.
  if (c->OpenInd) {
    if (c->ListenerLower) StrmClientRejectChild(c->ListenerLower, c->OpenInd);
    KerMessRelease(c->OpenInd);
    c->OpenInd = nullptr;
  }
}

// The states in which the user waits for an operation to end. LowerError then has to complete that
// operation with StrmPvdTransPostStateReq besides reporting the error.
bool PendingLowerOp(int32_t state) {
  return state == NET_OPENSSL_SSL_STATE_OPEN_LL || state == NET_OPENSSL_SSL_STATE_CLOSE_LL ||
         state == NET_OPENSSL_SSL_STATE_ENABLE_LL || state == NET_OPENSSL_SSL_STATE_DISABLE_LL ||
         state == NET_OPENSSL_SSL_STATE_WAIT_CERT || state == NET_OPENSSL_SSL_STATE_WAIT_TRUSTED_CA_LIST;
}

// An error of an operation the user waits for: reported, and the operation ends.
void FailPending(Core* c, int32_t code) {
  ReportError(c, code, nullptr);
  SetState(c, NET_OPENSSL_SSL_STATE_ERROR);
  StrmPvdTransPostStateReq(c->Trans);
}

// ---- the lower transport ----

int LowerBuildRequest(StrmClient* lc, KerMess** slot) {
  Core* c = CoreOfClient(lc);
  // A child's lower connection exists already and is only accepted, so it needs no more than a
  // bare TCP request.
  if (c->Child || !c->ConfigReq) {
    void* env;
    StrmReqBuildTcp(slot, &env);
    return 0;
  }
  void* from = StrmReqFindConfigEnv(&c->ConfigReq);
  StrmReqInit(slot, CDRI_E_TYPE_NET_TCP, c->ConfigReq->Len + 256);
  void* env;
  StrmReqAddTransConfig(slot, &env);
  for (void* ie = from ? KerIeFirstChild(from) : nullptr; ie; ie = KerIeNextChild(from, ie)) {
    // Items meant for the TLS filter stay here and all others go down unchanged, so options this
    // code does not know still reach the lower transport. A new TLS filter item must be added to
    // this list, or it is passed down too.
    switch (KerIeHeader(ie)->Type) {
      case CDRI3_IE_TRANS_CONFIG:
      case CDRI3_IE_NET_TLS_FLT_CONFIG:
      case CDRI3_IE_NET_TLS_FLT_CFG_SERVER_NAME:
      case CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY:
      case CDRI3_IE_NET_TLS_FLT_CTRL_CMD:
      case CDRI3_IE_NET_TLS_FLT_LL_TYPE:
        break;
      default:
        StrmReqCopyConfigItem(slot, &env, ie);
    }
  }
  return 0;
}

// No retries: a TLS session cannot continue over a new lower connection, so the loss has to reach
// LowerError.
int LowerNoRetry(StrmClient*) {
  return 0;
}

void LowerInit(Core* c, const StrmClientOps* ops) {
  StrmClientDesc d;
  StrmClientDescInit(&d, c, ops, c->Ctx->Registry.RmHandle);
  // The transport enables its lower transport when its own user enables it.
  d.SetupFlags |= STRM_CL_SETUP_EXPLICIT_ENABLE;
  char name[KER_HANDLE_NAME_MAX + 1];
  if (!KerHandleGetName(c->Trans->Identity.Handle, name)) snprintf(name, sizeof name, "NetOpenSsl");
  // The lower client is named after its transport. The name is cut to 58 characters, so a name of
  // 60 becomes one of 61 with ".LL".
  StrmClientDescSetNameFormat(&d, "%.58s.LL", name);
  if (c->ConfigReq)
    if (CDRI_S_TRACE_DESC* td = StrmReqFindTlsFltLlTraceDesc(&c->ConfigReq)) d.Obj.TraceDesc = *td;
  StrmClientInit(&c->Lower, &d);
  c->LowerInited = 1;
}

// A client asks "X509 Mng" for its trusted CA list; false when no certificate service is there (the
// store then holds only what the system lookup gives).
bool AskTrustedCaList(Core* c) {
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ, 32);
  KerMessAddIe(&m, &c->Config.TrustedCAListId, X509_IE_TRUSTED_CA_LIST_ID, 4);
  // The state is set before sending, so that the answer finds it. When the result is false the
  // state is still the waiting one, and the caller has to set the next.
  SetState(c, NET_OPENSSL_SSL_STATE_WAIT_TRUSTED_CA_LIST);
  return SendToMng(c, m);
}

bool LowerOpen(Core* c) {
  return c->LowerInited && (c->Lower.Flags & STRM_CL_PVD_OPEN);
}

// The lower transport's properties (all but 90) go into the reply the user gets next.
void MergeProps(Core* c, void* from) {
  if (!from) return;
  void* props;
  KerMess* m = StrmPvdTransGetReplyProps(c->Trans, &props);
  for (void* ie = KerIeFirstChild(from); ie; ie = KerIeNextChild(from, ie)) {
    if (KerIeHeader(ie)->Type == CDRI3_IE_PROPS) continue;
    KerMessAddChildIe(&m, &props, ie, KerIeHeader(ie)->Type, uint32_t(KerIeHeader(ie)->Len));
  }
  StrmPvdTransAddReplyItems(c->Trans, m);
}

// The user's enable of a connection or a listener: the lower transport is enabled first when open;
// 1 when that is done at once.
int CoreEnable(Core* c) {
  if (c->State == NET_OPENSSL_SSL_STATE_ERROR || c->LowerFailed) return 1;
  if (LowerOpen(c)) {
    StrmClientEnable(&c->Lower);
    SetState(c, NET_OPENSSL_SSL_STATE_ENABLE_LL);
    return 0;
  }
  SetState(c, NET_OPENSSL_SSL_STATE_ENABLED);
  return 1;
}

// Disables the lower transport; 1 when that is done at once.
int LowerDisable(Core* c) {
  // A lower transport that failed or was not opened has no end to wait for, so the disable is
  // complete here and the caller reports it.
  if (!LowerOpen(c) || c->LowerFailed) {
    SetState(c, NET_OPENSSL_SSL_STATE_DISABLED);
    return 1;
  }
  // Set before the call because LowerDisabled accepts the confirmation only in this state, even if
  // it should come while StrmClientDisable is still running.
  SetState(c, NET_OPENSSL_SSL_STATE_DISABLE_LL);
  StrmClientDisable(&c->Lower);
  return 0;
}

int LowerClose(Core* c) {
  if (!LowerOpen(c)) {
    // A client that was started but is not open yet is stopped too, and the close does not wait
    // for it.
    if (c->LowerInited) StrmClientStop(&c->Lower);
    SetState(c, NET_OPENSSL_SSL_STATE_CLOSED);
    return 1;
  }
  SetState(c, NET_OPENSSL_SSL_STATE_CLOSE_LL);
  StrmClientStop(&c->Lower);
  return 0;
}

void ConnLowerFailed(Conn* k);

int LowerError(StrmClient* lc) {
  Core* c = CoreOfClient(lc);
  c->LowerFailed = 1;
  // In these states the user expects nothing more from the lower transport, so the error is only
  // remembered in LowerFailed.
  if (c->State == NET_OPENSSL_SSL_STATE_CLOSED || c->State == NET_OPENSSL_SSL_STATE_DISABLED ||
      c->State == NET_OPENSSL_SSL_STATE_ERROR)
    return 0;
  KerMess* m = StrmPvdTransNewUserMess(c->Trans, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
  CDRI3_S_TRACE_RESULT* lower = nullptr;
  // The lower transport's own result is passed up as it is, so the user sees the real cause.
  // Without one a general TCP run error with detail -1 stands in.
  StrmClientGetResult(lc, &lower);
  CDRI3_S_TRACE_RESULT* r;
  Cdri3MessResultAdd(&m, &r);
  *r = lower ? *lower : CDRI3_S_TRACE_RESULT{CDRI3_E_RESULT_RUN_ERROR, uint32_t(CDRI_E_TYPE_NET_TCP), -1};
  StrmPvdTransPostError(c->Trans, m);
  // Read before the state becomes ERROR, which would hide that the user still waits.
  bool pending = PendingLowerOp(c->State);
  if (!c->Server || c->Child) {
    Conn* k = ConnOfCore(c);
    // A disable the user asked for ends with the lower transport.
    pending |= k->UserShutdown && c->State >= NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ;
    ConnLowerFailed(k);
  }
  SetState(c, NET_OPENSSL_SSL_STATE_ERROR);
  if (pending) StrmPvdTransPostStateReq(c->Trans);
  return 0;
}

int LowerEnabled(StrmClient* lc) {
  Core* c = CoreOfClient(lc);
  if (c->State != NET_OPENSSL_SSL_STATE_ENABLE_LL) return 0;
  MergeProps(c, StrmClientFindPropsEnv(lc));
  if (auto* tcp = static_cast<CDRI3_S_NET_TCP_PROPS*>(StrmIeFindChildSized(
          StrmClientFindPropsEnv(lc), CDRI3_IE_NET_TCP_PROPS, sizeof(CDRI3_S_NET_TCP_PROPS)))) {
    c->LowerTcp = *tcp;
    c->HasLowerTcp = 1;
  }
  // This completes the user's enable only. The handshake waits for the event that the lower path
  // is active.
  SetState(c, NET_OPENSSL_SSL_STATE_ENABLED);
  StrmPvdTransPostStateReq(c->Trans);
  return 0;
}

int LowerDisabled(StrmClient* lc) {
  Core* c = CoreOfClient(lc);
  if (c->State != NET_OPENSSL_SSL_STATE_DISABLE_LL) return 0;
  SetState(c, NET_OPENSSL_SSL_STATE_DISABLED);
  StrmPvdTransPostStateReq(c->Trans);
  return 0;
}

int LowerClosed(StrmClient* lc) {
  Core* c = CoreOfClient(lc);
  if (c->State != NET_OPENSSL_SSL_STATE_CLOSE_LL) return 0;
  SetState(c, NET_OPENSSL_SSL_STATE_CLOSED);
  StrmPvdTransPostStateReq(c->Trans);
  return 0;
}

// A stop and a close end the same operation. If both are reported, the second finds the state
// moved on and does nothing.
int LowerStopped(StrmClient* lc) {
  return LowerClosed(lc);
}

// ---- the connection: BIO, handshake, data, shutdown ----

void Ack(Conn* k, uint32_t written, int32_t release) {
  // written is newly decrypted plaintext, which the BIO matches with the ciphertext read for it;
  // release is plaintext the user has consumed. The shutdown steps, where data is thrown away and
  // no user will release it, pass -1.
  ApiNetOpenSslBioAck ack{written, release};
  BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_ACK, 0, &ack);
}

void StopTimer(KerMessTimer* t) {
  if (t) KerMessTimerStop(t);
}

KerMessTimer* NewTimer(Core* c, uint16_t id, uint32_t ms) {
  // The timer does not call back but posts a message to the transport's handle, so ConnTimer
  // handles it in turn with the other messages.
  KerMessTimerSpec spec{ms, KER_MESS_TIMER_POST, c->Trans->Identity.Handle, NetOpenSslMessAlloc(id, 0)};
  return KerMessTimerCreate(&spec);
}

// Timers are made when first started: most connections never shut down by timer or get a close
// request, and a timer costs the kernel's timer thread work to make and to end.
void StartTimer(Core* c, KerMessTimer** timer, uint16_t id, uint32_t ms) {
  if (!*timer) *timer = NewTimer(c, id, ms);
  if (*timer) KerMessTimerStart(*timer);
}

// Ends the connection on an error. The report comes first, while the TLS object's last error and
// verification result are untouched; then both directions stop and queued data is dropped. Unlike
// FailPending, this completes no user operation, and the lower transport stays as it is until the
// user disables.
void Fail(Conn* k, int32_t code) {
  ReportError(&k->C, code, k->TlsInited ? &k->Tls : nullptr);
  StrmDataPathDeactivate(&k->Primary);
  if (k->Bio) BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_DETACH, 0, nullptr);
  StrmDataQueueDrop(&k->WriteQueue);
  StrmAckLedgerReset(&k->WriteLedger);
  k->UserAckHeld = 0;
  StopTimer(k->HandshakeTimer);
  StopTimer(k->ShutdownTimer);
  SetState(&k->C, NET_OPENSSL_SSL_STATE_ERROR);
}

// The part of Fail that LowerError needs: the error is already reported there, so only the data
// state and the timers are ended. Before TlsInited there is nothing to end.
void ConnLowerFailed(Conn* k) {
  if (!k->TlsInited) return;
  StrmDataPathDeactivate(&k->Primary);
  StrmDataQueueDrop(&k->WriteQueue);
  StrmAckLedgerReset(&k->WriteLedger);
  k->UserAckHeld = 0;
  StopTimer(k->HandshakeTimer);
  StopTimer(k->ShutdownTimer);
}

bool Fatal(int error) {
  // WANT_READ (2), WANT_WRITE (3) and WANT_X509_LOOKUP (4) only ask for the call to be repeated
  // later, so they are not fatal.
  return error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL || error > SSL_ERROR_WANT_X509_LOOKUP;
}

void Shutdown(Conn* k, int32_t code);
void ShutdownStep(Conn* k);
void SendClosedRecord(Conn* k);
void Produce(Conn* k);
void WriteStep(Conn* k);

// Null asks for the first policy. Without a configuration there are none, and the loops over the
// policies stay empty.
const CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY* NextPolicy(Core* c, const CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY* p) {
  return c->ConfigReq ? StrmReqNextTlsFltIdentifyPolicy(&c->ConfigReq, p) : nullptr;
}

// The user is identified and granted (or none is needed): the record goes to "X509 Mng" now, so
// that a connection refused at identification never has one.
void Established(Conn* k) {
  // The handshake timer also covers the identification of the user, so a successful handshake does
  // not stop it before this point.
  StopTimer(k->HandshakeTimer);
  SendToMng(&k->C, NetOpenSslTlsEstablishedRecord(&k->Tls, k->C.HasLowerTcp ? &k->C.LowerTcp : nullptr));
  // Produce and WriteStep test for ACTIVE, and Produce sends on the primary path, so both come
  // after these two lines. They run at once because data decrypted during identification, or
  // queued by the user meanwhile, would get no event of its own.
  SetState(&k->C, NET_OPENSSL_SSL_STATE_ACTIVE);
  StrmDataPathActivate(&k->Primary);
  Produce(k);
  WriteStep(k);
}

// The user's answer comes back to ConnControl, which goes on to Established or Fail. The question
// is also put with a UserId of -1, so the user decides about an unknown client.
void SendCheckPermissions(Conn* k) {
  KerMess* m = StrmNewControlInd(64);
  int32_t command = CDRI3_E_NET_TLS_FLT_CTRL_CMD_CHECK_USER_PERMISSIONS;
  KerMessAddIe(&m, &command, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
  KerMessAddIe(&m, &k->UserId, X509_IE_CLIENT_USER_ID, 4);
  StrmPvdTransSendToUser(k->C.Trans, m);
}

void AskUserToIdentify(Conn* k, X509* peer) {
  KerMess* m = StrmNewControlInd(4096);
  int32_t command = CDRI3_E_NET_TLS_FLT_CTRL_CMD_IDENTIFY_USER;
  KerMessAddIe(&m, &command, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
  ApiNetOpenSslX509AppendIe(peer, &m, X509_IE_CERT);
  // Only owner policies go to the user; the others are for "X509 Mng" and were sent there by
  // IdentifyOrEstablish.
  for (auto* p = NextPolicy(&k->C, nullptr); p; p = NextPolicy(&k->C, p))
    if (p->Type == CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_OWNER)
      KerMessAddIe(&m, p, CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY, sizeof *p);
  k->IdentifyAskedUser = 1;
  StrmPvdTransSendToUser(k->C.Trans, m);
}

// A server connection that verifies its clients identifies the user of the client certificate.
void IdentifyOrEstablish(Conn* k) {
  Core* c = &k->C;
  // A client, a server that does not verify, and a peer that sent no certificate all leave this
  // null and go straight to Established. Otherwise it is a reference, freed below.
  X509* peer = c->Server && c->Config.PeerVerify != CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE
                   ? SSL_get1_peer_certificate(k->Tls.Ssl)
                   : nullptr;
  if (!peer) {
    Established(k);
    return;
  }
  SetState(c, NET_OPENSSL_SSL_STATE_IDENTIFY_USER);
  bool owner = false, other = false;
  for (auto* p = NextPolicy(c, nullptr); p; p = NextPolicy(c, p))
    (p->Type == CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_OWNER ? owner : other) = true;
  // With owner policies alone the user is asked directly. With others among them, "X509 Mng" is
  // asked first with just those others, and Identified turns to the user if the answer is unknown.
  // With no policy at all, "X509 Mng" gets one entry of {0, 0} in place of a list.
  if (owner && !other) {
    AskUserToIdentify(k, peer);
  } else {
    KerMess* m = X509MngMessAlloc(X509_MNG_MESS_IDENTIFY_USER_REQ, 4096);
    ApiNetOpenSslX509AppendIe(peer, &m, X509_IE_CERT);
    if (!other) {
      CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY none{0, 0};
      KerMessAddIe(&m, &none, CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY, sizeof none);
    }
    for (auto* p = NextPolicy(c, nullptr); p; p = NextPolicy(c, p))
      if (p->Type != CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_OWNER)
        KerMessAddIe(&m, p, CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY, sizeof *p);
    if (!SendToMng(c, m)) {
      // Nobody identifies users: the user stays unknown.
      k->UserId = -1;
      if (c->Config.PeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT)
        Fail(k, NET_E_TLS_FLT_RESULT_CERT);
      else
        SendCheckPermissions(k);
    }
  }
  X509_free(peer);
  // Records that came with the last handshake flight (a close_notify, early data) are decrypted
  // now: no event would announce them again.
  Produce(k);
}

// Takes the answers of both "X509 Mng" and the user. One that arrives after identification ended,
// for example after the handshake timer failed the connection, is dropped.
void Identified(Conn* k, int32_t userId, bool fromUser) {
  if (k->C.State != NET_OPENSSL_SSL_STATE_IDENTIFY_USER) return;
  bool ownerPolicy = false;
  for (auto* p = NextPolicy(&k->C, nullptr); p; p = NextPolicy(&k->C, p))
    ownerPolicy |= p->Type == CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY_OWNER;
  // "X509 Mng" does not know the user, but an owner policy gives the user a say, so the question
  // is passed on once. An unknown answer from the user, or one after the user was asked, is final.
  if (userId == -1 && ownerPolicy && !fromUser && !k->IdentifyAskedUser) {
    X509* peer = SSL_get1_peer_certificate(k->Tls.Ssl);
    AskUserToIdentify(k, peer);
    X509_free(peer);
    return;
  }
  k->UserId = userId;
  // The id -1 means unknown. Only strict verification refuses it here; otherwise the permission
  // check decides.
  if (userId == -1 && k->C.Config.PeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_STRICT) {
    Fail(k, NET_E_TLS_FLT_RESULT_CERT);
    return;
  }
  SendCheckPermissions(k);
}

// Any other step result means that the handshake waits for data, for room or for an answer from
// "X509 Mng"; the matching event or message takes it up again.
void AfterStep(Conn* k, NET_OPENSSL_E_STEP step) {
  if (step == NET_OPENSSL_STEP_FAILED)
    Fail(k, k->Tls.Result);
  else if (step == NET_OPENSSL_STEP_DONE)
    IdentifyOrEstablish(k);
}

void HandshakeStep(Conn* k) {
  if (k->C.State != NET_OPENSSL_SSL_STATE_HANDSHAKE) return;
  // The bracket is closed before AfterStep, which may detach the BIO in Fail or open a bracket of
  // its own in WriteStep.
  BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_ON, 0, nullptr);
  NET_OPENSSL_E_STEP step = NetOpenSslTlsHandshakeStep(&k->Tls);
  BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_OFF, 0, nullptr);
  Ack(k, 0, 0);
  AfterStep(k, step);
}

void StartHandshake(Conn* k) {
  // A path event starts a handshake only from ENABLED. PathLostBody returns to that state for this
  // reason.
  if (k->C.State != NET_OPENSSL_SSL_STATE_ENABLED || !k->TlsInited) return;
  SetState(&k->C, NET_OPENSSL_SSL_STATE_HANDSHAKE);
  k->Pending = 0;
  if (k->Handshaken) {
    // The lower path came back: a fresh handshake on a cleared connection; the session before it
    // has ended.
    SendClosedRecord(k);
    // SSL_clear keeps the object and its settings but drops the connection; the two fields of Tls
    // are not OpenSSL's, so they are reset by hand. The closed record had to go out before this,
    // while they still described the old session.
    SSL_clear(k->Tls.Ssl);
    k->Tls.HandshakeDone = 0;
    k->Tls.VerifyError = 0;
  }
  if (k->C.Server)
    SSL_set_accept_state(k->Tls.Ssl);
  else
    SSL_set_connect_state(k->Tls.Ssl);
  k->Handshaken = 1;
  StartTimer(&k->C, &k->HandshakeTimer, NET_OPENSSL_MESS_TLS_HANDSHAKE_TIMER, NET_OPENSSL_HANDSHAKE_MS);
  // The first step runs without waiting for an event, because a client has to speak first.
  HandshakeStep(k);
}

// The peek step: SSL_peek of one byte decrypts the next record (and handles the peer's alerts and
// close_notify, also while the user is being identified); the growth of what the SSL object holds
// decrypted is reported to the BIO, which couples those plaintext bytes to the ciphertext read for
// them. False when nothing is pending (or the connection failed or shuts down).
bool Peek(Conn* k) {
  char byte;
  int r = SSL_peek(k->Tls.Ssl, &byte, 1);
  if (r <= 0) {
    int error = SSL_get_error(k->Tls.Ssl, r);
    k->Tls.LastError = error;
    Ack(k, 0, 0);
    // The peer's close_notify (ZERO_RETURN) is tested before Fatal, which would count it as fatal
    // too, as its value 6 is above 4. It leads to an orderly shutdown and not to an error.
    if (error == SSL_ERROR_WANT_WRITE) {
      k->ReadWaitsForWrite = 1;
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      Shutdown(k, NET_E_TLS_FLT_RESULT_PEER_SHUTDOWN);
    } else if (Fatal(error)) {
      Fail(k, NET_E_TLS_FLT_RESULT_OPENSSL_ERROR);
    }
    return false;
  }
  // Only the growth is reported, so no byte is counted twice. A record with 1000 bytes of
  // plaintext, found while Pending is 0, gives an Ack of 1000 and sets Pending to 1000.
  uint32_t pending = uint32_t(SSL_pending(k->Tls.Ssl));
  if (pending > k->Pending) {
    Ack(k, pending - k->Pending, 0);
    k->Pending = pending;
  }
  return k->Pending > 0;
}

// Lower to user: DATA messages of min(window, pending) bytes, filled by SSL_read from what the peek
// step decrypted; then the next record is peeked.
void Produce(Conn* k) {
  int32_t state = k->C.State;
  if (state != NET_OPENSSL_SSL_STATE_ACTIVE && state != NET_OPENSSL_SSL_STATE_IDENTIFY_USER) return;
  k->ReadWaitsForWrite = 0;
  // Peek can end the connection through Shutdown or Fail, so the loop runs only while the state is
  // the one it began with.
  while (k->C.State == state) {
    if (!k->Pending && !Peek(k)) break;
    if (k->C.State != NET_OPENSSL_SSL_STATE_ACTIVE) break;  // identified first: the data waits
    uint32_t room = StrmDataPathRxSendable(&k->Primary);
    // Without room the plaintext stays in the SSL object, and PrimaryRxReady continues here when
    // the user has released some. Nothing more is decrypted until then, which in the end slows the
    // peer.
    if (!room) break;
    // The size stays within Pending, so SSL_read takes only bytes already reported to the BIO and
    // does not open the next record. With 1000 pending and room for 600, one message of 600 goes
    // out and 400 bytes wait for more room.
    uint32_t size = std::min({room, k->Pending, kReadChunk});
    CDRI_S_DATA_SEG* seg;
    KerMess* m = StrmDataPathNewDataMess(&k->Primary, &seg, size, 0);
    int r = SSL_read(k->Tls.Ssl, StrmDataSegBytes(seg), int(size));
    if (r <= 0) {
      // What was peeked is there to read: only a broken connection ends here.
      KerMessRelease(m);
      k->Tls.LastError = SSL_get_error(k->Tls.Ssl, r);
      Ack(k, 0, 0);
      Fail(k, NET_E_TLS_FLT_RESULT_OPENSSL_ERROR);
      return;
    }
    k->Pending -= std::min(k->Pending, uint32_t(r));
    if (uint32_t(r) < size) StrmDataSegSetLen(m, seg, uint32_t(r));
    StrmDataPathRxSend(&k->Primary, m, STRM_TRACE_NONE);
  }
  Ack(k, 0, 0);
}

// User to lower: chunks of at most 16384 bytes of the queued user data through SSL_write.
void WriteStep(Conn* k) {
  int32_t state = k->C.State;
  // SHUTDOWN_REQ writes as well, because data queued before the shutdown still goes out ahead of
  // close_notify.
  if (state != NET_OPENSSL_SSL_STATE_ACTIVE && state != NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ) return;
  k->WriteWaitsForRead = 0;
  k->WriteStoppedShort = 0;
  BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_ON, 0, nullptr);
  int32_t failure = 0;
  for (;;) {
    uint8_t* data = nullptr;
    uint32_t n = kWriteChunk;
    KerMess* m = StrmDataQueueReadChunk(&k->WriteQueue, &data, &n);
    if (!m) break;
    // An empty message has nothing to encrypt; it is only released, and the loop takes the next
    // one.
    if (n == 0) {
      StrmDataQueueReleaseRead(&k->WriteQueue);
      continue;
    }
    k->UserDataWritten = 1;
    int r = SSL_write(k->Tls.Ssl, data, int(n));
    if (r > 0) {
      StrmDataQueueSkip(&k->WriteQueue, uint32_t(r));
      continue;
    }
    // OpenSSL wants the same bytes again when a write is repeated, so the whole chunk goes back to
    // the queue. The mode set in ConnOpen allows them to lie at another address by then.
    StrmDataQueueUnread(&k->WriteQueue, n);
    k->WriteStoppedShort = 1;
    int error = SSL_get_error(k->Tls.Ssl, r);
    k->Tls.LastError = error;
    if (error == SSL_ERROR_WANT_READ) k->WriteWaitsForRead = 1;
    if (error == SSL_ERROR_ZERO_RETURN) failure = NET_E_TLS_FLT_RESULT_PEER_SHUTDOWN;
    if (Fatal(error)) failure = NET_E_TLS_FLT_RESULT_OPENSSL_ERROR;
    break;
  }
  ApiNetOpenSslBioCollected collected{};
  BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_OFF, 0, &collected);
  // The ledger sets this ciphertext against the user bytes the queue releases, so that
  // SendRoomBody can turn credit for ciphertext into credit for user data.
  if (collected.Written) StrmAckLedgerAddOut(&k->WriteLedger, collected.Written);
  Ack(k, 0, 0);
  if (failure == NET_E_TLS_FLT_RESULT_OPENSSL_ERROR)
    Fail(k, failure);
  else if (failure)
    Shutdown(k, failure);
  else if (k->C.State == NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ && !k->WriteStoppedShort)
    ShutdownStep(k);
}

void DrainReads(Conn* k) {
  char sink[256];
  // SSL_shutdown cannot get to the peer's close_notify while application data stands unread before
  // it, so the data is read and thrown away. Read errors are dropped here; the shutdown steps or
  // their timer end the connection.
  while (SSL_read(k->Tls.Ssl, sink, sizeof sink) > 0) {
  }
  ERR_clear_error();
  Ack(k, 0, -1);
}

void DisablePaths(Conn* k) {
  StrmPvdTransObjDisableDual(&k->Obj);
  k->PathsEnabled = 0;
}

void Finish(Conn* k) {
  StopTimer(k->ShutdownTimer);
  // Without a user's disable, something else ended the connection: the peer, the path, a timer or
  // a close request. The user then gets an error, with a general code when none was noted.
  if (!k->UserShutdown) {
    Fail(k, k->ShutdownCode ? k->ShutdownCode : NET_E_TLS_FLT_RESULT_HL_DEACTIVATE);
    return;
  }
  StrmDataPathDeactivate(&k->Primary);
  BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_DETACH, 0, nullptr);
  StrmDataQueueDrop(&k->WriteQueue);
  StrmAckLedgerReset(&k->WriteLedger);
  k->UserAckHeld = 0;
  DisablePaths(k);
  // A result of 1 means there is no lower transport to wait for, so the user's disable completes
  // here. Otherwise LowerDisabled completes it.
  if (LowerDisable(&k->C)) StrmPvdTransPostStateReq(k->C.Trans);
}

// Called again by events until the shutdown is over: first the queued user data, then the exchange
// of close_notify, then the flush of the lower path, and last Finish.
void ShutdownStep(Conn* k) {
  Core* c = &k->C;
  if (c->State == NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ) {
    // WriteStep calls again once the queue has been written out.
    if (k->WriteStoppedShort) return;
    SetState(c, NET_OPENSSL_SSL_STATE_SHUTDOWN);
  }
  if (c->State == NET_OPENSSL_SSL_STATE_SHUTDOWN) {
    BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_ON, 0, nullptr);
    int r = SSL_shutdown(k->Tls.Ssl);
    BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_OFF, 0, nullptr);
    Ack(k, 0, -1);
    // Both sides have sent close_notify, but ours may still wait in the lower path. Disabling the
    // lower transport now could cut it off, so a flush is asked for and FlushedBody goes on from
    // there.
    if (r == 1) {
      SetState(c, NET_OPENSSL_SSL_STATE_SHUTDOWN_FINISH);
      BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_FLUSH_REQ, 0, nullptr);
    } else if (r < 0) {
      int error = SSL_get_error(k->Tls.Ssl, r);
      k->Tls.LastError = error;
      // A broken connection cannot complete the exchange, so it ends without waiting for the
      // timer.
      if (Fatal(error)) {
        ERR_clear_error();
        Finish(k);
      }
    }
    return;  // 0: the peer's close_notify is awaited
  }
  if ((c->State == NET_OPENSSL_SSL_STATE_SHUTDOWN_FINISH && k->LowerFlushDone) ||
      c->State == NET_OPENSSL_SSL_STATE_ERROR)
    Finish(k);
}

void Shutdown(Conn* k, int32_t code) {
  Core* c = &k->C;
  if (c->State == NET_OPENSSL_SSL_STATE_ERROR) {
    Finish(k);
    return;
  }
  // Only these two states have a session to shut down. A second request during a shutdown does
  // nothing and so keeps the first code.
  if (c->State != NET_OPENSSL_SSL_STATE_IDENTIFY_USER && c->State != NET_OPENSSL_SSL_STATE_ACTIVE) return;
  SetState(c, NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ);
  k->ShutdownCode = code;
  k->LowerFlushDone = 0;
  Ack(k, 0, -1);
  // Limits the wait for a peer that does not send its close_notify.
  StartTimer(&k->C, &k->ShutdownTimer, NET_OPENSSL_MESS_TLS_SHUTDOWN_TIMER, NET_OPENSSL_SHUTDOWN_MS);
  DrainReads(k);
  ShutdownStep(k);
}

// ---- BIO events ----

Conn* ConnOfOwner(void* owner) {
  return static_cast<Conn*>(owner);
}

void SendRoomBody(Conn* k, uint32_t credit) {
  int32_t s = k->C.State;
  // A handshake that waits for data or for "X509 Mng" is not helped by room, so only one stopped
  // by WANT_WRITE is resumed.
  if (s == NET_OPENSSL_SSL_STATE_HANDSHAKE && k->Tls.LastError == SSL_ERROR_WANT_WRITE) HandshakeStep(k);
  if ((s == NET_OPENSSL_SSL_STATE_IDENTIFY_USER || s == NET_OPENSSL_SSL_STATE_ACTIVE) && k->ReadWaitsForWrite)
    Produce(k);
  if (s == NET_OPENSSL_SSL_STATE_IDENTIFY_USER || s == NET_OPENSSL_SSL_STATE_ACTIVE ||
      s == NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ)
    WriteStep(k);
  if (k->C.State == NET_OPENSSL_SSL_STATE_SHUTDOWN && k->Tls.LastError == SSL_ERROR_WANT_WRITE) ShutdownStep(k);
  // Until user data has been written, credit can only be for handshake records and must not count
  // as acknowledged user bytes.
  if (credit && k->UserDataWritten) {
    k->UserAckHeld += StrmAckLedgerAcked(&k->WriteLedger, credit);
    uint32_t packet = 0, window = 0;
    StrmDataPathTxLimitsGet(&k->Primary, &packet, &window);
    // With a window of 65536 the limit is 16384: 10000 held bytes wait while the ledger still owes
    // some, and 17000 are acknowledged at once. When Owed is 0 even a single byte goes out.
    if (k->UserAckHeld && (k->UserAckHeld >= window / 4 || k->WriteLedger.Owed == 0)) {
      uint32_t n = k->UserAckHeld;
      k->UserAckHeld = 0;
      if (StrmDataPathTxIsActive(&k->Primary)) StrmDataPathTxAckSend(&k->Primary, int32_t(n));
    }
  }
}

void FlushedBody(Conn* k) {
  if (k->C.State != NET_OPENSSL_SSL_STATE_SHUTDOWN_FINISH) return;
  k->LowerFlushDone = 1;
  ShutdownStep(k);
}

void DataArrivedBody(Conn* k) {
  switch (k->C.State) {
    case NET_OPENSSL_SSL_STATE_HANDSHAKE:
      // Only a handshake that asked for data goes on. One that waits for an answer from "X509 Mng"
      // is resumed by ConnMngMessage.
      if (k->Tls.LastError == SSL_ERROR_WANT_READ) HandshakeStep(k);
      break;
    case NET_OPENSSL_SSL_STATE_IDENTIFY_USER:
    case NET_OPENSSL_SSL_STATE_ACTIVE:
      // A write that stopped because TLS had to read is repeated first; Produce then delivers what
      // is left for the user.
      if (k->WriteWaitsForRead) WriteStep(k);
      Produce(k);
      break;
    case NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ:
    case NET_OPENSSL_SSL_STATE_SHUTDOWN:
      DrainReads(k);
      // Before the peer's close_notify is in, another SSL_shutdown could not complete anything.
      if (SSL_get_shutdown(k->Tls.Ssl) & SSL_RECEIVED_SHUTDOWN) ShutdownStep(k);
      break;
    default:
      break;
  }
}

void PathActiveBody(Conn* k) {
  StartHandshake(k);
}

void PathLostBody(Conn* k) {
  switch (k->C.State) {
    case NET_OPENSSL_SSL_STATE_HANDSHAKE:
    case NET_OPENSSL_SSL_STATE_IDENTIFY_USER:
    case NET_OPENSSL_SSL_STATE_ACTIVE:
      // Fail reports the loss and leaves the state at ERROR, from which no handshake starts. Going
      // back to ENABLED lets StartHandshake begin anew when the path becomes active again.
      Fail(k, NET_E_TLS_FLT_RESULT_LL_DEACTIVATE);
      SetState(&k->C, NET_OPENSSL_SSL_STATE_ENABLED);
      break;
    case NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ:
    case NET_OPENSSL_SSL_STATE_SHUTDOWN:
      // A disable the user asked for is not turned into an error by the loss of the path.
      if (!k->UserShutdown) k->ShutdownCode = NET_E_TLS_FLT_RESULT_LL_DEACTIVATE;
      Finish(k);
      break;
    case NET_OPENSSL_SSL_STATE_SHUTDOWN_FINISH:
      // No flush confirmation can come over a lost path, so it counts as done.
      k->LowerFlushDone = 1;
      ShutdownStep(k);
      break;
    default:
      break;
  }
}

// OpenSSL calls the BIO, and the BIO's data path may call back, from inside a step: events that
// come while a step runs wait until the outermost step is over, so no step runs inside another.
void Drain(Conn* k) {
  while (k->Deferred) {
    uint32_t due = k->Deferred;
    uint32_t credit = k->DeferredCredit;
    // Taken and cleared before the handlers run, since these can raise new events; the loop picks
    // those up in its next round.
    k->Deferred = k->DeferredCredit = 0;
    ++k->Busy;
    // The order matters when several events are due. A loss comes before a new activation, so the
    // old session ends before the next handshake starts, and arrived data is handled after the
    // handshake has begun.
    if (due & kDeferLost) PathLostBody(k);
    if (due & kDeferActive) PathActiveBody(k);
    if (due & kDeferData) DataArrivedBody(k);
    if (due & kDeferRoom) SendRoomBody(k, credit);
    if (due & kDeferFlushed) FlushedBody(k);
    --k->Busy;
  }
}

// Held by the entry points that run steps. Guards may nest; only the end of the outermost one
// finds Busy at 0 and handles the events collected meanwhile.
struct StepGuard {
  Conn* K;
  explicit StepGuard(Conn* k) : K(k) { ++K->Busy; }
  ~StepGuard() {
    if (--K->Busy == 0) Drain(K);
  }
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;
};

void Defer(void* owner, uint32_t event, uint32_t credit) {
  Conn* k = ConnOfOwner(owner);
  k->Deferred |= event;
  k->DeferredCredit += credit;
  // A running step will handle the event when it ends. Otherwise the guard below has no work of
  // its own, and its destructor runs Drain at once.
  if (k->Busy) return;
  StepGuard guard(k);
}

void OnDataArrived(void* owner) {
  Defer(owner, kDeferData, 0);
}
void OnSendRoom(void* owner, uint32_t credit) {
  Defer(owner, kDeferRoom, credit);
}
void OnPathActive(void* owner) {
  Defer(owner, kDeferActive, 0);
}
void OnPathLost(void* owner) {
  Defer(owner, kDeferLost, 0);
}
void OnFlushed(void* owner) {
  Defer(owner, kDeferFlushed, 0);
}

const NetOpenSslBioEvents kBioEvents = {OnDataArrived, OnSendRoom, OnPathActive, OnPathLost, OnFlushed};

// ---- primary path (the user's plaintext) ----

Conn* ConnOfPath(StrmDataPath* p) {
  return static_cast<Conn*>(p->Owner);
}

int PrimaryTxData(StrmDataPath* p, KerMess* m) {
  Conn* k = ConnOfPath(p);
  StepGuard guard(k);
  // The queue holds a reference of its own until the data is written or dropped.
  KerMessAddRef(m);
  StrmDataQueuePush(&k->WriteQueue, m);
  // Before the connection is ACTIVE the data only waits in the queue; Established then writes it.
  if (k->C.State == NET_OPENSSL_SSL_STATE_ACTIVE) WriteStep(k);
  return 0;
}

int PrimaryRxReady(StrmDataPath* p, uint32_t credited) {
  Conn* k = ConnOfPath(p);
  StepGuard guard(k);
  // What the user has consumed is released to the BIO first, and Produce then fills the new room.
  if (credited && k->Bio) Ack(k, 0, int32_t(credited));
  Produce(k);
  return 0;
}

int PrimaryTxEmpty(StrmDataPath*, int) {
  return 1;
}

// The queue's released user bytes are matched with the ciphertext sent for them.
void WriteQueueReleased(void* owner, uint32_t bytes) {
  StrmAckLedgerAddIn(&static_cast<Conn*>(owner)->WriteLedger, bytes);
}
const StrmDataQueueAckOps kWriteQueueAck = {WriteQueueReleased};

// ---- connection object slots ----

int ConnConfigure(StrmObj* o, KerMess** request) {
  Conn* k = ConnOfObj(o);
  auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(StrmIeFindChildSized(
      *request ? StrmReqFindConfigEnv(request) : nullptr, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)));
  k->ConfigFlags = c ? c->Flags : 0;
  // Without a TRANS_CONFIG item the path keeps the window it already has.
  if (c) StrmDataPathTxWindowSet(&k->Primary, c->TxMaxPacketSize, c->TxWindow);
  StrmDataPathGroupSet(&k->Primary, KER_MESS_GROUP_CDRI3_XFER);
  StrmDataPathGroupSet(&k->Secondary, KER_MESS_GROUP_CDRI3_XFER);
  // The lower transport is linked to the secondary path now that both are open.
  if (k->C.LowerInited) StrmClientLinkAttach(&k->Entry);
  return 0;
}

// Called when the transport is enabled and again when the lower client announces its enable to
// the objects linked to it: the second call finds the paths enabled already.
int ConnObjEnable(StrmObj* o) {
  Conn* k = ConnOfObj(o);
  if (k->PathsEnabled) return 0;
  // ACTIVATE below may raise path events; the guard holds them until the flags and queues of the
  // earlier session are reset.
  StepGuard guard(k);
  k->PathsEnabled = 1;
  StrmPvdTransObjEnableDual(o);
  StrmDataQueueDrop(&k->WriteQueue);
  StrmAckLedgerReset(&k->WriteLedger);
  k->UserAckHeld = 0;
  k->UserDataWritten = k->UserShutdown = k->WriteStoppedShort = 0;
  k->WriteWaitsForRead = k->ReadWaitsForWrite = 0;
  k->Pending = 0;
  if (k->TlsInited) BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_ACTIVATE, 0, nullptr);
  return 0;
}

// The paths stay up while TLS shuts down; Finish disables them.
int ConnObjDisable(StrmObj*) {
  return 0;
}

// Only an established connection has a record to close.
void SendClosedRecord(Conn* k) {
  if (!k->TlsInited) return;
  if (KerMess* m = NetOpenSslTlsClosedRecord(&k->Tls)) SendToMng(&k->C, m);
}

// The closed record is taken from the TLS object, so it is sent before that is freed. The path
// link is detached before the lower client is reset, and an offered connection not yet taken is
// rejected.
int ConnDestroyCheck(StrmObj* o) {
  Conn* k = ConnOfObj(o);
  Core* c = &k->C;
  // A new state of -1 marks the end of the transport in the trace.
  SSL_TRANS_STATE_CONTENTS record{uint32_t(c->Trans->Identity.Handle), c->State, -1};
  KerTraceWriteData(NET_OPENSSL_TRACE_SSL_TRANS_STATE, &record, sizeof record);
  SendClosedRecord(k);
  KerMessTimerDestroy(k->HandshakeTimer);
  KerMessTimerDestroy(k->ShutdownTimer);
  KerMessTimerDestroy(k->CloseTimer);
  if (k->TlsInited) NetOpenSslTlsFree(&k->Tls);
  if (k->Bio) BIO_free(k->Bio);  // gives the secondary path back to the object
  k->Bio = nullptr;
  StrmDataQueueDrop(&k->WriteQueue);
  if (c->LowerInited) {
    StrmClientLinkDetach(&k->Entry);
    StrmClientReset(&c->Lower);
  }
  if (c->OpenInd) {
    if (c->ListenerLower) StrmClientRejectChild(c->ListenerLower, c->OpenInd);
    KerMessRelease(c->OpenInd);
  }
  if (c->ConfigReq) KerMessRelease(c->ConfigReq);
  SSL_CTX_free(c->SslCtx);
  return 1;
}

// ---- connection transport operations ----

// Accepted names for a client: 149 names, else the SNI name, else the connect host.
struct ClientNames {
  const char* Names[kMaxServerNames];
  char Host[64];
  NetOpenSslCtxNames View;
};

// The names and the SNI are pointers into the request, and View points into out, so both must stay
// in place until NetOpenSslCtxNew has used them.
void ReadNames(KerMess** request, ClientNames* out) {
  memset(out, 0, sizeof *out);
  int n = 0;
  for (const char* s = StrmReqNextTlsFltServerName(request, nullptr); s && n < kMaxServerNames;
       s = StrmReqNextTlsFltServerName(request, s))
    out->Names[n++] = s;
  auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(StrmReqFindConfig(request, CDRI3_IE_NET_TCP_CONFIG));
  void* env = StrmReqFindConfigEnv(request);
  KerStrSlice url{};
  if (env && KerIeFindChildStr(env, CDRI3_IE_NET_CONNECT_URL_ADDR, &url) && url.len > 0) {
    // At most 63 bytes are copied, so the last zero from the memset ends the text.
    size_t len = std::min<size_t>(url.len, sizeof out->Host - 1);
    memcpy(out->Host, url.ptr, len);
  } else if (tcp && KerIeHeader(tcp)->Len >= int32_t(sizeof *tcp) && tcp->ConnectAddr.Ip.Version) {
    NetAddrToText(&tcp->ConnectAddr.Ip, out->Host, sizeof out->Host);
  }
  out->View = NetOpenSslCtxNames{out->Names, n, StrmReqFindTlsFltSni(request), out->Host[0] ? out->Host : nullptr};
}


// Builds the context, the BIO and the SSL object in this order, then opens the lower transport. A
// return of 1 means that the open is over; 0 means that it ends later through
// StrmPvdTransPostStateReq, which FailPending also calls.
int ConnOpen(StrmPvdTrans* t) {
  Conn* k = ConnOfTrans(t);
  Core* c = &k->C;
  if (!c->Child) {
    KerMessAddRef(t->Request);
    c->ConfigReq = t->Request;
    CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqFindTlsFltConfig(&t->Request);
    if (!config) {
      StrmPvdTransReportError(t, CDRI3_E_RESULT_CONFIG_NOT_SET, 0, -1);
      return 1;
    }
    c->Config = *config;
    // A connection opened by a user is a client; server connections come only from CreateChild.
    c->Config.Server = 0;
  }
  int32_t* lowerType = c->ConfigReq ? StrmReqFindTlsFltLlType(&c->ConfigReq) : nullptr;
  if (!c->Child && lowerType && *lowerType != CDRI_E_TYPE_NET_TCP) {
    FailPending(c, NET_E_TLS_FLT_RESULT_LL_UNSUPPORTED);
    return 0;
  }
  // A child has its listener's context already, so only clients read names and build one.
  if (!c->SslCtx) {
    ClientNames names;
    ReadNames(&c->ConfigReq, &names);
    int error = 0;
    c->SslCtx = NetOpenSslCtxNew(&c->Config, &names.View, &error);
    if (!c->SslCtx) {
      FailPending(c, error);
      return 0;
    }
  }
  k->Bio = BIO_new(ApiNetOpenSslBioMethod());
  ApiNetOpenSslBioAttach attach{&k->Secondary, API_NET_OPENSSL_BIO_DIR_RX | API_NET_OPENSSL_BIO_DIR_TX,
                                &kBioEvents, k, 0};
  if (!k->Bio || BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_ATTACH, 0, &attach) != 1) {
    FailPending(c, NET_E_TLS_FLT_RESULT_BIO_ALLOC);
    return 0;
  }
  // The server name is something a client sends, so a child passes none.
  const char* sni = c->Child ? nullptr : StrmReqFindTlsFltSni(&c->ConfigReq);
  if (!NetOpenSslTlsInit(&k->Tls, c->SslCtx, k->Bio, &c->Config, sni)) {
    FailPending(c, NET_E_TLS_FLT_RESULT_SSL_ALLOC);
    return 0;
  }
  k->TlsInited = 1;
  SSL_set_mode(k->Tls.Ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A child has a lower connection if one was offered, and a client if its configuration names a
  // lower type. Otherwise the secondary path is linked from outside.
  bool hasLower = c->Child ? c->OpenInd != nullptr : lowerType != nullptr;
  SetState(c, NET_OPENSSL_SSL_STATE_OPEN_LL);
  if (!hasLower) {
    // A client over a lower transport linked from outside (a proxy tunnel) still needs its CAs.
    if (!c->Child && !c->Server && AskTrustedCaList(c)) return 0;
    SetState(c, NET_OPENSSL_SSL_STATE_DISABLED);
    return 1;
  }
  LowerInit(c, &c->Ctx->LowerConnOps);
  // Only prepared here. ConnConfigure attaches the link, when both ends are open.
  StrmClientLinkEntryInit(&k->Entry, CDRI_E_MODE_RXTX, &c->Lower.Obj, 1, &k->Obj, STRM_LINK_SLOT_SECONDARY);
  if (c->Child) {
    KerMess* ind = c->OpenInd;
    // Cleared before the accept, so that neither ReportError nor ConnDestroyCheck rejects an offer
    // that has already been answered. The reference moves to ind and is released below.
    c->OpenInd = nullptr;
    int accepted = StrmClientAcceptChild(c->ListenerLower, &c->Lower, ind);
    KerMessRelease(ind);
    if (!accepted) FailPending(c, NET_E_TLS_FLT_RESULT_LL_ALLOC);
  } else {
    StrmClientStart(&c->Lower);
  }
  return 0;
}

int ConnLowerOpened(StrmClient* lc) {
  Core* c = CoreOfClient(lc);
  if (c->State != NET_OPENSSL_SSL_STATE_OPEN_LL) return 0;
  // A server connection uses the context its listener has prepared. A client is open only when its
  // CA list has arrived, or at once when nobody can be asked.
  if (c->Server || !AskTrustedCaList(c)) {
    SetState(c, NET_OPENSSL_SSL_STATE_DISABLED);
    StrmPvdTransPostStateReq(c->Trans);
  }
  return 0;
}

int ConnEnable(StrmPvdTrans* t) {
  return CoreEnable(&ConnOfTrans(t)->C);
}

int ConnDisable(StrmPvdTrans* t) {
  Conn* k = ConnOfTrans(t);
  StepGuard guard(k);
  Core* c = &k->C;
  // Tells Finish to complete the disable instead of reporting an error.
  k->UserShutdown = 1;
  StopTimer(k->HandshakeTimer);
  // A live session is shut down in order first, and Finish later disables the lower transport. In
  // the other states there is no close_notify to exchange, so the paths go down at once.
  if (c->State == NET_OPENSSL_SSL_STATE_ACTIVE || c->State == NET_OPENSSL_SSL_STATE_IDENTIFY_USER) {
    Shutdown(k, 0);
    return 0;
  }
  StrmDataPathDeactivate(&k->Primary);
  if (k->Bio) BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_DETACH, 0, nullptr);
  DisablePaths(k);
  return LowerDisable(c);
}

int ConnClose(StrmPvdTrans* t) {
  Conn* k = ConnOfTrans(t);
  if (k->C.LowerInited) StrmClientLinkDetach(&k->Entry);
  return LowerClose(&k->C);
}

// No close_notify is sent and nothing is waited for: the lower client is stopped and the transport
// counts as closed right away.
int ConnAbort(StrmPvdTrans* t) {
  Conn* k = ConnOfTrans(t);
  k->UserShutdown = 1;
  StopTimer(k->HandshakeTimer);
  StopTimer(k->ShutdownTimer);
  if (k->C.LowerInited) {
    StrmClientLinkDetach(&k->Entry);
    StrmClientStop(&k->C.Lower);
  }
  SetState(&k->C, NET_OPENSSL_SSL_STATE_CLOSED);
  StrmPvdTransPostStateReq(t);
  return 0;
}

int ConnControl(StrmPvdTrans* t, KerMess* m) {
  Conn* k = ConnOfTrans(t);
  StepGuard guard(k);
  int32_t command = I32Of(m, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, -1);
  if (command == CDRI3_E_NET_TLS_FLT_CTRL_CMD_IDENTIFY_USER) {
    Identified(k, I32Of(m, X509_IE_CLIENT_USER_ID, -1), true);
  } else if (command == CDRI3_E_NET_TLS_FLT_CTRL_CMD_CHECK_USER_PERMISSIONS &&
             k->C.State == NET_OPENSSL_SSL_STATE_IDENTIFY_USER) {
    // A message without the item reads as 0, so the connection is refused unless access is granted
    // expressly. In the same way a missing user id reads as -1, unknown.
    if (I32Of(m, CDRI3_IE_NET_TLS_FLT_ACCESS_GRANTED, 0))
      Established(k);
    else
      Fail(k, NET_E_TLS_FLT_RESULT_CERT);
  }
  return 0;
}

void ConnMngMessage(Conn* k, KerMess* m) {
  Core* c = &k->C;
  switch (m->Id) {
    case X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF:
      if (c->State != NET_OPENSSL_SSL_STATE_WAIT_TRUSTED_CA_LIST) return;
      if (!NetOpenSslCtxLoadTrustedCaList(c->SslCtx, m, c->Server)) {
        FailPending(c, NET_E_TLS_FLT_RESULT_CA_LIST);
        return;
      }
      SetState(c, NET_OPENSSL_SSL_STATE_DISABLED);
      StrmPvdTransPostStateReq(c->Trans);
      return;
    case X509_MNG_MESS_GET_CLIENT_CERT_CONF:
      // The certificate lets the stopped handshake run on, which writes records, hence the same
      // bracket as in HandshakeStep. An answer that comes after the handshake ended is ignored.
      if (c->State == NET_OPENSSL_SSL_STATE_HANDSHAKE) {
        BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_ON, 0, nullptr);
        NET_OPENSSL_E_STEP step = NetOpenSslTlsClientCert(&k->Tls, m);
        BIO_ctrl(k->Bio, API_NET_OPENSSL_BIO_CTRL_COLLECT_OFF, 0, nullptr);
        Ack(k, 0, 0);
        AfterStep(k, step);
      }
      return;
    case X509_MNG_MESS_CRL_CHECK_CONF:
    case X509_MNG_MESS_OCSP_CHECK_CONF:
      if (c->State == NET_OPENSSL_SSL_STATE_HANDSHAKE) AfterStep(k, NetOpenSslTlsRevocationAnswer(&k->Tls, m));
      return;
    case X509_MNG_MESS_IDENTIFY_USER_CONF:
      Identified(k, I32Of(m, X509_IE_CLIENT_USER_ID, -1), false);
      return;
    case X509_MNG_MESS_SSL_CON_CLOSE_REQ:
      // The request does not close the connection itself. When the timer runs out, ConnTimer shuts
      // the connection down with the code for a forced end.
      StartTimer(c, &k->CloseTimer, NET_OPENSSL_MESS_TLS_CLOSE_TIMER, NET_OPENSSL_CLOSE_MS);
      return;
    default:
      return;
  }
}

void ConnTimer(Conn* k, KerMess* m) {
  Core* c = &k->C;
  switch (m->Id) {
    case NET_OPENSSL_MESS_TLS_HANDSHAKE_TIMER:
      // A timer message can already be under way when the timer is stopped, so the state decides
      // whether it still counts.
      if (c->State == NET_OPENSSL_SSL_STATE_HANDSHAKE || c->State == NET_OPENSSL_SSL_STATE_IDENTIFY_USER)
        Fail(k, NET_E_TLS_FLT_RESULT_HANDSHAKE_TOUT);
      return;
    case NET_OPENSSL_MESS_TLS_SHUTDOWN_TIMER:
      if (c->State == NET_OPENSSL_SSL_STATE_SHUTDOWN_REQ || c->State == NET_OPENSSL_SSL_STATE_SHUTDOWN ||
          c->State == NET_OPENSSL_SSL_STATE_SHUTDOWN_FINISH) {
        if (!k->UserShutdown) k->ShutdownCode = NET_E_TLS_FLT_RESULT_SHUTDOWN_TOUT;
        Finish(k);
      }
      return;
    case NET_OPENSSL_MESS_TLS_CLOSE_TIMER:
      Shutdown(k, NET_E_TLS_FLT_RESULT_FORCED_TERMINATE);
      return;
    default:
      return;
  }
}

int ConnMessage(StrmObj* o, KerMess* m) {
  Conn* k = ConnOfObj(o);
  StepGuard guard(k);
  if (!StrmMessCheck(m)) return 0;
  if (m->Group == KER_MESS_GROUP_X509_MNG)
    ConnMngMessage(k, m);
  else if (m->Group == KER_MESS_GROUP_NET_OPENSSL)
    ConnTimer(k, m);
  return 0;
}

Conn* ConnCreate(NetOpenSslCtx* ctx, StrmResource* resource, KerMess* const* request) {
  // Only a few fields are set below, while others such as TlsInited and LowerInited are read
  // before anything writes them. The memory therefore has to come zeroed from the create call.
  auto* k = reinterpret_cast<Conn*>(StrmDualPvdTransObjCreate(sizeof(Conn), resource, request, &ctx->ConnOps));
  if (!k) return nullptr;
  k->C.Obj = &k->Obj;
  k->C.Trans = &k->Trans;
  k->C.Ctx = ctx;
  k->UserId = -1;
  // The queue and the ledger are given the object's own lock.
  StrmDataQueueInit(&k->WriteQueue, &k->Obj.Lock);
  k->WriteQueue.Owner = k;
  k->WriteQueue.AckOps = &kWriteQueueAck;
  StrmAckLedgerInit(&k->WriteLedger, k, &k->Obj.Lock);
  StrmAckLedgerConfig(&k->WriteLedger, 1024, 1 << 20);
  return k;
}

// ---- the listener ----

Listener* ListenerOfClient(StrmClient* lc) {
  return reinterpret_cast<Listener*>(CoreOfClient(lc)->Obj);
}

void ListenerCertificateDone(Core* c) {
  // A list id of -1 means that no trusted CA list is configured, so the listener is open as soon
  // as it has its certificate.
  if (c->Config.TrustedCAListId == -1) {
    SetState(c, NET_OPENSSL_SSL_STATE_DISABLED);
    StrmPvdTransPostStateReq(c->Trans);
    return;
  }
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_GET_TRUSTED_CA_LIST_REQ, 32);
  KerMessAddIe(&m, &c->Config.TrustedCAListId, X509_IE_TRUSTED_CA_LIST_ID, 4);
  SetState(c, NET_OPENSSL_SSL_STATE_WAIT_TRUSTED_CA_LIST);
  // Unlike a client, a listener does not go on without the list it was configured with.
  if (!SendToMng(c, m)) FailPending(c, NET_E_TLS_FLT_RESULT_CA_LIST);
}

void ListenerAskCertificate(Core* c) {
  KerMess* m = X509MngMessAlloc(X509_MNG_MESS_GET_CERT_REQ, 32);
  KerMessAddIe(&m, &c->Config.ServerCertId, X509_IE_CERT_ID, 4);
  // Set before sending, so that ListenerMessage recognises the answer. The certificate comes
  // first, and ListenerCertificateDone then asks for the CA list.
  SetState(c, NET_OPENSSL_SSL_STATE_WAIT_CERT);
  if (!SendToMng(c, m)) FailPending(c, NET_E_TLS_FLT_RESULT_CERT);
}

int ListenerLowerOpened(StrmClient* lc) {
  Core* c = CoreOfClient(lc);
  if (c->State == NET_OPENSSL_SSL_STATE_OPEN_LL) ListenerAskCertificate(c);
  return 0;
}

// A connection for an offered lower connection (ind), or one without a lower transport (null).
Conn* CreateChild(Listener* l, KerMess* ind) {
  Core* lc = &l->C;
  Conn* k = ConnCreate(lc->Ctx, lc->Trans->Resource, &lc->ConfigReq);
  if (!k) return nullptr;
  Core* c = &k->C;
  c->Server = 1;
  c->Child = 1;
  c->Config = lc->Config;
  // The child shares the listener's context and configuration and takes its own reference to each,
  // which ConnDestroyCheck gives back.
  SSL_CTX_up_ref(lc->SslCtx);
  c->SslCtx = lc->SslCtx;
  KerMessAddRef(lc->ConfigReq);
  c->ConfigReq = lc->ConfigReq;
  // A bare pointer into the listener, used by the child to accept or reject its offer.
  c->ListenerLower = &lc->Lower;
  if (ind) {
    KerMessAddRef(ind);
    c->OpenInd = ind;
    // The properties of the offered connection go into the listener's next reply, so they are
    // added before the child is attached.
    MergeProps(lc, KerMessFindIe(ind, CDRI3_IE_PROPS_ENV));
  }
  StrmPvdTransAttachChild(lc->Trans, &k->Trans, 1);
  return k;
}

StrmClient* ListenerAcceptChild(StrmClient* lower, KerMess* ind) {
  Listener* l = ListenerOfClient(lower);
  // A place for the child is reserved first. If it cannot be created, the attach call with null
  // below gives the place back.
  if (l->C.State != NET_OPENSSL_SSL_STATE_ENABLED || !StrmPvdTransReserveChild(l->C.Trans)) return nullptr;
  if (!CreateChild(l, ind)) {
    StrmPvdTransAttachChild(l->C.Trans, nullptr, 0);
    return nullptr;
  }
  // The offer is not answered yet: the child accepts it in ConnOpen, or rejects it when it fails
  // or is destroyed before that.
  return STRM_CLIENT_ANSWER_LATER;
}

int ListenerOpen(StrmPvdTrans* t) {
  Listener* l = ListenerOfTrans(t);
  Core* c = &l->C;
  KerMessAddRef(t->Request);
  c->ConfigReq = t->Request;
  CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqFindTlsFltConfig(&t->Request);
  if (!config) {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_CONFIG_NOT_SET, 0, -1);
    return 1;
  }
  c->Config = *config;
  int32_t* lowerType = StrmReqFindTlsFltLlType(&t->Request);
  if (lowerType && *lowerType != CDRI_E_TYPE_NET_TCP) {
    FailPending(c, NET_E_TLS_FLT_RESULT_LL_UNSUPPORTED);
    return 0;
  }
  int error = 0;
  c->SslCtx = NetOpenSslCtxNew(&c->Config, nullptr, &error);
  if (!c->SslCtx) {
    FailPending(c, error);
    return 0;
  }
  // Without a lower type there is no lower listener to open, so the certificate is asked for at
  // once. Connections then come from the create-child command in ListenerControl.
  if (!lowerType) {
    ListenerAskCertificate(c);
    return 0;
  }
  SetState(c, NET_OPENSSL_SSL_STATE_OPEN_LL);
  LowerInit(c, &c->Ctx->LowerListenerOps);
  StrmClientStart(&c->Lower);
  return 0;
}

int ListenerEnable(StrmPvdTrans* t) {
  return CoreEnable(&ListenerOfTrans(t)->C);
}

int ListenerDisable(StrmPvdTrans* t) {
  return LowerDisable(&ListenerOfTrans(t)->C);
}

int ListenerClose(StrmPvdTrans* t) {
  return LowerClose(&ListenerOfTrans(t)->C);
}

int ListenerAbort(StrmPvdTrans* t) {
  Core* c = &ListenerOfTrans(t)->C;
  if (c->LowerInited) StrmClientStop(&c->Lower);
  SetState(c, NET_OPENSSL_SSL_STATE_CLOSED);
  StrmPvdTransPostStateReq(t);
  return 0;
}

int ListenerControl(StrmPvdTrans* t, KerMess* m) {
  Listener* l = ListenerOfTrans(t);
  if (I32Of(m, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, -1) != CDRI3_E_NET_TLS_FLT_CTRL_CMD_CREATE_CHILD) return 0;
  if (l->C.State != NET_OPENSSL_SSL_STATE_ENABLED || !StrmPvdTransReserveChild(t)) return 0;
  if (!CreateChild(l, nullptr)) StrmPvdTransAttachChild(t, nullptr, 0);
  return 0;
}

int ListenerMessage(StrmObj* o, KerMess* m) {
  Listener* l = reinterpret_cast<Listener*>(o);
  Core* c = &l->C;
  if (m->Group != KER_MESS_GROUP_X509_MNG || !StrmMessCheck(m)) return 0;
  if (m->Id == X509_MNG_MESS_GET_CERT_CONF) {
    bool waiting = c->State == NET_OPENSSL_SSL_STATE_WAIT_CERT;
    // A later certificate replaces the one of the shared context in place.
    if (!NetOpenSslCtxUseCert(c->SslCtx, m)) {
      // Only the first certificate belongs to the open operation. A later one that cannot be used
      // does not change the listener's state.
      if (waiting) FailPending(c, NET_E_TLS_FLT_RESULT_CERT);
      return 0;
    }
    if (waiting) ListenerCertificateDone(c);
  } else if (m->Id == X509_MNG_MESS_GET_TRUSTED_CA_LIST_CONF &&
             c->State == NET_OPENSSL_SSL_STATE_WAIT_TRUSTED_CA_LIST) {
    if (!NetOpenSslCtxLoadTrustedCaList(c->SslCtx, m, 1)) {
      FailPending(c, NET_E_TLS_FLT_RESULT_CA_LIST);
      return 0;
    }
    SetState(c, NET_OPENSSL_SSL_STATE_DISABLED);
    StrmPvdTransPostStateReq(c->Trans);
  }
  return 0;
}

// A listener carries no data itself, so there is no path to link to.
StrmDataPath* ListenerNoPath(StrmObj*, const KerLinkInfo*) {
  return nullptr;
}

int ListenerDestroyCheck(StrmObj* o) {
  Core* c = &reinterpret_cast<Listener*>(o)->C;
  SSL_TRANS_STATE_CONTENTS record{uint32_t(c->Trans->Identity.Handle), c->State, -1};
  KerTraceWriteData(NET_OPENSSL_TRACE_SSL_TRANS_STATE, &record, sizeof record);
  if (c->LowerInited) StrmClientReset(&c->Lower);
  if (c->ConfigReq) KerMessRelease(c->ConfigReq);
  SSL_CTX_free(c->SslCtx);
  return 1;
}

// ---- the provider ----

NetOpenSslCtx* CtxOf(StrmResource* resource) {
  return static_cast<NetOpenSslCtx*>(resource->Provider->Owner);
}

StrmPvdTrans* ResourceOpen(StrmResource* resource, KerMess** request, uint32_t*) {
  NetOpenSslCtx* ctx = CtxOf(resource);
  CDRI3_S_NET_TLS_FLT_CONFIG* config = StrmReqFindTlsFltConfig(request);
  // The Server flag alone decides between listener and connection. A request without a TLS
  // configuration becomes a connection, and ConnOpen then reports that the configuration is not
  // set.
  if (config && config->Server) {
    auto* l = reinterpret_cast<Listener*>(
        StrmPvdTransObjCreate(sizeof(Listener), resource, request, &ctx->ListenerOps));
    if (!l) return nullptr;
    l->C.Obj = &l->Obj;
    l->C.Trans = &l->Trans;
    l->C.Ctx = ctx;
    l->C.Server = 1;
    return &l->Trans;
  }
  Conn* k = ConnCreate(ctx, resource, request);
  return k ? &k->Trans : nullptr;
}

// Each table gets its defaults first and then the functions that differ, since the Init calls
// would overwrite entries set before them.
void FillTables(NetOpenSslCtx* ctx) {
  StrmDualClassOps* co = &ctx->ConnOps;
  StrmDualPvdClassOpsInit(co);
  co->Obj.Message = ConnMessage;
  co->Obj.Configure = ConnConfigure;
  co->Obj.Enable = ConnObjEnable;
  co->Obj.Disable = ConnObjDisable;
  co->Obj.DestroyCheck = ConnDestroyCheck;
  co->Primary.TxData = PrimaryTxData;
  co->Primary.RxReady = PrimaryRxReady;
  co->Primary.TxEmptyRequest = PrimaryTxEmpty;
  co->Trans.Open = ConnOpen;
  co->Trans.Enable = ConnEnable;
  co->Trans.Disable = ConnDisable;
  co->Trans.Close = ConnClose;
  co->Trans.Abort = ConnAbort;
  co->Trans.Control = ConnControl;

  StrmPvdTransClassOps* lo = &ctx->ListenerOps;
  StrmPvdTransClassOpsInit(lo);
  lo->Obj.PathForLink = ListenerNoPath;
  lo->Obj.Message = ListenerMessage;
  lo->Obj.DestroyCheck = ListenerDestroyCheck;
  lo->Trans.Open = ListenerOpen;
  lo->Trans.Enable = ListenerEnable;
  lo->Trans.Disable = ListenerDisable;
  lo->Trans.Close = ListenerClose;
  lo->Trans.Abort = ListenerAbort;
  lo->Trans.Control = ListenerControl;

  // Listeners and connections can share these callbacks because they work on Core. Only what
  // follows the opening differs, and only a listener is offered children.
  for (StrmClientOps* o : {&ctx->LowerConnOps, &ctx->LowerListenerOps}) {
    StrmClientOpsDefaults(o);
    o->BuildRequest = LowerBuildRequest;
    o->MayRetry = LowerNoRetry;
    o->Error = LowerError;
    o->Enabled = LowerEnabled;
    o->Disabled = LowerDisabled;
    o->Closed = LowerClosed;
    o->Stopped = LowerStopped;
  }
  ctx->LowerConnOps.Opened = ConnLowerOpened;
  ctx->LowerListenerOps.Opened = ListenerLowerOpened;
  ctx->LowerListenerOps.AcceptChild = ListenerAcceptChild;
}

// ---- the thread ----

uint32_t ThreadSize() {
  // The thread's context holds just a pointer; ThreadCreate allocates the real context and stores
  // it there.
  return sizeof(NetOpenSslCtx*);
}

void ThreadCreate(void* context, void*) {
  auto* ctx = static_cast<NetOpenSslCtx*>(calloc(1, sizeof(NetOpenSslCtx)));
  *static_cast<NetOpenSslCtx**>(context) = ctx;
  KerPortsCreate(2, 0);
  KerPortBind(kPortRm, KER_THREAD_TYPE_RM);
  KerPortBind(kPortX509Mng, NET_OPENSSL_X509_MNG_THREAD_TYPE);
  StrmRegistryInit(&ctx->Registry, ctx, nullptr);
  StrmProviderDesc d;
  StrmProviderDescInit(&d, ctx, &ctx->Registry, CDRI_E_TYPE_NET_TLS_FLT);
  d.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(&ctx->Provider, &d);
  StrmProviderAddDefaultResource(&ctx->Provider, ResourceOpen);
  FillTables(ctx);
}

int ThreadHandler(void* context, KerMess* m) {
  NetOpenSslCtx* ctx = *static_cast<NetOpenSslCtx**>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&ctx->Registry, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&ctx->Registry, m);
    case KER_MESS_GROUP_SYSTEM:
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
        uint32_t index;
        memcpy(&index, KerMessPayload(m), 4);
        // The thread reports itself ready when the resource manager's port is connected, and only
        // the first time. The certificate service is not waited for, since MngOf has a second way
        // to find it.
        if (index == kPortRm && !ctx->Ready) {
          ctx->Ready = 1;
          StrmRegistrySetRm(&ctx->Registry, KerPortHandle(kPortRm));
          KerSetReady(1);
        } else if (index == kPortX509Mng) {
          ctx->X509Mng = KerPortHandle(kPortX509Mng);
        }
      }
      // The default handling sees the port messages as well, not only the system messages left
      // over.
      return KerSystemMessDefault(m);
    default:
      return 0;
  }
}

void ThreadDestroy(void* context) {
  NetOpenSslCtx* ctx = *static_cast<NetOpenSslCtx**>(context);
  // The provider was registered with the registry, so it goes first. Both lie inside the context,
  // which is freed last.
  StrmProviderDestroy(&ctx->Provider);
  StrmRegistryDestroy(&ctx->Registry);
  free(ctx);
}

}  // namespace

void NetOpenSslThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Kind = 0;
  d->Name = "NetOpenSsl";
}
