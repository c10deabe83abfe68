// Channel transport requests, their control requests and the TLS filter's control indications.
#include "zrlib/bus/strm/StrmReqChan.h"

#include <cctype>
#include <cstring>
#include <functional>

#include "zrlib/core/kernel/KerHelpers.h"
#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/core/netaddr/NetAddr.h"

namespace {

// Room of the requests beyond the type field and the transport configuration.
constexpr uint32_t kDtmfRoom = 72;
constexpr uint32_t kTlsFltRoom = 256;
constexpr uint32_t kTlsRoom = 104;
constexpr uint32_t kUdpSwRoom = 96;

// The record is added without source data, so the caller fills it in. The pointer leads into the
// message: a later append can move the message, so finish with it before adding anything else.
template <typename Config>
Config* AddItem(KerMess** slot, void** env, int32_t id) {
  return static_cast<Config*>(KerMessAddChildIe(slot, env, nullptr, id, sizeof(Config)));
}

// The env of a request, for the Add operations.
void* EnvOf(KerMess** slot) {
  return StrmReqFindConfigEnv(slot);
}

// A record shorter than Config counts as absent, so a caller can read each field of a non-null
// result.
template <typename Config>
Config* FindSized(KerMess* const* slot, int32_t id) {
  void* env = StrmReqFindConfigEnv(slot);
  return env ? static_cast<Config*>(StrmIeFindChildSized(env, id, sizeof(Config))) : nullptr;
}

// A text item: null when absent or not terminated inside its field.
const char* TextItem(void* ie) {
  if (!ie) return nullptr;
  int32_t len = KerIeHeader(ie)->Len;
  // The search stops at the field's end, so text without a terminator is never read past it. A
  // field holding just a zero byte gives "", while a field of length 0 gives null.
  if (len <= 0 || memchr(ie, 0, uint32_t(len)) == nullptr) return nullptr;
  return static_cast<const char*>(ie);
}

// Clears both addresses and ports, so callers set their own port or address after this call, not
// before.
void FillTcpCommon(CDRI3_S_NET_TCP_CONFIG* c, uint32_t flags, int32_t maxClients) {
  c->Flags = flags;
  c->Dscp = -1;
  c->MaxClients = maxClients;
  c->MaxPendingClients = -1;
  c->AcceptRate = -1;
  c->KeepIdle = -1;
  c->KeepInterval = -1;
  c->KeepCount = -1;
  c->BindAddr.Port = 0;
  NetAddrClear(&c->BindAddr.Ip);
  c->ConnectAddr.Port = 0;
  NetAddrClear(&c->ConnectAddr.Ip);
}

// Leaves out the SERVER flag, which StrmReqAddBindAddr tests to tell a listener from an outgoing
// connection.
constexpr uint32_t kConnectFlags = CDRI3_B_NET_TCP_FLAGS_SNDBUF_ADJUST | CDRI3_B_NET_TCP_FLAGS_RCVBUF_ADJUST |
                                   CDRI3_B_NET_TCP_FLAGS_KEEP_ALIVE;

// Records the lower layer's type, then appends its TCP record, still unfilled: callers run
// FillTcpCommon on it. Both appends share one env reference because the first may rebase it.
CDRI3_S_NET_TCP_CONFIG* AddLlTcp(KerMess** slot) {
  void* env = EnvOf(slot);
  int32_t type = CDRI_E_TYPE_NET_TCP;
  KerMessAddChildIe(slot, &env, &type, CDRI3_IE_NET_TLS_FLT_LL_TYPE, 4);
  return AddItem<CDRI3_S_NET_TCP_CONFIG>(slot, &env, CDRI3_IE_NET_TCP_CONFIG);
}

CDRI_S_TRACE_DESC* AddTraceDesc(KerMess** slot, int32_t id) {
  void* env = EnvOf(slot);
  auto* d = AddItem<CDRI_S_TRACE_DESC>(slot, &env, id);
  d->AttachMode = 1;
  for (uint16_t& traceId : d->Ids) traceId = 0xFFFF;
  return d;
}

// Walks the configurations of one kind (TCP or UDP) for a listener: an equal bound address ends
// it; else the first configuration binding nothing takes the address; else a copy of the first
// configuration is appended and takes it.
template <typename Config>
void BindListener(KerMess** slot, void* env, int32_t id, const NET_S_IP_ADDR* a,
                  void (*take)(Config*, const NET_S_IP_ADDR*)) {
  Config* firstFree = nullptr;
  for (void* ie = KerIeFindChild(env, id); ie; ie = KerIeFindNextChild(env, ie, id)) {
    // Skips records too short to hold a Config, so the reads of BindAddr below stay inside the
    // field.
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(Config)) continue;
    auto* c = static_cast<Config*>(ie);
    // Version 0 marks a record that binds no address yet. The scan goes on after finding one,
    // since a later record may already hold the address and then nothing must change.
    if (c->BindAddr.Ip.Version == 0) {
      if (!firstFree) firstFree = c;
    } else if (NetAddrCompare(&c->BindAddr.Ip, a) == 0) {
      return;
    }
  }
  if (!firstFree) {
    // The copy goes through a local because the append may move the message, and a source pointer
    // into it would then be stale.
    Config first;
    memcpy(&first, KerIeFindChild(env, id), sizeof first);
    firstFree = static_cast<Config*>(KerMessAddChildIe(slot, &env, &first, id, sizeof first));
  }
  take(firstFree, a);
}

