// Stream clients: the user side of one transport. A client finds a provider through the resource
// manager or talks to a known provider transport, opens, enables, disables and closes it with the
// control messages, retries by its attempt limits and delay, and accepts or rejects the child
// transports its provider offers. Everything runs on the client's own thread; no locks.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/bus/strm/StrmEndpoint.h"
#include "zrlib/bus/strm/StrmInternal.h"

namespace {

// The provider-side bits that UnlinkTransport clears together once the transport is gone.
// STRM_CL_PVD_CHILD is left out on purpose: it marks how the client came to its transport, and
// ClosePath clears it at the end of the cycle.
constexpr uint32_t kPvdFlags = STRM_CL_PVD_ERROR | STRM_CL_PVD_OPEN | STRM_CL_PVD_ENABLE |
                               STRM_CL_PVD_OPEN_REQ | STRM_CL_PVD_CLOSE_REQ | STRM_CL_PVD_ENABLE_REQ |
                               STRM_CL_PVD_DISABLE_REQ;
// Bits that survive the wipe in Stopped and ResetState. STRM_CL_ITERATE_END must stay because
// Stopped runs inside ClosePath, whose re-entry guard it is; STRM_CL_ITERATE_RM must stay while
// the resource manager is still owed an end request.
constexpr uint32_t kKeptOnStop = STRM_CL_ITERATE_END | STRM_CL_ITERATE_RM | STRM_CL_PVD_CHILD;

StrmClient* ClientOf(void* context) {
  return static_cast<StrmClient*>(context);
}
KER_T_HANDLE Own(StrmClient* c) {
  return c->Obj.Handle;
}
KER_T_HANDLE Transport(StrmClient* c) {
  return c->Obj.Identity.Handle;
}
int16_t TraceId(StrmClient* c) {
  return StrmObjCtrlTraceId(&c->Obj);
}
void Release(KerMess** slot) {
  if (*slot) KerMessRelease(*slot);
  *slot = nullptr;
}

// ---- defaults ----

int OpsOne(StrmClient*) {
  return 1;
}
int OpsZero(StrmClient*) {
  return 0;
}
int OpsMessZero(StrmClient*, KerMess*) {
  return 0;
}
int OpsLinkUpZero(StrmClient*, const KerLinkInfo*, void**) {
  return 0;
}
int OpsLinkDownZero(StrmClient*, KER_T_HANDLE, int32_t, void*) {
  return 0;
}
StrmClient* OpsRejectChild(StrmClient*, KerMess*) {
  return nullptr;
}
// Copies the template the class stored, or leaves the slot empty.
int BuildFromTemplate(StrmClient* c, KerMess** slot) {
  Release(slot);
  if (!c->Template) return 0;
  KerMess* t = c->Template;
  // A full copy, not another reference: the cycle's request is released and rebuilt each time,
  // while the template must stay as it was for the next attempt. Allocating the template's
  // Capacity guarantees room for its Len bytes.
  KerMess* m = KerMessAlloc(t->Capacity);
  m->Group = t->Group;
  m->Id = t->Id;
  m->SrcHandle = t->SrcHandle;
  m->Flags = t->Flags;
  m->Reference = t->Reference;
  m->TraceId = t->TraceId;
  memcpy(KerMessPayload(m), KerMessPayload(t), t->Len);
  m->Len = t->Len;
  *slot = m;
  return 0;
}

StrmObjClassOps g_clientObjOps;
std::atomic<uint32_t> g_clientObjOnce{0};
void FillClientObjOps(void* table) {
  StrmObjClassOpsDefaults(static_cast<StrmObjClassOps*>(table));
}

// Clearing the pointer makes the next RetryTimerArm build a new timer with its own delay, and it
// keeps a repeated call harmless.
void RetryTimerDestroy(StrmClient* c) {
  if (!c->RetryTimer) return;
  KerMessTimerDestroy(c->RetryTimer);
  c->RetryTimer = nullptr;
}

// Arms the delayed start of the next cycle; a delay of -1 means 1000 ms. The first call creates
// the timer, a later one restarts it when it has run out, and a timer still running keeps its old
// delay, so a second request does not postpone the retry.
void RetryTimerArm(StrmClient* c, int32_t delay) {
  uint32_t ms = delay == -1 ? 1000 : uint32_t(delay);
  if (!c->RetryTimer) {
    // The expiry message names the client as both sender and receiver and has the id that Reopen
    // also posts, so a timed retry and an immediate one both reach StrmClientOpen through
    // OnUsrCtrl.
    KerMess* expiry = StrmNewMess(KER_MESS_GROUP_CDRI3_USR_CTRL,
                                  KER_MESS_ENUM_CDRI3_USR_CTRL_ITERATE_BEGIN_IND, 0, TraceId(c));
    expiry->SrcHandle = Own(c);
    expiry->DestHandle = Own(c);
    KerMessTimerSpec spec{ms, KER_MESS_TIMER_POST, Own(c), expiry};
    c->RetryTimer = KerMessTimerCreate(&spec);
    if (c->RetryTimer) KerMessTimerStart(c->RetryTimer);
  } else if (!KerTimerIsActive(c->RetryTimer)) {
    KerMessTimerStartPeriod(c->RetryTimer, ms);
  }
}

KerMess* NewCtrl(StrmClient* c, uint16_t group, uint16_t id, uint32_t capacity = 64) {
  return StrmNewMess(group, id, capacity, TraceId(c));
}

// Callers check Transport first; nothing here guards against a handle of 0.
void SendToTransport(StrmClient* c, uint16_t id) {
  KerMessSendFrom(NewCtrl(c, KER_MESS_GROUP_CDRI3_PVD_CTRL, id), Transport(c), Own(c));
}

// Closes the resource manager's iteration and drops the proposals. The flag makes the end request
// go out at most once for each begun iteration. Proposal points into the Proposals message, so
// both must be reset together.
void EndRmIteration(StrmClient* c) {
  if (c->Flags & STRM_CL_ITERATE_RM) {
    c->Flags &= ~STRM_CL_ITERATE_RM;
    KerMessSendFrom(NewCtrl(c, KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_ITERATE_END_REQ), c->RmHandle,
                    Own(c));
  }
  Release(&c->Proposals);
  c->Proposal = nullptr;
}

// Breaks the client's links first, then the transport link. With the handle at 0, a later
// link-down for the old peer fails the check in SchedLinkDown and does not run the close path
// again. The provider flags are cleared even without a link, because an OPEN_REQ may be out before
// its link has come up.
void UnlinkTransport(StrmClient* c) {
  if (KER_T_HANDLE t = Transport(c)) {
    StrmClientLinksBreak(&c->Obj);
    KerLinkBreak(Own(c), t);
    c->Obj.Identity.Handle = 0;
  }
  c->Flags &= ~kPvdFlags;
}

void KeepProps(StrmClient* c, KerMess* m) {
  if (!KerMessFindIe(m, CDRI3_IE_PROPS_ENV)) return;
  // The reference is taken before the old message is released, so storing the message already held
  // does not free it. A message without properties leaves the earlier ones in place.
  KerMessAddRef(m);
  Release(&c->PropsMess);
  c->PropsMess = m;
}

// A message carrying a result environment is a failure; the first one of a cycle is kept and the
// first recorded result wins.
bool StoreResult(StrmClient* c, KerMess* m) {
  CDRI3_S_TRACE_RESULT* r = nullptr;
  if (!Cdri3MessResultGet(m, &r)) return false;
  if (!c->ResultMess) {
    KerMessAddRef(m);
    c->ResultMess = m;
  }
  // An Id of 0 means that no result is recorded yet. The environment may be there without a
  // readable record, in which case the message is kept but Result stays unchanged.
  if (r && c->Result.Id == 0) c->Result = *r;
  return true;
}

void Record(StrmClient* c, uint32_t id) {
  if (c->Result.Id == 0) c->Result = CDRI3_S_TRACE_RESULT{id, 0, -1};
}

void ClearResult(StrmClient* c) {
  c->Result = CDRI3_S_TRACE_RESULT{0, 0, -1};
  Release(&c->ResultMess);
}

// Undoes what OnEnableConf did, in reverse: the object and its links go down before the class
// hears of it. The flag is cleared first, so a nested call returns at once.
void Disabled(StrmClient* c) {
  if (!(c->Flags & STRM_CL_PVD_ENABLE)) return;
  c->Flags &= ~STRM_CL_PVD_ENABLE;
  c->Obj.ClassOps->Disable(&c->Obj);
  StrmClientLinksEnabled(&c->Obj, 0);
  c->ClassOps->Disabled(c);
}

void ClosePath(StrmClient* c);

// Asks dest to open, built from the cycle's request. A null target means an already linked
// transport, a non-null one a proposed resource. STRM_CL_PVD_OPEN_REQ stays set after the
// confirmation, until a close is sent or the transport is unlinked; StrmClientSendClose,
// StrmClientStop and SchedLinkDown rely on that.
void SendOpenReq(StrmClient* c, KER_T_HANDLE dest, const CDRI_S_ADDR* target) {
  c->Flags |= STRM_CL_PVD_OPEN_REQ;
  KerMess* req = c->Request;
  KerMess* m = NewCtrl(c, KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_REQ,
                       (req ? req->Len : 0) + 112);
  // With no link yet and no child offer, the request goes out without a trace id; a reopen over an
  // existing link or a child's open keeps the client's control trace id.
  if (!Transport(c) && !(c->Flags & STRM_CL_PVD_CHILD)) m->TraceId = KER_TRACE_ID_NONE;
  if (void* type = req ? KerMessFindIe(req, CDRI3_IE_TYPE) : nullptr) KerMessAddIeCopy(&m, type);
  if (target) KerMessAddIe(&m, target, CDRI3_IE_ADDR, StrmAddrBytes(target));
  if (void* env = req ? KerMessFindIe(req, CDRI3_IE_CONFIG_ENV) : nullptr) {
    void* copy = KerMessAddIeCopy(&m, env);
    auto* own = static_cast<CDRI_S_ADDR*>(KerMessFindIe(req, CDRI3_IE_ADDR));
    // When the request names an address different from the proposed one, it travels inside the
    // configuration environment, so that the top-level address remains the resource being opened.
    if (own && !StrmAddrEqual(own, target))
      KerMessAddChildIe(&m, &copy, own, CDRI3_IE_ADDR, StrmAddrBytes(own));
  }
  KerMessAddIe(&m, &c->Obj.TraceDesc, CDRI3_IE_TRACE_DESC, sizeof c->Obj.TraceDesc);
  // Each open gets a new number that the provider's link must bring back. If the first proposal
  // was asked with 1 and the second with 2, a late link carrying 1 is refused in SchedLinkUp
  // instead of being taken for the second transport.
  CDRI3_S_LINK_REF ref{++c->LinkRef, 0};
  KerMessAddIe(&m, &ref, CDRI3_IE_LINK_REF, sizeof ref);
  if (c->SetupFlags & STRM_CL_SETUP_SHARE_HANDLE_NAME)
    KerMessAddIe(&m, c->Name, CDRI3_IE_NAME_PREF, sizeof c->Name);
  KerMessSendFrom(m, dest, Own(c));
}

// Sends OPEN_REQ to the first usable proposal from the current one on (the current included when
// fromCurrent); a proposal whose address type is 0 was cancelled. Runs the close path when none.
void OpenNextProposal(StrmClient* c, bool fromCurrent) {
  KerMess* p = c->Proposals;
  void* env = c->Proposal;
  if (p && env && !fromCurrent) env = KerMessFindNextIe(p, env, CDRI3_IE_RESOURCE_ENV);
  for (; p && env; env = KerMessFindNextIe(p, env, CDRI3_IE_RESOURCE_ENV)) {
    int32_t type;
    KER_T_HANDLE handle;
    CDRI_S_ADDR* addr = Cdri3ProposalRead(p, env, &type, &handle);
    if (!addr || addr->Type == 0 || !handle) continue;
    c->Proposal = env;
    SendOpenReq(c, handle, addr);
    return;
  }
  c->Proposal = nullptr;
  ClosePath(c);
}

// Chooses how the next cycle begins: after a delay left by StrmClientStartDelayed, at once when a
// reallocation is wanted or the transport is still linked, or else after the configured Delay. The
// immediate case posts a message to the client itself, so StrmClientOpen runs on a later turn and
// not inside the close path that called here.
void Reopen(StrmClient* c) {
  if (c->RetryDelay != -1) {
    RetryTimerArm(c, c->RetryDelay);
  } else if ((c->Flags & STRM_CL_REALLOC) || Transport(c)) {
    if (Own(c))
      KerMessSendFrom(
          NewCtrl(c, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_ITERATE_BEGIN_IND, 0),
          Own(c), Own(c));
  } else {
    RetryTimerArm(c, c->Delay);
  }
}

// The flags are wiped before the class is told, so a StrmClientStart from its Stopped slot begins
// from a clean state and what it sets is not lost.
void Stopped(StrmClient* c) {
  c->Flags &= kKeptOnStop;
  c->ClassOps->Stopped(c);
}

// Ends the current cycle and decides what comes next: the class gets Error, Disabled and Closed as
// far as they apply, then the client either stops or prepares a retry. Without a cycle, for
// example while only the retry timer was pending, a running client is just stopped.
void ClosePath(StrmClient* c) {
  if (c->Flags & STRM_CL_ITERATE_END) return;
  // Guards against re-entry. While it is set, a slot that calls StrmClientStop comes back here
  // without effect, and one that calls StrmClientStart only marks STRM_CL_REALLOC, which Reopen
  // picks up below.
  c->Flags |= STRM_CL_ITERATE_END;
  if (c->Flags & STRM_CL_ITERATE) {
    // STRM_CL_PVD_ERROR keeps Error to one call until UnlinkTransport clears the flag.
    if (c->Result.Id && !(c->Flags & STRM_CL_PVD_ERROR)) {
      c->Flags |= STRM_CL_PVD_ERROR;
      c->ClassOps->Error(c);
    }
    Disabled(c);
    if (c->Flags & STRM_CL_PVD_OPEN) {
      c->Flags &= ~STRM_CL_PVD_OPEN;
      c->Obj.ObjFlags &= ~STRM_OBJ_OPEN;
      c->ClassOps->Closed(c);
      StrmClientLinksClosed(&c->Obj);
    }
    Release(&c->Request);
    // The new number makes proposals and cancellations still on their way for the old round fail
    // the comparison in OnPropose and OnCancel.
    ++c->Iteration;
    EndRmIteration(c);
    if ((c->Flags & STRM_CL_REOPEN) && c->OpenCount > 0) --c->OpenCount;
    c->Flags &= ~(STRM_CL_PVD_CHILD | STRM_CL_ITERATE | STRM_CL_REOPEN);
    // When there is no retry, the result and properties are released only after Stopped, so that
    // slot can still read them with StrmClientGetResult. On a retry they stay until StrmClientOpen
    // starts the next cycle.
    if (!c->ClassOps->MayRetry(c)) {
      UnlinkTransport(c);
      if (c->Flags & STRM_CL_RUNNING) Stopped(c);
      ClearResult(c);
      Release(&c->PropsMess);
    } else if (c->Flags & (STRM_CL_PVD_ERROR | STRM_CL_REALLOC)) {
      UnlinkTransport(c);
    }
  } else if (c->Flags & STRM_CL_RUNNING) {
    Stopped(c);
  }
  c->Flags &= ~STRM_CL_ITERATE_END;
  // Read afresh because the slots called above may have stopped or restarted the client.
  if (!(c->Flags & STRM_CL_OPEN)) return;
  Reopen(c);
}

// ---- messages from the resource manager ----

void OnPropose(StrmClient* c, KerMess* m) {
  auto* it = static_cast<CDRI3_S_RM_ITERATOR*>(
      StrmMessFindSized(m, CDRI3_IE_RM_ITERATOR, sizeof(CDRI3_S_RM_ITERATOR)));
  // Drops answers to an earlier iteration and those that arrive after the cycle has ended.
  if (!it || it->Iteration != c->Iteration || !(c->Flags & STRM_CL_ITERATE)) return;
  bool any = KerMessFindIe(m, CDRI3_IE_RESOURCE_ENV) != nullptr;
  // A message without resources ends the manager's iteration, so EndRmIteration must not send an
  // end request for it.
  if (!any) c->Flags &= ~STRM_CL_ITERATE_RM;
  uint32_t need = STRM_CL_ITERATE_RM | STRM_CL_RUN;
  if (!any || (c->Flags & need) != need || (c->Flags & STRM_CL_REALLOC)) {
    // With suppression and three allocation attempts, empty answers one and two record nothing, so
    // Error is not called; on the third, 3 < 3 is false and the failure is recorded.
    bool suppress = (c->SetupFlags & STRM_CL_SETUP_SUPPRESS_ALLOC_ERROR) && c->AllocCount < c->AllocAttempts;
    if (!suppress) Record(c, CDRI3_E_RESULT_TRANS_RESOURCE_NOT_FOUND);
    ClosePath(c);
    return;
  }
  // Counts once for the whole proposal message: working through its resources one after another
  // uses a single open attempt.
  ++c->OpenCount;
  KerMessAddRef(m);
  Release(&c->Proposals);
  c->Proposals = m;
  c->Proposal = KerMessFindIe(m, CDRI3_IE_RESOURCE_ENV);
  if (c->Flags & STRM_CL_OPEN) OpenNextProposal(c, true);
}

void OnCancel(StrmClient* c, KerMess* m) {
  auto* it = static_cast<CDRI3_S_RM_ITERATOR*>(
      StrmMessFindSized(m, CDRI3_IE_RM_ITERATOR, sizeof(CDRI3_S_RM_ITERATOR)));
  void* env = KerMessFindIe(m, CDRI3_IE_RESOURCE_ENV);
  // Proposals is empty again once a transport has opened, so a cancellation arriving after that
  // has no effect.
  if (!it || !env || it->Iteration != c->Iteration || !c->Proposals) return;
  int32_t type;
  CDRI_S_ADDR* addr;
  if (!Cdri3ResourceEnvRead(env, &type, &addr) || !addr) return;
  KerMess* p = c->Proposals;
  for (void* e = KerMessFindIe(p, CDRI3_IE_RESOURCE_ENV); e;
       e = KerMessFindNextIe(p, e, CDRI3_IE_RESOURCE_ENV)) {
    int32_t ptype;
    CDRI_S_ADDR* paddr;
    if (!Cdri3ResourceEnvRead(e, &ptype, &paddr) || !paddr || ptype != type || !StrmAddrEqual(paddr, addr))
      continue;
    // Marks the entry as cancelled inside the stored message, where OpenNextProposal skips address
    // type 0. Entries not tried yet need nothing more.
    paddr->Type = 0;
    // The cancelled resource is the one being opened now, so this attempt is dropped and the next
    // proposal tried. The recorded result counts only if no later proposal opens, since OnOpenConf
    // resets it.
    if (e == c->Proposal) {
      Record(c, CDRI3_E_RESULT_TRANS_DESTROY);
      UnlinkTransport(c);
      OpenNextProposal(c, false);
    }
    return;
  }
}

// ---- confirmations from the transport ----

void SendOpenResp(StrmClient* parent, KER_T_HANDLE child, uint32_t result) {
  // Answers a child offer through the parent's transport, naming the child by its handle. The
  // calls here all refuse; an accepted child is answered by the link that StrmClientAcceptChild
  // creates.
  KerMess* m = NewCtrl(parent, KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_OPEN_RESP);
  KerMessAddThreadHandleIe(&m, child);
  CDRI3_S_TRACE_RESULT* r;
  Cdri3MessResultAdd(&m, &r);
  *r = CDRI3_S_TRACE_RESULT{result, uint32_t(parent->Obj.Identity.Type), -1};
  KerMessSendFrom(m, Transport(parent), Own(parent));
}

void OnOpenConf(StrmClient* c, KerMess* m) {
  // A refusal moves on to the next proposal. A child or a reopened transport has no proposals, so
  // OpenNextProposal goes straight to the close path.
  if (StoreResult(c, m)) {
    UnlinkTransport(c);
    OpenNextProposal(c, false);
    return;
  }
  // Forgets failures of proposals tried before this one, so that a later normal close is not
  // reported as an error.
  c->Result = CDRI3_S_TRACE_RESULT{0, 0, -1};
  if (!(c->SetupFlags & STRM_CL_SETUP_EXPLICIT_ENABLE)) c->Flags |= STRM_CL_ENABLE;
  KeepProps(c, m);
  if (!(c->Flags & STRM_CL_PVD_OPEN)) {
    c->Flags |= STRM_CL_PVD_OPEN;
    c->ClassOps->Opened(c);
    if (!(c->Obj.ObjFlags & STRM_OBJ_OPEN)) {
      c->Obj.ObjFlags |= STRM_OBJ_OPEN;
      c->Obj.ClassOps->Configure(&c->Obj, &c->Request);
    }
    StrmClientLinksOpened(&c->Obj, &c->Request);
  }
  // One transport is open, so the manager's iteration ends and the remaining proposals are
  // released.
  EndRmIteration(c);
  // A stop or restart during the open could not send CLOSE_REQ, because StrmClientSendClose needs
  // a confirmed open. It is made good here.
  if (!(c->Flags & STRM_CL_RUN) || (c->Flags & STRM_CL_REALLOC))
    StrmClientSendClose(c);
  else if (c->Flags & STRM_CL_ENABLE)
    StrmClientSendEnable(c);
}

void OnEnableConf(StrmClient* c, KerMess* m) {
  c->Flags &= ~STRM_CL_PVD_ENABLE_REQ;
  KeepProps(c, m);
  if (StoreResult(c, m)) {
    // A client that was stopped has already asked for the close, and CLOSE_CONF runs the close
    // path then.
    if (c->Flags & STRM_CL_RUN) ClosePath(c);
    return;
  }
  if (!(c->Flags & STRM_CL_PVD_ENABLE)) {
    c->Flags |= STRM_CL_PVD_ENABLE;
    c->ClassOps->Enabled(c);
    c->Obj.ClassOps->Enable(&c->Obj);
    StrmClientLinksEnabled(&c->Obj, 1);
  }
  // Catches up with wishes changed while ENABLE_REQ was out. After StrmClientDisable the flag
  // STRM_CL_ENABLE is gone and the transport is disabled now. After a second StrmClientEnable,
  // STRM_CL_REENABLE forces a disable, and OnDisableConf enables again because STRM_CL_ENABLE is
  // still set.
  if (!(c->Flags & STRM_CL_ENABLE) || (c->Flags & STRM_CL_REENABLE)) StrmClientSendDisable(c);
}

void OnDisableConf(StrmClient* c, KerMess* m) {
  c->Flags &= ~STRM_CL_PVD_DISABLE_REQ;
  KeepProps(c, m);
  if (StoreResult(c, m)) {
    if (c->Flags & STRM_CL_RUN) ClosePath(c);
    return;
  }
  Disabled(c);
  if (c->Flags & STRM_CL_ENABLE) StrmClientSendEnable(c);
}

void OnOpenInd(StrmClient* c, KerMess* m) {
  auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_THREAD_HANDLE, 4));
  if (!h) return;
  // A child is taken only while the parent is enabled and still wants to be; one about to be
  // disabled refuses the offer.
  if ((c->Flags & (STRM_CL_PVD_ENABLE | STRM_CL_ENABLE)) != (STRM_CL_PVD_ENABLE | STRM_CL_ENABLE)) {
    SendOpenResp(c, *h, CDRI3_E_RESULT_CHILD_SERVER_NOT_ENABLED);
    return;
  }
  StrmClient* child = c->ClassOps->AcceptChild(c, m);
  // Whoever answers later needs the indication itself, because StrmClientAcceptChild and
  // StrmClientRejectChild read the child's handle from it.
  if (child == STRM_CLIENT_ANSWER_LATER) return;
  if (!child)
    SendOpenResp(c, *h, CDRI3_E_RESULT_CHILD_REJECT);
  else
    StrmClientAcceptChild(c, child, m);
}

