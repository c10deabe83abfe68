// The "Fs" thread: its context, start and readiness, the dispatch of its message groups, the FS
// messages it handles, the status report, medium requests, the folder storages, and its end
// (which waits until every storage thread has ended).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/fs/fs/Fs.h"

namespace {

// Runs the service thread that owns the storages and hands messages to them. Handler sorts
// messages by group: FS messages go to HandleFs, which finds or creates a storage and moves its
// state through the FsStorage functions, and medium requests are answered by HandleMedium.
// Storages set up early wait in OPEN_AWAITING until OnReady or the database's subscribe answer
// lets FsContextReleaseWaiting open them. The FsContext flags, the storage lists under its Lock
// and the LiveThreads count are shared with the storage workers. After an exit request the thread
// stays until that count is zero and the logical transports are gone; then Destroy frees the
// context.
constexpr uint32_t kRmType = 3, kDbType = 26;
enum : uint16_t { kThreadEnded = 103 };  // FS_STORAGE: a storage thread has ended (service-internal)

// The thread's context block holds just a pointer (see ContextSize); Create allocates the
// FsContext and stores it there.
FsContext* Ctx(void* context) {
  return *static_cast<FsContext**>(context);
}

// Gives null when the address is missing or malformed or names no registered storage; the callers
// then drop the message.
FsStorage* Find(FsContext* ctx, KerMess* m) {
  auto* a = static_cast<CDRI_S_ADDR*>(StrmMessFindSized(m, CDRI3_IE_ADDR, sizeof(CDRI_S_ADDR)));
  if (!a || !StrmAddrFieldValid(a)) return nullptr;
  return FsContextFindStorage(ctx, a);
}

// ---- the service's own hooks: folder storages and the POSIX class ----

FsStorage* CreatePhysical(FsContext* ctx, const CDRI_S_ADDR* address, const FS_S_PHY_STORAGE_DB_SETUP* setup) {
  const FS_S_PHY_STORAGE_KEY& key = setup->Key;
  // Onboard and removable keys are accepted at locations 0, 1, 2 and 4, so location 3 yields null
  // and PhyAppear drops the message. Network keys pass with any location.
  bool local = (key.Type == FS_E_STORAGE_LOCATION_TYPE_ONBOARD || key.Type == FS_E_STORAGE_LOCATION_TYPE_REMOVABLE) &&
               (key.Location == 0 || key.Location == 1 || key.Location == 2 || key.Location == 4);
  if (!local && key.Type != FS_E_STORAGE_LOCATION_TYPE_NETWORK) return nullptr;
  return FsPosixStorageCreate(ctx, address, key);
}

// With a database the folder is sent there for registration, which needs RegistrationTarget to be
// set already. Without one the service sends itself a ready-made appear message, so the folder
// takes the same way through PhyAppear as a storage announced from outside.
void RegisterLocalFolder(FsContext* ctx, int32_t location, const char* path) {
  if (ctx->Flags.load() & FS_CTX_WITH_DB) {
    FS_S_PHY_STORAGE_KEY key{FS_E_STORAGE_LOCATION_TYPE_ONBOARD, location};
    KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_PHY_STORAGE_REGISTER_REQ, 64 + 1100);
    KerMessAddIe(&m, &key, FS_IE_PHY_STORAGE_KEY, sizeof key);
    if (path && *path) KerMessAddStr(&m, FS_IE_PATH, path);
    ApiDbItfPost(m, ctx->RegistrationTarget, ctx->OwnHandle);
  } else {
    KerMessSendFrom(FsMessLocalFolderAppear(location, path), ctx->OwnHandle, ctx->OwnHandle);
  }
}

// Location 4 is registered in any case and without a path; locations 0 to 2 only when the init
// block names a folder for them.
void RegisterFolders(FsContext* ctx) {
  RegisterLocalFolder(ctx, 4, nullptr);
  for (int32_t location = 0; location < 3; ++location)
    if (ctx->Init.Folders[location][0]) RegisterLocalFolder(ctx, location, ctx->Init.Folders[location]);
}

// Used when the init block brings no hooks. Hooks are tested for null before they are called here,
// so a table may leave entries empty.
const FsAppHooks kOwnHooks{nullptr, nullptr, RegisterFolders, CreatePhysical, nullptr};

// A copy of one of the context's storage lists, taken under the service lock.
template <class T>
std::vector<T*> Snapshot(FsContext* ctx, const std::vector<T*>& list) {
  // The result is copied before the guard is destroyed, so callers can walk it and send messages
  // without holding the lock. The copy holds plain pointers and takes no reference on the
  // storages.
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  return list;
}

// ---- status ----