// The connect IP becomes the "any" address of the bound version, or is cleared for another
// version. This doesn't affect later calls of StrmReqAddBindAddr, which recognise a TCP listener
// by its flag.
void TcpTakeBind(CDRI3_S_NET_TCP_CONFIG* c, const NET_S_IP_ADDR* a) {
  c->BindAddr.Ip = *a;
  if (a->Version == 4 || a->Version == 6)
    NetAddrSetAny(&c->ConnectAddr.Ip, a->Version);
  else
    NetAddrClear(&c->ConnectAddr.Ip);
}

// Leaves ConnectAddr alone: StrmReqAddBindAddr treats a UDP record as a listener only while its
// connect IP has version 0, so further bind addresses take the same path.
void UdpTakeBind(CDRI3_S_NET_UDP_CONFIG* c, const NET_S_IP_ADDR* a) {
  c->BindAddr.Ip = *a;
}

// Appends without looking for an equal address, so a repeated call adds a second field. env is
// passed by value, so the caller's reference isn't rebased and must not be used afterwards.
void AddBindField(KerMess** slot, void* env, const NET_S_IP_ADDR* a) {
  KerMessAddChildIe(slot, &env, a, CDRI3_IE_NET_BIND_ADDR, sizeof *a);
}

KerMess* NewControl(StrmClient* c, uint32_t room) {
  return StrmNewMess(KER_MESS_GROUP_CDRI3_PVD_CTRL, KER_MESS_ENUM_CDRI3_PVD_CTRL_CONTROL_REQ, room,
                     StrmObjCtrlTraceId(&c->Obj));
}

KerMess* NewUdpSwControl(StrmClient* c, int32_t command, uint32_t room = 16) {
  KerMess* m = NewControl(c, room);
  KerMessAddIe(&m, &command, CDRI3_IE_NET_UDP_SW_CTRL_CMD, 4);
  return m;
}

KerMess* NewTlsFltControl(StrmClient* c, int32_t command, int32_t userId) {
  KerMess* m = NewControl(c, 48);
  KerMessAddIe(&m, &command, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, 4);
  KerMessAddIe(&m, &userId, X509_IE_CLIENT_USER_ID, 4);
  return m;
}

