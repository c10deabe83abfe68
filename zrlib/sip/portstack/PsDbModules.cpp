// The DB modules "PsPort" (group 72) and "PsCommon" (group 71) of the DBItf thread.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrlib/db/db/DbMessOwner.h"
#include "zrlib/db/db/DbSubscribe.h"
#include "zrlib/db/db/DbTypes.h"
#include "zrlib/core/json/KerJson.h"
#include "zrlib/sip/portstack/PsDb.h"
#include "zrlib/sip/portstack/PsStack.h"

namespace {

constexpr DbCursorParam kInt = {nullptr, DB_KIND_VALUE, DB_COL_INTEGER, 4, 0, 0};
constexpr DbCursorParam kText = {nullptr, DB_KIND_VALUE, DB_COL_VARCHAR, 1024, 0, 0};
const DbCursorParam kOneInt[] = {kInt};
const DbCursorParam kTwoInts[] = {kInt, kInt};
const DbCursorParam kThreeInts[] = {kInt, kInt, kInt};
const DbCursorParam kStateParams[] = {kInt, kInt, kInt, kInt, kText};

const DbCursor kPortInfo1 = {"PS_PORT_INFO_Q1", &PS_PORT_INFO, nullptr, nullptr, 0, 1, kOneInt, {}};
// A cursor fixes the row layout and the parameter types, not the statement. This one serves
// selects, the upsert and several updates, since all of them bind two integers.
const DbCursor kPortInfo2 = {"PS_PORT_INFO_Q2", &PS_PORT_INFO, nullptr, nullptr, 0, 2, kTwoInts, {}};
// Four integers and a text, in the order address, counter, state, attribute, description, as
// SetState binds them.
const DbCursor kPortInfoState = {
    "PS_PORT_INFO_STATE_CNT", &PS_PORT_INFO, nullptr, nullptr, 0, 5, kStateParams, {}};
const DbCursor kVirtAddr1 = {"PS_VIRT_ADDR_Q1", &PS_VIRT_ADDR, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kOwner1 = {
    "PS_PORT_INFO_OWNERS_Q1", &PS_PORT_INFO_OWNERS, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kOwner2 = {
    "PS_PORT_INFO_OWNERS_INSERT", &PS_PORT_INFO_OWNERS, nullptr, nullptr, 0, 2, kTwoInts, {}};
const DbCursor kOwner3 = {
    "PS_PORT_INFO_OWNERS_Q3", &PS_PORT_INFO_OWNERS, nullptr, nullptr, 0, 3, kThreeInts, {}};
const DbCursor kCauseMap1 = {"CPT_CAUSE_MAP_Q1", &CPT_CAUSE_MAP, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kCauseItem1 = {
    "CPI_CAUSE_MAP_ITEM_TABID", &CPT_CAUSE_MAP_ITEM, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kCauseHandle1 = {
    "CPI_CAUSE_MAP_HANDLE_Q1", &CPT_CAUSE_MAP_HANDLE, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kCauseHandle2 = {
    "CPI_CAUSE_MAP_HANDLE_MAPID", &CPT_CAUSE_MAP_HANDLE, nullptr, nullptr, 0, 2, kTwoInts, {}};
// The call-control tables whose changes the module follows: the views until the program names the
// call-control data's own descriptors (subscriptions are keyed by descriptor).
std::atomic<const DbTable*> g_followPorts{&PS_CCT_PORTS_VIEW};
// CommonEvent compares the notified table with these pointers, and PsCommonInitModule subscribes
// with them, so both must see the same values.
std::atomic<const DbTable*> g_followPortTypes{&PS_CCT_PORT_TYPES_VIEW};

const DbCursor kCctPort1 = {"CCT_PORTS_Q1", &PS_CCT_PORTS_VIEW, nullptr, nullptr, 0, 1, kOneInt, {}};
const DbCursor kCctType1 = {"CCT_PORT_TYPES_Q1", &PS_CCT_PORT_TYPES_VIEW, nullptr, nullptr, 0, 1, kOneInt, {}};

// Event bits, combined into masks for subscribing and tested one by one in the handlers.
constexpr uint32_t kInsert = 1, kUpdate = 2, kDelete = 4, kUserUpdate = 256;

KER_T_HANDLE Self() {
  return ApiDbItfModuleProcess();
}

// Gives null for an element that is absent or shorter than T, so callers need a single null check
// before reading. A longer element is accepted and its tail ignored.
template <class T>
const T* Ie(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  if (!ie || uint32_t(KerIeHeader(ie)->Len) < sizeof(T)) return nullptr;
  return static_cast<const T*>(ie);
}

// Rows are valid only until the next request; the module copies what it keeps.
PS_S_PORT_INFO_ROW* PortRow(DbItf* itf, const char* column, int32_t value, bool forUpdate) {
  // The column name is pasted into the statement, so it must be one of the fixed names used in
  // this file; the value and the node id travel as parameters. With forUpdate the row stays locked
  // until the transaction ends, so callers that go on to change it must have begun one.
  char sql[160];
  snprintf(sql, sizeof(sql), "select * from PS_PORT_INFO where %s=$1 and NodeId=$2 order by Id%s", column,
           forUpdate ? " for update" : "");
  return static_cast<PS_S_PORT_INFO_ROW*>(
      ApiDbItfGetSql(itf, sql, &kPortInfo2, 2, value, ApiDbItfNodeId(itf)));
}

PS_S_PORT_INFO_ROW* CreatePortRow(DbItf* itf, const char* column, int32_t value) {
  char sql[320];
  // A plain insert fails when the row exists, and "do nothing" would return no row. The update
  // that sets nodeid to its own value makes "returning *" deliver the row in both cases, for
  // example when another transaction inserted it after PortRow found nothing. The node id is $1
  // here and the address $2, the reverse of PortRow.
  snprintf(sql, sizeof(sql),
           "with A as (insert into ps_port_info (nodeid,%s) values ($1,$2) on conflict (physaddr "
           ",virtaddr,nodeid) do "
           "update set nodeid = $1 returning *)                       select * from A",
           column);
  return static_cast<PS_S_PORT_INFO_ROW*>(
      ApiDbItfGetSql(itf, sql, &kPortInfo2, 2, ApiDbItfNodeId(itf), value));
}

void SetPortState(DbItf* itf, int32_t id, int32_t state) {
  // A new assignment state makes the earlier attribute and description meaningless, so they are
  // reset along with it.
  ApiDbItfCommand(itf, "update PS_PORT_INFO set State=$2, StateAttr=0, StateInfo=null where Id=$1",
                  &kPortInfo2, 2, id, state);
}

KerMess* AssignInd(int32_t phys, int32_t virt, int32_t stackId) {
  KerMess* m = PsPortMsgCreate(KER_MESS_ENUM_PS_PORT_DB_VADDR_ASSIGN_IND, &virt, 64);
  KerMessAddIe(&m, &phys, IE_PS_PHYS_ADDR, 4);
  KerMessAddIe(&m, &stackId, IE_PS_PORT_STACK_ID, 4);
  return m;
}

// The owners' handles of a port row, in the order of their rows.
std::vector<KER_T_HANDLE> PortOwners(DbItf* itf, int32_t infoId) {
  DbItfIterator* it = ApiDbItfIteratorSql(
      itf, 0, "select * from PS_PORT_INFO_OWNERS where InfoId=$1 order by Id", &kOwner1, 1, infoId);
  // The handles are copied out while iterating, because callers make further requests or send
  // messages while they walk the list.
  std::vector<KER_T_HANDLE> owners;
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    owners.push_back(static_cast<PS_S_PORT_INFO_OWNER_ROW*>(r)->Handle);
  return owners;
}

// The assignment indications of one transaction, sent once it has committed. An owner acts on its
// indication at once (it reads the port's rows, or handles the port's new address), so it must not
// hear of rows it cannot read yet, nor of an assignment that is rolled back: what was not sent when
// the request unwinds is released with it, and its rerun tells the owners again.
class AssignInds {
 public:
  AssignInds() = default;
  // The list owns its messages and stands for one transaction, so it cannot be copied.
  AssignInds(const AssignInds&) = delete;
  AssignInds& operator=(const AssignInds&) = delete;

  // The message is owned from here on: if a later statement unwinds the request, the destructor
  // releases it.
  void Add(KerMess* m, KER_T_HANDLE dest) { inds_.push_back({DbMessOwner(m), dest}); }
  // Begins the transaction the indications belong to.
  void Begin(DbItf* itf) { depth_ = ApiDbItfBegin(itf); }
  // Commits it and sends the indications. In a transaction of the caller's the commit is the
  // caller's: the indications are left to the layer, which posts them when that one ends.
  void Commit(DbItf* itf) {
    // The commit comes before any send. When it fails, the loop below is not reached and the
    // indications are released unsent.
    ApiDbItfEnd(itf, 2);  // unwinds the request when the commit fails
    for (Ind& i : inds_) {
      KerMess* m = i.Mess.Release();
      // Depth 1 means that Begin opened the outermost transaction, so the commit above was the
      // real one and the message can go now. At a greater depth the caller can still roll back.
      if (depth_ == 1) {
        KerMessSendFrom(m, i.Dest, Self());
        continue;
      }
      // A held message is posted later by the layer, so its source and destination are written
      // into it here instead of being given to a send call.
      m->SrcHandle = Self();
      m->DestHandle = i.Dest;
      KerMessHoldAdd(m);
    }
    inds_.clear();
  }

 private:
  struct Ind {
    DbMessOwner Mess;
    KER_T_HANDLE Dest;
  };
  std::vector<Ind> inds_;
  uint32_t depth_ = 0;
};

// Assignment of a port row (read for update by the caller, inside a transaction the caller began);
// the owner, or every owner of the port, is told once that transaction has committed.
void AssignRow(DbItf* itf, PS_S_PORT_INFO_ROW row, KER_T_HANDLE owner, int stackOwner, AssignInds* inds) {
  // The row comes in by value because the first request below invalidates the layer's copy. Later
  // steps also change its VirtAddr, so that the indication carries the new one.
  bool assigned = false;
  // This is the stack id the owners receive when the port has no assignment.
  int32_t stackId = -2;
  if (row.VirtAddr != -1) {
    auto* va = static_cast<PS_S_VIRT_ADDR_ROW*>(
        ApiDbItfGetSql(itf, "select * from PS_VIRT_ADDR where VirtAddr=$1", &kVirtAddr1, 1, row.VirtAddr));
    // The stored pair holds only while PS_VIRT_ADDR agrees. A row with physical 5 and virtual 100
    // stays assigned if virtual 100 still names physical 5. If it now names 7, the row loses its
    // virtual address and the search by physical address 5 follows. A row with physical -1 matches
    // a virtual address that has no physical one either.
    if (va && va->PhysAddr == row.PhysAddr) {
      assigned = true;
      stackId = va->StackId;
    } else if (row.PhysAddr != -1) {
      // Only a row with a physical address gives up its virtual one. A purely virtual row keeps
      // it, because it is all that identifies the port in the indication.
      row.VirtAddr = -1;
      ApiDbItfCommand(itf, "update PS_PORT_INFO set VirtAddr=-1 where Id=$1", &kPortInfo1, 1, row.Id);
    }
  }
  if (!assigned && row.PhysAddr != -1) {
    // Looks from the other side: a virtual address may name this physical port although the port
    // row does not know it yet. The lock keeps that mapping from changing until the transaction
    // ends.
    auto* va = static_cast<PS_S_VIRT_ADDR_ROW*>(ApiDbItfGetSql(
        itf, "select * from PS_VIRT_ADDR where PhysAddr=$1 for update", &kVirtAddr1, 1, row.PhysAddr));
    if (va) {
      row.VirtAddr = va->VirtAddr;
      stackId = va->StackId;
      assigned = true;
      ApiDbItfCommand(itf, "update PS_PORT_INFO set VirtAddr=$2 where Id=$1", &kPortInfo2, 2, row.Id,
                      row.VirtAddr);
    }
  }
  bool remove = false;
  if (assigned) {
    SetPortState(itf, row.Id, PS_PORT_STATE_NOT_LOGGED);
  } else {
    SetPortState(itf, row.Id, PS_PORT_STATE_UNASSIGNED);
    stackId = -2;
    // An unassigned row without a physical address describes nothing any more. For example, the
    // row with physical -1 and virtual 100 goes when virtual 100 was deleted or has been given
    // physical port 7. A physical port's row stays, merely unassigned.
    remove = row.PhysAddr == -1;
  }
  if (owner) {
    // The owner is looked up before it is inserted, so a repeated request does not add a second
    // row and the owner is not told twice of each change.
    auto* own = static_cast<PS_S_PORT_INFO_OWNER_ROW*>(ApiDbItfGetSql(
        itf, "select * from PS_PORT_INFO_OWNERS where InfoId=$1 and Handle=$2", &kOwner2, 2, row.Id, owner));
    int32_t ownerId = own ? own->Id : -1;
    if (!own) {
      auto* made = static_cast<PS_S_PORT_INFO_OWNER_ROW*>(
          ApiDbItfGetSql(itf,
                         "with A as (insert into PS_PORT_INFO_OWNERS (NodeId,InfoId,Handle) values "
                         "($1,$2,$3) returning *) select * from A",
                         &kOwner3, 3, ApiDbItfNodeId(itf), row.Id, owner));
      if (made) ownerId = made->Id;
      // The watch is set only with a new owner row. When the thread ends, it brings the message on
      // which OwnerDestroyed deletes the thread's rows.
      ApiDbItfHandleWatch(itf, owner, KER_MESS_GROUP_PS_PORT,
                          KER_MESS_ENUM_PS_PORT_DB_OWNER_HANDLE_DESTROYED);
    }
    // The port's hStackId takes the id of the owner row, not the thread handle;
    // PsDbPortOwnerHandle follows it back to the handle.
    if (stackOwner && ownerId >= 0)
      ApiDbItfCommand(itf, "update PS_PORT_INFO set hStackId=$2 where Id=$1", &kPortInfo2, 2, row.Id,
                      ownerId);
  }
  // The owners must be read before the deletes below, or nobody would hear that the port is gone.
  // A named owner is told alone, as it is the one that asked.
  const std::vector<KER_T_HANDLE> told = owner ? std::vector<KER_T_HANDLE>{owner} : PortOwners(itf, row.Id);
  for (KER_T_HANDLE to : told) inds->Add(AssignInd(row.PhysAddr, row.VirtAddr, stackId), to);
  if (remove) {
    // The owner rows point to the port row through InfoId, so they go first.
    ApiDbItfCommand(itf, "delete from PS_PORT_INFO_OWNERS where InfoId=$1", &kPortInfo1, 1, row.Id);
    ApiDbItfCommand(itf, "delete from PS_PORT_INFO where Id=$1", &kPortInfo1, 1, row.Id);
  }
}

// ---- PsPort ----

void GetVaddr(DbItf* itf, KerMess* m) {
  const auto* phys = Ie<int32_t>(m, IE_PS_PHYS_ADDR);
  if (!phys) return;
  AssignInds inds;
  inds.Begin(itf);
  // The row is locked, or made, inside the transaction, so two requests for the same port cannot
  // work on it side by side.
  PS_S_PORT_INFO_ROW* row = PortRow(itf, "PhysAddr", *phys, true);
  if (!row) row = CreatePortRow(itf, "physaddr", *phys);
  // The asking thread becomes an owner but not the stack owner, so hStackId keeps its value.
  if (row) AssignRow(itf, *row, m->SrcHandle, 0, &inds);
  inds.Commit(itf);
}

void SetState(DbItf* itf, KerMess* m) {
  const auto* addr = Ie<int32_t>(m, IE_PS_VIRT_ADDR);
  const auto* counter = Ie<uint32_t>(m, DBITF_IE_STATE_COUNTER);
  const auto* st = Ie<PS_S_PORT_DB_STATE>(m, IE_PS_PORT_DB_STATE);
  // The update needs all three elements; a message that lacks one is dropped without an answer.
  if (!addr || !counter || !st) return;
  const char* text = nullptr;
  if (void* t = KerMessFindIe(m, IE_PS_PORT_STATE_DESC)) {
    uint32_t len = uint32_t(KerIeHeader(t)->Len);
    // The text is used only if it is terminated inside its element. Otherwise it stays null, and
    // StateInfo is stored as null.
    if (len && memchr(t, 0, len)) text = static_cast<const char*>(t);
  }
  // The sender cuts the text to valid UTF-8 of 255 characters; a message from elsewhere is cut here.
  char clean[1024];
  if (text) {
    // At most 255 characters of up to four bytes make 1020 bytes, which leaves room for the
    // terminator in the 1024-byte buffer.
    PsUtf8Clean(text, 255, clean, sizeof(clean));
    text = clean;
  }
  // The where clause sees the values from before the update. A report therefore changes nothing
  // when the counter check refuses its counter against the stored one, or when the stored State is
  // 3 or lower.
  ApiDbItfCommand(
      itf,
      "update PS_PORT_INFO set (StateCounter,State,StateAttr,StateInfo)=($2,$3,$4,$5) where $1 = VirtAddr "
      "and zrf_dbitfstatecountercheck($2,StateCounter) and State > 3",
      &kPortInfoState, 5, *addr, int32_t(*counter), st->State, st->Attr, text);
}

void Reassign(DbItf* itf, PS_S_PORT_INFO_ROW* row, AssignInds* inds) {
  // A missing row is normal here: the address changed, but no one on this node has asked for the
  // port. Owner 0 makes AssignRow tell every owner.
  if (row) AssignRow(itf, *row, 0, 0, inds);
}

void AssignEvent(DbItf* itf, KerMess* m) {
  if (DbNotifyTable(itf, m) != &PS_VIRT_ADDR || !KerMessFindIe(m, DBITF_IE_EVENT)) return;
  uint32_t events = DbNotifyEvent(m);
  // One notification can carry several keys. Each gets a transaction of its own, so its owners are
  // told as soon as that key is committed.
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie;
       ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    uint32_t len = uint32_t(KerIeHeader(ie)->Len);
    // The fixed part of the key must be complete before PrimaryKey and ParInt are read.
    if (len < kDbEventKeyHead) continue;
    const auto* key = static_cast<const DBITF_S_EVENT_KEY*>(ie);
    AssignInds inds;
    inds.Begin(itf);
    if (events & kUserUpdate) {
      int32_t newPhys = -1, oldVirt = -1;
      // The text has no length of its own: it takes whatever follows the fixed head in the
      // element.
      PsDbAssignEventRead(key->ParString, len - kDbEventKeyHead, &newPhys, &oldVirt);
      int32_t oldId = -1;
      if (PS_S_PORT_INFO_ROW* old = PortRow(itf, "VirtAddr", oldVirt, true)) {
        // The id is copied first, because the requests inside Reassign invalidate the row.
        oldId = old->Id;
        Reassign(itf, old, &inds);
      }
      // This lookup runs after the old port was reassigned and so sees the result. If virtual 100
      // moves from physical 5 to 7, the row that held 100 is settled first and then the row of
      // physical 7. Without a new physical address, the row is sought by the virtual one.
      PS_S_PORT_INFO_ROW* now = newPhys != -1 ? PortRow(itf, "PhysAddr", newPhys, true)
                                              : PortRow(itf, "VirtAddr", key->PrimaryKey, true);
      // Both lookups can end at the same row; comparing the ids keeps its owners from being told
      // twice.
      if (now && now->Id != oldId) Reassign(itf, now, &inds);
    } else if (events & kDelete) {
      // The virtual address is already gone when AssignRow looks for it. A physical port's row is
      // therefore cleared, unless another virtual address names it, and a purely virtual row is
      // removed.
      Reassign(itf, PortRow(itf, "VirtAddr", key->PrimaryKey, true), &inds);
    } else if (events & kInsert) {
      // For an insert, ParInt carries the physical address of the new row. With -1 there is none,
      // and only a row made earlier for the virtual address can be waiting for it.
      Reassign(itf,
               key->ParInt != -1 ? PortRow(itf, "PhysAddr", key->ParInt, true)
                                 : PortRow(itf, "VirtAddr", key->PrimaryKey, true),
               &inds);
    }
    inds.Commit(itf);
  }
}

// An owner thread ended: its rows go, so it is no longer told of its ports.
void OwnerDestroyed(DbItf* itf, KerMess* m) {
  const auto* h = Ie<int32_t>(m, IE_THREAD_HANDLE);
  if (!h) return;
  // Rows of other nodes are left alone, since a handle is only looked at together with its node. A
  // port whose hStackId named a deleted row has no stack owner from then on: PsDbPortOwnerHandle
  // returns 0.
  ApiDbItfCommand(itf, "delete from PS_PORT_INFO_OWNERS where Handle=$1 and NodeId=$2", &kOwner2, 2, *h,
                  ApiDbItfNodeId(itf));
}

void PsPortInitModule(DbItf* itf, void*) {
  // A catalog without the table gets no subscription, and the module then receives no assignment
  // events.
  if (ApiDbItfTableExists(itf, &PS_VIRT_ADDR) != DBITF_E_RESULT_OK) return;
  // Plain updates are not subscribed; address changes arrive as the user update, whose text names
  // the old and new addresses that AssignEvent needs.
  ApiDbItfSubscribe(itf, &PS_VIRT_ADDR, kInsert | kDelete | kUserUpdate,
                    KER_MESS_ENUM_PS_PORT_DB_SUBSCRIBE_ASSIGN, nullptr);
}

void PsPortHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_PS_PORT) return;
  switch (m->Id) {
    case KER_MESS_ENUM_PS_PORT_DB_GET_VADDR_REQ:
      GetVaddr(itf, m);
      break;
    case KER_MESS_ENUM_PS_PORT_DB_SET_STATE_REQ:
      SetState(itf, m);
      break;
    case KER_MESS_ENUM_PS_PORT_DB_SUBSCRIBE_ASSIGN:
      AssignEvent(itf, m);
      break;
    case KER_MESS_ENUM_PS_PORT_DB_OWNER_HANDLE_DESTROYED:
      OwnerDestroyed(itf, m);
      break;
    default:
      break;
  }
}

// ---- PsCommon ----

int32_t Resolve(int32_t value, int32_t disabled, int32_t inherited) {
  // One level of inheritance: with an inherited map 4, a value of 7 gives 7, a value of -1 gives
  // 4, and a disabled value gives 4 whatever it holds.
  if (disabled) return inherited;
  return value == -1 ? inherited : value;
}

void SendCauseMap(DbItf* itf, PS_T_VIRT_ADDR addr, const CCT_S_PORTS_STAND_IN* port,
                  const CCT_S_PORT_TYPES_STAND_IN* type) {
  // Only the port's stack owner is told. Without one, the map is not worked out at all. This call
  // makes requests, so port and type must point to the caller's copies and not to rows of the
  // layer.
  KER_T_HANDLE dest = PsDbPortOwnerHandle(itf, &addr);
  if (!dest) return;
  // A port that is missing or deleted still produces a message, with no map in either direction,
  // so the owner drops what it used before.
  PS_S_COMMON_CAUSE_MAP maps{PS_CAUSE_MAP_NONE, PS_CAUSE_MAP_NONE};
  if (port) {
    CCT_S_PORT_TYPES_STAND_IN typeCopy{};
    if (!type) {
      auto* t = static_cast<CCT_S_PORT_TYPES_STAND_IN*>(
          ApiDbItfGetSql(itf, "select * from CCT_PORT_TYPES where Id=$1", &kCctType1, 1, port->PortTypeId));
      if (t) {
        // The row is copied before type points to it, so the values do not depend on the layer's
        // storage.
        typeCopy = *t;
        type = &typeCopy;
      }
    }
    int32_t cp2s = PS_CAUSE_MAP_NONE, s2cp = PS_CAUSE_MAP_NONE;
    if (type) {
      // The type is resolved first and becomes the fallback for the port. With 7 at the type, a
      // port at -1 gets 7 and a port at 9 gets 9; with the type at -1 too, the result is no map.
      cp2s = Resolve(type->Maps.Cp2Stack, type->Maps.Cp2StackDisabled, PS_CAUSE_MAP_NONE);
      s2cp = Resolve(type->Maps.Stack2Cp, type->Maps.Stack2CpDisabled, PS_CAUSE_MAP_NONE);
    }
    maps.CauseMapCp2Stack = Resolve(port->Maps.Cp2Stack, port->Maps.Cp2StackDisabled, cp2s);
    maps.CauseMapStack2Cp = Resolve(port->Maps.Stack2Cp, port->Maps.Stack2CpDisabled, s2cp);
  }
  KerMess* m = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_IND, 48);
  KerMessAddIe(&m, &addr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &maps, IE_PS_COMMON_CAUSE_MAP, sizeof(maps));
  KerMessSendFrom(m, dest, Self());
}

CCT_S_PORTS_STAND_IN* CctPort(DbItf* itf, int32_t id) {
  return static_cast<CCT_S_PORTS_STAND_IN*>(
      ApiDbItfGetSql(itf, "select * from CCT_PORTS where Id=$1", &kCctPort1, 1, id));
}

// The table's message: its head and items, or only its id when the table is gone.
KerMess* BuildTable(DbItf* itf, int32_t tableId) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_APIPSCOMMON, KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_IND, 256);
  KerMessAddIe(&m, &tableId, IE_PS_COMMON_CAUSE_TABLE_ID, 4);
  auto* head = static_cast<CPT_S_CAUSE_MAP_ROW*>(
      ApiDbItfGetSql(itf, "select * from CPT_CAUSE_MAP where Id=$1", &kCauseMap1, 1, tableId));
  if (head) {
    // The head's values are copied into the message before the items are read, because that next
    // request ends the life of the row.
    PS_S_COMMON_CAUSE_TABLE_HEAD h{head->MaskStack,  head->Q850Valid, head->Q850LocTest,
                                   head->Q850LocSet, head->GsmValid,  head->SipValid};
    KerMessAddIe(&m, &h, IE_PS_COMMON_CAUSE_TABLE_HEAD, sizeof(h));
    DbItfIterator* it = ApiDbItfIteratorSql(
        itf, 0, "select * from CPT_CAUSE_MAP_ITEM where CauseMapId=$1 order by Id", &kCauseItem1, 1, tableId);
    for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it)) {
      const auto* item = static_cast<CPT_S_CAUSE_MAP_ITEM_ROW*>(r);
      KerMessAddIe(&m, &item->Item, IE_PS_COMMON_CAUSE_TABLE_ITEM, sizeof(item->Item));
    }
  }
  return m;
}

