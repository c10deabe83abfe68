// The port stack: the framework that turns a protocol thread into virtual ports of the telephony
// engine. A thread that embeds it puts a `PsStack` first in its context, fills the descriptor fields
// in its create callback, calls `PsStackInit`, routes its messages by group to the `PsStackOn...`
// entry points and returns `PsStackHandlerResult` to the kernel. The framework then brings every
// virtual port (`PsPort`) from a known address to a configured, started port logged in to call
// processing, reports the port's state to the database, keeps its cause maps and its connections.
//
// Contract: everything runs on the embedding thread; no table is locked. Objects (ports,
// connections, cause-map tables) belong to the stack; a port is destroyed only through its
// operations table (slot 1). Messages handed to an entry point stay the caller's (the framework adds
// a reference where it keeps one); messages the framework builds are sent and belong to the receiver.
//
//   struct MyThread { PsStack Ps; ... };
//   void Create(void* ctx, void*) {
//     MyThread* t = static_cast<MyThread*>(ctx);
//     t->Ps.Self = t; t->Ps.Group = ...; t->Ps.PortOps = &g_myOps; ...
//     PsStackInit(&t->Ps);
//   }
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/KerTimer.h"
#include "zrlib/sip/portstack/PsTypes.h"

struct PsStack;
struct PsPort;
struct PsConn;
struct PsCauseMapTable;

// One of a port's two cause-map references (Cp2Stack, Stack2Cp).
struct PsCauseMapRef {
  PsCauseMapTable* Current;
  PsCauseMapTable* Pending;
  PsPort* Port;
  uint8_t PendingFlag;
  KerListNode WaitNode;  // in the pending table's Waiters
};

// A loaded (or loading) cause-map table, shared by every port of the stack that uses its id.
struct PsCauseMapTable {
  int32_t TableId;  // first: the key of CauseMapTables
  PsStack* Stack;
  int32_t LoadState;  // -1 new, 0 loading, 1 loaded, 2 answered without table
  int32_t UseCount;
  KerList Waiters;
  KerMess* TableMsg;
  const PS_S_COMMON_CAUSE_TABLE_HEAD* Head;
  const PS_S_COMMON_CAUSE_TABLE_ITEM* ByCpCause[41];
  KerHashEntry Entry;
};
enum : int32_t { PS_CAUSE_MAP_COUNT = 41, PS_CAUSE_MAP_NONE = -2 };

// Operations of a stack's port kind, in slot order. `PsPortOpsInitDefaults` fills every slot.
struct PsPortOps {
  PsPort* (*Create)(void* stackSelf, PS_T_VIRT_ADDR addr);            // 0
  void (*Destroy)(void* portSelf, uint8_t cpLogState);                // 1
  void (*AfterPortMsg)(PsPort* port);                                 // 2
  void (*AfterStackLogin)(PsPort* port);                              // 3
  void (*OnStackLogout)(PsPort* port);                                // 4
  void (*OnStackError)(PsPort* port);                                 // 5
  void (*SendConfigReq)(PsPort* port);                                // 6
  int (*AddConfigReqIes)(PsPort* port, KerMess** slot);               // 7
  int (*ConfigUnchanged)(PsPort* port, KerMess* m);                   // 8
  int (*IeEqual)(PsPort* port, const void* a, const void* b);         // 9
  void (*ApplyConfig)(PsPort* port);                                  // 10
  void (*OnStackConfigConf)(PsPort* port, KerMess* m);                // 11
  int (*BeforeStackConfigReq)(PsPort* port);                          // 12
  void (*OnConfigured)(PsPort* port);                                 // 13
  void (*StackStop)(PsPort* port);                                    // 14
  void (*OnStackStopConf)(PsPort* port, KerMess* m);                  // 15
  void (*StackStart)(PsPort* port);                                   // 16
  void (*OnStackStartConf)(PsPort* port, KerMess* m);                 // 17
  void (*StackStateChanged)(PsPort* port, uint8_t oldState);          // 18
  void (*ConnCountChanged)(PsPort* port, PsConn* conn, int created);  // 19
  void (*ConnDestroy)(PsConn* conn);                                  // 20
  int (*HoldNoPartner)(PsConn* conn);                                 // 21
  void (*ConnTimerMsgCreated)(PsConn* conn, KerMess** slot);          // 22
  int (*DisconnectToneHold)(PsConn* conn);                            // 23
  void (*DtmfSymbol)(PsConn* conn, KerMess* m);                       // 24
  void (*PeerChannelChanged)(PsConn* conn, KerMess* m);               // 25
};
static_assert(sizeof(PsPortOps) == 26 * sizeof(void*));

