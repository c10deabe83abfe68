// The data half of the stream framework: data messages with their segment chains, the reader that
// indexes a chain, and the credit-controlled data path (StrmDataPath) that every stream object
// embeds. Included by Strm.h; include that one.
//
// A data path has two halves. The RX half sends: DATA, RX_ACTIVATE, RX_DEACTIVATE and RX_EMPTY, paced
// by the window its peer's receiver announced (room = window + credit - in flight). The TX half
// receives: it takes DATA, acknowledges consumed bytes with CTRL/ACK, may demand data with
// CTRL/POINTER and announces its receive configuration in TX_ACTIVATE. Each half activates with a
// handshake whose deactivation counts make an ACTIVATE that crossed a DEACTIVATE harmless.
//
// Every field is guarded by the owning object's lock (StrmLock; skipped when the object does not
// use it). Operations change state under the lock, release it, and only then post messages and
// call the owner's StrmDataPathOps, so an owner callback may call back into the path. The
// activation announcements and the empty request (RX_EMPTY) are posted under the lock instead, so
// that they keep their order with what another thread changes in the half meanwhile.
//
// Everything received is checked before it is used: a DATA message whose segment heads are not
// sound (offset outside the field, id above 15, a chain that loops or misses a segment, more than 15
// live segments) is dropped and counted as lost; CTRL, ACTIVATE, DEACTIVATE and EMPTY messages whose
// fields are shorter than their records are ignored.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

struct StrmObj;
struct StrmDataPath;
struct StrmLock;

// ---- message ids and fields of the data-transfer groups (12, 13, 14) ----
enum : uint16_t {
  KER_MESS_ENUM_CDRI3_XFER_DATA = 0,
  KER_MESS_ENUM_CDRI3_XFER_CTRL = 1,
  KER_MESS_ENUM_CDRI3_XFER_RX_EMPTY = 2,
  KER_MESS_ENUM_CDRI3_XFER_TX_EMPTY = 3,
  KER_MESS_ENUM_CDRI3_XFER_RX_ACTIVATE = 4,
  KER_MESS_ENUM_CDRI3_XFER_TX_ACTIVATE = 5,
  KER_MESS_ENUM_CDRI3_XFER_RX_DEACTIVATE = 6,
  KER_MESS_ENUM_CDRI3_XFER_TX_DEACTIVATE = 7,
  KER_MESS_ENUM_CDRI3_XFER_TX_DATA_CTRL = 8,
  KER_MESS_ENUM_CDRI3_XFER_TX_DATA_PATH_UPDATE = 9,
};
enum : uint16_t { KER_MESS_ENUM_CDRI3_TRACE_RX_XFER_STATS = 2, KER_MESS_ENUM_CDRI3_TRACE_TX_XFER_STATS = 3 };

enum : int32_t {
  CDRI3_IE_DATA = 91,
  CDRI3_IE_ACK = 92,
  CDRI3_IE_POINTER = 93,
  CDRI3_IE_EMPTY = 94,
  CDRI3_IE_TRACE_XFER_STATS = 100,
  CDRI3_IE_TX_DATA_PATH_CONFIG = 103,
};

// The head of one segment, at the start of a CDRI3_IE_DATA field's data.
struct CDRI_S_DATA_SEG {
  uint32_t Offset;  // bytes of the data area already consumed
  uint8_t Id;       // 0-14; 15 = removed
  uint8_t Prev;     // 15 = first of the chain
  uint8_t Next;     // 15 = last of the chain
  uint8_t Spare;
};
static_assert(sizeof(CDRI_S_DATA_SEG) == 8);
enum : uint8_t { STRM_SEG_NONE = 15, STRM_SEG_MAX = 15 };

struct CDRI3_S_ACK {
  uint32_t AckCount;
  uint32_t UnackCount;
  uint32_t Overrun;
};
static_assert(sizeof(CDRI3_S_ACK) == 12);

enum CDRI_E_POINTER_METHOD : uint32_t {
  CDRI_E_POINTER_METHOD_IGNORE = 0,
  CDRI_E_POINTER_METHOD_BEGIN = 1,
  CDRI_E_POINTER_METHOD_CURRENT = 2,
  CDRI_E_POINTER_METHOD_END = 3,
};
struct CDRI3_S_POINTER {
  uint32_t PointerMethod;
  uint32_t Unused1;
  int64_t Pointer;
  uint32_t Size;  // 0xFFFFFFFF = open-ended
  uint32_t Unused2;
};
static_assert(sizeof(CDRI3_S_POINTER) == 24);
constexpr uint32_t STRM_POINTER_OPEN_ENDED = 0xFFFFFFFFu;