int OnUsrCtrl(StrmClient* c, KerMess* m) {
  // The test for 0 matters: without a transport the stored handle is 0 and would match a message
  // that has no sender.
  bool fromTransport = m->SrcHandle != 0 && m->SrcHandle == Transport(c);
  // Timer expiries come from the kernel itself.
  bool fromSelf = m->SrcHandle == Own(c) || m->SrcHandle == KER_OWNER_KERNEL;
  switch (m->Id) {
    case KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_CONF:
      if (c->Flags & STRM_CL_ITERATE) OnOpenConf(c, m);
      break;
    case KER_MESS_ENUM_CDRI3_USR_CTRL_OPEN_IND:
      if (fromTransport) OnOpenInd(c, m);
      break;
    case KER_MESS_ENUM_CDRI3_USR_CTRL_ITERATE_BEGIN_IND:
      if (fromSelf) StrmClientOpen(c);
      break;
    case KER_MESS_ENUM_CDRI3_USR_CTRL_RUN_REQ:
      if (fromSelf) StrmClientStart(c);
      break;
    case KER_MESS_ENUM_CDRI3_USR_CTRL_STOP_REQ:
      if (fromSelf) StrmClientStop(c);
      break;
    default:
      // The remaining messages count only when they come from the linked transport and the open
      // was confirmed.
      if (!fromTransport || !(c->Flags & STRM_CL_PVD_OPEN)) break;
      switch (m->Id) {
        case KER_MESS_ENUM_CDRI3_USR_CTRL_CLOSE_CONF:
          c->Flags &= ~STRM_CL_PVD_CLOSE_REQ;
          KeepProps(c, m);
          StoreResult(c, m);
          ClosePath(c);
          break;
        case KER_MESS_ENUM_CDRI3_USR_CTRL_ENABLE_CONF:
          OnEnableConf(c, m);
          break;
        case KER_MESS_ENUM_CDRI3_USR_CTRL_DISABLE_CONF:
          OnDisableConf(c, m);
          break;
        case KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND:
          KeepProps(c, m);
          StoreResult(c, m);
          if (c->Flags & STRM_CL_RUN) ClosePath(c);
          break;
        case KER_MESS_ENUM_CDRI3_USR_CTRL_CONTROL_IND:
          c->ClassOps->Control(c, m);
          break;
        default:
          break;
      }
  }
  return 0;
}

