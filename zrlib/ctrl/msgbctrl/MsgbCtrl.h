// The message-bus control plane: the threads that turn configured channels into running bus channels.
//
// "MsgBCtrl" (service type MSGBCTRL) builds bridges: for each BRIDGE_CREATE_REQ of a requester's user
// endpoint it makes a control endpoint "MB-Ctrl[<user>]" that opens a TCP or TLS-filter link
// (listening or connecting) and, on every usable connection, a ZR_MSGB bus channel joined to it. The
// channel's notices reach the requester as MSGBCTRL messages and its answers go back to the channel.
// It becomes READY once the resource manager has resources of ZR_MSGB, NET_TCP and NET_TLS_FLT.
//
// "MsgBCtrl Mng" (service type MSGBCTRL_MNG) keeps the channels in step with the "MsgB" DB module:
// one user endpoint "MB-Usr[<id>]" and bridge per channel, restarted on a configuration change and
// ended on deletion; channel states and connection reports go back to the module one at a time per
// channel; it answers the channels' identity, permission and firmware questions, partly through the
// application's MsgbCtrlMngUserOps.
//
// "MsgBUsersCreator" waits for "MsgBCtrl" and ends.
//
// Calls: the kernel, the stream framework (clients, link entries, channel requests), the message-bus
// provider's request fields and the channel login tables of zrlib/sec/secitf.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/msgb/MsgbFw.h"
#include "zrlib/net/net/NetTypes.h"

// The record macros right before the definitions they expand.
#include "zrlib/core/kernel/KerDefRecords.inc"
#include "zrlib/ctrl/msgbctrl/types.def"

enum KER_MSGBCTRL_THREAD_TYPE : uint32_t {
#define KER_DEF_THREAD_TYPE(number, NAME) KER_THREAD_TYPE_##NAME = number,
#include "zrlib/ctrl/msgbctrl/types.def"
};
enum KER_MESS_ENUM_MSGBCTRL : uint16_t {
#define KER_DEF_MESS_ID(GROUP, number, NAME) KER_MESS_ENUM_##GROUP##_##NAME = number,
#include "zrlib/ctrl/msgbctrl/types.def"
};
enum KER_MSGBCTRL_IE_ID : int32_t {
#define KER_DEF_IE(number, NAME, CONTENTS) NAME = number,
#include "zrlib/ctrl/msgbctrl/types.def"
};
enum KER_MSGBCTRL_TRACE_ID : int32_t {
#define KER_DEF_TRACE_ID(number, NAME) KER_TRACE_ID_##NAME = number,
#include "zrlib/ctrl/msgbctrl/types.def"
};
static_assert(sizeof(CDRI3_S_ITERATE_DESC) == 12);
static_assert(sizeof(MSGBT_CHAN_CFG) == 20);
static_assert(sizeof(MSGBT_LL_TCPSRV_CFG) == 48);
static_assert(sizeof(MSGBT_LL_TCPCLN_CFG) == 40);

// Owner type of a channel's own objects (interface binds, private users).
constexpr int32_t kMsgbChanObjectType = 0x100000;

// ---- "MsgBCtrl" ----
// The element types the thread waits for, one bit per CDRI_E_TYPE.
struct MsgbCtrlInit {
  uint32_t Types[3];
};
// ZR_MSGB, NET_TCP and NET_TLS_FLT.
MsgbCtrlInit MsgbCtrlDefaultInit();
void MsgbCtrlThreadDesc(KerThreadDesc* desc);  // context, callbacks; the caller sets the init block
void MsgbUsersCreatorThreadDesc(KerThreadDesc* desc);

// The user endpoint of a bridge, as a requester creates it ("MB-Usr[<name>]"); it reports
// BRIDGE_CREATED and BRIDGE_DESTROYED to owner and passes BRIDGE_DESTROY_REQ on. It closes itself
// once BRIDGE_DESTROYED went out (the bridge is gone for good then).
KER_T_HANDLE MsgbBridgeUserCreate(const char* name, KER_T_HANDLE owner, uint32_t reference);

// ---- "MsgBCtrl Mng" ----
struct KER_MSGB_S_CORE_ACCESS_RIGHTS;
// The application's operations; an empty slot is skipped (see each for what counts then).
struct MsgbCtrlMngUserOps {
  void* (*Create)(void* userArg);
  void (*Destroy)(void* user);
  // 0 refuses the channel. request is the ZR_MSGB transport request being built (may be grown).
  int (*ChanConfig)(void* user, KerMess** request, void* config);
  void (*FwGetStorage)(void* user, KerMess** reply);
  void (*FwGetFiles)(void* user, KerMess* indication);
  void (*FwStored)(void* user, KerMess* indication);
  void (*RequiredPermissionsGet)(void* user, void* config, KerMess** reply);
  // Nonzero grants. Without this slot the peer is refused.
  int (*RequiredPermissionsCheck)(void* user, void* config, KerMess* indication, KER_MSGB_S_CORE_ACCESS_RIGHTS* rights);
  void (*PeerUnauthInfo)(void* user, KerMess* indication);
  void (*Message)(void* user, KerMess* m);
};

struct MsgbCtrlMngInit {
  uint32_t HasFwMng;
  void* UserArg;
  const MsgbCtrlMngUserOps* UserOps;
  const void* FwRxTable;
  const void* FwRxStartWriter;
  const void* FwTxTable;
  const void* FwTxStartReader;
};
void MsgbCtrlMngThreadDesc(KerThreadDesc* desc);
// A report the DB module has not confirmed within this time is sent again.
void MsgbCtrlMngSetReportTimeout(uint32_t ms);

// ---- firmware delivery ----
// The channel's VmFwTxStartReader: starts a reader thread "MsgbCdri File : <name> " for the file
// name at the storage of start->StorageEnv (its CDRI3_IE_ADDR, and CDRI3_IE_PATH as the folder in
// that storage); the thread's handle, 0 when it could not be made.
KER_T_HANDLE MsgbFileReaderStart(const MsgbFwReaderStart* start);

// "Fw Mng" (service type MSGBCTRL_FW_MNG): answers FW_GET_FILES_IND with the regular files of a
// firmware folder, read through the storage service's root storage (L4).
struct MsgbFwMngInit {
  char Folder[1024];  // absolute path
};
void MsgbFwMngThreadDesc(KerThreadDesc* desc);

// ---- the application's operations (until the application area provides its own) ----
const MsgbCtrlMngUserOps* MsgbAppOps();