void SendStatusReport(FsContext* ctx) {
  if (!ctx->InfoThread) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_STORAGE_UPDATE_STATUS_REQ, 256);
  std::vector<FsPhyStorage*> storages = Snapshot(ctx, ctx->PhyStorages);
  for (FsPhyStorage* p : storages) {
    // Storages without a change are left out, but the message itself goes out even when none is
    // added.
    if (!p->StatsChanged && !(p->Base.Flags.load() & FS_ST_USAGE_CHANGED)) continue;
    FS_S_PHY_STORAGE_STATS stats;
    FsPhyStorageStats(p, &stats);
    KerMessAddIe(&m, &stats, FS_IE_PHY_STORAGE_STATS, sizeof stats);
  }
  FsLogStorageAddMapReports(ctx, &m);
  KerMessSendFrom(m, ctx->InfoThread, ctx->OwnHandle);
}

// Does nothing when the timer exists, so both Create and a later registration may call it. The
// timer's message comes back to HandleFs, which sends the report; the period is one second.
void CreateStatusTimer(FsContext* ctx) {
  if (ctx->StatusTimer) return;
  KerMessTimerSpec spec{};
  spec.PeriodMs = 1000;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = ctx->OwnHandle;
  spec.Message = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_UPDATE_STATUS_IND, 0);
  ctx->StatusTimer = KerMessTimerCreate(&spec);
}

// A thread that registers for the reports hears at once the status of every storage: changes made
// before it registered (storages open as soon as the service is ready) are not reported again.
void ReportAllTo(FsContext* ctx) {
  std::vector<FsPhyStorage*> storages = Snapshot(ctx, ctx->PhyStorages);
  if (storages.empty()) return;
  {
    // SendStatusReport skips unchanged storages, so all are marked as changed first, under the
    // lock.
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    for (FsPhyStorage* p : storages) p->StatsChanged = true;
  }
  SendStatusReport(ctx);
}

// ---- FS messages ----

void PhyAppear(FsContext* ctx, KerMess* m) {
  // Takes a new storage or a new setup for a known one. The setup is held, not applied here:
  // FsStorageOpen configures the storage with it, so a running storage is closed and opened again
  // before the values count.
  auto* a = static_cast<CDRI_S_ADDR*>(StrmMessFindSized(m, CDRI3_IE_ADDR, sizeof(CDRI_S_ADDR)));
  auto* setup = static_cast<FS_S_PHY_STORAGE_DB_SETUP*>(
      StrmMessFindSized(m, FS_IE_PHY_STORAGE_DB_SETUP, sizeof(FS_S_PHY_STORAGE_DB_SETUP)));
  if (!a || !StrmAddrFieldValid(a) || !setup) return;
  FsStorage* s = FsContextFindStorage(ctx, a);
  if (!s && ctx->Hooks->CreatePhysicalStorage) s = ctx->Hooks->CreatePhysicalStorage(ctx, a, setup);
  if (!s) return;
  s->Id = setup->Id;
  // FsStorageMarkDestroyed gave up a reference when it set this flag, so a storage that comes back
  // must take one again. fetch_and returns the old flags, which means the reference is taken just
  // when the flag was really set.
  if (s->Flags.fetch_and(~FS_ST_DESTROYED) & FS_ST_DESTROYED) FsStorageRef(s);
  // The storage keeps the message beyond this call and needs its own reference. A setup that was
  // never applied is replaced by the newer one.
  KerMessAddRef(m);
  if (s->HeldSetup) KerMessRelease(s->HeldSetup);
  s->HeldSetup = m;
  if (setup->Key.Type == FS_E_STORAGE_LOCATION_TYPE_REMOVABLE &&
      (s->State == FS_E_STORAGE_STATE_CLOSE || s->State == FS_E_STORAGE_STATE_CLOSE_REQ))
    return;  // stays closed until PHY_STORAGE_OPEN_REQ
  FsStorageApplyOpenRule(s);
}

// Ids come from the setup record. Folders announced without a database carry -1, so an id is a
// usable key only for storages that have a database row.
FsStorage* FindPhyById(FsContext* ctx, int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsPhyStorage* p : ctx->PhyStorages)
    if (p->Base.Id == id) return &p->Base;
  return nullptr;
}

// The row key of a database event: the PrimaryKey that leads its DBITF_IE_EVENT_KEY, or null.
const int32_t* EventKey(KerMess* m) {
  return static_cast<const int32_t*>(StrmMessFindSized(m, DBITF_IE_EVENT_KEY, 4));
}

// The address is tried first, then the row key, since a database event may carry just the key. A
// second event for the same storage changes nothing, because FsStorageMarkDestroyed returns when
// the flag is set.
void PhyDisappear(FsContext* ctx, KerMess* m) {
  FsStorage* s = Find(ctx, m);
  if (!s)
    if (const int32_t* key = EventKey(m)) s = FindPhyById(ctx, *key);
  if (s) FsStorageMarkDestroyed(s);
}