// ---- kernel callbacks ----

void Teardown(StrmClient* c) {
  // The object is destroyed last, because breaking links and ending the iteration still send from
  // its handle. No class slot is called from here directly.
  UnlinkTransport(c);
  Release(&c->Request);
  ++c->Iteration;
  EndRmIteration(c);
  ClearResult(c);
  Release(&c->PropsMess);
  Release(&c->Template);
  RetryTimerDestroy(c);
  StrmObjDestroy(&c->Obj);
}

void SchedDestroy(void* context) {
  StrmClient* c = ClientOf(context);
  // A class whose Destroy slot returns 0 takes over the rest and must call StrmClientTeardown
  // itself.
  if (c->ClassOps->Destroy(c)) Teardown(c);
}

int SchedMessage(void* context, KerMess* m) {
  StrmClient* c = ClientOf(context);
  // A client without a kernel handle takes no more messages.
  if (!Own(c)) return 0;
  if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL || m->Group == KER_MESS_GROUP_CDRI3_RM) {
    if (!StrmMessCheck(m)) return 0;  // a malformed payload is never walked
    if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL)
      OnUsrCtrl(c, m);
    else if (m->Id == KER_MESS_ENUM_CDRI3_RM_ITERATE_PROPOSE_IND && m->SrcHandle == c->RmHandle)
      OnPropose(c, m);
    else if (m->Id == KER_MESS_ENUM_CDRI3_RM_ITERATE_CANCEL_IND && m->SrcHandle == c->RmHandle)
      OnCancel(c, m);
  }
  // The class sees control messages too, after the client has acted on them. The client is used
  // again here, so a slot called by the handlers above must not free it.
  return c->ClassOps->Message(c, m);
}

