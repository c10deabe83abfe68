// The DB module "MsgB" (group MSGBDB) and the tables of the message-bus channels: the configuration
// (MSGBT_CHAN with its link rows MSGBT_LL_TCPSRV / MSGBT_LL_TCPCLN and the application row
// MSGBT_DRMK_APP) and the run-time state of each node (MSGBT_CHAN_INFO, MSGBT_CON_INFO with
// MSGBT_CON_INFO_TCP_PROPS). The module sends "MsgBCtrl Mng" every channel's configuration at its
// login and again on each change, and writes the manager's reports into the state tables.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "zrlib/bus/msgb/MsgbTypes.h"
#include "zrlib/bus/strm/StrmTypes.h"
#include "zrlib/db/db/DbEnums.h"
#include "zrlib/db/db/DbItfDesc.h"
#include "zrlib/db/db/DbItfTables.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/ctrl/msgbctrl/MsgbDb.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"

namespace {

using dbitf_desc::Col;

// The columns below keep the addresses of these defaults, not their values, so they must be
// objects that live as long as the tables. kPending is the default of both CFG_MAXPENDINGCLIENTS
// and CFG_ACCEPTRATE, so changing it moves both.
const int32_t kZero = 0, kTrue = 1, kMinusOne = -1, kPort = 6990, kPoll = 2500, kMaxClients = 16000,
              kPending = 300, kReconnect = 10000;
// A text column's default is given as the address of this pointer, one level deeper than the
// characters themselves. That is why CFG_REMOTEADDR names &kLocalhost and the constant is a
// pointer, not an array.
const char* const kLocalhost = "localhost";
// Used both as the mask when subscribing and as the filter in OnChanEvent, which tests the bit 4
// by itself to recognise a deletion.
constexpr uint32_t kChanged = 1 | 2 | 4;  // INSERT, UPDATE, DELETE

// The size is fixed at 4, so def must point to a four-byte value, also for a boolean column:
// CFG_ENABLE takes the int32_t kTrue. The pointer is stored, so a temporary must not be passed.
constexpr DbColumn Def(int32_t type, const char* name, uint32_t offset, const void* def) {
  return {type, name, offset, 4, def, nullptr, 0, DB_KIND_DEFAULT, -1};
}
// Marks a column that holds the id of another row. This alone creates no rule: the foreign key,
// where there is one, is listed separately with the table. CFG_TLS_POLICYID, for example, is a
// reference without a foreign key.
constexpr DbColumn Ref(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_REFERENCE);
}
// The state tables hold the rows of all nodes side by side. Statements on them therefore have to
// name the node, or one node would change the rows of another.
constexpr DbColumn Node(uint32_t offset) {
  return Col(DB_COL_INTEGER, "NODEID", offset, 4, DB_KIND_NODE);
}
// Takes the array by reference, so that the size comes from the array itself and a plain pointer
// does not compile. Adding a column or an index to a list thus needs no change in the table
// descriptions.
template <typename T, size_t N>
constexpr uint32_t Count(const T (&)[N]) {
  return uint32_t(N);
}

// ---- enumerations the columns store (kept in SQL_ENUMS; the item arrays hold the check states) ----
DbEnumItem g_llTypeItems[] = {DB_ENUM_ITEM(MSGB_E_LL_TYPE, NONE), DB_ENUM_ITEM(MSGB_E_LL_TYPE, TCPSRV),
                              DB_ENUM_ITEM(MSGB_E_LL_TYPE, TCPCLN)};
DbEnumItem g_tlsProtocolItems[] = {
    DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PROTOCOL, ANY),      DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PROTOCOL, SSL_V3),
    DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PROTOCOL, TLS_V1),   DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PROTOCOL, TLS_V1_1),
    DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PROTOCOL, TLS_V1_2), DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PROTOCOL, TLS_V1_3)};
DbEnumItem g_tlsPeerVerifyItems[] = {DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PEER_VERIFY, NONE),
                                     DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PEER_VERIFY, CHECK),
                                     DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_PEER_VERIFY, STRICT)};
DbEnumItem g_tlsPolicyItems[] = {DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY, BUILD_IN),
                                 DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY, CUSTOM),
                                 DB_ENUM_ITEM(CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY, OWNER)};
DbEnumItem g_chanTypeItems[] = {DB_ENUM_ITEM(DRMK_SRV_E_MSGB_CHAN_TYPE, SPEAKER),
                                DB_ENUM_ITEM(DRMK_SRV_E_MSGB_CHAN_TYPE, ADMIN)};
DbEnumItem g_chanStateItems[] = {
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, OFF),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, CREATING),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, ERROR_CFG_UNSUPPORTED),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, ERROR_CFG_BIND_ADDR),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, ERROR_CFG_CONNECT_ADDR),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, ERROR_LL_RESOURCE),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, LL_RESOURCE_ALLOC),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, READY),
    DB_ENUM_ITEM(MSGB_E_CHAN_DB_STATE, RETRY_TIMING)};
DbEnumItem g_conStateItems[] = {DB_ENUM_ITEM(MSGB_E_CON_DB_STATE, CREATING), DB_ENUM_ITEM(MSGB_E_CON_DB_STATE, CONNECTING),
                                DB_ENUM_ITEM(MSGB_E_CON_DB_STATE, CONNECTED), DB_ENUM_ITEM(MSGB_E_CON_DB_STATE, ERROR)};
const DbEnumDesc kLlType = {"MSGB_E_LL_TYPE", Count(g_llTypeItems), g_llTypeItems};
const DbEnumDesc kTlsProtocol = {"CDRI3_E_NET_TLS_FLT_PROTOCOL", Count(g_tlsProtocolItems), g_tlsProtocolItems};
const DbEnumDesc kTlsPeerVerify = {"CDRI3_E_NET_TLS_FLT_PEER_VERIFY", Count(g_tlsPeerVerifyItems),
                                   g_tlsPeerVerifyItems};
const DbEnumDesc kTlsPolicy = {"CDRI3_E_NET_TLS_FLT_IDENTIFY_POLICY", Count(g_tlsPolicyItems), g_tlsPolicyItems};
const DbEnumDesc kChanType = {"DRMK_SRV_E_MSGB_CHAN_TYPE", Count(g_chanTypeItems), g_chanTypeItems};
const DbEnumDesc kChanState = {"MSGB_E_CHAN_DB_STATE", Count(g_chanStateItems), g_chanStateItems};
const DbEnumDesc kConState = {"MSGB_E_CON_DB_STATE", Count(g_conStateItems), g_conStateItems};

// An enumeration is stored as its four-byte number with the item list attached. The default is the
// number 0 for each such column, so a new row starts with whichever item has that value.
constexpr DbColumn Enum(const char* name, uint32_t offset, const DbEnumDesc* e) {
  return {DB_COL_INTEGER, name, offset, 4, &kZero, e, 0, DB_KIND_DEFAULT, -1};
}

