// Storage objects: base fields and resources, the two state variables, the open sequence with the
// storage's worker thread "Fs-<name>", becoming ready and unready, closing, destruction, usage and
// the storage events of group FS_STORAGE.
#include <cstdio>
#include <cstring>

#include "zrlib/core/trace/KerTrace.h"
#include "zrlib/fs/fs/FsStorage.h"
#include "zrlib/fs/fs/FsStorageStream.h"

namespace {

// Carries a storage through its life with two state variables: State for opening and closing,
// OpState for whether operations may run. FsStorageOpen starts a worker or uses the service thread
// and submits a mount record; its callback reports to the kind, and FsStorageTryReady lets queued
// operations go. Closing runs the other way: the storage first becomes unready, then an unmount
// record leads to AfterUnmount, which ends in CLOSE or opens again. The record lists are shared
// between threads under the context's Lock, and the storage resource's reference count decides
// when the object goes.
constexpr uint32_t kTraceStorageState = 88;

// Has to be called before the change, since it takes the old values from the storage and the new
// ones from its arguments. A long name is cut to the record's field.
void Trace(FsStorage* s, int32_t event, int32_t newState, int32_t newOpState) {
  if (!KerTraceIsOn(kTraceStorageState)) return;
  FS_STORAGE_STATE_CONTENTS rec{};
  rec.Event = event;
  rec.State = s->State;
  rec.NewState = newState;
  rec.OpState = s->OpState;
  rec.NewOpState = newOpState;
  snprintf(rec.Name, sizeof rec.Name, "%s", s->Name.c_str());
  KerTraceWriteData(kTraceStorageState, &rec, sizeof rec);
}

FsStorage* StorageOfResource(StrmResource* r) {
  return static_cast<FsStorage*>(r->Owner);
}

int StorageResourceDestroy(StrmResource* r) {
  FsStorage* s = StorageOfResource(r);
  s->Flags.fetch_or(FS_ST_DESTROYED);
  Trace(s, FS_E_STORAGE_STATE_EVENT_DESTROY, s->State, s->OpState);
  // Handed to the class to destroy; s is not used after this call.
  s->Class->Destroy(s);
  return 0;
}
int ResourceZero(StrmResource*) {
  return 0;
}
int ResourceUnregisteredZero(StrmResource*, const uint32_t*) {
  return 0;
}
const StrmResourceOps kStorageResourceOps{StorageResourceDestroy, ResourceZero, ResourceUnregisteredZero,
                                          FsStorageStreamOpen};
// The storage owns two resources but is destroyed through the storage resource alone, so the
// destroy entry for files does nothing.
const StrmResourceOps kFileResourceOps{ResourceZero, ResourceZero, ResourceUnregisteredZero, FsFileStreamOpen};

// ---- the worker thread ----

uint32_t WorkerContextSize() {
  return sizeof(FsStorage*);
}
void WorkerCreate(void* context, void* init) {
  FsStorage* s = *static_cast<FsStorage**>(init);
  *static_cast<FsStorage**>(context) = s;
  KerPortsCreate(0, 1);
}
// A worker that a stop has already replaced leaves the storage alone: its queues and transports
// belong to the next worker.
void WorkerEnds(FsStorage* s) {
  FsStorageDropRecords(s, false, true);  // its own records that wait for another thread
  if (s->Worker.load() != KerGetCurrentHandle()) return;
  // Noted before BusyCount is read: if helper threads are still running, the last one finds the
  // termination in FsStorageThreadEnded and closes the transports in place of this worker.
  s->TerminationCount.fetch_add(1);
  FsStorageDropRecords(s, true, false);
  if (s->BusyCount.load() == 0) FsStorageCloseTransports(s);
}
int WorkerHandler(void* context, KerMess* m) {
  FsStorage* s = *static_cast<FsStorage**>(context);
  int end = 0;
  if (m->Group == KER_MESS_GROUP_SYSTEM)
    end = KerSystemMessDefault(m);
  else if (m->Group == KER_MESS_GROUP_FS_STORAGE)
    end = FsStorageEvent(s, m);
  if (end) WorkerEnds(s);
  return end;
}
void WorkerDestroy(void* context) {
  FsStorage* s = *static_cast<FsStorage**>(context);
  // Context and exit handle are read first, because dropping the reference may destroy the
  // storage. The end is reported last, since the context may vanish once the count has dropped.
  FsContext* ctx = s->Context;
  KER_T_HANDLE exitSync = ctx->ExitSync;
  FsStorageUnref(s);
  KerHandleUnrefById(exitSync);
  FsContextThreadEnded(ctx);
}

// Returns 0 when the exit sync cannot be acquired or the thread cannot be created; FsStorageOpen
// reports that as a failed open.
KER_T_HANDLE StartWorker(FsStorage* s) {
  if (!KerExitSyncAcquire(s->Context->ExitSync)) return 0;
  char name[128];
  snprintf(name, sizeof name, "Fs-%s", s->Name.c_str());
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = WorkerCreate;
  d.Handler = WorkerHandler;
  d.Destroy = WorkerDestroy;
  d.ContextSize = WorkerContextSize;
  d.Kind = KerThreadKind_THREAD_LOOP;
  d.InitBlock = &s;
  d.InitLen = sizeof s;
  d.Name = name;
  // Reference and thread count are taken before the creation, as the new thread may run to its end
  // before KerThreadCreate returns. A failure gives back what WorkerDestroy would have given back.
  FsStorageRef(s);  // the worker's reference, dropped by its destroy
  FsContextThreadStarted(s->Context);
  KER_T_HANDLE h = KerThreadCreate(&d);
  if (!h) {
    FsStorageUnref(s);
    KerHandleUnrefById(s->Context->ExitSync);
    FsContextThreadEnded(s->Context);
  }
  return h;
}

void MountDone(FsStorageOp* op) {
  FsStorage* s = op->Storage;
  // A successful mount clears terminations counted earlier, such as those of a previous worker.
  // The kind hears the result in either case.
  if (op->Result == FS_E_RESULT_OK) s->TerminationCount.store(0);
  s->Kind->Opened(s, op->Result);
}

void AfterUnmount(FsStorage* s);
void UnmountDone(FsStorageOp* op) {
  AfterUnmount(op->Storage);
}

void CloseTransport(StrmPvdTrans* t, void*) {
  StrmPvdTransSendInternalClose(t);
}

// Stops the worker and drops what is queued: records of streams go without their callback (their
// transports are being closed), others complete with CANCEL.
void Stop(FsStorage* s) {
  // Taking the handle out first makes the old worker see itself as replaced, so WorkerEnds leaves
  // the queues alone, and FsStorageKick finds nobody to wake.
  KER_T_HANDLE worker = s->Worker.exchange(0);
  if ((s->Flags.load() & FS_ST_OWN_WORKER) && worker && worker != s->Context->OwnHandle)
    KerMessSend(FsMessStorageEvent(KER_MESS_ENUM_FS_STORAGE_TERMINATE, FsStorageAddress(s)), worker);
  FsStorageCloseTransports(s);
  FsStorageDropRecords(s, true, false);  // running records belong to their worker until it ends
  // Delivers the completions that are still queued before the users are told that the storage is
  // closed.
  FsStorageRunCompleted(s);
  FsStorageNotifyUsers(s, FS_USER_EVENT_CLOSED, nullptr);
  FsStorageSetOpState(s, FS_E_STORAGE_OP_STATE_UNREADY);
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  s->ReadyForOps = false;
  s->Stalled = false;
}

// Runs on the "Fs" thread after the unmount, or directly when there was no worker. CLOSE_REQ ends
// in CLOSE and drops the reference FsStorageApplyOpenRule took; REOPEN_REQ keeps that reference
// and opens again.
void AfterUnmount(FsStorage* s) {
  Stop(s);
  if (s->State == FS_E_STORAGE_STATE_CLOSE_REQ) {
    FsStorageSetState(s, FS_E_STORAGE_STATE_CLOSE);
    FsStorageUnref(s);
  } else if (s->State == FS_E_STORAGE_STATE_REOPEN_REQ) {
    FsStorageOpen(s);
  }
}

}  // namespace

