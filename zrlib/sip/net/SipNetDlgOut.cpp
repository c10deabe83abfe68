// Outgoing sessions: the owner's SESSION_CREATE_REQ, the dialog's URIs, and its link.
#include "zrlib/sip/net/SipNetDlgOut.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/net/SipNetDlgFlow.h"
#include "zrlib/sip/net/SipNetMessBuild.h"

namespace {

using Link = SIP_STACK_NETITF_E_DLG_LINK_STATE;

// A negative Len counts as 0, so callers can compare the result with a sizeof without a sign
// surprise. The field itself must not be null.
uint32_t IeLen(void* ie) {
  int32_t n = KerIeHeader(ie)->Len;
  return n > 0 ? uint32_t(n) : 0;
}

// The text ends at the first NUL or at the field's length, whichever comes first, so a payload
// without a terminator is not read past its end. An absent and an empty field both give an empty
// string.
std::string IeText(void* ie) {
  if (!ie) return {};
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, IeLen(ie)));
}

// The pointer leads into the container itself, so writing through it edits the URI in place. A
// missing container, a missing base or one too short for the struct gives null.
SIP_S_MSG_URI_BASE* UriBase(void* uri) {
  auto* b = uri ? static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE)) : nullptr;
  return b && IeLen(b) >= sizeof *b ? b : nullptr;
}

uint32_t DefaultPort(int32_t transport) {
  return transport == SIP_E_MSG_TRANSPORT_TLS ? 5061 : 5060;
}

// A URI container copy {base, host name, user} kept in out.
void MakeUri(SipNetIeCopy* out, const SIP_S_MSG_URI_BASE& base, const std::string& host,
             const std::string& user) {
  // The message is only scratch space to build the container in: out takes its own copy, which
  // must happen before the release.
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, 0, 256);
  void* uri = KerMessAddIe(&m, nullptr, SIP_IE_MSG_URI, 0);
  KerMessAddChildIe(&m, &uri, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  if (!user.empty()) KerMessAddChildStr(&m, &uri, SIP_IE_MSG_USER_INFO, user.c_str());
  if (!host.empty()) KerMessAddChildStr(&m, &uri, SIP_IE_MSG_HOST_NAME, host.c_str());
  out->Set(uri);
  KerMessRelease(m);
}

// One message serves both outcomes: a status of 0 or more is a refusal and carries only that
// status, while -1 means success and carries the link's data. The link fields must therefore be
// filled before a call with -1.
void Conf(SipNetDlg* d, int32_t status) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_CONF, 256, 0);
  if (status >= 0) KerMessAddIe(&m, &status, SIP_IE_MSG_STATUS, 4);
  if (status < 0) {
    KerMessAddIe(&m, &d->LinkLocal, IE_SIP_STACK_SESSION_LOCAL_ADDR, sizeof d->LinkLocal);
    KerMessAddIe(&m, &d->LinkPeer, IE_SIP_STACK_SESSION_PEER_ADDR, sizeof d->LinkPeer);
    KerMessAddIe(&m, &d->LinkTransport, IE_SIP_STACK_TRANSPORT, 4);
    int32_t node = 0;
    KerMessAddIe(&m, &node, IE_SIP_STACK_BLNC_ID, 4);
    SIP_S_MSG_URI_BASE* rb = UriBase(d->RemoteUri.Get());
    int32_t scheme = rb ? rb->Scheme : SIP_E_MSG_URI_SCHEME_SIP;
    KerMessAddIe(&m, &scheme, IE_SIP_STACK_URI_SCHEME, 4);
  }
  SipNetDlgToOwner(d, m);
}

// A refusal: the owner hears the status, then the dialog ends without telling it again.
void Refuse(SipNetDlg* d, int32_t status) {
  // The order matters: the confirmation needs the owner still attached, and detaching must come
  // before the termination. Every caller returns right after Refuse, as the dialog is over.
  Conf(d, status);
  d->OwnerAttached = false;
  SipNetDlgTerminate(d);
}

void RequestLink(SipNetDlg* d) {
  // The state is set before the port is asked, because SipNetDlgAttachRetry ignores an answer that
  // finds any other state.
  d->LinkState = Link::SIP_STACK_NETITF_E_DLG_LINK_STATE_ATTACH_REQ;
  d->Io->RequestLink(d);
}

