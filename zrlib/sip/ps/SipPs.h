// SIP-Ps: the kernel thread "SIP-Ps" that makes SIP one protocol stack of the port-stack framework.
// Every port the database assigns to the SIP stack becomes a `SipPsPort`, every SIP call leg a
// `SipPsConn`. The thread sits between call processing (CP), the switch (SW) and SIP-Net: SIP-Net
// owns transports, transactions and dialogs, SIP-Ps the call logic and the cause translation.
//
// Contract: everything here runs on the SIP-Ps thread; its tables (ports, sessions, users waited
// for) are private to it and locked by nothing. The other threads are reached only by messages.
// Ports and connections belong to the framework's tables and go through their operations (slots 1
// and 20); a message handed to an entry point stays the caller's.
//
//   KerThreadDesc d;
//   SipPsThreadRegister(&d);      // "SIP-Ps", serves SIP_PS (47)
//   KER_T_HANDLE h = KerThreadCreate(&d);
#pragma once

#include <cstdint>

#include "zrlib/sip/db/SipDbTypes.h"
#include "zrlib/sip/net/SipNetObjTrace.h"
#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"

enum SIP_PS_MESS_ID : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/sip/ps/types.def"
};
enum SIP_PS_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/sip/ps/types.def"
};
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/sip/ps/types.def"

// The switch sits above the SIP stack: the ids SIP-Ps exchanges with it outside a call are named
// here with the switch's numbers.
enum : uint16_t { SIP_PS_SW_GET_CHANNEL_OPTIONS_REQ = 14, SIP_PS_SW_GET_CHANNEL_OPTIONS_CONF = 15 };
enum : int32_t { SIP_PS_SDP_IE_SESSION = 604, SIP_PS_SDP_IE_SESSION_ATTRIB = 605, SIP_PS_SDP_IE_HOLD_STATE = 620 };
// The head of the session attributes (SDP_S_SESSION_ATTRIB): the origin's id and version.
struct SIP_PS_S_SDP_ORIGIN {
  uint64_t Id;
  uint64_t Version;
};
// The media messages of a call's channel beyond the framework's (group SW).
enum : uint16_t {
  SIP_PS_SW_CHANNEL_MEDIA_CHANGED_IND = 17,
  SIP_PS_SW_CHANNEL_MEDIA_CHANGED_REQ = 18,
  SIP_PS_SW_CHANNEL_MEDIA_CHANGED_CONF = 19,
  SIP_PS_SW_CHANNEL_MEDIA_ERROR_IND = 20,
  SIP_PS_SW_CHANNEL_MEDIA_INFO_IND = 21,
  SIP_PS_SW_CHANNEL_MEDIA_STATE_IND = 22,
};
// The transport addresses the switch puts into its SDP (NET_S_TCPUDP_ADDR).
enum : int32_t { SIP_PS_SW_IE_TCPUPD_LOCAL_ADDR = 890, SIP_PS_SW_IE_TCPUPD_PEER_ADDR = 889 };
// An SDP channel's select information: Type SDP, then the SDP select values, laid out as the
// switch reads them.
enum : int32_t { SIP_PS_SW_CHANNEL_SELECT_TYPE_SDP = 18 };
enum : int32_t {
  SIP_PS_SW_SDP_NO_OFFER = 0,
  SIP_PS_SW_SDP_SEND_OFFER = 1,
  SIP_PS_SW_SDP_RECV_OFFER = 3,
  SIP_PS_SW_SDP_RECV_HANDOVER_OFFER = 4,
  SIP_PS_SW_SDP_RECV_ANSWER = 5,
  SIP_PS_SW_SDP_RECV_EARLY_ANSWER = 6,
};
enum : uint32_t {
  SIP_PS_SW_SDP_FLAG_PROGRESS_AV = 1,
  SIP_PS_SW_SDP_FLAG_PROGRESS_AV_FULL_ONLY = 2,
  SIP_PS_SW_SDP_FLAG_MPT = 4,
  SIP_PS_SW_SDP_FLAG_AVPF_SUPPORTED = 8,
  SIP_PS_SW_SDP_FLAG_AVPF_EXCLUSIVE = 16,
  SIP_PS_SW_SDP_FLAG_SYMM_SEND_EXCLUSIVE = 64,
};
// The SDP state's connection state type in the framework's trace records (after its CALL 5).
enum : int32_t { SIP_PS_CON_STATE_TYPE_SIP_SDP = 6, SIP_PS_CON_STATE_TYPE_SIP_KA = 7 };
// The switch's report whether media arrive on a channel (inside SW_IE_CHANNEL_INFO): {Streaming}.
enum : int32_t { SIP_PS_SW_IE_MEDIA_STATE_INFO = 888 };
// The media keep-alive of an established call.
enum : uint8_t {
  SIP_PS_KA_IDLE = 0,
  SIP_PS_KA_WAIT_STREAM = 1,
  SIP_PS_KA_PENDING_OPTIONS = 2,
  SIP_PS_KA_TIMING = 3,
  SIP_PS_KA_ACTIVE = 4
};
enum : int32_t { SIP_PS_KA_WAIT_STREAM_MS = 1000, SIP_PS_KA_PROBE_MS = 5000 };
enum : int32_t {
  SIP_PS_RECV_MONITORING_MS = 5000,
  SIP_PS_SDP_ANSWER_WAIT_MS = 300,
  SIP_PS_REINVITE_MS = 10000
};
struct SipPsSdpSelect {
  int32_t SelectType;  // SIP_PS_SW_CHANNEL_SELECT_TYPE_SDP
  int32_t Type;        // SIP_PS_SW_SDP_*
  uint32_t Flags;
  int32_t SrtpMode;
  int32_t MptProfileId;
  int32_t RecvMonitoring;
};
static_assert(sizeof(SipPsSdpSelect) == 24);

