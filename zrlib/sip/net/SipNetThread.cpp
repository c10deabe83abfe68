// The "SIP-Net" thread: ports by virtual address, and the 503 for sessions of unknown addresses.
#include "zrlib/sip/net/SipNetThread.h"

#include <map>
#include <mutex>
#include <new>

#include "zrlib/net/net/NetTypes.h"
#include "zrlib/sip/net/SipNetDlgObj.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

// Ports of every SIP-Net thread, for the readiness probe of callers on other threads.
std::mutex g_portsMu;
std::map<std::pair<KER_T_HANDLE, int32_t>, SipNetNetPort*> g_ports;

uint32_t ContextSize() {
  return sizeof(SipNetCtx);
}

void Create(void* context, void* init) {
  static const SipNetThreadInit kNoPorts;
  auto* ctx = new (context) SipNetCtx();
  // The start-up's row gives no init block: no ports until the port stack assigns them.
  ctx->Init = init ? *static_cast<const SipNetThreadInit**>(init) : &kNoPorts;
  KerServeTypeId(KER_THREAD_TYPE_SIP_NETITF, 0);
  // Port 0: the "Dns" service, for the host names of dialogs.
  KerPortsCreate(1, 0);
  KerPortBind(0, KER_THREAD_TYPE_DNS);
  for (const SipNetPortSettings& s : ctx->Init->Ports) {
    SipNetNetPort* port = SipNetNetPortOpen(&s, ctx->Init->Rm, ctx->Init->Owner);
    ctx->Ports.push_back({s.VirtAddr, port});
    std::lock_guard<std::mutex> g(g_portsMu);
    g_ports[{KerGetCurrentHandle(), s.VirtAddr}] = port;
  }
  KerSetReady(1);
}

// SESSION_CREATE_CONF 503 with the request's virtual address and its session reference's children.
void RefuseSession(KerMess* req) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 256);
  int32_t vaddr = 0;
  if (auto* v = static_cast<int32_t*>(KerMessFindIe(req, IE_PS_VIRT_ADDR))) vaddr = *v;
  KerMessAddIe(&m, &vaddr, IE_PS_VIRT_ADDR, 4);
  if (void* ref = KerMessFindIe(req, IE_SIP_STACK_SESSION_REF))
    for (void* c = KerIeFirstChild(ref); c; c = KerIeNextChild(ref, c)) KerMessAddIeCopy(&m, c);
  int32_t status = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
  KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
  KerMessSend(m, req->SrcHandle);
}

int Handler(void* context, KerMess* m) {
  auto* ctx = static_cast<SipNetCtx*>(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (m->Group == KER_MESS_GROUP_SIP_STACK && m->Id == KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ) {
    auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
    SipNetNetPort* port = v ? SipNetPortFind(ctx, *v) : nullptr;
    if (!port || !SipNetPortSessionCreateReq(port, m)) RefuseSession(m);
  } else if (m->Group == KER_MESS_GROUP_SIP_STACK &&
             m->Id == KER_MESS_ENUM_SIP_STACK_NETITF_PORT_GET_READY_STATE) {
    auto* v = static_cast<int32_t*>(KerMessFindIe(m, IE_PS_VIRT_ADDR));
    if (SipNetNetPort* port = v ? SipNetPortFind(ctx, *v) : nullptr)
      SipNetNetPortReadyStateReq(port, m->SrcHandle);
  }
  return 0;
}

void Destroy(void* context) {
  auto* ctx = static_cast<SipNetCtx*>(context);
  {
    std::lock_guard<std::mutex> g(g_portsMu);
    for (auto it = g_ports.begin(); it != g_ports.end();)
      it = it->first.first == KerGetCurrentHandle() ? g_ports.erase(it) : std::next(it);
  }
  ctx->~SipNetCtx();
}

}  // namespace

void SipNetThreadRegister(KerThreadDesc* d, const SipNetThreadInit* init) {
  KerThreadDescInit(d);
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

SipNetNetPort* SipNetPortFind(SipNetCtx* ctx, int32_t virtAddr) {
  for (const auto& e : ctx->Ports)
    if (e.VirtAddr == virtAddr) return e.Port;
  return nullptr;
}

SipNetNetPort* SipNetThreadPort(KER_T_HANDLE thread, int32_t virtAddr) {
  std::lock_guard<std::mutex> g(g_portsMu);
  auto it = g_ports.find({thread, virtAddr});
  return it == g_ports.end() ? nullptr : it->second;
}
