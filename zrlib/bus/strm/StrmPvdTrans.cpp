// Provider transports: the one-path provider transport object, the provider side of the control
// protocol (groups 10 and 11) with its states, deferred errors and completions, child transports of
// a server, and the NULL_ENDPOINT transport.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/kernel/KerContainers.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmHub.h"
#include "zrlib/bus/strm/StrmInternal.h"

namespace {

// Payload capacity of each message made by StrmPvdTransNewUserMess. When such a message serves as
// PendingReply, merging stops at this size.
constexpr uint32_t kReplySize = 512;
// Stands for "no limit" in ChildrenMax and ChildrenTotalMax. While ChildrenTotalMax has this
// value, created children are not counted at all.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// Raised in StrmPvdTransInit and lowered once per transport in StrmPvdTransDestroy. Relaxed order
// is enough because nothing else is published through the count.
std::atomic<int64_t> g_liveTransports{0};

struct Guard {
  StrmLock* lock;
  explicit Guard(StrmLock* l) : lock(l) { StrmLockEnter(lock); }
  ~Guard() { StrmLockLeave(lock); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

StrmObj* ObjOf(StrmPvdTrans* t) {
  return t->Object;
}
int16_t TraceIdOf(StrmPvdTrans* t) {
  return StrmObjCtrlTraceId(ObjOf(t));
}

// Takes and leaves the lock once so that other threads see the new State before an operation.
void Publish(StrmPvdTrans* t) {
  StrmLockEnter(t->Lock);
  StrmLockLeave(t->Lock);
}

// Maps the step in progress to the error that fits it, so a failure during OPEN becomes
// OPEN_ERROR. IDLE takes the default and becomes RUN_ERROR.
uint32_t ResultOfState(uint32_t state) {
  switch (state) {
    case CDRI3_E_PVD_TRANS_STATE_OPEN:
      return CDRI3_E_RESULT_OPEN_ERROR;
    case CDRI3_E_PVD_TRANS_STATE_CLOSE:
      return CDRI3_E_RESULT_CLOSE_ERROR;
    case CDRI3_E_PVD_TRANS_STATE_DISABLE:
      return CDRI3_E_RESULT_DISABLE_ERROR;
    case CDRI3_E_PVD_TRANS_STATE_ENABLE:
      return CDRI3_E_RESULT_ENABLE_ERROR;
    default:
      return CDRI3_E_RESULT_RUN_ERROR;
  }
}

// Sends the PendingReply (or a new message) to the user as the given group-11 id.
void SendReplyAs(StrmPvdTrans* t, uint16_t id) {
  KerMess* m;
  {
    // The reply is taken out under the lock and sent after it, so a merge on another thread cannot
    // add to a message that is already on its way.
    Guard g(t->Lock);
    m = t->PendingReply;
    t->PendingReply = nullptr;
  }
  if (!m) m = StrmPvdTransNewUserMess(t, id);
  KerMessSetId(m, KER_MESS_GROUP_CDRI3_USR_CTRL, id);
  StrmPvdTransSendToUser(t, m);
}

// Goes straight to the sender of the request and leaves PendingReply alone, because that one
// belongs to the step that is running.
void AnswerClosing(KerMess* request, uint16_t id) {
  StrmSendUsrCtrlResultCode(id, CDRI3_E_RESULT_TRANS_CLOSING, request->SrcHandle);
}

// The steps call each other. Closing an enabled transport runs StartClose, StartDisable,
// DisableDone and StartClose again, which then finds ENABLED cleared and goes on to CloseDone. A
// provider operation that returns nonzero has finished its step at once; after a zero the step
// stays open until a SET_STATE_REQ brings Complete here.
void OpenDone(StrmPvdTrans* t);
void CloseDone(StrmPvdTrans* t);
void EnableDone(StrmPvdTrans* t);
void DisableDone(StrmPvdTrans* t);
void StartClose(StrmPvdTrans* t);

void StartDisable(StrmPvdTrans* t) {
  StrmObj* o = ObjOf(t);
  // The object's data path is shut before the provider's own Disable runs.
  o->ClassOps->Disable(o);
  {
    Guard g(t->Lock);
    t->State = CDRI3_E_PVD_TRANS_STATE_DISABLE;
  }
  if (t->Ops->Disable(t)) DisableDone(t);
}

// Expects no other step to be running. An enabled transport is disabled first; DisableDone comes
// back here because CLOSE_REQUESTED is still set.
void StartClose(StrmPvdTrans* t) {
  bool opened;
  {
    Guard g(t->Lock);
    if (t->Flags & STRM_PT_ENABLED) {
      opened = false;
    } else {
      t->State = CDRI3_E_PVD_TRANS_STATE_CLOSE;
      opened = (t->Flags & STRM_PT_OPENED) != 0;
      // From here on TransObjPathForLink gives new links no path, even while the provider's Close
      // is still pending.
      if (opened) ObjOf(t)->ObjFlags &= ~STRM_OBJ_OPEN;
    }
  }
  if (t->State != CDRI3_E_PVD_TRANS_STATE_CLOSE) {
    StartDisable(t);
    return;
  }
  // A transport that was not opened has nothing for the provider to close, so its Close is skipped
  // and the step completes directly.
  if (!opened || t->Ops->Close(t)) CloseDone(t);
}

void OpenDone(StrmPvdTrans* t) {
  t->Ops->StepDone(t);
  // The confirmation goes out while State is still OPEN. Errors that SetErrorReq merged during the
  // step are in PendingReply and travel with it.
  if (StrmPvdTransTestFlags(t, STRM_PT_OPEN_CONF_DUE)) SendReplyAs(t, KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF);
  uint32_t flags;
  {
    Guard g(t->Lock);
    t->State = CDRI3_E_PVD_TRANS_STATE_IDLE;
    // Clearing STATE_REQ_POSTED lets the next step post its own completion; while it is set,
    // StrmPvdTransPostStateReq does nothing.
    t->Flags = (t->Flags & ~(STRM_PT_OPEN_CONF_DUE | STRM_PT_STATE_REQ_POSTED)) | STRM_PT_OPENED;
    flags = t->Flags;
  }
  StrmObj* o = ObjOf(t);
  // A close that came during the open was only recorded as a flag, so it is started here, and the
  // object is not configured first.
  if (flags & STRM_PT_CLOSE_REQUESTED) {
    StartClose(t);
  } else if (!(flags & STRM_PT_ERROR_SENT) && !(o->ObjFlags & STRM_OBJ_OPEN)) {
    // With this flag set, TransObjPathForLink starts to hand out paths. The test above it keeps
    // Configure from running a second time on an object that is already open.
    o->ObjFlags |= STRM_OBJ_OPEN;
    o->ClassOps->Configure(o, &t->Request);
  }
}

void CloseDone(StrmPvdTrans* t) {
  t->Ops->StepDone(t);
  uint32_t flags;
  {
    Guard g(t->Lock);
    t->Flags &= ~(STRM_PT_OPENED | STRM_PT_STATE_REQ_POSTED);
    t->State = CDRI3_E_PVD_TRANS_STATE_IDLE;
    // The copy is taken before CLOSE_REQUESTED is cleared, because the choice below between
    // release and confirmation needs the old value. With the flag cleared, a linked user may open
    // the transport again.
    flags = t->Flags;
    if ((flags & STRM_PT_USER_LINKED) && (flags & STRM_PT_CLOSE_REQUESTED))
      t->Flags &= ~STRM_PT_CLOSE_REQUESTED;
  }
  if (!(flags & STRM_PT_USER_LINKED)) {
    // With no user linked there is nobody to confirm to and nobody left to reopen the transport,
    // so the object is given up.
    StrmObjSchedRelease(ObjOf(t));
  } else if (flags & STRM_PT_CLOSE_REQUESTED) {
    SendReplyAs(t, KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF);
  }
}

void EnableDone(StrmPvdTrans* t) {
  t->Ops->StepDone(t);
  // ENABLE_CONF is sent before the class Enable below, so the user's confirmation leaves ahead of
  // the pending work that Enable activates.
  if (StrmPvdTransTestFlags(t, STRM_PT_ENABLE_CONF_DUE))
    SendReplyAs(t, KER_MESS_ENUM_CDRI3_USR_CTRL_ENABLE_CONF);
  uint32_t flags;
  {
    Guard g(t->Lock);
    t->State = CDRI3_E_PVD_TRANS_STATE_IDLE;
    t->Flags = (t->Flags & ~(STRM_PT_ENABLE_CONF_DUE | STRM_PT_STATE_REQ_POSTED)) | STRM_PT_ENABLED;
    flags = t->Flags;
  }
  StrmObj* o = ObjOf(t);
  // After a reported error the step still ends as ENABLED, but the data path stays shut.
  if (!(flags & STRM_PT_ERROR_SENT)) o->ClassOps->Enable(o);
  if (flags & STRM_PT_CLOSE_REQUESTED) StartClose(t);
}

void DisableDone(StrmPvdTrans* t) {
  t->Ops->StepDone(t);
  if (StrmPvdTransTestFlags(t, STRM_PT_DISABLE_CONF_DUE))
    SendReplyAs(t, KER_MESS_ENUM_CDRI3_USR_CTRL_DISABLE_CONF);
  uint32_t flags;
  {
    Guard g(t->Lock);
    t->State = CDRI3_E_PVD_TRANS_STATE_IDLE;
    t->Flags &= ~(STRM_PT_DISABLE_CONF_DUE | STRM_PT_ENABLED | STRM_PT_STATE_REQ_POSTED);
    flags = t->Flags;
  }
  // Second leg of closing an enabled transport: ENABLED is now clear, so StartClose enters CLOSE
  // this time.
  if (flags & STRM_PT_CLOSE_REQUESTED) StartClose(t);
}

// Runs when the transport's own SET_STATE_REQ arrives and finishes whichever step State names. In
// IDLE no step is open, so the message has no effect.
void Complete(StrmPvdTrans* t) {
  switch (t->State) {
    case CDRI3_E_PVD_TRANS_STATE_OPEN:
      OpenDone(t);
      break;
    case CDRI3_E_PVD_TRANS_STATE_CLOSE:
      CloseDone(t);
      break;
    case CDRI3_E_PVD_TRANS_STATE_ENABLE:
      EnableDone(t);
      break;
    case CDRI3_E_PVD_TRANS_STATE_DISABLE:
      DisableDone(t);
      break;
    default:
      break;
  }
}

// An OPEN_REQ is usable when its configuration environment holds a whole CDRI3_IE_TRANS_CONFIG.
int HasUsableConfig(KerMess* m) {
  void* env = KerMessFindIe(m, CDRI3_IE_CONFIG_ENV);
  return env && StrmIeFindChildSized(env, CDRI3_IE_TRANS_CONFIG, sizeof(CDRI3_S_TRANS_CONFIG)) != nullptr;
}

void OpenReq(StrmPvdTrans* t, KerMess* m) {
  bool closing = false, offered = false;
  {
    Guard g(t->Lock);
    // Test and flag change share one lock hold, so a close requested on another thread is either
    // seen here or finds the open already recorded.
    if (t->Flags & STRM_PT_CLOSE_REQUESTED) {
      closing = true;
    } else {
      t->Flags |= STRM_PT_OPEN_CONF_DUE | STRM_PT_OPEN_REQUESTED;
      // While a step runs, only the flags are kept and no second step starts. If that step is an
      // open, OpenDone answers both requests with one OPEN_CONF.
      if (t->State != CDRI3_E_PVD_TRANS_STATE_IDLE) return;
      offered = (t->Flags & STRM_PT_CHILD_OFFERED) != 0;
      // The offer is used up by the first open, so the parent is told of the acceptance once and
      // not again on a later reopen.
      t->Flags &= ~STRM_PT_CHILD_OFFERED;
    }
  }
  if (closing) {
    AnswerClosing(m, KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF);
    return;
  }
  if (auto* desc = static_cast<CDRI_S_TRACE_DESC*>(
          StrmMessFindSized(m, CDRI3_IE_TRACE_DESC, sizeof(CDRI_S_TRACE_DESC))))
    ObjOf(t)->TraceDesc = *desc;
  // Opening an offered child counts as accepting it, so the parent's provider gets result 0
  // without waiting for an OPEN_RESP.
  if (offered && t->Parent) {
    uint32_t accepted = 0;
    if (t->Parent->Ops->ChildOpenResult(t->Parent, t, &accepted)) KerSchedObjectUseCommonQueue();
  }
  // An earlier open may have left its request here; its reference is dropped before the new one is
  // stored.
  if (t->Request) {
    KerMessRelease(t->Request);
    t->Request = nullptr;
  }
  bool usable = HasUsableConfig(m);
  {
    Guard g(t->Lock);
    t->State = CDRI3_E_PVD_TRANS_STATE_OPEN;
    if (usable) {
      t->Flags &= ~STRM_PT_ERROR_SENT;
      // The transport needs a reference of its own: a provider may finish the open later, and
      // OpenDone passes the request to Configure only then.
      KerMessAddRef(m);
      t->Request = m;
    }
  }
  if (usable) {
    // Zero means the provider will finish later through StrmPvdTransPostStateReq, so OpenDone must
    // not run yet.
    if (!t->Ops->Open(t)) return;
  } else {
    StrmPvdTransReportError(t, CDRI3_E_RESULT_CONFIG_NOT_SET, 0, -1);
  }
  OpenDone(t);
}

// Walks the list under the server's lock, the same one under which children are attached and
// detached. Gives null when no child has the handle.
StrmPvdTrans* FindChild(StrmPvdTrans* t, KER_T_HANDLE handle) {
  Guard g(t->Lock);
  for (KerListNode* n = t->ChildList.first; n; n = n->next) {
    auto* child = static_cast<StrmPvdTrans*>(n->item);
    if (child->Identity.Handle == handle) return child;
  }
  return nullptr;
}

// The user's answer to an OPEN_IND. A response without a result counts as id 0, which accepts the
// child; any other id closes the child's handle after the provider has been told.
void OpenResp(StrmPvdTrans* t, KerMess* m) {
  uint32_t id = 0;
  CDRI3_S_TRACE_RESULT* result = nullptr;
  Cdri3MessResultGet(m, &result);
  if (result) id = result->Id;
  auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_THREAD_HANDLE, 4));
  if (!h) return;
  // Only a child of this server can be named: any other handle is left alone.
  StrmPvdTrans* child = FindChild(t, *h);
  if (!child) return;
  t->Ops->ChildOpenResult(t, child, &id);
  if (id != 0) KerHandleClose(*h);
}

void CloseReq(StrmPvdTrans* t) {
  uint32_t state;
  {
    Guard g(t->Lock);
    t->Flags = (t->Flags & ~STRM_PT_OPEN_REQUESTED) | STRM_PT_CLOSE_REQUESTED;
    state = t->State;
  }
  // A running step is not cut off here. The provider is asked to abort it, and its Done function
  // then finds CLOSE_REQUESTED and carries on with the close.
  if (state != CDRI3_E_PVD_TRANS_STATE_IDLE)
    t->Ops->Abort(t);
  else
    StartClose(t);
}

void EnableReq(StrmPvdTrans* t, KerMess* m) {
  bool refused;
  {
    Guard g(t->Lock);
    // A busy transport is refused in the same way as a closing one: in both cases the request is
    // answered with TRANS_CLOSING and no flag changes.
    refused = (t->Flags & STRM_PT_CLOSE_REQUESTED) || t->State != CDRI3_E_PVD_TRANS_STATE_IDLE;
    if (!refused) {
      t->Flags |= STRM_PT_ENABLE_CONF_DUE | STRM_PT_ENABLE_REQUESTED;
      // The step is claimed in the same lock hold as the IDLE test, so two requests cannot both
      // pass it.
      t->State = CDRI3_E_PVD_TRANS_STATE_ENABLE;
    }
  }
  if (refused) {
    AnswerClosing(m, KER_MESS_ENUM_CDRI3_USR_CTRL_ENABLE_CONF);
    return;
  }
  Publish(t);
  if (t->Ops->Enable(t)) EnableDone(t);
}

void DisableReq(StrmPvdTrans* t, KerMess* m) {
  bool refused;
  {
    Guard g(t->Lock);
    refused = (t->Flags & STRM_PT_CLOSE_REQUESTED) || t->State != CDRI3_E_PVD_TRANS_STATE_IDLE;
    if (!refused) {
      // Only the flags change here; StartDisable sets State after it has shut the data path.
      t->Flags = (t->Flags & ~STRM_PT_ENABLE_REQUESTED) | STRM_PT_DISABLE_CONF_DUE;
    }
  }
  if (refused) {
    AnswerClosing(m, KER_MESS_ENUM_CDRI3_USR_CTRL_DISABLE_CONF);
    return;
  }
  StartDisable(t);
}

void SendRxEmpty(StrmPvdTrans* t, KER_T_HANDLE peer) {
  StrmPvdTransSendRxEmpty(t, peer);
}

// Asks to hear when the receive side of one peer is empty. The answer is either deferred until the
// data path confirms it through TransRxEmptyConfirmed, or sent at once when there is no enabled
// path to wait for or the path declines the request.
void RxEmptyReq(StrmPvdTrans* t, KerMess* m) {
  auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_THREAD_HANDLE, 4));
  if (!h) return;
  bool idleEnabled;
  {
    Guard g(t->Lock);
    // Outside this state the data path is not running normally and no confirmation could be
    // counted on, so the reply is sent directly.
    idleEnabled = t->State == CDRI3_E_PVD_TRANS_STATE_IDLE && (t->Flags & STRM_PT_ENABLED);
  }
  KerLinkRecord link;
  if (idleEnabled && KerThreadFindLink(*h, &link) && link.User &&
      StrmDataPathRxEmptyReq(static_cast<StrmDataPath*>(link.User), CDRI3_B_XFER_RX_FLAGS_EMPTY_INVOKE))
    return;  // the peer's TX_EMPTY is reported when it arrives
  SendRxEmpty(t, *h);
}

