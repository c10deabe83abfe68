// Channels of the switch, their call legs and the CP transactions that tie call legs together.
//
// A channel is one media attachment of a call leg on a port (or one the switch makes for itself). It
// is created by ALLOC_CHANNEL_REQ with the class its port chooses, holds the owner reference while
// VALID, and goes when its last reference goes: a free, the end of its call leg, its owner thread's
// exit. Every request on a channel is answered, also when the channel goes first (cause 12).
// Channel ids are signed 32-bit and never reused while the switch runs; after 2147483647 they start
// again at 0, skipping -1 and the ids still in use.
//
// A call leg (one per call reference with channels or known to a transaction) lists its channels;
// a CP transaction (one per CP_TID) lists its legs and is kept while its reference count is at least
// 1. Its end ends its legs, which frees their channels and tells call processing CPM_CR_DETACH_IND
// for each leg it had been told of.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/switch/sw/SwPort.h"

enum : uint32_t {
  SW2_CHANNEL_FLAG_VALID = 1,
  SW2_CHANNEL_FLAG_DESTROY = 2,
  SW2_CHANNEL_FLAG_FREE = 4,
  SW2_CHANNEL_FLAG_NOTIFY_VALID = 8,
  SW2_CHANNEL_FLAG_NOTIFY_MEDIA = 16,
  SW2_CHANNEL_FLAG_NOTIFY_ERROR = 32,
  SW2_CHANNEL_FLAG_NOTIFY_DISABLE = 64,
  SW2_CHANNEL_FLAG_NOTIFY_AV = 128,
  SW2_CHANNEL_FLAG_COMPLETE = 256,
  SW2_CHANNEL_FLAG_HANDOVER = 512,
  SW2_CHANNEL_FLAG_AV_FULL_ONLY = 1024,
  SW2_CHANNEL_FLAG_ALLOC = 4096,
  SW2_CHANNEL_FLAG_CHECK = 8192,
  SW2_CHANNEL_FLAG_REALLOC = 16384,
  SW2_CHANNEL_FLAG_OWN_CHANGE_REQ = 32768,
  SW2_CHANNEL_FLAG_PEER_CHANGE_REQ = 65536,
};
enum : int32_t { SW_CAUSE_DESTINATION_INCOMPATIBLE = 9, SW_CAUSE_DESTINATION_DISABLED = 10 };

struct SwChannel;
struct SwCallLeg;
struct SwCpTrans;
struct SwChannelMedia;

// Operations of a channel class; a null one does nothing (and returns 0).
struct SwChannelClass {
  uint32_t Size;  // of the class's data (SwChannel::ClassData)
  void (*Init)(SwChannel* ch);
  void (*Destroy)(SwChannel* ch);
  void (*Free)(SwChannel* ch);
  void (*Detach)(SwChannel* ch);
  void (*Suspend)(SwChannel* ch);
  void (*Resume)(SwChannel* ch);
  void (*Allocate)(SwChannel* ch, void* channelInfo);
  void (*Reallocate)(SwChannel* ch, void* channelInfo);
  void (*Check)(SwChannel* ch, void* channelInfo);
  void (*MediaChanged)(SwChannel* ch, KerMess* m);
  KerMess* (*StateInd)(SwChannel* ch, uint32_t notifyBits);
  void (*AppendFields)(SwChannel* ch, KerMess** answer);
  void (*Message)(SwChannel* ch, KerMess* m);
  // The stream indication of a direction (SW_STREAM_UP 0, SW_STREAM_DN 1) for the owner, or null.
  KerMess* (*StreamInd)(SwChannel* ch, int32_t direction);
};

struct SwChannelSpec {
  KER_T_HANDLE Owner;
  CP_CR Cr;
  SwChannel* Related;
  const SwChannelClass* Class;
  SwContext* Context;
  SwPort* Port;
  const SW_S_CHANNEL_SELECT_INFO* Select;  // may be null
};

struct SwChannel {
  const SwChannelClass* Class;
  SwContext* Context;
  SwPort* Port;
  KerWatch OwnerWatch;
  bool Watching;
  KerHashEntry Link;           // channel table by id
  KerHashEntry SuspendedLink;  // suspended table by Cr while suspended
  SwCallLeg* Leg;
  int32_t Type;  // SW_E_CHANNEL_TYPE
  int32_t Id;
  SW_S_CHANNEL Own;
  int32_t RefCount;
  int32_t Busy;
  KER_T_HANDLE Owner;
  CP_CR Cr;
  uint32_t Flags;
  KerMess* Pending;
  uint64_t Created;          // KER_T_TIME_STAMP
  SwChannelMedia* Media[3];  // by MEDIA_E_TYPE (SwMedia.h)
  uint32_t StreamState[2];   // SW2_B_CHANNEL_STREAM_STATE_FLAGS by direction (SwMedia.h)
  void* ClassData;
  // The DTMF events of the media session, for the call-leg information (SwChannelDtmf.h).
  SW_S_MEDIA_SESSION_EVENT_INFO Events[32]{};
  uint32_t EventCount = 0;
};

