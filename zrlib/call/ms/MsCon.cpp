// The connection record of the short-message thread: creation, state changes, release and freeing,
// the parent and child links, and the merging of the children's results into their parent's.
#include <cstdlib>
#include <cstring>

#include "zrlib/call/cp/CpTypes.h"
#include "zrlib/call/ms/MsThread.h"
#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/fs/fs/FsTypes.h"

namespace {

void SendOn(int32_t port, KerMess* m) {
  m->Flags &= ~1u;
  KerPortSend(port, m);
}

void SendInt(int32_t port, uint16_t group, uint16_t id, int32_t ieId, int32_t value) {
  KerMess* m = KerMessNew(group, id, 32);
  KerMessAddIe(&m, &value, ieId, sizeof value);
  SendOn(port, m);
}

void Trace(MsCon* con, int32_t oldState, int32_t newState) {
  if (!KerTraceIsOn(KER_TRACE_ID_MS_CON)) return;
  MS_CON_CONTENTS c{
      con->Handle, con->Cr, oldState, newState, con->Ctx->ConsByHandle.Count, con->Ctx->ConsByCr.Count};
  KerTraceWriteData(KER_TRACE_ID_MS_CON, &c, sizeof c);
}

// Takes the address of the pointer so that it can clear it too: a second call on the same slot
// then does nothing.
void Drop(KerMess** slot) {
  if (*slot) KerMessRelease(*slot);
  *slot = nullptr;
}

}  // namespace

MsCon* MsConByHandle(MsCtx* ctx, int32_t handle) {
  return static_cast<MsCon*>(KerHashFind(&ctx->ConsByHandle, &handle));
}

MsCon* MsConByCr(MsCtx* ctx, uint32_t cr) {
  return static_cast<MsCon*>(KerHashFind(&ctx->ConsByCr, &cr));
}

// Returns the record that carries this call reference, or makes a new one. With -1 there is no
// reference to look up, so each such call makes a new record that can be found by handle only.
MsCon* MsConGet(MsCtx* ctx, uint32_t cr) {
  if (cr != uint32_t(-1))
    if (MsCon* found = MsConByCr(ctx, cr)) return found;
  auto* con = static_cast<MsCon*>(calloc(1, sizeof(MsCon)));
  con->Ctx = ctx;
  con->Cr = cr;
  // After calloc every field is zero, so the fields whose "none" is -1 have to be set by hand.
  con->Tid = -1;
  con->ParentHandle = -1;
  con->FileId = -1;
  KerListInit(&con->Children);
  KerListNodeInit(&con->ParentLink, con);
  KerHashEntryInit(&con->ByCr, con);
  KerHashEntryInit(&con->ByHandle, con);
  // After a wrap a handle may still be in use; skip it.
  do {
    // The sum is unsigned and masked, so handles stay positive and never equal -1, which stands
    // for no parent. After 0x7FFFFFFF the sum is 0x80000000, the mask makes it 0, and the loop
    // goes on to 1.
    ctx->LastHandle = int32_t((uint32_t(ctx->LastHandle) + 1u) & 0x7FFFFFFFu);
  } while (ctx->LastHandle == 0 || MsConByHandle(ctx, ctx->LastHandle));
  con->Handle = ctx->LastHandle;
  KerHashInsert(&ctx->ConsByHandle, &con->ByHandle);
  if (cr != uint32_t(-1)) KerHashInsert(&ctx->ConsByCr, &con->ByCr);
  con->State = MS_E_CON_STATE_NULL;
  Trace(con, MS_E_CON_STATE_CREATED, MS_E_CON_STATE_NULL);
  return con;
}

void MsConSetState(MsCon* con, int32_t state) {
  Trace(con, con->State, state);
  con->State = state;
}

