// The stream provider of element type ZR_MSGB: each opened transport holds one message-bus channel
// and is nothing but its byte pipe. Bytes the transport receives on its data path (from the TCP or
// TLS connection it is linked to) are fed to the channel; the channel's output leaves as data
// messages of at most 30720 bytes. The transport object is the channel thread: the channel's
// timers, wake-ups, wrapped messages and SYSTEM notices arrive there.
//
// The open request carries the channel configuration (CDRI3_IE_MSGB_CONFIG_CORE and
// CDRI3_IE_MSGB_CONFIG_OWNER, both required; thread types and the application identity optional);
// a request without a whole core configuration or without an owner is refused with CONFIG_NOT_SET.
// The authentication tables travel in the core configuration's VmTableAuthServer and
// VmTableAuthClient words (pointers within this process, 0 = none).
//
// Calls: the channel core, the stream framework's provider side and data path, kernel timers.
#pragma once

#include <cstdint>

#include "msgb/MsgbCoreChan.h"
#include "strm/Strm.h"

// A channel's running timers, by MSGB_MNG id.
struct MsgbPvdTimer {
  uint16_t Id;
  struct KerMessTimer* Timer;
};
enum : uint32_t { MSGB_PVD_TIMERS = 8, MSGB_PVD_CHUNK_MAX = 30720 };

// One opened transport (zeroed memory from the framework, freed at destroy).
struct MsgbPvdTrans {
  StrmPvdTransObj Base;
  MsgbCoreChan* Chan;  // none before Open and after Close
  MsgbPvdTimer Timers[MSGB_PVD_TIMERS];
  uint64_t RxBytes;
  uint64_t TxBytes;
};

// Adds the ZR_MSGB provider (one resource at the registry's address) to a provider registry; run on
// the registry's thread (the resource manager's start-up puts it into its own registry).
void MsgbPvdRegister(StrmRegistry* registry);
// The resource Open of ZR_MSGB (exposed for tests).
StrmPvdTrans* MsgbPvdOpen(StrmResource* resource, KerMess** request, uint32_t* resultId);
// The transport of a channel the provider runs; null for any other channel.
MsgbPvdTrans* MsgbPvdTransOf(MsgbCoreChan* chan);
// Adds the channel fields of a ZR_MSGB open request that StrmReqBuildMsgbChannel leaves out.
void MsgbPvdReqAddIdentity(KerMess** request, const char* identity);
void MsgbPvdReqAddThreadTypes(KerMess** request, const KER_MSGB_S_THREAD_TYPE_PAIR* pairs, uint32_t count);
