// SipNetAccOpt: the OPTIONS keep-alive of an account whose keep-alive mode is OPTION
// ("SIP-Net-Acc-Opt", owned by the account object).
//
// It sends one OPTIONS to the account's proxy in a session of its own; a 200 reports OK as the
// account's keep-alive status and the object attaches to the link that answered and subscribes to
// that link's keep-alive reports (LINK_KEEP_ALIVE_REPORT_REQ), which it passes on as the account's
// status from then on. Any failure (another status, the session or the link gone) is reported and
// the object starts again after 5 s, without end. Closing while a session is being made waits for
// its answer, so that the session is released rather than left behind.
//
// The logic runs on a SipNetAccOptIo (tests record it; the account's scheduled object hosts it).
//
//   SipNetAccOpt* o = SipNetAccOptCreate(&io, virtAddr, id, name, mode, proxy, ka);   // starts at once
//   SipNetAccOptMessage(o, m);   // SESSION_CREATE_CONF, RECV_RESPONSE, link events, ACCOUNT_OPT_TIMER
//   if (SipNetAccOptClose(o)) SipNetAccOptFree(o);   // else freed when Io::Closed comes
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/net/SipNetAcc.h"
#include "zrlib/sip/net/SipNetTypes.h"

inline constexpr uint32_t kSipNetAccOptRetryMs = 5000;

struct SipNetAccOpt;

struct SipNetAccOptIo {
  virtual ~SipNetAccOptIo() = default;
  // SESSION_CREATE_REQ to the port; its SESSION_CREATE_CONF comes back from the new dialog.
  virtual void ToPort(SipNetAccOpt* o, KerMess* m) = 0;
  virtual void ToDlg(SipNetAccOpt* o, KER_T_HANDLE dlg, KerMess* m) = 0;  // SEND_REQUEST, SESSION_DESTROY_REQ
  // Asks the SIP link to take this object as a watcher; false when there is no such link. The link
  // answers with its attachment (SIP_NET_PRIVATE_LINK_ATTACHED) and says when it goes
  // (SIP_NET_PRIVATE_LINK_FAILED).
  virtual bool Attach(SipNetAccOpt* o, KER_T_HANDLE link) = 0;
  virtual void ToLink(SipNetAccOpt* o, KER_T_HANDLE link, KerMess* m) = 0;  // LINK_KEEP_ALIVE_REPORT_REQ
  // DB_ACCOUNT_OPT_STATE of the account with the status.
  virtual void ReportOpt(SipNetAccOpt* o, int32_t status) = 0;
  virtual void TimerStart(SipNetAccOpt* o, uint32_t ms) = 0;  // ACCOUNT_OPT_TIMER, one-shot
  // The object asked to close is done with its session: it may be freed.
  virtual void Closed(SipNetAccOpt* o) = 0;
};

struct SipNetAccOpt {
  SipNetAccOptIo* Io = nullptr;
  int32_t VirtAddr = 0;
  int32_t State = -1;  // SIP_STACK_NETITF_E_ACCOUNT_OPT_STATE
  SIP_STACK_S_USER_ID User{-1, SIP_STACK_E_USER_TYPE_ACCOUNT};
  std::string UserName;
  int32_t SecureMode = -1;
  SipNetSrvAddr Proxy;
  SIP_STACK_S_KEEP_ALIVE KeepAlive{0, 0};  // the account's, which the session's dialog asks its link for
  SIP_STACK_S_SESSION_ID Session{0};
  KER_T_HANDLE Dlg = 0;
  KER_T_HANDLE Link = 0;  // the SIP link watched (WAIT_LINK, ACTIVE)
};

SipNetAccOpt* SipNetAccOptCreate(SipNetAccOptIo* io, int32_t virtAddr, int32_t accountId,
                                 const std::string& userName, int32_t secureMode, const SipNetSrvAddr& proxy,
                                 SIP_STACK_S_KEEP_ALIVE keepAlive);
void SipNetAccOptMessage(SipNetAccOpt* o, KerMess* m);
// State TERMINATED. True when the object may be freed now; false while it waits for the answer to
// its session request (Io::Closed follows that answer).
bool SipNetAccOptClose(SipNetAccOpt* o);
// Releases a remaining session; state -1.
void SipNetAccOptFree(SipNetAccOpt* o);
