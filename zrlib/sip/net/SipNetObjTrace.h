// SIP-Net object traces and object monitors.
//
// Object traces: one record (trace id SIP_STACK_NETITF_OBJECT, 68 bytes) per creation,
// destruction, kernel-link event and state change of a port, link, transaction or dialog. Callers test
// SipObjTraceOn first, so that nothing of the object is read while the id is off.
#pragma once

#include <cstdint>

#include "zrlib/core/kernel/KerTimer.h"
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

// Object monitors: a watchdog per transaction, dialog and SIP-Ps connection that reports an object
// living unusually long to the database (DB_OBJ_MON_CREATE with its type, the clock at its start
// and its address). Transactions after 15 minutes, dialogs (restarted by every message they get)
// and connections after 2 hours.
struct SipObjMon {
  KerMessTimer* Timer = nullptr;
  KER_T_HANDLE To = 0;
  int32_t Type = SIP_STACK_E_OBJECT_MON_TYPE_TRANS;
  SIP_STACK_S_OBJ_MON_ADDR Addr{0, 0, -1};
  uint64_t Created = 0;
  uint32_t PeriodMs = 0;
};
uint32_t SipObjMonPeriod(int32_t type);  // 900000 for TRANS, 7200000 for DLG and PSCON
// Starts the monitor of the object at addr, reporting to the handle to (nothing without one). A
// period of 0 takes the type's own.
void SipObjMonStart(SipObjMon* mon, int32_t type, KER_T_HANDLE to, const SIP_STACK_S_OBJ_MON_ADDR& addr,
                    uint32_t periodMs = 0);
void SipObjMonStop(SipObjMon* mon);
void SipObjMonRestart(SipObjMon* mon);
void SipObjMonSetCr(SipObjMon* mon, int32_t cr);