// The address is known: the remote URI is the target without transport, and the link is asked for.
void LinkSetup(SipNetDlg* d) {
  // A REGISTER names the same address of record on both sides, so the local URI is copied instead
  // of the target.
  if (d->SessionMethod == SIP_E_MSG_METHOD_REGISTER) {
    d->RemoteUri.Set(d->LocalUri.Get());
  } else {
    d->RemoteUri.Set(d->RemoteTarget.Get());
    // Only the copy loses its transport; RemoteTarget keeps the one that was chosen for the
    // request.
    if (SIP_S_MSG_URI_BASE* b = UriBase(d->RemoteUri.Get())) b->Transport = -1;
  }
  // This state must be set before the link is started: SipNetDlgStartLink can fail at once, and
  // SipNetDlgLinkFailed answers the owner with 503 only in OUT_WAIT_LINK.
  d->State = SIP_STACK_NETITF_E_DLG_STATE_OUT_WAIT_LINK;
  if (d->LinkState == Link::SIP_STACK_NETITF_E_DLG_LINK_STATE_IDLE) SipNetDlgStartLink(d);
}

void RequestKeepAlive(SipNetDlg* d) {
  SipNetDlgRequestKeepAlive(d, d->RequestUriUser);
}

// Our URIs take the link's local address where they name no host.
void TakeLocalAddress(SipNetDlg* d) {
  if (SIP_S_MSG_URI_BASE* b = UriBase(d->ContactUri.Get())) {
    if (SipNetUriHost(d->ContactUri.Get()).empty())
      b->HostAddr = d->LinkLocal;
    else
      b->HostAddr.Port = d->LinkLocal.Port;
    b->Transport = d->LinkTransport;
  }
  SIP_S_MSG_URI_BASE via;
  SipUriBaseInit(&via, SIP_E_MSG_URI_SCHEME_SIP);
  via.HostAddr = d->LinkLocal;
  via.Transport = d->LinkTransport;
  MakeUri(&d->ViaUri, via, std::string(), std::string());
  // A REGISTER is left out because its local URI was built with the proxy's or registrar's host,
  // never with the port's own.
  if (d->SessionMethod != SIP_E_MSG_METHOD_REGISTER)
    if (SIP_S_MSG_URI_BASE* b = UriBase(d->LocalUri.Get()))
      if (SipNetUriHost(d->LocalUri.Get()).empty()) b->HostAddr = d->LinkLocal;
}

}  // namespace

int32_t SipNetDlgSecureMode(int32_t portMode, int32_t userMode) {
  // Values are normalised before the maximum is taken, so a stray 7 cannot win over a real mode.
  // Either side can raise the mode but not lower it: port 1 and user 2 give 2.
  auto norm = [](int32_t m) { return m < 0 || m > 2 ? int32_t(SIP_STACK_E_SECURE_MODE_NONE) : m; };
  return std::max(norm(portMode), norm(userMode));
}

