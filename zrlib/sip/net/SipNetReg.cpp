// The registrar binding's logic.
#include "zrlib/sip/net/SipNetReg.h"

#include <algorithm>
#include <cstring>

#include "zrlib/core/util/KerUtil.h"
#include "zrlib/sip/net/SipTermTypeCache.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/syntax/SipBody.h"

namespace {

// Keeps one registered contact of a user as a state machine driven by messages. SipNetRgSMessage
// hands a REGISTER to Register, which validates it and runs Store or Delete; both send a request
// to the database and count it in Outstanding. The dialog gets its answer from Confirmed, or from
// SipNetRgSGuardExpired when the database stays silent, while a refused request is answered at
// once. Effects on the outside go through rg->Io, and the user table is fed from SipNetRgSBinding.
// Once Close has set Closing, later messages are dropped.
uint32_t IeLen(const void* ie) {
  return uint32_t(KerIeHeader(const_cast<void*>(ie))->Len);
}

std::string IeText(void* ie) {
  if (!ie) return {};
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, IeLen(ie)));
}

template <class T>
T* Rec(void* ie) {
  return ie && IeLen(ie) >= sizeof(T) ? static_cast<T*>(ie) : nullptr;
}

template <class T>
T* Ie(KerMess* m, int32_t id) {
  return Rec<T>(KerMessFindIe(m, id));
}

void* AddChildCopy(KerMess** slot, void** container, const void* ie) {
  return KerMessAddChildIe(slot, container, ie, KerIeHeader(const_cast<void*>(ie))->Type, IeLen(ie));
}

// The identity's host: P-Asserted-Identity, else P-Preferred-Identity, else From.
std::string IdentityHost(KerMess* req) {
  // A header without a URI or with an empty host falls through to the next one, so a
  // P-Asserted-Identity lacking a host does not hide a usable From.
  for (int32_t id :
       {SIP_IE_MSG_HF_P_ASSERTED_IDENTITY, SIP_IE_MSG_HF_P_PREFERRED_IDENTITY, SIP_IE_MSG_HF_FROM})
    if (void* h = KerMessFindIe(req, id))
      if (void* uri = KerIeFindChild(h, SIP_IE_MSG_URI)) {
        std::string host = IeText(KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME));
        if (!host.empty()) return host;
      }
  return {};
}

// Returns the first Contact header itself, not its URI, which callers fetch as a child. The count
// lets SipNetRgSValidate refuse a request with more than one.
void* ContactUri(KerMess* req, int* count) {
  *count = 0;
  void* first = nullptr;
  for (void* c = KerMessFindIe(req, SIP_IE_MSG_HF_CONTACT); c;
       c = KerMessFindNextIe(req, c, SIP_IE_MSG_HF_CONTACT)) {
    if (!first) first = c;
    ++*count;
  }
  return first;
}

// Scheme, transport, host address, host name and user.
bool SameContact(void* a, void* b) {
  // Two nulls are equal and a single null is not, so a first contact counts as a change. A missing
  // URI base follows the same rule, and then the names are not compared.
  if (!a || !b) return a == b;
  auto* ba = Rec<SIP_S_MSG_URI_BASE>(KerIeFindChild(a, SIP_IE_MSG_URI_BASE));
  auto* bb = Rec<SIP_S_MSG_URI_BASE>(KerIeFindChild(b, SIP_IE_MSG_URI_BASE));
  if (!ba || !bb) return ba == bb;
  if (ba->Scheme != bb->Scheme || ba->Transport != bb->Transport ||
      memcmp(&ba->HostAddr, &bb->HostAddr, sizeof ba->HostAddr) != 0)
    return false;
  return IeText(KerIeFindChild(a, SIP_IE_MSG_HOST_NAME)) == IeText(KerIeFindChild(b, SIP_IE_MSG_HOST_NAME)) &&
         IeText(KerIeFindChild(a, SIP_IE_MSG_USER_INFO)) == IeText(KerIeFindChild(b, SIP_IE_MSG_USER_INFO));
}

