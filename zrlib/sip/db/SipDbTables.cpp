// The SIP stack's tables: columns, defaults, keys, indexes and trigger bodies.
// The table descriptors name only the members they set; the others start empty (zero).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <cstddef>

#include "zrlib/db/db/DbGen.h"
#include "zrlib/sip/db/SipDb.h"

namespace {

// The helpers below build their entries through this one, so a change in the layout of DbColumn is
// made here. The default is kept as a pointer, so it has to point to a constant that lives as long
// as the table.
constexpr DbColumn Col(int32_t type, const char* name, uint32_t offset, uint32_t size,
                       int32_t kind = DB_KIND_VALUE, const void* def = nullptr, uint8_t flags = 0) {
  return {type, name, offset, size, def, nullptr, flags, kind, -1};
}
// A 4-byte key that the database fills in. Keys supplied by the writer, such as PORT of the
// configuration, use Col with DB_KIND_KEY and no generated flag.
constexpr DbColumn Serial(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED);
}
// The default is given by address: writing the number itself would not compile, and a local
// variable would not live long enough.
constexpr DbColumn Int(const char* name, uint32_t offset, const int32_t* def) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_DEFAULT, def);
}
// Only marks the column as a reference and does not say to which table. A real constraint has to
// be declared separately, as kRgFks does for the registrar's user.
constexpr DbColumn Ref(const char* name, uint32_t offset) {
  return Col(DB_COL_INTEGER, name, offset, 4, DB_KIND_REFERENCE);
}
// Booleans take 4 bytes in a record, so their defaults are 32-bit integers as well.
const int32_t kFalse = 0, kTrue = 1;
// Without a third argument the column starts as false, so a switch that must be on in a new row
// has to name &kTrue.
constexpr DbColumn Bool(const char* name, uint32_t offset, const int32_t* def = &kFalse) {
  return Col(DB_COL_BOOLEAN, name, offset, 4, DB_KIND_DEFAULT, def);
}
// The last argument is the length allowed in the column, not the size of the record's field. No
// default is set, so a text that is not given stays empty.
constexpr DbColumn Text(const char* name, uint32_t offset, uint32_t length) {
  return Col(DB_COL_VARCHAR, name, offset, length);
}
// The array is taken by reference and keeps its length. Counting this way lets columns be added to
// an array without touching a number in its table.
template <typename A>
constexpr uint32_t Count(const A& a) {
  return uint32_t(sizeof a / sizeof a[0]);
}
// The number of columns is deduced from the array, so it cannot disagree with it. The entry only
// points to that array, which is why the column lists are constants of their own. The last
// argument is 1 for a unique index and 0 for a plain one.
template <size_t N>
constexpr DbIndex Index(const char* name, const DbColumn* const (&columns)[N], uint32_t unique) {
  return {nullptr, name, uint32_t(N), columns, nullptr, unique};
}

// Defaults are shared by address between columns and even tables. k5060, for example, serves the
// UDP and TCP ports of both the configuration and the remote servers, so a new default needs a new
// constant and not a changed value here.
const int32_t kZero = 0, kMinusOne = -1, k24 = 24, k5060 = 5060, k5061 = 5061, k10000 = 10000, k3600 = 3600,
              k30 = 30, k3478 = 3478, k500 = 500, k4000 = 4000, k5000 = 5000, k120000 = 120000,
              k30000 = 30000, k60 = 60, k120 = 120, k20 = 20, k1000 = 1000, k300000 = 300000, k13 = 13;
// Timestamps take 8 bytes, so their zero must be 64 bits wide; kZero would be too short for them.
const int64_t kTimeZero = 0;
// Given to the tables whose changes others may subscribe to. Tables without it, such as the
// statistics and the state rows, leave their flags at zero.
constexpr uint32_t kSub = DB_TABLE_F_SUBSCRIBABLE;

// ---- SIP_STACK_CFG ----
using Cfg = SIP_STACK_CFG_S;
#define C(F) offsetof(Cfg, F)
// The port number is the key and is supplied by whoever creates the row. The table's Key points to
// the first entry, so PORT has to stay there. Entries take their place in the record from the
// offset and not from their order.
const DbColumn kCfgCols[] = {
    Col(DB_COL_INTEGER, "PORT", C(Port), 4, DB_KIND_KEY),
    Int("TYPE", C(Type), &kZero),
    // Credentials are asked for unless a port is set up otherwise: a port open to anyone lets any
    // peer register any address and call.
    Bool("AUTHREQUIRED", C(AuthRequired), &kTrue),
    Ref("REALMID", C(RealmId)),
    Bool("DIGESTMD5", C(DigestMD5), &kTrue),
    Bool("DIGESTSHA256", C(DigestSHA256)),
    Int("SECURE_MODE", C(Secure_Mode), &kZero),
    Text("LOCALDOMAINNAME", C(LocalDomainName), 255),
    Int("DSCP", C(Dscp), &k24),
    Bool("UDP_ENABLE", C(Udp_Enable), &kTrue),
    Int("UDP_PUBLICADDRMODE", C(Udp_PublicAddrMode), &kZero),
    Int("UDP_PORT", C(Udp_Port), &k5060),
    Int("UDP_CLOSEDELAY", C(Udp_CloseDelay), &k10000),
    Bool("TCP_ENABLE", C(Tcp_Enable), &kTrue),
    Int("TCP_PUBLICADDRMODE", C(Tcp_PublicAddrMode), &kZero),
    Int("TCP_PORT", C(Tcp_Port), &k5060),
    Int("TCP_CLOSEDELAY", C(Tcp_CloseDelay), &k10000),
    Bool("TLS_ENABLE", C(Tls_Enable)),
    Int("TLS_PUBLICADDRMODE", C(Tls_PublicAddrMode), &kZero),
    Int("TLS_PORT", C(Tls_Port), &k5061),
    Int("TLS_CLOSEDELAY", C(Tls_CloseDelay), &k10000),
    Int("TLS_MINPROTOCOL", C(Tls_MinProtocol), &kZero),
    Int("TLS_SECURITYLEVEL", C(Tls_SecurityLevel), &kZero),
    Int("TLS_PEERVERIFY", C(Tls_PeerVerify), &kZero),
    Ref("TLS_TRUSTEDCALISTID", C(Tls_TrustedCAListId)),
    Ref("TLS_CERTID", C(Tls_CertId)),
    Int("TLS_POLICYTYPE", C(Tls_PolicyType), &kMinusOne),
    Ref("TLS_POLICYID", C(Tls_PolicyId)),
    Bool("REGISTRAR_ENABLE", C(Registrar_Enable)),
    Int("REGISTRAR_MAXEXPIRY", C(Registrar_MaxExpiry), &k3600),
    Int("REGISTRAR_MINEXPIRY", C(Registrar_MinExpiry), &k30),
    Bool("REGISTRAR_TCPPERSISTENT", C(Registrar_TcpPersistent)),
    Bool("REGISTRAR_TLSPERSISTENT", C(Registrar_TlsPersistent)),
    Text("STUN_SRV_ADR", C(Stun_Srv_Adr), 255),
    Int("STUN_SRV_PORT", C(Stun_Srv_Port), &k3478),
    Bool("STUN_RESPONSEENABLE", C(Stun_ResponseEnable)),
    Int("TRANST1", C(TransT1), &k500),
    Int("TRANST2", C(TransT2), &k4000),
    Int("TRANST4", C(TransT4), &k5000),
    Int("ALERTING_TOUT", C(Alerting_Tout), &k120000),
    Int("ACTIVE_TOUT", C(Active_Tout), &kMinusOne),
    Bool("SDP_GIVEOFFER", C(Sdp_GiveOffer)),
    Int("SDP_SRTPMODE", C(Sdp_SrtpMode), &kZero),
    Bool("FAKEALERTING_ENABLE", C(FakeAlerting_Enable)),
    Int("FAKEALERTING_TOUT", C(FakeAlerting_Tout), &k30000),
    Int("SUBS_EXPIRES", C(Subs_Expires), &k60),
    Bool("FORCEDISPLAYNAME", C(ForceDisplayName)),
    Int("KEEPALIVE_MODE", C(KeepAlive_Mode), &kMinusOne),
    Int("KEEPALIVE_TOUT", C(KeepAlive_Tout), &k120),
    Bool("IPFILTERENABLE", C(IpFilterEnable)),
    Int("IPFILTERTHRESHOLD", C(IpFilterThreshold), &k20),
    Int("IPFILTERPORTTOUT", C(IpFilterPortTout), &k1000),
    Int("IPFILTERSECCTXTOUT", C(IpFilterSecCtxTout), &k1000),
    Int("IPFILTERRELAXTOUT", C(IpFilterRelaxTout), &k10000),
    Int("IPFILTERSTARTTOUT", C(IpFilterStartTout), &k300000),
};
#undef C

