// Operation records of a storage: allocation, the three queues (pending, running, completed),
// the worker's batch, completion with the hand-back to the "Fs" thread, joins of child records,
// release, storage users and quota reservation.
#include <time.h>

#include <algorithm>

#include "zrlib/fs/fs/FsStorage.h"
#include "zrlib/fs/fs/FsStorageStream.h"

namespace {

// Carries a storage's operation records from allocation to deletion. A submitted record enters
// Pending; the batch moves it to Running and calls its handler; completion unqueues it and either
// runs its callback at once or parks it in Completed for FsStorageRunCompleted. The queue, parent
// and source links change under the context's recursive lock, while handlers and callbacks are
// called after that lock scope ends. Completion drops one reference, and the release that drops
// the last one frees the record and what it holds.
std::atomic<uint32_t> g_serial{0};
constexpr int64_t kBatchMs = 10000;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Unqueue(FsStorageOp* op) {
  if (op->Queue) {
    op->Queue->remove(op);
    op->Queue = nullptr;
  }
}

// Takes the completion under the lock: the callback to run, or null.
FsStorageOpCallback TakeCompletion(FsStorageOp* op) {
  // Only the first caller gets the callback. The flag also tells FsStorageOpJoin which children
  // are already done.
  if (op->Flags & FS_OP_F_COMPLETION_TAKEN) return nullptr;
  op->Flags |= FS_OP_F_COMPLETION_TAKEN;
  if (op->InJoin && op->Parent) {
    op->InJoin = false;
    // With three joined children the count goes 3, 2, 1 and the first two get null; the last
    // brings it to 0 and takes the callback, so a join runs it once, with the last child as
    // argument.
    if (op->Parent->JoinPending && --op->Parent->JoinPending) return nullptr;
  }
  return op->Callback;
}

void Finish(FsStorageOp* op, FsStorageOpCallback cb) {
  if (cb) cb(op);
  FsStorageOpRelease(op);
}

// Under the service lock.
void Unlink(FsStorageOp* op) {
  FsOpSource* src = op->Source;
  if (!src) return;
  // Records mostly complete in the order they were submitted: the search starts at the oldest.
  auto at = std::find(src->Ops.begin(), src->Ops.end(), op);
  // Both completion and release come here, so the record may have left the list already.
  if (at != src->Ops.end()) src->Ops.erase(at);
}

void PostSafeComplete(FsStorage* s) {
  // The exchange empties the slot, so completions that find it null send nothing more. One message
  // is enough for a receiver that calls FsStorageRunCompleted, which drains the whole queue.
  KerMess* m = s->SafeCompleteEvent.exchange(nullptr);
  if (m) KerMessSendFrom(m, s->ServiceThread, KerGetCurrentHandle());
}

}  // namespace

FsStorageOp* FsStorageOpAlloc(FsStorage* s, FsStorageOp* parent, int child) {
  auto* op = new FsStorageOp();
  op->Storage = s;
  op->Serial = g_serial.fetch_add(1) + 1;
  // A child starts with two references: one dropped by its completion, one by the parent's final
  // release, so its results stay readable for the parent after it completes.
  op->RefCount.store(child ? 2 : 1);
  if (parent) {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    op->Parent = parent;
    parent->Children.push_back(op);
  }
  return op;
}

void FsStorageOpSubmit(FsStorageOp* op) {
  FsStorage* s = op->Storage;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    s->Pending.push_back(op);
    op->Queue = &s->Pending;
  }
  FsStorageKick(s);
}

void FsOpSourceForget(FsOpSource* source, FsContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  source->Gone = true;
  // The records still run to their end, but with a null Source their callbacks find no stream and
  // Unlink has nothing to search. This must happen before the source is freed.
  for (FsStorageOp* op : source->Ops) op->Source = nullptr;
  source->Ops.clear();
}

// Takes over the caller's reference either way. On 0 the record has been released without its
// callback being run, so a caller that counts completions must subtract it.
int FsStorageOpSubmitFromStream(FsOpSource* source, FsStorageOp* op) {
  FsStorage* s = op->Storage;
  KerHandleObject* ref = nullptr;
  // A storage that is ending, or stopped without a worker, runs no more records of streams.
  if (s->TerminationCount.load() == 0 && s->Worker.load() && source && !source->Gone)
    ref = KerHandleLookup(source->Handle);
  if (!ref) {
    FsStorageOpRelease(op);
    return 0;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    op->StreamRef = ref;
    op->Source = source;
    source->Ops.push_back(op);
  }
  FsStorageOpSubmit(op);
  return 1;
}

void FsStorageOpComplete(FsStorageOp* op) {
  FsStorage* s = op->Storage;
  FsContext* ctx = s->Context;
  FsStorageOpCallback cb;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    if (op->Released) return;
    Unlink(op);
    Unqueue(op);
    // Off the owner's thread the record keeps its callback and reference and only changes queue;
    // FsStorageRunCompleted takes both later.
    if ((op->Flags & FS_OP_F_ON_FS_THREAD) && KerGetCurrentHandle() != ctx->OwnHandle) {
      op->Flags &= ~FS_OP_F_ON_FS_THREAD;
      s->Completed.push_back(op);
      op->Queue = &s->Completed;
      PostSafeComplete(s);
      return;
    }
    cb = TakeCompletion(op);
  }
  Finish(op, cb);
}