// ---- MSGBT_CHAN ----
const DbColumn kChanCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(MSGBT_CHAN_REC, Id), 4, DB_KIND_KEY, DB_COLUMN_F_GENERATED),
    Col(DB_COL_VARCHAR, "NAME", offsetof(MSGBT_CHAN_REC, Name), 255),
    Enum("CFG_LLTYPE", offsetof(MSGBT_CHAN_REC, Cfg.LLType), &kLlType),
    Def(DB_COL_INTEGER, "CFG_POLLTOUT", offsetof(MSGBT_CHAN_REC, Cfg.PollTout), &kPoll),
    Ref("CFG_OUTBOUNDUSERID", offsetof(MSGBT_CHAN_REC, Cfg.OutboundUserId)),
    Def(DB_COL_INTEGER, "CFG_FLAGS", offsetof(MSGBT_CHAN_REC, Cfg.Flags), &kZero),
    Def(DB_COL_BOOLEAN, "CFG_ENABLE", offsetof(MSGBT_CHAN_REC, Cfg.Enable), &kTrue),
};
// Keys and indexes point into the column array by position. A column inserted in the middle shifts
// the later ones, and the numbers here and in the lists below must then be adjusted, as the
// compiler will not notice.
const DbColumn* const kChanId[] = {&kChanCols[0]};
// Position 4 is CFG_OUTBOUNDUSERID, counting from ID as 0.
const DbColumn* const kChanOutbound[] = {&kChanCols[4]};
// Columns of other areas' tables the rules name (by name).
const DbColumn kOtherId = Col(DB_COL_INTEGER, "ID", 0, 4, DB_KIND_KEY);
// One ID column description serves the rules towards users, certificates, CA lists and active
// instances, because each of those is referred to by a column of this name.
const DbColumn* const kOtherIdCols[] = {&kOtherId};
const DbColumn kBindType = Col(DB_COL_INTEGER, "OBJECTTYPE", 0, 4);
const DbColumn kBindObject = Col(DB_COL_INTEGER, "OBJECTID", 0, 4);
const DbColumn* const kBindObjectCols[] = {&kBindObject};
const DbColumn kUserOwnerType = Col(DB_COL_INTEGER, "OWNER_TYPE", 0, 4);
const DbColumn kUserOwnerId = Col(DB_COL_INTEGER, "OWNER_ID", 0, 4);
const DbColumn* const kUserOwnerIdCols[] = {&kUserOwnerId};
const DbForeignKey kChanFks[] = {{1, kChanOutbound, &SEC_USER_CLIENTS, kOtherIdCols, 1}};
const DbIndex kChanIndexes[] = {{nullptr, "MSGBT_CHAN_CFG_OUTBOUNDUSERID", 1, kChanOutbound, nullptr, 0}};
// Bind addresses and users name their owner by a type and an id, which a plain foreign key cannot
// express. Each rule therefore adds the fixed type: for channel 7 it concerns the rows whose type
// is kMsgbChanObjectType and whose object or owner id is 7, and leaves alone a row with id 7 of
// another type.
const DbDeleteRule kChanDeletes[] = {
    {1, kChanId, &NET_INTERFACE_BIND, &kBindType, uint32_t(kMsgbChanObjectType), kBindObjectCols, 0},
    {1, kChanId, &SEC_USERS, &kUserOwnerType, uint32_t(kMsgbChanObjectType), kUserOwnerIdCols, 0}};

// ---- MSGBT_LL_TCPSRV ----
const DbColumn kSrvCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(MSGBT_LL_TCPSRV_REC, Id), 4, DB_KIND_KEY),
    Def(DB_COL_INTEGER, "CFG_PORT", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Port), &kPort),
    Def(DB_COL_INTEGER, "CFG_MAXCLIENTS", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.MaxClients), &kMaxClients),
    Def(DB_COL_INTEGER, "CFG_MAXPENDINGCLIENTS", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.MaxPendingClients), &kPending),
    Def(DB_COL_INTEGER, "CFG_ACCEPTRATE", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.AcceptRate), &kPending),
    Def(DB_COL_BOOLEAN, "CFG_TLS_ON", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_On), &kZero),
    Enum("CFG_TLS_MINPROTOCOL", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_MinProtocol), &kTlsProtocol),
    Enum("CFG_TLS_PEERVERIFY", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_PeerVerify), &kTlsPeerVerify),
    Ref("CFG_TLS_TRUSTEDCALISTID", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_TrustedCAListId)),
    Ref("CFG_TLS_CERTID", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_CertId)),
    Enum("CFG_TLS_POLICYTYPE", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_PolicyType), &kTlsPolicy),
    Ref("CFG_TLS_POLICYID", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_PolicyId)),
    Def(DB_COL_BOOLEAN, "CFG_TLS_HOSTTRUSTEDCAENABLE", offsetof(MSGBT_LL_TCPSRV_REC, Cfg.Tls_HostTrustedCAEnable),
        &kZero),
};
const DbColumn* const kSrvId[] = {&kSrvCols[0]};
const DbColumn* const kSrvCert[] = {&kSrvCols[9]};
const DbColumn* const kSrvCaList[] = {&kSrvCols[8]};
// The policy is named by type and id together (positions 10 and 11), since an id alone does not
// tell which kind of policy is meant. It has an index on the pair but no foreign key.
const DbColumn* const kSrvPolicy[] = {&kSrvCols[10], &kSrvCols[11]};
// The row's own ID is the foreign key to the channel, so a link row has the same number as its
// channel. SendChanConfig depends on this when it reads the link row with the channel's id, and
// OnChanEvent when it takes a link row's key for a channel id.
const DbForeignKey kSrvFks[] = {{1, kSrvId, &MSGBT_CHAN, kChanId, 0},
                                {1, kSrvCaList, &X509_TRUSTED_CA_LISTS, kOtherIdCols, 1},
                                {1, kSrvCert, &X509_CERTS, kOtherIdCols, 1}};
const DbIndex kSrvIndexes[] = {{nullptr, "MSGBT_LL_TCPSRV_CFG_TLS_CERTID", 1, kSrvCert, nullptr, 0},
                               {nullptr, "MSGBT_LL_TCPSRV_CFG_TLS_TRUSTEDCALISTID", 1, kSrvCaList, nullptr, 0},
                               {nullptr, "MSGBT_LL_TCPSRV_CFG_TLS_POLICY", 2, kSrvPolicy, nullptr, 0}};

