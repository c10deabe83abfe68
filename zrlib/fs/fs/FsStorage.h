// The storage engine of the "Fs" service: the service context (FsContext), storage objects
// (FsStorage) with their two stream resources, states and worker thread, operation records
// (FsStorageOp) with the three queues of a storage, storage users, and the physical storage kind
// (FsPhyStorage). Storage classes (FsPosixStorageClass) fill the class and operation tables;
// storage streams (FsStorageStream.cpp) turn client requests into operation records, file streams
// (FsFileStream.cpp) reads and writes of one file.
//
// Threads and locks: the "Fs" thread owns every storage; each physical storage runs its operations
// on a worker thread "Fs-<name>" of its own. One lock, the context's Lock, guards every storage's
// queues, record lists and user list; it is never held across a file operation. Counters that other
// threads read (termination, busy) are atomic; the pre-built wake messages are exchanged atomically,
// so at most one of each kind is in flight.
//
// May call: the kernel, the stream framework (registry, providers, resources, provider
// transports) and the storage classes of this folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/Strm.h"
#include "zrlib/fs/fs/FsTypes.h"

struct FsContext;
struct FsStorage;
struct FsStorageOp;
struct FsStorageUser;
struct FsPhyStorage;
struct FsNotifyHandle;
struct FsOpenFile;

// ---- service context ----

// Application hooks of the service (all may be null).
struct FsAppHooks {
  void (*Started)(FsContext*);
  void (*Stopping)(FsContext*);
  void (*Ready)(FsContext*);
  // A physical storage for a key that has none yet; null when the application has none for it.
  FsStorage* (*CreatePhysicalStorage)(FsContext*, const CDRI_S_ADDR* address, const FS_S_PHY_STORAGE_DB_SETUP*);
  void* (*GetFormatter)(FsStorage*);
};

enum : uint32_t {
  FS_CTX_STOPPING = 0x01,
  FS_CTX_WITH_DB = 0x02,
  FS_CTX_READY = 0x04,
  FS_CTX_SUBSCRIBED = 0x08,
  FS_CTX_RELEASED = 0x10,
};

// Init block of the "Fs" thread.
struct FsInitBlock {
  uintptr_t Owner;
  const FsAppHooks* Hooks;  // null: the service's own hooks (folder storages, POSIX class)
  uint32_t WithDatabase;
  // Folders of the folder storages L0, L1 and L2 (empty: not registered); L4 has no path.
  char Folders[3][256];
  // The keep-alive tick and the stall limit in ms (0: 10000 and 20000).
  uint32_t KeepAliveMs;
  uint32_t StallMs;
};

struct FsContext {
  uintptr_t Owner = 0;
  const FsAppHooks* Hooks = nullptr;
  std::recursive_mutex Lock;  // the service lock: storages, queues, records, users
  KER_T_HANDLE OwnHandle = 0;
  KER_T_HANDLE RegistrationTarget = 0;
  KerMessTimer* StatusTimer = nullptr;
  KER_T_HANDLE InfoThread = 0;
  KER_T_HANDLE ExitSync = 0;
  std::vector<FsPhyStorage*> PhyStorages;  // in creation order
  std::vector<FsStorage*> LogStorages;     // logical storages (with the database)
  StrmProvider StorageProvider{};
  StrmProvider FileProvider{};
  std::atomic<uint32_t> Flags{0};
  std::atomic<int32_t> LiveThreads{0};  // storage workers and watch threads still running
  StrmRegistry Registry{};
  FsInitBlock Init{};
  // Times of the keep-alive tick and the stall limit (ms); tests shorten them.
  uint32_t KeepAliveMs = 10000;
  uint32_t StallMs = 20000;
};

// The thread descriptor of "Fs" (kind 0).
void FsThreadDescribe(KerThreadDesc* desc);
// A storage thread starts or has ended (the "Fs" thread ends only after the last one).
void FsContextThreadStarted(FsContext* ctx);
void FsContextThreadEnded(FsContext* ctx);
// A stream of a storage without a worker of its own (a logical one) ends: a stopping "Fs" thread
// looks again whether it may end.
void FsContextTransportGone(FsContext* ctx, FsStorage* s);
FsStorage* FsContextFindStorage(FsContext* ctx, const CDRI_S_ADDR* address);
void FsContextStartStatusTimer(FsContext* ctx);
// Opens the storages that waited for the database (OPEN_AWAITING), once no storage is early.
void FsContextReleaseWaiting(FsContext* ctx);
// The open rule: a storage being opened or open closes and reopens; a closed one opens.
void FsStorageApplyOpenRule(FsStorage* s);