struct CDRI3_S_EMPTY {
  uint32_t Flush;
};
struct CDRI3_S_TX_DATA_PATH_CONFIG {
  uint32_t Flags;  // CDRI3_B_DATA_PATH_FLAGS
  uint32_t Overhead;
  uint32_t Window;
  uint32_t PacketSize;
};
static_assert(sizeof(CDRI3_S_TX_DATA_PATH_CONFIG) == 16);
struct CDRI3_S_XFER_STATS {
  uint32_t Accept;
  uint32_t Lost;
  uint32_t Ack;
};

enum : uint32_t { CDRI3_B_DATA_PATH_FLAGS_RX_DEMAND = 1, CDRI3_B_DATA_PATH_FLAGS_RX_CONST_PACKET_SIZE = 2 };

enum : uint32_t {
  CDRI3_B_XFER_RX_FLAGS_ENABLE = 0x0001,
  CDRI3_B_XFER_RX_FLAGS_ATTACH = 0x0002,
  CDRI3_B_XFER_RX_FLAGS_ACTIVATE = 0x0004,
  CDRI3_B_XFER_RX_FLAGS_ACTIVE = 0x0008,
  CDRI3_B_XFER_RX_FLAGS_OWN_ACTIVATE = 0x0010,
  CDRI3_B_XFER_RX_FLAGS_OWN_DEACTIVATE = 0x0020,
  CDRI3_B_XFER_RX_FLAGS_OWN_READY = 0x0040,
  CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVE = 0x0080,
  CDRI3_B_XFER_RX_FLAGS_PEER_ACTIVATE = 0x0100,
  CDRI3_B_XFER_RX_FLAGS_PEER_DEACTIVATE = 0x0200,
  CDRI3_B_XFER_RX_FLAGS_ACTIVE_EMPTY = 0x0400,
  CDRI3_B_XFER_RX_FLAGS_READY = 0x0800,
  CDRI3_B_XFER_RX_FLAGS_EMPTY_REQ = 0x1000,
  CDRI3_B_XFER_RX_FLAGS_EMPTY_FLUSH_REQ = 0x2000,
  CDRI3_B_XFER_RX_FLAGS_EMPTY = 0x4000,
  CDRI3_B_XFER_RX_FLAGS_EMPTY_INVOKE = 0x8000,
};
enum : uint32_t {
  CDRI3_B_XFER_TX_FLAGS_ENABLE = 0x0001,
  CDRI3_B_XFER_TX_FLAGS_ATTACH = 0x0002,
  CDRI3_B_XFER_TX_FLAGS_ACTIVATE = 0x0004,
  CDRI3_B_XFER_TX_FLAGS_ACTIVE = 0x0008,
  CDRI3_B_XFER_TX_FLAGS_OWN_ACTIVATE = 0x0010,
  CDRI3_B_XFER_TX_FLAGS_OWN_DEACTIVATE = 0x0020,
  CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVE = 0x0040,
  CDRI3_B_XFER_TX_FLAGS_PEER_ACTIVATE = 0x0080,
  CDRI3_B_XFER_TX_FLAGS_PEER_DEACTIVATE = 0x0100,
  CDRI3_B_XFER_TX_FLAGS_EMPTY_REQ = 0x0200,
  CDRI3_B_XFER_TX_FLAGS_EMPTY_FLUSH_REQ = 0x0400,
  CDRI3_B_XFER_TX_FLAGS_EMPTY_CONF = 0x0800,
  CDRI3_B_XFER_TX_FLAGS_EMPTY = 0x1000,
};

// ---- data messages and segments ----
// The data byte count of a message lives in its user-data word.
inline uint32_t StrmDataCount(const KerMess* m) {
  return uint32_t(reinterpret_cast<uintptr_t>(m->UserData));
}
inline void StrmDataCountSet(KerMess* m, uint32_t n) {
  m->UserData = reinterpret_cast<void*>(uintptr_t(n));
}
inline uint8_t* StrmDataSegBytes(CDRI_S_DATA_SEG* seg) {
  return reinterpret_cast<uint8_t*>(seg + 1) + seg->Offset;
}
// Valid bytes of a segment: field length - 8 - Offset.
uint32_t StrmDataSegValid(const CDRI_S_DATA_SEG* seg);