// ---- MSGBT_LL_TCPCLN ----
const DbColumn kClnCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(MSGBT_LL_TCPCLN_REC, Id), 4, DB_KIND_KEY),
    {DB_COL_VARCHAR, "CFG_REMOTEADDR", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.RemoteAddr), 255, &kLocalhost, nullptr, 0,
     DB_KIND_DEFAULT, -1},
    Def(DB_COL_INTEGER, "CFG_REMOTEPORT", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.RemotePort), &kPort),
    Def(DB_COL_INTEGER, "CFG_RECONNECTTOUT", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.ReconnectTout), &kReconnect),
    Def(DB_COL_BOOLEAN, "CFG_TLS_ON", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.Tls_On), &kZero),
    Enum("CFG_TLS_MINPROTOCOL", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.Tls_MinProtocol), &kTlsProtocol),
    Enum("CFG_TLS_PEERVERIFY", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.Tls_PeerVerify), &kTlsPeerVerify),
    Ref("CFG_TLS_TRUSTEDCALISTID", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.Tls_TrustedCAListId)),
    Def(DB_COL_BOOLEAN, "CFG_TLS_HOSTTRUSTEDCAENABLE", offsetof(MSGBT_LL_TCPCLN_REC, Cfg.Tls_HostTrustedCAEnable),
        &kZero),
};
const DbColumn* const kClnId[] = {&kClnCols[0]};
// Position 7 is CFG_TLS_TRUSTEDCALISTID. The client columns have their own numbering, in which the
// same setting stands at another place than in the server's columns.
const DbColumn* const kClnCaList[] = {&kClnCols[7]};
const DbForeignKey kClnFks[] = {{1, kClnId, &MSGBT_CHAN, kChanId, 0},
                                {1, kClnCaList, &X509_TRUSTED_CA_LISTS, kOtherIdCols, 1}};
const DbIndex kClnIndexes[] = {{nullptr, "MSGBT_LL_TCPCLN_CFG_TLS_TRUSTEDCALISTID", 1, kClnCaList, nullptr, 0}};

// ---- MSGBT_DRMK_APP ----
const DbColumn kAppCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(MSGBT_DRMK_APP_REC, Id), 4, DB_KIND_KEY),
    Enum("CFG_TYPE", offsetof(MSGBT_DRMK_APP_REC, Cfg.Type), &kChanType),
};
const DbColumn* const kAppId[] = {&kAppCols[0]};
// As with the link rows, the application row shares the channel's ID, so AppAddChanConfig finds it
// without a search.
const DbForeignKey kAppFks[] = {{1, kAppId, &MSGBT_CHAN, kChanId, 0}};

// ---- MSGBT_CHAN_INFO ----
const DbColumn kInfoCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(MSGBT_CHAN_INFO_REC, Id), 4, DB_KIND_KEY),
    Node(offsetof(MSGBT_CHAN_INFO_REC, NodeId)),
    Enum("STATE", offsetof(MSGBT_CHAN_INFO_REC, State), &kChanState),
};
const DbColumn* const kInfoId[] = {&kInfoCols[0]};
const DbColumn* const kInfoNode[] = {&kInfoCols[1]};
// A state row belongs to a channel and to a running node, and refers to both.
const DbForeignKey kInfoFks[] = {{1, kInfoId, &MSGBT_CHAN, kChanId, 0},
                                 {1, kInfoNode, &DB_ITF_ACTIVE_INSTANCES, kOtherIdCols, 0}};
const DbIndex kInfoIndexes[] = {{nullptr, "MSGBT_CHAN_INFO_NODEID", 1, kInfoNode, nullptr, 0}};

// ---- MSGBT_CON_INFO ----
const DbColumn kConCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(MSGBT_CON_INFO_REC, Id), 4, DB_KIND_KEY, DB_COLUMN_F_GENERATED),
    Node(offsetof(MSGBT_CON_INFO_REC, NodeId)),
    Ref("CHANID", offsetof(MSGBT_CON_INFO_REC, ChanId)),
    Def(DB_COL_UINT32, "CONID", offsetof(MSGBT_CON_INFO_REC, ConId), &kZero),
    Enum("STATE", offsetof(MSGBT_CON_INFO_REC, State), &kConState),
    Def(DB_COL_UINT32, "HMSGB", offsetof(MSGBT_CON_INFO_REC, hMsgB), &kZero),
    Def(DB_COL_INTEGER, "PROPSTYPE", offsetof(MSGBT_CON_INFO_REC, PropsType), &kZero),
};
const DbColumn* const kConNode[] = {&kConCols[1]};
const DbColumn* const kConChan[] = {&kConCols[2]};
// CONID is the number the manager uses for a connection and is only looked up together with the
// node. ID, in the key list below, is the generated number that the address row refers to.
const DbColumn* const kConConNode[] = {&kConCols[3], &kConCols[1]};
const DbColumn* const kConKey[] = {&kConCols[0], &kConCols[1]};
const DbForeignKey kConFks[] = {{1, kConNode, &DB_ITF_ACTIVE_INSTANCES, kOtherIdCols, 0},
                                {1, kConChan, &MSGBT_CHAN, kChanId, 0}};
// ID is generated, so a second insert for the same connection can collide only on CONID with
// NODEID. This index covers that pair, on which the "on conflict do nothing" of the connection
// inserts depends; it is also the pair by which reports find their row.
const DbIndex kConIndexes[] = {{nullptr, "MSGBI_CON_INFO_CON_ID", 2, kConConNode, nullptr, 1},
                               {nullptr, "MSGBT_CON_INFO_NODEID", 1, kConNode, nullptr, 0},
                               {nullptr, "MSGBT_CON_INFO_CHANID", 1, kConChan, nullptr, 0}};

// ---- MSGBT_CON_INFO_TCP_PROPS ----
const DbColumn kPropsCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(MSGB_S_CON_INFO_TCP_PROPS, Id), 4, DB_KIND_KEY),
    Node(offsetof(MSGB_S_CON_INFO_TCP_PROPS, NodeId)),
    Col(DB_COL_VARCHAR, "SRCADDR", offsetof(MSGB_S_CON_INFO_TCP_PROPS, SrcAddr), 40),
    Def(DB_COL_INTEGER, "SRCPORT", offsetof(MSGB_S_CON_INFO_TCP_PROPS, SrcPort), &kZero),
    Col(DB_COL_VARCHAR, "DESTADDR", offsetof(MSGB_S_CON_INFO_TCP_PROPS, DestAddr), 40),
    Def(DB_COL_INTEGER, "DESTPORT", offsetof(MSGB_S_CON_INFO_TCP_PROPS, DestPort), &kZero),
};
const DbColumn* const kPropsNode[] = {&kPropsCols[1]};
const DbColumn* const kPropsKey[] = {&kPropsCols[0], &kPropsCols[1]};
// The second rule compares two columns, position by position: ID with ID and NODEID with NODEID.
// kPropsKey and kConKey must therefore keep the same order.
const DbForeignKey kPropsFks[] = {{1, kPropsNode, &DB_ITF_ACTIVE_INSTANCES, kOtherIdCols, 0},
                                  {2, kPropsKey, &MSGBT_CON_INFO, kConKey, 0}};