// Default Identify: answers at once and leaves the user id as it was, so TlsFltIndication replies
// with -1.
int IdentifyAnswers(StrmClient*, X509*, int32_t*) {
  return 1;
}
// Default Check: answers at once and leaves the granted value at the 1 set by TlsFltIndication. A
// class that wants to refuse users has to supply its own.
int CheckAnswers(StrmClient*, int32_t, int32_t*, KerMess*) {
  return 1;
}
int GrantedNothing(StrmClient*, int32_t) {
  return 0;
}

}  // namespace

// ---- builders ----

void StrmReqBuildDtmfDetector(KerMess** slot) {
  StrmReqInit(slot, CDRI_E_TYPE_MEDIA_DTMF, kDtmfRoom);
  void* env;
  CDRI3_S_TRANS_CONFIG* t = StrmReqAddTransConfig(slot, &env);
  t->Mode = CDRI_E_MODE_RX;
  t->TxWindow = 100;
  t->TxMaxPacketSize = 64512;
  auto* c = AddItem<CDRI3_S_MEDIA_DTMF_CONFIG>(slot, &env, CDRI3_IE_MEDIA_DTMF_CONFIG);
  // Fields of the record that aren't assigned below stay zero.
  memset(c, 0, sizeof *c);
  c->Detector = 1;
  c->Params.OperationalDuration = 40000;
  c->Params.PauseDuration = 40000;
  c->Params.InterruptDuration = 20000;
  c->Params.TresholdLevel = -3500;
  c->Params.Twist = 10000;
  c->Params.SidelobeAttLevel = 100;
  c->Params.FreqTolerance = 30;
  c->Params.Detection = 1;
}

// Adds no lower layer: the StrmReqAddTlsFltTcp functions append one to the same environment. They
// touch only the TCP part, so the caller of a listener sets Server in the returned record itself.
CDRI3_S_NET_TLS_FLT_CONFIG* StrmReqBuildTlsFlt(KerMess** slot, void** envOut) {
  StrmReqInit(slot, CDRI_E_TYPE_NET_TLS_FLT, kTlsFltRoom);
  void* env;
  StrmReqAddTransConfig(slot, &env);
  auto* c = AddItem<CDRI3_S_NET_TLS_FLT_CONFIG>(slot, &env, CDRI3_IE_NET_TLS_FLT_CONFIG);
  c->Server = 0;
  c->MinProtocol = CDRI3_E_NET_TLS_FLT_PROTOCOL_ANY;
  c->SecurityLevel = 2;
  // Clients verify their server unless the caller says otherwise; a listener that asks no client
  // certificate sets NONE.
  c->PeerVerify = CDRI3_E_NET_TLS_FLT_PEER_VERIFY_CHECK;
  c->ServerCertId = -1;
  c->TrustedCAListId = -1;
  c->ClientUserId = -1;
  c->HostTrustedCAEnable = 0;
  c->HostTrustedCAOcspEnable = 0;
  if (envOut) *envOut = env;
  return c;
}

void* StrmReqBuildTls(KerMess** slot) {
  StrmReqInit(slot, CDRI_E_TYPE_NET_TLS, kTlsRoom);
  void* env;
  StrmReqAddTransConfig(slot, &env);
  auto* tcp = AddItem<CDRI3_S_NET_TCP_CONFIG>(slot, &env, CDRI3_IE_NET_TCP_CONFIG);
  FillTcpCommon(tcp, kConnectFlags, 0);
  // Must follow FillTcpCommon, which clears the bind address. The connect address stays empty for
  // the caller to fill in.
  NetAddrSetAny(&tcp->BindAddr.Ip, 4);
  // tcp must not be used from here on, as this append may move the message.
  AddItem<CDRI3_S_NET_TLS_CONFIG>(slot, &env, CDRI3_IE_NET_TLS_CONFIG)->Method = CDRI3_E_NET_TLS_METHOD_NEGOTIATE;
  return env;
}

