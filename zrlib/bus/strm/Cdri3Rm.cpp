// The resource manager thread: registrations, searches with address preference, subscriptions and
// peer resource managers. All state belongs to the thread; no locks.
#include "zrlib/bus/strm/Cdri3Rm.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zrlib/core/util/KerText.h"
#include "zrlib/bus/strm/StrmInternal.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// An address as a key: Type, Size and value bytes, compared in that order (bytes unsigned).
struct AddrKey {
  // The defaults give type 0, size 0 and no bytes, the smallest possible key; kNoAddress relies on
  // this.
  uint16_t Type = 0;
  uint16_t Size = 0;
  std::string Bytes;
  // A null address gives the "no address" key. Otherwise Size bytes are read directly behind the
  // header, so the caller must know that they are there.
  static AddrKey Of(const CDRI_S_ADDR* a) {
    AddrKey k;
    if (a) {
      k.Type = a->Type;
      k.Size = a->Size;
      k.Bytes.assign(reinterpret_cast<const char*>(a + 1), a->Size);
    }
    return k;
  }
  // Rebuilds the message layout that Of reads: a 4-byte header with Size before Type, then the
  // value. A 16-byte value gives 20 bytes.
  std::vector<uint8_t> Raw() const {
    std::vector<uint8_t> raw(4 + Bytes.size());
    CDRI_S_ADDR head{Size, Type};
    memcpy(raw.data(), &head, 4);
    memcpy(raw.data() + 4, Bytes.data(), Bytes.size());
    return raw;
  }
  // The range scans below depend on Type being compared first: addresses of one type lie next to
  // each other in the maps, so a scan can stop at the first foreign type.
  bool operator<(const AddrKey& o) const {
    if (Type != o.Type) return Type < o.Type;
    if (Size != o.Size) return Size < o.Size;
    return memcmp(Bytes.data(), o.Bytes.data(), Bytes.size()) < 0;  // equal sizes here
  }
  bool operator==(const AddrKey& o) const { return Type == o.Type && Size == o.Size && Bytes == o.Bytes; }
};

// Sorts before other addresses, so a lower_bound with it lands on the first entry of a type and
// owner. It also stands for "no address filter" in subscription keys.
const AddrKey kNoAddress{};
// The smallest key of address type UUID, since its size is 0. It is the starting point for scans
// over UUID addresses and need not be registered itself.
const AddrKey kDefaultAddress{CDRI_E_ADDR_TYPE_UUID, 0, {}};

struct RmPeer;
struct RmIteration;

// One registered resource, either this node's own or a copy learned from a peer. It is reachable
// through ByOwner, ByAddress and its peer's Resources, so adding and removing must keep the three
// in step.
struct RmResource {
  uint32_t Type;
  uint32_t Owner;
  AddrKey Address;
  uint32_t ProviderHandle;
  RmPeer* Peer;
  // Taken from a rising counter. It keeps ByAddress keys unique when two owners have the same type
  // and address, and lists such resources in the order they were added: number 3 comes before
  // number 5.
  uint64_t Seq;
  std::set<RmPeer*> Marks;  // peers holding a copy
};

// A resource manager as seen from here. This thread has such a record for itself too,
// RmContext::Local, which holds its own registrations.
struct RmPeer {
  KerWatch Watch;
  KER_T_HANDLE Handle;
  // Resources owned by this peer, deleted through RmResourceRemove when the peer record goes.
  std::vector<RmResource*> Resources;
  // The other side of RmResource::Marks; both sets must be changed together, or one is left with a
  // dangling pointer.
  std::set<RmResource*> Marks;                      // resources of this node the peer retrieved
  std::map<KER_T_HANDLE, RmIteration*> Iterations;  // by requester
};

// A search that stays open from its begin request until the requester ends it, it yields nothing,
// or the thread is destroyed.
struct RmIteration {
  // Held with a reference of its own, because later proposals and cancels need its trace id after
  // the handler has returned.
  KerMess* Request;
  CDRI3_S_RM_ITERATOR Iterator;
  uint32_t Owner;
  bool HasAddress;
  AddrKey Address;
  KER_T_HANDLE Requester;
  // One for the search itself plus one for each peer that still owes an answer. With three peers
  // asked it starts at 4, and the proposal goes out when it is back at 1.
  uint32_t Outstanding;
  // The peers whose Iterations map lists this search. An entry becomes null once that peer has
  // answered, so RmIterationEnd skips it.
  std::vector<RmPeer*> Slots;
};

// Filter tells a subscription to one address from a subscription to all addresses of the type and
// owner.
struct RmSubscription {
  uint32_t RefCount;
  bool Filter;
};

using OwnerKey = std::tuple<uint32_t, uint32_t, AddrKey>;
using AddressKey = std::tuple<uint32_t, AddrKey, uint64_t>;
using SubKey = std::tuple<uint32_t, uint32_t, AddrKey, uint32_t>;

