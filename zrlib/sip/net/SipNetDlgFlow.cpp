// Requests and responses inside a dialog: the owner's requests one at a time, CSeq numbering, the
// digest retry, the response check, route set and target refresh, and the peer's requests in order.
#include "zrlib/sip/net/SipNetDlgFlow.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "zrlib/core/textcodec/TextCodec.h"
#include "zrlib/sip/net/SipNetMessBuild.h"
#include "zrlib/sip/net/SipNetTrans.h"
#include "zrlib/sip/net/SipNetTransUas.h"
#include "zrlib/sip/syntax/SipVocabulary.h"

namespace {

using Out = SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE;
using In = SIP_STACK_NETITF_E_DLG_IN_REQ_STATE;

// A negative Len counts as 0, so callers can compare the result with unsigned sizes and pass it to
// strnlen.
uint32_t IeLen(void* ie) {
  int32_t n = KerIeHeader(ie)->Len;
  return n > 0 ? uint32_t(n) : 0;
}

// The text ends at the first NUL or at the element's length, whichever comes first, so an element
// without a terminator is still read within its bounds. A null element gives an empty string.
std::string IeText(void* ie) {
  if (!ie) return {};
  const char* s = static_cast<const char*>(ie);
  return std::string(s, strnlen(s, IeLen(ie)));
}

// Returns null when the message, its head or the base part is missing, or when the base is shorter
// than the struct. A non-null result may therefore be read in full. Unlike CSeqOf, it also accepts
// a null message.
SIP_S_MSG_HEAD_BASE* HeadBase(KerMess* m) {
  void* head = m ? KerMessFindIe(m, SIP_IE_MSG_HEAD) : nullptr;
  auto* b = head ? static_cast<SIP_S_MSG_HEAD_BASE*>(KerIeFindChild(head, SIP_IE_MSG_HEAD_BASE)) : nullptr;
  return b && IeLen(b) >= sizeof *b ? b : nullptr;
}

SIP_S_MSG_CSEQ* CSeqOf(KerMess* m) {
  auto* c = static_cast<SIP_S_MSG_CSEQ*>(KerMessFindIe(m, SIP_IE_MSG_HF_CSEQ));
  return c && IeLen(c) >= sizeof *c ? c : nullptr;
}

}  // namespace

// Gives the branch without the cookie, which is the form the Branch fields are compared in. A
// branch of cookie + "abc" yields "abc"; one that lacks the cookie is returned whole. No Via or no
// branch text yields an empty string.
std::string SipNetDlgBranchOf(KerMess* m) {
  void* via = KerMessFindIe(m, SIP_IE_MSG_HF_VIA);
  auto* b = via ? static_cast<SIP_S_MSG_BRANCH*>(KerIeFindChild(via, SIP_IE_MSG_BRANCH)) : nullptr;
  // Id is the trailing text of the struct. An element that ends at or before its offset has no
  // text, and the subtraction below would wrap around.
  if (!b || IeLen(b) <= offsetof(SIP_S_MSG_BRANCH, Id)) return {};
  std::string id(b->Id, strnlen(b->Id, IeLen(b) - offsetof(SIP_S_MSG_BRANCH, Id)));
  const size_t cookie = sizeof SIP_BRANCH_COOKIE - 1;
  return id.compare(0, cookie, SIP_BRANCH_COOKIE) == 0 ? id.substr(cookie) : id;
}

namespace {

std::string BranchOf(KerMess* m) {
  return SipNetDlgBranchOf(m);
}

// Statuses up to 183 are provisional: they go to the owner but leave the exchange open. A higher
// one ends it.
bool IsFinal(int32_t status) {
  return status > SIP_E_MSG_STATUS_SESSION_PROGRESS;
}
// Only OK and Accepted count as success; FinishExchange marks an exchange that ended with another
// status as EndedNon2xx.
bool Is2xx(int32_t status) {
  return status == SIP_E_MSG_STATUS_OK || status == SIP_E_MSG_STATUS_ACCEPTED;
}

// The host as the writer writes it: the address when the URI holds one, else its name. Peers
// echo our From and To as written, and the parser keeps both the name and the address of a
// numeric host, so this compares what was on the wire.
std::string HostText(void* uri) {
  auto* b = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(uri, SIP_IE_MSG_URI_BASE));
  if (b && IeLen(b) >= sizeof *b && b->HostAddr.Ip.Version != 0) {
    char text[NET_ADDR_TEXT_SIZE];
    NetAddrToText(&b->HostAddr.Ip, text, sizeof text);
    return text;
  }
  return IeText(KerIeFindChild(uri, SIP_IE_MSG_HOST_NAME));
}

void* FirstContactUri(KerMess* m) {
  void* c = KerMessFindIe(m, SIP_IE_MSG_HF_CONTACT);
  return c ? KerIeFindChild(c, SIP_IE_MSG_URI) : nullptr;
}

// ---- owner side ----

void OwnerStatus(SipNetDlg* d, int32_t status) {
  SipNetDlgToOwner(d, SipNetDlgBuildOwnerStatus(d, status));
}

// Searches from the newest INVITE backwards. EndedNon2xx is still false while an INVITE waits for
// its answer, so a pending one is found too. Send takes an ACK's CSeq from it. The pointer leads
// into Uacs and must not outlive a change of that container.
SipNetDlgUac* LastGoodInvite(SipNetDlg* d) {
  for (auto it = d->Uacs.rbegin(); it != d->Uacs.rend(); ++it)
    if (it->Method == SIP_E_MSG_METHOD_INVITE && !it->EndedNon2xx) return &*it;
  return nullptr;
}

// The request whose final answer the dialog waits for, or null when CurCSeq is negative. ACK and
// CANCEL are skipped because they carry the CSeq number of their INVITE and would otherwise match
// in its place.
SipNetDlgUac* CurrentUac(SipNetDlg* d) {
  if (d->CurCSeq < 0) return nullptr;
  for (auto& u : d->Uacs)
    if (int64_t(u.CSeq) == d->CurCSeq && u.Method != SIP_E_MSG_METHOD_ACK &&
        u.Method != SIP_E_MSG_METHOD_CANCEL)
      return &u;
  return nullptr;
}

