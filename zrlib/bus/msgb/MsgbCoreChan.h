// A message-bus channel: the protocol engine for one byte-stream connection to one peer node. It
// parses received bytes (text lines, then 40-byte-headed frames), runs the text phase (hello, ACK,
// two-letter commands, authentication through pluggable tables, capability exchange, going binary),
// queues what it sends in one first-in first-out queue and hands frames of the binary phase to
// delivery. The provider that holds the channel feeds it bytes (MsgbCoreChanRxChunk), pulls bytes
// (MsgbCoreChanTxBytes) and passes it the channel-thread messages it posts to itself (timers and
// wake-ups, MsgbCoreChanMngMessage).
//
// Everything runs on the channel thread; nothing here locks. May call the kernel (messages, fields)
// and nothing above it. Ends never write to the stream: an ended channel drops what still arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/msgb/MsgbWire.h"
#include "zrlib/bus/strm/StrmTypes.h"

struct MsgbCoreChan;

// The authentication engines (the security services implement them; tests plug their own). Each
// operation takes the channel first. The server answers a CC with MsgbAuthServerChallenge and a CR
// with MsgbAuthServerResult; the client answers an AC with MsgbAuthClientResponse.
struct MsgbAuthServerOps {
  void (*Destroy)(MsgbCoreChan* chan);
  int (*OnChallengeRequest)(MsgbCoreChan* chan);
  int (*OnResponse)(MsgbCoreChan* chan, std::string_view response);
  int (*OnPasswordResp)(MsgbCoreChan* chan, KerMess* m);
  int (*OnInvalidAuthTimeout)(MsgbCoreChan* chan);
  int (*OnRequiredPermissionsGetResp)(MsgbCoreChan* chan, KerMess* m);
  int (*OnRequiredPermissionsCheckResp)(MsgbCoreChan* chan, KerMess* m);
  int (*OnDbReady)(MsgbCoreChan* chan, KerMess* m);
  int (*OnSecItfMessage)(MsgbCoreChan* chan, KerMess* m);
};
struct MsgbAuthClientOps {
  void (*Destroy)(MsgbCoreChan* chan);
  int (*OnChallenge)(MsgbCoreChan* chan, std::string_view challenge);
  int (*OnIdentityResp)(MsgbCoreChan* chan, KerMess* m);
  int (*OnDbReady)(MsgbCoreChan* chan, KerMess* m);
  int (*OnSecItfMessage)(MsgbCoreChan* chan, KerMess* m);
};

// What the holder of a channel gives it. Post, TimerStart, TimerStop, Deliver and Node may be null:
// Post then sends with KerMessSendFrom from the channel thread, timers are not run, frames for
// application objects go to MsgbDeliver, and the channel belongs to the process's node.
struct MsgbCoreChanInit {
  void* Provider;
  void (*TxKick)(MsgbCoreChan* chan);
  void (*OnDestroy)(MsgbCoreChan* chan);
  void (*OnError)(MsgbCoreChan* chan, int32_t code);
  KER_T_HANDLE Owner;
  KER_MSGB_CORE_S_CHAN_CONFIG_XML Config;
  const MsgbAuthServerOps* AuthServer;
  const MsgbAuthClientOps* AuthClient;
  std::vector<KER_MSGB_S_THREAD_TYPE_PAIR> ThreadTypes;
  std::string Identity;
  // The channel thread's surroundings.
  void (*Post)(MsgbCoreChan* chan, KerMess* m, KER_T_HANDLE dest);
  void (*TimerStart)(MsgbCoreChan* chan, uint16_t mngId, uint32_t ms, int periodic);
  void (*TimerStop)(MsgbCoreChan* chan, uint16_t mngId);
  // A frame of an application group for Envelope, once connected; takes the message. Null: MsgbDeliver.
  void (*Deliver)(MsgbCoreChan* chan, KerMess* m, KER_T_HANDLE envelope);
  // The node the channel belongs to (core UUID, duplicate-path check).
  struct MsgbNode* Node;
  // Puts a received trace record into this node's trace; null: the kernel trace.
  void (*TraceInject)(MsgbCoreChan* chan, uint16_t localCore, uint16_t traceId, const uint8_t* data, uint32_t len);
  // The trace records this node streams to the peer come from; null: the kernel's trace cache.
  struct KerTraceCache* TraceCache;
  // Asks a reader thread to exit; null: KerRequestExit.
  void (*RequestExit)(MsgbCoreChan* chan, KER_T_HANDLE handle);
};

