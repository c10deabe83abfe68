// The registrar's side of the SIP Stack DB service: registrations written, refreshed and ended by
// SIP-Net's bindings (DB_REGISTRAR_SET_USER_REQ) and the live ones read back when a port starts
// (DB_REGISTRAR_GET_ALL). An ended registration keeps its row with ValidTo at the zero of the
// system's time stamps (1601-01-01), so the user's next registration on this node reuses it.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdio>
#include <cstring>
#include <string>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/sip/db/SipDb.h"
#include "zrlib/sip/db/SipDbShared.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/SipSyntaxTypes.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

using sipdb::Ie;

// The payload length is checked before the cast, so a child shorter than T counts as missing and
// its fields are not read past the end. A null parent gives null as well, which lets
// SipDbRegistrarSetUser ask for the URI base without first testing whether the message had a URI.
template <class T>
const T* Child(void* c, int32_t id) {
  void* ie = c ? KerIeFindChild(c, id) : nullptr;
  return ie && KerIeHeader(ie)->Len >= int32_t(sizeof(T)) ? static_cast<const T*>(ie) : nullptr;
}

// The element's length bounds the search for the terminator, because text in a message need not
// end in a zero. With Len 5, the bytes "abc" followed by two zeros give "abc", and "abcde" without
// a terminator gives all five characters. A missing element reads as an empty string.
std::string Text(void* ie) {
  if (!ie) return {};
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, uint32_t(KerIeHeader(ie)->Len)));
}

// A peer's text for a 255-character column: valid UTF-8, cut on a character boundary.
std::string Clean(const std::string& text) {
  // 255 characters of at most 4 UTF-8 bytes are 1020 bytes, so 1024 holds the longest column text
  // with its terminator. The text parameter kT is declared with the same 1024.
  char out[1024];
  SipDbUserAgentClean(text.c_str(), out, sizeof out);
  return out;
}

// Version 0 stands for no address and gives an empty text. The upsert turns that into a null
// column, and the callers test for it before they store a port.
std::string IpText(const NET_S_IP_ADDR& a) {
  if (a.Version == 0) return {};
  char t[NET_ADDR_TEXT_SIZE];
  NetAddrToText(&a, t, sizeof t);
  return t;
}

constexpr DbCursorParam kI = sipdb::kIntParam;
// Text parameters are bound as varchar. An empty string is still a value here; it is the
// statements that turn it into null with nullif.
constexpr DbCursorParam kT = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};

using sipdb::IntRow;
using sipdb::kIntShape;

// $1 Port, $2 UserId, $3 BalancerId, $4 CallId, $5 Expires, $6..$18 the columns.
const DbCursorParam kUpsertParams[] = {kI, kI, kI, kT, kI, kI, kI, kT, kT,
                                       kT, kI, kI, kT, kT, kT, kI, kT, kI};
// The 18 parameters are matched by position, so the values passed in SipDbRegistrarSetUser, the
// kinds in kUpsertParams and the $ numbers of kUpsertSql have to change together. The result is
// the UserId that "returning" names Value, and there is no row when the user is gone.
const DbCursor kUpsert = {"SIP_DB_REG_UPSERT", &kIntShape, nullptr, nullptr, 0, 18, kUpsertParams, {}};
const DbCursorParam kEndParams[] = {kI, kI, kI, kT};
// Values are bound by number and not by their place in the text: the statement mentions $2 first,
// yet the first value passed is still $1, the port.
const DbCursor kEnd = {"SIP_DB_REG_END", &kIntShape, nullptr, nullptr, 0, 4, kEndParams, {}};
const DbCursorParam kTwoParams[] = {kI, kI};
// Port and node, shared by both statements that end non-persistent registrations in
// SipDbRegistrarGetAll.
const DbCursor kTwo = {"SIP_DB_REG_TWO", &kIntShape, nullptr, nullptr, 0, 2, kTwoParams, {}};
const DbCursorParam kThreeParams[] = {kI, kI, kI};
const DbCursorParam kOneParam[] = {kI};
const DbCursor kOne = {"SIP_DB_REG_ONE", &kIntShape, nullptr, nullptr, 0, 1, kOneParam, {}};