void SipNetDlgSessionCreateReq(SipNetDlg* d, KerMess* req, KER_T_HANDLE source) {
  if (d->State != SIP_STACK_NETITF_E_DLG_STATE_OUT_WAIT_SESSION) {
    Refuse(d, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR);
    return;
  }
  // The owner is stored ahead of the checks below, since each refusal is a message to it.
  d->Owner = source;
  d->SessionRef.Set(KerMessFindIe(req, IE_SIP_STACK_SESSION_REF));
  d->OwnerAttached = true;

  auto* method = static_cast<int32_t*>(KerMessFindIe(req, IE_SIP_STACK_SESSION_METHOD));
  d->SessionMethod = method ? *method : SIP_E_MSG_METHOD_INVITE;
  // The mere presence of the field turns the ping off; its value is not read.
  d->Ping = KerMessFindIe(req, IE_SIP_STACK_PING_DISABLE) == nullptr;

  void* ruri = KerMessFindIe(req, IE_SIP_STACK_REQUEST_URI);
  SIP_S_MSG_URI_BASE given;
  SipUriBaseInit(&given, -1);
  if (SIP_S_MSG_URI_BASE* b = UriBase(ruri)) given = *b;
  std::string host = ruri ? IeText(KerIeFindChild(ruri, SIP_IE_MSG_HOST_NAME)) : std::string();
  d->RequestUriUser = ruri ? IeText(KerIeFindChild(ruri, SIP_IE_MSG_USER_INFO)) : std::string();
  auto* sm = static_cast<int32_t*>(KerMessFindIe(req, IE_SIP_STACK_USER_SECURE_MODE));
  d->UserSecureMode = sm ? *sm : SIP_STACK_E_SECURE_MODE_NONE;
  int32_t mode = SipNetDlgSecureMode(d->PortSecureMode, d->UserSecureMode);
  d->Sips = mode == SIP_STACK_E_SECURE_MODE_SIPS;

  int32_t scheme = given.Scheme == SIP_E_MSG_URI_SCHEME_SIP || given.Scheme == SIP_E_MSG_URI_SCHEME_SIPS
                       ? given.Scheme
                       : (d->Sips ? SIP_E_MSG_URI_SCHEME_SIPS : SIP_E_MSG_URI_SCHEME_SIP);
  // Without scheme, transport or port in the URI, mode NONE gives sip over UDP to 5060, and the
  // TLS mode gives sip over TLS to 5061. The port default has to wait until the transport is
  // settled.
  int32_t transport = given.Transport;
  if (transport != SIP_E_MSG_TRANSPORT_UDP && transport != SIP_E_MSG_TRANSPORT_TCP &&
      transport != SIP_E_MSG_TRANSPORT_TLS) {
    if (mode == SIP_STACK_E_SECURE_MODE_NONE)
      transport = scheme == SIP_E_MSG_URI_SCHEME_SIPS ? SIP_E_MSG_TRANSPORT_TLS : SIP_E_MSG_TRANSPORT_UDP;
    else
      transport = SIP_E_MSG_TRANSPORT_TLS;
  }
  // The defaults above always satisfy SIPS, so only a scheme or transport that the owner gave
  // explicitly can fail here.
  if (d->Sips && (scheme != SIP_E_MSG_URI_SCHEME_SIPS || transport != SIP_E_MSG_TRANSPORT_TLS)) {
    Refuse(d, SIP_E_MSG_STATUS_NOT_FOUND);
    return;
  }
  if (given.HostAddr.Port == 0) given.HostAddr.Port = DefaultPort(transport);

  if (auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(req, IE_SIP_STACK_USER_ID)))
    if (IeLen(u) >= sizeof *u) d->User = *u;
  void* lun = KerMessFindIe(req, IE_SIP_STACK_LOCAL_USER_NAME);
  d->LocalUserName = IeText(lun);
  // The test is on the field, not on its text: a name that is present but empty passes.
  if (!lun && d->SessionMethod != SIP_E_MSG_METHOD_OPTIONS) {
    Refuse(d, SIP_E_MSG_STATUS_FORBIDDEN);
    return;
  }
  if (auto* ka = static_cast<SIP_STACK_S_KEEP_ALIVE*>(KerMessFindIe(req, IE_SIP_STACK_KEEP_ALIVE)))
    if (IeLen(ka) >= sizeof *ka) d->KeepAlive = *ka;

  std::string proxyHost = IeText(KerMessFindIe(req, IE_SIP_STACK_PROXY_SRV_HOST_NAME));
  SIP_S_MSG_URI_BASE local;
  SipUriBaseInit(&local, scheme);
  if (d->SessionMethod == SIP_E_MSG_METHOD_REGISTER) {
    // The proxy's name wins over the URI's host. With a proxy but no URI host this step succeeds,
    // and the host check further down still refuses with 404.
    std::string localHost = proxyHost.empty() ? host : proxyHost;
    if (localHost.empty()) {
      Refuse(d, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
      return;
    }
    MakeUri(&d->LocalUri, local, localHost, d->LocalUserName);
  } else {
    // The port's own URI: its domain, or (once the link is there) its address.
    MakeUri(&d->LocalUri, local, d->Caps.LocalDomain, d->LocalUserName);
  }
  if (d->User.Type == SIP_STACK_E_USER_TYPE_ACCOUNT) {
    d->AuthHosts.clear();
    if (!host.empty()) d->AuthHosts.push_back(host);
    if (!proxyHost.empty()) d->AuthHosts.push_back(proxyHost);
  }

  d->DisplayName = IeText(KerMessFindIe(req, SIP_IE_MSG_DISPLAY_NAME));
  SIP_S_MSG_URI_BASE contact;
  SipUriBaseInit(&contact, scheme);
  contact.Transport = transport;
  MakeUri(&d->ContactUri, contact, d->Caps.LocalDomain, d->LocalUserName);
  d->ContactNeeded =
      d->SessionMethod == SIP_E_MSG_METHOD_INVITE || d->SessionMethod == SIP_E_MSG_METHOD_SUBSCRIBE;

  // Host text is required even if the URI base carries a numeric address.
  if (host.empty()) {
    Refuse(d, SIP_E_MSG_STATUS_NOT_FOUND);
    return;
  }
  SIP_S_MSG_URI_BASE target = given;
  target.Scheme = scheme;
  target.Transport = transport;
  NET_S_IP_ADDR ip{};
  bool numeric = NetAddrFromText(&ip, host.c_str(), -1) != 0;
  if (numeric) target.HostAddr.Ip = ip;
  // The request URI of a REGISTER names the registrar's domain and so carries no user part.
  MakeUri(&d->RemoteTarget, target, host,
          d->SessionMethod == SIP_E_MSG_METHOD_REGISTER ? std::string() : d->RequestUriUser);
  d->Id.CallId = SipNetDlgCallIdNew();
  d->Id.LocalTag = SipNetDlgTagNew();
  if (numeric) {
    LinkSetup(d);
    return;
  }
  // Set before the lookup starts, because SipNetDlgResolved drops an answer that finds the dialog
  // in another state.
  d->State = SIP_STACK_NETITF_E_DLG_STATE_OUT_RESOLVE_LINK;
  d->Io->Resolve(d, host);
}

