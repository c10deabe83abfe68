// The SIP Stack DB service: the DB module {77, "SIP Stack", parallel} of the DBItf thread that gives
// the SIP threads (SIP-Ps, SIP-Net) their ports, port configurations and users, and turns changes of
// the SIP stack's tables into SIP_STACK messages for the threads that own the affected ports; and
// the tables it keeps (SIP_STACK_CFG, SIP_STACK_USERS, SIP_STACK_DOMAIN_ALIASES,
// SIP_STACK_REMOTE_SERVERS, SIP_STACK_REGISTRAR, SIP_STACK_REGISTRAR_SSL_CON) with their triggers.
//
// The SIP threads never touch the database: they log in (DB_MODULE_LOGIN with
// IE_SIP_STACK_MODULE_TYPE), are assigned every SIP port (DB_VADDR_ASSIGN_IND of the port stack)
// and ask by message. Every answer and indication is sent inside the request's transaction, so the
// DB layer holds it until the commit.
//
// Usage (the program's DB module registration, before the layer starts):
//   catalog->Tables = ... SipDbTables() ...;
//   SipDbRegister(itf);
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/sip/db/SipDbTypes.h"

// The object type that owns a SIP user's security user and the SIP ports' network bindings.
constexpr int32_t kSipDbObjectType = 0x110000;
// The stack id of SIP ports in PS_VIRT_ADDR.
constexpr int32_t kSipDbStackId = 13;

// Event bits the tables' triggers raise.
enum : uint32_t {
  SIP_DB_EVENT_USER_AOR = 0x100,      // an AOR user's identity changed, or the user was deleted
  SIP_DB_EVENT_USER_ACCOUNT = 0x200,  // an ACCOUNT user was inserted, updated or deleted
  SIP_DB_EVENT_REG_LIVE = 0x400,      // a registration became live, or a live one moved its contact
  SIP_DB_EVENT_REG_ENDED = 0x800,     // a registration ended (or a dead row changed)
  SIP_DB_EVENT_REG_SESSION = 0x1000,  // a live registration changed CallId, UA_Type or UA_Mac
};