KerMess* New77(uint16_t id, uint32_t capacity) {
  return KerMessNew(KER_MESS_GROUP_SIP_STACK, id, capacity);
}

void AddUserAndCallId(SipNetRgS* rg, KerMess** m) {
  KerMessAddIe(m, &rg->Cfg.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(m, &rg->User, IE_SIP_STACK_USER_ID, sizeof rg->User);
  KerMessAddStr(m, SIP_IE_MSG_HF_CALL_ID, rg->CallId.c_str());
}

// Counts a database request on its way and starts the guard. Each call needs its own confirmation,
// since Confirmed acts only when the count is back at 0.
void Guard(SipNetRgS* rg) {
  ++rg->Outstanding;
  rg->Io->GuardStart(rg, rg->Cfg.DbGuardMs);
}

// Takes back the count under CountedTransport, not the link's transport: the link may have changed
// since, and the -1 must hit the counter that got the +1. A second call does nothing.
void Leave(SipNetRgS* rg) {
  if (!rg->Counted) return;
  rg->Io->Count(rg, rg->CountedTransport, -1);
  rg->Counted = false;
}

void Cti(SipNetRgS* rg, int32_t state) {
  rg->CtiState = state;
  rg->Registered = state == SIP_STACK_E_REG_STATE_REGISTERED;
  rg->Io->Cti(rg, state);
}

void TableUpdate(SipNetRgS* rg) {
  if (SipNetUserTable* t = rg->Io->Users(rg)) SipNetUserTableUpdate(t, SipNetRgSBinding(rg));
}

void Close(SipNetRgS* rg) {
  if (rg->Closing) return;
  rg->Closing = true;
  rg->Io->Close(rg);
}

// The registration goes from the database: a request without expiry.
void Delete(SipNetRgS* rg) {
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_REQ, 128);
  AddUserAndCallId(rg, &m);
  // The local binding is emptied at once, not on confirmation. The timer stops so that the same
  // contact cannot expire again, and the link is unbound while its id is still known.
  rg->Io->TimerStop(rg);
  rg->Contact.Clear();
  if (rg->Link.Id) rg->Io->LinkBind(rg, 0);
  rg->Link = {0, 0, -1};
  if (SipNetUserTable* t = rg->Io->Users(rg)) SipNetUserTableClearLink(t, rg->User);
  Guard(rg);
  rg->Io->ToDb(rg, m);
}

void Store(SipNetRgS* rg, int32_t expiry, void* contact, const SIP_STACK_S_LINK_ID& link) {
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_REQ, 512);
  AddUserAndCallId(rg, &m);
  KerMessAddIe(&m, &expiry, IE_SIP_STACK_REG_EXIPIRES, 4);
  KerMessAddIeCopy(&m, contact);
  KerMessAddIe(&m, &link, IE_SIP_STACK_LINK_ID, sizeof link);
  KerMessAddIe(&m, &rg->Peer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof rg->Peer);
  // The terminal type is sent only when it differs from the last one sent, so a plain refresh does
  // not repeat it.
  if (rg->TermType != rg->TermTypeSent) {
    KerMessAddIe(&m, &rg->TermType, IE_SIP_STACK_REG_TERM_TYPE, 4);
    rg->TermTypeSent = rg->TermType;
  }
  KerMessAddIe(&m, &rg->AppUaType, IE_SIP_STACK_REG_APP_UA_TYPE, 4);
  if (!rg->UserAgent.Empty()) KerMessAddIeCopy(&m, rg->UserAgent.Get());
  if (rg->HasMac) KerMessAddIe(&m, rg->Mac, IE_SIP_STACK_REG_MAC_ADDR, 6);
  KerMessAddStr(&m, SIP_IE_MSG_HOST_NAME, rg->Domain.c_str());
  // Must be worked out before rg->Link is replaced below. It also limits the TLS mark to a move
  // onto a new TLS link, so a refresh over the same link goes without it.
  bool newLink = link.Id != rg->Link.Id || link.PvdHandle != rg->Link.PvdHandle;
  if (newLink && link.Transport == SIP_E_MSG_TRANSPORT_TLS)
    KerMessAddIe(&m, nullptr, IE_SIP_STACK_LINK_TLS, 0);

  // Now() counts 10,000,000 units a second: an expiry of 3600 adds 36,000,000,000 to it, while the
  // timer gets 3,600,000 ms.
  rg->ExpiryAt = rg->Io->Now() + uint64_t(expiry) * 10000000ull;
  rg->ExpiryMs = uint32_t(expiry) * 1000u;
  // Compares with the old contact, so it comes before Contact.Set. TableUpdate waits until contact
  // and link are both new, because SipNetRgSBinding reads them from rg.
  bool update = !SameContact(contact, rg->Contact.Get()) || newLink;
  rg->Contact.Set(contact);
  if (newLink) {
    if (rg->Link.Id) rg->Io->LinkBind(rg, 0);
    rg->Link = link;
    if (link.Id) rg->Io->LinkBind(rg, link.Id);
  }
  if (update) TableUpdate(rg);
  // A refresh finds Counted set, so a registration adds 1 however often it is renewed.
  if (!rg->Counted) {
    rg->Counted = true;
    rg->CountedTransport = rg->Link.Transport;
    rg->Io->Count(rg, rg->CountedTransport, +1);
  }
  Guard(rg);
  rg->Io->ToDb(rg, m);
}