const DbIndex kPropsIndexes[] = {{nullptr, "MSGBT_CON_INFO_TCP_PROPS_NODEID", 1, kPropsNode, nullptr, 0},
                                 {nullptr, "MSGBT_CON_INFO_TCP_PROPS_KEY", 2, kPropsKey, nullptr, 0}};

// ---- queries ----
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kU32 = {nullptr, DB_KIND_VALUE, DB_COL_UINT32, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 64, 0, 0};
const DbCursorParam kIntInt[] = {kInt, kInt};
const DbCursorParam kIntIntInt[] = {kInt, kInt, kInt};
// Connection numbers and handles are unsigned columns while node and channel ids are signed, hence
// the separate lists.
const DbCursorParam kU32Int[] = {kU32, kInt};
const DbCursorParam kU32IntInt[] = {kU32, kInt, kInt};
const DbCursorParam kU32U32Int[] = {kU32, kU32, kInt};
// In the order of the update in StoreProps: source address and port, destination address and port,
// then ID and NODEID for the condition.
const DbCursorParam kPropsParams[] = {kText, kInt, kText, kInt, kInt, kInt};
// The count is 1, so this cursor takes the node id alone although the list it borrows has three
// entries.
const DbCursor kByNode = {"MSGBT_BY_NODE", &MSGBT_CHAN_INFO, nullptr, nullptr, 0, 1, kIntIntInt, {}};
const DbCursor kInfoState = {"MSGBT_CHAN_INFO_STATE", &MSGBT_CHAN_INFO, nullptr, nullptr, 0, 3, kIntIntInt, {}};
const DbCursor kInfoCreate = {"MSGBT_CHAN_INFO_CREATE", &MSGBT_CHAN_INFO, nullptr, nullptr, 0, 2, kIntInt, {}};
const DbCursor kConCreate = {"MSGBI_CON_INFO_CREATE", &MSGBT_CON_INFO, nullptr, nullptr, 0, 3, kU32IntInt, {}};
// Serves two updates, of STATE and of PROPSTYPE. Both number their parameters alike: $1 the
// connection, $2 the new value, $3 the node, although $2 comes first in the statement text.
const DbCursor kConUpdate = {"MSGBI_CON_INFO_STATE", &MSGBT_CON_INFO, nullptr, nullptr, 0, 3, kU32IntInt, {}};
// Separate from the cursor above because the handle written here is unsigned.
const DbCursor kConUpdateU32 = {"MSGBI_CON_INFO_HMSGB", &MSGBT_CON_INFO, nullptr, nullptr, 0, 3, kU32U32Int, {}};
const DbCursor kConById = {"MSGBI_CON_INFO_CON_ID", &MSGBT_CON_INFO, nullptr, nullptr, 0, 2, kU32Int, {}};
const DbCursor kPropsCreate = {"MSGBI_CON_INFO_TCP_PROPS_CREATE", &MSGBT_CON_INFO_TCP_PROPS, nullptr, nullptr, 0, 2,
                               kIntInt, {}};
const DbCursor kPropsUpdate = {"MSGBI_CON_INFO_TCP_PROPS_UPDATE", &MSGBT_CON_INFO_TCP_PROPS, nullptr, nullptr, 0, 6,
                               kPropsParams, {}};
// The layout in which AddBindAddresses reads the rows of NetDbGetBindIter. It has to match what
// that iterator delivers, since the rows arrive as untyped pointers and are simply cast.
struct BindRow {
  int32_t Id;
  char* IpAddr;
};

// ---- the module ----

struct MsgbDbModCtx {
  // May be null, and so may each function in it; the callers test both before a call.
  const MsgbDbAppHooks* Hooks;
  // The sender of the latest login message, and 0 before the first one. Every message to the
  // manager goes there, except the replies, which go to the sender of the request.
  KER_T_HANDLE Login;
  // With 0 no connection rows are written or cleared, but the manager's reports are still
  // acknowledged.
  uint32_t StoreConInfo;
  // Set by the one call of Subscribe that goes on to register; it stays 0 while the tables are
  // missing, so that a later call tries again.
  std::atomic<uint32_t> Subscribed;
};
void Subscribe(DbItf* itf, MsgbDbModCtx* c);

// Init receives nothing but the context memory, so the arguments of MsgbDbModuleDesc wait here
// until Init copies them into the context.
const MsgbDbAppHooks* g_hooks = nullptr;
uint32_t g_storeConInfo = 0;

// Takes over the message in either case: it is sent, or released when no manager has logged in
// yet. Nothing is lost by that, as the login reads every channel afresh.
void SendToManager(MsgbDbModCtx* c, KerMess* m) {
  if (c->Login)
    KerMessSend(m, c->Login);
  else
    KerMessRelease(m);
}

// Tells the manager not to run a channel. It is sent not only for a deleted row but also for a
// channel that is disabled, has no link type or has an unusable configuration, so the manager may
// get it for a channel it does not run.
void SendDeleted(MsgbDbModCtx* c, int32_t id) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_DELETED, 16);
  KerMessAddIe(&m, &id, MSGBDB_IE_CHAN_REF, 4);
  SendToManager(c, m);
}

// Appends one address element per bind row of the channel. The message and the enclosing element
// are passed by address so that the add calls can update them, and the caller must go on using
// those same variables.
void AddBindAddresses(DbItf* itf, KerMess** m, void** cfg, int32_t id) {
  int added = 0;
  DbItfIterator* it = NetDbGetBindIter(itf, kMsgbChanObjectType, id);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    const char* text = static_cast<BindRow*>(row)->IpAddr;
    NET_S_IP_ADDR a{};
    if (!text || !NetAddrFromText(&a, text, -1)) continue;
    KerMessAddChildIe(m, cfg, &a, MSGBDB_IE_IP_BIND_ADDRESS, sizeof a);
    ++added;
  }
  // The configuration carries at least one bind address: without one from the rows, a single IPv4
  // entry is added whose address stays zero, the usual form of "any interface".
  if (!added) {
    NET_S_IP_ADDR any{};
    any.Version = 4;
    KerMessAddChildIe(m, cfg, &any, MSGBDB_IE_IP_BIND_ADDRESS, sizeof any);
  }
}