struct RmContext {
  KerWatch PeerSearch;
  std::map<KER_T_HANDLE, RmPeer*> Peers;
  std::map<OwnerKey, RmResource*> ByOwner;
  std::map<AddressKey, RmResource*> ByAddress;
  std::map<SubKey, RmSubscription> Subscriptions;
  // Also listed in Peers under the thread's own handle, but not counted in RemotePeerCount.
  RmPeer* Local = nullptr;
  uint32_t RemotePeerCount = 0;
  uint64_t NextSeq = 0;
  StrmRegistry Registry;
  RmInitBlock Init;
  KER_T_HANDLE Self = 0;
};

// ---- messages ----

KerMess* RmNew(uint16_t id, uint32_t capacity = 256) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_CDRI3_RM, id, capacity);
  m->Flags |= KER_MESS_F_THREAD_HANDLE_IE;
  return m;
}

void AddEnv(KerMess** m, uint32_t type, const AddrKey& address) {
  std::vector<uint8_t> raw = address.Raw();
  Cdri3MessResourceAdd(m, int32_t(type), reinterpret_cast<const CDRI_S_ADDR*>(raw.data()));
}

// The handle must come directly behind its envelope, because ReadHandleAfter looks only at the
// next element.
void AddEntry(KerMess** m, const RmResource* r) {
  AddEnv(m, r->Type, r->Address);
  KerMessAddThreadHandleIe(m, KER_T_HANDLE(r->ProviderHandle));
}

void RmReply(KerMess* request, KerMess* m) {
  m->TraceId = int16_t(KerThreadCurrentTraceId());
  KerMessSend(m, request->SrcHandle);
}

// Search messages carry the trace id of the original request. They may be sent while another
// message, such as a peer's answer, is being handled, so the current trace id would be the wrong
// one.
void SendTraced(KerMess* m, KER_T_HANDLE dest, int16_t traceId) {
  m->TraceId = traceId;
  KerMessSend(m, dest);
}

// ---- trace ----

void TraceName(char out[64], KER_T_HANDLE h) {
  char name[KER_HANDLE_NAME_MAX + 1];
  KerHandleGetName(h, name);
  KerStrCopy(out, name, 64);
}

void RmTracePeer(RmPeer* p, uint32_t state) {
  if (!KerTraceIsOn(KER_TRACE_ID_CDRI3_RM_SYSTEM)) return;
  CDRI3_S_TRACE_RM_SYSTEM rec{};
  rec.State = CDRI3_E_RM_TRACE_STATE(state);
  TraceName(rec.SystemName, p->Handle);
  KerTraceWriteData(KER_TRACE_ID_CDRI3_RM_SYSTEM, &rec, sizeof rec);
}

void RmTraceResource(RmResource* r, uint32_t state) {
  if (!KerTraceIsOn(KER_TRACE_ID_CDRI3_RM_RESOURCE)) return;
  std::vector<uint8_t> raw = r->Address.Raw();
  // The record ends in an address of variable length, so the buffer is sized as the offset of Addr
  // plus the raw address.
  std::vector<uint8_t> buf(offsetof(CDRI3_S_TRACE_RM_RESOURCE, Addr) + raw.size());
  auto* rec = reinterpret_cast<CDRI3_S_TRACE_RM_RESOURCE*>(buf.data());
  rec->State = CDRI3_E_RM_TRACE_STATE(state);
  rec->Type = CDRI_E_TYPE(r->Type);
  TraceName(rec->SystemName, KER_T_HANDLE(r->Owner));
  TraceName(rec->OwnerName, KER_T_HANDLE(r->ProviderHandle));
  memcpy(buf.data() + offsetof(CDRI3_S_TRACE_RM_RESOURCE, Addr), raw.data(), raw.size());
  KerTraceWriteData(KER_TRACE_ID_CDRI3_RM_RESOURCE, buf.data(), uint32_t(buf.size()));
}

// ---- reading requests ----

// One resource entry: an environment with its type and address, followed (when wanted) by the
// registry handle. False when a required part is missing or short.
bool ReadEnv(void* env, uint32_t* type, AddrKey* address) {
  int32_t t;
  CDRI_S_ADDR* a;
  if (!Cdri3ResourceEnvRead(env, &t, &a) || !a) return false;
  *type = uint32_t(t);
  *address = AddrKey::Of(a);
  return true;
}

// Calls f(ie, type, address) for each readable resource envelope of m.
template <class F>
void ForEachResourceEnv(KerMess* m, F f) {
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    if (KerIeHeader(ie)->Type != CDRI3_IE_RESOURCE_ENV) continue;
    uint32_t type;
    AddrKey address;
    if (ReadEnv(ie, &type, &address)) f(ie, type, address);
  }
}

// Only the element directly after the envelope counts. With two envelopes in a row, the first has
// no handle and is reported as incomplete.
bool ReadHandleAfter(KerMess* m, void* ie, KER_T_HANDLE* handle) {
  void* next = KerMessNextIe(m, ie);
  if (!next || KerIeHeader(next)->Type != IE_THREAD_HANDLE || KerIeHeader(next)->Len < 4) return false;
  *handle = *static_cast<KER_T_HANDLE*>(next);
  return true;
}

// ---- records ----