KerMess* StrmDataMessAlloc(uint32_t capacity);
CDRI_S_DATA_SEG* StrmDataSegAdd(KerMess** slot, uint32_t n);
uint8_t* StrmDataAppend(KerMess** slot, uint32_t n);
uint8_t* StrmDataSegReserve(KerMess** slot, CDRI_S_DATA_SEG** segSlot, uint32_t n);
void StrmDataSegSetLen(KerMess* m, CDRI_S_DATA_SEG* seg, uint32_t n);

// 1 when every segment head of the message is sound (see above), 0 otherwise.
int StrmDataMessCheck(KerMess* m);
// StrmDataMessCheck and StrmDataMessLen in one walk: 1 and the data byte count when sound.
int StrmDataMessMeasure(KerMess* m, uint32_t* total);
// These read a sound message; a malformed one counts as holding no data.
uint32_t StrmDataMessLen(KerMess* m);
uint32_t StrmDataForEach(KerMess* m, void (*fn)(void* user, uint8_t* data, uint32_t n), void* user);
uint32_t StrmDataPeek(KerMess* m, void* buffer, uint32_t n);
uint32_t StrmDataRead(KerMess* m, void* buffer, uint32_t n);

// The index of a message's segment chain; owns one reference to its message. Positions count
// from the start of the message so that they survive the message being grown.
struct StrmDataReader {
  KerMess* Message;
  uint32_t UsedIds;
  uint32_t First;
  uint32_t Last;
  uint32_t Index[STRM_SEG_MAX];
};
// Takes over the caller's reference. 0 when the message is malformed (the reader then holds it
// with no segment indexed).
int StrmDataReaderInit(StrmDataReader* r, KerMess* m);
void StrmDataReaderFree(StrmDataReader* r);
KerMess* StrmDataReaderDetach(StrmDataReader* r);
uint32_t StrmDataReaderTotal(const StrmDataReader* r);
CDRI_S_DATA_SEG* StrmDataReaderFirst(StrmDataReader* r);
CDRI_S_DATA_SEG* StrmDataReaderNext(StrmDataReader* r, CDRI_S_DATA_SEG* seg);
CDRI_S_DATA_SEG* StrmDataReaderSegPrepend(StrmDataReader* r, uint32_t n);
CDRI_S_DATA_SEG* StrmDataReaderSegAppend(StrmDataReader* r, uint32_t n);
void StrmDataReaderSegRemove(StrmDataReader* r, CDRI_S_DATA_SEG* seg);
void StrmDataReaderSegConsume(StrmDataReader* r, CDRI_S_DATA_SEG* seg, uint32_t n);
void StrmDataReaderSegSetLen(StrmDataReader* r, CDRI_S_DATA_SEG* seg, uint32_t n);
uint32_t StrmDataReaderSkip(StrmDataReader* r, uint32_t n);
uint32_t StrmDataReaderRead(StrmDataReader* r, uint32_t n, void* buffer);
CDRI_S_DATA_SEG* StrmDataReaderFlatten(StrmDataReader* r);

// ---- link information ----
// The 24-byte user data of each end of a data link.
struct StrmLinkInfo {
  uint32_t Size;  // 24
  uint32_t Mode;  // CDRI_E_MODE of the receiving side
  uint32_t Slot;  // link kind at the receiving side
  uint32_t PeerType;
  uint16_t RxCtrlTraceId, RxDataTraceId, TxCtrlTraceId, TxDataTraceId;
};
static_assert(sizeof(StrmLinkInfo) == 24);