void SetErrorReq(StrmPvdTrans* t, KerMess* m) {
  // The message outlives this handler, so it gets a reference of its own. That reference ends in
  // one of three ways: released, handed to PendingReply or sent to the user.
  KerMessAddRef(m);
  m->Group = KER_MESS_GROUP_CDRI3_USR_CTRL;
  m->TraceId = TraceIdOf(t);
  KerMess* release = nullptr;
  bool send = false;
  {
    Guard g(t->Lock);
    // One error per open: OpenReq clears the flag when it starts an open with a usable
    // configuration, and further errors until then are dropped.
    if (t->Flags & STRM_PT_ERROR_SENT) {
      release = m;
    } else {
      t->Flags |= STRM_PT_ERROR_SENT;
      if (t->State != CDRI3_E_PVD_TRANS_STATE_IDLE)
        release = StrmPvdTransMergeReply(t, m);
      else
        send = true;
    }
  }
  if (release) KerMessRelease(release);
  if (send) {
    // The id is set only on this way out; a message kept as the reply gets its id from
    // SendReplyAs.
    m->Id = KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND;
    StrmPvdTransSendToUser(t, m);
  }
}

void InternalCloseReq(StrmPvdTrans* t) {
  uint32_t flags, state;
  {
    Guard g(t->Lock);
    flags = t->Flags;
    state = t->State;
    // Confirmations still due are dropped, since the user hears of the close through the error
    // below instead.
    t->Flags = (t->Flags & ~(STRM_PT_OPEN_REQUESTED | STRM_PT_ENABLE_REQUESTED | STRM_PT_OPEN_CONF_DUE |
                             STRM_PT_ENABLE_CONF_DUE | STRM_PT_DISABLE_CONF_DUE)) |
               STRM_PT_CLOSE_REQUESTED;
  }
  if (flags & STRM_PT_USER_LINKED) StrmPvdTransReportError(t, CDRI3_E_RESULT_TRANS_CLOSE, 0, -1);
  // A running step is left to finish without an Abort; its Done function sees CLOSE_REQUESTED and
  // starts the close.
  if (state == CDRI3_E_PVD_TRANS_STATE_IDLE) StartClose(t);
}