// ---- operation records ----

// A map of a logical storage as its records and its preparation steps see it: the quota state and
// the map state, shared by the map and its records (service lock).
// Thresholds: step = min(quota / 10, 1 000 000); full at quota - step, free again at quota - 2 step.
struct FsMapQuota {
  int64_t Quota = INT64_MAX, High = INT64_MAX, Low = INT64_MAX;
  int64_t Used = 0;
  bool Accounting = false;  // the map or its physical storage has a quota
  bool Full = false;
  int32_t LogIndex = 1;     // the number of the map's current evidence log file
  bool LogScanned = false;  // the index has been read from the map's folder
  // FS_E_STORAGE_MAP_STATE: UNREADY (detached), INSERT and REINSERT (a preparation step runs),
  // REMOVE and DELETE (a step runs for a map to be detached or destroyed), READY (in use).
  int32_t State = 0;
  int32_t Status = 0;              // FS_E_STORAGE_MAP_STATUS set by attach, steps and detach
  struct FsStorage* Logical = nullptr;  // its logical storage while the map is configured
  struct FsStorage* Phy = nullptr;      // its physical storage while attached
  int32_t Id = -1;                      // the map's row
};
void FsMapQuotaSet(FsMapQuota* q, int64_t quota);
// Adds to the map's usage and moves its full state (service lock held); phy: the map's storage.
void FsMapQuotaAdd(FsMapQuota* q, const struct FsStorage* phy, int64_t delta);

enum : uint32_t { FS_OP_F_COMPLETION_TAKEN = 0x2, FS_OP_F_ON_FS_THREAD = 0x4 };

// A stream (storage or file stream) whose records must not call back once it is gone: the records
// it submits are linked to it under the service lock and forgotten (Source cleared) when it ends.
struct FsOpSource {
  KER_T_HANDLE Handle = 0;  // the stream's object
  bool Gone = false;
  std::deque<FsStorageOp*> Ops;  // service lock; mostly in submission order
};
// The stream ends: its records stay queued but run no callback of it any more.
void FsOpSourceForget(FsOpSource* source, FsContext* ctx);

typedef void (*FsStorageOpCallback)(FsStorageOp* op);

struct FsStorageOp {
  FsStorage* Storage = nullptr;
  void* Target = nullptr;  // an open file, a notify handle
  void (*ReleaseTarget)(void*) = nullptr;  // drops the record's reference on Target at release
  FsStorageOp* Parent = nullptr;
  FsOpSource* Source = nullptr;  // the stream that submitted it, while that stream lives
  std::list<FsStorageOp*>* Queue = nullptr;  // the storage queue it is in
  KER_T_HANDLE RunBy = 0;                    // the worker that started it
  KerHandleObject* StreamRef = nullptr;      // keeps the requesting stream's object
  std::vector<FsStorageOp*> Children;
  std::vector<FsStorageItem> Items;
  std::vector<FsStorageUsage> Usage;
  void* User = nullptr;
  // Frees what User holds when the record is released with User still set: its callback never ran
  // (the storage ended with the record queued or running) or did not take it.
  void (*ReleaseUser)(void*) = nullptr;
  FsStorageOpCallback Callback = nullptr;
  uint32_t Op = 0;  // FS_E_STORAGE_OP
  FS_E_RESULT Result = FS_E_RESULT_OK;
  uint32_t Serial = 0;
  std::atomic<int32_t> RefCount{1};
  uint32_t JoinPending = 0;
  bool InJoin = false;
  bool Released = false;
  uint32_t Flags = 0;
  // Paths relative to the storage root ('/' separated); Path2 is the source of RENAME and the
  // archive of UNZIP.
  std::string Path, Path2;
  KerMess* Request = nullptr;  // held reference
  // From the request of a stream: SET_INFO's props, the Path it echoes, its user data.
  FsStorageItem Props;
  std::string EchoPath;
  std::string UserData;
  void* Buffer = nullptr;
  uint32_t Length = 0;
  uint32_t SeekOrigin = 0;
  int64_t SeekOffset = 0;
  uint32_t Transferred = 0;
  uint32_t AckBytes = 0;  // bytes of the held request to acknowledge when it completes
  std::shared_ptr<FsMapQuota> MapQuota;  // the map a child record of a logical storage runs for
};