void Answer(SipNetRgS* rg) {
  // Without a dialog or an open request there is nobody to answer. Request is cleared once used,
  // so a REGISTER gets at most one response even if Confirmed or the guard comes here again.
  if (!rg->Dlg || !rg->Request.Trans) return;
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 512);
  KerMessAddIe(&m, &rg->Cfg.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddIe(&m, &rg->Session, IE_SIP_STACK_SESSION_ID, sizeof rg->Session);
  KerMessAddIe(&m, &rg->Request, IE_SIP_STACK_TRACE_ADDR, sizeof rg->Request);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, rg->LastResult, -1};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  if (rg->LastResult == SIP_E_MSG_STATUS_OK && !rg->Contact.Empty()) {
    // The client is told the time left, not the time it asked for. SipNetRgSRemaining gives at
    // least 1, so a successful answer does not read as a removal.
    uint32_t left = SipNetRgSRemaining(rg, rg->Io->Now());
    SIP_S_MSG_CONTACT_BASE cb{int32_t(left), -1.0};
    void* c = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HF_CONTACT, 0);
    KerMessAddChildIe(&m, &c, &cb, SIP_IE_MSG_CONTACT_BASE, sizeof cb);
    AddChildCopy(&m, &c, rg->Contact.Get());
    KerMessAddIe(&m, &left, SIP_IE_MSG_HF_EXPIRES, 4);
  } else if (rg->LastResult == SIP_E_MSG_STATUS_INTERVAL_TOO_BRIEF) {
    KerMessAddIe(&m, &rg->Cfg.MinExpiry, SIP_IE_MSG_HF_MIN_EXPIRES, 4);
  }
  rg->Request = {};
  rg->Io->ToDlg(rg, m);
}

void SetState(SipNetRgS* rg, int32_t state) {
  rg->State = state;
}