// The stack context: first part of the embedding thread's context.
struct PsStack {
  void* Self;
  uint16_t Group;
  int32_t ConnTimerCount;
  uint32_t PortTimerCount;
  uint32_t CpPort;
  uint32_t SwPort;
  uint32_t RmPort;
  uint32_t DbPort;
  uint32_t MsPort;
  int32_t StackId;  // PS_PORT_PROTOCOL_STACK_ID
  uint16_t PortTraceId;
  uint16_t ConfigReqType;
  uint32_t ConfigIeId;
  uint8_t StackStateOnDown;
  uint8_t StackStateOnLogin;
  uint16_t ConnTraceId;
  const PsPortOps* PortOps;
  uint32_t DisconnectTime;
  uint32_t MsEnabled;
  uint32_t NoCpLogin;
  uint32_t KeepLoginInd;
  uint32_t PortUserValue;
  KER_T_HANDLE RmHandle;
  KER_T_HANDLE OwnHandle;
  uint32_t PortCount;
  KerHash Ports;       // PsPort by VirtAddr, 272 buckets
  KerHash CrRequests;  // PsConn by Reference, 17 buckets
  uint32_t NextReference;
  int32_t ConnCount;
  KerHash Conns;  // PsConn by Cr, 272 buckets
  int32_t NextMsgKey;
  KerHash MsgConns;        // PsConn of type MSG by MsgKey, 17 buckets
  KerHash CauseMapTables;  // PsCauseMapTable by TableId, 16 buckets
  int SystemResult;
};

// A virtual port; a stack may extend it (its own fields after the base).
struct PsPort {
  void* Self;
  PsStack* Stack;
  PS_T_VIRT_ADDR VirtAddr;
  uint32_t LoginParams;
  uint8_t Flags;
  const PsPortOps* Ops;
  KER_T_HANDLE StackHandle;
  KerMess* LoginInd;
  uint32_t Properties;
  KerMess* PendingConfig;
  void* OldConfig;  // owned IE copies (KerIeDup)
  void* Config;
  void* OldDisabledResources;
  void* DisabledResources;
  void* CptDetectorConfig;
  uint8_t HwState;
  uint8_t CpLogState;
  uint8_t StackState;
  uint8_t CauseMapState;
  int32_t DbState;
  int32_t DbStateAttr;
  uint8_t Restart;
  KerList CpQueue;
  KerList PortConns;
  CP_CR ActiveCr;
  uint32_t DisconnectTime;
  uint32_t MsEnabled;
  uint32_t UserValue;
  uint8_t MsLoggedIn;
  uint32_t ConnNumber;
  KerMessTimer** PortTimers;
  PsCauseMapRef Cp2Stack;
  PsCauseMapRef Stack2Cp;
  int32_t MsgConnCount;
  uint32_t DtmfMode;
  KerHashEntry Entry;  // in Stack->Ports
};

// One connection timer slot: the kernel timer (with its message) or none, and whether it waits for
// the call reference to start.
struct PsConnTimer {
  KerMessTimer* Timer;
  uint8_t StartPending;
};

