// ACD data for call control: the group whose VIP list applies (shared with routing), the whole ACD
// lists after global data, their changes from the table subscriptions, and the VIP step of a
// waiting item. Handlers read everything first and send last: a request the layer runs again after
// an unwind never sends twice.
#include <cstring>
#include <vector>

#include "zrlib/call/ccd/CcDb.h"
#include "zrlib/call/ccd/Ccd.h"
#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"

const CCT_S_ACD_GROUP* CcDbAcdVipGroup(DbItf* itf, const CCT_S_ACD_GROUP* group) {
  // A chain of Vips references that loops ends after nine steps like a long one.
  for (int step = 0; group && group->Vips != -1 && step < 9; ++step) {
    auto* next = static_cast<const CCT_S_ACD_GROUP*>(
        ApiDbItfGetKey(itf, &CCT_ACD_GROUPS, uint64_t(uint32_t(group->Vips))));
    if (!next) break;
    group = next;
  }
  return group;
}

void CcdAcdGroupAppend(KerMess** m, const CCT_S_ACD_GROUP* row) {
  CC_S_IE_ACD_GROUP g{};
  g.AcdId = row->Id;
  g.AllocStrategy = row->AllocStrategy;
  g.DefaultDest = row->DefaultDest;
  g.NoAnswerTimeOut = row->NoAnswerTimeOut;
  g.TryTimeOut = row->TryTimeOut;
  g.MaxTimeOut = row->MaxTimeOut;
  g.Flags = row->Flags;
  KerMessAddIe(m, &g, CC_IE_ACD_GROUP, sizeof g);
}

namespace {

static_assert(sizeof(CC_S_IE_ACD_GROUP) == 64);
static_assert(sizeof(CC_S_IE_ACD_RECORD) == 16);

const CCT_S_ACD_GROUP* GroupRow(DbItf* itf, int32_t id) {
  return static_cast<const CCT_S_ACD_GROUP*>(ApiDbItfGetKey(itf, &CCT_ACD_GROUPS, uint64_t(uint32_t(id))));
}

const CCT_S_ACD_GROUP_RECORD* RecordRow(DbItf* itf, int32_t id) {
  return static_cast<const CCT_S_ACD_GROUP_RECORD*>(
      ApiDbItfGetKey(itf, &CCT_ACD_GROUPS_RECORDS, uint64_t(uint32_t(id))));
}

bool IsMember(const CCT_S_ACD_GROUP_RECORD* r) {
  return r->Flags.ACTIVE && r->UserId >= 0;
}

void RecordAppend(KerMess** m, const CCT_S_ACD_GROUP_RECORD* r) {
  CC_S_IE_ACD_RECORD rec{r->AcdGroupId, r->Id, r->UserId, r->Priority};
  KerMessAddIe(m, &rec, CC_IE_ACD_RECORD, sizeof rec);
}

void RemovedAppend(KerMess** m, int32_t acdId, int32_t dbId) {
  CC_S_IE_ACD_REMOVED rem{acdId, dbId};
  KerMessAddIe(m, &rem, CC_IE_ACD_REMOVED, sizeof rem);
}

void Send(KerMess* m, KER_T_HANDLE to) {
  if (!to) {
    KerMessRelease(m);
    return;
  }
  m->Flags &= ~1u;
  KerMessSend(m, to);
}

struct EventKey {
  int32_t PrimaryKey, ParInt;
};

// The keys of a change notification in order; a key shorter than its fixed part is skipped.
std::vector<EventKey> EventKeys(KerMess* m) {
  std::vector<EventKey> keys;
  for (void* k = KerMessFindIe(m, DBITF_IE_EVENT_KEY); k; k = KerMessFindNextIe(m, k, DBITF_IE_EVENT_KEY)) {
    if (uint32_t(KerIeHeader(k)->Len) < kDbEventKeyHead) continue;
    DBITF_S_EVENT_KEY key;
    memcpy(&key, k, kDbEventKeyHead);
    keys.push_back({key.PrimaryKey, key.ParInt});
  }
  return keys;
}

// The event bits of a notification, false when it carries none (then it is no notification).
bool EventBits(KerMess* m, uint32_t* event) {
  void* f = KerMessFindIe(m, DBITF_IE_EVENT);
  if (!f || uint32_t(KerIeHeader(f)->Len) < sizeof(uint32_t)) return false;
  memcpy(event, f, sizeof *event);
  return true;
}

constexpr uint32_t kEventDelete = 4;

void GroupsChanged(DbItf* itf, CcdContext* ctx, KerMess* m) {
  uint32_t event;
  if (!EventBits(m, &event)) return;
  DbMessOwner a(KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND, 256));
  for (const EventKey& k : EventKeys(m)) {
    if (event & kEventDelete)
      RemovedAppend(a.Slot(), k.PrimaryKey, -1);
    else if (const CCT_S_ACD_GROUP* row = GroupRow(itf, k.PrimaryKey))
      CcdAcdGroupAppend(a.Slot(), row);
  }
  Send(a.Release(), ctx->Subscriber.load(std::memory_order_relaxed));
}

