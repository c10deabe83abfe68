// The records of the CP thread and the routines its parts call on one another. Only the CP thread
// touches these records; steps between two legs of a call are posted to the thread's own queue as
// CPI messages and run later in posting order.
#pragma once

#include <cstdint>

#include "zrlib/call/cc/CcCallAddress.h"
#include "zrlib/call/cp/CpThread.h"
#include "zrlib/core/kernel/KerTimer.h"

struct CpCtx;
struct CpPort;

// Call admission counts. An entry is one counted relation (a join leg, or a connection listening to
// an announcement); the entries that share a key {Owner, Tid} on one port form a group, and a port
// counts its groups in two trees: internal (both ends on the port) and external.
struct CpCacGroup;
struct CpCacEntry {
  CpCacGroup* Group;  // null while not counted
  KerListNode node;   // in Group->Entries
  int32_t Owner;      // non-zero when the counting connection owns the transaction
  uint32_t Tid;       // CP_CR_NONE when unset
  int32_t Port;
  int32_t PeerPort;  // -1: not counted
};
struct CpCacKey {
  int32_t Owner;
  uint32_t Tid;
};
struct CpCacGroup {
  KerAvlNode node;
  CpCacKey Key;
  CpPort* Port;
  KerList Entries;
};
struct CpPortCac {
  int32_t ExtLimit;  // negative: no limit
  int32_t IntLimit;
  KerAvlTree ExtTree;  // ExtCount is ExtTree.count
  KerAvlTree IntTree;
};

// One queue-tone group: the connections routed to one user and the queue tone they hear.
struct CpQueueToneGroup {
  KerHashEntry entry;
  int32_t UserId;
  int32_t Tone;
  KerList Members;
};

// A virtual port logged in or logging in.
struct CpPort {
  KerHashEntry entry;
  CpCtx* Ctx;
  int32_t Port;
  int32_t LoginPending;
  int32_t State;  // CP_E_PORT_STATE
  int32_t LoginParams;
  KER_T_HANDLE StackThread;
  KerList Cons;
  CpPortCac Cac;
};

struct CpJoinLeg {
  KerListNode node;
  uint32_t Cr;
  CpCacEntry CacEntry;
};

enum : uint32_t { CP_TID_OWNER = 1, CP_TID_EMERGENCY = 2 };
enum : uint32_t { CP_ADDR_HOLD_ADDRESS_SEND = 1, CP_ADDR_DTMF_DISABLED = 2, CP_ADDR_PORT_LOGOUT = 4 };
enum : uint32_t {
  CP_SW_OWN_CHANNEL_VALID = 1,
  CP_SW_OWN_CHANNEL_USABLE = 2,
  CP_SW_THROUGH_CONNECT = 4,
  CP_SW_PARTNER_CONNECTED = 8,
};
enum : uint32_t {
  CP_TONE_BY_PARTNER = 1,
  CP_TONE_IN_BAND = 2,
  CP_TONE_PROGRESS_INFO_SENT = 4,
  CP_TONE_DIAL_TONE = 8,
  CP_TONE_NO_PORT_CALLING = 16,
  CP_TONE_NEXT_DEST_HAS_QUEUE = 32,
  CP_TONE_OP_HOLDED = 64,
};
enum : uint32_t {
  CP_CLEAR_EXPECT_NEXT_DEST = 1,
  CP_CLEAR_NEXT_DEST_TO_ASK = 2,
  CP_CLEAR_PORT_RELEASED = 4,
  CP_CLEAR_NEXT_DEST_LEGS_PENDING = 8,
  CP_CLEAR_CAUSE_VALID = 16,
};
enum : uint32_t { CP_ALERT_OP_ALERTING = 2, CP_ALERT_FAKE_ALERTING = 4 };
constexpr uint8_t CP_POS_NONE = 255;