// The ids and records of call processing and call control that a connection reads or writes. Their
// owners sit above the port stack, so the framework names them with its own prefix; the numbers and
// layouts are those of call processing's and call control's definitions.
enum : uint16_t {
  PS_CP_SETUP_IND = 0,
  PS_CP_INFO_REQ = 10,
  PS_CP_DIALING_DONE_IND = 16,
  PS_CP_PROGRESS_INFO_IND = 28,
  PS_CP_NOTIFY_REQ = 30,
  PS_CP_LOGICAL_TERMINAL_IND = 32,
};
enum : int32_t {
  PS_CP_IE_IS_EMERGENCY = 912,
  PS_CP_IE_TERMINAL = 914,
  PS_CP_IE_LOGICAL_TERMINAL = 915,
  PS_CP_IE_CALL_TYPE = 919,
  PS_CP_IE_CALLING_NAME = 920,
  PS_CP_IE_CALLING_ADDRESS = 953,
  PS_CP_IE_CALLED_ADDRESS = 955,
  PS_CP_IE_CONNECTED_ADDRESS = 957,
  PS_CP_IE_PROGRESS_INFO = 960,
  PS_CP_IE_TONE_HOLD_ENABLE = 973,
  PS_CP_IE_MONITOR_ENABLE = 974,
  PS_CC_IE_DEST_INFO = 1126,
  PS_CC_IE_ROUTING_INFO = 1129,
  PS_CC_IE_RING_PATTERN = 1132,
  PS_MS_IE_TEXT = 1182,  // a short message's text, NUL-terminated
};
// Where the station id lies in call control's destination record.
enum : uint32_t { PS_CC_DEST_INFO_STATION = 12 };
enum : uint32_t { PS_CALL_ADDRESS_ATTR_SIZE = 20, PS_CALL_ADDRESS_INFO_MAX = 255, PS_RING_PATTERN_SIZE = 64 };

// A call address as the connection keeps it: the 20-byte attributes and at most 255 characters.
struct PsCallAddress {
  uint8_t Attr[PS_CALL_ADDRESS_ATTR_SIZE];
  char Info[PS_CALL_ADDRESS_INFO_MAX + 1];
};
// The tone-hold and voice-monitor settings call processing hands over (each pattern 8 characters
// and a zero).
struct PsToneHoldEnable {
  int32_t Delay;
  char FlashPat[9];
  char DisconnectPat[9];
  int32_t OutActiveDiscEnabled;
  int32_t InActiveDiscEnabled;
};
static_assert(sizeof(PsToneHoldEnable) == 32);
struct PsMonitorEnable {
  int32_t Delay;
  char EnablePat[9];
  char DisablePat[9];
};
static_assert(sizeof(PsMonitorEnable) == 24);
// Call control's routing information, in its field order.
struct PsRoutingInfo {
  int32_t SimulateHoldClip;
  int32_t StationId;
  int32_t DisableForwarding;
  int32_t OrigPortId;
  int32_t DisableReserveUser;
  int32_t NoServiceCall;
  int32_t DestType;
  int32_t DestId;
  int32_t ForceLangId;
};

// A media stream object in one of a connection's eight slots: the stack's stream client with the
// fields the framework looks after. The stack makes it, fills Ops, the stored open request and the
// flags, and puts it into a slot; from then on the connection owns it and destroys it at teardown.
struct PsMedia;
struct PsMediaOps {
  int (*IsOpen)(PsMedia* media);             // the stream client is open
  void (*Open)(PsMedia* media);              // (re)opens the client from OpenRequest
  void (*Stop)(PsMedia* media);              // stops the stream client
  void (*Reset)(PsMedia* media);             // resets the data path and the stream client
  void (*Send)(PsMedia* media, KerMess* m);  // a message through the media path; takes it
  void (*Destroy)(PsMedia* media);           // detached: clear its timer and free it
};
struct PsMedia {
  void* Self;
  const PsMediaOps* Ops;
  PsConn* Conn;                 // set while the object is in a slot
  KerMess* OpenRequest;         // its CDRI3_IE_ADDR names the switch channel the stream attaches to
  uint8_t Upstream;             // attaches to the upstream id of a channel, else to the downstream id
  uint8_t PeerUpstreamBound;    // follows the peer's upstream channel
  uint8_t PeerDownstreamBound;  // follows the peer's downstream channel
  uint8_t UrMuteState;          // APIPSCOMMON_E_UR_MUTE_STATE
  KerList MuteQueue;            // messages waiting for the mute
  int32_t UseCount;
  uint8_t HoldsUrHold;  // holds a user-ready hold on its connection
};

struct PsConnGroup;
// A connection's place in its join group.
struct PsConnGroupLink {
  PsConnGroup* Group;
  PsConn* Prev;
  PsConn* Next;
};
struct PsConnGroup {
  PsConn* First;
  PsConn* Last;
  int32_t Count;
};