CDRI3_S_NET_UDP_CONFIG* StrmReqBuildUdpSw(KerMess** slot, void** envOut, int32_t port) {
  StrmReqInit(slot, CDRI_E_TYPE_NET_UDP_SW, kUdpSwRoom);
  void* env;
  StrmReqAddTransConfig(slot, &env);
  auto* c = AddItem<CDRI3_S_NET_UDP_CONFIG>(slot, &env, CDRI3_IE_NET_UDP_CONFIG);
  c->Flags = CDRI3_B_NET_UDP_FLAGS_SNDBUF_ADJUST | CDRI3_B_NET_UDP_FLAGS_RCVBUF_ADJUST |
             CDRI3_B_NET_UDP_FLAGS_RECVFROM_ADDR;
  c->Ttl = -1;
  c->Dscp = -1;
  c->StunNr = 4;
  c->StunKeepAlive = 60;
  c->BindAddr.Port = uint32_t(port);
  // With bind and connect IP both cleared, the first StrmReqAddBindAddr call fills this record
  // instead of appending another.
  NetAddrClear(&c->BindAddr.Ip);
  c->ConnectAddr.Port = 0;
  NetAddrClear(&c->ConnectAddr.Ip);
  NetAddrClear(&c->McastGroup);
  if (envOut) *envOut = env;
  return c;
}

// ---- TLS-filter items ----

CDRI3_S_NET_TLS_FLT_CONFIG* StrmReqFindTlsFltConfig(KerMess* const* slot) {
  return FindSized<CDRI3_S_NET_TLS_FLT_CONFIG>(slot, CDRI3_IE_NET_TLS_FLT_CONFIG);
}

// Pass null to start, then the previous result, with no append to the request in between. Null
// comes back at the end of the list and also for a field that TextItem rejects, so a loop ends
// there.
const char* StrmReqNextTlsFltServerName(KerMess* const* slot, const char* previous) {
  void* env = StrmReqFindConfigEnv(slot);
  if (!env) return nullptr;
  void* ie = previous ? KerIeFindNextChild(env, const_cast<char*>(previous), CDRI3_IE_NET_TLS_FLT_CFG_SERVER_NAME)
                      : KerIeFindChild(env, CDRI3_IE_NET_TLS_FLT_CFG_SERVER_NAME);
  return TextItem(ie);
}

const char* StrmReqFindTlsFltSni(KerMess* const* slot) {
  void* env = StrmReqFindConfigEnv(slot);
  return env ? TextItem(KerIeFindChild(env, CDRI3_IE_NET_TLS_FLT_CFG_SNI)) : nullptr;
}

void StrmReqAddTlsFltIdentifyPolicy(KerMess** slot, int32_t type, int32_t id) {
  void* env = EnvOf(slot);
  CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY p{type, id};
  KerMessAddChildIe(slot, &env, &p, CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY, sizeof p);
}

CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY* StrmReqNextTlsFltIdentifyPolicy(
    KerMess* const* slot, const CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY* previous) {
  void* env = StrmReqFindConfigEnv(slot);
  if (!env) return nullptr;
  constexpr int32_t id = CDRI3_IE_NET_TLS_FLT_CFG_IDENTIFY_POLICY;
  void* ie = previous ? KerIeFindNextChild(env, const_cast<CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY*>(previous), id)
                      : KerIeFindChild(env, id);
  // Short fields are stepped over, so one of them doesn't end the walk.
  while (ie && uint32_t(KerIeHeader(ie)->Len) < sizeof(CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY))
    ie = KerIeFindNextChild(env, ie, id);
  return static_cast<CDRI3_S_NET_TLS_FLT_IDENTIFY_POLICY*>(ie);
}

CDRI_S_TRACE_DESC* StrmReqAddTlsFltLlTraceDesc(KerMess** slot) {
  return AddTraceDesc(slot, CDRI3_IE_NET_TLS_FLT_LL_TRACE_DESC);
}

