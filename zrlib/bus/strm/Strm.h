// The CDRI3 stream framework's control half: stream objects (StrmObj) with their class tables,
// one-path provider transports (StrmPvdTransObj) with the provider side of the control protocol
// (StrmPvdTrans), provider registries with providers and resources (StrmRegistry, StrmProvider,
// StrmResource, StrmSimpleProvider), and stream clients (StrmClient), the user side. The resource
// manager thread is Cdri3Rm.h; requests and envelopes are StrmReq.h.
//
// Every stream object is a kernel scheduled object of the thread that created it: its messages,
// link events and timer expiries run there, one at a time. Provider operations return nonzero when
// done at once and 0 when the provider finishes later with StrmPvdTransPostStateReq. Operation
// tables are typed records filled once per process (KerOnceInit); every slot has a default.
// Messages received from other objects are checked (StrmMessCheck, sized field lookups) before any
// field is read; a request lacking a required field is refused or ignored, never read past its end.
//
// Calls: the kernel (objects, messages, links, timers, ports, watches) and the trace module.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/bus/strm/StrmDataPath.h"
#include "zrlib/bus/strm/StrmReq.h"

struct StrmObj;
struct StrmDataPath;
struct StrmPvdTrans;
struct StrmPvdTransObj;
struct StrmRegistry;
struct StrmProvider;
struct StrmResource;
struct StrmClient;

// ---- locks ----
// A nestable lock that is skipped entirely while InUse is 0.
struct StrmLock {
  pthread_mutex_t Mutex;
  int InUse;
  int Nesting;
};
void StrmLockInit(StrmLock* lock, int inUse);
void StrmLockDelete(StrmLock* lock);
void StrmLockEnter(StrmLock* lock);
void StrmLockLeave(StrmLock* lock);

struct StrmIdentity {
  int32_t Type;
  KER_T_HANDLE Handle;
};

// ---- stream objects ----
struct StrmObjClassOps {
  int (*DestroyCheck)(StrmObj*);
  int (*Message)(StrmObj*, KerMess*);
  int (*LinkUp)(StrmObj*, const KerLinkInfo*, void** path);
  void (*LinkDown)(StrmObj*, KER_T_HANDLE peer, int32_t kind, void* user);
  StrmDataPath* (*PathForLink)(StrmObj*, const KerLinkInfo*);
  void (*PathReleased)(StrmObj*, StrmDataPath*);
  int (*Configure)(StrmObj*, KerMess** request);
  int (*Enable)(StrmObj*);
  int (*Disable)(StrmObj*);
};
// The base table of a bare stream object: DestroyCheck returns 1, the others 0.
const StrmObjClassOps* StrmObjBaseOpsDefaults();

enum : uint32_t {
  STRM_OBJ_F_FREE = 1,              // free the memory on destroy
  STRM_OBJ_F_OWN_QUEUE_AT_END = 2,  // served from the owner's own run queue at the final release
  STRM_OBJ_F_OWN_QUEUE = 4,         // served from the owner's own run queue
  STRM_OBJ_F_LOCKED = 8,            // the object's lock is used
};
enum : uint32_t { STRM_OBJ_OPEN = 2, STRM_OBJ_CLIENT = 1 };  // ObjFlags
enum : int32_t { STRM_LINK_USR = 0x8000, STRM_LINK_PVD = 0x8001, STRM_LINK_CLASS = 0xA000 };
enum : uint16_t { STRM_TRACE_NONE = 0xFFFF };

struct StrmObjDesc {
  void* Owner;
  const StrmObjClassOps* ClassOps;
  const KerSchedObjectOps* SchedOps;
  CDRI_S_TRACE_DESC TraceDesc;
  uint32_t Flags;
  int32_t Type;
  KER_T_HANDLE OwnerHandle;
  char Name[64];
  uint32_t MessagesPerTurn;
};

struct StrmObj {
  void* Owner;
  void* Control;
  const StrmObjClassOps* ClassOps;
  const KerSchedObjectOps* SchedOps;
  void (*OnDestroy)(StrmObj*);
  int (*OnMessage)(StrmObj*, KerMess*);
  int (*OnCtrlLinkUp)(StrmObj*, const KerLinkInfo*);
  void (*OnCtrlLinkDown)(StrmObj*, KER_T_HANDLE peer, int32_t kind);
  StrmDataPath* (*SelectPath)(StrmObj*, KerMess*);
  StrmDataPath* (*SelectHubPath)(StrmObj*, KerMess*);
  StrmLock Lock;
  int32_t Type;
  KER_T_HANDLE Handle;
  StrmIdentity Identity;
  KerList ClientLinks;
  CDRI_S_TRACE_DESC TraceDesc;
  uint32_t DescFlags;
  uint32_t ObjFlags;
};