// The client ports of the thread, in binding order, and the types they look for.
enum : uint32_t {
  SIP_PS_PORT_DB = 0,
  SIP_PS_PORT_RM = 1,
  SIP_PS_PORT_SW = 2,
  SIP_PS_PORT_CP = 3,
  SIP_PS_PORT_MS = 4,
  SIP_PS_PORT_NETITF = 5,
  SIP_PS_PORT_COUNT = 6
};
enum : uint32_t {
  SIP_PS_TYPE_DB = 26,
  SIP_PS_TYPE_RM = 3,
  SIP_PS_TYPE_SW = 32,
  SIP_PS_TYPE_CP = 34,
  SIP_PS_TYPE_MS = 39,
  SIP_PS_TYPE_NETITF = 48
};
// Call processing's messages and fields a call leg exchanges beyond the framework's: call
// processing sits above the SIP stack, so they are named here with its numbers.
enum : uint16_t {
  SIP_PS_CP_MORE_INFO_REQ = 1,
  SIP_PS_CP_PROCEEDING_REQ = 2,
  SIP_PS_CP_ALERTING_REQ = 3,
  SIP_PS_CP_CONNECT_CONF = 5,
  SIP_PS_CP_PROCEEDING_IND = 11,
  SIP_PS_CP_ALERTING_IND = 12,
  SIP_PS_CP_FAKE_ALERTING_IND = 13,
  SIP_PS_CP_CONNECT_IND = 14,
  SIP_PS_CP_CONNECT_RESP = 15,
  SIP_PS_CP_REJECT_REQ = 23,
  SIP_PS_CP_PROGRESS_INFO_REQ = 27,
  SIP_PS_CP_PROGRESS_INFO_IND = 28,
  SIP_PS_CP_HOLD_IND = 44,
  SIP_PS_CP_ECT_IND = 50,
  SIP_PS_CP_CALL_LEG_STACK_INFO_IND = 87,
};
enum : int32_t {
  SIP_PS_CP_CALL_TYPE_VOICE = 1,
  SIP_PS_CP_CALL_TYPE_INTERCOMM = 2,
  SIP_PS_CP_CALL_TYPE_A31KHZ_AUDIO = 5,
  SIP_PS_CP_CALL_TYPE_TELEPHONY = 11,
  SIP_PS_CP_CALL_TYPE_G3_FAX = 12,
};
enum : int32_t { SIP_PS_CP_PROGRESS_INFO_IN_BAND_AVAILABLE = 0 };
enum : int32_t {
  SIP_PS_CP_IE_SENDING_COMPLETE = 903,
  SIP_PS_CP_IE_PORT_TRAVERSE_ENV = 944,
  SIP_PS_CP_IE_CALL_LEG_STACK_INFO = 950,
  SIP_PS_CP_IE_TERM_TYPE = 951,
  SIP_PS_CP_IE_PORT_CALL_LEG_ID = 963,
  SIP_PS_CP_IE_ECT_LEG_ID = 929,
};
// One party of a transfer: the leg's CR and what to join (OPONENT: the party at its other end).
struct SipPsEctLegId {
  CP_CR Cr;
  int32_t Flags;
};
enum : int32_t { SIP_PS_CP_ECT_FLAG_OPONENT = 1 };
// Call processing's cause for a message it did not expect; the framework utilities' enumeration
// does not list it.
enum : int32_t { SIP_PS_CP_CAUSE_PROTOCOL_ERROR = 14 };
enum : int32_t { SIP_PS_CONN_TIMERS = 4, SIP_PS_SESSION_BUCKETS = 256 };
enum : uint32_t { SIP_PS_DISCONNECT_MS = 30000 };