// FILE_DELETE_IND: one DELETE_FILE record per path of the message, in order, while the storage is
// open. (Removing the emptied folders belongs to logical storages.)
void DeleteFiles(FsStorage* s, KerMess* m) {
  if (s->State != FS_E_STORAGE_STATE_OPEN) return;
  for (void* ie = KerMessFindIe(m, FS_IE_PATH); ie; ie = KerMessFindNextIe(m, ie, FS_IE_PATH)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    FsStorageOp* op = FsStorageOpAlloc(s, nullptr, 0);
    op->Op = FS_E_STORAGE_OP_DELETE_FILE;
    // strnlen keeps the copy inside the field when the path has no terminating zero, and drops the
    // zero when it has one: a field of 5 bytes holding "a.ts" and its zero gives 4 characters.
    op->Path.assign(static_cast<const char*>(ie), strnlen(static_cast<const char*>(ie), len));
    FsStorageOpSubmit(op);
  }
}

// FILE_OPEN_CONF goes on to the file stream named by IE_THREAD_HANDLE, while it lives.
void FileOpenConf(FsContext* ctx, KerMess* m) {
  auto* h = static_cast<KER_T_HANDLE*>(StrmMessFindSized(m, IE_THREAD_HANDLE, sizeof(KER_T_HANDLE)));
  if (!h || *h <= 0) return;
  // The lookup serves as a test for a living thread; the reference it returns is given back at
  // once. The message is then sent by handle.
  KerHandleObject* alive = KerHandleLookupAlive(*h);
  if (!alive) return;
  KerHandleUnref(alive);
  // Sending uses up a reference while the caller keeps its own, hence the extra one.
  KerMessAddRef(m);
  KerMessSendFrom(m, *h, ctx->OwnHandle);
}

// FILE_OPEN_REQ of a file stream goes to the database, which answers this thread; without one it
// is answered at once: no stored file is known.
void FileOpenReq(FsContext* ctx, KerMess* m) {
  // This reference goes with the post to the database. On the local way FileOpenConf takes another
  // for its send, and the release at the end gives this one back.
  KerMessAddRef(m);
  // The target is set in OnReady and only with a database; while it is zero the request is
  // answered here.
  if (ctx->RegistrationTarget) {
    m->TraceId = int16_t(KerThreadCurrentTraceId());
    ApiDbItfPost(m, ctx->RegistrationTarget, ctx->OwnHandle);
    return;
  }
  if (auto* d = static_cast<FS_S_DB_CREATE_FILE_DESC*>(
          StrmMessFindSized(m, FS_IE_DB_CREATE_FILE_DESC, sizeof(FS_S_DB_CREATE_FILE_DESC))))
    d->Result = FS_E_RESULT_STORAGE_NOT_FOUND;
  // The request itself is turned into the answer, so it still carries the thread handle that
  // FileOpenConf needs to find the stream.
  KerMessSetId(m, KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_OPEN_CONF);
  FileOpenConf(ctx, m);
  KerMessRelease(m);
}

// LOG_STORAGE_APPEAR_IND: a new logical storage opens with its setup; an open one takes it at once.
void LogAppear(FsContext* ctx, KerMess* m) {
  // The address is a 4-byte head followed by the 4-byte service number, as FsMessLogStorage builds
  // it; memcpy reads the number without relying on alignment.
  auto* a = static_cast<uint8_t*>(StrmMessFindSized(m, CDRI3_IE_ADDR, 8));
  if (!a || !StrmMessFindSized(m, FS_IE_LOG_STORAGE_DB_SETUP, sizeof(FS_S_LOG_STORAGE_DB_SETUP))) return;
  int32_t service;
  memcpy(&service, a + 4, 4);
  FsStorage* s = FsContextFindLogStorage(ctx, service);
  if (s && s->State == FS_E_STORAGE_STATE_OPEN) {
    // An open logical storage is not closed for a new setup. It is configured in place, and the
    // change is applied through FsLogStorageApplyWhenQuiet.
    s->Kind->Configure(s, m);
    FsLogStorageApplyWhenQuiet(s);
    return;
  }
  if (!s) s = FsLogStorageCreate(ctx, service);
  KerMessAddRef(m);
  if (s->HeldSetup) KerMessRelease(s->HeldSetup);
  // A storage that is not open keeps the setup until FsStorageOpen uses it. If it is just closing,
  // the open rule turns that into a reopen, which then picks the setup up.
  s->HeldSetup = m;
  FsStorageApplyOpenRule(s);
}

