// The SDP port class: settings, interfaces with their port-pair pools, profiles, suites, options.
#include "zrlib/switch/sw/SwSdpPort.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/sip/portstack/PsStack.h"

#include "zrlib/core/kernel/KerTimer.h"

namespace {

// Orders the interface map by address, so one address has one entry and the interface list comes
// out in address order.
struct AddrLess {
  bool operator()(const NET_S_IP_ADDR& a, const NET_S_IP_ADDR& b) const { return NetAddrCompare(&a, &b) < 0; }
};

}  // namespace

struct SwSdpPortData {
  // Counts the updates. UpdateInterfaces stamps each interface the message names with it, and
  // entries still carrying an older number are dropped at the end.
  uint32_t Generation = 0;
  SW2_S_SDP_PORT_INFO Settings{0, 0, 0, 0, 0, -1};
  SW2_S_SDP_PORT_CRYPTO_INFO Suites{};
  NetPvdBindAddrSet BindAddrs{};
  // The objects are held by pointer, so an interface keeps its address across updates for as long
  // as its entry stays in the map.
  std::map<NET_S_IP_ADDR, std::unique_ptr<SwSdpInterface>, AddrLess> Interfaces;
  std::map<int32_t, std::unique_ptr<SwRtpProfile>> Profiles;
  KerMess* ProfilesMess = nullptr;  // one reference
  // Options answers waiting for the next update, each with its destination.
  std::vector<std::pair<KerMess*, KER_T_HANDLE>> PendingOptions;
  KerMessTimer* OptionsTimer = nullptr;
};