FsStorageOp* FsStorageOpAlloc(FsStorage* s, FsStorageOp* parent, int child);
void FsStorageOpSubmit(FsStorageOp* op);
// From a stream: dropped (released, 0) when the storage ends or the stream is gone.
int FsStorageOpSubmitFromStream(FsOpSource* source, FsStorageOp* op);
void FsStorageOpComplete(FsStorageOp* op);
void FsStorageOpRelease(FsStorageOp* op);
// 1: no child, go on at once; 0: the callback runs with the last child to complete.
int FsStorageOpJoin(FsStorageOp* parent, FsStorageOpCallback callback);
// Grants at most n bytes within the storage's quota room and limit (STORAGE_FULL when short).
int64_t FsStorageOpReserve(FsStorageOp* op, int64_t n, int64_t limit);
void FsStorageOpReleaseQuota(FsStorageOp* op, int64_t n);
// A change of the bytes on disk by a record: its storage's usage and its map's.
void FsStorageOpUsageAdd(FsStorageOp* op, int64_t delta);

// A watched folder of a storage stream (made by the storage class).
struct FsNotifyHandle {
  FsStorage* Storage = nullptr;
  std::string Path;  // relative to the root
  std::string Filter;
  uint32_t Flags = 0;
  uint64_t WatchId = 0;  // the class's watch, 0 while none
  std::atomic<int32_t> Refs{1};
};
void FsNotifyHandleRef(FsNotifyHandle* h);
void FsNotifyHandleUnref(FsNotifyHandle* h);

// ---- storage users ----

struct FsStorageUserOps {
  void (*Closed)(FsStorageUser*);
  void (*Unready)(FsStorageUser*, const FS_S_PHY_STORAGE_KEY* key);
  void (*Ready)(FsStorageUser*);
};
struct FsStorageUser {
  FsStorage* Storage = nullptr;
  KER_T_HANDLE Handle = 0;  // 0: a plain object of the "Fs" thread
  void* Context = nullptr;
  const FsStorageUserOps* Ops = nullptr;
};
void FsStorageUserAttach(FsStorageUser* user, FsStorage* s);
void FsStorageUserDetach(FsStorageUser* user);
enum { FS_USER_EVENT_CLOSED = 0, FS_USER_EVENT_UNREADY = 1, FS_USER_EVENT_READY = 2 };
void FsStorageNotifyUsers(FsStorage* s, int event, const FS_S_PHY_STORAGE_KEY* key);

// ---- storage classes and kinds ----

// A handler returns 1 when it finished the record, 0 when it completes it later.
typedef int (*FsStorageOpHandler)(FsStorageOp* op);
struct FsStorageOpTable {
  FsStorageOpHandler Handlers[FS_E_STORAGE_OP_SYNC + 1];
};

struct FsStorageClass {
  void (*Destroy)(FsStorage*);
  void (*ApplyConfiguration)(FsStorage*, KerMess* setup);
  void (*Stall)(FsStorage*);
  // A notify handle for a watched path (null: the class watches nothing).
  FsNotifyHandle* (*NewNotifyHandle)(FsStorage*, const std::string& path, const std::string& filter,
                                     uint32_t flags);
  void (*DestroyNotifyHandle)(FsNotifyHandle*);
  int (*MediumHandler)(FsStorage*, KerMess*);  // null: no FS_MEDIUM support
  // A SPECIFIC_OP_EVENT for the running record (null when it is gone); 1 completes the record.
  int (*SpecificOp)(FsStorage*, FsStorageOp*, KerMess*);
};

struct FsStorageKindOps {
  void (*Configure)(FsStorage*, KerMess* setup);
  void (*Start)(FsStorage*);
  void (*Opened)(FsStorage*, FS_E_RESULT result);
  void (*Close)(FsStorage*);
  void (*Ready)(FsStorage*);
  void (*Unready)(FsStorage*, const FS_S_PHY_STORAGE_KEY* key);
  void (*Quiet)(FsStorage*);
  int (*CanBeReady)(FsStorage*);
};