// LOG_STORAGE_DISAPPEAR_IND: the key names the logical storage's row.
void LogDisappear(FsContext* ctx, KerMess* m) {
  const int32_t* key = EventKey(m);
  if (!key) return;
  FsStorage* found = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
    // The default logical storage (service -1) has no row of its own and is passed over, whatever
    // its Id. The mark is set after the lock is released.
    for (FsStorage* s : ctx->LogStorages)
      if (s->Id == *key && FsLogStorageService(s) != -1) found = s;
  }
  if (found) FsStorageMarkDestroyed(found);
}

// The open and close requests act on removable storages alone; for others HandleFs ignores them.
bool Removable(FsStorage* s) {
  return s->Key.Type == FS_E_STORAGE_LOCATION_TYPE_REMOVABLE;
}

// The message stays the caller's: a case that keeps it or passes it on takes a reference first.
// Messages about database rows are ignored when the service runs without a database.
void HandleFs(FsContext* ctx, KerMess* m) {
  FsStorage* s = nullptr;
  switch (m->Id) {
    case KER_MESS_ENUM_FS_SUBSCRIBE_CONF:
      ctx->Flags.fetch_or(FS_CTX_SUBSCRIBED);
      FsContextReleaseWaiting(ctx);
      break;
    case KER_MESS_ENUM_FS_REGISTER_INFO_THREAD_REQ:
      // The latest thread to register takes the place of the one before; there is a single
      // receiver of reports.
      ctx->InfoThread = m->SrcHandle;
      CreateStatusTimer(ctx);
      ReportAllTo(ctx);
      break;
    case KER_MESS_ENUM_FS_UPDATE_STATUS_IND:
      SendStatusReport(ctx);
      break;
    case KER_MESS_ENUM_FS_STORAGE_UPDATE_IND:
      if (!(s = Find(ctx, m))) break;
      if (FsPhyStorage* p = FsPhyStorageOf(s)) FsPhyStorageMapsChanged(p);
      FsStorageTryReady(s);
      break;
    case KER_MESS_ENUM_FS_STORAGE_UNREADY_IND:
      if (!(s = Find(ctx, m))) break;
      // The end of a wait. After WAIT_UNREADY the kind hears that the storage is quiet; after
      // WAIT_READY it was never ready, so there is nothing to quiet. In both cases
      // FsStorageTryReady then goes on, either to ready or to a close that was asked for
      // meanwhile.
      if (s->OpState == FS_E_STORAGE_OP_STATE_WAIT_UNREADY) {
        FsStorageSetOpState(s, FS_E_STORAGE_OP_STATE_UNREADY);
        s->Kind->Quiet(s);
      } else if (s->OpState == FS_E_STORAGE_OP_STATE_WAIT_READY) {
        FsStorageSetOpState(s, FS_E_STORAGE_OP_STATE_UNREADY);
      }
      FsStorageTryReady(s);
      break;
    case KER_MESS_ENUM_FS_PHY_STORAGE_APPEAR_IND:
      PhyAppear(ctx, m);
      break;
    case KER_MESS_ENUM_FS_PHY_STORAGE_DISAPPEAR_IND:
      PhyDisappear(ctx, m);
      break;
    case KER_MESS_ENUM_FS_PHY_STORAGE_OPEN_REQ:
      // On an open storage this request closes and reopens it, as the open rule does.
      if ((s = Find(ctx, m)) && Removable(s)) FsStorageApplyOpenRule(s);
      break;
    case KER_MESS_ENUM_FS_PHY_STORAGE_CLOSE_REQ:
      if ((s = Find(ctx, m)) && Removable(s) && !(s->Flags.load() & FS_ST_DESTROYED)) FsStorageRequestClose(s);
      break;
    case KER_MESS_ENUM_FS_PHY_STORAGE_REOPEN_TIMER_IND:
      // The reopen timer uses the same rule, which leaves a storage marked as destroyed alone.
      if ((s = Find(ctx, m))) FsStorageApplyOpenRule(s);
      break;
    case KER_MESS_ENUM_FS_PHY_STORAGE_KEEPALIVE_TIMER_IND:
      if ((s = Find(ctx, m)))
        if (FsPhyStorage* p = FsPhyStorageOf(s)) FsPhyStorageKeepAliveTick(p);
      break;
    case KER_MESS_ENUM_FS_LOG_STORAGE_APPEAR_IND:
      if (ctx->Flags.load() & FS_CTX_WITH_DB) LogAppear(ctx, m);
      break;
    case KER_MESS_ENUM_FS_LOG_STORAGE_DISAPPEAR_IND:
      if (ctx->Flags.load() & FS_CTX_WITH_DB) LogDisappear(ctx, m);
      break;
    case KER_MESS_ENUM_FS_LOG_STORAGE_MAP_APPEAR_IND:
      // The default logical storage takes no maps from rows, so its service number is excluded.
      if ((ctx->Flags.load() & FS_CTX_WITH_DB) && (s = Find(ctx, m)) && FsLogStorageService(s) != -1)
        FsLogStorageQueueMaps(s, m);
      break;
    case KER_MESS_ENUM_FS_LOG_STORAGE_MAP_DISAPPEAR_IND:
      if (ctx->Flags.load() & FS_CTX_WITH_DB)
        if (const int32_t* key = EventKey(m)) FsLogStorageQueueMapRemoval(ctx, *key);
      break;
    case KER_MESS_ENUM_FS_FILE_DELETE_IND:
      if ((ctx->Flags.load() & FS_CTX_WITH_DB) && (s = Find(ctx, m))) DeleteFiles(s, m);
      break;
    case KER_MESS_ENUM_FS_FILE_OPEN_REQ:
      FileOpenReq(ctx, m);
      break;
    case KER_MESS_ENUM_FS_FILE_OPEN_CONF:
      FileOpenConf(ctx, m);
      break;
    case KER_MESS_ENUM_FS_FILE_EXCLUSIVE_DELETE_IND:
      if ((ctx->Flags.load() & FS_CTX_WITH_DB) && (s = Find(ctx, m))) FsMaintenanceExclusiveDelete(s, m);
      break;
    case KER_MESS_ENUM_FS_FILE_MAINTENANCE_IND:
      if (ctx->Flags.load() & FS_CTX_WITH_DB) FsMaintenanceInd(ctx, m);
      break;
    case KER_MESS_ENUM_FS_FILE_CLOSE_REQ:
      if (ctx->RegistrationTarget) {
        // The file is marked before the request leaves for the database. The requester's handle is
        // passed on as the source, unlike in FileOpenReq, where this thread takes the answer.
        // Without a database the request is dropped.
        FsMaintenanceMarkClose(ctx, m);
        KerMessAddRef(m);
        m->TraceId = int16_t(KerThreadCurrentTraceId());
        ApiDbItfPost(m, ctx->RegistrationTarget, m->SrcHandle);
      }
      break;
    default:
      break;  // logical storages and file bookkeeping belong to the database side
  }
}