void RmNotify(RmContext* c, RmResource* r, uint16_t id);
void RmIterationEnd(RmContext* c, RmIteration* it);
bool RmIterationPropose(RmContext* c, RmIteration* it);

RmResource* FindOwned(RmContext* c, uint32_t type, uint32_t owner, const AddrKey& address) {
  auto i = c->ByOwner.find(OwnerKey{type, owner, address});
  return i == c->ByOwner.end() ? nullptr : i->second;
}

// The caller must have checked with FindOwned that the type, owner and address are free. A second
// insert would replace the ByOwner entry while the older record stayed in the other two lists.
void RmResourceAdd(RmContext* c, RmPeer* peer, uint32_t type, const AddrKey& address, uint32_t provider) {
  auto* r = new RmResource{type, uint32_t(peer->Handle), address, provider, peer, c->NextSeq++, {}};
  c->ByOwner[OwnerKey{type, r->Owner, address}] = r;
  c->ByAddress[AddressKey{type, address, r->Seq}] = r;
  peer->Resources.push_back(r);
  RmTraceResource(r, CDRI3_E_RM_TRACE_STATE_CREATE);
  RmNotify(c, r, KER_MESS_ENUM_CDRI3_RM_NOTIFY_REGISTER_PVD_RESOURCE_IND);
}

// Every open search (each has its slot in Local's tree) that is no longer waiting for peers hears of a
// resource of its type that goes, whichever peer owned it.
void RmPeerCancelIterations(RmPeer* local, RmResource* r) {
  for (auto& [requester, it] : local->Iterations) {
    // A search still waiting for peers has not had its full proposal yet, so it has nothing to
    // take back.
    if (it->Outstanding > 1 || it->Iterator.Type != r->Type) continue;
    KerMess* m = RmNew(KER_MESS_ENUM_CDRI3_RM_ITERATE_CANCEL_IND);
    KerMessAddIe(&m, &it->Iterator, CDRI3_IE_RM_ITERATOR, sizeof it->Iterator);
    AddEnv(&m, r->Type, r->Address);
    SendTraced(m, requester, it->Request->TraceId);
  }
}

// The announcements read the record, and the map keys are rebuilt from its fields, so the delete
// has to come last.
void RmResourceRemove(RmContext* c, RmResource* r) {
  RmPeerCancelIterations(c->Local, r);
  RmNotify(c, r, KER_MESS_ENUM_CDRI3_RM_NOTIFY_RELEASE_PVD_RESOURCE_IND);
  RmTraceResource(r, CDRI3_E_RM_TRACE_STATE_DESTROY);
  // Peers that retrieved a copy are told to drop it, and the mark on their side is cleared so that
  // it does not point to a deleted record.
  for (RmPeer* holder : r->Marks) {
    if (holder->Handle) {
      KerMess* m = RmNew(KER_MESS_ENUM_CDRI3_RM_WITHDRAW_PVD_RESOURCE_REQ);
      AddEnv(&m, r->Type, r->Address);
      KerMessSend(m, holder->Handle);
    }
    holder->Marks.erase(r);
  }
  auto& list = r->Peer->Resources;
  for (auto i = list.begin(); i != list.end(); ++i)
    if (*i == r) {
      list.erase(i);
      break;
    }
  c->ByAddress.erase(AddressKey{r->Type, r->Address, r->Seq});
  c->ByOwner.erase(OwnerKey{r->Type, r->Owner, r->Address});
  delete r;
}

// ---- subscriptions ----

void RmNotify(RmContext* c, RmResource* r, uint16_t id) {
  // The start key is the lowest for this type and owner, so the scan meets subscriptions without
  // an address first and then the filtered ones. A filtered one is notified only when its address
  // equals the resource's.
  for (auto i = c->Subscriptions.lower_bound(SubKey{r->Type, r->Owner, kNoAddress, 0});
       i != c->Subscriptions.end(); ++i) {
    auto& [type, owner, address, subscriber] = i->first;
    if (type != r->Type || owner != r->Owner) break;
    if (i->second.Filter && !(address == r->Address)) continue;
    KerMess* m = RmNew(id);
    AddEntry(&m, r);
    KerMessSend(m, KER_T_HANDLE(subscriber));
  }
}

// Builds the same key for adding and removing, so both requests must name the same type, owner and
// address and come from the same handle. An invalid address field rejects the request; it is not
// taken as "no filter".
bool ReadNotifyKey(RmContext* c, KerMess* m, SubKey* key, bool* filter) {
  uint32_t type, owner;
  if (!StrmMessFindU32(m, CDRI3_IE_TYPE, &type) || !StrmMessFindU32(m, IE_THREAD_HANDLE, &owner))
    return false;
  // Owner 0 stands for this resource manager, so subscribing with 0 or with its own handle gives
  // the same key.
  if (owner == 0) owner = uint32_t(c->Self);
  void* a = KerMessFindIe(m, CDRI3_IE_ADDR);
  if (a && !StrmAddrFieldValid(a)) return false;
  *filter = a != nullptr;
  *key =
      SubKey{type, owner, a ? AddrKey::Of(static_cast<CDRI_S_ADDR*>(a)) : kNoAddress, uint32_t(m->SrcHandle)};
  return true;
}

