// Incoming sessions: the dialog from the first INVITE, the offer to the session handler and its answer.
#include "zrlib/sip/net/SipNetDlgIn.h"

#include <cstring>

#include "zrlib/core/netaddr/NetAddr.h"
#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/net/SipNetDlgFlow.h"
#include "zrlib/sip/net/SipNetDlgOut.h"
#include "zrlib/sip/net/SipNetMessBuild.h"

namespace {

using In = SIP_STACK_NETITF_E_DLG_IN_REQ_STATE;

// A negative length counts as 0. Compared directly with an unsigned sizeof, -1 would turn into a
// huge value and pass the size checks below.
uint32_t IeLen(void* ie) {
  int32_t n = KerIeHeader(ie)->Len;
  return n > 0 ? uint32_t(n) : 0;
}

// Returns null for a null URI, one without a base element, or a base shorter than the struct, so
// after one null check a caller may read every field.
SIP_S_MSG_URI_BASE* UriBase(void* uri) {
  auto* b = uri ? static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE)) : nullptr;
  return b && IeLen(b) >= sizeof *b ? b : nullptr;
}

// A null URI and one without user info both give an empty string, which lets callers chain this
// onto HeaderUri without a check of their own.
std::string UriUser(void* uri) {
  KerStrSlice s{};
  if (!uri || !KerIeFindChildStr(uri, SIP_IE_MSG_USER_INFO, &s)) return std::string();
  return std::string(s.ptr, s.len);
}

void* HeaderUri(KerMess* m, int32_t id) {
  void* h = KerMessFindIe(m, id);
  return h ? KerIeFindChild(h, SIP_IE_MSG_URI) : nullptr;
}

void* RequestUri(KerMess* m) {
  void* head = KerMessFindIe(m, SIP_IE_MSG_HEAD);
  return head ? KerIeFindChild(head, SIP_IE_MSG_URI) : nullptr;
}

// The URI is assembled inside a scratch message, so out must be set before that message is
// released. An empty host or user adds no element.
void MakeUri(SipNetIeCopy* out, const SIP_S_MSG_URI_BASE& base, const std::string& host,
             const std::string& user) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, 0, 256);
  void* uri = KerMessAddIe(&m, nullptr, SIP_IE_MSG_URI, 0);
  KerMessAddChildIe(&m, &uri, &base, SIP_IE_MSG_URI_BASE, sizeof base);
  if (!user.empty()) KerMessAddChildStr(&m, &uri, SIP_IE_MSG_USER_INFO, user.c_str());
  if (!host.empty()) KerMessAddChildStr(&m, &uri, SIP_IE_MSG_HOST_NAME, host.c_str());
  out->Set(uri);
  KerMessRelease(m);
}

