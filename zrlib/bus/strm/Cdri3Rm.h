// The resource manager "Cdri3Rm<program>": the directory of the stream framework. Provider
// registries register their addressable resources (element type, address, registry handle); users
// iterate over the candidates of a type and address; subscribers follow changes; peer resource
// managers of other nodes (objects of thread type RM_REMOTE) are asked for resources and answered
// for the shared types. It serves thread type RM (3) and hosts a provider registry of its own, in
// which the application creates the providers living in its thread. All its messages are group
// CDRI3_RM (9). Create it with Cdri3RmThreadDesc and KerThreadCreate.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/bus/strm/Strm.h"

struct RmInitBlock {
  int (*Init)(StrmRegistry* registry);  // creates the providers of the resource manager's thread
  uint32_t SharedTypes[3];              // bit n: CDRI_E_TYPE n given to peers that ask
  uint32_t RemoteTypes[3];              // bit n: a search without owner also asks every peer
};

inline void RmTypeSetAdd(uint32_t set[3], int32_t type) {
  if (type >= 0 && type < 96) set[type / 32] |= 1u << (type % 32);
}
inline bool RmTypeSetHas(const uint32_t set[3], uint32_t type) {
  return type < 96 && (set[type / 32] >> (type % 32)) & 1;
}

// Fills a thread descriptor for the resource manager; the init block is copied by the kernel, the
// name ("Cdri3Rm" and the program name) by the caller's buffer, which must outlive the call.
void Cdri3RmThreadDesc(KerThreadDesc* desc, RmInitBlock* init, char name[64], const char* program);
