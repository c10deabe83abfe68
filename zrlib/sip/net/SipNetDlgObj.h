// SipNetDlgObj: the dialog as a scheduled object ("SIP-Net-Dlg") of the SIP-Net thread, and the
// port's answer to an owner's SESSION_CREATE_REQ.
//
// The object owns one SipNetDlg and is its SipNetDlgIo: owner messages go to the owner's handle,
// wire requests to the dialog's link, host names to the thread's DNS client port (port 0, the
// "Dns" service), links are asked of the port. It ends once the dialog terminates.
#pragma once

#include "zrlib/sip/net/SipNetDlgIn.h"
#include "zrlib/sip/net/SipNetLink.h"

// A session for an address of this port: a new dialog takes the request. 0 when no dialog could be
// made (the caller answers 503). Called on the SIP-Net thread (its DNS client port is read).
int SipNetPortSessionCreateReq(SipNetNetPort* port, KerMess* req);
// SESSION_CREATE_CONF 503 (SERVICE_UNAVAILABLE) to the request's sender, with its virtual address
// and the children of its session reference: the answer to a session nobody can take.
void SipNetSessionRefuse(KerMess* req);
// An incoming session: a new dialog object (handle dlg, the request's entry in the port's dialog
// table) takes the request the link checked and offers it to the port's session handler. 0 when
// refused: *status is the link's answer to the request (no object was left behind).
KER_T_HANDLE SipNetPortSessionCreateInd(SipNetNetPort* port, uint32_t dlg, const SipNetDlgInRequest& in,
                                        int32_t* status);