// Starts one client transaction for the owner's request (its reference is released here).
void Send(SipNetDlg* d, KerMess* ownerReq) {
  SIP_S_MSG_HEAD_BASE* base = HeadBase(ownerReq);
  int32_t method = base ? base->Method : -1;
  SipNetDlgUac uac;
  uac.Method = method;
  uac.NoResponse = KerMessFindIe(ownerReq, IE_SIP_STACK_NO_RESPONSE) != nullptr;
  // A fresh branch key for each request; only a CANCEL replaces it, further down.
  char key[9];
  SipNetBranchKeyNew(key);
  uac.Branch = key;
  if (method == SIP_E_MSG_METHOD_CANCEL) {
    SipNetDlgUac* target = CurrentUac(d);
    if (!target || target->Cancelled || target->Method != SIP_E_MSG_METHOD_INVITE) {
      KerMessRelease(ownerReq);  // nothing pending to cancel
      return;
    }
    // Marking the INVITE keeps a second CANCEL, from the owner or from SipNetDlgTerminate, from
    // being sent.
    target->Cancelled = true;
    uac.CSeq = target->CSeq;
    uac.Branch = target->Branch;  // a CANCEL travels in the branch of the request it cancels
  } else if (method == SIP_E_MSG_METHOD_ACK) {
    // An ACK repeats the number of its INVITE. With NextCSeq at 7, an INVITE takes 7, its CANCEL
    // and ACK also carry 7, and a following BYE takes 8. Neither ACK nor CANCEL touches
    // Outstanding or CurCSeq.
    SipNetDlgUac* invite = LastGoodInvite(d);
    if (invite) {
      uac.CSeq = invite->CSeq;
    } else {
      uac.CSeq = d->NextCSeq++;
    }
  } else {
    // From here until FinishExchange or Resend clears Outstanding, Drain holds back the owner's
    // further requests.
    d->Outstanding = true;
    uac.CSeq = d->NextCSeq++;
    d->CurCSeq = uac.CSeq;
    if (method == SIP_E_MSG_METHOD_BYE) d->ByePassed = true;
  }
  uac.Trans = d->Io->NewTrans(d);
  if (!uac.Trans) {
    // Without a transaction the owner gets a 500 for a request that expects an answer, and the
    // dialog is free for the next one. An ACK or CANCEL is dropped silently. The CSeq number taken
    // above stays used.
    if (method != SIP_E_MSG_METHOD_ACK && method != SIP_E_MSG_METHOD_CANCEL) {
      KerMessRelease(ownerReq);
      d->Outstanding = false;
      d->CurCSeq = -1;
      OwnerStatus(d, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR);
      return;
    }
    KerMessRelease(ownerReq);
    return;
  }
  // The wire message is built from the owner's request, so that request may be released only after
  // this.
  KerMess* wire = SipNetDlgBuildRequest(d, &uac, ownerReq);
  // The owner's request stays with the dialog while it may have to be sent again with credentials.
  if (d->OutState == Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_FIRST_REQ && method != SIP_E_MSG_METHOD_ACK &&
      method != SIP_E_MSG_METHOD_CANCEL) {
    // In AUTHORIZED_REQ the request is not kept, since it already is the second try.
    if (d->KeptRequest) KerMessRelease(d->KeptRequest);
    d->KeptRequest = ownerReq;
  } else {
    KerMessRelease(ownerReq);
  }
  // The entry is stored before the transaction starts, so SipNetDlgFindUac can match its
  // responses; StartUac gets the stored entry, not the local one.
  d->Uacs.push_back(uac);
  d->Io->StartUac(d, d->Uacs.back(), wire);
}

// Sends waiting requests until one is outstanding. If Send gets no transaction, Outstanding is
// false again and the loop goes on, so each queued request is either sent or answered with a 500.
void Drain(SipNetDlg* d) {
  while (!d->Outstanding && !d->OutQueue.empty()) {
    KerMess* m = d->OutQueue.front();
    d->OutQueue.pop_front();
    Send(d, m);
  }
}

// The pointers are nulled so that the destructor or a later call does not release the messages a
// second time.
void DropKept(SipNetDlg* d) {
  if (d->KeptRequest) KerMessRelease(d->KeptRequest);
  if (d->KeptChallenge) KerMessRelease(d->KeptChallenge);
  d->KeptRequest = d->KeptChallenge = nullptr;
}

void Process(SipNetDlg* d, SipNetDlgUac* uac, KerMess* resp);

// The kept request goes out again with credentials, or the kept challenge is its final answer.
void Resend(SipNetDlg* d) {
  // Giving up: credentials are absent or their status is not OK, or there is no request to repeat.
  // The challenge is taken out of the dialog before DropKept, which would release it, and then
  // runs through Process like an ordinary final response, so the owner sees the 401 or 407.
  if (!d->Creds || d->Creds->Status != SECITF_E_STATUS_OK || !d->KeptRequest) {
    KerMess* challenge = d->KeptChallenge;
    d->KeptChallenge = nullptr;
    DropKept(d);
    if (challenge) {
      SipNetDlgUac* uac = CurrentUac(d);
      Process(d, uac, challenge);
      KerMessRelease(challenge);
    }
    return;
  }
  // Must be set before Send: it stops Send from keeping the request again, and makes
  // SipNetDlgRecvResponse treat a further challenge as the final answer. A request is thus
  // repeated with credentials at most once.
  d->OutState = Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_AUTHORIZED_REQ;
  KerMess* req = d->KeptRequest;
  d->KeptRequest = nullptr;
  DropKept(d);
  // The challenged attempt is looked up while CurCSeq still names it, and is marked Final so that
  // FinishExchange removes it. Send then numbers the repeat anew: a REGISTER sent with CSeq 1 and
  // challenged goes out again with CSeq 2.
  if (SipNetDlgUac* old = CurrentUac(d)) old->Final = true;
  d->Outstanding = false;
  d->CurCSeq = -1;
  Send(d, req);
}