// A connection: one call leg (CALL) or one short-message exchange (MSG). A stack allocates it zeroed
// (its own fields after this base), sets Self, Stack, Port, Cr, Tid, ConnType and its CALL state,
// and calls PsConnInit.
struct PsConn {
  void* Self;
  PsStack* Stack;
  PsPort* Port;
  CP_CR Cr;  // -1 none
  CP_CR Tid;
  int32_t Reference;  // request reference of a pending CPM_CR_ALLOC_IND; -1 when none
  int32_t MsgKey;     // key of a MSG connection in MsgConns
  uint8_t ConnType;
  const PsPortOps* Ops;
  uint8_t CrState, ChanState, CallState, ClrState, HoldState, MsgState;
  int32_t HoldLevel;
  int32_t GroupActive;
  PsConnGroupLink Join;
  uint8_t Outgoing;
  uint8_t OperatorHold;
  uint8_t CauseReceived;
  IE_S_CAUSE ReceivedCause;
  KerList PendingQueue;  // messages with their destination in DestHandle (0: CP through the port)
  SW_S_CHANNEL OwnChannel;
  int32_t PeerUpstream, PeerDownstream;
  void* ChannelInfo;  // owned IE copies (KerIeDup)
  void* PeerInfo;
  void* RequestChannelInfo;
  CP_CR SuspendCr;
  uint8_t ReportOwnChannel;
  uint8_t Deferred;
  KerList DeferredQueue;
  int32_t MuteRequests;
  uint8_t Muted;
  PsMedia* MediaSlots[8];
  KerMess* HeldMessage;
  int32_t UrCount;
  uint8_t UrHold;
  uint8_t ReleaseType;
  IE_S_CAUSE ReleaseCause;
  void* ReleaseIe;
  PsConnTimer* Timers;  // ConnTimerCount slots: 0 tone hold, 1 disconnect, 2 voice monitor, 3.. the stack's
  PsConnTimer TimerSlots[8];  // Timers points here when the slots fit, so a connection costs no allocation
  uint32_t DisconnectTime;
  uint8_t MarkedActive;
  uint32_t DtmfMode;
  // call data (owned, freed at teardown)
  int32_t CallType;
  uint8_t RingPattern[PS_RING_PATTERN_SIZE];
  uint8_t HasRingPattern;
  uint8_t HasCallingAddress, HasCalledAddress, HasConnectedAddress;
  PsCallAddress CallingAddress, CalledAddress, ConnectedAddress;
  char* CallingName;
  int32_t StationId;  // -1 when none
  PsToneHoldEnable ToneHoldEnable;
  uint8_t ToneHoldConfigured;  // ToneHoldEnable holds a usable setting
  PsMonitorEnable MonitorEnable;
  uint8_t MonitorConfigured;
  uint8_t Emergency;
  int32_t LogicalTerminal;
  uint8_t LogicalTerminalKnown, LogicalTerminalReport;
  int32_t Terminal;
  uint8_t TerminalKnown;
  uint8_t ToneHoldActive, DisconnectToneHold, ToneHoldRunning;
  IE_S_CAUSE SavedCause;
  uint8_t VoiceMonitorActive, VoiceMonitorRunning;
  uint8_t SlotUseShared;
  uint8_t MediaInUse0, MediaInUse7;
  int32_t ResumeRefusals;  // RESUME_CHANNEL_REQ refused in a row
  KerListNode PortNode;    // in Port->PortConns
  KerHashEntry Entry;      // in Stack->Conns or CrRequests
  KerHashEntry MsgEntry;   // a MSG connection in Stack->MsgConns
};
enum : int32_t { PS_CONN_RESUME_TRIES = 3 };