void StrmObjDescInit(StrmObjDesc* desc, void* owner, const StrmObjClassOps* classOps);
void StrmObjDescNameSet(StrmObjDesc* desc, const char* format, ...) __attribute__((format(printf, 2, 3)));
void StrmObjDescNameFromRequest(StrmObjDesc* desc, KerMess* const* request);
void StrmObjDescNameFromOwner(StrmObjDesc* desc);
// The default kernel callbacks of a stream object.
const KerSchedObjectOps* StrmObjSchedOps();
// Initialises the object and creates its kernel object; 0 when the kernel refused it.
KER_T_HANDLE StrmObjCreate(StrmObj* object, const StrmObjDesc* desc);
void StrmObjDestroy(StrmObj* object);
void StrmObjDestroyCb(StrmObj* object);
void StrmObjSchedRelease(StrmObj* object);
// The control trace id (USR_MSG) as the message header carries it (-1 for none).
int16_t StrmObjCtrlTraceId(const StrmObj* object);
uint32_t StrmClampMessagesPerTurn(uint32_t n);

// ---- provider transports ----
struct StrmPvdTransOps {
  int (*Open)(StrmPvdTrans*);
  int (*Close)(StrmPvdTrans*);
  int (*Enable)(StrmPvdTrans*);
  int (*Disable)(StrmPvdTrans*);
  int (*StepDone)(StrmPvdTrans*);
  int (*Abort)(StrmPvdTrans*);
  int (*Control)(StrmPvdTrans*, KerMess*);
  int (*Message)(StrmPvdTrans*, KerMess*);
  int (*ChildOpenResult)(StrmPvdTrans* parent, StrmPvdTrans* child, const uint32_t* resultId);
  int (*ChildDetach)(StrmPvdTrans* parent, StrmPvdTrans* child);
};
void StrmPvdTransOpsDefaults(StrmPvdTransOps* ops);

// The class table of a one-path provider transport: object slots, data path slots, provider slots.
struct StrmPvdTransClassOps {
  StrmObjClassOps Obj;
  StrmDataPathOps Path;
  StrmPvdTransOps Trans;
};
void StrmPvdTransClassOpsInit(StrmPvdTransClassOps* ops);

enum : uint32_t {
  STRM_PT_USER_LINKED = 0x001,
  STRM_PT_CHILD_OFFERED = 0x002,
  STRM_PT_OPEN_REQUESTED = 0x004,
  STRM_PT_ENABLE_REQUESTED = 0x008,
  STRM_PT_ERROR_SENT = 0x010,
  STRM_PT_STATE_REQ_POSTED = 0x020,
  STRM_PT_OPENED = 0x040,
  STRM_PT_ENABLED = 0x080,
  STRM_PT_OPEN_CONF_DUE = 0x100,
  STRM_PT_CLOSE_REQUESTED = 0x200,
  STRM_PT_ENABLE_CONF_DUE = 0x400,
  STRM_PT_DISABLE_CONF_DUE = 0x800,
};

struct StrmPvdTrans {
  void* Owner;
  const StrmPvdTransOps* Ops;
  StrmObj* Object;  // the stream object that embeds this part (one-path or two-path)
  StrmLock* Lock;
  StrmProvider* Provider;
  StrmResource* Resource;
  uint32_t ProviderFlags;
  KerListNode ResourceLink;
  StrmIdentity Identity;  // Handle: the object's own handle, the source of what this part sends
  int32_t Type;
  KER_T_HANDLE UserHandle;
  uint32_t Flags;
  uint32_t State;
  KerMess* Request;
  KerMess* PendingReply;
  uint32_t Children;
  uint32_t ChildrenCreated;
  uint32_t ChildrenMax;
  uint32_t ChildrenTotalMax;
  StrmPvdTrans* Parent;
  KerList ChildList;       // the children attached to this server transport, under Lock
  KerListNode ParentLink;  // node in the parent's ChildList
  uint32_t Live;           // between StrmPvdTransInit and the first StrmPvdTransDestroy
};

