// SipNetThread: the kernel thread "SIP-Net" that carries the SIP stack's network side. It keeps
// the list of its ports by virtual address, routes what arrives for a port, and answers a session
// request for an address that has no port itself: SESSION_CREATE_CONF with status 503
// (SERVICE_UNAVAILABLE) and the request's session reference.
//
//   SipNetThreadInit init{};      // the ports to open at start, the RM and session-owner handles
//   KerThreadDesc d;
//   SipNetThreadRegister(&d, &init);
//   KER_T_HANDLE h = KerThreadCreate(&d);
#pragma once

#include <vector>

#include "zrlib/sip/net/SipNetLink.h"

struct SipNetThreadInit {
  KER_T_HANDLE Rm = 0;
  KER_T_HANDLE Owner = 0;  // the SIP_PS session handler of every port
  std::vector<SipNetPortSettings> Ports;
};

struct SipNetCtx {
  struct PortEntry {
    int32_t VirtAddr;
    SipNetNetPort* Port;
  };
  std::vector<PortEntry> Ports;  // searched by virtual address; touched by the thread only
  const SipNetThreadInit* Init;
};

// Fills the thread descriptor ("SIP-Net"); init (null: no ports) must outlive the thread.
void SipNetThreadRegister(KerThreadDesc* desc, const SipNetThreadInit* init);
SipNetNetPort* SipNetPortFind(SipNetCtx* ctx, int32_t virtAddr);
// The port of an address of the thread's context (read by other threads after start).
SipNetNetPort* SipNetThreadPort(KER_T_HANDLE thread, int32_t virtAddr);
