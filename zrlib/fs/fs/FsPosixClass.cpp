// The storage class of local folders and mounted shares: the handler table of the 25 storage
// operations over FsPosixStorage, and the watch thread "Fn-<name>" that runs FsPosixNotify and
// posts the notifications to the storage streams that asked for them.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "zrlib/fs/fs/FsPosixNotify.h"
#include "zrlib/fs/fs/FsPosixStorage.h"
#include "zrlib/fs/fs/FsStorage.h"
#include "zrlib/fs/fs/FsStorageStream.h"

namespace {

// What a mount opened: the root and its watches. The watch thread keeps its own reference, so a
// remount never pulls the root from under a thread still ending.
struct Mounted {
  FsPosixStorage Files;
  std::shared_ptr<FsPosixNotify> Notify;
  explicit Mounted(const std::string& root) : Files(root, nullptr) {}
};

// The quota of one record: growth is reserved through the record (the storage's quota room; the
// file's maximum size is applied by the file operations), other changes of the bytes on disk go to
// the storage's usage.
class OpQuota final : public FsQuota {
 public:
  explicit OpQuota(FsStorageOp* op) : op_(op) {}
  int64_t Reserve(int64_t want) override { return want > 0 ? FsStorageOpReserve(op_, want, INT64_MAX) : 0; }
  void Charge(int64_t delta) override { FsStorageOpUsageAdd(op_, delta); }