int HandlePvdCtrl(StrmPvdTrans* t, KerMess* m) {
  // UserHandle is 0 until a user links, so the second test keeps a message without a sender from
  // passing as the user's.
  bool fromUser = m->SrcHandle == t->UserHandle && t->UserHandle != 0;
  // StrmPvdTransPostToSelf sends with the transport's own handle as source. SET_ERROR_REQ and
  // SET_STATE_REQ are accepted from that source alone, so another thread cannot complete a step by
  // naming it.
  bool fromSelf = m->SrcHandle == t->Identity.Handle;
  // A malformed payload is never walked: an OPEN_REQ is treated as one without configuration.
  bool sound = StrmMessCheck(m);
  switch (m->Id) {
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ:
      if (!fromUser) return 0;
      // A length of 0 leaves no payload to search, so OpenReq finds neither trace description nor
      // configuration.
      if (!sound) m->Len = 0;
      OpenReq(t, m);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_RESP:
      if (fromUser && sound) OpenResp(t, m);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ:
      if (fromUser) CloseReq(t);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ:
      if (fromUser) EnableReq(t, m);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_DISABLE_REQ:
      if (fromUser) DisableReq(t, m);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ:
      if (sound) t->Ops->Control(t, m);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_RX_EMPTY_REQ:
      if (sound) RxEmptyReq(t, m);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_SET_ERROR_REQ:
      if (fromSelf) SetErrorReq(t, m);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_SET_STATE_REQ:
      if (fromSelf) Complete(t);
      return 0;
    case KER_MESS_ENUM_CDRI3_PVD_CTRL_ITERNAL_CLOSE_REQ:
      InternalCloseReq(t);
      return 0;
    default:
      // Ids from 10 up belong to the provider; lower ones without a case above are dropped.
      if (m->Id < 10 || !sound) return 0;
      // Once an error has been reported and no step is running, provider messages are discarded
      // until a new open clears the flag. During a step they still pass, as the step may depend on
      // them.
      if (t->State == CDRI3_E_PVD_TRANS_STATE_IDLE && StrmPvdTransIsErrorSent(t)) return 0;
      return t->Ops->Message(t, m);
  }
}