enum : uint32_t {
  FS_ST_DESTROYED = 1,
  FS_ST_EARLY = 2,
  FS_ST_REPORT = 4,
  FS_ST_USAGE_CHANGED = 8,
  FS_ST_OWN_WORKER = 0x10,
  FS_ST_HAS_QUOTA = 0x20,
};

struct FsStorage {
  StrmResource StorageResource{};
  StrmResource FileResource{};
  int32_t Id = -1;
  void* Owner = nullptr;
  const FsStorageClass* Class = nullptr;
  const FsStorageKindOps* Kind = nullptr;
  const FsStorageOpTable* Ops = nullptr;
  FsContext* Context = nullptr;
  KerMess* HeldSetup = nullptr;
  std::atomic<KerMess*> ProcessEvent{nullptr};
  std::atomic<KerMess*> SafeCompleteEvent{nullptr};
  std::string Name = "Unknown";
  std::string RootPath;  // with a final '/'; empty: none
  char Separator = '/';
  alignas(8) uint8_t Address[8]{};  // CDRI_S_ADDR {Size 4, Type, value}
  std::list<FsStorageOp*> Pending, Running, Completed;
  std::vector<FsStorageUser*> Users;
  std::atomic<int32_t> TerminationCount{0};
  std::atomic<int32_t> BusyCount{0};
  std::atomic<KER_T_HANDLE> Worker{0};
  KER_T_HANDLE ServiceThread = 0;
  int64_t Quota = INT64_MAX;
  int64_t Used = 0;
  int64_t LowThreshold = INT64_MAX, HighThreshold = INT64_MAX;
  FS_E_STORAGE_STATE State = FS_E_STORAGE_STATE_CLOSE;
  FS_E_STORAGE_OP_STATE OpState = FS_E_STORAGE_OP_STATE_UNREADY;
  bool ReadyForOps = false;
  bool Stalled = false;
  uint32_t OpenCount = 0;
  // The medium takes no writes (a read-only mount), as its class found it at the mount; only
  // read-only maps are attached to it.
  std::atomic<bool> WriteProtected{false};
  std::atomic<uint32_t> Flags{0};
  FS_S_PHY_STORAGE_KEY Key{-1, -1};
  int64_t OpStartMs = 0;  // start of the running operation (monotonic ms)
};

const CDRI_S_ADDR* FsStorageAddress(const FsStorage* s);
// Fills the base fields and registers both resources at the address.
void FsStorageInit(FsStorage* s, FsContext* ctx, const CDRI_S_ADDR* address, void* owner,
                   const FsStorageClass* cls, const FsStorageKindOps* kind, const FsStorageOpTable* ops);
void FsStorageCleanup(FsStorage* s);
void FsStorageSetState(FsStorage* s, FS_E_STORAGE_STATE state);
void FsStorageSetOpState(FsStorage* s, FS_E_STORAGE_OP_STATE state);
void FsStorageOpen(FsStorage* s);
void FsStorageTryReady(FsStorage* s);
void FsStorageGoUnready(FsStorage* s, const FS_S_PHY_STORAGE_KEY* key);
void FsStorageClose(FsStorage* s);
// Sets the report mark and goes unready: the kind's Close runs once the storage is quiet.
void FsStorageStartClosing(FsStorage* s);
// A storage that is open or about to open is asked to close (an open one starts closing now).
void FsStorageRequestClose(FsStorage* s);
void FsStorageOpenFailed(FsStorage* s, FS_E_RESULT result);
void FsStorageMarkDestroyed(FsStorage* s);
void FsStorageRef(FsStorage* s);
void FsStorageUnref(FsStorage* s);
// Posts the pre-built PROCESS_OP_EVENT to the worker (nothing when it is in flight).
void FsStorageKick(FsStorage* s);
void FsStorageUsageAdd(FsStorage* s, int64_t delta);
// The used bytes changed (through a reservation): the next status report carries them.
void FsStorageUsageChanged(FsStorage* s);
int64_t FsStorageQuotaRoom(FsStorage* s);
// Runs a storage event (group FS_STORAGE); 1 when the worker must end.
int FsStorageEvent(FsStorage* s, KerMess* m);
// Closes every transport attached to the two resources.
void FsStorageCloseTransports(FsStorage* s);
// The worker or an attached thread of the storage ended (busy count already lowered).
void FsStorageThreadEnded(FsStorage* s);
// Drops the pending records (with pending) and the running ones that the calling worker started
// (with running: the worker has ended, so none of them runs): records of streams go without their
// callback, others complete with CANCEL.
void FsStorageDropRecords(FsStorage* s, bool pending, bool running);
// Runs the completed queue (on the "Fs" thread).
void FsStorageRunCompleted(FsStorage* s);