 private:
  FsStorageOp* op_;
};

struct PosixStorage : FsPhyStorage {
  std::shared_ptr<Mounted> Mount;  // worker thread only
  KerEvent Started;
};

PosixStorage* Of(FsStorage* s) {
  return static_cast<PosixStorage*>(static_cast<FsPhyStorage*>(s->Owner));
}

// ---- the watch thread ----

struct WatchThreadStart {
  PosixStorage* Storage;
  std::shared_ptr<Mounted> Mount;
};

int WatchThreadBody(void*, void* init) {
  auto* start = *static_cast<WatchThreadStart**>(init);
  PosixStorage* p = start->Storage;
  std::shared_ptr<Mounted> mount = start->Mount;
  delete start;
  p->Started.Set();
  mount->Notify->Run(KerExitSyncFd(p->Base.Context->ExitSync));
  mount.reset();
  FsStorageThreadEnded(&p->Base);
  return 0;
}

void StartWatchThread(PosixStorage* p, const std::shared_ptr<Mounted>& mount) {
  FsStorage* s = &p->Base;
  if (!KerExitSyncAcquire(s->Context->ExitSync)) {  // the service is ending: no watches now
    mount->Notify.reset();
    return;
  }
  FsStorageRef(s);
  s->BusyCount.fetch_add(1);
  FsContextThreadStarted(s->Context);
  char name[64];
  snprintf(name, sizeof name, "Fn-%s", s->Name.c_str());
  auto* start = new WatchThreadStart{p, mount};
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Body = WatchThreadBody;
  d.Kind = KerThreadKind_THREAD_BODY;
  d.InitBlock = &start;
  d.InitLen = sizeof start;
  d.Name = name;
  if (KerThreadCreate(&d)) {
    p->Started.Wait();
    return;
  }
  delete start;
  mount->Notify.reset();
  FsStorageThreadEnded(s);
}

void PostNotification(const FsNotification& n) {
  if (!n.Destination) return;
  KerMess* m = FsMessNotifyEvent(n.UserData, n.Result,
                                 n.Name, n.OldName, n.Action, n.HasInfo ? &n.Info : nullptr);
  KerMessSend(m, KER_T_HANDLE(n.Destination));
}

// The outcome of a watch request, sent from the watch thread to the storage's worker, which finds
// the record by its serial (SPECIFIC_OP_EVENT). The watch thread never holds the record itself,
// so a worker that ends may drop its records at once.
// A copy of a storage address that a job can carry.
struct FsPhyAddressCopy {
  alignas(8) uint8_t Bytes[8]{};
  explicit FsPhyAddressCopy(const CDRI_S_ADDR* a) { memcpy(Bytes, a, std::min<size_t>(sizeof Bytes, StrmAddrBytes(a))); }
  const CDRI_S_ADDR* Get() const { return reinterpret_cast<const CDRI_S_ADDR*>(Bytes); }
};

struct WatchOutcome {
  uint32_t Serial;
  int32_t Result;
  uint64_t WatchId;
};

void SendOutcome(KER_T_HANDLE worker, const CDRI_S_ADDR* address, const WatchOutcome& outcome) {
  KerMess* m = FsMessStorageEvent(KER_MESS_ENUM_FS_STORAGE_SPECIFIC_OP_EVENT, address);
  KerMessAddIe(&m, &outcome, FS_IE_STORAGE_OP_ID, sizeof outcome);
  KerMessSend(m, worker);
}

// ---- handlers ----

Mounted* M(FsStorageOp* op) {
  return Of(op->Storage)->Mount.get();
}
FsPosixStorage* Files(FsStorageOp* op) {
  Mounted* m = M(op);
  return m ? &m->Files : nullptr;
}

// Runs fn on the mounted root; STORAGE_NOT_FOUND without one.
template <typename Fn>
int OnFiles(FsStorageOp* op, Fn fn) {
  FsPosixStorage* f = Files(op);
  if (!f) {
    op->Result = FS_E_RESULT_STORAGE_NOT_FOUND;
    return 1;
  }
  OpQuota quota(op);
  f->UseQuota(&quota);
  op->Result = fn(*f);
  f->UseQuota(nullptr);
  return 1;
}

int Mount(FsStorageOp* op) {
  PosixStorage* p = Of(op->Storage);
  FsStorage* s = op->Storage;
  std::string root = s->RootPath.empty() ? "/" : s->RootPath;
  if (s->Key.Type == FS_E_STORAGE_LOCATION_TYPE_NETWORK) {
    struct stat st;
    if (p->NetworkType != FS_E_STORAGE_NETWORK_TYPE_CIFS || p->Share.empty() ||
        stat(p->Share.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      op->Result = FS_E_RESULT_STORAGE_NOT_FOUND;
      return 1;
    }
  }
  auto mount = std::make_shared<Mounted>(root);
  if (!mount->Files.Ok()) {
    op->Result = FS_E_RESULT_STORAGE_NOT_FOUND;
    return 1;
  }
  p->Mount = mount;
  struct statvfs vfs;
  s->WriteProtected.store(statvfs(root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0);
  return 1;
}

int Unmount(FsStorageOp* op) {
  PosixStorage* p = Of(op->Storage);
  if (p->Mount && p->Mount->Notify) p->Mount->Notify->Stop();
  p->Mount.reset();
  return 1;
}

int Unsupported(FsStorageOp* op) {
  op->Result = FS_E_RESULT_STORAGE_UNSUPPORTED_OP;
  return 1;
}

int GetUsage(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) {
    FsStorageUsage u;
    FS_E_RESULT r = f.GetUsage(u);
    if (r == FS_E_RESULT_OK) op->Usage.push_back(u);
    return r;
  });
}

FsOpenFile* FileOf(FsStorageOp* op) {
  return static_cast<FsOpenFile*>(op->Target);
}

// Runs fn on the mounted root and the operation's open file; INVALID_POINTER without one.
template <typename Fn>
int OnFile(FsStorageOp* op, Fn fn) {
  return OnFiles(op, [op, &fn](FsPosixStorage& f) {
    FsOpenFile* file = FileOf(op);
    return file ? fn(f, *file) : FS_E_RESULT_INVALID_POINTER;
  });
}

int OpenFile(FsStorageOp* op) {
  return OnFile(op, [op](FsPosixStorage& f, FsOpenFile& file) {
    return f.OpenFile(op->Path, file, op->SeekOrigin, op->SeekOffset);
  });
}
int SeekFile(FsStorageOp* op) {
  return OnFile(op, [op](FsPosixStorage& f, FsOpenFile& file) {
    return f.SeekFile(file, op->SeekOrigin, op->SeekOffset);
  });
}
int ReadFile(FsStorageOp* op) {
  return OnFile(op, [op](FsPosixStorage& f, FsOpenFile& file) {
    return f.ReadFile(file, op->Buffer, op->Length, op->Transferred, op->SeekOrigin, op->SeekOffset);
  });
}
int WriteFile(FsStorageOp* op) {
  return OnFile(op, [op](FsPosixStorage& f, FsOpenFile& file) {
    return f.WriteFile(file, op->Buffer, op->Length, op->Transferred, op->SeekOrigin, op->SeekOffset);
  });
}
int CloseFile(FsStorageOp* op) {
  return OnFile(op, [](FsPosixStorage& f, FsOpenFile& file) { return f.CloseFile(file); });
}
int Rename(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.Rename(op->Path, op->Path2); });
}
int SetInfo(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.SetInfo(op->Path, op->Props); });
}
int GetInfo(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) {
    FsStorageItem item;
    FS_E_RESULT r = f.GetInfo(op->Path, item);
    if (r == FS_E_RESULT_OK) op->Items.push_back(std::move(item));
    return r;
  });
}
int DeleteFile(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.DeleteFile(op->Path); });
}
int CreateDir(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.CreateDir(op->Path); });
}
int DeleteDir(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.DeleteDir(op->Path); });
}
int DeleteDirTree(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.DeleteDirTree(op->Path); });
}
int GetDirTreeUsage(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) {
    FsStorageUsage u;
    FS_E_RESULT r = f.GetDirTreeUsage(op->Path, u);
    op->Usage.push_back(u);
    return r;
  });
}
int List(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.List(op->Path, op->Items); });
}
int Unzip(FsStorageOp* op) {
  return OnFiles(op, [op](FsPosixStorage& f) { return f.Unzip(op->Path, op->Path2); });
}
int Sync(FsStorageOp*) {
  return 1;
}

