// Client pools: members, milestones, group stop on error and pass retries.
#include "zrlib/bus/strm/StrmPool.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmInternal.h"

// Header of one allocation that also holds the slots behind it. It is counted separately from the
// pool because members may still deliver their destroy event after the pool has gone; the last
// reference frees header and slots together.
struct StrmPoolSlotArray {
  StrmClientPool* Pool;  // null once the pool was destroyed
  uint32_t RefCount;     // the pool's and one per initialised member
};
static_assert(sizeof(StrmPoolSlotArray) == 16);

namespace {

// Rounds the slot size up to a multiple of 16, so that with the 16-byte header each slot keeps the
// alignment of the allocation: a slot of 100 bytes would take (100 + 15) & ~15 = 112.
constexpr size_t kSlotStride = (sizeof(StrmPoolSlot) + 15) & ~size_t(15);

StrmPoolSlot* SlotAt(StrmPoolSlotArray* a, uint32_t i) {
  return reinterpret_cast<StrmPoolSlot*>(reinterpret_cast<uint8_t*>(a + 1) + size_t(i) * kSlotStride);
}

// May free the array and with it each slot in it, so a caller must not touch its slot after giving
// up that slot's reference.
void Unref(StrmPoolSlotArray* a) {
  if (--a->RefCount == 0) free(a);
}

StrmPoolSlot* SlotOf(StrmClient* c) {
  return reinterpret_cast<StrmPoolSlot*>(c);  // the client is the slot's first member
}
// The owner is the slot array, set by StrmClientPoolSlotInit, and not the pool. It is null in a
// slot that was not initialised, since the array starts zeroed.
StrmPoolSlotArray* ArrayOf(StrmPoolSlot* s) {
  return static_cast<StrmPoolSlotArray*>(s->Client.Obj.Owner);
}

// Watches for the pool's destruction during calls out (see the header).
class Guard {
 public:
  // Guards nest like a stack: the innermost one is registered in ResultSlot and remembers the one
  // before it. StrmClientPoolDestroy increments only the registered counter, and each destructor
  // passes the count outward. With two guards, a destroy sets the inner gone_ to 1, and the inner
  // destructor makes the outer one 1 as well.
  explicit Guard(StrmClientPool* p) : pool_(p), outer_(p->ResultSlot) { p->ResultSlot = &gone_; }
  ~Guard() {
    // Once the pool is gone pool_ may dangle, so only the outer guard's counter is touched; the
    // old slot is put back only in a living pool.
    if (gone_) {
      if (outer_) *outer_ += gone_;
    } else {
      pool_->ResultSlot = outer_;
    }
  }
  bool Gone() const { return gone_ != 0; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  StrmClientPool* pool_;
  int* outer_;
  int gone_ = 0;
};

// ---- defaults ----
int PoolZero(StrmClientPool*) {
  return 0;
}
int MemberZero(StrmPoolSlot*) {
  return 0;
}
int MemberMessZero(StrmPoolSlot*, KerMess*) {
  return 0;
}
int MemberBuildZero(StrmPoolSlot*, KerMess**) {
  return 0;
}
StrmClient* MemberRejectChild(StrmPoolSlot*, KerMess*) {
  return nullptr;
}
const StrmClientPoolOps kPoolDefaults{PoolZero, PoolZero, PoolZero, PoolZero, MemberZero};
const StrmPoolMemberHooks kHookDefaults{MemberMessZero, MemberZero, MemberBuildZero, MemberZero, MemberZero,
                                        MemberZero,     MemberZero, MemberZero,      MemberMessZero,
                                        MemberRejectChild};

bool InActiveList(StrmClientPool* p, StrmPoolSlot* s) {
  return s->Node.list == &p->ActiveList;
}
bool Counted(StrmPoolSlot* s) {
  return s->MemberFlags & STRM_POOL_MEMBER_COUNTED;
}
// A restart waiting for the old pass to end, or an error that is stopping the group, holds back
// new starts just as a stopped pool does.
bool RunningForCounted(StrmClientPool* p) {
  return (p->Flags & (STRM_POOL_STARTED | STRM_POOL_RESTART | STRM_POOL_ERROR)) == STRM_POOL_STARTED;
}
// Enabled with no close, enable or disable request under way. An outstanding open request is
// masked out of the test and does not matter.
bool EnabledSettled(StrmClient* c) {
  constexpr uint32_t outstanding =
      STRM_CL_PVD_OPEN_REQ | STRM_CL_PVD_CLOSE_REQ | STRM_CL_PVD_ENABLE_REQ | STRM_CL_PVD_DISABLE_REQ;
  return (c->Flags & STRM_CL_PVD_ENABLE) && !(c->Flags & (outstanding & ~STRM_CL_PVD_OPEN_REQ));
}

// The active members in order, robust against members leaving while it runs.
template <typename Fn>
bool ForEachActive(StrmClientPool* p, Guard& g, Fn fn) {
  // The next node is read before the call because fn may unlink the current one. If the next node
  // itself left the active list, the walk ends early and still returns true; false means that the
  // pool was destroyed.
  for (KerListNode* n = p->ActiveList.first; n;) {
    KerListNode* next = n->next;
    fn(static_cast<StrmPoolSlot*>(n->item));
    if (g.Gone()) return false;
    if (next && next->list != &p->ActiveList) break;  // the list changed under us
    n = next;
  }
  return true;
}

bool PassEnd(StrmClientPool* p, Guard& g);
bool OpenMembers(StrmClientPool* p, Guard& g);
int StartInner(StrmClientPool* p, Guard& g);

// Sets a member up for one run, once until PREPARED is cleared again. PREPARED on a counted member
// means that it has its share in StartedCount, which RemoveActive and MemberStopped rely on when
// they take it back.
void Prepare(StrmClientPool* p, StrmPoolSlot* s) {
  if (s->MemberFlags & STRM_POOL_MEMBER_PREPARED) return;
  s->MemberFlags |= STRM_POOL_MEMBER_PREPARED;
  StrmClient* c = &s->Client;
  c->AllocAttempts = 1;
  c->OpenAttempts = 1;
  c->Delay = -1;
  // Allocation retries by the member itself need both more than one attempt and a delay; otherwise
  // it gets a single attempt and errors are not suppressed here.
  if (p->MemberAllocAttempts > 1 && p->RetryDelay != -1) {
    c->SetupFlags |= STRM_CL_SETUP_SUPPRESS_ALLOC_ERROR;
    c->AllocAttempts = p->MemberAllocAttempts;
    c->Delay = p->RetryDelay;
  }
  c->SetupFlags &= ~STRM_CL_SETUP_EXPLICIT_ENABLE;
  if (Counted(s)) {
    // A counted member that starts before the group is open must wait for AllOpenedCheck to enable
    // it. One that joins after that milestone would wait for an enable that does not come again in
    // this pass, so it goes without the flag.
    if (!(p->Flags & STRM_POOL_ALL_OPENED)) c->SetupFlags |= STRM_CL_SETUP_EXPLICIT_ENABLE;
    ++p->StartedCount;
  }
  c->RmHandle = p->RmHandle;
}

void StartClient(StrmClientPool* p, StrmClient* c) {
  if (p->StartDelay == 0)
    StrmClientStart(c);
  else
    StrmClientStartDelayed(c, p->StartDelay);  // -1 takes the member's Delay
}

// Returns false only when the pool was destroyed during the start. A member that may not start yet
// gives true and is left for OpenMembers.
bool StartMember(StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
  if (Counted(s) && !RunningForCounted(p)) return true;
  if (s->MemberFlags & STRM_POOL_MEMBER_PREPARED) return true;
  Prepare(p, s);
  StartClient(p, &s->Client);
  return !g.Gone();
}

bool AllOpenedCheck(StrmClientPool* p, Guard& g) {
  constexpr uint32_t mask = STRM_POOL_STARTED | STRM_POOL_RESTART | STRM_POOL_ALL_OPENED | STRM_POOL_ERROR;
  // Also passes with no active members, as 0 < 0 is false. With 3 active and 2 open it returns
  // here; the third open goes on. ALL_OPENED in the mask keeps the milestone to once per pass.
  if (p->OpenCount < int32_t(p->ActiveCount) || (p->Flags & mask) != STRM_POOL_STARTED) return true;
  // Set before the callback, so that a check made from within it does not announce the milestone
  // again.
  p->Flags |= STRM_POOL_ALL_OPENED;
  p->PoolOps->AllOpened(p);
  if (g.Gone()) return false;
  return ForEachActive(p, g, [](StrmPoolSlot* s) {
    if (s->Client.Flags & STRM_CL_RUN) StrmClientEnable(&s->Client);
  });
}

bool AllEnabledCheck(StrmClientPool* p, Guard& g) {
  constexpr uint32_t mask = STRM_POOL_STARTED | STRM_POOL_RESTART | STRM_POOL_ALL_ENABLED | STRM_POOL_ERROR;
  if (p->EnabledCount < int32_t(p->ActiveCount) || (p->Flags & mask) != STRM_POOL_STARTED) return true;
  p->Flags |= STRM_POOL_ALL_ENABLED;
  p->PoolOps->AllEnabled(p);
  return !g.Gone();
}

// Takes a member out of the active list with its share of the counts.
bool RemoveActive(StrmClientPool* p, StrmPoolSlot* s) {
  // Only a member in the active list has a share in the counts, so a second call for the same
  // member changes nothing and returns false.
  if (!InActiveList(p, s)) return false;
  KerListRemove(&s->Node);
  // Without this, the close, disable and stop events that may still follow would lower the counts
  // a second time.
  s->MemberFlags &= ~STRM_POOL_MEMBER_COUNTED;
  --p->ActiveCount;
  // An active member that was not prepared is in ActiveCount alone; the other three counts are
  // lowered just for what this member had reached.
  if (s->MemberFlags & STRM_POOL_MEMBER_PREPARED) {
    if (EnabledSettled(&s->Client)) --p->EnabledCount;
    if (s->Client.Flags & STRM_CL_PVD_OPEN) --p->OpenCount;
    --p->StartedCount;
  }
  return true;
}

// A member that is gone (destroyed, or reset by the pool): out of the active list; a RESET member
// back to the idle list. Returns false when the pool went meanwhile.
bool MemberGone(StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
  bool removed = RemoveActive(p, s);
  if (s->MemberFlags & STRM_POOL_MEMBER_RESET) {
    if (s->Node.list) KerListRemove(&s->Node);
    KerListPushBack(&p->IdleList, &s->Node);
    s->MemberFlags &= ~STRM_POOL_MEMBER_PREPARED;
    s->Hooks.Stopped(s);
    if (g.Gone()) return false;
  }
  // The last started member to leave ends the pass here, since a member no longer counted does not
  // do so through MemberStopped.
  if (removed && p->StartedCount <= 0) return PassEnd(p, g);
  return true;
}

// Resets a RESET member for the pool: it gets no further client events, so its bookkeeping and
// its reference to the slot array end here.
bool ResetMember(StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
  StrmPoolSlotArray* a = ArrayOf(s);
  // Without a handle nothing is reset and the member stays in its list; StrmClientPoolProcess
  // removes it itself in that case.
  if (!s->Client.Obj.Handle) return true;
  StrmClientReset(&s->Client);  // no destroy event follows
  Unref(a);
  return MemberGone(p, s, g);
}

// Asks running members to stop and returns before they necessarily have; the pass ends when
// StartedCount falls to zero in MemberStopped or MemberGone. Returns false once the pool is
// destroyed.
bool StopActiveMembers(StrmClientPool* p, Guard& g) {
  bool alive = true;
  return ForEachActive(p, g, [&](StrmPoolSlot* s) {
           if (!alive) return;
           if (s->MemberFlags & STRM_POOL_MEMBER_RESET)
             alive = ResetMember(p, s, g);
           else if (s->Client.Flags & STRM_CL_RUN)
             StrmClientStop(&s->Client);
         }) &&
         alive && !g.Gone();
}

bool OpenMembers(StrmClientPool* p, Guard& g) {
  ++p->Passes;
  // PASS stays set until PassEnd, even after a stop clears STARTED, and so tells StartInner that
  // the earlier pass is still winding down.
  p->Flags = (p->Flags & ~STRM_POOL_RESTART) | STRM_POOL_PASS;
  bool ok = ForEachActive(p, g, [&](StrmPoolSlot* s) {
    // A manual member is left for others to start, and one already prepared must not enter
    // StartedCount twice.
    if (s->MemberFlags & (STRM_POOL_MEMBER_MANUAL | STRM_POOL_MEMBER_PREPARED)) return;
    if (Counted(s) && !RunningForCounted(p)) return;
    Prepare(p, s);
    StrmClient* c = &s->Client;
    c->AllocCount = c->OpenCount = 0;
    if (!(c->Flags & STRM_CL_RUN)) StartClient(p, c);
  });
  if (!ok) return false;
  // With no members no open or enable event will arrive to trigger the milestones, so both are
  // checked at once.
  if (!p->ActiveList.first) return AllOpenedCheck(p, g) && AllEnabledCheck(p, g);
  return true;
}

void PassTimerDestroy(StrmClientPool* p) {
  KerMessTimerDestroy(p->PassTimer);
  p->PassTimer = nullptr;
}

// Ends a pass in one of three ways: it schedules another, reports the stop, or reports it and
// starts again for a pending RESTART. An error does not rule out another pass, as MemberError
// leaves STARTED set. Returns false when the pool was destroyed in a callback.
bool PassEnd(StrmClientPool* p, Guard& g) {
  p->StartedCount = p->OpenCount = p->EnabledCount = 0;
  constexpr uint32_t ended = STRM_POOL_STARTED | STRM_POOL_ALL_OPENED | STRM_POOL_ALL_ENABLED | STRM_POOL_ERROR;
  // Passes was raised when the pass opened: with MaxPasses 3, the ends of passes 1 and 2 schedule
  // another and the end of pass 3 does not. The default of 1 gives no retry.
  bool retry = (p->Flags & (STRM_POOL_STARTED | STRM_POOL_RESTART)) == STRM_POOL_STARTED &&
               p->Passes < p->MaxPasses && p->RetryDelay != -1 && p->ActiveList.first;
  if (retry) {
    PassTimerDestroy(p);
    // The pool has no handle of its own, so the expiry goes to its first active member and comes
    // back through MemberMessage.
    auto* first = static_cast<StrmPoolSlot*>(p->ActiveList.first->item);
    KER_T_HANDLE to = first->Client.Obj.Handle;
    KerMess* expiry = StrmNewMess(KER_MESS_GROUP_CDRI3_USR_CTRL, KER_MESS_ENUM_CDRI3_USR_CTRL_TIMEOUT_IND, 0,
                                  StrmObjCtrlTraceId(&first->Client.Obj));
    expiry->SrcHandle = to;
    expiry->DestHandle = to;
    KerMessTimerSpec spec{uint32_t(p->RetryDelay), KER_MESS_TIMER_POST, to, expiry};
    p->PassTimer = KerMessTimerCreate(&spec);
    if (p->PassTimer) KerMessTimerStart(p->PassTimer);
    // STARTED goes as well, or StartInner would return at once when the timer expires. Passes is
    // kept, so that the limit holds across retries.
    p->Flags = (p->Flags & ~(ended | STRM_POOL_PASS)) | STRM_POOL_RETRY;
    p->PoolOps->RetryScheduled(p);
    return !g.Gone();
  }
  p->Passes = 0;
  p->Flags &= ~ended;
  if (p->Flags & STRM_POOL_PASS) {
    // Cleared before the restart below, since StartInner would otherwise only ask for another
    // restart.
    p->Flags &= ~STRM_POOL_PASS;
    p->PoolOps->Stopped(p);
    if (g.Gone()) return false;
  }
  if (p->Flags & STRM_POOL_RESTART) {
    p->Flags &= ~STRM_POOL_RESTART;
    return StartInner(p, g) != 0;
  }
  return true;
}

// Returns 0 only when the pool was destroyed. A start without a resource handle is just remembered
// in STARTED, and StrmClientPoolSetRm opens the members later.
int StartInner(StrmClientPool* p, Guard& g) {
  if (p->Flags & STRM_POOL_STARTED) return 1;
  p->Flags |= STRM_POOL_STARTED;
  if (!p->RmHandle) return 1;
  // Members of the stopped pass are still going down; PassEnd sees RESTART and starts again after
  // the last of them.
  if (p->Flags & STRM_POOL_PASS) {
    p->Flags |= STRM_POOL_RESTART;
    return 1;
  }
  return OpenMembers(p, g) ? 1 : 0;
}

// ---- the member adapter: client events to hooks, with the pool's bookkeeping ----

template <typename Fn>
int WithPool(StrmClient* c, Fn fn) {
  StrmPoolSlot* s = SlotOf(c);
  StrmClientPool* p = ArrayOf(s)->Pool;
  if (!p) return 0;
  Guard g(p);
  fn(p, s, g);
  return 0;
}

int MemberDestroy(StrmClient* c) {
  StrmPoolSlot* s = SlotOf(c);
  StrmPoolSlotArray* a = ArrayOf(s);
  if (StrmClientPool* p = a->Pool) {
    Guard g(p);
    MemberGone(p, s, g);
  }
  StrmClientTeardown(c);
  // Must come last: the client lies inside the array, which this call may free.
  Unref(a);
  return 0;
}

int MemberMessage(StrmClient* c, KerMess* m) {
  StrmPoolSlot* s = SlotOf(c);
  StrmClientPool* p = ArrayOf(s)->Pool;
  if (!p) return 0;
  Guard g(p);
  bool fromTimer = m->SrcHandle == c->Obj.Handle || m->SrcHandle == KER_OWNER_KERNEL;
  if (m->Group == KER_MESS_GROUP_CDRI3_USR_CTRL && m->Id == KER_MESS_ENUM_CDRI3_USR_CTRL_TIMEOUT_IND && fromTimer &&
      (p->Flags & STRM_POOL_RETRY)) {
    p->Flags &= ~STRM_POOL_RETRY;
    PassTimerDestroy(p);
    StartInner(p, g);
    if (g.Gone()) return 0;
  }
  return s->Hooks.Message(s, m);
}

int MemberBuildRequest(StrmClient* c, KerMess** slot) {
  StrmPoolSlot* s = SlotOf(c);
  if (c->Template) {
    StrmClientOps defaults;
    StrmClientOpsDefaults(&defaults);
    return defaults.BuildRequest(c, slot);
  }
  return s->Hooks.BuildRequest(s, slot);
}

int MemberError(StrmClient* c) {
  return WithPool(c, [](StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
    s->Hooks.Error(s);
    if (g.Gone()) return;
    // Only the first error of a counted member in a pass is reported to the pool and stops the
    // group; errors of others while they stop end here.
    if (!Counted(s) || (p->Flags & (STRM_POOL_STARTED | STRM_POOL_ERROR)) != STRM_POOL_STARTED) return;
    p->Flags |= STRM_POOL_ERROR;
    p->PoolOps->MemberError(s);
    if (g.Gone()) return;
    StopActiveMembers(p, g);
  });
}

int MemberStopped(StrmClient* c) {
  return WithPool(c, [](StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
    // ResetMember does the bookkeeping and calls the Stopped hook for these, through MemberGone.
    if (s->MemberFlags & STRM_POOL_MEMBER_RESET) return;
    // Read before the flag is cleared: a member that was not prepared has no share in StartedCount
    // to give back. Clearing it lets the next pass prepare the member again.
    bool wasPrepared = s->MemberFlags & STRM_POOL_MEMBER_PREPARED;
    s->MemberFlags &= ~STRM_POOL_MEMBER_PREPARED;
    s->Hooks.Stopped(s);
    if (g.Gone() || !Counted(s) || !wasPrepared) return;
    if (--p->StartedCount <= 0) PassEnd(p, g);
  });
}

int MemberOpened(StrmClient* c) {
  return WithPool(c, [](StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
    s->Hooks.Opened(s);
    if (g.Gone() || !Counted(s)) return;
    // Counted after the member's own hook, so for the last member the order is its Opened hook,
    // the pool's AllOpened, then the enabling of the group.
    ++p->OpenCount;
    AllOpenedCheck(p, g);
  });
}

int MemberClosed(StrmClient* c) {
  return WithPool(c, [](StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
    s->Hooks.Closed(s);
    // ALL_OPENED stays set, so a member that closes and opens again in the same pass does not
    // repeat the milestone.
    if (!g.Gone() && Counted(s)) --p->OpenCount;
  });
}

int MemberEnabled(StrmClient* c) {
  return WithPool(c, [](StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
    s->Hooks.Enabled(s);
    if (g.Gone() || !Counted(s)) return;
    ++p->EnabledCount;
    AllEnabledCheck(p, g);
  });
}

int MemberDisabled(StrmClient* c) {
  return WithPool(c, [](StrmClientPool* p, StrmPoolSlot* s, Guard& g) {
    s->Hooks.Disabled(s);
    if (!g.Gone() && Counted(s)) --p->EnabledCount;
  });
}

int MemberControl(StrmClient* c, KerMess* m) {
  StrmPoolSlot* s = SlotOf(c);
  return s->Hooks.Control(s, m);
}

StrmClient* MemberAcceptChild(StrmClient* c, KerMess* m) {
  StrmPoolSlot* s = SlotOf(c);
  return s->Hooks.AcceptChild(s, m);
}

int MemberLinkUp(StrmClient*, const KerLinkInfo*, void**) {
  return 0;
}
int MemberLinkDown(StrmClient*, KER_T_HANDLE, int32_t, void*) {
  return 0;
}

StrmClientOps g_memberOps;
std::atomic<uint32_t> g_memberOpsOnce{0};
void FillMemberOps(void* table) {
  auto* o = static_cast<StrmClientOps*>(table);
  // Defaults come first, so that an operation not replaced below keeps a valid entry.
  StrmClientOpsDefaults(o);
  o->Destroy = MemberDestroy;
  o->Message = MemberMessage;
  o->LinkUp = MemberLinkUp;
  o->LinkDown = MemberLinkDown;
  o->BuildRequest = MemberBuildRequest;
  o->MayRetry = StrmClientMayRetry;
  o->Error = MemberError;
  o->Stopped = MemberStopped;
  o->Opened = MemberOpened;
  o->Closed = MemberClosed;
  o->Enabled = MemberEnabled;
  o->Disabled = MemberDisabled;
  o->Control = MemberControl;
  o->AcceptChild = MemberAcceptChild;
}

}  // namespace

// ---- operations ----

void StrmClientPoolInit(StrmClientPool* p, uint32_t n) {
  memset(p, 0, sizeof *p);
  p->PoolOps = &kPoolDefaults;
  // Zeroed memory matters: a null owner and a zero handle mark a slot as not yet initialised for
  // StrmPoolSlotPool and StrmClientPoolDestroy.
  auto* a = static_cast<StrmPoolSlotArray*>(calloc(1, sizeof(StrmPoolSlotArray) + size_t(n) * kSlotStride));
  a->Pool = p;
  a->RefCount = 1;
  p->Slots = a;
  p->OwnerHandle = KerGetCurrentHandle();
  p->MemberTraceDesc.AttachMode = 1;
  for (uint16_t& id : p->MemberTraceDesc.Ids) id = 0xFFFF;
  p->MemberAllocAttempts = 1;
  p->MaxPasses = 1;
  p->RetryDelay = -1;
  p->MemberCount = p->SlotCount = n;
  KerListInit(&p->IdleList);
  KerListInit(&p->ActiveList);
}

StrmPoolSlot* StrmClientPoolSlot(StrmClientPool* p, uint32_t i) {
  return i < p->SlotCount ? SlotAt(p->Slots, i) : nullptr;
}

// Null both for a slot that was not initialised and for one whose pool has been destroyed.
StrmClientPool* StrmPoolSlotPool(StrmPoolSlot* s) {
  StrmPoolSlotArray* a = ArrayOf(s);
  return a ? a->Pool : nullptr;
}

// Leaves the member idle; StrmClientPoolActivate brings it into the group. A pool named "rx" and a
// member named "a" give "rx.a", and with either name missing the other stands alone.
void StrmClientPoolSlotInit(StrmPoolSlot* s, StrmClientPool* p, const char* name) {
  KerOnceInit(&g_memberOpsOnce, FillMemberOps, &g_memberOps);
  StrmClientDesc d;
  StrmClientDescInit(&d, p->Slots, &g_memberOps, p->RmHandle);
  if (p->OwnerHandle) d.Obj.OwnerHandle = p->OwnerHandle;
  if (!name)
    StrmClientDescSetName(&d, p->Name);
  else if (p->Name[0])
    StrmClientDescSetNameFormat(&d, "%s.%s", p->Name, name);
  else
    StrmClientDescSetName(&d, name);
  d.Obj.TraceDesc = p->MemberTraceDesc;
  StrmClientInit(&s->Client, &d);
  s->MemberFlags = 0;
  s->Hooks = kHookDefaults;
  // Given back by ResetMember or MemberDestroy, whichever ends this member.
  ++p->Slots->RefCount;
  KerListNodeInit(&s->Node, s);
  KerListPushBack(&p->IdleList, &s->Node);
}

void StrmClientPoolSetName(StrmClientPool* p, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Room for 62 characters and the terminator; a longer name is cut.
  vsnprintf(p->Name, 63, format, args);
  va_end(args);
}

int StrmClientPoolSetRm(StrmClientPool* p, KER_T_HANDLE rm) {
  // The first handle stays: a later call changes nothing and still returns 1.
  if (p->RmHandle) return 1;
  p->RmHandle = rm;
  if (!(p->Flags & STRM_POOL_STARTED)) return 1;
  Guard g(p);
  return OpenMembers(p, g) ? 1 : 0;
}

int StrmClientPoolStart(StrmClientPool* p) {
  Guard g(p);
  return StartInner(p, g);
}

// Returns 0 for a pool that was not started as well as for one destroyed in a callback, so 0 alone
// does not tell that the pool is gone.
int StrmClientPoolStop(StrmClientPool* p) {
  Guard g(p);
  PassTimerDestroy(p);
  // Between two passes STARTED is clear and no member event will end anything, so the stop is
  // reported here.
  if (p->Flags & STRM_POOL_RETRY) {
    p->Flags &= ~STRM_POOL_RETRY;
    p->PoolOps->Stopped(p);
    if (g.Gone()) return 0;
  }
  if (!(p->Flags & STRM_POOL_STARTED)) return 0;
  // Cleared before the members stop, so that the PassEnd they lead to does not schedule a retry.
  // PASS is left set, which makes it report Stopped.
  p->Flags &= ~(STRM_POOL_STARTED | STRM_POOL_RESTART | STRM_POOL_ALL_OPENED);
  bool alive = p->StartedCount > 0 ? StopActiveMembers(p, g) : PassEnd(p, g);
  return alive ? 1 : 0;
}

int StrmClientPoolActivate(StrmClientPool* p, StrmPoolSlot* s) {
  if (InActiveList(p, s)) return 1;
  Guard g(p);
  // Raised before any milestone check, so that the newcomer is waited for: with 2 open members and
  // this one not open, 2 < 3 holds the milestone back.
  ++p->ActiveCount;
  s->MemberFlags |= STRM_POOL_MEMBER_COUNTED;
  if (s->Node.list) KerListRemove(&s->Node);
  KerListPushBack(&p->ActiveList, &s->Node);
  StrmClient* c = &s->Client;
  c->RmHandle = p->RmHandle;
  // RemoveActive leaves PREPARED set, so a member taken out while still running can return here;
  // its present state is added back to the counts.
  if (s->MemberFlags & STRM_POOL_MEMBER_PREPARED) {
    ++p->StartedCount;
    if (c->Flags & STRM_CL_PVD_OPEN) ++p->OpenCount;
    if (EnabledSettled(c)) ++p->EnabledCount;
    if (p->OpenCount >= int32_t(p->ActiveCount) && !AllOpenedCheck(p, g)) return 0;
    return AllEnabledCheck(p, g) ? 1 : 0;
  }
  // Not started here or by OpenMembers, yet part of ActiveCount, so the milestones wait for it
  // too.
  if (s->MemberFlags & STRM_POOL_MEMBER_MANUAL) return 1;
  return StartMember(p, s, g) ? 1 : 0;
}

StrmPoolSlot* StrmClientPoolActivateSlot(StrmClientPool* p, uint32_t i) {
  StrmPoolSlot* s = StrmClientPoolSlot(p, i);
  if (!s || !StrmClientPoolActivate(p, s)) return nullptr;
  return s;
}

// Empties the active list, resetting RESET members and hard-stopping the others. Returns 1 when
// the list is empty at the end, and 0 when the pool was destroyed or a callback activated a member
// again.
int StrmClientPoolProcess(StrmClientPool* p) {
  Guard g(p);
  while (KerListNode* n = p->ActiveList.first) {
    auto* s = static_cast<StrmPoolSlot*>(n->item);
    if (s->MemberFlags & STRM_POOL_MEMBER_RESET) {
      // ResetMember takes it out of the active list itself.
      if (!ResetMember(p, s, g)) return 0;
      if (InActiveList(p, s)) RemoveActive(p, s);  // a member without a kernel handle
      continue;
    }
    // Taken out before the stop, so that events raised by the stop find it uncounted and leave the
    // counts alone.
    RemoveActive(p, s);
    StrmClientStopHard(&s->Client);
    if (g.Gone()) return 0;
  }
  // With nothing left started, no member event will end an open pass, so it is ended here.
  // Otherwise the smaller ActiveCount may just have met a milestone.
  if (p->StartedCount <= 0 && (p->Flags & (STRM_POOL_PASS | STRM_POOL_RETRY))) {
    if (!PassEnd(p, g)) return 0;
  } else if (!AllOpenedCheck(p, g) || !AllEnabledCheck(p, g)) {
    return 0;
  }
  return p->ActiveList.first ? 0 : 1;
}

void StrmClientPoolDestroy(StrmClientPool* p) {
  while (KerListPopFront(&p->ActiveList)) {
  }
  while (KerListPopFront(&p->IdleList)) {
  }
  StrmPoolSlotArray* a = p->Slots;
  // The members get no further client events but their destroy, which may come after the caller's
  // callback has unwound and drops their references to the array.
  for (uint32_t i = 0; i < p->SlotCount; ++i) {
    StrmPoolSlot* s = SlotAt(a, i);
    // The pool's own reference is held throughout this loop, so the array stays valid even if a
    // member gives up its reference meanwhile.
    if (s->Client.Obj.Handle) StrmClientDetach(&s->Client);
  }
  PassTimerDestroy(p);
  // Members that outlive the pool find null here and skip the pool's bookkeeping.
  a->Pool = nullptr;
  p->Slots = nullptr;
  int* result = p->ResultSlot;
  Unref(a);
  // Tells the innermost guard on the stack, if there is one, that the pool must not be touched any
  // more.
  if (result) ++*result;
}
