// The records of the CC thread and the routines its parts call on one another. Only the CC thread
// touches them; steps between two nodes of a call are posted to the thread itself as CCI messages.
#pragma once

#include <cstdint>

#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cc/CcThread.h"
#include "zrlib/call/ccd/CcdTypes.h"
#include "zrlib/core/kernel/KerTimer.h"

struct CcCtx;
struct CcTcon;
struct CcExpandFrame;
struct CcReachedRec;
struct CcQueueItem;
struct CcAcdItem;

enum : uint32_t { CC_HASH_BUCKETS = 272, CC_DEST_BUCKETS = 1024 };
// A call's reached-destination table holds the few users, stations and ports that call was routed
// to (two or three for most calls); 272 empty buckets would be 2176 bytes of every held call, so it
// gets 4.
enum : uint32_t { CC_REACHED_BUCKETS = 4 };
// Client ports in the order the thread binds them.
enum : int32_t { CC_PORT_DB = 0, CC_PORT_CP = 1, CC_PORT_AOC = 2, CC_PORT_SS = 3, CC_PORT_MS = 4, CC_PORT_COUNT = 5 };
enum : uint32_t {
  CC_SERVICE_DB = 26,
  CC_SERVICE_CP = 34,
  CC_SERVICE_SS = 36,
  CC_SERVICE_CC = 38,
  CC_SERVICE_MS = 39,
  CC_SERVICE_AOC = 40,
};
// Until the first global data: least time between two routings to one destination, and most
// repeated routings of one call to one destination.
enum : uint32_t { CC_DEFAULT_DEST_TIMEOUT_MS = 5000, CC_DEFAULT_DEST_MAX_COUNT = 30 };

enum : uint8_t { CC_DEST_OWN = 1, CC_DEST_EMBEDDED = 2 };
enum : uint32_t { CC_TIMER_STARTED = 1, CC_TIMER_AOC_KNOWN = 2 };
enum : int32_t {
  CC_DEST_STATE_DONE = 1,
  CC_DEST_STATE_QUEUE_MODE = 6,  // two bits: CC_E_THREE_STATE_FLAG
  CC_DEST_STATE_QUEUE_FIRST = 8,
  CC_DEST_STATE_NO_VOICE_MAIL = 16,
  CC_DEST_STATE_SERVICE = 32,
  CC_DEST_STATE_USER_CONTEXT = 64,
};
enum : int32_t {
  CC_DEST2_NO_PORT_CALLING_AOC = 1,
  CC_DEST2_NO_DEST_CHECK = 2,
  CC_DEST2_FW_USER = 4,
  CC_DEST2_EXT_INFO = 8,
  CC_DEST2_CONNECTOR_HELD = 16,
  CC_DEST2_CREDIT_ASKED = 32,
  CC_DEST2_RESERVE_BUSY = 64,
  CC_DEST2_RESERVE_NA = 128,
  CC_DEST2_PATH_STOP = 256,
};
enum : int32_t { CC_DEST_STATE_BUSY = 128 };
enum : uint32_t { CC_FW_NO_AOC = 4 };
// The no-answer short message text: at most this many characters.
enum : uint32_t { CC_NA_TEXT_MAX = 168 };
// A frame's flags, inherited by its first node.
enum : uint32_t {
  CC_FRAME_F_NO_VOICE_MAIL = 1,
  CC_FRAME_F_USER_CONTEXT = 2,
  CC_FRAME_F_QUEUE_MODE = 12,
  CC_FRAME_F_QUEUE_FIRST = 16,
  CC_FRAME_F_EXT_INFO = 32,
};
enum : uint32_t { CC_ROUTE_RESTART = 1, CC_ROUTE_DISABLE_FORWARDING = 2, CC_ROUTE_NO_RESERVE_USER = 4 };
enum : uint32_t { CC_OVERLAP_SENT = 1, CC_OVERLAP_DIGITS_DUE = 2 };
// Node limits of one call: nodes counted below nodes shallower than 26, and the depth.
enum : int32_t { CC_NODE_LIMIT = 600, CC_DEPTH_LIMIT = 26, CC_SET_INDEX_LAST = 32, CC_DIGITS_MAX = 31 };
// Call information a request may carry (CcReqAddCallInfo).
enum : uint32_t {
  CC_INFO_CALLED = 1u << 0,
  CC_INFO_CALLING = 1u << 1,
  CC_INFO_TEXT = 1u << 2,
  CC_INFO_PORT = 1u << 3,
  CC_INFO_IS_MSG = 1u << 4,
  CC_INFO_CALL_TYPE = 1u << 5,
  CC_INFO_STATION = 1u << 6,
  CC_INFO_ORDER_NUM = 1u << 7,
  CC_INFO_OP_DEST_INFO = 1u << 8,
  CC_INFO_FORWARDED_USER = 1u << 9,
  CC_INFO_DISPLAY_CLIP = 1u << 10,
  CC_INFO_FACILITY = 1u << 11,
  CC_INFO_REDIRECTING = 1u << 12,
  CC_INFO_CALLING_NAME = 1u << 13,
  CC_INFO_CREDIT_SRC = 1u << 14,
};
enum : uint32_t { CC_FW_FORWARDED = 1, CC_FW_BUNDLE = 2 };
enum : int32_t { CC_TIMER_INVOKE_ALWAYS = 0, CC_TIMER_INVOKE_NEVER = 1, CC_TIMER_INVOKE_NO_QUEUE = 2 };
// The cancel array starts with room for 100 handles and grows by 100.
enum : uint32_t { CC_CANCEL_STEP = 100 };
// Most call records at once; one more is refused.
enum : uint32_t { CC_MAX_TCONS = 1000000 };
enum : uint32_t { CC_PORT_GUARD_MS = 10000 };

