// The messages a dialog assembles: wire requests, ACK, CANCEL, status-only messages, Contact,
// credentials, and new tags and Call-IDs.
#include "zrlib/sip/net/SipNetMessBuild.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/net/SipNetTrans.h"
#include "zrlib/sip/net/SipNetTransUas.h"
#include "zrlib/sip/portstack/PsTypes.h"
#include "zrlib/sip/sdp/SdpTypes.h"
#include "zrlib/sip/syntax/SipVocabulary.h"
#include "zrlib/sip/syntax/SipWriter.h"

namespace {

// Assembles a dialog's messages as trees of kernel elements, where a header is an empty container
// filled with children. SipNetDlgMessNew starts a message with the port and trace addresses, and
// the Add helpers append headers in the order the builders call them. Message and container go by
// address, so a caller works on with whatever pointers a call leaves there. Addresses, tags,
// routes and credentials come from the SipNetDlg. The cached digest-uri is written back to it, and
// an INVITE's credentials to its SipNetDlgUac, where the later ACK finds them.
uint32_t IeLen(void* ie) {
  int32_t n = KerIeHeader(ie)->Len;
  return n > 0 ? uint32_t(n) : 0;
}

std::string IeText(void* ie) {
  if (!ie) return {};
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, IeLen(ie)));
}

void* AddChildCopy(KerMess** slot, void** container, void* ie) {
  return KerMessAddChildIe(slot, container, ie, KerIeHeader(ie)->Type, IeLen(ie));
}

// A container whose children are copies: {id: uri copy}.
void* AddUriHeader(KerMess** slot, int32_t id, void* uri) {
  void* h = KerMessAddIe(slot, nullptr, id, 0);
  if (uri) AddChildCopy(slot, &h, uri);
  return h;
}

void AddBranch(KerMess** slot, void** via, const std::string& key) {
  std::string branch = std::string(SIP_BRANCH_COOKIE) + key;
  // The record is the fixed part up to Id, then the cookie, the key and a terminating zero that
  // comes from the zero-filled vector. A key of 8 characters after the 7 of z9hG4bK gives
  // offsetof(Id) + 16 bytes.
  std::vector<uint8_t> rec(offsetof(SIP_S_MSG_BRANCH, Id) + branch.size() + 1, 0);
  uint32_t unique = 1;
  memcpy(rec.data(), &unique, 4);
  memcpy(rec.data() + offsetof(SIP_S_MSG_BRANCH, Id), branch.data(), branch.size());
  KerMessAddChildIe(slot, via, rec.data(), SIP_IE_MSG_BRANCH, uint32_t(rec.size()));
}

void AddHead(KerMess** slot, SipNetDlg* d, int32_t method) {
  void* head = KerMessAddIe(slot, nullptr, SIP_IE_MSG_HEAD, 0);
  // The two -1 stand where a response has its status; the status builders put -1 in the method's
  // place instead.
  SIP_S_MSG_HEAD_BASE base{2, 0, method, -1, -1};
  KerMessAddChildIe(slot, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  if (void* uri = SipNetDlgRequestUri(d)) AddChildCopy(slot, &head, uri);
}

// Via names ViaUri, with its host name if it has one, or else the link's local address alone.
// SipViaBaseInit must come first, since it sets up vb with the link's transport and the lines
// after it only override fields. A negative transport in the URI leaves the link's in place.
void AddVia(KerMess** slot, SipNetDlg* d, const std::string& key) {
  void* via = KerMessAddIe(slot, nullptr, SIP_IE_MSG_HF_VIA, 0);
  SIP_S_MSG_VIA_BASE vb;
  SipViaBaseInit(&vb, d->LinkTransport);
  std::string host;
  if (void* uri = d->ViaUri.Get()) {
    if (auto* ub = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE))) {
      vb.HostAddr = ub->HostAddr;
      if (ub->Transport >= 0) vb.Transport = ub->Transport;
    }
    host = SipNetUriHost(uri);
  } else {
    vb.HostAddr = d->LinkLocal;
  }
  vb.Rport = true;
  KerMessAddChildIe(slot, &via, &vb, SIP_IE_MSG_VIA_BASE, sizeof vb);
  if (!host.empty()) KerMessAddChildStr(slot, &via, SIP_IE_MSG_HOST_NAME, host.c_str());
  AddBranch(slot, &via, key);
}