// The binding of a user still in SIP_STACK_USERS (a user removed meanwhile stores nothing), inserted
// or moved onto the row of its user and node. The parameters are cast: a SELECT gives them no type.
const char kUpsertSql[] =
    "insert into SIP_STACK_REGISTRAR (Port,UserId,BalancerId,CallId,ValidTo,Uri_Scheme,Uri_Transport,"
    "Uri_HostName,Uri_UserInfo,Uri_IpAddr,Uri_Port,UA_Type,UA_Name,UA_Mac,Remote_HostName,Link_Transport,"
    "Link_IpAddr,Link_Port) select $1::integer,U.Id,$3::integer,$4::varchar,(now() at time zone 'UTC') + "
    "$5::integer * interval '1 second',$6::integer,$7::integer,nullif($8::varchar,''),nullif($9::varchar,''),"
    "nullif($10::varchar,''),$11::integer,$12::integer,nullif($13::varchar,''),nullif($14::varchar,''),"
    "nullif($15::varchar,''),$16::integer,nullif($17::varchar,''),$18::integer from SIP_STACK_USERS U "
    "where U.Id=$2::integer on conflict (UserId,BalancerId) do update set Port=excluded.Port,"
    "CallId=excluded.CallId,ValidTo=excluded.ValidTo,Uri_Scheme=excluded.Uri_Scheme,"
    "Uri_Transport=excluded.Uri_Transport,Uri_HostName=excluded.Uri_HostName,"
    "Uri_UserInfo=excluded.Uri_UserInfo,Uri_IpAddr=excluded.Uri_IpAddr,Uri_Port=excluded.Uri_Port,"
    "UA_Type=excluded.UA_Type,UA_Name=excluded.UA_Name,UA_Mac=excluded.UA_Mac,"
    "Remote_HostName=excluded.Remote_HostName,Link_Transport=excluded.Link_Transport,"
    "Link_IpAddr=excluded.Link_IpAddr,Link_Port=excluded.Link_Port returning UserId as Value";

// Callers give the message up here. Those that hold it in a DbMessOwner release it first and do
// not touch it afterwards.
void Send(KerMess* m, KER_T_HANDLE to) {
  KerMessSend(m, to);
}

