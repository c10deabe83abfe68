// The socket provider core and the "Sock" thread.
#include "zrlib/net/net/NetPvdCore.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "zrlib/net/net/NetMess.h"
#include "zrlib/net/net/NetSockLinux.h"
#include "zrlib/net/net/NetIcmp.h"
#include "zrlib/net/net/NetStunServer.h"

namespace {

// Runs the socket providers and answers the NET service's messages on one thread. ThreadCreate
// builds the waiter pool and the core, and NetPvdCoreHandler then sorts messages by group to the
// system, registry and NET handlers. The service turns ready only when both the resource manager
// and the DNS service have been found; the database may appear before or after that, and work
// meant for it is held until then. Teardown goes the other way round: notices, waiters, providers,
// registry.
constexpr uint32_t kDbServiceType = 26;
constexpr uint32_t kProviderFlags = STRM_PVD_F_LOCKED | STRM_PVD_F_MULTI_TRANS;

// Matched as case-sensitive parts of the interface text, so "VMware Network Adapter" is caught
// while "vpn0" is not.
const char* const kDeniedAdapters[] = {"VirtualBox", "VMware", "Npcap", "VPN", "Hyper-V", "Fortinet"};

void InitProvider(NetPvdCore* c, StrmProvider* p, NetPvdSockKind* kind, int32_t type, StrmResourceOpenFn open) {
  StrmProviderDesc d;
  StrmProviderDescInit(&d, kind, &c->Registry, type);
  d.Flags = kProviderFlags;
  StrmProviderInit(p, &d);
  StrmProviderAddDefaultResource(p, open);
}

void SendSubscribe(NetPvdCore* c) {
  // Does nothing without the database, which lets HandleSystem call this both on becoming ready
  // and on finding the database: whichever happens second sends the request.
  if (!c->Db) return;
  KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_SUBSCRIBE_REQ, 0), c->Db);
}

// ITF_NOTIFY_IND or ITF_ENUM_CONF: one NET_IE_ITF_INFO per applicable local address.
void SendInterfaceList(uint16_t id, KER_T_HANDLE dest) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_NET, id, 512);
  // Without provider state the message still goes out, with no elements, so an ITF_ENUM_REQ gets
  // its answer.
  if (NetPvdState* state = NetPvdStateGet()) {
    for (NetPvdLocalAddr* a = NetPvdLocalAddrNext(state, nullptr); a; a = NetPvdLocalAddrNext(state, a)) {
      if (!a->Applicable) continue;
      NET_S_ITF_INFO info{};
      info.Id = int32_t(a->Key.InterfaceIndex);
      info.Applicable = a->Applicable;
      info.IpAddr = a->Key.Addr;
      NetAddrMaskFromPrefix(&info.IpAddrMask, a->Key.Addr.Version, uint32_t(a->PrefixLength));
      info.GatewayIpAddr = a->Gateway;
      // The message is passed by address so that adding an element can replace it; keep no other
      // pointer to it across this call.
      KerMessAddIe(&m, &info, NET_IE_ITF_INFO, sizeof info);
    }
  }
  m->TraceId = int16_t(KerThreadCurrentTraceId());
  KerMessSend(m, dest);
}

void AddressRefresh(NetPvdCore* c) {
  // Must come before the notices, which read their addresses from the state refreshed here.
  if (NetPvdState* state = NetPvdStateGet()) NetPvdAddrRefresh(state);
  for (KerListNode* n = c->Subscribers.first; n; n = n->next)
    SendInterfaceList(NET_MESS_ITF_NOTIFY_IND, static_cast<KerMess*>(n->item)->SrcHandle);
  if (c->Db) {
    KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_RELOAD_ADDR_REQ, 0), c->Db);
    c->PendingReloads = 0;
  } else {
    // Only zero or non-zero matters later: three changes before the database is found lead to a
    // single reload request.
    c->PendingReloads++;
  }
}

void ProxySet(NetPvdCore* c, KerMess* m) {
  for (void* ie = KerMessFindIe(m, NET_IE_PROXY_INFO); ie; ie = KerMessFindNextIe(m, ie, NET_IE_PROXY_INFO)) {
    uint32_t n;
    const char* host = NetProxyInfoHost(ie, &n);
    // An element without a host is skipped and leaves the stored entry alone; clearing an entry
    // takes a host element with port 0.
    if (!host) continue;
    auto* r = static_cast<NET_S_PROXY_INFO*>(ie);
    if (r->Type < 0 || uint32_t(r->Type) >= NET_PVD_PROXY_TYPES) continue;
    NetPvdProxyEntry& e = c->Proxy[r->Type];
    e.Id = r->Id;
    free(e.Host);
    e.Host = nullptr;
    // Host and Port are cleared together, so after port 0 the type counts as having no stored
    // proxy and ProxyGet asks the platform again.
    e.Port = 0;
    if (r->Port != 0) {
      e.Port = r->Port;
      // The host is copied by its length n and terminated here, so a 5-character host takes 6
      // bytes.
      e.Host = static_cast<char*>(malloc(n + 1));
      memcpy(e.Host, host, n);
      e.Host[n] = 0;
    }
  }
}

