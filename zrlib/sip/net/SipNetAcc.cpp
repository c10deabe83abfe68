// The account list of a SIP port and the account objects' logic.
#include "zrlib/sip/net/SipNetAcc.h"

#include <cstring>
#include <mutex>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/net/SipNetKeepAlive.h"
#include "zrlib/sip/portstack/PsTypes.h"

namespace {

// The cast only fits KerIeHeader's non-const parameter; nothing is written through it.
uint32_t IeLen(const void* ie) {
  return uint32_t(KerIeHeader(const_cast<void*>(ie))->Len);
}

// The scan is bounded by the element's own length, so text without a terminating zero can't run
// past its element. With a length of 8 and "bob" followed by zeros the result is "bob"; a null
// element gives an empty string.
std::string IeText(void* ie) {
  if (!ie) return {};
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, IeLen(ie)));
}

// Gives null for a null container, an absent child or one shorter than T, so callers can test one
// pointer and keep their default. A longer child is accepted and only its first sizeof(T) bytes
// are used.
template <class T>
T* Child(void* c, int32_t id) {
  void* ie = c ? KerIeFindChild(c, id) : nullptr;
  return ie && IeLen(ie) >= sizeof(T) ? static_cast<T*>(ie) : nullptr;
}

// Same length rule as Child, for elements at the top level of a message.
template <class T>
T* Ie(KerMess* m, int32_t id) {
  void* ie = KerMessFindIe(m, id);
  return ie && IeLen(ie) >= sizeof(T) ? static_cast<T*>(ie) : nullptr;
}

using St = SIP_STACK_NETITF_E_ACCOUNT_STATE;
using DbSt = SIP_STACK_NETITF_E_DB_ACCOUNT_STATE;

// Common start of the account's messages: the virtual address and user id tell the receiver which
// account is meant. The message pointer is passed by address to each add call, so use m afresh
// after every add.
KerMess* AccMess(SipNetAcc* a, uint16_t id, uint32_t capacity) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, id, capacity);
  KerMessAddIe(&m, &a->VirtAddr, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_USER_ID u{a->Id, SIP_STACK_E_USER_TYPE_ACCOUNT};
  KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
  return m;
}

// DB state with a status and an error (-2: left out).
void Report(SipNetAcc* a, int32_t state, int32_t status = -2, int32_t error = -2) {
  KerMess* m = AccMess(a, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_STATE, 128);
  KerMessAddStateCounter(&m);
  KerMessAddIe(&m, &state, IE_SIP_STACK_DB_NETITF_ACCOUNT_STATE, 4);
  // -1 can't serve as the "absent" mark because Reset sends it as a real value for both fields.
  if (status != -2) KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
  if (error != -2) KerMessAddIe(&m, &error, IE_SIP_STACK_DB_NETITF_ERROR, 4);
  a->Io->ToDb(a, m);
}

void ReportOpt(SipNetAcc* a, const int32_t* status) {
  a->Io->ToDb(a, SipNetAccOptStateNew(a->VirtAddr, a->Id, status));
}

// Does nothing without a dialog, so it can be called from any state and more than once.
void ReleaseSession(SipNetAcc* a) {
  if (!a->Dlg) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
  KerMessAddIe(&m, &a->Session, IE_SIP_STACK_SESSION_ID, sizeof a->Session);
  a->Io->ToDlg(a, m);
  // With Dlg cleared, SendRegister sends nothing more, and a later destroy indication from this
  // dialog no longer matches and is ignored.
  a->Dlg = 0;
  a->Session = {0};
}

// Brings the account back to the unconfigured condition but leaves State alone: both callers,
// Apply and Terminate, set it afterwards. A held configuration isn't touched either.
void Reset(SipNetAcc* a) {
  Report(a, DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_OFF, -1, -1);
  ReportOpt(a, nullptr);
  ReleaseSession(a);
  a->UserName.clear();
  a->SecUserId = a->SecureMode = -1;
  a->Proxy = a->Registrar = SipNetSrvAddr();
  a->Registration = {0, 0, 0};
  a->KeepAlive = {0, 0};
  a->Io->TimerStop(a);
  a->Io->OptClose(a);
  // Announces the cleared values; Apply calls this a second time once the new ones are in place.
  a->Io->Applied(a);
}

void StartTimer(SipNetAcc* a, uint32_t ms) {
  a->TimerMs = ms;
  a->Io->TimerStart(a, ms);
}

