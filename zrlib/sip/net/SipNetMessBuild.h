// SipNetMessBuild: the messages a SIP-Net dialog assembles in the parsed field form: the wire
// request of a client transaction, the ACK of a non-2xx final response, the CANCEL head, the
// status-only messages for the owner and for a server transaction, the dialog's Contact and
// credentials, and the tags and Call-IDs of new dialogs.
//
// A wire request carries, in this order: the trace address, the head (Request-URI: the strict
// route when the first route has no lr, else the remote target), Via (rport, branch "z9hG4bK" +
// key), From (local tag, display name), To (remote tag), Call-ID, CSeq, Route (the route set as
// recorded, URI parameters such as ftag or did untouched; with a strict route a last Route of the
// remote target), the owner's body, Content-* , Event, Expires, Reason and SDP fields, Contact,
// credentials, then Allow, Allow-Events, Supported and Max-Forwards 70.
//
// Tags and Call-IDs: the process counter (so two never repeat) followed by 8 hexadecimal digits
// drawn from the system's random source (so one seen value does not predict the next dialog's).
#pragma once

#include <cstdint>
#include <string>

#include "zrlib/sip/net/SipNetDlgState.h"

// 16 hexadecimal digits: counter, then random.
// The fields of an owner's request or response that go on the wire as the owner gave them: the
// body with its Content-Type and Content-Length, SDP, Event, Expires, Reason (and NO_RESPONSE).
bool SipNetOwnerFieldCopied(int32_t id);
std::string SipNetDlgTagNew();
// 24 hexadecimal digits: the generator's high word, the counter, then random.
std::string SipNetDlgCallIdNew();

// A SIP_STACK message of the type with IE_PS_VIRT_ADDR of the dialog's port and the trace address
// {link, trans, dialog} first.
KerMess* SipNetDlgMessNew(const SipNetDlg* d, uint16_t type, uint32_t capacity, uint32_t trans);

// SEND_REQUEST for the client transaction uac (its CSeq set by the caller) from the owner's
// SEND_REQUEST (null: none). Fills uac->AuthId / AuthValue for an INVITE that carries credentials.
KerMess* SipNetDlgBuildRequest(SipNetDlg* d, SipNetDlgUac* uac, KerMess* ownerReq);
// SEND_REQUEST of the ACK to a non-2xx final response of the INVITE transaction.
KerMess* SipNetDlgBuildAck(SipNetDlg* d, const SipNetDlgUac* invite, KerMess* finalResp);
// SEND_REQUEST with the head only (CANCEL and the Request-URI): the dialog runs it as an owner CANCEL.
KerMess* SipNetDlgBuildCancel(SipNetDlg* d);
// SEND_REQUEST of a BYE with the head only: the dialog's own, when its owner lets an answered call go.
KerMess* SipNetDlgBuildBye(SipNetDlg* d);
// RECV_RESPONSE for the owner with a head of the status only.
KerMess* SipNetDlgBuildOwnerStatus(SipNetDlg* d, int32_t status);
// SEND_RESPONSE for the server transaction with a head of the status only.
KerMess* SipNetDlgBuildTransStatus(SipNetDlg* d, uint32_t trans, int32_t status);

// LINK_PING_REQ with the trace address only (Link, Trans of the transaction).
KerMess* SipNetDlgBuildPing(SipNetDlg* d, uint32_t trans);
// LINK_KEEP_ALIVE_REQ: user id, keep-alive settings, user name (when set), user secure mode.
KerMess* SipNetDlgBuildKeepAliveReq(SipNetDlg* d, const SIP_STACK_S_KEEP_ALIVE* keepAlive,
                                    const std::string& userName);

// Contact with the dialog's Contact URI; Expires and Q from the owner's Contact (null: -1, -1.0).
void SipNetDlgAddContact(SipNetDlg* d, void* ownerContact, KerMess** slot);
// Authorization, or Proxy-Authorization after a 407, when the dialog's credentials are usable; an
// ACK copies the header of the most recent INVITE that did not end with a non-2xx response.
void SipNetDlgAddAuthorization(SipNetDlg* d, SipNetDlgUac* uac, KerMess** slot);

// The URI a request goes to first: the strict route, else the remote target (null: none).
void* SipNetDlgRequestUri(const SipNetDlg* d);
// The URI the dialog's next hop is: the first route, else the remote target.
void* SipNetDlgNextHopUri(const SipNetDlg* d);
// The text of a URI as the writer writes it (no angle brackets); empty when it does not fit 512 bytes.
std::string SipNetUriText(void* uri);
// Host name text of a URI container (empty when none).
std::string SipNetUriHost(void* uri);