// One live registration as the reload reads it, joined with its user.
struct RegRow {
  // The reload pages by this id, so it has to be part of the row although it is not sent to the
  // port.
  int64_t Id;
  int32_t UserId, UserType;
  char* UserInfo;
  int32_t SecClientId, KeepAlive_Mode, KeepAlive_Tout, SecondsLeft, TcpPersistent, TlsPersistent;
  int32_t Uri_Scheme, Uri_Transport;
  // A text column that is null in the database arrives as a null pointer or as empty text;
  // AddRecord treats both alike.
  char* Uri_IpAddr;
  int32_t Uri_Port;
  char* Uri_HostName;
  char* Uri_UserInfo;
  int32_t Secure_Mode;
  char* CallId;
  char* Remote_HostName;
};
// Ties a result column to the field it is written into. A field that is moved or resized in RegRow
// keeps its offset right, but its type still has to match the column helper used for it.
#define O(F) offsetof(RegRow, F)
constexpr DbColumn I(const char* n, uint32_t o) {
  return {DB_COL_INTEGER, n, o, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
}
constexpr DbColumn T(const char* n, uint32_t o) {
  return {DB_COL_VARCHAR, n, o, 255, nullptr, nullptr, 0, DB_KIND_VALUE, -1};
}
// The names are those the page query gives its results, aliases included: USERTYPE comes from
// "U.Type as UserType" and TCPPERSISTENT from "U.Registrar_TcpPersistent as TcpPersistent". A
// column added to the query needs its entry here and its field in RegRow.
const DbColumn kRegCols[] = {
    {DB_COL_BIGINT, "ID", O(Id), 8, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
    I("USERID", O(UserId)),
    I("USERTYPE", O(UserType)),
    T("USERINFO", O(UserInfo)),
    I("SECCLIENTID", O(SecClientId)),
    I("KEEPALIVE_MODE", O(KeepAlive_Mode)),
    I("KEEPALIVE_TOUT", O(KeepAlive_Tout)),
    I("SECONDSLEFT", O(SecondsLeft)),
    I("TCPPERSISTENT", O(TcpPersistent)),
    I("TLSPERSISTENT", O(TlsPersistent)),
    I("URI_SCHEME", O(Uri_Scheme)),
    I("URI_TRANSPORT", O(Uri_Transport)),
    T("URI_IPADDR", O(Uri_IpAddr)),
    I("URI_PORT", O(Uri_Port)),
    T("URI_HOSTNAME", O(Uri_HostName)),
    T("URI_USERINFO", O(Uri_UserInfo)),
    I("SECURE_MODE", O(Secure_Mode)),
    T("CALLID", O(CallId)),
    T("REMOTE_HOSTNAME", O(Remote_HostName)),
};
#undef O
// Describes the layout of a query's result and not a stored table, hence the shape flag and no
// key.
const DbTable kRegShape = {.Name = "SIP_DB_REG_ROW",
                           .Flags = DB_TABLE_F_SHAPE,
                           .RecordSize = sizeof(RegRow),
                           .ColumnCount = sizeof kRegCols / sizeof kRegCols[0],
                           .Columns = kRegCols};
// Its three integers are the port, the node and the last id already read.
const DbCursor kRegPage = {"SIP_DB_REG_PAGE", &kRegShape, nullptr, nullptr, 0, 3, kThreeParams, {}};

// Pages by key and not by offset: each page starts after the last id seen, so rows that end in
// between do not shift the following pages. ValidTo is stored in UTC and is compared with the UTC
// time of the server. SecondsLeft is rounded down, so 90.7 seconds left are reported as 90, and it
// cannot fall below 0. Registrations of disabled users are left out.
const char kPageSql[] =
    "select R.Id, R.UserId, U.Type as UserType, U.UserInfo, U.SecClientId, U.KeepAlive_Mode, "
    "U.KeepAlive_Tout,"
    " greatest(0, floor(extract(epoch from (R.ValidTo - (now() at time zone 'UTC')))))::int as SecondsLeft,"
    " U.Registrar_TcpPersistent as TcpPersistent, U.Registrar_TlsPersistent as TlsPersistent,"
    " R.Uri_Scheme, R.Uri_Transport, R.Uri_IpAddr, R.Uri_Port, R.Uri_HostName, R.Uri_UserInfo,"
    " U.Secure_Mode, R.CallId, R.Remote_HostName"
    " from SIP_STACK_REGISTRAR R join SIP_STACK_USERS U on U.Id = R.UserId"
    " where R.Port=$1 and R.BalancerId=$2 and R.Id > $3 and not U.Disabled"
    " and R.ValidTo > (now() at time zone 'UTC') order by R.Id limit 1000";

// The cut is tested after a record has been added, so the record that passes 32640 bytes still
// travels in the current message and the next one starts a new message.
constexpr uint32_t kRecordsRoom = 32768, kRecordsCut = 32640;

// Each message of records begins with the port, so a message without any record still tells which
// port it answers.
KerMess* RecordsNew(int32_t port) {
  KerMess* m =
      KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_RECORDS, kRecordsRoom);
  KerMessAddIe(&m, &port, IE_PS_VIRT_ADDR, 4);
  return m;
}

// Both the message and the record are passed on by address, as adding a child may replace the
// message and move the record. A pointer into the message taken before an add must therefore not
// be used after it.
void AddRecord(KerMess** m, const RegRow& r) {
  void* rec = KerMessAddIe(m, nullptr, IE_SIP_STACK_REG_RECORD, 0);
  SIP_STACK_S_USER_ID user{r.UserId, r.UserType};
  KerMessAddChildIe(m, &rec, &user, IE_SIP_STACK_USER_ID, sizeof user);
  KerMessAddChildStr(m, &rec, IE_SIP_STACK_USER_NAME, r.UserInfo ? r.UserInfo : "");
  // A user without a security client has 0 here and is sent as -1; an id such as 7 goes out
  // unchanged.
  int32_t sec = r.SecClientId == 0 ? -1 : r.SecClientId;
  KerMessAddChildIe(m, &rec, &sec, IE_SIP_STACK_USER_SEC_ID, 4);
  SIP_STACK_S_KEEP_ALIVE ka{r.KeepAlive_Mode, r.KeepAlive_Tout};
  KerMessAddChildIe(m, &rec, &ka, IE_SIP_STACK_KEEP_ALIVE, sizeof ka);
  // Sent as the time remaining, worked out on the database's clock, so the receiver need not agree
  // with that clock on the time of day.
  KerMessAddChildIe(m, &rec, &r.SecondsLeft, IE_SIP_STACK_REG_EXIPIRES, 4);
  SIP_STACK_S_REG_PERSISTENT p{r.TcpPersistent, r.TlsPersistent};
  KerMessAddChildIe(m, &rec, &p, IE_SIP_STACK_REG_PERSISTENT, sizeof p);
  // The contact URI is built on its own and copied in as one child (its own children inside).
  SIP_S_MSG_URI_BASE base{};
  base.Scheme = r.Uri_Scheme;
  base.Transport = r.Uri_Transport;
  // The port is set only when the address text can be read. Otherwise it stays at the zero of the
  // initialised base, and the contact is described by its host name, if there is one.
  if (r.Uri_IpAddr && *r.Uri_IpAddr && NetAddrFromText(&base.HostAddr.Ip, r.Uri_IpAddr, -1))
    base.HostAddr.Port = uint32_t(r.Uri_Port);
  KerMess* u = KerMessNew(0, 0, 512);
  void* uri = KerMessAddIe(&u, nullptr, SIP_IE_MSG_URI, 0);
  KerMessAddChildIe(&u, &uri, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  if (r.Uri_HostName && *r.Uri_HostName) KerMessAddChildStr(&u, &uri, SIP_IE_MSG_HOST_NAME, r.Uri_HostName);
  if (r.Uri_UserInfo && *r.Uri_UserInfo) KerMessAddChildStr(&u, &uri, SIP_IE_MSG_USER_INFO, r.Uri_UserInfo);
  // The length is read only now because the children added above have made the element longer. The
  // scratch message may be released only after this copy.
  KerMessAddChildIe(m, &rec, uri, SIP_IE_MSG_URI, uint32_t(KerIeHeader(uri)->Len));
  KerMessRelease(u);
  KerMessAddChildIe(m, &rec, &r.Secure_Mode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  KerMessAddChildStr(m, &rec, SIP_IE_MSG_HF_CALL_ID, r.CallId ? r.CallId : "");
  // An absent remote host is left out of the record altogether, unlike the Call-ID above, which is
  // sent as empty text.
  if (r.Remote_HostName && *r.Remote_HostName)
    KerMessAddChildStr(m, &rec, SIP_IE_MSG_HOST_NAME, r.Remote_HostName);
}

}  // namespace

// Stores, ends or merely confirms. With port, user and expiry the binding is upserted; with port
// and user but no expiry the registration is ended; with less than that the database is not
// touched. The confirmation to the sender follows in each case and carries no result of the
// statement.
void SipDbRegistrarSetUser(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* user = Ie<SIP_STACK_S_USER_ID>(m, IE_SIP_STACK_USER_ID);
  // Cleaned before the branches, so that the text compared when a registration ends is the same as
  // the text stored when it was made.
  const std::string callId = Clean(Text(KerMessFindIe(m, SIP_IE_MSG_HF_CALL_ID)));
  const int32_t node = ApiDbItfNodeId(itf);
  const auto* expires = Ie<int32_t>(m, IE_SIP_STACK_REG_EXIPIRES);
  // It is the presence of the expiry that decides, not its value. An expiry of 0 is still stored
  // here, with ValidTo equal to the current time, which the "ValidTo > now" tests no longer count
  // as live.
  if (port && user && expires) {
    void* uri = KerMessFindIe(m, SIP_IE_MSG_URI);
    const auto* base = Child<SIP_S_MSG_URI_BASE>(uri, SIP_IE_MSG_URI_BASE);
    // -1 marks a contact without scheme or transport and is also the default of both columns.
    int32_t scheme = base ? base->Scheme : -1, transport = base ? base->Transport : -1;
    std::string uriIp = base ? IpText(base->HostAddr.Ip) : std::string();
    // A port means nothing without its address, so it is stored as 0 when the address is empty.
    int32_t uriPort = base && !uriIp.empty() ? int32_t(base->HostAddr.Port) : 0;
    std::string host = Clean(Text(uri ? KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME) : nullptr));
    std::string info = Clean(Text(uri ? KerIeFindChild(uri, SIP_IE_MSG_USER_INFO) : nullptr));
    const auto* ua = Ie<int32_t>(m, IE_SIP_STACK_REG_APP_UA_TYPE);
    std::string uaName = Clean(Text(KerMessFindIe(m, SIP_IE_MSG_HF_USER_AGENT)));
    std::string mac;
    // Fewer than 6 bytes are not an address and leave the text empty, which is stored as null. Six
    // pairs of digits, five colons and the terminator make exactly 18 characters: the bytes 00 1A
    // 2B 3C 4D 5E become "00:1A:2B:3C:4D:5E".
    if (void* macIe = KerMessFindIe(m, IE_SIP_STACK_REG_MAC_ADDR); macIe && KerIeHeader(macIe)->Len >= 6) {
      const auto* b = static_cast<const uint8_t*>(macIe);
      char t[18];
      snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
      mac = t;
    }
    std::string remote = Clean(Text(KerMessFindIe(m, SIP_IE_MSG_HOST_NAME)));
    const auto* link = Ie<SIP_STACK_S_LINK_ID>(m, IE_SIP_STACK_LINK_ID);
    const auto* peer = Ie<NET_S_TCPUDP_ADDR>(m, IE_SIP_STACK_TRANS_PEER_ADDR);
    // A link whose Id is 0 is treated as no link: transport -1, no address and port 0, even when
    // the message carries a peer address.
    int32_t linkTransport = link && link->Id ? link->Transport : -1;
    std::string linkIp = peer && link && link->Id ? IpText(peer->Ip) : std::string();
    int32_t linkPort = peer && !linkIp.empty() ? int32_t(peer->Port) : 0;
    // Every REGISTER with credentials and every refresh stores its binding with this one statement:
    // prepared on the connection, the server neither parses nor plans it again each time. Read as a
    // row, a failure that is not the statement's own runs the request again, as the layer's reads do.
    ApiDbItfGetSqlPrepared(itf, kUpsertSql, &kUpsert, 18, *port, user->Id, node, callId.c_str(), *expires, scheme,
                           transport, host.c_str(), info.c_str(), uriIp.c_str(), uriPort, ua ? *ua : 0,
                           uaName.c_str(), mac.c_str(), remote.c_str(), linkTransport, linkIp.c_str(), linkPort);
  } else if (port && user) {
    // The Call-ID must match as well. If the user has registered anew under another Call-ID, the
    // row already belongs to that registration and a late end of the older one changes nothing.
    ApiDbItfCommand(itf,
                    "update SIP_STACK_REGISTRAR set ValidTo='1601-01-01 00:00:00.000' where UserId=$2 and "
                    "BalancerId=$3 and CallId=$4 and Port=$1",
                    &kEnd, 4, *port, user->Id, node, callId.c_str());
  }
  // Always answered: the binding answers its REGISTER only once every request is confirmed.
  Send(KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_CONF, 16),
       m->SrcHandle);
}