struct SipPsConn;

// A user some connections wait for (fake alerting): lives only while its list is not empty.
struct SipPsUserItem {
  SIP_STACK_S_USER_ID User;  // the key: Id, then Type
  PS_T_VIRT_ADDR VirtAddr;
  KerList Waiting;  // SipPsConn, first to last
  KerListNode Node;
};

// The thread context: the framework's stack first.
struct SipPsMsgTable;

struct SipPsStack {
  PsStack Ps;
  PsPortOps Ops;
  KerList UserItems;    // SipPsUserItem ordered by user key
  SipPsMsgTable* Msgs;  // short messages waiting for the short-message thread's answer (owned)
  uint32_t ObjMonPeriodMs;  // how long a connection lives before it is reported; 0: 2 hours
};

struct SipPsPort {
  PsPort Ps;
  int32_t SipStack;     // the database assigns the port to the SIP stack
  int32_t NetItfReady;  // NETITF_PORT_READY seen, no UNREADY since
  KER_T_HANDLE NetItf;  // the SIP-Net port object that serves this port
  void* CfgCommon;      // owned copies (KerIeDup) of the last STACK_CONFIG_REQ's parts
  void* CfgPsPort;
  void* CfgPsShared;
  void* ChannelOptions;                      // owned copy of the switch's SDP_IE_SESSION
  KerList Sessions[SIP_PS_SESSION_BUCKETS];  // SipPsConn by Call-ID hash
};

