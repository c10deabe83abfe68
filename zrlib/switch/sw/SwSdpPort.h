// The SDP port class: what the switch's database side reports about a port of type SDP (5) — its
// RTP settings, its local interfaces with their UDP ranges and a FIFO pool of free RTP port pairs
// per interface, the RTP profiles its channels offer (one SDP session each), the SRTP suites it
// allows — and the answer to GET_CHANNEL_OPTIONS_REQ, given once the port's data was refreshed.
//
// A pool of n pairs (n = (to - from + 1) / 2) hands out pair indexes 1 .. n-1 first and pair 0 last;
// a freed pair goes to the end. Pair i stands for the ports from + 2i and from + 2i + 1. Entries are
// 1, 2 or 3 bytes wide, by n.
#pragma once

#include <cstdint>
#include <vector>

#include "zrlib/net/net/NetPvdState.h"
#include "zrlib/sip/sdp/SdpSession.h"
#include "zrlib/switch/sw/SwPort.h"

struct SwSdpPool {
  uint32_t Pairs = 0, Free = 0;
  uint32_t Width = 0;  // bytes per entry
  uint32_t Head = 0, Tail = 0;
  std::vector<uint8_t> Entries;
  std::vector<bool> IsFree;  // by pair: a pair is queued at most once, however often it is freed
};

struct SwSdpInterface {
  SwPort* Port;
  SW2_S_SDP_PORT_ITF_INFO Info;
  SwSdpPool Pool;
  int32_t PoolFrom, PoolTo;  // the effective range the pool was built for
  uint32_t PoolGeneration, Generation;
};

struct SwRtpProfile {
  SdpView View;
  int32_t Id;
  uint32_t Users;
  int32_t TelephoneEventPt;  // -1 when the audio has none
  KerMess* Mess;             // one reference
};

struct SwSdpPortData;

// The class (SDP channels are chosen for every allocation once they exist).
const SwPortClass* SwSdpPortClass();
SwSdpPortData* SwSdpPortOf(SwPort* port);

uint32_t SwSdpPortGeneration(SwSdpPortData* d);
const SW2_S_SDP_PORT_INFO* SwSdpPortSettings(SwSdpPortData* d);
const SW2_S_SDP_PORT_CRYPTO_INFO* SwSdpPortSuites(SwSdpPortData* d);
// The interfaces in key (address) order.
std::vector<SwSdpInterface*> SwSdpPortInterfaces(SwSdpPortData* d);
SwSdpInterface* SwSdpPortInterfaceFind(SwSdpPortData* d, const NET_S_IP_ADDR* addr);
const NetPvdBindAddrSet* SwSdpPortBindAddrs(SwSdpPortData* d);
// The profiles in id order.
std::vector<SwRtpProfile*> SwSdpPortProfiles(SwSdpPortData* d);
// The profile with that id, else the one with the nearest lower id, else the lowest; null when none.
SwRtpProfile* SwMptProfileFind(SwSdpPortData* d, int32_t id);

// The update of the port (PORT_REGISTER_REQ or PORT_UPDATE_REQ).
void SwSdpPortUpdate(SwPort* port, KerMess* m);
// Keeps the options answer and asks the database side for the port; the answer goes once the
// update comes, or after SW_SDP_OPTIONS_WAIT_MS with what the port has.
void SwSdpPortOptions(SwPort* port, KerMess* answer, KER_T_HANDLE dest);
// The wait for an update ended (the timer's message): the pending answer goes with what the port has.
void SwSdpPortOptionsTimeout(SwContext* c, KerMess* m);
enum : uint32_t { SW_SDP_OPTIONS_WAIT_MS = 2000 };

// ---- the pool ----
void SwSdpPoolBuild(SwSdpPool* p, int32_t from, int32_t to);
// The next free pair index, or -1 when none is free.
int32_t SwSdpPoolAlloc(SwSdpPool* p);
// A pair out of range or already free is ignored (and logged): a second release of the same pair
// must not queue it twice, or two calls would get the same RTP ports.
void SwSdpPoolFree(SwSdpPool* p, int32_t pair);
// The effective range of an interface info: a start of 0 (or below) taken as 1, an end above 65535
// as 65535, an end not above the start as start + 1.
void SwSdpItfRange(const SW2_S_SDP_PORT_ITF_INFO* info, int32_t* from, int32_t* to);