// One call leg.
struct CpCon {
  KerHashEntry consEntry;
  KerHashEntry destEntry;
  KerListNode listNode;
  KerListNode portNode;
  KerListNode toneNode;
  CpCtx* Ctx;
  int32_t State;  // CP_E_CON_STATE
  KER_T_HANDLE PortThread;
  int32_t Port;
  int32_t LoginParams;
  uint32_t Cr;
  uint32_t Tid;
  uint32_t TidFlags;
  uint32_t RedirectCr;
  char* PortCallLegId;
  KerMess* SetupMess;
  KerMess* AlertTonesMess;
  IE_S_CALL_LEG_PROPERTIES LegProps;
  CcHeldAddress Calling;  // at its text's length: every held call keeps its legs
  CcHeldAddress Called;
  CP_S_CALL_ADDRESS* HoldAddress;
  uint32_t AddrFlags;
  int32_t PendingCreates;
  KerMess* PendingDestMess;
  uint32_t DestHandle;
  IE_S_DEST_INFO DestInfo;
  KerList JoinLegs;
  CpJoinLeg* CurrentLeg;
  IE_S_TONE_HOLD_ENABLE ToneHold;
  IE_S_MONITOR_ENABLE MonitorEnable;
  char Digits[30];
  uint32_t DigitCount;
  int32_t DialState;
  KerMessTimer* DialTimer;
  char* DialRest;
  int32_t ProgressType;
  int32_t PendingIdentify;
  CC_S_DEST Service;
  KerMessTimer* CfnaTimer;
  KerMessTimer* NaTimer;
  KerMessTimer* CtfwTimer;
  KerMessTimer* CtiTimer;
  int32_t Terminal;
  int32_t LogicalTerminal;
  int32_t Held;
  int32_t MediaChange;
  uint32_t AlertFlags;
  SW_S_CHANNEL OwnChannel;
  uint32_t SwitchFlags;
  int32_t ProgressTone;
  int32_t ProgressToneOn;
  int32_t QueueTone;
  uint32_t ToneFlags;
  int32_t DiscCause;
  void* ProgressPar;
  uint32_t SimplexPeer;
  IE_S_CP_TAG Tag;
  KerMess* ClearedMess;
  uint32_t ClearFlags;
  IE_S_CAUSE Cause;
  KerList Postponed;
  KerMess* TraverseMess;
  void* TraverseEnv;
  int32_t AcParam;
  int32_t AcUser;
  int32_t AcKeyId;
  int32_t TarifPulse;
  int32_t AocCallRef;
  int32_t SwAttachCount;
  int32_t AudioProfile;
  int32_t CtfwStation;
  int32_t RingPatternId;  // the last CC_IE_RING_PATTERN Id sent to the port, -1 none
  CpCacEntry CacEntry;    // counted only while the leg listens to an announcement
  // Bounds the wait of a finished leg for identification answers.
  KerMessTimer* IdentifyGuard;
  uint32_t AlertStart;    // CpNowMs of the first alerting, 0 until then
  int32_t FwTypes;        // CP_E_FW_TYPES bits of the destination's forwarding settings
  int32_t FnrTout;        // forwarding-on-no-answer time, ms
  // Monitoring, hook requests and transfer.
  KerHash* HookRequests;  // CpHookRequest by Id; created on the first request
  int32_t NextHookId;
  // The flags and small fields together: spread among the others, they left 66 bytes of padding in
  // a record every held call keeps.
  bool Multipoint;
  bool LegPropsValid;
  bool CallingValid;
  bool CalledValid;
  bool DestInfoValid;
  bool ToneHoldValid;
  bool MonitorOn;
  bool MonitorEnableValid;
  bool SendingComplete;
  uint8_t ProgressPos;
  bool Incoming;
  bool TagValid;
  bool SwTidDetached;
  bool AcActive;
  bool TarifPulseValid;
  bool MonitorViaPartner;
};

// The context of the CP thread (zeroed by the kernel).
struct CpCtx {
  uint32_t NextCr;
  // Set once NextCr has passed the last reference: every reference but the two reserved ones is
  // then valid, and the allocator skips references still held by a connection.
  bool CrWrapped;
  KerHash Ports;
  KerHash Cons;
  KerList ConList;
  KerHash ConsByDestHandle;
  KerHash QueueToneGroups;
  int32_t MonitorCount;
  int32_t MaxMonitorCalls;
  bool MeSwitch;
  CpThreadInit Init;
};

constexpr uint32_t CP_HASH_BUCKETS = 272;
constexpr uint32_t CP_CR_RESERVED_LOW = 0xFFFFFFFEu;  // this and CP_CR_NONE are never handed out