namespace {

// The port's class data is just this one pointer. It is null when the allocation in Init failed
// and again after Destroy, so callers test it before use.
SwSdpPortData*& DataSlot(SwPort* p) {
  return *static_cast<SwSdpPortData**>(SwPortData(p));
}

// Gives back the profile's message reference but leaves the view as it was. The caller must refill
// the view or drop the profile right after.
void ReleaseProfile(SwRtpProfile* p) {
  if (p->Mess) KerMessRelease(p->Mess);
  p->Mess = nullptr;
}

void DropProfiles(SwSdpPortData* d) {
  for (auto& [id, p] : d->Profiles) ReleaseProfile(p.get());
  d->Profiles.clear();
  if (d->ProfilesMess) KerMessRelease(d->ProfilesMess);
  d->ProfilesMess = nullptr;
}

void Init(SwPort* port) {
  auto* d = new (std::nothrow) SwSdpPortData();
  DataSlot(port) = d;
  if (d) {
    // -1 marks each suite entry as unset until an update brings the crypto info, which overwrites
    // the whole structure.
    for (int32_t& s : d->Suites.ValidSuite) s = -1;
    NetPvdBindAddrSetInit(&d->BindAddrs);
  }
}

// Answers still waiting are released unsent. The slot is cleared last, so a later call on this
// port finds no data instead of a dangling pointer.
void Destroy(SwPort* port) {
  SwSdpPortData* d = DataSlot(port);
  if (!d) return;
  d->Interfaces.clear();
  NetPvdBindAddrSetClear(&d->BindAddrs);
  DropProfiles(d);
  for (auto& [a, dest] : d->PendingOptions) KerMessRelease(a);
  KerMessTimerDestroy(d->OptionsTimer);
  delete d;
  DataSlot(port) = nullptr;
}

// Fills the answer with the port's own profile: its session attributes, every media and codec group.
void CompleteOptions(SwSdpPortData* d, KerMess** answer) {
  // Needs an exact match on the id in the settings, unlike SwMptProfileFind with its fallback to a
  // neighbour. Without a match the answer goes out as it was handed in.
  auto it = d->Profiles.find(d->Settings.ProfileId);
  if (it == d->Profiles.end() || !it->second->View.Session) return;
  void* session = it->second->View.Session;
  KerMsgCursor c;
  KerMsgCursorInit(&c, answer);
  KerMsgCursorOpen(&c, SDP_IE_SESSION);
  for (void* ie = KerIeFirstChild(session); ie; ie = KerIeNextChild(session, ie)) {
    int32_t type = KerIeHeader(ie)->Type;
    // Other children of the profile's session are left out of the answer.
    if (type == SDP_IE_SESSION_ATTRIB || type == SDP_IE_MEDIA || type == SDP_IE_CODEC)
      KerMsgCursorAddCopy(&c, ie);
  }
  KerMsgCursorLeave(&c, 0);
  KerMsgCursorClear(&c);
}

// Completes and sends every waiting answer. Both the update and the timeout end here, and
// whichever comes second finds the list empty and does nothing.
void SendPending(SwPort* port, SwSdpPortData* d) {
  if (d->PendingOptions.empty()) return;
  // The list is taken out of the port before anything is sent, so each answer goes once.
  auto pending = std::move(d->PendingOptions);
  d->PendingOptions.clear();
  if (d->OptionsTimer) KerMessTimerStop(d->OptionsTimer);
  for (auto& [a, dest] : pending) {
    CompleteOptions(d, &a);
    KerMessSendFrom(a, dest, port->Context->OwnHandle);
  }
}

// The parts an update carries: all of them unless the database side says which.
uint32_t PartsOf(KerMess* m) {
  const auto* info = static_cast<const SW_S_PORT_INFO*>(PsMsgIe(m, SW_IE_PORT_INFO, sizeof(SW_S_PORT_INFO)));
  // Stays 0 when the message has no port info; the missing PARTS_GIVEN bit then makes it a full
  // update.
  uint32_t parts = 0;
  if (info) memcpy(&parts, info->Spec, 4);
  if (!(parts & SW_SDP_PORT_PARTS_GIVEN)) return SW_SDP_PORT_PART_ALL;
  return parts;
}

// Mark and sweep: each interface named in the message is created or refreshed and stamped with the
// current generation, then those without the stamp are erased. Pointers to an erased interface,
// and its pool, are gone after this.
void UpdateInterfaces(SwPort* port, SwSdpPortData* d, KerMess* m) {
  NetPvdBindAddrSetClear(&d->BindAddrs);
  NetPvdState* state = NetPvdStateGet();
  int32_t index = 0;
  for (void* ie = KerMessFindIe(m, SW2_IE_SDP_PORT_ITF_INFO); ie;
       ie = KerMessFindNextIe(m, ie, SW2_IE_SDP_PORT_ITF_INFO)) {
    if (uint32_t(KerIeHeader(ie)->Len) < sizeof(SW2_S_SDP_PORT_ITF_INFO)) continue;
    SW2_S_SDP_PORT_ITF_INFO info;
    memcpy(&info, ie, sizeof info);
    // An address of no IP version cannot be bound: the info is left out.
    if (info.IpAddr.Version != NET_E_IP_VERSION_VERSION_4 &&
        info.IpAddr.Version != NET_E_IP_VERSION_VERSION_6)
      continue;
    // A v4 address fills only the first 4 bytes. Clearing the rest keeps leftovers there out of
    // the map key and the stored info.
    if (info.IpAddr.Version == NET_E_IP_VERSION_VERSION_4)
      memset(info.IpAddr.Spec.Bytes + 4, 0, sizeof info.IpAddr.Spec.Bytes - 4);
    // An address named twice in one message lands on the same entry, and the later info wins.
    auto& slot = d->Interfaces[info.IpAddr];
    if (!slot) {
      slot = std::make_unique<SwSdpInterface>();
      slot->Port = port;
      slot->PoolFrom = slot->PoolTo = 0;
      slot->PoolGeneration = 0;
    }
    SwSdpInterface* itf = slot.get();
    itf->Info = info;
    itf->Generation = d->Generation;
    int32_t from, to;
    SwSdpItfRange(&info, &from, &to);
    if (from != info.PortFrom || to != info.PortTo)
      KerLogText(1, "SW: port %d interface UDP range %d-%d taken as %d-%d\n", port->VirtAddr, info.PortFrom,
                 info.PortTo, from, to);
    // A rebuild makes all pairs free again, so it happens only when the effective range changes;
    // otherwise pairs in use stay taken. A new interface has 0-0 here, which SwSdpItfRange never
    // returns, so its pool is built the first time.
    if (from != itf->PoolFrom || to != itf->PoolTo) {
      itf->PoolFrom = from;
      itf->PoolTo = to;
      // Records the update in which the pool was rebuilt; pair indexes handed out before that
      // belong to the old pool.
      itf->PoolGeneration = d->Generation;
      SwSdpPoolBuild(&itf->Pool, from, to);
    }
    if (state) NetPvdBindAddrCollect(state, &d->BindAddrs, index++, &info.IpAddr);
  }
  for (auto it = d->Interfaces.begin(); it != d->Interfaces.end();)
    it = it->second->Generation == d->Generation ? std::next(it) : d->Interfaces.erase(it);
}

// Users serves as the mark here: set to 0 for all profiles, raised for each session found in the
// message, and profiles left at 0 are dropped. A surviving profile keeps its object, only its view
// and message change.
void UpdateProfiles(SwSdpPortData* d, KerMess* m) {
  for (auto& [id, p] : d->Profiles) p->Users = 0;
  if (d->ProfilesMess) KerMessRelease(d->ProfilesMess);
  KerMessAddRef(m);
  d->ProfilesMess = m;
  for (void* s = KerMessFindIe(m, SDP_IE_SESSION); s; s = KerMessFindNextIe(m, s, SDP_IE_SESSION)) {
    auto* sa = static_cast<SDP_S_SESSION_ATTRIB*>(KerIeFindChild(s, SDP_IE_SESSION_ATTRIB));
    // A session without a complete attribute element has no usable id and is skipped. If an
    // earlier update brought that profile, it is dropped below.
    if (!sa || uint32_t(KerIeHeader(sa)->Len) < sizeof(SDP_S_SESSION_ATTRIB)) continue;
    int32_t id = int32_t(uint32_t(sa->Id));
    auto& slot = d->Profiles[id];
    if (!slot) {
      slot = std::make_unique<SwRtpProfile>();
      slot->Id = id;
      slot->TelephoneEventPt = -1;
      slot->Mess = nullptr;
      SdpViewClear(&slot->View);
    }
    SwRtpProfile* p = slot.get();
    ++p->Users;
    // The old message goes and the new one is held before the view is set, because the view is
    // made over the session inside the message and needs it alive.
    ReleaseProfile(p);
    KerMessAddRef(m);
    p->Mess = m;
    SdpViewInit(&p->View, s);
    p->TelephoneEventPt = SdpMediaTelephoneEventPt(&p->View.Media[SDP_E_MEDIA_AUDIO]);
  }
  for (auto it = d->Profiles.begin(); it != d->Profiles.end();) {
    if (it->second->Users) {
      ++it;
      continue;
    }
    ReleaseProfile(it->second.get());
    it = d->Profiles.erase(it);
  }
}

void Options(SwPort* port, KerMess* answer, KER_T_HANDLE dest) {
  SwSdpPortOptions(port, answer, dest);
}

const SwPortClass kClass = {sizeof(SwSdpPortData*), Init, Destroy, SwSdpPortUpdate, Options};

}  // namespace