// Ends what cannot survive a restart, then streams the live registrations in as many messages as
// they need. A request without a port gets no answer; a port without a configuration row gets one
// message with no records.
void SipDbRegistrarGetAll(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (!port) return;
  const int32_t node = ApiDbItfNodeId(itf);
  DbMessOwner out(RecordsNew(*port));
  auto* has = static_cast<IntRow*>(
      ApiDbItfGetSql(itf, "select Port as Value from SIP_STACK_CFG where Port=$1", &kOne, 1, *port));
  // The user's setting wins over the port's: 1 keeps the registrations, 0 ends them, and another
  // value such as the default -1 follows the port. With -1 and a port that is not persistent they
  // end; with -1 and a persistent port they stay. Uri_Transport 1 is judged by the TCP settings
  // and 2 by the TLS ones.
  if (has) {
    // Registrations over connections that do not outlive a restart end before the rest come back.
    for (const char* sql :
         {"update SIP_STACK_REGISTRAR R set ValidTo='1601-01-01 00:00:00.000' from SIP_STACK_USERS U, "
          "SIP_STACK_CFG C where U.Id=R.UserId and C.Port=U.Port and U.Port=$1 and R.BalancerId=$2 and "
          "R.Uri_Transport=1 and R.ValidTo > (now() at time zone 'UTC') and ((C.Registrar_TcpPersistent and "
          "U.Registrar_TcpPersistent=0) or (not C.Registrar_TcpPersistent and U.Registrar_TcpPersistent<>1))",
          "update SIP_STACK_REGISTRAR R set ValidTo='1601-01-01 00:00:00.000' from SIP_STACK_USERS U, "
          "SIP_STACK_CFG C where U.Id=R.UserId and C.Port=U.Port and U.Port=$1 and R.BalancerId=$2 and "
          "R.Uri_Transport=2 and R.ValidTo > (now() at time zone 'UTC') and ((C.Registrar_TlsPersistent and "
          "U.Registrar_TlsPersistent=0) or (not C.Registrar_TlsPersistent and "
          "U.Registrar_TlsPersistent<>1))"})
      ApiDbItfCommand(itf, sql, &kTwo, 2, *port, node);
    int64_t after = 0;
    // The loop stops at a page without rows and not at a short one: 1500 registrations take pages
    // of 1000, 500 and 0. A query that gives no iterator also counts no rows, so a failure ends
    // the loop too.
    for (;;) {
      int rows = 0;
      DbItfIterator* it = ApiDbItfIteratorSql(itf, 0, kPageSql, &kRegPage, 3, *port, node, int32_t(after));
      for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
        const auto& row = *static_cast<RegRow*>(r);
        ++rows;
        // Moved on with each row, so the next page starts after the last one handled; without this
        // the same page would be read again and again.
        after = row.Id;
        AddRecord(out.Slot(), row);
        // The full message goes out and a fresh one takes its place in the owner at once, so there
        // is a message to add to, or to send at the end.
        if (out->Len > kRecordsCut) {
          Send(out.Release(), m->SrcHandle);
          out.Reset(RecordsNew(*port));
        }
      }
      if (rows == 0) break;
    }
  }
  // Sent without a test for records, so the requester hears back even when nothing is live. If the
  // last record had just filled a message, this one holds only the port.
  Send(out.Release(), m->SrcHandle);
}