void SendTable(DbItf* itf, int32_t tableId, KER_T_HANDLE dest) {
  KerMessSendFrom(BuildTable(itf, tableId), dest, Self());
}

void SendTableToHolders(DbItf* itf, int32_t tableId) {
  DbItfIterator* it =
      ApiDbItfIteratorSql(itf, 0, "select * from CPT_CAUSE_MAP_HANDLE where CauseMapId=$1 order by Id",
                          &kCauseHandle1, 1, tableId);
  // The holders are collected before BuildTable runs, as its requests would invalidate the rows.
  std::vector<int32_t> holders;
  for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
    holders.push_back(static_cast<CPT_S_CAUSE_MAP_HANDLE_ROW*>(r)->hThread);
  if (holders.empty()) return;
  // One read of the table for all its holders: each but the last gets a copy.
  KerMess* m = BuildTable(itf, tableId);
  // With three holders, the first two get copies and the last one gets the message itself, so
  // nothing is left to release.
  for (size_t i = 0; i + 1 < holders.size(); ++i) KerMessSendFrom(KerMessCopy(m), holders[i], Self());
  KerMessSendFrom(m, holders.back(), Self());
}

void CommonEvent(DbItf* itf, KerMess* m) {
  const DbTable* table = DbNotifyTable(itf, m);
  uint32_t events = DbNotifyEvent(m);
  std::vector<DBITF_S_EVENT_KEY> keys;
  for (void* ie = KerMessFindIe(m, DBITF_IE_EVENT_KEY); ie;
       ie = KerMessFindNextIe(m, ie, DBITF_IE_EVENT_KEY)) {
    if (uint32_t(KerIeHeader(ie)->Len) < kDbEventKeyHead) continue;
    DBITF_S_EVENT_KEY k{};
    // Only the fixed head is copied; the text behind it is not needed for these tables, where the
    // primary key says enough.
    memcpy(&k, ie, kDbEventKeyHead);
    keys.push_back(k);
  }
  if (table == g_followPorts.load()) {
    for (const auto& k : keys) {
      CCT_S_PORTS_STAND_IN row{}, *p = nullptr;
      // After a delete the port is not read, and the null pointer makes SendCauseMap report no map
      // to the owner.
      if (!(events & kDelete))
        if (auto* r = CctPort(itf, k.PrimaryKey)) row = *r, p = &row;
      SendCauseMap(itf, k.PrimaryKey, p, nullptr);
    }
  } else if (table == g_followPortTypes.load()) {
    for (const auto& k : keys) {
      auto* t = static_cast<CCT_S_PORT_TYPES_STAND_IN*>(
          ApiDbItfGetSql(itf, "select * from CCT_PORT_TYPES where Id=$1", &kCctType1, 1, k.PrimaryKey));
      if (!t) continue;
      // The type is copied once and serves all its ports, which saves SendCauseMap a lookup for
      // each of them.
      CCT_S_PORT_TYPES_STAND_IN type = *t;
      // Name points into the layer's row, which the next request invalidates, so the copy must not
      // keep it.
      type.Name = nullptr;
      DbItfIterator* it = ApiDbItfIteratorSql(
          itf, 0,
          "select * from CCT_PORTS where PortTypeId=$1 and ((Pars_CauseMapCp2Stack=-1 and not "
          "Pars_CauseMapCp2StackDisabled) or (Pars_CauseMapStack2Cp=-1 and not "
          "Pars_CauseMapStack2CpDisabled)) order "
          "by Id",
          &kCctPort1, 1, k.PrimaryKey);
      // The ports are copied before the first SendCauseMap, because its own requests would
      // invalidate the rows the iterator delivers.
      std::vector<CCT_S_PORTS_STAND_IN> ports;
      for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
        ports.push_back(*static_cast<CCT_S_PORTS_STAND_IN*>(r));
      for (const auto& p : ports) SendCauseMap(itf, p.Id, &p, &type);
    }
  } else if (table == &CPT_CAUSE_MAP) {
    // A map that is no longer there sends nothing to its holders; new and changed ones go out
    // whole.
    for (const auto& k : keys)
      if (ApiDbItfGetSql(itf, "select * from CPT_CAUSE_MAP where Id=$1", &kCauseMap1, 1, k.PrimaryKey))
        SendTableToHolders(itf, k.PrimaryKey);
  } else if (table == &CPT_CAUSE_MAP_ITEM) {
    for (const auto& k : keys) {
      auto* item = static_cast<CPT_S_CAUSE_MAP_ITEM_ROW*>(
          ApiDbItfGetSql(itf, "select * from CPT_CAUSE_MAP_ITEM where Id=$1", &kCauseItem1, 1, k.PrimaryKey));
      if (item) {
        SendTableToHolders(itf, item->CauseMapId);
        continue;
      }
      // A deleted item no longer says its table: every held table goes out again.
      DbItfIterator* it = ApiDbItfIteratorSql(
          itf, 0,
          "select * from CPT_CAUSE_MAP where Id in (select CauseMapId from CPT_CAUSE_MAP_HANDLE) order by Id",
          &kCauseMap1, 0);
      // The ids are gathered first, since each SendTableToHolders makes requests of its own.
      std::vector<int32_t> ids;
      for (void* r = it ? ApiDbItfFirst(it) : nullptr; r; r = ApiDbItfNext(it))
        ids.push_back(static_cast<CPT_S_CAUSE_MAP_ROW*>(r)->Id);
      for (int32_t id : ids) SendTableToHolders(itf, id);
    }
  }
}