// A call leg. The fields after the framework's base are those the thread's routing and the cause
// translation need.
struct SipPsConn {
  PsConn Ps;
  char* CallId;  // session key from DLG_ID (owned), null until one came
  char* FromTag;
  char* ToTag;
  KerListNode SessionNode;  // in the port's session table
  SIP_STACK_S_USER_ID User;
  SipPsUserItem* WaitItem;  // the user item whose list holds WaitNode
  KerListNode WaitNode;
  KER_T_HANDLE SessionHandle;  // the SIP-Net dialog that serves the session, 0 none
  SIP_STACK_S_SESSION_ID SessionId;
  uint8_t HasSession;
  void* UserCfg;    // owned IE copies: IE_SIP_STACK_CFG_PS_USER, IE_SIP_STACK_CFG_PS_SHARED,
  void* SharedCfg;  // IE_SIP_STACK_REG_USER_INFO_ENV
  void* Registrations;
  char* LocalUserName;
  int32_t SecureMode;
  int32_t TermTypeId;
  SIP_STACK_S_TERM_TYPE_PARS TermPars;  // of TermTypeId from the term-type table, zeros without
  int32_t CreateCounter;
  int32_t UriScheme, Transport;  // of the session, from SESSION_CREATE_CONF; -1 unknown
  uint8_t AlertingSent, BuildTimerStarted, StackInfoSent, BeforeFinal, FakeAlerting, UserRegistered;
  uint8_t AlertRequested, HasInviteTrace;
  SIP_STACK_S_TRACE_ADDR InviteTrace;  // the incoming INVITE's transaction, which its responses name
  IE_S_CAUSE Q850Cause;                // SIP-side cause: its Q.850 form and its SIP form
  IE_S_CAUSE SipCause;
  int32_t SendStatus;  // SIP_E_MSG_STATUS to send, -1 none
  KerMess* Current;    // the message being handled
  // The media side: which SDP goes into which SIP message and which switch request a received
  // SDP causes. The SDP copies are owned (KerIeDup of an SDP_IE_SESSION).
  int32_t SdpPhase;  // SIP_PS_SDP_PHASE_*
  uint8_t SdpState;  // SIP_STACK_PS_E_SDP_STATE
  uint8_t OfferWanted, HeldByPeer, ProgressRequested, ConnectRequested;
  uint8_t EarlyAnswerSent;  // our answer went out in a provisional response: the 200 repeats it
  // An outgoing call whose 200 offered: the switch's answer came as a media change after its
  // confirmation (SwitchAnswered), and CP's connect keeps the ACK waiting for it (AckWaiting).
  uint8_t SwitchAnswered, AckWaiting;
  int32_t PendingStatus;  // SIP_E_MSG_STATUS of the response that carries our answer, -1 none
  void* StoredOffer;      // the switch's new local SDP, sent as re-INVITE once the call is ACTIVE
  void* PendingPeer;      // the peer's SDP still to be given to the switch
  void* OfferCopy;
  void* AnswerCopy;
  uint8_t MediaChangeHeld;  // a CHANNEL_MEDIA_CHANGED_REQ waits for the re-INVITE's result
  // The re-INVITE out carries the offer of that request (its result confirms it), not a change
  // the switch announced (a request that came while it was out waits for the next one).
  uint8_t ReinviteForRequest;
  // A blind transfer's new leg: the REFER it was made from (a reference) and the referring leg.
  KerMess* Refer;
  CP_CR ReferringCr;
  uint8_t MediaStreaming, KaState;
  int32_t PendingOptions;  // keep-alive OPTIONS not answered yet
  void* SessionLocalAddr;  // owned copies of the session's IE_SIP_STACK_SESSION_LOCAL_ADDR and
  void* SessionPeerAddr;   // _PEER_ADDR, for channels asked outside a SIP message
  // A message connection (ConnType MSG): the short-message thread's MS_SETUP_REQ it delivers (a
  // reference) and the thread that sent it, which hears the one result.
  KerMess* MsgReq;
  KER_T_HANDLE MsgOwner;
  uint8_t MsgStep;  // SIP_PS_MSG_STEP_*
  // Reports the connection to the database (DB_OBJ_MON_CREATE, type PSCON, its CR) when it is
  // still here 2 hours after its creation: a leg nobody ended.
  SipObjMon Monitor;
};
enum : uint8_t {
  SIP_PS_MSG_STEP_USER = 1,      // DB_PS_GET_USER_REQ sent
  SIP_PS_MSG_STEP_SESSION = 2,   // SESSION_CREATE_REQ sent
  SIP_PS_MSG_STEP_RESPONSE = 3,  // the MESSAGE sent
  SIP_PS_MSG_STEP_DONE = 4,      // answered
};
// Takes the session's addresses from a session message that carries them.
void SipPsConnTakeSessionAddr(SipPsConn* c, KerMess* m);
enum : int32_t {
  SIP_PS_SDP_PHASE_NONE = 0,
  SIP_PS_SDP_PHASE_INCOMING = 1,
  SIP_PS_SDP_PHASE_OUTGOING = 2,
  SIP_PS_SDP_PHASE_ACTIVE = 3,
  SIP_PS_SDP_PHASE_REINVITE = 4
};

// ---- short messages (SIP MESSAGE) ----
// The user part of the URI inside a header container (or the head) as a call address field.
void SipPsAddUriUser(KerMess** slot, int32_t id, void* container);
// A MESSAGE SIP-Net offered (SESSION_CREATE_IND of method MESSAGE): checked, then submitted to the
// short-message thread as MS_SETUP_IND, or answered at once.
void SipPsMsgOnSessionInd(SipPsStack* t, KerMess* m);
// The short-message thread's messages (group MS).
void SipPsMsgOnMsMsg(SipPsStack* t, KerMess* m);
void SipPsMsgTableCreate(SipPsStack* t);
void SipPsMsgTableDestroy(SipPsStack* t);
// The SIP status that answers a MESSAGE for the short-message thread's first result.
int32_t SipPsMsgStatusOfResult(int32_t msResult);
// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool SipPsMsgTextIsUtf8(const char* text, size_t len);
// A Content-Type value as written ("text/plain;charset=UTF-8"): 0 when it names text/plain with no
// charset or the charset UTF-8 (other parameters are let be), else 415 (another type, another
// charset, or a value that does not read as type/subtype with parameters).
int32_t SipPsMsgContentTypeCheck(const char* value, size_t len);
// An outgoing short message: MS_SETUP_REQ for a port of this stack becomes a message connection that
// finds the station's user, opens a MESSAGE session to its registered contact and answers the
// short-message thread once, with MS_SETUP_CONF.
void SipPsMsgOutSetupReq(SipPsStack* t, KerMess* m);
// What a message connection does with SIP_STACK messages routed to it (user answer, session,
// response, its guard timer).
void SipPsMsgOutOnSip(SipPsConn* c, KerMess* m);
// The short-message result of a MESSAGE's final status: 2xx SENDED, anything else TRY_AGAIN_LATER.
int32_t SipPsMsgOutResultOfStatus(int32_t status);
// A message connection's guard: without a final answer by then it ends with TRY_AGAIN_LATER.
enum : int32_t { SIP_PS_MSG_OUT_GUARD_MS = 40000 };