// ---- the data path ----
// The owner's operations, all called without the lock held, the path first.
struct StrmDataPathOps {
  int (*RxAttached)(StrmDataPath*);
  int (*RxDetached)(StrmDataPath*);
  int (*RxPeerActivate)(StrmDataPath*, KerMess*);
  int (*RxPeerDeactivated)(StrmDataPath*);
  int (*RxBuildActivate)(StrmDataPath*, KerMess**);
  int (*RxActive)(StrmDataPath*);
  int (*RxInactive)(StrmDataPath*);
  int (*RxReady)(StrmDataPath*, uint32_t credited);
  int (*RxNotReady)(StrmDataPath*);
  int (*RxEmptyConfirmed)(StrmDataPath*);
  int (*RxDataCtrl)(StrmDataPath*, KerMess*);
  int (*RxPeerConfigUpdate)(StrmDataPath*, KerMess*);
  int (*TxAttached)(StrmDataPath*);
  int (*TxDetached)(StrmDataPath*);
  int (*TxPeerActivate)(StrmDataPath*, KerMess*);
  int (*TxPeerDeactivated)(StrmDataPath*);
  int (*TxBuildActivate)(StrmDataPath*, KerMess**);
  int (*TxActive)(StrmDataPath*);
  int (*TxInactive)(StrmDataPath*);
  int (*TxEmptyRequest)(StrmDataPath*, int flush);  // nonzero: confirm at once
  int (*TxData)(StrmDataPath*, KerMess*);          // borrows the message
};
// Every slot returns 0.
void StrmDataPathOpsDefaults(StrmDataPathOps* ops);

// The position a demand-mode take hands out: where the bytes it allows must come from.
struct StrmDataTake {
  KerMess* Request;  // one reference, or null
  uint32_t PointerMethod;
  int64_t Pointer;
  uint32_t Budget;
};

// The kernel object of a half's peer, held by a path whose object uses no lock (so that one thread
// sends on it) to post without a handle look-up per message. Taken at the first post to a peer,
// dropped when the half detaches or is set up again, when the path is released and when its object
// ends; the exchange on Object makes a drop from another thread safe against a post in progress.
struct StrmPeerRef {
  KerHandleObject* Object;  // reached through std::atomic_ref
  int Closed;               // the path's object ended: nothing is held any more (std::atomic_ref)
};

// Counters that would pass 32 bits in a long transfer (RxAccept, TxAccept, RxAck, TxAck) wrap, as
// the statistics record carries them; the window arithmetic never uses them.
struct StrmDataPath {
  void* Owner;
  StrmObj* Object;
  const StrmDataPathOps* Ops;
  int (*Send)(StrmDataPath*, KerMess*);
  void (*Credit)(StrmDataPath*, uint32_t);
  void (*TxEmptyConfirmFn)(StrmDataPath*);
  StrmLock* Lock;
  uint32_t ObjectType;
  KER_T_HANDLE OwnHandle;
  uint16_t Group;
  uint32_t StatsSize;
  KerList RxChildren;
  KerList DemandQueue;
  uint16_t RxCtrlTraceId, RxDataTraceId;
  uint32_t RxFlags;
  uint32_t RxPeerType;
  KER_T_HANDLE RxPeer;
  uint32_t RxAttach;
  uint32_t RxActivateRef;
  KerMess* RxPeerActivate;
  KerMess* RxActivateTemplate;
  uint32_t RxDeactivateCount;
  // The half's activations so far (never reset, wraps). An empty request is posted only while the
  // half is still in the activation that made it.
  uint32_t RxActivations;
  uint32_t PeerFlags, PeerWindow, PeerPacketSize, PeerOverhead;
  uint32_t Window;
  uint32_t InFlight;
  uint32_t CreditBytes;
  KerMess* Partial;
  CDRI_S_DATA_SEG* PartialSeg;
  uint8_t* PartialWrite;
  uint32_t PartialFree;
  uint32_t RxStatsCount;
  uint32_t RxAccept, RxLost, RxAck;
  KerList TxChildren, TxPendingAck;
  uint16_t TxCtrlTraceId, TxDataTraceId;
  uint32_t TxFlags;
  uint32_t TxPeerType;
  KER_T_HANDLE TxPeer;
  uint32_t TxAttach;
  uint32_t TxActivateRef;
  KerMess* TxPeerActivate;
  KerMess* TxActivateTemplate;
  uint32_t TxDeactivateCount;
  // TxDeactivateCount when the half last became active. Once the half has deactivated itself
  // since, an empty request still on its way belongs to the sender's old activation.
  uint32_t TxActiveDeactivateCount;
  uint32_t TxPathFlags, TxWindow, TxPacketSize, TxOverhead;
  uint32_t Unacked;
  int32_t HeldAck;
  uint32_t Demand;
  uint32_t TxStatsCount;
  uint32_t TxAccept, TxLost, TxAck;
  uint32_t Malformed;  // received messages dropped because a field or segment head was not sound
  StrmPeerRef RxPeerRef, TxPeerRef;
  // Hub paths: looped-back messages posted and not yet taken back by the object, and the DATA bytes
  // among them (atomic; see StrmHubLoopbackPost).
  int32_t LoopbackQueued;
  uint32_t LoopbackBytes;
};