void SipNetDlgStartLink(SipNetDlg* d) {
  void* hop = SipNetDlgRequestUri(d);
  SIP_S_MSG_URI_BASE* b = UriBase(hop);
  if (!b) {
    SipNetDlgLinkFailed(d);
    return;
  }
  d->PeerAddr = b->HostAddr;
  // The hop may be a strict route without a transport, so it is derived again here: sips gives TLS
  // and 5061, anything else UDP and 5060.
  d->PeerTransport = b->Transport >= 0                        ? b->Transport
                     : b->Scheme == SIP_E_MSG_URI_SCHEME_SIPS ? int32_t(SIP_E_MSG_TRANSPORT_TLS)
                                                              : int32_t(SIP_E_MSG_TRANSPORT_UDP);
  if (d->PeerAddr.Port == 0) d->PeerAddr.Port = DefaultPort(d->PeerTransport);
  if (d->PeerAddr.Ip.Version == 0) {
    std::string host = SipNetUriHost(hop);
    NET_S_IP_ADDR ip{};
    if (host.empty()) {
      SipNetDlgLinkFailed(d);
      return;
    }
    if (!NetAddrFromText(&ip, host.c_str(), -1)) {
      // This link state tells SipNetDlgResolved that the answer belongs to the next hop and not to
      // the session's target.
      d->LinkState = Link::SIP_STACK_NETITF_E_DLG_LINK_STATE_RESOLVE_PEER;
      d->Io->Resolve(d, host);
      return;
    }
    d->PeerAddr.Ip = ip;
  }
  RequestLink(d);
}

void SipNetDlgResolved(SipNetDlg* d, const NET_S_IP_ADDR* addr) {
  // Two lookups share this callback. The next hop's is recognised by LinkState and tested first;
  // the target's needs OUT_RESOLVE_LINK, and other answers are dropped.
  if (d->LinkState == Link::SIP_STACK_NETITF_E_DLG_LINK_STATE_RESOLVE_PEER) {
    if (!addr) {
      SipNetDlgLinkFailed(d);
      return;
    }
    d->PeerAddr.Ip = *addr;
    RequestLink(d);
    return;
  }
  if (d->State != SIP_STACK_NETITF_E_DLG_STATE_OUT_RESOLVE_LINK) return;
  if (!addr) {
    Refuse(d, SIP_E_MSG_STATUS_NOT_FOUND);
    return;
  }
  if (SIP_S_MSG_URI_BASE* b = UriBase(d->RemoteTarget.Get())) b->HostAddr.Ip = *addr;
  LinkSetup(d);
}