// ---- stack context and dispatch ----
void PsStackInit(PsStack* stack);
void PsStackDestroy(PsStack* stack);
KER_T_HANDLE PsStackOnStart(PsStack* stack);
void PsStackOnSystemMsg(PsStack* stack, KerMess* m);
int PsStackHandlerResult(PsStack* stack);
void PsStackOnSwControlMsg(PsStack* stack, KerMess* m);
void PsStackOnCommonMsg(PsStack* stack, KerMess* m);
void PsStackOnPortMsg(PsStack* stack, KerMess* m);
PsConn* PsStackFindConnByCr(PsStack* stack, const CP_CR* cr);
PsConn* PsStackFindConnByMsg(PsStack* stack, KerMess* m, const CP_CR** out);
PsPort* PsStackFindPortByMsg(PsStack* stack, KerMess* m, const PS_T_VIRT_ADDR** out);
// A PS_PORT message of the type with IE_PS_VIRT_ADDR first (0 when no address is given).
KerMess* PsPortMsgCreate(uint16_t type, const PS_T_VIRT_ADDR* addr, uint32_t extra);
// The first IE of the id when it is at least len bytes long; null when absent or short.
void* PsMsgIe(KerMess* m, int32_t id, uint32_t len);
void PsTracePort(PsPort* port, int32_t type, int32_t oldState, int32_t newState);

// ---- virtual ports ----
void PsPortOpsInitDefaults(PsPortOps* ops);
void PsPortInit(PsPort* port);
void PsPortFree(PsPort* port);
int PsPortTryDestroy(PsPort* port);
void PsPortSetStackState(PsPort* port, uint8_t state);
void PsPortSetHwState(PsPort* port, uint8_t state);
void PsPortSetCpLogState(PsPort* port, uint8_t state);
void PsPortSetCauseMapState(PsPort* port, uint8_t state);
void PsPortReportDbState(PsPort* port, int32_t state, int32_t attr, const char* text);
void PsPortOnStackLogin(PsPort* port, KER_T_HANDLE stackHandle, int32_t error, const char* text);
void PsPortOnStackLogout(PsPort* port, int32_t error, const char* text);
void PsPortOnStackConfigured(PsPort* port, int32_t error, const char* text);
void PsPortOnStackStarted(PsPort* port, int login);
void PsPortOnStackStopped(PsPort* port);
void PsPortOnCpLoginResp(PsPort* port);
void PsPortCauseMapsComplete(PsPort* port);
void PsPortSendCp(PsPort* port, KerMess* m);
void PsPortSendCpCr(PsPort* port, uint16_t type, CP_CR cr);
// DB_SET_STATE_REQ for the port; the text is cut to 255 characters of valid UTF-8.
KerMess* PsPortDbStateMsgCreate(PsPort* port, int32_t state, int32_t attr, const char* text);
// Copies text into out (size at least 1024) as valid UTF-8 of at most maxChars characters: a byte
// that starts no valid sequence becomes U+FFFD, and the cut never splits a character.
uint32_t PsUtf8Clean(const char* text, uint32_t maxChars, char* out, uint32_t size);

// ---- connections ----
void PsConnInit(PsConn* conn);
void PsConnTeardown(PsConn* conn);
int PsConnTryDestroy(PsConn* conn);
void PsConnRequestCr(PsConn* conn);
PsConn* PsStackOnCrAllocResp(PsStack* stack, KerMess* m);
void PsConnSendCp(PsConn* conn, KerMess* m);
void PsConnPostTo(PsConn* conn, KerMess* m, KER_T_HANDLE dest);
void PsConnPostToPort(PsConn* conn, KerMess* m, uint32_t portIndex);
void PsConnFlushQueued(PsConn* conn);
KerMess* PsConnCpMsgCreate(PsConn* conn, uint16_t type);
KerMess* PsConnCommonMsgCreate(PsConn* conn, uint16_t type);
void PsConnSendCpSimple(PsConn* conn, uint16_t type);
void PsConnPostSelf(PsConn* conn, uint16_t type, const IE_S_CAUSE* cause);
void PsConnUrHold(PsConn* conn);
void PsConnUrRelease(PsConn* conn);
void PsConnTimerStart(PsConn* conn, uint32_t slot, uint16_t group, uint16_t type, uint32_t ms);
void PsConnStackTimerStart(PsConn* conn, uint32_t n, uint16_t type, uint32_t ms);
void PsConnStackTimerStop(PsConn* conn, uint32_t n);
void PsConnStartDisconnectTimer(PsConn* conn);
void PsConnChanAlloc(PsConn* conn);
CP_CR PsConnChanFree(PsConn* conn, CP_CR suspendCr);
void PsConnChanFreeNoSuspend(PsConn* conn);
int PsConnChanRealloc(PsConn* conn);
void PsConnReportOwnChannel(PsConn* conn);
void PsConnSetChannelInfo(PsConn* conn, void* ownedIe);
void PsConnReleaseSuspended(PsConn* conn);
void PsStackOnSwMsg(PsStack* stack, KerMess* m);
void PsConnSetCause(PsConn* conn, const IE_S_CAUSE* cause);
void PsConnSetCauseValue(PsConn* conn, int32_t value);
void PsConnSetReleaseIe(PsConn* conn, void* ownedIe);
void PsConnClrActivate(PsConn* conn);
void PsConnStartClearing(PsConn* conn);
void PsConnSendRelease(PsConn* conn);
void PsConnSendCongestionTone(PsConn* conn);
void PsConnSetCrState(PsConn* conn, uint8_t state);
void PsConnSetChanState(PsConn* conn, uint8_t state);
void PsConnSetClrState(PsConn* conn, uint8_t state);
void PsConnSetHoldState(PsConn* conn, uint8_t state);
void PsConnSetCallState(PsConn* conn, uint8_t state);