// First half of a registration: it only asks the port for a session. The REGISTER itself goes out
// from SipNetAccMessage when the create confirmation arrives and finds the state set here.
void Register(SipNetAcc* a) {
  Report(a, DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_REGISTERING);
  KerMess* m = AccMess(a, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_REQ, 512);
  int32_t method = SIP_E_MSG_METHOD_REGISTER;
  KerMessAddIe(&m, &method, IE_SIP_STACK_SESSION_METHOD, 4);
  if (!a->UserName.empty()) KerMessAddStr(&m, IE_SIP_STACK_LOCAL_USER_NAME, a->UserName.c_str());
  KerMessAddIe(&m, &a->SecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  SipNetSrvAddrUri(a->Registrar, a->SecureMode, a->UserName, &m, IE_SIP_STACK_REQUEST_URI);
  if (!a->Proxy.Host.empty()) KerMessAddStr(&m, IE_SIP_STACK_PROXY_SRV_HOST_NAME, a->Proxy.Host.c_str());
  // Set before the request leaves, so that the confirmation is matched against the new state
  // however soon it comes.
  a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_CREATE_SESSION;
  a->Io->ToPort(a, m);
}

// REGISTER in the session, its Contact's expires as given (the dialog adds its Contact URI).
void SendRegister(SipNetAcc* a, int32_t expires) {
  // Without a dialog there is nobody to send to, and the caller's state change stands on its own.
  if (!a->Dlg) return;
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 256);
  KerMessAddIe(&m, &a->Session, IE_SIP_STACK_SESSION_ID, sizeof a->Session);
  // The head is added empty and then filled through its own pointer, as is the Contact below.
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, SIP_E_MSG_METHOD_REGISTER, -1, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  SIP_S_MSG_CONTACT_BASE cb{expires, -1.0};
  void* c = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HF_CONTACT, 0);
  KerMessAddChildIe(&m, &c, &cb, SIP_IE_MSG_CONTACT_BASE, sizeof cb);
  a->Io->ToDlg(a, m);
}

// An expiry of 0 asks the registrar to drop the binding. The final response, or the loss of the
// dialog, then moves the account on.
void Unregister(SipNetAcc* a) {
  a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_UNREGISTERING;
  SendRegister(a, 0);
}

// Doesn't call Io->Close: the callers do that as their last step, so the object can still be used
// after this returns.
void Terminate(SipNetAcc* a) {
  Reset(a);
  a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_TERMINATED;
}

// Starts from Reset so that a setting missing from the new configuration falls back to its
// default, for example -1 for SecureMode, instead of keeping the previous account's value.
void Apply(SipNetAcc* a, void* acc) {
  Reset(a);
  a->UserName = IeText(KerIeFindChild(acc, IE_SIP_STACK_USER_NAME));
  if (auto* v = Child<int32_t>(acc, IE_SIP_STACK_USER_SEC_ID)) a->SecUserId = *v;
  SipNetSrvAddrRead(&a->Proxy, KerIeFindChild(acc, IE_SIP_STACK_PROXY_SRV));
  SipNetSrvAddrRead(&a->Registrar, KerIeFindChild(acc, IE_SIP_STACK_REGISTRAR_SRV));
  if (auto* v = Child<int32_t>(acc, IE_SIP_STACK_USER_SECURE_MODE)) a->SecureMode = *v;
  if (auto* v = Child<SIP_STACK_S_REGISTRATION>(acc, IE_SIP_STACK_REGISTRATION)) a->Registration = *v;
  if (auto* v = Child<SIP_STACK_S_KEEP_ALIVE>(acc, IE_SIP_STACK_KEEP_ALIVE)) a->KeepAlive = *v;
  // Must come before Register, which moves the state on to CREATE_SESSION; the other way round the
  // session confirmation would be ignored.
  a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE;
  a->Io->Applied(a);
  Report(a, DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_IDLE);
  if (a->Registration.Enable) Register(a);
  // Independent of registration: an account that doesn't register can still use the option
  // keep-alive.
  if (a->KeepAlive.Mode == kSipNetKeepAliveOption) a->Io->OptStart(a);
}

