// The "SW" thread shell: ports, start-up, dispatch and the answers it gives before its objects exist.
#include "zrlib/switch/sw/SwThread.h"

#include <cstring>

#include "zrlib/core/lang/KerLang.h"
#include "zrlib/switch/sw/SwChannel.h"
#include "zrlib/switch/sw/SwChannelDtmf.h"
#include "zrlib/switch/sw/SwMedia.h"
#include "zrlib/switch/sw/SwPort.h"
#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwSdpPort.h"

namespace {

// Set once at start-up, before any switch thread runs; read only after.
const SwExtension* g_extension = nullptr;
constexpr uint32_t kProviderSetsMax = 4;
void (*g_providerSets[kProviderSetsMax])(SwContext*) = {};
int (*g_handlers[kProviderSetsMax])(SwContext*, KerMess*) = {};
// Into the first free slot of the table, unless it is there already; a full table keeps what it has.
template <typename F>
void AddOnce(F (&table)[kProviderSetsMax], F f) {
  for (F& slot : table) {
    if (slot == f) return;
    if (!slot) {
      slot = f;
      return;
    }
  }
}

constexpr uint32_t kBuckets = 1021;
constexpr uint32_t kLangRegisterFilesReq = 6, kLangCloseFilesReq = 7, kLangCloseFilesConf = 8;

uint32_t HashI32(const void* key) {
  uint32_t v;
  memcpy(&v, key, 4);
  return v * 2654435761u;
}
const void* FirstKey(const void* item) {
  return item;
}

uint32_t Size() {
  return sizeof(SwContext);
}

void SendToPort(SwContext* c, uint32_t port, KerMess* m) {
  if (!c->PortPeer[port]) {
    KerMessRelease(m);
    return;
  }
  KerMessSendFrom(m, c->PortPeer[port], c->OwnHandle);
}

void Create(void* context, void*) {
  auto* c = static_cast<SwContext*>(context);
  KerServeTypeId(KER_THREAD_TYPE_SW, 1);
  KerPortsCreate(SW_PORT_COUNT, 0);
  KerPortBind(SW_PORT_RM, 3);
  KerPortBind(SW_PORT_LANG, KER_THREAD_TYPE_LANG_SRV);
  KerPortBind(SW_PORT_DB, 26);
  KerPortBind(SW_PORT_CP, 34);
  c->OwnHandle = KerGetCurrentHandle();
  StrmRegistryInit(&c->Registry, c, nullptr);
  for (auto* start : g_providerSets)
    if (start) start(c);
  KerHashInit(&c->TonePatterns, kBuckets, FirstKey, KerCmpIntDiff, HashI32);
  SwChannelsInit(c);
  SwPortsInit(c);
  SwPortsCreateBuiltIn(c);
}

void Destroy(void* context) {
  auto* c = static_cast<SwContext*>(context);
  SwChannelsFree(c);
  if (g_extension && g_extension->Destroy) g_extension->Destroy(c);
  SwPortsFree(c);
  KerHashFree(&c->TonePatterns);
  StrmRegistryDestroy(&c->Registry);
}

// Runs once, when all four ports are found: the prompt files are registered with the language
// server, the database side is subscribed to, and the resource manager goes to the registry.
void StartUp(SwContext* c) {
  SendToPort(c, SW_PORT_LANG, KerMessNew(KER_MESS_GROUP_LANG, kLangRegisterFilesReq, 0));
  SendToPort(c, SW_PORT_DB,
             KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_SUBSCRIBE_REQ, 0));
  StrmRegistrySetRm(&c->Registry, c->PortPeer[SW_PORT_RM]);
}

int OnSystem(SwContext* c, KerMess* m) {
  if (m->Id == 11 && m->Len >= 4) {
    uint32_t port;
    memcpy(&port, KerMessPayload(m), 4);
    if (port < SW_PORT_COUNT) {
      c->FoundPorts |= 1u << port;
      c->PortPeer[port] = KerPortHandle(int32_t(port));
      uint32_t needed = (1u << SW_PORT_DB) | (1u << SW_PORT_CP);
      if ((c->FoundPorts & needed) == needed) KerSetReady(1);
      if (c->FoundPorts == (1u << SW_PORT_COUNT) - 1 && !c->Started) {
        c->Started = 1;
        StartUp(c);
      }
    }
  }
  return KerSystemMessDefault(m);
}