struct StrmPvdTransObj {
  StrmObj Obj;
  StrmDataPath Path;
  uint32_t Options;  // bit 0: activate the data path when the transport is enabled
  uint32_t ConfigFlags;
  StrmPvdTrans Trans;
};

struct StrmPvdTransObjDesc {
  StrmObjDesc Obj;
  uint32_t Options;
  StrmResource* Resource;
};

void StrmPvdTransObjDescInit(StrmPvdTransObjDesc* desc, void* owner, const StrmPvdTransClassOps* classOps,
                             StrmResource* resource);
KER_T_HANDLE StrmPvdTransObjInit(StrmPvdTransObj* object, const StrmPvdTransObjDesc* desc);
// size bytes (at least sizeof(StrmPvdTransObj)), zeroed, freed on destroy; null when not created.
StrmPvdTransObj* StrmPvdTransObjCreate(uint32_t size, StrmResource* resource, KerMess* const* request,
                                       const StrmPvdTransClassOps* classOps);
void StrmPvdTransObjNoAutoActivate(StrmPvdTransObj* object);
void StrmPvdTransInit(StrmPvdTrans* trans, void* owner, const StrmPvdTransOps* ops, StrmObj* object,
                      StrmResource* resource);
// Routes an object's control messages and user links to its control part (any object layout).
void StrmPvdTransObjRouteInstall(StrmObj* object, StrmPvdTrans* trans);
// Reports a completed empty request to the user (CONTROL_IND with the RX peer's handle).
void StrmPvdTransSendRxEmpty(StrmPvdTrans* trans, KER_T_HANDLE peer);
void StrmPvdTransDestroy(StrmPvdTrans* trans);
// Provider transports initialised and not yet destroyed, in this process: what a transport whose
// close never completed leaves behind shows here.
int64_t StrmPvdTransLiveCount();
void StrmPvdTransDetach(StrmPvdTrans* trans);
void StrmPvdTransReleaseObj(StrmPvdTrans* trans, void* arg);
void StrmPvdTransPostStateReq(StrmPvdTrans* trans);
void StrmPvdTransReportError(StrmPvdTrans* trans, int32_t id, int32_t type, int32_t typeSpecificId);
void StrmPvdTransPostError(StrmPvdTrans* trans, KerMess* m);
int StrmPvdTransIsErrorSent(StrmPvdTrans* trans);
int StrmPvdTransTestFlags(StrmPvdTrans* trans, uint32_t mask);
KerMess* StrmPvdTransAddResult(StrmPvdTrans* trans, KerMess** slot, int32_t typeSpecificId);
KerMess* StrmPvdTransNewResultMess(StrmPvdTrans* trans, int32_t typeSpecificId,
                                   CDRI3_S_TRACE_RESULT** result);
KerMess* StrmPvdTransNewUserMess(StrmPvdTrans* trans, uint16_t id);
KerMess* StrmPvdTransGetReplyProps(StrmPvdTrans* trans, void** props);
void StrmPvdTransAddReplyItems(StrmPvdTrans* trans, KerMess* m);
KerMess* StrmPvdTransMergeReply(StrmPvdTrans* trans, KerMess* m);
void StrmPvdTransSendToUser(StrmPvdTrans* trans, KerMess* m);
void StrmPvdTransPostToSelf(StrmPvdTrans* trans, KerMess* m);
void StrmPvdTransLimitChildren(StrmPvdTrans* trans, uint32_t most, uint32_t mostTotal);
int StrmPvdTransReserveChild(StrmPvdTrans* parent);
void StrmPvdTransAttachChild(StrmPvdTrans* parent, StrmPvdTrans* child, int offer);
void StrmPvdTransSendChildOpenInd(StrmPvdTrans* child);
void StrmPvdTransDetachFromParent(StrmPvdTrans* child);
void StrmPvdTransSendInternalClose(StrmPvdTrans* trans);
KerMess* StrmNewControlInd(uint32_t capacity);
KerMess* StrmNewControlReq(uint32_t capacity);
void StrmSendUsrCtrlResult(uint16_t id, const CDRI3_S_TRACE_RESULT* result, int16_t traceId,
                           KER_T_HANDLE dest);