// A destination node: what CP knows as a destination handle. The fields go by size, with no gaps
// between them: every held call keeps several nodes, and 376 bytes take a smaller heap block than
// the 400 of the order they came in.
struct CcDest {
  int32_t Handle;
  uint8_t Flags;  // CC_DEST_*
  uint8_t AcActive;
  int8_t TimerInvoke;       // CC_TIMER_INVOKE_*
  KerHashEntry TableEntry;  // in DestTable
  CcTcon* Tcon;
  CcDest* Parent;
  KerList Children;
  KerListNode ParentLink, ListLink, QueuedLink, AcdLink;
  const IE_S_DEST_INFO* DestInfo;  // inside StoredMess
  CC_S_DEST Dest;
  KerMessTimer* DestTimer;
  KerMessTimer* SecondTimer;
  uint32_t TimerFlags;  // CC_TIMER_*
  int32_t StateFlags;   // CC_DEST_STATE_*
  uint32_t Credit;
  int32_t Flags2;       // CC_DEST2_*
  int32_t SubstHandle;  // the handle reported for the node in its stead; -1 none
  int32_t Depth;
  int32_t SetIndex;  // SET nodes; -1 otherwise
  int32_t DestPar;   // Par of the destination entry that made the node; -1 none
  int32_t AcKey;
  int32_t ReportHandle;  // the handle CP and AOC know a delivered port by; -1: its own
  KerMess* StoredMess;
  CcExpandFrame* SubFrame;
  CcExpandFrame* Frame;  // the routing step the node came from
  KerList* HungIn;       // for an own node: the list it hangs in below another call, or none
  CcReachedRec* Reached;
  CcQueueItem* QueueItem;  // the user call queue item the node holds, or none
  CcAcdItem* AcdItem;      // the ACD group item the node holds, or none
  // Fields of StoredMess: called address, calling address, text.
  void* CalledIe;
  void* CallingIe;
  void* TextIe;
};

enum : uint32_t { CC_FRAME_NONE = 0, CC_FRAME_FOUND = 1, CC_FRAME_NOT_ENOUGH = 2, CC_FRAME_TIMED = 3 };

// One routing step of a call.
struct CcExpandFrame {
  KerListNode Link;  // in the call's Frames
  CcHeldAddress CalledAddress;
  CcHeldAddress CallingAddress;
  CC_S_DEST DestSpec;
  int32_t Outstanding;
  uint32_t Result;  // CC_FRAME_*
  uint32_t Flags;
  int32_t Depth;
  CcTcon* Tcon;
  CcDest* Root;
  CcDest* ParentNode;
  CcExpandFrame* ParentFrame;
};

// A CC_DESTINATION_IND sent to CP, kept until CP answers it: its fields in one heap block with
// the record (as a kernel message of its own, it took a message block of the next size class and a
// record beside it).
struct CcSentDestInd {
  KerListNode Link;
  int32_t Reference;  // IE_REFERENCE
  uint32_t Len;       // of Fields
  uint32_t MessReference, MessFlags;
  KER_T_HANDLE SrcHandle;
  int16_t TraceId;
  uint16_t Group, Id;
  alignas(8) uint8_t Fields[];
};
// A record of m (its fields and header values); CcSentDestIndMess makes the message again.
CcSentDestInd* CcSentDestIndNew(const KerMess* m, int32_t reference);
KerMess* CcSentDestIndMess(const CcSentDestInd* sent);

// What a call keeps of its resolved call properties (CC_IE_PROPERTIES): the fields read after the
// incoming leg has its setup answer. The whole record is 752 bytes, most of them tone lists and
// texts nothing reads later, and every held call kept it.
struct CcCallProps {
  CC_S_PROP_FLAGS Flags;
  CC_S_PORT_FLAGS_OVERLAP PortFlagsOverlap;
  int32_t PortFirstDigitTout;
  int32_t PortNextDigitTout;
  int32_t PortSChInCpn;
  int32_t ReserveUserQueueTimeout;
  CC_S_DEST OutDest;
  CC_S_DEST OutServDest;
  int32_t SmsInMinAlertTime;
  CC_S_DEST SmsInDest;
  char* SmsIn;  // owned; null when the properties have no incoming short-message text
};
// Keeps what the call needs of props (the text of its own, any earlier one freed).
void CcCallPropsKeep(CcCallProps* kept, const CC_S_PROP_CALL* props);