constexpr uint32_t STRM_DEFAULT_WINDOW = 131072;
constexpr uint32_t STRM_DEFAULT_PACKET_SIZE = 64512;
constexpr uint32_t STRM_DEFAULT_OVERHEAD = 128;
constexpr uint32_t STRM_MAX_PACKET_SIZE = 268435447;

// Set-up and teardown.
void StrmDataPathInit(StrmDataPath* path, void* owner, const StrmDataPathOps* ops, StrmObj* object);
void StrmDataPathGroupSet(StrmDataPath* path, uint16_t group);
void StrmDataPathRxInit(StrmDataPath* path, int loopback);
void StrmDataPathTxInit(StrmDataPath* path, int loopback);
void StrmDataPathRxAttach(StrmDataPath* path, const StrmLinkInfo* info, KER_T_HANDLE peer, uint32_t linkId);
void StrmDataPathTxAttach(StrmDataPath* path, const StrmLinkInfo* info, KER_T_HANDLE peer, uint32_t linkId);
// Link down of one half (the peer left): clears the peer and ATTACH, runs the peer deactivation
// and then RxDetached / TxDetached.
void StrmDataPathRxDetach(StrmDataPath* path);
void StrmDataPathTxDetach(StrmDataPath* path);
void StrmDataPathRelease(StrmDataPath* path);
// The path's object ends: the peers' kernel objects it holds are let go for good.
void StrmDataPathForgetPeers(StrmDataPath* path);

// Owner controls.
void StrmDataPathRxEnable(StrmDataPath* path);
void StrmDataPathTxEnable(StrmDataPath* path);
void StrmDataPathRxDisable(StrmDataPath* path);
void StrmDataPathTxDisable(StrmDataPath* path);
void StrmDataPathRxActivate(StrmDataPath* path);
void StrmDataPathTxActivate(StrmDataPath* path);
void StrmDataPathRxDeactivate(StrmDataPath* path);
void StrmDataPathTxDeactivate(StrmDataPath* path);
void StrmDataPathActivate(StrmDataPath* path);
void StrmDataPathDeactivate(StrmDataPath* path);
void StrmDataPathRxPendingActivate(StrmDataPath* path);
void StrmDataPathTxPendingActivate(StrmDataPath* path);
void StrmDataPathRxActivateMessSet(StrmDataPath* path, KerMess* m);
void StrmDataPathTxActivateMessSet(StrmDataPath* path, KerMess* m);
int StrmDataPathRxIsActive(StrmDataPath* path);
int StrmDataPathTxIsActive(StrmDataPath* path);
int StrmDataPathTxIsPeerActive(StrmDataPath* path);
void StrmDataPathRxActivateSend(StrmDataPath* path);
void StrmDataPathTxActivateSend(StrmDataPath* path);
void StrmDataPathRxPeerDeactivated(StrmDataPath* path);
void StrmDataPathTxPeerDeactivated(StrmDataPath* path);