// With pending set it takes the whole waiting queue; with running set, just the records the
// calling thread runs. They are collected under the lock and finished after it is released.
void FsStorageDropRecords(FsStorage* s, bool pending, bool running) {
  std::list<FsStorageOp*> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    if (pending) dropped.swap(s->Pending);
    KER_T_HANDLE self = KerGetCurrentHandle();
    if (running) {
      for (auto it = s->Running.begin(); it != s->Running.end();) {
        if ((*it)->RunBy == self) {
          // The iterator moves on before the node is spliced; otherwise the loop would continue in
          // the other list.
          dropped.splice(dropped.end(), s->Running, it++);
        } else {
          ++it;
        }
      }
    }
    for (FsStorageOp* op : dropped) op->Queue = nullptr;
  }
  for (FsStorageOp* op : dropped) {
    if (op->Source) {
      FsStorageOpRelease(op);
    } else {
      op->Result = FS_E_RESULT_CANCEL;
      FsStorageOpComplete(op);
    }
  }
}

const CDRI_S_ADDR* FsStorageAddress(const FsStorage* s) {
  return reinterpret_cast<const CDRI_S_ADDR*>(s->Address);
}

// Goes to the service thread as group FS, while FsMessStorageEvent below builds group FS_STORAGE
// messages for the thread that runs the storage.
KerMess* FsMessStorageInd(uint16_t id, const CDRI_S_ADDR* address) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, id, 64);
  KerMessAddIe(&m, address, CDRI3_IE_ADDR, StrmAddrBytes(address));
  return m;
}