void RmNotifyAddReq(RmContext* c, KerMess* m) {
  SubKey key;
  bool filter;
  if (!ReadNotifyKey(c, m, &key, &filter)) return;
  auto found = c->Subscriptions.find(key);
  if (found != c->Subscriptions.end()) {
    // A repeated subscription only raises the count and does not send the present resources again.
    // Two adds followed by one remove leave it active with a count of 1.
    ++found->second.RefCount;
    return;
  }
  c->Subscriptions[key] = RmSubscription{1, filter};
  auto& [type, owner, address, subscriber] = key;
  KerMess* out = nullptr;
  // A new subscriber first receives what is already registered, gathered in one message. Without a
  // filter the key's address is the lowest, so the scan starts at the owner's first resource; with
  // a filter it can match one entry at most.
  for (auto i = c->ByOwner.lower_bound(OwnerKey{type, owner, address}); i != c->ByOwner.end(); ++i) {
    auto& [t, o, a] = i->first;
    if (t != type || o != owner || (filter && !(a == address))) break;
    if (!out) out = RmNew(KER_MESS_ENUM_CDRI3_RM_NOTIFY_REGISTER_PVD_RESOURCE_IND);
    AddEntry(&out, i->second);
  }
  if (out) KerMessSend(out, KER_T_HANDLE(subscriber));
}

void RmNotifyRemoveReq(RmContext* c, KerMess* m) {
  SubKey key;
  bool filter;
  if (!ReadNotifyKey(c, m, &key, &filter)) return;
  auto found = c->Subscriptions.find(key);
  // The count drops only if the key was found, so a remove without a matching add has no effect.
  if (found != c->Subscriptions.end() && --found->second.RefCount == 0) c->Subscriptions.erase(found);
}

// ---- registrations ----

void RmRegisterOrRelease(RmContext* c, KerMess* m, bool reg) {
  // Handles each entry on its own but answers once. The result is that of the last failing entry,
  // and later successes do not clear it: if the second of three registrations is a duplicate, the
  // first and third are still added and the answer says "already exists".
  uint32_t result = 0;
  void* first = nullptr;
  for (void* ie = KerMessFirstIe(m); ie; ie = KerMessNextIe(m, ie)) {
    if (KerIeHeader(ie)->Type != CDRI3_IE_RESOURCE_ENV) continue;
    if (!first) first = ie;
    uint32_t type;
    AddrKey address;
    KER_T_HANDLE provider = 0;
    // Only a registration needs the provider handle; a release is identified by type and address
    // alone.
    if (!ReadEnv(ie, &type, &address) || (reg && !ReadHandleAfter(m, ie, &provider))) {
      result = CDRI3_E_RESULT_CONFIG_NOT_SET;  // an entry lacking a part is refused
      continue;
    }
    // The lookup uses this thread's own handle as owner, so copies learned from peers are neither
    // a conflict nor releasable here.
    RmResource* r = FindOwned(c, type, uint32_t(c->Self), address);
    if (reg) {
      if (r)
        result = CDRI3_E_RESULT_PVD_RESOURCE_ALREADY_EXIST;
      else
        RmResourceAdd(c, c->Local, type, address, uint32_t(provider));
    } else {
      if (r)
        RmResourceRemove(c, r);
      else
        result = CDRI3_E_RESULT_PVD_RESOURCE_NOT_FOUND;
    }
  }
  if (!first) return;  // nothing to answer about
  KerMess* a = RmNew(reg ? KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_CONF
                         : KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_CONF);
  KerMessAddIe(&a, &result, CDRI3_IE_RESULT_CODE, 4);
  // The answer names the first envelope of the request, whichever entry set the result.
  KerMessAddIeCopy(&a, first);
  RmReply(m, a);
}

// ---- searches ----

bool Proposed(const std::vector<RmResource*>& list, RmResource* r) {
  // Keeps a resource that already matched by address from being listed again among the defaults.
  for (RmResource* p : list)
    if (p == r) return true;
  return false;
}

// Defaults are the resources whose address type is UUID. With an owner they come in address order
// from that owner; without one they come from all known owners, with equal addresses in
// registration order.
void CollectDefaults(RmContext* c, RmIteration* it, std::vector<RmResource*>* out) {
  uint32_t type = it->Iterator.Type;
  if (it->Owner) {
    for (auto i = c->ByOwner.lower_bound(OwnerKey{type, it->Owner, kDefaultAddress}); i != c->ByOwner.end();
         ++i) {
      auto& [t, o, a] = i->first;
      if (t != type || o != it->Owner || a.Type != CDRI_E_ADDR_TYPE_UUID) break;
      if (!Proposed(*out, i->second)) out->push_back(i->second);
    }
  } else {
    for (auto i = c->ByAddress.lower_bound(AddressKey{type, kDefaultAddress, 0}); i != c->ByAddress.end();
         ++i) {
      auto& [t, a, seq] = i->first;
      if (t != type || a.Type != CDRI_E_ADDR_TYPE_UUID) break;
      if (!Proposed(*out, i->second)) out->push_back(i->second);
    }
  }
}

