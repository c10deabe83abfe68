// The "SIP-Net" thread: ports by virtual address, and the 503 for sessions of unknown addresses.
#include "zrlib/sip/net/SipNetThread.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "zrlib/core/registries/KerRegistries.h"
#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sip/db/SipDbTypes.h"  // the DB service's configuration fields (types only)
#include "zrlib/sip/net/SipNetDlgObj.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

// Ports of every SIP-Net thread, for the readiness probe of callers on other threads.
std::mutex g_portsMu;
// Runs the thread that holds SIP ports by virtual address and routes messages to them. With an
// init block, Create opens the ports at once; without one, the thread logs in at the DB service
// when its kernel ports are ready, asks for the configuration of each address assigned to the SIP
// stack, and opens or reconfigures the port when that configuration arrives. The thread's own code
// looks ports up in its context's list without a lock. This map repeats those entries under the
// thread's handle and a mutex, for lookups from elsewhere.
std::map<std::pair<KER_T_HANDLE, int32_t>, SipNetNetPort*> g_ports;

uint32_t ContextSize() {
  return sizeof(SipNetCtx);
}

// A new CTI subscriber hears from every port's bindings what is registered now.
void CtiSubscriberAdded(KerSubscribers* list, uint32_t handle) {
  auto* ctx = static_cast<SipNetCtx*>(list->User);
  for (const auto& e : ctx->Ports) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_CTI_SUBSCRIBE_REQ, 32);
    KerMessAddIe(&m, &e.VirtAddr, IE_PS_VIRT_ADDR, 4);
    KerMessAddIe(&m, &handle, IE_SIP_STACK_CTI_SUBSCRIBER_HANDLE, 4);
    KerMessSend(m, e.Port->Handle);
  }
}

void Create(void* context, void* init) {
  static const SipNetThreadInit kNoPorts;
  static const KerSubscribersOps kCtiOps{CtiSubscriberAdded};
  // The context is raw memory of ContextSize bytes, so it is constructed in place here and Destroy
  // calls the destructor by hand.
  auto* ctx = new (context) SipNetCtx();
  KerSubscribersDesc cti{ctx, &kCtiOps};
  // Must come before any port is opened, since the settings of each port carry this list.
  ctx->Cti = KerSubscribersCreate(&cti);
  // The server's row gives no init block: the ports come from the SIP Stack DB service.
  ctx->Init = init ? *static_cast<const SipNetThreadInit**>(init) : &kNoPorts;
  ctx->FromDb = init == nullptr;
  KerServeTypeId(KER_THREAD_TYPE_SIP_NETITF, 0);
  // Port 0: the "Dns" service, for the host names of dialogs; from the database also the DB
  // thread, SIP-Ps (the sessions' owner) and the resource manager.
  KerPortsCreate(ctx->FromDb ? SIP_NET_PORT_COUNT : 1, 0);
  KerPortBind(SIP_NET_PORT_DNS, KER_THREAD_TYPE_DNS);
  if (ctx->FromDb) {
    KerPortBind(SIP_NET_PORT_DB, KER_THREAD_TYPE_DB);
    KerPortBind(SIP_NET_PORT_PS, KER_THREAD_TYPE_SIP_PS);
    KerPortBind(SIP_NET_PORT_RM, KER_THREAD_TYPE_RM);
  }
  // Each entry is copied, so that setting the subscriber list leaves the const init block as it
  // was.
  for (SipNetPortSettings s : ctx->Init->Ports) {
    s.CtiSubscribers = ctx->Cti;
    SipNetNetPort* port = SipNetNetPortOpen(&s, ctx->Init->Rm, ctx->Init->Owner);
    ctx->Ports.push_back({s.VirtAddr, port});
    std::lock_guard<std::mutex> g(g_portsMu);
    // The thread's handle is part of the key, so two SIP-Net threads can use the same virtual
    // address without replacing each other's entry.
    g_ports[{KerGetCurrentHandle(), s.VirtAddr}] = port;
  }
  KerSetReady(1);
}