KerMess* FsMessStorageInd(uint16_t id, const CDRI_S_ADDR* address);
KerMess* FsMessStorageEvent(uint16_t id, const CDRI_S_ADDR* address);

// ---- physical storages ----

struct FsPhyStorage {
  FsStorage Base;
  std::string Share, Login, Password;
  int32_t NetworkType = 0;
  int64_t FullThreshold = INT64_MAX, LowThreshold = INT64_MAX;
  int64_t UsedBytes = -1, FreeBytes = -1, TotalBytes = -1;
  FS_E_PHY_STORAGE_STATUS Status = FS_E_PHY_STORAGE_STATUS_DETECTED;
  bool StatsChanged = false;
  int32_t ReopenPeriod = -1;
  int32_t Countdown = 0;
  bool KeepAlive = false;
  std::atomic<bool> StalledFlag{false};
  KerMessTimer* Timer = nullptr;
  uint16_t TimerId = 0;
  // Closing: its SYNC waits until the logical storages have detached their maps from it.
  bool WaitsForMaps = false;
};

FsPhyStorage* FsPhyStorageOf(FsStorage* s);
// Builds the physical part: s must be the Base of a FsPhyStorage.
void FsPhyStorageConstruct(FsPhyStorage* p, FsContext* ctx, const CDRI_S_ADDR* address,
                           const FsStorageClass* cls, const FsStorageOpTable* ops, FS_S_PHY_STORAGE_KEY key,
                           bool ownWorker);
void FsPhyStorageDestroy(FsPhyStorage* p);
void FsPhyStorageStats(FsPhyStorage* p, FS_S_PHY_STORAGE_STATS* out);
void FsPhyStorageSetStatus(FsPhyStorage* p, FS_E_PHY_STORAGE_STATUS status, int32_t mapStatus);
void FsPhyStorageKeepAliveTick(FsPhyStorage* p);
// A map was detached from the storage (STORAGE_UPDATE_IND): a closing storage goes on once none is left.
void FsPhyStorageMapsChanged(FsPhyStorage* p);
// The "FS.<name> get stall ..." report.
void FsPhyStorageReportStall(FsPhyStorage* p, const char* text);
extern const FsStorageKindOps g_FsPhyStorageKindOps;

// ---- logical storages ----