// ---- row records (references hold -1 for NULL; texts are null when NULL) ----
struct SIP_STACK_CFG_S {
  int32_t Port, Type, AuthRequired, RealmId, DigestMD5, DigestSHA256, Secure_Mode;
  char* LocalDomainName;
  int32_t Dscp;
  int32_t Udp_Enable, Udp_PublicAddrMode, Udp_Port, Udp_CloseDelay;
  int32_t Tcp_Enable, Tcp_PublicAddrMode, Tcp_Port, Tcp_CloseDelay;
  int32_t Tls_Enable, Tls_PublicAddrMode, Tls_Port, Tls_CloseDelay, Tls_MinProtocol, Tls_SecurityLevel,
      Tls_PeerVerify, Tls_TrustedCAListId, Tls_CertId, Tls_PolicyType, Tls_PolicyId;
  int32_t Registrar_Enable, Registrar_MaxExpiry, Registrar_MinExpiry, Registrar_TcpPersistent,
      Registrar_TlsPersistent;
  char* Stun_Srv_Adr;
  int32_t Stun_Srv_Port, Stun_ResponseEnable, TransT1, TransT2, TransT4, Alerting_Tout, Active_Tout,
      Sdp_GiveOffer, Sdp_SrtpMode, FakeAlerting_Enable, FakeAlerting_Tout, Subs_Expires, ForceDisplayName,
      KeepAlive_Mode, KeepAlive_Tout, IpFilterEnable, IpFilterThreshold, IpFilterPortTout, IpFilterSecCtxTout,
      IpFilterRelaxTout, IpFilterStartTout;
};
struct SIP_STACK_USERS_S {
  int32_t Id;
  char* Descr;
  int32_t Type, Port;
  char* UserInfo;
  int32_t Registrar_TcpPersistent, Registrar_TlsPersistent;
  char* AccountName;
  int32_t Account_Default, ProxySrv_Id, ProxySrv_Scheme, ProxySrv_Transport, RegistrarSrv_Id,
      RegistrarSrv_Scheme, RegistrarSrv_Transport, Registration_Enable, Registration_Expiry,
      Registration_RetryTout, IdentifyByCP, SecClientId, Secure_Mode, DisconnectTone, Alerting_Tout,
      Active_Tout, Sdp_SrtpMode, Sdp_GiveOffer, FakeAlerting_Enable, FakeAlerting_Tout, Ping_Disable,
      ForceDisplayName, KeepAlive_Mode, KeepAlive_Tout, Disabled;
};
struct SIP_STACK_DOMAIN_ALIASES_S {
  int32_t Id, Port;
  char* DomainName;
  int32_t RealmId;
};
struct SIP_STACK_REMOTE_SERVERS_S {
  int32_t Id;
  char* Name;
  char* S_pAdr;
  int32_t S_Pars_Udp_Port, S_Pars_Tcp_Port, S_Pars_Tls_Port, S_Pars_Sips_Supported;
};
struct SIP_STACK_REGISTRAR_S {
  int64_t Id;
  int32_t UserId, BalancerId, Port;
  int64_t ValidTo;
  int32_t Uri_Scheme;
  char* Uri_IpAddr;
  int32_t Uri_Port, Uri_Transport;
  char* Uri_HostName;
  char* Uri_UserInfo;
  int32_t Link_Transport;
  char* Link_IpAddr;
  int32_t Link_Port;
  char* Remote_HostName;
  char* CallId;
  int32_t UA_Type;
  char* UA_Name;
  char* UA_Mac;
};
struct SIP_STACK_TERM_TYPES_S {
  int32_t Id, StackId;
  char* Regex;
  int32_t RegexError, Rev_Major, Rev_Minor, Rev_Patch, Pars_MacFromUrn, Pars_FakeAlerting,
      Pars_Progress_AV_FullOnly, Pars_AVPF_Supported, Pars_AVPF_Exclusive, Pars_SYMM_SEND_Exclusive,
      Pars_DigestSha256, Pars_AppUaType;
};
struct SIP_STACK_TERM_TYPES_CACHE_S {
  int32_t Id, TermId;
  char* UserAgent;
};
struct SIP_STACK_REGISTRAR_SSL_CON_S {
  int64_t Id;
  int32_t NodeId, ConId;
};
struct SIP_STACK_NETITF_ACCOUNT_STATE_S {
  int32_t Id, NodeId, StateCounter, State, Error;
  char* Reg_Status;
  char* KeepAlive_Status;
};
struct SIP_STACK_ATTACK_LOG_S {
  int32_t Id, NodeId, SipPortId;
  char* SourceIp;
  char* SourcePacket;
  int64_t Start, Stop;
};
struct SIP_STACK_NETITF_STATE_S {
  int32_t Port, NodeId, State, StateCounter;
};
struct SIP_STACK_NETITF_ERROR_S {
  int32_t Id, NodeId, Port, Error;
};
struct SIP_STACK_OBJECT_MONITOR_S {
  int32_t Id, NodeId, Type, hTrans, hDlg, CR;
  int64_t Created;
  int32_t Invalid;
};
struct SIP_STACK_OBJECT_MONITOR_DELETE_S {
  int32_t Id;
  int64_t LastDelete;
};
struct SIP_STACK_REGISTRAR_STATS_S {
  int32_t Port, NodeId, AllCnt, UdpCnt, TcpCnt, TlsCnt, LastRegistered, LastUnregistered, LastReqCnt;
};

extern const DbTable SIP_STACK_CFG;
extern const DbTable SIP_STACK_USERS;
extern const DbTable SIP_STACK_DOMAIN_ALIASES;
extern const DbTable SIP_STACK_REMOTE_SERVERS;
extern const DbTable SIP_STACK_REGISTRAR;
extern const DbTable SIP_STACK_REGISTRAR_SSL_CON;
extern const DbTable SIP_STACK_REGISTRAR_STATS;
extern const DbTable SIP_STACK_NETITF_ACCOUNT_STATE;
extern const DbTable SIP_STACK_ATTACK_LOG;
extern const DbTable SIP_STACK_NETITF_STATE;
extern const DbTable SIP_STACK_NETITF_ERROR;
extern const DbTable SIP_STACK_OBJECT_MONITOR;
extern const DbTable SIP_STACK_OBJECT_MONITOR_DELETE;
extern const DbTable SIP_STACK_TERM_TYPES;
extern const DbTable SIP_STACK_TERM_TYPES_CACHE;