void AddFrom(KerMess** slot, SipNetDlg* d) {
  void* from = KerMessAddIe(slot, nullptr, SIP_IE_MSG_HF_FROM, 0);
  if (!d->DisplayName.empty())
    KerMessAddChildStr(slot, &from, SIP_IE_MSG_DISPLAY_NAME, d->DisplayName.c_str());
  if (void* uri = d->LocalUri.Get()) AddChildCopy(slot, &from, uri);
  if (!d->Id.LocalTag.empty()) KerMessAddChildStr(slot, &from, SIP_IE_MSG_TAG, d->Id.LocalTag.c_str());
}

// The tag is a parameter because its source differs: a request takes the dialog's remote tag, an
// ACK the tag of the response it answers. An empty tag is left out.
void AddTo(KerMess** slot, SipNetDlg* d, const std::string& tag) {
  void* to = KerMessAddIe(slot, nullptr, SIP_IE_MSG_HF_TO, 0);
  if (void* uri = d->RemoteUri.Get()) AddChildCopy(slot, &to, uri);
  if (!tag.empty()) KerMessAddChildStr(slot, &to, SIP_IE_MSG_TAG, tag.c_str());
}

void AddCallIdCSeq(KerMess** slot, SipNetDlg* d, uint32_t number, int32_t method) {
  KerMessAddStr(slot, SIP_IE_MSG_HF_CALL_ID, d->Id.CallId.c_str());
  SIP_S_MSG_CSEQ cseq{number, method};
  KerMessAddIe(slot, &cseq, SIP_IE_MSG_HF_CSEQ, sizeof cseq);
}

void AddRoutes(KerMess** slot, SipNetDlg* d) {
  if (void* routes = d->RouteSet.Get()) KerMessAddIeCopy(slot, routes);
  // With a strict route the Request-URI holds that route, so the remote target travels as the last
  // Route; without this step the request would not carry it.
  if (!d->StrictRoute.Empty() && !d->RouteSet.Empty())
    AddUriHeader(slot, SIP_IE_MSG_HF_ROUTE, d->RemoteTarget.Get());
}

// The digest-uri of the dialog's requests: the remote target's text, written once.
const std::string& DigestUri(SipNetDlg* d) {
  // An empty result, from no target or a text that does not fit, is tried again at the next call.
  // Once filled, the text stays even if RemoteTarget changes, until DigestUri is cleared.
  if (d->DigestUri.empty()) d->DigestUri = SipNetUriText(d->RemoteTarget.Get());
  return d->DigestUri;
}

}  // namespace

// Works as a list of what may pass from the owner to the wire. Headers the builder writes itself,
// such as Via, From or CSeq, must stay off it, or the request would carry them twice.
bool SipNetOwnerFieldCopied(int32_t id) {
  switch (id) {
    case SIP_IE_MSG_BODY:
    case SIP_IE_MSG_HF_CONTENT_LENGTH:
    case SIP_IE_MSG_HF_CONTENT_TYPE:
    case SIP_IE_MSG_HF_EVENT:
    case SIP_IE_MSG_HF_EXPIRES:
    case SIP_IE_MSG_HF_MIN_EXPIRES:
    case SIP_IE_MSG_HF_REASON:
    case SDP_IE_SESSION:
    case SIP_IE_MSG_BODY_PBX_DTMF:
    case SIP_IE_MSG_BODY_PBX_FLASH:
    case IE_SIP_STACK_NO_RESPONSE:
      return true;
    default:
      return false;
  }
}

std::string SipNetDlgTagNew() {
  char counter[9], random[9];
  SipNetTagNew(counter);
  SipNetBranchKeyNew(random);
  return std::string(counter) + random;
}

std::string SipNetDlgCallIdNew() {
  char counter[17], random[9];
  SipNetCallIdNew(counter);
  SipNetBranchKeyNew(random);
  return std::string(counter) + random;
}

std::string SipNetUriHost(void* uri) {
  return uri ? IeText(KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME)) : std::string();
}