const SwPortClass* SwSdpPortClass() {
  return &kClass;
}

// The class check comes first because the data of a port of another class is not a SwSdpPortData
// pointer.
SwSdpPortData* SwSdpPortOf(SwPort* port) {
  return port && port->Class == &kClass ? DataSlot(port) : nullptr;
}

uint32_t SwSdpPortGeneration(SwSdpPortData* d) {
  return d->Generation;
}
// Null for no data (SwSdpPortOf of a port that is not, or no longer, an SDP port's).
const SW2_S_SDP_PORT_INFO* SwSdpPortSettings(SwSdpPortData* d) {
  return d ? &d->Settings : nullptr;
}
const SW2_S_SDP_PORT_CRYPTO_INFO* SwSdpPortSuites(SwSdpPortData* d) {
  return d ? &d->Suites : nullptr;
}
// The pointers stay owned by the port: an update that no longer names an interface deletes it, so
// they should not be kept across updates.
std::vector<SwSdpInterface*> SwSdpPortInterfaces(SwSdpPortData* d) {
  std::vector<SwSdpInterface*> out;
  for (auto& [k, v] : d->Interfaces) out.push_back(v.get());
  return out;
}
SwSdpInterface* SwSdpPortInterfaceFind(SwSdpPortData* d, const NET_S_IP_ADDR* addr) {
  auto it = d->Interfaces.find(*addr);
  return it == d->Interfaces.end() ? nullptr : it->second.get();
}
const NetPvdBindAddrSet* SwSdpPortBindAddrs(SwSdpPortData* d) {
  return &d->BindAddrs;
}
std::vector<SwRtpProfile*> SwSdpPortProfiles(SwSdpPortData* d) {
  std::vector<SwRtpProfile*> out;
  for (auto& [k, v] : d->Profiles) out.push_back(v.get());
  return out;
}