void ProxyGet(NetPvdCore* c, KerMess* m) {
  void* ie = StrmMessFindSized(m, NET_IE_PROXY_INFO, sizeof(NET_S_PROXY_INFO));
  if (!ie) return;
  auto* r = static_cast<NET_S_PROXY_INFO*>(ie);
  bool known = r->Type >= 0 && uint32_t(r->Type) < NET_PVD_PROXY_TYPES;
  // A type outside 0 to 3 has no entry to look at and is not offered to the platform; it falls
  // through to the echo below.
  bool platform = known && (c->Proxy[r->Type].PlatformLookup || !c->Proxy[r->Type].Host);
  // Non-zero means the request has been taken over and will be answered elsewhere, so answering
  // here as well would give the requester two replies. On 0 the stored entry or the echo serves as
  // the answer.
  if (platform && c->ProxyLookup && c->ProxyLookup(c, m)) return;
  KerMess* answer = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_PROXY_GET_OUTBOUND_URL_CONF, 256);
  if (known && c->Proxy[r->Type].Host && c->Proxy[r->Type].Port) {
    const NetPvdProxyEntry& e = c->Proxy[r->Type];
    NET_S_PROXY_INFO* out = NetMessAddProxyInfo(&answer, -1, e.Host, -1);
    out->Type = r->Type;
    out->Port = e.Port;
  } else {
    // With no proxy to offer, the requester gets its own element back with Id 0.
    auto* copy = static_cast<NET_S_PROXY_INFO*>(KerMessAddIeCopy(&answer, ie));
    copy->Id = 0;
  }
  answer->TraceId = int16_t(KerThreadCurrentTraceId());
  KerMessSend(answer, m->SrcHandle);
}

int HandleNet(NetPvdCore* c, KerMess* m) {
  switch (m->Id) {
    case NET_MESS_ITF_NOTIFY_REQ:
      // The message itself is the subscription: its reference keeps SrcHandle for later notices,
      // and its embedded link is the list node. NetPvdCoreFree drops the reference. A handle that
      // subscribes twice is listed twice.
      KerMessAddRef(m);
      KerListPushBack(&c->Subscribers, &m->link);
      SendInterfaceList(NET_MESS_ITF_NOTIFY_IND, m->SrcHandle);
      break;
    case NET_MESS_ITF_ENUM_REQ:
      SendInterfaceList(NET_MESS_ITF_ENUM_CONF, m->SrcHandle);
      break;
    case NET_MESS_ITF_IP_INTERFACE_CHANGE_IND:
    case NET_MESS_ITF_IP_ADDR_CHANGE_IND:
      AddressRefresh(c);
      break;
    case NET_MESS_ITF_IP_ROUTE_CHANGE_IND:
      // A route change refreshes the state only; subscribers are not notified and the database is
      // not asked to reload.
      if (NetPvdState* state = NetPvdStateGet()) NetPvdRoutesRefresh(state);
      break;
    case NET_MESS_ITF_CREATE_ICMP_PING_REQ:
      // Here and in the three cases below, a message that fails StrmMessCheck is dropped without
      // an answer.
      if (StrmMessCheck(m)) NetIcmpPingCreateReq(c->Icmp, m);
      break;
    case NET_MESS_ITF_UPDATE_STUN_SERVER_IND:
      if (StrmMessCheck(m)) NetStunServerUpdate(c->Stun, m);
      break;
    case NET_MESS_PROXY_SET_OUTBOUND_URL_REQ:
      if (StrmMessCheck(m)) ProxySet(c, m);
      break;
    case NET_MESS_PROXY_GET_OUTBOUND_URL_REQ:
      if (StrmMessCheck(m)) ProxyGet(c, m);
      break;
    default:
      break;
  }
  return 0;
}