// With an owner there is one match at most. Without one, several owners may hold the same address,
// and they are returned in registration order.
void CollectAddress(RmContext* c, uint32_t type, uint32_t owner, const AddrKey& address,
                    std::vector<RmResource*>* out) {
  if (owner) {
    if (RmResource* r = FindOwned(c, type, owner, address)) out->push_back(r);
    return;
  }
  for (auto i = c->ByAddress.lower_bound(AddressKey{type, address, 0}); i != c->ByAddress.end(); ++i) {
    auto& [t, a, seq] = i->first;
    if (t != type || !(a == address)) break;
    out->push_back(i->second);
  }
}

// Sends the candidates known at this moment and returns false if there were none; the callers then
// end the search. The message is sent even when empty, so the requester gets an answer.
bool RmIterationPropose(RmContext* c, RmIteration* it) {
  std::vector<RmResource*> found;
  uint32_t flags = it->Iterator.Flags;
  if (it->HasAddress) {
    CollectAddress(c, it->Iterator.Type, it->Owner, it->Address, &found);
    bool anyFlag =
        flags & (CDRI3_B_RM_ITERATION_FLAGS_PREFFER_ADDR | CDRI3_B_RM_ITERATION_FLAGS_PRIORITY_ADDR);
    // Take an exact match A and UUID resources B and C. Without flags or with PREFFER_ADDR the
    // proposal is A; with PRIORITY_ADDR it is A, B, C. If A is missing, either flag gives B and C,
    // and no flag gives an empty proposal.
    if ((found.empty() && anyFlag) || (flags & CDRI3_B_RM_ITERATION_FLAGS_PRIORITY_ADDR))
      CollectDefaults(c, it, &found);
  } else {
    CollectDefaults(c, it, &found);
  }
  // The capacity grows with the number of candidates; ten of them give 256 + 640 = 896.
  KerMess* m = RmNew(KER_MESS_ENUM_CDRI3_RM_ITERATE_PROPOSE_IND, 256 + 64 * uint32_t(found.size()));
  KerMessAddIe(&m, &it->Iterator, CDRI3_IE_RM_ITERATOR, sizeof it->Iterator);
  for (RmResource* r : found) AddEntry(&m, r);
  SendTraced(m, it->Requester, it->Request->TraceId);
  return !found.empty();
}

// Takes the search out of the peers that still list it, then drops the request reference. The
// pointer is invalid afterwards, so callers must not touch it again.
void RmIterationEnd(RmContext* c, RmIteration* it) {
  for (RmPeer* p : it->Slots)
    if (p) p->Iterations.erase(it->Requester);
  KerMessRelease(it->Request);
  delete it;
}

void SendRetrieve(RmPeer* peer, RmIteration* it) {
  KerMess* m = RmNew(KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_REQ);
  KerMessAddIe(&m, &it->Iterator.Type, CDRI3_IE_TYPE, 4);
  // The peer sends this handle back in its confirmation, where RmRetrieveConf uses it to find the
  // waiting search.
  KerMessAddThreadHandleIe(&m, it->Requester);
  if (it->HasAddress) {
    std::vector<uint8_t> raw = it->Address.Raw();
    KerMessAddIe(&m, raw.data(), CDRI3_IE_ADDR, uint32_t(raw.size()));
  }
  KerMessSend(m, peer->Handle);
}

void EmptyProposal(KerMess* request, const CDRI3_S_RM_ITERATOR& iterator) {
  KerMess* m = RmNew(KER_MESS_ENUM_CDRI3_RM_ITERATE_PROPOSE_IND);
  KerMessAddIe(&m, &iterator, CDRI3_IE_RM_ITERATOR, sizeof iterator);
  SendTraced(m, request->SrcHandle, request->TraceId);
}