// ---- thread and registry (CpThread.cpp) ----
void CpCtxInit(CpCtx* ctx);
void CpCtxFree(CpCtx* ctx);
uint32_t CpCrAlloc(CpCtx* ctx);
int CpCrIsValid(CpCtx* ctx, uint32_t cr);
CpCon* CpConFind(CpCtx* ctx, uint32_t cr);
void CpTraceError(CP_E_ERROR error, int32_t p1, int32_t p2, int32_t p3);
// The missing-field trace of a message: NO_IE for groups CP and CPI, IE_NOCP for others.
void CpTraceNoIe(const KerMess* m, int32_t ieId);
// Reads a u32 field (the first of its id, at least 4 bytes); CP_CR_NONE with the trace when absent.
uint32_t CpReadCrField(KerMess* m, int32_t ieId);
uint32_t CpMessWord(const KerMess* m);
int CpHandler(void* context, KerMess* m);

// ---- sending ----
KerMess* CpMessNew(uint16_t group, uint16_t id);
void CpAddU32(KerMess** slot, int32_t ieId, uint32_t value);
void CpAddCause(KerMess** slot, int32_t value);
void CpSendToCc(KerMess* m);
void CpSendToSw(KerMess* m);
void CpSendToPort(CpCon* con, KerMess* m);
void CpPostToSelf(KerMess* m);
// Starts a one-shot timer in *slot that posts the CPI message cpiId {Cr, Cr} to this thread after
// ms; *slot is null when the timer cannot be made. What the slot held before is the caller's.
void CpConTimerStart(CpCon* con, KerMessTimer** slot, uint16_t cpiId, uint32_t ms);
void CpSendTidToCcAndSw(uint16_t id, uint32_t tid);

// ---- ports (CpPort.cpp) ----
void CpOnPortLoginMsg(CpCtx* ctx, KerMess* m);
CpPort* CpConLinkPort(CpCon* con);
CpPort* CpConUnlinkPort(CpCon* con);
void CpPortSetState(CpPort* port, int32_t state);
CpPort* CpPortFind(CpCtx* ctx, int32_t port);
void CpPortFree(CpPort* port);
// A port-stack thread that ended logs out every port it served.
void CpOnStackThreadEnded(CpCtx* ctx, KER_T_HANDLE thread);

// ---- connections (CpCon.cpp) ----
CpCon* CpConGet(CpCtx* ctx, uint32_t cr, const uint32_t* destHandle);
void CpConTryFree(CpCon* con);
void CpConDestroy(CpCon* con);
void CpConSetState(CpCon* con, int32_t state);
CpCon* CpConPartner(CpCon* con);
CpJoinLeg* CpConJoinLegAdd(CpCon* con, uint32_t cr, int withPeerPort);
CpJoinLeg* CpConJoinLegRemove(CpCon* con, CpJoinLeg* leg);
CpJoinLeg* CpConFirstJoinLeg(CpCon* con);
CpJoinLeg* CpConNextJoinLeg(CpCon* con, CpJoinLeg* leg);
void CpConLinkQueueToneGroup(CpCon* con);
void CpConSetPortCallLegId(CpCon* con, KerMess* m);
void CpConKeepTraverseEnv(CpCon* con, KerMess* m);
void CpConSendCleared(CpCon* con);
void CpConSetDestHandle(CpCon* con, uint32_t handle);
CpQueueToneGroup* CpQueueToneGroupGet(CpCtx* ctx, int32_t userId, int create);
void CpQueueToneGroupFreeIfEmpty(CpCtx* ctx, CpQueueToneGroup* group);

// ---- dispatch (CpDispatch.cpp) ----
void CpDispatchCp(CpCtx* ctx, KerMess* m);
void CpDispatchCc(CpCtx* ctx, KerMess* m);
void CpDispatchCpi(CpCtx* ctx, KerMess* m);
bool CpConCommonMsg(CpCtx* ctx, CpCon* con, KerMess* m);