// ---- the thread ----
void SipPsThreadRegister(KerThreadDesc* desc);
void SipPsThreadCreate(void* context, void* init);
void SipPsThreadDestroy(void* context);
int SipPsThreadHandler(void* context, KerMess* m);

// ---- ports ----
SipPsPort* SipPsPortFind(SipPsStack* t, PS_T_VIRT_ADDR addr);

// ---- session table ----
// Call-IDs and From tags equal (byte-wise), To tags equal or either exactly "0".
int SipPsSessionMatch(const SipPsConn* c, const char* callId, const char* fromTag, const char* toTag);
SipPsConn* SipPsSessionFind(SipPsPort* port, const char* callId, const char* fromTag, const char* toTag);
// Takes owned copies of the key (replacing older ones) and files the connection under it.
void SipPsSessionSetKey(SipPsConn* c, const char* callId, const char* fromTag, const char* toTag);
void SipPsSessionLeave(SipPsConn* c);

// ---- users waited for ----
void SipPsUserWaitJoin(SipPsConn* c, const SIP_STACK_S_USER_ID* user);
void SipPsUserWaitLeave(SipPsConn* c);
SipPsUserItem* SipPsUserItemFind(SipPsStack* t, const SIP_STACK_S_USER_ID* user);

// ---- connections ----
// A call leg, or (type MSG) an outgoing short message.
SipPsConn* SipPsConnCreate(SipPsPort* port, CP_CR cr, CP_CR tid, uint8_t type = APIPSCOMMON_E_CON_TYPE_CALL);
void SipPsConnDestroy(PsConn* conn);
// What a connection does with a message of SIP_STACK, CP or APIPSCOMMON routed to it; the call
// state machine hooks in here.
void SipPsConnOnSipMsg(SipPsConn* c, KerMess* m);
void SipPsConnOnCpMsg(SipPsConn* c, KerMess* m);
void SipPsConnOnCommonMsg(SipPsConn* c, KerMess* m);
void SipPsConnOnSwMsg(SipPsConn* c, KerMess* m);
void SipPsConnUserRegistered(SipPsConn* c);
// A SIP_STACK message of the connection: the port's address, the session id and the CR; requests
// and responses with their trace address and head.
KerMess* SipPsConnMessNew(SipPsConn* c, uint16_t type, int32_t methodOrStatus = -1);
// To the session; a SESSION_CREATE_REQ without session to the port's SIP-Net object; anything
// else without session is dropped.
void SipPsConnSend(SipPsConn* c, KerMess* m);
void SipPsConnSetCallState(SipPsConn* c, uint8_t state);
// A received response's status (its head's, else the status field; -1 without either) and, when
// asked, the method its CSeq names (-1 without one).
int32_t SipPsResponseStatus(KerMess* m, int32_t* method = nullptr);
bool SipPsStatusProvisional(int32_t status);  // 100 .. 183
void SipPsConnDtmfSymbol(PsConn* conn, KerMess* m);
// The keys of a DTMF body (application/dtmf, dtmf-relay or the broadsoft type) handed over as text
// become SIP_IE_MSG_BODY_PBX_DTMF fields of *slot; SIP_E_MSG_STATUS OK, else BAD_REQUEST.
int32_t SipPsDtmfBodyRead(KerMess** slot, int32_t contentType);