// URIs, Contact and route set from an INVITE or SUBSCRIBE; SIP_E_MSG_STATUS_OK or the refusal.
int32_t SetupFromRequest(SipNetDlg* d, KerMess* req) {
  void* contact = HeaderUri(req, SIP_IE_MSG_HF_CONTACT);
  void* from = HeaderUri(req, SIP_IE_MSG_HF_FROM);
  void* to = HeaderUri(req, SIP_IE_MSG_HF_TO);
  void* ruri = RequestUri(req);
  // This check precedes every write to the dialog. UriBase accepts null, so a request without a
  // head also ends here with 400. Contact is only known to exist, not to have a base, hence the
  // test of cb below.
  if (!contact || !from || !to || !UriBase(ruri)) return SIP_E_MSG_STATUS_BAD_REQUEST;
  d->RemoteTarget.Set(contact);
  d->RemoteUri.Set(from);
  d->LocalUri.Set(to);
  SIP_S_MSG_URI_BASE* rb = UriBase(ruri);
  SIP_S_MSG_URI_BASE* cb = UriBase(contact);
  // Our Contact is sips when the Request-URI is. Otherwise it follows the peer's Contact:
  // Request-URI sip with Contact sips gives sips, and a Contact without a readable base gives sip.
  int32_t scheme = rb->Scheme == SIP_E_MSG_URI_SCHEME_SIPS ? int32_t(SIP_E_MSG_URI_SCHEME_SIPS)
                   : cb                                    ? cb->Scheme
                                                           : int32_t(SIP_E_MSG_URI_SCHEME_SIP);
  if (rb->Scheme == SIP_E_MSG_URI_SCHEME_SIPS && d->LinkTransport == SIP_E_MSG_TRANSPORT_TLS) d->Sips = true;
  d->RequestUriUser = UriUser(ruri);
  if (d->RequestUriUser.empty()) return SIP_E_MSG_STATUS_NOT_FOUND;
  // A host name the peer called us by stays in our Contact; an address is the link's anyway.
  std::string host = SipNetUriHost(ruri);
  NET_S_IP_ADDR ip{};
  if (!host.empty() && NetAddrFromText(&ip, host.c_str(), -1)) host.clear();
  // Second choice after the peer's host name. If the port has no local domain either, host stays
  // empty and the link address is used.
  if (host.empty()) host = d->Caps.LocalDomain;
  SIP_S_MSG_URI_BASE own;
  SipUriBaseInit(&own, scheme);
  own.Transport = d->LinkTransport;
  if (host.empty())
    own.HostAddr = d->LinkLocal;
  else
    own.HostAddr.Port = d->LinkLocal.Port;
  MakeUri(&d->ContactUri, own, host, d->RequestUriUser);
  SIP_S_MSG_URI_BASE via;
  SipUriBaseInit(&via, SIP_E_MSG_URI_SCHEME_SIP);
  via.HostAddr = d->LinkLocal;
  via.Transport = d->LinkTransport;
  // The Via URI has neither name nor user, just the link's address. Its scheme is sip even over
  // TLS, because the transport field carries that difference.
  MakeUri(&d->ViaUri, via, std::string(), std::string());
  d->ContactNeeded = true;
  SipNetDlgRouteSetFrom(d, req, false);
  return SIP_E_MSG_STATUS_OK;
}

// The link is tested before the scheme. In SIPS mode a sip Request-URI over TCP therefore gets
// 403, and only over TLS does it get 416.
int32_t SecureModeStatus(const SipNetDlg* d, KerMess* req) {
  int32_t mode = SipNetDlgSecureMode(d->PortSecureMode, d->UserSecureMode);
  if (mode == SIP_STACK_E_SECURE_MODE_NONE) return SIP_E_MSG_STATUS_OK;
  if (d->LinkTransport != SIP_E_MSG_TRANSPORT_TLS) return SIP_E_MSG_STATUS_FORBIDDEN;
  SIP_S_MSG_URI_BASE* rb = UriBase(RequestUri(req));
  if (mode == SIP_STACK_E_SECURE_MODE_SIPS && (!rb || rb->Scheme != SIP_E_MSG_URI_SCHEME_SIPS))
    return SIP_E_MSG_STATUS_UNSUPPORTED_URI_SCHEME;
  return SIP_E_MSG_STATUS_OK;
}

// The owner learns the dialog's identity before the request, so it can find the dialog by it.
void SendId(SipNetDlg* d) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_DLG_ID, 256, 0);
  KerMessAddStr(&m, SIP_IE_MSG_HF_CALL_ID, d->Id.CallId.c_str());
  // The peer sent the request, so its tag is the From tag and ours the To tag.
  KerMessAddStr(&m, SIP_IE_MSG_FROM_TAG, d->Id.RemoteTag.c_str());
  KerMessAddStr(&m, SIP_IE_MSG_TO_TAG, d->Id.LocalTag.c_str());
  SipNetDlgToOwner(d, m);
}

}  // namespace