void PsCommonInitModule(DbItf* itf, void*) {
  if (ApiDbItfTableExists(itf, &CPT_CAUSE_MAP) != DBITF_E_RESULT_OK) return;
  uint16_t id = KER_MESS_ENUM_APIPSCOMMON_DB_SUBSCRIBE_EVENT;
  ApiDbItfSubscribe(itf, &CPT_CAUSE_MAP, kInsert | kUpdate | kDelete, id, nullptr);
  ApiDbItfSubscribe(itf, &CPT_CAUSE_MAP_ITEM, kInsert | kUpdate | kDelete, id, nullptr);
  // The call-control tables are optional. Without them, the module still follows the cause maps
  // and their items.
  if (ApiDbItfTableExists(itf, g_followPorts.load()) != DBITF_E_RESULT_OK) return;
  ApiDbItfSubscribe(itf, g_followPorts.load(), kInsert | kUpdate | kDelete, id, nullptr);
  // A port type is followed for updates alone; a change of its maps reaches the ports that inherit
  // from it.
  ApiDbItfSubscribe(itf, g_followPortTypes.load(), kUpdate, id, nullptr);
}

void PsCommonHandler(DbItf* itf, void*) {
  KerMess* m = ApiDbItfCurrentMess();
  if (!m || m->Group != KER_MESS_GROUP_APIPSCOMMON) return;
  switch (m->Id) {
    case KER_MESS_ENUM_APIPSCOMMON_DB_SUBSCRIBE_EVENT:
      CommonEvent(itf, m);
      break;
    case KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_GET_REQ:
      if (const auto* a = Ie<int32_t>(m, IE_PS_VIRT_ADDR)) {
        // The row is copied because SendCauseMap makes requests before it reads the port. An
        // unknown port leaves the pointer null, and the answer then names no map.
        CCT_S_PORTS_STAND_IN row{}, *p = nullptr;
        if (auto* r = CctPort(itf, *a)) row = *r, p = &row;
        SendCauseMap(itf, *a, p, nullptr);
      }
      break;
    case KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_GET_REQ:
      if (const auto* id = Ie<int32_t>(m, IE_PS_COMMON_CAUSE_TABLE_ID)) {
        // The asking thread is entered as a holder once, however often it asks, so later changes
        // reach it in a single message.
        if (!ApiDbItfGetSql(itf, "select * from CPT_CAUSE_MAP_HANDLE where CauseMapId=$1 and hThread=$2",
                            &kCauseHandle2, 2, *id, m->SrcHandle))
          ApiDbItfCommand(itf, "insert into CPT_CAUSE_MAP_HANDLE (CauseMapId,hThread) values ($1,$2)",
                          &kCauseHandle2, 2, *id, m->SrcHandle);
        // The table is sent even to a thread that was already entered. For an unknown table the
        // answer holds only the id.
        SendTable(itf, *id, m->SrcHandle);
      }
      break;
    case KER_MESS_ENUM_APIPSCOMMON_DB_CAUSE_MAP_TABLE_FREE_REQ:
      if (const auto* id = Ie<int32_t>(m, IE_PS_COMMON_CAUSE_TABLE_ID))
        ApiDbItfCommand(itf, "delete from CPT_CAUSE_MAP_HANDLE where CauseMapId=$1 and hThread=$2",
                        &kCauseHandle2, 2, *id, m->SrcHandle);
      break;
    default:
      break;
  }
}

}  // namespace