// Needs d->Creds to exist, which holds once SipNetDlgCredsReady has run. The result is left in
// Creds->Status, where Resend reads it. A challenge without the expected header gets an error
// status, which leads Resend to give up.
void AnswerChallenge(SipNetDlg* d) {
  int32_t id = d->ProxyChallenge ? SIP_IE_MSG_HF_PROXY_AUTHENTICATE : SIP_IE_MSG_HF_WWW_AUTHENTICATE;
  void* ch = d->KeptChallenge ? KerMessFindIe(d->KeptChallenge, id) : nullptr;
  if (!ch) {
    d->Creds->Status = SECITF_E_STATUS_INVALID_CHALLENGE;
    return;
  }
  SecCredsAnswerChallenge(d->Creds.get(), static_cast<const char*>(ch),
                          int32_t(strnlen(static_cast<const char*>(ch), IeLen(ch))), nullptr);
}

// Keeps the challenge and answers it at once if the credentials are there. Otherwise the dialog
// waits in ALLOC_SEC_CTX until SipNetDlgCredsReady calls Resend.
void DigestRetry(SipNetDlg* d, KerMess* resp, bool proxy) {
  d->ProxyChallenge = proxy;
  if (d->KeptChallenge) KerMessRelease(d->KeptChallenge);
  // The caller's reference covers only the call, while the challenge may have to wait for
  // credentials, so the dialog takes its own.
  KerMessAddRef(resp);
  d->KeptChallenge = resp;
  if (d->CredsReady) {
    AnswerChallenge(d);
    Resend(d);
    return;
  }
  // The credentials are requested once per dialog; later challenges use the same context.
  if (!d->CredsRequested) {
    d->CredsRequested = true;
    d->Io->RequestOutCreds(d);
  }
  d->OutState = Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_ALLOC_SEC_CTX;
}

// The owner reads an SDP body as its session tree, never as text: the request checks only proved
// the body parses. A response's SDP that does not parse reaches the owner as no SDP.
void ToOwnerCopy(SipNetDlg* d, KerMess* resp) {
  // Works on a copy, because body parsing and the added elements change the message while Process
  // still reads the original.
  KerMess* copy = KerMessCopy(resp);
  SipNetTransParseBody(&copy, nullptr);
  copy->Group = KER_MESS_GROUP_SIP_STACK;
  copy->Id = KER_MESS_ENUM_SIP_STACK_RECV_RESPONSE;
  // The link that answered, for an owner that watches it (an account's OPTIONS keep-alive).
  if (d->Link && !KerMessFindIe(copy, IE_SIP_STACK_LINK_ID)) {
    SIP_STACK_S_LINK_ID link{d->Link, 0, d->LinkTransport};
    KerMessAddIe(&copy, &link, IE_SIP_STACK_LINK_ID, sizeof link);
  }
  SipNetDlgToOwner(d, copy);
}

// Closes the outstanding exchange and decides by d->State what follows: the next queued request,
// or the end of the dialog. Process must therefore have updated State before. A null uac is
// allowed.
void FinishExchange(SipNetDlg* d, SipNetDlgUac* uac, int32_t status) {
  // Worked out before the erase below, which can invalidate uac. It is true only for the BYE sent
  // by SipNetDlgEndSession. If an INFO was out when the session ended, its answer gives false and
  // Drain sends the BYE; the BYE's answer then gives true and the dialog terminates.
  const bool ownBye = d->EndAfterBye && uac && uac->Method == SIP_E_MSG_METHOD_BYE;
  if (uac) {
    uac->Final = true;
    uac->EndedNon2xx = !Is2xx(status);
  }
  d->Outstanding = false;
  d->CurCSeq = -1;
  // Only INVITEs are looked at again (their ACK); finished others go.
  SipNetDlgUac* lastInvite = LastGoodInvite(d);
  // The last good INVITE stays although it is Final, because a later ACK takes its CSeq from it.
  // The predicate sees each entry at its original place, so comparing addresses is valid here.
  d->Uacs.erase(std::remove_if(d->Uacs.begin(), d->Uacs.end(),
                               [&](const SipNetDlgUac& u) { return u.Final && &u != lastInvite; }),
                d->Uacs.end());
  if (d->State == SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED && !ownBye) {
    // Back to FIRST_REQ, so the next request is kept again and may answer a challenge of its own.
    d->OutState = Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_FIRST_REQ;
    Drain(d);
    return;
  }
  // The dialog was never established or its own BYE is done. Each waiting request gets its own
  // 500, so the owner is not left waiting for an answer.
  while (!d->OutQueue.empty()) {
    KerMessRelease(d->OutQueue.front());
    d->OutQueue.pop_front();
    OwnerStatus(d, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR);
  }
  d->OutState = Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_DISABLED;
  SipNetDlgTerminate(d);
}

// Handles one response to the dialog's requests. It borrows resp; the caller keeps its reference.
// Responses without a head base or CSeq are ignored.
void Process(SipNetDlg* d, SipNetDlgUac* uac, KerMess* resp) {
  SIP_S_MSG_HEAD_BASE* base = HeadBase(resp);
  SIP_S_MSG_CSEQ* cseq = CSeqOf(resp);
  if (!base || !cseq) return;
  int32_t status = base->Status;
  if (cseq->Method == SIP_E_MSG_METHOD_CANCEL) {
    // A provisional or successful answer to a CANCEL changes nothing: the INVITE ends by its own
    // final response.
    if (!IsFinal(status) || Is2xx(status)) return;
    // The CANCEL failed: its INVITE ends here with 487.
    std::string branch = BranchOf(resp);
    for (auto& u : d->Uacs)
      if (u.Method == SIP_E_MSG_METHOD_INVITE && u.Branch == branch)
        d->Io->ToTrans(d, u.Trans,
                       SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_TRANS_UAC_TERMINATE_REQ, 64, u.Trans));
    return;
  }
  SipNetDlgUac* current = CurrentUac(d);
  // Only answers to the current request reach the owner, provisional ones included, unless the
  // owner marked the request as wanting no response.
  if (current && current == uac && !current->NoResponse) ToOwnerCopy(d, resp);
  if (!IsFinal(status)) return;
  if (uac != current) return;  // a late answer to a request the dialog has moved past
  // This is for a re-INVITE. The first INVITE is not yet ESTABLISHED at this point and refreshes
  // its target further down, after the route set is in place.
  if (d->State == SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED && current &&
      current->Method == SIP_E_MSG_METHOD_INVITE && Is2xx(status))
    SipNetDlgTargetRefresh(d, resp);
  if (d->State == SIP_STACK_NETITF_E_DLG_STATE_OUT_FIRST_TRANS && Is2xx(status)) {
    bool dialogForming =
        d->FirstMethod == SIP_E_MSG_METHOD_INVITE || d->FirstMethod == SIP_E_MSG_METHOD_SUBSCRIBE;
    bool established = true;
    // INVITE and SUBSCRIBE need the peer's To tag to identify the dialog. Without one State stays
    // OUT_FIRST_TRANS, and FinishExchange terminates the dialog despite the 2xx. Other first
    // methods, such as REGISTER, are established without a tag.
    if (dialogForming) {
      void* to = KerMessFindIe(resp, SIP_IE_MSG_HF_TO);
      std::string tag = to ? IeText(KerIeFindChild(to, SIP_IE_MSG_TAG)) : std::string();
      if (tag.empty()) {
        established = false;
      } else {
        // The tag must be in Id before Confirmed is called, so the dialog is confirmed under its
        // full identity. InState IDLE lets SipNetDlgRecvRequest take the peer's requests once the
        // dialog is established.
        d->Id.RemoteTag = tag;
        d->InState = In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_IDLE;
        d->ContactNeeded = true;
        d->Io->Confirmed(d);
      }
    }
    if (established) {
      SipNetDlgRouteSetFrom(d, resp, true);
      d->State = SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED;
      if (d->FirstMethod == SIP_E_MSG_METHOD_INVITE) SipNetDlgTargetRefresh(d, resp);
    }
  }
  FinishExchange(d, current, status);
}