KerMess* FsMessStorageEvent(uint16_t id, const CDRI_S_ADDR* address) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS_STORAGE, id, 64);
  KerMessAddIe(&m, address, CDRI3_IE_ADDR, StrmAddrBytes(address));
  return m;
}

void FsStorageInit(FsStorage* s, FsContext* ctx, const CDRI_S_ADDR* address, void* owner,
                   const FsStorageClass* cls, const FsStorageKindOps* kind, const FsStorageOpTable* ops) {
  s->Context = ctx;
  s->Owner = owner;
  s->Class = cls;
  s->Kind = kind;
  s->Ops = ops;
  s->ServiceThread = ctx->OwnHandle;
  memcpy(s->Address, address, std::min<size_t>(sizeof s->Address, StrmAddrBytes(address)));
  StrmResourceInit(&s->StorageResource, s, &kStorageResourceOps, &ctx->StorageProvider);
  StrmResourceSetAddress(&s->StorageResource, address, 0);
  // Both resources get the same address under different providers, so one address leads to a
  // storage stream or a file stream depending on the type asked for.
  StrmResourceInit(&s->FileResource, s, &kFileResourceOps, &ctx->FileProvider);
  StrmResourceSetAddress(&s->FileResource, address, 0);
}

// Records left in the three lists are released without completing them. The lists are emptied
// under the lock, and the event messages are taken out by exchange so that they are released once.
void FsStorageCleanup(FsStorage* s) {
  std::list<FsStorageOp*> left;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    for (auto* q : {&s->Pending, &s->Running, &s->Completed}) {
      for (FsStorageOp* op : *q) op->Queue = nullptr;
      left.splice(left.end(), *q);
    }
  }
  for (FsStorageOp* op : left) FsStorageOpRelease(op);
  StrmResourceTeardown(&s->FileResource);
  StrmResourceTeardown(&s->StorageResource);
  for (auto* slot : {&s->ProcessEvent, &s->SafeCompleteEvent})
    if (KerMess* m = slot->exchange(nullptr)) KerMessRelease(m);
  if (s->HeldSetup) KerMessRelease(s->HeldSetup);
  s->HeldSetup = nullptr;
}

void FsStorageSetState(FsStorage* s, FS_E_STORAGE_STATE state) {
  // Traced before the write, as Trace reads the old state from the storage.
  Trace(s, FS_E_STORAGE_STATE_EVENT_STATE_CHANGED, state, s->OpState);
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  s->State = state;
}