const DbModDesc* PsPortDbModuleDesc() {
  static const DbModDesc desc = {
      KER_MESS_GROUP_PS_PORT, "PsPort", PsPortHandler, 0, PsPortInitModule, nullptr, nullptr, 0, 0};
  return &desc;
}

const DbModDesc* PsCommonDbModuleDesc() {
  static const DbModDesc desc = {
      KER_MESS_GROUP_APIPSCOMMON, "PsCommon", PsCommonHandler, 0, PsCommonInitModule, nullptr, nullptr, 0, 0};
  return &desc;
}

void PsDbPortAssign(DbItf* itf, PS_T_VIRT_ADDR addr, int32_t, KER_T_HANDLE owner, int stackOwner) {
  AssignInds inds;
  inds.Begin(itf);
  // The row is locked inside the transaction just begun, or made when the port is new. Both happen
  // before AssignRow, which relies on the lock while it compares and changes the addresses.
  PS_S_PORT_INFO_ROW* row = PortRow(itf, "VirtAddr", addr, true);
  if (!row) row = CreatePortRow(itf, "virtaddr", addr);
  if (row) AssignRow(itf, *row, owner, stackOwner, &inds);
  inds.Commit(itf);
}

void PsDbPortAssignActive(DbItf* itf, PS_T_VIRT_ADDR addr, int32_t portType, KER_T_HANDLE owner) {
  // The 1 makes the owner's row the port's hStackId, which is where PsDbPortOwnerHandle, and with
  // it SendCauseMap, finds the receiver.
  PsDbPortAssign(itf, addr, portType, owner, 1);
}