// A logical storage of a service at {FS_LOG_STORAGE, service}, running on the "Fs" thread.
FsStorage* FsLogStorageCreate(FsContext* ctx, int32_t service);
FsStorage* FsContextFindLogStorage(FsContext* ctx, int32_t service);
// Queues the rows of every FS_IE_LOG_STORAGE_MAP_DB_SETUP field of m (new or changed maps) until
// the logical storage is quiet; a ready storage goes unready for it.
void FsLogStorageQueueMaps(FsStorage* s, KerMess* m);
// When map rows wait (a setup taken by Configure), the storage goes unready to apply them.
void FsLogStorageApplyWhenQuiet(FsStorage* s);
// Queues the removal of the map of that Id on its logical storage in the same way; false when no
// logical storage has or awaits that map.
bool FsLogStorageQueueMapRemoval(FsContext* ctx, int32_t mapId);
// A physical storage opened: each logical storage with a map on its key goes unready and
// re-evaluates its maps once quiet.
void FsLogStoragePhyOpened(FsContext* ctx, const FS_S_PHY_STORAGE_KEY& key);
// A physical storage is closing: each logical storage with a map attached to it goes unready for
// its key, and its quiet detaches those maps. False when no map is attached to it.
bool FsLogStoragePhyClosing(FsStorage* phy);
// Whether a map of a logical storage is attached to (or being prepared or taken down on) phy.
bool FsLogStorageMapsOn(FsStorage* phy);
// How far the writable maps of a logical storage with a quota lie above their low threshold: the
// smallest excess over the maps (0 when one of them is below it, or when none counts).
int64_t FsLogStorageSpaceOverhead(FsStorage* s);
// Adds an FS_IE_LOG_STORAGE_STATS field for every map whose status or usage changed since the last
// report (the status follows the map's physical storage, the logical storage and the quota state).
void FsLogStorageAddMapReports(FsContext* ctx, KerMess** m);
// Attaches, detaches or re-prepares the maps of every logical storage after a storage opened or
// closed: a map is attached (its access point made, its evidence logs and usage read) while its
// logical storage and its physical storage are open.
void FsLogStorageReevaluateMaps(FsContext* ctx);
// The number the next evidence log of a map starts with: the highest number among the listed
// "<prefix><n>.log" files (names compare without case), the next one when that file is full.
int32_t FsEvidenceLogIndex(const std::vector<FsStorageItem>& items, const std::string& prefix, int32_t index);
// The size at which an evidence log is full and the next number begins.
constexpr int64_t kEvidenceLogLimit = 134217728;
// The service of a logical storage, -1 for any other storage.
int32_t FsLogStorageService(FsStorage* s);

// A map of a logical storage as its maintenance sees it (a copy taken under the service lock).
struct FsLogMapView {
  int32_t Id = -1;
  FS_S_PHY_STORAGE_KEY PhyKey{-1, -1};
  std::string Path;  // "" or ending in '/'
  bool RdOnly = false, ShiftFiles = false, Full = false;
  std::shared_ptr<FsMapQuota> Quota;
  FsStorage* Phy = nullptr;  // its physical storage while the map is READY and that is open
};
// The maps of a logical storage in priority order.
std::vector<FsLogMapView> FsLogStorageMaps(FsStorage* s);
bool FsLogStorageSavesEvidence(FsStorage* s);
bool FsLogStorageDeletesEmptyDirs(FsStorage* s);
// The name of a service in file names: its dictionary name, else "Item_" and its hex value.
std::string FsLogStorageServiceName(int32_t service);

// ---- file channels and the file copier ----

// A file opened on a storage by an object of the "Fs" thread: its records complete there with the
// owner's events. While open the channel is a user of its storage and closes when that goes
// unready. The channel must stay alive while Pending is not 0.
struct FsFileChannel;
struct FsFileChannelEvents {
  void (*Opened)(FsFileChannel*);  // Result holds the open's outcome
  void (*Closed)(FsFileChannel*);
  void (*ReadDone)(FsFileChannel*, FsStorageOp*);
  void (*WriteDone)(FsFileChannel*, FsStorageOp*);
};
enum : uint32_t {
  FS_CHANNEL_APPEND = 1,         // writes go to the end
  FS_CHANNEL_WRITE_THROUGH = 2,  // O_DSYNC
  FS_CHANNEL_DELETE_AFTER_CLOSE = 4,
};
struct FsFileChannel {
  FsStorageUser User{};
  const FsFileChannelEvents* Events = nullptr;
  void* Owner = nullptr;
  FsStorage* Phy = nullptr;               // the storage of its records
  std::shared_ptr<FsMapQuota> Map;        // the map its bytes are charged to (may be null)
  bool DeleteEmptyDirs = false;           // a deletion after close takes the emptied folder too
  std::shared_ptr<FsOpenFile> File;  // while busy
  uint32_t Options = 0;
  int32_t Pending = 0;
  FS_E_RESULT Result = FS_E_RESULT_OK;  // the open's outcome, then the first error
  std::string Path;
  bool Busy = false, Open = false, Closing = false;
};
// Opens path on phy (false while the channel is busy); Opened follows.
bool FsFileChannelOpen(FsFileChannel* c, FsStorage* phy, const std::string& path, uint32_t mode,
                       FS_E_FILE_DISPOSITION disposition, uint32_t options);