// ---- peer side ----

void AnswerTrans(SipNetDlg* d, const SipNetDlgInReq& r, int32_t status) {
  if (r.Trans && r.Method != SIP_E_MSG_METHOD_ACK)
    d->Io->ToTrans(d, r.Trans, SipNetDlgBuildTransStatus(d, r.Trans, status));
}

// Resetting the whole record clears Request and Trans, so a second Release or AnswerTrans on it
// does nothing.
void Release(SipNetDlgInReq* r) {
  if (r->Request) KerMessRelease(r->Request);
  *r = SipNetDlgInReq{};
}

bool Authorised(SipNetDlg* d, KerMess* req, int32_t method) {
  // The peer of an incoming dialog on a port that asks for no credentials is nobody's user yet
  // (callers are not identified here); its requests are the dialog's as any peer's would be.
  if (d->Incoming && !d->Caps.AuthRequired) return true;
  // While the dialog's user is unknown, only OPTIONS is let through.
  if (d->User.Id == -1) return method == SIP_E_MSG_METHOD_OPTIONS;
  if (!d->Caps.AuthRequired) return true;
  // The user attached to the request must be the dialog's own: with dialog user 5, a request
  // carrying user 7 or no user is refused. Only Id is compared, not Type.
  auto* u = static_cast<SIP_STACK_S_USER_ID*>(KerMessFindIe(req, IE_SIP_STACK_USER_ID));
  return u && IeLen(u) >= sizeof *u && u->Id == d->User.Id;
}

// The owner gets a copy; the record and its request stay with the caller, who must still release
// or keep them.
void ToOwnerRequest(SipNetDlg* d, SipNetDlgInReq* r) {
  KerMess* copy = KerMessCopy(r->Request);
  SipNetTransParseBody(&copy, nullptr);
  copy->Group = KER_MESS_GROUP_SIP_STACK;
  copy->Id = KER_MESS_ENUM_SIP_STACK_RECV_REQUEST;
  // The owner's response brings this element back, and SipNetDlgSendResponse reads Trans from it
  // to find the transaction. An element already present is ignored first so that it is not taken
  // for this one.
  SIP_STACK_S_TRACE_ADDR ta{d->Link, r->Trans, d->Handle};
  KerMessIgnoreIe(copy, IE_SIP_STACK_TRACE_ADDR);
  KerMessAddIe(&copy, &ta, IE_SIP_STACK_TRACE_ADDR, sizeof ta);
  SipNetDlgToOwner(d, copy);
}

// In ACTIVE: one request with the owner at a time, each authorised and in CSeq order.
void ProcessQueue(SipNetDlg* d) {
  // Stops as soon as a request is with the owner; SipNetDlgSendResponse clears Forwarded on the
  // final answer and calls this again.
  while (!d->Forwarded && !d->InQueue.empty()) {
    SipNetDlgInReq r = d->InQueue.front();
    d->InQueue.pop_front();
    if (r.Method == SIP_E_MSG_METHOD_ACK) {
      // With LastRemoteCSeq at 5, an ACK numbered 5 goes to the owner and one numbered 4 is
      // dropped without an answer.
      if (int64_t(r.CSeq) == d->LastRemoteCSeq) ToOwnerRequest(d, &r);
      Release(&r);
      continue;
    }
    // With LastRemoteCSeq at 5, a request numbered 5 is refused with 400, while 6 or 9 is
    // accepted: numbers must rise but may leave gaps.
    if (!Authorised(d, r.Request, r.Method) || int64_t(r.CSeq) <= d->LastRemoteCSeq) {
      AnswerTrans(d, r, SIP_E_MSG_STATUS_BAD_REQUEST);
      Release(&r);
      continue;
    }
    d->LastRemoteCSeq = r.CSeq;
    if (r.Method == SIP_E_MSG_METHOD_INVITE && d->State == SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED)
      SipNetDlgTargetRefresh(d, r.Request);
    // Current takes over the reference held by r, so r is not released here. Current and Forwarded
    // are set before the owner gets its copy, so that the answer can be matched.
    d->Current = r;
    d->Forwarded = true;
    ToOwnerRequest(d, &d->Current);
  }
}