// Brings the state table and the manager in line with one channel row. It builds the complete
// configuration, decides the state along the way, stores that state, and then sends either the
// configuration or a deletion. Since the whole configuration goes out each time, callers need not
// know what changed. atLogin only controls the warnings.
void SendChanConfig(DbItf* itf, MsgbDbModCtx* c, const MSGBT_CHAN_REC& row, bool atLogin) {
  int32_t id = row.Id;
  // The owner holds the message on the paths that end without sending it; only Release, at the
  // end, hands it over.
  DbMessOwner m(KerMessNew(KER_MESS_GROUP_MSGBDB, KER_MESS_ENUM_MSGBDB_CHAN_CFG_CHANGED, 272));
  KerMessAddIe(m.Slot(), &id, MSGBDB_IE_CHAN_REF, 4);
  // A disabled channel keeps this value: its link row is not read, and the manager is told to drop
  // it.
  int32_t state = MSGB_E_CHAN_DB_STATE_OFF;
  if (row.Cfg.Enable) {
    // An element without data of its own, which only encloses the parts added below.
    void* cfg = KerMessAddIe(m.Slot(), nullptr, MSGBDB_IE_CFG, 0);
    KerMessAddChildIe(m.Slot(), &cfg, &row.Cfg, MSGBDB_IE_MSGB_CFG, sizeof row.Cfg);
    // Stays false when the link row is missing and also when the link type is none of those
    // handled here; both end in the same error state below.
    bool found = false;
    if (row.Cfg.LLType == MSGB_E_LL_TYPE_TCPSRV) {
      if (auto* srv = static_cast<MSGBT_LL_TCPSRV_REC*>(ApiDbItfGetKey(itf, &MSGBT_LL_TCPSRV, uint64_t(id)))) {
        found = true;
        MSGBT_LL_TCPSRV_CFG s = srv->Cfg;
        KerMessAddChildIe(m.Slot(), &cfg, &s, MSGBDB_IE_TCPSRV_CFG, sizeof s);
        AddBindAddresses(itf, m.Slot(), &cfg, id);
        // Given only at login, so that later changes and reloads do not repeat it.
        if (atLogin && !s.Tls_On && !(row.Cfg.Flags & KER_MSGB_CHAN_DB_CFG_FLAGS_AUTH_PEER_REQ))
          KerLogText(1,
                     "MsgB: channel %d listens on port %d without TLS and without peer authentication; "
                     "any host that reaches the port joins the message bus\n",
                     id, s.Port);
      }
    } else if (row.Cfg.LLType == MSGB_E_LL_TYPE_TCPCLN) {
      if (auto* cln = static_cast<MSGBT_LL_TCPCLN_REC*>(ApiDbItfGetKey(itf, &MSGBT_LL_TCPCLN, uint64_t(id)))) {
        found = true;
        // The record holds the text's address as a number. The text is copied before
        // AddBindAddresses reads further rows, so it does not depend on how long this row stays in
        // memory.
        std::string remote = cln->Cfg.RemoteAddr ? reinterpret_cast<const char*>(uintptr_t(cln->Cfg.RemoteAddr)) : "";
        MSGBT_LL_TCPCLN_CFG s = cln->Cfg;
        // An address in this module's memory has no use in a message, so the number is cleared in
        // the copy and the text travels as an element of its own.
        s.RemoteAddr = 0;
        KerMessAddChildIe(m.Slot(), &cfg, &s, MSGBDB_IE_TCPCLN_CFG, sizeof s);
        AddBindAddresses(itf, m.Slot(), &cfg, id);
        KerMessAddChildStr(m.Slot(), &cfg, MSGBDB_IE_IP_REMOTE_ADDRESS, remote.c_str());
        // The table's default verifies nothing, and peers rely on that default: it stays, but an
        // operator hears of each such row, as of an open listener.
        if (atLogin && s.Tls_On && s.Tls_PeerVerify == CDRI3_E_NET_TLS_FLT_PEER_VERIFY_NONE)
          KerLogText(1,
                     "MsgB: channel %d connects to %s:%d over TLS without verifying the peer's certificate "
                     "(CFG_TLS_PEERVERIFY NONE); any host that answers there is taken for the peer\n",
                     id, remote.c_str(), s.RemotePort);
      }
    }
    // The order of the tests matters. No link type means OFF and is no error; a type without its
    // row is an error; only then is the application asked, which may add its own part or refuse. A
    // TCP server channel with its link row but without an application row thus gets
    // ERROR_CFG_UNSUPPORTED when the hook returns 0, and CREATING when no hook is set.
    if (row.Cfg.LLType == MSGB_E_LL_TYPE_NONE)
      state = MSGB_E_CHAN_DB_STATE_OFF;
    else if (!found)
      state = MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
    else if (c->Hooks && c->Hooks->AddChanConfig && !c->Hooks->AddChanConfig(itf, m.Slot(), &cfg, id))
      state = MSGB_E_CHAN_DB_STATE_ERROR_CFG_UNSUPPORTED;
    else
      state = MSGB_E_CHAN_DB_STATE_CREATING;
  }
  int32_t node = ApiDbItfNodeId(itf);
  // The insert makes sure there is a row for this node, and does nothing when there is one; the
  // update after it can then count on finding it.
  ApiDbItfCommand(itf, "insert into MSGBT_CHAN_INFO (ID,NODEID) values ($1,$2) on conflict do nothing", &kInfoCreate,
                  2, id, node);
  // Written before the manager hears of the channel, so that a state it reports in answer comes
  // after CREATING and is not overwritten by it.
  ApiDbItfCommand(itf, "update MSGBT_CHAN_INFO set STATE=$1 where ID=$2 and NODEID=$3", &kInfoState, 3, state, id,
                  node);
  // In any other state the message built above is given up and the manager gets a deletion, which
  // also stops a channel that ran with its former configuration.
  if (state == MSGB_E_CHAN_DB_STATE_CREATING) {
    SendToManager(c, m.Release());
  } else {
    SendDeleted(c, id);
  }
}

// Reads the channel as it is now, whatever the notice was about. If the row is gone nothing is
// sent; the deletion is reported by the channel table's own notice.
void SendChanById(DbItf* itf, MsgbDbModCtx* c, int32_t id) {
  if (auto* row = static_cast<MSGBT_CHAN_REC*>(ApiDbItfGetKey(itf, &MSGBT_CHAN, uint64_t(id))))
    SendChanConfig(itf, c, *row, false);
}

void OnLogin(DbItf* itf, MsgbDbModCtx* c, KerMess* m) {
  // Comes before the rows are read: a change made after the reading then brings a notice, where
  // the reverse order would leave a gap in which it went unseen.
  Subscribe(itf, c);
  // Has to be set before the loop, or SendToManager would release every configuration instead of
  // sending it.
  c->Login = m->SrcHandle;
  int32_t node = ApiDbItfNodeId(itf);
  // Clears what an earlier run of this node left behind; SendChanConfig makes a fresh row for each
  // channel. Rows of other nodes stay.
  ApiDbItfCommand(itf, "delete from MSGBT_CHAN_INFO where NODEID=$1", &kByNode, 1, node);
  DbItfIterator* it = ApiDbItfIteratorTable(itf, &MSGBT_CHAN);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    SendChanConfig(itf, c, *static_cast<MSGBT_CHAN_REC*>(row), true);
  // A manager that logs in starts without connections, so this node's rows from before are
  // dropped.
  if (c->StoreConInfo) ApiDbItfCommand(itf, "delete from MSGBT_CON_INFO where NODEID=$1", &kByNode, 1, node);
}