// Returns null when the element is absent or shorter than T, so callers check one pointer before
// reading. A longer element is accepted, and its first sizeof(T) bytes are read as T.
template <typename T>
const T* Field(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  return ie && KerIeHeader(ie)->Len >= int32_t(sizeof(T)) ? static_cast<const T*>(ie) : nullptr;
}

// Like Field, but for the direct children of an element: a child of the right type that is too
// short is passed over and the search goes on to the next.
template <typename T>
const T* Child(void* parent, int32_t id) {
  for (void* c = KerIeFirstChild(parent); c; c = KerIeNextChild(parent, c))
    if (KerIeHeader(c)->Type == id && KerIeHeader(c)->Len >= int32_t(sizeof(T))) return static_cast<const T*>(c);
  return nullptr;
}

// The text ends at the first NUL or at the element's length, whichever comes first, so it needs no
// terminator. Empty children are skipped, and without a match the result is an empty string.
std::string ChildText(void* parent, int32_t id) {
  for (void* c = KerIeFirstChild(parent); c; c = KerIeNextChild(parent, c))
    if (KerIeHeader(c)->Type == id && KerIeHeader(c)->Len > 0)
      return std::string(static_cast<const char*>(c), strnlen(static_cast<const char*>(c), KerIeHeader(c)->Len));
  return {};
}

// Once every peer is ready: the DB service assigns the SIP ports and sends their configurations.
void DbLogin(SipNetCtx* ctx) {
  if (!ctx->FromDb || ctx->LoggedIn) return;
  // Set before sending, so a repeated PORTS_READY does not log in a second time.
  ctx->LoggedIn = true;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_MODULE_LOGIN, 16);
  int32_t type = SIP_STACK_E_MODULE_TYPE_NETITF;
  KerMessAddIe(&m, &type, IE_SIP_STACK_MODULE_TYPE, 4);
  KerPortSend(SIP_NET_PORT_DB, m);
}

void OnAssign(SipNetCtx* ctx, KerMess* m) {
  const auto* vaddr = Field<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* stack = Field<int32_t>(m, IE_PS_PORT_STACK_ID);
  // The address is needed on both paths below, to find the port or to ask for its configuration. A
  // missing stack id, in contrast, is handled as a removal.
  if (!vaddr) return;
  // A port taken from the SIP stack (removed, or given to another stack) ends its calls with BYE
  // and stops listening; it stays known here, so that a later assignment opens it again.
  if (!stack || *stack != PS_PORT_PROTOCOL_STACK_ID_SIP_STACK) {
    if (SipNetNetPort* port = SipNetPortFind(ctx, *vaddr)) SipNetNetPortRemove(port);
    return;
  }
  KerMess* r = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_PORT_GET_CONFIG, 16);
  KerMessAddIe(&r, vaddr, IE_PS_VIRT_ADDR, 4);
  KerPortSend(SIP_NET_PORT_DB, r);
}

void OnConfig(SipNetCtx* ctx, KerMess* m) {
  const auto* vaddr = Field<int32_t>(m, IE_PS_VIRT_ADDR);
  void* cfg = KerMessFindIe(m, IE_SIP_STACK_CFG);
  if (!vaddr || !cfg) return;
  // Starts from the defaults and not from the running port's settings, so a value the new
  // configuration leaves out goes back to its default.
  SipNetPortSettings s;
  if (!SipNetSettingsFromConfig(cfg, *vaddr, &s)) return;  // a port without SIP_STACK_CFG row stays down
  const KER_T_HANDLE db = KerPortHandle(SIP_NET_PORT_DB);
  s.Db = db;
  s.SecItfDb = db;
  s.CtiSubscribers = ctx->Cti;
  // Set for registrars only; other ports keep the default handle.
  if (s.RegistrarEnable) s.SipDb = db;
  // A known address, including one removed earlier, keeps its port object and is configured in
  // place, so the list and the map keep one entry for it.
  if (SipNetNetPort* port = SipNetPortFind(ctx, *vaddr)) {
    SipNetNetPortConfigure(port, &s);
    return;
  }
  // The resource manager and the sessions' owner come from the bound kernel ports here; in Create
  // they come from the init block.
  SipNetNetPort* port = SipNetNetPortOpen(&s, KerPortHandle(SIP_NET_PORT_RM), KerPortHandle(SIP_NET_PORT_PS));
  ctx->Ports.push_back({*vaddr, port});
  std::lock_guard<std::mutex> g(g_portsMu);
  g_ports[{KerGetCurrentHandle(), *vaddr}] = port;
}