// REFER with Replaces: the named dialog's session reference goes inside Refer-To, but only when
// that dialog is this user's (a stranger who learnt a Call-ID and tags must not take a call over).
void ReferReplaces(SipNetDlg* d, KerMess** req) {
  // Changes the message only if Replaces is present with all three fields, names a confirmed
  // dialog with a session reference, and that dialog has this dialog's user. In the other cases
  // the REFER goes on unchanged.
  void* referTo = KerMessFindIe(*req, SIP_IE_MSG_HF_REFER_TO);
  void* uri = referTo ? KerIeFindChild(referTo, SIP_IE_MSG_URI) : nullptr;
  void* replaces = uri ? KerIeFindChild(uri, SIP_IE_MSG_HF_REPLACES) : nullptr;
  // Replaces is looked for inside the URI first and then directly under Refer-To.
  if (!replaces) replaces = referTo ? KerIeFindChild(referTo, SIP_IE_MSG_HF_REPLACES) : nullptr;
  SipNetDlgId id;
  if (!replaces || !SipNetDlgIdFromContainer(&id, replaces)) return;
  SIP_STACK_S_USER_ID user{-1, SIP_STACK_E_USER_TYPE_UNKNOWN};
  SipNetIeCopy ref;
  if (!d->Io->FindConfirmed(d, id, &user, &ref) || ref.Empty()) return;
  if (user.Id == -1 || user.Id != d->User.Id) return;
  KerMsgCursor c;
  KerMsgCursorInit(&c, req);
  if (!KerMsgCursorEnter(&c, SIP_IE_MSG_HF_REFER_TO)) return;
  KerMsgCursorAddCopy(&c, ref.Get());
  KerMsgCursorClear(&c);
}

// Takes over the CANCEL's reference. The CANCEL gets its own answer, 200 or 481, and the request
// it names is ended separately with 487.
void PeerCancel(SipNetDlg* d, uint32_t trans, KerMess* cancel) {
  SipNetDlgInReq c{trans, cancel, SIP_E_MSG_METHOD_CANCEL, 0, BranchOf(cancel)};
  if (SIP_S_MSG_CSEQ* cs = CSeqOf(cancel)) c.CSeq = cs->Sequence;
  // A CANCEL carries the branch and CSeq number of the request it cancels, so both must agree.
  // Empty records, requests without a transaction and other CANCELs do not match.
  auto names = [&](const SipNetDlgInReq& r) {
    return r.Request && r.Trans && r.Method != SIP_E_MSG_METHOD_CANCEL && r.CSeq == c.CSeq &&
           r.Branch == c.Branch;
  };
  bool current = names(d->Current);
  auto queued = std::find_if(d->InQueue.begin(), d->InQueue.end(), names);
  AnswerTrans(
      d, c,
      current || queued != d->InQueue.end() ? SIP_E_MSG_STATUS_OK : SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
  if (current) {
    switch (d->InState) {
      case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_RESPONSE:
        // In this state the owner already holds the request, so it must hear of the CANCEL. In the
        // states below it has not seen the request yet and is told nothing here.
        ToOwnerRequest(d, &c);
        [[fallthrough]];
      case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_DISABLED:
      case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_IDLE:
      case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_IDENTIFY_USER:
      case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_REQ:
        // The cancelled request is the one that opened the dialog, so the queued requests are
        // answered with 487 too and the dialog ends.
        SipNetDlgAnswerAll(d, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
        Release(&c);
        SipNetDlgTerminate(d);
        return;
      case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_ACTIVE:
        ToOwnerRequest(d, &c);
        // Inside a running dialog only the cancelled request ends. The dialog goes on, and
        // clearing Forwarded lets the next queued request reach the owner.
        AnswerTrans(d, d->Current, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
        Release(&d->Current);
        d->Forwarded = false;
        ProcessQueue(d);
        break;
      default:
        break;
    }
  } else if (queued != d->InQueue.end()) {
    // Copied out before the erase, which invalidates the iterator. The owner has not seen this
    // request, so only the peer gets an answer.
    SipNetDlgInReq r = *queued;
    d->InQueue.erase(queued);
    AnswerTrans(d, r, SIP_E_MSG_STATUS_REQUEST_TERMINATED);
    Release(&r);
  }
  Release(&c);
}

}  // namespace

// Drops the references to messages still queued, current or kept; requests left in OutQueue get no
// status here.
SipNetDlg::~SipNetDlg() {
  for (KerMess* m : OutQueue) KerMessRelease(m);
  for (auto& r : InQueue)
    if (r.Request) KerMessRelease(r.Request);
  if (Current.Request) KerMessRelease(Current.Request);
  if (KeptRequest) KerMessRelease(KeptRequest);
  if (KeptChallenge) KerMessRelease(KeptChallenge);
  if (Creds) SecCredsCtxClear(Creds.get());
}

// Returns null for a transaction the dialog no longer tracks. The pointer is valid only until Uacs
// changes.
SipNetDlgUac* SipNetDlgFindUac(SipNetDlg* d, uint32_t trans) {
  for (auto& u : d->Uacs)
    if (u.Trans == trans) return &u;
  return nullptr;
}

// Takes over m in every case. A null message is ignored, and without an attached owner the message
// is released, so callers need not check first.
void SipNetDlgToOwner(SipNetDlg* d, KerMess* m) {
  if (!m) return;
  if (!d->OwnerAttached) {
    KerMessRelease(m);
    return;
  }
  SIP_STACK_S_SESSION_ID sid{d->Handle};
  KerMessAddIe(&m, &sid, IE_SIP_STACK_SESSION_ID, sizeof sid);
  // The reference's fields come back as fields of the message, as the owner wrote them.
  if (void* ref = d->SessionRef.Get())
    for (void* c = KerIeFirstChild(ref); c; c = KerIeNextChild(ref, c)) KerMessAddIeCopy(&m, c);
  d->Io->ToOwner(d, m);
}

// Takes over the owner's request. A CANCEL skips the state switch, as it concerns the request that
// is out and must not queue behind it.
void SipNetDlgSendRequest(SipNetDlg* d, KerMess* ownerReq) {
  SIP_S_MSG_HEAD_BASE* base = HeadBase(ownerReq);
  int32_t method = base ? base->Method : -1;
  if (method == SIP_E_MSG_METHOD_CANCEL) {
    Send(d, ownerReq);
    return;
  }
  switch (d->OutState) {
    case Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_IDLE:
      d->OutState = Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_FIRST_REQ;
      // Process reads FirstMethod when the first 2xx arrives, to decide whether a To tag is
      // required.
      d->FirstMethod = method;
      Send(d, ownerReq);
      return;
    case Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_FIRST_REQ:
    case Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_ALLOC_SEC_CTX:
    case Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_AUTHORIZED_REQ:
      // An ACK does not wait for the INVITE it belongs to.
      if (method == SIP_E_MSG_METHOD_ACK) {
        Send(d, ownerReq);
        return;
      }
      // Queued first and drained afterwards, so the request goes out at once when nothing is
      // outstanding and otherwise keeps its place behind earlier ones.
      d->OutQueue.push_back(ownerReq);
      Drain(d);
      return;
    default:
      KerMessRelease(ownerReq);
      OwnerStatus(d, SIP_E_MSG_STATUS_SERVER_INTERNAL_ERROR);
      return;
  }
}

// A digest answer is given only for a dialog whose user is an account, and only when the next
// hop's host is in AuthHosts. The comparison ignores case; an empty host does not qualify.
// Otherwise the challenge reaches the owner as a final response.
int SipNetDlgMayAnswerChallenge(const SipNetDlg* d) {
  if (d->User.Type != SIP_STACK_E_USER_TYPE_ACCOUNT) return 0;
  std::string hop = SipNetUriHost(SipNetDlgNextHopUri(d));
  if (hop.empty()) return 0;
  for (const std::string& h : d->AuthHosts)
    if (strcasecmp(hop.c_str(), h.c_str()) == 0) return 1;
  return 0;
}

void SipNetDlgRecvResponse(SipNetDlg* d, uint32_t trans, KerMess* resp) {
  SipNetDlgUac* uac = SipNetDlgFindUac(d, trans);
  SIP_S_MSG_HEAD_BASE* base = HeadBase(resp);
  if (!base) return;
  int32_t status = base->Status;
  switch (d->OutState) {
    case Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_FIRST_REQ: {
      bool challenge =
          status == SIP_E_MSG_STATUS_UNAUTHORIZED || status == SIP_E_MSG_STATUS_PROXY_AUTH_REQUIRED;
      SIP_S_MSG_CSEQ* cs = CSeqOf(resp);
      // Late answers to earlier requests and answers to a CANCEL must not trigger a retry or drop
      // the kept request.
      bool ofCurrent = uac && uac == CurrentUac(d) && cs && cs->Method != SIP_E_MSG_METHOD_CANCEL;
      if (challenge && ofCurrent && SipNetDlgMayAnswerChallenge(d)) {
        // The non-2xx final response of the INVITE is acknowledged by its transaction.
        uac->EndedNon2xx = true;
        DigestRetry(d, resp, status == SIP_E_MSG_STATUS_PROXY_AUTH_REQUIRED);
        return;
      }
      // A final answer that starts no retry makes the kept request useless.
      if (IsFinal(status) && ofCurrent) {
        if (d->KeptRequest) KerMessRelease(d->KeptRequest);
        d->KeptRequest = nullptr;
      }
      Process(d, uac, resp);
      return;
    }
    case Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_AUTHORIZED_REQ:
      // A 401 or 407 here means the credentials were refused, and it is handled as the final
      // answer.
      Process(d, uac, resp);
      return;
    // In the remaining states, among them the wait for credentials, responses are ignored.
    default:
      return;
  }
}

// May come before or after a challenge. If it comes first, CredsReady lets DigestRetry answer at
// once; if a challenge is already waiting, it is answered here and Resend follows. A zero handle
// marks the context as invalid.
void SipNetDlgCredsReady(SipNetDlg* d, KER_T_HANDLE outCreds) {
  if (!d->Creds) d->Creds = std::make_unique<SecCredsCtx>();
  SecCredsCtxInit(d->Creds.get(), outCreds);
  d->CredsReady = true;
  if (!outCreds) d->Creds->Status = SECITF_E_STATUS_INVALID_CREDS;
  if (d->KeptChallenge) AnswerChallenge(d);
  if (d->OutState == Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_ALLOC_SEC_CTX) Resend(d);
}

// Two missing URIs are equal, one missing is not. Scheme, transport, host and user must agree, the
// host without regard to case and the user with it: Bob@HOST equals Bob@host, but bob@host does
// not.
bool SipNetDlgUriEqual(void* a, void* b) {
  if (!a || !b) return !a && !b;
  auto* ba = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(a, SIP_IE_MSG_URI_BASE));
  auto* bb = static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(b, SIP_IE_MSG_URI_BASE));
  if (!ba != !bb) return false;
  if (ba && (ba->Scheme != bb->Scheme || ba->Transport != bb->Transport)) return false;
  return strcasecmp(HostText(a).c_str(), HostText(b).c_str()) == 0 &&
         IeText(KerIeFindChild(a, SIP_IE_MSG_USER_INFO)) == IeText(KerIeFindChild(b, SIP_IE_MSG_USER_INFO));
}