CDRI_S_TRACE_DESC* StrmReqFindTlsFltLlTraceDesc(KerMess* const* slot) {
  return FindSized<CDRI_S_TRACE_DESC>(slot, CDRI3_IE_NET_TLS_FLT_LL_TRACE_DESC);
}

int32_t* StrmReqFindTlsFltLlType(KerMess* const* slot) {
  return FindSized<int32_t>(slot, CDRI3_IE_NET_TLS_FLT_LL_TYPE);
}

// The bind IP stays clear, so the first StrmReqAddBindAddr call fills this record and later ones
// with other addresses add copies of it.
CDRI3_S_NET_TCP_CONFIG* StrmReqAddTlsFltTcpServer(KerMess** slot, int32_t port, int32_t maxClients) {
  CDRI3_S_NET_TCP_CONFIG* c = AddLlTcp(slot);
  FillTcpCommon(c,
                CDRI3_B_NET_TCP_FLAGS_SNDBUF_ADJUST | CDRI3_B_NET_TCP_FLAGS_RCVBUF_ADJUST |
                    CDRI3_B_NET_TCP_FLAGS_SERVER,
                maxClients);
  c->BindAddr.Port = uint32_t(port);
  return c;
}

CDRI3_S_NET_TCP_CONFIG* StrmReqAddTlsFltTcpConnect(KerMess** slot, const NET_S_TCPUDP_ADDR* address) {
  CDRI3_S_NET_TCP_CONFIG* c = AddLlTcp(slot);
  FillTcpCommon(c, kConnectFlags, 0);
  c->ConnectAddr = *address;
  return c;
}

int StrmHostTextIsLiteral(const char* host, NET_S_IP_ADDR* out) {
  if (!host) return 0;
  const char* p = host;
  while (isxdigit(static_cast<unsigned char>(*p))) ++p;
  int32_t len = int32_t(strlen(host));
  // Names can get here too: "example.com" stops at its 'x', so the result has to come from the
  // parser and not from this test.
  if (*p == '.' || *p == 'x' || *p == 'X' || *p == 0) return NetAddrFromTextV4(out, host, len);
  if (*p == ':') return NetAddrFromTextV6(out, host, len);
  return 0;
}

void StrmReqAddTlsFltTcpClient(KerMess** slot, const char* host, int32_t port) {
  NET_S_TCPUDP_ADDR address{};
  address.Port = uint32_t(port);
  // A literal is stored as an address. Any other host, including null as "", travels as text
  // beside a TCP record that holds only the port.
  if (StrmHostTextIsLiteral(host, &address.Ip)) {
    StrmReqAddTlsFltTcpConnect(slot, &address);
    return;
  }
  CDRI3_S_NET_TCP_CONFIG* c = AddLlTcp(slot);
  FillTcpCommon(c, kConnectFlags, 0);
  // Set before the text is appended, because that append may move the record c points to.
  c->ConnectAddr.Port = uint32_t(port);
  void* env = EnvOf(slot);
  StrmReqAddConfigStr(slot, &env, CDRI3_IE_NET_CONNECT_URL_ADDR, KerStrSliceOfStr(host ? host : ""));
}