// A call record: one per CP transaction.
struct CcTcon {
  KerHashEntry TableEntry;  // in TconTable
  uint32_t Tid;
  int32_t State;  // CC_E_TCON_STATE
  CcCtx* Ctx;
  KerHash ReachedTable;
  KerList SentDestInds;  // CcSentDestInd
  KerMess* StoredMess[2];
  CcDest OwnNode;
  IE_S_DEST_INFO OriginInfo;
  int32_t TerminalId;
  uint32_t ReqCr, DestCr;
  KerMessTimer* OverlapTimer;
  uint32_t FwFlags;     // CC_FW_*
  uint32_t RouteFlags;
  int32_t AocCallRef;
  int32_t AttachCount;
  KerList FoundList, DeadEnds, Frames, DetachedNodes, MessageStack, QueuedNodes, AcdNodes;
  CcExpandFrame* RootFrame;
  int32_t* CancelList;
  uint32_t CancelCount, CancelCapacity;
  int32_t RunningTimers;
  uint32_t TimeoutPhase;
  IE_S_CAUSE ClearCause;
  uint32_t ReleaseCauseValid;
  uint32_t LimitReached;
  IE_S_CAUSE ReleaseCause;
  // Routing (the expansion and its early life).
  KerMess* CheckInReq;  // the held CC_CHECK_IN_CALL_REQ
  CcCallProps RouteProps;  // valid when HasRouteProps
  uint32_t NoServiceCall;
  uint32_t OverlapFlags;  // CC_OVERLAP_*
  char Digits[CC_DIGITS_MAX + 1];
  uint32_t FwOldDest;
  int32_t ProgressType;
  int32_t SetCounter;
  int32_t NodeCount;
  uint32_t SendingComplete;  // bit 0: no more digits; bit 1 mirrors it
  uint32_t MsgCall;          // bit 0: a short message is routed; bit 1: its answer went
  KerMess* MsgReq;
  const char* MsgText;
  KerMess* CtReq;
  uint32_t WantPresence;
  int32_t CallType;
  int32_t Port;  // the calling port; -1 none
  uint32_t Answered;  // a destination answered: no more destinations, timers ignored
  // Owned; null when the call has none (most calls: two inline addresses would be 552 bytes each).
  CP_S_CALL_ADDRESS* FacilityAddress;
  CP_S_CALL_ADDRESS* RedirectingAddress;
  IE_S_CP_TAG Tag;
  uint32_t HasTag;
  uint32_t RoutingInfoPresent;
  IE_S_ROUTING_INFO RoutingInfo;
  int32_t Language;
  IE_S_FACILITY_FLAGS FacilityFlags;
  uint32_t HasRouteProps;
  uint32_t AlertTonesDone;
  int32_t QueueDestHandle;  // -1 none
  KerMess* PendingReply;    // the reply built while the call routes again
  CcQueueItem* QueueItem;   // the user's own call: its item in the user's queue, or none
};

// A message held back while its call routes again, with the call's ReqCr when it came.
struct CcStackEntry {
  KerListNode Link;
  KerMess* Mess;
  uint32_t SavedReqCr;
};



// ---- user call queues ----
enum : int32_t {
  CC_QUEUE_USER_CREATED = 0,
  CC_QUEUE_USER_DELETED = 1,
  CC_QUEUE_USER_NORMAL = 3,
  CC_QUEUE_USER_RELAXING = 4,
};
enum : int32_t {
  CC_QUEUE_ITEM_CREATED = 0,
  CC_QUEUE_ITEM_DELETED = 1,
  CC_QUEUE_ITEM_QUEUED = 3,
  CC_QUEUE_ITEM_WAITING_ONE = 4,
  CC_QUEUE_ITEM_TRYING = 5,
  CC_QUEUE_ITEM_CALLING = 6,
  CC_QUEUE_ITEM_ACTIVE = 7,
};
enum : int32_t {
  CC_QUEUE_STATION_IDLE = 0,
  CC_QUEUE_STATION_TRYING = 1,
  CC_QUEUE_STATION_WAITING = 2,
  CC_QUEUE_STATION_ALERTING = 3,
  CC_QUEUE_STATION_INVALID = 4,
};
enum : int32_t { CC_QUEUE_MAX_ITEMS_DEFAULT = 20, CC_QUEUE_ORDER_STEP = 256 };

// CC_IE_STATION_DEST: one station of a user's route answer.
struct CcStationDestIe {
  int32_t StationId;
  int32_t IsExternal;
  int32_t TryTimeout;  // ms before a busy station is tried again; 0: no pause
};

struct CcQueueStation {
  int32_t StationId;
  uint32_t IsExternal;
  int32_t TryTimeout;
  int32_t TriedHandle;  // the STATION node of the running try; -1 none
  KerMessTimer* StationTimer;
  int32_t State;  // CC_QUEUE_STATION_*
};

struct CcQueueUser;