void FsStorageSetOpState(FsStorage* s, FS_E_STORAGE_OP_STATE state) {
  Trace(s, FS_E_STORAGE_STATE_EVENT_OP_STATE_CHANGED, s->State, state);
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  s->OpState = state;
}

// The count of the storage resource is the count of the whole storage.
void FsStorageRef(FsStorage* s) {
  s->StorageResource.RefCount.fetch_add(1);
}

void FsStorageUnref(FsStorage* s) {
  StrmResourceUnref(&s->StorageResource);
}

// The caller must already hold the reference for the open storage. A held setup is applied first,
// even if the storage then has to wait in OPEN_AWAITING; FS_ST_EARLY lets a storage pass before
// the release.
void FsStorageOpen(FsStorage* s) {
  if (s->HeldSetup) {
    KerMess* setup = s->HeldSetup;
    s->HeldSetup = nullptr;
    s->Kind->Configure(s, setup);
    KerMessRelease(setup);
  }
  if (!(s->Context->Flags.load() & FS_CTX_RELEASED) && !(s->Flags.load() & FS_ST_EARLY)) {
    FsStorageSetState(s, FS_E_STORAGE_STATE_OPEN_AWAITING);
    return;
  }
  FsStorageSetState(s, FS_E_STORAGE_STATE_OPEN_REQ);
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    s->Used = 0;
    s->OpenCount = 0;
  }
  s->Kind->Start(s);
  KER_T_HANDLE worker = (s->Flags.load() & FS_ST_OWN_WORKER) ? StartWorker(s) : s->Context->OwnHandle;
  s->Worker.store(worker);
  if (!worker) {
    // Without a worker no mount can run, so the failure is reported to the kind directly.
    s->Flags.fetch_or(FS_ST_REPORT);
    s->Kind->Opened(s, FS_E_RESULT_STORAGE_UNAVAILABLE);
    return;
  }
  FsStorageSetOpState(s, FS_E_STORAGE_OP_STATE_WAIT_READY);
  s->TerminationCount.store(0);
  // One message serves as the wake-up of the worker: FsStorageKick takes it out and FsStorageEvent
  // puts it back. After a reopen the slot may still be filled, and then it is kept.
  if (!s->ProcessEvent.load())
    s->ProcessEvent.store(FsMessStorageEvent(KER_MESS_ENUM_FS_STORAGE_PROCESS_OP_EVENT, FsStorageAddress(s)));
  if (!s->SafeCompleteEvent.load())
    s->SafeCompleteEvent.store(
        FsMessStorageEvent(KER_MESS_ENUM_FS_STORAGE_SAFE_COMPLETE_OP_EVENT, FsStorageAddress(s)));
  FsStorageOp* op = FsStorageOpAlloc(s, nullptr, 0);
  op->Op = FS_E_STORAGE_OP_MOUNT;
  op->Flags |= FS_OP_F_ON_FS_THREAD;  // the state machine runs on the "Fs" thread
  op->Callback = MountDone;
  FsStorageOpSubmit(op);
}

// Acts from UNREADY when the kind agrees, so it may be called after events that change nothing. A
// close that was asked for goes first; clearing FS_ST_REPORT makes Close run once per request.
void FsStorageTryReady(FsStorage* s) {
  if (s->OpState != FS_E_STORAGE_OP_STATE_UNREADY || !s->Kind->CanBeReady(s)) return;
  if ((s->State == FS_E_STORAGE_STATE_CLOSE_REQ || s->State == FS_E_STORAGE_STATE_REOPEN_REQ) &&
      (s->Flags.load() & FS_ST_REPORT)) {
    s->Flags.fetch_and(~FS_ST_REPORT);
    s->Kind->Close(s);
  } else if (s->State == FS_E_STORAGE_STATE_OPEN) {
    FsStorageSetOpState(s, FS_E_STORAGE_OP_STATE_READY);
    {
      std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
      s->ReadyForOps = true;
    }
    // Records may have queued up while the storage was not ready; with ReadyForOps set, the worker
    // is woken for them.
    FsStorageKick(s);
    s->Kind->Ready(s);
    // FsStorageOpen sets the count to 0, so the first ready after an open makes it 1 and stays
    // silent. From the second on, users hear that the storage is back.
    if (++s->OpenCount >= 2) FsStorageNotifyUsers(s, FS_USER_EVENT_READY, nullptr);
  }
}