SwRtpProfile* SwMptProfileFind(SwSdpPortData* d, int32_t id) {
  if (!d || d->Profiles.empty()) return nullptr;
  // upper_bound gives the first id above the wanted one, so the entry before it is the match or
  // the nearest lower id. With profiles 3 and 7, id 7 gives 7, id 5 gives 3, and id 2 gives 3
  // because nothing lies below it.
  auto it = d->Profiles.upper_bound(id);
  if (it == d->Profiles.begin()) return it->second.get();
  return std::prev(it)->second.get();
}

// Applies the settings and the parts the message carries, then sends the waiting answers. Sending
// comes last because CompleteOptions reads the new profile id and the new profiles.
void SwSdpPortUpdate(SwPort* port, KerMess* m) {
  SwSdpPortData* d = DataSlot(port);
  if (!d) return;
  // Generation 0 is the one before the first update and never comes again: -1 is skipped.
  if (++d->Generation == UINT32_MAX) d->Generation = 1;
  if (const auto* s = static_cast<const SW2_S_SDP_PORT_INFO*>(
          PsMsgIe(m, SW2_IE_SDP_PORT_INFO, sizeof(SW2_S_SDP_PORT_INFO))))
    d->Settings = *s;
  uint32_t parts = PartsOf(m);
  bool all = parts & SW_SDP_PORT_PART_ALL;
  if (all || (parts & SW_SDP_PORT_PART_INTERFACES)) {
    UpdateInterfaces(port, d, m);
  } else {
    // An update without the interface part keeps the interfaces as they are.
    for (auto& [k, v] : d->Interfaces) v->Generation = d->Generation;
  }
  // Without the codec part the profiles stay, and so do their references to the earlier message.
  if (all || (parts & SW_SDP_PORT_PART_CODECS)) UpdateProfiles(d, m);
  if (all || (parts & SW_SDP_PORT_PART_CRYPTO)) {
    if (const void* ci = PsMsgIe(m, SW2_IE_SDP_PORT_CRYPTO_INFO, sizeof(SW2_S_SDP_PORT_CRYPTO_INFO)))
      memcpy(&d->Suites, ci, sizeof d->Suites);
  }
  SendPending(port, d);
}

void SwSdpPortOptions(SwPort* port, KerMess* answer, KER_T_HANDLE dest) {
  SwSdpPortData* d = DataSlot(port);
  SwContext* c = port->Context;
  // Without port data there is nothing to refresh or add, so the answer goes at once.
  if (!d) {
    KerMessSendFrom(answer, dest, c->OwnHandle);
    return;
  }
  // From here the list owns the answer, until SendPending sends it or Destroy releases it.
  d->PendingOptions.emplace_back(answer, dest);
  KerMess* req = KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_DB_UPDATE_PORT_REQ, 16);
  KerMessAddIe(&req, &port->VirtAddr, IE_PS_VIRT_ADDR, 4);
  if (c->PortPeer[SW_PORT_DB])
    KerMessSendFrom(req, c->PortPeer[SW_PORT_DB], c->OwnHandle);
  else
    KerMessRelease(req);
  // A port without its database row, or a failed read, brings no update: the answer still goes.
  if (!d->OptionsTimer) {
    // The expiry message names the port by address, not by pointer, so SwSdpPortOptionsTimeout
    // looks it up anew and does nothing if the port has gone in the meantime.
    KerMess* expiry =
        KerMessNew(KER_MESS_GROUP_SW2_PRIVATE, KER_MESS_ENUM_SW2_PRIVATE_SDP_PORT_OPTIONS_TIMEOUT_IND, 16);
    KerMessAddIe(&expiry, &port->VirtAddr, IE_PS_VIRT_ADDR, 4);
    expiry->SrcHandle = c->OwnHandle;
    expiry->DestHandle = c->OwnHandle;
    KerMessTimerSpec spec{SW_SDP_OPTIONS_WAIT_MS, KER_MESS_TIMER_POST, c->OwnHandle, expiry};
    d->OptionsTimer = KerMessTimerCreate(&spec);
  }
  if (d->OptionsTimer) {
    // The timer is made once and reused. A further request restarts the full wait, also for
    // answers already in the list.
    KerMessTimerStop(d->OptionsTimer);
    KerMessTimerStart(d->OptionsTimer);
  }
}