// Call-side results of the media side.
void SipPsConnChannelReady(SipPsConn* c);
void SipPsConnFail(SipPsConn* c, const IE_S_CAUSE* cause);
void SipPsConnGoClearing(SipPsConn* c);
// A final response to our INVITE, request or re-INVITE, with the cause of the SIP message.
void SipPsConnRequest(SipPsConn* c, int32_t method, bool reason);
void SipPsConnRespond(SipPsConn* c, int32_t status, bool reason = false);
void SipPsConnEnterActive(SipPsConn* c);

// ---- media negotiation ----
void SipPsSdpStartIncoming(SipPsConn* c, KerMess* invite);
void SipPsSdpStartOutgoing(SipPsConn* c);
// The framework's CHANNEL_ALLOC, CHANNEL_REALLOC and CHANNEL_CHECK of the connection.
void SipPsSdpOnChannel(SipPsConn* c, KerMess* m);
// The switch's media messages (17, 18, 20, 21).
void SipPsSdpOnSw(SipPsConn* c, KerMess* m);
// The SDP of a received request or response, before the call state machine sees it.
void SipPsSdpFromSip(SipPsConn* c, KerMess* m);
// The SDP of an outgoing request or response, just before it is sent.
void SipPsSdpAttach(SipPsConn* c, KerMess** m);
void SipPsSdpReplacesInvite(SipPsConn* c, KerMess* m);
void SipPsSdpConnect(SipPsConn* c);
// CP's CONNECT_RESP of an outgoing call: the ACK goes (and the call is ACTIVE) at once, or once the
// switch has answered the 200's offer.
void SipPsSdpConnectResp(SipPsConn* c);
void SipPsSdpProgress(SipPsConn* c);
void SipPsSdpTimer(SipPsConn* c);
// An INVITE in ACTIVE: 1 when it was taken up (IN_REINVITE), 0 when answered and left.
int SipPsSdpReinviteIn(SipPsConn* c, KerMess* m);
void SipPsSdpHoldResp(SipPsConn* c, KerMess* m);
// The final response to our re-INVITE (OUT_REINVITE).
void SipPsSdpReinviteResult(SipPsConn* c, KerMess* m, int32_t status);
void SipPsSdpSendStoredOffer(SipPsConn* c);
void SipPsSdpSetActive(SipPsConn* c);
void SipPsSdpSetState(SipPsConn* c, uint8_t state);
void SipPsSdpClearing(SipPsConn* c);
// The session is gone (fake alerting) or replaced: the copies go, the channel too when asked.
void SipPsSdpReset(SipPsConn* c, bool freeChannel);
void SipPsSdpFree(SipPsConn* c);
// The media keep-alive: the call enters or leaves ACTIVE, the switch reports the media state, a
// keep-alive timer, and a response to one of its OPTIONS (1 when it was one and is taken).
void SipPsKaCallStateChanged(SipPsConn* c, uint8_t oldState, uint8_t newState);
void SipPsKaMediaState(SipPsConn* c, KerMess* m);
void SipPsKaTimer(SipPsConn* c);
int SipPsKaResponse(SipPsConn* c, int32_t method, int32_t status);

// ---- causes ----
// The SIP-side cause from a CP cause record (null: the connection's release cause).
void SipPsCauseFromCp(SipPsConn* c, const IE_S_CAUSE* cause);
// The same from a bare CP cause value (timers, errors).
void SipPsCauseFromCpValue(SipPsConn* c, int32_t value);
// The Reason header of the SIP-side cause as it stands.
SIP_S_MSG_REASON SipPsReasonOf(const SipPsConn* c, const char** text);
void SipPsReasonAppend(SipPsConn* c, KerMess** slot);
// The release cause (into target) from a received request or response.
void SipPsCauseFromSip(SipPsConn* c, KerMess* m, IE_S_CAUSE* target);
// Sets the record's Type to SIP and its SIP value from its CP cause (fixed table).
void SipPsCpCauseToSipStatus(IE_S_CAUSE* cause);
// The fixed tables, for callers without a connection.
int32_t SipPsQ850FromCpCause(int32_t cpCause, int32_t* location);  // -1 when the cause has none
int32_t SipPsCpCauseFromQ850(int32_t q850, int32_t location);
int32_t SipPsCpCauseFromSipStatus(int32_t status, int isCancel);