// Tests that the response repeats the dialog's From URI, To URI and Call-ID; the first mismatch
// decides the code returned. Tags are not compared.
int32_t SipNetDlgCheckResponse(SipNetDlg* d, KerMess* resp) {
  void* from = KerMessFindIe(resp, SIP_IE_MSG_HF_FROM);
  void* to = KerMessFindIe(resp, SIP_IE_MSG_HF_TO);
  void* callId = KerMessFindIe(resp, SIP_IE_MSG_HF_CALL_ID);
  if (!from || !to || !callId) return SIP_E_MSG_PARSER_RESULT_RESP_MANDATORY_HF_MISSING;
  if (!SipNetDlgUriEqual(KerIeFindChild(from, SIP_IE_MSG_URI), d->LocalUri.Get()))
    return SIP_E_MSG_PARSER_RESULT_RESP_FROM_NO_MATCH;
  if (!SipNetDlgUriEqual(KerIeFindChild(to, SIP_IE_MSG_URI), d->RemoteUri.Get()))
    return SIP_E_MSG_PARSER_RESULT_RESP_TO_NO_MATCH;
  if (IeText(callId) != d->Id.CallId) return SIP_E_MSG_PARSER_RESULT_RESP_CALL_ID_NO_MATCH;
  return SIP_E_MSG_PARSER_RESULT_OK;
}

