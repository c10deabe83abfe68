// The DB module "MsgB" (group MSGBDB, 18) and the tables of the message-bus channels.
//
// Configuration, the same on every node: MSGBT_CHAN (one row per channel), its link row in
// MSGBT_LL_TCPSRV or MSGBT_LL_TCPCLN and its application row MSGBT_DRMK_APP. State, per node:
// MSGBT_CHAN_INFO (a channel's MSGB_E_CHAN_DB_STATE), MSGBT_CON_INFO and MSGBT_CON_INFO_TCP_PROPS
// (live connections, kept only when StoreConInfo is on).
//
// The module sends "MsgBCtrl Mng" (which logs in with CTRL_LOGIN) every channel's configuration as
// CHAN_CFG_CHANGED {CHAN_REF, CFG container}, or CHAN_DELETED when the channel cannot run, again on
// every change of the rows or of the channel's interface binding, and writes the manager's CHAN_STATE
// and connection reports, answering each (CHAN_STATE_CONF, CON_MESS_ACK).
//
// Calls: the client API and subscriptions of zrlib/db/db, the interface bind look-up of zrlib/net/netdb, the
// address texts of zrlib/net/net.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/ctrl/msgbctrl/MsgbCtrl.h"

struct MSGBT_CHAN_REC {
  int32_t Id;
  char* Name;
  MSGBT_CHAN_CFG Cfg;
};
struct MSGBT_LL_TCPSRV_REC {
  int32_t Id;
  MSGBT_LL_TCPSRV_CFG Cfg;
};
struct MSGBT_LL_TCPCLN_REC {
  int32_t Id;
  MSGBT_LL_TCPCLN_CFG Cfg;  // Cfg.RemoteAddr holds the text pointer of a read row
};
struct MSGBT_DRMK_APP_REC {
  int32_t Id;
  DRMK_S_MSGB_CHAN_CFG Cfg;
};
struct MSGBT_CHAN_INFO_REC {
  int32_t Id, NodeId, State;
};
struct MSGBT_CON_INFO_REC {
  int32_t Id, NodeId, ChanId;
  uint32_t ConId;
  int32_t State;
  uint32_t hMsgB;
  int32_t PropsType;
};
struct MSGB_S_CON_INFO_TCP_PROPS {
  int32_t Id, NodeId;
  char* SrcAddr;
  int32_t SrcPort;
  char* DestAddr;
  int32_t DestPort;
};
static_assert(sizeof(MSGBT_CHAN_REC) == 40);
static_assert(sizeof(MSGBT_LL_TCPSRV_REC) == 52);
static_assert(sizeof(MSGBT_LL_TCPCLN_REC) == 48);
static_assert(sizeof(MSGBT_CON_INFO_REC) == 28);
static_assert(sizeof(MSGB_S_CON_INFO_TCP_PROPS) == 40);

extern const DbTable MSGBT_CHAN;
extern const DbTable MSGBT_LL_TCPSRV;
extern const DbTable MSGBT_LL_TCPCLN;
extern const DbTable MSGBT_DRMK_APP;
extern const DbTable MSGBT_CHAN_INFO;
extern const DbTable MSGBT_CON_INFO;
extern const DbTable MSGBT_CON_INFO_TCP_PROPS;

// The application's hooks, each optional. AddChanConfig may append fields to the configuration
// container (cfg) of the message in *m; nonzero accepts the channel.
struct MsgbDbAppHooks {
  void (*Init)(DbItf* itf);
  void (*AppEvent)(DbItf* itf, KerMess* m);
  int (*AddChanConfig)(DbItf* itf, KerMess** m, void** cfg, int32_t chanId);
};

// The module's tables, null-terminated, for the application's catalog list.
const DbTable* const* MsgbDbTables();
// The module's descriptor; the hooks (may be null) and StoreConInfo are kept for its Init.
const DbModDesc* MsgbDbModuleDesc(const MsgbDbAppHooks* hooks, uint32_t storeConInfo);
// The application's hooks: subscribe MSGBT_DRMK_APP; a channel needs its MSGBT_DRMK_APP row, whose
// role goes into the configuration as IE_DRUMLT_MSGB_CHAN_INFO.
const MsgbDbAppHooks* MsgbAppDbHooks();