void SwSdpPortOptionsTimeout(SwContext* c, KerMess* m) {
  const auto* addr = static_cast<const int32_t*>(PsMsgIe(m, IE_PS_VIRT_ADDR, 4));
  if (!addr) return;
  SwPort* port = SwPortFind(c, *addr);
  SwSdpPortData* d = SwSdpPortOf(port);
  if (d) SendPending(port, d);
}

void SwSdpItfRange(const SW2_S_SDP_PORT_ITF_INFO* info, int32_t* from, int32_t* to) {
  // Only UDP ports: a pool never stands for more than 65535 ports, whoever sent the range.
  int32_t f = info->PortFrom > 0 ? info->PortFrom : 1;
  // Leaves room for an end above the start: 70000-80000 becomes 65534-65535, and 0-0 becomes 1-2.
  if (f > 65534) f = 65534;
  int32_t t = info->PortTo > 65535 ? 65535 : info->PortTo;
  if (t <= f) t = f + 1;
  *from = f;
  *to = t;
}

// Fills a ring of n entries with every pair index, the queue starting at Head and ending at Tail.
// For 10000-10009, n is 5 and the entries are 1, 2, 3, 4, 0. Whatever the pool held before is
// lost.
void SwSdpPoolBuild(SwSdpPool* p, int32_t from, int32_t to) {
  int64_t n = (int64_t(to) - int64_t(from) + 1) / 2;
  if (n < 1) n = 1;
  p->Pairs = p->Free = uint32_t(n);
  // The width must hold the largest index, n - 1: 256 pairs still fit one byte each, 257 need two.
  // Entries are stored low byte first, and alloc and free use the same order.
  p->Width = n - 1 < 256 ? 1 : n - 1 < 65536 ? 2 : 3;
  p->Entries.assign(size_t(n) * p->Width, 0);
  p->IsFree.assign(size_t(n), true);
  auto put = [&](uint32_t at, uint32_t v) {
    for (uint32_t b = 0; b < p->Width; ++b) p->Entries[size_t(at) * p->Width + b] = uint8_t(v >> (8 * b));
  };
  for (uint32_t i = 0; i + 1 < uint32_t(n); ++i) put(i, i + 1);
  put(uint32_t(n) - 1, 0);
  p->Head = 0;
  p->Tail = uint32_t(n) - 1;
}

// Takes the entry at Head and moves Head on, wrapping at the end of the ring. The Free check also
// keeps an unbuilt pool, with Pairs 0, away from the modulo.
int32_t SwSdpPoolAlloc(SwSdpPool* p) {
  if (!p->Free) return -1;
  uint32_t v = 0;
  for (uint32_t b = 0; b < p->Width; ++b)
    v |= uint32_t(p->Entries[size_t(p->Head) * p->Width + b]) << (8 * b);
  p->Head = (p->Head + 1) % p->Pairs;
  --p->Free;
  p->IsFree[v] = false;
  return int32_t(v);
}

void SwSdpPoolFree(SwSdpPool* p, int32_t pair) {
  // Rejects indexes outside the pool and any release into a full one; with Pairs 0 every index is
  // outside.
  if (pair < 0 || uint32_t(pair) >= p->Pairs || p->Free >= p->Pairs) return;
  if (p->IsFree[size_t(pair)]) {
    KerLogText(1, "SW: RTP port pair %d released twice, ignored\n", pair);
    return;
  }
  p->IsFree[size_t(pair)] = true;
  // Tail stands on the last queued entry, so it moves before the write. After five allocations
  // from a pool of 5, Head is 0 and Tail 4; freeing pair 3 puts it in entry 0, where the next
  // allocation finds it.
  p->Tail = (p->Tail + 1) % p->Pairs;
  for (uint32_t b = 0; b < p->Width; ++b)
    p->Entries[size_t(p->Tail) * p->Width + b] = uint8_t(uint32_t(pair) >> (8 * b));
  ++p->Free;
}