// The inotify instance and its watch thread start with the first watch of a folder storage, not at
// its mount: the instances of a user are few (128 by default, shared by all its processes), so a
// storage nobody watches holds none, and an instance the system refused is asked for again by the
// next watch instead of leaving the storage without watches until it is mounted again.
void StartWatches(PosixStorage* p) {
  const std::shared_ptr<Mounted>& mount = p->Mount;
  if (!mount || mount->Notify || p->Base.Key.Type == FS_E_STORAGE_LOCATION_TYPE_NETWORK) return;
  auto notify = std::make_shared<FsPosixNotify>(mount->Files.RootFd(), PostNotification);
  if (!notify->Ok()) {
    KerLogText(0, "FS.%s no change watches: %s", p->Base.Name.c_str(), strerror(errno));
    return;
  }
  mount->Notify = std::move(notify);
  StartWatchThread(p, mount);
}

// ADD_NOTIFY and REMOVE_NOTIFY run on the watch thread and complete back on the worker.
int AddNotify(FsStorageOp* op) {
  Mounted* m = M(op);
  auto* h = static_cast<FsNotifyHandle*>(op->Target);
  if (m && h) StartWatches(Of(op->Storage));
  if (!m || !m->Notify || !h) {
    op->Result = m && h ? FS_E_RESULT_NO_RESOURCES : FS_E_RESULT_STORAGE_UNSUPPORTED_OP;
    return 1;
  }
  std::shared_ptr<FsPosixNotify> notify = m->Notify;
  KER_T_HANDLE dest = op->Source ? op->Source->Handle : 0;
  KER_T_HANDLE worker = op->Storage->Worker.load();
  FsPhyAddressCopy address(FsStorageAddress(op->Storage));
  notify->Post([notify, dest, worker, address, serial = op->Serial, path = h->Path, filter = h->Filter,
                flags = h->Flags, userData = op->UserData] {
    uint64_t id = 0;
    FS_E_RESULT r = notify->AddWatch(path, filter, flags, uint64_t(dest), userData, id);
    SendOutcome(worker, address.Get(), WatchOutcome{serial, r, id});
  });
  return 0;
}