void RmIterateBeginReq(RmContext* c, KerMess* m) {
  auto* iter = static_cast<CDRI3_S_RM_ITERATOR*>(
      StrmMessFindSized(m, CDRI3_IE_RM_ITERATOR, sizeof(CDRI3_S_RM_ITERATOR)));
  if (!iter) return;  // a search without its iterator is ignored
  // Stored in the request itself, since replies sent later read the trace id from there.
  m->TraceId = int16_t(KerThreadCurrentTraceId());
  // A requester can have one open search. A second begin gets an empty proposal and leaves the
  // first untouched, because Iterations is keyed by the requester alone.
  if (c->Local->Iterations.count(m->SrcHandle)) {
    EmptyProposal(m, *iter);
    return;
  }
  void* a = KerMessFindIe(m, CDRI3_IE_ADDR);
  if (a && !StrmAddrFieldValid(a)) {
    EmptyProposal(m, *iter);
    return;
  }
  uint32_t owner = 0;
  // Stays 0 when the field is absent, which means any owner.
  StrmMessFindU32(m, IE_THREAD_HANDLE, &owner);
  auto* it = new RmIteration{};
  KerMessAddRef(m);
  it->Request = m;
  it->Iterator = *iter;
  it->Owner = owner;
  it->HasAddress = a != nullptr;
  if (a) it->Address = AddrKey::Of(static_cast<CDRI_S_ADDR*>(a));
  it->Requester = m->SrcHandle;
  it->Outstanding = 1;
  it->Slots.push_back(c->Local);
  c->Local->Iterations[it->Requester] = it;

  // Peers are asked only if the search is not limited to this node and at least one is known. A
  // search for a named owner may ask whatever the type; one without an owner needs the type in
  // RemoteTypes.
  bool askPeers = owner != uint32_t(c->Self) && c->RemotePeerCount != 0 &&
                  (owner != 0 || RmTypeSetHas(c->Init.RemoteTypes, iter->Type));
  if (!askPeers) {
    if (!RmIterationPropose(c, it)) RmIterationEnd(c, it);
    return;
  }
  if (it->HasAddress) {
    std::vector<RmResource*> found;
    CollectAddress(c, iter->Type, owner, it->Address, &found);
    // An exact match already known here is proposed at once without asking peers. The search stays
    // open with Outstanding at 1, so it still receives cancels.
    if (!found.empty()) {
      KerMess* p = RmNew(KER_MESS_ENUM_CDRI3_RM_ITERATE_PROPOSE_IND);
      KerMessAddIe(&p, iter, CDRI3_IE_RM_ITERATOR, sizeof *iter);
      for (RmResource* r : found) AddEntry(&p, r);
      SendTraced(p, it->Requester, m->TraceId);
      return;
    }
  }
  for (auto& [handle, peer] : c->Peers) {
    // A named owner narrows the question to that one peer.
    if (peer == c->Local || (owner && uint32_t(handle) != owner)) continue;
    if (peer->Iterations.count(it->Requester)) continue;
    peer->Iterations[it->Requester] = it;
    it->Slots.push_back(peer);
    ++it->Outstanding;
    SendRetrieve(peer, it);
  }
  // Nobody was asked, for example because the named owner is not a known peer. No confirmation
  // would ever complete the search, so it is answered empty and closed.
  if (it->Outstanding > 1) return;
  EmptyProposal(m, *iter);
  RmIterationEnd(c, it);
}

// Called when a peer confirms and also when it is lost, so a vanished peer cannot hold a search
// open. The last answer triggers the proposal, and an empty one deletes the search.
void PeerAnswered(RmContext* c, RmPeer* peer, RmIteration* it) {
  peer->Iterations.erase(it->Requester);
  for (auto& s : it->Slots)
    if (s == peer) s = nullptr;
  if (--it->Outstanding <= 1 && !RmIterationPropose(c, it)) RmIterationEnd(c, it);
}

// ---- peers ----

void RmPeerLost(KerWatch* w);
const KerWatchOps g_peerWatchOps{nullptr, nullptr, RmPeerLost, nullptr, nullptr};

RmPeer* RmPeerCreate(RmContext* c, KER_T_HANDLE h) {
  auto* p = new RmPeer{};
  p->Handle = h;
  KerWatchDesc d;
  KerWatchDescInit(&d, &g_peerWatchOps);
  // The watch callback receives only the watch, so the context and the peer travel in its user
  // words.
  d.user[0] = reinterpret_cast<uintptr_t>(c);
  d.user[1] = reinterpret_cast<uintptr_t>(p);
  KerWatchInit(&p->Watch, &d);
  if (h != c->Self) KerWatchHandle(&p->Watch, h);
  c->Peers[h] = p;
  if (h != c->Self) ++c->RemotePeerCount;
  RmTracePeer(p, CDRI3_E_RM_TRACE_STATE_CREATE);
  return p;
}

// Creates the record if needed, so a peer that sends a retrieve request before the port search has
// reported it is still served.
RmPeer* RmPeerGet(RmContext* c, KER_T_HANDLE h) {
  auto i = c->Peers.find(h);
  return i != c->Peers.end() ? i->second : RmPeerCreate(c, h);
}

// Returns null for unknown handles and for this thread itself, so a confirmation or withdrawal
// cannot change the thread's own registrations.
RmPeer* KnownPeer(RmContext* c, KER_T_HANDLE h) {
  auto i = c->Peers.find(h);
  return i == c->Peers.end() || i->second == c->Local ? nullptr : i->second;
}

// Searches waiting on the peer must be settled beforehand, since their slots would otherwise point
// to the deleted record.
void RmPeerDestroy(RmContext* c, RmPeer* p) {
  for (RmResource* r : std::set<RmResource*>(p->Marks)) {
    r->Marks.erase(p);
    KerMess* m = RmNew(KER_MESS_ENUM_CDRI3_RM_WITHDRAW_PVD_RESOURCE_REQ);
    AddEnv(&m, r->Type, r->Address);
    KerMessSend(m, p->Handle);
  }
  // With the marks cleared on both sides, removing resources afterwards no longer reaches this
  // peer.
  p->Marks.clear();
  while (!p->Resources.empty()) RmResourceRemove(c, p->Resources.back());
  if (p != c->Local && c->RemotePeerCount) --c->RemotePeerCount;
  KerWatchUnlink(&p->Watch);
  c->Peers.erase(p->Handle);
  delete p;
}