// The module's tables, null-terminated, in creation order (after the port stack's, the security
// tables and the certificate tables they refer to by value).
const DbTable* const* SipDbTables();

const DbModDesc* SipDbModuleDesc();
// Registers the module with the DB layer (state REGISTER_MODULES).
int32_t SipDbRegister(DbItf* itf);

// Creates the security user of a SIP user (on a DB worker, inside the caller's transaction): a
// SEC_USERS row {login, owner 0x110000, the user's Id}, a digest-hash row for the port's realm and
// for the realm of each of the port's domain aliases, and, with a password, the hashes of every
// realm. DBITF_E_RESULT: OK, NO_SUCH_KEY when the user or its port's configuration is missing, or
// the first failing step's result; *secUserId the new user's Id, -1 when none.
int32_t SipDbUserCreateSecUser(DbItf* itf, int32_t userId, const char* login, const char* password,
                               int32_t* secUserId);

// A peer's user-agent text as the cache keeps it: valid UTF-8 (a byte that starts no valid sequence
// becomes U+FFFD), cut to at most 255 bytes without splitting a character. out needs 1024 bytes;
// returns the length.
uint32_t SipDbUserAgentClean(const char* text, char* out, uint32_t size);

// The configuration a port's owners get (PS_PORT DB_STACK_CONFIG_IND with IE_PS_VIRT_ADDR and the
// IE_SIP_STACK_CFG container; an empty container when the port has no SIP_STACK_CFG row), on a DB
// worker. force adds IE_SIP_STACK_CFG_FORCE.
KerMess* SipDbPortConfig(DbItf* itf, int32_t port, int force);

// The registrar's requests (run by the module): a registration written, refreshed or ended
// (DB_REGISTRAR_SET_USER_REQ, always answered with DB_REGISTRAR_SET_USER_CONF), and the live
// registrations of a port read back as DB_REGISTRAR_RECORDS (DB_REGISTRAR_GET_ALL).
void SipDbRegistrarSetUser(DbItf* itf, KerMess* m);
void SipDbRegistrarGetAll(DbItf* itf, KerMess* m);
// A registrar port's statistics (DB_REGISTRAR_STATS): one row per port and node, replaced.
void SipDbRegistrarStats(DbItf* itf, KerMess* m);
// An account's state (DB_ACCOUNT_STATE) and its keep-alive answer (DB_ACCOUNT_OPT_STATE): one row per
// account and node, changed only by a state counter not older than the stored one.
void SipDbAccountState(DbItf* itf, KerMess* m);
void SipDbAccountOptState(DbItf* itf, KerMess* m);
// Attacks (DB_PORT_ATTACK_DETECTED): in one transaction, for a port with a SIP_STACK_CFG row, an IP
// filter rule for the source per enabled transport and a SIP_STACK_ATTACK_LOG row holding the
// offending message (cut to SipDbAttackPacketMax bytes); always answered DB_PORT_ATTACK_BLOCKED with
// the ids (-1 for what was not made). DB_PORT_ATTACK_STOPPED deletes the rules and stamps Stop.
constexpr uint32_t SipDbAttackPacketMax = 2047;
void SipDbAttackDetected(DbItf* itf, KerMess* m);
void SipDbAttackStopped(DbItf* itf, KerMess* m);
// A port's state (DB_PORT_NETITF_STATE): DELETE removes this node's row; any other state, for a port
// with a SIP_STACK_CFG row (locked), is stored where the state counter is not older than the stored
// one, with an error row for ERROR and none for the other states.
void SipDbPortState(DbItf* itf, KerMess* m);
// An object that outlived its monitor time (DB_OBJ_MON_CREATE): one SIP_STACK_OBJECT_MONITOR row.
void SipDbObjMonCreate(DbItf* itf, KerMess* m);
// At the service's start: the attacks of the last run are over (Stop before 1970 becomes now).
void SipDbAttackCloseOpen(DbItf* itf);