// Gives up what the record holds but not the record: it stays in the handle table until
// MsConTryFree removes it.
void MsConRelease(MsCon* con) {
  if (con->ByCr.table) KerHashRemove(&con->ByCr);
  Drop(&con->SetupMess);
  Drop(&con->CheckAnswer);
  // Properties points into CheckAnswer, as Dest does into DestMess, so each is cleared together
  // with its message.
  con->Properties = nullptr;
  Drop(&con->DestMess);
  con->Dest = nullptr;
  KerMessTimerDestroy(con->RepeatTimer);
  con->RepeatTimer = nullptr;
  MsConFileDetach(con);
  // The children go on by themselves and report by handle.
  while (KerListPopFront(&con->Children)) {
  }
  con->ChildCount = 0;
  if (con->ParentLink.list) KerListRemove(&con->ParentLink);
}

// Frees a record only once its state is NULL, so it may be called after any step. The detach
// messages go out first, because they need Tid and Cr. The pointer is dead afterwards if the state
// was NULL.
void MsConTryFree(MsCon* con) {
  if (!con || con->State != MS_E_CON_STATE_NULL) return;
  if (con->Tid != -1) SendInt(MS_PORT_CC, KER_MESS_GROUP_CP, CPM_TRANSACTION_DETACH_REQ, CP_IE_TID, con->Tid);
  if (con->Cr != uint32_t(-1))
    SendInt(MS_PORT_CP, KER_MESS_GROUP_CP, CPM_CR_DETACH_IND, CP_IE_CR, int32_t(con->Cr));
  MsConRelease(con);
  KerHashRemove(&con->ByHandle);
  Trace(con, con->State, MS_E_CON_STATE_DELETED);
  free(con);
}

// Gives the call reference back while the record lives on, for example during a repeat wait. Cr
// becomes -1, which keeps MsConTryFree from detaching the same reference again.
void MsConReleaseCr(MsCon* con) {
  if (con->Cr == uint32_t(-1)) return;
  SendInt(MS_PORT_CP, KER_MESS_GROUP_CP, CPM_CR_DETACH_IND, CP_IE_CR, int32_t(con->Cr));
  con->Cr = uint32_t(-1);
  if (con->ByCr.table) KerHashRemove(&con->ByCr);
}

void MsConLinkChild(MsCon* child, MsCon* parent) {
  if (child->ParentLink.list) {
    // The former parent is looked up by handle, since it may be gone by now, and counts down only
    // if the child really is in its list.
    if (MsCon* old = MsConByHandle(child->Ctx, child->ParentHandle);
        old && child->ParentLink.list == &old->Children)
      old->ChildCount--;
    KerListRemove(&child->ParentLink);
  }
  KerListPushBack(&parent->Children, &child->ParentLink);
  parent->ChildCount++;
  child->ParentHandle = parent->Handle;
  child->Depth = parent->Depth + 1;
}

// Passes a result to the parent once: ParentHandle is cleared here, so later reports of the same
// child end at the check above. With MS_CON_NO_POSTPONED a postponement is swallowed before that,
// and the child stays linked until its final result.
void MsConReport(MsCon* con, int32_t result) {
  if ((con->Flags & MS_CON_NO_POSTPONED) && result == MS_E_RESULT_POSTPONED) return;
  if (con->ParentHandle == -1) return;
  MsCon* parent = MsConByHandle(con->Ctx, con->ParentHandle);
  con->ParentHandle = -1;
  // Only a child still in the list counts down: one taken out (by a cancel) was counted already.
  if (parent && con->ParentLink.list == &parent->Children) {
    KerListRemove(&con->ParentLink);
    parent->ChildCount--;
  } else if (con->ParentLink.list) {
    KerListRemove(&con->ParentLink);
  }
  if (!parent) return;
  // One success is enough: DISABLED then SENDED gives SENDED, and SENDED then DISABLED stays
  // SENDED. Without a success the last report wins.
  if (result == MS_E_RESULT_SENDED || parent->Result != MS_E_RESULT_SENDED) parent->Result = result;
  // While the parent is still making children, a count of zero does not mean the end; the forking
  // code checks the count itself when its loop is over.
  if (parent->ChildCount > 0 || (parent->Flags & MS_CON_FORKING)) return;
  if (parent->State == MS_E_CON_STATE_IN_WAIT_CHILDS) {
    MsConChildsDone(parent);
  } else if (parent->State == MS_E_CON_STATE_OUT_USST_WAIT_CHILDS) {
    MsConReport(parent, parent->Result);
    MsConSetState(parent, MS_E_CON_STATE_NULL);
  }
  // This may free the parent, so no pointer to it may be used after a report.
  MsConTryFree(parent);
}

