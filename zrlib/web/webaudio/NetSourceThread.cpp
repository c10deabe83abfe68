// The "MediaAudioNetSource" thread: see NetSourceThread.h.
#include "zrlib/web/webaudio/NetSourceThread.h"

#include <cstring>
#include <new>

#include "zrlib/media/media/MediaElement.h"
#include "zrlib/media/mng/MediaMngTypes.h"
#include "zrlib/web/webaudio/NetSourceTrans.h"

namespace {

// Holds the state of a provider thread and routes its messages. ThreadCreate binds three ports and
// puts two providers in one registry; ThreadHandler then hands provider and resource manager
// messages to that registry, and uses system messages to fill or clear the peer handles in
// Services. Transports reach those handles through the registry's Owner and load them atomically,
// taking zero as a service that is not there.
struct NetSourceThreadCtx {
  NetSourceServices Services;  // the registry's Owner: what the transports read
  StrmRegistry Registry;
  StrmSimpleProvider* Provider = nullptr;
  // The network decoder sources' type (43): a provider without a resource, so an open of that
  // type addressed to this thread finds its provider and is refused for want of a resource.
  StrmProvider PtProvider{};
  bool PtProviderReady = false;
};

void ThreadCreate(void* context, void* init) {
  // Built in place in memory the kernel supplies, sized by ThreadSize; ThreadDestroy therefore
  // runs the destructor by hand and frees nothing.
  auto* t = new (context) NetSourceThreadCtx();
  if (init) t->Services.TrustedCaListId = static_cast<NetSourceThreadInit*>(init)->TrustedCaListId;
  KerPortsCreate(NET_SOURCE_PORT_COUNT, 0);
  KerPortBind(NET_SOURCE_PORT_RM, NET_SOURCE_RM_TYPE);
  KerPortBind(NET_SOURCE_PORT_NET, NET_SOURCE_NET_TYPE);
  KerPortBind(NET_SOURCE_PORT_DB, NET_SOURCE_DB_TYPE);
  // Must precede both registrations below, which take the registry. The Owner is cast back to
  // NetSourceServices by each transport, so it has to stay that type.
  StrmRegistryInit(&t->Registry, &t->Services, nullptr);
  t->Provider = MediaElementRegister(&t->Registry, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE, MediaNetSourceTransCreate);
  StrmProviderDesc pt;
  StrmProviderDescInit(&pt, t, &t->Registry, CDRI_E_TYPE_MEDIA_AUDIO_NET_SOURCE_PT);
  pt.Flags = STRM_PVD_F_MULTI_TRANS;
  StrmProviderInit(&t->PtProvider, &pt);
  t->PtProviderReady = true;
}

std::atomic<KER_T_HANDLE>* Slot(NetSourceThreadCtx* t, uint32_t port) {
  switch (port) {
    case NET_SOURCE_PORT_RM: return &t->Services.Rm;
    case NET_SOURCE_PORT_NET: return &t->Services.Net;
    case NET_SOURCE_PORT_DB: return &t->Services.Db;
    default: return nullptr;
  }
}

void PeerFound(NetSourceThreadCtx* t, uint32_t port) {
  std::atomic<KER_T_HANDLE>* slot = Slot(t, port);
  if (!slot || slot->load()) return;  // a slot already set keeps its handle
  KER_T_HANDLE peer = KerPortHandle(int32_t(port));
  slot->store(peer);
  // The thread reports ready only once the resource manager is found; the other two services may
  // appear later or not at all.
  if (port == NET_SOURCE_PORT_RM) {
    StrmRegistrySetRm(&t->Registry, peer);
    KerSetReady(1);
  } else if (port == NET_SOURCE_PORT_DB) {
    KerMessSend(KerMessNew(KER_MESS_GROUP_MEDIA, KER_MESS_ENUM_MEDIA_NET_SOURCE_SUBSCRIBE_REQ, 0), peer);
  }
}

int ThreadHandler(void* context, KerMess* m) {
  auto* t = static_cast<NetSourceThreadCtx*>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&t->Registry, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&t->Registry, m);
    case KER_MESS_GROUP_SYSTEM: {
      uint32_t port = 0;
      // A payload under 4 bytes leaves port at 0, which is the resource manager's port, so both
      // tests below check the length again.
      if (m->Len >= 4) memcpy(&port, KerMessPayload(m), 4);
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) PeerFound(t, port);
      // Zeroing the slot lets PeerFound accept the next peer; meanwhile an open that finds Db at 0
      // resolves its request's own URL.
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_UNREADY && m->Len >= 4)
        if (std::atomic<KER_T_HANDLE>* slot = Slot(t, port)) slot->store(0);
      return KerSystemMessDefault(m);
    }
    default:
      return 0;
  }
}

void ThreadDestroy(void* context) {
  auto* t = static_cast<NetSourceThreadCtx*>(context);
  // Both providers go before the registry they were set up with.
  if (t->Provider) MediaElementUnregister(t->Provider);
  if (t->PtProviderReady) StrmProviderDestroy(&t->PtProvider);
  StrmRegistryDestroy(&t->Registry);
  t->~NetSourceThreadCtx();
}

uint32_t ThreadSize() { return sizeof(NetSourceThreadCtx); }

}  // namespace

void NetSourceThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Kind = KerThreadKind_POOLED;
  d->Priority = 0;
  d->Name = "MediaAudioNetSource";
}