// ---- routing of the object ----

StrmPvdTrans* TransOf(StrmObj* o) {
  return static_cast<StrmPvdTrans*>(o->Control);
}

// Splits the object's traffic: control requests go to the state machine here, everything else to
// the class's own handler.
int TransObjMessage(StrmObj* o, KerMess* m) {
  if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) return HandlePvdCtrl(TransOf(o), m);
  return o->ClassOps->Message(o, m);
}

int CtrlLinkUp(StrmObj* o, const KerLinkInfo* info) {
  StrmPvdTrans* t = TransOf(o);
  if (info->PeerKind != STRM_LINK_PVD) return -5;
  Guard g(t->Lock);
  // A transport has one user. A second peer is refused with -5, while the same peer linking again
  // succeeds and changes nothing.
  if ((t->Flags & STRM_PT_USER_LINKED) && t->UserHandle != info->Peer) return -5;
  t->Flags |= STRM_PT_USER_LINKED;
  t->UserHandle = info->Peer;
  return 0;
}

// Losing the user works like a close request that needs no answer. With USER_LINKED cleared,
// CloseDone releases the object instead of sending CLOSE_CONF.
void CtrlLinkDown(StrmObj* o, KER_T_HANDLE peer, int32_t kind) {
  StrmPvdTrans* t = TransOf(o);
  if (kind != STRM_LINK_PVD) return;
  uint32_t state;
  {
    Guard g(t->Lock);
    // The end of a link from a peer that is not the current user must not close the transport.
    if (!(t->Flags & STRM_PT_USER_LINKED) || t->UserHandle != peer) return;
    t->Flags = (t->Flags & ~(STRM_PT_USER_LINKED | STRM_PT_OPEN_REQUESTED | STRM_PT_ENABLE_REQUESTED |
                             STRM_PT_OPEN_CONF_DUE | STRM_PT_ENABLE_CONF_DUE | STRM_PT_DISABLE_CONF_DUE)) |
               STRM_PT_CLOSE_REQUESTED;
    state = t->State;
  }
  if (state != CDRI3_E_PVD_TRANS_STATE_IDLE)
    t->Ops->Abort(t);
  else
    StartClose(t);
}

// ---- defaults of the one-path object ----

StrmPvdTransObj* PvdObjOf(StrmObj* o) {
  // Valid only while the StrmObj is the first member of StrmPvdTransObj and the object really is
  // part of one.
  return reinterpret_cast<StrmPvdTransObj*>(o);
}

// Links get a path only between OpenDone and StartClose. A multi-path transport gives each link a
// child of its path; otherwise the one path serves the link directly.
StrmDataPath* TransObjPathForLink(StrmObj* o, const KerLinkInfo*) {
  if (!(o->ObjFlags & STRM_OBJ_OPEN)) return nullptr;
  StrmPvdTransObj* p = PvdObjOf(o);
  if (p->ConfigFlags & (CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT | CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_MPT))
    return StrmHubChildCreate(&p->Path);
  return &p->Path;
}

StrmDataPath* TransObjPathForMess(StrmObj* o, KerMess* m) {
  StrmPvdTransObj* p = PvdObjOf(o);
  // The known peers are matched first, which saves the link lookup. The zero test keeps a message
  // without a sender from matching a peer handle that is not set.
  if (m->SrcHandle && (m->SrcHandle == p->Path.RxPeer || m->SrcHandle == p->Path.TxPeer)) return &p->Path;
  return static_cast<StrmDataPath*>(KerLinkUserOfSender());
}

StrmDataPath* TransObjMptPath(StrmObj* o, KerMess* m) {
  return m->Group == KER_MESS_GROUP_CDRI3_PRIMARY_MPT_XFER ? &PvdObjOf(o)->Path : nullptr;
}

int TransObjConfigure(StrmObj* o, KerMess** request) {
  StrmPvdTransObj* p = PvdObjOf(o);
  auto* c = static_cast<CDRI3_S_TRANS_CONFIG*>(
      StrmIeFindChildSized(*request ? StrmReqFindConfigEnv(request) : nullptr, CDRI3_IE_TRANS_CONFIG,
                           sizeof(CDRI3_S_TRANS_CONFIG)));
  // Without a configuration the path keeps its sizes and ConfigFlags keeps its value, which is 0
  // after StrmPvdTransObjInit.
  if (c) {
    p->Path.StatsSize = c->StatsSize;
    StrmDataPathTxWindowSet(&p->Path, c->TxMaxPacketSize, c->TxWindow);
    p->ConfigFlags = c->Flags;
  }
  uint16_t group = KER_MESS_GROUP_CDRI3_XFER;
  // Either flag leads to the same choice: SECONDARY_MPT alone also selects the hub path and the
  // PRIMARY_MPT_XFER group.
  if (p->ConfigFlags & (CDRI3_B_TRANS_CONFIG_FLAGS_PRIMARY_MPT | CDRI3_B_TRANS_CONFIG_FLAGS_SECONDARY_MPT)) {
    o->SelectHubPath = TransObjMptPath;
    group = KER_MESS_GROUP_CDRI3_PRIMARY_MPT_XFER;
  } else {
    o->SelectPath = TransObjPathForMess;
  }
  StrmDataPathGroupSet(&p->Path, group);
  return 0;
}

int TransObjEnable(StrmObj* o) {
  StrmPvdTransObj* p = PvdObjOf(o);
  // Both directions are enabled before pending work is activated, so that what waited for the
  // enable finds the path open.
  StrmDataPathRxEnable(&p->Path);
  StrmDataPathTxEnable(&p->Path);
  StrmDataPathRxPendingActivate(&p->Path);
  StrmDataPathTxPendingActivate(&p->Path);
  // Bit 0 is set by StrmPvdTransObjDescInit and cleared by StrmPvdTransObjNoAutoActivate for
  // providers that activate the path themselves.
  if (p->Options & 1) StrmDataPathActivate(&p->Path);
  return 0;
}

