// Kernel threads the probe's modes start: stand-ins for the peer types the switch talks to (the
// language service, call processing, its database side), any thread from its parts, and the wait
// until one is ready.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"

namespace swprobe {

// A stand-in serves the type id its init block names and takes what it is sent.
inline uint32_t StandSize() {
  return sizeof(uint32_t);
}
inline void StandCreate(void* ctx, void* init) {
  const uint32_t type = *static_cast<uint32_t*>(init);
  *static_cast<uint32_t*>(ctx) = type;
  KerServeTypeId(type, 1);
  KerSetReady(1);
}
inline int StandHandler(void*, KerMess* m) {
  return m->Group == KER_MESS_GROUP_SYSTEM ? KerSystemMessDefault(m) : 0;
}

inline KER_T_HANDLE StartThread(const char* name, uint32_t (*size)(), void (*create)(void*, void*),
                                int (*handler)(void*, KerMess*), void* init, uint32_t initLen) {
  KerThreadDesc d;
  KerThreadDescInit(&d);
  d.Name = name;
  d.ContextSize = size;
  d.Create = create;
  d.Handler = handler;
  d.InitBlock = init;
  d.InitLen = initLen;
  return KerThreadCreate(&d);
}

inline KER_T_HANDLE StartStand(const char* name, uint32_t type) {
  return StartThread(name, StandSize, StandCreate, StandHandler, &type, sizeof type);
}

// Whether the thread became ready within 30 s (false for a thread that was not created).
inline bool WaitReady(KER_T_HANDLE h) {
  for (int i = 0; h > 0 && i < 3000; ++i) {
    if (KerThreadIsReady(h)) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace swprobe