// Does nothing without a configuration environment. A TCP record takes precedence over a UDP one;
// listeners get the address in their own record, everything else gets a separate bind field.
void StrmReqAddBindAddr(KerMess** slot, const NET_S_IP_ADDR* a) {
  void* env = EnvOf(slot);
  if (!env) return;
  auto* tcp = static_cast<CDRI3_S_NET_TCP_CONFIG*>(
      StrmIeFindChildSized(env, CDRI3_IE_NET_TCP_CONFIG, sizeof(CDRI3_S_NET_TCP_CONFIG)));
  if (tcp) {
    if (tcp->Flags & CDRI3_B_NET_TCP_FLAGS_SERVER)
      BindListener<CDRI3_S_NET_TCP_CONFIG>(slot, env, CDRI3_IE_NET_TCP_CONFIG, a, TcpTakeBind);
    else
      AddBindField(slot, env, a);
    return;
  }
  auto* udp = static_cast<CDRI3_S_NET_UDP_CONFIG*>(
      StrmIeFindChildSized(env, CDRI3_IE_NET_UDP_CONFIG, sizeof(CDRI3_S_NET_UDP_CONFIG)));
  // A UDP record counts as a listener when it connects nowhere: no connect IP and no connect host
  // text.
  if (udp && udp->ConnectAddr.Ip.Version == 0 && !KerIeFindChild(env, CDRI3_IE_NET_CONNECT_URL_ADDR))
    BindListener<CDRI3_S_NET_UDP_CONFIG>(slot, env, CDRI3_IE_NET_UDP_CONFIG, a, UdpTakeBind);
  else
    AddBindField(slot, env, a);
}

// ---- UDP-switch items ----

CDRI3_S_NET_UDP_SW_STUN_CFG* StrmReqAddUdpSwStunCfg(KerMess** slot) {
  void* env = EnvOf(slot);
  auto* c = AddItem<CDRI3_S_NET_UDP_SW_STUN_CFG>(slot, &env, CDRI3_IE_NET_UDP_SW_STUN_CFG);
  memset(c, 0, sizeof *c);
  return c;
}

CDRI3_S_NET_UDP_SW_STUN_SRV_QUERY_PARS* StrmReqAddUdpSwStunServer(KerMess** slot, const char* host,
                                                                  int32_t port) {
  void* env = EnvOf(slot);
  // Starts as an empty container that grows with each item below. Both env and server are passed
  // by reference, since an append can move the message and make either stale.
  void* server = KerMessAddChildIe(slot, &env, nullptr, CDRI3_IE_NET_UDP_SW_STUN_SRV, 0);
  KerMessAddGrandchildStrSlice(slot, &env, &server, NET_IE_URL, KerStrSliceOfStr(host ? host : ""));
  *static_cast<int32_t*>(KerMessAddGrandchildIe(slot, &env, &server, NET_IE_TCPUDP_PORT, 4)) = port;
  auto* q = static_cast<CDRI3_S_NET_UDP_SW_STUN_SRV_QUERY_PARS*>(KerMessAddGrandchildIe(
      slot, &env, &server, CDRI3_IE_NET_UDP_SW_STUN_SRV_QUERY_PARS, sizeof(CDRI3_S_NET_UDP_SW_STUN_SRV_QUERY_PARS)));
  // Starting values that the caller may overwrite through the returned pointer until the next
  // append.
  q->RTO = 500;
  q->Attempts = 7;
  return q;
}

CDRI_S_TRACE_DESC* StrmReqAddUdpSwLlTraceDesc(KerMess** slot) {
  return AddTraceDesc(slot, CDRI3_IE_NET_UDP_SW_LL_TRACE_DESC);
}

CDRI3_S_NET_UDP_SW_PING_CFG* StrmReqAddUdpSwPingCfg(KerMess** slot) {
  void* env = EnvOf(slot);
  auto* c = AddItem<CDRI3_S_NET_UDP_SW_PING_CFG>(slot, &env, CDRI3_IE_NET_UDP_SW_PING_CFG);
  c->Tout = 1000;
  c->RepeatCount = 5;
  return c;
}

// ---- control requests ----

void StrmClientSendAvMatrixCtrl(StrmClient* c, const CDRI3_S_MEDIA_AV_MATRIX_CTRL* control, KER_T_HANDLE a,
                                KER_T_HANDLE b) {
  KerMess* m = NewControl(c, 48);
  KerMessAddIe(&m, control, CDRI3_IE_MEDIA_AV_MATRIX_CTRL, sizeof *control);
  // Both handles are added by the same call, so their order, a before b, is what tells them apart.
  KerMessAddThreadHandleIe(&m, a);
  KerMessAddThreadHandleIe(&m, b);
  StrmClientSendToProvider(c, m);
}

