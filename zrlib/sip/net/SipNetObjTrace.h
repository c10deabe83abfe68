// SIP-Net object traces: one record (trace id SIP_STACK_NETITF_OBJECT, 68 bytes) per creation,
// destruction, kernel-link event and state change of a port, link or transaction. Callers test
// SipObjTraceOn first, so that nothing of the object is read while the id is off.
#pragma once

#include <cstdint>

#include "zrlib/sip/net/SipNetTypes.h"

static_assert(sizeof(SIP_STACK_NETITF_OBJECT_CONTENTS) == 68, "the object trace record is 68 bytes");

// Whom a record is about: the port's virtual address, the object's handle (a transaction's: its
// number within its link), its trace address and its SIP_STACK_NETITF_E_TRACE_OBJ_TYPE.
struct SipObjTraceSubject {
  int32_t VirtAddr = 0;
  uint32_t Handle = 0;
  SIP_STACK_S_TRACE_ADDR TraceAddr{};
  int32_t ObjType = 0;
};

bool SipObjTraceOn();
// CREATE and DESTROY carry the object's identity (a link's SIP_STACK_NETITF_S_TRACE_OBJ_LINK_ADDR,
// a transaction's SIP_STACK_NETITF_S_TRACE_OBJ_TRANS_ID, a dialog's ..._DLG_ID; null: none).
void SipObjTraceCreate(const SipObjTraceSubject& who, const void* identity, uint32_t length);
void SipObjTraceDestroy(const SipObjTraceSubject& who, const void* identity, uint32_t length);
void SipObjTraceState(const SipObjTraceSubject& who, int32_t oldState, int32_t newState);
void SipObjTraceAttach(const SipObjTraceSubject& who, int32_t peerType, uint32_t peerHandle);
void SipObjTraceDetach(const SipObjTraceSubject& who, int32_t peerType, uint32_t peerHandle);
// A transaction's identity: its key type and method and the first 31 characters of its branch.
SIP_STACK_NETITF_S_TRACE_OBJ_TRANS_ID SipObjTraceTransId(int32_t type, int32_t method, const char* branch,
                                                         uint32_t branchLength);
