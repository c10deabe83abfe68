// SipNetDlgState: the fields of one SIP-Net dialog ("SIP-Net-Dlg"), the object that joins a session
// owner, a link to the peer and the dialog's transactions, and the interface through which the
// dialog reaches them (SipNetDlgIo).
//
// Every field is touched by the dialog's own handler only (it is never entered twice at a time);
// the transaction records below are the dialog's view of its transactions, which run in their link.
// The dialog never writes SIP text: it builds messages in the parsed field form (SipNetMessBuild.h)
// and hands them on through its SipNetDlgIo. SipNetDlgOut.h sets a session up, SipNetDlgFlow.h
// carries the requests and responses inside it.
//
// Ownership: a KerMess* held in a queue or a record holds one reference, released when the record
// goes; SipNetIeCopy owns a heap copy of one field.
//
// Memory: a dialog lives as long as its call, and tens of thousands are held at once, so its queues
// are lists: they are empty nearly all the time, and an empty std::list allocates nothing where an
// empty std::deque holds a 512-byte block and its map (over 1 KB a dialog for the two).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "zrlib/sec/secitf/SecCreds.h"
#include "zrlib/sip/net/SipNetDlg.h"
#include "zrlib/sip/net/SipNetPort.h"

// An owned copy of one message field with its header (KerIeDup), or nothing.
class SipNetIeCopy {
 public:
  SipNetIeCopy() = default;
  SipNetIeCopy(const SipNetIeCopy&) = delete;
  SipNetIeCopy& operator=(const SipNetIeCopy&) = delete;
  SipNetIeCopy(SipNetIeCopy&& o) noexcept : ie_(o.ie_) { o.ie_ = nullptr; }
  SipNetIeCopy& operator=(SipNetIeCopy&& o) noexcept {
    if (this != &o) {
      Clear();
      ie_ = o.ie_;
      o.ie_ = nullptr;
    }
    return *this;
  }
  ~SipNetIeCopy() { Clear(); }
  void Set(const void* ie) { KerIeCloneReplace(&ie_, ie); }
  void Clear() {
    if (ie_) KerIeFree(ie_);
    ie_ = nullptr;
  }
  void* Get() const { return ie_; }
  bool Empty() const { return ie_ == nullptr; }

 private:
  void* ie_ = nullptr;
};

// A client transaction of the dialog.
struct SipNetDlgUac {
  uint32_t Trans = 0;
  int32_t Method = -1;
  uint32_t CSeq = 0;
  std::string Branch;  // after "z9hG4bK"
  bool Cancelled = false;
  bool Final = false;
  bool EndedNon2xx = false;
  bool NoResponse = false;  // the owner asked for no copy of the responses
  int32_t AuthId = 0;       // the credentials header kept for the ACK of an INVITE (field id, 0 none)
  std::string AuthValue;
  std::vector<uint8_t> WireBranchVia;  // the INVITE's Via as sent (for the ACK of a non-2xx)
};

// A peer request waiting in the dialog or with the owner; Request holds one reference.
struct SipNetDlgInReq {
  uint32_t Trans = 0;
  KerMess* Request = nullptr;
  int32_t Method = -1;
  uint32_t CSeq = 0;
  std::string Branch;
};

struct SipNetDlg;

// Where the dialog's messages go. Each call takes the message it is given.
struct SipNetDlgIo {
  virtual ~SipNetDlgIo() = default;
  // To the session owner (RECV_RESPONSE, RECV_REQUEST, SESSION_CREATE_CONF, DLG_ID ...).
  virtual void ToOwner(SipNetDlg* d, KerMess* m) = 0;
  // A new client transaction: its number, 0 when none can be made.
  virtual uint32_t NewTrans(SipNetDlg* d) = 0;
  // The wire request of a new client transaction (SEND_REQUEST built by SipNetDlgBuildRequest).
  virtual void StartUac(SipNetDlg* d, const SipNetDlgUac& uac, KerMess* wire) = 0;
  // To one of the dialog's transactions (SEND_RESPONSE, TRANS_UAC_TERMINATE_REQ, SEND_REQUEST of a CANCEL).
  virtual void ToTrans(SipNetDlg* d, uint32_t trans, KerMess* m) = 0;
  // The port is asked for a link to d->PeerAddr over d->PeerTransport.
  virtual void RequestLink(SipNetDlg* d) = 0;
  // A host name to resolve; the answer comes back as SipNetDlgResolved.
  virtual void Resolve(SipNetDlg* d, const std::string& host) = 0;
  // The outbound credentials of the dialog's user; ready when SipNetDlgCredsReady is called.
  virtual void RequestOutCreds(SipNetDlg* d) = 0;
  // REFER with Replaces: a confirmed dialog of the port with that identity, its user and session
  // reference (copied into *sessionRef). 0 when the port has none.
  virtual int FindConfirmed(SipNetDlg* d, const SipNetDlgId& id, SIP_STACK_S_USER_ID* user,
                            SipNetIeCopy* sessionRef) = 0;
  // To the dialog's link (LINK_KEEP_ALIVE_REQ).
  virtual void ToLink(SipNetDlg* d, KerMess* m) = 0;
  // A client transaction of the dialog moves to the dialog's present link.
  virtual void AttachTrans(SipNetDlg* d, uint32_t trans) = 0;
  // The dialog lets go of a link it no longer uses.
  virtual void BreakLink(SipNetDlg* d, uint32_t link) = 0;
  // The dialog is confirmed under its full identity: the peer's requests may find it now.
  virtual void Confirmed(SipNetDlg* d) = 0;
  // The dialog has ended: the object may go.
  virtual void Terminated(SipNetDlg* d) = 0;

