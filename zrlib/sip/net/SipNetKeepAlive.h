// SipNetKeepAlive: the keep-alive of one user on one SIP link ("SIP-Net-KeepAlive.<link>").
//
// A dialog asks its link for keep-alive with its user's settings (LINK_KEEP_ALIVE_REQ, Mode and Tout
// in seconds). In Mode OPTION the object sends an OPTIONS to the link's peer every Tout seconds
// (30 at least, 4,000,000 at most) through a session of its own and reports each result
// (LINK_KEEP_ALIVE_STATUS with the status, a local time-out included) to the object that asked for
// reports (LINK_KEEP_ALIVE_REPORT_REQ); in the other modes it sends nothing (the link answers the
// peer's CRLF pings itself). A change of the settings (a later request or the user's DB answer)
// arms the timer afresh, or runs a cycle at once while it was running.
//
// The logic runs on a SipNetKeepAliveIo, so it is tested without links; SipNetKeepAliveObjCreate
// (SipNetKeepAliveObj.h) makes the scheduled object of a link. Every message is the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/net/SipNetTypes.h"

enum SipNetKeepAliveState : int32_t {
  SIP_NET_KA_DESTROYED = -1,
  SIP_NET_KA_IDLE = 0,
  SIP_NET_KA_WAIT_TIMER = 1,
  SIP_NET_KA_WAIT_SESSION = 2,
  SIP_NET_KA_WAIT_RESPONSE = 3,
  SIP_NET_KA_CLOSING = 4,
};

// Keep-alive modes as the users' settings name them.
inline constexpr int32_t kSipNetKeepAliveOption = 2;

struct SipNetKeepAlive;

struct SipNetKeepAliveIo {
  virtual ~SipNetKeepAliveIo() = default;
  virtual void TimerStart(SipNetKeepAlive* k, uint64_t ms) = 0;
  virtual void TimerStop(SipNetKeepAlive* k) = 0;
  // SESSION_CREATE_REQ to the port; its SESSION_CREATE_CONF comes back from the new dialog.
  virtual void ToPort(SipNetKeepAlive* k, KerMess* m) = 0;
  // To a dialog (SEND_REQUEST, SESSION_DESTROY_REQ).
  virtual void ToDlg(SipNetKeepAlive* k, KER_T_HANDLE dlg, KerMess* m) = 0;
  // LINK_KEEP_ALIVE_STATUS to the subscriber, sent as from the link.
  virtual void ToSubscriber(SipNetKeepAlive* k, KER_T_HANDLE subscriber, KerMess* m) = 0;
  // The object is done: it may go (after SipNetKeepAliveFree).
  virtual void Closed(SipNetKeepAlive* k) = 0;
};

struct SipNetKeepAlive {
  SipNetKeepAliveIo* Io = nullptr;
  int32_t VirtAddr = 0;
  SIP_STACK_S_USER_ID User{-1, -1};
  SIP_STACK_S_KEEP_ALIVE Settings{-1, 0};
  bool HasSettings = false;
  int32_t State = SIP_NET_KA_IDLE;
  int32_t SecureMode = -1;
  std::string UserName;
  NET_S_TCPUDP_ADDR Peer{};
  int32_t Transport = 0;
  SIP_STACK_S_SESSION_ID Session{0};
  KER_T_HANDLE Dlg = 0;
  KER_T_HANDLE Subscriber = 0;
};

// The timer's period for the settings, 0 when nothing is armed.
uint64_t SipNetKeepAliveTimerMs(SIP_STACK_S_KEEP_ALIVE ka);
void SipNetKeepAliveMessage(SipNetKeepAlive* k, KerMess* m);
// Releases what the object holds (its session); state DESTROYED.
void SipNetKeepAliveFree(SipNetKeepAlive* k);

// The port's keep-alive objects by user Id, so that a user's changed settings (DB_NETITF_GET_USER_CONF)
// reach every link that keeps that user alive.
struct SipNetKeepAliveUsers {
  std::mutex Mu;  // guards ByUser
  std::map<int32_t, std::vector<KER_T_HANDLE>> ByUser;
};
void SipNetKeepAliveUsersAdd(SipNetKeepAliveUsers* r, SIP_STACK_S_USER_ID user, KER_T_HANDLE ka);
// The user's entry goes with its last object.
void SipNetKeepAliveUsersRemove(SipNetKeepAliveUsers* r, SIP_STACK_S_USER_ID user, KER_T_HANDLE ka);
bool SipNetKeepAliveUsersHas(SipNetKeepAliveUsers* r, SIP_STACK_S_USER_ID user);
// The objects of the user of m's IE_SIP_STACK_USER_ID (none without one), for a copy each.
std::vector<KER_T_HANDLE> SipNetKeepAliveUsersOf(SipNetKeepAliveUsers* r, KerMess* m);