void FsFileChannelRead(FsFileChannel* c, void* buffer, uint32_t length);
void FsFileChannelWrite(FsFileChannel* c, const void* data, uint32_t length);
// Closes the file (and deletes it with DELETE_AFTER_CLOSE); Closed follows when records were
// needed, false when there was nothing to do (the channel is idle at once).
bool FsFileChannelClose(FsFileChannel* c);

// Copies one file from an open source channel to an open destination channel through one buffer
// of two 16 KiB halves, with two reads in flight; the owner opens both channels and routes their
// events here. Outcomes: 0 copied, 1 neither channel opened, 2 the source did not open, 4 the
// destination did not open, 5 a read, write or close failed. A failed copy deletes what it wrote;
// with FS_COPIER_DELETE_SOURCE a complete one deletes its source (while the source channel is still
// a user of its storage), and the source's emptied folder with the channel's DeleteEmptyDirs.
enum : uint32_t {
  FS_COPIER_DELETE_SOURCE = 1,
};
struct FsFileCopier {
  void (*Done)(FsFileCopier*, int outcome) = nullptr;
  void* Owner = nullptr;
  uint32_t Options = 0;  // FS_COPIER_*, read when the copy completes
  int Outcome = -1;
  std::vector<char> Buffer;
  uint32_t NextHalf = 0;
  int32_t InFlight = 0;
  bool EndOfFile = false, Closing = false, Busy = false;
  bool Copying = false;  // both files are open for the copy: a failure deletes the destination
  FsFileChannel Source, Destination;
};
// A new copy: the owner opens both channels next.
void FsFileCopierBegin(FsFileCopier* k);
// Both channels have had their Opened event: copies, or finishes with the open's outcome.
void FsFileCopierOpened(FsFileCopier* k);
void FsFileCopierReadDone(FsFileCopier* k, FsStorageOp* op);
void FsFileCopierWriteDone(FsFileCopier* k, FsStorageOp* op);
void FsFileCopierClosed(FsFileCopier* k);
// Ends a running copy (outcome 5 unless one is set): both channels close.
void FsFileCopierAbort(FsFileCopier* k);

// ---- file maintenance (evidence logs, shifting files between maps) ----

// One per logical storage, on the "Fs" thread. Start asks the database for the rows of the
// storage's usable and shifting maps (each physical storage once per start); Flush answers every
// message still held and stops.
struct FsMaintenance;
FsMaintenance* FsMaintenanceCreate(FsStorage* logical);
void FsMaintenanceDestroy(FsMaintenance* m);
void FsMaintenanceStart(FsMaintenance* m);
void FsMaintenanceFlush(FsMaintenance* m);
FsMaintenance* FsLogStorageMaintenance(FsStorage* s);
// FILE_MAINTENANCE_IND of the database: LOG rows to the evidence writer, SHIFT rows to the copier;
// answered at once when the storage keeps no maintenance running.
void FsMaintenanceInd(FsContext* ctx, KerMess* m);
// FILE_CLOSE_REQ of a stored file: marks LOG and SHIFT in the file's statistics as its logical
// storage and map ask for.
void FsMaintenanceMarkClose(FsContext* ctx, KerMess* m);
// FILE_EXCLUSIVE_DELETE_IND: deletes the other copies of shifted files (on every writable map
// other than the one named in the row) and, when the storage deletes empty folders, the file's
// folder there once it is empty.
void FsMaintenanceExclusiveDelete(FsStorage* logical, KerMess* m);

// ---- the POSIX storage class ----

// A physical storage on a local folder or a mounted share (worker "Fs-<name>", watch thread
// "Fn-<name>").
FsStorage* FsPosixStorageCreate(FsContext* ctx, const CDRI_S_ADDR* address, FS_S_PHY_STORAGE_KEY key);

// ---- storage streams ----

// The FS_STORAGE resource's Open: a storage stream on the storage's worker.
StrmPvdTrans* FsStorageStreamOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The FS_FILE resource's Open: a file stream on the storage's worker.
StrmPvdTrans* FsFileStreamOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);
// Hands a NOTIFY_EVENT built by FsMessNotifyEvent to the stream (on the stream's thread).
KerMess* FsMessNotifyEvent(const std::string& userData, FS_E_RESULT result, const std::string& name,
                           const std::string& oldName, FS_E_STORAGE_NOTIFY_ACTION action,
                           const FsStorageItem* info);
