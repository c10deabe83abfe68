// The "MediaMng" thread: ports, registry and the blocks that live on it.
#include "zrlib/media/mng/MediaMng.h"

#include <cstring>
#include <new>

namespace {

// State[i] belongs to Init.Blocks[i]; indexes stay fixed, so a block that failed leaves a null and
// moves no other.
struct MediaMng {
  StrmRegistry Registry;
  MediaMngInit Init;
  MediaMngEnv Env;
  KER_T_HANDLE ExitSync = 0;
  void* State[MEDIA_MNG_MAX_BLOCKS] = {};  // null for a block not started or failed
};

void MngCreate(void* context, void* init) {
  auto* t = new (context) MediaMng();
  if (init) memcpy(&t->Init, init, sizeof t->Init);
  // The later loops index Blocks and State, four slots each, by this count, so a count of 6 is cut
  // to 4 here.
  if (t->Init.BlockCount > MEDIA_MNG_MAX_BLOCKS) t->Init.BlockCount = MEDIA_MNG_MAX_BLOCKS;
  KerPortsCreate(MEDIA_MNG_PORT_COUNT, 1);
  KerPortBind(MEDIA_MNG_PORT_RM, MEDIA_MNG_RM_TYPE);
  KerPortBind(MEDIA_MNG_PORT_NET, MEDIA_MNG_NET_TYPE);
  KerPortBind(MEDIA_MNG_PORT_DB, MEDIA_MNG_DB_TYPE);
  StrmRegistryInit(&t->Registry, t, nullptr);
  // The exit sync must exist before Env copies its handle and before a block's Start can hand it
  // to a helper thread.
  t->ExitSync = KerExitSyncCreate();
  t->Env = MediaMngEnv{&t->Registry, t->ExitSync, &t->Init};
  for (uint32_t i = 0; i < t->Init.BlockCount; ++i) {
    const MediaMngBlock* b = t->Init.Blocks[i];
    t->State[i] = b && b->Start ? b->Start(&t->Env) : nullptr;
  }
}

void PeerFound(MediaMng* t, int32_t port) {
  KER_T_HANDLE peer = KerPortHandle(port);
  if (port == MEDIA_MNG_PORT_RM) StrmRegistrySetRm(&t->Registry, peer);
  for (uint32_t i = 0; i < t->Init.BlockCount; ++i)
    if (t->State[i] && t->Init.Blocks[i]->PeerFound) t->Init.Blocks[i]->PeerFound(t->State[i], port, peer);
}

int HandleSystem(MediaMng* t, KerMess* m) {
  if (m->Id == KER_MESS_ENUM_SYSTEM_PORT_PEER_READY && m->Len >= 4) {
    uint32_t index;
    memcpy(&index, KerMessPayload(m), 4);
    if (index < MEDIA_MNG_PORT_COUNT) PeerFound(t, int32_t(index));
  }
  // A nonzero default result is taken as the request to end, and the exit sync is signalled for
  // that case alone.
  if (!KerSystemMessDefault(m)) return 0;
  // The blocks' helper threads wait on the exit sync; they end before the context goes.
  if (t->ExitSync) KerExitSyncSignal(t->ExitSync);
  return 1;
}

int MngHandle(void* context, KerMess* m) {
  auto* t = static_cast<MediaMng*>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_SYSTEM:
      return HandleSystem(t, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&t->Registry, m);
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&t->Registry, m);
    default:
      // Blocks are asked in init order until one returns nonzero; the handler's result is 0
      // whether or not a block took the message.
      for (uint32_t i = 0; i < t->Init.BlockCount; ++i)
        if (t->State[i] && t->Init.Blocks[i]->Message && t->Init.Blocks[i]->Message(t->State[i], m)) break;
      return 0;
  }
}

void MngDestroy(void* context) {
  auto* t = static_cast<MediaMng*>(context);
  // Signalled here too, for a destroy without an end request before it: a Stop that joins its
  // helper would otherwise wait forever.
  if (t->ExitSync) KerExitSyncSignal(t->ExitSync);
  for (uint32_t i = t->Init.BlockCount; i-- > 0;)
    if (t->State[i]) t->Init.Blocks[i]->Stop(t->State[i]);
  StrmRegistryDestroy(&t->Registry);
  if (t->ExitSync) KerHandleClose(t->ExitSync);
  // The memory was handed to MngCreate by its caller, so the destructor runs here and nothing is
  // freed.
  t->~MediaMng();
}

uint32_t MngSize() {
  return sizeof(MediaMng);
}

}  // namespace

void MediaMngThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = MngCreate;
  d->Handler = MngHandle;
  d->Destroy = MngDestroy;
  d->ContextSize = MngSize;
  d->Kind = KerThreadKind_THREAD_LOOP;
  d->Priority = KerThreadPriority_PRO_AUDIO;
  d->Name = "MediaMng";
}