int HandleSystem(NetPvdCore* c, KerMess* m) {
  // The length is tested because four bytes of payload are copied out as the port index.
  if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
    uint32_t index;
    memcpy(&index, KerMessPayload(m), 4);
    // The mask keeps the shift inside the 32-bit word. RM sets bit 0 and DNS bit 1, so both
    // together are 3.
    c->PortsBound |= 1u << (index & 31);
    if (index == NET_PVD_PORT_RM || index == NET_PVD_PORT_DNS) {
      const uint32_t both = (1u << NET_PVD_PORT_RM) | (1u << NET_PVD_PORT_DNS);
      // The two peers may arrive in either order, and the Ready flag keeps a repeated notice from
      // running the start-up steps again.
      if (!c->Ready && (c->PortsBound & both) == both) {
        c->Pool->DnsService = KerPortHandle(NET_PVD_PORT_DNS);
        StrmRegistrySetRm(&c->Registry, KerPortHandle(NET_PVD_PORT_RM));
        SendSubscribe(c);
        c->Ready = 1;
        KerSetReady(1);
        NetStunEndpointStart(c->Stun, KerPortHandle(NET_PVD_PORT_RM), c->Pool->DnsService);
        c->Icmp->Rm = KerPortHandle(NET_PVD_PORT_RM);
      }
    } else if (index == NET_PVD_PORT_DB) {
      c->Db = KerPortHandle(NET_PVD_PORT_DB);
      // Before readiness the subscription waits; the block above sends it once Ready is reached.
      if (c->Ready) SendSubscribe(c);
      if (c->PendingReloads && c->Db) {
        KerMessSend(KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ITF_RELOAD_ADDR_REQ, 0), c->Db);
        c->PendingReloads = 0;
      }
    }
  }
  // Port notices go through the default handling too, and its result decides whether the thread
  // ends.
  int end = KerSystemMessDefault(m);
  if (end) KerExitSyncSignal(c->Pool->ExitSync);  // the waiters stop with the thread
  return end;
}

// ---- the "Sock" thread ----

struct SockThread {
  // Pool and core refer to each other by address, so both live in one heap object that does not
  // move.
  NetPvdSockPool Pool;
  NetPvdCore Core;
  KER_T_HANDLE NotifyStop = 0;  // ends the platform's change notices
};

// The system's proxy is "WinProxy"'s to answer; the answer goes straight to the requester.
int SystemProxyLookup(NetPvdCore* c, KerMess* request) {
  // Without the proxy thread, the answer comes from the settings ThreadCreate read into
  // SystemProxy.
  if (!c->ProxyThread) return NetSystemProxyAnswer(&c->SystemProxy, request);
  // The forwarded message needs a reference of its own, beside the one the current handler call
  // works under.
  KerMessAddRef(request);
  request->TraceId = int16_t(KerThreadCurrentTraceId());
  // Keeping the requester as the source is what routes the reply past this thread. If the send
  // fails, 0 lets ProxyGet answer instead.
  if (!KerMessSendFrom(request, c->ProxyThread, request->SrcHandle)) return 0;
  return 1;
}

uint32_t ThreadSize() {
  // The kernel's context holds just a pointer; the object itself is created in ThreadCreate and
  // deleted in ThreadDestroy.
  return sizeof(SockThread*);
}

void ThreadCreate(void* context, void*) {
  auto* t = new SockThread();
  *static_cast<SockThread**>(context) = t;
  // The pool is set up first because NetPvdCoreInit hands it on to the socket kinds.
  NetPvdSockPoolInit(&t->Pool, &t->Core, "Sock");
  NetPvdCoreInit(&t->Core, &t->Pool, SystemProxyLookup);
  // Without anything that could name a system proxy, no thread: the answers stay those of the
  // "Sock" thread itself (no system proxy).
  auto env = [](const char* name) -> const char* { return getenv(name); };
  if (NetSystemProxyConfigured(env)) t->Core.ProxyThread = NetSystemProxyThreadStart(t->Core.Handle);
  // Covers both cases without a thread: nothing configured, or the thread did not start. It has to
  // follow NetPvdCoreInit, which resets SystemProxy and ProxyThread.
  if (!t->Core.ProxyThread) NetSystemProxyRead(&t->Core.SystemProxy, env);
  NetPvdState* state = NetPvdStateGet();
  if (state && state->Collectors.NotifyStart) t->NotifyStop = state->Collectors.NotifyStart(state->Collectors.Arg);
}