int RemoveNotify(FsStorageOp* op) {
  Mounted* m = M(op);
  auto* h = static_cast<FsNotifyHandle*>(op->Target);
  if (!m || !m->Notify || !h || !h->WatchId) {
    if (h) h->WatchId = 0;
    return 1;
  }
  std::shared_ptr<FsPosixNotify> notify = m->Notify;
  uint64_t id = h->WatchId;
  h->WatchId = 0;
  KER_T_HANDLE worker = op->Storage->Worker.load();
  FsPhyAddressCopy address(FsStorageAddress(op->Storage));
  notify->Post([notify, id, worker, address, serial = op->Serial] {
    SendOutcome(worker, address.Get(), WatchOutcome{serial, notify->RemoveWatch(id), 0});
  });
  return 0;
}

// The outcome of a watch request for the record (null when the record is gone).
int SpecificOp(FsStorage* s, FsStorageOp* op, KerMess* m) {
  auto* outcome = static_cast<WatchOutcome*>(StrmMessFindSized(m, FS_IE_STORAGE_OP_ID, sizeof(WatchOutcome)));
  if (!outcome) return 0;
  if (!op) {
    // The record went while its watch was being added: the watch goes too.
    PosixStorage* p = Of(s);
    if (outcome->WatchId && p->Mount && p->Mount->Notify) {
      std::shared_ptr<FsPosixNotify> notify = p->Mount->Notify;
      uint64_t id = outcome->WatchId;
      notify->Post([notify, id] { notify->RemoveWatch(id); });
    }
    return 0;
  }
  op->Result = FS_E_RESULT(outcome->Result);
  if (op->Op == FS_E_STORAGE_OP_ADD_NOTIFY && op->Result == FS_E_RESULT_OK)
    static_cast<FsNotifyHandle*>(op->Target)->WatchId = outcome->WatchId;
  return 1;
}

const FsStorageOpTable kHandlers{{
    Mount, Unmount, Unsupported, GetUsage, OpenFile, SeekFile, ReadFile, WriteFile, CloseFile,
    Unsupported, Unsupported, Unsupported, Rename, SetInfo, GetInfo, DeleteFile, CreateDir, DeleteDir,
    DeleteDirTree, GetDirTreeUsage, AddNotify, RemoveNotify, List, Unzip, Sync,
}};

// ---- the class object table ----

void Destroy(FsStorage* s) {
  PosixStorage* p = Of(s);
  FsPhyStorageDestroy(p);
  delete p;
}

void ApplyConfiguration(FsStorage* s, KerMess*) {
  PosixStorage* p = Of(s);
  if (s->Key.Type != FS_E_STORAGE_LOCATION_TYPE_NETWORK) return;
  std::string share(p->Share.c_str());  // up to its final zero
  if (!share.empty() && share.back() != '/') share += '/';
  std::lock_guard<std::recursive_mutex> lock(s->Context->Lock);
  s->RootPath = share;
}

FsNotifyHandle* NewNotifyHandle(FsStorage* s, const std::string& path, const std::string& filter, uint32_t flags) {
  auto* h = new FsNotifyHandle();
  h->Storage = s;
  h->Path = path;
  h->Filter = filter;
  h->Flags = flags;
  return h;
}

void DestroyNotifyHandle(FsNotifyHandle* h) {
  delete h;
}

const FsStorageClass kClass{Destroy, ApplyConfiguration, nullptr, NewNotifyHandle, DestroyNotifyHandle, nullptr,
                            SpecificOp};

}  // namespace

void FsNotifyHandleRef(FsNotifyHandle* h) {
  h->Refs.fetch_add(1);
}

void FsNotifyHandleUnref(FsNotifyHandle* h) {
  if (h->Refs.fetch_sub(1) - 1 == 0) h->Storage->Class->DestroyNotifyHandle(h);
}

FsStorage* FsPosixStorageCreate(FsContext* ctx, const CDRI_S_ADDR* address, FS_S_PHY_STORAGE_KEY key) {
  auto* p = new PosixStorage();
  FsPhyStorageConstruct(p, ctx, address, &kClass, &kHandlers, key, true);
  return &p->Base;
}