// The configuration held during a step, once the step is over.
bool ApplyPending(SipNetAcc* a) {
  // A true result means the account has been rebuilt or ended, so the caller must drop the event
  // it was handling.
  if (!a->HasPending) return false;
  a->HasPending = false;
  if (a->PendingRemove) {
    a->PendingRemove = false;
    Terminate(a);
    return true;
  }
  // Moved into a local so that the element stays alive while Apply reads from it and the member is
  // free for a newer configuration.
  SipNetIeCopy acc = std::move(a->Pending);
  Apply(a, acc.Get());
  return true;
}

// Failure path shared by refused sessions, refused registrations and lost dialogs. The state is
// kept until the timer fires, and SipNetAccMessage then registers again in a new session.
void RegisterError(SipNetAcc* a, int32_t status) {
  Report(a,
         status == SIP_E_MSG_STATUS_OK ? DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_REGISTERED
                                       : DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_REGISTER_ERROR,
         status);
  a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTER_ERROR;
  ReleaseSession(a);
  // RetryTout is in seconds: 30 gives 30000 ms, while zero or a negative value gives 0 ms rather
  // than a huge unsigned delay.
  StartTimer(a, uint32_t(a->Registration.RetryTout > 0 ? a->Registration.RetryTout : 0) * 1000u);
}

// The status in the message head wins; the separate status element is used only if the head has
// none or a negative one. -1 means no status at all.
int32_t StatusOf(KerMess* m) {
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  auto* base = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  if (base && base->Status >= 0) return base->Status;
  auto* st = Ie<int32_t>(m, SIP_IE_MSG_STATUS);
  return st ? *st : -1;
}

void Response(SipNetAcc* a, KerMess* m) {
  int32_t status = StatusOf(m);
  // Provisional answers such as 100, 180 and 183 leave everything as it is; only a later status,
  // such as 200 or 403, ends the step.
  if (status < 0 || status <= SIP_E_MSG_STATUS_SESSION_PROGRESS) return;
  a->LastStatus = status;
  switch (a->State) {
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERING:
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERED: {
      // A newer configuration outranks the result, even a success: Apply releases this session and
      // starts over.
      if (ApplyPending(a)) return;
      if (status == SIP_E_MSG_STATUS_OK) {
        Report(a, DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_REGISTERED, status);
        a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERED;
        // The shortest of the configured expiry, the Contact's expires and the Expires header
        // counts. With 3600 configured, 1800 in the Contact and no header, the result is 1800.
        int64_t expiry = a->Registration.Expiry;
        void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT);
        if (auto* cb = c ? Child<SIP_S_MSG_CONTACT_BASE>(c, SIP_IE_MSG_CONTACT_BASE) : nullptr)
          if (cb->Expires != -1 && cb->Expires < expiry) expiry = cb->Expires;
        if (auto* e = Ie<uint32_t>(m, SIP_IE_MSG_HF_EXPIRES))
          if (int64_t(*e) < expiry) expiry = *e;
        // Keeps a negative value from turning into a very large delay in the unsigned cast below.
        if (expiry < 0) expiry = 0;
        // Refreshes five seconds before the registration runs out: 1800 gives 1795000 ms and 6
        // gives 1000 ms. Below 6 the margin is dropped, so 5 gives 5000 ms.
        StartTimer(a, uint32_t(expiry < 6 ? expiry : expiry - 5) * 1000u);
      } else if (status == SIP_E_MSG_STATUS_INTERVAL_TOO_BRIEF &&
                 Ie<uint32_t>(m, SIP_IE_MSG_HF_MIN_EXPIRES)) {
        // The registrar wants a longer registration: asked for again in a new dialog.
        a->Registration.Expiry = int32_t(*Ie<uint32_t>(m, SIP_IE_MSG_HF_MIN_EXPIRES));
        // The raised expiry stays in Registration until the next Reset, so later refreshes ask for
        // it too and aren't refused again for the same reason.
        ReleaseSession(a);
        a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE;
        Register(a);
      } else {
        RegisterError(a, status);
      }
      return;
    }
    // Any final status will do: even a refused removal ends the step and lets a held configuration
    // take over.
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_UNREGISTERING:
      a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE;
      Report(a, DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_IDLE);
      ApplyPending(a);
      return;
    // Removal was only waiting for the outstanding request to be answered; what the answer says
    // doesn't matter.
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING:
      Terminate(a);
      return;
    default:
      return;
  }
}

