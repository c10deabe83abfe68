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

// The thread's client ports; without init block (the server) it binds all four and takes its
// ports from the SIP Stack DB service: DB_MODULE_LOGIN once every peer is ready, then per assigned
// port DB_PORT_GET_CONFIG, and each DB_STACK_CONFIG_IND opens or reconfigures the port.
enum { SIP_NET_PORT_DNS, SIP_NET_PORT_DB, SIP_NET_PORT_PS, SIP_NET_PORT_RM, SIP_NET_PORT_COUNT };

struct SipNetCtx {
  struct PortEntry {
    int32_t VirtAddr;
    SipNetNetPort* Port;
  };
  std::vector<PortEntry> Ports;  // searched by virtual address; touched by the thread only
  const SipNetThreadInit* Init;
  bool FromDb = false;    // no init block: the ports come from the database
  bool LoggedIn = false;  // DB_MODULE_LOGIN sent
  // CTI subscribers (CTI messages subscribe and unsubscribe their sender): each new one gets every
  // port's registrations (CTI_SUBSCRIBE_REQ to the ports), all of them every later change.
  KerSubscribers* Cti = nullptr;
};

// The settings of a port from the SIP Stack DB service's configuration (IE_SIP_STACK_CFG); 0 when it
// has no network part (a port without SIP_STACK_CFG row). The handles are left to the caller.
int SipNetSettingsFromConfig(void* cfg, int32_t virtAddr, SipNetPortSettings* settings);

// Fills the thread descriptor ("SIP-Net"); init (null: no ports) must outlive the thread.
void SipNetThreadRegister(KerThreadDesc* desc, const SipNetThreadInit* init);
SipNetNetPort* SipNetPortFind(SipNetCtx* ctx, int32_t virtAddr);
// The port of an address of the thread's context (read by other threads after start).
SipNetNetPort* SipNetThreadPort(KER_T_HANDLE thread, int32_t virtAddr);