void SipNetDlgRouteSetFrom(SipNetDlg* d, KerMess* m, bool uac) {
  std::vector<void*> rr;
  // At most SIP_NET_DLG_ROUTE_MAX Record-Route elements are used; later ones are left out.
  for (void* ie = KerMessFindIe(m, SIP_IE_MSG_HF_RECORD_ROUTE); ie && rr.size() < SIP_NET_DLG_ROUTE_MAX;
       ie = KerMessFindNextIe(m, ie, SIP_IE_MSG_HF_RECORD_ROUTE))
    rr.push_back(ie);
  // Cleared before the early return, so a message without Record-Route leaves an empty route set
  // and not the previous one.
  d->RouteSet.Clear();
  d->StrictRoute.Clear();
  if (rr.empty()) return;
  // Each proxy puts its Record-Route on top, so the caller's side must turn the order round:
  // elements P2, P1 become the route P1, P2. The called side keeps the order.
  if (uac) std::reverse(rr.begin(), rr.end());
  // The Route element is assembled in a throwaway message, because elements are built inside a
  // message. RouteSet is set from it before that message is released.
  KerMess* scratch = KerMessNew(KER_MESS_GROUP_SIP_STACK, 0, 1024);
  void* route = KerMessAddIe(&scratch, nullptr, SIP_IE_MSG_HF_ROUTE, 0);
  for (void* h : rr)
    for (void* c = KerIeFirstChild(h); c; c = KerIeNextChild(h, c))
      if (KerIeHeader(c)->Type != SIP_IE_MSG_HF_INNER_TEXT)
        KerMessAddChildIe(&scratch, &route, c, KerIeHeader(c)->Type, IeLen(c));
  d->RouteSet.Set(route);
  KerMessRelease(scratch);
  void* first = KerIeFindChild(d->RouteSet.Get(), SIP_IE_MSG_URI);
  auto* base = first ? static_cast<SIP_S_MSG_URI_BASE*>(KerIeFindChild(first, SIP_IE_MSG_URI_BASE)) : nullptr;
  // A first hop without the lr parameter is a strict router, and its URI is remembered separately.
  if (base && !base->Lr) d->StrictRoute.Set(first);
}

// A message without a Contact URI leaves the target as it was. DigestUri is cleared with a new
// target so that the old value is not used on.
void SipNetDlgTargetRefresh(SipNetDlg* d, KerMess* m) {
  if (void* uri = FirstContactUri(m)) {
    d->RemoteTarget.Set(uri);
    d->DigestUri.clear();
  }
}