void FsStorageRunCompleted(FsStorage* s) {
  for (;;) {
    FsStorageOp* op;
    FsStorageOpCallback cb;
    {
      std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
      if (s->Completed.empty()) return;
      op = s->Completed.front();
      s->Completed.pop_front();
      op->Queue = nullptr;
      cb = TakeCompletion(op);
    }
    Finish(op, cb);
  }
}

// Returns 1 when there are no children: the callback will not run and the caller goes on by
// itself. On 0 the callback has run here, because all children were already done, or is left to
// the last child to finish.
int FsStorageOpJoin(FsStorageOp* parent, FsStorageOpCallback callback) {
  FsStorageOp* first = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(parent->Storage->Context->Lock);
    if (parent->Children.empty()) return 1;
    for (FsStorageOp* c : parent->Children) {
      if (c->Flags & FS_OP_F_COMPLETION_TAKEN) continue;
      c->Callback = callback;
      c->InJoin = true;
      ++parent->JoinPending;
    }
    if (parent->JoinPending == 0) first = parent->Children.front();
  }
  if (first) callback(first);
  return 0;
}

void FsStorageOpRelease(FsStorageOp* op) {
  if (op->RefCount.fetch_sub(1) - 1 > 0) return;
  FsStorage* s = op->Storage;
  std::vector<FsStorageOp*> children;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    // The children are detached before they are released; otherwise each one's release would erase
    // itself from the list being walked.
    children.swap(op->Children);
    for (FsStorageOp* c : children) c->Parent = nullptr;
  }
  for (FsStorageOp* c : children) FsStorageOpRelease(c);
  if (op->Request) KerMessRelease(op->Request);
  op->Request = nullptr;
  if (op->ReleaseTarget && op->Target) op->ReleaseTarget(op->Target);
  op->Target = nullptr;
  if (op->ReleaseUser && op->User) op->ReleaseUser(op->User);
  op->User = nullptr;
  bool idle;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    op->Released = true;
    Unlink(op);
    Unqueue(op);
    if (op->Parent) {
      auto& siblings = op->Parent->Children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), op), siblings.end());
    }
    // Waiting records do not count while the storage is still open, since the batch leaves them in
    // Pending until it is ready.
    idle = !s->ReadyForOps && (s->Pending.empty() || s->State == FS_E_STORAGE_STATE_OPEN) &&
           s->Completed.empty() && s->Running.empty();
  }
  KerHandleObject* ref = op->StreamRef;
  delete op;
  if (ref) KerHandleUnref(ref);
  if (idle) KerMessSend(FsMessStorageInd(KER_MESS_ENUM_FS_STORAGE_UNREADY_IND, FsStorageAddress(s)), s->ServiceThread);
}

// Grants as much of n as the limit and both quotas allow. For n 100, limit 80, quota 1000 and 950
// used, it grants 50 and sets STORAGE_FULL, so a partial grant also carries that result.
int64_t FsStorageOpReserve(FsStorageOp* op, int64_t n, int64_t limit) {
  FsStorage* s = op->Storage;
  int64_t grant;
  bool charged = false;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    grant = std::min(n, limit);
    if (s->Flags & FS_ST_HAS_QUOTA) grant = std::min(grant, s->Quota - s->Used);
    FsMapQuota* map = op->MapQuota.get();
    if (map && map->Accounting) grant = std::min(grant, map->Quota - map->Used);
    if (grant < 0) grant = 0;  // a storage or map already past its quota grants nothing
    if (grant < n || limit <= 0) op->Result = FS_E_RESULT_STORAGE_FULL;
    if ((s->Flags & FS_ST_HAS_QUOTA) && grant) {
      s->Used = std::max<int64_t>(0, s->Used + grant);
      charged = true;
    }
    // Comes after the storage's own Used is raised, because the map's full state is judged from
    // that value too.
    if (map && grant) FsMapQuotaAdd(map, s, grant);
  }
  if (charged) FsStorageUsageChanged(s);
  return grant;
}

void FsStorageOpReleaseQuota(FsStorageOp* op, int64_t n) {
  FsStorageOpUsageAdd(op, -n);
}

void FsStorageOpUsageAdd(FsStorageOp* op, int64_t delta) {
  FsStorageUsageAdd(op->Storage, delta);
  if (!op->MapQuota || !delta) return;
  std::lock_guard<std::recursive_mutex> lock(op->Storage->Context->Lock);
  FsMapQuotaAdd(op->MapQuota.get(), op->Storage, delta);
}

// A negative quota means unlimited. The step is a tenth, capped at 1000000: quota 5000000 gives
// High 4500000 and Low 4000000, while 50000000 gives 49000000 and 48000000.
void FsMapQuotaSet(FsMapQuota* q, int64_t quota) {
  q->Quota = quota < 0 ? INT64_MAX : quota;
  int64_t step = std::min<int64_t>(q->Quota / 10, 1000000);
  q->High = q->Quota == INT64_MAX ? INT64_MAX : q->Quota - step;
  q->Low = q->Quota == INT64_MAX ? INT64_MAX : q->Quota - 2 * step;
}