// Keeps one row per port and node and overwrites it with each report, so the table shows the
// latest figures and no history. AllCnt is not reported but summed here: 3 UDP, 2 TCP and 1 TLS
// registrations store 6.
void SipDbRegistrarStats(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* st = Ie<SIP_STACK_NETITF_S_REG_STATS>(m, IE_SIP_STACK_DB_NETITF_REG_STATS);
  if (!port || !st) return;
  static const DbCursorParam kParams[] = {kI, kI, kI, kI, kI, kI, kI, kI, kI};
  static const DbCursor kStats = {"SIP_DB_REG_STATS", &kIntShape, nullptr, nullptr, 0, 9, kParams, {}};
  ApiDbItfCommand(
      itf,
      "insert into SIP_STACK_REGISTRAR_STATS (Port,NodeId,AllCnt,UdpCnt,TcpCnt,TlsCnt,LastRegistered,"
      "LastUnregistered,LastReqCnt) values ($1,$2,$3,$4,$5,$6,$7,$8,$9) on conflict (Port,NodeId) do "
      "update set AllCnt=excluded.AllCnt,UdpCnt=excluded.UdpCnt,TcpCnt=excluded.TcpCnt,"
      "TlsCnt=excluded.TlsCnt,LastRegistered=excluded.LastRegistered,"
      "LastUnregistered=excluded.LastUnregistered,LastReqCnt=excluded.LastReqCnt",
      &kStats, 9, *port, ApiDbItfNodeId(itf), st->UdpCnt + st->TcpCnt + st->TlsCnt, st->UdpCnt, st->TcpCnt,
      st->TlsCnt, st->LastRegistered, st->LastUnregistered, st->LastReqCnt);
}