// Takes over the request's reference. The request is queued first, and the state then decides
// whether it is handled now or waits.
void SipNetDlgRecvRequest(SipNetDlg* d, uint32_t trans, KerMess* req) {
  SIP_S_MSG_HEAD_BASE* base = HeadBase(req);
  SIP_S_MSG_CSEQ* cs = CSeqOf(req);
  SipNetDlgInReq r{trans, req, base ? base->Method : -1, cs ? cs->Sequence : 0, BranchOf(req)};
  if (r.Method == SIP_E_MSG_METHOD_CANCEL) {
    PeerCancel(d, trans, req);
    return;
  }
  // Noted on arrival, even if the BYE still has to queue: SipNetDlgEndSession then terminates
  // without sending a BYE of its own.
  if (r.Method == SIP_E_MSG_METHOD_BYE) d->ByePassed = true;
  if (d->EndAfterBye) {
    // Nobody holds the call any more: the peer's own BYE crossing ours is confirmed, the rest refused.
    AnswerTrans(
        d, r, r.Method == SIP_E_MSG_METHOD_BYE ? SIP_E_MSG_STATUS_OK : SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
    Release(&r);
    return;
  }
  if (r.Method == SIP_E_MSG_METHOD_REFER) {
    // Done before queuing, because adding the reference may replace the message pointer, and the
    // queue must hold the current one.
    ReferReplaces(d, &r.Request);
  }
  d->InQueue.push_back(r);
  switch (d->InState) {
    case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_IDLE:
      if (d->State != SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED) return;  // first requests: the link's
      {
        // The first request of an established dialog: ACKs go, the rest is taken in order.
        while (!d->InQueue.empty() && d->InQueue.front().Method == SIP_E_MSG_METHOD_ACK) {
          Release(&d->InQueue.front());
          d->InQueue.pop_front();
        }
        if (d->InQueue.empty()) return;
        d->InState = In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_ACTIVE;
        ProcessQueue(d);
      }
      return;
    case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_IDENTIFY_USER:
    case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_REQ:
      return;
    case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_RESPONSE:
      for (auto it = d->InQueue.begin(); it != d->InQueue.end();)
        if (it->Method == SIP_E_MSG_METHOD_REFER) {
          // A REFER does not wait for the answer to the first request. It does not become Current
          // either, so the answer to it finds its transaction through the trace address and leaves
          // Forwarded alone. Other requests stay queued.
          ToOwnerRequest(d, &*it);
          Release(&*it);
          it = d->InQueue.erase(it);
        } else {
          ++it;
        }
      return;
    case In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_ACTIVE:
      ProcessQueue(d);
      return;
    default:
      // Incoming requests are disabled: this one is answered with 481 like the others in the
      // queue, and the dialog ends.
      SipNetDlgAnswerAll(d, SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
      SipNetDlgTerminate(d);
      return;
  }
}

// Takes over the owner's response and passes it to the transaction named in its trace address. A
// response without a head base or transaction is released.
void SipNetDlgSendResponse(SipNetDlg* d, KerMess* resp) {
  auto* ta = static_cast<SIP_STACK_S_TRACE_ADDR*>(KerMessFindIe(resp, IE_SIP_STACK_TRACE_ADDR));
  SIP_S_MSG_HEAD_BASE* base = HeadBase(resp);
  uint32_t trans = ta && IeLen(ta) >= sizeof *ta ? ta->Trans : 0;
  if (!base || !trans) {
    KerMessRelease(resp);
    return;
  }
  bool current = d->Current.Request && d->Current.Trans == trans;
  // The current request can be answered only while the owner has it; in other states the response
  // is dropped.
  if (current && d->InState != In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_ACTIVE &&
      d->InState != In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_RESPONSE) {
    KerMessRelease(resp);
    return;
  }
  KerMessIgnoreIe(resp, SIP_IE_MSG_HF_VIA);
  // Read now, because adding a Contact may move the message and ToTrans gives it away.
  int32_t status = base->Status;
  if (d->ContactNeeded && !KerMessFindIe(resp, SIP_IE_MSG_HF_CONTACT)) SipNetDlgAddContact(d, nullptr, &resp);
  bool first = current && d->InState == In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_RESPONSE;
  if (first && Is2xx(status) &&
      (d->Current.Method == SIP_E_MSG_METHOD_INVITE || d->Current.Method == SIP_E_MSG_METHOD_SUBSCRIBE)) {
    // Our 2xx confirms the dialog: the peer's ACK and later requests find it under its full identity.
    d->State = SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED;
    // From here the owner may send requests of its own in the dialog that the peer opened.
    d->OutState = Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_IDLE;
    d->Io->Confirmed(d);
  }
  d->Io->ToTrans(d, trans, resp);
  // A provisional response leaves the request current, so the final one can still follow.
  if (current && IsFinal(status)) {
    Release(&d->Current);
    d->Forwarded = false;
    if (first) {
      if (d->State == SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED) {
        d->InState = In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_ACTIVE;
      } else {
        // The first request ended without forming a dialog, as with a REGISTER or a refused
        // INVITE. What is still queued is answered with 200, and the dialog ends.
        SipNetDlgAnswerAll(d, SIP_E_MSG_STATUS_OK);
        SipNetDlgTerminate(d);
        return;
      }
    }
    if (d->InState == In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_ACTIVE) ProcessQueue(d);
  }
}

// Hands the opening request to the owner and does nothing if there is none. The state is changed
// first, because SipNetDlgSendResponse accepts the answer only in FIRST_RESPONSE or ACTIVE.
void SipNetDlgFirstRequestToOwner(SipNetDlg* d) {
  if (!d->Current.Request) return;
  d->Forwarded = true;
  d->InState = In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_FIRST_RESPONSE;
  ToOwnerRequest(d, &d->Current);
  // REFERs that came meanwhile go at once.
  for (auto it = d->InQueue.begin(); it != d->InQueue.end();)
    if (it->Method == SIP_E_MSG_METHOD_REFER) {
      ToOwnerRequest(d, &*it);
      Release(&*it);
      it = d->InQueue.erase(it);
    } else {
      ++it;
    }
}

// Disables the incoming side, then answers the current request and the queued ones with the same
// status. ACKs are released without an answer, as AnswerTrans skips them.
void SipNetDlgAnswerAll(SipNetDlg* d, int32_t status) {
  d->InState = In::SIP_STACK_NETITF_E_DLG_IN_REQ_STATE_DISABLED;
  if (d->Current.Request) {
    AnswerTrans(d, d->Current, status);
    Release(&d->Current);
  }
  d->Forwarded = false;
  while (!d->InQueue.empty()) {
    SipNetDlgInReq r = d->InQueue.front();
    d->InQueue.pop_front();
    AnswerTrans(d, r, status);
    Release(&r);
  }
}

void SipNetDlgTerminate(SipNetDlg* d) {
  if (d->State == SIP_STACK_NETITF_E_DLG_STATE_TERMINATE) return;
  // A session offered and not yet answered: its receiver holds it already and must hear it went.
  if (d->State == SIP_STACK_NETITF_E_DLG_STATE_IN_CREATE_SESSION && d->Owner && !d->OwnerAttached)
    d->OwnerAttached = true;
  // Set before anything is sent, so that a repeated call returns at the top and the steps below
  // run once.
  d->State = SIP_STACK_NETITF_E_DLG_STATE_TERMINATE;
  // Chosen before SipNetDlgAnswerAll, which resets Current and with it the method: 480 for a
  // REGISTER, 481 for the rest.
  int32_t status = d->Current.Method == SIP_E_MSG_METHOD_REGISTER ? SIP_E_MSG_STATUS_TEMPORARILY_UNAVAILABLE
                                                                  : SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST;
  SipNetDlgAnswerAll(d, status);
  // A pending INVITE is cancelled through the dialog's own CANCEL.
  if (SipNetDlgUac* uac = CurrentUac(d))
    if (uac->Method == SIP_E_MSG_METHOD_INVITE && !uac->Cancelled) Send(d, SipNetDlgBuildCancel(d));
  if (d->OwnerAttached) {
    // The destroy indication is the last message to the owner; once detached, SipNetDlgToOwner
    // releases whatever still comes.
    SipNetDlgToOwner(d, SipNetDlgMessNew(d, KER_MESS_ENUM_SIP_STACK_SESSION_DESTROY_IND, 64, 0));
    d->OwnerAttached = false;
  }
  // Comes last; the callers here return afterwards without using the dialog again.
  d->Io->Terminated(d);
}

// Ends the session from the owner's side. A BYE is sent only in an established INVITE session in
// which no BYE has passed in either direction; otherwise the dialog terminates at once. A second
// call while that BYE is under way changes nothing more than the owner's attachment.
void SipNetDlgEndSession(SipNetDlg* d, bool ownerGone) {
  if (ownerGone) d->OwnerAttached = false;
  if (d->EndAfterBye) return;
  if (d->State != SIP_STACK_NETITF_E_DLG_STATE_ESTABLISHED || d->SessionMethod != SIP_E_MSG_METHOD_INVITE ||
      d->ByePassed) {
    SipNetDlgTerminate(d);
    return;
  }
  d->EndAfterBye = true;
  // The peer's requests waiting for the owner get their answer now; the owner's own waiting
  // requests go, and the BYE follows the one that is out (its answer is awaited, not its owner).
  SipNetDlgAnswerAll(d, SIP_E_MSG_STATUS_CALL_DOES_NOT_EXIST);
  while (!d->OutQueue.empty()) {
    KerMessRelease(d->OutQueue.front());
    d->OutQueue.pop_front();
  }
  // A dialog opened by the peer may not have sent a request yet. The BYE bypasses
  // SipNetDlgSendRequest, so the state is advanced here; otherwise Send would not keep the BYE for
  // a digest retry and its response would be ignored.
  if (d->OutState == Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_IDLE)
    d->OutState = Out::SIP_STACK_NETITF_E_DLG_OUT_REQ_STATE_FIRST_REQ;
  d->OutQueue.push_back(SipNetDlgBuildBye(d));
  // Sends the BYE now if nothing is outstanding; otherwise FinishExchange drains the queue when
  // the pending answer arrives.
  Drain(d);
}