// Asks for a quiet storage. If it is already unready, the indication is sent at once so that
// HandleFs carries on; a storage waiting to become ready just changes what it waits for. During
// WAIT_UNREADY the request is already under way.
void FsStorageGoUnready(FsStorage* s, const FS_S_PHY_STORAGE_KEY* key) {
  switch (s->OpState) {
    case FS_E_STORAGE_OP_STATE_UNREADY:
      KerMessSend(FsMessStorageInd(KER_MESS_ENUM_FS_STORAGE_UNREADY_IND, FsStorageAddress(s)), s->ServiceThread);
      break;
    case FS_E_STORAGE_OP_STATE_WAIT_READY:
      FsStorageSetOpState(s, FS_E_STORAGE_OP_STATE_WAIT_UNREADY);
      break;
    case FS_E_STORAGE_OP_STATE_READY:
      FsStorageSetOpState(s, FS_E_STORAGE_OP_STATE_WAIT_UNREADY);
      s->Kind->Unready(s, key);
      break;
    default:
      break;
  }
}

void FsStorageClose(FsStorage* s) {
  if (!s->Worker.load()) {
    AfterUnmount(s);
    return;
  }
  FsStorageOp* op = FsStorageOpAlloc(s, nullptr, 0);
  op->Op = FS_E_STORAGE_OP_UNMOUNT;
  op->Flags |= FS_OP_F_ON_FS_THREAD;
  op->Callback = UnmountDone;
  FsStorageOpSubmit(op);
}

// If a close was asked for during the opening, the normal closing path takes over. Otherwise the
// storage is stopped here and the reference of the open storage is dropped.
void FsStorageOpenFailed(FsStorage* s, FS_E_RESULT) {
  switch (s->State) {
    case FS_E_STORAGE_STATE_CLOSE_REQ:
    case FS_E_STORAGE_STATE_REOPEN_REQ:
      FsStorageStartClosing(s);
      break;
    case FS_E_STORAGE_STATE_FORMAT_REQ:
    case FS_E_STORAGE_STATE_OPEN_REQ:
      Stop(s);
      FsStorageSetState(s, FS_E_STORAGE_STATE_CLOSE);
      FsStorageUnref(s);
      break;
    default:
      break;
  }
}

// The flag is what FsStorageTryReady looks for once the storage is unready, so it is set first.
void FsStorageStartClosing(FsStorage* s) {
  s->Flags.fetch_or(FS_ST_REPORT);
  FsStorageGoUnready(s, nullptr);
}

// While the storage is still opening, just the state changes and the closing starts when the
// opening has finished. A pending reopen becomes a plain close. Other states stay as they are.
void FsStorageRequestClose(FsStorage* s) {
  switch (s->State) {
    case FS_E_STORAGE_STATE_REOPEN_REQ:
    case FS_E_STORAGE_STATE_FORMAT_REQ:
    case FS_E_STORAGE_STATE_OPEN_REQ:
      FsStorageSetState(s, FS_E_STORAGE_STATE_CLOSE_REQ);
      break;
    case FS_E_STORAGE_STATE_OPEN:
      FsStorageSetState(s, FS_E_STORAGE_STATE_CLOSE_REQ);
      FsStorageStartClosing(s);
      break;
    default:
      break;
  }
}

void FsStorageMarkDestroyed(FsStorage* s) {
  if (s->Flags.load() & FS_ST_DESTROYED) return;
  Trace(s, FS_E_STORAGE_STATE_EVENT_DELETE, s->State, s->OpState);
  FsStorageRequestClose(s);
  // Set after the close request and before the reference goes. An open storage still has the
  // reference of its open state, so it lives on until the unmount is done.
  s->Flags.fetch_or(FS_ST_DESTROYED);
  FsStorageUnref(s);
}