// Takes the peer's data first, then checks the request, then stores, deletes or refuses. A refused
// request leaves the bound contact, link and expiry as they were.
void Register(SipNetRgS* rg, KerMess* req) {
  rg->Io->CountRequest(rg);
  if (auto* ta = Ie<SIP_STACK_S_TRACE_ADDR>(req, IE_SIP_STACK_TRACE_ADDR)) rg->Request = *ta;
  rg->RequestLink = req->SrcHandle;
  // What the request says of its peer, whatever its checks give.
  void* ua = KerMessFindIe(req, SIP_IE_MSG_HF_USER_AGENT);
  if (!ua) ua = KerMessFindIe(req, SIP_IE_MSG_HF_SERVER);
  std::string uaText = IeText(ua);
  // Taken before UserAgentText is overwritten; it lets a refresh with a new User-Agent report the
  // registration again.
  bool uaChanged = uaText != rg->UserAgentText;
  if (ua)
    rg->UserAgent.Set(ua);
  else
    rg->UserAgent.Clear();
  rg->UserAgentText = uaText;
  SIP_STACK_S_TERM_TYPE_PARS pars{};
  rg->TermType = uaText.empty() ? -1 : SipTermTypeMatch(SipTermTypeCacheGet(), uaText.c_str(), &pars);
  // -1 means no known terminal type, and then neither the UA type nor the MAC rule in pars is
  // used.
  rg->AppUaType = rg->TermType >= 0 ? pars.AppUaType : 0;
  rg->HasMac = rg->TermType >= 0 && SipNetRgSMacFromInstance(req, pars, rg->Mac);
  SIP_STACK_S_LINK_ID link{0, 0, -1};
  if (auto* l = Ie<SIP_STACK_S_LINK_ID>(req, IE_SIP_STACK_LINK_ID)) link = *l;
  if (auto* p = Ie<NET_S_TCPUDP_ADDR>(req, IE_SIP_STACK_TRANS_PEER_ADDR)) rg->Peer = *p;
  if (rg->CallId.empty()) rg->CallId = IeText(KerMessFindIe(req, SIP_IE_MSG_HF_CALL_ID));

  int32_t expiry = 0;
  rg->LastResult = SipNetRgSValidate(&rg->Cfg, rg->SecureMode, req, &expiry);
  if (rg->LastResult == SIP_E_MSG_STATUS_OK) {
    std::string domain = IdentityHost(req);
    // Store updates the user table only for a new contact or link, so a changed domain needs its
    // own update.
    if (domain != rg->Domain) {
      rg->Domain = domain;
      TableUpdate(rg);
    }
  }
  if (rg->LastResult == SIP_E_MSG_STATUS_OK && expiry > 0) {
    int n = 0;
    // No null check is needed: SipNetRgSValidate gives a positive expiry only after it found
    // exactly one Contact with a URI.
    void* contact = KerIeFindChild(ContactUri(req, &n), SIP_IE_MSG_URI);
    Store(rg, expiry, contact, link);
    if (uaChanged || rg->CtiState != SIP_STACK_E_REG_STATE_REGISTERED)
      Cti(rg, SIP_STACK_E_REG_STATE_REGISTERED);
    // The state is set after the request went out, so the confirmation has to arrive as a later
    // message. If it came inside ToDb, Confirmed would still see the old state and send no answer.
    SetState(rg, SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_STORE);
  } else if (rg->LastResult == SIP_E_MSG_STATUS_OK) {
    Delete(rg);
    Leave(rg);
    Cti(rg, SIP_STACK_E_REG_STATE_UNREGISTERED);
    SetState(rg, SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_DELETE);
  } else {
    Answer(rg);
  }
}

void Confirmed(SipNetRgS* rg) {
  if (rg->Outstanding > 0) --rg->Outstanding;
  // Only the last confirmation acts. After two quick REGISTERs Outstanding goes 2, 1, 0, and the
  // state is then that of the newer one. A confirmation that comes after the guard ran finds the
  // state idle and sends nothing.
  if (rg->Outstanding) return;
  rg->Io->GuardStop(rg);
  if (rg->State == SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_STORE) {
    Answer(rg);
    SetState(rg, SIP_STACK_NETITF_E_REG_SRV_STATE_IDLE);
    rg->Io->TimerStart(rg, rg->ExpiryMs);
  } else if (rg->State == SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_DELETE) {
    Answer(rg);
    SetState(rg, SIP_STACK_NETITF_E_REG_SRV_STATE_IDLE);
    Close(rg);
  }
}

// Serves both the expiry timer and a lost link. With no REGISTER waiting, Confirmed later closes
// the binding without sending a response.
void Expired(SipNetRgS* rg) {
  Delete(rg);
  Leave(rg);
  Cti(rg, SIP_STACK_E_REG_STATE_EXPIRED);
  SetState(rg, SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_DELETE);
}

