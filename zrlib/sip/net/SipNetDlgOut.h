// SipNetDlgOut: an outgoing SIP-Net session from the owner's SESSION_CREATE_REQ to its first
// transaction, and the dialog's link (resolution, request, retries, attach, failure).
//
// Scheme and transport: as the request URI gives them (sip / sips; UDP, TCP, TLS); otherwise sips
// exactly under the SIPS secure mode, and TLS for a sips URI or under the TLS and SIPS modes, else
// UDP. Under SIPS the URI must be sips over TLS (else 404). Port 0 is 5060, 5061 for TLS. Without a
// local user name only OPTIONS may go (else 403); without host name text, or a host the resolver
// has no record of, the owner gets 404. A link the port cannot give after ten repeats, or a link
// that fails before the first transaction, gives 503. Every refusal reaches the owner as
// SESSION_CREATE_CONF with the status before the dialog ends; success is a SESSION_CREATE_CONF
// without status once the link is attached, with the link's addresses, transport and scheme.
//
// An account's dialog (user type ACCOUNT) remembers its proxy and registrar hosts: only their
// challenges are answered with the account's credentials (SipNetDlgFlow.h).
#pragma once

#include "zrlib/sip/net/SipNetDlgState.h"

inline constexpr int SIP_NET_DLG_ATTACH_RETRIES = 10;

// Effective secure mode: the larger of the port's and the user's, NONE for a value outside 0..2.
int32_t SipNetDlgSecureMode(int32_t portMode, int32_t userMode);
// The owner's SESSION_CREATE_REQ from source (the caller keeps the message).
void SipNetDlgSessionCreateReq(SipNetDlg* d, KerMess* req, KER_T_HANDLE source);
// The resolver's answer for the host asked with Io::Resolve; addr null: no record.
void SipNetDlgResolved(SipNetDlg* d, const NET_S_IP_ADDR* addr);
// The port's answers to RequestLink.
void SipNetDlgLinkAttached(SipNetDlg* d, uint32_t link, const NET_S_TCPUDP_ADDR* local,
                           const NET_S_TCPUDP_ADDR* peer, int32_t transport);
void SipNetDlgAttachRetry(SipNetDlg* d);
void SipNetDlgLinkFailed(SipNetDlg* d);
// LINK_KEEP_ALIVE_REQ to the dialog's link for Mode 0-2 (-1 takes NONE until registered users
// and accounts supply theirs; -2 never asks), naming userName.
void SipNetDlgRequestKeepAlive(SipNetDlg* d, const std::string& userName);
// The link towards the next hop (strict route, else remote target) when the dialog has none.
void SipNetDlgStartLink(SipNetDlg* d);