struct CcQueueItem {
  KerListNode Link;  // in the user's Items
  int32_t State;     // CC_QUEUE_ITEM_*
  CcCtx* Ctx;
  uint32_t Tid;
  int32_t Dst;       // the node that holds the item (the call's own node for the user's own call)
  int32_t QueueDst;  // the waiting call's own node
  int32_t OrderKey;
  uint32_t Notify;
  KerMessTimer* StateTimer;
  uint32_t CreatedMs;
  CcQueueUser* QueueUser;
  int32_t StationCount;
  uint32_t Priority;
  KerMess* Identity;
  CcQueueStation* Stations;
};

struct CcQueueUser {
  KerHashEntry TableEntry;  // in QueueUserTable; the key follows
  int32_t UserId;
  int32_t State;  // CC_QUEUE_USER_*
  CcCtx* Ctx;
  int32_t MaxItems;
  int32_t RelaxTimeout;
  int32_t MaxTime;
  uint32_t QueueEnabled, BusyEnabled, ReserveEnabled;
  KerMessTimer* RelaxTimer;
  int32_t Tone;
  int32_t CurrentTone;
  int32_t SmsMinAlertTime;
  CC_S_DEST SmsDest;
  char SmsText[CC_NA_TEXT_MAX + 1];
  KerList Items;  // CcQueueItem, front first
};

// A port login or logout request waiting behind the one outstanding at the DB (a held reference).
struct CcPendingRequest {
  KerListNode Link;
  KerMess* Mess;
};

// A connector: the client thread that logged it in holds it until it logs out or ends. Its answers
// may be cached by calling or called number, least recently used first.
struct CcConnector {
  KerHashEntry TableEntry;  // in ConnectorTable
  int32_t Id;
  KER_T_HANDLE Client;  // 0 once the client thread has ended
  KerList Cache;        // CcConnCache, least recently used first
  KerAvlTree CacheIndex;
  uint32_t PropsKnown;
  int32_t CacheBy;  // CC_E_CONNECTOR_CACHE
  int32_t CacheCount;
  int32_t CacheValidTime;  // ms
};
// Least CacheValidTime (ms) under which nothing is cached.
enum : int32_t { CC_CONN_CACHE_MIN_MS = 1000 };
struct CcConnCache {
  KerListNode Link;
  KerAvlNode TreeLink;
  uint32_t Time;  // when stored
  KerMess* Answer;  // a CCR_ROUTE_CONF
  char Key[256];
};

// ---- reserve users ----
// A caller waiting for a reserved user to become free.
struct CcRuWaiter {
  KerListNode Link;
  int32_t SrcUser;
  KerMessTimer* Timer;
  int32_t Id;
  int32_t Tone;
  int32_t SrcStation;
  int32_t DstStation;  // -1 until known
};
// One per reserved user: the waiting callers in arrival order and the call-back running.
struct CcRuUser {
  KerHashEntry TableEntry;  // in RuUserTable; the key follows
  int32_t UserId;
  CcCtx* Ctx;
  uint32_t WaitIncoming;
  int32_t WaitId;  // the waiter whose call-back runs; -1 none
  KerList Waiters;  // CcRuWaiter
};
enum : uint32_t { CC_RU_TIMEOUT_UNIT_MS = 60000 };
enum : int32_t { CC_SS_SERVICE_RESERVE_USER = 73 };

// The thread context; the kernel zeroes it before the create callback.
struct CcCtx {
  uint32_t StartFlag;
  uint32_t DataRequested;  // CCD_GLOBAL_DATA_REQ and CCD_INIT_REQ sent (once, when every peer is ready)
  KerList PendingMess;  // CcPendingRequest, in arrival order
  uint32_t PortRequestBusy;
  KerHash TconTable;
  KerHash DestTable;
  KerHash QueueUserTable;
  KerHash QueueHookTable;
  KerHash AcdGroupTable;
  KerAvlTree AcdTrees[3];  // the first with duplicate keys, the third keyed by user id
  KerHash RuUserTable;
  KerHash ConnectorTable;
  uint32_t EmergencyMode;
  uint32_t DisableCalls;
  int32_t NextDestHandle;
  int32_t NextReference;
  uint32_t DestTimeout;
  uint32_t DestMaxCount;
  // Beside the records: the start values, and per CC_E_ERROR how often it was traced (the trace
  // is off in most runs; the count says what the thread dropped).
  CcThreadInit Init;
  uint32_t ErrorCounts[6];
  // The port request outstanding at the DB: its sequence, its port, and the guard that sends the
  // next one when the DB never answers it.
  uint32_t MaxTcons;  // CC_MAX_TCONS; a test may lower it
  uint32_t PortRequestSeq;
  int32_t PortRequestAddr;
  KerMessTimer* PortGuard;
};

// ---- the thread shell ----
void CcCtxInit(CcCtx* ctx, const CcThreadInit* init);
void CcCtxFree(CcCtx* ctx);
int CcHandler(CcCtx* ctx, KerMess* m);
// The next destination handle: never negative, wraps from 0x7FFFFFFF to 0 and passes over handles
// that a live node still holds.
int32_t CcDestHandleNext(CcCtx* ctx);
// Traces CC_ERROR {error, field id, message id, source} and counts it.
void CcError(CcCtx* ctx, CC_E_ERROR error, int32_t ieId, const KerMess* m);
CcTcon* CcTconFind(CcCtx* ctx, uint32_t tid);
CcDest* CcDestFind(CcCtx* ctx, uint32_t handle);
// A one-shot timer, started, that posts m (owned by the timer) to this thread after ms; null when
// the timer cannot be made.
KerMessTimer* CcPostAfter(uint32_t ms, KerMess* m);
// A new CCI message id carrying CCI_IE_ADR {tid, handle}.
KerMess* CcAdrMessNew(uint16_t id, uint32_t tid, int32_t handle);

