// Ports of the switch: one per registered virtual address, each with the class of its port type. A
// call stack registers its ports (PORT_REGISTER_REQ), the switch's database side configures RTP
// ports (PORT_UPDATE_REQ) and the switch makes its built-in supplementary-services (0x80000) and SP
// (0x80001) ports itself. A class keeps what its port type needs behind the common part and answers
// GET_CHANNEL_OPTIONS_REQ.
#pragma once

#include <cstdint>

#include "zrlib/switch/sw/SwThread.h"

struct SwPort;
struct SwPortClass {
  uint32_t Size;  // of the class's data, reached with SwPortData
  void (*Init)(SwPort* port);
  void (*Destroy)(SwPort* port);
  // A registration or an update from the database side (the request stays the caller's).
  void (*Update)(SwPort* port, KerMess* request);
  // Completes GET_CHANNEL_OPTIONS_CONF (the answer passes to the class) and sends it, now or later.
  void (*Options)(SwPort* port, KerMess* answer, KER_T_HANDLE dest);
};

struct SwPort {
  const SwPortClass* Class;
  SwContext* Context;
  int32_t Type;  // SW_E_PORT_TYPE
  PS_T_VIRT_ADDR VirtAddr;
  KER_T_HANDLE Owner;
  KerHashEntry Link;
  uint32_t ChannelCount;
};

enum : int32_t { SW_PORT_BUILTIN_SS = 0x80000, SW_PORT_BUILTIN_SP = 0x80001 };

inline void* SwPortData(SwPort* p) {
  return reinterpret_cast<uint8_t*>(p) + ((sizeof(SwPort) + 15) & ~size_t(15));
}

// The class of a port type, or null (registration refused with HW_IE_ERROR 8).
const SwPortClass* SwPortClassOf(int32_t type);
void SwPortsInit(SwContext* c);
void SwPortsFree(SwContext* c);
SwPort* SwPortFind(SwContext* c, PS_T_VIRT_ADDR addr);
// A new port in the table: zeroed class data, common fields set; the caller sets the owner and calls
// the class's Init.
SwPort* SwPortCreate(SwContext* c, int32_t type, PS_T_VIRT_ADDR addr, const SwPortClass* cls);
void SwPortDestroy(SwPort* p);

// SW_PROVIDER PORT_REGISTER_REQ / PORT_RELEASE_REQ / PORT_UPDATE_REQ and SW GET_CHANNEL_OPTIONS_REQ.
void SwPortRegister(SwContext* c, KerMess* m);
void SwPortRelease(SwContext* c, KerMess* m);
void SwPortUpdate(SwContext* c, KerMess* m);
void SwPortOptions(SwContext* c, KerMess* m);
// The ports made at create time, owned by the switch.
void SwPortsCreateBuiltIn(SwContext* c);