// The account went (its configuration came without account) or the port flushes.
void Remove(SipNetAcc* a) {
  switch (a->State) {
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERED:
      // Unregister sets UNREGISTERING, which is overwritten at once: in FLUSHING the response ends
      // the account instead of returning it to idle.
      Unregister(a);
      a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING;
      break;
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERING:
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_UNREGISTERING:
      // A request is already under way, so no second one is sent; its response or the loss of the
      // dialog finishes the removal.
      a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING;
      break;
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING:
    case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_TERMINATED:
      break;
    default:
      // No REGISTER is outstanding here, also not in CREATE_SESSION, so the account can end
      // immediately.
      Terminate(a);
      break;
  }
}

}  // namespace

// The output is set to defaults first, so a null container or a missing child never leaves old
// values behind.
void SipNetSrvAddrRead(SipNetSrvAddr* out, void* c) {
  *out = SipNetSrvAddr();
  if (!c) return;
  out->Host = IeText(KerIeFindChild(c, IE_SIP_STACK_SRV_ADDR));
  if (auto* p = Child<SIP_STACK_S_SRV_PARAMS>(c, IE_SIP_STACK_SRV_PARAMS)) out->Params = *p;
  if (auto* v = Child<int32_t>(c, IE_SIP_STACK_URI_SCHEME)) out->Scheme = *v;
  if (auto* v = Child<int32_t>(c, IE_SIP_STACK_TRANSPORT)) out->Transport = *v;
}