// The channel's own handle object (kind MSGB_CHANNEL), registered under the peer's identity when the
// channel goes binary. Other threads reach the channel through it while Alive, counting themselves in
// Users; the channel waits for Users to fall to 0 before it lets go.
struct MsgbChanHandleObject {
  KerHandleObject Base;
  KER_T_HANDLE ChanThread;
  MsgbCoreChan* Chan;
  std::atomic<int32_t> Users;
  std::atomic<int32_t> Alive;
};

struct MsgbFwState;
struct MsgbTraceCon;
struct MsgbLocalObject;
struct MsgbRemoteObject;

enum : uint8_t {
  MSGB_RX_IDLE = 0,
  MSGB_RX_TEXT = 1,
  MSGB_RX_FRAME_HEAD = 6,
  MSGB_RX_FRAME_REST = 7,
  MSGB_RX_TRACE_HEAD = 8,
  MSGB_RX_TRACE_REC_HEAD = 9,
  MSGB_RX_TRACE_REC_BODY = 10,
  MSGB_RX_STOPPED = 11,
  MSGB_RX_UNUSABLE = 255,
};

struct MsgbCoreChan {
  MsgbCoreChanInit Init;
  KER_T_HANDLE ChanThread = 0;
  KER_T_HANDLE ChanHandle = 0;
  MsgbChanHandleObject* ChanHandleObj = nullptr;
  std::vector<uint8_t> LinkProps;  // the lower layer's last properties field, empty when none
  uint8_t RxState = MSGB_RX_UNUSABLE;
  int32_t TxtTx = KER_MSGB_CORE_E_CHAN_TXT_STATE_IDLE;
  int32_t TxtRx = KER_MSGB_CORE_E_CHAN_TXT_STATE_IDLE;
  int TextTimerRunning = 0;
  uint32_t PeerTxtFlags = 0;
  char AwaitedAnswer = 0;
  char CommandInHand = 0;
  int FwMode = 0;  // 0 none, 1 deliver, 2 receive
  MsgbFwState* Fw = nullptr;
  int VersionsDiffer = 0;
  int PeerFwDone = 0;
  int GotCapabilities = 0;
  int AnsweredCapabilities = 0;
  int CapabilitiesComplete = 0;
  int PeerAuthenticated = 0;
  uint32_t AuthUserId = 0;
  KER_MSGB_S_CORE_ACCESS_RIGHTS GrantedRights = {};
  uint32_t AuthRejections = 0;
  int AuthHold = 0;           // the 5000 ms hold after the third rejection runs
  int AuthHeldChallenge = 0;  // a CC arrived during the hold
  // The peer's address as the lower layer names it (host, without the port), empty when unknown; the
  // holder sets it before the link comes up. The authentication engines keep their state in the two
  // context words (theirs to make and free in Destroy).
  std::string PeerAddress;
  void* AuthServerCtx = nullptr;
  void* AuthClientCtx = nullptr;
  uint32_t RunFlags = 0;
  uint32_t LockedFlags = 0;
  uint32_t PeerDbCfgFlags = 0;
  uint32_t PeerCodeCfgFlags = 0;
  int OwnConnectResult = 0;
  int PeerConnectResult = 0;
  int Connected = 0;
  int SearchSent = 0;
  int32_t PeerHeadVersion = 0;
  MsgbHelloPeer Peer;
  int PeerIsSingle = 0;
  int ChanHandleRegistered = 0;  // the node's other checks may ask through this channel
  std::vector<MsgbTraceCon*> TraceCons;            // its checks and relayed queries
  std::vector<KerMess*> PendingRemoteQueries;      // queries forwarded to the peer, not yet answered
  // Queries other channels of the node sent to this one and it has not taken yet, as {asking
  // channel's thread, check id}; guarded by the node's Lock. Whoever removes an entry answers it:
  // the channel when the query arrives, or the channel's end, so a query that reaches a channel
  // already gone is still answered once.
  std::vector<std::pair<KER_T_HANDLE, uint32_t>> QueriesExpected;
  int32_t PendingError = KER_MSGB_CORE_E_ERRORS_DATA_STREAM;
  int32_t EndCode = -1;  // the code the channel ended with, -1 while it has not
  std::vector<KER_MSGB_S_THREAD_TYPE_PAIR> PeerThreadTypes;
  uint32_t SilentTicks = 0;
  uint64_t DroppedFrames = 0;
  uint64_t RxBytesSinceLinkUp = 0;  // told in the log when the text phase times out
  // Exports by local handle (ExportLock: other threads look up) and by the peer's proxy handle;
  // proxies by the peer's handle of the object they stand for.
  std::mutex ExportLock;
  std::map<KER_T_HANDLE, MsgbLocalObject*> Exports;
  std::map<KER_T_HANDLE, MsgbLocalObject*> ExportsByPeerHandle;
  std::map<KER_T_HANDLE, MsgbRemoteObject*> Proxies;
  // Exports of handles that were gone when exported, announced destroyed after the message naming them.
  std::vector<MsgbLocalObject*> PendingDeadExports;
  // Shared memory offered to the peer (local handles) and taken from it (peer handle -> local).
  std::map<KER_T_HANDLE, uint32_t> SharedMemExports;
  std::map<KER_T_HANDLE, KER_T_HANDLE> SharedMemImports;  // frames for objects this channel does not export, or with bad fields
  // Receiving.
  uint8_t Scratch[64] = {};
  std::vector<uint8_t> Line;  // the text line being assembled
  size_t LineLen = 0;
  KerMess* RxMess = nullptr;  // the frame being read
  uint32_t RxHave = 0;        // bytes of the current head or frame rest already read
  uint32_t RxNeed = 0;
  KER_T_HANDLE RxEnvelope = 0;
  int RxIsTrace = 0;  // the frame being read is a trace frame for the owner
  // Trace frames: what is left of the frame, the record being read, remote core -> local number.
  uint32_t TraceRxLeft = 0;
  uint16_t TraceRxCore = 0;
  uint16_t TraceRxId = 0;
  std::vector<uint8_t> TraceRxRec;
  std::unordered_map<uint16_t, uint16_t> TraceIdMap;
  // Trace sending: the subscription, the frame being sent, a record kept for the next frame.
  struct KerTraceReader* TraceReader = nullptr;
  int TraceTxState = 0;  // 0 off, 1 on
  std::vector<uint8_t> TraceTxBuf;
  size_t TraceTxPos = 0;
  struct KerTraceIntro* TraceHead = nullptr;     // the preamble still to send
  struct KerTraceRec* TraceHeadCarry = nullptr;  // a preamble record kept for the next frame
  struct KerTraceRec* TraceCarry = nullptr;
  uint32_t TraceCarryLost = 0;
  uint64_t TraceCarryLostTime = 0;
  uint32_t TraceLostSum = 0;
  std::atomic<int32_t> TraceQueuedNotice{0};
  // Sending.
  std::deque<KerMess*> TxQueue;
  uint64_t TxQueueBytes = 0;
  int TxNoticePending = 0;             // a TX_MESS_QUEUED wake-up is posted and not yet taken
  int TxKickDue = 0;                   // queued during the running turn, not yet sent or noticed
  // Wrapped messages other threads posted to the channel thread that it has not taken yet.
  std::atomic<int32_t> WrappedWaiting{0};
  uint32_t TurnDepth = 0;              // the holder is inside MsgbCoreChanTurnBegin / TurnEnd
  MsgbCoreChan* TurnOuter = nullptr;   // the turn this thread ran before this channel's began
  KerMess* TxItem = nullptr;
  uint8_t TxHead[12] = {};
  uint32_t TxReadPos = 0;
  uint32_t TxItemLen = 0;
};