namespace {

// The code text of a status ("200"); none for -1 or an unknown status.
std::string CodeText(int32_t status) {
  // Negative statuses are not looked up at all. The empty text ends up as null in the column
  // through the nullif of the callers' statements.
  int32_t code = status < 0 ? -1 : SipStatusCodeValue(status);
  return code > 0 ? std::to_string(code) : std::string();
}

// The account's row of this node, made unless there, inside the caller's transaction; false
// without the port's configuration row.
bool AccountRow(DbItf* itf, int32_t port, int32_t account, int32_t node) {
  // Locking the configuration row makes reports for the same port wait for each other until the
  // transaction ends, and the row cannot be deleted meanwhile. The lock is worth nothing outside a
  // transaction, so callers must have called ApiDbItfBegin.
  static const DbCursorParam kP[] = {kI};
  static const DbCursor kCfgLock = {"SIP_DB_ACC_CFG", &kIntShape, nullptr, nullptr, 0, 1, kP, {}};
  if (!ApiDbItfGetSql(itf, "select Port as Value from SIP_STACK_CFG where Port=$1 for update", &kCfgLock, 1,
                      port))
    return false;
  static const DbCursorParam kP2[] = {kI, kI};
  // An existing row is left as it is. The insert only makes sure that the caller's update finds a
  // row, as an update alone would do nothing on the first report of an account.
  static const DbCursor kIns = {"SIP_DB_ACC_INS", &kIntShape, nullptr, nullptr, 0, 2, kP2, {}};
  ApiDbItfCommand(
      itf,
      "insert into SIP_STACK_NETITF_ACCOUNT_STATE (Id,NodeId) values ($1,$2) on conflict (Id,NodeId) "
      "do nothing",
      &kIns, 2, account, node);
  return true;
}

}  // namespace