void RmPeerGone(RmContext* c, RmPeer* p) {
  RmTracePeer(p, CDRI3_E_RM_TRACE_STATE_DESTROY);
  // Collected first because PeerAnswered erases from the map that is being walked.
  std::vector<RmIteration*> waiting;
  for (auto& [requester, it] : p->Iterations) waiting.push_back(it);
  for (RmIteration* it : waiting) PeerAnswered(c, p, it);
  // Comes after the waiting searches are answered. A proposal may still have listed this peer's
  // resources; removing them now sends a cancel to the searches that remain open.
  RmPeerDestroy(c, p);
}

void RmPeerLost(KerWatch* w) {
  auto* c = reinterpret_cast<RmContext*>(w->user[0]);
  auto* p = reinterpret_cast<RmPeer*>(w->user[1]);
  KerWatchUnlink(w);
  RmPeerGone(c, p);
}

int RmPeerFound(KerWatch* w, KER_T_HANDLE h) {
  auto* c = reinterpret_cast<RmContext*>(w->user[0]);
  if (h != c->Self) {
    RmPeerGet(c, h);
    KerSendReadyQuery(h);
  }
  return 1;  // keep searching: peers come and go
}
const KerWatchOps g_searchOps{nullptr, nullptr, nullptr, nullptr, RmPeerFound};

// Answers with this node's own resources only, and does not pass on copies from other peers. Type
// and requester are copied back so that the asker can match the answer to its search.
void RmRetrieveReq(RmContext* c, KerMess* m) {
  auto* typeIe = StrmMessFindSized(m, CDRI3_IE_TYPE, 4);
  auto* reqIe = StrmMessFindSized(m, IE_THREAD_HANDLE, 4);
  if (!typeIe || !reqIe) return;
  RmPeer* peer = RmPeerGet(c, m->SrcHandle);
  uint32_t type = *static_cast<uint32_t*>(typeIe);
  KerMess* a = RmNew(KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_CONF);
  KerMessAddIeCopy(&a, typeIe);
  KerMessAddIeCopy(&a, reqIe);
  // For a type that is not shared, the confirmation still goes out without entries, so the asker
  // does not wait for it in vain.
  if (RmTypeSetHas(c->Init.SharedTypes, type)) {
    std::vector<RmResource*> found;
    void* addr = KerMessFindIe(m, CDRI3_IE_ADDR);
    if (addr && StrmAddrFieldValid(addr)) {
      if (RmResource* r = FindOwned(c, type, uint32_t(c->Self), AddrKey::Of(static_cast<CDRI_S_ADDR*>(addr))))
        found.push_back(r);
    } else if (!addr) {
      for (auto i = c->ByOwner.lower_bound(OwnerKey{type, uint32_t(c->Self), kNoAddress});
           i != c->ByOwner.end(); ++i) {
        auto& [t, o, ad] = i->first;
        if (t != type || o != uint32_t(c->Self)) break;
        found.push_back(i->second);
      }
    }
    for (RmResource* r : found) {
      // Marked on both sides so that a later removal of the resource sends this peer a withdrawal.
      r->Marks.insert(peer);
      peer->Marks.insert(r);
      AddEntry(&a, r);
    }
  }
  RmReply(m, a);
}

void RmRetrieveConf(RmContext* c, KerMess* m) {
  RmPeer* peer = KnownPeer(c, m->SrcHandle);
  if (!peer) return;
  // The copies are stored before the waiting search is advanced, so its proposal can include them.
  // A resource already known from this peer is skipped.
  ForEachResourceEnv(m, [&](void* ie, uint32_t type, const AddrKey& address) {
    KER_T_HANDLE provider;
    if (ReadHandleAfter(m, ie, &provider) && !FindOwned(c, type, uint32_t(peer->Handle), address))
      RmResourceAdd(c, peer, type, address, uint32_t(provider));
  });
  uint32_t requester;
  if (!StrmMessFindU32(m, IE_THREAD_HANDLE, &requester)) return;
  // The search may have been ended in the meantime; the copies are then kept for later searches.
  auto i = peer->Iterations.find(KER_T_HANDLE(requester));
  if (i != peer->Iterations.end()) PeerAnswered(c, peer, i->second);
}

void RmWithdrawReq(RmContext* c, KerMess* m) {
  RmPeer* peer = KnownPeer(c, m->SrcHandle);
  if (!peer) return;
  ForEachResourceEnv(m, [&](void*, uint32_t type, const AddrKey& address) {
    // The sender's handle is the owner in the lookup, so a peer can withdraw only its own
    // resources.
    if (RmResource* r = FindOwned(c, type, uint32_t(peer->Handle), address)) RmResourceRemove(c, r);
  });
}

// ---- thread ----

uint32_t Cdri3RmContextSize() {
  // The kernel's context area holds just a pointer. The real context has maps and other members
  // that need construction, so Cdri3RmCreate allocates it with new.
  return sizeof(RmContext*);
}

RmContext* Ctx(void* context) {
  return *static_cast<RmContext**>(context);
}