void Refuse(SwContext* c, KerMess* m) {
  if (KerMess* a = SwRefusalCreate(m)) KerMessSendFrom(a, m->SrcHandle, c->OwnHandle);
}

void OnPrivate(SwContext* c, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_FREE_REQ ||
      m->Id == KER_MESS_ENUM_SW2_PRIVATE_CHANNEL_DETACH_REQ) {
    SwChannelPrivate(c, m);
    return;
  }
  if (m->Id == KER_MESS_ENUM_SW2_PRIVATE_SDP_PORT_OPTIONS_TIMEOUT_IND) {
    // From the port's own timer; one from elsewhere only sends a pending answer early.
    SwSdpPortOptionsTimeout(c, m);
    return;
  }
  if (m->Id != KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_GLOBALS_IND || m->Len < 4) return;
  // The first field carries the flags; the wave bit, once set, stays set.
  auto* flags = static_cast<const uint32_t*>(KerMessFirstIe(m));
  if (!flags || KerIeHeader(const_cast<uint32_t*>(flags))->Len < 4) return;
  uint32_t keep = c->GlobalFlags & SW2_GLOBAL_MONITOR_RECORD_WAVE;
  c->GlobalFlags = *flags | keep;
}

void OnProvider(SwContext* c, KerMess* m) {
  switch (m->Id) {
    case KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_REQ:
      SwPortRegister(c, m);
      break;
    case KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_REQ:
      SwPortRelease(c, m);
      break;
    case KER_MESS_ENUM_SW_PROVIDER_PORT_UPDATE_REQ:
      SwPortUpdate(c, m);
      break;
    case KER_MESS_ENUM_SW_PROVIDER_RESOURCE_UPDATE_REQ:
      break;
    default:
      // The switch keeps no resources: registration answers 8, release 9.
      Refuse(c, m);
      break;
  }
}

int Handler(void* context, KerMess* m) {
  auto* c = static_cast<SwContext*>(context);
  if (m->Group != KER_MESS_GROUP_SYSTEM && g_extension && g_extension->Message(c, m)) return 0;
  if (m->Group != KER_MESS_GROUP_SYSTEM)
    for (auto* handler : g_handlers)
      if (handler && handler(c, m)) return 0;
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      return OnSystem(c, m);
    case KER_MESS_GROUP_CDRI3_RM:
      StrmRegistryHandleRm(&c->Registry, m);
      break;
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      // The processing element's answer to a digit a channel sent is no request to the registry.
      if (!SwChannelDtmfElementReport(c, m)) StrmRegistryHandlePvdCtrl(&c->Registry, m);
      break;
    case KER_MESS_GROUP_SW:
      if (m->Id == KER_MESS_ENUM_SW_GET_CHANNEL_OPTIONS_REQ)
        SwPortOptions(c, m);
      else if (!SwChannelHandle(c, m))
        Refuse(c, m);
      break;
    case KER_MESS_GROUP_CP:
      SwCpMessage(c, m);
      break;
    case KER_MESS_GROUP_SW_PROVIDER:
      OnProvider(c, m);
      break;
    case KER_MESS_GROUP_SW_CONTROL:
      if (SwConnectRequest(c, m)) break;
      if (m->Id == KER_MESS_ENUM_SW_CONTROL_CALL_INFO_REQ) SwCallInfo(c, m);
      // Mute, unmute, progress updates and DTMF requests are accepted without answer; the
      // monitor requests come with the recorders.
      break;
    case KER_MESS_GROUP_SW2_PRIVATE:
      OnPrivate(c, m);
      break;
    case KER_MESS_GROUP_LANG:
      if (m->Id == kLangCloseFilesReq)
        SendToPort(c, SW_PORT_LANG, KerMessNew(KER_MESS_GROUP_LANG, kLangCloseFilesConf, 0));
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

void SwThreadAddProviders(void (*start)(SwContext* c)) {
  AddOnce(g_providerSets, start);
}

void SwThreadAddHandler(int (*handler)(SwContext* c, KerMess* m)) {
  AddOnce(g_handlers, handler);
}

void SwThreadSetExtension(const SwExtension* ext) {
  g_extension = ext;
}

const SwExtension* SwThreadExtension() {
  return g_extension;
}

void SwThreadDescInit(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Name = "SW";
  d->Kind = 0;
  d->ContextSize = Size;
  d->Create = Create;
  d->Handler = Handler;
  d->Destroy = Destroy;
}
