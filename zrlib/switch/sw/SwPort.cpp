// The port table of the switch and the SW_PROVIDER port requests.
#include "zrlib/switch/sw/SwPort.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "zrlib/sip/portstack/PsStack.h"
#include "zrlib/switch/sw/SwChannel.h"

#include "zrlib/switch/sw/SwProtocol.h"
#include "zrlib/switch/sw/SwSdpPort.h"

namespace {

// A prime bucket count, so that addresses with a common step still spread over the buckets.
constexpr uint32_t kBuckets = 1021;

// The key is the address field inside the port itself, so VirtAddr must not change while the port
// is in the table.
const void* PortKey(const void* item) {
  return &static_cast<const SwPort*>(item)->VirtAddr;
}
// Multiplies modulo 2^32, so neighbouring addresses land far apart: 1 gives 2654435761 and 2 gives
// 1013904226. The memcpy reads the key without assuming its type.
uint32_t HashI32(const void* key) {
  uint32_t v;
  memcpy(&v, key, 4);
  return v * 2654435761u;
}

// Looks a field up with the size of T as the expected size. Callers test for null before they read
// it.
template <class T>
const T* Ie(KerMess* m, int32_t id) {
  return static_cast<const T*>(PsMsgIe(m, id, sizeof(T)));
}

KER_T_HANDLE HandleIe(KerMess* m) {
  const auto* h = Ie<uint32_t>(m, IE_THREAD_HANDLE);
  return h ? *h : 0;
}

// The classes of the channel kinds that come with their channels: the port is kept, nothing more.
void NoInit(SwPort*) {}
void NoUpdate(SwPort*, KerMess*) {}
void PlainOptions(SwPort*, KerMess* answer, KER_T_HANDLE dest) {
  KerMessSendFrom(answer, dest, KerGetCurrentHandle());
}
// Size 0: no class data follows the port. NoInit serves as both Init and Destroy, as the two have
// the same signature.
const SwPortClass kPlainClass = {0, NoInit, NoInit, NoUpdate, PlainOptions};

// The error field is added only when nonzero, so a confirmation without HW_IE_ERROR means success.
void Answer(SwContext* c, KerMess* request, uint16_t id, PS_T_VIRT_ADDR addr, int32_t error) {
  KerMess* a = KerMessNew(KER_MESS_GROUP_SW_PROVIDER, id, 48);
  KerMessAddIe(&a, &addr, IE_PS_VIRT_ADDR, 4);
  if (error) KerMessAddIe(&a, &error, HW_IE_ERROR, 4);
  KerMessSendFrom(a, request->SrcHandle, c->OwnHandle);
}

// Used only when the whole table is emptied: it clears the link's table pointer instead of
// removing the entry from the table being walked, and it leaves channels alone, unlike
// SwPortDestroy.
void FreeOne(void* item) {
  auto* p = static_cast<SwPort*>(item);
  p->Link.table = nullptr;
  p->Class->Destroy(p);
  free(p);
}

}  // namespace

const SwPortClass* SwPortClassOf(int32_t type) {
  switch (type) {
    case SW_E_PORT_TYPE_SDP:
      return SwSdpPortClass();
    case SW_E_PORT_TYPE_SS:
    case SW_E_PORT_TYPE_SP:
    case SW_E_PORT_TYPE_ENDPOINT:
      return &kPlainClass;
    default:
      return nullptr;
  }
}

void SwPortsInit(SwContext* c) {
  KerHashInit(&c->Ports, kBuckets, PortKey, KerCmpIntDiff, HashI32);
}

void SwPortsFree(SwContext* c) {
  KerHashClear(&c->Ports, FreeOne);
  KerHashFree(&c->Ports);
}

SwPort* SwPortFind(SwContext* c, PS_T_VIRT_ADDR addr) {
  return static_cast<SwPort*>(KerHashFind(&c->Ports, &addr));
}

// Port and class data share one block. The common part is rounded up to 16 bytes, as in
// SwPortData: a 72-byte header would put the data at offset 80. No check is made for a port
// already at the address; SwPortRegister destroys the old one first, and SwPortUpdate creates only
// after a failed lookup.
SwPort* SwPortCreate(SwContext* c, int32_t type, PS_T_VIRT_ADDR addr, const SwPortClass* cls) {
  size_t size = ((sizeof(SwPort) + 15) & ~size_t(15)) + cls->Size;
  auto* p = static_cast<SwPort*>(calloc(1, size));
  if (!p) return nullptr;
  p->Class = cls;
  p->Context = c;
  p->Type = type;
  p->VirtAddr = addr;
  KerHashEntryInit(&p->Link, p);
  KerHashInsert(&c->Ports, &p->Link);
  return p;
}