// ---- switching (CpSwitch.cpp) ----
void CpSwProgress(CpCon* con, int kind, int32_t tone);
void CpSwConnectChannels(CpCon* leg, CpCon* other, int connect, const SW_S_CHANNEL* newChannel);
void CpConSendInBandInfo(CpCon* con);
void CpConSetProgress(CpCon* con, int32_t tone, uint8_t position);
void CpConUpdateSwitching(CpCon* con);
void CpConUpdateSimplex(CpCon* con, int allow, uint32_t onlyCr);
void CpConSimplex(CpCon* con, int on);
void CpConPlayDialTone(CpCon* con);
void CpConPlayAlertTone(CpCon* con);
void CpConSetDiscCause(CpCon* con, int32_t cause);
void CpConOpHoldPartner(CpCon* con);
void CpConUpdateInBand(CpCon* con, int32_t resetFlag, KerMess* m);
void CpConSetThroughConnect(CpCon* con);
void CpConClearThroughConnect(CpCon* con);
void CpConBreakPartnerConnection(CpCon* con);
void CpConResetSwitching(CpCon* con);
void CpConSetOwnChannel(CpCon* con, const SW_S_CHANNEL* channel);
void CpConOnProgressInfo(CpCon* con, KerMess* m);
int32_t CpCongestionTone(const CpCon* con, int32_t cause);

// ---- digits (CpDigits.cpp) ----
void CpConAddDigits(CpCon* con, KerMess* m);
void CpConSendDigits(CpCon* con);
void CpConSendDtmf(CpCon* con);
void CpOnDtmfInfo(CpCtx* ctx, KerMess* m);
void CpConStartDialTimer(CpCon* con, uint16_t cpiId, uint32_t seconds);

// ---- clearing messages (CpClear.cpp) ----
void CpConSendToPortId(CpCon* con, uint16_t id);
void CpConSendCpiToLegs(CpCon* con, int32_t cpiId, int detach);
void CpConDisconnectCongestion(CpCon* con);
void CpConDisconnectPort(KerMess* m, CpCon* con);
void CpPostCpi(uint16_t id, uint32_t crSrc, uint32_t crDest, const IE_S_CAUSE* cause,
               const void* traverseEnv);
// ---- clearing of connections (CpClear.cpp) ----
// Held-back clearing messages: a copy, re-typed as postponed, at the front or the back; the flush
// delivers them at the head of CP's own queue: the back ones newest first, then the front ones
// oldest first, all before anything already waiting.
void CpConPostpone(CpCon* con, KerMess* m, int atBack);
void CpConFlushPostponed(CpCon* con);
void CpConDetachCurrentLeg(CpCon* con);
// CP_RELEASE_IND from the port, any state.
void CpConOnReleaseInd(KerMess* m, CpCon* con);
// CP_DISCONNECT_IND (also a release passed on): 1 when the message was taken over (postponed for
// forwarding or an implicit transfer), else 0 with CC_DESTINATION_CLEARED_REQ sent.
int CpConOnDisconnectInd(CpCon* con, KerMess* m);
// CPI_DISCONNECT_REQ and CPI_RELEASE_REQ, before the per-state CPI handling.
void CpConOnCpiClear(KerMess* m, CpCon* con);
// Clears every connection of a transaction, unless one of them is an emergency leg.
void CpTerminateTransaction(CpCtx* ctx, uint32_t tid, int32_t cause);
// A finished leg waits at most this long for identification answers before it is freed.
constexpr uint32_t CP_IDENTIFY_GUARD_MS = 10000;
void CpConStartIdentifyGuard(CpCon* con);
void CpConOnIdentifyGuard(CpCon* con);
// CFEC on a port disconnect (CpForward.cpp): true when the disconnect was postponed for CC's answer.
bool CpConDisconnectTakenOver(CpCon* con, KerMess* m);

