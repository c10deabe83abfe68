// The port stack's database side: the port tables (PS_VIRT_ADDR, PS_PORT_INFO, PS_PORT_INFO_OWNERS
// with their triggers), the cause-map tables (CPT_CAUSE_MAP, _ITEM, _HANDLE), and the two DB modules
// of the DBItf thread: "PsPort" (group PS_PORT, 72) keeps the physical and virtual ports, tells their
// owners which virtual address and stack a port has and stores the reported port states; "PsCommon"
// (group APIPSCOMMON, 71) tells each port which cause maps it uses and sends the tables to the
// threads that load them. Both answer by message after their transaction committed; neither is
// parallel.
//
// The call-control tables CCT_PORTS and CCT_PORT_TYPES belong to the call-control data, which sits
// above the port stack: the module reads their cause-map columns through views of its own
// (`PS_CCT_PORTS_VIEW`, `PS_CCT_PORT_TYPES_VIEW`; `PsDbCallControlStandInTables` lists them for
// catalogs without the call-control data) and follows the changes of the descriptors the program
// names with `PsDbFollowCallControlTables` at start-up.
#pragma once

#include <cstdint>

#include "zrlib/db/db/DbItf.h"
#include "zrlib/db/db/DbSchema.h"
#include "zrlib/sip/portstack/PsTypes.h"

// ---- row records ----
struct PS_S_VIRT_ADDR_ROW {
  int32_t VirtAddr;
  char* Name;
  int32_t GeneratedName;
  int32_t PhysAddr;
  int32_t StackId;
};
struct PS_S_PORT_INFO_ROW {
  int32_t Id, NodeId, PhysAddr, VirtAddr, hStackId, TypeId, StateCounter, OwnerCnt, State, StateAttr;
  char* StateInfo;
};
struct PS_S_PORT_INFO_OWNER_ROW {
  int32_t Id, NodeId, InfoId, Handle;
};
struct CPT_S_CAUSE_MAP_ROW {
  int32_t Id;
  char* PName;
  int32_t MaskStack, Q850Valid, Q850LocTest, Q850LocSet, GsmValid, SipValid;
};
struct CPT_S_CAUSE_MAP_ITEM_ROW {
  int32_t Id, CauseMapId;
  PS_S_COMMON_CAUSE_TABLE_ITEM Item;
};
struct CPT_S_CAUSE_MAP_HANDLE_ROW {
  int32_t Id, CauseMapId, hThread;
};
// The cause-map columns of a port and of a port type: a value (-1 inherit) and its disabled flag.
struct PS_S_CCT_CAUSE_MAPS {
  int32_t Cp2Stack, Cp2StackDisabled, Stack2Cp, Stack2CpDisabled;
};
struct CCT_S_PORTS_STAND_IN {
  int32_t Id, PortTypeId;
  PS_S_CCT_CAUSE_MAPS Maps;
};
struct CCT_S_PORT_TYPES_STAND_IN {
  int32_t Id;
  char* Name;
  PS_S_CCT_CAUSE_MAPS Maps;
};

extern const DbTable PS_VIRT_ADDR;
extern const DbTable PS_PORT_INFO;
extern const DbTable PS_PORT_INFO_OWNERS;
extern const DbTable CPT_CAUSE_MAP;
extern const DbTable CPT_CAUSE_MAP_ITEM;
extern const DbTable CPT_CAUSE_MAP_HANDLE;
extern const DbTable PS_CCT_PORTS_VIEW;
extern const DbTable PS_CCT_PORT_TYPES_VIEW;

// The port and cause-map tables, null-terminated, in creation order.
const DbTable* const* PsDbTables();
// Stand-ins of the call-control tables CCT_PORT_TYPES and CCT_PORTS: key, port type and the four
// cause-map columns only.
const DbTable* const* PsDbCallControlStandInTables();
// The call-control data's own descriptors of CCT_PORTS and CCT_PORT_TYPES, whose changes the
// "PsCommon" module follows; null keeps the views. Call before the DB layer starts.
void PsDbFollowCallControlTables(const DbTable* ports, const DbTable* portTypes);

const DbModDesc* PsPortDbModuleDesc();
const DbModDesc* PsCommonDbModuleDesc();

// ---- for the stacks' own DB services (on a DB worker) ----
// Assigns the PS_PORT_INFO row of a virtual port (made when missing) and tells the owner, or every
// owner when none is given, once its transaction has committed (inside a transaction of the
// caller's: when that one ends); with stackOwner the owner's row becomes the port's HSTACKID.
void PsDbPortAssign(DbItf* itf, PS_T_VIRT_ADDR addr, int32_t portType, KER_T_HANDLE owner, int stackOwner);
void PsDbPortAssignActive(DbItf* itf, PS_T_VIRT_ADDR addr, int32_t portType, KER_T_HANDLE owner);
// HANDLE of the owner row the port's HSTACKID names; 0 when the port or that row is missing.
KER_T_HANDLE PsDbPortOwnerHandle(DbItf* itf, const PS_T_VIRT_ADDR* addr);
// Sends m to every owner of the port (copies to all but the last) at once, also inside a
// transaction; releases it when there is none and when reading the owners unwinds the request.
void PsDbSendToPortOwners(DbItf* itf, PS_T_VIRT_ADDR addr, KerMess* m);
void PsDbSendToPortOwnersRow(DbItf* itf, const PS_S_PORT_INFO_ROW* row, KerMess* m);

// The two integers of the PS_VIRT_ADDR update event's ParString {"NewPhysAddr", "OldVirtAddr"}, read
// from at most len bytes; a member that is missing, not an integer (or a decimal text) or outside
// 32 bits gives -1. Returns 1 when both members are there.
int PsDbAssignEventRead(const char* text, uint32_t len, int32_t* newPhysAddr, int32_t* oldVirtAddr);
