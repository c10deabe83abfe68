// SipNetDlgFlow: requests and responses inside a SIP-Net dialog, both ways.
//
// Owner requests (SEND_REQUEST) leave one at a time: while one other than ACK and CANCEL is
// outstanding the next waits in the out queue. CSeq numbers start at 1; an ACK takes the number of
// the most recent INVITE that did not end with a non-2xx response, a CANCEL that of the request it
// cancels. The first 401 / 407 to a request of the exchange is answered once with the dialog's
// credentials; a further challenge goes to the owner as the final response. Credentials are only
// ever offered on an account's dialog whose next hop is the account's proxy or registrar host, so
// that a peer cannot make the dialog compute digests for it; any other challenge is final.
//
// Peer requests in an established dialog are handled in order, one with the owner at a time: each
// must be authorised (the verified credentials' user is the dialog's user, when the port demands
// credentials) and carry a CSeq strictly above the last one, else it is answered 400. A peer
// CANCEL gets 200 when the request it names is pending (which is then answered 487), else 481.
// A REFER whose Refer-To names a confirmed dialog in Replaces carries that dialog's session
// reference only when that dialog belongs to the same user.
//
// The route set is taken from Record-Route (reversed for our requests, in order for the peer's),
// at most 256 entries, URIs copied whole so that their parameters (ftag, did, lr ...) stay as
// written; a first route without lr is a strict route.
#pragma once

#include "zrlib/sip/net/SipNetDlgState.h"

inline constexpr uint32_t SIP_NET_DLG_ROUTE_MAX = 256;

// ---- owner side ----
// The owner's SEND_REQUEST (the dialog takes the reference).
void SipNetDlgSendRequest(SipNetDlg* d, KerMess* ownerReq);
// A response (or a made-up one) of the client transaction trans; the caller keeps the message.
void SipNetDlgRecvResponse(SipNetDlg* d, uint32_t trans, KerMess* resp);
// The outbound credentials asked for with RequestOutCreds are ready (outCreds 0: none).
void SipNetDlgCredsReady(SipNetDlg* d, KER_T_HANDLE outCreds);
// SIP_E_MSG_PARSER_RESULT: OK, RESP_MANDATORY_HF_MISSING, RESP_FROM_NO_MATCH, RESP_TO_NO_MATCH,
// RESP_CALL_ID_NO_MATCH.
int32_t SipNetDlgCheckResponse(SipNetDlg* d, KerMess* resp);
// URIs compare by scheme, transport, host name text and user text (addresses and ports not).
bool SipNetDlgUriEqual(void* a, void* b);
// 1 when a challenge to the dialog's requests may be answered with its credentials.
int SipNetDlgMayAnswerChallenge(const SipNetDlg* d);

// ---- peer side ----
// A peer request of the server transaction trans (the dialog takes the reference).
void SipNetDlgRecvRequest(SipNetDlg* d, uint32_t trans, KerMess* req);
// The owner's answer (SEND_RESPONSE, trace address Trans = the server transaction); the dialog
// takes the reference.
void SipNetDlgSendResponse(SipNetDlg* d, KerMess* resp);
// An accepted incoming session: its first request (the dialog's current one) goes to the owner and
// the owner's first final answer decides the dialog (2xx: ESTABLISHED, else it ends).
void SipNetDlgFirstRequestToOwner(SipNetDlg* d);
// The branch of a message's first Via without the "z9hG4bK" cookie.
std::string SipNetDlgBranchOf(KerMess* m);
// Every pending peer request is answered with the status; in-request state DISABLED.
void SipNetDlgAnswerAll(SipNetDlg* d, int32_t status);

// ---- both ----
void SipNetDlgRouteSetFrom(SipNetDlg* d, KerMess* m, bool uac);
// The first Contact's URI becomes the remote target (nothing without one).
void SipNetDlgTargetRefresh(SipNetDlg* d, KerMess* m);
// A message to the owner: with session id and reference while it is attached, else released.
void SipNetDlgToOwner(SipNetDlg* d, KerMess* m);
// Ends the dialog: the owner gets SESSION_DESTROY_IND, pending peer requests 481 (480 REGISTER).
void SipNetDlgTerminate(SipNetDlg* d);
// The session ends from our side (the owner let go of it: ownerGone, SESSION_DESTROY_REQ; or its
// port is taken away). An answered call whose BYE has not passed either way sends ours first and
// ends on its final answer (a time-out or a lost link included), so the peer is never left with a
// call nobody holds; every other dialog ends at once as SipNetDlgTerminate ends it.
void SipNetDlgEndSession(SipNetDlg* d, bool ownerGone);