int SchedLinkUp(void* context, const KerLinkInfo* info, void** user) {
  StrmClient* c = ClientOf(context);
  // Link kinds from STRM_LINK_CLASS up belong to the class; those below are the transport link
  // handled here.
  if (info->PeerKind >= STRM_LINK_CLASS) return c->ClassOps->LinkUp(c, info, user);
  int result = -1;
  uint32_t ref = 0;
  if (info->PeerKind == STRM_LINK_USR && info->UserLen >= 4) memcpy(&ref, info->UserData, 4);
  // Accepts the link only if it brings back the number of the latest open, and only during a cycle
  // or for an accepted child. Any other link gets -1.
  if (info->PeerKind == STRM_LINK_USR && info->UserLen >= 4 && ref == c->LinkRef &&
      (c->Flags & (STRM_CL_ITERATE | STRM_CL_PVD_CHILD))) {
    c->Obj.Identity.Handle = info->Peer;
    result = 0;
  }
  StrmTraceAttach(c->Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_USR_MSG], info->Peer, info->PeerKind, 0, result,
                  0);
  // For an accepted child the link is the signal to start. The transport handle is already set, so
  // StrmClientOpen sends OPEN_REQ to it directly.
  if (result == 0 && (c->Flags & STRM_CL_PVD_CHILD)) {
    if (c->RetryDelay == -1)
      StrmClientStart(c);
    else
      StrmClientStartDelayed(c, c->RetryDelay);
  }
  return result;
}