// Records an account's state with its optional registration status and error. Reports without
// port, user, counter or state are dropped. The counter check sits in the update's condition, so a
// report that fails it changes no column.
void SipDbAccountState(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* user = Ie<SIP_STACK_S_USER_ID>(m, IE_SIP_STACK_USER_ID);
  const auto* counter = Ie<uint32_t>(m, DBITF_IE_STATE_COUNTER);
  const auto* state = Ie<int32_t>(m, IE_SIP_STACK_DB_NETITF_ACCOUNT_STATE);
  if (!port || !user || !counter || !state) return;
  const auto* status = Ie<int32_t>(m, SIP_IE_MSG_STATUS);
  const auto* error = Ie<int32_t>(m, IE_SIP_STACK_DB_NETITF_ERROR);
  const int32_t node = ApiDbItfNodeId(itf);
  // Opened before AccountRow so that its lock, the insert and the update below belong to one
  // transaction.
  ApiDbItfBegin(itf);
  if (AccountRow(itf, *port, user->Id, node)) {
    // $5: 1 sets Reg_Status to $4 (null when empty), 0 keeps it; $7 likewise for Error.
    static const DbCursorParam kP[] = {kI, kI, kI, kT, kI, kI, kI, kI};
    static const DbCursor kUpd = {"SIP_DB_ACC_STATE", &kIntShape, nullptr, nullptr, 0, 8, kP, {}};
    // An absent status and an unknown one differ: the first keeps the stored Reg_Status ($5 is 0),
    // while the second gives an empty text with $5 at 1 and clears the column.
    std::string text = status ? CodeText(*status) : std::string();
    ApiDbItfCommand(itf,
                    "update SIP_STACK_NETITF_ACCOUNT_STATE set StateCounter=$2, State=$3, "
                    "Reg_Status=case when $5=1 then nullif($4,'') else Reg_Status end, "
                    "Error=case when $7=1 then $6 else Error end where Id=$1 and NodeId=$8 and "
                    "zrf_dbitfstatecountercheck($2,StateCounter)",
                    &kUpd, 8, user->Id, int32_t(*counter), *state, text.c_str(), status ? 1 : 0,
                    error ? *error : -1, error ? 1 : 0, node);
  }
  // Outside the condition on purpose: the transaction also has to be closed when the port has no
  // configuration row.
  ApiDbItfEnd(itf, 2);
}

// Writes the keep-alive status of an account under the same StateCounter as SipDbAccountState, so
// both kinds of report are ordered by one sequence. There is no flag to keep the old value here: a
// report without status sets KeepAlive_Status to null.
void SipDbAccountOptState(DbItf* itf, KerMess* m) {
  const auto* port = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* user = Ie<SIP_STACK_S_USER_ID>(m, IE_SIP_STACK_USER_ID);
  const auto* counter = Ie<uint32_t>(m, DBITF_IE_STATE_COUNTER);
  if (!port || !user || !counter) return;
  const auto* status = Ie<int32_t>(m, SIP_IE_MSG_STATUS);
  const int32_t node = ApiDbItfNodeId(itf);
  ApiDbItfBegin(itf);
  if (AccountRow(itf, *port, user->Id, node)) {
    static const DbCursorParam kP[] = {kI, kI, kT, kI};
    static const DbCursor kUpd = {"SIP_DB_ACC_OPT", &kIntShape, nullptr, nullptr, 0, 4, kP, {}};
    std::string text = status ? CodeText(*status) : std::string();
    ApiDbItfCommand(
        itf,
        "update SIP_STACK_NETITF_ACCOUNT_STATE set StateCounter=$2, KeepAlive_Status=nullif($3,'') "
        "where Id=$1 and NodeId=$4 and zrf_dbitfstatecountercheck($2,StateCounter)",
        &kUpd, 4, user->Id, int32_t(*counter), text.c_str(), node);
  }
  ApiDbItfEnd(itf, 2);
}