void StrmClientSendUdpSwCreateChild(StrmClient* c, const NET_S_TCPUDP_ADDR* peer) {
  KerMess* m = NewUdpSwControl(c, CDRI3_E_NET_UDP_SW_CTRL_CMD_CREATE_CHILD, 80);
  // Added after the command so that it is the last top-level field, as filling a container
  // requires.
  void* env = Cdri3MessPropsAdd(&m, CDRI_E_TYPE_NET_UDP_SW);
  KerMessAddChildIe(&m, &env, peer, CDRI3_IE_NET_PEER_ADDR, sizeof *peer);
  StrmClientSendToProvider(c, m);
}

void StrmClientSendUdpSwStunAddr(StrmClient* c) {
  StrmClientSendToProvider(c, NewUdpSwControl(c, CDRI3_E_NET_UDP_SW_CTRL_CMD_STUN_ADDR));
}

void StrmClientSendUdpSwPing(StrmClient* c, int asError) {
  KerMess* m = NewUdpSwControl(c, CDRI3_E_NET_UDP_SW_CTRL_CMD_PING, 24);
  // The field has no data; its presence alone carries the choice.
  if (asError) KerMessAddIe(&m, nullptr, CDRI3_IE_NET_UDP_SW_PING_AS_ERROR, 0);
  StrmClientSendToProvider(c, m);
}

void StrmClientTlsFltOpsDefaults(StrmClientTlsFltOps* ops) {
  // Has to come first: it fills the base table, and would otherwise overwrite the Control handler
  // set next.
  StrmClientOpsDefaults(&ops->Client);
  ops->Client.Control = StrmClientTlsFltControlInd;
  ops->Identify = IdentifyAnswers;
  ops->Check = CheckAnswers;
  ops->Granted = GrantedNothing;
}

// Also serves a late answer, when Check returned 0 and the decision comes later. Granted runs
// after the reply is sent, and only for a nonzero granted value with a table given.
void StrmClientSendTlsFltPermissions(StrmClient* c, int32_t userId, int32_t granted,
                                     const StrmClientTlsFltOps* ops) {
  KerMess* m = NewTlsFltControl(c, CDRI3_E_NET_TLS_FLT_CTRL_CMD_CHECK_USER_PERMISSIONS, userId);
  KerMessAddIe(&m, &granted, CDRI3_IE_NET_TLS_FLT_ACCESS_GRANTED, 4);
  StrmClientSendToProvider(c, m);
  if (granted && ops) ops->Granted(c, userId);
}

namespace {

// The three extra slots of a TLS-filter class, whichever table holds them.
struct TlsFltSlots {
  std::function<int(X509*, int32_t*)> identify;
  std::function<int(int32_t, int32_t*, KerMess*)> check;
  std::function<int(int32_t)> granted;
};

// Returns 1 when the indication was handled, even if no reply went out yet, and 0 when it was not
// taken.
int TlsFltIndication(StrmClient* c, KerMess* m, const TlsFltSlots& slots) {
  // Only the linked transport speaks for the peer's identity.
  if (m->SrcHandle == 0 || m->SrcHandle != c->Obj.Identity.Handle) return 0;
  uint32_t command;
  if (!StrmMessFindU32(m, CDRI3_IE_NET_TLS_FLT_CTRL_CMD, &command)) return 0;
  switch (command) {
    case CDRI3_E_NET_TLS_FLT_CTRL_CMD_IDENTIFY_USER: {
      int32_t userId = -1;
      // Null when the field is missing or isn't exactly one certificate, so Identify has to cope
      // with null.
      X509* certificate = X509MessFindCert(m, X509_IE_CERT);
      if (slots.identify(certificate, &userId))
        StrmClientSendToProvider(c, NewTlsFltControl(c, CDRI3_E_NET_TLS_FLT_CTRL_CMD_IDENTIFY_USER, userId));
      // Identify only borrows the certificate; to keep it longer it must take its own reference.
      X509_free(certificate);
      return 1;
    }
    case CDRI3_E_NET_TLS_FLT_CTRL_CMD_CHECK_USER_PERMISSIONS: {
      uint32_t userId;
      if (!StrmMessFindU32(m, X509_IE_CLIENT_USER_ID, &userId)) return 0;
      int32_t granted = 1;
      if (slots.check(int32_t(userId), &granted, m)) {
        // Passes no table, so Granted isn't run there; the slot on the next line runs it for
        // clients and endpoints alike.
        StrmClientSendTlsFltPermissions(c, int32_t(userId), granted, nullptr);
        if (granted) slots.granted(int32_t(userId));
      }
      return 1;
    }
    default:
      return 0;
  }
}

int EpIdentifyAnswers(StrmEndpoint*, X509*, int32_t*) {
  return 1;
}
int EpCheckAnswers(StrmEndpoint*, int32_t, int32_t*, KerMess*) {
  return 1;
}
int EpGrantedNothing(StrmEndpoint*, int32_t) {
  return 0;
}

}  // namespace

