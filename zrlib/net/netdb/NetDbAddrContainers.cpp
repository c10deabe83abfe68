// The slot allocator of address containers: a node takes blocks of up to 32 slots (addresses or
// ports) from the heap of a container's ranges and hands single slots to the threads that ask.
// Each slot remembers its holder, so a free of a slot that is not taken, or that another thread
// holds, is ignored and logged instead of handing the slot out twice.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/net/netdb/NetDb.h"
#include "zrlib/net/netdb/NetDbInternal.h"

namespace {

constexpr int32_t kBlockSlots = 32;
constexpr int32_t kIp = NET_E_ADDR_RANGE_TYPE_IP, kPort = NET_E_ADDR_RANGE_TYPE_PORT;

struct Block {
  int32_t AllocId = 0;
  int32_t RangeId = 0;
  int32_t SlotType = 0;
  NET_S_IP_ADDR BaseIp{};
  int32_t BasePort = 0;
  int32_t Size = 0;
  int32_t Free = 0;
  uint32_t Mask = 0;  // bit n: slot n taken
  KER_T_HANDLE Holder[kBlockSlots] = {};
};

struct Container {
  int32_t Id = 0;
  std::map<KER_T_HANDLE, int32_t> Holders;  // slots held per thread
  std::vector<std::unique_ptr<Block>> Blocks;
  std::list<Block*> FreeList;  // blocks with a free slot, in the order they are used
};

struct Slot {
  NET_S_IP_ADDR Ip{};
  int32_t Port = 0;
};

struct HeapTake {
  int32_t AllocId, RangeId, Distance, Range;
  char* Base;
};
const DbColumn kTakeCols[] = {{DB_COL_INTEGER, "ALLOCID", 0, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                              {DB_COL_INTEGER, "RANGEID", 4, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                              {DB_COL_INTEGER, "DISTANCE", 8, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                              {DB_COL_INTEGER, "RANGE", 12, 4, nullptr, nullptr, 0, DB_KIND_VALUE, -1},
                              {DB_COL_VARCHAR, "BASE", 16, 128, nullptr, nullptr, 0, DB_KIND_VALUE, -1}};
const DbTable kTakeShape = {"NET_DB_HEAP_TAKE", DB_TABLE_F_SHAPE, 0, 0, sizeof(HeapTake), nullptr, nullptr, nullptr,
                            nullptr, 0, nullptr, 5, kTakeCols, 0, nullptr, 0, nullptr, 0, nullptr, {}};
constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
const DbCursorParam kTakeParams[] = {kInt, kInt, kInt, kInt};
const DbCursor kTake = {"NET_ADDR_HEAP_TAKE", &kTakeShape, nullptr, nullptr, 0, 4, kTakeParams, {}};
const DbCursorParam kOneParam[] = {kInt};
const DbCursor kAllocById = {"NET_ADDR_NODE_ALLOC_ID", &kTakeShape, nullptr, nullptr, 0, 1, kOneParam, {}};

// Takes a block of at most `wanted` slots from the heap of the container's ranges of the type.
std::unique_ptr<Block> TakeBlock(DbItf* itf, int32_t container, int32_t type, int32_t wanted) {
  auto* t = static_cast<HeapTake*>(ApiDbItfGetSql(
      itf,
      "with h as (select hp.Id,hp.RangeId,hp.Distance,least($3,hp.Range) as n,g.Base from NET_ADDR_HEAP hp join "
      "NET_ADDR_RANGE g on g.Id=hp.RangeId where g.ContainerId=$1 and g.Type=$2 and hp.Range>0 limit 1 for update of "
      "hp), a as (insert into NET_ADDR_NODE_ALLOC (NodeId,RangeId,Distance,Range) select $4,h.RangeId,h.Distance,h.n "
      "from h where h.n>0 returning Id,RangeId,Distance,Range), u as (update NET_ADDR_HEAP set "
      "Distance=NET_ADDR_HEAP.Distance+h.n,Range=NET_ADDR_HEAP.Range-h.n from h where NET_ADDR_HEAP.Id=h.Id and h.n>0) "
      "select a.Id as AllocId,a.RangeId,a.Distance,a.Range,h.Base from a,h",
      &kTake, 4, container, type, wanted, ApiDbItfNodeId(itf)));
  if (!t || t->Range <= 0) return nullptr;
  auto b = std::make_unique<Block>();
  b->AllocId = t->AllocId;
  b->RangeId = t->RangeId;
  b->SlotType = type;
  b->Size = t->Range;
  b->Free = t->Range;
  if (type == kIp) {
    if (!t->Base || NetAddrFromText(&b->BaseIp, t->Base, -1) != 1) return nullptr;
    NetAddrAdd(&b->BaseIp, t->Distance);
  } else {
    b->BasePort = (t->Base ? atoi(t->Base) : 0) + t->Distance;
  }
  return b;
}

void GiveBack(DbItf* itf, const Block& b) {
  ApiDbItfCommand(itf, "delete from NET_ADDR_NODE_ALLOC where Id=$1", &kAllocById, 1, b.AllocId);
}

bool AllocSlot(DbItf* itf, Container& c, int32_t type, KER_T_HANDLE holder, Slot* out) {
  Block* b = nullptr;
  for (Block* f : c.FreeList)
    if (f->SlotType == type) {
      b = f;
      break;
    }
  if (!b) {
    std::unique_ptr<Block> taken = TakeBlock(itf, c.Id, type, kBlockSlots);
    if (!taken) return false;
    b = taken.get();
    c.Blocks.push_back(std::move(taken));
    c.FreeList.push_back(b);
  }
  int32_t n = 0;
  while (n < b->Size && (b->Mask & (1u << n))) ++n;
  b->Mask |= 1u << n;
  b->Holder[n] = holder;
  if (--b->Free == 0) c.FreeList.remove(b);
  if (type == kIp) {
    out->Ip = b->BaseIp;
    NetAddrAdd(&out->Ip, n);
  } else {
    out->Port = b->BasePort + n;
  }
  return true;
}

// The block holding the slot and its offset, or null.
Block* FindBlock(Container& c, int32_t type, const Slot& slot, int32_t* offset) {
  Block* best = nullptr;
  for (const auto& b : c.Blocks) {
    if (b->SlotType != type) continue;
    bool notAbove = type == kIp ? NetAddrCompare(&b->BaseIp, &slot.Ip) <= 0 : b->BasePort <= slot.Port;
    if (!notAbove) continue;
    bool greater = !best || (type == kIp ? NetAddrCompare(&b->BaseIp, &best->BaseIp) > 0 : b->BasePort > best->BasePort);
    if (greater) best = b.get();
  }
  if (!best) return nullptr;
  int64_t d = type == kIp ? int64_t(NetAddrDistance(&slot.Ip, &best->BaseIp)) : int64_t(slot.Port) - best->BasePort;
  if (d < 0 || d >= best->Size) return nullptr;
  *offset = int32_t(d);
  return best;
}

// 1 when the slot was the holder's and is free now.
int FreeSlot(DbItf* itf, Container& c, int32_t type, const Slot& slot, KER_T_HANDLE holder) {
  int32_t n = 0;
  Block* b = FindBlock(c, type, slot, &n);
  if (!b) return 0;
  if (!(b->Mask & (1u << n)) || b->Holder[n] != holder) {
    KerLogText(1, "Net: container %d: a free of slot %d of block %d that %s was ignored\n", c.Id, n, b->AllocId,
               (b->Mask & (1u << n)) ? "another thread holds" : "is not taken");
    return 0;
  }
  bool wasFull = b->Free == 0;
  b->Mask &= ~(1u << n);
  b->Holder[n] = 0;
  ++b->Free;
  if (b->Free == b->Size && c.FreeList.size() > 1) {
    if (!wasFull) c.FreeList.remove(b);
    GiveBack(itf, *b);
    for (auto it = c.Blocks.begin(); it != c.Blocks.end(); ++it)
      if (it->get() == b) {
        c.Blocks.erase(it);
        break;
      }
  } else if (wasFull) {
    c.FreeList.push_back(b);
  }
  return 1;
}

}  // namespace

struct NetDbContainers {
  std::map<int32_t, Container> Records;
  bool Subscribed = false;
};

NetDbContainers* NetDbContainersCreate() {
  return new NetDbContainers;
}

void NetDbContainersDestroy(NetDbContainers* set) {
  delete set;
}

void NetDbAddrAlloc(DbItf* itf, NetDbContainers* set, KerMess* m) {
  auto* desc = static_cast<NET_S_ADDR_CONTAINER_DESC*>(KerMessFindIe(m, NET_IE_ADDR_CONTAINER_DESC));
  if (!desc || m->SrcHandle <= 0) return;
  if (!set->Subscribed)
    set->Subscribed = ApiDbItfSubscribe(itf, &NET_ADDR_RANGE, DBITF_T_EVENT_UPDATE | DBITF_T_EVENT_DELETE,
                                        NET_MESS_ADDR_CONTAINER_RANGE_SUBSCRIBE_IND, nullptr) == DBITF_E_RESULT_OK;
  NET_S_ADDR_CONTAINER_DESC d = *desc;
  Container& c = set->Records[d.ContainerId];
  c.Id = d.ContainerId;
  std::vector<Slot> slots;
  if ((d.Type == kIp || d.Type == kPort) && d.Range > 0) {
    size_t blocksBefore = c.Blocks.size();
    for (int32_t i = 0; i < d.Range; ++i) {
      Slot s;
      if (!AllocSlot(itf, c, d.Type, m->SrcHandle, &s)) {
        // Nothing is handed out: the blocks this request took from the heap go back whole, so no
        // node keeps slots nobody holds.
        std::vector<Block*> taken;
        for (size_t k = blocksBefore; k < c.Blocks.size(); ++k) taken.push_back(c.Blocks[k].get());
        for (const Slot& slot : slots) FreeSlot(itf, c, d.Type, slot, m->SrcHandle);
        slots.clear();
        for (Block* b : taken) {
          auto it =
              std::find_if(c.Blocks.begin(), c.Blocks.end(), [b](const auto& x) { return x.get() == b; });
          if (it == c.Blocks.end() || b->Free != b->Size) continue;
          c.FreeList.remove(b);
          GiveBack(itf, *b);
          c.Blocks.erase(it);
        }
        break;
      }
      slots.push_back(s);
    }
  }
  int32_t count = int32_t(slots.size());
  if (count > 0) c.Holders[m->SrcHandle] += count;
  KerMess* reply = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_ALLOC_CONF, 64 + uint32_t(count) * 24);
  if (void* ref = KerMessFindIe(m, IE_REFERENCE)) KerMessAddIe(&reply, ref, IE_REFERENCE, uint32_t(KerIeHeader(ref)->Len));
  if (count > 0 && d.Type == kIp) {
    auto* list = static_cast<NET_S_IP_ADDR*>(
        KerMessAddIe(&reply, nullptr, NET_IE_IP_ADDR, uint32_t(count) * uint32_t(sizeof(NET_S_IP_ADDR))));
    for (int32_t i = 0; i < count; ++i) list[i] = slots[size_t(i)].Ip;
  } else if (count > 0) {
    auto* list = static_cast<int32_t*>(KerMessAddIe(&reply, nullptr, NET_IE_TCPUDP_PORT, uint32_t(count) * 4));
    for (int32_t i = 0; i < count; ++i) list[i] = slots[size_t(i)].Port;
  }
  NET_S_ADDR_CONTAINER_DESC answer{d.ContainerId, d.Type, count};
  KerMessAddIe(&reply, &answer, NET_IE_ADDR_CONTAINER_DESC, sizeof answer);
  KerMessSendFrom(reply, m->SrcHandle, ApiDbItfModuleProcess());
  if (c.Blocks.empty()) set->Records.erase(d.ContainerId);
}

void NetDbAddrFree(DbItf* itf, NetDbContainers* set, KerMess* m) {
  auto* desc = static_cast<NET_S_ADDR_CONTAINER_DESC*>(KerMessFindIe(m, NET_IE_ADDR_CONTAINER_DESC));
  if (!desc) return;
  auto found = set->Records.find(desc->ContainerId);
  if (found == set->Records.end()) return;
  Container& c = found->second;
  int32_t type = desc->Type;
  int32_t freed = 0;
  if (type == kPort) {
    if (void* ie = KerMessFindIe(m, NET_IE_TCPUDP_PORT)) {
      uint32_t n = uint32_t(KerIeHeader(ie)->Len) / 4;
      for (uint32_t i = 0; i < n; ++i) {
        Slot s;
        memcpy(&s.Port, static_cast<uint8_t*>(ie) + 4 * i, 4);
        freed += FreeSlot(itf, c, type, s, m->SrcHandle);
      }
    }
  } else if (type == kIp) {
    if (void* ie = KerMessFindIe(m, NET_IE_IP_ADDR)) {
      uint32_t n = uint32_t(KerIeHeader(ie)->Len) / uint32_t(sizeof(NET_S_IP_ADDR));
      for (uint32_t i = 0; i < n; ++i) {
        Slot s;
        memcpy(&s.Ip, static_cast<uint8_t*>(ie) + sizeof(NET_S_IP_ADDR) * i, sizeof(NET_S_IP_ADDR));
        freed += FreeSlot(itf, c, type, s, m->SrcHandle);
      }
    }
  }
  auto holder = c.Holders.find(m->SrcHandle);
  if (holder != c.Holders.end()) {
    holder->second -= freed;
    if (holder->second <= 0) c.Holders.erase(holder);
  }
  if (c.Blocks.empty()) set->Records.erase(found);
}

void NetDbAddrRangeChanged(DbItf* itf, NetDbContainers* set, KerMess* m) {
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie; ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    int32_t container = static_cast<const DBITF_S_EVENT_KEY*>(ie)->ParInt;
    auto found = set->Records.find(container);
    if (found == set->Records.end()) continue;
    Container& c = found->second;
    for (const auto& [handle, count] : c.Holders) {
      if (count <= 0) continue;
      KerMess* ind = KerMessNew(KER_MESS_GROUP_NET, NET_MESS_ADDR_CONTAINER_FREE_IND, 32);
      NET_S_ADDR_CONTAINER_DESC revoked{container, -1, -1};
      KerMessAddIe(&ind, &revoked, NET_IE_ADDR_CONTAINER_DESC, sizeof revoked);
      KerMessSendFrom(ind, handle, ApiDbItfModuleProcess());
    }
    for (const auto& b : c.Blocks) GiveBack(itf, *b);
    set->Records.erase(found);
  }
}