void SchedLinkDown(void* context, KER_T_HANDLE peer, int32_t kind, void* user) {
  StrmClient* c = ClientOf(context);
  if (kind >= STRM_LINK_CLASS) {
    c->ClassOps->LinkDown(c, peer, kind, user);
    return;
  }
  StrmTraceAttach(c->Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_USR_MSG], peer, kind, 0, 0, 1);
  if (kind != STRM_LINK_USR || peer != Transport(c) || !Own(c)) return;
  // Cleared before the close path, so that Reopen does not treat the lost transport as still
  // linked.
  c->Obj.Identity.Handle = 0;
  // STRM_CL_PVD_OPEN_REQ is still set once open, so losing the link at any time before CLOSE_REQ
  // counts as an error; after CLOSE_REQ it is an ordinary close.
  if ((c->Flags & STRM_CL_PVD_OPEN_REQ) && c->Result.Id == 0) Record(c, CDRI3_E_RESULT_TRANS_DESTROY);
  ClosePath(c);
}

const KerSchedObjectOps g_clientSchedOps{SchedDestroy, SchedMessage, SchedLinkUp, SchedLinkDown};

}  // namespace

// ---- descriptors ----

void StrmClientOpsDefaults(StrmClientOps* o) {
  o->Destroy = OpsOne;
  o->Message = OpsMessZero;
  o->LinkUp = OpsLinkUpZero;
  o->LinkDown = OpsLinkDownZero;
  o->BuildRequest = BuildFromTemplate;
  o->MayRetry = StrmClientMayRetry;
  o->Error = o->Stopped = o->Opened = o->Closed = o->Enabled = o->Disabled = OpsZero;
  o->Control = OpsMessZero;
  o->AcceptChild = OpsRejectChild;
}

