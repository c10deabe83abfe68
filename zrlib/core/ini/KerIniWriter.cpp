// The "Ini File Stdlib Writer" kernel thread: saves a store off the scheduler threads.
// A change of the store sends the writer an empty SYSTEM 20; the writer counts requests
// and runs one save at a time in a worker on the preemption run queue, so requests that
// arrive during a save are merged into one following save.
#include <cstdlib>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/ini/KerIni.h"

namespace {

constexpr uint16_t kSaveRequest = 20;  // SYSTEM group
constexpr uint16_t kWorkerDone = 0;    // PRIVATE group

struct WriterContext {
  KerIni* Store;
  uint32_t Requests;
  uint32_t Covered;
  KER_T_HANDLE Worker;
};

struct WorkerContext {
  KerIni* Store;
  KER_T_HANDLE Writer;
  KER_T_HANDLE Self;
};

// Runs on whichever thread changed the store.
void RequestSave(void* arg) {
  auto* store = static_cast<KerIni*>(arg);
  KerLockGuard kernelLock;
  if (store->WriterHandle)
    KerMessSend(KerMessNew(KER_MESS_GROUP_SYSTEM, kSaveRequest, 0), store->WriterHandle);
}

int WorkerRun(void* context, KerMess*) {
  auto* w = static_cast<WorkerContext*>(context);
  if (!KerIniFileWrite(w->Store, w->Store->Path))
    KerLogText(1, "KerIni: the ini file %s could not be saved; the next change retries\n",
               w->Store->Path ? w->Store->Path : "(no path)");
  KerHandleClose(w->Self);
  return 0;
}

void WorkerDestroy(void* context) {
  auto* w = static_cast<WorkerContext*>(context);
  KerMessSendFrom(KerMessNew(KER_MESS_GROUP_PRIVATE, kWorkerDone, 0), w->Writer, w->Self);
  free(w);
}

void StartWorker(WriterContext* c) {
  if (c->Worker || c->Requests == 0) return;
  c->Covered = c->Requests;
  c->Requests = 0;
  auto* w = static_cast<WorkerContext*>(calloc(1, sizeof(WorkerContext)));
  w->Store = c->Store;
  w->Writer = KerGetCurrentHandle();
  KerSchedObjectDesc d;
  KerSchedObjectDescInit(&d);
  d.Name = "Ini File Stdlib Writer";
  d.Owner = KER_OWNER_CURRENT;
  d.Ops.Message = WorkerRun;
  d.Ops.Destroy = WorkerDestroy;
  d.Context = w;
  w->Self = KerSchedObjectCreate(&d);
  if (!w->Self) {
    free(w);
    c->Requests += c->Covered;  // retried with the next request
    return;
  }
  c->Worker = w->Self;
  KerSchedObjectSetPreemptive(w->Self);
  KerMessSend(KerMessNew(KER_MESS_GROUP_PRIVATE, 1, 0), w->Self);  // wakes the worker
}

uint32_t ContextSize() {
  return sizeof(WriterContext);
}

void Create(void* context, void* init) {
  auto* c = static_cast<WriterContext*>(context);
  c->Store = static_cast<KerIni*>(init);
  KerPortsCreate(0, 1);  // no ports: ready at once
}

int Handler(void* context, KerMess* m) {
  auto* c = static_cast<WriterContext*>(context);
  if (m->Group == KER_MESS_GROUP_PRIVATE && m->Id == kWorkerDone) {
    c->Worker = 0;
    StartWorker(c);
    return 0;
  }
  if (m->Group != KER_MESS_GROUP_SYSTEM) return 0;
  if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) {
    bool changed;
    {
      KerLockGuard kernelLock;
      c->Store->WriterHandle = static_cast<uint32_t>(KerGetCurrentHandle());
      c->Store->ChangeArg = c->Store;
      c->Store->ChangeCallback = RequestSave;
      changed = c->Store->Changed != 0;
    }
    if (changed) RequestSave(c->Store);
  } else if (m->Id == kSaveRequest) {
    ++c->Requests;
    StartWorker(c);
  }
  return KerSystemMessDefault(m);
}

void Destroy(void* context) {
  auto* c = static_cast<WriterContext*>(context);
  KerLockGuard kernelLock;
  if (c->Store->ChangeCallback.load() == RequestSave) c->Store->ChangeCallback = nullptr;
  c->Store->WriterHandle = 0;
}

}  // namespace

KER_T_HANDLE KerIniWriterStart(KerIni* store) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Create = Create;
  d.Handler = Handler;
  d.Destroy = Destroy;
  d.ContextSize = ContextSize;
  d.Kind = KerThreadKind_POOLED;
  d.InitBlock = store;
  d.Name = "Ini File Stdlib Writer";
  return KerThreadCreate(&d);
}