// Sending side.
uint32_t StrmDataPathRxSendable(StrmDataPath* path);
uint32_t StrmDataPathRxDemandTake(StrmDataPath* path, StrmDataTake* take);
void StrmDataPathRxProduce(StrmDataPath* path, int (*producer)(StrmDataPath*, uint32_t n));
KerMess* StrmDataPathAllocMess(StrmDataPath* path, uint32_t n);
KerMess* StrmDataPathNewDataMess(StrmDataPath* path, CDRI_S_DATA_SEG** seg, uint32_t n, uint32_t extra);
KerMess* StrmDataPathNewData(StrmDataPath* path, uint8_t** data, uint32_t n, uint32_t extra);
KerMess* StrmDataPathNewPointerData(StrmDataPath* path, CDRI_S_DATA_SEG** seg, uint32_t n);
void StrmDataPathRxSend(StrmDataPath* path, KerMess* m, uint16_t traceId);
// StrmDataPathRxSend for a producer that looked at the half's state before it made m: the look and
// the send are one step under the lock. 0 when the half is no longer active: m stays the caller's
// (bytes already taken from a source that cannot give them back are kept for the next activation).
int StrmDataPathRxSendWhileActive(StrmDataPath* path, KerMess* m, uint16_t traceId);
int StrmDataPathRxSendDefault(StrmDataPath* path, KerMess* m);
uint32_t StrmDataPathRxSendBuf(StrmDataPath* path, uint8_t** write, uint32_t n);
uint32_t StrmDataPathRxSendBufUsed(StrmDataPath* path);
uint32_t StrmDataPathRxSendBufCommit(StrmDataPath* path, uint32_t n);
int StrmDataPathSendDefault(StrmDataPath* path, KerMess* m);
void StrmDataPathRxCredit(StrmDataPath* path, uint32_t n);
void StrmDataPathRxOwnReady(StrmDataPath* path);
int StrmDataPathRxEmptyReq(StrmDataPath* path, uint32_t flags);
int StrmDataPathRxEmptyReqFlush(StrmDataPath* path, int flush);
uint32_t StrmDataPathRxEmptyInvokeTake(StrmDataPath* path);
uint32_t StrmDataPathRxPeerWindowGet(StrmDataPath* path);
uint32_t StrmDataPathRxPeerPacketSizeGet(StrmDataPath* path);
void StrmDataPathRxPeerConfigGet(StrmDataPath* path, CDRI3_S_TX_DATA_PATH_CONFIG* out);

// Receiving side.
void StrmDataPathTxAckSend(StrmDataPath* path, int32_t n);
// Whether `held` consumed bytes a receiver keeps back are due to be acknowledged: every
// acknowledgement is a message that wakes the sender, so a receiver may gather them up to a
// `share`-th of the window (by default an eighth: the sender keeps seven eighths meanwhile and is
// never stopped by it), and holds none while the sender asks for the path to empty.
bool StrmDataPathTxAckDue(StrmDataPath* path, uint32_t held, uint32_t share = 8);
void StrmDataPathTxAckWithdraw(StrmDataPath* path, int32_t n);
void StrmDataPathTxPointerReq(StrmDataPath* path, uint32_t size, uint32_t method, int64_t pointer);
void StrmDataPathTxEmptyPoll(StrmDataPath* path);
void StrmDataPathTxEmptyConfirm(StrmDataPath* path);
void StrmDataPathTxPathConfigGet(StrmDataPath* path, CDRI3_S_TX_DATA_PATH_CONFIG* out);
void StrmDataPathTxPathConfigSet(StrmDataPath* path, const CDRI3_S_TX_DATA_PATH_CONFIG* config);
void StrmDataPathTxPathConfigCopy(StrmDataPath* path, StrmDataPath* from);
void StrmDataPathTxWindowSet(StrmDataPath* path, uint32_t maxPacketSize, uint32_t window);
uint32_t StrmDataPathTxWindowGet(StrmDataPath* path);
void StrmDataPathTxLimitsGet(StrmDataPath* path, uint32_t* packet, uint32_t* window);
// Tells the sending peer of an active receiving half the packet size and window now in force
// (TX_DATA_PATH_UPDATE); nothing while the half is not active.
void StrmDataPathTxConfigAnnounce(StrmDataPath* path);
void StrmDataPathTxPathFlagsAdd(StrmDataPath* path, uint32_t bits);

// Receive operations, by message id (the object's dispatch calls StrmDataPathRecv).
void StrmDataPathRecv(StrmDataPath* path, KerMess* m);
void StrmDataPathTxDataRecv(StrmDataPath* path, KerMess* m);
void StrmDataPathRxCtrlRecv(StrmDataPath* path, KerMess* m);
void StrmDataPathTxEmptyReqRecv(StrmDataPath* path, int flush);
void StrmDataPathRxEmptyConfirmed(StrmDataPath* path);
void StrmDataPathTxPeerActivateRecv(StrmDataPath* path, KerMess* m);
void StrmDataPathRxPeerActivateRecv(StrmDataPath* path, KerMess* m);