// ---- call handling ----
void PsConnOnCpMsg(PsConn* conn, KerMess* m);
void PsConnRejectHoldRetrieve(PsConn* conn, KerMess* m);
void PsConnSendCpCause(PsConn* conn, uint16_t type, int32_t cause);
void PsConnSendCpRef(PsConn* conn, uint16_t type, KerMess* request);
int PsConnInGroup(const PsConn* conn);
int PsConnGroupWaiting(const PsConn* conn);
void PsConnJoin(PsConn* added, PsConn* existing, CP_CR suspendCr);
int PsConnSwapToPartner(PsConn* conn, int32_t cause);
void PsConnGroupLeave(PsConn* conn);
void PsConnMsgEnd(PsConn* conn);

// What PsConnSendCp does to a CP_SETUP_IND first: keeps the calling and called addresses, the
// calling name, call type and terminal it carries and, with a station id, appends the routing info.
void PsConnSetupIndRecord(PsConn* conn, KerMess** slot);
// CP_SETUP_IND {CP_IE_CR, IE_PS_VIRT_ADDR}, not sent.
KerMess* PsConnSetupIndCreate(PsConn* conn);
void PsConnSendProgressInfo(PsConn* conn, int32_t progressInfo);
void PsAppendCallType(KerMess** slot, int32_t callType);
void PsConnSetLogicalTerminal(PsConn* conn, int32_t id);
void PsConnReportLogicalTerminal(PsConn* conn);
void PsConnSendDtmfSymbol(PsConn* conn, char symbol, uint32_t durationMs);
// Reads a call address field within its length (Info cut to 255 characters); 0 when absent or short.
int PsReadCallAddress(KerMess* m, int32_t id, PsCallAddress* out);

// ---- media slots ----
// Puts the object into the slot (a previous one there is destroyed) and takes ownership.
void PsConnMediaSet(PsConn* conn, uint32_t slot, PsMedia* media);
// Gives up one use of the object: at none left its user-ready hold ends and it is reset.
void PsMediaReleaseUse(PsMedia* media);
// Points the stored open request at the channel (upstream or downstream id by the object's
// direction), reopens the client unless it is open, and drops the messages waiting for a mute.
void PsMediaAddress(PsMedia* media, int32_t upstream, int32_t downstream);
void PsConnStopToneHold(PsConn* conn);
void PsConnStopVoiceMonitor(PsConn* conn);
void PsConnStopMedia(PsConn* conn);

// ---- cause maps ----
void PsCauseMapRefInit(PsCauseMapRef* ref, PsPort* port);
void PsCauseMapRefSet(PsCauseMapRef* ref, int32_t tableId);
void PsCauseMapRefRelease(PsCauseMapRef* ref);
void PsStackOnCauseMapTable(PsStack* stack, KerMess* m);
void PsCauseMapTableRelease(PsCauseMapTable* table);
int PsCauseMapCpToStack(const PsCauseMapTable* table, IE_S_CAUSE* cause, int32_t wantedType);
int PsCauseMapStackToCp(const PsCauseMapTable* table, IE_S_CAUSE* cause);
