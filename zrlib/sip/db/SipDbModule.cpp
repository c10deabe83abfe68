// The DB module "SIP Stack" (group 77): logins of the SIP threads, port assignment and
// configuration, user changes and registration events, and the user look-ups of SIP-Net.
// The shape descriptors name only the members they set; the others start empty (zero).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "zrlib/core/json/KerJson.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/media/db/MediaDb.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/sec/secitf/SecItf.h"
#include "zrlib/sec/x509/X509Db.h"
#include "zrlib/sip/db/SipDb.h"
#include "zrlib/sip/db/SipDbShared.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/PsStack.h"

namespace {

// These bits are combined into the masks of SubscribeAll and tested against DbNotifyEvent in the
// handlers, so each stays a single bit: insert, update and delete together make 7, and a handler
// can still tell them apart.
constexpr uint32_t kInsert = 1, kUpdate = 2, kDelete = 4, kUserUpdate = 0x100;

constexpr DbCursorParam kInt = sipdb::kIntParam;
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};
const DbCursorParam kOneInt[] = {kInt};
const DbCursorParam kTwoInts[] = {kInt, kInt};
const DbCursorParam kIntText[] = {kInt, kText};
const DbCursorParam kTextIntInt[] = {kText, kInt, kInt};
const DbCursorParam kIntTextIntParams[] = {kInt, kText, kInt};
const DbCursorParam kTextOnlyParams[] = {kText};
const DbCursorParam* const kTextOnly = kTextOnlyParams;