// The request message is also the answer: the result is written into its descriptor and it goes
// back to the sender. A request without a descriptor or sender cannot be answered and is dropped.
void HandleMedium(FsContext* ctx, KerMess* m) {
  auto* desc = static_cast<CDRI3_S_FS_MEDIUM_MESS_DESC*>(
      StrmMessFindSized(m, FS_IE_MEDIUM_DESC, sizeof(CDRI3_S_FS_MEDIUM_MESS_DESC)));
  if (!desc || m->SrcHandle <= 0) return;
  // The record holds four address value bytes.
  FsStorage* s = desc->Addr.Size <= 4 ? FsContextFindStorage(ctx, &desc->Addr) : nullptr;
  if (!s) {
    desc->Base.Result = FS_E_RESULT_STORAGE_NOT_FOUND;
  } else if (!s->Class->MediumHandler || m->Id < KER_MESS_ENUM_FS_MEDIUM_FORMAT_QUERY ||
             m->Id > KER_MESS_ENUM_FS_MEDIUM_INVALIDATE_BLOCK) {
    desc->Base.Result = FS_E_RESULT_STORAGE_UNSUPPORTED_OP;
  } else if (!s->Class->MediumHandler(s, m)) {
    return;  // the handler answers later
  }
  KerMessAddRef(m);
  KerMessSendFrom(m, m->SrcHandle, ctx->OwnHandle);
}

// ---- readiness and end ----

void OnReady(FsContext* ctx) {
  // Runs its body once, however often the ports message comes. The port handles are fetched here,
  // and RegistrationTarget must be set before the Ready hook, because registering folders posts to
  // it.
  if (ctx->Flags.load() & FS_CTX_READY) return;
  StrmRegistrySetRm(&ctx->Registry, KerPortHandle(0));
  bool withDb = ctx->Flags.load() & FS_CTX_WITH_DB;
  if (withDb) {
    // The database module takes the reports unless a thread asked for them first (its request may
    // come once this thread is ready, before its peers are).
    ctx->RegistrationTarget = KerPortHandle(1);
    if (!ctx->InfoThread) ctx->InfoThread = ctx->RegistrationTarget;
  }
  ctx->Flags.fetch_or(FS_CTX_READY);
  if (ctx->Hooks->Ready) ctx->Hooks->Ready(ctx);
  if (withDb) {
    // The default logical storage: file streams of stored files open here.
    FsStorageApplyOpenRule(FsLogStorageCreate(ctx, -1));
    // Sent after the hook has run, so its registrations are posted before the subscription. The
    // SUBSCRIBE_CONF that answers it sets FS_CTX_SUBSCRIBED and releases the waiting storages.
    ApiDbItfPost(KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_SUBSCRIBE_REQ, 0), ctx->RegistrationTarget,
                    ctx->OwnHandle);
  } else {
    // With no database there is no answer to wait for, so the flag is set directly;
    // FsContextReleaseWaiting refuses to act without it.
    ctx->Flags.fetch_or(FS_CTX_SUBSCRIBED);
    FsContextReleaseWaiting(ctx);
  }
}