int TransObjDisable(StrmObj* o) {
  StrmPvdTransObj* p = PvdObjOf(o);
  StrmDataPathRxDisable(&p->Path);
  StrmDataPathTxDisable(&p->Path);
  return 0;
}

int TransTxEmptyRequest(StrmDataPath*, int) {
  return 1;
}

// The deferred half of RxEmptyReq: the data path has seen the peer's end, so the user now gets the
// RX_EMPTY that was held back.
int TransRxEmptyConfirmed(StrmDataPath* path) {
  auto* p = static_cast<StrmPvdTransObj*>(path->Owner);
  SendRxEmpty(&p->Trans, path->RxPeer);
  return 0;
}

// Takes one child per lock hold and closes its handle after the lock is left, so closing cannot
// meet the server's lock while it is held. The list is read afresh each round, since it may change
// in between.
void CloseChildren(StrmPvdTrans* t) {
  for (;;) {
    KER_T_HANDLE h = 0;
    {
      Guard g(t->Lock);
      if (!t->ChildList.first) break;
      auto* child = static_cast<StrmPvdTrans*>(t->ChildList.first->item);
      KerListRemove(&child->ParentLink);
      // With no Parent, the child's own teardown returns early from StrmPvdTransDetachFromParent,
      // so it neither touches this list again nor calls ChildDetach.
      child->Parent = nullptr;
      if (t->Children) --t->Children;
      h = child->Identity.Handle;
    }
    if (h) KerHandleClose(h);
  }
}

void TransObjDestroyCb(StrmObj* o) {
  StrmPvdTrans* t = TransOf(o);
  CloseChildren(t);
  StrmPvdTransDetachFromParent(t);
  // When the class says no, teardown stops with the children and the parent already let go.
  // Running the two calls above again does no harm: the list is empty and Parent is null.
  if (!o->ClassOps->DestroyCheck(o)) return;
  // The control part goes first, because its last messages still need the object's lock and trace
  // id. The object itself must go last, since path and control part live in the same memory.
  StrmPvdTransDestroy(t);
  StrmDataPathRelease(&PvdObjOf(o)->Path);  // the messages the path keeps
  StrmObjDestroy(o);
}

// The default for the four steps: nonzero means done, so a provider without work in a step passes
// through it at once.
int OpsOne(StrmPvdTrans*) {
  return 1;
}
int OpsZero(StrmPvdTrans*) {
  return 0;
}
int OpsMessZero(StrmPvdTrans*, KerMess*) {
  return 0;
}
int OpsChildResultOne(StrmPvdTrans*, StrmPvdTrans*, const uint32_t*) {
  return 1;
}
int OpsChildDetachZero(StrmPvdTrans*, StrmPvdTrans*) {
  return 0;
}

// ---- NULL_ENDPOINT ----

StrmPvdTransClassOps g_nullOps;
// Lets KerOnceInit fill g_nullOps one time, however many NULL_ENDPOINT transports are opened.
std::atomic<uint32_t> g_nullOnce{0};

// The data goes nowhere, but its whole count is acknowledged at once so the sender is not left
// waiting for window.
int NullAckData(StrmDataPath* path, KerMess* m) {
  StrmDataPathTxAckSend(path, int32_t(StrmDataCount(m)));
  return 0;
}

void FillNullOps(void* table) {
  auto* ops = static_cast<StrmPvdTransClassOps*>(table);
  // The defaults write the whole table, so they must come before the override below or they would
  // replace it.
  StrmPvdTransClassOpsInit(ops);
  ops->Path.TxData = NullAckData;
}

}  // namespace

// ---- tables ----

void StrmPvdTransOpsDefaults(StrmPvdTransOps* o) {
  // With these defaults a transport opens, enables, disables and closes without any provider code.
  // Providers change single entries after this call.
  o->Open = o->Close = o->Enable = o->Disable = OpsOne;
  o->StepDone = o->Abort = OpsZero;
  o->Control = o->Message = OpsMessZero;
  o->ChildOpenResult = OpsChildResultOne;
  o->ChildDetach = OpsChildDetachZero;
}

// Gives a class complete tables for object, data path and control part. Call it before setting
// overrides, because it overwrites the entries it fills.
void StrmPvdTransClassOpsInit(StrmPvdTransClassOps* ops) {
  StrmObjClassOpsDefaults(&ops->Obj);
  ops->Obj.PathForLink = TransObjPathForLink;
  ops->Obj.PathReleased = StrmPvdTransObjHubChildRelease;
  ops->Obj.Configure = TransObjConfigure;
  ops->Obj.Enable = TransObjEnable;
  ops->Obj.Disable = TransObjDisable;
  StrmDataPathOpsDefaults(&ops->Path);
  ops->Path.TxEmptyRequest = TransTxEmptyRequest;
  ops->Path.RxEmptyConfirmed = TransRxEmptyConfirmed;
  StrmPvdTransOpsDefaults(&ops->Trans);
}

// ---- objects ----

void StrmPvdTransObjDescInit(StrmPvdTransObjDesc* d, void* owner, const StrmPvdTransClassOps* classOps,
                             StrmResource* resource) {
  StrmObjDescInit(&d->Obj, owner, &classOps->Obj);
  d->Obj.Type = resource ? resource->Type : 0;
  d->Options = 1;
  d->Resource = resource;
}

KER_T_HANDLE StrmPvdTransObjInit(StrmPvdTransObj* p, const StrmPvdTransObjDesc* d) {
  // The descriptor holds only the Obj part of the table. The cast back needs Obj to be the first
  // member and the table to be a whole StrmPvdTransClassOps.
  auto* classOps = reinterpret_cast<const StrmPvdTransClassOps*>(d->Obj.ClassOps);
  // Works on a copy so that the lock flag of the resource does not change the caller's descriptor.
  StrmObjDesc od = d->Obj;
  od.Flags |= StrmResourceLockFlag(d->Resource);
  // The control part is set before the kernel object exists, so that the first link event finds it.
  StrmDataPathInit(&p->Path, p, &classOps->Path, &p->Obj);
  p->Options = d->Options;
  p->ConfigFlags = 0;
  p->Obj.Control = &p->Trans;
  StrmPvdTransInit(&p->Trans, d->Obj.Owner, &classOps->Trans, &p->Obj, d->Resource);
  KER_T_HANDLE h = StrmObjCreate(&p->Obj, &od);
  StrmPvdTransObjRouteInstall(&p->Obj, &p->Trans);
  p->Obj.OnDestroy = TransObjDestroyCb;
  // StrmPvdTransInit ran before the kernel object existed and could not record its handle, so the
  // identity is set again here. If creation failed, h is 0 and the caller has to undo the control
  // part.
  p->Trans.Identity = StrmIdentity{p->Obj.Type, h};
  p->Trans.Type = p->Obj.Type;
  return h;
}