// ---- the first-level handlers of the groups CC, CCD, AOC and CCI ----
void CcOnCc(CcCtx* ctx, KerMess* m);
void CcOnCcd(CcCtx* ctx, KerMess* m);
void CcOnAoc(CcCtx* ctx, KerMess* m);
void CcOnCci(CcCtx* ctx, KerMess* m);
// A thread has ended: the connectors it held are free to be taken over.
void CcOnThreadEnded(CcCtx* ctx, KER_T_HANDLE thread);
void CcConnectorFreeAll(CcCtx* ctx);
// Sends the next waiting port request through the DB port, or marks none outstanding.
void CcPortRequestNext(CcCtx* ctx);
// The DB answered a port request (the next goes unless the answer is for one given up on).
void CcPortRequestAnswered(CcCtx* ctx, KerMess* m);
void CcPortRequestGuardExpired(CcCtx* ctx, KerMess* m);

// ---- call records ----
// A new call record (msg: the request that opened it, or null): CPM_CR_ATTACH_IND to CP, then
// AOC_TID_CREATED_IND to AOC; state WAIT_AOC_TRANS_CREATE.
CcTcon* CcTconCreate(CcCtx* ctx, uint32_t tid, KerMess* msg);
// Writes the CC_TCON trace, applies the attach rule of ROUTING_AGAIN and stores the state.
void CcTconSetState(CcTcon* tcon, int32_t state);
void CcTconTrace(CcTcon* tcon, int32_t from, int32_t to);
// CPM_CR_DETACH_IND to CP, AOC_TID_RELEASED_IND to AOC, then the record is freed.
void CcTconDelete(CcTcon* tcon);
void CcTconFreeContents(CcTcon* tcon);
int CcTconHasActiveQueueItems(CcTcon* tcon);
CcExpandFrame* CcExpandFrameCreate(CcTcon* tcon);
void CcExpandFrameFree(CcExpandFrame* frame);
// A bare node below parent (none: the frame's root) in the frame, with the next handle.
CcDest* CcDestNew(CcTcon* tcon, CcExpandFrame* frame, CcDest* parent, CC_S_DEST dest);
void CcDestDestroy(CcDest* dest, const IE_S_CAUSE* cause);
KerList* CcDestUnlink(CcDest* own);
void CcDestStopTimers(CcCtx* ctx, CcDest* dest);
int CcDestExpireFirst(CcCtx* ctx, CcDest* dest);
void CcDestCollectCancel(CcCtx* ctx, CcTcon* tcon, CcDest* dest, int withAoc);
void CcDestConnectorRelease(CcDest* dest, const IE_S_CAUSE* cause);
// Run on every CC_DESTINATION_IND before it goes to CP; 1: drop it instead.
int CcDestIndFinish(CcTcon* tcon, KerMess** slot);

// ---- reached destinations ----
// One destination reached under an id: its kind (USER, STATION or PORT), second key, address, the
// time of the last accepted routing and the accepted repeats.
struct CcReachedRec {
  KerListNode Link;
  uint32_t Kind;
  uint32_t Sub;
  // The address it was reached under (zero attributes and no text when none was given); the text
  // is held at its own length, not in a 256-byte field, as every held call keeps a few records.
  CP_CALL_ADDRESS_ATTR AddressAttr;
  char* AddressInfo;  // owned; null for ""
  uint32_t LastTime;
  uint32_t Count;
};
struct CcReachedEntry {
  KerHashEntry TableEntry;  // in the call's ReachedTable
  int32_t Id;
  KerList Records;  // CcReachedRec
};
// The record of the destination, or null when it is reached again too soon or too often (force
// accepts always and leaves the count).
CcReachedRec* CcReachedCheck(CcCtx* ctx, KerHash* table, uint32_t kind, int32_t id, uint32_t sub,
                             const CP_S_CALL_ADDRESS* address, int force);
void CcReachedFree(KerHash* table);