// The record comes from the database, so nothing is written back to it. Without a positive expiry
// or a contact there is nothing to restore and the object closes.
void Restore(SipNetRgS* rg, KerMess* m) {
  void* rec = KerMessFindIe(m, IE_SIP_STACK_REG_RECORD);
  auto* exp = rec ? Rec<int32_t>(KerIeFindChild(rec, IE_SIP_STACK_REG_EXIPIRES)) : nullptr;
  void* contact = rec ? KerIeFindChild(rec, SIP_IE_MSG_URI) : nullptr;
  if (!exp || *exp <= 0 || !contact) {
    Close(rg);
    return;
  }
  rg->ExpiryAt = rg->Io->Now() + uint64_t(*exp) * 10000000ull;
  rg->ExpiryMs = uint32_t(*exp) * 1000u;
  rg->Io->TimerStart(rg, rg->ExpiryMs);
  rg->Contact.Set(contact);
  rg->CallId = IeText(KerIeFindChild(rec, SIP_IE_MSG_HF_CALL_ID));
  if (auto* p = Rec<SIP_STACK_S_REG_PERSISTENT>(KerIeFindChild(rec, IE_SIP_STACK_REG_PERSISTENT))) {
    rg->Persistent = *p;
    rg->HasPersistent = true;
  }
  rg->Domain = IeText(KerIeFindChild(rec, SIP_IE_MSG_HOST_NAME));
  if (auto* l = Rec<SIP_STACK_S_LINK_ID>(KerIeFindChild(rec, IE_SIP_STACK_LINK_ID))) {
    rg->Link = *l;
    if (l->Id) rg->Io->LinkBind(rg, l->Id);
  }
  // Contact, domain and link must be set by now, as the table entry is built from them.
  TableUpdate(rg);
  rg->Counted = true;
  rg->CountedTransport = rg->Link.Transport;
  rg->Io->Count(rg, rg->CountedTransport, +1);
  Cti(rg, SIP_STACK_E_REG_STATE_REGISTERED);
}

// The user's data sit either in a stored record or directly in the message, and child hides which.
// An absent or short field keeps the earlier value, except the user name, which becomes empty.
void ReadUser(SipNetRgS* rg, KerMess* m, void* rec) {
  auto child = [&](int32_t id) { return rec ? KerIeFindChild(rec, id) : KerMessFindIe(m, id); };
  if (auto* u = Rec<SIP_STACK_S_USER_ID>(child(IE_SIP_STACK_USER_ID))) rg->User = *u;
  rg->UserName = IeText(child(IE_SIP_STACK_USER_NAME));
  if (auto* s = Rec<int32_t>(child(IE_SIP_STACK_USER_SECURE_MODE))) rg->SecureMode = *s;
  if (auto* k = Rec<SIP_STACK_S_KEEP_ALIVE>(child(IE_SIP_STACK_KEEP_ALIVE))) rg->KeepAlive = *k;
  if (auto* s = Rec<int32_t>(child(IE_SIP_STACK_USER_SEC_ID))) rg->SecUserId = *s;
  if (auto* p = Rec<SIP_STACK_S_REG_PERSISTENT>(child(IE_SIP_STACK_REG_PERSISTENT))) {
    rg->Persistent = *p;
    rg->HasPersistent = true;
  }
}

}  // namespace

// The Contact's own expiry wins over the Expires header, and -1 means neither gave one. A Contact
// with 0 beside a header of 3600 gives 0.
int32_t SipNetRgSRequestExpiry(KerMess* m) {
  int n = 0;
  void* c = ContactUri(m, &n);
  int32_t expiry = -1;
  if (auto* cb = c ? Rec<SIP_S_MSG_CONTACT_BASE>(KerIeFindChild(c, SIP_IE_MSG_CONTACT_BASE)) : nullptr)
    expiry = cb->Expires;
  if (expiry == -1)
    if (auto* e = Ie<uint32_t>(m, SIP_IE_MSG_HF_EXPIRES)) expiry = int32_t(*e);
  return expiry;
}