// Sets one allocation and one open attempt, and a delay of 1000 ms. The name is taken from the
// calling object and is not sent to providers until one of the name setters runs. The ops table is
// kept by pointer and must outlive the client.
void StrmClientDescInit(StrmClientDesc* d, void* owner, const StrmClientOps* ops, KER_T_HANDLE rm) {
  KerOnceInit(&g_clientObjOnce, FillClientObjOps, &g_clientObjOps);
  StrmObjDescInit(&d->Obj, owner, &g_clientObjOps);
  d->Obj.SchedOps = &g_clientSchedOps;
  d->Obj.Flags = STRM_OBJ_F_OWN_QUEUE;
  d->Obj.OwnerHandle = KerGetCurrentHandle();
  if (!KerHandleGetName(d->Obj.OwnerHandle, d->Obj.Name))
    KerStrCopy(d->Obj.Name, "Unknown", sizeof d->Obj.Name);
  d->ClassOps = ops;
  d->SetupFlags = 0;
  d->AllocAttempts = 1;
  d->OpenAttempts = 1;
  d->Delay = -1;
  d->RmHandle = rm;
}

void StrmClientDescSetName(StrmClientDesc* d, const char* name) {
  KerStrCopy(d->Obj.Name, name, sizeof d->Obj.Name);
  d->SetupFlags |= STRM_CL_SETUP_SHARE_HANDLE_NAME;
}

void StrmClientDescSetNameFormat(StrmClientDesc* d, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // With a size of 63 at most 62 characters are kept, and the text is still terminated.
  vsnprintf(d->Obj.Name, 63, format, args);
  va_end(args);
  d->SetupFlags |= STRM_CL_SETUP_SHARE_HANDLE_NAME;
}

// These ids are defaults: StrmClientOpen replaces the whole trace descriptor when the request
// carries its own.
void StrmClientDescTraceCtrlSet(StrmClientDesc* d, uint16_t traceId) {
  d->Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_USR_MSG] = traceId;
  d->Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_RX_MSG] = traceId;
  d->Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_TX_MSG] = traceId;
}

void StrmClientDescTraceDataSet(StrmClientDesc* d, uint16_t traceId) {
  d->Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_RX_DATA_MSG] = traceId;
  d->Obj.TraceDesc.Ids[CDRI_E_TRACE_OBJECT_TX_DATA_MSG] = traceId;
}

// Puts the client into the idle state without starting it; the class may store its template before
// StrmClientStart. Returns what StrmObjCreate returns, 0 when the kernel refused the object.
KER_T_HANDLE StrmClientInit(StrmClient* c, const StrmClientDesc* d) {
  c->ClassOps = d->ClassOps;
  c->SetupFlags = d->SetupFlags;
  c->AllocAttempts = d->AllocAttempts;
  c->OpenAttempts = d->OpenAttempts;
  c->Delay = d->Delay;
  memset(c->Name, 0, sizeof c->Name);
  if (d->SetupFlags & STRM_CL_SETUP_SHARE_HANDLE_NAME) KerStrCopy(c->Name, d->Obj.Name, sizeof c->Name);
  c->RmHandle = d->RmHandle;
  c->RetryTimer = nullptr;
  c->AllocCount = c->OpenCount = 0;
  c->RetryDelay = -1;
  c->LinkRef = c->Iteration = c->Flags = 0;
  c->Request = c->Template = c->Proposals = c->ResultMess = c->PropsMess = nullptr;
  c->Proposal = nullptr;
  c->Result = CDRI3_S_TRACE_RESULT{0, 0, -1};
  KER_T_HANDLE h = StrmObjCreate(&c->Obj, &d->Obj);
  c->Obj.ObjFlags |= STRM_OBJ_CLIENT;
  // 0 stands for no transport. It is set after StrmObjCreate, which initialises the object and its
  // identity.
  c->Obj.Identity.Handle = 0;
  return h;
}

// ---- operations ----

void StrmClientOpen(StrmClient* c) {
  // Starts nothing during a cycle or inside the close path, so a stray retry message does no harm.
  // An accepted child needs a resource manager handle here too, although it does not ask the
  // manager.
  if (!c->RmHandle || (c->Flags & (STRM_CL_ITERATE | STRM_CL_ITERATE_END)) || !(c->Flags & STRM_CL_OPEN))
    return;
  RetryTimerDestroy(c);
  ClearResult(c);
  Release(&c->PropsMess);
  Release(&c->Request);
  ++c->Iteration;
  c->Flags |= STRM_CL_ITERATE;
  c->RetryDelay = -1;
  c->ClassOps->BuildRequest(c, &c->Request);
  // The class may have stopped the client from its BuildRequest slot, in which case the close path
  // has already ended this cycle.
  if (!(c->Flags & STRM_CL_ITERATE)) return;
  int32_t type = StrmReqType(&c->Request);
  c->Obj.Identity.Type = type;
  c->Obj.Type = type;
  if (type == 0) {
    // Counts as an open attempt, so that a client without a usable request runs into its limit
    // instead of retrying forever.
    ++c->OpenCount;
    Record(c, CDRI3_E_RESULT_CONFIG_NOT_SET);
    ClosePath(c);
    return;
  }
  if (Transport(c)) {
    ++c->OpenCount;
    SendOpenReq(c, Transport(c), nullptr);
    return;
  }
  ++c->AllocCount;
  // The new allocation fulfils a wanted reallocation, so the flag must go before OnPropose would
  // turn the answer away.
  c->Flags = (c->Flags & ~STRM_CL_REALLOC) | STRM_CL_ITERATE_RM;
  if (CDRI_S_TRACE_DESC* desc = StrmReqFindTraceDesc(&c->Request)) c->Obj.TraceDesc = *desc;
  // This is the number the manager has to return. On the first open after StrmClientInit the cycle
  // start made it 1 and this makes it 2, so only proposals carrying 2 are used.
  ++c->Iteration;
  KerMess* m = NewCtrl(c, KER_MESS_GROUP_CDRI3_RM, KER_MESS_ENUM_CDRI3_RM_ITERATE_BEGIN_REQ, 128);
  uint32_t flags = 0;
  StrmMessFindU32(c->Request, CDRI3_IE_RM_ITERATION_FLAGS, &flags);
  CDRI3_S_RM_ITERATOR it{uint32_t(type), flags, c->Iteration};
  KerMessAddIe(&m, &it, CDRI3_IE_RM_ITERATOR, sizeof it);
  uint32_t owner = 0;
  StrmMessFindU32(c->Request, IE_THREAD_HANDLE, &owner);
  KerMessAddThreadHandleIe(&m, KER_T_HANDLE(owner));
  if (CDRI_S_ADDR* a = StrmReqFindAddr(&c->Request))
    if (StrmAddrFieldValid(a)) KerMessAddIe(&m, a, CDRI3_IE_ADDR, StrmAddrBytes(a));
  KerMessSendFrom(m, c->RmHandle, Own(c));
}