// Called when the last child has reported. A nested record reports upward, while a top one sends
// the submitter the final MS_RESULT_REQ that follows the earlier PROCEEDING response.
void MsConChildsDone(MsCon* con) {
  if (con->ParentHandle != -1) {
    MsConReport(con, con->Result);
  } else if (con->SetupMess) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_MS, MS_RESULT_REQ, 64);
    int32_t cr = int32_t(con->Cr);
    KerMessAddIe(&m, &cr, CP_IE_CR, sizeof cr);
    KerMessAddIeCopy(&m, KerMessFindIe(con->SetupMess, IE_REFERENCE));
    KerMessAddIe(&m, &con->Result, MS_IE_RESULT, sizeof con->Result);
    m->Flags &= ~1u;
    KerMessSend(m, con->SetupMess->SrcHandle);
  }
  MsConSetState(con, MS_E_CON_STATE_NULL);
}

void MsSendSetupResp(KerMess* setup, int32_t result, uint32_t cr) {
  if (!setup) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_MS, MS_SETUP_RESP, 64);
  KerMessAddIeCopy(&m, KerMessFindIe(setup, IE_REFERENCE));
  KerMessAddIe(&m, &result, MS_IE_RESULT, sizeof result);
  if (cr != uint32_t(-1)) {
    int32_t v = int32_t(cr);
    KerMessAddIe(&m, &v, CP_IE_CR, sizeof v);
  }
  m->Flags &= ~1u;
  KerMessSend(m, setup->SrcHandle);
}

// Ends a record that has no children to wait for: a top record answers the submission itself, a
// nested one reports to its parent.
void MsConFinish(MsCon* con, int32_t result) {
  if (con->ParentHandle == -1)
    MsSendSetupResp(con->SetupMess, result, con->Cr);
  else
    MsConReport(con, result);
  MsConSetState(con, MS_E_CON_STATE_NULL);
}

// FileAttached says whether this record still owes a detach, so repeated calls send only one.
void MsConFileDetach(MsCon* con) {
  if (!con->FileAttached) return;
  SendInt(MS_PORT_DB, KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_DETACH_REQ, FS_IE_DB_FILE_ID, con->FileId);
  con->FileAttached = false;
}

void MsConFileCopy(MsCon* child, MsCon* parent) {
  MsConFileDetach(child);
  if (!parent->FileAttached) return;
  child->FileId = parent->FileId;
  child->FileAttached = true;
  // The child gets an attachment of its own, so that parent and child can end in either order.
  SendInt(MS_PORT_DB, KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_ATTACH_REQ, FS_IE_DB_FILE_ID, child->FileId);
}

void MsConAddExtra(MsCon* con, KerMess** mess) {
  if (con->SetupMess) KerMessAddIeCopy(mess, KerMessFindIe(con->SetupMess, MS_IE_EXTRA));
  if (!con->FileAttached) return;
  KerMessAddIe(mess, &con->FileId, FS_IE_DB_FILE_ID, sizeof con->FileId);
  // The message carrying the id holds an attachment of its own.
  SendInt(MS_PORT_DB, KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_ATTACH_REQ, FS_IE_DB_FILE_ID, con->FileId);
}