int32_t SipNetRgSValidate(const SipNetRgSSettings* cfg, int32_t secureMode, KerMess* req, int32_t* expiry) {
  *expiry = 0;
  int n = 0;
  void* c = ContactUri(req, &n);
  if (n == 0) return SIP_E_MSG_STATUS_OK;  // no Contact: the registration goes
  if (n > 1) return SIP_E_MSG_STATUS_BAD_REQUEST;
  void* uri = KerIeFindChild(c, SIP_IE_MSG_URI);
  if (!Rec<SIP_S_MSG_CONTACT_BASE>(KerIeFindChild(c, SIP_IE_MSG_CONTACT_BASE)) || !uri)
    return SIP_E_MSG_STATUS_BAD_REQUEST;
  if (IdentityHost(req).empty()) return SIP_E_MSG_STATUS_BAD_REQUEST;
  auto* ub = Rec<SIP_S_MSG_URI_BASE>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE));
  if (secureMode == SIP_STACK_E_SECURE_MODE_SIPS && (!ub || ub->Scheme != SIP_E_MSG_URI_SCHEME_SIPS))
    return SIP_E_MSG_STATUS_UNSUPPORTED_URI_SCHEME;
  int32_t e = SipNetRgSRequestExpiry(req);
  // With limits of 60 and 3600, a request for 7200 or without an expiry becomes 3600, and 30 is
  // refused as too brief. 0 passes with *expiry left at 0, which Register takes as a removal; its
  // test must precede the minimum test, or removals would be refused.
  if (e == -1 || int64_t(e) > int64_t(cfg->MaxExpiry)) e = int32_t(cfg->MaxExpiry);
  if (e == 0) return SIP_E_MSG_STATUS_OK;
  if (int64_t(e) < int64_t(cfg->MinExpiry)) return SIP_E_MSG_STATUS_INTERVAL_TOO_BRIEF;
  *expiry = e;
  return SIP_E_MSG_STATUS_OK;
}

SipNetRgS* SipNetRgSCreate(SipNetRgSIo* io, const SipNetRgSSettings* cfg, KerMess* m, void* record) {
  auto* rg = new SipNetRgS;
  rg->Io = io;
  rg->Cfg = *cfg;
  ReadUser(rg, m, record);
  // A first REGISTER without any expiry asks for the port's maximum; one with 0 (or without
  // Contact) has nothing to bind.
  int32_t expiry = record ? 1 : SipNetRgSRequestExpiry(m);
  bool contact = record || KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT);
  if (rg->User.Type != SIP_STACK_E_USER_TYPE_AOR || !contact || (expiry != -1 && expiry <= 0)) {
    delete rg;
    return nullptr;
  }
  rg->State = SIP_STACK_NETITF_E_REG_SRV_STATE_IDLE;
  return rg;
}