void MsgbCoreChanCreate(MsgbCoreChan* chan, const MsgbCoreChanInit& init);
void MsgbCoreChanStart(MsgbCoreChan* chan, KER_T_HANDLE thread);
void MsgbCoreChanLinkUp(MsgbCoreChan* chan);
void MsgbCoreChanLinkDown(MsgbCoreChan* chan);
void MsgbCoreChanClose(MsgbCoreChan* chan, int32_t code);
void MsgbCoreChanDestroy(MsgbCoreChan* chan);
void MsgbCoreChanReset(MsgbCoreChan* chan);

// Received bytes, any amount; the channel copies them once into the line or message being built.
void MsgbCoreChanRxChunk(MsgbCoreChan* chan, const uint8_t* data, size_t n);
// Copies up to max bytes of pending output; 0 = nothing to send.
size_t MsgbCoreChanTxBytes(MsgbCoreChan* chan, uint8_t* buffer, size_t max);
// Bytes waiting to be sent (the item being sent and the queue); SIZE_MAX while trace frames may
// still be produced, whose size is known only as they are taken.
size_t MsgbCoreChanTxPending(const MsgbCoreChan* chan);
// A holder that runs the channel's work on the channel thread brackets every entry (a message, a
// data chunk, a path event) with these. What the turn queued is sent as it ends when no wrapped
// message waits for the channel thread (one message in flight gains nothing by waiting);
// otherwise the TX_MESS_QUEUED wake-up is posted behind those messages, so that their frames leave
// together. Outside a turn the channel posts the wake-up at once.
void MsgbCoreChanTurnBegin(MsgbCoreChan* chan);
void MsgbCoreChanTurnEnd(MsgbCoreChan* chan);
// Queues a message (the queue takes the caller's reference); for groups other than MSGB_TXT the
// frame is addressed to envelope.
void MsgbCoreChanQueue(MsgbCoreChan* chan, KerMess* m, KER_T_HANDLE envelope);
// MSGB_MNG messages meant for the channel; nonzero when the id was handled. Borrows the message.
int MsgbCoreChanMngMessage(MsgbCoreChan* chan, KerMess* m);