// Streams of logical storages run on this thread: it ends only after they have closed.
bool LogicalTransportsLeft(FsContext* ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx->Lock);
  for (FsStorage* s : ctx->LogStorages)
    if (s->StorageResource.Transports.count || s->FileResource.Transports.count) return true;
  return false;
}

// The exit request: every storage closes its transports; the thread ends once no storage thread
// runs any more (they hold the storages and the context).
bool OnExit(FsContext* ctx) {
  ctx->Flags.fetch_or(FS_CTX_STOPPING);
  std::vector<FsPhyStorage*> storages = Snapshot(ctx, ctx->PhyStorages);
  for (FsPhyStorage* p : storages) {
    FsStorage* s = &p->Base;
    KerMessTimerStop(p->Timer);
    // A worker thread gets TERMINATE and closes the transports as it ends (WorkerEnds). A storage
    // that has no worker, or runs on this thread, has its transports closed here.
    KER_T_HANDLE worker = s->Worker.load();
    if (worker && worker != ctx->OwnHandle)
      KerMessSend(FsMessStorageEvent(KER_MESS_ENUM_FS_STORAGE_TERMINATE, FsStorageAddress(s)), worker);
    else
      FsStorageCloseTransports(s);
  }
  std::vector<FsStorage*> logical = Snapshot(ctx, ctx->LogStorages);
  for (FsStorage* s : logical) FsStorageCloseTransports(s);
  KerExitSyncSignal(ctx->ExitSync);
  // False means the thread goes on running. Handler tests the same condition again with each
  // kThreadEnded message and ends the thread then.
  return ctx->LiveThreads.load() == 0 && !LogicalTransportsLeft(ctx);
}

uint32_t ContextSize() {
  return sizeof(FsContext*);
}

void Create(void* context, void* init) {
  auto* ctx = new FsContext();
  *static_cast<FsContext**>(context) = ctx;
  if (init) memcpy(&ctx->Init, init, sizeof ctx->Init);
  // The last of the 256 characters is forced to zero, so a folder name that fills its array still
  // ends.
  ctx->Init.Folders[0][255] = ctx->Init.Folders[1][255] = ctx->Init.Folders[2][255] = 0;
  KerServeTypeId(FS_SERVICE_TYPE, 1);
  bool withDb = ctx->Init.WithDatabase != 0;
  KerPortsCreate(withDb ? 2 : 1, 1);
  KerPortBind(0, kRmType);
  if (withDb) KerPortBind(1, kDbType);
  StrmRegistryInit(&ctx->Registry, ctx, nullptr);
  ctx->Owner = ctx->Init.Owner;
  // Zero in the init block keeps the default of the context, here and for the stall time.
  if (ctx->Init.KeepAliveMs) ctx->KeepAliveMs = ctx->Init.KeepAliveMs;
  if (ctx->Init.StallMs) ctx->StallMs = ctx->Init.StallMs;
  ctx->Hooks = ctx->Init.Hooks ? ctx->Init.Hooks : &kOwnHooks;
  // Must be known before CreateStatusTimer, which names this handle as the owner of the timer.
  ctx->OwnHandle = KerGetCurrentHandle();
  if (withDb) ctx->Flags.fetch_or(FS_CTX_WITH_DB);
  ctx->ExitSync = KerExitSyncCreate();
  if (withDb) CreateStatusTimer(ctx);
  // Both providers share one registry: one serves streams on storages, the other streams on files.
  // The registry has to be initialised before them.
  for (auto [provider, type] : {std::pair{&ctx->StorageProvider, int32_t(CDRI_E_TYPE_FS_STORAGE)},
                                std::pair{&ctx->FileProvider, int32_t(CDRI_E_TYPE_FS_FILE)}}) {
    StrmProviderDesc d;
    StrmProviderDescInit(&d, ctx, &ctx->Registry, type);
    d.Flags = STRM_PVD_F_MULTI_TRANS;
    StrmProviderInit(provider, &d);
  }
  if (ctx->Hooks->Started) ctx->Hooks->Started(ctx);
}