void StrmClientStart(StrmClient* c) {
  // Runs before the check for a running client, so a repeated start gives it its full number of
  // attempts again.
  c->AllocCount = c->OpenCount = 0;
  if (c->Flags & STRM_CL_RUN) return;
  c->Flags |= STRM_CL_RUN | STRM_CL_RUNNING;
  if (!(c->SetupFlags & STRM_CL_SETUP_EXPLICIT_OPEN)) c->Flags |= STRM_CL_OPEN;
  // An older cycle is still winding down. The flag makes it close its transport and then lets
  // Reopen begin a new one; the StrmClientOpen below has no effect in that case.
  if (c->Flags & (STRM_CL_ITERATE | STRM_CL_ITERATE_END)) c->Flags |= STRM_CL_REALLOC;
  StrmClientOpen(c);
}

void StrmClientStartDelayed(StrmClient* c, int32_t delay) {
  c->AllocCount = c->OpenCount = 0;
  if (c->Flags & STRM_CL_RUN) return;
  c->Flags |= STRM_CL_RUN | STRM_CL_RUNNING;
  if (!(c->SetupFlags & STRM_CL_SETUP_EXPLICIT_OPEN)) c->Flags |= STRM_CL_OPEN;
  if (delay == -1) delay = c->Delay;
  // Remembered for Reopen in case an older cycle must finish first. With a configured Delay of
  // 250, a call with -1 waits 250 ms.
  c->RetryDelay = delay;
  if (c->Flags & (STRM_CL_ITERATE | STRM_CL_ITERATE_END))
    c->Flags |= STRM_CL_REALLOC;
  else
    RetryTimerArm(c, delay);
}

void StrmClientStop(StrmClient* c) {
  if (!(c->Flags & STRM_CL_RUN)) return;
  c->RetryDelay = -1;
  c->Flags &= ~(STRM_CL_RUN | STRM_CL_OPEN | STRM_CL_ENABLE);
  // Makes OnPropose and OnOpenConf abandon the cycle if their message is still to come.
  if (c->Flags & STRM_CL_ITERATE) c->Flags |= STRM_CL_REALLOC;
  // An open transport also lands here, since its open request flag stays set. The stop then
  // finishes with a later message, through CLOSE_CONF or the pending OPEN_CONF. Otherwise the
  // close path runs now, and Stopped may be called before this method returns.
  if (c->Flags &
      (STRM_CL_PVD_OPEN_REQ | STRM_CL_PVD_CLOSE_REQ | STRM_CL_PVD_ENABLE_REQ | STRM_CL_PVD_DISABLE_REQ)) {
    StrmClientSendClose(c);
  } else {
    RetryTimerDestroy(c);
    ClosePath(c);
  }
}

void StrmClientClose(StrmClient* c) {
  if ((c->Flags & (STRM_CL_RUN | STRM_CL_OPEN)) != (STRM_CL_RUN | STRM_CL_OPEN)) return;
  RetryTimerDestroy(c);
  StrmClientSendClose(c);
  // The client keeps running but loses the wish to be open, so the close path ends without Reopen.
  c->Flags &= ~(STRM_CL_OPEN | STRM_CL_REOPEN | STRM_CL_ENABLE);
}

void StrmClientEnable(StrmClient* c) {
  if (!(c->Flags & STRM_CL_RUN)) return;
  c->Flags |= STRM_CL_ENABLE;
  if (!(c->Flags & STRM_CL_PVD_OPEN)) return;
  if (c->Flags & STRM_CL_PVD_ENABLE_REQ) c->Flags |= STRM_CL_REENABLE;
  StrmClientSendEnable(c);
}

void StrmClientDisable(StrmClient* c) {
  if (!(c->Flags & STRM_CL_RUN)) return;
  c->Flags &= ~STRM_CL_ENABLE;
  if (c->Flags & STRM_CL_PVD_OPEN) StrmClientSendDisable(c);
}

namespace {
// Drops transport, iteration, results and timer without calling Error, Closed or Stopped, unlike
// ClosePath.
void ResetState(StrmClient* c) {
  UnlinkTransport(c);
  Release(&c->Request);
  ++c->Iteration;
  EndRmIteration(c);
  c->Flags &= ~STRM_CL_PVD_ERROR;
  ClearResult(c);
  Release(&c->PropsMess);
  c->Flags &= kKeptOnStop;
  RetryTimerDestroy(c);
}
}  // namespace

void StrmClientReset(StrmClient* c) {
  ResetState(c);
  // The owner may free the client next: neither the retry timer nor the kernel's callbacks may reach
  // it afterwards.
  KerSchedObjectForgetContext(Own(c));
  StrmObjSchedRelease(&c->Obj);
}

void StrmClientDetach(StrmClient* c) {
  ResetState(c);
  StrmObjSchedRelease(&c->Obj);
}

// Returns 1 only when the request was sent. Only one request may be out at a time; if something
// else is pending, the confirmation handlers look at the wanted state and send what is due.
int StrmClientSendEnable(StrmClient* c) {
  uint32_t busy =
      STRM_CL_PVD_ENABLE | STRM_CL_PVD_CLOSE_REQ | STRM_CL_PVD_ENABLE_REQ | STRM_CL_PVD_DISABLE_REQ;
  if (!(c->Flags & STRM_CL_PVD_OPEN) || !Transport(c) || (c->Flags & busy)) return 0;
  c->Flags = (c->Flags & ~STRM_CL_REENABLE) | STRM_CL_PVD_ENABLE_REQ;
  SendToTransport(c, KER_MESS_ENUM_CDRI3_PVD_CTRL_ENABLE_REQ);
  return 1;
}

