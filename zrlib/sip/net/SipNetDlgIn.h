// SipNetDlgIn: an incoming SIP-Net session, from the first INVITE the link checked to the owner's
// answer: the dialog's identity and URIs from the request, the offer to the port's session handler
// (SESSION_CREATE_IND, or SESSION_REPLACE_IND with Replaces) and its acceptance or refusal
// (SESSION_CREATE_RESP).
//
// The dialog takes the URIs from the request: the peer's Contact is the remote target, From the
// remote URI, To the local URI, the Record-Route headers in their order the route set (a UAS keeps
// them as received), and our Contact names the Request-URI user at the link's local address. An
// INVITE without Contact, From or To is answered 400, one whose Request-URI names no user 404, two
// Replaces (or Replaces on another method) 400; under the TLS secure mode a link other than TLS
// 403, under SIPS also a Request-URI other than sips 416.
//
// The caller, once per dialog: its name is the user of P-Asserted-Identity, else P-Preferred-Identity,
// else From (none: only OPTIONS passes, unidentified). A user the link verified names it (an AOR user
// must bear the caller's name, else 403); else a known account by the request's user id, a registered
// user of that name, an account named by the Request-URI user, and last the SIP Stack DB service.
// Where the port asks for credentials only the verified user may be the caller (else 400). Acceptance passes
// the INVITE to the owner with DLG_ID first; the owner's 2xx confirms the dialog (ESTABLISHED), any other
// final answer ends it. A refusal with a status is the INVITE's answer.
#pragma once

#include "zrlib/sip/net/SipNetDlgState.h"

// What the link knows of the request it hands to a new incoming dialog.
struct SipNetDlgInRequest {
  uint32_t Trans = 0;          // the INVITE's server transaction in the link
  KerMess* Request = nullptr;  // the parsed INVITE; the dialog keeps a copy
  NET_S_TCPUDP_ADDR Local{}, Peer{};
  int32_t Transport = SIP_E_MSG_TRANSPORT_UDP;
  uint32_t Link = 0;
  std::string LocalTag;              // the tag the link writes into the INVITE's responses
  SIP_STACK_S_USER_ID User{-1, -1};  // the verified credentials' SIP user (Id -1: none)
  std::string UserName;              // their login
};

// Sets the dialog up from the request, identifies and authorises the caller and offers the session
// to receiver (SESSION_CREATE_IND or SESSION_REPLACE_IND from the dialog). 0 when refused: *status
// says with what, and the caller answers the request with it (nothing was offered). 1 also while the
// database is asked who the caller is (in-request state IDENTIFY_USER): the dialog then answers the
// request itself if the caller turns out unknown (404), not allowed (400) or the answer never comes
// (500).
int SipNetDlgSessionCreateInd(SipNetDlg* d, const SipNetDlgInRequest& in, KER_T_HANDLE receiver,
                              int32_t* status);
// DB_NETITF_GET_USER_CONF: the caller, or none (404); the caller keeps the message.
void SipNetDlgUserIdentified(SipNetDlg* d, KerMess* conf);
// The database did not answer in time: 500.
void SipNetDlgIdentifyExpired(SipNetDlg* d);
// The receiver's answer (SESSION_CREATE_RESP from source); the caller keeps the message.
void SipNetDlgSessionCreateResp(SipNetDlg* d, KerMess* resp, KER_T_HANDLE source);