// Writes trigger text for the generator to expand; nothing here runs against the database itself.
// The generator calls it in two passes, one for declarations and one for the body, and this
// trigger needs no variables.
void CfgAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  DbGenPrintf(gen, "#if(#delete)");
  // A deleted row has no new version, so the port is taken from the old one; inserts and updates
  // use the new one.
  DbGenPrintf(gen, "#set_parjava_json_columns(OLD,Port)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "#set_parjava_json_columns(NEW,Port)");
  DbGenPrintf(gen, "#endif");
}
// Tables take their triggers as an array with a count, so a second callback goes in here and
// raises AfterCount in the table too.
const DbGenCallback kCfgAfter[] = {CfgAfter};

// ---- SIP_STACK_USERS ----
using Us = SIP_STACK_USERS_S;
#define U(F) offsetof(Us, F)
// The indexes and the registrar's foreign key pick columns by position: 0 is ID, 2 TYPE, 3 PORT
// and 4 USERINFO. Insert new columns after these or correct those lists. The two persistence
// settings are integers and not booleans because -1, their default, means that the port's setting
// applies.
const DbColumn kUsCols[] = {
    Serial("ID", U(Id)),
    Text("DESCR", U(Descr), 255),
    Int("TYPE", U(Type), &kZero),
    Ref("PORT", U(Port)),
    Text("USERINFO", U(UserInfo), 255),
    Int("REGISTRAR_TCPPERSISTENT", U(Registrar_TcpPersistent), &kMinusOne),
    Int("REGISTRAR_TLSPERSISTENT", U(Registrar_TlsPersistent), &kMinusOne),
    Text("ACCOUNTNAME", U(AccountName), 255),
    Bool("ACCOUNT_DEFAULT", U(Account_Default)),
    Int("PROXYSRV_ID", U(ProxySrv_Id), &kMinusOne),
    Int("PROXYSRV_SCHEME", U(ProxySrv_Scheme), &kMinusOne),
    Int("PROXYSRV_TRANSPORT", U(ProxySrv_Transport), &kMinusOne),
    Int("REGISTRARSRV_ID", U(RegistrarSrv_Id), &kMinusOne),
    Int("REGISTRARSRV_SCHEME", U(RegistrarSrv_Scheme), &kMinusOne),
    Int("REGISTRARSRV_TRANSPORT", U(RegistrarSrv_Transport), &kMinusOne),
    Bool("REGISTRATION_ENABLE", U(Registration_Enable)),
    Int("REGISTRATION_EXPIRY", U(Registration_Expiry), &k3600),
    Int("REGISTRATION_RETRYTOUT", U(Registration_RetryTout), &k30),
    Bool("IDENTIFYBYCP", U(IdentifyByCP)),
    Ref("SECCLIENTID", U(SecClientId)),
    Int("SECURE_MODE", U(Secure_Mode), &kMinusOne),
    Int("DISCONNECTTONE", U(DisconnectTone), &kZero),
    Int("ALERTING_TOUT", U(Alerting_Tout), &kMinusOne),
    Int("ACTIVE_TOUT", U(Active_Tout), &kMinusOne),
    Int("SDP_SRTPMODE", U(Sdp_SrtpMode), &kMinusOne),
    Int("SDP_GIVEOFFER", U(Sdp_GiveOffer), &kMinusOne),
    Int("FAKEALERTING_ENABLE", U(FakeAlerting_Enable), &kMinusOne),
    Int("FAKEALERTING_TOUT", U(FakeAlerting_Tout), &kMinusOne),
    Bool("PING_DISABLE", U(Ping_Disable)),
    Int("FORCEDISPLAYNAME", U(ForceDisplayName), &kMinusOne),
    Int("KEEPALIVE_MODE", U(KeepAlive_Mode), &kMinusOne),
    Int("KEEPALIVE_TOUT", U(KeepAlive_Tout), &k120),
    Bool("DISABLED", U(Disabled)),
};
#undef U
// Type and Port, in this order, for finding the users of one type on a port, as the check for a
// second UNKNOWN user does.
const DbColumn* const kUsAccount[] = {&kUsCols[2], &kUsCols[3]};
// Port and UserInfo, for finding a user by its user part on a port.
const DbColumn* const kUsUserInfo[] = {&kUsCols[3], &kUsCols[4]};
// Neither index is unique. The limits to one default account and one UNKNOWN user per port are
// kept by UsersBefore, as they depend on more than the indexed columns.
const DbIndex kUsIndexes[] = {Index("SIP_STACK_USERS_ACCOUNT_INDEX", kUsAccount, 0),
                              Index("SIP_STACK_USERS_USERINFO_INDEX", kUsUserInfo, 0)};