StrmPvdTransObj* StrmPvdTransObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                       const StrmPvdTransClassOps* classOps) {
  // A provider passes the size of its own larger structure that starts with StrmPvdTransObj; a
  // size that is too small is raised to the base object.
  if (size < sizeof(StrmPvdTransObj)) size = sizeof(StrmPvdTransObj);
  auto* p = static_cast<StrmPvdTransObj*>(calloc(1, size));
  StrmPvdTransObjDesc d;
  StrmPvdTransObjDescInit(&d, p, classOps, resource);
  StrmObjDescNameFromRequest(&d.Obj, request);
  d.Obj.Flags |= STRM_OBJ_F_FREE;
  if (!StrmPvdTransObjInit(p, &d)) {
    // No kernel object: undo what the control part took and give the memory back.
    StrmPvdTransDestroy(&p->Trans);
    StrmLockDelete(&p->Obj.Lock);
    free(p);
    return nullptr;
  }
  return p;
}

// Has to run before the transport is enabled, because TransObjEnable reads the bit at that moment.
void StrmPvdTransObjNoAutoActivate(StrmPvdTransObj* p) {
  p->Options &= ~1u;
}

// ---- the control part ----

void StrmPvdTransInit(StrmPvdTrans* t, void* owner, const StrmPvdTransOps* ops, StrmObj* object,
                      StrmResource* resource) {
  t->Owner = owner;
  t->Ops = ops;
  t->Object = object;
  // The lock is borrowed from the object, so the control part must be torn down before the
  // object's lock goes.
  t->Lock = &object->Lock;
  t->Resource = resource;
  t->Provider = resource ? resource->Provider : nullptr;
  t->ProviderFlags = t->Provider ? t->Provider->Flags : 0;
  // The provider decides through its LOCKED flag whether the lock is in use.
  object->Lock.InUse = (t->ProviderFlags & STRM_PVD_F_LOCKED) != 0;
  t->Identity = StrmIdentity{object->Type, object->Handle};
  t->Type = object->Type;
  t->UserHandle = 0;
  t->Flags = 0;
  t->State = CDRI3_E_PVD_TRANS_STATE_IDLE;
  t->Request = nullptr;
  t->PendingReply = nullptr;
  t->Children = t->ChildrenCreated = 0;
  // Both limits start open; StrmPvdTransLimitChildren can only lower them.
  t->ChildrenMax = t->ChildrenTotalMax = kAllOnes;
  t->Parent = nullptr;
  KerListInit(&t->ChildList);
  KerListNodeInit(&t->ParentLink, t);
  KerListNodeInit(&t->ResourceLink, t);
  // Lets StrmPvdTransDestroy lower the live count once, even if it is called again.
  t->Live = 1;
  g_liveTransports.fetch_add(1, std::memory_order_relaxed);
  if (resource) {
    // The reference keeps the resource while the transport uses it, and the list entry lets the
    // resource find its transports. StrmPvdTransDestroy gives both back.
    resource->RefCount.fetch_add(1);
    KerLockGuard guard;
    KerListPushBack(&resource->Transports, &t->ResourceLink);
  }
}

namespace {
void SendFinal(StrmPvdTrans* t) {
  // Two entries are enough: the branches below add at most one id, and CLOSE_CONF may follow. An
  // open still unanswered with a close requested gives OPEN_CONF, then CLOSE_CONF; an opened idle
  // transport with neither error nor close gives a single ERROR_IND.
  uint16_t ids[2];
  int n = 0;
  {
    Guard g(t->Lock);
    uint32_t f = t->Flags;
    if (!(f & STRM_PT_USER_LINKED)) return;
    if (f & STRM_PT_OPEN_CONF_DUE) {
      ids[n++] = KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF;
    } else if (f & STRM_PT_OPENED) {
      // The user has already been told of the error and no step awaits an answer, so nothing is
      // added here.
      if ((f & STRM_PT_ERROR_SENT) && t->State == CDRI3_E_PVD_TRANS_STATE_IDLE) {
      } else if (t->State == CDRI3_E_PVD_TRANS_STATE_ENABLE) {
        ids[n++] = KER_MESS_ENUM_CDRI3_USR_CTRL_ENABLE_CONF;
      } else if (t->State == CDRI3_E_PVD_TRANS_STATE_DISABLE) {
        ids[n++] = KER_MESS_ENUM_CDRI3_USR_CTRL_DISABLE_CONF;
      } else if (!(f & STRM_PT_CLOSE_REQUESTED)) {
        ids[n++] = KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND;
      }
    }
    if (f & STRM_PT_CLOSE_REQUESTED) ids[n++] = KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF;
    // With these flags cleared a second call finds nothing to answer and sends nothing. The
    // messages themselves are sent after the lock is left.
    t->Flags &= ~(STRM_PT_OPEN_REQUESTED | STRM_PT_ENABLE_REQUESTED | STRM_PT_OPENED | STRM_PT_ENABLED |
                  STRM_PT_OPEN_CONF_DUE | STRM_PT_CLOSE_REQUESTED | STRM_PT_ENABLE_CONF_DUE |
                  STRM_PT_DISABLE_CONF_DUE);
  }
  for (int i = 0; i < n; ++i) {
    KerMess* m = StrmPvdTransNewUserMess(t, ids[i]);
    CDRI3_S_TRACE_RESULT* r;
    Cdri3MessResultAdd(&m, &r);
    *r = CDRI3_S_TRACE_RESULT{CDRI3_E_RESULT_TRANS_DESTROY, uint32_t(t->Type), -1};
    StrmPvdTransSendToUser(t, m);
  }
}
}  // namespace

// These hooks use only Control and ClassOps, so they also fit an object that is not a
// StrmPvdTransObj. OnDestroy is not set here; StrmPvdTransObjInit adds its own.
void StrmPvdTransObjRouteInstall(StrmObj* o, StrmPvdTrans* t) {
  o->Control = t;
  o->OnMessage = TransObjMessage;
  o->OnCtrlLinkUp = CtrlLinkUp;
  o->OnCtrlLinkDown = CtrlLinkDown;
}

void StrmPvdTransSendRxEmpty(StrmPvdTrans* t, KER_T_HANDLE peer) {
  KerMess* m = StrmNewControlInd(64);
  KerMessAddIe(&m, nullptr, CDRI3_IE_PVD_TRANS_RX_EMPTY, 0);
  KerMessAddThreadHandleIe(&m, peer);
  StrmPvdTransSendToUser(t, m);
}

void StrmPvdTransDetach(StrmPvdTrans* t) {
  CloseChildren(t);
  StrmPvdTransDetachFromParent(t);
}

// May be called again: the resource, the messages and the live count are each given back once and
// then marked as gone.
void StrmPvdTransDestroy(StrmPvdTrans* t) {
  StrmPvdTransDetach(t);
  // Must come before the handles are zeroed below, since the final messages need both UserHandle
  // and Identity.Handle.
  SendFinal(t);
  // A resource torn down first has already let go of its transports.
  StrmResource* r;
  {
    KerLockGuard guard;
    r = t->Resource;
    if (r) KerListRemove(&t->ResourceLink);
    t->Resource = nullptr;
  }
  // Dropped after the kernel lock is left, so that letting go of the resource does not run under
  // it.
  if (r) StrmResourceUnref(r);
  if (t->PendingReply) KerMessRelease(t->PendingReply);
  if (t->Request) KerMessRelease(t->Request);
  t->PendingReply = t->Request = nullptr;
  t->Identity.Handle = 0;
  t->UserHandle = 0;
  if (t->Live) {
    t->Live = 0;
    g_liveTransports.fetch_sub(1, std::memory_order_relaxed);
  }
}