int Handler(void* context, KerMess* m) {
  auto* ctx = static_cast<SipNetCtx*>(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) {
    // The login comes in addition to the kernel's default handling, which still runs for this
    // message.
    if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) DbLogin(ctx);
    return KerSystemMessDefault(m);
  }
  if (ctx->FromDb && m->Group == KER_MESS_GROUP_PS_PORT) {
    if (m->Id == KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND) OnAssign(ctx, m);
    if (m->Id == KER_MESS_ENUM_PS_PORT_DB_STACK_CONFIG_IND) OnConfig(ctx, m);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_CTI) {
    if (ctx->Cti) KerSubscribersUpdate(ctx->Cti, m);
    return 0;
  }
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ) {
    auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
    SipNetNetPort* port = v ? SipNetPortFind(ctx, *v) : nullptr;
    // The request is refused in three cases: no virtual address, an address without a port, or a
    // port that returns 0 for it.
    if (!port || !SipNetPortSessionCreateReq(port, m)) SipNetSessionRefuse(m);
  } else if (m->Group == KER_MESS_GROUP_SIP_STACK &&
             m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE) {
    auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
    // The answer goes to the sender's handle; for an unknown address nothing is sent from here.
    if (SipNetNetPort* port = v ? SipNetPortFind(ctx, *v) : nullptr)
      SipNetNetPortReadyStateReq(port, m->SrcHandle);
  }
  return 0;
}

void Destroy(void* context) {
  auto* ctx = static_cast<SipNetCtx*>(context);
  {
    // Only this thread's entries leave the shared map, as other SIP-Net threads may still have
    // theirs. erase returns the next iterator, which keeps the loop valid.
    std::lock_guard<std::mutex> g(g_portsMu);
    for (auto it = g_ports.begin(); it != g_ports.end();)
      it = it->first.first == KerGetCurrentHandle() ? g_ports.erase(it) : std::next(it);
  }
  KerSubscribersFree(ctx->Cti);
  ctx->~SipNetCtx();
}

}  // namespace

void SipNetThreadRegister(KerThreadDesc* d, const SipNetThreadInit* init) {
  KerThreadDescInit(d);
  // The descriptor keeps the address of this variable after the function returns, so it can't be
  // an ordinary local. The next call on the same thread overwrites it.
  static thread_local const SipNetThreadInit* block;
  block = init;
  if (!init) {
    d->Create = Create;
    d->Handler = Handler;
    d->Destroy = Destroy;
    d->ContextSize = ContextSize;
    d->Name = "SIP-Net";
    return;
  }
  d->Create = Create;
  d->Handler = Handler;
  d->Destroy = Destroy;
  d->ContextSize = ContextSize;
  d->InitBlock = &block;
  d->InitLen = sizeof block;
  d->Name = "SIP-Net";
}