// Which users a port may hold: AOR users by their user part, accounts by name (one of them the
// default), one UNKNOWN user that takes what nobody else does.
void UsersBefore(DbGen* gen, int declare, uint32_t) {
  // The variable has to be declared in this pass because the body below selects into it.
  if (declare) {
    DbGenPrintf(gen, "v_RecId            integer;");
    return;
  }
  // The type is fixed once the row exists: the column rules here and the event bits in UsersAfter
  // both depend on it. Changing a user's type means deleting the user and inserting a new one.
  DbGenPrintf(gen, "#if(#update)");
  DbGenPrintf(gen, "#if(#changed(Type))");
  DbGenPrintf(gen, "#invalid('Cannot modify Type column')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#insert or #update)");
  // Type 0 needs a UserInfo and must have no AccountName, type 2 must have no UserInfo, and type 1
  // must have neither. Only type 2 may be the default account. Another value is refused by the
  // last case.
  DbGenPrintf(gen, "#switch(#get_column(Type))");
  DbGenPrintf(gen, "#case(0)");
  DbGenPrintf(gen, "#if(#get_column(UserInfo) is null or #get_column(AccountName) is not null)");
  DbGenPrintf(gen, "#invalid('UserInfo is null or AccountName is not null')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#get_column(Account_Default))");
  DbGenPrintf(gen, "#invalid('invalid default Account type')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#case(2)");
  DbGenPrintf(gen, "#if(#get_column(UserInfo) is not null)");
  DbGenPrintf(gen, "#invalid('UserInfo is not null')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#get_column(Account_Default))");
  // The row's own Id is excluded, otherwise each later update of the default account would find
  // itself and be refused.
  DbGenPrintf(
      gen,
      "    SELECT Id INTO v_RecId FROM sip_stack_users WHERE Port = #get_column(Port) and Account_Default "
      "and Id <> #get_column(Id) limit 1; ");
  // FOUND is set by the SELECT INTO just before it, so no other statement may come between the
  // two.
  DbGenPrintf(gen, "#if(FOUND)");
  // The doubled percent sign is for DbGenPrintf, which formats its text like printf; the trigger
  // receives a single one as the placeholder for the port.
  DbGenPrintf(gen, "#invalid('Duplicit Default account for port %%',#get_column(Port))");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#case(1)");
  // Looks for another user of type 1 on the same port, again leaving out the row itself so that it
  // can be updated.
  DbGenPrintf(
      gen,
      "    SELECT Id INTO v_RecId FROM sip_stack_users WHERE Port = #get_column(Port) and Type = 1 and Id "
      "<> #get_column(Id) limit 1; ");
  DbGenPrintf(gen, "#if(FOUND)");
  DbGenPrintf(gen, "#invalid('Duplicit UNKNOWN user for port %%',#get_column(Port))");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#get_column(UserInfo) is not null or #get_column(AccountName) is not null)");
  DbGenPrintf(gen, "#invalid('UserInfo is not null or AccountName is not null')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#get_column(Account_Default))");
  DbGenPrintf(gen, "#invalid('invalid default Account type')");
  DbGenPrintf(gen, "#endif");
  // An unknown type is refused instead of being stored without any check, so a new type needs its
  // own case here.
  DbGenPrintf(gen, "#case_default");
  DbGenPrintf(gen, "#invalid('Unknown Type column %%',#get_column(Type))");
  DbGenPrintf(gen, "#endswitch");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kUsBefore[] = {UsersBefore};

// The service tells a user's old and new port apart by the JSON of the event; an AOR user's
// identity change and every change of an account get bits of their own.
void UsersAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // Both ports are reported because a user can be moved: going from port 5 to port 6 has to be
  // noticed by the holder of each.
  DbGenPrintf(gen, "#set_parstring_json_vals(Type,#get_column(Type),OldPort,#old(Port),NewPort,#new(Port))");
  // The bits 1, 2 and 4 are the plain insert, update and delete events. An inserted account trades
  // bit 1 for 512; the other types keep bit 1.
  DbGenPrintf(gen, "#if(#insert)");
  DbGenPrintf(gen, "#if(#get_column(Type) = 2)");
  DbGenPrintf(gen, "#reset_event(1)");
  DbGenPrintf(gen, "#set_event(512)");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#elseif(#update)");
  // For type 0 only a change of Port, UserInfo, Secure_Mode or Disabled trades bit 2 for 256.
  // Changing the description, for example, remains a plain update. A new column that is part of
  // the identity belongs in this list.
  DbGenPrintf(gen, "#if(#get_column(Type) = 0)");
  DbGenPrintf(gen, "#if(#changed(Port,UserInfo,Secure_Mode,Disabled))");
  DbGenPrintf(gen, "#set_event(256)");
  DbGenPrintf(gen, "#reset_event(2)");
  DbGenPrintf(gen, "#endif");
  // Accounts are not filtered by column: each update of one is reported as 512.
  DbGenPrintf(gen, "#elseif(#get_column(Type) = 2)");
  DbGenPrintf(gen, "#reset_event(2)");
  DbGenPrintf(gen, "#set_event(512)");
  DbGenPrintf(gen, "#endif");
  // What is left is the delete. Types 0 and 2 report it with the same bits as their changes, 256
  // and 512, while type 1 keeps the plain bit 4.
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "#if(#get_column(Type) = 0)");
  DbGenPrintf(gen, "#reset_event(4)");
  DbGenPrintf(gen, "#set_event(256)");
  DbGenPrintf(gen, "#elseif(#get_column(Type) = 2)");
  DbGenPrintf(gen, "#reset_event(4)");
  DbGenPrintf(gen, "#set_event(512)");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
  // As in CfgAfter, the row version that exists supplies the values; here the user's Id goes along
  // with the port.
  DbGenPrintf(gen, "#if(#delete)");
  DbGenPrintf(gen, "#set_parjava_json_columns(OLD,Id,Port)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "#set_parjava_json_columns(NEW,Id,Port)");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kUsAfter[] = {UsersAfter};

// ---- SIP_STACK_DOMAIN_ALIASES ----
using Da = SIP_STACK_DOMAIN_ALIASES_S;
// The index below relies on PORT being the second entry.
const DbColumn kDaCols[] = {
    Serial("ID", offsetof(Da, Id)),
    Ref("PORT", offsetof(Da, Port)),
    Text("DOMAINNAME", offsetof(Da, DomainName), 255),
    Ref("REALMID", offsetof(Da, RealmId)),
};
// Serves reading the aliases of one port.
const DbColumn* const kDaPort[] = {&kDaCols[1]};
const DbIndex kDaIndexes[] = {Index("SIP_STACK_DOMAIN_ALIASES_PORT", kDaPort, 0)};

// A changed or deleted alias is named by its old port and name, so the owners can drop it.
void AliasesAfter(DbGen* gen, int declare, uint32_t) {
  // An insert adds no parameters, as there is no old name to drop. When an alias is renamed, the
  // event carries the name it had before, and the new one has to be read from the row.
  if (declare) return;
  DbGenPrintf(gen, "#if(#delete or #update)");
  DbGenPrintf(gen, "#set_parint(#old(Port))");
  DbGenPrintf(gen, "#set_parstring(#old(DomainName))");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kDaAfter[] = {AliasesAfter};

// ---- SIP_STACK_REMOTE_SERVERS ----
using Rs = SIP_STACK_REMOTE_SERVERS_S;
// No triggers and no indexes go with this table. The default ports are 5060 for UDP and TCP and
// 5061 for TLS, as in the port configuration.
const DbColumn kRsCols[] = {
    Serial("ID", offsetof(Rs, Id)),
    Text("NAME", offsetof(Rs, Name), 255),
    Text("S_PADR", offsetof(Rs, S_pAdr), 255),
    Int("S_PARS_UDP_PORT", offsetof(Rs, S_Pars_Udp_Port), &k5060),
    Int("S_PARS_TCP_PORT", offsetof(Rs, S_Pars_Tcp_Port), &k5060),
    Int("S_PARS_TLS_PORT", offsetof(Rs, S_Pars_Tls_Port), &k5061),
    Bool("S_PARS_SIPS_SUPPORTED", offsetof(Rs, S_Pars_Sips_Supported)),
};

// ---- SIP_STACK_REGISTRAR ----
using Rg = SIP_STACK_REGISTRAR_S;
#define R(F) offsetof(Rg, F)
// Positions 1 to 3 (USERID, BALANCERID, PORT) are used by the indexes and the foreign key below. A
// row inserted without VALIDTO gets time zero and so starts out as not live. The 255-character
// texts are the reason why SipDbRegistrar.cpp cleans and cuts what a peer sends.
const DbColumn kRgCols[] = {
    Col(DB_COL_BIGINT, "ID", R(Id), 8, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Ref("USERID", R(UserId)),
    Ref("BALANCERID", R(BalancerId)),
    Ref("PORT", R(Port)),
    Col(DB_COL_TIMESTAMP, "VALIDTO", R(ValidTo), 8, DB_KIND_DEFAULT, &kTimeZero),
    Int("URI_SCHEME", R(Uri_Scheme), &kMinusOne),
    Text("URI_IPADDR", R(Uri_IpAddr), 255),
    Int("URI_PORT", R(Uri_Port), &kZero),
    Int("URI_TRANSPORT", R(Uri_Transport), &kMinusOne),
    Text("URI_HOSTNAME", R(Uri_HostName), 255),
    Text("URI_USERINFO", R(Uri_UserInfo), 255),
    Int("LINK_TRANSPORT", R(Link_Transport), &kMinusOne),
    Text("LINK_IPADDR", R(Link_IpAddr), 255),
    Int("LINK_PORT", R(Link_Port), &kZero),
    Text("REMOTE_HOSTNAME", R(Remote_HostName), 255),
    Text("CALLID", R(CallId), 255),
    Int("UA_TYPE", R(UA_Type), &kMinusOne),
    Text("UA_NAME", R(UA_Name), 255),
    Text("UA_MAC", R(UA_Mac), 20),
};
#undef R
// One row per user and node. The registrar's "on conflict (UserId,BalancerId)" needs a unique
// index on exactly these two columns; PostgreSQL refuses the statement without one.
const DbColumn* const kRgUser[] = {&kRgCols[1], &kRgCols[2]};
// The reload filters by port, which this index supports. It is not unique, as a port has many
// registrations.
const DbColumn* const kRgPort[] = {&kRgCols[3]};
// The referring side of the foreign key. It is matched by position with kUsKey, so both lists must
// have the same length.
const DbColumn* const kRgUserOnly[] = {&kRgCols[1]};
// The referred side, the Id of SIP_STACK_USERS.
const DbColumn* const kUsKey[] = {&kUsCols[0]};
// A user's registrations go with the user.
const DbForeignKey kRgFks[] = {{1, kRgUserOnly, &SIP_STACK_USERS, kUsKey, 0}};
const DbIndex kRgIndexes[] = {Index("SIP_STACK_REGISTRAR_USER", kRgUser, 1),
                              Index("SIP_STACK_REGISTRAR_PORT", kRgPort, 0)};

void RegistrarBefore(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // User and node identify the row, so neither may change once it is stored. The registrar's
  // upsert passes this check, since it reaches an existing row precisely by matching both values
  // and does not assign them.
  DbGenPrintf(gen, "#if(#update)");
  DbGenPrintf(gen, "#if(#changed(UserId))");
  DbGenPrintf(gen, "#invalid('Cannot modify UserId column')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#changed(BalancerId))");
  DbGenPrintf(gen, "#invalid('Cannot modify BalancerId column')");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kRgBefore[] = {RegistrarBefore};

// Subscribers hear of registrations coming and going, not of row changes: a refresh of a live
// registration with the same contact raises nothing (0x1000 only when the session or the user
// agent changed).
void RegistrarAfter(DbGen* gen, int declare, uint32_t) {
  // The body compares whether the registration was live before the change and whether it is live
  // after it. These variables carry the two answers through the branches.
  if (declare) {
    DbGenPrintf(gen, "v_NewValid         boolean;");
    DbGenPrintf(gen, "v_OldValid         boolean;");
    DbGenPrintf(gen, "v_Port             integer;");
    return;
  }
  // 7 is 1, 2 and 4 together: the plain insert, update and delete events are all dropped, and only
  // the bits set below can be raised.
  DbGenPrintf(gen, "#reset_event(7)");
  // A new row has no past, so it counts as not live before. Inserted with a ValidTo in the future,
  // it is reported as a new registration.
  DbGenPrintf(gen, "#if(#insert)");
  DbGenPrintf(gen, "    v_OldValid = false; ");
  DbGenPrintf(gen, "    v_NewValid = #new(ValidTo) > (NOW() AT TIME ZONE 'UTC'); ");
  // Both versions are measured against the same moment, as NOW() does not move within a
  // transaction. The result therefore depends only on the two ValidTo values.
  DbGenPrintf(gen, "#elseif(#update)");
  DbGenPrintf(gen, "    v_OldValid = #old(ValidTo) > (NOW() AT TIME ZONE 'UTC'); ");
  DbGenPrintf(gen, "    v_NewValid = #new(ValidTo) > (NOW() AT TIME ZONE 'UTC'); ");
  // After a delete nothing is live, whatever ValidTo said, so deleting a live registration is
  // reported as its end.
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "    v_OldValid = #old(ValidTo) > (NOW() AT TIME ZONE 'UTC'); ");
  DbGenPrintf(gen, "    v_NewValid = false; ");
  DbGenPrintf(gen, "#endif");
  // Liveness changed. A row that goes from 1601-01-01 to an hour from now raises 1024, and the way
  // back raises 2048.
  DbGenPrintf(gen, "#if(v_OldValid <> v_NewValid)");
  DbGenPrintf(gen, "#if(v_NewValid)");
  DbGenPrintf(gen, "#set_event(1024)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "#set_event(2048)");
  DbGenPrintf(gen, "#endif");
  // Live before and after. A changed Call-ID, UA type or MAC raises 4096, and a changed contact
  // raises 1024 like a new registration. A plain refresh moves only ValidTo, which is in neither
  // list, so the event stays 0.
  DbGenPrintf(gen, "#elseif(#update and v_NewValid)");
  DbGenPrintf(gen, "#set_event_columns(4096,CallId,UA_Type,UA_Mac)");
  DbGenPrintf(
      gen, "#set_event_columns(1024,Uri_Scheme,Uri_IpAddr,Uri_Port,Uri_Transport,Uri_HostName,Uri_UserInfo)");
  // Not live before or after. A registration that runs out by time fires no trigger at that
  // moment, so its end is reported when the row is next touched. If it expired at 12:00 and is
  // ended or deleted at 12:05, 2048 is raised then.
  DbGenPrintf(gen, "#elseif(not v_NewValid)");
  DbGenPrintf(gen, "#set_event(2048)");
  DbGenPrintf(gen, "#endif");
  // Builds the parameters only when something will be reported. It has to come after all the
  // branches that set event bits.
  DbGenPrintf(gen, "#if(event <> 0)");
  DbGenPrintf(
      gen,
      "#set_parstring_json_vals(UserId,#get_column(UserId),BalancerId,#get_column(BalancerId),Port,#get_"
      "column(Port))");
  DbGenPrintf(gen, "#endif");
  // The connection row shares its Id with the registration, so a registration stored as not live
  // takes its connection row along.
  DbGenPrintf(gen, "#if((#insert or #update) and not v_NewValid)");
  DbGenPrintf(gen, "    UPDATE sip_stack_registrar_ssl_con SET ConId = -1 WHERE Id = #new(Id); ");
  DbGenPrintf(gen, "    DELETE FROM sip_stack_registrar_ssl_con WHERE Id = #new(Id); ");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#if(#delete)");
  DbGenPrintf(gen, "#set_parjava_json_columns(OLD,Id,UserId)");
  DbGenPrintf(gen, "#else");
  DbGenPrintf(gen, "#set_parjava_json_columns(NEW,Id,UserId)");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kRgAfter[] = {RegistrarAfter};

// ---- SIP_STACK_REGISTRAR_SSL_CON ----
using Sc = SIP_STACK_REGISTRAR_SSL_CON_S;
// ID is not generated: it is the Id of the registration that the connection belongs to, and
// RegistrarAfter finds the row by it.
const DbColumn kScCols[] = {
    Col(DB_COL_BIGINT, "ID", offsetof(Sc, Id), 8, DB_KIND_KEY),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Sc, NodeId), 4, DB_KIND_NODE),
    Int("CONID", offsetof(Sc, ConId), &kZero),
};
// At most one connection row per registration and node; the unique flag in the line below enforces
// it.
const DbColumn* const kScKey[] = {&kScCols[0], &kScCols[1]};
const DbIndex kScIndexes[] = {Index("SIP_STACK_REGISTRAR_SSL_CON_KEY", kScKey, 1)};

// ---- SIP_STACK_REGISTRAR_STATS ----
using Rs2 = SIP_STACK_REGISTRAR_STATS_S;
#define RS(F) offsetof(Rs2, F)
// Counters start at 0. PORT and NODEID together identify a row although only PORT is marked as the
// key; the node has a kind of its own.
const DbColumn kRstCols[] = {
    Col(DB_COL_INTEGER, "PORT", RS(Port), 4, DB_KIND_KEY),
    Col(DB_COL_INTEGER, "NODEID", RS(NodeId), 4, DB_KIND_NODE),
    Int("ALLCNT", RS(AllCnt), &kZero),
    Int("UDPCNT", RS(UdpCnt), &kZero),
    Int("TCPCNT", RS(TcpCnt), &kZero),
    Int("TLSCNT", RS(TlsCnt), &kZero),
    Int("LASTREGISTERED", RS(LastRegistered), &kZero),
    Int("LASTUNREGISTERED", RS(LastUnregistered), &kZero),
    Int("LASTREQCNT", RS(LastReqCnt), &kZero),
};
#undef RS
// SipDbRegistrarStats upserts with "on conflict (Port,NodeId)", so this pair must stay uniquely
// indexed.
const DbColumn* const kRstKey[] = {&kRstCols[0], &kRstCols[1]};
const DbIndex kRstIndexes[] = {Index("SIP_STACK_REGISTRAR_STATS_KEY", kRstKey, 1)};

// ---- SIP_STACK_NETITF_ACCOUNT_STATE ----
using As = SIP_STACK_NETITF_ACCOUNT_STATE_S;
// StateCounter starts at -1, the state of a row that AccountRow has just made and that no report
// has filled yet. The two status columns hold code texts such as "200", for which 16 characters
// are ample.
const DbColumn kAsCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(As, Id), 4, DB_KIND_KEY),
    Col(DB_COL_INTEGER, "NODEID", offsetof(As, NodeId), 4, DB_KIND_NODE),
    Int("STATECOUNTER", offsetof(As, StateCounter), &kMinusOne),
    Int("STATE", offsetof(As, State), &kMinusOne),
    Int("ERROR", offsetof(As, Error), &kMinusOne),
    Text("REG_STATUS", offsetof(As, Reg_Status), 16),
    Text("KEEPALIVE_STATUS", offsetof(As, KeepAlive_Status), 16),
};
// AccountRow inserts with "on conflict (Id,NodeId) do nothing" and relies on this unique pair, so
// that repeated reports do not add rows.
const DbColumn* const kAsKey[] = {&kAsCols[0], &kAsCols[1]};
const DbIndex kAsIndexes[] = {Index("SIP_STACK_NETITF_ACCOUNT_STATE_KEY", kAsKey, 1)};

// ---- SIP_STACK_ATTACK_LOG ----
using Al = SIP_STACK_ATTACK_LOG_S;
// SIPPORTID is a plain value and not a reference. START and STOP begin at time zero, which tells a
// time not yet set from a real one.
const DbColumn kAlCols[] = {
    Serial("ID", offsetof(Al, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Al, NodeId), 4, DB_KIND_NODE),
    Col(DB_COL_INTEGER, "SIPPORTID", offsetof(Al, SipPortId), 4),
    Text("SOURCEIP", offsetof(Al, SourceIp), 255),
    Text("SOURCEPACKET", offsetof(Al, SourcePacket), 2048),
    Col(DB_COL_TIMESTAMP, "START", offsetof(Al, Start), 8, DB_KIND_DEFAULT, &kTimeZero),
    Col(DB_COL_TIMESTAMP, "STOP", offsetof(Al, Stop), 8, DB_KIND_DEFAULT, &kTimeZero),
};

// ---- SIP_STACK_NETITF_STATE, SIP_STACK_NETITF_ERROR ----
using Ns = SIP_STACK_NETITF_STATE_S;
// State and counter both start at -1, so a row just inserted by SipDbPortState can be told from
// one that a report has filled.
const DbColumn kNsCols[] = {
    Col(DB_COL_INTEGER, "PORT", offsetof(Ns, Port), 4, DB_KIND_KEY),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Ns, NodeId), 4, DB_KIND_NODE),
    Int("STATE", offsetof(Ns, State), &kMinusOne),
    Int("STATECOUNTER", offsetof(Ns, StateCounter), &kMinusOne),
};
// The conflict target of the insert in SipDbPortState, which gives each port one state row per
// node.
const DbColumn* const kNsKey[] = {&kNsCols[0], &kNsCols[1]};
const DbIndex kNsIndexes[] = {Index("SIP_STACK_NETITF_STATE_KEY", kNsKey, 1)};
using Ne = SIP_STACK_NETITF_ERROR_S;
// The generated ID allows several errors for the same port and node. There is no unique index,
// because SipDbPortState adds one row per error report.
const DbColumn kNeCols[] = {
    Serial("ID", offsetof(Ne, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Ne, NodeId), 4, DB_KIND_NODE),
    Ref("PORT", offsetof(Ne, Port)),
    Int("ERROR", offsetof(Ne, Error), &kZero),
};