void SipNetDlgLinkAttached(SipNetDlg* d, uint32_t link, const NET_S_TCPUDP_ADDR* local,
                           const NET_S_TCPUDP_ADDR* peer, int32_t transport) {
  d->AttachRetries = 0;
  if (d->Link && d->Link != link) d->Io->BreakLink(d, d->Link);
  // Worked out before d->Link is overwritten. It stays false for a first link and for the same
  // link reported again, so only a real change repeats the keep-alive request below.
  bool again = d->Link != 0 && d->Link != link;
  d->Link = link;
  d->LinkLocal = *local;
  d->LinkPeer = *peer;
  d->LinkTransport = transport;
  d->LinkState = Link::SIP_STACK_NETITF_E_DLG_LINK_STATE_READY;
  if (d->State == SIP_STACK_NETITF_E_DLG_STATE_OUT_WAIT_LINK) {
    TakeLocalAddress(d);
    Conf(d, -1);
    d->State = SIP_STACK_NETITF_E_DLG_STATE_OUT_FIRST_TRANS;
    d->OutState = SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_IDLE;
    RequestKeepAlive(d);
  } else if (again && d->KeepAliveRequested) {
    RequestKeepAlive(d);
  }
  // Transactions still without a final response follow the dialog to its present link; finished
  // ones are left alone.
  for (const SipNetDlgUac& u : d->Uacs)
    if (!u.Final) d->Io->AttachTrans(d, u.Trans);
}

void SipNetDlgAttachRetry(SipNetDlg* d) {
  if (d->LinkState != Link::SIP_STACK_NETITF_E_DLG_LINK_STATE_ATTACH_REQ) return;
  // The first request is not counted, so the port is asked up to eleven times before the failure.
  // An attached link sets the count back to 0.
  if (d->AttachRetries < SIP_NET_DLG_ATTACH_RETRIES) {
    ++d->AttachRetries;
    RequestLink(d);
    return;
  }
  SipNetDlgLinkFailed(d);
}

void SipNetDlgLinkFailed(SipNetDlg* d) {
  d->LinkState = Link::SIP_STACK_NETITF_E_DLG_LINK_STATE_ERROR;
  if (d->State == SIP_STACK_NETITF_E_DLG_STATE_OUT_WAIT_LINK) {
    Refuse(d, SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE);
    return;
  }
  // Every client transaction still waiting ends as its link does: with a made-up 480.
  std::vector<std::pair<uint32_t, SIP_S_MSG_CSEQ>> pending;
  // The list is copied first so that the loop below does not depend on d->Uacs staying unchanged
  // while responses are handled. ACK is left out because SIP gives it no response.
  for (const SipNetDlgUac& u : d->Uacs)
    if (!u.Final && u.Method != SIP_E_MSG_METHOD_ACK)
      pending.push_back({u.Trans, SIP_S_MSG_CSEQ{u.CSeq, u.Method}});
  for (const auto& [trans, cseq] : pending) {
    KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, 128);
    void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
    SIP_S_MSG_HEAD_BASE base{2, 0, -1, SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE, -1};
    KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
    KerMessAddIe(&m, &cseq, SIP_IE_MSG_HF_CSEQ, sizeof cseq);
    SipNetDlgRecvResponse(d, trans, m);
    KerMessRelease(m);
    // A made-up response can end the dialog, and the rest must then not be delivered. The message
    // is released before this test, so leaving early leaks nothing.
    if (d->State == SIP_STACK_NETITF_E_DLG_STATE_TERMINATE) return;
  }
}

void SipNetDlgRequestKeepAlive(SipNetDlg* d, const std::string& userName) {
  SIP_STACK_S_KEEP_ALIVE ka = d->KeepAlive;
  // Only the local copy changes, so d->KeepAlive still reads -1 afterwards. Mode -2 returns below
  // without setting KeepAliveRequested, so a later change of link does not ask either.
  if (ka.Mode == -1) ka = SIP_STACK_S_KEEP_ALIVE{0, 0};  // no registered users nor accounts yet: NONE
  if (ka.Mode < 0 || ka.Mode > 2) return;
  d->KeepAliveRequested = true;
  d->Io->ToLink(d, SipNetDlgBuildKeepAliveReq(d, &ka, userName));
}