int StrmClientSendDisable(StrmClient* c) {
  uint32_t busy = STRM_CL_PVD_CLOSE_REQ | STRM_CL_PVD_ENABLE_REQ | STRM_CL_PVD_DISABLE_REQ;
  if (!(c->Flags & STRM_CL_PVD_ENABLE) || !Transport(c) || (c->Flags & busy)) return 0;
  c->Flags |= STRM_CL_PVD_DISABLE_REQ;
  SendToTransport(c, KER_MESS_ENUM_CDRI3_PVD_CTRL_DISABLE_REQ);
  return 1;
}

int StrmClientSendClose(StrmClient* c) {
  // Both bits are needed: the open must be confirmed and no close sent since. Clearing the open
  // request bit here makes a second call return 0.
  uint32_t need = STRM_CL_PVD_OPEN | STRM_CL_PVD_OPEN_REQ;
  if ((c->Flags & need) != need || !Transport(c)) return 0;
  c->Flags = (c->Flags & ~(STRM_CL_PVD_OPEN_REQ | STRM_CL_PVD_ENABLE_REQ | STRM_CL_PVD_DISABLE_REQ)) |
             STRM_CL_PVD_CLOSE_REQ;
  SendToTransport(c, KER_MESS_ENUM_CDRI3_PVD_CTRL_CLOSE_REQ);
  return 1;
}

void StrmClientStopHard(StrmClient* c) {
  // With RUN cleared, StrmClientMayRetry refuses a retry, so the client ends up stopped inside
  // this call.
  c->Flags &= ~(STRM_CL_RUN | STRM_CL_OPEN | STRM_CL_ENABLE);
  c->RetryDelay = -1;
  RetryTimerDestroy(c);
  UnlinkTransport(c);  // the link breaks without CLOSE_REQ
  ClosePath(c);
}

void StrmClientTeardown(StrmClient* c) {
  Teardown(c);
}

// Takes over the message in either case: it is sent, or released when no transport is linked.
void StrmClientSendToProvider(StrmClient* c, KerMess* m) {
  if (!Transport(c)) {
    KerMessRelease(m);
    return;
  }
  KerMessSendFrom(m, Transport(c), Own(c));
}

KerMess* StrmClientNewMediaRunReq(StrmClient* c) {
  KerMess* m = NewCtrl(c, KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ);
  CDRI3_S_MEDIA_CTRL_COMMAND cmd{MEDIA_E_CTRL_COMMAND_RUN, 0};
  KerMessAddIe(&m, &cmd, CDRI3_IE_MEDIA_CTRL_COMMAND, sizeof cmd);
  return m;
}

void* StrmClientGetResult(StrmClient* c, CDRI3_S_TRACE_RESULT** out) {
  CDRI3_S_TRACE_RESULT* r = nullptr;
  void* env = c->ResultMess ? Cdri3MessResultGet(c->ResultMess, &r) : nullptr;
  if (env && r) {
    // The first recorded result wins over the one in the kept message, so both tell the same
    // story.
    if (c->Result.Id) *r = c->Result;
    *out = r;
    return env;
  }
  *out = nullptr;
  if (!c->Result.Id) return nullptr;
  // A result recorded by the client itself has no message, so one is built to hold it. The
  // returned pointers last until ResultMess is released, at the latest with the next
  // StrmClientOpen.
  Release(&c->ResultMess);
  KerMess* m = NewCtrl(c, KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_ERROR_IND);
  env = Cdri3MessResultAdd(&m, out);
  **out = c->Result;
  c->ResultMess = m;
  return env;
}

void* StrmClientFindPropsEnv(StrmClient* c) {
  // The pointer lies inside PropsMess and is good only until the next message with properties
  // replaces it.
  return c->PropsMess ? KerMessFindIe(c->PropsMess, CDRI3_IE_PROPS_ENV) : nullptr;
}

void* StrmClientFindProp(StrmClient* c, int32_t id) {
  return Cdri3MessPropsFind(c->PropsMess, id);
}

int StrmClientAcceptChild(StrmClient* parent, StrmClient* child, KerMess* ind) {
  auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(ind, IE_THREAD_HANDLE, 4));
  if (!h) return 0;
  // The number travels as the link's user data and must equal the child's own when SchedLinkUp
  // checks it. STRM_CL_PVD_CHILD lets that link in although the child has no cycle yet.
  ++child->LinkRef;
  child->Flags |= STRM_CL_PVD_CHILD;
  child->RmHandle = parent->RmHandle;
  if (KerMessFindIe(ind, CDRI3_IE_PROPS_ENV)) {
    KerMessAddRef(ind);
    Release(&child->PropsMess);
    child->PropsMess = ind;
  }
  KerLinkEnd self, transport;
  KerLinkEndInit(&self, Own(child));
  self.Kind = STRM_LINK_PVD;
  KerLinkEndInit(&transport, *h);
  transport.Kind = STRM_LINK_USR;
  transport.UserData = &child->LinkRef;
  transport.UserLen = 4;
  // On success nothing more is sent here; the child starts when its link comes up.
  if (KerLinkCreate(&self, &transport, nullptr)) return 1;
  SendOpenResp(parent, *h, CDRI3_E_RESULT_CHILD_ATTACH_ERROR);
  Record(child, CDRI3_E_RESULT_CHILD_ATTACH_ERROR);
  if (!(child->Flags & STRM_CL_PVD_ERROR)) {
    child->Flags |= STRM_CL_PVD_ERROR;
    child->ClassOps->Error(child);
  }
  // Called directly because the child has not started, so ClosePath would not report the stop.
  child->ClassOps->Stopped(child);
  return 0;
}

void StrmClientRejectChild(StrmClient* parent, KerMess* ind) {
  if (auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(ind, IE_THREAD_HANDLE, 4)))
    SendOpenResp(parent, *h, CDRI3_E_RESULT_CHILD_REJECT);
}

int StrmClientMayRetry(StrmClient* c) {
  // The open limit applies to each kind of retry. With one open attempt, a single failed open or a
  // finished session ends the client.
  if (!(c->Flags & STRM_CL_RUN) || c->OpenCount >= c->OpenAttempts) return 0;
  // The allocation limit matters only when a new transport must be found. With three allocation
  // attempts and one open attempt, empty answers leave OpenCount at 0, so the client asks again
  // after the first and second and gives up after the third.
  if (!Transport(c) && c->AllocCount >= c->AllocAttempts &&
      (c->Flags & (STRM_CL_PVD_ERROR | STRM_CL_REALLOC)))
    return 0;
  return 1;
}