void SipNetRgSMessage(SipNetRgS* rg, KerMess* m) {
  if (rg->Closing || m->Group != KER_MESS_GROUP_SIP_STACK) return;
  switch (m->Id) {
    case KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND: {
      rg->Dlg = m->SrcHandle;
      if (auto* s = Ie<SIP_STACK_S_SESSION_ID>(m, IE_SIP_STACK_SESSION_ID)) rg->Session = *s;
      if (auto* p = Ie<SIP_STACK_S_REG_PERSISTENT>(m, IE_SIP_STACK_REG_PERSISTENT)) {
        rg->Persistent = *p;
        rg->HasPersistent = true;
      }
      KerMess* a = New77(KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_RESP, 64);
      KerMessAddIe(&a, &rg->Session, IE_SIP_STACK_SESSION_ID, sizeof rg->Session);
      rg->Io->ToDlg(rg, a);
      break;
    }
    case KER_MESS_ENUM_SIP_STACK_RECV_REQUEST:
      Register(rg, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_CONF:
      Confirmed(rg);
      break;
    case KER_MESS_ENUM_SIP_STACK_REG_SRV_TIMER:
      Expired(rg);
      break;
    case KER_MESS_ENUM_SIP_STACK_CTI_SUBSCRIBE_REQ:
      // A new subscriber is told of a live registration directly; without one it gets nothing.
      if (auto* h = Ie<uint32_t>(m, IE_SIP_STACK_CTI_SUBSCRIBER_HANDLE); h && rg->Registered)
        rg->Io->CtiTo(rg, *h);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_USER_AOR_CHANGED:
      // Closes without Delete, so no removal goes to the database. SipNetRgSFree still takes back
      // the count and reports the end of the registration.
      if (rg->Link.Id) rg->Io->ToLink(rg, rg->Link.Id, New77(KER_MESS_ENUM_SIP_STACK_LINK_TERMINATE_REQ, 16));
      Close(rg);
      break;
    case KER_MESS_ENUM_SIP_STACK_DB_NETITF_GET_USER_CONF:
      if (auto* p = Ie<SIP_STACK_S_REG_PERSISTENT>(m, IE_SIP_STACK_REG_PERSISTENT)) {
        rg->Persistent = *p;
        rg->HasPersistent = true;
      }
      if (auto* k = Ie<SIP_STACK_S_KEEP_ALIVE>(m, IE_SIP_STACK_KEEP_ALIVE)) rg->KeepAlive = *k;
      if (auto* s = Ie<int32_t>(m, IE_SIP_STACK_USER_SEC_ID)) rg->SecUserId = *s;
      if (SipNetUserTable* t = rg->Io->Users(rg)) SipNetUserTableSetParams(t, SipNetRgSBinding(rg));
      break;
    case KER_MESS_ENUM_SIP_STACK_NETITF_REG_SRV_CREATE_REQ:
      Restore(rg, m);
      break;
    case KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND:
      // Cleared so that SipNetRgSFree does not ask a dialog that is already gone to end its
      // session.
      rg->Dlg = 0;
      rg->Session = {0};
      Close(rg);
      break;
    default:
      break;
  }
}

// Decides whether the registration outlives its link. UDP does whenever persistence settings are
// known. For TCP and TLS the user's value decides and -1 leaves it to the port: Tcp -1 with
// TcpPersistent 1 survives, Tcp 0 does not.
void SipNetRgSLinkLost(SipNetRgS* rg) {
  if (rg->Closing || !rg->Link.Id) return;
  int32_t transport = rg->Link.Transport;
  bool survives = false;
  if (rg->HasPersistent) {
    if (transport == SIP_E_MSG_TRANSPORT_UDP)
      survives = true;
    else if (transport == SIP_E_MSG_TRANSPORT_TCP)
      survives = rg->Persistent.Tcp == -1 ? rg->Cfg.TcpPersistent != 0 : rg->Persistent.Tcp != 0;
    else if (transport == SIP_E_MSG_TRANSPORT_TLS)
      survives = rg->Persistent.Tls == -1 ? rg->Cfg.TlsPersistent != 0 : rg->Persistent.Tls != 0;
  }
  if (!survives || rg->Contact.Empty()) {
    Expired(rg);
    // Expired has already asked the database for the removal; without persistence settings the
    // object closes now and does not wait for the confirmation.
    if (!rg->HasPersistent) Close(rg);
    return;
  }
  // Stored again without its link, with what is left of its time.
  // The user keeps its contact; only the link is gone.
  rg->Link = {0, 0, -1};
  TableUpdate(rg);
  int32_t left = int32_t(SipNetRgSRemaining(rg, rg->Io->Now()));
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_DB_REGISTRAR_SET_USER_REQ, 512);
  AddUserAndCallId(rg, &m);
  KerMessAddIe(&m, &left, IE_SIP_STACK_REG_EXIPIRES, 4);
  KerMessAddIeCopy(&m, rg->Contact.Get());
  if (!rg->UserAgent.Empty()) KerMessAddIeCopy(&m, rg->UserAgent.Get());
  KerMessAddStr(&m, SIP_IE_MSG_HOST_NAME, rg->Domain.c_str());
  KerMessAddIe(&m, &rg->AppUaType, IE_SIP_STACK_REG_APP_UA_TYPE, 4);
  // The state stays as it was, so from idle the confirmation only stops the guard and no response
  // goes out.
  Guard(rg);
  rg->Io->ToDb(rg, m);
}