KerMess* MsgbTxtMessAlloc(char first, char second, uint32_t room);
void MsgbTxtAppendArg(KerMess** slot, std::string_view arg);
void MsgbTxtSend(MsgbCoreChan* chan, KerMess* m);
KerMess* MsgbMngMessAlloc(MsgbCoreChan* chan, uint16_t id, uint32_t room);

// For the authentication engines.
void MsgbAuthServerChallenge(MsgbCoreChan* chan, std::string_view challenge);
void MsgbAuthServerResult(MsgbCoreChan* chan, int accepted, uint32_t userId,
                          const KER_MSGB_S_CORE_ACCESS_RIGHTS& rights);
// A null response sends "E".
void MsgbAuthClientResponse(MsgbCoreChan* chan, const char* response);
// Holds the challenge in hand for ms: the server's OnChallengeRequest runs again when the hold ends.
void MsgbAuthServerHold(MsgbCoreChan* chan, uint32_t ms);
// Sends an AUTH_* notice (made with MsgbMngMessAlloc) to the channel's owner; takes the message.
void MsgbAuthNotifyOwner(MsgbCoreChan* chan, KerMess* m);

// A change of one of a channel's state machines (type KER_MSGB_CORE_E_TRACE_TYPE; id the channel
// thread, or the trace connection's id for those) as a MSGB_CORE_CHAN_STATE record {id, type, old,
// new}, when that trace id is on and the state really changed.
void MsgbChanTraceState(uint32_t id, int32_t type, int32_t old, int32_t next);
// TxtTx and TxtRx change only through these, so that every change is traced.
void MsgbChanSetTxtTx(MsgbCoreChan* chan, int32_t state);
void MsgbChanSetTxtRx(MsgbCoreChan* chan, int32_t state);

const char* MsgbAppIdentify();

// For a live MSGB_CHANNEL handle object whose channel thread is a live scheduled object: the channel,
// with one use and one reference of the object held; null otherwise. MsgbChanDone drops both.
MsgbCoreChan* MsgbChanFromHandle(KerHandleObject* object);
void MsgbChanDone(KerHandleObject* object);