int64_t StrmPvdTransLiveCount() {
  return g_liveTransports.load(std::memory_order_relaxed);
}

void StrmPvdTransReleaseObj(StrmPvdTrans* t, void*) {
  StrmObjSchedRelease(ObjOf(t));
}

// How a provider finishes a step whose operation returned 0, from whatever thread: the message
// makes Complete run in the transport's message handling.
void StrmPvdTransPostStateReq(StrmPvdTrans* t) {
  {
    Guard g(t->Lock);
    // At most one completion is posted per step, and none in IDLE, where there is nothing to
    // complete.
    if ((t->Flags & STRM_PT_STATE_REQ_POSTED) || t->State == CDRI3_E_PVD_TRANS_STATE_IDLE) return;
    t->Flags |= STRM_PT_STATE_REQ_POSTED;
  }
  KerMess* m =
      StrmNewMess(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_SET_STATE_REQ, 0, TraceIdOf(t));
  StrmPvdTransPostToSelf(t, m);
}

void StrmPvdTransReportError(StrmPvdTrans* t, int32_t id, int32_t type, int32_t typeSpecificId) {
  KerMess* m = StrmPvdTransNewUserMess(t, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
  CDRI3_S_TRACE_RESULT* r;
  Cdri3MessResultAdd(&m, &r);
  uint32_t state;
  {
    // An id of -1 asks for the error that fits the current step: while State is ENABLE it becomes
    // ENABLE_ERROR. Any other id is sent as given.
    Guard g(t->Lock);
    state = t->State;
  }
  *r = CDRI3_S_TRACE_RESULT{id == -1 ? ResultOfState(state) : uint32_t(id), uint32_t(type), typeSpecificId};
  StrmPvdTransPostError(t, m);
}

// Takes over the message in all three cases. During a step it goes through the transport's own
// queue to be merged into the step's reply; in IDLE it goes straight to the user, unless an error
// was already reported.
void StrmPvdTransPostError(StrmPvdTrans* t, KerMess* m) {
  enum { kDrop, kSelf, kUser } action;
  {
    Guard g(t->Lock);
    if (t->State != CDRI3_E_PVD_TRANS_STATE_IDLE) {
      // ERROR_SENT is left alone here, because SetErrorReq tests it on arrival and would discard
      // this very error if it were already set.
      action = kSelf;
    } else if (t->Flags & STRM_PT_ERROR_SENT) {
      action = kDrop;
    } else {
      t->Flags |= STRM_PT_ERROR_SENT;
      action = kUser;
    }
  }
  if (action == kDrop) {
    KerMessRelease(m);
  } else if (action == kSelf) {
    KerMessSetId(m, KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_SET_ERROR_REQ);
    StrmPvdTransPostToSelf(t, m);
  } else {
    KerMessSetId(m, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
    StrmPvdTransSendToUser(t, m);
  }
}

int StrmPvdTransIsErrorSent(StrmPvdTrans* t) {
  return StrmPvdTransTestFlags(t, STRM_PT_ERROR_SENT);
}

int StrmPvdTransTestFlags(StrmPvdTrans* t, uint32_t mask) {
  Guard g(t->Lock);
  return (t->Flags & mask) != 0;
}

KerMess* StrmPvdTransAddResult(StrmPvdTrans* t, KerMess** slot, int32_t typeSpecificId) {
  uint32_t state;
  {
    Guard g(t->Lock);  // a provider may report from threads of its own while a step begins
    state = t->State;
  }
  CDRI3_S_TRACE_RESULT* r;
  Cdri3MessResultAdd(slot, &r);
  *r = CDRI3_S_TRACE_RESULT{ResultOfState(state), uint32_t(t->Type), typeSpecificId};
  return *slot;
}

KerMess* StrmPvdTransNewResultMess(StrmPvdTrans* t, int32_t typeSpecificId, CDRI3_S_TRACE_RESULT** result) {
  // The id stays 0 for now; whichever function sends the message later sets it.
  KerMess* m = StrmPvdTransNewUserMess(t, 0);
  StrmPvdTransAddResult(t, &m, typeSpecificId);
  Cdri3MessResultGet(m, result);
  return m;
}

KerMess* StrmPvdTransNewUserMess(StrmPvdTrans* t, uint16_t id) {
  return StrmNewMess(KER_MESS_GROUP_CDRI3_USR_CTRL, id, kReplySize, TraceIdOf(t));
}

KerMess* StrmPvdTransGetReplyProps(StrmPvdTrans* t, void** props) {
  KerMess* m;
  {
    Guard g(t->Lock);
    m = t->PendingReply;
    // The caller now owns the reply. Until it is handed back, for instance with
    // StrmPvdTransAddReplyItems, a finishing step finds none and sends a new message.
    t->PendingReply = nullptr;
  }
  if (!m) m = StrmPvdTransNewUserMess(t, 0);
  *props = KerMessFindIe(m, CDRI3_IE_PROPS_ENV);
  if (!*props) *props = Cdri3MessPropsAdd(&m, t->Type);
  return m;
}

// Takes over m: it either becomes the PendingReply or has its elements copied and is released.
void StrmPvdTransAddReplyItems(StrmPvdTrans* t, KerMess* m) {
  KerMess* release;
  {
    Guard g(t->Lock);
    release = StrmPvdTransMergeReply(t, m);
  }
  if (release) KerMessRelease(release);
}

// The caller must hold the transport's lock and release whatever message is returned. Null means m
// itself became the reply.
KerMess* StrmPvdTransMergeReply(StrmPvdTrans* t, KerMess* m) {
  if (!t->PendingReply) {
    t->PendingReply = m;
    return nullptr;
  }
  if (m->Len == 0) return m;
  KerMess* r = t->PendingReply;
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    uint32_t need = KerIePadded(uint32_t(KerIeHeader(ie)->Len));
    // With a capacity of 512 and 500 bytes used, an element that needs 16 does not fit in the 12
    // left, so copying ends and later elements are dropped too, even small ones. The check matters
    // because r is only a local copy of PendingReply and a replaced message would be lost.
    if (r->Capacity - r->Len < need) break;  // merging never grows the reply
    KerMessAddIeCopy(&r, ie);
  }
  return m;
}

void StrmPvdTransSendToUser(StrmPvdTrans* t, KerMess* m) {
  m->TraceId = TraceIdOf(t);
  KerMessSendFrom(m, t->UserHandle, t->Identity.Handle);
}

void StrmPvdTransPostToSelf(StrmPvdTrans* t, KerMess* m) {
  m->TraceId = TraceIdOf(t);
  // Using its own handle as source is what makes HandlePvdCtrl accept the message as coming from
  // the transport itself.
  KerMessSendFrom(m, t->Identity.Handle, t->Identity.Handle);
}

void StrmPvdTransSendInternalClose(StrmPvdTrans* t) {
  KerMess* m = StrmNewMess(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_ITERNAL_CLOSE_REQ, 0,
                           TraceIdOf(t));
  StrmPvdTransPostToSelf(t, m);
}

// Limits can only get tighter: after a limit of 5, asking for 8 leaves it at 5.
void StrmPvdTransLimitChildren(StrmPvdTrans* t, uint32_t most, uint32_t mostTotal) {
  Guard g(t->Lock);
  if (most < t->ChildrenMax) t->ChildrenMax = most;
  if (mostTotal < t->ChildrenTotalMax) t->ChildrenTotalMax = mostTotal;
}

namespace {
void UndoReservation(StrmPvdTrans* parent) {
  Guard g(parent->Lock);
  // Only the total was raised by the reservation. Children is counted when a child is attached, so
  // it needs no correction here.
  if (parent->ChildrenTotalMax != kAllOnes && parent->ChildrenCreated) --parent->ChildrenCreated;
}
}  // namespace

// Each success must be followed by one StrmPvdTransAttachChild, with a null child if creating it
// failed; that call gives back the reference, and in the null case the count too.
int StrmPvdTransReserveChild(StrmPvdTrans* parent) {
  {
    Guard g(parent->Lock);
    if (!(parent->Flags & STRM_PT_ENABLED) || parent->Children >= parent->ChildrenMax ||
        parent->ChildrenCreated >= parent->ChildrenTotalMax)
      return 0;
    // Counted at reservation, so with a total of 1 the second attempt fails even before the first
    // child is attached. Children made while there was no total limit are not included.
    if (parent->ChildrenTotalMax != kAllOnes) ++parent->ChildrenCreated;
  }
  // The reference taken here keeps the parent's kernel object until the child is attached.
  if (!KerHandleLookupAlive(parent->Identity.Handle)) {
    UndoReservation(parent);
    return 0;
  }
  return 1;
}

void StrmPvdTransAttachChild(StrmPvdTrans* parent, StrmPvdTrans* child, int offer) {
  if (!child) {
    UndoReservation(parent);
  } else {
    // ParentLink can be in one list at a time, so the child leaves a former parent first.
    StrmPvdTransDetachFromParent(child);
    {
      Guard g(child->Lock);
      // Marks the child so that its first OPEN_REQ is reported to the parent as an acceptance.
      child->Flags |= STRM_PT_CHILD_OFFERED;
    }
    {
      Guard g(parent->Lock);
      child->Parent = parent;
      KerListPushBack(&parent->ChildList, &child->ParentLink);
      ++parent->Children;
    }
    // Without an offer the user hears nothing yet; StrmPvdTransSendChildOpenInd can announce the
    // child later.
    if (offer) {
      KerMess* m;
      {
        Guard g(parent->Lock);
        // Items the provider collected in the server's reply go out with the OPEN_IND.
        m = parent->PendingReply;
        parent->PendingReply = nullptr;
      }
      if (!m) m = StrmPvdTransNewUserMess(parent, KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_IND);
      KerMessSetId(m, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_IND);
      if (child->Resource && child->Resource->Address)
        KerMessAddIe(&m, child->Resource->Address, CDRI3_IE_ADDR, StrmAddrBytes(child->Resource->Address));
      // The user names the child by this handle, both to link to it and in an OPEN_RESP, where
      // FindChild looks it up.
      KerMessAddThreadHandleIe(&m, child->Identity.Handle);
      StrmPvdTransSendToUser(parent, m);
    }
  }
  // Gives back the reference taken by StrmPvdTransReserveChild, on both branches.
  KerHandleUnrefById(parent->Identity.Handle);
}

// Here the items come from the child's own PendingReply, but the message is sent through the
// parent, since the child has no user of its own yet.
void StrmPvdTransSendChildOpenInd(StrmPvdTrans* child) {
  StrmPvdTrans* parent = child->Parent;
  if (!parent) return;
  KerMess* m;
  {
    Guard g(child->Lock);
    m = child->PendingReply;
    child->PendingReply = nullptr;
  }
  if (!m) m = StrmPvdTransNewUserMess(child, KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_IND);
  KerMessSetId(m, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_IND);
  if (child->Resource && child->Resource->Address)
    KerMessAddIe(&m, child->Resource->Address, CDRI3_IE_ADDR, StrmAddrBytes(child->Resource->Address));
  KerMessAddThreadHandleIe(&m, child->Identity.Handle);
  StrmPvdTransSendToUser(parent, m);
}

void StrmPvdTransDetachFromParent(StrmPvdTrans* child) {
  StrmPvdTrans* parent = child->Parent;
  if (!parent) return;
  {
    Guard g(parent->Lock);
    // Parent was read before the lock was taken, so it is checked again: CloseChildren may have
    // removed the child in the meantime.
    if (child->Parent != parent) return;
    child->Parent = nullptr;
    KerListRemove(&child->ParentLink);
    if (parent->Children) --parent->Children;
  }
  // Called after the lock is left, so the provider is free to use functions that take the parent's
  // lock.
  parent->Ops->ChildDetach(parent, child);
}

// ---- messages ----

KerMess* StrmNewMess(uint16_t group, uint16_t id, uint32_t capacity, int16_t traceId) {
  KerMess* m = KerMessNew(group, id, capacity);
  m->TraceId = traceId;
  return m;
}

// Returns 0 and leaves *out unchanged when the element is missing or does not have the expected
// size, so callers can preset a default.
int StrmMessFindU32(KerMess* m, int32_t id, uint32_t* out) {
  auto* v = static_cast<uint32_t*>(StrmMessFindSized(m, id, 4));
  if (!v) return 0;
  *out = *v;
  return 1;
}

// No trace id is set here; StrmPvdTransSendToUser fills it in.
KerMess* StrmNewControlInd(uint32_t capacity) {
  return KerMessNew(KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND, capacity);
}

KerMess* StrmNewControlReq(uint32_t capacity) {
  return KerMessNew(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, capacity);
}

void StrmSendUsrCtrlResult(uint16_t id, const CDRI3_S_TRACE_RESULT* result, int16_t traceId,
                           KER_T_HANDLE dest) {
  KerMess* m = StrmNewMess(KER_MESS_GROUP_CDRI3_USR_CTRL, id, 64, traceId);
  CDRI3_S_TRACE_RESULT* r;
  Cdri3MessResultAdd(&m, &r);
  *r = *result;
  KerMessSend(m, dest);
}

void StrmSendUsrCtrlResultCode(uint16_t id, uint32_t resultId, KER_T_HANDLE dest) {
  CDRI3_S_TRACE_RESULT r{resultId, 0, -1};
  // No transport is known here, so the trace id comes from the current thread.
  StrmSendUsrCtrlResult(id, &r, int16_t(KerThreadCurrentTraceId()), dest);
}

// Everything but the handling of sent data is a default, so each step completes at once. Returns
// null when the kernel object could not be created.
StrmPvdTrans* StrmNullEndpointOpen(StrmResource* resource, KerMess** request, uint32_t*) {
  KerOnceInit(&g_nullOnce, FillNullOps, &g_nullOps);
  StrmPvdTransObj* p = StrmPvdTransObjCreate(768, resource, request, &g_nullOps);
  return p ? &p->Trans : nullptr;
}
