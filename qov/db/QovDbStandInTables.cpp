// Stand-ins for tables of lower areas that are not built yet: the SIP stack's users, ports and
// registrations, and the telephony users and number routes. They carry the columns the audio tables and
// functions name; the areas that own them replace these with their full descriptors.
#include "qov/db/QovDbInternal.h"

using namespace qovdb;

namespace {

struct SipUserRow {
  int32_t Id, Port, Type;
  char* UserInfo;
  int32_t Secure_Mode, KeepAlive_Mode, Sdp_SrtpMode;
};
const DbColumn kSipUserCols[] = {
    Serial("Id", offsetof(SipUserRow, Id)),
    Int("Port", offsetof(SipUserRow, Port), &kI0),
    Int("Type", offsetof(SipUserRow, Type), &kI0),
    Text("UserInfo", offsetof(SipUserRow, UserInfo), 256),
    Int("Secure_Mode", offsetof(SipUserRow, Secure_Mode), &kI0),
    Int("KeepAlive_Mode", offsetof(SipUserRow, KeepAlive_Mode), &kI0),
    Int("Sdp_SrtpMode", offsetof(SipUserRow, Sdp_SrtpMode), &kI0),
};

struct SipCfgRow {
  int32_t Port, Type, RealmId, UDP_Enable, UDP_Port, TCP_Enable, TCP_Port, TLS_Enable, TLS_Port, Subs_Expires,
      Tls_PeerVerify;
};
const int32_t kSipPort = 5060, kSipTlsPort = 5061, kSubsExpires = 3600;
const DbColumn kSipCfgCols[] = {
    Key("Port", offsetof(SipCfgRow, Port)),
    Int("Type", offsetof(SipCfgRow, Type), &kI0),
    Ref("RealmId", offsetof(SipCfgRow, RealmId)),
    Bool("UDP_Enable", offsetof(SipCfgRow, UDP_Enable), &kTrue),
    Int("UDP_Port", offsetof(SipCfgRow, UDP_Port), &kSipPort),
    Bool("TCP_Enable", offsetof(SipCfgRow, TCP_Enable), &kTrue),
    Int("TCP_Port", offsetof(SipCfgRow, TCP_Port), &kSipPort),
    Bool("TLS_Enable", offsetof(SipCfgRow, TLS_Enable), &kFalse),
    Int("TLS_Port", offsetof(SipCfgRow, TLS_Port), &kSipTlsPort),
    Int("Subs_Expires", offsetof(SipCfgRow, Subs_Expires), &kSubsExpires),
    Int("Tls_PeerVerify", offsetof(SipCfgRow, Tls_PeerVerify), &kI0),
};

struct SipRegistrarRow {
  int64_t Id;
  int32_t UserId, Link_Transport, UA_Type;
  char* UA_Name;
  char* UA_Mac;
};
const DbColumn kSipRegistrarCols[] = {
    Col(DB_COL_BIGINT, "Id", offsetof(SipRegistrarRow, Id), 8, DB_KIND_KEY, nullptr, DB_COLUMN_F_GENERATED),
    Ref("UserId", offsetof(SipRegistrarRow, UserId)),
    Int("Link_Transport", offsetof(SipRegistrarRow, Link_Transport), &kI0),
    Int("UA_Type", offsetof(SipRegistrarRow, UA_Type), &kI0),
    Text("UA_Name", offsetof(SipRegistrarRow, UA_Name), 256),
    Text("UA_Mac", offsetof(SipRegistrarRow, UA_Mac), 64),
};
const DbColumn* const kSipRegistrarUser[] = {&kSipRegistrarCols[1]};
const DbColumn* const kSipUserKey[] = {&kSipUserCols[0]};
const DbForeignKey kSipRegistrarFks[] = {Fk(kSipRegistrarUser, &SIP_STACK_USERS, kSipUserKey, 0)};

}  // namespace

const DbTable SIP_STACK_USERS = {.Name = "SIP_STACK_USERS",
                                 .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                 .RecordSize = sizeof(SipUserRow),
                                 .Key = &kSipUserCols[0],
                                 .ColumnCount = Count(kSipUserCols),
                                 .Columns = kSipUserCols};
const DbTable SIP_STACK_CFG = {.Name = "SIP_STACK_CFG",
                               .Flags = DB_TABLE_F_SUBSCRIBABLE,
                               .RecordSize = sizeof(SipCfgRow),
                               .Key = &kSipCfgCols[0],
                               .ColumnCount = Count(kSipCfgCols),
                               .Columns = kSipCfgCols};
const DbTable SIP_STACK_REGISTRAR = {.Name = "SIP_STACK_REGISTRAR",
                                     .Flags = DB_TABLE_F_SUBSCRIBABLE,
                                     .RecordSize = sizeof(SipRegistrarRow),
                                     .Key = &kSipRegistrarCols[0],
                                     .ColumnCount = Count(kSipRegistrarCols),
                                     .Columns = kSipRegistrarCols,
                                     .ForeignKeyCount = Count(kSipRegistrarFks),
                                     .ForeignKeys = kSipRegistrarFks};
const DbTable* const* QovDbStandInTables() {
  static const DbTable* const kTables[] = {&SIP_STACK_USERS, &SIP_STACK_CFG, &SIP_STACK_REGISTRAR, nullptr};
  return kTables;
}