std::string SipNetUriText(void* uri) {
  if (!uri) return {};
  char buf[512];
  SipWriter w;
  SipWriterInitBuffer(&w, buf, sizeof buf);
  SipWriterPutUri(&w, uri, 0);
  // A cut URI would name another target and give a wrong digest, so overflow yields an empty text
  // instead.
  if (w.Overflow) return {};
  return std::string(buf, strnlen(buf, sizeof buf));
}

void* SipNetDlgRequestUri(const SipNetDlg* d) {
  return d->StrictRoute.Empty() ? d->RemoteTarget.Get() : d->StrictRoute.Get();
}

// The next hop can differ from the Request-URI: with loose routing the request names the remote
// target but goes to the first route. A route set without a URI falls through to the remote
// target.
void* SipNetDlgNextHopUri(const SipNetDlg* d) {
  if (void* routes = d->RouteSet.Get())
    if (void* first = KerIeFindChild(routes, SIP_IE_MSG_URI)) return first;
  return d->RemoteTarget.Get();
}

KerMess* SipNetDlgMessNew(const SipNetDlg* d, uint16_t type, uint32_t capacity, uint32_t trans) {
  KerMess* m = KerMessNew(KER_MESS_GROUP_SIP_STACK, type, capacity);
  KerMessAddIe(&m, &d->VirtAddr, IE_PS_VIRT_ADDR, 4);
  SIP_STACK_S_TRACE_ADDR ta{d->Link, trans, d->Handle};
  KerMessAddIe(&m, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  return m;
}

void SipNetDlgAddContact(SipNetDlg* d, void* ownerContact, KerMess** slot) {
  // These defaults stand when the owner gave no Contact or one whose base is too short to copy. Of
  // the owner's Contact only this base is used, not its URI.
  SIP_S_MSG_CONTACT_BASE cb{-1, -1.0};
  if (ownerContact)
    if (auto* ob =
            static_cast<SIP_S_MSG_CONTACT_BASE*>(KerIeFindChild(ownerContact, SIP_IE_MSG_CONTACT_BASE)))
      if (IeLen(ob) >= sizeof cb) memcpy(&cb, ob, sizeof cb);
  void* c = KerMessAddIe(slot, nullptr, SIP_IE_MSG_HF_CONTACT, 0);
  KerMessAddChildIe(slot, &c, &cb, SIP_IE_MSG_CONTACT_BASE, sizeof cb);
  if (void* uri = d->ContactUri.Get()) AddChildCopy(slot, &c, uri);
}

void SipNetDlgAddAuthorization(SipNetDlg* d, SipNetDlgUac* uac, KerMess** slot) {
  if (!d->CredsReady || d->Creds->Status != SECITF_E_STATUS_OK) return;
  // An ACK cannot be challenged, so it repeats the credentials its INVITE carried instead of
  // computing new ones. The reverse walk meets the newest INVITE first; if that one had no
  // credentials the search still ends, and the ACK goes without.
  if (uac->Method == SIP_E_MSG_METHOD_ACK) {
    for (auto it = d->Uacs.rbegin(); it != d->Uacs.rend(); ++it)
      if (it->Method == SIP_E_MSG_METHOD_INVITE && !it->EndedNon2xx) {
        if (it->AuthId) KerMessAddStr(slot, it->AuthId, it->AuthValue.c_str());
        return;
      }
    return;
  }
  const char* method = SipMethodText(uac->Method);
  std::string value = SecCredsWrite(d->Creds.get(), DigestUri(d).c_str(), method ? method : "");
  if (value.empty()) return;
  int32_t id = d->ProxyChallenge ? SIP_IE_MSG_HF_PROXY_AUTHORIZATION : SIP_IE_MSG_HF_AUTHORIZATION;
  KerMessAddStr(slot, id, value.c_str());
  if (uac->Method == SIP_E_MSG_METHOD_INVITE) {
    uac->AuthId = id;
    uac->AuthValue = value;
  }
}

// uac must already hold its Trans, Branch, CSeq and Method. With no owner request the message has
// no owner fields, and a Contact only if ContactNeeded is set.
KerMess* SipNetDlgBuildRequest(SipNetDlg* d, SipNetDlgUac* uac, KerMess* ownerReq) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1024, uac->Trans);
  AddHead(&m, d, uac->Method);
  AddVia(&m, d, uac->Branch);
  AddFrom(&m, d);
  AddTo(&m, d, d->Id.RemoteTag);
  AddCallIdCSeq(&m, d, uac->CSeq, uac->Method);
  AddRoutes(&m, d);
  void* ownerContact = nullptr;
  if (ownerReq)
    for (void* ie = KerMessFirstIe(ownerReq); ie; ie = KerMessNextIe(ownerReq, ie)) {
      int32_t id = KerIeHeader(ie)->Type;
      // The owner's first Contact is only remembered here, because SipNetDlgAddContact writes a
      // new one around the dialog's own URI.
      if (id == SIP_IE_MSG_HF_CONTACT && !ownerContact) ownerContact = ie;
      if (SipNetOwnerFieldCopied(id)) KerMessAddIeCopy(&m, ie);
    }
  if (ownerContact || d->ContactNeeded) SipNetDlgAddContact(d, ownerContact, &m);
  SipNetDlgAddAuthorization(d, uac, &m);
  SipNetPortCommonHeaders(&d->Caps, &m);
  return m;
}