int SipNetDlgSessionCreateInd(SipNetDlg* d, const SipNetDlgInRequest& in, KER_T_HANDLE receiver,
                              int32_t* status) {
  KerMess* req = in.Request;
  SIP_S_MSG_HEAD_BASE* base = nullptr;
  if (void* head = KerMessFindIe(req, SIP_IE_MSG_HEAD))
    base = static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE));
  auto* cseq = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(req, SIP_IE_MSG_HF_CSEQ));
  *status = SIP_E_MSG_STATUS_BAD_REQUEST;
  // Status already holds 400 here and keeps it through the Replaces check below.
  if (!base || !cseq || IeLen(cseq) < sizeof *cseq) return 0;
  d->State = SIP_STACK_NETITF_E_DLG_STATE_IN_WAIT_REQUEST;
  d->Incoming = true;
  d->SessionMethod = base->Method;
  d->Link = in.Link;
  d->LinkLocal = in.Local;
  d->LinkPeer = in.Peer;
  d->LinkTransport = in.Transport;
  // The request arrived on this link, so none has to be requested. StartUac drops outgoing
  // messages unless the state is READY and Link is set.
  d->LinkState = SIP_STACK_NETITF_E_DLG_LINK_STATE_READY;
  d->User = in.User;
  // The caller's name as the request asserts it (its keep-alive names it).
  for (int32_t id : {int32_t(SIP_IE_MSG_HF_P_ASSERTED_IDENTITY), int32_t(SIP_IE_MSG_HF_P_PREFERRED_IDENTITY),
                     int32_t(SIP_IE_MSG_HF_FROM)})
    if (d->CallerName.empty()) d->CallerName = UriUser(HeaderUri(req, id));
  d->Id = SipNetDlgIdFromRequest(req);
  // Must follow the line above, which replaces the whole Id. The tag has to equal the one the link
  // writes into the responses, or later requests from the peer would not match this dialog.
  d->Id.LocalTag = in.LocalTag;
  // Later peer requests must exceed this number: after an INVITE with CSeq 7, another 7 is refused
  // and 8 is accepted.
  d->LastRemoteCSeq = cseq->Sequence;
  int replaces = 0;
  for (void* ie = KerMessFindIe(req, SIP_IE_MSG_HF_REPLACES); ie;
       ie = KerMessFindNextIe(req, ie, SIP_IE_MSG_HF_REPLACES))
    ++replaces;
  if (replaces > 1 || (replaces && base->Method != SIP_E_MSG_METHOD_INVITE)) return 0;
  if ((*status = SecureModeStatus(d, req)) != SIP_E_MSG_STATUS_OK) return 0;
  if ((*status = SetupFromRequest(d, req)) != SIP_E_MSG_STATUS_OK) return 0;
  // Tested last, so a faulty request gets its own error status even when no session handler is
  // there.
  if (!receiver) {
    *status = SIP_E_MSG_STATUS_SERVICE_UNAVAILABLE;
    return 0;
  }
  // The request waits in the dialog as its current one until the receiver takes the session.
  d->Current =
      SipNetDlgInReq{in.Trans, KerMessCopy(req), base->Method, cseq->Sequence, SipNetDlgBranchOf(req)};
  d->InState = In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_REQ;
  d->Owner = receiver;

  uint16_t type =
      replaces ? KER_MESS_ENUM_SIP_STACK_SESSION_REPLACE_IND : KER_MESS_ENUM_SIP_STACK_SESSION_CREATE_IND;
  KerMess* m = SipNetDlgMessNew(d, type, 1024, in.Trans);
  SIP_STACK_S_SESSION_ID sid{d->Handle};
  KerMessAddIe(&m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
  KerMessAddIe(&m, &d->SessionMethod, IE_SIP_STACK_SESSION_METHOD, 4);
  KerMessAddIe(&m, &d->User, IE_SIP_STACK_USER_ID, sizeof d->User);
  if (!in.UserName.empty()) KerMessAddStr(&m, IE_SIP_STACK_USER_NAME, in.UserName.c_str());
  KerMessAddIe(&m, &d->UserSecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  KerMessAddIe(&m, &d->LinkLocal, IE_SIP_STACK_SESSION_LOCAL_ADDR, sizeof d->LinkLocal);
  KerMessAddIe(&m, &d->LinkPeer, IE_SIP_STACK_SESSION_PEER_ADDR, sizeof d->LinkPeer);
  // The session and transaction addresses are the same here, since the first request's transaction
  // runs on the dialog's own link.
  KerMessAddIe(&m, &d->LinkLocal, IE_SIP_STACK_TRANS_LOCAL_ADDR, sizeof d->LinkLocal);
  KerMessAddIe(&m, &d->LinkPeer, IE_SIP_STACK_TRANS_PEER_ADDR, sizeof d->LinkPeer);
  KerMessAddIe(&m, &d->LinkTransport, IE_SIP_STACK_TRANSPORT, 4);
  SIP_S_MSG_URI_BASE* rb = UriBase(RequestUri(req));
  int32_t scheme = rb ? rb->Scheme : int32_t(SIP_E_MSG_URI_SCHEME_SIP);
  KerMessAddIe(&m, &scheme, IE_SIP_STACK_URI_SCHEME, 4);
  SIP_STACK_S_KEEP_ALIVE ka = d->KeepAlive;
  KerMessAddIe(&m, &ka, IE_SIP_STACK_KEEP_ALIVE, sizeof ka);
  if (void* head = KerMessFindIe(req, SIP_IE_MSG_HEAD)) KerMessAddIeCopy(&m, head);
  if (replaces)
    if (void* r = KerMessFindIe(req, SIP_IE_MSG_HF_REPLACES)) KerMessAddIeCopy(&m, r);
  d->State = SIP_STACK_NETITF_E_DLG_STATE_IN_CREATE_SESSION;
  // Has to run before the offer is sent, because the dialog may no longer exist afterwards.
  SipNetDlgRequestKeepAlive(d, d->CallerName);
  // The offer goes last: the owner's answer may run in the dialog's object on another thread at
  // once, and must find the dialog waiting for it.
  d->Io->ToOwner(d, m);
  *status = SIP_E_MSG_STATUS_OK;
  // From the send onwards d must not be touched; status belongs to the caller and may still be
  // written.
  return 1;
}

// A status element in the answer means refusal, whatever its value; an answer without one accepts
// the session.
void SipNetDlgSessionCreateResp(SipNetDlg* d, KerMess* resp, KER_T_HANDLE source) {
  // Drops a second or late answer, since either outcome of the first one leaves this state.
  if (d->State != SIP_STACK_NETITF_E_DLG_STATE_IN_CREATE_SESSION) return;
  auto* st = static_cast<int32_t*>(KerMessFindIe(resp, SIP_IE_MSG_STATUS));
  if (st && IeLen(st) >= 4) {
    // The refusal is the request's answer, with the owner's Reason; the owner knows the session
    // is gone, so it hears nothing more.
    if (d->Current.Request) {
      KerMess* copy = KerMessCopy(resp);
      // The owner's trace address is hidden and replaced, so that the copy names the server
      // transaction waiting for the answer.
      KerMessIgnoreIe(copy, IE_SIP_STACK_TRACE_ADDR);
      SIP_STACK_S_TRACE_ADDR ta{d->Link, d->Current.Trans, d->Handle};
      KerMessAddIe(&copy, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
      d->Io->ToTrans(d, d->Current.Trans, copy);
      KerMessRelease(d->Current.Request);
      // Cleared before SipNetDlgTerminate, which answers pending peer requests and would otherwise
      // answer this one a second time.
      d->Current = SipNetDlgInReq{};
    }
    d->Owner = 0;
    SipNetDlgTerminate(d);
    return;
  }
  // The session belongs to whoever answered, which need not be the receiver the offer went to.
  d->Owner = source;
  d->SessionRef.Clear();
  if (void* ref = KerMessFindIe(resp, IE_SIP_STACK_SESSION_REF)) d->SessionRef.Set(ref);
  // Must be set before the two sends below: SipNetDlgToOwner releases messages while no owner is
  // attached.
  d->OwnerAttached = true;
  d->State = SIP_STACK_NETITF_E_DLG_STATE_IN_WAIT_RESP;
  if (d->SessionMethod == SIP_E_MSG_METHOD_INVITE) SendId(d);
  SipNetDlgFirstRequestToOwner(d);
}