// The number before the parameter array is the parameter count; it has to agree with the array's
// length and with the $n of the statements run with the cursor. A cursor is not tied to one
// statement: kUsers1 serves look-ups by Id as well as by Port, since both pass one integer and
// read whole user rows.
const DbCursor kCfg1 = {"SIP_STACK_CFG_Q1", &SIP_STACK_CFG, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kUsers1 = {"SIP_STACK_USERS_Q1", &SIP_STACK_USERS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kUsers2 = {"SIP_STACK_USERS_Q2", &SIP_STACK_USERS, nullptr, nullptr, 0, 2, kTwoInts, {}};
const DbCursor kUsersName = {"SIP_STACK_USERS_QN", &SIP_STACK_USERS, nullptr, nullptr, 0, 2, kIntText, {}};
const DbCursor kAliases0 = {
    "SIP_STACK_DOMAIN_ALIASES_Q0", &SIP_STACK_DOMAIN_ALIASES, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kAliases1 = {
    "SIP_STACK_DOMAIN_ALIASES_Q1", &SIP_STACK_DOMAIN_ALIASES, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kVirtAddr1 = {"PS_VIRT_ADDR_SIP_Q1", &PS_VIRT_ADDR, nullptr, nullptr, 0, 1, kOneInt, {}};

using sipdb::IntRow;
using sipdb::kIntShape;
// A statement read through these cursors gives its single column the name Value. The deletes and
// updates use them too, but then only the parameter description counts, as no row is read.
const DbCursor kIntResult0 = {"SIP_DB_INT_RESULT_Q0", &kIntShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kIntResult1 = {"SIP_DB_INT_RESULT_Q1", &kIntShape, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kIntResult2 = {"SIP_DB_INT_RESULT_Q2", &kIntShape, nullptr, nullptr, 0, 2, kTwoInts, {}};
// The update in TermCacheSet uses all three parameters; its insert passes 2 as the count and uses
// only the first two, the term id and the agent text.
const DbCursor kIntTextInt = {"SIP_DB_INT_RESULT_Q4", &kIntShape, nullptr, nullptr, 0, 3,
                              kIntTextIntParams,      {}};
const DbCursor kIntResultText = {"SIP_DB_INT_RESULT_Q5", &kIntShape, nullptr, nullptr, 0, 1,
                                 kTextOnlyParams,        {}};
// The parameters are, in order, the login, the owner type and the owner id of the insert in
// SipDbUserCreateSecUser, which returns the new row's Id as Value.
const DbCursor kIntResultNew = {"SIP_DB_INT_RESULT_Q3", &kIntShape, nullptr, nullptr, 0, 3, kTextIntInt, {}};

// The rows {Id, IpAddr} of the network bindings.
struct BindRow {
  int32_t Id;
  // A null or unreadable address makes ConfigBody skip the row without counting it as bound.
  char* IpAddr;
};

// One thread that has logged in. Handle is the key: LoginReq enters a handle once only. Ps is 1
// for a SIP-Ps thread and 0 for any other type, and goes along with each port assignment sent to
// that thread.
struct Login {
  KER_T_HANDLE Handle;
  int Ps;
};

// The module context: built in place by Init (the layer hands over zeroed memory of its size) and
// taken down by Exit.
struct SipDbCtx {
  // Goes from 0 to 1 at the first login and stays there; the exchange in LoginReq lets just one
  // thread make the subscriptions, even when two log in at the same time.
  std::atomic<int> Subscribed{0};
  // Held only while the list is searched, extended or copied, never across a statement or a sent
  // message.
  std::mutex LoginLock;
  std::vector<Login> Logins;  // guarded by LoginLock
  // The SIP-Ps thread that logged in last, or 0 before there is one. Registration events go to
  // this handle alone, unlike port assignments, which go to each entry of Logins.
  std::atomic<KER_T_HANDLE> PsHandle{0};
  int RegistrarMode = 0;
  // ConStoreEnable of row 0 of X509_SSL_CON_MNG: registrations over TLS keep their connection.
  std::atomic<int> SslConStore{0};
  // The call-control data's CCT_TERM_ASSIGN belongs to a group above this one and may be missing
  // from the database. Whether it is there is asked when a SIP-Ps thread logs in (and at the first
  // look-up before any did), not on every look-up: -1 not yet asked, 0 missing, 1 there.
  std::atomic<int> CctTermAssign{-1};
};

KER_T_HANDLE Self() {
  return ApiDbItfModuleProcess();
}

using sipdb::Ie;

// A zero-terminated text field, or null.
const char* IeText(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  if (!ie) return nullptr;
  uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  // Callers use strlen and strcmp on the result, so the terminator must lie inside the field:
  // "abc" with Len 3 gives null, with Len 4 it is returned. The pointer leads into the message
  // itself and is good only as long as the message is.
  if (!len || !memchr(ie, 0, len)) return nullptr;
  return static_cast<const char*>(ie);
}

// Gives the message away: callers don't touch it afterwards, and one held by a DbMessOwner is
// released from it first.
void Send(KerMess* m, KER_T_HANDLE to) {
  KerMessSendFrom(m, to, Self());
}

// The adding calls take the address of the message pointer, so a caller must go on with the
// pointer they leave there and keep no second copy of it.
KerMess* New77(uint16_t id, uint32_t room) {
  return KerMessNew(KER_MESS_GROUP_SIP_STACK, id, room);
}

// Gives null when the port has no configuration row, which callers treat as a case of its own, not
// as an error. With forUpdate the row stays locked until the transaction ends, so that form has a
// lasting effect only inside one.
SIP_STACK_CFG_S* CfgRow(DbItf* itf, int32_t port, bool forUpdate = false) {
  // Read for every delivery and registration: kept prepared on the connection.
  return static_cast<SIP_STACK_CFG_S*>(
      ApiDbItfGetSqlPrepared(itf,
                             forUpdate ? "select * from SIP_STACK_CFG where Port=$1 for update"
                                       : "select * from SIP_STACK_CFG where Port=$1",
                             &kCfg1, 1, port));
}

// Searches by Id alone. Port, type and Disabled play no part here; a caller that depends on them
// tests them on the row, as AccountGet does with all three.
SIP_STACK_USERS_S* UserRow(DbItf* itf, int32_t id) {
  return static_cast<SIP_STACK_USERS_S*>(
      ApiDbItfGetSqlPrepared(itf, "select * from SIP_STACK_USERS where Id=$1", &kUsers1, 1, id));
}

// ---- the port's configuration ----

void AddChild(KerMess** m, void** cfg, const void* data, int32_t id, uint32_t len) {
  KerMessAddChildIe(m, cfg, data, id, len);
}
// The length counts the terminator, so "a.b" is sent as 4 bytes. Readers in the manner of IeText
// refuse a text without it.
void AddChildText(KerMess** m, void** cfg, const char* text, int32_t id) {
  AddChild(m, cfg, text, id, uint32_t(strlen(text) + 1));
}

// Fills the configuration container that SipDbPortConfig has opened. Both the message and the
// container are passed by address because each added child makes them grow; the bindings come from
// a query of their own, all else from the row.
void ConfigBody(DbItf* itf, KerMess** m, void** cfg, const SIP_STACK_CFG_S& c) {
  // Any stored value other than TLS and SIPS is sent as NONE. The reduced value, not the stored
  // one, also decides below whether UDP and TCP are opened.
  const int32_t secure =
      c.Secure_Mode == SIP_STACK_E_SECURE_MODE_TLS || c.Secure_Mode == SIP_STACK_E_SECURE_MODE_SIPS
          ? c.Secure_Mode
          : SIP_STACK_E_SECURE_MODE_NONE;
  SIP_STACK_S_CFG_COMMON common{secure};
  AddChild(m, cfg, &common, IE_SIP_STACK_CFG_COMMON, sizeof common);
  SIP_STACK_S_CFG_PS_PORT psPort{1};
  AddChild(m, cfg, &psPort, IE_SIP_STACK_CFG_PS_PORT, sizeof psPort);
  SIP_STACK_S_CFG_PS_SHARED shared{c.Sdp_GiveOffer,     c.Sdp_SrtpMode,  c.FakeAlerting_Enable,
                                   c.FakeAlerting_Tout, c.Alerting_Tout, c.Active_Tout};
  AddChild(m, cfg, &shared, IE_SIP_STACK_CFG_PS_SHARED, sizeof shared);

  // Starts as all zeros, so a transport that is not opened keeps port 0. With mode TLS, Udp_Enable
  // set and Udp_Port 5060, the block goes out with UdpPort 0.
  SIP_STACK_S_CFG_NETITF n{};
  n.Dscp = c.Dscp;
  // A secure port listens for TLS only: plain UDP and TCP would carry what the mode protects.
  if (c.Udp_Enable && secure == SIP_STACK_E_SECURE_MODE_NONE) {
    n.UdpPort = c.Udp_Port;
    n.UdpCloseDelay = c.Udp_CloseDelay;
    n.UdpPublicAddrMode = c.Udp_PublicAddrMode;
  }
  if (c.Tcp_Enable && secure == SIP_STACK_E_SECURE_MODE_NONE) {
    n.TcpPort = c.Tcp_Port;
    n.TcpCloseDelay = c.Tcp_CloseDelay;
    n.TcpPublicAddrMode = c.Tcp_PublicAddrMode;
  }
  // TLS depends on its own switch alone: in mode NONE all three transports can be open together,
  // while a secure mode with Tls_Enable off leaves all three ports 0.
  if (c.Tls_Enable) {
    n.TlsPort = c.Tls_Port;
    n.TlsCloseDelay = c.Tls_CloseDelay;
    n.TlsPublicAddrMode = c.Tls_PublicAddrMode;
  }
  n.AuthRequired = c.AuthRequired;
  n.RealmId = c.RealmId;
  n.DigestMD5 = c.DigestMD5;
  n.DigestSHA256 = c.DigestSHA256;
  n.TransT1 = c.TransT1;
  n.TransT2 = c.TransT2;
  n.TransT4 = c.TransT4;
  n.RegistrarEnable = c.Registrar_Enable;
  n.RegistrarMaxExpiry = c.Registrar_MaxExpiry;
  // The minimum is held to the maximum, so the receiver never gets an empty range: a minimum of
  // 600 with a maximum of 300 is sent as 300 and 300.
  n.RegistrarMinExpiry =
      c.Registrar_MinExpiry < c.Registrar_MaxExpiry ? c.Registrar_MinExpiry : c.Registrar_MaxExpiry;
  n.RegistrarTcpPersistent = c.Registrar_TcpPersistent;
  n.RegistrarTlsPersistent = c.Registrar_TlsPersistent;
  n.IpFilterEnable = c.IpFilterEnable;
  n.IpFilterThreshold = c.IpFilterThreshold;
  n.IpFilterPortTout = c.IpFilterPortTout;
  n.IpFilterSecCtxTout = c.IpFilterSecCtxTout;
  n.IpFilterRelaxTout = c.IpFilterRelaxTout;
  n.IpFilterStartTout = c.IpFilterStartTout;
  AddChild(m, cfg, &n, IE_SIP_STACK_CFG_NETITF, sizeof n);

  // Counts the addresses that were really sent, not the rows: a port whose binding rows are all
  // unreadable is treated like one that has none.
  int bound = 0;
  DbItfIterator* it = NetDbGetBindIter(itf, kSipDbObjectType, c.Port);
  for (void* row = it ? ApiDbItfFirst(it) : nullptr; row; row = ApiDbItfNext(it)) {
    NET_S_IP_ADDR a{};
    const auto* r = static_cast<BindRow*>(row);
    if (!r->IpAddr || NetAddrFromText(&a, r->IpAddr, -1) != 1) continue;
    AddChild(m, cfg, &a, IE_SIP_STACK_CFG_BIND_ADDR, sizeof a);
    ++bound;
  }
  // At least one address is sent in each case. Without a usable binding it is the all-zero IPv4
  // address, which binds to every IPv4 interface.
  if (!bound) {
    NET_S_IP_ADDR any{};
    any.Version = NET_E_IP_VERSION_VERSION_4;
    AddChild(m, cfg, &any, IE_SIP_STACK_CFG_BIND_ADDR, sizeof any);
  }

  // The same field type carries a user's own two switches in NetItfGetUser and SecUserVerify; here
  // it holds the port's.
  SIP_STACK_S_REG_PERSISTENT persistent{c.Registrar_TcpPersistent, c.Registrar_TlsPersistent};
  AddChild(m, cfg, &persistent, IE_SIP_STACK_REG_PERSISTENT, sizeof persistent);
  if (c.LocalDomainName && *c.LocalDomainName)
    AddChildText(m, cfg, c.LocalDomainName, IE_SIP_STACK_CFG_LOCAL_DOMAIN);
  if (c.Stun_Srv_Adr && *c.Stun_Srv_Adr) AddChildText(m, cfg, c.Stun_Srv_Adr, IE_SIP_STACK_CFG_STUN_SRV);
  SIP_STACK_S_CFG_STUN stun{c.Stun_ResponseEnable, c.Stun_Srv_Port};
  AddChild(m, cfg, &stun, IE_SIP_STACK_CFG_STUN, sizeof stun);
  // The value -1 in the row means that nothing is chosen, and it is translated for the receiver: a
  // CA list of -1 is sent as -2, a list 5 as 5. The policy's type and id go together: when the
  // type is -1 both are sent as 0, whatever Tls_PolicyId holds.
  SIP_STACK_S_CFG_TLS_SRV tls{c.Tls_MinProtocol,
                              c.Tls_SecurityLevel,
                              c.Tls_PeerVerify,
                              c.Tls_CertId,
                              c.Tls_TrustedCAListId == -1 ? -2 : c.Tls_TrustedCAListId,
                              c.Tls_PolicyType == -1 ? 0 : c.Tls_PolicyType,
                              c.Tls_PolicyType == -1 ? 0 : c.Tls_PolicyId};
  AddChild(m, cfg, &tls, IE_SIP_STACK_CFG_TLS_SRV, sizeof tls);
  SIP_STACK_S_KEEP_ALIVE keepAlive{c.KeepAlive_Mode, c.KeepAlive_Tout};
  AddChild(m, cfg, &keepAlive, IE_SIP_STACK_KEEP_ALIVE, sizeof keepAlive);
}

// ---- change notifications ----

// A notice without keys (DbNotifyIsReload) comes after a gap in the change listener's listening:
// changes of the table may have been missed, so each handler takes every row of its table as changed.

std::vector<int32_t> IntsOf(DbItf* itf, const char* sql) {
  // All values are collected before the caller acts on them, so the statements it runs for each
  // value do not fall into this iteration. When no iterator is given the result is an empty list,
  // the same as for no rows.
  std::vector<int32_t> out;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql, &kIntResult0, 0);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    out.push_back(static_cast<IntRow*>(r)->Value);
  return out;
}

// Every SIP port, and any port a configuration row names.
std::vector<int32_t> SipPorts(DbItf* itf) {
  // The union also drops duplicates, so a port found in both tables is listed once. The second
  // half brings in ports that have a configuration row but are not assigned to the SIP stack.
  return IntsOf(itf,
                "select VirtAddr as Value from PS_VIRT_ADDR where StackId=13 union select Port from "
                "SIP_STACK_CFG order by 1");
}

// ---- terminal types ----

std::vector<DBITF_S_EVENT_KEY> Keys(KerMess* m);

const DbCursor kTermTypes1 = {
    "SIP_STACK_TERM_TYPES_Q1", &SIP_STACK_TERM_TYPES, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kTermCache0 = {
    "SIP_STACK_TERM_TYPES_CACHE_Q0", &SIP_STACK_TERM_TYPES_CACHE, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kTermCache1 = {
    "SIP_STACK_TERM_TYPES_CACHE_Q1", &SIP_STACK_TERM_TYPES_CACHE, nullptr, nullptr, 0, 1, kOneInt, {}};

// The call-control data's row of a terminal type (its description and type), read only where the
// database has that table: it belongs to a group above this one.
struct CctTermType {
  int32_t Type;
  char* Descr;
};
// The offsets follow CctTermType: Type takes bytes 0 to 3, and the pointer Descr begins at 8
// because of its alignment on a 64-bit platform. Whoever moves or adds a member there has to
// change this table and ColumnCount as well.
const DbColumn kCctTermTypeCols[] = {
    {DB_COL_INTEGER, "TYPE", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    {DB_COL_VARCHAR, "DESCR", 8, 255, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kCctTermTypeShape = {.Name = "SIP_DB_CCT_TERM_TYPE",
                                   .Flags = DB_TABLE_F_SHAPE,
                                   .RecordSize = sizeof(CctTermType),
                                   .ColumnCount = 2,
                                   .Columns = kCctTermTypeCols};
const DbCursor kCctTermType1 = {
    "SIP_DB_CCT_TERM_TYPE_Q1", &kCctTermTypeShape, nullptr, nullptr, 0, 1, kOneInt, {}};

// to_regclass gives null for an unknown name instead of raising an error, so the question can be
// asked inside a running transaction without breaking it. The name is put into the statement as it
// stands; callers pass literals only. A failed query counts as a missing table.
bool HasTable(DbItf* itf, const char* lowerName) {
  char sql[160];
  snprintf(sql, sizeof sql, "select case when to_regclass('%s') is null then 0 else 1 end as Value",
           lowerName);
  auto* r = static_cast<IntRow*>(ApiDbItfGetSql(itf, sql, &kIntResult0, 0));
  return r && r->Value;
}

// Whether the database has the call-control data's CCT_TERM_ASSIGN; a failed question leaves the
// answer open, so that the next look-up asks again.
void CctTermAssignCheck(DbItf* itf, SipDbCtx* ctx) {
  auto* r = static_cast<IntRow*>(ApiDbItfGetSql(
      itf, "select case when to_regclass('cct_term_assign') is null then 0 else 1 end as Value", &kIntResult0,
      0));
  ctx->CctTermAssign = r ? (r->Value ? 1 : 0) : -1;
}

// Enters one row into the shared table; a pattern that does not compile marks the row.
void TermTypeEnter(DbItf* itf, SipTermTypeCache* cache, const SIP_STACK_TERM_TYPES_S& row, bool withCct) {
  // The name stays empty and the type -1 when the call-control table is missing or has no row with
  // this Id; the terminal type is entered all the same.
  std::string name;
  int32_t type = -1;
  if (withCct)
    if (auto* c = static_cast<CctTermType*>(ApiDbItfGetSql(
            itf, "select Type,Descr from CCT_TERM_TYPES where Id=$1", &kCctTermType1, 1, row.Id))) {
      type = c->Type;
      if (c->Descr) name = c->Descr;
    }
  SipTermTypeHead head{row.Id, name.c_str(), type};
  SIP_STACK_S_TERM_TYPE rec{};
  rec.Pattern = row.Regex;
  rec.Pars = {row.Pars_MacFromUrn,     row.Pars_FakeAlerting,   row.Pars_Progress_AV_FullOnly,
              row.Pars_AVPF_Supported, row.Pars_AVPF_Exclusive, row.Pars_SYMM_SEND_Exclusive,
              row.Pars_DigestSha256,   row.Pars_AppUaType};
  rec.Revision = {row.Rev_Major, row.Rev_Minor, row.Rev_Patch};
  // Only a change is written: the update's own notification enters the row again.
  if (!SipTermTypeUpdate(cache, &head, &rec))
    ApiDbItfCommand(itf, "update SIP_STACK_TERM_TYPES set RegexError=true where Id=$1 and not RegexError",
                    &kIntResult1, 1, row.Id);
}

// Reads the rows completely before the caller acts on any of them. The returned rows are plain
// copies whose Regex points into the strings of patterns, so patterns must be empty on entry and
// must live, unchanged, as long as the rows are used. The id is ignored when the cursor has no
// parameter.
std::vector<SIP_STACK_TERM_TYPES_S> TermTypeRows(DbItf* itf, std::vector<std::string>* patterns,
                                                 const char* sql, const DbCursor* cursor, int32_t id) {
  std::vector<SIP_STACK_TERM_TYPES_S> rows;
  DbItfIterator* it = cursor->ParamCount ? ApiDbItfIteratorSql(itf, 0, sql, cursor, 1, id)
                                         : ApiDbItfIteratorSql(itf, 0, sql, cursor, 0);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* t = static_cast<SIP_STACK_TERM_TYPES_S*>(r);
    rows.push_back(*t);
    patterns->emplace_back(t->Regex ? t->Regex : "");
  }
  // The pointers are set only now that patterns has stopped growing: a growing vector moves its
  // strings, and the bytes of short ones move with them. A null Regex stays null; its empty entry
  // in patterns only keeps both lists at the same index.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Regex = rows[i].Regex ? patterns->at(i).data() : nullptr;
  return rows;
}

const DbCursor kTermTypes0 = {
    "SIP_STACK_TERM_TYPES_Q0", &SIP_STACK_TERM_TYPES, nullptr, nullptr, 0, 0, nullptr, {}};

// Copies id and agent text out of the rows first and fills the shared table afterwards. Rows
// without an agent are passed over, as there would be nothing to look them up by.
void TermCachePutRows(DbItf* itf, SipTermTypeCache* cache, const char* sql, const DbCursor* cursor,
                      int32_t id) {
  std::vector<std::pair<int32_t, std::string>> rows;
  DbItfIterator* it = cursor->ParamCount ? ApiDbItfIteratorSql(itf, 0, sql, cursor, 1, id)
                                         : ApiDbItfIteratorSql(itf, 0, sql, cursor, 0);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* c = static_cast<SIP_STACK_TERM_TYPES_CACHE_S*>(r);
    if (c->UserAgent) rows.emplace_back(c->TermId, c->UserAgent);
  }
  for (const auto& [term, ua] : rows) SipTermTypeCachePut(cache, term, ua.c_str());
}

// At the first login: the shared table learns every term type and cached agent, and this module
// becomes the receiver of its new results only then: a match against the half-filled table would
// report a miss that replaces the stored result of its agent.
void TermTypesLoad(DbItf* itf, SipTermTypeCache* cache) {
  // The share lock taken in this transaction lets others read both tables but holds writers back
  // until ApiDbItfEnd, so types and cached agents are read as one consistent state.
  ApiDbItfBegin(itf);
  // Subscribed already: a change committed before the rows are read is read here, and its
  // notification then enters the same row again (nothing changes); one committed later waits for
  // the end of the load, so its notification never enters a row the load then enters older.
  ApiDbItfCommandText(itf, "lock table SIP_STACK_TERM_TYPES, SIP_STACK_TERM_TYPES_CACHE in share mode");
  // Asked once for the whole load, not for each row, since each question is a statement of its
  // own.
  const bool withCct = HasTable(itf, "cct_term_types");
  std::vector<std::string> patterns;
  for (const SIP_STACK_TERM_TYPES_S& row :
       TermTypeRows(itf, &patterns, "select * from SIP_STACK_TERM_TYPES order by Id", &kTermTypes0, 0))
    TermTypeEnter(itf, cache, row, withCct);
  // The cached agents follow the types because each of them names a type by its TermId.
  TermCachePutRows(itf, cache, "select * from SIP_STACK_TERM_TYPES_CACHE order by Id", &kTermCache0, 0);
  ApiDbItfEnd(itf, 2);
  SipTermTypeCacheSetDb(cache, DbItfThreadHandle(itf));
}

// Handles each key in a transaction of its own. The row is read with a lock, so nobody can change
// it between the read and its entry into the shared table, and an older state can't overwrite a
// newer one. A key whose row is gone is removed from the shared table.
void TermTypeChange(DbItf* itf, KerMess* m) {
  SipTermTypeCache* cache = SipTermTypeCacheGet();
  if (!cache) return;
  if (DbNotifyIsReload(m)) {
    // Every row is entered again (an unchanged one changes nothing); one deleted in the gap stays in
    // the shared table until a restart, as the table cannot list what it holds.
    ApiDbItfBegin(itf);
    // Does for the whole table what the row lock does for a single key below: no row can change
    // until all of them are entered.
    ApiDbItfCommandText(itf, "lock table SIP_STACK_TERM_TYPES in share mode");
    const bool withCct = HasTable(itf, "cct_term_types");
    std::vector<std::string> patterns;
    for (const SIP_STACK_TERM_TYPES_S& row :
         TermTypeRows(itf, &patterns, "select * from SIP_STACK_TERM_TYPES order by Id", &kTermTypes0, 0))
      TermTypeEnter(itf, cache, row, withCct);
    ApiDbItfEnd(itf, 2);
    return;
  }
  // A pattern that does not compile leads through here twice: TermTypeEnter marks the row, that
  // update brings a new notification, and on the second pass the row is already marked, so nothing
  // is written and the circle ends.
  for (const DBITF_S_EVENT_KEY& k : Keys(m)) {
    ApiDbItfBegin(itf);
    std::vector<std::string> patterns;
    auto rows = TermTypeRows(itf, &patterns, "select * from SIP_STACK_TERM_TYPES where Id=$1 for update",
                             &kTermTypes1, k.PrimaryKey);
    if (rows.empty())
      SipTermTypeDelete(cache, k.PrimaryKey);
    else
      TermTypeEnter(itf, cache, rows[0], HasTable(itf, "cct_term_types"));
    ApiDbItfEnd(itf, 2);
  }
}

// Only ever puts entries in: the subscription leaves out deletes, and a key whose row has gone by
// now finds no row and changes nothing.
void TermCacheChange(DbItf* itf, KerMess* m) {
  SipTermTypeCache* cache = SipTermTypeCacheGet();
  if (!cache) return;
  if (DbNotifyIsReload(m)) {
    TermCachePutRows(itf, cache, "select * from SIP_STACK_TERM_TYPES_CACHE order by Id", &kTermCache0, 0);
    return;
  }
  for (const DBITF_S_EVENT_KEY& k : Keys(m))
    TermCachePutRows(itf, cache, "select * from SIP_STACK_TERM_TYPES_CACHE where Id=$1", &kTermCache1,
                     k.PrimaryKey);
}

// ---- logins ----

struct Sub {
  const DbTable* Table;
  // Mask of the event bits that lead to a notification; other events on the table are not
  // reported.
  uint32_t Events;
  // The message id under which the notification comes back to Handler.
  uint16_t Id;
};

// Runs once, for the login that moved Subscribed from 0 to 1; that thread is the one named as
// first in the value subscriptions. The terminal types are loaded here as well, so this login
// takes longer than the later ones.
void SubscribeAll(DbItf* itf, SipDbCtx* ctx, KER_T_HANDLE first) {
  // Several tables may share one message id when the same reaction fits. The handler then asks
  // DbNotifyTable which table it was, because the number it needs may stand in PrimaryKey for one
  // table and in ParInt for another.
  const Sub subs[] = {
      {&PS_VIRT_ADDR, kInsert | kUserUpdate, KER_MESS_ENUM_SIP_STACK_DB_SUBS_PORT_ASSIGN_CHANGE},
      {&SIP_STACK_CFG, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_PORT_CONFIG},
      {&SIP_STACK_USERS, kUpdate | SIP_DB_EVENT_USER_AOR | SIP_DB_EVENT_USER_ACCOUNT,
       KER_MESS_ENUM_SIP_STACK_DB_SUBS_USER},
      {&SIP_STACK_REGISTRAR, SIP_DB_EVENT_REG_LIVE | SIP_DB_EVENT_REG_ENDED,
       KER_MESS_ENUM_SIP_STACK_DB_SUBS_REGISTRAR},
      {&SIP_STACK_DOMAIN_ALIASES, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_ALIASES},
      {&SIP_STACK_REMOTE_SERVERS, kUpdate, KER_MESS_ENUM_SIP_STACK_DB_SUBS_REMOTE_SERVER},
      {&SEC_USER_CLIENTS, kUpdate, KER_MESS_ENUM_SIP_STACK_DB_SUBS_SEC_CLIENT},
      {&X509_CLIENT_CERTS, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_SEC_CLIENT},
      {&X509_CERTS, kInsert | kUpdate | kDelete | kX509EventTrustedCa,
       KER_MESS_ENUM_SIP_STACK_DB_SUBS_X509_CERT},
      {&X509_TRUSTED_CA_LISTS_CERTS, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_X509_CERT},
      {&MEDIA_RTP_PROFILE_CODEC, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC1},
      {&MEDIA_RTP_PROFILE_CODEC_H264, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC1},
      {&MEDIA_RTP_PROFILE_CODEC_G729, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC1},
      {&MEDIA_RTP_PORT, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC},
      {&MEDIA_RTP_INTERFACE, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC},
      {&MEDIA_RTP_CRYPTO, kInsert | kUpdate | kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC},
  };
  // The answers of one notification reach the first thread in the order of the notifications.
  // Tables a catalog may lack (a program without certificates or media) are left out.
  for (const Sub& s : subs)
    if (DbItfFindTable(itf, s.Table->Name) == s.Table)
      ApiDbItfSubscribeValue(itf, s.Table, s.Events, s.Id, first, nullptr);
  // A change of a port's address bindings comes back under this id and makes PortConfigChange send
  // the configuration with the force mark.
  NetDbBindSubscribe(itf, kSipDbObjectType, KER_MESS_ENUM_SIP_STACK_DB_SUBS_ITF_BIND);
  (void)ctx;
  // Subscribed before the load, so that no change between the two goes unheard.
  if (SipTermTypeCache* cache = SipTermTypeCacheGet()) {
    ApiDbItfSubscribe(itf, &SIP_STACK_TERM_TYPES, kInsert | kUpdate | kDelete,
                      KER_MESS_ENUM_SIP_STACK_DB_SUBS_TERM_TYPE, nullptr);
    ApiDbItfSubscribe(itf, &SIP_STACK_TERM_TYPES_CACHE, kInsert | kUpdate,
                      KER_MESS_ENUM_SIP_STACK_DB_SUBS_TERM_TYPE_CACHE, nullptr);
    TermTypesLoad(itf, cache);
  }
  // The catalog is asked by name and must return this very table; a program without the
  // certificate tables leaves out both subscriptions.
  if (DbItfFindTable(itf, X509_SSL_CON_OWNER.Name) == &X509_SSL_CON_OWNER) {
    ApiDbItfSubscribe(itf, &X509_SSL_CON_OWNER, kDelete, KER_MESS_ENUM_SIP_STACK_DB_SUBS_X509_SSL_CON_OWNER,
                      nullptr);
    ApiDbItfSubscribe(itf, &X509_SSL_CON_MNG, kInsert | kUpdate | kDelete,
                      KER_MESS_ENUM_SIP_STACK_DB_SUBS_X509_SSL_CON_MNG, nullptr);
  }
}

// Every SIP port of PS_VIRT_ADDR to one thread.
void AssignAllPorts(DbItf* itf, KER_T_HANDLE to, int ps) {
  // The port numbers are collected first because PsDbPortAssign gets the same itf and should not
  // work on it while the iterator is still walking.
  std::vector<int32_t> ports;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from PS_VIRT_ADDR where StackId=$1 order by VirtAddr", &kVirtAddr1, 1, kSipDbStackId);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    ports.push_back(static_cast<PS_S_VIRT_ADDR_ROW*>(r)->VirtAddr);
  for (int32_t p : ports) PsDbPortAssign(itf, p, -1, to, ps);
}

// A repeated login of the same handle assigns nothing again; all it does is renew the answer about
// CCT_TERM_ASSIGN when it comes from a SIP-Ps thread. A message without the module type is
// ignored.
void LoginReq(DbItf* itf, SipDbCtx* ctx, KerMess* m) {
  const auto* type = Ie<int32_t>(m, IE_SIP_STACK_MODULE_TYPE);
  if (!type) return;
  const int ps = *type == SIP_STACK_E_MODULE_TYPE_PS;
  const KER_T_HANDLE from = m->SrcHandle;
  // Every login of a SIP-Ps thread asks again, so a table made meanwhile is read from then on.
  if (ps) CctTermAssignCheck(itf, ctx);
  bool added = false;
  {
    // The block ends the lock before the subscriptions and assignments below, which run statements
    // and send messages. The thread is in the list before its ports are assigned, so a port added
    // meanwhile reaches it through PortAssignChange, at worst a second time.
    std::lock_guard<std::mutex> lock(ctx->LoginLock);
    bool known = false;
    for (const Login& l : ctx->Logins) known = known || l.Handle == from;
    if (!known) {
      ctx->Logins.push_back({from, ps});
      added = true;
    }
  }
  if (!added) return;
  // Subscribed before the ports are assigned, so no change between the two goes unheard.
  int expected = 0;
  // The exchange succeeds only while Subscribed is still 0, so for one login only; each later one
  // goes straight on to its ports.
  if (ctx->Subscribed.compare_exchange_strong(expected, 1)) SubscribeAll(itf, ctx, from);
  if (ps) ctx->PsHandle = from;
  AssignAllPorts(itf, from, ps);
}

std::vector<Login> Logins(SipDbCtx* ctx) {
  // Returns a copy, so the caller can send to all threads without holding the lock and without
  // being disturbed by a login that extends the list.
  std::lock_guard<std::mutex> lock(ctx->LoginLock);
  return ctx->Logins;
}

// ---- notifications ----

template <class F>
void ForEachKey(KerMess* m, F f) {
  // One message can carry several keys. Key and text handed to f point into the message, so f has
  // to copy what it wants to keep after the message.
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie;
       ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    // Such a field is too short for the fixed members that f reads, so it is passed over and the
    // next one is tried.
    if (len < kDbEventKeyHead) continue;
    const auto* key = static_cast<const DBITF_S_EVENT_KEY*>(ie);
    const char* text = nullptr;
    uint32_t textLen = 0;
    if (len > kDbEventKeyHead) {
      text = key->ParString;
      const void* end = memchr(text, 0, len - kDbEventKeyHead);
      // The text ends at its first zero byte or, without one, at the end of the field: 7 bytes
      // starting with "ab" and a zero give length 2, 7 bytes without a zero give 7. It need not be
      // terminated, so f must go by the length. A key without text gives null and 0.
      textLen = end ? uint32_t(static_cast<const char*>(end) - text) : len - kDbEventKeyHead;
    }
    f(*key, text, textLen);
  }
}

// The integer members of an event's JSON; a member that is missing, null, not an integer (or a
// decimal text) or outside 32 bits is -1.
struct JsonInts {
  // Null when the event had no text or the text did not parse; Get then answers -1 for each name,
  // so handlers need no test of their own.
  KerJsonObject* Obj;
  JsonInts(const char* text, uint32_t len) : Obj(text && len ? KerJsonParse(text, int32_t(len)) : nullptr) {}
  ~JsonInts() {
    if (Obj) KerJsonObjectFree(Obj);
  }
  // The destructor frees Obj, so a copy would free the same object a second time.
  JsonInts(const JsonInts&) = delete;
  JsonInts& operator=(const JsonInts&) = delete;
  // Gives -1 for anything unusable, and callers read -1 as "not given". The number 5 and the text
  // "5" both give 5; "5x", an empty text and 3000000000 give -1.
  int32_t Get(const char* name) const {
    const KerJsonValue* v = Obj ? KerJsonObjectGet(Obj, name) : nullptr;
    if (!v) return -1;
    if (v->Type == KER_JSON_INT) return v->Int >= INT32_MIN && v->Int <= INT32_MAX ? int32_t(v->Int) : -1;
    if (v->Type != KER_JSON_STRING) return -1;
    const char* s = KerJsonGetStr(v);
    if (!s || !*s) return -1;
    char* stop = nullptr;
    // A number too large for strtoll comes back as its largest or smallest value, which the 32-bit
    // test below rejects, so errno need not be asked. The test of *stop refuses anything left over
    // after the digits.
    long long x = strtoll(s, &stop, 10);
    if (*stop || x < INT32_MIN || x > INT32_MAX) return -1;
    return int32_t(x);
  }
};

// Tells each logged-in thread about each new port. The key only says which port to look at;
// whether it belongs to the SIP stack is decided by reading its row again.
void PortAssignChange(DbItf* itf, SipDbCtx* ctx, KerMess* m) {
  std::vector<int32_t> ports;
  ForEachKey(m,
             [&](const DBITF_S_EVENT_KEY& key, const char*, uint32_t) { ports.push_back(key.PrimaryKey); });
  if (DbNotifyIsReload(m))
    ports = IntsOf(itf, "select VirtAddr as Value from PS_VIRT_ADDR where StackId=13 order by 1");
  // One copy for the whole notification, so all its ports go to the same set of threads.
  const std::vector<Login> logins = Logins(ctx);
  for (int32_t port : ports) {
    auto* va = static_cast<PS_S_VIRT_ADDR_ROW*>(
        ApiDbItfGetSql(itf, "select * from PS_VIRT_ADDR where VirtAddr=$1", &kVirtAddr1, 1, port));
    // PS_VIRT_ADDR holds the ports of other stacks too, and a port may have been deleted between
    // the notification and this read; both are passed over.
    if (!va || va->StackId != kSipDbStackId) continue;
    for (const Login& l : logins) PsDbPortAssign(itf, port, -1, l.Handle, l.Ps);
  }
}

// Sends the complete configuration newly built from the database, not the difference, so the
// owners end up right even if they missed an earlier change.
void SendConfigToOwners(DbItf* itf, int32_t port, int force) {
  PsDbSendToPortOwners(itf, port, SipDbPortConfig(itf, port, force));
}

// Serves changes of SIP_STACK_CFG with force 0 and changes of the address bindings with force 1;
// in both cases PrimaryKey is taken as the port. A port whose row was deleted is still sent a
// message, with an empty configuration in it.
void PortConfigChange(DbItf* itf, KerMess* m, int force) {
  std::vector<int32_t> ports;
  ForEachKey(m,
             [&](const DBITF_S_EVENT_KEY& key, const char*, uint32_t) { ports.push_back(key.PrimaryKey); });
  // A port whose row went in the gap gets its empty configuration, as after its delete.
  if (DbNotifyIsReload(m)) ports = SipPorts(itf);
  for (int32_t port : ports) SendConfigToOwners(itf, port, force);
}

// The type is sent as given: for a user change it comes from the event's text and is -1 when that
// doesn't name one.
KerMess* UserMess(uint16_t id, int32_t port, int32_t user, int32_t type) {
  KerMess* u = New77(id, 64);
  KerMessAddIe(&u, &port, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_USER_ID uid{user, type};
  KerMessAddIe(&u, &uid, IE_SIP_STACK_USER_ID, sizeof uid);
  return u;
}

struct UserRef {
  int32_t Id, Type, Port;
};
// The offsets 0, 4 and 8 follow the members of UserRef, and the statements read with this shape
// select columns of just these names.
const DbColumn kUserRefCols[] = {{DB_COL_INTEGER, "ID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                 {DB_COL_INTEGER, "TYPE", 4, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                 {DB_COL_INTEGER, "PORT", 8, 4, nullptr, nullptr, 0, DB_KIND_REFERENCE, -1}};
const DbTable kUserRefShape = {.Name = "SIP_DB_USER_REF",
                               .Flags = DB_TABLE_F_SHAPE,
                               .RecordSize = sizeof(UserRef),
                               .ColumnCount = 3,
                               .Columns = kUserRefCols};
const DbCursor kUserRef0 = {"SIP_DB_USER_REF_Q0", &kUserRefShape, nullptr, nullptr, 0, 0, nullptr, {}};
const DbCursor kUserRef1 = {"SIP_DB_USER_REF_Q1", &kUserRefShape, nullptr, nullptr, 0, 1, kOneInt, {}};

// Copies the rows, which are plain integers, so the list stands on its own and the caller can run
// other statements while going through it. No iterator gives an empty list.
std::vector<UserRef> UserRefsFrom(DbItfIterator* it) {
  std::vector<UserRef> out;
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    out.push_back(*static_cast<UserRef*>(r));
  return out;
}
// The single value may be used more than once in the statement: RemoteServerChange compares two
// columns with the same $1.
std::vector<UserRef> UserRefs(DbItf* itf, const char* sql, int32_t value) {
  return UserRefsFrom(ApiDbItfIteratorSql(itf, 0, sql, &kUserRef1, 1, value));
}
std::vector<UserRef> UserRefsOf(DbItf* itf, const char* sql) {
  return UserRefsFrom(ApiDbItfIteratorSql(itf, 0, sql, &kUserRef0, 0));
}

// A user without a port (-1) has no owners to tell, so nothing is sent. The type in the message is
// the one the caller names, not u.Type.
void SendUserChanged(DbItf* itf, const UserRef& u, uint16_t id, int32_t type) {
  if (u.Port != -1) PsDbSendToPortOwners(itf, u.Port, UserMess(id, u.Port, u.Id, type));
}

// What a user's change of its parameters sends: an account's owners DB_ACCOUNT_CHANGED (every
// change of an account is one), an AOR user's DB_USER_PARAMS_CHANGED.
void SendUserParamsChanged(DbItf* itf, const UserRef& u) {
  // A user that is neither an account nor an AOR user gets no message at all.
  if (u.Type == SIP_STACK_E_USER_TYPE_ACCOUNT)
    SendUserChanged(itf, u, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, SIP_STACK_E_USER_TYPE_ACCOUNT);
  else if (u.Type == SIP_STACK_E_USER_TYPE_AOR)
    SendUserChanged(itf, u, KER_MESS_ENUM_SIP_STACK_DB_USER_PARAMS_CHANGED, SIP_STACK_E_USER_TYPE_AOR);
}

// Takes type and ports from the event's text rather than from the table, because the old port can
// no longer be read there once the row has changed. All keys are taken out of the message first
// and acted on afterwards.
void UserChange(DbItf* itf, KerMess* m) {
  if (DbNotifyIsReload(m)) {
    // Which users changed, and how, is not known afterwards: each one counts as changed in its
    // parameters. Registrations stay: an identity change cannot be told from the rows.
    for (const UserRef& u : UserRefsOf(itf, "select Id,Type,Port from SIP_STACK_USERS order by Id"))
      SendUserParamsChanged(itf, u);
    return;
  }
  const uint32_t events = DbNotifyEvent(m);
  struct Change {
    int32_t Id, Type, OldPort, NewPort;
  };
  std::vector<Change> changes;
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY& key, const char* text, uint32_t len) {
    JsonInts j(text, len);
    Change c{key.PrimaryKey, j.Get("Type"), j.Get("OldPort"), j.Get("NewPort")};
    // With only one of the ports given, the other is taken to be the same, and one message goes
    // out. With 5 as the old and 7 as the new port both are told; with neither given, nobody is.
    if (c.OldPort == -1) c.OldPort = c.NewPort;
    if (c.NewPort == -1) c.NewPort = c.OldPort;
    changes.push_back(c);
  });
  for (const Change& c : changes) {
    uint16_t id = 0;
    // An identity change counts before an account change when both bits are set, since only the
    // first one also has to remove the stored registrations.
    if (events & SIP_DB_EVENT_USER_AOR) {
      // The registrations name the user's old identity: they go with it.
      ApiDbItfCommand(itf, "delete from SIP_STACK_REGISTRAR where UserId=$1", &kIntResult1, 1, c.Id);
      id = KER_MESS_ENUM_SIP_STACK_DB_USER_AOR_CHANGED;
    } else if (events & SIP_DB_EVENT_USER_ACCOUNT) {
      id = KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED;
    }
    // For a plain update the user's type selects the message. A type that is neither AOR nor
    // account leaves id as it was, so 0 unless one of the events above set it, and then nothing is
    // sent.
    if (events & kUpdate) {
      if (c.Type == SIP_STACK_E_USER_TYPE_AOR) id = KER_MESS_ENUM_SIP_STACK_DB_USER_PARAMS_CHANGED;
      if (c.Type == SIP_STACK_E_USER_TYPE_ACCOUNT) id = KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_PARAMS_CHANGED;
    }
    if (!id) continue;
    if (c.NewPort != -1) PsDbSendToPortOwners(itf, c.NewPort, UserMess(id, c.NewPort, c.Id, c.Type));
    // The owners of the port the user has left get a message of their own, naming their port;
    // without it they would go on using the user.
    if (c.OldPort != c.NewPort && c.OldPort != -1)
      PsDbSendToPortOwners(itf, c.OldPort, UserMess(id, c.OldPort, c.Id, c.Type));
  }
}

// A registration's row as its events name it: {UserId, BalancerId, Port} and whether it is live.
struct RegRef {
  // Live is not a column of SIP_STACK_REGISTRAR; the statement of RegistrarReload computes it as 1
  // or 0.
  int32_t UserId, BalancerId, Port, Live;
};
const DbColumn kRegRefCols[] = {{DB_COL_INTEGER, "USERID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                {DB_COL_INTEGER, "BALANCERID", 4, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                                {DB_COL_INTEGER, "PORT", 8, 4, nullptr, nullptr, 0, DB_KIND_REFERENCE, -1},
                                {DB_COL_INTEGER, "LIVE", 12, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kRegRefShape = {.Name = "SIP_DB_REG_REF",
                              .Flags = DB_TABLE_F_SHAPE,
                              .RecordSize = sizeof(RegRef),
                              .ColumnCount = 4,
                              .Columns = kRegRefCols};
const DbCursor kRegRef0 = {"SIP_DB_REG_REF_Q0", &kRegRefShape, nullptr, nullptr, 0, 0, nullptr, {}};

// The user type is fixed to AOR here, so callers pass only the user's id, together with the
// balancer that tells several registrations of one user apart.
void SendRegistration(KER_T_HANDLE ps, uint16_t id, int32_t port, int32_t user, int32_t balancer) {
  KerMess* u = UserMess(id, port, user, SIP_STACK_E_USER_TYPE_AOR);
  KerMessAddIe(&u, &balancer, IE_SIP_STACK_BLNC_ID, 4);
  Send(u, ps);
}

// After a gap every registration is told as it stands: the live ones registered, the others not.
void RegistrarReload(DbItf* itf, KER_T_HANDLE ps) {
  std::vector<RegRef> rows;
  // ValidTo is compared with the current time in UTC without a zone, so the session's time zone
  // has no influence. The comparison is strict: a registration that ends at this very moment
  // counts as not live, and so does one without an end time.
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0,
                                          "select UserId,BalancerId,Port,case when ValidTo > (now() at time "
                                          "zone 'UTC') then 1 else 0 end as Live from SIP_STACK_REGISTRAR "
                                          "order by Id",
                                          &kRegRef0, 0);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    rows.push_back(*static_cast<RegRef*>(r));
  for (const RegRef& r : rows) {
    if (r.Port == -1) continue;
    SendRegistration(
        ps,
        r.Live ? KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED : KER_MESS_ENUM_SIP_STACK_DB_USER_UNREGISTERED,
        r.Port, r.UserId, r.BalancerId);
  }
}

// Takes port, user and balancer from the event's text and does not read the row, so the end of a
// registration can be told even when its row is already deleted. Without a port or without a
// SIP-Ps login there is no one to tell and the key is dropped.
void RegistrarChange(DbItf* itf, SipDbCtx* ctx, KerMess* m) {
  const uint32_t events = DbNotifyEvent(m);
  const KER_T_HANDLE ps = ctx->PsHandle;
  if (DbNotifyIsReload(m)) {
    if (ps) RegistrarReload(itf, ps);
    return;
  }
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY&, const char* text, uint32_t len) {
    JsonInts j(text, len);
    int32_t port = j.Get("Port"), user = j.Get("UserId"), balancer = j.Get("BalancerId");
    if (port == -1 || !ps) return;
    // If a notification carries both bits, the end wins.
    uint16_t id = (events & SIP_DB_EVENT_REG_ENDED)  ? KER_MESS_ENUM_SIP_STACK_DB_USER_UNREGISTERED
                  : (events & SIP_DB_EVENT_REG_LIVE) ? KER_MESS_ENUM_SIP_STACK_DB_USER_REGISTERED
                                                     : 0;
    if (id) SendRegistration(ps, id, port, user, balancer);
  });
}

// ---- changes of the tables the ports and users name ----

std::vector<DBITF_S_EVENT_KEY> Keys(KerMess* m) {
  // Copies only the fixed members, for handlers that need nothing but PrimaryKey and ParInt; those
  // that need the text too use ForEachKey directly.
  std::vector<DBITF_S_EVENT_KEY> keys;
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY& key, const char*, uint32_t) { keys.push_back(key); });
  return keys;
}

// Like IntsOf, but for a statement with one parameter. The value is passed in each case, so the
// statement has to contain $1 even if the result does not depend on it.
std::vector<int32_t> Ints(DbItf* itf, const char* sql, int32_t value) {
  std::vector<int32_t> out;
  DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, sql, &kIntResult1, 1, value);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    out.push_back(static_cast<IntRow*>(r)->Value);
  return out;
}

// The message names the port and nothing else; the codec data themselves are not part of it.
void SendCodecChanged(DbItf* itf, int32_t port) {
  KerMess* c = New77(KER_MESS_ENUM_SIP_STACK_DB_PORT_CODEC_CHANGED, 32);
  KerMessAddIe(&c, &port, IE_PS_VIRT_ADDR, 4);
  PsDbSendToPortOwners(itf, port, c);
}

void CodecChange(DbItf* itf, KerMess* m) {
  if (DbNotifyIsReload(m)) {
    // A port whose RTP row went in the gap is told as after its delete.
    for (int32_t port : IntsOf(itf,
                               "select VirtAddr as Value from PS_VIRT_ADDR where StackId=13 union select "
                               "VirtAddr from MEDIA_RTP_PORT order by 1"))
      SendCodecChanged(itf, port);
    return;
  }
  // A row of MEDIA_RTP_PORT has the port as its own key. The interface and crypto rows have keys
  // of their own and name their port in ParInt.
  const bool rtpPort = DbNotifyTable(itf, m) == &MEDIA_RTP_PORT;
  for (const DBITF_S_EVENT_KEY& k : Keys(m)) SendCodecChanged(itf, rtpPort ? k.PrimaryKey : k.ParInt);
}

void ProfileChange(DbItf* itf, KerMess* m) {
  if (DbNotifyIsReload(m)) {
    for (int32_t port :
         IntsOf(itf,
                "select distinct I.VirtAddr as Value from PS_PORT_INFO I join MEDIA_RTP_PORT R on "
                "R.VirtAddr=I.VirtAddr where R.ProfileId is not null order by 1"))
      SendCodecChanged(itf, port);
    return;
  }
  // ParInt is the profile that the changed codec row belongs to, and a profile can be used by many
  // ports. The distinct keeps a port with several rows in PS_PORT_INFO from being told once for
  // each of them.
  for (const DBITF_S_EVENT_KEY& k : Keys(m))
    for (int32_t port :
         Ints(itf,
              "select distinct I.VirtAddr as Value from PS_PORT_INFO I join MEDIA_RTP_PORT R on "
              "R.VirtAddr=I.VirtAddr where R.ProfileId=$1 order by 1",
              k.ParInt))
      SendCodecChanged(itf, port);
}

void SecClientChange(DbItf* itf, KerMess* m) {
  if (DbNotifyIsReload(m)) {
    for (const UserRef& u : UserRefsOf(
             itf, "select Id,Type,Port from SIP_STACK_USERS where SecClientId is not null order by Id"))
      SendUserParamsChanged(itf, u);
    return;
  }
  // A client certificate names its security client in ParInt; a row of SEC_USER_CLIENTS is itself
  // the client, so its own key is the one to look for.
  const bool cert = DbNotifyTable(itf, m) == &X509_CLIENT_CERTS;
  for (const DBITF_S_EVENT_KEY& k : Keys(m))
    for (const UserRef& u :
         UserRefs(itf, "select Id,Type,Port from SIP_STACK_USERS where SecClientId=$1 order by Id",
                  cert ? k.ParInt : k.PrimaryKey))
      SendUserParamsChanged(itf, u);
}

void RemoteServerChange(DbItf* itf, KerMess* m) {
  if (DbNotifyIsReload(m)) {
    for (const UserRef& u :
         UserRefsOf(itf,
                    "select Id,Type,Port from SIP_STACK_USERS where Type=2 and (ProxySrv_Id is "
                    "not null or RegistrarSrv_Id is not null) order by Id"))
      SendUserChanged(itf, u, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, SIP_STACK_E_USER_TYPE_ACCOUNT);
    return;
  }
  // A server can be proxy, registrar or both for the same account. The two tests stand in one
  // condition, so an account that uses it for both is still told only once per key.
  for (const DBITF_S_EVENT_KEY& k : Keys(m))
    for (const UserRef& u :
         UserRefs(itf,
                  "select Id,Type,Port from SIP_STACK_USERS where Type=2 and (ProxySrv_Id=$1 or "
                  "RegistrarSrv_Id=$1) order by Id",
                  k.PrimaryKey))
      SendUserChanged(itf, u, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, SIP_STACK_E_USER_TYPE_ACCOUNT);
}

// Ports whose TLS settings name a changed certificate get their configuration again (forced, so the
// TLS server is made again); users whose client certificate changed, their account again.
void CertChange(DbItf* itf, KerMess* m) {
  const uint32_t events = DbNotifyEvent(m);
  const bool caList = DbNotifyTable(itf, m) == &X509_TRUSTED_CA_LISTS_CERTS;
  if (DbNotifyIsReload(m)) {
    // Every TLS port names a certificate or a CA list (its own or the default one).
    for (int32_t port : IntsOf(itf, "select Port as Value from SIP_STACK_CFG where Tls_Enable order by 1"))
      SendConfigToOwners(itf, port, 1);
    if (caList) return;
    for (const UserRef& u :
         UserRefsOf(itf,
                    "select distinct U.Id,U.Type,U.Port from SIP_STACK_USERS U join SEC_USER_CLIENTS C on "
                    "C.Id=U.SecClientId join X509_CLIENT_CERTS X on X.UserId=C.Id order by 1"))
      SendUserChanged(itf, u, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, SIP_STACK_E_USER_TYPE_ACCOUNT);
    return;
  }
  for (const DBITF_S_EVENT_KEY& k : Keys(m)) {
    std::vector<int32_t> ports;
    std::vector<UserRef> users;
    auto add = [&](const std::vector<int32_t>& more) { ports.insert(ports.end(), more.begin(), more.end()); };
    // For a row of the trusted CA lists, ParInt is the list. Only ports that name this list are
    // affected, and no users.
    if (caList) {
      add(Ints(
          itf,
          "select Port as Value from SIP_STACK_CFG where Tls_Enable and Tls_TrustedCAListId=$1 order by 1",
          k.ParInt));
    } else {
      // A trusted CA touches the ports that name no list of their own and so use the default one.
      // The condition $1=$1 narrows nothing; it only uses the parameter that Ints passes in each
      // case.
      if (events & kX509EventTrustedCa)
        add(Ints(itf,
                 "select Port as Value from SIP_STACK_CFG where Tls_Enable and Tls_TrustedCAListId is null "
                 "and $1=$1 "
                 "order by 1",
                 k.PrimaryKey));
      // An update changes a certificate that other rows may already name, so three ways lead to
      // those affected: users by their client certificate, ports by their own certificate, and
      // ports by a CA list that contains it. A freshly inserted certificate is not yet named by
      // any row.
      if (events & kUpdate) {
        users = UserRefs(
            itf,
            "select distinct U.Id,U.Type,U.Port from SIP_STACK_USERS U join SEC_USER_CLIENTS C on "
            "C.Id=U.SecClientId join X509_CLIENT_CERTS X on X.UserId=C.Id where X.CertId=$1 order by 1",
            k.PrimaryKey);
        add(Ints(itf, "select Port as Value from SIP_STACK_CFG where Tls_Enable and Tls_CertId=$1 order by 1",
                 k.PrimaryKey));
        add(Ints(itf,
                 "select distinct C.Port as Value from SIP_STACK_CFG C join X509_TRUSTED_CA_LISTS_CERTS L on "
                 "L.List=C.Tls_TrustedCAListId where C.Tls_Enable and L.CertId=$1 order by 1",
                 k.PrimaryKey));
      }
    }
    // A port can be found both by its certificate and by its CA list. unique removes only
    // neighbours, so the sort has to come first: 5, 3, 5 becomes 3, 5, 5 and then 3, 5. Each
    // port's TLS server is thus made again only once.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    for (int32_t port : ports) SendConfigToOwners(itf, port, 1);
    for (const UserRef& u : users)
      SendUserChanged(itf, u, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, SIP_STACK_E_USER_TYPE_ACCOUNT);
  }
}

// ---- domain aliases ----

void AddAlias(KerMess** m, const SIP_STACK_DOMAIN_ALIASES_S& a, bool withRealm) {
  // The container is added with length 0 and grows with its children. A null name is sent as an
  // empty text. The realm is left out for a deleted alias, whose old realm the event does not
  // give.
  void* alias = KerMessAddIe(m, nullptr, IE_SIP_STACK_CFG_LOCAL_DOMAIN_ALIAS, 0);
  const char* name = a.DomainName ? a.DomainName : "";
  KerMessAddChildIe(m, &alias, name, IE_SIP_STACK_CFG_LOCAL_DOMAIN, uint32_t(strlen(name) + 1));
  if (withRealm) KerMessAddChildIe(m, &alias, &a.RealmId, IE_SIP_STACK_CFG_REALM_ID, 4);
}

KerMess* AliasMess(uint16_t id, int32_t port) {
  KerMess* a = New77(id, 512);
  KerMessAddIe(&a, &port, IE_PS_VIRT_ADDR, 4);
  return a;
}

// Answers the asking thread with as many messages as the aliases need, each in the same form as a
// later addition. A port without aliases gets no answer at all.
void AliasesGetAll(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (!port) return;
  std::vector<SIP_STACK_DOMAIN_ALIASES_S> rows;
  std::vector<std::string> names;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from SIP_STACK_DOMAIN_ALIASES where Port=$1 order by Id", &kAliases1, 1, *port);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* a = static_cast<SIP_STACK_DOMAIN_ALIASES_S*>(r);
    rows.push_back(*a);
    names.emplace_back(a->DomainName ? a->DomainName : "");
  }
  if (rows.empty()) return;
  KerMess* out = nullptr;
  uint32_t used = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Set only after names is complete, since its strings could still move while it grew.
    rows[i].DomainName = names[i].data();
    // An estimate of the alias's size: the name plus 48 bytes for the fields around it. With names
    // of 60 characters each alias counts 108: two make 216, a third would make 324 and so starts a
    // new message.
    const uint32_t need = uint32_t(names[i].size()) + 48;
    // The limit applies only to a message that already has an alias in it, so a name too long for
    // the limit is still sent, in a message of its own.
    if (out && used + need > 256) {
      Send(out, m->SrcHandle);
      out = nullptr;
    }
    if (!out) {
      out = AliasMess(KER_MESS_ENUM_SIP_STACK_DB_PORT_LD_ALIASES_ADDED, *port);
      used = 0;
    }
    AddAlias(&out, rows[i], true);
    used += need;
  }
  Send(out, m->SrcHandle);
}

void SendAliasAdded(DbItf* itf, const SIP_STACK_DOMAIN_ALIASES_S& a) {
  KerMess* add = AliasMess(KER_MESS_ENUM_SIP_STACK_DB_PORT_LD_ALIASES_ADDED, a.Port);
  AddAlias(&add, a, true);
  PsDbSendToPortOwners(itf, a.Port, add);
}

// After a gap every alias is told as added; one deleted in the gap stays with its port's owners, as
// its old name is gone with the row.
void AliasesReload(DbItf* itf) {
  std::vector<SIP_STACK_DOMAIN_ALIASES_S> rows;
  std::vector<std::string> names;
  DbItfIterator* it =
      ApiDbItfIteratorSql(itf, 0, "select * from SIP_STACK_DOMAIN_ALIASES order by Id", &kAliases0, 0);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    auto* a = static_cast<SIP_STACK_DOMAIN_ALIASES_S*>(r);
    rows.push_back(*a);
    names.emplace_back(a->DomainName ? a->DomainName : "");
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].DomainName = names[i].data();
    // An alias without a port has no owners that could be told.
    if (rows[i].Port != -1) SendAliasAdded(itf, rows[i]);
  }
}

void AliasesChange(DbItf* itf, KerMess* m) {
  if (DbNotifyIsReload(m)) {
    AliasesReload(itf);
    return;
  }
  const uint32_t events = DbNotifyEvent(m);
  struct Key {
    int32_t Id, OldPort;
    std::string OldName;
  };
  std::vector<Key> keys;
  ForEachKey(m, [&](const DBITF_S_EVENT_KEY& key, const char* text, uint32_t len) {
    // The event gives the old port in ParInt and the old name as its text; after an update or
    // delete the row no longer has them. A missing text becomes an empty name.
    keys.push_back({key.PrimaryKey, key.ParInt, std::string(text ? text : "", len)});
  });
  for (const Key& k : keys) {
    // An update is told as the old alias deleted and then the new one added. The order matters:
    // when name and port stay the same, the reverse would leave the owners without the alias.
    if (events & (kUpdate | kDelete)) {
      KerMess* d = AliasMess(KER_MESS_ENUM_SIP_STACK_DB_PORT_LD_ALIASES_DELETED, k.OldPort);
      // Borrows the text of k.OldName instead of copying it; the cast is possible because AddAlias
      // only reads the name.
      SIP_STACK_DOMAIN_ALIASES_S old{k.Id, k.OldPort, const_cast<char*>(k.OldName.c_str()), -1};
      AddAlias(&d, old, false);
      PsDbSendToPortOwners(itf, k.OldPort, d);
    }
    if (events & (kInsert | kUpdate)) {
      auto* a = static_cast<SIP_STACK_DOMAIN_ALIASES_S*>(
          ApiDbItfGetSql(itf, "select * from SIP_STACK_DOMAIN_ALIASES where Id=$1", &kAliases1, 1, k.Id));
      // The row may have been deleted after this event; that delete brings a notification of its
      // own.
      if (!a || a->Port == -1) continue;
      SendAliasAdded(itf, *a);
    }
  }
}

// ---- users for SIP-Net ----

bool SameText(const char* a, const char* b) {
  // Two missing texts count as equal, one missing text does not: a user without UserInfo matches a
  // request that brings no name.
  if (!a || !b) return !a && !b;
  return strcmp(a, b) == 0;
}

// The condition is written into the statement itself, so only fixed texts from this code belong
// there. Of several users the one with the lowest Id is taken. Disabled is not part of the search;
// NetItfGetUser and PsGetUser test it after the choice and then do not go on to another user.
SIP_STACK_USERS_S* FirstUser(DbItf* itf, const char* where, int32_t port) {
  char sql[256];
  snprintf(sql, sizeof sql, "select * from SIP_STACK_USERS where Port=$1 and %s order by Id", where);
  return static_cast<SIP_STACK_USERS_S*>(ApiDbItfGetSql(itf, sql, &kUsers1, 1, port));
}

// The user SIP-Net means, in this order: its DB user id; the user id when the user part is the
// user's; the AOR user of the name; the port's default account; its first account; with a name, the
// port's UNKNOWN user.
SIP_STACK_USERS_S* NetItfUser(DbItf* itf, int32_t port, const int32_t* dbUser,
                              const SIP_STACK_S_USER_ID* user, const char* name) {
  if (dbUser)
    if (SIP_STACK_USERS_S* u = UserRow(itf, *dbUser)) return u;
  // The id alone is not enough: the user's UserInfo must also equal the name of the request,
  // otherwise the search goes on with the name.
  if (user)
    if (SIP_STACK_USERS_S* u = UserRow(itf, user->Id); u && SameText(u->UserInfo, name)) return u;
  if (name)
    if (auto* u = static_cast<SIP_STACK_USERS_S*>(ApiDbItfGetSql(
            itf, "select * from SIP_STACK_USERS where Port=$1 and Type=0 and UserInfo=$2 order by Id",
            &kUsersName, 2, port, name)))
      return u;
  if (SIP_STACK_USERS_S* u = FirstUser(itf, "Type=2 and Account_Default", port)) return u;
  if (SIP_STACK_USERS_S* u = FirstUser(itf, "Type=2", port)) return u;
  // Without a name the search ends with no user, and the answer then carries the port alone.
  if (name) return FirstUser(itf, "Type=1", port);
  return nullptr;
}

void AddUserCommon(KerMess** a, const SIP_STACK_USERS_S& u) {
  SIP_STACK_S_USER_ID uid{u.Id, u.Type};
  KerMessAddIe(a, &uid, IE_SIP_STACK_USER_ID, sizeof uid);
}

// A request that names a port is answered in each case. When no user is found, or the one found is
// disabled, the answer holds only the port, and the missing user id tells the asker so.
void NetItfGetUser(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (!port) return;
  DbMessOwner a(New77(KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF, 128));
  KerMessAddIe(a.Slot(), port, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_USERS_S* u =
      NetItfUser(itf, *port, Ie<int32_t>(m, IE_SIP_STACK_DB_USER_ID),
                 Ie<SIP_STACK_S_USER_ID>(m, IE_SIP_STACK_USER_ID), IeText(m, IE_SIP_STACK_USER_NAME));
  if (u && !u->Disabled) {
    AddUserCommon(a.Slot(), *u);
    // The registrar keys its bindings by the AOR user's name.
    if (u->Type == SIP_STACK_E_USER_TYPE_AOR && u->UserInfo)
      KerMessAddStr(a.Slot(), IE_SIP_STACK_USER_NAME, u->UserInfo);
    KerMessAddIe(a.Slot(), &u->Secure_Mode, IE_SIP_STACK_USER_SECURE_MODE, 4);
    KerMessAddIe(a.Slot(), &u->SecClientId, IE_SIP_STACK_USER_SEC_ID, 4);
    SIP_STACK_S_KEEP_ALIVE ka{u->KeepAlive_Mode, u->KeepAlive_Tout};
    KerMessAddIe(a.Slot(), &ka, IE_SIP_STACK_KEEP_ALIVE, sizeof ka);
    SIP_STACK_S_REG_PERSISTENT p{u->Registrar_TcpPersistent, u->Registrar_TlsPersistent};
    KerMessAddIe(a.Slot(), &p, IE_SIP_STACK_REG_PERSISTENT, sizeof p);
  }
  Send(a.Release(), m->SrcHandle);
}

// Finds the SIP user that owns a verified security user, provided it is on the port of the request
// and not disabled. In any other case, also when the request has no security user, the answer
// holds the port alone.
void SecUserVerify(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* sec = Ie<int32_t>(m, SECITF_IE_USER_ID);
  if (!port) return;
  DbMessOwner a(New77(KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_CONF, 128));
  KerMessAddIe(a.Slot(), port, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_USERS_S* u = nullptr;
  // Both the security user and the port are in the condition, so a login made for a user of one
  // port is not accepted on another.
  if (sec)
    u = static_cast<SIP_STACK_USERS_S*>(ApiDbItfGetSql(
        itf,
        "select U.* from SIP_STACK_USERS U join SEC_USERS S on S.Owner_Id=U.Id and S.Owner_Type=1114112 "
        "where S.Id=$1 and U.Port=$2 and not U.Disabled",
        &kUsers2, 2, *sec, *port));
  if (u) {
    AddUserCommon(a.Slot(), *u);
    SIP_STACK_S_REG_PERSISTENT p{u->Registrar_TcpPersistent, u->Registrar_TlsPersistent};
    KerMessAddIe(a.Slot(), &p, IE_SIP_STACK_REG_PERSISTENT, sizeof p);
    KerMessAddIe(a.Slot(), &u->SecClientId, IE_SIP_STACK_USER_SEC_ID, 4);
    if (u->Type == SIP_STACK_E_USER_TYPE_AOR && u->UserInfo)
      KerMessAddStr(a.Slot(), IE_SIP_STACK_USER_NAME, u->UserInfo);
  }
  Send(a.Release(), m->SrcHandle);
}

// ---- users for SIP-Ps ----

// Call processing's fields of a SIP-Ps look-up. Call processing sits above this group: the module
// reads their wire form by number (CP_IE_TERMINAL, CP_IE_CALLED_ADDRESS).
constexpr int32_t kCpIeTerminal = 914, kCpIeCalledAddress = 955;
// Only numbers with one of these two schemes are taken as a user part; CalledUser gives an empty
// text for all others.
constexpr int32_t kCpSchemeDefault = -1, kCpSchemePhoneNumber = 0;
struct CpCalledAddressWire {
  int32_t Scheme, Type, Plan, Presentation, Screening;
  char Info[1];
};
// The text begins after five integers, so at byte 20. The size of the struct would not do here:
// padding after Info makes it 24, and short numbers would be missed.
constexpr uint32_t kCpCalledAddressHead = 5 * 4;

// The called number of a look-up, when its scheme names a user part.
std::string CalledUser(KerMess* m) {
  void* ie = KerMessFindIe(m, kCpIeCalledAddress);
  if (!ie) return {};
  const uint32_t len = uint32_t(KerIeHeader(ie)->Len);
  // A field of 20 bytes or fewer has no text. One of 24 bytes with "123" and its terminator gives
  // "123"; without a terminator the text runs to the end of the field.
  if (len <= kCpCalledAddressHead) return {};
  const auto* a = static_cast<const CpCalledAddressWire*>(ie);
  if (a->Scheme != kCpSchemeDefault && a->Scheme != kCpSchemePhoneNumber) return {};
  const char* text = a->Info;
  const void* end = memchr(text, 0, len - kCpCalledAddressHead);
  return std::string(text, end ? size_t(static_cast<const char*>(end) - text) : len - kCpCalledAddressHead);
}

// The terminal type assigned to a user of a port (CCT_TERM_ASSIGN, read only where the database has
// it); -1 when none.
int32_t TermType(DbItf* itf, SipDbCtx* ctx, int32_t port, int32_t user) {
  if (ctx->CctTermAssign.load() < 0) CctTermAssignCheck(itf, ctx);
  if (ctx->CctTermAssign.load() != 1) return -1;
  auto* t = static_cast<IntRow*>(
      ApiDbItfGetSqlPrepared(itf, "select TermType as Value from CCT_TERM_ASSIGN where Port=$1 and TermId=$2",
                             &kIntResult2, 2, port, user));
  return t ? t->Value : -1;
}

// The value -1 at the user means "as the port has it": Either(-1, 30) is 30, while Either(0, 30)
// is 0, so a user can switch off what the port has on.
int32_t Either(int32_t user, int32_t port) {
  return user == -1 ? port : user;
}

// Chooses the user in this order: the terminal id, an AOR user with the called number as its name,
// the port's default account, its first account. The answer is sent in each case and has no user
// id when none is usable.
void PsGetUser(DbItf* itf, SipDbCtx* ctx, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (!port) return;
  DbMessOwner a(New77(KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_CONF, 256));
  KerMessAddIe(a.Slot(), port, IE_PS_VIRT_ADDR, 4);
  if (void* cr = KerMessFindIe(m, CP_IE_CR)) KerMessAddIeCopy(a.Slot(), cr);
  SIP_STACK_CFG_S* cfgRow = CfgRow(itf, *port);
  SIP_STACK_USERS_S* u = nullptr;
  // Without a configuration row there is no user either, because the user's settings below fall
  // back on the port's.
  if (cfgRow) {
    if (const auto* term = Ie<int32_t>(m, kCpIeTerminal)) u = UserRow(itf, *term);
    const std::string called = CalledUser(m);
    if (!u && !called.empty())
      u = static_cast<SIP_STACK_USERS_S*>(ApiDbItfGetSql(
          itf, "select * from SIP_STACK_USERS where Port=$1 and Type=0 and UserInfo=$2 order by Id",
          &kUsersName, 2, *port, called.c_str()));
    if (!u) u = FirstUser(itf, "Type=2 and Account_Default", *port);
    if (!u) u = FirstUser(itf, "Type=2", *port);
  }
  if (u && !u->Disabled) {
    // Both rows are copied here, before TermType and the registration query run further statements
    // on the connection. The copies are shallow: text members still point to where the rows had
    // them.
    const SIP_STACK_CFG_S c = *cfgRow;
    const SIP_STACK_USERS_S user = *u;
    AddUserCommon(a.Slot(), user);
    KerMessAddIe(a.Slot(), &user.Secure_Mode, IE_SIP_STACK_USER_SECURE_MODE, 4);
    SIP_STACK_S_CFG_PS_USER psUser{user.DisconnectTone, user.Ping_Disable,
                                   Either(user.ForceDisplayName, c.ForceDisplayName), user.IdentifyByCP};
    KerMessAddIe(a.Slot(), &psUser, IE_SIP_STACK_CFG_PS_USER, sizeof psUser);
    // The two switches are reduced to 0 or 1 after the choice; the other members are passed on as
    // numbers.
    SIP_STACK_S_CFG_PS_SHARED shared{Either(user.Sdp_GiveOffer, c.Sdp_GiveOffer) != 0,
                                     Either(user.Sdp_SrtpMode, c.Sdp_SrtpMode),
                                     Either(user.FakeAlerting_Enable, c.FakeAlerting_Enable) != 0,
                                     Either(user.FakeAlerting_Tout, c.FakeAlerting_Tout),
                                     Either(user.Alerting_Tout, c.Alerting_Tout),
                                     Either(user.Active_Tout, c.Active_Tout)};
    KerMessAddIe(a.Slot(), &shared, IE_SIP_STACK_CFG_PS_SHARED, sizeof shared);
    if (user.Type == SIP_STACK_E_USER_TYPE_AOR) {
      // Sent even when it is -1, so an AOR user's answer always has this field.
      const int32_t termType = TermType(itf, ctx, *port, user.Id);
      KerMessAddIe(a.Slot(), &termType, IE_SIP_STACK_REG_TERM_TYPE, 4);
      std::vector<int32_t> balancers;
      DbItfIterator* it = ApiDbItfIteratorSql(itf, 0,
                                              "select BalancerId as Value from SIP_STACK_REGISTRAR where "
                                              "UserId=$1 and ValidTo > (now() at time zone "
                                              "'UTC') order by Id",
                                              &kIntResult1, 1, user.Id);
      for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
        balancers.push_back(static_cast<IntRow*>(r)->Value);
      // The container is added only if there is something to put into it, so its absence means
      // that the user has no live registration.
      if (!balancers.empty()) {
        void* env = KerMessAddIe(a.Slot(), nullptr, IE_SIP_STACK_REG_USER_INFO_ENV, 0);
        for (int32_t b : balancers) {
          SIP_STACK_S_REG_USER_INFO info{b};
          KerMessAddChildIe(a.Slot(), &env, &info, IE_SIP_STACK_REG_USER_INFO, sizeof info);
        }
      }
    } else if (user.Type == SIP_STACK_E_USER_TYPE_ACCOUNT && user.AccountName && *user.AccountName) {
      KerMessAddStr(a.Slot(), IE_SIP_STACK_LOCAL_USER_NAME, user.AccountName);
    }
  }
  Send(a.Release(), m->SrcHandle);
}

// ---- accounts ----

void AccountsGetAll(DbItf* itf, KerMess* m) {
  // Sends one message per account, the same one a later change of the account sends, so the
  // receiver needs only one way to deal with both. It names the account only; the settings are
  // fetched through AccountGet. Disabled accounts are listed too.
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (!port) return;
  std::vector<int32_t> ids;
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from SIP_STACK_USERS where Type=2 and Port=$1 order by Id", &kUsers1, 1, *port);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    ids.push_back(static_cast<SIP_STACK_USERS_S*>(r)->Id);
  for (int32_t id : ids)
    Send(UserMess(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED, *port, id, SIP_STACK_E_USER_TYPE_ACCOUNT),
         m->SrcHandle);
}

const DbCursor kServer1 = {
    "SIP_STACK_REMOTE_SERVERS_Q1", &SIP_STACK_REMOTE_SERVERS, nullptr, nullptr, 0, 1, kOneInt, {}};

// Adds a container for one server of an account, or nothing when no server is chosen (-1), its row
// is missing or it has no address. Address and ports belong to the server; scheme and transport
// are the account's own choice and come from the caller.
void SipDbServerAppend(DbItf* itf, KerMess** m, void** account, int32_t id, int32_t serverId, int32_t scheme,
                       int32_t transport) {
  if (serverId == -1) return;
  auto* s = static_cast<SIP_STACK_REMOTE_SERVERS_S*>(
      ApiDbItfGetSql(itf, "select * from SIP_STACK_REMOTE_SERVERS where Id=$1", &kServer1, 1, serverId));
  if (!s || !s->S_pAdr || !*s->S_pAdr) return;
  // Members of the server container are grandchildren of the account: both lengths grow.
  void* srv = KerMessAddChildIe(m, account, nullptr, id, 0);
  KerMessAddGrandchildStrSlice(m, account, &srv, IE_SIP_STACK_SRV_ADDR, KerStrSliceOfStr(s->S_pAdr));
  // The call makes room for len bytes and returns the place, and the value is copied there at
  // once, before the next field makes the message grow.
  auto put = [&](int32_t ie, const void* data, uint32_t len) {
    memcpy(KerMessAddGrandchildIe(m, account, &srv, ie, len), data, len);
  };
  SIP_STACK_S_SRV_PARAMS p{s->S_Pars_Udp_Port, s->S_Pars_Tcp_Port, s->S_Pars_Tls_Port,
                           s->S_Pars_Sips_Supported};
  put(IE_SIP_STACK_SRV_PARAMS, &p, sizeof p);
  put(IE_SIP_STACK_URI_SCHEME, &scheme, 4);
  put(IE_SIP_STACK_TRANSPORT, &transport, 4);
}

// The answer repeats port and user id even when nothing is found, so the asker knows which request
// it belongs to; the account container is missing then. A user counts as found only if it is an
// account, on this port and not disabled.
void AccountGet(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* uid = Ie<SIP_STACK_S_USER_ID>(m, IE_SIP_STACK_USER_ID);
  if (!port) return;
  DbMessOwner a(New77(KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF, 512));
  KerMessAddIe(a.Slot(), port, IE_PS_VIRT_ADDR, 4);
  if (uid) KerMessAddIe(a.Slot(), uid, IE_SIP_STACK_USER_ID, sizeof *uid);
  SIP_STACK_USERS_S* found = uid ? UserRow(itf, uid->Id) : nullptr;
  if (found && found->Type == SIP_STACK_E_USER_TYPE_ACCOUNT && found->Port == *port && !found->Disabled) {
    // Copied because SipDbServerAppend runs statements of its own before the last members are
    // used.
    const SIP_STACK_USERS_S u = *found;
    void* acc = KerMessAddIe(a.Slot(), nullptr, IE_SIP_STACK_ACCOUNT, 0);
    if (u.AccountName && *u.AccountName)
      KerMessAddChildIe(a.Slot(), &acc, u.AccountName, IE_SIP_STACK_USER_NAME,
                        uint32_t(strlen(u.AccountName) + 1));
    SipDbServerAppend(itf, a.Slot(), &acc, IE_SIP_STACK_PROXY_SRV, u.ProxySrv_Id, u.ProxySrv_Scheme,
                      u.ProxySrv_Transport);
    SipDbServerAppend(itf, a.Slot(), &acc, IE_SIP_STACK_REGISTRAR_SRV, u.RegistrarSrv_Id,
                      u.RegistrarSrv_Scheme, u.RegistrarSrv_Transport);
    KerMessAddChildIe(a.Slot(), &acc, &u.SecClientId, IE_SIP_STACK_USER_SEC_ID, 4);
    SIP_STACK_S_REGISTRATION r{u.Registration_Enable, u.Registration_Expiry, u.Registration_RetryTout};
    KerMessAddChildIe(a.Slot(), &acc, &r, IE_SIP_STACK_REGISTRATION, sizeof r);
    KerMessAddChildIe(a.Slot(), &acc, &u.Secure_Mode, IE_SIP_STACK_USER_SECURE_MODE, 4);
    SIP_STACK_S_KEEP_ALIVE ka{u.KeepAlive_Mode, u.KeepAlive_Tout};
    KerMessAddChildIe(a.Slot(), &acc, &ka, IE_SIP_STACK_KEEP_ALIVE, sizeof ka);
  }
  Send(a.Release(), m->SrcHandle);
}

// ---- the user-agent cache ----

const DbCursor kCacheUa = {
    "SIP_STACK_TERM_TYPES_CACHE_UA", &SIP_STACK_TERM_TYPES_CACHE, nullptr, nullptr, 0, 1, kTextOnly, {}};

// Stores which terminal type an agent text was matched to. The shared table is not touched here:
// the change of the row brings a notification, and TermCacheChange then enters it.
void TermCacheSet(DbItf* itf, KerMess* m) {
  const auto* term = Ie<int32_t>(m, IE_SIP_STACK_DB_TERM_MNG_CACHE_ID);
  const char* ua = IeText(m, IE_SIP_STACK_DB_TERM_MNG_CACHE_UA);
  if (!term || !ua) return;
  // The text comes from a peer's User-Agent: made valid UTF-8 and cut to what the column holds.
  char clean[1024];
  SipDbUserAgentClean(ua, clean, sizeof clean);
  // One row per agent: two threads that learn the same agent at once update one row.
  ApiDbItfBegin(itf);
  // Locking the row alone would not do, as a new agent has no row yet and two threads would both
  // insert one. The advisory lock on the text's hash makes the second wait until the first has
  // committed, and it then finds the row. Two texts with the same hash only wait for each other.
  ApiDbItfGetSql(itf, "select 1 as Value from pg_advisory_xact_lock(hashtext($1))", &kIntResultText, 1,
                 clean);
  // Searched by the cleaned text, the same one that is stored; searching by the raw text would
  // miss the row of any agent that was changed or cut.
  auto* row = static_cast<SIP_STACK_TERM_TYPES_CACHE_S*>(ApiDbItfGetSql(
      itf, "select * from SIP_STACK_TERM_TYPES_CACHE where UserAgent=$1 order by Id for update", &kCacheUa, 1,
      clean));
  if (row)
    ApiDbItfCommand(itf, "update SIP_STACK_TERM_TYPES_CACHE set TermId=$1, UserAgent=$2 where Id=$3",
                    &kIntTextInt, 3, *term, clean, row->Id);
  else
    ApiDbItfCommand(itf, "insert into SIP_STACK_TERM_TYPES_CACHE (TermId,UserAgent) values ($1,$2)",
                    &kIntTextInt, 2, *term, clean);
  ApiDbItfEnd(itf, 2);
}

// Answers only the asking thread, unlike SendConfigToOwners, and without the force mark. A port
// without a configuration row is answered with an empty configuration.
void GetConfig(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (port) Send(SipDbPortConfig(itf, *port, 0), m->SrcHandle);
}

// Called by Init and at each change of the table. A catalog without the table leaves the value as
// it is, so 0 from the start; a missing row 0 sets it to 0.
void SslConStoreRead(DbItf* itf, SipDbCtx* ctx) {
  if (DbItfFindTable(itf, X509_SSL_CON_MNG.Name) != &X509_SSL_CON_MNG) return;
  auto* row = static_cast<IntRow*>(ApiDbItfGetSql(
      itf, "select case when ConStoreEnable then 1 else 0 end as Value from X509_SSL_CON_MNG where Id=0",
      &kIntResult0, 0));
  ctx->SslConStore = row ? row->Value : 0;
}

// A connection that is gone takes its registrations' connection rows along.
void SslConOwnerGone(DbItf* itf, KerMess* m) {
  // PrimaryKey is that of the deleted owner row; the connection it belonged to is in ParInt, and
  // by that the registrations' rows are found.
  for (const DBITF_S_EVENT_KEY& k : Keys(m))
    ApiDbItfCommand(itf, "delete from SIP_STACK_REGISTRAR_SSL_CON where ConId=$1", &kIntResult1, 1, k.ParInt);
}

void Init(DbItf* itf, void* mem) {
  // Zeroed memory is not enough for the mutex and the vector, and CctTermAssign has to start at
  // -1, so the constructor must run.
  auto* ctx = new (mem) SipDbCtx();
  SslConStoreRead(itf, ctx);
  SipDbAttackCloseOpen(itf);
  // The run-time mark that would select the registrar mode is never set here: the mode stays off.
  ctx->RegistrarMode = SIP_STACK_REGISTRAR.ChangeHookFlag == 1;
}

// Ends the members, such as the list of logins, but does not free the memory, which belongs to the
// layer. It must be the counterpart of the construction in Init, so each runs once.
void Exit(void* mem) {
  static_cast<SipDbCtx*>(mem)->~SipDbCtx();
}

// Receives all messages of the module: requests of the SIP threads as well as the notifications
// subscribed to in SubscribeAll. Messages of another group and unknown ids are ignored.
void Handler(DbItf* itf, void* mem) {
  auto* ctx = static_cast<SipDbCtx*>(mem);
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_SIP_STACK) return;
  // Notifications from the value subscriptions are closed with ApiDbItfSubscriberDone after their
  // handler has sent everything. Those of the terminal types, the SSL connections and the address
  // bindings are subscribed in another way and get no such call. A new case has to follow its kind
  // of subscription.
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN:
      LoginReq(itf, ctx, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_PORT_ASSIGN_CHANGE:
      PortAssignChange(itf, ctx, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_PORT_CONFIG:
      PortConfigChange(itf, m, 0);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_USER:
      UserChange(itf, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_REGISTRAR:
      RegistrarChange(itf, ctx, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    // Sent with force because the configuration row itself has not changed, only the addresses
    // that belong to it.
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_ITF_BIND:
      PortConfigChange(itf, m, 1);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_X509_SSL_CON_OWNER:
      SslConOwnerGone(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_X509_SSL_CON_MNG:
      SslConStoreRead(itf, ctx);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_TERM_TYPE:
      TermTypeChange(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_TERM_TYPE_CACHE:
      TermCacheChange(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_ALIASES:
      AliasesChange(itf, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_REMOTE_SERVER:
      RemoteServerChange(itf, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC:
      CodecChange(itf, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_CODEC1:
      ProfileChange(itf, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_SEC_CLIENT:
      SecClientChange(itf, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SUBS_X509_CERT:
      CertChange(itf, m);
      ApiDbItfSubscriberDone(itf, nullptr);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG:
      GetConfig(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_PORT_LD_ALIASES_GET_ALL:
      AliasesGetAll(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_ALL:
      AccountsGetAll(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_REQ:
      AccountGet(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_TERM_MNG_SET_CACHE:
      TermCacheSet(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_PS_GET_USER_REQ:
      PsGetUser(itf, ctx, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_REQ:
      NetItfGetUser(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_REQ:
      SipDbRegistrarSetUser(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_GET_ALL:
      SipDbRegistrarGetAll(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_STATS:
      SipDbRegistrarStats(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_STATE:
      SipDbAccountState(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_OPT_STATE:
      SipDbAccountOptState(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_PORT_NETITF_STATE:
      SipDbPortState(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE:
      SipDbObjMonCreate(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_DETECTED:
      SipDbAttackDetected(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_PORT_ATTACK_STOPPED:
      SipDbAttackStopped(itf, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_SEC_USER_VERIFY_REQ:
      SecUserVerify(itf, m);
      break;
    default:
      break;
  }
}

// The size tells the layer how much memory to hand to Init, so a member added to SipDbCtx needs no
// change here.
const DbModDesc kDesc = {
    KER_MESS_GROUP_SIP_STACK, "SIP Stack", Handler, sizeof(SipDbCtx), Init, Exit, nullptr, 0, 1};

}  // namespace

uint32_t SipDbUserAgentClean(const char* text, char* out, uint32_t size) {
  // Counts in characters, not bytes: 255 characters of up to 4 bytes and the terminator need at
  // most 1021 bytes, which the 1024 of TermCacheSet can hold.
  uint32_t len = PsUtf8Clean(text, 255, out, size);
  // 255 characters may be up to four times as many bytes: the cut backs off to a character start.
  if (len > 255) {
    // The loop looks at the first byte that is dropped. If it continues a character, the cut moves
    // back to that character's start: 200 characters of 2 bytes make 400, byte 255 is a second
    // byte, and the length becomes 254. With 100 characters of 3 bytes, byte 255 starts a
    // character and 255 stays.
    len = 255;
    while (len && (static_cast<unsigned char>(out[len]) & 0xC0) == 0x80) --len;
    out[len] = 0;
  }
  return len;
}

const DbModDesc* SipDbModuleDesc() {
  return &kDesc;
}

int32_t SipDbRegister(DbItf* itf) {
  return ApiDbItfModuleRegister(itf, &kDesc);
}

// Builds the configuration message of one port; the caller owns it and has to send it. Without a
// row the configuration container is there but empty, which is how the owners learn that the port
// no longer has one.
KerMess* SipDbPortConfig(DbItf* itf, int32_t port, int force) {
  DbMessOwner m(PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND, &port, 1024));
  void* cfg = KerMessAddIe(m.Slot(), nullptr, IE_SIP_STACK_CFG, 0);
  if (SIP_STACK_CFG_S* row = CfgRow(itf, port)) {
    const SIP_STACK_CFG_S c = *row;
    ConfigBody(itf, m.Slot(), &cfg, c);
  }
  // The field has no content; its presence alone is the mark.
  if (force) KerMessAddIe(m.Slot(), nullptr, IE_SIP_STACK_CFG_FORCE, 0);
  return m.Release();
}

// Makes a security user for a SIP user, with one digest row for each realm the port can use, and
// then sets the password if there is one. No transaction is begun here, so the caller's decides
// what becomes of the rows after an error. The id is given back only once all realm rows are in
// place and stays set if the password step then fails.
int32_t SipDbUserCreateSecUser(DbItf* itf, int32_t userId, const char* login, const char* password,
                               int32_t* secUserId) {
  *secUserId = -1;
  SIP_STACK_USERS_S* u = UserRow(itf, userId);
  if (!u || u->Port == -1) return DBITF_E_RESULT_NO_SUCH_KEY;
  const int32_t port = u->Port;
  SIP_STACK_CFG_S* c = CfgRow(itf, port);
  if (!c) return DBITF_E_RESULT_NO_SUCH_KEY;
  const int32_t portRealm = c->RealmId;
  // Insert and read are one statement: the new Id comes back as an ordinary IntRow, with no second
  // query to find it.
  auto* made =
      static_cast<IntRow*>(ApiDbItfGetSql(itf,
                                          "with A as (insert into SEC_USERS (Login,Owner_Type,Owner_Id) "
                                          "values ($1,$2,$3) returning Id as Value) select * from A",
                                          &kIntResultNew, 3, login, kSipDbObjectType, userId));
  if (!made) return DBITF_E_RESULT_NO_SUCH_KEY;
  const int32_t id = made->Value;
  // Holds the port's realm first and then those of its aliases, because a client may log in under
  // any of these domains. Duplicates are allowed: with 2 at the port and 2 and -1 at its aliases,
  // the list is 2, 2, -1, and the insert below adds realm 2 only once.
  std::vector<int32_t> realms{portRealm};
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from SIP_STACK_DOMAIN_ALIASES where Port=$1 order by Id", &kAliases1, 1, port);
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
    const int32_t realm = static_cast<SIP_STACK_DOMAIN_ALIASES_S*>(r)->RealmId;
    realms.push_back(realm);
  }
  for (int32_t given : realms) {
    // No realm is realm 0, made when the database has none yet.
    SEC_DIGEST_REALMS_S* row = SecItfRealmGetOrDefault(itf, given == -1 ? nullptr : &given);
    if (!row) return DBITF_E_RESULT_NO_SUCH_KEY;
    // The Id of the row is used from here on, not the given number, which may be -1.
    const int32_t realm = row->Id;
    int32_t result = ApiDbItfCommand(
        itf,
        "insert into SEC_USERS_DIGEST_HASH (UserId,RealmId) select $1,$2 where not exists (select 1 from "
        "SEC_USERS_DIGEST_HASH where UserId=$1 and RealmId=$2)",
        &kIntResult2, 2, id, realm);
    if (result != DBITF_E_RESULT_OK) return result;
  }
  *secUserId = id;
  // Comes last because the digest rows have to exist before their hashes can be updated. Without a
  // password the rows stay as inserted, and the user can be given one later.
  if (password) return SecUserDigestHashUpdate(itf, id, password);
  return DBITF_E_RESULT_OK;
}