void FsStorageKick(FsStorage* s) {
  KER_T_HANDLE worker = s->Worker.load();
  if (!worker) return;
  // A null slot means the wake-up is already on its way, so many kicks lead to one message.
  KerMess* m = s->ProcessEvent.exchange(nullptr);
  if (m) KerMessSendFrom(m, worker, KerGetCurrentHandle());
}

void FsStorageUsageAdd(FsStorage* s, int64_t delta) {
  if (!delta || !(s->Flags.load() & FS_ST_HAS_QUOTA)) return;
  {
    std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
    // Usage never falls below zero: 100 used and a change of -150 give 0.
    s->Used = std::max<int64_t>(0, s->Used + delta);
  }
  FsStorageUsageChanged(s);
}

// Marks the storage for the next status report and gets the timer going that sends it.
void FsStorageUsageChanged(FsStorage* s) {
  s->Flags.fetch_or(FS_ST_USAGE_CHANGED);
  FsContextStartStatusTimer(s->Context);
}

int64_t FsStorageQuotaRoom(FsStorage* s) {
  if (!(s->Flags.load() & FS_ST_HAS_QUOTA)) return INT64_MAX;
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  // Negative when more is used than the quota allows: a quota of 1000 with 1200 used gives -200.
  return s->Quota - s->Used;
}

int FsStorageEvent(FsStorage* s, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_FS_STORAGE_PROCESS_OP_EVENT:
      KerMessAddRef(m);
      // Put back before the batch runs, so a record submitted meanwhile can wake the worker again.
      // If a reopen has filled the slot in the meantime, the message found there is released.
      if (KerMess* old = s->ProcessEvent.exchange(m)) KerMessRelease(old);
      if (s->Worker.load() != KerGetCurrentHandle()) {
        FsStorageKick(s);  // a replaced worker: the batch belongs to the current one
        return 0;
      }
      FsStorageRunBatch(s);
      return 0;
    case KER_MESS_ENUM_FS_STORAGE_SAFE_COMPLETE_OP_EVENT:
      KerMessAddRef(m);
      if (KerMess* old = s->SafeCompleteEvent.exchange(m)) KerMessRelease(old);
      FsStorageRunCompleted(s);
      return 0;
    case KER_MESS_ENUM_FS_STORAGE_SPECIFIC_OP_EVENT: {
      auto* serial = static_cast<uint32_t*>(StrmMessFindSized(m, FS_IE_STORAGE_OP_ID, 4));
      if (!serial || !s->Class->SpecificOp) return 0;
      FsStorageOp* found = nullptr;
      {
        std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
        // No match leaves found null, and SpecificOp is still called with it. The record is
        // completed just when the class returns true and one was found.
        for (FsStorageOp* op : s->Running)
          if (op->Serial == *serial) found = op;
      }
      if (s->Class->SpecificOp(s, found, m) && found) FsStorageOpComplete(found);
      return 0;
    }
    case KER_MESS_ENUM_FS_STORAGE_TERMINATE:
      // Tells the caller to end the storage's run on its thread; the clean-up is the caller's
      // task.
      return 1;
    default:
      return 0;
  }
}

void FsStorageCloseTransports(FsStorage* s) {
  StrmResourceForEachTrans(&s->StorageResource, CloseTransport, nullptr);
  StrmResourceForEachTrans(&s->FileResource, CloseTransport, nullptr);
}

void FsStorageThreadEnded(FsStorage* s) {
  // fetch_sub returns the count before the change, so 1 means this was the last busy thread. It
  // closes the transports if the worker ended earlier and left them open.
  if (s->BusyCount.fetch_sub(1) - 1 == 0 && s->TerminationCount.load() != 0) FsStorageCloseTransports(s);
  FsContext* ctx = s->Context;
  KER_T_HANDLE exitSync = ctx->ExitSync;
  FsStorageUnref(s);
  KerHandleUnrefById(exitSync);
  FsContextThreadEnded(ctx);
}