void RecordsChanged(DbItf* itf, CcdContext* ctx, KerMess* m) {
  uint32_t event;
  if (!EventBits(m, &event)) return;
  DbMessOwner a(KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_RECORDS_CHANGED_IND, 256));
  for (const EventKey& k : EventKeys(m)) {
    // The row of a deleted membership is gone: its group comes from the trigger's par_int.
    if (event & kEventDelete) {
      RemovedAppend(a.Slot(), k.ParInt, k.PrimaryKey);
      continue;
    }
    const CCT_S_ACD_GROUP_RECORD* row = RecordRow(itf, k.PrimaryKey);
    if (!row) continue;
    if (IsMember(row))
      RecordAppend(a.Slot(), row);
    else
      RemovedAppend(a.Slot(), row->AcdGroupId, row->Id);
  }
  Send(a.Release(), ctx->Subscriber.load(std::memory_order_relaxed));
}

// The next VIP level of a waiting item: the first VIP row of the applying group below the item's
// priority (the first row at all for -1), and the time to wait for the level after it.
void ItemTimeout(DbItf* itf, KerMess* m) {
  void* f = KerMessFindIe(m, CC_IE_ACD_VIP_TIMEOUT);
  if (!f || uint32_t(KerIeHeader(f)->Len) < sizeof(CC_S_IE_ACD_VIP_TIMEOUT)) return;
  CC_S_IE_ACD_VIP_TIMEOUT req;
  memcpy(&req, f, sizeof req);
  const CCT_S_ACD_GROUP* group = GroupRow(itf, req.AcdId);
  if (!group) return;
  int32_t vipGroup = CcDbAcdVipGroup(itf, group)->Id;
  CC_S_IE_ACD_VIP vip{req.Priority, -1};
  bool found = false;
  DbItfIterator* it = ApiDbItfIterator(itf, &CCI_ACD_VIPS_PRIORITY_DESC, 1, vipGroup);
  for (auto* r = it ? static_cast<const CCT_S_ACD_VIP*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_ACD_VIP*>(ApiDbItfNext(it))) {
    if (found) {
      vip.TimeToNext = r->Time;
      break;
    }
    if (req.Priority == -1 || r->Priority < req.Priority) {
      vip.Priority = r->Priority;
      found = true;
    }
  }
  KerMess* a = KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_ITEM_TIMEOUT_CONF, 64);
  KerMessAddIeCopy(&a, KerMessFindIe(m, CP_IE_DESTINATION_HANDLE));
  KerMessAddIe(&a, &vip, CC_IE_ACD_VIP, sizeof vip);
  Send(a, m->SrcHandle);
}

}  // namespace

void CcdAcdSendAll(DbItf* itf, CcdContext* ctx) {
  DbMessOwner groups(KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_GROUPS_CHANGED_IND, 1024));
  DbItfIterator* it = ApiDbItfIteratorTable(itf, &CCT_ACD_GROUPS);
  for (auto* r = it ? static_cast<const CCT_S_ACD_GROUP*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_ACD_GROUP*>(ApiDbItfNext(it)))
    CcdAcdGroupAppend(groups.Slot(), r);
  DbMessOwner records(KerMessNew(KER_MESS_GROUP_CCD, CCD_ACD_RECORDS_CHANGED_IND, 1024));
  it = ApiDbItfIteratorTable(itf, &CCT_ACD_GROUPS_RECORDS);
  for (auto* r = it ? static_cast<const CCT_S_ACD_GROUP_RECORD*>(ApiDbItfFirst(it)) : nullptr; r;
       r = static_cast<const CCT_S_ACD_GROUP_RECORD*>(ApiDbItfNext(it)))
    if (IsMember(r)) RecordAppend(records.Slot(), r);
  // As for the other subscriptions: one that cannot be made does not cost the lists.
  ApiDbItfSubscribe(itf, &CCT_ACD_GROUPS, 7, CCD_ACD_GROUPS_CHANGED_IND, nullptr);
  ApiDbItfSubscribe(itf, &CCT_ACD_GROUPS_RECORDS, 7, CCD_ACD_RECORDS_CHANGED_IND, nullptr);
  KER_T_HANDLE to = ctx->Subscriber.load(std::memory_order_relaxed);
  Send(groups.Release(), to);
  Send(records.Release(), to);
}

bool CcdAcdRequest(DbItf* itf, CcdContext* ctx, KerMess* m) {
  switch (m->Id) {
    case CCD_ACD_GROUPS_CHANGED_IND:
      GroupsChanged(itf, ctx, m);
      return true;
    case CCD_ACD_RECORDS_CHANGED_IND:
      RecordsChanged(itf, ctx, m);
      return true;
    case CCD_ACD_ITEM_TIMEOUT_REQ:
      ItemTimeout(itf, m);
      return true;
    default:
      return false;
  }
}