// The server matches this ACK to its INVITE by branch and CSeq number, so both are the INVITE's
// and only the method changes. The To tag is read from the response itself, not from the dialog;
// without a response there is no tag.
KerMess* SipNetDlgBuildAck(SipNetDlg* d, const SipNetDlgUac* invite, KerMess* finalResp) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 1024, invite->Trans);
  AddHead(&m, d, SIP_E_MSG_METHOD_ACK);
  AddVia(&m, d, invite->Branch);
  AddFrom(&m, d);
  std::string toTag;
  if (void* to = finalResp ? KerMessFindIe(finalResp, SIP_IE_MSG_HF_TO) : nullptr)
    toTag = IeText(KerIeFindChild(to, SIP_IE_MSG_TAG));
  AddTo(&m, d, toTag);
  AddCallIdCSeq(&m, d, invite->CSeq, SIP_E_MSG_METHOD_ACK);
  SipNetPortCommonHeaders(&d->Caps, &m);
  return m;
}

KerMess* SipNetDlgBuildCancel(SipNetDlg* d) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 256, 0);
  AddHead(&m, d, SIP_E_MSG_METHOD_CANCEL);
  return m;
}

KerMess* SipNetDlgBuildBye(SipNetDlg* d) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_SEND_REQUEST, 256, 0);
  AddHead(&m, d, SIP_E_MSG_METHOD_BYE);
  return m;
}

KerMess* SipNetDlgBuildOwnerStatus(SipNetDlg* d, int32_t status) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE, 128, 0);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, SipStatusCodeValue(status)};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  return m;
}

// Has the same head as the owner's status, but is typed as a response to send and bound to trans,
// the server transaction it belongs to.
KerMess* SipNetDlgBuildTransStatus(SipNetDlg* d, uint32_t trans, int32_t status) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_SEND_RESPONSE, 128, trans);
  void* head = KerMessAddIe(&m, nullptr, SIP_IE_MSG_HEAD, 0);
  SIP_S_MSG_HEAD_BASE base{2, 0, -1, status, SipStatusCodeValue(status)};
  KerMessAddChildIe(&m, &head, &base, SIP_IE_MSG_HEAD_BASE, sizeof base);
  return m;
}

KerMess* SipNetDlgBuildPing(SipNetDlg* d, uint32_t trans) {
  return SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_LINK_PING_REQ, 64, trans);
}

// The whole record behind keepAlive is copied, so it must be complete; an empty user name is left
// out.
KerMess* SipNetDlgBuildKeepAliveReq(SipNetDlg* d, const SIP_STACK_S_KEEP_ALIVE* keepAlive,
                                    const std::string& userName) {
  KerMess* m = SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_LINK_KEEP_ALIVE_REQ, 256, 0);
  KerMessAddIe(&m, &d->User, IE_SIP_STACK_USER_ID, sizeof d->User);
  KerMessAddIe(&m, keepAlive, IE_SIP_STACK_KEEP_ALIVE, sizeof *keepAlive);
  if (!userName.empty()) KerMessAddStr(&m, IE_SIP_STACK_USER_NAME, userName.c_str());
  KerMessAddIe(&m, &d->UserSecureMode, IE_SIP_STACK_USER_SECURE_MODE, 4);
  return m;
}