struct SwCallLeg {
  KerHashEntry Link;  // call-leg table by Cr
  // Its own: the end of a leg with no channel left still reaches call processing.
  SwContext* Context;
  SwCpTrans* Trans;
  std::vector<SwChannel*> Channels;
  int32_t Tid;
  CP_CR Cr;
  uint32_t Flags;  // SW_CALL_LEG_DESTROYING, SW_CALL_LEG_ATTACHED
  char DestStation[33];
};
enum : uint32_t { SW_CALL_LEG_DESTROYING = 1, SW_CALL_LEG_ATTACHED = 2 };

struct SwCpTrans {
  std::vector<SwCallLeg*> Legs;
  KerHashEntry Link;  // transaction table by Tid
  SwContext* Context;
  int32_t Tid;
  int32_t RefCount;
};

// ---- tables (the switch thread's create and destroy) ----
void SwChannelsInit(SwContext* c);
void SwChannelsFree(SwContext* c);
// The class a port of type ENDPOINT chooses (the endpoint channels of later work, a fixture in tests);
// null refuses its allocations.
void SwChannelSetEndpointClass(const SwChannelClass* cls);
const SwChannelClass* SwChannelEndpointClass();
// The class an SDP port chooses (the SDP channels register theirs at start-up); null refuses.
void SwChannelSetSdpClass(const SwChannelClass* cls);
const SwChannelClass* SwChannelSdpClass();

// ---- channels ----
SwChannel* SwChannelCreate(const SwChannelSpec* spec);
SwChannel* SwChannelFind(SwContext* c, int32_t id);
void SwChannelDropOwner(SwChannel* ch);
void SwChannelRelease(SwChannel* ch);
void SwChannelSetPending(SwChannel* ch, KerMess* request);
// The completion check: with no media objects (they come with the media work) nothing fails.
void SwChannelComplete(SwChannel* ch);
KerMess* SwChannelIndCreate(SwChannel* ch, uint16_t id);
// An SW message of the type with CP_IE_CR = cr and SW_IE_OWN_CHANNEL, room for extra bytes more.
KerMess* SwChannelCrMsgCreate(SwChannel* ch, uint16_t id, CP_CR cr, uint32_t extra);
void SwChannelNotify(SwChannel* ch);
void SwChannelMediaError(SwChannel* ch);
void SwChannelMediaFree(SwChannel* ch);
void SwChannelFreeSelf(SwChannel* ch);
void SwChannelDetachSelf(SwChannel* ch);
void SwChannelAllocConf(SwChannel* ch, int32_t cause);
void SwChannelReallocConf(SwChannel* ch, int32_t cause);
void SwChannelCheckConf(SwChannel* ch, int32_t cause);
void SwChannelFreeConf(SwChannel* ch);
void SwChannelSuspendConf(SwChannel* ch);
void SwChannelResumeConf(SwChannel* ch, int32_t cause);
// The channels of a port that goes: the class's detach, the port cleared, the owner reference dropped.
void SwChannelsDetachPort(SwPort* port);
// The next channel id (never -1, never one in use); mixers take theirs from it too.
int32_t SwChannelNewId(SwContext* c);
// For tests of the id wrap: the next id the counter gives.
void SwChannelSetNextId(SwContext* c, int32_t next);

// ---- the switch's SW (48) and SW2_PRIVATE channel messages ----
// 1 when the message was a channel request this handles.
int SwChannelHandle(SwContext* c, KerMess* m);
void SwChannelPrivate(SwContext* c, KerMess* m);

// ---- call legs and CP transactions ----
SwCallLeg* SwCallLegFind(SwContext* c, CP_CR cr);
SwCpTrans* SwCpTransFind(SwContext* c, int32_t tid);
void SwCallLegAttachChannel(SwChannel* ch, CP_CR cr);
// Takes the channel out of its leg (its Cr -1); the leg goes when it has nothing left.
void SwCallLegDetachChannel(SwChannel* ch);
bool SwCallLegAttachToTrans(SwCallLeg* leg, SwCpTrans* trans);
void SwCallLegDestroy(SwCallLeg* leg);
void SwCpTransDestroy(SwCpTrans* trans);
// The channel of the type (0: any) on the other side of the call, or null.
SwChannel* SwChannelFindPeer(SwChannel* ch, int32_t type);
// SW_CONTROL CALL_INFO_REQ: the station number of CC_IE_DEST_INFO goes to the call leg of CP_IE_CR.
// Call control's destination record sits above the switch; the switch reads only its station
// number, at the record's offset.
enum : int32_t { SW_CC_IE_DEST_INFO = 1126 };
enum : uint32_t { SW_CC_DEST_INFO_STATION_NUMBER = 20, SW_CC_DEST_INFO_STATION_NUMBER_SIZE = 32 };
void SwCallInfo(SwContext* c, KerMess* m);
// A message of group CP (51).
void SwCpMessage(SwContext* c, KerMess* m);
