// The "ZR Framer" thread: see MediaZrf.h.
#include <new>
#include <utility>

#include "zrlib/media/zrf/MediaZrf.h"

namespace {

constexpr uint32_t kRmThreadType = 3;

struct FramerThread {
  StrmRegistry Registry;
  StrmSimpleProvider* Xmitter;
  StrmSimpleProvider* Receiver;
  bool XmitterDeferred;  // the transmitter waits for the kernel clock
};

void CreateXmitter(FramerThread* t) {
  t->Xmitter = MediaElementRegister(&t->Registry, CDRI_E_TYPE_MEDIA_AUDIO_ZRF_XMITTER, MediaZrfXmitterCreate);
}

void ThreadCreate(void* context, void* init) {
  auto* t = new (context) FramerThread();
  KerClockWait();
  KerPortsCreate(1, 1);
  KerPortBind(0, kRmThreadType);
  StrmRegistryInit(&t->Registry, t, nullptr);
  // Play times of frames made before the clock is set would be of no use to other nodes: with an
  // init block the transmitter is offered only once the clock has been set.
  t->XmitterDeferred = init != nullptr;
  if (!t->XmitterDeferred) CreateXmitter(t);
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
      if (m->Id == KER_MESS_ENUM_SYSTEM_CLOCK_SET && std::exchange(t->XmitterDeferred, false))
        CreateXmitter(t);
      return KerSystemMessDefault(m);
  }
  return 0;
}

void ThreadDestroy(void* context) {
  auto* t = static_cast<FramerThread*>(context);
  if (t->Xmitter) MediaElementUnregister(t->Xmitter);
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