// ---- call admission counts (CpCac.cpp) ----
// 1 when a leg of transaction tid from port a to port b may be counted.
bool CpCacAdmit(CpCtx* ctx, uint32_t tid, int32_t a, int32_t b);
void CpCacEntryInit(CpCacEntry* entry);
void CpCacEntryAdd(CpCtx* ctx, CpCacEntry* entry);
void CpCacEntryRemove(CpCtx* ctx, CpCacEntry* entry);
void CpCacEntryCount(CpCtx* ctx, CpCacEntry* entry, int counted);
void CpCacEntrySetKey(CpCtx* ctx, CpCacEntry* entry, uint32_t tid, int32_t owner);
CpCacGroup* CpCacGroupFind(CpCtx* ctx, CpCacEntry* entry, int create);
// Unlinks every entry (each one's Group becomes null) and frees the group.
void CpCacGroupFree(CpCacGroup* group);
// CP_IE_CAC_INFO from ieList (a container field, e.g. a CP_IE_DESTINATION) or else m's top level.
void CpPortCacLimitsSet(CpCtx* ctx, int32_t port, KerMess* m, void* ieList);
void CpPortCacReport(CpCtx* ctx, CpPort* record, int32_t port);
void CpPortCacInit(CpPort* port);
void CpPortCacFree(CpPort* port);

// ---- hold and retrieve (CpHold.cpp) ----
// CP_HOLD_REQ .. CP_RETRIEVE_REJECT_RESP from a port, any state.
void CpConOnHoldMsg(CpCtx* ctx, CpCon* con, KerMess* m);
int CpConHoldCheck(CpCon* con, int hold);
int CpConHoldRelayCheck(CpCon* con, int hold);
void CpConHoldRelay(KerMess* m, CpCon* con, uint16_t id);
// The transfer-forward timer ran out: CC is asked where the unanswered transferred call goes.
void CpConAskCtDestination(CpCtx* ctx, CpCon* con);
// CC's answer: the joined legs are disconnected and the answer is forked like a destination list.
void CpConOnCtDestination(CpCon* con, KerMess* m);

// ---- notifications (CpNotify.cpp) ----
// CP_NOTIFY_REQ to the leg's port with the identification fields of m (may be null).
void CpConNotify(CpCon* con, KerMess* m);
// Appends CP_IE_CALL_LEG_INFO and SW_IE_PEER_CHANNEL of the leg's single partner; withOtherCalls
// lists the partner's other calls on its logical terminal.
void CpConAppendCallLegInfo(KerMess** slot, CpCon* con, int withOtherCalls);

// ---- monitoring, call-leg queries and hook requests (CpMonitor.cpp) ----
// A hook request waiting for the port's answer.
struct CpHookRequest {
  KerHashEntry entry;
  int32_t Id;
  KerMess* Request;  // one reference held
};
// 0 when the sender is a message-bus proxy of a channel whose peer is not authenticated: such a
// sender may not monitor legs, query them or relay hook requests.
int CpSenderMayUseLegs(const KerMess* m);
void CpConMonitor(CpCon* con, int enable, int byRequest);
void CpConMonitorOnStateChange(CpCon* con);
void CpConMonitorChannelChange(CpCon* con, const SW_S_CHANNEL* newChannel);
// CP_MONITOR_ENABLE_REQ / CP_MONITOR_DISABLE_REQ from another thread.
void CpConOnMonitorReq(CpCon* con, KerMess* m);
void CpOnGetCallLegsInfo(CpCtx* ctx, KerMess* m);
// CP_GET_CALL_LEG_DEST_INFO_REQ: the leg's destination, service and terminal to the sender.
void CpConOnGetCallLegDestInfo(CpCon* con, KerMess* m);
int CpConMatchesLegFilter(const CpCon* con, const IE_S_CALL_LEG_FILTER_TYPE* filters, uint32_t count);
void CpConHookRequest(CpCon* con, KerMess* m);
void CpConHookAnswer(CpCon* con, KerMess* m);
// The connection goes: every pending hook request gets its REJECT_CONF.
void CpConHookRejectAll(CpCon* con);

// ---- call transfer (CpTransfer.cpp) ----
// CP_ECT_IND in any state: CP_ECT_ACCEPT_RESP when the transfer was done, else CP_ECT_REJECT_RESP.
void CpConOnEctInd(CpCon* con, KerMess* m);
// 1 when the transfer was done.
int CpEctParse(CpCtx* ctx, CpCon* con, KerMess* m);
int CpTransfer(CpCtx* ctx, CpCon* x1, int32_t f1, CpCon* x2, int32_t f2, int32_t station, int32_t timeoutMs);
// 1 when the connection now waits for the terminal's second hang-up (its disconnect is postponed).
int CpConImplicitTransfer(CpCtx* ctx, CpCon* con);
void CpConCtfwTimerStart(CpCon* con, uint32_t ms);
// Appends CP_IE_CALLING_ADDRESS and returns its attributes, which the caller may still change.
CP_CALL_ADDRESS_ATTR* CpAppendCallingAddress(KerMess** slot, const CP_S_CALL_ADDRESS* address);