KER_T_HANDLE PsDbPortOwnerHandle(DbItf* itf, const PS_T_VIRT_ADDR* addr) {
  PS_S_PORT_INFO_ROW* row = PortRow(itf, "VirtAddr", *addr, false);
  // A negative hStackId means that no owner row has been named as the stack's.
  if (!row || row->hStackId < 0) return 0;
  auto* own = static_cast<PS_S_PORT_INFO_OWNER_ROW*>(
      ApiDbItfGetSql(itf, "select * from PS_PORT_INFO_OWNERS where Id=$1", &kOwner1, 1, row->hStackId));
  return own ? own->Handle : 0;
}

// The message given to send is held while the owners are read: a statement that fails unwinds the
// request, and the message goes with it instead of being lost.
void PsDbSendToPortOwners(DbItf* itf, PS_T_VIRT_ADDR addr, KerMess* m) {
  DbMessOwner held(m);
  PS_S_PORT_INFO_ROW* row = PortRow(itf, "VirtAddr", addr, false);
  if (!row) return;
  // The row is copied because reading the owners is a further request. Ownership of the message
  // passes on with Release, so just one holder would free it.
  PS_S_PORT_INFO_ROW copy = *row;
  PsDbSendToPortOwnersRow(itf, &copy, held.Release());
}

