// SipNetRgS: the registrar binding of one AOR user of a SIP port ("SIP-Net-RgS"). It owns the
// user's REGISTER dialog, checks each REGISTER, applies the port's expiry limits, stores the
// registration through the SIP Stack DB service and answers once every store is confirmed, expires
// the registration, and decides what a lost link leaves of it.
//
// The binding's logic runs on SipNetRgSIo, through which it reaches the DB, its dialog, its timers,
// the port's user table and statistics; the scheduled object of the SIP-Net thread is one such Io
// (SipNetRegObj.h), the tests another.
//
//   SipNetRgS* rg = SipNetRgSCreate(&io, &settings, sessionCreateInd, nullptr);  // null: no binding
//   SipNetRgSMessage(rg, m);   // RECV_REQUEST, DB_REGISTRAR_SET_USER_CONF, REG_SRV_TIMER, ...
//   SipNetRgSFree(rg);
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/db/SipDbTypes.h"  // the DB service's fields a registration carries (types only)
#include "zrlib/sip/net/SipNetDlgState.h"
#include "zrlib/sip/net/SipNetTypes.h"
#include "zrlib/sip/net/SipNetUserTable.h"

struct SipNetRgS;

struct SipNetRgSIo {
  virtual ~SipNetRgSIo() = default;
  virtual void ToDb(SipNetRgS* rg, KerMess* m) = 0;  // DB_REGISTRAR_SET_USER_REQ
  virtual void ToDlg(SipNetRgS* rg,
                     KerMess* m) = 0;  // SEND_RESPONSE, SESSION_CREATE_RESP, SESSION_DESTROY_REQ
  virtual void ToLink(SipNetRgS* rg, uint32_t link, KerMess* m) = 0;  // LINK_TERMINATE_REQ
  virtual void TimerStart(SipNetRgS* rg, uint32_t ms) = 0;            // REG_SRV_TIMER, one-shot
  virtual void TimerStop(SipNetRgS* rg) = 0;
  // The guard of outstanding DB requests (SipNetRgSGuardExpired when it fires).
  virtual void GuardStart(SipNetRgS* rg, uint32_t ms) = 0;
  virtual void GuardStop(SipNetRgS* rg) = 0;
  // A kernel link to the registration's SIP link (0: the one there is breaks).
  virtual void LinkBind(SipNetRgS* rg, uint32_t link) = 0;
  virtual void Close(SipNetRgS* rg) = 0;  // the binding goes once its turn ends
  virtual uint64_t Now() = 0;             // 100-ns units since 1601
  // CTI: the binding's state changed (to every CTI subscriber), and a new subscriber asks for the
  // state of a registered binding (REGISTERED to that handle only).
  virtual void Cti(SipNetRgS*, int32_t /*SIP_STACK_E_REG_STATE*/) {}
  virtual void CtiTo(SipNetRgS*, uint32_t /*subscriber*/) {}
  // Registration statistics: a request, and a binding counted (+1) or left (-1) under a transport.
  virtual void CountRequest(SipNetRgS*) {}
  virtual void Count(SipNetRgS*, int32_t /*transport*/, int /*delta*/) {}
  virtual SipNetUserTable* Users(SipNetRgS*) { return nullptr; }
  virtual void StateChanged(SipNetRgS*, int32_t /*old*/, int32_t /*now*/) {}  // traced
};

struct SipNetRgSSettings {
  int32_t VirtAddr = 0;
  uint32_t MaxExpiry = 3600, MinExpiry = 30;  // seconds
  uint32_t TcpPersistent = 0, TlsPersistent = 0;
  uint32_t DbGuardMs = 10000;  // a DB request not confirmed by then is answered 500
};