void Cdri3RmCreate(void* context, void* init) {
  auto* c = new RmContext();
  *static_cast<RmContext**>(context) = c;
  c->Init = *static_cast<RmInitBlock*>(init);
  // Must be set before RmPeerCreate, which compares against it to leave the own record unwatched
  // and out of RemotePeerCount.
  c->Self = KerGetCurrentHandle();
  KerServeTypeId(KER_THREAD_TYPE_RM, 1);
  KerSetReady(1);
  c->Local = RmPeerCreate(c, c->Self);
  KerWatchDesc d;
  KerWatchDescInit(&d, &g_searchOps);
  d.user[0] = reinterpret_cast<uintptr_t>(c);
  KerWatchInit(&c->PeerSearch, &d);
  KerPortSearch(&c->PeerSearch, KER_THREAD_TYPE_RM_REMOTE);
  StrmRegistryInit(&c->Registry, c, nullptr);
  StrmRegistrySetRm(&c->Registry, c->Self);
  // Runs last, when the registry is initialised and already names this thread as its resource
  // manager. A null callback means no providers are created here.
  if (c->Init.Init) c->Init.Init(&c->Registry);
}

int Cdri3RmHandler(void* context, KerMess* m) {
  RmContext* c = Ctx(context);
  if (m->Group == KER_MESS_GROUP_SYSTEM) return KerSystemMessDefault(m);
  if (!StrmMessCheck(m)) return 0;  // a malformed payload is never walked
  if (m->Group == KER_MESS_GROUP_CDRI3_RM) {
    switch (m->Id) {
      case KER_MESS_ENUM_CDRI3_RM_REGISTER_PVD_RESOURCE_REQ:
        RmRegisterOrRelease(c, m, true);
        break;
      case KER_MESS_ENUM_CDRI3_RM_RELEASE_PVD_RESOURCE_REQ:
        RmRegisterOrRelease(c, m, false);
        break;
      case KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_REQ:
        RmRetrieveReq(c, m);
        break;
      case KER_MESS_ENUM_CDRI3_RM_RETRIEVE_PVD_RESOURCE_CONF:
        RmRetrieveConf(c, m);
        break;
      case KER_MESS_ENUM_CDRI3_RM_WITHDRAW_PVD_RESOURCE_REQ:
        RmWithdrawReq(c, m);
        break;
      case KER_MESS_ENUM_CDRI3_RM_ITERATE_BEGIN_REQ:
        RmIterateBeginReq(c, m);
        break;
      case KER_MESS_ENUM_CDRI3_RM_ITERATE_END_REQ: {
        auto i = c->Local->Iterations.find(m->SrcHandle);
        // Peers may still owe answers at this point. Their late confirmations find no search and
        // only add resources.
        if (i != c->Local->Iterations.end()) RmIterationEnd(c, i->second);
        break;
      }
      case KER_MESS_ENUM_CDRI3_RM_NOTIFY_ADD_REQ:
        RmNotifyAddReq(c, m);
        break;
      case KER_MESS_ENUM_CDRI3_RM_NOTIFY_REMOVE_REQ:
        RmNotifyRemoveReq(c, m);
        break;
      default:
        break;
    }
    // The thread's own registry uses this thread as its resource manager, so messages of this
    // group are passed on to it after the directory has handled them.
    StrmRegistryHandleRm(&c->Registry, m);
  } else if (m->Group == KER_MESS_GROUP_CDRI3_PVD_CTRL) {
    StrmRegistryHandlePvdCtrl(&c->Registry, m);
  }
  return 0;
}

void Cdri3RmDestroy(void* context) {
  RmContext* c = Ctx(context);
  StrmRegistryDestroy(&c->Registry);
  // With no subscriptions left, the removals below send no release notifications.
  c->Subscriptions.clear();
  std::vector<RmPeer*> peers;
  for (auto& [h, p] : c->Peers) peers.push_back(p);
  for (RmPeer* p : peers) {
    RmTracePeer(p, CDRI3_E_RM_TRACE_STATE_DESTROY);
    // Copied because RmIterationEnd erases from the peer's map. It also takes the search out of
    // the other peers it is listed with, so they do not meet it again.
    std::vector<RmIteration*> waiting;
    for (auto& [requester, it] : p->Iterations) waiting.push_back(it);
    for (RmIteration* it : waiting)
      if (p->Iterations.count(it->Requester)) RmIterationEnd(c, it);
  }
  while (!c->Peers.empty()) RmPeerDestroy(c, c->Peers.begin()->second);
  KerWatchUnlink(&c->PeerSearch);
  delete c;
}

}  // namespace

void Cdri3RmThreadDesc(KerThreadDesc* d, RmInitBlock* init, char name[64], const char* program) {
  KerThreadDescInit(d);
  d->Create = Cdri3RmCreate;
  d->Handler = Cdri3RmHandler;
  d->Destroy = Cdri3RmDestroy;
  d->ContextSize = Cdri3RmContextSize;
  d->InitBlock = init;
  d->InitLen = sizeof *init;
  // A null program name gives plain "Cdri3Rm".
  KerStrFormat(name, 64, "Cdri3Rm%s", program ? program : "");
  d->Name = name;
}