// ---- the expansion ----
// A node for destination d (null: none yet) below parent or as the frame's root, with its route
// request sent; null when the call has no room for more nodes.
CcDest* CcDestCreate(CcCtx* ctx, CcDest* parent, const CC_S_DEST* d, CcExpandFrame* frame, KerMess* answer);
KerMess* CcRouteReqNew(CcTcon* tcon, const CcDest* dest);
void CcFrameSend(CcExpandFrame* frame, KerMess* m);
int32_t CcReqAddCallInfo(KerMess** slot, CcExpandFrame* frame, CcDest* dest, uint32_t mask);
void CcFrameStart(CcCtx* ctx, CcExpandFrame* frame);
void CcFrameProgress(CcCtx* ctx, CcExpandFrame* frame);
void CcTconRouteResult(CcCtx* ctx, CcTcon* tcon);
void CcDestPrune(CcDest* dest);
void CcTconReject(CcTcon* tcon);
void CcTconDigitsApply(CcCtx* ctx, CcTcon* tcon);
void CcTconOverlapTimerStart(CcTcon* tcon, uint32_t ms);
int CcDestMsgClass(int32_t type);
// Traces CC_ERROR with three parameters of the caller's and counts it.
void CcErrorPars(CcCtx* ctx, CC_E_ERROR error, int32_t p1, int32_t p2, int32_t p3);

// ---- the early life of a call and its route answers ----
void CcOnCcByState(CcCtx* ctx, KerMess* m);
void CcOnCciByState(CcCtx* ctx, KerMess* m);
void CcOnCheckInCall(CcCtx* ctx, KerMess* m, CcTcon* tcon);
void CcOnPortInCheckConf(CcCtx* ctx, KerMess* m, CcTcon* tcon);
void CcOnSetupInfo(CcCtx* ctx, KerMess* m, CcTcon* tcon);
void CcOnInfoInRouting(CcCtx* ctx, KerMess* m, CcTcon* tcon);
void CcOnRouteConf(CcCtx* ctx, KerMess* m, CcDest* node);

// ---- requests on a routed call ----
// 1 when the common handling took a CC message of the call.
int CcOnCcCommon(KerMess* m, CcTcon* tcon);
void CcConnectorNotify(CcCtx* ctx, CcTcon* tcon, CcDest* node, uint16_t id);

// ---- routing again ----
void CcReplyBegin(CcTcon* tcon, uint16_t id, uint32_t cr);
int CcRouteAgain(CcTcon* tcon, CcDest* node, int32_t outstanding, int start);
// 1 when the message is held (the call routes again), 0 when the caller handles it.
int CcMessStackPush(KerMess* m, CcTcon* tcon);
void CcMessStackFlush(CcCtx* ctx, CcTcon* tcon);
void CcMessStackTrace(CcTcon* tcon, int32_t action);

// ---- where the expansion hands on to the parts that come later ----
// A routed call's request (the node it names, or none).
void CcRoutedOnCc(CcCtx* ctx, KerMess* m, CcTcon* tcon, CcDest* node);
// A user's call queue says whether it keeps the call waiting after a try ended (1) or not (0).
int CcDestQueueOnTryEnded(CcDest* queueNode, int32_t handle, const IE_S_CAUSE* cause, int anyPort);
// A routed call's CCI message for a node.
void CcRoutedOnCci(CcCtx* ctx, KerMess* m, CcDest* node);
// The user call queue takes the call for node (none: the call itself waits); 0 when it took it.
int CcQueueAdd(CcCtx* ctx, int32_t user, CcTcon* tcon, int32_t handle, KerMess* answer, CcDest* node);
// The ACD group takes the call; 0 when the group exists.
int CcAcdEnqueue(CcCtx* ctx, CcDest* node, KerMess* answer);
// The leg properties CP gets from the call's properties (the routing module's conversion); 1 when made.
int CcCallLegPropsFill(const CC_S_PROP_CALL* props, IE_S_CALL_LEG_PROPERTIES* out);
// The found destinations go to CP in one CC_DESTINATION_IND.
void CcTconDeliver(CcCtx* ctx, CcTcon* tcon);
// The no-answer message template expanded: %N/%n the calling name, %C/%c the calling number, %% one
// percent; other pairs and missing values give nothing; at most 168 characters.
void CcSmsTextExpand(char* out, const char* pattern, const char* name, const char* number);
// A re-routing of a routed call ends with its pending reply; the held messages are replayed.
void CcRouteAgainEnd(CcCtx* ctx, CcTcon* tcon);
// A short-message call's answer.
void CcMsgAnswer(CcCtx* ctx, CcTcon* tcon);
// CC_MSG_ROUTE_REQ: a message transaction routed like a call.
void CcOnMsgRouteReq(CcCtx* ctx, KerMess* m);
// A connector request; 1 when the connector routing took it (the frame waits for its answer).
int CcConnectorRoute(CcCtx* ctx, CcExpandFrame* frame, CcDest* dest, KerMess* request);
// ---- connectors ----
CcConnector* CcConnectorNew(CcCtx* ctx, int32_t id);
void CcConnFree(CcConnector* c);
// The connector's settings (CCD_GET_CONNECTOR_IND).
void CcConnOnProps(CcCtx* ctx, KerMess* m);
// Drops the oldest entries beyond CacheCount and tells the DB a changed count.
void CcConnTrim(CcConnector* c, uint32_t previous);
// The answer of the connector node to an EXT_ROUTER goes into the connector's cache.
void CcConnStore(CcCtx* ctx, CcExpandFrame* frame, CcDest* node);