int ThreadHandler(void* context, KerMess* m) {
  SockThread* t = *static_cast<SockThread**>(context);
  // The kernel ends its objects only once every thread has gone: the notices end with the exit
  // request, not with the thread's destruction.
  if (m->Group == KER_MESS_GROUP_SYSTEM && m->Id == KER_MESS_ENUM_SYSTEM_EXIT && t->NotifyStop) {
    KerExitSyncSignal(t->NotifyStop);
    // Zeroed so that ThreadDestroy does not signal the same handle a second time.
    t->NotifyStop = 0;
  }
  return NetPvdCoreHandler(&t->Core, m);
}

void ThreadDestroy(void* context) {
  SockThread* t = *static_cast<SockThread**>(context);
  // Still set only if the thread ends without having handled an exit message.
  if (t->NotifyStop) KerExitSyncSignal(t->NotifyStop);
  // The waiters end first: the last reference to a transport they drop frees it, which lets go of
  // its resource, and the providers free their resources here.
  NetPvdSockPoolFree(&t->Pool);
  NetPvdCoreFree(&t->Core);
  delete t;
}

}  // namespace

int NetPvdAddrApplicable(const char* text, int32_t type, const NET_S_IP_ADDR* address) {
  if (address->Version != 4 || type == NET_E_ITF_TYPE_ANY || type == NET_E_ITF_TYPE_LOOPBACK) return 0;
  for (const char* denied : kDeniedAdapters)
    if (text && strstr(text, denied)) return 0;
  return 1;
}

void NetPvdCoreInit(NetPvdCore* c, NetPvdSockPool* pool, NetPvdProxyLookup lookup) {
  KerServeTypeId(KER_THREAD_TYPE_NET, 1);
  // One port for each of the three NET_PVD_PORT indexes bound below.
  KerPortsCreate(3, 0);
  KerPortBind(NET_PVD_PORT_RM, KER_THREAD_TYPE_RM);
  KerPortBind(NET_PVD_PORT_DNS, KER_THREAD_TYPE_DNS);
  KerPortBind(NET_PVD_PORT_DB, kDbServiceType);
  c->Pool = pool;
  c->ProxyLookup = lookup;
  c->Db = 0;
  KerListInit(&c->Subscribers);
  c->PendingReloads = 0;
  // Host must start as null, since ProxySet and NetPvdCoreFree pass it to free.
  for (NetPvdProxyEntry& e : c->Proxy) e = NetPvdProxyEntry{0, 0, 0, nullptr};
  c->SystemProxy = NetSystemProxy{};
  c->ProxyThread = 0;
  c->Handle = KerGetCurrentHandle();
  c->Icmp = new NetIcmpPings();
  c->Stun = new NetStunServers();
  NetStunServersInit(c->Stun);
  c->PortsBound = 0;
  c->Ready = 0;
  StrmRegistryInit(&c->Registry, c, nullptr);
  // The kinds and the registry have to be filled before the providers, which are given their
  // addresses. For the same reason the core must not be moved or copied afterwards.
  NetPvdSockLinuxKinds(c->Kinds, pool);
  InitProvider(c, &c->Ip, &c->Kinds[NET_PVD_KIND_IP], CDRI_E_TYPE_NET_IP, NetPvdIpOpenResource);
  InitProvider(c, &c->Udp, &c->Kinds[NET_PVD_KIND_UDP], CDRI_E_TYPE_NET_UDP, NetPvdUdpOpenResource);
  InitProvider(c, &c->Tcp, &c->Kinds[NET_PVD_KIND_TCP], CDRI_E_TYPE_NET_TCP, NetPvdTcpOpenResource);
}

int NetPvdCoreHandler(NetPvdCore* c, KerMess* m) {
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      return HandleSystem(c, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&c->Registry, m);
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&c->Registry, m);
    case KER_MESS_GROUP_NET:
      return HandleNet(c, m);
    default:
      return 0;
  }
}

void NetPvdCoreFree(NetPvdCore* c) {
  NetIcmpPingsFree(c->Icmp);
  delete c->Icmp;
  c->Icmp = nullptr;
  NetStunServersFree(c->Stun);
  delete c->Stun;
  c->Stun = nullptr;
  // The providers go before the registry they were set up with, in reverse order of their
  // creation.
  StrmProviderDestroy(&c->Tcp);
  StrmProviderDestroy(&c->Udp);
  StrmProviderDestroy(&c->Ip);
  StrmRegistryDestroy(&c->Registry);
  for (NetPvdProxyEntry& e : c->Proxy) {
    free(e.Host);
    e.Host = nullptr;
  }
  while (void* item = KerListPopFront(&c->Subscribers)) KerMessRelease(static_cast<KerMess*>(item));
}

void NetPvdSockThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Name = "Sock";
}