void SipNetRgSGuardExpired(SipNetRgS* rg) {
  if (!rg->Outstanding || rg->Closing) return;
  rg->Outstanding = 0;
  rg->LastResult = SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR;
  // Read before SetState resets it: a removal closes even without its confirmation, while a stored
  // contact lives on under its expiry timer.
  bool deleting = rg->State == SIP_STACK_NETITF_E_REG_SRV_STATE_CONTACT_DELETE;
  Answer(rg);
  SetState(rg, SIP_STACK_NETITF_E_REG_SRV_STATE_IDLE);
  if (deleting)
    Close(rg);
  else if (!rg->Contact.Empty())
    rg->Io->TimerStart(rg, rg->ExpiryMs);
}

SipNetUserBinding SipNetRgSBinding(const SipNetRgS* rg) {
  SipNetUserBinding b;
  b.Handle = rg->Handle;
  b.User = rg->User;
  b.UserName = rg->UserName;
  b.SecureMode = rg->SecureMode;
  b.KeepAlive = rg->KeepAlive;
  b.SecUserId = rg->SecUserId;
  b.Contact = rg->Contact.Get();
  b.LinkId = rg->Link.Id;
  b.Domain = rg->Domain;
  return b;
}

// Gives back what is still held: the transport count, the reported registration, and the session
// if the dialog has not ended it. Null is allowed.
void SipNetRgSFree(SipNetRgS* rg) {
  if (!rg) return;
  Leave(rg);
  if (rg->Registered) rg->Io->Cti(rg, SIP_STACK_E_REG_STATE_EXPIRED);
  if (rg->Dlg) {
    KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_REQ, 64);
    KerMessAddIe(&m, &rg->Session, IE_SIP_STACK_SESSION_ID, sizeof rg->Session);
    rg->Io->ToDlg(rg, m);
  }
  rg->State = -1;
  delete rg;
}

// Rounds up to whole seconds: 15,000,000 units left give 24,999,999 / 10,000,000 = 2. An expiry
// already past gives 1, not 0.
uint32_t SipNetRgSRemaining(const SipNetRgS* rg, uint64_t now) {
  if (rg->ExpiryAt <= now) return 1;
  uint64_t left = (rg->ExpiryAt - now + 9999999ull) / 10000000ull;
  return left < 1 ? 1 : uint32_t(left);
}

bool SipNetRgSMacFromInstance(KerMess* req, const SIP_STACK_S_TERM_TYPE_PARS& pars, uint8_t out[6]) {
  if (pars.MacFromUrn <= 0) return false;
  void* contact = KerMessFindIe(req, SIP_IE_MSG_HF_CONTACT);
  return contact && SipContactInstanceNode(contact, out) == 1;
}

namespace {
// A text in a 255-byte field: at most 254 bytes, never ending inside a UTF-8 character.
void CtiText(char (&out)[255], const std::string& text) {
  size_t n = std::min(text.size(), sizeof out - 1);
  // text[n] is the first byte cut off. If it is a continuation byte (10xxxxxx) the cut falls
  // inside a character, so n goes back to the lead byte: a 3-byte character at 253 to 255 makes n
  // 253 and is dropped whole.
  if (n < text.size())
    while (n && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  memcpy(out, text.data(), n);
  out[n] = 0;
}
}  // namespace

KerMess* SipNetCtiRegMess(const SipNetRgS* rg, int32_t state) {
  KerMess* m = New77(KER_MESS_ENUM_SIP_STACK_CTI_REGISTRATION, 640);
  KerMessAddIe(&m, &rg->Cfg.VirtAddr, IE_PS_VIRT_ADDR, 4);
  KerMessAddNodeId(&m);
  KerMessAddCtiTimestamp(&m);
  SIP_STACK_S_CTI_TERMINAL_REG r{};
  r.Id = rg->User.Id;
  r.RegState = state;
  CtiText(r.UserName, rg->UserName);
  CtiText(r.UserAgent, rg->UserAgentText);
  KerMessAddIe(&m, &r, IE_SIP_STACK_CTI_REGISTRATION, sizeof r);
  return m;
}