// Changes of the channel tables may have been missed (the change listener lost its server): every
// channel row is sent again, and a channel this node runs whose row is gone is deleted. The notices
// of the other channel tables need nothing more.
void OnChanReload(DbItf* itf, MsgbDbModCtx* c, const DbTable* table) {
  // Before a login there is nobody to tell, and the login itself sends everything.
  if (table != &MSGBT_CHAN || !c->Login) return;
  KerLogText(1,
             "MsgB: changes of the channel tables may have been missed; every channel's configuration is "
             "read again\n");
  // A deleted channel has no row left to be sent, so it is looked for through this node's state
  // rows.
  DbItfIterator* gone = ApiDbItfIteratorSql(itf, 0,
                                            "select * from MSGBT_CHAN_INFO where NODEID=$1 and ID not in "
                                            "(select ID from MSGBT_CHAN) order by ID",
                                            &kByNode, 1, ApiDbItfNodeId(itf));
  std::vector<int32_t> ids;
  for (void* row = gone ? ApiDbItfFirst(gone) : nullptr; row; row = ApiDbItfNext(gone))
    ids.push_back(static_cast<MSGBT_CHAN_INFO_REC*>(row)->Id);
  for (int32_t id : ids) SendDeleted(c, id);
  DbItfIterator* it = ApiDbItfIteratorTable(itf, &MSGBT_CHAN);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it))
    SendChanConfig(itf, c, *static_cast<MSGBT_CHAN_REC*>(row), false);
}

// Handles notices of the channel table, the link tables and the application table alike, because
// their keys are all channel ids.
void OnChanEvent(DbItf* itf, MsgbDbModCtx* c, KerMess* m) {
  const DbTable* table = DbNotifyTable(itf, m);
  if (!table || !KerMessFindIe(m, DBITF_IE_EVENT)) return;
  if (DbNotifyIsReload(m)) {
    OnChanReload(itf, c, table);
    return;
  }
  uint32_t event = DbNotifyEvent(m);
  if (!(event & kChanged)) return;
  // One notice may carry several keys, and each is handled by itself.
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    int32_t id = static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey;
    // Only a deletion in MSGBT_CHAN ends the channel directly. If event 4 comes from
    // MSGBT_LL_TCPSRV for key 7, channel 7 is read again: with the channel still there, the
    // missing link row leads to ERROR_CFG_UNSUPPORTED and a deletion message; with the channel
    // gone too, nothing is sent here.
    if (table == &MSGBT_CHAN && (event & 4))
      SendDeleted(c, id);
    else
      SendChanById(itf, c, id);
  }
}

// Gives the fallback when the element is missing or shorter than the four bytes to be read.
// Unsigned numbers also pass through here, and the caller's cast restores them: 4294967295 comes
// back as -1 and is 4294967295 again as uint32_t.
int32_t IntOf(KerMess* m, int32_t id, int32_t otherwise) {
  auto* v = static_cast<int32_t*>(KerMessFindIe(m, id));
  return v && KerIeHeader(v)->Len >= 4 ? *v : otherwise;
}

// Repeats the channel and connection references of the request, as far as it has them, so that the
// receiver can tell which request is answered. It goes to the sender of the request, not to the
// stored login.
void Reply(KerMess* m, uint16_t id) {
  KerMess* back = KerMessNew(KER_MESS_GROUP_MSGBDB, id, 32);
  if (void* chan = KerMessFindIe(m, MSGBDB_IE_CHAN_REF)) KerMessAddIeCopy(&back, chan);
  if (void* con = KerMessFindIe(m, MSGBDB_IE_CON_REF)) KerMessAddIeCopy(&back, con);
  KerMessSend(back, m->SrcHandle);
}

// The connection's row, made when missing; its Id, -1 when it cannot be had.
int32_t ConRow(DbItf* itf, uint32_t con, int32_t chan, int32_t node) {
  // The first pass looks for the row and inserts it if missing; the second reads it back, since
  // its ID is generated by the database.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* row = static_cast<MSGBT_CON_INFO_REC*>(
        ApiDbItfGetSql(itf, "select * from MSGBT_CON_INFO where CONID=$1 and NODEID=$2", &kConById, 2, con, node));
    if (row) return row->Id;
    // Ends after the second miss, and also when the report named no channel, as a row cannot be
    // made without one.
    if (attempt || chan < 0) break;
    ApiDbItfBegin(itf);
    // If the row has appeared in the meantime the insert does nothing, and the second pass finds
    // that row.
    ApiDbItfCommand(itf, "insert into MSGBT_CON_INFO (CONID,CHANID,NODEID) values ($1,$2,$3) on conflict do nothing",
                    &kConCreate, 3, con, chan, node);
    ApiDbItfEnd(itf, 2);
  }
  return -1;
}

// Stores the link properties of a connection. The type goes into the connection's row for every
// kind of link, the addresses into a row of their own only for TCP and TLS.
void StoreProps(DbItf* itf, KerMess* m, uint32_t con, int32_t chan, int32_t node) {
  void* env = KerMessFindIe(m, KER_MSGB_IE_LL_PROPS_ENV);
  auto* props = env ? static_cast<CDRI3_S_PROPS*>(KerIeFindChild(env, CDRI3_IE_PROPS)) : nullptr;
  if (!props) return;
  // The address row is keyed by the generated ID, not by CONID, so the connection's row must be
  // there first. A report of properties may thus create it.
  int32_t id = ConRow(itf, con, chan, node);
  if (id < 0) return;
  int32_t type = int32_t(props->Type);
  auto* tcp = static_cast<CDRI3_S_NET_TCP_PROPS*>(KerIeFindChild(env, CDRI3_IE_NET_TCP_PROPS));
  // Both conditions are needed: the type says which kind of link it is, and the address element
  // may be absent even then.
  if (tcp && (type == CDRI_E_TYPE_NET_TCP || type == CDRI_E_TYPE_NET_TLS_FLT)) {
    char src[NET_ADDR_TEXT_SIZE] = "", dst[NET_ADDR_TEXT_SIZE] = "";
    NetAddrToText(&tcp->SrcAddr.Ip, src, sizeof src);
    NetAddrToText(&tcp->DstAddr.Ip, dst, sizeof dst);
    ApiDbItfCommand(itf, "insert into MSGBT_CON_INFO_TCP_PROPS (ID,NODEID) values ($1,$2) on conflict do nothing",
                    &kPropsCreate, 2, id, node);
    ApiDbItfCommand(itf,
                    "update MSGBT_CON_INFO_TCP_PROPS set SRCADDR=$1,SRCPORT=$2,DESTADDR=$3,DESTPORT=$4 where ID=$5 "
                    "and NODEID=$6",
                    &kPropsUpdate, 6, src, int32_t(tcp->SrcAddr.Port), dst, int32_t(tcp->DstAddr.Port), id, node);
  }
  ApiDbItfCommand(itf, "update MSGBT_CON_INFO set PROPSTYPE=$2 where CONID=$1 and NODEID=$3", &kConUpdate, 3, con,
                  type, node);
}