  // Caller identification, from what the port holds before the database is asked.
  // An account of the port by id: its secure mode.
  virtual bool AccountById(SipNetDlg* d, int32_t id, int32_t* secureMode) = 0;
  // A user of the port's registered-user table by name.
  virtual bool RegisteredUser(SipNetDlg* d, const std::string& name, SIP_STACK_S_USER_ID* user,
                              int32_t* secureMode) = 0;
  // An account of the port by its user name.
  virtual bool AccountByName(SipNetDlg* d, const std::string& name, SIP_STACK_S_USER_ID* user,
                             int32_t* secureMode) = 0;
  // DB_NETITF_GET_USER_REQ to the SIP Stack DB service, guarded: the answer comes back as
  // SipNetDlgUserIdentified, or SipNetDlgIdentifyExpired when none comes in time. false when the
  // port has no DB service (the message is released).
  virtual bool ToDb(SipNetDlg* d, KerMess* m) = 0;
};

struct SipNetDlg {
  SipNetDlg() = default;
  SipNetDlg(const SipNetDlg&) = delete;
  SipNetDlg& operator=(const SipNetDlg&) = delete;
  ~SipNetDlg();

  // ---- identity and binding ----
  int32_t VirtAddr = 0;
  uint32_t Handle = 0;
  SipNetDlgId Id;
  int32_t State = SIP_STACK_NETITF_E_DLG_STATE_OUT_WAIT_SESSION;
  bool Incoming = false;  // the peer's first request made the dialog
  int32_t CreationResult = 3;
  int32_t PortSecureMode = SIP_STACK_E_SECURE_MODE_NONE;
  SipNetPortCaps Caps;  // the port's advertised sets and local domain, copied at creation
  SipNetDlgIo* Io = nullptr;

  // ---- session ----
  int32_t SessionMethod = SIP_E_MSG_METHOD_INVITE;
  SIP_STACK_S_USER_ID User{-1, SIP_STACK_E_USER_TYPE_UNKNOWN};
  int32_t UserSecureMode = SIP_STACK_E_SECURE_MODE_NONE;
  KER_T_HANDLE Owner = 0;
  SipNetIeCopy SessionRef;
  bool OwnerAttached = false;
  bool Ping = true;
  std::string RequestUriUser, DisplayName, LocalUserName;
  // The hosts whose challenges the dialog answers with its user's credentials: the account's proxy
  // and registrar. None: every challenge goes to the owner.
  std::vector<std::string> AuthHosts;

  // ---- SIP addressing (SIP_IE_MSG_URI copies; RouteSet a SIP_IE_MSG_HF_ROUTE) ----
  SipNetIeCopy RemoteTarget, LocalUri, RemoteUri, ContactUri, ViaUri, RouteSet, StrictRoute;
  bool ContactNeeded = false;
  bool Sips = false;
  uint32_t NextCSeq = 1;
  int64_t LastRemoteCSeq = -1;

  // ---- link ----
  int32_t LinkState = SIP_STACK_NETITF_E_DLG_LINK_STATE_IDLE;
  uint32_t Link = 0;
  NET_S_TCPUDP_ADDR LinkLocal{}, LinkPeer{};
  int32_t LinkTransport = SIP_E_MSG_TRANSPORT_UDP;
  NET_S_TCPUDP_ADDR PeerAddr{};
  int32_t PeerTransport = SIP_E_MSG_TRANSPORT_UDP;
  int AttachRetries = 0;
  SIP_STACK_S_KEEP_ALIVE KeepAlive{-1, 0};
  bool KeepAliveRequested = false;

  // ---- outgoing requests ----
  int32_t OutState = SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_DISABLED;
  std::list<KerMess*> OutQueue;
  bool Outstanding = false;
  int32_t FirstMethod = -1;
  int64_t CurCSeq = -1;
  KerMess* KeptRequest = nullptr;
  KerMess* KeptChallenge = nullptr;
  bool ProxyChallenge = false;
  bool CredsRequested = false, CredsReady = false;
  // Made when the user's outbound credentials are ready: only a challenged request needs them, and
  // the context (900 bytes) would otherwise sit in every dialog of every held call.
  std::unique_ptr<SecCredsCtx> Creds;
  std::string DigestUri;  // the remote target as digest-uri, written once
  std::vector<SipNetDlgUac> Uacs;
  bool ByePassed = false;    // a BYE went out or came in: the call is being cleared already
  bool EndAfterBye = false;  // our own BYE is out (SipNetDlgEndSession): its answer ends the dialog

  // ---- incoming requests ----
  int32_t InState = SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_DISABLED;
  std::list<SipNetDlgInReq> InQueue;
  SipNetDlgInReq Current;  // Request null: none
  bool Forwarded = false;
  std::string CallerName;
  // What the link knew of the caller: its verified user and that user's login (none: empty).
  SIP_STACK_S_USER_ID RequestUser{-1, -1};
  std::string LinkUserName;
  int32_t UserSecId = -1;  // the identified user's security user, -1 unknown
};

SipNetDlgUac* SipNetDlgFindUac(SipNetDlg* d, uint32_t trans);