// ---- user call queues (the station path: calls are not kept waiting yet) ----
void CcQueueItemCallStations(CcCtx* ctx, CcDest* node, int traced);
void CcQueueItemRemove(CcQueueItem* item);
// Runs when a node with an item is destroyed: the item leaves the queue.
void CcDestQueueEnd(CcDest* node);
// 1 when the clearing of a station try below node is held by the queue.
int CcDestQueueOnClearing(CcDest* node, int32_t keptHandle, const IE_S_CAUSE* cause);
void CcDestQueueStopCalls(CcDest* node, int32_t causeValue);
// The call was answered at the node's destination: its item is the user's active call.
void CcQueueItemActivate(CcDest* node);
void CcOnQueueRelaxTimer(CcCtx* ctx, KerMess* m);
// The user's own call ends: its item leaves the queue.
void CcTconQueueItemRelease(CcTcon* tcon);
// The thread ends: the queue users and their items go without a message.
void CcQueueFreeAll(CcCtx* ctx);

// ---- user call queues: waiting calls, their clients and their timers ----
// The queue requests (CC 24-38); 1 when the message was one of them.
int CcQueueOnCc(CcCtx* ctx, KerMess* m);
// CCD_GET_QUEUE_IDENTIFY_NUM_CONF and CCD_GET_NO_OPONENT_IDENTIFY_REQ; 1 when taken.
int CcQueueOnCcd(CcCtx* ctx, KerMess* m);
// A routed call's queue timer messages for node (CCI 2, 3, 5, 6); 1 when taken.
int CcQueueOnRoutedCci(CcCtx* ctx, KerMess* m, CcDest* node);
// The node below node's subtree whose item is QUEUED for the waiting call's own node handle.
CcDest* CcDestFindQueued(CcDest* node, int32_t handle);
// A request from another node's message-bus proxy counts only when that peer logged in.
int CcSenderTrusted(KER_T_HANDLE sender);
// The user's call queue is gone: an ACD member of the same id may take a call again.
void CcAcdQueueUserGone(CcCtx* ctx, int32_t userId);

// ---- ACD groups, members and users ----
enum : int32_t {
  CC_ACD_USER_CREATED = 0,
  CC_ACD_USER_IDLE = 3,
  CC_ACD_USER_TRYING = 4,
  CC_ACD_USER_WAIT_NEXT_TRY = 5,
};
enum : int32_t {
  CC_ACD_ITEM_CREATED = 0,
  CC_ACD_ITEM_DELETED = 1,
  CC_ACD_ITEM_QUEUED = 2,
  CC_ACD_ITEM_SUSPENDED = 3,
  CC_ACD_ITEM_TRYING = 4,
  CC_ACD_ITEM_ACTIVE = 5,
};
struct CcAcdGroup;
// A call in an ACD group's queue, held by the group and named by its ACD node (AcdItem).
struct CcAcdItem {
  KerListNode Link;  // in the group's Queue
  int32_t State;     // CC_ACD_ITEM_*
  int32_t Handle;    // the ACD node's destination handle
  int32_t Position;  // announced queue position; 100 at creation, only lowered
  int32_t OrderKey;
  uint32_t Tid;
  KerMessTimer *MaxTimer, *ResumeTimer, *VipTimer;
  uint32_t EnqueueTime;
  KerAvlTree RejectSet;  // CcAcdReject by user id
  CcAcdGroup* Group;
  uint32_t Rejected;
  int32_t VipPriority;  // -1: no VIP
  int32_t LastDbId, LastPriority;
  int32_t ReservedUser;  // -1 none
};
struct CcAcdReject {
  int32_t UserId;
  KerAvlNode Node;
};
struct CcAcdGroup {
  KerHashEntry TableEntry;  // in AcdGroupTable; the key follows
  int32_t AcdId;
  KerList Queue;  // CcAcdItem, head first
  int32_t AllocStrategy;  // CC_E_BAS
  int32_t LastOfferedDbId, LastOfferedPriority;
  CC_S_ACD_FLAGS Flags;
  CC_S_DEST DefaultDest;
  int32_t NoAnswerTimeOut, TryTimeOut, MaxTimeOut;
};
// A membership: in the member tree by (AcdId, DbId) and the priority tree by (PriAcdId, Priority).
struct CcAcdRec {
  int32_t AcdId, DbId;
  int32_t PriAcdId, Priority;
  int32_t UserId;
  KerAvlNode MemberNode, PriorityNode;
  KerListNode UserLink;  // in the user's Memberships
};
struct CcAcdUser {
  int32_t UserId;
  int32_t State;  // CC_ACD_USER_*
  int32_t TryingHandle, ReservedHandle;
  KerMessTimer* RestTimer;
  KerList Memberships;  // CcAcdRec, in arrival order
  int32_t Status;       // CC_E_USER_STATUS
  KerAvlNode Node;      // in the user tree
};
void CcAcdInit(CcCtx* ctx);
void CcAcdFreeAll(CcCtx* ctx);
// CCD_ACD_GROUPS_CHANGED_IND, CCD_ACD_RECORDS_CHANGED_IND and CCD_USER_STATUS_IND; 1 when taken.
int CcAcdOnCcd(CcCtx* ctx, KerMess* m);
// The user's record, made (IDLE, OFFLINE, its status asked of CCD) when there is none.
CcAcdUser* CcAcdUserGet(CcCtx* ctx, int32_t userId);
// Frees the user when no membership is left, and prints the users dump.
void CcAcdUserRelease(CcCtx* ctx, int32_t userId);
CcAcdRec* CcAcdMemberFind(CcCtx* ctx, int32_t acdId, int32_t dbId);
// The group's member with the smallest priority not below the given one (-1: the first member).
CcAcdRec* CcAcdMemberFrom(CcCtx* ctx, int32_t acdId, int32_t priority);
// The member after this one in the group's priority order, or none.
CcAcdRec* CcAcdMemberNext(const CcAcdRec* member);
void CcAcdUserSetState(CcAcdUser* user, int32_t state);
// A member user may take a waiting call of one of its groups.
void CcAcdUserFree(CcCtx* ctx, int32_t userId);
void CcAcdGroupsDump(CcCtx* ctx);
void CcAcdUsersDump(CcCtx* ctx);
// The ACD requests (CC 48, 51, 53, 56); 1 when taken.
int CcAcdOnCc(CcCtx* ctx, KerMess* m);
// The ACD's own timers that name no node (CCI 9, 11) and a freed-user notice whose node is gone; 1
// when taken.
int CcAcdOnCci(CcCtx* ctx, KerMess* m);
// A routed call's ACD messages for node (CCI 8, 10, 12, 13); 1 when taken.
int CcAcdOnRoutedCci(CcCtx* ctx, KerMess* m, CcDest* node);
// The node's item leaves its group (the node is destroyed or the call leaves the group).
void CcAcdItemRelease(CcDest* node);
// A member's USER node below an ACD node ends with cause (none: normal clearing).
void CcAcdTryEnded(CcDest* userNode, const IE_S_CAUSE* cause);
// The call was answered: its ACD items become ACTIVE.
void CcAcdCallAnswered(CcTcon* tcon);
// A member's leg below the ACD node was cleared: its user's offer ends without rest.
void CcAcdOfferCleared(CcDest* acdNode, CcDest* child);
// A member's node below the ACD node leads nowhere: the offer ends without rest, and the call
// waits again when no other offer is open.
void CcAcdOfferDeadEnd(CcDest* acdNode, CcDest* child);
// A failed member leg forwarded on error to the ACD node: the call is offered to the next member.
void CcAcdRedistribute(CcCtx* ctx, CcDest* acdNode, const IE_S_CAUSE* cause);
// A removed group's item: detached from its node and freed without a word.
void CcAcdItemDetachFree(CcCtx* ctx, CcAcdItem* item);
// CCD_ACD_ITEM_TIMEOUT_CONF: the item's next VIP level.
int CcAcdOnVipConf(CcCtx* ctx, KerMess* m);