// ---- SIP_STACK_OBJECT_MONITOR, SIP_STACK_OBJECT_MONITOR_DELETE ----
using Om = SIP_STACK_OBJECT_MONITOR_S;
// Filled by SipDbObjMonCreate, which leaves ID and INVALID to their defaults; a new row is
// therefore not marked invalid.
const DbColumn kOmCols[] = {
    Serial("ID", offsetof(Om, Id)),
    Col(DB_COL_INTEGER, "NODEID", offsetof(Om, NodeId), 4, DB_KIND_NODE),
    Int("TYPE", offsetof(Om, Type), &kZero),
    Int("HTRANS", offsetof(Om, hTrans), &kZero),
    Int("HDLG", offsetof(Om, hDlg), &kZero),
    Int("CR", offsetof(Om, CR), &kZero),
    Col(DB_COL_TIMESTAMP, "CREATED", offsetof(Om, Created), 8, DB_KIND_DEFAULT, &kTimeZero),
    Bool("INVALID", offsetof(Om, Invalid)),
};
using Od = SIP_STACK_OBJECT_MONITOR_DELETE_S;
// ID is a key without generation, so the writer chooses it. LASTDELETE at time zero means that no
// delete has been noted yet.
const DbColumn kOdCols[] = {
    Col(DB_COL_INTEGER, "ID", offsetof(Od, Id), 4, DB_KIND_KEY),
    Col(DB_COL_TIMESTAMP, "LASTDELETE", offsetof(Od, LastDelete), 8, DB_KIND_DEFAULT, &kTimeZero),
};