void PsDbSendToPortOwnersRow(DbItf* itf, const PS_S_PORT_INFO_ROW* row, KerMess* m) {
  DbMessOwner held(m);
  const std::vector<KER_T_HANDLE> owners = PortOwners(itf, row->Id);
  // Returning here releases the message through its holder.
  if (owners.empty()) return;
  for (size_t i = 0; i + 1 < owners.size(); ++i) KerMessSendFrom(KerMessCopy(held.Get()), owners[i], Self());
  KerMessSendFrom(held.Release(), owners.back(), Self());
}

int PsDbAssignEventRead(const char* text, uint32_t len, int32_t* newPhysAddr, int32_t* oldVirtAddr) {
  *newPhysAddr = -1;
  *oldVirtAddr = -1;
  if (!text || !len) return 0;
  const void* end = memchr(text, 0, len);
  // The text need not be terminated: parsing stops at the first zero byte, or at len when there is
  // none.
  int32_t n = end ? int32_t(static_cast<const char*>(end) - text) : int32_t(len);
  KerJsonObject* obj = KerJsonParse(text, n);
  if (!obj) return 0;
  int both = 1;
  auto read = [&](const char* name) -> int32_t {
    const KerJsonValue* v = KerJsonObjectGet(obj, name);
    if (!v) return -1;
    if (v->Type == KER_JSON_INT) return v->Int >= INT32_MIN && v->Int <= INT32_MAX ? int32_t(v->Int) : -1;
    if (v->Type != KER_JSON_STRING) return -1;
    const char* s = KerJsonGetStr(v);
    if (!s || !*s) return -1;
    char* stop = nullptr;
    long long x = strtoll(s, &stop, 10);
    // The whole text must be a number, so "12a" gives -1. A number too long for strtoll comes back
    // as the limit of long long, which lies outside 32 bits and also gives -1.
    if (*stop || x < INT32_MIN || x > INT32_MAX) return -1;
    return int32_t(x);
  };
  auto take = [&](const char* name, int32_t* out) {
    // The result tells whether the members are present, not whether they are usable:
    // {"NewPhysAddr":"x","OldVirtAddr":4} returns 1 with -1 and 4.
    if (!KerJsonObjectGet(obj, name)) both = 0;
    *out = read(name);
  };
  take("NewPhysAddr", newPhysAddr);
  take("OldVirtAddr", oldVirtAddr);
  // Both integers have been copied out by now, so the parsed object can go.
  KerJsonObjectFree(obj);
  return both;
}

void PsDbFollowCallControlTables(const DbTable* ports, const DbTable* portTypes) {
  // The same pointers serve the subscription and the later comparison in CommonEvent. A change
  // between the two would leave events of the subscribed table unmatched.
  g_followPorts = ports ? ports : &PS_CCT_PORTS_VIEW;
  g_followPortTypes = portTypes ? portTypes : &PS_CCT_PORT_TYPES_VIEW;
}