void FsMapQuotaAdd(FsMapQuota* q, const FsStorage* phy, int64_t delta) {
  if (!delta || !q->Accounting) return;
  q->Used = std::max<int64_t>(q->Used + delta, 0);
  bool phyQuota = phy && (phy->Flags.load() & FS_ST_HAS_QUOTA);
  int64_t phyUsed = phyQuota ? phy->Used : 0;
  // Full has a dead band: either the map or the storage reaching its high mark sets it, but both
  // must be down at their low marks to clear it. In between it keeps its value.
  if (!q->Full) {
    q->Full = q->Used >= q->High || (phyQuota && phyUsed >= phy->HighThreshold);
  } else if (q->Used <= q->Low && (!phyQuota || phyUsed <= phy->LowThreshold)) {
    q->Full = false;
  }
}

// ---- the worker's batch ----

void FsStorageRunBatch(FsStorage* s) {
  int64_t t0 = NowMs();
  size_t left;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    // Counted once, so records submitted by handlers during this run are left for a later batch
    // and cannot prolong it.
    left = s->Pending.size();
  }
  while (left > 0) {
    FsStorageOp* op;
    bool cancel = false;
    {
      std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
      int64_t now = NowMs();
      s->OpStartMs = now;
      // The time is checked between records only; a long handler is never interrupted. The rest
      // stays in Pending for the next kick.
      if (now - t0 > kBatchMs) {
        FsStorageKick(s);
        return;
      }
      if (s->Pending.empty()) return;
      op = s->Pending.front();
      uint32_t code = op->Op & 0xFFFFFF;
      if (!s->ReadyForOps) {
        if (s->State == FS_E_STORAGE_STATE_OPEN) return;  // records wait for the storage to be ready
        // On a storage that is neither ready nor open, codes up to FORMAT still run and higher
        // ones are cancelled.
        cancel = code > FS_E_STORAGE_OP_FORMAT;
      } else if (s->Stalled) {
        cancel = code != FS_E_STORAGE_OP_SYNC && code != FS_E_STORAGE_OP_UNMOUNT;
      }
      s->Pending.pop_front();
      if (!cancel) {
        // Pop and push share one lock hold, so the idle test in FsStorageOpRelease cannot miss the
        // record between the queues.
        s->Running.push_back(op);
        op->Queue = &s->Running;
        op->RunBy = KerGetCurrentHandle();
      } else {
        op->Queue = nullptr;
      }
    }
    --left;
    if (cancel) {
      op->Result = FS_E_RESULT_CANCEL;
      FsStorageOpComplete(op);
      continue;
    }
    uint32_t code = op->Op & 0xFFFFFF;
    FsStorageOpHandler h = code <= FS_E_STORAGE_OP_SYNC ? s->Ops->Handlers[code] : nullptr;
    int done = 1;
    if (h)
      done = h(op);
    else
      op->Result = FS_E_RESULT_STORAGE_UNSUPPORTED_OP;
    // A handler returning 0 keeps the record, which stays in Running until FsStorageOpComplete is
    // called for it. It must not be touched here after that.
    if (done) FsStorageOpComplete(op);
  }
}

// ---- users ----

void FsStorageUserAttach(FsStorageUser* user, FsStorage* s) {
  if (user->Storage) FsStorageUserDetach(user);
  FsStorageRef(s);
  KerLockGuard guard;
  user->Storage = s;
  s->Users.push_back(user);
}

void FsStorageUserDetach(FsStorageUser* user) {
  FsStorage* s = user->Storage;
  if (!s) return;
  {
    KerLockGuard guard;
    s->Users.erase(std::remove(s->Users.begin(), s->Users.end(), user), s->Users.end());
    user->Storage = nullptr;
  }
  // Dropped last, since the user's entry in the storage's list has to be removed while the
  // reference still holds.
  FsStorageUnref(s);
}

void FsStorageNotifyUsers(FsStorage* s, int event, const FS_S_PHY_STORAGE_KEY* key) {
  std::vector<FsStorageUser*> users;
  {
    KerLockGuard guard;
    // The callbacks run without the lock and may attach or detach users, so a copy is walked and
    // each entry is looked up again before its turn.
    users = s->Users;
  }
  for (FsStorageUser* u : users) {
    {
      KerLockGuard guard;
      if (std::find(s->Users.begin(), s->Users.end(), u) == s->Users.end()) continue;
    }
    if (u->Handle) {
      KerHandleObject* alive = KerHandleLookupAlive(u->Handle);
      if (!alive) continue;
      KerHandleUnref(alive);
    }
    switch (event) {
      case FS_USER_EVENT_CLOSED:
        if (u->Ops->Closed) u->Ops->Closed(u);
        break;
      case FS_USER_EVENT_UNREADY:
        if (u->Ops->Unready) u->Ops->Unready(u, key);
        break;
      default:
        if (u->Ops->Ready) u->Ops->Ready(u);
        break;
    }
  }
}