struct SipNetRgS {
  SipNetRgSIo* Io = nullptr;
  SipNetRgSSettings Cfg;
  KER_T_HANDLE Handle = 0;
  int32_t State = -1;  // SIP_STACK_NETITF_E_REG_SRV_STATE
  SIP_STACK_S_SESSION_ID Session{0};
  KER_T_HANDLE Dlg = 0;              // the session's peer, 0 none
  SIP_STACK_S_TRACE_ADDR Request{};  // the REGISTER being answered (its link and transaction)
  KER_T_HANDLE RequestLink = 0;
  SipNetIeCopy Contact;    // SIP_IE_MSG_URI; none: not registered
  SipNetIeCopy UserAgent;  // User-Agent, else Server, as received
  std::string UserAgentText;
  int32_t TermType = -1, TermTypeSent = -2, AppUaType = 0;
  std::string CallId;
  SIP_STACK_S_LINK_ID Link{0, 0, -1};
  NET_S_TCPUDP_ADDR Peer{};
  SIP_STACK_S_USER_ID User{-1, -1};
  std::string UserName;
  int32_t SecureMode = 0;
  SIP_STACK_S_KEEP_ALIVE KeepAlive{-1, 0};
  int32_t SecUserId = -1;
  bool HasPersistent = false;
  SIP_STACK_S_REG_PERSISTENT Persistent{-1, -1};
  uint64_t ExpiryAt = 0;  // 100-ns units
  uint32_t ExpiryMs = 0;
  int32_t LastResult = 0;  // SIP_E_MSG_STATUS
  int Outstanding = 0;
  int32_t CtiState = SIP_STACK_E_REG_STATE_UNREGISTERED;
  bool Registered = false;
  bool Counted = false;
  int32_t CountedTransport = -1;
  std::string Domain;
  uint8_t Mac[6] = {};
  bool HasMac = false;
  bool Closing = false;
};

// The expiry a REGISTER asks for: the Contact's expires, else the Expires header, else -1.
int32_t SipNetRgSRequestExpiry(KerMess* m);
// The checks of a REGISTER: OK (expiry set; 0 removes), BAD_REQUEST, UNSUPPORTED_URI_SCHEME or
// INTERVAL_TOO_BRIEF.
int32_t SipNetRgSValidate(const SipNetRgSSettings* cfg, int32_t secureMode, KerMess* req, int32_t* expiry);
// The MAC address of a REGISTER's terminal: only for a terminal type that says so (MacFromUrn above
// 0), the node field (last 6 bytes) of the first Contact's "+sip.instance" UUID. False without.
// CTI_REGISTRATION (52) of the binding: IE_PS_VIRT_ADDR, CTI_IE_NODE_ID (once the node is known),
// CTI_IE_TIMESTAMP (strictly rising over the process) and IE_SIP_STACK_CTI_REGISTRATION {user Id,
// state, user name and user agent cut to 254 bytes}.
KerMess* SipNetCtiRegMess(const SipNetRgS* rg, int32_t state);
bool SipNetRgSMacFromInstance(KerMess* req, const SIP_STACK_S_TERM_TYPE_PARS& pars, uint8_t out[6]);
// From a SESSION_CREATE_IND (record null; a binding only for an expiry above 0) or from a stored
// record (IE_SIP_STACK_REG_RECORD); null for a user not of type AOR.
SipNetRgS* SipNetRgSCreate(SipNetRgSIo* io, const SipNetRgSSettings* cfg, KerMess* m, void* record);
// One message for the binding (the caller keeps its reference).
void SipNetRgSMessage(SipNetRgS* rg, KerMess* m);
// The registration's SIP link went away.
void SipNetRgSLinkLost(SipNetRgS* rg);
// The DB did not confirm in time: the REGISTER gets 500 and the binding is IDLE again.
void SipNetRgSGuardExpired(SipNetRgS* rg);
// The binding's side for the user table.
SipNetUserBinding SipNetRgSBinding(const SipNetRgS* rg);
// Last reference: statistics, CTI, the session's end.
void SipNetRgSFree(SipNetRgS* rg);
// Seconds to the expiry instant, rounded up, at least 1.
uint32_t SipNetRgSRemaining(const SipNetRgS* rg, uint64_t now);