// The class goes first, while its data and the port's fields are still valid. The memory is freed
// last, after the channels and the table have let go of the pointer.
void SwPortDestroy(SwPort* p) {
  p->Class->Destroy(p);
  // Its channels lose their port and their owner reference, without an answer to the owner.
  SwChannelsDetachPort(p);
  KerHashRemove(&p->Link);
  free(p);
}

// A second registration replaces the port rather than changing it, so the channels of the old one
// are detached. The error starts as 8 and is cleared only once a port exists, which covers missing
// port info, an unknown type and a failed allocation.
void SwPortRegister(SwContext* c, KerMess* m) {
  const auto* addr = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* info = Ie<SW_S_PORT_INFO>(m, SW_IE_PORT_INFO);
  if (!addr) return;  // nothing to answer with
  if (SwPort* old = SwPortFind(c, *addr)) SwPortDestroy(old);
  const SwPortClass* cls = info ? SwPortClassOf(info->Type) : nullptr;
  int32_t error = SW_HW_ERROR_NO_CLASS;
  if (cls) {
    if (SwPort* p = SwPortCreate(c, info->Type, *addr, cls)) {
      p->Owner = HandleIe(m);
      cls->Init(p);
      // The registration itself serves as the first update, so the class reads its settings in one
      // place.
      cls->Update(p, m);
      error = 0;
    }
  }
  Answer(c, m, KER_MESS_ENUM_SW_PROVIDER_PORT_REGISTER_CONF, *addr, error);
}

void SwPortRelease(SwContext* c, KerMess* m) {
  const auto* addr = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (!addr) return;
  SwPort* p = SwPortFind(c, *addr);
  if (p) SwPortDestroy(p);
  // The database side releases deleted RTP ports too; only a stack expects the answer, and the
  // database module ignores it.
  Answer(c, m, KER_MESS_ENUM_SW_PROVIDER_PORT_RELEASE_CONF, *addr, p ? 0 : SW_HW_ERROR_UNKNOWN);
}

// Never answers. An existing port keeps its type and owner whatever the request says; only an
// unknown address needs port info, to pick the class.
void SwPortUpdate(SwContext* c, KerMess* m) {
  const auto* addr = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  if (!addr) return;
  SwPort* p = SwPortFind(c, *addr);
  if (!p) {
    const auto* info = Ie<SW_S_PORT_INFO>(m, SW_IE_PORT_INFO);
    const SwPortClass* cls = info ? SwPortClassOf(info->Type) : nullptr;
    if (!cls) return;
    p = SwPortCreate(c, info->Type, *addr, cls);
    if (!p) return;
    p->Owner = HandleIe(m);
    cls->Init(p);
  }
  p->Class->Update(p, m);
}

// SwRefusalCreate supplies the answer with its correlation fields. For an unknown address it is
// sent as it is, without options; otherwise it passes to the class, which must send it.
void SwPortOptions(SwContext* c, KerMess* m) {
  KerMess* answer = SwRefusalCreate(m);
  if (!answer) return;
  const auto* addr = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  SwPort* p = addr ? SwPortFind(c, *addr) : nullptr;
  if (!p) {
    KerMessSendFrom(answer, m->SrcHandle, c->OwnHandle);
    return;
  }
  p->Class->Options(p, answer, m->SrcHandle);
}

void SwPortsCreateBuiltIn(SwContext* c) {
  for (auto [type, addr] : {std::pair{int32_t(SW_E_PORT_TYPE_SS), int32_t(SW_PORT_BUILTIN_SS)},
                            std::pair{int32_t(SW_E_PORT_TYPE_SP), int32_t(SW_PORT_BUILTIN_SP)}}) {
    const SwPortClass* cls = SwPortClassOf(type);
    if (SwPort* p = SwPortCreate(c, type, addr, cls)) {
      p->Owner = c->OwnHandle;
      // There is no request here, so Update is not called: the class has to manage with Init
      // alone.
      cls->Init(p);
    }
  }
}