// ---- transactions and port logins (group CP) ----
void CcOnCp(CcCtx* ctx, KerMess* m);
// CPM_TRANSACTION_JOIN_REQ: the call named by CP_IE_JOIN_TRANS_ID goes into the one named by
// CP_IE_TID (both ROUTED; held while either routes again).
void CcTransactionJoin(CcCtx* ctx, KerMess* m);
// Moves node n and everything below it into call s, below frame; origin is the queue origin handle.
void CcNodesMove(CcCtx* ctx, CcTcon* s, CcExpandFrame* frame, CcDest* n, int32_t origin);

// ---- what the later steps of a call take from the shell's dispatch ----

// Goes on with the expansion after one outstanding answer of the frame came in.
void CcExpandContinue(CcExpandFrame* frame);
// The reserve-user records' call-back answers (group CB).
void CcRuOnCallBackDone(CcCtx* ctx, uint32_t recordId, uint32_t sequence);
// CC_RESERVE_USER_IND, CCD_GET_RESERVE_USER_PROP_CONF and CCI_RESERVE_USER_TIMER_IND.
void CcRuOnReserveInd(CcCtx* ctx, KerMess* m);
void CcRuOnPropConf(CcCtx* ctx, KerMess* m);
void CcRuOnTimer(CcCtx* ctx, KerMess* m);
// Starts the call-back of the first waiter; without waiter the record goes unless a call-back runs.
void CcRuCallBack(CcRuUser* u);
void CcRuWaiterRemove(CcRuUser* u, CcRuWaiter* w);
// The user's incoming activity ended: its record no longer waits for it.
void CcRuWaitIncomingEnd(CcCtx* ctx, int32_t userId);
// The user's call queue went: its record calls the next waiter back unless it waits.
void CcRuQueueUserGone(CcCtx* ctx, int32_t userId);
// Removes every waiter of a's record that is user b.
void CcRuRemovePair(CcCtx* ctx, int32_t a, int32_t b);
// Replaces the failed node by the reserve-user service offered to the caller (type
// SS_E_RESERVE_USER_TYPE); 1 when the offer's route request went.
int CcRuOffer(CcCtx* ctx, CcDest* node, int32_t type);
// The thread ends: the records go with their timers, without a message.
void CcRuFreeAll(CcCtx* ctx);