// Picks scheme, transport and port from the server settings and the secure mode, then adds the URI
// to the message. All checks come before the first add, so a false result leaves the message
// unchanged.
bool SipNetSrvAddrUri(const SipNetSrvAddr& srv, int32_t secureMode, const std::string& user, KerMess** m,
                      int32_t fieldId) {
  if (srv.Host.empty()) return false;
  int32_t scheme = secureMode == SIP_STACK_E_SECURE_MODE_SIPS ? SIP_E_MSG_URI_SCHEME_SIPS : srv.Scheme;
  int32_t transport;
  if (scheme == SIP_E_MSG_URI_SCHEME_SIPS) {
    transport = SIP_E_MSG_TRANSPORT_TLS;
    // Only the scheme in the URI is lowered to sip; the transport stays TLS, so the connection is
    // still encrypted.
    if (!srv.Params.Sips_Supported) scheme = SIP_E_MSG_URI_SCHEME_SIP;
  } else {
    scheme = SIP_E_MSG_URI_SCHEME_SIP;
    // TLS mode overrides the configured transport. Otherwise -1 stands for "not configured" and
    // gives UDP, so the port below comes from Udp_Port.
    transport = secureMode == SIP_STACK_E_SECURE_MODE_TLS ? SIP_E_MSG_TRANSPORT_TLS
                : srv.Transport == -1                     ? SIP_E_MSG_TRANSPORT_UDP
                                                          : srv.Transport;
  }
  int32_t port = transport == SIP_E_MSG_TRANSPORT_UDP   ? srv.Params.Udp_Port
                 : transport == SIP_E_MSG_TRANSPORT_TCP ? srv.Params.Tcp_Port
                 : transport == SIP_E_MSG_TRANSPORT_TLS ? srv.Params.Tls_Port
                                                        : 0;
  // Also rejects a transport other than UDP, TCP or TLS, for which the port was set to 0.
  if (port <= 0 || port > 65535) return false;
  SIP_S_MSG_URI_BASE base{};
  SipUriBaseInit(&base, scheme);
  base.Transport = transport;
  // A host that is an IP address ends up in the base as well; the host text is added below in
  // either case, so a DNS name still reaches the URI.
  NetAddrFromText(&base.HostAddr.Ip, srv.Host.c_str(), -1);
  base.HostAddr.Port = uint32_t(port);
  void* uri = KerMessAddIe(m, nullptr, fieldId, 0);
  KerMessAddChildIe(m, &uri, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  KerMessAddChildStr(m, &uri, SIP_IE_MSG_HOST_NAME, srv.Host.c_str());
  if (!user.empty()) KerMessAddChildStr(m, &uri, SIP_IE_MSG_USER_INFO, user.c_str());
  return true;
}

// ---- the list ----

SipNetAccList::~SipNetAccList() {
  // All owns the entries; the maps hold the same pointers for lookup only.
  for (SipNetAccEntry* e : All) delete e;
}

void SipNetAccListInit(SipNetAccList* l) {
  // Resets only the list's state; existing entries stay.
  std::unique_lock g(l->Mu);
  l->State = 0;
}

// Finds or creates the entry for an id and counts one more pending change, which
// SipNetAccListRemove uses to decide on Recreate. An unknown id without an object handle gives
// null, and an existing entry keeps the handle it has.
SipNetAccEntry* SipNetAccListChanged(SipNetAccList* l, uint32_t id, KER_T_HANDLE obj, bool* created) {
  std::unique_lock g(l->Mu);
  *created = false;
  auto it = l->ById.find(id);
  SipNetAccEntry* e = it == l->ById.end() ? nullptr : it->second;
  if (!e) {
    if (!obj) return nullptr;
    e = new SipNetAccEntry;
    e->Id = id;
    e->Obj = obj;
    l->ById[id] = e;
    l->ByObj[obj] = e;
    l->All.push_back(e);
    *created = true;
  }
  // Lock order throughout is list first, then entry; reversing it somewhere could deadlock.
  std::unique_lock ge(e->Mu);
  ++e->Pending;
  return e;
}

namespace {
// The caller must hold the list lock exclusively. The entry is deleted last because its own fields
// are the keys for taking it out of the maps.
void EraseEntry(SipNetAccList* l, SipNetAccEntry* e) {
  if (e->Obj) l->ByObj.erase(e->Obj);
  l->ById.erase(e->Id);
  auto n = l->ByName.find(e->UserName);
  // Two accounts may share a user name, with only one of them in the map, so the name is erased
  // only if it points to this entry.
  if (n != l->ByName.end() && n->second == e) l->ByName.erase(n);
  l->All.remove(e);
  delete e;
}
}  // namespace

// The result carries copies, since the entry no longer exists on return. An unknown handle returns
// a default result.
SipNetAccRemoved SipNetAccListRemove(SipNetAccList* l, KER_T_HANDLE obj) {
  std::unique_lock g(l->Mu);
  SipNetAccRemoved out;
  auto it = l->ByObj.find(obj);
  if (it == l->ByObj.end()) return out;
  SipNetAccEntry* e = it->second;
  out.Found = true;
  out.Id = e->Id;
  {
    // This inner scope must end before EraseEntry: the mutex is part of the entry that gets
    // deleted.
    std::shared_lock ge(e->Mu);
    out.Recreate = e->Pending > 0 && l->State == 1;
  }
  EraseEntry(l, e);
  // State 2 is set by SipNetAccListFlush, so the last account to leave completes the flush.
  if (l->State == 2 && l->All.empty()) {
    l->State = 0;
    out.FlushDone = true;
  }
  return out;
}

// Returns 1 while accounts still have to end and 0 if nothing is left to wait for. Entries without
// an object go at once; the others are listed in flush for the caller, or with force dropped here
// and their handles put in ended.
int SipNetAccListFlush(SipNetAccList* l, bool force, std::vector<std::pair<KER_T_HANDLE, uint32_t>>* flush,
                       std::vector<KER_T_HANDLE>* ended) {
  std::unique_lock g(l->Mu);
  if (l->State < 0) return 0;
  l->State = 2;
  // Works on a copy because EraseEntry removes elements from All during the loop.
  std::vector<SipNetAccEntry*> all(l->All.begin(), l->All.end());
  for (SipNetAccEntry* e : all) {
    if (!e->Obj || force) {
      if (e->Obj && ended) ended->push_back(e->Obj);
      EraseEntry(l, e);
    } else if (flush) {
      flush->push_back({e->Obj, e->Id});
    }
  }
  if (!l->All.empty()) return 1;
  l->State = 0;
  return 0;
}

void SipNetAccListSet(SipNetAccList* l, uint32_t id, const std::string& userName, const SipNetSrvAddr& proxy,
                      int32_t secUser, int32_t secureMode, SIP_STACK_S_KEEP_ALIVE keepAlive) {
  std::unique_lock g(l->Mu);
  auto it = l->ById.find(id);
  if (it == l->ById.end()) return;
  SipNetAccEntry* e = it->second;
  std::unique_lock ge(e->Mu);
  // The old name must go before UserName is overwritten, as it is the key for finding it.
  auto n = l->ByName.find(e->UserName);
  if (n != l->ByName.end() && n->second == e) l->ByName.erase(n);
  e->UserName = userName;
  // emplace doesn't replace an existing name: if two accounts are called "alice", the first one
  // stays reachable by it.
  if (!userName.empty()) l->ByName.emplace(userName, e);
  e->Proxy = proxy;
  e->SecUserId = secUser;
  e->SecureMode = secureMode;
  e->KeepAlive = keepAlive;
}

namespace {
// Runs f with both locks held in shared mode, so f must not call anything that locks the list or
// entry exclusively. False means an unknown id or comes from f itself.
template <class F>
bool WithEntry(SipNetAccList* l, uint32_t id, F f) {
  std::shared_lock g(l->Mu);
  auto it = l->ById.find(id);
  if (it == l->ById.end()) return false;
  std::shared_lock ge(it->second->Mu);
  return f(*it->second);
}
}  // namespace

// The empty user leaves the user part out of the URI. False covers an unknown id as well as a
// proxy without host or usable port.
bool SipNetAccProxyUri(SipNetAccList* l, uint32_t id, KerMess** m, int32_t fieldId) {
  return WithEntry(
      l, id, [&](SipNetAccEntry& e) { return SipNetSrvAddrUri(e.Proxy, e.SecureMode, {}, m, fieldId); });
}

bool SipNetAccKeepAlive(SipNetAccList* l, uint32_t id, SIP_STACK_S_KEEP_ALIVE* out) {
  return WithEntry(l, id, [&](SipNetAccEntry& e) {
    *out = e.KeepAlive;
    return true;
  });
}

bool SipNetAccListIsProxy(SipNetAccList* l, const NET_S_IP_ADDR& addr) {
  std::shared_lock g(l->Mu);
  for (SipNetAccEntry* e : l->All) {
    std::shared_lock ge(e->Mu);
    std::string host = e->Proxy.Host;
    // Strips the brackets of an IPv6 literal, as the parser is given the bare address; the size
    // check leaves an empty "[]" alone.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    NET_S_IP_ADDR a{};
    // A proxy given by name doesn't parse as an address and so is passed over; no name is resolved
    // here.
    if (!host.empty() && NetAddrFromText(&a, host.c_str(), int32_t(host.size())) &&
        NetAddrCompare(&a, &addr) == 0)
      return true;
  }
  return false;
}

// An unknown id gives -1, the same value that Reset stores in an account without a user.
int32_t SipNetAccSecUser(SipNetAccList* l, uint32_t id) {
  int32_t v = -1;
  WithEntry(l, id, [&](SipNetAccEntry& e) {
    v = e.SecUserId;
    return true;
  });
  return v;
}

bool SipNetAccSecureMode(SipNetAccList* l, uint32_t id, int32_t* out) {
  return WithEntry(l, id, [&](SipNetAccEntry& e) {
    *out = e.SecureMode;
    return true;
  });
}

// Either output may be null if the caller doesn't need it; on false neither is written.
bool SipNetAccByUserName(SipNetAccList* l, const std::string& name, SIP_STACK_S_USER_ID* user,
                         int32_t* secureMode) {
  std::shared_lock g(l->Mu);
  auto it = l->ByName.find(name);
  if (it == l->ByName.end()) return false;
  std::shared_lock ge(it->second->Mu);
  if (user) *user = {int32_t(it->second->Id), SIP_STACK_E_USER_TYPE_ACCOUNT};
  if (secureMode) *secureMode = it->second->SecureMode;
  return true;
}

// ---- the account object ----

SipNetAcc* SipNetAccCreate(SipNetAccIo* io, int32_t id, int32_t virtAddr) {
  auto* a = new SipNetAcc;
  // Id and address must be filled in before Report, which puts them into its message.
  a->Io = io;
  a->Id = id;
  a->VirtAddr = virtAddr;
  Report(a, DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_OFF);
  a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE;
  return a;
}

// Drives the account's state machine. A change notice makes it ask the database, and the answer is
// applied at once or held until the running step ends. Timer, session and response events move the
// registration along.
void SipNetAccMessage(SipNetAcc* a, KerMess* m) {
  if (m->Group != KER_MESS_GROUP_SIP_STACK || a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_TERMINATED)
    return;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_CONF: {
      void* acc = KerMessFindIe(m, IE_SIP_STACK_ACCOUNT);
      if (!acc) {
        Remove(a);
        break;
      }
      switch (a->State) {
        case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE:
        case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_ERROR:
        case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTER_ERROR:
          Apply(a, acc);
          break;
        case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERED:
          // The old registration is removed with the old settings first; the new configuration
          // then waits in Pending like in the states below.
          Unregister(a);
          [[fallthrough]];
        case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_CREATE_SESSION:
        case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERING:
        case St::SIP_STACK_NETITF_E_ACCOUNT_STATE_UNREGISTERING:
          // A configuration that arrives while another is waiting replaces it, so only the latest
          // is applied.
          a->Pending.Set(acc);
          a->HasPending = true;
          a->PendingRemove = false;
          break;
        default:
          break;
      }
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_ACCOUNT_FLUSH_REQ:
      Remove(a);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_CHANGED:
      if (a->State != St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING)
        a->Io->ToDb(a, AccMess(a, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_GET_REQ, 64));
      break;
    case KER_MESS_ENUM_SIP_STACK_ACCOUNT_TIMER:
      if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERED) {
        // The refresh runs in the existing session and the state stays REGISTERED, which is why
        // Response handles that state together with REGISTERING.
        SendRegister(a, a->Registration.Expiry);
      } else if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTER_ERROR) {
        a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE;
        Register(a);
      }
      break;
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF: {
      // Stored before the state is examined, so that a held configuration or a termination below
      // can release the new dialog.
      if (auto* s = Ie<SIP_STACK_S_SESSION_ID>(m, IE_SIP_STACK_SESSION_ID)) {
        a->Session = *s;
        a->Dlg = m->SrcHandle;
      }
      if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_CREATE_SESSION) {
        if (ApplyPending(a)) break;
        auto* st = Ie<int32_t>(m, SIP_IE_MSG_STATUS);
        if (st && *st != SIP_E_MSG_STATUS_OK) {
          // The session was refused, so Dlg is cleared to keep RegisterError from sending a
          // destroy request for it.
          a->Dlg = 0;
          RegisterError(a, *st);
        } else {
          a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERING;
          SendRegister(a, a->Registration.Expiry);
        }
      } else if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING) {
        Terminate(a);
      }
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
      // An indication from a dialog the account has already let go must not disturb the current
      // one.
      if (m->SrcHandle != a->Dlg) break;
      a->Dlg = 0;
      a->Session = {0};
      if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERING ||
          a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_REGISTERED) {
        // Losing the dialog is handled like a 503 answer: reported, then tried again after the
        // retry time.
        RegisterError(a, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
      } else if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_UNREGISTERING) {
        a->State = St::SIP_STACK_NETITF_E_ACCOUNT_STATE_IDLE;
        Report(a, DbSt::SIP_STACK_NETITF_E_DB_ACCOUNT_STATE_IDLE);
        ApplyPending(a);
      } else if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_FLUSHING) {
        Terminate(a);
      }
      break;
    case KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE:
      Response(a, m);
      break;
    default:
      break;
  }
  // Close comes last and the object isn't touched after it, which leaves the receiver free to
  // dispose of it.
  if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_TERMINATED) a->Io->Close(a);
}

// Takes plain ids rather than an account object, so it can be used without one. A null status
// leaves the element out.
KerMess* SipNetAccOptStateNew(int32_t virtAddr, int32_t accountId, const int32_t* status) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_DB_ACCOUNT_OPT_STATE, 64);
  KerMessAddIe(&m, &virtAddr, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_USER_ID u{accountId, SIP_STACK_E_USER_TYPE_ACCOUNT};
  KerMessAddIe(&m, &u, IE_SIP_STACK_USER_ID, sizeof u);
  KerMessAddStateCounter(&m);
  if (status) KerMessAddIe(&m, status, SIP_IE_MSG_STATUS, 4);
  return m;
}

// Ends the account without waiting for outstanding answers. The state check keeps Close from being
// called again for an account that has already ended.
void SipNetAccPortGone(SipNetAcc* a) {
  if (a->State == St::SIP_STACK_NETITF_E_ACCOUNT_STATE_TERMINATED) return;
  Terminate(a);
  a->Io->Close(a);
}

void SipNetAccFree(SipNetAcc* a) {
  if (!a) return;
  // Goes through Io if a dialog is still open, so Io must outlive the account.
  ReleaseSession(a);
  a->State = -1;
  delete a;
}