// Writes one report about a connection into the state tables and acknowledges it. The
// acknowledgement stands outside the condition, so the manager gets one even when connection rows
// are not kept.
void OnConReport(DbItf* itf, MsgbDbModCtx* c, KerMess* m) {
  if (c->StoreConInfo) {
    int32_t node = ApiDbItfNodeId(itf);
    uint32_t con = uint32_t(IntOf(m, MSGBDB_IE_CON_REF, 0));
    // -1 marks a report without a channel, which ConRow checks before it inserts.
    int32_t chan = IntOf(m, MSGBDB_IE_CHAN_REF, -1);
    switch (m->Id) {
      case KER_MESS_ENUM_MSGBDB_CON_CREATE:
        // Insert and update are separate so that a repeated report also works: the existing row
        // stays and is set to CONNECTING again.
        ApiDbItfCommand(itf,
                        "insert into MSGBT_CON_INFO (CONID,CHANID,NODEID) values ($1,$2,$3) on conflict do nothing",
                        &kConCreate, 3, con, chan, node);
        ApiDbItfCommand(itf, "update MSGBT_CON_INFO set STATE=$2 where CONID=$1 and NODEID=$3", &kConUpdate, 3, con,
                        int32_t(MSGB_E_CON_DB_STATE_CONNECTING), node);
        break;
      case KER_MESS_ENUM_MSGBDB_CON_CONNECTED:
        // Records the bus handle only; the STATE column changes through the separate state report.
        ApiDbItfCommand(itf, "update MSGBT_CON_INFO set HMSGB=$2 where CONID=$1 and NODEID=$3", &kConUpdateU32, 3,
                        con, uint32_t(IntOf(m, KER_MSGB_IE_CHAN_HANDLE, 0)), node);
        break;
      case KER_MESS_ENUM_MSGBDB_CON_DELETE:
        ApiDbItfCommand(itf, "delete from MSGBT_CON_INFO where CONID=$1 and NODEID=$2", &kConById, 2, con, node);
        break;
      case KER_MESS_ENUM_MSGBDB_CON_STATE:
        ApiDbItfCommand(itf, "update MSGBT_CON_INFO set STATE=$2 where CONID=$1 and NODEID=$3", &kConUpdate, 3, con,
                        IntOf(m, MSGBDB_IE_CON_STATE, 0), node);
        break;
      case KER_MESS_ENUM_MSGBDB_CON_PROPS:
        StoreProps(itf, m, con, chan, node);
        break;
      default:
        break;
    }
  }
  Reply(m, KER_MESS_ENUM_MSGBDB_CON_MESS_ACK);
}

// The module's subscriptions, once the tables exist (at its start, else at the manager's login).
void Subscribe(DbItf* itf, MsgbDbModCtx* c) {
  // Without the channel table the flag is left alone, so that the call at the manager's login can
  // try again.
  if (c->Subscribed.load() || ApiDbItfTableExists(itf, &MSGBT_CHAN) != DBITF_E_RESULT_OK) return;
  // The exchange decides between callers that both passed the test above: only the one that gets 0
  // back subscribes, and no notice is registered twice.
  if (c->Subscribed.exchange(1)) return;
  // The link tables use the same message as the channel table, as OnChanEvent tells them apart by
  // the table in the notice.
  for (const DbTable* t : {&MSGBT_CHAN, &MSGBT_LL_TCPSRV, &MSGBT_LL_TCPCLN})
    ApiDbItfSubscribe(itf, t, kChanged, KER_MESS_ENUM_MSGBDB_EVENT_CHAN_CFG, nullptr);
  NetDbBindSubscribe(itf, kMsgbChanObjectType, KER_MESS_ENUM_MSGBDB_EVENT_CHAN_BIND);
  // Runs at most once per context and after the channel table is known to exist, which makes it
  // the place for the application's own subscriptions.
  if (c->Hooks && c->Hooks->Init) c->Hooks->Init(itf);
}

// Builds the context in the raw memory that is provided according to the size in kDesc. Login
// starts at 0, so nothing is sent until the manager reports.
void Init(DbItf* itf, void* context) {
  auto* c = new (context) MsgbDbModCtx{g_hooks, 0, g_storeConInfo, {0}};
  Subscribe(itf, c);
}

// Entry for every message of the module: logins and reports from the manager, and the change
// notices the module subscribed to. Messages of another group and unknown ids are ignored.
void Handler(DbItf* itf, void* context) {
  auto* c = static_cast<MsgbDbModCtx*>(context);
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_MSGBDB) return;
  // The channel manager is a thread of this process; nothing of this module answers the bus.
  if (ApiDbItfRequestIsRemote()) return;
  switch (m->Id) {
    case KER_MESS_ENUM_MSGBDB_CTRL_LOGIN:
      OnLogin(itf, c, m);
      break;
    case KER_MESS_ENUM_MSGBDB_EVENT_CHAN_CFG:
      OnChanEvent(itf, c, m);
      break;
    case KER_MESS_ENUM_MSGBDB_EVENT_CHAN_BIND:
      // The keys are channel ids here too, so a bind address that is added, changed or removed
      // leads to the channel's whole configuration being sent again.
      for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY))
        SendChanById(itf, c, static_cast<const DBITF_S_EVENT_KEY*>(ie)->PrimaryKey);
      break;
    case KER_MESS_ENUM_MSGBDB_EVENT_APP:
      if (c->Hooks && c->Hooks->AppEvent) c->Hooks->AppEvent(itf, m);
      break;
    case KER_MESS_ENUM_MSGBDB_CHAN_STATE: {
      int32_t node = ApiDbItfNodeId(itf);
      // An update only: a report about a channel whose state row is gone changes nothing, and does
      // not bring the row back.
      ApiDbItfCommand(itf, "update MSGBT_CHAN_INFO set STATE=$1 where ID=$2 and NODEID=$3", &kInfoState, 3,
                      IntOf(m, MSGBDB_IE_CHAN_STATE, 0), IntOf(m, MSGBDB_IE_CHAN_REF, -1), node);
      // The confirmation is a copy under another id, so the manager gets back the same elements it
      // sent.
      KerMess* back = KerMessCopy(m);
      back->Id = KER_MESS_ENUM_MSGBDB_CHAN_STATE_CONF;
      KerMessSend(back, m->SrcHandle);
      break;
    }
    case KER_MESS_ENUM_MSGBDB_CON_CREATE:
    case KER_MESS_ENUM_MSGBDB_CON_CONNECTED:
    case KER_MESS_ENUM_MSGBDB_CON_DELETE:
    case KER_MESS_ENUM_MSGBDB_CON_STATE:
    case KER_MESS_ENUM_MSGBDB_CON_PROPS:
      OnConReport(itf, c, m);
      break;
    default:
      break;
  }
}

