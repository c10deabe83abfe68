// SipNetAcc: the accounts of a SIP port, identities at outside servers (users of type ACCOUNT).
// The port's account list (SipNetAccList) answers dialogs' look-ups of an account's proxy,
// keep-alive, security user and secure mode; each account runs an account object
// ("SIP-Net-Acc") that registers it at its registrar, refreshes before expiry, retries after
// failures without end and unregisters when the account changes or goes.
//
// The account object's logic runs on SipNetAccIo (the scheduled object is one Io, tests another).
//
//   SipNetAcc* a = SipNetAccCreate(&io, accountId, virtAddr);
//   SipNetAccMessage(a, m);   // DB_ACCOUNT_GET_CONF, ACCOUNT_TIMER, SESSION_CREATE_CONF, RECV_RESPONSE ...
#pragma once

#include <cstdint>
#include <list>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zrlib/core/kernel/Ker.h"
#include "zrlib/sip/db/SipDbTypes.h"  // the DB service's account fields (types only)
#include "zrlib/sip/net/SipNetDlgState.h"
#include "zrlib/sip/net/SipNetTypes.h"

// A server of an account (IE_SIP_STACK_PROXY_SRV or IE_SIP_STACK_REGISTRAR_SRV).
struct SipNetSrvAddr {
  std::string Host;
  SIP_STACK_S_SRV_PARAMS Params{0, 0, 0, 0};
  int32_t Scheme = -1, Transport = -1;
  bool Empty() const { return Host.empty(); }
};
void SipNetSrvAddrRead(SipNetSrvAddr* out, void* container);
// The server as a request URI (field id: SIP_IE_MSG_URI or IE_SIP_STACK_REQUEST_URI) under the
// account's secure mode: SIPS always over TLS (sip: over TLS when the server has no SIPS); another
// scheme is sip:, over TLS under the TLS mode, else the server's transport (UDP when unset); the
// transport's port of the server, and none at all for port 0. False when there is no URI.
bool SipNetSrvAddrUri(const SipNetSrvAddr& srv, int32_t secureMode, const std::string& user, KerMess** m,
                      int32_t fieldId);

struct SipNetAccEntry {
  uint32_t Id = 0;
  KER_T_HANDLE Obj = 0;
  int Pending = 0;  // DB_ACCOUNT_CHANGED passed to the object, not yet taken over
  std::shared_mutex Mu;
  std::string UserName;
  SipNetSrvAddr Proxy;
  int32_t SecureMode = -1, SecUserId = -1;
  SIP_STACK_S_KEEP_ALIVE KeepAlive{0, 0};
};

struct SipNetAccList {
  int State = -1;  // -1 not set up, 0 idle, 1 active (accounts loaded), 2 flushing
  std::shared_mutex Mu;
  std::unordered_map<uint32_t, SipNetAccEntry*> ById{32};
  std::unordered_map<KER_T_HANDLE, SipNetAccEntry*> ByObj{32};
  std::unordered_map<std::string, SipNetAccEntry*> ByName{32};
  std::list<SipNetAccEntry*> All;
  ~SipNetAccList();
};

void SipNetAccListInit(SipNetAccList* l);
// The entry of an account, made (with obj) when there is none; its pending changes +1.
SipNetAccEntry* SipNetAccListChanged(SipNetAccList* l, uint32_t id, KER_T_HANDLE obj, bool* created);
// What the removal of an account object's entry leaves the port to do.
struct SipNetAccRemoved {
  bool Found = false;
  uint32_t Id = 0;
  bool Recreate = false;   // changes were still pending on an active list: the account is made again
  bool FlushDone = false;  // the last entry of a flush: the port's stop goes on (state 0 again)
};
// The account object is gone (or never ran): its entry leaves the list.
SipNetAccRemoved SipNetAccListRemove(SipNetAccList* l, KER_T_HANDLE obj);
// The port stops: state 2; entries whose object is gone, or every entry when forced (the port's
// error), leave at once. *flush gets the objects still to be asked (ACCOUNT_FLUSH_REQ), *ended
// those whose entries a forced flush removed (they end without unregistering). 1 while entries
// remain (each leaves through SipNetAccListRemove), else 0 and the list is idle again.
int SipNetAccListFlush(SipNetAccList* l, bool force, std::vector<std::pair<KER_T_HANDLE, uint32_t>>* flush,
                       std::vector<KER_T_HANDLE>* ended);
