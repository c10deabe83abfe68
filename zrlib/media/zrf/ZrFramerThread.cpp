// The "ZR Framer" thread: see MediaZrf.h.
#include <new>

#include "zrlib/media/zrf/MediaZrf.h"

namespace {

constexpr uint32_t kRmThreadType = 3;

struct FramerThread {
  StrmRegistry Registry;
  StrmSimpleProvider* Xmitter;
  StrmSimpleProvider* Receiver;
};

void ThreadCreate(void* context, void*) {
  auto* t = new (context) FramerThread();
  KerPortsCreate(1, 1);
  KerPortBind(0, kRmThreadType);
  StrmRegistryInit(&t->Registry, t, nullptr);
  t->Xmitter = MediaElementRegister(&t->Registry, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER, MediaZrfXmitterCreate);
  t->Receiver = MediaElementRegister(&t->Registry, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_RECEIVER, MediaZrfReceiverCreate);
}

int ThreadHandler(void* context, KerMess* m) {
  auto* t = static_cast<FramerThread*>(context);
  switch (m->Group) {
    case KER_MESS_GROUP_CDRI3_PVD_CTRL:
      return StrmRegistryHandlePvdCtrl(&t->Registry, m);
    case KER_MESS_GROUP_CDRI3_RM:
      return StrmRegistryHandleRm(&t->Registry, m);
    case KER_MESS_GROUP_SYSTEM:
      if (m->Id == KER_MESS_ENUM_SYSTEM_PORTS_READY) StrmRegistrySetRm(&t->Registry, KerPortHandle(0));
      return KerSystemMessDefault(m);
  }
  return 0;
}

void ThreadDestroy(void* context) {
  auto* t = static_cast<FramerThread*>(context);
  MediaElementUnregister(t->Xmitter);
  MediaElementUnregister(t->Receiver);
  StrmRegistryDestroy(&t->Registry);
  t->~FramerThread();
}

uint32_t ThreadSize() {
  return sizeof(FramerThread);
}

}  // namespace

void ZrFramerThreadDesc(KerThreadDesc* d) {
  KerThreadDescInit(d);
  d->Create = ThreadCreate;
  d->Handler = ThreadHandler;
  d->Destroy = ThreadDestroy;
  d->ContextSize = ThreadSize;
  d->Kind = KerThreadKind_THREAD_LOOP;
  d->Priority = 6;  // the "Pro Audio" class
  d->Name = "ZR Framer";
}