// One request at a time: two workers reading a channel's rows for two notifications could post the
// older configuration last, and the manager would run it.
const DbModDesc kDesc{KER_MESS_GROUP_MSGBDB, "MsgB", Handler, sizeof(MsgbDbModCtx), Init, nullptr, nullptr, 0, 0};

// ---- the application's hooks ----

void AppInit(DbItf* itf) {
  // Uses the message of the channel tables on purpose: the notice then runs through OnChanEvent,
  // and the channel is sent again with its new application part without an event function here.
  ApiDbItfSubscribe(itf, &MSGBT_DRMK_APP, kChanged, KER_MESS_ENUM_MSGBDB_EVENT_CHAN_CFG, nullptr);
}

// Adds the application's part to a channel's configuration. The return value 0, for a channel
// without an application row, makes SendChanConfig store ERROR_CFG_UNSUPPORTED, so with these
// hooks both rows must exist before the channel runs.
int AppAddChanConfig(DbItf* itf, KerMess** m, void** cfg, int32_t id) {
  auto* row = static_cast<MSGBT_DRMK_APP_REC*>(ApiDbItfGetKey(itf, &MSGBT_DRMK_APP, uint64_t(id)));
  if (!row) return 0;
  DRMK_S_MSGB_CHAN_CFG info = row->Cfg;
  KerMessAddChildIe(m, cfg, &info, IE_DRUMLT_MSGB_CHAN_INFO, sizeof info);
  return 1;
}

// The middle entry is the event function, left out because AppInit subscribes with the channel
// tables' message.
const MsgbDbAppHooks kAppHooks{AppInit, nullptr, AppAddChanConfig};

}  // namespace

// The rules above already refer to this table although it is defined only here. They take just its
// address, so the order of definition does not matter.
const DbTable MSGBT_CHAN = {"MSGBT_CHAN", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(MSGBT_CHAN_REC), &kChanCols[0],
                            nullptr, nullptr, nullptr, 0, nullptr, Count(kChanCols), kChanCols, Count(kChanFks),
                            kChanFks, Count(kChanIndexes), kChanIndexes, Count(kChanDeletes), kChanDeletes, {}};
const DbTable MSGBT_LL_TCPSRV = {"MSGBT_LL_TCPSRV", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(MSGBT_LL_TCPSRV_REC),
                                 &kSrvCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kSrvCols), kSrvCols,
                                 Count(kSrvFks), kSrvFks, Count(kSrvIndexes), kSrvIndexes, 0, nullptr, {}};
const DbTable MSGBT_LL_TCPCLN = {"MSGBT_LL_TCPCLN", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(MSGBT_LL_TCPCLN_REC),
                                 &kClnCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kClnCols), kClnCols,
                                 Count(kClnFks), kClnFks, Count(kClnIndexes), kClnIndexes, 0, nullptr, {}};
const DbTable MSGBT_DRMK_APP = {"MSGBT_DRMK_APP", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(MSGBT_DRMK_APP_REC),
                                &kAppCols[0], nullptr, nullptr, nullptr, 0, nullptr, Count(kAppCols), kAppCols,
                                Count(kAppFks), kAppFks, 0, nullptr, 0, nullptr, {}};
// The state tables also name their node column, which the configuration tables leave null since
// their rows hold for all nodes.
const DbTable MSGBT_CHAN_INFO = {"MSGBT_CHAN_INFO", DB_TABLE_F_SUBSCRIBABLE, 0, 0, sizeof(MSGBT_CHAN_INFO_REC),
                                 &kInfoCols[0], nullptr, &kInfoCols[1], nullptr, 0, nullptr, Count(kInfoCols),
                                 kInfoCols, Count(kInfoFks), kInfoFks, Count(kInfoIndexes), kInfoIndexes, 0, nullptr,
                                 {}};
const DbTable MSGBT_CON_INFO = {"MSGBT_CON_INFO", 0, 0, 0, sizeof(MSGBT_CON_INFO_REC), &kConCols[0], nullptr,
                                &kConCols[1], nullptr, 0, nullptr, Count(kConCols), kConCols, Count(kConFks), kConFks,
                                Count(kConIndexes), kConIndexes, 0, nullptr, {}};
const DbTable MSGBT_CON_INFO_TCP_PROPS = {"MSGBT_CON_INFO_TCP_PROPS", 0, 0, 0, sizeof(MSGB_S_CON_INFO_TCP_PROPS),
                                          &kPropsCols[0], nullptr, &kPropsCols[1], nullptr, 0, nullptr,
                                          Count(kPropsCols), kPropsCols, Count(kPropsFks), kPropsFks,
                                          Count(kPropsIndexes), kPropsIndexes, 0, nullptr, {}};

// The list ends with a null pointer and has no count. Tables stand after those of this list they
// refer to: MSGBT_CHAN before its link rows, MSGBT_CON_INFO before its address rows. A new table
// should keep to that.
const DbTable* const* MsgbDbTables() {
  static const DbTable* const kTables[] = {&MSGBT_CHAN,      &MSGBT_LL_TCPSRV, &MSGBT_LL_TCPCLN,
                                           &MSGBT_DRMK_APP,  &MSGBT_CHAN_INFO, &MSGBT_CON_INFO,
                                           &MSGBT_CON_INFO_TCP_PROPS, nullptr};
  return kTables;
}

// Must be called before the module is started, because Init copies the arguments; a later call has
// no effect on a context already made. The hooks are kept as a pointer and have to outlive the
// module.
const DbModDesc* MsgbDbModuleDesc(const MsgbDbAppHooks* hooks, uint32_t storeConInfo) {
  g_hooks = hooks;
  g_storeConInfo = storeConInfo;
  return &kDesc;
}

// Meant as the first argument of MsgbDbModuleDesc; the object is static, so the pointer stays
// valid.
const MsgbDbAppHooks* MsgbAppDbHooks() {
  return &kAppHooks;
}