void StrmSendUsrCtrlResultCode(uint16_t id, uint32_t resultId, KER_T_HANDLE dest);
// The resource Open of NULL_ENDPOINT: a transport that takes and discards whatever it is sent.
StrmPvdTrans* StrmNullEndpointOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);

// ---- provider registry and resources ----
struct StrmRegistryCallbacks {
  int (*AllRegistered)(StrmRegistry*);
};
void StrmRegistryCallbacksInit(StrmRegistryCallbacks* callbacks);

struct StrmRegistry {
  void* Owner;
  const StrmRegistryCallbacks* Callbacks;
  StrmLock Lock;
  KerList Providers;
  KerAvlTree Resources;
  KER_T_HANDLE OwnHandle;
  KER_T_HANDLE RmHandle;
  uint8_t DefaultAddress[4 + 16];
};

struct StrmProviderOps {
  int (*Destroy)(StrmProvider*);
};
struct StrmProvider {
  void* Owner;
  StrmRegistry* Registry;
  const StrmProviderOps* Ops;
  KerListNode RegistryLink;
  KerList Resources;
  StrmLock* Lock;
  int32_t Type;
  uint32_t Flags;  // bit 0 transports use their lock, bit 1 several transports per resource
  uint32_t State;  // bit 0 enabled
};
struct StrmProviderDesc {
  void* Owner;
  StrmRegistry* Registry;
  const StrmProviderOps* Ops;
  int32_t Type;
  uint32_t Flags;
};
enum : uint32_t { STRM_PVD_F_LOCKED = 1, STRM_PVD_F_MULTI_TRANS = 2, STRM_PVD_F_NO_DEFAULT_RESOURCE = 4 };

struct StrmResourceOps {
  int (*Destroy)(StrmResource*);
  int (*Registered)(StrmResource*);
  int (*Unregistered)(StrmResource*, const uint32_t* result);
  StrmPvdTrans* (*Open)(StrmResource*, KerMess** request, uint32_t* resultId);
};
typedef StrmPvdTrans* (*StrmResourceOpenFn)(StrmResource*, KerMess** request, uint32_t* resultId);
// When the registry calls Open, resultId points at the Id of the whole result it answers a refused
// open with ({PVD_RESOURCE_NOT_FOUND, 0, -1} until Open changes it): StrmOpenResult gives that
// record, so that a media element's factory can report {OPEN_ERROR, its type, its own reason}.
inline CDRI3_S_TRACE_RESULT* StrmOpenResult(uint32_t* resultId) {
  static_assert(offsetof(CDRI3_S_TRACE_RESULT, Id) == 0);
  return reinterpret_cast<CDRI3_S_TRACE_RESULT*>(resultId);
}

enum : uint32_t {
  STRM_RES_LOCKED = 0x01,
  STRM_RES_IN_TREE = 0x04,
  STRM_RES_REGISTER_WANTED = 0x08,
  STRM_RES_REGISTER_SENT = 0x10,
  STRM_RES_REGISTERED = 0x20,
};

struct StrmResource {
  void* Owner;
  const StrmResourceOps* Ops;
  StrmProvider* Provider;
  StrmLock* Lock;
  KerAvlNode TreeNode;
  KerListNode ProviderLink;
  KerList Transports;
  int32_t Type;
  CDRI_S_ADDR* Address;
  uint32_t Flags;
  std::atomic<int32_t> RefCount;
  StrmResourceOps OwnOps;  // used by resources made with StrmResourceCreate
};

void StrmRegistryInit(StrmRegistry* registry, void* owner, const StrmRegistryCallbacks* callbacks);
void StrmRegistrySetRm(StrmRegistry* registry, KER_T_HANDLE rm);
void StrmRegistryDestroy(StrmRegistry* registry);
StrmResource* StrmRegistryFindResource(StrmRegistry* registry, int32_t type, const CDRI_S_ADDR* address);
void* StrmRegistryNextFsStorage(StrmRegistry* registry, StrmResource* resource);
int StrmRegistryHandlePvdCtrl(StrmRegistry* registry, KerMess* m);
int StrmRegistryHandleRm(StrmRegistry* registry, KerMess* m);
void* StrmOwnerContextAcquire(void* owner);
void StrmOwnerContextRelease(void* owner);
// Resource key order: Type (signed), then the address's Type, Size and value bytes.
int StrmResourceKeyCompare(int32_t typeA, const CDRI_S_ADDR* a, int32_t typeB, const CDRI_S_ADDR* b);