// A return of 1 ends the thread. The ports message also goes through KerSystemMessDefault after
// OnReady, and a nonzero result there is the exit request.
int Handler(void* context, KerMess* m) {
  FsContext* ctx = Ctx(context);
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM: {
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) OnReady(ctx);
      if (KerSystemMessDefault(m)) return OnExit(ctx) ? 1 : 0;
      return 0;
    }
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&ctx->Registry, m);
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&ctx->Registry, m);
    case KER_MESS_GROUP_FS:
      HandleFs(ctx, m);
      return 0;
    case KER_MESS_GROUP_FS_STORAGE: {
      if (m->Id == kThreadEnded)
        return (ctx->Flags.load() & FS_CTX_STOPPING) && ctx->LiveThreads.load() == 0 && !LogicalTransportsLeft(ctx)
                   ? 1
                   : 0;
      // Storages without a worker of their own run their events on this thread. When such an event
      // says the storage ends, the termination is counted and the transports are closed, unless
      // helper threads are still busy; then the last of them does it in FsStorageThreadEnded.
      FsStorage* s = Find(ctx, m);
      if (s && FsStorageEvent(s, m)) {
        s->TerminationCount.fetch_add(1);
        if (s->BusyCount.load() == 0) FsStorageCloseTransports(s);
      }
      return 0;
    }
    case KER_MESS_GROUP_FS_MEDIUM:
      HandleMedium(ctx, m);
      return 0;
    default:
      return 0;
  }
}

void Destroy(void* context) {
  FsContext* ctx = Ctx(context);
  ctx->Flags.fetch_or(FS_CTX_STOPPING);
  // The hook runs while providers, timer and registry still exist. The providers go before the
  // registry they were built on.
  if (ctx->Hooks->Stopping) ctx->Hooks->Stopping(ctx);
  StrmProviderDestroy(&ctx->FileProvider);
  StrmProviderDestroy(&ctx->StorageProvider);
  KerMessTimerDestroy(ctx->StatusTimer);
  StrmRegistryDestroy(&ctx->Registry);
  if (ctx->ExitSync) KerHandleClose(ctx->ExitSync);
  delete ctx;
}

}  // namespace

// Has to be called before the thread is created. Otherwise the count could read zero while a
// thread is starting, and the service could end under it.
void FsContextThreadStarted(FsContext* ctx) {
  ctx->LiveThreads.fetch_add(1);
}

// No thread has ended here. A storage on the service thread has no worker whose end would wake the
// exit test, so while stopping the same message is sent when one of its transports goes.
void FsContextTransportGone(FsContext* ctx, FsStorage* s) {
  if (!(s->Flags.load() & FS_ST_OWN_WORKER) && (ctx->Flags.load() & FS_CTX_STOPPING))
    KerMessSend(KerMessNew(KER_MESS_GROUP_FS_STORAGE, kThreadEnded, 0), ctx->OwnHandle);
}

void FsContextThreadEnded(FsContext* ctx) {
  // Copied first, because the handle is needed after the count has dropped.
  KER_T_HANDLE fs = ctx->OwnHandle;
  ctx->LiveThreads.fetch_sub(1);  // ctx may be gone from here on
  KerMessSend(KerMessNew(KER_MESS_GROUP_FS_STORAGE, kThreadEnded, 0), fs);
}

void FsThreadDescribe(KerThreadDesc* desc) {
  KerThreadDescInit(desc);
  desc->Create = Create;
  desc->Handler = Handler;
  desc->Destroy = Destroy;
  desc->ContextSize = ContextSize;
  desc->Kind = KerThreadKind_POOLED;
  desc->Name = "Fs";
}

FsStorage* FsContextFindStorage(FsContext* ctx, const CDRI_S_ADDR* address) {
  StrmResource* r = StrmRegistryFindResource(&ctx->Registry, CDRI_E_TYPE_FS_STORAGE, address);
  return r ? static_cast<FsStorage*>(r->Owner) : nullptr;
}

// A timer that is already running is left as it is, and without a timer nothing happens.
void FsContextStartStatusTimer(FsContext* ctx) {
  if (ctx->StatusTimer && !KerTimerIsActive(ctx->StatusTimer)) KerMessTimerStart(ctx->StatusTimer);
}

// Opens the waiting storages once, after the subscription and when no early storage is left. While
// one still carries FS_ST_EARLY it returns, so it must be called again after that flag is cleared.
void FsContextReleaseWaiting(FsContext* ctx) {
  uint32_t flags = ctx->Flags.load();
  if ((flags & FS_CTX_RELEASED) || !(flags & FS_CTX_SUBSCRIBED)) return;
  std::vector<FsPhyStorage*> storages = Snapshot(ctx, ctx->PhyStorages);
  for (FsPhyStorage* p : storages)
    if (p->Base.Flags.load() & FS_ST_EARLY) return;
  // Set before the loops: FsStorageOpen checks this flag and would put the storages straight back
  // into OPEN_AWAITING.
  ctx->Flags.fetch_or(FS_CTX_RELEASED);
  for (FsPhyStorage* p : storages)
    if (p->Base.State == FS_E_STORAGE_STATE_OPEN_AWAITING) FsStorageOpen(&p->Base);
  std::vector<FsStorage*> logical = Snapshot(ctx, ctx->LogStorages);
  for (FsStorage* s : logical)
    if (s->State == FS_E_STORAGE_STATE_OPEN_AWAITING) FsStorageOpen(s);
}