// What the account object applied: name (entering the name index), proxy, security user, mode, keep-alive.
void SipNetAccListSet(SipNetAccList* l, uint32_t id, const std::string& userName, const SipNetSrvAddr& proxy,
                      int32_t secUser, int32_t secureMode, SIP_STACK_S_KEEP_ALIVE keepAlive);
bool SipNetAccProxyUri(SipNetAccList* l, uint32_t id, KerMess** m, int32_t fieldId);
bool SipNetAccKeepAlive(SipNetAccList* l, uint32_t id, SIP_STACK_S_KEEP_ALIVE* out);
// Whether an address is the proxy of one of the accounts (its host as an address): attack detection
// never counts such a source, as a spoofed source address must not get the port's proxy blocked.
bool SipNetAccListIsProxy(SipNetAccList* l, const NET_S_IP_ADDR& addr);
int32_t SipNetAccSecUser(SipNetAccList* l, uint32_t id);
bool SipNetAccSecureMode(SipNetAccList* l, uint32_t id, int32_t* out);
bool SipNetAccByUserName(SipNetAccList* l, const std::string& name, SIP_STACK_S_USER_ID* user,
                         int32_t* secureMode);

struct SipNetAcc;

struct SipNetAccIo {
  virtual ~SipNetAccIo() = default;
  virtual void ToDb(SipNetAcc* a, KerMess* m) = 0;         // DB_ACCOUNT_GET_REQ, DB_ACCOUNT_STATE, _OPT_STATE
  virtual void ToPort(SipNetAcc* a, KerMess* m) = 0;       // SESSION_CREATE_REQ
  virtual void ToDlg(SipNetAcc* a, KerMess* m) = 0;        // SEND_REQUEST, SESSION_DESTROY_REQ
  virtual void TimerStart(SipNetAcc* a, uint32_t ms) = 0;  // ACCOUNT_TIMER, one-shot
  virtual void TimerStop(SipNetAcc* a) = 0;
  virtual void Applied(SipNetAcc*) {}  // the list entry takes the account's data
  // The account's OPTIONS keep-alive object (SipNetAccOpt.h): made when a configuration with
  // keep-alive mode OPTION is applied, closed at every reset.
  virtual void OptStart(SipNetAcc*) {}
  virtual void OptClose(SipNetAcc*) {}
  virtual void Close(SipNetAcc* a) = 0;
};

struct SipNetAcc {
  SipNetAccIo* Io = nullptr;
  int32_t VirtAddr = 0;
  int32_t State = -1;  // SIP_STACK_NETITF_E_ACCOUNT_STATE
  int32_t Id = 0;
  SipNetIeCopy Pending;  // an IE_SIP_STACK_ACCOUNT that came during a registration step
  bool HasPending = false, PendingRemove = false;
  std::string UserName;
  int32_t SecUserId = -1, SecureMode = -1;
  SIP_STACK_S_KEEP_ALIVE KeepAlive{0, 0};
  SipNetSrvAddr Proxy, Registrar;
  SIP_STACK_S_REGISTRATION Registration{0, 0, 0};
  SIP_STACK_S_SESSION_ID Session{0};
  KER_T_HANDLE Dlg = 0;
  int32_t LastStatus = -1;
  uint32_t TimerMs = 0;  // what the timer was last started with
};

SipNetAcc* SipNetAccCreate(SipNetAccIo* io, int32_t id, int32_t virtAddr);
void SipNetAccMessage(SipNetAcc* a, KerMess* m);
// The port went from under the account (a forced flush): it ends without unregistering.
void SipNetAccPortGone(SipNetAcc* a);
void SipNetAccFree(SipNetAcc* a);
// DB_ACCOUNT_OPT_STATE of an account, with the status when given (the state counter added).
KerMess* SipNetAccOptStateNew(int32_t virtAddr, int32_t accountId, const int32_t* status);