void StrmProviderDescInit(StrmProviderDesc* desc, void* owner, StrmRegistry* registry, int32_t type);
void StrmProviderInit(StrmProvider* provider, const StrmProviderDesc* desc);
void StrmProviderDestroy(StrmProvider* provider);
StrmResource* StrmProviderAddDefaultResource(StrmProvider* provider, StrmResourceOpenFn open);

StrmResource* StrmResourceCreate(StrmProvider* provider, const CDRI_S_ADDR* address, int takeOver,
                                 StrmResourceOpenFn open);
void StrmResourceInit(StrmResource* resource, void* owner, const StrmResourceOps* ops,
                      StrmProvider* provider);
void StrmResourceSetAddress(StrmResource* resource, const CDRI_S_ADDR* address, int takeOver);
void StrmResourceRegister(StrmResource* resource);
void StrmResourceUnregister(StrmResource* resource);
int32_t StrmResourceUnref(StrmResource* resource);
void StrmResourceTeardown(StrmResource* resource);
void StrmResourceForEachTrans(StrmResource* resource, void (*fn)(StrmPvdTrans*, void*), void* arg);

struct StrmSimpleProvider;
struct StrmSimpleProviderCallbacks {
  int (*Destroy)(StrmSimpleProvider*);
  int (*Message)(StrmSimpleProvider*, KerMess*);
  StrmResourceOpenFn Open;
};
void StrmResourceCallbacksInit(StrmSimpleProviderCallbacks* callbacks);

struct StrmSimpleProvider {
  StrmProvider Provider;
  StrmResource Resource;
  const StrmSimpleProviderCallbacks* UserCallbacks;
  StrmRegistry* Registry;
  KER_T_HANDLE Handle;
  uint32_t Flags;  // bit 0 free on destroy
  StrmRegistry OwnRegistry;
};
struct StrmSimpleProviderDesc {
  void* Owner;
  const StrmSimpleProviderCallbacks* UserCallbacks;
  StrmRegistry* Registry;
  KER_T_HANDLE RmHandle;
  const KerSchedObjectOps* SchedOps;
  const StrmProviderOps* ProviderOps;
  int32_t Type;
  uint32_t Flags;
};
void StrmSimpleProviderDescInit(StrmSimpleProviderDesc* desc, const StrmSimpleProviderCallbacks* callbacks,
                                StrmRegistry* registry, int32_t type);
KER_T_HANDLE StrmSimpleProviderInit(StrmSimpleProvider* provider, const StrmSimpleProviderDesc* desc);
KER_T_HANDLE StrmSimpleProviderCreate(const StrmSimpleProviderDesc* desc);

// ---- stream clients ----
struct StrmClientOps {
  int (*Destroy)(StrmClient*);
  int (*Message)(StrmClient*, KerMess*);
  int (*LinkUp)(StrmClient*, const KerLinkInfo*, void** user);
  int (*LinkDown)(StrmClient*, KER_T_HANDLE peer, int32_t kind, void* user);
  int (*BuildRequest)(StrmClient*, KerMess** request);
  int (*MayRetry)(StrmClient*);
  int (*Error)(StrmClient*);
  int (*Stopped)(StrmClient*);
  int (*Opened)(StrmClient*);
  int (*Closed)(StrmClient*);
  int (*Enabled)(StrmClient*);
  int (*Disabled)(StrmClient*);
  int (*Control)(StrmClient*, KerMess*);
  // An OPEN_IND: an initialised, not started child client accepts, null rejects,
  // STRM_CLIENT_ANSWER_LATER answers later.
  StrmClient* (*AcceptChild)(StrmClient*, KerMess*);
};
#define STRM_CLIENT_ANSWER_LATER (reinterpret_cast<StrmClient*>(intptr_t(-1)))
void StrmClientOpsDefaults(StrmClientOps* ops);