// Nobody subscribes to plain changes of the connection rows; a row that goes lets its connection's
// owner rows go too.
void SslConAfter(DbGen* gen, int declare, uint32_t) {
  if (declare) return;
  // Drops the plain insert, update and delete bits, and none is set afterwards, so this trigger
  // raises no event although the table has the subscribable flag.
  DbGenPrintf(gen, "#reset_event(7)");
  DbGenPrintf(gen, "#if(#delete)");
  // to_regclass gives null when the owner table does not exist, in which case the cleanup is
  // skipped and the delete still succeeds. The statement is run as text through EXECUTE, so the
  // table's name is resolved only once the check has passed.
  DbGenPrintf(gen, "    IF to_regclass('x509_ssl_con_owner') IS NOT NULL THEN ");
  DbGenPrintf(gen, "      EXECUTE 'DELETE FROM x509_ssl_con_owner WHERE ConId = $1' USING #old(ConId); ");
  DbGenPrintf(gen, "    END IF; ");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kScAfter[] = {SslConAfter};

// ---- SIP_STACK_TERM_TYPES, SIP_STACK_TERM_TYPES_CACHE ----
using Tt = SIP_STACK_TERM_TYPES_S;
#define T(F) offsetof(Tt, F)
// The default StackId is 13, the very value that TermTypesAfter lets stay. A row written without a
// StackId is therefore kept.
const DbColumn kTtCols[] = {
    Col(DB_COL_INTEGER, "ID", T(Id), 4, DB_KIND_KEY),
    Int("STACKID", T(StackId), &k13),
    Text("REGEX", T(Regex), 255),
    Bool("REGEXERROR", T(RegexError)),
    Int("REV_MAJOR", T(Rev_Major), &kMinusOne),
    Int("REV_MINOR", T(Rev_Minor), &kMinusOne),
    Int("REV_PATCH", T(Rev_Patch), &kMinusOne),
    Int("PARS_MACFROMURN", T(Pars_MacFromUrn), &kZero),
    Int("PARS_FAKEALERTING", T(Pars_FakeAlerting), &kZero),
    Int("PARS_PROGRESS_AV_FULLONLY", T(Pars_Progress_AV_FullOnly), &kZero),
    Int("PARS_AVPF_SUPPORTED", T(Pars_AVPF_Supported), &kZero),
    Int("PARS_AVPF_EXCLUSIVE", T(Pars_AVPF_Exclusive), &kZero),
    Int("PARS_SYMM_SEND_EXCLUSIVE", T(Pars_SYMM_SEND_Exclusive), &kZero),
    Int("PARS_DIGESTSHA256", T(Pars_DigestSha256), &kZero),
    Int("PARS_APPUATYPE", T(Pars_AppUaType), &kMinusOne),
};
#undef T

// A new pattern is tried again by the next load.
void TermTypesBefore(DbGen* gen, int declare, uint32_t) {
  // The flag is reset before the row is stored, so it is written together with the new pattern. An
  // after trigger would need a second update for that. If the pattern is unchanged, RegexError
  // keeps its value.
  if (declare) return;
  DbGenPrintf(gen, "#if(#update)");
  DbGenPrintf(gen, "#if(#changed(Regex))");
  DbGenPrintf(gen, "#set_column(RegexError,FALSE)");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kTtBefore[] = {TermTypesBefore};

// Only the SIP stack's terminal types stay; what the cache learnt from the patterns goes with any
// change of them.
void TermTypesAfter(DbGen* gen, int declare, uint32_t) {
  // Works on the table itself and on its cache, so it has to run after the change has been stored.
  if (declare) return;
  // A row with another StackId is accepted first and removed again at once: inserting one with
  // StackId 12 succeeds but leaves nothing behind.
  DbGenPrintf(gen, "#if((#insert or #update) and #new(StackId) <> 13)");
  DbGenPrintf(gen, "    DELETE FROM sip_stack_term_types WHERE Id = #new(Id); ");
  DbGenPrintf(gen, "#endif");
  // A new or removed type can change which type a user agent matches, and it is unknown for which
  // agents, so the whole cache is emptied.
  DbGenPrintf(gen, "#if(#insert or #delete)");
  DbGenPrintf(gen, "    DELETE FROM sip_stack_term_types_cache; ");
  // Only the pattern and the revision numbers take part in matching. Changing a PARS_ column or
  // RegexError keeps the cache, which stores just the matched type's id and none of its
  // parameters.
  DbGenPrintf(gen, "#elseif(#update)");
  DbGenPrintf(gen, "#if(#changed(Regex,Rev_Major,Rev_Minor,Rev_Patch))");
  DbGenPrintf(gen, "    DELETE FROM sip_stack_term_types_cache; ");
  DbGenPrintf(gen, "#endif");
  DbGenPrintf(gen, "#endif");
}
const DbGenCallback kTtAfter[] = {TermTypesAfter};

using Tc = SIP_STACK_TERM_TYPES_CACHE_S;
// One learnt answer: the user agent text and the id of the terminal type found for it. TERMID
// defaults to -1, which is no type's id.
const DbColumn kTcCols[] = {
    Serial("ID", offsetof(Tc, Id)),
    Int("TERMID", offsetof(Tc, TermId), &kMinusOne),
    Text("USERAGENT", offsetof(Tc, UserAgent), 255),
};
// Lookups go by the user agent text. The index is not unique, so the same agent stored twice is no
// error.
const DbColumn* const kTcAgent[] = {&kTcCols[2]};
const DbIndex kTcIndexes[] = {Index("SIP_STACK_TERM_TYPES_CACHE_UA", kTcAgent, 0)};

}  // namespace

// Key points into the column array, so the key column must be an element of that array and not a
// copy. AfterCount is written by hand and has to agree with kCfgAfter.
const DbTable SIP_STACK_CFG = {.Name = "SIP_STACK_CFG",
                               .Flags = kSub,
                               .RecordSize = sizeof(Cfg),
                               .Key = &kCfgCols[0],
                               .ColumnCount = Count(kCfgCols),
                               .Columns = kCfgCols,
                               .AfterCount = 1,
                               .After = kCfgAfter};
// The foreign key of the registrar takes this table's address further up, before the definition.
// That works because the address is all it needs and the name is declared in a header.
const DbTable SIP_STACK_USERS = {.Name = "SIP_STACK_USERS",
                                 .Flags = kSub,
                                 .RecordSize = sizeof(Us),
                                 .Key = &kUsCols[0],
                                 .ColumnCount = Count(kUsCols),
                                 .Columns = kUsCols,
                                 .IndexCount = Count(kUsIndexes),
                                 .Indexes = kUsIndexes,
                                 .AfterCount = 1,
                                 .After = kUsAfter,
                                 .BeforeCount = 1,
                                 .Before = kUsBefore};
// The after trigger supplies the old port and name that subscribers need, so it belongs with the
// subscribable flag.
const DbTable SIP_STACK_DOMAIN_ALIASES = {.Name = "SIP_STACK_DOMAIN_ALIASES",
                                          .Flags = kSub,
                                          .RecordSize = sizeof(Da),
                                          .Key = &kDaCols[0],
                                          .ColumnCount = Count(kDaCols),
                                          .Columns = kDaCols,
                                          .IndexCount = Count(kDaIndexes),
                                          .Indexes = kDaIndexes,
                                          .AfterCount = 1,
                                          .After = kDaAfter};
const DbTable SIP_STACK_REMOTE_SERVERS = {.Name = "SIP_STACK_REMOTE_SERVERS",
                                          .Flags = kSub,
                                          .RecordSize = sizeof(Rs),
                                          .Key = &kRsCols[0],
                                          .ColumnCount = Count(kRsCols),
                                          .Columns = kRsCols};
// The one table here with a foreign key, and one of three with a before trigger. The before
// trigger protects the row's identity, and the after trigger turns row changes into registration
// events.
const DbTable SIP_STACK_REGISTRAR = {.Name = "SIP_STACK_REGISTRAR",
                                     .Flags = kSub,
                                     .RecordSize = sizeof(Rg),
                                     .Key = &kRgCols[0],
                                     .ColumnCount = Count(kRgCols),
                                     .Columns = kRgCols,
                                     .ForeignKeyCount = Count(kRgFks),
                                     .ForeignKeys = kRgFks,
                                     .IndexCount = Count(kRgIndexes),
                                     .Indexes = kRgIndexes,
                                     .AfterCount = 1,
                                     .After = kRgAfter,
                                     .BeforeCount = 1,
                                     .Before = kRgBefore};
// Node names the column that holds the node, for tables whose rows belong to one node each. The
// registrar has no such entry: its node is the ordinary reference BALANCERID.
const DbTable SIP_STACK_REGISTRAR_SSL_CON = {.Name = "SIP_STACK_REGISTRAR_SSL_CON",
                                             .Flags = kSub,
                                             .RecordSize = sizeof(Sc),
                                             .Key = &kScCols[0],
                                             .Node = &kScCols[1],
                                             .ColumnCount = Count(kScCols),
                                             .Columns = kScCols,
                                             .IndexCount = Count(kScIndexes),
                                             .Indexes = kScIndexes,
                                             .AfterCount = 1,
                                             .After = kScAfter};

// Neither subscribable nor given triggers: it is rewritten with each statistics report, and nobody
// is told of that.
const DbTable SIP_STACK_REGISTRAR_STATS = {.Name = "SIP_STACK_REGISTRAR_STATS",
                                           .RecordSize = sizeof(Rs2),
                                           .Key = &kRstCols[0],
                                           .Node = &kRstCols[1],
                                           .ColumnCount = Count(kRstCols),
                                           .Columns = kRstCols,
                                           .IndexCount = Count(kRstIndexes),
                                           .Indexes = kRstIndexes};

// Not subscribable either, so account states have to be read when they are needed.
const DbTable SIP_STACK_NETITF_ACCOUNT_STATE = {.Name = "SIP_STACK_NETITF_ACCOUNT_STATE",
                                                .RecordSize = sizeof(As),
                                                .Key = &kAsCols[0],
                                                .Node = &kAsCols[1],
                                                .ColumnCount = Count(kAsCols),
                                                .Columns = kAsCols,
                                                .IndexCount = Count(kAsIndexes),
                                                .Indexes = kAsIndexes};

const DbTable SIP_STACK_ATTACK_LOG = {.Name = "SIP_STACK_ATTACK_LOG",
                                      .RecordSize = sizeof(Al),
                                      .Key = &kAlCols[0],
                                      .Node = &kAlCols[1],
                                      .ColumnCount = Count(kAlCols),
                                      .Columns = kAlCols};

// Its unique index on port and node lets a repeated report find its row instead of adding one.
const DbTable SIP_STACK_NETITF_STATE = {.Name = "SIP_STACK_NETITF_STATE",
                                        .RecordSize = sizeof(Ns),
                                        .Key = &kNsCols[0],
                                        .Node = &kNsCols[1],
                                        .ColumnCount = Count(kNsCols),
                                        .Columns = kNsCols,
                                        .IndexCount = Count(kNsIndexes),
                                        .Indexes = kNsIndexes};
// Port and node are not indexed here, unlike in the state table, and several rows may share them.
const DbTable SIP_STACK_NETITF_ERROR = {.Name = "SIP_STACK_NETITF_ERROR",
                                        .RecordSize = sizeof(Ne),
                                        .Key = &kNeCols[0],
                                        .Node = &kNeCols[1],
                                        .ColumnCount = Count(kNeCols),
                                        .Columns = kNeCols};
const DbTable SIP_STACK_OBJECT_MONITOR = {.Name = "SIP_STACK_OBJECT_MONITOR",
                                          .RecordSize = sizeof(Om),
                                          .Key = &kOmCols[0],
                                          .Node = &kOmCols[1],
                                          .ColumnCount = Count(kOmCols),
                                          .Columns = kOmCols};
// Has no node column, so Node stays empty: its rows are not kept per node.
const DbTable SIP_STACK_OBJECT_MONITOR_DELETE = {.Name = "SIP_STACK_OBJECT_MONITOR_DELETE",
                                                 .RecordSize = sizeof(Od),
                                                 .Key = &kOdCols[0],
                                                 .ColumnCount = Count(kOdCols),
                                                 .Columns = kOdCols};

// The before trigger resets the error flag in the row being written, while the after trigger
// removes foreign rows and empties the cache; the two cannot swap places.
const DbTable SIP_STACK_TERM_TYPES = {.Name = "SIP_STACK_TERM_TYPES",
                                      .Flags = kSub,
                                      .RecordSize = sizeof(Tt),
                                      .Key = &kTtCols[0],
                                      .ColumnCount = Count(kTtCols),
                                      .Columns = kTtCols,
                                      .AfterCount = 1,
                                      .After = kTtAfter,
                                      .BeforeCount = 1,
                                      .Before = kTtBefore};
// Subscribable without a trigger of its own, so its changes keep the plain event bits.
const DbTable SIP_STACK_TERM_TYPES_CACHE = {.Name = "SIP_STACK_TERM_TYPES_CACHE",
                                            .Flags = kSub,
                                            .RecordSize = sizeof(Tc),
                                            .Key = &kTcCols[0],
                                            .ColumnCount = Count(kTcCols),
                                            .Columns = kTcCols,
                                            .IndexCount = Count(kTcIndexes),
                                            .Indexes = kTcIndexes};

// The list ends with a null pointer instead of coming with a count, so callers walk it until they
// meet null. It is static, so the returned pointer stays valid and must not be freed.
const DbTable* const* SipDbTables() {
  // A new table has to be entered here, ahead of the closing null, or callers of this function
  // will not see it. SIP_STACK_USERS stands before SIP_STACK_REGISTRAR, whose foreign key refers
  // to it.
  static const DbTable* const kTables[] = {&SIP_STACK_CFG,
                                           &SIP_STACK_USERS,
                                           &SIP_STACK_DOMAIN_ALIASES,
                                           &SIP_STACK_REMOTE_SERVERS,
                                           &SIP_STACK_REGISTRAR,
                                           &SIP_STACK_REGISTRAR_SSL_CON,
                                           &SIP_STACK_REGISTRAR_STATS,
                                           &SIP_STACK_NETITF_ACCOUNT_STATE,
                                           &SIP_STACK_ATTACK_LOG,
                                           &SIP_STACK_NETITF_STATE,
                                           &SIP_STACK_NETITF_ERROR,
                                           &SIP_STACK_OBJECT_MONITOR,
                                           &SIP_STACK_OBJECT_MONITOR_DELETE,
                                           &SIP_STACK_TERM_TYPES,
                                           &SIP_STACK_TERM_TYPES_CACHE,
                                           nullptr};
  return kTables;
}
