// Object trace records of SIP-Net's ports, links and transactions, and the object monitors.
#include "zrlib/sip/net/SipNetObjTrace.h"

#include <algorithm>
#include <cstring>

#include "zrlib/core/clock/KerClock.h"
#include "zrlib/core/trace/KerTrace.h"

namespace {

// Writes trace records about network objects and runs watchdogs on their age. The create, destroy,
// state, attach and detach calls wrap their data as the detail of one action for Write, which does
// nothing while the trace id is off. The monitors keep their state in the caller's SipObjMon:
// SipObjMonStart fills it, and MonArm builds the report message and the timer that posts it.
// SipObjMonStop must run before a SipObjMon goes away, as the struct has no destructor to release
// the timer.
void Write(const SipObjTraceSubject& who, int32_t action, const void* detail, uint32_t length) {
  if (!KerTraceIsOn(SIP_STACK_TRACE_ID_SIP_STACK_NETITF_OBJECT)) return;
  SIP_STACK_NETITF_OBJECT_CONTENTS rec{};
  rec.VirtAddr = who.VirtAddr;
  rec.Handle = who.Handle;
  rec.TraceAddr = who.TraceAddr;
  rec.ObjType = who.ObjType;
  rec.ActionType = action;
  // A longer detail is cut to the size of Action; after a shorter one the rest stays zero from the
  // initializer.
  if (detail) memcpy(rec.Action, detail, std::min<size_t>(length, sizeof rec.Action));
  KerTraceWriteData(SIP_STACK_TRACE_ID_SIP_STACK_NETITF_OBJECT, &rec, sizeof rec);
}

}  // namespace

bool SipObjTraceOn() {
  return KerTraceIsOn(SIP_STACK_TRACE_ID_SIP_STACK_NETITF_OBJECT) != 0;
}

void SipObjTraceCreate(const SipObjTraceSubject& who, const void* identity, uint32_t length) {
  Write(who, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_CREATE, identity, length);
}

void SipObjTraceDestroy(const SipObjTraceSubject& who, const void* identity, uint32_t length) {
  Write(who, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DESTROY, identity, length);
}

void SipObjTraceState(const SipObjTraceSubject& who, int32_t oldState, int32_t newState) {
  SIP_STACK_NETITF_S_TRACE_OBJ_STATE s{oldState, newState};
  Write(who, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_STATE, &s, sizeof s);
}

void SipObjTraceAttach(const SipObjTraceSubject& who, int32_t peerType, uint32_t peerHandle) {
  SIP_STACK_NETITF_S_TRACE_OBJ_PEER p{peerType, peerHandle};
  Write(who, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_ATTACH, &p, sizeof p);
}

void SipObjTraceDetach(const SipObjTraceSubject& who, int32_t peerType, uint32_t peerHandle) {
  SIP_STACK_NETITF_S_TRACE_OBJ_PEER p{peerType, peerHandle};
  Write(who, SIP_STACK_NETITF_E_TRACE_OBJ_ACTION_DETACH, &p, sizeof p);
}

SIP_STACK_NETITF_S_TRACE_OBJ_TRANS_ID SipObjTraceTransId(int32_t type, int32_t method, const char* branch,
                                                         uint32_t branchLength) {
  SIP_STACK_NETITF_S_TRACE_OBJ_TRANS_ID id{};
  id.Type = type;
  id.Method = method;
  // At most 31 characters are copied into the zeroed field, so its last byte remains the
  // terminator: a branch of 40 characters keeps its first 31.
  memcpy(id.Branch, branch, std::min<size_t>(branchLength, sizeof id.Branch - 1));
  return id;
}

// ---- object monitors ----

namespace {

// Replaces any earlier timer, and without a receiver in To leaves the monitor unarmed. Type,
// Created and Addr are written into the message now, not when the timer fires, so a later change
// to them needs a new call.
void MonArm(SipObjMon* mon) {
  KerMessTimerDestroy(mon->Timer);
  mon->Timer = nullptr;
  if (!mon->To) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_OBJ_MON_CREATE, 64);
  KerMessAddIe(&m, &mon->Type, IE_SIP_STACK_OBJ_MON_TYPE, 4);
  KerMessAddIe(&m, &mon->Created, IE_SIP_STACK_OBJ_MON_CREATE_TIME, 8);
  KerMessAddIe(&m, &mon->Addr, IE_SIP_STACK_OBJ_MON_ADDR, sizeof mon->Addr);
  KerMessTimerSpec spec{};
  spec.PeriodMs = mon->PeriodMs;
  spec.Flags = KER_MESS_TIMER_POST;
  spec.Owner = mon->To;
  spec.Message = m;
  mon->Timer = KerMessTimerCreate(&spec);
  if (mon->Timer) KerMessTimerStart(mon->Timer);
}

}  // namespace

uint32_t SipObjMonPeriod(int32_t type) {
  return type == SIP_STACK_E_OBJECT_MON_TYPE_TRANS ? 900000u : 7200000u;
}

void SipObjMonStart(SipObjMon* mon, int32_t type, KER_T_HANDLE to, const SIP_STACK_S_OBJ_MON_ADDR& addr,
                    uint32_t periodMs) {
  mon->Type = type;
  mon->To = to;
  mon->Addr = addr;
  KER_T_TIME_STAMP now = 0;
  KerClockNow(&now);
  mon->Created = now;
  mon->PeriodMs = periodMs ? periodMs : SipObjMonPeriod(type);
  MonArm(mon);
}

void SipObjMonStop(SipObjMon* mon) {
  KerMessTimerDestroy(mon->Timer);
  mon->Timer = nullptr;
}

// The period begins anew with the same message, so a report still gives the time of SipObjMonStart
// and not of the last restart.
void SipObjMonRestart(SipObjMon* mon) {
  if (mon->Timer) KerMessTimerRestart(mon->Timer);
}

// An armed monitor is built again to get the new address into its message, which also restarts its
// full period. A stopped one only stores the value.
void SipObjMonSetCr(SipObjMon* mon, int32_t cr) {
  mon->Addr.CR = cr;
  if (mon->Timer) MonArm(mon);
}