enum : uint32_t {
  STRM_CL_RUN = 1,
  STRM_CL_OPEN = 2,
  STRM_CL_REOPEN = 4,
  STRM_CL_ENABLE = 8,
  STRM_CL_REENABLE = 16,
  STRM_CL_REALLOC = 32,
  STRM_CL_RUNNING = 64,
  STRM_CL_ITERATE = 128,
  STRM_CL_ITERATE_END = 256,
  STRM_CL_ITERATE_RM = 512,
  STRM_CL_PVD_CHILD = 1024,
  STRM_CL_PVD_ERROR = 2048,
  STRM_CL_PVD_OPEN = 4096,
  STRM_CL_PVD_ENABLE = 8192,
  STRM_CL_PVD_OPEN_REQ = 16384,
  STRM_CL_PVD_CLOSE_REQ = 32768,
  STRM_CL_PVD_ENABLE_REQ = 65536,
  STRM_CL_PVD_DISABLE_REQ = 131072,
};
enum : uint32_t {
  STRM_CL_SETUP_EXPLICIT_OPEN = 1,
  STRM_CL_SETUP_EXPLICIT_ENABLE = 2,
  STRM_CL_SETUP_SHARE_HANDLE_NAME = 4,
  STRM_CL_SETUP_SUPPRESS_ALLOC_ERROR = 8,
};

struct StrmClientDesc {
  StrmObjDesc Obj;
  const StrmClientOps* ClassOps;
  uint32_t SetupFlags;
  uint32_t AllocAttempts;
  uint32_t OpenAttempts;
  int32_t Delay;  // ms; -1 = 1000
  KER_T_HANDLE RmHandle;
};

struct StrmClient {
  StrmObj Obj;  // Identity: the request's type and the provider transport's handle (0 = none)
  const StrmClientOps* ClassOps;
  uint32_t SetupFlags;
  uint32_t AllocAttempts;
  uint32_t OpenAttempts;
  int32_t Delay;
  char Name[64];
  KER_T_HANDLE RmHandle;
  KerMessTimer* RetryTimer;
  uint32_t AllocCount;
  uint32_t OpenCount;
  int32_t RetryDelay;  // ms, -1 = none
  uint32_t LinkRef;
  uint32_t Iteration;
  uint32_t Flags;
  KerMess* Request;
  KerMess* Template;
  CDRI3_S_TRACE_RESULT Result;
  KerMess* Proposals;
  void* Proposal;  // the current proposal's resource environment in Proposals
  KerMess* ResultMess;
  KerMess* PropsMess;
};

void StrmClientDescInit(StrmClientDesc* desc, void* owner, const StrmClientOps* ops, KER_T_HANDLE rm);
void StrmClientDescSetName(StrmClientDesc* desc, const char* name);
void StrmClientDescSetNameFormat(StrmClientDesc* desc, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void StrmClientDescTraceCtrlSet(StrmClientDesc* desc, uint16_t traceId);
void StrmClientDescTraceDataSet(StrmClientDesc* desc, uint16_t traceId);
KER_T_HANDLE StrmClientInit(StrmClient* client, const StrmClientDesc* desc);
void StrmClientStart(StrmClient* client);
void StrmClientStartDelayed(StrmClient* client, int32_t delayMs);
void StrmClientStop(StrmClient* client);
void StrmClientClose(StrmClient* client);
void StrmClientEnable(StrmClient* client);
void StrmClientDisable(StrmClient* client);
void StrmClientReset(StrmClient* client);
void StrmClientOpen(StrmClient* client);
// Stops at once: the transport link is broken without CLOSE_REQ and the close path runs now.
void StrmClientStopHard(StrmClient* client);
// Resets like StrmClientReset but keeps the kernel's destroy callback: the class's Destroy slot
// runs on a later turn, so the client's memory must live until then.
void StrmClientDetach(StrmClient* client);
// What the kernel's destroy runs after a class's Destroy slot returned nonzero, for classes that
// must act after it (Destroy then returns 0).
void StrmClientTeardown(StrmClient* client);
void StrmClientSendToProvider(StrmClient* client, KerMess* m);
KerMess* StrmClientNewMediaRunReq(StrmClient* client);
void* StrmClientGetResult(StrmClient* client, CDRI3_S_TRACE_RESULT** out);
void* StrmClientFindPropsEnv(StrmClient* client);
void* StrmClientFindProp(StrmClient* client, int32_t id);
int StrmClientAcceptChild(StrmClient* parent, StrmClient* child, KerMess* indication);
void StrmClientRejectChild(StrmClient* parent, KerMess* indication);
int StrmClientMayRetry(StrmClient* client);
int StrmClientSendEnable(StrmClient* client);
int StrmClientSendDisable(StrmClient* client);
int StrmClientSendClose(StrmClient* client);