// ---- incoming setup (CpSetup.cpp) ----
void CpConOnSetupInd(KerMess* m, CpCon* con);
void CpConOnTransactionCreated(KerMess* m, CpCon* con);
void CpConOnCheckInCall(KerMess* m, CpCon* con);
void CpConOnSetupAnalyze(KerMess* m, CpCon* con);
void CpConOnInfoOverlap(KerMess* m, CpCon* con);
void CpConOnInfoRouting(KerMess* m, CpCon* con);
void CpConOnOwnChannel(KerMess* m, CpCon* con);
int CpConAnalyseDestinations(KerMess* m, CpCon* con);
void CpConForkDestinations(CpCon* con, KerMess* m, int forwarded);

// ---- destination fork (CpFork.cpp) ----
// The fork itself: one outgoing leg per CP_IE_DESTINATION of m, cancels, the next-destination
// marks and CC_DESTINATION_RESP (only when m carries IE_REFERENCE).
void CpForkRun(CpCon* con, KerMess* m, int forwarded);
// What the offering connection does once at most keep join legs are left; 1 when more legs than
// that remain or the connection was released toward its port.
int CpConLegsGone(CpCon* con, uint32_t keep);
// Sends the AC record of dest (or of the first destination of SetupMess) once; no record without
// an AC parameter.
void CpConAcSave(CpCon* con, void* dest, int unanswered);
// The thread's millisecond clock (the bench's virtual clock under test).
uint32_t CpNowMs(CpCtx* ctx);

// ---- outgoing leg setup (CpOutLeg.cpp) ----
void CpConOnCpiSetup(KerMess* m, CpCon* con);
// A dialled number split into what is dialled at once (S0), the post-dial digits (S1, a byte with
// the high bit set is a pause of that many seconds, at most 127) and the rest after a wait mark
// (S2). Each segment holds at most 254 bytes and stays terminated.
struct CpDialSegments {
  char S[3][256];
  uint32_t Len[3];
};
void CpDialParse(const char* info, CpDialSegments* out);

// ---- alerting, answer and connect (CpAnswer.cpp) ----
void CpConOnOutgoingProgress(KerMess* m, CpCon* con);
void CpConOnCpiOutgoing(KerMess* m, CpCon* con);
void CpConOnCpiConnectConf(KerMess* m, CpCon* con);
void CpConOnCpiRouting(KerMess* m, CpCon* con);
void CpConOnCpiInCall(KerMess* m, CpCon* con);
void CpConOnConnectConf(KerMess* m, CpCon* con);
// CPI_CONNECT_REQ to an ACTIVE connection that offers its call on: the answering leg replaces the
// others and is confirmed.
void CpConOnCpiActiveConnect(CpCon* con);

// ---- forwarding (CpForward.cpp) ----
// Asks CC for a forwarding destination (cause -1: none) and waits in WAIT_FW_DEST.
void CpConAskForwardDest(CpCon* con, uint16_t id, int32_t cause);
// CPI_FORWARDED_DEST_REQ at the partner: the forwarded destinations are forked from there.
void CpConOnForwardedDest(CpCon* con, KerMess* m);
// CPI_CFNA_TIMER_IND: CC is asked for the no-answer destination and the leg's port released.
void CpConOnCfnaTimer(CpCon* con);
// A CC_GET_*_DESTINATION_CONF: the destinations go to the partner (release: the partner link is let
// go also when there are none).
void CpConOnForwardDest(KerMess* m, CpCon* con, int release);
// The answer in WAIT_FW_DEST (handed on) or WAIT_FW_DEST_CLEARING (not looked at): the leg ends; in
// WAIT_CFEC_DEST (handed on, the partner link kept when there is nothing): the held-back clearing
// messages are delivered again.
void CpConOnForwardAnswer(KerMess* m, CpCon* con);