int StrmClientTlsFltControlInd(StrmClient* c, KerMess* m) {
  // Valid only if ClassOps points into a StrmClientTlsFltOps table. The lambdas capture locals by
  // reference, which works because the slots are used only during this call.
  const auto* ops = reinterpret_cast<const StrmClientTlsFltOps*>(c->ClassOps);
  TlsFltSlots slots{[&](X509* x, int32_t* u) { return ops->Identify(c, x, u); },
                    [&](int32_t u, int32_t* g, KerMess* i) { return ops->Check(c, u, g, i); },
                    [&](int32_t u) { return ops->Granted(c, u); }};
  return TlsFltIndication(c, m, slots);
}

void StrmEndpointOpsTlsDefaults(StrmEndpointTlsFltOps* ops) {
  StrmEndpointOpsDefaults(&ops->Endpoint);
  ops->Endpoint.Client.Control = StrmEndpointTlsFltControlInd;
  ops->Identify = EpIdentifyAnswers;
  ops->Check = EpCheckAnswers;
  ops->Granted = EpGrantedNothing;
}

// Differs from the client form in its table, taken from the endpoint's Ops, and in handing the
// hooks the endpoint. The client must therefore belong to an endpoint.
int StrmEndpointTlsFltControlInd(StrmClient* c, KerMess* m) {
  StrmEndpoint* ep = StrmEndpointOf(c);
  const auto* ops = reinterpret_cast<const StrmEndpointTlsFltOps*>(ep->Ops);
  TlsFltSlots slots{[&](X509* x, int32_t* u) { return ops->Identify(ep, x, u); },
                    [&](int32_t u, int32_t* g, KerMess* i) { return ops->Check(ep, u, g, i); },
                    [&](int32_t u) { return ops->Granted(ep, u); }};
  return TlsFltIndication(c, m, slots);
}

// ---- certificates and TLS timers ----

X509* X509MessFindCert(KerMess* m, int32_t id) {
  void* ie = m ? KerMessFindIe(m, id) : nullptr;
  if (!ie) return nullptr;
  int32_t len = KerIeHeader(ie)->Len;
  if (len <= 0) return nullptr;
  const auto* p = static_cast<const unsigned char*>(ie);
  const unsigned char* end = p + len;
  // d2i_X509 moves p past the bytes it consumed. If an 880-byte certificate sits in a 900-byte
  // field, p ends 20 bytes before end and the field is rejected.
  X509* certificate = d2i_X509(nullptr, &p, len);
  if (certificate && p != end) {
    // Trailing bytes: the field is not one certificate.
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

KerMess* NetOpenSslMessAlloc(uint16_t id, uint32_t room) {
  return KerMessNew(KER_MESS_GROUP_NET_OPENSSL, id, room);
}