// Fills s from the configuration's child elements and returns 1, or returns 0 with s untouched
// when the NETITF child is missing. The caller passes s with defaults already in it, because
// several fields are only replaced by usable values.
int SipNetSettingsFromConfig(void* cfg, int32_t virtAddr, SipNetPortSettings* s) {
  const auto* n = Child<SIP_STACK_S_CFG_NETITF>(cfg, IE_SIP_STACK_CFG_NETITF);
  if (!n) return 0;
  s->VirtAddr = virtAddr;
  if (const auto* bind = Child<NET_S_IP_ADDR>(cfg, IE_SIP_STACK_CFG_BIND_ADDR)) s->BindIp = *bind;
  // Ports outside 1 to 65535 become 0: 5060 stays 5060, while -1 and 70000 both give 0.
  auto port = [](int32_t v) { return v > 0 && v < 65536 ? uint32_t(v) : 0u; };
  // Zero is a valid delay and is kept; only a negative value falls back to the default.
  auto delay = [](int32_t v, uint32_t fallback) { return v >= 0 ? uint32_t(v) : fallback; };
  s->UdpPort = port(n->UdpPort);
  s->TcpPort = port(n->TcpPort);
  s->TlsPort = port(n->TlsPort);
  s->UdpCloseDelay = delay(n->UdpCloseDelay, s->UdpCloseDelay);
  s->TcpCloseDelay = delay(n->TcpCloseDelay, s->TcpCloseDelay);
  s->TlsCloseDelay = delay(n->TlsCloseDelay, s->TlsCloseDelay);
  s->UdpPublicAddrMode = n->UdpPublicAddrMode;
  s->TcpPublicAddrMode = n->TcpPublicAddrMode;
  s->TlsPublicAddrMode = n->TlsPublicAddrMode;
  s->AuthRequired = n->AuthRequired != 0;
  s->RealmId = n->RealmId < 0 ? 0 : n->RealmId;
  s->DigestMd5 = n->DigestMD5 != 0;
  s->DigestSha256 = n->DigestSHA256 != 0;
  // Here zero also means not set: the timers, like the registrar's expiry limits below, keep their
  // defaults unless the value is above 0.
  if (n->TransT1 > 0) s->Times.T1 = uint32_t(n->TransT1);
  if (n->TransT2 > 0) s->Times.T2 = uint32_t(n->TransT2);
  if (n->TransT4 > 0) s->Times.T4 = uint32_t(n->TransT4);
  s->RegistrarEnable = n->RegistrarEnable != 0;
  if (n->RegistrarMaxExpiry > 0) s->RegistrarMaxExpiry = uint32_t(n->RegistrarMaxExpiry);
  if (n->RegistrarMinExpiry > 0) s->RegistrarMinExpiry = uint32_t(n->RegistrarMinExpiry);
  // Only values above 0 switch persistence on, so -1 leaves it off, whereas the flags tested with
  // != 0 read -1 as on.
  s->RegistrarTcpPersistent = n->RegistrarTcpPersistent > 0;
  s->RegistrarTlsPersistent = n->RegistrarTlsPersistent > 0;
  auto ms = [](int32_t v) { return v > 0 ? uint32_t(v) : 0u; };
  s->IpFilter.Enable = n->IpFilterEnable != 0;
  s->IpFilter.Threshold = ms(n->IpFilterThreshold);
  s->IpFilter.PortTout = ms(n->IpFilterPortTout);
  s->IpFilter.SecCtxTout = ms(n->IpFilterSecCtxTout);
  s->IpFilter.RelaxTout = ms(n->IpFilterRelaxTout);
  s->IpFilter.StartTout = ms(n->IpFilterStartTout);
  // Without this child, or the TLS one below, the matching settings keep their defaults.
  if (const auto* common = Child<SIP_STACK_S_CFG_COMMON>(cfg, IE_SIP_STACK_CFG_COMMON))
    s->SecureMode = common->SecureMode;
  if (const auto* tls = Child<SIP_STACK_S_CFG_TLS_SRV>(cfg, IE_SIP_STACK_CFG_TLS_SRV)) {
    s->TlsPeerVerify = tls->PeerVerify;
    s->TlsServerCertId = tls->ServerCertId;
    s->TlsTrustedCaListId = tls->TrustedCAListId;
  }
  // Both texts are always overwritten, with an empty string when the child is absent.
  s->LocalDomain = ChildText(cfg, IE_SIP_STACK_CFG_LOCAL_DOMAIN);
  s->StunServer = ChildText(cfg, IE_SIP_STACK_CFG_STUN_SRV);
  return 1;
}

SipNetNetPort* SipNetPortFind(SipNetCtx* ctx, int32_t virtAddr) {
  for (const auto& e : ctx->Ports)
    if (e.VirtAddr == virtAddr) return e.Port;
  return nullptr;
}

// Searches the shared map and not a context, so the caller names the thread by its handle and may
// run on another one. Returns null when that thread has no port at the address.
SipNetNetPort* SipNetThreadPort(KER_T_HANDLE thread, int32_t virtAddr) {
  std::lock_guard<std::mutex> g(g_portsMu);
  auto it = g_ports.find({thread, virtAddr});
  return it == g_ports.end() ? nullptr : it->second;
}