// Brings a storage to a fresh open from where it stands. A closed one opens now; an open one goes
// to CLOSE_REQ and on to REOPEN_REQ, and AfterUnmount opens it again. One that is still waiting to
// open is left waiting.
void FsStorageApplyOpenRule(FsStorage* s) {
  if (s->Flags.load() & FS_ST_DESTROYED) return;
  FsStorageRequestClose(s);
  if (s->State == FS_E_STORAGE_STATE_CLOSE) {
    // The reference of the open storage, dropped when it reaches CLOSE. A reopen keeps it, so none
    // is taken in the other branch.
    FsStorageRef(s);
    FsStorageOpen(s);
  } else if (s->State == FS_E_STORAGE_STATE_CLOSE_REQ) {
    FsStorageSetState(s, FS_E_STORAGE_STATE_REOPEN_REQ);
  }
}

// ---- message builders ----

FsPhyAddress FsPhyStorageAddress(int32_t location) {
  FsPhyAddress a{};
  a.Head.Size = 4;
  a.Head.Type = CDRI_E_ADDR_TYPE_FS_PHY_STORAGE;
  a.Location = location;
  return a;
}

// With the address alone PhyAppear ignores the message; extra is the room for the setup the caller
// adds.
KerMess* FsMessPhyStorageAppear(int32_t location, uint32_t extra) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_PHY_STORAGE_APPEAR_IND, 64 + extra);
  FsPhyAddress a = FsPhyStorageAddress(location);
  KerMessAddIe(&m, &a, CDRI3_IE_ADDR, sizeof a);
  return m;
}

KerMess* FsMessPhyStorageSetup(const FS_S_PHY_STORAGE_KEY& key, int32_t id, int64_t quota, int32_t reopenMs,
                               int32_t networkType, const char* share, const char* root, const char* name) {
  // The field is the fixed record followed by its strings. The record is filled beside it and
  // copied in last, once the string positions are known.
  std::vector<uint8_t> field(sizeof(FS_S_PHY_STORAGE_DB_SETUP), 0);
  FS_S_PHY_STORAGE_DB_SETUP rec{};
  rec.Key = key;
  rec.Id = id;
  rec.UseQuota = quota;
  rec.ReopenPeriod = reopenMs;
  rec.NetworkType = networkType;
  auto image = [&field](IE_IMAGE* img, const char* text) {
    if (!text || !*text) return;
    size_t n = strlen(text) + 1;
    img->Size = uint32_t(n);
    // An offset from the start of the field, not a pointer, since the vector may move as it grows.
    // The size counts the terminating zero, and the end is padded to a multiple of 8: a field of
    // 10 bytes becomes 16. A missing or empty text leaves the image zero.
    img->pData = field.size();
    field.insert(field.end(), text, text + n);
    field.resize((field.size() + 7) & ~size_t(7), 0);
  };
  image(&rec.Share, share);
  image(&rec.RootPath, root);
  image(&rec.Name, name);
  memcpy(field.data(), &rec, sizeof rec);
  KerMess* m = FsMessPhyStorageAppear(key.Location, uint32_t(field.size()) + 64);
  KerMessAddIe(&m, field.data(), FS_IE_PHY_STORAGE_DB_SETUP, uint32_t(field.size()));
  return m;
}

KerMess* FsMessLocalFolderAppear(int32_t location, const char* path) {
  char name[16];
  // The longest name, "L-2147483648", needs 13 bytes with its zero and fits.
  snprintf(name, sizeof name, "L%d", location);
  return FsMessPhyStorageSetup(FS_S_PHY_STORAGE_KEY{FS_E_STORAGE_LOCATION_TYPE_ONBOARD, location}, -1, -1, -1, 0,
                               nullptr, path, name);
}

KerMess* FsMessFileAttachReq(int32_t fileId) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, KER_MESS_ENUM_FS_FILE_ATTACH_REQ, 32);
  KerMessAddIe(&m, &fileId, FS_IE_DB_FILE_ID, sizeof fileId);
  return m;
}

KerMess* FsMessLogStorage(uint16_t id, int32_t service, uint32_t extra) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_FS, id, 64 + extra);
  struct {
    CDRI_S_ADDR Head;
    int32_t Service;
  } a{{4, CDRI_E_ADDR_TYPE_FS_LOG_STORAGE}, service};
  KerMessAddIe(&m, &a, CDRI3_IE_ADDR, sizeof a);
  return m;
}
